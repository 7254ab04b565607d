// The disk cache: write gathering and hit rates in sequential and random orders,
// out-of-order blocks across piece boundaries, coherence between read and write
// blocks and the disk, failed write-outs, the budget and ageing on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/storage_world.h"

namespace {

constexpr int32_t kBlock = 16384;

class Cache : public StorageWorld {
protected:
    void Write(uint64_t offset, uint64_t length)
    {
        std::vector<uint8_t> bytes = PatternRange(offset, length);
        ASSERT_EQ(FileList_CacheWrite(list, bytes.data(), offset, length), 1);
    }
    std::vector<uint8_t> Read(uint64_t offset, uint64_t length)
    {
        std::vector<uint8_t> bytes(length);
        EXPECT_EQ(FileList_CacheRead(list, bytes.data(), offset, length), 1);
        return bytes;
    }
    float WriteEfficiency()
    {
        float value = 0;
        Cache_WriteEfficiency(cache, &value);
        return value;
    }
    float ReadEfficiency()
    {
        float value = 0;
        Cache_ReadEfficiency(cache, &value);
        return value;
    }
    // The disk as it stands, bypassing the cache.
    std::vector<uint8_t> Disk(uint64_t offset, uint64_t length)
    {
        std::vector<uint8_t> bytes(length);
        EXPECT_EQ(FileList_Read(list, bytes.data(), offset, length), 1);
        return bytes;
    }
};

} // namespace

TEST_F(Cache, SequentialBlocksOfAPieceAreWrittenOutOnce)
{
    Layout({{"f", 4 * 262144}}, 262144);
    AllocateAll();
    for (int32_t i = 0; i < 16; i++)
        Write(static_cast<uint64_t>(i) * kBlock, kBlock);
    EXPECT_EQ(cache->writeRequests, 16);
    EXPECT_EQ(cache->diskWrites, 1);
    EXPECT_FLOAT_EQ(WriteEfficiency(), 93.75f);
    EXPECT_EQ(Disk(0, 262144), PatternRange(0, 262144));
}

TEST_F(Cache, HitRatesAndCoalescingInSequentialAndRandomOrders)
{
    const int32_t piece = 262144;
    const int32_t pieces = 16;
    Layout({{"f", static_cast<uint64_t>(piece) * pieces}}, piece);
    AllocateAll();
    // Blocks of each piece in order, pieces in random order: one write-out per piece.
    std::vector<int32_t> order(pieces);
    for (int32_t i = 0; i < pieces; i++)
        order[i] = i;
    std::mt19937 random(7);
    std::shuffle(order.begin(), order.end(), random);
    for (int32_t p : order)
        for (int32_t b = 0; b < piece / kBlock; b++)
            Write(static_cast<uint64_t>(p) * piece + static_cast<uint64_t>(b) * kBlock, kBlock);
    EXPECT_EQ(cache->diskWrites, pieces);
    EXPECT_FLOAT_EQ(WriteEfficiency(), 93.75f);
    // Blocks in random order everywhere: no block continues another, so each goes
    // out on its own (or straight to disk): coalescing needs order.
    std::vector<int32_t> blocks(pieces * piece / kBlock);
    for (size_t i = 0; i < blocks.size(); i++)
        blocks[i] = static_cast<int32_t>(i);
    std::shuffle(blocks.begin(), blocks.end(), random);
    int32_t before = cache->diskWrites;
    for (int32_t b : blocks)
        Write(static_cast<uint64_t>(b) * kBlock, kBlock);
    ASSERT_EQ(Cache_FlushWrites(cache), 1);
    EXPECT_GT(cache->diskWrites - before, static_cast<int32_t>(blocks.size()) / 2);
    // Reads: the first read of a piece fills a read block, the other 15 blocks hit.
    for (int32_t p = 0; p < 4; p++)
        for (int32_t b = 0; b < piece / kBlock; b++)
            EXPECT_EQ(Read(static_cast<uint64_t>(p) * piece + static_cast<uint64_t>(b) * kBlock, kBlock),
                      PatternRange(static_cast<uint64_t>(p) * piece + static_cast<uint64_t>(b) * kBlock, kBlock));
    EXPECT_EQ(cache->readRequests, 64);
    EXPECT_EQ(cache->diskReads, 4);
    EXPECT_FLOAT_EQ(ReadEfficiency(), 93.75f);
}

TEST_F(Cache, OutOfOrderBlocksAcrossPieceBoundariesReachTheDisk)
{
    const int32_t piece = 3 * kBlock;
    // Two files, the boundary inside piece 1, a short last piece.
    Layout({{"a", 70000}, {"b", 5 * kBlock + 1234 - 70000 + 2 * kBlock}}, piece);
    AllocateAll();
    uint64_t total = 0;
    FileList_GetTotalSize(list, &total);
    // Blocks of 16 KiB at offsets not aligned to pieces, in a scrambled order, some
    // straddling piece and file boundaries.
    std::vector<std::pair<uint64_t, uint64_t>> writes;
    for (uint64_t at = 0; at < total; at += 10000)
        writes.push_back({at, std::min<uint64_t>(kBlock, total - at)});
    std::mt19937 random(3);
    std::shuffle(writes.begin(), writes.end(), random);
    for (auto [at, n] : writes)
        Write(at, n);
    int32_t count = 0;
    Content_GetPieceCount(content, &count);
    for (int32_t p = 0; p < count; p++)
        ASSERT_EQ(FileList_ClosePiece(list, p), 1);
    // Every byte on disk is the newest one written there.
    std::vector<uint8_t> expected = PatternRange(0, total);
    EXPECT_EQ(Disk(0, total), expected);
    for (int32_t p = 0; p < count; p++) {
        int32_t size = 0;
        Content_GetPieceSize(content, &size, p);
        EXPECT_EQ(Disk(static_cast<uint64_t>(p) * piece, static_cast<uint64_t>(size)),
                  PatternRange(static_cast<uint64_t>(p) * piece, static_cast<uint64_t>(size)));
    }
}

TEST_F(Cache, ReadsNeverSeeStaleBytes)
{
    const int32_t piece = 4 * kBlock;
    Layout({{"f", 4 * static_cast<uint64_t>(piece)}}, piece);
    AllocateAll();
    // Half a piece in a write block: a read of the piece must see it.
    Write(piece, 2 * kBlock);
    EXPECT_EQ(Read(piece, 2 * kBlock), PatternRange(piece, 2 * kBlock));
    // A read block holds piece 0 (zeros); a write that starts in the piece before
    // and crosses into it must drop that copy.
    std::vector<uint8_t> zeros(kBlock, 0);
    EXPECT_EQ(Read(2 * static_cast<uint64_t>(piece), kBlock), zeros);
    Write(2 * static_cast<uint64_t>(piece) - 100, 200);
    std::vector<uint8_t> seen = Read(2 * static_cast<uint64_t>(piece), 100);
    EXPECT_EQ(seen, PatternRange(2 * static_cast<uint64_t>(piece), 100));
    // A write over bytes held by another write block (not continuing it) goes to
    // disk after that block, so the later bytes win.
    std::vector<uint8_t> first(kBlock, 0xAA);
    ASSERT_EQ(FileList_CacheWrite(list, first.data(), 3 * static_cast<uint64_t>(piece), kBlock), 1);
    std::vector<uint8_t> second(100, 0x55);
    ASSERT_EQ(FileList_CacheWrite(list, second.data(), 3 * static_cast<uint64_t>(piece) + 50, 100), 1);
    ASSERT_EQ(FileList_CloseAll(list), 1);
    std::vector<uint8_t> disk = Disk(3 * static_cast<uint64_t>(piece), kBlock);
    EXPECT_EQ(disk[49], 0xAA);
    EXPECT_EQ(disk[50], 0x55);
    EXPECT_EQ(disk[149], 0x55);
    EXPECT_EQ(disk[150], 0xAA);
}

TEST_F(Cache, ReadBackOfBytesOneWriteBlockHoldsComesFromMemory)
{
    const int32_t piece = 4 * kBlock;
    Layout({{"f", 2 * static_cast<uint64_t>(piece)}}, piece);
    AllocateAll();
    // Blocks 0 and 2 of a piece arrive before block 1: each run sits in its own
    // write block, and reading block 2 back copies it without touching the disk.
    Write(0, kBlock);
    Write(2 * kBlock, kBlock);
    int32_t reads = cache->diskReads, writes = cache->diskWrites;
    EXPECT_EQ(Read(2 * kBlock, kBlock), PatternRange(2 * kBlock, kBlock));
    EXPECT_EQ(Read(0, kBlock), PatternRange(0, kBlock));
    EXPECT_EQ(cache->diskReads, reads);
    EXPECT_EQ(cache->diskWrites, writes);
    EXPECT_EQ(Disk(2 * kBlock, kBlock), std::vector<uint8_t>(kBlock, 0));
    // A range only partly held, or held by two write blocks, goes the usual way.
    Write(kBlock, kBlock);
    EXPECT_EQ(Read(0, 3 * kBlock), PatternRange(0, 3 * kBlock));
    EXPECT_GT(cache->diskReads, reads);
    ASSERT_EQ(FileList_CloseAll(list), 1);
    EXPECT_EQ(Disk(0, 3 * kBlock), PatternRange(0, 3 * kBlock));
}

TEST_F(Cache, FailedWriteOutFailsThePiecesClose)
{
    const int32_t piece = 4 * kBlock;
    Layout({{"f", 2 * static_cast<uint64_t>(piece)}}, piece);
    AllocateAll();
    Write(0, kBlock); // gathered in memory
    StorageFaults::Install();
    StorageFaults::writesBeforeFailure = 0;
    EXPECT_EQ(FileList_ClosePiece(list, 0), 0);
    StorageFaults::Reset();
    // The failed data was dropped, not kept to land later over a fetched-again piece.
    EXPECT_EQ(cache->usedMemory, 0u);
    EXPECT_EQ(FileList_ClosePiece(list, 0), 1);
    // A block written out early (full) that failed is reported when its piece closes.
    Write(piece, kBlock);
    Write(piece + kBlock, kBlock);
    Write(piece + 2 * kBlock, kBlock);
    StorageFaults::Install();
    StorageFaults::writesBeforeFailure = 0;
    std::vector<uint8_t> last = PatternRange(piece + 3 * kBlock, kBlock);
    FileList_CacheWrite(list, last.data(), piece + 3 * kBlock, kBlock); // fills and writes out: fails
    StorageFaults::Reset();
    EXPECT_EQ(FileList_ClosePiece(list, 1), 0);
    EXPECT_EQ(FileList_ClosePiece(list, 1), 1); // reported once; the piece is fetched again
}

TEST_F(Cache, NoCacheSizeSendsEverythingToDisk)
{
    CacheManager_SetLimit(cacheManager, 0);
    CacheManager_SetEnabled(cacheManager, 0);
    Layout({{"f", 262144}}, 65536);
    AllocateAll();
    for (int32_t i = 0; i < 4; i++)
        Write(static_cast<uint64_t>(i) * kBlock, kBlock);
    EXPECT_EQ(Read(0, kBlock), PatternRange(0, kBlock));
    EXPECT_EQ(cache->diskWrites, 4);
    EXPECT_EQ(cache->diskReads, 1);
    EXPECT_FLOAT_EQ(WriteEfficiency(), 0.0f);
    EXPECT_FLOAT_EQ(ReadEfficiency(), 0.0f);
    float memory = 1;
    Cache_MemoryPercent(cache, &memory);
    EXPECT_FLOAT_EQ(memory, 0.0f);
}

TEST_F(Cache, BudgetIsSharedAndAgeingFreesIdleBlocks)
{
    PlatformTest_ClockInstall(-1);
    const int32_t piece = 65536;
    CacheManager_SetLimit(cacheManager, 4 * piece);
    Layout({{"f", 16 * static_cast<uint64_t>(piece)}}, piece);
    AllocateAll();
    // Half pieces in memory: four blocks fill the budget, the fifth goes to disk.
    for (int32_t p = 0; p < 5; p++)
        Write(static_cast<uint64_t>(p) * piece, kBlock);
    EXPECT_EQ(cache->usedMemory, 4u * piece);
    EXPECT_EQ(cache->diskWrites, 1);
    // Without force nothing younger than 90 s goes; after that one idle block per pass.
    PlatformTest_ClockAdvance(31ll * 1000000000);
    Cache_Process(cache);
    EXPECT_EQ(cache->usedMemory, 4u * piece);
    PlatformTest_ClockAdvance(60ll * 1000000000);
    Cache_Process(cache);
    EXPECT_EQ(cache->usedMemory, 3u * piece);
    EXPECT_EQ(Disk(0, kBlock), PatternRange(0, kBlock));
    // The next pass picks that inactive block (the first one met), so it deactivates
    // nothing more, and frees its buffer (deactivated 10 s ago or more).
    PlatformTest_ClockAdvance(31ll * 1000000000);
    Cache_Process(cache);
    EXPECT_EQ(cache->usedMemory, 3u * piece);
    EXPECT_EQ(Linked_GetCount(&cache->blocks), 3);
    PlatformTest_ClockAdvance(31ll * 1000000000);
    Cache_Process(cache);
    EXPECT_EQ(cache->usedMemory, 2u * piece);
}

TEST_F(Cache, DownloadStepAgesTheCacheAndCompletionReportsIt)
{
    PlatformTest_ClockInstall(-1);
    const int32_t piece = 65536;
    CacheManager_SetLimit(cacheManager, 4 * piece);
    Layout({{"f", 4 * static_cast<uint64_t>(piece)}}, piece);
    AllocateAll();
    Write(0, kBlock);
    EXPECT_EQ(cache->usedMemory, static_cast<uint64_t>(piece));
    // Nothing else is read or written: the download's own step ages the block out.
    PlatformTest_ClockAdvance(91ll * 1000000000);
    Base_Process(base);
    EXPECT_EQ(cache->usedMemory, 0u);
    EXPECT_EQ(Disk(0, kBlock), PatternRange(0, kBlock));
    LogCapture capture;
    base->state = BASE_STATE_COMPLETE;
    Base_Process(base);
    EXPECT_NE(base->completionTime, 0);
    EXPECT_TRUE(LogCapture::Contains("Cache write efficency at")) << LogCapture::Text();
    PlatformTest_ClockRemove();
}
