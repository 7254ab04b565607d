// Content geometry: piece sizes, bytes left, the piece length for content fetched
// by URL alone, and the refusal of geometry a hostile metainfo could give.
#include "base/content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/alert.h"
#include "support/log_capture.h"
#include "support/test_download.h"

// 300000 / 65536 is a little over 4.5, so there are five pieces and the last holds 300000 - 262144
// = 37856 bytes.
TEST(Content, ThreeFilesOfPieceLength65536GiveFivePiecesTheLastTheRemainder)
{
    TestDownload d{65536, 300000};
    int32_t count = 0, size = 0;
    Content_GetPieceCount(d.content, &count);
    EXPECT_EQ(count, 5);
    Content_GetPieceSize(d.content, &size, 4);
    EXPECT_EQ(size, 300000 - 4 * 65536);
    Content_GetPieceSize(d.content, &size, 3);
    EXPECT_EQ(size, 65536);
    // Index 5 is one past the last piece. The size must be cleared too, or a caller that ignores
    // the result would go on with the 65536 left from the call before.
    EXPECT_EQ(Content_GetPieceSize(d.content, &size, 5), 0);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(Content_GetPieceSize(d.content, &size, -1), 0);
    // A star is a piece we have and a dot one we lack, with piece 0 first. Only the short last
    // piece is missing, so counting missing pieces times the piece length would give 65536 instead
    // of 37856.
    TestBits_Fill(d.Have(), "****.");
    int64_t left = 0;
    Content_GetBytesLeft(d.content, &left);
    EXPECT_EQ(left, 300000 - 4 * 65536);
    // The reverse case: with the first piece missing, the short last piece must be counted as had
    // at its real size.
    TestBits_Fill(d.Have(), ".****");
    Content_GetBytesLeft(d.content, &left);
    EXPECT_EQ(left, 65536);
    TestBits_Fill(d.Have(), "*****");
    Content_GetBytesLeft(d.content, &left);
    EXPECT_EQ(left, 0);
}

TEST(Content, ExactMultipleGivesEveryPieceTheFullLength)
{
    TestDownload d{16384, 4 * 16384};
    int32_t count = 0, size = 0;
    Content_GetPieceCount(d.content, &count);
    EXPECT_EQ(count, 4);
    // The remainder here is 0, which must mean a full last piece and not an empty one.
    Content_GetPieceSize(d.content, &size, 3);
    EXPECT_EQ(size, 16384);
    // Sizing leaves every piece wanted and none had, checked or allocated.
    EXPECT_EQ(TestBits_Text(d.Wanted()), "****");
    EXPECT_EQ(TestBits_Text(d.Have()), "....");
}

TEST(Content, PieceLengthForUrlOnlyContent)
{
    // Below 16384 bytes the content is a single piece of its own size; from there lengths start at
    // 65536. The pairs around a limit show that it is inclusive: 96 pieces of 65536 keep that
    // length, and one byte more doubles it to 131072. At 4194304 the doubling stops, so larger
    // content just gets more pieces.
    struct {
        uint64_t size;
        int32_t length;
    } cases[] = {
        {900, 900},
        {16383, 16383},
        {16384, 65536},
        {96ull * 65536, 65536},
        {96ull * 65536 + 1, 131072},
        {192ull * 131072 + 1, 262144},
        {2048ull * 2097152, 2097152},
        {2048ull * 2097152 + 1, 4194304},
        {2048ull * 4194304 + 1, 4194304},
        {1ull << 50, 4194304},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(Content_ChoosePieceLength(c.size), c.length);
    }
}

TEST(Content, HostileGeometryIsRefusedBeforeAnythingIsSized)
{
    // With the hash check off only the geometry can be refused; the last two entries compare three
    // pieces with two and four hashes. 2^40 pieces of one byte do not fit a 32-bit count, and with
    // INT64_MAX even rounding up by adding the piece length before dividing would overflow.
    struct Case {
        const char *name;
        int32_t pieceLength;
        int64_t total;
        int32_t hashes; // -1: hash check off
        const char *alert;
    } cases[] = {
        {"piece length 0", 0, 1000, -1, "Piece length refused (0)"},
        {"negative piece length", -16384, 1000, -1, "Piece length refused (-16384)"},
        {"piece length above the cap", CONTENT_MAX_PIECE_LENGTH + 1, 1000, -1, "Piece length refused"},
        {"negative total", 16384, -1, -1, "Total size refused (-1)"},
        {"huge count", 1, int64_t(1) << 40, -1, "Piece count refused"},
        {"overflowing total", 16384, INT64_MAX, -1, "Piece count refused"},
        {"fewer hashes than pieces", 16384, 3 * 16384, 2, "Mismatch on partial left [3 != 2]"},
        {"more hashes than pieces", 16384, 3 * 16384, 4, "Mismatch on partial left [3 != 4]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        Alert_Create();
        ContentStruct *content = nullptr;
        Content_Create(&content);
        if (c.hashes < 0) {
            Content_DisableHashCheck(content);
        } else {
            // The byte value does not matter, only the number of hashes. The table is a whole
            // number of hashes, so it is accepted here and the mismatch is left for the sizing.
            std::vector<uint8_t> table(size_t(c.hashes) * 20, 7);
            ASSERT_EQ(Content_SetPieceHashes(content, table.data(), int32_t(table.size())), 1);
        }
        Content_SetPieceLength(content, c.pieceLength);
        EXPECT_EQ(Content_SizePieces(content, c.total), 0);
        // Starts at -1 so that the 0 below must have been written by the getter.
        int32_t count = -1;
        Content_GetPieceCount(content, &count);
        EXPECT_EQ(count, 0);
        Content_Destroy(&content);
        Alert_Destroy();
        EXPECT_NE(LogCapture::Text().find(c.alert), std::string::npos) << LogCapture::Text();
    }
}

TEST(Content, HashTableMustHoldWholeHashes)
{
    LogCapture capture;
    Alert_Create();
    ContentStruct *content = nullptr;
    Content_Create(&content);
    uint8_t table[41] = {};
    EXPECT_EQ(Content_SetPieceHashes(content, table, 41), 0);
    uint8_t hash[20];
    // The refused table must leave nothing behind, not even its two whole hashes.
    EXPECT_EQ(Content_GetPieceHash(content, 0, hash), 0);
    EXPECT_EQ(Content_SetPieceHashes(content, table, 40), 1);
    Content_SetPieceLength(content, 1000);
    // 1500 bytes at length 1000 are two pieces, matching the 40 bytes of hashes, so index 1 is the
    // last that can be read.
    EXPECT_EQ(Content_SizePieces(content, 1500), 1);
    EXPECT_EQ(Content_GetPieceHash(content, 1, hash), 1);
    EXPECT_EQ(Content_GetPieceHash(content, 2, hash), 0);
    Content_Destroy(&content);
    Alert_Destroy();
    EXPECT_NE(LogCapture::Text().find("Hash lookup size invalid (41 mod 20)"), std::string::npos);
}

TEST(Content, InfoHashTextAndDigest)
{
    ContentStruct *content = nullptr;
    Content_Create(&content);
    uint8_t hash[20];
    // Gives twenty different bytes up to 19 * 13 = 247 without wrapping, so a swapped or lost byte
    // shows in the text. The leading 00 and 0D check that zero digits are kept.
    for (int i = 0; i < 20; i++)
        hash[i] = uint8_t(i * 13);
    Content_SetInfoHash(content, hash);
    char text[80];
    Content_GetInfoHashText(content, text, sizeof(text));
    EXPECT_STREQ(text, "000D1A2734414E5B6875828F9CA9B6C3D0DDEAF7");
    uint8_t digest[20], zero[20] = {};
    Content_GetInfoHashHash(content, digest);
    // Only shows that the digest was filled in; its value is not fixed here.
    EXPECT_NE(memcmp(digest, zero, 20), 0);
    Content_Destroy(&content);
}

TEST(Content, SecondParentIsFatal)
{
    TestDownload d{16384, 16384};
    // The death test runs the call in a child process, so d is still intact and is destroyed
    // normally here.
    EXPECT_DEATH(Content_SetParent(d.content, d.download), "Parent handle already set");
}
