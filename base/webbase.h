// webbase.h — the reliable-source swarm of a download: one connection per reliable
// URL of the content (one in all in the whole-file orders 0 and 6), stepped once per
// pass on the manager thread, started with the download's downloading phase and
// stopped with it. Its sources count as holders of every piece for the picker.
#pragma once

#include <cstdint>

#include "base/content.h"
#include "runtime/linked.h"

struct AssociativeListStruct;
struct BaseStruct;
struct ManagerStruct;
struct MutexStruct;
struct WebGetStruct;
struct WebPeerStruct;

enum : int32_t {
    // Bound on the connection limit, whatever the settings ask for.
    WEBBASE_MAX_MEMBERS = 16,
    WEBBASE_DEFAULT_RESERVE = 4,
    WEBBASE_TEXT_SIZE = 320,
    WEBBASE_DEFAULT_CONNECTION_LIMIT_MAX = 6,
};

extern const char WebBaseTag[];
extern const char WebBaseMemberTag[];
extern const char WebBaseMemberListTag[];

// One connection of the swarm. Unlinked and freed only once it is removed, nobody
// holds a use of it, its connection is inactive and its transport is out of the
// manager's wait.
struct WebBaseMemberStruct {
    const char *tag; // WebBaseMemberTag
    uint8_t useCount;
    uint8_t removed;
    WebPeerStruct *peer;
    LinkedLinks<WebBaseMemberStruct> links;
};
using WebBaseMemberList =
    LinkedList<LinkedBy<WebBaseMemberStruct, &WebBaseMemberStruct::links, WebBaseMemberListTag>>;

// Threads: stepped and changed on the manager thread; other threads walk the members
// with WebBase_GetFirstMember/GetNextMember (each member held by a use) and read the
// rates and totals without a lock. The mutex guards the list, the use counts, the
// removed flags, the reserve maximum and the active and staggered flags; it is taken
// before a connection's own locks.
struct WebBaseStruct {
    const char *tag; // WebBaseTag
    AssociativeListStruct *redirects; // URL variable list: file name or base URL -> base URL
    int32_t active;
    MutexStruct *mutex;
    int32_t pieceOrder;     // 2 Scarcity
    int32_t debug;          // each connection keeps its own log file
    int32_t staggered;      // connections start one after another
    int32_t pendingStarts;  // starts granted by connections that made progress
    int32_t reserveMax;     // pieces one request may cover
    int32_t connectionLimitMax;
    int32_t connectionLimit; // target number of connections; 0 until a scan
    PeerStatsStruct stats;   // removed members' totals and the shares the content credits
    uint64_t membersAdded;
    double downloadRate[3]; // current, average, peak (bytes/s)
    double uploadRate[3];
    int32_t memberCount; // members not removed
    WebBaseMemberList members;
    char urlParameters[WEBBASE_TEXT_SIZE];
    ManagerStruct *manager;
    BaseStruct *download;
    ContentStruct *content;
};

int WebBase_Create(WebBaseStruct **handle);
int WebBase_Destroy(WebBaseStruct **handle);
int WebBase_SetParent(WebBaseStruct *swarm, BaseStruct *download);
// 1 starts a connection per reliable URL; 0 shuts them down.
int WebBase_SetActive(WebBaseStruct *swarm, int32_t active);
int WebBase_Process(WebBaseStruct *swarm);
// Adds connections for reliable URLs that have none yet (started when active).
int WebBase_ScanReliableSources(WebBaseStruct *swarm);
// 1 while some connection is still active.
int WebBase_IsAnyMemberBusy(WebBaseStruct *swarm, int32_t *busy);
// Restarts the connections in the new order; logs "WebBase chunk selection set to %s".
int WebBase_SetPieceOrder(WebBaseStruct *swarm, int32_t mode);
int WebBase_GetPieceOrder(WebBaseStruct *swarm, int32_t *mode);
// n above 0, else 0 and unchanged.
int WebBase_SetReserveMaxPieces(WebBaseStruct *swarm, int32_t n);
int WebBase_GetReserveMaxPieces(WebBaseStruct *swarm, int32_t *n);
int WebBase_SetURLParameters(WebBaseStruct *swarm, const char *text);
int WebBase_SetDebug(WebBaseStruct *swarm, int32_t flag);
int WebBase_GetStats(WebBaseStruct *swarm, PeerStatsStruct **stats);
// Every member in the list, removed ones included.
int WebBase_GetMemberCount(WebBaseStruct *swarm, int32_t *count);
// A new connection for url and id (inactive), appended to the list.
int WebBase_AddMember(WebBaseStruct *swarm, const char *url, const char *id, WebBaseMemberStruct **member);
// Switches the member's connection off, folds its byte totals into the swarm's
// statistics and marks it removed; the reaper frees it later.
int WebBase_RemoveMember(WebBaseStruct *swarm, WebBaseMemberStruct *member);
// The first member (removed ones included) with this URL and ID, any ASCII case.
int WebBase_FindMember(WebBaseStruct *swarm, const char *url, const char *id, WebBaseMemberStruct **member);
// Iteration over the members not removed, each handed out with one use held:
// GetFirstMember, then GetNextMember with the current one (its use is released)
// until it answers 0. A caller that stops early releases its member.
int WebBase_GetFirstMember(WebBaseStruct *swarm, WebBaseMemberStruct **member);
int WebBase_GetNextMember(WebBaseStruct *swarm, WebBaseMemberStruct *current, WebBaseMemberStruct **member);
int WebBase_ReleaseMember(WebBaseStruct *swarm, WebBaseMemberStruct *member);
// The next member not removed after current (the first for null), no lock, no use.
int WebBase_NextMemberInternal(WebBaseStruct *swarm, WebBaseMemberStruct *current, WebBaseMemberStruct **member);
int WebBaseMember_GetPeer(WebBaseMemberStruct *member, WebPeerStruct **peer);
// Incoming 0; outgoing the members whose connection is active.
int WebBase_CountActive(WebBaseStruct *swarm, uint64_t *incoming, uint64_t *outgoing);
// The swarm's statistics plus the byte totals of every member not removed.
int WebBase_GetTotals(WebBaseStruct *swarm, uint64_t *received, uint64_t *sent, uint64_t *passed, uint64_t *failed,
                      uint64_t *discarded);
// Rates of the last step: current, average and peak, bytes per second.
int WebBase_GetDownloadSpeeds(WebBaseStruct *swarm, double *current, double *average, double *peak);
int WebBase_GetUploadSpeeds(WebBaseStruct *swarm, double *current, double *average, double *peak);
// One status line when there are members.
int WebBase_PrintStatus(WebBaseStruct *swarm);
// Closes the connection of every member not removed but keep (null: none).
int WebBase_CloseMembersExcept(WebBaseStruct *swarm, const char *reason, WebPeerStruct *keep);
int WebBase_CloseMembers(WebBaseStruct *swarm, const char *reason);
int WebBase_RestartMembers(WebBaseStruct *swarm);
int WebBase_GetURLParameters(WebBaseStruct *swarm, char *text);
int WebBase_GetDebug(WebBaseStruct *swarm, int32_t *flag);
int WebBase_GetVariableList(WebBaseStruct *swarm, AssociativeListStruct **list);
// Refused (0) when n is above the maximum or below the number of reliable URLs;
// else the target number of connections, reached one added or removed per step.
int WebBase_SetConnectionLimit(WebBaseStruct *swarm, int32_t n);
int WebBase_SetConnectionLimitMax(WebBaseStruct *swarm, int32_t n);
int WebBase_GetConnectionLimit(WebBaseStruct *swarm, int32_t *n);
// Staggered requests: only every other connection starts at once; each further
// start waits for a running one to get half-way through its selection.
int WebBase_SetStaggered(WebBaseStruct *swarm, int32_t flag);
// The staggered setting, but 0 in the whole-file orders or with one connection.
int WebBase_GetStaggerCount(WebBaseStruct *swarm, int32_t *flag);
int WebBase_IncrementPending(WebBaseStruct *swarm);
// Activates the first connection that is not active; 1 when one was started.
int WebBase_StartIdleMember(WebBaseStruct *swarm);
// Connections not being removed.
int WebBase_CountLive(WebBaseStruct *swarm, int32_t *count);
// The connection of the index-th member not removed; manager thread only (nothing
// holds it).
int WebBase_GetMember(WebBaseStruct *swarm, int32_t index, WebPeerStruct **peer);
// Starts the request for the file's relative name: from the base a redirect
// recorded for it, else from the source URL (a configured one), with the swarm's URL
// parameters.
int WebBase_ConstructURL(WebBaseStruct *swarm, const char *fileName, WebGetStruct *web, const char *sourceURL);
// The same for a source whose URL a server named (serverNamed 1) or that we were
// given (0). A configured URL passes the URL filter to have the application's values
// filled in; a server's URL, and a base a server's redirect led to, go as written.
int WebBase_ConstructSourceURL(WebBaseStruct *swarm, const char *fileName, WebGetStruct *web, const char *sourceURL,
                               int32_t serverNamed);
// Records the directory a redirect for the file led to. 1.
int WebBase_RecordRedirect(WebBaseStruct *swarm, const char *fileName, const char *directory);
int WebBase_ForgetRedirects(WebBaseStruct *swarm);
// Every reliable source holds every piece: adds the member count to each count
// below 250 (a sum above it is stored as 250); after such an overflow the whole
// array is halved.
int WebBase_AddScarcity(WebBaseStruct *swarm, uint8_t *availability, int32_t count);
// Halves every count above 1 (a count of 1 stays 1).
int WebBase_HalveScarcity(uint8_t *availability, int32_t count);
