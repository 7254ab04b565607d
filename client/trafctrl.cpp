// trafctrl.cpp — the dormant traffic-control object.
#include "client/trafctrl.h"

#include "base/trafshap.h"
#include "client/trafshcl.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/thread.h"

// Manages the lifetime of a traffic control object and hands the limits back when it stops. Create
// fills in the defaults, SetClient lends the object a shaper client, and Destroy goes through Stop
// before it releases the event and the memory. Stop does its work only while running is set and
// clears it afterwards, so a second call changes nothing.
static const char OzulModulePath[] = ".\\client\\trafctrl";

const char TrafficControlTag[] = "TrafficControlStruct:.\\client\\trafctrl";

int TrafficControl_Create(TrafficControlStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *control = static_cast<TrafficControlStruct *>(Memory_Alloc(sizeof(TrafficControlStruct), OZUL_HERE));
    // Only some fields are set here. Stop later reads running, thread and client, so this counts
    // on Memory_Alloc returning zeroed memory.
    control->tag = TrafficControlTag;
    Event_Create(&control->stopEvent);
    control->intervalSeconds = 60;
    control->probeCount = 150;
    String_Copy(control->host, sizeof control->host, "localhost");
    control->measured = -1.0;
    *handle = control;
    return 1;
}

int TrafficControl_Destroy(TrafficControlStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    TrafficControlStruct *control = *handle;
    OZUL_CHECK_OBJECT(control, TrafficControlTag);
    TrafficControl_Stop(control);
    if (control->stopEvent)
        Event_Destroy(&control->stopEvent);
    Memory_Free(control, sizeof(TrafficControlStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

int TrafficControl_SetEnabled(TrafficControlStruct *control, int32_t enabled)
{
    OZUL_CHECK_OBJECT(control, TrafficControlTag);
    control->enabled = enabled;
    return 1;
}

int TrafficControl_SetClient(TrafficControlStruct *control, TrafficShapeClientStruct *client)
{
    OZUL_CHECK_OBJECT(control, TrafficControlTag);
    // The client is borrowed: Destroy does not free it, and Stop may still call into it.
    control->client = client;
    return 1;
}

int TrafficControl_Stop(TrafficControlStruct *control)
{
    OZUL_CHECK_OBJECT(control, TrafficControlTag);
    if (!control->running)
        return 1;
    if (control->stopEvent)
        Event_Set(control->stopEvent, 1);
    if (control->thread)
        Thread_Wait(control->thread, TRAFFICCONTROL_STOP_WAIT_MS);
    control->thread = nullptr;
    control->running = 0;
    if (control->client) {
        for (int32_t direction : {TRAFFICSHAPE_INCOMING, TRAFFICSHAPE_OUTGOING}) {
            int64_t total = 0;
            TrafficShapeClient_GetTotal(control->client, direction, &total);
            // SetLimit also rebalances the direction. A total of 0 leaves it without a limit.
            TrafficShapeClient_SetLimit(control->client, direction, total);
        }
    }
    return 1;
}
