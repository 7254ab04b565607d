// Canvas text: measuring, fitting, word breaks and ellipses as tables, and drawn
// text checked against ASCII-art masks on small canvases, with the in-test font
// of solid boxes (tests/support/test_font.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/test_font.h"
#include "ui/bmpfont.h"
#include "ui/canvas.h"

namespace {

class CanvasText : public ::testing::Test {
protected:
    void SetUp() override
    {
        BitmapFont_Create(&font);
        std::vector<uint8_t> sheet = test_font::WhiteSheet(4, 4);
        std::string info = test_font::TextFontInfo();
        ASSERT_EQ(BitmapFont_Load(font, sheet.data(), info.c_str(), int32_t(info.size()), int32_t(sheet.size())), 1);
        Canvas_Create(&canvas);
    }
    void TearDown() override
    {
        Canvas_Destroy(&canvas);
        BitmapFont_Destroy(&font);
    }
    void Attach(int width, int height)
    {
        w = width;
        h = height;
        pixels.assign(size_t(width) * size_t(height) * 4, 0);
        Canvas_SetBuffer(canvas, pixels.data(), width, height, width * 4);
    }
    // The canvas as rows from the top: '#' white, 'R' red, '.' untouched, '?' other.
    std::vector<std::string> Art()
    {
        std::vector<std::string> rows;
        for (int y = 0; y < h; y++) {
            std::string row;
            for (int x = 0; x < w; x++) {
                const uint8_t *p = &pixels[(size_t(h - 1 - y) * size_t(w) + size_t(x)) * 4];
                uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
                row += v == 0 ? '.' : v == 0xFFFFFFFFu ? '#' : v == 0xFFFF0000u ? 'R' : '?';
            }
            rows.push_back(row);
        }
        return rows;
    }
    BitmapFontStruct *font = nullptr;
    CanvasStruct *canvas = nullptr;
    std::vector<uint8_t> pixels;
    int w = 0, h = 0;
};

const int kSpace = 3, kTab = 12, kMissing = 3;

TEST_F(CanvasText, MeasuresByThePenRule)
{
    struct Case {
        const char *text;
        int32_t length, extent, advance;
    };
    const Case cases[] = {
        {"", -1, 0, 0},
        {"A", -1, 2, 3},
        {"AZ", -1, 6, 6},            // the missing width after the 'A'
        {"AV", -1, 4, 5},            // kerned one pixel closer
        {"ZV", -1, 5, 6},            // no pair applies to a character without glyph
        {"a b", -1, 6, 7},           // a space without glyph advances by the space width
        {"a\tb", -1, 15, 16},
        {"ab\ncd", -1, 10, 11},      // a line feed measures as a missing character
        {"abc", 2, 3, 4},            // limited by length
        {"a\x80" "b", -1, 6, 7},     // a stray continuation byte: one replacement
        {"\xE0", -1, 3, 3},          // a cut sequence stops at the terminator
        {"\xE0" "a", -1, 4, 5},
        {"\xC3\xA9", 1, 3, 3},       // a sequence cut by the length
        {"\xFF\xFE", -1, 6, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int32_t extent = -1, advance = -1;
        Canvas_MeasureText(font, c.text, c.length, kSpace, kTab, kMissing, &extent, &advance);
        EXPECT_EQ(extent, c.extent);
        EXPECT_EQ(advance, c.advance);
    }
}

TEST_F(CanvasText, FitsLinesWithAndWithoutWordBreaks)
{
    struct Case {
        const char *text;
        int32_t maxWidth;
        bool wordBreak;
        int32_t bytes, extent;
    };
    const Case cases[] = {
        {"", 10, false, 0, 0},
        {"abc", 0, false, 1, 1},            // one character even when it does not fit
        {"ab\ncd", 100, false, 3, 3},       // the line feed ends the line and is counted
        {"abcdef", 5, false, 3, 5},
        {"AVA", 4, false, 2, 4},            // kerning counts in fitting too
        {"hello world", 13, false, 6, 13},  // without word break the space is just a character
        {"hello world", 13, true, 6, 9},    // the word and its space; the space's width not counted
        {"hello world", 12, true, 6, 9},
        {"hello  world", 14, true, 7, 13},  // the break before the second space; only it is consumed
        {"helloworld", 5, true, 3, 5},      // no break point: cut before the overflow
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.maxWidth));
        int32_t bytes = -1, extent = -1;
        if (c.wordBreak)
            Canvas_FitTextWordBreak(font, c.text, -1, c.maxWidth, kSpace, kTab, kMissing, &bytes, &extent);
        else
            Canvas_FitText(font, c.text, -1, c.maxWidth, kSpace, kTab, kMissing, &bytes, &extent);
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(extent, c.extent);
    }
}

TEST_F(CanvasText, FitsBeforeAnEllipsis)
{
    struct Case {
        const char *text;
        int32_t maxWidth;
        int32_t bytes, extent, dots;
    };
    const Case cases[] = {
        {"abcdef", 3, 0, 3, 0},        // the dots alone fill the width
        {"abcdef", 9, 3, 9, 6},        // "abc" then the dots at 6
        {"abcdef", 4, 0, 3, 0},        // not even one character before the dots
        {"ab", 100, 2, 7, 4},          // the whole rest fits: all of it, dots after
        {"ab\ncd", 100, 2, 7, 4},      // the whole rest fits: up to its first line feed
        {"ab\ncdefgh", 12, 4, 12, 9},  // otherwise line feeds are scanned like characters
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.maxWidth));
        int32_t bytes = -1, extent = -1, dots = -1;
        Canvas_FitTextEllipsis(font, c.text, c.maxWidth, kSpace, kTab, kMissing, &bytes, &extent, &dots);
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(extent, c.extent);
        EXPECT_EQ(dots, c.dots);
    }
}

TEST_F(CanvasText, DrawsGlyphsAndTheMissingGlyphBox)
{
    Attach(10, 6);
    LogCapture log;
    Canvas_DrawText(canvas, "AZ", font, 0xFFFFFFFF, 8, 4, CANVAS_TEXT_TOP);
    EXPECT_EQ(Art(), (std::vector<std::string>{
                         "..........",
                         ".##.......",
                         ".##..RR...",
                         ".##..RR...",
                         ".##..RR...",
                         "..........",
                     }));
    // Once as the line is measured for its placement, once as it is drawn.
    EXPECT_EQ(LogCapture::Text(), "Character (90) not found\nCharacter (90) not found\n");
}

TEST_F(CanvasText, KerningMovesTheSecondGlyph)
{
    Attach(7, 6);
    Canvas_DrawText(canvas, "AV", font, 0xFFFFFFFF, 6, 4, CANVAS_TEXT_TOP);
    EXPECT_EQ(Art()[2], ".####..");
}

TEST_F(CanvasText, AlignsASingleLine)
{
    struct Case {
        int32_t flags;
        int32_t boxHeight;
        std::vector<std::string> art;
    };
    const Case cases[] = {
        // Box (1, 1, 6, 6); 'a' is 1 x 3 above the baseline.
        {CANVAS_TEXT_RIGHT | CANVAS_TEXT_TOP, 6,
         {"........", "........", "......#.", "......#.", "......#.", "........"}},
        {CANVAS_TEXT_CENTERX | CANVAS_TEXT_TOP, 6,
         {"........", "........", "....#...", "....#...", "....#...", "........"}},
        // Bottom: the line's bottom on the box's bottom (one row of descent below).
        {CANVAS_TEXT_LEFT, 6, {"........", "........", "........", ".#......", ".#......", ".#......", "........"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        Attach(8, 8);
        Canvas_DrawText(canvas, "a", font, 0xFFFFFFFF, 6, c.boxHeight, c.flags);
        std::vector<std::string> art = Art();
        art.resize(c.art.size());
        EXPECT_EQ(art, c.art);
    }
}

TEST_F(CanvasText, CentresVertically)
{
    // Box height 11, line height 5: the top edge at 11 / 2 - 5 / 2 = 3 below the box.
    Attach(4, 14);
    Canvas_DrawText(canvas, "A", font, 0xFFFFFFFF, 3, 11, CANVAS_TEXT_CENTERY);
    std::vector<std::string> art = Art();
    for (int y = 0; y < 14; y++)
        EXPECT_EQ(art[size_t(y)], (y >= 4 && y <= 7) ? ".##." : "....") << y;
}

TEST_F(CanvasText, TwoLinesEndWithAnEllipsis)
{
    Attach(12, 12);
    Canvas_DrawText(canvas, "abcdefghijklmn", font, 0xFFFFFFFF, 9, 10, CANVAS_TEXT_MULTILINE);
    EXPECT_EQ(Art(), (std::vector<std::string>{
                         "............",
                         "............",
                         ".#.#.#.#.#..",
                         ".#.#.#.#.#..",
                         ".#.#.#.#.#..",
                         "............",
                         "............",
                         ".#.#.#......",
                         ".#.#.#......",
                         ".#.#.#.###..",
                         "............",
                         "............",
                     }));
}

TEST_F(CanvasText, WordBreakLinesAndLeadingLineFeeds)
{
    Attach(16, 17);
    Canvas_DrawText(canvas, "ab cd\n\nef", font, 0xFFFFFFFF, 5, 15, CANVAS_TEXT_MULTILINE | CANVAS_TEXT_WORDBREAK);
    std::vector<std::string> art = Art();
    EXPECT_EQ(art[2], ".#.#............"); // "ab"
    EXPECT_EQ(art[7], ".#.#............"); // "cd", its line feed consumed with it
    EXPECT_EQ(art[12], "................"); // the second line feed uses up a line
    EXPECT_EQ(art[16], "................"); // "ef" has no line left
}

TEST_F(CanvasText, EmptyOrTooSmallBoxesDrawNothingSingleLinesClip)
{
    Attach(8, 8);
    Canvas_DrawText(canvas, "abc", font, 0xFFFFFFFF, 0, 6, 0);
    Canvas_DrawText(canvas, "abc", font, 0xFFFFFFFF, 6, 4, CANVAS_TEXT_MULTILINE); // lower than one line
    for (uint8_t b : pixels)
        ASSERT_EQ(b, 0);
    Canvas_DrawText(canvas, "a", font, 0xFFFFFFFF, 6, 2, CANVAS_TEXT_TOP);
    std::vector<std::string> art = Art();
    EXPECT_EQ(art[1], "........");
    EXPECT_EQ(art[2], ".#......"); // the glyph's first row; the rest is below the box
    EXPECT_EQ(art[3], "........");
}

TEST_F(CanvasText, WideCharactersTakeOneLineEach)
{
    Attach(6, 20);
    Canvas_DrawText(canvas, "AAAAAAAA", font, 0xFFFFFFFF, 1, 15, CANVAS_TEXT_MULTILINE);
    // Three lines fit: 'A', 'A', then only the dots (wider than the box), clipped.
    std::vector<std::string> art = Art();
    for (int y = 0; y < 20; y++) {
        bool inked = (y >= 1 && y <= 4) || (y >= 6 && y <= 9) || y == 14;
        EXPECT_EQ(art[size_t(y)], inked ? ".#...." : "......") << y;
    }
}

TEST_F(CanvasText, BlendsWithTheColourTable)
{
    Canvas_SetTextColor(canvas, 0x80FF0000);
    EXPECT_EQ(canvas->textColors[255][2], 128);
    EXPECT_EQ(canvas->textColors[255][3], 128);
    EXPECT_EQ(canvas->textColors[0][3], 0);
    EXPECT_EQ(canvas->textColors[128][3], 64);
}

} // namespace
