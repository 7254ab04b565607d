// One of our peer connections, dialled and driven by hand (handshake plain or with RC4
// stream encryption, our availability, unchoke on interest, read and write steps),
// against python3-libtorrent on 127.0.0.2: as a leecher it fetches a whole content
// set from us; as a seed it serves one to our requests. Both ends checked byte for byte.
#include "base/bitpeer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "base/bitbase.h"
#include "base/filelist.h"
#include "base/piece.h"
#include "base/stream.h"
#include "base/trnsport.h"
#include "support/storage_world.h"
#include "support/swarm_peers.h"
#include "support/wait_until.h"

namespace {

constexpr int64_t kContentSize = 1024 * 1024 + 4321;
constexpr int32_t kPieceLength = 64 * 1024;

struct LeechCase {
    const char *name;
    const char *encryption; // the leecher's policy
    const char *level;
    int32_t flow;           // how we connect
};

class ServingInterop : public StorageWorld, public ::testing::WithParamInterface<LeechCase> {
  protected:
    void SetUp() override
    {
        StorageWorld::SetUp();
        ASSERT_EQ(Transport_Startup(), 1);
    }
    void TearDown() override
    {
        if (peer)
            BitPeer_Destroy(&peer);
        StorageWorld::TearDown();
        Transport_Cleanup();
    }
    // Our download of the content's metainfo over folder, run until its check ended
    // (every piece had when the data is there).
    void Open(const SwarmContent &content, const std::string &folder)
    {
        std::ifstream in(content.torrent, std::ios::binary);
        std::string metainfo((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(metainfo.empty());
        Base_Create(&base);
        Base_SetManager(base, manager);
        Base_GetContent(base, &this->content);
        ASSERT_EQ(Content_SetSourceBuffer(this->content, reinterpret_cast<const uint8_t *>(metainfo.data()),
                                          int32_t(metainfo.size())),
                  1);
        ASSERT_EQ(Content_Load(this->content), 1) << StorageAlerts();
        Content_SetDataPath(this->content, (folder + "/").c_str());
        BitBaseStruct *swarm = nullptr;
        Base_GetBitBase(base, &swarm);
        BitBase_SetSeedMode(swarm, 1);
        BitBase_SetPieceOrder(swarm, PIECE_ORDER_SEQUENTIAL);
        Base_SetActive(base, 1);
        WaitUntil(30000, [&] {
            return base->state == BASE_STATE_DOWNLOADING || base->state >= BASE_STATE_COMPLETE ||
                   base->state == BASE_STATE_FAILURE;
        }, [&] { Base_Process(base); });
        ASSERT_GE(base->state, BASE_STATE_DOWNLOADING) << StorageAlerts().substr(0, 4000);
    }
    bool HaveAll()
    {
        BitFieldStruct *have = nullptr;
        Content_GetBitField(content, &have);
        return BitField_IsFull(have);
    }
    // One pass of what the swarm does for a peer: the handshake phase it is in, or a
    // read, an unchoke once the remote is interested, and a write step.
    bool Step()
    {
        int ok = 1;
        switch (peer->state) {
        case BITPEER_STATE_CONTACT:
            if (BitPeer_Select(peer)) {
                if (peer->flow == BITPEER_FLOW_NORMAL)
                    ok = BitPeer_StartNegotiate(peer);
                else
                    BitPeer_SetState(peer, BITPEER_STATE_KEY_EXCHANGE);
            }
            break;
        case BITPEER_STATE_KEY_EXCHANGE:
            ok = BitPeer_KeyExchangeStep(peer);
            break;
        case BITPEER_STATE_NEGOTIATE:
            ok = BitPeer_ReceiveHandshake(peer);
            break;
        case BITPEER_STATE_GOOD:
            ok = BitPeer_Read(peer);
            if (ok && peer->remoteInterested && peer->weChoke)
                ok = BitPeer_SendChokeState(peer, STREAM_UNCHOKE);
            if (ok)
                ok = BitPeer_Write(peer);
            break;
        default:
            ok = 0;
        }
        BitPeer_Flush(peer);
        return ok == 1;
    }
    // A new connection of ours to the leecher, contacting.
    void Connect(int32_t flow, int port)
    {
        static const uint8_t address[4] = {127, 0, 0, 2};
        BitPeer_Create(&peer);
        BitPeer_SetParent(peer, base);
        BitPeer_OpenLog(peer, address, port);
        TransportStruct *transport = nullptr;
        Transport_Create(&transport);
        Transport_SetType(transport, TRANSPORT_NORMAL, 0);
        BitPeer_SetTransportObject(peer, transport);
        BitPeer_SetFlow(peer, flow);
        if (flow == BITPEER_FLOW_PE)
            BitPeer_AssignKeys(peer, manager);
        ASSERT_EQ(BitPeer_Contact(peer), 1) << peer->statusText;
    }
    BitPeerStruct *peer = nullptr;
};

TEST_P(ServingInterop, LibtorrentLeecherFetchesTheWholeContentFromUs)
{
    const LeechCase &c = GetParam();
    SwarmContent data;
    ASSERT_TRUE(data.Make(kContentSize, kPieceLength));
    Open(data, data.Folder());
    ASSERT_TRUE(HaveAll());

    LibtorrentOptions options;
    options.role = "leech";
    options.address = "127.0.0.2";
    options.encryption = c.encryption;
    options.level = c.level;
    options.seconds = 60;
    LibtorrentSwarmPeer leecher;
    ASSERT_TRUE(leecher.Start(data, options));

    Connect(c.flow, leecher.port);
    // A complete leecher drops the connection to a seed: the last step may fail.
    std::string done;
    bool connected = true;
    int retries = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    for (int pass = 0; connected && done.empty() && std::chrono::steady_clock::now() < deadline; pass++) {
        bool handshaking = peer->state != BITPEER_STATE_GOOD;
        connected = Step();
        // A leecher still checking its empty folder turns connections away: dial again.
        if (!connected && handshaking && retries++ < 40) {
            BitPeer_Destroy(&peer);
            usleep(50000);
            Connect(c.flow, leecher.port);
            connected = true;
        }
        if (pass % 16 == 0)
            done = leecher.child.WaitForLine("DONE", 0);
        usleep(100);
    }
    if (done.empty())
        done = leecher.WaitForDone(5000);
    ASSERT_FALSE(done.empty()) << "the leecher did not complete; we sent " << peer->bytesSent << ", last: "
                               << peer->statusText;
    EXPECT_TRUE(data.Matches(leecher.folder + "/" + data.name));
    EXPECT_EQ(peer->flow, c.flow == BITPEER_FLOW_NORMAL ? BITPEER_FLOW_NORMAL : BITPEER_FLOW_PE);
    EXPECT_GE(peer->bytesSent, uint64_t(kContentSize));
}

TEST_P(ServingInterop, WeFetchTheWholeContentFromALibtorrentSeedWithOurRequests)
{
    const LeechCase &c = GetParam();
    SwarmContent data;
    ASSERT_TRUE(data.Make(kContentSize, kPieceLength));
    LibtorrentOptions options;
    options.address = "127.0.0.2";
    options.encryption = c.encryption;
    options.level = c.level;
    options.seconds = 60;
    LibtorrentSwarmPeer seed;
    ASSERT_TRUE(seed.Start(data, options));
    Open(data, out.string());
    ASSERT_FALSE(HaveAll());

    Connect(c.flow, seed.port);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    int retries = 0;
    while (!HaveAll() && std::chrono::steady_clock::now() < deadline) {
        bool handshaking = peer->state != BITPEER_STATE_GOOD;
        if (!Step()) {
            if (HaveAll())
                break;
            ASSERT_TRUE(handshaking && retries++ < 40) << peer->statusText;
            BitPeer_Destroy(&peer);
            usleep(50000);
            Connect(c.flow, seed.port);
        }
        usleep(100);
    }
    // Every piece passed its SHA-1 check on the way in; the bytes on disk are the seed's.
    ASSERT_TRUE(HaveAll()) << "received " << peer->bytesReceived << ", last: " << peer->statusText;
    EXPECT_EQ(peer->bytesReceived, uint64_t(kContentSize)) << "no block asked for twice";
    EXPECT_EQ(peer->stats.corruptPieces, 0);
    // Two seeds part (the swarm closes seeds by default).
    EXPECT_EQ(BitPeer_Write(peer), 0);
    EXPECT_STREQ(peer->statusText, "Disconnect (Both peers complete)");
    Content_GetFileList(content, &list);
    FileList_CloseAll(list);
    std::string name = std::filesystem::exists(out / data.name) ? data.name : data.name + ".partial";
    EXPECT_TRUE(data.Matches((out / name).string()));
}

INSTANTIATE_TEST_SUITE_P(Leecher, ServingInterop,
                         ::testing::Values(LeechCase{"Plain", "disabled", "both", BITPEER_FLOW_NORMAL},
                                           LeechCase{"StreamEncryptionRc4", "forced", "rc4", BITPEER_FLOW_PE}),
                         [](const auto &test) { return std::string(test.param.name); });

} // namespace
