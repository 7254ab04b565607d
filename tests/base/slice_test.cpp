// Block-request lists: order, duplicates, block arithmetic, sent counts, moves and
// the validity of a remote's request.
#include "base/slice.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/alert.h"
#include "support/log_capture.h"
#include "support/test_download.h"

namespace {

using Triple = std::tuple<int32_t, int32_t, int32_t>;

// Copies the requests in list order, so one comparison checks both content and order.
// Slice_GetNext reads the current member and then overwrites the same pointer, so a member must
// stay in the list until the step past it is done.
std::vector<Triple> Members(SliceStruct *slice)
{
    std::vector<Triple> out;
    SliceMemberStruct *member = nullptr;
    for (int more = Slice_GetFirst(slice, &member); more; more = Slice_GetNext(slice, member, &member)) {
        int32_t index = 0, begin = 0, length = 0;
        Slice_GetMember(slice, member, &index, &begin, &length);
        out.emplace_back(index, begin, length);
    }
    return out;
}

// The list is bound to a download whose full pieces split into blocks of 16384, 16384 and 7232
// bytes. Slice_Add does not hold an index against that download, so tests of plain ordering may
// use pieces 5 and 7, while adding a whole piece needs its real size.
class Slice : public ::testing::Test {
  protected:
    // Pieces of 40000 bytes, the last one (index 4) 100 bytes.
    TestDownload download{40000, 4 * 40000 + 100};
    SliceStruct *list = nullptr;
    void SetUp() override
    {
        Slice_Create(&list);
        Slice_SetBase(list, download.download);
    }
    void TearDown() override { Slice_Destroy(&list); }
};

} // namespace

TEST_F(Slice, DuplicateTripleIsRefusedWithAnAlert)
{
    LogCapture capture;
    Alert_Create();
    // The same triple is taken once. The second attempt returns 0, leaves the count alone and
    // names the triple in the alert as index, begin and length.
    EXPECT_EQ(Slice_Add(list, 3, 0, 16384), 1);
    EXPECT_EQ(Slice_Add(list, 3, 0, 16384), 0);
    Alert_Destroy();
    int32_t count = 0;
    Slice_GetCount(list, &count);
    EXPECT_EQ(count, 1);
    EXPECT_NE(LogCapture::Text().find("Duplicate request made [3:0:16384]"), std::string::npos);
}

TEST_F(Slice, AddPieceKeepsOrderAroundAShorterRequestOfTheSameBegin)
{
    // A request counts as a duplicate only if its length matches too, so the 8192-byte request
    // does not stop the full block at begin 0 from being added, and the full block is placed in
    // front of it. The last block is 40000 - 2 * 16384 = 7232 bytes.
    Slice_Add(list, 3, 0, 8192);
    EXPECT_EQ(Slice_AddPiece(list, 3), 1);
    std::vector<Triple> expected{{3, 0, 16384}, {3, 0, 8192}, {3, 16384, 16384}, {3, 32768, 7232}};
    EXPECT_EQ(Members(list), expected);
    // Duplicates of a whole piece are skipped silently.
    EXPECT_EQ(Slice_AddPiece(list, 3), 1);
    // Still the three blocks and the shorter request. The result of 1 therefore does not tell
    // whether anything was added.
    EXPECT_EQ(Members(list).size(), 4u);
}

TEST_F(Slice, MembersStaySortedByPieceThenBegin)
{
    // The adds are out of order on purpose: piece 7 comes first and its second block before its
    // first, so appending at the end would fail the comparison.
    const Triple adds[] = {{7, 16384, 16384}, {2, 0, 16384}, {7, 0, 16384}, {5, 0, 100}, {2, 16384, 16384}};
    for (auto [i, b, l] : adds)
        Slice_Add(list, i, b, l);
    std::vector<Triple> expected{{2, 0, 16384}, {2, 16384, 16384}, {5, 0, 100}, {7, 0, 16384}, {7, 16384, 16384}};
    EXPECT_EQ(Members(list), expected);
    int32_t pieces = 0, first = 0;
    // Five requests cover the pieces 2, 5 and 7, so pieces are counted once however many blocks
    // they have. The bytes come from the requests: four full blocks and 100 make 65636, of which
    // piece 7 has 32768.
    Slice_GetPieceCount(list, &pieces);
    EXPECT_EQ(pieces, 3);
    EXPECT_EQ(Slice_GetFirstIndex(list, &first), 1);
    EXPECT_EQ(first, 2);
    uint64_t total = 0, piece = 0;
    Slice_GetTotalBytes(list, &total);
    Slice_GetPieceBytes(list, &piece, 7);
    EXPECT_EQ(total, 4u * 16384 + 100);
    EXPECT_EQ(piece, 2u * 16384);
}

// The last block takes what is left: 16385 bytes make two blocks, the second of one byte. The
// index after the last block has length 0, and for size 0 the first check asks for index -1, which
// must give 0 as well.
TEST(SliceArithmetic, BlockCountsAndLengths)
{
    struct Case {
        int64_t size;
        int32_t blocks;
        int32_t lastLength;
    } cases[] = {{32768, 2, 16384}, {100, 1, 100}, {40000, 3, 7232}, {16384, 1, 16384}, {16385, 2, 1}, {0, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(Slice_BlockCount(c.size), c.blocks);
        EXPECT_EQ(Slice_BlockLength(c.size, c.blocks - 1), c.lastLength);
        EXPECT_EQ(Slice_BlockLength(c.size, c.blocks), 0);
    }
}

TEST_F(Slice, RemovalsAndFinds)
{
    // Removing a piece that is not in the list counts as done, while removing a single absent
    // request answers 0.
    EXPECT_EQ(Slice_RemovePiece(list, 4), 1);
    EXPECT_EQ(Slice_Remove(list, 1, 0, 16384), 0);
    Slice_AddPiece(list, 1);
    Slice_AddPiece(list, 2);
    SliceMemberStruct *member = nullptr;
    EXPECT_EQ(Slice_Find(list, &member, 1, 16384, 16384), 1);
    // The length must match as well, and a miss sets the member to null so that the hit before it
    // cannot be used by mistake.
    EXPECT_EQ(Slice_Find(list, &member, 1, 16384, 100), 0);
    EXPECT_EQ(member, nullptr);
    EXPECT_EQ(Slice_HasPiece(list, 2), 1);
    EXPECT_EQ(Slice_RemovePiece(list, 2), 1);
    EXPECT_EQ(Slice_HasPiece(list, 2), 0);
    // The first member of piece 1 is its block at begin 0, so the blocks at 16384 and 32768
    // remain.
    EXPECT_EQ(Slice_FindPiece(list, 1, &member), 1);
    EXPECT_EQ(Slice_RemoveMember(list, member), 1);
    EXPECT_EQ(Slice_RemoveMember(list, member), 0);
    std::vector<Triple> expected{{1, 16384, 16384}, {1, 32768, 7232}};
    EXPECT_EQ(Members(list), expected);
}

TEST_F(Slice, SentCountFollowsMarksRemovalsAndResets)
{
    Slice_AddPiece(list, 0);
    SliceMemberStruct *first = nullptr, *second = nullptr;
    Slice_GetFirst(list, &first);
    Slice_GetNext(list, first, &second);
    // Marking the first request twice counts once: three calls on two members give 2. Removing a
    // marked member must lower the count with it, or the list would go on reporting a request it
    // no longer holds.
    Slice_MarkSent(list, first);
    Slice_MarkSent(list, first);
    Slice_MarkSent(list, second);
    int32_t sent = 0;
    Slice_GetSentCount(list, &sent);
    EXPECT_EQ(sent, 2);
    Slice_RemoveMember(list, second);
    Slice_GetSentCount(list, &sent);
    EXPECT_EQ(sent, 1);
    Slice_SetSentAll(list, 0);
    Slice_GetSentCount(list, &sent);
    EXPECT_EQ(sent, 0);
}

TEST_F(Slice, MovedRequestArrivesUnsentInTheDestinationsOrder)
{
    SliceStruct *other = nullptr;
    Slice_Create(&other);
    Slice_SetBase(other, download.download);
    // The destination holds pieces 0 and 2, so the moved request of piece 1 has to be inserted
    // between them and not appended.
    Slice_Add(other, 0, 0, 16384);
    Slice_Add(other, 2, 0, 16384);
    Slice_AddPiece(list, 1);
    SliceMemberStruct *member = nullptr;
    Slice_GetFirst(list, &member);
    Slice_MarkSent(list, member);
    EXPECT_EQ(Slice_Move(list, other, 1, 0, 16384), 1);
    // The request has left the source, so moving it again finds nothing.
    EXPECT_EQ(Slice_Move(list, other, 1, 0, 16384), 0);
    std::vector<Triple> expected{{0, 0, 16384}, {1, 0, 16384}, {2, 0, 16384}};
    EXPECT_EQ(Members(other), expected);
    int32_t sent = 0;
    Slice_GetSentCount(other, &sent);
    EXPECT_EQ(sent, 0);
    // The moved request was the only one marked, so the source's count falls from 1 to 0 as well.
    Slice_GetSentCount(list, &sent);
    EXPECT_EQ(sent, 0);
    // Two blocks of piece 1 are left in the source and join the three requests in the destination.
    Slice_MoveAll(list, other);
    EXPECT_EQ(Slice_IsEmpty(list), 1);
    EXPECT_EQ(Members(other).size(), 5u);
    Slice_Destroy(&other);
}

TEST_F(Slice, RemoteRequestValidity)
{
    // Pieces of 262144 bytes are longer than the longest accepted request, so the length limit and
    // the end of the piece can be tested apart.
    TestDownload big{262144, 3 * 262144};
    SliceStruct *peer = nullptr;
    Slice_Create(&peer);
    Slice_SetBase(peer, big.download);
    // A length of 131072 is the limit, and one byte more is refused although it fits the piece.
    // Begin 262144 - 16383 with 16384 bytes ends one byte past the piece. In the last row
    // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, so a plain sum would look valid; index
    // 0xFFFFFFFF would turn into -1 if taken as signed.
    struct Case {
        uint32_t index, begin, length;
        int valid;
    } cases[] = {
        {0, 0, 131072, 1},           {0, 0, 0, 0},          {0, 0, 131073, 0},
        {0, 262144 - 16383, 16384, 0}, {0, 262144 - 16384, 16384, 1}, {3, 0, 16384, 0},
        {0xFFFFFFFFu, 0, 16384, 0},  {1, 0xFFFFFFF0u, 0x20, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.index << ":" << c.begin << ":" << c.length);
        EXPECT_EQ(Slice_IsValidRequest(peer, c.index, c.begin, c.length), c.valid);
    }
    // The short last piece of the other download.
    EXPECT_EQ(Slice_IsValidRequest(list, 4, 0, 100), 1);
    // One byte past the short last piece is refused, although the length is far below the general
    // limit.
    EXPECT_EQ(Slice_IsValidRequest(list, 4, 0, 101), 0);
    Slice_Destroy(&peer);
}

// Without a download there is no piece size to work from, so both calls answer 0 and the process
// goes on.
TEST_F(Slice, UnboundListAddsNoPiece)
{
    SliceStruct *loose = nullptr;
    Slice_Create(&loose);
    EXPECT_EQ(Slice_AddPiece(loose, 0), 0);
    EXPECT_EQ(Slice_IsValidRequest(loose, 0, 0, 1), 0);
    Slice_Destroy(&loose);
}

// Unlike an unbound list, a null one ends the process. The death test runs the call in a child
// process and matches its error output.
TEST_F(Slice, NullListIsFatal)
{
    EXPECT_DEATH(Slice_Add(nullptr, 0, 0, 1), "Pointer is NULL");
}
