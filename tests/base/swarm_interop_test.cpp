// The swarm against BitTorrent clients no one here wrote. First the counterparts
// against each other, so a failure later on is the engine's and not the harness's:
// every pairing the engine's own cases rely on moves a whole content set, checked
// byte for byte, with the connection kind each side reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <poll.h>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/base.h"
#include "base/bitbase.h"
#include "base/content.h"
#include "base/manager.h"
#include "base/trnsport.h"
#include "base/webbase.h"
#include "support/storage_world.h"
#include "support/swarm_peers.h"

namespace {

constexpr int64_t kContentSize = 3 * 1024 * 1024 + 12345;
constexpr int32_t kPieceLength = 256 * 1024;
// Fallbacks against standard peers cost tens of seconds per contact (a refused uTP
// contact waits for the connect time-out; peers that accept encryption hold our own
// obfuscated handshake until a time-out): the bound leaves room for those under load.
constexpr int kDoneMs = 150000;

struct CounterpartCase {
    const char *name;
    const char *seeder; // "libtorrent", "transmission" or "corrupt"
    const char *leecher; // "libtorrent" or "aria2c"
    const char *transport;
    const char *encryption;
    const char *level;
    const char *expectedLink; // what the leecher reports for the seeder
};

class SwarmCounterparts : public ::testing::TestWithParam<CounterpartCase> {};

TEST_P(SwarmCounterparts, MoveWholeVerifiedContent)
{
    const CounterpartCase &c = GetParam();
    OpentrackerPeer tracker;
    bool useTracker = std::string(c.leecher) == "aria2c";
    if (useTracker) {
        ASSERT_TRUE(tracker.Start({}));
    }
    SwarmContent content;
    ASSERT_TRUE(content.Make(kContentSize, kPieceLength, useTracker ? std::vector<std::string>{tracker.Announce()}
                                                                    : std::vector<std::string>{}));
    if (useTracker) {
        tracker.Stop();
        ASSERT_TRUE(tracker.Start({content.infoHashHex}, tracker.port));
    }

    // The seeder, on 127.0.0.2.
    LibtorrentSwarmPeer ltSeed;
    TransmissionSeed trSeed;
    std::string seedEndpoint;
    bool corrupt = std::string(c.seeder) == "corrupt";
    if (std::string(c.seeder) == "transmission") {
        ASSERT_TRUE(trSeed.Start(content, "127.0.0.2", std::string(c.encryption) == "forced" ? 2 : 1));
        seedEndpoint = "127.0.0.2:" + std::to_string(trSeed.port);
    } else {
        LibtorrentOptions seed;
        seed.role = corrupt ? "corrupt" : "seed";
        seed.transport = c.transport;
        seed.encryption = c.encryption;
        seed.level = c.level;
        if (corrupt) {
            seed.folder = content.dir.path + "/corrupt";
            ASSERT_TRUE(content.WriteCorruptCopy(seed.folder, {kPieceLength + 5}));
        }
        ASSERT_TRUE(ltSeed.Start(content, seed));
        seedEndpoint = ltSeed.Endpoint("127.0.0.2");
    }

    // The leecher, on 127.0.0.3.
    if (useTracker) {
        Aria2Leech aria;
        ASSERT_TRUE(aria.Start(content, "127.0.0.3"));
        EXPECT_TRUE(aria.WaitForComplete(kDoneMs));
        EXPECT_TRUE(content.Matches(aria.Output(content)));
        EXPECT_NE(ltSeed.Finish().find("up=" + std::to_string(content.size)), std::string::npos);
        return;
    }
    LibtorrentOptions leech;
    leech.role = "leech";
    leech.address = "127.0.0.3";
    leech.transport = c.transport;
    leech.encryption = c.encryption;
    leech.level = c.level;
    leech.connect = {seedEndpoint};
    leech.seconds = 240;
    LibtorrentSwarmPeer leecher;
    ASSERT_TRUE(leecher.Start(content, leech));
    if (corrupt) {
        // The only source serves one bad piece: the leecher sees it fail its check.
        EXPECT_EQ(leecher.child.WaitForLine("FAILED", kDoneMs), "FAILED " + std::to_string(kPieceLength));
        return;
    }
    std::string done = leecher.WaitForDone(kDoneMs);
    ASSERT_FALSE(done.empty()) << "the leecher did not complete";
    EXPECT_NE(done.find(seedEndpoint + "/" + c.expectedLink), std::string::npos) << done;
    EXPECT_TRUE(content.Matches(leecher.folder + "/" + content.name));
}

const CounterpartCase kCounterpartCases[] = {
    {"LibtorrentTcpPlain", "libtorrent", "libtorrent", "tcp", "disabled", "both", "tcp/plain"},
    {"LibtorrentUtpRc4Forced", "libtorrent", "libtorrent", "utp", "forced", "rc4", "utp/rc4"},
    {"TransmissionToLibtorrentRc4", "transmission", "libtorrent", "tcp", "forced", "rc4", "tcp/rc4"},
    {"LibtorrentToAria2ThroughTracker", "libtorrent", "aria2c", "tcp", "enabled", "both", ""},
    {"CorruptPieceFailsTheCheck", "corrupt", "libtorrent", "tcp", "enabled", "both", ""},
};

INSTANTIATE_TEST_SUITE_P(Pairs, SwarmCounterparts, ::testing::ValuesIn(kCounterpartCases),
                         [](const auto &test) { return std::string(test.param.name); });

// The veth pair carries a download between its two namespaces.
TEST(SwarmCounterpartsNetns, LibtorrentAcrossVethPair)
{
    NetnsPair pair;
    std::string why;
    if (!pair.Create(&why))
        GTEST_SKIP() << "no network namespaces here: " << why;
    SwarmContent content;
    ASSERT_TRUE(content.Make(kContentSize, kPieceLength));
    LibtorrentOptions seed;
    seed.address = pair.addresses[0];
    seed.netns = pair.names[0];
    LibtorrentSwarmPeer seeder;
    ASSERT_TRUE(seeder.Start(content, seed));
    LibtorrentOptions leech;
    leech.role = "leech";
    leech.address = pair.addresses[1];
    leech.netns = pair.names[1];
    leech.connect = {seeder.Endpoint(pair.addresses[0])};
    LibtorrentSwarmPeer leecher;
    ASSERT_TRUE(leecher.Start(content, leech));
    ASSERT_FALSE(leecher.WaitForDone(kDoneMs).empty());
    EXPECT_TRUE(content.Matches(leecher.folder + "/" + content.name));
}

} // namespace

// ---- The engine against them ----------------------------------------------------------

namespace {

struct StateLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int32_t> states;
    static void OnState(BaseStruct *, void *user, int32_t, int32_t to)
    {
        auto *self = static_cast<StateLog *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->states.push_back(to);
        self->changed.notify_all();
    }
    bool WaitFor(std::initializer_list<int32_t> wanted, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (int32_t state : states)
                if (std::find(wanted.begin(), wanted.end(), state) != wanted.end())
                    return true;
            return false;
        });
    }
};

// Our download of a content set announced on opentracker, run by the manager thread.
class SwarmInterop : public StorageWorld {
  protected:
    OpentrackerPeer tracker;
    SwarmContent set;
    ManagerMemberStruct *member = nullptr;
    BaseStruct *download = nullptr;
    StateLog log;

    void SetUp() override
    {
        ASSERT_EQ(Transport_Startup(), 1);
        StorageWorld::SetUp();
        ASSERT_TRUE(tracker.Start({}));
        ASSERT_TRUE(set.Make(kContentSize, kPieceLength, {tracker.Announce()}));
        tracker.Stop();
        ASSERT_TRUE(tracker.Start({set.infoHashHex}, tracker.port));
    }
    void TearDown() override
    {
        if (member) {
            Base_SetActive(download, 0);
            log.WaitFor({BASE_STATE_PAUSED, BASE_STATE_FAILURE}, 20000);
            Manager_CloseMember(member, manager);
            Manager_ReleaseMember(manager, &member);
            Manager_SetActive(manager, 0);
        }
        StorageWorld::TearDown();
        Transport_Cleanup();
    }
    // Loads the metainfo into a download of the manager and starts both.
    void Start()
    {
        static const uint8_t loopback[4] = {127, 0, 0, 1};
        Manager_SetListenIP(manager, loopback);
        ASSERT_TRUE(AddMetainfoMember(set.torrent, &member, &download)) << StorageAlerts();
        BitBaseStruct *swarm = nullptr;
        Base_GetBitBase(download, &swarm);
        BitBase_SetDebug(swarm, 1);
        Base_SetStateCallback(download, &log, StateLog::OnState);
        Base_SetActive(download, 1);
        ASSERT_EQ(Manager_SetActive(manager, 1), 1);
    }
    // Our download over a complete copy of the data: it checks it and seeds.
    void StartSeeding()
    {
        std::filesystem::create_directories(out);
        std::filesystem::copy_file(set.DataPath(), out / set.name);
        Start();
        ASSERT_TRUE(log.WaitFor({BASE_STATE_SEEDING}, kDoneMs)) << StorageAlerts().substr(0, 4000);
    }
    // The port our listener is bound to (the configured one is 0: any).
    int OurPort()
    {
        uint32_t port = 0;
        Manager_GetLocalAddress(manager, &port);
        return static_cast<int>(port);
    }
    ContentStruct *Content()
    {
        ContentStruct *loaded = nullptr;
        Base_GetContent(download, &loaded);
        return loaded;
    }
    void ExpectComplete()
    {
        EXPECT_TRUE(log.WaitFor({BASE_STATE_COMPLETE, BASE_STATE_SEEDING}, kDoneMs)) << StorageAlerts().substr(0, 4000);
        EXPECT_TRUE(set.Matches(out.string() + "/" + set.name));
    }
};

// libtorrent as a seed we download from, or as a leecher of our seed, over each
// transport and encryption policy; the other side names the link it saw.
struct LinkCase {
    const char *name;
    bool weSeed;
    const char *transport;
    const char *encryption;
    const char *level;
    const char *expectedLink; // transport/cipher as libtorrent reports our connection
};

class SwarmInteropLibtorrent : public SwarmInterop, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(SwarmInteropLibtorrent, WholeVerifiedContentOverTheLink)
{
    const LinkCase &c = GetParam();
    LibtorrentOptions other;
    other.address = "127.0.0.2";
    other.transport = c.transport;
    other.encryption = c.encryption;
    other.level = c.level;
    LibtorrentSwarmPeer peer;
    if (!c.weSeed) {
        ASSERT_TRUE(peer.Start(set, other));
        ASSERT_TRUE(tracker.WaitForSeeders(set.infoHashHex, 1, 10000));
        Start();
        ExpectComplete();
        std::string end = peer.Finish();
        EXPECT_NE(end.find("127.0.0.1:"), std::string::npos) << end;
        EXPECT_NE(end.find(std::string("/") + c.expectedLink), std::string::npos) << end;
        return;
    }
    StartSeeding();
    other.role = "leech";
    other.connect = {"127.0.0.1:" + std::to_string(OurPort())};
    ASSERT_TRUE(peer.Start(set, other));
    std::string done = peer.WaitForDone(kDoneMs);
    ASSERT_FALSE(done.empty()) << "libtorrent did not complete";
    EXPECT_NE(done.find("127.0.0.1:" + std::to_string(OurPort()) + "/" + c.expectedLink), std::string::npos) << done;
    EXPECT_TRUE(set.Matches(peer.folder + "/" + set.name));
}

const LinkCase kLinkCases[] = {
    {"FromSeedTcpPlain", false, "tcp", "disabled", "both", "tcp/plain"},
    {"FromSeedTcpEnabled", false, "tcp", "enabled", "both", "tcp/plain"},
    {"FromSeedTcpForcedRc4", false, "tcp", "forced", "rc4", "tcp/rc4"},
    {"FromSeedUtpPlain", false, "utp", "disabled", "both", "utp/plain"},
    {"FromSeedUtpEnabled", false, "utp", "enabled", "both", "utp/plain"},
    {"FromSeedUtpForcedRc4", false, "utp", "forced", "rc4", "utp/rc4"},
    {"ToLeecherTcpPlain", true, "tcp", "disabled", "both", "tcp/plain"},
    {"ToLeecherTcpEnabled", true, "tcp", "enabled", "both", "tcp/plain"},
    {"ToLeecherTcpForcedRc4", true, "tcp", "forced", "rc4", "tcp/rc4"},
    {"ToLeecherUtpPlain", true, "utp", "disabled", "both", "utp/plain"},
    {"ToLeecherUtpEnabled", true, "utp", "enabled", "both", "utp/plain"},
    {"ToLeecherUtpForcedRc4", true, "utp", "forced", "rc4", "utp/rc4"},
};

INSTANTIATE_TEST_SUITE_P(Links, SwarmInteropLibtorrent, ::testing::ValuesIn(kLinkCases),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(SwarmInterop, DownloadsFromATransmissionSeed)
{
    TransmissionSeed seeder;
    ASSERT_TRUE(seeder.Start(set, "127.0.0.2", 1, true));
    ASSERT_TRUE(tracker.WaitForSeeders(set.infoHashHex, 1, 20000));
    Start();
    ExpectComplete();
}

// aria2c finds our seed through the tracker and takes the whole set from it (it sends
// its bit field again while it downloads).
TEST_F(SwarmInterop, Aria2LeechesFromOurSeed)
{
    StartSeeding();
    ASSERT_TRUE(tracker.WaitForSeeders(set.infoHashHex, 1, 20000));
    Aria2Leech aria;
    ASSERT_TRUE(aria.Start(set, "127.0.0.3"));
    EXPECT_TRUE(aria.WaitForComplete(kDoneMs)) << aria.Log();
    EXPECT_TRUE(set.Matches(aria.Output(set)));
}

// A seed serving a changed byte in every piece: its pieces fail the check. A sound
// seed joins once the first has failed, the pieces are fetched again, and the
// download completes.
TEST_F(SwarmInterop, CorruptPiecesAreFetchedAgain)
{
    std::vector<int64_t> offsets;
    for (int64_t at = 100; at < set.size; at += kPieceLength)
        offsets.push_back(at);
    LibtorrentOptions bad;
    bad.role = "corrupt";
    bad.address = "127.0.0.4";
    bad.encryption = "disabled";
    bad.transport = "both";
    bad.folder = set.dir.path + "/corrupt";
    ASSERT_TRUE(set.WriteCorruptCopy(bad.folder, offsets));
    LibtorrentSwarmPeer corrupt;
    ASSERT_TRUE(corrupt.Start(set, bad));
    ASSERT_TRUE(tracker.WaitForSeeders(set.infoHashHex, 1, 10000));
    Start();
    int32_t failed = 0;
    for (int waited = 0; failed == 0 && waited < kDoneMs; waited += 20) {
        Content_GetFailedPieceCount(Content(), &failed);
        poll(nullptr, 0, 20);
    }
    ASSERT_GT(failed, 0) << "no piece from the corrupt seed failed its check";
    LibtorrentOptions good;
    good.encryption = "disabled";
    good.transport = "both";
    LibtorrentSwarmPeer sound;
    ASSERT_TRUE(sound.Start(set, good));
    ExpectComplete();
    BitBaseStruct *swarm = nullptr;
    Base_GetBitBase(download, &swarm);
    uint64_t totals[5] = {};
    BitBase_GetTotals(swarm, totals);
    EXPECT_GT(totals[3], 0u) << "no corrupt piece counted";
}

// nginx (a reliable source) and a libtorrent seed, each held to a rate at which
// neither finishes alone, fill one download together.
TEST_F(SwarmInterop, HttpSourcesAndPeersShareOneDownload)
{
    NginxPeer nginx;
    ASSERT_TRUE(nginx.Start("    location /one/ { limit_rate 40k; }\n"));
    std::string base = "http://127.0.0.1:" + std::to_string(nginx.port) + "/one/";
    ASSERT_TRUE(set.Make(kContentSize, kPieceLength, {tracker.Announce()}, {base}));
    nginx.dir.Write("www/one/" + set.name, "");
    ASSERT_EQ(std::system(("cp '" + set.DataPath() + "' '" + nginx.Root() + "/one/'").c_str()), 0);
    LibtorrentOptions seed;
    seed.encryption = "disabled";
    seed.transport = "both";
    seed.uploadLimit = 400000;
    LibtorrentSwarmPeer seeder;
    ASSERT_TRUE(seeder.Start(set, seed));
    ASSERT_TRUE(tracker.WaitForSeeders(set.infoHashHex, 1, 10000));
    Start();
    ExpectComplete();
    WebBaseStruct *web = nullptr;
    Base_GetWebBase(download, &web);
    uint64_t received = 0, sent = 0, passed = 0, failed = 0, discarded = 0;
    WebBase_GetTotals(web, &received, &sent, &passed, &failed, &discarded);
    BitBaseStruct *swarm = nullptr;
    Base_GetBitBase(download, &swarm);
    uint64_t totals[5] = {};
    BitBase_GetTotals(swarm, totals);
    EXPECT_GT(received, 0u) << "nothing came over HTTP";
    EXPECT_GT(totals[0], 0u) << "nothing came from the peer";
}

} // namespace
