// Tests of platform/shell: XDG folders, xdg-open through a stub on PATH, the
// instance lock across processes, the firewall stand-ins and the dialog rules.
#include "platform/shell.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Makes a folder of its own for each caller, under TMPDIR or, when that is unset or empty, under
// /tmp.
std::string MakeTempDir()
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/shell-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable copy, and the terminator has to be
    // added by hand.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    EXPECT_NE(mkdtemp(buffer.data()), nullptr);
    return buffer.data();
}

// The temporary stream is closed before chmod, so a script is complete and no longer open for
// writing when it is run. Setting the mode separately also keeps the umask from changing it.
void WriteFile(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, so a stub that did not run shows up as a
// failed comparison.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Folder(ShellFolder folder)
{
    char out[4096];
    EXPECT_EQ(Shell_GetFolder(folder, out, sizeof out), 1);
    return out;
}

// Variables the tests change or must not inherit. ShellEnv saves them in this order and restores
// them by index, so saved[i] belongs to shellVariables[i].
const char *const shellVariables[] = {"HOME",          "PATH",           "STUB_OUT",
                                      "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                      "XDG_RUNTIME_DIR", "XDG_DESKTOP_DIR", "XDG_DOCUMENTS_DIR",
                                      "QUENBRY_DIALOG_ANSWERS"};

// A private home and XDG environment for each test; the environment is restored
// afterwards.
class ShellEnv : public ::testing::Test {
  protected:
    void SetUp() override
    {
        for (const char *v : shellVariables) {
            const char *value = getenv(v);
            // The flag tells an unset variable from an empty one, so that TearDown can unset it
            // again instead of leaving it empty.
            saved.emplace_back(value != nullptr, value ? value : "");
            // PATH is kept because the stub scripts need the system's own commands.
            if (strcmp(v, "PATH") != 0)
                unsetenv(v);
        }
        dir = MakeTempDir();
        mkdir((dir + "/home").c_str(), 0700);
        // The trailing '/' is deliberate; the folder tests check that it does not end up in the
        // results.
        setenv("HOME", (dir + "/home/").c_str(), 1);
        // Reset after the variables are cleared, so that no dialog rules or records from outside
        // the test remain.
        Shell_ResetRecords();
        Shell_SetDialogHooks(nullptr);
    }
    void TearDown() override
    {
        std::filesystem::remove_all(dir);
        for (size_t i = 0; i < saved.size(); i++) {
            if (saved[i].first)
                setenv(shellVariables[i], saved[i].second.c_str(), 1);
            else
                unsetenv(shellVariables[i]);
        }
    }
    std::string dir;
    std::vector<std::pair<bool, std::string>> saved;
};

} // namespace

TEST_F(ShellEnv, FoldersFollowXdgDefaultsAndStandIns)
{
    std::string home = dir + "/home";
    EXPECT_EQ(Folder(SHELL_FOLDER_HOME), home); // the trailing '/' of $HOME is dropped
    EXPECT_EQ(Folder(SHELL_FOLDER_DESKTOP), home + "/Desktop");
    EXPECT_EQ(Folder(SHELL_FOLDER_DOCUMENTS), home + "/Documents");
    EXPECT_EQ(Folder(SHELL_FOLDER_DATA), home + "/.local/share");
    EXPECT_EQ(Folder(SHELL_FOLDER_CONFIG), home + "/.config");
    EXPECT_EQ(Folder(SHELL_FOLDER_CACHE), home + "/.cache");
    EXPECT_EQ(Folder(SHELL_FOLDER_START_MENU), home + "/.local/share/applications");
    EXPECT_EQ(Folder(SHELL_FOLDER_PROGRAMS), home + "/.local/opt");
    EXPECT_EQ(Folder(SHELL_FOLDER_SYSTEM_ROOT), "/usr");
    EXPECT_EQ(Folder(SHELL_FOLDER_SYSTEM_LIBS), "/usr/lib");
}

// Follows the order of precedence: an XDG variable beats user-dirs.dirs, and the file beats the
// default. The relative XDG_CACHE_HOME counts as unset and gives .cache under the home folder.
TEST_F(ShellEnv, FoldersTakeXdgVariablesAndUserDirs)
{
    setenv("XDG_DATA_HOME", "/data/x", 1);
    setenv("XDG_CACHE_HOME", "relative/ignored", 1); // XDG: relative values are invalid
    setenv("XDG_CONFIG_HOME", (dir + "/cfg").c_str(), 1);
    mkdir((dir + "/cfg").c_str(), 0700);
    // $HOME inside the file is replaced by the home folder without its trailing '/', so the
    // desktop becomes dir/home/Schreibtisch. The file is looked for in the config folder set
    // above.
    WriteFile(dir + "/cfg/user-dirs.dirs", "# written by xdg-user-dirs-update\n"
                                           "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                           "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
    EXPECT_EQ(Folder(SHELL_FOLDER_DATA), "/data/x");
    EXPECT_EQ(Folder(SHELL_FOLDER_START_MENU), "/data/x/applications");
    EXPECT_EQ(Folder(SHELL_FOLDER_CACHE), dir + "/home/.cache");
    EXPECT_EQ(Folder(SHELL_FOLDER_CONFIG), dir + "/cfg");
    EXPECT_EQ(Folder(SHELL_FOLDER_DESKTOP), dir + "/home/Schreibtisch");
    EXPECT_EQ(Folder(SHELL_FOLDER_DOCUMENTS), "/srv/docs");
    // Takes effect on the next call, so the earlier answer from the file is not kept.
    setenv("XDG_DESKTOP_DIR", "/override", 1);
    EXPECT_EQ(Folder(SHELL_FOLDER_DESKTOP), "/override");
}

// The path lies under the temporary home and is far longer than 8 bytes. The old "x" must be gone
// too, so a caller that ignores the result does not use a stale or partial path.
TEST_F(ShellEnv, FolderThatDoesNotFitIsRefusedNotCut)
{
    char out[8] = "x";
    EXPECT_EQ(Shell_GetFolder(SHELL_FOLDER_DOCUMENTS, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
}

// ---- xdg-open ---------------------------------------------------------------

class ShellOpen : public ShellEnv {
  protected:
    void SetUp() override
    {
        // The base runs first: it creates dir, which the stub's path is made from.
        ShellEnv::SetUp();
        // The stub writes its working folder, its argument count and each argument.
        WriteFile(dir + "/xdg-open",
                  "#!/bin/sh\n{ pwd; echo $#; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$STUB_OUT\"\n",
                  0755);
        // The test folder goes in front, so the stub is found before a real xdg-open. The old PATH
        // stays behind it for the system's commands.
        setenv("PATH", (dir + ":" + getenv("PATH")).c_str(), 1);
        setenv("STUB_OUT", (dir + "/out").c_str(), 1);
    }
    // Waits for the child to end (it stays waitable), then releases it.
    void Finish(int32_t pid)
    {
        siginfo_t info;
        // WNOWAIT waits for the end without reaping. The process entry survives, so the calls
        // below have a finished child to report on and release.
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
        int running = 1;
        EXPECT_EQ(Shell_ProcessIsRunning(pid, &running), 1);
        EXPECT_EQ(running, 0);
        EXPECT_EQ(Shell_ReleaseProcess(&pid), 1);
        EXPECT_EQ(pid, 0);
        // Releasing sets pid to 0, so the number comes from info. The call fails now because the
        // child is no longer ours to ask about.
        EXPECT_EQ(Shell_ProcessIsRunning(static_cast<int32_t>(info.si_pid), &running), 0); // reaped
    }
};

TEST_F(ShellOpen, PassesOneArgumentWithoutAShell)
{
    std::string work = dir + "/work";
    mkdir(work.c_str(), 0700);
    // Shell syntax in the name must reach xdg-open as plain characters.
    std::string target = dir + "/a b;touch " + dir + "/pwned $(touch " + dir + "/pwned2)";
    // The same path with backslashes, as callers may pass it. Shell_Open has to turn it back,
    // since the stub and the call record are compared with the form that has '/'.
    std::string systemForm = target;
    for (char &c : systemForm)
        if (c == '/')
            c = '\\';
    int32_t pid = 0;
    ASSERT_EQ(Shell_Open(systemForm.c_str(), work.c_str(), &pid), 1);
    EXPECT_GT(pid, 0);
    Finish(pid);
    // The stub's report must be the work folder, a count of 1 and the whole target. A shell in
    // between would have split it at the blank or the semicolon and created the pwned files.
    EXPECT_EQ(ReadFile(dir + "/out"), work + "\n1\n" + target + "\n");
    EXPECT_NE(access((dir + "/pwned").c_str(), F_OK), 0);
    EXPECT_NE(access((dir + "/pwned2").c_str(), F_OK), 0);
    ShellCallRecord call;
    ASSERT_EQ(Shell_GetCallCount(), 1);
    ASSERT_EQ(Shell_GetCall(0, &call), 1);
    EXPECT_STREQ(call.operation, "open");
    EXPECT_EQ(call.target, target);
    EXPECT_EQ(call.result, 1);
}

TEST_F(ShellOpen, UrlKeepsItsBackslashes)
{
    int32_t pid = 0;
    // The literal holds a single backslash. Unlike in a file path, it must reach the stub
    // unchanged, and so must '?' and '&'.
    ASSERT_EQ(Shell_Open("http://127.0.0.1/a\\b?x=1&y=2", nullptr, &pid), 1);
    Finish(pid);
    // No folder was passed, so the first line of the report is not fixed. The search begins at the
    // argument count instead.
    EXPECT_NE(ReadFile(dir + "/out").find("\n1\nhttp://127.0.0.1/a\\b?x=1&y=2\n"), std::string::npos);
}

TEST_F(ShellOpen, RefusesOptionLikeAndEmptyTargets)
{
    // Starts at 7 to show that a refused call clears it. A leading '-' is refused because xdg-open
    // would read it as an option.
    int32_t pid = 7;
    EXPECT_EQ(Shell_Open("--help", nullptr, &pid), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(pid, 0);
    EXPECT_EQ(Shell_Open("", nullptr, &pid), 0);
    // No output file means the stub was not started by either call.
    EXPECT_NE(access((dir + "/out").c_str(), F_OK), 0);
}

TEST_F(ShellOpen, MissingXdgOpenFails)
{
    // Replaces PATH altogether, so neither the stub nor an installed xdg-open can be found.
    setenv("PATH", (dir + "/nowhere").c_str(), 1);
    int32_t pid = 0;
    EXPECT_EQ(Shell_Open("/tmp/x", nullptr, &pid), 0);
    EXPECT_EQ(pid, 0);
}

TEST_F(ShellOpen, FakeResultStartsNothing)
{
    // The second argument is the result that Shell_Open will return. No process starts, so pid is
    // 0 even on success, but the call is still recorded with its paths converted.
    Shell_SetFakeResult(1, 0);
    int32_t pid = 0;
    EXPECT_EQ(Shell_Open("\\tmp\\doc.pdf", "\\tmp", &pid), 0);
    Shell_SetFakeResult(1, 1);
    EXPECT_EQ(Shell_Open("\\tmp\\doc.pdf", "\\tmp", &pid), 1);
    EXPECT_EQ(pid, 0);
    EXPECT_NE(access((dir + "/out").c_str(), F_OK), 0);
    ShellCallRecord call;
    // Records count from 0, so index 1 is the second call, the one that returned 1.
    ASSERT_EQ(Shell_GetCall(1, &call), 1);
    EXPECT_STREQ(call.target, "/tmp/doc.pdf");
    EXPECT_STREQ(call.directory, "/tmp");
    EXPECT_EQ(call.result, 1);
}

TEST_F(ShellOpen, ReleasingARunningChildDoesNotBlock)
{
    // exec turns the script into the sleeper under the same pid, so the kill at the end hits the
    // sleeper itself and leaves no stray process.
    WriteFile(dir + "/xdg-open", "#!/bin/sh\nexec sleep 30\n", 0755);
    int32_t pid = 0;
    ASSERT_EQ(Shell_Open("/tmp/x", nullptr, &pid), 1);
    // Kept aside because the release sets pid to 0.
    int32_t child = pid;
    int running = 0;
    EXPECT_EQ(Shell_ProcessIsRunning(pid, &running), 1);
    EXPECT_EQ(running, 1);
    EXPECT_EQ(Shell_ReleaseProcess(&pid), 1); // returns at once; a waiter reaps it later
    EXPECT_EQ(pid, 0);
    // A result of 0 shows that the child still existed after being released.
    EXPECT_EQ(kill(child, SIGKILL), 0);
}

// ---- Instance lock ------------------------------------------------------------

class ShellLock : public ShellEnv {
  protected:
    void SetUp() override
    {
        ShellEnv::SetUp();
        runtimeDir = dir + "/run";
        // Mode 0700 matters: the lock goes into the runtime folder if it is private, and
        // SharedRuntimeFolderFallsBackToPrivateCache loosens it on purpose.
        mkdir(runtimeDir.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
    }
    // Tries the lock in a child process: 0 taken, 1 busy, 2 failed.
    int TryInChild(const char *name)
    {
        pid_t child = fork();
        if (child == 0) {
            int fd = -1, busy = 0;
            int taken = Shell_InstanceLock(name, &fd, &busy);
            _exit(taken ? 0 : busy ? 1 : 2);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // -1 means the child did not exit normally, which none of the expected results match.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string runtimeDir;
};

TEST_F(ShellLock, FileIsNamedFromAHashNeverFromTheName)
{
    char a[4096], b[4096], c[4096];
    ASSERT_EQ(Shell_InstanceLockPath("../../etc/passwd", a, sizeof a), 1);
    ASSERT_EQ(Shell_InstanceLockPath("Quenbry", b, sizeof b), 1);
    ASSERT_EQ(Shell_InstanceLockPath("quenbry", c, sizeof c), 1);
    for (const char *path : {a, b, c}) {
        std::string p = path;
        ASSERT_EQ(p.rfind(runtimeDir + "/quenbry-", 0), 0u) << p;
        // After the folder come 9 characters for "/quenbry-", 16 for the hash and 5 for ".lock".
        // The length is the same for every name, however long it is.
        EXPECT_EQ(p.size(), runtimeDir.size() + strlen("/quenbry-") + 16 + strlen(".lock")) << p;
        // The search starts behind the runtime folder, so dots in the temporary path itself do not
        // count.
        EXPECT_EQ(p.find("..", runtimeDir.size()), std::string::npos);
    }
    EXPECT_STRNE(a, b);
    EXPECT_STRNE(b, c); // names are case-sensitive, as named kernel objects are
}

TEST_F(ShellLock, SharedRuntimeFolderFallsBackToPrivateCache)
{
    // Readable by others is enough to rule the folder out. The lock then moves to .cache/quenbry,
    // which is created with mode 0700.
    chmod(runtimeDir.c_str(), 0755);
    char path[4096];
    ASSERT_EQ(Shell_InstanceLockPath("Quenbry", path, sizeof path), 1);
    std::string cache = dir + "/home/.cache/quenbry";
    EXPECT_EQ(std::string(path).rfind(cache + "/quenbry-", 0), 0u) << path;
    struct stat status;
    ASSERT_EQ(stat(cache.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(ShellLock, ForeignCacheFolderIsRefused)
{
    unsetenv("XDG_RUNTIME_DIR");
    std::string cache = dir + "/home/.cache/quenbry";
    std::filesystem::create_directories(cache);
    // chmod sets the mode exactly, whatever the umask. A lock folder that anyone can write to is
    // refused outright; no other place is tried.
    chmod(cache.c_str(), 0777);
    // busy starts at 1 so that the check shows it being cleared. A failure with busy 0 means the
    // lock could not be tried, not that someone holds it.
    int fd = -1, busy = 1;
    EXPECT_EQ(Shell_InstanceLock("Quenbry", &fd, &busy), 0);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(busy, 0);
}

TEST_F(ShellLock, HeldAcrossProcessesAndDroppedWhenTheHolderDies)
{
    // The pipe tells the parent when the holder has tried the lock. Without it the checks below
    // could run before the lock is taken.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = -1, busy = 0;
        char answer = Shell_InstanceLock("Quenbry", &fd, &busy) ? 'L' : 'F';
        (void)!write(ready[1], &answer, 1);
        pause(); // holds the lock until killed
        _exit(0);
    }
    char answer = 0;
    // Blocks until the holder has answered, so from here on the lock is known to be held.
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'L');
    EXPECT_EQ(TryInChild("Quenbry"), 1); // a second instance finds it held
    EXPECT_EQ(TryInChild("Other"), 0);   // another unique name is another lock
    int fd = -1, busy = 0;
    EXPECT_EQ(Shell_InstanceLock("Quenbry", &fd, &busy), 0);
    EXPECT_EQ(busy, 1);
    // The kernel drops the lock with its holder, even one killed outright.
    kill(holder, SIGKILL);
    // Waiting for the holder's end also ensures that its descriptors are closed. Trying the lock
    // straight after kill could still find it held.
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(Shell_InstanceLock("Quenbry", &fd, &busy), 1);
    EXPECT_GE(fd, 0);
    // The child inherits our open descriptor through fork, yet its own attempt must still find the
    // lock busy.
    EXPECT_EQ(TryInChild("Quenbry"), 1);
    Shell_InstanceUnlock(&fd);
    // Unlocking resets the descriptor to -1, so the caller is not left with a number that may be
    // used for something else.
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(TryInChild("Quenbry"), 0);
    close(ready[0]);
    close(ready[1]);
}

// ---- Firewall and elevation ---------------------------------------------------

TEST_F(ShellEnv, FirewallAndElevationReportDoingNothing)
{
    // listed and pid start with non-zero values to show that the calls clear them. errno is zeroed
    // so that ENOTSUP must come from the call itself.
    int listed = 1;
    errno = 0;
    EXPECT_EQ(Shell_FirewallOpen(), 0);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(Shell_FirewallIsListed("/usr/bin/quenbry", &listed), 0);
    EXPECT_EQ(listed, 0);
    EXPECT_EQ(Shell_FirewallAdd("/usr/bin/quenbry", "Quenbry"), 0);
    EXPECT_EQ(Shell_FirewallRemove("/usr/bin/quenbry"), 0);
    int32_t pid = 5;
    EXPECT_EQ(Shell_RunElevated("/usr/bin/quenbry", "-x", "/", &pid), 0);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(pid, 0);
    // The effective user decides, so the test holds for root and for ordinary users.
    EXPECT_EQ(Shell_IsAdministrator(), geteuid() == 0 ? 1 : 0);
}

// ---- Dialogs ------------------------------------------------------------------

class ShellDialogs : public ShellEnv {
  protected:
    void Rules(const std::string &text)
    {
        WriteFile(dir + "/answers", text);
        // The variable must be set before the reset, because the reset is what makes the rules be
        // read again.
        setenv("QUENBRY_DIALOG_ANSWERS", (dir + "/answers").c_str(), 1);
        Shell_ResetRecords();
    }
};

TEST_F(ShellDialogs, MessageBoxesAnsweredByTheFirstMatchingRule)
{
    // Order matters: the rules are tried from the top and the catch-all comes last. Matching
    // ignores case in both text and answer, so "OVERWRITE them?" meets *overwrite* and "no" gives
    // the No button.
    Rules("# answers\n"
          "message Only a single instance * -> OK\n"
          "message *overwrite* -> no\n"
          "message *disk space* -> Retry\n"
          "message * -> Cancel\n");
    struct {
        const char *text;
        uint32_t style;
        int answered;
        int32_t button;
    } cases[] = {
        {"Only a single instance of this application can run", 0, 1, SHELL_BUTTON_OK},
        {"Files exist. OVERWRITE them?", 4, 1, SHELL_BUTTON_NO},
        {"Files exist. Overwrite them?", 3, 1, SHELL_BUTTON_NO},
        {"Not enough disk space", 4, 0, 0}, // Retry is not a button of Yes/No
        {"Anything else", 1, 1, SHELL_BUTTON_CANCEL},
        {"Anything else", 0, 0, 0}, // an OK box has no Cancel
    };
    int32_t index = 0;
    for (const auto &c : cases) {
        // Starts at -1, which is no expected value, so an unanswered box must set it to 0 itself.
        int32_t button = -1;
        EXPECT_EQ(Shell_MessageBox("Quenbry", c.text, c.style, &button), c.answered) << c.text;
        EXPECT_EQ(button, c.button) << c.text;
        ShellDialogRecord r;
        // Unanswered boxes are recorded too, so the index moves on with each case and ends equal
        // to the dialog count.
        ASSERT_EQ(Shell_GetDialog(index++, &r), 1);
        EXPECT_EQ(r.kind, SHELL_DIALOG_MESSAGE);
        EXPECT_STREQ(r.caption, "Quenbry");
        EXPECT_STREQ(r.text, c.text);
        EXPECT_EQ(r.style, c.style);
        EXPECT_EQ(r.answered, c.answered);
        EXPECT_EQ(r.button, c.button);
    }
    EXPECT_EQ(Shell_GetDialogCount(), index);
}

TEST_F(ShellDialogs, WithoutRulesEveryDialogFailsAtOnce)
{
    // With no rules there is no answer and no waiting. Both outputs are cleared, and both dialogs
    // are recorded all the same.
    int32_t button = -1;
    EXPECT_EQ(Shell_MessageBox("Internal error...", "ABORT: x", 0x1010, &button), 0);
    EXPECT_EQ(button, 0);
    char folder[64] = "x";
    int chosen = 1;
    EXPECT_EQ(Shell_BrowseForFolder("Choose", "/tmp", folder, sizeof folder, &chosen), 0);
    EXPECT_EQ(chosen, 0);
    EXPECT_STREQ(folder, "");
    EXPECT_EQ(Shell_GetDialogCount(), 2);
}

TEST_F(ShellDialogs, FolderAnswersAreAQueue)
{
    // Each call uses up one line, whatever the text of the dialog. "/srv/games" needs 11 bytes
    // with its terminator and fits in 16; the third path does not, and its line is used up even
    // so.
    Rules("folder /srv/games\nfolder-cancel\nfolder /very/long/path/that/does/not/fit\nfolder /last\n");
    char folder[16];
    int chosen = 0;
    EXPECT_EQ(Shell_BrowseForFolder("Where", "/home", folder, sizeof folder, &chosen), 1);
    EXPECT_EQ(chosen, 1);
    EXPECT_STREQ(folder, "/srv/games");
    EXPECT_EQ(Shell_BrowseForFolder("Where", "/home", folder, sizeof folder, &chosen), 1);
    // Cancelling is an answer: the call returns 1 and chosen is 0. A return of 0 means there was
    // no usable answer at all.
    EXPECT_EQ(chosen, 0); // cancelled
    EXPECT_EQ(Shell_BrowseForFolder("Where", "/home", folder, sizeof folder, &chosen), 0);
    EXPECT_STREQ(folder, ""); // refused, not cut
    EXPECT_EQ(Shell_BrowseForFolder("Where", "/home", folder, sizeof folder, &chosen), 1);
    EXPECT_STREQ(folder, "/last");
    EXPECT_EQ(Shell_BrowseForFolder("Where", "/home", folder, sizeof folder, &chosen), 0); // used up
    ShellDialogRecord r;
    ASSERT_EQ(Shell_GetDialog(1, &r), 1);
    EXPECT_EQ(r.kind, SHELL_DIALOG_FOLDER);
    // The second dialog is the cancelled one, recorded with button 2. For folder dialogs the text
    // field holds the start folder.
    EXPECT_EQ(r.button, 2);
    EXPECT_STREQ(r.caption, "Where");
    EXPECT_STREQ(r.text, "/home");
    ASSERT_EQ(Shell_GetDialog(3, &r), 1);
    EXPECT_STREQ(r.folder, "/last");
    // A reset rereads the file: the queue starts again.
    Shell_ResetRecords();
    EXPECT_EQ(Shell_BrowseForFolder("Where", "", folder, sizeof folder, &chosen), 1);
    EXPECT_STREQ(folder, "/srv/games");
}

TEST_F(ShellDialogs, OnlyTheLastThirtyTwoRecordsAreKept)
{
    // Of 40 dialogs the first 8 drop out and 8 to 39 remain. Indexes keep counting from the first
    // dialog, so 7 fails and 8 is the oldest that can be read; the count stays 40.
    for (int i = 0; i < 40; i++) {
        int32_t button;
        Shell_MessageBox("c", std::to_string(i).c_str(), 0, &button);
    }
    ShellDialogRecord r;
    EXPECT_EQ(Shell_GetDialogCount(), 40);
    EXPECT_EQ(Shell_GetDialog(7, &r), 0);
    ASSERT_EQ(Shell_GetDialog(8, &r), 1);
    EXPECT_STREQ(r.text, "8");
    ASSERT_EQ(Shell_GetDialog(39, &r), 1);
    EXPECT_STREQ(r.text, "39");
}

TEST_F(ShellDialogs, HooksReplaceTheRules)
{
    Rules("message * -> OK\n");
    ShellDialogHooks hooks{};
    // A lambda without captures converts to a plain function pointer. Its state has to come
    // through context, here the call counter.
    hooks.messageBox = [](void *context, const char *, const char *, uint32_t, int32_t *button) {
        ++*static_cast<int *>(context);
        *button = SHELL_BUTTON_YES;
        return 1;
    };
    hooks.browseForFolder = [](void *, const char *, const char *start, char *out, int32_t size, int *chosen) {
        snprintf(out, static_cast<size_t>(size), "%s/picked", start);
        *chosen = 1;
        return 1;
    };
    int calls = 0;
    hooks.context = &calls;
    Shell_SetDialogHooks(&hooks);
    int32_t button = 0;
    EXPECT_EQ(Shell_MessageBox("c", "t", 4, &button), 1);
    EXPECT_EQ(button, SHELL_BUTTON_YES);
    // The hook is called, as the count of 2 shows, but its answer goes through the same button
    // check as a rule's.
    EXPECT_EQ(Shell_MessageBox("c", "t", 0, &button), 0); // Yes is no button of an OK box
    EXPECT_EQ(calls, 2);
    char folder[64];
    int chosen = 0;
    EXPECT_EQ(Shell_BrowseForFolder("t", "/srv", folder, sizeof folder, &chosen), 1);
    EXPECT_STREQ(folder, "/srv/picked");
    // Two message boxes and one folder dialog: hooked dialogs are recorded like the others,
    // including the refused one.
    EXPECT_EQ(Shell_GetDialogCount(), 3);
    Shell_SetDialogHooks(nullptr);
    // The rule set at the start was kept while the hooks were in place and answers again once they
    // are gone.
    EXPECT_EQ(Shell_MessageBox("c", "t", 0, &button), 1);
    EXPECT_EQ(button, SHELL_BUTTON_OK);
}

// ---- The program's arguments -------------------------------------------------------

TEST(ShellProgram, Arguments)
{
    char buffer[8192];
    int32_t count = 0, length = 0;
    ASSERT_EQ(Shell_GetArguments(buffer, sizeof buffer, &count, &length), 1);
    ASSERT_GE(count, 1);
    // The arguments stand one after another, each with its terminator, so the string made here is
    // the program's name. It ties the test to a binary called platform_tests.
    EXPECT_NE(std::string(buffer).find("platform_tests"), std::string::npos);
    int32_t firstLength = static_cast<int32_t>(strlen(buffer)) + 1;
    // A buffer that holds the first argument and part of the next keeps the first only.
    if (count > 1) {
        // There is room for the first argument and one byte more. The call fails, but count and
        // length describe what was kept whole, and length includes the terminator.
        EXPECT_EQ(Shell_GetArguments(buffer, firstLength + 1, &count, &length), 0);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(length, firstLength);
    }
}

// A viewer started while we hold the lock must not keep it after we let it go.
TEST_F(ShellLock, ProgramsWeStartDoNotInheritTheLock)
{
    // The pid is written to a temporary name and then renamed, so the file appears complete. After
    // that exec turns the script into the sleeper.
    WriteFile(dir + "/xdg-open", "#!/bin/sh\necho $$ > \"$STUB_OUT.tmp\"\nmv \"$STUB_OUT.tmp\" \"$STUB_OUT\"\nexec sleep 30\n",
              0755);
    std::string saved = getenv("PATH");
    setenv("PATH", (dir + ":" + saved).c_str(), 1);
    setenv("STUB_OUT", (dir + "/pid").c_str(), 1);
    int fd = -1, busy = 0;
    ASSERT_EQ(Shell_InstanceLock("Quenbry", &fd, &busy), 1);
    int32_t pid = 0;
    ASSERT_EQ(Shell_Open("/tmp/doc.pdf", nullptr, &pid), 1);
    // The stub writes its pid as its last step before it becomes the sleeper.
    int running = 1;
    // A forked child has copies of our descriptors until it runs its own program, so the lock may
    // be let go only after the stub has started. The loop also ends if the child dies, so it
    // cannot spin for ever.
    while (access((dir + "/pid").c_str(), F_OK) != 0 && Shell_ProcessIsRunning(pid, &running) && running)
        sched_yield();
    Shell_InstanceUnlock(&fd);
    EXPECT_EQ(TryInChild("Quenbry"), 0); // free, although the viewer still runs
    EXPECT_EQ(Shell_ProcessIsRunning(pid, &running), 1);
    EXPECT_EQ(running, 1);
    // The viewer would sleep for 30 seconds. It is killed, waited for without reaping, and then
    // handed to the release call, which finds it already ended.
    kill(pid, SIGKILL);
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    Shell_ReleaseProcess(&pid);
}
