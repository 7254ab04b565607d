// log.h — W3C-style transfer logs: "#Date:" and "#Fields:" header lines, one record
// per line, files that rotate with the date, written through a line buffer.
// Any thread: records, flushes, column-list changes and destruction take the log's
// mutex. A log is created disabled; while disabled every record is dropped.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "runtime/ozul-format.h"

struct FileStruct;
struct MutexStruct;

enum LogRotation : int32_t {
    LOG_ROTATE_HOURLY = 1,
    LOG_ROTATE_DAILY = 2,
    LOG_ROTATE_WEEKLY = 3,
    LOG_ROTATE_MONTHLY = 4,
};

constexpr int32_t LOG_FIELDS_SIZE = 1024;
constexpr int32_t LOG_NAME_SIZE = 320;
constexpr int32_t LOG_BUFFER_SIZE = 25600;
// A line (time stamp, record and line feed) may be at most this long.
constexpr int32_t LOG_LINE_MAX = 1024;

struct LogStruct {
    const char *tag;
    MutexStruct *lock;          // guards the buffer and the file
    FileStruct *file;
    int32_t rotation;           // LogRotation
    int32_t enabled;
    int32_t shortNames;         // 1: "ex..." file names
    int32_t buffered;           // 1: lines are collected until the buffer runs low
    int32_t utc;                // 1: UTC instead of local time
    char fields[LOG_FIELDS_SIZE];
    int32_t headerPending;      // the next write to the file starts with the header lines
    char baseName[LOG_NAME_SIZE];
    char fileName[LOG_NAME_SIZE];
    char *buffer;
    char *writePosition;
    int32_t capacity;
};

// A disabled, buffered, daily log in local time with its header pending. 1.
int Log_Create(LogStruct **handle);
// Flushes under the lock and frees everything; *handle = NULL. 1.
int Log_Destroy(LogStruct **handle);
// Sets the column list; a different list (ignoring case) flushes the old lines first
// and starts a new header. 1.
int Log_SetFields(LogStruct *log, const char *fields);
int Log_SetDaily(LogStruct *log);
// Disables the log; what is buffered is dropped. 1.
int Log_Disable(LogStruct *log);
// Flushes and takes a new buffer. 1.
int Log_ResetBuffer(LogStruct *log);
int Log_FlushLocked(LogStruct *log);

// A record from a printf-style format (ozul-str's dialect); nothing when disabled.
// A line longer than LOG_LINE_MAX is a fault of the caller and fatal. 1.
int Log_WriteV(LogStruct *log, const char *format, va_list args);
int Log_WriteC(LogStruct *log, const char *format, ...);

template <typename... A>
inline int Log_Write(LogStruct *log, const char *format, A... args)
{
    OzulFormat_Check<A...>(format);
    return Log_WriteC(log, format, OzulFormat_Pass(args)...);
}
