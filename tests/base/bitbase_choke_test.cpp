// Choke rounds, interest, availability counts and seed mode of the BitTorrent swarm,
// on the virtual clock, with Good peers over in-memory transports.
#include "base/bitbase.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/alert.h"
#include "base/bitpeer.h"
#include "base/iplist.h"
#include "base/trnsport.h"
#include "net/socket.h"
#include "platform/kernel.h"
#include "runtime/random.h"
#include "runtime/thread.h"
#include "support/log_capture.h"
#include "support/memory_transport.h"
#include "support/test_download.h"

namespace {

constexpr int64_t kSecond = 1000000000ll;

struct VirtualClock {
    // Starts a day on, so that a case's "unchoked so long ago" is a time after boot
    // even on a machine that has just started.
    VirtualClock()
    {
        PlatformTest_ClockInstall(-1);
        Advance(86400);
    }
    ~VirtualClock() { PlatformTest_ClockRemove(); }
    void Advance(double seconds) { PlatformTest_ClockAdvance(static_cast<int64_t>(seconds * kSecond)); }
};

// What a test peer looks like to the swarm.
struct PeerSpec {
    bool interested = true;
    const char *remoteHave = "........";
    bool unchoked = false;     // we unchoke it before the round
    double unchokedAgo = 0;    // seconds before the round we last unchoked it; 0 never
};

struct ChokeWorld {
    VirtualClock clock;
    std::vector<std::unique_ptr<MemoryTransportPair>> pairs;
    TestDownload download{16384, 8 * 16384};
    BitBaseStruct *swarm = nullptr;
    std::vector<BitPeerStruct *> peers; // in the order added: the walk visits the last first

    explicit ChokeWorld(const char *weHave = "********")
    {
        Base_GetBitBase(download.download, &swarm);
        TestBits_Fill(download.Have(), weHave);
        BitBase_SetActive(swarm, 1);
    }
    // Off before the download winds down, so that its last passes dial nobody (failed
    // peers' addresses are due for a retry at once).
    ~ChokeWorld() { BitBase_SetActive(swarm, 0); }

    BitPeerStruct *Add(const PeerSpec &spec)
    {
        pairs.push_back(std::make_unique<MemoryTransportPair>());
        MemoryTransportEnd &end = pairs.back()->a;
        auto *socket = static_cast<SocketStruct *>(end.transport->socket);
        std::string address = "127.0.1." + std::to_string(peers.size() + 1);
        inet_pton(AF_INET, address.c_str(), socket->address);
        socket->port = 6881;
        BitPeerStruct *peer = nullptr;
        BitPeer_Create(&peer);
        BitPeer_OpenLog(peer, socket->address, 6881);
        BitPeer_SetTransportObject(peer, pairs.back()->Give(end));
        EXPECT_EQ(BitBase_AddPeer(swarm, peer), 1);
        BitPeer_SetState(peer, BITPEER_STATE_GOOD);
        TestBits_Fill(peer->remoteHave, spec.remoteHave);
        BitField_Copy(peer->remoteLacks, download.Have());
        BitField_Except(peer->remoteLacks, peer->remoteHave);
        peer->remoteInterested = spec.interested ? 1 : 0;
        if (spec.unchoked)
            BitPeer_SendChokeState(peer, 1);
        peer->ourUnchokeTime = spec.unchokedAgo > 0 ? Time_GetSeconds() - spec.unchokedAgo : 0;
        peers.push_back(peer);
        return peer;
    }

    // The download's generator seeded so that the round's random pick is the first
    // candidate met (the newest), whatever the generator's sequence is.
    void PickNewestCandidate(int32_t candidates)
    {
        RandomStruct *random = nullptr, *twin = nullptr;
        Base_GetRandom(download.download, &random);
        Random_Create(&twin);
        for (uint32_t seed = 1;; seed++) {
            Random_Seed(twin, seed);
            if (Random_Next(twin) % static_cast<uint32_t>(candidates) == 0) {
                Random_Seed(random, seed);
                break;
            }
        }
        Random_Destroy(&twin);
    }

    // "U" for each peer we leave unchoked, "c" for each we choke, in the order added.
    std::string Unchoked()
    {
        std::string text;
        for (BitPeerStruct *peer : peers)
            text += peer->weChoke ? 'c' : 'U';
        return text;
    }

    void Round()
    {
        clock.Advance(30);
        BitBase_EvaluateChoke(swarm);
    }
};

struct ChokeCase {
    const char *name;
    const char *weHave;
    std::vector<PeerSpec> peers;
    const char *unchoked; // after one round, in the order added
};

class BitBaseChokeRound : public ::testing::TestWithParam<ChokeCase> {};

TEST_P(BitBaseChokeRound, UnchokesByMeritAndOneAtRandom)
{
    const ChokeCase &c = GetParam();
    ChokeWorld world(c.weHave);
    int32_t candidates = 0;
    for (const PeerSpec &spec : c.peers) {
        world.Add(spec);
        candidates += spec.interested && std::string(spec.remoteHave) != "********";
    }
    world.PickNewestCandidate(candidates);
    world.Round();
    EXPECT_EQ(world.Unchoked(), c.unchoked);
}

std::vector<PeerSpec> Equal(int n, PeerSpec spec = {})
{
    return std::vector<PeerSpec>(static_cast<size_t>(n), spec);
}

std::vector<PeerSpec> SeedingRecency()
{
    // The oldest member was never unchoked; the others were, the newest most recently.
    std::vector<PeerSpec> peers{PeerSpec{}};
    for (int i = 1; i < 12; i++)
        peers.push_back(PeerSpec{true, "........", false, 1000.0 - i});
    return peers;
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, BitBaseChokeRound,
    ::testing::Values(
        // Not interested, or holding everything: never candidates, and choked when unchoked.
        ChokeCase{"OneCandidateTakesTheRandomSlot", "****....",
                  {PeerSpec{false, "........", true}, PeerSpec{true, "********", true}, PeerSpec{}},
                  "ccU"},
        // The pick is the newest; of the other eleven the ten met first win (ties keep holders).
        ChokeCase{"TwelveEqualWhileDownloadingLeaveTheOldestChoked", "****....", Equal(12), "cUUUUUUUUUUU"},
        // Seeding: the one never unchoked replaces the most recent holder, which is the
        // newest not picked (member 11, as member 12 took the random slot).
        ChokeCase{"SeedingPrefersPeersUnchokedLongestAgo", "********", SeedingRecency(), "UUUUUUUUUUcU"},
        ChokeCase{"NeedsNothingFromUsStaysChoked", "****....",
                  {PeerSpec{true, "****...."}, PeerSpec{true, "***....."}}, "cU"}),
    [](const ::testing::TestParamInfo<ChokeCase> &c) { return std::string(c.param.name); });

TEST(BitBaseChoke, RoundsComeEveryThirtySecondsAndSendTheMessages)
{
    ChokeWorld world("****....");
    world.Add(PeerSpec{});
    world.Add(PeerSpec{false, "........", true});
    // The first round comes at once.
    BitBase_EvaluateChoke(world.swarm);
    EXPECT_EQ(world.Unchoked(), "Uc");
    // Choke (id 0) went to the peer that is not interested, Unchoke (id 1) to the other.
    for (BitPeerStruct *peer : world.peers)
        BitPeer_Flush(peer);
    std::string toIdle = world.pairs[1]->Drain(world.pairs[1]->b);
    std::string toFirst = world.pairs[0]->Drain(world.pairs[0]->b);
    EXPECT_EQ(toIdle, std::string("\0\0\0\1\1\0\0\0\1\0", 10));
    EXPECT_EQ(toFirst, std::string("\0\0\0\1\1", 5));
    int32_t unchoked = 0;
    BitBase_CountUnchoked(world.swarm, &unchoked);
    EXPECT_EQ(unchoked, 1);
    // Interest lost: the round 30 s after the last chokes it, nothing before.
    world.peers[0]->remoteInterested = 0;
    world.clock.Advance(29);
    BitBase_EvaluateChoke(world.swarm);
    EXPECT_EQ(world.Unchoked(), "Uc");
    world.clock.Advance(1);
    BitBase_EvaluateChoke(world.swarm);
    EXPECT_EQ(world.Unchoked(), "cc");
}

// Between rounds an interested remote is unchoked at once while fewer members are
// unchoked than there are regular slots.
TEST(BitBaseChoke, InterestedRemoteIsUnchokedAtOnceOnlyWhileARegularSlotIsFree)
{
    ChokeWorld world("****....");
    for (int i = 0; i < 12; i++)
        world.Add(PeerSpec{false, "........", i < 10});
    const std::string interested("\0\0\0\1\2", 5);
    auto send = [&](int i) {
        return BitPeer_HandleMessage(world.peers[static_cast<size_t>(i)],
                                     reinterpret_cast<const uint8_t *>(interested.data()), 5);
    };
    EXPECT_EQ(send(10), 1);
    EXPECT_EQ(world.Unchoked(), "UUUUUUUUUUcc");
    BitPeer_SendChokeState(world.peers[0], 0);
    EXPECT_EQ(send(11), 1);
    EXPECT_EQ(world.Unchoked(), "cUUUUUUUUUcU");
    // With the setting off nobody is unchoked before the next round.
    world.swarm->unchokeOnInterest = 0;
    BitPeer_SendChokeState(world.peers[1], 0);
    EXPECT_EQ(send(10), 1);
    EXPECT_EQ(world.Unchoked(), "ccUUUUUUUUcU");
}

// Keep-alives are checked once per interval: a Good peer idle for the interval gets
// one, a peer idle for three intervals is closed as failed.
TEST(BitBaseKeepAlive, SentAfterAnIdleIntervalAndClosedAfterThree)
{
    ChokeWorld world("****....");
    BitPeerStruct *quiet = world.Add(PeerSpec{});
    BitPeerStruct *busy = world.Add(PeerSpec{});
    BitBase_KeepAlive(world.swarm); // the first check comes at once and finds nobody idle
    for (BitPeerStruct *peer : world.peers)
        peer->lastMessageTime = Time_GetSeconds();
    auto wire = [&](size_t i) {
        BitPeer_Flush(world.peers[i]);
        return world.pairs[i]->Drain(world.pairs[i]->b);
    };
    world.clock.Advance(119);
    BitBase_KeepAlive(world.swarm);
    EXPECT_EQ(wire(0), "");
    world.clock.Advance(1);
    BitBase_KeepAlive(world.swarm);
    EXPECT_EQ(wire(0), std::string(4, '\0'));
    for (int i = 0; i < 2; i++) {
        busy->lastMessageTime = Time_GetSeconds();
        world.clock.Advance(120);
        BitBase_KeepAlive(world.swarm);
    }
    EXPECT_EQ(BitPeer_GetState(quiet), BITPEER_STATE_FAILURE);
    EXPECT_EQ(BitPeer_GetState(busy), BITPEER_STATE_GOOD);
}

TEST(BitBaseAvailability, ScarcityCountsHoldersAndHalvesPastTheCap)
{
    ChokeWorld world("........");
    world.Add(PeerSpec{true, "*.*....."});
    world.Add(PeerSpec{true, "**......"});
    world.Add(PeerSpec{true, "........"});
    std::vector<uint8_t> counts(8);
    ASSERT_EQ(BitBase_Scarcity(world.swarm, counts.data(), 8), 1);
    EXPECT_EQ(counts, (std::vector<uint8_t>{2, 1, 1, 0, 0, 0, 0, 0}));
    // The swarm is one of the download's availability sources (the picker's view).
    std::vector<uint8_t> picker(8);
    Base_GetAvailability(world.download.download, picker.data(), 8);
    EXPECT_EQ(picker, counts);
    // A size mismatch fails the count.
    EXPECT_EQ(BitBase_Scarcity(world.swarm, counts.data(), 7), 0);

    int32_t available = 0;
    BitBase_GetSwarmBitField(world.swarm, &available);
    EXPECT_EQ(available, 3);
    {
        LogCapture capture;
        BitBase_PrintStatus(world.swarm);
        EXPECT_TRUE(LogCapture::Contains("Unmapped:     0/    3 = D:   0/   0 U:   0/   0 [  3/  0]\n"))
            << LogCapture::Text();
    }
    std::vector<int32_t> have(8), fetch(8);
    ASSERT_EQ(BitBase_Density(world.swarm, 8, have.data(), fetch.data()), 1);
    EXPECT_EQ(have, (std::vector<int32_t>{2, 1, 1, 0, 0, 0, 0, 0})) << "each holder counts";
    EXPECT_EQ(BitBase_Density(world.swarm, 9, have.data(), fetch.data()), 0);
}

TEST(BitBaseAvailability, ThreeHundredSeedsNeverOverflowAByte)
{
    ChokeWorld world("........");
    for (int i = 0; i < 300; i++) {
        BitPeerStruct *peer = nullptr;
        BitPeer_Create(&peer);
        TransportStruct *transport = nullptr;
        Transport_Create(&transport);
        Transport_SetType(transport, TRANSPORT_NORMAL, 0);
        auto *socket = static_cast<SocketStruct *>(transport->socket);
        uint8_t address[4] = {10, 1, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250 + 1)};
        std::memcpy(socket->address, address, 4);
        socket->port = 6881;
        BitPeer_SetTransportObject(peer, transport);
        BitPeer_OpenLog(peer, address, 6881);
        ASSERT_EQ(BitBase_AddPeer(world.swarm, peer), 1);
        TestBits_Fill(peer->remoteHave, "********");
    }
    std::vector<uint8_t> counts(8);
    ASSERT_EQ(BitBase_Scarcity(world.swarm, counts.data(), 8), 1);
    // 251 halves to 125; 49 more seeds make 174.
    EXPECT_EQ(counts, std::vector<uint8_t>(8, 174));
}

struct SeedCase {
    const char *name;
    int seedMode;
    int downloadStopped;
    const char *log;
};

class BitBaseSeedMode : public ::testing::TestWithParam<SeedCase> {};

TEST_P(BitBaseSeedMode, CompletionIsActedOnOncePerActivation)
{
    const SeedCase &c = GetParam();
    LogCapture capture;
    Alert_Create();
    {
        ChokeWorld world("********");
        BitBase_SetSeedMode(world.swarm, c.seedMode);
        BitPeerStruct *seed = world.Add(PeerSpec{false, "********"});
        BitPeerStruct *leecher = world.Add(PeerSpec{true, "**......"});
        leecher->weInterested = 1;
        Base_SetActive(world.download.download, 1);
        // Not yet complete in the download's eyes: nothing happens.
        EXPECT_EQ(BitBase_CheckSeedMode(world.swarm), 1);
        EXPECT_EQ(world.swarm->seedModeEntered, 0);
        world.download.download->completeSince = Time_GetSeconds();
        EXPECT_EQ(BitBase_CheckSeedMode(world.swarm), c.downloadStopped ? 0 : 1);
        EXPECT_EQ(world.swarm->seedModeEntered, 1);
        // Closed, not failed: its address is not tried again.
        EXPECT_EQ(BitPeer_GetState(seed), BITPEER_STATE_CLOSE);
        IPListStruct *addresses = nullptr;
        Base_GetIpList(world.download.download, &addresses);
        IPListMemberStruct *entry = nullptr;
        ASSERT_EQ(IPList_Find(addresses, &entry, IPLIST_KIND_PEER, seed->remoteAddress, 6881), 1);
        EXPECT_EQ(entry->state, IPLIST_STATE_CLOSED);
        EXPECT_EQ(world.download.download->active, c.downloadStopped ? 0 : 1);
        EXPECT_EQ(leecher->weInterested, c.downloadStopped ? 1 : 0);
        // Once per activation.
        EXPECT_EQ(BitBase_CheckSeedMode(world.swarm), 1);
    }
    Alert_Destroy();
    EXPECT_TRUE(LogCapture::Contains(c.log));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BitBaseSeedMode,
    ::testing::Values(SeedCase{"StaysAsSeed", 1, 0, "Active as pure content source (seed mode)."},
                      SeedCase{"StopsTheDownload", 0, 1, "Seed mode disabled, shutting down transfer."}),
    [](const ::testing::TestParamInfo<SeedCase> &c) { return std::string(c.param.name); });

} // namespace
