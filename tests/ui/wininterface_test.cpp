// Layered windows on the headless display (and one real window under Xvfb): the paint cycle (transparent clear of
// each dirty rectangle, the owner's Paint once per rectangle, one present per cycle,
// hidden, minimized, clean and 0 x 0 windows skipped, the picture following a resize
// at the next paint), the state rules and their fatal preconditions, titles, and
// rectangles the display refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/display.h"
#include "platform/headless/headless.h"
#include "support/log_capture.h"
#include "support/xvfb.h"
#include "ui/canvas.h"
#include "ui/dirtyman.h"
#include "ui/wininterface.h"

namespace {

// An owner that records each Paint's clip and fills it with its colour (0: paints
// nothing), and every other callback as a line ("mouse 1 3,4 b1", "key 0 65 m4 r1",
// "close").
struct Owner {
    // First member, because From turns the callback pointer back into the Owner by a cast. It has
    // no initial value, so whoever makes an Owner must set iface.table before handing it to
    // Window_Create.
    IWindowCallback iface;
    uint32_t colour = 0xFFFF0000;
    // One clip rectangle per Paint call, in call order, so its size is also the number of Paint
    // calls since it was last cleared.
    std::vector<Rectangle> paints;
    std::vector<std::string> calls;
    static Owner *From(IWindowCallback *self) { return reinterpret_cast<Owner *>(self); }
};

int OwnerMouse(IWindowCallback *self, IWindow *, int32_t type, int32_t x, int32_t y, int32_t buttons)
{
    Owner::From(self)->calls.push_back("mouse " + std::to_string(type) + " " + std::to_string(x) + "," +
                                       std::to_string(y) + " b" + std::to_string(buttons));
    return 1;
}
int OwnerKey(IWindowCallback *self, IWindow *, int32_t type, int32_t key, int32_t modifiers, int32_t repeat)
{
    Owner::From(self)->calls.push_back("key " + std::to_string(type) + " " + std::to_string(key) + " m" +
                                       std::to_string(modifiers) + " r" + std::to_string(repeat));
    return 1;
}
int OwnerPaint(IWindowCallback *self, IWindow *, CanvasStruct *canvas)
{
    Owner *owner = Owner::From(self);
    Rectangle clip{};
    Canvas_GetClip(canvas, &clip);
    // Starting at -1 keeps an untouched variable from passing for the expected 0. The origin must
    // be 0, 0 for partial repaints too: the owner draws in window coordinates and the clip alone
    // limits it.
    int32_t ox = -1, oy = -1;
    Canvas_GetOrigin(canvas, &ox, &oy);
    EXPECT_EQ(ox, 0);
    EXPECT_EQ(oy, 0);
    owner->paints.push_back(clip);
    if (owner->colour)
        Canvas_FillRect(canvas, nullptr, owner->colour);
    return 1;
}
#define OWNER_EVENT(name, text)                                                                              \
    int name(IWindowCallback *self, IWindow *)                                                               \
    {                                                                                                        \
        Owner::From(self)->calls.push_back(text);                                                            \
        return 1;                                                                                            \
    }
OWNER_EVENT(OwnerActivate, "activate")
OWNER_EVENT(OwnerDeactivate, "deactivate")
OWNER_EVENT(OwnerMinimize, "minimize")
OWNER_EVENT(OwnerRestore, "restore")
OWNER_EVENT(OwnerClose, "close")
const IWindowCallbackTable kOwnerTable = {
    .Mouse = OwnerMouse,
    .Key = OwnerKey,
    .Paint = OwnerPaint,
    .Activate = OwnerActivate,
    .Deactivate = OwnerDeactivate,
    .Minimize = OwnerMinimize,
    .Restore = OwnerRestore,
    .Close = OwnerClose,
};

// Gives each test a host on a headless display with one window that starts hidden and without a
// size. The tests call Window_PaintAll themselves, so they decide when a paint cycle runs and can
// expect exact present counts.
class WindowTest : public ::testing::Test {
  protected:
    DisplayStruct *display = nullptr;
    // Serves only as an address that GetManager must give back; its table is null, so nothing may
    // call through it.
    IWindowManager manager{};
    WindowHostStruct host{};
    Owner owner;
    IWindow *window = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(Display_OpenBackend("headless", &display), 1);
        WindowHost_Init(&host, display, &manager);
        owner.iface.table = &kOwnerTable;
        Window_Create(&host, &owner.iface, &window);
    }
    void TearDown() override
    {
        // Still null if SetUp stopped early, since TearDown runs after a failed SetUp as well.
        if (window)
            window->table->Destroy(window);
        // TearDown destroys only the fixture's window; a further window that a test creates must
        // be destroyed by that test, or this fails.
        EXPECT_EQ(WindowHost_IsEmpty(&host), 1);
        Display_Close(&display);
    }
    DisplayWindowStruct *Handle(IWindow *w)
    {
        void *handle = nullptr;
        w->table->GetHandle(w, &handle);
        return static_cast<DisplayWindowStruct *>(handle);
    }
    uint64_t Presents(IWindow *w)
    {
        HeadlessWindowInfo info{};
        Headless_GetWindowInfo(Handle(w), &info);
        return info.presentCount;
    }
    // The last presented picture, top row first: '.' transparent, '#' opaque red,
    // 'g' opaque green, '?' anything else.
    std::vector<std::string> Picture(IWindow *w)
    {
        const uint8_t *pixels = nullptr;
        int32_t width = 0, height = 0;
        std::vector<std::string> rows;
        if (!Headless_GetPicture(Handle(w), &pixels, &width, &height))
            return rows;
        for (int32_t y = 0; y < height; y++) {
            std::string row;
            for (int32_t x = 0; x < width; x++) {
                const uint8_t *p = pixels + 4 * (y * width + x);
                // Pixels lie in memory as blue, green, red, alpha. The bytes 00 00 FF FF become
                // 0xFFFF0000 and print as '#'; opaque black, 0xFF000000, prints as '?', so it
                // cannot be taken for transparent.
                uint32_t v = uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
                row += v == 0 ? '.' : v == 0xFFFF0000 ? '#' : v == 0xFF00FF00 ? 'g' : '?';
            }
            rows.push_back(row);
        }
        return rows;
    }
    void Show(int32_t width, int32_t height)
    {
        // The corner (10, 20) is what the mouse test's screen positions have to be reduced by. The
        // tests mark the area to paint themselves.
        window->table->SetRect(window, 10, 20, width, height);
        window->table->SetVisible(window, 1);
    }
    void Dispatch()
    {
        // A timeout of 0 does not wait, so this ends as soon as the queue has nothing more to
        // give.
        while (Display_DispatchOne(display, 0)) {
        }
    }
    void Invalidate(int32_t x, int32_t y, int32_t width, int32_t height)
    {
        Rectangle r{x, y, width, height};
        window->table->Invalidate(window, &r);
    }
};

using Pictures = std::vector<std::string>;

} // namespace

TEST_F(WindowTest, AnOwnerThatPaintsNothingGivesATransparentPicture)
{
    Show(4, 3);
    // The owner draws nothing, so the dots show that the window itself cleared the picture.
    owner.colour = 0;
    window->table->Invalidate(window, nullptr);
    Window_PaintAll(&host);
    EXPECT_EQ(Picture(window), (Pictures{"....", "....", "...."}));
    EXPECT_EQ(Presents(window), 1u);
}

TEST_F(WindowTest, EachDirtyRectangleIsClearedAndPaintedOnceAndPresentedOnce)
{
    Show(6, 3);
    window->table->Invalidate(window, nullptr);
    Window_PaintAll(&host);
    EXPECT_EQ(Picture(window), (Pictures{"######", "######", "######"}));
    owner.paints.clear();

    // Two areas: each cleared to transparent (the owner paints nothing now), the
    // rest of the picture kept.
    owner.colour = 0;
    // Two single-row areas in opposite corners: columns 0 and 1 of row 0, columns 4 and 5 of row
    // 2. They cause two Paint calls but a single present, taking the count from 1 to 2.
    Invalidate(0, 0, 2, 1);
    Invalidate(4, 2, 2, 1);
    Window_PaintAll(&host);
    EXPECT_EQ(Picture(window), (Pictures{"..####", "######", "####.."}));
    ASSERT_EQ(owner.paints.size(), 2u);
    EXPECT_EQ(Presents(window), 2u);

    // Painting green into one area, the clip holds the owner to it.
    owner.colour = 0xFF00FF00;
    // Columns 1 to 3 of row 1. The owner fills with a null rectangle, as if it had the whole
    // window, and yet turns only those three pixels green.
    Invalidate(1, 1, 3, 1);
    Window_PaintAll(&host);
    EXPECT_EQ(Picture(window), (Pictures{"..####", "#ggg##", "####.."}));
    ASSERT_EQ(owner.paints.size(), 3u);
    const Rectangle &last = owner.paints.back();
    EXPECT_EQ(last.X, 1);
    EXPECT_EQ(last.Y, 1);
    EXPECT_EQ(last.Width, 3);
    EXPECT_EQ(last.Height, 1);
    EXPECT_EQ(Presents(window), 3u);

    // A clean window paints and presents nothing.
    Window_PaintAll(&host);
    EXPECT_EQ(owner.paints.size(), 3u);
    EXPECT_EQ(Presents(window), 3u);
}

TEST_F(WindowTest, HiddenAndMinimizedWindowsAreSkippedUntilShown)
{
    window->table->SetRect(window, 0, 0, 4, 2);
    window->table->Invalidate(window, nullptr);
    Window_PaintAll(&host);
    EXPECT_TRUE(owner.paints.empty());
    EXPECT_EQ(Presents(window), 0u);
    window->table->SetVisible(window, 1);
    Window_PaintAll(&host); // the area marked while hidden is painted now
    EXPECT_EQ(owner.paints.size(), 1u);
    EXPECT_EQ(Presents(window), 1u);

    window->table->Minimize(window, 1);
    window->table->Invalidate(window, nullptr);
    Window_PaintAll(&host);
    EXPECT_EQ(Presents(window), 1u);
    window->table->Minimize(window, 0);
    Window_PaintAll(&host);
    EXPECT_EQ(Presents(window), 2u);
}

TEST_F(WindowTest, AWindowWithoutASizeDrawsAndPresentsNothing)
{
    window->table->SetVisible(window, 1);
    // Both the whole window and an explicit 5 x 5 area come to nothing inside a 0 x 0 window, so
    // no picture memory is made either: bitmap and canvas stay null.
    window->table->Invalidate(window, nullptr);
    Invalidate(0, 0, 5, 5);
    Window_PaintAll(&host);
    EXPECT_TRUE(owner.paints.empty());
    EXPECT_EQ(Presents(window), 0u);
    EXPECT_EQ(Window_FromInterface(window)->bitmap, nullptr);
    EXPECT_EQ(Window_FromInterface(window)->canvas, nullptr);
    // A push before the first paint has no picture to show.
    Window_PushInt(Window_FromInterface(window));
    EXPECT_EQ(Presents(window), 0u);
    window->table->SetRect(window, 0, 0, 2, 2);
    // A size alone makes no picture; the bitmap comes with the first paint, so this push still has
    // nothing to present.
    Window_PushInt(Window_FromInterface(window));
    EXPECT_EQ(Presents(window), 0u);
    window->table->Invalidate(window, nullptr);
    Window_PaintAll(&host);
    Window_PushInt(Window_FromInterface(window));
    // One present by the paint pass and one by the push after it; the earlier pushes added none.
    EXPECT_EQ(Presents(window), 2u);
    EXPECT_EQ(Picture(window), (Pictures{"##", "##"}));
}

TEST_F(WindowTest, AResizeKeepsTheOldPictureUntilTheNextPaint)
{
    Show(4, 2);
    window->table->Invalidate(window, nullptr);
    Window_PaintAll(&host);
    window->table->SetRect(window, 10, 20, 6, 3);
    WindowStruct *record = Window_FromInterface(window);
    // SetRect changes the window's rectangle, not its picture: 6 columns wide by now, the window
    // still holds the 4-column bitmap until Window_PaintAll makes a new one.
    EXPECT_EQ(record->bitmapWidth, 4);
    EXPECT_EQ(Picture(window), (Pictures{"####", "####"}));
    window->table->Invalidate(window, nullptr);
    Window_PaintAll(&host);
    EXPECT_EQ(record->bitmapWidth, 6);
    EXPECT_EQ(Picture(window), (Pictures{"######", "######", "######"}));
    // Shrinking clips what was marked before.
    Invalidate(0, 0, 6, 3);
    // The 6 x 3 area marked for the old size is cut to 2 x 1, so the clip that Paint gets stays
    // inside the new picture.
    window->table->SetRect(window, 10, 20, 2, 1);
    Window_PaintAll(&host);
    EXPECT_EQ(Picture(window), (Pictures{"##"}));
    EXPECT_EQ(owner.paints.back().Width, 2);
}

TEST_F(WindowTest, WindowsPaintInCreationOrderEachWithOnePresent)
{
    // A different colour per owner shows which owner painted which window; the different shapes, 2
    // x 1 and 1 x 2, do the same for the pictures.
    Owner second;
    second.iface.table = &kOwnerTable;
    second.colour = 0xFF00FF00;
    IWindow *other = nullptr;
    Window_Create(&host, &second.iface, &other);
    Show(2, 1);
    other->table->SetRect(other, 0, 0, 1, 2);
    other->table->SetVisible(other, 1);
    window->table->Invalidate(window, nullptr);
    other->table->Invalidate(other, nullptr);
    Window_PaintAll(&host);
    EXPECT_EQ(Picture(window), (Pictures{"##"}));
    EXPECT_EQ(Picture(other), (Pictures{"g", "g"}));
    EXPECT_EQ(Presents(window), 1u);
    EXPECT_EQ(Presents(other), 1u);
    // Needed before TearDown, which expects the host to be empty after destroying the fixture's
    // window.
    other->table->Destroy(other);
    EXPECT_EQ(Linked_GetCount(&host.windows), 1);
}

TEST_F(WindowTest, StateChangesFollowTheirRules)
{
    int32_t v = -1;
    window->table->IsVisible(window, &v);
    EXPECT_EQ(v, 0);
    // Activating a hidden window shows it first.
    window->table->SetRect(window, 0, 0, 3, 3);
    window->table->Activate(window, 1);
    window->table->IsVisible(window, &v);
    EXPECT_EQ(v, 1);
    window->table->IsActive(window, &v);
    EXPECT_EQ(v, 1);
    // The flag has to be back at 0 once Activate returns: while it is 1, Window_Proc does not
    // report activation to the owner, so a flag left on would silence later ones.
    EXPECT_EQ(host.activating, 0);
    // Allowed now because the window is visible, enabled and active; if one of the three is
    // lacking, this is fatal.
    window->table->SetCapture(window, 1);
    window->table->HasCapture(window, &v);
    EXPECT_EQ(v, 1);
    // Minimizing releases the capture; hiding takes the activation away.
    window->table->Minimize(window, 1);
    window->table->HasCapture(window, &v);
    EXPECT_EQ(v, 0);
    window->table->IsMinimized(window, &v);
    EXPECT_EQ(v, 1);
    window->table->Minimize(window, 0);
    window->table->SetVisible(window, 0);
    window->table->IsActive(window, &v);
    EXPECT_EQ(v, 0);
    // Disabling releases capture and activation; asking twice changes nothing.
    window->table->Activate(window, 1);
    window->table->SetCapture(window, 1);
    window->table->SetDisabled(window, 1);
    window->table->SetDisabled(window, 1);
    window->table->IsDisabled(window, &v);
    EXPECT_EQ(v, 1);
    window->table->HasCapture(window, &v);
    EXPECT_EQ(v, 0);
    window->table->IsActive(window, &v);
    EXPECT_EQ(v, 0);
    window->table->SetDisabled(window, 0);
    window->table->IsDisabled(window, &v);
    EXPECT_EQ(v, 0);
}

TEST_F(WindowTest, TitleManagerAndHandle)
{
    // The hex escapes spell an e with an acute accent in UTF-8 and stop at the t because it is not
    // a hex digit; a letter from a to f there would be swallowed into the escape.
    window->table->SetTitle(window, "Downloads \xC3\xA9t\xC3\xA9");
    const char *title = nullptr;
    window->table->GetTitle(window, &title);
    EXPECT_STREQ(title, "Downloads \xC3\xA9t\xC3\xA9");
    // Six bytes hold five characters and the terminating zero, so the title is cut to "Downl".
    char small[6];
    window->table->GetTitleBuffer(window, small, sizeof(small));
    EXPECT_STREQ(small, "Downl");
    HeadlessWindowInfo info{};
    Headless_GetWindowInfo(Handle(window), &info);
    EXPECT_STREQ(info.title, "Downloads \xC3\xA9t\xC3\xA9");
    IWindowManager *m = nullptr;
    window->table->GetManager(window, &m);
    EXPECT_EQ(m, &manager);
}

TEST_F(WindowTest, ARectangleTheDisplayCannotTakeIsRefusedWithALogLine)
{
    LogCapture log;
    window->table->SetRect(window, 1, 2, 30, 40);
    // A refusal changes nothing: the 30 x 40 rectangle and the bounds of the dirty area both stay,
    // so the two cannot drift apart.
    EXPECT_EQ(window->table->SetRect(window, 0, 0, 40000, 10), 0);
    EXPECT_TRUE(LogCapture::Contains("refused"));
    int32_t x, y, w, h;
    window->table->GetRect(window, &x, &y, &w, &h);
    EXPECT_EQ(w, 30);
    EXPECT_EQ(h, 40);
    EXPECT_EQ(Window_FromInterface(window)->dirty->bounds.Width, 30);

    // The display takes 20000 columns, a picture does not: nothing is painted.
    ASSERT_EQ(window->table->SetRect(window, 0, 0, 20000, 2), 1);
    window->table->SetVisible(window, 1);
    window->table->Invalidate(window, nullptr);
    // Here the rectangle was accepted, so the failure comes only when the paint pass tries to make
    // the picture; the owner is not asked to paint and nothing is presented.
    Window_PaintAll(&host);
    EXPECT_TRUE(LogCapture::Contains("Window picture of 20000 x 2 refused"));
    EXPECT_TRUE(owner.paints.empty());
    EXPECT_EQ(Presents(window), 0u);
}

TEST_F(WindowTest, DisplayEventsReachTheOwnerAsItsCallbacks)
{
    Show(4, 4); // at (10, 20)
    window->table->Invalidate(window, nullptr);
    Window_PaintAll(&host);
    const uint64_t painted = Presents(window);
    // Injected positions are screen positions. With the window at (10, 20), (12, 23) reaches the
    // owner as 2,3 and (10, 22) as 0,2.
    Headless_InjectMouse(display, DISPLAY_WM_MOUSEMOVE, 11, 21, 0, 0);
    Headless_InjectMouse(display, DISPLAY_WM_LBUTTONDOWN, 12, 23, DISPLAY_BUTTON_LEFT, 0);
    Headless_InjectMouse(display, DISPLAY_WM_LBUTTONUP, 12, 23, 0, 0);
    Headless_InjectMouse(display, DISPLAY_WM_MBUTTONDOWN, 13, 20, DISPLAY_BUTTON_MIDDLE, 0);
    Headless_InjectMouse(display, DISPLAY_WM_MOUSEMOVE, 10, 22, DISPLAY_BUTTON_MIDDLE, 0);
    Headless_InjectMouse(display, DISPLAY_WM_MBUTTONUP, 10, 22, 0, 0);
    Dispatch();
    // The type numbers seen here are 0 for a move, 1 and 2 for left down and up, 7 and 8 for
    // middle down and up; the button mask is 1 for left and 4 for middle.
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"mouse 0 1,1 b0", "mouse 1 2,3 b1", "mouse 2 2,3 b0",
                                                     "mouse 7 3,0 b4", "mouse 0 0,2 b4", "mouse 8 0,2 b0"}));
    EXPECT_EQ(Window_FromInterface(window)->tracking, 1);
    owner.calls.clear();

    // Leaving pushes the picture again (the drawn cursor leaves with the pointer).
    Headless_InjectMouse(display, DISPLAY_WM_MOUSEMOVE, 500, 500, 0, 0);
    Dispatch();
    EXPECT_EQ(Window_FromInterface(window)->tracking, 0);
    EXPECT_EQ(Presents(window), painted + 1);

    // Adds no "activate" line, because the program asked for it itself; the one at the end of the
    // list comes from the injected activation.
    window->table->Activate(window, 1);
    Headless_InjectKey(display, DISPLAY_WM_KEYDOWN, 'X', DISPLAY_MOD_ALT | DISPLAY_MOD_SHIFT, 1);
    Headless_InjectKey(display, DISPLAY_WM_CHAR, 'x', 0, 2);
    Headless_InjectKey(display, DISPLAY_WM_KEYUP, 'X', DISPLAY_MOD_CTRL, 1);
    Headless_InjectSysCommand(Handle(window), DISPLAY_SC_CLOSE);
    Headless_InjectSysCommand(Handle(window), DISPLAY_SC_MINIMIZE);
    Headless_InjectSysCommand(Handle(window), DISPLAY_SC_RESTORE);
    Headless_InjectActivation(Handle(window), 0);
    Headless_InjectActivation(Handle(window), 1);
    Dispatch();
    // Alt and Shift together give m5, Ctrl gives m2; 88 is 'X' and 120 is 'x'. The key types are 0
    // for down, 1 for a character, 2 for up.
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"key 0 88 m5 r1", "key 1 120 m0 r2", "key 2 88 m2 r1", "close",
                                                     "minimize", "restore", "deactivate", "activate"}));
    // Requests change nothing by themselves.
    int32_t v = 0;
    window->table->IsVisible(window, &v);
    EXPECT_EQ(v, 1);
    window->table->IsMinimized(window, &v);
    EXPECT_EQ(v, 0);
}

TEST_F(WindowTest, LeavingBeforeTheFirstPaintPushesNothing)
{
    Show(4, 4);
    // Set by hand, as no pointer came in. It makes the leave event look like the end of a real
    // visit, which must clear the flag without presenting a picture that does not exist yet.
    Window_FromInterface(window)->tracking = 1;
    DisplayEvent leave{};
    leave.window = Handle(window);
    leave.message = DISPLAY_WM_MOUSELEAVE;
    Window_Proc(Window_FromInterface(window), &leave);
    EXPECT_EQ(Presents(window), 0u);
    EXPECT_EQ(Window_FromInterface(window)->tracking, 0);
}

TEST_F(WindowTest, ActivationTheManagerMakesItselfIsNotReported)
{
    DisplayEvent activate{};
    activate.message = DISPLAY_WM_ACTIVATE;
    activate.param = DISPLAY_WA_ACTIVE;
    host.activating = 1;
    Window_Proc(Window_FromInterface(window), &activate);
    EXPECT_TRUE(owner.calls.empty());
    host.activating = 0;
    activate.param = DISPLAY_WA_CLICKACTIVE;
    Window_Proc(Window_FromInterface(window), &activate);
    activate.param = 7; // another value: nothing
    Window_Proc(Window_FromInterface(window), &activate);
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"activate"}));
}

TEST_F(WindowTest, BrokenPreconditionsAreFatal)
{
    // The child process does the dying, so the window here keeps its state and the lines build on
    // each other: hidden first, then shown but inactive, then disabled.
    EXPECT_DEATH(window->table->SetCapture(window, 1),
                 "Assertion failed \\(Window_IsVisibleInt\\(Window\\) == TRUE\\)\nYou can't set capture to invisible "
                 "window");
    EXPECT_DEATH(window->table->Minimize(window, 1), "You can't minimize an invisible window");
    EXPECT_DEATH(window->table->SetRect(window, 0, 0, -1, 5), "Invalid window width \\(-1\\)");
    window->table->SetVisible(window, 1);
    EXPECT_DEATH(window->table->SetCapture(window, 1), "You can't set capture to non-active window");
    window->table->SetDisabled(window, 1);
    EXPECT_DEATH(window->table->Activate(window, 1), "You can't activate disabled window");
    // The window is inactive as well by now, so this message shows that the disabled state is
    // checked before the activation.
    EXPECT_DEATH(window->table->SetCapture(window, 1), "You can't set capture to disabled window");
    EXPECT_DEATH(window->table->SetTitle(window, nullptr), "Pointer is NULL");
}

// ---- A real window under Xvfb ------------------------------------------------------

TEST(WindowX11, APaintedWindowShowsOnScreenAndTakesClicks)
{
    XvfbServer server;
    ASSERT_TRUE(server.Start(200, 150, false)) << "Xvfb did not start";
    const char *saved = std::getenv("DISPLAY");
    // Copied into a string before Export changes the environment, since setting a variable can
    // make the pointer from getenv invalid.
    std::string previous = saved ? saved : "";
    server.Export();
    DisplayStruct *display = nullptr;
    ASSERT_EQ(Display_OpenBackend("x11", &display), 1);
    IWindowManager manager{};
    WindowHostStruct host{};
    WindowHost_Init(&host, display, &manager);
    Owner owner;
    owner.iface.table = &kOwnerTable;
    IWindow *window = nullptr;
    Window_Create(&host, &owner.iface, &window);
    window->table->SetRect(window, 30, 40, 12, 8);
    window->table->SetVisible(window, 1);
    window->table->Invalidate(window, nullptr);
    Window_PaintAll(&host);
    // A green 4 x 2 block at (6, 3) painted by a second pass over the red picture.
    owner.colour = 0xFF00FF00;
    Rectangle block{6, 3, 4, 2};
    window->table->Invalidate(window, &block);
    Window_PaintAll(&host);

    auto expected = [](int x, int y) { return x >= 6 && x < 10 && y >= 3 && y < 5; };
    std::vector<uint8_t> screen;
    auto shown = [&] {
        // A grab of another size, such as none at all, counts as not shown yet, and the check
        // keeps the indexing below inside the 288 bytes.
        if (screen.size() != 12 * 8 * 3)
            return false;
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 12; x++) {
                const uint8_t *p = &screen[static_cast<size_t>((y * 12 + x) * 3)];
                bool green = expected(x, y);
                if (p[0] != (green ? 0 : 255) || p[1] != (green ? 255 : 0) || p[2] != 0)
                    return false;
            }
        return true;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The X server draws in its own time, so the screen is grabbed again after each wait of up to
    // 50 ms, for about 5 seconds at most.
    do {
        Display_DispatchOne(display, 0.05);
        screen = server.Grab(30, 40, 12, 8);
    } while (!shown() && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(shown());

    owner.calls.clear();
    // Screen (37, 44) less the window's corner (30, 40) gives 7,4.
    ASSERT_EQ(server.Run("xdotool mousemove --sync 37 44 click 1"), 0);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Waits for at least three lines, as the move comes in besides the press and the release; the
    // loop below keeps only those last two kinds.
    while (owner.calls.size() < 3 && std::chrono::steady_clock::now() < deadline)
        Display_DispatchOne(display, 0.02);
    std::vector<std::string> clicks;
    for (const std::string &call : owner.calls)
        if (call.rfind("mouse 1", 0) == 0 || call.rfind("mouse 2", 0) == 0)
            clicks.push_back(call);
    EXPECT_EQ(clicks, (std::vector<std::string>{"mouse 1 7,4 b1", "mouse 2 7,4 b0"}));

    window->table->Destroy(window);
    Display_Close(&display);
    previous.empty() ? unsetenv("DISPLAY") : setenv("DISPLAY", previous.c_str(), 1);
}
