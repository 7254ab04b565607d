// Received peer-wire messages against a download of 37 pieces: arbitrary frames
// (lengths clipped to what the input holds) with the fast, interest and choke flags
// from the first byte, and a few requests of ours outstanding so that Piece
// messages reach the receipt path. No message may crash, read outside its frame or
// reach a fatal check; the availability fields always keep the piece count and our
// request list only shrinks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../support/test_download.h"
#include "base/bitpeer.h"
#include "base/slice.h"
#include "runtime/bitfield.h"

static void PeerWireFuzz_Check(bool condition)
{
    if (!condition)
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    TestDownload download{16384, 36 * 16384 + 100};
    for (int32_t i = 0; i < 37; i += 3)
        BitField_Set(download.Have(), i);
    BitPeerStruct *peer = nullptr;
    BitPeer_Create(&peer);
    BitPeer_SetParent(peer, download.download);
    peer->fastExtension = 1;
    peer->remoteFast = data[0] & 1;
    peer->remoteInterested = (data[0] >> 1) & 1;
    peer->weChoke = (data[0] >> 2) & 1;
    peer->weInterested = (data[0] >> 3) & 1;
    peer->keepAliveProbe = 1; // no answers needed
    // Whole blocks, a short last block and one of an odd length.
    Slice_Add(peer->ourRequests, 0, 0, 16384);
    Slice_Add(peer->ourRequests, 2, 16, 16);
    Slice_Add(peer->ourRequests, 36, 0, 100);
    int32_t queued = 3;
    size_t at = 1;
    while (at < size) {
        // Each frame: a length byte pair, then that many bytes (clipped).
        if (at + 2 > size)
            break;
        size_t length = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
        at += 2;
        if (length > size - at)
            length = size - at;
        // Copied into its own block, so reading past the frame is caught.
        std::vector<uint8_t> frame(4 + length);
        frame[0] = 0;
        frame[1] = 0;
        frame[2] = static_cast<uint8_t>(length >> 8);
        frame[3] = static_cast<uint8_t>(length);
        if (length)
            std::memcpy(frame.data() + 4, data + at, length);
        at += length;
        BitPeer_HandleMessage(peer, frame.data(), static_cast<int32_t>(frame.size()));
        int32_t bits = 0;
        BitField_GetSize(peer->remoteHave, &bits);
        PeerWireFuzz_Check(bits == 37);
        int32_t now = 0;
        Slice_GetCount(peer->ourRequests, &now);
        PeerWireFuzz_Check(now <= queued);
        queued = now;
        peer->keepAliveProbe = 1;
    }
    BitPeer_Destroy(&peer);
    return 0;
}
