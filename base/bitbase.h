// bitbase.h — the BitTorrent swarm of one download: its peer connections (one
// member per connection, newest first), outbound connecting paced by the connect
// interval and bounded by the engine-wide limits, the hand-over of identified
// incoming peers, the per-pass step of every peer (handshake phases, reading,
// writing, keep-alives, time-outs), the choke rounds with one opportunistic slot,
// per-piece availability counts, seed mode on completion, speeds and byte totals.
//
// Threads: everything but the getters runs on the manager thread. The lock guards
// the member list, the active flag and the unchoke slots; walks take it one step at
// a time and hold a use count on the member they return, so peer operations run
// outside the lock. A member is freed only when it is removed, nobody holds it and
// its transport has left the manager's readiness wait. The UI thread may read the
// counters, speeds and walk the members.
#pragma once

#include <cstdint>

#include "base/content.h"
#include "runtime/linked.h"
#include "runtime/ozul-format.h"

struct BaseStruct;
struct BitFieldStruct;
struct BitPeerStruct;
struct ContentStruct;
struct IPListStruct;
struct ManagerStruct;
struct MutexStruct;
struct TrackerStruct;

enum : int32_t {
    BITBASE_TEXT_SIZE = 320,
    BITBASE_UNCHOKE_SLOTS = 11, // 10 regular slots and the opportunistic one, last
    BITBASE_DEFAULT_HARD_LIMIT = 65536,
    BITBASE_SCARCITY_HALVE_ABOVE = 250,
};

// The byte totals of a swarm or peer, in this order.
enum : int32_t {
    BITBASE_TOTAL_RECEIVED = 0,
    BITBASE_TOTAL_SENT = 1,
    BITBASE_TOTAL_GOOD = 2,
    BITBASE_TOTAL_CORRUPT = 3,
    BITBASE_TOTAL_DISCARDED = 4,
    BITBASE_TOTAL_COUNT = 5,
};

extern const char BitBaseTag[];
extern const char BitBaseMemberListTag[];

struct BitBaseMemberStruct {
    int32_t useCount;   // walks and look-ups holding it; negative is corruption
    uint8_t removed;    // 1: left the swarm, freed once nobody holds it
    uint8_t address[4]; // remote IPv4, network order
    int32_t port;
    BitPeerStruct *peer; // owned
    LinkedLinks<BitBaseMemberStruct> links;
};
using BitBaseMemberList =
    LinkedList<LinkedBy<BitBaseMemberStruct, &BitBaseMemberStruct::links, BitBaseMemberListTag>>;

struct BitBaseStruct {
    const char *tag; // BitBaseTag
    int32_t active;
    MutexStruct *lock;
    int32_t seedModeEntered; // the content completed during this activation
    int32_t seedMode;        // 1: stay a seed after completion
    int32_t seedingMode;     // handed to new peers: 0 Normal, 1 Super, 2 Stealth
    int32_t seedDelay;       // handed to new peers
    int32_t pieceOrder;      // picker mode handed to peers, 2 Scarcity
    int32_t haveSuppression;
    int32_t sliceTimeout;    // seconds idle while requests are queued
    int32_t valueTimeout;    // seconds idle without queued requests; also the age below which idling is allowed
    int32_t chokeHandoff;
    int32_t unchokeOnInterest;
    int32_t closeSeeds;
    int32_t debug;
    int32_t requestsInFlight; // handed to new peers
    int32_t hardLimit;        // no member at or above it; 0 none
    int32_t connectTimeout;   // seconds in Contact before the next transport kind
    int32_t connectInterval;  // seconds between outbound connects once there are members
    double lastConnectAttempt;
    int32_t keepAliveInterval;
    double lastKeepAliveCheck;
    BitBaseMemberStruct **unchokeSlots; // rebuilt by each choke evaluation
    int32_t slotCount;
    int32_t evaluationInterval;
    double lastEvaluation;
    PeerStatsStruct stats;                // piece results credited to this swarm
    uint64_t removedTotals[BITBASE_TOTAL_COUNT]; // byte counters of members already removed
    uint64_t connectionsIn, connectionsOut;      // members ever added, by direction
    double currentDownload, averageDownload, peakDownload;
    double currentUpload, averageUpload, peakUpload;
    int32_t haveQueueSize;
    BitBaseMemberList members;
    BitFieldStruct *swarmField; // scratch of BitBase_GetSwarmBitField
    char statusText[BITBASE_TEXT_SIZE];
    int32_t logCount;
    ManagerStruct *manager; // parents, taken from the download once
    BaseStruct *download;
    ContentStruct *content;
    TrackerStruct *tracker;
    IPListStruct *addresses; // the download's candidate list
};

// ---- Life cycle --------------------------------------------------------------
int BitBase_Create(BitBaseStruct **handle);
// Deactivates, reports members still held (engine alert) and frees every member
// and its peer regardless. 1.
int BitBase_Destroy(BitBaseStruct **handle);
// Takes the manager, content, tracker and candidate list from the download; a
// second call is fatal. The download's manager may still be null (tests).
int BitBase_SetParent(BitBaseStruct *swarm, BaseStruct *download);
// On: candidate addresses idle again, seed mode may be entered again. Off: every
// peer closed with "Close all". 1.
int BitBase_SetActive(BitBaseStruct *swarm, int32_t active);
int BitBase_GetActive(BitBaseStruct *swarm, int32_t *active);

// ---- The pass -----------------------------------------------------------------
// Seed mode, one outbound connect, the choke evaluation, keep-alives, then each
// member's time-outs and step, the speeds, and reaping. 1.
int BitBase_Process(BitBaseStruct *swarm);
// At most one outbound connection, from the candidate list, paced and limited. 1.
int BitBase_ConnectNext(BitBaseStruct *swarm);
// Opens an outbound connection with the first allowed connection type and
// transport kind. 0 when refused (hard limit, already a member, nothing allowed)
// or when the connect could not start.
int BitBase_Connect(BitBaseStruct *swarm, const uint8_t *address, int32_t port);
// Admits a peer (connecting out, or identified by the manager): on 1 the swarm
// owns it; on 0 the caller keeps it and destroys it.
int BitBase_AddPeer(BitBaseStruct *swarm, BitPeerStruct *peer);
// The handshake phases, reading and writing of one peer. 1.
int BitBase_ProcessPeer(BitBaseStruct *swarm, BitBaseMemberStruct *member);
// Connect, slice and value time-outs of one peer; 1 when it should be stepped.
int BitBase_CheckTimeouts(BitBaseStruct *swarm, BitBaseMemberStruct *member, double now);
int BitBase_KeepAlive(BitBaseStruct *swarm);
int BitBase_UpdateSpeeds(BitBaseStruct *swarm);
// Closes every peer with "Close all" (not a failure). 1.
int BitBase_CloseAll(BitBaseStruct *swarm);

// ---- Connection types and transport kinds ---------------------------------------
// The first allowed connection type after `after` (0: the first of all) in the
// order Munge, Normal, PE, PlainText; closed content stops after Munge. 0 in *flow
// when none is left.
int BitBase_NextFlow(BitBaseStruct *swarm, int32_t after, int32_t *flow);
// The first allowed transport kind after `after` (0: the first) in the order uTP,
// TCP. 0 in *kind when none is left.
int BitBase_NextTransport(BitBaseStruct *swarm, int32_t after, int32_t *kind);
// After a failed handshake phase: the next type on the same transport, else the
// next transport from the first type, and contact again. 1 when a new attempt started.
int BitBase_RetryPeer(BitBaseStruct *swarm, BitPeerStruct *peer);

// ---- Members ---------------------------------------------------------------------
// The first member not removed and not in Close with the address (and, when the
// engine allows local addresses, the port); holds a use count on it. 0 with null.
int BitBase_FindMember(BitBaseStruct *swarm, const uint8_t *address, int32_t port, BitBaseMemberStruct **member);
// Walks the members not removed, newest first: each call releases the previous
// member and holds the returned one; 0 with null at the end.
int BitBase_GetFirstMember(BitBaseStruct *swarm, BitBaseMemberStruct **member);
int BitBase_GetNextMember(BitBaseStruct *swarm, BitBaseMemberStruct **member);
// Releases the member a walk or look-up holds (a null member is nothing); clears it.
int BitBase_ReleaseMember(BitBaseStruct *swarm, BitBaseMemberStruct **member);
int BitBaseMember_GetPeer(BitBaseMemberStruct *member, BitPeerStruct **peer);
// Members in the list, removed ones not yet freed included.
int BitBase_GetMemberCount(BitBaseStruct *swarm, int32_t *count);
// Credits the peer's byte counters to the swarm and marks the member removed. 1.
int BitBase_RemoveMember(BitBaseStruct *swarm, BitBaseMemberStruct *member);
// Frees removed members nobody holds whose transport is not in the readiness wait
// (every removed member when forced). 1.
int BitBase_ReapMembers(BitBaseStruct *swarm, int32_t force);

// ---- Counters, totals and speeds -----------------------------------------------------
int BitBase_GetConnectionCounts(BitBaseStruct *swarm, uint64_t *in, uint64_t *out);
int BitBase_CountCurrentConnections(BitBaseStruct *swarm, uint64_t *in, uint64_t *out);
// Members not removed whose peer is still connecting.
int BitBase_CountConnecting(BitBaseStruct *swarm, int32_t *count);
// Members not removed whose peer we do not choke.
int BitBase_CountUnchoked(BitBaseStruct *swarm, int32_t *count);
// received, sent, good, corrupt, discarded: removed members plus live ones.
int BitBase_GetTotals(BitBaseStruct *swarm, uint64_t *totals);
int BitBase_GetStats(BitBaseStruct *swarm, PeerStatsStruct **stats);
int BitBase_GetDownloadSpeeds(BitBaseStruct *swarm, double *current, double *average, double *peak);
int BitBase_GetUploadSpeeds(BitBaseStruct *swarm, double *current, double *average, double *peak);
int BitBase_PrintStatus(BitBaseStruct *swarm);

// ---- Choking, availability, seed mode -----------------------------------------------
// Every 30 s: up to 10 candidates by merit and one at random unchoked, every
// other unchoked Good peer choked. 1.
int BitBase_EvaluateChoke(BitBaseStruct *swarm);
// Per-piece holder counts over the members (halved whenever one passes 250). 0
// on a bit-field size mismatch.
int BitBase_Scarcity(BitBaseStruct *swarm, uint8_t *counts, int32_t count);
// For the availability display: per piece, Good peers that have it and Good peers
// we are fetching it from. 0 when count is not the piece count.
int BitBase_Density(BitBaseStruct *swarm, int32_t count, int32_t *have, int32_t *fetch);
// Pieces available from us or any Good peer.
int BitBase_GetSwarmBitField(BitBaseStruct *swarm, int32_t *count);
// Enters seed mode once per activation when the content is complete; 0 when
// that stopped the download (seed mode off).
int BitBase_CheckSeedMode(BitBaseStruct *swarm);
int BitBase_CloseAllSeeds(BitBaseStruct *swarm);
// A verified piece: every member queues a Have for it.
int BitBase_SendToAll(BitBaseStruct *swarm, int32_t index, BitPeerStruct *from);
// A slot table of `count` members (count - 1 regular slots), kept when already that size.
int BitBase_AllocUnchokeSlots(BitBaseStruct *swarm, int32_t count);

// ---- Settings --------------------------------------------------------------------
int BitBase_SetConnectTimeout(BitBaseStruct *swarm, int32_t seconds);
int BitBase_SetConnectInterval(BitBaseStruct *swarm, int32_t seconds);
int BitBase_SetKeepAliveInterval(BitBaseStruct *swarm, int32_t seconds);
int BitBase_SetSliceTimeout(BitBaseStruct *swarm, int32_t seconds);
int BitBase_SetValueTimeout(BitBaseStruct *swarm, int32_t seconds);
int BitBase_SetSeedMode(BitBaseStruct *swarm, int32_t flag);
int BitBase_GetSeedMode(BitBaseStruct *swarm, int32_t *flag);
int BitBase_SetSeedingMode(BitBaseStruct *swarm, int32_t mode);
int BitBase_GetSeedingMode(BitBaseStruct *swarm, int32_t *mode);
int BitBase_SetSeedDelay(BitBaseStruct *swarm, int32_t seconds);
int BitBase_SetHaveSuppression(BitBaseStruct *swarm, int32_t mode);
int BitBase_GetHaveSuppression(BitBaseStruct *swarm, int32_t *mode);
int BitBase_SetHaveQueueSize(BitBaseStruct *swarm, int32_t size);
int BitBase_GetHaveQueueSize(BitBaseStruct *swarm, int32_t *size);
int BitBase_SetChokeHandoff(BitBaseStruct *swarm, int32_t flag);
int BitBase_GetChokeHandoff(BitBaseStruct *swarm, int32_t *flag);
// Only turns it on.
int BitBase_EnableCloseSeeds(BitBaseStruct *swarm);
int BitBase_GetCloseSeeds(BitBaseStruct *swarm, int32_t *flag);
int BitBase_SetDebug(BitBaseStruct *swarm, int32_t flag);
int BitBase_GetDebug(BitBaseStruct *swarm, int32_t *flag);
// Modes 0..7; raises "BitBase chunk selection set to %s". 0 for another mode.
int BitBase_SetPieceOrder(BitBaseStruct *swarm, int32_t mode);
int BitBase_GetPieceOrder(BitBaseStruct *swarm, int32_t *mode);
int BitBase_SetMaxPeers(BitBaseStruct *swarm, int32_t count);
int BitBase_GetMaxPeers(BitBaseStruct *swarm, int32_t *count);
int BitBase_SetRequestsInFlight(BitBaseStruct *swarm, int32_t count);
int BitBase_GetUnchokeOnInterest(BitBaseStruct *swarm, int32_t *flag);
// Regular unchoke slots (the slot count less the opportunistic one).
int BitBase_GetMaxUnchoked(BitBaseStruct *swarm, int32_t *count);

// Formats into the status text, counts the line and raises the engine alert
// "%.10s: %s" with the content's name.
int BitBase_LogText(BitBaseStruct *swarm, const char *text);
int BitBase_FormatText(char *buffer, int32_t size, const char *format, ...);

template <typename... A>
inline int BitBase_Log(BitBaseStruct *swarm, const char *format, A... args)
{
    char text[BITBASE_TEXT_SIZE];
    OzulFormat_Check<A...>(format);
    BitBase_FormatText(text, sizeof text, format, OzulFormat_Pass(args)...);
    return BitBase_LogText(swarm, text);
}
