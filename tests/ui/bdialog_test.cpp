// The Dialog control in the window manager's layered windows on the headless display
// with the virtual clock: its background, a drag by the move picture's opaque
// pixels, the three fade modes over time, and its five scripts.
#include "ui/bdialog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/display.h"
#include "platform/headless/headless.h"
#include "platform/kernel.h"
#include "support/control_host.h"
#include "support/log_capture.h"
#include "ui/bcontrol.h"
#include "ui/property.h"
#include "ui/skin.h"
#include "ui/win32winman.h"
#include "ui/wininterface.h"
#include "ui/xmlscript.h"

namespace {

using control_skin::Bmp32;

// Background: every pixel blue 200, green 100, red 50, opaque. Move picture: grey 127
// at (0, 0), grey 128 at (1, 0), black elsewhere (alpha from the grey level).
const uint32_t Back = 0xFF3264C8u;

// Fixture owning the virtual clock, the window manager, the skin and at most one open dialog.
// SetUp builds them in that order and TearDown undoes them in reverse, so nothing is destroyed
// while something made from it is still there.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("QUENBRY_DISPLAY", "headless", 1);
        ASSERT_EQ(PlatformTest_ClockInstall(-1), 1);
        PlatformTest_ClockAdvance(int64_t{10} * 1000000000); // long after the clock's origin
        ASSERT_EQ(WindowManager_Create(&windowManager), 1);
        WindowManager_GetInterface(windowManager, &wm);
        display = WindowManager_GetDisplay(windowManager);
        Skin_Create(&skin);
        // The callback receives a pointer to the map itself, so the skin.xml that Open adds later
        // is found as well. The map has to outlive the skin.
        Skin_SetLoadCallback(skin, control_skin::ServeFiles, &files);
        Skin_SetWindowManager(skin, wm);
        // Has to come before Open loads a skin, because the Object there asks for Type="Dialog" by
        // this name.
        Skin_RegisterControlType(skin, "Dialog", Dialog_Callback);
        files["main.lst"] = "skin.xml\n";
        files["back.bmp"] = control_skin::Text(Bmp32(4, 3, std::vector<uint32_t>(12, Back)));
        std::vector<uint32_t> move(12, 0xFF000000u);
        move[0] = 0xFF7F7F7Fu;
        move[1] = 0xFF808080u;
        files["move.bmp"] = control_skin::Text(Bmp32(4, 3, move));
    }
    void TearDown() override
    {
        // Null when a test has already disposed of its dialog or never got one. The control goes
        // before the scripting object it was reached through.
        if (dialog)
            Control_Dispose(dialog);
        if (object)
            ScriptingObject_Release(object);
        Skin_Destroy(&skin);
        WindowManager_Destroy(&windowManager);
        PlatformTest_ClockRemove();
        unsetenv("QUENBRY_DISPLAY");
    }
    // The dialog "Main" at (100, 50), shown and active, with the extra properties
    // and the skin's scripts given.
    void Open(const std::string &properties, const std::string &scripts = "")
    {
        // The extra properties land in the same Object element as the common ones. The text must
        // be in the map before Skin_Load, which fetches it through the callback.
        files["skin.xml"] = "<?xml version=\"1.0\"?><Application><Dialog><Object Name=\"Main\" Type=\"Dialog\">"
                            "<WindowX>100</WindowX><WindowY>50</WindowY><Width>4</Width><Height>3</Height>"
                            "<BackgroundImage>back.bmp</BackgroundImage><MoveImage>move.bmp</MoveImage>" +
                            properties + "</Object></Dialog><Scripts>" + scripts + "</Scripts></Application>";
        ASSERT_EQ(Skin_Load(skin), 1);
        ASSERT_EQ(Skin_CreateObjectByName(skin, "Application.Dialog", "Main", nullptr, &object), 1);
        // The cast hands the control back as an untyped pointer. It is the object's own control
        // record, so the static_cast below holds only for the name "Control".
        void *record = nullptr;
        ASSERT_EQ(ScriptingObject_Cast(object, "Control", &record), 1);
        dialog = static_cast<ControlStruct *>(record);
        Control_SetVisible(dialog, 1);
        Skin_GetControlManager(skin, &manager);
        // Gives the dialog its first tick and paint, so a test can read the picture or fade level
        // straight after Open. The manager must be fetched first, since Cycle ticks it.
        Cycle();
    }
    // Reaches into the control's private record for fields such as fadeLevel. Use it only while
    // the dialog exists.
    DialogStruct *Data() { return static_cast<DialogStruct *>(dialog->data); }
    DisplayWindowStruct *Handle()
    {
        void *handle = nullptr;
        dialog->window->table->GetHandle(dialog->window, &handle);
        return static_cast<DisplayWindowStruct *>(handle);
    }
    // One tick of every control, the queued events, and a paint cycle.
    void Cycle()
    {
        // The tick comes first so that state worked out for the current virtual time, such as the
        // fade level, is in the picture painted below.
        ControlManager_Tick(manager);
        while (Display_DispatchOne(display, 0)) {
        }
        wm->table->PaintAll(wm);
    }
    void Later(double seconds)
    {
        // Converts seconds to nanoseconds: 0.5 becomes 500000000. Nothing really waits, because
        // only the virtual clock moves before the cycle runs.
        PlatformTest_ClockAdvance(int64_t(seconds * 1e9));
        Cycle();
    }
    // The top-left pixel of the last picture as "B G R A".
    std::string Corner()
    {
        const uint8_t *pixels = nullptr;
        int32_t width = 0, height = 0;
        // With no picture to read, the text "none" makes a comparison fail legibly instead of
        // reading through a null pointer.
        if (!Headless_GetPicture(Handle(), &pixels, &width, &height))
            return "none";
        // Bytes are in memory order, so the background 0xFF3264C8 reads as "200 100 50 255".
        return std::to_string(pixels[0]) + " " + std::to_string(pixels[1]) + " " + std::to_string(pixels[2]) + " " +
               std::to_string(pixels[3]);
    }
    void Mouse(uint32_t message, int32_t screenX, int32_t screenY, int32_t buttons)
    {
        // Injection only queues the message; the loop below delivers it. There is no tick or paint
        // here, so call Cycle when the picture matters.
        Headless_InjectMouse(display, message, screenX, screenY, buttons, 0);
        while (Display_DispatchOne(display, 0)) {
        }
    }
    std::string Var(const char *name)
    {
        PropertyStruct *cell = nullptr;
        Property_Create(&cell);
        // Stays "none" when the variable is missing or holds something other than a string. The
        // text is copied out before the cell that owns it is freed.
        std::string text = "none";
        XMLScriptStruct *script = nullptr;
        Skin_GetScript(skin, &script);
        if (XMLScript_GetVar(script, name, cell) && cell->type == PROPERTY_TYPE_STRING)
            text = cell->value.string;
        Property_Free(&cell);
        return text;
    }

    std::map<std::string, std::string> files;
    WindowManagerStruct *windowManager = nullptr;
    IWindowManager *wm = nullptr;
    DisplayStruct *display = nullptr;
    SkinStruct *skin = nullptr;
    ControlManagerStruct *manager = nullptr;
    // Reference from Skin_CreateObjectByName, released separately from the dialog's own disposal.
    IScriptingObject *object = nullptr;
    ControlStruct *dialog = nullptr;
};

TEST_F(DialogTest, TheBackgroundPaintsAndAutoSizeTakesItsSize)
{
    Open("<AutoSize>True</AutoSize><Caption>Hello</Caption>");
    EXPECT_EQ(Corner(), "200 100 50 255");
    EXPECT_EQ(dialog->width, 4);
    EXPECT_EQ(dialog->height, 3);
    HeadlessWindowInfo info{};
    Headless_GetWindowInfo(Handle(), &info);
    EXPECT_STREQ(info.title, "Hello");
    PropertyStruct *value = nullptr;
    Property_Create(&value);
    // This name is not in the files map, so the load callback has nothing to serve for it.
    Property_SetString(value, "none.bmp");
    LogCapture log;
    Control_SetProperty(dialog, "BackgroundImage", value); // no picture: 0 x 0, painted white
    // AutoSize is still on, so the control shrinks from 4 to the width of the missing picture, 0.
    EXPECT_EQ(dialog->width, 0);
    Property_Free(&value);
}

// Grey 127 and 128 sit side by side in the move picture, so the two presses pin the threshold
// exactly: 127 lets the press through without a drag, 128 captures the mouse.
TEST_F(DialogTest, ADragStartsOnlyWhereTheMovePictureIsOpaqueEnough)
{
    Open("");
    Control_Activate(dialog, 1);
    Mouse(DISPLAY_WM_LBUTTONDOWN, 100, 50, DISPLAY_BUTTON_LEFT); // grey 127
    int32_t capture = 0;
    Control_HasCapture(dialog, &capture);
    EXPECT_EQ(capture, 0);
    Mouse(DISPLAY_WM_LBUTTONUP, 100, 50, 0);
    Later(1); // not a double click
    Mouse(DISPLAY_WM_LBUTTONDOWN, 101, 50, DISPLAY_BUTTON_LEFT); // grey 128
    Control_HasCapture(dialog, &capture);
    EXPECT_EQ(capture, 1);
    Mouse(DISPLAY_WM_MOUSEMOVE, 111, 60, DISPLAY_BUTTON_LEFT);
    int32_t x = 0, y = 0, width = 0, height = 0;
    Display_GetRect(Handle(), &x, &y, &width, &height);
    // The press at screen x 101 was 1 pixel inside the window at 100, so the pointer at 111 puts
    // the left edge at 111 - 1 = 110.
    EXPECT_EQ(x, 110); // the grabbed point stays under the pointer
    EXPECT_EQ(y, 60);
    Mouse(DISPLAY_WM_MOUSEMOVE, 130, 40, DISPLAY_BUTTON_LEFT);
    Display_GetRect(Handle(), &x, &y, &width, &height);
    EXPECT_EQ(x, 129);
    EXPECT_EQ(y, 40);
    Mouse(DISPLAY_WM_LBUTTONUP, 130, 40, 0);
    Control_HasCapture(dialog, &capture);
    EXPECT_EQ(capture, 0);
    // A drag still running would move the window to 139; staying at 129 shows that the release
    // ended it.
    Mouse(DISPLAY_WM_MOUSEMOVE, 140, 45, 0);
    Display_GetRect(Handle(), &x, &y, &width, &height);
    EXPECT_EQ(x, 129);
}

// A rate of 0 makes a fade immediate, so each mode can be checked at full depth and again at none.
// The mixed letter case of the mode names shows that they are matched without regard to case.
TEST_F(DialogTest, FadeModesDarkenGreyOrClearTheInactiveWindow)
{
    // Level 128 (K 127) on blue 200, green 100, red 50, alpha 255: Black keeps
    // c*127/255; Color adds grey 100 * 128/255 = 50; Transparent scales alpha too.
    struct Case {
        const char *mode;
        const char *faded;
    };
    const Case cases[] = {
        {"Black", "100 50 25 255"},
        {"color", "150 100 75 255"},
        {"TRANSPARENT", "100 50 25 127"},
        {"None", "200 100 50 255"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        Open(std::string("<FadeRate>0</FadeRate><FadePercent>0.5</FadePercent><FadeMode>") + c.mode +
             "</FadeMode>");
        Cycle(); // inactive from the start: the whole depth at once
        // 0.5 * 255 = 127.5, rounded up to 128. The level is the same for None, which merely
        // leaves the picture alone.
        EXPECT_EQ(Data()->fadeLevel, 128);
        // For Black, 200 * 127 / 255 = 99.6, 100 gives 49.8 and 50 gives 24.9, hence 100, 50 and
        // 25.
        EXPECT_EQ(Corner(), c.faded);
        Control_Activate(dialog, 1);
        Cycle();
        EXPECT_EQ(Data()->fadeLevel, 0);
        EXPECT_EQ(Corner(), "200 100 50 255");
        Control_Dispose(dialog);
        // Cleared so that TearDown does not dispose of it a second time after the last pass; the
        // object below is cleared for the same reason.
        dialog = nullptr;
        ScriptingObject_Release(object);
        object = nullptr;
    }
}

TEST_F(DialogTest, AFadeRunsOverItsRateAndTurnsRoundWhereItIs)
{
    Open("<FadeRate>2</FadeRate><FadePercent>1</FadePercent><FadeMode>Black</FadeMode>");
    EXPECT_EQ(Data()->fadeLevel, 255);
    Control_Activate(dialog, 1);
    Later(0.5); // a quarter of the way back: (1 - 0.25) * 255
    // 0.75 * 255 = 191.25, which rounds to 191.
    EXPECT_EQ(Data()->fadeLevel, 191);
    Later(0.5);
    EXPECT_EQ(Data()->fadeLevel, 128);
    Control_Activate(dialog, 0); // turning round halfway: no jump
    Cycle();
    EXPECT_NEAR(Data()->fadeLevel, 128, 1);
    Later(0.5);
    // Half a second is a quarter of the 2-second rate, so the level climbs from about a half to
    // three quarters. The tolerance of 1 allows for rounding at the turn.
    EXPECT_NEAR(Data()->fadeLevel, 191, 1);
    // Far longer than the fade has left, so the level must stop at 255 and not run past it.
    Later(5);
    EXPECT_EQ(Data()->fadeLevel, 255);
    PropertyStruct *value = nullptr;
    Property_Create(&value);
    Property_SetString(value, "Pink");
    LogCapture log;
    EXPECT_EQ(Control_SetProperty(dialog, "FadeMode", value), 0);
    EXPECT_NE(LogCapture::Text().find("Invalid property value (Pink) supplied for (FadeMode)\n"), std::string::npos);
    // The same cell still holds "Pink" from the refused call; reading "Black" out of it shows that
    // the old mode survived.
    Control_GetProperty(dialog, "FadeMode", value);
    EXPECT_STREQ(value->value.string, "Black");
    Property_Free(&value);
}

// Builds a script step that sets one variable, which Var can read back later as proof that the
// script ran. Both texts go in unescaped, so they must not contain markup characters.
std::string Mark(const char *name, const char *value)
{
    return std::string("<SetVar><String>") + name + "</String><String>" + value + "</String></SetVar>";
}

TEST_F(DialogTest, FiveScriptsRunWithTheDialogsName)
{
    // Scripts are tied to events by name, the object's name followed by the event. OnClose ends
    // with GetVar, so the value of Answer becomes its result and decides whether the dialog may
    // close.
    Open("", std::string("<Script Name=\"Main.OnLoad\">") + Mark("Load", "yes") + "</Script>" +
                 "<Script Name=\"Main.OnUnload\">" + Mark("Unload", "yes") + "</Script>" +
                 "<Script Name=\"Main.OnMinimize\">" + Mark("Minimize", "yes") + "</Script>" +
                 "<Script Name=\"Main.OnRestore\">" + Mark("Restore", "yes") + "</Script>" +
                 "<Script Name=\"Main.OnClose\">" + Mark("Close", "asked") +
                 "<GetVar><String>Answer</String></GetVar></Script>");
    Control_Activate(dialog, 1);
    struct Case {
        const char *answer; // the value OnClose ends with: a variable of that text
        int closes;
    };
    // The order matters: True comes last and stays set, which lets the modal run at the end close.
    const Case cases[] = {{"False", 0}, {"True", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        XMLScriptStruct *script = nullptr;
        Skin_GetScript(skin, &script);
        PropertyStruct *cell = nullptr;
        Property_Create(&cell);
        Property_SetBoolean(cell, std::string(c.answer) == "True");
        XMLScript_SetVar(script, "Answer", cell);
        Property_Free(&cell);
        EXPECT_EQ(Control_SendMessage(dialog, CONTROL_MESSAGECLOSE), c.closes);
        EXPECT_EQ(Var("Close"), "asked");
    }
    Headless_InjectSysCommand(Handle(), DISPLAY_SC_MINIMIZE);
    Cycle();
    EXPECT_EQ(Var("Minimize"), "yes");
    Headless_InjectSysCommand(Handle(), DISPLAY_SC_RESTORE);
    Cycle();
    EXPECT_EQ(Var("Restore"), "yes");
    // A modal run: OnLoad as it begins; the close request ends it, then OnUnload.
    Headless_InjectSysCommand(Handle(), DISPLAY_SC_CLOSE);
    // The close command is already queued when the modal run starts, since nothing would be left
    // to end the run once it has begun. The initial -1 shows that the end code 1 was really
    // written.
    int32_t endCode = -1;
    EXPECT_EQ(Control_ShowModalInt(dialog, nullptr, &endCode), 1);
    EXPECT_EQ(endCode, 1);
    EXPECT_EQ(Var("Load"), "yes");
    EXPECT_EQ(Var("Unload"), "yes");
}

} // namespace
