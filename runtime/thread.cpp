// thread.cpp — threads, runtime mutexes and events over the kernel layer, and the
// clocks. Process-wide state: the thread module's list of thread records (under its
// mutex) and the precise clock's bases (set under the runtime lock, read lock-free).
#include "runtime/thread.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/winfw.h"

// Gives the rest of the program threads, mutexes, events and time functions built on the kernel
// layer's calls. Thread records are linked into one module list when a thread starts and are freed
// together at module shutdown, so handles stay usable after their threads end. A mutex keeps its
// counters behind a short spin word and blocks on a kernel event; the thread list is itself
// guarded by such a mutex. The clocks read kernel counters against bases taken on first use, and
// the remaining functions convert times into calendar parts, minute counts and text. Failures are
// either logged and returned as 0 or end in Debug_Abort.
static const char OzulModulePath[] = ".\\thread";

// Mutexes and events are the core's objects in the system's own layout: their
// records and their fatal lines name the core as their place.
static const char OzulCorePath[] = ".\\ozul-core";

// The line number expands where the macro is used, so the fatal message points at the check that
// failed. The do/while wrapper makes the expansion a single statement.
#define THREAD_CHECK_CORE_POINTER(pointer)                                                                   \
    do {                                                                                                     \
        if ((pointer) == nullptr) {                                                                          \
            Debug_SetLocation(OzulCorePath, __LINE__);                                                       \
            Debug_Abort("Pointer is NULL\n");                                                                \
        }                                                                                                    \
    } while (0)

// Written into a record when it is created and cleared just before it is freed; the handle checks
// in Thread_IsRunning and Thread_Wait name it.
static const char ThreadTag[] = "ThreadStruct:.\\thread";

// ---- Threads ------------------------------------------------------------------

struct ThreadStruct {
    const char *tag;
    KernelThreadStruct *kernel;
    ThreadStruct *next; // the module's list, under ThreadModuleMutex
};

// Longest time a join blocks before the wait hook gets a turn, and so also how far a limited join
// can overshoot its time.
enum : int32_t { THREAD_WAIT_SLICE_MS = 100 };

// Atomic so that the usual lookup needs no lock; null before first use and again after shutdown.
static std::atomic<MutexStruct *> ThreadModuleMutex{nullptr};
static ThreadStruct *ThreadList = nullptr;
// Null means that Os_PumpMessages runs instead.
static std::atomic<int (*)()> ThreadWaitHook{nullptr};

// The module mutex, made on first use when Thread_ModuleInit was not called first
// (two threads racing here agree on one).
static MutexStruct *Thread_ModuleMutexInt()
{
    // The acquire load pairs with the publishing exchange below, so a thread that sees the pointer
    // also sees the finished mutex behind it.
    MutexStruct *mutex = ThreadModuleMutex.load(std::memory_order_acquire);
    if (mutex)
        return mutex;
    MutexStruct *made = nullptr;
    Mutex_Create(&made);
    // Only one thread can replace the null. For the loser the failed exchange puts the winner's
    // pointer into mutex, so it destroys its own spare and returns the shared one.
    if (ThreadModuleMutex.compare_exchange_strong(mutex, made, std::memory_order_acq_rel))
        return made;
    Mutex_Destroy(&made);
    return mutex;
}

int Thread_ModuleInit()
{
    Thread_ModuleMutexInt();
    return 1;
}

int Thread_ModuleShutdown()
{
    MutexStruct *mutex = Thread_ModuleMutexInt();
    Mutex_Lock(mutex, OZUL_HERE);
    // The whole list is detached under the mutex and walked afterwards without it, so the waits,
    // logging and frees below do not hold up other users of the mutex.
    ThreadStruct *thread = ThreadList;
    ThreadList = nullptr;
    Mutex_Unlock(mutex, OZUL_HERE);
    while (thread) {
        // Read before the record is freed, since the link lives inside it.
        ThreadStruct *next = thread->next;
        int ended = 0;
        // A wait of 0 only asks whether the thread has ended; shutdown does not join threads that
        // are still running. Their records are freed all the same, so no handle may be used after
        // this.
        Kernel_ThreadWait(thread->kernel, 0, &ended);
        if (!ended)
            Debug_Log("Thread [0x%p] still running at shut-down\n", static_cast<void *>(thread));
        Kernel_ThreadRelease(&thread->kernel);
        thread->tag = nullptr;
        Memory_Free(thread, sizeof(ThreadStruct), OZUL_HERE);
        thread = next;
    }
    // The pointer is cleared before the mutex is destroyed, so a later lookup makes a new mutex
    // instead of finding the old one.
    ThreadModuleMutex.store(nullptr, std::memory_order_release);
    Mutex_Destroy(&mutex);
    return 1;
}

int Thread_Create(ThreadStruct **handle, ThreadProc proc, void *argument)
{
    OZUL_CHECK_POINTER(handle);
    *handle = nullptr;
    OZUL_CHECK_POINTER(proc);
    auto *thread = static_cast<ThreadStruct *>(Memory_Alloc(sizeof(ThreadStruct), OZUL_HERE));
    thread->tag = ThreadTag;
    // The thread may already run before its record is linked and before *handle is set, so proc
    // must not count on reading its own handle through that address.
    if (!Kernel_ThreadCreate(&thread->kernel, proc, argument)) {
        // Saved first, because the logging calls may change errno.
        int error = errno;
        Debug_Log("Unable to create thread [%s %d:%.8X]\n", Kernel_LastFailedCall(), error, error);
        Memory_Free(thread, sizeof(ThreadStruct), OZUL_HERE);
        return 0;
    }
    MutexStruct *mutex = Thread_ModuleMutexInt();
    Mutex_Lock(mutex, OZUL_HERE);
    // New records go to the head of the list, so shutdown visits the latest thread first.
    thread->next = ThreadList;
    ThreadList = thread;
    Mutex_Unlock(mutex, OZUL_HERE);
    *handle = thread;
    return 1;
}

void Thread_Exit()
{
    Kernel_ThreadExit();
}

int Thread_IsRunning(ThreadStruct *handle)
{
    OZUL_CHECK_OBJECT(handle, ThreadTag);
    int ended = 0;
    // A failed query counts as running, so a caller never takes a thread for ended without proof.
    if (!Kernel_ThreadWait(handle->kernel, 0, &ended))
        return 1;
    return ended ? 0 : 1;
}

int Thread_SetWaitHook(int (*hook)())
{
    ThreadWaitHook.store(hook, std::memory_order_release);
    return 1;
}

static void Thread_RunWaitHookInt()
{
    int (*hook)() = ThreadWaitHook.load(std::memory_order_acquire);
    if (hook)
        hook();
    else
        Os_PumpMessages();
}

// Alternates a kernel wait of one slice with the hook until the thread ends or the time is used
// up. With ms 250 it waits three slices and gives up at 300; with ms 0 it looks once, runs the
// hook once and returns 0 if the thread still runs.
int Thread_Wait(ThreadStruct *handle, int32_t ms)
{
    if (!handle)
        return 1;
    OZUL_CHECK_OBJECT(handle, ThreadTag);
    // A time-out of 0 still looks once: a running thread must not count as ended.
    int32_t slice = ms == 0 ? 0 : THREAD_WAIT_SLICE_MS;
    // Counts nominal slices, not clock time, so time spent in the hook is not included. It is
    // 64-bit because a 32-bit count would overflow after about 24 days of unlimited waiting.
    for (int64_t elapsed = 0;;) {
        int ended = 0;
        if (!Kernel_ThreadWait(handle->kernel, slice, &ended)) {
            int error = errno;
            Debug_Log("Unknown thread wait return [%d : %.8X]\n", error, error);
            return 0;
        }
        if (ended)
            return 1;
        Thread_RunWaitHookInt();
        elapsed += slice;
        // Both forms of an unlimited wait are excluded here, so such a wait leaves the loop only
        // when the thread ends or the kernel wait fails.
        if (ms != THREAD_WAIT_FOREVER && ms >= 0 && elapsed >= ms)
            return 0;
    }
}

int Thread_Yield()
{
    Kernel_ThreadYield();
    return 1;
}

// ---- Mutexes ------------------------------------------------------------------

enum : uint32_t {
    // Counted in sleeps of the spin loop, not in attempts to lock the mutex itself.
    MUTEX_STALL_THRESHOLD = 100,
    MUTEX_LOG_FLAG_STATISTICS = 0x8000,
};

// Exchanges 1 into the spin word until the old value was not 1, sleeping between tries. The word
// is held only for short bookkeeping, so a long wait here is worth reporting; waiting for a held
// mutex happens on the event in Mutex_Lock instead.
int Mutex_SpinAcquire(MutexStruct *mutex, const char *file, int32_t line)
{
    THREAD_CHECK_CORE_POINTER(mutex);
    uint32_t count = 0;
    while (mutex->spinWord.exchange(1, std::memory_order_acquire) == 1) {
        count++;
        // Tested for equality so that one long wait logs a single stall line rather than one per
        // sleep; the matching release line follows once the word is taken.
        if (count == mutex->stallThreshold && mutex->stallReports)
            Debug_Log("Mutex lock [0x%p] stall encountered (%d) %s/%d (previous %s/%d)\n",
                      static_cast<void *>(mutex), count, file, line, mutex->lastFile, mutex->lastLine);
        Kernel_Sleep(1);
    }
    // The counters belong to whoever holds the spin word: they are counted only now.
    mutex->spinAcquisitions++;
    // The number of waits and their total length are kept apart, so that Mutex_Destroy can work
    // out an average.
    if (count > 0) {
        mutex->spinLoops += count;
        mutex->contendedAcquisitions++;
    }
    if (count >= mutex->stallThreshold && mutex->stallReports)
        Debug_Log("Mutex lock [0x%p] stall released (%d) %s/%d (previous %s/%d)\n", static_cast<void *>(mutex),
                  count, file, line, mutex->lastFile, mutex->lastLine);
    return 1;
}

int Mutex_SpinRelease(MutexStruct *mutex)
{
    THREAD_CHECK_CORE_POINTER(mutex);
    // The release store makes the counter changes of this holder visible to the next thread whose
    // exchange succeeds.
    mutex->spinWord.store(0, std::memory_order_release);
    return 1;
}

int Mutex_Create(MutexStruct **mutex)
{
    THREAD_CHECK_CORE_POINTER(mutex);
    // Built in place because the record holds an atomic; the empty braces also start the spin
    // word, the waiting count and the statistics at zero.
    auto *made = new (Memory_Alloc(sizeof(MutexStruct), OzulCorePath, __LINE__)) MutexStruct{};
    made->statistics = (Debug_GetFlags() & MUTEX_LOG_FLAG_STATISTICS) ? 1 : 0;
    made->stallReports = 1;
    made->stallThreshold = MUTEX_STALL_THRESHOLD;
    made->maximum = 1;
    made->available = 1;
    made->lastFile = "Unknown";
    // A refusal is fatal here, unlike in Event_Create, so callers such as Thread_ModuleMutexInt
    // can ignore the result.
    if (!Kernel_EventCreate(&made->wakeEvent, 0, 0)) {
        int error = errno;
        Debug_SetLocation(OzulCorePath, __LINE__);
        Debug_Abort("Unable to create event (%d:%.8X)\n", error, error);
    }
    *mutex = made;
    return 1;
}

int Mutex_Destroy(MutexStruct **mutex)
{
    THREAD_CHECK_CORE_POINTER(mutex);
    MutexStruct *m = *mutex;
    THREAD_CHECK_CORE_POINTER(m);
    // The total counts takings of the spin word: an uncontended lock and unlock add two. The test
    // for contended takings also keeps the average from dividing by zero; 12 sleeps over 5
    // contended takings are logged as 2.
    if (m->statistics) {
        if (m->contendedAcquisitions > 0)
            Debug_Log("Mutex closed, total of %I64d locks (%I64d spins of %I64d loops avg) [last call at %s/%d]\n",
                      m->spinAcquisitions, m->contendedAcquisitions, m->spinLoops / m->contendedAcquisitions,
                      m->lastFile, m->lastLine);
        else
            Debug_Log("Mutex closed, total of %I64d locks (no spins) [last call at %s/%d]\n", m->spinAcquisitions,
                      m->lastFile, m->lastLine);
    }
    // Taking the spin word waits out a thread that is still inside its short bookkeeping and gives
    // a consistent pair of counts for the check below.
    Mutex_SpinAcquire(m, OzulCorePath, __LINE__);
    int32_t waiting = m->waiting;
    int32_t active = m->maximum - m->available;
    Mutex_SpinRelease(m);
    if (waiting != 0) {
        Debug_SetLocation(OzulCorePath, __LINE__);
        Debug_Abort("Mutex closed while lock pending (%d) and active (%d) [last call at %s/%d]\n", waiting, active,
                    m->lastFile, m->lastLine);
    }
    Kernel_EventDestroy(&m->wakeEvent);
    Memory_Free(m, sizeof(MutexStruct), OzulCorePath, __LINE__);
    *mutex = nullptr;
    return 1;
}

// Registers as a waiter, then sleeps on the event until available is 1. An unlock does not hand
// the mutex over: a newcomer may take it before the woken thread does, so the condition is tested
// again after every wake.
int Mutex_Lock(MutexStruct *mutex, const char *file, int32_t line)
{
    THREAD_CHECK_CORE_POINTER(mutex);
    Mutex_SpinAcquire(mutex, file, line);
    mutex->waiting++;
    while (mutex->available < 1) {
        // The spin word must be free while blocking, or the holder could never get into
        // Mutex_Unlock. An unlock that falls between this line and the wait is not lost, because
        // the event stays set until a waiter consumes it.
        Mutex_SpinRelease(mutex);
        int signalled = 0;
        if (!Kernel_EventWait(mutex->wakeEvent, -1, &signalled)) {
            int error = errno;
            Mutex_SpinAcquire(mutex, file, line);
            // The count is taken back before the fatal report, so this thread no longer shows as
            // pending.
            mutex->waiting--;
            Mutex_SpinRelease(mutex);
            Debug_SetLocation(file, line);
            Debug_Abort("Unable to lock mutex (%d:%.8X) from %s/%d\n", error, error, file, line);
        }
        Mutex_SpinAcquire(mutex, file, line);
    }
    // Both counts change under one hold of the spin word, so other threads see a non-zero waiting
    // count only while someone is really blocked or about to block.
    mutex->available--;
    mutex->waiting--;
    mutex->depth = 1;
    mutex->lastFile = file;
    mutex->lastLine = line;
    Mutex_SpinRelease(mutex);
    return 1;
}

int Mutex_Unlock(MutexStruct *mutex, const char *file, int32_t line)
{
    THREAD_CHECK_CORE_POINTER(mutex);
    Mutex_SpinAcquire(mutex, file, line);
    // With maximum 1, a free mutex already has 1 available; another release would make it 2 and
    // let two threads in at once.
    if (mutex->available >= mutex->maximum) {
        int32_t waiting = mutex->waiting;
        int32_t available = mutex->available;
        Mutex_SpinRelease(mutex);
        Debug_Log("Unbalanced mutex release (%d:%d:%d) from %s/%d (previous %s/%d)\n", waiting, available + 1,
                  mutex->maximum, file, line, mutex->lastFile, mutex->lastLine);
        return 0;
    }
    mutex->available++;
    // The event is set only when someone waits, which spares the uncontended release a kernel
    // call. It happens under the spin word, so Mutex_Destroy cannot get past its own taking of
    // that word while the event is still in use here.
    if (mutex->waiting > 0)
        Kernel_EventSet(mutex->wakeEvent);
    Mutex_SpinRelease(mutex);
    return 1;
}

// ---- Events -------------------------------------------------------------------

int Event_Create(EventStruct **event)
{
    THREAD_CHECK_CORE_POINTER(event);
    *event = nullptr;
    auto *made = static_cast<EventStruct *>(Memory_Alloc(sizeof(EventStruct), OzulCorePath, __LINE__));
    // Manual reset, unlike a mutex's wake event: it stays set for later waiters until Event_Set
    // resets it.
    if (!Kernel_EventCreate(&made->handle, 1, 0)) {
        int error = errno;
        Debug_Log("Unable to create event (%d:%.8X)\n", error, error);
        Memory_Free(made, sizeof(EventStruct), OzulCorePath, __LINE__);
        return 0;
    }
    *event = made;
    return 1;
}

int Event_Destroy(EventStruct **event)
{
    // Both the address and the event it holds are checked, so destroying the same variable twice
    // is fatal, since the first call clears it.
    THREAD_CHECK_CORE_POINTER(event);
    THREAD_CHECK_CORE_POINTER(*event);
    Kernel_EventDestroy(&(*event)->handle);
    Memory_Free(*event, sizeof(EventStruct), OzulCorePath, __LINE__);
    *event = nullptr;
    return 1;
}

int Event_Set(EventStruct *event, int value)
{
    THREAD_CHECK_CORE_POINTER(event);
    int ok = value == 1 ? Kernel_EventSet(event->handle) : Kernel_EventReset(event->handle);
    if (!ok) {
        int error = errno;
        Debug_Log("Unable to set event (%d:%.8X)\n", error, error);
    }
    return 1;
}

int Event_Wait(EventStruct *event, int32_t ms, int *signalled, const char *file, int32_t line)
{
    THREAD_CHECK_CORE_POINTER(event);
    THREAD_CHECK_CORE_POINTER(signalled);
    *signalled = 0;
    // Any negative limit is passed on as -1, the unlimited wait.
    int waited = Kernel_EventWait(event->handle, ms < 0 ? -1 : ms, signalled);
    if (waited && *signalled)
        return 1;
    if (ms < 0) {
        // If the wait itself reported success but no signal came, errno describes no failure, so
        // EINVAL is reported in its place.
        int error = waited ? EINVAL : errno;
        Debug_SetLocation(file, line);
        Debug_Abort("Unable to get signal (%d 0x%.8X)\n", error, error);
    }
    // With a limit this is 1 for a time-out and 0 for a failed wait; *signalled is what tells a
    // time-out from a set event.
    return waited;
}

// ---- Clocks -------------------------------------------------------------------

struct TimeStateStruct {
    // Written with release after the bases and read with acquire, so that a first start publishes
    // tickBase, which is not atomic.
    std::atomic<int> initialised;
    std::atomic<uint32_t> clockGeneration; // the clocks the bases were taken from
    uint64_t tickBase;                  // ms of the tick clock at Time_Init
    std::atomic<uint64_t> counterBase;  // ns of the precise counter, moved when it drifts
};

static TimeStateStruct TimeState;

enum : int64_t { TIME_COUNTER_FREQUENCY = 1000000000 };

static int Time_BasesCurrent()
{
    return TimeState.initialised.load(std::memory_order_acquire) &&
           TimeState.clockGeneration.load(std::memory_order_relaxed) == Kernel_ClockGeneration();
}

// Takes the bases once, and again when a test clock came or went: a clock removed
// after it was advanced would otherwise stand far behind the bases.
int Time_Init()
{
    if (Time_BasesCurrent())
        return 1;
    OzulCore_Lock();
    // Tested again under the lock, since another thread may have taken the bases while this one
    // waited for it.
    if (!Time_BasesCurrent()) {
        TimeState.clockGeneration.store(Kernel_ClockGeneration(), std::memory_order_relaxed);
        TimeState.counterBase.store(Kernel_PreciseNs(), std::memory_order_relaxed);
        TimeState.tickBase = Kernel_TickMs();
        TimeState.initialised.store(1, std::memory_order_release);
    }
    OzulCore_Unlock();
    return 1;
}

int Time_Shutdown()
{
    // Only the flag is cleared. The next clock call takes new bases, so Time_GetPrecise starts
    // again near 0.
    TimeState.initialised.store(0, std::memory_order_release);
    return 1;
}

uint64_t Time_GetTickMs()
{
    Time_Init();
    return Kernel_TickMs();
}

double Time_GetSeconds()
{
    return static_cast<double>(Time_GetTickMs()) / 1000.0;
}

// Measures the time since the bases on both clocks and returns the precise one, using the tick
// clock only to notice drift.
double Time_GetPrecise()
{
    Time_Init();
    uint64_t tick = Kernel_TickMs();
    uint64_t counter = Kernel_PreciseNs();
    uint64_t counterBase = TimeState.counterBase.load(std::memory_order_relaxed);
    double t = static_cast<double>(tick - TimeState.tickBase) / 1000.0;
    double p = static_cast<double>(counter - counterBase) / static_cast<double>(TIME_COUNTER_FREQUENCY);
    // Truncation means that a gap below two seconds is left alone. With p 12.5 and t 10.0 the
    // drift is 2, so the base moves up by 2.5 seconds and later calls continue from about 10.0;
    // this call still returns 12.5.
    double drift = std::trunc(p - t);
    if (std::fabs(drift) > 1) {
        // Another thread may re-base at the same moment: only one move counts.
        auto move = static_cast<int64_t>((p - t) * static_cast<double>(TIME_COUNTER_FREQUENCY));
        // A negative move works too, since unsigned addition wraps and lowers the base. If another
        // thread has already changed the base, the exchange fails and the correction is not
        // applied twice.
        TimeState.counterBase.compare_exchange_strong(counterBase, counterBase + static_cast<uint64_t>(move),
                                                      std::memory_order_relaxed);
    }
    return p;
}

double Time_Now()
{
    Time_Init();
    return static_cast<double>(Kernel_WallNs()) / 1e9;
}

int Time_LocalNow(struct tm *now)
{
    Time_Init();
    if (!now)
        return 0;
    // Whole seconds are enough, because struct tm has no smaller part.
    int64_t seconds = Kernel_WallNs() / 1000000000;
    return Kernel_LocalTime(seconds, now);
}

int Time_GetNowMinutes(int32_t *minutes)
{
    OZUL_CHECK_POINTER(minutes);
    *minutes = 0;
    struct tm now;
    Time_LocalNow(&now);
    // struct tm also counts years from 1900 and months from 0, so its fields go in without
    // adjustment.
    return Time_ToMinutes(static_cast<uint8_t>(now.tm_year), minutes, static_cast<uint8_t>(now.tm_hour),
                          static_cast<uint8_t>(now.tm_min), static_cast<uint8_t>(now.tm_mon),
                          static_cast<uint8_t>(now.tm_mday));
}

// Days before each month of a common year.
static const int32_t TimeDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

static int Time_IsLeapYearInt(int32_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int Time_ToMinutes(uint8_t year, int32_t *minutes, uint8_t hour, uint8_t minute, uint8_t month, uint8_t day)
{
    OZUL_CHECK_POINTER(minutes);
    int32_t y = year;
    // The term (y - 68) / 4 counts this year's leap day from 1 January on, so January and February
    // of a leap year take it back.
    int32_t leap = (Time_IsLeapYearInt(1900 + y) && month < 2) ? 1 : 0;
    // For 1 March 2024 (year 124, month 2, day 1) this is 54 * 365 + 14 - 0 + 59 + 1 = 19784 days.
    // The remainder on month keeps the index inside the table.
    int32_t days = (y - 70) * 365 + (y - 68) / 4 - leap + TimeDaysBeforeMonth[month % 12] + day;
    *minutes = (days * 24 + hour) * 60 + minute;
    return 1;
}

int Time_FromMinutes(uint8_t *year, int32_t minutes, uint8_t *hour, uint8_t *minute, uint8_t *month,
                     uint8_t *day)
{
    OZUL_CHECK_POINTER(year);
    OZUL_CHECK_POINTER(hour);
    OZUL_CHECK_POINTER(minute);
    OZUL_CHECK_POINTER(month);
    OZUL_CHECK_POINTER(day);
    int32_t minuteOfDay = minutes % 1440;
    *hour = static_cast<uint8_t>(minuteOfDay / 60);
    *minute = static_cast<uint8_t>(minuteOfDay % 60);
    // Shifts the count to start at 1 January 1969, so that each block of 1461 days is four years
    // with the leap year last. For 19784 days this gives 20148, which is block 13 and day 1155 in
    // it.
    int32_t days = minutes / 1440 + 364;
    int32_t inBlock = days % 1461;
    // Day 1460 of a block divided by 365 would give a fifth year, so the year within the block is
    // capped at 3. In the example 69 + 52 + 3 gives 124, the year 2024.
    int32_t y = 69 + 4 * (days / 1461) + (inBlock / 365 < 3 ? inBlock / 365 : 3);
    *year = static_cast<uint8_t>(y);
    // The last day of the leap year would come out as day 0 in the remainder below, so 31 December
    // is answered here.
    if (inBlock == 1460) {
        *month = 11;
        *day = 31;
        return 1;
    }
    int32_t dayOfYear = inBlock % 365;
    int32_t leapDays = Time_IsLeapYearInt(1900 + y) ? 1 : 0;
    int32_t m = 11;
    // Walks back from December to the last month that starts on or before the day; the leap day
    // shifts starts from March on. Day 60 of 2024 stops at March, whose start is 59 + 1, and gives
    // day 1.
    while (m > 0 && TimeDaysBeforeMonth[m] + (m > 1 ? leapDays : 0) > dayOfYear)
        m--;
    *month = static_cast<uint8_t>(m);
    *day = static_cast<uint8_t>(dayOfYear - (m > 1 ? leapDays : 0) - TimeDaysBeforeMonth[m] + 1);
    return 1;
}

// Days since 1970-01-01 to a proleptic Gregorian date, in closed form (the 400-year
// cycle), so that no input costs more than a few operations.
static void Time_CivilFromDaysInt(int64_t days, int32_t *year, int32_t *month, int32_t *day)
{
    // Moves the origin to 1 March of year 0, so that a leap day falls at the end of its year and
    // month lengths follow one pattern. The divisions below need a non-negative count, which the
    // range check in Time_SplitSeconds ensures.
    days += 719468;
    int64_t era = days / 146097;
    int64_t dayOfEra = days - era * 146097;
    // The corrections take out the leap days before dividing by 365, so the last day of a leap
    // year does not spill into the next year.
    int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March here, and 153 is the length of five of them, March to July. Day
    // 19783 since 1970 gives year 24 of era 5, day 0 and index 0, which is 1 March 2024.
    int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    *day = static_cast<int32_t>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    *month = static_cast<int32_t>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    *year = static_cast<int32_t>(yearOfEra + era * 400 + (*month <= 2 ? 1 : 0));
}

// 10000-01-01 00:00:00 UTC.
static const double TimeSplitLimit = 253402300800.0;

int Time_SplitSeconds(int32_t *year, int32_t *month, int32_t *day, int32_t *hour, int32_t *minute,
                      int32_t *second, double seconds)
{
    OZUL_CHECK_POINTER(year);
    OZUL_CHECK_POINTER(month);
    OZUL_CHECK_POINTER(day);
    OZUL_CHECK_POINTER(hour);
    OZUL_CHECK_POINTER(minute);
    OZUL_CHECK_POINTER(second);
    *year = *month = *day = *hour = *minute = *second = 0;
    // Written as a negated range so that a value that is not a number, which fails both
    // comparisons, is refused as well.
    if (!(seconds >= 0.0 && seconds < TimeSplitLimit)) {
        Debug_Log("Time out of range [%f]\n", seconds);
        return 0;
    }
    auto total = static_cast<int64_t>(seconds);
    Time_CivilFromDaysInt(total / 86400, year, month, day);
    int64_t rest = total % 86400;
    *hour = static_cast<int32_t>(rest / 3600);
    *minute = static_cast<int32_t>(rest / 60 % 60);
    *second = static_cast<int32_t>(rest % 60);
    return 1;
}

// ---- Duration text --------------------------------------------------------------

struct TimeUnitStruct {
    uint32_t flag;
    int32_t width; // of the number: 2 blank-padded places, 0 as it comes, -4 four digits
    const char *shortLabel;
    const char *longLabel;
    const char *longLabels;
};

// Largest unit first; the index of a unit here is also its index in the values and factors of
// Time_FormatDuration.
static const TimeUnitStruct TimeUnits[6] = {
    {TIME_DURATION_WEEKS, 2, "w", " week", " weeks"},
    {TIME_DURATION_DAYS, 0, "d", " day", " days"},
    {TIME_DURATION_HOURS, 2, "h", " hour", " hours"},
    {TIME_DURATION_MINUTES, 2, "m", " minute", " minutes"},
    {TIME_DURATION_SECONDS, 2, "s", " second", " seconds"},
    {TIME_DURATION_MILLISECONDS, -4, "ms", " millisecond", " milliseconds"},
};

// The family of unit formats: width -9 to -1 "%.9d%s " to "%.1d%s " (zero-padded
// precision), 0 "%d%s ", 1 to 9 "%1d%s " to "%9d%s " (blank-padded); the numbers
// are 64-bit here, since folded units outgrow 32 bits.
static void Time_UnitFormatInt(int32_t width, char *format, int32_t size)
{
    // The doubled percent signs survive the first formatting: width -4 yields "%.4I64d%s ", which
    // still needs the number and its label.
    if (width < 0)
        String_Format(format, size, "%%.%dI64d%%s ", -width);
    else if (width > 0)
        String_Format(format, size, "%%%dI64d%%s ", width);
    else
        String_Copy(format, size, "%I64d%s ");
}

// Durations beyond this (about 31 million years) are shown as this.
static const double TimeDurationLimit = 1e15;

int Time_FormatDuration(char *buffer, int32_t size, double seconds, uint32_t flags)
{
    OZUL_CHECK_POINTER(buffer);
    if (size < 1)
        return 1;
    buffer[0] = 0;
    // The negated test also turns a value that is not a number into 0.
    if (!(seconds > 0.0))
        seconds = 0.0;
    // The cap keeps the conversions and the folding within 64 bits: 1e15 seconds are 1e18
    // milliseconds.
    if (seconds > TimeDurationLimit)
        seconds = TimeDurationLimit;
    // Rounds to the nearest second before splitting, so 59.6 seconds become one minute and no
    // seconds.
    auto total = static_cast<int64_t>(seconds + 0.5);
    int64_t values[6] = {
        total / 604800,
        total / 86400 % 7,
        total / 3600 % 24,
        total / 60 % 60,
        total % 60,
        static_cast<int64_t>((seconds - std::floor(seconds)) * 1000.0),
    };
    static const int64_t factors[5] = {7, 24, 60, 60, 1000};
    // Goes from large to small, so a carried unit can be carried on again. For 90000 seconds with
    // hours as the only unit, the one day adds 24 to the one hour and the text is "25h " with
    // short labels.
    if (flags & TIME_DURATION_FOLD)
        for (int unit = 0; unit < 5; unit++)
            if (!(flags & TimeUnits[unit].flag))
                values[unit + 1] += values[unit] * factors[unit];
    int32_t count = 0;
    for (int unit = 0; unit < 6; unit++) {
        const TimeUnitStruct &u = TimeUnits[unit];
        if (!(flags & u.flag))
            continue;
        // Only units actually written are counted, so skipped zeros do not use up the two places.
        // With all units and short labels, 694861 seconds give " 1w 1d ".
        if (unit > 0 && (flags & TIME_DURATION_TWO_UNITS) && count >= 2)
            continue;
        if (values[unit] <= 0 && !(flags & TIME_DURATION_SHOW_ZERO))
            continue;
        const char *label = "";
        if (flags & TIME_DURATION_LONG_LABELS)
            label = values[unit] == 1 ? u.longLabel : u.longLabels;
        else if (flags & TIME_DURATION_SHORT_LABELS)
            label = u.shortLabel;
        // Negating the width selects zero padding, so 5 minutes become "05m" instead of " 5m".
        // Days, with width 0, and milliseconds, already zero-padded, stay as they are.
        int32_t width = (flags & TIME_DURATION_ZERO_PAD) && u.width > 0 ? -u.width : u.width;
        char format[16];
        Time_UnitFormatInt(width, format, sizeof format);
        String_AppendFormat(size, buffer, format, values[unit], label);
        count++;
    }
    return 1;
}

int Time_InWindow(int32_t nowHour, int32_t nowMinute, int32_t startHour, int32_t startMinute, int32_t endHour,
                  int32_t endMinute)
{
    int32_t now = nowHour * 60 + nowMinute;
    int32_t start = startHour * 60 + startMinute;
    int32_t end = endHour * 60 + endMinute;
    // Equal times take this branch and match nothing. A window from 22:00 to 06:00 is 1320 to 360
    // and takes the other one: 23:30 is 1410 and lies inside, while 06:00 itself lies outside.
    if (start <= end)
        return start <= now && now < end ? 1 : 0;
    return now >= start || now < end ? 1 : 0;
}
