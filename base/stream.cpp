// stream.cpp — peer-wire framing over buffered transport I/O (stream.h).
#include "base/stream.h"

#include <cstring>

#include "base/alert.h"
#include "base/bufferio.h"
#include "base/trnsport.h"
#include "net/socket.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"

// Frames peer-wire messages as a four-byte big-endian length, an id byte and a payload, over one
// input and one output buffer. The send functions append to the output buffer in call order, and
// Stream_Flush pushes it towards the transport. On the way in, Stream_Receive fills the input
// buffer, Stream_IsMessageComplete tells when a whole message is there, Stream_GetInput shows its
// bytes and Stream_DropMessage removes it. The transport is borrowed: Stream_Close closes it, but
// it is not freed here.
static const char OzulModulePath[] = ".\\base\\stream";

const char StreamTag[] = "StreamStruct:.\\base\\stream";

static StreamStruct *Stream_Check(StreamStruct *stream)
{
    OZUL_CHECK_OBJECT(stream, StreamTag);
    return stream;
}

// Transport and log are not set here and are relied on to start as null, which Stream_Destroy and
// the logging test for.
int Stream_Create(StreamStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *stream = static_cast<StreamStruct *>(Memory_Alloc(sizeof(StreamStruct), OZUL_HERE));
    stream->tag = StreamTag;
    BufferIO_Create(&stream->input);
    BufferIO_Create(&stream->output);
    *handle = stream;
    return 1;
}

// An open transport is reported but not closed, so Stream_Close belongs before this call. The
// buffer sizes are logged first because they are read from the buffers about to be destroyed.
int Stream_Destroy(StreamStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    StreamStruct *stream = Stream_Check(*handle);
    if (stream->transport && Transport_IsOpen(stream->transport) && stream->log)
        stream->log(stream->logUser, STREAM_LOG_NOTE, "Stream not closed on exit");
    Debug_Log("%.8X: Buffer (In:%dk  Out:%dk)\n",
              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stream->transport)),
              stream->input->capacity / 1024, stream->output->capacity / 1024);
    BufferIO_Destroy(&stream->input);
    BufferIO_Destroy(&stream->output);
    stream->tag = nullptr;
    Memory_Free(stream, sizeof(StreamStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

int Stream_SetTransport(StreamStruct *stream, TransportStruct *transport)
{
    Stream_Check(stream)->transport = transport;
    return 1;
}

int Stream_SetLog(StreamStruct *stream, StreamLogCallback log, void *user)
{
    Stream_Check(stream)->log = log;
    stream->logUser = user;
    return 1;
}

int Stream_GetInputBuffer(StreamStruct *stream, BufferIOStruct **buffer)
{
    Stream_Check(stream);
    OZUL_CHECK_POINTER(buffer);
    *buffer = stream->input;
    return 1;
}

int Stream_GetOutputBuffer(StreamStruct *stream, BufferIOStruct **buffer)
{
    Stream_Check(stream);
    OZUL_CHECK_POINTER(buffer);
    *buffer = stream->output;
    return 1;
}

int Stream_Close(StreamStruct *stream)
{
    Stream_Check(stream);
    if (stream->transport)
        Transport_Close(stream->transport);
    // Unsent output and any partial message are dropped, so bytes of this connection cannot be
    // taken for the start of a message on the next one.
    BufferIO_Reset(stream->input);
    BufferIO_Reset(stream->output);
    return 1;
}

static void Stream_PutLong(uint8_t *at, uint32_t value)
{
    uint32_t wire = 0;
    Socket_HostToNetLong(&value, &wire);
    // Copied bytewise because the target may be unaligned, as at block + 5. The value 13 goes out
    // as 00 00 00 0D.
    std::memcpy(at, &wire, 4);
}

static uint32_t Stream_GetLong(const uint8_t *at)
{
    uint32_t wire = 0, value = 0;
    std::memcpy(&wire, at, 4);
    Socket_NetToHostLong(&wire, &value);
    return value;
}

// Builds the header (length, id) and up to three integer fields in one block and
// appends it with one write; fields is the number of integers.
static int Stream_WriteFixed(StreamStruct *stream, uint8_t id, int32_t fields, const uint32_t *values,
                             int32_t extra)
{
    // Room for length (4), id (1) and three integers (12), so fields must not exceed 3.
    uint8_t block[17];
    // The length leaves out its own four bytes but counts extra, the payload that the caller
    // appends afterwards. A request gives 1 + 12 = 13; a piece with 16384 data bytes gives 1 + 8 +
    // 16384 = 16393, of which this function writes just the header.
    Stream_PutLong(block, static_cast<uint32_t>(1 + 4 * fields + extra));
    block[4] = id;
    for (int32_t i = 0; i < fields; i++)
        Stream_PutLong(block + 5 + 4 * i, values[i]);
    return BufferIO_Write(stream->output, stream->transport, block, 5 + 4 * fields);
}

// The message-log line of a written message, formatted only when someone listens.
template <typename... A>
static void Stream_LogMessage(StreamStruct *stream, int32_t id, const char *format, A... args)
{
    if (!stream->log)
        return;
    // The text lives on this stack frame, so a callback that wants to keep it must copy it.
    char detail[STREAM_LOG_DETAIL_SIZE];
    String_Format(detail, sizeof detail, format, args...);
    stream->log(stream->logUser, id, detail);
}

int Stream_SendKeepAlive(StreamStruct *stream)
{
    Stream_Check(stream);
    Stream_LogMessage(stream, STREAM_RAW_ID, "Keep alive");
    // A keep-alive is a bare length of 0, without an id, so it cannot go through
    // Stream_WriteFixed, which counts at least the id.
    static const uint8_t zero[4] = {0, 0, 0, 0};
    return BufferIO_Write(stream->output, stream->transport, zero, 4);
}

static int Stream_SendIdOnly(StreamStruct *stream, uint8_t id)
{
    Stream_Check(stream);
    Stream_LogMessage(stream, id, "");
    return Stream_WriteFixed(stream, id, 0, nullptr, 0);
}

int Stream_SendSimple(StreamStruct *stream, uint8_t id)
{
    // Choke, unchoke, interested and not interested have the ids 0 to 3 in the protocol, so one
    // upper bound covers them.
    if (id > STREAM_NOT_INTERESTED)
        OZUL_FATAL("Not a choke or interest message (%d)\n", static_cast<int32_t>(id));
    return Stream_SendIdOnly(stream, id);
}

int Stream_SendHaveAll(StreamStruct *stream)
{
    return Stream_SendIdOnly(stream, STREAM_HAVE_ALL);
}

int Stream_SendHaveNone(StreamStruct *stream)
{
    return Stream_SendIdOnly(stream, STREAM_HAVE_NONE);
}

static int Stream_SendIndex(StreamStruct *stream, uint8_t id, uint32_t index)
{
    Stream_Check(stream);
    Stream_LogMessage(stream, id, "Index %d", static_cast<int32_t>(index));
    return Stream_WriteFixed(stream, id, 1, &index, 0);
}

int Stream_SendHave(StreamStruct *stream, uint32_t index)
{
    return Stream_SendIndex(stream, STREAM_HAVE, index);
}

int Stream_SendSuggest(StreamStruct *stream, uint32_t index)
{
    return Stream_SendIndex(stream, STREAM_SUGGEST, index);
}

int Stream_SendAllowedFast(StreamStruct *stream, uint32_t index)
{
    return Stream_SendIndex(stream, STREAM_ALLOWED_FAST, index);
}

// Request, cancel and reject share this layout, 17 bytes on the wire. A cancel or reject names its
// request by repeating the same three numbers.
static int Stream_SendBlockRef(StreamStruct *stream, uint8_t id, uint32_t index, uint32_t begin, uint32_t length)
{
    Stream_Check(stream);
    // Logged before the write, so the line shows an attempt, not a delivery.
    Stream_LogMessage(stream, id, "%d:%d:%d", static_cast<int32_t>(index),
                       static_cast<int32_t>(begin), static_cast<int32_t>(length));
    const uint32_t values[3] = {index, begin, length};
    return Stream_WriteFixed(stream, id, 3, values, 0);
}

int Stream_SendRequest(StreamStruct *stream, uint32_t index, uint32_t begin, uint32_t length)
{
    return Stream_SendBlockRef(stream, STREAM_REQUEST, index, begin, length);
}

int Stream_SendCancel(StreamStruct *stream, uint32_t index, uint32_t begin, uint32_t length)
{
    return Stream_SendBlockRef(stream, STREAM_CANCEL, index, begin, length);
}

int Stream_SendReject(StreamStruct *stream, uint32_t index, uint32_t begin, uint32_t length)
{
    return Stream_SendBlockRef(stream, STREAM_REJECT, index, begin, length);
}

int Stream_SendBitField(StreamStruct *stream, const uint8_t *data, int32_t count)
{
    Stream_Check(stream);
    OZUL_CHECK_POINTER(data);
    // The id takes one byte of the permitted message length, hence the 1.
    if (count < 0 || count > STREAM_MAX_MESSAGE - 1)
        return 0;
    Stream_LogMessage(stream, STREAM_BITFIELD, "%d", count);
    // Header and bits reserved together, so a bit field never leaves without its header.
    if (!BufferIO_Reserve(stream->output, stream->transport, 5 + count))
        return 0;
    if (!Stream_WriteFixed(stream, STREAM_BITFIELD, 0, nullptr, count))
        return 0;
    // With a count of 0 the header is the whole message and no second write is made.
    return count == 0 || BufferIO_Write(stream->output, stream->transport, data, count);
}

int Stream_SendPiece(StreamStruct *stream, int32_t *queued, uint32_t index, uint32_t begin, const uint8_t *data,
                     int32_t length)
{
    Stream_Check(stream);
    OZUL_CHECK_POINTER(queued);
    OZUL_CHECK_POINTER(data);
    *queued = 0;
    // The header takes 13 bytes: length 4, id 1, index 4, begin 4. A block of 16384 therefore
    // reserves 16397. The limit subtracts 9, as the length field does not count itself.
    if (length < 0 || length > STREAM_MAX_MESSAGE - 9 ||
        !BufferIO_Reserve(stream->output, stream->transport, 13 + length)) {
        Stream_LogMessage(stream, STREAM_PIECE, "%d:%d:%d / %d", static_cast<int32_t>(index),
                           static_cast<int32_t>(begin), length, 0);
        // No room or an unsuitable length is not an error: the result is 1 with *queued 0. A
        // caller must look at *queued to learn whether the block was taken; 0 is returned for a
        // failed write.
        return 1;
    }
    const uint32_t values[2] = {index, begin};
    if (!Stream_WriteFixed(stream, STREAM_PIECE, 2, values, length))
        return 0;
    if (length > 0 && !BufferIO_Write(stream->output, stream->transport, data, length))
        return 0;
    *queued = length;
    Stream_LogMessage(stream, STREAM_PIECE, "%d:%d:%d / %d", static_cast<int32_t>(index),
                       static_cast<int32_t>(begin), length, *queued);
    return 1;
}

// Appends the bytes as they are, without length or id, so they must already be in the form the
// peer expects.
int Stream_SendBuffer(StreamStruct *stream, const uint8_t *data, int32_t length)
{
    Stream_Check(stream);
    OZUL_CHECK_POINTER(data);
    Stream_LogMessage(stream, STREAM_RAW_ID, "Buffer [%d]", length);
    return BufferIO_Write(stream->output, stream->transport, data, length);
}

int Stream_Flush(StreamStruct *stream)
{
    Stream_Check(stream);
    return BufferIO_Flush(stream->output, stream->transport);
}

int Stream_GetOutputFree(StreamStruct *stream, int32_t *free)
{
    Stream_Check(stream);
    return BufferIO_GetFree(stream->output, free);
}

int Stream_HasOutput(StreamStruct *stream)
{
    return Stream_Check(stream)->output->used > 0 ? 1 : 0;
}

int Stream_Receive(StreamStruct *stream)
{
    Stream_Check(stream);
    return BufferIO_Fill(stream->input, stream->transport);
}

// The result and *complete answer different questions: 0 means the announced length is over the
// limit, 1 with *complete 0 means more bytes are needed. With a length of 13 a message is complete
// from 17 buffered bytes on; a keep-alive needs just 4.
int Stream_IsMessageComplete(StreamStruct *stream, int32_t *complete)
{
    Stream_Check(stream);
    OZUL_CHECK_POINTER(complete);
    *complete = 0;
    if (stream->input->used < 4)
        return 1;
    uint32_t length = Stream_GetLong(stream->input->data);
    // Compared as unsigned, so a length of 0xFFFFFFFF is too long rather than negative. Checking
    // before the payload arrives avoids waiting for a message that will be refused.
    if (length > static_cast<uint32_t>(STREAM_MAX_MESSAGE)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "%.8X: Message too long (%d > %d)",
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stream->transport)),
                    static_cast<int32_t>(length), static_cast<int32_t>(STREAM_MAX_MESSAGE));
        return 0;
    }
    if (static_cast<int64_t>(stream->input->used) >= 4 + static_cast<int64_t>(length))
        *complete = 1;
    return 1;
}

// Gives a view into the input buffer, not a copy: use it before the next call that fills, consumes
// or resets the buffer. The count covers all buffered bytes, which may be several messages or part
// of one.
int Stream_GetInput(StreamStruct *stream, const uint8_t **data, int32_t *count)
{
    Stream_Check(stream);
    OZUL_CHECK_POINTER(data);
    OZUL_CHECK_POINTER(count);
    *data = stream->input->data;
    *count = stream->input->used;
    return 1;
}

// Meant for a message that Stream_IsMessageComplete has reported as complete, as the payload's
// presence is not tested again.
int Stream_DropMessage(StreamStruct *stream)
{
    Stream_Check(stream);
    if (stream->input->used < 4)
        return 0;
    uint32_t length = Stream_GetLong(stream->input->data);
    // The limit also keeps 4 + length within the 32-bit count passed on.
    if (length > static_cast<uint32_t>(STREAM_MAX_MESSAGE))
        return 0;
    return BufferIO_Consume(stream->input, static_cast<int32_t>(4 + length));
}

// Removes n bytes without reading a length field, for input that is not framed as messages.
int Stream_Consume(StreamStruct *stream, int32_t n)
{
    Stream_Check(stream);
    return BufferIO_Consume(stream->input, n);
}
