// Received peer-wire messages against a download of 37 pieces: arbitrary frames
// (lengths clipped to what the input holds) with the fast and interest flags from
// the first byte. No message may crash, read outside its frame or reach a fatal
// check; the availability fields always keep the piece count.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../support/test_download.h"
#include "base/bitpeer.h"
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
    peer->keepAliveProbe = 1; // no answers needed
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
        peer->keepAliveProbe = 1;
    }
    BitPeer_Destroy(&peer);
    return 0;
}
