// Handshakes and stream encryption against python3-libtorrent on loopback: we dial
// it and it dials us, with encryption forced (RC4 or plaintext selected) and
// disabled; after the handshake a block is requested and compared, so both
// directions of the stream are proven after the exchange. Then a whole piece taken
// into a download with its hashes through the peer alone, by every handshake form,
// the accepted ones identified against the manager's downloads.
#include "base/bitpeer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "base/bigint.h"
#include "base/bufferio.h"
#include "base/stream.h"
#include "base/trnsport.h"
#include "net/socket.h"
#include "runtime/random.h"
#include "support/libtorrent_peer.h"

namespace {

// Both ends compute the shared secret modulo this number, so it must be the same prime that
// libtorrent uses. With another one the two secrets would differ and the exchange could not
// complete.
const char kPrime[] = "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22"
                      "514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6"
                      "F44C42E9A63A36210000000000090563";

// One way of meeting libtorrent. The two flow fields differ only where we accept a connection and
// the remote's offer decides the method.
struct InteropCase {
    const char *name;
    const char *encryption; // libtorrent's policy
    const char *level;      // libtorrent's allowed level
    int32_t flow;           // what we start with
    int32_t expectedFlow;   // what the connection ends as
    int weDial;
};

class BitPeerInterop : public ::testing::TestWithParam<InteropCase> {
  protected:
    // The peer is made here for the first attempt; the test replaces it itself when it has to
    // repeat the exchange.
    void SetUp() override
    {
        ASSERT_EQ(Transport_Startup(), 1);
        Random_Create(&random);
        // The seed fixes only the peer's own generator. The key pairs come from
        // Random_SecureBytes, which is why a repeated attempt gets a different shared secret.
        Random_Seed(random, 777);
        CreatePeer();
    }
    void TearDown() override
    {
        DestroyPeer();
        Random_Destroy(&random);
        Transport_Cleanup();
    }
    // A peer with a fresh key pair.
    void CreatePeer()
    {
        BitPeer_Create(&peer);
        peer->random = random;
        peer->fastExtension = 1;
        // The id must be 20 characters, as that many bytes are copied without a length check.
        std::memcpy(peer->ourPeerId, "-QY0001-interop-test", 20);
        BigIntStruct *x = nullptr, *y = nullptr, *g = nullptr, *p = nullptr;
        for (BigIntStruct **n : {&x, &y, &g, &p})
            BigInt_Create(n);
        BigInt_FromHex(p, kPrime);
        uint8_t secret[20];
        Random_SecureBytes(secret, 20);
        BigInt_FromBytes(x, secret, 20);
        BigInt_SetWord(g, 2);
        // The public key is 2^x mod p. The generator is needed only here; the peer gets p, x and
        // y.
        BigInt_ModExp(y, g, x, p);
        BitPeer_SetKeys(peer, p, x, y);
        for (BigIntStruct **n : {&x, &y, &g, &p})
            BigInt_Destroy(n);
    }
    // Takes down everything that belongs to one attempt, both from TearDown and between attempts.
    // The seed goes first, then the peer without its transport, then the transports themselves, so
    // nothing is destroyed while something else still uses it.
    void DestroyPeer()
    {
        seed.Stop();
        BitPeer_SetTransportObject(peer, nullptr); // the fixture owns the transport
        BitPeer_Destroy(&peer);
        // The test may have ended before a connection existed, so either transport can still be
        // null. A repeated Connect accepts only while transport is null, so the pointer has to be
        // null again after this.
        if (transport)
            Transport_Destroy(&transport);
        if (listener)
            Transport_Destroy(&listener);
    }
    // libtorrent masks the obfuscated info hash with a hash of the shared secret
    // taken without its leading zero bytes: with such a secret (one exchange in
    // 256) it cannot find the torrent, whichever side dialled.
    bool SecretHasLeadingZero()
    {
        // The conversion writes the number without leading zero bytes, so a shorter result reveals
        // them: 95 written means yes, the full key size means no. Nothing written means that there
        // is no secret yet, which is not this case and must not lead to a repeat.
        uint8_t bytes[BITPEER_KEY_SIZE];
        int32_t written = 0;
        BigInt_ToBytes(peer->secret, bytes, sizeof bytes, &written);
        return written > 0 && written < BITPEER_KEY_SIZE;
    }
    // A seed of the case's kind, connected either way, our handshake begun.
    void Connect(const InteropCase &c)
    {
        // Stays 0 when we dial. When libtorrent dials, the listener has to be up before the seed
        // starts, because the seed is given the port on its start.
        uint32_t ourPort = 0;
        if (!c.weDial) {
            ASSERT_TRUE(Listen(&ourPort));
        }
        ASSERT_TRUE(seed.StartSeed("127.0.0.2", c.encryption, c.level, static_cast<int>(ourPort)));
        // The info hash is known only once the seed runs, and it must be set before the handshake
        // below uses it.
        std::memcpy(peer->infoHash, seed.infoHash.data(), 20);
        if (c.weDial) {
            static const uint8_t address[4] = {127, 0, 0, 2};
            ASSERT_TRUE(Dial(address, seed.port));
        } else {
            // libtorrent dials when it is ready, so accepting is repeated for up to 15 seconds.
            // The loop relies on transport staying null as long as no connection came in.
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (!transport && std::chrono::steady_clock::now() < end)
                Transport_Accept(listener, &transport);
            ASSERT_NE(transport, nullptr);
            Transport_SetNonBlocking(transport);
            // Tells the peer to take the answering part, in which it waits for the remote's side
            // of the exchange.
            peer->incoming = 1;
        }
        BitPeer_SetTransportObject(peer, transport);
        BitPeer_SetFlow(peer, c.flow);
        // Without encryption our handshake goes out right away and the peer waits for the answer.
        // Otherwise the key exchange comes first, and its steps lead on to the handshake by
        // themselves.
        if (c.flow == BITPEER_FLOW_NORMAL) {
            peer->state = BITPEER_STATE_NEGOTIATE;
            ASSERT_EQ(BitPeer_SendHandshake(peer), 1);
        } else {
            peer->state = BITPEER_STATE_KEY_EXCHANGE;
        }
    }
    // Opens the listener on a port chosen by the system and reports that port.
    bool Listen(uint32_t *port)
    {
        static const uint8_t loopback[4] = {127, 0, 0, 1};
        Transport_Create(&listener);
        Transport_SetType(listener, TRANSPORT_NORMAL, 0);
        // The short timeout keeps a call to Transport_Accept from blocking for long, so that the
        // loop in Connect can look at its deadline.
        Socket_SetTimeouts(static_cast<SocketStruct *>(listener->socket), 0, 0, 50);
        uint8_t address[4];
        // The order matters: binding to port 0 lets the system pick a free port, so the port can
        // be read only after the bind. The chain stops at the first failure.
        return Transport_Open(listener) && Transport_SetOption(listener) && Transport_Bind(listener, loopback, 0) &&
               Transport_Listen(listener) && Transport_GetLocalAddress(listener, address, port);
    }
    bool Dial(const uint8_t *address, int port)
    {
        Transport_Create(&transport);
        Transport_SetType(transport, TRANSPORT_NORMAL, 0);
        // The connect comes before the switch to non-blocking, so it has finished or failed when
        // this returns. Drive needs the non-blocking mode, as it reads without knowing whether
        // anything has arrived.
        return Transport_Open(transport) && Transport_Connect(transport, address, static_cast<uint32_t>(port)) &&
               Transport_SetNonBlocking(transport);
    }
    // Steps the peer until pred holds or the deadline passes; false on a failed step.
    template <typename Pred>
    bool Drive(Pred pred, int seconds)
    {
        // A pass is one step, one flush and then the test of pred. The flush comes before the
        // result is looked at, so output queued by a failing step is still sent, and pred sees the
        // state after this pass.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            int ok = 1;
            // The state is read again in each pass because a step can change it. Once the
            // handshake is over, the stream only collects bytes; taking messages out is left to
            // pred.
            if (peer->state == BITPEER_STATE_KEY_EXCHANGE)
                ok = BitPeer_KeyExchangeStep(peer);
            else if (peer->state == BITPEER_STATE_NEGOTIATE)
                ok = BitPeer_ReceiveHandshake(peer);
            else
                ok = Stream_Receive(peer->stream);
            Stream_Flush(peer->stream);
            if (!ok)
                return false;
            if (pred())
                return true;
            usleep(1000);
        }
        return false;
    }
    // The next whole message (its id, and payload), skipping keep-alives.
    bool NextMessage(uint8_t *id, std::string *payload)
    {
        // Waits up to 10 seconds for one message. A pass can bring in several; the first that is
        // not a keep-alive is returned and the others stay in the stream for the next call.
        return Drive(
            [&] {
                int32_t complete = 0;
                while (Stream_IsMessageComplete(peer->stream, &complete) && complete) {
                    const uint8_t *data = nullptr;
                    int32_t count = 0;
                    Stream_GetInput(peer->stream, &data, &count);
                    // The length is four bytes, high byte first, and counts the id but not itself.
                    // A Have has length 5, so its payload is 4 bytes; a keep-alive has length 0
                    // and therefore no id to read.
                    uint32_t length = (uint32_t(data[0]) << 24) | (data[1] << 16) | (data[2] << 8) | data[3];
                    if (length == 0) {
                        Stream_DropMessage(peer->stream);
                        continue;
                    }
                    *id = data[4];
                    // The payload is copied out before the message is dropped, because data points
                    // into the stream's input.
                    payload->assign(reinterpret_cast<const char *>(data + 5), length - 1);
                    Stream_DropMessage(peer->stream);
                    return true;
                }
                return false;
            },
            10);
    }
    RandomStruct *random = nullptr;
    BitPeerStruct *peer = nullptr;
    TransportStruct *transport = nullptr, *listener = nullptr;
    LibtorrentPeer seed;
};

// Proves the stream in both directions after the handshake: our request has to be readable to
// libtorrent and its block readable to us.
TEST_P(BitPeerInterop, HandshakeThenABlockComesThrough)
{
    const InteropCase &c = GetParam();
    // Only an exchange that met libtorrent's secret fault is made again, with fresh keys.
    for (int attempt = 1;; attempt++) {
        // A failed ASSERT inside Connect only leaves Connect, so the wrapper is needed to end the
        // test as well.
        ASSERT_NO_FATAL_FAILURE(Connect(c));
        if (Drive([&] { return peer->state == BITPEER_STATE_GOOD; }, 15))
            break;
        // Decides whether a failed exchange is repeated. At most four attempts are made, and a
        // failure with a full-length secret, or with none, ends the test at once with the peer's
        // status.
        ASSERT_TRUE(attempt < 4 && SecretHasLeadingZero())
            << peer->statusText << " step " << peer->keyStep << " held " << peer->stream->input->used;
        // This also stops the seed, so the next Connect starts a new one and, where we accept, a
        // new listener.
        DestroyPeer();
        CreatePeer();
    }
    // For "AcceptForcedBoth" this differs from the start: we begin with PE and libtorrent's offer
    // ends in plaintext.
    EXPECT_EQ(peer->flow, c.expectedFlow);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(peer->remotePeerId), 1), "-");
    EXPECT_EQ(peer->remoteFast, 1);

    // Interested, wait for Unchoke, ask for the second block of piece 1.
    ASSERT_EQ(Stream_SendHaveNone(peer->stream), 1);
    // Interested comes second because the fast extension wants the message about what we hold,
    // here nothing, directly after the handshake.
    ASSERT_EQ(Stream_SendSimple(peer->stream, STREAM_INTERESTED), 1);
    uint8_t id = 0;
    std::string payload;
    bool unchoked = false;
    // The seed may send other messages before the unchoke, such as what it holds; up to 64 are
    // read and passed over.
    for (int i = 0; i < 64 && !unchoked; i++) {
        ASSERT_TRUE(NextMessage(&id, &payload)) << peer->statusText;
        unchoked = id == STREAM_UNCHOKE;
    }
    ASSERT_TRUE(unchoked);
    // The arguments are the piece, the offset in it and the length: bytes 16384 to 32767 of piece
    // 1.
    ASSERT_EQ(Stream_SendRequest(peer->stream, 1, 16384, 16384), 1);
    bool got = false;
    for (int i = 0; i < 64 && !got; i++) {
        ASSERT_TRUE(NextMessage(&id, &payload)) << peer->statusText;
        got = id == STREAM_PIECE;
    }
    ASSERT_TRUE(got);
    // Ahead of the data a Piece message carries the piece index and the offset, four bytes each,
    // hence the 8.
    ASSERT_EQ(payload.size(), 8u + 16384u);
    for (uint32_t k = 0; k < 16384; k++) {
        // Turns the position in the block into one in the file: one piece of 65536, then 16384,
        // then k. The first byte is at 81920, where i * 7 ends in a zero byte and i >> 8 is 320,
        // so the expected value is 320 & 0xFF = 64; the next one is 71.
        uint32_t i = 65536 + 16384 + k;
        ASSERT_EQ(static_cast<uint8_t>(payload[8 + k]), static_cast<uint8_t>((i * 7 + (i >> 8)) & 0xFF)) << k;
    }
}

// In the dial cases our flow has to suit the seed's policy, as the test does not fall back to
// another one. In the accept cases we start with PE, whichever method libtorrent goes on to offer.
INSTANTIATE_TEST_SUITE_P(
    Libtorrent, BitPeerInterop,
    ::testing::Values(InteropCase{"DialForcedRc4", "forced", "rc4", BITPEER_FLOW_PE, BITPEER_FLOW_PE, 1},
                      InteropCase{"DialForcedPlaintext", "forced", "plaintext", BITPEER_FLOW_PLAINTEXT,
                                  BITPEER_FLOW_PLAINTEXT, 1},
                      InteropCase{"DialEnabledRc4", "enabled", "rc4", BITPEER_FLOW_PE, BITPEER_FLOW_PE, 1},
                      InteropCase{"DialDisabledPlain", "disabled", "both", BITPEER_FLOW_NORMAL, BITPEER_FLOW_NORMAL,
                                  1},
                      InteropCase{"AcceptForcedRc4", "forced", "rc4", BITPEER_FLOW_PE, BITPEER_FLOW_PE, 0},
                      InteropCase{"AcceptForcedBoth", "forced", "both", BITPEER_FLOW_PE, BITPEER_FLOW_PLAINTEXT, 0}),
    [](const ::testing::TestParamInfo<InteropCase> &param) { return std::string(param.param.name); });

} // namespace

// ---- A whole piece through the peer alone, and libtorrent identified as it dials us ----

#include <openssl/sha.h>

#include <filesystem>

#include "base/alert.h"
#include "base/base.h"
#include "base/cache.h"
#include "base/content.h"
#include "base/filelist.h"
#include "base/manager.h"
#include "base/slice.h"
#include "base/storage.h"
#include "runtime/bitfield.h"

namespace {

// The seed's file: the same generator as the python side, 5 pieces of 64 KiB and 1234 bytes.
constexpr int32_t kSeedPiece = 65536;
// This is 328914 bytes, so there are six pieces and the last one holds only 1234 bytes.
constexpr uint64_t kSeedSize = 5 * 65536 + 1234;

// Must stay equal to what the seed generates, or the piece hashes made from it would refuse good
// data. i * 7 alone repeats after 256 bytes; adding i >> 8 shifts each run of 256, so byte 0 is 0
// and byte 256 is 1.
uint8_t SeedByte(uint64_t i)
{
    return static_cast<uint8_t>((i * 7 + (i >> 8)) & 0xFF);
}

// One way to reach a whole verified piece. When libtorrent dials, flow is what the first bytes
// reveal and finalFlow what the exchange then settles on.
struct DownloadCase {
    const char *name;
    const char *encryption;
    const char *level;
    int weDial;
    int32_t flow;         // we dial with it / we identify it as
    int32_t finalFlow;
};

class BitPeerInteropDownload : public ::testing::TestWithParam<DownloadCase> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(Transport_Startup(), 1);
        Alert_Create();
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
        // folder's real name is in pattern only after the call.
        std::string pattern = std::filesystem::temp_directory_path().string() + "/bitpeer_piece_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        Manager_Create(&manager);
        StorageStruct *storage = nullptr;
        CacheManagerStruct *cache = nullptr;
        Manager_GetStorage(manager, &storage);
        Manager_GetCache(manager, &cache);
        Storage_SetPartialExtension(storage, ".partial");
        // At 8 MiB the cache is far larger than the whole file, so the limit plays no part in the
        // test.
        CacheManager_SetLimit(cache, 8 * 1024 * 1024ull);
        CacheManager_SetEnabled(cache, 1);
        // The download is reached through this member, so the member is kept until TearDown and
        // released there before the manager goes.
        Manager_AddMember(manager, &member);
        ManagerMember_GetBase(member, &download);
    }
    // The peer may have the download as its parent, so it goes before the member and the manager.
    // Alerts and transports outlast both, and the folder is removed last, when nothing should be
    // using its files any more.
    void TearDown() override
    {
        seed.Stop();
        // The transport stays attached here, unlike in the fixture above: in this test it was made
        // by the peer's own dialling or handed over after the accept.
        if (peer)
            BitPeer_Destroy(&peer);
        if (listener)
            Transport_Destroy(&listener);
        Manager_ReleaseMember(manager, &member);
        Manager_Destroy(&manager);
        Alert_Destroy();
        Transport_Cleanup();
        std::filesystem::remove_all(root);
    }
    // The download's content: the seed's geometry, its piece hashes and info hash.
    void LayOut(const std::string &infoHash)
    {
        // Builds the content by hand instead of loading a torrent. The steps depend on each other:
        // the length comes before the ranges, the piece length before the pieces are counted, and
        // the folder before space is allocated in it.
        Base_GetContent(download, &content);
        Content_DisableHashCheck(content); // until the table is in
        FileListStruct *list = nullptr;
        Content_GetFileList(content, &list);
        FileListMemberStruct *file = nullptr;
        FileList_AddMember(list, &file);
        FileListMember_SetName(file, "file.bin");
        FileListMember_SetPath(file, "file.bin");
        FileListMember_SetLength(file, kSeedSize);
        FileList_UpdatePieceRanges(list);
        Content_SetPieceLength(content, kSeedPiece);
        // With pieces of 65536 bytes the content comes to six.
        ASSERT_EQ(Content_SizePieces(content, static_cast<int64_t>(kSeedSize)), 1);
        // The data path is given with its closing slash.
        std::string folder = (root / "out").string() + "/";
        Content_SetDataPath(content, folder.c_str());
        ASSERT_EQ(FileList_SetActivePath(list, folder.c_str()), 1);
        BitFieldStruct *allocated = nullptr;
        Content_GetAllocatedBitField(content, &allocated);
        // One call need not allocate the whole file, so it is repeated with the number of pieces
        // done so far until the field is full. The limit of 100 ends the loop if no progress is
        // made.
        for (int step = 0; step < 100 && !BitField_IsFull(allocated); step++) {
            int32_t count = 0, added = 0;
            BitField_GetSetCount(allocated, &count);
            ASSERT_EQ(FileList_Allocate(list, &added, count), 1);
        }
        std::vector<uint8_t> table;
        // Hashes each piece from the generator rather than from data the seed sent, so the check
        // on arrival is independent of the transfer. The last piece runs from 327680 to 328914,
        // and six digests of 20 bytes make a table of 120.
        for (uint64_t start = 0; start < kSeedSize; start += kSeedPiece) {
            std::vector<uint8_t> data;
            for (uint64_t i = start; i < std::min<uint64_t>(start + kSeedPiece, kSeedSize); i++)
                data.push_back(SeedByte(i));
            unsigned char digest[20];
            SHA1(data.data(), data.size(), digest);
            table.insert(table.end(), digest, digest + 20);
        }
        // Turns the check back on that was disabled at the top, now that the hashes are ready to
        // be set.
        content->hashCheck = 1;
        ASSERT_EQ(Content_SetPieceHashes(content, table.data(), static_cast<int32_t>(table.size())), 1);
        // The hash is the seed's own, not one computed from this content, because both sides have
        // to name the same torrent in the handshake.
        Content_SetInfoHash(content, reinterpret_cast<const uint8_t *>(infoHash.data()));
        // The state is set last, when the content, its files and its hashes are complete.
        Base_SetState(download, BASE_STATE_DOWNLOADING);
    }
    // One pass of the peer by its state; false on a failed step or past the deadline.
    template <typename Pred>
    bool Drive(Pred pred, int seconds)
    {
        // Works like the loop in the fixture above, but leaves the handling of messages to the
        // peer: in GOOD, BitPeer_Read takes in blocks and state messages, so pred only has to look
        // at the results.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            int ok = 1;
            switch (peer->state) {
            // A dialled peer without encryption enters at SELECT and an identified one at CONTACT,
            // while the encrypted forms enter at KEY_EXCHANGE. A state not listed here counts as a
            // failure instead of running into the deadline.
            case BITPEER_STATE_KEY_EXCHANGE: ok = BitPeer_KeyExchangeStep(peer); break;
            case BITPEER_STATE_CONTACT: ok = BitPeer_SyncHandshake(peer); break;
            case BITPEER_STATE_SELECT: ok = BitPeer_StartNegotiate(peer); break;
            case BITPEER_STATE_NEGOTIATE: ok = BitPeer_ReceiveHandshake(peer); break;
            case BITPEER_STATE_GOOD: ok = BitPeer_Read(peer); break;
            default: ok = 0;
            }
            BitPeer_Flush(peer);
            if (!ok)
                return false;
            if (pred())
                return true;
            usleep(1000);
        }
        return false;
    }
    std::filesystem::path root;
    ManagerStruct *manager = nullptr;
    ManagerMemberStruct *member = nullptr;
    BaseStruct *download = nullptr;
    ContentStruct *content = nullptr;
    BitPeerStruct *peer = nullptr;
    TransportStruct *listener = nullptr;
    LibtorrentPeer seed;
};

// Dials the seed or identifies it as it dials us, then both ways join for the same transfer of
// piece 1.
TEST_P(BitPeerInteropDownload, AWholePieceArrivesVerified)
{
    const DownloadCase &c = GetParam();
    static const uint8_t loopback[4] = {127, 0, 0, 1}, seedAddress[4] = {127, 0, 0, 2};
    uint32_t ourPort = 0;
    // The listener comes before the seed, which needs its port on starting; when we dial, the port
    // stays 0.
    if (!c.weDial) {
        Transport_Create(&listener);
        Transport_SetType(listener, TRANSPORT_NORMAL, 0);
        Socket_SetTimeouts(static_cast<SocketStruct *>(listener->socket), 0, 0, 50);
        uint8_t address[4];
        ASSERT_TRUE(Transport_Open(listener) && Transport_SetOption(listener) && Transport_Bind(listener, loopback, 0) &&
                    Transport_Listen(listener) && Transport_GetLocalAddress(listener, address, &ourPort));
    }
    ASSERT_TRUE(seed.StartSeed("127.0.0.2", c.encryption, c.level, static_cast<int>(ourPort)));
    // Runs after the seed's start because it needs the info hash, and before a peer gets the
    // download as its parent.
    LayOut(seed.infoHash);
    BitPeer_Create(&peer);
    if (c.weDial) {
        // When dialling, the download is known from the start. An accepted peer gets its parent
        // only after it has been identified.
        BitPeer_SetParent(peer, download);
        BitPeer_OpenLog(peer, seedAddress, seed.port);
        BitPeer_SetFlow(peer, c.flow);
        // Only the two methods with a key exchange need keys, and they must be there before the
        // exchange takes its first step.
        if (c.flow & (BITPEER_FLOW_PE | BITPEER_FLOW_PLAINTEXT))
            BitPeer_AssignKeys(peer, manager);
        ASSERT_EQ(BitPeer_Contact(peer), 1) << peer->statusText;
        // Contact only begins the connection; Select is polled until it reports that the
        // connection is there or 10 seconds have passed.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!BitPeer_Select(peer) && std::chrono::steady_clock::now() < end)
            usleep(1000);
        // The flow decides where the peer enters Drive: at the key exchange, or at SELECT, from
        // which it starts to negotiate with a plain handshake.
        BitPeer_SetState(peer, c.flow & (BITPEER_FLOW_PE | BITPEER_FLOW_PLAINTEXT) ? BITPEER_STATE_KEY_EXCHANGE
                                                                                     : BITPEER_STATE_SELECT);
    } else {
        TransportStruct *accepted = nullptr;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!accepted && std::chrono::steady_clock::now() < end)
            Transport_Accept(listener, &accepted);
        ASSERT_NE(accepted, nullptr);
        Transport_SetNonBlocking(accepted);
        BitPeer_SetTransportObject(peer, accepted);
        // As the manager does with a pending connection: identify until a download matches.
        ManagerMemberStruct *found = nullptr;
        // The first bytes may arrive in parts, so a call that succeeds without finding a download
        // means that more are needed, while a refusal ends the test.
        end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!found && std::chrono::steady_clock::now() < end) {
            ASSERT_EQ(BitPeer_Identify(manager, peer, &found), 1) << peer->statusText;
            // Sends our half of the key exchange. Without it libtorrent would wait for our key and
            // never send the part that names the torrent.
            BitPeer_Flush(peer);
            usleep(1000);
        }
        ASSERT_NE(found, nullptr) << peer->statusText;
        EXPECT_EQ(found, member);
        // An encrypted connection is identified as PE even where plaintext is chosen in the end,
        // since that choice is made later in the exchange.
        EXPECT_EQ(peer->flow, c.flow);
        // Finding the download gave us a handle on its member, which is given back here, apart
        // from the one the fixture keeps for itself.
        Manager_ReleaseMember(manager, &found);
        BitPeer_SetParent(peer, download);
        // A plain connection goes on from CONTACT with the handshake it has already begun. An
        // encrypted one has to return to the key exchange, which identifying it left unfinished.
        BitPeer_SetState(peer, BITPEER_STATE_CONTACT);
        if (peer->flow == BITPEER_FLOW_PE)
            BitPeer_SetState(peer, BITPEER_STATE_KEY_EXCHANGE);
    }
    ASSERT_TRUE(Drive([&] { return peer->state == BITPEER_STATE_GOOD; }, 15)) << peer->statusText;
    EXPECT_EQ(peer->flow, c.finalFlow);
    // Starts at -1 so that a call that sets nothing cannot pass for a count of 0. By the time the
    // peer is GOOD the manager must have no handshake left open.
    int32_t handshakes = -1;
    Manager_GetHandshakeCount(manager, &handshakes);
    EXPECT_EQ(handshakes, 0);

    // Interested, then the four blocks of piece 1 once the seed unchokes us.
    ASSERT_EQ(BitPeer_SendChokeState(peer, STREAM_INTERESTED), 1);
    ASSERT_TRUE(Drive([&] { return peer->remoteChokesUs == 0; }, 15)) << peer->statusText;
    // The seed holds the whole file, so what it announced has to fill the field of the remote's
    // pieces.
    EXPECT_EQ(BitField_IsFull(peer->remoteHave), 1);
    // The offsets are 0, 16384, 32768 and 49152. Each block is entered in ourRequests before its
    // request goes out, so that it is known as wanted when it arrives.
    for (int32_t begin = 0; begin < kSeedPiece; begin += 16384) {
        Slice_Add(peer->ourRequests, 1, begin, 16384);
        ASSERT_EQ(Stream_SendRequest(peer->stream, 1, static_cast<uint32_t>(begin), 16384), 1);
    }
    Slice_SetSentAll(peer->ourRequests, 1);
    BitFieldStruct *have = nullptr;
    Content_GetBitField(content, &have);
    // Waits for the bit of piece 1, which stands for the finished piece, not for the arrival of
    // single blocks.
    ASSERT_TRUE(Drive([&] { return BitField_IsSet(have, 1) != 0; }, 15)) << peer->statusText;
    // The counters agree on one piece of 65536 bytes. The count of received bytes covers the block
    // data alone, without message headers, and the list of requests is empty again because each of
    // the four has been answered.
    EXPECT_EQ(peer->stats.goodPieces, 1);
    EXPECT_EQ(peer->stats.passedBytes, uint64_t(kSeedPiece));
    EXPECT_EQ(peer->bytesReceived, uint64_t(kSeedPiece));
    EXPECT_EQ(peer->stats.errors, 0);
    EXPECT_EQ(Slice_IsEmpty(peer->ourRequests), 1);
}

// The two cases where flow and finalFlow differ are those in which libtorrent dials with
// encryption and the exchange settles on plaintext.
INSTANTIATE_TEST_SUITE_P(
    Libtorrent, BitPeerInteropDownload,
    ::testing::Values(DownloadCase{"DialPlain", "disabled", "both", 1, BITPEER_FLOW_NORMAL, BITPEER_FLOW_NORMAL},
                      DownloadCase{"DialRc4", "forced", "rc4", 1, BITPEER_FLOW_PE, BITPEER_FLOW_PE},
                      DownloadCase{"IdentifiedPlain", "disabled", "both", 0, BITPEER_FLOW_NORMAL,
                                   BITPEER_FLOW_NORMAL},
                      DownloadCase{"IdentifiedEnabled", "enabled", "both", 0, BITPEER_FLOW_PE,
                                   BITPEER_FLOW_PLAINTEXT},
                      DownloadCase{"IdentifiedForcedRc4", "forced", "rc4", 0, BITPEER_FLOW_PE, BITPEER_FLOW_PE},
                      DownloadCase{"IdentifiedForcedPlaintext", "forced", "plaintext", 0, BITPEER_FLOW_PE,
                                   BITPEER_FLOW_PLAINTEXT}),
    [](const ::testing::TestParamInfo<DownloadCase> &param) { return std::string(param.param.name); });

} // namespace
