// bitpeer.cpp — the peer-wire connection (bitpeer.h).
#include "base/bitpeer.h"

#include <cstdarg>
#include <cstring>

#include "base/alert.h"
#include "base/base.h"
#include "base/bitbase.h"
#include "base/bigint.h"
#include "base/bitbase.h"
#include "base/cache.h"
#include "base/content.h"
#include "base/bufferio.h"
#include "base/manager.h"
#include "base/piece.h"
#include "base/slice.h"
#include "base/stream.h"
#include "base/trafshap.h"
#include "base/trnsport.h"
#include "base/iplist.h"
#include "runtime/log.h"
#include "platform/kernel.h"
#include "runtime/bitfield.h"
#include "runtime/file.h"
#include "runtime/random.h"
#include "runtime/rc4.h"
#include "runtime/sha1.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/thread.h"

// Drives one BitTorrent peer connection from contact through handshake to block transfer and
// close. A plain or munged connection exchanges handshakes directly, while an encrypted one first
// walks the key-exchange steps; an accepted connection is also matched to a download by
// BitPeer_Identify. Once the state is Good, BitPeer_Read feeds buffered messages to handlers that
// update the bit fields and the two request lists, and BitPeer_Write serves a block, flushes haves
// and asks for more. Step functions return 1 both for progress and for waiting, and 0 when the
// connection cannot go on. Requests that end unanswered go back to the download's piece picker.
static const char OzulModulePath[] = ".\\base\\bitpeer";

const char BitPeerTag[] = "BitPeerStruct:.\\base\\bitpeer";

// Returns the peer it has checked, so one-line getters can read a field straight from the call.
// Destroy sets the tag to null before freeing, which leaves a destroyed peer without the tag this
// check looks for.
static BitPeerStruct *BitPeer_Check(BitPeerStruct *peer)
{
    OZUL_CHECK_OBJECT(peer, BitPeerTag);
    return peer;
}

// Every bit field of the peer, in one place so creation, sizing and clean-up agree.
template <typename F>
static void BitPeer_ForEachField(BitPeerStruct *peer, F apply)
{
    // The list holds the addresses of the pointers, because BitField_Create and BitField_Destroy
    // work on the handle itself. A field missing here would be left out of creation, of the sizing
    // in BitPeer_SetParent and of clean-up in one go.
    for (BitFieldStruct **field : {&peer->remoteHave, &peer->remoteLacks, &peer->weLack, &peer->suggested,
                                   &peer->allowedFastReceived, &peer->advertised, &peer->allowedFastGranted,
                                   &peer->haveQueue})
        apply(field);
}

// Ends this peer's share of the manager's handshakes in progress, when it has one.
static void BitPeer_ReleaseHandshakeCount(BitPeerStruct *peer)
{
    // The flag pairs one Manager_AddHandshake with one Manager_RemoveHandshake. BitPeer_SetState
    // and BitPeer_Destroy may both call this for the same connection, and the second call finds
    // the flag clear and leaves the manager's count alone.
    if (!peer->handshakeCounted)
        return;
    peer->handshakeCounted = 0;
    peer->handshakeSent = 0;
    if (peer->manager)
        Manager_RemoveHandshake(peer->manager);
}

// A transport freed while the manager still waits on it would leave a dangling
// record in its wait set.
static void BitPeer_LeaveTrafficWait(BitPeerStruct *peer)
{
    // Repeats until the manager reports nothing more to remove, so a transport that was entered
    // more than once leaves no record behind. It has to run while peer->transport is still set,
    // which is why Destroy calls it before freeing the transport.
    if (peer->manager && peer->transport)
        while (Manager_RemoveTrafficPeer(peer->manager, peer->transport)) {
        }
}

// Setting the state a peer already has does nothing: no log line, no change to the handshake count
// and no new contactTime. That is the case for the first BitPeer_Contact of a fresh peer, since
// Create already put it in Contact.
int BitPeer_SetState(BitPeerStruct *peer, int32_t state)
{
    BitPeer_Check(peer);
    if (peer->state == state)
        return 1;
    int handshaking = state == BITPEER_STATE_IDENTIFY || state == BITPEER_STATE_SELECT ||
                      state == BITPEER_STATE_KEY_EXCHANGE;
    // A handshake is counted on the step out of Contact into one of the three states above.
    // Contact to KeyExchange adds one, KeyExchange to Negotiate leaves it standing because
    // Negotiate is in neither test, and Negotiate to Good takes it back below. A connection that
    // goes from Contact straight to Negotiate is not counted.
    if (!peer->handshakeCounted && peer->state == BITPEER_STATE_CONTACT && handshaking) {
        peer->handshakeCounted = 1;
        if (peer->manager)
            Manager_AddHandshake(peer->manager);
    }
    if (state == BITPEER_STATE_GOOD || state == BITPEER_STATE_FAILURE || state == BITPEER_STATE_CLOSE ||
        state == BITPEER_STATE_CONTACT)
        BitPeer_ReleaseHandshakeCount(peer);
    if (state == BITPEER_STATE_CONTACT)
        peer->contactTime = Time_GetSeconds();
    const char *from = BitPeer_GetStateName(peer->state);
    peer->state = static_cast<uint8_t>(state);
    BitPeer_Log(peer, "BitPeer State changed from (%s to %s)", from, BitPeer_GetStateName(state));
    return 1;
}

int BitPeer_Create(BitPeerStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    // Fields not set below, such as transport, download, swarm and handshakeCounted, are taken to
    // be zero from the allocation. Destroy and the release helpers test them for null or 0, so
    // they rely on that.
    auto *peer = static_cast<BitPeerStruct *>(Memory_Alloc(sizeof(BitPeerStruct), OZUL_HERE));
    peer->tag = BitPeerTag;
    String_Copy(peer->statusText, sizeof peer->statusText, "Initialized");
    double now = Time_GetSeconds();
    // The block times start at now rather than 0, so the first measured gap runs from the creation
    // of the peer and not from the start of the clock.
    peer->contactTime = peer->lastMessageTime = peer->lastBlockReceived = peer->lastBlockSent = now;
    peer->state = BITPEER_STATE_CONTACT;
    peer->flow = BITPEER_FLOW_NORMAL;
    // -1 stands for an initial payload length that has not been read yet, because 0 is a length
    // the remote may really send.
    peer->iaLength = -1;
    // A BitTorrent connection starts with both sides choking and neither interested. The two
    // interest flags keep their zero value, so BitPeer_SendChokeState sends a message only when
    // one of the four facts really changes.
    peer->remoteChokesUs = 1;
    peer->weChoke = 1;
    peer->lastRequestedPiece = -1;
    peer->maxSentRequests = BITPEER_DEFAULT_REQUESTS;
    peer->seedDelay = BITPEER_DEFAULT_SEED_DELAY;
    BitPeer_ForEachField(peer, [](BitFieldStruct **field) { BitField_Create(field); });
    Slice_Create(&peer->ourRequests);
    Slice_Create(&peer->remoteRequests);
    Stream_Create(&peer->stream);
    Stream_SetLog(peer->stream, BitPeer_OnStreamLog, peer);
    // The output buffer reports the outcome of its sends to BitPeer_OnBufferEvent, which is how
    // sendIncomplete learns that bytes were left over.
    BufferIO_SetCallback(peer->stream->output, peer, BitPeer_OnBufferEvent);
    for (BigIntStruct **number : {&peer->prime, &peer->privateKey, &peer->publicKey, &peer->remoteKey, &peer->secret})
        BigInt_Create(number);
    TransportSelect_Create(&peer->select);
    Mutex_Create(&peer->lock);
    *handle = peer;
    return 1;
}

// Tears down in dependency order: requests go to the picker while their list still exists, the
// transport leaves the manager's wait before it is freed, and the stream lets go of the transport
// before either is destroyed. The caller's handle ends up null, so it cannot be used again by
// mistake.
int BitPeer_Destroy(BitPeerStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    BitPeerStruct *peer = BitPeer_Check(*handle);
    // Blocks we asked for and never got go back to the picker for other sources.
    PieceStruct *picker = nullptr;
    // A peer that never joined a download has no picker and simply drops its lists. For the others
    // the release must come before Slice_Clear, which would empty the list and leave those blocks
    // marked as requested from nobody.
    if (peer->download && Base_GetPiecePicker(peer->download, &picker) && picker)
        Piece_ReleaseRequests(picker, peer->ourRequests);
    Slice_Clear(peer->ourRequests);
    Slice_Clear(peer->remoteRequests);
    BitPeer_ReleaseHandshakeCount(peer);
    BitPeer_LeaveTrafficWait(peer);
    // The transport belongs to the peer, so the stream is detached first and the transport is
    // closed and freed once, a few lines below.
    Stream_SetTransport(peer->stream, nullptr);
    Stream_Destroy(&peer->stream);
    if (peer->transport) {
        Transport_Close(peer->transport);
        Transport_Destroy(&peer->transport);
    }
    BitPeer_ForEachField(peer, [](BitFieldStruct **field) { BitField_Destroy(field); });
    Slice_Destroy(&peer->ourRequests);
    Slice_Destroy(&peer->remoteRequests);
    for (BigIntStruct **number : {&peer->prime, &peer->privateKey, &peer->publicKey, &peer->remoteKey, &peer->secret})
        BigInt_Destroy(number);
    TransportSelect_Destroy(&peer->select);
    Mutex_Destroy(&peer->lock);
    // The private key and the shared secret are secrets: nothing of them stays behind.
    std::memset(peer->vc, 0, sizeof peer->vc);
    peer->tag = nullptr;
    Memory_Free(peer, sizeof(BitPeerStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

// The ids have a gap: 10 to 12 have no name here, and the Fast extension ids start at 13. Id 16
// therefore reads fastNames[3], "FastReject", while 11 or 18 gives "Unknown".
const char *BitPeer_GetMessageName(int32_t id)
{
    static const char *const names[] = {"Choke", "Unchoke", "Interested", "NotInterested", "Have",
                                        "BitField", "Request", "Piece", "Cancel", "Port"};
    static const char *const fastNames[] = {"FastSuggest", "FastHaveAll", "FastHaveNone", "FastReject",
                                            "FastAllowed"};
    if (id >= 0 && id <= 9)
        return names[id];
    if (id >= 13 && id <= 17)
        return fastNames[id - 13];
    return "Unknown";
}

int BitPeer_OnBufferEvent(BufferIOStruct *, void *context, int32_t asked, int32_t sent)
{
    BitPeerStruct *peer = BitPeer_Check(static_cast<BitPeerStruct *>(context));
    // Set when the buffer was asked to send something and not all of it went: 1000 asked and 600
    // sent gives 1, while 0 asked gives 0. BitPeer_IsWaiting reads the flag to tell whether the
    // connection waits for room to write.
    peer->sendIncomplete = asked > 0 && sent != asked ? 1 : 0;
    return 1;
}

void BitPeer_OnStreamLog(void *context, int32_t id, const char *detail)
{
    auto *peer = static_cast<BitPeerStruct *>(context);
    // A note is logged as it stands. Other ids are taken as messages on their way out, since
    // direction 0 is printed as "[Write]" by BitPeer_LogMessageText.
    if (id == STREAM_LOG_NOTE)
        BitPeer_LogText(peer, detail);
    else
        BitPeer_LogMessageText(peer, id, 0, detail);
}

int BitPeer_FormatText(char *buffer, int32_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    String_VFormat(buffer, size, format, args);
    va_end(args);
    return 1;
}

// The per-peer file is opened and closed for each line, so a crash loses nothing
// and no handle stays open per connection.
static void BitPeer_AppendToFile(BitPeerStruct *peer, const char *text)
{
    FileStruct *file = nullptr;
    File_Create(&file);
    File_SetCreateDirectories(file, 1);
    // Logging is best effort: when the file cannot be opened the line is dropped and the
    // connection goes on. The line buffer is 32 bytes longer than a log text to leave room for the
    // time prefix and the line end.
    if (File_Open(file, peer->logPath, FILE_MODE_WRITE | FILE_MODE_APPEND | FILE_MODE_TEXT)) {
        char line[BITPEER_TEXT_SIZE + 32];
        String_Format(line, sizeof line, "%10.3f : %s\n", Time_GetSeconds() - peer->contactTime, text);
        int32_t written = 0;
        File_Write(file, line, String_Length(line), &written);
        File_Close(file);
    }
    File_Destroy(&file);
}

// The text becomes the peer's status and is counted whatever the settings are. It reaches the
// per-peer file only when BitPeer_OpenLog has built a path, the peer belongs to a swarm and that
// swarm's debug flag is exactly 1.
int BitPeer_LogText(BitPeerStruct *peer, const char *text)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(text);
    String_Copy(peer->statusText, sizeof peer->statusText, text);
    peer->logLineCount++;
    if (peer->messageLog)
        Debug_Log("%s\n", peer->statusText);
    int32_t debug = 0;
    if (peer->logPath[0] && peer->swarm && BitBase_GetDebug(peer->swarm, &debug) && debug == 1)
        BitPeer_AppendToFile(peer, peer->statusText);
    return 1;
}

int BitPeer_LogMessageText(BitPeerStruct *peer, int32_t id, int32_t direction, const char *detail)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(detail);

    char line[BITPEER_TEXT_SIZE];
    String_Format(line, sizeof line, "%s %s (%s)", direction == 1 ? "[Read] " : "[Write]",
                  BitPeer_GetMessageName(id), detail);
    return BitPeer_LogText(peer, line);
}

// ---- Identity ---------------------------------------------------------------

const char *BitPeer_GetStateName(int32_t state)
{
    switch (state) {
    case BITPEER_STATE_INACTIVE: return "Inactive";
    case BITPEER_STATE_CONTACT: return "Contact";
    case BITPEER_STATE_IDENTIFY: return "Identify";
    case BITPEER_STATE_HANDOFF: return "Handoff";
    case BITPEER_STATE_SELECT: return "Select";
    case BITPEER_STATE_KEY_EXCHANGE: return "KeyExchange";
    case BITPEER_STATE_NEGOTIATE: return "Negotiate";
    case BITPEER_STATE_GOOD: return "Good";
    case BITPEER_STATE_FAILURE: return "Failure";
    case BITPEER_STATE_CLOSE: return "Close";
    default: return "Unknown";
    }
}

int BitPeer_AssignKeys(BitPeerStruct *peer, ManagerStruct *manager)
{
    BitPeer_Check(peer);
    // The manager is handed the peer's own three numbers to fill. They must be in place before the
    // first key-exchange step, because the public key goes out in BitPeer_KeyExchangeSendKey and
    // the private key and prime produce the secret in BitPeer_KeyExchangeReadKey.
    return Manager_RefreshKeys(manager, peer->privateKey, peer->publicKey, peer->prime);
}

// Turns a mask of connection types into text, joined by slashes in the order of the table below.
// Normal and Munge together give "Normal/Munge", -1 gives "All", and a mask with no known bit
// gives an empty string. A buffer without room for even the terminator is refused with 0.
int BitPeer_GetFlowName(int32_t flow, char *text, int32_t size)
{
    OZUL_CHECK_POINTER(text);
    if (size < 1)
        return 0;
    text[0] = 0;
    if (flow == -1)
        return String_Copy(text, size, "All");
    static const struct {
        int32_t bit;
        const char *name;
    } names[] = {{BITPEER_FLOW_NORMAL, "Normal"}, {BITPEER_FLOW_PE, "PE"}, {BITPEER_FLOW_MUNGE, "Munge"},
                 {BITPEER_FLOW_PLAINTEXT, "PlainText"}};
    for (const auto &n : names) {
        if (!(flow & n.bit))
            continue;
        if (text[0])
            String_Append(size, text, "/");
        String_Append(size, text, n.name);
    }
    return 1;
}

// Hands the peer a connected transport, which BitPeer_Destroy later closes and frees. The peer's
// pointer and the stream's pointer change under one lock, the same lock the address, rate and
// direction getters take, so those getters see a settled transport.
int BitPeer_SetTransportObject(BitPeerStruct *peer, TransportStruct *transport)
{
    BitPeer_Check(peer);
    Mutex_Lock(peer->lock, OZUL_HERE);
    peer->transport = transport;
    Stream_SetTransport(peer->stream, transport);
    // An accepted connection: our requests and haves are small writes.
    if (transport)
        Transport_SetNoDelay(transport);
    Mutex_Unlock(peer->lock, OZUL_HERE);
    return 1;
}

// Stream encryption starts again at step 0 with nothing scanned, and our handshake
// goes out again.
static void BitPeer_ResetExchange(BitPeerStruct *peer)
{
    peer->keyStep = 0;
    peer->lastScanned = 0;
    peer->plainCount = 0;
    peer->offerRead = 0;
    peer->padLength = 0;
    peer->cryptoMethod = 0;
    peer->iaLength = -1;
    peer->handshakeSent = 0;
}

// Prepares the next attempt with another connection type and leaves opening it to BitPeer_Contact.
// The progress of the old exchange must be cleared, or the new one would start in the middle of
// the step table with stale lengths and our handshake marked as already sent.
int BitPeer_SetFlow(BitPeerStruct *peer, int32_t flow)
{
    BitPeer_Check(peer);
    char before[64], after[64];
    // Both names are taken before the flow is overwritten, because the log line tells the type
    // that failed and the one tried next.
    BitPeer_GetFlowName(peer->flow, before, sizeof before);
    BitPeer_GetFlowName(flow, after, sizeof after);
    peer->flow = flow;
    BitPeer_ResetExchange(peer);
    BitPeer_Log(peer, "Failed to connect using [%s], trying [%s]", before, after);
    // Both stream-encryption types run the key exchange, so each needs a fresh pair.
    if ((flow == BITPEER_FLOW_PE || flow == BITPEER_FLOW_PLAINTEXT) && peer->manager)
        BitPeer_AssignKeys(peer, peer->manager);
    return 1;
}

int BitPeer_SetKeys(BitPeerStruct *peer, const BigIntStruct *prime, const BigIntStruct *privateKey,
                    const BigIntStruct *publicKey)
{
    BitPeer_Check(peer);
    BigInt_Copy(peer->prime, prime);
    BigInt_Copy(peer->privateKey, privateKey);
    BigInt_Copy(peer->publicKey, publicKey);
    return 1;
}

// ---- Handshakes ---------------------------------------------------------------

static const char BitPeerProtocol[] = "BitTorrent protocol";

static void BitPeer_Sha1(const void *data, uint32_t length, uint8_t *digest)
{
    SHA1Struct *sha1 = nullptr;
    SHA1_Create(&sha1);
    SHA1_Update(sha1, data, length);
    SHA1_Final(sha1);
    SHA1_GetDigest(sha1, digest, 20);
    SHA1_Destroy(&sha1);
}

static void BitPeer_Reserved(BitPeerStruct *peer, uint8_t *reserved)
{
    std::memset(reserved, 0, 8);
    // Bit 0x04 of the last reserved byte announces the Fast extension. The reserved bytes start at
    // offset 20 of either handshake form, so the receiving code tests the same bit at offset 20 +
    // 7 = 27.
    if (peer->fastExtension == 1)
        reserved[7] |= 0x04;
}

// Writes our handshake in the form the flow asks for, into a buffer of BITPEER_HANDSHAKE_SIZE
// bytes. The plain form is 1 length byte, 19 bytes of text, 8 reserved, 20 of info hash and 20 of
// peer id: 68 in all. The munged form leaves out the first 20 bytes, so hash, reserved bytes and
// peer id start at 0, 20 and 28 and end at 48.
int BitPeer_BuildHandshake(BitPeerStruct *peer, uint8_t *out, int32_t *length)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(out);
    OZUL_CHECK_POINTER(length);
    uint8_t reserved[8];
    BitPeer_Reserved(peer, reserved);
    if (peer->flow == BITPEER_FLOW_MUNGE) {
        // The info hash, the reserved bytes and the peer id are each XORed with the SHA-1 of the
        // info hash, starting from its first byte again each time. A receiver that knows the info
        // hash can compute the same 20 bytes and undo it.
        uint8_t h[20];
        BitPeer_Sha1(peer->infoHash, 20, h);
        for (int i = 0; i < 20; i++) {
            out[i] = peer->infoHash[i] ^ h[i];
            out[28 + i] = peer->ourPeerId[i] ^ h[i];
        }
        for (int i = 0; i < 8; i++)
            out[20 + i] = reserved[i] ^ h[i];
        *length = BITPEER_MUNGE_SIZE;
        return 1;
    }
    out[0] = 19;
    std::memcpy(out + 1, BitPeerProtocol, 19);
    std::memcpy(out + 20, reserved, 8);
    std::memcpy(out + 28, peer->infoHash, 20);
    std::memcpy(out + 48, peer->ourPeerId, 20);
    *length = BITPEER_HANDSHAKE_SIZE;
    return 1;
}

// Sends our handshake once per attempt. The key exchange already carries the handshake inside its
// own messages and leaves handshakeSent at 1, so the later call from BitPeer_StartNegotiate finds
// the flag set and does not send a second copy into the message stream.
int BitPeer_SendHandshake(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    if (peer->handshakeSent)
        return 1;
    uint8_t handshake[BITPEER_HANDSHAKE_SIZE];
    int32_t length = 0;
    BitPeer_BuildHandshake(peer, handshake, &length);
    if (!Stream_SendBuffer(peer->stream, handshake, length))
        return 0;
    peer->handshakeSent = 1;
    char names[64];
    BitPeer_GetFlowName(peer->flow, names, sizeof names);
    BitPeer_Log(peer, "Handshake Sent (%s)", names);
    BitPeer_LogMessage(peer, STREAM_RAW_ID, 0, "Handshake sent");
    return 1;
}

static int BitPeer_Fail(BitPeerStruct *peer, const char *reason)
{
    // Returns 0 so that a caller can log the reason and give up in one return statement. The state
    // is left as it is; closing the connection is up to the code that receives the 0.
    BitPeer_Log(peer, "%s", reason);
    return 0;
}

static void BitPeer_HandshakeVerified(BitPeerStruct *peer)
{
    if (peer->remoteFast == 1)
        BitPeer_Log(peer, "Fast extension support detected");
    // Reaching Good also ends this peer's share of the manager's handshakes in progress, through
    // BitPeer_SetState.
    BitPeer_SetState(peer, BITPEER_STATE_GOOD);
    char names[64];
    BitPeer_GetFlowName(peer->flow, names, sizeof names);
    BitPeer_Log(peer, "Handshake Verified (%s)", names);
}

// The remote's peer id: refused when it is our own (a connection to ourselves) or
// already connected for this download; otherwise stored.
static int BitPeer_AcceptPeerId(BitPeerStruct *peer, const uint8_t *id)
{
    static const uint8_t none[20] = {};
    // Our own id is compared only once it has been filled in by BitPeer_SetManager; before that it
    // is still zeros and says nothing about who we are.
    if (std::memcmp(peer->ourPeerId, none, 20) != 0 && std::memcmp(id, peer->ourPeerId, 20) == 0)
        return BitPeer_Fail(peer, "Connection to ourselves");
    // The look-up has to run before the id is stored. BitPeer_SetRemotePeerId writes the id into
    // this connection's own address entry, and a look-up after that could find this very
    // connection and refuse it as a duplicate.
    if (BitPeer_IsPeerIdConnected(peer, id))
        return BitPeer_Fail(peer, "BitPeer already connected");
    return BitPeer_SetRemotePeerId(peer, id);
}

static int BitPeer_ReceiveMunge(BitPeerStruct *peer, const uint8_t *data, int32_t held)
{
    uint8_t h[20], expected[20];
    BitPeer_Sha1(peer->infoHash, 20, h);
    for (int i = 0; i < 20; i++)
        expected[i] = peer->infoHash[i] ^ h[i];
    // Compares as much of the hash as has arrived, so a wrong start is refused without waiting for
    // the rest. With 5 bytes held, 5 are compared; a match then waits for the full munged size
    // before anything is taken from the buffer.
    if (std::memcmp(data, expected, static_cast<size_t>(held < 20 ? held : 20)) != 0)
        return BitPeer_Fail(peer, "Handshake failed on hash");
    if (held < BITPEER_MUNGE_SIZE)
        return 1;
    uint8_t id[20];
    for (int i = 0; i < 20; i++)
        id[i] = data[28 + i] ^ h[i];
    if (!BitPeer_AcceptPeerId(peer, id))
        return 0;
    // The remote's reserved byte 7 sits at offset 27 and was masked with byte 7 of the hash, so
    // the mask comes off before the Fast bit is tested.
    peer->remoteFast = ((data[27] ^ h[7]) & 0x04) ? 1 : 0;
    if (!Stream_Consume(peer->stream, BITPEER_MUNGE_SIZE))
        return BitPeer_Fail(peer, "Handshake failed on pickup");
    BitPeer_Log(peer, "Handshake received: FastExtension(%d)", peer->remoteFast);
    // Our availability is queued before the state becomes Good, so it is the first thing the
    // remote reads after the handshake, where the protocol expects a bit field. It needs
    // remoteFast from above, which decides between the Fast messages and a plain bit field.
    if (!BitPeer_SetSeedingMode(peer))
        return 0;
    BitPeer_HandshakeVerified(peer);
    return 1;
}

// Checks the remote's handshake piece by piece as it arrives and takes it from the buffer only
// when it is whole. A return of 1 means either waiting or verified; the state tells which, since
// it becomes Good only at the end.
int BitPeer_ReceiveHandshake(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    if (!Stream_Receive(peer->stream))
        return BitPeer_Fail(peer, "Handshake failed - connection closed");
    const uint8_t *data = nullptr;
    int32_t held = 0;
    Stream_GetInput(peer->stream, &data, &held);
    if (held == 0)
        return 1;
    if (peer->flow == BITPEER_FLOW_MUNGE)
        return BitPeer_ReceiveMunge(peer, data, held);
    if (data[0] != 19) {
        BitPeer_Log(peer, "Handshake failed on protocol length (%d:%d)", peer->flow, static_cast<int32_t>(data[0]));
        return 0;
    }
    // The number of protocol bytes to compare, at most 19. With 6 bytes held, 5 of them follow the
    // length byte and are compared; the rest are checked on a later call, which starts again from
    // the front because nothing has been consumed.
    int32_t textHeld = held - 1 < 19 ? held - 1 : 19;
    if (std::memcmp(data + 1, BitPeerProtocol, static_cast<size_t>(textHeld)) != 0)
        return BitPeer_Fail(peer, "Handshake failed on protocol");
    // The info hash starts at offset 28, so below that there is nothing more to compare and the
    // subtraction for hashHeld would turn negative. At exactly 28 bytes the hash comparison covers
    // 0 bytes and passes.
    if (held < 28)
        return 1;
    peer->remoteFast = (data[27] & 0x04) ? 1 : 0;
    int32_t hashHeld = held - 28 < 20 ? held - 28 : 20;
    if (std::memcmp(data + 28, peer->infoHash, static_cast<size_t>(hashHeld)) != 0)
        return BitPeer_Fail(peer, "Handshake failed on hash");
    if (held < BITPEER_HANDSHAKE_SIZE)
        return 1;
    BitPeer_Log(peer, "Handshake received: FastExtension(%d)", peer->remoteFast);
    // The peer id is read straight out of the input buffer, so this has to come before
    // Stream_Consume removes those bytes.
    if (!BitPeer_AcceptPeerId(peer, data + 48))
        return 0;
    if (!Stream_Consume(peer->stream, BITPEER_HANDSHAKE_SIZE))
        return BitPeer_Fail(peer, "Handshake failed on pickup");
    if (!BitPeer_SetSeedingMode(peer))
        return 0;
    BitPeer_HandshakeVerified(peer);
    return 1;
}

// ---- Stream encryption ------------------------------------------------------

static void BitPeer_KeyBytes(const BigIntStruct *number, uint8_t *out)
{
    uint8_t bytes[BITPEER_KEY_SIZE + 4];
    int32_t written = 0;
    BigInt_ToBytes(number, bytes, sizeof bytes, &written);
    // The number is right-aligned and filled up with zeros at the front: one that is a byte short
    // gets one leading zero. Both sides hash and send this fixed width, so a dropped leading zero
    // would shift the bytes and give each side a different hash.
    std::memset(out, 0, BITPEER_KEY_SIZE);
    if (written > BITPEER_KEY_SIZE)
        OZUL_FATAL("Key generated too large (%d)\n", written);
    std::memcpy(out + BITPEER_KEY_SIZE - written, bytes, static_cast<size_t>(written));
}

// Hashes the label, then the shared secret, then the info hash, leaving out the parts not asked
// for. Exactly 4 bytes of the label are used, without its terminator: "req1" with the secret
// covers 4 + BITPEER_KEY_SIZE bytes, "keyA" with both covers 20 more. The secret must have been
// computed by BitPeer_KeyExchangeReadKey first.
int BitPeer_KeyExchangeHash(BitPeerStruct *peer, const char *label, int32_t withSecret, int32_t withSkey,
                            uint8_t *digest)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(label);
    OZUL_CHECK_POINTER(digest);
    uint8_t block[4 + BITPEER_KEY_SIZE + 20];
    int32_t n = 4;
    std::memcpy(block, label, 4);
    if (withSecret) {
        BitPeer_KeyBytes(peer->secret, block + n);
        n += BITPEER_KEY_SIZE;
    }
    if (withSkey) {
        std::memcpy(block + n, peer->infoHash, 20);
        n += 20;
    }
    BitPeer_Sha1(block, static_cast<uint32_t>(n), digest);
    // The block held the shared secret, so the stack copy is wiped before returning.
    std::memset(block, 0, sizeof block);
    return 1;
}

// Gives HASH("req2", info hash) XOR HASH("req3", secret), the value by which an initiator names
// the download without sending its info hash. The hash is a parameter because an accepted
// connection does not know its download yet, and BitPeer_MatchReq23 tries one download after
// another.
int BitPeer_KeyExchangeReq23(BitPeerStruct *peer, const uint8_t *infoHash, uint8_t *out)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(infoHash);
    OZUL_CHECK_POINTER(out);
    uint8_t block[24], req2[20], req3[20];
    std::memcpy(block, "req2", 4);
    std::memcpy(block + 4, infoHash, 20);
    BitPeer_Sha1(block, 24, req2);
    BitPeer_KeyExchangeHash(peer, "req3", 1, 0, req3);
    for (int i = 0; i < 20; i++)
        out[i] = req2[i] ^ req3[i];
    return 1;
}

// Keys the buffer's RC4 with HASH(label || S || SKEY) and discards the first 1024
// bytes of key stream, as the exchange requires on both sides.
static void BitPeer_KeyExchangeDeriveKey(BitPeerStruct *peer, BufferIOStruct *buffer, const char *label)
{
    // This keys the buffer but does not turn automatic ciphering on. The callers switch it with
    // BufferIO_SetCipher where their stream needs it, and until then BitPeer_DecipherTo runs the
    // input cipher by hand.
    uint8_t key[20];
    BitPeer_KeyExchangeHash(peer, label, 1, 1, key);
    // Only the cipher starts afresh: bytes already held (our hashes) must stay.
    RC4Struct *rc4 = nullptr;
    BufferIO_GetCipher(buffer, &rc4);
    RC4_Reset(rc4);
    BufferIO_SetKey(buffer, key);
    std::memset(key, 0, sizeof key);
    uint8_t discard[1024] = {};
    RC4_Crypt(rc4, discard, sizeof discard);
}

// Deciphers held input bytes [plainCount, end) in place (end clipped to what is held),
// so a part that arrives in pieces is deciphered exactly once.
static void BitPeer_DecipherTo(BitPeerStruct *peer, int32_t end)
{
    BufferIOStruct *input = peer->stream->input;
    // RC4 hands out one running key stream, so a byte deciphered twice or skipped would garble
    // everything behind it. With plainCount 8, 11 bytes held and end 14, this call deciphers 3
    // bytes and sets plainCount to 11; when more has arrived, the next call with end 14 does the
    // remaining 3.
    if (end > input->used)
        end = input->used;
    if (end <= peer->plainCount)
        return;
    RC4Struct *rc4 = nullptr;
    BufferIO_GetCipher(input, &rc4);
    RC4_Crypt(rc4, input->data + peer->plainCount, static_cast<uint32_t>(end - peer->plainCount));
    peer->plainCount = end;
}

// Consumes n bytes, keeping plainCount in step with the front.
static int BitPeer_KeyExchangeConsume(BitPeerStruct *peer, int32_t n)
{
    if (!Stream_Consume(peer->stream, n))
        return 0;
    // plainCount counts from the front of the input, so it shrinks with the bytes taken away.
    // Consuming 16 bytes of which 10 were deciphered leaves 0, never a negative count.
    peer->plainCount = peer->plainCount > n ? peer->plainCount - n : 0;
    return 1;
}

// From here on the input deciphers itself on arrival: what is held is deciphered
// now, and the cipher is switched on.
static void BitPeer_DecipherRest(BitPeerStruct *peer)
{
    BitPeer_DecipherTo(peer, peer->stream->input->used);
    BufferIO_SetCipher(peer->stream->input, 1);
    peer->plainCount = 0;
}

static int32_t BitPeer_PadLength(BitPeerStruct *peer)
{
    if (!peer->random)
        return 0;
    // The mask gives a pad of 0 to 511 bytes. A peer without a random source sends no pad, which
    // also keeps BitPeer_KeyExchangeSendKey from calling Random_Next on a null source.
    return static_cast<int32_t>(Random_Next(peer->random) & 0x1FF);
}

static int BitPeer_KeyExchangeSendKey(BitPeerStruct *peer)
{
    // Serves both roles, as step 0 of the initiator and step 1 of the receiver. The random pad
    // directly follows the key and its length is not sent; the other side finds the end of it by
    // searching for a known marker.
    uint8_t block[BITPEER_KEY_SIZE + BITPEER_PAD_MAX];
    BitPeer_KeyBytes(peer->publicKey, block);
    int32_t pad = BitPeer_PadLength(peer);
    for (int32_t i = 0; i < pad; i++)
        block[BITPEER_KEY_SIZE + i] = static_cast<uint8_t>(Random_Next(peer->random));
    if (!Stream_SendBuffer(peer->stream, block, BITPEER_KEY_SIZE + pad))
        return BitPeer_Fail(peer, "Key Exchange failed - connection closed");
    BitPeer_Log(peer, "Key Exchange Sent (%d PadA)", pad);
    // The step moves on only after the send succeeded. BitPeer_KeyExchangeStep compares this
    // counter before and after the call to see whether anything was done.
    peer->keyStep++;
    return 1;
}

static int BitPeer_KeyExchangeReceive(BitPeerStruct *peer, const uint8_t **data, int32_t *held)
{
    if (!Stream_Receive(peer->stream))
        return BitPeer_Fail(peer, "Key Exchange failed - connection closed");
    Stream_GetInput(peer->stream, data, held);
    return 1;
}

static int BitPeer_KeyExchangeReadKey(BitPeerStruct *peer)
{
    const uint8_t *data = nullptr;
    int32_t held = 0;
    if (!BitPeer_KeyExchangeReceive(peer, &data, &held))
        return 0;
    // Waits for the whole key and takes just that much. Pad bytes behind it stay in the buffer and
    // are skipped later by the scan for the VC (initiator) or for req1 (receiver).
    if (held < BITPEER_KEY_SIZE)
        return 1;
    if (!BigInt_FromBytes(peer->remoteKey, data, BITPEER_KEY_SIZE))
        return BitPeer_Fail(peer, "Key Exchange decode failed - connection closed");
    // A remote key of 0, 1 or P-1 (or above P) would force a secret anyone can guess.
    BigIntStruct *one = nullptr;
    BigInt_Create(&one);
    BigInt_SetWord(one, 1);
    BigIntStruct *limit = nullptr;
    BigInt_Create(&limit);
    BigInt_Sub(limit, peer->prime, one);
    // With a toy prime of 23 the limit is 22: keys 0, 1, 22 and above are refused and 2 to 21
    // pass. Both temporary numbers are freed before the verdict is acted on, so neither outcome
    // leaks them.
    int weak = BigInt_CompareMagnitude(peer->remoteKey, one) <= 0 ||
               BigInt_CompareMagnitude(peer->remoteKey, limit) >= 0;
    BigInt_Destroy(&limit);
    BigInt_Destroy(&one);
    if (weak)
        return BitPeer_Fail(peer, "Key Exchange decode failed - connection closed");
    // The shared secret is the remote's public key raised to our private key, modulo the prime.
    // The remote gets the same value from our public key and its own private key, and the hashes
    // and RC4 keys of the later steps come from it.
    BigInt_ModExp(peer->secret, peer->remoteKey, peer->privateKey, peer->prime);
    if (!BitPeer_KeyExchangeConsume(peer, BITPEER_KEY_SIZE))
        return BitPeer_Fail(peer, "Handshake failed on pickup");
    BitPeer_Log(peer, "Key Exchange Read (%d PadB)", held - BITPEER_KEY_SIZE);
    // The next scan starts on a shortened buffer. An old lastScanned equal to the new held count
    // would look like "nothing new has arrived" and make the scan skip bytes it has not seen.
    peer->lastScanned = 0;
    peer->keyStep++;
    return 1;
}

static void BitPeer_PutShort(uint8_t *at, int32_t value)
{
    // Network byte order, high byte first: 68 is written as 0x00 0x44, and BitPeer_GetShort reads
    // it back as 68.
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

static int32_t BitPeer_GetShort(const uint8_t *at)
{
    return (at[0] << 8) | at[1];
}

static uint32_t BitPeer_GetLong(const uint8_t *at)
{
    // The first three bytes are widened to unsigned before shifting. A top byte of 0x80 or more
    // shifted as a plain int would run into the sign bit.
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
           (static_cast<uint32_t>(at[2]) << 8) | at[3];
}

// Initiator step 2: req1, req2 XOR req3, then the enciphered offer with our
// handshake as the initial payload.
static int BitPeer_KeyExchangeSendHash(BitPeerStruct *peer)
{
    // The flow decides which single method we offer. A munged or normal flow has no method and is
    // turned away here, before any hash is sent.
    int32_t method = peer->flow == BITPEER_FLOW_PLAINTEXT ? BITPEER_CRYPTO_PLAINTEXT
                     : peer->flow == BITPEER_FLOW_PE      ? BITPEER_CRYPTO_RC4
                                                          : 0;
    if (!method) {
        BitPeer_Log(peer, "Unsupported encryption mode (%d)", peer->flow);
        return 0;
    }
    uint8_t hashes[40];
    BitPeer_KeyExchangeHash(peer, "req1", 1, 0, hashes);
    BitPeer_KeyExchangeReq23(peer, peer->infoHash, hashes + 20);
    // The two hashes go out in clear because the output cipher is still off. The remote needs them
    // to find the download, and with it the info hash, before it can derive the same keys.
    if (!Stream_SendBuffer(peer->stream, hashes, 40))
        return BitPeer_Fail(peer, "Key Exchange failed - connection closed");
    // An initiator writes with keyA and reads with keyB; BitPeer_KeyExchangeMatchReq2 sets the
    // receiver up the other way round. Swapping the labels on one side would leave both ends
    // unable to read each other.
    BitPeer_KeyExchangeDeriveKey(peer, peer->stream->input, "keyB");
    BitPeer_KeyExchangeDeriveKey(peer, peer->stream->output, "keyA");
    BufferIO_SetCipher(peer->stream->output, 1);
    // Layout of the offer: 8 zero bytes of VC, 4 bytes of method with its low byte at 11, the pad
    // length at 12, the payload length at 14 and the 68-byte handshake from 16, which makes 84
    // bytes. We send no pad of our own here, so that length is 0.
    uint8_t offer[16 + BITPEER_HANDSHAKE_SIZE] = {};
    offer[11] = static_cast<uint8_t>(method);
    BitPeer_PutShort(offer + 12, 0);
    BitPeer_PutShort(offer + 14, BITPEER_HANDSHAKE_SIZE);
    int32_t length = 0;
    int32_t flow = peer->flow;
    // The initial payload is always the plain 68-byte form.
    peer->flow = BITPEER_FLOW_NORMAL;
    BitPeer_BuildHandshake(peer, offer + 16, &length);
    // Put back before the send is checked, so a failed send does not leave the peer with the
    // borrowed flow.
    peer->flow = flow;
    if (!Stream_SendBuffer(peer->stream, offer, sizeof offer))
        return BitPeer_Fail(peer, "Key Exchange failed - connection closed");
    // Our handshake has just gone out as the payload, so BitPeer_SendHandshake must not send it
    // again once the exchange is over.
    peer->handshakeSent = 1;
    // With the plaintext method only the exchange itself is enciphered; what we send after the
    // offer goes out in clear.
    if (peer->flow == BITPEER_FLOW_PLAINTEXT)
        BufferIO_SetCipher(peer->stream->output, 0);
    // The remote's VC as it will appear enciphered: the first 8 bytes of its stream.
    std::memset(peer->vc, 0, sizeof peer->vc);
    RC4Struct *rc4 = nullptr;
    BufferIO_GetCipher(peer->stream->input, &rc4);
    // Running the cipher over 8 zero bytes gives the bytes the remote's VC will arrive as, which
    // is the marker the next step searches for. It also uses up the first 8 bytes of the input key
    // stream, and BitPeer_KeyExchangeReadBlock accounts for that.
    RC4_Crypt(rc4, peer->vc, sizeof peer->vc);
    peer->cryptoMethod = method;
    peer->lastScanned = 0;
    BitPeer_Log(peer, "Key Exchange Send Hash");
    peer->keyStep++;
    return 1;
}

// Finds needle (20 or 8 bytes) in the held input; -1 when absent.
static int32_t BitPeer_Find(const uint8_t *data, int32_t held, const uint8_t *needle, int32_t length)
{
    for (int32_t at = 0; at + length <= held; at++)
        if (std::memcmp(data + at, needle, static_cast<size_t>(length)) == 0)
            return at;
    return -1;
}

// Scans for a marker that must start before limit: 1 waiting (*position -1) or
// found, 0 when it cannot be there any more.
static int BitPeer_KeyExchangeScan(BitPeerStruct *peer, const uint8_t *needle, int32_t length, int32_t limit,
                                   int32_t *position)
{
    *position = -1;
    const uint8_t *data = nullptr;
    int32_t held = 0;
    if (!BitPeer_KeyExchangeReceive(peer, &data, &held))
        return 0;
    // Searches again only when the amount held has changed, so repeated passes over a quiet
    // connection cost nothing. Fewer bytes than the marker cannot contain it, so that case waits
    // too.
    if (held == peer->lastScanned || held < length)
        return 1;
    peer->lastScanned = held;
    int32_t at = BitPeer_Find(data, held, needle, length);
    // The marker may begin at limit - 1 at the latest and then needs limit - 1 + length bytes to
    // be whole. With a limit of 100 and a marker of 8 bytes, the search gives up when 107 bytes
    // are held without a match, and also when a match begins at 100 or later.
    if (at >= limit || (at < 0 && held >= limit + length - 1))
        return 0;
    *position = at;
    return 1;
}

static int BitPeer_KeyExchangeFindVc(BitPeerStruct *peer)
{
    int32_t at = -1;
    if (!BitPeer_KeyExchangeScan(peer, peer->vc, 8, BITPEER_VC_LIMIT, &at))
        return BitPeer_Fail(peer, "Key Exchange failed on VC search");
    if (at < 0)
        return 1;
    // Drops just the pad in front of the VC. The VC itself stays at the front, because the next
    // step reads it as the first 8 bytes of its 14-byte block.
    BitPeer_KeyExchangeConsume(peer, at);
    BitPeer_Log(peer, "Key Exchange VC (%d)", at);
    peer->keyStep++;
    return 1;
}

static int BitPeer_VcAlert(const uint8_t *b)
{
    Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "VC is not zero'd out %.2X%.2X%.2X%.2X%.2X%.2X%.2X%.2X",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    return 0;
}

// Reads the 14-byte block (VC, method, pad length) once: the VC is compared as
// received (initiator) or deciphered (receiver), the other 6 bytes deciphered in
// place. 1 waiting or read; 0 on a bad VC or pad length.
static int BitPeer_KeyExchangeReadBlock(BitPeerStruct *peer, int32_t vcEnciphered)
{
    // A pad that arrives in several parts brings the caller back here. The flag keeps the block
    // from being deciphered a second time, which would spoil it and put the cipher out of step.
    if (peer->offerRead)
        return 1;
    const uint8_t *data = nullptr;
    int32_t held = 0;
    Stream_GetInput(peer->stream, &data, &held);
    if (held < 14)
        return 1;
    uint8_t received[8];
    // Kept aside because the receiver's branch deciphers the buffer in place, and the alert is to
    // show the bytes as they came in.
    std::memcpy(received, data, 8);
    if (vcEnciphered) {
        if (std::memcmp(received, peer->vc, 8) != 0)
            return BitPeer_VcAlert(received);
        peer->plainCount = 8; // its key stream was used up when the expected VC was made
    } else {
        BitPeer_DecipherTo(peer, 8);
        static const uint8_t zero[8] = {};
        // data points into the input buffer, so after BitPeer_DecipherTo it shows the deciphered
        // VC, which has to be zeros. A mismatch means the two sides do not hold the same keys.
        if (std::memcmp(data, zero, 8) != 0)
            return BitPeer_VcAlert(received);
    }
    BitPeer_DecipherTo(peer, 14);
    peer->cryptoMethod = static_cast<int32_t>(BitPeer_GetLong(data + 8));
    peer->padLength = BitPeer_GetShort(data + 12);
    // The length comes from the remote and decides how long the following steps wait for data, so
    // it is limited before it is used.
    if (peer->padLength > BITPEER_PAD_MAX) {
        BitPeer_Log(peer, "Key Exchanged failed on PadD skip (%d)", peer->padLength);
        return 0;
    }
    peer->offerRead = 1;
    return 1;
}

static int BitPeer_UnsupportedCrypto(BitPeerStruct *peer)
{
    BitPeer_Log(peer, "Key Exchanged failed on unsupported crypto (%.8X)", static_cast<uint32_t>(peer->cryptoMethod));
    return 0;
}

// Initiator step 4: the selection; waits for a PadD that arrives in parts.
static int BitPeer_KeyExchangeReadSelect(BitPeerStruct *peer)
{
    const uint8_t *data = nullptr;
    int32_t held = 0;
    if (!BitPeer_KeyExchangeReceive(peer, &data, &held))
        return 0;
    // Remembers whether the block had been read before this call, so the method check and the
    // switch to automatic deciphering below happen once, in the call that first reads it.
    int wasRead = peer->offerRead;
    if (!BitPeer_KeyExchangeReadBlock(peer, 1))
        return 0;
    if (!peer->offerRead)
        return 1;
    int32_t offered = peer->flow == BITPEER_FLOW_PLAINTEXT ? BITPEER_CRYPTO_PLAINTEXT : BITPEER_CRYPTO_RC4;
    if (!wasRead) {
        // The remote has to pick exactly the one method we offered. An answer with a second bit
        // set is refused as well, since this is an equality test and not a mask.
        if (peer->cryptoMethod != offered)
            return BitPeer_UnsupportedCrypto(peer);
        if (peer->cryptoMethod == BITPEER_CRYPTO_RC4)
            BitPeer_DecipherRest(peer);
    }
    Stream_GetInput(peer->stream, &data, &held);
    // Waits until the whole pad behind the 14-byte block is here. A block with a pad length of 30
    // needs 44 bytes; with 40 held the step returns 1 and is entered again on a later pass.
    if (held < 14 + peer->padLength)
        return 1;
    // From here the connection is plain in both directions. The pad may still be enciphered at
    // this point, but it is thrown away unread, so nothing depends on its content.
    if (peer->cryptoMethod == BITPEER_CRYPTO_PLAINTEXT) {
        BufferIO_SetCipher(peer->stream->input, 0);
        BufferIO_SetCipher(peer->stream->output, 0);
    }
    if (!BitPeer_KeyExchangeConsume(peer, 14 + peer->padLength)) {
        BitPeer_Log(peer, "Key Exchanged failed on PadD skip (%d)", peer->padLength);
        return 0;
    }
    peer->plainCount = 0;
    BitPeer_Log(peer, "Key Exchange Crypto Select");
    peer->keyStep++;
    return 1;
}

// Receiver step 2: req1 somewhere behind PadA.
static int BitPeer_KeyExchangeFindReq1(BitPeerStruct *peer)
{
    uint8_t req1[20];
    // This marker depends on the shared secret alone, so it can be found before anyone knows which
    // download the connection is for.
    BitPeer_KeyExchangeHash(peer, "req1", 1, 0, req1);
    int32_t at = -1;
    if (!BitPeer_KeyExchangeScan(peer, req1, 20, BITPEER_REQ1_LIMIT, &at))
        return BitPeer_Fail(peer, "Key Exchange failed on Req1 search");
    if (at < 0)
        return 1;
    // Skips the pad and the 20 marker bytes together, which puts req2 XOR req3 at the front for
    // the download match.
    BitPeer_KeyExchangeConsume(peer, at + 20);
    BitPeer_Log(peer, "Key Exchange Req1");
    peer->keyStep++;
    return 1;
}

static int BitPeer_KeyExchangeMatchReq2(BitPeerStruct *peer)
{
    const uint8_t *data = nullptr;
    int32_t held = 0;
    if (!BitPeer_KeyExchangeReceive(peer, &data, &held))
        return 0;
    if (held < 20)
        return 1;
    uint8_t expected[20];
    // Needs the peer's own info hash, so this step can run only after the peer has joined its
    // download. BitPeer_IdentifyEncrypted matched the same 20 bytes against the downloads and left
    // them in the buffer for this step.
    BitPeer_KeyExchangeReq23(peer, peer->infoHash, expected);
    if (std::memcmp(data, expected, 20) != 0)
        return BitPeer_Fail(peer, "Unable to find content match - connection closed");
    BitPeer_KeyExchangeConsume(peer, 20);
    BitPeer_Log(peer, "Key Exchange Req2 ^ Req3");
    // The initiator's stream (keyA) starts right here.
    BitPeer_KeyExchangeDeriveKey(peer, peer->stream->input, "keyA");
    // Mirror image of the initiator: the receiver reads with keyA and writes with keyB. The info
    // hash is part of both keys, so both sides must mean the same download for the next VC to
    // decipher to zeros.
    BitPeer_KeyExchangeDeriveKey(peer, peer->stream->output, "keyB");
    peer->plainCount = 0;
    peer->keyStep++;
    return 1;
}

// Receiver step 4: the offer, PadC and the initial payload, waited for in parts,
// then our answer and our handshake.
static int BitPeer_KeyExchangeReadOffer(BitPeerStruct *peer)
{
    const uint8_t *data = nullptr;
    int32_t held = 0;
    if (!BitPeer_KeyExchangeReceive(peer, &data, &held))
        return 0;
    // The method is chosen only in the call that first reads the block. Later calls, while parts
    // of the pad or payload are still missing, must leave the chosen flow alone.
    int wasRead = peer->offerRead;
    if (!BitPeer_KeyExchangeReadBlock(peer, 0))
        return 0;
    if (!peer->offerRead)
        return 1;
    if (!wasRead) {
        // Plaintext whenever it is offered; otherwise RC4.
        if (peer->cryptoMethod & BITPEER_CRYPTO_PLAINTEXT)
            peer->flow = BITPEER_FLOW_PLAINTEXT;
        else if (peer->cryptoMethod & BITPEER_CRYPTO_RC4)
            peer->flow = BITPEER_FLOW_PE;
        else
            return BitPeer_UnsupportedCrypto(peer);
    }
    // Behind the block come the pad, a 2-byte payload length and the payload. With a pad of 10
    // bytes, padEnd is 24, the length sits at 24 and 25, the payload starts at 26, and a 68-byte
    // payload needs 94 bytes held.
    int32_t padEnd = 14 + peer->padLength;
    BitPeer_DecipherTo(peer, padEnd + 2);
    Stream_GetInput(peer->stream, &data, &held);
    if (held < padEnd + 2)
        return 1;
    // Read again on each call while the payload is incomplete. That is harmless, because these two
    // bytes were deciphered once and stay in the buffer unchanged until the consume below.
    peer->iaLength = BitPeer_GetShort(data + padEnd);
    if (peer->iaLength > BITPEER_IA_MAX) {
        BitPeer_Log(peer, "Key Exchanged failed on IA length (%d)", peer->iaLength);
        return 0;
    }
    // The payload is enciphered under either method, so it is deciphered here for both. Bytes
    // behind it are deciphered further down for RC4 only, since a plaintext remote sends them in
    // clear.
    BitPeer_DecipherTo(peer, padEnd + 2 + peer->iaLength);
    if (held < padEnd + 2 + peer->iaLength)
        return 1;
    BitPeer_KeyExchangeConsume(peer, padEnd + 2);
    // The initial payload stays at the front as the remote's handshake.
    if (peer->flow == BITPEER_FLOW_PE)
        BitPeer_DecipherRest(peer);
    // Our answer is enciphered whichever method was chosen, because the initiator searches for the
    // enciphered VC. For plaintext the cipher is switched off again right after it, so our
    // handshake then goes out in clear.
    BufferIO_SetCipher(peer->stream->output, 1);
    uint8_t answer[14] = {};
    answer[11] = static_cast<uint8_t>(peer->flow == BITPEER_FLOW_PLAINTEXT ? BITPEER_CRYPTO_PLAINTEXT
                                                                            : BITPEER_CRYPTO_RC4);
    if (!Stream_SendBuffer(peer->stream, answer, sizeof answer))
        return BitPeer_Fail(peer, "Key Exchange failed - connection closed");
    if (peer->flow == BITPEER_FLOW_PLAINTEXT)
        BufferIO_SetCipher(peer->stream->output, 0);
    peer->plainCount = 0;
    int32_t flow = peer->flow;
    // The flow is set to Normal for the duration of the call, so the handshake is built in the
    // 68-byte form; the real flow is restored before the result is looked at. handshakeSent is
    // cleared as well, or BitPeer_SendHandshake would return without sending.
    peer->flow = BITPEER_FLOW_NORMAL;
    peer->handshakeSent = 0;
    int sent = BitPeer_SendHandshake(peer);
    peer->flow = flow;
    if (!sent)
        return BitPeer_Fail(peer, "Key Exchange failed - connection closed");
    BitPeer_Log(peer, "Key Exchange checked hash");
    peer->keyStep++;
    return 1;
}

// Runs one step of the exchange per call, from the table for our role. A step that waits for data
// returns 1 and leaves keyStep alone, so the next pass enters it again. Output is flushed when a
// step has moved on, and the advance from step 4 to 5 ends the exchange in Negotiate.
int BitPeer_KeyExchangeStep(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    typedef int (*Step)(BitPeerStruct *);
    static const Step initiator[] = {BitPeer_KeyExchangeSendKey, BitPeer_KeyExchangeReadKey,
                                     BitPeer_KeyExchangeSendHash, BitPeer_KeyExchangeFindVc,
                                     BitPeer_KeyExchangeReadSelect};
    static const Step receiver[] = {BitPeer_KeyExchangeReadKey, BitPeer_KeyExchangeSendKey,
                                    BitPeer_KeyExchangeFindReq1, BitPeer_KeyExchangeMatchReq2,
                                    BitPeer_KeyExchangeReadOffer};
    // A counter past the table means the exchange is already finished, so the call just moves the
    // state on instead of indexing beyond the five entries.
    if (peer->keyStep < 0 || peer->keyStep > 4) {
        BitPeer_SetState(peer, BITPEER_STATE_NEGOTIATE);
        return 1;
    }
    int32_t step = peer->keyStep;
    int ok = (peer->incoming ? receiver : initiator)[step](peer);
    if (ok && peer->keyStep > step)
        Stream_Flush(peer->stream);
    if (ok && peer->keyStep == 5)
        BitPeer_SetState(peer, BITPEER_STATE_NEGOTIATE);
    return ok;
}

// ---- Peer wire: received messages ---------------------------------------------

int BitPeer_SetManager(BitPeerStruct *peer, ManagerStruct *manager)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(manager);
    peer->manager = manager;
    // The peer takes its id, random source and Fast setting from the manager here. This must
    // happen before a handshake is built, because the id and the Fast bit are both part of it.
    Manager_GetPeerId(manager, peer->ourPeerId);
    Manager_GetRandom(manager, &peer->random);
    Manager_GetFastExtension(manager, &peer->fastExtension);
    return 1;
}

int BitPeer_SetParent(BitPeerStruct *peer, BaseStruct *download)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(download);
    // Joining twice would resize the bit fields and rebind the request lists while they may be in
    // use, so a second call ends the program.
    if (peer->download)
        OZUL_FATAL("Parent handle already set\n");
    peer->download = download;
    ManagerStruct *manager = nullptr;
    Base_GetManager(download, &manager);
    if (manager)
        BitPeer_SetManager(peer, manager);
    // The swarm may stay null; code that needs a swarm setting tests for that and falls back to a
    // default. The content has to be there before the next two lines, which read the info hash and
    // piece count through it.
    Base_GetBitBase(download, &peer->swarm);
    Base_GetContent(download, &peer->content);
    Content_GetInfoHash(peer->content, peer->infoHash);
    Content_GetPieceCount(peer->content, &peer->pieceCount);
    // The eight fields get the same size, one bit per piece, and start empty. The index checks
    // elsewhere compare against pieceCount and are valid for these fields because of this.
    BitPeer_ForEachField(peer, [peer](BitFieldStruct **field) {
        BitField_SetSize(*field, peer->pieceCount);
        BitField_ClearAll(*field);
    });
    Slice_SetBase(peer->ourRequests, download);
    Slice_SetBase(peer->remoteRequests, download);
    return 1;
}

// Gives the exact length an id must have, counting the id byte: 1 for a bare message, 5 for one
// index (1 + 4) and 13 for index, begin and length (1 + 12). -1 means that the length varies or
// the id is unknown, and no fixed check applies.
int32_t BitPeer_MessageClass(int32_t id)
{
    switch (id) {
    case STREAM_CHOKE: case STREAM_UNCHOKE: case STREAM_INTERESTED: case STREAM_NOT_INTERESTED:
    case STREAM_HAVE_ALL: case STREAM_HAVE_NONE:
        return 1;
    case STREAM_HAVE: case STREAM_SUGGEST: case STREAM_ALLOWED_FAST:
        return 5;
    case STREAM_REQUEST: case STREAM_CANCEL: case STREAM_REJECT:
        return 13;
    default:
        return -1;
    }
}

static uint32_t BitPeer_PayloadLong(const uint8_t *data, int32_t field)
{
    // The payload starts behind 4 length bytes and the id, at offset 5: field 0 is at 5, field 1
    // at 9, field 2 at 13. Nothing is checked here; the length test in BitPeer_HandleMessage must
    // have passed first.
    return BitPeer_GetLong(data + 5 + 4 * field);
}

static BitFieldStruct *BitPeer_OurHave(BitPeerStruct *peer)
{
    BitFieldStruct *have = nullptr;
    Content_GetBitField(peer->content, &have);
    return have;
}

// remote lacks = our have minus remote have; we lack = remote have minus our have.
static void BitPeer_RecomputeLacks(BitPeerStruct *peer)
{
    // If we have pieces 1 and 2 and the remote has 2 and 3, the remote lacks 1 and we lack 3. The
    // two results steer whether the remote can need us and whether we are interested in it.
    BitFieldStruct *have = BitPeer_OurHave(peer);
    BitField_Copy(peer->remoteLacks, have);
    BitField_Except(peer->remoteLacks, peer->remoteHave);
    BitField_Copy(peer->weLack, peer->remoteHave);
    BitField_Except(peer->weLack, have);
}

static int32_t BitPeer_SetCount(BitFieldStruct *field)
{
    int32_t count = 0;
    BitField_GetSetCount(field, &count);
    return count;
}

// Indices arrive as unsigned 32-bit values: anything at or past the piece count is
// refused before it reaches a bit-field call.
static int BitPeer_IndexValid(BitPeerStruct *peer, uint32_t index)
{
    // The test is done unsigned, so an index like 0xFFFFFFFF is a huge value and not -1. Before
    // the peer joins a download the piece count is 0 and no index passes.
    return index < static_cast<uint32_t>(peer->pieceCount);
}

static int BitPeer_HandleHave(BitPeerStruct *peer, uint32_t index)
{
    // An index outside the download ends the connection, while a repeated Have is merely logged.
    // Below, a single new piece updates remoteLacks and weLack directly and gives the same result
    // as recomputing both fields.
    if (!BitPeer_IndexValid(peer, index)) {
        BitPeer_LogMessage(peer, STREAM_HAVE, 1, "Failed; Index invalid %d >= %d", static_cast<int32_t>(index),
                           peer->pieceCount);
        return 0;
    }
    int32_t i = static_cast<int32_t>(index);
    if (BitField_IsSet(peer->remoteHave, i)) {
        BitPeer_LogMessage(peer, STREAM_HAVE, 1, "Index already set as having (%d)", i);
        return 1;
    }
    BitField_Set(peer->remoteHave, i);
    BitField_Clear(peer->remoteLacks, i);
    if (!BitField_IsSet(BitPeer_OurHave(peer), i))
        BitField_Set(peer->weLack, i);
    BitPeer_LogMessage(peer, STREAM_HAVE, 1, "Successful %d, %d left", i, BitPeer_SetCount(peer->remoteLacks));
    return 1;
}

// Whether every piece the remote announced before is also set in this bit field (whose
// length was checked against the piece count).
static int BitPeer_BitFieldOnlyAdds(BitPeerStruct *peer, const uint8_t *payload)
{
    int32_t pieces = 0;
    BitField_GetSize(peer->remoteHave, &pieces);
    for (int32_t i = 0; i < pieces; i++) {
        // In the wire format piece 0 is the highest bit of the first byte. Piece 10 is in byte 1,
        // shifted down by 7 - 2 = 5.
        int announced = (payload[i / 8] >> (7 - i % 8)) & 1;
        if (BitField_IsSet(peer->remoteHave, i) && !announced)
            return 0;
    }
    return 1;
}

static int BitPeer_HandleBitField(BitPeerStruct *peer, const uint8_t *payload, int32_t length)
{
    int32_t expected = 0;
    BitField_GetByteLength(peer->remoteHave, &expected);
    // The length has to match exactly, since BitPeer_BitFieldOnlyAdds and the decode below both
    // read the payload by the piece count.
    if (length != expected) {
        BitPeer_LogMessage(peer, STREAM_BITFIELD, 1, "Failed; Message length %d != %d", length, expected);
        return 0;
    }
    // Some standard peers send their bit field again later in the connection. One that
    // only adds pieces is taken like a batch of Haves; one that takes back a piece we
    // were told of contradicts the remote's own announcements and fails the connection.
    if (!BitField_IsEmpty(peer->remoteHave) && !BitPeer_BitFieldOnlyAdds(peer, payload)) {
        BitPeer_LogMessage(peer, STREAM_BITFIELD, 1, "Failed; BitPeer has nothing");
        return 0;
    }
    // Overwrites remoteHave, so the comparison with what was announced earlier has to be done by
    // now. Both derived fields are then rebuilt in full, because many pieces may have changed at
    // once.
    BitField_Decode(peer->remoteHave, payload, length);
    BitPeer_RecomputeLacks(peer);
    BitPeer_LogMessage(peer, STREAM_BITFIELD, 1, "Successful; needs %d pieces", BitPeer_SetCount(peer->remoteLacks));
    return 1;
}

// Suggest and AllowedFast: kept only for a piece the remote has and we lack; a bad
// index is ignored.
static int BitPeer_HandleHint(BitPeerStruct *peer, int32_t id, uint32_t index, BitFieldStruct *field)
{
    BitPeer_LogMessage(peer, id, 1, "Index %d", static_cast<int32_t>(index));
    if (!BitPeer_IndexValid(peer, index))
        return 1;
    int32_t i = static_cast<int32_t>(index);
    // A hint for a piece the remote has not announced yet is dropped and not remembered, so a Have
    // that follows later does not revive it.
    if (BitField_IsSet(peer->remoteHave, i) && !BitField_IsSet(BitPeer_OurHave(peer), i))
        BitField_Set(field, i);
    return 1;
}

static int BitPeer_FastBoth(BitPeerStruct *peer)
{
    // Both our own setting and the remote's handshake bit are needed. Where this is false no
    // Reject may be sent, and a choke silently drops the requests that were pending.
    return peer->fastExtension == 1 && peer->remoteFast == 1;
}

// A refused request: logged, answered with a Reject when both sides are fast, and
// counted as an error when asked. 0 only when the Reject cannot be sent.
static int BitPeer_RefuseRequest(BitPeerStruct *peer, const char *format, uint32_t index, uint32_t begin,
                                 uint32_t length, int32_t reject, int32_t error)
{
    BitPeer_LogMessage(peer, STREAM_REQUEST, 1, format, static_cast<int32_t>(index), static_cast<int32_t>(begin),
                       static_cast<int32_t>(length));
    if (error)
        peer->stats.errors++;
    if (reject && BitPeer_FastBoth(peer))
        return Stream_SendReject(peer->stream, index, begin, length);
    return 1;
}

// The tests run from cheap and general to specific, and the index test has to come before the
// bit-field calls. Only a failed add, a failed Reject or a full queue on a connection without Fast
// returns 0; other refusals keep the connection and at most raise the error count.
static int BitPeer_HandleRequest(BitPeerStruct *peer, uint32_t index, uint32_t begin, uint32_t length)
{
    if (!peer->remoteInterested)
        return BitPeer_RefuseRequest(peer, "Failed; BitPeer not interested %d:%d:%d", index, begin, length, 1, 0);
    // The index is checked before any bit-field call; length and range after.
    if (!BitPeer_IndexValid(peer, index) || !Slice_IsValidRequest(peer->remoteRequests, index, begin, length))
        return BitPeer_RefuseRequest(peer, "Failed; Not valid %d:%d:%d", index, begin, length, 1, 0);
    if (!BitField_IsSet(BitPeer_OurHave(peer), static_cast<int32_t>(index)))
        return BitPeer_RefuseRequest(peer, "Failed; Not available %d:%d:%d", index, begin, length, 1, 0);
    // A choked remote may still ask for pieces in the allowed-fast set we granted it. Without Fast
    // on both sides such a request counts as an error, and BitPeer_Read closes the connection when
    // the errors pass their limit.
    if (peer->weChoke && !BitPeer_IsAllowedFastGranted(peer, static_cast<int32_t>(index))) {
        if (BitPeer_FastBoth(peer))
            return BitPeer_RefuseRequest(peer, "Failed; Not available in fast set %d:%d:%d", index, begin, length, 1,
                                         0);
        return BitPeer_RefuseRequest(peer, "Failed; BitPeer is choked %d:%d:%d", index, begin, length, 0, 1);
    }
    SliceMemberStruct *member = nullptr;
    // The same block is already waiting to be sent, so the copy is dropped without a Reject: a
    // Reject names the block and not the copy, and would seem to cancel the first request too.
    if (Slice_Find(peer->remoteRequests, &member, static_cast<int32_t>(index), static_cast<int32_t>(begin),
                   static_cast<int32_t>(length)))
        return BitPeer_RefuseRequest(peer, "Failed; Duplicate %d:%d:%d", index, begin, length, 0, 1);
    int32_t queued = 0;
    Slice_GetCount(peer->remoteRequests, &queued);
    // Limits how many requests the remote can keep queued with us. Without Fast there is no
    // message to decline one, so the connection ends instead of leaving the remote waiting for a
    // block that will not come.
    if (queued >= BITPEER_REMOTE_REQUEST_CAP) {
        // A flood of requests: refused with a Reject when fast, else the peer goes.
        BitPeer_RefuseRequest(peer, "Failed; Queue full %d:%d:%d", index, begin, length, 0, 0);
        return BitPeer_FastBoth(peer) ? Stream_SendReject(peer->stream, index, begin, length) : 0;
    }
    if (!Slice_Add(peer->remoteRequests, static_cast<int32_t>(index), static_cast<int32_t>(begin),
                   static_cast<int32_t>(length))) {
        BitPeer_LogMessage(peer, STREAM_REQUEST, 1, "Unable to add %d:%d:%d", static_cast<int32_t>(index),
                           static_cast<int32_t>(begin), static_cast<int32_t>(length));
        return 0;
    }
    BitPeer_LogMessage(peer, STREAM_REQUEST, 1, "Successful %d:%d:%d", static_cast<int32_t>(index),
                       static_cast<int32_t>(begin), static_cast<int32_t>(length));
    return 1;
}

static int BitPeer_HandleCancel(BitPeerStruct *peer, uint32_t index, uint32_t begin, uint32_t length)
{
    if (!peer->remoteInterested) {
        BitPeer_LogMessage(peer, STREAM_CANCEL, 1, "Failed; BitPeer not interested");
        return 1;
    }
    // Values no request can have are simply not found.
    if (index > 0x7FFFFFFFu || begin > 0x7FFFFFFFu || length > 0x7FFFFFFFu ||
        !Slice_Remove(peer->remoteRequests, static_cast<int32_t>(index), static_cast<int32_t>(begin),
                      static_cast<int32_t>(length))) {
        // A cancel can cross with the block it is about, so not finding the request does not end
        // the connection by itself. It does count toward the error limit that BitPeer_Read checks.
        peer->stats.errors++;
        int32_t count = 0;
        Slice_GetCount(peer->remoteRequests, &count);
        BitPeer_LogMessage(peer, STREAM_CANCEL, 1, "Failed; Unable to remove %d:%d:%d %d [%d]",
                           static_cast<int32_t>(index), static_cast<int32_t>(begin), static_cast<int32_t>(length),
                           peer->stats.errors, count);
        return 1;
    }
    BitPeer_LogMessage(peer, STREAM_CANCEL, 1, "Success %d:%d:%d", static_cast<int32_t>(index),
                       static_cast<int32_t>(begin), static_cast<int32_t>(length));
    // Under the Fast extension a request is to be answered by either a block or a Reject. The
    // cancelled one gets no block, so it is closed off with a Reject.
    if (BitPeer_FastBoth(peer))
        return Stream_SendReject(peer->stream, index, begin, length);
    return 1;
}

// A Reject of one of our requests hands it back to the picker, which takes it out of
// our list; a Reject of something we never asked is only logged.
static int BitPeer_HandleReject(BitPeerStruct *peer, uint32_t index, uint32_t begin, uint32_t length)
{
    SliceMemberStruct *member = nullptr;
    if (index > 0x7FFFFFFFu || begin > 0x7FFFFFFFu || length > 0x7FFFFFFFu ||
        !Slice_Find(peer->ourRequests, &member, static_cast<int32_t>(index), static_cast<int32_t>(begin),
                    static_cast<int32_t>(length))) {
        BitPeer_LogMessage(peer, STREAM_REJECT, 1, "Failed; Member %d not active", static_cast<int32_t>(index));
        return 1;
    }
    PieceStruct *picker = nullptr;
    Base_GetPiecePicker(peer->download, &picker);
    Piece_QueuePartial(picker, peer->ourRequests, static_cast<int32_t>(index), static_cast<int32_t>(begin),
                       static_cast<int32_t>(length));
    BitPeer_LogMessage(peer, STREAM_REJECT, 1, "Success; %d:%d:%d", static_cast<int32_t>(index),
                       static_cast<int32_t>(begin), static_cast<int32_t>(length));
    return 1;
}

// An interested remote is unchoked at once while a regular slot is free, when the
// swarm asks for that.
static int BitPeer_HandleInterested(BitPeerStruct *peer)
{
    peer->remoteInterested = 1;
    int32_t setting = 0, unchoked = 0, slots = 0;
    if (peer->swarm) {
        BitBase_GetUnchokeOnInterest(peer->swarm, &setting);
        BitBase_CountUnchoked(peer->swarm, &unchoked);
        BitBase_GetMaxUnchoked(peer->swarm, &slots);
    }
    // slots is the number of regular slots, without the opportunistic one: a table of 11 gives 10.
    // With 9 peers unchoked this remote is unchoked at once, with 10 it waits for the next choke
    // round. Without a swarm the setting stays 0 and nothing is sent.
    if (setting == 1 && unchoked < slots && !BitPeer_SendChokeState(peer, STREAM_UNCHOKE)) {
        BitPeer_LogMessage(peer, STREAM_INTERESTED, 1, "Failed; available unchoke");
        return 0;
    }
    BitPeer_LogMessage(peer, STREAM_INTERESTED, 1, "Successful %d:%d:%d", setting, unchoked, slots);
    return 1;
}

static int BitPeer_HandleChoke(BitPeerStruct *peer)
{
    peer->remoteChokesUs = 1;
    int32_t queued = 0;
    // Counted before a possible hand-off empties the list, so the log line below still shows how
    // many requests were queued when the choke arrived.
    Slice_GetCount(peer->ourRequests, &queued);
    if (!BitPeer_FastBoth(peer)) {
        // With fast the remote rejects what it will not serve; without, it serves nothing.
        Slice_SetSentAll(peer->ourRequests, 0);
        if (peer->remoteUnchokeTime > 0)
            peer->unchokedByRemoteTotal += Time_GetSeconds() - peer->remoteUnchokeTime;
        int32_t handoff = 0;
        PieceStruct *picker = nullptr;
        // With the hand-off setting on, the blocks are given back so other peers can fetch them.
        // Otherwise they stay in our list, marked unsent by the line above, and go out again when
        // the remote unchokes us.
        if (peer->swarm && BitBase_GetChokeHandoff(peer->swarm, &handoff) && handoff == 1 && queued > 0 &&
            Base_GetPiecePicker(peer->download, &picker) && picker) {
            BitPeer_Log(peer, "Handing off slice queue");
            Piece_ReleaseRequests(picker, peer->ourRequests);
        }
    }
    BitPeer_LogMessage(peer, STREAM_CHOKE, 1, "Successful, %d slices in queue, %d received, unchoked total %d secs",
                       queued, peer->blocksSinceUnchoke, static_cast<int32_t>(peer->unchokedByRemoteTotal));
    return 1;
}

// Sends a choke or interest message only if it changes what the remote was last told, so callers
// can state the wanted situation on each pass without repeating messages. The flag is changed
// before the send; a 0 means the send failed and the connection is to be closed.
int BitPeer_SendChokeState(BitPeerStruct *peer, int32_t id)
{
    BitPeer_Check(peer);
    switch (id) {
    case STREAM_CHOKE: {
        if (peer->weChoke)
            return 1;
        peer->weChoke = 1;
        if (peer->ourUnchokeTime > 0)
            peer->weUnchokedTotal += Time_GetSeconds() - peer->ourUnchokeTime;
        if (!Stream_SendSimple(peer->stream, STREAM_CHOKE))
            return 0;
        // With Fast the remote expects an answer to its open requests, so those outside its
        // allowed-fast set are rejected one by one. Without Fast a choke itself means that open
        // requests are dropped, and clearing the list is enough.
        if (BitPeer_FastBoth(peer))
            return BitPeer_RejectMissingRequests(peer);
        Slice_Clear(peer->remoteRequests);
        return 1;
    }
    case STREAM_UNCHOKE:
        if (!peer->weChoke)
            return 1;
        peer->ourUnchokeTime = Time_GetSeconds();
        peer->weChoke = 0;
        return Stream_SendSimple(peer->stream, STREAM_UNCHOKE);
    case STREAM_INTERESTED:
    case STREAM_NOT_INTERESTED: {
        uint8_t wanted = id == STREAM_INTERESTED ? 1 : 0;
        if (peer->weInterested == wanted)
            return 1;
        peer->weInterested = wanted;
        return Stream_SendSimple(peer->stream, static_cast<uint8_t>(id));
    }
    default:
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unknown flow [%d]", id);
        return 0;
    }
}

// Takes a block into the content. It is written only if exactly this index, begin and length is in
// our request list; otherwise it is counted as discarded and the connection goes on. When the
// piece is finished, the download is told, and that in turn reaches the peers.
int BitPeer_Receive(BitPeerStruct *peer, uint32_t index, uint32_t begin, const uint8_t *block, int32_t length)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(block);
    double now = Time_GetSeconds();
    // A running average in which the newest gap has half the weight: an average of 2 seconds
    // followed by a gap of 4 gives 3. It must be taken before lastBlockReceived moves to now.
    if (peer->lastBlockReceived > 0)
        peer->receivedGap = (peer->receivedGap + (now - peer->lastBlockReceived)) * 0.5;
    double gap = now - peer->lastBlockReceived;
    peer->lastBlockReceived = now;
    // Values no request of ours can have are simply not in the list.
    int listed = index <= 0x7FFFFFFFu && begin <= 0x7FFFFFFFu &&
                 Slice_Remove(peer->ourRequests, static_cast<int32_t>(index), static_cast<int32_t>(begin), length);
    const char *problem = listed ? nullptr : "Receiver unable to remove from queue (%d)";
    if (listed && !Content_WritePiece(peer->content, static_cast<int32_t>(index), block, static_cast<int32_t>(begin),
                                      length, &peer->stats))
        problem = "Receiver unable to write (%d)";
    if (problem) {
        peer->stats.errors++;
        // Returns 1 after counting the loss. A block can arrive late, after we cancelled or handed
        // off the request, and that alone is no reason to close.
        peer->stats.discardedBytes += static_cast<uint64_t>(length);
        BitPeer_Log(peer, problem, peer->stats.errors);
        BitPeer_Log(peer, "Receiver discarding %d bytes", length);
        return 1;
    }
    BitPeer_Log(peer, "Received %d:%d:%d in %.2f secs", static_cast<int32_t>(index), static_cast<int32_t>(begin), length,
                gap);
    peer->lastBlockWritten = now;
    int32_t piece = static_cast<int32_t>(index);
    // A piece is put up for completion once the content needs nothing more of it. The event is
    // raised only if completion succeeds, and this peer's statistics go along in both calls so the
    // result is credited to it.
    if (!Content_IsPieceNeeded(peer->content, piece)) {
        int32_t failed = 0;
        if (Content_CompletePiece(peer->content, piece, &failed, &peer->stats))
            Base_HandlePeerEvent(peer->download, piece, peer);
    }
    // Announcing the piece may have closed this very connection.
    return peer->state == BITPEER_STATE_FAILURE || peer->state == BITPEER_STATE_CLOSE ? 0 : 1;
}

// A block that nobody asked for (or that arrives while we are not interested) is
// counted and dropped, with a Reject when both sides are fast so the remote stops
// sending it.
static int BitPeer_DiscardPiece(BitPeerStruct *peer, const char *format, uint32_t index, uint32_t begin,
                                int32_t length, int32_t error)
{
    int32_t queued = 0;
    Slice_GetCount(peer->ourRequests, &queued);
    BitPeer_LogMessage(peer, STREAM_PIECE, 1, format, queued, static_cast<int32_t>(index), static_cast<int32_t>(begin),
                       length);
    if (error)
        peer->stats.errors++;
    peer->stats.discardedBytes += static_cast<uint64_t>(length);
    if (BitPeer_FastBoth(peer))
        return Stream_SendReject(peer->stream, index, begin, static_cast<uint32_t>(length));
    return 1;
}

static int BitPeer_HandlePiece(BitPeerStruct *peer, uint32_t index, uint32_t begin, const uint8_t *block,
                               int32_t length)
{
    // Payload is counted before the block is judged, so the received total includes blocks that
    // are discarded below.
    peer->bytesReceived += static_cast<uint64_t>(length);
    if (Slice_IsEmpty(peer->ourRequests))
        return BitPeer_DiscardPiece(peer, "Failed; Nothing in queue %d %d:%d:%d", index, begin, length, 1);
    if (!peer->weInterested)
        return BitPeer_DiscardPiece(peer, "Failed; BitPeer not interested %d %d:%d:%d", index, begin, length, 1);
    // With Fast this case is not counted as an error: a block of a piece we no longer wait for may
    // have crossed with a cancel. The range test comes first, because the cast would turn a larger
    // index negative.
    if (BitPeer_FastBoth(peer) &&
        (index > 0x7FFFFFFFu || !Slice_HasPiece(peer->ourRequests, static_cast<int32_t>(index))))
        return BitPeer_DiscardPiece(peer, "Failed; Piece not in queue %d %d:%d:%d", index, begin, length, 0);
    peer->blocksSinceUnchoke++;
    int32_t queued = 0, sent = 0;
    Slice_GetCount(peer->ourRequests, &queued);
    Slice_GetSentCount(peer->ourRequests, &sent);
    // The block is still in the list at this point and is removed in BitPeer_Receive, so the count
    // left over is shown as one less.
    BitPeer_LogMessage(peer, STREAM_PIECE, 1, "Successful %d:%d:%d Left %d:%d", static_cast<int32_t>(index),
                       static_cast<int32_t>(begin), length, queued - 1, sent);
    return BitPeer_Receive(peer, index, begin, block, length);
}

// Handles one whole message at the start of data and consumes nothing; BitPeer_HandleBuffered
// drops it afterwards. Length, id and Fast use are checked before any payload field is read. A 0
// means the connection should be closed, while refused but tolerable messages return 1.
int BitPeer_HandleMessage(BitPeerStruct *peer, const uint8_t *data, int32_t count)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(data);
    OZUL_CHECK_POINTER(peer->content);
    if (count < 4)
        return 0;
    uint32_t length = BitPeer_GetLong(data);
    // The sum is done in 64 bits, so a length near the top of the 32-bit range cannot wrap around
    // and pass. The message must lie within the count bytes we were given.
    if (length > static_cast<uint32_t>(STREAM_MAX_MESSAGE) || static_cast<int64_t>(count) < 4 + int64_t{length})
        return 0;
    if (length == 0) {
        // A keep-alive is answered with one, unless we sent the first. After BitPeer_SendKeepAlive
        // the probe flag is 1, so the reply just clears it; without the flag two such peers would
        // answer each other without end.
        if (!peer->keepAliveProbe && !Stream_SendKeepAlive(peer->stream))
            return 0;
        peer->keepAliveProbe = 0;
        return 1;
    }
    int32_t id = data[4];
    int32_t expected = BitPeer_MessageClass(id);
    // This is what makes the fixed payload reads further down stay inside the message: a Request
    // of any length but 13 is turned away here.
    if (expected >= 0 && static_cast<int32_t>(length) != expected) {
        BitPeer_Log(peer, "Failed; Message length %d != %d", static_cast<int32_t>(length), expected);
        return 0;
    }
    if (id >= STREAM_SUGGEST && id <= STREAM_ALLOWED_FAST && peer->remoteFast != 1) {
        BitPeer_Log(peer, "Message received when FastExtension is not enabled on the connection");
        return 0;
    }
    // Keep-alives returned earlier, so this is the time of the last real message. BitPeer_Close
    // compares it with contactTime to see whether the connection got as far as exchanging any.
    peer->lastMessageTime = Time_GetSeconds();
    switch (id) {
    case STREAM_CHOKE:
        return BitPeer_HandleChoke(peer);
    case STREAM_UNCHOKE: {
        // Starts a new unchoke period: the block count that BitPeer_HandleChoke reports covers
        // just the time since the latest unchoke.
        peer->blocksSinceUnchoke = 0;
        peer->remoteChokesUs = 0;
        peer->remoteUnchokeTime = Time_GetSeconds();
        // Without fast the remote dropped what we asked: everything goes again.
        if (!BitPeer_FastBoth(peer))
            Slice_SetSentAll(peer->ourRequests, 0);
        int32_t queued = 0;
        Slice_GetCount(peer->ourRequests, &queued);
        BitPeer_LogMessage(peer, id, 1, "Successful, %d slices in queue", queued);
        return 1;
    }
    case STREAM_INTERESTED:
        return BitPeer_HandleInterested(peer);
    case STREAM_NOT_INTERESTED:
        peer->remoteInterested = 0;
        if (BitPeer_FastBoth(peer))
            Slice_Clear(peer->remoteRequests);
        BitPeer_LogMessage(peer, id, 1, "Successful");
        return 1;
    case STREAM_HAVE:
        return BitPeer_HandleHave(peer, BitPeer_PayloadLong(data, 0));
    case STREAM_BITFIELD:
        return BitPeer_HandleBitField(peer, data + 5, static_cast<int32_t>(length) - 1);
    case STREAM_PIECE:
        // The id, index and begin take 9 bytes, so a shorter message would give a negative block
        // length. A block of 16384 bytes has a message length of 16393, and its data begins at 4 +
        // 9 = 13.
        if (length < 9) {
            BitPeer_LogMessage(peer, id, 1, "Failed; Message length %d < %d", static_cast<int32_t>(length), 9);
            return 0;
        }
        return BitPeer_HandlePiece(peer, BitPeer_PayloadLong(data, 0), BitPeer_PayloadLong(data, 1), data + 13,
                                   static_cast<int32_t>(length) - 9);
    case STREAM_REQUEST:
        return BitPeer_HandleRequest(peer, BitPeer_PayloadLong(data, 0), BitPeer_PayloadLong(data, 1),
                                     BitPeer_PayloadLong(data, 2));
    case STREAM_CANCEL:
        return BitPeer_HandleCancel(peer, BitPeer_PayloadLong(data, 0), BitPeer_PayloadLong(data, 1),
                                    BitPeer_PayloadLong(data, 2));
    case STREAM_REJECT:
        return BitPeer_HandleReject(peer, BitPeer_PayloadLong(data, 0), BitPeer_PayloadLong(data, 1),
                                    BitPeer_PayloadLong(data, 2));
    case STREAM_PORT:
        // The id and a 2-byte port need a length of 3. The port is logged and not used further,
        // and a message too short for it is ignored.
        if (length >= 3)
            BitPeer_LogMessage(peer, id, 1, "Successful %d", (data[5] << 8) | data[6]);
        return 1;
    case STREAM_SUGGEST:
        return BitPeer_HandleHint(peer, id, BitPeer_PayloadLong(data, 0), peer->suggested);
    case STREAM_ALLOWED_FAST:
        return BitPeer_HandleHint(peer, id, BitPeer_PayloadLong(data, 0), peer->allowedFastReceived);
    case STREAM_HAVE_ALL:
        BitField_SetAll(peer->remoteHave);
        BitPeer_RecomputeLacks(peer);
        BitPeer_LogMessage(peer, id, 1, "Successful; needs 0 pieces");
        return 1;
    case STREAM_HAVE_NONE:
        BitField_ClearAll(peer->remoteHave);
        BitPeer_RecomputeLacks(peer);
        BitPeer_LogMessage(peer, id, 1, "Successful; needs %d pieces", peer->pieceCount);
        return 1;
    default:
        // Unknown ids (10 to 12, above 17) are ignored.
        BitPeer_LogMessage(peer, id, 1, "");
        return 1;
    }
}

// ---- Connection: contact, reading, keep-alives, closing ---------------------------

// The download's address list and the swarm's piece order; none before the peer
// joins a download.
static IPListStruct *BitPeer_AddressList(BitPeerStruct *peer)
{
    IPListStruct *list = nullptr;
    if (peer->download)
        Base_GetIpList(peer->download, &list);
    return list;
}

static int32_t BitPeer_PieceOrder(BitPeerStruct *peer)
{
    int32_t order = PIECE_ORDER_SCARCITY;
    if (peer->swarm)
        BitBase_GetPieceOrder(peer->swarm, &order);
    return order;
}

int BitPeer_OpenLog(BitPeerStruct *peer, const uint8_t *address, int32_t port)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(address);
    std::memcpy(peer->remoteAddress, address, 4);
    peer->remotePort = port;
    char program[BITPEER_TEXT_SIZE] = "";
    Kernel_ProgramPath(program, sizeof program);
    char *slash = std::strrchr(program, '/');
    // Keeps the directory with its slash: "/opt/app/prog" becomes "/opt/app/". Without a slash the
    // prefix is empty and the log path is relative. No file is opened here; the path just allows
    // BitPeer_LogText to write.
    if (slash)
        slash[1] = 0;
    else
        program[0] = 0;
    String_Format(peer->logPath, sizeof peer->logPath, "%speers/Bit %ipv4 - %d.log", program, address, port);
    return 1;
}

int BitPeer_SetTransport(BitPeerStruct *peer, int32_t code)
{
    BitPeer_Check(peer);
    Mutex_Lock(peer->lock, OZUL_HERE);
    // The transport is created on first use and kept for later attempts, where only its type
    // changes. The select object gets the same type, because BitPeer_Select waits on this
    // transport with it.
    if (!peer->transport) {
        Transport_Create(&peer->transport);
        Stream_SetTransport(peer->stream, peer->transport);
    }
    char before[32] = "", after[32] = "";
    Transport_GetTypeName(peer->transport, before, sizeof before);
    Transport_SetType(peer->transport, code, 0);
    TransportSelect_SetType(peer->select, code);
    Transport_GetTypeName(peer->transport, after, sizeof after);
    Mutex_Unlock(peer->lock, OZUL_HERE);
    BitPeer_Log(peer, "Failed to connect using [%s], trying [%s]", before, after);
    return 1;
}

// Starts an outbound connection to the stored address and returns without waiting for it. A 1 says
// only that the connect has begun; BitPeer_Select tells when it is established. A 0 leaves the
// choice of another type or transport to the caller.
int BitPeer_Contact(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    BitPeer_SetState(peer, BITPEER_STATE_CONTACT);
    // Every contact, the first and each retry, starts the exchange afresh.
    BitPeer_ResetExchange(peer);
    if (!peer->transport)
        BitPeer_SetTransport(peer, TRANSPORT_NORMAL);
    int32_t code = 0;
    Transport_GetType(peer->transport, &code);
    BitPeer_Log(peer, "Contacting peer [%ipv4:%d] [%.8X] [%X]", peer->remoteAddress, peer->remotePort,
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(peer->transport)), static_cast<uint32_t>(code));
    // Tested before a socket is opened, so a candidate that is our own listening address costs no
    // connection.
    if (BitPeer_IsOwnAddress(peer, peer->remoteAddress, peer->remotePort))
        return BitPeer_Fail(peer, "Connection to ourselves");
    Mutex_Lock(peer->lock, OZUL_HERE);
    // Our requests and haves are small writes: they leave at once (best effort).
    int ok = Transport_Open(peer->transport) && Transport_SetNonBlocking(peer->transport) &&
             (Transport_SetNoDelay(peer->transport), 1) &&
             Transport_Connect(peer->transport, peer->remoteAddress, static_cast<uint32_t>(peer->remotePort));
    Mutex_Unlock(peer->lock, OZUL_HERE);
    if (!ok)
        return BitPeer_Fail(peer, "Contact failed");
    return 1;
}

int BitPeer_Select(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    if (!peer->transport)
        return 0;
    Mutex_Lock(peer->lock, OZUL_HERE);
    int32_t code = 0, count = 0;
    Transport_GetType(peer->transport, &code);
    // The select object has to be of the transport's kind. The transport's type may have been
    // changed since the last wait, so it is compared each time.
    if (peer->select->code != code)
        TransportSelect_SetType(peer->select, code);
    TransportSelect_Clear(peer->select);
    TransportSelect_Add(peer->transport, peer->select);
    // Polls with a timeout of 0, so the pass is not held up. A connect that was started without
    // blocking shows as writable once it is established, which is the answer the caller waits for.
    int writable = TransportSelect_Wait(nullptr, peer->select, nullptr, 0, &count) && count > 0 &&
                   TransportSelect_IsSet(peer->transport, peer->select);
    Mutex_Unlock(peer->lock, OZUL_HERE);
    return writable ? 1 : 0;
}

int BitPeer_Poll(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    return Stream_Receive(peer->stream);
}

int BitPeer_HasInput(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    // A failed receive and an empty buffer both give 0. A caller that has to tell a closed
    // connection from a quiet one needs BitPeer_Poll.
    if (!Stream_Receive(peer->stream))
        return 0;
    const uint8_t *data = nullptr;
    int32_t held = 0;
    Stream_GetInput(peer->stream, &data, &held);
    return held > 0 ? 1 : 0;
}

int BitPeer_Flush(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    Stream_Flush(peer->stream);
    return 1;
}

int BitPeer_IsWaiting(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    // When the shaper is what holds the upload back, room in the socket does not help. Reporting
    // such a peer as waiting would have it found writable again and again without anything to
    // send.
    if (peer->uploadBlocked)
        return 0;
    return peer->sendIncomplete || Stream_HasOutput(peer->stream) ? 1 : 0;
}

int BitPeer_SendKeepAlive(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    // Marks the next keep-alive from the remote as the reply to this one, so BitPeer_HandleMessage
    // does not answer it.
    peer->keepAliveProbe = 1;
    return Stream_SendKeepAlive(peer->stream);
}

// Handles every whole message the input buffer holds; 0 when one failed (the
// connection is to close).
static int BitPeer_HandleBuffered(BitPeerStruct *peer)
{
    for (;;) {
        int32_t complete = 0;
        if (!Stream_IsMessageComplete(peer->stream, &complete))
            return BitPeer_Fail(peer, "Message too long");
        if (!complete)
            return 1;
        const uint8_t *data = nullptr;
        int32_t held = 0;
        // The pointer is fetched anew for each message, since dropping the previous one changes
        // what is at the front. Handlers read the payload in place, so the drop comes after the
        // handling.
        Stream_GetInput(peer->stream, &data, &held);
        if (!BitPeer_HandleMessage(peer, data, held))
            return 0;
        if (!Stream_DropMessage(peer->stream))
            return 0;
    }
}

int BitPeer_Read(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    if (peer->stats.errors > BITPEER_ERROR_LIMIT)
        return BitPeer_Fail(peer, "Too many errors");
    // Cleared once per read pass, which gives BitPeer_SendRequests a new chance to ask the shaper
    // after it was refused.
    peer->downloadBlocked = 0;
    // Blocks go on arriving while the ones received are handled: the connection is
    // read again until a receive finds nothing (or enough rounds have run), so a pass
    // takes what the socket holds rather than one buffer's worth.
    for (int32_t round = 0; round < BITPEER_READ_ROUNDS; round++) {
        // Messages that arrived before a failure are still handled.
        int received = Stream_Receive(peer->stream);
        // Taken before the messages are handled, so it tells what this receive brought in. 0 means
        // the connection is drained for now and ends the rounds.
        int32_t took = 0;
        BufferIO_GetLastReceived(peer->stream->input, &took);
        if (!BitPeer_HandleBuffered(peer))
            return 0;
        if (!received)
            return 0;
        // A handler may have closed this peer, for instance when announcing a finished piece
        // failed. The comparison relies on Failure and Close being the highest state values.
        if (took == 0 || peer->state >= BITPEER_STATE_FAILURE)
            return 1;
    }
    return 1;
}

int BitPeer_FormatPeerId(char *buffer, int32_t size, const uint8_t *id)
{
    OZUL_CHECK_POINTER(buffer);
    OZUL_CHECK_POINTER(id);
    if (size < 1)
        return 0;
    int32_t n = 0;
    // Copies the readable start of the id and stops at the first byte that is not printable ASCII,
    // then adds the whole id in hex. An id that begins with "-AB1234-" and goes on in binary shows
    // those 8 characters, a space and 40 hex digits.
    while (n < 20 && n < size - 3 && id[n] >= 32 && id[n] <= 126) {
        buffer[n] = static_cast<char>(id[n]);
        n++;
    }
    buffer[n] = 0;
    String_Append(size, buffer, " ");
    for (int32_t i = 0; i < 20; i++)
        String_AppendFormat(size, buffer, "%.2X", static_cast<uint32_t>(id[i]));
    return 1;
}

// The download's address list entry of this connection (kind 1: by address and port).
static IPListMemberStruct *BitPeer_FindAddress(BitPeerStruct *peer)
{
    IPListStruct *list = BitPeer_AddressList(peer);
    IPListMemberStruct *entry = nullptr;
    if (!list || !IPList_Find(list, &entry, 1, peer->remoteAddress, peer->remotePort))
        return nullptr;
    return entry;
}

int BitPeer_SetRemotePeerId(BitPeerStruct *peer, const uint8_t *id)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(id);
    std::memcpy(peer->remotePeerId, id, 20);
    char text[BITPEER_PEER_ID_TEXT_SIZE];
    BitPeer_FormatPeerId(text, sizeof text, id);
    BitPeer_Log(peer, "Client type [%s]", text);
    // The id is also stored in the address entry, which is where BitPeer_IsPeerIdConnected looks
    // it up for later connections. A connection whose address and port are not in the list has no
    // entry and is skipped.
    if (IPListMemberStruct *entry = BitPeer_FindAddress(peer))
        IPList_SetMemberPeerId(entry, id);
    return 1;
}

int BitPeer_IsPeerIdConnected(BitPeerStruct *peer, const uint8_t *id)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(id);
    IPListStruct *list = BitPeer_AddressList(peer);
    IPListMemberStruct *entry = nullptr;
    int32_t state = 0;
    if (!list || !IPList_FindByPeerId(list, &entry, id) || !IPList_GetMemberState(entry, &state))
        return 0;
    // The entry outlives the connection, so finding the id is not enough. Once the earlier
    // connection is closed its entry has another state, and the same client may connect again.
    return state == IPLIST_STATE_CONNECTED ? 1 : 0;
}

// Tells whether an address is our own listening socket. The port must be ours first; then our
// external address counts, then the address we are bound to, and loopback only if we listen on
// every address. With port 6881 ours, loopback on 6881 is us and loopback on 6882 is another
// program.
int BitPeer_IsOwnAddress(BitPeerStruct *peer, const uint8_t *address, int32_t port)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(address);
    if (!peer->manager)
        return 0;
    uint32_t listening = 0;
    if (!Manager_GetLocalAddress(peer->manager, &listening) || listening == 0 ||
        static_cast<uint32_t>(port) != listening)
        return 0;
    static const uint8_t any[4] = {};
    uint8_t external[4] = {}, bound[4] = {};
    Manager_GetExternalIP(peer->manager, external);
    Manager_GetListenIP(peer->manager, bound);
    if (std::memcmp(external, any, 4) != 0 && std::memcmp(address, external, 4) == 0)
        return 1;
    // When bound to one particular address the answer depends on that address alone, and the
    // loopback rule below does not apply.
    if (std::memcmp(bound, any, 4) != 0)
        return std::memcmp(address, bound, 4) == 0 ? 1 : 0;
    // Listening on every address: our own port on a loopback address is us.
    return address[0] == 127 ? 1 : 0;
}

int BitPeer_GetUnchokeTimes(BitPeerStruct *peer, double *byRemote, double *byUs)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(byRemote);
    OZUL_CHECK_POINTER(byUs);
    double now = Time_GetSeconds();
    *byRemote = peer->unchokedByRemoteTotal;
    // The totals cover finished unchoke periods, so a period still running is added on top: a
    // total of 40 seconds and an unchoke 5 seconds ago give 45. The stored totals are not changed.
    if (!peer->remoteChokesUs && peer->remoteUnchokeTime > 0)
        *byRemote += now - peer->remoteUnchokeTime;
    *byUs = peer->weUnchokedTotal;
    if (!peer->weChoke && peer->ourUnchokeTime > 0)
        *byUs += now - peer->ourUnchokeTime;
    return 1;
}

// Connections whose corrupt pieces outnumber their good ones (and are more than one)
// are blocked from coming back.
static int BitPeer_IsBlocked(BitPeerStruct *peer)
{
    // 2 corrupt pieces and 1 good one block the address; 1 corrupt and 0 good does not, and
    // neither does 3 and 3. BitPeer_Close turns the result into the Refused state of the address
    // entry.
    return peer->stats.corruptPieces > peer->stats.goodPieces && peer->stats.corruptPieces > 1;
}

static void BitPeer_WriteSummary(BitPeerStruct *peer)
{
    double readAverage = 0, writeAverage = 0, readPeak = 0, writePeak = 0;
    // The rate getters take the peer lock themselves, which is why BitPeer_Close writes the
    // summary before it locks.
    BitPeer_GetAverageRates(peer, &readAverage, &writeAverage);
    BitPeer_GetPeakRates(peer, &readPeak, &writePeak);
    const double k = 1.0 / 1024;
    BitPeer_Log(peer, "Summary [Overall R:%.2fk W:%.2fk] [Max R:%.2fk W:%.2fk]", readAverage * k, writeAverage * k,
                readPeak * k, writePeak * k);
    double byRemote = 0, byUs = 0;
    BitPeer_GetUnchokeTimes(peer, &byRemote, &byUs);
    BitPeer_Log(peer, "Time [T:%d R%d:%d (%d) W%d:%d (%d)]", static_cast<int32_t>(Time_GetSeconds() - peer->contactTime),
                static_cast<int32_t>(peer->remoteChokesUs), static_cast<int32_t>(byRemote),
                static_cast<int32_t>(peer->receivedGap), static_cast<int32_t>(peer->weChoke),
                static_cast<int32_t>(byUs), static_cast<int32_t>(peer->sentGap));
    BitPeer_Log(peer, "Piece results [Good:%d Corrupt:%d Bad:%d] Errors=%d%s", peer->stats.goodPieces,
                peer->stats.corruptPieces, peer->stats.neitherPieces, peer->stats.errors,
                BitPeer_IsBlocked(peer) ? " *Blocked*" : "");
    int32_t ours = 0, theirs = 0;
    Slice_GetCount(peer->ourRequests, &ours);
    Slice_GetCount(peer->remoteRequests, &theirs);
    BitPeer_Log(peer, "Total [R:%I64dk W:%I64dk] [SR:%d SW:%d]", static_cast<int64_t>(peer->bytesReceived >> 10),
                static_cast<int64_t>(peer->bytesSent >> 10), ours, theirs);
}

// One row of the engine's transfer log (kept disabled by the manager, so it reaches
// no file) for a connection that moved bytes.
static void BitPeer_WritePeerLogRow(BitPeerStruct *peer)
{
    LogStruct *log = nullptr;
    if (!peer->manager || !Manager_GetPeerLog(peer->manager, &log) || !log)
        return;
    char hash[48] = "";
    for (int i = 0; i < 20; i++)
        String_AppendFormat(static_cast<int32_t>(sizeof hash), hash, "%.2x", static_cast<uint32_t>(peer->infoHash[i]));
    char id[BITPEER_PEER_ID_TEXT_SIZE];
    BitPeer_FormatPeerId(id, sizeof id, peer->remotePeerId);
    int32_t incoming = 0;
    BitPeer_IsIncoming(peer, &incoming);
    Log_Write(log, "%s %s %s %ipv4:%d %I64d %I64d %I64d %I64d %I64d %d", hash, id, incoming ? "In" : "Out",
              peer->remoteAddress, peer->remotePort, static_cast<int64_t>(peer->bytesReceived),
              static_cast<int64_t>(peer->bytesSent), static_cast<int64_t>(peer->stats.passedBytes),
              static_cast<int64_t>(peer->stats.failedBytes), static_cast<int64_t>(peer->stats.discardedBytes),
              static_cast<int32_t>(Time_GetSeconds() - peer->contactTime));
}

// Ends the connection but frees nothing: requests go back to the picker, the address entry learns
// the outcome, the state changes and the stream is closed. The peer and its transport live on
// until BitPeer_Destroy, so code that still holds the peer can read its counters.
int BitPeer_Close(BitPeerStruct *peer, const char *reason, int32_t failure)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(reason);
    PieceStruct *picker = nullptr;
    // Done before the test for an already closed peer, so requests that got into the list after
    // the first close are handed back too.
    if (!Slice_IsEmpty(peer->ourRequests) && peer->download && Base_GetPiecePicker(peer->download, &picker) &&
        picker) {
        BitPeer_Log(peer, "Handing off slice queue");
        Piece_ReleaseRequests(picker, peer->ourRequests);
    }
    // The rest must run once per connection. A second pass would add the same byte counts to the
    // address entry again and overwrite the reason for the first close.
    if (peer->state == BITPEER_STATE_FAILURE || peer->state == BITPEER_STATE_CLOSE)
        return 1;
    if (peer->lastMessageTime > peer->contactTime)
        BitPeer_WriteSummary(peer);
    BitPeer_Log(peer, "Closing at [%s]", reason);
    if (peer->bytesReceived || peer->bytesSent)
        BitPeer_WritePeerLogRow(peer);
    if (IPListMemberStruct *entry = BitPeer_FindAddress(peer)) {
        IPListStruct *list = BitPeer_AddressList(peer);
        // A blocked peer is refused even if it closed without a failure. Otherwise a failure
        // leaves the address open for a retry, and an orderly close marks it closed.
        int32_t state = BitPeer_IsBlocked(peer) ? IPLIST_STATE_REFUSED : failure ? IPLIST_STATE_RETRY
                                                                                 : IPLIST_STATE_CLOSED;
        IPList_SetMemberState(list, entry, state);
        int64_t received = 0, sent = 0;
        IPList_GetMemberCounters(entry, &received, &sent);
        // The entry's counters span the connections made to this address, so this connection's
        // bytes are added to what is already there.
        IPList_SetMemberCounters(entry, received + static_cast<int64_t>(peer->bytesReceived),
                                 sent + static_cast<int64_t>(peer->bytesSent));
    }
    BitPeer_SetState(peer, failure ? BITPEER_STATE_FAILURE : BITPEER_STATE_CLOSE);
    Mutex_Lock(peer->lock, OZUL_HERE);
    Stream_Close(peer->stream);
    Mutex_Unlock(peer->lock, OZUL_HERE);
    return 1;
}

// ---- Connection: queries ------------------------------------------------------------

int BitPeer_NeedsPieces(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    // A remote with every piece needs nothing from us. If we are complete and it is not, it must
    // lack something we have; in between, remoteLacks decides.
    if (peer->pieceCount > 0 && BitField_IsFull(peer->remoteHave))
        return 0;
    if (BitField_IsFull(BitPeer_OurHave(peer)))
        return 1;
    return BitField_IsEmpty(peer->remoteLacks) ? 0 : 1;
}

int BitPeer_WantsPieces(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    // Not interested when the order is to skip everything, when we are complete, or when the
    // remote has nothing we lack. BitPeer_ProcessStep turns the answer into Interested or
    // NotInterested.
    if (BitPeer_PieceOrder(peer) == PIECE_ORDER_SKIP_ALL || BitField_IsFull(BitPeer_OurHave(peer)) ||
        BitField_IsEmpty(peer->weLack))
        return 0;
    return 1;
}

int BitPeer_IsChoking(BitPeerStruct *peer)
{
    return BitPeer_Check(peer)->weChoke ? 1 : 0;
}

int BitPeer_IsPeerInterested(BitPeerStruct *peer)
{
    return BitPeer_Check(peer)->remoteInterested ? 1 : 0;
}

int BitPeer_IsIncoming(BitPeerStruct *peer, int32_t *incoming)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(incoming);
    Mutex_Lock(peer->lock, OZUL_HERE);
    *incoming = peer->incoming || (peer->transport && peer->transport->socket && Transport_IsIncoming(peer->transport))
                    ? 1
                    : 0;
    Mutex_Unlock(peer->lock, OZUL_HERE);
    return 1;
}

int BitPeer_GetState(BitPeerStruct *peer)
{
    return BitPeer_Check(peer)->state;
}

int BitPeer_GetFlow(BitPeerStruct *peer, int32_t *flow)
{
    OZUL_CHECK_POINTER(flow);
    *flow = BitPeer_Check(peer)->flow;
    return 1;
}

int BitPeer_GetTransport(BitPeerStruct *peer, TransportStruct **transport)
{
    OZUL_CHECK_POINTER(transport);
    *transport = BitPeer_Check(peer)->transport;
    return 1;
}

int BitPeer_GetHaveField(BitPeerStruct *peer, BitFieldStruct **field)
{
    OZUL_CHECK_POINTER(field);
    *field = BitPeer_Check(peer)->remoteHave;
    return 1;
}

int BitPeer_GetRequestQueue(BitPeerStruct *peer, SliceStruct **queue)
{
    OZUL_CHECK_POINTER(queue);
    *queue = BitPeer_Check(peer)->ourRequests;
    return 1;
}

int BitPeer_GetStats(BitPeerStruct *peer, PeerStatsStruct **stats)
{
    OZUL_CHECK_POINTER(stats);
    *stats = &BitPeer_Check(peer)->stats;
    return 1;
}

int BitPeer_GetByteCounts(BitPeerStruct *peer, uint64_t *counts)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(counts);
    // Five entries, in the order of the BITBASE_TOTAL_ constants: received, sent, good, corrupt,
    // discarded. The array must have room for all five, and changing the order here would mix up
    // the swarm's totals.
    counts[0] = peer->bytesReceived;
    counts[1] = peer->bytesSent;
    counts[2] = peer->stats.passedBytes;
    counts[3] = peer->stats.failedBytes;
    counts[4] = peer->stats.discardedBytes;
    return 1;
}

int BitPeer_GetQueueSizes(BitPeerStruct *peer, int32_t *ours, int32_t *theirs)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(ours);
    OZUL_CHECK_POINTER(theirs);
    Slice_GetCount(peer->ourRequests, ours);
    Slice_GetCount(peer->remoteRequests, theirs);
    return 1;
}

int BitPeer_GetPeerAddress(BitPeerStruct *peer, uint8_t *address, int32_t *port)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(address);
    OZUL_CHECK_POINTER(port);
    Mutex_Lock(peer->lock, OZUL_HERE);
    std::memcpy(address, peer->remoteAddress, 4);
    *port = peer->remotePort;
    Mutex_Unlock(peer->lock, OZUL_HERE);
    return 1;
}

int BitPeer_GetPeerAddressString(BitPeerStruct *peer, char *text, int32_t size)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(text);
    Mutex_Lock(peer->lock, OZUL_HERE);
    String_Format(text, size, "%ipv4:%d", peer->remoteAddress, peer->remotePort);
    Mutex_Unlock(peer->lock, OZUL_HERE);
    return 1;
}

int BitPeer_GetTransportCode(BitPeerStruct *peer, int32_t *code)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(code);
    *code = 0;
    Mutex_Lock(peer->lock, OZUL_HERE);
    if (peer->transport)
        Transport_GetType(peer->transport, code);
    Mutex_Unlock(peer->lock, OZUL_HERE);
    return 1;
}

// The transport's rates under the lock; 0 and 0 without a transport.
static int BitPeer_Rates(BitPeerStruct *peer, int (*get)(TransportStruct *, double *, double *), double *read,
                         double *write)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(read);
    OZUL_CHECK_POINTER(write);
    *read = *write = 0;
    Mutex_Lock(peer->lock, OZUL_HERE);
    // A transport whose socket is not open has no rates, so the zeros set above stand.
    if (peer->transport && peer->transport->socket)
        get(peer->transport, read, write);
    Mutex_Unlock(peer->lock, OZUL_HERE);
    return 1;
}

int BitPeer_GetAverageRates(BitPeerStruct *peer, double *read, double *write)
{
    return BitPeer_Rates(peer, Transport_GetAverageRates, read, write);
}

int BitPeer_GetPeakRates(BitPeerStruct *peer, double *read, double *write)
{
    return BitPeer_Rates(peer, Transport_GetPeakRates, read, write);
}

int BitPeer_GetCurrentRates(BitPeerStruct *peer, double *read, double *write)
{
    return BitPeer_Rates(peer, Transport_GetCurrentRates, read, write);
}

int BitPeer_SetMaxSentRequests(BitPeerStruct *peer, int32_t count)
{
    BitPeer_Check(peer)->maxSentRequests = count;
    return 1;
}

int BitPeer_SetPeerSeedMode(BitPeerStruct *peer, int32_t mode)
{
    BitPeer_Check(peer)->seedingMode = mode;
    return 1;
}

int BitPeer_SetPeerSeedDelay(BitPeerStruct *peer, int32_t seconds)
{
    BitPeer_Check(peer)->seedDelay = seconds;
    return 1;
}

// ---- Accepted connections: identification and the sync of the handshake ---------

typedef int (*BitPeerMatch)(BitPeerStruct *peer, ContentStruct *content, const uint8_t *data);

static int BitPeer_MatchPlain(BitPeerStruct *, ContentStruct *content, const uint8_t *data)
{
    uint8_t hash[20];
    Content_GetInfoHash(content, hash);
    // In the plain form the hash starts at offset 28 and ends at 48, which is as much as
    // BitPeer_Identify waits for before it calls a match.
    return std::memcmp(data + 28, hash, 20) == 0 ? 1 : 0;
}

// The obfuscated handshake opens with the info hash XOR its own SHA-1.
static void BitPeer_MungeKey(ContentStruct *content, uint8_t *key)
{
    uint8_t hash[20], h[20];
    Content_GetInfoHash(content, hash);
    Content_GetInfoHashHash(content, h);
    for (int i = 0; i < 20; i++)
        key[i] = hash[i] ^ h[i];
}

static int BitPeer_MatchMunge(BitPeerStruct *, ContentStruct *content, const uint8_t *data)
{
    uint8_t key[20];
    BitPeer_MungeKey(content, key);
    return std::memcmp(data, key, 20) == 0 ? 1 : 0;
}

static int BitPeer_MatchReq23(BitPeerStruct *peer, ContentStruct *content, const uint8_t *data)
{
    uint8_t hash[20], expected[20];
    Content_GetInfoHash(content, hash);
    // The only match that uses the peer: the shared secret is part of the value, so the key
    // exchange must have reached the point where the secret is known.
    BitPeer_KeyExchangeReq23(peer, hash, expected);
    return std::memcmp(data, expected, 20) == 0 ? 1 : 0;
}

// The first download of the manager that matches, returned with the use count the
// walk took on it; null when none does.
static ManagerMemberStruct *BitPeer_FindDownload(ManagerStruct *manager, BitPeerStruct *peer, const uint8_t *data,
                                                 BitPeerMatch match)
{
    ManagerMemberStruct *member = nullptr;
    for (int more = Manager_FirstMember(manager, &member); more; more = Manager_NextMember(manager, member, &member)) {
        BaseStruct *download = nullptr;
        ContentStruct *content = nullptr;
        if (ManagerMember_GetBase(member, &download) && download && Base_GetContent(download, &content) && content &&
            match(peer, content, data))
            return member;
    }
    return nullptr;
}

static int BitPeer_IsProtocolText(const uint8_t *data)
{
    if (data[0] != 19)
        return 0;
    for (int i = 0; i < 19; i++) {
        uint8_t a = data[1 + i], b = static_cast<uint8_t>(BitPeerProtocol[i]);
        // Letters may differ in case, because 0x20 is the bit between 'A' and 'a'. Other
        // characters must be equal: for the space in the text the folded value is below 'a', so a
        // byte of 0x00, which folds to the same value, is still refused.
        if ((a | 0x20) != (b | 0x20) || ((a | 0x20) < 'a' && a != b))
            return 0;
    }
    return 1;
}

static int BitPeer_NotAcceptable(const char *text)
{
    Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "%s", text);
    return 0;
}

// Stream encryption of an accepted connection: the receiver's first steps, then the
// 20 bytes req2 XOR req3 matched against every download (they stay buffered).
static int BitPeer_IdentifyEncrypted(ManagerStruct *manager, BitPeerStruct *peer, ManagerMemberStruct **member)
{
    // Steps 0 to 2 (their key, our key, req1) need no info hash and can run without a download.
    // Step 3 does need it, so the exchange pauses here until a download has been found and the
    // peer has joined it.
    if (peer->keyStep < 3)
        return BitPeer_KeyExchangeStep(peer);
    if (!Stream_Receive(peer->stream))
        return BitPeer_Fail(peer, "Key Exchange failed - connection closed");
    const uint8_t *data = nullptr;
    int32_t held = 0;
    Stream_GetInput(peer->stream, &data, &held);
    if (held < 20)
        return 1;
    *member = BitPeer_FindDownload(manager, peer, data, BitPeer_MatchReq23);
    if (!*member)
        return BitPeer_Fail(peer, "Unable to find content match - connection closed");
    // Provisional: BitPeer_KeyExchangeReadOffer changes the flow to plaintext if the remote offers
    // that.
    peer->flow = BITPEER_FLOW_PE;
    return 1;
}

// Finds out which download an accepted connection wants and which connection type it uses. 1 with
// a null member means more data is needed and the call is to be repeated; 1 with a member passes
// on the use count taken on it, which the caller has to release. Nothing is consumed on the way
// for the plain and munged types.
int BitPeer_Identify(ManagerStruct *manager, BitPeerStruct *peer, ManagerMemberStruct **member)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(manager);
    OZUL_CHECK_POINTER(member);
    *member = nullptr;
    if (!peer->manager)
        BitPeer_SetManager(peer, manager);
    peer->incoming = 1;
    int32_t accepted = -1;
    Manager_GetAcceptedFlows(manager, &accepted);
    // The state marks a connection already taken for an encrypted one. Its buffer has moved on
    // since, so the plain and munged tests must not look at it again.
    if (peer->state == BITPEER_STATE_IDENTIFY)
        return BitPeer_IdentifyEncrypted(manager, peer, member);
    if (!Stream_Receive(peer->stream))
        return BitPeer_Fail(peer, "Scan failed - connection closed");
    const uint8_t *data = nullptr;
    int32_t held = 0;
    Stream_GetInput(peer->stream, &data, &held);
    if (held < BITPEER_MUNGE_SIZE)
        return 1;
    if (BitPeer_IsProtocolText(data)) {
        if (!(accepted & BITPEER_FLOW_NORMAL))
            return BitPeer_NotAcceptable("Identified as normal connection - not currently acceptable type\n");
        if ((*member = BitPeer_FindDownload(manager, peer, data, BitPeer_MatchPlain))) {
            peer->flow = BITPEER_FLOW_NORMAL;
            return 1;
        }
    }
    // Also reached when the protocol text matched but no download had its hash. The tests leave
    // the buffer untouched, so this one sees the same first bytes.
    if ((*member = BitPeer_FindDownload(manager, peer, data, BitPeer_MatchMunge))) {
        if (!(accepted & BITPEER_FLOW_MUNGE)) {
            // The match took a use count on the download. This connection type is not accepted, so
            // the count is given back and member must not reach the caller.
            Manager_ReleaseMember(manager, member);
            return BitPeer_NotAcceptable("Identified as munge connection - not currently acceptable type");
        }
        peer->flow = BITPEER_FLOW_MUNGE;
        return 1;
    }
    // What is neither plain nor munged can only be the start of a key exchange, so it is taken as
    // one if that type is accepted.
    if (!(accepted & BITPEER_FLOW_PE))
        return BitPeer_NotAcceptable("Unable to identify acceptable connection type");
    BitPeer_AssignKeys(peer, manager);
    peer->flow = BITPEER_FLOW_PE;
    peer->keyStep = 0;
    peer->lastScanned = 0;
    peer->plainCount = 0;
    peer->offerRead = 0;
    peer->iaLength = -1;
    // The bytes received so far stay in the buffer as the start of the remote's public key.
    // Leaving Contact here also counts the connection among the manager's handshakes.
    BitPeer_SetState(peer, BITPEER_STATE_IDENTIFY);
    return 1;
}

// Checks the start of an accepted handshake against the download the peer has joined and moves it
// to Select. It consumes nothing, so BitPeer_ReceiveHandshake later reads the same handshake from
// its first byte.
int BitPeer_SyncHandshake(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    if (!Stream_Receive(peer->stream))
        return BitPeer_Fail(peer, "Sync failed - connection closed");
    const uint8_t *data = nullptr;
    int32_t held = 0;
    Stream_GetInput(peer->stream, &data, &held);
    if (held == 0)
        return 1;
    uint8_t expected[20];
    const uint8_t *at = data;
    int32_t available = held;
    if (peer->flow == BITPEER_FLOW_MUNGE) {
        BitPeer_MungeKey(peer->content, expected);
    } else {
        std::memcpy(expected, peer->infoHash, 20);
        at = data + 28;
        // With 30 bytes held, 2 bytes of the hash can be compared. With fewer than 28 this is
        // negative and the comparison below is skipped, so the pointer past the held data is not
        // read.
        available = held - 28;
    }
    if (available > 20)
        available = 20;
    if (available > 0 && std::memcmp(at, expected, static_cast<size_t>(available)) != 0)
        return BitPeer_Fail(peer, "Sync failed on hash");
    if (held < BITPEER_MUNGE_SIZE)
        return 1;
    BitPeer_SetState(peer, BITPEER_STATE_SELECT);
    char names[64];
    BitPeer_GetFlowName(peer->flow, names, sizeof names);
    BitPeer_Log(peer, "Handshake Sync (%s)", names);
    return 1;
}

int BitPeer_StartNegotiate(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    if (!BitPeer_SendHandshake(peer))
        return BitPeer_Fail(peer, "Handshake failed - connection closed");
    BitPeer_SetState(peer, BITPEER_STATE_NEGOTIATE);
    return 1;
}

// ---- Serving, our requests and availability announcements ---------------------

// The swarm's settings that steer this work, with the swarm's defaults when the
// download has no swarm.
struct BitPeerSwarmSettings {
    int32_t pieceOrder = PIECE_ORDER_SCARCITY;
    int32_t haveQueueSize = BITPEER_DEFAULT_HAVE_QUEUE;
    int32_t haveSuppression = 0;
    int32_t closeSeeds = 0;
};

static BitPeerSwarmSettings BitPeer_GetSwarmSettings(BitPeerStruct *peer)
{
    BitPeerSwarmSettings settings;
    if (BitBaseStruct *swarm = peer->swarm) {
        BitBase_GetPieceOrder(swarm, &settings.pieceOrder);
        BitBase_GetHaveQueueSize(swarm, &settings.haveQueueSize);
        BitBase_GetHaveSuppression(swarm, &settings.haveSuppression);
        BitBase_GetCloseSeeds(swarm, &settings.closeSeeds);
    }
    return settings;
}

static PieceStruct *BitPeer_Picker(BitPeerStruct *peer)
{
    PieceStruct *picker = nullptr;
    Base_GetPiecePicker(peer->download, &picker);
    return picker;
}

// Permission of the shaper for length bytes of the download's BitTorrent class.
static int BitPeer_ShaperAllows(BitPeerStruct *peer, int32_t direction, int32_t length)
{
    char className[BASE_CLASS_SIZE];
    Base_GetTrafficClass(peer->download, className, direction, "");
    TrafficShapeStruct *shaper = nullptr;
    Manager_GetTrafficShaper(peer->manager, &shaper);
    return TrafficShape_AllowSend(shaper, direction, className, length);
}

int BitPeer_Write(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    // Both flags describe the last attempt and are cleared so this pass tries again. Respond comes
    // first, so a waiting remote is served before our own requests are queued; it sends at most
    // one block per call.
    peer->sendIncomplete = 0;
    peer->uploadBlocked = 0;
    if (!BitPeer_Respond(peer))
        return 0;
    return BitPeer_ProcessStep(peer);
}

static void BitPeer_UpdateGap(double *average, double last, double now)
{
    if (last > 0)
        *average = (*average + (now - last)) * 0.5;
}

// Sends the first block the remote is waiting for, if there is room and the shaper agrees. Waiting
// returns 1 and leaves the request at the head of the list, so the order of requests is kept. A
// block that cannot be read or sent returns 0 and ends the connection.
int BitPeer_Respond(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    SliceMemberStruct *member = nullptr;
    if (!Slice_GetFirst(peer->remoteRequests, &member))
        return 1;
    int32_t index = 0, begin = 0, length = 0;
    Slice_GetMember(peer->remoteRequests, member, &index, &begin, &length);
    // Wait for room while earlier output is still queued; an empty buffer grows to
    // take any block a request may ask for, so a large one cannot wait forever.
    int32_t free = 0;
    Stream_GetOutputFree(peer->stream, &free);
    // 13 is the header of a piece message: 4 bytes of length, 1 of id, 4 of index and 4 of begin.
    // A block of 16384 bytes therefore needs 16397 bytes free.
    if (Stream_HasOutput(peer->stream) && free < length + 13)
        return 1;
    if (peer->uploadBlocked)
        return 1;
    // The shaper is asked after the room check, so its permission is requested for a block that
    // can leave now and before any disk read is spent on it.
    if (!BitPeer_ShaperAllows(peer, TRAFFICSHAPE_OUTGOING, length)) {
        peer->uploadBlocked = 1;
        return 1;
    }
    ManagerStruct *manager = peer->manager;
    uint8_t *buffer = nullptr;
    // The buffer is shared through the manager, so it is locked for the read and the send and
    // unlocked on each way out. A missing unlock would stop the next user of the buffer.
    if (!Manager_LockSharedBuffer(manager, &buffer, length))
        return 0;
    if (!Content_ReadPiece(peer->content, buffer, index, begin, length)) {
        Manager_UnlockSharedBuffer(manager);
        BitPeer_Log(peer, "Response unable to read piece (%d:%d)", index, begin);
        return 0;
    }
    int32_t queued = 0;
    int sent = Stream_SendPiece(peer->stream, &queued, static_cast<uint32_t>(index), static_cast<uint32_t>(begin),
                                buffer, length);
    Manager_UnlockSharedBuffer(manager);
    if (!sent) {
        BitPeer_Log(peer, "Response unable to send piece (%d:%d)", index, begin);
        return 0;
    }
    // The stream did not take the whole block, so the request stays in the list and is tried again
    // on a later pass. The counters below are for blocks that were fully queued.
    if (queued < length)
        return 1;
    if (!Slice_Remove(peer->remoteRequests, index, begin, length)) {
        peer->stats.errors++;
        BitPeer_Log(peer, "Response unable to remove from queue (%d)", index);
    }
    double now = Time_GetSeconds();
    BitPeer_UpdateGap(&peer->sentGap, peer->lastBlockSent, now);
    peer->lastBlockSent = now;
    peer->bytesSent += static_cast<uint64_t>(length);
    return 1;
}

// Does the part of a pass that concerns our own wishes. A complete download only sees to it that
// the remote knows we are not interested; otherwise haves are flushed, interest is told, and then
// requests are chosen and sent, in that order, since a remote expects our interest before our
// requests.
int BitPeer_ProcessStep(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    if (BitField_IsFull(BitPeer_OurHave(peer))) {
        if (BitPeer_GetSwarmSettings(peer).closeSeeds == 1 && BitField_IsFull(peer->remoteHave)) {
            BitPeer_Log(peer, "Disconnect (Both peers complete)");
            return 0;
        }
        return BitPeer_SendChokeState(peer, STREAM_NOT_INTERESTED);
    }
    BitPeer_FlushHaves(peer);
    // BitPeer_FlushHaves returns 1 even when a failed send made it close the peer, so the state is
    // what shows it.
    if (peer->state >= BITPEER_STATE_FAILURE)
        return 0;
    if (!BitPeer_WantsPieces(peer))
        return BitPeer_SendChokeState(peer, STREAM_NOT_INTERESTED);
    if (!BitPeer_SendChokeState(peer, STREAM_INTERESTED))
        return 0;
    BitPeer_QueueRequests(peer);
    return BitPeer_SendRequests(peer);
}

// 1 when some request in our list is for a piece of the field.
static int BitPeer_RequestsWithin(BitPeerStruct *peer, BitFieldStruct *field)
{
    SliceMemberStruct *member = nullptr;
    for (int more = Slice_GetFirst(peer->ourRequests, &member); more;
         more = Slice_GetNext(peer->ourRequests, member, &member))
        if (BitField_IsSet(field, member->index))
            return 1;
    return 0;
}

int BitPeer_QueueRequests(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    PieceStruct *picker = BitPeer_Picker(peer);
    int32_t start = 0;
    Base_GetPieceStartIndex(peer->download, &start);
    // The picker belongs to the download and is used by its other peers too, so the order and
    // start index are set again before each choice.
    Piece_SetOrder(picker, BitPeer_GetSwarmSettings(peer).pieceOrder);
    Piece_SetStartIndex(picker, start);
    // BitTorrent peers take one piece at a time, block by block.
    auto choose = [&](BitFieldStruct *candidates) {
        return Piece_ChooseNext(picker, candidates, 1, peer->ourRequests, 1);
    };
    if (peer->remoteChokesUs && BitPeer_FastBoth(peer) && !BitField_IsEmpty(peer->allowedFastReceived)) {
        // While choked, pieces from the allowed-fast set may still be fetched. A new one is chosen
        // only when no queued request belongs to that set, even if other requests are waiting for
        // an unchoke.
        if (!BitPeer_RequestsWithin(peer, peer->allowedFastReceived))
            choose(peer->allowedFastReceived);
        return 1;
    }
    // Nothing new is chosen until the list has run empty, which keeps a peer on one piece at a
    // time.
    if (peer->remoteChokesUs || !Slice_IsEmpty(peer->ourRequests))
        return 1;
    // The remote's suggestions are tried first; if the picker finds nothing to take there, the
    // choice goes on to everything the remote has.
    if (BitPeer_FastBoth(peer) && !BitField_IsEmpty(peer->suggested) && choose(peer->suggested))
        return 1;
    choose(peer->remoteHave);
    return 1;
}

int BitPeer_SendRequests(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    // Without Fast a choked connection sends no requests at all. With Fast it goes on, and the
    // loop below lets through just the allowed-fast pieces.
    if (peer->downloadBlocked || (peer->remoteChokesUs && !BitPeer_FastBoth(peer)))
        return 1;
    int32_t sent = 0, count = 0;
    Slice_GetSentCount(peer->ourRequests, &sent);
    Slice_GetCount(peer->ourRequests, &count);
    SliceMemberStruct *member = nullptr;
    // Keeps up to maxSentRequests requests on their way. With a limit of 5, 16 in the list and 3
    // sent, the loop sends 2 more and stops; when all are sent already, the test against count
    // ends it at once.
    for (int more = Slice_GetFirst(peer->ourRequests, &member);
         more && sent < peer->maxSentRequests && sent < count;
         more = Slice_GetNext(peer->ourRequests, member, &member)) {
        if (member->sent)
            continue;
        peer->lastRequestedPiece = member->index;
        if (peer->remoteChokesUs && !BitField_IsSet(peer->allowedFastReceived, member->index))
            continue;
        if (!BitPeer_ShaperAllows(peer, TRAFFICSHAPE_INCOMING, member->length)) {
            // The remaining requests stay unsent in the list. The flag holds back further tries
            // until BitPeer_Read clears it on a later pass.
            peer->downloadBlocked = 1;
            return 1;
        }
        if (!Stream_SendRequest(peer->stream, static_cast<uint32_t>(member->index),
                                static_cast<uint32_t>(member->begin), static_cast<uint32_t>(member->length)))
            return 0;
        // Marked after the send succeeded, so a request that did not go out is not taken for one
        // the remote will answer.
        Slice_MarkSent(peer->ourRequests, member);
        sent++;
    }
    return 1;
}

int BitPeer_SendCancel(BitPeerStruct *peer, int32_t index, int32_t begin, int32_t length)
{
    BitPeer_Check(peer);
    return Stream_SendCancel(peer->stream, static_cast<uint32_t>(index), static_cast<uint32_t>(begin),
                             static_cast<uint32_t>(length));
}

// Drops our requests for one piece, or the whole list when index is -1. Only requests already sent
// need a Cancel message; if that fails it is logged and the request is removed all the same, since
// the block is no longer wanted.
int BitPeer_CancelRequests(BitPeerStruct *peer, int32_t index)
{
    BitPeer_Check(peer)->lastRequestedPiece = -1;
    SliceMemberStruct *member = nullptr;
    int more = Slice_GetFirst(peer->ourRequests, &member);
    while (more) {
        SliceMemberStruct *current = member;
        // The next member is fetched before the current one is removed, because the removed member
        // can no longer lead on to it.
        more = Slice_GetNext(peer->ourRequests, current, &member);
        if (index != -1 && current->index != index)
            continue;
        if (current->sent && !BitPeer_SendCancel(peer, current->index, current->begin, current->length))
            BitPeer_Log(peer, "Failed to cancel request (%d:%d:%d)", current->index, current->begin,
                        current->length);
        Slice_RemoveMember(peer->ourRequests, current);
    }
    return 1;
}

int BitPeer_HandOffRequests(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    if (Slice_IsEmpty(peer->ourRequests))
        return 1;
    BitPeer_Log(peer, "Handing off slice queue");
    return Piece_ReleaseRequests(BitPeer_Picker(peer), peer->ourRequests);
}

int BitPeer_IsAllowedFastGranted(BitPeerStruct *peer, int32_t index)
{
    BitPeer_Check(peer);
    // The range is tested before the bit field is read, so a caller may pass an index straight
    // from a request.
    return BitPeer_FastBoth(peer) && index >= 0 && index < peer->pieceCount &&
           BitField_IsSet(peer->allowedFastGranted, index);
}

int BitPeer_RejectMissingRequests(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    SliceMemberStruct *member = nullptr;
    int more = Slice_GetFirst(peer->remoteRequests, &member);
    while (more) {
        SliceMemberStruct *current = member;
        more = Slice_GetNext(peer->remoteRequests, current, &member);
        // Requests inside the allowed-fast set stay: they are still served while we
        // choke, and a fast remote expects every request answered.
        if (BitPeer_IsAllowedFastGranted(peer, current->index))
            continue;
        if (!Stream_SendReject(peer->stream, static_cast<uint32_t>(current->index),
                               static_cast<uint32_t>(current->begin), static_cast<uint32_t>(current->length)))
            return 0;
        // Removed only after its Reject was sent, with the next member already in hand. If a send
        // fails, the rest stay in the list and the 0 ends the connection.
        Slice_RemoveMember(peer->remoteRequests, current);
    }
    return 1;
}

// Tells this peer that we now have a piece. It updates the fields and puts the Have into
// haveQueue; BitPeer_FlushHaves sends it later. An index outside the download returns 0.
int BitPeer_TellHave(BitPeerStruct *peer, int32_t index, BitPeerStruct *from)
{
    BitPeer_Check(peer);
    if (index < 0 || index >= peer->pieceCount)
        return 0;
    // Another peer delivered the piece, so requests still open here would fetch it twice and are
    // cancelled. The peer that delivered it is left alone.
    if (peer != from && peer->lastRequestedPiece == index)
        BitPeer_CancelRequests(peer, index);
    // Keeps both derived fields in line with our new piece: if the remote has it, we no longer
    // lack it; if not, it becomes one the remote could want from us.
    if (BitField_IsSet(peer->remoteHave, index))
        BitField_Clear(peer->weLack, index);
    else
        BitField_Set(peer->remoteLacks, index);
    BitField_Set(peer->haveQueue, index);
    // The piece is ours now, so hints to fetch it are void and would otherwise make
    // BitPeer_QueueRequests consider it again.
    BitField_Clear(peer->allowedFastReceived, index);
    BitField_Clear(peer->suggested, index);
    return 1;
}

// Whether a queued Have goes out under the swarm's suppression: 0 always, 1 only
// for a piece the remote lacks, anything else never.
static int BitPeer_HaveWanted(BitPeerStruct *peer, int32_t suppression, int32_t index)
{
    if (suppression == 0)
        return 1;
    return suppression == 1 && !BitField_IsSet(peer->remoteHave, index);
}

// Sends the collected Have messages in batches, to spare each finished piece its own small write.
// It returns 1 even if a failed send closed the peer, so the caller must check the state.
int BitPeer_FlushHaves(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    double now = Time_GetSeconds();
    // The first call starts the clock, so the first batch waits for a full interval as well.
    if (peer->lastHaveFlush == 0)
        peer->lastHaveFlush = now;
    BitPeerSwarmSettings settings = BitPeer_GetSwarmSettings(peer);
    int32_t queued = BitPeer_SetCount(peer->haveQueue);
    // Both conditions must be met: enough pieces queued and enough time passed. With a queue size
    // of 5, 4 queued pieces wait however long it takes, and 20 still wait for the interval.
    if (queued < settings.haveQueueSize || now - peer->lastHaveFlush < double{BITPEER_HAVE_FLUSH_INTERVAL})
        return 1;
    // Counting the handled pieces lets the loop stop at the last queued one instead of walking on
    // to the end of a large download.
    for (int32_t index = 0, handled = 0; index < peer->pieceCount && handled < queued; index++) {
        if (!BitField_IsSet(peer->haveQueue, index))
            continue;
        handled++;
        // Cleared before the suppression test, so a suppressed Have is gone for good and does not
        // count toward the next batch.
        BitField_Clear(peer->haveQueue, index);
        if (!BitPeer_HaveWanted(peer, settings.haveSuppression, index)) {
            BitPeer_Log(peer, "Global Have suppressed (%d:%d)", index, BitField_IsSet(peer->remoteHave, index));
            continue;
        }
        if (!Stream_SendHave(peer->stream, static_cast<uint32_t>(index))) {
            BitPeer_Close(peer, "Tell Piece Have", 1);
            break;
        }
    }
    peer->lastHaveFlush = now;
    return 1;
}

static const char *BitPeer_SeedingModeName(int32_t mode, uint32_t *percent)
{
    switch (mode) {
    case 0: *percent = 100; return "Normal";
    case 1: *percent = 5; return "Super";
    case 2: *percent = 80; return "Stealth";
    default: *percent = 90; return "Unknown";
    }
}

// A seed advertises by its seeding mode: all it has (Normal), or each piece with a
// chance of 5, 80 or 90 percent.
static void BitPeer_BuildAdvertised(BitPeerStruct *peer, BitFieldStruct *have)
{
        uint32_t percent = 100;
    const char *name = BitPeer_SeedingModeName(peer->seedingMode, &percent);
    if (peer->seedingMode == 0) {
        BitField_Copy(peer->advertised, have);
    } else {
        RandomStruct *random = nullptr;
        Base_GetRandom(peer->download, &random);
        BitField_ClearAll(peer->advertised);
        // The remainder is 0 to 99, so with 5 percent the values 0 to 4 set the bit: about 50
        // pieces out of 1000. The draw is made for each peer separately, so two peers are told
        // different pieces.
        for (int32_t i = 0; i < peer->pieceCount; i++)
            if (Random_Next(random) % 100 < percent)
                BitField_Set(peer->advertised, i);
    }
    int32_t set = BitPeer_SetCount(peer->advertised);
    BitPeer_Log(peer, "Seeding mode (%s) - %d of %d (%.2f%%)", name, set, peer->pieceCount,
                peer->pieceCount > 0 ? 100.0 * set / peer->pieceCount : 0.0);
}

static int BitPeer_SendBitField(BitPeerStruct *peer, BitFieldStruct *body)
{
    int32_t length = 0;
    BitField_GetByteLength(body, &length);
    // A field without pieces has length 0, and one byte is allocated in its place. Memory_Free is
    // given the same size, so the two expressions must stay alike.
    uint8_t *bytes = static_cast<uint8_t *>(Memory_Alloc(length > 0 ? length : 1, OZUL_HERE));
    BitField_Encode(body, bytes, length);
    int sent = Stream_SendBitField(peer->stream, bytes, length);
    Memory_Free(bytes, length > 0 ? length : 1, OZUL_HERE);
    return sent;
}

// Announces what we have, as the first message after the handshake. Both handshake receivers call
// it once remoteFast is known and before the state becomes Good. A 0 means a send failed and the
// handshake must not go on.
int BitPeer_SetSeedingMode(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    // A connection used for its handshake alone has nothing to announce.
    if (peer->download == nullptr)
        return 1;
    BitFieldStruct *have = BitPeer_OurHave(peer);
    int complete = BitField_IsFull(have);
    BitFieldStruct *body = have;
    if (complete) {
        BitPeer_BuildAdvertised(peer, have);
        body = peer->advertised;
    }
    int sent = 0;
    // With Fast, a complete or empty download is announced in one short message instead of a bit
    // field. The advertised field built above is therefore what a complete download tells a remote
    // without Fast.
    if (BitPeer_FastBoth(peer)) {
        if (complete)
            sent = Stream_SendHaveAll(peer->stream);
        else if (BitField_IsEmpty(have))
            sent = Stream_SendHaveNone(peer->stream);
        else
            sent = BitPeer_SendBitField(peer, body);
        sent = sent && BitPeer_SendFastSets(peer);
    } else {
        sent = BitPeer_SendBitField(peer, body);
    }
    // Restarts the clock at the end of the handshake, so the times in the log and the summary
    // cover the working connection. A later lastMessageTime then also proves that a message came
    // in after this point.
    peer->contactTime = Time_GetSeconds();
    return sent;
}

// Offers a Fast remote the pieces it may request while choked, then suggests pieces held in the
// cache, which can be served without a disk read. It must follow the announcement of our pieces,
// because the receiver judges such hints by what we have announced.
int BitPeer_SendFastSets(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    BitPeer_ComputeAllowedFast(peer);
    BitFieldStruct *have = BitPeer_OurHave(peer);
    // The granted set is computed without regard to what we have, so only the pieces we can serve
    // are offered. BitPeer_HandleRequest checks our pieces before the granted set, so the other
    // grants do no harm.
    for (int32_t i = 0; i < peer->pieceCount; i++)
        if (BitField_IsSet(peer->allowedFastGranted, i) && BitField_IsSet(have, i) &&
            !Stream_SendAllowedFast(peer->stream, static_cast<uint32_t>(i)))
            return 0;
    CacheStruct *cache = nullptr;
    BitFieldStruct *cached = nullptr;
    Base_GetCache(peer->download, &cache);
    // Suggestions are an extra: without a cache the call still succeeds.
    if (cache == nullptr || !Cache_GetBitfield(cache, &cached) || cached == nullptr)
        return 1;
    int32_t size = 0;
    BitField_GetSize(cached, &size);
    // Stops at BITPEER_SUGGEST_MAX suggestions, taken from the lowest index up. The second limit
    // keeps the index within this download even if the cache's field has another size.
    for (int32_t i = 0, suggested = 0; i < size && i < peer->pieceCount && suggested < BITPEER_SUGGEST_MAX; i++) {
        if (!BitField_IsSet(cached, i))
            continue;
        if (!Stream_SendSuggest(peer->stream, static_cast<uint32_t>(i)))
            return 0;
        suggested++;
    }
    return 1;
}

// Derives the allowed-fast set by repeated hashing, so the same address, download and piece count
// give the same set each time. Repeats may leave fewer distinct pieces than
// BITPEER_ALLOWED_FAST_COUNT, and a download without pieces gets an empty set, which also avoids a
// division by zero below.
int BitPeer_ComputeAllowedFast(BitPeerStruct *peer)
{
    BitPeer_Check(peer);
    BitField_ClearAll(peer->allowedFastGranted);
    if (peer->pieceCount <= 0)
        return 1;
    uint8_t address[4] = {};
    ManagerStruct *manager = peer->manager;
    Manager_GetExternalIP(manager, address);
    if ((address[0] | address[1] | address[2] | address[3]) == 0)
        Manager_GetListenIP(manager, address);
    // The last byte of the address is set to 0, so addresses that share their first three bytes
    // lead to the same set for a given download.
    uint8_t x[24] = {address[0], address[1], address[2], 0};
    std::memcpy(x + 4, peer->infoHash, 20);
    uint8_t digest[20];
    BitPeer_Sha1(x, sizeof x, digest);
    // A repeated index still counts as a draw, so the loop always ends.
    for (int32_t drawn = 0; drawn < BITPEER_ALLOWED_FAST_COUNT; BitPeer_Sha1(digest, 20, digest)) {
        // Each 20-byte digest gives five 4-byte numbers, and when they are used up the digest is
        // hashed again for five more. With 100 pieces, a number of 257 grants piece 57.
        for (int group = 0; group < 5 && drawn < BITPEER_ALLOWED_FAST_COUNT; group++, drawn++) {
            uint32_t value = BitPeer_GetLong(digest + 4 * group);
            BitField_Set(peer->allowedFastGranted, static_cast<int32_t>(value % peer->pieceCount));
        }
    }
    return 1;
}
