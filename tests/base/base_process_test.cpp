// The download's steps over the real storage path: Starting, Creating, Checking,
// Downloading, Complete, then Stopping and Paused; and a restart with the data on
// disk that verifies it.
#include <gtest/gtest.h>

#include <vector>

#include <openssl/sha.h>

#include "support/storage_world.h"

namespace {

std::vector<int32_t> seen;
void Record(BaseStruct *, void *, int32_t, int32_t to)
{
    seen.push_back(to);
}

class BaseProcess : public StorageWorld {
  protected:
    void Run(int32_t until, int steps = 200)
    {
        for (int i = 0; i < steps && base->state != until; i++)
            Base_Process(base);
        ASSERT_EQ(base->state, until) << StorageAlerts();
    }
    // Real piece hashes of the pattern data, checked from now on.
    void UseHashes()
    {
        int32_t count = 0, length = 0;
        Content_GetPieceCount(content, &count);
        Content_GetPieceLength(content, &length);
        std::vector<uint8_t> table(size_t(count) * 20);
        for (int32_t p = 0; p < count; p++) {
            int32_t size = 0;
            Content_GetPieceSize(content, &size, p);
            std::vector<uint8_t> data = PatternRange(uint64_t(p) * length, size);
            SHA1(data.data(), data.size(), table.data() + 20 * p);
        }
        content->hashCheck = 1;
        ASSERT_EQ(Content_SetPieceHashes(content, table.data(), int32_t(table.size())), 1);
    }
    void WriteAll()
    {
        int32_t count = 0, length = 0;
        Content_GetPieceCount(content, &count);
        Content_GetPieceLength(content, &length);
        for (int32_t p = 0; p < count; p++) {
            int32_t size = 0, failed = 0;
            Content_GetPieceSize(content, &size, p);
            std::vector<uint8_t> data = PatternRange(uint64_t(p) * length, size);
            ASSERT_EQ(Content_WritePiece(content, p, data.data(), 0, size, nullptr), 1);
            ASSERT_EQ(Content_CompletePiece(content, p, &failed, nullptr), 1);
        }
    }
};

} // namespace

TEST_F(BaseProcess, FreshDownloadRunsThroughToCompleteAndPauses)
{
    Layout({{"a.bin", 70000}, {"b.bin", 30000}}, 32768);
    seen.clear();
    Base_SetStateCallback(base, nullptr, Record);
    Base_SetActive(base, 1);
    Run(BASE_STATE_DOWNLOADING);
    EXPECT_NE(StorageAlerts().find("Already/Total: 0/4 (100000)"), std::string::npos);
    WriteAll();
    Run(BASE_STATE_COMPLETE);
    Base_Process(base);
    Base_SetActive(base, 0);
    Run(BASE_STATE_PAUSED);
    int32_t active = 1;
    Base_IsActive(base, &active);
    EXPECT_EQ(active, 0);
    std::vector<int32_t> expected{BASE_STATE_STARTING, BASE_STATE_CREATING, BASE_STATE_CHECKING,
                                  BASE_STATE_DOWNLOADING, BASE_STATE_COMPLETE, BASE_STATE_STOPPING,
                                  BASE_STATE_PAUSED};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(ReadDisk("out/a.bin").size(), 70000u);
    EXPECT_EQ(ReadDisk("out/a.bin.partial"), "");
}

TEST_F(BaseProcess, RestartWithDataOnDiskChecksEveryPiece)
{
    Layout({{"a.bin", 70000}, {"b.bin", 30000}}, 32768);
    Base_SetActive(base, 1);
    Run(BASE_STATE_DOWNLOADING);
    WriteAll();
    Run(BASE_STATE_COMPLETE);
    Base_SetActive(base, 0);
    Run(BASE_STATE_PAUSED);
    Restart({{"a.bin", 70000}, {"b.bin", 30000}}, 32768);
    // Without resume data the pieces on disk are verified against their hashes.
    UseHashes();
    Base_SetActive(base, 1);
    Run(BASE_STATE_COMPLETE);
    BitFieldStruct *have = nullptr;
    Content_GetBitField(content, &have);
    EXPECT_EQ(BitField_IsFull(have), 1);
}
