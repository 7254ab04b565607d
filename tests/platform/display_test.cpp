// Tests of platform/display on the headless backend: the window model, presents and
// hit tests, injected input with double clicks and leave, the wait on the virtual
// clock and the deadlock report, the clipboard and its cap, the code page, dialogs.
#include "platform/display.h"

#include "platform/headless/headless.h"
#include "platform/kernel.h"
#include "platform/shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Collects the events one or more windows receive, in delivery order, and can make a window end
// itself from inside its own procedure. It is passed as userData to RecordEvent, so it has to
// outlive the dispatches of its windows.
struct Recorder {
    std::vector<DisplayEvent> events;
    // Used as a flag, not as a position: any nonzero value destroys the window at the first event
    // it gets.
    int destroyOnEvent = 0;
    // Set by the fixture's Window() to the window it made last. When two windows share one
    // recorder, only the later one can match the test in RecordEvent.
    DisplayWindowStruct *self = nullptr;
};

// The procedure given to the windows made here. It copies the event before it may destroy the
// window, so the record of that last event survives the window it was sent to.
void RecordEvent(DisplayWindowStruct *window, void *userData, const DisplayEvent *event)
{
    auto *r = static_cast<Recorder *>(userData);
    r->events.push_back(*event);
    // Destroying through &r->self also clears the pointer, which
    // AWindowMayDestroyItselfInItsProcedure checks afterwards.
    if (r->destroyOnEvent && r->self == window)
        Display_DestroyWindow(&r->self);
}

struct Failures {
    std::vector<std::string> reports;
};

// The display's failure handler. It copies the text into a std::string, so the tests can search a
// report long after the call that raised it.
void RecordFailure(void *context, const char *report)
{
    static_cast<Failures *>(context)->reports.push_back(report);
}

// A bottom-up BGRA picture from rows written top-down: '#' opaque red, '.' clear,
// 'h' half-transparent green (premultiplied).
std::vector<uint8_t> Picture(const std::vector<std::string> &rows)
{
    // The width is taken from the first row, so rows must be nonempty and all of one length.
    int32_t height = static_cast<int32_t>(rows.size()), width = static_cast<int32_t>(rows[0].size());
    // The vector starts zeroed, which is already the clear pixel; '.' and unknown characters
    // therefore need no branch below.
    std::vector<uint8_t> pixels(static_cast<size_t>(width * height * 4));
    for (int32_t y = 0; y < height; y++)
        for (int32_t x = 0; x < width; x++) {
            // Row y of the text goes to row height - 1 - y of the buffer. In a 2 x 2 picture the
            // top-left character lands at pixel (2 - 1 - 0) * 2 + 0 = 2, byte 8, and the
            // bottom-left one at byte 0.
            uint8_t *p = &pixels[static_cast<size_t>(((height - 1 - y) * width + x) * 4)];
            char c = rows[static_cast<size_t>(y)][static_cast<size_t>(x)];
            if (c == '#')
                p[2] = 255, p[3] = 255;
            else if (c == 'h')
                p[1] = 128, p[3] = 128;
        }
    return pixels;
}

// Gives each test its own headless display on a virtual clock, with failure reports collected in a
// list instead of ending the run. Window() makes shown windows from text pictures, and Drain()
// delivers whatever has been injected.
class HeadlessDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock goes in before the display opens and comes out after it closes, so the display
        // never outlives the clock its waits are measured on.
        PlatformTest_ClockInstall(-1);
        ASSERT_EQ(Display_OpenBackend("headless", &display), 1);
        Headless_SetFailureHandler(display, RecordFailure, &failures);
    }
    void TearDown() override
    {
        Display_Close(&display);
        PlatformTest_ClockRemove();
    }
    // Makes a window that is placed, has a picture and is visible, but is neither active nor holds
    // the capture. Tests that need keys or the capture must activate it themselves.
    DisplayWindowStruct *Window(Recorder *recorder, int32_t x, int32_t y, const std::vector<std::string> &rows)
    {
        DisplayWindowStruct *w = nullptr;
        EXPECT_EQ(Display_CreateWindow(display, RecordEvent, recorder, &w), 1);
        recorder->self = w;
        auto width = static_cast<int32_t>(rows[0].size()), height = static_cast<int32_t>(rows.size());
        EXPECT_EQ(Display_SetRect(w, x, y, width, height), 1);
        std::vector<uint8_t> pixels = Picture(rows);
        // The rectangle is set first so that the picture has the window's size. The stride is four
        // bytes a pixel, without padding.
        EXPECT_EQ(Display_Present(w, pixels.data(), width, height, width * 4), 1);
        Display_SetVisible(w, 1);
        return w;
    }
    // Delivers the queued events and returns how many there were. The timeout of 0 means that an
    // empty queue ends the loop without moving the virtual clock, so draining does not disturb
    // tests that measure time.
    int Drain()
    {
        int n = 0;
        while (Display_DispatchOne(display, 0))
            n++;
        return n;
    }
    DisplayStruct *display = nullptr;
    Failures failures;
};

TEST_F(HeadlessDisplay, NewWindowIsHiddenEmptyEnabledAndInactive)
{
    Recorder r;
    DisplayWindowStruct *w = nullptr;
    ASSERT_EQ(Display_CreateWindow(display, RecordEvent, &r, &w), 1);
    // The -1 values make an output that was left unwritten show up in the check of the bits below.
    int32_t x = -1, y = -1, width = -1, height = -1;
    Display_GetRect(w, &x, &y, &width, &height);
    // The OR of the four is 0 only if each of them is 0.
    EXPECT_EQ(x | y | width | height, 0);
    EXPECT_EQ(Display_IsVisible(w), 0);
    EXPECT_EQ(Display_IsEnabled(w), 1);
    EXPECT_EQ(Display_IsActive(w), 0);
    EXPECT_EQ(Display_HasCapture(w), 0);
    EXPECT_EQ(Display_IsMinimized(w), 0);
    // A 0 x 0 window presents nothing.
    uint8_t pixel[4] = {1, 2, 3, 4};
    // An empty present counts as success, yet it must not raise presentCount, which is checked
    // next.
    EXPECT_EQ(Display_Present(w, pixel, 0, 0, 0), 1);
    HeadlessWindowInfo info;
    Headless_GetWindowInfo(w, &info);
    EXPECT_EQ(info.presentCount, 0u);
    Display_DestroyWindow(&w);
    EXPECT_EQ(w, nullptr);
}

// Both the position and the size have limits: 32767 passes and 32768 does not, and -32767 passes
// as a position while a negative size is refused. An empty rectangle is valid.
TEST_F(HeadlessDisplay, RectanglesBeyondSixteenBitsAreRefused)
{
    Recorder r;
    DisplayWindowStruct *w = nullptr;
    Display_CreateWindow(display, RecordEvent, &r, &w);
    Display_SetRect(w, 10, 20, 30, 40);
    struct Case {
        int32_t x, y, width, height, accepted;
    } cases[] = {
        {0, 0, 32767, 32767, 1}, {-32767, -32767, 1, 1, 1}, {0, 0, 32768, 1, 0}, {0, 0, 1, 70000, 0},
        {0, 0, -1, 5, 0},        {40000, 0, 5, 5, 0},       {0, -40000, 5, 5, 0}, {0, 0, 0, 0, 1},
    };
    for (const Case &c : cases) {
        // Each case starts again from a known rectangle. After a refusal the window must still
        // have all four of these values, so a refused call may not store part of its input.
        Display_SetRect(w, 10, 20, 30, 40);
        EXPECT_EQ(Display_SetRect(w, c.x, c.y, c.width, c.height), c.accepted) << c.width << "x" << c.height;
        int32_t x, y, width, height;
        Display_GetRect(w, &x, &y, &width, &height);
        if (c.accepted)
            EXPECT_TRUE(x == c.x && y == c.y && width == c.width && height == c.height);
        else
            EXPECT_TRUE(x == 10 && y == 20 && width == 30 && height == 40);
    }
}

TEST_F(HeadlessDisplay, StateChangesHoldAtOnceAndDropWhatTheyMust)
{
    Recorder r;
    // Both windows write to the same recorder, so the one check at the end covers the events of
    // both.
    DisplayWindowStruct *a = Window(&r, 0, 0, {"#"}), *b = Window(&r, 5, 5, {"#"});
    Display_Activate(a, 1);
    Display_SetCapture(a, 1);
    EXPECT_TRUE(Display_IsActive(a) && Display_HasCapture(a));
    // One active window: activating b deactivates a and takes its capture.
    Display_Activate(b, 1);
    EXPECT_TRUE(Display_IsActive(b) && !Display_IsActive(a) && !Display_HasCapture(a));
    // The capture is taken again before each change that should drop it; otherwise the check that
    // follows would pass without the change doing anything.
    Display_SetCapture(b, 1);
    Display_SetVisible(b, 0);
    // Hiding drops three states together: visible, active and capture.
    EXPECT_FALSE(Display_IsVisible(b) || Display_IsActive(b) || Display_HasCapture(b));
    // Activating a hidden window shows it.
    Display_Activate(b, 1);
    EXPECT_TRUE(Display_IsVisible(b) && Display_IsActive(b));
    Display_SetCapture(b, 1);
    Display_SetEnabled(b, 0);
    // Disabling takes activity and capture away. Enabling does not bring them back by itself, so
    // the test activates and captures again.
    EXPECT_FALSE(Display_IsEnabled(b) || Display_IsActive(b) || Display_HasCapture(b));
    Display_SetEnabled(b, 1);
    Display_Activate(b, 1);
    Display_SetCapture(b, 1);
    Display_Minimize(b, 1);
    // The capture has to go with minimizing. Whether the window stays active is not part of this
    // check.
    EXPECT_TRUE(Display_IsMinimized(b) && !Display_HasCapture(b));
    Display_Minimize(b, 0);
    EXPECT_FALSE(Display_IsMinimized(b));
    // None of our own changes came back as events.
    Drain();
    // Changes made through the Display calls are seen by asking for the state. Events are for
    // changes from outside, as in OutsideActivationAndRequestsReachTheWindow.
    EXPECT_TRUE(r.events.empty());
}

TEST_F(HeadlessDisplay, PresentFlipsBottomUpRowsAndHitTestsAlpha)
{
    Recorder r;
    DisplayWindowStruct *w = Window(&r, 0, 0, {"#.", "h#"});
    const uint8_t *pixels = nullptr;
    int32_t width = 0, height = 0;
    ASSERT_EQ(Headless_GetPicture(w, &pixels, &width, &height), 1);
    ASSERT_EQ(width, 2);
    ASSERT_EQ(height, 2);
    // The stored picture is top row first: red, clear, then half green, red, each as B, G, R, A.
    // Window() presented the rows bottom-up, so this order proves the flip.
    const uint8_t expected[16] = {0, 0, 255, 255, 0, 0, 0, 0, 0, 128, 0, 128, 0, 0, 255, 255};
    EXPECT_EQ(memcmp(pixels, expected, 16), 0);
    // Hit tests use window coordinates with y downwards. The half-transparent pixel at (0, 1)
    // counts as a hit with its alpha of 128; the clear one at (1, 0) does not.
    EXPECT_EQ(Display_HitTest(w, 0, 0), 1);
    EXPECT_EQ(Display_HitTest(w, 1, 0), 0);
    EXPECT_EQ(Display_HitTest(w, 0, 1), 1);
    // x equal to the width is already outside, and so is a negative x.
    EXPECT_EQ(Display_HitTest(w, 2, 0), 0);
    EXPECT_EQ(Display_HitTest(w, -1, 0), 0);
}

// The picture as rows like Picture's ('#', '.', 'h'; '?' for anything else).
std::vector<std::string> Shown(DisplayWindowStruct *w)
{
    const uint8_t *pixels = nullptr;
    int32_t width = 0, height = 0;
    // If there is no picture the height stays 0 and the result is an empty list, which then
    // differs from any expected rows.
    Headless_GetPicture(w, &pixels, &width, &height);
    std::vector<std::string> rows;
    for (int32_t y = 0; y < height; y++) {
        std::string row;
        for (int32_t x = 0; x < width; x++) {
            const uint8_t *p = pixels + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
            // The red test needs full alpha and full red; the half-green test needs 128 in both
            // alpha and green. A pixel blended or scaled by mistake falls through to '?' and is
            // visible in the failure text.
            row += p[3] == 255 && p[2] == 255 ? '#' : p[3] == 0 ? '.' : p[3] == 128 && p[1] == 128 ? 'h' : '?';
        }
        rows.push_back(row);
    }
    return rows;
}

// The area is given top-down in picture coordinates although the pixel buffer is bottom-up: y = 2
// in a picture of three rows changes the bottom row.
TEST_F(HeadlessDisplay, AnAreaPresentTakesOnlyThatPartOfTheNewPicture)
{
    const std::vector<std::string> all = {"####", "####", "####"};
    // The new picture is red everywhere, so each '#' in the expected rows marks a pixel that was
    // taken over, and each '.' one that kept the old picture.
    const struct {
        const char *what;
        int32_t x, y, width, height;
        std::vector<std::string> shown;
    } cases[] = {
        {"inside", 1, 1, 2, 1, {"....", ".##.", "...."}},
        {"cut at the picture's edges", -5, 2, 100, 7, {"....", "....", "####"}},
        {"empty", 1, 1, 0, 2, {"....", "....", "...."}},
        {"wholly outside", 4, 0, 3, 3, {"....", "....", "...."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Recorder r;
        DisplayWindowStruct *w = Window(&r, 0, 0, {"....", "....", "...."});
        const std::vector<uint8_t> next = Picture(all);
        // The call succeeds even for an empty area or one wholly outside. In the cut case, columns
        // -5 to 94 become 0 to 3 and rows 2 to 8 become row 2 alone.
        EXPECT_EQ(Display_PresentArea(w, next.data(), 4, 3, 16, c.x, c.y, c.width, c.height), 1);
        EXPECT_EQ(Shown(w), c.shown);
        // The hit test follows what was taken.
        for (int32_t y = 0; y < 3; y++)
            for (int32_t x = 0; x < 4; x++)
                EXPECT_EQ(Display_HitTest(w, x, y), c.shown[size_t(y)][size_t(x)] == '#') << x << "," << y;
        Display_DestroyWindow(&w);
    }
    // A picture of another size is taken whole, whatever the area says.
    Recorder r;
    DisplayWindowStruct *w = Window(&r, 0, 0, {"..", ".."});
    const std::vector<uint8_t> bigger = Picture({"#h#", "h#h"});
    // The old picture is 2 x 2 and the new one 3 x 2, so there is no matching old picture to keep
    // the rest from. The 1 x 1 area is ignored and all six pixels change.
    EXPECT_EQ(Display_PresentArea(w, bigger.data(), 3, 2, 12, 0, 0, 1, 1), 1);
    EXPECT_EQ(Shown(w), (std::vector<std::string>{"#h#", "h#h"}));
}

// Injected positions are screen coordinates, and events carry window coordinates. The return value
// says whether some window took the input. Each of the two windows has its own recorder, so the
// checks show the order within a window, not across the two.
TEST_F(HeadlessDisplay, ClicksGoToTheTopmostOpaquePixelOrPassThrough)
{
    Recorder below, above;
    Window(&below, 0, 0, {"###", "###"});
    // This window lies one pixel to the right, so the screen point (1, 0) is its opaque pixel (0,
    // 0), and (2, 0) is its clear pixel (1, 0).
    DisplayWindowStruct *top = Window(&above, 1, 0, {"#.", ".."});
    EXPECT_EQ(Headless_InjectMouse(display, DISPLAY_WM_LBUTTONDOWN, 1, 0, DISPLAY_BUTTON_LEFT, 0), 1);
    EXPECT_EQ(Headless_InjectMouse(display, DISPLAY_WM_LBUTTONUP, 2, 0, 0, 0), 1);  // clear pixel of top
    EXPECT_EQ(Headless_InjectMouse(display, DISPLAY_WM_MOUSEMOVE, 9, 9, 0, 0), 0);  // the desktop
    Drain();
    ASSERT_EQ(above.events.size(), 2u);
    EXPECT_EQ(above.events[0].message, DISPLAY_WM_LBUTTONDOWN);
    EXPECT_EQ(above.events[0].x, 0);
    EXPECT_EQ(above.events[0].buttons, DISPLAY_BUTTON_LEFT);
    // The release went to the window below, so the pointer has left this one. The move to the
    // desktop likewise gives the lower window its leave event.
    EXPECT_EQ(above.events[1].message, DISPLAY_WM_MOUSELEAVE);
    ASSERT_EQ(below.events.size(), 2u);
    EXPECT_EQ(below.events[0].message, DISPLAY_WM_LBUTTONUP);
    EXPECT_EQ(below.events[0].x, 2);
    EXPECT_EQ(below.events[1].message, DISPLAY_WM_MOUSELEAVE);
    // The capture holder takes everything, in its own coordinates.
    Display_Activate(top, 1);
    Display_SetCapture(top, 1);
    // The point (0, 1) lies outside the window at x = 1, hence the -1 expected below. Without the
    // capture this move would go to the lower window.
    Headless_InjectMouse(display, DISPLAY_WM_MOUSEMOVE, 0, 1, DISPLAY_BUTTON_MIDDLE, DISPLAY_MOD_SHIFT);
    Drain();
    ASSERT_EQ(above.events.size(), 3u);
    EXPECT_EQ(above.events[2].x, -1);
    EXPECT_EQ(above.events[2].y, 1);
    EXPECT_EQ(above.events[2].buttons, DISPLAY_BUTTON_MIDDLE);
    EXPECT_EQ(above.events[2].modifiers, DISPLAY_MOD_SHIFT);
}

// Both limits are inclusive: 500 ms and 4 pixels still make a double click, while 501 ms or 5
// pixels make a plain second press.
TEST_F(HeadlessDisplay, SecondPressSoonAndNearIsADoubleClick)
{
    struct Case {
        int32_t delayMs, dx;
        uint32_t second;
    } cases[] = {
        {0, 0, DISPLAY_WM_RBUTTONDBLCLK}, {500, 4, DISPLAY_WM_RBUTTONDBLCLK},
        {501, 0, DISPLAY_WM_RBUTTONDOWN}, {10, 5, DISPLAY_WM_RBUTTONDOWN},
    };
    Recorder r;
    Window(&r, 0, 0, {"##########"});
    for (const Case &c : cases) {
        r.events.clear();
        // The sleep moves the virtual clock past the 500 ms limit, so the first press of a case
        // cannot pair with the last press of the one before.
        Kernel_Sleep(1000);  // forget the previous case's press
        Headless_InjectMouse(display, DISPLAY_WM_RBUTTONDOWN, 0, 0, DISPLAY_BUTTON_RIGHT, 0);
        Headless_InjectMouse(display, DISPLAY_WM_RBUTTONUP, 0, 0, 0, 0);
        Kernel_Sleep(c.delayMs);
        Headless_InjectMouse(display, DISPLAY_WM_RBUTTONDOWN, c.dx, 0, DISPLAY_BUTTON_RIGHT, 0);
        Drain();
        // Press, release and second press, with no move or leave between them. The assertion also
        // guards the index 2 used next.
        ASSERT_EQ(r.events.size(), 3u);
        EXPECT_EQ(r.events[2].message, c.second) << c.delayMs << " ms, " << c.dx << " px";
    }
}

TEST_F(HeadlessDisplay, KeysGoToTheActiveWindowAltGivesSystemVariants)
{
    Recorder r;
    DisplayWindowStruct *w = Window(&r, 0, 0, {"#"});
    // A visible window is not enough for keys: with nobody active the input is dropped and the
    // call returns 0.
    EXPECT_EQ(Headless_InjectKey(display, DISPLAY_WM_KEYDOWN, 'X', 0, 1), 0);  // nobody active
    Display_Activate(w, 1);
    // Alt alone selects the system variant, also together with Shift; Ctrl does not. The modifiers
    // reach the event unchanged in each case.
    struct Case {
        uint32_t message;
        int32_t modifiers;
        uint32_t delivered;
    } cases[] = {
        {DISPLAY_WM_KEYDOWN, 0, DISPLAY_WM_KEYDOWN},
        {DISPLAY_WM_KEYDOWN, DISPLAY_MOD_ALT, DISPLAY_WM_SYSKEYDOWN},
        {DISPLAY_WM_KEYDOWN, DISPLAY_MOD_ALT | DISPLAY_MOD_SHIFT, DISPLAY_WM_SYSKEYDOWN},
        {DISPLAY_WM_CHAR, DISPLAY_MOD_ALT, DISPLAY_WM_SYSCHAR},
        {DISPLAY_WM_KEYUP, DISPLAY_MOD_ALT, DISPLAY_WM_SYSKEYUP},
        {DISPLAY_WM_KEYUP, DISPLAY_MOD_CTRL, DISPLAY_WM_KEYUP},
    };
    for (const Case &c : cases) {
        r.events.clear();
        Headless_InjectKey(display, c.message, 'X', c.modifiers, 1);
        Drain();
        ASSERT_EQ(r.events.size(), 1u);
        EXPECT_EQ(r.events[0].message, c.delivered);
        EXPECT_EQ(r.events[0].modifiers, c.modifiers);
    }
    int32_t down = -1, pressed = -1;
    // A key other than the loop's 'X', so that none of the earlier presses can count in the
    // answers below.
    Headless_InjectKey(display, DISPLAY_WM_KEYDOWN, 'Q', 0, 1);
    Drain();
    // The answer has two parts: whether the key is held now, and whether it went down since the
    // last question. Asking clears the second part, so the order of these calls matters.
    Display_GetKeyState(display, 'Q', &down, &pressed);
    EXPECT_TRUE(down == 1 && pressed == 1);
    Display_GetKeyState(display, 'Q', &down, &pressed);
    EXPECT_TRUE(down == 1 && pressed == 0);  // pressed only since the last question
    Headless_InjectKey(display, DISPLAY_WM_KEYUP, 'Q', 0, 1);
    Drain();
    Display_GetKeyState(display, 'Q', &down, &pressed);
    EXPECT_TRUE(down == 0 && pressed == 0);
}

TEST_F(HeadlessDisplay, OutsideActivationAndRequestsReachTheWindow)
{
    Recorder ra, rb;
    DisplayWindowStruct *a = Window(&ra, 0, 0, {"#"}), *b = Window(&rb, 2, 0, {"#"});
    Display_Activate(a, 1);
    // An activation from outside is the counterpart of Display_Activate: it changes the same state
    // but also tells both windows.
    Headless_InjectActivation(b, 1);
    Headless_InjectSysCommand(b, DISPLAY_SC_CLOSE);
    Drain();
    // Exactly one event for a: its own activation through Display_Activate left no trace here.
    ASSERT_EQ(ra.events.size(), 1u);
    EXPECT_EQ(ra.events[0].message, DISPLAY_WM_ACTIVATE);
    EXPECT_EQ(ra.events[0].param, DISPLAY_WA_INACTIVE);
    ASSERT_EQ(rb.events.size(), 2u);
    EXPECT_EQ(rb.events[0].param, DISPLAY_WA_ACTIVE);
    EXPECT_EQ(rb.events[1].message, DISPLAY_WM_SYSCOMMAND);
    EXPECT_EQ(rb.events[1].param, DISPLAY_SC_CLOSE);
    EXPECT_TRUE(Display_IsActive(b) && !Display_IsActive(a));
    EXPECT_TRUE(Display_IsVisible(b));  // a close request closes nothing
}

TEST_F(HeadlessDisplay, AWindowMayDestroyItselfInItsProcedure)
{
    Recorder r;
    // Set before any input is dispatched, so that the first delivered event ends the window.
    r.destroyOnEvent = 1;
    Window(&r, 0, 0, {"#"});
    Headless_InjectMouse(display, DISPLAY_WM_LBUTTONDOWN, 0, 0, DISPLAY_BUTTON_LEFT, 0);
    Headless_InjectMouse(display, DISPLAY_WM_LBUTTONUP, 0, 0, 0, 0);
    // Two events are queued, but the first one destroys the window. The dispatcher must neither
    // deliver the second nor touch the window after its procedure returns.
    EXPECT_EQ(Drain(), 1);  // the second event died with its window
    EXPECT_EQ(r.self, nullptr);
    EXPECT_EQ(Headless_GetWindowCount(display), 0);
}

// A timeout in seconds is rounded up to whole milliseconds: 0.0005 gives 1 and 0.0015 gives 2,
// while exact values such as 0.001 stay. Rounding down would turn a very short wait into one that
// lets no time pass.
TEST_F(HeadlessDisplay, WaitsAdvanceTheVirtualClockByWholeMilliseconds)
{
    struct Case {
        double timeout;
        uint64_t advancedMs;
    } cases[] = {{0, 0}, {0.0005, 1}, {0.001, 1}, {0.0015, 2}, {0.25, 250}};
    for (const Case &c : cases) {
        uint64_t before = Kernel_TickMs();
        EXPECT_EQ(Display_DispatchOne(display, c.timeout), 0);
        EXPECT_EQ(Kernel_TickMs() - before, c.advancedMs) << c.timeout;
    }
    // A queued event is taken at once, without the clock moving.
    Recorder r;
    DisplayWindowStruct *w = Window(&r, 0, 0, {"#"});
    Headless_InjectSysCommand(w, DISPLAY_SC_MINIMIZE);
    uint64_t before = Kernel_TickMs();
    EXPECT_EQ(Display_DispatchOne(display, 5.0), 1);
    EXPECT_EQ(Kernel_TickMs(), before);
    // Running out of a finite timeout is normal and is not reported, unlike the endless wait in
    // the next test.
    EXPECT_TRUE(failures.reports.empty());
}

TEST_F(HeadlessDisplay, AWaitWithoutLimitAndNothingQueuedIsADeadlock)
{
    // On a virtual clock nothing could ever end this wait. The call reports that and returns 0
    // instead of hanging, and the fixture's handler keeps the run alive.
    EXPECT_EQ(Display_DispatchOne(display, -1), 0);
    ASSERT_EQ(failures.reports.size(), 1u);
    EXPECT_NE(failures.reports[0].find("deadlock"), std::string::npos);
    EXPECT_EQ(Headless_GetFailureCount(display), 1);
}

TEST_F(HeadlessDisplay, ClipboardRoundTripAndForeignCap)
{
    char *text = nullptr;
    int32_t length = -1;
    EXPECT_EQ(Display_GetClipboardText(display, &text, &length), 0);  // empty
    EXPECT_EQ(text, nullptr);
    // The length is in bytes, not characters: three letters and the two bytes of the accented one
    // make 5.
    ASSERT_EQ(Display_SetClipboardText(display, "caf\xC3\xA9", 5), 1);
    ASSERT_EQ(Display_GetClipboardText(display, &text, &length), 1);
    EXPECT_EQ(std::string(text, static_cast<size_t>(length)), "caf\xC3\xA9");
    Display_FreeText(&text);
    struct Case {
        int64_t size;
        int taken;
    } cases[] = {{DISPLAY_MAX_CLIPBOARD, 1}, {DISPLAY_MAX_CLIPBOARD + 1, 0}};
    for (const Case &c : cases) {
        std::string big(static_cast<size_t>(c.size), 'x');
        // Stands for text put there by another program. The limit itself is still taken; one byte
        // more is refused as a whole, not shortened.
        Headless_SetForeignClipboard(display, big.data(), c.size);
        EXPECT_EQ(Display_GetClipboardText(display, &text, &length), c.taken);
        // A refusal must also reset the length, which still holds the value from an earlier
        // successful read.
        EXPECT_EQ(length, c.taken ? c.size : 0);
        if (text)
            Display_FreeText(&text);
    }
}

TEST(DisplayCodePage, ConvertsBothWaysAndMarksWhatItCannotHold)
{
    // The third text differs from the first where a character was lost: it became '?' on the way
    // out and stays '?' on the way back. One character gives one '?', even when it took three or
    // four bytes.
    struct Case {
        std::string utf8, codePage, back;
    } cases[] = {
        {"plain", "plain", "plain"},
        {"caf\xC3\xA9", "caf\xE9", "caf\xC3\xA9"},
        {"\xE2\x82\xAC" "5", "\x80" "5", "\xE2\x82\xAC" "5"},      // the euro sign is 0x80
        {"\xC5\x93", "\x9C", "\xC5\x93"},                          // oe ligature
        {"\xE4\xB8\xAD", "?", "?"},                                // not in the code page
        {"\xF0\x9F\x98\x80!", "?!", "?!"},                         // outside the BMP
        {"\xC3", "?", "?"},                                        // cut sequence
        {"\x80x", "?x", "?x"},                                     // stray continuation
    };
    for (const Case &c : cases) {
        char out[64], back[64];
        int32_t n = Display_Utf8ToCodePage(c.utf8.data(), static_cast<int32_t>(c.utf8.size()), out, sizeof out);
        // The length returned is used to build the string, so the check does not depend on a
        // terminating zero.
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.codePage) << c.utf8;
        int32_t m = Display_CodePageToUtf8(out, n, back, sizeof back);
        EXPECT_EQ(std::string(back, static_cast<size_t>(m)), c.back) << c.utf8;
    }
    char small[3];
    // Each of the two characters needs two bytes in UTF-8, 4 in all, which do not fit in 3. The
    // result is -1, not a shortened text.
    EXPECT_EQ(Display_CodePageToUtf8("\xE9\xE9", 2, small, sizeof small), -1);
}

TEST_F(HeadlessDisplay, FindWindowByClassOrTitleIgnoringCase)
{
    Recorder r;
    DisplayWindowStruct *w = Window(&r, 0, 0, {"#"});
    Display_SetTitle(w, "Quenbry Setup");
    DisplayWindowStruct *found = nullptr;
    // A null argument leaves that criterion out. The comparison ignores case but covers the whole
    // title.
    EXPECT_EQ(Display_FindWindow(display, nullptr, "quenbry setup", &found), 1);
    EXPECT_EQ(found, w);
    EXPECT_EQ(Display_FindWindow(display, "nativerendersiteclass", nullptr, &found), 1);
    EXPECT_EQ(Display_FindWindow(display, "Other", "Quenbry", &found), 0);
    // A failed search clears the result, which held the window found just before.
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(Display_FindWindow(display, "", "", &found), 0);
}

TEST_F(HeadlessDisplay, UnansweredDialogFailsTheRunAnsweredOnePasses)
{
    // A writable array is needed because mkstemp puts the real name in place of the X characters.
    char rules[] = "/tmp/display-test-rules-XXXXXX";
    int fd = mkstemp(rules);
    ASSERT_GE(fd, 0);
    close(fd);
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the first box needs the rules.
    std::ofstream(rules) << "message Delete * -> Yes\n";
    setenv("QUENBRY_DIALOG_ANSWERS", rules, 1);
    Shell_ResetRecords();
    int32_t button = 0;
    EXPECT_EQ(Shell_MessageBox("Quenbry", "Delete the files?", 4, &button), 1);
    EXPECT_EQ(Display_DispatchOne(display, 0), 0);
    EXPECT_TRUE(failures.reports.empty());
    // No rule matches this text, so the call returns 0. The test dispatches once more before it
    // looks for the report, which must name the text of the box.
    EXPECT_EQ(Shell_MessageBox("Quenbry", "Something else", 0, &button), 0);
    Display_DispatchOne(display, 0);
    ASSERT_EQ(failures.reports.size(), 1u);
    EXPECT_NE(failures.reports[0].find("Something else"), std::string::npos);
    unsetenv("QUENBRY_DIALOG_ANSWERS");
    Shell_ResetRecords();
    unlink(rules);
}

// The window holds premultiplied pixels and the PNG straight ones. Half green is stored as 128
// with alpha 128 and comes out as 128 * 255 / 128 = 255 with the same alpha.
TEST_F(HeadlessDisplay, PngDumpHoldsTheStraightPixels)
{
    Recorder r;
    DisplayWindowStruct *w = Window(&r, 0, 0, {"#.h", "..#"});
    char path[] = "/tmp/display-test-png-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(Headless_DumpPng(w, path), 1);
    // An independent reader checks the file. It needs Python with Pillow; without them the output
    // is empty and the comparison fails.
    std::string command = std::string("/usr/bin/python3 -c \"from PIL import Image; im = Image.open('") + path +
                          "'); print(im.mode, im.size, list(im.getdata()))\"";
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[512] = {};
    size_t n = fread(out, 1, sizeof out - 1, p);
    pclose(p);
    unlink(path);
    EXPECT_EQ(std::string(out, n), "RGBA (3, 2) [(255, 0, 0, 255), (0, 0, 0, 0), (0, 255, 0, 128), "
                                   "(0, 0, 0, 0), (0, 0, 0, 0), (255, 0, 0, 255)]\n");
}

TEST_F(HeadlessDisplay, EndingWindowKeepsItsLastPictureAsPresented)
{
    char folder[] = "/tmp/display-test-pictures-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // The variable is set before the window is made and stays until it is destroyed, since the
    // file is expected from the destruction.
    setenv("QUENBRY_HEADLESS_PICTURES", folder, 1);
    Recorder r;
    DisplayWindowStruct *w = Window(&r, 7, 5, {"#.h", "..#"});
    Display_DestroyWindow(&w);
    unsetenv("QUENBRY_HEADLESS_PICTURES");
    const std::string path = std::string(folder) + "/window-0.pam";
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The files go before the comparison, so a failed check leaves nothing behind; rmdir needs the
    // folder empty.
    unlink(path.c_str());
    rmdir(folder);
    // Premultiplied B, G, R, A, top row first, as the window showed it.
    const std::string pixels("\0\0\xff\xff" "\0\0\0\0" "\0\x80\0\x80" "\0\0\0\0" "\0\0\0\0" "\0\0\xff\xff", 24);
    EXPECT_EQ(kept, "P7\n# at 7 5\nWIDTH 3\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE BGRA_PREMULTIPLIED\nENDHDR\n" +
                        pixels);
}

TEST(DisplayOpen, TheEnvironmentChoosesTheBackend)
{
    // Copied into a string because later calls of setenv may invalidate the pointer getenv
    // returned.
    std::string saved = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    struct Case {
        const char *choice, *x11;
        int opens;
        const char *backend;
    } cases[] = {{"headless", ":99", 1, "headless"}, {nullptr, nullptr, 1, "headless"}, {"bogus", nullptr, 0, ""}};
    for (const Case &c : cases) {
        c.choice ? setenv("QUENBRY_DISPLAY", c.choice, 1) : unsetenv("QUENBRY_DISPLAY");
        c.x11 ? setenv("DISPLAY", c.x11, 1) : unsetenv("DISPLAY");
        DisplayStruct *d = nullptr;
        EXPECT_EQ(Display_Open(&d), c.opens);
        // After a failed open the pointer is still null, so there is nothing to ask or close.
        if (d) {
            EXPECT_STREQ(Display_BackendName(d), c.backend);
            EXPECT_EQ(Display_Current(), d);
            Display_Close(&d);
            EXPECT_EQ(Display_Current(), nullptr);
        }
    }
    unsetenv("QUENBRY_DISPLAY");
    saved.empty() ? unsetenv("DISPLAY") : setenv("DISPLAY", saved.c_str(), 1);
}

} // namespace
