// stream.h — the peer-wire message stream of one connection: frames every message
// a peer connection sends (4-byte big-endian length, id, payload) into the output
// buffer, tells when a whole received message is buffered, refuses announced
// lengths above 131085, and carries the unframed bytes of the handshake and of the
// key exchange. Owns its input and output buffers; the transport is not owned; what
// it writes is logged through its owner's callback.
//
// Manager thread only, through its peer connection; no lock.
#pragma once

#include <cstdint>

struct BufferIOStruct;
struct TransportStruct;

extern const char StreamTag[];

enum : int32_t {
    STREAM_MAX_MESSAGE = 131085, // largest accepted length field (a 128 KiB block plus its header)
    STREAM_RAW_ID = 255,         // message-log id of keep-alives and raw bytes
    STREAM_LOG_DETAIL_SIZE = 1024,
};

enum : uint8_t {
    STREAM_CHOKE = 0,
    STREAM_UNCHOKE = 1,
    STREAM_INTERESTED = 2,
    STREAM_NOT_INTERESTED = 3,
    STREAM_HAVE = 4,
    STREAM_BITFIELD = 5,
    STREAM_REQUEST = 6,
    STREAM_PIECE = 7,
    STREAM_CANCEL = 8,
    STREAM_PORT = 9,
    STREAM_SUGGEST = 13,
    STREAM_HAVE_ALL = 14,
    STREAM_HAVE_NONE = 15,
    STREAM_REJECT = 16,
    STREAM_ALLOWED_FAST = 17,
};

// The owner's log: one call per written message (its id and detail text), and
// STREAM_LOG_NOTE for a plain line about the stream itself.
typedef void (*StreamLogCallback)(void *user, int32_t id, const char *detail);
enum : int32_t { STREAM_LOG_NOTE = -1 };

struct StreamStruct {
    const char *tag;
    TransportStruct *transport; // not owned; null until Stream_SetTransport
    StreamLogCallback log;      // null: nothing is logged
    void *logUser;
    BufferIOStruct *input;      // owned; received bytes from the start of the next message
    BufferIOStruct *output;     // owned; framed messages not yet sent
};

// Creates the stream and both buffers; transport and peer null. 1.
int Stream_Create(StreamStruct **handle);
// Destroys both buffers and the stream (logging when the transport is still open);
// never closes the transport. 1.
int Stream_Destroy(StreamStruct **handle);
int Stream_SetTransport(StreamStruct *stream, TransportStruct *transport);
// The callback (null: none) and its user value, kept by the stream. 1.
int Stream_SetLog(StreamStruct *stream, StreamLogCallback log, void *user);
int Stream_GetInputBuffer(StreamStruct *stream, BufferIOStruct **buffer);
int Stream_GetOutputBuffer(StreamStruct *stream, BufferIOStruct **buffer);
// Closes the transport when one is set, then empties both buffers with their
// ciphers off and unkeyed. 1.
int Stream_Close(StreamStruct *stream);

// Writers: 1 when the whole message was appended; 0 when the output buffer does not
// take it (transport error during the flush, or the buffer at its maximum).
int Stream_SendKeepAlive(StreamStruct *stream);
int Stream_SendSimple(StreamStruct *stream, uint8_t id); // ids 0 to 3
int Stream_SendHave(StreamStruct *stream, uint32_t index);
int Stream_SendSuggest(StreamStruct *stream, uint32_t index);
int Stream_SendAllowedFast(StreamStruct *stream, uint32_t index);
int Stream_SendRequest(StreamStruct *stream, uint32_t index, uint32_t begin, uint32_t length);
int Stream_SendCancel(StreamStruct *stream, uint32_t index, uint32_t begin, uint32_t length);
int Stream_SendReject(StreamStruct *stream, uint32_t index, uint32_t begin, uint32_t length);
int Stream_SendBitField(StreamStruct *stream, const uint8_t *data, int32_t count);
int Stream_SendHaveAll(StreamStruct *stream);
int Stream_SendHaveNone(StreamStruct *stream);
// Appends a block: *queued = length when it was appended, 0 when no room could be
// made (answer 1: the caller keeps the request for later). 0 only when a write
// failed after the room was made.
int Stream_SendPiece(StreamStruct *stream, int32_t *queued, uint32_t index, uint32_t begin, const uint8_t *data,
                     int32_t length);
// Raw bytes without framing (handshake, key exchange).
int Stream_SendBuffer(StreamStruct *stream, const uint8_t *data, int32_t length);
int Stream_Flush(StreamStruct *stream);
int Stream_GetOutputFree(StreamStruct *stream, int32_t *free);
// 1 when the output buffer holds bytes not yet sent.
int Stream_HasOutput(StreamStruct *stream);

// Fills the input from the transport; 0 when the fill failed (transport error,
// remote close, or no room). Bytes received before the failure stay.
int Stream_Receive(StreamStruct *stream);
// *complete = 1 when a whole message (4 + length bytes) is held. 0 with an alert
// when the length field exceeds 131085 (read unsigned, so the top bit set fails).
int Stream_IsMessageComplete(StreamStruct *stream, int32_t *complete);
// The held input bytes, the next message first.
int Stream_GetInput(StreamStruct *stream, const uint8_t **data, int32_t *count);
// Removes the whole message at the front (4 + its length field); 0 when it is not
// all held.
int Stream_DropMessage(StreamStruct *stream);
// Removes n unframed bytes from the front.
int Stream_Consume(StreamStruct *stream, int32_t n);
