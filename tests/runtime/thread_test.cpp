// Threads, runtime mutexes and events, and the clocks: joins with time-outs and the
// wait hook, contended and cross-thread mutexes with their log lines and fatal
// paths, events with time-outs, the precise clock's re-basing, and the calendar
// encodings against the C library.
#include "runtime/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/ozul-core.h"

// Drives the runtime's threads, mutexes, events and clocks from outside and checks return values,
// struct fields and log text. Worker functions receive a small struct through their void pointer,
// wait on its event or mutex, and leave an atomic count behind for the test to read after the
// join. Log text is collected in one global list guarded by a lock, since worker threads may log
// too. Clock tests shut the time module down and start it again after swapping the clock, because
// its bases are taken at the start. Overrides and hooks are process-wide, so they are undone
// before the next test.
static const char OzulModulePath[] = ".\\thread_test";

namespace {

// Debug-log lines, caught through the external print while a test runs.
std::mutex logLock;
std::vector<std::string> logLines;

// May run on a worker thread while the test thread reads the list, so the push happens under
// logLock.
void CatchLine(const char *text)
{
    std::lock_guard<std::mutex> hold(logLock);
    logLines.push_back(text);
}

// Scope guard around log capture: lines are collected from construction to destruction, and the
// static helpers read the shared list.
struct LogCatcher {
    explicit LogCatcher(uint32_t flags = 0x1)
    {
        // Emptying the list before the print is registered keeps lines of an earlier test out of
        // this one's counts.
        Clear();
        Debug_LogInit(nullptr, flags);
        Debug_SetExternalPrint(CatchLine);
    }
    ~LogCatcher()
    {
        // The external print goes first, so nothing logged during the reset lands in the list.
        Debug_SetExternalPrint(nullptr);
        Debug_LogInit(nullptr, 0);
    }
    static void Clear()
    {
        std::lock_guard<std::mutex> hold(logLock);
        logLines.clear();
    }
    // Hands out a copy made under the lock, so callers can walk it while other threads go on
    // logging.
    static std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> hold(logLock);
        return logLines;
    }
    // Counts lines, not occurrences: a line holding the text twice still adds 1.
    static int Count(const std::string &part)
    {
        int n = 0;
        for (const std::string &line : Lines())
            n += line.find(part) != std::string::npos;
        return n;
    }
};

// ---- Threads ----------------------------------------------------------------

struct Gate {
    EventStruct *go = nullptr;
    std::atomic<int> passed{0};
    // The event lives as long as the gate, so a thread started on a gate has to be joined before
    // the gate leaves scope.
    Gate() { Event_Create(&go); }
    ~Gate() { Event_Destroy(&go); }
};

// Blocks without limit (-1) until the gate opens, then counts itself. A test can therefore rely on
// the thread still running for as long as it has not set the event.
void WaitAtGate(void *argument)
{
    auto *gate = static_cast<Gate *>(argument);
    int signalled = 0;
    Event_Wait(gate->go, -1, &signalled, OZUL_HERE);
    gate->passed++;
}

std::atomic<int> hookRuns;
// The 1 returned here goes with a join that carries on to its next slice, as the count of three
// below shows.
int CountHookRuns()
{
    hookRuns++;
    return 1;
}

TEST(Thread, WaitWithoutTimeOnARunningThreadIsNotAnEnd)
{
    Gate gate;
    ThreadStruct *thread = nullptr;
    ASSERT_EQ(Thread_Create(&thread, WaitAtGate, &gate), 1);
    // A time of 0 asks without waiting. The thread cannot have ended, because the gate is still
    // shut, so the 0 does not depend on scheduling.
    EXPECT_EQ(Thread_Wait(thread, 0), 0);
    EXPECT_EQ(Thread_IsRunning(thread), 1);
    Event_Set(gate.go, 1);
    EXPECT_EQ(Thread_Wait(thread, -1), 1);
    EXPECT_EQ(Thread_Wait(thread, 0), 1); // asked again
    EXPECT_EQ(Thread_IsRunning(thread), 0);
    EXPECT_EQ(gate.passed, 1);
    // A null handle counts as a thread that has already ended.
    EXPECT_EQ(Thread_Wait(nullptr, 0), 1);
}

TEST(Thread, TimedJoinRunsTheHookBetweenSlices)
{
    hookRuns = 0;
    Thread_SetWaitHook(CountHookRuns);
    Gate gate;
    ThreadStruct *thread = nullptr;
    ASSERT_EQ(Thread_Create(&thread, WaitAtGate, &gate), 1);
    EXPECT_EQ(Thread_Wait(thread, 250), 0); // three slices of 100 ms
    // 250 ms is two full slices and a remainder of 50, which starts a third slice, so the hook
    // runs three times and not two. The count is read before the final join, which could run the
    // hook again.
    EXPECT_EQ(hookRuns, 3);
    Event_Set(gate.go, 1);
    EXPECT_EQ(Thread_Wait(thread, THREAD_WAIT_FOREVER), 1);
    // The hook is global; left in place it would run during the joins of later tests.
    Thread_SetWaitHook(nullptr);
}

TEST(Thread, ExitEndsTheThread)
{
    std::atomic<int> reached{0};
    ThreadStruct *thread = nullptr;
    // A lambda without captures converts to a plain function pointer, so the flag has to travel
    // through the argument. It is stored before Thread_Exit, and the join then proves that the
    // call ended the thread.
    ASSERT_EQ(Thread_Create(
                  &thread,
                  [](void *argument) {
                      static_cast<std::atomic<int> *>(argument)->store(1);
                      Thread_Exit();
                  },
                  &reached),
              1);
    EXPECT_EQ(Thread_Wait(thread, THREAD_WAIT_FOREVER), 1);
    EXPECT_EQ(reached, 1);
}

// Returns the error code directly, as pthread_create does, and leaves errno alone. EAGAIN is 11 on
// Linux, which gives the 11:0000000B in the expected log line.
int RefuseThreads(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)
{
    return EAGAIN;
}

TEST(Thread, RefusedThreadIsLoggedAndClearsTheHandle)
{
    LogCatcher log;
    ASSERT_EQ(PlatformTest_Override("pthread_create", RefuseThreads), 1);
    // A non-null start value makes the later nullptr check meaningful: the failed call has to
    // write the handle. The value is never dereferenced, and the null argument is harmless because
    // WaitAtGate does not get to run.
    ThreadStruct *thread = reinterpret_cast<ThreadStruct *>(8);
    EXPECT_EQ(Thread_Create(&thread, WaitAtGate, nullptr), 0);
    PlatformTest_RestoreAll();
    EXPECT_EQ(thread, nullptr);
    EXPECT_EQ(LogCatcher::Count("Unable to create thread [pthread_create 11:0000000B]"), 1);
}

TEST(ThreadDeathTest, NullProcedureAndForeignHandleAreFatal)
{
    // In this style the child process runs the test binary anew instead of continuing from a bare
    // fork, which matters in a program that has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ThreadStruct *thread = nullptr;
    EXPECT_DEATH(Thread_Create(&thread, nullptr, nullptr), "Pointer is NULL");
    // Stands in for an object of another class: its first member is a tag string naming a
    // different struct, and the handle check is expected to notice that before using anything
    // else.
    struct {
        const char *tag = "OtherStruct:.\\other";
    } foreign;
    EXPECT_DEATH(Thread_IsRunning(reinterpret_cast<ThreadStruct *>(&foreign)), "Class mismatch pointer");
}

// ---- Mutexes ----------------------------------------------------------------

struct Counter {
    MutexStruct *mutex = nullptr;
    // Deliberately not atomic, so the mutex alone keeps the sum right.
    int64_t value = 0;
};

void AddUnderLock(void *argument)
{
    auto *counter = static_cast<Counter *>(argument);
    for (int i = 0; i < 20000; i++) {
        Mutex_Lock(counter->mutex, OZUL_HERE);
        // Reading and writing are split around the yield. Were two threads inside at once, both
        // could read 5 and both write 6, and one update would be missing from the total.
        int64_t seen = counter->value;
        Thread_Yield(); // widen the window a lost update would need, now and then
        counter->value = seen + 1;
        Mutex_Unlock(counter->mutex, OZUL_HERE);
    }
}

TEST(Mutex, ContendedLockersLoseNoUpdate)
{
    Counter counter;
    ASSERT_EQ(Mutex_Create(&counter.mutex), 1);
    std::vector<ThreadStruct *> threads(4);
    for (ThreadStruct *&t : threads)
        ASSERT_EQ(Thread_Create(&t, AddUnderLock, &counter), 1);
    for (ThreadStruct *t : threads)
        EXPECT_EQ(Thread_Wait(t, THREAD_WAIT_FOREVER), 1);
    // Four threads of 20000 rounds each give 80000; a smaller value means the lock let two threads
    // in together.
    EXPECT_EQ(counter.value, 4 * 20000);
    // At rest the mutex shows one free place and no waiter, so the contention left no count
    // behind.
    EXPECT_EQ(counter.mutex->available, 1);
    EXPECT_EQ(counter.mutex->waiting, 0);
    EXPECT_EQ(Mutex_Destroy(&counter.mutex), 1);
    EXPECT_EQ(counter.mutex, nullptr);
}

// Shared by a test and one worker that takes the mutex, marks holding and signals locked.
struct Handoff {
    MutexStruct *mutex = nullptr;
    EventStruct *locked = nullptr;
    std::atomic<int> holding{0};
};

// Ends without unlocking, on purpose. The test has to release the mutex on the thread's behalf,
// which works because a release is not tied to the thread that locked.
void LockThenSignal(void *argument)
{
    auto *h = static_cast<Handoff *>(argument);
    Mutex_Lock(h->mutex, OZUL_HERE);
    // Set before the event, so a test woken by the event already sees 1.
    h->holding = 1;
    Event_Set(h->locked, 1);
}

TEST(Mutex, AnotherThreadMayReleaseIt)
{
    Handoff h;
    Mutex_Create(&h.mutex);
    Event_Create(&h.locked);
    // Locked before the thread starts, so the worker is bound to block and the 30 ms wait below
    // has to time out.
    Mutex_Lock(h.mutex, OZUL_HERE);
    ThreadStruct *thread = nullptr;
    ASSERT_EQ(Thread_Create(&thread, LockThenSignal, &h), 1);
    int signalled = 0;
    Event_Wait(h.locked, 30, &signalled, OZUL_HERE);
    EXPECT_EQ(signalled, 0); // the thread waits for us
    EXPECT_EQ(Mutex_Unlock(h.mutex, OZUL_HERE), 1);
    Event_Wait(h.locked, -1, &signalled, OZUL_HERE);
    EXPECT_EQ(signalled, 1);
    EXPECT_EQ(Thread_Wait(thread, THREAD_WAIT_FOREVER), 1);
    // The thread ended still holding it; we release what it took.
    EXPECT_EQ(Mutex_Unlock(h.mutex, OZUL_HERE), 1);
    // Locking once more shows that the release made for the ended thread left the mutex usable.
    EXPECT_EQ(Mutex_Lock(h.mutex, OZUL_HERE), 1);
    EXPECT_EQ(Mutex_Unlock(h.mutex, OZUL_HERE), 1);
    Event_Destroy(&h.locked);
    Mutex_Destroy(&h.mutex);
}

TEST(Mutex, UnbalancedReleaseIsLoggedAndChangesNothing)
{
    LogCatcher log;
    Handoff h;
    Mutex_Create(&h.mutex);
    Event_Create(&h.locked);
    // __LINE__ + 1 names the next line, where OZUL_HERE is expanded. The two lines must stay
    // adjacent or the expected log text no longer fits; the same goes for the variable line below.
    int lockLine = __LINE__ + 1;
    Mutex_Lock(h.mutex, OZUL_HERE);
    Mutex_Unlock(h.mutex, OZUL_HERE);
    int line = __LINE__ + 1;
    EXPECT_EQ(Mutex_Unlock(h.mutex, OZUL_HERE), 0);
    // The previous place in the message is that of the lock, not of the balanced unlock that
    // followed it.
    std::string expected = "Unbalanced mutex release (0:2:1) from .\\thread_test/" + std::to_string(line) +
                           " (previous .\\thread_test/" + std::to_string(lockLine) + ")\n";
    // Asserted before back() is used, which needs a list that is not empty.
    ASSERT_EQ(LogCatcher::Count("Unbalanced mutex release"), 1);
    EXPECT_EQ(LogCatcher::Lines().back(), expected);
    // Still 1 and not 2: a surplus free place would let two lockers in at once.
    EXPECT_EQ(h.mutex->available, 1);

    // It still excludes a second locker.
    Mutex_Lock(h.mutex, OZUL_HERE);
    ThreadStruct *thread = nullptr;
    ASSERT_EQ(Thread_Create(&thread, LockThenSignal, &h), 1);
    int signalled = 0;
    Event_Wait(h.locked, 30, &signalled, OZUL_HERE);
    EXPECT_EQ(signalled, 0);
    EXPECT_EQ(h.holding, 0);
    Mutex_Unlock(h.mutex, OZUL_HERE);
    EXPECT_EQ(Thread_Wait(thread, THREAD_WAIT_FOREVER), 1);
    EXPECT_EQ(h.holding, 1);
    // The worker ended while holding the mutex, so this releases its lock.
    Mutex_Unlock(h.mutex, OZUL_HERE);
    Event_Destroy(&h.locked);
    Mutex_Destroy(&h.mutex);
}

TEST(Mutex, HeldMutexWithoutWaitersMayBeDestroyedAndStatisticsAreLogged)
{
    // These flags differ from the default, and a mutex created under them has its statistics field
    // set to 1, which goes with the summary line at its end.
    LogCatcher log(0x8001);
    MutexStruct *mutex = nullptr;
    Mutex_Create(&mutex);
    EXPECT_EQ(mutex->statistics, 1u);
    // Before the first lock there is no calling place to name, so the field holds a fixed word.
    EXPECT_STREQ(mutex->lastFile, "Unknown");
    int line = __LINE__ + 1;
    Mutex_Lock(mutex, OZUL_HERE);
    EXPECT_EQ(mutex->depth, 1);
    // Destroying is allowed here although the mutex is held, because nobody waits for it; the
    // death test below covers the other case.
    EXPECT_EQ(Mutex_Destroy(&mutex), 1);
    EXPECT_EQ(LogCatcher::Lines().back(),
              "Mutex closed, total of 1 locks (no spins) [last call at .\\thread_test/" + std::to_string(line) + "]\n");
}

TEST(Mutex, StallOfTheSpinWordIsReported)
{
    LogCatcher log;
    // Sleeps of the virtual clock cost no time, so a hundred of them pass at once.
    ASSERT_EQ(PlatformTest_ClockInstall(-1), 1);
    Handoff h;
    Mutex_Create(&h.mutex);
    Event_Create(&h.locked);
    // Takes the inner spin word directly, so the worker's Mutex_Lock has to loop on it until the
    // release further down.
    Mutex_SpinAcquire(h.mutex, OZUL_HERE); // as if a holder of the word lost its processor
    ThreadStruct *thread = nullptr;
    ASSERT_EQ(Thread_Create(&thread, LockThenSignal, &h), 1);
    // Holds the word until the report for 100 has been logged; releasing earlier could let the
    // worker through without a stall.
    while (LogCatcher::Count("stall encountered (100)") == 0)
        Thread_Yield();
    Mutex_SpinRelease(h.mutex);
    EXPECT_EQ(Thread_Wait(thread, THREAD_WAIT_FOREVER), 1);
    PlatformTest_ClockRemove();
    // Two lines carry this prefix: the report of the stall and the report of its release, which
    // the next check counts alone.
    EXPECT_EQ(LogCatcher::Count("Mutex lock [0x"), 2);
    EXPECT_EQ(LogCatcher::Count("] stall released ("), 1);
    EXPECT_EQ(h.mutex->contendedAcquisitions, 1u);
    EXPECT_GE(h.mutex->spinLoops, 100u);
    Mutex_Unlock(h.mutex, OZUL_HERE);
    Event_Destroy(&h.locked);
    Mutex_Destroy(&h.mutex);
}

TEST(MutexDeathTest, DestroyWhileAThreadWaitsIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The whole scene is built inside the statement, so the thread and the held mutex exist in the
    // child process. The loop on waiting makes sure the worker is counted as pending before the
    // destroy, which gives (1) and (1) in the message.
    EXPECT_DEATH(
        {
            Handoff h;
            Mutex_Create(&h.mutex);
            Event_Create(&h.locked);
            Mutex_Lock(h.mutex, OZUL_HERE);
            ThreadStruct *thread = nullptr;
            Thread_Create(&thread, LockThenSignal, &h);
            while (h.mutex->waiting == 0)
                Thread_Yield();
            Mutex_Destroy(&h.mutex);
        },
        "Mutex closed while lock pending \\(1\\) and active \\(1\\)");
}

TEST(MutexDeathTest, NullMutexOrEventIsFatalInTheCore)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern also requires the core's own name after the message, so a null check made
    // elsewhere would not satisfy it.
    EXPECT_DEATH(Mutex_Lock(nullptr, OZUL_HERE), "Pointer is NULL.*ozul-core");
    EXPECT_DEATH(Mutex_Unlock(nullptr, OZUL_HERE), "Pointer is NULL.*ozul-core");
    int signalled = 0;
    EXPECT_DEATH(Event_Wait(nullptr, 0, &signalled, OZUL_HERE), "Pointer is NULL.*ozul-core");
    EXPECT_DEATH(Event_Set(nullptr, 1), "Pointer is NULL.*ozul-core");
}

// ---- Events -----------------------------------------------------------------

TEST(Event, TimeOutsAndManualReset)
{
    EventStruct *event = nullptr;
    ASSERT_EQ(Event_Create(&event), 1);
    // Starts at 1 so that the 0 after the wait proves the variable was written. The return value
    // is 1 even on a time-out; whether the event was set is told through signalled alone.
    int signalled = 1;
    EXPECT_EQ(Event_Wait(event, 0, &signalled, OZUL_HERE), 1);
    EXPECT_EQ(signalled, 0);
    EXPECT_EQ(Event_Wait(event, 20, &signalled, OZUL_HERE), 1);
    EXPECT_EQ(signalled, 0);
    Event_Set(event, 1);
    for (int i = 0; i < 2; i++) { // stays set for every waiter
        EXPECT_EQ(Event_Wait(event, -1, &signalled, OZUL_HERE), 1);
        EXPECT_EQ(signalled, 1);
    }
    Event_Set(event, 2); // any value but 1 resets
    EXPECT_EQ(Event_Wait(event, 0, &signalled, OZUL_HERE), 1);
    EXPECT_EQ(signalled, 0);
    EXPECT_EQ(Event_Destroy(&event), 1);
    EXPECT_EQ(event, nullptr);
}

TEST(Event, SetReleasesEveryWaiter)
{
    Gate gate;
    std::vector<ThreadStruct *> threads(3);
    for (ThreadStruct *&t : threads)
        ASSERT_EQ(Thread_Create(&t, WaitAtGate, &gate), 1);
    // Some threads may not have reached their wait yet. They still get through, because the event
    // stays set until it is reset.
    Event_Set(gate.go, 1);
    for (ThreadStruct *t : threads)
        EXPECT_EQ(Thread_Wait(t, THREAD_WAIT_FOREVER), 1);
    EXPECT_EQ(gate.passed, 3);
}

// ---- Clocks -----------------------------------------------------------------

struct VirtualClock {
    // Installs the virtual clock first and then restarts the time module, so that its bases come
    // from the virtual clock and the precise clock begins at 0.
    explicit VirtualClock(int64_t wallSeconds)
    {
        PlatformTest_ClockInstall(wallSeconds);
        Time_Shutdown();
        Time_Init();
    }
    ~VirtualClock()
    {
        PlatformTest_RestoreAll();
        // Comes after the real calls are back, so no base taken from the virtual clock is left for
        // the next test.
        Time_Shutdown();
    }
};

TEST(Time, EngineAndPreciseClocksFollowTheVirtualClock)
{
    VirtualClock clock(1000000000);
    double seconds = Time_GetSeconds();
    EXPECT_DOUBLE_EQ(seconds, static_cast<double>(Time_GetTickMs()) / 1000.0);
    EXPECT_DOUBLE_EQ(Time_GetPrecise(), 0.0);
    // The step is in nanoseconds: 1500000000 is 1.5 s, which all three readings must show, the
    // wall clock going from 1000000000 to 1000000001.5.
    PlatformTest_ClockAdvance(1500000000);
    EXPECT_DOUBLE_EQ(Time_GetSeconds(), seconds + 1.5);
    EXPECT_DOUBLE_EQ(Time_GetPrecise(), 1.5);
    EXPECT_DOUBLE_EQ(Time_Now(), 1000000001.5);
}

TEST(Time, RemovingTheVirtualClockLeavesTheRealOneAsBefore)
{
    // The clock's bases are first taken while the virtual clock runs.
    Time_Shutdown();
    ASSERT_EQ(PlatformTest_ClockInstall(1700000000), 1);
    Time_Init();
    // The ll suffix is needed: 86400 times 1000000000 does not fit a 32-bit int.
    PlatformTest_ClockAdvance(86400ll * 1000000000);
    EXPECT_DOUBLE_EQ(Time_GetPrecise(), 86400.0);
    ASSERT_EQ(PlatformTest_ClockRemove(), 1);
    // The real clocks stand behind where the virtual one was left: elapsed times
    // measured from here on are real ones again.
    double after = Time_GetPrecise();
    EXPECT_GE(after, 0.0);
    // A base left over from the virtual day would show up as a value near 86400 or below zero, far
    // outside these bounds.
    EXPECT_LT(after, 5.0);
    Kernel_Sleep(20);
    double later = Time_GetPrecise();
    EXPECT_GT(later - after, 0.015);
    EXPECT_LT(later - after, 5.0);
}

// A suspend: the tick clock counts it, the precise counter does not.
std::atomic<int64_t> suspended;
// Passes the call on to the underlying clock_gettime and adds the pretended suspend to
// CLOCK_BOOTTIME alone, so the two clocks drift apart by a known amount.
int ClockWithSuspend(clockid_t clock, struct timespec *out)
{
    int result = PlatformTest_SystemCall<int(clockid_t, struct timespec *)>("clock_gettime")(clock, out);
    if (clock == CLOCK_BOOTTIME)
        out->tv_sec += suspended.load();
    return result;
}

TEST(Time, PreciseClockIsPulledBackOntoTheTickClock)
{
    suspended = 0;
    ASSERT_EQ(PlatformTest_Override("clock_gettime", ClockWithSuspend), 1);
    // Restarted after the override, while suspended is still 0, so both bases agree at the start.
    Time_Shutdown();
    Time_Init();
    double before = Time_GetPrecise();
    EXPECT_LT(before, 1.0);
    // From here the tick clock is 10 s ahead. The correction shows on the second reading, not the
    // first, hence two readings with different expectations.
    suspended = 10;
    double first = Time_GetPrecise(); // still the counter's own reading
    EXPECT_LT(first, 1.0);
    double second = Time_GetPrecise(); // re-based onto the tick clock
    EXPECT_NEAR(second, 10.0, 0.5);
    PlatformTest_RestoreAll();
    Time_Shutdown();
}

// Takes a full year and a month counted from 1, and turns them into what struct tm wants. timegm
// reads the fields as UTC whatever TZ says.
int64_t UtcSeconds(int year, int month, int day, int hour, int minute)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return timegm(&t);
}

TEST(Time, MinutesEncodingExamples)
{
    int32_t minutes = 0;
    Time_ToMinutes(100, &minutes, 12, 0, 1, 29);
    // Year 100 is 2000 and month 1 is February, as in struct tm. That noon is 951825600 s, or
    // 15863760 minutes; one more day of 1440 gives 15865200, because the day of the month is added
    // as it stands, not less one.
    EXPECT_EQ(minutes, 15865200);
    uint8_t y, h, m, mo, d;
    Time_FromMinutes(&y, 15865200, &h, &m, &mo, &d);
    EXPECT_EQ(std::vector<int>({y, mo, d, h, m}), std::vector<int>({100, 1, 29, 12, 0}));
    Time_ToMinutes(100, &minutes, 0, 0, 0, 1);
    EXPECT_EQ(minutes, 15779520);
    Time_ToMinutes(70, &minutes, 0, 0, 0, 1);
    EXPECT_EQ(minutes, 1440);
}

TEST(Time, MinutesEncodingMatchesTheCLibraryOnEveryDayFrom1970To2099)
{
    // A step of 90061 s also shifts the time of day by 1 h 1 min 1 s, so hours and minutes vary
    // along with the date.
    for (int64_t seconds = 0; seconds < UtcSeconds(2100, 1, 1, 0, 0); seconds += 86400 + 3600 + 61) {
        struct tm t;
        time_t value = static_cast<time_t>(seconds);
        gmtime_r(&value, &t);
        int32_t minutes = 0;
        Time_ToMinutes(static_cast<uint8_t>(t.tm_year), &minutes, static_cast<uint8_t>(t.tm_hour),
                       static_cast<uint8_t>(t.tm_min), static_cast<uint8_t>(t.tm_mon),
                       static_cast<uint8_t>(t.tm_mday));
        // Integer division drops the seconds: 90061 / 60 is 1501, and with the extra day 2941.
        ASSERT_EQ(minutes, seconds / 60 + 1440) << seconds;
        uint8_t y, h, m, mo, d;
        Time_FromMinutes(&y, minutes, &h, &m, &mo, &d);
        ASSERT_EQ(std::vector<int>({y, mo, d, h, m}),
                  std::vector<int>({t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min}))
            << seconds;
    }
}

TEST(Time, LocalMinutesNowAgreeWithLocaltimeAndMktime)
{
    const char *savedZone = std::getenv("TZ");
    // A copy, because setenv may change or free what getenv returned. The pointer itself serves
    // afterwards just to tell a set variable from an unset one.
    std::string saved = savedZone ? savedZone : "";
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
    // One instant in winter time and one in summer time, 5 and 4 hours behind UTC. The first,
    // 03:07 UTC on 15 January, is 22:07 on the day before, so the date changes as well.
    for (int64_t instant : {UtcSeconds(2026, 1, 15, 3, 7), UtcSeconds(2026, 7, 4, 23, 59)}) {
        VirtualClock clock(instant);
        int32_t minutes = 0;
        ASSERT_EQ(Time_GetNowMinutes(&minutes), 1);
        struct tm local;
        time_t value = static_cast<time_t>(instant);
        localtime_r(&value, &local);
        EXPECT_EQ(minutes, (instant + local.tm_gmtoff) / 60 + 1440);
        struct tm now;
        ASSERT_EQ(Time_LocalNow(&now), 1);
        EXPECT_EQ(now.tm_hour, local.tm_hour);
        uint8_t y, h, m, mo, d;
        Time_FromMinutes(&y, minutes, &h, &m, &mo, &d);
        struct tm back = {};
        back.tm_year = y;
        back.tm_mon = mo;
        back.tm_mday = d;
        back.tm_hour = h;
        back.tm_min = m;
        // -1 leaves it to mktime to find out whether summer time applies.
        back.tm_isdst = -1;
        EXPECT_EQ(mktime(&back), instant - instant % 60);
    }
    EXPECT_EQ(Time_LocalNow(nullptr), 0);
    if (savedZone)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(Time, SplitSecondsMatchesGmtimeWithoutLoopingOverYears)
{
    int32_t y, mo, d, h, mi, s;
    ASSERT_EQ(Time_SplitSeconds(&y, &mo, &d, &h, &mi, &s, 951825600.0), 1);
    // Unlike the minutes encoding, this one gives the full year and counts months from 1.
    EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s}), std::vector<int>({2000, 2, 29, 12, 0, 0}));
    ASSERT_EQ(Time_SplitSeconds(&y, &mo, &d, &h, &mi, &s, 951825659.99), 1);
    // The fraction is cut off; rounding 59.99 would give a second 60.
    EXPECT_EQ(s, 59);
    uint64_t state = 12345;
    for (int i = 0; i < 20000; i++) {
        // A fixed start value and wrapping 64-bit arithmetic give the same sequence on each run,
        // so a failure can be repeated.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The modulus is the first second of the year 10000, so values stay below the limit that
        // the refused list below tests exactly.
        int64_t seconds = static_cast<int64_t>((state >> 11) % 253402300800ull);
        struct tm t;
        time_t value = static_cast<time_t>(seconds);
        gmtime_r(&value, &t);
        ASSERT_EQ(Time_SplitSeconds(&y, &mo, &d, &h, &mi, &s, static_cast<double>(seconds)), 1);
        ASSERT_EQ(std::vector<int>({y, mo, d, h, mi, s}),
                  std::vector<int>({t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec}))
            << seconds;
    }
    LogCatcher log;
    for (double refused : {-1.0, 253402300800.0, 1e300, std::nan("")}) {
        EXPECT_EQ(Time_SplitSeconds(&y, &mo, &d, &h, &mi, &s, refused), 0) << refused;
        // Six zeros: a refusal also clears the outputs, which still held the last date of the loop
        // above.
        EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s}), std::vector<int>(6, 0));
    }
    EXPECT_EQ(LogCatcher::Count("Time out of range"), 4);
}

TEST(Time, FormatDuration)
{
    struct Case {
        double seconds;
        uint32_t flags;
        const char *text;
    } cases[] = {
        {90061.4, 0x8 | 0x10 | 0x20 | 0x40 | 0x400, "1 day  1 hour  1 minute  1 second "},
        {90061.4, 0x8 | 0x10 | 0x20 | 0x40 | 0x400 | 0x4000, "1 day  1 hour "},
        {59.6, 0x20 | 0x40 | 0x200, " 1m "},
        {3 * 3600.0, 0x20 | 0x1000, "180 "},
        {3 * 3600.0, 0x20, ""},
        {2 * 604800.0 + 3 * 86400.0, 0x4 | 0x8 | 0x400, " 2 weeks 3 days "},
        {65.25, 0x20 | 0x40 | 0x80 | 0x200, " 1m  5s 0250ms "},
        {65.0, 0x20 | 0x40 | 0x200 | 0x2000, "01m 05s "},
        {60.0, 0x20 | 0x40 | 0x200 | 0x800, " 1m  0s "},
        {-5.0, 0x40 | 0x800, " 0 "},
        {30 * 86400.0, 0x80 | 0x1000, "2592000000 "}, // folded beyond 32 bits
        {1e300, 0x4 | 0x200, "1653439153w "},
    };
    for (const Case &c : cases) {
        // The junk makes sure that an expected empty string was really written.
        char text[128] = "junk";
        EXPECT_EQ(Time_FormatDuration(text, sizeof text, c.seconds, c.flags), 1);
        EXPECT_STREQ(text, c.text) << c.seconds << " " << std::hex << c.flags;
    }
    // Room for five characters and the terminator, so the text is cut after \"1 day\" instead of
    // running over.
    char small[6];
    Time_FormatDuration(small, sizeof small, 90061.4, 0x8 | 0x10 | 0x400);
    EXPECT_STREQ(small, "1 day");
}

// The start belongs to the window and the end does not: 8:00 is inside 8:00-17:00, 17:00 is not. A
// start later than the end wraps over midnight, so 5:59 is inside 22:00-6:00. Equal start and end
// make an empty window.
TEST(Time, InWindow)
{
    struct Case {
        int nowH, nowM, startH, startM, endH, endM, inside;
    } cases[] = {
        {23, 30, 22, 0, 6, 0, 1}, {5, 59, 22, 0, 6, 0, 1}, {6, 0, 22, 0, 6, 0, 0},  {12, 0, 22, 0, 6, 0, 0},
        {8, 0, 8, 0, 8, 0, 0},    {9, 0, 8, 0, 17, 0, 1},  {17, 0, 8, 0, 17, 0, 0}, {8, 0, 8, 0, 17, 0, 1},
        {7, 59, 8, 0, 17, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Time_InWindow(c.nowH, c.nowM, c.startH, c.startM, c.endH, c.endM), c.inside)
            << c.nowH << ":" << c.nowM << " in " << c.startH << ":" << c.startM << "-" << c.endH << ":" << c.endM;
}

} // namespace
