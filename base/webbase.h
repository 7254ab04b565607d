// webbase.h — the reliable-source swarm of a download: one connection per reliable
// URL of the content (one in all in the whole-file orders 0 and 6), stepped once per
// pass on the manager thread, started with the download's downloading phase and
// stopped with it. Its sources count as holders of every piece for the picker.
#pragma once

#include <cstdint>

#include "base/content.h"

struct AssociativeListStruct;
struct BaseStruct;
struct MutexStruct;
struct WebGetStruct;
struct WebPeerStruct;

enum : int32_t {
    WEBBASE_MAX_MEMBERS = 16,
    WEBBASE_DEFAULT_RESERVE = 4,
    WEBBASE_TEXT_SIZE = 320,
    WEBBASE_DEFAULT_CONNECTION_LIMIT_MAX = 6,
};

extern const char WebBaseTag[];

struct WebBaseStruct {
    const char *tag; // WebBaseTag
    int32_t active;
    int32_t debug;
    int32_t pieceOrder;     // 2 Scarcity
    int32_t reserveMax;     // pieces one request may cover
    MutexStruct *mutex;     // member table, active flag, reserve maximum
    WebPeerStruct *members[WEBBASE_MAX_MEMBERS];
    uint8_t removed[WEBBASE_MAX_MEMBERS]; // 1: shutting down, freed once inactive
    int32_t memberCount;                  // table entries, removed ones included
    int32_t connectionLimit;              // target number of connections; 0 until a scan
    int32_t connectionLimitMax;
    int32_t staggered;     // connections start one after another
    int32_t pendingStarts; // starts granted by connections that made progress
    char urlParameters[WEBBASE_TEXT_SIZE];
    AssociativeListStruct *redirects; // file name -> base URL a redirect recorded
    PeerStatsStruct stats;            // the swarm's whole record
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
int WebBase_GetMemberCount(WebBaseStruct *swarm, int32_t *count);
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
int WebBase_GetMember(WebBaseStruct *swarm, int32_t index, WebPeerStruct **peer);
// Starts the request for the file's relative name: from the base a redirect
// recorded for it, else from the source URL, with the swarm's URL parameters.
int WebBase_ConstructURL(WebBaseStruct *swarm, const char *fileName, WebGetStruct *web, const char *sourceURL);
// Records the directory a redirect for the file led to. 1.
int WebBase_RecordRedirect(WebBaseStruct *swarm, const char *fileName, const char *directory);
int WebBase_ForgetRedirects(WebBaseStruct *swarm);
// Every reliable source holds every piece: adds the member count to each count
// below 250 (a sum above it is stored as 250); after such an overflow the whole
// array is halved.
int WebBase_AddScarcity(WebBaseStruct *swarm, uint8_t *availability, int32_t count);
// Halves every count above 1 (a count of 1 stays 1).
int WebBase_HalveScarcity(uint8_t *availability, int32_t count);
