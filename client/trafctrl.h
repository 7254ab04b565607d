// trafctrl.h — traffic control: an object that could steer the global limits from a
// thread of its own. Nothing starts that thread, so at run time the object only
// exists; its stop still restores the limits should the thread ever have run.
#pragma once

#include <cstdint>

struct EventStruct;
struct ThreadStruct;
struct TrafficShapeClientStruct;

extern const char TrafficControlTag[];

enum : int32_t { TRAFFICCONTROL_HOST_SIZE = 80, TRAFFICCONTROL_STOP_WAIT_MS = 15000 };

struct TrafficControlStruct {
    const char *tag;
    ThreadStruct *thread;
    EventStruct *stopEvent; // manual reset
    TrafficShapeClientStruct *client;
    int32_t running;
    int32_t enabled;
    int32_t intervalSeconds; // 60
    int32_t probeCount;      // 150
    char host[TRAFFICCONTROL_HOST_SIZE];
    double measured;         // -1.0: nothing measured
};

// 1; the event is made reset, the thread is not started.
int TrafficControl_Create(TrafficControlStruct **handle);
// Runs the stop, destroys the event, frees the object and clears *handle. 1.
int TrafficControl_Destroy(TrafficControlStruct **handle);
int TrafficControl_SetEnabled(TrafficControlStruct *control, int32_t enabled);
int TrafficControl_SetClient(TrafficControlStruct *control, TrafficShapeClientStruct *client);
// When the thread runs: sets the event, waits up to 15 s for it, and gives both
// directions back the client's totals (incoming first). 1.
int TrafficControl_Stop(TrafficControlStruct *control);
