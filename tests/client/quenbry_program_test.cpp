// The quenbry program itself, run as a child on the headless display: where its skin
// comes from (a folder, a skin archive, an archive appended to a copy of the program,
// none at all), "dynamic.xml" against the trailing options block, the block's window
// and key, the start-up and shut-down order in its debug log, a dialog shown by
// Application.Main, a second instance, and the window icons as a second X client
// reads them from the program's dialog under Xvfb.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/shell.h"
#include "support/built_files.h"
#include "support/wait_until.h"
#include "support/xvfb.h"

namespace fs = std::filesystem;

extern char **environ;

namespace {

using built_files::Built;
using built_files::ReadText;

// A close request to one window, as a window manager sends it (WM_DELETE_WINDOW),
// made through Xlib from Python: xdotool has no such command.
const char CloseRequestScript[] = R"(import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]
d = x.XOpenDisplay(None)
if not d:
    sys.exit(2)
e = Event()
e.client.type = 33  # ClientMessage
e.client.window = int(sys.argv[1])
e.client.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
e.client.format = 32
e.client.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
sent = x.XSendEvent(d, e.client.window, 0, 0, ctypes.byref(e))
x.XFlush(d)
sys.exit(0 if sent else 1)
)";

// The icon records of an xprop listing of _NET_WM_ICON ("= w, h, pixels..., w, h,
// ..."): each as "WxH" and whether every pixel is the given ARGB value.
std::set<std::string> IconRecords(const std::string &listing, uint64_t pixel, bool *allPixel)
{
    std::set<std::string> records;
    *allPixel = true;
    size_t equals = listing.find('=');
    if (equals == std::string::npos)
        return records;
    std::vector<uint64_t> values;
    std::stringstream in(listing.substr(equals + 1));
    for (std::string item; std::getline(in, item, ',');)
        values.push_back(std::stoull(item));
    for (size_t at = 0; at + 2 <= values.size();) {
        uint64_t width = values[at], height = values[at + 1];
        at += 2;
        if (at + width * height > values.size()) {
            records.insert("short record");
            break;
        }
        for (uint64_t i = 0; i < width * height; i++)
            *allPixel = *allPixel && values[at + i] == pixel;
        at += width * height;
        records.insert(std::to_string(width) + "x" + std::to_string(height));
    }
    return records;
}

// A child process ended by its own pid when the test leaves early.
struct ChildProcess {
    pid_t pid = -1;
    int status = -1;
    bool Ended()
    {
        if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid)
            pid = -1;
        return pid <= 0;
    }
    ~ChildProcess()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, &status, 0);
        }
    }
};

class QuenbryProgram : public ::testing::Test {
protected:
    fs::path dir;
    std::string uniqueName = "QuenbryTest-" + std::to_string(getpid());
    std::string output; // the child's standard output and error

    void SetUp() override
    {
        char pattern[] = "/tmp/quenbry-program-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        fs::copy_file(Built("quenbry"), dir / "quenbry");
        fs::create_directories(dir / "Skin");
        Write("Skin/main.lst", "Skin.xml\n");
        Write("Skin/SKIN.XML", "<?xml version=\"1.0\"?><Application><Options><UniqueName>" + uniqueName +
                                   "</UniqueName></Options><Scripts><Script Name=\"Application.Main\"><True/>"
                                   "</Script></Scripts></Application>");
    }
    void TearDown() override { fs::remove_all(dir); }

    void Write(const std::string &name, const std::string &text, bool append = false)
    {
        std::ofstream(dir / name, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << text;
    }
    int Shell(const std::string &command)
    {
        int status = std::system(("cd " + dir.string() + " && " + command + " >output.txt 2>&1").c_str());
        output = ReadText(dir / "output.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void Pack(const std::string &arguments)
    {
        ASSERT_EQ(Shell("timeout 20 " + Built("tests/skinpack") + " " + arguments), 0) << output;
    }
    // Runs the program (or a copy) with the log switch; its exit code.
    int Start(const std::string &arguments, const char *program = "quenbry", const std::string &environment = "")
    {
        return Shell(environment + " QUENBRY_DISPLAY=headless timeout 30 ./" + program + " -debug " + arguments);
    }
    std::string Log() { return ReadText(dir / "debug.log"); }
    bool Logged(const std::string &text) { return Log().find(text) != std::string::npos; }
    // Each line in the debug log, in this order.
    void ExpectLoggedInOrder(std::initializer_list<const char *> lines)
    {
        std::string log = Log();
        size_t at = 0;
        for (const char *line : lines) {
            size_t found = log.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << "\n" << log;
            if (found != std::string::npos)
                at = found;
        }
    }
    // A skin whose Application.Main shows the dialog "Main" as a modal run and then
    // ends it; its OnLoad records the main window. With closeAfter the dialog's timer
    // ends the run after that many seconds, else only a close request does. The
    // window icons come from a red "logo.ico" of 48, 32 and 16 pixels.
    void WriteDialogSkin(const char *closeAfter)
    {
        std::string timer = closeAfter ? std::string("<SetVar><String>Timer</String><Skin_SetTimer><String>Main.Finish"
                                                     "</String><Float64>") +
                                             closeAfter + "</Float64></Skin_SetTimer></SetVar>"
                                       : "";
        Write("Skin/SKIN.XML",
              "<?xml version=\"1.0\"?><Application><Options><UniqueName>" + uniqueName +
                  "</UniqueName></Options><Dialog><Object Name=\"Main\" Type=\"Dialog\"><Width>64</Width>"
                  "<Height>48</Height></Object></Dialog><Scripts>"
                  "<Script Name=\"Application.Main\"><SetVar><String>Main</String><Skin_CreateControl>"
                  "<String>Main</String></Skin_CreateControl></SetVar>"
                  "<Control_ShowModal><GetVar><String>Main</String></GetVar><Null/></Control_ShowModal>"
                  "<Debug_Print><String>Main dialog ended</String></Debug_Print>"
                  "<Object_Dispose><GetVar><String>Main</String></GetVar></Object_Dispose></Script>"
                  "<Script Name=\"Main.OnLoad\"><OnInitialized/><Debug_Print><String>Main dialog shown</String>"
                  "</Debug_Print>" + timer + "</Script>"
                  "<Script Name=\"Main.Finish\"><Skin_KillTimer><GetVar><String>Timer</String></GetVar>"
                  "</Skin_KillTimer><Control_EndModal><Skin_FindControl><String>Main</String></Skin_FindControl>"
                  "<Int32>0</Int32></Control_EndModal></Script></Scripts></Application>");
        ASSERT_EQ(Shell("timeout 20 /usr/bin/convert -size 48x48 xc:red -define icon:auto-resize=48,32,16 "
                        "Skin/logo.ico"),
                  0)
            << output;
    }
};

TEST_F(QuenbryProgram, FolderSkinStartsAndShutsDownInOrder)
{
    ASSERT_EQ(Start("-skin Skin"), 0) << output;
    ExpectLoggedInOrder({
        "Memory Init",                    // runtime with memory tracking
        "Quenbry Version 1.9.1.9 5859",   // alert channel: the banner
        "Running on ",
        "Torrent Agent: -ZC0082-",        // engine manager
        "Torrent Agent: -QY1919-",        // the application's peer id prefix
        "Loading skin from source [",     // application object, then the skin
        "Loading main.lst / 9B",
        "Loading skin.xml / ",
        "Unable to locate default icon",  // icons
        "Failed to load (disk) [dynamic.xml]",
        "Running Application.Main",       // after the unique name and the lock
        "Application.Main returned",
        "Memory Remove",                  // leak report
        "Successful Exit...",
    });
    EXPECT_FALSE(Logged("Not all memory was free'd")) << Log();
    EXPECT_FALSE(Logged("Dynamic meta detected")); // no block read from a folder
}

TEST_F(QuenbryProgram, DialogShownByApplicationMainEndsInOrderWithNothingLeaked)
{
    WriteDialogSkin("0.1");
    ASSERT_EQ(Start("-skin Skin"), 0) << output;
    ExpectLoggedInOrder({
        "Memory Init",
        "Quenbry Version 1.9.1.9 5859",
        "Torrent Agent: -QY1919-",
        "Loading skin.xml / ",
        "Loading logo.ico / ",
        "Failed to load (disk) [dynamic.xml]",
        "Running Application.Main",
        "Main dialog shown",              // the modal run began and recorded the main window
        "Main dialog ended",              // the dialog's timer ended the run
        "Application.Main returned",
        "Memory Remove",
        "Successful Exit...",
    });
    EXPECT_FALSE(Logged("Unable to locate default icon"));
    EXPECT_FALSE(Logged("Not all memory was free'd")) << Log();
}

TEST_F(QuenbryProgram, DialogUnderXvfbCarriesTheIconsAndEndsOnACloseRequest)
{
    WriteDialogSkin(nullptr);
    Write("close.py", CloseRequestScript);
    XvfbServer server;
    ASSERT_TRUE(server.Start(320, 240, false));
    ChildProcess program;
    std::string command = "cd " + dir.string() + " && exec env -u QUENBRY_DISPLAY DISPLAY=" + server.display +
                          " timeout 20 ./quenbry -debug -skin Skin >output.txt 2>&1";
    const char *argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&program.pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ), 0);

    // Whichever of the program's windows carries icons is its dialog.
    std::string window, icons;
    EXPECT_TRUE(WaitUntil(
        10000, [&] { return !window.empty() || program.Ended(); },
        [&] {
            std::string ids;
            server.Run("xdotool search --class NativeRenderSiteClass", &ids);
            std::stringstream list(ids);
            for (std::string id; list >> id && window.empty();) {
                std::string listing;
                server.Run("xprop -id " + id + " -f _NET_WM_ICON 32c ' = $0+' _NET_WM_ICON", &listing);
                bool unused = false;
                if (IconRecords(listing, 0, &unused).size() == 2)
                    window = id, icons = listing;
            }
        },
        20))
        << "no window with two icons\n" << ReadText(dir / "output.txt");
    ASSERT_FALSE(window.empty()) << Log();
    bool red = false;
    EXPECT_EQ(IconRecords(icons, 0xFFFF0000u, &red), (std::set<std::string>{"48x48", "16x16"})) << icons;
    EXPECT_TRUE(red) << "every icon pixel opaque red\n" << icons.substr(0, 200);

    ASSERT_EQ(server.Run("/usr/bin/python3 " + (dir / "close.py").string() + " " + window), 0);
    ASSERT_TRUE(WaitUntil(10000, [&] { return program.Ended(); }, 10)) << "the close request did not end the run";
    ASSERT_TRUE(WIFEXITED(program.status));
    EXPECT_EQ(WEXITSTATUS(program.status), 0) << ReadText(dir / "output.txt");
    ExpectLoggedInOrder({"Running Application.Main", "Main dialog shown", "Main dialog ended",
                         "Application.Main returned", "Successful Exit..."});
    EXPECT_FALSE(Logged("Not all memory was free'd")) << Log();
}

TEST_F(QuenbryProgram, NoSkinEndsWithExitCode1)
{
    EXPECT_EQ(Start(""), 1);
    EXPECT_TRUE(Logged("Unable to load the skin"));
    EXPECT_FALSE(Logged("Running Application.Main"));
    EXPECT_EQ(Start("-skin Missing"), 1);
    EXPECT_EQ(Start("-skin missing.zip"), 1);
}

TEST_F(QuenbryProgram, SkinArchiveAndArchiveAppendedToTheProgram)
{
    Pack("zip skin.zip --folder Skin");
    ASSERT_EQ(Start("-skin skin.zip"), 0) << output;
    EXPECT_TRUE(Logged("Loading skin from source [" + (dir / "skin.zip").string() + "]") ||
                Logged("skin.zip]"));
    EXPECT_TRUE(Logged("Loading skin.xml / "));
    Pack("append packed quenbry skin.zip");
    Pack("block packed UniqueName=" + uniqueName + "-block");
    ASSERT_EQ(Start("", "packed"), 0) << output;
    EXPECT_TRUE(Logged("Dynamic meta detected"));
    EXPECT_TRUE(Logged("Trailing block option [UniqueName]"));
    EXPECT_FALSE(Logged(uniqueName + "-block")); // option names only, never values
    EXPECT_FALSE(Logged("Not all memory was free'd"));
}

TEST_F(QuenbryProgram, DynamicXmlWinsOverTheBlockEvenUnparsed)
{
    Write("Skin/dynamic.xml", "<<< not xml");
    Pack("zip skin.zip --folder Skin");
    Pack("append packed quenbry skin.zip");
    Pack("block packed UniqueName=other");
    ASSERT_EQ(Start("", "packed"), 0) << output;
    EXPECT_TRUE(Logged("Dynamic xml detected [Size: 11 Loaded: 0]")) << Log();
    EXPECT_FALSE(Logged("Dynamic meta detected"));
}

TEST_F(QuenbryProgram, BlockIsLookedForInTheLast10240Bytes)
{
    Pack("zip skin.zip --folder Skin");
    for (int distance : {10240, 10241}) {
        SCOPED_TRACE(distance);
        Pack("append packed quenbry skin.zip");
        size_t tagAt = fs::file_size(dir / "packed");
        Pack("block packed Language=Block");
        // Bytes after the block move its tag to the given distance from the end.
        size_t blockLength = fs::file_size(dir / "packed") - tagAt;
        Write("packed", std::string(static_cast<size_t>(distance) - blockLength, ' '), true);
        ASSERT_EQ(Start("", "packed"), 0) << output;
        EXPECT_EQ(Logged("Dynamic meta detected"), distance == 10240) << Log();
    }
}

TEST_F(QuenbryProgram, BlockEncipheredWithDynamicMetaKey)
{
    Pack("zip skin.zip --folder Skin");
    Pack("append packed quenbry skin.zip");
    Pack("block packed --key Sesame Language=Block");
    ASSERT_EQ(Start("/DynamicMetaKey Sesame", "packed"), 0) << output;
    EXPECT_TRUE(Logged("Trailing block option [Language]")) << Log();
    EXPECT_FALSE(Logged("Sesame"));
    ASSERT_EQ(Start("", "packed"), 0) << output; // the built-in key cannot read it
    EXPECT_TRUE(Logged("Dynamic meta detected"));
    EXPECT_FALSE(Logged("Trailing block option [Language]"));
}

TEST_F(QuenbryProgram, SecondInstanceEndsWithExitCode1AfterItsBox)
{
    int fd = -1, busy = 0;
    ASSERT_EQ(Shell_InstanceLock(uniqueName.c_str(), &fd, &busy), 1);
    // The headless display answers the box by rule and records it.
    Write("answers.txt", "message Only a single instance* -> OK\n");
    EXPECT_EQ(Start("-skin Skin", "quenbry", "QUENBRY_DIALOG_ANSWERS=answers.txt"), 1) << output;
    EXPECT_NE(output.find("message box [" + uniqueName + "] Only a single instance of this application can run"),
              std::string::npos)
        << output;
    EXPECT_FALSE(Logged("Running Application.Main"));
    Shell_InstanceUnlock(&fd);
    EXPECT_EQ(Start("-skin Skin"), 0) << output; // the lock died with its holder's release
}

TEST_F(QuenbryProgram, EmptyOrOverLongUniqueNameEndsWithExitCode1)
{
    EXPECT_EQ(Start("-skin Skin /UniqueName \"\""), 1);
    EXPECT_FALSE(Logged("Running Application.Main"));
    // A name cut to its buffer would lock another instance's name.
    Write("Skin/dynamic.xml", "<?xml version=\"1.0\"?><Application><Options><UniqueName>" + std::string(400, 'n') +
                                  "</UniqueName></Options></Application>");
    EXPECT_EQ(Start("-skin Skin"), 1);
    EXPECT_TRUE(Logged("Unique name too long"));
}

TEST_F(QuenbryProgram, OverLongDynamicMetaKeyReadsNoBlock)
{
    Pack("zip skin.zip --folder Skin");
    Pack("append packed quenbry skin.zip");
    std::string key(150, 'k');
    Pack("block packed --key " + key + " Language=Block");
    ASSERT_EQ(Start("/DynamicMetaKey " + key, "packed"), 0) << output;
    EXPECT_TRUE(Logged("Option DynamicMetaKey too long"));
    EXPECT_FALSE(Logged("Trailing block option [Language]"));
}

} // namespace
