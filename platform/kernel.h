// platform/kernel.h — the operating system's files, folders, threads, locks, events,
// clocks, process and environment, shaped the way the runtime uses them.
//
// One POSIX implementation. Nothing here logs or allocates through the runtime (the
// runtime stands on this layer): a call that fails returns 0 with errno set, and
// Kernel_LastFailedCall() names the system call that failed, so that the caller can
// write one log line with both. Every call may be made from any thread.
//
// Paths are UTF-8 and may use the system's '\\' separators: they become '/' here, at
// the system-call boundary. Paths handed out are plain POSIX paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <typeinfo>

// Name of the system call whose failure the last failing call of this thread
// reported ("pwrite", "renameat2", ...); "" before any failure.
const char *Kernel_LastFailedCall();

// A path (after separator conversion) must be shorter than this, else ENAMETOOLONG.
inline constexpr int32_t KERNEL_PATH_MAX = 4096;

// ---- Files ------------------------------------------------------------------

// An open file; KERNEL_FILE_NONE while closed (0 is a valid descriptor).
typedef int KernelFile;
inline constexpr KernelFile KERNEL_FILE_NONE = -1;
// The process's standard output, open from start-up.
inline constexpr KernelFile KERNEL_FILE_STDOUT = 1;

enum : uint32_t {
    KERNEL_OPEN_READ = 0x1,      // reading (with WRITE: both)
    KERNEL_OPEN_WRITE = 0x2,     // writing
    KERNEL_OPEN_CREATE = 0x4,    // create a missing file (read and write permission, less the umask)
    KERNEL_OPEN_EXCLUSIVE = 0x8, // with CREATE: fail with EEXIST when the file exists
    KERNEL_OPEN_TRUNCATE = 0x10, // empty the file
    KERNEL_OPEN_NOFOLLOW = 0x20, // refuse a symbolic link as the last component (ELOOP)
};

// Opens path; *file is the descriptor, or KERNEL_FILE_NONE on failure. Descriptors
// are close-on-exec. Files in the private folder (Shell_GetPrivateFolder) are always
// opened as with KERNEL_OPEN_NOFOLLOW, so nobody can plant a link there that points
// elsewhere. Neither READ nor WRITE: EINVAL.
int Kernel_FileOpen(const char *path, uint32_t flags, KernelFile *file);
// The system's own open flags for a set of KERNEL_OPEN_* bits, for log lines.
uint32_t Kernel_FileSystemFlags(uint32_t flags);
// Closes *file and sets it to KERNEL_FILE_NONE, also when the system reports an
// error (the descriptor is gone either way). KERNEL_FILE_NONE is a no-op giving 1.
int Kernel_FileClose(KernelFile *file);

// Reads up to n bytes, going on after interruptions and short counts until n bytes
// are in or the end of the file is reached. *done: bytes read. 1 unless the system
// reported an error (then *done holds what was read before it).
int Kernel_FileRead(KernelFile file, void *buffer, size_t n, size_t *done);
// Writes all n bytes, going on after interruptions and short counts. 1 only when all
// were written; 0 with *done the bytes that did reach the file.
int Kernel_FileWrite(KernelFile file, const void *buffer, size_t n, size_t *done);
// As the two above at a given offset, without moving the file position.
int Kernel_FileReadAt(KernelFile file, void *buffer, size_t n, int64_t offset, size_t *done);
int Kernel_FileWriteAt(KernelFile file, const void *buffer, size_t n, int64_t offset, size_t *done);

enum : int32_t { KERNEL_SEEK_START = 0, KERNEL_SEEK_CURRENT = 1, KERNEL_SEEK_END = 2 };
// Moves the position (64-bit; beyond the end is allowed and leaves a hole when
// written). *position (may be null): the new position, 0 on failure.
int Kernel_FileSeek(KernelFile file, int64_t offset, int32_t origin, int64_t *position);
// Sets the size. Growing a file leaves a hole that takes no disk space: files are
// sparse without any further step here.
int Kernel_FileSetSize(KernelFile file, int64_t size);
// Commits the file's data and status to the disk.
int Kernel_FileSync(KernelFile file);

// The status the runtime keeps of a path. Times are seconds since 1970 (UTC).
struct KernelStatStruct {
    uint64_t device;
    uint64_t inode;
    uint32_t mode; // POSIX type and permission bits
    uint32_t links;
    uint32_t owner;
    uint32_t group;
    uint64_t rawDevice;
    uint64_t size;
    uint64_t allocated; // bytes of disk blocks the file holds (less than size over holes)
    int64_t accessTime;
    int64_t modifiedTime;
    int64_t creationTime; // birth time where the file system keeps one, else the modification time
    uint32_t folder;      // 1 for a directory
};
// Status of path (symbolic links followed). *status is zeroed on failure.
int Kernel_FileStat(const char *path, KernelStatStruct *status);
int Kernel_FileStatOpen(KernelFile file, KernelStatStruct *status);

// Renames a file or folder without ever replacing an existing target (EEXIST).
int Kernel_FileRename(const char *from, const char *to);
// Renames over an existing target in one step (a reader sees the old file or the
// new one, never neither) and then commits the target's folder, so that the new name
// survives a crash. For saves that replace their previous version.
int Kernel_FileReplace(const char *from, const char *to);
// Deletes a file (not a folder).
int Kernel_FileDelete(const char *path);

// ---- Folders ----------------------------------------------------------------

// Creates one folder (its parent must exist); an existing one fails with EEXIST.
int Kernel_FolderCreate(const char *path);
// Removes an empty folder.
int Kernel_FolderRemove(const char *path);
// Commits a folder's entries (new, renamed and deleted names) to the disk.
int Kernel_FolderSync(const char *path);

// A walk over a folder's entries ("." and ".." left out), in the system's order.
struct KernelFolderWalkStruct;
struct KernelFolderEntryStruct {
    char name[256];
    uint32_t folder; // 1 for a directory (symbolic links followed)
};
int Kernel_FolderOpen(const char *path, KernelFolderWalkStruct **walk);
// 1 with *found 1 and the next entry, or *found 0 at the end; 0 on an error.
int Kernel_FolderNext(KernelFolderWalkStruct *walk, KernelFolderEntryStruct *entry, int *found);
// Ends the walk and clears *walk; a null walk is a no-op.
int Kernel_FolderClose(KernelFolderWalkStruct **walk);

// Bytes this user may still write on the file system that holds path. A path that
// does not exist yet (an output folder about to be made) is answered for its nearest
// existing parent. *bytes is 0 on failure.
int Kernel_DiskFreeSpace(const char *path, uint64_t *bytes);

// ---- Threads ----------------------------------------------------------------

struct KernelThreadStruct;
typedef void (*KernelThreadProc)(void *argument);

// Starts a thread (default stack size) that runs proc(argument). *thread is the
// record, null on failure. The record stays valid until Kernel_ThreadRelease, also
// after the thread ended.
int Kernel_ThreadCreate(KernelThreadStruct **thread, KernelThreadProc proc, void *argument);
// Waits up to ms milliseconds (negative: no limit; 0: just look) for the thread to
// end. 1 with *ended 1 when it has ended, *ended 0 when the time ran out. May be asked
// again as often as wanted, from any thread.
int Kernel_ThreadWait(KernelThreadStruct *thread, int32_t ms, int *ended);
// Gives the record back and clears *thread. A thread still running goes on and frees
// what it holds when it ends. A null record is a no-op.
int Kernel_ThreadRelease(KernelThreadStruct **thread);
// Ends the calling thread (a thread started by Kernel_ThreadCreate: its waiters see
// it end). Destructors of the frames it leaves are run.
[[noreturn]] void Kernel_ThreadExit();
// Gives up the rest of the time slice.
void Kernel_ThreadYield();
// The calling thread's system-wide id.
uint64_t Kernel_ThreadId();

// A re-entrant lock (the holder may take it again; released as often as taken).
struct KernelLockStruct;
int Kernel_LockCreate(KernelLockStruct **lock);
int Kernel_LockDestroy(KernelLockStruct **lock);
void Kernel_LockAcquire(KernelLockStruct *lock);
void Kernel_LockRelease(KernelLockStruct *lock);

// The one process-wide re-entrant lock (the runtime's lock): usable from the first
// instruction of the process on, never closed. Take gives 1, or 0 with errno set.
int Kernel_ProcessLockTake();
void Kernel_ProcessLockRelease();

// ---- Events -----------------------------------------------------------------

// A manual-reset event stays set until it is reset and releases every waiter; an
// automatic one releases one waiter (or the next wait) and resets itself.
struct KernelEventStruct;
int Kernel_EventCreate(KernelEventStruct **event, int manualReset, int initiallySet);
// Frees the event and clears *event; nobody may be waiting on it.
int Kernel_EventDestroy(KernelEventStruct **event);
int Kernel_EventSet(KernelEventStruct *event);
int Kernel_EventReset(KernelEventStruct *event);
// Waits up to ms milliseconds (negative: no limit; 0: just look). 1 with *signalled
// 1 when the event was set, *signalled 0 when the time ran out. Waits use the
// system's monotonic clock, never the test clock below.
int Kernel_EventWait(KernelEventStruct *event, int32_t ms, int *signalled);

// ---- Clocks -----------------------------------------------------------------

// Milliseconds since the system started, time in suspend included (CLOCK_BOOTTIME).
uint64_t Kernel_TickMs();
// Nanoseconds of the monotonic clock (CLOCK_MONOTONIC): the precise clock.
uint64_t Kernel_PreciseNs();
// Wall clock: nanoseconds since 1970 (UTC).
int64_t Kernel_WallNs();
// Broken-down local time / UTC of seconds since 1970. *out zeroed on failure.
int Kernel_LocalTime(int64_t seconds, struct tm *out);
int Kernel_UtcTime(int64_t seconds, struct tm *out);
// Sleeps ms milliseconds (with the test clock installed: advances it instead).
void Kernel_Sleep(int32_t ms);
// Changes each time the test clock below is installed or removed: whoever keeps
// bases taken from the clocks takes them again when it differs from what it saw.
uint32_t Kernel_ClockGeneration();

// ---- Process and environment ------------------------------------------------

// Fills n bytes from the system's secure random source (waits until it is seeded).
// 1, or 0 with errno set; on 0 the buffer's contents are unspecified.
int Kernel_SecureRandom(void *buffer, size_t n);
// Stops at a breakpoint (a SIGTRAP): only sensible under a debugger.
void Kernel_Breakpoint();
// Ends the process at once with the exit code: no exit handlers, no flushing.
[[noreturn]] void Kernel_ExitNow(int code);

// Copies the variable's value into out. 0 with out empty when it is not set
// (ENOENT) or does not fit (ERANGE).
int Kernel_GetEnv(const char *name, char *out, int32_t size);
// Sets the variable (a null value removes it). Not to be mixed with Kernel_GetEnv on
// other threads: the environment itself is not thread-safe.
int Kernel_SetEnv(const char *name, const char *value);
int32_t Kernel_ProcessId();
// Absolute path of the running program file.
int Kernel_ProgramPath(char *out, int32_t size);
// The current working folder.
int Kernel_CurrentFolder(char *out, int32_t size);
// Folder for ordinary temporary files: $TMPDIR when it is an absolute path, else
// /tmp. Shared with other users: nothing private goes there (see the private folder
// of platform/shell).
int Kernel_TempFolder(char *out, int32_t size);

// ---- The seam for tests -----------------------------------------------------
// Every system call above goes through one table of function pointers. A test may
// put its own function in a slot, named as the system call is, with the very same
// signature as the slot (checked; a mismatch is refused with EINVAL, an unknown name
// with ENOENT):
//     static ssize_t FailWithEnospc(int, const void *, size_t, off_t) { errno = ENOSPC; return -1; }
//     PlatformTest_Override("pwrite", FailWithEnospc);
// Slots: open (int (const char *, int, mode_t)), close, read, write, pread, pwrite,
// lseek, ftruncate, fsync, statx, renameat2, rename, link, unlink, mkdir, rmdir,
// opendir, readdir, closedir, statvfs, clock_gettime, clock_nanosleep, pthread_create,
// getrandom, pthread_mutex_lock and pthread_mutex_unlock (of the process lock), raise,
// _exit.
// Overrides are meant to be made while no other thread uses the layer.
int PlatformTest_OverrideInt(const char *name, void (*function)(), const std::type_info &type);
template <typename F>
inline int PlatformTest_Override(const char *name, F *function)
{
    return PlatformTest_OverrideInt(name, reinterpret_cast<void (*)()>(function), typeid(F *));
}
// The system's own function of a slot, for an override that fails only sometimes;
// null for an unknown name.
void (*PlatformTest_SystemCallInt(const char *name))();
template <typename F>
inline F *PlatformTest_SystemCall(const char *name)
{
    return reinterpret_cast<F *>(PlatformTest_SystemCallInt(name));
}
// Puts the system's own function back into one slot / into every slot (the virtual
// clock goes away with its slots).
int PlatformTest_Restore(const char *name);
int PlatformTest_RestoreAll();

// The virtual clock: takes over clock_gettime and clock_nanosleep. Time stands still
// until a test advances it; a sleep advances it by the sleep instead of waiting. The
// tick and precise clocks go on from where they stood; the wall clock starts at
// wallSeconds (since 1970, UTC), or goes on from now when wallSeconds is negative.
int PlatformTest_ClockInstall(int64_t wallSeconds);
int PlatformTest_ClockAdvance(int64_t nanoseconds);
int PlatformTest_ClockRemove();
