// Control objects and the control manager: creation defaults, procedures and their
// messages (every argument read back pointer-sized by a procedure that decodes each
// message as its table says), reference counts, disposal deepest first, disposed
// handles, the tick walk with controls disposed inside it, the scripting interface
// and the built-in properties.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "support/fake_object.h"
#include "support/fake_window.h"
#include "support/log_capture.h"
#include "platform/display.h"
#include "platform/headless/headless.h"
#include "platform/kernel.h"
#include "ui/bcontrol.h"
#include "ui/canvas.h"
#include "ui/wininterface.h"

namespace {

// Skin services: windows from a fake list, scripts recorded by name.
struct FakeSkin {
    // The interface must stay the first member: From turns the ISkin pointer handed to the table's
    // functions back into a FakeSkin by a plain cast.
    ISkin iface;
    FakeWindowList windows;
    std::vector<std::string> scripts;
    std::vector<std::string> endedLoops;
    std::function<void()> onScript;
    std::function<void()> duringLoop; // what happens inside a run loop
    // Exit codes wait here, keyed by loop id, from EndLoop until RunLoop takes them out.
    std::map<void *, int32_t> endCodes;

    static FakeSkin *From(ISkin *self) { return reinterpret_cast<FakeSkin *>(self); }
    static int CreateWindow(ISkin *self, IWindowCallback *owner, IWindow **window)
    {
        return From(self)->windows.Create(owner, window);
    }
    static int RunScript(ISkin *self, IScriptingObject *, const char *name)
    {
        From(self)->scripts.push_back(name);
        // The name is recorded before the hook runs, so a hook that disposes the control still
        // leaves its script in the list.
        if (From(self)->onScript)
            From(self)->onScript();
        return 1;
    }
    static int EndLoop(ISkin *self, void *id, int32_t code)
    {
        // The loop id is the control itself. Its name is read here, so the record must still be
        // alive when a run is ended, even if the control has just been disposed.
        From(self)->endedLoops.push_back(std::string(static_cast<ControlStruct *>(id)->name) + " " +
                                         std::to_string(code));
        From(self)->endCodes[id] = code;
        return 1;
    }
    static int RunLoop(ISkin *self, void *id, int32_t *code)
    {
        // No messages are pumped. The hook stands for everything that happens during the run and
        // has to end it, because the code is looked up as soon as the hook returns. Erasing the
        // entry makes a second run of the same control need its own EndLoop.
        FakeSkin *skin = From(self);
        if (skin->duringLoop)
            skin->duringLoop();
        EXPECT_EQ(skin->endCodes.count(id), 1u) << "a loop that never ends";
        *code = skin->endCodes[id];
        skin->endCodes.erase(id);
        return 1;
    }
    // Entries left null have no fake behind them; a test whose path calls one needs a function
    // added here first.
    static inline const ISkinTable table = {
        .CreateWindow = CreateWindow,
        .SetTimer = nullptr,
        .RunScript = RunScript,
        .RunScriptReturn = nullptr,
        .RunLoop = RunLoop,
        .EndLoop = EndLoop,
        .GetKeyState = nullptr,
        .TranslateKey = nullptr,
        .GetClipboardText = nullptr,
        .SetClipboardText = nullptr,
    };
    FakeSkin() : iface{&table} {}
};

// What the probe procedure does: its answers by code, an action run while a code is
// handled, and the log of every message it decoded.
struct ProbeWorld {
    // A message is logged first, then its action runs, and only then is the answer looked up: by
    // name and code, then by code alone, and 1 when neither has an entry. DESTROY skips the lookup
    // and answers 1.
    std::vector<std::string> log;
    std::map<int32_t, int32_t> answers;
    std::map<std::string, int32_t> controlAnswers; // "name code", before answers
    std::map<std::string, std::function<void(va_list &)>> actions; // "name code"
};
// The procedures get no pointer to the test, so they reach its records through this global. It
// must be set before the first control gets a procedure and stay set until the last one is
// destroyed.
ProbeWorld *World = nullptr;

// Compared by address and not by text, so only a record made by the probe's own CREATE branch
// passes the check.
const char ProbeTag[] = "ProbeStruct:.\\bcontrol_test";
struct ProbeStruct {
    const char *tag;
    ControlStruct *owner;
};

std::string Hex(const void *pointer)
{
    char text[32];
    String_Format(text, sizeof text, "%p", pointer);
    return text;
}

// Decodes the arguments of each message in the order and kinds of its table, as a
// control type does: pointers as pointers, values as 32-bit numbers.
std::string DecodeArguments(int32_t code, va_list &args)
{
    // Both lambdas take the caller's va_list by reference, so each call moves it on to the next
    // argument.
    auto number = [&] { return std::to_string(ControlArg_Int32(args)); };
    auto pointer = [&] { return Hex(ControlArg_Pointer<void>(args)); };
    switch (code) {
    case CONTROL_MESSAGEDESTROY:
    case CONTROL_MESSAGECHILDADDED:
        return pointer();
    case CONTROL_MESSAGEPAINT:
    case CONTROL_MESSAGEPAINTDONE:
    case CONTROL_MESSAGECHILDRECT: {
        // The first argument is read into a variable before the second is fetched. Two reads
        // inside one expression could run in either order and swap the arguments.
        std::string a = pointer();
        return a + " " + pointer();
    }
    case CONTROL_MESSAGESIZE:
    case CONTROL_MESSAGEMOVE: {
        // SIZE and MOVE pass pointers so that the procedure can change the proposed values. SIZED
        // and MOVED, in the next group, pass the final values as plain numbers.
        int32_t *a = ControlArg_Pointer<int32_t>(args);
        int32_t *b = ControlArg_Pointer<int32_t>(args);
        return std::to_string(*a) + " " + std::to_string(*b);
    }
    case CONTROL_MESSAGESIZED:
    case CONTROL_MESSAGEMOVED:
    case CONTROL_MESSAGELBUTTONDOWN:
    case CONTROL_MESSAGELBUTTONUP:
    case CONTROL_MESSAGERBUTTONDOWN:
    case CONTROL_MESSAGERBUTTONUP:
    case CONTROL_MESSAGEMBUTTONDOWN:
    case CONTROL_MESSAGEMBUTTONUP:
    case CONTROL_MESSAGEDOUBLECLICK:
    case CONTROL_MESSAGEKEYUP: {
        std::string a = number();
        return a + " " + number();
    }
    case CONTROL_MESSAGEHITTEST: {
        std::string a = number();
        std::string b = number();
        // The two coordinates come by value, and the flag behind them by pointer because the
        // procedure answers through it.
        int32_t *flag = ControlArg_Pointer<int32_t>(args);
        return a + " " + b + " flag " + std::to_string(*flag);
    }
    case CONTROL_MESSAGEMOUSEMOVE:
    case CONTROL_MESSAGEKEYDOWN:
    case CONTROL_MESSAGECHAR: {
        std::string a = number();
        std::string b = number();
        return a + " " + b + " " + number();
    }
    default:
        return "";
    }
}

// CREATE arrives with null data and must fill the slot. Every later message receives what was
// stored there, which leads back to the control and so to the name used in the log.
int32_t ProbeProcedure(void *data, int32_t code, ...)
{
    va_list args;
    va_start(args, code);
    auto *probe = static_cast<ProbeStruct *>(data);
    std::string text;
    ControlStruct *control = nullptr;
    if (code == CONTROL_MESSAGECREATE) {
        EXPECT_EQ(probe, nullptr);
        void **slot = ControlArg_Pointer<void *>(args);
        control = ControlArg_Pointer<ControlStruct>(args);
        EXPECT_EQ(ControlArg_Pointer<void>(args), nullptr);
        EXPECT_EQ(ControlArg_Pointer<void>(args), nullptr);
        // The slot is the control's own data field, so the record allocated below becomes the data
        // of all later messages.
        EXPECT_EQ(slot, &control->data);
        probe = new ProbeStruct{ProbeTag, control};
        *slot = probe;
    } else {
        EXPECT_NE(probe, nullptr);
        EXPECT_EQ(probe->tag, ProbeTag);
        control = probe->owner;
        // Decoding uses up the list it reads. Working on a copy leaves args at the first argument
        // for the action, which may read the values again or write through the pointers.
        va_list copy; // the action below reads the arguments again
        va_copy(copy, args);
        text = DecodeArguments(code, copy);
        va_end(copy);
    }
    World->log.push_back(std::string(control->name) + " " + std::to_string(code) + (text.empty() ? "" : " ") + text);
    // For CREATE the four arguments are already consumed here; for other codes the action starts
    // at the first one.
    auto action = World->actions.find(std::string(control->name) + " " + std::to_string(code));
    if (action != World->actions.end())
        action->second(args);
    va_end(args);
    // The probe is freed after the action has run, since the action may still need the control.
    // Clearing the tag first leaves no valid mark in the freed record.
    if (code == CONTROL_MESSAGEDESTROY) {
        probe->tag = nullptr;
        delete probe;
        return 1;
    }
    // An answer for one control overrides the one for all controls. With KEYDOWN set to 0 for
    // everyone, an entry "S 40" of 1 makes only S take the key.
    auto own = World->controlAnswers.find(std::string(control->name) + " " + std::to_string(code));
    if (own != World->controlAnswers.end())
        return own->second;
    auto answer = World->answers.find(code);
    return answer == World->answers.end() ? 1 : answer->second;
}

// It stores nothing in the data slot and logs no control name, so its lines start with "other" and
// can't be mistaken for the probe's.
int32_t OtherProcedure(void *, int32_t code, ...)
{
    World->log.push_back("other " + std::to_string(code));
    return 1;
}

// Counts live allocations. Tests compare it before and after a release to see that a record really
// went.
int BlockCount()
{
    MemoryStats stats{};
    Memory_GetStats(&stats);
    return stats.blockCount;
}

class ControlTest : public ::testing::Test {
  protected:
    FakeSkin skin;
    ProbeWorld world;
    ControlManagerStruct *manager = nullptr;
    // Creation leaves one reference with the caller. It is kept here so that tests can still look
    // at a control after its disposal, and TearDown gives it back.
    std::vector<ControlStruct *> handles; // the creators' references

    void SetUp() override
    {
        World = &world;
        // The probe answers 1 by default, which for this message would mean that it had set a
        // child rectangle. Answering 0 keeps the plain geometry unless a test wants otherwise.
        world.answers[CONTROL_MESSAGECHILDRECT] = 0; // children keep their own rectangles
        ControlManager_Create(&manager);
        ControlManager_SetSkinService(manager, &skin.iface);
    }
    void TearDown() override
    {
        // The order matters. Disposing the top-level controls takes their children along, the kept
        // handles are released next, and destroying the manager comes after that because it is
        // fatal while controls remain. World is cleared last, since DESTROY messages are still
        // logged through it.
        while (ControlStruct *first = Linked_GetFirst(&manager->controls))
            Control_Dispose(first);
        // Handles dropped during the test are null by now, and releasing a null handle is fatal.
        for (ControlStruct *&handle : handles)
            if (handle)
                Control_Release(&handle);
        ControlManager_Destroy(&manager);
        World = nullptr;
    }
    // A named control under parent running the probe procedure.
    ControlStruct *Make(const char *name, ControlStruct *parent = nullptr, SkinControlProcedure procedure = ProbeProcedure)
    {
        // The name is set before the procedure, because CREATE is sent as soon as the procedure is
        // set and the probe logs the name. The type name "Button" shows up in the expected error
        // texts. A null procedure gives a control that handles no messages.
        ControlStruct *control = nullptr;
        EXPECT_EQ(Control_Create(parent, manager, &control), 1);
        Control_SetName(control, name);
        Control_SetTypeName(control, "Button");
        if (procedure)
            Control_SetProcedure(control, procedure);
        handles.push_back(control);
        return control;
    }
    // Drops the creator's reference of control early.
    void Drop(ControlStruct *control)
    {
        // Works on the stored handle and not on the parameter, so TearDown finds it null and
        // doesn't release it a second time.
        for (ControlStruct *&handle : handles)
            if (handle == control)
                Control_Release(&handle);
    }
    // Builds a line in the format the probe logs, with no trailing space when there are no
    // arguments.
    static std::string Line(const char *name, int32_t code, const std::string &text = "")
    {
        return std::string(name) + " " + std::to_string(code) + (text.empty() ? "" : " " + text);
    }
};

} // namespace

// ---- Creation -----------------------------------------------------------------------------

TEST_F(ControlTest, NewControlsAreHiddenEnabledAtTheOriginAndHundredSquare)
{
    FakeObject cursor;
    ControlStruct *top = Make("Top");
    Control_SetCursorInt(top, cursor.Object());
    ControlStruct *child = Make("Child", top);
    for (ControlStruct *c : {top, child}) {
        SCOPED_TRACE(c->name);
        // The outputs start at values that differ from the expected ones, so a getter that writes
        // nothing fails the comparison.
        int32_t visible = 9, disabled = 9, x = 9, y = 9, width = 0, height = 0;
        Control_IsVisible(c, &visible);
        Control_IsDisabled(c, &disabled);
        Control_GetPosition(c, &x, &y);
        Control_GetSize(c, &width, &height);
        EXPECT_EQ(std::vector<int32_t>({visible, disabled, x, y, width, height}),
                  std::vector<int32_t>({0, 0, 0, 0, 100, 100}));
        // One reference belongs to the creator and one to the tree.
        EXPECT_EQ(c->refCount, 2);
        EXPECT_EQ(c->cursor, cursor.Object()); // the child shows its parent's cursor
    }
    // Only the top-level control gets a window; the child reports a null one below.
    ASSERT_EQ(skin.windows.windows.size(), 1u);
    FakeWindow *window = skin.windows.windows[0].get();
    EXPECT_EQ(window->calls, std::vector<std::string>{"rect 0 0 100 100"});
    EXPECT_EQ(window->visible, 0);
    EXPECT_EQ(window->owner, &top->windowCallback);
    IWindow *handle = nullptr;
    Control_GetWindow(top, &handle);
    EXPECT_EQ(handle, window->Window());
    Control_GetWindow(child, &handle);
    EXPECT_EQ(handle, nullptr);
    // One reference is the test's own, and each of the two controls holds another. Disposing the
    // top control disposes the child too, which brings the count back to 1.
    EXPECT_EQ(cursor.refs, 3);
    Control_Dispose(top);
    EXPECT_EQ(cursor.refs, 1); // each control's reference went with it
}

TEST_F(ControlTest, ProceduresAreCreatedThenAnnouncedToTheParent)
{
    ControlStruct *top = Make("Top");
    ControlStruct *child = Make("Child", top);
    // The child is announced to its parent only after its own CREATE. The top-level control has no
    // parent, so its CREATE stands alone.
    EXPECT_EQ(world.log, (std::vector<std::string>{"Top 1", "Child 1", Line("Top", 48, Hex(child))}));
    world.log.clear();
    void *oldData = child->data;
    // Setting the same procedure again is not a no-op: the old data is destroyed, new data is
    // created and the parent is told once more. DESTROY carries the address of the data slot.
    Control_SetProcedure(child, ProbeProcedure);
    EXPECT_NE(child->data, nullptr);
    EXPECT_EQ(world.log, (std::vector<std::string>{Line("Child", 2, Hex(&child->data)), "Child 1",
                                                   Line("Top", 48, Hex(child))}));
    (void)oldData;
    world.log.clear();
    Control_SetProcedure(child, OtherProcedure); // DESTROY to the old one, CREATE to the new
    EXPECT_EQ(world.log, (std::vector<std::string>{Line("Child", 2, Hex(&child->data)), "other 1",
                                                   Line("Top", 48, Hex(child))}));
}

// ---- Messages --------------------------------------------------------------------------------

struct SendCase {
    // Each case pairs a way of sending with the code and argument text the probe should log for
    // it. The text is built by a function, so pointer values are printed when the case runs.
    const char *what;
    std::function<int32_t(ControlStruct *)> send;
    int32_t code;
    std::function<std::string()> args;
};

TEST_F(ControlTest, EveryMessageArrivesWithItsArgumentsWhole)
{
    ControlStruct *top = Make("Top");
    ControlStruct *child = Make("Kid", top);
    // Values far from any 32-bit range: a pointer cut to 32 bits would show here.
    auto *canvas = reinterpret_cast<CanvasStruct *>(static_cast<uintptr_t>(0x7ffe12345678ull));
    // Neither address is ever read; the probe only prints them, so they need not point at real
    // objects.
    auto *clip = reinterpret_cast<Rectangle *>(static_cast<uintptr_t>(0x5555aaaa0010ull));
    int32_t transparent = 0, width = -5, height = 70000;
    // Numbers include negative ones and both ends of the 32-bit range, so a lost sign or a wrong
    // width shows in the text. The smallest value is written as -2147483647 - 1 because 2147483648
    // does not fit an int before the minus is applied.
    const SendCase cases[] = {
        {"tick", Control_SendTick, 3, [] { return std::string(); }},
        {"paint", [&](ControlStruct *c) { return Control_SendPaint(c, canvas, clip); }, 4,
         [&] { return Hex(canvas) + " " + Hex(clip); }},
        {"paint done", [&](ControlStruct *c) { return Control_SendPaintDone(c, canvas, clip); }, 5,
         [&] { return Hex(canvas) + " " + Hex(clip); }},
        {"close", Control_SendClose, 6, [] { return std::string(); }},
        {"size", [&](ControlStruct *c) { return Control_SendSize(c, &width, &height); }, 9,
         [] { return std::string("-5 70000"); }},
        {"sized", [](ControlStruct *c) { return Control_SendSized(c, -1, 2147483647); }, 10,
         [] { return std::string("-1 2147483647"); }},
        {"moved", [](ControlStruct *c) { return Control_SendMoved(c, -2147483647 - 1, 3); }, 12,
         [] { return std::string("-2147483648 3"); }},
        {"hit test", [&](ControlStruct *c) { return Control_SendHitTest(c, -3, 4, &transparent); }, 30,
         [] { return std::string("-3 4 flag 0"); }},
        {"mouse move", [](ControlStruct *c) { return Control_SendMouseMove(c, 5, -6, 4); }, 33,
         [] { return std::string("5 -6 4"); }},
        {"left down", [](ControlStruct *c) { return Control_SendMessage(c, CONTROL_MESSAGELBUTTONDOWN, 7, 8); },
         34, [] { return std::string("7 8"); }},
        {"key down", [](ControlStruct *c) { return Control_SendKeyDown(c, 9, 5, 2); }, 40,
         [] { return std::string("9 5 2"); }},
        {"char", [](ControlStruct *c) { return Control_SendChar(c, 0xE9, 1, 1); }, 41,
         [] { return std::string("233 1 1"); }},
        {"key up", [](ControlStruct *c) { return Control_SendKeyUp(c, 16, 1); }, 42,
         [] { return std::string("16 1"); }},
        {"double click", [](ControlStruct *c) { return Control_SendMessage(c, CONTROL_MESSAGEDOUBLECLICK, 1, 2); },
         45, [] { return std::string("1 2"); }},
        {"child added", [&](ControlStruct *c) { return Control_SendChildAdded(c, child); }, 48,
         [&] { return Hex(child); }},
        {"child rect", [&](ControlStruct *c) { return Control_SendChildRect(c, child, clip); }, 49,
         [&] { return Hex(child) + " " + Hex(clip); }},
    };
    // Without the fixture's entry CHILDRECT falls back to the default answer 1, which the loop
    // expects for everything but KEYDOWN.
    world.answers.erase(CONTROL_MESSAGECHILDRECT);
    world.answers[CONTROL_MESSAGEKEYDOWN] = 7; // answers come back unchanged
    for (const SendCase &c : cases) {
        SCOPED_TRACE(c.what);
        world.log.clear();
        int32_t answer = c.send(top);
        EXPECT_EQ(answer, c.code == CONTROL_MESSAGEKEYDOWN ? 7 : 1);
        EXPECT_EQ(world.log, std::vector<std::string>{Line("Top", c.code, c.args())});
    }
}

TEST_F(ControlTest, SizeAndMoveRewritesApplyAndEqualValuesSendNothingAfter)
{
    ControlStruct *top = Make("Top");
    // The action changes the proposal in place. A width of 50 becomes the current 100 x 100, and a
    // width of 0 becomes 30; other sizes pass unchanged.
    world.actions["Top 9"] = [](va_list &args) {
        int32_t *w = ControlArg_Pointer<int32_t>(args);
        int32_t *h = ControlArg_Pointer<int32_t>(args);
        if (*w == 50) { // a rewrite to the current size
            *w = 100;
            *h = 100;
        } else if (*w == 0) {
            *w = 30;
        }
    };
    world.log.clear();
    Control_SetSize(top, 50, 1);
    // After the rewrite the size equals the current one, so no SIZED follows. SIZE itself is
    // logged with the values before the rewrite.
    EXPECT_EQ(world.log, std::vector<std::string>{"Top 9 50 1"});
    world.log.clear();
    Control_SetSize(top, -5, 10); // clamped to 0, then rewritten to 30
    EXPECT_EQ(world.log, (std::vector<std::string>{"Top 9 0 10", "Top 10 30 10"}));
    EXPECT_EQ(top->width, 30);
    FakeWindow *window = skin.windows.windows[0].get();
    EXPECT_EQ(window->calls.back(), "invalidate all");
    EXPECT_EQ(window->width, 30);
    world.log.clear();
    // Moving to the current position still asks the procedure with MOVE but sends no MOVED. Unlike
    // sizes, negative positions are kept, so -4 reaches the window.
    Control_SetPosition(top, 0, 0);
    Control_SetPosition(top, -4, 9);
    EXPECT_EQ(world.log, (std::vector<std::string>{"Top 11 0 0", "Top 11 -4 9", "Top 12 -4 9"}));
    EXPECT_EQ(window->x, -4);
}

TEST_F(ControlTest, VisibilityAndEnabledStateReachTheWindowAndTheProcedure)
{
    ControlStruct *top = Make("Top");
    ControlStruct *kid = Make("Kid", top);
    FakeWindow *window = skin.windows.windows[0].get();
    world.log.clear();
    window->calls.clear();
    // The second call changes nothing and sends nothing, so "Top 13" appears once. Showing the
    // child has no window of its own to act on; it invalidates its 100 x 100 area in the parent's
    // window instead.
    Control_SetVisible(top, 1);
    Control_SetVisible(top, 1);
    Control_SetVisible(kid, 1);
    Control_SetDisabled(top, 1);
    Control_SetDisabled(top, 0);
    EXPECT_EQ(world.log, (std::vector<std::string>{"Top 13", "Kid 13", "Top 16", "Top 15"}));
    EXPECT_EQ(window->calls,
              (std::vector<std::string>{"visible 1", "invalidate 0 0 100 100", "disabled 1", "disabled 0"}));
}

struct InvalidateCase {
    // The child's position and the grandchild's visibility vary; the sizes and the grandchild's
    // (5, 5) offset are fixed in the loop. With whole set, a null area is passed and area is
    // ignored.
    const char *what;
    int32_t childX, childY, grandVisible;
    Rectangle area;
    bool whole;
    const char *expected; // the window's call, or "" for none
};

TEST_F(ControlTest, InvalidationMovesUpTheTreeClippedByEveryAncestor)
{
    // In the first case (5, 5) within a child at (10, 20) gives (15, 25). In "cut by the child"
    // the area becomes (-5, -5, 20, 20) in the child, is cut to (0, 0, 15, 15) there and lands at
    // (10, 20); the grandchild's own edge does not cut it. The far area's right edge, 2000000000 +
    // 2000000000, exceeds 32 bits and must not wrap round into view.
    const InvalidateCase cases[] = {
        {"whole grandchild", 10, 20, 1, {}, true, "invalidate 15 25 50 50"},
        {"area of it", 10, 20, 1, {1, 2, 3, 4}, false, "invalidate 16 27 3 4"},
        {"cut by the child", 10, 20, 1, {-10, -10, 20, 20}, false, "invalidate 10 20 15 15"},
        {"past the window", 80, 80, 1, {}, true, "invalidate 85 85 15 15"},
        {"hidden", 10, 20, 0, {}, true, ""},
        {"far away", 2000000000, 2000000000, 1, {2000000000, 0, 2000000000, 5}, false, ""},
        {"negative origin", -30, -30, 1, {}, true, "invalidate 0 0 25 25"},
    };
    for (const InvalidateCase &c : cases) {
        SCOPED_TRACE(c.what);
        ControlStruct *top = Make("Top");
        ControlStruct *child = Make("Child", top);
        ControlStruct *grand = Make("Grand", child);
        Control_SetVisible(child, 1);
        Control_SetPosition(child, c.childX, c.childY);
        Control_SetSize(child, 60, 60);
        Control_SetVisible(grand, c.grandVisible);
        Control_SetPosition(grand, 5, 5);
        Control_SetSize(grand, 50, 50);
        // Each case builds its own dialog, so the newest window in the list is the one to watch.
        // Calls made while placing the controls are cleared before the invalidation under test.
        FakeWindow *window = skin.windows.windows.back().get();
        window->calls.clear();
        Control_Invalidate(grand, c.whole ? nullptr : &c.area);
        EXPECT_EQ(window->calls, c.expected[0] ? std::vector<std::string>{c.expected} : std::vector<std::string>{});
        Control_Dispose(top);
    }
}

TEST_F(ControlTest, HidingAChildInsideAHiddenParentInvalidatesNothing)
{
    ControlStruct *top = Make("Top");
    ControlStruct *panel = Make("Panel", top);
    ControlStruct *kid = Make("Kid", panel);
    Control_SetPosition(panel, 10, 10);
    Control_SetPosition(kid, 50, 50);
    Control_SetVisible(kid, 1);
    FakeWindow *window = skin.windows.windows[0].get();
    window->calls.clear();
    // The child's own flag changes, but its panel is hidden, so nothing on the window differs and
    // no repaint is asked for.
    Control_SetVisible(kid, 0);
    EXPECT_TRUE(window->calls.empty());
    Control_SetVisible(panel, 1);
    Control_SetVisible(kid, 1); // (60, 60, 100, 100) clipped to the panel, then to the window
    EXPECT_EQ(window->calls.back(), "invalidate 60 60 40 40");
}

TEST_F(ControlTest, MessagesToDisposedOrProcedurelessControlsAnswerZero)
{
    // A missing procedure is an ordinary case that answers 0. A disposed control also answers 0,
    // but each attempt writes a line to the log.
    ControlStruct *bare = Make("Bare", nullptr, nullptr);
    EXPECT_EQ(Control_SendTick(bare), 0);
    ControlStruct *top = Make("Top");
    Control_Dispose(top);
    world.log.clear();
    LogCapture log;
    EXPECT_EQ(Control_SendTick(top), 0);
    EXPECT_EQ(Control_SendMessage(top, CONTROL_MESSAGEKEYDOWN, 9, 0, 1), 0);
    EXPECT_EQ(LogCapture::Text(), "Control [Button]:[Top]: disposed\nControl [Button]:[Top]: disposed\n");
    EXPECT_TRUE(world.log.empty());
}

// ---- Disposal ----------------------------------------------------------------------------------

TEST_F(ControlTest, DisposalReachesTheDeepestFirstAndTheDialogLast)
{
    ControlStruct *dialog = Make("Dialog");
    ControlStruct *a = Make("A", dialog);
    Make("A1", a);
    Make("A2", a);
    ControlStruct *b = Make("B", dialog);
    Make("B1", b);
    world.log.clear();
    ASSERT_EQ(Control_Dispose(dialog), 1);
    std::vector<std::string> destroyed;
    // Only DESTROY messages are logged after the clear, so the names alone give the order:
    // children in order of creation, each before its parent.
    for (const std::string &line : world.log)
        destroyed.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(destroyed, (std::vector<std::string>{"A1", "A2", "A", "B1", "B", "Dialog"}));
    EXPECT_EQ(skin.windows.windows[0]->destroyed, 1);
    EXPECT_EQ(dialog->window, nullptr);
    EXPECT_EQ(manager->controls.count, 0);
    // The record can still be read here because the fixture holds the creator's reference.
    // Disposal has cut it off from its parent, manager and properties.
    EXPECT_EQ(a->parent, nullptr);
    EXPECT_EQ(a->manager, nullptr);
    EXPECT_EQ(a->properties, nullptr);
}

struct RefusedCase {
    // Each call has to return 0 and log the disposed line once. Calls that need an output give it
    // a local, so a refusal can't be put down to a bad argument.
    const char *what;
    std::function<int(ControlStruct *)> call;
};

TEST_F(ControlTest, ADisposedHandleRefusesEveryOperationUntilItsReleaseFreesIt)
{
    ControlStruct *dialog = Make("Dialog");
    ControlStruct *button = Make("Ok", dialog);
    // The button is disposed through its dialog, not directly, which must leave it just as
    // unusable.
    Control_Dispose(dialog);
    PropertyStruct *cell = nullptr;
    Property_Create(&cell);
    const RefusedCase cases[] = {
        {"dispose", [](ControlStruct *c) { return Control_Dispose(c); }},
        {"set procedure", [](ControlStruct *c) { return Control_SetProcedure(c, ProbeProcedure); }},
        {"create under", [&](ControlStruct *c) {
             ControlStruct *out = nullptr;
             return Control_Create(c, manager, &out);
         }},
        {"set name", [](ControlStruct *c) { return Control_SetName(c, "x"); }},
        {"get size", [](ControlStruct *c) {
             int32_t w = 0, h = 0;
             return Control_GetSize(c, &w, &h);
         }},
        {"parent", [](ControlStruct *c) {
             ControlStruct *p = nullptr;
             return Control_GetParentInt(c, &p);
         }},
        {"set visible", [](ControlStruct *c) { return Control_SetVisible(c, 1); }},
        {"set size", [](ControlStruct *c) { return Control_SetSize(c, 5, 5); }},
        {"property", [&](ControlStruct *c) { return Control_GetProperty(c, "Width", cell); }},
        {"add property", [](ControlStruct *c) {
             return Control_AddProperty(c, "X", PROPERTY_TYPE_INT32, [](void *, PropertyStruct *) { return 1; },
                                        nullptr, nullptr, nullptr, 1);
         }},
        {"script", [](ControlStruct *c) { return Control_CallScript(c, "S"); }},
        {"cast", [](ControlStruct *c) {
             void *out = nullptr;
             return ScriptingObject_Cast(&c->object, "Control", &out);
         }},
    };
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture for each case, so the text compared below holds only that case's line.
        LogCapture log;
        EXPECT_EQ(c.call(button), 0);
        EXPECT_EQ(LogCapture::Text(), "Control [Button]:[Ok]: disposed\n");
    }
    Property_Free(&cell);
    // Asking whether it is disposed and getting its scripting object still work on a disposed
    // handle; a holder needs them to find out and let go.
    EXPECT_EQ(Control_IsDisposed(button), 1);
    IScriptingObject *object = nullptr;
    EXPECT_EQ(Control_GetObject(button, &object), 1);
    EXPECT_EQ(ScriptingObject_IsDisposed(object), 1);
    int before = BlockCount();
    Drop(button); // the last reference: record, name and type name freed
    EXPECT_EQ(BlockCount(), before - 3);
}

TEST_F(ControlTest, DisposalClearsTheManagersRecordsWithoutMessages)
{
    ControlStruct *dialog = Make("Dialog");
    ControlStruct *panel = Make("Panel", dialog);
    ControlStruct *edit = Make("Edit", panel);
    ControlStruct *other = Make("Other");
    // The fields are set directly rather than through the focus and capture calls, so no messages
    // or other side effects come before the disposal.
    manager->focusControl = edit;
    manager->captureControl = edit;
    manager->mouseOverControl = edit;
    manager->activeControl = dialog;
    world.log.clear();
    Control_Dispose(panel); // an ancestor of the focus, capture and mouse-over
    EXPECT_EQ(manager->focusControl, nullptr);
    EXPECT_EQ(manager->captureControl, nullptr);
    EXPECT_EQ(manager->mouseOverControl, nullptr);
    EXPECT_EQ(manager->activeControl, dialog); // only the control itself clears it
    // The only messages are the two DESTROYs: the focus and capture holders are not told of their
    // loss, as they are on their way out.
    EXPECT_EQ(world.log, (std::vector<std::string>{Line("Edit", 2, Hex(&edit->data)),
                                                   Line("Panel", 2, Hex(&panel->data))}));
    manager->activeControl = other;
    Control_Dispose(other);
    EXPECT_EQ(manager->activeControl, nullptr);
}

TEST_F(ControlTest, BrokenCountsAndTagsAreFatal)
{
    // This style runs each death statement in a freshly started copy of the test program. The
    // damage stays in that process, so live and manager are still whole for the next check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ControlStruct *live = Make("Live");
    EXPECT_DEATH(
        {
            ControlStruct *first = live;
            ControlStruct *second = live;
            Control_Release(&first);
            Control_Release(&second); // the tree's reference, while it is still in the tree
        },
        "Object RefCount seems be corrupted");
    // Still forbidden while controls exist, even though the service passed in is the one already
    // set.
    EXPECT_DEATH(ControlManager_SetSkinService(manager, &skin.iface), "You can't change Script while some controls");
    EXPECT_DEATH(
        {
            ControlManagerStruct *m = manager;
            ControlManager_Destroy(&m);
        },
        "Not all control were deleted");
    FakeObject notAControl;
    EXPECT_DEATH(Control_SendTick(reinterpret_cast<ControlStruct *>(&notAControl)), "Class mismatch pointer");
    ControlStruct *none = nullptr;
    EXPECT_DEATH(Control_Release(&none), "Pointer is NULL");
    // The parent process goes on after the death checks, and the same control is still disposed in
    // the normal way.
    manager->focusControl = live;
    Control_Dispose(live);
    EXPECT_EQ(manager->focusControl, nullptr);
}

// ---- Tick --------------------------------------------------------------------------------------

TEST_F(ControlTest, TickReachesParentsBeforeChildrenHiddenAndDisabledToo)
{
    ControlStruct *one = Make("One");
    ControlStruct *a = Make("A", one);
    Make("A1", a);
    Make("B", one);
    ControlStruct *two = Make("Two");
    Control_SetDisabled(two, 1);
    Control_SetVisible(a, 0);
    world.log.clear();
    // Depth first: a control, then its whole subtree, then its next sibling. Hiding A and
    // disabling Two does not take them out of the walk.
    ControlManager_Tick(manager);
    EXPECT_EQ(world.log, (std::vector<std::string>{"One 3", "A 3", "A1 3", "B 3", "Two 3"}));
}

struct TickCase {
    // The ticked list holds every control that should get a TICK, in order. Those disposed before
    // the walk reaches them are missing from it.
    const char *who;    // the control whose TICK disposes
    const char *victim; // what it disposes
    std::vector<std::string> ticked;
};

TEST_F(ControlTest, ControlsDisposedDuringTheirTickLeaveTheWalkSound)
{
    // When A disposes itself, A1 goes with it and the walk moves on to B. When A disposes B, A1 is
    // still visited because A itself stays. When A1 disposes One, B is gone as well, and Two is
    // next.
    const TickCase cases[] = {
        {"A", "A", {"One", "A", "B", "Two"}},      // itself: on to its next sibling
        {"A", "B", {"One", "A", "A1", "Two"}},     // its next sibling
        {"A1", "One", {"One", "A", "A1", "Two"}},  // its top-level control
        {"B", "B", {"One", "A", "A1", "B", "Two"}}, // the last child
        {"Two", "Two", {"One", "A", "A1", "B", "Two"}},
    };
    for (const TickCase &c : cases) {
        SCOPED_TRACE(std::string(c.who) + " disposes " + c.victim);
        std::map<std::string, ControlStruct *> named;
        named["One"] = Make("One");
        named["A"] = Make("A", named["One"]);
        named["A1"] = Make("A1", named["A"]);
        named["B"] = Make("B", named["One"]);
        named["Two"] = Make("Two");
        for (auto &entry : named)
            Drop(entry.second); // only the tree holds them: the walk's references keep them alive
        // The pointer is taken before the tick and used in the action while the victim is still in
        // the tree.
        ControlStruct *victim = named[c.victim];
        world.actions.clear();
        world.actions[std::string(c.who) + " 3"] = [victim](va_list &) { Control_Dispose(victim); };
        world.log.clear();
        ControlManager_Tick(manager);
        std::vector<std::string> ticked;
        // DESTROY lines, which end in an address, are filtered out by looking for the TICK code at
        // the end. The length check keeps substr within the line.
        for (const std::string &line : world.log)
            if (line.size() > 2 && line.substr(line.size() - 2) == " 3")
                ticked.push_back(line.substr(0, line.size() - 2));
        EXPECT_EQ(ticked, c.ticked);
        // The action holds a pointer to a control that is now gone. It must be removed before the
        // names are used again by the next case.
        world.actions.clear();
        while (ControlStruct *first = Linked_GetFirst(&manager->controls))
            Control_Dispose(first);
    }
}

// ---- Scripting interface and built-in properties -------------------------------------------------

TEST_F(ControlTest, CastsToControlAndItsOwnTypeInAnyCase)
{
    ControlStruct *button = Make("Ok");
    IScriptingObject *object = nullptr;
    Control_GetObject(button, &object);
    // The type name comes from Make, so "Button" is accepted as well as the general "Control".
    // Either way the result is the control record itself.
    for (const char *name : {"Control", "CONTROL", "button", "Button"}) {
        void *out = nullptr;
        EXPECT_EQ(ScriptingObject_Cast(object, name, &out), 1) << name;
        EXPECT_EQ(out, button);
    }
    LogCapture log;
    void *out = nullptr;
    // A failed cast also sets the output to null and reports the name it was asked for, with the
    // control as the source of the message.
    EXPECT_EQ(ScriptingObject_Cast(object, "Cursor", &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(LogCapture::Contains("Control [Button]:[Ok]: (.\\bcontrol:")) << LogCapture::Text();
    EXPECT_TRUE(LogCapture::Contains(")\nUnable to cast to (Cursor)\n")) << LogCapture::Text();
}

struct BuiltInCase {
    const char *name;
    uint32_t type;
    int32_t serializable;
};

TEST_F(ControlTest, BuiltInPropertiesAreRegisteredWithTheirTypes)
{
    ControlStruct *button = Make("Ok");
    const BuiltInCase cases[] = {
        {"WindowX", PROPERTY_TYPE_INT32, 1},    {"WindowY", PROPERTY_TYPE_INT32, 1},
        {"Width", PROPERTY_TYPE_INT32, 1},      {"Height", PROPERTY_TYPE_INT32, 1},
        {"Visible", PROPERTY_TYPE_BOOLEAN, 1},  {"Verbose", PROPERTY_TYPE_BOOLEAN, 1},
        {"Disabled", PROPERTY_TYPE_BOOLEAN, 1}, {"TabStop", PROPERTY_TYPE_BOOLEAN, 1},
        {"TabGroup", PROPERTY_TYPE_BOOLEAN, 1}, {"IScriptingObjectName", PROPERTY_TYPE_STRING, 1},
        {"IScriptingObjectType", PROPERTY_TYPE_STRING, 1}, {"IScriptingObjectContainer", PROPERTY_TYPE_HANDLE, 0},
        {"Cursor", PROPERTY_TYPE_OBJECT, 1},
    };
    for (const BuiltInCase &c : cases) {
        // Starts at values that match no expected result, so a field left unwritten is noticed.
        uint32_t type = 99;
        int32_t readOnly = 9, serializable = 9;
        EXPECT_EQ(Control_GetPropertyInfo(button, c.name, &type, &readOnly, &serializable), 1) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(readOnly, 0) << c.name;
        EXPECT_EQ(serializable, c.serializable) << c.name;
    }
}

TEST_F(ControlTest, BuiltInPropertiesReadAndWriteThroughTheOperations)
{
    ControlStruct *button = Make("Ok");
    IScriptingObject *object = nullptr;
    Control_GetObject(button, &object);
    PropertyStruct *cell = nullptr;
    Property_Create(&cell);
    // The property name is given in lower case and still matches. The negative width is clamped to
    // 0 on the way, as Control_SetSize does.
    Property_SetInt32(cell, -3);
    EXPECT_EQ(ScriptingObject_SetProperty(object, "width", cell), 1);
    EXPECT_EQ(button->width, 0); // through Control_SetSize
    Property_SetInt32(cell, 12);
    ScriptingObject_SetProperty(object, "WindowY", cell);
    EXPECT_EQ(skin.windows.windows[0]->y, 12);
    Property_SetString(cell, "Renamed");
    ScriptingObject_SetProperty(object, "IScriptingObjectName", cell);
    Property_SetBoolean(cell, 1);
    ScriptingObject_SetProperty(object, "TabStop", cell);
    EXPECT_EQ(button->tabStop, 1);
    EXPECT_EQ(ScriptingObject_GetProperty(object, "IScriptingObjectName", cell), 1);
    EXPECT_STREQ(cell->value.string, "Renamed");
    // The container handle is taken and dropped.
    Property_SetHandle(cell, this);
    // The handle is only stored and given back. The fixture's address serves as a recognisable
    // value.
    EXPECT_EQ(ScriptingObject_SetProperty(object, "IScriptingObjectContainer", cell), 1);
    EXPECT_EQ(ScriptingObject_GetProperty(object, "IScriptingObjectContainer", cell), 1);
    EXPECT_EQ(cell->value.handle, this);
    // A cursor that is not one clears the control's cursor.
    FakeObject cursor;
    Control_SetCursorInt(button, cursor.Object());
    ControlStruct *other = Make("Other");
    IScriptingObject *otherObject = nullptr;
    Control_GetObject(other, &otherObject);
    // A control is a valid scripting object but not a cursor, so the cast fails. The set still
    // answers 1, removes the old cursor and releases its reference, which leaves only the test's
    // own.
    Property_SetObject(cell, otherObject);
    LogCapture log;
    EXPECT_EQ(ScriptingObject_SetProperty(object, "Cursor", cell), 1);
    EXPECT_EQ(button->cursor, nullptr);
    EXPECT_EQ(cursor.refs, 1);
    EXPECT_TRUE(LogCapture::Contains("Unable to cast to (Cursor)\n"));
    EXPECT_TRUE(LogCapture::Contains(")\nNot a cursor object\n")) << LogCapture::Text();
    EXPECT_EQ(ScriptingObject_GetProperty(object, "Cursor", cell), 1);
    EXPECT_EQ(cell->value.object, nullptr);
    Property_Free(&cell);
    Control_CallScript(button, "OnClick");
    EXPECT_EQ(skin.scripts, std::vector<std::string>{"OnClick"});
}

TEST_F(ControlTest, ScriptReferencesKeepTheRecordPastTheTree)
{
    ControlStruct *button = Make("Ok");
    IScriptingObject *object = nullptr;
    Control_GetObject(button, &object);
    ScriptingObject_AddRef(object); // a script variable
    // With the creator's reference gone, the tree and the script variable hold the record.
    // Disposal gives up the tree's share, and the last release frees the record, its name and its
    // type name: three blocks.
    Drop(button);
    EXPECT_EQ(ScriptingObject_Dispose(object), 1);
    EXPECT_EQ(ScriptingObject_IsDisposed(object), 1);
    int before = BlockCount();
    ScriptingObject_Release(object);
    EXPECT_EQ(BlockCount(), before - 3);
}

// ---- Painting -------------------------------------------------------------------------------

namespace {

// A window-sized buffer with a canvas over it, read back as one letter per pixel.
struct Frame {
    int32_t width, height;
    std::vector<uint8_t> pixels;
    CanvasStruct *canvas = nullptr;
    // Four bytes per pixel, all zero at first, so anything left unpainted reads as transparent.
    Frame(int32_t w, int32_t h) : width(w), height(h), pixels(static_cast<size_t>(w) * h * 4)
    {
        Canvas_Create(&canvas);
        Canvas_SetBuffer(canvas, pixels.data(), w, h, w * 4);
    }
    // The body runs before the members are destroyed, so the canvas goes while the buffer it
    // points to still exists.
    ~Frame() { Canvas_Destroy(&canvas); }
    // The window's paint of one dirty rectangle: origin (0, 0), the clip, then the owner.
    void Paint(ControlStruct *top, Rectangle dirty)
    {
        // Origin and clip are set before the callback, which paints within them and is expected to
        // leave them as it found them.
        Canvas_SetOrigin(canvas, 0, 0);
        Canvas_SetClip(canvas, &dirty);
        top->windowCallback.table->Paint(&top->windowCallback, top->window, canvas);
    }
    // '.' transparent, 'W' opaque white, 'R' opaque red, '?' anything else; rows top first.
    std::string Picture() const
    {
        std::string text;
        for (int32_t y = 0; y < height; y++) {
            for (int32_t x = 0; x < width; x++) {
                const uint8_t *p = &pixels[((height - 1 - y) * width + x) * 4]; // rows bottom-up
                // The bytes are blue, green, red, alpha from the lowest address. The alpha is cast
                // to unsigned before the shift because 255 << 24 does not fit a signed int.
                uint32_t bgra = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
                text += bgra == 0 ? '.' : bgra == 0xFFFFFFFF ? 'W' : bgra == 0xFFFF0000 ? 'R' : '?';
            }
            text += '\n';
        }
        return text;
    }
};

} // namespace

TEST_F(ControlTest, PaintingGoesParentFirstClippedToEachParentWithWhiteForUnpaintedControls)
{
    ControlStruct *top = Make("Top");
    Control_SetSize(top, 8, 6);
    ControlStruct *a = Make("A", top);
    ControlStruct *g = Make("G", a);
    ControlStruct *hidden = Make("Hidden", top);
    // G sits at (2, 1) inside A, so its corner is (3, 2) in the window. A ends at column 5 and row
    // 4, which leaves G two columns and two rows to be seen: the red square below.
    for (auto [c, x, y, w, h] : {std::tuple{a, 1, 1, 4, 3}, {g, 2, 1, 5, 5}, {hidden, 3, 2, 4, 3}}) {
        Control_SetPosition(c, x, y);
        Control_SetSize(c, w, h);
    }
    Control_SetVisible(a, 1);
    Control_SetVisible(g, 1);
    world.controlAnswers["A 4"] = 0; // A paints nothing: white
    world.actions["G 4"] = [](va_list &args) {
        Canvas_FillRect(ControlArg_Pointer<CanvasStruct>(args), nullptr, 0xFFFF0000);
    };
    Frame frame(8, 6);
    world.log.clear();
    frame.Paint(top, {0, 0, 8, 6});
    EXPECT_EQ(frame.Picture(), "........\n"
                               ".WWWW...\n"
                               ".WWRR...\n"
                               ".WWRR...\n"
                               "........\n"
                               "........\n");
    std::vector<int32_t> codes;
    std::vector<std::string> who;
    for (const std::string &line : world.log) {
        who.push_back(line.substr(0, line.find(' ')));
        // stoi stops at the space after the code, so the arguments that follow do no harm.
        codes.push_back(std::stoi(line.substr(line.find(' ') + 1)));
    }
    // The parent paints, is asked for the child's rectangle (49), and then the child paints. The
    // hidden control causes neither message. PAINTDONE goes only to the top-level control, after
    // the whole tree.
    EXPECT_EQ(who, (std::vector<std::string>{"Top", "Top", "A", "A", "G", "Top"}));
    EXPECT_EQ(codes, (std::vector<int32_t>{4, 49, 4, 49, 4, 5}));
    // Only the start of the line is compared, because the clip's address after the canvas is not
    // known to the test.
    EXPECT_EQ(world.log.back().rfind(Line("Top", 5, Hex(frame.canvas)), 0), 0u); // PAINTDONE with the canvas
    Rectangle painted = {};
    Control_GetPaintRect(g, &painted);
    // G asked for 5 x 5 and is limited to A's 4 x 3 without counting its offset, so the rectangle
    // reaches past A. The pixels outside A are held back by the clip.
    EXPECT_EQ(std::vector<int32_t>({painted.X, painted.Y, painted.Width, painted.Height}),
              std::vector<int32_t>({3, 2, 4, 3})); // as wide and high as its parent's paint rectangle allows
    int32_t ox = 9, oy = 9;
    Rectangle clip = {};
    Canvas_GetOrigin(frame.canvas, &ox, &oy);
    Canvas_GetClip(frame.canvas, &clip);
    EXPECT_EQ(std::vector<int32_t>({ox, oy, clip.X, clip.Y, clip.Width, clip.Height}),
              std::vector<int32_t>({0, 0, 0, 0, 8, 6})); // restored for the window
}

TEST_F(ControlTest, EachDirtyRectanglePaintsOnlyWhatItReaches)
{
    ControlStruct *top = Make("Top");
    Control_SetSize(top, 8, 6);
    ControlStruct *a = Make("A", top);
    Control_SetPosition(a, 1, 1);
    Control_SetSize(a, 4, 3);
    Control_SetVisible(a, 1);
    world.controlAnswers["A 4"] = 0;
    Frame frame(8, 6);
    world.log.clear();
    // A covers columns 1 to 4 and the strip starts at column 6, so only Top paints. The second
    // rectangle reaches columns and rows 0 and 1 and meets A in the single pixel (1, 1), the one
    // white point below.
    frame.Paint(top, {6, 0, 2, 6}); // beside A: A gets no PAINT, its rectangle is still written
    frame.Paint(top, {0, 0, 2, 2});
    std::vector<std::string> painted;
    for (const std::string &line : world.log)
        if (line.find(" 4 ") != std::string::npos)
            painted.push_back(line.substr(0, line.find(' ')));
    // One PAINT per dirty rectangle to each control it reaches.
    EXPECT_EQ(painted, (std::vector<std::string>{"Top", "Top", "A"}));
    EXPECT_EQ(frame.Picture(), "........\n"
                               ".W......\n"
                               "........\n"
                               "........\n"
                               "........\n"
                               "........\n");
    Rectangle rect = {};
    Control_GetPaintRect(a, &rect);
    EXPECT_EQ(rect.X, 1);
}

TEST_F(ControlTest, AChildRectAnswerClipsTheChildren)
{
    ControlStruct *top = Make("Top");
    Control_SetSize(top, 6, 4);
    ControlStruct *kid = Make("Kid", top);
    Control_SetVisible(kid, 1);
    Control_SetSize(kid, 6, 4);
    world.controlAnswers["Kid 4"] = 0;
    world.actions["Top 49"] = [](va_list &args) {
        // The child pointer comes first and has to be read and dropped to reach the rectangle
        // behind it.
        ControlArg_Pointer<ControlStruct>(args);
        *ControlArg_Pointer<Rectangle>(args) = {1, 1, 3, 2}; // a client area
    };
    // The answer 1 makes the written rectangle count; with the fixture's 0 the child would keep
    // its own. The child is as large as the window, so only this 3 x 2 area turns white.
    world.controlAnswers["Top 49"] = 1;
    Frame frame(6, 4);
    frame.Paint(top, {0, 0, 6, 4});
    EXPECT_EQ(frame.Picture(), "......\n"
                               ".WWW..\n"
                               ".WWW..\n"
                               "......\n");
}

// ---- Window events ------------------------------------------------------------------------------

namespace {

// The window system's side: events into the top-level control's callback.
void Mouse(ControlStruct *top, int32_t type, int32_t x, int32_t y, int32_t buttons = 0)
{
    top->windowCallback.table->Mouse(&top->windowCallback, top->window, type, x, y, buttons);
}
void Key(ControlStruct *top, int32_t type, int32_t key, int32_t modifiers = 0)
{
    // The last argument, 1, comes out as the third number of a KEYDOWN line.
    top->windowCallback.table->Key(&top->windowCallback, top->window, type, key, modifiers, 1);
}

// Input messages only (no hit tests), as "name code args".
std::vector<std::string> InputLog(const std::vector<std::string> &log)
{
    std::vector<std::string> kept;
    // Hit tests are recognised by " 30 " between spaces. A test using this filter should avoid 30
    // as an inner argument, or the line is dropped as well.
    for (const std::string &line : log)
        if (line.find(" 30 ") == std::string::npos)
            kept.push_back(line);
    return kept;
}

} // namespace

class ControlInputTest : public ControlTest {
  protected:
    ControlStruct *top = nullptr, *button = nullptr, *label = nullptr;
    void SetUp() override
    {
        ControlTest::SetUp();
        top = Make("Top");
        button = Make("B", top);
        label = Make("S", top); // created later: over the button
        // Everything is visible, and B and S cover the same square from (10, 10) to (60, 60), so
        // which of them gets an event depends on the hit test alone.
        for (ControlStruct *c : {top, button, label})
            Control_SetVisible(c, 1);
        for (ControlStruct *c : {button, label}) {
            Control_SetPosition(c, 10, 10);
            Control_SetSize(c, 50, 50);
        }
        world.log.clear();
    }
    // The label's HITTEST answer and the transparent flag it sets.
    void LabelHitTest(int32_t answer, int32_t flag)
    {
        // The probe runs the action before it looks up the answer, so the flag is already written
        // when the answer is returned.
        world.controlAnswers["S 30"] = answer;
        world.actions["S 30"] = [flag](va_list &args) {
            ControlArg_Int32(args);
            ControlArg_Int32(args);
            *ControlArg_Pointer<int32_t>(args) = flag;
        };
    }
};

struct HitCase {
    int32_t answer, flag;
    const char *target;
};

TEST_F(ControlInputTest, ATransparentControlLetsTheClickReachTheOneBelow)
{
    // Only an answer of 1 together with a set flag lets the event through. With the answer 0 the
    // flag is ignored and the label keeps the click.
    const HitCase cases[] = {{1, 1, "B"}, {1, 0, "S"}, {0, 1, "S"}, {0, 0, "S"}};
    for (const HitCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.answer << "/" << c.flag);
        LabelHitTest(c.answer, c.flag);
        // Without the reset the second case for the same target would bring no enter message, as
        // the mouse would already be over it.
        manager->mouseOverControl = nullptr;
        world.log.clear();
        Mouse(top, 1, 20, 30);
        EXPECT_EQ(InputLog(world.log), (std::vector<std::string>{Line(c.target, 31), Line(c.target, 34, "10 20")}));
    }
}

TEST_F(ControlInputTest, EveryMouseEventTypeBecomesItsMessage)
{
    LabelHitTest(1, 0);
    Mouse(top, 0, 15, 15, 4); // enter first
    // The index is the event type: a move, then press, release and double click for each of the
    // three buttons. All three double clicks share message 45.
    const int32_t codes[] = {33, 34, 35, 45, 36, 37, 45, 38, 39, 45};
    for (int32_t type = 0; type <= 9; type++) {
        world.log.clear();
        Mouse(top, type, 15, 16, 4);
        // Window point (15, 16) is (5, 6) within the label. Only the move passes on the held
        // buttons.
        EXPECT_EQ(InputLog(world.log), std::vector<std::string>{Line("S", codes[type], type == 0 ? "5 6 4" : "5 6")})
            << type;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Mouse(top, 10, 1, 1), "Unexpected mouse message \\(10\\)");
}

TEST_F(ControlInputTest, AChildAtANegativePositionIsTestedFromItsParentsEdge)
{
    ControlStruct *wide = Make("N", top);
    Control_SetVisible(wide, 1);
    Control_SetPosition(wide, -10, 70);
    Control_SetSize(wide, 20, 20);
    world.log.clear();
    // The hit test measures from the parent's edge because the control starts left of it: 5 - 0 =
    // 5. The delivered position uses the real origin: 5 - (-10) = 15.
    Mouse(top, 1, 5, 75); // tested at (5, 5), delivered at its true (15, 5)
    EXPECT_EQ(world.log, (std::vector<std::string>{"N 30 5 5 flag 0", "N 31", "N 34 15 5"}));
    world.log.clear();
    Mouse(top, 1, 15, 75); // tested at (15, 5), inside; delivered at (25, 5), past its true right edge
    EXPECT_EQ(world.log.back(), "N 34 25 5");
}

TEST_F(ControlInputTest, TheCaptureHolderGetsMovesOutsideWithOneLeaveAndAnEnterBack)
{
    LabelHitTest(1, 1); // the label is transparent
    Mouse(top, 1, 20, 20);
    EXPECT_EQ(Control_SetCapture(button, 1), 1);
    world.log.clear();
    // The button's origin is (10, 10), so (95, 5) arrives as (85, -5). The first move outside
    // brings the leave message, the second only a move, and the return brings an enter before its
    // move.
    Mouse(top, 0, 95, 5, 1);
    Mouse(top, 0, 96, 5, 1);
    Mouse(top, 0, 30, 30, 1);
    Mouse(top, 2, 30, 30);
    EXPECT_EQ(InputLog(world.log), (std::vector<std::string>{"B 32", "B 33 85 -5 1", "B 33 86 -5 1", "B 31",
                                                             "B 33 20 20 1", "B 35 20 20"}));
    EXPECT_EQ(skin.windows.windows[0]->capture, 1);
    Control_SetCapture(button, 0);
    EXPECT_EQ(skin.windows.windows[0]->capture, 0);
    // Giving up the capture frees the window's capture and then tells the old holder with message
    // 18.
    EXPECT_EQ(world.log.back(), "B 18");
}

TEST_F(ControlInputTest, ADialogDisposedByItsEnterScriptGetsNoClick)
{
    LabelHitTest(1, 1);
    world.actions["B 31"] = [this](va_list &) { Control_Dispose(top); };
    Mouse(top, 1, 20, 20);
    // Disposal reaches Top last, so its DESTROY is the final input line. A click delivered
    // afterwards would stand behind it.
    EXPECT_EQ(InputLog(world.log).back().substr(0, 4), "Top ");
    EXPECT_EQ(Control_IsDisposed(button), 1);
    EXPECT_EQ(manager->mouseOverControl, nullptr);
}

TEST_F(ControlInputTest, TabMovesTheFocusUnlessTheFocusControlTakesIt)
{
    Control_SetTabStop(label, 1);
    Control_SetTabStop(button, 1);
    // Both controls are tab stops, but hidden ones are passed over, so the label is the only one
    // Tab can reach for now.
    Control_SetVisible(button, 0);
    Control_Activate(top, 1);
    // Tab moves the focus only when the key's receiver answers 0; the label's own answer of 1
    // further down keeps the focus where it is.
    world.answers[CONTROL_MESSAGEKEYDOWN] = 0; // keys not taken
    world.log.clear();
    Key(top, 0, 9); // to the active control; no focus, the first tab stop hidden: the label
    EXPECT_EQ(manager->focusControl, label);
    world.log.clear();
    Key(top, 0, 9, 1); // Shift+Tab with the only eligible stop focused: lost, then again
    // The search comes round to the control it started from, which loses the focus (20) and gets
    // it again (19).
    EXPECT_EQ(world.log, (std::vector<std::string>{"S 40 9 1 1", "S 20", "S 19"}));
    world.controlAnswers["S 40"] = 1;
    Control_SetVisible(button, 1);
    world.log.clear();
    Key(top, 0, 9);
    EXPECT_EQ(world.log, std::vector<std::string>{"S 40 9 0 1"}); // consumed
    Key(top, 1, 'a');
    Key(top, 2, 'A', 2);
    EXPECT_EQ(world.log.back(), "S 42 65 2");
    Control_SetFocus(label, 0);
    Control_Activate(top, 0);
    world.log.clear();
    Key(top, 0, 'x'); // neither focus nor active: dropped
    EXPECT_TRUE(world.log.empty());
}

TEST_F(ControlInputTest, ActivationRefusalsAndTheFallbackToTheNewestOther)
{
    // Both are created after Top, so the windows are numbered 0 for Top, 1 for Hidden and 2 for
    // Other.
    ControlStruct *hiddenTop = Make("Hidden");
    ControlStruct *other = Make("Other");
    Control_SetVisible(other, 1);
    LogCapture log;
    EXPECT_EQ(Control_Activate(hiddenTop, 1), 0);
    EXPECT_TRUE(LogCapture::Contains("You can't activate invisible control\n"));
    EXPECT_EQ(manager->activeControl, nullptr);
    EXPECT_EQ(Control_Activate(button, 1), 0);
    EXPECT_TRUE(LogCapture::Contains("Only top-level controls can be activated\n"));
    Control_Activate(top, 1);
    Control_SetFocus(label, 1);
    world.log.clear();
    // Hidden is passed over, so Other takes over. The focus is taken from the label first, then
    // Top is deactivated (8) and Other activated (7).
    Control_Activate(top, 0); // the newest other visible, enabled one takes over
    EXPECT_EQ(manager->activeControl, other);
    EXPECT_EQ(manager->focusControl, nullptr);
    EXPECT_EQ(world.log, (std::vector<std::string>{"S 20", "Top 8", "Other 7"}));
    EXPECT_EQ(skin.windows.windows[2]->active, 1);
    EXPECT_EQ(skin.windows.windows[0]->active, 0);
}

TEST_F(ControlInputTest, CloseEndsAModalRunOnlyWhenAnswered)
{
    FakeWindow *window = skin.windows.windows[0].get();
    // The flag is set by hand, since the close path is tested without running a loop.
    top->isModal = 1;
    world.controlAnswers["Top 6"] = 0;
    window->Close();
    EXPECT_TRUE(skin.endedLoops.empty());
    world.controlAnswers["Top 6"] = 1;
    window->Close();
    EXPECT_EQ(skin.endedLoops, std::vector<std::string>{"Top 1"});
    EXPECT_EQ(top->isModal, 0);
    // The procedure still answers 1, so it is the cleared flag that stops a second EndLoop.
    window->Close(); // no longer modal
    EXPECT_EQ(skin.endedLoops.size(), 1u);
}

// ---- A skin's dialogs in layered windows on the headless display ----------------------------------

namespace {

// The window manager's part the skin needs here: windows of one host, painted all.
struct HostedWindows {
    // Kept as the first member because From casts the interface pointer back to the whole record.
    IWindowManager iface;
    WindowHostStruct host{};
    static HostedWindows *From(IWindowManager *self) { return reinterpret_cast<HostedWindows *>(self); }
    static int CreateWindow(IWindowManager *self, IWindowCallback *owner, IWindow **window)
    {
        return Window_Create(&From(self)->host, owner, window);
    }
    static int PaintAll(IWindowManager *self) { return Window_PaintAll(&From(self)->host); }
    static inline const IWindowManagerTable table = {.CreateWindow = CreateWindow, .PaintAll = PaintAll};
    HostedWindows() : iface{&table} {}
};

// "Panel" paints nothing and says so (transparent); "Blank" does not answer PAINT
// (white); both count their PAINTs.
std::map<std::string, int> *PaintCounts = nullptr;
int32_t CountingProcedure(void *data, int32_t code, int32_t answerPaint, va_list &args)
{
    // CREATE stores the control itself as its data, so the name is at hand for the count and there
    // is nothing to free. Messages other than CREATE, PAINT and DESTROY are answered with 0, which
    // leaves the child rectangles and sizes alone.
    auto *control = static_cast<ControlStruct *>(data);
    if (code == CONTROL_MESSAGECREATE) {
        void **slot = ControlArg_Pointer<void *>(args);
        *slot = ControlArg_Pointer<ControlStruct>(args);
        return 1;
    }
    if (code == CONTROL_MESSAGEPAINT) {
        (*PaintCounts)[control->name]++;
        return answerPaint;
    }
    return code == CONTROL_MESSAGEDESTROY;
}
// A variadic call can't be handed on as it is, so each wrapper opens its own list and passes it by
// reference together with its PAINT answer.
int32_t PanelProcedure(void *data, int32_t code, ...)
{
    va_list args;
    va_start(args, code);
    int32_t answer = CountingProcedure(data, code, 1, args);
    va_end(args);
    return answer;
}
int32_t BlankProcedure(void *data, int32_t code, ...)
{
    va_list args;
    va_start(args, code);
    int32_t answer = CountingProcedure(data, code, 0, args);
    va_end(args);
    return answer;
}

int LoadOne(SkinStruct *, void *handle, const char *name, void *buffer, int32_t *size)
{
    auto *files = static_cast<std::map<std::string, std::string> *>(handle);
    auto it = files->find(name);
    if (it == files->end())
        return 0;
    // Copies only when there is a buffer large enough for the file. The real size is reported in
    // either case, so a call with a null buffer is a way to ask for it.
    if (buffer && *size >= static_cast<int32_t>(it->second.size()))
        memcpy(buffer, it->second.data(), it->second.size());
    *size = static_cast<int32_t>(it->second.size());
    return 1;
}

class ControlWindowTest : public ::testing::Test {
  protected:
    DisplayStruct *display = nullptr;
    HostedWindows windows;
    SkinStruct *skin = nullptr;
    std::map<std::string, std::string> files;
    std::map<std::string, int> paints;

    void SetUp() override
    {
        // The virtual clock and the display must exist before the host, and the host before the
        // skin that creates windows in it. TearDown takes them down in the opposite order.
        ASSERT_EQ(PlatformTest_ClockInstall(-1), 1);
        ASSERT_EQ(Display_OpenBackend("headless", &display), 1);
        WindowHost_Init(&windows.host, display, &windows.iface);
        PaintCounts = &paints;
        Skin_Create(&skin);
        Skin_SetWindowManager(skin, &windows.iface);
        Skin_RegisterControlType(skin, "Panel", PanelProcedure);
        Skin_RegisterControlType(skin, "Blank", BlankProcedure);
        files["main.lst"] = "skin.xml\n";
        // "Off" is a child without Visible, and "Hidden" a whole dialog without it; neither should
        // ever be painted. "Box" covers (1, 1) to (3, 3) within a 6 x 4 dialog.
        files["skin.xml"] =
            "<?xml version=\"1.0\"?><Application><Dialog>"
            "<Object Name=\"Main\" Type=\"Panel\"><Width>6</Width><Height>4</Height><Visible>True</Visible>"
            "<Object Name=\"Box\" Type=\"Blank\"><WindowX>1</WindowX><WindowY>1</WindowY><Width>2</Width>"
            "<Height>2</Height><Visible>True</Visible></Object>"
            "<Object Name=\"Off\" Type=\"Blank\"><Width>6</Width><Height>4</Height></Object></Object>"
            "<Object Name=\"Hidden\" Type=\"Blank\"><Width>3</Width><Height>3</Height></Object>"
            "</Dialog></Application>";
        Skin_SetLoadCallback(skin, LoadOne, &files);
        ASSERT_EQ(Skin_Load(skin), 1);
    }
    void TearDown() override
    {
        Skin_Destroy(&skin);
        PaintCounts = nullptr;
        // Checked between destroying the skin and closing the display: by now every window the
        // dialogs created must have left the host.
        EXPECT_EQ(WindowHost_IsEmpty(&windows.host), 1);
        Display_Close(&display);
        PlatformTest_ClockRemove();
    }
    DisplayWindowStruct *Handle(ControlStruct *control)
    {
        void *handle = nullptr;
        control->window->table->GetHandle(control->window, &handle);
        return static_cast<DisplayWindowStruct *>(handle);
    }
    uint64_t Presents(ControlStruct *control)
    {
        HeadlessWindowInfo info{};
        Headless_GetWindowInfo(Handle(control), &info);
        return info.presentCount;
    }
    std::string Picture(ControlStruct *control)
    {
        const uint8_t *pixels = nullptr;
        int32_t width = 0, height = 0;
        std::string text;
        if (!Headless_GetPicture(Handle(control), &pixels, &width, &height))
            return text;
        for (int32_t y = 0; y < height; y++) {
            for (int32_t x = 0; x < width; x++) {
                // These rows run from the top down, unlike the canvas buffer read by Frame.
                const uint8_t *p = pixels + 4 * (y * width + x);
                uint32_t v = uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
                text += v == 0 ? '.' : v == 0xFFFFFFFF ? 'W' : '?';
            }
            text += '\n';
        }
        return text;
    }
    ControlStruct *Build(const char *name)
    {
        IScriptingObject *object = nullptr;
        EXPECT_EQ(Skin_CreateObjectByName(skin, "Application.Dialog", name, nullptr, &object), 1);
        void *control = nullptr;
        ScriptingObject_Cast(object, "Control", &control);
        ScriptingObject_Release(object); // the tree keeps it until the skin goes
        return static_cast<ControlStruct *>(control);
    }
};

} // namespace

TEST_F(ControlWindowTest, TicksPaintShownDialogsOncePerDirtyRectangleAndPresentOncePerCycle)
{
    ControlStruct *main = Build("Main");
    ControlStruct *hidden = Build("Hidden");
    Skin_OnTick(skin->tickTimer, skin);
    EXPECT_EQ(Picture(main), "......\n"
                             ".WW...\n"
                             ".WW...\n"
                             "......\n");
    EXPECT_EQ(Presents(main), 1u);
    EXPECT_EQ(Presents(hidden), 0u); // hidden windows are skipped
    // "Off" and "Hidden" have no entry at all, so they did not get a single PAINT.
    EXPECT_EQ(paints, (std::map<std::string, int>{{"Box", 1}, {"Main", 1}}));
    Skin_OnTick(skin->tickTimer, skin); // nothing dirty: nothing painted or presented
    EXPECT_EQ(Presents(main), 1u);
    // Two separate dirty areas: a PAINT for each, one present.
    ControlStruct *box = nullptr;
    Control_GetFirstChildInt(main, &box);
    // The corner is well away from the box at (1, 1), so the two areas stay separate. Main lies
    // under both and paints twice, the box only once.
    Rectangle corner = {5, 3, 1, 1};
    Control_Invalidate(box, nullptr);
    Control_Invalidate(main, &corner);
    paints.clear();
    Skin_OnTick(skin->tickTimer, skin);
    EXPECT_EQ(Presents(main), 2u);
    EXPECT_EQ(paints, (std::map<std::string, int>{{"Box", 1}, {"Main", 2}}));
    // Hiding the box clears its area back to transparent at the next tick.
    Control_SetVisible(box, 0);
    Skin_OnTick(skin->tickTimer, skin);
    EXPECT_EQ(Picture(main), "......\n......\n......\n......\n");
    EXPECT_EQ(Presents(main), 3u);
    // Gives back the reference that came with the child pointer.
    Control_Release(&box);
}

TEST_F(ControlTest, AScriptThatDisposesItsControlFinishesBeforeTheRecordGoes)
{
    ControlStruct *button = Make("Ok");
    skin.onScript = [&] {
        Control_Dispose(button);
        Drop(button); // the last handle: the record waits for the script to end
        // Both the tree and the last handle have let go here, so the record is still there only
        // because the running script call holds it.
        EXPECT_EQ(button->tag, ControlTag);
    };
    int before = BlockCount();
    EXPECT_EQ(Control_CallScript(button, "OnClick"), 1);
    EXPECT_LT(BlockCount(), before); // freed once the run returned
    skin.onScript = nullptr;
}

TEST_F(ControlInputTest, AModalRunDisablesItsParentAndGivesItBackActive)
{
    ControlStruct *dialog = Make("Dialog");
    Control_Activate(top, 1);
    world.log.clear();
    // The hook runs while the dialog is modal, so these checks see the state in the middle of the
    // run.
    skin.duringLoop = [&] {
        EXPECT_EQ(top->disabled, 1);
        EXPECT_EQ(manager->activeControl, dialog);
        Control_EndModalInt(dialog, 7);
    };
    int32_t code = 0;
    EXPECT_EQ(Control_ShowModalInt(dialog, top, &code), 1);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(top->disabled, 0);
    EXPECT_EQ(top->modalChildren, 0);
    EXPECT_EQ(manager->activeControl, top);
    // Top is deactivated and disabled before the dialog appears. On the way back it is enabled
    // (15) before the dialog is deactivated (8), so it can take the activation (7) again.
    EXPECT_EQ(world.log, (std::vector<std::string>{"Top 8", "Top 16", "Dialog 13", "Dialog 7", "Dialog 46",
                                                   "Dialog 47", "Top 15", "Dialog 8", "Top 7"}));
    LogCapture log;
    // Only a top-level control may run modally, and after the run the dialog is no longer modal,
    // so ending it again is refused too.
    EXPECT_EQ(Control_ShowModalInt(button, nullptr, &code), 0);
    EXPECT_EQ(Control_EndModalInt(dialog, 1), 0);
    EXPECT_TRUE(LogCapture::Contains("Modal should be top level control\n"));
    EXPECT_TRUE(LogCapture::Contains("Control is not modal\n"));
}

TEST_F(ControlInputTest, ADialogDisposedDuringItsModalRunEndsItWithZero)
{
    ControlStruct *dialog = Make("Dialog");
    // The fake loop needs an end code when the hook returns, so the disposal itself must end the
    // run. The name is still readable then, although the last handle is dropped right after.
    skin.duringLoop = [&] {
        Control_Dispose(dialog);
        Drop(dialog);
    };
    int32_t code = 5;
    EXPECT_EQ(Control_ShowModalInt(dialog, top, &code), 1);
    // The starting value 5 is overwritten, so the caller sees a definite 0 and not a leftover, and
    // the parent is enabled again.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(skin.endedLoops, std::vector<std::string>{"Dialog 0"});
    EXPECT_EQ(top->disabled, 0);
    EXPECT_EQ(top->modalChildren, 0);
}
