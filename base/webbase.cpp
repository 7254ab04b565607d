// webbase.cpp — the reliable-source swarm (webbase.h).
#include "base/webbase.h"

#include "base/alert.h"
#include "base/assoclst.h"
#include "base/base.h"
#include "base/piece.h"
#include "base/trnsport.h"
#include "base/urllist.h"
#include "base/webpeer.h"
#include "net/webget.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/thread.h"

// Keeps a download's connections to its reliable sources and steps them. The content's URL list is
// turned into members, each wrapping one WebPeer; WebBase_Process then steps the peers, sums their
// speeds, moves the connection count towards its target and frees finished members, in that order.
// Removal has two stages: a member is first marked removed and wound down, and later unlinked and
// freed when nobody holds it. The mutex covers linking, unlinking and hold counts, while the
// internal walks take no lock themselves. WebBase_SetParent has to come before scanning or
// stepping, which use the download and content it stores.
static const char OzulModulePath[] = ".\\base\\webbase";

const char WebBaseTag[] = "WebBaseStruct:.\\base\\webbase";
const char WebBaseMemberTag[] = "WebBaseMemberStruct:.\\base\\webbase";
const char WebBaseMemberListTag[] = "WebBaseMemberStructLinked:.\\base\\webbase";

int WebBase_Create(WebBaseStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *swarm = static_cast<WebBaseStruct *>(Memory_Alloc(sizeof(WebBaseStruct), OZUL_HERE));
    swarm->tag = WebBaseTag;
    // Only defaults that differ from zero are assigned here. connectionLimit is not among them:
    // the first source scan raises it to the number of listed URLs.
    swarm->pieceOrder = PIECE_ORDER_SCARCITY;
    swarm->reserveMax = WEBBASE_DEFAULT_RESERVE;
    swarm->connectionLimitMax = WEBBASE_DEFAULT_CONNECTION_LIMIT_MAX;
    swarm->stats.sourceKind = CONTENT_SOURCE_RELIABLE;
    Linked_Init(&swarm->members);
    Mutex_Create(&swarm->mutex);
    AssociativeList_Create(&swarm->redirects);
    *handle = swarm;
    return 1;
}

static void WebBase_CheckMember(WebBaseMemberStruct *member)
{
    OZUL_CHECK_OBJECT(member, WebBaseMemberTag);
}

// The connection's byte totals join the swarm's, so the swarm's totals never drop.
static void WebBase_FoldTotals(WebBaseStruct *swarm, WebPeerStruct *peer)
{
    // These are the same five counters that WebBase_GetTotals adds per member. A counter added to
    // one place must be added to the other, or the reported total would jump when a member is
    // freed.
    const PeerStatsStruct &from = peer->stats;
    swarm->stats.receivedBytes += from.receivedBytes;
    swarm->stats.sentBytes += from.sentBytes;
    swarm->stats.passedBytes += from.passedBytes;
    swarm->stats.failedBytes += from.failedBytes;
    swarm->stats.discardedBytes += from.discardedBytes;
}

// Caller holds the mutex.
static void WebBase_FreeMember(WebBaseStruct *swarm, WebBaseMemberStruct *member)
{
    // The totals live inside the peer, so they are folded before the peer is destroyed.
    // memberCount is left alone: WebBase_RemoveMember has already lowered it for a reaped member,
    // and WebBase_Cleanup resets it as a whole.
    Linked_Unlink(&swarm->members, member);
    WebBase_FoldTotals(swarm, member->peer);
    WebPeer_Destroy(&member->peer);
    member->tag = nullptr;
    Memory_Free(member, sizeof(WebBaseMemberStruct), OZUL_HERE);
}

// Nothing may hold a member once its download goes: a holder left is reported, and
// every member is freed with its connection.
static void WebBase_Cleanup(WebBaseStruct *swarm)
{
    // Called before the lock is taken, because WebBase_SetActive takes the same mutex itself. It
    // also clears the active flag, so a later rebalance would do nothing.
    WebBase_SetActive(swarm, 0);
    Mutex_Lock(swarm->mutex, OZUL_HERE);
    for (WebBaseMemberStruct *m = Linked_GetFirst(&swarm->members); m; m = Linked_GetNext(&swarm->members, m)) {
        if (m->useCount != 0) {
            char holder[WEBBASE_TEXT_SIZE];
            if (m->peer)
                String_Format(holder, sizeof(holder), "Peer [%s]", m->peer->url);
            else
                String_Format(holder, sizeof(holder), "Null peer [%.8X]",
                              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m)));
            Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "WebBase member instance still in use (%d:%s)",
                        static_cast<int32_t>(m->useCount), holder);
        }
        // All members are marked and closed in this first pass before the second pass frees any of
        // them.
        m->removed = 1;
        WebPeer_Close(m->peer, "Shutdown", 0);
    }
    while (WebBaseMemberStruct *m = Linked_GetFirst(&swarm->members))
        WebBase_FreeMember(swarm, m);
    // The first loop set the removed flags without lowering the count for each one, so the count
    // is set to match the empty list here.
    swarm->memberCount = 0;
    Mutex_Unlock(swarm->mutex, OZUL_HERE);
}

int WebBase_Destroy(WebBaseStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    WebBaseStruct *swarm = *handle;
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    // The availability callback receives this swarm as its source, so it is withdrawn while the
    // swarm is still whole. The mutex goes after the clean-up, which locks it. Without a parent
    // there is nothing to withdraw.
    if (swarm->download)
        Base_RemoveAvailabilitySource(swarm->download, swarm);
    WebBase_Cleanup(swarm);
    AssociativeList_Destroy(&swarm->redirects);
    Mutex_Destroy(&swarm->mutex);
    swarm->tag = nullptr;
    Memory_Free(swarm, sizeof(WebBaseStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

// Halves the counts above 1 and leaves 0 and 1 as they are, so a piece somebody has is never
// turned into one nobody has. For example 0, 1, 3, 8 becomes 0, 1, 1, 4: neighbours may become
// equal, but none change places.
int WebBase_HalveScarcity(uint8_t *availability, int32_t count)
{
    OZUL_CHECK_POINTER(availability);
    for (int32_t i = 0; i < count; i++)
        if (availability[i] > 1)
            availability[i] = static_cast<uint8_t>(availability[i] / 2);
    return 1;
}

int WebBase_AddScarcity(WebBaseStruct *swarm, uint8_t *availability, int32_t count)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(availability);
    // An inactive swarm contributes 0, which leaves the counts unchanged.
    int32_t members = 0;
    if (swarm->active)
        WebBase_CountLive(swarm, &members);
    int overflow = 0;
    for (int32_t i = 0; i < count; i++) {
        // An entry already at the cap is skipped and does not by itself cause halving; only a sum
        // that passes the cap in this call does.
        if (availability[i] >= PIECE_MAX_AVAILABILITY)
            continue;
        // The sum is formed in 32 bits, so it can exceed the cap and be detected instead of
        // wrapping in the 8-bit count.
        int32_t sum = availability[i] + members;
        if (sum > PIECE_MAX_AVAILABILITY) {
            sum = PIECE_MAX_AVAILABILITY;
            overflow = 1;
        }
        availability[i] = static_cast<uint8_t>(sum);
    }
    // Counts pinned at the cap no longer tell pieces apart: halving keeps their order.
    if (overflow)
        WebBase_HalveScarcity(availability, count);
    return 1;
}

// A reliable source holds every piece: each connection counts once for each.
static void WebBase_Availability(void *source, uint8_t *counts, int32_t count)
{
    WebBase_AddScarcity(static_cast<WebBaseStruct *>(source), counts, count);
}

// Ties the swarm to its download once; a second call is fatal. The content receives the address of
// the swarm's statistics and the download receives the availability callback, with the swarm
// pointer as the key that WebBase_Destroy later uses to withdraw it.
int WebBase_SetParent(WebBaseStruct *swarm, BaseStruct *download)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(download);
    if (swarm->download)
        OZUL_FATAL("Parent handle already set\n");
    swarm->download = download;
    Base_GetManager(download, &swarm->manager);
    Base_GetContent(download, &swarm->content);
    Content_SetSwarmStats(swarm->content, CONTENT_SOURCE_RELIABLE, &swarm->stats);
    return Base_AddAvailabilitySource(download, WebBase_Availability, swarm);
}

// Counts list entries, not distinct URLs: the same URL listed twice counts as two. The result is
// the lower bound for the connection limit.
static int32_t WebBase_CountURLs(WebBaseStruct *swarm)
{
    URLListStruct *list = nullptr;
    Content_GetReliableList(swarm->content, &list);
    int32_t count = 0;
    URLListMemberStruct *entry = nullptr;
    for (int more = URLList_GetFirst(list, &entry); more; more = URLListMember_GetNext(entry, &entry))
        count++;
    return count;
}

// Builds one inactive connection and appends it. The caller decides when to start it and sets
// serverNamed afterwards if needed. No check for duplicates is made, which lets
// WebBase_ChangeCount open several connections to one URL.
int WebBase_AddMember(WebBaseStruct *swarm, const char *url, const char *id, WebBaseMemberStruct **member)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(url);
    OZUL_CHECK_POINTER(id);
    OZUL_CHECK_POINTER(member);
    WebPeerStruct *peer = nullptr;
    WebPeer_Create(&peer);
    WebPeer_SetParent(peer, swarm->download, swarm);
    WebPeer_SetURL(peer, url);
    WebPeer_SetID(peer, id);
    if (swarm->debug)
        WebPeer_EnableVerbose(peer);
    WebPeer_SetState(peer, WEBPEER_INACTIVE);
    auto *m = static_cast<WebBaseMemberStruct *>(Memory_Alloc(sizeof(WebBaseMemberStruct), OZUL_HERE));
    m->tag = WebBaseMemberTag;
    m->peer = peer;
    // The peer is fully set up before this point, so a thread walking the list under the mutex
    // cannot meet a half-built member.
    Mutex_Lock(swarm->mutex, OZUL_HERE);
    Linked_Append(&swarm->members, m);
    // memberCount follows the members not removed and drops again on removal; membersAdded only
    // grows here.
    swarm->memberCount++;
    swarm->membersAdded++;
    Mutex_Unlock(swarm->mutex, OZUL_HERE);
    *member = m;
    return 1;
}

// Marks the member and asks its connection to stop, but leaves it linked. Walks standing on it can
// therefore still step to the next one, and WebBase_ReapMembers frees it later.
int WebBase_RemoveMember(WebBaseStruct *swarm, WebBaseMemberStruct *member)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    WebBase_CheckMember(member);
    WebPeer_SetActive(member->peer, 0);
    Mutex_Lock(swarm->mutex, OZUL_HERE);
    // The flag keeps a repeated removal from lowering memberCount twice.
    if (!member->removed) {
        member->removed = 1;
        swarm->memberCount--;
    }
    Mutex_Unlock(swarm->mutex, OZUL_HERE);
    return 1;
}

// Returns the first match in list order without taking the mutex. Removed members are matched too,
// so a caller that wants a live one has to look at the removed flag.
int WebBase_FindMember(WebBaseStruct *swarm, const char *url, const char *id, WebBaseMemberStruct **member)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(url);
    OZUL_CHECK_POINTER(id);
    OZUL_CHECK_POINTER(member);
    *member = nullptr;
    for (WebBaseMemberStruct *m = Linked_GetFirst(&swarm->members); m; m = Linked_GetNext(&swarm->members, m))
        if (String_EqualNoCase(m->peer->url, url) && String_EqualNoCase(m->peer->id, id)) {
            *member = m;
            return 1;
        }
    return 0;
}

// Steps to the next member not removed, or starts at the head when current is null. current may
// itself be removed, since it stays linked until reaped. No lock is taken and no hold is placed:
// callers on other threads use WebBase_GetNextMember.
int WebBase_NextMemberInternal(WebBaseStruct *swarm, WebBaseMemberStruct *current, WebBaseMemberStruct **member)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(member);
    WebBaseMemberStruct *m = current ? Linked_GetNext(&swarm->members, current) : Linked_GetFirst(&swarm->members);
    while (m && m->removed)
        m = Linked_GetNext(&swarm->members, m);
    *member = m;
    return m ? 1 : 0;
}

// Called with the mutex held. The count stops at 255, where one more hold would wrap to 0 and let
// the reaper free a member still in use.
static void WebBase_Hold(WebBaseMemberStruct *member)
{
    if (member->useCount == UINT8_MAX)
        OZUL_FATAL("WebBase member use count overflow\n");
    member->useCount++;
}

static void WebBase_Unhold(WebBaseMemberStruct *member)
{
    if (member->useCount == 0)
        OZUL_FATAL("WebBase member released more often than held\n");
    member->useCount--;
}

// Starts a held walk. The member returned must be passed on to WebBase_GetNextMember or given to
// WebBase_ReleaseMember.
int WebBase_GetFirstMember(WebBaseStruct *swarm, WebBaseMemberStruct **member)
{
    return WebBase_GetNextMember(swarm, nullptr, member);
}

// Moves the caller's hold from current to the next member. With members A and B, the first call
// holds A, the next holds B and drops A, and the last drops B and returns 0 with null. A walk run
// to its end needs no release; one left early must release the member it stopped at.
int WebBase_GetNextMember(WebBaseStruct *swarm, WebBaseMemberStruct *current, WebBaseMemberStruct **member)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(member);
    if (current)
        WebBase_CheckMember(current);
    Mutex_Lock(swarm->mutex, OZUL_HERE);
    WebBase_NextMemberInternal(swarm, current, member);
    // The new hold is placed under the same lock as the search, so the reaper cannot free the
    // member between finding and holding it.
    if (*member)
        WebBase_Hold(*member);
    if (current)
        WebBase_Unhold(current);
    Mutex_Unlock(swarm->mutex, OZUL_HERE);
    return *member ? 1 : 0;
}

int WebBase_ReleaseMember(WebBaseStruct *swarm, WebBaseMemberStruct *member)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    WebBase_CheckMember(member);
    Mutex_Lock(swarm->mutex, OZUL_HERE);
    WebBase_Unhold(member);
    Mutex_Unlock(swarm->mutex, OZUL_HERE);
    return 1;
}

// The peer belongs to the member, so the pointer is good for as long as the caller holds that
// member.
int WebBaseMember_GetPeer(WebBaseMemberStruct *member, WebPeerStruct **peer)
{
    WebBase_CheckMember(member);
    OZUL_CHECK_POINTER(peer);
    *peer = member->peer;
    return 1;
}

// Walk over the members not removed on the manager thread (the only one that
// links and unlinks them).
#define WEBBASE_FOR_LIVE(swarm, m)                                                                       \
    for (WebBaseMemberStruct *m = nullptr; WebBase_NextMemberInternal(swarm, m, &m);)

// In these two orders a single connection is used: the connection target becomes 1 and staggering
// is off.
static int WebBase_WholeFileOrder(WebBaseStruct *swarm)
{
    return swarm->pieceOrder == PIECE_ORDER_SEQUENTIAL || swarm->pieceOrder == PIECE_ORDER_SEQUENTIAL_STRICT;
}

// One connection per reliable URL (one in all in the whole-file orders).
static void WebBase_ScanSources(WebBaseStruct *swarm)
{
    URLListStruct *list = nullptr;
    Content_GetReliableList(swarm->content, &list);
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Scanning reliable sources (%d)", WebBase_CountURLs(swarm));
    // Sources that left the list (or changed their ID) wind down and are freed.
    WEBBASE_FOR_LIVE(swarm, m)
    {
        if (URLList_ContainsWithID(list, m->peer->url, m->peer->id))
            continue;
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Removing reliable source [URL: %s ID: %s]", m->peer->url,
                    m->peer->id);
        // Removing inside the walk works because the member is only marked; the loop can still
        // step on from it.
        WebBase_RemoveMember(swarm, m);
    }
    // INT32_MAX means no bound, so the loop below runs through the whole list. In the whole-file
    // orders it stops as soon as one member not removed exists, which may be one kept from before.
    int32_t target = WebBase_WholeFileOrder(swarm) ? 1 : INT32_MAX;
    URLListMemberStruct *entry = nullptr;
    for (int more = URLList_GetFirst(list, &entry); more && swarm->memberCount < target;
         more = URLListMember_GetNext(entry, &entry)) {
        const char *url = nullptr, *id = nullptr;
        URLListMember_GetURL(entry, &url);
        URLListMember_GetID(entry, &id);
        // A removed member of the same source may still be winding down: it does
        // not stand for the source.
        WebBaseMemberStruct *found = nullptr;
        if (WebBase_FindMember(swarm, url, id, &found) && !found->removed)
            continue;
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Adding reliable source [URL: %s ID: %s]", url, id);
        WebBaseMemberStruct *added = nullptr;
        WebBase_AddMember(swarm, url, id, &added);
        added->peer->serverNamed = URLListMember_GetOrigin(entry) == URLLIST_ORIGIN_SERVER;
    }
    // The limit is raised to one connection per entry and never lowered here. Otherwise
    // WebBase_Rebalance would start removing the connections just added.
    int32_t urls = WebBase_CountURLs(swarm);
    if (urls > swarm->connectionLimit)
        swarm->connectionLimit = urls;
}

// Members not removed with the same URL as member (itself included).
static int32_t WebBase_URLUse(WebBaseStruct *swarm, WebBaseMemberStruct *member)
{
    int32_t count = 0;
    WEBBASE_FOR_LIVE(swarm, m)
    count += String_EqualNoCase(m->peer->url, member->peer->url) ? 1 : 0;
    return count;
}

static int WebBase_Staggering(WebBaseStruct *swarm)
{
    int32_t flag = 0;
    WebBase_GetStaggerCount(swarm, &flag);
    return flag;
}

// One connection more on the least-used URL, or one fewer on the most-used.
static void WebBase_ChangeCount(WebBaseStruct *swarm, int32_t target)
{
    // At least one member that is not removed must exist, because a new connection copies its URL
    // and ID from one; WebBase_Rebalance checks this. Comparisons are strict, so the earliest
    // member in the list wins a tie. With URL A used twice and B once, a target of 4 adds a
    // connection to B and a target of 2 removes the first one on A.
    WebBaseMemberStruct *least = nullptr, *most = nullptr;
    int32_t leastUse = 0, mostUse = 0;
    WEBBASE_FOR_LIVE(swarm, m)
    {
        int32_t use = WebBase_URLUse(swarm, m);
        if (least == nullptr || use < leastUse) {
            least = m;
            leastUse = use;
        }
        if (most == nullptr || use > mostUse) {
            most = m;
            mostUse = use;
        }
    }
    if (swarm->memberCount > target) {
        WebPeer_Print(most->peer, "Removing surplus connection [%s]", most->peer->url);
        WebBase_RemoveMember(swarm, most);
        return;
    }
    // Read before adding, because staggering is off while there is exactly one member. Going from
    // 1 to 2 therefore starts the second connection at once, while going from 3 to 4 leaves the
    // fourth idle.
    int staggering = WebBase_Staggering(swarm);
    WebBaseMemberStruct *added = nullptr;
    WebBase_AddMember(swarm, least->peer->url, least->peer->id, &added);
    added->peer->serverNamed = least->peer->serverNamed;
    // Staggered, a new connection starts at once only at an odd count.
    if (!staggering || swarm->memberCount % 2 == 1)
        WebPeer_SetActive(added->peer, 1);
}

// Holds the number of connections at the target, one change per step.
static void WebBase_Rebalance(WebBaseStruct *swarm)
{
    if (!swarm->active)
        return;
    // Only one connection is added or removed per call, so moving from 5 connections to 1 takes
    // four steps. An empty swarm is left empty, as new connections are copied from existing ones.
    int32_t target = WebBase_WholeFileOrder(swarm) ? 1 : swarm->connectionLimit;
    if (swarm->memberCount > 0 && swarm->memberCount != target)
        WebBase_ChangeCount(swarm, target);
    // The order of the tests matters: a member is started only when a start is pending, and the
    // pending count drops only when an idle member was found. Otherwise the request waits for a
    // later step.
    if (WebBase_Staggering(swarm) && swarm->pendingStarts > 0 && WebBase_StartIdleMember(swarm))
        swarm->pendingStarts--;
}

// Frees the removed members nobody holds once their connection has wound down and
// their transport is out of the manager's wait.
static void WebBase_ReapMembers(WebBaseStruct *swarm)
{
    // The lock covers both the hold check and the freeing, so no other thread can take a hold
    // through WebBase_GetNextMember in between.
    Mutex_Lock(swarm->mutex, OZUL_HERE);
    WebBaseMemberStruct *next = nullptr;
    for (WebBaseMemberStruct *m = Linked_GetFirst(&swarm->members); m; m = next) {
        // The successor is fetched first because m may be freed below.
        next = Linked_GetNext(&swarm->members, m);
        int32_t active = 0;
        WebPeer_IsActive(m->peer, &active);
        TransportStruct *transport = nullptr;
        WebPeer_GetTransport(m->peer, &transport);
        // Each condition protects a different user: removed keeps live members, useCount the
        // threads walking the list, active the connection still winding down, and the waiting test
        // the manager's wait set, which may still refer to the transport.
        if (m->removed && m->useCount == 0 && !active && !Transport_IsWaiting(transport))
            WebBase_FreeMember(swarm, m);
    }
    Mutex_Unlock(swarm->mutex, OZUL_HERE);
}

// Sums the connections' transport rates; the peak keeps the largest seen.
static void WebBase_UpdateSpeeds(WebBaseStruct *swarm)
{
    double current[2] = {0, 0}, average[2] = {0, 0};
    // The peaks point into the swarm's own arrays, so they carry over between steps, while current
    // and average are summed from zero each time. Index 0 is receive and index 1 is send.
    double *peak[2] = {&swarm->downloadRate[2], &swarm->uploadRate[2]};
    WEBBASE_FOR_LIVE(swarm, m)
    {
        TransportStruct *transport = nullptr;
        WebPeer_GetTransport(m->peer, &transport);
        double rates[3][2] = {};
        Transport_GetCurrentRates(transport, &rates[0][0], &rates[0][1]);
        Transport_GetAverageRates(transport, &rates[1][0], &rates[1][1]);
        Transport_GetPeakRates(transport, &rates[2][0], &rates[2][1]);
        for (int d = 0; d < 2; d++) {
            // A rate of zero or below adds nothing, so a negative reading cannot pull down the
            // sum.
            current[d] += rates[0][d] > 0 ? rates[0][d] : 0;
            average[d] += rates[1][d] > 0 ? rates[1][d] : 0;
            if (rates[2][d] > *peak[d])
                *peak[d] = rates[2][d];
        }
    }
    swarm->downloadRate[0] = current[0];
    swarm->downloadRate[1] = average[0];
    swarm->uploadRate[0] = current[1];
    swarm->uploadRate[1] = average[1];
    // The combined rate can exceed what any one connection reached: two connections at 300 and 400
    // give a swarm peak of 700, although the largest single peak may be 400.
    for (int d = 0; d < 2; d++)
        if (current[d] > *peak[d])
            *peak[d] = current[d];
}

int WebBase_RestartMembers(WebBaseStruct *swarm)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    if (!swarm->active)
        return 1;
    // Staggered, only the 1st, 3rd, ... connection starts; the others wait for
    // pending starts.
    int staggering = WebBase_Staggering(swarm);
    int32_t position = 0;
    WEBBASE_FOR_LIVE(swarm, m)
    {
        // Positions count from 0 over the members not removed. With five of them, positions 0, 2
        // and 4 start while 1 and 3 wait.
        if (!staggering || position % 2 == 0)
            WebPeer_SetActive(m->peer, 1);
        position++;
    }
    return 1;
}

// Passing a null keep closes every member not removed. The members stay in the list, so
// WebBase_RestartMembers can start them again.
int WebBase_CloseMembersExcept(WebBaseStruct *swarm, const char *reason, WebPeerStruct *keep)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(reason);
    WEBBASE_FOR_LIVE(swarm, m)
    if (m->peer != keep)
        WebPeer_Close(m->peer, reason, 1);
    return 1;
}

int WebBase_CloseMembers(WebBaseStruct *swarm, const char *reason)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    Mutex_Lock(swarm->mutex, OZUL_HERE);
    WebBase_CloseMembersExcept(swarm, reason, nullptr);
    Mutex_Unlock(swarm->mutex, OZUL_HERE);
    return 1;
}

// Gives a 0 or 1 flag, not a number: whether staggering is in effect now. The setting alone is not
// enough, because a whole-file order or a single member turns it off; the result can thus change
// as members come and go.
int WebBase_GetStaggerCount(WebBaseStruct *swarm, int32_t *flag)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(flag);
    *flag = swarm->staggered && !WebBase_WholeFileOrder(swarm) && swarm->memberCount != 1 ? 1 : 0;
    return 1;
}

int WebBase_SetStaggered(WebBaseStruct *swarm, int32_t flag)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    flag = flag ? 1 : 0;
    Mutex_Lock(swarm->mutex, OZUL_HERE);
    // The old value is compared and replaced under one lock; the closing and restarting then run
    // after it is released. An inactive swarm just keeps the setting for its next activation.
    int changed = swarm->staggered != flag;
    swarm->staggered = flag;
    int active = swarm->active;
    Mutex_Unlock(swarm->mutex, OZUL_HERE);
    if (!changed || !active)
        return 1;
    // In the strict order one connection is kept and the others are closed. In other orders,
    // switching off starts the members that were waiting for a turn.
    if (!flag && swarm->pieceOrder == PIECE_ORDER_SEQUENTIAL_STRICT) {
        WebBaseMemberStruct *first = nullptr;
        WebBase_NextMemberInternal(swarm, nullptr, &first);
        WebBase_CloseMembersExcept(swarm, "Staggered requests not supported", first ? first->peer : nullptr);
    } else if (!flag) {
        WebBase_RestartMembers(swarm);
    } else if (swarm->memberCount > 1) {
        // All connections close first, so that the restart brings back just every second one. With
        // a single member nothing is done, since staggering has no effect there.
        WebBase_CloseMembersExcept(swarm, "Restarting peer for staggered", nullptr);
        WebBase_RestartMembers(swarm);
    }
    return 1;
}

// Each pending start lets WebBase_Rebalance wake one idle member, one per step, while staggering
// is in effect.
int WebBase_IncrementPending(WebBaseStruct *swarm)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    swarm->pendingStarts++;
    return 1;
}

// Starts the first inactive member in list order. Returns 0 when none is idle, which tells
// WebBase_Rebalance to keep the pending start.
int WebBase_StartIdleMember(WebBaseStruct *swarm)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    WEBBASE_FOR_LIVE(swarm, m)
    {
        int32_t active = 0;
        WebPeer_IsActive(m->peer, &active);
        if (!active) {
            WebPeer_SetActive(m->peer, 1);
            return 1;
        }
    }
    return 0;
}

int WebBase_SetActive(WebBaseStruct *swarm, int32_t active)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    active = active ? 1 : 0;
    Mutex_Lock(swarm->mutex, OZUL_HERE);
    int changed = swarm->active != active;
    // The flag is set before the scan and restart below, because WebBase_RestartMembers returns at
    // once while the swarm is inactive. Repeating the current state does nothing, not even a new
    // scan.
    swarm->active = active;
    Mutex_Unlock(swarm->mutex, OZUL_HERE);
    if (!changed)
        return 1;
    if (active) {
        WebBase_ScanSources(swarm);
        WebBase_RestartMembers(swarm);
    } else {
        // Members are closed but not marked removed, so a later activation can start the same ones
        // again.
        WEBBASE_FOR_LIVE(swarm, m)
        WebPeer_Close(m->peer, "Deactivated", 0);
    }
    return 1;
}

int WebBase_Process(WebBaseStruct *swarm)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    // The manager is fetched again on each step, replacing the pointer stored by
    // WebBase_SetParent.
    Base_GetManager(swarm->download, &swarm->manager);
    // Removed members step too: they still have to wind down.
    for (WebBaseMemberStruct *m = Linked_GetFirst(&swarm->members); m; m = Linked_GetNext(&swarm->members, m))
        WebPeer_Process(m->peer);
    WebBase_UpdateSpeeds(swarm);
    // Rebalancing comes before reaping, so a surplus member marked here can be freed in the same
    // step if its connection is already down and nobody holds it.
    WebBase_Rebalance(swarm);
    WebBase_ReapMembers(swarm);
    return 1;
}

int WebBase_ScanReliableSources(WebBaseStruct *swarm)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    // Remembers the tail before scanning. The scan appends new members and only marks old ones, so
    // this pointer stays valid and everything after it is new. A null tail means the list was
    // empty and all members are new.
    WebBaseMemberStruct *last = Linked_GetLast(&swarm->members);
    WebBase_ScanSources(swarm);
    if (!swarm->active)
        return 1;
    WebBaseMemberStruct *m = last ? Linked_GetNext(&swarm->members, last) : Linked_GetFirst(&swarm->members);
    for (; m; m = Linked_GetNext(&swarm->members, m))
        WebPeer_SetActive(m->peer, 1);
    return 1;
}

int WebBase_IsAnyMemberBusy(WebBaseStruct *swarm, int32_t *busy)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(busy);
    *busy = 0;
    Mutex_Lock(swarm->mutex, OZUL_HERE);
    // Removed members that are still winding down also count as busy. The walk stops at the first
    // active one.
    for (WebBaseMemberStruct *m = Linked_GetFirst(&swarm->members); m && !*busy; m = Linked_GetNext(&swarm->members, m))
        WebPeer_IsActive(m->peer, busy);
    Mutex_Unlock(swarm->mutex, OZUL_HERE);
    return 1;
}

int WebBase_CountActive(WebBaseStruct *swarm, uint64_t *incoming, uint64_t *outgoing)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(incoming);
    OZUL_CHECK_POINTER(outgoing);
    *incoming = 0;
    *outgoing = 0;
    Mutex_Lock(swarm->mutex, OZUL_HERE);
    for (WebBaseMemberStruct *m = Linked_GetFirst(&swarm->members); m; m = Linked_GetNext(&swarm->members, m)) {
        int32_t active = 0;
        WebPeer_IsActive(m->peer, &active);
        *outgoing += static_cast<uint64_t>(active);
    }
    Mutex_Unlock(swarm->mutex, OZUL_HERE);
    return 1;
}

// Removed members are counted until the reaper folds them into the swarm's own
// statistics, so no byte is counted twice or lost in between.
int WebBase_GetTotals(WebBaseStruct *swarm, uint64_t *received, uint64_t *sent, uint64_t *passed, uint64_t *failed,
                      uint64_t *discarded)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(received);
    OZUL_CHECK_POINTER(sent);
    OZUL_CHECK_POINTER(passed);
    OZUL_CHECK_POINTER(failed);
    OZUL_CHECK_POINTER(discarded);
    Mutex_Lock(swarm->mutex, OZUL_HERE);
    // The copy and the sum are made under one lock, so no member can be folded midway. With 100
    // bytes in the swarm and 40 in a member the result is 140, and it is still 140 after that
    // member is freed.
    PeerStatsStruct sum = swarm->stats;
    for (WebBaseMemberStruct *m = Linked_GetFirst(&swarm->members); m; m = Linked_GetNext(&swarm->members, m)) {
        const PeerStatsStruct &from = m->peer->stats;
        sum.receivedBytes += from.receivedBytes;
        sum.sentBytes += from.sentBytes;
        sum.passedBytes += from.passedBytes;
        sum.failedBytes += from.failedBytes;
        sum.discardedBytes += from.discardedBytes;
    }
    Mutex_Unlock(swarm->mutex, OZUL_HERE);
    *received = sum.receivedBytes;
    *sent = sum.sentBytes;
    *passed = sum.passedBytes;
    *failed = sum.failedBytes;
    *discarded = sum.discardedBytes;
    return 1;
}

// Both rate arrays use the order that WebBase_UpdateSpeeds writes: 0 current, 1 average, 2 peak.
static int WebBase_CopyRates(const double *rates, double *current, double *average, double *peak)
{
    OZUL_CHECK_POINTER(current);
    OZUL_CHECK_POINTER(average);
    OZUL_CHECK_POINTER(peak);
    *current = rates[0];
    *average = rates[1];
    *peak = rates[2];
    return 1;
}

int WebBase_GetDownloadSpeeds(WebBaseStruct *swarm, double *current, double *average, double *peak)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    return WebBase_CopyRates(swarm->downloadRate, current, average, peak);
}

int WebBase_GetUploadSpeeds(WebBaseStruct *swarm, double *current, double *average, double *peak)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    return WebBase_CopyRates(swarm->uploadRate, current, average, peak);
}

int WebBase_PrintStatus(WebBaseStruct *swarm)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    int32_t count = 0;
    WebBase_GetMemberCount(swarm, &count);
    // Nothing is printed for a swarm without members. The count includes removed members not yet
    // freed.
    if (count == 0)
        return 1;
    char name[CONTENT_TEXT_SIZE] = "";
    if (swarm->content)
        Content_GetName(swarm->content, name, sizeof(name));
    // The average comes before the slash and the current rate after it, both divided by 1024 and
    // cut to whole numbers: 51200 prints as 50. The name is limited to ten characters.
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "%.10s:         Web = D:%4d/%4d      [%3d]", name,
                static_cast<int32_t>(swarm->downloadRate[1] / 1024), static_cast<int32_t>(swarm->downloadRate[0] / 1024),
                count);
    return 1;
}

int WebBase_SetPieceOrder(WebBaseStruct *swarm, int32_t mode)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    char name[PIECE_NAME_SIZE];
    Piece_GetOrderName(mode, name);
    char reason[WEBBASE_TEXT_SIZE];
    String_Format(reason, sizeof(reason), "Reconfiguring for piece order (%s)", name);
    // Connections close before the order changes and restart after it, so the restart applies the
    // new order, including its effect on staggering. Surplus members left by a switch to a
    // whole-file order are removed later, one per step, by WebBase_Rebalance.
    WebBase_CloseMembers(swarm, reason);
    swarm->pieceOrder = mode;
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "WebBase chunk selection set to %s", name);
    if (swarm->active)
        WebBase_RestartMembers(swarm);
    return 1;
}

int WebBase_GetPieceOrder(WebBaseStruct *swarm, int32_t *mode)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(mode);
    *mode = swarm->pieceOrder;
    return 1;
}

int WebBase_SetReserveMaxPieces(WebBaseStruct *swarm, int32_t n)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    // Zero and negative values are refused with 0, and the earlier setting stays.
    if (n <= 0)
        return 0;
    Mutex_Lock(swarm->mutex, OZUL_HERE);
    swarm->reserveMax = n;
    Mutex_Unlock(swarm->mutex, OZUL_HERE);
    return 1;
}

int WebBase_GetReserveMaxPieces(WebBaseStruct *swarm, int32_t *n)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(n);
    Mutex_Lock(swarm->mutex, OZUL_HERE);
    *n = swarm->reserveMax;
    Mutex_Unlock(swarm->mutex, OZUL_HERE);
    return 1;
}

// The text goes in front of a source's own query in WebBase_ConstructSourceURL, which adds the
// joining "&" itself. URLs already built are not affected.
int WebBase_SetURLParameters(WebBaseStruct *swarm, const char *text)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(text);
    return String_Copy(swarm->urlParameters, sizeof(swarm->urlParameters), text);
}

// Read when a member is added: it turns on verbose output for connections made later and does not
// change those that exist.
int WebBase_SetDebug(WebBaseStruct *swarm, int32_t flag)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    swarm->debug = flag ? 1 : 0;
    return 1;
}

// Hands out the live structure, not a copy. Bytes of connections not yet freed are not folded into
// it; WebBase_GetTotals gives the full sum.
int WebBase_GetStats(WebBaseStruct *swarm, PeerStatsStruct **stats)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(stats);
    *stats = &swarm->stats;
    return 1;
}

// Counts everything still linked, unlike WebBase_CountLive. With five members of which two are
// removed but not yet freed, this gives 5 and WebBase_CountLive gives 3.
int WebBase_GetMemberCount(WebBaseStruct *swarm, int32_t *count)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(count);
    Mutex_Lock(swarm->mutex, OZUL_HERE);
    *count = Linked_GetCount(&swarm->members);
    Mutex_Unlock(swarm->mutex, OZUL_HERE);
    return 1;
}

int WebBase_CountLive(WebBaseStruct *swarm, int32_t *count)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(count);
    *count = swarm->memberCount;
    return 1;
}

int WebBase_SetConnectionLimit(WebBaseStruct *swarm, int32_t n)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    // The accepted range runs from one connection per listed URL up to the maximum. With four URLs
    // and a maximum of 10, both 3 and 11 are refused and the old limit stays. Connections are not
    // touched here; WebBase_Rebalance moves towards the new limit step by step.
    if (n > swarm->connectionLimitMax || n < WebBase_CountURLs(swarm))
        return 0;
    swarm->connectionLimit = n;
    return 1;
}

// Bounds later calls to WebBase_SetConnectionLimit; a limit already in force is not changed by it.
int WebBase_SetConnectionLimitMax(WebBaseStruct *swarm, int32_t n)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    // The member table bounds the connections whatever the setting says.
    swarm->connectionLimitMax = n < WEBBASE_MAX_MEMBERS ? n : WEBBASE_MAX_MEMBERS;
    return 1;
}

int WebBase_GetConnectionLimit(WebBaseStruct *swarm, int32_t *n)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(n);
    *n = swarm->connectionLimit;
    return 1;
}

// The index counts from 0 over members not removed, so it shifts when an earlier one is removed. A
// negative or too large index gives null and 0. No hold is placed, so the peer must not be kept
// past the point where its member could be reaped.
int WebBase_GetMember(WebBaseStruct *swarm, int32_t index, WebPeerStruct **peer)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(peer);
    *peer = nullptr;
    int32_t at = 0;
    WEBBASE_FOR_LIVE(swarm, m)
    if (at++ == index) {
        *peer = m->peer;
        break;
    }
    return *peer ? 1 : 0;
}

// The caller's buffer must have room for WEBBASE_TEXT_SIZE bytes, as that size is passed on and
// not checked against the buffer.
int WebBase_GetURLParameters(WebBaseStruct *swarm, char *text)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(text);
    return String_Copy(text, WEBBASE_TEXT_SIZE, swarm->urlParameters);
}

int WebBase_GetDebug(WebBaseStruct *swarm, int32_t *flag)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(flag);
    *flag = swarm->debug;
    return 1;
}

// Returns the swarm's own list, so entries changed through it affect the next URL that is built.
int WebBase_GetVariableList(WebBaseStruct *swarm, AssociativeListStruct **list)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(list);
    *list = swarm->redirects;
    return 1;
}

// Treats the source as configured. The request can still go out as a server's one if the base
// turns out to come from the variable list.
int WebBase_ConstructURL(WebBaseStruct *swarm, const char *fileName, WebGetStruct *web, const char *sourceURL)
{
    return WebBase_ConstructSourceURL(swarm, fileName, web, sourceURL, 0);
}

// Builds the request for one file in four stages: choose the base, move its query aside, append
// the escaped file path, and start the download. Returns 0 without starting it when the path
// cannot be escaped or appended; otherwise returns what the start call gives.
int WebBase_ConstructSourceURL(WebBaseStruct *swarm, const char *fileName, WebGetStruct *web, const char *sourceURL,
                               int32_t serverNamed)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(fileName);
    OZUL_CHECK_POINTER(sourceURL);
    // The variable list holds the places redirects led to: a base from it is a
    // server's as much as a source a server named.
    int outside = serverNamed != 0;
    char base[WEBGET_URL_SIZE] = "";
    // A recorded redirect for this file takes the place of the source's base. An empty entry
    // counts as none.
    if (AssociativeList_Get(swarm->redirects, fileName, base, sizeof(base)) && base[0])
        outside = 1;
    else
        String_Copy(base, sizeof(base), sourceURL);
    // A base that is a name in the variable list stands for its value.
    char substitute[WEBGET_URL_SIZE] = "";
    // One lookup is made, so a value that is itself a name in the list is not replaced again.
    if (AssociativeList_Get(swarm->redirects, base, substitute, sizeof(substitute)) && substitute[0]) {
        String_Copy(base, sizeof(base), substitute);
        outside = 1;
    }
    // The query is the swarm's parameters, then the base's own query.
    char query[WEBGET_URL_SIZE] = "";
    String_Copy(query, sizeof(query), swarm->urlParameters);
    const char *mark = nullptr;
    if (String_FindChar(base, &mark, '?')) {
        // The "&" is added only when there is text on both sides. Parameters "a=1" with base
        // "dir?b=2" give the query "a=1&b=2" and the base "dir"; a base ending in a bare "?"
        // leaves "a=1".
        if (query[0] && mark[1])
            String_Append(sizeof(query), query, "&");
        String_Append(sizeof(query), query, mark + 1);
        // mark is a const pointer into base, so its offset is used to write the terminator over
        // the "?".
        base[mark - base] = 0;
    }
    char path[WEBGET_URL_SIZE];
    String_Copy(path, sizeof(path), fileName);
    // Separators are made uniform before escaping, so the folder structure is in slashes when the
    // path is escaped.
    String_ToForwardSlashes(path);
    char escaped[WEBGET_URL_SIZE];
    if (!WebGet_EscapePath(escaped, sizeof(escaped), path))
        return 0;
    char url[WEBGET_URL_SIZE];
    String_Copy(url, sizeof(url), base);
    // Adds one slash between base and path if needed: "dir" and "dir/" with "a/b" both give
    // "dir/a/b". An empty base gets none, so the path then stands alone.
    if (String_Length(url) > 0 && url[String_Length(url) - 1] != '/')
        String_Append(sizeof(url), url, "/");
    if (!String_Append(sizeof(url), url, escaped))
        return 0;
    // Any one of the three ways to a server-supplied base is enough to choose the outside start.
    return outside ? WebGet_StartOutside(web, url, query) : WebGet_Start(web, url, query);
}

// Stored under the file name, which WebBase_ConstructSourceURL looks up first, so later requests
// for that file go to this directory whichever source is passed in.
int WebBase_RecordRedirect(WebBaseStruct *swarm, const char *fileName, const char *directory)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    return AssociativeList_Set(swarm->redirects, fileName, directory);
}

// After this, requests start from their source's own base again, until a new redirect is recorded.
// It clears the whole variable list, whoever filled it.
int WebBase_ForgetRedirects(WebBaseStruct *swarm)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    return AssociativeList_Clear(swarm->redirects);
}
