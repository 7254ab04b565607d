// Canvas: the fill and blit rules' cases, clipping and origin, a guard frame and
// the outside of the visible area that no drawing touches, and the "over" blend
// checked byte by byte against its formula over every (alpha, byte) pair.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "ui/bitmap.h"
#include "ui/canvas.h"

namespace {

// A canvas over its own buffer of width x height pixels, set in a larger block
// (guard pixels around it and extra bytes at the end of each row) filled with a
// guard pattern that drawing must never change.
struct Surface {
    // The guard takes three pixels on each side, so a block row is width + 6 pixels long; a canvas
    // 4 pixels wide has a scanline of 4 * 10 = 40 bytes.
    static constexpr int kGuard = 3;        // pixels on every side
    static constexpr uint32_t kMark = 0xA55A5AA5;
    int32_t width, height, scanline;
    std::vector<uint32_t> block;
    CanvasStruct *canvas = nullptr;

    Surface(int32_t w, int32_t h) : width(w), height(h), scanline(4 * (w + 2 * kGuard))
    {
        // The whole block gets the mark first, then the inner pixels are set to 0. That leaves the
        // mark in the guard alone, which GuardIntact relies on.
        block.assign(static_cast<size_t>((w + 2 * kGuard) * (h + 2 * kGuard)), kMark);
        for (int32_t y = 0; y < h; y++)
            for (int32_t x = 0; x < w; x++)
                Set(x, y, 0);
        Canvas_Create(&canvas);
        Canvas_SetBuffer(canvas, Base(), w, h, scanline);
    }
    ~Surface() { Canvas_Destroy(&canvas); }
    // The lowest address of the inner area, which is the left end of the bottom row. It skips
    // three guard rows and three guard pixels: at width 4 that is index 3 * 10 + 3 = 33.
    uint8_t *Base() { return reinterpret_cast<uint8_t *>(block.data() + kGuard * (width + 2 * kGuard) + kGuard); }
    // Buffer coordinates, y from the top; rows bottom-up in memory.
    uint32_t &At(int32_t x, int32_t y)
    {
        // Turns y around: with height 3, y = 0 lies in block row 5 and y = 2 in block row 3, the
        // row where Base points. There is no range check, so x and y must lie inside the canvas.
        return block[static_cast<size_t>((kGuard + height - 1 - y) * (width + 2 * kGuard) + kGuard + x)];
    }
    uint32_t Get(int32_t x, int32_t y) { return At(x, y); }
    void Set(int32_t x, int32_t y, uint32_t v) { At(x, y) = v; }
    void Fill(uint32_t v)
    {
        for (int32_t y = 0; y < height; y++)
            for (int32_t x = 0; x < width; x++)
                Set(x, y, v);
    }
    bool GuardIntact()
    {
        // Inner pixels are recorded by position, not recognised by value, so a drawing that
        // happens to produce the mark's colour inside the canvas does no harm.
        std::vector<bool> inside(block.size(), false);
        for (int32_t y = 0; y < height; y++)
            for (int32_t x = 0; x < width; x++)
                inside[static_cast<size_t>(&At(x, y) - block.data())] = true;
        for (size_t i = 0; i < block.size(); i++)
            if (!inside[i] && block[i] != kMark)
                return false;
        return true;
    }
    // Counts the inner pixels equal to v; the guard is left out.
    int Count(uint32_t v)
    {
        int n = 0;
        for (int32_t y = 0; y < height; y++)
            for (int32_t x = 0; x < width; x++)
                n += Get(x, y) == v;
        return n;
    }
};

uint8_t Byte(uint32_t v, int i) { return static_cast<uint8_t>(v >> (8 * i)); }

// The blend written out byte by byte: D + S - mul255(alpha of S, D), modulo 256.
uint32_t OverReference(uint32_t d, uint32_t s)
{
    // The two shortcuts are part of the rule. With alpha 0 the destination stays, even if the
    // source has colour bytes that the formula would add; with alpha 255 the source replaces it.
    uint32_t a = s >> 24;
    if (a == 0)
        return d;
    if (a == 255)
        return s;
    uint32_t out = 0;
    // Alpha goes through the same formula as the colours. For D = S = a = 128 it gives 128 + 128 -
    // 64 = 192. The mask keeps a sum above 255 from running into the next byte.
    for (int i = 0; i < 4; i++)
        out |= ((Byte(d, i) + Byte(s, i) - Bitmap_Mul255(a, Byte(d, i))) & 255u) << (8 * i);
    return out;
}

// 0xAARRGGBB of a B, G, R, A pixel given in that order.
constexpr uint32_t Bgra(uint32_t b, uint32_t g, uint32_t r, uint32_t a) { return a << 24 | r << 16 | g << 8 | b; }

} // namespace

// A fill colour is 0xAARRGGBB with plain channels and is multiplied by its alpha before blending:
// 0x80FF0000 becomes red 128, alpha 128. Filling a second time gives 192. In the last row green
// 128 becomes 32 at alpha 64, so 255 - 64 + 32 = 223.
TEST(Canvas, FillRuleTable)
{
    const struct {
        uint32_t before, colour, after;
    } cases[] = {
        {Bgra(0, 0, 0, 0), 0x80FF0000, Bgra(0, 0, 128, 128)},
        {Bgra(0, 0, 128, 128), 0x80FF0000, Bgra(0, 0, 192, 192)},
        {Bgra(1, 2, 3, 4), 0x00FFFFFF, Bgra(1, 2, 3, 4)},
        {Bgra(1, 2, 3, 4), 0xFF102030, Bgra(48, 32, 16, 255)},
        // a = 64 over opaque white: 255 - 64 + mul255(channel, 64)
        {Bgra(255, 255, 255, 255), 0x40000000 | 0x00FF8000, Bgra(191, 223, 255, 255)},
    };
    for (const auto &c : cases) {
        Surface s(1, 1);
        s.Set(0, 0, c.before);
        // Without a rectangle the fill covers the whole visible area, here the single pixel.
        Canvas_FillRect(s.canvas, nullptr, c.colour);
        EXPECT_EQ(s.Get(0, 0), c.after) << std::hex << c.colour << " over " << c.before;
    }
}

// Unlike a fill colour, source pixels are taken as already multiplied by their alpha. For red 128
// at alpha 128 over opaque blue, blue becomes 255 - 128 = 127, red 128, and alpha 255 + 128 - 128
// = 255. COPY takes all four bytes, even under alpha 0.
TEST(Canvas, BlitRuleTable)
{
    const struct {
        uint32_t dest, source;
        int32_t flag;
        uint32_t after;
    } cases[] = {
        {Bgra(1, 2, 3, 4), Bgra(10, 20, 30, 0), CANVAS_BLIT_OVER, Bgra(1, 2, 3, 4)},
        {Bgra(1, 2, 3, 4), Bgra(10, 20, 30, 0), CANVAS_BLIT_COPY, Bgra(10, 20, 30, 0)},
        {Bgra(1, 2, 3, 4), Bgra(10, 20, 30, 255), CANVAS_BLIT_OVER, Bgra(10, 20, 30, 255)},
        // half-transparent red over opaque blue
        {Bgra(255, 0, 0, 255), Bgra(0, 0, 128, 128), CANVAS_BLIT_OVER, Bgra(127, 0, 128, 255)},
        // over transparent: the source itself
        {Bgra(0, 0, 0, 0), Bgra(5, 60, 7, 90), CANVAS_BLIT_OVER, Bgra(5, 60, 7, 90)},
    };
    for (const auto &c : cases) {
        Surface d(1, 1), s(1, 1);
        d.Set(0, 0, c.dest);
        s.Set(0, 0, c.source);
        Canvas_Blit(d.canvas, s.canvas, 0, 0, 0, 0, 1, 1, c.flag);
        EXPECT_EQ(d.Get(0, 0), c.after) << std::hex << c.source << " onto " << c.dest;
    }
}

TEST(Canvas, OverMatchesItsFormulaForEveryAlphaAndByte)
{
    // Source alpha runs along x, destination bytes along y (each channel its own
    // sequence), so every (alpha, byte) pair meets each channel once.
    Surface d(256, 256), s(256, 256);
    // A fixed seed repeats the same pixels on each run, so a failure can be reproduced.
    std::mt19937 random(153);
    for (int32_t y = 0; y < 256; y++)
        for (int32_t x = 0; x < 256; x++) {
            uint32_t a = static_cast<uint32_t>(x);
            // Each colour byte is at most the alpha, as in a premultiplied pixel.
            s.Set(x, y, Bgra(random() % (a + 1), random() % (a + 1), random() % (a + 1), a));
            // Each of the four expressions runs through all 256 byte values as y goes from 0 to
            // 255; the last does because 7 is odd. A channel mixed up with another would therefore
            // show.
            d.Set(x, y, Bgra(y, 255 - y, y ^ 0x5A, (y * 7) & 255));
        }
    // Keeps the destination as it was, since the blit writes over it.
    std::vector<uint32_t> before(d.block);
    Canvas_Blit(d.canvas, s.canvas, 0, 0, 0, 0, 256, 256, CANVAS_BLIT_OVER);
    // After this swap d.block holds the old pixels and before holds the drawn ones, so Get can
    // read either with the same coordinates. The canvas was given the address of the original
    // storage, so drawing must be finished before the swap.
    d.block.swap(before);
    for (int32_t y = 0; y < 256; y++)
        for (int32_t x = 0; x < 256; x++) {
            uint32_t expected = OverReference(d.Get(x, y), s.Get(x, y));
            // Switches to the drawn pixels for one read and back again, so that each turn of the
            // loop starts with the old ones.
            d.block.swap(before);
            uint32_t got = d.Get(x, y);
            d.block.swap(before);
            ASSERT_EQ(got, expected) << x << "," << y;
        }
}

TEST(Canvas, OverOfEveryRowShapeMatchesItsFormula)
{
    // Rows of every width up to 13 at every offset, with runs of transparent,
    // opaque and partial pixels (and colour bytes under alpha 0), so the four-pixel
    // steps, their tails and the run checks all meet the formula.
    std::mt19937 random(1153);
    for (int round = 0; round < 400; round++) {
        // Width changes each round and offset every 13 rounds: round 30 has width 5 at offset 2.
        // The 52 combinations each come up at least seven times in 400 rounds, and the longest
        // span ends at 3 + 13 = 16, inside the 20 pixels.
        const int32_t width = 1 + round % 13, offset = round / 13 % 4;
        Surface d(20, 1), s(20, 1);
        for (int32_t x = 0; x < 20; x++) {
            uint32_t kind = random() % 4;
            // A quarter of the pixels are transparent, a quarter opaque and the rest have a random
            // alpha, which makes runs of equal kind likely within a short row.
            uint32_t a = kind == 0 ? 0 : kind == 1 ? 255 : random() % 256;
            s.Set(x, 0, a << 24 | (random() & 0xFFFFFF));
            d.Set(x, 0, static_cast<uint32_t>(random()));
        }
        std::vector<uint32_t> before = d.block;
        // A second surface gives the saved pixels coordinates of their own, without the swapping
        // used in the test above.
        Surface reference(20, 1);
        reference.block = before;
        Canvas_Blit(d.canvas, s.canvas, offset, 0, offset, 0, width, 1, CANVAS_BLIT_OVER);
        for (int32_t x = 0; x < 20; x++) {
            uint32_t old = reference.Get(x, 0);
            // Pixels left and right of the span are compared too; a four-pixel step that writes
            // past the end of its row would be caught here.
            uint32_t expected = x >= offset && x < offset + width ? OverReference(old, s.Get(x, 0)) : old;
            ASSERT_EQ(d.Get(x, 0), expected) << "width " << width << " offset " << offset << " x " << x;
        }
    }
}

TEST(Canvas, ACopyOntoItselfGoesTopRowFirst)
{
    Surface s(3, 4);
    for (int32_t y = 0; y < 4; y++)
        for (int32_t x = 0; x < 3; x++)
            s.Set(x, y, 0xFF000000u | static_cast<uint32_t>(y * 16 + x));
    // Copies rows 0 to 2 one row down within the same buffer. Row 0 goes to row 1 first, row 1 is
    // then read with its new contents, and so on, so row 0 ends up in all four rows. Starting from
    // the bottom row would shift the picture instead.
    Canvas_Copy(s.canvas, s.canvas, 0, 1, 0, 0, 3, 3);
    for (int32_t y = 0; y < 4; y++)
        for (int32_t x = 0; x < 3; x++)
            EXPECT_EQ(s.Get(x, y), 0xFF000000u | static_cast<uint32_t>(x)) << x << "," << y;
    // Separate buffers of whole rows, and with padded rows: the plain copy.
    Surface e(3, 4);
    // This canvas has no padding: 3 pixels * 4 bytes = 12 bytes per row. Together with the padded
    // surfaces it covers copies in both directions between different scanlines.
    CanvasStruct *tight = nullptr;
    Canvas_Create(&tight);
    std::vector<uint32_t> rows(12, 0);
    Canvas_SetBuffer(tight, reinterpret_cast<uint8_t *>(rows.data()), 3, 4, 12);
    Canvas_SetBuffer(s.canvas, s.Base(), 3, 4, s.scanline);
    // Marks the bottom right pixel, which the earlier copy left equal to the others in its column,
    // so that the row order can be told from memory.
    s.Set(2, 3, 0xFF123456);
    Canvas_Copy(tight, s.canvas, 0, 0, 0, 0, 3, 4);
    EXPECT_EQ(rows[2], 0xFF123456u); // the bottom row comes first in memory
    // Index 9 = 3 * 3 + 0 is the left pixel of the top row.
    EXPECT_EQ(rows[9], 0xFF000000u);
    Canvas_Copy(e.canvas, tight, 0, 0, 0, 0, 3, 4);
    EXPECT_EQ(e.Get(2, 3), 0xFF123456u);
    Canvas_Destroy(&tight);
}

TEST(Canvas, OverKeepsPremultipliedPixelsPremultiplied)
{
    std::mt19937 random(4153);
    // Draws a random alpha first and limits each colour byte to it, which is the invariant that
    // the blend has to preserve.
    auto premultiplied = [&] {
        uint32_t a = random() % 256;
        return Bgra(random() % (a + 1), random() % (a + 1), random() % (a + 1), a);
    };
    Surface d(64, 64), s(64, 64);
    for (int32_t y = 0; y < 64; y++)
        for (int32_t x = 0; x < 64; x++) {
            d.Set(x, y, premultiplied());
            s.Set(x, y, premultiplied());
        }
    Surface original(64, 64);
    original.block = d.block;
    Canvas_Blit(d.canvas, s.canvas, 0, 0, 0, 0, 64, 64, CANVAS_BLIT_OVER);
    for (int32_t y = 0; y < 64; y++)
        for (int32_t x = 0; x < 64; x++) {
            uint32_t r = d.Get(x, y), sa = s.Get(x, y) >> 24, da = original.Get(x, y) >> 24;
            // Checks blue, green and red against the alpha byte. Rounding that differed between
            // channels could push a colour one above its alpha.
            for (int i = 0; i < 3; i++)
                ASSERT_LE(Byte(r, i), Byte(r, 3)) << x << "," << y;
            ASSERT_GE(r >> 24, std::max(sa, da)); // "over" never makes a pixel more transparent
        }
}

TEST(Canvas, FillOverEveryByteMatchesItsFormula)
{
    // 259 columns: every byte value, and a row whose length is no multiple of 4.
    Surface s(259, 1);
    // Colours here may exceed the alpha, so the formula's modulo 256 is exercised as well.
    auto before = [](int32_t x) {
        uint32_t v = static_cast<uint32_t>(x) & 255;
        return Bgra(v, 255 - v, v ^ 0x33, v);
    };
    // Runs through 1, 4, ... 253, partial alphas only; 0 and 255 take the shortcuts, and the
    // opaque case follows after the loop.
    for (uint32_t a = 1; a < 255; a += 3) {
        // Each alpha starts from fresh pixels, as the fill before has changed the row.
        for (int32_t x = 0; x < 259; x++)
            s.Set(x, 0, before(x));
        uint32_t colour = a << 24 | 0x00C08040;
        Canvas_FillRect(s.canvas, nullptr, colour);
        // The expected source is the fill colour multiplied by its alpha, with the bytes of
        // 0xC08040 put in order: blue 0x40, green 0x80, red 0xC0.
        uint32_t source = Bgra(Bitmap_Mul255(0x40, a), Bitmap_Mul255(0x80, a), Bitmap_Mul255(0xC0, a), a);
        for (int32_t x = 0; x < 259; x++)
            ASSERT_EQ(s.Get(x, 0), OverReference(before(x), source)) << a << " " << x;
    }
    Canvas_FillRect(s.canvas, nullptr, 0xFF010203);
    EXPECT_EQ(s.Count(0xFF010203), 259);
}

TEST(Canvas, BlitClipsTheSourceAndMovesTheDestinationWithIt)
{
    Surface d(8, 8), s(4, 4);
    s.Fill(0xFF0000FF);
    s.Set(0, 0, 0xFF00FF00); // marks the source's top-left
    // The request covers source columns -3 to 1 and rows -2 to 2. What lies before the source's
    // edge is cut off and the destination corner moves along by 3 and 2, so source pixel (0, 0)
    // lands at (4, 3) and not at (1, 1).
    Canvas_Blit(d.canvas, s.canvas, 1, 1, -3, -2, 5, 5, CANVAS_BLIT_COPY);
    EXPECT_EQ(d.Get(4, 3), 0xFF00FF00u); // (1 + 3, 1 + 2)
    EXPECT_EQ(d.Count(0xFF00FF00u) + d.Count(0xFF0000FFu), 2 * 3); // 5 - 3 columns, 5 - 2 rows
    EXPECT_EQ(d.Get(5, 4), 0xFF0000FFu);
    EXPECT_EQ(d.Get(3, 3), 0u);

    // The destination clip moves the source corner as much as the destination's.
    Surface e(8, 8);
    Rectangle clip{2, 2, 6, 6};
    Canvas_SetClip(e.canvas, &clip);
    Canvas_Blit(e.canvas, s.canvas, 0, 0, 0, 0, 4, 4, CANVAS_BLIT_COPY);
    // Destination pixels 2 and 3 remain in each direction and take source pixels 2 and 3. If the
    // source corner did not move too, the marked pixel would land at (2, 2) and the count would be
    // 3.
    EXPECT_EQ(e.Count(0xFF0000FFu), 4);
    EXPECT_EQ(e.Get(1, 1), 0u);

    // Both canvases' origins apply; the source's clip does not.
    Surface f(8, 8);
    Rectangle nothing{0, 0, 0, 0};
    Canvas_SetClip(s.canvas, &nothing);
    Canvas_SetOrigin(f.canvas, 2, 3);
    Canvas_SetOrigin(s.canvas, -1, 0);
    // The destination is (0, 0) + (2, 3) and the source (1, 0) + (-1, 0) = (0, 0), the marked
    // pixel. It arrives although the source's clip is empty.
    Canvas_Blit(f.canvas, s.canvas, 0, 0, 1, 0, 1, 1, CANVAS_BLIT_COPY);
    EXPECT_EQ(f.Get(2, 3), 0xFF00FF00u);
}

TEST(Canvas, FillRectUsesTheOriginButNotForTheClip)
{
    Surface s(100, 100);
    Canvas_SetOrigin(s.canvas, 50, 50);
    Rectangle clip{0, 0, 10, 10}, rect{0, 0, 10, 10};
    Canvas_SetClip(s.canvas, &clip);
    // The clip is in buffer coordinates, so without a rectangle its 10 x 10 pixels are filled,
    // whatever the origin is.
    Canvas_FillRect(s.canvas, nullptr, 0xFFFFFFFF);
    EXPECT_EQ(s.Count(0xFFFFFFFF), 100);
    EXPECT_EQ(s.Get(9, 9), 0xFFFFFFFFu);
    s.Fill(0);
    // The origin moves this rectangle to (50, 50), entirely outside the clip.
    Canvas_FillRect(s.canvas, &rect, 0xFFFFFFFF);
    EXPECT_EQ(s.Count(0xFFFFFFFF), 0);
    // Moved by the origin this starts at (0, 0), inside the clip, and covers 3 * 2 = 6 pixels.
    Rectangle back{-50, -50, 3, 2};
    Canvas_FillRect(s.canvas, &back, 0xFFFFFFFF);
    EXPECT_EQ(s.Count(0xFFFFFFFF), 6);
}

TEST(Canvas, BorderTouchesTheFrameOnly)
{
    // The rectangle is 3 x 3 at (1, 1). A border of 1 leaves the middle pixel, 9 - 1 = 8; a border
    // of 2 is wider than half the side, so the bands close over the middle and all 9 are drawn.
    // Zero and negative widths draw nothing.
    const struct {
        int32_t border;
        Rectangle clip;
        int touched;
        std::vector<std::pair<int, int>> untouched;
    } cases[] = {
        {1, {0, 0, 10, 10}, 8, {{2, 2}}},
        {2, {0, 0, 10, 10}, 9, {}},
        {1, {0, 1, 10, 1}, 3, {{1, 2}, {1, 3}}}, // a clip over the rectangle's top row
        {0, {0, 0, 10, 10}, 0, {{1, 1}}},
        {-3, {0, 0, 10, 10}, 0, {{1, 1}}},
    };
    for (const auto &c : cases) {
        Surface s(10, 10);
        Canvas_SetClip(s.canvas, &c.clip);
        Canvas_SetOrigin(s.canvas, 5, 5); // not applied to the border
        Rectangle r{1, 1, 3, 3};
        Canvas_DrawBorder(s.canvas, &r, 0xFF123456, c.border);
        EXPECT_EQ(s.Count(0xFF123456), c.touched) << c.border;
        for (auto [x, y] : c.untouched)
            EXPECT_EQ(s.Get(x, y), 0u);
    }
    // A half-transparent frame is blended once per pixel, even where bands meet.
    Surface s(10, 10);
    Rectangle r{0, 0, 4, 4};
    // Bands of 3 in a 4 x 4 rectangle overlap heavily. A pixel blended twice would hold 192
    // instead of 128 and be missing from the count.
    Canvas_DrawBorder(s.canvas, &r, 0x80FF0000, 3);
    EXPECT_EQ(s.Count(Bgra(0, 0, 128, 128)), 16);
}

TEST(Canvas, ClearAndEmptyCanvases)
{
    Surface s(4, 4);
    s.Fill(0xFFFFFFFF);
    Rectangle empty{1, 1, 0, 3}, part{1, 1, 2, 2};
    // A clip with no width hides everything, so Clear must leave all 16 pixels.
    Canvas_SetClip(s.canvas, &empty);
    Canvas_Clear(s.canvas);
    EXPECT_EQ(s.Count(0xFFFFFFFF), 16);
    Canvas_SetClip(s.canvas, &part);
    Canvas_Clear(s.canvas);
    // Clear writes transparent black inside the clip, 2 * 2 pixels, and leaves the other 12 white.
    EXPECT_EQ(s.Count(0), 4);
    EXPECT_EQ(s.Get(1, 1), 0u);

    // No buffer: every drawing call does nothing; no side given: the same.
    CanvasStruct *none = nullptr;
    Canvas_Create(&none);
    // A null buffer is accepted even with a size; the canvas then just has no visible area.
    Canvas_SetBuffer(none, nullptr, 4, 4, 16);
    Rectangle visible{9, 9, 9, 9};
    EXPECT_EQ(Canvas_GetVisibleRect(none, &visible), 0);
    Canvas_FillRect(none, nullptr, 0xFFFFFFFF);
    Canvas_Clear(none);
    // Both directions are tried, since a canvas without a buffer may be the destination or the
    // source.
    Canvas_Blit(none, s.canvas, 0, 0, 0, 0, 4, 4, CANVAS_BLIT_OVER);
    Canvas_Blit(s.canvas, none, 0, 0, 0, 0, 4, 4, CANVAS_BLIT_OVER);
    EXPECT_EQ(s.Count(0), 4);
    // Now there is a buffer but no width, which must also count as empty. The fill is white, so
    // any write would lower the number of cleared pixels in s.
    Canvas_SetBuffer(none, s.Base(), 0, 4, 16);
    Canvas_FillRect(none, nullptr, 0xFFFFFFFF);
    EXPECT_EQ(s.Count(0), 4);
    Canvas_Destroy(&none);
}

TEST(Canvas, PixelAddressAddsTheOrigin)
{
    Surface s(4, 3);
    Canvas_SetOrigin(s.canvas, 1, 1);
    uint8_t *p = nullptr;
    ASSERT_EQ(Canvas_GetPixelAddress(s.canvas, 0, 0, &p), 1);
    // The origin turns (0, 0) into (1, 1). Of three rows stored bottom-up, row 1 is the second in
    // memory: one scanline plus one pixel of 4 bytes.
    EXPECT_EQ(p, s.Base() + 1 * s.scanline + 4);
    uint8_t *kept = p;
    // 3 + 1 = 4 is just past the last column, and below -2 + 1 = -1 is just before the first.
    EXPECT_EQ(Canvas_GetPixelAddress(s.canvas, 3, 0, &p), 0);
    EXPECT_EQ(Canvas_GetPixelAddress(s.canvas, -2, 0, &p), 0);
    Canvas_SetOrigin(s.canvas, INT_MAX, 0);
    // The sum of coordinate and origin goes beyond 32 bits and must still be refused.
    EXPECT_EQ(Canvas_GetPixelAddress(s.canvas, INT_MAX, 0, &p), 0);
    // The refused calls have left the caller's pointer as it was.
    EXPECT_EQ(p, kept);
}

TEST(Canvas, DrawBitmapBlendsAPartAtTheOrigin)
{
    BitmapStruct *bitmap = nullptr;
    Bitmap_Create(&bitmap);
    Bitmap_SetSize(bitmap, 3, 2);
    uint8_t *p = nullptr;
    Bitmap_GetPixelAddress(bitmap, 2, 0, &p);
    const uint8_t half[] = {0, 64, 0, 128};
    std::memcpy(p, half, 4); // top-right: half-transparent green
    Bitmap_GetPixelAddress(bitmap, 1, 1, &p);
    const uint8_t opaque[] = {9, 8, 7, 255};
    std::memcpy(p, opaque, 4);
    Surface s(6, 6);
    s.Fill(0xFF000000);
    Canvas_SetOrigin(s.canvas, 2, 2);
    // Selects columns 1 and 2 of the bitmap. Its corner (1, 0) goes to the origin (2, 2), so
    // bitmap pixel (2, 0) lands at (3, 2) and (1, 1) at (2, 3).
    Rectangle part{1, 0, 2, 2};
    Canvas_DrawBitmap(s.canvas, bitmap, 0, 0, &part);
    // Green is 0 + 64 and alpha 255 + 128 - 128 = 255, as the bitmap is blended and not copied.
    EXPECT_EQ(s.Get(3, 2), Bgra(0, 64, 0, 255));
    EXPECT_EQ(s.Get(2, 3), Bgra(9, 8, 7, 255));
    EXPECT_EQ(s.Get(2, 2), 0xFF000000u); // transparent pixel of the bitmap
    // Two of the 36 pixels have changed; the two transparent ones in the part leave the black as
    // it was.
    EXPECT_EQ(s.Count(0xFF000000u), 34);
    // The offset cancels the origin, and null stands for the whole bitmap, so its pixel (1, 1)
    // lands at (1, 1).
    Canvas_DrawBitmap(s.canvas, bitmap, -2, -2, nullptr);
    EXPECT_EQ(s.Get(1, 1), Bgra(9, 8, 7, 255));
    Bitmap_Reset(bitmap);
    Canvas_DrawBitmap(s.canvas, bitmap, 0, 0, nullptr); // empty: nothing
    Bitmap_Destroy(&bitmap);
}

TEST(Canvas, NothingOutsideTheVisibleAreaIsEverWritten)
{
    std::mt19937 random(415);
    // One value in eight lies within 3 of INT_MAX and one in eight within 3 of INT_MIN, where
    // adding an origin or a size can overflow. The others run from -15 to 24, around the 16 x 12
    // canvas, so that many drawings partly hit it.
    auto coordinate = [&]() -> int32_t {
        switch (random() % 8) {
        case 0:
            return INT_MAX - static_cast<int32_t>(random() % 4);
        case 1:
            return INT_MIN + static_cast<int32_t>(random() % 4);
        default:
            return static_cast<int32_t>(random() % 40) - 15;
        }
    };
    // Mostly 0 to 29, so empty rectangles come up as well; one in eight is INT_MAX.
    auto size = [&]() -> int32_t { return random() % 8 == 0 ? INT_MAX : static_cast<int32_t>(random() % 30); };
    Surface source(9, 7);
    for (int32_t y = 0; y < 7; y++)
        for (int32_t x = 0; x < 9; x++)
            source.Set(x, y, Bgra(x, y, 1, 200 + x));
    Surface s(16, 12);
    for (int round = 0; round < 3000; round++) {
        Rectangle clip{coordinate(), coordinate(), size(), size()};
        Canvas_SetClip(s.canvas, &clip);
        Canvas_SetOrigin(s.canvas, coordinate(), coordinate());
        Canvas_SetOrigin(source.canvas, coordinate(), coordinate());
        Rectangle visible{};
        // Read after clip and origin are set and before drawing: this is the area that the round
        // may change.
        Canvas_GetVisibleRect(s.canvas, &visible);
        std::vector<uint32_t> before = s.block;
        Rectangle r{coordinate(), coordinate(), size(), size()};
        uint32_t colour = static_cast<uint32_t>(random());
        // The round number picks the call, so each of the six kinds runs 500 times, while the
        // arguments stay random.
        switch (round % 6) {
        case 0:
            Canvas_FillRect(s.canvas, random() % 4 ? &r : nullptr, colour);
            break;
        case 1:
            // The border runs from -1 to 3 and so includes widths that draw nothing.
            Canvas_DrawBorder(s.canvas, &r, colour, static_cast<int32_t>(random() % 5) - 1);
            break;
        case 2:
            Canvas_Clear(s.canvas);
            break;
        case 3:
        case 4:
            Canvas_Blit(s.canvas, source.canvas, r.X, r.Y, coordinate(), coordinate(), r.Width, r.Height,
                        round % 6 == 3 ? CANVAS_BLIT_COPY : CANVAS_BLIT_OVER);
            break;
        default:
            Canvas_FillArea(s.canvas, &r, colour);
            break;
        }
        // Catches writes outside the canvas; the loop below catches those inside it but outside
        // the visible area.
        ASSERT_TRUE(s.GuardIntact()) << "round " << round;
        for (int32_t y = 0; y < 12; y++)
            for (int32_t x = 0; x < 16; x++)
                if (!Rectangle_Contains(&visible, x, y) || x == visible.X + visible.Width ||
                    y == visible.Y + visible.Height) {
                    // The column X + Width and the row Y + Height count as outside here, whatever
                    // Rectangle_Contains says of them, since a rectangle's last pixel is one
                    // before.
                    size_t i = static_cast<size_t>(&s.At(x, y) - s.block.data());
                    ASSERT_EQ(s.block[i], before[i]) << "round " << round << " pixel " << x << "," << y;
                }
        // Puts all pixels back to one known colour, so that a round does not depend on what the
        // last one drew.
        s.Fill(0x11223344);
    }
}

TEST(CanvasDeathTest, ProgrammingErrorsAreFatal)
{
    Surface s(2, 2);
    // The messages are regular expressions, which is why the brackets in the lines below are
    // escaped. The flag 2 is neither of the two blit modes.
    EXPECT_DEATH(Canvas_Blit(s.canvas, s.canvas, 0, 0, 0, 0, 1, 1, 2), "Invalid blit flag 2");
    EXPECT_DEATH(Canvas_SetBuffer(s.canvas, s.Base(), -1, 2, 8), "Width >= 0\\)\nInvalid width \\(-1\\)");
    EXPECT_DEATH(Canvas_SetBuffer(s.canvas, s.Base(), 2, -1, 8), "Height >= 0\\)\nInvalid height \\(-1\\)");
    // Three pixels need 12 bytes, so a scanline of 8 would make rows overlap.
    EXPECT_DEATH(Canvas_SetBuffer(s.canvas, s.Base(), 3, 2, 8), "Invalid scanline \\(8\\), width \\(3\\)");
    // Has the right type but did not come from Canvas_Create, so the class check must stop the
    // call before any field is used.
    CanvasStruct foreign{};
    EXPECT_DEATH(Canvas_Clear(&foreign), "Class mismatch pointer");
    EXPECT_DEATH(Canvas_FillRect(nullptr, nullptr, 0), "Pointer is NULL");
}
