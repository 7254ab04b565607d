// timerqueue.h — one thread's timers ordered by due time, fired from that thread's
// loop one per call, telling the loop how long it may wait for the next. Times are
// seconds of the precise clock (Time_GetPrecise). A queue and its timers belong to
// one thread; there is no lock.
#pragma once

#include <cstdint>

#include "runtime/linked.h"

struct PoolStruct;
struct TimerQueueStruct;
struct TimerStruct;

typedef void (*TimerCallback)(TimerStruct *timer, void *userData);

extern const char TimerQueueTag[];
extern const char TimerTag[];
extern const char TimerListTag[];

struct TimerStruct {
    const char *tag; // TimerTag
    LinkedLinks<TimerStruct> links; // in the queue's active list
    TimerQueueStruct *queue;        // owner
    int32_t active;   // 1 while in the active list
    int32_t repeat;   // 1: queued again after each firing
    double interval;  // seconds, > 0
    double due;       // next firing, precise-clock seconds
    TimerCallback callback;
    void *userData;
};

using TimerList = LinkedList<LinkedBy<TimerStruct, &TimerStruct::links, TimerListTag>>;

struct TimerQueueStruct {
    const char *tag;   // TimerQueueTag
    TimerList active;  // earliest due first
    PoolStruct *pool;  // TimerStruct members, 16 per chunk
};

int TimerQueue_Create(TimerQueueStruct **handle);
// Every timer must have been destroyed (an active one left is fatal). 1.
int TimerQueue_Destroy(TimerQueueStruct **handle);
int TimerQueue_Init(TimerQueueStruct *queue);
int TimerQueue_Cleanup(TimerQueueStruct *queue);
// A new timer calling callback(timer, userData) every interval seconds (> 0, fatal
// otherwise); with start 1 it is due now + interval, else it waits inactive. The
// handle (timer may be NULL) is what Timer_Destroy takes. 1.
int TimerQueue_AddTimer(TimerQueueStruct *queue, TimerCallback callback, void *userData, int start, int repeat,
                        TimerStruct **timer, double interval);
// Stores the interval (> 0); an active timer becomes due now + interval. 1.
int Timer_SetInterval(double interval, TimerStruct *timer);
// Takes the timer out of its queue and frees it; NULLs *timer. Safe from inside
// the timer's own callback. 1.
int Timer_Destroy(TimerStruct **timer);
// Fires at most one due timer: 1 when one fired, else 0. *wait: seconds until the
// next timer is due (never below 0), or -1.0 when none is set.
int TimerQueue_Process(TimerQueueStruct *queue, double *wait);
// Internal: ordered insertion (before the first timer due at the same time or later).
int TimerQueue_Insert(TimerQueueStruct *queue, TimerStruct *timer);
