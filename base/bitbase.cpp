// bitbase.cpp — the BitTorrent swarm of one download (see bitbase.h).
#include "base/bitbase.h"

#include <cstdarg>
#include <cstring>

#include "base/alert.h"
#include "base/base.h"
#include "base/bitpeer.h"
#include "base/content.h"
#include "base/iplist.h"
#include "base/manager.h"
#include "base/piece.h"
#include "base/trnsport.h"
#include "base/webbase.h"
#include "runtime/bitfield.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/thread.h"

static const char OzulModulePath[] = ".\\base\\bitbase";

const char BitBaseTag[] = "BitBaseStruct:.\\base\\bitbase";
const char BitBaseMemberListTag[] = "BitBaseMemberStructLinked:.\\base\\bitbase";

static BitBaseStruct *BitBase_Check(BitBaseStruct *swarm)
{
    OZUL_CHECK_OBJECT(swarm, BitBaseTag);
    return swarm;
}

// ---- Peer access ------------------------------------------------------------------------
// What the swarm reads from and does to a peer, in one place.

static int32_t BitBase_PeerState(BitPeerStruct *peer)
{
    return peer->state;
}

static int BitBase_PeerIncoming(BitPeerStruct *peer)
{
    return peer->incoming;
}

static int BitBase_PeerChokes(BitPeerStruct *peer)
{
    return peer->weChoke;
}

static void BitBase_PeerAddress(BitPeerStruct *peer, uint8_t *address, int32_t *port)
{
    std::memset(address, 0, 4);
    *port = 0;
    uint32_t value = 0;
    if (peer->transport && Transport_GetPeerAddress(peer->transport, address, &value))
        *port = static_cast<int32_t>(value);
}

static void BitBase_PeerByteCounts(BitPeerStruct *, uint64_t *counts)
{
    std::memset(counts, 0, sizeof(uint64_t) * BITBASE_TOTAL_COUNT);
}

static void BitBase_PeerRates(BitPeerStruct *peer, int32_t which, double *read, double *write)
{
    *read = *write = 0;
    if (!peer->transport)
        return;
    if (which == 0)
        Transport_GetCurrentRates(peer->transport, read, write);
    else if (which == 1)
        Transport_GetAverageRates(peer->transport, read, write);
    else
        Transport_GetPeakRates(peer->transport, read, write);
}

// Seeding mode, seed delay and the requests-in-flight limit go to every new peer.
static void BitBase_PeerTakeSettings(BitBaseStruct *, BitPeerStruct *)
{
}

static void BitBase_PeerSetState(BitPeerStruct *peer, int32_t state)
{
    peer->state = static_cast<uint8_t>(state);
}

static void BitBase_ClosePeer(BitPeerStruct *peer, const char *reason, int32_t failure)
{
    if (peer->state >= BITPEER_STATE_FAILURE)
        return;
    BitPeer_Log(peer, "Closing at [%s]", reason);
    BitBase_PeerSetState(peer, failure ? BITPEER_STATE_FAILURE : BITPEER_STATE_CLOSE);
}

// ---- Life cycle ------------------------------------------------------------------

int BitBase_AllocUnchokeSlots(BitBaseStruct *swarm, int32_t count)
{
    BitBase_Check(swarm);
    if (count < 1)
        return 0;
    if (swarm->unchokeSlots && swarm->slotCount == count)
        return 1;
    if (swarm->unchokeSlots)
        Memory_Free(swarm->unchokeSlots, sizeof(BitBaseMemberStruct *) * swarm->slotCount, OZUL_HERE);
    swarm->unchokeSlots =
        static_cast<BitBaseMemberStruct **>(Memory_Alloc(sizeof(BitBaseMemberStruct *) * count, OZUL_HERE));
    swarm->slotCount = count;
    return 1;
}

static int BitBase_Init(BitBaseStruct *swarm)
{
    swarm->seedMode = 1;
    swarm->seedDelay = 10;
    swarm->pieceOrder = 2;
    swarm->sliceTimeout = 120;
    swarm->valueTimeout = 300;
    swarm->unchokeOnInterest = 1;
    swarm->requestsInFlight = 10;
    swarm->hardLimit = BITBASE_DEFAULT_HARD_LIMIT;
    swarm->connectTimeout = 20;
    swarm->connectInterval = 2;
    swarm->keepAliveInterval = 120;
    swarm->evaluationInterval = 30;
    swarm->stats.sourceKind = CONTENT_SOURCE_PEER;
    String_Copy(swarm->statusText, sizeof swarm->statusText, "Initialized");
    Linked_Init(&swarm->members);
    Mutex_Create(&swarm->lock);
    BitBase_EnableCloseSeeds(swarm);
    BitBase_AllocUnchokeSlots(swarm, BITBASE_UNCHOKE_SLOTS);
    swarm->haveQueueSize = 16;
    BitField_Create(&swarm->swarmField);
    return 1;
}

static int BitBase_Cleanup(BitBaseStruct *swarm)
{
    BitBase_SetActive(swarm, 0);
    Mutex_Lock(swarm->lock, OZUL_HERE);
    for (BitBaseMemberStruct *member = Linked_GetFirst(&swarm->members); member;
         member = Linked_GetNext(&swarm->members, member)) {
        if (member->useCount != 0)
            Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "BitBase member instance still in use (%d:%.8X)",
                        member->useCount, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(member)));
        member->removed = 1;
    }
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    BitBase_ReapMembers(swarm, 1);
    Memory_Free(swarm->unchokeSlots, sizeof(BitBaseMemberStruct *) * swarm->slotCount, OZUL_HERE);
    swarm->unchokeSlots = nullptr;
    BitField_Destroy(&swarm->swarmField);
    Mutex_Destroy(&swarm->lock);
    return 1;
}

int BitBase_Create(BitBaseStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *swarm = static_cast<BitBaseStruct *>(Memory_Alloc(sizeof(BitBaseStruct), OZUL_HERE));
    swarm->tag = BitBaseTag;
    BitBase_Init(swarm);
    *handle = swarm;
    return 1;
}

int BitBase_Destroy(BitBaseStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    BitBaseStruct *swarm = BitBase_Check(*handle);
    BitBase_Cleanup(swarm);
    swarm->tag = nullptr;
    Memory_Free(swarm, sizeof(BitBaseStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

int BitBase_SetParent(BitBaseStruct *swarm, BaseStruct *download)
{
    BitBase_Check(swarm);
    OZUL_CHECK_OBJECT(download, BaseTag);
    if (swarm->download)
        OZUL_FATAL("Parent handle already set\n");
    swarm->download = download;
    Base_GetContent(download, &swarm->content);
    Base_GetTracker(download, &swarm->tracker);
    Base_GetIpList(download, &swarm->addresses);
    Content_SetSwarmStats(swarm->content, CONTENT_SOURCE_PEER, &swarm->stats);
    return 1;
}

// The download joins its manager after the swarm exists, so the manager is looked
// up when needed rather than copied once.
static ManagerStruct *BitBase_Manager(BitBaseStruct *swarm)
{
    ManagerStruct *manager = nullptr;
    if (swarm->download)
        Base_GetManager(swarm->download, &manager);
    swarm->manager = manager;
    return manager;
}

int BitBase_SetActive(BitBaseStruct *swarm, int32_t active)
{
    BitBase_Check(swarm);
    active = active ? 1 : 0;
    Mutex_Lock(swarm->lock, OZUL_HERE);
    if (swarm->active == active) {
        Mutex_Unlock(swarm->lock, OZUL_HERE);
        return 1;
    }
    if (active) {
        if (swarm->addresses)
            IPList_ResetStates(swarm->addresses);
        swarm->seedModeEntered = 0;
    }
    swarm->active = active;
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    if (!active)
        BitBase_CloseAll(swarm);
    return 1;
}

int BitBase_GetActive(BitBaseStruct *swarm, int32_t *active)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(active);
    Mutex_Lock(swarm->lock, OZUL_HERE);
    *active = swarm->active;
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    return 1;
}

// ---- Logging -----------------------------------------------------------------------

int BitBase_FormatText(char *buffer, int32_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    String_VFormat(buffer, size, format, args);
    va_end(args);
    return 1;
}

static void BitBase_ContentName(BitBaseStruct *swarm, char *name, int32_t size)
{
    if (swarm->content) {
        Content_GetName(swarm->content, name, size);
        if (name[0])
            return;
    }
    String_Copy(name, size, "Unmapped");
}

int BitBase_LogText(BitBaseStruct *swarm, const char *text)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(text);
    String_Copy(swarm->statusText, sizeof swarm->statusText, text);
    swarm->logCount++;
    char name[CONTENT_TEXT_SIZE];
    BitBase_ContentName(swarm, name, sizeof name);
    Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "%.10s: %s", name, swarm->statusText);
    return 1;
}

// ---- Members -------------------------------------------------------------------------

static void BitBase_Hold(BitBaseMemberStruct *member)
{
    member->useCount++;
}

static void BitBase_Unhold(BitBaseMemberStruct *member)
{
    if (member->useCount <= 0)
        OZUL_FATAL("Instance corruption (%d)\n", member->useCount - 1);
    member->useCount--;
}

static BitBaseMemberStruct *BitBase_LiveFrom(BitBaseStruct *swarm, BitBaseMemberStruct *member)
{
    while (member && member->removed)
        member = Linked_GetNext(&swarm->members, member);
    return member;
}

int BitBase_GetFirstMember(BitBaseStruct *swarm, BitBaseMemberStruct **member)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(member);
    Mutex_Lock(swarm->lock, OZUL_HERE);
    *member = BitBase_LiveFrom(swarm, Linked_GetFirst(&swarm->members));
    if (*member)
        BitBase_Hold(*member);
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    return *member ? 1 : 0;
}

int BitBase_GetNextMember(BitBaseStruct *swarm, BitBaseMemberStruct **member)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(member);
    OZUL_CHECK_POINTER(*member);
    Mutex_Lock(swarm->lock, OZUL_HERE);
    BitBaseMemberStruct *previous = *member;
    // The held member is never unlinked, so its links are still good.
    *member = BitBase_LiveFrom(swarm, Linked_GetNext(&swarm->members, previous));
    BitBase_Unhold(previous);
    if (*member)
        BitBase_Hold(*member);
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    return *member ? 1 : 0;
}

int BitBase_ReleaseMember(BitBaseStruct *swarm, BitBaseMemberStruct **member)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(member);
    if (!*member)
        return 1;
    Mutex_Lock(swarm->lock, OZUL_HERE);
    BitBase_Unhold(*member);
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    *member = nullptr;
    return 1;
}

int BitBaseMember_GetPeer(BitBaseMemberStruct *member, BitPeerStruct **peer)
{
    OZUL_CHECK_POINTER(member);
    OZUL_CHECK_POINTER(peer);
    *peer = member->peer;
    return 1;
}

int BitBase_GetMemberCount(BitBaseStruct *swarm, int32_t *count)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(count);
    *count = Linked_GetCount(&swarm->members);
    return 1;
}

static int BitBase_AllowLocal(BitBaseStruct *swarm)
{
    int32_t allow = 0;
    ManagerStruct *manager = BitBase_Manager(swarm);
    if (manager)
        Manager_GetAllowLocalIP(manager, &allow);
    return allow;
}

int BitBase_FindMember(BitBaseStruct *swarm, const uint8_t *address, int32_t port, BitBaseMemberStruct **member)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(address);
    OZUL_CHECK_POINTER(member);
    *member = nullptr;
    int32_t matchPort = BitBase_AllowLocal(swarm);
    Mutex_Lock(swarm->lock, OZUL_HERE);
    for (BitBaseMemberStruct *walk = Linked_GetFirst(&swarm->members); walk;
         walk = Linked_GetNext(&swarm->members, walk)) {
        if (walk->removed || BitBase_PeerState(walk->peer) == BITPEER_STATE_FAILURE)
            continue;
        if (std::memcmp(walk->address, address, 4) != 0 || (matchPort && walk->port != port))
            continue;
        BitBase_Hold(walk);
        *member = walk;
        break;
    }
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    return *member ? 1 : 0;
}

int BitBase_RemoveMember(BitBaseStruct *swarm, BitBaseMemberStruct *member)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(member);
    Mutex_Lock(swarm->lock, OZUL_HERE);
    if (!member->removed) {
        uint64_t counts[BITBASE_TOTAL_COUNT] = {};
        BitBase_PeerByteCounts(member->peer, counts);
        for (int32_t i = 0; i < BITBASE_TOTAL_COUNT; i++)
            swarm->removedTotals[i] += counts[i];
        member->removed = 1;
    }
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    return 1;
}

int BitBase_ReapMembers(BitBaseStruct *swarm, int32_t force)
{
    BitBase_Check(swarm);
    BitBaseMemberStruct *freed = nullptr; // unlinked under the lock, destroyed after it
    Mutex_Lock(swarm->lock, OZUL_HERE);
    BitBaseMemberStruct *walk = Linked_GetFirst(&swarm->members);
    while (walk) {
        BitBaseMemberStruct *next = Linked_GetNext(&swarm->members, walk);
        if (walk->useCount < 0)
            OZUL_FATAL("Instance corruption (%d)\n", walk->useCount);
        TransportStruct *transport = walk->peer ? walk->peer->transport : nullptr;
        if (walk->removed && (force || (walk->useCount == 0 && !(transport && Transport_IsWaiting(transport))))) {
            Linked_Unlink(&swarm->members, walk);
            walk->links.next = freed;
            freed = walk;
        }
        walk = next;
    }
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    while (freed) {
        BitBaseMemberStruct *next = freed->links.next;
        BitPeer_Destroy(&freed->peer);
        Memory_Free(freed, sizeof(BitBaseMemberStruct), OZUL_HERE);
        freed = next;
    }
    return 1;
}

// ---- Admitting -------------------------------------------------------------------------

static int BitBase_AtHardLimit(BitBaseStruct *swarm)
{
    int32_t count = Linked_GetCount(&swarm->members);
    if (swarm->hardLimit != 0 && count >= swarm->hardLimit) {
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Too many connected peers (%d >= %d)", count,
                    swarm->hardLimit);
        return 1;
    }
    return 0;
}

// A second connection from an address already in the swarm: refused while the
// first is past its handshake's start, else it replaces the first.
static int BitBase_ResolveDuplicate(BitBaseStruct *swarm, const uint8_t *address, int32_t port)
{
    BitBaseMemberStruct *existing = nullptr;
    if (!BitBase_FindMember(swarm, address, port, &existing))
        return 1;
    BitPeerStruct *old = existing->peer;
    int32_t state = BitBase_PeerState(old);
    int ok = 1;
    if (state >= BITPEER_STATE_SELECT && state <= BITPEER_STATE_GOOD) {
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Already connected [%ipv4:%d] [%d:%s]", address, port, state,
                    BitPeer_GetStateName(state));
        ok = 0;
    } else {
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Overriding existing connection [%ipv4:%d] [%d:%s]\n", address,
                    port, state, BitPeer_GetStateName(state));
        BitBase_ClosePeer(old, "Connect override", 1);
        BitBase_RemoveMember(swarm, existing);
    }
    BitBase_ReleaseMember(swarm, &existing);
    return ok;
}

// The candidate-list entry of an admitted peer: created for a peer we had not
// heard of, refused when the address is blocked or filtered, else pending.
static int BitBase_ClaimAddress(BitBaseStruct *swarm, const uint8_t *address, int32_t port)
{
    if (!swarm->addresses)
        return 1;
    IPListMemberStruct *entry = nullptr;
    if (!IPList_Find(swarm->addresses, &entry, IPLIST_KIND_PEER, address, port)) {
        if (!IPList_Add(swarm->addresses, &entry, address, port) || !entry)
            return 1; // an address the list does not keep (full list) is still a peer
        IPList_SetMemberSource(entry, IPLIST_SOURCE_SWARM);
    }
    int32_t state = 0;
    IPList_GetMemberState(entry, &state);
    if (state == IPLIST_STATE_FILTERED || state == IPLIST_STATE_REFUSED) {
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "This peer has been blocked or filtered");
        return 0;
    }
    IPList_SetMemberState(swarm->addresses, entry, IPLIST_STATE_PENDING);
    return 1;
}

int BitBase_AddPeer(BitBaseStruct *swarm, BitPeerStruct *peer)
{
    BitBase_Check(swarm);
    OZUL_CHECK_OBJECT(peer, BitPeerTag);
    if (BitBase_AtHardLimit(swarm))
        return 0;
    uint8_t address[4] = {};
    int32_t port = 0;
    BitBase_PeerAddress(peer, address, &port);
    if (!BitBase_ResolveDuplicate(swarm, address, port) || !BitBase_ClaimAddress(swarm, address, port))
        return 0;
    BitBase_PeerSetState(peer, BITPEER_STATE_CONTACT);
    if (!peer->download)
        BitPeer_SetParent(peer, swarm->download);
    BitBase_PeerTakeSettings(swarm, peer);
    auto *member = static_cast<BitBaseMemberStruct *>(Memory_Alloc(sizeof(BitBaseMemberStruct), OZUL_HERE));
    std::memcpy(member->address, address, 4);
    member->port = port;
    member->peer = peer;
    member->useCount = 1;
    int32_t incoming = BitBase_PeerIncoming(peer);
    Mutex_Lock(swarm->lock, OZUL_HERE);
    (incoming ? swarm->connectionsIn : swarm->connectionsOut)++;
    if (BitBaseMemberStruct *first = Linked_GetFirst(&swarm->members))
        Linked_InsertBefore(&swarm->members, first, member);
    else
        Linked_Append(&swarm->members, member);
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    BitBase_ReleaseMember(swarm, &member);
    return 1;
}

// ---- Counters ------------------------------------------------------------------------------

template <typename Visit>
static void BitBase_ForEachLive(BitBaseStruct *swarm, Visit visit)
{
    for (BitBaseMemberStruct *walk = Linked_GetFirst(&swarm->members); walk;
         walk = Linked_GetNext(&swarm->members, walk))
        if (!walk->removed)
            visit(walk);
}

int BitBase_GetConnectionCounts(BitBaseStruct *swarm, uint64_t *in, uint64_t *out)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(in);
    OZUL_CHECK_POINTER(out);
    *in = swarm->connectionsIn;
    *out = swarm->connectionsOut;
    return 1;
}

int BitBase_CountCurrentConnections(BitBaseStruct *swarm, uint64_t *in, uint64_t *out)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(in);
    OZUL_CHECK_POINTER(out);
    *in = *out = 0;
    Mutex_Lock(swarm->lock, OZUL_HERE);
    BitBase_ForEachLive(swarm, [&](BitBaseMemberStruct *member) {
        (BitBase_PeerIncoming(member->peer) ? *in : *out) += 1;
    });
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    return 1;
}

int BitBase_CountConnecting(BitBaseStruct *swarm, int32_t *count)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(count);
    *count = 0;
    Mutex_Lock(swarm->lock, OZUL_HERE);
    BitBase_ForEachLive(swarm, [&](BitBaseMemberStruct *member) {
        if (BitBase_PeerState(member->peer) == BITPEER_STATE_CONTACT)
            (*count)++;
    });
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    return 1;
}

int BitBase_CountUnchoked(BitBaseStruct *swarm, int32_t *count)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(count);
    *count = 0;
    Mutex_Lock(swarm->lock, OZUL_HERE);
    BitBase_ForEachLive(swarm, [&](BitBaseMemberStruct *member) {
        if (!BitBase_PeerChokes(member->peer))
            (*count)++;
    });
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    return 1;
}

int BitBase_GetTotals(BitBaseStruct *swarm, uint64_t *totals)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(totals);
    Mutex_Lock(swarm->lock, OZUL_HERE);
    std::memcpy(totals, swarm->removedTotals, sizeof swarm->removedTotals);
    BitBase_ForEachLive(swarm, [&](BitBaseMemberStruct *member) {
        uint64_t counts[BITBASE_TOTAL_COUNT] = {};
        BitBase_PeerByteCounts(member->peer, counts);
        for (int32_t i = 0; i < BITBASE_TOTAL_COUNT; i++)
            totals[i] += counts[i];
    });
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    return 1;
}

int BitBase_GetStats(BitBaseStruct *swarm, PeerStatsStruct **stats)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(stats);
    *stats = &swarm->stats;
    return 1;
}

int BitBase_GetDownloadSpeeds(BitBaseStruct *swarm, double *current, double *average, double *peak)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(current);
    OZUL_CHECK_POINTER(average);
    OZUL_CHECK_POINTER(peak);
    *current = swarm->currentDownload;
    *average = swarm->averageDownload;
    *peak = swarm->peakDownload;
    return 1;
}

int BitBase_GetUploadSpeeds(BitBaseStruct *swarm, double *current, double *average, double *peak)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(current);
    OZUL_CHECK_POINTER(average);
    OZUL_CHECK_POINTER(peak);
    *current = swarm->currentUpload;
    *average = swarm->averageUpload;
    *peak = swarm->peakUpload;
    return 1;
}

static double BitBase_NonNegative(double value)
{
    return value < 0 ? 0 : value;
}

int BitBase_UpdateSpeeds(BitBaseStruct *swarm)
{
    BitBase_Check(swarm);
    double current[2] = {}, average[2] = {}, peak[2] = {};
    Mutex_Lock(swarm->lock, OZUL_HERE);
    BitBase_ForEachLive(swarm, [&](BitBaseMemberStruct *member) {
        double read = 0, write = 0;
        BitBase_PeerRates(member->peer, 0, &read, &write);
        current[0] += BitBase_NonNegative(read);
        current[1] += BitBase_NonNegative(write);
        BitBase_PeerRates(member->peer, 1, &read, &write);
        average[0] += BitBase_NonNegative(read);
        average[1] += BitBase_NonNegative(write);
        BitBase_PeerRates(member->peer, 2, &read, &write);
        if (read > peak[0])
            peak[0] = read;
        if (write > peak[1])
            peak[1] = write;
    });
    swarm->currentDownload = current[0];
    swarm->currentUpload = current[1];
    swarm->averageDownload = average[0];
    swarm->averageUpload = average[1];
    if (peak[0] > swarm->peakDownload)
        swarm->peakDownload = peak[0];
    if (peak[1] > swarm->peakUpload)
        swarm->peakUpload = peak[1];
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    return 1;
}

// ---- Settings -------------------------------------------------------------------------------

#define BITBASE_SETTER(Name, field)                                                                              \
    int BitBase_##Name(BitBaseStruct *swarm, int32_t value)                                                      \
    {                                                                                                            \
        BitBase_Check(swarm)->field = value;                                                                     \
        return 1;                                                                                                \
    }
#define BITBASE_GETTER(Name, field)                                                                              \
    int BitBase_##Name(BitBaseStruct *swarm, int32_t *value)                                                     \
    {                                                                                                            \
        BitBase_Check(swarm);                                                                                    \
        OZUL_CHECK_POINTER(value);                                                                               \
        *value = swarm->field;                                                                                   \
        return 1;                                                                                                \
    }

BITBASE_SETTER(SetConnectTimeout, connectTimeout)
BITBASE_SETTER(SetConnectInterval, connectInterval)
BITBASE_SETTER(SetKeepAliveInterval, keepAliveInterval)
BITBASE_SETTER(SetSliceTimeout, sliceTimeout)
BITBASE_SETTER(SetValueTimeout, valueTimeout)
BITBASE_SETTER(SetSeedMode, seedMode)
BITBASE_GETTER(GetSeedMode, seedMode)
BITBASE_SETTER(SetSeedingMode, seedingMode)
BITBASE_GETTER(GetSeedingMode, seedingMode)
BITBASE_SETTER(SetSeedDelay, seedDelay)
BITBASE_SETTER(SetHaveSuppression, haveSuppression)
BITBASE_GETTER(GetHaveSuppression, haveSuppression)
BITBASE_SETTER(SetHaveQueueSize, haveQueueSize)
BITBASE_GETTER(GetHaveQueueSize, haveQueueSize)
BITBASE_SETTER(SetChokeHandoff, chokeHandoff)
BITBASE_GETTER(GetChokeHandoff, chokeHandoff)
BITBASE_GETTER(GetCloseSeeds, closeSeeds)
BITBASE_SETTER(SetDebug, debug)
BITBASE_GETTER(GetDebug, debug)
BITBASE_GETTER(GetPieceOrder, pieceOrder)
BITBASE_SETTER(SetMaxPeers, hardLimit)
BITBASE_GETTER(GetMaxPeers, hardLimit)
BITBASE_SETTER(SetRequestsInFlight, requestsInFlight)
BITBASE_GETTER(GetUnchokeOnInterest, unchokeOnInterest)

int BitBase_EnableCloseSeeds(BitBaseStruct *swarm)
{
    BitBase_Check(swarm)->closeSeeds = 1;
    return 1;
}

int BitBase_SetPieceOrder(BitBaseStruct *swarm, int32_t mode)
{
    BitBase_Check(swarm);
    char name[80];
    if (!Piece_GetOrderName(mode, name))
        return 0;
    swarm->pieceOrder = mode;
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "BitBase chunk selection set to %s", name);
    return 1;
}

int BitBase_GetMaxUnchoked(BitBaseStruct *swarm, int32_t *count)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(count);
    *count = swarm->slotCount - 1;
    return 1;
}

// ---- Not yet stepped -----------------------------------------------------------------------

int BitBase_CloseAll(BitBaseStruct *swarm)
{
    BitBase_Check(swarm);
    BitBaseMemberStruct *member = nullptr;
    for (int more = BitBase_GetFirstMember(swarm, &member); more; more = BitBase_GetNextMember(swarm, &member))
        BitBase_ClosePeer(member->peer, "Close all", 0);
    return 1;
}

int BitBase_Process(BitBaseStruct *swarm)
{
    BitBase_Check(swarm);
    BitBaseMemberStruct *member = nullptr;
    for (int more = BitBase_GetFirstMember(swarm, &member); more; more = BitBase_GetNextMember(swarm, &member)) {
        if (BitBase_PeerState(member->peer) >= BITPEER_STATE_FAILURE)
            BitBase_RemoveMember(swarm, member);
        else if (!swarm->active)
            BitBase_ClosePeer(member->peer, "Paused", 0);
    }
    BitBase_UpdateSpeeds(swarm);
    BitBase_ReapMembers(swarm, 0);
    return 1;
}

int BitBase_SendToAll(BitBaseStruct *swarm, int32_t, BitPeerStruct *)
{
    BitBase_Check(swarm);
    return 1;
}

