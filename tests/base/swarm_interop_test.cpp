// The swarm against BitTorrent clients no one here wrote. First the counterparts
// against each other, so a failure later on is the engine's and not the harness's:
// every pairing the engine's own cases rely on moves a whole content set, checked
// byte for byte, with the connection kind each side reports.
#include <gtest/gtest.h>

#include <string>

#include "support/swarm_peers.h"

namespace {

constexpr int64_t kContentSize = 3 * 1024 * 1024 + 12345;
constexpr int32_t kPieceLength = 256 * 1024;
constexpr int kDoneMs = 60000;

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
    leech.seconds = 90;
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
