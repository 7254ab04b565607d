// Chunked bodies from a server, fed to the body pump in pieces whose sizes the
// input chooses: never more bytes delivered than fed, the chunk state consistent.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/webget.h"

// Counts the delivered bytes in the caller's total and accepts them all, so the pump is never
// refused. The target copies each piece into the client's receive buffer, pumps it and goes on
// until the input ends, the body finishes or the pump fails. Afterwards the total is compared with
// the input size.
static int CountBytes(WebGetStruct *, void *context, const uint8_t *, int32_t length, int32_t *accepted)
{
    *static_cast<int64_t *>(context) += length;
    *accepted = 1;
    return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static WebGetStruct *web = [] {
        WebGetStruct *w = nullptr;
        WebGet_Create(&w);
        return w;
    }();
    if (size < 1 || size > 100000)
        return 0;
    int64_t delivered = 0;
    WebGet_SetDataCallback(web, CountBytes, &delivered);
    // The client is kept between runs, so the previous input's chunk and buffer state must be
    // cleared.
    web->chunked = 1;
    web->chunkRemaining = 0;
    web->chunkCount = 0;
    web->lastChunkSeen = 0;
    web->receiveFilled = 0;
    web->delivered = 0;
    web->result = 200;
    // Pieces are 1 to 32 bytes: a first byte of 33 gives 2.
    size_t piece = data[0] % 32 + 1, at = 1;
    int32_t accepted = 1, finished = 0;
    while (at < size && !finished) {
        size_t room = web->receiveCapacity - web->receiveFilled;
        size_t n = size - at < piece ? size - at : piece;
        if (n > room)
            n = room;
        std::memcpy(web->receive + web->receiveFilled, data + at, n);
        web->receiveFilled += static_cast<uint32_t>(n);
        at += n;
        if (!WebGet_PumpBody(web, &accepted, &finished))
            break;
        // Only a full buffer makes n zero; with no input consumed, the loop could otherwise run
        // forever.
        if (n == 0)
            break;
    }
    if (delivered > static_cast<int64_t>(size) || web->receiveFilled > web->receiveCapacity)
        std::abort();
    return 0;
}
