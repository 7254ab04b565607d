// Handshakes and stream encryption between two of our own peers over socket-pair
// transports: both methods, every byte delivered on its own (so each message is
// split at every position), the remote handshake checks, and the refusals.
#include "base/bitpeer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/bigint.h"
#include "base/bufferio.h"
#include "base/stream.h"
#include "base/trnsport.h"
#include "runtime/random.h"
#include "support/memory_transport.h"

namespace {

// The text has 192 hex digits, which makes 96 bytes, the size of the public keys that the tests
// below build by hand.
const char kPrime[] = "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22"
                      "514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6"
                      "F44C42E9A63A36210000000000090563";

// Gives a peer a fresh key pair: the private key x is 20 random bytes and the public key is y =
// 2^x mod p. The function returns void because ASSERT_EQ can only be used in a function that
// returns nothing.
void GiveKeys(BitPeerStruct *peer)
{
    BigIntStruct *p = nullptr, *x = nullptr, *y = nullptr, *g = nullptr;
    BigInt_Create(&p);
    BigInt_Create(&x);
    BigInt_Create(&y);
    BigInt_Create(&g);
    BigInt_FromHex(p, kPrime);
    uint8_t secret[20];
    ASSERT_EQ(Random_SecureBytes(secret, 20), 1);
    BigInt_FromBytes(x, secret, 20);
    BigInt_SetWord(g, 2);
    // The generator g is needed for this one step and is not passed to the peer, which gets p, x
    // and y.
    BigInt_ModExp(y, g, x, p);
    BitPeer_SetKeys(peer, p, x, y);
    for (BigIntStruct **n : {&p, &x, &y, &g})
        BigInt_Destroy(n);
}

// One end of the simulated connection. The peer sits on side a of its own pair, and the test plays
// the wire: it drains what the peer sent from side b and injects what the peer shall read into
// side a.
struct Side {
    MemoryTransportPair pair;
    BitPeerStruct *peer = nullptr;
};

// The parameters are the encryption method and the number of bytes delivered at a time.
class BitPeerHandshake : public ::testing::TestWithParam<std::tuple<int32_t, size_t>> {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(Transport_Startup(), 1);
        Random_Create(&random);
        // The fixed seed makes the peers' shared generator repeatable. The keys do not come from
        // it but from Random_SecureBytes, so they differ from run to run.
        Random_Seed(random, 12345);
        for (Side *side : {&initiator, &receiver}) {
            BitPeer_Create(&side->peer);
            BitPeer_SetTransportObject(side->peer, side->pair.a.transport);
            side->peer->random = random;
            side->peer->fastExtension = 1;
            // Both sides get the same info hash, without which the handshake is refused; a test
            // that wants the refusal changes one of them afterwards.
            std::memset(side->peer->infoHash, 0x11, 20);
            GiveKeys(side->peer);
        }
        // Each id is exactly 20 characters long. They have to differ, since a peer that receives
        // its own id takes the connection for one to itself.
        std::memcpy(initiator.peer->ourPeerId, "-QY0001-initiator...", 20);
        std::memcpy(receiver.peer->ourPeerId, "-QY0001-receiver....", 20);
        receiver.peer->incoming = 1;
    }
    void TearDown() override
    {
        for (Side *side : {&initiator, &receiver}) {
            BitPeer_SetTransportObject(side->peer, nullptr); // the pair owns its transports
            BitPeer_Destroy(&side->peer);
        }
        Random_Destroy(&random);
        Transport_Cleanup();
    }
    // Moves what from's peer sent to to's peer, chunk bytes at a time, stepping to
    // after each chunk with step. 0 as soon as a step fails.
    int Relay(Side &from, Side &to, size_t chunk, int (*step)(BitPeerStruct *))
    {
        // The output is taken out whole before the first step. What the receiving side sends in
        // reply collects in its own pair and waits for a Relay the other way. With 10 bytes and a
        // chunk of 7, the steps see 7 and then 3 bytes.
        std::string bytes = from.pair.Drain(from.pair.b);
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            to.pair.Inject(to.pair.a, bytes.substr(at, chunk));
            if (!step(to.peer))
                return 0;
        }
        return 1;
    }
    // Picks the call by the current state, because one chunk can move a peer from the key exchange
    // to the handshake and the next chunk must go to the other function. In the remaining states
    // it does nothing and reports success, so bytes that arrive after GOOD stay unread in the
    // transport.
    static int Step(BitPeerStruct *peer)
    {
        if (peer->state == BITPEER_STATE_KEY_EXCHANGE)
            return BitPeer_KeyExchangeStep(peer);
        if (peer->state == BITPEER_STATE_NEGOTIATE)
            return BitPeer_ReceiveHandshake(peer);
        return 1;
    }
    // Runs both sides until both verified the other's handshake. 0 on any failure.
    int Run(size_t chunk)
    {
        // The 64 rounds only bound the loop, so two sides that wait for each other end as a
        // failure rather than a hang. The steps come before the relays because at the start there
        // is nothing to relay until a side has sent its key.
        for (int round = 0; round < 64; round++) {
            if (!Step(initiator.peer) || !Step(receiver.peer))
                return 0;
            if (!Relay(initiator, receiver, chunk, Step) || !Relay(receiver, initiator, chunk, Step))
                return 0;
            if (initiator.peer->state == BITPEER_STATE_GOOD && receiver.peer->state == BITPEER_STATE_GOOD)
                return 1;
        }
        return 0;
    }
    // A Have sent by from arrives plain at to.
    void ExpectMessageGetsThrough(Side &from, Side &to, uint32_t index)
    {
        // Sends through the whole stream layer, so under encryption the message is readable only
        // if both ends are at the same position in the key stream.
        ASSERT_EQ(Stream_SendHave(from.peer->stream, index), 1);
        ASSERT_EQ(Stream_Flush(from.peer->stream), 1);
        to.pair.Inject(to.pair.a, from.pair.Drain(from.pair.b));
        ASSERT_EQ(Stream_Receive(to.peer->stream), 1);
        int32_t complete = 0;
        ASSERT_EQ(Stream_IsMessageComplete(to.peer->stream, &complete), 1);
        ASSERT_EQ(complete, 1);
        const uint8_t *data = nullptr;
        int32_t count = 0;
        Stream_GetInput(to.peer->stream, &data, &count);
        // Nine bytes and no more also means that the handshake left nothing behind in the input.
        ASSERT_EQ(count, 9);
        // A Have is the length 5 in four bytes, the id 4 and the index in four bytes, high byte
        // first: 258 ends in 1, 2. Only the low two bytes of the index are filled in, so it must
        // stay below 65536.
        const uint8_t expected[9] = {0, 0, 0, 5, 4, 0, 0, static_cast<uint8_t>(index >> 8),
                                     static_cast<uint8_t>(index)};
        EXPECT_EQ(std::memcmp(data, expected, 9), 0);
        Stream_DropMessage(to.peer->stream);
    }
    RandomStruct *random = nullptr;
    Side initiator, receiver;
};

TEST_P(BitPeerHandshake, BothSidesAgreeAndTheStreamCarriesMessages)
{
    auto [flow, chunk] = GetParam();
    for (Side *side : {&initiator, &receiver}) {
        BitPeer_SetFlow(side->peer, flow);
        // The state is set directly because the pairs are connected from the start and there is no
        // dialling to go through.
        side->peer->state = BITPEER_STATE_KEY_EXCHANGE;
    }
    // The receiver does not know the method before the offer.
    BitPeer_SetFlow(receiver.peer, BITPEER_FLOW_PE);
    ASSERT_EQ(Run(chunk), 1) << initiator.peer->statusText << " / " << receiver.peer->statusText << " steps "
                             << initiator.peer->keyStep << "/" << receiver.peer->keyStep << " held "
                             << initiator.peer->stream->input->used << "/" << receiver.peer->stream->input->used;
    // The receiver began with PE in both cases, so for plaintext this shows that it took over the
    // method from the offer.
    EXPECT_EQ(receiver.peer->flow, flow);
    EXPECT_EQ(std::memcmp(initiator.peer->remotePeerId, receiver.peer->ourPeerId, 20), 0);
    EXPECT_EQ(std::memcmp(receiver.peer->remotePeerId, initiator.peer->ourPeerId, 20), 0);
    EXPECT_EQ(initiator.peer->remoteFast, 1);
    // After a plaintext agreement the key exchange has still run, but the ciphers end up off in
    // both directions.
    int32_t cipher = flow == BITPEER_FLOW_PE ? 1 : 0;
    for (Side *side : {&initiator, &receiver}) {
        EXPECT_EQ(side->peer->stream->input->cipher, cipher);
        EXPECT_EQ(side->peer->stream->output->cipher, cipher);
    }
    ExpectMessageGetsThrough(initiator, receiver, 258);
    ExpectMessageGetsThrough(receiver, initiator, 7);
}

// Two methods with three chunk sizes give six runs. One byte splits messages everywhere, 7 cuts
// across field borders, and 1 << 20 delivers all pending bytes at once.
INSTANTIATE_TEST_SUITE_P(MethodsAndSplits, BitPeerHandshake,
                         ::testing::Combine(::testing::Values(BITPEER_FLOW_PE, BITPEER_FLOW_PLAINTEXT),
                                            ::testing::Values(size_t{1}, size_t{7}, size_t{1} << 20)));

// Reuses the set-up and helpers under a suite name of its own for TEST_F. These tests run without
// a parameter, so they must not call GetParam.
class BitPeerHandshakeRefusals : public BitPeerHandshake {};

TEST_F(BitPeerHandshakeRefusals, ReceiverRefusesAnotherInfoHash)
{
    BitPeer_SetFlow(initiator.peer, BITPEER_FLOW_PE);
    BitPeer_SetFlow(receiver.peer, BITPEER_FLOW_PE);
    initiator.peer->state = receiver.peer->state = BITPEER_STATE_KEY_EXCHANGE;
    // Flips one bit, 0x11 to 0x10, in a single byte of the hash. Run also returns 0 when its
    // rounds are used up, so the status text is what pins down the reason.
    receiver.peer->infoHash[5] ^= 1;
    EXPECT_EQ(Run(1 << 20), 0) << initiator.peer->statusText;
    EXPECT_STREQ(receiver.peer->statusText, "Unable to find content match - connection closed");
}

// Plays the receiver by hand up to the point where the initiator searches for the VC. Each of the
// first three steps does one part of the exchange, so their order and the injected key between
// them matter.
TEST_F(BitPeerHandshakeRefusals, InitiatorGivesUpWhenNoVcComesWithinThePadLimit)
{
    BitPeer_SetFlow(initiator.peer, BITPEER_FLOW_PE);
    initiator.peer->state = BITPEER_STATE_KEY_EXCHANGE;
    ASSERT_EQ(BitPeer_KeyExchangeStep(initiator.peer), 1); // our key
    // A well-formed key followed by garbage instead of a VC.
    // On the wire a key keeps its leading zero bytes; about one random key in 256 has one.
    uint8_t bytes[96], key[96] = {};
    int32_t written = 0;
    ASSERT_EQ(BigInt_ToBytes(receiver.peer->publicKey, bytes, 96, &written), 1);
    // Right-aligns the number in 96 bytes: if 95 were written, they go in from offset 1 and byte 0
    // stays zero.
    std::memcpy(key + 96 - written, bytes, static_cast<size_t>(written));
    initiator.pair.Inject(initiator.pair.a, std::string(reinterpret_cast<char *>(key), 96));
    ASSERT_EQ(BitPeer_KeyExchangeStep(initiator.peer), 1); // their key
    ASSERT_EQ(BitPeer_KeyExchangeStep(initiator.peer), 1); // hashes and offer
    // With the limit plus 6 bytes held the initiator keeps waiting; the single byte injected below
    // makes it the limit plus 7, and it gives up.
    initiator.pair.Inject(initiator.pair.a, std::string(BITPEER_VC_LIMIT + 6, 'z'));
    EXPECT_EQ(BitPeer_KeyExchangeStep(initiator.peer), 1); // not yet past the limit
    initiator.pair.Inject(initiator.pair.a, "z");
    EXPECT_EQ(BitPeer_KeyExchangeStep(initiator.peer), 0);
}

// Raised to a private exponent, 0 stays 0 and 1 stays 1, so such a key would give a shared secret
// that anyone knows. The receiver has to refuse both values.
TEST_F(BitPeerHandshakeRefusals, WeakRemoteKeysAreRefused)
{
    for (uint8_t last : {0, 1}) {
        BitPeer_SetFlow(receiver.peer, BITPEER_FLOW_PE);
        receiver.peer->state = BITPEER_STATE_KEY_EXCHANGE;
        std::string key(96, '\0');
        // Keys are sent high byte first, so byte 95 is the lowest and the key's value is 0 or 1.
        key[95] = static_cast<char>(last);
        receiver.pair.Inject(receiver.pair.a, key);
        EXPECT_EQ(BitPeer_KeyExchangeStep(receiver.peer), 0) << int(last);
        // The refused key is still in the input. Dropping its 96 bytes lets the next pass start
        // with its own key.
        Stream_Consume(receiver.peer->stream, 96);
    }
}

// The bytes a remote sends, whether the handshake is accepted, and the exact status text left on
// the peer.
struct PlainCase {
    const char *name;
    std::string bytes;
    int ok;
    const char *status;
    int ownId = 0; // the remote's peer id is our own: a connection to ourselves
};

TEST_F(BitPeerHandshakeRefusals, PlainHandshakeChecksTable)
{
    // The layout is 1 length byte (19), 19 characters, 8 reserved bytes, 20 of hash and 20 of peer
    // id, 68 in all. The last reserved byte, 4, announces the fast extension. "\x13" is a literal
    // of its own because a following B would be read as part of the hex escape.
    std::string good = std::string("\x13") + "BitTorrent protocol" + std::string(7, '\0') + "\x04" +
                       std::string(20, '\x11') + "-XX0001-abcdefghijkl";
    ASSERT_EQ(good.size(), 68u);
    std::string upper = good;
    upper[1] = 'b';
    std::string wrongHash = good;
    // The hash occupies bytes 28 to 47, so this changes its thirteenth byte and leaves the fields
    // around it intact.
    wrongHash[40] = 0;
    std::string wrongLength = good;
    wrongLength[0] = 18;
    const PlainCase cases[] = {
        {"good", good, 1, "Handshake Verified (Normal)"},
        {"protocol text in another case", upper, 0, "Handshake failed on protocol"},
        {"hash", wrongHash, 0, "Handshake failed on hash"},
        {"length byte", wrongLength, 0, "Handshake failed on protocol length (1:18)"},
        {"our own peer id", good, 0, "Connection to ourselves", 1},
    };
    for (const PlainCase &c : cases) {
        SCOPED_TRACE(c.name);
        BitPeerStruct *peer = nullptr;
        MemoryTransportPair pair;
        BitPeer_Create(&peer);
        BitPeer_SetTransportObject(peer, pair.a.transport);
        std::memset(peer->infoHash, 0x11, 20);
        // In the last case our own id equals the one in the good handshake, so the same bytes that
        // pass in the first case are refused.
        std::memcpy(peer->ourPeerId, c.ownId ? "-XX0001-abcdefghijkl" : "-QY0001-our-own-id..", 20);
        peer->state = BITPEER_STATE_NEGOTIATE;
        int ok = 1;
        // Delivers one byte per step. An incomplete handshake has to return 1 to go on, and the
        // first refusal ends the loop with the rest undelivered, so ok holds the result of the
        // last step.
        for (char byte : c.bytes) {
            pair.Inject(pair.a, std::string(1, byte));
            ok = BitPeer_ReceiveHandshake(peer);
            if (!ok)
                break;
        }
        EXPECT_EQ(ok, c.ok);
        EXPECT_STREQ(peer->statusText, c.status);
        if (c.ok) {
            EXPECT_EQ(peer->remoteFast, 1);
            EXPECT_EQ(std::memcmp(peer->remotePeerId, "-XX0001-abcdefghijkl", 20), 0);
        }
        // Detaches the transport before the destroy, as in TearDown, because here too the pair
        // owns it.
        BitPeer_SetTransportObject(peer, nullptr);
        BitPeer_Destroy(&peer);
    }
}

// This form has no key exchange: both sides start in NEGOTIATE and send at once, without waiting
// for the other. One relay each way, byte by byte, is therefore enough to bring both to GOOD.
TEST_F(BitPeerHandshakeRefusals, ObfuscatedHandshakeRoundTrip)
{
    for (Side *side : {&initiator, &receiver}) {
        BitPeer_SetFlow(side->peer, BITPEER_FLOW_MUNGE);
        side->peer->state = BITPEER_STATE_NEGOTIATE;
        ASSERT_EQ(BitPeer_SendHandshake(side->peer), 1);
        ASSERT_EQ(Stream_Flush(side->peer->stream), 1);
    }
    ASSERT_EQ(Relay(initiator, receiver, 1, Step), 1);
    ASSERT_EQ(Relay(receiver, initiator, 1, Step), 1);
    EXPECT_EQ(initiator.peer->state, BITPEER_STATE_GOOD);
    EXPECT_EQ(receiver.peer->state, BITPEER_STATE_GOOD);
    EXPECT_EQ(std::memcmp(receiver.peer->remotePeerId, initiator.peer->ourPeerId, 20), 0);
}

// Flow values are bit sets and the name lists the bits that are on. 11 is 8 + 2 + 1, and adding 4
// gives 15 and puts PlainText at the end; -1 has a name of its own.
TEST(BitPeerNames, FlowAndStateNames)
{
    char text[64];
    const std::pair<int32_t, const char *> flows[] = {
        {-1, "All"}, {1, "Normal"}, {11, "Normal/PE/Munge"}, {15, "Normal/PE/Munge/PlainText"}, {4, "PlainText"}};
    for (auto [flow, name] : flows) {
        BitPeer_GetFlowName(flow, text, sizeof text);
        EXPECT_STREQ(text, name);
    }
    // 5 is a state in use and 8 lies one past Good, which is 7. Numbers outside the table must
    // give "Unknown".
    EXPECT_STREQ(BitPeer_GetStateName(5), "KeyExchange");
    EXPECT_STREQ(BitPeer_GetStateName(8), "Unknown");
    EXPECT_STREQ(BitPeer_GetMessageName(9), "Port");
    EXPECT_STREQ(BitPeer_GetMessageName(12), "Unknown");
}

} // namespace
