// The skin, object and control script commands, run by a skin whose dialogs live in
// the window manager's layered windows on the headless display with the virtual
// clock: one table of scripts with their results and log lines, then dialogs that
// end themselves from their own scripts and a timer that stops itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <functional>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/display.h"
#include "platform/headless/headless.h"
#include "platform/kernel.h"
#include "runtime/ozul-str.h"
#include "runtime/xml.h"
#include "support/control_host.h"
#include "support/log_capture.h"
#include "support/xvfb.h"
#include "ui/bcontrol.h"
#include "ui/bdialog.h"
#include "ui/canvas.h"
#include "ui/property.h"
#include "ui/skin.h"
#include "ui/win32winman.h"
#include "ui/xmlscript.h"

namespace {

// Writes type and value into one string, so a row checks both: an int32 9 gives "int32:9", a cell
// of a type without a case gives "type:" and its number. An object is told by its name, read
// through its own property.
std::string Describe(PropertyStruct *cell)
{
    switch (cell->type) {
    case PROPERTY_TYPE_BOOLEAN:
        return cell->value.u64 ? "bool:TRUE" : "bool:FALSE";
    case PROPERTY_TYPE_INT32:
        return "int32:" + std::to_string(static_cast<int32_t>(cell->value.u64));
    case PROPERTY_TYPE_STRING:
        return std::string("string:") + cell->value.string;
    case PROPERTY_TYPE_OBJECT: {
        if (!cell->value.object)
            return "object:null";
        PropertyStruct *name = nullptr;
        Property_Create(&name);
        std::string text = "object:?";
        if (ScriptingObject_GetProperty(cell->value.object, "IScriptingObjectName", name))
            text = std::string("object:") + name->value.string;
        Property_Free(&name);
        return text;
    }
    default:
        return "type:" + std::to_string(cell->type);
    }
}

// A button-like control: paints its area opaque red and runs "<name>.OnClick" on a
// left release, "<name>.OnMouseEnter" when the pointer comes in; keys it receives
// are appended to Typed.
std::string Typed;
// Which arguments follow code depends on the message, so each case reads just its own, in the
// order they were passed. Messages without a case answer 0, and va_end is reached on all paths
// because the cases break instead of returning.
int32_t Clicker(void *data, int32_t code, ...)
{
    va_list args;
    va_start(args, code);
    int32_t answer = 0;
    // During CONTROL_MESSAGECREATE this pointer is not used: that message stores the control in
    // the slot, and later messages get it back as data.
    auto *control = static_cast<ControlStruct *>(data);
    // Builds the script name from the control's name, "OkButton.OnClick" for the button, and runs
    // it. The script may dispose the control, so nothing after a run touches control.
    auto run = [&](const char *pattern) {
        char name[320];
        String_FormatC(name, sizeof name, pattern, control->name);
        Control_CallScript(control, name);
    };
    switch (code) {
    case CONTROL_MESSAGECREATE: {
        // The slot is the first argument and the control the second. The two reads stand in
        // separate statements because they must happen in that order.
        void **slot = ControlArg_Pointer<void *>(args);
        *slot = ControlArg_Pointer<ControlStruct>(args);
        answer = 1;
        break;
    }
    case CONTROL_MESSAGEDESTROY:
        answer = 1;
        break;
    case CONTROL_MESSAGEPAINT: {
        CanvasStruct *canvas = ControlArg_Pointer<CanvasStruct>(args);
        answer = Canvas_FillRect(canvas, nullptr, 0xFFFF0000u);
        break;
    }
    case CONTROL_MESSAGEMOUSEENTER:
        run("%s.OnMouseEnter");
        answer = 1;
        break;
    case CONTROL_MESSAGELBUTTONUP:
        run("%s.OnClick");
        answer = 1;
        break;
    case CONTROL_MESSAGECHAR:
        Typed += static_cast<char>(ControlArg_Int32(args));
        answer = 1;
        break;
    default:
        break;
    }
    va_end(args);
    return answer;
}

// Main lies at (100, 50) with 8 x 6 pixels and its button at (2, 2) with 3 x 2, numbers that the
// mouse positions and MainFrame rely on. Modal starts a half-second timer when it loads; the
// timer's script stops the timer and ends the dialog with 7, so a modal run finishes without
// input. Tick adds 1 to Ticks and stops its timer once the count is above 2, at the third firing.
// Loop.End ends a running loop with 3.
const char Document[] =
    "<?xml version=\"1.0\"?><Application><Dialog>"
    "<Object Name=\"Main\" Type=\"Dialog\"><WindowX>100</WindowX><WindowY>50</WindowY><Width>8</Width>"
    "<Height>6</Height>"
    "<Object Name=\"OkButton\" Type=\"Clicker\"><WindowX>2</WindowX><WindowY>2</WindowY><Width>3</Width>"
    "<Height>2</Height><TabStop>True</TabStop><Visible>True</Visible></Object>"
    "<Object Name=\"Panel\" Type=\"Clicker\"><Width>1</Width><Height>1</Height>"
    "<Object Name=\"Deep\" Type=\"Clicker\"/></Object>"
    "</Object>"
    "<Object Name=\"Modal\" Type=\"Dialog\"><Width>2</Width><Height>2</Height></Object>"
    "</Dialog><Data><Object Name=\"Arrow\" Type=\"Cursor\"><State>Hand</State></Object></Data>"
    "<Scripts>"
    "<Script Name=\"Modal.OnLoad\"><SetVar><String>Timer</String>"
    "<Skin_SetTimer><String>EndModal</String><Float64>0.5</Float64></Skin_SetTimer></SetVar></Script>"
    "<Script Name=\"EndModal\"><Skin_KillTimer><GetVar><String>Timer</String></GetVar></Skin_KillTimer>"
    "<Control_EndModal><Skin_FindControl><String>modal</String></Skin_FindControl><Int32>7</Int32>"
    "</Control_EndModal></Script>"
    "<Script Name=\"Tick\"><SetVar><String>Ticks</String><AddInt32><GetVar><String>Ticks</String></GetVar>"
    "<Int32>1</Int32></AddInt32></SetVar>"
    "<If><GreaterThanInt32><GetVar><String>Ticks</String></GetVar><Int32>2</Int32></GreaterThanInt32>"
    "<Skin_KillTimer><GetVar><String>TickTimer</String></GetVar></Skin_KillTimer></If></Script>"
    "<Script Name=\"Loop.End\"><Skin_EndLoop><Int32>3</Int32></Skin_EndLoop></Script>"
    "<Script Name=\"Yes\"><Int32>1</Int32><True/></Script>"
    "<Script Name=\"Fails\"><Bogus/></Script>"
    "</Scripts></Application>";

// Runs a skin from files held in memory. SetUp creates the window manager, the skin and the
// control types but loads nothing: a test calls LoadSkin first, then Run for script text, and
// Cycle or Mouse to let events and painting go on.
class SkinCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The X server fixture sets x11 before calling this, since a real server needs real time
        // and its own choice of display.
        if (!x11) {
            setenv("QUENBRY_DISPLAY", "headless", 1);
            ASSERT_EQ(PlatformTest_ClockInstall(-1), 1);
        }
        ASSERT_EQ(WindowManager_Create(&windowManager), 1);
        WindowManager_GetInterface(windowManager, &wm);
        display = WindowManager_GetDisplay(windowManager);
        Skin_Create(&skin);
        // Only the map's address is handed over, so LoadSkin can put skin.xml in later; the map
        // must outlive the skin.
        Skin_SetLoadCallback(skin, control_skin::ServeFiles, &files);
        Skin_SetWindowManager(skin, wm);
        Skin_RegisterControlType(skin, "Dialog", Dialog_Callback);
        Skin_RegisterControlType(skin, "Clicker", Clicker);
        files["main.lst"] = "skin.xml\n";
        // The length 12 keeps the zero byte and what follows it in the file; the Skin_LoadFile row
        // expects only the part before it.
        files["notes.txt"] = std::string("first\0second", 12);
        Property_Create(&result);
        Typed.clear();
    }
    void TearDown() override
    {
        // Taken down in reverse: the cell may still hold a control or object, the skin's dialogs
        // use the window manager's windows, and the manager was created under the virtual clock.
        Property_Free(&result);
        Skin_Destroy(&skin);
        WindowManager_Destroy(&windowManager);
        if (!x11) {
            PlatformTest_ClockRemove();
            unsetenv("QUENBRY_DISPLAY");
        }
    }
    // Puts the extra scripts just before the closing Scripts tag and loads the skin, which may be
    // done again in the same test. ASSERT_EQ leaves only this helper: after a failed load the test
    // goes on, marked as failed.
    void LoadSkin(const std::string &extraScripts = "")
    {
        std::string text = Document;
        text.insert(text.find("</Scripts>"), extraScripts);
        files["skin.xml"] = text;
        ASSERT_EQ(Skin_Load(skin), 1);
    }
    // Runs a script body (statements) once; its value and what it logged.
    std::string Run(const std::string &body, std::string *log)
    {
        std::string name = "Case" + std::to_string(++cases);
        XMLStruct *document = nullptr;
        Skin_GetXML(skin, &document);
        XMLScriptStruct *script = nullptr;
        Skin_GetScript(skin, &script);
        // The scratch document is used again for each call, so the last body has to go before the
        // new one is parsed.
        XML_Clear(scratch);
        XML_Parse(scratch, ("<Block>" + body + "</Block>").c_str());
        XMLNodeStruct *root = nullptr;
        XML_GetRoot(scratch, &root);
        LogCapture capture;
        int ok = XMLScript_Evaluate(script, scratch, root, result);
        *log = LogCapture::Text();
        return ok ? Describe(result) : "fail";
    }
    void Cycle()
    {
        ControlManagerStruct *manager = nullptr;
        Skin_GetControlManager(skin, &manager);
        // The tick comes first, then the waiting events, then the paint, so that changes made by
        // the first two are in the picture painted by the same cycle.
        ControlManager_Tick(manager);
        while (Display_DispatchOne(display, 0)) {
        }
        wm->table->PaintAll(wm);
    }
    void Mouse(uint32_t message, int32_t x, int32_t y, int32_t buttons)
    {
        Headless_InjectMouse(display, message, x, y, buttons, 0);
        while (Display_DispatchOne(display, 0)) {
        }
    }
    // Walks the top-level controls, ignoring case in the name. The reference the walk holds is
    // released before returning, so the result is borrowed: it stays good only while something
    // else keeps the control. Null if the name is not there.
    ControlStruct *Top(const char *name)
    {
        ControlManagerStruct *manager = nullptr;
        Skin_GetControlManager(skin, &manager);
        ControlStruct *control = nullptr;
        for (ControlManager_GetFirstControl(manager, &control); control;) {
            ControlStruct *found = String_EqualNoCase(control->name, name) ? control : nullptr;
            ControlStruct *next = nullptr;
            // The next control is fetched while the current one is still held; after
            // Control_Release it might be gone.
            Control_GetNextInt(control, &next);
            Control_Release(&control);
            if (found) {
                if (next)
                    Control_Release(&next);
                return found;
            }
            control = next;
        }
        return nullptr;
    }
    int32_t Controls()
    {
        ControlManagerStruct *manager = nullptr;
        Skin_GetControlManager(skin, &manager);
        return Linked_GetCount(&manager->controls);
    }

    // Owns the document that Run parses into. scratchHolder must stand above scratch, because
    // members are initialised in order of declaration and scratch takes its pointer from it.
    struct Scratch {
        XMLStruct *document = nullptr;
        Scratch() { XML_Create(&document); }
        ~Scratch() { XML_Destroy(&document); }
        operator XMLStruct *() const { return document; }
    } scratchHolder;
    XMLStruct *scratch = scratchHolder;
    int cases = 0;
    bool x11 = false; // a real X server instead of the headless display and the virtual clock
    std::map<std::string, std::string> files;
    WindowManagerStruct *windowManager = nullptr;
    IWindowManager *wm = nullptr;
    DisplayStruct *display = nullptr;
    SkinStruct *skin = nullptr;
    PropertyStruct *result = nullptr;
};

// The text is not escaped, so it must not contain an angle bracket or an ampersand.
std::string Str(const char *text)
{
    return std::string("<String>") + text + "</String>";
}
std::string Var(const char *name)
{
    return "<GetVar>" + Str(name) + "</GetVar>";
}
std::string Set(const char *name, const std::string &value)
{
    return "<SetVar>" + Str(name) + value + "</SetVar>";
}

// The rows share one skin and run in order, so they cannot be moved freely: the first stores Main
// for later rows, a timer must have been started before a row stops it, and Main is disposed only
// near the end, after which its variable still refers to the disposed control.
TEST_F(SkinCommandTest, EveryCommandInOneTable)
{
    LoadSkin();
    const std::string main = Var("Main");
    struct Case {
        std::string body;
        const char *value;
        // Start of the expected log; more may follow, which lets a row leave out texts that vary,
        // such as source positions. An empty string is stricter: nothing at all may be logged.
        const char *log;
    };
    // The first two timers get the ids 0 and 1, which later rows stop by number; stopping 0 twice
    // fails. In the loop row the 0.25 s timer fires at 0.25, 0.5 and 0.75 s and then stops itself,
    // well before Loop.End ends the loop at 2 s with 3, so Ticks is left at 3. The modal row gets
    // its 7 from EndModal, and its log shows that a dialog without an OnUnload script is reported
    // but still ends normally.
    const Case cases[] = {
        // Building dialogs and objects from the document.
        {Set("Main", "<Skin_CreateControl>" + Str("Main") + "</Skin_CreateControl>") + main, "object:Main", ""},
        {"<Skin_CreateControl>" + Str("Nowhere") + "</Skin_CreateControl>", "object:null", "Object (Nowhere) not found\n"},
        // A cursor must be disposed before its last reference goes.
        {Set("Arrow", "<Skin_CreateObject>" + Str("Arrow") + Str("Application.Data") + "</Skin_CreateObject>") +
             "<Object_GetProperty>" + Var("Arrow") + Str("State") + "</Object_GetProperty>",
         "string:Hand", ""},
        {"<Object_Dispose>" + Var("Arrow") + "</Object_Dispose>", "bool:TRUE", ""},
        {"<Object_Dispose><Skin_CreateObjectParent>" + Str("Arrow") + Str("Application.Data") +
             "<Null/></Skin_CreateObjectParent></Object_Dispose>",
         "bool:TRUE", ""},
        {"<Object_Dispose><Object_Create>" + Str("Cursor") + "<Null/></Object_Create></Object_Dispose>", "bool:TRUE",
         ""},
        {"<Object_Create>" + Str("Teapot") + "<Null/></Object_Create>", "fail",
         "Class (Teapot) not registered\nCalling script command (Object_Create) failed. Script execution stopped.\n"},
        // Finding and walking controls.
        {"<Skin_FindControl>" + Str("MAIN") + "</Skin_FindControl>", "object:Main", ""},
        {"<Skin_FindControl>" + Str("Other") + "</Skin_FindControl>", "fail",
         "Calling script command (Skin_FindControl) failed. Script execution stopped.\n"},
        {"<Skin_GetFirstControl/>", "object:Main", ""},
        {"<Control_GetFirstChild>" + main + "</Control_GetFirstChild>", "object:OkButton", ""},
        {"<Control_GetNext><Control_GetFirstChild>" + main + "</Control_GetFirstChild></Control_GetNext>",
         "object:Panel", ""},
        {"<IsNull><Control_GetNext><Control_GetChildByName>" + main + Str("panel") +
             "</Control_GetChildByName></Control_GetNext></IsNull>",
         "bool:TRUE", ""},
        {"<Control_GetParent><Control_GetChildByName>" + main + Str("okbutton") +
             "</Control_GetChildByName></Control_GetParent>",
         "object:Main", ""},
        {"<Control_GetParent>" + main + "</Control_GetParent>", "fail",
         "Calling script command (Control_GetParent) failed. Script execution stopped.\n"},
        {"<Control_GetFirstChild><Control_GetChildByName>" + main + Str("OkButton") +
             "</Control_GetChildByName></Control_GetFirstChild>",
         "fail", "Calling script command (Control_GetFirstChild) failed. Script execution stopped.\n"},
        {"<Control_GetChildByName>" + main + Str("Deep") + "</Control_GetChildByName>", "fail",
         "Unable to find child control (Deep)\n"
         "Calling script command (Control_GetChildByName) failed. Script execution stopped.\n"},
        {"<Control_GetChildByName><Null/>" + Str("Deep") + "</Control_GetChildByName>", "fail",
         "Unable to find child control (Deep)\n"
         "Calling script command (Control_GetChildByName) failed. Script execution stopped.\n"},
        {"<Control_GetFirstChild><Null/></Control_GetFirstChild>", "fail",
         "Required parameter (Control) is NULL\n"
         "Calling script command (Control_GetFirstChild) failed. Script execution stopped.\n"},
        // Properties and names.
        {"<Object_GetName>" + main + "</Object_GetName>", "string:Main", ""},
        {"<Object_GetType>" + main + "</Object_GetType>", "string:Dialog", ""},
        {"<Object_SetProperty>" + main + Str("Width") + "<Int32>9</Int32></Object_SetProperty>", "int32:9", ""},
        {"<Object_GetProperty>" + main + Str("Width") + "</Object_GetProperty>", "int32:9", ""},
        {"<Object_SetProperty>" + main + Str("Width") + "<UInt32>9</UInt32></Object_SetProperty>", "fail",
         "Calling script command (Object_SetProperty) failed. Script execution stopped.\n"},
        {"<Object_SetProperty>" + main + Str("Visible") + "<True/></Object_SetProperty>", "bool:TRUE", ""},
        {"<Control_SetActive>" + main + "<True/></Control_SetActive>", "bool:TRUE", ""},
        {"<Control_IsModal>" + main + "</Control_IsModal>", "bool:FALSE", ""},
        {"<Control_EndModal>" + main + "<Int32>1</Int32></Control_EndModal>", "fail",
         "Control [Dialog]:[Main]: (.\\bcontrol:"},
        {"<Control_MinimizeModal>" + main + "<Int32>0</Int32></Control_MinimizeModal>", "fail",
         "Control [Dialog]:[Main]: (.\\xmlscript:"},
        // Scripts and files.
        {"<Skin_RunScriptReturn>" + Str("Yes") + "<Null/></Skin_RunScriptReturn>", "bool:TRUE", ""},
        {"<Skin_RunScript>" + Str("Yes") + main + "</Skin_RunScript>", "bool:TRUE", ""},
        {"<Skin_RunScript>" + Str("Fails") + "<Null/></Skin_RunScript>", "fail",
         "Script command (Bogus) unknown. Script execution stopped.\nScript (Fails) execution failed\n"
         "Calling script command (Skin_RunScript) failed. Script execution stopped.\n"},
        {"<Skin_LoadFile>" + Str("notes.txt") + "</Skin_LoadFile>", "string:first", ""},
        {"<Skin_LoadFile>" + Str("absent.txt") + "</Skin_LoadFile>", "fail", "Calling script command (Skin_LoadFile)"},
        // Loops and timers.
        {"<Skin_EndLoop><Int32>1</Int32></Skin_EndLoop>", "fail", "Loop ("},
        {"<Skin_SetTimer>" + Str("Tick") + "<Float64>0</Float64></Skin_SetTimer>", "fail",
         "Invalid timer interval (0.000000)"},
        {"<Skin_SetTimer>" + Str("Nothing") + "<Float64>1</Float64></Skin_SetTimer>", "int32:0", ""},
        {"<Skin_SetTimer>" + Str("Nothing") + "<Float64>1</Float64></Skin_SetTimer>", "int32:1", ""},
        {"<Skin_KillTimer><Int32>0</Int32></Skin_KillTimer>", "bool:TRUE", ""},
        {"<Skin_KillTimer><Int32>0</Int32></Skin_KillTimer>", "fail", "Timer (0) not found\n"},
        {"<Skin_KillTimer><Int32>1</Int32></Skin_KillTimer>", "bool:TRUE", ""},
        {Set("Ticks", "<Int32>0</Int32>") +
             Set("TickTimer", "<Skin_SetTimer>" + Str("Tick") + "<Float64>0.25</Float64></Skin_SetTimer>") +
             "<Skin_SetTimer>" + Str("Loop.End") + "<Float64>2</Float64></Skin_SetTimer><Skin_RunLoop/>",
         "int32:3", ""},
        {Var("Ticks"), "int32:3", ""}, // the timer stopped itself at its third firing
        // Modal runs.
        {"<Skin_DoModal>" + Str("Modal") + main + "</Skin_DoModal>", "int32:7", "Script (Modal.OnUnload) not found\n"},
        {"<Skin_DoModal>" + Str("Modal") + "<Null/></Skin_DoModal>", "fail",
         "Required parameter (Control) is NULL\nCalling script command (Skin_DoModal) failed."},
        {"<Object_Dispose>" + main + "</Object_Dispose>", "bool:TRUE", ""},
        {"<Object_Dispose>" + main + "</Object_Dispose>", "bool:FALSE", "Control [Dialog]:[Main]: disposed\n"},
        {"<Control_GetFirstChild>" + main + "</Control_GetFirstChild>", "fail", "Control [Dialog]:[Main]: disposed\n"},
        {"<Object_Dispose><Null/></Object_Dispose>", "fail", "Required parameter (Object) is NULL\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        std::string log;
        // Run fills log here, so the log checks have to come after this line.
        EXPECT_EQ(Run(c.body, &log), c.value);
        if (*c.log)
            EXPECT_EQ(log.rfind(c.log, 0), 0u) << log;
        else
            EXPECT_EQ(log, "");
    }
    EXPECT_EQ(Controls(), 0); // the modal dialog went with its run
    XMLScriptStruct *script = nullptr;
    Skin_GetScript(skin, &script);
    EXPECT_EQ(Linked_GetCount(&script->timers), 1); // only "Loop.End" still runs
    XMLScript_StopTimer(script, script->nextTimerId - 1);
}

// Shows the dialog "Main" at (100, 50) and activates it; its button covers (102, 52)
// to (104, 53) on the screen.
std::string OpenMain()
{
    return Set("Main", "<Skin_CreateControl>" + Str("Main") + "</Skin_CreateControl>") + "<Object_SetProperty>" +
           Var("Main") + Str("Visible") + "<True/></Object_SetProperty><Control_SetActive>" + Var("Main") +
           "<True/></Control_SetActive>";
}

// The button's own message handler runs the script that disposes its dialog, so the dialog is
// disposed while the button's callback is still on the stack. The run has to survive that and
// leave neither a control nor a display window behind.
TEST_F(SkinCommandTest, ADialogEndsItselfFromItsOwnScripts)
{
    struct Case {
        const char *script;     // the button's script that disposes its dialog
        bool click;             // reached by a click, else by the pointer coming in
    };
    const Case cases[] = {{"OkButton.OnClick", true}, {"OkButton.OnMouseEnter", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        // Ran is set before the disposal, so the proof that the script started does not depend on
        // what happens during it.
        LoadSkin(std::string("<Script Name=\"") + c.script +
                 "\"><SetVar><String>Ran</String><String>yes</String></SetVar><Object_Dispose>"
                 "<Skin_FindControl><String>Main</String></Skin_FindControl></Object_Dispose></Script>");
        std::string log;
        ASSERT_EQ(Run(OpenMain(), &log),
                  "bool:TRUE")
            << log;
        Cycle();
        if (c.click) {
            Mouse(DISPLAY_WM_MOUSEMOVE, 101, 51, 0); // over the dialog, not the button
            Headless_InjectKey(display, DISPLAY_WM_CHAR, 'q', 0, 1);
            // (103, 52) is (3, 2) in the dialog, inside the button's columns 2 to 4 and rows 2 to
            // 3.
            Mouse(DISPLAY_WM_LBUTTONDOWN, 103, 52, DISPLAY_BUTTON_LEFT);
            Mouse(DISPLAY_WM_LBUTTONUP, 103, 52, 0);
        } else {
            Mouse(DISPLAY_WM_MOUSEMOVE, 103, 53, 0);
        }
        Cycle();
        EXPECT_EQ(Run(std::string("<GetVar><String>Ran</String></GetVar>"), &log), "string:yes");
        EXPECT_EQ(Controls(), 0);
        EXPECT_EQ(Headless_GetWindowCount(display), 0);
        // Stops the next case from passing on this case's value, should variables outlive the
        // reload.
        Run("<SetVar><String>Ran</String><String>no</String></SetVar>", &log);
    }
}

std::vector<uint8_t> MainFrame();

TEST_F(SkinCommandTest, KeysReachTheFocusedButton)
{
    LoadSkin();
    std::string log;
    ASSERT_EQ(Run(OpenMain(), &log),
              "bool:TRUE");
    Cycle();
    Headless_InjectKey(display, DISPLAY_WM_KEYDOWN, DISPLAY_VK_TAB, 0, 1); // focus to the button
    Headless_InjectKey(display, DISPLAY_WM_CHAR, 'o', 0, 1);
    Headless_InjectKey(display, DISPLAY_WM_CHAR, 'k', 0, 1);
    Cycle();
    // Tab was injected as a key press without a character, so it moves the focus but is not typed.
    // On the X server the same key does both.
    EXPECT_EQ(Typed, "ok");
    ControlStruct *main = Top("Main");
    ASSERT_NE(main, nullptr);
    // The headless picture is the frame the X server shows (R, G, B of opaque pixels).
    void *handle = nullptr;
    main->window->table->GetHandle(main->window, &handle);
    const uint8_t *pixels = nullptr;
    int32_t width = 0, height = 0;
    ASSERT_EQ(Headless_GetPicture(static_cast<DisplayWindowStruct *>(handle), &pixels, &width, &height), 1);
    std::vector<uint8_t> rgb;
    // Turns blue, green, red, alpha into the red, green, blue of a screen grab, dropping alpha.
    // Comparing the vectors checks the size too: 8 x 6 x 3 is 144 bytes.
    for (int32_t i = 0; i < width * height; i++)
        rgb.insert(rgb.end(), {pixels[4 * i + 2], pixels[4 * i + 1], pixels[4 * i]});
    EXPECT_EQ(rgb, MainFrame());
    Control_Dispose(main);
}

TEST_F(SkinCommandTest, AControlsCursorShowsWhileThePointerIsOverIt)
{
    LoadSkin();
    std::string log;
    ASSERT_EQ(Run(OpenMain() + Set("Arrow", "<Skin_CreateObject>" + Str("Arrow") + Str("Application.Data") +
                                              "</Skin_CreateObject>") +
                      "<Object_SetProperty><Control_GetChildByName>" + Var("Main") + Str("OkButton") +
                      "</Control_GetChildByName>" + Str("Cursor") + Var("Arrow") + "</Object_SetProperty>",
                  &log),
              "object:Arrow")
        << log;
    Cycle();
    ControlStruct *main = Top("Main");
    ASSERT_NE(main, nullptr);
    void *handle = nullptr;
    main->window->table->GetHandle(main->window, &handle);
    auto pointer = [&] {
        HeadlessWindowInfo info{};
        Headless_GetWindowInfo(static_cast<DisplayWindowStruct *>(handle), &info);
        return info.pointer;
    };
    struct Step {
        int32_t x, y;
        int32_t pointer;
    };
    // The dialog has no cursor object: no pointer at all; the button's is the hand.
    const Step steps[] = {{101, 51, DISPLAY_POINTER_HIDDEN}, {103, 52, DISPLAY_POINTER_HAND},
                          {106, 54, DISPLAY_POINTER_HIDDEN}, {104, 53, DISPLAY_POINTER_HAND}};
    for (const Step &step : steps) {
        SCOPED_TRACE(std::to_string(step.x) + "," + std::to_string(step.y));
        Mouse(DISPLAY_WM_MOUSEMOVE, step.x, step.y, 0);
        EXPECT_EQ(pointer(), step.pointer);
    }
    Control_Dispose(main);
}

// ---- On a real X server with a compositor ---------------------------------------------------

class SkinCommandX11Test : public SkinCommandTest {
protected:
    void SetUp() override
    {
        const char *saved = std::getenv("DISPLAY");
        previous = saved ? saved : "";
        ASSERT_TRUE(server.Start(320, 240, true)) << "Xvfb did not start";
        server.Export();
        // Has to be set before the base SetUp, which reads it to skip the headless display and the
        // virtual clock.
        x11 = true;
        SkinCommandTest::SetUp();
    }
    void TearDown() override
    {
        // The skin and the window manager are torn down while the server still runs; stopping it
        // first would cut their connection.
        SkinCommandTest::TearDown();
        server.Stop();
        previous.empty() ? unsetenv("DISPLAY") : setenv("DISPLAY", previous.c_str(), 1);
    }
    // Pumps events and paints until done says so, for at most 5 s.
    bool Until(const std::function<bool()> &done)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // done is called many times and once more after the loop, so it must be repeatable, and a
        // condition met in the last round still counts.
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            Display_DispatchOne(display, 0.02);
            Cycle();
        }
        return done();
    }
    XvfbServer server;
    std::string previous;
};

// The dialog's picture by hand: white (it paints no background) with its opaque red
// button at (2, 2), 3 x 2; the screen grab gives R, G, B.
std::vector<uint8_t> MainFrame()
{
    std::vector<uint8_t> frame;
    for (int y = 0; y < 6; y++)
        for (int x = 0; x < 8; x++) {
            bool button = x >= 2 && x < 5 && y >= 2 && y < 4;
            frame.insert(frame.end(), {255, uint8_t(button ? 0 : 255), uint8_t(button ? 0 : 255)});
        }
    return frame;
}

TEST_F(SkinCommandX11Test, ADialogShowsMovesAndTakesClicksAndKeys)
{
    // The move picture: 8 x 1, white (so opaque once grey becomes alpha).
    std::string grab = "BM";
    // Appends the four bytes lowest first, as the BMP format wants them: 40 becomes 28 00 00 00 in
    // hex.
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++)
            grab += char((v >> (8 * i)) & 0xFF);
    };
    // File size 86: 54 bytes of headers plus 8 pixels of 4 bytes. After a reserved 0 come the
    // offset of the pixels, 54, the size of the second header, 40, then width 8 and height 1.
    put32(54 + 32);
    put32(0);
    put32(54);
    put32(40);
    put32(8);
    put32(1);
    // The shift binds tighter than the or, so the low half is 1 and the high half 32.
    put32(1 | 32 << 16); // one plane, 32 bits a pixel
    for (int i = 0; i < 6; i++)
        put32(0);
    for (int i = 0; i < 8; i++)
        put32(0xFFFFFFFFu);
    files["grab.bmp"] = grab;
    LoadSkin("<Script Name=\"OkButton.OnClick\"><SetVar><String>Clicked</String><String>yes</String></SetVar>"
             "</Script>");
    std::string log;
    ASSERT_EQ(Run(OpenMain() + "<Object_SetProperty>" + Var("Main") + Str("MoveImage") + Str("grab.bmp") +
                      "</Object_SetProperty>",
                  &log),
              "string:grab.bmp")
        << log;
    EXPECT_TRUE(Until([&] { return server.Grab(100, 50, 8, 6) == MainFrame(); })) << "the dialog never showed";

    ASSERT_EQ(server.Run("xdotool mousemove --sync 103 52 click 1"), 0);
    // Each round runs a small script that reads the variable, and Until dispatches events between
    // rounds; any result but "yes", a failure included, means to wait on.
    EXPECT_TRUE(Until([&] { return Run(Var("Clicked"), &log) == "string:yes"; }));
    ASSERT_EQ(server.Run("xdotool key Tab o k"), 0);
    EXPECT_TRUE(Until([&] { return Typed == "\tok"; })) << Typed; // Tab moves the focus and is a character too

    // A drag by the move picture's opaque top-left pixels: the window follows.
    ASSERT_EQ(server.Run("xdotool sleep 0.6 mousemove --sync 101 50 mousedown 1 mousemove --sync 131 70 "
                         "mousemove --sync 141 80 mouseup 1"),
              0);
    ControlStruct *main = Top("Main");
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(Until([&] { return main->windowX == 140 && main->windowY == 80; }))
        << main->windowX << "," << main->windowY;
    EXPECT_TRUE(Until([&] { return server.Grab(140, 80, 8, 6) == MainFrame(); })) << "not shown where it moved";
    Control_Dispose(main);
}

} // namespace
