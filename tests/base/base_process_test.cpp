// The download's steps over the real storage path: Starting, Creating, Checking,
// Downloading, Complete, then Stopping and Paused; and a restart with the data on
// disk that verifies it.
#include <gtest/gtest.h>

#include <vector>

#include <openssl/sha.h>

#include <fstream>
#include <iterator>

#include "base/kickstrt.h"
#include "support/storage_world.h"

namespace {

// States entered, in order, as Record receives them from the state callback. It outlives a test,
// so a test that compares it clears it first.
std::vector<int32_t> seen;
void Record(BaseStruct *, void *, int32_t, int32_t to)
{
    seen.push_back(to);
}

class BaseProcess : public StorageWorld {
  protected:
    void Run(int32_t until, int steps = 200)
    {
        // The state is checked before each step, so a download already there is not stepped at
        // all. The bound turns a stuck download into a failure that shows the alerts instead of an
        // endless loop.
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
        // One SHA-1 of 20 bytes per piece: the 100000 bytes used here make 4 pieces of 32768, so
        // the table has 80 bytes.
        std::vector<uint8_t> table(size_t(count) * 20);
        for (int32_t p = 0; p < count; p++) {
            int32_t size = 0;
            // Asked per piece because the last one is shorter: 100000 - 3 * 32768 = 1696 bytes.
            Content_GetPieceSize(content, &size, p);
            std::vector<uint8_t> data = PatternRange(uint64_t(p) * length, size);
            SHA1(data.data(), data.size(), table.data() + 20 * p);
        }
        content->hashCheck = 1;
        ASSERT_EQ(Content_SetPieceHashes(content, table.data(), int32_t(table.size())), 1);
    }
    // Writes each piece as one block from offset 0 and then completes it. The tests call it once
    // Downloading is reached, when the Creating step is behind them.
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

TEST_F(BaseProcess, FreshDownloadRunsThroughCompleteToSeedingAndPauses)
{
    // Piece 2 covers bytes 65536 to 98303 and so crosses from a.bin, which ends at 70000, into
    // b.bin.
    Layout({{"a.bin", 70000}, {"b.bin", 30000}}, 32768);
    seen.clear();
    Base_SetStateCallback(base, nullptr, Record);
    Base_SetActive(base, 1);
    Run(BASE_STATE_DOWNLOADING);
    EXPECT_NE(StorageAlerts().find("Already/Total: 0/4 (100000)"), std::string::npos);
    WriteAll();
    Run(BASE_STATE_SEEDING);
    // One more step while seeding; the expected list shows that it causes no further change of
    // state.
    Base_Process(base);
    Base_SetActive(base, 0);
    Run(BASE_STATE_PAUSED);
    // Starts at the opposite of the expected answer, so a call that wrote nothing would fail the
    // check.
    int32_t active = 1;
    Base_IsActive(base, &active);
    EXPECT_EQ(active, 0);
    std::vector<int32_t> expected{BASE_STATE_STARTING, BASE_STATE_CREATING, BASE_STATE_CHECKING,
                                  BASE_STATE_DOWNLOADING, BASE_STATE_COMPLETE, BASE_STATE_SEEDING,
                                  BASE_STATE_STOPPING, BASE_STATE_PAUSED};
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
    // Nothing is written after the restart, so the pieces can come from the disk alone.
    Run(BASE_STATE_COMPLETE);
    BitFieldStruct *have = nullptr;
    Content_GetBitField(content, &have);
    EXPECT_EQ(BitField_IsFull(have), 1);
}

namespace {
// Counts the alert lines of pieces read back for checking. Searching on from at + 1 keeps the loop
// from finding the same line again.
int CheckLines(const std::string &alerts)
{
    int count = 0;
    for (size_t at = alerts.find("Check block:"); at != std::string::npos; at = alerts.find("Check block:", at + 1))
        count++;
    return count;
}
} // namespace

TEST_F(BaseProcess, ResumeFileSkipsTheCheckAndATamperedOneChecksEverything)
{
    KickStartStruct *kick = nullptr;
    Manager_GetKickStart(manager, &kick);
    KickStart_SetPath(kick, (root / "kick").string().c_str());
    KickStart_SetEnabled(kick, 1);
    KickStart_SetBaseOnly(kick);
    const std::vector<StorageFile> layout{{"a.bin", 70000}, {"b.bin", 30000}};
    // Given to the content again after both restarts, so that a mismatch can come from the changed
    // file alone.
    uint8_t hash[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    Layout(layout, 32768);
    Content_SetInfoHash(content, hash);
    UseHashes();
    Base_SetActive(base, 1);
    Run(BASE_STATE_DOWNLOADING);
    WriteAll();
    Run(BASE_STATE_COMPLETE);
    Base_SetActive(base, 0);
    Run(BASE_STATE_PAUSED);
    char name[KICKSTART_PATH_SIZE];
    KickStart_BaseFileName(kick, base, name);
    std::string file = name;
    // The name comes with backslashes, which the standard file calls below would take as ordinary
    // characters on this platform.
    for (char &c : file)
        if (c == '\\')
            c = '/';
    ASSERT_TRUE(std::filesystem::exists(file)) << file;

    // With the resume file: no piece is read back.
    Restart(layout, 32768);
    Content_SetInfoHash(content, hash);
    UseHashes();
    // Drops the first run's lines, so the count below covers the restarted download alone.
    StorageAlerts().clear();
    Base_SetActive(base, 1);
    Run(BASE_STATE_COMPLETE);
    EXPECT_EQ(CheckLines(StorageAlerts()), 0) << StorageAlerts().substr(0, 3000);
    Base_SetActive(base, 0);
    Run(BASE_STATE_PAUSED);

    // A resume file of another info hash: every piece is checked again.
    std::string text;
    {
        // The inner block closes the reader before the same file is written again.
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    size_t at = text.find("<InfoHash>");
    ASSERT_NE(at, std::string::npos) << text.substr(0, 2000);
    // Steps over the 10 characters of the tag to the first character of its value.
    at += 10;
    // Swapping in A, or B where A stood, is sure to change the value and keeps the file's length.
    text[at] = text[at] == 'A' ? 'B' : 'A';
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    Restart(layout, 32768);
    Content_SetInfoHash(content, hash);
    UseHashes();
    StorageAlerts().clear();
    Base_SetActive(base, 1);
    Run(BASE_STATE_COMPLETE);
    // Four pieces give four lines, so no part of the mismatched file was relied on.
    EXPECT_EQ(CheckLines(StorageAlerts()), 4) << StorageAlerts().substr(0, 3000);
}
