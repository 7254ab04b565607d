// Received peer-wire messages over a download of 10 pieces of which we have 0 and 1:
// each message's effect on the remote's availability, and each refusal.
#include "base/bitpeer.h"

#include <gtest/gtest.h>

#include <string>

#include "base/stream.h"
#include "runtime/bitfield.h"
#include "support/test_download.h"

namespace {

std::string Frame(uint8_t id, std::initializer_list<uint32_t> fields, const std::string &extra = "")
{
    std::string body(1, static_cast<char>(id));
    for (uint32_t f : fields)
        for (int shift = 24; shift >= 0; shift -= 8)
            body += static_cast<char>((f >> shift) & 0xFF);
    body += extra;
    std::string out;
    uint32_t length = static_cast<uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((length >> shift) & 0xFF);
    return out + body;
}

struct WireCase {
    const char *name;
    std::vector<std::string> messages; // handled in order; the last one's result is checked
    int remoteFast;
    int result;
    const char *remoteHave; // after the messages
    const char *weLack;
    const char *status;     // last log line, "" to skip
};

class BitPeerWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(BitPeerWire, MessageTable)
{
    const WireCase &c = GetParam();
    TestDownload download{16384, 10 * 16384};
    TestBits_Fill(download.Have(), "**........");
    BitPeerStruct *peer = nullptr;
    BitPeer_Create(&peer);
    peer->messageLog = 1;
    BitPeer_SetParent(peer, download.download);
    peer->remoteFast = c.remoteFast;
    int result = 1;
    for (const std::string &m : c.messages)
        result = BitPeer_HandleMessage(peer, reinterpret_cast<const uint8_t *>(m.data()),
                                       static_cast<int32_t>(m.size()));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(TestBits_Text(peer->remoteHave), c.remoteHave);
    EXPECT_EQ(TestBits_Text(peer->weLack), c.weLack);
    if (c.status[0]) {
        EXPECT_STREQ(peer->statusText, c.status);
    }
    BitPeer_Destroy(&peer);
}

const std::string kBits = std::string("\xF0\x40", 2); // pieces 0-3 and 9

INSTANTIATE_TEST_SUITE_P(
    Received, BitPeerWire,
    ::testing::Values(
        WireCase{"HaveSetsRemoteHaveAndWeLack", {Frame(4, {5})}, 0, 1, ".....*....", ".....*....",
                 "[Read]  Have (Successful 5, 0 left)"},
        WireCase{"HaveOfAPieceWeHave", {Frame(4, {1})}, 0, 1, ".*........", "..........", ""},
        WireCase{"HaveTwice", {Frame(4, {5}), Frame(4, {5})}, 0, 1, ".....*....", ".....*....",
                 "[Read]  Have (Index already set as having (5))"},
        WireCase{"HaveAtPieceCountFails", {Frame(4, {10})}, 0, 0, "..........", "..........",
                 "[Read]  Have (Failed; Index invalid 10 >= 10)"},
        WireCase{"HaveWithTopBitFails", {Frame(4, {0x80000001u})}, 0, 0, "..........", "..........", ""},
        WireCase{"HaveOfWrongLengthFails", {Frame(4, {5}, "x")}, 0, 0, "..........", "..........",
                 "Failed; Message length 6 != 5"},
        WireCase{"BitField", {Frame(5, {}, kBits)}, 0, 1, "****.....*", "..**.....*",
                 "[Read]  BitField (Successful; needs 0 pieces)"},
        WireCase{"BitFieldOfWrongLength", {Frame(5, {}, "\xF0")}, 0, 0, "..........", "..........",
                 "[Read]  BitField (Failed; Message length 1 != 2)"},
        WireCase{"BitFieldAfterHave", {Frame(4, {5}), Frame(5, {}, kBits)}, 0, 0, ".....*....", ".....*....",
                 "[Read]  BitField (Failed; BitPeer has nothing)"},
        WireCase{"HaveAll", {Frame(14, {})}, 1, 1, "**********", "..********", ""},
        WireCase{"HaveNone", {Frame(14, {}), Frame(15, {})}, 1, 1, "..........", "..........",
                 "[Read]  FastHaveNone (Successful; needs 10 pieces)"},
        WireCase{"FastMessageWithoutFastBitFails", {Frame(14, {})}, 0, 0, "..........", "..........",
                 "Message received when FastExtension is not enabled on the connection"},
        WireCase{"SuggestOutOfRangeIgnored", {Frame(13, {0xFFFFFFFFu})}, 1, 1, "..........", "..........", ""},
        WireCase{"AllowedFastOutOfRangeIgnored", {Frame(17, {1000})}, 1, 1, "..........", "..........", ""},
        WireCase{"PieceShorterThanItsHeaderFails", {Frame(7, {1})}, 0, 0, "..........", "..........", ""},
        WireCase{"ChokeOfWrongLengthFails", {Frame(0, {1})}, 0, 0, "..........", "..........",
                 "Failed; Message length 5 != 1"},
        WireCase{"UnknownIdIgnored", {Frame(20, {}, "d1:md")}, 0, 1, "..........", "..........", ""},
        WireCase{"PortIsOnlyLogged", {Frame(9, {}, "\x1A\xE1")}, 0, 1, "..........", "..........",
                 "[Read]  Port (Successful 6881)"}),
    [](const ::testing::TestParamInfo<WireCase> &param) { return std::string(param.param.name); });

TEST(BitPeerWireFlags, ChokeAndInterestFlagsAndHints)
{
    TestDownload download{16384, 10 * 16384};
    TestBits_Fill(download.Have(), "**........");
    BitPeerStruct *peer = nullptr;
    BitPeer_Create(&peer);
    BitPeer_SetParent(peer, download.download);
    peer->remoteFast = 1;
    auto handle = [&](const std::string &m) {
        return BitPeer_HandleMessage(peer, reinterpret_cast<const uint8_t *>(m.data()), static_cast<int32_t>(m.size()));
    };
    EXPECT_EQ(peer->remoteChokesUs, 1);
    handle(Frame(1, {}));
    EXPECT_EQ(peer->remoteChokesUs, 0);
    handle(Frame(2, {}));
    EXPECT_EQ(peer->remoteInterested, 1);
    handle(Frame(3, {}));
    EXPECT_EQ(peer->remoteInterested, 0);
    handle(Frame(0, {}));
    EXPECT_EQ(peer->remoteChokesUs, 1);
    // Hints count only for pieces the remote has and we lack.
    handle(Frame(4, {5}));
    handle(Frame(4, {1}));
    for (uint32_t i : {5u, 1u, 7u}) {
        handle(Frame(13, {i}));
        handle(Frame(17, {i}));
    }
    EXPECT_EQ(TestBits_Text(peer->suggested), ".....*....");
    EXPECT_EQ(TestBits_Text(peer->allowedFastReceived), ".....*....");
    BitPeer_Destroy(&peer);
}

} // namespace
