// The BitTorrent swarm of one download: admitting peers (hand-over, duplicates,
// limits, blocked addresses), the member walks and reaping.
#include "base/bitbase.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/alert.h"
#include "base/bitpeer.h"
#include "base/iplist.h"
#include "base/trnsport.h"
#include "net/socket.h"
#include "runtime/ozul-str.h"
#include "support/log_capture.h"
#include "support/memory_transport.h"
#include "support/test_download.h"

namespace {

// A download of 8 pieces and its swarm; peers ride on in-memory transports whose
// recorded remote address is the peer's address.
struct SwarmWorld {
    // Members are destroyed in reverse order of declaration, so this vector, declared first, goes
    // last. The download can then tear down its swarm and peers while the pairs below their
    // transports still exist; moving this line under download would reverse that.
    std::vector<std::unique_ptr<MemoryTransportPair>> pairs; // outlive the download's peers
    // The piece length is 16384 and the total 131072 bytes, which makes the 8 pieces.
    TestDownload download{16384, 8 * 16384};
    BitBaseStruct *swarm = nullptr;
    IPListStruct *addresses = nullptr;

    SwarmWorld()
    {
        // Both pointers are looked up once from the download and not released here, so they must
        // not be used after it is gone.
        Base_GetBitBase(download.download, &swarm);
        Base_GetIpList(download.download, &addresses);
    }

    // A peer on a fresh pair; the peer owns the swarm side's transport.
    BitPeerStruct *Peer(const std::string &address, int32_t port, int incoming = 0)
    {
        // The new pair stays in the vector even when the swarm refuses the peer, so a test that
        // gets a refusal has to destroy that peer before the world ends.
        pairs.push_back(std::make_unique<MemoryTransportPair>());
        TransportStruct *transport = pairs.back()->Give(pairs.back()->a);
        auto *socket = static_cast<SocketStruct *>(transport->socket);
        inet_pton(AF_INET, address.c_str(), socket->address);
        socket->port = static_cast<uint32_t>(port);
        // The direction is recorded twice, here on the socket and below on the peer. Keep the two
        // equal, and likewise the address and port, which also go to both.
        socket->incoming = incoming;
        BitPeerStruct *peer = nullptr;
        BitPeer_Create(&peer);
        BitPeer_SetTransportObject(peer, pairs.back()->Give(pairs.back()->a));
        BitPeer_OpenLog(peer, socket->address, port);
        peer->incoming = incoming;
        return peer;
    }

    // Returns the members as "address:port" in list order. The walk runs until the swarm reports
    // no more members, and by then it holds none of them; a member still held would survive the
    // reaps that the tests count on.
    std::vector<std::string> Walk()
    {
        std::vector<std::string> seen;
        BitBaseMemberStruct *member = nullptr;
        for (int more = BitBase_GetFirstMember(swarm, &member); more; more = BitBase_GetNextMember(swarm, &member)) {
            char text[32];
            String_Format(text, sizeof text, "%ipv4:%d", member->address, member->port);
            seen.push_back(text);
        }
        return seen;
    }

    // Looks up the candidate entry for exactly this address and port. An address that is not
    // listed gives 0, so the result alone does not show that an entry exists.
    int32_t EntryState(const std::string &address, int32_t port)
    {
        uint8_t bytes[4] = {};
        inet_pton(AF_INET, address.c_str(), bytes);
        IPListMemberStruct *entry = nullptr;
        int32_t state = 0;
        if (IPList_Find(addresses, &entry, IPLIST_KIND_PEER, bytes, port))
            IPList_GetMemberState(entry, &state);
        return state;
    }
};

// Follows three peers through admission, counting and removal. Admission puts the newest member at
// the front, which is why the expected walks read backwards from the order of the calls.
TEST(BitBaseMembers, HandedOverPeersJoinNewestFirstWithTheirDirectionAndAddress)
{
    SwarmWorld world;
    ASSERT_EQ(BitBase_AddPeer(world.swarm, world.Peer("127.0.0.2", 6881)), 1);
    ASSERT_EQ(BitBase_AddPeer(world.swarm, world.Peer("127.0.0.3", 6882, 1)), 1);
    ASSERT_EQ(BitBase_AddPeer(world.swarm, world.Peer("127.0.0.4", 6883)), 1);
    EXPECT_EQ(world.Walk(), (std::vector<std::string>{"127.0.0.4:6883", "127.0.0.3:6882", "127.0.0.2:6881"}));

    // Only the peer on 6882 was made with incoming set to 1, hence one in and two out.
    uint64_t in = 0, out = 0;
    BitBase_GetConnectionCounts(world.swarm, &in, &out);
    EXPECT_EQ(in, 1u);
    EXPECT_EQ(out, 2u);
    // None of the three peers has been given a state since its creation, and a peer like that
    // counts as connecting.
    int32_t connecting = 0;
    BitBase_CountConnecting(world.swarm, &connecting);
    EXPECT_EQ(connecting, 3);
    // An address we had not heard of joins the candidate list as pending.
    EXPECT_EQ(world.EntryState("127.0.0.3", 6882), IPLIST_STATE_PENDING);
    // The address came in with a connection and from no other source, so its entry carries the
    // swarm as its source.
    IPListMemberStruct *entry = nullptr;
    uint8_t bytes[4] = {127, 0, 0, 3};
    ASSERT_EQ(IPList_Find(world.addresses, &entry, IPLIST_KIND_PEER, bytes, 6882), 1);
    EXPECT_EQ(entry->source, IPLIST_SOURCE_SWARM);

    // A walk that stops early holds its member until released; a removed member
    // then leaves the list at the next reap.
    BitBaseMemberStruct *member = nullptr;
    BitBase_GetFirstMember(world.swarm, &member);
    BitBase_RemoveMember(world.swarm, member);
    BitBase_ReapMembers(world.swarm, 0);
    int32_t count = 0;
    BitBase_GetMemberCount(world.swarm, &count);
    EXPECT_EQ(count, 3);
    BitBase_ReleaseMember(world.swarm, &member);
    BitBase_ReapMembers(world.swarm, 0);
    BitBase_GetMemberCount(world.swarm, &count);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(world.Walk(), (std::vector<std::string>{"127.0.0.3:6882", "127.0.0.2:6881"}));
}

// The member is removed and released before the reap, so no hold can be what keeps it. The waiting
// mark on its transport is the only difference between the reap that leaves 1 member and the one
// that leaves 0.
TEST(BitBaseMembers, ATransportInTheReadinessWaitIsNotFreed)
{
    SwarmWorld world;
    BitPeerStruct *peer = world.Peer("127.0.0.2", 6881);
    ASSERT_EQ(BitBase_AddPeer(world.swarm, peer), 1);
    BitBaseMemberStruct *member = nullptr;
    BitBase_GetFirstMember(world.swarm, &member);
    BitBase_RemoveMember(world.swarm, member);
    BitBase_ReleaseMember(world.swarm, &member);
    Transport_SetWaiting(peer->transport);
    BitBase_ReapMembers(world.swarm, 0);
    int32_t count = 0;
    BitBase_GetMemberCount(world.swarm, &count);
    EXPECT_EQ(count, 1);
    // The peer can still be used here because the reap above skipped it. After the next reap it
    // must not be touched.
    Transport_SetReady(peer->transport);
    BitBase_ReapMembers(world.swarm, 0);
    BitBase_GetMemberCount(world.swarm, &count);
    EXPECT_EQ(count, 0);
}

struct DuplicateCase {
    const char *name;
    uint8_t firstState;
    int admitted;        // the second connection from the same address
    const char *walk;    // members after it, newest first, by port
    const char *alert;
};

class BitBaseDuplicate : public ::testing::TestWithParam<DuplicateCase> {};

// The two peers share an address but use ports 6881 and 7000, so the swarm has to match them by
// address alone.
TEST_P(BitBaseDuplicate, SecondConnectionFromOneAddress)
{
    const DuplicateCase &c = GetParam();
    LogCapture capture;
    Alert_Create();
    {
        // The inner scope ends the swarm and its peers before Alert_Destroy, so alerts are still
        // up during their teardown.
        SwarmWorld world;
        BitPeerStruct *first = world.Peer("127.0.0.2", 6881);
        ASSERT_EQ(BitBase_AddPeer(world.swarm, first), 1);
        BitPeer_SetState(first, c.firstState);
        BitPeerStruct *second = world.Peer("127.0.0.2", 7000);
        int admitted = BitBase_AddPeer(world.swarm, second);
        EXPECT_EQ(admitted, c.admitted);
        // A refused peer still belongs to the caller, while an admitted one belongs to the swarm
        // and must not be destroyed here.
        if (!admitted)
            BitPeer_Destroy(&second);
        std::string walk;
        for (const std::string &m : world.Walk())
            walk += m.substr(m.find(':') + 1) + " ";
        EXPECT_EQ(walk, c.walk);
    }
    Alert_Destroy();
    EXPECT_TRUE(LogCapture::Contains(c.alert)) << LogCapture::Text();
}

// Only a first connection still in Contact gives way to the newcomer. It is missing from the walk
// at once, although the test runs no reap.
INSTANTIATE_TEST_SUITE_P(
    States, BitBaseDuplicate,
    ::testing::Values(
        DuplicateCase{"StillConnecting", BITPEER_STATE_CONTACT, 1, "7000 ",
                      "Overriding existing connection [127.0.0.2:7000] [1:Contact]"},
        DuplicateCase{"Negotiating", BITPEER_STATE_NEGOTIATE, 0, "6881 ",
                      "Already connected [127.0.0.2:7000] [6:Negotiate]"},
        DuplicateCase{"Good", BITPEER_STATE_GOOD, 0, "6881 ", "Already connected [127.0.0.2:7000] [7:Good]"},
        DuplicateCase{"Select", BITPEER_STATE_SELECT, 0, "6881 ", "Already connected [127.0.0.2:7000] [4:Select]"}),
    [](const ::testing::TestParamInfo<DuplicateCase> &c) { return std::string(c.param.name); });

// One extra peer is offered three times and refused each time for a different reason. A refusal
// leaves it usable, so it is destroyed just once, at the end.
TEST(BitBaseMembers, RefusedAtTheHardLimitAndForBlockedOrFilteredAddresses)
{
    LogCapture capture;
    Alert_Create();
    {
        SwarmWorld world;
        // With a limit of 1 the first peer still fits. The second finds 1 member against a limit
        // of 1, and reaching the limit is enough to refuse, hence "1 >= 1".
        BitBase_SetMaxPeers(world.swarm, 1);
        ASSERT_EQ(BitBase_AddPeer(world.swarm, world.Peer("127.0.0.2", 6881)), 1);
        BitPeerStruct *extra = world.Peer("127.0.0.3", 6881);
        EXPECT_EQ(BitBase_AddPeer(world.swarm, extra), 0);
        EXPECT_TRUE(LogCapture::Contains("Too many connected peers (1 >= 1)"));
        BitBase_SetMaxPeers(world.swarm, 0); // no limit
        // The limit is off by now, so the state of the candidate entry is what refuses the peer.
        // The entry has the same address and port as the extra peer.
        for (int32_t state : {IPLIST_STATE_FILTERED, IPLIST_STATE_REFUSED}) {
            uint8_t bytes[4] = {127, 0, 0, 3};
            IPListMemberStruct *entry = nullptr;
            IPList_Add(world.addresses, &entry, bytes, 6881);
            IPList_SetMemberState(world.addresses, entry, state);
            EXPECT_EQ(BitBase_AddPeer(world.swarm, extra), 0);
            EXPECT_TRUE(LogCapture::Contains("This peer has been blocked or filtered"));
        }
        BitPeer_Destroy(&extra);
        // The three refusals left nothing behind: the first peer is still the only member.
        int32_t count = 0;
        BitBase_GetMemberCount(world.swarm, &count);
        EXPECT_EQ(count, 1);
    }
    Alert_Destroy();
}

} // namespace
