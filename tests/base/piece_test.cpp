// The piece picker: every order mode as a table over a small content set, then
// scarcity, the end game, the partial list and the checking restriction.
#include "base/piece.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "base/slice.h"
#include "runtime/random.h"
#include "support/test_download.h"

namespace {

// Ten pieces of two blocks each.
constexpr int32_t kPieces = 10;

// Each test gets its own download, whose 32768-byte pieces split into two requests of 16384 bytes.
// The picker is fetched from the download, so TearDown leaves it alone; the request list and the
// candidate field are created here and must be destroyed here.
class Picker : public ::testing::Test {
  protected:
    TestDownload download{32768, kPieces * 32768};
    PieceStruct *picker = nullptr;
    SliceStruct *requests = nullptr;
    BitFieldStruct *remote = nullptr;

    void SetUp() override
    {
        Base_GetPiecePicker(download.download, &picker);
        Slice_Create(&requests);
        // A list has to be bound to a download before whole pieces can be put in it: the binding
        // is what gives the piece size from which the blocks are worked out.
        Slice_SetBase(requests, download.download);
        BitField_Create(&remote);
        RandomStruct *random = nullptr;
        Base_GetRandom(download.download, &random);
        // A fixed seed keeps the draws of the random and scarcity tests repeatable, so their
        // minimum counts do not pass on one run and fail on the next.
        Random_Seed(random, 12345);
        Base_SetState(download.download, BASE_STATE_DOWNLOADING);
    }
    void TearDown() override
    {
        BitField_Destroy(&remote);
        Slice_Destroy(&requests);
    }

    // Sizes the picker's working fields without choosing anything.
    void Prime()
    {
        // A field with no bit set offers no candidate, so the call has nothing to queue in an
        // order that goes by candidates.
        TestBits_Fill(remote, std::string(kPieces, '.'));
        Piece_ChooseNext(picker, remote, 0, requests, 1);
    }
    void Reserve(const std::string &bits)
    {
        // Piece_GetBitField hands out the picker's own field, not a copy, so filling it changes
        // what the picker takes as reserved. Prime runs first so that the field has its size, and
        // so that the fill overwrites whatever that call left. In the string '*' is a set bit and
        // the first character is piece 0.
        Prime();
        BitFieldStruct *reserved = nullptr;
        Piece_GetBitField(picker, &reserved);
        TestBits_Fill(reserved, bits);
    }
    // Pieces in the request list, as a bit string.
    std::string Queued()
    {
        // Both blocks of a piece mark the same character, so the text tells which pieces are
        // queued but not how many of their blocks. Tests that care about blocks also ask for the
        // count or look at the member. An index outside 0 to 9 would write outside the string.
        std::string text(kPieces, '.');
        SliceMemberStruct *member = nullptr;
        for (int more = Slice_GetFirst(requests, &member); more; more = Slice_GetNext(requests, member, &member))
            text[member->index] = '*';
        return text;
    }
    // Null candidates pass a null field, which lets the picker take any piece; a string overwrites
    // the shared remote field instead. Order and start index are set on the picker itself, so they
    // are still in force when a later Prime runs.
    int Choose(int32_t mode, int32_t start, const char *candidates, int32_t maxPieces, int32_t perBlock = 0)
    {
        Piece_SetOrder(picker, mode);
        Piece_SetStartIndex(picker, start);
        BitFieldStruct *field = nullptr;
        if (candidates) {
            TestBits_Fill(remote, candidates);
            field = remote;
        }
        return Piece_ChooseNext(picker, field, perBlock, requests, maxPieces);
    }
};

// One row of the order table. The have, candidates and queued strings hold one character per
// piece. The result is what Piece_ChooseNext returns, and queued is compared with the request list
// and, when something was chosen, with the reserved field as well.
struct ModeCase {
    const char *name;
    int32_t mode;
    int32_t start;
    const char *have;
    const char *candidates; // the requester's source; nullptr: any piece
    int32_t maxPieces;
    int result;
    const char *queued;
};

// Backward ignores the start and works down from the highest candidate: with 3, 4, 5 and 9 on
// offer it takes 9 and stops, since 8 is no candidate, while 6 to 9 with a limit of three give 7,
// 8 and 9. Forward, a start of 40 becomes 9, so a limit of three still yields one piece. Strict
// looks at neither the have field nor the limit's fit for its first piece: start 3 gives 3 and 4
// although 3 is had.
const ModeCase kModeCases[] = {
    {"sequential takes the first candidate at the start", 0, 5, "..........", "..*....*..", 1, 1, ".......*.."},
    {"sequential ignores candidates below the start", 0, 5, "..........", "..*.......", 1, 0, ".........."},
    {"sequential run stops at a had piece", 0, 0, "..*.......", nullptr, 4, 1, "**........"},
    {"sequential start past the end is clamped", 0, 40, "..........", nullptr, 3, 1, ".........*"},
    {"ranged is sequential", 5, 3, "...*......", nullptr, 2, 1, "....**...."},
    {"backward single at a gap", 3, 0, "..........", "...***...*", 3, 1, ".........*"},
    {"backward run ends at the chosen piece", 3, 0, "..........", "......****", 3, 1, ".......***"},
    {"strict takes the start piece", 6, 0, "**........", nullptr, 1, 1, "*........."},
    {"strict takes the start piece even when had", 6, 3, "...*......", nullptr, 2, 1, "...**....."},
    {"scissor queues nothing itself", 4, 0, "..........", nullptr, 3, 0, ".........."},
    {"skip all never chooses", 7, 0, "..........", nullptr, 3, 0, ".........."},
    {"nothing missing, nothing chosen", 0, 0, "**********", nullptr, 1, 0, ".........."},
};

} // namespace

TEST_F(Picker, OrderModesTable)
{
    for (const ModeCase &c : kModeCases) {
        SCOPED_TRACE(c.name);
        TestBits_Fill(download.Have(), c.have);
        // The rows share one picker, so the state of the previous row has to go. Reserve itself
        // calls Piece_ChooseNext, still under the previous row's order, which is why the list is
        // cleared after it and not before.
        Reserve(std::string(kPieces, '.'));
        Slice_Clear(requests);
        EXPECT_EQ(Choose(c.mode, c.start, c.candidates, c.maxPieces), c.result);
        EXPECT_EQ(Queued(), c.queued);
        // The reserved field was empty before the choice, so it must now hold exactly the queued
        // pieces. A piece queued without being reserved could be given to a second peer.
        if (c.result) {
            BitFieldStruct *reserved = nullptr;
            Piece_GetBitField(picker, &reserved);
            EXPECT_EQ(TestBits_Text(reserved), c.queued);
        }
    }
}

TEST_F(Picker, QueuesEveryBlockOfAChosenPiece)
{
    // Piece 9 is the last one, so the choice cannot run on, and its 32768 bytes make two requests.
    EXPECT_EQ(Choose(0, 9, nullptr, 1), 1);
    int32_t count = 0;
    Slice_GetCount(requests, &count);
    EXPECT_EQ(count, 2);
    // Reserved now: the next choice moves on.
    Slice_Clear(requests);
    // Clearing the list does not give up the reservation of piece 9. From 8, with room for five,
    // the run therefore ends after a single piece.
    EXPECT_EQ(Choose(0, 8, nullptr, 5), 1);
    EXPECT_EQ(Queued(), "........*.");
}

TEST_F(Picker, RandomChoosesOnlyCandidatesAndEachOfThem)
{
    std::map<int32_t, int> seen;
    for (int round = 0; round < 400; round++) {
        // Giving up the last round's reservation puts the three candidates back on offer;
        // otherwise they would be used up after three rounds.
        Reserve(std::string(kPieces, '.'));
        Slice_Clear(requests);
        ASSERT_EQ(Choose(1, 0, ".*..*.*...", 1), 1);
        int32_t index = -1;
        Slice_GetFirstIndex(requests, &index);
        seen[index]++;
    }
    EXPECT_EQ(seen.size(), 3u);
    for (auto [index, times] : seen) {
        EXPECT_TRUE(index == 1 || index == 4 || index == 6) << index;
        // An even spread of 400 rounds over three pieces is about 133 each. The bound of 80 allows
        // for chance but still catches a piece that is hardly ever drawn.
        EXPECT_GT(times, 80) << index;
    }
}

namespace {
// Availability of the four first pieces; the rest nobody has.
void FourPieceAvailability(void *, uint8_t *counts, int32_t count)
{
    // Piece 0 has no holder, piece 1 has three, and pieces 2 and 3 have one each. The values are
    // added to the counts, not assigned, so that what is already in them is kept, and the loop
    // stops at the smaller of count and four.
    const uint8_t values[] = {0, 3, 1, 1};
    for (int32_t i = 0; i < count && i < 4; i++)
        counts[i] = static_cast<uint8_t>(counts[i] + values[i]);
}
void NobodyHasAnything(void *, uint8_t *, int32_t) {}
} // namespace

// A count of zero means that nobody can deliver the piece, so piece 0 is passed over and not taken
// as the rarest. Pieces 2 and 3 tie at one holder and should get about 200 of the 400 rounds each;
// asking for more than 140 shows that the tie is not settled by position.
TEST_F(Picker, ScarcityPicksARarestPieceAmongTies)
{
    Base_AddAvailabilitySource(download.download, FourPieceAvailability, this);
    std::map<int32_t, int> seen;
    for (int round = 0; round < 400; round++) {
        Reserve(std::string(kPieces, '.'));
        Slice_Clear(requests);
        ASSERT_EQ(Choose(2, 0, "****......", 1), 1);
        int32_t index = -1;
        Slice_GetFirstIndex(requests, &index);
        seen[index]++;
    }
    EXPECT_EQ(seen.count(0), 0u);
    EXPECT_EQ(seen.count(1), 0u);
    EXPECT_GT(seen[2], 140);
    EXPECT_GT(seen[3], 140);
}

TEST_F(Picker, ScarcityWithNobodyHoldingAnyCandidateChoosesNothing)
{
    Base_AddAvailabilitySource(download.download, NobodyHasAnything, this);
    EXPECT_EQ(Choose(2, 0, "****......", 1), 0);
    // A refused choice must leave no trace: a reservation without a request would hold back a
    // piece that nobody is fetching.
    EXPECT_EQ(Slice_IsEmpty(requests), 1);
    BitFieldStruct *reserved = nullptr;
    Piece_GetBitField(picker, &reserved);
    EXPECT_EQ(BitField_IsEmpty(reserved), 1);
}

TEST_F(Picker, EndGameChoosesAReservedMissingPieceAgain)
{
    // Piece 5 is the only one missing and is already reserved, so an ordinary choice finds
    // nothing. Only the end game can hand it out a second time.
    TestBits_Fill(download.Have(), "*****.****");
    Reserve(".....*....");
    EXPECT_EQ(Choose(0, 0, nullptr, 1), 1);
    EXPECT_EQ(Queued(), ".....*....");
    // Not past checking, or end game not allowed: nothing.
    struct {
        int32_t state;
        int32_t endGame;
    } refusals[] = {{BASE_STATE_CHECKING, 1}, {BASE_STATE_DOWNLOADING, 0}};
    for (auto r : refusals) {
        Slice_Clear(requests);
        download.download->state = r.state;
        Base_SetAllowEndGame(download.download, r.endGame);
        // With every piece marked as checked, the refusal in the checking state cannot come from
        // piece 5 being unchecked.
        BitField_SetAll(download.Checked());
        EXPECT_EQ(Choose(0, 0, nullptr, 1), 0);
    }
    // Strict order never enters the end game either.
    download.download->state = BASE_STATE_DOWNLOADING;
    Base_SetAllowEndGame(download.download, 1);
    Slice_Clear(requests);
    // The result is 1 here because strict order takes its start piece as it stands, reserved or
    // not.
    EXPECT_EQ(Choose(6, 5, nullptr, 1), 1);
    EXPECT_EQ(Queued(), ".....*....");
}

TEST_F(Picker, CheckingOffersOnlyCheckedPieces)
{
    download.download->state = BASE_STATE_CHECKING;
    TestBits_Fill(download.Checked(), "***.......");
    TestBits_Fill(download.Have(), "**........");
    // Pieces 0 and 1 are had and 3 onwards are unchecked, so of the three allowed only piece 2 is
    // left.
    EXPECT_EQ(Choose(0, 0, nullptr, 3), 1);
    EXPECT_EQ(Queued(), "..*.......");
}

TEST_F(Picker, GivenBackBlockGoesToTheNextPeerWhoseRemoteHasIt)
{
    ASSERT_EQ(Choose(0, 4, nullptr, 1, 1), 1);
    ASSERT_EQ(Queued(), "....*.....");
    // The peer got the first block and gives the second one back.
    Slice_Remove(requests, 4, 0, 16384);
    // The call moves the block from the peer's list to the picker's partial list, which is why the
    // request list is empty afterwards.
    EXPECT_EQ(Piece_QueuePartial(picker, requests, 4, 16384, 16384), 1);
    EXPECT_EQ(Slice_IsEmpty(requests), 1);
    // A peer without piece 4 gets a fresh piece, one with it gets the block.
    EXPECT_EQ(Choose(0, 0, "*.........", 1, 1), 1);
    EXPECT_EQ(Queued(), "*.........");
    Slice_Clear(requests);
    // Piece 4 is still reserved, yet its waiting block is handed out because this peer has the
    // piece. Only the block at 16384 comes back, not the one already received, hence a count of
    // one.
    EXPECT_EQ(Choose(0, 0, "*...*.....", 1, 1), 1);
    SliceMemberStruct *member = nullptr;
    ASSERT_EQ(Slice_GetFirst(requests, &member), 1);
    EXPECT_EQ(member->index, 4);
    EXPECT_EQ(member->begin, 16384);
    int32_t count = 0;
    Slice_GetCount(requests, &count);
    EXPECT_EQ(count, 1);
}

TEST_F(Picker, PartialListNeverHandsOutAPieceAlreadyHad)
{
    Choose(0, 4, nullptr, 1, 1);
    // Releasing puts both blocks of piece 4 in the partial list. The pointer fetched below is the
    // picker's own list, so it can be looked at again after the next choice.
    Piece_ReleaseRequests(picker, requests);
    SliceStruct *partial = nullptr;
    Piece_GetPartialList(picker, &partial);
    int32_t count = 0;
    Slice_GetCount(partial, &count);
    EXPECT_EQ(count, 2);
    // Another source completed piece 4 meanwhile.
    BitField_Set(download.Have(), 4);
    // The peer has piece 4, so its blocks would be next from the partial list. As the piece is had
    // by now, they are dropped and the choice falls on piece 5.
    EXPECT_EQ(Choose(0, 0, "....**....", 1, 1), 1);
    EXPECT_EQ(Queued(), ".....*....");
    EXPECT_EQ(Slice_IsEmpty(partial), 1);
}

TEST_F(Picker, ReleaseWithoutPartialListUnreservesThePieces)
{
    // Without a partial list the released blocks are kept nowhere, so the reservations must go
    // too, or the pieces would stay held back with nobody fetching them.
    Piece_DisablePartial(picker);
    Choose(0, 2, nullptr, 3);
    BitFieldStruct *reserved = nullptr;
    Piece_GetBitField(picker, &reserved);
    EXPECT_EQ(TestBits_Text(reserved), "..***.....");
    Piece_ReleaseRequests(picker, requests);
    EXPECT_EQ(Slice_IsEmpty(requests), 1);
    EXPECT_EQ(BitField_IsEmpty(reserved), 1);
    Choose(0, 2, nullptr, 1);
    // Giving back a whole piece by index clears its reservation. Index 10 is one past the last
    // piece and is refused with 0.
    EXPECT_EQ(Piece_QueueIndex(picker, 2), 1);
    EXPECT_EQ(Piece_QueueIndex(picker, kPieces), 0);
    EXPECT_EQ(BitField_IsEmpty(reserved), 1);
}

TEST_F(Picker, CandidateFieldOfAnotherSizeIsRefused)
{
    // Three bits cannot be matched to ten pieces, so the field is refused even though its first
    // pieces are missing and free.
    TestBits_Fill(remote, "***");
    Piece_SetOrder(picker, 0);
    EXPECT_EQ(Piece_ChooseNext(picker, remote, 0, requests, 1), 0);
}

// Parsing ignores case but wants the whole name, so a trailing space is refused. A refusal still
// writes the mode: it starts at -1 and must come back as 0. SkipAll has a name as order 7 but
// cannot be chosen by parsing it.
TEST(PieceOrderNames, ParseAndName)
{
    struct {
        const char *text;
        int result;
        int32_t mode;
    } cases[] = {{"Sequential", 1, 0}, {"sequentialranged", 1, 5}, {"SEQUENTIALSTRICT", 1, 6}, {"Backward", 1, 3},
                 {"random", 1, 1},     {"Scarcity", 1, 2},         {"Scissor", 1, 4},          {"SkipAll", 0, 0},
                 {"", 0, 0},           {"Sequential ", 0, 0}};
    for (auto c : cases) {
        SCOPED_TRACE(c.text);
        int32_t mode = -1;
        EXPECT_EQ(Piece_ParseOrderName(c.text, &mode), c.result);
        EXPECT_EQ(mode, c.mode);
    }
    char name[PIECE_NAME_SIZE];
    EXPECT_EQ(Piece_GetOrderName(7, name), 1);
    EXPECT_STREQ(name, "SkipAll");
    // 8 is one past the last order. The call answers 0 but still fills the buffer, so a caller can
    // print it without checking.
    EXPECT_EQ(Piece_GetOrderName(8, name), 0);
    EXPECT_STREQ(name, "Unknown");
}
