// Bitmaps and the BMP decoder: the rounding product over every byte pair, sizing
// and buffer reuse, files written by ImageMagick and read back by Pillow, our own
// 16- and 32-bit files, hand-made run-length streams, and one refusal per check
// (each leaving the previous picture).
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "support/bmp_file.h"
#include "support/http_peers.h"
#include "ui/bitmap.h"

namespace {

// 0xAARRGGBB of pixel (x, y), y from the top.
uint32_t Pixel(BitmapStruct *bitmap, int32_t x, int32_t y)
{
    // Stays null when the address is refused. The marker value returned then keeps the caller's
    // comparison failing without a null read.
    uint8_t *p = nullptr;
    EXPECT_EQ(Bitmap_GetPixelAddress(bitmap, x, y, &p), 1);
    if (!p)
        return 0xDEADBEEF;
    // Memory holds blue, green, red, alpha, so the fourth byte goes to the top of the result.
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// Gives each test its own empty bitmap and destroys it afterwards. Load returns the decoder's 1 or
// 0, and Indices turns a decoded picture into text that can be compared row by row.
class BitmapTest : public ::testing::Test {
  protected:
    BitmapStruct *bitmap = nullptr;
    void SetUp() override { Bitmap_Create(&bitmap); }
    void TearDown() override { Bitmap_Destroy(&bitmap); }

    int Load(const std::vector<uint8_t> &file)
    {
        return Bitmap_LoadBMP(bitmap, file.data(), static_cast<int32_t>(file.size()));
    }
    // The picture as rows of palette indices, top row first ('?' for a colour
    // not in the palette).
    std::vector<std::string> Indices(const std::vector<uint32_t> &palette)
    {
        std::vector<std::string> rows;
        for (int32_t y = 0; y < bitmap->height; y++) {
            std::string row;
            for (int32_t x = 0; x < bitmap->width; x++) {
                uint32_t c = Pixel(bitmap, x, y);
                char name = '?';
                // Palette entries carry no alpha, so 0xFF is added before comparing. An index
                // becomes one digit, which works for up to ten entries, and of two equal colours
                // the later one wins.
                for (size_t i = 0; i < palette.size(); i++)
                    if (c == (0xFF000000 | palette[i]))
                        name = static_cast<char>('0' + i);
                row += name;
            }
            rows.push_back(row);
        }
        return rows;
    }
};

// A 2 x 2 24-bit file: stored rows bottom first, red green / blue white.
BmpFile TwoByTwo()
{
    BmpFile f;
    f.width = 2;
    f.height = 2;
    // Each pixel is blue, green, red. Six bytes a row are padded to 8, so the file is 54 + 2 * 8 =
    // 70 bytes long, the size on which several refusal cases build.
    f.Row({0, 0, 255, 0, 255, 0}).Row({255, 0, 0, 255, 255, 255});
    return f;
}

// Entry 0 is deliberately not black, so a pixel filled with entry 0 differs from zeroed memory.
// There are eight entries, which makes 7 the last valid index.
const std::vector<uint32_t> kPalette = {0x102030, 0xFF0000, 0x00FF00, 0x0000FF,
                                        0xFFFF00, 0x00FFFF, 0xFF00FF, 0x808080};

// Builds a run-length file over kPalette. The stream goes in as given, without row padding, so a
// test controls every byte the decoder reads.
BmpFile Rle(int32_t width, int32_t height, int eight, std::vector<uint8_t> data)
{
    BmpFile f;
    f.width = width;
    f.height = height;
    f.bits = eight ? 8 : 4;
    // Compression 1 is RLE8 and 2 is RLE4 in the BMP format, and each goes with its own bit depth.
    f.compression = eight ? 1 : 2;
    f.clrUsed = static_cast<uint32_t>(kPalette.size());
    f.palette = kPalette;
    f.data = std::move(data);
    return f;
}

} // namespace

// The expected value is floor(x*y/255 + 1/2) in whole numbers. A tie would need 2*x*y =
// 255*(2k+1), an even number equal to an odd one, so the rounding direction for halves never
// matters. For 128 * 128, 16384 / 255 = 64.25 gives 64.
TEST(Bitmap, Mul255IsTheRoundedProductForEveryBytePair)
{
    for (uint32_t x = 0; x < 256; x++)
        for (uint32_t y = 0; y < 256; y++)
            ASSERT_EQ(Bitmap_Mul255(x, y), (2 * x * y + 255) / 510) << x << " x " << y; // x*y/255 is never k+1/2
    EXPECT_EQ(Bitmap_Mul255(255, 255), 255u);
    EXPECT_EQ(Bitmap_Mul255(128, 128), 64u);
}

TEST_F(BitmapTest, SetSizeReusesALargerBufferAndZeroesWhatItUses)
{
    ASSERT_EQ(Bitmap_SetSize(bitmap, 10, 10), 1);
    // 10 * 10 pixels of 4 bytes each.
    EXPECT_EQ(bitmap->allocatedBytes, 400);
    uint8_t *buffer = bitmap->pixels;
    // A recognisable filler, so that the bytes cleared by the next call can be told from those it
    // leaves alone.
    std::memset(buffer, 0xAB, 400);
    ASSERT_EQ(Bitmap_SetSize(bitmap, 5, 5), 1);
    EXPECT_EQ(bitmap->pixels, buffer);
    EXPECT_EQ(bitmap->allocatedBytes, 400);
    EXPECT_EQ(bitmap->stride, 20);
    // The 5 x 5 picture uses 5 * 20 = 100 bytes; only those are zeroed, and the rest of the larger
    // buffer keeps its filler.
    for (int i = 0; i < 400; i++)
        ASSERT_EQ(buffer[i], i < 100 ? 0 : 0xAB) << i;
    ASSERT_EQ(Bitmap_SetSize(bitmap, 10, 10), 1);
    EXPECT_EQ(bitmap->pixels, buffer);
    // 11 * 10 * 4 = 440 bytes no longer fit in 400, so the buffer has to grow. From here the saved
    // pointer must not be used.
    ASSERT_EQ(Bitmap_SetSize(bitmap, 11, 10), 1);
    EXPECT_EQ(bitmap->allocatedBytes, 440);
    EXPECT_EQ(bitmap->stride, 44);

    // The same size zeroes; a zero side keeps the buffer untouched.
    Bitmap_Fill(bitmap, 1, 2, 3);
    ASSERT_EQ(Bitmap_SetSize(bitmap, 11, 10), 1);
    EXPECT_EQ(Pixel(bitmap, 3, 3), 0u);
    Bitmap_Fill(bitmap, 1, 2, 3);
    ASSERT_EQ(Bitmap_SetSize(bitmap, 0, 10), 1);
    EXPECT_EQ(bitmap->allocatedBytes, 440);
    // Bitmap_Fill takes red, green, blue, and the first byte in memory is blue, hence 3.
    EXPECT_EQ(bitmap->pixels[0], 3);
}

// Two limits are probed: a side of at most 16384, and an area of at most 16384 * 4096 = 67108864
// pixels. 8193 x 8193 passes the first and fails the second by 16385 pixels. INT_MAX squared also
// requires the area to be computed without 32-bit overflow.
TEST_F(BitmapTest, SetSizeRefusesSizesAboveTheCapAndKeepsThePicture)
{
    ASSERT_EQ(Bitmap_SetSize(bitmap, 3, 2), 1);
    Bitmap_Fill(bitmap, 9, 8, 7);
    const struct {
        int32_t width, height;
    } refused[] = {{16385, 1}, {1, 16385}, {8193, 8193}, {16384, 4097}, {INT_MAX, INT_MAX}};
    for (const auto &r : refused) {
        EXPECT_EQ(Bitmap_SetSize(bitmap, r.width, r.height), 0) << r.width << " x " << r.height;
        EXPECT_EQ(bitmap->width, 3);
        EXPECT_EQ(bitmap->height, 2);
        EXPECT_EQ(Pixel(bitmap, 2, 1), 0xFF090807u);
    }
    EXPECT_EQ(Bitmap_CheckSize(16384, 4096), 1); // exactly at the cap
    EXPECT_EQ(Bitmap_CheckSize(16384, 4097), 0);
    // The side limit applies even when the other side is 0 and the area is nothing. The 64-bit
    // argument lets a caller check a size before narrowing it.
    EXPECT_EQ(Bitmap_CheckSize(int64_t{1} << 40, 0), 0);
    // The longest permitted side, with a small area.
    EXPECT_EQ(Bitmap_SetSize(bitmap, 16384, 1), 1);
}

TEST_F(BitmapTest, PixelAddressFillAndPremultiply)
{
    Bitmap_SetSize(bitmap, 4, 3);
    uint8_t *p = nullptr;
    ASSERT_EQ(Bitmap_GetPixelAddress(bitmap, 0, 0, &p), 1);
    // Rows are stored bottom first, so y = 0 of a 3-row picture is the last row in memory, two
    // strides of 16 bytes in.
    EXPECT_EQ(p, bitmap->pixels + 2 * 16);
    // Any address outside the bitmap serves as a marker here. It is never read through; it only
    // shows that a refused call leaves the output pointer as it was.
    uint8_t *untouched = reinterpret_cast<uint8_t *>(&p);
    p = untouched;
    // Coordinates run from 0 to size - 1, so x = 4 is already outside a width of 4.
    EXPECT_EQ(Bitmap_GetPixelAddress(bitmap, 4, 0, &p), 0);
    EXPECT_EQ(Bitmap_GetPixelAddress(bitmap, 0, -1, &p), 0);
    EXPECT_EQ(p, untouched);
    // File rows are rounded up to 4 bytes: 13 pixels of 24 bits are 39 bytes, giving 40, while 13
    // single bits need 2 bytes, giving 4.
    EXPECT_EQ(Bitmap_GetScanlineSize(24, 13), 40);
    EXPECT_EQ(Bitmap_GetScanlineSize(1, 13), 4);
    EXPECT_EQ(Bitmap_GetScanlineSize(32, 13), 52);

    Bitmap_Fill(bitmap, 200, 100, 50);
    EXPECT_EQ(Pixel(bitmap, 3, 2), 0xFFC86432u);
    bitmap->pixels[3] = 128; // bottom-left pixel's alpha
    Bitmap_PremultiplyAlpha(bitmap);
    EXPECT_EQ(Pixel(bitmap, 0, 2), 0x80643219u); // 200*128/255 = 100.4, 100 -> 50.2, 50 -> 25.1
    // Alpha 255 multiplies by one, so the opaque neighbour must come out unchanged.
    EXPECT_EQ(Pixel(bitmap, 1, 2), 0xFFC86432u);
    Bitmap_Clear(bitmap);
    // Clear zeroes alpha too, unlike Fill, which sets it to 255.
    EXPECT_EQ(Pixel(bitmap, 1, 2), 0u);
}

TEST_F(BitmapTest, TwentyFourBitRowsBottomUpAndTopDown)
{
    BmpFile f = TwoByTwo();
    ASSERT_EQ(Load(f.Build()), 1);
    EXPECT_EQ(bitmap->width, 2);
    // Decoded pixels take 4 bytes whatever the file's depth. Here the stride happens to equal the
    // padded 24-bit row, 8 bytes.
    EXPECT_EQ(bitmap->stride, 8);
    // The first row in memory is the file's first stored row, the bottom one.
    EXPECT_EQ(bitmap->pixels[2], 255);
    EXPECT_EQ(Pixel(bitmap, 0, 1), 0xFFFF0000u);
    EXPECT_EQ(Pixel(bitmap, 1, 1), 0xFF00FF00u);
    EXPECT_EQ(Pixel(bitmap, 0, 0), 0xFF0000FFu);
    EXPECT_EQ(Pixel(bitmap, 1, 0), 0xFFFFFFFFu);
    // A negative height means the rows are stored top first. The data is the same, so red, the
    // first stored pixel, moves from the bottom row to the top.
    f.height = -2;
    ASSERT_EQ(Load(f.Build()), 1);
    EXPECT_EQ(Pixel(bitmap, 0, 0), 0xFFFF0000u);
    EXPECT_EQ(Pixel(bitmap, 1, 1), 0xFFFFFFFFu);
    // Bytes after bfSize are allowed.
    std::vector<uint8_t> longer = TwoByTwo().Build();
    // The ten bytes come after the size recorded in the header, which stays at 70.
    longer.insert(longer.end(), 10, 0xEE);
    EXPECT_EQ(Load(longer), 1);
}

TEST_F(BitmapTest, ZeroWidthDecodesToAnEmptyBitmap)
{
    // Loading a real picture first proves that the empty one replaces it. SetSize with a zero side
    // keeps its buffer, whereas a decoded empty file leaves a null pixel pointer.
    ASSERT_EQ(Load(TwoByTwo().Build()), 1);
    BmpFile f = TwoByTwo();
    f.width = 0;
    f.data.clear();
    ASSERT_EQ(Load(f.Build()), 1);
    EXPECT_EQ(bitmap->width, 0);
    EXPECT_EQ(bitmap->pixels, nullptr);
}

TEST_F(BitmapTest, SixteenBitFollowsTheFiveToEightTable)
{
    // Pixel c holds c in all three fields; odd ones set bit 15, which is ignored.
    BmpFile f;
    f.width = 32;
    f.height = 1;
    f.bits = 16;
    std::vector<uint8_t> row;
    for (uint32_t c = 0; c < 32; c++) {
        // The three 5-bit fields start at bits 0, 5 and 10. For c = 1 this gives 0x8421, including
        // the ignored top bit.
        uint32_t v = c | c << 5 | c << 10 | (c & 1) << 15;
        // The low byte comes first, as BMP files are little-endian.
        row.push_back(static_cast<uint8_t>(v));
        row.push_back(static_cast<uint8_t>(v >> 8));
    }
    f.Row(row);
    ASSERT_EQ(Load(f.Build()), 1);
    // Levels rounded by hand from c * 255 / 31: 15 gives 123.4 and 16 gives 131.6, hence 123 and
    // 132. They check the decoder independently of the formula below.
    const uint8_t hand[][2] = {{0, 0}, {1, 8}, {15, 123}, {16, 132}, {31, 255}};
    // Multiplying by 0x010101 copies one level into red, green and blue.
    for (const auto &h : hand)
        EXPECT_EQ(Pixel(bitmap, h[0], 0), 0xFF000000u | h[1] * 0x010101u) << int{h[0]};
    for (int c = 0; c < 32; c++) {
        uint32_t e = static_cast<uint32_t>(std::floor(c * 255.0 / 31.0 + 0.5));
        EXPECT_EQ(Pixel(bitmap, c, 0), 0xFF000000u | e * 0x010101u) << c;
    }
    // Row adds to the data, so the earlier 32-pixel row has to go first.
    f.data.clear();
    f.width = 2;
    // 0x7FFF is white with bit 15 clear. 0x0001 sets only the lowest field, which is blue, and
    // must leave green and red at 0.
    f.Row({0xFF, 0x7F, 0x01, 0x00});
    ASSERT_EQ(Load(f.Build()), 1);
    EXPECT_EQ(Pixel(bitmap, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(Pixel(bitmap, 1, 0), 0xFF000008u);
}

TEST_F(BitmapTest, ThirtyTwoBitKeepsTheFileAlpha)
{
    BmpFile f;
    f.width = 3;
    f.height = 1;
    f.bits = 32;
    // Blue, green, red, alpha for each pixel. The alphas 0, 128 and 255 would show both a forced
    // opaque value and an unwanted premultiplication.
    f.Row({10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255});
    ASSERT_EQ(Load(f.Build()), 1);
    EXPECT_EQ(Pixel(bitmap, 0, 0), 0x001E140Au); // straight: colour bytes above alpha stay
    EXPECT_EQ(Pixel(bitmap, 1, 0), 0x803C3228u);
    EXPECT_EQ(Pixel(bitmap, 2, 0), 0xFF5A5046u);
}

// In these streams a pair is a count and a value. After a 0 comes 0 for end of line, 1 for end of
// bitmap, 2 for a move by the next two bytes, or a count of at least 3 for literal pixels padded
// to an even length. Drawing starts in the bottom row.
TEST_F(BitmapTest, RunLengthStreams)
{
    // In the cut RLE4 run, the move puts x at 3 and a run of 5 has room for only 3 pixels, so 1,
    // 2, 1 are drawn and the next line starts as usual. A literal run of 5 nibbles fills 3 bytes
    // plus one of padding; the decoder must skip all 4 even though it draws 2 pixels, or it would
    // read 0x56 as a count.
    const struct {
        const char *name;
        // 1 for an 8-bit RLE8 file, 0 for a 4-bit RLE4 one.
        int eight;
        int32_t width, height;
        std::vector<uint8_t> data;
        std::vector<std::string> rows; // top row first
    } cases[] = {
        {"RLE8 runs, absolute run with pad, end of line", 1, 6, 2,
         {3, 1, 0, 3, 2, 3, 4, 0, 0, 0, 6, 5, 0, 1}, {"555555", "111234"}},
        {"RLE8 delta; pixels never reached keep entry 0", 1, 6, 2, {0, 2, 2, 1, 1, 7, 0, 1}, {"007000", "000000"}},
        {"RLE4 run alternates high and low nibbles", 0, 6, 1, {5, 0x12, 0, 1}, {"12121?"}},
        {"RLE4 run crossing the row is cut, decoding goes on", 0, 6, 2,
         {0, 2, 3, 0, 5, 0x12, 0, 0, 2, 0x33, 0, 1}, {"330000", "000121"}},
        {"RLE4 absolute run of 5 at x = 4 draws 2, consumes 4 bytes", 0, 6, 2,
         {0, 2, 4, 0, 0, 5, 0x12, 0x34, 0x56, 0x99, 0, 0, 2, 0x77, 0, 1}, {"770000", "000012"}},
        {"RLE4 absolute run of 3 with its pad", 0, 6, 1, {0, 3, 0x45, 0x60, 2, 0x11, 0, 1}, {"45611?"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BmpFile f = Rle(c.width, c.height, c.eight, c.data);
        ASSERT_EQ(Load(f.Build()), 1);
        std::vector<std::string> rows = Indices(kPalette);
        // '?' marks the last pixel of the 6-wide cases not drawn: entry 0.
        std::vector<std::string> expected = c.rows;
        // Indices reports undrawn pixels as 0 because they hold entry 0, so the readable '?' is
        // replaced before comparing.
        for (auto &r : expected)
            for (auto &ch : r)
                if (ch == '?')
                    ch = '0';
        EXPECT_EQ(rows, expected);
    }
}

// Each case breaks one rule in an otherwise plausible file, and the red and white pixels loaded
// beforehand must survive. A decoder therefore has to finish all its checks, including the whole
// run-length stream, before it touches the bitmap.
TEST_F(BitmapTest, EveryRefusalKeepsThePreviousPicture)
{
    // Builds the file and overwrites one header field, leaving everything else valid. With wide at
    // 1 it writes 4 bytes, with 0 it writes 2, so a 16-bit field does not spill into its
    // neighbour.
    auto patched = [](BmpFile f, size_t offset, uint32_t value, int wide = 1) {
        std::vector<uint8_t> file = f.Build();
        wide ? Bmp_Put32(file, offset, value) : Bmp_Put16(file, offset, value);
        return file;
    };
    // A single 8-bit pixel whose header claims clrUsed colours while the table holds the given
    // number of entries. The two can disagree: a claim of 0 stands for the full 256, so two
    // entries are too few.
    auto indexed = [](uint32_t clrUsed, size_t entries, uint8_t index) {
        BmpFile f;
        f.width = 1;
        f.height = 1;
        f.bits = 8;
        f.clrUsed = clrUsed;
        f.palette.assign(entries, 0x123456);
        f.Row({index});
        return f;
    };
    BmpFile good = TwoByTwo();
    const std::vector<uint8_t> goodFile = good.Build();
    std::vector<uint8_t> shortRows = good.Build();
    shortRows.pop_back();
    // The recorded size is lowered along with the data, from 70 to 69, so the file agrees with its
    // header and only the check on the row data can refuse it.
    Bmp_Put32(shortRows, BMP_OFFSET_FILE_SIZE, static_cast<uint32_t>(shortRows.size()));
    BmpFile wide;
    wide.width = 16385;
    wide.height = 1;
    // A complete row of 3 * 16385 bytes is supplied, so the refusal comes from the width and not
    // from missing data.
    wide.Row(std::vector<uint8_t>(3 * 16385, 7));
    BmpFile topDownRle = Rle(2, -1, 1, {2, 1, 0, 1});

    // Many values lie just past a limit: 53 bytes against the 54 of both headers, size 71 against
    // 70, 257 colours against 256. Among the streams, an RLE8 run crossing the row is refused,
    // although the same overrun in RLE4 is cut and accepted. There the move to x = 3 plus 5 pixels
    // would reach 8 in a row of 6.
    const struct {
        const char *name;
        std::vector<uint8_t> file;
    } cases[] = {
        {"shorter than the headers", std::vector<uint8_t>(goodFile.begin(), goodFile.begin() + 53)},
        {"empty", {}},
        {"not BM", patched(good, 0, 'B' | 'N' << 8, 0)},
        {"bfSize beyond the buffer", patched(good, BMP_OFFSET_FILE_SIZE, 71)},
        {"bfReserved1", patched(good, BMP_OFFSET_RESERVED1, 1, 0)},
        {"bfReserved2", patched(good, BMP_OFFSET_RESERVED2, 1, 0)},
        {"bfOffBits below the headers", patched(good, BMP_OFFSET_OFF_BITS, 53)},
        {"bfOffBits beyond bfSize", patched(good, BMP_OFFSET_OFF_BITS, 71)},
        {"a larger (V4) information header", patched(good, BMP_OFFSET_INFO_SIZE, 108)},
        {"negative width", patched(good, BMP_OFFSET_WIDTH, static_cast<uint32_t>(-2))},
        {"two planes", patched(good, BMP_OFFSET_PLANES, 2, 0)},
        {"biClrImportant above biClrUsed", patched(good, BMP_OFFSET_CLR_IMPORTANT, 3)},
        {"height INT_MIN", patched(good, BMP_OFFSET_HEIGHT, 0x80000000u)},
        {"rows shorter than the height needs", shortRows},
        {"wider than the cap", wide.Build()},
        {"2 bits per pixel", patched(good, BMP_OFFSET_BIT_COUNT, 2, 0)},
        {"bit fields", patched(good, BMP_OFFSET_COMPRESSION, 3)},
        {"RLE8 compression with 4 bits", patched(Rle(2, 1, 0, {2, 1, 0, 1}), BMP_OFFSET_COMPRESSION, 1)},
        {"index not below biClrUsed", indexed(2, 2, 2).Build()},
        {"biClrUsed 257", indexed(257, 257, 0).Build()},
        {"colour table shorter than 256", indexed(0, 2, 0).Build()},
        {"RLE top-down", topDownRle.Build()},
        {"RLE8 run crossing the row", Rle(6, 1, 1, {0, 2, 3, 0, 5, 1, 0, 1}).Build()},
        {"RLE8 absolute run crossing the row", Rle(6, 1, 1, {0, 2, 4, 0, 0, 3, 1, 1, 1, 0, 0, 1}).Build()},
        {"RLE run above the last row", Rle(2, 2, 1, {0, 0, 0, 0, 1, 1, 0, 1}).Build()},
        {"RLE run index beyond the table", Rle(2, 1, 1, {2, 8, 0, 1}).Build()},
        {"RLE4 low nibble beyond the table", Rle(2, 1, 0, {2, 0x19, 0, 1}).Build()},
        {"RLE absolute index beyond the table", Rle(4, 1, 1, {0, 3, 1, 9, 1, 0, 0, 1}).Build()},
        {"RLE delta cut short", Rle(2, 1, 1, {0, 2, 1}).Build()},
        {"RLE absolute run cut short", Rle(6, 1, 1, {0, 5, 1, 2}).Build()},
        {"RLE8 odd absolute run without its pad", Rle(6, 1, 1, {0, 3, 1, 2, 3}).Build()},
        {"RLE4 absolute run without its padding", Rle(6, 1, 0, {0, 5, 0x12, 0x34, 0x50}).Build()},
        {"RLE without an end of bitmap", Rle(2, 1, 1, {2, 1}).Build()},
        {"RLE with one byte left", Rle(2, 1, 1, {2, 1, 0}).Build()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Reloaded for each case, so one wrongly accepted file cannot disturb the checks of the
        // next.
        ASSERT_EQ(Load(TwoByTwo().Build()), 1);
        // An empty vector may hand out a null pointer, and null is a fatal error for the decoder,
        // not a refusal. The address of a real byte with size 0 reaches the length check instead.
        uint8_t none = 0;
        EXPECT_EQ(Bitmap_LoadBMP(bitmap, c.file.empty() ? &none : c.file.data(), static_cast<int32_t>(c.file.size())),
                  0);
        EXPECT_EQ(bitmap->width, 2);
        EXPECT_EQ(bitmap->height, 2);
        // One pixel from each stored row is compared, so a partial overwrite of either row's
        // checked corner shows up.
        EXPECT_EQ(Pixel(bitmap, 0, 1), 0xFFFF0000u);
        EXPECT_EQ(Pixel(bitmap, 1, 0), 0xFFFFFFFFu);
    }
}

// ---- Files written by ImageMagick, read by Pillow ---------------------------

namespace {

std::string ReadAll(const std::string &path)
{
    // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
    // which the size checks in the caller catch.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool RunCommand(const std::string &command)
{
    // True only for exit status 0. Error output is dropped, so a failed command shows only as
    // false.
    return std::system((command + " 2>/dev/null").c_str()) == 0;
}

// 37 x 9 pixels: colours in runs of 3 (so run-length files hold both kinds of run),
// alpha varying across the picture.
const int32_t kW = 37, kH = 9;
uint8_t SourceChannel(int32_t x, int32_t y, int c)
{
    // Red, green, blue and alpha in that order. The colours depend on x / 3 and so repeat for
    // three pixels, while alpha changes with each x. At (4, 2) red is 23 + 82 = 105, and blue is
    // 61 + 26 + 200 = 287, which wraps to 31.
    const int32_t v[] = {(x / 3) * 23 + y * 41, (x / 3) * 7 + y * 90 + 11, (x / 3) * 61 + y * 13 + 200,
                         x * 7 + y * 29};
    return static_cast<uint8_t>(v[c] % 256);
}

} // namespace

TEST(BitmapInterop, ImageMagickFilesDecodeAsPillowReadsThem)
{
    // Both tools are optional, so without them the comparison is skipped instead of failing.
    if (!RunCommand("test -x /usr/bin/convert && /usr/bin/python3 -c 'import PIL'"))
        GTEST_SKIP() << "ImageMagick or Pillow missing (tools/packages.txt)";
    HttpTempDir dir;
    // PAM is a text header followed by raw samples, which lets the source picture with alpha be
    // written without an image library. Rows go in top first, four bytes a pixel.
    std::string pam = "P7\nWIDTH " + std::to_string(kW) + "\nHEIGHT " + std::to_string(kH) +
                      "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    for (int32_t y = 0; y < kH; y++)
        for (int32_t x = 0; x < kW; x++)
            for (int c = 0; c < 4; c++)
                pam += static_cast<char>(SourceChannel(x, y, c));
    dir.Write("source.pam", pam);

    const struct {
        const char *name;
        const char *options;
        uint16_t bits;
        uint32_t compression;
        // Width 37 makes the uncompressed rows need padding, for example 111 bytes padded to 112
        // at 24 bits. Only the RLE8 case overrides it, with 36, a multiple of 4.
        int32_t width = kW;
    } variants[] = {
        {"24-bit", "-alpha off -type TrueColor -compress None", 24, 0},
        {"8-bit", "-alpha off -type Palette -compress None", 8, 0},
        {"4-bit", "-alpha off -colors 16 -type Palette -compress None", 4, 0},
        {"1-bit", "-alpha off -type Bilevel -compress None", 1, 0},
        // ImageMagick encodes a row's padding as a run past the row's end, which
        // the decoder refuses: this picture's rows need none.
        {"RLE8", "-alpha off -crop 36x9+0+0 +repage -type Palette -compress RLE", 8, 1, 36},
        {"32-bit with alpha", "-define bmp3:alpha=true -compress None", 32, 0},
    };
    for (const auto &v : variants) {
        SCOPED_TRACE(v.name);
        std::string bmp = dir.path + "/out.bmp", rgb = dir.path + "/out.rgb";
        // The BMP3 prefix asks for the 40-byte information header; the decoder refuses the larger
        // ones.
        ASSERT_TRUE(RunCommand("/usr/bin/convert " + dir.path + "/source.pam " + v.options + " BMP3:" + bmp));
        // Pillow's output is the reference: raw red, green, blue bytes, top row first and without
        // padding, with alpha dropped.
        ASSERT_TRUE(RunCommand("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                        "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGB').tobytes())\" " +
                        bmp + " > " + rgb));
        std::string file = ReadAll(bmp), expected = ReadAll(rgb);
        ASSERT_GE(file.size(), 54u);
        // Offset 28 holds the bit depth and offset 30 the compression, low byte first. Checking
        // them makes sure that each variant really exercises the format it is named after.
        ASSERT_EQ(file[28], static_cast<char>(v.bits)) << "ImageMagick wrote another depth";
        ASSERT_EQ(file[30], static_cast<char>(v.compression));
        const int32_t w = v.width;
        ASSERT_EQ(expected.size(), size_t(w * kH * 3));

        BitmapStruct *bitmap = nullptr;
        Bitmap_Create(&bitmap);
        ASSERT_EQ(Bitmap_LoadBMP(bitmap, file.data(), static_cast<int32_t>(file.size())), 1);
        ASSERT_EQ(bitmap->width, w);
        ASSERT_EQ(bitmap->height, kH);
        for (int32_t y = 0; y < kH; y++)
            for (int32_t x = 0; x < w; x++) {
                uint32_t p = Pixel(bitmap, x, y);
                // Three bytes a pixel and w pixels a row, so (1, 2) in a 37-wide picture starts at
                // 3 * (2 * 37 + 1) = 225.
                const auto *e = reinterpret_cast<const uint8_t *>(expected.data()) + 3 * (y * w + x);
                // Pillow's RGB output has no alpha, so the 32-bit case takes it from the source
                // formula. The other depths must decode as opaque.
                uint32_t alpha = v.bits == 32 ? SourceChannel(x, y, 3) : 255;
                ASSERT_EQ(p, alpha << 24 | uint32_t{e[0]} << 16 | uint32_t{e[1]} << 8 | e[2])
                    << "pixel " << x << "," << y;
            }
        Bitmap_Destroy(&bitmap);
    }
}

// A death test runs its statement in a child process, so the bitmap here stays usable between the
// checks and can be destroyed normally at the end.
TEST(BitmapDeathTest, ProgrammingErrorsAreFatal)
{
    BitmapStruct *bitmap = nullptr;
    Bitmap_Create(&bitmap);
    // The expected text is a regular expression, hence the escaped parentheses. A negative size is
    // fatal, whereas a size above the cap merely returns 0.
    EXPECT_DEATH(Bitmap_SetSize(bitmap, -1, 1), "Assertion failed \\(Width >= 0\\)\nInvalid Width -1");
    EXPECT_DEATH(Bitmap_SetSize(bitmap, 1, -1), "Assertion failed \\(Height >= 0\\)\nInvalid Height -1");
    EXPECT_DEATH(Bitmap_LoadBMP(bitmap, nullptr, 10), "Pointer is NULL");
    // A zeroed structure that did not come from Bitmap_Create must be recognised as not being a
    // bitmap before anything in it is used.
    BitmapStruct foreign{};
    EXPECT_DEATH(Bitmap_Clear(&foreign), "Class mismatch pointer");
    Bitmap_Destroy(&bitmap);
}
