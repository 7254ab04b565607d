// bitpeer.h — one BitTorrent peer-wire connection of one download: its stream, its
// logs (status text, per-peer log, the message log its stream writes to), the send
// report that tells it when the transport did not take everything, the handshakes
// (plain 68 bytes and the 48-byte obfuscated form) and both halves of stream
// encryption (Diffie-Hellman over the 768-bit prime, RC4 keyed by SHA-1).
//
// Manager thread only.
#pragma once

#include <cstdint>

#include "runtime/ozul-format.h"

extern const char BitPeerTag[];

enum : int32_t {
    BITPEER_TEXT_SIZE = 320,
    BITPEER_DETAIL_SIZE = 1024,
};

struct BaseStruct;
struct BigIntStruct;
struct BitFieldStruct;
struct ContentStruct;
struct ManagerStruct;
struct RandomStruct;
struct SliceStruct;
struct StreamStruct;
struct TransportStruct;

// Connection types (the peer's flow), one bit each.
enum : int32_t {
    BITPEER_FLOW_NORMAL = 1,    // plain 68-byte handshake
    BITPEER_FLOW_MUNGE = 2,     // 48-byte obfuscated handshake keyed by the info hash
    BITPEER_FLOW_PLAINTEXT = 4, // stream encryption negotiated, plaintext selected
    BITPEER_FLOW_PE = 8,        // stream encryption, RC4 for the whole connection
};

enum : uint8_t {
    BITPEER_STATE_INACTIVE = 0,
    BITPEER_STATE_CONTACT = 1,
    BITPEER_STATE_IDENTIFY = 2,
    BITPEER_STATE_HANDOFF = 3,
    BITPEER_STATE_SELECT = 4,
    BITPEER_STATE_KEY_EXCHANGE = 5,
    BITPEER_STATE_NEGOTIATE = 6,
    BITPEER_STATE_GOOD = 7,
    BITPEER_STATE_FAILURE = 10,
    BITPEER_STATE_CLOSE = 11,
};

enum : int32_t {
    BITPEER_HANDSHAKE_SIZE = 68,
    BITPEER_MUNGE_SIZE = 48,
    BITPEER_KEY_SIZE = 96,        // public keys and shared secrets, big-endian with leading zeros
    BITPEER_PAD_MAX = 512,        // longest PadA..PadD accepted
    BITPEER_REQ1_LIMIT = 608,     // req1 must start before: 96-byte key + 512 pad
    BITPEER_VC_LIMIT = 532,       // encrypted VC must start before: 20 + 512 pad
    BITPEER_IA_MAX = 4096,        // longest initial payload waited for
    BITPEER_CRYPTO_PLAINTEXT = 1,
    BITPEER_CRYPTO_RC4 = 2,
    BITPEER_REMOTE_REQUEST_CAP = 2048, // a remote may queue no more requests with us
};

struct BitPeerStruct {
    const char *tag;
    int32_t flow;                      // BITPEER_FLOW_*
    int32_t remoteFast;                // the remote's handshake set the fast-extension bit
    int32_t handshakeSent;
    uint8_t remotePeerId[20];
    uint8_t state;                     // BITPEER_STATE_*
    int32_t incoming;                  // 1: the remote dialled us (receiver side of stream encryption)
    int32_t fastExtension;             // the engine's setting, copied when the parent is set
    uint8_t infoHash[20];              // SKEY; the download's info hash
    uint8_t ourPeerId[20];
    TransportStruct *transport;        // not owned here yet
    StreamStruct *stream;              // owned
    RandomStruct *random;              // the manager's generator, for pad lengths; not owned
    // Stream encryption. Input bytes [0, plainCount) are already deciphered while the
    // exchange deciphers by hand; cryptEnd is where the remote's enciphered part ends
    // (-1 while unknown or unbounded).
    int32_t keyStep;
    int32_t lastScanned;
    int32_t plainCount;
    int32_t offerRead;                 // the 14-byte offer/selection block was deciphered
    int32_t padLength;                 // len(PadC) or len(PadD) read from it
    int32_t cryptoMethod;              // crypto_provide (receiver) or crypto_select (initiator)
    int32_t iaLength;                  // -1 until read
    BigIntStruct *prime, *privateKey, *publicKey, *remoteKey, *secret;
    uint8_t vc[8];                     // the expected enciphered VC (initiator)
    // Peer wire: the parents (set once) and the remote's availability, all bit fields
    // sized to the piece count when the parent is set.
    BaseStruct *download;
    ContentStruct *content;
    int32_t pieceCount;
    BitFieldStruct *remoteHave, *remoteLacks, *weLack, *suggested, *allowedFastReceived;
    uint8_t remoteChokesUs, remoteInterested, weChoke, weInterested; // start 1, 0, 1, 0
    uint8_t keepAliveProbe;
    int32_t blocksSinceUnchoke;
    double remoteUnchokeTime, ourUnchokeTime;        // last unchoke, seconds; 0 none
    double unchokedByRemoteTotal, weUnchokedTotal;   // seconds
    SliceStruct *ourRequests;    // blocks we asked the remote for
    SliceStruct *remoteRequests; // blocks the remote asked us for, at most BITPEER_REMOTE_REQUEST_CAP
    int32_t errors;
    double lastMessageTime;
    int32_t sendIncomplete;            // 1 when the last raw send did not take all bytes
    int32_t logLineCount;
    int32_t messageLog;                // 1: message lines go to the debug log as well
    char statusText[BITPEER_TEXT_SIZE]; // last log line
    char logPath[BITPEER_TEXT_SIZE];    // per-peer log file, empty when none
    double contactTime;                 // seconds, for the per-peer log's time column
};

struct BufferIOStruct;

// Creates a peer in state Contact with its stream (this peer as owner, the send
// report bound to the output buffer) and its five big integers. 1.
int BitPeer_Create(BitPeerStruct **handle);
// Destroys the stream and numbers (the transport is not touched), clears *handle. 1.
int BitPeer_Destroy(BitPeerStruct **handle);
// Stores the transport and hands it to the stream.
int BitPeer_SetTransportObject(BitPeerStruct *peer, TransportStruct *transport);
// Sets the connection type; stream encryption starts again at step 0.
int BitPeer_SetFlow(BitPeerStruct *peer, int32_t flow);
// Copies a key pair and its prime (from the manager's key pool). 1.
int BitPeer_SetKeys(BitPeerStruct *peer, const BigIntStruct *prime, const BigIntStruct *privateKey,
                    const BigIntStruct *publicKey);
// Takes a key pair and its prime from the manager's key pool. 1.
int BitPeer_AssignKeys(BitPeerStruct *peer, ManagerStruct *manager);
// "All" for -1, else the set bits as "Normal/PE/Munge/PlainText" (that order).
int BitPeer_GetFlowName(int32_t flow, char *text, int32_t size);
const char *BitPeer_GetStateName(int32_t state);

// Our handshake: 68 bytes (or 48 obfuscated for type 2) into out; *length the count.
int BitPeer_BuildHandshake(BitPeerStruct *peer, uint8_t *out, int32_t *length);
// Sends our handshake once and sets *handshake sent*; nothing when already sent.
int BitPeer_SendHandshake(BitPeerStruct *peer);
// Reads and checks the remote's handshake at the front of the input: 1 while waiting
// or on success (state Good, handshake consumed, remote peer id and fast flag
// stored), 0 with a log line on any mismatch or a receive failure.
int BitPeer_ReceiveHandshake(BitPeerStruct *peer);

// Attaches the peer to its download once (a second call is fatal): takes the
// content, copies the info hash, sizes and clears the availability bit fields. 1.
int BitPeer_SetParent(BitPeerStruct *peer, BaseStruct *download);
// Sends Choke (0), Unchoke (1), Interested (2) or NotInterested (3) unless the flag
// already has that value (1). Choking empties the remote's request list, each request
// answered with a Reject when both sides are fast. Another id: alert and 0; a failed
// send: 0.
int BitPeer_SendChokeState(BitPeerStruct *peer, int32_t id);
// The fixed length field of a message id, or -1 when its length is not fixed.
int32_t BitPeer_MessageClass(int32_t id);
// Handles the whole message at data (length field, id, payload; count bytes held,
// at least the whole message). 1 handled or ignored; 0 when the connection must
// close (a wrong fixed length, a fast message without the fast bit, a bad Have or
// BitField, a Piece shorter than its 8 header bytes).
int BitPeer_HandleMessage(BitPeerStruct *peer, const uint8_t *data, int32_t count);

// One stream-encryption step (initiator or receiver by *incoming*). 1 while waiting
// or after finishing a step; state Negotiate after the last. 0 with a log line on
// failure.
int BitPeer_KeyExchangeStep(BitPeerStruct *peer);
// HASH(label || S) for req1/req3 (withSecret) or HASH(label || SKEY) for req2, or
// HASH(label || S || SKEY) for keyA/keyB (both).
int BitPeer_KeyExchangeHash(BitPeerStruct *peer, const char *label, int32_t withSecret, int32_t withSkey,
                            uint8_t *digest);
// The 20 bytes req2 XOR req3 for the given info hash.
int BitPeer_KeyExchangeReq23(BitPeerStruct *peer, const uint8_t *infoHash, uint8_t *out);

// "Choke" ... "FastAllowed" for ids 0 to 9 and 13 to 17, "Unknown" for any other.
const char *BitPeer_GetMessageName(int32_t id);

// The stream's send report: *send incomplete* = 1 when asked > 0 and sent differs
// from asked (also after an error, sent -1), else 0. 1.
int BitPeer_OnBufferEvent(BufferIOStruct *buffer, void *peer, int32_t asked, int32_t sent);

// Writes the text as the status text, counts the line, and appends it to the
// per-peer log when one is set.
int BitPeer_LogText(BitPeerStruct *peer, const char *text);
// A message line: "[Read]  name (detail)" for direction 1, "[Write] name (detail)"
// otherwise.
int BitPeer_LogMessageText(BitPeerStruct *peer, int32_t id, int32_t direction, const char *detail);

int BitPeer_FormatText(char *buffer, int32_t size, const char *format, ...);

template <typename... A>
inline int BitPeer_Log(BitPeerStruct *peer, const char *format, A... args)
{
    char text[BITPEER_TEXT_SIZE];
    OzulFormat_Check<A...>(format);
    BitPeer_FormatText(text, sizeof text, format, OzulFormat_Pass(args)...);
    return BitPeer_LogText(peer, text);
}

template <typename... A>
inline int BitPeer_LogMessage(BitPeerStruct *peer, int32_t id, int32_t direction, const char *format, A... args)
{
    char detail[BITPEER_DETAIL_SIZE];
    OzulFormat_Check<A...>(format);
    BitPeer_FormatText(detail, sizeof detail, format, OzulFormat_Pass(args)...);
    return BitPeer_LogMessageText(peer, id, direction, detail);
}
