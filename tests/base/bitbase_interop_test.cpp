// One download fetching a content set through its BitTorrent swarm from a
// python3-libtorrent seeder on 127.0.0.2, on the manager thread, with the files
// checked byte for byte: the swarm connects out from its candidate list, drives the
// handshake, requests, receives, verifies and goes on to seed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/alert.h"
#include "base/base.h"
#include "base/bitbase.h"
#include "base/bitpeer.h"
#include "base/content.h"
#include "base/iplist.h"
#include "base/manager.h"
#include "base/trnsport.h"
#include "support/http_peers.h"
#include "support/swarm_peers.h"
#include "support/wait_until.h"

namespace {

constexpr int64_t kContentSize = 2 * 1024 * 1024 + 4321;
constexpr int32_t kPieceLength = 64 * 1024;
constexpr int kDoneSeconds = 60;

// Waits for a state change to one of the wanted states, woken by the state callback.
struct StateWatch {
    std::mutex mutex;
    std::condition_variable changed;
    int32_t state = BASE_STATE_IDLE;

    static void Callback(BaseStruct *, void *user, int32_t, int32_t to)
    {
        auto *watch = static_cast<StateWatch *>(user);
        std::lock_guard<std::mutex> hold(watch->mutex);
        watch->state = to;
        watch->changed.notify_all();
    }
    bool WaitForSeeding(int seconds)
    {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::seconds(seconds), [&] {
            return state == BASE_STATE_SEEDING || state == BASE_STATE_FAILURE;
        }) && state == BASE_STATE_SEEDING;
    }
};

struct SeedCase {
    const char *name;
    const char *encryption;
    const char *transport;
    int32_t outgoingFlows, outgoingTransports;
    const char *link; // how the seed reports our connection
    bool tracker;     // the seed's address comes from opentracker, not from the test
};

// Waits (bounded) until the tracker counts one seed for the content.
bool WaitForSeedAnnounced(const OpentrackerPeer &tracker, const SwarmContent &content)
{
    std::string form;
    for (size_t i = 0; i + 1 < content.infoHashHex.size(); i += 2)
        form += "%" + content.infoHashHex.substr(i, 2);
    auto seen = [&] { return tracker.Get("/scrape?info_hash=" + form).find("8:completei1e") != std::string::npos; };
    return WaitUntil(20000, seen, 50);
}

class BitBaseInterop : public ::testing::TestWithParam<SeedCase> {};

TEST_P(BitBaseInterop, DownloadsVerifiedContentFromALibtorrentSeed)
{
    const SeedCase &c = GetParam();
    OpentrackerPeer tracker;
    SwarmContent content;
    if (c.tracker) {
        ASSERT_TRUE(tracker.Start({}));
        ASSERT_TRUE(content.Make(kContentSize, kPieceLength, {tracker.Announce()}));
        tracker.Stop();
        ASSERT_TRUE(tracker.Start({content.infoHashHex}, tracker.port));
    } else {
        ASSERT_TRUE(content.Make(kContentSize, kPieceLength));
    }
    LibtorrentOptions options;
    options.folder = content.Folder();
    options.encryption = c.encryption;
    options.transport = c.transport;
    LibtorrentSwarmPeer seed;
    ASSERT_TRUE(seed.Start(content, options));
    if (c.tracker) {
        ASSERT_TRUE(WaitForSeedAnnounced(tracker, content));
    }

    ASSERT_EQ(Transport_Startup(), 1);
    Alert_Create();
    ManagerStruct *manager = nullptr;
    Manager_Create(&manager);
    manager->portMapping = 0; // no port mapping at the host's own gateways
    static const uint8_t loopback[4] = {127, 0, 0, 1};
    Manager_SetListenIP(manager, loopback);
    manager->outgoingTransports = c.outgoingTransports;
    manager->outgoingFlows = c.outgoingFlows;
    ManagerMemberStruct *member = nullptr;
    Manager_AddMember(manager, &member);
    BaseStruct *download = nullptr;
    ManagerMember_GetBase(member, &download);
    ContentStruct *loaded = nullptr;
    Base_GetContent(download, &loaded);
    HttpTempDir out;
    Content_SetSource(loaded, CONTENT_SOURCE_FILE, content.torrent.c_str());
    ASSERT_EQ(Content_Load(loaded), 1);
    Content_SetDataPath(loaded, (out.path + "/").c_str());
    IPListStruct *addresses = nullptr;
    Base_GetIpList(download, &addresses);
    const uint8_t seedAddress[4] = {127, 0, 0, 2};
    IPListMemberStruct *entry = nullptr;
    if (!c.tracker) {
        ASSERT_EQ(IPList_Add(addresses, &entry, seedAddress, seed.port), 1);
    }

    StateWatch watch;
    Base_SetStateCallback(download, &watch, StateWatch::Callback);
    Base_SetActive(download, 1);
    Manager_SetActive(manager, 1);
    EXPECT_TRUE(watch.WaitForSeeding(kDoneSeconds));

    BitBaseStruct *swarm = nullptr;
    Base_GetBitBase(download, &swarm);
    uint64_t totals[BITBASE_TOTAL_COUNT] = {};
    BitBase_GetTotals(swarm, totals);
    EXPECT_GE(totals[BITBASE_TOTAL_RECEIVED], static_cast<uint64_t>(kContentSize));
    EXPECT_EQ(totals[BITBASE_TOTAL_CORRUPT], 0u);
    // The seed's entry (from the tracker's answer, source 2) saw a connection.
    ASSERT_EQ(IPList_Find(addresses, &entry, IPLIST_KIND_PEER, seedAddress, seed.port), 1);
    EXPECT_EQ(entry->source, c.tracker ? IPLIST_SOURCE_TRACKER : 0);
    EXPECT_GE(entry->connections, 1);
    Manager_CloseMember(member, manager);
    Manager_ReleaseMember(manager, &member);
    Manager_Destroy(&manager);
    Alert_Destroy();
    Transport_Cleanup();
    EXPECT_TRUE(content.Matches(out.path + "/" + content.name));
    std::string end = seed.Finish();
    EXPECT_NE(end.find(c.link), std::string::npos) << end;
}

// Our download holds the whole content, checks it, goes on to seed, and a
// python3-libtorrent leecher on 127.0.0.3 dialling our listener fetches it all: the
// manager hands the accepted connection to the swarm, whose choke round unchokes
// the interested leecher.
TEST(BitBaseInteropSeeding, ALibtorrentLeecherFetchesEverythingFromOurSeed)
{
    SwarmContent content;
    ASSERT_TRUE(content.Make(kContentSize, kPieceLength));
    ASSERT_EQ(Transport_Startup(), 1);
    Alert_Create();
    ManagerStruct *manager = nullptr;
    Manager_Create(&manager);
    manager->portMapping = 0; // no port mapping at the host's own gateways
    static const uint8_t loopback[4] = {127, 0, 0, 1};
    Manager_SetListenIP(manager, loopback);
    int port = HttpFreePort();
    Manager_SetListenPort(manager, port);
    ManagerMemberStruct *member = nullptr;
    Manager_AddMember(manager, &member);
    BaseStruct *download = nullptr;
    ManagerMember_GetBase(member, &download);
    ContentStruct *loaded = nullptr;
    Base_GetContent(download, &loaded);
    Content_SetSource(loaded, CONTENT_SOURCE_FILE, content.torrent.c_str());
    ASSERT_EQ(Content_Load(loaded), 1);
    Content_SetDataPath(loaded, (content.Folder() + "/").c_str());
    StateWatch watch;
    Base_SetStateCallback(download, &watch, StateWatch::Callback);
    Base_SetActive(download, 1);
    Manager_SetActive(manager, 1);
    EXPECT_TRUE(watch.WaitForSeeding(kDoneSeconds));
    ASSERT_TRUE(HttpWaitForPort(port, 10000));

    LibtorrentOptions options;
    options.role = "leech";
    options.address = "127.0.0.3";
    options.encryption = "disabled";
    options.connect = {"127.0.0.1:" + std::to_string(port)};
    LibtorrentSwarmPeer leecher;
    ASSERT_TRUE(leecher.Start(content, options));
    std::string done = leecher.WaitForDone(kDoneSeconds * 1000);
    EXPECT_NE(done.find("down=" + std::to_string(kContentSize)), std::string::npos) << done;
    EXPECT_NE(done.find("failed=0"), std::string::npos) << done;
    EXPECT_TRUE(content.Matches(leecher.folder + "/" + content.name));

    BitBaseStruct *swarm = nullptr;
    Base_GetBitBase(download, &swarm);
    uint64_t in = 0, out = 0, totals[BITBASE_TOTAL_COUNT] = {};
    BitBase_GetConnectionCounts(swarm, &in, &out);
    EXPECT_GE(in, 1u);
    BitBase_GetTotals(swarm, totals);
    EXPECT_GE(totals[BITBASE_TOTAL_SENT], static_cast<uint64_t>(kContentSize));
    Manager_CloseMember(member, manager);
    Manager_ReleaseMember(manager, &member);
    Manager_Destroy(&manager);
    Alert_Destroy();
    Transport_Cleanup();
    leecher.Finish();
}

// The default order first offers our own obfuscated handshake, which a standard
// seed leaves unanswered until its handshake time-out (about 10 s), then the plain
// one, which a seed that insists on encryption closes, then stream encryption.
INSTANTIATE_TEST_SUITE_P(
    Seeds, BitBaseInterop,
    ::testing::Values(SeedCase{"TcpEncryptionForcedAfterTheFallbacks", "forced", "tcp", 11, TRANSPORT_NORMAL, "/tcp/rc4"},
                      SeedCase{"TcpEncryptionDisabled", "disabled", "tcp", 11, TRANSPORT_NORMAL, "/tcp/plain"},
                      SeedCase{"UtpPlain", "disabled", "both", BITPEER_FLOW_NORMAL, TRANSPORT_NORMAL | TRANSPORT_UTP,
                               "/utp/plain"},
                      SeedCase{"PeerFromTheTracker", "disabled", "tcp", 11, TRANSPORT_NORMAL, "/tcp/plain", true}),
    [](const ::testing::TestParamInfo<SeedCase> &c) { return std::string(c.param.name); });

} // namespace
