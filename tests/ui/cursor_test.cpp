// Cursor objects: their properties (system shapes, pictures from the skin's files,
// hot spots inside the picture), disposal and casts; and the cursor a layered window
// draws itself under the pointer, with its hot spot, erased when the pointer leaves.
#include "ui/cursor.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/display.h"
#include "platform/headless/headless.h"
#include "platform/kernel.h"
#include "support/control_host.h"
#include "ui/canvas.h"
#include "ui/property.h"
#include "ui/skin.h"
#include "ui/wininterface.h"

namespace {

// A 32-bit BMP, every pixel the same.
std::vector<uint8_t> Bmp32(int width, int height, uint32_t bgra)
{
    // The value reads 0xAARRGGBB, which is B, G, R, A in memory on a little-endian machine;
    // 0xFFFF0000 is opaque red.
    return control_skin::Bmp32(width, height, std::vector<uint32_t>(size_t(width * height), bgra));
}

// The two arrows share a height of 4 but differ in width, so swapping them can invalidate HotX
// while HotY stays valid. The 3 x 2 picture is small enough to be drawn whole in the 8 x 6 window.
std::map<std::string, std::vector<uint8_t>> Files = {
    {"arrow16.bmp", Bmp32(16, 4, 0xFFFF0000u)},
    {"arrow8.bmp", Bmp32(8, 4, 0xFFFF0000u)},
    {"red3x2.bmp", Bmp32(3, 2, 0xFFFF0000u)},
};

// Serves a file in the two steps a caller needs: with a null buffer it only reports the size, and
// with a large enough one it also copies the bytes. A buffer that is too small gets no data but
// still the needed size and the answer 1. An unknown name answers 0 and leaves size alone.
int Load(SkinStruct *, void *, const char *name, void *buffer, int32_t *size)
{
    auto it = Files.find(name);
    if (it == Files.end())
        return 0;
    if (buffer && *size >= int32_t(it->second.size()))
        memcpy(buffer, it->second.data(), it->second.size());
    *size = int32_t(it->second.size());
    return 1;
}

// Holds one cursor with its skin and a single property value that SetText, SetNumber and Read all
// reuse, so each call overwrites what the previous one left there.
class CursorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(PlatformTest_ClockInstall(-1), 1);
        Skin_Create(&skin);
        Skin_SetLoadCallback(skin, Load, nullptr);
        Cursor_Create(&cursor);
        Cursor_SetSkin(cursor, skin);
        Cursor_GetInterface(cursor, &object);
        Property_Create(&value);
    }
    void TearDown() override
    {
        Property_Free(&value);
        // Dispose has to come before the last Release, which asserts that the cursor is disposed.
        // A test that has already disposed it only gets a 0 here.
        ScriptingObject_Dispose(object);
        ScriptingObject_Release(object);
        Skin_Destroy(&skin);
        PlatformTest_ClockRemove();
    }
    int SetText(const char *name, const char *text)
    {
        Property_SetString(value, text);
        return ScriptingObject_SetProperty(object, name, value);
    }
    int SetNumber(const char *name, int32_t number)
    {
        Property_SetInt32(value, number);
        return ScriptingObject_SetProperty(object, name, value);
    }
    // Turns a property into text so that the step table can compare numbers and strings alike. A
    // refused read gives "(fails)", which keeps it apart from an empty string.
    std::string Read(const char *name)
    {
        if (!ScriptingObject_GetProperty(object, name, value))
            return "(fails)";
        uint32_t type = 0;
        Property_GetType(value, &type);
        if (type == PROPERTY_TYPE_INT32) {
            int32_t number = 0;
            Property_GetInt32(value, &number);
            return std::to_string(number);
        }
        const char *text = nullptr;
        Property_GetStringPtr(value, &text);
        return text;
    }
    SkinStruct *skin = nullptr;
    CursorStruct *cursor = nullptr;
    IScriptingObject *object = nullptr;
    PropertyStruct *value = nullptr;
};

// The steps build on each other, so their order matters: a refused write must leave the value of
// an earlier step in place. For example HotX 10 is accepted at width 16, then 16 is refused and 10
// still reads back. State names match in any case, and an unknown name is accepted but gives
// Custom.
TEST_F(CursorTest, PropertiesInTurn)
{
    struct Step {
        const char *property;
        const char *text;   // a string value, or NULL for number
        int32_t number;
        int answer;
        const char *readBack;
        // May differ from the property written, to show a side effect such as Image changing Width
        // or HotX.
        const char *readProperty;
    };
    const Step steps[] = {
        {"State", nullptr, 0, 0, "Custom", "State"},
        {"State", "hand", 0, 1, "Hand", "State"},
        {"State", "WAIT", 0, 1, "Wait", "State"},
        {"State", "Pointer", 0, 1, "Custom", "State"},
        {"State", "text", 0, 1, "Text", "State"},
        {"HotX", nullptr, 0, 0, "0", "HotX"},   // no picture: width 0
        {"HotX", nullptr, -2, 1, "-2", "HotX"}, // negative is below any width
        {"Image", "missing.bmp", 0, 0, "0", "Width"},
        {"Image", "arrow16.bmp", 0, 1, "16", "Width"},
        {"HotX", nullptr, 10, 1, "10", "HotX"},
        {"HotX", nullptr, 16, 0, "10", "HotX"},
        {"HotY", nullptr, 3, 1, "3", "HotY"},
        {"HotY", nullptr, 4, 0, "3", "HotY"},
        {"Image", "arrow8.bmp", 0, 1, "0", "HotX"}, // 10 no longer inside: back to 0
        {"Image", "arrow8.bmp", 0, 1, "3", "HotY"},
        {"Width", nullptr, 5, 0, "8", "Width"},     // read-only
        {"IScriptingObjectName", "Busy", 0, 1, "Busy", "IScriptingObjectName"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(std::string(step.property) + " " + (step.text ? step.text : std::to_string(step.number)));
        EXPECT_EQ(step.text ? SetText(step.property, step.text) : SetNumber(step.property, step.number),
                  step.answer);
        EXPECT_EQ(Read(step.readProperty), step.readBack);
    }
    // The state set in the fifth step has survived the later picture loads.
    EXPECT_EQ(Cursor_GetState(cursor), CURSOR_STATE_TEXT);
    EXPECT_EQ(Cursor_HasNoImage(cursor), 0);
    void *record = nullptr;
    // The cast ignores case in the type name and hands back the cursor record itself, not the
    // interface.
    EXPECT_EQ(ScriptingObject_Cast(object, "CURSOR", &record), 1);
    EXPECT_EQ(record, cursor);
    EXPECT_EQ(ScriptingObject_Cast(object, "Control", &record), 0);
}

TEST_F(CursorTest, ADisposedCursorAnswersNothingAndLivesOnWhileReferenced)
{
    SetText("Image", "arrow8.bmp");
    // The answer is a success flag, not a count: there are two references now, and a disposed
    // cursor answers 0 below.
    EXPECT_EQ(ScriptingObject_AddRef(object), 1);
    EXPECT_EQ(ScriptingObject_Dispose(object), 1);
    EXPECT_EQ(ScriptingObject_Dispose(object), 0);
    EXPECT_EQ(ScriptingObject_IsDisposed(object), 1);
    EXPECT_EQ(Read("State"), "(fails)");
    EXPECT_EQ(SetText("State", "Hand"), 0);
    EXPECT_EQ(ScriptingObject_AddRef(object), 0);
    // The record may still be used at this point because both references are outstanding; disposal
    // alone does not free it.
    EXPECT_EQ(Cursor_HasNoImage(cursor), 0);
    EXPECT_EQ(Cursor_Draw(cursor, nullptr, 0, 0), 0);
    ScriptingObject_Release(object); // one left for TearDown
}

TEST(CursorDeathTest, TheLastReleaseOfALiveCursorIsABrokenInvariant)
{
    // In this style the child process runs the test binary afresh up to the death statement,
    // instead of continuing from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CursorStruct *cursor = nullptr;
    Cursor_Create(&cursor);
    IScriptingObject *object = nullptr;
    Cursor_GetInterface(cursor, &object);
    EXPECT_DEATH(ScriptingObject_Release(object), "Assertion failed \\(Cursor->Disposed == TRUE\\)\nInternal error");
    // The failing Release ran only in the child process, so this process still owns its reference
    // and has to give it up in the proper order.
    ScriptingObject_Dispose(object);
    ScriptingObject_Release(object);
}

// ---- The drawn cursor ------------------------------------------------------------------------

struct GreenOwner {
    IWindowCallback iface;
    static int Ok(IWindowCallback *, IWindow *) { return 1; }
    static int Mouse(IWindowCallback *, IWindow *, int32_t, int32_t, int32_t, int32_t) { return 1; }
    static int Key(IWindowCallback *, IWindow *, int32_t, int32_t, int32_t, int32_t) { return 1; }
    static int Paint(IWindowCallback *, IWindow *, CanvasStruct *canvas)
    {
        return Canvas_FillRect(canvas, nullptr, 0xFF00FF00u);
    }
    static inline const IWindowCallbackTable table = {.Mouse = Mouse, .Key = Key, .Paint = Paint, .Activate = Ok,
                                                      .Deactivate = Ok, .Minimize = Ok, .Restore = Ok, .Close = Ok};
    // The instances share one static table. The window is given the address of iface, so the owner
    // has to outlive it.
    GreenOwner() : iface{&table} {}
};

// Adds a headless display and an 8 x 6 window at (100, 50) to the cursor fixture. MoveTo takes
// window coordinates, Paint forces fresh content, and Picture and Pointer read back what the
// display was given.
class DrawnCursorTest : public CursorTest {
protected:
    void SetUp() override
    {
        CursorTest::SetUp();
        ASSERT_EQ(Display_OpenBackend("headless", &display), 1);
        WindowHost_Init(&host, display, &manager);
        Window_Create(&host, &owner.iface, &window);
        window->table->SetRect(window, 100, 50, 8, 6);
        window->table->SetVisible(window, 1);
        void *handle = nullptr;
        window->table->GetHandle(window, &handle);
        displayWindow = static_cast<DisplayWindowStruct *>(handle);
    }
    void TearDown() override
    {
        // Undone in reverse order: the window before its display, and both before the cursor and
        // skin of the base class.
        window->table->Destroy(window);
        Display_Close(&display);
        CursorTest::TearDown();
    }
    void Paint()
    {
        window->table->Invalidate(window, nullptr);
        Window_PaintAll(&host);
    }
    void MoveTo(int32_t x, int32_t y)
    {
        // Injected mouse positions are on the screen, hence the window's origin is added. The
        // queue is then drained without waiting, so the move has been handled when this returns.
        Headless_InjectMouse(display, DISPLAY_WM_MOUSEMOVE, 100 + x, 50 + y, 0, 0);
        while (Display_DispatchOne(display, 0)) {
        }
    }
    // The last picture: 'g' green, '#' red, '?' anything else.
    std::vector<std::string> Picture()
    {
        const uint8_t *pixels = nullptr;
        int32_t width = 0, height = 0;
        std::vector<std::string> rows;
        // Without a picture the result is empty, which makes a comparison fail instead of reading
        // through a null pointer.
        if (!Headless_GetPicture(displayWindow, &pixels, &width, &height))
            return rows;
        for (int32_t y = 0; y < height; y++) {
            std::string row;
            for (int32_t x = 0; x < width; x++) {
                // Rows are stored from the top without padding, each pixel as the bytes B, G, R,
                // A.
                const uint8_t *p = pixels + 4 * (y * width + x);
                uint32_t v = uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
                row += v == 0xFF00FF00u ? 'g' : v == 0xFFFF0000u ? '#' : '?';
            }
            rows.push_back(row);
        }
        return rows;
    }
    int32_t Pointer()
    {
        HeadlessWindowInfo info{};
        Headless_GetWindowInfo(displayWindow, &info);
        return info.pointer;
    }
    DisplayStruct *display = nullptr;
    IWindowManager manager{};
    WindowHostStruct host{};
    GreenOwner owner;
    IWindow *window = nullptr;
    DisplayWindowStruct *displayWindow = nullptr;
};

TEST_F(DrawnCursorTest, APictureFollowsThePointerByItsHotSpotAndLeavesWithIt)
{
    ASSERT_EQ(SetText("Image", "red3x2.bmp"), 1);
    SetNumber("HotX", 2);
    SetNumber("HotY", 1);
    window->table->SetCursor(window, object); // before the first paint: nothing to draw into
    EXPECT_EQ(Pointer(), DISPLAY_POINTER_HIDDEN);
    Paint();
    MoveTo(4, 3);
    using Rows = std::vector<std::string>;
    // The picture's corner is the pointer minus the hot spot: (4, 3) - (2, 1) = (2, 2), so it
    // covers columns 2 to 4 of rows 2 and 3.
    EXPECT_EQ(Picture(), (Rows{"gggggggg", "gggggggg", "gg###ggg", "gg###ggg", "gggggggg", "gggggggg"}));
    MoveTo(7, 1);
    // The corner is now (5, 0). The old place is green again although the owner was not asked to
    // repaint.
    EXPECT_EQ(Picture(), (Rows{"ggggg###", "ggggg###", "gggggggg", "gggggggg", "gggggggg", "gggggggg"}));
    Paint(); // fresh content under the cursor: it is drawn again on top
    EXPECT_EQ(Picture(), (Rows{"ggggg###", "ggggg###", "gggggggg", "gggggggg", "gggggggg", "gggggggg"}));
    // The leave message goes straight to the window procedure. The event is static so that its
    // address stays valid after the lambda returns.
    Window_Proc(Window_FromInterface(window), [] {
        static DisplayEvent leave{};
        leave.message = DISPLAY_WM_MOUSELEAVE;
        return &leave;
    }());
    EXPECT_EQ(Picture(), Rows(6, "gggggggg"));
    MoveTo(1, 5); // back in: clipped at the window's edge
    // The corner is (-1, 4), so the picture's first column falls outside and two columns remain.
    EXPECT_EQ(Picture(), (Rows{"gggggggg", "gggggggg", "gggggggg", "gggggggg", "##gggggg", "##gggggg"}));
    // While the picture is drawn this state has no visible effect; it decides which shape appears
    // once the window is disabled.
    SetText("State", "Wait");
    window->table->SetDisabled(window, 1); // a disabled window draws nothing: the system shape shows
    EXPECT_EQ(Pointer(), DISPLAY_POINTER_WAIT);
    window->table->SetDisabled(window, 0);
    EXPECT_EQ(Pointer(), DISPLAY_POINTER_HIDDEN);
    window->table->SetCursor(window, nullptr);
    // Taking the cursor away also erases its picture at once, without a Paint.
    EXPECT_EQ(Picture(), Rows(6, "gggggggg"));
    EXPECT_EQ(Pointer(), DISPLAY_POINTER_HIDDEN); // no cursor object: no pointer at all
}

TEST_F(DrawnCursorTest, SystemShapesAndPicturesThatFailedShowThePointer)
{
    struct Case {
        const char *state;
        const char *image;
        int32_t pointer;
    };
    // A picture that loaded wins over the state, as the last case shows; Text gives the arrow
    // here.
    const Case cases[] = {
        {"Arrow", nullptr, DISPLAY_POINTER_ARROW},
        {"Hand", nullptr, DISPLAY_POINTER_HAND},
        {"Wait", nullptr, DISPLAY_POINTER_WAIT},
        {"Text", nullptr, DISPLAY_POINTER_ARROW},
        {"Hand", "missing.bmp", DISPLAY_POINTER_HAND}, // never drawn: the shape shows
        {"Hand", "red3x2.bmp", DISPLAY_POINTER_HIDDEN},
    };
    // Gives the window content first, so that the green picture can be checked in the cases below.
    Paint();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.state) + " " + (c.image ? c.image : ""));
        CursorStruct *other = nullptr;
        Cursor_Create(&other);
        Cursor_SetSkin(other, skin);
        IScriptingObject *otherObject = nullptr;
        Cursor_GetInterface(other, &otherObject);
        PropertyStruct *text = nullptr;
        Property_Create(&text);
        Property_SetString(text, c.state);
        ScriptingObject_SetProperty(otherObject, "State", text);
        if (c.image) {
            Property_SetString(text, c.image);
            // The answer is not checked because the load of missing.bmp is meant to fail.
            ScriptingObject_SetProperty(otherObject, "Image", text);
        }
        Property_Free(&text);
        window->table->SetCursor(window, otherObject);
        // Moved after the cursor is set, so the pointer is inside the window and handled with the
        // new cursor.
        MoveTo(3, 3);
        EXPECT_EQ(Pointer(), c.pointer);
        // Skips the one case whose red picture is drawn; elsewhere the window must stay plain
        // green, with the shape left to the system.
        if (!c.image || c.pointer != DISPLAY_POINTER_HIDDEN) {
            EXPECT_EQ(Picture(), std::vector<std::string>(6, "gggggggg"));
        }
        // Detached before it is disposed and released, so the window does not go into the next
        // case with a dead cursor.
        window->table->SetCursor(window, nullptr);
        ScriptingObject_Dispose(otherObject);
        ScriptingObject_Release(otherObject);
    }
}

} // namespace
