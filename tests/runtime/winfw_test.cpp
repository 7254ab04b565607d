// Tests of runtime/winfw: command-line tokens and switches, CRC-32 against zlib,
// the program's and the special folders, dialogs through the rules file, the
// single-instance lock across processes, starting documents, and the stand-ins.
#include "runtime/winfw.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/kernel.h"
#include "platform/shell.h"

// Checks the Windows-like service layer as it behaves on Linux: command-line parsing, checksums,
// folder names, dialogs, the instance lock, starting documents and raw file calls. Plain tables
// cover the pure functions, while the WinFwEnv fixture gives each test that touches the
// environment its own home and runtime folder and puts the variables back afterwards. Paths go
// into and come out of the layer with backslashes, so the tests convert between the two forms.
// Behaviour that depends on separate processes is tested with fork or by spawning this same
// binary, with results passed back through exit codes, a pipe or a file.
extern char **environ;

namespace {

std::string Argument(const char *line, int32_t n)
{
    char out[COMMAND_LINE_TOKEN_SIZE] = "#";
    int found = CommandLine_GetArgument(line, n, out);
    return found ? std::string(out) : std::string("<none>");
}

// A file that cannot be opened gives an empty string, so a missing output shows up as a failed
// comparison.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A private home and runtime folder for one test; the environment is restored.
class WinFwEnv : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Recorded before anything is changed. The flag in the pair tells an unset variable from
        // one set to an empty text, which must be restored differently.
        for (const char *v : variables) {
            const char *value = getenv(v);
            saved.emplace_back(value != nullptr, value ? value : "");
        }
        // An array and not a string literal, because mkdtemp writes the chosen name over the Xs.
        char pattern[] = "/tmp/winfw-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        mkdir((dir + "/home").c_str(), 0700);
        mkdir((dir + "/run").c_str(), 0700);
        setenv("HOME", (dir + "/home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        // With these gone the folder functions fall back to places below HOME, which now lies in
        // the private folder.
        for (const char *v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DESKTOP_DIR",
                              "XDG_DOCUMENTS_DIR", "QUENBRY_DIALOG_ANSWERS"})
            unsetenv(v);
        Shell_ResetRecords();
    }
    void TearDown() override
    {
        // The lock is let go before its folder is removed.
        Instance_UnlockSingle();
        std::filesystem::remove_all(dir);
        // The entries of saved follow the order of variables, so one index serves both.
        for (size_t i = 0; i < saved.size(); i++) {
            if (saved[i].first)
                setenv(variables[i], saved[i].second.c_str(), 1);
            else
                unsetenv(variables[i]);
        }
    }
    void Rules(const std::string &text)
    {
        // The temporary stream closes at the end of the statement, so the rules are completely on
        // disk before they can be read.
        std::ofstream(dir + "/answers") << text;
        setenv("QUENBRY_DIALOG_ANSWERS", (dir + "/answers").c_str(), 1);
        // Starts the dialog records again from 0, so indexes in a test count from its own first
        // dialog.
        Shell_ResetRecords();
    }
    // The private home as the layer would write it, with backslashes, for building expected paths.
    std::string SystemHome() const
    {
        std::string s = dir + "/home";
        for (char &c : s)
            if (c == '/')
                c = '\\';
        return s;
    }
    // PATH and STUB_OUT are not touched by SetUp but are changed by the test with the xdg-open
    // script, so they have to be listed here to be restored.
    static constexpr const char *variables[] = {
        "HOME",           "PATH",           "XDG_RUNTIME_DIR",   "XDG_DATA_HOME",         "XDG_CONFIG_HOME",
        "XDG_CACHE_HOME", "XDG_DESKTOP_DIR", "XDG_DOCUMENTS_DIR", "QUENBRY_DIALOG_ANSWERS", "STUB_OUT"};
    std::string dir;
    std::vector<std::pair<bool, std::string>> saved;
};

} // namespace

// ---- Command line -----------------------------------------------------------------

TEST(CommandLine, ArgumentsTable)
{
    // Token 0 is the program. An empty line still has a token 0, which is empty, but no token 1;
    // the last two rows fix that difference.
    struct {
        const char *line;
        int32_t n;
        const char *expected;
    } cases[] = {
        {"prog.exe \"a b\" c", 0, "prog.exe"},
        {"prog.exe \"a b\" c", 1, "a b"},
        {"prog.exe \"a b\" c", 2, "c"},
        {"prog.exe \"a b\" c", 3, "<none>"},
        {"prog \"\"\"hi\"\"\"", 1, "\"hi\""}, // doubled quotes inside a quoted token
        {"prog \"a\"\"b\"", 1, "a\"b"},
        {"prog \"\" x", 1, ""},              // an empty quoted token still counts
        {"prog \"\" x", 2, "x"},
        {"  prog\t\t-x\r\n", 1, "-x"},       // every character up to 32 separates
        {"\"C:\\Program Files\\q.exe\" -skin \"my skin.zip\"", 0, "C:\\Program Files\\q.exe"},
        {"\"C:\\Program Files\\q.exe\" -skin \"my skin.zip\"", 2, "my skin.zip"},
        {"prog \"unclosed tail", 1, "unclosed tail"},
        {"prog a\"b c\"d", 1, "a\"b c\"d"},  // inner quotes group but stay
        {"", 0, ""},
        {"", 1, "<none>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Argument(c.line, c.n), c.expected) << "[" << c.line << "] " << c.n;
}

TEST(CommandLine, CopyKeepsAtMost319Characters)
{
    std::string line = "prog " + std::string(400, 'x');
    // The long token is cut and still reported as found, not refused.
    EXPECT_EQ(Argument(line.c_str(), 1), std::string(319, 'x'));
}

TEST(CommandLine, CountsAndPositions)
{
    struct {
        const char *line;
        int32_t count;
        // In \"prog \\\"a b\\\" c\" the quote stands at 5, so the token starts at 6. With no token
        // 1 the offset is the end of the line: 4 for \"prog\", 7 with three spaces after it.
        int32_t skip; // offset of token 1
    } cases[] = {
        {"", 1, 0},
        {"   ", 1, 3},
        {"prog", 1, 4},
        {"prog   ", 1, 7},
        {"prog a", 2, 5},
        {"prog \"a b\" c", 3, 6}, // after the opening quote
        {"\"my prog\" x y z", 4, 10},
    };
    for (const auto &c : cases) {
        int32_t count = -1;
        EXPECT_EQ(CommandLine_CountTokens(c.line, &count), 1);
        EXPECT_EQ(count, c.count) << c.line;
        const char *position = nullptr;
        EXPECT_EQ(CommandLine_SkipProgram(c.line, &position), 1);
        EXPECT_EQ(position - c.line, c.skip) << c.line;
    }
    int32_t start = -1, end = -1, count = -1;
    EXPECT_EQ(CommandLine_GetToken("prog \"a b\" c", 1, &start, &end, &count), 1);
    EXPECT_EQ(start, 6);
    // The end is the index of the last character, not one past it: a, space and b stand at 6, 7
    // and 8.
    EXPECT_EQ(end, 8);
    // The count covers the tokens up to the one asked for, so 2 for token 1. When the token does
    // not exist, as with 7 below, the whole line has been read and the count is the total of 3.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(CommandLine_GetToken("prog \"a b\" c", 7, &start, &end, &count), 0);
    EXPECT_EQ(count, 3);
}

TEST(CommandLine, SwitchesTable)
{
    // A switch is one dash or slash at the start of a token, followed by the whole word in either
    // case. A slash inside a path therefore does not count, nor does a longer word or a double
    // dash.
    struct {
        const char *line;
        const char *word;
        int found;
    } cases[] = {
        {"prog -DEBUG", "debug", 1},
        {"prog /debug x", "debug", 1},
        {"prog\t-debug\n", "debug", 1},
        {"-debug", "debug", 1},
        {"prog -debugger", "debug", 0},
        {"prog debug", "debug", 0},
        {"prog --debug", "debug", 0},
        {"prog -skin /home/me/skins/unique", "unique", 0}, // a path, not a switch
        {"prog -skin C:/skins/debug x", "debug", 0},
        {"prog -append -timestamp", "timestamp", 1},
        {"prog -", "", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CommandLine_HasSwitch(c.line, c.word), c.found) << c.line << " / " << c.word;
}

TEST(CommandLine, SkinSwitchValue)
{
    struct {
        const char *line;
        const char *expected;
    } cases[] = {
        {"prog -skin myskin.zip", "myskin.zip"},
        {"prog /SKIN \"my skin.zip\" -debug", "my skin.zip"},
        {"prog -skinny x", "<none>"},
        {"prog -skin", "<none>"},
        {"prog skin x", "<none>"},
        {"prog -debug -Skin folder", "folder"},
    };
    for (const auto &c : cases) {
        char out[COMMAND_LINE_TOKEN_SIZE] = "#";
        int found = CommandLine_GetSwitchValue(c.line, out);
        EXPECT_EQ(found ? std::string(out) : std::string("<none>"), c.expected) << c.line;
        // A missing switch or value must also clear the buffer, so the # may not survive.
        if (!found) {
            EXPECT_STREQ(out, "");
        }
    }
}

// Runs only as the child of CommandLine.OwnCommandLineGivesTheArgumentsBack.
TEST(CommandLineChild, WritesItsCommandLine)
{
    // The variable is set by the parent alone, so in an ordinary run of the suite this test skips
    // itself.
    const char *out = getenv("QUENBRY_CHILD_OUT");
    if (!out)
        GTEST_SKIP() << "runs only as a child process";
    char line[COMMAND_LINE_SIZE];
    ASSERT_EQ(CommandLine_Get(line), 1);
    std::ofstream(out) << line;
}

TEST(CommandLine, OwnCommandLineGivesTheArgumentsBack)
{
    char pattern[] = "/tmp/winfw-cmd-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string outFile = std::string(pattern) + "/line";
    std::string filter = "--gtest_filter=CommandLineChild.WritesItsCommandLine";
    // Chosen to need quoting when joined into one line: a space, an inner quote, an empty argument
    // and a tab. Splitting the line again must give the same pieces.
    std::vector<std::string> arguments = {"/proc/self/exe", filter, "a b", "q\"uote", "", "plain", "tab\there",
                                          "-skin", "my skin.zip"};
    std::vector<char *> argv;
    // argv points into these strings, so the vector must not change until the child has been
    // spawned.
    for (auto &a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string env = "QUENBRY_CHILD_OUT=" + outFile;
    // This is the child's entire environment; nothing is inherited from the parent.
    std::vector<char *> envp = {env.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string line = ReadFile(outFile);
    // Removed before the checks that can end the test early, so that a failure there leaves no
    // folder behind.
    std::filesystem::remove_all(pattern);
    int32_t count = 0;
    CommandLine_CountTokens(line.c_str(), &count);
    ASSERT_EQ(count, static_cast<int32_t>(arguments.size())) << line;
    // Starts at 1, because the program's own name need not match the argv[0] given here.
    for (size_t i = 1; i < arguments.size(); i++)
        EXPECT_EQ(Argument(line.c_str(), static_cast<int32_t>(i)), arguments[i]) << line;
    char value[COMMAND_LINE_TOKEN_SIZE];
    EXPECT_EQ(CommandLine_GetSwitchValue(line.c_str(), value), 1);
    EXPECT_STREQ(value, "my skin.zip");
}

// ---- CRC-32 -----------------------------------------------------------------------

TEST(Crc32, KnownValues)
{
    // The usual check value for CRC-32, which fixes polynomial, bit order and final inversion in
    // one go.
    EXPECT_EQ(Crc32_Buffer("123456789", 9), 0xCBF43926u);
    // A null pointer is accepted together with length 0.
    EXPECT_EQ(Crc32_Buffer(nullptr, 0), 0u);
    uint32_t lower = 0, upper = 0, exact = 0;
    // The return value is the length and the checksum comes through the pointer. With 0 as second
    // argument letters are folded to upper case first, so abc and ABC give the checksum of ABC.
    EXPECT_EQ(Crc32_String("abc", 0, &lower), 3);
    EXPECT_EQ(Crc32_String("ABC", 0, &upper), 3);
    EXPECT_EQ(lower, upper);
    EXPECT_EQ(lower, Crc32_Buffer("ABC", 3));
    EXPECT_EQ(Crc32_String("abc", 1, &exact), 3);
    EXPECT_EQ(exact, Crc32_Buffer("abc", 3));
    EXPECT_EQ(Crc32_String("abc", 2, &exact), 3); // only 1 keeps the case
    EXPECT_EQ(exact, upper);
    EXPECT_EQ(Crc32_String("", 1, &exact), 0);
    EXPECT_EQ(exact, 0u);
    EXPECT_EQ(Crc32_String("\xC3\xA9", 0, &exact), 2); // bytes above 127 are not folded
    EXPECT_EQ(exact, Crc32_Buffer("\xC3\xA9", 2));
}

TEST(Crc32, MatchesZlibAtEveryLengthAndAlignment)
{
    // The fixed seed keeps the data the same on each run.
    std::mt19937 random(12345);
    std::vector<unsigned char> data(70000);
    for (auto &b : data)
        b = static_cast<unsigned char>(random());
    // Eight start offsets with lengths from 0 to 300 cover short heads and tails around any step
    // of up to eight bytes.
    for (int32_t offset = 0; offset < 8; offset++)
        for (int32_t length = 0; length <= 300; length++)
            ASSERT_EQ(Crc32_Buffer(data.data() + offset, length),
                      crc32(0, data.data() + offset, static_cast<uInt>(length)))
                << offset << "/" << length;
    // A long run from an odd offset; 3 + 65541 stays within the 70000 bytes.
    EXPECT_EQ(Crc32_Buffer(data.data() + 3, 65536 + 5), crc32(0, data.data() + 3, 65536 + 5));
}

TEST(Crc32Death, NegativeLengthIsFatal)
{
    EXPECT_DEATH(Crc32_Buffer("x", -1), "Negative length");
}

// ---- Folders ----------------------------------------------------------------------

TEST(WinFwFolders, ProgramFileAndFolder)
{
    char file[COMMAND_LINE_TOKEN_SIZE], folder[COMMAND_LINE_TOKEN_SIZE], path[COMMAND_LINE_TOKEN_SIZE];
    ASSERT_EQ(Path_GetModuleFile(file), 1);
    EXPECT_EQ(file[0], '\\');
    EXPECT_EQ(strchr(file, '/'), nullptr);
    std::string f = file;
    // Ties the test to an executable named runtime_tests; renaming the binary breaks it.
    EXPECT_EQ(f.substr(f.size() - strlen("\\runtime_tests")), "\\runtime_tests");
    ASSERT_EQ(Path_GetModuleDir(folder), 1);
    ASSERT_EQ(Path_GetModulePath(path, sizeof path), 1);
    // The folder keeps its trailing backslash, since just the bare file name is taken off.
    EXPECT_EQ(std::string(folder), f.substr(0, f.size() - strlen("runtime_tests")));
    EXPECT_STREQ(folder, path);
    char tiny[8] = "x";
    EXPECT_EQ(Path_GetModuleFileName(tiny, sizeof tiny), 0); // refused, not cut
    EXPECT_STREQ(tiny, "");
}

TEST_F(WinFwEnv, SpecialFolders)
{
    std::string home = SystemHome();
    struct {
        int32_t id;
        std::string expected;
    } cases[] = {
        {PATH_FOLDER_START_MENU, home + "\\.local\\share\\applications\\"},
        {PATH_FOLDER_PROGRAM_FILES, home + "\\.local\\opt\\"},
        {PATH_FOLDER_DOCUMENTS, home + "\\Documents\\"},
        {PATH_FOLDER_DESKTOP, home + "\\Desktop\\"},
        {PATH_FOLDER_LOCAL_APPDATA, home + "\\.local\\share\\"},
        {PATH_FOLDER_ROAMING_APPDATA, home + "\\.config\\"},
        {PATH_FOLDER_TEMP, home + "\\.cache\\quenbry\\"},
        {PATH_FOLDER_SYSTEM, "\\usr\\lib\\"},
        {99, home + "\\Desktop\\"},
    };
    // The last row shows that an unknown id gives the desktop folder and still counts as success.
    for (const auto &c : cases) {
        char out[4096] = "#";
        EXPECT_EQ(Path_GetSpecialFolder(c.id, out, sizeof out), 1) << c.id;
        EXPECT_EQ(out, c.expected) << c.id;
    }
    char file[4096], folder[4096], dirOut[COMMAND_LINE_TOKEN_SIZE];
    ASSERT_EQ(Path_GetSpecialFolder(PATH_FOLDER_MODULE_FILE, file, sizeof file), 1);
    ASSERT_EQ(Path_GetSpecialFolder(PATH_FOLDER_MODULE_PATH, folder, sizeof folder), 1);
    ASSERT_EQ(Path_GetModuleDir(dirOut), 1);
    EXPECT_STREQ(folder, dirOut);
    // rfind from position 0 finds the folder at 0 just when the file path begins with it.
    EXPECT_EQ(std::string(file).rfind(folder, 0), 0u);
    // Too small for the path, so the call has to fail and leave an empty text, not the first part
    // of a path.
    char small[12] = "#";
    EXPECT_EQ(Path_GetSpecialFolder(PATH_FOLDER_DESKTOP, small, sizeof small), 0);
    EXPECT_STREQ(small, "");
}

TEST_F(WinFwEnv, TempFolderIsPrivateOrNothing)
{
    char temp[COMMAND_LINE_TOKEN_SIZE];
    ASSERT_EQ(Path_GetTempDir(temp), 1);
    struct stat status;
    ASSERT_EQ(stat((dir + "/home/.cache/quenbry").c_str(), &status), 0);
    // The mask drops the file-type bits, leaving the permissions: the folder was created for its
    // owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    chmod((dir + "/home/.cache/quenbry").c_str(), 0755); // opened to others: refused
    EXPECT_EQ(Path_GetTempDir(temp), 0);
    EXPECT_STREQ(temp, "");
}

TEST(WinFwFolders, AddSlash)
{
    char text[8] = "ab";
    EXPECT_EQ(Path_AddSlash(text, sizeof text), 1);
    EXPECT_STREQ(text, "ab\\");
    // A second call finds the separator already there and adds none, yet reports success.
    EXPECT_EQ(Path_AddSlash(text, sizeof text), 1);
    EXPECT_STREQ(text, "ab\\");
    // Three characters and the terminator fill the array, so there is no room for a separator and
    // the text has to stay as it was.
    char full[4] = "abc";
    EXPECT_EQ(Path_AddSlash(full, sizeof full), 0);
    EXPECT_STREQ(full, "abc");
    char empty[4] = "";
    EXPECT_EQ(Path_AddSlash(empty, sizeof empty), 0);
}

// ---- Dialogs and texts ------------------------------------------------------------

TEST_F(WinFwEnv, MessageBoxAndFolderDialogFollowTheRules)
{
    Rules("message Delete * -> Yes\nfolder /srv/games/\nfolder-cancel\n");
    EXPECT_EQ(Os_MessageBox("Quenbry", "Delete the files?", OS_MB_YESNO), OS_ID_YES);
    // No rule matches this text, and the box then answers 0 instead of a button.
    EXPECT_EQ(Os_MessageBox("Quenbry", "Something else", OS_MB_OK), 0);
    char path[COMMAND_LINE_TOKEN_SIZE] = "";
    EXPECT_EQ(Os_BrowseForFolder(path, "Choose", "\\home\\me\\"), 1);
    EXPECT_STREQ(path, "\\srv\\games\\");
    ShellDialogRecord r;
    // Index 2 is the folder dialog, after the two message boxes at 0 and 1.
    ASSERT_EQ(Shell_GetDialog(2, &r), 1);
    EXPECT_STREQ(r.text, "\\home\\me"); // its trailing separator dropped
    strcpy(path, "kept");
    // The first folder rule was used up by the earlier call, so this one meets folder-cancel: the
    // result is 0 and the caller's path stays untouched.
    EXPECT_EQ(Os_BrowseForFolder(path, "Choose", ""), 0);
    EXPECT_STREQ(path, "kept");
}

TEST(WinFwTexts, LastErrorAndVersion)
{
    char text[COMMAND_LINE_TOKEN_SIZE];
    // Set right before the call, because any library call in between could change errno.
    errno = ENOENT;
    EXPECT_EQ(Os_GetLastErrorText(text), 1);
    EXPECT_STREQ(text, "No such file or directory");
    errno = 99999;
    EXPECT_EQ(Os_GetLastErrorText(text), 0);
    EXPECT_STREQ(text, "Unknown");
    EXPECT_EQ(Os_GetVersionText(text), 1);
    // Just the beginning is compared, as the rest depends on the machine.
    EXPECT_EQ(std::string(text).rfind("Linux ", 0), 0u) << text;
}

// ---- Single instance --------------------------------------------------------------

namespace {
// Runs Instance_LockSingle in a child; exit code: its result, plus 10 when it
// showed the single-instance box, plus 20 for the "unable to lock" box.
int LockInChild(const char *name)
{
    // The child starts as a copy of this process, including its lock state and dialog records, so
    // both are reset before the attempt.
    pid_t child = fork();
    if (child == 0) {
        // Forget the parent's lock as a new process would (the parent keeps it).
        Instance_UnlockSingle();
        Shell_ResetRecords();
        int result = Instance_LockSingle(name);
        ShellDialogRecord r;
        // Result and box are packed into one number: a refused second instance gives 1 + 10 = 11,
        // a lock that cannot be made gives 0 + 20 = 20.
        int code = result;
        if (Shell_GetDialog(0, &r)) {
            if (strcmp(r.text, "Only a single instance of this application can run") == 0 &&
                strcmp(r.caption, name) == 0)
                code += 10;
            if (strcmp(r.text, "Unable to lock instance count") == 0)
                code += 20;
        }
        // _exit skips the exit handlers and static destructors copied from the test process.
        _exit(code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // -1 stands for a child that was killed, so it cannot be mistaken for a result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
} // namespace

TEST_F(WinFwEnv, SecondInstanceIsToldAndEnds)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        char answer = Instance_LockSingle("Quenbry") == 0 ? 'L' : 'F';
        (void)!write(ready[1], &answer, 1);
        // Keeps the holder alive, and with it the lock, until the parent kills it.
        pause();
        _exit(0);
    }
    char answer = 0;
    // Blocks until the holder has tried to lock, so the attempts below cannot come too early.
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'L');
    EXPECT_EQ(LockInChild("Quenbry"), 11);
    // Another name is another lock, even when it begins with the first one.
    EXPECT_EQ(LockInChild("Quenbry-2"), 0);
    kill(holder, SIGKILL);
    // SIGKILL leaves the holder no chance to tidy up; after this wait it is gone, and the lock
    // must be free simply because its owner ended.
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(Instance_LockSingle("Quenbry"), 0);
    EXPECT_EQ(Instance_LockSingle("Quenbry"), 0); // already ours
    EXPECT_EQ(LockInChild("Quenbry"), 11);
    Instance_UnlockSingle();
    EXPECT_EQ(LockInChild("Quenbry"), 0);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(WinFwEnv, LockThatCannotBeMadeLetsTheStartGoOn)
{
    unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::create_directories(dir + "/home/.cache/quenbry");
    // chmod is not subject to the umask, so the folder really is open to others, which makes it
    // unfit for the lock file now that the runtime folder is unset.
    chmod((dir + "/home/.cache/quenbry").c_str(), 0777);
    EXPECT_EQ(LockInChild("Quenbry"), 20);
}

// ---- Starting documents -----------------------------------------------------------

TEST_F(WinFwEnv, ShellExecuteOpensThroughXdgOpen)
{
    std::ofstream(dir + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$STUB_OUT\"\n";
    chmod((dir + "/xdg-open").c_str(), 0755);
    // The private folder comes first, so the script is found before an installed xdg-open.
    setenv("PATH", (dir + ":" + getenv("PATH")).c_str(), 1);
    setenv("STUB_OUT", (dir + "/out").c_str(), 1);
    ShellExecuteBlock block{};
    block.verb = "open";
    block.file = "http://127.0.0.1/page";
    block.flags = SHELL_EXECUTE_SHOW_NORMAL | SHELL_EXECUTE_KEEP_PROCESS;
    ASSERT_EQ(Shell_Execute(&block), 1);
    ASSERT_GT(block.process, 0);
    siginfo_t info;
    // Waits until the script has ended, so its output is complete. WNOWAIT leaves the child to be
    // collected later, so the process id stays valid for the release that follows.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(block.process), &info, WEXITED | WNOWAIT), 0);
    Shell_ReleaseProcess(&block.process);
    EXPECT_EQ(ReadFile(dir + "/out"), "http://127.0.0.1/page\n");
    // Without KEEP_PROCESS nothing is handed back.
    Shell_SetFakeResult(1, 1);
    block.flags = SHELL_EXECUTE_SHOW_NORMAL;
    ASSERT_EQ(Shell_Execute(&block), 1);
    EXPECT_EQ(block.process, 0);
}

TEST_F(WinFwEnv, ElevationAndUnknownVerbsStartNothing)
{
    Shell_SetFakeResult(1, 1);
    ShellExecuteBlock block{};
    block.file = "\\usr\\bin\\quenbry";
    block.verb = "runas";
    EXPECT_EQ(Shell_Execute(&block), 0);
    block.verb = "print";
    EXPECT_EQ(Shell_Execute(&block), 0);
    block.verb = nullptr;
    block.flags = SHELL_EXECUTE_ELEVATE;
    // Elevation succeeds just when the process already has the rights, so the expectation follows
    // the account that runs the tests.
    EXPECT_EQ(Shell_Execute(&block), Os_IsAdmin() ? 1 : 0);
    ShellCallRecord call;
    // The elevation is record 0, which shows that the two refused verbs before it were not
    // recorded as calls.
    ASSERT_EQ(Shell_GetCall(0, &call), 1);
    EXPECT_STREQ(call.operation, "elevate");
    block.flags = SHELL_EXECUTE_KEEP_PROCESS;
    EXPECT_EQ(Shell_Execute(&block), 1); // the fake opener answers
    ASSERT_EQ(Shell_GetCall(Shell_GetCallCount() - 1, &call), 1);
    EXPECT_STREQ(call.operation, "open");
    // The backslashes of the request have become slashes by the time the opener gets the target.
    EXPECT_STREQ(call.target, "/usr/bin/quenbry");
}

// ---- Firewall -----------------------------------------------------------------------

TEST(WinFwFirewall, ReportsThatThereIsNone)
{
    // Starts as a non-null value that is never dereferenced, so the nullptr afterwards shows that
    // the failed open cleared it.
    FirewallStruct *firewall = reinterpret_cast<FirewallStruct *>(1);
    EXPECT_EQ(Firewall_Open(&firewall), 0);
    EXPECT_EQ(firewall, nullptr);
    EXPECT_EQ(Firewall_Close(&firewall), 1);
    // The calls below treat a null firewall as fatal, so an empty struct is passed to reach their
    // plain answer of 0.
    FirewallStruct fake{};
    // Starts at 1, so the 0 shows that the output is written even though the call fails.
    int listed = 1;
    EXPECT_EQ(Firewall_IsListed(&fake, "\\usr\\bin\\quenbry", &listed), 0);
    EXPECT_EQ(listed, 0);
    EXPECT_EQ(Firewall_Add(&fake, "\\usr\\bin\\quenbry", "Quenbry"), 0);
    EXPECT_EQ(Firewall_Remove(&fake, "\\usr\\bin\\quenbry"), 0);
    EXPECT_DEATH(Firewall_Add(nullptr, "x", "y"), "Pointer is NULL");
}

// These calls have no work to do on this platform but must report success, because 0 would look
// like a failed start.
TEST(WinFwStartUp, ServicesWithNothingToStart)
{
    EXPECT_EQ(Os_InitCommonControls(), 1);
    EXPECT_EQ(Com_Init(), 1);
    EXPECT_EQ(Com_Shutdown(), 1);
    EXPECT_EQ(Icmp_Load(), 1);
    EXPECT_EQ(Icmp_Unload(), 1);
    EXPECT_EQ(Os_PumpMessages(), 1);
    EXPECT_EQ(Console_GetOutputHandle(), STDOUT_FILENO);
}

// ---- File-system wrappers -----------------------------------------------------------

TEST_F(WinFwEnv, FileSystemWrappersAnswerAsTheSystemCallsDo)
{
    std::string base = dir;
    for (char &c : base)
        if (c == '/')
            c = '\\';
    std::string sub = base + "\\sub", a = base + "\\a.txt", b = base + "\\b.txt";
    EXPECT_EQ(Dir_CreateRaw(sub.c_str()), 0);
    // Results follow the system calls, 0 or -1 with the reason in errno, unlike the 1 and 0 used
    // by most of this layer.
    EXPECT_EQ(Dir_CreateRaw(sub.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    int fd = File_OpenRaw(a.c_str(), KERNEL_OPEN_WRITE | KERNEL_OPEN_CREATE, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    std::ofstream(dir + "/b.txt") << "keep";
    // The target exists, so the rename must fail and leave its content alone; after the delete the
    // same call succeeds.
    EXPECT_EQ(File_RenameRaw(a.c_str(), b.c_str()), -1); // never replaces
    EXPECT_EQ(ReadFile(dir + "/b.txt"), "keep");
    EXPECT_EQ(File_DeleteRaw(b.c_str()), 0);
    EXPECT_EQ(File_RenameRaw(a.c_str(), b.c_str()), 0);
    KernelStatStruct status;
    ASSERT_EQ(File_StatRaw(b.c_str(), &status), 0);
    EXPECT_EQ(status.size, 3u);
    EXPECT_EQ(File_StatRaw(a.c_str(), &status), -1);
    EXPECT_EQ(File_OpenRaw(a.c_str(), KERNEL_OPEN_READ, 0), -1);
    EXPECT_EQ(Dir_RemoveRaw(sub.c_str()), 0);
    uint64_t free = 0;
    EXPECT_EQ(Disk_GetFreeSpace(base.c_str(), &free), 1);
    EXPECT_GT(free, 0u);
    KernelFolderWalkStruct *walk = nullptr;
    // Closing a walk that was not opened counts as success.
    EXPECT_EQ(Find_Close(&walk), 1);
}

TEST(WinFwFolders, CurrentFolder)
{
    char current[COMMAND_LINE_TOKEN_SIZE];
    ASSERT_EQ(Path_GetCurrentDir(current), 1);
    // With a null buffer the C library allocates the result, so it has to be freed here once
    // copied.
    char *cwd = getcwd(nullptr, 0);
    std::string expected = std::string(cwd) + "/";
    free(cwd);
    for (char &c : expected)
        if (c == '/')
            c = '\\';
    EXPECT_EQ(current, expected);
}
