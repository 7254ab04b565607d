// bitpeer.h — one BitTorrent peer-wire connection of one download: its stream, its
// logs (status text, per-peer log, the message log its stream writes to), the send
// report that tells it when the transport did not take everything, the handshakes
// (plain 68 bytes and the 48-byte obfuscated form) and both halves of stream
// encryption (Diffie-Hellman over the 768-bit prime, RC4 keyed by SHA-1), the
// identification of accepted connections against the manager's downloads, the
// checking and execution of every received message (blocks go straight from the
// input buffer to the content), states with the manager's handshake count,
// keep-alives, closing with the connection summary, and its statistics.
//
// Manager thread only; the lock guards the transport and the select set so other
// threads may read the address and the rates.
#pragma once

#include <cstdint>

#include "base/content.h"
#include "runtime/ozul-format.h"

extern const char BitPeerTag[];

enum : int32_t {
    BITPEER_TEXT_SIZE = 320,
    BITPEER_DETAIL_SIZE = 1024,
};

struct BaseStruct;
struct BigIntStruct;
struct BitBaseStruct;
struct BitFieldStruct;
struct ContentStruct;
struct ManagerStruct;
struct ManagerMemberStruct;
struct MutexStruct;
struct RandomStruct;
struct SliceStruct;
struct StreamStruct;
struct TransportStruct;
struct TransportSelectStruct;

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
    BITPEER_ERROR_LIMIT = 64,          // more errors than this and the read handler fails
    BITPEER_READ_ROUNDS = 16,          // receives per read while each one fills the input buffer
    BITPEER_DEFAULT_REQUESTS = 10,     // requests in flight until the swarm sets its own
    BITPEER_DEFAULT_SEED_DELAY = 10,
    BITPEER_PEER_ID_TEXT_SIZE = 80,    // printable prefix, a blank, 40 hexadecimal digits
};

struct BitPeerStruct {
    const char *tag;
    int32_t flow;                      // BITPEER_FLOW_*
    int32_t remoteFast;                // the remote's handshake set the fast-extension bit
    int32_t handshakeSent;             // cleared again when the handshake count is released
    uint8_t remotePeerId[20];
    uint8_t remoteAddress[4];          // IPv4, network order; where BitPeer_Contact connects
    int32_t remotePort;
    // Statistics: the per-source record the content credits piece results to (its
    // errors field is the peer's error counter), then the peer's own counters.
    PeerStatsStruct stats;
    uint64_t bytesReceived, bytesSent; // Piece payload bytes
    double lastBlockReceived, lastBlockSent, lastBlockWritten; // seconds
    double receivedGap, sentGap;       // running averages of the gap between blocks
    uint8_t keepAliveProbe;            // 1 after our keep-alive, until the remote's next one
    uint8_t state;                     // BITPEER_STATE_*, changed only by BitPeer_SetState
    int32_t handshakeCounted;          // 1 while counted in the manager's handshakes in progress
    int32_t incoming;                  // 1: the remote dialled us (receiver side of stream encryption)
    int32_t fastExtension;             // the engine's setting, copied when the parent is set
    uint8_t infoHash[20];              // SKEY; the download's info hash
    uint8_t ourPeerId[20];
    TransportStruct *transport;        // owned: closed and destroyed with the peer
    StreamStruct *stream;              // owned
    RandomStruct *random;              // the manager's generator, for pad lengths; not owned
    // Stream encryption. Input bytes [0, plainCount) are already deciphered while the
    // exchange deciphers by hand.
    int32_t keyStep;
    int32_t lastScanned;
    int32_t plainCount;
    int32_t offerRead;                 // the 14-byte offer/selection block was deciphered
    int32_t padLength;                 // len(PadC) or len(PadD) read from it
    int32_t cryptoMethod;              // crypto_provide (receiver) or crypto_select (initiator)
    int32_t iaLength;                  // -1 until read
    BigIntStruct *prime, *privateKey, *publicKey, *remoteKey, *secret;
    uint8_t vc[8];                     // the expected enciphered VC (initiator)
    // Peer wire: the parents (set once; the manager alone for an accepted peer not yet
    // matched) and the bit fields, all sized to the piece count when the parent is set.
    ManagerStruct *manager;
    BaseStruct *download;
    BitBaseStruct *swarm;
    ContentStruct *content;
    int32_t pieceCount;
    BitFieldStruct *remoteHave, *remoteLacks, *weLack, *suggested, *allowedFastReceived;
    BitFieldStruct *advertised;        // availability sent in our BitField
    BitFieldStruct *allowedFastGranted; // pieces the remote may fetch while we choke it
    BitFieldStruct *haveQueue;         // completed pieces not announced yet
    double lastHaveFlush;
    uint8_t remoteChokesUs, remoteInterested, weChoke, weInterested; // start 1, 0, 1, 0
    int32_t blocksSinceUnchoke;
    int32_t maxSentRequests;           // cap on sent, unanswered requests (10)
    int32_t uploadBlocked;             // the shaper held a block back in this pass
    int32_t downloadBlocked;           // the shaper held a request back in this pass
    int32_t lastRequestedPiece;        // -1 none
    int32_t seedingMode;               // 0 Normal, 1 Super, 2 Stealth
    int32_t seedDelay;                 // stored only
    double remoteUnchokeTime, ourUnchokeTime;        // last unchoke, seconds; 0 none
    double unchokedByRemoteTotal, weUnchokedTotal;   // seconds
    SliceStruct *ourRequests;    // blocks we asked the remote for
    SliceStruct *remoteRequests; // blocks the remote asked us for, at most BITPEER_REMOTE_REQUEST_CAP
    double lastMessageTime;
    int32_t sendIncomplete;            // 1 when the last raw send did not take all bytes
    int32_t logLineCount;
    int32_t messageLog;                // 1: every log line goes to the debug log as well
    char statusText[BITPEER_TEXT_SIZE]; // last log line
    char logPath[BITPEER_TEXT_SIZE];    // per-peer log file, empty when none
    double contactTime;                 // seconds; the per-peer log's time column starts here
    MutexStruct *lock;                  // guards transport and select set against other threads' queries
    TransportSelectStruct *select;      // one-transport set for the connect test
};

struct BufferIOStruct;

// Creates a peer in state Contact with its stream (this peer as owner, the send
// report bound to the output buffer) and its five big integers. 1.
int BitPeer_Create(BitPeerStruct **handle);
// Gives our requests back to the picker, leaves the manager's handshake count and
// traffic wait, closes and destroys the transport, frees the rest, clears *handle. 1.
int BitPeer_Destroy(BitPeerStruct **handle);
// Stores the transport (the peer owns it from here; null detaches it without closing)
// and hands it to the stream.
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

// Changes the state (nothing when unchanged): the first move out of Contact into
// Identify, Select or KeyExchange counts the peer in the manager's handshakes in
// progress, reaching Good, Failure, Close or Contact again ends that (and clears
// *handshake sent*); entering Contact stamps the contact time. Logs both names. 1.
int BitPeer_SetState(BitPeerStruct *peer, int32_t state);
// Binds the engine: our peer id, the generator and the fast-extension setting come
// from it. An accepted peer has only this until it is matched to a download. 1.
int BitPeer_SetManager(BitPeerStruct *peer, ManagerStruct *manager);

// ---- Connection ---------------------------------------------------------------
// Stores the remote address and forms the per-peer log path beside the program
// ("peers/Bit a.b.c.d - port.log"); lines reach it only while the swarm's debug flag
// is on. 1.
int BitPeer_OpenLog(BitPeerStruct *peer, const uint8_t *address, int32_t port);
// Makes the transport of that kind (creating one when the peer has none), under the
// lock; logs the old and new kind names. 1.
int BitPeer_SetTransport(BitPeerStruct *peer, int32_t code);
// State Contact (a fresh exchange), then opens the transport, non-blocking, and
// starts the connect to the stored address. 0 when a step fails or the address is
// our own listening address and port.
int BitPeer_Contact(BitPeerStruct *peer);
// 1 when the transport is writable (its connect finished); a 0 ms wait.
int BitPeer_Select(BitPeerStruct *peer);
// Receives what the transport holds; 0 when the connection failed.
int BitPeer_Poll(BitPeerStruct *peer);
// Receives, then 1 when at least one byte is buffered; 0 also on a receive failure.
int BitPeer_HasInput(BitPeerStruct *peer);
// Sends what the output buffer holds. 1.
int BitPeer_Flush(BitPeerStruct *peer);
// 0 when upload is blocked; else 1 when the last send was incomplete or output waits.
int BitPeer_IsWaiting(BitPeerStruct *peer);
// Sets the keep-alive probe and sends a keep-alive; 0 when it cannot be queued.
int BitPeer_SendKeepAlive(BitPeerStruct *peer);
// Receives and handles every whole message buffered. 0 (the swarm closes the peer)
// past 64 errors, on a message longer than the stream allows, when a handler fails,
// or when the receive failed (after the messages that did arrive were handled).
int BitPeer_Read(BitPeerStruct *peer);
// Stores a block of a Piece message: out of our request list, into the content
// with this peer's statistics, and the piece completed (and announced) once it
// lacks nothing. Unrequested or unwritable blocks are counted as errors and
// discarded bytes (1). 0 when the announcement closed this peer.
int BitPeer_Receive(BitPeerStruct *peer, uint32_t index, uint32_t begin, const uint8_t *block, int32_t length);
// Gives our requests back to the picker, writes the summary (when a message arrived
// after contact), "Closing at [reason]", the transfer-log row (when bytes moved),
// updates the address list entry, enters Failure or Close and closes the stream.
// Nothing more when already closed. 1.
int BitPeer_Close(BitPeerStruct *peer, const char *reason, int32_t failure);
// The printable start of the id, a blank and all 20 bytes in hexadecimal.
int BitPeer_FormatPeerId(char *buffer, int32_t size, const uint8_t *id);
// Stores the remote's id, logs "Client type [...]" and records it in the address list.
int BitPeer_SetRemotePeerId(BitPeerStruct *peer, const uint8_t *id);
// 1 when the download's address list holds that id as connected.
int BitPeer_IsPeerIdConnected(BitPeerStruct *peer, const uint8_t *id);
// 1 when address and port are where this engine itself listens (its bound address,
// its external address, or a loopback address while bound to every address).
int BitPeer_IsOwnAddress(BitPeerStruct *peer, const uint8_t *address, int32_t port);
// Seconds unchoked by the remote and by us, the running stretch included.
int BitPeer_GetUnchokeTimes(BitPeerStruct *peer, double *byRemote, double *byUs);
// 0 when the remote has everything; 1 when we do; else 1 while it lacks a piece we have.
int BitPeer_NeedsPieces(BitPeerStruct *peer);
// 0 with the SkipAll order, when we have everything or the remote has nothing we lack.
int BitPeer_WantsPieces(BitPeerStruct *peer);
int BitPeer_IsChoking(BitPeerStruct *peer);
int BitPeer_IsPeerInterested(BitPeerStruct *peer);
int BitPeer_IsIncoming(BitPeerStruct *peer, int32_t *incoming);
// The state itself (not 1/0).
int BitPeer_GetState(BitPeerStruct *peer);
int BitPeer_GetFlow(BitPeerStruct *peer, int32_t *flow);
int BitPeer_GetTransport(BitPeerStruct *peer, TransportStruct **transport);
int BitPeer_GetHaveField(BitPeerStruct *peer, BitFieldStruct **field);
int BitPeer_GetRequestQueue(BitPeerStruct *peer, SliceStruct **queue);
int BitPeer_GetStats(BitPeerStruct *peer, PeerStatsStruct **stats);
// Five counters: received, sent, good, corrupt, discarded bytes.
int BitPeer_GetByteCounts(BitPeerStruct *peer, uint64_t *counts);
int BitPeer_GetQueueSizes(BitPeerStruct *peer, int32_t *ours, int32_t *theirs);
int BitPeer_GetPeerAddress(BitPeerStruct *peer, uint8_t *address, int32_t *port);
int BitPeer_GetPeerAddressString(BitPeerStruct *peer, char *text, int32_t size);
int BitPeer_GetTransportCode(BitPeerStruct *peer, int32_t *code);
// The transport's read and write rates in bytes per second (0 without a transport).
int BitPeer_GetAverageRates(BitPeerStruct *peer, double *read, double *write);
int BitPeer_GetPeakRates(BitPeerStruct *peer, double *read, double *write);
int BitPeer_GetCurrentRates(BitPeerStruct *peer, double *read, double *write);
int BitPeer_SetMaxSentRequests(BitPeerStruct *peer, int32_t count);
int BitPeer_SetPeerSeedMode(BitPeerStruct *peer, int32_t mode);
int BitPeer_SetPeerSeedDelay(BitPeerStruct *peer, int32_t seconds);

// ---- Accepted connections -------------------------------------------------------
// Classifies an accepted connection from its first 48 bytes and finds its download
// among the manager's: a plain handshake (protocol text in any letter case) by the
// info hash at 28, the obfuscated one by info hash XOR H at 0, else stream encryption
// (state Identify, receiver steps on the next calls, then req2 XOR req3 matched).
// 1 with *member null while waiting; 1 with *member (and the use count the walk took,
// for the caller to release) once found, the type set and nothing of the match
// consumed; 0 when the connection must close (not an accepted type, no download).
int BitPeer_Identify(ManagerStruct *manager, BitPeerStruct *peer, ManagerMemberStruct **member);
// An accepted plain or obfuscated connection handed to its download: checks the
// buffered handshake against the info hash as it arrives; at 48 bytes state Select.
// 0 on a mismatch or a receive failure.
int BitPeer_SyncHandshake(BitPeerStruct *peer);
// Sends our handshake, then state Negotiate. 0 when it cannot be sent.
int BitPeer_StartNegotiate(BitPeerStruct *peer);

// "Choke" ... "FastAllowed" for ids 0 to 9 and 13 to 17, "Unknown" for any other.
const char *BitPeer_GetMessageName(int32_t id);

// The stream's send report: *send incomplete* = 1 when asked > 0 and sent differs
// from asked (also after an error, sent -1), else 0. 1.
int BitPeer_OnBufferEvent(BufferIOStruct *buffer, void *peer, int32_t asked, int32_t sent);
// The connection's stream log: a written message's line, or a note on the stream.
void BitPeer_OnStreamLog(void *peer, int32_t id, const char *detail);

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

// ---- Serving, our requests and availability announcements ---------------------
enum : int32_t {
    BITPEER_DEFAULT_HAVE_QUEUE = 16,
    BITPEER_HAVE_FLUSH_INTERVAL = 60, // seconds between batches of Haves
    BITPEER_ALLOWED_FAST_COUNT = 10,
    BITPEER_SUGGEST_MAX = 10,
};

// The write step of a Good connection: clears the pass's blocks, serves one remote
// request, then the have flush, interest and our requests. 0 closes the peer.
int BitPeer_Write(BitPeerStruct *peer);
// Serves at most one queued remote request through the shaper and the shared
// buffer. 1 also when it waits (room, shaper); 0 when the block cannot be read or
// sent.
int BitPeer_Respond(BitPeerStruct *peer);
// Have flush, interest, request queueing and sending. 0 closes the peer.
int BitPeer_ProcessStep(BitPeerStruct *peer);
// Asks the picker for work when our list is empty (or, choked with fast, for an
// allowed-fast piece). 1.
int BitPeer_QueueRequests(BitPeerStruct *peer);
// Sends unsent requests up to the in-flight limit through the shaper; 0 on a send
// failure.
int BitPeer_SendRequests(BitPeerStruct *peer);
// Removes our requests of the piece (of every piece for -1), cancelling on the
// wire those already sent. 1.
int BitPeer_CancelRequests(BitPeerStruct *peer, int32_t index);
int BitPeer_SendCancel(BitPeerStruct *peer, int32_t index, int32_t begin, int32_t length);
// Gives our requests back to the picker. 1.
int BitPeer_HandOffRequests(BitPeerStruct *peer);
// We choke with fast on both sides: every remote request outside the allowed-fast
// set we grant is rejected and removed; those inside stay to be served. 0 when a
// Reject cannot be sent.
int BitPeer_RejectMissingRequests(BitPeerStruct *peer);
// 1 when both sides are fast and the piece is in the allowed-fast set we grant.
int BitPeer_IsAllowedFastGranted(BitPeerStruct *peer, int32_t index);
// A piece passed verification (delivered by `from`, possibly another peer): the
// peer's view of who lacks what is updated and the Have queued. 0 for a bad index.
int BitPeer_TellHave(BitPeerStruct *peer, int32_t index, BitPeerStruct *from);
// Sends the queued Haves in one batch once the swarm's queue size is reached and
// 60 s passed since the last batch. A failed send closes the peer. 1.
int BitPeer_FlushHaves(BitPeerStruct *peer);
// Our initial availability after the remote's handshake, by the seeding mode; with
// fast on both sides HaveAll/HaveNone where they fit and the fast sets. 0 on a
// send failure.
int BitPeer_SetSeedingMode(BitPeerStruct *peer);
// AllowedFast for each granted piece we have, then Suggest for up to 10 cached
// pieces. 0 on a send failure.
int BitPeer_SendFastSets(BitPeerStruct *peer);
// The fast extension's canonical set of 10 draws from our own address (external,
// else listen) and the info hash. 1.
int BitPeer_ComputeAllowedFast(BitPeerStruct *peer);
