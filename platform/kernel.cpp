// platform/kernel.cpp — POSIX implementation of the kernel area. Every system call
// goes through KernelSys, the table tests may override (see PlatformTest_Override).
#include "platform/kernel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/shell.h"

// Gives the rest of the program files, folders, events, threads, locks, clocks and process facts
// over Linux calls, most operations returning 1 on success and 0 on failure. A caller's path is
// first turned into the system's form, and the call then goes through the KernelSys table, where a
// test may have put its own function. On failure errno holds the cause and a thread-local name
// tells which call it was, so both must be read before the next operation on that thread. Threads
// are built on the events here, and the virtual clock is a pair of functions placed in the same
// table.
static_assert(sizeof(off_t) == 8, "files are addressed with 64-bit offsets");

// ---- The table of system calls ---------------------------------------------------

// open is variadic in the C library; the slot takes the mode always.
static int Kernel_SysOpen(const char *path, int flags, mode_t mode)
{
    return ::open(path, flags, mode);
}

// Adding a call takes three edits: a member here, its system function in KernelSystemCalls, and a
// line in KernelSlots. A member left out of KernelSystemCalls would be a null pointer, and one
// left out of KernelSlots could not be overridden or restored by name.
struct KernelCallsStruct {
    int (*open)(const char *path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void *buffer, size_t n);
    ssize_t (*write)(int fd, const void *buffer, size_t n);
    ssize_t (*pread)(int fd, void *buffer, size_t n, off_t offset);
    ssize_t (*pwrite)(int fd, const void *buffer, size_t n, off_t offset);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*ftruncate)(int fd, off_t size);
    int (*fsync)(int fd);
    int (*statx)(int dirfd, const char *path, int flags, unsigned int mask, struct statx *out);
    int (*renameat2)(int fromDir, const char *from, int toDir, const char *to, unsigned int flags);
    int (*rename)(const char *from, const char *to);
    int (*link)(const char *from, const char *to);
    int (*unlink)(const char *path);
    int (*mkdir)(const char *path, mode_t mode);
    int (*rmdir)(const char *path);
    DIR *(*opendir)(const char *path);
    struct dirent *(*readdir)(DIR *dir);
    int (*closedir)(DIR *dir);
    int (*statvfs)(const char *path, struct statvfs *out);
    int (*clock_gettime)(clockid_t clock, struct timespec *out);
    int (*clock_nanosleep)(clockid_t clock, int flags, const struct timespec *request, struct timespec *remain);
    int (*pthread_create)(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *),
                          void *argument);
    ssize_t (*getrandom)(void *buffer, size_t n, unsigned int flags);
    int (*pthread_mutex_lock)(pthread_mutex_t *mutex);
    int (*pthread_mutex_unlock)(pthread_mutex_t *mutex);
    int (*raise)(int signal);
    void (*_exit)(int code);
};

// Stays constant so that overrides can be undone from it, and so that a test's replacement can
// still reach the real call through PlatformTest_SystemCallInt.
static const KernelCallsStruct KernelSystemCalls = {
    .open = Kernel_SysOpen,
    .close = ::close,
    .read = ::read,
    .write = ::write,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .lseek = ::lseek,
    .ftruncate = ::ftruncate,
    .fsync = ::fsync,
    .statx = ::statx,
    .renameat2 = ::renameat2,
    .rename = ::rename,
    .link = ::link,
    .unlink = ::unlink,
    .mkdir = ::mkdir,
    .rmdir = ::rmdir,
    .opendir = ::opendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
    .statvfs = ::statvfs,
    .clock_gettime = ::clock_gettime,
    .clock_nanosleep = ::clock_nanosleep,
    .pthread_create = ::pthread_create,
    .getrandom = ::getrandom,
    .pthread_mutex_lock = ::pthread_mutex_lock,
    .pthread_mutex_unlock = ::pthread_mutex_unlock,
    .raise = ::raise,
    ._exit = ::_exit,
};

// The working copy that the operations call through. Its slots are plain pointers written without
// a lock, so they should be swapped while no other thread is making calls.
static KernelCallsStruct KernelSys = KernelSystemCalls;

// Describes one member of the table by name, byte position and exact function type, so that one
// routine can replace any of them.
struct KernelSlotStruct {
    const char *name;
    size_t offset;
    const std::type_info *type;
};

// Takes name, offset and type from the same token, so the three cannot disagree.
// KERNEL_SLOT(close) gives "close", the offset of that member and the type int (*)(int).
#define KERNEL_SLOT(call)                                                                                    \
    KernelSlotStruct { #call, offsetof(KernelCallsStruct, call), &typeid(decltype(KernelCallsStruct::call)) }

static const KernelSlotStruct KernelSlots[] = {
    KERNEL_SLOT(open),      KERNEL_SLOT(close),         KERNEL_SLOT(read),           KERNEL_SLOT(write),
    KERNEL_SLOT(pread),     KERNEL_SLOT(pwrite),        KERNEL_SLOT(lseek),          KERNEL_SLOT(ftruncate),
    KERNEL_SLOT(fsync),     KERNEL_SLOT(statx),         KERNEL_SLOT(renameat2),      KERNEL_SLOT(rename),
    KERNEL_SLOT(link),      KERNEL_SLOT(unlink),        KERNEL_SLOT(mkdir),          KERNEL_SLOT(rmdir),
    KERNEL_SLOT(opendir),   KERNEL_SLOT(readdir),       KERNEL_SLOT(closedir),       KERNEL_SLOT(statvfs),
    KERNEL_SLOT(clock_gettime), KERNEL_SLOT(clock_nanosleep), KERNEL_SLOT(pthread_create),
    KERNEL_SLOT(getrandom), KERNEL_SLOT(pthread_mutex_lock), KERNEL_SLOT(pthread_mutex_unlock),
    KERNEL_SLOT(raise), KERNEL_SLOT(_exit),
};

// A linear search by exact name, which is enough for a short table used by tests. A null or
// unknown name gives a null pointer, which the callers turn into ENOENT or a null function.
static const KernelSlotStruct *Kernel_FindSlot(const char *name)
{
    if (name)
        for (const KernelSlotStruct &slot : KernelSlots)
            if (std::strcmp(slot.name, name) == 0)
                return &slot;
    return nullptr;
}

// Changes whenever the clock slot changes hands (see Kernel_ClockGeneration).
static std::atomic<uint32_t> KernelClockGeneration{0};

// Called after the slot has been written, so a thread that sees the new number also sees the new
// clock function. Other names leave the number alone.
static void Kernel_ClockSlotChanged(const char *name)
{
    if (std::strcmp(name, "clock_gettime") == 0)
        KernelClockGeneration.fetch_add(1, std::memory_order_acq_rel);
}

// Two equal results mean the clock function was not swapped in between, so time readings taken on
// both sides can be compared. Advancing the virtual clock does not change the number.
uint32_t Kernel_ClockGeneration()
{
    return KernelClockGeneration.load(std::memory_order_acquire);
}

// The function arrives as a bare void (*)() together with the type it really had. Failures here
// set errno but leave the name of the last failed call untouched.
int PlatformTest_OverrideInt(const char *name, void (*function)(), const std::type_info &type)
{
    const KernelSlotStruct *slot = Kernel_FindSlot(name);
    if (!slot) {
        errno = ENOENT;
        return 0;
    }
    // Without the type comparison a function with other parameters could be stored and later
    // called through the wrong signature, which is undefined behaviour.
    if (!function || *slot->type != type) {
        errno = EINVAL;
        return 0;
    }
    // Every slot is a plain function pointer; the type check above makes the copy exact.
    std::memcpy(reinterpret_cast<char *>(&KernelSys) + slot->offset, &function, sizeof function);
    Kernel_ClockSlotChanged(name);
    return 1;
}

// Reads the constant table, not the working one, so the answer is the system's function even while
// an override is in place. An unknown name gives null.
void (*PlatformTest_SystemCallInt(const char *name))()
{
    const KernelSlotStruct *slot = Kernel_FindSlot(name);
    void (*function)() = nullptr;
    if (slot)
        std::memcpy(&function, reinterpret_cast<const char *>(&KernelSystemCalls) + slot->offset, sizeof function);
    return function;
}

// Copies one pointer back from the constant table. Restoring a slot that was never overridden is
// harmless and still returns 1, but for the clock it does move the generation on.
int PlatformTest_Restore(const char *name)
{
    const KernelSlotStruct *slot = Kernel_FindSlot(name);
    if (!slot) {
        errno = ENOENT;
        return 0;
    }
    std::memcpy(reinterpret_cast<char *>(&KernelSys) + slot->offset,
                reinterpret_cast<const char *>(&KernelSystemCalls) + slot->offset, sizeof(void (*)()));
    Kernel_ClockSlotChanged(name);
    return 1;
}

int PlatformTest_RestoreAll()
{
    KernelSys = KernelSystemCalls;
    // The whole table was just replaced, clock included, so the generation must move as it does
    // for a single restore.
    Kernel_ClockSlotChanged("clock_gettime");
    return 1;
}

// ---- Failures ----------------------------------------------------------------------

static thread_local const char *KernelLastCall = "";

const char *Kernel_LastFailedCall()
{
    return KernelLastCall;
}

// Records which call failed; errno stays as the system (or the caller) set it.
static int Kernel_Fail(const char *call)
{
    KernelLastCall = call;
    return 0;
}

// For failures found here and for pthread functions, which return their error number instead of
// setting errno. Returning 0 lets callers fail in a single return statement.
static int Kernel_FailWith(const char *call, int error)
{
    KernelLastCall = call;
    errno = error;
    return 0;
}

// ---- Paths -------------------------------------------------------------------------

struct KernelPathStruct {
    char text[KERNEL_PATH_MAX];
};

// The system's path: '\\' becomes '/', runs of separators become one.
static int Kernel_PathInt(const char *path, KernelPathStruct *out)
{
    // Emptied first so that a failed conversion never leaves an unset buffer behind.
    out->text[0] = 0;
    if (!path)
        return Kernel_FailWith("path", EFAULT);
    int32_t length = 0;
    for (const char *p = path; *p; p++) {
        char c = *p == '\\' ? '/' : *p;
        // Compares with the last character kept, not the last one read, so mixed runs merge as
        // well: a\\//b becomes a/b. A single trailing separator stays, and a leading pair becomes
        // one.
        if (c == '/' && length > 0 && out->text[length - 1] == '/')
            continue;
        // One place is kept for the terminator. The limit counts characters after merging, so a
        // long input with many doubled separators may still fit. A path that is too long fails
        // whole, since a cut one would name another file.
        if (length >= KERNEL_PATH_MAX - 1) {
            out->text[0] = 0;
            return Kernel_FailWith("path", ENAMETOOLONG);
        }
        out->text[length++] = c;
    }
    out->text[length] = 0;
    return 1;
}

// Copies all or nothing: size includes the terminator, so "/tmp" needs 5 bytes and a size of 4
// gives an empty string and ERANGE.
static int Kernel_CopyOut(const char *text, char *out, int32_t size)
{
    if (!out || size < 1)
        return Kernel_FailWith("copy", EINVAL);
    size_t length = std::strlen(text);
    if (length >= static_cast<size_t>(size)) {
        out[0] = 0;
        return Kernel_FailWith("copy", ERANGE);
    }
    std::memcpy(out, text, length + 1);
    return 1;
}

// Length of the folder part of a system path ("a/b" -> 1, "/b" -> 1, "b" -> 0).
static size_t Kernel_FolderLength(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    if (!slash)
        return 0;
    return slash == path ? 1 : static_cast<size_t>(slash - path);
}

// Whether the file lies directly in the private folder of platform/shell (the folder
// is not created by this question).
static int Kernel_InPrivateFolder(const char *systemPath)
{
    // With a cache folder of "/c", the path "/c/quenbry/x" has a folder part of 10 characters,
    // which equals 2 + 8, and both pieces match. "/c/quenbry/sub/x" has 14 and is refused, which
    // is what limits the answer to files directly inside.
    char cache[KERNEL_PATH_MAX];
    if (!Shell_GetFolder(SHELL_FOLDER_CACHE, cache, sizeof cache))
        return 0;
    static const char name[] = "/quenbry";
    size_t cacheLength = std::strlen(cache);
    size_t folderLength = Kernel_FolderLength(systemPath);
    // The length is compared first, so the two memory comparisons stay inside the path.
    return folderLength == cacheLength + sizeof name - 1 && std::memcmp(systemPath, cache, cacheLength) == 0 &&
           std::memcmp(systemPath + cacheLength, name, sizeof name - 1) == 0;
}

// ---- Files -------------------------------------------------------------------------

uint32_t Kernel_FileSystemFlags(uint32_t flags)
{
    // Close-on-exec is set in the open itself, so a program started by another thread at that
    // moment cannot inherit the descriptor.
    int system = O_CLOEXEC;
    // The access modes are separate values and not bits that add up, so reading and writing
    // together needs its own case. With neither flag the result is read-only, but Kernel_FileOpen
    // refuses that before it gets here.
    if ((flags & KERNEL_OPEN_READ) && (flags & KERNEL_OPEN_WRITE))
        system |= O_RDWR;
    else if (flags & KERNEL_OPEN_WRITE)
        system |= O_WRONLY;
    else
        system |= O_RDONLY;
    if (flags & KERNEL_OPEN_CREATE)
        system |= O_CREAT;
    if (flags & KERNEL_OPEN_EXCLUSIVE)
        system |= O_EXCL;
    if (flags & KERNEL_OPEN_TRUNCATE)
        system |= O_TRUNC;
    if (flags & KERNEL_OPEN_NOFOLLOW)
        system |= O_NOFOLLOW;
    return static_cast<uint32_t>(system);
}

// On any failure after the first check the handle is KERNEL_FILE_NONE, so it can be passed to
// Kernel_FileClose without harm.
int Kernel_FileOpen(const char *path, uint32_t flags, KernelFile *file)
{
    if (!file)
        return Kernel_FailWith("open", EFAULT);
    *file = KERNEL_FILE_NONE;
    if (!(flags & (KERNEL_OPEN_READ | KERNEL_OPEN_WRITE)))
        return Kernel_FailWith("open", EINVAL);
    KernelPathStruct systemPath;
    if (!Kernel_PathInt(path, &systemPath))
        return 0;
    // A symbolic link planted as the last part of a path in the private folder must not lead the
    // open elsewhere, so the flag is added whether or not the caller asked for it.
    if (Kernel_InPrivateFolder(systemPath.text))
        flags |= KERNEL_OPEN_NOFOLLOW;
    int fd;
    // A signal may interrupt an open that blocks, for example on a pipe or a network file system.
    // The mode 0666 matters when a file is created, and the process's umask takes bits away from
    // it.
    do
        fd = KernelSys.open(systemPath.text, static_cast<int>(Kernel_FileSystemFlags(flags)), 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return Kernel_Fail("open");
    *file = fd;
    return 1;
}

// Closing a handle that is already KERNEL_FILE_NONE succeeds. The caller's handle is cleared
// before the system call, so even after a reported failure a second close does not touch the
// descriptor number again.
int Kernel_FileClose(KernelFile *file)
{
    if (!file)
        return Kernel_FailWith("close", EFAULT);
    if (*file == KERNEL_FILE_NONE)
        return 1;
    int fd = *file;
    *file = KERNEL_FILE_NONE;
    // Linux releases the descriptor even when close reports EINTR: retrying could
    // close a descriptor another thread has just been given.
    if (KernelSys.close(fd) != 0 && errno != EINTR)
        return Kernel_Fail("close");
    return 1;
}

// ENDED means a call moved no bytes before the request was complete. Reads take that as the end of
// the file and writes as a failure, so the loop leaves the judgement to its callers.
enum KernelTransferEnd { KERNEL_TRANSFER_FAILED, KERNEL_TRANSFER_ENDED, KERNEL_TRANSFER_DONE };

// The loop of every read and write: step(at, left) is one system call; interruptions
// and short counts go round again.
template <typename Step>
static KernelTransferEnd Kernel_TransferInt(const char *call, size_t n, size_t *done, Step step)
{
    if (!done) {
        Kernel_FailWith(call, EFAULT);
        return KERNEL_TRANSFER_FAILED;
    }
    *done = 0;
    // Asking for 10 bytes and getting 4, an interruption and then 6 ends as DONE with 10. Getting
    // 4 and then 0 ends as ENDED with 4. A request for 0 bytes makes no call, and after a failure
    // the count still tells how much was moved.
    while (*done < n) {
        ssize_t count = step(*done, n - *done);
        if (count > 0)
            *done += static_cast<size_t>(count);
        else if (count == 0)
            return KERNEL_TRANSFER_ENDED;
        else if (errno != EINTR) {
            Kernel_Fail(call);
            return KERNEL_TRANSFER_FAILED;
        }
    }
    return KERNEL_TRANSFER_DONE;
}

// Reaching the end of the file counts as success, so callers must compare the count with what they
// asked for to notice a short read.
static int Kernel_ReadResult(KernelTransferEnd end)
{
    return end != KERNEL_TRANSFER_FAILED;
}

// A write that takes no byte would loop for ever; the file system is out of room.
static int Kernel_WriteResult(const char *call, KernelTransferEnd end)
{
    if (end == KERNEL_TRANSFER_ENDED)
        return Kernel_FailWith(call, ENOSPC);
    return end == KERNEL_TRANSFER_DONE;
}

// Starts at the descriptor's current position and moves it on by the bytes read, unlike
// Kernel_FileReadAt.
int Kernel_FileRead(KernelFile file, void *buffer, size_t n, size_t *done)
{
    char *bytes = static_cast<char *>(buffer);
    return Kernel_ReadResult(Kernel_TransferInt(
        "read", n, done, [&](size_t at, size_t left) { return KernelSys.read(file, bytes + at, left); }));
}

// Success means all n bytes were accepted. On failure the count may be above 0, and those bytes
// are already in the file.
int Kernel_FileWrite(KernelFile file, const void *buffer, size_t n, size_t *done)
{
    const char *bytes = static_cast<const char *>(buffer);
    return Kernel_WriteResult("write", Kernel_TransferInt("write", n, done, [&](size_t at, size_t left) {
                                  return KernelSys.write(file, bytes + at, left);
                              }));
}

// Leaves the descriptor's position alone, so several threads can read different places through one
// handle.
int Kernel_FileReadAt(KernelFile file, void *buffer, size_t n, int64_t offset, size_t *done)
{
    // Refused before the loop runs, so the count has to be cleared here to keep the promise that
    // it is valid on return.
    if (offset < 0) {
        if (done)
            *done = 0;
        return Kernel_FailWith("pread", EINVAL);
    }
    char *bytes = static_cast<char *>(buffer);
    return Kernel_ReadResult(Kernel_TransferInt("pread", n, done, [&](size_t at, size_t left) {
        // After a short count the next call continues at offset plus what is done: reading at 100
        // with 4 bytes already in goes on at 104.
        return KernelSys.pread(file, bytes + at, left, static_cast<off_t>(offset + static_cast<int64_t>(at)));
    }));
}

int Kernel_FileWriteAt(KernelFile file, const void *buffer, size_t n, int64_t offset, size_t *done)
{
    if (offset < 0) {
        if (done)
            *done = 0;
        return Kernel_FailWith("pwrite", EINVAL);
    }
    const char *bytes = static_cast<const char *>(buffer);
    return Kernel_WriteResult("pwrite", Kernel_TransferInt("pwrite", n, done, [&](size_t at, size_t left) {
        return KernelSys.pwrite(file, bytes + at, left, static_cast<off_t>(offset + static_cast<int64_t>(at)));
    }));
}

int Kernel_FileSeek(KernelFile file, int64_t offset, int32_t origin, int64_t *position)
{
    if (position)
        *position = 0;
    // The origin is used as the index, so the order must follow the KERNEL_SEEK values, and the
    // range check has to come before the lookup.
    static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (origin < KERNEL_SEEK_START || origin > KERNEL_SEEK_END)
        return Kernel_FailWith("lseek", EINVAL);
    off_t result = KernelSys.lseek(file, static_cast<off_t>(offset), whence[origin]);
    if (result < 0)
        return Kernel_Fail("lseek");
    if (position)
        *position = static_cast<int64_t>(result);
    return 1;
}

// Shrinking drops the tail and growing adds bytes that read as zero. The descriptor's position
// does not move with the size.
int Kernel_FileSetSize(KernelFile file, int64_t size)
{
    if (size < 0)
        return Kernel_FailWith("ftruncate", EINVAL);
    int result;
    do
        result = KernelSys.ftruncate(file, static_cast<off_t>(size));
    while (result != 0 && errno == EINTR);
    return result == 0 ? 1 : Kernel_Fail("ftruncate");
}

// Returns once the system reports the file's data and status as flushed. It works on a folder's
// descriptor too, which Kernel_FolderSync relies on.
int Kernel_FileSync(KernelFile file)
{
    int result;
    do
        result = KernelSys.fsync(file);
    while (result != 0 && errno == EINTR);
    return result == 0 ? 1 : Kernel_Fail("fsync");
}

// ---- Status ------------------------------------------------------------------------

static void Kernel_StatFromStatx(const struct statx &x, KernelStatStruct *status)
{
    // Major and minor numbers get 32 bits each so that different devices cannot collide: major 8
    // and minor 1 give 34359738369. Device and inode together identify a file.
    status->device = (static_cast<uint64_t>(x.stx_dev_major) << 32) | x.stx_dev_minor;
    status->inode = x.stx_ino;
    status->mode = x.stx_mode;
    status->links = x.stx_nlink;
    status->owner = x.stx_uid;
    status->group = x.stx_gid;
    status->rawDevice = (static_cast<uint64_t>(x.stx_rdev_major) << 32) | x.stx_rdev_minor;
    status->size = x.stx_size;
    status->allocated = static_cast<uint64_t>(x.stx_blocks) * 512; // statx counts 512-byte units
    status->accessTime = x.stx_atime.tv_sec;
    status->modifiedTime = x.stx_mtime.tv_sec;
    // Not every file system records a birth time. The returned mask tells whether the field was
    // filled, and the modification time stands in when it was not.
    status->creationTime = (x.stx_mask & STATX_BTIME) ? x.stx_btime.tv_sec : x.stx_mtime.tv_sec;
    status->folder = S_ISDIR(x.stx_mode) ? 1 : 0;
}

static int Kernel_StatxInt(int dirfd, const char *path, int flags, KernelStatStruct *status)
{
    if (!status)
        return Kernel_FailWith("statx", EFAULT);
    // Cleared before the call so that a failure leaves zeros and not an earlier file's values.
    std::memset(status, 0, sizeof *status);
    struct statx x;
    if (KernelSys.statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &x) != 0)
        return Kernel_Fail("statx");
    Kernel_StatFromStatx(x, status);
    return 1;
}

int Kernel_FileStat(const char *path, KernelStatStruct *status)
{
    // A path that cannot be converted returns before Kernel_StatxInt gets to clear the result, so
    // it is cleared here as well. A null status passes through and is reported there.
    if (status)
        std::memset(status, 0, sizeof *status);
    KernelPathStruct systemPath;
    if (!Kernel_PathInt(path, &systemPath))
        return 0;
    // Flags of 0 follow symbolic links, so the result describes the target.
    return Kernel_StatxInt(AT_FDCWD, systemPath.text, 0, status);
}

int Kernel_FileStatOpen(KernelFile file, KernelStatStruct *status)
{
    // An empty path with AT_EMPTY_PATH asks about the descriptor itself, so the answer stays right
    // even if the file has since been renamed or deleted.
    return Kernel_StatxInt(file, "", AT_EMPTY_PATH, status);
}

// ---- Names -------------------------------------------------------------------------

// Where the file system has no RENAME_NOREPLACE, a hard link gives the same promise
// (it never replaces its target). Folders cannot be linked: for them the target is
// looked up first, which leaves a narrow window, the best such a file system allows.
static int Kernel_RenameWithoutFlag(const char *from, const char *to)
{
    // For a moment both names exist, but the file is never without one. An existing target makes
    // the link fail with EEXIST, which is reported as it is.
    if (KernelSys.link(from, to) == 0) {
        if (KernelSys.unlink(from) == 0)
            return 1;
        // The old name could not be removed, so the new one is taken back and the file is where it
        // started. The error is saved first because the second unlink may overwrite errno.
        int error = errno;
        KernelSys.unlink(to);
        return Kernel_FailWith("unlink", error);
    }
    // EPERM is what linking a folder gives, and also what a file system without hard links gives.
    // Any other error is final; this one needs a look at what the source is.
    if (errno != EPERM)
        return Kernel_Fail("link");
    struct statx x;
    if (KernelSys.statx(AT_FDCWD, from, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &x) != 0)
        return Kernel_Fail("statx");
    if (!S_ISDIR(x.stx_mode))
        return Kernel_FailWith("link", EPERM);
    // Links are not followed, so a symbolic link whose target is gone still counts as an existing
    // name. Here success of the lookup is the failure case.
    if (KernelSys.statx(AT_FDCWD, to, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &x) == 0)
        return Kernel_FailWith("rename", EEXIST);
    // Only a definite "no such name" allows the rename. Another error, such as a folder that may
    // not be searched, leaves the question open and stops it.
    if (errno != ENOENT)
        return Kernel_Fail("statx");
    return KernelSys.rename(from, to) == 0 ? 1 : Kernel_Fail("rename");
}

// Never replaces an existing target, unlike Kernel_FileReplace.
int Kernel_FileRename(const char *from, const char *to)
{
    KernelPathStruct systemFrom, systemTo;
    if (!Kernel_PathInt(from, &systemFrom) || !Kernel_PathInt(to, &systemTo))
        return 0;
    if (KernelSys.renameat2(AT_FDCWD, systemFrom.text, AT_FDCWD, systemTo.text, RENAME_NOREPLACE) == 0)
        return 1;
    // These three errors say that the kernel or the file system does not support the flag, so the
    // slower way is tried. Others, EEXIST among them, are real answers and are passed on.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return Kernel_Fail("renameat2");
    return Kernel_RenameWithoutFlag(systemFrom.text, systemTo.text);
}

static int Kernel_SyncFolderOf(const char *systemPath)
{
    size_t length = Kernel_FolderLength(systemPath);
    KernelPathStruct folder;
    // A bare name such as "b" lies in the current folder, which has to be opened as ".". An empty
    // string would not open.
    if (length == 0) {
        folder.text[0] = '.';
        folder.text[1] = 0;
    } else {
        std::memcpy(folder.text, systemPath, length);
        folder.text[length] = 0;
    }
    return Kernel_FolderSync(folder.text);
}

// The target name refers to either the old file or the new one at every moment, never to neither.
// The caller should sync the new file's contents before this call, since only the folder is synced
// here.
int Kernel_FileReplace(const char *from, const char *to)
{
    KernelPathStruct systemFrom, systemTo;
    if (!Kernel_PathInt(from, &systemFrom) || !Kernel_PathInt(to, &systemTo))
        return 0;
    if (KernelSys.rename(systemFrom.text, systemTo.text) != 0)
        return Kernel_Fail("rename");
    // The new name is durable once its folder has been flushed. A 0 from this step comes after the
    // rename has already taken effect.
    return Kernel_SyncFolderOf(systemTo.text);
}

// Removes a name. The data lives on while other links or open descriptors still refer to it.
int Kernel_FileDelete(const char *path)
{
    KernelPathStruct systemPath;
    if (!Kernel_PathInt(path, &systemPath))
        return 0;
    return KernelSys.unlink(systemPath.text) == 0 ? 1 : Kernel_Fail("unlink");
}

// ---- Folders -----------------------------------------------------------------------

int Kernel_FolderCreate(const char *path)
{
    KernelPathStruct systemPath;
    if (!Kernel_PathInt(path, &systemPath))
        return 0;
    return KernelSys.mkdir(systemPath.text, 0777) == 0 ? 1 : Kernel_Fail("mkdir");
}

// The system refuses a folder that still has entries, so the contents must be deleted first.
int Kernel_FolderRemove(const char *path)
{
    KernelPathStruct systemPath;
    if (!Kernel_PathInt(path, &systemPath))
        return 0;
    return KernelSys.rmdir(systemPath.text) == 0 ? 1 : Kernel_Fail("rmdir");
}

// Flushes the folder's list of names, which syncing a file does not promise to do. That is why a
// create or rename needs this step of its own.
int Kernel_FolderSync(const char *path)
{
    KernelFile folder;
    KernelPathStruct systemPath;
    if (!Kernel_PathInt(path, &systemPath))
        return 0;
    do
        folder = KernelSys.open(systemPath.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    while (folder < 0 && errno == EINTR);
    if (folder < 0)
        return Kernel_Fail("open");
    int ok = Kernel_FileSync(folder);
    // The close may change errno, so the error from the sync is carried past it.
    int error = errno;
    Kernel_FileClose(&folder);
    errno = error;
    return ok;
}

struct KernelFolderWalkStruct {
    DIR *dir;
};

int Kernel_FolderOpen(const char *path, KernelFolderWalkStruct **walk)
{
    if (!walk)
        return Kernel_FailWith("opendir", EFAULT);
    *walk = nullptr;
    KernelPathStruct systemPath;
    if (!Kernel_PathInt(path, &systemPath))
        return 0;
    DIR *dir = KernelSys.opendir(systemPath.text);
    if (!dir)
        return Kernel_Fail("opendir");
    // The walk is a system resource like the DIR it wraps; the runtime's tracked
    // allocator lives above this layer.
    *walk = static_cast<KernelFolderWalkStruct *>(std::calloc(1, sizeof(KernelFolderWalkStruct)));
    if (!*walk) {
        // Nothing else would hold the DIR after this return, so it has to be closed here.
        KernelSys.closedir(dir);
        return Kernel_FailWith("calloc", ENOMEM);
    }
    (*walk)->dir = dir;
    return 1;
}

// Success with found at 0 is the end of the folder, while a return of 0 is an error. The order of
// entries is whatever the system gives, so callers that need one must sort.
int Kernel_FolderNext(KernelFolderWalkStruct *walk, KernelFolderEntryStruct *entry, int *found)
{
    if (!walk || !entry || !found)
        return Kernel_FailWith("readdir", EFAULT);
    *found = 0;
    std::memset(entry, 0, sizeof *entry);
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Clearing it before each call is what tells the two apart.
        errno = 0;
        struct dirent *next = KernelSys.readdir(walk->dir);
        if (!next)
            return errno == 0 ? 1 : Kernel_Fail("readdir");
        if (std::strcmp(next->d_name, ".") == 0 || std::strcmp(next->d_name, "..") == 0)
            continue;
        // Leaves room for the terminator, which the clearing of the whole entry has already put in
        // place.
        size_t length = std::min(std::strlen(next->d_name), sizeof entry->name - 1);
        std::memcpy(entry->name, next->d_name, length);
        if (next->d_type == DT_DIR)
            entry->folder = 1;
        else if (next->d_type == DT_UNKNOWN || next->d_type == DT_LNK) {
            struct statx x;
            if (KernelSys.statx(dirfd(walk->dir), next->d_name, 0, STATX_TYPE, &x) == 0)
                entry->folder = S_ISDIR(x.stx_mode) ? 1 : 0;
        }
        *found = 1;
        return 1;
    }
}

// The memory is released and the pointer cleared even when closedir fails, so the walk cannot be
// used again. A null or already closed walk is fine.
int Kernel_FolderClose(KernelFolderWalkStruct **walk)
{
    if (!walk || !*walk)
        return 1;
    int ok = KernelSys.closedir((*walk)->dir) == 0 ? 1 : Kernel_Fail("closedir");
    std::free(*walk);
    *walk = nullptr;
    return ok;
}

// Accepts a path that does not exist yet, such as a file about to be saved, by climbing to the
// nearest parent that does.
int Kernel_DiskFreeSpace(const char *path, uint64_t *bytes)
{
    if (!bytes)
        return Kernel_FailWith("statvfs", EFAULT);
    *bytes = 0;
    KernelPathStruct systemPath;
    if (!Kernel_PathInt(path, &systemPath))
        return 0;
    for (;;) {
        struct statvfs info;
        // The available block count leaves out what is reserved for the superuser, and it is
        // counted in f_frsize units. 1000 blocks of 4096 bytes give 4096000.
        if (KernelSys.statvfs(systemPath.text[0] ? systemPath.text : ".", &info) == 0) {
            *bytes = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
            return 1;
        }
        if (errno != ENOENT)
            return Kernel_Fail("statvfs");
        size_t length = Kernel_FolderLength(systemPath.text);
        // The current folder and, below, the root have no parent left to try. Without these two
        // exits the loop would ask about the same path for ever.
        if (length == 0 && systemPath.text[0] == 0)
            return Kernel_Fail("statvfs");
        if (length == 1 && systemPath.text[0] == '/' && systemPath.text[1] == 0)
            return Kernel_Fail("statvfs");
        systemPath.text[length] = 0; // "a/b" -> "a", "a" -> "" (the current folder), "/a" -> "/"
    }
}

// ---- Events ------------------------------------------------------------------------

struct KernelEventStruct {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    int manualReset;
    int set;
};

int Kernel_EventCreate(KernelEventStruct **event, int manualReset, int initiallySet)
{
    if (!event)
        return Kernel_FailWith("pthread_cond_init", EFAULT);
    *event = nullptr;
    auto *made = static_cast<KernelEventStruct *>(std::calloc(1, sizeof(KernelEventStruct)));
    if (!made)
        return Kernel_FailWith("calloc", ENOMEM);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Time-outs are measured on the monotonic clock: setting the wall clock must not
    // stretch or cut a wait.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    // Each later failure undoes what was made before it, in reverse order, and the caller's
    // pointer stays null until everything has succeeded.
    int result = pthread_cond_init(&made->changed, &attributes);
    pthread_condattr_destroy(&attributes);
    if (result != 0) {
        std::free(made);
        return Kernel_FailWith("pthread_cond_init", result);
    }
    result = pthread_mutex_init(&made->lock, nullptr);
    if (result != 0) {
        pthread_cond_destroy(&made->changed);
        std::free(made);
        return Kernel_FailWith("pthread_mutex_init", result);
    }
    made->manualReset = manualReset ? 1 : 0;
    made->set = initiallySet ? 1 : 0;
    *event = made;
    return 1;
}

// No thread may still be waiting on the event or about to touch it, since its lock and memory go
// away here.
int Kernel_EventDestroy(KernelEventStruct **event)
{
    if (!event || !*event)
        return 1;
    pthread_cond_destroy(&(*event)->changed);
    pthread_mutex_destroy(&(*event)->lock);
    std::free(*event);
    *event = nullptr;
    return 1;
}

// Setting an event that is already set changes nothing, so two sets before a wait release one
// waiter of an automatic event and not two.
int Kernel_EventSet(KernelEventStruct *event)
{
    if (!event)
        return Kernel_FailWith("pthread_cond_signal", EFAULT);
    pthread_mutex_lock(&event->lock);
    event->set = 1;
    // A manual event stays set and lets everyone through, so all are woken. An automatic one is
    // taken by a single waiter, and waking the rest would only send them back to sleep.
    if (event->manualReset)
        pthread_cond_broadcast(&event->changed);
    else
        pthread_cond_signal(&event->changed);
    pthread_mutex_unlock(&event->lock);
    return 1;
}

int Kernel_EventReset(KernelEventStruct *event)
{
    if (!event)
        return Kernel_FailWith("pthread_mutex_lock", EFAULT);
    pthread_mutex_lock(&event->lock);
    event->set = 0;
    pthread_mutex_unlock(&event->lock);
    return 1;
}

// Asks the system directly and not through the table, because pthread_cond_timedwait compares with
// the real monotonic clock. A deadline from a virtual clock would not match it.
static struct timespec Kernel_DeadlineAfter(int32_t ms)
{
    struct timespec deadline;
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The timed wait rejects a nanosecond field of a full second or more, so the carry is moved
    // over. At 10.7 s with 1500 ms the sum is 1200000000, which gives 12 s and 200000000 ns.
    int64_t nanoseconds = deadline.tv_nsec + static_cast<int64_t>(ms % 1000) * 1000000;
    deadline.tv_sec += ms / 1000 + nanoseconds / 1000000000;
    deadline.tv_nsec = nanoseconds % 1000000000;
    return deadline;
}

// A negative time waits without limit, 0 only looks, and a positive one waits that many
// milliseconds. A time-out returns 1 with signalled at 0; a return of 0 means the wait itself
// failed.
int Kernel_EventWait(KernelEventStruct *event, int32_t ms, int *signalled)
{
    if (!event || !signalled)
        return Kernel_FailWith("pthread_cond_wait", EFAULT);
    *signalled = 0;
    struct timespec deadline = {};
    if (ms > 0)
        deadline = Kernel_DeadlineAfter(ms);
    int failure = 0;
    pthread_mutex_lock(&event->lock);
    // Condition waits can wake without cause, and another waiter may have taken an automatic event
    // first, so the flag is tested again each time. The deadline is absolute, so going round does
    // not lengthen the wait.
    while (!event->set && ms != 0) {
        int result = ms < 0 ? pthread_cond_wait(&event->changed, &event->lock)
                            : pthread_cond_timedwait(&event->changed, &event->lock, &deadline);
        if (result == ETIMEDOUT)
            break;
        if (result != 0) {
            failure = result;
            break;
        }
    }
    // Tested after a time-out as well, since the event may have been set while this thread was
    // getting the lock back. Clearing it under the same lock gives an automatic event to exactly
    // one waiter.
    if (event->set) {
        *signalled = 1;
        if (!event->manualReset)
            event->set = 0;
    }
    pthread_mutex_unlock(&event->lock);
    if (failure && !*signalled)
        return Kernel_FailWith("pthread_cond_timedwait", failure);
    return 1;
}

// ---- Threads -----------------------------------------------------------------------

// Shared by the thread and its owner: the last of the two to let go frees it.
struct KernelThreadStruct {
    pthread_t thread;
    KernelThreadProc proc;
    void *argument;
    KernelEventStruct *ended;      // manual reset: set once the procedure has left
    std::atomic<int> references;   // 2 while both hold it
    std::atomic<int> settled;      // 1 once joined or detached
};

// The atomic count decides who frees the block, whichever side comes last. The destructor is
// called by hand because the object was built inside calloc memory.
static void Kernel_ThreadDrop(KernelThreadStruct *thread)
{
    if (thread->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Kernel_EventDestroy(&thread->ended);
        thread->~KernelThreadStruct();
        std::free(thread);
    }
}

// The thread's side ends even when it leaves by Kernel_ThreadExit: the exit unwinds
// the stack, which runs this destructor.
struct KernelThreadEnd {
    KernelThreadStruct *thread;
    ~KernelThreadEnd()
    {
        // The event must be set before the reference is dropped: the drop may free both it and the
        // thread record.
        Kernel_EventSet(thread->ended);
        Kernel_ThreadDrop(thread);
    }
};

static void *Kernel_ThreadStart(void *argument)
{
    auto *thread = static_cast<KernelThreadStruct *>(argument);
    // Built before the procedure runs, so its destructor covers a normal return and an unwinding
    // exit alike.
    KernelThreadEnd end{thread};
    thread->proc(thread->argument);
    return nullptr;
}

int Kernel_ThreadCreate(KernelThreadStruct **thread, KernelThreadProc proc, void *argument)
{
    if (!thread || !proc)
        return Kernel_FailWith("pthread_create", EFAULT);
    *thread = nullptr;
    void *memory = std::calloc(1, sizeof(KernelThreadStruct));
    if (!memory)
        return Kernel_FailWith("calloc", ENOMEM);
    // The atomics have to be constructed properly, and calloc alone does not do that.
    auto *made = new (memory) KernelThreadStruct;
    made->proc = proc;
    made->argument = argument;
    // Both references are counted before the thread starts, as it may run to its end before
    // pthread_create has even returned.
    made->references.store(2);
    made->settled.store(0);
    if (!Kernel_EventCreate(&made->ended, 1, 0)) {
        int error = errno;
        made->~KernelThreadStruct();
        std::free(made);
        return Kernel_FailWith("pthread_create", error);
    }
    int result = KernelSys.pthread_create(&made->thread, nullptr, Kernel_ThreadStart, made);
    if (result != 0) {
        // The thread never started, so its reference will not be dropped by anyone and the record
        // is freed directly.
        Kernel_EventDestroy(&made->ended);
        made->~KernelThreadStruct();
        std::free(made);
        return Kernel_FailWith("pthread_create", result);
    }
    *thread = made;
    return 1;
}

// Once the procedure has left, the system thread is a moment from its end: joining
// it then frees its stack at once and never blocks for long.
static void Kernel_ThreadSettle(KernelThreadStruct *thread, int ended)
{
    // A system thread may be joined or detached just once. The exchange lets the first caller do
    // it and turns later ones away, such as a release after a successful wait.
    if (thread->settled.exchange(1) != 0)
        return;
    if (ended)
        pthread_join(thread->thread, nullptr);
    else
        pthread_detach(thread->thread);
}

// Can be called again after the end has been seen, because the event is manual and stays set. A
// time-out leaves the thread running and its handle valid.
int Kernel_ThreadWait(KernelThreadStruct *thread, int32_t ms, int *ended)
{
    if (!thread || !ended)
        return Kernel_FailWith("pthread_join", EFAULT);
    if (!Kernel_EventWait(thread->ended, ms, ended))
        return 0;
    if (*ended)
        Kernel_ThreadSettle(thread, 1);
    return 1;
}

// Does not stop the thread or wait for it. One that is still running is detached and frees the
// record itself when it ends; one that has ended is joined here.
int Kernel_ThreadRelease(KernelThreadStruct **thread)
{
    if (!thread || !*thread)
        return 1;
    int ended = 0;
    Kernel_EventWait((*thread)->ended, 0, &ended);
    Kernel_ThreadSettle(*thread, ended);
    Kernel_ThreadDrop(*thread);
    *thread = nullptr;
    return 1;
}

void Kernel_ThreadExit()
{
    pthread_exit(nullptr);
}

void Kernel_ThreadYield()
{
    sched_yield();
}

uint64_t Kernel_ThreadId()
{
    return static_cast<uint64_t>(gettid());
}

struct KernelLockStruct {
    pthread_mutex_t mutex;
};

// The process lock is initialised statically, so it may be taken from the first
// instruction of the process on (static constructors, tests) and is never closed.
static pthread_mutex_t KernelProcessLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

int Kernel_ProcessLockTake()
{
    // Goes through the table so that a test can make the lock fail. The mutex is recursive, so a
    // thread may take it again and must release it as many times.
    int result = KernelSys.pthread_mutex_lock(&KernelProcessLock);
    return result == 0 ? 1 : Kernel_FailWith("pthread_mutex_lock", result);
}

void Kernel_ProcessLockRelease()
{
    KernelSys.pthread_mutex_unlock(&KernelProcessLock);
}

// The lock may be taken again by the thread that holds it, which lets one locked function call
// another. It opens to others after an equal number of releases.
int Kernel_LockCreate(KernelLockStruct **lock)
{
    if (!lock)
        return Kernel_FailWith("pthread_mutex_init", EFAULT);
    *lock = nullptr;
    auto *made = static_cast<KernelLockStruct *>(std::calloc(1, sizeof(KernelLockStruct)));
    if (!made)
        return Kernel_FailWith("calloc", ENOMEM);
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    int result = pthread_mutex_init(&made->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (result != 0) {
        std::free(made);
        return Kernel_FailWith("pthread_mutex_init", result);
    }
    *lock = made;
    return 1;
}

// The lock must be free and no longer in use by other threads. A null or already destroyed one is
// accepted.
int Kernel_LockDestroy(KernelLockStruct **lock)
{
    if (!lock || !*lock)
        return 1;
    pthread_mutex_destroy(&(*lock)->mutex);
    std::free(*lock);
    *lock = nullptr;
    return 1;
}

// Unlike create and destroy, this does not check for null, so the lock must have been made
// successfully.
void Kernel_LockAcquire(KernelLockStruct *lock)
{
    pthread_mutex_lock(&lock->mutex);
}

void Kernel_LockRelease(KernelLockStruct *lock)
{
    pthread_mutex_unlock(&lock->mutex);
}

// ---- Clocks ------------------------------------------------------------------------

static int64_t Kernel_ClockNs(clockid_t clock)
{
    // Starts at zero, so a clock that cannot be read gives 0 and not leftover stack contents.
    struct timespec now = {};
    KernelSys.clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// This clock keeps counting while the machine is suspended, unlike the one behind
// Kernel_PreciseNs, so values from the two must not be mixed. Parts of a millisecond are cut off:
// 1999999 ns gives 1.
uint64_t Kernel_TickMs()
{
    return static_cast<uint64_t>(Kernel_ClockNs(CLOCK_BOOTTIME)) / 1000000;
}

uint64_t Kernel_PreciseNs()
{
    return static_cast<uint64_t>(Kernel_ClockNs(CLOCK_MONOTONIC));
}

// The wall clock can be set backwards or forwards, so it suits dates and not the measuring of
// durations.
int64_t Kernel_WallNs()
{
    return Kernel_ClockNs(CLOCK_REALTIME);
}

// Uses the process's time zone, where Kernel_UtcTime uses none. A second count whose year does not
// fit the structure fails with EOVERFLOW and leaves it zeroed.
int Kernel_LocalTime(int64_t seconds, struct tm *out)
{
    if (!out)
        return Kernel_FailWith("localtime_r", EFAULT);
    std::memset(out, 0, sizeof *out);
    time_t value = static_cast<time_t>(seconds);
    if (!localtime_r(&value, out)) {
        std::memset(out, 0, sizeof *out);
        return Kernel_FailWith("localtime_r", EOVERFLOW);
    }
    return 1;
}

int Kernel_UtcTime(int64_t seconds, struct tm *out)
{
    if (!out)
        return Kernel_FailWith("gmtime_r", EFAULT);
    std::memset(out, 0, sizeof *out);
    time_t value = static_cast<time_t>(seconds);
    if (!gmtime_r(&value, out)) {
        std::memset(out, 0, sizeof *out);
        return Kernel_FailWith("gmtime_r", EOVERFLOW);
    }
    return 1;
}

void Kernel_Sleep(int32_t ms)
{
    if (ms <= 0)
        return;
    struct timespec request = {ms / 1000, static_cast<long>(ms % 1000) * 1000000};
    // The remaining time is written back into the request, so a signal does not lengthen the
    // sleep. This call returns its error number and does not set errno, hence the direct
    // comparison.
    while (KernelSys.clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &request) == EINTR) {
    }
}

// The virtual clock: one count of nanoseconds advanced by tests, added to where each
// clock stood when it was installed.
static std::atomic<int64_t> KernelVirtualElapsed;
// The bases are plain values written by PlatformTest_ClockInstall before the virtual functions are
// put in place. Afterwards only the shared count moves, which keeps the three clocks in step.
static int64_t KernelVirtualBoot;
static int64_t KernelVirtualMonotonic;
static int64_t KernelVirtualWall;

static int Kernel_VirtualGetTime(clockid_t clock, struct timespec *out)
{
    int64_t base;
    switch (clock) {
    case CLOCK_REALTIME:
        base = KernelVirtualWall;
        break;
    case CLOCK_BOOTTIME:
        base = KernelVirtualBoot;
        break;
    default:
        base = KernelVirtualMonotonic;
        break;
    }
    // With a wall base of 1000 s and 2500000000 ns elapsed, the real-time clock reads 1002 s and
    // 500000000 ns.
    int64_t now = base + KernelVirtualElapsed.load(std::memory_order_acquire);
    out->tv_sec = static_cast<time_t>(now / 1000000000);
    out->tv_nsec = static_cast<long>(now % 1000000000);
    return 0;
}

static int Kernel_VirtualSleep(clockid_t, int, const struct timespec *request, struct timespec *remain)
{
    // The sleep takes no real time and moves the clocks on by its length instead. The request is
    // read before the remainder is cleared, because Kernel_Sleep passes one structure for both.
    KernelVirtualElapsed.fetch_add(static_cast<int64_t>(request->tv_sec) * 1000000000 + request->tv_nsec,
                                   std::memory_order_acq_rel);
    if (remain)
        *remain = {0, 0};
    // Whoever the sleeper waits for still needs the processor.
    sched_yield();
    return 0;
}

int PlatformTest_ClockInstall(int64_t wallSeconds)
{
    // The bases below must come from the system's clock. If a virtual clock were still installed
    // they would be read from it.
    PlatformTest_Restore("clock_gettime");
    // The tick clocks start on the next whole second: whole-second steps then give
    // seconds that are exact in a double, so a time-out met exactly is met on every
    // machine, whatever its uptime.
    auto nextSecond = [](int64_t ns) { return (ns / 1000000000 + 1) * 1000000000; };
    KernelVirtualBoot = nextSecond(Kernel_ClockNs(CLOCK_BOOTTIME));
    KernelVirtualMonotonic = nextSecond(Kernel_ClockNs(CLOCK_MONOTONIC));
    // A negative argument starts from the present wall time, and 0 or more sets it exactly, so a
    // test can choose its date.
    KernelVirtualWall = wallSeconds < 0 ? Kernel_ClockNs(CLOCK_REALTIME) : wallSeconds * 1000000000;
    KernelVirtualElapsed.store(0);
    return PlatformTest_Override("clock_gettime", Kernel_VirtualGetTime) &&
           PlatformTest_Override("clock_nanosleep", Kernel_VirtualSleep);
}

int PlatformTest_ClockAdvance(int64_t nanoseconds)
{
    // Refused because the tick clocks must not run backwards for code that subtracts two readings.
    if (nanoseconds < 0) {
        errno = EINVAL;
        return 0;
    }
    KernelVirtualElapsed.fetch_add(nanoseconds, std::memory_order_acq_rel);
    return 1;
}

int PlatformTest_ClockRemove()
{
    return PlatformTest_Restore("clock_gettime") && PlatformTest_Restore("clock_nanosleep");
}

// ---- Process and environment -------------------------------------------------------

int Kernel_SecureRandom(void *buffer, size_t n)
{
    if (!buffer && n > 0)
        return Kernel_FailWith("getrandom", EFAULT);
    auto *bytes = static_cast<uint8_t *>(buffer);
    size_t filled = 0;
    while (filled < n) {
        // At most 32 MiB a call, and a call may be cut short by a signal.
        ssize_t got = KernelSys.getrandom(bytes + filled, n - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // A result of 0 sets no errno and would keep the loop going for ever, so it is reported as
        // EIO.
        if (got <= 0)
            return Kernel_FailWith("getrandom", got < 0 ? errno : EIO);
        filled += static_cast<size_t>(got);
    }
    return 1;
}

void Kernel_Breakpoint()
{
    // Without a debugger or a handler for it, this signal ends the process.
    KernelSys.raise(SIGTRAP);
}

[[noreturn]] void Kernel_ExitNow(int code)
{
    KernelSys._exit(code);
    // A test's slot that returned: the process ends all the same.
    ::_exit(code);
}

// A variable that is not set gives ENOENT, while one set to nothing succeeds with an empty string.
// One that does not fit gives ERANGE and an empty string, never a cut value.
int Kernel_GetEnv(const char *name, char *out, int32_t size)
{
    if (!name || !out || size < 1)
        return Kernel_FailWith("getenv", EINVAL);
    out[0] = 0;
    const char *value = std::getenv(name);
    if (!value)
        return Kernel_FailWith("getenv", ENOENT);
    // The copy records its own name on failure, so the call is named again for the caller.
    return Kernel_CopyOut(value, out, size) ? 1 : Kernel_FailWith("getenv", ERANGE);
}

// A null value removes the variable, while an empty string keeps it with nothing in it. The
// environment belongs to the whole process, so do not change it while other threads may read it.
int Kernel_SetEnv(const char *name, const char *value)
{
    if (!name || !name[0] || std::strchr(name, '='))
        return Kernel_FailWith("setenv", EINVAL);
    int result = value ? setenv(name, value, 1) : unsetenv(name);
    return result == 0 ? 1 : Kernel_Fail(value ? "setenv" : "unsetenv");
}

int32_t Kernel_ProcessId()
{
    return static_cast<int32_t>(getpid());
}

int Kernel_ProgramPath(char *out, int32_t size)
{
    if (!out || size < 1)
        return Kernel_FailWith("readlink", EINVAL);
    out[0] = 0;
    char path[KERNEL_PATH_MAX];
    // readlink adds no terminator, so one byte is held back for the zero written below.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length < 0)
        return Kernel_Fail("readlink");
    path[length] = 0;
    return Kernel_CopyOut(path, out, size);
}

int Kernel_CurrentFolder(char *out, int32_t size)
{
    if (!out || size < 1)
        return Kernel_FailWith("getcwd", EINVAL);
    out[0] = 0;
    char path[KERNEL_PATH_MAX];
    if (!getcwd(path, sizeof path))
        return Kernel_Fail("getcwd");
    return Kernel_CopyOut(path, out, size);
}

int Kernel_TempFolder(char *out, int32_t size)
{
    // A relative value would name different folders as the current one changes, so it is ignored
    // in favour of /tmp, as is an unset or empty one.
    const char *folder = std::getenv("TMPDIR");
    if (!folder || folder[0] != '/')
        folder = "/tmp";
    if (!Kernel_CopyOut(folder, out, size))
        return 0;
    // "/tmp/" and "/tmp" name one folder; callers append their own separator.
    for (size_t length = std::strlen(out); length > 1 && out[length - 1] == '/'; length--)
        out[length - 1] = 0;
    return 1;
}
