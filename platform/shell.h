// shell.h — the desktop's side of the platform layer: special folders, opening a
// document or URL, the single-instance lock, the firewall and elevation stand-ins,
// and the entry points of the message box and the folder dialog.
//
// Paths handed in may use the system's '\\' separators; they become '/' here, at
// the system-call boundary. Paths handed out are plain POSIX paths without a
// trailing '/'. Every function may be called from any thread.
//
// Nothing here shows a window. Until a display backend installs its dialog hooks
// (Shell_SetDialogHooks), dialogs are answered from the rules file named by the
// environment variable QUENBRY_DIALOG_ANSWERS (see Shell_MessageBox), one line per
// dialog goes to stderr, and every dialog is recorded for tests to inspect.
#pragma once

#include <cstdint>

// ---- Special folders --------------------------------------------------------
// Folders that have a Linux meaning follow the XDG conventions; the rest get the
// stand-ins named below. None of them is created here.
enum ShellFolder : int32_t {
    SHELL_FOLDER_HOME = 0,      // $HOME, else the password database
    SHELL_FOLDER_DESKTOP,       // XDG_DESKTOP_DIR (environment, then user-dirs.dirs), else ~/Desktop
    SHELL_FOLDER_DOCUMENTS,     // XDG_DOCUMENTS_DIR likewise, else ~/Documents
    SHELL_FOLDER_DATA,          // $XDG_DATA_HOME, else ~/.local/share  (local application data)
    SHELL_FOLDER_CONFIG,        // $XDG_CONFIG_HOME, else ~/.config     (roaming application data)
    SHELL_FOLDER_CACHE,         // $XDG_CACHE_HOME, else ~/.cache
    SHELL_FOLDER_START_MENU,    // stand-in: <data>/applications, where per-user menu entries live
    SHELL_FOLDER_PROGRAMS,      // stand-in: ~/.local/opt, the per-user counterpart of /opt
    SHELL_FOLDER_SYSTEM_ROOT,   // stand-in for the Windows folder: /usr
    SHELL_FOLDER_SYSTEM_LIBS,   // stand-in for the system folder: /usr/lib
};

// Writes the folder as an absolute path without a trailing '/' (just "/" for the
// root). 1 on success; 0 with out empty when the home folder is unknown or the
// path does not fit in size bytes.
int Shell_GetFolder(ShellFolder folder, char *out, int32_t size);

// The private cache folder <cache>/quenbry: created 0700 when missing and refused
// (0, errno EPERM) when it is not a real folder of ours closed to others. Files
// there are ours alone, which a shared /tmp cannot promise. 1/0, errno set.
int Shell_GetPrivateFolder(char *out, int32_t size);

// ---- The program's arguments -----------------------------------------------------
// The program's arguments as given, argument 0 first, each terminated by a 0 byte,
// into buffer. 1 with *count arguments and *length bytes used; when the buffer is
// too small, the arguments that fit whole and 0.
int Shell_GetArguments(char *buffer, int32_t size, int32_t *count, int32_t *length);

// The operating system's name, release, build and machine, from uname
// ("Linux 6.1.0-18-amd64 #1 SMP ... x86_64"). 1; 0 with out empty.
int Shell_GetSystemVersion(char *out, int32_t size);

// ---- Opening a document or URL ----------------------------------------------
// Runs `xdg-open target` (found on PATH) through posix_spawnp with an argument
// vector, never through a shell, in directory when it is not null or empty. A
// target with a URL scheme ("http:", "mailto:", ...) is passed unchanged; any
// other target is a path and has its '\\' turned into '/'. A target that is empty
// or starts with '-' (xdg-open would read it as an option) is refused.
// 1 when the child started, *pid holding its pid; 0 with *pid 0 and errno set.
// The caller owns the pid and hands it back with Shell_ReleaseProcess.
int Shell_Open(const char *target, const char *directory, int32_t *pid);
// 1 with *running 1 while the child runs, 0 once it has ended (it stays waitable
// until released, so the pid cannot be reused meanwhile); 0 when pid is not our child.
int Shell_ProcessIsRunning(int32_t pid, int *running);
// Reaps the child (at once when it has ended, else by a detached waiter so the
// caller never blocks) and clears *pid. A pid of 0 is a no-op. Always 1.
int Shell_ReleaseProcess(int32_t *pid);

// The absolute form of an existing path ('\\' read as '/') with every symbolic link,
// "." and ".." resolved, as the file system finds it now (realpath). 1; 0 with out
// empty when the path does not exist, cannot be searched or does not fit.
int Shell_ResolvePath(const char *path, char *out, int32_t size);

// ---- Single-instance lock ---------------------------------------------------
// Takes flock(LOCK_EX|LOCK_NB) on a lock file in $XDG_RUNTIME_DIR (when it is an
// absolute folder owned by us and closed to others), else in the private cache
// folder ~/.cache/quenbry (created 0700). The file is named from a 64-bit hash of
// the unique name, never from the name itself: "quenbry-<16 hex digits>.lock".
// The kernel drops the lock when the holder ends; the descriptor is close-on-exec
// so that programs we start never inherit it.
// 1: taken, *fd holds it. 0: not taken, *fd -1; *busy 1 when another process holds
// it, 0 when the lock could not be made at all (errno set).
int Shell_InstanceLock(const char *uniqueName, int *fd, int *busy);
// Releases a lock taken above and sets *fd to -1. A descriptor of -1 is a no-op.
int Shell_InstanceUnlock(int *fd);
// The lock file's path for a unique name (what Shell_InstanceLock opens). 1/0.
int Shell_InstanceLockPath(const char *uniqueName, char *out, int32_t size);

// ---- Firewall and elevation -------------------------------------------------
// There is no list of authorized programs and no elevation here. These never
// pretend to have done something: each returns 0 with errno ENOTSUP (callers log
// the one line). Shell_IsAdministrator answers 1 only for the superuser.
int Shell_FirewallOpen();
int Shell_FirewallIsListed(const char *programPath, int *listed);
int Shell_FirewallAdd(const char *programPath, const char *displayName);
int Shell_FirewallRemove(const char *programPath);
int Shell_IsAdministrator();
int Shell_RunElevated(const char *file, const char *parameters, const char *directory, int32_t *pid);

// ---- Message box and folder dialog ------------------------------------------
// Buttons, as the rest of the system numbers them.
enum : int32_t {
    SHELL_BUTTON_OK = 1,
    SHELL_BUTTON_CANCEL = 2,
    SHELL_BUTTON_ABORT = 3,
    SHELL_BUTTON_RETRY = 4,
    SHELL_BUTTON_IGNORE = 5,
    SHELL_BUTTON_YES = 6,
    SHELL_BUTTON_NO = 7,
};
// The button set is the low four bits of the style: 0 OK, 1 OK/Cancel,
// 2 Abort/Retry/Ignore, 3 Yes/No/Cancel, 4 Yes/No, 5 Retry/Cancel.
//
// Rules file (QUENBRY_DIALOG_ANSWERS), one rule a line, '#' starts a comment:
//     message <pattern> -> <button>   the first rule whose pattern matches the box's
//                                     text answers it ('*' matches any run of
//                                     characters, letters match without case);
//                                     button: OK, Cancel, Abort, Retry, Ignore, Yes,
//                                     No or its number; rules are reused
//     folder <path>                   the next folder dialog chooses path
//     folder-cancel                   the next folder dialog is cancelled
// Folder answers form a queue, each used once, in file order.
//
// 1 when the box was answered, *button holding a button of its set; 0 when it
// stays unanswered (no rule, a rule naming a button the box lacks, no rules file):
// *button 0. Never waits.
int Shell_MessageBox(const char *caption, const char *text, uint32_t style, int32_t *button);
// 1 when the dialog was answered: *chosen 1 with the folder in out (as given by the
// answer), or *chosen 0 for a cancel. 0 when unanswered or the answer does not fit
// in size bytes: *chosen 0, out empty. Never waits.
int Shell_BrowseForFolder(const char *title, const char *startFolder, char *out, int32_t size, int *chosen);

// What a display backend supplies; both with the contracts above.
struct ShellDialogHooks {
    int (*messageBox)(void *context, const char *caption, const char *text, uint32_t style, int32_t *button);
    int (*browseForFolder)(void *context, const char *title, const char *startFolder, char *out, int32_t size,
                           int *chosen);
    void *context;
};
// Installs the hooks (copied); null goes back to the rules file.
int Shell_SetDialogHooks(const ShellDialogHooks *hooks);

// ---- Records for tests ------------------------------------------------------
enum ShellDialogKind : int32_t { SHELL_DIALOG_MESSAGE = 1, SHELL_DIALOG_FOLDER = 2 };
struct ShellDialogRecord {
    ShellDialogKind kind;
    uint32_t style;
    int answered;    // 1 when answered
    int32_t button;  // message box: the button; folder: 1 chosen, 2 cancelled, 0 unanswered
    char caption[320];  // caption, or the folder dialog's title
    char text[2048];    // text, or the folder dialog's start folder
    char folder[1024];  // the folder chosen
};
struct ShellCallRecord {
    char operation[16];   // "open", "elevate"
    char target[1024];
    char directory[320];
    int result;
};
// Dialogs and shell calls since the last reset, oldest first; the last 32 of each
// are kept. Get* return 0 for an index not kept.
int32_t Shell_GetDialogCount();
int Shell_GetDialog(int32_t index, ShellDialogRecord *out);
int32_t Shell_GetCallCount();
int Shell_GetCall(int32_t index, ShellCallRecord *out);
// Forgets the records, rereads the rules file on the next dialog (so its folder
// queue starts again) and ends any fake shell result.
int Shell_ResetRecords();
// While active, Shell_Open and Shell_RunElevated start nothing: they record the
// call and return result (with pid 0 and, for 0, errno ECANCELED).
int Shell_SetFakeResult(int active, int result);
