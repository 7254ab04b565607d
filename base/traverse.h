// base/traverse.h — the NAT traversal object and its thread. The thread wakes once
// a second and does at most one task per wake-up: a STUN test (only when a STUN
// server is set) that hands the external address to the manager, UPnP discovery and
// the upkeep of a TCP and a UDP mapping of the manager's listening port at every
// gateway, and NAT-PMP mappings of that port at the default gateway of a connected
// adapter. When it stops it removes its UPnP mappings.
//
// What it found out (the mapping flags, the NAT type and outcome of the last STUN
// test) is read by the manager thread without a lock (the download's status flags);
// the first UPnP gateway's model name (the tracker's "upnpdevices") is a copy kept
// under a mutex, so readers never see the gateway list being rebuilt. A UPnP
// mapping counts as ours only when its internal client is our own address.
#pragma once

#include <atomic>
#include <cstdint>

struct EventStruct;
struct ManagerStruct;
struct MutexStruct;
struct NATPMPStruct;
struct StunClientStruct;
struct ThreadStruct;
struct UPNPStruct;

enum : int32_t {
    TRAVERSE_MODEL_SIZE = 33, // model names are kept to 32 characters
    TRAVERSE_DESCRIPTION_SIZE = 80,
    TRAVERSE_SERVER_SIZE = 320,
    TRAVERSE_JOIN_TIMEOUT_MS = 120000,
    TRAVERSE_ENTRY_LIMIT = 256,  // mapping entries read from one gateway service
    TRAVERSE_REMOVAL_LIMIT = 64, // removals (each restarts the reading) per service
};

// NAT types of a STUN test.
enum : int32_t {
    TRAVERSE_NAT_NONE = 0,
    TRAVERSE_NAT_UDP_BLOCKED = 1,
    TRAVERSE_NAT_OPEN = 2,
    TRAVERSE_NAT_SYMMETRIC_FIREWALL = 3,
    TRAVERSE_NAT_FULL_CONE = 11,
    TRAVERSE_NAT_SYMMETRIC = 12,
    TRAVERSE_NAT_RESTRICTED_CONE = 13,
    TRAVERSE_NAT_PORT_RESTRICTED = 14,
};

// Bits of the download's status flags that come from the traversal.
enum : uint32_t {
    TRAVERSE_FLAG_UPNP_MAPPED = 0x4,
    TRAVERSE_FLAG_NATPMP_MAPPED = 0x8,
    TRAVERSE_FLAG_EXTERNAL_ADDRESS = 0x10,
};

extern const char TraverseTag[];

struct TraverseStruct {
    const char *tag; // TraverseTag
    int32_t verbose;
    volatile int32_t active; // the thread has been started and not stopped
    MutexStruct *mutex;      // guards the model name
    MutexStruct *activeMutex; // held while the thread is started or stopped
    EventStruct *stopEvent;
    std::atomic<int32_t> stopping; // set with the stop event: ends the clients' waits
    int32_t rescanInterval; // seconds; also the NAT-PMP mapping lifetime
    int32_t checkInterval;  // seconds
    int32_t checks;         // checks done
    ThreadStruct *thread;
    int32_t stuck;         // a stop timed out: the thread may still use everything
    int32_t wakeMs;        // 1000: the wait between wake-ups
    int32_t joinTimeoutMs; // TRAVERSE_JOIN_TIMEOUT_MS
    char description[TRAVERSE_DESCRIPTION_SIZE];
    volatile int32_t upnpMapped;
    volatile int32_t natpmpMapped;
    UPNPStruct *upnp;
    NATPMPStruct *natpmp;
    StunClientStruct *stun;
    char stunServer[TRAVERSE_SERVER_SIZE]; // empty (the default): no STUN test
    volatile int32_t natType;  // TRAVERSE_NAT_*
    volatile int32_t stunFlag; // 1: the last test found the external address
    ManagerStruct *manager;
    char gatewayModel[TRAVERSE_MODEL_SIZE]; // empty: no UPnP gateway known
};

int Traverse_Create(TraverseStruct **handle);
// Stops the thread and frees everything; while a thread whose stop timed out still
// runs nothing it can reach is freed (destroying again once it has ended frees
// it all). 1.
int Traverse_Destroy(TraverseStruct **handle);
int Traverse_SetManager(TraverseStruct *traverse, ManagerStruct *manager);
// Starts (1) or stops (0) the thread; asking for the current state does nothing. A
// stop sets the stop event and joins the thread for up to the join time-out. 0 when
// the thread cannot be created, or a start while a timed-out thread still runs.
int Traverse_SetActive(TraverseStruct *traverse, int32_t active);
// 1 when a stop timed out and the thread may still run.
int Traverse_IsStuck(TraverseStruct *traverse);
// The STUN server as "host" or "host:port" (at most 79 characters; 0 for a longer
// one); empty switches STUN off. Taken by the next STUN pass.
int Traverse_SetStunServer(TraverseStruct *traverse, const char *server);
// The UPnP client: for the traversal thread, or while the thread is stopped.
int Traverse_GetUPnP(TraverseStruct *traverse, UPNPStruct **upnp);

int Traverse_IsUPnPMapped(TraverseStruct *traverse, int32_t *flag);
int Traverse_IsNATPMPMapped(TraverseStruct *traverse, int32_t *flag);
int Traverse_GetNATType(TraverseStruct *traverse, int32_t *type);
int Traverse_HasExternalAddress(TraverseStruct *traverse, int32_t *flag);
// The first UPnP gateway's model name (TRAVERSE_MODEL_SIZE bytes); 0 and an empty
// text when no gateway is known.
int Traverse_GetGatewayModel(TraverseStruct *traverse, char *model);

// Written by the traversal thread as its tasks end.
int Traverse_SetUPnPMapped(TraverseStruct *traverse, int32_t flag);
int Traverse_SetNATPMPMapped(TraverseStruct *traverse, int32_t flag);
int Traverse_SetStunResult(TraverseStruct *traverse, int32_t found, int32_t natType);
int Traverse_SetGatewayModel(TraverseStruct *traverse, const char *model);

// The traversal's share of the status flags: the two mapping bits, the external
// address bit and the bit of the NAT type (0x20 .. 0x800). 1.
int Traverse_GetStatusBits(TraverseStruct *traverse, uint32_t *bits);
