// Handshakes and stream encryption against python3-libtorrent on loopback: we dial
// it and it dials us, with encryption forced (RC4 or plaintext selected) and
// disabled; after the handshake a block is requested and compared, so both
// directions of the stream are proven after the exchange.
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

const char kPrime[] = "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22"
                      "514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6"
                      "F44C42E9A63A36210000000000090563";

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
    void SetUp() override
    {
        ASSERT_EQ(Transport_Startup(), 1);
        Random_Create(&random);
        Random_Seed(random, 777);
        BitPeer_Create(&peer);
        peer->random = random;
        peer->fastExtension = 1;
        std::memcpy(peer->ourPeerId, "-QY0001-interop-test", 20);
        BigIntStruct *x = nullptr, *y = nullptr, *g = nullptr, *p = nullptr;
        for (BigIntStruct **n : {&x, &y, &g, &p})
            BigInt_Create(n);
        BigInt_FromHex(p, kPrime);
        uint8_t secret[20];
        Random_SecureBytes(secret, 20);
        BigInt_FromBytes(x, secret, 20);
        BigInt_SetWord(g, 2);
        BigInt_ModExp(y, g, x, p);
        BitPeer_SetKeys(peer, p, x, y);
        for (BigIntStruct **n : {&x, &y, &g, &p})
            BigInt_Destroy(n);
    }
    void TearDown() override
    {
        seed.Stop();
        BitPeer_SetTransportObject(peer, nullptr); // the fixture owns the transport
        BitPeer_Destroy(&peer);
        if (transport)
            Transport_Destroy(&transport);
        if (listener)
            Transport_Destroy(&listener);
        Random_Destroy(&random);
        Transport_Cleanup();
    }
    bool Listen(uint32_t *port)
    {
        static const uint8_t loopback[4] = {127, 0, 0, 1};
        Transport_Create(&listener);
        Transport_SetType(listener, TRANSPORT_NORMAL, 0);
        Socket_SetTimeouts(static_cast<SocketStruct *>(listener->socket), 0, 0, 50);
        uint8_t address[4];
        return Transport_Open(listener) && Transport_SetOption(listener) && Transport_Bind(listener, loopback, 0) &&
               Transport_Listen(listener) && Transport_GetLocalAddress(listener, address, port);
    }
    bool Dial(const uint8_t *address, int port)
    {
        Transport_Create(&transport);
        Transport_SetType(transport, TRANSPORT_NORMAL, 0);
        return Transport_Open(transport) && Transport_Connect(transport, address, static_cast<uint32_t>(port)) &&
               Transport_SetNonBlocking(transport);
    }
    // Steps the peer until pred holds or the deadline passes; false on a failed step.
    template <typename Pred>
    bool Drive(Pred pred, int seconds)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            int ok = 1;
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
        return Drive(
            [&] {
                int32_t complete = 0;
                while (Stream_IsMessageComplete(peer->stream, &complete) && complete) {
                    const uint8_t *data = nullptr;
                    int32_t count = 0;
                    Stream_GetInput(peer->stream, &data, &count);
                    uint32_t length = (uint32_t(data[0]) << 24) | (data[1] << 16) | (data[2] << 8) | data[3];
                    if (length == 0) {
                        Stream_DropMessage(peer->stream);
                        continue;
                    }
                    *id = data[4];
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

TEST_P(BitPeerInterop, HandshakeThenABlockComesThrough)
{
    const InteropCase &c = GetParam();
    uint32_t ourPort = 0;
    if (!c.weDial) {
        ASSERT_TRUE(Listen(&ourPort));
    }
    ASSERT_TRUE(seed.StartSeed("127.0.0.2", c.encryption, c.level, static_cast<int>(ourPort)));
    std::memcpy(peer->infoHash, seed.infoHash.data(), 20);
    if (c.weDial) {
        static const uint8_t address[4] = {127, 0, 0, 2};
        ASSERT_TRUE(Dial(address, seed.port));
    } else {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!transport && std::chrono::steady_clock::now() < end)
            Transport_Accept(listener, &transport);
        ASSERT_NE(transport, nullptr);
        Transport_SetNonBlocking(transport);
        peer->incoming = 1;
    }
    BitPeer_SetTransportObject(peer, transport);
    BitPeer_SetFlow(peer, c.flow);
    if (c.flow == BITPEER_FLOW_NORMAL) {
        peer->state = BITPEER_STATE_NEGOTIATE;
        ASSERT_EQ(BitPeer_SendHandshake(peer), 1);
    } else {
        peer->state = BITPEER_STATE_KEY_EXCHANGE;
    }
    ASSERT_TRUE(Drive([&] { return peer->state == BITPEER_STATE_GOOD; }, 15))
        << peer->statusText << " step " << peer->keyStep << " held " << peer->stream->input->used;
    EXPECT_EQ(peer->flow, c.expectedFlow);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(peer->remotePeerId), 1), "-");
    EXPECT_EQ(peer->remoteFast, 1);

    // Interested, wait for Unchoke, ask for the second block of piece 1.
    ASSERT_EQ(Stream_SendHaveNone(peer->stream), 1);
    ASSERT_EQ(Stream_SendSimple(peer->stream, STREAM_INTERESTED), 1);
    uint8_t id = 0;
    std::string payload;
    bool unchoked = false;
    for (int i = 0; i < 64 && !unchoked; i++) {
        ASSERT_TRUE(NextMessage(&id, &payload)) << peer->statusText;
        unchoked = id == STREAM_UNCHOKE;
    }
    ASSERT_TRUE(unchoked);
    ASSERT_EQ(Stream_SendRequest(peer->stream, 1, 16384, 16384), 1);
    bool got = false;
    for (int i = 0; i < 64 && !got; i++) {
        ASSERT_TRUE(NextMessage(&id, &payload)) << peer->statusText;
        got = id == STREAM_PIECE;
    }
    ASSERT_TRUE(got);
    ASSERT_EQ(payload.size(), 8u + 16384u);
    for (uint32_t k = 0; k < 16384; k++) {
        uint32_t i = 65536 + 16384 + k;
        ASSERT_EQ(static_cast<uint8_t>(payload[8 + k]), static_cast<uint8_t>((i * 7 + (i >> 8)) & 0xFF)) << k;
    }
}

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
