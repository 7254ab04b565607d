// The swarm's outbound side and the per-peer step: connect pacing under the interval
// and the engine-wide limits, the fallback order of connection types and transport
// kinds, the time-outs on the virtual clock, and an accepted connection handed over
// and driven through its handshake over a loopback socket.
#include "base/bitbase.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/alert.h"
#include "base/base.h"
#include "base/bitpeer.h"
#include "base/content.h"
#include "base/iplist.h"
#include "base/manager.h"
#include "base/slice.h"
#include "base/trnsport.h"
#include "platform/kernel.h"
#include "runtime/ozul-str.h"
#include "runtime/thread.h"
#include "support/log_capture.h"

namespace {

constexpr int64_t kSecond = 1000000000ll;

// An engine with one download of 8 pieces (no hashes), its swarm active, on the
// virtual clock. The download is a member of the manager, so the manager's counts
// over all downloads include it.
class SwarmEngine : public ::testing::Test {
  protected:
    ManagerStruct *manager = nullptr;
    ManagerMemberStruct *member = nullptr;
    BaseStruct *download = nullptr;
    BitBaseStruct *swarm = nullptr;
    IPListStruct *addresses = nullptr;
    ContentStruct *content = nullptr;
    LogCapture capture;

    void SetUp() override
    {
        ASSERT_EQ(Transport_Startup(), 1);
        PlatformTest_ClockInstall(-1);
        Alert_Create();
        Manager_Create(&manager);
        Manager_AddMember(manager, &member);
        ManagerMember_GetBase(member, &download);
        Base_GetContent(download, &content);
        Content_DisableHashCheck(content);
        Content_SetPieceLength(content, 16384);
        Content_SizePieces(content, 8 * 16384);
        Base_GetBitBase(download, &swarm);
        Base_GetIpList(download, &addresses);
        BitBase_SetActive(swarm, 1);
    }
    void TearDown() override
    {
        Manager_ReleaseMember(manager, &member);
        Manager_Destroy(&manager);
        Alert_Destroy();
        PlatformTest_ClockRemove();
        Transport_Cleanup();
    }
    void Advance(double seconds) { PlatformTest_ClockAdvance(static_cast<int64_t>(seconds * kSecond)); }
    void AddCandidate(const char *address, int32_t port)
    {
        uint8_t bytes[4];
        inet_pton(AF_INET, address, bytes);
        IPListMemberStruct *entry = nullptr;
        ASSERT_EQ(IPList_Add(addresses, &entry, bytes, port), 1);
        IPList_SetMemberSource(entry, IPLIST_SOURCE_TRACKER);
    }
    int32_t Members()
    {
        int32_t count = 0;
        BitBase_GetMemberCount(swarm, &count);
        return count;
    }
    BitPeerStruct *Newest()
    {
        BitBaseMemberStruct *first = nullptr;
        BitBase_GetFirstMember(swarm, &first);
        BitPeerStruct *peer = first ? first->peer : nullptr;
        BitBase_ReleaseMember(swarm, &first);
        return peer;
    }
};

// A TCP port on 127.0.0.1 with nothing listening: connects to it are refused at once.
int32_t ClosedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at);
    socklen_t size = sizeof at;
    getsockname(fd, reinterpret_cast<sockaddr *>(&at), &size);
    close(fd);
    return ntohs(at.sin_port);
}

TEST_F(SwarmEngine, ConnectsOneAddressPerIntervalWithinTheEngineLimits)
{
    manager->outgoingTransports = TRANSPORT_NORMAL;
    int32_t port = ClosedPort();
    for (const char *address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"})
        AddCandidate(address, port);
    manager->connectingLimit = 2;
    BitBase_SetMaxPeers(swarm, 5);
    // An empty swarm connects at once; then at most one per connect interval (2 s).
    BitBase_ConnectNext(swarm);
    EXPECT_EQ(Members(), 1);
    BitBase_ConnectNext(swarm);
    Advance(1.9);
    BitBase_ConnectNext(swarm);
    EXPECT_EQ(Members(), 1);
    Advance(0.1);
    BitBase_ConnectNext(swarm);
    EXPECT_EQ(Members(), 2);
    // Two still connecting is not above the limit of 2; three is.
    Advance(2);
    BitBase_ConnectNext(swarm);
    EXPECT_EQ(Members(), 3);
    Advance(2);
    BitBase_ConnectNext(swarm);
    EXPECT_EQ(Members(), 3);
    EXPECT_TRUE(LogCapture::Contains("Active connects limit hit (3 > 2)")) << LogCapture::Text();
    // Handshakes in progress are bounded the same way.
    manager->connectingLimit = 0;
    manager->handshakeCountLimit = 1;
    Manager_AddHandshake(manager);
    Manager_AddHandshake(manager);
    Advance(2);
    BitBase_ConnectNext(swarm);
    EXPECT_EQ(Members(), 3);
    EXPECT_TRUE(LogCapture::Contains("Handshake connects limit hit (2 > 1)"));
    manager->handshakeCountLimit = 0;
    // The hard peer limit.
    for (int i = 0; i < 4; i++) {
        Advance(2);
        BitBase_ConnectNext(swarm);
    }
    EXPECT_EQ(Members(), 5);
    int32_t connecting = 0;
    BitBase_CountConnecting(swarm, &connecting);
    EXPECT_EQ(connecting, 5);
    uint64_t in = 0, out = 0;
    BitBase_GetConnectionCounts(swarm, &in, &out);
    EXPECT_EQ(out, 5u);
    // Every member's address is pending in the candidate list, the sixth still idle.
    int32_t pending = 0;
    for (IPListMemberStruct *entry = addresses->first; entry; entry = entry->next)
        pending += entry->state == IPLIST_STATE_PENDING;
    EXPECT_EQ(pending, 5);
}

struct FallbackCase {
    const char *name;
    int32_t flows, transports, closed;
    int utpListening; // whether uTP's shared socket is bound (as by a uTP listener)
    const char *attempts; // kind/type of each attempt, first included
};

class BitBaseFallback : public SwarmEngine, public ::testing::WithParamInterface<FallbackCase> {};

std::string Attempt(BitPeerStruct *peer)
{
    int32_t code = 0;
    BitPeer_GetTransportCode(peer, &code);
    char flow[80];
    BitPeer_GetFlowName(peer->flow, flow, sizeof flow);
    return std::string(code == TRANSPORT_UTP ? "UTP" : "TCP") + "/" + flow + " ";
}

TEST_P(BitBaseFallback, TriesTypesThenTransportsInOrder)
{
    const FallbackCase &c = GetParam();
    manager->outgoingFlows = c.flows;
    manager->outgoingTransports = c.transports;
    Content_SetClosed(content, c.closed);
    uint8_t loopback[4] = {127, 0, 0, 1};
    TransportStruct *utpListener = nullptr;
    Transport_Create(&utpListener);
    Transport_SetType(utpListener, TRANSPORT_UTP, 0);
    if (c.utpListening) {
        ASSERT_EQ(Transport_Bind(utpListener, loopback, 0), 1);
    }
    std::string seen;
    if (BitBase_Connect(swarm, loopback, ClosedPort())) {
        BitPeerStruct *peer = Newest();
        seen += Attempt(peer);
        // Each retry follows a failed phase, which closes the connection first.
        while (BitPeer_Close(peer, "Test", 1) && BitBase_RetryPeer(swarm, peer))
            seen += Attempt(peer);
    }
    EXPECT_EQ(seen, c.attempts);
    BitBase_SetActive(swarm, 0);
    Transport_Destroy(&utpListener);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, BitBaseFallback,
    ::testing::Values(
        FallbackCase{"Default", 11, 5, 0, 1, "UTP/Munge UTP/Normal UTP/PE TCP/Munge TCP/Normal TCP/PE "},
        FallbackCase{"WithPlainText", 15, 5, 0, 1,
                     "UTP/Munge UTP/Normal UTP/PE UTP/PlainText TCP/Munge TCP/Normal TCP/PE TCP/PlainText "},
        FallbackCase{"ClosedContentOnlyMunge", 15, 5, 1, 1, "UTP/Munge TCP/Munge "},
        FallbackCase{"TcpOnly", 11, 1, 0, 1, "TCP/Munge TCP/Normal TCP/PE "},
        FallbackCase{"StreamEncryptionOverUtp", 12, 4, 0, 1, "UTP/PE UTP/PlainText "},
        // Nothing listens on uTP (listening off): the first attempt goes over TCP at
        // once instead of waiting out a connect that no answer can reach.
        FallbackCase{"UtpWithoutItsSocketStartsOverTcp", 11, 5, 0, 0, "TCP/Munge TCP/Normal TCP/PE "},
        FallbackCase{"UtpOnlyWithoutItsSocketNoConnection", 11, 4, 0, 0, ""},
        FallbackCase{"NoTypeNoConnection", 0, 5, 0, 1, ""},
        FallbackCase{"NoKindNoConnection", 11, 0, 0, 1, ""}),
    [](const ::testing::TestParamInfo<FallbackCase> &c) { return std::string(c.param.name); });

// Points the peer's own log at a fresh temporary file (lines reach it while the
// swarm's debug flag is on) and reads it back.
struct PeerLogFile {
    std::string path;
    PeerLogFile(BitBaseStruct *swarm, BitPeerStruct *peer)
    {
        char name[] = "/tmp/bitbase-peer-XXXXXX";
        int fd = mkstemp(name);
        close(fd);
        path = name;
        String_Copy(peer->logPath, sizeof peer->logPath, name);
        BitBase_SetDebug(swarm, 1);
    }
    ~PeerLogFile() { unlink(path.c_str()); }
    std::string Text() const
    {
        std::string text;
        FILE *file = fopen(path.c_str(), "r");
        char buffer[512];
        while (file && fgets(buffer, sizeof buffer, file))
            text += buffer;
        if (file)
            fclose(file);
        return text;
    }
};

struct TimeoutCase {
    const char *name;
    uint8_t state;
    int seed;              // seed mode entered
    double age;            // seconds since contact
    int ours, theirs;      // queued requests
    double receivedAgo, sentAgo, writtenAgo; // since the last block
    int unchokedOnce;
    int stepped;           // BitBase_CheckTimeouts' answer
    const char *reason;    // closing reason, "" when the peer stays
};

class BitBaseTimeouts : public SwarmEngine, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(BitBaseTimeouts, ClosesIdlePeersOnlyPastTheirLimits)
{
    const TimeoutCase &c = GetParam();
    manager->outgoingTransports = TRANSPORT_NORMAL;
    uint8_t loopback[4] = {127, 0, 0, 1};
    ASSERT_EQ(BitBase_Connect(swarm, loopback, ClosedPort()), 1);
    BitBaseMemberStruct *member = nullptr;
    BitBase_GetFirstMember(swarm, &member);
    BitPeerStruct *peer = member->peer;
    if (c.state != BITPEER_STATE_CONTACT)
        BitPeer_SetState(peer, c.state);
    swarm->seedModeEntered = c.seed;
    for (int i = 0; i < c.ours; i++)
        Slice_Add(peer->ourRequests, i, 0, 16384);
    for (int i = 0; i < c.theirs; i++)
        Slice_Add(peer->remoteRequests, i, 0, 16384);
    // A day on, so that every time a case sets lies after boot even on a machine that
    // has just started.
    double now = Time_GetSeconds() + 86400;
    peer->contactTime = now - c.age;
    peer->lastBlockReceived = now - c.receivedAgo;
    peer->lastBlockSent = now - c.sentAgo;
    peer->lastBlockWritten = now - c.writtenAgo;
    peer->ourUnchokeTime = c.unchokedOnce ? now - 1000 : 0;
    PeerLogFile log(swarm, peer);
    EXPECT_EQ(BitBase_CheckTimeouts(swarm, member, now), c.stepped);
    std::string closing = std::string("Closing at [") + c.reason + "]";
    if (c.reason[0])
        EXPECT_NE(log.Text().find(closing), std::string::npos) << log.Text();
    else
        EXPECT_EQ(log.Text().find("Closing at"), std::string::npos) << log.Text();
    // Every time-out closes as a failure: the address stays eligible for a later attempt.
    IPListMemberStruct *entry = nullptr;
    int32_t port = 0;
    uint8_t address[4];
    BitPeer_GetPeerAddress(peer, address, &port);
    ASSERT_EQ(IPList_Find(addresses, &entry, IPLIST_KIND_PEER, address, port), 1);
    if (c.reason[0]) {
        EXPECT_EQ(entry->state, IPLIST_STATE_RETRY);
    }
    BitBase_ReleaseMember(swarm, &member);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, BitBaseTimeouts,
    ::testing::Values(
        TimeoutCase{"ConnectTimeoutWithoutAnotherTransport", BITPEER_STATE_CONTACT, 0, 20, 0, 0, 0, 0, 0, 0, 0,
                    "Connect timeout"},
        TimeoutCase{"StillConnecting", BITPEER_STATE_CONTACT, 0, 19, 0, 0, 0, 0, 0, 0, 1, ""},
        TimeoutCase{"HandshakeUnansweredPastTheConnectTimeout", BITPEER_STATE_NEGOTIATE, 0, 20, 0, 0, 0, 0, 0, 0, 0,
                    "Handshake timeout"},
        TimeoutCase{"HandshakeStillYoung", BITPEER_STATE_NEGOTIATE, 0, 19, 0, 0, 0, 0, 0, 0, 1, ""},
        TimeoutCase{"YoungConnectionIsNeverIdle", BITPEER_STATE_GOOD, 0, 299, 3, 0, 299, 299, 299, 0, 1, ""},
        TimeoutCase{"NoBlockFor121sWithRequests", BITPEER_STATE_GOOD, 0, 300, 3, 0, 121, 0, 0, 0, 0,
                    "Slice timeout"},
        TimeoutCase{"BlockWithin120s", BITPEER_STATE_GOOD, 0, 300, 3, 0, 120, 0, 0, 0, 1, ""},
        TimeoutCase{"NothingWrittenFor301s", BITPEER_STATE_GOOD, 0, 400, 0, 0, 0, 0, 301, 0, 0, "Value timeout"},
        TimeoutCase{"SeedNotServingRequests", BITPEER_STATE_GOOD, 1, 400, 0, 2, 0, 121, 0, 1, 0, "Slice timeout"},
        TimeoutCase{"SeedIdleAfterUnchoke", BITPEER_STATE_GOOD, 1, 400, 0, 0, 0, 301, 0, 1, 0, "Value timeout"},
        TimeoutCase{"SeedNeverUnchokedStays", BITPEER_STATE_GOOD, 1, 400, 0, 0, 0, 301, 0, 0, 1, ""}),
    [](const ::testing::TestParamInfo<TimeoutCase> &c) { return std::string(c.param.name); });

TEST_F(SwarmEngine, ConnectTimeoutOnUtpRetriesOverTcpWithTheSameType)
{
    uint8_t loopback[4] = {127, 0, 0, 1};
    manager->outgoingTransports = TRANSPORT_NORMAL;
    ASSERT_EQ(BitBase_Connect(swarm, loopback, ClosedPort()), 1);
    BitBaseMemberStruct *member = nullptr;
    BitBase_GetFirstMember(swarm, &member);
    BitPeerStruct *peer = member->peer;
    // As if the connect had gone out over uTP.
    BitPeer_SetTransport(peer, TRANSPORT_UTP);
    manager->outgoingTransports = TRANSPORT_NORMAL | TRANSPORT_UTP;
    int32_t flow = peer->flow;
    Advance(20);
    EXPECT_EQ(BitBase_CheckTimeouts(swarm, member, Time_GetSeconds()), 1);
    int32_t code = 0;
    BitPeer_GetTransportCode(peer, &code);
    EXPECT_EQ(code, TRANSPORT_NORMAL);
    EXPECT_EQ(peer->flow, flow);
    EXPECT_EQ(BitPeer_GetState(peer), BITPEER_STATE_CONTACT);
    BitBase_ReleaseMember(swarm, &member);
}

TEST_F(SwarmEngine, DeactivatingClosesEveryPeerAsNotFailedAndRemovesThem)
{
    manager->outgoingTransports = TRANSPORT_NORMAL;
    uint8_t loopback[4] = {127, 0, 0, 1};
    int32_t port = ClosedPort();
    ASSERT_EQ(BitBase_Connect(swarm, loopback, port), 1);
    BitPeerStruct *peer = Newest();
    BitBase_SetActive(swarm, 0);
    EXPECT_EQ(BitPeer_GetState(peer), BITPEER_STATE_CLOSE);
    IPListMemberStruct *entry = nullptr;
    ASSERT_EQ(IPList_Find(addresses, &entry, IPLIST_KIND_PEER, loopback, port), 1);
    EXPECT_EQ(entry->state, IPLIST_STATE_CLOSED);
    BitBase_Process(swarm);
    EXPECT_EQ(Members(), 0);
}

// An accepted plain connection, identified and handed over: the swarm syncs the
// remote's handshake, answers with ours and verifies the remote's.
TEST_F(SwarmEngine, HandedOverConnectionIsDrivenThroughItsHandshake)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    socklen_t size = sizeof at;
    getsockname(listener, reinterpret_cast<sockaddr *>(&at), &size);
    listen(listener, 1);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    close(listener);

    // The remote's plain handshake for our content, sent before the hand-over.
    uint8_t hash[20];
    Content_GetInfoHash(content, hash);
    std::string handshake = std::string(1, 19) + "BitTorrent protocol" + std::string(8, '\0') +
                            std::string(reinterpret_cast<char *>(hash), 20) + "-XX0001-abcdefghijkl";
    ASSERT_EQ(send(client, handshake.data(), handshake.size(), 0), static_cast<ssize_t>(handshake.size()));

    TransportStruct *transport = nullptr;
    Transport_Create(&transport);
    Transport_SetType(transport, TRANSPORT_NORMAL, 0);
    auto *socketObject = static_cast<SocketStruct *>(transport->socket);
    socketObject->handle = accepted;
    socketObject->incoming = 1;
    Transport_SetNonBlocking(transport);
    BitPeerStruct *peer = nullptr;
    BitPeer_Create(&peer);
    peer->incoming = 1;
    BitPeer_SetManager(peer, manager);
    BitPeer_SetTransportObject(peer, transport);
    uint8_t loopback[4] = {127, 0, 0, 1};
    BitPeer_OpenLog(peer, loopback, 40000);
    BitPeer_SetFlow(peer, BITPEER_FLOW_NORMAL);
    ASSERT_EQ(BitBase_AddPeer(swarm, peer), 1);
    for (int pass = 0; pass < 10 && BitPeer_GetState(peer) != BITPEER_STATE_GOOD; pass++)
        BitBase_Process(swarm);
    EXPECT_EQ(BitPeer_GetState(peer), BITPEER_STATE_GOOD) << peer->statusText;
    IPListMemberStruct *entry = nullptr;
    ASSERT_EQ(IPList_Find(addresses, &entry, IPLIST_KIND_PEER, loopback, 40000), 1);
    EXPECT_EQ(entry->state, IPLIST_STATE_CONNECTED);
    uint64_t in = 0, out = 0;
    BitBase_GetConnectionCounts(swarm, &in, &out);
    EXPECT_EQ(in, 1u);

    // Our answer: the plain handshake with the same info hash.
    std::string answer;
    char buffer[256];
    while (answer.size() < 68) {
        pollfd p{client, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        ssize_t n = recv(client, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        answer.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(answer.substr(0, 20), handshake.substr(0, 20));
    EXPECT_EQ(answer.substr(28, 20), handshake.substr(28, 20));
    close(client);

    // A failed accepted connection is retried by dialling out with the next type, as
    // the initiating side.
    BitPeer_Close(peer, "Test", 1);
    ASSERT_EQ(BitBase_RetryPeer(swarm, peer), 1);
    int32_t incoming = 1;
    BitPeer_IsIncoming(peer, &incoming);
    EXPECT_EQ(incoming, 0);
    EXPECT_EQ(peer->flow, BITPEER_FLOW_PE);
    EXPECT_EQ(BitPeer_GetState(peer), BITPEER_STATE_CONTACT);
}

} // namespace
