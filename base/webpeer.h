// webpeer.h — one connection of a download to a reliable source: a plain HTTP
// server holding the download's files under their relative names. It asks the
// piece picker for pieces, requests the byte range they cover in one file, cuts
// the body into the 16 KiB blocks of its request list and hands each to the
// content, which verifies and writes it. Servers that ignore ranges turn the
// download to whole-file requests (order 6). Manager thread only.
#pragma once

#include <cstdint>

#include "base/content.h"

struct BaseStruct;
struct BitFieldStruct;
struct FileListStruct;
struct SliceStruct;
struct TransportStruct;
struct WebBaseStruct;
struct WebGetStruct;

enum : int32_t {
    WEBPEER_INACTIVE = 0,
    WEBPEER_STARTUP = 1,
    WEBPEER_CONTACT = 2,
    WEBPEER_GOOD = 3,
    WEBPEER_SHUTDOWN = 4,
    WEBPEER_FAILURE = 10,
    WEBPEER_CLOSE = 11,
};

enum : int32_t {
    WEBPEER_TEXT_SIZE = 320,
    WEBPEER_ID_SIZE = 80,
    WEBPEER_BUFFER_SIZE = 131072,
    // Corrupt pieces and failed requests a source may cost before it is retired.
    WEBPEER_MAX_FAILURES = 3,
};

extern const char WebPeerTag[];

struct WebPeerStruct {
    const char *tag; // WebPeerTag
    int32_t verbose;
    int32_t halfWay;
    int32_t state; // WEBPEER_*; changed only by WebPeer_SetState
    PeerStatsStruct stats;
    int32_t failedRequests;
    int32_t failedPieces; // corrupt pieces and blocks that matched no request
    double lastDelivery;
    double deliveryGap; // running average of the seconds between delivered blocks
    double created;
    double retryDelay;   // 0: no retry
    double lastActivity; // set at every step of a running request and on failure
    char url[WEBPEER_TEXT_SIZE];
    char id[WEBPEER_ID_SIZE];
    int32_t serverNamed; // its URL came from a server (X-ReliableSource): requested as written
    char status[WEBPEER_TEXT_SIZE];
    int32_t messageCount;
    SliceStruct *requests; // blocks of the current range
    int32_t currentIndex;  // -1 before the first choice
    int64_t rangeOffset;   // stream offset where the next body byte belongs
    BitFieldStruct *available; // every piece: a reliable source has the whole content
    uint8_t *buffer;           // WEBPEER_BUFFER_SIZE bytes
    int32_t buffered;
    int64_t requestSize;
    int64_t delivered;      // body bytes delivered into the current selection
    int64_t selectionTotal; // bytes of the blocks chosen for it
    int64_t skip;           // whole-file answers: bytes before the first wanted block
    int32_t ranged;         // the current request carries a Range
    int64_t fileStart, fileLength, fileOffset;
    char fileName[WEBPEER_TEXT_SIZE];
    WebGetStruct *web;
    // Kind Normal around the HTTP client's socket (lent, not owned): with it the
    // connection joins the manager's traffic wait while it runs.
    TransportStruct *transport;
    uint8_t serverAddress[4]; // of the last connection; names the per-source log
    int32_t serverKnown;
    int32_t shaped; // the shaper refused the last request
    BaseStruct *download;
    ContentStruct *content;
    FileListStruct *fileList;
    WebBaseStruct *webBase;
};

int WebPeer_Create(WebPeerStruct **handle);
int WebPeer_Destroy(WebPeerStruct **handle);
// Takes content, swarm and file list from the download (once: a second call is
// fatal, "Parent handle already set\n").
int WebPeer_SetParent(WebPeerStruct *peer, BaseStruct *download, WebBaseStruct *webBase);
int WebPeer_SetURL(WebPeerStruct *peer, const char *url);
int WebPeer_GetURL(WebPeerStruct *peer, const char **url);
int WebPeer_SetID(WebPeerStruct *peer, const char *id);
int WebPeer_GetID(WebPeerStruct *peer, const char **id);
int WebPeer_EnableVerbose(WebPeerStruct *peer);
// 1 when changed; logs "State changed from (%s to %s)".
int WebPeer_SetState(WebPeerStruct *peer, int32_t state);
int WebPeer_GetState(WebPeerStruct *peer, int32_t *state);
int WebPeer_GetStateName(int32_t state, char *text);
int WebPeer_SetActive(WebPeerStruct *peer, int32_t active);
int WebPeer_IsActive(WebPeerStruct *peer, int32_t *active);
// One step of the connection's state machine.
int WebPeer_Process(WebPeerStruct *peer);
// Closes the connection (state Failure with retry, Close without); without retry
// its requests go back to the picker.
int WebPeer_Close(WebPeerStruct *peer, const char *reason, int32_t retry);
int WebPeer_GetStats(WebPeerStruct *peer, PeerStatsStruct **stats);
int WebPeer_GetWebGet(WebPeerStruct *peer, WebGetStruct **web);
int WebPeer_GetTransport(WebPeerStruct *peer, TransportStruct **transport);

int WebPeer_PrintText(WebPeerStruct *peer, const char *text);
template <typename... A>
int WebPeer_Print(WebPeerStruct *peer, const char *format, A... args);

#include "runtime/ozul-str.h"
template <typename... A>
inline int WebPeer_Print(WebPeerStruct *peer, const char *format, A... args)
{
    char text[WEBPEER_TEXT_SIZE];
    String_Format(text, sizeof(text), format, args...);
    return WebPeer_PrintText(peer, text);
}
