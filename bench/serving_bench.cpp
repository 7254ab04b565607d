// Serving a content set to one remote over TCP on loopback, one 16 KiB block per
// write step as a peer connection does (request list, shaper permission, block read
// through the disk cache into the manager's shared buffer, Piece framing, output
// buffer, flush), beside a minimal server of the same file in the same run: pread of
// the block, a 13-byte header and one send per block on a plain socket.
//
// QUENBRY_SERVING_BENCH_MB: content size in MiB (default 64).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/alert.h"
#include "base/base.h"
#include "base/bitpeer.h"
#include "base/cache.h"
#include "base/content.h"
#include "base/filelist.h"
#include "base/manager.h"
#include "base/slice.h"
#include "base/storage.h"
#include "base/stream.h"
#include "base/trnsport.h"
#include "bench/loopback_pair.h"
#include "runtime/bitfield.h"

namespace {

// Sends one generated file over loopback as a stream of Piece messages, first through the peer
// connection code and then through a bare read-and-send loop. Both benchmarks share the Seed
// returned by TheSeed(), which writes the file through the storage path and keeps its base and
// manager alive. In each iteration a reader thread drains the far end until the wire bytes of the
// whole file have arrived, while the benchmark thread produces them, and the iteration ends when
// the reader is joined. Throughput counts file content without headers, so the two rates compare
// directly.
constexpr int32_t kBlock = 16384;
// One piece is 64 blocks (1048576 / 16384), so a block never crosses a piece boundary and offset /
// kPiece with offset % kPiece addresses it completely.
constexpr int32_t kPiece = 1 << 20;
constexpr int32_t kOutstanding = 64; // remote requests kept queued

// An unset variable gives 64 MiB. Zero, or text strtoull can't parse, is raised to 1 MiB so that
// there is at least one piece to serve; "8" gives 8 << 20 = 8388608 bytes.
uint64_t SizeBytes()
{
    const char *text = std::getenv("QUENBRY_SERVING_BENCH_MB");
    uint64_t size = text ? std::strtoull(text, nullptr, 10) : 64;
    return (size > 0 ? size : 1) << 20;
}

void Quiet(int32_t, int32_t, const char *) {}

// One download of one file, every piece written through the storage path and had.
struct Seed {
    std::filesystem::path folder;
    ManagerStruct *manager = nullptr;
    BaseStruct *base = nullptr;
    ContentStruct *content = nullptr;
    // Read once, before the constructor body runs; file length, block count and expected wire
    // bytes all derive from it and have to agree.
    uint64_t size = SizeBytes();

    // Works in dependency order: manager and cache, a base attached to the manager, the file list
    // and piece layout, allocation, then the block writes.
    Seed()
    {
        if (AlertHandle == nullptr)
            Alert_Create();
        AlertHandle->printer = Quiet;
        // The process id keeps two runs at the same time out of each other's folder.
        folder = std::filesystem::temp_directory_path() / ("serving_bench_" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        Manager_Create(&manager);
        CacheManagerStruct *cacheManager = nullptr;
        Manager_GetCache(manager, &cacheManager);
        // 32768000 bytes, about half of the default 64 MiB file, so the file as a whole exceeds
        // the limit.
        CacheManager_SetLimit(cacheManager, 32000 * 1024ull);
        CacheManager_SetEnabled(cacheManager, 1);
        Base_Create(&base);
        Base_SetManager(base, manager);
        Base_GetContent(base, &content);
        // No piece hashes are supplied for the generated data, so checking is turned off before
        // the first piece is completed.
        Content_DisableHashCheck(content);
        FileListStruct *list = nullptr;
        Content_GetFileList(content, &list);
        // A single member holds the whole content, so a content offset is also an offset in
        // data.bin; the reference server relies on this when it preads at block * kBlock.
        FileListMemberStruct *member = nullptr;
        FileList_AddMember(list, &member);
        FileListMember_SetName(member, "data.bin");
        FileListMember_SetPath(member, "data.bin");
        FileListMember_SetLength(member, size);
        FileList_UpdatePieceRanges(list);
        Content_SetPieceLength(content, kPiece);
        Content_SizePieces(content, static_cast<int64_t>(size));
        std::string path = folder.string() + "/";
        Content_SetDataPath(content, path.c_str());
        FileList_SetActivePath(list, path.c_str());
        BitFieldStruct *allocated = nullptr;
        Content_GetAllocatedBitField(content, &allocated);
        // Allocation advances in steps, each starting from the number of pieces already marked.
        // The step limit ends the loop if the field never fills.
        for (int step = 0; step < 100000 && !BitField_IsFull(allocated); step++) {
            int32_t count = 0, added = 0;
            BitField_GetSetCount(allocated, &count);
            FileList_Allocate(list, &added, count);
        }
        Base_SetState(base, BASE_STATE_DOWNLOADING);
        std::vector<uint8_t> block(kBlock);
        PeerStatsStruct stats{};
        stats.sourceKind = CONTENT_SOURCE_RELIABLE;
        int32_t pieces = 0;
        Content_GetPieceCount(content, &pieces);
        for (int32_t p = 0; p < pieces; p++) {
            int32_t pieceSize = 0;
            Content_GetPieceSize(content, &pieceSize, p);
            for (int32_t at = 0; at < pieceSize; at += kBlock) {
                int32_t length = std::min(kBlock, pieceSize - at);
                // Byte i is piece * 31 + block index + i, modulo 256: piece 2, third block, i = 5
                // gives 62 + 2 + 5 = 69. Neighbouring blocks therefore differ.
                for (int32_t i = 0; i < length; i++)
                    block[size_t(i)] = static_cast<uint8_t>((p * 31 + at / kBlock + i) & 0xFF);
                Content_WritePiece(content, p, block.data(), at, length, &stats);
            }
            int32_t failed = 0;
            Content_CompletePiece(content, p, &failed, &stats);
        }
        FileList_CloseAll(list);
    }
    ~Seed()
    {
        // The base goes before the manager it was attached to, and the folder last, when both
        // users of its files are gone.
        Base_Destroy(&base);
        Manager_Destroy(&manager);
        std::filesystem::remove_all(folder);
    }
    std::string File() const { return (folder / "data.bin").string(); }
    // Rounds up, so a shorter last block would count as one more message: 1 MiB gives 64, one byte
    // more gives 65.
    uint64_t Blocks() const { return (size + kBlock - 1) / kBlock; }
    // Wire bytes of every block as a Piece message.
    uint64_t WireBytes() const { return size + 13 * Blocks(); }
};

// The function-local static is built by whichever benchmark asks first. Both ask before their
// timed loop, so the setup cost stays out of the results.
Seed &TheSeed()
{
    static Seed seed;
    return seed;
}

// Writes the most significant byte first, the order the peer messages use: 16393 (0x4009) becomes
// 00 00 40 09.
void Put32(uint8_t *at, uint32_t value)
{
    at[0] = uint8_t(value >> 24);
    at[1] = uint8_t(value >> 16);
    at[2] = uint8_t(value >> 8);
    at[3] = uint8_t(value);
}

// Reads everything that arrives on fd until total bytes came.
void Drain(int fd, uint64_t total)
{
    std::vector<char> in(1 << 16);
    for (uint64_t got = 0; got < total;) {
        ssize_t n = recv(fd, in.data(), in.size(), 0);
        // Zero means the sender closed and a negative value means an error; stopping on either
        // lets the thread end and be joined.
        if (n <= 0)
            break;
        got += uint64_t(n);
    }
}

// Plays the remote side by passing request messages straight to BitPeer_HandleMessage, so the
// socket carries just the upload. Each pass tops up the request queue, lets the peer respond and
// flush once, and waits for the socket if bytesSent did not move.
void BM_ServePeerConnection(benchmark::State &state)
{
    Seed &seed = TheSeed();
    Transport_Startup();
    // Held by pointer so that reset() can destroy the remaining ends before Transport_Cleanup; a
    // plain local would outlive that call.
    auto pair = std::make_unique<LoopbackPair>();
    TransportStruct *client = pair->client, *server = pair->server;
    pair->client = nullptr; // the peer owns it from here
    BitPeerStruct *peer = nullptr;
    BitPeer_Create(&peer);
    BitPeer_SetParent(peer, seed.base);
    BitPeer_SetTransportObject(peer, client);
    // No handshake runs here, so the fields that describe a ready, interested and unchoked remote
    // are set directly.
    peer->state = BITPEER_STATE_GOOD;
    peer->remoteInterested = 1;
    peer->weChoke = 0;
    TransportSelectStruct *writeSet = nullptr;
    TransportSelect_Create(&writeSet);
    TransportSelect_SetType(writeSet, TRANSPORT_NORMAL);
    // The length prefix 13 covers the id and three 4-byte fields: piece index, offset and length,
    // filled in at 5, 9 and 13 for each request.
    uint8_t request[17] = {0, 0, 0, 13, STREAM_REQUEST};
    for (auto _ : state) {
        std::thread reader([&] {
            std::vector<char> in(1 << 16);
            for (uint64_t got = 0; got < seed.WireBytes();) {
                int32_t n = 0;
                if (!Transport_Read(server, in.data(), int32_t(in.size()), &n))
                    break;
                got += uint64_t(n);
            }
        });
        uint64_t asked = 0;
        while (peer->bytesSent < seed.size) {
            int32_t queued = 0;
            Slice_GetCount(peer->remoteRequests, &queued);
            // Refills to 64 waiting requests until every block was asked for. Block 70 has offset
            // 1146880, which becomes piece 1, offset 98304.
            for (; queued < kOutstanding && asked < seed.Blocks(); queued++, asked++) {
                uint64_t offset = asked * kBlock;
                Put32(request + 5, uint32_t(offset / kPiece));
                Put32(request + 9, uint32_t(offset % kPiece));
                Put32(request + 13, uint32_t(std::min<uint64_t>(kBlock, seed.size - offset)));
                BitPeer_HandleMessage(peer, request, sizeof request);
            }
            uint64_t before = peer->bytesSent;
            peer->uploadBlocked = 0;
            BitPeer_Respond(peer);
            BitPeer_Flush(peer);
            // Nothing was sent in this pass, so wait for the client socket to become writable
            // instead of spinning.
            if (peer->bytesSent == before) {
                TransportSelect_Clear(writeSet);
                TransportSelect_Add(client, writeSet);
                int32_t count = 0;
                TransportSelect_Wait(nullptr, writeSet, nullptr, 1000, &count);
            }
        }
        // Output still buffered has to leave before the join, because the reader returns only
        // after the full wire size or a failed read.
        while (Stream_HasOutput(peer->stream))
            BitPeer_Flush(peer);
        reader.join();
        // The counter is the send loop's end condition; left at the file size, it would end the
        // next iteration's loop before a single request.
        peer->bytesSent = 0;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * seed.size));
    TransportSelect_Destroy(&writeSet);
    // The peer owns the client transport and goes first, then the listener and server end, and the
    // transport layer is shut down last.
    BitPeer_Destroy(&peer);
    pair.reset();
    Transport_Cleanup();
}

// Reference: pread the block, prefix its 13-byte header, one blocking send each.
void BM_ServeMinimalServer(benchmark::State &state)
{
    Seed &seed = TheSeed();
    int a = -1, b = -1;
    PlainPair(&a, &b);
    int file = open(seed.File().c_str(), O_RDONLY);
    std::vector<uint8_t> out(13 + kBlock);
    for (auto _ : state) {
        std::thread reader(Drain, b, seed.WireBytes());
        for (uint64_t block = 0; block < seed.Blocks(); block++) {
            uint64_t offset = block * kBlock;
            uint32_t length = uint32_t(std::min<uint64_t>(kBlock, seed.size - offset));
            // The prefix leaves out its own four bytes: 9 is the id, index and offset, so a full
            // block announces 16393 and takes 16397 bytes on the wire.
            Put32(out.data(), 9 + length);
            out[4] = STREAM_PIECE;
            Put32(out.data() + 5, uint32_t(offset / kPiece));
            Put32(out.data() + 9, uint32_t(offset % kPiece));
            // SkipWithError doesn't leave the function. The block is still sent after a short
            // read, so the reader gets its total and can be joined.
            if (pread(file, out.data() + 13, length, off_t(offset)) != ssize_t(length))
                state.SkipWithError("read failed");
            // send may accept part of the message, so the loop continues from the first unsent
            // byte. MSG_NOSIGNAL turns a closed connection into an error return instead of
            // SIGPIPE.
            for (size_t sent = 0; sent < 13 + length;) {
                ssize_t n = send(a, out.data() + sent, 13 + length - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += size_t(n);
            }
        }
        reader.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * seed.size));
    close(file);
    close(a);
    close(b);
}

} // namespace

// Wall time is reported because a reader thread shares the work and the sender may sleep, neither
// of which shows in the benchmark thread's CPU time.
BENCHMARK(BM_ServePeerConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ServeMinimalServer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
