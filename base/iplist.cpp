// base/iplist.cpp — the candidate peer list (iplist.h).
#include "base/iplist.h"

#include <cstring>

#include "base/alert.h"
#include "net/socket.h"
#include "runtime/ozul-core.h"
#include "runtime/pool.h"
#include "runtime/thread.h"

// Keeps candidate peers in a linked list sorted by numeric address, so that address searches can
// stop early. Adding a peer either refreshes a matching entry or inserts a new one, and a full
// list first gives up an entry that is of no more use. IPList_GetPending picks the next peer to
// try and counts the attempt; the caller reports the outcome through the state setter or
// IPList_MarkConnected, whose times later drive expiry. Entry pointers given to callers refer to
// pool records and are good only until the entry is removed by expiry, clearing, destruction or an
// add to a full list.
static const char OzulModulePath[] = ".\\base\\iplist";

const char IPListTag[] = "IPListStruct:.\\base\\iplist";
const char IPListMemberTag[] = "IPListMemberStruct:.\\base\\iplist";

static const uint8_t IPListNoPeerId[IPLIST_PEER_ID_SIZE] = {};

static uint32_t IPList_KeyOf(const uint8_t *address)
{
    uint32_t key = 0;
    Socket_IPToInteger(address, &key);
    return key;
}

// Addresses no peer can be reached at: 0.0.0.0/8 (0.0.0.0 reaches this host, and
// 0.0.0.1-3 are the transport's pseudo-addresses for none, any and broadcast),
// multicast 224.0.0.0/4 and the broadcast address.
static int IPList_IsUnreachable(uint32_t key)
{
    return (key >> 24) == 0 || (key >> 28) == 0xE || key == 0xFFFFFFFFu;
}

static int IPList_PortMatches(IPListStruct *list, const IPListMemberStruct *entry, int32_t port)
{
    // Port 0 on either side means unknown and matches whatever the other side has. With matching
    // on, ports 6881 and 6882 at one address are two entries; with it off, they are one.
    return !list->matchPort || port == 0 || entry->port == 0 || entry->port == port;
}

static int IPList_Matches(IPListStruct *list, const IPListMemberStruct *entry, uint32_t key, int32_t kind,
                          const uint8_t *address, int32_t port)
{
    return entry->key == key && entry->kind == kind && std::memcmp(entry->address, address, 4) == 0 &&
           IPList_PortMatches(list, entry, port);
}

static int IPList_Lock(IPListStruct *list)
{
    return Mutex_Lock(list->mutex, OZUL_HERE);
}

static void IPList_Unlock(IPListStruct *list)
{
    Mutex_Unlock(list->mutex, OZUL_HERE);
}

// The caller holds the mutex and passes the entry directly before this one, or null only when the
// entry is first; a wrong predecessor would cut others out of the list.
static void IPList_Unlink(IPListStruct *list, IPListMemberStruct *previous, IPListMemberStruct *entry)
{
    if (previous)
        previous->next = entry->next;
    else
        list->first = entry->next;
    list->count--;
    // Clearing the tag first means a pointer kept too long no longer carries the tag that the
    // member functions check for, at least until the record is used again.
    entry->tag = nullptr;
    Pool_FreeOf(list->pool, &entry, OZUL_HERE);
}

static void IPList_FreeAll(IPListStruct *list)
{
    // Always removes the head, so no predecessor is needed, and the loop ends because
    // IPList_Unlink moves the head on.
    while (IPListMemberStruct *entry = list->first)
        IPList_Unlink(list, nullptr, entry);
}

int IPList_Create(IPListStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *list = static_cast<IPListStruct *>(Memory_Alloc(sizeof(IPListStruct), OZUL_HERE));
    list->tag = IPListTag;
    Mutex_Create(&list->mutex);
    // IPList_GetPending refuses an entry only when its count exceeds this, so 3 allows four
    // attempts: the counter goes from 0 to 4 before the entry is passed over.
    list->maxRetries = 3;
    list->retryDelay = 30;
    list->expiry = 3600;
    Pool_Create(&list->pool, OZUL_HERE);
    Pool_SetMemberSize(list->pool, sizeof(IPListMemberStruct));
    Pool_SetChunkCount(list->pool, 50);
    *handle = list;
    return 1;
}

int IPList_Destroy(IPListStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    IPListStruct *list = *handle;
    OZUL_CHECK_OBJECT(list, IPListTag);
    if (!IPList_Lock(list))
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to lock IP list mutex");
    IPList_FreeAll(list);
    Mutex_Destroy(&list->mutex);
    Pool_Destroy(&list->pool);
    list->tag = nullptr;
    Memory_Free(list, sizeof(IPListStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

// 1 for an entry that will not be handed out again (or cannot be, having no port).
static int IPList_IsSpent(IPListStruct *list, const IPListMemberStruct *entry)
{
    // Both the retry test and the port test mirror those in IPList_GetPending. An entry whose
    // count equals maxRetries still has one attempt left and is not spent.
    int32_t state = entry->state;
    if (state == IPLIST_STATE_CLOSED || state == IPLIST_STATE_FILTERED || state == IPLIST_STATE_REFUSED)
        return 1;
    return state >= IPLIST_STATE_IDLE && (entry->retries > list->maxRetries || entry->port == 0);
}

// A full list gives up its first spent entry so that new peers keep coming in.
static int IPList_MakeRoom(IPListStruct *list)
{
    IPListMemberStruct *previous = nullptr;
    // List order is address order, so the entry given up is the spent one with the lowest address,
    // not the oldest.
    for (IPListMemberStruct *entry = list->first; entry; previous = entry, entry = entry->next)
        if (IPList_IsSpent(list, entry)) {
            IPList_Unlink(list, previous, entry);
            return 1;
        }
    return 0;
}

// The caller holds the mutex. Returns the refreshed or new entry, or null when the list is full
// and nothing in it is spent.
static IPListMemberStruct *IPList_AddInt(IPListStruct *list, const uint8_t *address, uint32_t key, int32_t port)
{
    IPListMemberStruct *after = nullptr;
    for (IPListMemberStruct *entry = list->first; entry && entry->key <= key; entry = entry->next) {
        if (IPList_Matches(list, entry, key, IPLIST_KIND_PEER, address, port)) {
            // An entry first added without a port learns it here and can then be handed out; a
            // later add with port 0 does not erase it.
            if (port != 0)
                entry->port = port;
            entry->retries = 0;
            entry->timesSeen++;
            // Zero counts as never attempted, so hearing of the peer again lifts the retry delay.
            // The state itself is kept, so a closed or refused entry is not revived by being seen.
            if (entry->state == IPLIST_STATE_RETRY)
                entry->lastAttempt = 0.0;
            return entry;
        }
        // Ends up as the last entry whose key is not above the new one, so entries with equal
        // addresses stay in the order they were added.
        after = entry;
    }
    if (list->count >= IPLIST_CAPACITY) {
        if (!IPList_MakeRoom(list)) {
            Debug_Log("IPList_Add: list full (%d entries), %ipv4:%d not added\n", list->count, address, port);
            return nullptr;
        }
        // The freed entry may have been the insertion point: find it again.
        after = nullptr;
        for (IPListMemberStruct *entry = list->first; entry && entry->key <= key; entry = entry->next)
            after = entry;
    }
    auto *entry = Pool_AllocOf<IPListMemberStruct>(list->pool, OZUL_HERE);
    // Zeroed because a pool record may have served an earlier entry; zero times mean never
    // attempted and never connected, which both IPList_GetPending and IPList_Expire test for.
    std::memset(entry, 0, sizeof *entry);
    entry->tag = IPListMemberTag;
    std::memcpy(entry->address, address, 4);
    entry->key = key;
    entry->kind = IPLIST_KIND_PEER;
    entry->state = IPLIST_STATE_IDLE;
    entry->port = port;
    entry->timesSeen = 1;
    entry->created = Time_GetSeconds();
    if (after) {
        entry->next = after->next;
        after->next = entry;
    } else {
        entry->next = list->first;
        list->first = entry;
    }
    list->count++;
    return entry;
}

int IPList_Add(IPListStruct *list, IPListMemberStruct **entry, const uint8_t *address, int32_t port)
{
    OZUL_CHECK_OBJECT(list, IPListTag);
    OZUL_CHECK_POINTER(entry);
    OZUL_CHECK_POINTER(address);
    *entry = nullptr;
    uint32_t key = IPList_KeyOf(address);
    // Port 0 is accepted as not yet known; such an entry is stored but not handed out until an add
    // supplies the port.
    if (IPList_IsUnreachable(key) || port < 0 || port > 65535) {
        Debug_Log("IPList_Add: %ipv4:%d is no peer address; refused\n", address, port);
        return 0;
    }
    if (!IPList_Lock(list))
        return 0;
    *entry = IPList_AddInt(list, address, key, port);
    IPList_Unlock(list);
    return *entry ? 1 : 0;
}

int IPList_Find(IPListStruct *list, IPListMemberStruct **entry, int32_t kind, const uint8_t *address, int32_t port)
{
    OZUL_CHECK_OBJECT(list, IPListTag);
    OZUL_CHECK_POINTER(entry);
    OZUL_CHECK_POINTER(address);
    *entry = nullptr;
    uint32_t key = IPList_KeyOf(address);
    if (!IPList_Lock(list))
        return 0;
    // The sort order lets the search stop at the first larger key. A port of 0 returns the first
    // entry of that address and kind.
    for (IPListMemberStruct *at = list->first; at && at->key <= key; at = at->next)
        if (IPList_Matches(list, at, key, kind, address, port)) {
            *entry = at;
            break;
        }
    IPList_Unlock(list);
    return *entry ? 1 : 0;
}

int IPList_FindByPeerId(IPListStruct *list, IPListMemberStruct **entry, const uint8_t *peerId)
{
    OZUL_CHECK_OBJECT(list, IPListTag);
    OZUL_CHECK_POINTER(entry);
    OZUL_CHECK_POINTER(peerId);
    *entry = nullptr;
    // Entries that never learnt an id hold zeros; a peer claiming that id is nobody.
    if (std::memcmp(peerId, IPListNoPeerId, IPLIST_PEER_ID_SIZE) == 0)
        return 0;
    if (!IPList_Lock(list))
        return 0;
    // The list is ordered by address, not by id, so the search may run to the end; if two entries
    // share an id, the lower address wins.
    for (IPListMemberStruct *at = list->first; at; at = at->next)
        if (std::memcmp(at->peerId, peerId, IPLIST_PEER_ID_SIZE) == 0) {
            *entry = at;
            break;
        }
    IPList_Unlock(list);
    return *entry ? 1 : 0;
}

int IPList_GetPending(IPListStruct *list, IPListMemberStruct **entry)
{
    OZUL_CHECK_OBJECT(list, IPListTag);
    OZUL_CHECK_POINTER(entry);
    *entry = nullptr;
    double now = Time_GetSeconds();
    if (!IPList_Lock(list))
        return 0;
    IPListMemberStruct *chosen = nullptr;
    for (IPListMemberStruct *at = list->first; at; at = at->next) {
        if (at->kind != IPLIST_KIND_PEER || at->retries > list->maxRetries || at->state < IPLIST_STATE_IDLE ||
            at->port <= 0)
            continue;
        // The wait must be longer than the delay: with 30 seconds, an entry tried exactly 30
        // seconds ago is still skipped.
        if (at->lastAttempt != 0.0 && !(now - at->lastAttempt > list->retryDelay))
            continue;
        // The fewest attempts win, and among equals the lowest address. With counts 2, 1 and 1 the
        // second entry is taken and rises to 2; a call straight after skips it for the delay and
        // takes the third.
        if (chosen == nullptr || at->retries < chosen->retries)
            chosen = at;
        // No count can be below 0, so an untried entry ends the search.
        if (chosen->retries == 0)
            break;
    }
    if (chosen) {
        // Choosing and marking happen under one lock, so two threads asking together do not both
        // get the entry as a fresh candidate.
        chosen->state = IPLIST_STATE_PENDING;
        chosen->lastAttempt = now;
        chosen->retries++;
    }
    IPList_Unlock(list);
    *entry = chosen;
    return chosen ? 1 : 0;
}

// The peer id's printable bytes as text (at most 20 characters).
static void IPList_PeerIdText(const uint8_t *peerId, char *text)
{
    int32_t n = 0;
    // Unprintable bytes are dropped rather than replaced, so the text may be shorter than the id.
    // The buffer needs one place more than the id size for the terminator.
    for (int32_t i = 0; i < IPLIST_PEER_ID_SIZE; i++)
        if (peerId[i] >= 32 && peerId[i] < 127)
            text[n++] = static_cast<char>(peerId[i]);
    text[n] = '\0';
}

int IPList_Expire(IPListStruct *list)
{
    OZUL_CHECK_OBJECT(list, IPListTag);
    // An expiry of 0 turns expiring off.
    if (list->expiry == 0)
        return 1;
    double now = Time_GetSeconds();
    if (!IPList_Lock(list))
        return 0;
    IPListMemberStruct *previous = nullptr;
    for (IPListMemberStruct *at = list->first; at;) {
        // Read before the entry can be unlinked, as its record then belongs to the pool again.
        IPListMemberStruct *next = at->next;
        // Both times must be set and too old. With 3600, an entry attempted 4,000 seconds ago but
        // connected 3,500 seconds ago stays, and one that has never connected is not expired at
        // all.
        bool old = at->state != IPLIST_STATE_CONNECTED && at->lastAttempt != 0.0 &&
                   now - at->lastAttempt > list->expiry && at->lastConnection != 0.0 &&
                   now - at->lastConnection > list->expiry;
        if (!old) {
            previous = at;
            at = next;
            continue;
        }
        char id[IPLIST_PEER_ID_SIZE + 1];
        IPList_PeerIdText(at->peerId, id);
        const uint8_t *a = at->address;
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Expire (%d/%d) [%d.%d.%d.%d:%d (%d)] (H:%d U:%d S:%.2X) [%s]",
                    static_cast<int32_t>(now - at->lastAttempt), static_cast<int32_t>(now - at->lastConnection), a[0],
                    a[1], a[2], a[3], at->port, at->port, at->timesSeen, at->retries, at->state, id);
        IPList_Unlink(list, previous, at);
        at = next;
    }
    IPList_Unlock(list);
    return 1;
}

static void IPList_SetStateInt(IPListMemberStruct *entry, int32_t state, double now)
{
    // Leaving the connected state books the time spent in it: connected at 100 and closed at 160
    // adds 60. The zero test skips entries never marked connected, which would otherwise be
    // credited with the whole clock value.
    if (entry->state == IPLIST_STATE_CONNECTED && state != IPLIST_STATE_CONNECTED && entry->lastConnection != 0.0)
        entry->connectedTime += now - entry->lastConnection;
    entry->state = state;
}

int IPList_ResetStates(IPListStruct *list)
{
    OZUL_CHECK_OBJECT(list, IPListTag);
    double now = Time_GetSeconds();
    if (!IPList_Lock(list))
        return 0;
    for (IPListMemberStruct *at = list->first; at; at = at->next) {
        at->retries = 0;
        at->lastAttempt = 0.0;
        at->timesSeen = 0;
        at->connections = 0;
        // Going through the setter books the time of entries still connected. Closed, filtered and
        // refused entries become idle too and may be tried again.
        IPList_SetStateInt(at, IPLIST_STATE_IDLE, now);
    }
    IPList_Unlock(list);
    return 1;
}

int IPList_Clear(IPListStruct *list)
{
    OZUL_CHECK_OBJECT(list, IPListTag);
    if (!IPList_Lock(list))
        return 0;
    IPList_FreeAll(list);
    IPList_Unlock(list);
    return 1;
}

int IPList_GetCount(IPListStruct *list, int32_t *count)
{
    OZUL_CHECK_OBJECT(list, IPListTag);
    OZUL_CHECK_POINTER(count);
    *count = list->count;
    return 1;
}

int IPList_SetMatchPort(IPListStruct *list, int32_t flag)
{
    OZUL_CHECK_OBJECT(list, IPListTag);
    // Affects later comparisons only; entries already stored separately by port are not merged.
    list->matchPort = flag;
    return 1;
}

int IPList_SetRetryCount(IPListStruct *list, int32_t count)
{
    OZUL_CHECK_OBJECT(list, IPListTag);
    // Compared at each pick, so raising it gives entries that had used up their attempts another
    // chance. A count of 0 still allows one attempt.
    list->maxRetries = count;
    return 1;
}

int IPList_SetRetryDelay(IPListStruct *list, int32_t seconds)
{
    OZUL_CHECK_OBJECT(list, IPListTag);
    list->retryDelay = seconds;
    return 1;
}

int IPList_SetMemberState(IPListStruct *list, IPListMemberStruct *entry, int32_t state)
{
    OZUL_CHECK_OBJECT(list, IPListTag);
    OZUL_CHECK_OBJECT(entry, IPListMemberTag);
    IPList_SetStateInt(entry, state, Time_GetSeconds());
    return 1;
}

int IPList_MarkConnected(IPListStruct *list, IPListMemberStruct *entry)
{
    OZUL_CHECK_OBJECT(list, IPListTag);
    OZUL_CHECK_OBJECT(entry, IPListMemberTag);
    double now = Time_GetSeconds();
    IPList_SetStateInt(entry, IPLIST_STATE_CONNECTED, now);
    // Start of the span that the state setter books on leaving, so connections should be reported
    // here rather than by setting the state alone. The attempt counter is left as it is.
    entry->lastConnection = now;
    entry->connections++;
    return 1;
}

int IPList_GetMemberState(IPListMemberStruct *entry, int32_t *state)
{
    OZUL_CHECK_OBJECT(entry, IPListMemberTag);
    OZUL_CHECK_POINTER(state);
    *state = entry->state;
    return 1;
}

int IPList_SetMemberSource(IPListMemberStruct *entry, int32_t source)
{
    OZUL_CHECK_OBJECT(entry, IPListMemberTag);
    entry->source = source;
    return 1;
}

int IPList_SetMemberPeerId(IPListMemberStruct *entry, const uint8_t *peerId)
{
    OZUL_CHECK_OBJECT(entry, IPListMemberTag);
    OZUL_CHECK_POINTER(peerId);
    // Copies the full id size whatever the content, so the caller's buffer must hold that many
    // bytes.
    std::memcpy(entry->peerId, peerId, IPLIST_PEER_ID_SIZE);
    return 1;
}

int IPList_GetMemberAddress(IPListMemberStruct *entry, uint8_t *address, int32_t *port)
{
    OZUL_CHECK_OBJECT(entry, IPListMemberTag);
    OZUL_CHECK_POINTER(address);
    OZUL_CHECK_POINTER(port);
    std::memcpy(address, entry->address, 4);
    *port = entry->port;
    return 1;
}

int IPList_SetMemberCounters(IPListMemberStruct *entry, int64_t received, int64_t sent)
{
    OZUL_CHECK_OBJECT(entry, IPListMemberTag);
    // Replaces the stored values rather than adding to them, so callers pass running totals.
    entry->received = received;
    entry->sent = sent;
    return 1;
}

int IPList_GetMemberCounters(IPListMemberStruct *entry, int64_t *received, int64_t *sent)
{
    OZUL_CHECK_OBJECT(entry, IPListMemberTag);
    OZUL_CHECK_POINTER(received);
    OZUL_CHECK_POINTER(sent);
    *received = entry->received;
    *sent = entry->sent;
    return 1;
}
