// shell.cpp — special folders, xdg-open, the instance lock, the firewall and
// elevation stand-ins and the dialog entry points (see shell.h). The records, the
// rules and the hooks are process-wide and guarded by one mutex.
#include "platform/shell.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

// Serves the program's requests to the desktop through Linux facilities: folders come from the
// environment, user-dirs.dirs or the password database, documents go to a spawned child, and
// dialogs are answered by hooks or by rules from a file. Open and elevation requests can be given
// a fake result, and like the dialogs they leave records in a ring that can be read back later. A
// pid handed out by an open can be polled and must then be released, so that the child is reaped.
// Lock-taking functions must not be called with the lock already held.
extern char **environ;

[[maybe_unused]] static const char OzulModulePath[] = ".\\platform\\shell";

// ---- Small text helpers ---------------------------------------------------------

// Copies src into out when it fits whole; a path that does not fit is refused,
// never cut, since a cut path names another file.
static int Shell_CopyWhole(char *out, int32_t size, const char *src)
{
    size_t length = strlen(src);
    // The NUL needs room too: "/usr/lib" has 8 characters, so size 8 is refused and size 9 is
    // enough.
    if (size < 1 || length >= static_cast<size_t>(size)) {
        if (size > 0)
            out[0] = 0;
        errno = ENAMETOOLONG;
        return 0;
    }
    memcpy(out, src, length + 1);
    return 1;
}

// Puts nothing between the parts, so b must bring its own '/'. out must not overlap a or b, which
// snprintf forbids.
static int Shell_Join(char *out, int32_t size, const char *a, const char *b)
{
    int n = snprintf(out, static_cast<size_t>(size > 0 ? size : 0), "%s%s", a, b);
    // snprintf returns the length the whole text would have had, so n >= size means it was cut;
    // the partial path is cleared instead of being handed on.
    if (n < 0 || n >= size) {
        if (size > 0)
            out[0] = 0;
        errno = ENAMETOOLONG;
        return 0;
    }
    return 1;
}

// Unlike Shell_CopyWhole this cuts silently and takes a null src as "", which the call records
// rely on because target and directory may be null.
static void Shell_CopyCut(char *out, size_t size, const char *src)
{
    snprintf(out, size, "%s", src ? src : "");
}

static void Shell_DropTrailingSlashes(char *path)
{
    size_t length = strlen(path);
    // Stops at one character so that "/" stays "/" and does not become empty.
    while (length > 1 && path[length - 1] == '/')
        path[--length] = 0;
}

// An environment value that the XDG conventions accept: set, absolute.
static const char *Shell_AbsoluteEnv(const char *name)
{
    const char *value = getenv(name);
    return value && value[0] == '/' ? value : nullptr;
}

// ---- Special folders ------------------------------------------------------------

static int Shell_GetHomeInt(char *out, int32_t size)
{
    if (const char *home = Shell_AbsoluteEnv("HOME"))
        return Shell_CopyWhole(out, size, home);
    char buffer[4096];
    struct passwd entry, *found = nullptr;
    // getpwuid_r returns 0 even when the user has no entry, so found must be checked as well.
    // pw_dir points into buffer and has to be copied out before this function returns.
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found || !found->pw_dir ||
        found->pw_dir[0] != '/') {
        out[0] = 0;
        errno = ENOENT;
        return 0;
    }
    return Shell_CopyWhole(out, size, found->pw_dir);
}

// The home folder without trailing '/', so that suffixes join cleanly; "/" as home
// joins as "" ("/Desktop", not "//Desktop").
static int Shell_GetHome(char *out, int32_t size)
{
    if (!Shell_GetHomeInt(out, size))
        return 0;
    size_t length = strlen(out);
    while (length > 0 && out[length - 1] == '/')
        out[--length] = 0;
    return 1;
}

// A base folder: the absolute environment value, else home + the default suffix.
static int Shell_GetBase(const char *variable, const char *homeSuffix, char *out, int32_t size)
{
    if (const char *value = Shell_AbsoluteEnv(variable))
        return Shell_CopyWhole(out, size, value);
    char home[4096];
    return Shell_GetHome(home, sizeof home) && Shell_Join(out, size, home, homeSuffix);
}

// Looks key up in user-dirs.dirs, whose lines read KEY="$HOME/sub" or KEY="/abs".
static int Shell_ReadUserDirs(const char *key, char *out, int32_t size)
{
    char config[4096], file[4096], home[4096];
    if (!Shell_GetBase("XDG_CONFIG_HOME", "/.config", config, sizeof config) ||
        !Shell_Join(file, sizeof file, config, "/user-dirs.dirs") || !Shell_GetHome(home, sizeof home))
        return 0;
    FILE *f = fopen(file, "re");
    if (!f)
        return 0;
    int found = 0;
    size_t keyLength = strlen(key);
    char line[4096];
    while (!found && fgets(line, sizeof line, f)) {
        const char *p = line;
        while (*p == ' ' || *p == '\t')
            p++;
        // The key must be followed at once by '=', so a longer key with the same start does not
        // match. The characters after the key are read only once strncmp has matched, which keeps
        // the index inside the line.
        if (strncmp(p, key, keyLength) != 0 || p[keyLength] != '=' || p[keyLength + 1] != '"')
            continue;
        p += keyLength + 2;
        const char *end = strchr(p, '"');
        if (!end)
            continue;
        char value[4096];
        // value is as large as line, so this copy cuts nothing and end - p is a valid index for
        // the NUL that replaces the closing quote.
        Shell_CopyCut(value, sizeof value, p);
        value[end - p] = 0;
        // With home "/home/u", "$HOME/Desk" gives value + 5 = "/Desk" and so "/home/u/Desk";
        // "$HOME" alone gives the home itself. The check of the next character keeps "$HOMEX/a"
        // from being taken for the variable.
        if (strncmp(value, "$HOME", 5) == 0 && (value[5] == '/' || value[5] == 0))
            found = Shell_Join(out, size, home, value + 5);
        else if (value[0] == '/')
            found = Shell_CopyWhole(out, size, value);
    }
    fclose(f);
    return found;
}

// Tries the environment, then user-dirs.dirs, then home plus fallback. An environment value that
// does not fit fails at once, while a failed file lookup of whatever cause goes on to the
// fallback.
static int Shell_GetUserDir(const char *key, const char *fallback, char *out, int32_t size)
{
    if (const char *value = Shell_AbsoluteEnv(key))
        return Shell_CopyWhole(out, size, value);
    if (Shell_ReadUserDirs(key, out, size))
        return 1;
    char home[4096];
    return Shell_GetHome(home, sizeof home) && Shell_Join(out, size, home, fallback);
}

// Each folder has its own rule; base is scratch space for the two that put a further suffix on a
// resolved folder. The results may still end in '/', which Shell_GetFolder removes.
static int Shell_GetFolderInt(ShellFolder folder, char *out, int32_t size)
{
    char base[4096];
    switch (folder) {
    case SHELL_FOLDER_HOME:
        return Shell_GetHomeInt(out, size);
    case SHELL_FOLDER_DESKTOP:
        return Shell_GetUserDir("XDG_DESKTOP_DIR", "/Desktop", out, size);
    case SHELL_FOLDER_DOCUMENTS:
        return Shell_GetUserDir("XDG_DOCUMENTS_DIR", "/Documents", out, size);
    case SHELL_FOLDER_DATA:
        return Shell_GetBase("XDG_DATA_HOME", "/.local/share", out, size);
    case SHELL_FOLDER_CONFIG:
        return Shell_GetBase("XDG_CONFIG_HOME", "/.config", out, size);
    case SHELL_FOLDER_CACHE:
        return Shell_GetBase("XDG_CACHE_HOME", "/.cache", out, size);
    case SHELL_FOLDER_START_MENU:
        return Shell_GetBase("XDG_DATA_HOME", "/.local/share", base, sizeof base) &&
               Shell_Join(out, size, base, "/applications");
    case SHELL_FOLDER_PROGRAMS:
        return Shell_GetHome(base, sizeof base) && Shell_Join(out, size, base, "/.local/opt");
    case SHELL_FOLDER_SYSTEM_ROOT:
        return Shell_CopyWhole(out, size, "/usr");
    case SHELL_FOLDER_SYSTEM_LIBS:
        return Shell_CopyWhole(out, size, "/usr/lib");
    }
    // Reached only by a value outside the cases. Without a default label the compiler can warn
    // when a new ShellFolder value is not handled above.
    errno = EINVAL;
    return 0;
}

// With a usable buffer, a failure always leaves out empty. Success leaves no trailing '/' except
// for the root itself, so callers can append "/name".
int Shell_GetFolder(ShellFolder folder, char *out, int32_t size)
{
    if (!out || size < 1)
        return 0;
    out[0] = 0;
    if (!Shell_GetFolderInt(folder, out, size)) {
        out[0] = 0;
        return 0;
    }
    Shell_DropTrailingSlashes(out);
    return 1;
}

// ---- The program's arguments ---------------------------------------------------------

int Shell_GetArguments(char *buffer, int32_t size, int32_t *count, int32_t *length)
{
    if (!buffer || !count || !length || size < 1)
        return 0;
    *count = *length = 0;
    buffer[0] = 0;
    // The kernel gives the arguments here one after another, each ended by a NUL; the trimming and
    // counting below depend on that layout.
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // Read it all: the arguments that fit whole are kept.
    int32_t used = 0, complete = 1;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        int32_t take = static_cast<int32_t>(n);
        // A full buffer makes take 0, and the loop reads on to the end. For "prog" and "--file" (5
        // + 7 = 12 bytes with their NULs) and size 10, "prog", NUL and "--fil" are stored; the cut
        // below goes back to 5 bytes, which leaves one argument and complete 0.
        if (take > size - used) {
            take = size - used;
            complete = 0;
        }
        memcpy(buffer + used, chunk, static_cast<size_t>(take));
        used += take;
    }
    close(fd);
    // Keep only whole arguments: cut after the last terminator.
    while (used > 0 && buffer[used - 1] != 0) {
        used--;
        complete = 0;
    }
    // Counts terminators, so an empty argument counts as well.
    for (int32_t i = 0; i < used; i++)
        *count += buffer[i] == 0;
    *length = used;
    if (used == 0)
        buffer[0] = 0;
    // A return of 0 with E2BIG still leaves the arguments that fit in buffer, with *count and
    // *length matching them.
    if (!complete)
        errno = E2BIG;
    return complete;
}

int Shell_GetSystemVersion(char *out, int32_t size)
{
    if (!out || size < 1)
        return 0;
    out[0] = 0;
    struct utsname name;
    if (uname(&name) != 0)
        return 0;
    // A text longer than size is cut and the call still returns 1: this is for display, not a
    // path.
    snprintf(out, static_cast<size_t>(size), "%s %s %s %s", name.sysname, name.release, name.version, name.machine);
    return 1;
}

// ---- Process-wide state ---------------------------------------------------------

enum { SHELL_KEPT_RECORDS = 32, SHELL_MAX_RULES = 64, SHELL_MAX_FOLDERS = 64 };

struct ShellMessageRule {
    // Must match the whole message text; '*' stands for any run of characters and ASCII case is
    // ignored.
    char pattern[512];
    // Never 0 in a stored rule, since Shell_ParseRule keeps only lines whose button it could read.
    int32_t button;
};
// One prepared reply for the folder dialog. Replies are used once each, in file order.
struct ShellFolderAnswer {
    char path[1024];
    int cancel;
};
struct ShellState {
    ShellDialogRecord dialogs[SHELL_KEPT_RECORDS];
    // Counts every dialog since the last reset, not those still kept. Record i lives in slot i %
    // 32, so record 40 replaces record 8; callCount works the same way for calls.
    int32_t dialogCount;
    ShellCallRecord calls[SHELL_KEPT_RECORDS];
    int32_t callCount;
    int fakeActive;
    int fakeResult;
    // Nonzero only when both hook functions were given, so a dialog can call its hook without
    // checking the pointer.
    int hooksSet;
    ShellDialogHooks hooks;
    // The rules as read from the file; reread when the file named changes.
    int rulesLoaded;
    // The name last loaded, "" when the variable was unset; it is compared with the current one
    // before each use of the rules.
    char rulesFile[1024];
    ShellMessageRule rules[SHELL_MAX_RULES];
    int32_t ruleCount;
    ShellFolderAnswer folders[SHELL_MAX_FOLDERS];
    int32_t folderCount;
    // Index of the next unused folder answer; equal to folderCount once they are used up.
    int32_t folderNext;
};
static pthread_mutex_t shellLock = PTHREAD_MUTEX_INITIALIZER;
static ShellState shellState; // zero-initialised: no records, no rules loaded, no hooks

namespace {
struct ShellLockGuard {
    // Not recursive: a thread that already holds shellLock would block itself here for good.
    ShellLockGuard() { pthread_mutex_lock(&shellLock); }
    ~ShellLockGuard() { pthread_mutex_unlock(&shellLock); }
    // A copied guard would unlock the mutex a second time.
    ShellLockGuard(const ShellLockGuard &) = delete;
    ShellLockGuard &operator=(const ShellLockGuard &) = delete;
};
} // namespace

// Takes the lock itself, so the caller must not hold it. It may also change errno, so callers set
// or restore errno after it.
static void Shell_RecordCall(const char *operation, const char *target, const char *directory, int result)
{
    ShellLockGuard guard;
    ShellCallRecord &r = shellState.calls[shellState.callCount % SHELL_KEPT_RECORDS];
    Shell_CopyCut(r.operation, sizeof r.operation, operation);
    Shell_CopyCut(r.target, sizeof r.target, target);
    Shell_CopyCut(r.directory, sizeof r.directory, directory);
    r.result = result;
    shellState.callCount++;
}

// Fills *result and returns 1 when a fake result replaces the real call.
static int Shell_TakeFake(int *result)
{
    // Result and flag are read under one lock, so they belong to the same Shell_SetFakeResult
    // call. *result is written even when no fake is active and means nothing then.
    ShellLockGuard guard;
    *result = shellState.fakeResult;
    return shellState.fakeActive;
}

// ---- Opening a document or URL --------------------------------------------------

static int Shell_HasUrlScheme(const char *text)
{
    // A scheme is a letter followed by letters, digits, '+', '-' or '.', then ':'.
    // One letter is a drive, not a scheme.
    const char *p = text;
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')))
        return 0;
    for (p++; *p && *p != ':'; p++) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.'))
            return 0;
    }
    // p - text is the length before the colon: 6 for "mailto:x", which is a URL, but 1 for "C:/x",
    // which is a path. Text without a colon ends the loop at its NUL and gives 0.
    return *p == ':' && p - text >= 2;
}

static void Shell_ToPosixPath(char *path)
{
    for (char *p = path; *p; p++)
        if (*p == '\\')
            *p = '/';
}

// Starts argv[0] from PATH with the default signal state (we ignore SIGPIPE, and an
// ignored signal would survive the exec).
static int Shell_Spawn(char *const argv[], const char *directory, int32_t *pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    // The empty mask starts the child with no signal blocked, whatever the calling thread blocks.
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags posix_spawn ignores both signal sets given above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The change of folder happens in the child only; the program's own working directory stays as
    // it is, and a relative target is resolved against directory.
    if (directory && directory[0])
        posix_spawn_file_actions_addchdir_np(&actions, directory);
    pid_t child = 0;
    // posix_spawnp returns the error number itself and need not set errno, hence the copy below,
    // made after the destroy calls so that they cannot disturb it.
    int error = posix_spawnp(&child, argv[0], &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        errno = error;
        return 0;
    }
    *pid = child;
    return 1;
}

// Returns 1 when xdg-open was started, which does not tell whether the document opened. On a real
// start the caller owns *pid and must pass it to Shell_ReleaseProcess; it stays 0 on failure and
// for a fake result.
int Shell_Open(const char *target, const char *directory, int32_t *pid)
{
    if (!pid)
        return 0;
    *pid = 0;
    // xdg-open would read a target with a leading '-' as an option.
    if (!target || !target[0] || target[0] == '-') {
        Shell_RecordCall("open", target, directory, 0);
        errno = EINVAL;
        return 0;
    }
    char path[4096], folder[4096] = "";
    if (!Shell_CopyWhole(path, sizeof path, target) ||
        (directory && !Shell_CopyWhole(folder, sizeof folder, directory))) {
        Shell_RecordCall("open", target, directory, 0);
        return 0;
    }
    // Only paths get their backslashes turned; a URL is passed on exactly as given.
    if (!Shell_HasUrlScheme(path))
        Shell_ToPosixPath(path);
    Shell_ToPosixPath(folder);
    int result = 0;
    if (Shell_TakeFake(&result)) {
        Shell_RecordCall("open", path, folder, result);
        if (!result)
            errno = ECANCELED;
        return result;
    }
    // argv takes pointers to non-const char, so the name is a local array and not a string
    // literal.
    char program[] = "xdg-open";
    char *argv[] = {program, path, nullptr};
    result = Shell_Spawn(argv, folder, pid);
    // Recording may change errno, and the caller must see the one from the spawn.
    int saved = errno;
    Shell_RecordCall("open", path, folder, result);
    errno = saved;
    return result;
}

// realpath follows links and removes "." and "..", and fails when the path does not exist, so this
// works only for existing files. out stays empty on failure.
int Shell_ResolvePath(const char *path, char *out, int32_t size)
{
    if (!out || size < 1)
        return 0;
    out[0] = 0;
    char posix[PATH_MAX];
    if (!path || !path[0] || !Shell_CopyWhole(posix, sizeof posix, path))
        return 0;
    Shell_ToPosixPath(posix);
    char resolved[PATH_MAX];
    if (!realpath(posix, resolved))
        return 0;
    return Shell_CopyWhole(out, size, resolved);
}

// Works only for our own unreleased children: for any other pid waitid fails and the result is 0
// with *running 0. Returning 1 means that the question was answered, not that the process runs.
int Shell_ProcessIsRunning(int32_t pid, int *running)
{
    if (!running)
        return 0;
    *running = 0;
    if (pid <= 0)
        return 0;
    // With WNOHANG, waitid also returns 0 when the child has not ended. si_pid then stays 0, which
    // is how the two cases are told apart, so the structure has to start zeroed.
    siginfo_t info;
    memset(&info, 0, sizeof info);
    // WNOWAIT leaves an ended child waitable: until it is released its pid cannot
    // be handed to another process.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return 0;
    *running = info.si_pid == 0;
    return 1;
}

static void *Shell_ReapThread(void *argument)
{
    // The pid travels inside the pointer value itself, so there is no memory to keep alive or
    // free.
    pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(argument));
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

// Gives up the child: *pid becomes 0, so a second call does nothing. After this the pid must not
// be used, since the system may give it to another process once the child is reaped.
int Shell_ReleaseProcess(int32_t *pid)
{
    if (!pid || *pid <= 0) {
        if (pid)
            *pid = 0;
        return 1;
    }
    pid_t child = *pid;
    *pid = 0;
    // waitpid gives 0 only while the child still runs; the pid (reaped) and -1 (not ours to wait
    // for) both mean that nothing is left to do.
    if (waitpid(child, nullptr, WNOHANG) != 0)
        return 1; // reaped now, or not our child
    // Still running: a viewer may keep xdg-open alive for as long as it shows the
    // document, and the caller must not block on it.
    pthread_t thread;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Nobody joins the thread, so it is detached and frees its own resources when the child ends.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // If no thread can be started, waiting here is the last way to avoid leaving a zombie, at the
    // price of blocking the caller.
    if (pthread_create(&thread, &attributes, Shell_ReapThread, reinterpret_cast<void *>(intptr_t{child})) != 0)
        waitpid(child, nullptr, 0);
    pthread_attr_destroy(&attributes);
    return 1;
}

// ---- Single-instance lock -------------------------------------------------------

// A folder only we can reach: ours, a real directory, no access for others.
static int Shell_IsPrivateFolder(const char *path)
{
    // lstat does not follow links, so a symbolic link is refused even when it leads to a private
    // folder.
    struct stat status;
    // 077 covers the group and other bits: mode 0700 leaves 0 and passes, 0750 leaves 050 and is
    // refused.
    return lstat(path, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == getuid() &&
           (status.st_mode & 077) == 0;
}

// The private cache folder <cache>/quenbry, created 0700 when missing and refused
// when it belongs to someone else or others may enter it.
int Shell_GetPrivateFolder(char *out, int32_t size)
{
    if (!out || size < 1)
        return 0;
    out[0] = 0;
    char cache[4096];
    if (!Shell_GetFolder(SHELL_FOLDER_CACHE, cache, sizeof cache) || !Shell_Join(out, size, cache, "/quenbry"))
        return 0;
    // The cache folder itself may not exist yet, and mkdir makes one level at a time. Only the
    // last level is created here, not missing parents above it.
    if (mkdir(cache, 0700) != 0 && errno != EEXIST)
        return 0;
    if (mkdir(out, 0700) != 0 && errno != EEXIST)
        return 0;
    // Has to come after mkdir: EEXIST tells only that something has this name, not its kind, owner
    // or mode.
    if (!Shell_IsPrivateFolder(out)) {
        errno = EPERM;
        return 0;
    }
    return 1;
}

// The lock file name is built from this hash, so every process must compute the same value for the
// same name. With other constants, a changed program and an older one would no longer exclude each
// other.
static uint64_t Shell_HashName(const char *name)
{
    // FNV-1a, 64 bits: spreads any text, including separators and "..", over a
    // fixed set of harmless file names.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        hash = (hash ^ *p) * 0x100000001b3ull;
    return hash;
}

int Shell_InstanceLockPath(const char *uniqueName, char *out, int32_t size)
{
    if (!uniqueName || !out || size < 1)
        return 0;
    out[0] = 0;
    char folder[4096];
    // The runtime folder is preferred, but only if it passes the same privacy check; otherwise the
    // private cache folder is used and created when missing.
    const char *runtime = Shell_AbsoluteEnv("XDG_RUNTIME_DIR");
    if (runtime && Shell_IsPrivateFolder(runtime))
        Shell_CopyWhole(folder, sizeof folder, runtime);
    else if (!Shell_GetPrivateFolder(folder, sizeof folder))
        return 0;
    Shell_DropTrailingSlashes(folder);
    // The name takes 30 characters (9 + 16 hex digits + 5), so it is never cut. It brings the
    // joining '/', which is why the folder loses its own above.
    char name[64];
    snprintf(name, sizeof name, "/quenbry-%016llx.lock",
             static_cast<unsigned long long>(Shell_HashName(uniqueName)));
    return Shell_Join(out, size, folder, name);
}

// On 0, *busy tells the reasons apart: 1 when another holder has the lock, 0 when the file could
// not be opened or locked for some other reason. On 1 the caller keeps *fd open for as long as it
// wants the lock.
int Shell_InstanceLock(const char *uniqueName, int *fd, int *busy)
{
    if (!fd || !busy)
        return 0;
    *fd = -1;
    *busy = 0;
    char path[4096];
    if (!Shell_InstanceLockPath(uniqueName, path, sizeof path))
        return 0;
    // O_CLOEXEC keeps the descriptor out of spawned programs; a viewer that inherited it would
    // hold the lock after we exit. O_NOFOLLOW refuses a link in place of the lock file.
    int descriptor = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0)
        return 0;
    int result;
    while ((result = flock(descriptor, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (result != 0) {
        // close may change errno, so the flock error is kept for the test and for the caller.
        int saved = errno;
        *busy = saved == EWOULDBLOCK;
        close(descriptor);
        errno = saved;
        return 0;
    }
    *fd = descriptor;
    return 1;
}

// The lock file stays on disk. Removing it would let one process hold the lock on the removed file
// while another locks a new file of the same name. Repeated calls are harmless because *fd becomes
// -1.
int Shell_InstanceUnlock(int *fd)
{
    if (fd && *fd >= 0) {
        close(*fd); // closing the last descriptor drops the flock
        *fd = -1;
    }
    return 1;
}

// ---- Firewall and elevation -----------------------------------------------------

static int Shell_NotSupported()
{
    errno = ENOTSUP;
    return 0;
}

int Shell_FirewallOpen()
{
    return Shell_NotSupported();
}

int Shell_FirewallIsListed(const char *, int *listed)
{
    if (listed)
        *listed = 0;
    return Shell_NotSupported();
}

int Shell_FirewallAdd(const char *, const char *)
{
    return Shell_NotSupported();
}

int Shell_FirewallRemove(const char *)
{
    return Shell_NotSupported();
}

int Shell_IsAdministrator()
{
    return geteuid() == 0;
}

// Starts nothing: apart from a fake result, it always fails with ENOTSUP. The arguments are
// ignored and not recorded, and *pid is 0 even after a fake success.
int Shell_RunElevated(const char *file, const char *, const char *directory, int32_t *pid)
{
    if (pid)
        *pid = 0;
    int result = 0;
    if (Shell_TakeFake(&result)) {
        Shell_RecordCall("elevate", file, directory, result);
        if (!result)
            errno = ECANCELED;
        return result;
    }
    // Recorded before Shell_NotSupported, which must be the last to set errno.
    Shell_RecordCall("elevate", file, directory, 0);
    return Shell_NotSupported();
}

// ---- Dialog rules ---------------------------------------------------------------

static int Shell_MatchNoCase(const char *text, const char *pattern)
{
    // Iterative wildcard match with one backtrack point: '*' matches any run.
    const char *star = nullptr, *resume = nullptr;
    // Folds ASCII letters only and does not depend on the locale; bytes outside that range must be
    // equal.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    while (*text) {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (*pattern && lower(static_cast<unsigned char>(*pattern)) == lower(static_cast<unsigned char>(*text))) {
            pattern++;
            text++;
        } else if (star) {
            // Lets the last '*' take one more character and tries again. For "*ab" on "aab", 'b'
            // fails against the second 'a', so matching restarts there and succeeds. An earlier
            // '*' never needs another try.
            pattern = star + 1;
            text = ++resume;
        } else {
            return 0;
        }
    }
    // Stars left over match the empty run, so "done*" also matches "done".
    while (*pattern == '*')
        pattern++;
    return *pattern == 0;
}

static int32_t Shell_ParseButton(const char *word)
{
    static const struct {
        const char *name;
        int32_t button;
    } names[] = {{"ok", SHELL_BUTTON_OK},       {"cancel", SHELL_BUTTON_CANCEL}, {"abort", SHELL_BUTTON_ABORT},
                 {"retry", SHELL_BUTTON_RETRY}, {"ignore", SHELL_BUTTON_IGNORE}, {"yes", SHELL_BUTTON_YES},
                 {"no", SHELL_BUTTON_NO}};
    for (const auto &n : names)
        if (strcasecmp(word, n.name) == 0)
            return n.button;
    char *end = nullptr;
    long value = strtol(word, &end, 10);
    // The whole word must be a number from 1 to 7: "3x" stops before the NUL and "" moves end
    // nowhere, so both give 0, which means no button.
    return end != word && *end == 0 && value >= 1 && value <= 7 ? static_cast<int32_t>(value) : 0;
}

// Cuts the end in place and returns a pointer into the same text, so text must be writable and
// outlive the result.
static char *Shell_Trim(char *text)
{
    while (*text == ' ' || *text == '\t')
        text++;
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t' || text[length - 1] == '\n' ||
                          text[length - 1] == '\r'))
        text[--length] = 0;
    return text;
}

// Appends to the shared tables, so the lock must be held. A line that cannot be used is reported
// and skipped, and the rest of the file still counts.
static void Shell_ParseRule(char *line)
{
    ShellState &s = shellState;
    char *text = Shell_Trim(line);
    if (!text[0] || text[0] == '#')
        return;
    if (strncmp(text, "message ", 8) == 0) {
        char *arrow = strstr(text + 8, " -> ");
        for (char *next; arrow && (next = strstr(arrow + 1, " -> ")) != nullptr;)
            arrow = next; // the last arrow, so that a pattern may hold one
        int32_t button = arrow ? Shell_ParseButton(Shell_Trim(arrow + 4)) : 0;
        // The arrow is overwritten only once the rule is accepted, so a refused line is still
        // printed whole below. "message a -> b -> yes" becomes pattern "a -> b" with the button
        // for "yes".
        if (arrow && button && s.ruleCount < SHELL_MAX_RULES) {
            *arrow = 0;
            ShellMessageRule &rule = s.rules[s.ruleCount++];
            Shell_CopyCut(rule.pattern, sizeof rule.pattern, Shell_Trim(text + 8));
            rule.button = button;
            return;
        }
    } else if (strcmp(text, "folder-cancel") == 0 || strncmp(text, "folder ", 7) == 0) {
        if (s.folderCount < SHELL_MAX_FOLDERS) {
            ShellFolderAnswer &answer = s.folders[s.folderCount++];
            // Character 6 is '-' in "folder-cancel" and a blank in "folder /x", the only two forms
            // that get here.
            answer.cancel = text[6] == '-';
            Shell_CopyCut(answer.path, sizeof answer.path, answer.cancel ? "" : Shell_Trim(text + 7));
            return;
        }
    }
    fprintf(stderr, "quenbry: dialog rules: line not understood or over the limit: %s\n", text);
}

// Loads the rules when none are loaded or another file is named. Lock held.
static void Shell_LoadRulesInt()
{
    ShellState &s = shellState;
    const char *file = getenv("QUENBRY_DIALOG_ANSWERS");
    // An unset variable counts as an empty name, so it compares equal to the last load and clears
    // the rules of a file that is no longer named.
    if (!file)
        file = "";
    if (s.rulesLoaded && strcmp(file, s.rulesFile) == 0)
        return;
    // Set before the file is opened, so an unreadable file is reported once and not at every
    // dialog. An edited file under the same name is read again only after Shell_ResetRecords.
    s.rulesLoaded = 1;
    Shell_CopyCut(s.rulesFile, sizeof s.rulesFile, file);
    s.ruleCount = s.folderCount = s.folderNext = 0;
    if (!file[0])
        return;
    FILE *f = fopen(file, "re");
    if (!f) {
        fprintf(stderr, "quenbry: dialog rules: cannot read %s (%s)\n", file, strerror(errno));
        return;
    }
    char line[4096];
    while (fgets(line, sizeof line, f))
        Shell_ParseRule(line);
    fclose(f);
}

// Tells whether a box of this style shows the button, so that neither a hook nor a rule can return
// an answer the caller did not offer.
static int Shell_ButtonAllowed(uint32_t style, int32_t button)
{
    static const int32_t sets[6][4] = {
        {SHELL_BUTTON_OK},
        {SHELL_BUTTON_OK, SHELL_BUTTON_CANCEL},
        {SHELL_BUTTON_ABORT, SHELL_BUTTON_RETRY, SHELL_BUTTON_IGNORE},
        {SHELL_BUTTON_YES, SHELL_BUTTON_NO, SHELL_BUTTON_CANCEL},
        {SHELL_BUTTON_YES, SHELL_BUTTON_NO},
        {SHELL_BUTTON_RETRY, SHELL_BUTTON_CANCEL},
    };
    // The low four bits choose the row: style 0x24 gives 4, the yes/no pair. Values from 6 up have
    // no row and allow no button.
    uint32_t set = style & 0xF;
    if (set >= 6)
        return 0;
    // Short rows are filled with zeros, which must not make button 0 count as allowed.
    for (int32_t allowed : sets[set])
        if (allowed && allowed == button)
            return 1;
    return 0;
}

// Call with the lock held and keep it until the record is filled: the reference points into the
// ring, and the record already counts before its fields are set.
static ShellDialogRecord &Shell_NewDialogInt(ShellDialogKind kind)
{
    ShellDialogRecord &r = shellState.dialogs[shellState.dialogCount % SHELL_KEPT_RECORDS];
    memset(&r, 0, sizeof r);
    r.kind = kind;
    shellState.dialogCount++;
    return r;
}

static void Shell_CopyHooks(ShellDialogHooks *out, int *set)
{
    ShellLockGuard guard;
    *set = shellState.hooksSet;
    *out = shellState.hooks;
}

// Returns 1 only with an allowed button in *button; otherwise both are 0. The dialog is recorded
// either way.
int Shell_MessageBox(const char *caption, const char *text, uint32_t style, int32_t *button)
{
    if (!button)
        return 0;
    *button = 0;
    caption = caption ? caption : "";
    text = text ? text : "";
    ShellDialogHooks hooks;
    int hooked = 0;
    Shell_CopyHooks(&hooks, &hooked);
    int answered = 0;
    if (hooked) {
        // The display's box may take its time: never call it under our lock.
        answered = hooks.messageBox(hooks.context, caption, text, style, button);
        if (!answered || !Shell_ButtonAllowed(style, *button))
            *button = 0, answered = 0;
    }
    ShellLockGuard guard;
    // With hooks set the rules are not consulted at all, even when the hook gave no answer.
    if (!hooked) {
        Shell_LoadRulesInt();
        for (int32_t i = 0; i < shellState.ruleCount && !answered; i++) {
            if (Shell_MatchNoCase(text, shellState.rules[i].pattern)) {
                answered = Shell_ButtonAllowed(style, shellState.rules[i].button);
                *button = answered ? shellState.rules[i].button : 0;
                if (!answered)
                    break; // the first matching rule decides, even when it cannot apply
            }
        }
    }
    ShellDialogRecord &r = Shell_NewDialogInt(SHELL_DIALOG_MESSAGE);
    r.style = style;
    r.answered = answered;
    r.button = *button;
    Shell_CopyCut(r.caption, sizeof r.caption, caption);
    Shell_CopyCut(r.text, sizeof r.text, text);
    if (!hooked)
        fprintf(stderr, "quenbry: message box [%s] %s -> %s\n", caption, text,
                answered ? "answered" : "no answer");
    return answered;
}

// Returning 1 means the dialog was answered: *chosen is then 1 with the folder in out, or 0 when
// it was cancelled. A return of 0 means that no answer was available.
int Shell_BrowseForFolder(const char *title, const char *startFolder, char *out, int32_t size, int *chosen)
{
    if (!out || !chosen || size < 1)
        return 0;
    out[0] = 0;
    *chosen = 0;
    title = title ? title : "";
    startFolder = startFolder ? startFolder : "";
    ShellDialogHooks hooks;
    int hooked = 0;
    Shell_CopyHooks(&hooks, &hooked);
    int answered = 0;
    if (hooked) {
        answered = hooks.browseForFolder(hooks.context, title, startFolder, out, size, chosen);
        if (!answered)
            out[0] = 0, *chosen = 0;
    }
    ShellLockGuard guard;
    if (!hooked) {
        Shell_LoadRulesInt();
        // Each dialog uses up one answer, even when its path does not fit in out. After the last
        // one, further dialogs stay unanswered.
        if (shellState.folderNext < shellState.folderCount) {
            const ShellFolderAnswer &a = shellState.folders[shellState.folderNext++];
            if (a.cancel)
                answered = 1;
            else if (Shell_CopyWhole(out, size, a.path))
                answered = *chosen = 1;
        }
    }
    ShellDialogRecord &r = Shell_NewDialogInt(SHELL_DIALOG_FOLDER);
    r.answered = answered;
    // 0 for no answer, 1 for a chosen folder, 2 for cancelled.
    r.button = !answered ? 0 : *chosen ? 1 : 2;
    Shell_CopyCut(r.caption, sizeof r.caption, title);
    Shell_CopyCut(r.text, sizeof r.text, startFolder);
    Shell_CopyCut(r.folder, sizeof r.folder, out);
    if (!hooked)
        fprintf(stderr, "quenbry: folder dialog [%s] -> %s\n", title,
                !answered ? "no answer" : *chosen ? out : "cancelled");
    return answered;
}

// Null, or a structure lacking either function, switches back to the rules. A dialog already under
// way works on its own copy of the old hooks, so their context must stay valid until that call
// returns.
int Shell_SetDialogHooks(const ShellDialogHooks *hooks)
{
    ShellLockGuard guard;
    shellState.hooksSet = hooks && hooks->messageBox && hooks->browseForFolder;
    shellState.hooks = shellState.hooksSet ? *hooks : ShellDialogHooks{};
    return 1;
}

// ---- Records --------------------------------------------------------------------

int32_t Shell_GetDialogCount()
{
    ShellLockGuard guard;
    return shellState.dialogCount;
}

int Shell_GetDialog(int32_t index, ShellDialogRecord *out)
{
    ShellLockGuard guard;
    // index counts from the last reset. With 40 dialogs recorded, 8 to 39 can be read (40 - 8 =
    // 32), while 7 is refused because its slot now holds record 39.
    if (!out || index < 0 || index >= shellState.dialogCount || shellState.dialogCount - index > SHELL_KEPT_RECORDS)
        return 0;
    *out = shellState.dialogs[index % SHELL_KEPT_RECORDS];
    return 1;
}

int32_t Shell_GetCallCount()
{
    ShellLockGuard guard;
    return shellState.callCount;
}

int Shell_GetCall(int32_t index, ShellCallRecord *out)
{
    ShellLockGuard guard;
    // The same window as for dialogs: only the newest 32 calls can still be read.
    if (!out || index < 0 || index >= shellState.callCount || shellState.callCount - index > SHELL_KEPT_RECORDS)
        return 0;
    *out = shellState.calls[index % SHELL_KEPT_RECORDS];
    return 1;
}

// Old records stay in memory but cannot be reached with the counts at 0. The next unhooked dialog
// reads the rules file afresh, folder answers start over, and the fake result is switched off.
// Hooks stay set.
int Shell_ResetRecords()
{
    ShellLockGuard guard;
    shellState.dialogCount = shellState.callCount = 0;
    shellState.rulesLoaded = 0;
    shellState.fakeActive = shellState.fakeResult = 0;
    return 1;
}

// While active is nonzero, Shell_Open and Shell_RunElevated return result without starting
// anything; a result of 0 also sets errno to ECANCELED. Shell_Open still checks its arguments
// first.
int Shell_SetFakeResult(int active, int result)
{
    ShellLockGuard guard;
    shellState.fakeActive = active;
    shellState.fakeResult = result;
    return 1;
}
