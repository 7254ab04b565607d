// A Good peer connection's own work over the in-memory transport, with a real
// content set on disk: serving one block per write step through the shaper, our
// requests from the picker up to the in-flight limit, the end game, batched Haves,
// the initial availability by seeding mode and the allowed-fast set.
#include "base/bitpeer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/bitbase.h"
#include "base/bufferio.h"
#include "base/cache.h"
#include "base/piece.h"
#include "base/slice.h"
#include "base/stream.h"
#include "base/trafshap.h"
#include "platform/kernel.h"
#include "runtime/ozul-str.h"
#include "runtime/random.h"
#include "support/memory_transport.h"
#include "support/peer_frames.h"
#include "support/storage_world.h"
#include "support/test_download.h"

namespace {

// Four pieces of 16 blocks, the last one 5000 bytes short (its last block 11384).
constexpr int32_t kPiece = 16 * 16384;
constexpr uint64_t kTotal = 4ull * kPiece - 5000;
constexpr int32_t kPieces = 4;

// One decoded wire message. The payload is what follows the id byte, so an Interested message has
// an empty one and a Piece carries its index, its begin and then the data.
struct Message {
    int id;
    std::string payload;
    // Reads the i-th 32-bit big-endian number of the payload; the bytes 00 03 C0 00 give 245760,
    // the begin of block 15. There is no bounds check, so the payload must hold at least 4 * (i +
    // 1) bytes.
    uint32_t Field(int i) const
    {
        const auto *p = reinterpret_cast<const uint8_t *>(payload.data()) + 4 * i;
        // The top byte is cast first because a plain uint8_t is promoted to int, and shifting a
        // value of 128 or more by 24 would run into the sign bit.
        return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    }
};

// Message ids in order, as text.
std::string Ids(const std::vector<Message> &messages)
{
    std::string text;
    for (const Message &m : messages)
        text += (text.empty() ? "" : " ") + std::to_string(m.id);
    return text;
}

// Fixture for peers that are put straight into the Good state and driven by direct calls. Remote
// messages go in through Receive, the code under test runs one step, and Sent decodes what came
// out at the far end of the in-memory pair. The peers and pairs vectors run in parallel: entry i
// of one belongs to entry i of the other.
class Serving : public StorageWorld {
  protected:
    void SetUp() override
    {
        StorageWorld::SetUp();
        // Time moves here only when a test calls Advance, so the sixty-second Have interval and
        // the shaper's refill are reached exactly and without waiting.
        PlatformTest_ClockInstall(1800000000);
        Layout({{"a.bin", kTotal}}, kPiece);
        AllocateAll();
        // The state is set by hand, since no test in this fixture runs the download's own
        // processing to get there.
        Base_SetState(base, BASE_STATE_DOWNLOADING);
        // Sequential order makes the picker's choice known.
        BitBase_SetPieceOrder(Swarm(), PIECE_ORDER_SEQUENTIAL);
    }
    void TearDown() override
    {
        // Peers go first, while their pairs and the download they have as parent still exist. Each
        // is detached from its transport before it is destroyed, then the pairs are deleted, then
        // the storage is torn down.
        for (BitPeerStruct *&peer : peers) {
            BitPeer_SetTransportObject(peer, nullptr); // the pair owns the transports
            BitPeer_Destroy(&peer);
        }
        for (MemoryTransportPair *pair : pairs)
            delete pair;
        StorageWorld::TearDown();
        PlatformTest_ClockRemove();
    }
    // Writes and completes a piece from the pattern, as a verified download would.
    void Have(int32_t piece)
    {
        // This changes only our own content. Peers are not told about the piece, so a test that
        // needs them to know calls BitPeer_TellHave as well.
        PeerStatsStruct stats{};
        stats.sourceKind = CONTENT_SOURCE_RELIABLE;
        // The size is asked for rather than assumed, because the last piece has 257144 bytes
        // instead of 262144.
        int32_t size = 0;
        Content_GetPieceSize(content, &size, piece);
        std::vector<uint8_t> data = PatternRange(uint64_t(piece) * kPiece, size);
        ASSERT_EQ(Content_WritePiece(content, piece, data.data(), 0, size, &stats), 1);
        int32_t failed = 0;
        ASSERT_EQ(Content_CompletePiece(content, piece, &failed, &stats), 1);
    }
    // A Good peer on its own in-memory connection; fast gives both sides the bit.
    BitPeerStruct *NewPeer(int fast)
    {
        // The pair and the peer must both be appended on each call, or Pair would match a peer
        // with the wrong connection. End a is ours and end b is the remote's, which is where Sent
        // reads.
        auto *pair = new MemoryTransportPair;
        pairs.push_back(pair);
        BitPeerStruct *peer = nullptr;
        BitPeer_Create(&peer);
        peers.push_back(peer);
        BitPeer_SetParent(peer, base);
        BitPeer_SetTransportObject(peer, pair->a.transport);
        // Our side has the fast bit in each peer made here, so the argument alone decides whether
        // both sides have it and the fast messages may be used.
        peer->fastExtension = 1;
        peer->remoteFast = fast;
        peer->state = BITPEER_STATE_GOOD;
        return peer;
    }
    MemoryTransportPair &Pair(BitPeerStruct *peer)
    {
        for (size_t i = 0; i < peers.size(); i++)
            if (peers[i] == peer)
                return *pairs[i];
        // A reference has to be returned even for a peer that is not in the list. The failure is
        // already recorded by then, and the first pair only lets the test run on to its end.
        ADD_FAILURE() << "unknown peer";
        return *pairs[0];
    }
    static void Receive(BitPeerStruct *peer, const std::string &m)
    {
        // The whole frame, length prefix included, goes directly to the message handler and does
        // not pass through the transport. A failed assertion leaves only this helper; the calling
        // test continues.
        ASSERT_EQ(BitPeer_HandleMessage(peer, reinterpret_cast<const uint8_t *>(m.data()),
                                        static_cast<int32_t>(m.size())),
                  1)
            << peer->statusText;
    }
    // Everything the peer has written so far, as messages.
    std::vector<Message> Sent(BitPeerStruct *peer)
    {
        // Output may still sit in the stream's buffer, so it is pushed to the transport before the
        // far end is read. Draining also removes what it returns: each call gives only the
        // messages written since the previous one.
        Stream_Flush(peer->stream);
        std::string pending = Pair(peer).Drain(Pair(peer).b);
        std::vector<Message> out;
        size_t at = 0;
        // A frame is a four-byte big-endian length, then the id and the payload, both counted in
        // that length. For Interested, 00 00 00 01 02, the length is 1, the payload is empty and
        // the position moves on by 5.
        while (pending.size() - at >= 4) {
            const auto *p = reinterpret_cast<const uint8_t *>(pending.data()) + at;
            uint32_t length = (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
            if (pending.size() - at < 4 + length)
                break;
            // A zero length is a keep-alive. It has no id byte to read and is passed over.
            if (length > 0)
                out.push_back(Message{p[4], pending.substr(at + 5, length - 1)});
            at += 4 + length;
        }
        // Bytes left after the last full frame mean that a message was cut off or that unframed
        // data got into the output.
        EXPECT_EQ(at, pending.size()) << "whole messages only";
        return out;
    }
    int32_t Count(SliceStruct *list)
    {
        int32_t count = 0;
        Slice_GetCount(list, &count);
        return count;
    }
    BitBaseStruct *Swarm()
    {
        BitBaseStruct *swarm = nullptr;
        Base_GetBitBase(base, &swarm);
        return swarm;
    }
    // The clock counts in nanoseconds, so 59.5 seconds becomes 59500000000.
    static void Advance(double seconds) { PlatformTest_ClockAdvance(static_cast<int64_t>(seconds * 1e9)); }

    std::vector<BitPeerStruct *> peers;
    std::vector<MemoryTransportPair *> pairs;
};

// ---- Serving the remote ------------------------------------------------------

TEST_F(Serving, OneBlockPerWriteStepWithTheRightBytes)
{
    for (int32_t p = 0; p < kPieces; p++)
        Have(p);
    BitPeerStruct *peer = NewPeer(0);
    // Choking is lifted by setting the field, because BitPeer_SendChokeState would put an Unchoke
    // of its own into the output.
    peer->weChoke = 0;
    Receive(peer, Frame(STREAM_INTERESTED, {}));
    // A block, the short last block, and a whole-piece-sized request of 128 KiB.
    struct Want {
        uint32_t index, begin, length;
    } wants[] = {{0, 16384, 16384}, {3, 15 * 16384, 11384}, {1, 0, 131072}};
    for (const Want &w : wants)
        Receive(peer, Frame(STREAM_REQUEST, {w.index, w.begin, w.length}));
    ASSERT_EQ(Count(peer->remoteRequests), 3);
    // The order of serving is left open. A multiset still shows a block that was served twice or
    // not at all.
    std::multiset<std::string> served;
    for (int step = 0; step < 3; step++) {
        ASSERT_EQ(BitPeer_Write(peer), 1) << peer->statusText;
        std::vector<Message> sent = Sent(peer);
        int pieces = 0;
        for (const Message &m : sent) {
            if (m.id != STREAM_PIECE)
                continue;
            pieces++;
            // The index and begin take the first 8 bytes of the payload, so the data is the rest.
            // For the short block the expected bytes start at 3 * 262144 + 245760 = 1032192 and
            // run for 11384, which ends exactly at kTotal.
            uint32_t index = m.Field(0), begin = m.Field(1);
            std::vector<uint8_t> expected = PatternRange(uint64_t(index) * kPiece + begin, m.payload.size() - 8);
            EXPECT_EQ(m.payload.substr(8), std::string(expected.begin(), expected.end())) << index << ":" << begin;
            served.insert(std::to_string(index) + ":" + std::to_string(begin) + ":" +
                          std::to_string(m.payload.size() - 8));
        }
        EXPECT_EQ(pieces, 1) << "one block per write step";
        // The queue of three shrinks to 2, 1 and 0: a request leaves the list in the same step
        // that serves it.
        EXPECT_EQ(Count(peer->remoteRequests), 2 - step);
    }
    EXPECT_EQ(served, (std::multiset<std::string>{"0:16384:16384", "3:245760:11384", "1:0:131072"}));
    // The counter takes in block data only, 158840 bytes here, and not the 13 bytes of length, id,
    // index and begin in front of each block.
    EXPECT_EQ(peer->bytesSent, 16384u + 11384u + 131072u);
}

TEST_F(Serving, ABlockWaitsForRoomInTheOutputAndStaysFirst)
{
    Have(0);
    BitPeerStruct *peer = NewPeer(0);
    peer->weChoke = 0;
    Receive(peer, Frame(STREAM_INTERESTED, {}));
    Receive(peer, Frame(STREAM_REQUEST, {0, 0, 16384}));
    Receive(peer, Frame(STREAM_REQUEST, {0, 16384, 16384}));
    // The transport takes nothing; earlier output leaves less than 16384 + 13 free.
    Pair(peer).a.sendCap = 0;
    int32_t free = 0;
    Stream_GetOutputFree(peer->stream, &free);
    // This leaves 16384 + 12 bytes free, one fewer than the Piece message needs, so the test sits
    // right at the edge of the space check.
    std::string filler(free - 16384 - 12, 'x');
    ASSERT_EQ(Stream_SendBuffer(peer->stream, reinterpret_cast<const uint8_t *>(filler.data()),
                                static_cast<int32_t>(filler.size())),
              1);
    // Lack of room is no error. The step reports success and must leave the request in place,
    // since a request taken off the list here would never be answered.
    ASSERT_EQ(BitPeer_Respond(peer), 1);
    EXPECT_EQ(Count(peer->remoteRequests), 2);
    SliceMemberStruct *first = nullptr;
    Slice_GetFirst(peer->remoteRequests, &first);
    EXPECT_EQ(first->begin, 0);
    EXPECT_EQ(peer->bytesSent, 0u);
    // Once the output drains, the same request goes first.
    Pair(peer).a.sendCap = -1;
    // The filler has to be flushed and thrown away before Sent is used. It is not framed, and its
    // first four bytes would be read as a huge message length.
    Stream_Flush(peer->stream);
    Pair(peer).Drain(Pair(peer).b);
    ASSERT_EQ(BitPeer_Respond(peer), 1);
    std::vector<Message> sent = Sent(peer);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, STREAM_PIECE);
    EXPECT_EQ(sent[0].Field(1), 0u);
    // Room for both blocks is there now, yet one call serves one request and the second stays
    // queued.
    EXPECT_EQ(Count(peer->remoteRequests), 1);
}

TEST_F(Serving, ARequestForAPieceWeLackIsRefusedAndNeverServed)
{
    Have(0);
    // Refusal depends on the remote's fast bit: with it the request comes back as a Reject naming
    // the same piece, begin and length, and without it nothing is sent at all.
    struct Case {
        int fast;
        std::string wire; // what goes out
    } cases[] = {{1, Frame(STREAM_REJECT, {2, 0, 16384})}, {0, ""}};
    for (const Case &c : cases) {
        BitPeerStruct *peer = NewPeer(c.fast);
        peer->weChoke = 0;
        Receive(peer, Frame(STREAM_INTERESTED, {}));
        Receive(peer, Frame(STREAM_REQUEST, {2, 0, 16384}));
        // The request is already gone before BitPeer_Respond runs, so the refusal happens when the
        // message is handled and not when a block would be served.
        EXPECT_EQ(Count(peer->remoteRequests), 0);
        ASSERT_EQ(BitPeer_Respond(peer), 1);
        Stream_Flush(peer->stream);
        // The raw bytes are compared instead of decoded messages, so a stray keep-alive would be
        // noticed too.
        EXPECT_EQ(Pair(peer).Drain(Pair(peer).b), c.wire) << "fast " << c.fast;
        EXPECT_EQ(peer->bytesSent, 0u);
    }
}

TEST_F(Serving, TheShaperHoldsBlocksAndRequestsBackUntilItsBucketRefills)
{
    Have(0);
    // Outgoing and incoming classes of 20000 bytes/s each.
    TrafficShapeStruct *shaper = nullptr;
    Manager_GetTrafficShaper(manager, &shaper);
    for (int32_t direction : {TRAFFICSHAPE_OUTGOING, TRAFFICSHAPE_INCOMING}) {
        RuleSetStruct *set = nullptr;
        TSRuleStruct *root = nullptr, *leaf = nullptr;
        // The direction also picks the names, which works because outgoing is the zero value. The
        // leaf names must be the same strings that are given to Base_SetTrafficClass below, where
        // 0 is the outgoing class and 1 the incoming one.
        TrafficShape_RuleSetCreate(shaper, direction ? "in" : "out", &set);
        TrafficShape_RuleSetSetDirection(set, direction);
        TrafficShape_RuleSetAddRoot(set, "Root", &root);
        TrafficShape_RuleSetCeiling(root, 20000);
        TrafficShape_RuleAdd(root, set, direction ? "peers-in" : "peers-out", &leaf);
        TrafficShape_RuleSetCeiling(leaf, 100);
        TrafficShape_RuleSetRecalculate(shaper, set);
    }
    TrafficShape_SetActive(shaper, 1);
    TrafficShape_Update(shaper);
    Base_SetTrafficClass(base, 0, "peers-out");
    Base_SetTrafficClass(base, 1, "peers-in");

    BitPeerStruct *peer = NewPeer(0);
    peer->weChoke = 0;
    Receive(peer, Frame(STREAM_INTERESTED, {}));
    Receive(peer, Frame(STREAM_REQUEST, {0, 0, 16384}));
    Receive(peer, Frame(STREAM_HAVE, {1}));
    Receive(peer, Frame(STREAM_UNCHOKE, {}));
    // Both buckets are still empty at this first step. Interested goes out anyway, since the
    // shaper holds back only blocks and requests, and each direction records on its own that it
    // was blocked.
    ASSERT_EQ(BitPeer_Write(peer), 1);
    EXPECT_EQ(peer->uploadBlocked, 1);
    EXPECT_EQ(peer->downloadBlocked, 1);
    EXPECT_EQ(Ids(Sent(peer)), "2") << "only Interested: no block, no request";
    EXPECT_EQ(Count(peer->remoteRequests), 1);
    EXPECT_EQ(Count(peer->ourRequests), 16) << "the requests wait in our list";

    // One second at 20000 bytes per second pays for a block of 16384 in each direction, hence at
    // least one Piece and one Request in the next step.
    Advance(1.0);
    TrafficShape_Update(shaper);
    peer->downloadBlocked = 0; // what the next read clears
    ASSERT_EQ(BitPeer_Write(peer), 1);
    std::vector<Message> sent = Sent(peer);
    ASSERT_GE(sent.size(), 2u);
    // A write step serves the remote before it sends our own requests.
    EXPECT_EQ(sent[0].id, STREAM_PIECE);
    EXPECT_EQ(sent[1].id, STREAM_REQUEST);
    EXPECT_EQ(peer->uploadBlocked, 0);
    EXPECT_EQ(Count(peer->remoteRequests), 0);
}

// ---- Our requests ------------------------------------------------------------

TEST_F(Serving, InterestFollowsWhatTheRemoteHasThatWeLack)
{
    Have(0);
    BitPeerStruct *peer = NewPeer(0);
    ASSERT_EQ(BitPeer_ProcessStep(peer), 1);
    EXPECT_EQ(Ids(Sent(peer)), "") << "nothing to want: not interested already";
    // The remote has not unchoked us, so a wanted piece leads to Interested alone and no requests
    // follow it.
    Receive(peer, Frame(STREAM_HAVE, {2}));
    ASSERT_EQ(BitPeer_ProcessStep(peer), 1);
    EXPECT_EQ(Ids(Sent(peer)), "2");
    EXPECT_EQ(peer->weInterested, 1);
    // Piece 2 arrives from elsewhere: nothing left to want.
    Have(2);
    BitPeer_TellHave(peer, 2, nullptr);
    ASSERT_EQ(BitPeer_ProcessStep(peer), 1);
    // Only NotInterested appears. The Have for piece 2 is queued for a later batch and does not go
    // out with this step.
    EXPECT_EQ(Ids(Sent(peer)), "3");
    EXPECT_EQ(peer->weInterested, 0);
}

TEST_F(Serving, RequestsInFlightStayWithinTheLimitAndTheListIsRefilledOnlyWhenEmpty)
{
    BitPeerStruct *peer = NewPeer(0);
    Receive(peer, Frame(STREAM_HAVE, {1}));
    Receive(peer, Frame(STREAM_HAVE, {2}));
    Receive(peer, Frame(STREAM_UNCHOKE, {}));
    ASSERT_EQ(BitPeer_ProcessStep(peer), 1);
    std::vector<Message> sent = Sent(peer);
    // Interested comes first, then ten requests: a piece has 16 blocks, but ten is the in-flight
    // limit of a new peer. The other six wait in the list.
    ASSERT_EQ(Ids(sent), "2 6 6 6 6 6 6 6 6 6 6");
    int32_t first = static_cast<int32_t>(sent[1].Field(0));
    for (size_t i = 1; i < sent.size(); i++) {
        EXPECT_EQ(sent[i].Field(0), uint32_t(first)) << "one piece at a time";
        EXPECT_EQ(sent[i].Field(1), uint32_t(16384 * (i - 1)));
        EXPECT_EQ(sent[i].Field(2), 16384u);
    }
    EXPECT_EQ(Count(peer->ourRequests), 16);
    EXPECT_EQ(peer->lastRequestedPiece, first);
    // Three blocks answered: three more go out, no new piece is picked.
    for (int32_t b = 0; b < 3; b++)
        Slice_Remove(peer->ourRequests, first, b * 16384, 16384);
    // Removing three answered blocks leaves 13 in the list, 7 of them in flight. Three more fit
    // under the limit of ten, starting at block 10, and three stay unsent. The list is not empty,
    // so piece 2 is not picked yet.
    ASSERT_EQ(BitPeer_ProcessStep(peer), 1);
    sent = Sent(peer);
    ASSERT_EQ(Ids(sent), "6 6 6");
    EXPECT_EQ(sent[0].Field(1), 10u * 16384);
    EXPECT_EQ(Count(peer->ourRequests), 13);
    EXPECT_EQ(first, 1) << "sequential: the first piece the remote has";
    // The swarm's limit holds whichever way it moves.
    BitPeer_SetMaxSentRequests(peer, 8);
    // Ten requests are in flight. A limit lowered to 8 cancels none of them and only stops new
    // ones, while raising it to 12 lets exactly two of the three waiting requests go.
    ASSERT_EQ(BitPeer_ProcessStep(peer), 1);
    EXPECT_EQ(Ids(Sent(peer)), "");
    BitPeer_SetMaxSentRequests(peer, 12);
    ASSERT_EQ(BitPeer_ProcessStep(peer), 1);
    EXPECT_EQ(Ids(Sent(peer)), "6 6");
}

TEST_F(Serving, SuggestedPiecesAreAskedForFirstWhenBothSidesAreFast)
{
    BitPeerStruct *peer = NewPeer(1);
    Receive(peer, Frame(STREAM_HAVE_ALL, {}));
    Receive(peer, Frame(STREAM_SUGGEST, {2}));
    Receive(peer, Frame(STREAM_UNCHOKE, {}));
    ASSERT_EQ(BitPeer_ProcessStep(peer), 1);
    std::vector<Message> sent = Sent(peer);
    // Eleven messages are one Interested and ten requests, so index 1 is the first request.
    ASSERT_EQ(sent.size(), 11u);
    EXPECT_EQ(sent[1].Field(0), 2u) << "sequential order alone would start at piece 0";
    // The suggested piece arrives from elsewhere: it is no longer a suggestion.
    Have(2);
    BitPeer_TellHave(peer, 2, nullptr);
    // A suggestion has to be cleared once we have the piece, or it would go on being preferred
    // although there is nothing left to fetch.
    EXPECT_TRUE(BitField_IsEmpty(peer->suggested));
}

TEST_F(Serving, AChokingRemoteThatAllowsFastPiecesGetsRequestsOnlyForThemOnePieceAtATime)
{
    BitPeerStruct *peer = NewPeer(1);
    Receive(peer, Frame(STREAM_HAVE_ALL, {}));
    // Piece 3 is allowed first and piece 1 second, yet piece 1 is asked for: the picker's
    // sequential order decides, not the order in which the messages came.
    Receive(peer, Frame(STREAM_ALLOWED_FAST, {3}));
    Receive(peer, Frame(STREAM_ALLOWED_FAST, {1}));
    ASSERT_EQ(BitPeer_ProcessStep(peer), 1);
    std::vector<Message> sent = Sent(peer);
    ASSERT_EQ(sent.size(), 11u);
    std::set<uint32_t> pieces;
    for (size_t i = 1; i < sent.size(); i++)
        pieces.insert(sent[i].Field(0));
    EXPECT_EQ(pieces, std::set<uint32_t>{1});
    EXPECT_EQ(Count(peer->ourRequests), 16);
    // While a request for an allowed piece is queued, no other piece is asked for.
    int32_t queued = Count(peer->ourRequests);
    // A second call with allowed-fast requests still queued succeeds without adding any, so piece
    // 3 has to wait until piece 1 is off the list.
    ASSERT_EQ(BitPeer_QueueRequests(peer), 1);
    EXPECT_EQ(Count(peer->ourRequests), queued);
    // Without allowed-fast pieces a choking remote gets nothing.
    BitPeerStruct *plain = NewPeer(0);
    Receive(plain, Frame(STREAM_HAVE, {2}));
    ASSERT_EQ(BitPeer_ProcessStep(plain), 1);
    EXPECT_EQ(Ids(Sent(plain)), "2");
    EXPECT_EQ(Count(plain->ourRequests), 0);
}

TEST_F(Serving, EndGameAsksAgainForReservedPiecesAndAVerifiedPieceCancelsTheOthers)
{
    Have(0);
    Have(1);
    Have(2);
    // Piece 3 is the only one missing and the first peer reserves all its blocks. Without the end
    // game the picker would have nothing left for the second peer.
    Base_SetAllowEndGame(base, 1);
    BitPeerStruct *first = NewPeer(0), *second = NewPeer(0);
    for (BitPeerStruct *peer : {first, second}) {
        Receive(peer, Frame(STREAM_HAVE, {3}));
        Receive(peer, Frame(STREAM_UNCHOKE, {}));
        ASSERT_EQ(BitPeer_ProcessStep(peer), 1);
        EXPECT_EQ(Count(peer->ourRequests), 16) << "the reserved last piece is asked for again";
        EXPECT_EQ(peer->lastRequestedPiece, 3);
        // The Interested and Request messages are drained here, so that the later calls to Sent
        // see nothing but the cancels.
        Sent(peer);
    }
    // The first peer delivers piece 3: it keeps its list, the second cancels its sent requests.
    Have(3);
    // The third argument names the peer that delivered the piece. When it is the peer being told,
    // its list is left alone; any other peer drops its requests for that piece.
    BitPeer_TellHave(first, 3, first);
    BitPeer_TellHave(second, 3, first);
    EXPECT_EQ(Count(first->ourRequests), 16);
    EXPECT_EQ(Count(second->ourRequests), 0);
    EXPECT_EQ(second->lastRequestedPiece, -1);
    std::vector<Message> cancels = Sent(second);
    // Sixteen requests were queued but only ten had gone out. Those ten need a Cancel, and the six
    // unsent ones just leave the list.
    ASSERT_EQ(Ids(cancels), "8 8 8 8 8 8 8 8 8 8");
    EXPECT_EQ(cancels[0].Field(0), 3u);
    EXPECT_EQ(Ids(Sent(first)), "");
    // Cancelling everything cancels what went out and empties the list.
    BitPeer_CancelRequests(first, -1);
    // The piece number -1 means requests for every piece. Again only the ten that were sent
    // produce a Cancel.
    EXPECT_EQ(Ids(Sent(first)), "8 8 8 8 8 8 8 8 8 8");
    EXPECT_EQ(Count(first->ourRequests), 0);
}

TEST_F(Serving, HandedOffRequestsGoBackToThePickerForTheNextPeer)
{
    BitPeerStruct *first = NewPeer(0), *second = NewPeer(0);
    for (BitPeerStruct *peer : {first, second}) {
        Receive(peer, Frame(STREAM_HAVE, {1}));
        Receive(peer, Frame(STREAM_HAVE, {2}));
        Receive(peer, Frame(STREAM_UNCHOKE, {}));
    }
    ASSERT_EQ(BitPeer_ProcessStep(first), 1);
    ASSERT_EQ(Count(first->ourRequests), 16);
    Slice_Remove(first->ourRequests, 1, 0, 16384); // one block came in
    // The 15 blocks still listed return to the picker. Otherwise piece 1 would stay reserved for a
    // peer that no longer fetches it.
    ASSERT_EQ(BitPeer_HandOffRequests(first), 1);
    EXPECT_EQ(Count(first->ourRequests), 0);
    EXPECT_STREQ(first->statusText, "Handing off slice queue");
    // The next peer continues piece 1 from its given-back blocks, not piece 2.
    ASSERT_EQ(BitPeer_ProcessStep(second), 1);
    std::vector<Message> sent = Sent(second);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1].Field(0), 1u);
    // Block 0 was removed before the hand-off and so was not given back, which is why the next
    // peer starts at 16384.
    EXPECT_EQ(sent[1].Field(1), 16384u);
}

// ---- Batched Haves -------------------------------------------------------------

struct HaveCase {
    const char *name;
    // With 0 each queued Have is sent, with 1 those for pieces the remote already has are left
    // out, and with 2 none is sent.
    int32_t suppression;
    int32_t completed; // pieces verified (0..completed-1 of 20)
    double idle;       // seconds after the first flush
    // A map with one character per piece, where a star marks a piece the remote has: "..*.*"
    // stands for pieces 2 and 4. Pieces past the end of the text were not announced.
    const char *remoteHas; // pieces the remote announced
    const char *haves;     // indices of the Haves sent
};

// Runs the batching cases on a separate download of 20 pieces, because the fixture's own four
// could never fill a batch of 16.
class ServingHaves : public Serving, public ::testing::WithParamInterface<HaveCase> {};

TEST_P(ServingHaves, BatchesGoOutAtTheQueueSizeAndSixtySecondsApart)
{
    const HaveCase &c = GetParam();
    // 20 pieces we lack, of which the remote has those listed.
    TestDownload download{16384, 20 * 16384};
    Base_SetManager(download.download, manager);
    BitBaseStruct *swarm = nullptr;
    Base_GetBitBase(download.download, &swarm);
    BitBase_SetHaveSuppression(swarm, c.suppression);
    BitPeerStruct *peer = nullptr;
    BitPeer_Create(&peer);
    BitPeer_SetParent(peer, download.download);
    MemoryTransportPair pair;
    BitPeer_SetTransportObject(peer, pair.a.transport);
    for (const char *at = c.remoteHas; *at; at++)
        if (*at == '*') {
            std::string m = Frame(STREAM_HAVE, {uint32_t(at - c.remoteHas)});
            ASSERT_EQ(BitPeer_HandleMessage(peer, reinterpret_cast<const uint8_t *>(m.data()), int32_t(m.size())), 1);
        }
    BitPeer_FlushHaves(peer); // the clock of the batches starts
    for (int32_t i = 0; i < c.completed; i++) {
        // Only the bit is set and no data is written, which is enough here because nothing is
        // served from this download.
        BitField_Set(download.Have(), i);
        BitPeer_TellHave(peer, i, nullptr);
    }
    Advance(c.idle);
    BitPeer_FlushHaves(peer);
    Stream_Flush(peer->stream);
    std::string wire = pair.Drain(pair.b), haves;
    // Each Have takes 9 bytes: a length of 5, the id and a four-byte index. With 20 pieces the
    // index fits in its last byte, at offset 8, so that byte alone is read.
    for (size_t at = 0; at + 9 <= wire.size(); at += 9) {
        EXPECT_EQ(wire[at + 4], STREAM_HAVE);
        haves += (haves.empty() ? "" : " ") + std::to_string(uint8_t(wire[at + 8]));
    }
    EXPECT_EQ(haves, c.haves);
    int32_t left = 0;
    BitField_GetSetCount(peer->haveQueue, &left);
    // A batch goes out only when at least 16 Haves are queued and at least 60 seconds have passed
    // since the last flush. If either is missing, the queue keeps everything: 16 Haves after 59.5
    // seconds still wait.
    bool flushed = c.completed >= 16 && c.idle >= 60;
    EXPECT_EQ(left, flushed ? 0 : c.completed) << "a flushed queue is empty, suppressed Haves included";
    // The pair on the stack goes away at the end of this test, so the peer is detached and
    // destroyed before that.
    BitPeer_SetTransportObject(peer, nullptr);
    BitPeer_Destroy(&peer);
}

INSTANTIATE_TEST_SUITE_P(
    Flush, ServingHaves,
    ::testing::Values(
        HaveCase{"ThreeHavesWaitForTheQueueSize", 0, 3, 60, "", ""},
        HaveCase{"SixteenWaitForSixtySeconds", 0, 16, 59.5, "", ""},
        HaveCase{"SixteenAfterSixtySeconds", 0, 16, 60, "", "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"},
        HaveCase{"SuppressionOneSkipsWhatTheRemoteHas", 1, 16, 60, "..*.*",
                 "0 1 3 5 6 7 8 9 10 11 12 13 14 15"},
        HaveCase{"SuppressionTwoSendsNone", 2, 16, 60, "", ""}),
    [](const ::testing::TestParamInfo<HaveCase> &param) { return std::string(param.param.name); });

TEST_F(Serving, OnceCompleteTheStepNoLongerFlushesHavesAndASeedMeetingASeedCloses)
{
    Have(0);
    Have(1);
    Have(2);
    BitPeerStruct *peer = NewPeer(0);
    Receive(peer, Frame(STREAM_HAVE, {3}));
    BitPeer_FlushHaves(peer);
    Have(3);
    BitPeer_TellHave(peer, 3, nullptr);
    // Interest is set by hand so that the step has something to withdraw; we have all four pieces
    // by now.
    peer->weInterested = 1;
    Advance(120);
    ASSERT_EQ(BitPeer_ProcessStep(peer), 1);
    EXPECT_EQ(Ids(Sent(peer)), "3") << "NotInterested, and the queued Have stays queued";
    EXPECT_TRUE(BitField_IsSet(peer->haveQueue, 3));
    // With close-seeds on, two seeds part.
    BitBase_EnableCloseSeeds(Swarm());
    // Piece 3 was announced at the start, so these three make the remote complete as well. The
    // step then returns 0, which tells the caller to drop the connection.
    Receive(peer, Frame(STREAM_HAVE, {0}));
    Receive(peer, Frame(STREAM_HAVE, {1}));
    Receive(peer, Frame(STREAM_HAVE, {2}));
    EXPECT_EQ(BitPeer_ProcessStep(peer), 0);
    EXPECT_STREQ(peer->statusText, "Disconnect (Both peers complete)");
}

TEST_F(Serving, ChokingWithFastRejectsAllButTheAllowedFastRequests)
{
    for (int32_t p = 0; p < kPieces; p++)
        Have(p);
    BitPeerStruct *peer = NewPeer(1);
    const int32_t granted = 1, other = 2;
    // The grant is set directly instead of being computed, so that the test knows which piece is
    // exempt from choking.
    BitField_Set(peer->allowedFastGranted, granted);
    peer->weChoke = 0;
    Receive(peer, Frame(STREAM_INTERESTED, {}));
    Receive(peer, Frame(STREAM_REQUEST, {uint32_t(granted), 0, 16384}));
    Receive(peer, Frame(STREAM_REQUEST, {uint32_t(other), 0, 16384}));
    ASSERT_EQ(BitPeer_SendChokeState(peer, STREAM_CHOKE), 1);
    std::vector<Message> sent = Sent(peer);
    // The Choke goes out ahead of the Reject. Only the request for the piece that was not granted
    // is rejected and removed.
    ASSERT_EQ(Ids(sent), "0 16");
    EXPECT_EQ(sent[1].Field(0), uint32_t(other));
    EXPECT_EQ(Count(peer->remoteRequests), 1) << "the allowed-fast request is still served";
    // While choked, a request for an allowed-fast piece is taken and served.
    Receive(peer, Frame(STREAM_REQUEST, {uint32_t(granted), 16384, 16384}));
    EXPECT_EQ(Count(peer->remoteRequests), 2);
    ASSERT_EQ(BitPeer_Respond(peer), 1);
    sent = Sent(peer);
    ASSERT_EQ(Ids(sent), "7");
    EXPECT_EQ(sent[0].Field(0), uint32_t(granted));
}

// ---- Initial availability ------------------------------------------------------

struct SeedingCase {
    const char *name;
    int32_t mode;
    int fast;
    int had;          // pieces we have: 0, 2 (of 4) or 4
    // AllowedFast and Suggest messages are left out of this list. The ids that remain are 5 for a
    // BitField, 14 for HaveAll and 15 for HaveNone.
    const char *ids;  // messages sent, in order
    // These are checked only when the first message is a BitField; HaveAll and HaveNone carry no
    // bits to count.
    int32_t minSet, maxSet; // bits set in a BitField sent
};

// Runs the availability cases on the fixture's four-piece content, where the pieces we have are
// really on disk.
class ServingSeeding : public Serving, public ::testing::WithParamInterface<SeedingCase> {};

TEST_P(ServingSeeding, TheFirstAvailabilityMessageFollowsTheModeAndTheFastBit)
{
    const SeedingCase &c = GetParam();
    for (int32_t p = 0; p < c.had; p++)
        Have(p);
    BitPeerStruct *peer = NewPeer(c.fast);
    // The mode must be set before BitPeer_SetSeedingMode, which builds and sends the first message
    // from it.
    BitPeer_SetPeerSeedMode(peer, c.mode);
    ASSERT_EQ(BitPeer_SetSeedingMode(peer), 1);
    std::vector<Message> sent = Sent(peer);
    std::string ids = Ids(sent);
    // AllowedFast only for pieces we have; Suggest only for cached ones: both vary
    // with the info hash and the cache, so they are checked for what they name.
    std::string head;
    for (const Message &m : sent) {
        if (m.id == STREAM_ALLOWED_FAST) {
            // Pieces are completed from 0 upwards, so an index below the count is one we have.
            // With no pieces this bound is 0 and a single AllowedFast message would fail the test.
            EXPECT_LT(m.Field(0), uint32_t(c.had));
            EXPECT_TRUE(BitField_IsSet(peer->allowedFastGranted, int32_t(m.Field(0))));
            continue;
        }
        if (m.id == STREAM_SUGGEST) {
            BitFieldStruct *cached = nullptr;
            Cache_GetBitfield(cache, &cached);
            EXPECT_TRUE(cached && BitField_IsSet(cached, int32_t(m.Field(0)))) << "only cached pieces are suggested";
            continue;
        }
        head += (head.empty() ? "" : " ") + std::to_string(m.id);
    }
    EXPECT_EQ(head, c.ids) << ids;
    if (!sent.empty() && sent[0].id == STREAM_BITFIELD) {
        // Four pieces fit in one byte of the BitField, so counting the bits of that byte counts
        // the pieces advertised.
        ASSERT_EQ(sent[0].payload.size(), 1u);
        int32_t set = BitField_CountByte(uint8_t(sent[0].payload[0]));
        EXPECT_GE(set, c.minSet);
        EXPECT_LE(set, c.maxSet);
    }
}

// HaveAll replaces the BitField only when the remote is fast and we have everything: with 2 of 4
// pieces a fast remote still gets a BitField, and a plain remote gets one even when we have
// nothing, with no bit set.
INSTANTIATE_TEST_SUITE_P(
    Modes, ServingSeeding,
    ::testing::Values(SeedingCase{"NormalSeedPlain", 0, 0, 4, "5", 4, 4},
                      SeedingCase{"NormalSeedFast", 0, 1, 4, "14", 0, 0},
                      SeedingCase{"StealthSeedFastSaysHaveAll", 2, 1, 4, "14", 0, 0},
                      SeedingCase{"PartialFast", 0, 1, 2, "5", 2, 2},
                      SeedingCase{"NothingFast", 0, 1, 0, "15", 0, 0},
                      SeedingCase{"NothingPlain", 0, 0, 0, "5", 0, 0},
                      SeedingCase{"PartialStealthAdvertisesWhatWeHave", 2, 0, 2, "5", 2, 2}),
    [](const ::testing::TestParamInfo<SeedingCase> &param) { return std::string(param.param.name); });

TEST_F(Serving, SeedingModesAdvertiseTheirShareOfPieces)
{
    // 1000 pieces, all had: Super about 5 %, Stealth about 80 %, others about 90 %.
    TestDownload download{16384, 1000 * 16384};
    Base_SetManager(download.download, manager);
    // All bits are set without any data on disk, since only the availability message is examined.
    BitField_SetAll(download.Have());
    BitBaseStruct *swarm = nullptr;
    Base_GetBitBase(download.download, &swarm);
    BitBase_SetDebug(swarm, 1); // lines go to the per-peer log
    struct Case {
        // The bounds are wide because the share is only approximate: Super aims at about 50 of
        // 1000 pieces and anything from 20 to 90 passes. Normal must advertise all 1000.
        int32_t mode;
        int32_t low, high;
        const char *name;
    } cases[] = {{0, 1000, 1000, "Normal"}, {1, 20, 90, "Super"}, {2, 740, 860, "Stealth"}, {7, 850, 950, "Unknown"}};
    for (const Case &c : cases) {
        BitPeerStruct *peer = nullptr;
        BitPeer_Create(&peer);
        BitPeer_SetParent(peer, download.download);
        MemoryTransportPair pair;
        BitPeer_SetTransportObject(peer, pair.a.transport);
        BitPeer_SetPeerSeedMode(peer, c.mode);
        std::string log = (root / (std::string(c.name) + ".log")).string();
        // The log path has to be in place before the mode is applied, because the line checked
        // below is written during that call.
        String_Copy(peer->logPath, sizeof peer->logPath, log.c_str());
        ASSERT_EQ(BitPeer_SetSeedingMode(peer), 1);
        int32_t set = 0;
        BitField_GetSetCount(peer->advertised, &set);
        EXPECT_GE(set, c.low) << c.name;
        EXPECT_LE(set, c.high) << c.name;
        char line[80];
        // The percentage is of 1000 pieces, so dividing by 10 gives it: 800 pieces are logged as
        // 80.00%.
        String_Format(line, sizeof line, "Seeding mode (%s) - %d of 1000 (%.2f%%)", c.name, set, set / 10.0);
        EXPECT_NE(ReadDisk(std::string(c.name) + ".log").find(line), std::string::npos) << line;
        Stream_Flush(peer->stream);
        std::string wire = pair.Drain(pair.b);
        // Four bytes of length, one of id and 1000 / 8 = 125 of bits. These peers never get the
        // remote's fast bit, so even the Normal case sends a full BitField and not HaveAll.
        ASSERT_EQ(wire.size(), 5u + 125u);
        std::vector<uint8_t> encoded(125);
        BitField_Encode(peer->advertised, encoded.data(), 125);
        EXPECT_EQ(wire.substr(5), std::string(encoded.begin(), encoded.end())) << "the advertised set is what goes out";
        // The pair lives for one pass of the loop, so the peer must let go of its transport before
        // the pass ends.
        BitPeer_SetTransportObject(peer, nullptr);
        BitPeer_Destroy(&peer);
    }
}

TEST_F(Serving, AllowedFastSetMatchesTheExtensionsReferenceDraws)
{
    // The reference: address 80.4.4.200, info hash twenty 0xAA bytes, 1313 pieces.
    TestDownload download{16384, 1313 * 16384};
    Base_SetManager(download.download, manager);
    struct Case {
        uint8_t external[4], listen[4];
    } cases[] = {{{80, 4, 4, 200}, {10, 0, 0, 1}}, {{0, 0, 0, 0}, {80, 4, 4, 7}}};
    for (const Case &c : cases) {
        Manager_SetExternalIP(manager, c.external);
        Manager_SetListenIP(manager, c.listen);
        BitPeerStruct *peer = nullptr;
        BitPeer_Create(&peer);
        BitPeer_SetParent(peer, download.download);
        // The hash is overwritten after the parent is set and before the set is computed, as the
        // draws depend on it.
        std::memset(peer->infoHash, 0xAA, 20);
        ASSERT_EQ(BitPeer_ComputeAllowedFast(peer), 1);
        // The set compares which pieces were granted and not the order in which they were drawn.
        // Scanning all 1313 bits also shows any grant beyond the expected ten.
        std::set<int32_t> got;
        for (int32_t i = 0; i < 1313; i++)
            if (BitField_IsSet(peer->allowedFastGranted, i))
                got.insert(i);
        // The first nine draws are the published ones; the tenth follows from them.
        EXPECT_EQ(got, (std::set<int32_t>{1059, 431, 808, 1217, 287, 376, 1188, 353, 508, 1246}));
        BitPeer_Destroy(&peer);
    }
}

} // namespace
