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
// Zero-filled block of size bytes (size >= 1), guarded on both sides and tracked
// with the caller's file and line. Never returns null: every failure is fatal.
void *Memory_Alloc(int32_t size, const char *file, int32_t line);
// Frees a block with the very size it was allocated with. Always 0. Bad blocks,
// damaged guards and size mismatches are fatal.
int Memory_Free(void *pointer, int32_t size, const char *file, int32_t line);
int Memory_EnableTracking();
int Memory_Init();
int Memory_Remove();
int Memory_PrintLeaks();
int Memory_CheckAll();
int Memory_CheckGuards(void *block, int abortFlag, int32_t size, const char *file, int32_t line);
struct MemoryTrackerRecord;
int Memory_CheckTracker(MemoryTrackerRecord *record, void *block, int32_t size, const char *file, int32_t line);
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
int Memory_Compare(const void *a, const void *b, int32_t length);
int Memory_Search(const void *buffer, const void *pattern, int32_t bufferLength, int32_t patternLength,
                  const void **position);

// ---- Runtime lock (re-entrant for its holder) -----------------------------
int OzulCore_LockCreate();
int OzulCore_LockDestroy();
int OzulCore_SetLockBypass(int value);
int OzulCore_Lock();
int OzulCore_Unlock();

// ---- Start-up and the debug log -------------------------------------------
int OzulCore_Init(uint32_t logFlags);
int OzulCore_Remove();
int Debug_OptionsFromCommandLine(const char *commandLine, uint32_t *flags);
int Debug_LogInit(const char *path, uint32_t flags);
int Debug_SetExternalPrint(void (*print)(const char *text));
int Debug_SetLocation(const char *file, int32_t line);
int Debug_SetLocationInt(const char *file, int32_t line);
[[noreturn]] void Debug_Exit();
int Debug_LogRaw(const char *text);
int Debug_LogSection(const char *title);
int Debug_LogDump(const void *data, int32_t length);
int Debug_FormatLog(int kind, int indent, const char *prefix, const char *format, va_list args);
int Debug_WriteLog(const char *text, int kind);
uint32_t Debug_GetFlags();

// C variadic entry points; call the checked templates below instead.
int Debug_LogV(const char *format, va_list args);
int Debug_LogC(const char *format, ...);
int Debug_LogIndentC(int indent, const char *format, ...);
int Debug_LogIntC(const char *format, ...);
[[noreturn]] void Debug_AbortC(const char *format, ...);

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
