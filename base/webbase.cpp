// webbase.cpp — the reliable-source swarm (webbase.h).
#include "base/webbase.h"

#include "base/alert.h"
#include "base/assoclst.h"
#include "base/base.h"
#include "base/piece.h"
#include "base/urllist.h"
#include "base/webpeer.h"
#include "net/webget.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/thread.h"

static const char OzulModulePath[] = ".\\base\\webbase";

const char WebBaseTag[] = "WebBaseStruct:.\\base\\webbase";

int WebBase_Create(WebBaseStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *swarm = static_cast<WebBaseStruct *>(Memory_Alloc(sizeof(WebBaseStruct), OZUL_HERE));
    swarm->tag = WebBaseTag;
    swarm->pieceOrder = PIECE_ORDER_SCARCITY;
    swarm->reserveMax = WEBBASE_DEFAULT_RESERVE;
    swarm->connectionLimitMax = WEBBASE_DEFAULT_CONNECTION_LIMIT_MAX;
    swarm->stats.sourceKind = CONTENT_SOURCE_RELIABLE;
    Mutex_Create(&swarm->mutex);
    AssociativeList_Create(&swarm->redirects);
    *handle = swarm;
    return 1;
}

static void WebBase_RemoveAll(WebBaseStruct *swarm)
{
    for (int32_t i = 0; i < swarm->memberCount; i++)
        WebPeer_Destroy(&swarm->members[i]);
    swarm->memberCount = 0;
}

int WebBase_Destroy(WebBaseStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    WebBaseStruct *swarm = *handle;
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    if (swarm->download)
        Base_RemoveAvailabilitySource(swarm->download, swarm);
    WebBase_RemoveAll(swarm);
    AssociativeList_Destroy(&swarm->redirects);
    Mutex_Destroy(&swarm->mutex);
    swarm->tag = nullptr;
    Memory_Free(swarm, sizeof(WebBaseStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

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
    int32_t members = 0;
    if (swarm->active)
        WebBase_CountLive(swarm, &members);
    int overflow = 0;
    for (int32_t i = 0; i < count; i++) {
        if (availability[i] >= PIECE_MAX_AVAILABILITY)
            continue;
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

int WebBase_SetParent(WebBaseStruct *swarm, BaseStruct *download)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(download);
    if (swarm->download)
        OZUL_FATAL("Parent handle already set\n");
    swarm->download = download;
    Base_GetContent(download, &swarm->content);
    Content_SetSwarmStats(swarm->content, CONTENT_SOURCE_RELIABLE, &swarm->stats);
    return Base_AddAvailabilitySource(download, WebBase_Availability, swarm);
}

static int WebBase_HasMember(WebBaseStruct *swarm, const char *url)
{
    for (int32_t i = 0; i < swarm->memberCount; i++)
        if (!swarm->removed[i] && String_EqualNoCase(swarm->members[i]->url, url))
            return 1;
    return 0;
}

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

static WebPeerStruct *WebBase_NewMember(WebBaseStruct *swarm, const char *url, const char *id)
{
    if (swarm->memberCount >= WEBBASE_MAX_MEMBERS)
        return nullptr;
    WebPeerStruct *peer = nullptr;
    WebPeer_Create(&peer);
    WebPeer_SetParent(peer, swarm->download, swarm);
    WebPeer_SetURL(peer, url);
    WebPeer_SetID(peer, id);
    if (swarm->debug)
        WebPeer_EnableVerbose(peer);
    WebPeer_SetState(peer, WEBPEER_INACTIVE);
    swarm->removed[swarm->memberCount] = 0;
    swarm->members[swarm->memberCount++] = peer;
    return peer;
}

static int WebBase_WholeFileOrder(WebBaseStruct *swarm)
{
    return swarm->pieceOrder == PIECE_ORDER_SEQUENTIAL || swarm->pieceOrder == PIECE_ORDER_SEQUENTIAL_STRICT;
}

// One connection per reliable URL (one in all in the whole-file orders).
static void WebBase_ScanSources(WebBaseStruct *swarm)
{
    URLListStruct *list = nullptr;
    Content_GetReliableList(swarm->content, &list);
    // Sources that left the list (or changed their ID) wind down and are freed.
    for (int32_t i = 0; i < swarm->memberCount; i++) {
        WebPeerStruct *peer = swarm->members[i];
        if (swarm->removed[i] || URLList_ContainsWithID(list, peer->url, peer->id))
            continue;
        WebPeer_Print(peer, "Removing reliable source [URL: %s ID: %s]", peer->url, peer->id);
        WebPeer_SetActive(peer, 0);
        swarm->removed[i] = 1;
    }
    int32_t target = WebBase_WholeFileOrder(swarm) ? 1 : WEBBASE_MAX_MEMBERS;
    URLListMemberStruct *entry = nullptr;
    for (int more = URLList_GetFirst(list, &entry); more && swarm->memberCount < target;
         more = URLListMember_GetNext(entry, &entry)) {
        const char *url = nullptr, *id = nullptr;
        URLListMember_GetURL(entry, &url);
        URLListMember_GetID(entry, &id);
        if (WebBase_HasMember(swarm, url))
            continue;
        WebBase_NewMember(swarm, url, id);
    }
    int32_t urls = WebBase_CountURLs(swarm);
    if (urls > swarm->connectionLimit)
        swarm->connectionLimit = urls;
}

// Members not removed with the same URL as member i (itself included).
static int32_t WebBase_URLUse(WebBaseStruct *swarm, int32_t i)
{
    int32_t count = 0;
    for (int32_t j = 0; j < swarm->memberCount; j++)
        if (!swarm->removed[j] && String_EqualNoCase(swarm->members[j]->url, swarm->members[i]->url))
            count++;
    return count;
}

static void WebBase_ChangeCount(WebBaseStruct *swarm, int32_t live, int32_t target);
static int WebBase_Staggering(WebBaseStruct *swarm);

// Holds the number of connections at the target, one change per step: a second
// connection to the least-used URL, or one fewer on the most-used.
static void WebBase_Rebalance(WebBaseStruct *swarm)
{
    if (!swarm->active)
        return;
    int32_t target = WebBase_WholeFileOrder(swarm) ? 1 : swarm->connectionLimit;
    int32_t live = 0;
    WebBase_CountLive(swarm, &live);
    if (live != 0 && live != target)
        WebBase_ChangeCount(swarm, live, target);
    if (WebBase_Staggering(swarm) && swarm->pendingStarts > 0 && WebBase_StartIdleMember(swarm))
        swarm->pendingStarts--;
}

static void WebBase_ChangeCount(WebBaseStruct *swarm, int32_t live, int32_t target)
{
    int32_t least = -1, most = -1, leastUse = 0, mostUse = 0;
    for (int32_t i = 0; i < swarm->memberCount; i++) {
        if (swarm->removed[i])
            continue;
        int32_t use = WebBase_URLUse(swarm, i);
        if (least < 0 || use < leastUse) {
            least = i;
            leastUse = use;
        }
        if (most < 0 || use > mostUse) {
            most = i;
            mostUse = use;
        }
    }
    if (live > target) {
        WebPeer_Print(swarm->members[most], "Removing surplus connection [%s]", swarm->members[most]->url);
        WebPeer_SetActive(swarm->members[most], 0);
        swarm->removed[most] = 1;
        return;
    }
    int staggering = WebBase_Staggering(swarm);
    WebPeerStruct *peer = WebBase_NewMember(swarm, swarm->members[least]->url, swarm->members[least]->id);
    // Staggered, a new connection starts at once only at an odd count.
    if (peer && (!staggering || (live + 1) % 2 == 1))
        WebPeer_SetActive(peer, 1);
}

// Frees removed members once their connection has wound down.
static void WebBase_Reap(WebBaseStruct *swarm)
{
    Mutex_Lock(swarm->mutex, OZUL_HERE);
    int32_t kept = 0;
    for (int32_t i = 0; i < swarm->memberCount; i++) {
        int32_t active = 0;
        WebPeer_IsActive(swarm->members[i], &active);
        if (swarm->removed[i] && !active) {
            WebPeer_Destroy(&swarm->members[i]);
            continue;
        }
        swarm->removed[kept] = swarm->removed[i];
        swarm->members[kept++] = swarm->members[i];
    }
    for (int32_t i = kept; i < swarm->memberCount; i++) {
        swarm->members[i] = nullptr;
        swarm->removed[i] = 0;
    }
    swarm->memberCount = kept;
    Mutex_Unlock(swarm->mutex, OZUL_HERE);
}

static int WebBase_Staggering(WebBaseStruct *swarm)
{
    int32_t flag = 0;
    WebBase_GetStaggerCount(swarm, &flag);
    return flag;
}

// Staggered, only the 1st, 3rd, ... connection starts; the others wait for
// pending starts.
static void WebBase_RestartMembers(WebBaseStruct *swarm)
{
    int staggering = WebBase_Staggering(swarm);
    int32_t position = 0;
    for (int32_t i = 0; i < swarm->memberCount; i++) {
        if (swarm->removed[i])
            continue;
        if (!staggering || position % 2 == 0)
            WebPeer_SetActive(swarm->members[i], 1);
        position++;
    }
}

static void WebBase_CloseAllExcept(WebBaseStruct *swarm, const char *reason, WebPeerStruct *keep)
{
    for (int32_t i = 0; i < swarm->memberCount; i++)
        if (!swarm->removed[i] && swarm->members[i] != keep)
            WebPeer_Close(swarm->members[i], reason, 1);
}

int WebBase_GetStaggerCount(WebBaseStruct *swarm, int32_t *flag)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(flag);
    int32_t live = 0;
    WebBase_CountLive(swarm, &live);
    *flag = swarm->staggered && !WebBase_WholeFileOrder(swarm) && live != 1 ? 1 : 0;
    return 1;
}

int WebBase_SetStaggered(WebBaseStruct *swarm, int32_t flag)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    flag = flag ? 1 : 0;
    Mutex_Lock(swarm->mutex, OZUL_HERE);
    int changed = swarm->staggered != flag;
    swarm->staggered = flag;
    int active = swarm->active;
    Mutex_Unlock(swarm->mutex, OZUL_HERE);
    if (!changed || !active)
        return 1;
    int32_t live = 0;
    WebBase_CountLive(swarm, &live);
    if (!flag && swarm->pieceOrder == PIECE_ORDER_SEQUENTIAL_STRICT) {
        WebBase_CloseAllExcept(swarm, "Staggered requests not supported", swarm->memberCount ? swarm->members[0] : nullptr);
    } else if (!flag) {
        WebBase_RestartMembers(swarm);
    } else if (live > 1) {
        WebBase_CloseAllExcept(swarm, "Restarting peer for staggered", nullptr);
        WebBase_RestartMembers(swarm);
    }
    return 1;
}

int WebBase_IncrementPending(WebBaseStruct *swarm)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    swarm->pendingStarts++;
    return 1;
}

int WebBase_StartIdleMember(WebBaseStruct *swarm)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    for (int32_t i = 0; i < swarm->memberCount; i++) {
        int32_t active = 0;
        WebPeer_IsActive(swarm->members[i], &active);
        if (!swarm->removed[i] && !active) {
            WebPeer_SetActive(swarm->members[i], 1);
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
    swarm->active = active;
    Mutex_Unlock(swarm->mutex, OZUL_HERE);
    if (!changed)
        return 1;
    if (active) {
        if (swarm->memberCount == 0)
            WebBase_ScanSources(swarm);
        WebBase_RestartMembers(swarm);
    } else {
        for (int32_t i = 0; i < swarm->memberCount; i++)
            WebPeer_SetActive(swarm->members[i], 0);
    }
    return 1;
}

int WebBase_Process(WebBaseStruct *swarm)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    // A member's step may restart the others (a change of piece order): look the
    // table up again for each.
    for (int32_t i = 0; i < swarm->memberCount; i++)
        WebPeer_Process(swarm->members[i]);
    WebBase_Rebalance(swarm);
    WebBase_Reap(swarm);
    return 1;
}

int WebBase_ScanReliableSources(WebBaseStruct *swarm)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    int32_t before = swarm->memberCount;
    WebBase_ScanSources(swarm);
    if (swarm->active)
        for (int32_t i = before; i < swarm->memberCount; i++)
            WebPeer_SetActive(swarm->members[i], 1);
    return 1;
}

int WebBase_IsAnyMemberBusy(WebBaseStruct *swarm, int32_t *busy)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(busy);
    *busy = 0;
    for (int32_t i = 0; i < swarm->memberCount && !*busy; i++)
        WebPeer_IsActive(swarm->members[i], busy);
    return 1;
}

int WebBase_SetPieceOrder(WebBaseStruct *swarm, int32_t mode)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    char name[PIECE_NAME_SIZE];
    Piece_GetOrderName(mode, name);
    char reason[WEBBASE_TEXT_SIZE];
    String_Format(reason, sizeof(reason), "Reconfiguring for piece order (%s)", name);
    for (int32_t i = 0; i < swarm->memberCount; i++)
        WebPeer_Close(swarm->members[i], reason, 1);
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

int WebBase_SetURLParameters(WebBaseStruct *swarm, const char *text)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(text);
    return String_Copy(swarm->urlParameters, sizeof(swarm->urlParameters), text);
}

int WebBase_SetDebug(WebBaseStruct *swarm, int32_t flag)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    swarm->debug = flag ? 1 : 0;
    return 1;
}

int WebBase_GetStats(WebBaseStruct *swarm, PeerStatsStruct **stats)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(stats);
    *stats = &swarm->stats;
    return 1;
}

int WebBase_GetMemberCount(WebBaseStruct *swarm, int32_t *count)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(count);
    *count = swarm->memberCount;
    return 1;
}

int WebBase_CountLive(WebBaseStruct *swarm, int32_t *count)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(count);
    *count = 0;
    for (int32_t i = 0; i < swarm->memberCount; i++)
        *count += swarm->removed[i] ? 0 : 1;
    return 1;
}

int WebBase_SetConnectionLimit(WebBaseStruct *swarm, int32_t n)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    if (n > swarm->connectionLimitMax || n < WebBase_CountURLs(swarm))
        return 0;
    swarm->connectionLimit = n;
    return 1;
}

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

int WebBase_GetMember(WebBaseStruct *swarm, int32_t index, WebPeerStruct **peer)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(peer);
    *peer = index >= 0 && index < swarm->memberCount ? swarm->members[index] : nullptr;
    return *peer ? 1 : 0;
}

int WebBase_ConstructURL(WebBaseStruct *swarm, const char *fileName, WebGetStruct *web, const char *sourceURL)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    OZUL_CHECK_POINTER(fileName);
    OZUL_CHECK_POINTER(sourceURL);
    char base[WEBGET_URL_SIZE] = "";
    if (!AssociativeList_Get(swarm->redirects, fileName, base, sizeof(base)) || base[0] == 0)
        String_Copy(base, sizeof(base), sourceURL);
    // A base that is a name in the variable list stands for its value.
    char substitute[WEBGET_URL_SIZE] = "";
    if (AssociativeList_Get(swarm->redirects, base, substitute, sizeof(substitute)) && substitute[0])
        String_Copy(base, sizeof(base), substitute);
    // The query is the swarm's parameters, then the base's own query.
    char query[WEBGET_URL_SIZE] = "";
    String_Copy(query, sizeof(query), swarm->urlParameters);
    const char *mark = nullptr;
    if (String_FindChar(base, &mark, '?')) {
        if (query[0] && mark[1])
            String_Append(sizeof(query), query, "&");
        String_Append(sizeof(query), query, mark + 1);
        base[mark - base] = 0;
    }
    char path[WEBGET_URL_SIZE];
    String_Copy(path, sizeof(path), fileName);
    String_ToForwardSlashes(path);
    char escaped[WEBGET_URL_SIZE];
    if (!WebGet_EscapePath(escaped, sizeof(escaped), path))
        return 0;
    char url[WEBGET_URL_SIZE];
    String_Copy(url, sizeof(url), base);
    if (String_Length(url) > 0 && url[String_Length(url) - 1] != '/')
        String_Append(sizeof(url), url, "/");
    if (!String_Append(sizeof(url), url, escaped))
        return 0;
    // Server-supplied names expand built-in variables only.
    return WebGet_StartOutside(web, url, query);
}

int WebBase_RecordRedirect(WebBaseStruct *swarm, const char *fileName, const char *directory)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    return AssociativeList_Set(swarm->redirects, fileName, directory);
}

int WebBase_ForgetRedirects(WebBaseStruct *swarm)
{
    OZUL_CHECK_OBJECT(swarm, WebBaseTag);
    return AssociativeList_Clear(swarm->redirects);
}
