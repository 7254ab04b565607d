// The STUN client against a scripted server on loopback (two addresses, two ports
// each): every branch of the decision tree, which datagrams count as answers, and
// the checks on the response's attributes.
#include "net/stunc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/socket.h"
#include "support/log_capture.h"
#include "support/udp_script.h"

namespace {

// Builds STUN messages byte by byte and plays the part of a server and the NAT in front of it, to
// check how the client classifies what it sees. Address and Response assemble an answer, Play
// installs a script that decides which socket replies to each request, and Classify runs the
// client and fetches the verdict. The script has to be in place before Classify, since a server
// without one stays silent. The wire test feeds the same kind of bytes straight to the parser,
// with no sockets involved.
std::string Address(int type, const std::string &ip4, int port, int family = 1, int extra = 0)
{
    std::string value = UdpBytes({0, family, port >> 8, port & 0xFF}) + ip4 + std::string(static_cast<size_t>(extra), 'x');
    return UdpBytes({type >> 8, type & 0xFF, int(value.size()) >> 8, int(value.size()) & 0xFF}) + value;
}

// The 16 bytes copied from offset 4 are the transaction id, by which the client matches an answer
// to its request. The length field covers the attributes only, not the 20-byte header.
std::string Response(const std::string &request, const std::string &attributes, int type = 0x0101)
{
    return UdpBytes({type >> 8, type & 0xFF, int(attributes.size()) >> 8, int(attributes.size()) & 0xFF}) +
           request.substr(4, 16) + attributes;
}

// The client binds to 127.0.0.1. Being told this first address means a translation took place,
// while being told kSelf means there was none.
const std::string kPublic = UdpBytes({203, 0, 113, 5});
const std::string kSelf = UdpBytes({127, 0, 0, 1});

// What the scripted NAT does with each test: the mapped address and port it shows
// and whether the answer of each kind reaches the client.
struct Behaviour {
    std::string mapped = kPublic;
    // Without this attribute the client never learns of a second server address, and the
    // classification ends as STUN_NAT_NONE.
    bool changedAddressAttribute = true;
    bool answerChangeBoth = false;   // Test II
    bool answerChangePort = false;   // Test III
    // Zero keeps the client's real source port in answers from either address, as a NAT with one
    // stable mapping would.
    int portForChangedServer = 0;    // another mapping towards the other address (symmetric)
};

struct StunTest : ::testing::Test {
    StunClientStruct *client = nullptr;
    UdpScript server; // 0 = A:p, 1 = A:q, 2 = B:p, 3 = B:q
    void SetUp() override
    {
        ASSERT_EQ(Socket_Startup(), 1);
        // Port 0 gives each of the four sockets a free port of its own, so the real numbers have
        // to be taken from server.ports.
        ASSERT_TRUE(server.Start({{"127.0.0.1", 0}, {"127.0.0.1", 0}, {"127.0.0.2", 0}, {"127.0.0.2", 0}}));
        StunClient_Create(&client);
        StunClient_SetServer(client, ("127.0.0.1:" + std::to_string(server.ports[0])).c_str());
        const uint8_t self[4] = {127, 0, 0, 1};
        std::memcpy(client->bindAddress, self, 4);
        // Short waits and two attempts keep the cases that depend on silence quick.
        client->wait = 100;
        client->attempts = 2;
    }
    void TearDown() override
    {
        server.Stop();
        StunClient_Destroy(&client);
    }
    void Play(const Behaviour &b)
    {
        // The behaviour is captured by value because the script goes on running after Play has
        // returned and the caller's object may be gone.
        server.script = [this, b](const UdpScript::Request &r) {
            std::vector<UdpScript::Reply> replies;
            // A request is a 20-byte header plus one 8-byte change request, whose last byte holds
            // the flags: 4 asks for a reply from the other address, 2 from the other port.
            if (r.bytes.size() != 28)
                return replies;
            int flags = static_cast<uint8_t>(r.bytes[27]);
            int port = r.fromPort;
            // Sockets 2 and 3 belong to the second address; reporting a different port there is
            // what makes the NAT look symmetric.
            if (r.socket >= 2 && b.portForChangedServer)
                port = b.portForChangedServer;
            std::string attributes = Address(1, b.mapped, port);
            if (b.changedAddressAttribute)
                attributes += Address(5, UdpBytes({127, 0, 0, 2}), server.ports[3]);
            int from = r.socket;
            // Flags 6 are answered from socket 3, where both address and port differ, and flags 2
            // from socket 1, where only the port does. Without flags the receiving socket replies.
            // An empty list means silence, which the client has to wait out.
            if (flags == 6) {
                if (!b.answerChangeBoth)
                    return replies;
                from = 3;
            } else if (flags == 2) {
                if (!b.answerChangePort)
                    return replies;
                from = 1;
            }
            replies.push_back({from, Response(r.bytes, attributes)});
            return replies;
        };
    }
    int32_t Classify()
    {
        StunClient_Test(client);
        int32_t type = -1;
        StunClient_GetNATType(client, &type);
        return type;
    }
};

TEST_F(StunTest, EveryBranchOfTheDecisionTree)
{
    struct Case {
        const char *name;
        std::function<void(Behaviour &)> set;
        int32_t type;
    } cases[] = {
        {"open internet", [](Behaviour &b) { b.mapped = kSelf; b.answerChangeBoth = true; }, STUN_NAT_OPEN},
        {"symmetric firewall", [](Behaviour &b) { b.mapped = kSelf; }, STUN_NAT_SYMMETRIC_FIREWALL},
        {"full cone", [](Behaviour &b) { b.answerChangeBoth = true; }, STUN_NAT_FULL_CONE},
        {"restricted cone", [](Behaviour &b) { b.answerChangePort = true; }, STUN_NAT_RESTRICTED_CONE},
        {"port restricted", [](Behaviour &) {}, STUN_NAT_PORT_RESTRICTED},
        {"symmetric", [](Behaviour &b) { b.portForChangedServer = 40000; }, STUN_NAT_SYMMETRIC},
        {"no changed address", [](Behaviour &b) { b.changedAddressAttribute = false; }, STUN_NAT_NONE},
    };
    for (const Case &c : cases) {
        // Starts from the defaults in each round, so a case sets only what differs. The defaults
        // alone describe a port restricted NAT: a stable mapping, with both changed replies lost.
        Behaviour b;
        c.set(b);
        Play(b);
        EXPECT_EQ(Classify(), c.type) << c.name;
        uint8_t address[4];
        uint32_t port = 0;
        StunClient_GetPublicAddress(client, address, &port);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(address), 4), b.mapped) << c.name;
        // The port follows whichever local port the client was given, so only its presence can be
        // checked.
        EXPECT_NE(port, 0u) << c.name;
    }
}

TEST_F(StunTest, NoAnswerIsUDPBlockedAfterEveryAttempt)
{
    EXPECT_EQ(StunClient_Test(client), 1);
    int32_t type = 0;
    StunClient_GetNATType(client, &type);
    EXPECT_EQ(type, STUN_NAT_UDP_BLOCKED);
    // No script is installed, so the first test gets no answer. Two requests equal the configured
    // attempts, which also shows that no further test was started.
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(StunTest, StraysAndForeignSendersAreIgnored)
{
    Behaviour b;
    b.answerChangeBoth = true;
    Play(b);
    // The genuine script is wrapped, so bad datagrams go out only where a real answer follows; a
    // test meant to stay silent remains silent.
    auto real = server.script;
    UdpScript foreign;
    ASSERT_TRUE(foreign.Start({{"127.0.0.3", 0}}));
    server.script = [&](const UdpScript::Request &r) {
        std::vector<UdpScript::Reply> replies = real(r);
        if (replies.empty())
            return replies;
        std::string answer = replies.back().bytes;
        std::string stray = answer;
        // Offset 10 lies within the transaction id, which occupies bytes 4 to 19.
        stray[10] ^= 0x55; // another transaction
        std::string overrun = answer;
        // Bytes 22 and 23 are the length of the first attribute, so its 8 becomes 100 in a much
        // shorter datagram.
        overrun[23] = 100; // first attribute runs past the end
        std::string errorType = answer;
        errorType[1] = 0x11; // a Binding Error Response
        // The same answer from a host that is no server of this test.
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.3", &from.sin_addr);
        inet_pton(AF_INET, r.fromAddress.c_str(), &to.sin_addr);
        to.sin_port = htons(static_cast<uint16_t>(r.fromPort));
        // The port was left at zero, so the system picks one and only the address is fixed.
        bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
        sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        close(fd);
        // The bad datagrams come before the genuine reply in the list, so a client that took
        // whatever arrived first would not reach the right verdict.
        std::vector<UdpScript::Reply> all = {{0, stray}, {0, overrun}, {0, errorType}};
        all.insert(all.end(), replies.begin(), replies.end());
        return all;
    };
    LogCapture log;
    EXPECT_EQ(Classify(), STUN_NAT_FULL_CONE);
    EXPECT_TRUE(log.Contains("Ignored datagram from 127.0.0.3:"));
}

TEST(StunWire, RequestAndResponseChecks)
{
    uint8_t transaction[16];
    for (int i = 0; i < 16; i++)
        transaction[i] = static_cast<uint8_t>(i + 1);
    uint8_t request[28];
    StunClient_BuildRequest(request, transaction, 6);
    std::string sent(reinterpret_cast<char *>(request), 28);
    // Message type 1 with a length of 8: the change request is counted, the header is not.
    EXPECT_EQ(sent.substr(0, 4), UdpBytes({0, 1, 0, 8}));
    EXPECT_EQ(sent.substr(20), UdpBytes({0, 3, 0, 4, 0, 0, 0, 6}));
    // Response writes the true size of the attributes into the header, so the cut rows have to be
    // caught while walking the attributes. In the row cut to 10 bytes, 4 are attribute header and
    // only 6 of the declared 8 value bytes are left.
    struct Case {
        const char *name;
        std::string attributes;
        int type;
        bool accepted, mapped;
    } cases[] = {
        {"mapped and changed", Address(1, kPublic, 9) + Address(5, kSelf, 10), 0x0101, true, true},
        {"unknown attribute skipped", UdpBytes({0x80, 0x22, 0, 2, 'a', 'b'}) + Address(1, kPublic, 9), 0x0101, true, true},
        {"no attributes at all", "", 0x0101, false, false},
        {"IPv6 family", Address(1, kPublic, 9, 2), 0x0101, false, false},
        {"address value of 12 bytes", Address(1, kPublic, 9, 1, 4), 0x0101, false, false},
        {"attribute header cut", Address(1, kPublic, 9) + UdpBytes({0, 5}), 0x0101, false, false},
        {"value past the end", Address(1, kPublic, 9).substr(0, 10), 0x0101, false, false},
        {"error response", Address(1, kPublic, 9), 0x0111, false, false},
    };
    for (const Case &c : cases) {
        std::string datagram = Response(sent, c.attributes, c.type);
        StunResponse response;
        EXPECT_EQ(StunClient_ParseResponse(reinterpret_cast<const uint8_t *>(datagram.data()),
                                           static_cast<int32_t>(datagram.size()), transaction, &response),
                  c.accepted ? 1 : 0)
            << c.name;
        // For a rejected datagram only the return value is checked, not what the response
        // structure holds.
        if (c.accepted) {
            EXPECT_EQ(response.hasMapped, c.mapped ? 1 : 0) << c.name;
        }
    }
}

TEST(StunServerText, PortDefaultsTo3478)
{
    ASSERT_EQ(Socket_Startup(), 1);
    StunClientStruct *client = nullptr;
    StunClient_Create(&client);
    // The server port is examined only after StunClient_Test has run, and no answer is needed for
    // that, so one very short attempt is enough.
    client->wait = 10;
    client->attempts = 1;
    for (auto [text, port] : {std::pair<const char *, uint32_t>{"127.0.0.1", 3478}, {"127.0.0.1:3479", 3479}}) {
        StunClient_SetServer(client, text);
        StunClient_Test(client);
        EXPECT_EQ(client->serverPort, port) << text;
    }
    StunClient_Destroy(&client);
}

} // namespace
