// Tests of the window placement and search helpers on the headless display.
#include "runtime/winfw.h"

#include "platform/display.h"
#include "platform/headless/headless.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Events are dropped here because the placement tests look only at window rectangles.
void Ignore(DisplayWindowStruct *, void *, const DisplayEvent *)
{
}

// The screen is set to 800 by 600 before the windows exist, and the expected coordinates assume
// that size. Of the two windows, window is created first, which the search by class relies on.
class WindowPlacement : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(Display_OpenBackend("headless", &display), 1);
        Headless_SetScreenSize(display, 800, 600);
        Display_CreateWindow(display, Ignore, nullptr, &window);
        Display_CreateWindow(display, Ignore, nullptr, &parent);
    }
    void TearDown() override
    {
        // The search test closes the display itself, so this check relies on that call having
        // cleared the pointer; otherwise the display would be closed twice.
        if (display)
            Display_Close(&display);
    }
    void Rect(DisplayWindowStruct *w, int32_t *x, int32_t *y, int32_t *width, int32_t *height)
    {
        Display_GetRect(w, x, y, width, height);
    }
    DisplayStruct *display = nullptr;
    DisplayWindowStruct *window = nullptr, *parent = nullptr;
};

TEST_F(WindowPlacement, MoveKeepsThePositionOnTheScreenAndTheSize)
{
    // The limits apply to the top-left corner alone, 0 to 800 across and 0 to 600 down, both ends
    // included. So 900,700 becomes 800,600, although a window of 200 by 100 then lies wholly past
    // the screen's edge.
    struct Case {
        int32_t x, y, expectedX, expectedY;
    } cases[] = {{100, 50, 100, 50}, {-5, 10, 0, 10}, {900, 700, 800, 600}, {799, -1, 799, 0}, {0, 600, 0, 600}};
    for (const Case &c : cases) {
        Display_SetRect(window, 1, 2, 200, 100);
        EXPECT_EQ(Os_MoveWindowClamped(window, c.x, c.y), 1);
        int32_t x, y, width, height;
        Rect(window, &x, &y, &width, &height);
        EXPECT_TRUE(x == c.expectedX && y == c.expectedY && width == 200 && height == 100)
            << c.x << "," << c.y << " -> " << x << "," << y;
    }
}

TEST_F(WindowPlacement, CenterOnParentOrScreenThenClamp)
{
    // The offset is half the difference of the sizes: 100 + (400 - 200) / 2 = 200 across and 100 +
    // (300 - 100) / 2 = 200 down. With no parent the screen takes its place, giving (800 - 200) /
    // 2 = 300 and (600 - 100) / 2 = 250.
    struct Case {
        int useParent;
        int32_t px, py, pw, ph, expectedX, expectedY;
    } cases[] = {
        {1, 100, 100, 400, 300, 200, 200},
        {0, 0, 0, 0, 0, 300, 250},         // the screen
        {1, -300, -300, 100, 100, 0, 0},   // off the screen's top-left: clamped
        {1, 0, 0, 201, 101, 0, 0},         // halves round toward zero
    };
    for (const Case &c : cases) {
        Display_SetRect(parent, c.px, c.py, c.pw, c.ph);
        Display_SetRect(window, 0, 0, 200, 100);
        EXPECT_EQ(Os_CenterWindowOnParent(window, c.useParent ? parent : nullptr), 1);
        int32_t x, y, width, height;
        Rect(window, &x, &y, &width, &height);
        EXPECT_TRUE(x == c.expectedX && y == c.expectedY && width == 200 && height == 100) << x << "," << y;
    }
}

// A null class or title matches anything, and titles compare without regard to case.
TEST_F(WindowPlacement, FindWindowSearchesTheCurrentDisplay)
{
    Display_SetTitle(parent, "Quenbry");
    DisplayWindowStruct *found = nullptr;
    EXPECT_EQ(Os_FindWindow(nullptr, "QUENBRY", &found), 1);
    EXPECT_EQ(found, parent);
    EXPECT_EQ(Os_FindWindow("NativeRenderSiteClass", nullptr, &found), 1);
    EXPECT_EQ(found, window);  // the first window of the class
    // The pointer still holds the match of the call before, so the null below shows that a failed
    // search clears it.
    EXPECT_EQ(Os_FindWindow("OtherClass", "Other", &found), 0);
    EXPECT_EQ(found, nullptr);
    Display_Close(&display);
    EXPECT_EQ(Os_FindWindow(nullptr, "Quenbry", &found), 0);  // no display at all
}

// The user data is the vector given to Display_CreateWindow, which must outlive the window;
// messages are kept in the order of delivery.
void Record(DisplayWindowStruct *, void *userData, const DisplayEvent *event)
{
    static_cast<std::vector<uint32_t> *>(userData)->push_back(event->message);
}

TEST(PumpMessages, RunsQueuedEventsUpToACloseRequestOnTheDisplaysThreadOnly)
{
    DisplayStruct *display = nullptr;
    ASSERT_EQ(Display_OpenBackend("headless", &display), 1);
    std::vector<uint32_t> seen;
    DisplayWindowStruct *window = nullptr;
    Display_CreateWindow(display, Record, &seen, &window);
    // The keys are injected into the display and not into a window, so a window has to be active
    // to receive them.
    Display_Activate(window, 1);
    Headless_InjectKey(display, DISPLAY_WM_KEYDOWN, 'A', 0, 1);
    Headless_InjectKey(display, DISPLAY_WM_KEYUP, 'A', 0, 1);
    Headless_InjectSysCommand(window, DISPLAY_SC_CLOSE);
    // This key is queued behind the close request and must not reach the window in either pump
    // below.
    Headless_InjectKey(display, DISPLAY_WM_KEYDOWN, 'B', 0, 1);
    std::thread other([] { Os_PumpMessages(); });  // another thread takes nothing
    // Joining before the check also keeps the two threads from touching the vector at the same
    // time.
    other.join();
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(Os_PumpMessages(), 1);
    EXPECT_EQ(seen, (std::vector<uint32_t>{DISPLAY_WM_KEYDOWN, DISPLAY_WM_KEYUP}));
    DisplayEvent next;
    // Peeking leaves the request in the queue: had it been taken, the next pump would deliver the
    // 'B' key and the count would be 3.
    ASSERT_EQ(Display_PeekEvent(display, &next), 1);
    EXPECT_EQ(next.param, DISPLAY_SC_CLOSE);
    Os_PumpMessages();  // the close request still blocks the pump
    EXPECT_EQ(seen.size(), 2u);
    Display_Close(&display);
}

} // namespace
