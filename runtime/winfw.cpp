// winfw.cpp — the desktop services over platform/shell, the command line and CRC-32
// (see winfw.h). The instance lock's descriptor is the only process-wide state.
#include "runtime/winfw.h"

#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>


#include "platform/display.h"
#include "platform/kernel.h"
#include "platform/shell.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/ozul-strw.h"

// Puts a layer of pointer checks, size limits and result codes over the platform's shell, kernel
// and display calls. Path results are built in a work buffer or checked for length first, so a
// caller gets a whole path with '\\' separators or a failure. Functions that log a failed platform
// call save errno at once, before logging can change it. The command line is rebuilt as one text
// whose quoting the token scanner undoes, and each token look-up scans that text from its start.
// The checksum functions share tables computed at compile time.
static const char OzulModulePath[] = ".\\winfw";

// WINFW_PATH_SIZE is the room assumed behind path and system-text buffers passed without a size,
// as in Path_GetTempDir or Os_GetLastErrorText, so those must hold 320 bytes including the
// terminator. WINFW_WORK_SIZE is for buffers on the stack.
enum { WINFW_PATH_SIZE = 320, WINFW_WORK_SIZE = 4096 };

// ---- Start-up services ------------------------------------------------------------

int Os_InitCommonControls()
{
    // Does nothing and reports success, as do the four functions after it.
    return 1;
}

int Com_Init()
{
    return 1;
}

int Com_Shutdown()
{
    return 1;
}

int Icmp_Load()
{
    return 1;
}

int Icmp_Unload()
{
    return 1;
}

// ---- Paths ------------------------------------------------------------------------

// Copies a platform path into out in the system's form ('\\' separators) when it
// fits whole; a cut path would name another file.
static int WinFw_CopySystemPath(char *out, int32_t size, const char *posixPath)
{
    // The size counts the terminator: 319 characters fit into 320 bytes, 320 do not. It must be at
    // least 1, since a failure still writes an empty text.
    if (String_Length(posixPath) >= size) {
        out[0] = 0;
        return 0;
    }
    String_Copy(out, size, posixPath);
    for (char *p = out; *p; p++)
        if (*p == '/')
            *p = '\\';
    return 1;
}

// A folder in the system's form with a trailing '\\', when it fits.
static int WinFw_CopySystemFolder(char *out, int32_t size, const char *posixPath)
{
    char work[WINFW_WORK_SIZE + 1];
    if (!WinFw_CopySystemPath(work, WINFW_WORK_SIZE, posixPath))
        return 0;
    Path_Normalize(work, 1); // room: work holds one byte more than the copy may use
    // Checked only after normalizing, because the added '\\' needs room too: a folder of 319
    // characters grows to 320 and no longer fits into 320 bytes.
    if (String_Length(work) >= size) {
        out[0] = 0;
        return 0;
    }
    String_Copy(out, size, work);
    return 1;
}

int Path_GetModuleFileName(char *out, int32_t size)
{
    OZUL_CHECK_POINTER(out);
    if (size < 1)
        return 0;
    out[0] = 0;
    char file[WINFW_WORK_SIZE];
    if (!Kernel_ProgramPath(file, sizeof file) || !WinFw_CopySystemPath(out, size, file)) {
        int error = errno;
        Debug_Log("Unable to get the program file's path (%d:%.8X)\n", error, error);
        return 0;
    }
    return 1;
}

int Path_GetModuleFile(char *out)
{
    return Path_GetModuleFileName(out, WINFW_PATH_SIZE);
}

// Cuts a path after its last '\\'; 0 when it has none.
static int WinFw_CutAfterLastSlash(char *path)
{
    const char *last = nullptr;
    if (!String_FindLastChar(path, '\\', &last))
        return 0;
    // The '\\' itself is kept: "C:\\app\\x.exe" written as a C literal becomes "C:\\app\\". When
    // it is the last character, this only rewrites the terminator.
    path[last - path + 1] = 0;
    return 1;
}

int Path_GetModuleDirInt(char *out, int32_t size)
{
    OZUL_CHECK_POINTER(out);
    if (size < 1)
        return 0;
    out[0] = 0;
    char file[WINFW_WORK_SIZE];
    if (!Path_GetModuleFileName(file, sizeof file - 1))
        return 0;
    const char *start = file;
    // The longer prefix is tested first, because the shorter one is its beginning and would match
    // it too, leaving "UNC\\" in front of the path.
    if (String_StartsWithNoCase(file, "\\\\?\\UNC\\"))
        start += 8;
    else if (String_StartsWithNoCase(file, "\\\\?\\"))
        start += 4;
    char dir[WINFW_WORK_SIZE];
    String_Copy(dir, sizeof dir, start);
    Path_Normalize(dir, 0);
    // Without any '\\' only a bare drive is accepted: "C:" gets its '\\' appended, while anything
    // else fails with out still empty.
    if (!WinFw_CutAfterLastSlash(dir)) {
        if (String_Length(dir) != 2 || dir[1] != ':')
            return 0;
        String_Append(sizeof dir, dir, "\\");
    }
    if (String_Length(dir) >= size)
        return 0;
    String_Copy(out, size, dir);
    return 1;
}

int Path_GetModuleDir(char *out)
{
    return Path_GetModuleDirInt(out, WINFW_PATH_SIZE);
}

// Unlike Path_GetModuleDirInt this cuts in the caller's own buffer, so the full file name must fit
// into size and not just the folder. A "\\\\?\\" prefix is kept.
int Path_GetModulePath(char *out, int32_t size)
{
    if (!Path_GetModuleFileName(out, size))
        return 0;
    if (!WinFw_CutAfterLastSlash(out)) {
        out[0] = 0;
        return 0;
    }
    return 1;
}

static int WinFw_GetShellFolder(ShellFolder folder, char *out, int32_t size)
{
    OZUL_CHECK_POINTER(out);
    if (size < 1)
        return 0;
    out[0] = 0;
    char path[WINFW_WORK_SIZE];
    // Either step may fail, and out is then emptied again so that no caller goes on with part of a
    // path.
    if (!Shell_GetFolder(folder, path, sizeof path) || !WinFw_CopySystemFolder(out, size, path)) {
        int error = errno;
        Debug_Log("Unable to get special folder (%d : %.8X)\n", error, error);
        out[0] = 0;
        return 0;
    }
    return 1;
}

int Path_GetWindowsDir(char *out, int32_t size)
{
    return WinFw_GetShellFolder(SHELL_FOLDER_SYSTEM_ROOT, out, size);
}

int Path_GetSystemDir(char *out, int32_t size)
{
    return WinFw_GetShellFolder(SHELL_FOLDER_SYSTEM_LIBS, out, size);
}

int Path_GetTempPath(char *out, int32_t size)
{
    OZUL_CHECK_POINTER(out);
    if (size < 1)
        return 0;
    out[0] = 0;
    // No fallback to a shared folder: the resume files kept here steer what the
    // next start writes, so nobody else may plant or redirect them.
    char path[WINFW_WORK_SIZE];
    if (!Shell_GetPrivateFolder(path, sizeof path) || !WinFw_CopySystemFolder(out, size, path)) {
        int error = errno;
        Debug_Log("Unable to make the private temporary folder (%d:%.8X)\n", error, error);
        out[0] = 0;
        return 0;
    }
    return 1;
}

int Path_GetTempDir(char *out)
{
    return Path_GetTempPath(out, WINFW_PATH_SIZE);
}

int Path_GetCurrentPath(char *out, int32_t size)
{
    OZUL_CHECK_POINTER(out);
    if (size < 1)
        return 0;
    out[0] = 0;
    char path[WINFW_WORK_SIZE];
    if (!Kernel_CurrentFolder(path, sizeof path) || !WinFw_CopySystemFolder(out, size, path)) {
        int error = errno;
        Debug_Log("Unable to get the current folder (%d:%.8X)\n", error, error);
        out[0] = 0;
        return 0;
    }
    return 1;
}

int Path_GetCurrentDir(char *out)
{
    return Path_GetCurrentPath(out, WINFW_PATH_SIZE);
}

int Path_AddSlash(char *text, int32_t size)
{
    OZUL_CHECK_POINTER(text);
    int32_t length = String_Length(text);
    if (length == 0)
        return 0;
    if (text[length - 1] == '\\')
        return 1;
    // Needs room for the '\\' and the terminator: with size 320 a text of 318 characters can still
    // grow, one of 319 cannot and is left unchanged.
    if (length + 1 >= size)
        return 0;
    text[length] = '\\';
    text[length + 1] = 0;
    return 1;
}

int Path_GetSpecialFolder(int32_t id, char *out, int32_t size)
{
    OZUL_CHECK_POINTER(out);
    switch (id) {
    case PATH_FOLDER_START_MENU:
        return WinFw_GetShellFolder(SHELL_FOLDER_START_MENU, out, size);
    case PATH_FOLDER_PROGRAM_FILES:
        return WinFw_GetShellFolder(SHELL_FOLDER_PROGRAMS, out, size);
    case PATH_FOLDER_DOCUMENTS:
        return WinFw_GetShellFolder(SHELL_FOLDER_DOCUMENTS, out, size);
    case PATH_FOLDER_LOCAL_APPDATA:
        return WinFw_GetShellFolder(SHELL_FOLDER_DATA, out, size);
    case PATH_FOLDER_ROAMING_APPDATA:
        return WinFw_GetShellFolder(SHELL_FOLDER_CONFIG, out, size);
    case PATH_FOLDER_TEMP:
        return Path_GetTempPath(out, size);
    case PATH_FOLDER_SYSTEM:
        return Path_GetSystemDir(out, size);
    case PATH_FOLDER_MODULE_FILE:
        return Path_GetModuleFileName(out, size);
    case PATH_FOLDER_MODULE_PATH:
        return Path_GetModulePath(out, size);
    default:
        // An id not listed above gives the desktop folder instead of an error.
        return WinFw_GetShellFolder(SHELL_FOLDER_DESKTOP, out, size);
    }
}

// ---- File-system wrappers --------------------------------------------------------

int File_RenameRaw(const char *oldPath, const char *newPath)
{
    OZUL_CHECK_POINTER(oldPath);
    OZUL_CHECK_POINTER(newPath);
    // Success is 0 and failure -1 here and in the delete, create, remove and stat wrappers, the
    // reverse of the 1 and 0 used by the path functions, so the result must not be tested as a
    // truth value.
    return Kernel_FileRename(oldPath, newPath) ? 0 : -1;
}

int File_DeleteRaw(const char *path)
{
    OZUL_CHECK_POINTER(path);
    return Kernel_FileDelete(path) ? 0 : -1;
}

int Dir_CreateRaw(const char *path)
{
    OZUL_CHECK_POINTER(path);
    return Kernel_FolderCreate(path) ? 0 : -1;
}

int Dir_RemoveRaw(const char *path)
{
    OZUL_CHECK_POINTER(path);
    return Kernel_FolderRemove(path) ? 0 : -1;
}

int Disk_GetFreeSpace(const char *path, uint64_t *bytes)
{
    OZUL_CHECK_POINTER(path);
    OZUL_CHECK_POINTER(bytes);
    *bytes = 0;
    return Kernel_DiskFreeSpace(path, bytes);
}

int Find_Close(KernelFolderWalkStruct **walk)
{
    OZUL_CHECK_POINTER(walk);
    return Kernel_FolderClose(walk);
}

int File_OpenRaw(const char *path, uint32_t flags, uint32_t)
{
    OZUL_CHECK_POINTER(path);
    // The result of the open call is not looked at: a failure shows only in this preset value
    // being returned. The unnamed third parameter has no effect.
    KernelFile file = KERNEL_FILE_NONE;
    Kernel_FileOpen(path, flags, &file);
    return file;
}

int File_StatRaw(const char *path, KernelStatStruct *status)
{
    OZUL_CHECK_POINTER(path);
    OZUL_CHECK_POINTER(status);
    return Kernel_FileStat(path, status) ? 0 : -1;
}

// ---- Dialogs and system texts -----------------------------------------------------

int32_t Os_MessageBox(const char *caption, const char *text, uint32_t style)
{
    OZUL_CHECK_POINTER(caption);
    OZUL_CHECK_POINTER(text);
    // No log line here: the fatal path shows its box through this call.
    int32_t button = 0;
    // 0 tells the caller that the box could not be shown.
    return Shell_MessageBox(caption, text, style, &button) ? button : 0;
}

int Os_BrowseForFolder(char *path, const char *title, const char *startFolder)
{
    OZUL_CHECK_POINTER(path);
    OZUL_CHECK_POINTER(title);
    OZUL_CHECK_POINTER(startFolder);
    char start[WINFW_WORK_SIZE];
    String_Copy(start, sizeof start, startFolder);
    int32_t length = String_Length(start);
    // The length test keeps a lone "\\", which would otherwise become an empty start folder.
    if (length > 1 && start[length - 1] == '\\')
        start[length - 1] = 0;
    char chosen[WINFW_WORK_SIZE + 1];
    int picked = 0;
    // Cancelling and failing look the same to the caller. In both cases, and when the folder is
    // too long, path is left untouched.
    if (!Shell_BrowseForFolder(title, start, chosen, WINFW_WORK_SIZE, &picked) || !picked)
        return 0;
    Path_Normalize(chosen, 1);
    if (String_Length(chosen) >= WINFW_PATH_SIZE) {
        Debug_Log("Folder chosen is too long [%s]\n", chosen);
        return 0;
    }
    String_Copy(path, WINFW_PATH_SIZE, chosen);
    return 1;
}

int Os_PumpMessages()
{
    // Only the display's own thread has its events, as only a window's thread
    // has its window messages.
    DisplayStruct *display = Display_Current();
    if (display && Display_IsOwnThread(display)) {
        DisplayEvent next;
        // Peeking before dispatching lets the loop see a close request without taking it. Events
        // queued behind that request wait with it.
        while (Display_PeekEvent(display, &next)) {
            if (next.message == DISPLAY_WM_SYSCOMMAND && next.param == DISPLAY_SC_CLOSE)
                break;  // a close request stays for the run loop
            Display_DispatchOne(display, 0);
        }
    }
    // Runs without a display too, so a loop that polls through this call still gives other threads
    // a turn.
    Kernel_ThreadYield();
    return 1;
}

int Console_GetOutputHandle()
{
    return KERNEL_FILE_STDOUT;
}

static void WinFw_TrimTrailing(char *text)
{
    int32_t length = String_Length(text);
    // The cast matters: bytes from 128 up, as in UTF-8 text, would be negative in a signed char
    // and be cut off as blanks.
    while (length > 0 && static_cast<unsigned char>(text[length - 1]) <= 32)
        text[--length] = 0;
}

int Os_GetLastErrorText(char *out)
{
    OZUL_CHECK_POINTER(out);
    // Must come first, since later library calls may change errno.
    int error = errno;
    char buffer[WINFW_PATH_SIZE];
    // This form of strerror_r returns the text, which need not lie in buffer, so only the returned
    // pointer is used.
    const char *text = strerror_r(error, buffer, sizeof buffer);
    if (!text || !text[0] || String_StartsWith(text, "Unknown error")) {
        String_Copy(out, WINFW_PATH_SIZE, "Unknown");
        return 0;
    }
    String_Copy(out, WINFW_PATH_SIZE, text);
    WinFw_TrimTrailing(out);
    return 1;
}

int Os_GetVersionText(char *out)
{
    OZUL_CHECK_POINTER(out);
    if (!Shell_GetSystemVersion(out, WINFW_PATH_SIZE)) {
        String_Copy(out, WINFW_PATH_SIZE, "??");
        return 0;
    }
    return 1;
}

// ---- Single instance --------------------------------------------------------------

// The lock's descriptor for the life of the process; -1 while not held.
static int instanceLockFd = -1;

// Returns 1 only when another instance holds the lock. 0 covers a lock just taken, one already
// held by this process, and a failure for some other reason, which is logged and shown in a box.
int Instance_LockSingle(const char *name)
{
    OZUL_CHECK_POINTER(name);
    if (instanceLockFd >= 0)
        return 0; // already ours, as a second take of one's own mutex succeeds
    int busy = 0;
    if (Shell_InstanceLock(name, &instanceLockFd, &busy))
        return 0;
    if (busy) {
        Os_MessageBox(name, "Only a single instance of this application can run", OS_MB_OK);
        return 1;
    }
    int error = errno;
    Debug_Log("Unable to lock instance [%s] (%d:%.8X)\n", name, error, error);
    Os_MessageBox(name, "Unable to lock instance count", OS_MB_OK);
    return 0;
}

int Instance_UnlockSingle()
{
    return Shell_InstanceUnlock(&instanceLockFd);
}

// ---- Starting a document or program -----------------------------------------------

int Os_IsAdmin()
{
    return Shell_IsAdministrator();
}

int Shell_Execute(ShellExecuteBlock *block)
{
    OZUL_CHECK_POINTER(block);
    OZUL_CHECK_POINTER(block->file);
    block->process = 0;
    const char *verb = block->verb ? block->verb : "";
    // "runas" asks for elevation even when the user is an administrator already; the flag does so
    // only when he is not. An administrator who passes just the flag therefore goes on to the
    // ordinary open below.
    int elevate = String_EqualNoCase(verb, "runas") ||
                  ((block->flags & SHELL_EXECUTE_ELEVATE) != 0 && !Os_IsAdmin());
    if (!elevate && verb[0] && !String_EqualNoCase(verb, "open") && !String_EqualNoCase(verb, "explore")) {
        Debug_Log("Unable to execute [%s]: verb [%s] is not supported\n", block->file, verb);
        return 0;
    }
    // This branch ends in 0 whatever the call returns, and block->process keeps the 0 set above.
    if (elevate) {
        int32_t pid = 0;
        Shell_RunElevated(block->file, block->parameters, block->directory, &pid);
        int error = errno;
        Debug_Log("Unable to execute [%s] elevated: there is no elevation here, nothing started (%d:%.8X)\n",
                  block->file, error, error);
        return 0;
    }
    if (block->parameters && block->parameters[0])
        Debug_Log("Parameters [%s] are not passed on to [%s]\n", block->parameters, block->file);
    int32_t pid = 0;
    if (!Shell_Open(block->file, block->directory, &pid)) {
        int error = errno;
        Debug_Log("Unable to execute [%s] (%d:%.8X)\n", block->file, error, error);
        return 0;
    }
    // The process id has one owner: with the flag it passes to the caller in block->process,
    // otherwise it is released here.
    if (block->flags & SHELL_EXECUTE_KEEP_PROCESS)
        block->process = pid;
    else
        Shell_ReleaseProcess(&pid);
    return 1;
}

// ---- Firewall ---------------------------------------------------------------------

static int WinFw_NoFirewall(const char *what, const char *path)
{
    // Callers come here straight from their shell call, so errno still belongs to that call. The
    // constant 0 lets them return this result as their own.
    int error = errno;
    Debug_Log("Firewall: %s [%s]: there is no list of authorized programs here, nothing done (%d:%.8X)\n", what,
              path, error, error);
    return 0;
}

int Firewall_Open(FirewallStruct **firewall)
{
    OZUL_CHECK_POINTER(firewall);
    *firewall = nullptr;
    // The result is not used: opening fails in every case and the handle stays null.
    Shell_FirewallOpen();
    int error = errno;
    Debug_Log("Failed to get firewall manager (%d:%.8X)\n", error, error);
    return 0;
}

int Firewall_Close(FirewallStruct **firewall)
{
    OZUL_CHECK_POINTER(firewall);
    // A null handle is accepted, which is what Firewall_Open leaves behind, so closing after a
    // failed open succeeds.
    if (*firewall) {
        Memory_Free(*firewall, sizeof(FirewallStruct), OZUL_HERE);
        *firewall = nullptr;
    }
    return 1;
}

int Firewall_IsListed(FirewallStruct *firewall, const char *imagePath, int *listed)
{
    OZUL_CHECK_POINTER(firewall);
    OZUL_CHECK_POINTER(imagePath);
    OZUL_CHECK_POINTER(listed);
    Shell_FirewallIsListed(imagePath, listed);
    return WinFw_NoFirewall("look-up", imagePath);
}

int Firewall_Add(FirewallStruct *firewall, const char *imagePath, const char *displayName)
{
    OZUL_CHECK_POINTER(firewall);
    OZUL_CHECK_POINTER(imagePath);
    OZUL_CHECK_POINTER(displayName);
    Shell_FirewallAdd(imagePath, displayName);
    return WinFw_NoFirewall("add", imagePath);
}

int Firewall_Remove(FirewallStruct *firewall, const char *imagePath)
{
    OZUL_CHECK_POINTER(firewall);
    OZUL_CHECK_POINTER(imagePath);
    Shell_FirewallRemove(imagePath);
    return WinFw_NoFirewall("remove", imagePath);
}

// ---- Command line -----------------------------------------------------------------

static int CommandLine_IsBlank(char c)
{
    // 0 is not a blank, so loops that skip blanks stop at the end of the text. Tabs and line
    // breaks count as blanks, bytes from 128 up do not.
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 1 && u <= 32;
}

static char WinFw_UpperAscii(char c)
{
    // Changes ASCII letters only, whatever the locale, and leaves the bytes of UTF-8 characters as
    // they are.
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

// Scans the token that starts at pos (not a blank, not the end) and returns the
// position after it; *start and *end leave out the quotes around it.
static int32_t CommandLine_ScanToken(const char *text, int32_t pos, int32_t *start, int32_t *end)
{
    // Both positions are inclusive. For "a b" in quotes at position 0 the scan stops at 5, the
    // closing quote is at 4, and the token is 1 to 3. Two quotes with nothing between give start 1
    // and end 0: an end below the start means an empty token. An unclosed quote runs to the end of
    // the text.
    int32_t i = pos, lastClose = -1;
    int quoted = 0;
    while (text[i]) {
        if (text[i] == '"') {
            // A doubled quote inside quotes belongs to the token and does not close it. Both
            // characters stay in the range; CommandLine_CopyToken makes one of them.
            if (quoted && text[i + 1] == '"') {
                i += 2;
                continue;
            }
            quoted = !quoted;
            if (!quoted)
                lastClose = i;
            i++;
            continue;
        }
        if (!quoted && CommandLine_IsBlank(text[i]))
            break;
        i++;
    }
    int opened = text[pos] == '"';
    *start = opened ? pos + 1 : pos;
    *end = opened && lastClose == i - 1 && i - 1 > pos ? i - 2 : i - 1;
    return i;
}

// Token 0 is the program. On a hit *count is only n + 1, the tokens seen so far; it is the total
// only when token n does not exist.
int CommandLine_GetToken(const char *text, int32_t n, int32_t *start, int32_t *end, int32_t *count)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(start);
    OZUL_CHECK_POINTER(end);
    *start = *end = 0;
    if (count)
        *count = 0;
    int32_t i = 0, index = -1;
    for (;;) {
        while (CommandLine_IsBlank(text[i]))
            i++;
        // The program's token always exists, even in an empty text.
        if (!text[i] && index >= 0)
            break;
        index++;
        int32_t s = 0, e = 0;
        // For an empty text this yields start 0 and end -1, an empty program token, and the next
        // round ends the loop with a count of 1.
        i = CommandLine_ScanToken(text, i, &s, &e);
        if (index == n) {
            *start = s;
            *end = e;
            if (count)
                *count = index + 1;
            return 1;
        }
    }
    if (count)
        *count = index + 1;
    return 0;
}

int CommandLine_CopyToken(const char *text, int32_t start, int32_t end, char *out)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(out);
    int32_t w = 0;
    // A token too long for out is cut without notice, and the result is still 1. out must hold
    // COMMAND_LINE_TOKEN_SIZE bytes.
    for (int32_t i = start; i <= end && text[i] && w < COMMAND_LINE_TOKEN_SIZE - 1; i++) {
        out[w++] = text[i];
        // The test against end keeps a quote that lies behind the token from being taken as the
        // second of a pair.
        if (text[i] == '"' && i < end && text[i + 1] == '"')
            i++;
    }
    out[w] = 0;
    return 1;
}

int CommandLine_GetArgument(const char *text, int32_t n, char *out)
{
    OZUL_CHECK_POINTER(out);
    out[0] = 0;
    int32_t start = 0, end = 0;
    if (!CommandLine_GetToken(text, n, &start, &end, nullptr))
        return 0;
    return CommandLine_CopyToken(text, start, end, out);
}

int CommandLine_CountTokens(const char *text, int32_t *count)
{
    OZUL_CHECK_POINTER(count);
    int32_t start = 0, end = 0;
    // No text has this many tokens, so the look-up misses and leaves the total in *count.
    CommandLine_GetToken(text, INT32_MAX, &start, &end, count);
    return 1;
}

int CommandLine_SkipProgram(const char *text, const char **position)
{
    OZUL_CHECK_POINTER(position);
    int32_t start = 0, end = 0;
    // With no argument after the program the position is the terminator, an empty text and not
    // null.
    if (CommandLine_GetToken(text, 1, &start, &end, nullptr))
        *position = text + start;
    else
        *position = text + String_Length(text);
    return 1;
}

int CommandLine_HasSwitch(const char *text, const char *word)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(word);
    int32_t wordLength = String_Length(word);
    if (wordLength == 0)
        return 0;
    // Searches the raw text, not the tokens, so a switch written directly inside quotes is not
    // found: the character before its mark is a quote and not a blank.
    for (int32_t i = 0; text[i]; i++) {
        // The mark must open a word: "/home/me/debug" is a path, not the switch.
        if ((text[i] != '-' && text[i] != '/') || (i > 0 && !CommandLine_IsBlank(text[i - 1])))
            continue;
        int32_t k = 0;
        while (k < wordLength && text[i + 1 + k] && WinFw_UpperAscii(text[i + 1 + k]) == WinFw_UpperAscii(word[k]))
            k++;
        char after = text[i + 1 + k];
        // The word must end here as well: for "debug", both -debug and /DEBUG match, but -debugger
        // does not. When the text ends early, k falls short of the word's length and the test
        // fails.
        if (k == wordLength && (after == 0 || CommandLine_IsBlank(after)))
            return 1;
    }
    return 0;
}

int CommandLine_GetSwitchValue(const char *text, char *out)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(out);
    out[0] = 0;
    char token[COMMAND_LINE_TOKEN_SIZE];
    // Starts at 1 to pass over the program. The first "skin" switch decides: in "app -skin blue"
    // it is token 1 and the value is token 2. If nothing follows it, the result is 0 and out is
    // empty.
    for (int32_t n = 1; CommandLine_GetArgument(text, n, token); n++) {
        if ((token[0] == '-' || token[0] == '/') && String_EqualNoCase(token + 1, "skin"))
            return CommandLine_GetArgument(text, n + 1, out);
    }
    out[0] = 0;
    return 0;
}

// Appends one argument to the command line, quoted when the tokens would not give
// it back otherwise. 0 (line unchanged) when it does not fit.
static int CommandLine_AppendArgument(char *line, int32_t size, const char *argument)
{
    // An empty argument would vanish between blanks, so it is written as two quotes.
    int needsQuotes = argument[0] == 0;
    int32_t extra = 0;
    for (const char *p = argument; *p; p++) {
        needsQuotes |= CommandLine_IsBlank(*p) || *p == '"';
        extra += *p == '"';
    }
    int32_t length = String_Length(line);
    // Counts every byte before anything is written, so the copying below needs no checks. Adding a
    // b to the line app takes 1 for the blank, 3 for the text and 2 for the quotes: 3 + 6 = 9
    // characters, plus the terminator covered by the next test.
    int32_t need = (length > 0) + String_Length(argument) + extra + (needsQuotes ? 2 : 0);
    if (length + need >= size)
        return 0;
    char *w = line + length;
    if (length > 0)
        *w++ = ' ';
    if (needsQuotes)
        *w++ = '"';
    for (const char *p = argument; *p; p++) {
        *w++ = *p;
        // Each quote is doubled, the form that the scan and copy functions turn back into one;
        // extra has counted these.
        if (*p == '"')
            *w++ = '"';
    }
    if (needsQuotes)
        *w++ = '"';
    *w = 0;
    return 1;
}

int CommandLine_Get(char *out)
{
    OZUL_CHECK_POINTER(out);
    out[0] = 0;
    char arguments[COMMAND_LINE_SIZE * 4];
    int32_t count = 0, length = 0;
    int whole = Shell_GetArguments(arguments, sizeof arguments, &count, &length);
    int32_t taken = 0;
    // The arguments lie one behind another, each with its own terminator, hence the step of length
    // + 1. Stopping at the first that does not fit keeps the line a true beginning of the
    // arguments, with none missing in the middle.
    for (const char *p = arguments; taken < count; p += String_Length(p) + 1, taken++)
        if (!CommandLine_AppendArgument(out, COMMAND_LINE_SIZE, p))
            break;
    if (!whole || taken < count) {
        Debug_Log("Command line too long: arguments from %d on are left out\n", taken);
        // A shortened line still counts as success as long as it holds at least the first
        // argument.
        return taken > 0;
    }
    return 1;
}

// ---- CRC-32 -----------------------------------------------------------------------

// Eight tables, so that eight bytes are folded per step ("slicing by eight"); the
// first is the usual byte table.
struct Crc32Tables {
    // table[k][b] is what byte b contributes once k more zero bytes have followed it.
    uint32_t table[8][256];
};

static constexpr Crc32Tables Crc32_MakeTables()
{
    Crc32Tables t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        // Works from the low bit up, one bit per round. For i = 128 seven shifts bring the bit
        // down to 1, and the eighth round turns it into 0xEDB88320, the polynomial itself.
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t.table[0][i] = c;
    }
    // Each table is made from the one before by feeding in one more zero byte, so k has to go
    // upwards and table 0 must be complete.
    for (int k = 1; k < 8; k++)
        for (uint32_t i = 0; i < 256; i++)
            t.table[k][i] = (t.table[k - 1][i] >> 8) ^ t.table[0][t.table[k - 1][i] & 0xFF];
    return t;
}

// Computed by the compiler, so the tables are ready before any start-up code runs and need no
// lock.
static constexpr Crc32Tables crc32Tables = Crc32_MakeTables();

// Takes and returns the running value before the final inversion; inverting is left to the caller.
static uint32_t Crc32_UpdateInt(uint32_t crc, const unsigned char *p, size_t n)
{
    const auto &t = crc32Tables.table;
    // The fold below needs the first byte in the low bits of lo. On other machines the byte loop
    // does all the work and gives the same sum.
    if constexpr (std::endian::native == std::endian::little) {
        while (n >= 8) {
            uint32_t lo, hi;
            // Copied with memcpy because p may have any alignment.
            memcpy(&lo, p, 4);
            memcpy(&hi, p + 4, 4);
            lo ^= crc;
            // The first byte has seven more behind it in this step and so uses table 7; the last
            // has none and uses table 0. The old sum acts only on the first four bytes, through
            // lo.
            crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
                  t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
            p += 8;
            n -= 8;
        }
    }
    // Takes what the eight-byte steps left: of 20 bytes, two steps cover 16 and this loop the last
    // 4.
    while (n--)
        crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint32_t Crc32_Buffer(const void *data, int32_t length)
{
    if (length < 0)
        OZUL_FATAL("Negative length for CRC-32 (%d)\n", length);
    // A null pointer is allowed for zero bytes, and the sum is then 0, the inverse of the start
    // value.
    if (length > 0)
        OZUL_CHECK_POINTER(data);
    return ~Crc32_UpdateInt(0xFFFFFFFFu, static_cast<const unsigned char *>(data), static_cast<size_t>(length));
}

int32_t Crc32_String(const char *text, int caseSensitive, uint32_t *crc)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(crc);
    const auto &t = crc32Tables.table;
    uint32_t c = 0xFFFFFFFFu;
    int32_t length = 0;
    for (; text[length]; length++) {
        // Only exactly 1 keeps the case; any other value folds ASCII letters, so "Ab" and "aB"
        // both give the sum of "AB". With 1 the sum equals that of Crc32_Buffer over the same
        // bytes.
        char ch = caseSensitive == 1 ? text[length] : WinFw_UpperAscii(text[length]);
        c = t[0][(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
    }
    *crc = ~c;
    return length;
}

// ---- Window placement and search ---------------------------------------------------

int Os_MoveWindowClamped(DisplayWindowStruct *window, int32_t x, int32_t y)
{
    OZUL_CHECK_POINTER(window);
    DisplayStruct *display = Display_GetWindowDisplay(window);
    int32_t screenWidth = 0, screenHeight = 0;
    Display_GetScreenSize(display, &screenWidth, &screenHeight);
    // The screen starts at (0, 0) here: one root window, no negative monitors.
    const int32_t left = 0, top = 0;
    // Limits the top left corner alone, without regard to the window's size: on a screen 1920
    // wide, x = 3000 becomes 1920 and x = -5 becomes 0.
    int64_t clampedX = x < left ? left : x > screenWidth - left ? screenWidth - left : x;
    int64_t clampedY = y < top ? top : y > screenHeight - top ? screenHeight - top : y;
    int32_t oldX, oldY, width, height;
    // Read for the size only, since setting the rectangle needs all four values; the old position
    // is dropped.
    Display_GetRect(window, &oldX, &oldY, &width, &height);
    return Display_SetRect(window, static_cast<int32_t>(clampedX), static_cast<int32_t>(clampedY), width, height);
}

int Os_CenterWindowOnParent(DisplayWindowStruct *window, DisplayWindowStruct *parent)
{
    OZUL_CHECK_POINTER(window);
    int32_t x, y, width, height;
    Display_GetRect(window, &x, &y, &width, &height);
    int32_t px = 0, py = 0, pw = 0, ph = 0;
    // Without a parent the window is centred on the screen, with px and py left at 0.
    if (parent)
        Display_GetRect(parent, &px, &py, &pw, &ph);
    else
        Display_GetScreenSize(Display_GetWindowDisplay(window), &pw, &ph);
    // Widened to 64 bits so that neither the difference nor the sum can overflow. A window 300
    // wide over a parent at 100 that is 800 wide goes to 100 + 250 = 350. One wider than its
    // parent gets a negative offset, and the move below stops it at the screen's edge.
    int64_t cx = px + (static_cast<int64_t>(pw) - width) / 2;
    int64_t cy = py + (static_cast<int64_t>(ph) - height) / 2;
    // Values outside 32 bits go to the nearest limit; a plain cast could wrap them round to the
    // opposite side of the screen.
    auto narrow = [](int64_t v) { return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v); };
    return Os_MoveWindowClamped(window, narrow(cx), narrow(cy));
}

int Os_FindWindow(const char *className, const char *title, DisplayWindowStruct **window)
{
    OZUL_CHECK_POINTER(window);
    *window = nullptr;
    DisplayStruct *display = Display_Current();
    // Without a display there is nothing to search, and *window is already null.
    if (!display)
        return 0;
    return Display_FindWindow(display, className, title, window);
}
