// log.cpp — W3C-style transfer logs with date rotation and a line buffer.
// Every record, flush, column-list change and the destruction hold the log's mutex.
static const char OzulModulePath[] = ".\\log";

#include "runtime/log.h"

#include <cstring>
#include <ctime>

#include "runtime/file.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/thread.h"

static const char LogTag[] = "LogStruct:.\\log";

// The buffer is flushed once less than this much is free, so one more line always fits.
static const int32_t LogFlushReserve = LOG_LINE_MAX + 100;

#define LOG_CHECK(log) OZUL_CHECK_OBJECT(log, LogTag)

static void Log_AllocBuffer(LogStruct *log)
{
    log->buffer = static_cast<char *>(Memory_Alloc(LOG_BUFFER_SIZE, OZUL_HERE));
    log->writePosition = log->buffer;
    log->capacity = LOG_BUFFER_SIZE;
}

static void Log_FreeBuffer(LogStruct *log)
{
    if (log->buffer)
        Memory_Free(log->buffer, log->capacity, OZUL_HERE);
    log->buffer = nullptr;
    log->writePosition = nullptr;
    log->capacity = 0;
}

int Log_Create(LogStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    *handle = nullptr;
    auto *log = static_cast<LogStruct *>(Memory_Alloc(sizeof(LogStruct), OZUL_HERE));
    // Fields not set here, such as enabled, utc and the empty fileName, rely on zeroed memory from
    // Memory_Alloc.
    log->tag = LogTag;
    log->rotation = LOG_ROTATE_DAILY;
    log->buffered = 1;
    log->headerPending = 1;
    Mutex_Create(&log->lock);
    File_Create(&log->file);
    Log_AllocBuffer(log);
    *handle = log;
    return 1;
}

// The time of a record, in local time or UTC as the log says.
static void Log_GetTime(const LogStruct *log, struct tm *parts)
{
    time_t now = static_cast<time_t>(Time_Now());
    memset(parts, 0, sizeof(*parts));
    if (log->utc)
        gmtime_r(&now, parts);
    else
        localtime_r(&now, parts);
}

// Writes the buffered lines (with the header lines first when they are pending) and
// empties the buffer in every case: lines are dropped while the log is disabled or
// when the file cannot be opened.
static void Log_Flush(LogStruct *log)
{
    // The caller holds the mutex, and the buffer must exist, because the last lines write through
    // writePosition.
    int32_t length = static_cast<int32_t>(log->writePosition - log->buffer);
    if (log->enabled && log->fileName[0] && length > 0 &&
        File_Open(log->file, log->fileName, FILE_MODE_WRITE | FILE_MODE_APPEND | FILE_MODE_TEXT | FILE_MODE_SHARE_READ)) {
        // Reached only with the file open: after a failed open the header stays pending, although
        // the buffered lines are lost.
        if (log->headerPending) {
            struct tm now;
            Log_GetTime(log, &now);
            File_Print(log->file, "#Date: %.4d-%.2d-%.2d %.2d:%.2d:%.2d\n", now.tm_year + 1900, now.tm_mon + 1,
                       now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
            // Date and Time come first because Log_WriteV puts a stamp before each record; fields
            // names only the columns after it.
            File_Print(log->file, "#Fields: Date Time %s\n", log->fields);
            log->headerPending = 0;
        }
        int32_t written = 0;
        File_Write(log->file, log->buffer, length, &written);
        File_Close(log->file);
    }
    log->writePosition = log->buffer;
    *log->writePosition = 0;
}

// Takes the mutex itself, so it is for callers that do not hold it; functions already inside the
// lock call Log_Flush.
int Log_FlushLocked(LogStruct *log)
{
    LOG_CHECK(log);
    Mutex_Lock(log->lock, OZUL_HERE);
    Log_Flush(log);
    Mutex_Unlock(log->lock, OZUL_HERE);
    return 1;
}

int Log_Destroy(LogStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    LogStruct *log = *handle;
    LOG_CHECK(log);
    // The lock covers only the last flush and the buffer; file, mutex and object are released
    // after it, so no other thread may still be using the log.
    Mutex_Lock(log->lock, OZUL_HERE);
    Log_Flush(log);
    Log_FreeBuffer(log);
    Mutex_Unlock(log->lock, OZUL_HERE);
    File_Destroy(&log->file);
    Mutex_Destroy(&log->lock);
    log->tag = nullptr;
    Memory_Free(log, sizeof(LogStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

int Log_SetFields(LogStruct *log, const char *fields)
{
    LOG_CHECK(log);
    OZUL_CHECK_POINTER(fields);
    Mutex_Lock(log->lock, OZUL_HERE);
    if (!String_EqualNoCase(log->fields, fields)) {
        // Flushed before fields changes, so lines recorded under the old columns still go out
        // beneath the old header.
        Log_Flush(log);
        String_Copy(log->fields, LOG_FIELDS_SIZE, fields);
        log->headerPending = 1;
    }
    Mutex_Unlock(log->lock, OZUL_HERE);
    return 1;
}

int Log_SetDaily(LogStruct *log)
{
    Log_FlushLocked(log);
    // Takes effect at the next record, when Log_SelectFile builds the name anew.
    log->rotation = LOG_ROTATE_DAILY;
    return 1;
}

int Log_Disable(LogStruct *log)
{
    LOG_CHECK(log);
    // Cleared before the flush, which then finds the log disabled and discards the lines.
    log->enabled = 0;
    Log_FlushLocked(log);
    return 1;
}

int Log_ResetBuffer(LogStruct *log)
{
    LOG_CHECK(log);
    Mutex_Lock(log->lock, OZUL_HERE);
    Log_Flush(log);
    Log_FreeBuffer(log);
    Log_AllocBuffer(log);
    Mutex_Unlock(log->lock, OZUL_HERE);
    return 1;
}

// The file for a record at now; a new name flushes the old lines to the old file
// and starts a new header.
static void Log_SelectFile(LogStruct *log, const struct tm *now)
{
    char name[LOG_NAME_SIZE];
    int32_t year = now->tm_year + 1900 - 2000, month = now->tm_mon + 1, day = now->tm_mday;
    // Weeks are counted in sevens from 1 January whatever the weekday: 7 January has tm_yday 6 and
    // is in week 1, 8 January is in week 2 and 31 December in week 53.
    int32_t hour = now->tm_hour, week = now->tm_yday / 7 + 1;
    const char *base = log->baseName;
    // baseName is put in front as it is, without a separator. With base "logs/" and 5 March 2024,
    // a daily log is "logs/ex240305.log" with shortNames and "logs/y24 m03 d05.log" without.
    switch (log->rotation) {
    case LOG_ROTATE_HOURLY:
        if (log->shortNames)
            String_Format(name, sizeof(name), "%sex%.2d%.2d%.2d%d.log", base, year, month, day, hour);
        else
            String_Format(name, sizeof(name), "%sy%.2d m%.2d d%.2d h%d.log", base, year, month, day, hour);
        break;
    case LOG_ROTATE_WEEKLY:
        if (log->shortNames)
            String_Format(name, sizeof(name), "%sex%.2d%.2d.log", base, year, week);
        else
            String_Format(name, sizeof(name), "%sy%.2d w%.2d.log", base, year, week);
        break;
    case LOG_ROTATE_MONTHLY:
        if (log->shortNames)
            String_Format(name, sizeof(name), "%sex%.2d%.2d.log", base, year, month);
        else
            String_Format(name, sizeof(name), "%sy%.2d m%.2d.log", base, year, month);
        break;
    default:
        if (log->shortNames)
            String_Format(name, sizeof(name), "%sex%.2d%.2d%.2d.log", base, year, month, day);
        else
            String_Format(name, sizeof(name), "%sy%.2d m%.2d d%.2d.log", base, year, month, day);
        break;
    }
    if (log->fileName[0] == 0 || !String_EqualNoCase(log->fileName, name)) {
        // Runs while fileName is still the old one, so the old lines reach the old file; replacing
        // the name first would put them in the new one.
        Log_Flush(log);
        String_Copy(log->fileName, LOG_NAME_SIZE, name);
        log->headerPending = 1;
    }
}

int Log_WriteV(LogStruct *log, const char *format, va_list args)
{
    LOG_CHECK(log);
    OZUL_CHECK_POINTER(format);
    // A dropped record also returns 1, so the result does not tell whether it was kept.
    if (!log->enabled)
        return 1;
    Mutex_Lock(log->lock, OZUL_HERE);
    struct tm now;
    Log_GetTime(log, &now);
    // Comes before the new line enters the buffer, since a change of file flushes all that is in
    // it.
    Log_SelectFile(log, &now);
    char stamp[64];
    int32_t stampLength = String_Format(stamp, sizeof(stamp), "%.4d-%.2d-%.2d %.2d:%.2d:%.2d ", now.tm_year + 1900,
                                        now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
    va_list counted;
    // Measuring uses up its va_list, so it works on a copy and args stays good for the formatting
    // below.
    va_copy(counted, args);
    int32_t recordLength = String_VFormatLength(format, counted);
    va_end(counted);
    // With the 20-character stamp and the line feed, a record may have up to 1003 characters: 20 +
    // 1003 + 1 = 1024.
    int64_t lineLength = int64_t{stampLength} + recordLength + 1;
    if (lineLength > LOG_LINE_MAX) {
        // Released first so that the fatal report does not run with the mutex held.
        Mutex_Unlock(log->lock, OZUL_HERE);
        OZUL_FATAL("Last string too large for buffer (%d > %d)\n", static_cast<int32_t>(lineLength), LOG_LINE_MAX);
    }
    char *end = log->buffer + log->capacity;
    int32_t room = static_cast<int32_t>(end - log->writePosition);
    // Each piece starts on the terminator of the one before, so writePosition must advance by
    // exactly the characters written.
    log->writePosition += String_Format(log->writePosition, room, "%s", stamp);
    room = static_cast<int32_t>(end - log->writePosition);
    log->writePosition += String_VFormat(log->writePosition, room, format, args);
    room = static_cast<int32_t>(end - log->writePosition);
    log->writePosition += String_Format(log->writePosition, room, "\n");
    // A buffered log flushes here once more than 24476 of its 25600 bytes are used, leaving fewer
    // than 1124 free.
    if (!log->buffered || end - log->writePosition < LogFlushReserve)
        Log_Flush(log);
    Mutex_Unlock(log->lock, OZUL_HERE);
    return 1;
}

int Log_WriteC(LogStruct *log, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = Log_WriteV(log, format, args);
    va_end(args);
    return result;
}
