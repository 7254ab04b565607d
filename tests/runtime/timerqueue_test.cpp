// Timer queue on the virtual clock: order of due times, repeats measured from
// processing, waits, inactive timers, callbacks that change the queue, fatal misuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel.h"
#include "runtime/pool.h"
#include "runtime/thread.h"
#include "runtime/timerqueue.h"

namespace {

// Runs a timer queue on a virtual clock that moves when a test advances it, so due times and waits
// can be checked without real delays. A test adds timers whose callback appends a name to fired,
// advances the clock, and calls TimerQueue_Process, which fires at most one timer per call and
// reports the wait until the next. Timers are destroyed by the test before TearDown destroys the
// queue, since leftover ones are fatal there. Further tests use callbacks that destroy or add
// timers while the queue is being processed.
class TimerQueueTest : public ::testing::Test {
  protected:
    TimerQueueStruct *queue = nullptr;
    std::vector<std::string> fired;

    void SetUp() override
    {
        // The clock goes in before the queue is created and comes out after the queue is gone, so
        // the queue sees a single time line.
        ASSERT_EQ(PlatformTest_ClockInstall(-1), 1);
        TimerQueue_Create(&queue);
    }
    void TearDown() override
    {
        // The queue is null if SetUp stopped at its assertion.
        if (queue)
            TimerQueue_Destroy(&queue);
        PlatformTest_ClockRemove();
    }
    // One microsecond more than asked: seconds formed from the clock's nanoseconds
    // round either way, and a test that lands exactly on a due time must be past it.
    static void Advance(double seconds) { PlatformTest_ClockAdvance(static_cast<int64_t>(seconds * 1e9) + 1000); }

    // Passed to the queue by address, so it must stay in place until its timer is destroyed.
    struct Named {
        TimerQueueTest *test;
        std::string name;
        TimerStruct *timer = nullptr;
    };
    // The callback has no access to the fixture, so the way back to fired leads through the test
    // pointer.
    static void Record(TimerStruct *, void *data)
    {
        auto *n = static_cast<Named *>(data);
        n->test->fired.push_back(n->name);
    }
    // Fires every due timer, one per call as the loop would.
    int Drain()
    {
        // The loop ends even with repeating timers: the clock stands still here, and a repeat
        // becomes due one interval after it was processed.
        double wait = 0;
        int n = 0;
        while (TimerQueue_Process(queue, &wait))
            n++;
        return n;
    }
};

} // namespace

TEST_F(TimerQueueTest, EmptyQueueWaitsWithoutLimit)
{
    double wait = 0;
    EXPECT_EQ(TimerQueue_Process(queue, &wait), 0);
    // -1 means there is nothing to wait for, as opposed to 0, which would mean due now.
    EXPECT_EQ(wait, -1.0);
}

TEST_F(TimerQueueTest, TimerDueLaterGivesTheWait)
{
    Named a{this, "a"};
    TimerQueue_AddTimer(queue, Record, &a, 1, 0, &a.timer, 2.0);
    double wait = 0;
    EXPECT_EQ(TimerQueue_Process(queue, &wait), 0);
    // The tolerance takes in the extra microsecond that each Advance adds.
    EXPECT_NEAR(wait, 2.0, 1e-5);
    Advance(1.5);
    EXPECT_EQ(TimerQueue_Process(queue, &wait), 0);
    EXPECT_NEAR(wait, 0.5, 1e-5);
    Advance(0.5);
    EXPECT_EQ(TimerQueue_Process(queue, &wait), 1);
    EXPECT_EQ(wait, -1.0);
    // A single-shot timer becomes inactive after firing but stays allocated; its handle is valid
    // until Timer_Destroy.
    EXPECT_EQ(a.timer->active, 0);
    EXPECT_EQ(fired, (std::vector<std::string>{"a"}));
    Timer_Destroy(&a.timer);
    EXPECT_EQ(a.timer, nullptr);
}

TEST_F(TimerQueueTest, EqualDueTimesFireNewestFirstEarlierDueFirst)
{
    Named a{this, "a"}, b{this, "b"}, c{this, "c"}, early{this, "early"};
    TimerQueue_AddTimer(queue, Record, &a, 1, 0, &a.timer, 1.0);
    TimerQueue_AddTimer(queue, Record, &b, 1, 0, &b.timer, 1.0);
    TimerQueue_AddTimer(queue, Record, &c, 1, 0, &c.timer, 1.0);
    // Added last but due first, so the order cannot come from insertion alone. The other three
    // share one due time, because the clock does not move between the calls.
    TimerQueue_AddTimer(queue, Record, &early, 1, 0, &early.timer, 0.5);
    Advance(1.0);
    EXPECT_EQ(Drain(), 4);
    EXPECT_EQ(fired, (std::vector<std::string>{"early", "c", "b", "a"}));
    for (Named *n : {&a, &b, &c, &early})
        Timer_Destroy(&n->timer);
}

TEST_F(TimerQueueTest, LateRepeatFiresOnceAndIsDueOneIntervalAfterProcessing)
{
    Named tick{this, "tick"};
    TimerQueue_AddTimer(queue, Record, &tick, 1, 1, &tick.timer, 0.04);
    // Due at 0.04, so the times 0.08 and 0.12 have passed as well. They are not made up for: one
    // call fires, and the next due time is 0.14 + 0.04 = 0.18.
    Advance(0.14); // 0.1 s late
    double processed = Time_GetPrecise();
    double wait = 0;
    EXPECT_EQ(TimerQueue_Process(queue, &wait), 1);
    EXPECT_EQ(TimerQueue_Process(queue, &wait), 0);
    EXPECT_EQ(fired.size(), 1u);
    EXPECT_NEAR(tick.timer->due, processed + 0.04, 1e-5);
    EXPECT_NEAR(wait, 0.04, 1e-5);
    Advance(0.04);
    EXPECT_EQ(TimerQueue_Process(queue, &wait), 1);
    EXPECT_EQ(fired.size(), 2u);
    Timer_Destroy(&tick.timer);
}

TEST_F(TimerQueueTest, InactiveTimerNeverFiresAndSetIntervalOnlyStoresIt)
{
    Named idle{this, "idle"};
    TimerQueue_AddTimer(queue, Record, &idle, 0, 1, &idle.timer, 1.0);
    // An inactive timer is allocated but not linked into the active list, so no passing of time
    // can reach it.
    EXPECT_EQ(queue->active.count, 0);
    Timer_SetInterval(0.5, idle.timer);
    EXPECT_EQ(idle.timer->interval, 0.5);
    EXPECT_EQ(idle.timer->active, 0);
    Advance(10);
    EXPECT_EQ(Drain(), 0);
    Timer_Destroy(&idle.timer);
}

TEST_F(TimerQueueTest, SetIntervalRequeuesActiveTimerFromNow)
{
    Named a{this, "a"}, b{this, "b"};
    TimerQueue_AddTimer(queue, Record, &a, 1, 0, &a.timer, 1.0);
    TimerQueue_AddTimer(queue, Record, &b, 1, 0, &b.timer, 2.0);
    Advance(0.5);
    Timer_SetInterval(3.0, a.timer); // now due at 3.5, after b
    // The new interval counts from now, 0.5 + 3.0 = 3.5, and not from the moment the timer was
    // added. With b due at 2.0 the list must have been sorted again, not just updated.
    EXPECT_EQ(queue->active.first, b.timer);
    Advance(3.0);
    Drain();
    EXPECT_EQ(fired, (std::vector<std::string>{"b", "a"}));
    Timer_Destroy(&a.timer);
    Timer_Destroy(&b.timer);
}

namespace {
struct SelfDestroying {
    TimerStruct *timer = nullptr;
    int calls = 0;
};
// Frees the timer whose callback is running and clears the handle in the struct, so the queue must
// not touch that timer after the callback returns.
void DestroyOwnTimer(TimerStruct *, void *data)
{
    auto *s = static_cast<SelfDestroying *>(data);
    s->calls++;
    Timer_Destroy(&s->timer);
}
} // namespace

TEST_F(TimerQueueTest, CallbackThatDestroysItsOwnRepeatingTimer)
{
    SelfDestroying self;
    Named other{this, "other"};
    TimerQueue_AddTimer(queue, DestroyOwnTimer, &self, 1, 1, &self.timer, 1.0);
    TimerQueue_AddTimer(queue, Record, &other, 1, 0, &other.timer, 5.0);
    Advance(1.0);
    double wait = 0;
    EXPECT_EQ(TimerQueue_Process(queue, &wait), 1);
    EXPECT_EQ(self.calls, 1);
    EXPECT_EQ(self.timer, nullptr);
    // Just the other timer is left: the repeat was not queued again after its destruction. The
    // wait confirms it, 5.0 - 1.0 = 4.0.
    EXPECT_EQ(queue->active.count, 1);
    EXPECT_NEAR(wait, 4.0, 1e-5);
    int32_t used = 0;
    // One used place in the pool shows that the destroyed timer's memory went back.
    Pool_GetUsed(queue->pool, &used);
    EXPECT_EQ(used, 1);
    Timer_Destroy(&other.timer);
}

namespace {
// Gives the parent's callback the queue to add to, and keeps the child's handle and call count.
struct Spawner {
    TimerQueueStruct *queue;
    TimerStruct *child = nullptr;
    int childCalls = 0;
};
void CountChild(TimerStruct *, void *data)
{
    static_cast<Spawner *>(data)->childCalls++;
}
void AddChild(TimerStruct *, void *data)
{
    auto *s = static_cast<Spawner *>(data);
    // Adds to the queue from inside a callback, while that queue is being processed.
    TimerQueue_AddTimer(s->queue, CountChild, s, 1, 0, &s->child, 0.25);
}
} // namespace

TEST_F(TimerQueueTest, TimerAddedByACallbackWaitsItsInterval)
{
    Spawner s{queue};
    TimerStruct *parent = nullptr;
    TimerQueue_AddTimer(queue, AddChild, &s, 1, 0, &parent, 1.0);
    Advance(1.0);
    double wait = 0;
    EXPECT_EQ(TimerQueue_Process(queue, &wait), 1);
    // The wait is worked out after the callback, so it already covers the new child. The next call
    // returns 0, since the child has 0.25 s to go.
    EXPECT_NEAR(wait, 0.25, 1e-5);
    EXPECT_EQ(TimerQueue_Process(queue, &wait), 0);
    Advance(0.25);
    EXPECT_EQ(TimerQueue_Process(queue, &wait), 1);
    EXPECT_EQ(s.childCalls, 1);
    Timer_Destroy(&parent);
    Timer_Destroy(&s.child);
}

TEST_F(TimerQueueTest, ManyTimersFireInDueOrder)
{
    std::vector<Named> timers;
    timers.reserve(100);
    for (int i = 0; i < 100; i++)
        timers.push_back(Named{this, std::to_string((i * 37) % 100)});
    // Pointers to the elements are handed out in this second loop, once the vector no longer grows
    // and can no longer move them.
    for (auto &n : timers)
        TimerQueue_AddTimer(queue, Record, &n, 1, 0, &n.timer, 1.0 + std::stoi(n.name) * 0.01);
    Advance(3.0);
    EXPECT_EQ(Drain(), 100);
    // 37 and 100 share no factor, so the names 0, 37, 74, 11 and so on are a shuffled 0 to 99. Due
    // times run from 1.00 to 1.99, and firing must bring the names back into order.
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(fired[static_cast<size_t>(i)], std::to_string(i));
    for (auto &n : timers)
        Timer_Destroy(&n.timer);
}

using TimerQueueDeathTest = TimerQueueTest;

TEST_F(TimerQueueDeathTest, NonPositiveIntervalIsFatal)
{
    Named a{this, "a"};
    // The statement dies in a child process, so the queue of this process gets no timer from it.
    EXPECT_DEATH(TimerQueue_AddTimer(queue, Record, &a, 1, 0, &a.timer, 0.0), "Timer Interval is invalid");
    // Valid but inactive, so the next check has a real timer whose new interval is the thing
    // refused.
    TimerQueue_AddTimer(queue, Record, &a, 0, 0, &a.timer, 1.0);
    EXPECT_DEATH(Timer_SetInterval(-1.0, a.timer), "Timer Interval is invalid");
    EXPECT_DEATH(TimerQueue_AddTimer(queue, nullptr, &a, 1, 0, nullptr, 1.0), "Pointer is NULL");
    Timer_Destroy(&a.timer);
}

TEST_F(TimerQueueDeathTest, DestroyWithActiveTimersIsFatal)
{
    Named a{this, "a"}, b{this, "b"};
    TimerQueue_AddTimer(queue, Record, &a, 1, 0, &a.timer, 1.0);
    TimerQueue_AddTimer(queue, Record, &b, 1, 1, &b.timer, 1.0);
    EXPECT_DEATH(TimerQueue_Destroy(&queue), "\\(2\\) timers were not deleted");
    // The fatal destroy took place in the child; here both timers still exist and have to go
    // before TearDown.
    Timer_Destroy(&a.timer);
    Timer_Destroy(&b.timer);
}
