// Tests of the window-state bridge: changes a window already has make no call, each
// change is checked against the window model (fatal texts through windows that break
// it on purpose), and the window manager's own layered windows pass every check.
#include "ui/wininterface.h"

#include "platform/display.h"
#include "platform/headless/headless.h"
#include "platform/kernel.h"
#include "support/fake_window.h"
#include "ui/canvas.h"
#include "ui/win32winman.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// Puts the recorded calls into one string, "; " between them, so that a table row can state them
// as a literal. No calls give "", which is how a row says that the bridge must have left the
// window alone.
std::string Joined(const std::vector<std::string> &calls)
{
    std::string text;
    for (const std::string &call : calls)
        text += (text.empty() ? "" : "; ") + call;
    return text;
}

// Flags the window has before the change. The rows fill it by position, so the order of the
// members matters: {1, 0, 1, 1, 0} is a visible, enabled, active window that holds the capture and
// is not minimized.
struct Start {
    int32_t visible, disabled, active, capture, minimized;
};

TEST(WindowStateBridge, ChangesOnlyWhatDiffersAndKeepsTheRest)
{
    struct Case {
        const char *name;
        Start start;
        std::function<void(IWindow *)> change;
        const char *calls;
    };
    // Rows asking for what the window already has expect no call, and the value 5 for a window
    // whose flag is 1 shows that visibility is compared as true or false, not as a number. A
    // rectangle is the exception: it is passed on even when it is the current one.
    const Case cases[] = {
        {"showing a visible window", {1, 0, 0, 0, 0}, [](IWindow *w) { WinInterface_SetVisible(w, 5); }, ""},
        {"hiding", {1, 0, 0, 0, 0}, [](IWindow *w) { WinInterface_SetVisible(w, 0); }, "visible 0"},
        {"enabling an enabled window", {1, 0, 0, 0, 0}, [](IWindow *w) { WinInterface_SetDisabled(w, 0); }, ""},
        {"disabling", {1, 0, 0, 0, 0}, [](IWindow *w) { WinInterface_SetDisabled(w, 1); }, "disabled 1"},
        {"activating", {1, 0, 0, 0, 0}, [](IWindow *w) { WinInterface_Activate(w, 1); }, "active 1"},
        {"activating an active window", {1, 0, 1, 0, 0}, [](IWindow *w) { WinInterface_Activate(w, 1); }, ""},
        {"capturing", {1, 0, 1, 0, 0}, [](IWindow *w) { WinInterface_SetCapture(w, 1); }, "capture 1"},
        {"releasing a free window", {1, 0, 1, 0, 0}, [](IWindow *w) { WinInterface_SetCapture(w, 0); }, ""},
        {"moving an active capturing window",
         {1, 0, 1, 1, 0},
         [](IWindow *w) { WinInterface_SetRect(w, -5, 7, 30, 40); },
         "rect -5 7 30 40"},
        {"moving to the same place still calls", {1, 0, 0, 0, 0},
         [](IWindow *w) { WinInterface_SetRect(w, 1, 2, 3, 4); }, "rect 1 2 3 4"},
        {"minimizing", {1, 0, 1, 0, 0}, [](IWindow *w) { WinInterface_SetMinimized(w, 1); }, "minimized 1"},
        {"restoring a restored window", {1, 0, 0, 0, 0}, [](IWindow *w) { WinInterface_SetMinimized(w, 0); }, ""},
        {"restoring", {1, 0, 0, 0, 1}, [](IWindow *w) { WinInterface_SetMinimized(w, 0); }, "minimized 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeWindow window;
        window.x = 1, window.y = 2, window.width = 3, window.height = 4;
        window.visible = c.start.visible, window.disabled = c.start.disabled, window.active = c.start.active;
        window.capture = c.start.capture, window.minimized = c.start.minimized;
        c.change(window.Window());
        EXPECT_EQ(Joined(window.calls), c.calls);
    }
}

// A fake window whose one slot breaks the window model.
struct BrokenWindow : FakeWindow {
    // A copy of the fake's table owned by this window, so replacing a slot leaves other fakes
    // untouched. iface.table points into the object itself; a copied BrokenWindow would still call
    // through the original's table.
    IWindowTable broken = fake_window_detail::table;
    BrokenWindow() { iface.table = &broken; }
};
BrokenWindow *Broken(IWindow *self)
{
    return static_cast<BrokenWindow *>(FakeWindow::From(self));
}

TEST(WindowStateBridgeDeathTest, AWindowBreakingTheModelIsAnInternalError)
{
    // In this style the child process starts the test program again and runs this test up to the
    // statement expected to die, so the rows before it are walked again there and their set-up
    // must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *name;
        Start start;
        // Plain function pointers, so the lambdas in the rows cannot capture; what they need comes
        // in through the table or window argument.
        void (*breakIt)(IWindowTable *);
        void (*change)(IWindow *);
        const char *fatal;
    };
    // A row either replaces a slot or leaves the table alone and gets its failure from the start
    // flags or from the plain fake. Hiding, for example, changes visible in the fake but leaves
    // capture at 1, which the bridge rejects. OldState texts come from flags that contradict each
    // other before the change, NewState texts from the result of it.
    const Case cases[] = {
        {"a move that lands elsewhere", {1, 0, 0, 0, 0},
         [](IWindowTable *t) {
             // Asked for x 10, the window ends up at 11, and the check of the new X position
             // reports it.
             t->SetRect = [](IWindow *self, int32_t x, int32_t y, int32_t width, int32_t height) {
                 return fake_window_detail::SetRect(self, x + 1, y, width, height);
             };
         },
         [](IWindow *w) { WinInterface_SetRect(w, 10, 10, 5, 5); }, "NewState.PositionX == PositionX"},
        {"a move that drops the capture", {1, 0, 1, 1, 0},
         [](IWindowTable *t) {
             // The rectangle is applied as asked, so the lost capture is the only thing wrong with
             // the result.
             t->SetRect = [](IWindow *self, int32_t x, int32_t y, int32_t width, int32_t height) {
                 Broken(self)->capture = 0;
                 return fake_window_detail::SetRect(self, x, y, width, height);
             };
         },
         [](IWindow *w) { WinInterface_SetRect(w, 1, 2, 3, 4); }, "NewState.Capture == OldState.Capture"},
        {"hiding that keeps the capture", {1, 0, 1, 1, 0},
         [](IWindowTable *) {}, [](IWindow *w) { WinInterface_SetVisible(w, 0); }, "NewState.Capture == FALSE"},
        {"a hidden window that is active", {0, 0, 1, 0, 0},
         [](IWindowTable *) {}, [](IWindow *w) { WinInterface_SetVisible(w, 1); }, "OldState.Active == FALSE"},
        {"a disabled window holding the capture", {1, 1, 0, 1, 0},
         [](IWindowTable *) {}, [](IWindow *w) { WinInterface_SetDisabled(w, 0); }, "OldState.Capture == FALSE"},
        {"an active window that is hidden", {0, 0, 1, 0, 0},
         [](IWindowTable *) {}, [](IWindow *w) { WinInterface_Activate(w, 0); }, "OldState.Visible == TRUE"},
        {"activation that leaves the window hidden", {0, 0, 0, 0, 0},
         [](IWindowTable *) {}, [](IWindow *w) { WinInterface_Activate(w, 1); }, "NewState.Visible == TRUE"},
        {"a capture that does not take", {1, 0, 1, 0, 0},
         [](IWindowTable *t) { t->SetCapture = [](IWindow *, int32_t) { return 1; }; },
         [](IWindow *w) { WinInterface_SetCapture(w, 1); }, "NewState.Capture == Capture"},
        {"minimizing that hides", {1, 0, 0, 0, 0},
         [](IWindowTable *t) {
             t->Minimize = [](IWindow *self, int32_t value) {
                 Broken(self)->visible = 0;
                 return fake_window_detail::Minimize(self, value);
             };
         },
         [](IWindow *w) { WinInterface_SetMinimized(w, 1); }, "NewState.Visible == OldState.Visible"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BrokenWindow window;
        window.x = 1, window.y = 2, window.width = 3, window.height = 4;
        window.visible = c.start.visible, window.disabled = c.start.disabled, window.active = c.start.active;
        window.capture = c.start.capture, window.minimized = c.start.minimized;
        c.breakIt(&window.broken);
        // The fragment goes into a regular expression: its dots match any character, and only the
        // parentheses around it need escaping. The change runs in the child alone, so the parent's
        // window keeps its start flags.
        EXPECT_DEATH(c.change(window.Window()), std::string("Assertion failed \\(") + c.fatal + "\\)\nInternal error");
    }
    IWindowTable missing = fake_window_detail::table;
    // Showing a window has nothing to do with this slot, yet the null pointer must already be
    // fatal there.
    missing.IsMinimized = nullptr;
    FakeWindow window;
    window.iface.table = &missing;
    EXPECT_DEATH(WinInterface_SetVisible(window.Window(), 1), "Pointer is NULL");
}

// ---- The window manager's layered windows ----------------------------------------------------

struct Owner {
    // Must stay the first member: Paint casts the IWindowCallback pointer it receives back to
    // Owner.
    IWindowCallback iface;
    int paints = 0;
    static int Ok(IWindowCallback *, IWindow *) { return 1; }
    static int Mouse(IWindowCallback *, IWindow *, int32_t, int32_t, int32_t, int32_t) { return 1; }
    static int Key(IWindowCallback *, IWindow *, int32_t, int32_t, int32_t, int32_t) { return 1; }
    static int Paint(IWindowCallback *self, IWindow *, CanvasStruct *canvas)
    {
        reinterpret_cast<Owner *>(self)->paints++;
        Canvas_FillRect(canvas, nullptr, 0xFF204060u);
        return 1;
    }
    static inline const IWindowCallbackTable table = {
        .Mouse = Mouse, .Key = Key, .Paint = Paint, .Activate = Ok, .Deactivate = Ok,
        .Minimize = Ok, .Restore = Ok, .Close = Ok};
    Owner() : iface{&table} {}
};

TEST(WindowStateBridge, TheWindowManagersWindowsKeepTheModel)
{
    setenv("QUENBRY_DISPLAY", "headless", 1);
    ASSERT_EQ(PlatformTest_ClockInstall(-1), 1);
    WindowManagerStruct *manager = nullptr;
    ASSERT_EQ(WindowManager_Create(&manager), 1);
    IWindowManager *wm = nullptr;
    WindowManager_GetInterface(manager, &wm);
    Owner owner;
    IWindow *window = nullptr;
    ASSERT_EQ(wm->table->CreateWindow(wm, &owner.iface, &window), 1);
    EXPECT_EQ(Window_FromInterface(window)->host, &manager->host);
    // The bridge calls need no expectations of their own: a broken rule ends the process, as the
    // death test shows.
    WinInterface_SetRect(window, 10, 20, 4, 3);
    WinInterface_SetVisible(window, 1);
    WinInterface_Activate(window, 1);
    WinInterface_SetCapture(window, 1);
    WinInterface_SetRect(window, 11, 21, 5, 3); // still active and capturing: checked
    window->table->Invalidate(window, nullptr);
    wm->table->PaintAll(wm);
    EXPECT_EQ(owner.paints, 1);
    WinInterface_SetVisible(window, 0); // the capture and the activation go with it: checked
    WindowState state{};
    WinInterface_GetState(window, &state);
    EXPECT_EQ(state.Capture, 0);
    EXPECT_EQ(state.Active, 0);
    // Shown again first, because minimizing an invisible window is fatal.
    WinInterface_SetVisible(window, 1);
    WinInterface_Activate(window, 1);
    WinInterface_SetMinimized(window, 1);
    WinInterface_SetMinimized(window, 0);
    // Disabling must leave no activation, whatever the minimizing and restoring left of it.
    WinInterface_SetDisabled(window, 1);
    WinInterface_GetState(window, &state);
    EXPECT_EQ(state.Active, 0);
    EXPECT_EQ(state.Disabled, 1);
    // The window goes before the manager, whose host it points to.
    window->table->Destroy(window);
    WindowManager_Destroy(&manager);
    PlatformTest_ClockRemove();
    unsetenv("QUENBRY_DISPLAY");
}

} // namespace
