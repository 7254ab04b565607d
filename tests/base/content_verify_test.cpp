// Piece verification over the real storage path: blocks hashed in order, blocks
// out of order hashed back from the cache once the gap fills, second copies of
// hashed blocks refused, corrupt pieces given back, write failures never passing,
// and the resume check.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/piece.h"
#include "base/slice.h"
#include "support/storage_world.h"

namespace {

// Three pieces of 40000 bytes (blocks 16384, 16384, 7232), the last 20000 bytes.
constexpr int32_t kPiece = 40000;
constexpr uint64_t kTotal = 2 * kPiece + 20000;

class Verify : public StorageWorld {
  protected:
    PeerStatsStruct stats{};
    void SetUp() override
    {
        StorageWorld::SetUp();
        Layout({{"a.bin", 50000}, {"b.bin", kTotal - 50000}}, kPiece);
        AllocateAll();
        // Real piece hashes of the pattern data.
        std::vector<uint8_t> table;
        for (int32_t p = 0; p < 3; p++) {
            uint64_t size = p < 2 ? kPiece : kTotal - 2 * kPiece;
            std::vector<uint8_t> data = PatternRange(uint64_t(p) * kPiece, size);
            unsigned char digest[20];
            SHA1(data.data(), data.size(), digest);
            table.insert(table.end(), digest, digest + 20);
        }
        content->hashCheck = 1;
        ASSERT_EQ(Content_SetPieceHashes(content, table.data(), int32_t(table.size())), 1);
        Base_SetState(base, BASE_STATE_DOWNLOADING);
        stats.sourceKind = CONTENT_SOURCE_RELIABLE;
    }
    int Write(int32_t piece, int32_t offset, int32_t length)
    {
        std::vector<uint8_t> data = PatternRange(uint64_t(piece) * kPiece + offset, length);
        return Content_WritePiece(content, piece, data.data(), offset, length, &stats);
    }
    int Complete(int32_t piece)
    {
        int32_t failed = 0;
        int result = Content_CompletePiece(content, piece, &failed, &stats);
        EXPECT_EQ(failed, result ? 0 : 1);
        return result;
    }
    // The files' bytes on disk, end to end, under their final or partial names.
    std::string DiskStream()
    {
        FileList_CloseAll(list);
        std::string bytes;
        for (const char *name : {"out/a.bin", "out/b.bin"}) {
            std::string file = ReadDisk(name);
            bytes += file.empty() ? ReadDisk(std::string(name) + ".partial") : file;
        }
        return bytes;
    }
    bool DiskHasPattern(uint64_t offset, uint64_t length)
    {
        std::string disk = DiskStream();
        std::vector<uint8_t> expected = PatternRange(offset, length);
        return disk.size() >= offset + length && memcmp(disk.data() + offset, expected.data(), length) == 0;
    }
    int Have(int32_t piece)
    {
        BitFieldStruct *have = nullptr;
        Content_GetBitField(content, &have);
        return BitField_IsSet(have, piece);
    }
};

} // namespace

TEST_F(Verify, BlocksInOrderCompleteAndPassThePiece)
{
    EXPECT_EQ(Write(2, 0, 16384), 1);
    EXPECT_EQ(Content_IsPieceNeeded(content, 2), 1);
    EXPECT_EQ(Write(2, 16384, 3616), 1);
    EXPECT_EQ(Content_IsPieceNeeded(content, 2), 0);
    EXPECT_EQ(Complete(2), 1);
    EXPECT_EQ(Have(2), 1);
    EXPECT_EQ(stats.goodPieces, 1);
    EXPECT_EQ(stats.passedBytes, 20000u);
    EXPECT_NE(StorageAlerts().find("Piece passes authentication [2] [2 left]"), std::string::npos);
    // Completing again counts it as neither.
    EXPECT_EQ(Complete(2), 1);
    EXPECT_EQ(stats.neitherPieces, 1);
}

TEST_F(Verify, OutOfOrderBlocksAreHashedWhenTheGapFills)
{
    EXPECT_EQ(Write(0, 16384, 16384), 1);
    EXPECT_EQ(Write(0, 32768, 7232), 1);
    EXPECT_EQ(Content_IsPieceNeeded(content, 0), 1);
    EXPECT_EQ(Write(0, 0, 16384), 1);
    EXPECT_EQ(Content_IsPieceNeeded(content, 0), 0);
    EXPECT_EQ(Complete(0), 1);
    EXPECT_TRUE(DiskHasPattern(0, kPiece));
}

TEST_F(Verify, SecondCopyOfAHashedBlockIsRefusedNotWritten)
{
    EXPECT_EQ(Write(1, 0, 16384), 1);
    // Different bytes for the same block: must not reach the disk.
    std::vector<uint8_t> junk(16384, 0xEE);
    EXPECT_EQ(Content_WritePiece(content, 1, junk.data(), 0, 16384, &stats), 0);
    EXPECT_NE(StorageAlerts().find("Attempted to overwrite delivered slice [1:0:16384]"), std::string::npos);
    EXPECT_EQ(Write(1, 16384, 16384), 1);
    EXPECT_EQ(Write(1, 32768, 7232), 1);
    EXPECT_EQ(Complete(1), 1);
    EXPECT_TRUE(DiskHasPattern(kPiece, kPiece));
}

TEST_F(Verify, CorruptPieceFailsIsGivenBackAndCanBeFetchedAgain)
{
    PieceStruct *picker = nullptr;
    Base_GetPiecePicker(base, &picker);
    SliceStruct *requests = nullptr;
    Slice_Create(&requests);
    Slice_SetBase(requests, base);
    Piece_SetOrder(picker, 0);
    Piece_SetStartIndex(picker, 2);
    ASSERT_EQ(Piece_ChooseNext(picker, nullptr, 0, requests, 1), 1);
    std::vector<uint8_t> data = PatternRange(2 * kPiece, 20000);
    data[100] ^= 0xFF;
    EXPECT_EQ(Content_WritePiece(content, 2, data.data(), 0, 20000, &stats), 1);
    EXPECT_EQ(Complete(2), 0);
    EXPECT_EQ(Have(2), 0);
    EXPECT_EQ(stats.corruptPieces, 1);
    EXPECT_EQ(stats.failedBytes, 20000u);
    int32_t failedCount = 0;
    Content_GetFailedPieceCount(content, &failedCount);
    EXPECT_EQ(failedCount, 1);
    EXPECT_NE(StorageAlerts().find("Piece failed (0) integrity check [2]"), std::string::npos);
    // Unreserved: the picker hands it out again, and good data now pass.
    Slice_Clear(requests);
    EXPECT_EQ(Piece_ChooseNext(picker, nullptr, 0, requests, 1), 1);
    EXPECT_EQ(Write(2, 0, 20000), 1);
    EXPECT_EQ(Complete(2), 1);
    Slice_Destroy(&requests);
}

TEST_F(Verify, FailedWriteNeverPassesOnTheRunningDigest)
{
    // Without hashes any complete piece would pass: a lost write must still fail it.
    content->hashCheck = 0;
    CacheManager_SetEnabled(cacheManager, 0);
    EXPECT_EQ(Write(2, 0, 16384), 1);
    StorageFaults::writesBeforeFailure = 0;
    StorageFaults::writeError = ENOSPC;
    StorageFaults::Install();
    EXPECT_EQ(Write(2, 16384, 3616), 0);
    StorageFaults::Reset();
    EXPECT_EQ(Complete(2), 0);
    EXPECT_EQ(Have(2), 0);
}

TEST_F(Verify, GeometryTable)
{
    struct {
        int32_t piece, offset, length;
        const char *alert;
    } cases[] = {
        {3, 0, 16384, "invalid index (max:3)"},
        {-1, 0, 16384, "invalid index"},
        {0, -16384, 16384, "negative offset"},
        {0, 0, 0, "length is less than or equal to zero"},
        {0, 40000, 1, "offset exceeds or is equal to piece length (40000, 1)"},
        {0, 32768, 7233, "offset + length exceeds piece length"},
        {0, 100, 16384, "not whole blocks"},
        {0, 0, 100, "not whole blocks"},
    };
    std::vector<uint8_t> data(40000, 1);
    for (auto c : cases) {
        SCOPED_TRACE(c.alert);
        StorageAlerts().clear();
        EXPECT_EQ(Content_WritePiece(content, c.piece, data.data(), c.offset, c.length, &stats), 0);
        EXPECT_NE(StorageAlerts().find(c.alert), std::string::npos) << StorageAlerts();
    }
}

TEST_F(Verify, ResumeCheckPassesStoredPiecesAndFailsOthers)
{
    // Pieces 0 and 2 on disk; piece 1 left zero.
    ASSERT_EQ(Write(0, 0, kPiece), 1);
    ASSERT_EQ(Complete(0), 1);
    ASSERT_EQ(Write(2, 0, 20000), 1);
    ASSERT_EQ(Complete(2), 1);
    FileList_CloseAll(list);
    Restart({{"a.bin", 50000}, {"b.bin", kTotal - 50000}}, kPiece);
    std::vector<uint8_t> table(content == nullptr ? 0 : 60);
    content->hashCheck = 1;
    // The restarted content needs the same hashes again.
    for (int32_t p = 0; p < 3; p++) {
        uint64_t size = p < 2 ? kPiece : kTotal - 2 * kPiece;
        std::vector<uint8_t> data = PatternRange(uint64_t(p) * kPiece, size);
        SHA1(data.data(), data.size(), table.data() + 20 * p);
    }
    Content_SetPieceHashes(content, table.data(), 60);
    for (int32_t p = 0; p < 3; p++) {
        int32_t done = 0, steps = 0;
        while (!done && steps++ < 10)
            ASSERT_EQ(Content_CheckBlock(content, p, &done), 1);
        EXPECT_EQ(done, 1);
    }
    EXPECT_EQ(Have(0), 1);
    EXPECT_EQ(Have(1), 0);
    EXPECT_EQ(Have(2), 1);
    BitFieldStruct *checked = nullptr;
    Content_GetCheckedBitField(content, &checked);
    EXPECT_EQ(BitField_IsFull(checked), 1);
    EXPECT_NE(StorageAlerts().find("Check block:     2/3 -- Failed"), std::string::npos);
}

// The digest is fed from copies taken when a block is written, off the engine's
// thread, but a piece is decided only when it is completed: not had before, and
// passing or failing in the order the engine completes the pieces.
TEST_F(Verify, PiecesAreDecidedOnlyWhenCompletedInCompletionOrderFromTheBytesWritten)
{
    std::vector<uint8_t> buffer(16384);
    auto write = [&](int32_t piece, int32_t offset, int32_t length, bool corrupt) {
        std::vector<uint8_t> data = PatternRange(uint64_t(piece) * kPiece + offset, length);
        if (corrupt)
            data[7] ^= 0x40;
        memcpy(buffer.data(), data.data(), size_t(length));
        int written = Content_WritePiece(content, piece, buffer.data(), offset, length, &stats);
        // The caller's buffer is free again at once.
        memset(buffer.data(), 0xA5, buffer.size());
        return written;
    };
    // Blocks of the three pieces interleaved, piece 0 out of order, piece 1 corrupt.
    ASSERT_EQ(write(0, 16384, 16384, false), 1);
    ASSERT_EQ(write(1, 0, 16384, false), 1);
    ASSERT_EQ(write(2, 0, 16384, false), 1);
    ASSERT_EQ(write(0, 0, 16384, false), 1);
    ASSERT_EQ(write(1, 16384, 16384, true), 1);
    ASSERT_EQ(write(2, 16384, 3616, false), 1);
    ASSERT_EQ(write(1, 32768, 7232, false), 1);
    ASSERT_EQ(write(0, 32768, 7232, false), 1);
    for (int32_t piece = 0; piece < 3; piece++) {
        EXPECT_EQ(Content_IsPieceNeeded(content, piece), 0);
        EXPECT_EQ(Have(piece), 0) << piece;
    }
    EXPECT_EQ(StorageAlerts().find("Piece passes"), std::string::npos);
    EXPECT_EQ(StorageAlerts().find("integrity check"), std::string::npos);

    EXPECT_EQ(Complete(2), 1);
    EXPECT_EQ(Have(0), 0);
    EXPECT_EQ(Complete(1), 0);
    EXPECT_EQ(Complete(0), 1);
    EXPECT_EQ(Have(0), 1);
    EXPECT_EQ(Have(1), 0);
    EXPECT_EQ(Have(2), 1);
    EXPECT_EQ(stats.goodPieces, 2);
    EXPECT_EQ(stats.corruptPieces, 1);
    std::string alerts = StorageAlerts();
    size_t second = alerts.find("Piece passes authentication [2] [2 left]");
    size_t failed = alerts.find("Piece failed (0) integrity check [1]");
    size_t first = alerts.find("Piece passes authentication [0] [1 left]");
    ASSERT_NE(second, std::string::npos) << alerts;
    ASSERT_NE(failed, std::string::npos) << alerts;
    ASSERT_NE(first, std::string::npos) << alerts;
    EXPECT_LT(second, failed);
    EXPECT_LT(failed, first);
    // The failed piece starts over and passes on good data.
    EXPECT_EQ(Content_IsPieceNeeded(content, 1), 1);
    EXPECT_EQ(Write(1, 0, kPiece), 1);
    EXPECT_EQ(Complete(1), 1);
    EXPECT_TRUE(DiskHasPattern(0, kTotal));
}

// More blocks than the hash thread queues at once: the engine waits for room and
// the digest still covers every block in order.
TEST_F(Verify, APieceOfMoreBlocksThanTheHashQueuePasses)
{
    constexpr int32_t kBig = 4 << 20; // 256 blocks
    Restart({{"big.bin", uint64_t(kBig) + 5000}}, kBig);
    ASSERT_NE(content, nullptr) << StorageAlerts();
    AllocateAll();
    std::vector<uint8_t> table(40);
    for (int32_t p = 0; p < 2; p++) {
        std::vector<uint8_t> data = PatternRange(uint64_t(p) * kBig, p == 0 ? kBig : 5000);
        SHA1(data.data(), data.size(), table.data() + 20 * p);
    }
    content->hashCheck = 1;
    ASSERT_EQ(Content_SetPieceHashes(content, table.data(), 40), 1);
    std::vector<uint8_t> data = PatternRange(0, kBig);
    for (int32_t offset = 0; offset < kBig; offset += 16384)
        ASSERT_EQ(Content_WritePiece(content, 0, data.data() + offset, offset, 16384, &stats), 1);
    EXPECT_EQ(Have(0), 0);
    EXPECT_EQ(Complete(0), 1);
    EXPECT_EQ(Have(0), 1);
    // Blocks still queued when the content goes: it waits for them (no use after free).
    std::vector<uint8_t> tail = PatternRange(kBig, 5000);
    ASSERT_EQ(Content_WritePiece(content, 1, tail.data(), 0, 5000, &stats), 1);
}
