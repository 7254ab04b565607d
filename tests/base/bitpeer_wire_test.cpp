// Received peer-wire messages over a download of 10 pieces of which we have 0 and 1:
// each message's effect on the remote's availability, and each refusal.
#include "base/bitpeer.h"

#include <gtest/gtest.h>

#include <string>

#include "base/bufferio.h"
#include "base/slice.h"
#include "base/stream.h"
#include "runtime/bitfield.h"
#include "support/log_capture.h"
#include "support/peer_frames.h"
#include "support/test_download.h"

namespace {

// One row of the message table. The bit strings hold one character per piece, piece 0 first, with
// '*' for a set bit, so "**........" means that pieces 0 and 1 of ten are there.
struct WireCase {
    const char *name;
    // Results before the last are overwritten and not compared, so an early message that fails
    // shows up only through the bits and the status it leaves behind.
    std::vector<std::string> messages; // handled in order; the last one's result is checked
    // Copied to the peer's remoteFast. The row that sends id 14 with 0 here expects a failure, so
    // a new row with a fast message needs 1 unless it tests that refusal.
    int remoteFast;
    // 1 means the message was handled or harmlessly ignored, 0 that it failed. BitPeer_Read stops
    // its loop on a 0, as the BitPeerRead tests show, so this value decides whether the connection
    // carries on.
    int result;
    const char *remoteHave; // after the messages
    // Pieces the remote has and we do not. With remoteHave "****.....*" and our "**........",
    // pieces 0 and 1 drop out and "..**.....*" remains.
    const char *weLack;
    const char *status;     // last log line, "" to skip
};

class BitPeerWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(BitPeerWire, MessageTable)
{
    const WireCase &c = GetParam();
    TestDownload download{16384, 10 * 16384};
    // Our own pieces are filled in before the messages because weLack is judged against them: a
    // Have for piece 1 sets remoteHave but must leave weLack empty.
    TestBits_Fill(download.Have(), "**........");
    BitPeerStruct *peer = nullptr;
    BitPeer_Create(&peer);
    // The tests in these files that compare "[Read]" text turn this on before the first message.
    peer->messageLog = 1;
    // Attaching the peer to the download comes before any message. The expected bit strings are
    // ten wide even where the first message is refused, so the peer must already know the piece
    // count.
    BitPeer_SetParent(peer, download.download);
    peer->remoteFast = c.remoteFast;
    int result = 1;
    for (const std::string &m : c.messages)
        result = BitPeer_HandleMessage(peer, reinterpret_cast<const uint8_t *>(m.data()),
                                       static_cast<int32_t>(m.size()));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(TestBits_Text(peer->remoteHave), c.remoteHave);
    EXPECT_EQ(TestBits_Text(peer->weLack), c.weLack);
    // Rows with an empty status make no claim about the log line; their outcome is checked by
    // result and bits alone.
    if (c.status[0]) {
        EXPECT_STREQ(peer->statusText, c.status);
    }
    BitPeer_Destroy(&peer);
}

// Bits count from the high end of each byte: 0xF0 covers pieces 0 to 3, and 0x40 is bit 1 of the
// second byte, so 8 + 1 = 9. Ten pieces need two bytes, which is why the row that sends only 0xF0
// fails with "1 != 2".
const std::string kBits = std::string("\xF0\x40", 2); // pieces 0-3 and 9

// A message's length counts its id byte: a Have is 1 + 4 = 5, the extra "x" makes 6, and a Choke
// with a number in it is 5 instead of 1. Valid indexes are 0 to 9, so 10 fails. A bit field is
// accepted after a Have when it still contains what was announced (piece 9) and refused when it
// lacks it (piece 5); the refusal leaves the earlier bits alone. The port bytes 0x1A 0xE1 are 26 *
// 256 + 225 = 6881.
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
        WireCase{"BitFieldAgainThatOnlyAddsPieces", {Frame(4, {9}), Frame(5, {}, kBits)}, 0, 1, "****.....*",
                 "..**.....*", "[Read]  BitField (Successful; needs 0 pieces)"},
        WireCase{"BitFieldAgainThatTakesBackAPieceFails", {Frame(5, {}, kBits), Frame(4, {5}), Frame(5, {}, kBits)}, 0,
                 0, "****.*...*", "..**.*...*", "[Read]  BitField (Failed; BitPeer has nothing)"},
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

// Feeds one peer a sequence of messages and checks the flags after each, so the steps depend on
// their order: the hints at the end rely on the Haves just before them.
TEST(BitPeerWireFlags, ChokeAndInterestFlagsAndHints)
{
    TestDownload download{16384, 10 * 16384};
    TestBits_Fill(download.Have(), "**........");
    BitPeerStruct *peer = nullptr;
    BitPeer_Create(&peer);
    BitPeer_SetParent(peer, download.download);
    // The hints below, ids 13 and 17, are fast messages, so the remote's bit has to be on before
    // they are sent.
    peer->remoteFast = 1;
    auto handle = [&](const std::string &m) {
        return BitPeer_HandleMessage(peer, reinterpret_cast<const uint8_t *>(m.data()), static_cast<int32_t>(m.size()));
    };
    // A new peer starts out choked by the remote, before any message has arrived. The Unchoke that
    // follows must therefore change the flag, and the last Choke must put it back.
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
    // Piece 1 is announced but is already ours, so it reaches remoteHave without being of use to
    // us. It gives the hint loop a piece that fails only the "we lack" half of the rule.
    handle(Frame(4, {1}));
    // One index for each side of the rule: 5 is announced and lacking, 1 is announced but ours, 7
    // is lacking but was not announced. Only 5 may end up in either hint set.
    for (uint32_t i : {5u, 1u, 7u}) {
        handle(Frame(13, {i}));
        handle(Frame(17, {i}));
    }
    EXPECT_EQ(TestBits_Text(peer->suggested), ".....*....");
    EXPECT_EQ(TestBits_Text(peer->allowedFastReceived), ".....*....");
    BitPeer_Destroy(&peer);
}

} // namespace

namespace {

// One Request from the remote and what must follow from it. In all the rows the handler returns 1:
// a refused request is logged, and perhaps rejected or counted, but does not end the connection.
struct RequestCase {
    const char *name;
    int fast;       // both sides fast
    int interested; // the remote is interested
    int choked;     // we choke the remote
    // Unsigned here so that rows can put the top bit on the wire. The log prints them signed,
    // which is why 0x80000000 is expected as -2147483648 and 0xFFFFFF00 as -256.
    uint32_t index, begin, length;
    int result;
    int queued;     // remote requests afterwards
    // Among these rows only the plain request made while we choke the remote counts as an error;
    // the other refusals leave the counter at 0.
    int errors;
    // In this table each refused request from a fast remote is answered with a Reject, and a plain
    // remote gets no bytes back.
    int rejected;   // a Reject went out
    const char *status;
};

class BitPeerRequests : public ::testing::TestWithParam<RequestCase> {};

// Returns the bytes the peer has queued for sending, as raw frames. The peers it is used on get no
// transport, so what they queue stays here until BufferIO_Reset. The length comes from the used
// count because frames contain zero bytes.
std::string Output(BitPeerStruct *peer)
{
    return std::string(reinterpret_cast<char *>(peer->stream->output->data),
                       static_cast<size_t>(peer->stream->output->used));
}

TEST_P(BitPeerRequests, RequestTable)
{
    const RequestCase &c = GetParam();
    // Created before the peer handles anything, so that the line is caught. The check looks for
    // the text anywhere in the captured log, so it need not be the last line written.
    LogCapture log;
    TestDownload download{16384, 10 * 16384};
    TestBits_Fill(download.Have(), "**........");
    BitPeerStruct *peer = nullptr;
    BitPeer_Create(&peer);
    peer->messageLog = 1;
    BitPeer_SetParent(peer, download.download);
    // This is our half of the fast extension and stays on; the row switches only the remote's
    // half. Both are needed for a Reject to go out.
    peer->fastExtension = 1;
    peer->remoteFast = c.fast;
    peer->remoteInterested = static_cast<uint8_t>(c.interested);
    // Set directly rather than through BitPeer_SendChokeState, which would queue a Choke or
    // Unchoke frame and spoil the exact comparison of the output.
    peer->weChoke = static_cast<uint8_t>(c.choked);
    std::string m = Frame(6, {c.index, c.begin, c.length});
    EXPECT_EQ(BitPeer_HandleMessage(peer, reinterpret_cast<const uint8_t *>(m.data()), static_cast<int32_t>(m.size())),
              c.result);
    int32_t queued = 0;
    Slice_GetCount(peer->remoteRequests, &queued);
    EXPECT_EQ(queued, c.queued);
    EXPECT_EQ(peer->stats.errors, c.errors);
    // The Reject must echo the three numbers exactly as received, invalid ones included, so that
    // the remote can match it to its request.
    EXPECT_EQ(Output(peer), c.rejected ? Frame(16, {c.index, c.begin, c.length}) : "");
    EXPECT_TRUE(LogCapture::Contains(c.status)) << LogCapture::Text();
    BitPeer_Destroy(&peer);
}

// A range must lie inside one piece of 16384 bytes: 16000 + 1000 = 17000 runs past the end. In
// BeginWrapsAround the 32-bit sum 0xFFFFFF00 + 512 is 256, which would look like a valid end, so
// the row holds only if the check does not rely on the wrapped sum. While we choke a fast remote,
// the request is judged against the fast set instead of being refused outright, hence the
// different text in the last two rows.
INSTANTIATE_TEST_SUITE_P(
    Received, BitPeerRequests,
    ::testing::Values(
        RequestCase{"Accepted", 0, 1, 0, 1, 0, 16384, 1, 1, 0, 0, "[Read]  Request (Successful 1:0:16384)"},
        RequestCase{"NotInterestedFast", 1, 0, 0, 1, 0, 16384, 1, 0, 0, 1,
                    "[Read]  Request (Failed; BitPeer not interested 1:0:16384)"},
        RequestCase{"NotInterestedPlain", 0, 0, 0, 1, 0, 16384, 1, 0, 0, 0,
                    "[Read]  Request (Failed; BitPeer not interested 1:0:16384)"},
        RequestCase{"IndexAtPieceCount", 1, 1, 0, 10, 0, 16384, 1, 0, 0, 1,
                    "[Read]  Request (Failed; Not valid 10:0:16384)"},
        RequestCase{"IndexWithTopBit", 1, 1, 0, 0x80000000u, 0, 16384, 1, 0, 0, 1,
                    "[Read]  Request (Failed; Not valid -2147483648:0:16384)"},
        RequestCase{"LengthZero", 0, 1, 0, 1, 0, 0, 1, 0, 0, 0, "[Read]  Request (Failed; Not valid 1:0:0)"},
        RequestCase{"PastThePieceEnd", 1, 1, 0, 1, 16000, 1000, 1, 0, 0, 1,
                    "[Read]  Request (Failed; Not valid 1:16000:1000)"},
        RequestCase{"BeginWrapsAround", 1, 1, 0, 1, 0xFFFFFF00u, 512, 1, 0, 0, 1,
                    "[Read]  Request (Failed; Not valid 1:-256:512)"},
        RequestCase{"PieceWeLack", 1, 1, 0, 5, 0, 16384, 1, 0, 0, 1,
                    "[Read]  Request (Failed; Not available 5:0:16384)"},
        RequestCase{"ChokedPlain", 0, 1, 1, 1, 0, 16384, 1, 0, 1, 0,
                    "[Read]  Request (Failed; BitPeer is choked 1:0:16384)"},
        RequestCase{"ChokedFast", 1, 1, 1, 1, 0, 16384, 1, 0, 0, 1,
                    "[Read]  Request (Failed; Not available in fast set 1:0:16384)"}),
    [](const ::testing::TestParamInfo<RequestCase> &param) { return std::string(param.param.name); });

TEST(BitPeerRequestList, DuplicatesCountAsErrorsAndTheListIsCapped)
{
    for (int fast : {0, 1}) {
        SCOPED_TRACE(fast);
        // 2100 pieces of 16 KiB: enough distinct blocks to reach the cap.
        TestDownload download{16384, int64_t{2100} * 16384};
        // We must hold every piece, or the requests would be refused as not available before the
        // cap matters. The highest index asked for is BITPEER_REMOTE_REQUEST_CAP itself, so the
        // 2100 pieces have to stay above that constant if it is raised.
        BitField_SetAll(download.Have());
        BitPeerStruct *peer = nullptr;
        BitPeer_Create(&peer);
        BitPeer_SetParent(peer, download.download);
        peer->fastExtension = 1;
        peer->remoteFast = fast;
        peer->remoteInterested = 1;
        peer->weChoke = 0;
        // Each index asks for one whole piece, so different indexes are different blocks and the
        // same index is an exact duplicate.
        auto request = [&](uint32_t index) {
            std::string m = Frame(6, {index, 0, 16384});
            return BitPeer_HandleMessage(peer, reinterpret_cast<const uint8_t *>(m.data()),
                                         static_cast<int32_t>(m.size()));
        };
        ASSERT_EQ(request(0), 1);
        ASSERT_EQ(request(0), 1);
        // The second request for piece 0 is tolerated but counted. It must not be stored either: a
        // second entry would fill the list one request early, and the count after the cancel would
        // no longer fit.
        EXPECT_EQ(peer->stats.errors, 1);
        for (uint32_t i = 1; i < BITPEER_REMOTE_REQUEST_CAP; i++)
            ASSERT_EQ(request(i), 1);
        // Requests 0 to CAP - 1 have filled the list, so this is the first one over. A fast remote
        // is told by a Reject and the connection goes on; a plain one cannot be told, and the
        // handler fails.
        EXPECT_EQ(request(BITPEER_REMOTE_REQUEST_CAP), fast ? 1 : 0);
        EXPECT_EQ(peer->stats.errors, 1); // the flood itself is not counted
        // This is the whole output since the start, so it also shows that the earlier duplicate
        // drew no Reject, even from a fast peer.
        EXPECT_EQ(Output(peer), fast ? Frame(16, {BITPEER_REMOTE_REQUEST_CAP, 0, 16384}) : "");
        // A cancel removes the request (and is answered with a Reject when fast).
        BufferIO_Reset(peer->stream->output);
        // Piece 7 is one of the requests stored above, and the numbers must equal that request.
        // The same frame is sent again further down, when there is nothing left to remove.
        std::string cancel = Frame(8, {7, 0, 16384});
        EXPECT_EQ(BitPeer_HandleMessage(peer, reinterpret_cast<const uint8_t *>(cancel.data()),
                                        static_cast<int32_t>(cancel.size())),
                  1);
        int32_t queued = 0;
        Slice_GetCount(peer->remoteRequests, &queued);
        EXPECT_EQ(queued, BITPEER_REMOTE_REQUEST_CAP - 1);
        EXPECT_EQ(Output(peer), fast ? Frame(16, {7, 0, 16384}) : "");
        // Cancelling it again is an error, never a failure.
        EXPECT_EQ(BitPeer_HandleMessage(peer, reinterpret_cast<const uint8_t *>(cancel.data()),
                                        static_cast<int32_t>(cancel.size())),
                  1);
        // One for the duplicate request and one for the second cancel; the first cancel and the
        // request over the cap add nothing.
        EXPECT_EQ(peer->stats.errors, 2);
        BitPeer_Destroy(&peer);
    }
}

} // namespace

namespace {

// Exercises the sending side: a choke or interest frame goes out only when it changes our state,
// and choking also drops what the remote had asked of us.
TEST(BitPeerChokeState, SendsOnlyChangesAndChokingEmptiesTheRemoteList)
{
    for (int fast : {0, 1}) {
        SCOPED_TRACE(fast);
        TestDownload download{16384, 10 * 16384};
        TestBits_Fill(download.Have(), "**........");
        BitPeerStruct *peer = nullptr;
        BitPeer_Create(&peer);
        BitPeer_SetParent(peer, download.download);
        peer->fastExtension = 1;
        peer->remoteFast = fast;
        EXPECT_EQ(BitPeer_SendChokeState(peer, STREAM_CHOKE), 1); // already choking: nothing
        EXPECT_EQ(Output(peer), "");
        EXPECT_EQ(BitPeer_SendChokeState(peer, STREAM_UNCHOKE), 1);
        EXPECT_EQ(BitPeer_SendChokeState(peer, STREAM_UNCHOKE), 1);
        EXPECT_EQ(BitPeer_SendChokeState(peer, STREAM_INTERESTED), 1);
        // Three calls but two frames: the repeated unchoke adds nothing. The comparison also fixes
        // the order in which the frames are queued.
        EXPECT_EQ(Output(peer), Frame(1, {}) + Frame(2, {}));
        BufferIO_Reset(peer->stream->output);
        // The two requests are put straight into the list, without a Request message. The second
        // covers bytes 16000 to 16384, the tail of piece 1, so the Rejects must carry each entry's
        // own numbers.
        Slice_Add(peer->remoteRequests, 0, 0, 16384);
        Slice_Add(peer->remoteRequests, 1, 16000, 384);
        EXPECT_EQ(BitPeer_SendChokeState(peer, STREAM_CHOKE), 1);
        EXPECT_EQ(Slice_IsEmpty(peer->remoteRequests), 1);
        // The Choke comes first, then for a fast remote one Reject for each dropped request in
        // list order. A plain remote takes the Choke itself as the end of its requests, so nothing
        // more is sent.
        std::string expected = Frame(0, {});
        if (fast)
            expected += Frame(16, {0, 0, 16384}) + Frame(16, {1, 16000, 384});
        EXPECT_EQ(Output(peer), expected);
        EXPECT_EQ(peer->weChoke, 1);
        // Choking must leave the interest sent earlier as it was; the two states are independent.
        EXPECT_EQ(peer->weInterested, 1);
        BitPeer_Destroy(&peer);
    }
}

// Without the fast extension both an Unchoke and a Choke from the remote clear the sent marks on
// our requests, so they can be sent again. With it the marks stay, because a fast remote rejects
// what it drops.
TEST(BitPeerChokeState, RemoteChokeWithoutFastMarksOurRequestsForResending)
{
    for (int fast : {0, 1}) {
        SCOPED_TRACE(fast);
        TestDownload download{16384, 10 * 16384};
        BitPeerStruct *peer = nullptr;
        BitPeer_Create(&peer);
        BitPeer_SetParent(peer, download.download);
        peer->fastExtension = 1;
        peer->remoteFast = fast;
        Slice_Add(peer->ourRequests, 3, 0, 16384);
        Slice_SetSentAll(peer->ourRequests, 1);
        std::string unchoke = Frame(1, {}), choke = Frame(0, {});
        // 5 is the whole frame: a four-byte length and the id, with no payload.
        BitPeer_HandleMessage(peer, reinterpret_cast<const uint8_t *>(unchoke.data()), 5);
        int32_t sent = 0;
        Slice_GetSentCount(peer->ourRequests, &sent);
        EXPECT_EQ(sent, fast ? 1 : 0);
        // The plain pass has just lost its mark to the Unchoke. Marking again lets the Choke be
        // checked on its own.
        Slice_SetSentAll(peer->ourRequests, 1);
        BitPeer_HandleMessage(peer, reinterpret_cast<const uint8_t *>(choke.data()), 5);
        Slice_GetSentCount(peer->ourRequests, &sent);
        EXPECT_EQ(sent, fast ? 1 : 0);
        EXPECT_EQ(peer->remoteChokesUs, 1);
        BitPeer_Destroy(&peer);
    }
}

} // namespace

namespace {

TEST(BitPeerReject, ARejectedRequestLeavesOurListAndAStrangerIsOnlyLogged)
{
    TestDownload download{16384, 10 * 16384};
    BitPeerStruct *peer = nullptr;
    BitPeer_Create(&peer);
    peer->messageLog = 1;
    BitPeer_SetParent(peer, download.download);
    peer->remoteFast = 1;
    Slice_Add(peer->ourRequests, 3, 0, 16384);
    // This Reject names a request that is not on our list; index 0xFFFFFFFF is logged as -1. It is
    // sent while the list holds a real entry, so the success further down also proves that it
    // removed nothing.
    std::string stranger = Frame(16, {0xFFFFFFFFu, 0, 16384});
    EXPECT_EQ(BitPeer_HandleMessage(peer, reinterpret_cast<const uint8_t *>(stranger.data()), 17), 1);
    EXPECT_STREQ(peer->statusText, "[Read]  FastReject (Failed; Member -1 not active)");
    std::string reject = Frame(16, {3, 0, 16384});
    EXPECT_EQ(BitPeer_HandleMessage(peer, reinterpret_cast<const uint8_t *>(reject.data()), 17), 1);
    EXPECT_STREQ(peer->statusText, "[Read]  FastReject (Success; 3:0:16384)");
    EXPECT_EQ(Slice_IsEmpty(peer->ourRequests), 1);
    BitPeer_Destroy(&peer);
}

} // namespace

// ---- Piece receipt over the real storage path ----------------------------------------

#include <openssl/sha.h>

#include "support/storage_world.h"

namespace {

// Two pieces of two blocks each, with real piece hashes of the pattern data; we
// asked the remote for both blocks of piece 0.
constexpr int32_t kPieceLength = 32768;

// Fixture for blocks arriving from the remote: it joins a peer to a content with allocated
// storage, so that a completed piece is written and checked by its hash.
class BitPeerPieces : public StorageWorld {
protected:
    BitPeerStruct *peer = nullptr;

    void SetUp() override
    {
        StorageWorld::SetUp();
        // One file of 65536 bytes, cut into two pieces of 32768. Each piece is two blocks of
        // 16384, the size asked for below.
        Layout({{"a.bin", 2 * kPieceLength}}, kPieceLength);
        AllocateAll();
        std::vector<uint8_t> table;
        for (int32_t p = 0; p < 2; p++) {
            // The pattern is taken by absolute offset, so the bytes hashed here are the same ones
            // Block() later sends for that piece. Change one and the other has to follow, or good
            // blocks will fail the check.
            std::vector<uint8_t> data = PatternRange(uint64_t(p) * kPieceLength, kPieceLength);
            unsigned char digest[20];
            SHA1(data.data(), data.size(), digest);
            // Digests are appended in piece order, 20 bytes each, so the table handed to
            // Content_SetPieceHashes is 40 bytes for the two pieces.
            table.insert(table.end(), digest, digest + 20);
        }
        // With checking on, the completed piece is compared with its digest; the corrupt pass of
        // the completion test depends on this.
        content->hashCheck = 1;
        ASSERT_EQ(Content_SetPieceHashes(content, table.data(), int32_t(table.size())), 1);
        Base_SetState(base, BASE_STATE_DOWNLOADING);
        BitPeer_Create(&peer);
        peer->messageLog = 1;
        BitPeer_SetParent(peer, base);
        // Blocks are refused while we are not interested, as the NotInterested rows show, so the
        // normal case needs this on.
        peer->weInterested = 1;
        Slice_Add(peer->ourRequests, 0, 0, 16384);
        Slice_Add(peer->ourRequests, 0, 16384, 16384);
        Slice_SetSentAll(peer->ourRequests, 1);
    }
    void TearDown() override
    {
        // The peer is attached to the base that StorageWorld owns, so it goes first, in the
        // reverse order of SetUp.
        BitPeer_Destroy(&peer);
        StorageWorld::TearDown();
    }
    // Builds a Piece message with the pattern bytes that belong at that place. A nonzero flip
    // changes the first data byte, enough to break the piece's hash; 0 leaves the data as it is.
    // The length must be at least 1, since the first byte is touched in either case.
    std::string Block(uint32_t index, uint32_t begin, int32_t length, uint8_t flip = 0)
    {
        // The 64-bit product matters for the rows with the top bit set: 0x80000000 * 32768 is 2^46
        // and would not fit in 32 bits.
        std::vector<uint8_t> data = PatternRange(uint64_t(index) * kPieceLength + begin, uint64_t(length));
        data[0] ^= flip;
        return Frame(7, {index, begin}, std::string(data.begin(), data.end()));
    }
    int Handle(const std::string &m)
    {
        return BitPeer_HandleMessage(peer, reinterpret_cast<const uint8_t *>(m.data()), static_cast<int32_t>(m.size()));
    }
    int32_t Queued()
    {
        int32_t count = 0;
        Slice_GetCount(peer->ourRequests, &count);
        return count;
    }
};

// One block sent to the fixture's peer. The handler returns 1 for all these rows: an unwanted
// block is discarded and accounted for, but the connection stays up.
struct PieceCase {
    const char *name;
    int fast;         // the remote's fast bit (ours is on)
    int interested;   // we are interested
    int emptyList;    // nothing asked of the remote
    int havePiece0;   // the content holds piece 0 already
    uint32_t index, begin;
    int32_t length;
    int32_t errors;
    // Either 0 or the full length of the block; a block is not discarded in part.
    uint64_t discarded;
    int32_t queued;   // our requests afterwards
    // Goes out to a fast remote when the block is refused before the list is searched for its
    // exact range. BeginWithTopBit names a queued piece and fails later, at the removal, so it
    // gets none although the remote is fast.
    int rejected;     // a Reject for (index, begin, length) went out
    const char *log;
};

// Uses WithParamInterface because the fixture already is a gtest Test; deriving from TestWithParam
// as well would bring in a second Test base.
class BitPeerPieceTable : public BitPeerPieces, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(BitPeerPieceTable, PieceReceipt)
{
    const PieceCase &c = GetParam();
    LogCapture capture;
    // From here the row overrides what SetUp prepared: interested, two requests of 16384 bytes for
    // piece 0, and neither piece held.
    peer->remoteFast = c.fast;
    peer->weInterested = static_cast<uint8_t>(c.interested);
    if (c.emptyList)
        Slice_Clear(peer->ourRequests);
    // Only the bit is set and nothing is written, which is enough for the later write to be turned
    // down.
    if (c.havePiece0)
        BitField_Set(content->have, 0);
    EXPECT_EQ(Handle(Block(c.index, c.begin, c.length)), 1);
    EXPECT_EQ(peer->stats.errors, c.errors);
    EXPECT_EQ(peer->stats.discardedBytes, c.discarded);
    // Counts the block's data whether it is kept or discarded, and without the message header:
    // 16384 here for a frame of 16397 bytes.
    EXPECT_EQ(peer->bytesReceived, uint64_t(c.length));
    EXPECT_EQ(Queued(), c.queued);
    EXPECT_EQ(Output(peer), c.rejected ? Frame(16, {c.index, c.begin, uint32_t(c.length)}) : "");
    EXPECT_TRUE(LogCapture::Contains(c.log)) << LogCapture::Text();
}

// The queue count tells how far a block got. Refused early, or with a range that matches no
// request, it leaves both entries (2). In PieceAlreadyHad the request is matched and removed (1)
// before the write is refused, so the bytes still count as discarded. A stray piece from a fast
// remote draws a Reject and no error, while from a plain remote it counts as an error.
INSTANTIATE_TEST_SUITE_P(
    Received, BitPeerPieceTable,
    ::testing::Values(
        PieceCase{"Requested", 0, 1, 0, 0, 0, 0, 16384, 0, 0, 1, 0, "Received 0:0:16384 in"},
        PieceCase{"RequestedFast", 1, 1, 0, 0, 0, 16384, 16384, 0, 0, 1, 0,
                  "[Read]  Piece (Successful 0:16384:16384 Left 1:2)"},
        PieceCase{"NothingInQueue", 0, 1, 1, 0, 0, 0, 16384, 1, 16384, 0, 0,
                  "[Read]  Piece (Failed; Nothing in queue 0 0:0:16384)"},
        PieceCase{"NothingInQueueFast", 1, 1, 1, 0, 0, 0, 16384, 1, 16384, 0, 1, "Nothing in queue"},
        PieceCase{"NotInterested", 0, 0, 0, 0, 0, 0, 16384, 1, 16384, 2, 0,
                  "[Read]  Piece (Failed; BitPeer not interested 2 0:0:16384)"},
        PieceCase{"NotInterestedFast", 1, 0, 0, 0, 0, 0, 16384, 1, 16384, 2, 1, "BitPeer not interested"},
        PieceCase{"OtherPieceFast", 1, 1, 0, 0, 1, 0, 16384, 0, 16384, 2, 1,
                  "[Read]  Piece (Failed; Piece not in queue 2 1:0:16384)"},
        PieceCase{"OtherPiecePlain", 0, 1, 0, 0, 1, 0, 16384, 1, 16384, 2, 0,
                  "Receiver unable to remove from queue (1)"},
        PieceCase{"IndexWithTopBitFast", 1, 1, 0, 0, 0x80000000u, 0, 16384, 0, 16384, 2, 1, "Piece not in queue"},
        PieceCase{"IndexWithTopBitPlain", 0, 1, 0, 0, 0x80000000u, 0, 16384, 1, 16384, 2, 0,
                  "Receiver discarding 16384 bytes"},
        PieceCase{"BeginWithTopBit", 1, 1, 0, 0, 0, 0x80004000u, 16384, 1, 16384, 2, 0,
                  "Receiver unable to remove from queue (1)"},
        PieceCase{"LengthNotRequested", 0, 1, 0, 0, 0, 0, 100, 1, 100, 2, 0, "Receiver discarding 100 bytes"},
        PieceCase{"PieceAlreadyHad", 0, 1, 0, 1, 0, 0, 16384, 1, 16384, 1, 0, "Receiver unable to write (1)"}),
    [](const ::testing::TestParamInfo<PieceCase> &param) { return std::string(param.param.name); });

TEST_F(BitPeerPieces, LastBlockCompletesThePieceAndCreditsThePeer)
{
    // The first pass sends piece 0 intact, the second sends piece 1 with one byte changed. They
    // use different pieces because piece 0 is complete after the first pass and would not be taken
    // again.
    for (uint8_t flip : {0, 0x5A}) {
        SCOPED_TRACE(flip);
        // Cleared so that each pass checks its own counts. bytesReceived and blocksSinceUnchoke
        // lie outside this struct and keep growing, which is why the totals after the loop cover
        // four blocks.
        peer->stats = PeerStatsStruct{};
        // SetUp asked for piece 0 only, so the second pass must queue piece 1 itself or its blocks
        // would be refused as not requested.
        if (flip) {
            Slice_Add(peer->ourRequests, 1, 0, 16384);
            Slice_Add(peer->ourRequests, 1, 16384, 16384);
        }
        uint32_t piece = flip ? 1 : 0;
        // Out of order: the second block first, so the piece waits for the first.
        EXPECT_EQ(Handle(Block(piece, 16384, 16384)), 1);
        // Half the piece is stored but it still counts as needed; the hash can be checked only
        // once both blocks are in.
        EXPECT_EQ(Content_IsPieceNeeded(content, int32_t(piece)), 1);
        EXPECT_EQ(Handle(Block(piece, 0, 16384, flip)), 1);
        // The requests are gone in both passes. A corrupt piece is not kept on this peer's list;
        // it stays missing from our pieces instead.
        EXPECT_EQ(Queued(), 0);
        EXPECT_EQ(BitField_IsSet(content->have, int32_t(piece)), flip ? 0 : 1);
        EXPECT_EQ(peer->stats.goodPieces, flip ? 0 : 1);
        EXPECT_EQ(peer->stats.corruptPieces, flip ? 1 : 0);
        // Credit and blame are for the whole piece, 32768 bytes, since both blocks came from this
        // one peer.
        EXPECT_EQ(peer->stats.passedBytes, flip ? 0u : uint64_t(kPieceLength));
        EXPECT_EQ(peer->stats.failedBytes, flip ? uint64_t(kPieceLength) : 0u);
        EXPECT_EQ(peer->stats.errors, flip ? 1 : 0); // a corrupt piece is an error of its sources
    }
    EXPECT_EQ(peer->bytesReceived, uint64_t(4 * 16384));
    EXPECT_EQ(peer->blocksSinceUnchoke, 4);
}

} // namespace

// ---- Reading, closing, peer id text --------------------------------------------------

#include "base/iplist.h"
#include "platform/kernel.h"
#include "support/memory_transport.h"

namespace {

// Walks one peer through partial input, a refused message, the error limit and a closed
// connection. Each part starts from what the previous one left in the input buffer.
TEST(BitPeerRead, HandlesWholeMessagesAsTheyArriveAndStopsOnFailures)
{
    TestDownload download{16384, 10 * 16384};
    MemoryTransportPair pair;
    BitPeerStruct *peer = nullptr;
    BitPeer_Create(&peer);
    BitPeer_SetTransportObject(peer, pair.Give(pair.a));
    BitPeer_SetParent(peer, download.download);
    std::string third = Frame(4, {7});
    // The third Have is cut after 3 of its 9 bytes, inside the length field itself. Read has to
    // handle the two whole messages, keep the 3 bytes and still report success.
    pair.Inject(pair.a, Frame(4, {5}) + Frame(4, {6}) + third.substr(0, 3));
    EXPECT_EQ(BitPeer_Read(peer), 1);
    EXPECT_EQ(TestBits_Text(peer->remoteHave), ".....**...");
    pair.Inject(pair.a, third.substr(3));
    EXPECT_EQ(BitPeer_Read(peer), 1);
    EXPECT_EQ(TestBits_Text(peer->remoteHave), ".....***..");
    // A handler's failure stops the loop: a Have past the end.
    pair.Inject(pair.a, Frame(4, {10}) + Frame(4, {8}));
    // Piece 8's Have was in the same delivery, but the loop stopped at the refused one before it,
    // so the bits have not moved.
    EXPECT_EQ(BitPeer_Read(peer), 0);
    EXPECT_EQ(TestBits_Text(peer->remoteHave), ".....***..");
    // The refused message is still at the front of the input. Dropping it leaves piece 8's Have
    // next in line, which the reads below depend on.
    Stream_DropMessage(peer->stream);
    // Past 64 errors nothing more is read.
    peer->stats.errors = BITPEER_ERROR_LIMIT + 1;
    EXPECT_EQ(BitPeer_Read(peer), 0);
    EXPECT_EQ(TestBits_Text(peer->remoteHave), ".....***..");
    // At exactly the limit reading still works; one more error stops it. No new bytes are injected
    // here, so piece 8 comes from the Have that has been waiting since the failure above.
    peer->stats.errors = BITPEER_ERROR_LIMIT;
    EXPECT_EQ(BitPeer_Read(peer), 1);
    EXPECT_EQ(TestBits_Text(peer->remoteHave), ".....****.");
    // What arrived before the remote closed is still handled.
    pair.Inject(pair.a, Frame(4, {9}));
    // Broken after the injection, so the last Have is already in the pipe. Read handles it first
    // and then returns 0 for the closed connection: a 0 does not mean that nothing was processed.
    pair.BreakFarSide(pair.a);
    EXPECT_EQ(BitPeer_Read(peer), 0);
    EXPECT_EQ(TestBits_Text(peer->remoteHave), ".....*****");
    BitPeer_Destroy(&peer);
}

// 3000 * 9 = 27000 bytes arrive at once, and a single Read call has to take them all, leaving the
// input empty. Repeated Haves for a piece are harmless, so each index may occur 300 times.
TEST(BitPeerRead, TakesMoreThanOneBufferfulWhenTheTransportHoldsIt)
{
    TestDownload download{16384, 10 * 16384};
    MemoryTransportPair pair;
    BitPeerStruct *peer = nullptr;
    BitPeer_Create(&peer);
    BitPeer_SetTransportObject(peer, pair.Give(pair.a));
    BitPeer_SetParent(peer, download.download);
    // 3000 Haves of 9 bytes: more than the input buffer holds at its start.
    std::string haves;
    for (int i = 0; i < 3000; i++)
        haves += Frame(4, {static_cast<uint32_t>(i % 10)});
    pair.Inject(pair.a, haves);
    EXPECT_EQ(BitPeer_Read(peer), 1);
    EXPECT_EQ(TestBits_Text(peer->remoteHave), "**********");
    // Starts at -1 so that the 0 expected below can only have come from the call.
    int32_t held = -1;
    BufferIO_GetUsed(peer->stream->input, &held);
    EXPECT_EQ(held, 0);
    BitPeer_Destroy(&peer);
}

TEST(BitPeerRead, AnnouncedLengthAboveTheLimitFails)
{
    TestDownload download{16384, 10 * 16384};
    MemoryTransportPair pair;
    BitPeerStruct *peer = nullptr;
    BitPeer_Create(&peer);
    BitPeer_SetTransportObject(peer, pair.Give(pair.a));
    BitPeer_SetParent(peer, download.download);
    // The announced length is 0x0002000E = 131086, and only the id byte follows. The refusal must
    // come from the length alone, without waiting for the rest. The explicit size 5 is needed
    // because the text starts with a zero byte.
    pair.Inject(pair.a, std::string("\x00\x02\x00\x0E\x07", 5));
    EXPECT_EQ(BitPeer_Read(peer), 0);
    EXPECT_STREQ(peer->statusText, "Message too long");
    BitPeer_Destroy(&peer);
}

// One way for a connection to end, with the state it leaves on the peer and on its address entry.
struct CloseCase {
    const char *name;
    int messaged;  // a message arrived after the contact
    int failure;
    // The order here is corrupt, then good, the reverse of the log line, so {1, 3} is expected as
    // "Good:3 Corrupt:1".
    int32_t corrupt, good;
    int32_t state, entryState;
    const char *results; // the piece-results line, "" when no summary is written
};

class BitPeerClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(BitPeerClose, SummaryStateAndAddressEntry)
{
    const CloseCase &c = GetParam();
    LogCapture capture;
    // The test clock is in place before the download and the peer exist and is removed only after
    // the inner block has destroyed them, so their whole life runs on the same clock.
    PlatformTest_ClockInstall(-1);
    {
        TestDownload download{16384, 10 * 16384};
        IPListStruct *list = nullptr;
        Base_GetIpList(download.download, &list);
        static const uint8_t address[4] = {127, 0, 0, 9};
        IPListMemberStruct *entry = nullptr;
        ASSERT_EQ(IPList_Add(list, &entry, address, 6881), 1);
        BitPeerStruct *peer = nullptr;
        BitPeer_Create(&peer);
        peer->messageLog = 1;
        BitPeer_SetParent(peer, download.download);
        // The address and port are the same as the list entry's. They are what ties the peer to
        // that entry, through which the state and counters are checked after the close.
        BitPeer_OpenLog(peer, address, 6881);
        // Two seconds on the test clock, which give the "T:2" in the time line.
        PlatformTest_ClockAdvance(int64_t{2} * 1000000000);
        if (c.messaged) {
            std::string have = Frame(4, {3});
            BitPeer_HandleMessage(peer, reinterpret_cast<const uint8_t *>(have.data()), 9);
        }
        // Set directly instead of sending data. The entry receives the exact 5000, while the
        // summary shows whole units of 1024: 5000 / 1024 is 4.88, printed as 4k.
        peer->bytesReceived = 5000;
        peer->stats.corruptPieces = c.corrupt;
        peer->stats.goodPieces = c.good;
        EXPECT_EQ(BitPeer_Close(peer, "Read Handler", c.failure), 1);
        EXPECT_EQ(peer->state, c.state);
        int32_t state = 0;
        IPList_GetMemberState(entry, &state);
        EXPECT_EQ(state, c.entryState);
        int64_t received = 0, sent = 0;
        IPList_GetMemberCounters(entry, &received, &sent);
        EXPECT_EQ(received, 5000);
        EXPECT_TRUE(LogCapture::Contains("Closing at [Read Handler]"));
        // The three summary lines appear only if a message was handled. The closing line above is
        // written in either case.
        EXPECT_EQ(LogCapture::Contains("Summary [Overall R:0.00k W:0.00k] [Max R:0.00k W:0.00k]"), c.messaged != 0);
        EXPECT_EQ(LogCapture::Contains("Time [T:2 R1:0 (0) W1:0 (0)]"), c.messaged != 0);
        EXPECT_EQ(LogCapture::Contains("Total [R:4k W:0k] [SR:0 SW:0]"), c.messaged != 0);
        if (c.results[0]) {
            EXPECT_TRUE(LogCapture::Contains(c.results)) << LogCapture::Text();
        }
        // Closing again changes nothing.
        EXPECT_EQ(BitPeer_Close(peer, "again", 0), 1);
        EXPECT_EQ(peer->state, c.state);
        EXPECT_FALSE(LogCapture::Contains("Closing at [again]"));
        BitPeer_Destroy(&peer);
    }
    PlatformTest_ClockRemove();
}

// The state on the peer follows the failure argument, while the entry also depends on the piece
// results: a plain close with 2 corrupt pieces against 1 good leaves the address refused instead
// of merely closed. A failure with 1 corrupt against 3 good still allows a retry.
INSTANTIATE_TEST_SUITE_P(
    Closing, BitPeerClose,
    ::testing::Values(
        CloseCase{"NeverHeardFrom", 0, 1, 0, 0, BITPEER_STATE_FAILURE, IPLIST_STATE_RETRY, ""},
        CloseCase{"Failure", 1, 1, 1, 3, BITPEER_STATE_FAILURE, IPLIST_STATE_RETRY,
                  "Piece results [Good:3 Corrupt:1 Bad:0] Errors=0"},
        CloseCase{"Closed", 1, 0, 0, 0, BITPEER_STATE_CLOSE, IPLIST_STATE_CLOSED,
                  "Piece results [Good:0 Corrupt:0 Bad:0] Errors=0"},
        CloseCase{"Blocked", 1, 0, 2, 1, BITPEER_STATE_CLOSE, IPLIST_STATE_REFUSED,
                  "Piece results [Good:1 Corrupt:2 Bad:0] Errors=0 *Blocked*"}),
    [](const ::testing::TestParamInfo<CloseCase> &param) { return std::string(param.param.name); });

TEST(BitPeerPeerId, PrintableStartThenTheWholeIdInHex)
{
    const std::string hex = "2D5159303030312D6162636465666768696A6B6C";
    // The printable part stops at the first byte that is not printable: a leading 0x01 leaves it
    // empty, so the text starts with the space, and a zero byte after "-QY" ends it there. The hex
    // covers all 20 bytes regardless. A size of 6 leaves 5 characters and the terminator, and the
    // start is shortened so that the space and some hex still fit.
    struct {
        std::string id;
        int32_t size;
        std::string text;
    } cases[] = {
        {"-QY0001-abcdefghijkl", 80, "-QY0001-abcdefghijkl " + hex},
        {std::string("\x01", 1) + "QY0001-abcdefghijkl", 80, " 01" + hex.substr(2)},
        {std::string("-QY\x00", 4) + "001-abcdefghijkl", 80, "-QY 2D515900303031" + hex.substr(14)},
        {"-QY0001-abcdefghijkl", 6, "-QY 2"},
    };
    for (const auto &c : cases) {
        // The sizes in the table are passed on as the room available, so this constant must be at
        // least 80, the largest of them.
        char text[BITPEER_PEER_ID_TEXT_SIZE];
        ASSERT_EQ(BitPeer_FormatPeerId(text, c.size, reinterpret_cast<const uint8_t *>(c.id.data())), 1);
        EXPECT_EQ(std::string(text), c.text);
    }
}

} // namespace

// ---- Accepted connections: identification against the manager's downloads ----------

#include <cstring>

#include "base/manager.h"
#include "base/trnsport.h"

namespace {

// A remote's plain handshake for the info hash, fast bit set.
std::string Plain(const std::string &hash, const char *protocol = "BitTorrent protocol")
{
    // 0x13 is 19, the length of the protocol name, so a replacement for it must have 19 characters
    // too. The whole is 1 + 19 + 8 + 20 + 20 = 68 bytes, and the fast bit is the 0x04 in the last
    // reserved byte.
    return std::string("\x13") + protocol + std::string(7, '\0') + "\x04" + hash + "-XX0001-abcdefghijkl";
}

// The obfuscated form: info hash, reserved bytes and peer id XOR H = SHA-1(info hash).
std::string Munge(const std::vector<uint8_t> &hash)
{
    // H depends only on the info hash, so a receiver can compute the same first 20 bytes for each
    // download it knows and compare.
    unsigned char h[20];
    SHA1(hash.data(), 20, h);
    std::string reserved = std::string(7, '\0') + "\x04", id = "-XX0001-abcdefghijkl", out;
    for (int i = 0; i < 20; i++)
        out += static_cast<char>(hash[i] ^ h[i]);
    // H is used again from its first byte for each field, not as a running stream. The result is
    // 20 + 8 + 20 = 48 bytes, with no length byte or protocol name in front.
    for (int i = 0; i < 8; i++)
        out += static_cast<char>(reserved[i] ^ h[i]);
    for (int i = 0; i < 20; i++)
        out += static_cast<char>(id[i] ^ h[i]);
    return out;
}

// A manager with two downloads (info hashes 0xAA... and 0xBB...) and an accepted
// connection on an in-memory pair.
class BitPeerIdentify : public ::testing::Test {
protected:
    ManagerStruct *manager = nullptr;
    BaseStruct *downloads[2] = {};
    MemoryTransportPair pair;
    BitPeerStruct *accepted = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(Transport_Startup(), 1);
        Manager_Create(&manager);
        manager->portMapping = 0; // no port mapping at the host's own gateways
        for (int i = 0; i < 2; i++) {
            ManagerMemberStruct *member = nullptr;
            Manager_AddMember(manager, &member);
            ManagerMember_GetBase(member, &downloads[i]);
            ContentStruct *content = nullptr;
            Base_GetContent(downloads[i], &content);
            // These downloads have no piece hashes, as only their info hashes matter for
            // identification.
            Content_DisableHashCheck(content);
            // The piece length comes before the sizing, which divides the total by it: 4 * 16384
            // bytes make four pieces.
            Content_SetPieceLength(content, 16384);
            Content_SizePieces(content, 4 * 16384);
            Content_SetInfoHash(content, Hash(i).data());
            // The member reference is given back at once. The base pointers kept in downloads[]
            // rely on the manager, which lives until TearDown.
            Manager_ReleaseMember(manager, &member);
        }
        BitPeer_Create(&accepted);
        BitPeer_SetTransportObject(accepted, pair.Give(pair.a));
    }
    void TearDown() override
    {
        // The connection goes before the manager it was identified against, and the transport
        // layer is shut down last.
        BitPeer_Destroy(&accepted);
        Manager_Destroy(&manager);
        Transport_Cleanup();
    }
    static std::vector<uint8_t> Hash(int which) { return std::vector<uint8_t>(20, which ? 0xBB : 0xAA); }
    int Identify(ManagerMemberStruct **member) { return BitPeer_Identify(manager, accepted, member); }
    // Gives null for a null member, so a row without a match can be compared with nullptr
    // directly.
    BaseStruct *Download(ManagerMemberStruct *member)
    {
        BaseStruct *download = nullptr;
        if (member)
            ManagerMember_GetBase(member, &download);
        return download;
    }
    int32_t Handshakes()
    {
        int32_t count = 0;
        Manager_GetHandshakeCount(manager, &count);
        return count;
    }
};

// The opening bytes of an accepted connection and what identification makes of them. A result of 1
// without a download means undecided, either waiting for more bytes or going on with encryption; 0
// means the connection is refused.
struct IdentifyCase {
    const char *name;
    std::string bytes;
    // A mask of BITPEER_FLOW_ bits; -1 has all bits set and so accepts each form.
    int32_t acceptedFlows;
    int result;
    int download;       // -1 none found, else which
    int32_t flow;       // after identification (when a download was found or encryption began)
    int32_t state;
    const char *verdict; // the status after sync and the remote's handshake, "" when not reached
};

class BitPeerIdentifyTable : public BitPeerIdentify, public ::testing::WithParamInterface<IdentifyCase> {};

TEST_P(BitPeerIdentifyTable, FirstBytesOfAnAcceptedConnection)
{
    const IdentifyCase &c = GetParam();
    Alert_Create();
    manager->acceptedFlows = c.acceptedFlows;
    pair.Inject(pair.a, c.bytes);
    ManagerMemberStruct *member = nullptr;
    EXPECT_EQ(Identify(&member), c.result);
    EXPECT_EQ(Download(member), c.download < 0 ? nullptr : downloads[c.download]);
    EXPECT_EQ(accepted->state, c.state);
    // The refused rows carry a 0 for the flow only as filler; it is not compared.
    if (c.result) {
        EXPECT_EQ(accepted->flow, c.flow);
    }
    // Nothing of the match is consumed: the handshake is synced and read in the swarm.
    const uint8_t *data = nullptr;
    int32_t held = 0;
    Stream_GetInput(accepted->stream, &data, &held);
    EXPECT_EQ(held, static_cast<int32_t>(c.bytes.size()));
    // The order a matched connection goes through: attach it to the download, release the member,
    // sync the handshake, start negotiating, then read the handshake still waiting in the input.
    if (member) {
        BitPeer_SetParent(accepted, Download(member));
        Manager_ReleaseMember(manager, &member);
        EXPECT_EQ(BitPeer_SyncHandshake(accepted), 1);
        EXPECT_EQ(accepted->state, BITPEER_STATE_SELECT);
        EXPECT_EQ(Handshakes(), 1);
        EXPECT_EQ(BitPeer_StartNegotiate(accepted), 1);
        // Both parts are needed, a successful return and the final state, since the handler can
        // also succeed without having finished.
        int verified = BitPeer_ReceiveHandshake(accepted) && accepted->state == BITPEER_STATE_GOOD;
        EXPECT_STREQ(accepted->statusText, c.verdict);
        // The manager counts handshakes in progress. A verified one leaves the count, while one
        // that failed still holds its place here because the connection has not been closed yet.
        EXPECT_EQ(Handshakes(), verified ? 0 : 1);
        // We answer in the form the remote used (our availability may follow it).
        BitPeer_Flush(accepted);
        std::string sent = pair.Drain(pair.b);
        // Only a minimum: 48 bytes for the munged form and 68 for the plain one, since more
        // messages may follow in the same output.
        ASSERT_GE(sent.size(), size_t(accepted->flow == BITPEER_FLOW_MUNGE ? 48 : 68));
        EXPECT_EQ(sent[0] == 19, accepted->flow == BITPEER_FLOW_NORMAL);
    }
    Alert_Destroy();
}

// A hash of 0xBB bytes belongs to download 1 and 0xAA to download 0. PlainInAnotherCase is matched
// by its hash although the protocol name differs in case, and only the later verification turns it
// down. 47 bytes are one short of the munged form, so the peer waits. Bytes that match neither
// form are tried as encryption if the mask allows it and refused if not, which separates the 0xCC
// row from the last one.
INSTANTIATE_TEST_SUITE_P(
    Accepted, BitPeerIdentifyTable,
    ::testing::Values(
        IdentifyCase{"Plain", Plain(std::string(20, '\xBB')), -1, 1, 1, BITPEER_FLOW_NORMAL, BITPEER_STATE_CONTACT,
                     "Handshake Verified (Normal)"},
        IdentifyCase{"PlainInAnotherCase", Plain(std::string(20, '\xBB'), "bittorrent PROTOCOL"), -1, 1, 1,
                     BITPEER_FLOW_NORMAL, BITPEER_STATE_CONTACT, "Handshake failed on protocol"},
        IdentifyCase{"Munge", Munge(std::vector<uint8_t>(20, 0xAA)), -1, 1, 0, BITPEER_FLOW_MUNGE,
                     BITPEER_STATE_CONTACT, "Handshake Verified (Munge)"},
        IdentifyCase{"FewerThan48Bytes", Plain(std::string(20, '\xBB')).substr(0, 47), -1, 1, -1,
                     BITPEER_FLOW_NORMAL, BITPEER_STATE_CONTACT, ""},
        IdentifyCase{"UnknownInfoHashTriedAsEncryption", Plain(std::string(20, '\xCC')), -1, 1, -1, BITPEER_FLOW_PE,
                     BITPEER_STATE_IDENTIFY, ""},
        IdentifyCase{"PlainNotAccepted", Plain(std::string(20, '\xBB')), BITPEER_FLOW_MUNGE | BITPEER_FLOW_PE, 0, -1,
                     0, BITPEER_STATE_CONTACT, ""},
        IdentifyCase{"MungeNotAccepted", Munge(std::vector<uint8_t>(20, 0xAA)),
                     BITPEER_FLOW_NORMAL | BITPEER_FLOW_PE, 0, -1, 0, BITPEER_STATE_CONTACT, ""},
        IdentifyCase{"NothingAcceptable", std::string(48, '\x07'), BITPEER_FLOW_NORMAL | BITPEER_FLOW_MUNGE, 0, -1, 0,
                     BITPEER_STATE_CONTACT, ""}),
    [](const ::testing::TestParamInfo<IdentifyCase> &param) { return std::string(param.param.name); });

// Our own initiator dials the accepted connection with stream encryption: the
// receiver's first steps run during identification, req2 XOR req3 finds the
// download, and the exchange then ends in both handshakes verified.
TEST_F(BitPeerIdentify, StreamEncryptionFindsItsDownloadByReq2)
{
    // The first pass dials with the hash of download 1, the second with one that the manager does
    // not hold.
    for (int known : {1, 0}) {
        SCOPED_TRACE(known);
        MemoryTransportPair link;
        // Hides the fixture's member of the same name, so each pass has a fresh pair of peers on
        // its own link and has to destroy them itself.
        BitPeerStruct *accepted = nullptr, *initiator = nullptr;
        BitPeer_Create(&accepted);
        BitPeer_SetTransportObject(accepted, link.Give(link.a));
        BitPeer_Create(&initiator);
        BitPeer_SetTransportObject(initiator, link.Give(link.b));
        BitPeer_SetManager(initiator, manager);
        std::memcpy(initiator->ourPeerId, "-XX0001-initiator...", 20);
        // The temporary vectors live until the end of this statement, so the copy is finished
        // before their memory goes. Keeping the pointer for later use would not work.
        std::memcpy(initiator->infoHash, known ? Hash(1).data() : std::vector<uint8_t>(20, 0xCC).data(), 20);
        BitPeer_SetFlow(initiator, BITPEER_FLOW_PE);
        BitPeer_AssignKeys(initiator, manager);
        BitPeer_SetState(initiator, BITPEER_STATE_KEY_EXCHANGE);
        ManagerMemberStruct *member = nullptr;
        int result = 1;
        // The two ends take turns, since each step needs bytes from the other. The loop ends on a
        // match or a refusal, and the limit of 50 keeps a stalled exchange from hanging the test.
        for (int pass = 0; pass < 50 && result && !member; pass++) {
            ASSERT_EQ(BitPeer_KeyExchangeStep(initiator), 1) << initiator->statusText;
            result = BitPeer_Identify(manager, accepted, &member);
        }
        EXPECT_EQ(result, known);
        if (!known) {
            EXPECT_STREQ(accepted->statusText, "Unable to find content match - connection closed");
            BitPeer_Destroy(&initiator);
            BitPeer_Destroy(&accepted);
            continue;
        }
        ASSERT_EQ(Download(member), downloads[1]);
        EXPECT_EQ(accepted->flow, BITPEER_FLOW_PE);
        // Both ends belong to the same manager, so each counts as one handshake in progress.
        EXPECT_EQ(Handshakes(), 2);
        // The swarm takes it over: Contact again, then the exchange goes on at step 3.
        BitPeer_SetParent(accepted, downloads[1]);
        Manager_ReleaseMember(manager, &member);
        BitPeer_SetState(accepted, BITPEER_STATE_CONTACT);
        BitPeer_SetState(accepted, BITPEER_STATE_KEY_EXCHANGE);
        // Going back through the Contact state must not restart the exchange: the steps done
        // during identification have already used up the initiator's bytes.
        EXPECT_EQ(accepted->keyStep, 3);
        // Each end is moved on by its own state, since one can still be exchanging keys while the
        // other already awaits the handshake. The flush hands its output to the other end for the
        // next turn.
        for (int pass = 0; pass < 50; pass++) {
            for (BitPeerStruct *peer : {initiator, accepted}) {
                int ok = 1;
                if (peer->state == BITPEER_STATE_KEY_EXCHANGE)
                    ok = BitPeer_KeyExchangeStep(peer);
                else if (peer->state == BITPEER_STATE_NEGOTIATE)
                    ok = BitPeer_ReceiveHandshake(peer);
                ASSERT_EQ(ok, 1) << peer->statusText;
                Stream_Flush(peer->stream);
            }
            if (initiator->state == BITPEER_STATE_GOOD && accepted->state == BITPEER_STATE_GOOD)
                break;
        }
        EXPECT_EQ(accepted->state, BITPEER_STATE_GOOD);
        EXPECT_EQ(initiator->state, BITPEER_STATE_GOOD);
        // The id arrives over the encrypted stream, so a match shows that both ends agree on the
        // keys as well as on the download.
        EXPECT_EQ(std::memcmp(accepted->remotePeerId, "-XX0001-initiator...", 20), 0);
        EXPECT_EQ(Handshakes(), 0);
        BitPeer_Destroy(&initiator);
        BitPeer_Destroy(&accepted);
    }
}

} // namespace

namespace {

TEST_F(BitPeerIdentify, ContactToOurOwnListeningAddressIsRefused)
{
    static const uint8_t loopback[4] = {127, 0, 0, 1}, other[4] = {127, 0, 0, 2}, external[4] = {10, 1, 2, 3};
    Manager_SetListenIP(manager, loopback);
    Manager_SetExternalIP(manager, external);
    // The addresses are set before the listeners are opened, and the port is read only after the
    // refresh. It is whatever the listener got, so the checks below work with p and not with a
    // fixed number.
    ASSERT_EQ(Manager_SetupListeners(manager, 1), 1);
    Manager_RefreshListeners(manager);
    uint32_t port = 0;
    ASSERT_EQ(Manager_GetLocalAddress(manager, &port), 1);
    ASSERT_NE(port, 0u);
    BitPeer_SetManager(accepted, manager);
    const int32_t p = static_cast<int32_t>(port);
    EXPECT_EQ(BitPeer_IsOwnAddress(accepted, loopback, p), 1);
    EXPECT_EQ(BitPeer_IsOwnAddress(accepted, external, p), 1);
    EXPECT_EQ(BitPeer_IsOwnAddress(accepted, loopback, p + 1), 0);
    EXPECT_EQ(BitPeer_IsOwnAddress(accepted, other, p), 0);
    BitPeerStruct *peer = nullptr;
    BitPeer_Create(&peer);
    BitPeer_SetManager(peer, manager);
    // Gives the peer the address it is to contact; BitPeer_Contact then refuses it before any
    // connection is made.
    BitPeer_OpenLog(peer, loopback, p);
    EXPECT_EQ(BitPeer_Contact(peer), 0);
    EXPECT_STREQ(peer->statusText, "Connection to ourselves");
    BitPeer_Destroy(&peer);
    // The listeners are closed while the manager still exists; TearDown destroys it next.
    Manager_SetupListeners(manager, 0);
}

} // namespace

namespace {

TEST(BitPeerPeerId, ARemoteAlreadyConnectedForThisDownloadIsRefused)
{
    TestDownload download{16384, 4 * 16384};
    IPListStruct *list = nullptr;
    Base_GetIpList(download.download, &list);
    static const uint8_t address[4] = {127, 0, 0, 7};
    IPListMemberStruct *entry = nullptr;
    ASSERT_EQ(IPList_Add(list, &entry, address, 7000), 1);
    // The same id that Plain() sends. This peer is given no address, so the id is what the refusal
    // goes by.
    IPList_SetMemberPeerId(entry, reinterpret_cast<const uint8_t *>("-XX0001-abcdefghijkl"));
    IPList_MarkConnected(list, entry);
    ContentStruct *content = download.content;
    uint8_t hash[20];
    Content_GetInfoHash(content, hash);
    for (int connected : {1, 0}) {
        SCOPED_TRACE(connected);
        // The entry keeps its peer id and only its state changes, so the second pass shows that a
        // remembered id does not bar a remote once its old connection is closed.
        if (!connected)
            IPList_SetMemberState(list, entry, IPLIST_STATE_CLOSED);
        MemoryTransportPair pair;
        BitPeerStruct *peer = nullptr;
        BitPeer_Create(&peer);
        BitPeer_SetTransportObject(peer, pair.Give(pair.a));
        BitPeer_SetParent(peer, download.download);
        BitPeer_SetState(peer, BITPEER_STATE_NEGOTIATE);
        pair.Inject(pair.a, Plain(std::string(reinterpret_cast<char *>(hash), 20)));
        EXPECT_EQ(BitPeer_ReceiveHandshake(peer), connected ? 0 : 1);
        // A refused remote stays in the negotiating state; it must not reach GOOD even though the
        // handshake itself was well formed.
        EXPECT_EQ(peer->state, connected ? BITPEER_STATE_NEGOTIATE : BITPEER_STATE_GOOD);
        if (connected) {
            EXPECT_STREQ(peer->statusText, "BitPeer already connected");
        }
        BitPeer_Destroy(&peer);
    }
}

} // namespace

// ---- The swarm's settings as the peer applies them -------------------------------------

#include "base/bitbase.h"

namespace {

TEST(BitPeerSwarmSettings, InterestIsUnchokedAtOnceAndAChokeHandsOffOurRequests)
{
    for (int fast : {0, 1}) {
        SCOPED_TRACE(fast);
        TestDownload download{16384, 10 * 16384};
        BitBaseStruct *swarm = nullptr;
        Base_GetBitBase(download.download, &swarm);
        ASSERT_NE(swarm, nullptr);
        // Turned on before the peer joins. With it a Choke from a plain remote empties our list of
        // requests instead of leaving them there to be sent again.
        BitBase_SetChokeHandoff(swarm, 1);
        BitPeerStruct *peer = nullptr;
        BitPeer_Create(&peer);
        peer->messageLog = 1;
        BitPeer_SetParent(peer, download.download);
        peer->fastExtension = 1;
        peer->remoteFast = fast;
        // A free regular slot: the interested remote is unchoked right away.
        std::string interested = Frame(2, {});
        EXPECT_EQ(BitPeer_HandleMessage(peer, reinterpret_cast<const uint8_t *>(interested.data()), 5), 1);
        EXPECT_EQ(peer->weChoke, 0);
        EXPECT_EQ(Output(peer), Frame(1, {}));
        // The Unchoke has already been queued by the time this line is written, so the Interested
        // line is still the last status.
        EXPECT_STREQ(peer->statusText, "[Read]  Interested (Successful 1:0:10)");
        // Without fast a choke hands our requests back to the picker; with fast the
        // remote rejects what it will not serve, so they stay.
        Slice_Add(peer->ourRequests, 3, 0, 16384);
        Slice_Add(peer->ourRequests, 3, 16384, 16384);
        std::string choke = Frame(0, {});
        EXPECT_EQ(BitPeer_HandleMessage(peer, reinterpret_cast<const uint8_t *>(choke.data()), 5), 1);
        int32_t queued = 0;
        Slice_GetCount(peer->ourRequests, &queued);
        EXPECT_EQ(queued, fast ? 2 : 0);
        // The text is the same in both passes: the 2 slices are counted before the handoff, even
        // where the list is empty afterwards.
        EXPECT_STREQ(peer->statusText, "[Read]  Choke (Successful, 2 slices in queue, 0 received, unchoked total 0 secs)");
        BitPeer_Destroy(&peer);
    }
}

} // namespace
