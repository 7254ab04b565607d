// bufferio.cpp — buffered transport I/O with in-place RC4 (bufferio.h).
#include "base/bufferio.h"

#include <cstring>

#include "base/trnsport.h"
#include "runtime/ozul-core.h"
#include "runtime/rc4.h"

// Queues bytes for a transport and collects bytes from it in one owned block, where data and used
// mark the window of held bytes. BufferIO_Write makes room through BufferIO_Reserve and enciphers
// its copy at the window's end, and BufferIO_Flush sends from the front. BufferIO_Fill receives
// and deciphers behind the window, and BufferIO_Consume takes from the front. Both directions
// advance the one RC4 state, so bytes must pass through it once and in sequence. Compacting,
// growing or emptying moves data, so pointers into the block do not outlast such a call.
static const char OzulModulePath[] = ".\\base\\bufferio";

const char BufferIOTag[] = "BufferIOStruct:.\\base\\bufferio";

static BufferIOStruct *BufferIO_Check(BufferIOStruct *buffer)
{
    OZUL_CHECK_OBJECT(buffer, BufferIOTag);
    return buffer;
}

// Sets only the tag, the block and the cipher state; the empty window, the cipher being off and
// the missing report rely on Memory_Alloc returning zeroed memory.
int BufferIO_Create(BufferIOStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *buffer = static_cast<BufferIOStruct *>(Memory_Alloc(sizeof(BufferIOStruct), OZUL_HERE));
    buffer->tag = BufferIOTag;
    buffer->capacity = BUFFERIO_INITIAL_SIZE;
    buffer->block = static_cast<uint8_t *>(Memory_Alloc(buffer->capacity, OZUL_HERE));
    buffer->data = buffer->block;
    RC4_Create(&buffer->rc4);
    *handle = buffer;
    return 1;
}

int BufferIO_Destroy(BufferIOStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    BufferIOStruct *buffer = BufferIO_Check(*handle);
    RC4_Destroy(&buffer->rc4);
    Memory_Free(buffer->block, buffer->capacity, OZUL_HERE);
    buffer->tag = nullptr;
    Memory_Free(buffer, sizeof(BufferIOStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

// One growth step of 4096 bytes; 0 and nothing changed at the maximum.
static int BufferIO_Grow(BufferIOStruct *buffer)
{
    // From 20480 the maximum of 167936 is reached exactly, after 36 steps of 4096.
    int32_t grown = buffer->capacity + BUFFERIO_GROW_STEP;
    if (grown > BUFFERIO_MAX_SIZE)
        return 0;
    auto *block = static_cast<uint8_t *>(Memory_Alloc(grown, OZUL_HERE));
    // Copying from data rather than block puts the held bytes at the start of the new block, so
    // growing also compacts.
    std::memcpy(block, buffer->data, static_cast<size_t>(buffer->used));
    Memory_Free(buffer->block, buffer->capacity, OZUL_HERE);
    buffer->block = block;
    buffer->data = block;
    buffer->capacity = grown;
    return 1;
}

// Room behind the held bytes.
static int32_t BufferIO_TailRoom(const BufferIOStruct *buffer)
{
    // With capacity 20480, data 1000 bytes into the block and 19000 bytes held, this gives 480,
    // although 1480 bytes are free in all.
    return static_cast<int32_t>(buffer->block + buffer->capacity - (buffer->data + buffer->used));
}

// Moves the held bytes down to the start of the block, so all free space lies behind them.
static void BufferIO_Compact(BufferIOStruct *buffer)
{
    if (buffer->data == buffer->block)
        return;
    if (buffer->used > 0)
        std::memmove(buffer->block, buffer->data, static_cast<size_t>(buffer->used));
    buffer->data = buffer->block;
}

// One send attempt over the first count bytes: the bytes sent, or -1 after a
// transport error (even when some went out). A TCP socket takes them in one write, so
// what one step queued leaves in full segments with one system call; uTP's adapter
// is offered at most 2048 bytes per write.
static int32_t BufferIO_SendRaw(BufferIOStruct *buffer, TransportStruct *transport, int32_t count)
{
    int32_t result = 0;
    // No buffer holds more than BUFFERIO_MAX_SIZE, so on TCP the first offer covers everything;
    // 5000 bytes on uTP are offered as 2048, 2048 and 904 when each is taken whole.
    int32_t chunk = transport->code == TRANSPORT_UTP ? BUFFERIO_SEND_CHUNK : BUFFERIO_MAX_SIZE;
    while (result < count) {
        int32_t offer = count - result < chunk ? count - result : chunk;
        int32_t taken = 0;
        if (!Transport_Write(transport, buffer->data + result, offer, &taken)) {
            result = -1;
            break;
        }
        if (taken <= 0)
            break;
        result += taken;
    }
    // The report runs before BufferIO_Flush drops the sent bytes, so the owner still sees them as
    // held.
    if (buffer->sendReport)
        buffer->sendReport(buffer, buffer->owner, count, result);
    return result;
}

// Drops n bytes from the front without moving the rest.
static void BufferIO_DropFront(BufferIOStruct *buffer, int32_t n)
{
    buffer->used -= n;
    // An emptied buffer begins again at the block's start, which makes the whole capacity tail
    // room without a move.
    buffer->data = buffer->used > 0 ? buffer->data + n : buffer->block;
}

int BufferIO_Flush(BufferIOStruct *buffer, TransportStruct *transport)
{
    BufferIO_Check(buffer);
    if (buffer->used == 0)
        return 1;
    // A short or zero send still leads to 1, so a caller that needs the buffer empty must look at
    // used.
    int32_t sent = BufferIO_SendRaw(buffer, transport, buffer->used);
    if (sent < 0)
        return 0;
    BufferIO_DropFront(buffer, sent);
    return 1;
}

int BufferIO_Reserve(BufferIOStruct *buffer, TransportStruct *transport, int32_t length)
{
    BufferIO_Check(buffer);
    if (length < 0 || length > BUFFERIO_MAX_SIZE)
        return 0;
    // The cheapest way comes first: room at the tail, then a move within the block, then a send,
    // then a larger block.
    if (BufferIO_TailRoom(buffer) >= length)
        return 1;
    if (buffer->capacity - buffer->used >= length) {
        BufferIO_Compact(buffer);
        return 1;
    }
    if (!BufferIO_Flush(buffer, transport))
        return 0;
    // The flush may have sent little. With 20000 of 20480 bytes still held and 5000 wanted, one
    // step gives 4576 free and a second 8672, which is enough.
    while (buffer->capacity - buffer->used < length)
        if (!BufferIO_Grow(buffer))
            return 0;
    BufferIO_Compact(buffer);
    return 1;
}

int BufferIO_Write(BufferIOStruct *buffer, TransportStruct *transport, const void *data, int32_t length)
{
    BufferIO_Check(buffer);
    OZUL_CHECK_POINTER(data);
    if (!BufferIO_Reserve(buffer, transport, length))
        return 0;
    // Taken only after BufferIO_Reserve, which may have moved the held bytes or replaced the
    // block.
    uint8_t *at = buffer->data + buffer->used;
    std::memcpy(at, data, static_cast<size_t>(length));
    // Enciphered once, in the order appended, which is the order they leave.
    if (buffer->cipher == 1)
        RC4_Crypt(buffer->rc4, at, static_cast<uint32_t>(length));
    buffer->used += length;
    return 1;
}

// Reads until the free space is full or the transport has nothing more; 0 when a
// read failed (error or remote close). *received counts what arrived either way.
static int BufferIO_ReceiveRaw(BufferIOStruct *buffer, TransportStruct *transport, int32_t *received)
{
    *received = 0;
    // Treats all free space as lying behind the held bytes, so data must be at the block's start;
    // BufferIO_Fill compacts first.
    while (buffer->used + *received < buffer->capacity) {
        int32_t n = 0;
        int32_t room = buffer->capacity - buffer->used - *received;
        if (!Transport_Read(transport, buffer->data + buffer->used + *received, room, &n))
            return 0;
        if (n <= 0)
            break;
        *received += n < room ? n : room;
    }
    return 1;
}

int BufferIO_Fill(BufferIOStruct *buffer, TransportStruct *transport)
{
    BufferIO_Check(buffer);
    if (buffer->capacity - buffer->used < BUFFERIO_GROW_STEP && !BufferIO_Grow(buffer))
        return 0;
    BufferIO_Compact(buffer);
    int32_t received = 0;
    int ok = BufferIO_ReceiveRaw(buffer, transport, &received);
    // Only the new bytes are deciphered, as the older ones are plain already. This comes before a
    // failed read is reported, so the key stream stays in step with the bytes kept.
    if (buffer->cipher == 1 && received > 0)
        RC4_Crypt(buffer->rc4, buffer->data + buffer->used, static_cast<uint32_t>(received));
    buffer->used += received;
    buffer->received = received;
    if (ok && buffer->used == buffer->capacity && buffer->capacity + BUFFERIO_GROW_STEP <= BUFFERIO_MAX_SIZE)
        BufferIO_Grow(buffer);
    return ok;
}

int BufferIO_Consume(BufferIOStruct *buffer, int32_t length)
{
    BufferIO_Check(buffer);
    if (length < 0 || length > buffer->used)
        return 0;
    BufferIO_DropFront(buffer, length);
    return 1;
}

int BufferIO_Reset(BufferIOStruct *buffer)
{
    BufferIO_Check(buffer);
    buffer->used = 0;
    buffer->data = buffer->block;
    buffer->received = 0;
    buffer->cipher = 0;
    RC4_Reset(buffer->rc4);
    return 1;
}

int BufferIO_SetCallback(BufferIOStruct *buffer, void *owner, BufferIOSendReport report)
{
    BufferIO_Check(buffer);
    buffer->owner = owner;
    buffer->sendReport = report;
    return 1;
}

int BufferIO_SetKey(BufferIOStruct *buffer, const uint8_t *key)
{
    BufferIO_Check(buffer);
    OZUL_CHECK_POINTER(key);
    return RC4_SetKey(buffer->rc4, key, 20);
}

int BufferIO_SetCipher(BufferIOStruct *buffer, int32_t on)
{
    // Only the value 1 switches RC4 on, and bytes already held stay as they are.
    BufferIO_Check(buffer)->cipher = on;
    return 1;
}

// Hands out the buffer's own state: key stream the caller uses up is gone for the bytes that
// follow here.
int BufferIO_GetCipher(BufferIOStruct *buffer, RC4Struct **rc4)
{
    BufferIO_Check(buffer);
    OZUL_CHECK_POINTER(rc4);
    *rc4 = buffer->rc4;
    return 1;
}

int BufferIO_GetUsed(BufferIOStruct *buffer, int32_t *used)
{
    BufferIO_Check(buffer);
    OZUL_CHECK_POINTER(used);
    *used = buffer->used;
    return 1;
}

int BufferIO_GetFree(BufferIOStruct *buffer, int32_t *free)
{
    BufferIO_Check(buffer);
    OZUL_CHECK_POINTER(free);
    *free = buffer->capacity - buffer->used;
    return 1;
}

int BufferIO_GetSize(BufferIOStruct *buffer, int32_t *size)
{
    BufferIO_Check(buffer);
    OZUL_CHECK_POINTER(size);
    *size = buffer->capacity;
    return 1;
}

int BufferIO_GetData(BufferIOStruct *buffer, uint8_t **data)
{
    BufferIO_Check(buffer);
    OZUL_CHECK_POINTER(data);
    *data = buffer->data;
    return 1;
}

int BufferIO_GetLastReceived(BufferIOStruct *buffer, int32_t *received)
{
    BufferIO_Check(buffer);
    OZUL_CHECK_POINTER(received);
    *received = buffer->received;
    return 1;
}
