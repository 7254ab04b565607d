// base/iplist.h — a download's candidate peers: every address it has heard of
// (trackers, the DHT, connections made and accepted) with its state, source,
// retries and times, sorted by address. The swarm asks it for the next address to
// connect to: the least-tried one whose retry delay has passed.
//
// Addresses that no peer can be reached at (0.0.0.0/8, which the system maps onto
// this host, multicast and the broadcast address) are refused, and an entry
// without a port is never handed out. The list holds at most IPLIST_CAPACITY
// entries: when full, an entry that will not be handed out again makes room.
//
// Threads: the list operations take the list's mutex; the per-entry getters and
// setters take none (the manager thread alone uses them).
#pragma once

#include <cstdint>

struct MutexStruct;
struct PoolStruct;

enum : int32_t {
    IPLIST_STATE_PENDING = 1,   // handed out or being connected
    IPLIST_STATE_CONNECTED = 2,
    IPLIST_STATE_CLOSED = 3,    // not handed out again
    IPLIST_STATE_FILTERED = 4,  // refused by the IP filter
    IPLIST_STATE_REFUSED = 5,   // ruled out by a connection
    IPLIST_STATE_IDLE = 100,    // may be handed out
    IPLIST_STATE_RETRY = 101,   // may be handed out; due at once when added again
};

enum : int32_t {
    IPLIST_SOURCE_TRACKER = 2,
    IPLIST_SOURCE_SWARM = 3,
    IPLIST_SOURCE_DHT = 4,
    IPLIST_KIND_PEER = 1, // every entry the list creates
    IPLIST_CAPACITY = 10000,
    IPLIST_PEER_ID_SIZE = 20,
};

extern const char IPListTag[];
extern const char IPListMemberTag[];

struct IPListMemberStruct {
    const char *tag;
    uint8_t address[4]; // network order
    uint32_t key;       // the address bytes, the first most significant; the sort key
    uint8_t peerId[IPLIST_PEER_ID_SIZE]; // zero until a connection learns it
    int32_t source;
    int32_t kind;
    int32_t state;
    int32_t port;        // 0 when not known
    int32_t timesSeen;   // adds of this address
    int32_t connections; // times marked connected
    int32_t retries;     // times handed out since the last add
    int64_t received;    // byte totals over all connections, kept by the connections
    int64_t sent;
    double lastAttempt;    // engine clock; 0 never
    double lastConnection; // engine clock; 0 never
    double connectedTime;  // seconds in state 2 before the current connection
    double created;
    IPListMemberStruct *next;
};

struct IPListStruct {
    const char *tag;
    MutexStruct *mutex;
    int32_t debug;       // set by no operation
    int32_t maxRetries;  // 3
    int32_t retryDelay;  // seconds, 30
    int32_t matchPort;   // 1: same address with other non-zero ports are other peers
    int32_t expiry;      // seconds, 3600; 0 keeps every entry
    PoolStruct *pool;    // entries, 50 per chunk
    int32_t count;
    IPListMemberStruct *first; // ascending key
};

int IPList_Create(IPListStruct **handle);
int IPList_Destroy(IPListStruct **handle);
// Adds the address (4 bytes) with its port, or refreshes the entry that matches it
// (a non-zero port replaces its port, retries 0, seen once more, a retry due at
// once). 1 with the entry; 0 with null for an address no peer has, a port outside
// 0..65535, a full list, or when the mutex cannot be taken. Callers set the source.
int IPList_Add(IPListStruct *list, IPListMemberStruct **entry, const uint8_t *address, int32_t port);
// The first entry of that kind matching the address and the port rule: 1 / 0.
int IPList_Find(IPListStruct *list, IPListMemberStruct **entry, int32_t kind, const uint8_t *address, int32_t port);
// The first entry (in address order) with this peer id; an all-zero id (unknown)
// matches nothing. 1 / 0.
int IPList_FindByPeerId(IPListStruct *list, IPListMemberStruct **entry, const uint8_t *peerId);
// Hands out the due candidate with the fewest retries (the lower address on a
// tie): it becomes pending. 0 with null when none is due.
int IPList_GetPending(IPListStruct *list, IPListMemberStruct **entry);
// Removes entries not connected whose last attempt and last connection both lie
// more than the expiry time in the past, with an alert each. 1.
int IPList_Expire(IPListStruct *list);
// Every entry idle again: retries, attempt time, seen and connection counts 0. 1.
int IPList_ResetStates(IPListStruct *list);
int IPList_Clear(IPListStruct *list);
int IPList_GetCount(IPListStruct *list, int32_t *count);
int IPList_SetMatchPort(IPListStruct *list, int32_t flag);
int IPList_SetRetryCount(IPListStruct *list, int32_t count);
int IPList_SetRetryDelay(IPListStruct *list, int32_t seconds);
// Sets the state; leaving the connected state adds the connection's time to the
// entry's total. 1.
int IPList_SetMemberState(IPListStruct *list, IPListMemberStruct *entry, int32_t state);
// Connected now: state 2, last connection now, one connection more. 1.
int IPList_MarkConnected(IPListStruct *list, IPListMemberStruct *entry);
int IPList_GetMemberState(IPListMemberStruct *entry, int32_t *state);
int IPList_SetMemberSource(IPListMemberStruct *entry, int32_t source);
int IPList_SetMemberPeerId(IPListMemberStruct *entry, const uint8_t *peerId);
int IPList_GetMemberAddress(IPListMemberStruct *entry, uint8_t *address, int32_t *port);
int IPList_SetMemberCounters(IPListMemberStruct *entry, int64_t received, int64_t sent);
int IPList_GetMemberCounters(IPListMemberStruct *entry, int64_t *received, int64_t *sent);
