// The application's script functions and {Name} values as a skin's script sees
// them: state before and after a failed set-up, the changed flag, options read as
// Boolean, message boxes (answered by the dialog rules), language texts from the
// skin document, the value formats, the refusals, and the main window recorded by
// OnInitialized with the window icons on it (headless display inspection).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/skindl.h"
#include "client/trnthlpr.h"
#include "client/trntcnfg.h"
#include "platform/headless/headless.h"
#include "platform/kernel.h"
#include "platform/shell.h"
#include "runtime/ozul-str.h"
#include "runtime/xml.h"
#include "support/log_capture.h"
#include "ui/bitmap.h"
#include "ui/colorbox.h"
#include "ui/property.h"
#include "ui/skin.h"
#include "ui/win32winman.h"
#include "ui/wininterface.h"
#include "ui/xmlscript.h"

namespace {

// Each test evaluates small XML elements through Run and compares the outcome as text. The script
// comes from a fresh application object for each test, with no manager attached and no download
// started. The document and the result property are reused by every Run in a test, so a result
// must be read before the next evaluation replaces it.
class SkinScript : public ::testing::Test {
  protected:
    SkinDownloadStruct *object = nullptr;
    XMLScriptStruct *script = nullptr;
    XMLStruct *document = nullptr;
    PropertyStruct *result = nullptr;
    // The process id keeps test programs running side by side from sharing one answers file. The
    // fixture only names the file; a test that expects message boxes writes it.
    std::string answers = "/tmp/quenbry-answers-" + std::to_string(getpid());

    void SetUp() override
    {
        // Both variables are set before the application object exists, so whatever reads them
        // while it is being created already finds the headless display and the answers path.
        setenv("QUENBRY_DISPLAY", "headless", 1);
        setenv("QUENBRY_DIALOG_ANSWERS", answers.c_str(), 1);
        // The dialog and call records belong to the process, not to the object. Clearing them here
        // lets each test count and index from 0.
        Shell_ResetRecords();
        SkinDownload_Create(&object);
        // The script is borrowed from the skin inside the object, which is why TearDown frees the
        // property and the document but not the script.
        Skin_GetScript(object->skin, &script);
        XML_Create(&document);
        Property_Create(&result);
    }
    void TearDown() override
    {
        Property_Free(&result);
        XML_Destroy(&document);
        SkinDownload_Destroy(&object);
        unsetenv("QUENBRY_DIALOG_ANSWERS");
        // In a test that wrote no answers the file is missing; remove then only returns an error,
        // which is ignored.
        std::remove(answers.c_str());
    }
    void Set(const char *name, const char *value)
    {
        // Options are set with the skin as their source and bypass the script, so a value reaches
        // the option table exactly as written here, without an XML parser decoding it first.
        ConfigEx_SetOption(object->options, nullptr, name, value, CONFIGEX_SOURCE_SKIN);
    }
    // Evaluates one element: "fail", or "type:value".
    std::string Run(const std::string &text)
    {
        // The document still holds the element of the previous call; it is emptied so that the
        // root fetched below is the new element.
        XML_Clear(document);
        XML_Parse(document, text.c_str());
        XMLNodeStruct *root = nullptr;
        XML_GetRoot(document, &root);
        LogCapture capture;
        // "fail" means the evaluation itself was refused. It stays distinct from a function that
        // ran and answered FALSE, an empty string or a null handle, which come back as
        // "bool:FALSE", "string:" and "handle:0".
        if (!XMLScript_Evaluate(script, document, root, result))
            return "fail";
        uint32_t type = 0;
        Property_GetType(result, &type);
        char text_[4096] = "";
        int32_t flag = 0, number = 0;
        uint64_t wide = 0;
        void *handle = nullptr;
        // The type prefix is part of the compared text, so a function that returns the right value
        // in the wrong type also fails its test. Handles differ from run to run and are reduced to
        // set or 0.
        switch (type) {
        case PROPERTY_TYPE_BOOLEAN: Property_GetBoolean(result, &flag); return flag ? "bool:TRUE" : "bool:FALSE";
        case PROPERTY_TYPE_INT32: Property_GetInt32(result, &number); return "int32:" + std::to_string(number);
        case PROPERTY_TYPE_UINT64: Property_GetUInt64(result, &wide); return "uint64:" + std::to_string(wide);
        case PROPERTY_TYPE_STRING: Property_GetString(result, text_, sizeof text_); return std::string("string:") + text_;
        case PROPERTY_TYPE_HANDLE: Property_GetHandle(result, &handle); return handle ? "handle:set" : "handle:0";
        // A type without a case above is reported by its number; the "type:12" expected for a
        // created control comes from here.
        default: return "type:" + std::to_string(type);
        }
    }
    // The text goes into the element unescaped, so a caller must write markup characters such as &
    // as entities.
    std::string Expand(const std::string &text) { return Run("<StringExpand><String>" + text + "</String></StringExpand>"); }
};

TEST_F(SkinScript, StateBeforeTheDownloadAndTheChangedFlag)
{
    EXPECT_EQ(Run("<GetState/>"), "string:Initializing");
    EXPECT_EQ(Run("<HasStateChanged/>"), "bool:TRUE") << "the flag starts raised";
    // Reading the flag also lowers it: the first call sees TRUE, and the second sees FALSE because
    // no state change came in between.
    EXPECT_EQ(Run("<HasStateChanged/>"), "bool:FALSE");
    EXPECT_EQ(Run("<GetStateProgress/>"), "int32:0");
    EXPECT_EQ(Run("<IsActive/>"), "bool:FALSE");
    EXPECT_EQ(Run("<GetBaseHandle/>"), "handle:0");
    EXPECT_EQ(Run("<GetConnectedPeerMaximum/>"), "int32:-1");
    // The two setters differ without a download: this one answers FALSE and lets the script go on,
    // while the next one fails the evaluation.
    EXPECT_EQ(Run("<SetConnectedPeerMaximum><Int32>5</Int32></SetConnectedPeerMaximum>"), "bool:FALSE");
    EXPECT_EQ(Run("<SetReliableConnectionCount><Int32>5</Int32></SetReliableConnectionCount>"), "fail")
        << "without a download the script stops";
    EXPECT_EQ(Run("<StartDownload/>"), "bool:FALSE") << "no manager attached";
    EXPECT_EQ(Run("<GetState><Int32>1</Int32></GetState>"), "fail") << "no arguments taken";
    EXPECT_EQ(Run("<GetTransferSpeedMaximum><String>Outgoing</String></GetTransferSpeedMaximum>"), "uint64:0");
}

TEST_F(SkinScript, EveryControlTypeIsRegistered)
{
    LogCapture capture;
    // A return of 0 means that the name is already taken, so registering a second time serves as
    // the query. The callback passed is the same for every name because a refused registration
    // does not use it.
    for (const char *type : {"Dialog", "Static", "Edit", "ColorBox", "ImageBox", "Button", "Animation", "Progress",
                             "AvailabilityBar", "BitFieldBar", "SpeedGraph", "ScrollBox"})
        EXPECT_EQ(Skin_RegisterControlType(object->skin, type, ColorBox_Callback), 0) << type << " is known already";
}

TEST_F(SkinScript, OptionsReadAsBooleanOnlyForTrue)
{
    struct Case {
        // Only the word "true" counts, in either case. "1" and "YES" read as FALSE rather than as
        // an error.
        const char *value, *expected;
    } cases[] = {{"true", "bool:TRUE"}, {"TRUE", "bool:TRUE"}, {"1", "bool:FALSE"}, {"YES", "bool:FALSE"}};
    for (const Case &c : cases) {
        Set("Flag", c.value);
        EXPECT_EQ(Run("<GetOption><String>Flag</String><String>Boolean</String></GetOption>"), c.expected) << c.value;
    }
    Set("Count", "42");
    EXPECT_EQ(Run("<GetOption><String>Count</String><String>Int</String></GetOption>"), "int32:42");
    // Set stores the character references undecoded, so it is reading the option as String that
    // turns &#233; into the UTF-8 bytes C3 A9 and &#38; into a plain ampersand.
    Set("Title", "Caf&#233; &#38; co");
    EXPECT_EQ(Run("<GetOption><String>Title</String><String>String</String></GetOption>"), "string:Caf\xc3\xa9 & co");
    // A missing option gives an empty string, not a failed evaluation, so a script cannot tell it
    // from an option set to nothing.
    EXPECT_EQ(Run("<GetOption><String>Missing</String><String>String</String></GetOption>"), "string:");
}

TEST_F(SkinScript, MessageBoxAnswersAndTheirButtons)
{
    // The order of the rules matters. "Done" fits both the second and the third rule and gets OK
    // from the earlier one, so the catch-all has to stay last. The match ignores case, as "done*"
    // catches "Done".
    std::ofstream(answers) << "message *continue* -> No\nmessage done* -> OK\nmessage * -> Yes\n";
    EXPECT_EQ(Run("<MessageBox><String>Shall we continue?</String><String>Game</String><String>YesNo</String>"
                  "</MessageBox>"),
              "string:No");
    EXPECT_EQ(Run("<MessageBox><String>Files in C:\\Games\\Set</String><String>Game</String><String>YesNoCancel"
                  "</String></MessageBox>"),
              "string:Yes");
    ShellDialogRecord record;
    // Dialog indexes start at 0, so 1 is the second box shown, the one with the path.
    ASSERT_EQ(Shell_GetDialog(1, &record), 1);
    EXPECT_STREQ(record.text, "Files in C:/Games/Set") << "paths are shown with '/'";
    // The low four bits hold the set of buttons; 3 is the value for the YesNoCancel asked for
    // above.
    EXPECT_EQ(record.style & 0xF, 3u);
    // Mask and expected value are equal, so all of these bits must be set while the other bits of
    // the style are left open.
    EXPECT_EQ(record.style & 0x1030, 0x1030u);
    EXPECT_EQ(Run("<MessageBox><String>Done</String><String>Game</String><String>Ok</String></MessageBox>"),
              "string:Ok");
    // Without the application object no box is shown and nothing is claimed.
    XMLScript_SetVar(script, "SkinDownloadHandle", nullptr);
    // Boxes were already shown in this test, so the count is taken now and compared after the call
    // instead of being expected to be 0.
    const int32_t shown = Shell_GetDialogCount();
    EXPECT_EQ(Run("<MessageBox><String>Done</String><String>Game</String><String>YesNo</String></MessageBox>"),
              "string:Null");
    EXPECT_EQ(Shell_GetDialogCount(), shown);
    // GetState still answers without the application object, whereas GetTransferSpeedMaximum fails
    // the evaluation.
    EXPECT_EQ(Run("<GetState/>"), "string:Initializing");
    EXPECT_EQ(Run("<GetTransferSpeedMaximum><String>Outgoing</String></GetTransferSpeedMaximum>"), "fail");
    // A handle that is not the application object is refused like none.
    int stranger = 0;
    PropertyStruct *forged = nullptr;
    Property_Create(&forged);
    // The handle is not null but points to a local integer, so a check for null alone would let it
    // through.
    Property_SetHandle(forged, &stranger);
    XMLScript_SetVar(script, "SkinDownloadHandle", forged);
    Property_Free(&forged);
    EXPECT_EQ(Run("<GetTransferSpeedMaximum><String>Outgoing</String></GetTransferSpeedMaximum>"), "fail");
    EXPECT_EQ(Run("<MessageBox><String>Done</String><String>Game</String><String>YesNo</String></MessageBox>"),
              "string:Null");
}

TEST_F(SkinScript, ValuesWithoutADownloadAndLanguageTexts)
{
    EXPECT_EQ(Expand("{SpeedDown}"), "string:0.00 KB/s");
    // The brackets make the empty expansion visible: TransferTime gives nothing while no time is
    // known, where TransferTimeClean gives a phrase.
    EXPECT_EQ(Expand("[{TransferTime}]"), "string:[]");
    EXPECT_EQ(Expand("{TransferTimeClean}"), "string:Estimating Time...");
    // No test code sets Language before this point, so English is the default. The second spelling
    // shows that names are matched without regard to case.
    EXPECT_EQ(Expand("{Options.Language}/{options.language}"), "string:English/English");
    EXPECT_EQ(Expand("{ConnectionsSeed}:{DownloadPercent}"), "string:0:0.0");

    XMLStruct *skinDocument = nullptr;
    Skin_GetXML(object->skin, &skinDocument);
    // The text is looked up under Languages, then the current language, then its name. Parsing
    // turns &amp; into an ampersand and loading expands {Options.Language}, which gives "Hi &
    // English".
    XML_Parse(skinDocument, "<Application><Languages><English><Hello>Hi &amp; {Options.Language}</Hello></English>"
                            "<German><Hello>Hallo</Hello></German></Languages></Application>");
    EXPECT_EQ(Run("<StringLoad><String>Hello</String></StringLoad>"), "string:Hi & English");
    Set("Language", "German");
    EXPECT_EQ(Run("<StringLoad><String>Hello</String></StringLoad>"), "string:Hallo");
    // The document has no such language. The script function then gives an empty string and does
    // not fall back to English; only the C function below takes a default text.
    Set("Language", "Klingon");
    EXPECT_EQ(Run("<StringLoad><String>Hello</String></StringLoad>"), "string:");
    char text[320];
    SkinDownload_StringLoad(object, "MessageDiskSpace", text, sizeof text, "Not enough room");
    EXPECT_STREQ(text, "Not enough room") << "an unknown language falls back to the default";
}

TEST_F(SkinScript, ValueFormats)
{
    struct Size {
        uint64_t bytes;
        // A larger unit starts only above its limit, not at it: 1024 stays in bytes, while 1025 /
        // 1024 = 1.0009 prints as 1.00 KB. GB is the largest unit here, so 5 << 40 bytes print as
        // 5120.00 GB.
        const char *text;
    } sizes[] = {{0, "0 B"},         {1000, "1000 B"},           {1024, "1024 B"},         {1025, "1.00 KB"},
                 {1048576, "1024.00 KB"}, {1073741824, "1024.00 MB"}, {1073741825, "1.00 GB"},
                 {5ull << 40, "5120.00 GB"}};
    char text[64];
    for (const Size &s : sizes) {
        SkinDownload_FormatSize(s.bytes, text, sizeof text);
        EXPECT_STREQ(text, s.text) << s.bytes;
    }
    SkinDownload_FormatRate(0, text, sizeof text);
    EXPECT_STREQ(text, "0.00 KB/s");
    // 5 << 32 is 21474836480 bytes, and divided by 1024 that is 20971520 KB. Its low 32 bits are
    // all zero, so a value cut to 32 bits would show as 0.00.
    SkinDownload_FormatRate(5ull << 32, text, sizeof text);
    EXPECT_STREQ(text, "20971520.00 KB/s") << "no 32-bit wrap";
    SkinDownload_FormatDuration(60, text, sizeof text);
    EXPECT_STREQ(text, "0w 0d  0h  1m  0s");
    SkinDownload_FormatDuration(61, text, sizeof text);
    EXPECT_STREQ(text, "0w 0d  0h  1m") << "seconds only up to a minute";
    // Nine days split into one week and two days; the 120 seconds left after the three hours
    // become 2m, and no seconds are printed.
    SkinDownload_FormatDuration(9 * 86400 + 3 * 3600 + 120, text, sizeof text);
    EXPECT_STREQ(text, "1w 2d  3h  2m");
}

TEST_F(SkinScript, ShellExecuteOpensOnlyWebAndMailAddresses)
{
    EXPECT_EQ(Run("<ShellExecute><String></String><String></String><String></String></ShellExecute>"), "handle:0");
    EXPECT_EQ(Run("<ShellExecute><String>/bin/sh</String><String>-c id</String><String></String></ShellExecute>"),
              "handle:0");
    // The count covers both calls above, the empty one and the one naming a program.
    EXPECT_EQ(Shell_GetCallCount(), 0) << "a local program is never started";
    EXPECT_EQ(Run("<IsProcessOpen><NullHandle/></IsProcessOpen>"), "bool:FALSE");
}

// Local files open only inside the skin's, the program's or the output folder, as
// the file system resolves them; the opener is the recording stand-in.
TEST_F(SkinScript, ShellExecuteOpensLocalFilesOnlyInsideItsFolders)
{
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char rootTemplate[] = "/tmp/quenbry-open-XXXXXX";
    ASSERT_NE(mkdtemp(rootTemplate), nullptr);
    // The opener is expected to receive resolved paths. Resolving the root first keeps the
    // comparisons true even where /tmp is itself a symbolic link.
    const std::filesystem::path root = std::filesystem::canonical(rootTemplate);
    std::filesystem::create_directories(root / "skin");
    std::filesystem::create_directories(root / "out" / "game");
    for (const char *name : {"skin/readme.txt", "out/game/notes.txt", "outside.txt"})
        std::ofstream(root / name) << "x";
    // The link's own path lies inside the skin folder but its target does not, so a check on the
    // path text alone would accept it.
    std::filesystem::create_symlink(root / "outside.txt", root / "skin" / "link.txt");
    // The skin's source is written straight into the object, which makes root/skin the skin folder
    // without loading a skin.
    String_Copy(object->skinSource, SKINDOWNLOAD_PATH_SIZE, (root.string() + "/skin/").c_str());
    Set("OutputPath", (root.string() + "/out/").c_str());
    char program[1024];
    // The running test program is used as the sample file of the program's folder.
    ASSERT_EQ(Kernel_ProgramPath(program, sizeof program), 1);
    const std::string programFile = std::filesystem::canonical(program).string();
    // A relative name without a folder is taken from the skin folder, so "readme.txt" opens
    // skin/readme.txt. With a folder given it is taken from there, and "game/./notes.txt" arrives
    // without its dot step. Naming a folder does not widen the permission: "outside.txt" with the
    // root as folder is refused, because the root is none of the three folders.
    struct Case {
        std::string file, folder;
        std::string opened; // "" when refused
    } cases[] = {
        {root.string() + "/skin/readme.txt", "", root.string() + "/skin/readme.txt"},
        {"readme.txt", "", root.string() + "/skin/readme.txt"},
        {root.string() + "/out/game/notes.txt", "", root.string() + "/out/game/notes.txt"},
        {"game/./notes.txt", root.string() + "/out", root.string() + "/out/game/notes.txt"},
        {programFile, "", programFile},
        {root.string() + "/skin/../outside.txt", "", ""},
        {"../outside.txt", "", ""},
        {root.string() + "/skin/link.txt", "", ""},
        {root.string() + "/outside.txt", "", ""},
        {"/etc/passwd", "", ""},
        {"outside.txt", root.string(), ""},
        {root.string() + "/skin/missing.txt", "", ""},
    };
    Shell_SetFakeResult(1, 1);
    for (const Case &c : cases) {
        // Clearing the records limits the call count to the current case; the fake result is then
        // set anew.
        Shell_ResetRecords();
        Shell_SetFakeResult(1, 1);
        // The script gets a null handle for opened and refused files alike, so only the recorded
        // call tells the two apart.
        EXPECT_EQ(Run("<ShellExecute><String>" + c.file + "</String><String></String><String>" + c.folder +
                      "</String></ShellExecute>"),
                  "handle:0")
            << c.file;
        if (c.opened.empty()) {
            EXPECT_EQ(Shell_GetCallCount(), 0) << c.file << " must be refused";
            continue;
        }
        ShellCallRecord call;
        ASSERT_EQ(Shell_GetCallCount(), 1) << c.file;
        Shell_GetCall(0, &call);
        EXPECT_STREQ(call.operation, "open");
        EXPECT_EQ(std::string(call.target), c.opened) << c.file;
    }
    std::string tooLong(400, 'a');
    Shell_ResetRecords();
    Shell_SetFakeResult(1, 1);
    Run("<ShellExecute><String>" + root.string() + "/skin/" + tooLong + "</String><String></String><String>"
        "</String></ShellExecute>");
    EXPECT_EQ(Shell_GetCallCount(), 0) << "a cut text is refused";
    Shell_ResetRecords();
    std::filesystem::remove_all(root);
}

// The event callback as the program sets it: "initialized" gives the icons to the
// window OnInitialized recorded.
int GiveIconsOnInitialized(SkinDownloadStruct *object, void *context, int32_t event)
{
    // The event is noted before it is handled, so the list also shows calls whose handling did
    // nothing. Events other than "initialized" are answered with 1.
    static_cast<std::vector<int32_t> *>(context)->push_back(event);
    return event == SKINDOWNLOAD_EVENT_INITIALIZED ? SkinDownload_SetWindowIcons(object) : 1;
}

TEST_F(SkinScript, OnInitializedRecordsTheFirstDialogsWindowWhichGetsTheIcons)
{
    std::vector<int32_t> events;
    SkinDownload_SetEventCallback(object, GiveIconsOnInitialized, &events);
    Bitmap_Create(&object->largeIcon);
    // The two sizes differ from each other and from 0, so the window inspection can tell large
    // icon, small icon and no icon apart.
    Bitmap_SetSize(object->largeIcon, 48, 48);
    Bitmap_Create(&object->smallIcon);
    Bitmap_SetSize(object->smallIcon, 16, 16);
    EXPECT_EQ(Run("<OnInitialized/>"), "bool:TRUE");
    EXPECT_EQ(object->mainWindow, nullptr) << "no control yet";
    // With icons present but no main window there is nothing to set, and that counts as success.
    // The callback returns this value, so OnInitialized also succeeds on a skin without dialogs.
    EXPECT_EQ(SkinDownload_SetWindowIcons(object), 1);

    XMLStruct *skinDocument = nullptr;
    Skin_GetXML(object->skin, &skinDocument);
    XML_Parse(skinDocument, "<Application><Dialog><Object Name=\"Main\" Type=\"Dialog\"><Width>40</Width>"
                            "<Height>30</Height></Object><Object Name=\"Other\" Type=\"Dialog\"/></Dialog>"
                            "</Application>");
    // The order of creation decides which dialog is the first. Each control is kept in a script
    // variable of its own name, through which Main is fetched and disposed of further down.
    for (const char *name : {"Main", "Other"})
        ASSERT_EQ(Run(std::string("<SetVar><String>") + name + "</String><Skin_CreateControl><String>" + name +
                      "</String></Skin_CreateControl></SetVar>"),
                  "type:12");
    EXPECT_EQ(Run("<OnInitialized><Bogus/></OnInitialized>"), "bool:TRUE") << "children are ignored";
    // One event for each OnInitialized and none from creating the controls.
    EXPECT_EQ(events, (std::vector<int32_t>{SKINDOWNLOAD_EVENT_INITIALIZED, SKINDOWNLOAD_EVENT_INITIALIZED}));

    DisplayStruct *display = object->windowManagerRecord->display;
    ASSERT_EQ(Headless_GetWindowCount(display), 2);
    DisplayWindowStruct *first = Headless_GetWindow(display, 0);
    ASSERT_NE(object->mainWindow, nullptr);
    // mainWindow is stored as an untyped pointer; the cast gives access to the display handle,
    // which is compared with the first window of the headless display.
    EXPECT_EQ(static_cast<WindowStruct *>(object->mainWindow)->handle, first);
    HeadlessWindowInfo main = {}, other = {};
    Headless_GetWindowInfo(first, &main);
    Headless_GetWindowInfo(Headless_GetWindow(display, 1), &other);
    // The width from the skin document confirms that the window at index 0 is Main and not Other.
    EXPECT_EQ(main.width, 40);
    EXPECT_TRUE(main.bigIconWidth == 48 && main.bigIconHeight == 48);
    EXPECT_TRUE(main.smallIconWidth == 16 && main.smallIconHeight == 16);
    EXPECT_TRUE(other.bigIconWidth == 0 && other.smallIconWidth == 0) << "only the main window";

    // Once its dialog ended, the recorded window is left alone.
    ASSERT_EQ(Run("<Object_Dispose><GetVar><String>Main</String></GetVar></Object_Dispose>"), "bool:TRUE");
    ASSERT_EQ(Headless_GetWindowCount(display), 1);
    // The object has not been told of a new main window yet, so this call meets a record whose
    // dialog is gone and must still return 1.
    EXPECT_EQ(SkinDownload_SetWindowIcons(object), 1);
    EXPECT_EQ(Run("<OnInitialized/>"), "bool:TRUE");
    // Other has moved up to index 0 after Main was disposed of, and running OnInitialized again
    // replaces the old record with it.
    EXPECT_EQ(static_cast<WindowStruct *>(object->mainWindow)->handle, Headless_GetWindow(display, 0))
        << "the next first dialog is the main window now";
}

} // namespace
