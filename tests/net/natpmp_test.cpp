// The NAT-PMP client against a scripted gateway on loopback: the wire form, which
// replies count (sender, size, opcode), result codes, attempts and waits.
#include "net/natpmp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "support/log_capture.h"
#include "net/socket.h"
#include "support/udp_script.h"

namespace {

const uint8_t kLoopback[4] = {127, 0, 0, 1};

// Takes the length along, because the messages are full of zero bytes at which a C string
// comparison would stop.
std::string Bytes(const uint8_t *data, int32_t length)
{
    return std::string(reinterpret_cast<const char *>(data), static_cast<size_t>(length));
}

// A reply of the gateway: opcode + 128, result, epoch 5, then the body.
std::string Reply(int opcode, int result, const std::string &body)
{
    return UdpBytes({0, 128 + opcode, result >> 8, result & 0xFF, 0, 0, 0, 5}) + body;
}

// Eight bytes of header and four of address make the 12 bytes the client expects.
std::string AddressReply(int result = 0)
{
    return Reply(0, result, UdpBytes({198, 51, 100, 7}));
}

// Mapping reply for the request's ports and lifetime, or a granted port and time.
std::string MapReply(const std::string &request, int result = 0, int port = -1, int64_t lifetime = -1)
{
    // Bytes 4 to 7 of a request are the private and the public port, bytes 8 to 11 the lifetime. A
    // granted port replaces only the second pair: 7000 becomes 1B 58. A negative port or lifetime
    // means that the request's own value is echoed.
    std::string body = request.substr(4, 4);
    if (port >= 0)
        body.replace(2, 2, UdpBytes({port >> 8, port & 0xFF}));
    body += lifetime < 0 ? request.substr(8, 4)
                         : UdpBytes({int(lifetime >> 24), int(lifetime >> 16) & 0xFF, int(lifetime >> 8) & 0xFF,
                                     int(lifetime & 0xFF)});
    // The request's opcode is handed on, and Reply adds the 128 that marks an answer.
    return Reply(request[1], result, body);
}

struct NATPMPTest : ::testing::Test {
    NATPMPStruct *client = nullptr;
    UdpScript gateway; // socket 0 is the gateway, socket 1 another host
    void SetUp() override
    {
        ASSERT_EQ(Socket_Startup(), 1);
        // Port 0 lets the system pick free ports, so the client has to be told the chosen one
        // below instead of using the protocol's fixed port.
        ASSERT_TRUE(gateway.Start({{"127.0.0.1", 0}, {"127.0.0.2", 0}}));
        NATPMP_Create(&client);
        NATPMP_SetGateway(client, kLoopback);
        client->gatewayPort = static_cast<uint32_t>(gateway.ports[0]);
        // Kept short because the silent gateway test sits through every wait; its time limits
        // depend on this value.
        client->wait = 150;
    }
    void TearDown() override
    {
        gateway.Stop();
        NATPMP_Destroy(&client);
    }
};

TEST(NATPMPWire, RequestsAreTheProtocolsBytes)
{
    // The address request is two bytes, a mapping request twelve, with numbers in network order:
    // 6881 is 1A E1 and 3600 is 0E 10. Opcode 1 maps UDP and 2 maps TCP.
    struct Case {
        int32_t opcode;
        uint32_t privatePort, publicPort, lifetime;
        std::string bytes;
    } cases[] = {
        {0, 0, 0, 0, UdpBytes({0, 0})},
        {2, 6881, 6881, 3600, UdpBytes({0, 2, 0, 0, 0x1A, 0xE1, 0x1A, 0xE1, 0, 0, 0x0E, 0x10})},
        {1, 1234, 4321, 0, UdpBytes({0, 1, 0, 0, 0x04, 0xD2, 0x10, 0xE1, 0, 0, 0, 0})},
    };
    for (const Case &c : cases) {
        uint8_t buffer[12];
        int32_t length = 0;
        NATPMP_BuildRequest(buffer, c.opcode, c.privatePort, c.publicPort, c.lifetime, &length);
        // Only the reported length is compared, as the rest of the buffer is not set for the short
        // request.
        EXPECT_EQ(Bytes(buffer, length), c.bytes) << c.opcode;
    }
}

TEST(NATPMPWire, OnlyTheAnswerToTheRequestCounts)
{
    // A reply counts by version, opcode and exact size: 12 bytes for an address, 16 for a mapping.
    // The result code plays no part here, so a refusal is accepted as the answer and judged later.
    struct Case {
        const char *name;
        int32_t opcode;
        std::string reply;
        bool accepted;
    } cases[] = {
        {"address reply", 0, AddressReply(), true},
        {"refusal still is a reply", 0, AddressReply(3), true},
        {"mapping-sized reply to the address request", 0, AddressReply() + "1234", false},
        {"cut short", 0, AddressReply().substr(0, 11), false},
        {"a request, not a reply", 0, UdpBytes({0, 0}) + std::string(10, '\0'), false},
        {"the UDP answer to a TCP request", 2, Reply(1, 0, std::string(8, '\0')), false},
        {"TCP answer", 2, Reply(2, 0, std::string(8, '\0')), true},
        {"another version", 2, "\x01" + Reply(2, 0, std::string(8, '\0')).substr(1), false},
    };
    for (const Case &c : cases) {
        const char *why = nullptr;
        EXPECT_EQ(NATPMP_CheckReply(reinterpret_cast<const uint8_t *>(c.reply.data()),
                                    static_cast<int32_t>(c.reply.size()), c.opcode, &why),
                  c.accepted ? 1 : 0)
            << c.name;
    }
}

TEST_F(NATPMPTest, ExternalAddressSkipsStraysUntilTheGatewaysReply)
{
    LogCapture log;
    // One request draws four replies, and only the last is valid. The client has to go on
    // listening after each stray.
    gateway.script = [](const UdpScript::Request &) {
        return std::vector<UdpScript::Reply>{{1, AddressReply()},               // another host
                                             {0, AddressReply() + "pads"},      // wrong size
                                             {0, UdpBytes({0, 0, 0, 0})},       // not a reply
                                             {0, AddressReply()}};
    };
    ASSERT_EQ(NATPMP_GetExternalAddress(client), 1);
    EXPECT_EQ(Bytes(client->externalAddress, 4), UdpBytes({198, 51, 100, 7}));
    // Strays do not use up an attempt or cause the request to be sent again.
    EXPECT_EQ(gateway.Requests().size(), 1u);
    EXPECT_TRUE(log.Contains("     Rejected - not from gateway\n"));
    EXPECT_TRUE(log.Contains("     Rejected - invalid size (expected 12)\n"));
    EXPECT_TRUE(log.Contains("IP:            198.51.100.7\n"));
}

TEST_F(NATPMPTest, ASilentGatewayCostsEveryAttemptsWait)
{
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NATPMP_GetExternalAddress(client), 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(gateway.Requests().size(), 3u);
    // Three waits of 150 ms make 0.45 s, so the lower limit fails if an attempt gives up early.
    // The upper one leaves room for a slow machine.
    EXPECT_GE(seconds, 0.4);
    EXPECT_LT(seconds, 2.0);
    // The socket is closed again: the next operation can open it.
    gateway.script = [](const UdpScript::Request &) { return std::vector<UdpScript::Reply>{{0, AddressReply()}}; };
    EXPECT_EQ(NATPMP_GetExternalAddress(client), 1);
}

TEST_F(NATPMPTest, MappingBothAsksTCPThenUDPForWhatTCPGot)
{
    gateway.script = [](const UdpScript::Request &r) {
        // Grants another port and a longer time than asked, so that the second request shows which
        // values it was built from.
        return std::vector<UdpScript::Reply>{{0, MapReply(r.bytes, 0, 7000, 7200)}};
    };
    uint32_t mapped = 0, lifetime = 0;
    ASSERT_EQ(NATPMP_AddMapping(client, NATPMP_BOTH, 6881, 6881, 3600, &mapped, &lifetime), 1);
    EXPECT_EQ(mapped, 7000u);
    EXPECT_EQ(lifetime, 7200u);
    std::vector<UdpScript::Request> requests = gateway.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bytes, UdpBytes({0, 2, 0, 0, 0x1A, 0xE1, 0x1A, 0xE1, 0, 0, 0x0E, 0x10}));
    // UDP keeps the private port 6881 but asks for 1B 58 and 1C 20, the 7000 and 7200 that TCP was
    // granted. This way both protocols can share one public port.
    EXPECT_EQ(requests[1].bytes, UdpBytes({0, 1, 0, 0, 0x1A, 0xE1, 0x1B, 0x58, 0, 0, 0x1C, 0x20}));
}

TEST_F(NATPMPTest, ARefusalFailsButItsValuesStayReadable)
{
    gateway.script = [](const UdpScript::Request &r) {
        return std::vector<UdpScript::Reply>{{0, MapReply(r.bytes, 2, 0, 0)}}; // not authorised
    };
    // Both start at 1, so the zero found in mapped below must have come from the refusal.
    uint32_t mapped = 1, lifetime = 1;
    EXPECT_EQ(NATPMP_AddMapping(client, NATPMP_BOTH, 6881, 6881, 3600, &mapped, &lifetime), 0);
    EXPECT_EQ(client->resultCode, 2);
    EXPECT_EQ(mapped, 0u);
    EXPECT_EQ(gateway.Requests().size(), 1u); // UDP is not asked after TCP was refused
    gateway.script = [](const UdpScript::Request &) { return std::vector<UdpScript::Reply>{{0, AddressReply(3)}}; };
    // A refused address request is a valid reply, yet the call fails, because its result code is
    // not zero.
    EXPECT_EQ(NATPMP_GetExternalAddress(client), 0);
}

TEST_F(NATPMPTest, RemovingBothSendsTCPAndUDPWithLifetimeZero)
{
    gateway.script = [](const UdpScript::Request &r) {
        // Echoes the request, so the lifetime of zero comes back as the gateway's confirmation of
        // the removal.
        return std::vector<UdpScript::Reply>{{0, MapReply(r.bytes)}};
    };
    EXPECT_EQ(NATPMP_RemoveMapping(client, NATPMP_BOTH, 6881, 6881), 1);
    std::vector<UdpScript::Request> requests = gateway.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Same form as a mapping request, with only the last four bytes, the lifetime, set to zero.
    // Both ports are still sent.
    EXPECT_EQ(requests[0].bytes, UdpBytes({0, 2, 0, 0, 0x1A, 0xE1, 0x1A, 0xE1, 0, 0, 0, 0}));
    EXPECT_EQ(requests[1].bytes, UdpBytes({0, 1, 0, 0, 0x1A, 0xE1, 0x1A, 0xE1, 0, 0, 0, 0}));
}

} // namespace
