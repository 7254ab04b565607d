// ozul-core.h — the runtime's core: tracked memory, the runtime lock, start-up and
// shut-down, the debug log, the fatal-error path and the object-tag convention.
// Process-wide; any thread. Heap and log state are guarded by the runtime lock.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "runtime/ozul-format.h"

// Every module source file names itself once, as the system's source path text:
//     static const char OzulModulePath[] = ".\\file";
// OZUL_HERE then passes that path and the current line to the calls that record
// where they were made (allocations, fatal checks, mutex calls).
#define OZUL_HERE OzulModulePath, __LINE__

// ---- Tracked memory -------------------------------------------------------
// Order at start: OzulCore_Init, Memory_EnableTracking, Memory_Init; at exit
// Memory_Remove, then OzulCore_Remove. The heap also works before start-up (the
// lock and the limit are set from process start), so tests and static objects may
// allocate at any time.
//
// Zero-filled block of size bytes (size >= 1), 16-byte aligned, guarded on both
// sides (4 bytes each, the tail right after the size rounded up to 4) and tracked
// with the caller's file and line. Never returns null: every failure is fatal.
void *Memory_Alloc(int32_t size, const char *file, int32_t line);
// Frees a block with the very size it was allocated with. Always 0. Bad blocks,
// damaged guards and size mismatches are fatal.
int Memory_Free(void *pointer, int32_t size, const char *file, int32_t line);
// Switches the leak report (and the full check of log flag 0x4000) on; never off. 1.
int Memory_EnableTracking();
// Restarts the peaks and sets the limit to 0x7FFFFFFF; with banners, a section. 1.
int Memory_Init();
// Peak line (banners) and, when blocks are alive, "Not all memory was free'd" and
// the leak list, through the gated log. 1.
int Memory_Remove();
// One "Memory Tracking:" line per live block, newest first, ungated. 1.
int Memory_PrintLeaks();
// Verifies every live block's record and guards; 1, else fatal.
int Memory_CheckAll();
// block is the guard start (the caller's pointer - 4). 1 intact; damage is logged
// and then fatal, or gives 0 when abortFlag is 0.
int Memory_CheckGuards(void *block, int abortFlag, int32_t size, const char *file, int32_t line);
struct MemoryTrackerRecord;
// Verifies a tracker record's addresses, links, size and block; 1, else fatal.
int Memory_CheckTracker(MemoryTrackerRecord *record, void *block, int32_t size, const char *file, int32_t line);
// 1 when address lies within the span of blocks the heap has handed out.
int Memory_IsKnownAddress(const void *address);
// Counters of the tracked heap, read under the runtime lock.
struct MemoryStats {
    uint32_t tracking;  // 1 once Memory_EnableTracking ran
    int32_t blockCount; // live blocks
    int64_t bytesInUse; // sum of the rounded block sizes (n + 11) & ~3
    int64_t limit;
    int32_t peakBlocks;
    int64_t peakBytes;
};
int Memory_GetStats(MemoryStats *stats);
// 1 when the length bytes at a and b are equal (length 0 gives 1). Null is fatal.
int Memory_Compare(const void *a, const void *b, int32_t length);
// 1 and *position at the first occurrence of pattern lying wholly inside buffer;
// 0 and null when there is none. Null arguments are fatal.
int Memory_Search(const void *buffer, const void *pattern, int32_t bufferLength, int32_t patternLength,
                  const void **position);

// ---- Runtime lock (re-entrant for its holder) -----------------------------
// One process-wide lock for the heap and the debug log. Lock gives 0 only when the
// wait itself fails. With bypass set (OzulCore_SetLockBypass(1)) Lock and Unlock
// do nothing.
int OzulCore_LockCreate();
int OzulCore_LockDestroy();
int OzulCore_SetLockBypass(int value);
int OzulCore_Lock();
int OzulCore_Unlock();

// ---- Start-up and the debug log -------------------------------------------
// Log flag word, fixed at start-up (Debug_OptionsFromCommandLine gives the
// switches' part; the application adds DEBUG_FLAG_ERROR_FILE | DEBUG_FLAG_CACHE_WRITES).
enum : uint32_t {
    DEBUG_FLAG_WINDOW = 0x1,        // lines to the print callback, else the console (standard error)
    DEBUG_FLAG_FILE = 0x2,          // lines to the log file
    DEBUG_FLAG_BANNERS = 0x4,       // library banner, memory sections and statistics
    DEBUG_FLAG_APPEND = 0x8,        // the log file is appended to, not emptied
    DEBUG_FLAG_NO_MESSAGE_BOX = 0x10,
    DEBUG_FLAG_TIMESTAMP = 0x20,    // date and time before every line in the file
    DEBUG_FLAG_DATE_NAME = 0x40,    // "-MMDDYY" in the file name
    DEBUG_FLAG_ERROR_FILE = 0x80,   // fatal messages to "<base>-error<ext>"
    DEBUG_FLAG_PER_THREAD = 0x100,  // other threads log to "-T<id>" files
    DEBUG_FLAG_PER_PROCESS = 0x200, // "-P<pid>" in the file name
    DEBUG_FLAG_TRACE = 0x400,       // a line for every allocation and free
    DEBUG_FLAG_EXTERNAL_PRINT = 0x800,
    DEBUG_FLAG_NO_BELL = 0x1000,    // BEL characters become blanks
    DEBUG_FLAG_BREAKPOINT = 0x2000, // a fatal error breaks into an attached debugger first
    DEBUG_FLAG_FULL_CHECK = 0x4000, // full heap check on every allocation and free
    DEBUG_FLAG_MUTEX_STATS = 0x8000,
    DEBUG_FLAG_CACHE_WRITES = 0x10000, // normal lines are not committed to disk one by one
};

// Starts the runtime on the calling thread (its starting thread): the lock, the
// clock module, and the log named "debug.log" beside the program file. A second
// call is fatal. 1.
int OzulCore_Init(uint32_t logFlags);
// Closes the log file, stops the clock module, turns the append bit on. 1.
int OzulCore_Remove();
// The flags of the log switches ("debug", "perthread", "perprocess", "unique",
// "window", "cachewrites", "timestamp", "append", "externalprint") in commandLine.
// 1; *flags 0 on entry.
int Debug_OptionsFromCommandLine(const char *commandLine, uint32_t *flags);
// Sets the flag word and, when path is given, the log's base name and extension
// (".log" unless the last component has one). Per-thread and per-process files
// without append are fatal. 1.
int Debug_LogInit(const char *path, uint32_t flags);
// Installs (or with null removes) the callback that takes every line under
// DEBUG_FLAG_WINDOW instead of the console. 1.
int Debug_SetExternalPrint(void (*print)(const char *text));
// Records the location of the fatal message that follows. Takes the runtime lock
// and leaves it held for that message: for the fatal path only.
int Debug_SetLocation(const char *file, int32_t line);
// The same without locking (for callers holding the lock).
int Debug_SetLocationInt(const char *file, int32_t line);
// Ends the process with exit code 1.
[[noreturn]] void Debug_Exit();
// The text unchanged to the log's destinations when any flag is set. 1.
int Debug_LogRaw(const char *text);
// "====[title]" (or "====" for null) filled with '=' to 79 characters. 1.
int Debug_LogSection(const char *title);
// Two texts: the bytes as characters (blank for unprintable ones, each followed
// by a blank, "..." when cut at 2046 bytes) and as upper-case hexadecimal. Gated. 1.
int Debug_LogDump(const void *data, int32_t length);
// Builds one line in the 4096-byte message buffer (kind 1: fatal, with prefix and
// location) and writes it. The caller holds the runtime lock. 1.
int Debug_FormatLog(int kind, int indent, const char *prefix, const char *format, va_list args);
// Sends a finished text to its destinations (console or callback, log file, error
// file for kind 1). The caller holds the runtime lock. 1.
int Debug_WriteLog(const char *text, int kind);
uint32_t Debug_GetFlags();

// C variadic entry points; call the checked templates below instead.
int Debug_LogV(const char *format, va_list args);
int Debug_LogC(const char *format, ...);
int Debug_LogIndentC(int indent, const char *format, ...);
int Debug_LogIntC(const char *format, ...);
[[noreturn]] void Debug_AbortC(const char *format, ...);

// Debug_Log: one formatted line, only when the flag word passes the gate (any of
// DEBUG_FLAG_WINDOW, DEBUG_FLAG_FILE, DEBUG_FLAG_EXTERNAL_PRINT); locked. 1.
// Debug_LogIndent: the same after 4 blanks per level. Debug_LogInt: no gate and no
// lock, for callers that hold the lock. Debug_Abort: the fatal message ("ABORT: ",
// the text, the recorded location) to every destination, the error file and the
// message box; never returns.
template <typename... A>
inline int Debug_Log(const char *format, A... args)
{
    OzulFormat_Check<A...>(format);
    return Debug_LogC(format, OzulFormat_Pass(args)...);
}
template <typename... A>
inline int Debug_LogIndent(int indent, const char *format, A... args)
{
    OzulFormat_Check<A...>(format);
    return Debug_LogIndentC(indent, format, OzulFormat_Pass(args)...);
}
template <typename... A>
inline int Debug_LogInt(const char *format, A... args)
{
    OzulFormat_Check<A...>(format);
    return Debug_LogIntC(format, OzulFormat_Pass(args)...);
}
template <typename... A>
[[noreturn]] inline void Debug_Abort(const char *format, A... args)
{
    OzulFormat_Check<A...>(format);
    Debug_AbortC(format, OzulFormat_Pass(args)...);
}

// ---- Fatal checks and object tags -----------------------------------------
// Every tagged object's first field is `const char *tag`, pointing to the
// module's one constant tag text (compared by address, never by content).
#define OZUL_FATAL(...)                                                                                      \
    do {                                                                                                     \
        Debug_SetLocation(OZUL_HERE);                                                                        \
        Debug_Abort(__VA_ARGS__);                                                                            \
    } while (0)

#define OZUL_CHECK_POINTER(pointer)                                                                          \
    do {                                                                                                     \
        if ((pointer) == nullptr)                                                                            \
            OZUL_FATAL("Pointer is NULL\n");                                                                 \
    } while (0)

#define OZUL_CHECK_OBJECT(object, expectedTag)                                                               \
    do {                                                                                                     \
        OZUL_CHECK_POINTER(object);                                                                          \
        if ((object)->tag != (expectedTag))                                                                  \
            OZUL_FATAL("Class mismatch pointer (0x%p:%s != %s)\n", static_cast<const void *>(object),       \
                       (object)->tag ? (object)->tag : "(null)", static_cast<const char *>(expectedTag));    \
    } while (0)

// ---- Standard containers over tracked memory ------------------------------
// Where a standard container really is the clearest tool, product code gives it
// this allocator: every block it takes is tracked like any other, and appears in
// the leak report under the site the allocator was made with:
//     std::vector<int, OzulAllocator<int>> list{OzulAllocator<int>(OZUL_HERE)};
// All instances are interchangeable (any of them frees what another took).
[[noreturn]] void OzulAllocator_TooLarge(uint64_t bytes, const char *file, int32_t line);

template <typename T>
struct OzulAllocator {
    using value_type = T;
    static_assert(alignof(T) <= 16, "tracked blocks are aligned to 16 bytes");

    const char *file = "OzulAllocator";
    int32_t line = 0;

    OzulAllocator() noexcept = default;
    OzulAllocator(const char *siteFile, int32_t siteLine) noexcept : file(siteFile), line(siteLine) {}
    template <typename U>
    OzulAllocator(const OzulAllocator<U> &other) noexcept : file(other.file), line(other.line)
    {
    }

    T *allocate(std::size_t count)
    {
        return static_cast<T *>(Memory_Alloc(SizeOf(count), file, line));
    }
    void deallocate(T *pointer, std::size_t count) noexcept
    {
        Memory_Free(pointer, SizeOf(count), file, line);
    }

    template <typename U>
    bool operator==(const OzulAllocator<U> &) const noexcept
    {
        return true;
    }

  private:
    int32_t SizeOf(std::size_t count) const
    {
        // Checked in 64 bits: a request the tracked heap cannot express is fatal
        // rather than silently cut.
        if (count > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) / sizeof(T))
            OzulAllocator_TooLarge(static_cast<uint64_t>(count) * sizeof(T), file, line);
        return count == 0 ? 1 : static_cast<int32_t>(count * sizeof(T));
    }
};
