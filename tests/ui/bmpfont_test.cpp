// Bitmap fonts: the ".info" parser's table with its exact lines, coverage from the
// sheet, kerning look-ups, and fonts shared per name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/test_font.h"
#include "ui/bmpfont.h"

namespace {

using namespace test_font;

// Owns one font for the length of a test: created empty, filled by Load, destroyed with the
// object. The destructor destroys the stored pointer, so an instance must not be copied, or the
// same font would be destroyed twice.
struct Font {
    BitmapFontStruct *font = nullptr;
    Font() { BitmapFont_Create(&font); }
    ~Font() { BitmapFont_Destroy(&font); }
    // Returns BitmapFont_Load's result, 1 or 0, so that tests can check it. Both lengths come
    // after both pointers, the info's length before the sheet's. They have the same type, so
    // swapping them would still compile.
    int Load(const std::vector<uint8_t> &sheet, const std::string &info)
    {
        return BitmapFont_Load(font, sheet.data(), info.c_str(), int32_t(info.size()), int32_t(sheet.size()));
    }
};

// The header gives ascent 10, descent 3, average width 6, one glyph and no kerning pairs. The
// glyph line starts with code 65 and its rectangle on the sheet: x 0, y 0, width 5, height 9.
const char kOneGlyph[] = "10 3 6 1 0\n65 0 0 5 9 0 9 6 0\n";

TEST(BitmapFont, LoadsTheSmallestFont)
{
    Font f;
    ASSERT_EQ(f.Load(WhiteSheet(5, 9), kOneGlyph), 1);
    EXPECT_EQ(BitmapFont_IsLoaded(f.font), 1);
    int32_t height = 0, ascent = 0, average = 0;
    BitmapFont_GetHeight(f.font, &height);
    BitmapFont_GetAscent(f.font, &ascent);
    BitmapFont_GetAverageCharWidth(f.font, &average);
    // The height is ascent plus descent, 10 + 3, not the 9 rows of the glyph.
    EXPECT_EQ(height, 13);
    EXPECT_EQ(ascent, 10);
    EXPECT_EQ(average, 6);
    BitmapGlyphStruct *glyph = nullptr;
    ASSERT_EQ(BitmapFont_GetGlyph(f.font, 65, &glyph), 1);
    EXPECT_EQ(glyph->width, 5);
    EXPECT_EQ(glyph->height, 9);
    // Coverage holds one byte per pixel, 5 * 9 = 45, and white gives full coverage.
    for (int i = 0; i < 45; i++)
        ASSERT_EQ(glyph->coverage[i], 255);
    EXPECT_EQ(BitmapFont_GetGlyph(f.font, 66, &glyph), 0);
    // The highest 16-bit value is looked up like a code without a glyph; the parser also refuses
    // it as a character code.
    EXPECT_EQ(BitmapFont_GetGlyph(f.font, 65535, &glyph), 0);
}

TEST(BitmapFont, CoverageIsTheMeanOfTheColourBytesRowsFromTheTop)
{
    // Row 0 (top) holds B, G, R = 30, 60, 91; row 1 black; the glyph starts at (1, 0).
    std::vector<uint8_t> sheet =
        Bmp24(3, 2, [](int x, int y) { return y == 0 && x == 1 ? 0x1E3C5Bu : y == 0 && x == 2 ? 0x030303u : 0u; });
    Font f;
    // The glyph's rectangle is 2 x 2 at (1, 0), so column 0 of the sheet must not appear in its
    // coverage.
    ASSERT_EQ(f.Load(sheet, "4 1 3 1 0\n66 1 0 2 2 0 4 3 0\n"), 1);
    BitmapGlyphStruct *glyph = nullptr;
    ASSERT_EQ(BitmapFont_GetGlyph(f.font, 66, &glyph), 1);
    // (30 + 60 + 91) / 3 = 60.33 gives 60, and three bytes of 3 give 3. The bytes run row by row
    // without padding, top row first.
    EXPECT_EQ(std::vector<uint8_t>(glyph->coverage, glyph->coverage + 4), (std::vector<uint8_t>{60, 3, 0, 0}));
}

TEST(BitmapFont, ReadsLineEndsBlankLinesAndTheFirstKerningPair)
{
    Font f;
    // The header announces two glyphs and two pairs. The blank line and the spaces before 86 are
    // skipped without using up a glyph, and reading stops after the second pair, so the last line
    // is not parsed. The pair 65, 86 is given twice, with -2 and then -5.
    std::string info = "4 1 3 2 2\r\n65 0 0 1 1 0 1 1 0\r\n\r\n   86 0 0 1 1 0 1 1 0\r\n65 86 -2\r\n65 86 -5\r\nrest ignored\n";
    ASSERT_EQ(f.Load(WhiteSheet(2, 2), info), 1);
    int32_t amount = 0;
    ASSERT_EQ(BitmapFont_GetKerning(f.font, 65, 86, &amount), 1);
    EXPECT_EQ(amount, -2);
    // A pair is ordered: 65 then 86 says nothing about 86 then 65.
    EXPECT_EQ(BitmapFont_GetKerning(f.font, 86, 65, &amount), 0);
    // 70000 does not fit in a 16-bit code and must simply find no pair.
    EXPECT_EQ(BitmapFont_GetKerning(f.font, 65, 70000, &amount), 0);
}

TEST(BitmapFont, RefusesBadInfoWithOneLineAndEndsEmpty)
{
    // One refused load: the info text, the complete log output expected, and the sheet, which is a
    // valid 5 x 9 one unless the case gives its own.
    struct Case {
        const char *name;
        std::string info;
        const char *line;
        std::vector<uint8_t> sheet = WhiteSheet(5, 9);
    };
    const std::string glyph = "65 0 0 5 9 0 9 6 0\n";
    const Case cases[] = {
        {"empty", "", "Failed to read header from INFO file ()\n"},
        {"blank", "  \n\n", "Failed to read header from INFO file ()\n"},
        {"trailing space", "10 3 6 1 0 \n" + glyph, "Failed to parse header line from INFO file ()\n"},
        {"tab", "10\t3 6 1 0\n" + glyph, "Failed to parse header line from INFO file ()\n"},
        {"plus sign", "+10 3 6 1 0\n" + glyph, "Failed to parse header line from INFO file ()\n"},
        {"four numbers", "10 3 6 1\n" + glyph, "Failed to parse header line from INFO file ()\n"},
        {"past 32 bits", "2147483648 3 6 1 0\n" + glyph, "Failed to parse header line from INFO file ()\n"},
        {"ascent", "0 3 6 1 0\n" + glyph, "Invalid bitmap font ascent (0)\n"},
        {"descent", "10 -3 6 1 0\n" + glyph, "Invalid bitmap font descent (-3)\n"},
        {"average", "10 3 0 1 0\n" + glyph, "Invalid bitmap font average character width (0)\n"},
        {"char count 0", "10 3 6 0 0\n", "Invalid bitmap font character count (0)\n"},
        {"char count", "10 3 6 65536 0\n", "Invalid bitmap font character count (65536)\n"},
        {"pair count", "10 3 6 1 -1\n" + glyph, "Invalid bitmap kerning pair count (-1)\n"},
        {"missing glyph line", "10 3 6 2 0\n" + glyph, "Failed to read glyph info from INFO file ()\n"},
        {"short glyph line", "10 3 6 1 0\n65 0 0 5 9 0 9 6\n", "Failed to parse char line from INFO file ()\n"},
        {"code 65535", "10 3 6 1 0\n65535 0 0 5 9 0 9 6 0\n", "Invalid character code (65535) at (, 2)\n"},
        {"repeated code", "10 3 6 2 0\n" + glyph + glyph, "Repeated character code (65) at (, 3)\n"},
        {"zero width", "10 3 6 1 0\n32 0 0 0 9 0 9 6 0\n", "Glyph (32) rectangle(0,0,0,9) is out of bitmap(5,9)\n"},
        {"past the sheet", "10 3 6 1 0\n65 1 0 5 9 0 9 6 0\n", "Glyph (65) rectangle(1,0,5,9) is out of bitmap(5,9)\n"},
        {"wrapping sum", "10 3 6 1 0\n65 2147483647 0 5 9 0 9 6 0\n",
         "Glyph (65) rectangle(2147483647,0,5,9) is out of bitmap(5,9)\n"},
        {"more pairs than lines", "10 3 6 1 1000000\n" + glyph + "65 65 1\n",
         "Failed to read kerning pair info from INFO file ()\n"},
        {"short pair line", "10 3 6 1 1\n" + glyph + "65 65\n", "Failed to parse kerning pair line from INFO file ()\n"},
        {"sheet not a BMP", kOneGlyph, "Failed to load BMP file from buffer\n", {'B', 'X', 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Font f;
        // A good font is loaded first, so the checks below show that a failed load also drops the
        // old contents instead of keeping them.
        ASSERT_EQ(f.Load(WhiteSheet(5, 9), kOneGlyph), 1);
        LogCapture log;
        EXPECT_EQ(f.Load(c.sheet, c.info), 0);
        // Comparing the whole text rather than searching in it proves that one failure logs
        // exactly one line.
        EXPECT_EQ(LogCapture::Text(), c.line);
        EXPECT_EQ(BitmapFont_IsLoaded(f.font), 0);
        // Starting from -1 shows that the call really writes 0 for an empty font.
        int32_t height = -1;
        BitmapFont_GetHeight(f.font, &height);
        EXPECT_EQ(height, 0);
        BitmapGlyphStruct *g = nullptr;
        EXPECT_EQ(BitmapFont_GetGlyph(f.font, 65, &g), 0);
    }
}

TEST(BitmapFont, CacheSharesOneFontPerNameAndNeverCachesFailures)
{
    BitmapFontCacheStruct *cache = nullptr;
    BitmapFontCache_Create(&cache);
    std::vector<uint8_t> sheet = WhiteSheet(5, 9);
    std::string info = kOneGlyph;
    BitmapFontStruct *a = nullptr, *b = nullptr, *bad = nullptr;
    // Here each length directly follows its own buffer, unlike in BitmapFont_Load.
    ASSERT_EQ(BitmapFontCache_Get(cache, "Title", sheet.data(), int32_t(sheet.size()), info.c_str(),
                                  int32_t(info.size()), &a), 1);
    // The name differs in case alone, and the lookup must still find the first font.
    ASSERT_EQ(BitmapFontCache_Get(cache, "TITLE", sheet.data(), int32_t(sheet.size()), info.c_str(),
                                  int32_t(info.size()), &b), 1);
    EXPECT_EQ(a, b);
    // One reference belongs to the cache and one to each of the two callers, a and b.
    EXPECT_EQ(a->references, 3);
    // The second attempt must fail and log just like the first. Had the failure been cached under
    // its name, no parse would run and the captured text would be empty.
    for (int attempt = 0; attempt < 2; attempt++) {
        LogCapture log;
        EXPECT_EQ(BitmapFontCache_Get(cache, "Broken", sheet.data(), int32_t(sheet.size()), "x", 1, &bad), 0);
        EXPECT_EQ(bad, nullptr);
        EXPECT_EQ(LogCapture::Text(), "Failed to parse header line from INFO file ()\n"); // each time
    }
    // The cache goes first; the controls' references keep the font alive.
    BitmapFontCache_Destroy(&cache);
    EXPECT_EQ(BitmapFont_IsLoaded(a), 1);
    // a and b point to the same font, so each release gives back one reference; b stays valid
    // until its own release, which also sets the pointer to null.
    BitmapFont_Release(&a);
    BitmapFont_Release(&b);
    EXPECT_EQ(b, nullptr);
}

} // namespace
