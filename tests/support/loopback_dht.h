// Our DHT node for a test or benchmark, listening on 127.0.0.1.
#pragma once

#include <cstdint>

#include "base/dht.h"

// Creates the node, switches it on and runs its first pass, which binds it to a port
// of the system's choice; that port, 0 when it did not bind. After Transport_Startup.
inline int LoopbackDht_Start(DHTStruct **dht)
{
    static const uint8_t loopback[4] = {127, 0, 0, 1};
    DHT_Create(dht);
    DHT_SetListenAddress(*dht, loopback);
    DHT_SetActive(*dht, 1);
    DHT_Process(*dht);
    int port = 0;
    DHT_GetPort(*dht, &port);
    return port;
}
