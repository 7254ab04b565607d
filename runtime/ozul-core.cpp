// ozul-core.cpp — tracked memory, the runtime lock, start-up, the debug log and the
// fatal-error path. Process-wide state; any thread. The heap and the log share the
// runtime lock, which is re-entrant because the heap code logs and aborts while it
// holds the lock.
#include "runtime/ozul-core.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/kernel.h"
#include "runtime/ozul-str.h"
#include "runtime/thread.h"
#include "runtime/winfw.h"

static const char OzulModulePath[] = ".\\ozul-core";

// Bounded copies on the log's fixed buffers. The log sits below the string module
// (which reports through it), so it uses the C library for these.
static void OzulCore_CopyInt(char *destination, size_t size, const char *source)
{
    size_t n = strnlen(source, size - 1);
    std::memcpy(destination, source, n);
    destination[n] = 0;
}

static void OzulCore_AppendInt(char *destination, size_t size, const char *source)
{
    size_t used = strnlen(destination, size);
    if (used + 1 < size)
        OzulCore_CopyInt(destination + used, size - used, source);
}

// ===========================================================================
// Runtime lock
// ===========================================================================

// The lock is the platform's process lock, taken from the first instruction of the
// process on; a module used before start-up (tests, static objects) is then still
// serialised. "Created" only records that the runtime was started.
static int OzulCoreLockCreated = 0;
static int OzulCoreLockBypass = 0;

int OzulCore_LockCreate()
{
    OzulCoreLockCreated = 1;
    OzulCoreLockBypass = 0;
    return 1;
}

int OzulCore_LockDestroy()
{
    // The mutex itself is never closed: a line logged after shut-down (static
    // destructors, other threads still ending) must still be serialised.
    OzulCoreLockCreated = 0;
    return 1;
}

int OzulCore_SetLockBypass(int value)
{
    int wanted = value == 1;
    if (OzulCoreLockBypass == wanted)
        return 1;
    if (!Kernel_ProcessLockTake())
        return 0;
    OzulCoreLockBypass = wanted;
    Kernel_ProcessLockRelease();
    return 1;
}

int OzulCore_Lock()
{
    if (OzulCoreLockBypass)
        return 1;
    return Kernel_ProcessLockTake();
}

int OzulCore_Unlock()
{
    if (OzulCoreLockBypass)
        return 1;
    Kernel_ProcessLockRelease();
    return 1;
}

// ===========================================================================
// Debug log state
// ===========================================================================

enum {
    DEBUG_NAME_SIZE = 260,
    DEBUG_EXTENSION_SIZE = 18,
    DEBUG_MESSAGE_SIZE = 4096,
    DEBUG_MESSAGE_LIMIT = 4086, // beyond this the line is taken to have been cut
    DEBUG_INDENT_MAX = 2048,
    DEBUG_SECTION_WIDTH = 79,
    DEBUG_OPEN_ATTEMPTS = 10,
};

struct DebugState {
    uint32_t flags;
    char baseName[DEBUG_NAME_SIZE];
    char extension[DEBUG_EXTENSION_SIZE];
    char openName[DEBUG_NAME_SIZE + 64];
    KernelFile fd; // KERNEL_FILE_NONE when no log file is open
    int console; // 1 once the console destination (standard error) is in use
    pid_t startThread;
    pid_t processId;
    void (*print)(const char *text);
    const char *locationFile;
    int32_t locationLine;
    char message[DEBUG_MESSAGE_SIZE];
};

static DebugState DebugStateData = {0, "debug", ".log", "", -1, 0, 0, 0, nullptr, nullptr, 0, ""};

static const char OzulCoreVersion[] = "0.51";
static const char OzulCoreRevision[] = "??:??:???? ??:??:??";
static const char DebugFatalCaption[] = "Internal error...";

enum { DEBUG_KIND_NORMAL = 0, DEBUG_KIND_FATAL = 1 };

uint32_t Debug_GetFlags()
{
    return DebugStateData.flags;
}

static int Debug_PassesGate()
{
    uint32_t flags = DebugStateData.flags;
    return flags != 0 && (flags & (DEBUG_FLAG_WINDOW | DEBUG_FLAG_FILE | DEBUG_FLAG_EXTERNAL_PRINT)) != 0;
}

// The console (standard error) takes lines under "window" without a print callback;
// under "perthread" only from the starting thread.
static int Debug_ConsoleTakesInt()
{
    const DebugState *s = &DebugStateData;
    return (s->flags & DEBUG_FLAG_WINDOW) && s->print == nullptr &&
           (!(s->flags & DEBUG_FLAG_PER_THREAD) || static_cast<pid_t>(Kernel_ThreadId()) == s->startThread);
}

static void Debug_WriteAllInt(KernelFile fd, const char *text, size_t length)
{
    size_t done = 0;
    Kernel_FileWrite(fd, text, length, &done);
}

static void Debug_LocalTimeInt(struct tm *out)
{
    Time_LocalNow(out);
}

// Opens the log file the way the log wants it: created when missing, emptied unless
// appending, and in append mode positioned at its end. Another program may hold the
// file for a moment, hence the attempts.
static KernelFile Debug_OpenFileInt(const char *name, int append, int *error)
{
    uint32_t mode = KERNEL_OPEN_WRITE | KERNEL_OPEN_CREATE | (append ? 0u : static_cast<uint32_t>(KERNEL_OPEN_TRUNCATE));
    for (int attempt = 0; attempt < DEBUG_OPEN_ATTEMPTS; attempt++) {
        KernelFile fd = KERNEL_FILE_NONE;
        if (Kernel_FileOpen(name, mode, &fd)) {
            if (append)
                Kernel_FileSeek(fd, 0, KERNEL_SEEK_END, nullptr);
            return fd;
        }
        *error = errno;
        if (attempt + 1 < DEBUG_OPEN_ATTEMPTS)
            Kernel_Sleep(100);
    }
    return KERNEL_FILE_NONE;
}

static void Debug_CloseFileInt()
{
    Kernel_FileClose(&DebugStateData.fd);
    DebugStateData.openName[0] = 0;
}

// The message box of the fatal path and of a log file that cannot be opened: stop
// icon, task-modal, no owner. Nobody is there to act on the answer.
static void Debug_MessageBoxInt(const char *caption, const char *text)
{
    Os_MessageBox(caption, text, OS_MB_ICONSTOP | OS_MB_TASKMODAL);
}

static int Debug_WantedFileInt(int kind, char *name, int32_t size, int *append)
{
    DebugState *s = &DebugStateData;
    if (kind == DEBUG_KIND_FATAL && (s->flags & DEBUG_FLAG_ERROR_FILE)) {
        String_Format(name, size, "%s-error%s", s->baseName, s->extension);
        *append = 1;
        return 1;
    }
    if ((s->flags & DEBUG_FLAG_FILE) == 0)
        return 0;
    OzulCore_CopyInt(name, size, s->baseName);
    if (s->flags & DEBUG_FLAG_DATE_NAME) {
        struct tm now;
        Debug_LocalTimeInt(&now);
        int year = now.tm_year > 100 ? now.tm_year - 100 : now.tm_year;
        String_AppendFormat(size, name, "-%.2d%.2d%.2d", now.tm_mon + 1, now.tm_mday, year);
    }
    if (s->flags & DEBUG_FLAG_PER_PROCESS)
        String_AppendFormat(size, name, "-P%d", static_cast<int32_t>(s->processId));
    if ((s->flags & DEBUG_FLAG_PER_THREAD) && static_cast<pid_t>(Kernel_ThreadId()) != s->startThread)
        String_AppendFormat(size, name, "-T%d", static_cast<int32_t>(static_cast<pid_t>(Kernel_ThreadId())));
    OzulCore_AppendInt(name, size, s->extension);
    return 1;
}

int Debug_WriteLog(const char *text, int kind)
{
    DebugState *s = &DebugStateData;
    int append = (s->flags & DEBUG_FLAG_APPEND) != 0;
    char cleaned[DEBUG_MESSAGE_SIZE];
    if (s->flags & DEBUG_FLAG_NO_BELL) {
        OzulCore_CopyInt(cleaned, sizeof cleaned, text);
        for (char *p = cleaned; *p; p++)
            if (*p == 7)
                *p = ' ';
        text = cleaned;
    }
    size_t length = std::strlen(text);
    if (s->flags & DEBUG_FLAG_WINDOW) {
        if (s->print)
            s->print(text);
        else if (Debug_ConsoleTakesInt())
            Debug_WriteAllInt(2, text, length);
    }

    char name[sizeof s->openName];
    if (!Debug_WantedFileInt(kind, name, sizeof name, &append))
        return 1;
    if (std::strcmp(name, s->openName) != 0) {
        Debug_CloseFileInt();
        OzulCore_CopyInt(s->openName, sizeof s->openName, name);
    }
    if (s->fd == KERNEL_FILE_NONE) {
        int error = 0;
        s->fd = Debug_OpenFileInt(name, append, &error);
        if (s->fd == KERNEL_FILE_NONE) {
            s->openName[0] = 0;
            char box[DEBUG_MESSAGE_SIZE];
            String_Format(box, sizeof box, "Unable to create log file [%s] due to error [%d]\n -- String [%s]", name,
                          error, text);
            Debug_MessageBoxInt(DebugFatalCaption, box);
            return 1;
        }
    }
    if ((s->flags & DEBUG_FLAG_TIMESTAMP) || kind == DEBUG_KIND_FATAL) {
        struct tm now;
        Debug_LocalTimeInt(&now);
        char stamp[64];
        int n = String_Format(stamp, sizeof stamp, "%.2d/%.2d/%.4d %.2d:%.2d:%.2d ", now.tm_mon + 1, now.tm_mday,
                              now.tm_year + 1900, now.tm_hour, now.tm_min, now.tm_sec);
        Debug_WriteAllInt(s->fd, stamp, static_cast<size_t>(n));
    }
    Debug_WriteAllInt(s->fd, text, length);
    if (kind == DEBUG_KIND_FATAL || !(s->flags & DEBUG_FLAG_CACHE_WRITES))
        Kernel_FileSync(s->fd);
    return 1;
}

// Appends the formatted text at *position within the message buffer; the position
// moves on by what was written.
static void Debug_BufferFormatInt(int32_t *position, const char *format, va_list args)
{
    int32_t room = DEBUG_MESSAGE_SIZE - *position;
    if (room <= 1)
        return;
    *position += String_VFormatInt(DebugStateData.message + *position, room, format, args);
}

static void Debug_BufferPrintInt(int32_t *position, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    Debug_BufferFormatInt(position, format, args);
    va_end(args);
}

int Debug_FormatLog(int kind, int indent, const char *prefix, const char *format, va_list args)
{
    DebugState *s = &DebugStateData;
    int32_t position = 0;
    if (indent > 0) {
        int32_t blanks = indent > DEBUG_INDENT_MAX / 4 ? DEBUG_INDENT_MAX : indent * 4;
        std::memset(s->message, ' ', static_cast<size_t>(blanks));
        position = blanks;
    }
    s->message[position] = 0;
    if (kind == DEBUG_KIND_FATAL) {
        Debug_BufferPrintInt(&position, "\n\n%s", prefix ? prefix : "");
    }
    Debug_BufferFormatInt(&position, format, args);
    if (kind == DEBUG_KIND_FATAL) {
        const char *file = s->locationFile ? s->locationFile : "Unknown";
        Debug_BufferPrintInt(&position, "       (%s/%d)\n", file, s->locationLine);
    }
    Debug_WriteLog(s->message, kind);
    if (kind == DEBUG_KIND_FATAL) {
        const char *text = s->message;
        for (int i = 0; i < 2 && *text == '\n'; i++)
            text++;
        // A fatal message always reaches standard error, whatever the switches and
        // whether or not a display shows the box.
        if (!Debug_ConsoleTakesInt())
            Debug_WriteAllInt(2, s->message, std::strlen(s->message));
        if (!(s->flags & DEBUG_FLAG_NO_MESSAGE_BOX))
            Debug_MessageBoxInt(DebugFatalCaption, text);
    }
    if (position > DEBUG_MESSAGE_LIMIT)
        Debug_WriteLog("\n\n***** Last string too large for debug buffer\n\n", DEBUG_KIND_NORMAL);
    return 1;
}

int Debug_LogV(const char *format, va_list args)
{
    if (!Debug_PassesGate())
        return 1;
    OzulCore_Lock();
    Debug_FormatLog(DEBUG_KIND_NORMAL, 0, "", format, args);
    OzulCore_Unlock();
    return 1;
}

int Debug_LogC(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    Debug_LogV(format, args);
    va_end(args);
    return 1;
}

int Debug_LogIndentC(int indent, const char *format, ...)
{
    if (!Debug_PassesGate())
        return 1;
    va_list args;
    va_start(args, format);
    OzulCore_Lock();
    Debug_FormatLog(DEBUG_KIND_NORMAL, indent, "", format, args);
    OzulCore_Unlock();
    va_end(args);
    return 1;
}

int Debug_LogIntC(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    Debug_FormatLog(DEBUG_KIND_NORMAL, 0, "", format, args);
    va_end(args);
    return 1;
}

int Debug_LogRaw(const char *text)
{
    if (DebugStateData.flags == 0)
        return 1;
    OzulCore_Lock();
    Debug_WriteLog(text, DEBUG_KIND_NORMAL);
    OzulCore_Unlock();
    return 1;
}

int Debug_LogSection(const char *title)
{
    if (DebugStateData.flags == 0)
        return 1;
    char line[DEBUG_SECTION_WIDTH + 2];
    // A long title is cut at the line's width, which is no fault worth a log line.
    OzulCore_CopyInt(line, DEBUG_SECTION_WIDTH + 1, title ? "====[" : "====");
    if (title) {
        OzulCore_AppendInt(line, DEBUG_SECTION_WIDTH + 1, title);
        OzulCore_AppendInt(line, DEBUG_SECTION_WIDTH + 1, "]");
    }
    int32_t length = static_cast<int32_t>(std::strlen(line));
    std::memset(line + length, '=', static_cast<size_t>(DEBUG_SECTION_WIDTH - length));
    line[DEBUG_SECTION_WIDTH] = '\n';
    line[DEBUG_SECTION_WIDTH + 1] = 0;
    OzulCore_Lock();
    Debug_WriteLog(line, DEBUG_KIND_NORMAL);
    OzulCore_Unlock();
    return 1;
}

int Debug_LogDump(const void *data, int32_t length)
{
    if (!Debug_PassesGate())
        return 1;
    OZUL_CHECK_POINTER(data);
    // Two characters per byte plus the "..." mark and the terminator fit the
    // message buffer; the hexadecimal row takes the same bytes.
    enum { DUMP_MAX = (DEBUG_MESSAGE_SIZE - 4) / 2 };
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    int32_t shown = length < 0 ? 0 : (length > DUMP_MAX ? DUMP_MAX : length);
    OzulCore_Lock();
    char *row = DebugStateData.message;
    int32_t at = 0;
    for (int32_t i = 0; i < shown; i++) {
        row[at++] = bytes[i] >= 32 && bytes[i] <= 126 ? static_cast<char>(bytes[i]) : ' ';
        row[at++] = ' ';
    }
    if (shown < length) {
        std::memcpy(row + at, "...", 3);
        at += 3;
    }
    row[at] = 0;
    Debug_WriteLog(row, DEBUG_KIND_NORMAL);
    String_BytesToHex(bytes, row, shown, DEBUG_MESSAGE_SIZE);
    Debug_WriteLog(row, DEBUG_KIND_NORMAL);
    OzulCore_Unlock();
    return 1;
}

int Debug_SetExternalPrint(void (*print)(const char *text))
{
    OzulCore_Lock();
    DebugStateData.print = print;
    OzulCore_Unlock();
    return 1;
}

int Debug_SetLocationInt(const char *file, int32_t line)
{
    DebugStateData.locationFile = file;
    DebugStateData.locationLine = line;
    return 1;
}

int Debug_SetLocation(const char *file, int32_t line)
{
    // Left held: the fatal message that follows must not interleave with another
    // thread's line, and the process ends before anyone else could take it.
    OzulCore_Lock();
    return Debug_SetLocationInt(file, line);
}

// A breakpoint without a debugger would end the process by the signal instead of
// with exit code 1, so it is hit only under a tracer.
static int Debug_UnderDebuggerInt()
{
    KernelFile fd = KERNEL_FILE_NONE;
    if (!Kernel_FileOpen("/proc/self/status", KERNEL_OPEN_READ, &fd))
        return 0;
    char text[4096];
    size_t n = 0;
    Kernel_FileRead(fd, text, sizeof text - 1, &n);
    Kernel_FileClose(&fd);
    text[n] = 0;
    const char *tracer = std::strstr(text, "TracerPid:");
    return tracer && std::atoi(tracer + 10) != 0;
}

[[noreturn]] void Debug_Exit()
{
    if ((DebugStateData.flags & DEBUG_FLAG_BREAKPOINT) && Debug_UnderDebuggerInt())
        Kernel_Breakpoint();
    Kernel_ExitNow(1);
}

[[noreturn]] void Debug_AbortC(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    OzulCore_Lock();
    Debug_FormatLog(DEBUG_KIND_FATAL, 0, "ABORT: ", format, args);
    va_end(args);
    OzulCore_Unlock();
    Debug_Exit();
}

int Debug_LogInit(const char *path, uint32_t flags)
{
    DebugState *s = &DebugStateData;
    OzulCore_Lock();
    s->flags = flags;
    if (path) {
        OzulCore_CopyInt(s->baseName, sizeof s->baseName, path);
        OzulCore_CopyInt(s->extension, sizeof s->extension, ".log");
        for (int32_t i = static_cast<int32_t>(std::strlen(s->baseName)) - 1; i > 0; i--) {
            char c = s->baseName[i];
            if (c == '/' || c == '\\')
                break;
            if (c == '.') {
                OzulCore_CopyInt(s->extension, sizeof s->extension, s->baseName + i);
                s->baseName[i] = 0;
                break;
            }
        }
    }
    if ((flags & DEBUG_FLAG_PER_THREAD) && !(flags & DEBUG_FLAG_APPEND))
        OZUL_FATAL("Threaded logging requires append to be on\n");
    if ((flags & DEBUG_FLAG_PER_PROCESS) && !(flags & DEBUG_FLAG_APPEND))
        OZUL_FATAL("Process logging requires append to be on\n");
    Debug_CloseFileInt();
    if (flags == 0) {
        OzulCore_Unlock();
        return 1;
    }
    if ((flags & DEBUG_FLAG_WINDOW) && !s->console)
        s->console = 1;
    OzulCore_Unlock();
    if (flags & DEBUG_FLAG_BANNERS) {
        if (OzulCoreRevision[0] == '?')
            Debug_Log("OzulCore v%s\n", OzulCoreVersion);
        else
            Debug_Log("OzulCore v%s (rev: %s)\n", OzulCoreVersion, OzulCoreRevision);
    }
    return 1;
}

int Debug_OptionsFromCommandLine(const char *commandLine, uint32_t *flags)
{
    OZUL_CHECK_POINTER(flags);
    *flags = 0;
    OZUL_CHECK_POINTER(commandLine);
    static const struct {
        const char *word;
        uint32_t flags;
    } switches[] = {
        {"debug", 0x6},         {"perthread", 0x108}, {"perprocess", 0x208},
        {"unique", 0x4E},       {"window", 0x1},      {"cachewrites", 0x10000},
        {"timestamp", 0x20},    {"append", 0x8},      {"externalprint", 0x800},
    };
    for (const auto &entry : switches)
        if (CommandLine_HasSwitch(commandLine, entry.word))
            *flags |= entry.flags;
    return 1;
}

int OzulCore_Init(uint32_t logFlags)
{
    DebugStateData.startThread = static_cast<pid_t>(Kernel_ThreadId());
    DebugStateData.processId = Kernel_ProcessId();
    if (OzulCoreLockCreated)
        OZUL_FATAL("Ozulcore already initialized\n");
    OzulCore_LockCreate();
    Time_Init();

    char path[DEBUG_NAME_SIZE];
    Path_GetModuleFileName(path, sizeof path);
    const char *start = path;
    if (strncasecmp(start, "\\\\?\\UNC\\", 8) == 0)
        start += 8;
    else if (strncasecmp(start, "\\\\?\\", 4) == 0)
        start += 4;
    char logPath[DEBUG_NAME_SIZE];
    OzulCore_CopyInt(logPath, sizeof logPath, start);
    int32_t cut = -1;
    for (int32_t i = 0; logPath[i]; i++)
        if (logPath[i] == '\\' || logPath[i] == '/')
            cut = i;
    if (cut >= 0)
        logPath[cut == 0 ? 0 : cut + 1] = 0;
    OzulCore_AppendInt(logPath, sizeof logPath, "debug.log");
    return Debug_LogInit(logPath, logFlags);
}

int OzulCore_Remove()
{
    OzulCore_Lock();
    Debug_CloseFileInt();
    DebugStateData.flags |= DEBUG_FLAG_APPEND;
    OzulCore_Unlock();
    Time_Shutdown();
    OzulCore_LockDestroy();
    return 1;
}

// ===========================================================================
// Tracked memory
// ===========================================================================
//
// System block S (16-byte aligned by the system allocator), for a request of n bytes
// with R = (n + 11) & ~3 and B = S + 12:
//     B          head guard (4 bytes)
//     B + 4      the caller's bytes (R - 8), 16-byte aligned
//     B + R - 4  tail guard (4 bytes)
//     align8(B + R)  MemoryTrackerRecord
// Every block carries its record, linked in whether or not tracking is on, so a
// block allocated before tracking was switched on can still be freed afterwards.

struct MemoryTrackerRecord {
    int32_t line;
    const char *file;
    int32_t size; // requested n; -1 while the record is being released
    uint32_t kind;
    uint8_t *block;
    MemoryTrackerRecord *older;
    MemoryTrackerRecord *newer;
};

enum { MEMORY_ALIGN = 16, MEMORY_GUARD = 4, MEMORY_FRONT = MEMORY_ALIGN - MEMORY_GUARD };
static_assert(alignof(std::max_align_t) >= MEMORY_ALIGN, "the system allocator must align blocks to 16 bytes");

struct MemoryHeap {
    uint32_t tracking;
    int32_t blockCount;
    int64_t bytesInUse;
    int64_t limit;
    int32_t peakBlocks;
    int64_t peakBytes;
    uintptr_t lowest;
    uintptr_t highest;
    MemoryTrackerRecord *newest;
};

static const int64_t MemoryDefaultLimit = 0x7FFFFFFF;
static MemoryHeap MemoryHeapData = {0, 0, 0, MemoryDefaultLimit, 0, 0, UINTPTR_MAX, 0, nullptr};

static int64_t Memory_RoundedSize(int64_t n)
{
    return (n + 11) & ~static_cast<int64_t>(3);
}

static uint8_t *Memory_RecordAddress(uint8_t *block, int64_t rounded)
{
    uintptr_t end = reinterpret_cast<uintptr_t>(block) + static_cast<uintptr_t>(rounded);
    return reinterpret_cast<uint8_t *>((end + 7) & ~static_cast<uintptr_t>(7));
}

static int64_t Memory_SystemSize(int64_t rounded)
{
    // B sits 12 bytes into the 16-aligned system block; the record is 8-aligned.
    return ((MEMORY_FRONT + rounded + 7) & ~static_cast<int64_t>(7)) + static_cast<int64_t>(sizeof(MemoryTrackerRecord));
}

static uint8_t Memory_GuardByte(const uint8_t *block, int i)
{
    return static_cast<uint8_t>((reinterpret_cast<uintptr_t>(block) >> i) ^ 0xCC);
}

static void Memory_WriteGuards(uint8_t *block, int64_t rounded)
{
    for (int i = 0; i < MEMORY_GUARD; i++) {
        block[i] = Memory_GuardByte(block, i);
        block[rounded - MEMORY_GUARD + i] = Memory_GuardByte(block, i);
    }
}

int Memory_IsKnownAddress(const void *address)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    return MemoryHeapData.lowest <= a && a <= MemoryHeapData.highest;
}

int Memory_EnableTracking()
{
    OzulCore_Lock();
    MemoryHeapData.tracking = 1;
    OzulCore_Unlock();
    return 1;
}

int Memory_Init()
{
    if (Debug_GetFlags() & DEBUG_FLAG_BANNERS)
        Debug_LogSection("Memory Init");
    OzulCore_Lock();
    // Blocks still alive keep their records; the counters restart from them so the
    // full check keeps agreeing with the list.
    MemoryHeapData.peakBlocks = MemoryHeapData.blockCount;
    MemoryHeapData.peakBytes = MemoryHeapData.bytesInUse;
    MemoryHeapData.limit = MemoryDefaultLimit;
    OzulCore_Unlock();
    if (Debug_GetFlags() & DEBUG_FLAG_BANNERS) {
        Debug_Log("Memory Initialized (Maximum)\n");
        Debug_LogSection(nullptr);
    }
    return 1;
}

int Memory_PrintLeaks()
{
    OzulCore_Lock();
    if (MemoryHeapData.tracking) {
        for (MemoryTrackerRecord *r = MemoryHeapData.newest; r; r = r->older)
            Debug_LogInt("Memory Tracking: 0x%p alloc'd from [Line %d/%s] [%d/0x%.8X]\n",
                         static_cast<void *>(r->block + MEMORY_GUARD), r->line, r->file, r->size, r->kind);
    }
    OzulCore_Unlock();
    return 1;
}

int Memory_Remove()
{
    int banners = (Debug_GetFlags() & DEBUG_FLAG_BANNERS) != 0;
    MemoryHeap *h = &MemoryHeapData;
    if (banners) {
        Debug_LogSection("Memory Remove");
        Debug_Log("Maximum Memory in use (%d / %dk)\n", h->peakBlocks, static_cast<int32_t>(h->peakBytes / 1024));
    }
    if (h->bytesInUse != 0) {
        if (h->bytesInUse >= 1024)
            Debug_Log("Not all memory was free'd (%d / %dk)\n", h->blockCount, static_cast<int32_t>(h->bytesInUse / 1024));
        else
            Debug_Log("Not all memory was free'd (%d / %db)\n", h->blockCount, static_cast<int32_t>(h->bytesInUse));
        if (Debug_PassesGate())
            Memory_PrintLeaks();
    }
    if (banners)
        Debug_LogSection(nullptr);
    return 1;
}

// Every tracker and guard failure lists the live blocks first, so the error log
// shows what was alive, then names its location and ends the process.
[[noreturn]] static void Memory_FailInt(const char *file, int32_t line, const char *text)
{
    Memory_PrintLeaks();
    Debug_SetLocationInt(file, line);
    Debug_Abort("%s", text);
}

int Memory_CheckTracker(MemoryTrackerRecord *record, void *block, int32_t size, const char *file, int32_t line)
{
    char text[256];
    const void *r = record;
    if (!Memory_IsKnownAddress(record)) {
        String_Format(text, sizeof text, "Tracker invalid address <0x%p>\n", r);
        Memory_FailInt("Unsafe", 0, text);
    }
    if (record->older && !Memory_IsKnownAddress(record->older)) {
        String_Format(text, sizeof text, "Tracker next invalid address <0x%p->0x%p>\n", r,
                      static_cast<const void *>(record->older));
        Memory_FailInt("Unsafe", 0, text);
    }
    if (record->newer && !Memory_IsKnownAddress(record->newer)) {
        String_Format(text, sizeof text, "Tracker prev invalid address <0x%p->0x%p>\n", r,
                      static_cast<const void *>(record->newer));
        Memory_FailInt("Unsafe", 0, text);
    }
    if (!Memory_IsKnownAddress(record->block)) {
        String_Format(text, sizeof text, "Tracker pointer invalid address <0x%p->0x%p>\n", r,
                      static_cast<const void *>(record->block));
        Memory_FailInt("Unsafe", 0, text);
    }
    if (record->older && record->older->newer != record) {
        String_Format(text, sizeof text, "Tracker next invalid link <0x%p->0x%p->0x%p>\n", r,
                      static_cast<const void *>(record->older), static_cast<const void *>(record->older->newer));
        Memory_FailInt(file, line, text);
    }
    if (record->newer && record->newer->older != record) {
        String_Format(text, sizeof text, "Tracker prev invalid link <0x%p->0x%p->0x%p>\n", r,
                      static_cast<const void *>(record->newer), static_cast<const void *>(record->newer->older));
        Memory_FailInt(file, line, text);
    }
    if (record->size != size || record->block != block) {
        String_Format(text, sizeof text, "Memory tracking mismatch (%d / %d) [0x%p / 0x%p]\n", size, record->size,
                      static_cast<const void *>(block), static_cast<const void *>(record->block));
        Memory_FailInt(file, line, text);
    }
    return 1;
}

static void Memory_LogBytes(const char *title, const uint8_t *bytes, int count)
{
    char line[64];
    OzulCore_CopyInt(line, sizeof line, title);
    for (int i = 0; i < count; i++)
        String_AppendFormat(sizeof line, line, " %.2X", static_cast<uint32_t>(bytes[i]));
    Debug_LogInt("%s\n", static_cast<const char *>(line));
}

int Memory_CheckGuards(void *blockAddress, int abortFlag, int32_t size, const char *file, int32_t line)
{
    uint8_t *block = static_cast<uint8_t *>(blockAddress);
    if (!Memory_IsKnownAddress(block) || !Memory_IsKnownAddress(block + size)) {
        char text[160];
        String_Format(text, sizeof text, "Invalid memory address (%d) <From:0x%p To:0x%p>\n", size,
                      static_cast<const void *>(block), static_cast<const void *>(block + size));
        Memory_FailInt(file, line, text);
    }
    int64_t rounded = Memory_RoundedSize(size);
    uint8_t *tail = block + rounded - MEMORY_GUARD;
    uint8_t expected[MEMORY_GUARD];
    for (int i = 0; i < MEMORY_GUARD; i++)
        expected[i] = Memory_GuardByte(block, i);
    if (std::memcmp(block, expected, MEMORY_GUARD) == 0 && std::memcmp(tail, expected, MEMORY_GUARD) == 0)
        return 1;
    int32_t before = 0, after = 0;
    for (int i = 0; i < MEMORY_GUARD; i++) {
        before += block[i] != expected[i];
        after += tail[i] != expected[i];
    }
    static const char corrupt[] = "Memory corrupt (%d) <Addr:0x%p Before:%d After:%d Max:%d>\n";
    const void *caller = block + MEMORY_GUARD;
    Debug_LogInt(corrupt, size, caller, before, after, static_cast<int32_t>(MEMORY_GUARD));
    Memory_LogBytes("Expected:", expected, MEMORY_GUARD);
    if (before)
        Memory_LogBytes("Prior corruption:", block, 8);
    if (after) {
        // The record (and so the bytes after the tail guard) belongs to the block.
        uint8_t around[8];
        std::memcpy(around, tail, MEMORY_GUARD);
        std::memcpy(around + MEMORY_GUARD, tail + MEMORY_GUARD, 4);
        Memory_LogBytes("After corruption:", around, 8);
    }
    if (!abortFlag)
        return 0;
    Memory_PrintLeaks();
    Debug_SetLocationInt(file, line);
    Debug_Abort(corrupt, size, caller, before, after, static_cast<int32_t>(MEMORY_GUARD));
}

int Memory_CheckAll()
{
    MemoryHeap *h = &MemoryHeapData;
    int32_t failures = 0;
    int32_t walked = 0;
    for (MemoryTrackerRecord *r = h->newest; r && walked <= h->blockCount; r = r->older) {
        Memory_CheckTracker(r, r->block, r->size, r->file, r->line);
        if (!Memory_CheckGuards(r->block, 0, r->size, r->file, r->line))
            failures++;
        walked++;
    }
    if (failures > 0) {
        Memory_PrintLeaks();
        Debug_Abort("Failure in internal memory check (%d blocks failed)\n", failures);
    }
    if (walked != h->blockCount)
        Debug_Abort("Check mismatch of allocation count (%d != %d)\n", h->blockCount, walked);
    return 1;
}

static void Memory_FullCheckInt(const char *file, int32_t line)
{
    if (!(Debug_GetFlags() & DEBUG_FLAG_FULL_CHECK))
        return;
    if (!MemoryHeapData.tracking) {
        Debug_SetLocation(file, line);
        Debug_Abort("Memory tracking must be enabled\n");
    }
    Memory_CheckAll();
}

void *Memory_Alloc(int32_t size, const char *file, int32_t line)
{
    MemoryHeap *h = &MemoryHeapData;
    OzulCore_Lock();
    Memory_FullCheckInt(file, line);
    if (size < 1) {
        Debug_SetLocation(file, line);
        Debug_Abort("Invalid Memory Size (%d)\n", size);
    }
    int64_t rounded = Memory_RoundedSize(size);
    if (h->bytesInUse + rounded > h->limit) {
        Debug_SetLocation(file, line);
        Debug_Abort("Memory exceeds limit ((%I64d + %I64d) / %I64d)\n", h->bytesInUse, rounded, h->limit);
    }
    uint8_t *system = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(Memory_SystemSize(rounded))));
    if (system == nullptr) {
        Debug_SetLocation(file, line);
        Debug_Abort("No Memory available (%d / %I64d)\n", size, rounded);
    }
    uint8_t *block = system + MEMORY_FRONT;
    auto *record = reinterpret_cast<MemoryTrackerRecord *>(Memory_RecordAddress(block, rounded));
    *record = MemoryTrackerRecord{line, file, size, 1, block, h->newest, nullptr};
    if (h->newest)
        h->newest->newer = record;
    h->newest = record;

    uintptr_t start = reinterpret_cast<uintptr_t>(block);
    uintptr_t end = reinterpret_cast<uintptr_t>(record);
    if (start < h->lowest)
        h->lowest = start;
    if (end > h->highest)
        h->highest = end;

    Memory_WriteGuards(block, rounded);
    std::memset(block + MEMORY_GUARD, 0, static_cast<size_t>(rounded - 2 * MEMORY_GUARD));
    h->blockCount++;
    h->bytesInUse += rounded;
    if (h->blockCount > h->peakBlocks)
        h->peakBlocks = h->blockCount;
    if (h->bytesInUse > h->peakBytes)
        h->peakBytes = h->bytesInUse;
    uint32_t tracking = h->tracking;
    OzulCore_Unlock();
    if (Debug_GetFlags() & DEBUG_FLAG_TRACE)
        Debug_Log("-- Alloc 0x%p 0x%p: %10d [%s / %d]\n", static_cast<void *>(block + MEMORY_GUARD),
                  tracking ? static_cast<void *>(record) : nullptr, size, file, line);
    return block + MEMORY_GUARD;
}

int Memory_Free(void *pointer, int32_t size, const char *file, int32_t line)
{
    MemoryHeap *h = &MemoryHeapData;
    int64_t rounded = Memory_RoundedSize(size);
    if (Debug_GetFlags() & DEBUG_FLAG_TRACE) {
        void *record = nullptr;
        if (h->tracking && pointer && size > 0)
            record = Memory_RecordAddress(static_cast<uint8_t *>(pointer) - MEMORY_GUARD, rounded);
        Debug_Log("-- Free  0x%p 0x%p: %10d [%s / %d]\n", pointer, record, size, file, line);
    }
    OzulCore_Lock();
    Memory_FullCheckInt(file, line);
    if (size < 1) {
        Debug_SetLocation(file, line);
        Debug_Abort("Invalid Memory Size (%d)\n", size);
    }
    if (pointer == nullptr) {
        Debug_SetLocation(file, line);
        Debug_Abort("No Memory address to free (%d / %I64d)\n", size, rounded);
    }
    uint8_t *block = static_cast<uint8_t *>(pointer) - MEMORY_GUARD;
    // The record's place follows from the size: the tracker check tests that place
    // against the known addresses before it reads anything through it.
    auto *record = reinterpret_cast<MemoryTrackerRecord *>(Memory_RecordAddress(block, rounded));
    Memory_CheckTracker(record, block, size, file, line);
    if (record->newer)
        record->newer->older = record->older;
    if (record->older)
        record->older->newer = record->newer;
    record->size = -1;
    // Only the newest record's removal moves the head; any other record has a newer
    // one that keeps the list reachable.
    if (h->newest == record)
        h->newest = record->older;
    std::memset(record, 0, sizeof *record);

    Memory_CheckGuards(block, 1, size, file, line);
    std::memset(block, 0, static_cast<size_t>(rounded));
    std::free(block - MEMORY_FRONT);
    h->blockCount--;
    h->bytesInUse -= rounded;
    OzulCore_Unlock();
    return 0;
}

int Memory_Compare(const void *a, const void *b, int32_t length)
{
    if (a == nullptr || b == nullptr)
        OZUL_FATAL("Pointer is NULL\n");
    if (length <= 0)
        return 1;
    return std::memcmp(a, b, static_cast<size_t>(length)) == 0;
}

int Memory_Search(const void *buffer, const void *pattern, int32_t bufferLength, int32_t patternLength,
                  const void **position)
{
    if (buffer == nullptr || pattern == nullptr || position == nullptr)
        OZUL_FATAL("Pointer is NULL\n");
    *position = nullptr;
    if (patternLength < 1 || bufferLength < patternLength)
        return 0;
    const void *found = memmem(buffer, static_cast<size_t>(bufferLength), pattern, static_cast<size_t>(patternLength));
    if (found == nullptr)
        return 0;
    *position = found;
    return 1;
}

// ===========================================================================
// Standard-library allocator adaptor
// ===========================================================================

[[noreturn]] void OzulAllocator_TooLarge(uint64_t bytes, const char *file, int32_t line)
{
    Debug_SetLocation(file, line);
    Debug_Abort("Memory exceeds limit ((%I64d + %I64u) / %I64d)\n", MemoryHeapData.bytesInUse, bytes,
                MemoryHeapData.limit);
}

int Memory_GetStats(MemoryStats *stats)
{
    OZUL_CHECK_POINTER(stats);
    OzulCore_Lock();
    const MemoryHeap *h = &MemoryHeapData;
    *stats = MemoryStats{h->tracking, h->blockCount, h->bytesInUse, h->limit, h->peakBlocks, h->peakBytes};
    OzulCore_Unlock();
    return 1;
}
