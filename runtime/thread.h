// thread.h — threads, the runtime's own mutexes and events, and the clocks: the
// engine clock, the precise clock, wall-clock and local time, the minutes calendar,
// the split of seconds since 1970, duration texts and daily time windows.
//
// Any thread. Runtime mutexes are not re-entrant (a thread that takes one twice
// waits for ever) and may be released by a thread other than the one that took
// them. Every mutex and event call passes the caller's OZUL_HERE (source path and
// line), shown in stall, error and statistics lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "platform/kernel.h"

// ---- Threads ------------------------------------------------------------------

// A thread handle; the record stays valid until Thread_ModuleShutdown, also after
// the thread has ended, so that its end can be asked again.
struct ThreadStruct;
typedef void (*ThreadProc)(void *argument);

enum : int32_t { THREAD_WAIT_FOREVER = 0x0FFFFFFF };

// Starts a thread running proc(argument) at once. 1 with *handle set; 0 with
// *handle null (one log line) when the system refuses. A null handle address or
// procedure is fatal.
int Thread_Create(ThreadStruct **handle, ThreadProc proc, void *argument);
// Ends the calling thread with code 0 (the destructors of the frames it leaves run).
[[noreturn]] void Thread_Exit();
// 1 while the thread has not ended (also when the question fails); null is fatal.
int Thread_IsRunning(ThreadStruct *handle);
// Waits for the thread to end, in slices of 100 ms with the wait hook (window
// messages) run between slices; ms THREAD_WAIT_FOREVER (or any negative value, such
// as an all-ones "infinite") waits without limit, 0 only looks. 1 when the thread has ended (at once for a null handle); 0 when it still
// runs after the time (the wait ends up to one slice after it) or the wait failed.
int Thread_Wait(ThreadStruct *handle, int32_t ms);
// Gives up the rest of the time slice. 1.
int Thread_Yield();
// Replaces what a thread join runs between its slices: by default Os_PumpMessages,
// so window procedures of the waiting thread go on running; the display layer puts
// its pump here. A null hook restores the default. 1.
int Thread_SetWaitHook(int (*hook)());
// Start and stop of the module: its mutex (made on first use when the start was
// skipped); the stop frees the records of every thread (logging those still running).
int Thread_ModuleInit();
int Thread_ModuleShutdown();

// ---- Mutexes ------------------------------------------------------------------

// Counters are guarded by the spin word (a few instructions at a time); blocking is
// done on the wake event, which releases one waiter per release.
struct MutexStruct {
    int32_t lastLine;       // line of the last successful lock
    const char *lastFile;   // its source path; "Unknown" at creation
    uint32_t statistics;    // 1: counts are logged when the mutex is destroyed (log flag 0x8000)
    uint32_t stallReports;  // 1: spins that stall are reported
    uint32_t stallThreshold; // sleeps before a stall is reported (100)
    int32_t depth;          // 1 after each lock
    std::atomic<uint32_t> spinWord; // 0 free, 1 taken
    int32_t waiting;        // threads inside Mutex_Lock that do not hold it yet
    int32_t available;      // 1 free, 0 held
    int32_t maximum;        // 1
    uint64_t spinAcquisitions;     // times the spin word was taken
    uint64_t spinLoops;            // sleeps while the spin word was busy
    uint64_t contendedAcquisitions; // spin acquisitions that slept at least once
    KernelEventStruct *wakeEvent;  // automatic reset, initially not set
};

// 1; the record comes from the tracked allocator.
int Mutex_Create(MutexStruct **mutex);
// Logs the statistics when they were asked for; fatal while a thread waits for it.
// 1; *mutex cleared. A held mutex nobody waits for may be destroyed.
int Mutex_Destroy(MutexStruct **mutex);
// Takes the mutex, waiting while it is held. 1.
int Mutex_Lock(MutexStruct *mutex, const char *file, int32_t line);
// Releases the mutex. 1; 0 with one log line for a release of a free mutex (which
// stays free and unchanged).
int Mutex_Unlock(MutexStruct *mutex, const char *file, int32_t line);
// The spin word of the four calls above.
int Mutex_SpinAcquire(MutexStruct *mutex, const char *file, int32_t line);
int Mutex_SpinRelease(MutexStruct *mutex);

// ---- Events -------------------------------------------------------------------

// A manual-reset event: set, it releases every waiter until it is reset.
struct EventStruct {
    KernelEventStruct *handle;
};

// Creates the event, reset. 1; 0 with one log line (record freed, *event null)
// when the system refuses.
int Event_Create(EventStruct **event);
// 1; *event cleared.
int Event_Destroy(EventStruct **event);
// value 1 sets the event, any other value resets it. 1 (a failure is logged).
int Event_Set(EventStruct *event, int value);
// Waits up to ms milliseconds (negative: no limit). *signalled 1 when the event
// was set, 0 when the time ran out; 1 in both cases. 0 when the wait itself failed
// with a limit; without one that is fatal.
int Event_Wait(EventStruct *event, int32_t ms, int *signalled, const char *file, int32_t line);

// ---- Clocks -------------------------------------------------------------------
// Every clock call starts the clock module on first use.

// Takes the bases of the precise clock; nothing when already done. 1.
int Time_Init();
// Forgets the bases (the next clock call starts again). 1.
int Time_Shutdown();
// Milliseconds since the system started, suspend included.
uint64_t Time_GetTickMs();
// The engine clock: Time_GetTickMs() / 1000.0.
double Time_GetSeconds();
// Seconds since Time_Init from the precise counter, pulled back onto the tick
// clock whenever the two drift apart by two whole seconds or more.
double Time_GetPrecise();
// Wall clock: seconds since 1970 (UTC).
double Time_Now();
// The local time now. 1; 0 for a null out pointer.
int Time_LocalNow(struct tm *now);
// The local time now in the minutes encoding. 1.
int Time_GetNowMinutes(int32_t *minutes);

// The minutes encoding of a local date and time, exact for 1970 to 2099: year Y
// counted from 1900, month M 0-11, day D 1-31; 1 January 1970 00:00 is 1440.
int Time_ToMinutes(uint8_t year, int32_t *minutes, uint8_t hour, uint8_t minute, uint8_t month, uint8_t day);
// Its inverse. 1.
int Time_FromMinutes(uint8_t *year, int32_t minutes, uint8_t *hour, uint8_t *minute, uint8_t *month,
                     uint8_t *day);
// Seconds since 1970 as a UTC date (month 1-12, day 1-31) and time, each part
// truncated. 1; 0 with every part 0 and one log line for a value that is negative,
// not a number or beyond the year 9999. A null out pointer is fatal.
int Time_SplitSeconds(int32_t *year, int32_t *month, int32_t *day, int32_t *hour, int32_t *minute,
                      int32_t *second, double seconds);

// Units and style of Time_FormatDuration.
enum : uint32_t {
    TIME_DURATION_WEEKS = 0x4,
    TIME_DURATION_DAYS = 0x8,
    TIME_DURATION_HOURS = 0x10,
    TIME_DURATION_MINUTES = 0x20,
    TIME_DURATION_SECONDS = 0x40,
    TIME_DURATION_MILLISECONDS = 0x80,
    TIME_DURATION_SHORT_LABELS = 0x200, // "w", "d", "h", "m", "s", "ms"
    TIME_DURATION_LONG_LABELS = 0x400,  // " week"/" weeks", ...; wins over the short ones
    TIME_DURATION_SHOW_ZERO = 0x800,
    TIME_DURATION_FOLD = 0x1000,        // a unit not shown is carried into the next smaller one
    TIME_DURATION_ZERO_PAD = 0x2000,
    TIME_DURATION_TWO_UNITS = 0x4000,
};
// The duration as text, every unit followed by a blank (so the text ends with
// one), cut to the buffer's size. A negative duration counts as 0. 1.
int Time_FormatDuration(char *buffer, int32_t size, double seconds, uint32_t flags);
// 1 when the time of day lies in the daily window [start, end); a window whose end
// is before its start wraps past midnight; start equal to end contains nothing.
int Time_InWindow(int32_t nowHour, int32_t nowMinute, int32_t startHour, int32_t startMinute, int32_t endHour,
                  int32_t endMinute);
