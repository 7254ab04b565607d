// winfw.h — the runtime's layer over the operating system's desktop services and a
// few small services beside them: the program's folders and the special folders,
// the single-instance lock, the version text, message box and folder dialog,
// starting a document or program, the command line's tokens and switches, CRC-32,
// and the firewall's list of authorized programs. Everything here speaks UTF-8;
// paths handed out use the system's '\\' separators, folders end with '\\'.
//
// Any thread unless a function says otherwise. The platform underneath is
// platform/shell: where a desktop service has no Linux meaning, the function says
// what it does instead, and never reports a success it did not have.
#pragma once

#include <cstdint>

// ---- Start-up services --------------------------------------------------------
// Common controls, COM and OLE, and the ICMP library have no counterpart here:
// there is nothing to start or stop. Each returns 1.
int Os_InitCommonControls();
int Com_Init();
int Com_Shutdown();
int Icmp_Load();
int Icmp_Unload();

// ---- The program's folders and the special folders ----------------------------
// The program file's full path into out (size bytes). 1; 0 (out empty, one log
// line) when it cannot be read or does not fit.
int Path_GetModuleFileName(char *out, int32_t size);
// The same into 320 bytes.
int Path_GetModuleFile(char *out);
// The program's folder with a trailing '\\': a leading "\\\\?\\UNC\\" or "\\\\?\\"
// dropped, separators normalised, cut after the last '\\' (a '\\' supplied after
// "X:"). Int: size bytes; the other: 320 bytes. 1/0.
int Path_GetModuleDirInt(char *out, int32_t size);
int Path_GetModuleDir(char *out);
// The program's folder, cut after the last '\\' of the program file's path. 1/0.
int Path_GetModulePath(char *out, int32_t size);
// Stand-ins: the Windows folder is "\\usr\\", the system folder "\\usr\\lib\\".
int Path_GetWindowsDir(char *out, int32_t size);
int Path_GetSystemDir(char *out, int32_t size);
// The user's temporary folder: the private cache folder (~/.cache/quenbry, created
// 0700; see Shell_GetPrivateFolder), never a shared one. 0 with one log line when
// it cannot be made private.
int Path_GetTempPath(char *out, int32_t size);
// The temporary folder in 320 bytes, normalised with a trailing '\\'. 1/0.
int Path_GetTempDir(char *out);
// The current folder, normalised with a trailing '\\'. Path: size bytes; Dir: 320.
int Path_GetCurrentPath(char *out, int32_t size);
int Path_GetCurrentDir(char *out);
// Appends '\\' within size unless the text ends with one. 0 for an empty text or
// when there is no room.
int Path_AddSlash(char *text, int32_t size);

// Folder ids of Path_GetSpecialFolder (and the {Name} built-ins).
enum : int32_t {
    PATH_FOLDER_START_MENU = 1,     // stand-in: ~/.local/share/applications
    PATH_FOLDER_PROGRAM_FILES = 2,  // stand-in: ~/.local/opt
    PATH_FOLDER_DOCUMENTS = 3,      // XDG documents folder
    PATH_FOLDER_DESKTOP = 4,        // XDG desktop folder
    PATH_FOLDER_LOCAL_APPDATA = 5,  // $XDG_DATA_HOME
    PATH_FOLDER_ROAMING_APPDATA = 6, // $XDG_CONFIG_HOME
    PATH_FOLDER_TEMP = 7,           // Path_GetTempPath
    PATH_FOLDER_SYSTEM = 8,         // Path_GetSystemDir
    PATH_FOLDER_MODULE_FILE = 9,    // the program file (no trailing '\\')
    PATH_FOLDER_MODULE_PATH = 10,   // Path_GetModulePath
};
// The folder by id (any other id gives the desktop) into out (size bytes, 4096 by
// the callers' convention), with a trailing '\\' except for id 9. 1; 0 with out
// empty and one log line when the folder cannot be named.
int Path_GetSpecialFolder(int32_t id, char *out, int32_t size);

// ---- File-system wrappers --------------------------------------------------------
// Thin wrappers that answer as the C library's calls do: 0 on success, -1 with errno
// set on failure (File_OpenRaw: a descriptor or -1; Disk_GetFreeSpace: 1/0). Paths
// are UTF-8 in the system's form. Nothing is logged here: the callers log.
struct KernelFolderWalkStruct;
struct KernelStatStruct;
// Never replaces an existing target (fails with EEXIST).
int File_RenameRaw(const char *oldPath, const char *newPath);
int File_DeleteRaw(const char *path);
int Dir_CreateRaw(const char *path);
int Dir_RemoveRaw(const char *path);
// Bytes the user may still write on the volume of path (*bytes 0 on failure). 1/0.
int Disk_GetFreeSpace(const char *path, uint64_t *bytes);
// Ends a folder walk and clears the handle (a null walk is a no-op).
int Find_Close(KernelFolderWalkStruct **walk);
// flags: KERNEL_OPEN_* bits (platform/kernel.h); new files are readable and
// writable. Share flags have no meaning here and are ignored.
int File_OpenRaw(const char *path, uint32_t flags, uint32_t shareFlags);
// The path's status (links followed) into *status.
int File_StatRaw(const char *path, KernelStatStruct *status);

// ---- Dialogs --------------------------------------------------------------------
// Message box style flags and results, as the callers number them.
enum : uint32_t {
    OS_MB_OK = 0x0,
    OS_MB_OKCANCEL = 0x1,
    OS_MB_YESNOCANCEL = 0x3,
    OS_MB_YESNO = 0x4,
    OS_MB_ICONSTOP = 0x10,
    OS_MB_ICONQUESTION = 0x20,
    OS_MB_ICONWARNING = 0x30,
    OS_MB_ICONINFORMATION = 0x40,
    OS_MB_TASKMODAL = 0x2000,
};
enum : int32_t { OS_ID_OK = 1, OS_ID_CANCEL = 2, OS_ID_YES = 6, OS_ID_NO = 7 };
// Shows a message box without owner window and returns the button pressed; 0 when
// the box could not be shown or answered (without a display: no rule answered it).
int32_t Os_MessageBox(const char *caption, const char *text, uint32_t style);
// The folder dialog: path is in and out (320 bytes; in: the root folder, ignored
// here); startFolder pre-selected. 1 with path the chosen folder, normalised with
// a trailing '\\'; 0 (path unchanged) when cancelled or unanswered.
int Os_BrowseForFolder(char *path, const char *title, const char *startFolder);
// Lets the events queued on the process's display run when called on its thread,
// up to a close request, which stays queued; then yields the time slice.
int Os_PumpMessages();
// The standard output's descriptor.
int Console_GetOutputHandle();
// The system's text for the calling thread's last error (errno) into 320 bytes,
// trailing blanks and control characters removed. 1; "Unknown" and 0 when the
// system has no text for it.
int Os_GetLastErrorText(char *out);
// The operating system's name, release, build and machine ("Linux 6.1.0-18-amd64
// #1 SMP ... x86_64") into 320 bytes. 1; "??" and 0 when it cannot be read.
int Os_GetVersionText(char *out);

// ---- Single instance ------------------------------------------------------------
// Main thread, at start-up. Takes the process-wide lock of the unique name (see
// Shell_InstanceLock) and keeps it until the process ends.
// 0: the start goes on: the lock is ours, or it could not be made at all (after
//    the message box "Unable to lock instance count", captioned with the name).
// 1: another instance holds it: after the message box "Only a single instance of
//    this application can run"; the caller ends.
int Instance_LockSingle(const char *name);
// Releases the process-wide lock (tests, and a clean shut-down). 1.
int Instance_UnlockSingle();

// ---- Starting a document or program ---------------------------------------------
// 1 only for the superuser: there is no administrators' group to ask.
int Os_IsAdmin();

enum : uint32_t {
    SHELL_EXECUTE_SHOW_NORMAL = 0x1,
    SHELL_EXECUTE_SHOW_DEFAULT = 0x4,
    SHELL_EXECUTE_SHOW_MAXIMIZED = 0x8,
    SHELL_EXECUTE_KEEP_PROCESS = 0x10,
    SHELL_EXECUTE_NO_ERROR_UI = 0x20,
    SHELL_EXECUTE_ELEVATE = 0x40,
};
// Fields in the order the callers fill them.
struct ShellExecuteBlock {
    void *ownerWindow;
    const char *verb;       // null or "open" (also "explore" for a folder)
    const char *file;       // document, folder or URL
    const char *parameters; // not passed on: xdg-open opens one document (logged when dropped)
    const char *directory;  // working folder, may be null
    uint32_t flags;         // SHELL_EXECUTE_*
    int32_t process;        // out: the child's pid with KEEP_PROCESS, else 0
};
// Opens the file with the desktop's handler (xdg-open, never through a shell).
// The "runas" verb, or ELEVATE when Os_IsAdmin is 0, asks for elevation, which
// does not exist here: one log line and 0, nothing started. Without KEEP_PROCESS
// the child is released at once. 1 when started; 0 with one log line otherwise.
// A kept process is polled with Shell_ProcessIsRunning and released with
// Shell_ReleaseProcess (platform/shell).
int Shell_Execute(ShellExecuteBlock *block);

// ---- Firewall -------------------------------------------------------------------
// There is no firewall list of authorized programs here. Firewall_Open logs one
// line and returns 0 with the handle null; the others log one line and return 0
// (a null firewall is fatal); Firewall_Close of a null handle is a no-op (1).
struct FirewallStruct {
    void *profile;
};
int Firewall_Open(FirewallStruct **firewall);
int Firewall_Close(FirewallStruct **firewall);
int Firewall_IsListed(FirewallStruct *firewall, const char *imagePath, int *listed);
int Firewall_Add(FirewallStruct *firewall, const char *imagePath, const char *displayName);
int Firewall_Remove(FirewallStruct *firewall, const char *imagePath);

// ---- Command line ---------------------------------------------------------------
// Tokens are separated by characters of code 1 to 32. A double quote starts or
// ends a quoted part, in which blanks do not separate; inside a quoted part a
// doubled quote "" is an ordinary quote character. The quotes around a token are
// not part of it. Positions are offsets into the text; end is the token's last
// character (end = start - 1 for an empty token).
enum { COMMAND_LINE_SIZE = 1024, COMMAND_LINE_TOKEN_SIZE = 320 };

// The process's own command line in 1024 bytes: the arguments as given, each
// quoted when it is empty or holds a blank or a quote (a quote inside doubled), so
// that the tokens below give them back. Arguments that do not fit are left out
// (one log line). 1/0.
int CommandLine_Get(char *out);
// Finds token n (0 = the program). *count (may be null) = the index reached + 1,
// so for an n past the last token it is the number of tokens. 1 when token n
// exists, with *start and *end; 0 otherwise.
int CommandLine_GetToken(const char *text, int32_t n, int32_t *start, int32_t *end, int32_t *count);
// Copies text[start..end] into out (320 bytes, at most 319 characters), each
// doubled quote becoming one. 1.
int CommandLine_CopyToken(const char *text, int32_t start, int32_t end, char *out);
// Token n into out (320 bytes); 0 with out empty when it does not exist.
int CommandLine_GetArgument(const char *text, int32_t n, char *out);
// The number of tokens (an empty text counts 1). 1.
int CommandLine_CountTokens(const char *text, int32_t *count);
// Where token 1 starts (after its opening quote); the end of the text when there
// is no token 1. 1.
int CommandLine_SkipProgram(const char *text, const char **position);
// 1 when word occurs (ignoring case) with '-' or '/' just before it and a blank or
// the end just after it.
int CommandLine_HasSwitch(const char *text, const char *word);
// The token after a token that is exactly "-skin" or "/skin" (ignoring case) into
// out (320 bytes); 0 with out empty when there is none.
int CommandLine_GetSwitchValue(const char *text, char *out);

// ---- CRC-32 ---------------------------------------------------------------------
// The reflected CRC-32 of ISO-HDLC (polynomial 0xEDB88320, initial value and final
// complement 0xFFFFFFFF), as zlib computes it.
uint32_t Crc32_Buffer(const void *data, int32_t length);
// CRC-32 of the text's bytes; with caseSensitive other than 1 the letters a-z are
// hashed as A-Z. *crc gets the value; the result is the text's length.
int32_t Crc32_String(const char *text, int caseSensitive, uint32_t *crc);

// ---- Window placement and search ---------------------------------------------------
// On the process's display (platform/display.h, Display_Current); without one they
// answer 0. UI thread only.
struct DisplayWindowStruct;
// Moves the window to (x, y) without resizing it: x is kept between the screen's
// left edge and its width minus that left edge, y likewise with the top and the
// height. 1; 0 without a display or when the display refuses the position.
int Os_MoveWindowClamped(DisplayWindowStruct *window, int32_t x, int32_t y);
// Centres the window's rectangle on the parent's (NULL: the whole screen), then
// moves it there with Os_MoveWindowClamped. 1/0 as that.
int Os_CenterWindowOnParent(DisplayWindowStruct *window, DisplayWindowStruct *parent);
// The first top-level window whose class name or title equals the texts given
// (ASCII case ignored; NULL matches nothing). 1 with *window; 0 with *window NULL.
int Os_FindWindow(const char *className, const char *title, DisplayWindowStruct **window);
