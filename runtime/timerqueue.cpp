// timerqueue.cpp — the timer queue (timerqueue.h).
#include "runtime/timerqueue.h"

#include "runtime/ozul-core.h"
#include "runtime/pool.h"
#include "runtime/thread.h"

// Keeps running timers in a list sorted by due time, so the next one to fire is found at the head.
// Timers come from the queue's pool and enter or leave the list through one pair of helpers, which
// keep the active flag in step with list membership. The owner's loop calls the processing
// function again and again, sleeping for the wait it reports. A queue has to be created before
// timers are added, and its timers destroyed before it is.
static const char OzulModulePath[] = ".\\timerqueue";

const char TimerQueueTag[] = "TimerQueueStruct:.\\timerqueue";
const char TimerTag[] = "TimerStruct:.\\timerqueue";
const char TimerListTag[] = "TimerStructLinked:.\\timerqueue";

enum { TIMER_QUEUE_CHUNK = 16 };

static void Timer_CheckInterval(double interval)
{
    // Written so that a NaN interval fails as well.
    if (!(interval > 0))
        OZUL_FATAL("Assertion failed (Interval > 0)\nTimer Interval is invalid (%f)", interval);
}

// Leaves the tag alone, although TimerQueue_Cleanup checks it: whoever calls this without
// TimerQueue_Create must set the tag as well.
int TimerQueue_Init(TimerQueueStruct *queue)
{
    OZUL_CHECK_POINTER(queue);
    Linked_Init(&queue->active);
    Pool_Create(&queue->pool, OZUL_HERE);
    Pool_SetMemberSize(queue->pool, sizeof(TimerStruct));
    Pool_SetChunkCount(queue->pool, TIMER_QUEUE_CHUNK);
    return 1;
}

int TimerQueue_Cleanup(TimerQueueStruct *queue)
{
    OZUL_CHECK_OBJECT(queue, TimerQueueTag);
    int32_t count = Linked_GetCount(&queue->active);
    if (count != 0)
        OZUL_FATAL("Assertion failed (TimerQueue->ActiveTimerList.Count == 0)\n(%d) timers were not deleted\n", count);
    return Pool_Destroy(&queue->pool);
}

int TimerQueue_Create(TimerQueueStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *queue = static_cast<TimerQueueStruct *>(Memory_Alloc(sizeof(TimerQueueStruct), OZUL_HERE));
    queue->tag = TimerQueueTag;
    TimerQueue_Init(queue);
    *handle = queue;
    return 1;
}

int TimerQueue_Destroy(TimerQueueStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    TimerQueueStruct *queue = *handle;
    OZUL_CHECK_OBJECT(queue, TimerQueueTag);
    // Cleanup checks the tag, so the tag may be cleared only after it.
    TimerQueue_Cleanup(queue);
    queue->tag = nullptr;
    Memory_Free(queue, sizeof(TimerQueueStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

int TimerQueue_Insert(TimerQueueStruct *queue, TimerStruct *timer)
{
    // Appending is the quick case. It also bounds the search below: past this test the last timer
    // is due no earlier than the new one, so the walk stops there at the latest. With dues 1, 3, 5
    // a new 6 is appended and a new 3 goes before the old 3.
    TimerStruct *last = Linked_GetLast(&queue->active);
    if (last == nullptr || last->due < timer->due)
        return Linked_Append(&queue->active, timer);
    // Before the first timer due at the same time or later: among equal due times
    // the newest fires first.
    TimerStruct *at = Linked_GetFirst(&queue->active);
    while (at->due < timer->due)
        at = Linked_GetNext(&queue->active, at);
    return Linked_InsertBefore(&queue->active, at, timer);
}

static void Timer_Activate(TimerQueueStruct *queue, TimerStruct *timer, double now)
{
    // The due time must be set before the insertion, which sorts by it; the timer must not be in
    // the list yet.
    timer->due = now + timer->interval;
    timer->active = 1;
    TimerQueue_Insert(queue, timer);
}

static void Timer_Deactivate(TimerQueueStruct *queue, TimerStruct *timer)
{
    if (timer->active)
        Linked_Unlink(&queue->active, timer);
    timer->active = 0;
}

int TimerQueue_AddTimer(TimerQueueStruct *queue, TimerCallback callback, void *userData, int start, int repeat,
                        TimerStruct **timer, double interval)
{
    OZUL_CHECK_OBJECT(queue, TimerQueueTag);
    OZUL_CHECK_POINTER(callback);
    if (timer)
        *timer = nullptr;
    Timer_CheckInterval(interval);
    TimerStruct *t = Pool_AllocOf<TimerStruct>(queue->pool, OZUL_HERE);
    *t = TimerStruct{};
    t->tag = TimerTag;
    t->queue = queue;
    t->repeat = repeat ? 1 : 0;
    t->interval = interval;
    t->callback = callback;
    t->userData = userData;
    if (start)
        Timer_Activate(queue, t, Time_GetPrecise());
    if (timer)
        *timer = t;
    return 1;
}

int Timer_SetInterval(double interval, TimerStruct *timer)
{
    OZUL_CHECK_OBJECT(timer, TimerTag);
    Timer_CheckInterval(interval);
    timer->interval = interval;
    // The place in the list depends on the due time, so the timer is taken out and inserted anew.
    // Time already waited is lost: at 100, a change to interval 2 makes it due at 102. An inactive
    // timer stays inactive.
    if (timer->active) {
        Timer_Deactivate(timer->queue, timer);
        Timer_Activate(timer->queue, timer, Time_GetPrecise());
    }
    return 1;
}

int Timer_Destroy(TimerStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    TimerStruct *timer = *handle;
    OZUL_CHECK_OBJECT(timer, TimerTag);
    *handle = nullptr;
    TimerQueueStruct *queue = timer->queue;
    OZUL_CHECK_OBJECT(queue, TimerQueueTag);
    Timer_Deactivate(queue, timer);
    timer->tag = nullptr;
    return Pool_FreeOf(queue->pool, &timer, OZUL_HERE);
}

int TimerQueue_Process(TimerQueueStruct *queue, double *wait)
{
    OZUL_CHECK_OBJECT(queue, TimerQueueTag);
    OZUL_CHECK_POINTER(wait);
    *wait = -1.0;
    TimerStruct *first = Linked_GetFirst(&queue->active);
    if (first == nullptr)
        return 0;
    double now = Time_GetPrecise();
    double d = first->due - now;
    if (d > 0) {
        *wait = d;
        return 0;
    }
    // Unlinking and requeuing come before the callback, so a Timer_Destroy inside it finds the
    // flag and the list in agreement. With interval 1, a timer due at 10 but processed at 13.5 is
    // next due at 14.5. One that does not repeat stays allocated and inactive until destroyed.
    Timer_Deactivate(queue, first);
    // Due again one interval after this processing: a late firing is not followed
    // by catch-up firings.
    if (first->repeat)
        Timer_Activate(queue, first, now);
    // The callback may destroy this timer or add, change and destroy others: only
    // the queue is looked at afterwards.
    first->callback(first, first->userData);
    TimerStruct *next = Linked_GetFirst(&queue->active);
    if (next) {
        // The clock is read again because the callback took time; a timer that fell due meanwhile
        // gives a wait of 0.
        double left = next->due - Time_GetPrecise();
        *wait = left > 0 ? left : 0;
    }
    return 1;
}
