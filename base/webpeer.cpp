// webpeer.cpp — one reliable-source connection (webpeer.h).
#include "base/webpeer.h"

#include <cstring>

#include "base/alert.h"
#include "base/base.h"
#include "base/filelist.h"
#include "base/manager.h"
#include "base/piece.h"
#include "base/slice.h"
#include "base/tracker.h"
#include "base/trafshap.h"
#include "base/trnsport.h"
#include "base/webbase.h"
#include "net/webget.h"
#include "runtime/bitfield.h"
#include "runtime/file.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/thread.h"
#include "runtime/winfw.h"

static const char OzulModulePath[] = ".\\base\\webpeer";

const char WebPeerTag[] = "WebPeerStruct:.\\base\\webpeer";

enum {
    WEBPEER_RETRY_NOTHING = 30,
    WEBPEER_RETRY_FAILURE = 60,
    WEBPEER_RETRY_LONG = 300,
};

static int WebPeer_OnData(WebGetStruct *web, void *context, const uint8_t *data, int32_t length, int32_t *accepted);
static uint8_t *WebPeer_LendBuffer(WebGetStruct *web, void *context, int32_t *room);
static int WebPeer_CheckHeaders(WebGetStruct *web, void *context);
static int WebPeer_OnRedirect(WebGetStruct *web, void *context, const char *url);

int WebPeer_Create(WebPeerStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *peer = static_cast<WebPeerStruct *>(Memory_Alloc(sizeof(WebPeerStruct), OZUL_HERE));
    peer->tag = WebPeerTag;
    String_Copy(peer->status, sizeof(peer->status), "Initialized");
    peer->stats.sourceKind = CONTENT_SOURCE_RELIABLE;
    peer->currentIndex = -1;
    peer->created = Time_GetSeconds();
    peer->buffer = static_cast<uint8_t *>(Memory_Alloc(WEBPEER_BUFFER_SIZE, OZUL_HERE));
    WebGet_Create(&peer->web);
    WebGet_SetSingleAttempt(peer->web);
    // A request follows the end of the answer before it at once; nothing may hold it.
    WebGet_SetNoDelay(peer->web, 1);
    // The connection does its own retrying; with its single attempt used the client
    // must report at once instead of sitting out a retry delay first.
    peer->web->retryDelay = 0;
    Slice_Create(&peer->requests);
    BitField_Create(&peer->available);
    SocketStruct *socket = nullptr;
    WebGet_GetSocket(peer->web, &socket);
    Transport_Create(&peer->transport);
    Transport_SetType(peer->transport, TRANSPORT_NORMAL, 1);
    Transport_SetSocket(peer->transport, socket);
    peer->state = WEBPEER_CONTACT;
    *handle = peer;
    return 1;
}

int WebPeer_Destroy(WebPeerStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    WebPeerStruct *peer = *handle;
    OZUL_CHECK_OBJECT(peer, WebPeerTag);
    // Requests still held go back to the picker so other sources can take them.
    if (peer->download) {
        PieceStruct *picker = nullptr;
        Base_GetPiecePicker(peer->download, &picker);
        Piece_ReleaseRequests(picker, peer->requests);
        ManagerStruct *manager = nullptr;
        Base_GetManager(peer->download, &manager);
        if (manager && Transport_IsWaiting(peer->transport))
            Manager_RemoveTrafficPeer(manager, peer->transport);
    }
    Transport_SetSocket(peer->transport, nullptr);
    Transport_Destroy(&peer->transport);
    WebGet_Destroy(&peer->web);
    BitField_Destroy(&peer->available);
    Slice_Destroy(&peer->requests);
    Memory_Free(peer->buffer, WEBPEER_BUFFER_SIZE, OZUL_HERE);
    peer->tag = nullptr;
    Memory_Free(peer, sizeof(WebPeerStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

int WebPeer_SetParent(WebPeerStruct *peer, BaseStruct *download, WebBaseStruct *webBase)
{
    OZUL_CHECK_OBJECT(peer, WebPeerTag);
    OZUL_CHECK_POINTER(download);
    if (peer->download)
        OZUL_FATAL("Parent handle already set\n");
    peer->download = download;
    peer->webBase = webBase;
    Base_GetContent(download, &peer->content);
    Content_GetFileList(peer->content, &peer->fileList);
    int32_t count = 0;
    Content_GetPieceCount(peer->content, &count);
    BitField_SetSize(peer->available, count);
    BitField_SetAll(peer->available);
    Slice_SetBase(peer->requests, download);
    return 1;
}

int WebPeer_SetURL(WebPeerStruct *peer, const char *url)
{
    OZUL_CHECK_OBJECT(peer, WebPeerTag);
    OZUL_CHECK_POINTER(url);
    return String_Copy(peer->url, sizeof(peer->url), url);
}

int WebPeer_GetURL(WebPeerStruct *peer, const char **url)
{
    OZUL_CHECK_OBJECT(peer, WebPeerTag);
    OZUL_CHECK_POINTER(url);
    *url = peer->url;
    return 1;
}

int WebPeer_SetID(WebPeerStruct *peer, const char *id)
{
    OZUL_CHECK_OBJECT(peer, WebPeerTag);
    OZUL_CHECK_POINTER(id);
    return String_Copy(peer->id, sizeof(peer->id), id);
}

int WebPeer_GetID(WebPeerStruct *peer, const char **id)
{
    OZUL_CHECK_OBJECT(peer, WebPeerTag);
    OZUL_CHECK_POINTER(id);
    *id = peer->id;
    return 1;
}

int WebPeer_EnableVerbose(WebPeerStruct *peer)
{
    OZUL_CHECK_OBJECT(peer, WebPeerTag);
    peer->verbose = 1;
    return 1;
}

// The per-source log is opened, written and closed for every line, so nothing is
// lost in a crash and no handle stays open per connection. Lines before the first
// connection have no server address to name the file by and are not kept.
static void WebPeer_AppendToLog(WebPeerStruct *peer, const char *text)
{
    int32_t debug = 0;
    if (peer->webBase == nullptr || !WebBase_GetDebug(peer->webBase, &debug) || !debug || !peer->serverKnown)
        return;
    char folder[WEBPEER_TEXT_SIZE], path[WEBPEER_TEXT_SIZE * 2];
    if (!Path_GetModuleDir(folder))
        return;
    String_Format(path, sizeof(path), "%speers\\Web %ipv4.log", folder, peer->serverAddress);
    FileStruct *file = nullptr;
    File_Create(&file);
    File_SetCreateDirectories(file, 1);
    if (File_Open(file, path, FILE_MODE_WRITE | FILE_MODE_APPEND | FILE_MODE_TEXT)) {
        char line[WEBPEER_TEXT_SIZE + 32];
        String_Format(line, sizeof(line), "%10.3f : %s\n", Time_GetSeconds() - peer->created, text);
        int32_t written = 0;
        File_Write(file, line, String_Length(line), &written);
        File_Close(file);
    }
    File_Destroy(&file);
}

int WebPeer_PrintText(WebPeerStruct *peer, const char *text)
{
    OZUL_CHECK_OBJECT(peer, WebPeerTag);
    OZUL_CHECK_POINTER(text);
    String_Copy(peer->status, sizeof(peer->status), text);
    peer->messageCount++;
    if (peer->verbose)
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "%.8X: %s",
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(peer)), peer->status);
    else
        Debug_Log("Web %p: %s\n", static_cast<void *>(peer), peer->status);
    WebPeer_AppendToLog(peer, peer->status);
    return 1;
}

int WebPeer_GetStateName(int32_t state, char *text)
{
    OZUL_CHECK_POINTER(text);
    const char *name = "Unknown";
    switch (state) {
    case WEBPEER_INACTIVE: name = "Inactive"; break;
    case WEBPEER_STARTUP: name = "Startup"; break;
    case WEBPEER_CONTACT: name = "Contact"; break;
    case WEBPEER_GOOD: name = "Good"; break;
    case WEBPEER_SHUTDOWN: name = "Shutdown"; break;
    case WEBPEER_FAILURE: name = "Failure"; break;
    case WEBPEER_CLOSE: name = "Close"; break;
    default: break;
    }
    return String_Copy(text, WEBPEER_ID_SIZE, name);
}

int WebPeer_SetState(WebPeerStruct *peer, int32_t state)
{
    OZUL_CHECK_OBJECT(peer, WebPeerTag);
    if (peer->state == state)
        return 0;
    char from[WEBPEER_ID_SIZE], to[WEBPEER_ID_SIZE];
    WebPeer_GetStateName(peer->state, from);
    WebPeer_GetStateName(state, to);
    WebPeer_Print(peer, "State changed from (%s to %s)", from, to);
    peer->state = state;
    return 1;
}

int WebPeer_GetState(WebPeerStruct *peer, int32_t *state)
{
    OZUL_CHECK_OBJECT(peer, WebPeerTag);
    OZUL_CHECK_POINTER(state);
    *state = peer->state;
    return 1;
}

int WebPeer_IsActive(WebPeerStruct *peer, int32_t *active)
{
    OZUL_CHECK_OBJECT(peer, WebPeerTag);
    OZUL_CHECK_POINTER(active);
    *active = peer->state >= WEBPEER_STARTUP && peer->state <= WEBPEER_SHUTDOWN ? 1 : 0;
    return 1;
}

int WebPeer_SetActive(WebPeerStruct *peer, int32_t active)
{
    OZUL_CHECK_OBJECT(peer, WebPeerTag);
    int32_t now = 0;
    WebPeer_IsActive(peer, &now);
    if (now == (active ? 1 : 0))
        return 1;
    WebPeer_SetState(peer, active ? WEBPEER_STARTUP : WEBPEER_SHUTDOWN);
    return 1;
}

int WebPeer_GetStats(WebPeerStruct *peer, PeerStatsStruct **stats)
{
    OZUL_CHECK_OBJECT(peer, WebPeerTag);
    OZUL_CHECK_POINTER(stats);
    *stats = &peer->stats;
    return 1;
}

int WebPeer_GetTransport(WebPeerStruct *peer, TransportStruct **transport)
{
    OZUL_CHECK_OBJECT(peer, WebPeerTag);
    OZUL_CHECK_POINTER(transport);
    *transport = peer->transport;
    return 1;
}

int WebPeer_GetWebGet(WebPeerStruct *peer, WebGetStruct **web)
{
    OZUL_CHECK_OBJECT(peer, WebPeerTag);
    OZUL_CHECK_POINTER(web);
    *web = peer->web;
    return 1;
}

static ManagerStruct *WebPeer_Manager(WebPeerStruct *peer)
{
    ManagerStruct *manager = nullptr;
    if (peer->download)
        Base_GetManager(peer->download, &manager);
    return manager;
}

static PieceStruct *WebPeer_Picker(WebPeerStruct *peer)
{
    PieceStruct *picker = nullptr;
    Base_GetPiecePicker(peer->download, &picker);
    return picker;
}

static int32_t WebPeer_Order(WebPeerStruct *peer)
{
    int32_t order = 0;
    WebBase_GetPieceOrder(peer->webBase, &order);
    return order;
}

static int WebPeer_DownloadComplete(WebPeerStruct *peer)
{
    int64_t left = 0;
    Content_GetBytesLeft(peer->content, &left);
    return left == 0;
}

int WebPeer_Close(WebPeerStruct *peer, const char *reason, int32_t retry)
{
    OZUL_CHECK_OBJECT(peer, WebPeerTag);
    OZUL_CHECK_POINTER(reason);
    if (peer->state == WEBPEER_FAILURE || peer->state == WEBPEER_CLOSE)
        return 1;
    int32_t status = 0, result = 0, blocks = 0;
    WebGet_GetHTTPStatus(peer->web, &status);
    WebGet_GetResult(peer->web, &result);
    WebGet_Reset(peer->web);
    if (!retry)
        Piece_ReleaseRequests(WebPeer_Picker(peer), peer->requests);
    Slice_GetCount(peer->requests, &blocks);
    double average[2] = {0, 0}, peak[2] = {0, 0};
    Transport_GetAverageRates(peer->transport, &average[0], &average[1]);
    Transport_GetPeakRates(peer->transport, &peak[0], &peak[1]);
    WebPeer_Print(peer, "Summary [Overall R:%.2fk W:%.2fk] [Max R:%.2fk W:%.2fk]", average[0] / 1024,
                  average[1] / 1024, peak[0] / 1024, peak[1] / 1024);
    WebPeer_Print(peer, "Closing at [%s] [E:%d/%d] [R:%I64dk W:%I64dk] [SR:%d] [EC:%d]", reason, result, status,
                  static_cast<int64_t>(peer->stats.receivedBytes / 1024),
                  static_cast<int64_t>(peer->stats.sentBytes / 1024), blocks, peer->failedPieces);
    peer->lastActivity = Time_GetSeconds();
    WebPeer_SetState(peer, retry ? WEBPEER_FAILURE : WEBPEER_CLOSE);
    return 1;
}

static void WebPeer_Startup(WebPeerStruct *peer)
{
    peer->retryDelay = 0;
    peer->currentIndex = -1;
    peer->halfWay = 0;
    peer->rangeOffset = 0;
    peer->buffered = 0;
    peer->requestSize = peer->delivered = peer->selectionTotal = 0;
    peer->fileStart = peer->fileLength = peer->fileOffset = 0;
    peer->failedRequests = 0;
    peer->failedPieces = 0;
    Piece_ReleaseRequests(WebPeer_Picker(peer), peer->requests);
    BitField_SetAll(peer->available);
    peer->fileName[0] = 0;
    WebGet_Disconnect(peer->web, WebPeer_Order(peer) == PIECE_ORDER_SEQUENTIAL ? 1 : 0);
    char proxy[MANAGER_PROXY_SIZE] = "";
    ManagerStruct *manager = WebPeer_Manager(peer);
    if (manager)
        Manager_GetProxy(manager, proxy, sizeof(proxy));
    if (proxy[0])
        WebGet_SetProxy(peer->web, proxy);
    else
        WebGet_UseSystemProxy(peer->web);
    WebGet_SetMethod(peer->web, WEBGET_METHOD_GET);
    WebGet_SetBlocking(peer->web, 0);
    WebGet_SetKeepAlive(peer->web, 1);
    WebGet_SetHTTPVersion(peer->web, 1.1);
    WebGet_SetDataCallback(peer->web, WebPeer_OnData, peer);
    WebGet_SetDataBufferCallback(peer->web, WebPeer_LendBuffer);
    WebGet_SetContentCallback(peer->web, WebPeer_CheckHeaders, peer);
    WebGet_SetRedirectCallback(peer->web, WebPeer_OnRedirect, peer);
    WebPeer_SetState(peer, WEBPEER_CONTACT);
}

// Stream offset and end of the blocks in the request list.
static int WebPeer_ListSpan(WebPeerStruct *peer, int64_t *first, int64_t *end)
{
    int32_t pieceLength = 0;
    Content_GetPieceLength(peer->content, &pieceLength);
    *first = *end = 0;
    SliceMemberStruct *member = nullptr;
    int found = 0;
    for (int more = Slice_GetFirst(peer->requests, &member); more;
         more = Slice_GetNext(peer->requests, member, &member)) {
        int64_t start = static_cast<int64_t>(member->index) * pieceLength + member->begin;
        if (!found)
            *first = start;
        if (start + member->length > *end)
            *end = start + member->length;
        found = 1;
    }
    return found;
}

// The first wanted piece at or after start that is not had (start when none).
static int32_t WebPeer_FirstMissing(WebPeerStruct *peer, int32_t start)
{
    BitFieldStruct *have = nullptr, *wanted = nullptr;
    Content_GetBitField(peer->content, &have);
    Content_GetRequestBitField(peer->content, &wanted);
    int32_t count = 0;
    BitField_GetSize(have, &count);
    for (int32_t i = start < 0 ? 0 : start; i < count; i++)
        if (BitField_IsSet(wanted, i) && BitField_IsClear(have, i) && BitField_IsSet(peer->available, i))
            return i;
    return start;
}

// Lets the picker fill the empty request list from the available pieces.
static int WebPeer_Choose(WebPeerStruct *peer)
{
    int32_t order = WebPeer_Order(peer);
    PieceStruct *picker = WebPeer_Picker(peer);
    int32_t start = 0, reserve = 1;
    Base_GetPieceStartIndex(peer->download, &start);
    // A whole-file source starts where data is missing: the strict order takes the
    // start piece whatever its state, so starting before it would fetch had pieces
    // again and again.
    if (order == PIECE_ORDER_SEQUENTIAL_STRICT)
        start = WebPeer_FirstMissing(peer, start);
    WebBase_GetReserveMaxPieces(peer->webBase, &reserve);
    Piece_SetOrder(picker, order);
    Piece_SetStartIndex(picker, start);
    if (!Piece_ChooseNext(picker, peer->available, order != PIECE_ORDER_SEQUENTIAL_STRICT, peer->requests, reserve))
        return 0;
    int64_t begin = 0, end = 0;
    WebPeer_ListSpan(peer, &begin, &end);
    peer->delivered = peer->buffered;
    peer->selectionTotal = end - begin;
    return 1;
}

// Chooses pieces when the list is empty and maps the next bytes the first block
// needs onto one file. Bytes of that block already buffered (the part before a file
// boundary) are kept, and the request starts after them.
static int WebPeer_GatherData(WebPeerStruct *peer)
{
    int32_t order = WebPeer_Order(peer);
    if (Slice_IsEmpty(peer->requests) && !WebPeer_Choose(peer))
        return 0;
    SliceMemberStruct *first = nullptr;
    if (!Slice_GetFirst(peer->requests, &first))
        return 0;
    int32_t pieceLength = 0;
    Content_GetPieceLength(peer->content, &pieceLength);
    int64_t begin = 0, end = 0;
    WebPeer_ListSpan(peer, &begin, &end);
    if (peer->buffered == 0 || peer->rangeOffset != begin || peer->buffered >= first->length) {
        peer->buffered = 0;
        peer->rangeOffset = begin;
    }
    int64_t requestStart = begin + peer->buffered;
    peer->currentIndex = first->index;
    FileListMemberStruct *file = nullptr;
    if (!FileList_FindMemberAt(peer->fileList, static_cast<uint64_t>(requestStart), &file))
        return 0;
    uint64_t fileStart = 0, fileLength = 0;
    FileListMember_GetOffset(file, &fileStart);
    FileListMember_GetLength(file, &fileLength);
    FileListMember_GetPath(file, peer->fileName);
    peer->fileStart = static_cast<int64_t>(fileStart);
    peer->fileLength = static_cast<int64_t>(fileLength);
    peer->fileOffset = requestStart - peer->fileStart;
    // A request never crosses the end of a file.
    int64_t rest = peer->fileLength - peer->fileOffset;
    peer->requestSize = end - requestStart < rest ? end - requestStart : rest;
    peer->ranged = !(order == PIECE_ORDER_SEQUENTIAL_STRICT || (order == PIECE_ORDER_SEQUENTIAL && peer->currentIndex <= 0));
    peer->skip = 0;
    if (!peer->ranged) {
        // The whole file comes from its start: what lies before the wanted bytes
        // is passed over as it arrives, never written into a block.
        peer->skip = peer->fileOffset;
        peer->fileOffset = 0;
        peer->requestSize = peer->fileLength;
    }
    WebPeer_Print(peer, "Gathering data from index %d member [%s]", peer->currentIndex, peer->fileName);
    WebPeer_Print(peer, "Offsets [RO %I64d] [FO %I64d] [O %I64d] Size [BT %I64d / FS %I64d] [%d:%d:%d]",
                  peer->rangeOffset, peer->fileStart, peer->fileOffset, peer->requestSize, peer->fileLength,
                  first->index, first->begin, first->length);
    return 1;
}

// The shaper grants a whole selection's worth at once: a request may cover up to
// the reserve maximum of pieces.
static int WebPeer_MayReceive(WebPeerStruct *peer)
{
    ManagerStruct *manager = WebPeer_Manager(peer);
    TrafficShapeStruct *shaper = nullptr;
    if (manager == nullptr || !Manager_GetTrafficShaper(manager, &shaper) || shaper == nullptr)
        return 1;
    char name[BASE_CLASS_SIZE] = "";
    Base_GetTrafficClass(peer->download, name, TRAFFICSHAPE_INCOMING, peer->id);
    int32_t reserve = 0, pieceLength = 0;
    WebBase_GetReserveMaxPieces(peer->webBase, &reserve);
    Content_GetPieceLength(peer->content, &pieceLength);
    return TrafficShape_AllowSend(shaper, TRAFFICSHAPE_INCOMING, name,
                                  static_cast<int64_t>(reserve) * pieceLength);
}

static void WebPeer_Contact(WebPeerStruct *peer)
{
    if (Slice_IsEmpty(peer->requests) && WebPeer_DownloadComplete(peer)) {
        WebPeer_Print(peer, "No more pieces left to retrieve");
        WebPeer_SetState(peer, WEBPEER_SHUTDOWN);
        return;
    }
    peer->shaped = WebPeer_MayReceive(peer) ? 0 : 1;
    if (peer->shaped)
        return;
    BitField_SetAll(peer->available);
    if (!WebPeer_GatherData(peer)) {
        peer->retryDelay = WebPeer_DownloadComplete(peer) ? 0 : WEBPEER_RETRY_NOTHING;
        WebPeer_Close(peer, "Unable to get next piece", 1);
        return;
    }
    Slice_SetSentAll(peer->requests, 1);
    if (!WebBase_ConstructSourceURL(peer->webBase, peer->fileName, peer->web, peer->url, peer->serverNamed)) {
        WebPeer_Close(peer, "Unable to construct URL", 1);
        return;
    }
    if (peer->ranged)
        WebGet_SetRange(peer->web, peer->fileOffset, peer->fileOffset + peer->requestSize - 1);
    WebPeer_SetState(peer, WEBPEER_GOOD);
    Base_Notify(peer->download, 2);
}

// The first block of the list starts at the buffer's first byte and is whole:
// hand it to the content, and verify its piece when that was its last block.
static void WebPeer_Deliver(WebPeerStruct *peer, const uint8_t *data, int32_t index, int32_t begin, int32_t length)
{
    double now = Time_GetSeconds();
    if (peer->lastDelivery > 0)
        peer->deliveryGap = (peer->deliveryGap + (now - peer->lastDelivery)) * 0.5;
    peer->stats.receivedBytes += static_cast<uint32_t>(length);
    if (!Slice_Remove(peer->requests, index, begin, length)) {
        peer->failedPieces++;
        peer->stats.discardedBytes += static_cast<uint32_t>(length);
        WebPeer_Print(peer, "Deliver unable to remove from queue (%d)", index);
        return;
    }
    if (!Content_WritePiece(peer->content, index, data, begin, length, &peer->stats)) {
        peer->stats.discardedBytes += static_cast<uint32_t>(length);
        WebPeer_Print(peer, "Deliver unable to write (%d)", index);
    } else {
        peer->lastDelivery = now;
    }
    if (Slice_HasPiece(peer->requests, index))
        return;
    int32_t failed = 0;
    if (Content_CompletePiece(peer->content, index, &failed, &peer->stats))
        return;
    peer->failedPieces++;
    if (peer->failedPieces > WEBPEER_MAX_FAILURES) {
        WebPeer_Print(peer, "Failed to retrieve content, integrity corrupt (%d:%I64d:%I64d)", peer->failedPieces,
                      static_cast<int64_t>(peer->stats.failedBytes), static_cast<int64_t>(peer->stats.discardedBytes));
        WebPeer_Close(peer, "Unable to verify integrity", 1);
        peer->retryDelay = WEBPEER_RETRY_LONG;
    }
}

// Delivers every whole block the buffer holds. 0 when the list has no block that
// this stream can still reach. The bytes left over move to the buffer's start once,
// not after every block.
static int WebPeer_DrainBuffer(WebPeerStruct *peer)
{
    int32_t pieceLength = 0;
    Content_GetPieceLength(peer->content, &pieceLength);
    int32_t used = 0;
    int reachable = 1;
    SliceMemberStruct *first = nullptr;
    while (peer->state == WEBPEER_GOOD && Slice_GetFirst(peer->requests, &first)) {
        int32_t index = first->index, begin = first->begin, length = first->length;
        int64_t at = static_cast<int64_t>(index) * pieceLength + begin;
        if (at < peer->rangeOffset) {
            reachable = 0;
            break;
        }
        // Bytes before the wanted block (a whole-file answer, or a gap in the list)
        // are passed over, never written into another block.
        int64_t gap = at - peer->rangeOffset;
        int32_t held = peer->buffered - used;
        if (gap > 0) {
            int32_t drop = gap < held ? static_cast<int32_t>(gap) : held;
            used += drop;
            held -= drop;
            peer->rangeOffset += drop;
            if (peer->rangeOffset < at)
                break;
        }
        if (held < length)
            break;
        WebPeer_Deliver(peer, peer->buffer + used, index, begin, length);
        used += length;
        peer->rangeOffset += length;
    }
    if (used > 0) {
        memmove(peer->buffer, peer->buffer + used, static_cast<size_t>(peer->buffered - used));
        peer->buffered -= used;
    }
    return reachable;
}

// A body runs on past the chosen pieces (whole-file answers): take the next piece
// when its first block is where the stream stands.
static int WebPeer_ContinueStream(WebPeerStruct *peer)
{
    int32_t count = 0, pieceLength = 0;
    Content_GetPieceCount(peer->content, &count);
    Content_GetPieceLength(peer->content, &pieceLength);
    int32_t next = peer->currentIndex + 1;
    if (next >= count)
        return 0;
    BitField_ClearAll(peer->available);
    BitField_Set(peer->available, next);
    int chosen = WebPeer_Choose(peer);
    BitField_SetAll(peer->available);
    SliceMemberStruct *first = nullptr;
    if (!chosen || !Slice_GetFirst(peer->requests, &first))
        return 0;
    if (first->index != next || first->begin != 0 || static_cast<int64_t>(next) * pieceLength != peer->rangeOffset)
        return 0;
    peer->currentIndex = next;
    return 1;
}

// Once per selection: the swarm may start a waiting connection.
static void WebPeer_NoteHalfWay(WebPeerStruct *peer)
{
    if (peer->halfWay)
        return;
    peer->halfWay = 1;
    WebBase_IncrementPending(peer->webBase);
}

static int WebPeer_OnData(WebGetStruct *, void *context, const uint8_t *data, int32_t length, int32_t *accepted)
{
    auto *peer = static_cast<WebPeerStruct *>(context);
    OZUL_CHECK_OBJECT(peer, WebPeerTag);
    if (length <= 0)
        return 1;
    if (peer->state != WEBPEER_GOOD) {
        *accepted = 0;
        return 0;
    }
    peer->delivered += length;
    int32_t staggered = 0;
    WebBase_GetStaggerCount(peer->webBase, &staggered);
    if (staggered && peer->delivered * 2 >= peer->selectionTotal)
        WebPeer_NoteHalfWay(peer);
    if (peer->skip > 0) {
        int32_t drop = peer->skip < length ? static_cast<int32_t>(peer->skip) : length;
        peer->skip -= drop;
        data += drop;
        length -= drop;
    }
    while (length > 0) {
        int32_t room = WEBPEER_BUFFER_SIZE - peer->buffered;
        int32_t take = length < room ? length : room;
        // Bytes read into the lent free space are in place already.
        if (data != peer->buffer + peer->buffered)
            memmove(peer->buffer + peer->buffered, data, static_cast<size_t>(take));
        peer->buffered += take;
        data += take;
        length -= take;
        int reachable = WebPeer_DrainBuffer(peer);
        if (peer->state != WEBPEER_GOOD)
            return 0;
        if (!Slice_IsEmpty(peer->requests) && reachable)
            continue;
        int32_t order = WebPeer_Order(peer);
        if (peer->delivered <= peer->selectionTotal && order != PIECE_ORDER_SEQUENTIAL &&
            order != PIECE_ORDER_SEQUENTIAL_STRICT)
            return 1;
        if (Slice_IsEmpty(peer->requests) && WebPeer_ContinueStream(peer))
            continue;
        if (WebPeer_DownloadComplete(peer))
            return 1;
        if (order == PIECE_ORDER_SEQUENTIAL_STRICT) {
            WebPeer_Close(peer, "Unable to get subsequent piece", 1);
            peer->retryDelay = 1;
        } else {
            WebPeer_SetState(peer, WEBPEER_STARTUP);
        }
        *accepted = 0;
        return 0;
    }
    return 1;
}

// The HTTP client reads the body straight into the free end of the receive buffer,
// saving a copy through its own. Not while bytes before the wanted ones are passed
// over: those must not be written where blocks are gathered.
static uint8_t *WebPeer_LendBuffer(WebGetStruct *, void *context, int32_t *room)
{
    auto *peer = static_cast<WebPeerStruct *>(context);
    OZUL_CHECK_OBJECT(peer, WebPeerTag);
    *room = WEBPEER_BUFFER_SIZE - peer->buffered;
    if (peer->state != WEBPEER_GOOD || peer->skip > 0 || *room <= 0)
        return nullptr;
    return peer->buffer + peer->buffered;
}

// Total length in "Content-Range: bytes a-b/total"; -1 when unknown.
static int64_t WebPeer_RangeTotal(WebGetStruct *web)
{
    char value[WEBGET_TEXT_SIZE] = "";
    if (!WebGet_FindHeaderValue(web, "Content-Range:", value, sizeof(value)))
        return -1;
    const char *slash = strchr(value, '/');
    if (slash == nullptr || slash[1] < '0' || slash[1] > '9')
        return -1;
    int64_t total = 0;
    for (const char *p = slash + 1; *p >= '0' && *p <= '9'; p++) {
        if (total > (INT64_MAX - 9) / 10)
            return -1;
        total = total * 10 + (*p - '0');
    }
    return total;
}

static int WebPeer_CheckHeaders(WebGetStruct *web, void *context)
{
    auto *peer = static_cast<WebPeerStruct *>(context);
    OZUL_CHECK_OBJECT(peer, WebPeerTag);
    // Every header line goes to the download's server control items.
    const char *line = WebGet_GetFirstHeaderLine(web);
    if (line) {
        char name[1024], value[1024];
        while (WebGet_NextHeaderLine(&line)) {
            WebGet_SplitHeaderLine(line, name, value);
            if (name[0])
                Base_ProcessHeaders(peer->download, name, value);
        }
    }
    int32_t status = 0;
    WebGet_GetHTTPStatus(web, &status);
    if (status < 200 || status > 299)
        return 0;
    if (peer->ranged && WebGet_IsRangeMismatch(web))
        return 0;
    // A part of some other file than the one we know would put bytes in wrong places.
    if (status == 206) {
        int64_t total = WebPeer_RangeTotal(web);
        if (total != peer->fileLength) {
            WebPeer_Print(peer, "Range answer for a file of %I64d bytes, not %I64d", total, peer->fileLength);
            return 0;
        }
    }
    return 1;
}

// The tracker's next announce reports what went wrong with this source.
static void WebPeer_RecordError(WebPeerStruct *peer, int32_t result, int32_t status, int32_t socketError, int mismatch)
{
    TrackerStruct *tracker = nullptr;
    Base_GetTracker(peer->download, &tracker);
    if (tracker == nullptr)
        return;
    if (result == WEBGET_RESULT_SOCKET) {
        Tracker_AddError(tracker, 'S', socketError);
    } else if (result == WEBGET_RESULT_ABORT && mismatch) {
        if (WebPeer_Order(peer) != PIECE_ORDER_SEQUENTIAL_STRICT)
            Tracker_AddError(tracker, 'W', 963);
    } else {
        int32_t code = result == WEBGET_RESULT_ABORT ? status : result;
        Tracker_AddError(tracker, code < 900 ? 'H' : 'W', code);
    }
}

// Length of url before its query.
static size_t WebPeer_PathLength(const char *url)
{
    const char *mark = strchr(url, '?');
    return mark ? static_cast<size_t>(mark - url) : strlen(url);
}

// The length of url's path part when it ends with name, else 0.
static size_t WebPeer_BaseBefore(const char *url, size_t length, const char *name)
{
    size_t n = strlen(name);
    if (n == 0 || n >= length || memcmp(url + length - n, name, n) != 0 || url[length - n - 1] != '/')
        return 0;
    return length - n;
}

// A redirect that keeps the file's name records where the file now lives, so later
// requests for it go there at once. The base is the new URL without the file's
// relative name (a file in a sub-folder keeps its folders in the name). Only plain
// http: bases are recorded: a server may not point later requests anywhere else.
static int WebPeer_OnRedirect(WebGetStruct *web, void *context, const char *url)
{
    auto *peer = static_cast<WebPeerStruct *>(context);
    OZUL_CHECK_OBJECT(peer, WebPeerTag);
    OZUL_CHECK_POINTER(url);
    if (peer->fileName[0] == 0 || !String_StartsWithNoCase(url, "http://"))
        return 1;
    char name[WEBPEER_TEXT_SIZE], escaped[WEBGET_URL_SIZE];
    String_Copy(name, sizeof(name), peer->fileName);
    String_ToForwardSlashes(name);
    if (!WebGet_EscapePath(escaped, sizeof(escaped), name))
        escaped[0] = 0;
    size_t length = WebPeer_PathLength(url);
    size_t base = WebPeer_BaseBefore(url, length, name);
    if (base == 0 && escaped[0])
        base = WebPeer_BaseBefore(url, length, escaped);
    if (base == 0)
        return 1;
    const char *current = web->attemptURL;
    size_t currentLength = WebPeer_PathLength(current);
    if (currentLength == length && memcmp(current, url, length) == 0)
        return 1;
    char directory[WEBGET_URL_SIZE];
    if (base >= sizeof(directory))
        return 1;
    memcpy(directory, url, base);
    directory[base] = 0;
    WebPeer_Print(peer, "Redirect for [%s] recorded at [%s]", peer->fileName, directory);
    WebBase_RecordRedirect(peer->webBase, peer->fileName, directory);
    return 1;
}

static void WebPeer_Good(WebPeerStruct *peer, int running, int ended, int success)
{
    peer->lastActivity = Time_GetSeconds();
    if (running)
        return;
    if (ended && success) {
        peer->failedRequests = 0;
        if (peer->delivered > peer->requestSize)
            WebPeer_Print(peer, "Request size/delivered mismatch (%I64d > %I64d)", peer->delivered, peer->requestSize);
    } else if (ended) {
        WebBase_ForgetRedirects(peer->webBase);
        int32_t status = 0;
        char text[WEBGET_TEXT_SIZE] = "";
        WebGet_GetHTTPStatus(peer->web, &status);
        WebGet_GetHTTPStatusText(peer->web, text);
        int mismatch = WebGet_IsRangeMismatch(peer->web) && peer->ranged;
        int32_t result = 0, socketError = 0;
        WebGet_GetResult(peer->web, &result);
        WebGet_GetSocketError(peer->web, &socketError);
        WebGet_Reset(peer->web);
        peer->failedRequests++;
        WebPeer_RecordError(peer, result, status, socketError, mismatch);
        if (status >= 200 && status <= 299 && mismatch) {
            WebPeer_Print(peer, "Server appears to only support sequential reads - reconfiguring");
            // The download hands the order on to its swarms.
            Base_SetChunkSelection(peer->download, PIECE_ORDER_SEQUENTIAL_STRICT);
            return;
        }
        if (status >= 200 && status <= 299 && peer->failedRequests > WEBPEER_MAX_FAILURES) {
            WebPeer_Print(peer, "Failed to contact reliable source (%d:%s)", status, text);
            WebPeer_Close(peer, "Unable to contact source", 1);
            peer->retryDelay = WEBPEER_RETRY_LONG;
            return;
        }
        if (status < 200 || status > 299) {
            WebPeer_Print(peer, "Unable to locate content from reliable source (%d:%s)", status, text);
            WebPeer_Close(peer, "Reliable server returned failure", 1);
            peer->retryDelay = WEBPEER_RETRY_FAILURE;
            return;
        }
    }
    if (peer->state != WEBPEER_GOOD)
        return;
    if (WebPeer_DownloadComplete(peer)) {
        WebPeer_Print(peer, "All pieces delivered");
        WebPeer_SetState(peer, WEBPEER_SHUTDOWN);
        return;
    }
    int32_t staggered = 0;
    WebBase_GetStaggerCount(peer->webBase, &staggered);
    if (!Slice_IsEmpty(peer->requests) || !staggered) {
        WebPeer_SetState(peer, WEBPEER_CONTACT);
        return;
    }
    // Staggered: the selection is served; the swarm starts this connection again
    // when another one has made progress.
    WebPeer_NoteHalfWay(peer);
    WebPeer_SetState(peer, WEBPEER_INACTIVE);
}

// The address of the server connected to names the per-source log.
static void WebPeer_NoteServer(WebPeerStruct *peer)
{
    SocketStruct *socket = nullptr;
    uint8_t address[4];
    uint32_t port = 0;
    WebGet_GetSocket(peer->web, &socket);
    if (socket && Socket_GetAddress(socket, address, &port)) {
        memcpy(peer->serverAddress, address, 4);
        peer->serverKnown = 1;
    }
}

// While a request is being made or runs, the manager's wait wakes for this
// server's socket. Only while the answer is awaited does the connection wait for
// bytes to read; in every other phase its next step has work at once (connecting,
// sending, or a phase that does no I/O), so it waits for writability, which an open
// connection has at once and a closed socket (an empty set) does not delay. Held
// back by the shaper it waits for reading, so the pass is not spun. Only the running
// manager thread empties its wait, so nothing is queued without it.
static void WebPeer_JoinTrafficWait(WebPeerStruct *peer)
{
    if (peer->state != WEBPEER_CONTACT && peer->state != WEBPEER_GOOD)
        return;
    ManagerStruct *manager = WebPeer_Manager(peer);
    int32_t running = 0;
    if (manager == nullptr || !Manager_IsRunning(manager, &running) || !running || Transport_IsWaiting(peer->transport))
        return;
    int32_t phase = 0;
    WebGet_GetPhase(peer->web, &phase);
    int awaiting = phase == WEBGET_PHASE_HEADER || phase == WEBGET_PHASE_BODY;
    int32_t wantsSend = awaiting || (peer->state == WEBPEER_CONTACT && peer->shaped) ? 0 : 1;
    Manager_AddTrafficPeer(manager, peer->transport, wantsSend);
}

int WebPeer_Process(WebPeerStruct *peer)
{
    OZUL_CHECK_OBJECT(peer, WebPeerTag);
    int32_t before = 0, after = 0, success = 0;
    WebGet_GetPhase(peer->web, &before);
    int running = WebGet_Process(peer->web, &success);
    WebGet_GetPhase(peer->web, &after);
    int ended = !running && after == WEBGET_PHASE_DONE && before != WEBGET_PHASE_DONE;
    switch (peer->state) {
    case WEBPEER_INACTIVE:
    case WEBPEER_CLOSE:
        break;
    case WEBPEER_STARTUP:
        WebPeer_Startup(peer);
        break;
    case WEBPEER_CONTACT:
        WebPeer_Contact(peer);
        break;
    case WEBPEER_GOOD:
        WebPeer_Good(peer, running, ended, success);
        break;
    case WEBPEER_SHUTDOWN:
        WebPeer_Close(peer, "Shutdown", 0);
        break;
    case WEBPEER_FAILURE:
        if (peer->retryDelay != 0 && Time_GetSeconds() - peer->lastActivity > peer->retryDelay)
            WebPeer_SetState(peer, WEBPEER_STARTUP);
        break;
    default:
        OZUL_FATAL("Invalid webpeer state");
    }
    WebPeer_NoteServer(peer);
    WebPeer_JoinTrafficWait(peer);
    return 1;
}
