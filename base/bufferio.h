// bufferio.h — a growable byte buffer bound to one connection transport. Every peer
// connection owns two through its message stream: an output buffer that messages
// are appended to and flushed from, and an input buffer that is filled from the
// transport and from which whole messages are taken. With the cipher on, RC4 runs
// in place: appended bytes are enciphered as they are appended and received bytes
// deciphered as they arrive, so an output buffer always holds wire bytes and an
// input buffer plain ones.
//
// Manager thread only, inside the work of the owning connection; no lock. The held
// bytes are data[0, used), somewhere inside the block: taking bytes from the front
// only moves data on, and the held bytes move down to the block's start only when a
// receive or an append needs the room behind them. The buffer writes no log lines.
#pragma once

#include <cstdint>

struct RC4Struct;
struct TransportStruct;
struct BufferIOStruct;

extern const char BufferIOTag[];

enum : int32_t {
    BUFFERIO_INITIAL_SIZE = 20480,
    BUFFERIO_GROW_STEP = 4096,
    BUFFERIO_MAX_SIZE = 167936,
    BUFFERIO_SEND_CHUNK = 2048, // bytes offered per transport write on uTP; TCP takes a flush in one write
};

// The owner's report after every send attempt: bytes asked and bytes sent (-1 after
// a transport error). Its result is ignored.
typedef int (*BufferIOSendReport)(BufferIOStruct *buffer, void *owner, int32_t asked, int32_t sent);

struct BufferIOStruct {
    const char *tag;
    uint8_t *block;    // owned block of capacity bytes
    uint8_t *data;     // the first held byte, inside block
    int32_t capacity;  // 20480 + k * 4096, at most 167936
    int32_t used;      // held bytes, from data[0]
    int32_t cipher;    // 1: RC4 in place on append and on receive
    int32_t received;  // bytes the last fill took
    void *owner;       // given to the send report; not owned
    BufferIOSendReport sendReport;
    RC4Struct *rc4;    // owned cipher state
};

// Creates an empty buffer of 20480 bytes, cipher off and unkeyed. 1.
int BufferIO_Create(BufferIOStruct **handle);
// Frees the cipher state and the block, clears *handle. 1.
int BufferIO_Destroy(BufferIOStruct **handle);

// Appends length bytes (enciphered when the cipher is on), flushing once and then
// growing when they do not fit. 0 and nothing appended when no room can be made
// (transport error during the flush, or the maximum size reached).
int BufferIO_Write(BufferIOStruct *buffer, TransportStruct *transport, const void *data, int32_t length);
// Makes room for length bytes without appending (flush once, then grow). 0 as above.
int BufferIO_Reserve(BufferIOStruct *buffer, TransportStruct *transport, int32_t length);
// Sends as much of the held bytes as the transport takes now and removes them.
// Nothing held: 1 without touching the transport or the report. 0 after a
// transport error, the held bytes unchanged.
int BufferIO_Flush(BufferIOStruct *buffer, TransportStruct *transport);
// Receives into the free space (growing once when less than 4096 bytes are free)
// until it is full or the transport has nothing more. A receive that fills the
// buffer to its last byte grows it by one step as well: the transport had more than
// fitted, so the next receive takes more at once. Bytes received before an
// error are kept (and deciphered); the error or a remote close answers 0, as does a
// buffer at its maximum with less than 4096 bytes free (nothing read).
int BufferIO_Fill(BufferIOStruct *buffer, TransportStruct *transport);
// Removes length bytes from the front; 0 and nothing changed unless
// 0 <= length <= used.
int BufferIO_Consume(BufferIOStruct *buffer, int32_t length);
// Empties the buffer and turns the cipher off with the identity permutation; the
// capacity stays. 1.
int BufferIO_Reset(BufferIOStruct *buffer);
// Binds the owner and its send report (either may be null to unbind). 1.
int BufferIO_SetCallback(BufferIOStruct *buffer, void *owner, BufferIOSendReport report);
// Runs the RC4 key schedule with the 20 bytes at key; the cipher flag is unchanged. 1.
int BufferIO_SetKey(BufferIOStruct *buffer, const uint8_t *key);
int BufferIO_SetCipher(BufferIOStruct *buffer, int32_t on);
// The cipher state, so the owner can discard key stream or decipher bytes of its own.
int BufferIO_GetCipher(BufferIOStruct *buffer, RC4Struct **rc4);
int BufferIO_GetUsed(BufferIOStruct *buffer, int32_t *used);
int BufferIO_GetFree(BufferIOStruct *buffer, int32_t *free);
int BufferIO_GetSize(BufferIOStruct *buffer, int32_t *size);
int BufferIO_GetData(BufferIOStruct *buffer, uint8_t **data);
// The bytes the last fill took (0 when the transport had nothing). 1.
int BufferIO_GetLastReceived(BufferIOStruct *buffer, int32_t *received);
