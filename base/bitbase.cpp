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
#include "base/slice.h"
#include "runtime/random.h"
#include "base/trnsport.h"
#include "base/webbase.h"
#include "runtime/bitfield.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/thread.h"

// Keeps the peer connections of one download: it dials and admits peers, steps their handshakes
// and traffic, applies time-outs, decides who is unchoked and adds up speeds and piece
// availability. BitBase_Process is the recurring pass that drives this, and BitBase_SetParent has
// to run first to supply the content and the address list. Peers sit in a linked list of members
// guarded by swarm->lock. A member taken from the list is held by a use count, and removal has two
// steps: BitBase_RemoveMember marks it, and BitBase_ReapMembers later unlinks it and destroys its
// peer.
static const char OzulModulePath[] = ".\\base\\bitbase";

const char BitBaseTag[] = "BitBaseStruct:.\\base\\bitbase";
const char BitBaseMemberListTag[] = "BitBaseMemberStructLinked:.\\base\\bitbase";

// Returns the swarm it checked, so the setter macro can check and assign in a single expression.
static BitBaseStruct *BitBase_Check(BitBaseStruct *swarm)
{
    OZUL_CHECK_OBJECT(swarm, BitBaseTag);
    return swarm;
}

// The download joins its manager after the swarm exists, so the manager is looked
// up when needed rather than copied once.
static ManagerStruct *BitBase_Manager(BitBaseStruct *swarm)
{
    ManagerStruct *manager = nullptr;
    if (swarm->download)
        Base_GetManager(swarm->download, &manager);
    // The stored copy is refreshed on each lookup and is null while the download has no manager,
    // so callers test the result before using it.
    swarm->manager = manager;
    return manager;
}

// ---- Peer access ------------------------------------------------------------------------
// What the swarm reads from and does to a peer, in one place.

// Whether the connection was accepted (a retry of an accepted one dials out again).
static int BitBase_PeerIncoming(BitPeerStruct *peer)
{
    int32_t incoming = 0;
    BitPeer_IsIncoming(peer, &incoming);
    return incoming;
}

// The selector is 0 for current, 1 for average and any other value for peak. Both results are
// zeroed first, so a getter that writes nothing leaves 0.
static void BitBase_PeerRates(BitPeerStruct *peer, int32_t which, double *read, double *write)
{
    *read = *write = 0;
    if (which == 0)
        BitPeer_GetCurrentRates(peer, read, write);
    else if (which == 1)
        BitPeer_GetAverageRates(peer, read, write);
    else
        BitPeer_GetPeakRates(peer, read, write);
}

// Seeding mode, seed delay and the requests-in-flight limit go to every new peer.
static void BitBase_PeerTakeSettings(BitBaseStruct *swarm, BitPeerStruct *peer)
{
    BitPeer_SetPeerSeedMode(peer, swarm->seedingMode);
    BitPeer_SetPeerSeedDelay(peer, swarm->seedDelay);
    BitPeer_SetMaxSentRequests(peer, swarm->requestsInFlight);
}

// The code is compared with the values in BitBaseTransportOrder, so it can be passed straight on
// as the `after` argument of BitBase_NextTransport. A code of 0 would start that order from the
// beginning.
static int32_t BitBase_PeerTransportKind(BitPeerStruct *peer)
{
    int32_t code = 0;
    BitPeer_GetTransportCode(peer, &code);
    return code;
}

// 1 when input is buffered; *ok 0 when the receive failed.
static int BitBase_PeerHasInput(BitPeerStruct *peer, int *ok)
{
    *ok = BitPeer_Poll(peer);
    // HasInput is asked only after a successful poll. A return of 0 therefore means either nothing
    // has arrived yet or the receive failed, and *ok tells the two apart.
    return *ok && BitPeer_HasInput(peer);
}

// What the time-outs and the choke evaluation compare.
struct BitBasePeerTimes {
    // Times are in seconds on the clock of Time_GetSeconds, since the callers subtract them from
    // it. The two request counts are queue sizes: what we asked of the peer, and what the peer
    // asked of us.
    double lastMessage, lastBlockReceived, lastBlockSent, lastBlockWritten, ourUnchokeTime;
    uint64_t bytesReceived;
    int32_t ourRequests, remoteRequests;
};

static void BitBase_PeerTimes(BitPeerStruct *peer, BitBasePeerTimes *times)
{
    times->lastMessage = peer->lastMessageTime;
    times->lastBlockReceived = peer->lastBlockReceived;
    times->lastBlockSent = peer->lastBlockSent;
    times->lastBlockWritten = peer->lastBlockWritten;
    times->ourUnchokeTime = peer->ourUnchokeTime;
    times->bytesReceived = peer->bytesReceived;
    BitPeer_GetQueueSizes(peer, &times->ourRequests, &times->remoteRequests);
}

static void BitBase_MarkConnected(BitBaseStruct *swarm, BitPeerStruct *peer)
{
    uint8_t address[4];
    int32_t port = 0;
    BitPeer_GetPeerAddress(peer, address, &port);
    // The peer may have no entry here, because BitBase_ClaimAddress also admits peers the list
    // would not take. In that case there is nothing to mark.
    IPListMemberStruct *entry = nullptr;
    if (swarm->addresses && IPList_Find(swarm->addresses, &entry, IPLIST_KIND_PEER, address, port))
        IPList_MarkConnected(swarm->addresses, entry);
}

// ---- Life cycle ------------------------------------------------------------------

int BitBase_AllocUnchokeSlots(BitBaseStruct *swarm, int32_t count)
{
    // Sizes the array the choke evaluation fills. The last slot is reserved for the randomly
    // picked peer and the ones before it are the regular slots. A count below 1 is refused and
    // leaves the present array in place.
    BitBase_Check(swarm);
    if (count < 1)
        return 0;
    if (swarm->unchokeSlots && swarm->slotCount == count)
        return 1;
    if (swarm->unchokeSlots)
        Memory_Free(swarm->unchokeSlots, sizeof(BitBaseMemberStruct *) * swarm->slotCount, OZUL_HERE);
    swarm->unchokeSlots =
        static_cast<BitBaseMemberStruct **>(Memory_Alloc(sizeof(BitBaseMemberStruct *) * count, OZUL_HERE));
    // slotCount may change only after the old array was freed, because Memory_Free is given the
    // old size computed from it.
    swarm->slotCount = count;
    return 1;
}

// Sets only the fields whose default is not zero. The rest, such as active and removedTotals, rely
// on Memory_Alloc returning zeroed memory, and so does BitBase_AllocUnchokeSlots, which reads
// unchokeSlots before anything was stored there. Time-outs and intervals are in seconds.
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
    // Closes the peers if the swarm is still active; on an inactive swarm it returns at once. It
    // has to come before the lock is taken, because it locks by itself.
    BitBase_SetActive(swarm, 0);
    Mutex_Lock(swarm->lock, OZUL_HERE);
    for (BitBaseMemberStruct *member = Linked_GetFirst(&swarm->members); member;
         member = Linked_GetNext(&swarm->members, member)) {
        // A member still held is reported but freed all the same by the forced reap below, so no
        // walk over the members may be under way. The pointer is cut to its low 32 bits to fit the
        // %.8X format.
        if (member->useCount != 0)
            Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "BitBase member instance still in use (%d:%.8X)",
                        member->useCount, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(member)));
        // Set directly instead of through BitBase_RemoveMember: the byte totals are about to
        // disappear with the swarm, so nothing is added to them.
        member->removed = 1;
    }
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    // BitBase_ReapMembers takes the lock itself, so it runs after the unlock above and before the
    // mutex is destroyed.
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

// Ties the swarm to its download, once only; a second call is fatal. Content, tracker and address
// list are copied from the download here, so they must exist by now. The manager is not copied, as
// it may be set later.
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
    // The content is handed the address of the swarm's own record, the same one BitBase_GetStats
    // returns.
    Content_SetSwarmStats(swarm->content, CONTENT_SOURCE_PEER, &swarm->stats);
    return 1;
}

int BitBase_SetActive(BitBaseStruct *swarm, int32_t active)
{
    BitBase_Check(swarm);
    // Reduced to 0 or 1 so the comparison with the stored flag works for any non-zero argument:
    // passing 5 to an active swarm counts as no change.
    active = active ? 1 : 0;
    Mutex_Lock(swarm->lock, OZUL_HERE);
    if (swarm->active == active) {
        Mutex_Unlock(swarm->lock, OZUL_HERE);
        return 1;
    }
    if (active) {
        // A fresh start clears what earlier attempts left in the address list. It also clears
        // seedModeEntered, so a download that is already complete goes through the seed mode entry
        // again.
        if (swarm->addresses)
            IPList_ResetStates(swarm->addresses);
        swarm->seedModeEntered = 0;
    }
    swarm->active = active;
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    // Done after the unlock, because BitBase_CloseAll walks with BitBase_GetFirstMember, which
    // takes the lock itself. The flag is already 0 by then, so a pass that starts now dials
    // nobody.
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
    // Falls back to "Unmapped" both when there is no content yet and when its name is still empty,
    // so log lines have a name in front.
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
    // The text goes through statusText first, so what is printed is cut to the same length as what
    // is stored. The alert shows at most the first ten characters of the content name.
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
    // The count is a plain integer, so holding and unholding are done with swarm->lock taken. A
    // new member that is not linked yet is the exception: BitBase_AddPeer simply starts its count
    // at 1.
    member->useCount++;
}

static void BitBase_Unhold(BitBaseMemberStruct *member)
{
    // A count already at 0 means a release without a matching hold. It is fatal because a later
    // reap could free a member somebody still uses. The message shows the value the count would
    // have reached, such as -1.
    if (member->useCount <= 0)
        OZUL_FATAL("Instance corruption (%d)\n", member->useCount - 1);
    member->useCount--;
}

// Skips members marked removed, starting with the given one, and returns null at the end of the
// list. The caller holds the lock.
static BitBaseMemberStruct *BitBase_LiveFrom(BitBaseStruct *swarm, BitBaseMemberStruct *member)
{
    while (member && member->removed)
        member = Linked_GetNext(&swarm->members, member);
    return member;
}

// Starts a walk that does not keep the lock between steps. The member returned is held, and
// BitBase_GetNextMember passes the hold on to the next one. A walk that runs to its end leaves
// nothing held; one that stops early has to call BitBase_ReleaseMember.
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
    // The hold on the previous member is dropped only after its link was followed, and under the
    // same lock. Released earlier, it could be reaped and the link read from freed memory. The
    // previous member may have been marked removed meanwhile; the walk still goes on from it.
    BitBase_Unhold(previous);
    if (*member)
        BitBase_Hold(*member);
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    return *member ? 1 : 0;
}

// Gives up a hold and clears the caller's pointer, so a second release through the same variable
// does nothing.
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

// Counts list entries, so a member marked removed is included until BitBase_ReapMembers unlinks
// it. The live counters below leave such members out.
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

// Looks for a connection to the same address that has neither failed nor been removed, and returns
// it held, so the caller must release it. Ports normally do not matter: two ports on one address
// count as the same peer. When the manager allows local addresses the port has to match as well,
// which lets several peers share one address.
int BitBase_FindMember(BitBaseStruct *swarm, const uint8_t *address, int32_t port, BitBaseMemberStruct **member)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(address);
    OZUL_CHECK_POINTER(member);
    *member = nullptr;
    // Asked before the lock is taken, so the manager is not called while the swarm is locked.
    int32_t matchPort = BitBase_AllowLocal(swarm);
    Mutex_Lock(swarm->lock, OZUL_HERE);
    for (BitBaseMemberStruct *walk = Linked_GetFirst(&swarm->members); walk;
         walk = Linked_GetNext(&swarm->members, walk)) {
        if (walk->removed || BitPeer_GetState(walk->peer) == BITPEER_STATE_FAILURE)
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

// Marks a member as gone but leaves it linked, so a walk standing on it can continue. Freeing is
// left to BitBase_ReapMembers.
int BitBase_RemoveMember(BitBaseStruct *swarm, BitBaseMemberStruct *member)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(member);
    Mutex_Lock(swarm->lock, OZUL_HERE);
    // The test makes a repeated removal harmless. The peer's bytes move into removedTotals under
    // the same lock that sets the mark, so BitBase_GetTotals sees them exactly once: a peer with
    // 100 bytes counts as live before and as removed after, and the sum stays the same.
    if (!member->removed) {
        uint64_t counts[BITBASE_TOTAL_COUNT] = {};
        BitPeer_GetByteCounts(member->peer, counts);
        for (int32_t i = 0; i < BITBASE_TOTAL_COUNT; i++)
            swarm->removedTotals[i] += counts[i];
        member->removed = 1;
    }
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    return 1;
}

// Frees members marked removed. Without force, a member stays as long as somebody holds it or its
// transport is still waiting, and a later call tries again. With force both conditions are
// ignored, which only the cleanup of the swarm uses here.
int BitBase_ReapMembers(BitBaseStruct *swarm, int32_t force)
{
    BitBase_Check(swarm);
    BitBaseMemberStruct *freed = nullptr; // unlinked under the lock, destroyed after it
    Mutex_Lock(swarm->lock, OZUL_HERE);
    BitBaseMemberStruct *walk = Linked_GetFirst(&swarm->members);
    while (walk) {
        // Read first, because links.next is overwritten below when this member moves to the freed
        // chain.
        BitBaseMemberStruct *next = Linked_GetNext(&swarm->members, walk);
        if (walk->useCount < 0)
            OZUL_FATAL("Instance corruption (%d)\n", walk->useCount);
        TransportStruct *transport = walk->peer ? walk->peer->transport : nullptr;
        if (walk->removed && (force || (walk->useCount == 0 && !(transport && Transport_IsWaiting(transport))))) {
            Linked_Unlink(&swarm->members, walk);
            // Once unlinked, the member no longer needs its list link, so the link serves to chain
            // the members to be freed and no extra memory is needed.
            walk->links.next = freed;
            freed = walk;
        }
        walk = next;
    }
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    while (freed) {
        BitBaseMemberStruct *next = freed->links.next;
        // The member owns its peer from the moment BitBase_AddPeer succeeded, so the peer is
        // destroyed together with it.
        BitPeer_Destroy(&freed->peer);
        Memory_Free(freed, sizeof(BitBaseMemberStruct), OZUL_HERE);
        freed = next;
    }
    return 1;
}

// ---- Admitting -------------------------------------------------------------------------

static int BitBase_AtHardLimit(BitBaseStruct *swarm)
{
    // A hardLimit of 0 means no limit. Otherwise the limit itself is the highest count allowed:
    // with 50 set, the 50th peer gets in and the 51st is refused. Removed members not yet reaped
    // take up room too.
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
    int32_t state = BitPeer_GetState(old);
    int ok = 1;
    // States are compared as numbers, so this depends on the handshake states lying between SELECT
    // and GOOD. A peer still in CONTACT falls outside the range and is replaced.
    if (state >= BITPEER_STATE_SELECT && state <= BITPEER_STATE_GOOD) {
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Already connected [%ipv4:%d] [%d:%s]", address, port, state,
                    BitPeer_GetStateName(state));
        ok = 0;
    } else {
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Overriding existing connection [%ipv4:%d] [%d:%s]\n", address,
                    port, state, BitPeer_GetStateName(state));
        BitPeer_Close(old, "Connect override", 1);
        // Marked at once rather than on the next pass, so that BitBase_FindMember no longer
        // returns the old connection. The hold taken by the lookup keeps the peer alive until the
        // release below.
        BitBase_RemoveMember(swarm, existing);
    }
    BitBase_ReleaseMember(swarm, &existing);
    return ok;
}

// The candidate-list entry of an admitted peer: created for a peer we had not
// heard of, refused when the address is blocked or filtered, else pending.
static int BitBase_ClaimAddress(BitBaseStruct *swarm, const uint8_t *address, int32_t port)
{
    // Without an address list there is nothing to check or record, and the peer is accepted.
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

// Admits a connected or connecting peer as a member. On 1 the swarm owns the peer. On 0 no member
// was made and the peer still belongs to the caller, as BitBase_Connect shows by destroying it.
int BitBase_AddPeer(BitBaseStruct *swarm, BitPeerStruct *peer)
{
    BitBase_Check(swarm);
    OZUL_CHECK_OBJECT(peer, BitPeerTag);
    if (BitBase_AtHardLimit(swarm))
        return 0;
    uint8_t address[4] = {};
    int32_t port = 0;
    BitPeer_GetPeerAddress(peer, address, &port);
    if (!BitBase_ResolveDuplicate(swarm, address, port) || !BitBase_ClaimAddress(swarm, address, port))
        return 0;
    // CONTACT is where BitBase_HandshakePhase begins, for accepted and outgoing connections alike.
    BitPeer_SetState(peer, BITPEER_STATE_CONTACT);
    // A peer from BitBase_Connect already has its parent; one that arrives without a download gets
    // it here.
    if (!peer->download)
        BitPeer_SetParent(peer, swarm->download);
    BitBase_PeerTakeSettings(swarm, peer);
    auto *member = static_cast<BitBaseMemberStruct *>(Memory_Alloc(sizeof(BitBaseMemberStruct), OZUL_HERE));
    std::memcpy(member->address, address, 4);
    member->port = port;
    member->peer = peer;
    // Starts held, so the member cannot be reaped between being linked and the end of this
    // function. The release at the end brings the count to 0.
    member->useCount = 1;
    int32_t incoming = BitBase_PeerIncoming(peer);
    Mutex_Lock(swarm->lock, OZUL_HERE);
    (incoming ? swarm->connectionsIn : swarm->connectionsOut)++;
    // New members go to the front. A walk already under way moves only forward and does not meet
    // them; the next walk starts with them.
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
    // Visits the members not marked removed. It does not lock, so the caller must hold swarm->lock
    // for the whole walk, and the visitor must not unlink members or call functions that start a
    // locked walk of their own.
    for (BitBaseMemberStruct *walk = Linked_GetFirst(&swarm->members); walk;
         walk = Linked_GetNext(&swarm->members, walk))
        if (!walk->removed)
            visit(walk);
}

// Counts admissions since the swarm was created, as added up in BitBase_AddPeer, so they do not
// fall when peers leave.
int BitBase_GetConnectionCounts(BitBaseStruct *swarm, uint64_t *in, uint64_t *out)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(in);
    OZUL_CHECK_POINTER(out);
    *in = swarm->connectionsIn;
    *out = swarm->connectionsOut;
    return 1;
}

// Counts the live members by their present direction. An accepted peer that BitBase_RetryPeer
// dials again moves to the outgoing side here, while the lifetime counter keeps it as incoming.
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
        if (BitPeer_GetState(member->peer) == BITPEER_STATE_CONTACT)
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
        if (!BitPeer_IsChoking(member->peer))
            (*count)++;
    });
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    return 1;
}

// The caller's array needs BITBASE_TOTAL_COUNT entries. The sum is what removed peers left behind
// plus what the live ones report now, taken under one lock so that a peer being removed is neither
// missed nor counted twice.
int BitBase_GetTotals(BitBaseStruct *swarm, uint64_t *totals)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(totals);
    Mutex_Lock(swarm->lock, OZUL_HERE);
    std::memcpy(totals, swarm->removedTotals, sizeof swarm->removedTotals);
    BitBase_ForEachLive(swarm, [&](BitBaseMemberStruct *member) {
        uint64_t counts[BITBASE_TOTAL_COUNT] = {};
        BitPeer_GetByteCounts(member->peer, counts);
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

// Returns what the last BitBase_UpdateSpeeds stored; no peer is asked here.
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

// Keeps a negative rate from lowering the sum of the others: 50, -1 and 30 add up to 80, not 79.
static double BitBase_NonNegative(double value)
{
    return value < 0 ? 0 : value;
}

// Adds up current and average rates over the live peers; index 0 is download and 1 is upload. The
// peak is the highest one of any single peer, not of the sum: peers that peaked at 300 and 500
// give 500. The stored peak only rises, so it outlasts the peer that reached it.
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

// The setters just store the value. Seeding mode, seed delay and requests in flight are handed to
// a peer by BitBase_PeerTakeSettings when it is admitted, so setting them later does not by itself
// pass them to peers already in the swarm. Zero switches off the peer limit and the slice
// time-out.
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
    // The name lookup also validates the mode: one that has no name is refused and the old order
    // stays.
    if (!Piece_GetOrderName(mode, name))
        return 0;
    swarm->pieceOrder = mode;
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "BitBase chunk selection set to %s", name);
    return 1;
}

// Leaves out the last slot, which belongs to the randomly picked peer: 5 slots give 4.
int BitBase_GetMaxUnchoked(BitBaseStruct *swarm, int32_t *count)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(count);
    *count = swarm->slotCount - 1;
    return 1;
}

// ---- Connection types and transport kinds ----------------------------------------------

// Our own obfuscated handshake first, then the standard ones.
static const int32_t BitBaseFlowOrder[] = {BITPEER_FLOW_MUNGE, BITPEER_FLOW_NORMAL, BITPEER_FLOW_PE,
                                           BITPEER_FLOW_PLAINTEXT};
// uTP is tried before the normal transport. Each value is both compared with `after` and tested
// against the allowed mask, so the kinds must be separate bits.
static const int32_t BitBaseTransportOrder[] = {TRANSPORT_UTP, TRANSPORT_NORMAL};

// Used when there is no manager to ask. Plaintext is not among these flows, so without a manager
// it is not tried on outgoing connections.
enum : int32_t {
    BITBASE_DEFAULT_OUTGOING_FLOWS = BITPEER_FLOW_NORMAL | BITPEER_FLOW_MUNGE | BITPEER_FLOW_PE,
    BITBASE_DEFAULT_OUTGOING_TRANSPORTS = TRANSPORT_NORMAL | TRANSPORT_UTP,
};

// The first entry of order after `after` (0: from the start) that the mask allows;
// `count` limits the order (closed content uses only its first type).
static int32_t BitBase_NextAllowed(const int32_t *order, int32_t count, int32_t mask, int32_t after)
{
    // With the default flow mask, `after` 0 gives MUNGE, MUNGE gives NORMAL and NORMAL gives PE.
    // After PE only PLAINTEXT is left, which the mask excludes, so the result is 0: nothing more
    // to try. With a count of 1, MUNGE is the only possible answer.
    int32_t i = 0;
    if (after != 0) {
        while (i < count && order[i] != after)
            i++;
        i++; // an unknown `after` leaves nothing
    }
    for (; i < count; i++)
        if (mask & order[i])
            return order[i];
    return 0;
}

// Returns 0, with *flow 0, once the order is used up. The manager's mask replaces the default.
// Closed content looks only at the first entry of the order, so it gets no connection at all when
// the mask leaves out MUNGE.
int BitBase_NextFlow(BitBaseStruct *swarm, int32_t after, int32_t *flow)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(flow);
    int32_t mask = BITBASE_DEFAULT_OUTGOING_FLOWS;
    if (ManagerStruct *manager = BitBase_Manager(swarm))
        Manager_GetOutgoingFlows(manager, &mask);
    int32_t closed = 0;
    if (swarm->content)
        Content_GetClosed(swarm->content, &closed);
    int32_t count = closed ? 1 : static_cast<int32_t>(sizeof BitBaseFlowOrder / sizeof BitBaseFlowOrder[0]);
    *flow = BitBase_NextAllowed(BitBaseFlowOrder, count, mask, after);
    return *flow ? 1 : 0;
}

int BitBase_NextTransport(BitBaseStruct *swarm, int32_t after, int32_t *kind)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(kind);
    int32_t mask = BITBASE_DEFAULT_OUTGOING_TRANSPORTS;
    if (ManagerStruct *manager = BitBase_Manager(swarm))
        Manager_GetOutgoingTransports(manager, &mask);
    *kind = BitBase_NextAllowed(BitBaseTransportOrder, 2, mask, after);
    return *kind ? 1 : 0;
}

// Contacts the peer over its transport kind, or over the next kinds allowed when one
// cannot even start (uTP while nothing listens on it has no socket to send from);
// the connection type stays, it was never tried.
static int BitBase_ContactPeer(BitBaseStruct *swarm, BitPeerStruct *peer)
{
    // Each failed start moves one step further in the transport order, so the loop ends after at
    // most one attempt per kind. This relies on the code read by BitBase_PeerTransportKind being
    // the one BitPeer_SetTransport last set.
    while (!BitPeer_Contact(peer)) {
        int32_t kind = 0;
        if (!BitBase_NextTransport(swarm, BitBase_PeerTransportKind(peer), &kind))
            return 0;
        BitPeer_SetTransport(peer, kind);
    }
    return 1;
}

// Moves a failed peer on to its next combination: the remaining flows on the present transport
// first, then the next transport with the flows from the start. With the defaults that is MUNGE,
// NORMAL and PE over uTP, then the same three over the normal transport. After the sixth it
// returns 0 and the peer stays closed.
int BitBase_RetryPeer(BitBaseStruct *swarm, BitPeerStruct *peer)
{
    BitBase_Check(swarm);
    OZUL_CHECK_OBJECT(peer, BitPeerTag);
    int32_t flow = 0, kind = 0;
    if (!BitBase_NextFlow(swarm, peer->flow, &flow)) {
        if (!BitBase_NextTransport(swarm, BitBase_PeerTransportKind(peer), &kind) ||
            !BitBase_NextFlow(swarm, 0, &flow))
            return 0;
        BitPeer_SetTransport(peer, kind);
    }
    BitPeer_SetFlow(peer, flow);
    // An accepted connection is retried by dialling out to where it came from, so
    // from now on we are the initiating side.
    peer->incoming = 0;
    return BitBase_ContactPeer(swarm, peer);
}

// ---- Connecting out ----------------------------------------------------------------------

int BitBase_Connect(BitBaseStruct *swarm, const uint8_t *address, int32_t port)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(address);
    if (BitBase_AtHardLimit(swarm))
        return 0;
    BitBaseMemberStruct *existing = nullptr;
    // Only the existence of a connection matters, so the hold is given back at once.
    if (BitBase_FindMember(swarm, address, port, &existing)) {
        BitBase_ReleaseMember(swarm, &existing);
        return 0;
    }
    int32_t flow = 0, kind = 0;
    if (!BitBase_NextFlow(swarm, 0, &flow) || !BitBase_NextTransport(swarm, 0, &kind))
        return 0;
    BitPeerStruct *peer = nullptr;
    BitPeer_Create(&peer);
    BitPeer_OpenLog(peer, address, port);
    BitPeer_SetTransport(peer, kind);
    if (!peer->download)
        BitPeer_SetParent(peer, swarm->download);
    BitPeer_SetFlow(peer, flow);
    // Contact comes first, so a peer that cannot even start does not become a member.
    // BitBase_AddPeer checks the limit and duplicates again and may still refuse. In both cases
    // the peer is ours to destroy; after success it belongs to its member.
    if (!BitBase_ContactPeer(swarm, peer) || !BitBase_AddPeer(swarm, peer)) {
        BitPeer_Destroy(&peer);
        return 0;
    }
    return 1;
}

// The engine-wide bounds on attempts in progress; 0 (with an alert) when one is reached.
static int BitBase_WithinEngineLimits(BitBaseStruct *swarm)
{
    // Without a manager there are no shared limits, and a limit of 0 is off. The comparison is
    // strict: with a limit of 8, a count of 8 passes and 9 stops the attempt.
    ManagerStruct *manager = BitBase_Manager(swarm);
    if (!manager)
        return 1;
    int32_t limit = 0, count = 0;
    Manager_GetConnectingLimit(manager, &limit);
    Manager_CountPeerSlots(manager, &count);
    if (limit != 0 && count > limit) {
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_DETAIL, "Active connects limit hit (%d > %d)", count, limit);
        return 0;
    }
    Manager_GetHandshakeCountLimit(manager, &limit);
    Manager_GetHandshakeCount(manager, &count);
    if (limit != 0 && count > limit) {
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_DETAIL, "Handshake connects limit hit (%d > %d)", count, limit);
        return 0;
    }
    return 1;
}

// Dials at most one address per call. The result is 1 whether or not anything was dialled, so it
// tells the caller nothing about success.
int BitBase_ConnectNext(BitBaseStruct *swarm)
{
    BitBase_Check(swarm);
    double now = Time_GetSeconds();
    int32_t count = Linked_GetCount(&swarm->members);
    // An empty swarm tries an address on every pass until one is admitted.
    if (count > 0 && now - swarm->lastConnectAttempt < swarm->connectInterval)
        return 1;
    // Stamped before the remaining tests, so a swarm with members that finds nothing to dial also
    // waits a full connectInterval before it looks again.
    swarm->lastConnectAttempt = now;
    if (swarm->addresses)
        IPList_Expire(swarm->addresses);
    // The active flag is tested here as well, because BitBase_CheckSeedMode, earlier in the same
    // pass, can switch the download off.
    if (!swarm->active || !swarm->addresses || (swarm->hardLimit != 0 && count >= swarm->hardLimit))
        return 1;
    if (!BitBase_WithinEngineLimits(swarm))
        return 1;
    IPListMemberStruct *entry = nullptr;
    if (!IPList_GetPending(swarm->addresses, &entry) || !entry)
        return 1;
    uint8_t address[4] = {};
    int32_t port = 0;
    IPList_GetMemberAddress(entry, address, &port);
    if (!BitBase_Connect(swarm, address, port))
        IPList_SetMemberState(swarm->addresses, entry, IPLIST_STATE_IDLE);
    return 1;
}

// ---- The per-peer step ---------------------------------------------------------------------

static void BitBase_FailPhase(BitBaseStruct *swarm, BitPeerStruct *peer, const char *reason)
{
    // Closing comes first because the retry reuses the same peer object for its new connection. If
    // no combination is left, the peer simply stays closed.
    BitPeer_Close(peer, reason, 1);
    BitBase_RetryPeer(swarm, peer);
}

// One handshake phase of a peer in states 1, 4, 5 or 6; the poll after it counts as
// part of the phase.
static void BitBase_HandshakePhase(BitBaseStruct *swarm, BitPeerStruct *peer)
{
    // Takes one step per call: a state set here is acted on in the next pass. An accepted peer
    // waits in CONTACT for its first bytes, an outgoing one until the connection is writable.
    // Either then goes through KEY_EXCHANGE when its flow is PE or PLAINTEXT. The reason text is
    // kept up to date so that a failure names the phase it happened in.
    const char *reason = nullptr;
    int ok = 1;
    switch (BitPeer_GetState(peer)) {
    case BITPEER_STATE_CONTACT:
        if (BitBase_PeerIncoming(peer)) {
            reason = "Handshake Phase (Sync)";
            // No input yet is not a failure: ok stays 1 and the peer is looked at again in the
            // next pass.
            int buffered = BitBase_PeerHasInput(peer, &ok);
            if (ok && buffered) {
                if (peer->flow == BITPEER_FLOW_PE || peer->flow == BITPEER_FLOW_PLAINTEXT)
                    BitPeer_SetState(peer, BITPEER_STATE_KEY_EXCHANGE);
                else
                    ok = BitPeer_SyncHandshake(peer);
            }
        } else {
            reason = "Handshake Phase (Write)";
            // Nothing can be read before the connect finished (a uTP connection
            // still connecting reports a read as failed); the connect time-out bounds it.
            if (!BitPeer_Select(peer))
                return;
            BitPeer_SetState(peer, peer->flow == BITPEER_FLOW_PE || peer->flow == BITPEER_FLOW_PLAINTEXT
                                           ? BITPEER_STATE_KEY_EXCHANGE
                                           : BITPEER_STATE_SELECT);
        }
        break;
    case BITPEER_STATE_SELECT:
        reason = "Handshake Phase (Select)";
        ok = BitPeer_StartNegotiate(peer);
        break;
    case BITPEER_STATE_KEY_EXCHANGE:
        reason = "Handshake Phase (KeyExchange)";
        ok = BitPeer_KeyExchangeStep(peer);
        break;
    case BITPEER_STATE_NEGOTIATE: {
        reason = "Handshake Phase (Negotiate)";
        int buffered = BitBase_PeerHasInput(peer, &ok);
        if (ok && buffered) {
            ok = BitPeer_ReceiveHandshake(peer);
            // Receiving may take more than one pass, so the address is marked connected only once
            // the handshake has brought the peer to GOOD.
            if (ok && BitPeer_GetState(peer) == BITPEER_STATE_GOOD)
                BitBase_MarkConnected(swarm, peer);
        }
        break;
    }
    default:
        return;
    }
    // Skipped when the phase itself failed, so that its own reason is the one reported. Otherwise
    // a connection lost during the phase is noticed now rather than one pass later.
    if (ok && !BitPeer_Poll(peer)) {
        ok = 0;
        reason = "Handshake Phase (Read)";
    }
    if (!ok)
        BitBase_FailPhase(swarm, peer, reason);
}

// Steps one peer: handshake peers take one phase, Good ones read and then write. Failures only
// close the peer; BitBase_Process removes it in a later pass when it sees the failed state.
int BitBase_ProcessPeer(BitBaseStruct *swarm, BitBaseMemberStruct *member)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(member);
    BitPeerStruct *peer = member->peer;
    // Queued output goes out before anything else, also during the handshake. The state is read
    // afterwards, so a state changed by the flush is already taken into account.
    BitPeer_Flush(peer);
    int32_t state = BitPeer_GetState(peer);
    if (state >= BITPEER_STATE_FAILURE)
        return 1;
    if (state != BITPEER_STATE_GOOD) {
        BitBase_HandshakePhase(swarm, peer);
        return 1;
    }
    if (!BitPeer_Read(peer)) {
        BitPeer_Close(peer, "Read Handler", 1);
        return 1;
    }
    if (!BitPeer_Write(peer)) {
        BitPeer_Close(peer, "Write Handler", 1);
        return 1;
    }
    // Our requests leave now rather than after the traffic wait and the rest of the
    // next pass. While the remote still has requests with us, a served block stays
    // queued instead: the wait then wakes on writability to serve the next one.
    if (Slice_IsEmpty(peer->remoteRequests))
        BitPeer_Flush(peer);
    // Only a Good peer whose read and write both succeeded gets this far, so connections closed
    // above are not added to the manager's traffic wait.
    ManagerStruct *manager = BitBase_Manager(swarm);
    if (manager && peer->transport)
        Manager_AddTrafficPeer(manager, peer->transport, BitPeer_IsWaiting(peer));
    return 1;
}

// ---- Time-outs and keep-alives ---------------------------------------------------------------

int BitBase_CheckTimeouts(BitBaseStruct *swarm, BitBaseMemberStruct *member, double now)
{
    // Returns 1 when the peer may be processed in this pass and 0 when it was closed or removed.
    // Connecting and handshaking peers are measured by their age since contact, Good ones by how
    // long no block has moved.
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(member);
    BitPeerStruct *peer = member->peer;
    int32_t state = BitPeer_GetState(peer);
    if (state >= BITPEER_STATE_FAILURE) {
        BitBase_RemoveMember(swarm, member);
        return 0;
    }
    // Cut to whole seconds: an age of 19.9 counts as 19 and does not yet reach a connect time-out
    // of 20.
    int32_t age = static_cast<int32_t>(now - peer->contactTime);
    if (state == BITPEER_STATE_CONTACT && age >= swarm->connectTimeout) {
        BitPeer_Close(peer, "Connect timeout", 1);
        int32_t kind = 0;
        if (!BitBase_NextTransport(swarm, BitBase_PeerTransportKind(peer), &kind))
            return 0;
        // A connect time-out says something about the transport and nothing about the flow, so
        // only the transport changes and the flow is kept. BitBase_RetryPeer, by contrast, goes
        // through the flows first.
        BitPeer_SetTransport(peer, kind);
        return BitBase_ContactPeer(swarm, peer);
    }
    // A handshake the remote neither answers nor closes (standard peers wait on our
    // obfuscated handshake, hoping for more) would otherwise hold its handshake slot
    // until the value time-out; it gets the connect time-out and the next type.
    if (state != BITPEER_STATE_CONTACT && state != BITPEER_STATE_GOOD && age >= swarm->connectTimeout) {
        BitBase_FailPhase(swarm, peer, "Handshake timeout");
        return 0;
    }
    // Idle tests start only once the connection is valueTimeout old, so a new peer has time to
    // move its first block. With the default of 300, a peer contacted 299 seconds ago is left
    // alone.
    if (swarm->valueTimeout != 0 && age < swarm->valueTimeout)
        return 1;
    BitBasePeerTimes times{};
    BitBase_PeerTimes(peer, &times);
    // As a seed only sending counts. With the defaults, a peer that has requests waiting is closed
    // when more than 120 seconds passed since the last block we sent: 120 is still fine, 121 is
    // not. Without waiting requests the limit is 300 seconds, and it applies only to peers we have
    // unchoked at some time.
    if (swarm->seedModeEntered) {
        int32_t idle = static_cast<int32_t>(now - times.lastBlockSent);
        if (times.remoteRequests > 0 && swarm->sliceTimeout != 0) {
            if (idle > swarm->sliceTimeout) {
                BitPeer_Log(peer, "No slice activity (seed) in %d/%d secs (%d slices)", age, idle,
                            times.remoteRequests);
                BitPeer_Close(peer, "Slice timeout", 1);
                return 0;
            }
        } else if (times.ourUnchokeTime > 0 && idle > swarm->valueTimeout) {
            BitPeer_Log(peer, "No actual transfer activity (seed) in %d/%d secs", age, idle);
            BitPeer_Close(peer, "Value timeout", 1);
            return 0;
        }
        return 1;
    }
    // While downloading, the test depends on whether we have requests out: if so, the last block
    // received must be recent enough for sliceTimeout; if not, lastBlockWritten is measured
    // against valueTimeout. With a sliceTimeout of 0, a peer that owes us blocks is not closed
    // here.
    if (times.ourRequests > 0 && swarm->sliceTimeout != 0) {
        int32_t idle = static_cast<int32_t>(now - times.lastBlockReceived);
        if (idle > swarm->sliceTimeout) {
            BitPeer_Log(peer, "No slice activity (client) in %d/%d secs (%d slices)", age, idle, times.ourRequests);
            BitPeer_Close(peer, "Slice timeout", 1);
            return 0;
        }
    } else if (times.ourRequests == 0 && swarm->valueTimeout != 0) {
        int32_t idle = static_cast<int32_t>(now - times.lastBlockWritten);
        if (idle > swarm->valueTimeout) {
            BitPeer_Log(peer, "No actual transfer activity (client) in %d/%d secs", age, idle);
            BitPeer_Close(peer, "Value timeout", 1);
            return 0;
        }
    }
    return 1;
}

// Runs once per keepAliveInterval and looks at Good peers only. With the default of 120, a peer
// idle for 130 seconds is sent a keep-alive and one idle for 365 is closed, since 3 x 120 = 360.
// As the check itself runs only every 120 seconds, the close may come later than the limit.
int BitBase_KeepAlive(BitBaseStruct *swarm)
{
    BitBase_Check(swarm);
    double now = Time_GetSeconds();
    if (now - swarm->lastKeepAliveCheck < swarm->keepAliveInterval)
        return 1;
    char name[CONTENT_TEXT_SIZE];
    BitBase_ContentName(swarm, name, sizeof name);
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "%.10s: KeepAlive check (%.2f) %.2f %.2f", name,
                now - swarm->lastKeepAliveCheck, now, swarm->lastKeepAliveCheck);
    swarm->lastKeepAliveCheck = now;
    BitBaseMemberStruct *member = nullptr;
    for (int more = BitBase_GetFirstMember(swarm, &member); more; more = BitBase_GetNextMember(swarm, &member)) {
        BitPeerStruct *peer = member->peer;
        if (BitPeer_GetState(peer) != BITPEER_STATE_GOOD)
            continue;
        BitBasePeerTimes times{};
        BitBase_PeerTimes(peer, &times);
        double idle = now - times.lastMessage;
        if (idle >= 3.0 * swarm->keepAliveInterval)
            BitPeer_Close(peer, "KeepAlive timeout", 1);
        else if (idle >= swarm->keepAliveInterval && !BitPeer_SendKeepAlive(peer))
            BitPeer_Close(peer, "KeepAlive Not OK", 1);
    }
    return 1;
}

int BitBase_CloseAll(BitBaseStruct *swarm)
{
    // Closes the connections but removes no members; BitBase_Process does that when it finds them
    // in a failed state.
    BitBase_Check(swarm);
    BitBaseMemberStruct *member = nullptr;
    for (int more = BitBase_GetFirstMember(swarm, &member); more; more = BitBase_GetNextMember(swarm, &member))
        BitPeer_Close(member->peer, "Close all", 0);
    return 1;
}

// ---- The pass -------------------------------------------------------------------------------

int BitBase_Process(BitBaseStruct *swarm)
{
    // One pass over the swarm. It is also needed while the swarm is inactive, because that is how
    // closed peers are marked and freed.
    BitBase_Check(swarm);
    if (swarm->active) {
        // Seed mode is checked first, so that on the pass where the download completes, the seeds
        // are closed before new peers are dialled and slots are given out.
        BitBase_CheckSeedMode(swarm);
        BitBase_ConnectNext(swarm);
        BitBase_EvaluateChoke(swarm);
        BitBase_KeepAlive(swarm);
    }
    double now = Time_GetSeconds();
    BitBaseMemberStruct *member = nullptr;
    for (int more = BitBase_GetFirstMember(swarm, &member); more; more = BitBase_GetNextMember(swarm, &member)) {
        // A peer that has failed is removed, one in a paused swarm is closed, and any other is
        // processed unless its time-out check says no. A paused peer therefore goes in two steps:
        // closed in one pass, removed in a later one.
        if (BitPeer_GetState(member->peer) >= BITPEER_STATE_FAILURE)
            BitBase_RemoveMember(swarm, member);
        else if (!swarm->active)
            BitPeer_Close(member->peer, "Paused", 0);
        else if (BitBase_CheckTimeouts(swarm, member, now))
            BitBase_ProcessPeer(swarm, member);
    }
    BitBase_UpdateSpeeds(swarm);
    // Comes after the walk, which held each member it stood on. Members marked during this pass
    // can be freed now unless somebody still holds them or their transport is waiting.
    BitBase_ReapMembers(swarm, 0);
    return 1;
}

// ---- Choking ------------------------------------------------------------------------------------

// A peer the evaluation may unchoke: Good, interested, and lacking something we have.
static int BitBase_IsCandidate(BitBaseMemberStruct *member)
{
    BitPeerStruct *peer = member->peer;
    return !member->removed && BitPeer_GetState(peer) == BITPEER_STATE_GOOD && peer->remoteInterested &&
           BitPeer_NeedsPieces(peer);
}

// Seeding: the peer unchoked longer ago is stronger. Downloading: the one that sent more.
static int BitBase_Weaker(BitPeerStruct *a, BitPeerStruct *b, int seeding)
{
    // Seeding, with unchoke times 100 and 250, the peer at 250 is the weaker one because it had
    // its turn more recently. Downloading, 200 bytes received is weaker than 500. Equal values
    // make neither weaker, so a holder keeps its slot in a tie.
    BitBasePeerTimes ta{}, tb{};
    BitBase_PeerTimes(a, &ta);
    BitBase_PeerTimes(b, &tb);
    return seeding ? ta.ourUnchokeTime > tb.ourUnchokeTime : ta.bytesReceived < tb.bytesReceived;
}

// Places a candidate in the weakest regular slot when it is stronger than the holder.
static void BitBase_OfferRegularSlot(BitBaseStruct *swarm, BitBaseMemberStruct *candidate, int seeding)
{
    // With three regular slots whose holders sent us 500, 200 and 900 bytes, a candidate with 300
    // finds slot 1 to be the weakest and replaces it. Whoever is pushed out was weaker than the
    // other holders, so it need not be offered again. Offering each candidate once leaves the
    // strongest ones in the slots.
    int32_t regular = swarm->slotCount - 1;
    BitBaseMemberStruct **slots = swarm->unchokeSlots;
    int32_t weakest = 0;
    // Slots fill from the left: an empty slot 0 is taken directly, and the loop stops at the first
    // empty one after it.
    if (slots[0]) {
        for (int32_t i = 1; i < regular; i++) {
            if (!slots[i] || !BitBase_IsCandidate(slots[i])) {
                weakest = i;
                break;
            }
            if (BitBase_Weaker(slots[i]->peer, slots[weakest]->peer, seeding))
                weakest = i;
        }
    }
    BitBaseMemberStruct *holder = slots[weakest];
    if (!holder || !BitBase_IsCandidate(holder) || BitBase_Weaker(holder->peer, candidate->peer, seeding))
        slots[weakest] = candidate;
}

static int BitBase_HoldsSlot(BitBaseStruct *swarm, BitBaseMemberStruct *member)
{
    for (int32_t i = 0; i < swarm->slotCount; i++)
        if (swarm->unchokeSlots[i] == member)
            return 1;
    return 0;
}

static int BitBase_WeHaveEverything(BitBaseStruct *swarm)
{
    BitFieldStruct *have = nullptr;
    if (!swarm->content || !Content_GetBitField(swarm->content, &have) || !have)
        return 0;
    int32_t size = 0;
    BitField_GetSize(have, &size);
    // An empty bit field must not pass for a complete download, hence the size test.
    return size > 0 && BitField_IsFull(have);
}

// Decides anew who is unchoked. One candidate picked at random takes the last slot and the others
// compete for the regular ones. Then unchoked peers without a slot are choked and the slot holders
// unchoked. A peer that cannot be sent its message is closed.
int BitBase_EvaluateChoke(BitBaseStruct *swarm)
{
    BitBase_Check(swarm);
    double now = Time_GetSeconds();
    // lastEvaluation is not touched on these returns. A swarm that stood empty past the interval
    // therefore evaluates on the first pass that finds a member.
    if (!swarm->active || now - swarm->lastEvaluation < swarm->evaluationInterval ||
        Linked_GetCount(&swarm->members) == 0)
        return 1;
    BitBase_Log(swarm, "Unchoke check (%.2f) %.2f %d : %d", now - swarm->lastEvaluation, now,
                swarm->evaluationInterval, swarm->slotCount);
    swarm->lastEvaluation = now;
    // Slots take no hold on their members, and a member may have been reaped since the last
    // evaluation, so the old pointers are cleared without being looked at.
    std::memset(swarm->unchokeSlots, 0, sizeof(BitBaseMemberStruct *) * swarm->slotCount);
    int seeding = BitBase_WeHaveEverything(swarm);

    // Held until the last message is handed over: the candidates counted here have to be the ones
    // walked below, and the members in the slots must not be reaped meanwhile.
    Mutex_Lock(swarm->lock, OZUL_HERE);
    int32_t unchoked = 0, candidates = 0;
    BitBase_ForEachLive(swarm, [&](BitBaseMemberStruct *member) {
        if (BitPeer_GetState(member->peer) == BITPEER_STATE_GOOD && !BitPeer_IsChoking(member->peer))
            unchoked++;
        if (BitBase_IsCandidate(member))
            candidates++;
    });
    RandomStruct *random = nullptr;
    if (swarm->download)
        Base_GetRandom(swarm->download, &random);
    // With 5 candidates and a random value of 13 the pick is 3, so the fourth candidate in the
    // list gets the last slot. Testing the count first avoids a division by zero. Without a random
    // source the pick is 0, the first candidate.
    int32_t pick = candidates > 0 && random ? static_cast<int32_t>(Random_Next(random) % candidates) : 0;
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL,
                "Potentially %d members (%d total, %d unchoked, %d max) evaluated, opportunistically unchoking "
                "member %d",
                candidates, Linked_GetCount(&swarm->members), unchoked, swarm->slotCount, pick);
    int32_t k = 0;
    BitBase_ForEachLive(swarm, [&](BitBaseMemberStruct *member) {
        if (!BitBase_IsCandidate(member))
            return;
        // k counts candidates from 1 and pick counts from 0, hence the + 1. The picked member does
        // not compete for a regular slot as well, so it cannot occupy two.
        if (++k == pick + 1)
            swarm->unchokeSlots[swarm->slotCount - 1] = member;
        else
            BitBase_OfferRegularSlot(swarm, member, seeding);
    });
    // Chokes go out before unchokes. A peer that keeps its slot is passed over here, so it is not
    // choked and unchoked again in the same evaluation.
    BitBase_ForEachLive(swarm, [&](BitBaseMemberStruct *member) {
        BitPeerStruct *peer = member->peer;
        if (BitPeer_GetState(peer) == BITPEER_STATE_GOOD && !BitPeer_IsChoking(peer) &&
            !BitBase_HoldsSlot(swarm, member) && !BitPeer_SendChokeState(peer, 0))
            BitPeer_Close(peer, "Choke Evaluation", 1);
    });
    for (int32_t i = 0; i < swarm->slotCount; i++) {
        BitBaseMemberStruct *member = swarm->unchokeSlots[i];
        if (member && BitPeer_GetState(member->peer) == BITPEER_STATE_GOOD &&
            !BitPeer_SendChokeState(member->peer, 1))
            BitPeer_Close(member->peer, "Eval Unchoke", 1);
    }
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    return 1;
}

// ---- Availability ------------------------------------------------------------------------------

int BitBase_Scarcity(BitBaseStruct *swarm, uint8_t *counts, int32_t count)
{
    // Counts for each piece how many live members have it, in whatever state they are. A member
    // whose field has a different size makes the call return 0, with the counts then only partly
    // filled.
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(counts);
    if (count < 0)
        return 0;
    std::memset(counts, 0, static_cast<size_t>(count));
    int result = 1;
    Mutex_Lock(swarm->lock, OZUL_HERE);
    for (BitBaseMemberStruct *walk = Linked_GetFirst(&swarm->members); walk && result;
         walk = Linked_GetNext(&swarm->members, walk)) {
        if (walk->removed)
            continue;
        BitFieldStruct *field = walk->peer->remoteHave;
        int32_t size = 0;
        BitField_GetSize(field, &size);
        if (size != count) {
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Scarcity failed on bit comparision (%d != %d)", size,
                        count);
            result = 0;
            break;
        }
        if (BitField_IsEmpty(field))
            continue;
        // For a peer that has all pieces the single test replaces a lookup per piece.
        int full = BitField_IsFull(field);
        int over = 0;
        for (int32_t i = 0; i < count; i++)
            if (full || BitField_IsSet(field, i))
                over |= ++counts[i] > BITBASE_SCARCITY_HALVE_ABOVE;
        // One peer adds at most 1 to a count, so testing after each peer catches a count as soon
        // as it is one past the bound. The whole array is passed on, not just the piece that went
        // over, so all pieces are treated alike.
        if (over)
            WebBase_HalveScarcity(counts, count);
    }
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    return result;
}

int BitBase_Density(BitBaseStruct *swarm, int32_t count, int32_t *have, int32_t *fetch)
{
    // Fills two arrays of `count` entries, which must equal the piece count of the content;
    // without content only 0 is accepted. Only Good peers are counted.
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(have);
    OZUL_CHECK_POINTER(fetch);
    int32_t pieces = 0;
    if (swarm->content)
        Content_GetPieceCount(swarm->content, &pieces);
    if (count != pieces) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Invalid lengths for density [%d != %d]", count, pieces);
        return 0;
    }
    std::memset(have, 0, sizeof(int32_t) * static_cast<size_t>(count));
    std::memset(fetch, 0, sizeof(int32_t) * static_cast<size_t>(count));
    Mutex_Lock(swarm->lock, OZUL_HERE);
    BitBase_ForEachLive(swarm, [&](BitBaseMemberStruct *member) {
        BitPeerStruct *peer = member->peer;
        if (BitPeer_GetState(peer) != BITPEER_STATE_GOOD)
            return;
        int32_t first = -1;
        // Each peer adds to at most one piece in fetch, that of the first request we have out with
        // it, however many more are queued.
        if (Slice_GetFirstIndex(peer->ourRequests, &first) && first >= 0 && first < count)
            fetch[first]++;
        // Counts, not flags: the availability bar shades a piece by how many hold it.
        for (int32_t i = 0; i < count; i++)
            if (BitField_IsSet(peer->remoteHave, i))
                have[i]++;
    });
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    return 1;
}

// Counts the pieces available from us and the Good peers together. With no content the count is 0
// and the call still succeeds; for a complete download it is simply the full size, and no peer is
// looked at.
int BitBase_GetSwarmBitField(BitBaseStruct *swarm, int32_t *count)
{
    BitBase_Check(swarm);
    OZUL_CHECK_POINTER(count);
    *count = 0;
    BitFieldStruct *have = nullptr;
    if (!swarm->content || !Content_GetBitField(swarm->content, &have) || !have)
        return 1;
    if (BitBase_WeHaveEverything(swarm))
        return BitField_GetSize(have, count);
    int32_t size = 0;
    BitField_GetSize(have, &size);
    BitField_SetSize(swarm->swarmField, size);
    // Starts from our own pieces and adds each peer's to them. The walk ends early once the field
    // is full, as further peers cannot add anything.
    BitField_Copy(swarm->swarmField, have);
    Mutex_Lock(swarm->lock, OZUL_HERE);
    for (BitBaseMemberStruct *walk = Linked_GetFirst(&swarm->members); walk && !BitField_IsFull(swarm->swarmField);
         walk = Linked_GetNext(&swarm->members, walk)) {
        if (walk->removed || BitPeer_GetState(walk->peer) != BITPEER_STATE_GOOD)
            continue;
        int32_t remote = 0;
        BitField_GetSize(walk->peer->remoteHave, &remote);
        // Fields of another size are left out, since their bits cannot be matched to our pieces.
        if (remote == size)
            BitField_Combine(swarm->swarmField, walk->peer->remoteHave);
    }
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    return BitField_GetSetCount(swarm->swarmField, count);
}

// ---- Seed mode ---------------------------------------------------------------------------------

int BitBase_CloseAllSeeds(BitBaseStruct *swarm)
{
    // A peer whose field has size 0 is not taken for a seed.
    BitBase_Check(swarm);
    BitBaseMemberStruct *member = nullptr;
    for (int more = BitBase_GetFirstMember(swarm, &member); more; more = BitBase_GetNextMember(swarm, &member)) {
        BitFieldStruct *field = member->peer->remoteHave;
        int32_t size = 0;
        BitField_GetSize(field, &size);
        if (size > 0 && BitField_IsFull(field))
            BitPeer_Close(member->peer, "Close all seeds", 0);
    }
    return 1;
}

// Notices the moment the download is complete. It acts once per activation: seedModeEntered is set
// before anything else is done, and only BitBase_SetActive clears it. Returns 0 only when seeding
// is disabled and the download was stopped instead.
int BitBase_CheckSeedMode(BitBaseStruct *swarm)
{
    BitBase_Check(swarm);
    double since = 0;
    if (swarm->download)
        Base_GetActiveTime(swarm->download, &since);
    if (swarm->seedModeEntered || since == 0 || !BitBase_WeHaveEverything(swarm))
        return 1;
    swarm->seedModeEntered = 1;
    if (swarm->closeSeeds)
        BitBase_CloseAllSeeds(swarm);
    if (!swarm->seedMode) {
        BitBase_Log(swarm, "Seed mode disabled, shutting down transfer.");
        Base_SetActive(swarm->download, 0);
        return 0;
    }
    BitBase_Log(swarm, "Active as pure content source (seed mode).");
    PieceStruct *picker = nullptr;
    Base_GetPiecePicker(swarm->download, &picker);
    BitBaseMemberStruct *member = nullptr;
    for (int more = BitBase_GetFirstMember(swarm, &member); more; more = BitBase_GetNextMember(swarm, &member)) {
        BitPeerStruct *peer = member->peer;
        if (BitPeer_GetState(peer) >= BITPEER_STATE_FAILURE)
            continue;
        // As a seed we need nothing more, so our outstanding requests go back to the piece picker
        // before the peer is told we are no longer interested.
        Piece_ReleaseRequests(picker, peer->ourRequests);
        if (!BitPeer_SendChokeState(peer, 3))
            BitPeer_Close(peer, "Seed Not Interested", 1);
    }
    return 1;
}

int BitBase_SendToAll(BitBaseStruct *swarm, int32_t index, BitPeerStruct *from)
{
    // Passes the piece index to each live member. Which of them actually get a message is left to
    // BitPeer_TellHave, which also receives `from`.
    BitBase_Check(swarm);
    BitBaseMemberStruct *member = nullptr;
    for (int more = BitBase_GetFirstMember(swarm, &member); more; more = BitBase_GetNextMember(swarm, &member))
        BitPeer_TellHave(member->peer, index, from);
    return 1;
}

// ---- Status -----------------------------------------------------------------------------------

int BitBase_PrintStatus(BitBaseStruct *swarm)
{
    BitBase_Check(swarm);
    char name[CONTENT_TEXT_SIZE];
    BitBase_ContentName(swarm, name, sizeof name);
    char pieces[40];
    if (BitBase_WeHaveEverything(swarm)) {
        // Padded to 11 characters, the width that %5d/%5d gives, so the columns line up in both
        // cases.
        String_Copy(pieces, sizeof pieces, "   Complete");
    } else {
        BitFieldStruct *have = nullptr;
        int32_t had = 0, available = 0;
        if (swarm->content && Content_GetBitField(swarm->content, &have) && have)
            BitField_GetSetCount(have, &had);
        // Takes the lock itself, so it is called before the lock below. The first number is what
        // we have and the second what we and the Good peers have together.
        BitBase_GetSwarmBitField(swarm, &available);
        String_Format(pieces, sizeof pieces, "%5d/%5d", had, available);
    }
    int32_t members = 0, seeds = 0;
    Mutex_Lock(swarm->lock, OZUL_HERE);
    members = Linked_GetCount(&swarm->members);
    BitBase_ForEachLive(swarm, [&](BitBaseMemberStruct *member) {
        int32_t size = 0;
        BitField_GetSize(member->peer->remoteHave, &size);
        if (size > 0 && BitField_IsFull(member->peer->remoteHave))
            seeds++;
    });
    Mutex_Unlock(swarm->lock, OZUL_HERE);
    // Speeds are divided by 1024 and cut to whole numbers, so 1535 prints as 1. For each direction
    // the average comes before the current rate. The member total includes removed members not yet
    // reaped, while the seed count does not.
    Debug_Log("%.10s: %s = D:%4d/%4d U:%4d/%4d [%3d/%3d]\n", name, pieces,
              static_cast<int32_t>(swarm->averageDownload / 1024), static_cast<int32_t>(swarm->currentDownload / 1024),
              static_cast<int32_t>(swarm->averageUpload / 1024), static_cast<int32_t>(swarm->currentUpload / 1024),
              members, seeds);
    return 1;
}
