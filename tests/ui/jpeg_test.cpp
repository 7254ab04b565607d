// JPEG decoder against libjpeg-turbo's djpeg (accurate integer DCT, no fancy
// upsampling) over a matrix of cjpeg files, and the refusal table with its lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "support/log_capture.h"
#include "ui/bitmap.h"
#include "ui/jpeg.h"

namespace {

using namespace image_tools;

// A picture with gradients, edges and noise, so every coefficient band is used.
std::vector<uint8_t> TestPicture(int width, int height, bool grey = false)
{
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    // The seed is fixed, so a given size yields the same picture on every run and a failure can be
    // repeated. It advances once per pixel in row order, and its unsigned overflow wraps by
    // definition.
    uint32_t seed = 12345;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            seed = seed * 1103515245 + 12345;
            // Bits 16 to 20 give noise of 0 to 31. The low bits of such a generator repeat after
            // short periods and would draw a pattern instead.
            int noise = int((seed >> 16) & 31);
            uint8_t *p = &rgb[(size_t(y) * width + x) * 3];
            // Dividing by width - 1 makes the last column reach exactly 255. A picture one pixel
            // wide divides by 1 instead of 0; the next line does the same for height.
            int r = (x * 255) / (width > 1 ? width - 1 : 1);
            int g = (y * 255) / (height > 1 ? height - 1 : 1);
            // Cells of 5 by 3 pixels do not line up with 8 by 8 blocks, so hard edges fall at
            // varying places inside them.
            int b = ((x / 5 + y / 3) & 1) ? 220 : 30;
            // Gradient plus noise can reach 255 + 31 = 286, which would wrap to 30 in a byte, so
            // the sum is clamped first.
            p[0] = uint8_t(std::min(255, r + noise));
            p[1] = uint8_t(std::min(255, g + noise));
            p[2] = uint8_t(std::min(255, b + noise));
            if (grey)
                p[1] = p[2] = p[0];
        }
    return rgb;
}

// Owns one JPEGStruct for its lifetime. Decode may be called repeatedly on it, and the tests use
// that to check what a later decode does to an earlier picture.
struct Decoder {
    JPEGStruct *jpeg = nullptr;
    Decoder() { JPEG_Create(&jpeg); }
    ~Decoder() { JPEG_Destroy(&jpeg); }
    int Decode(const std::vector<uint8_t> &bytes)
    {
        // data() of an empty vector may be null, so a non-null pointer goes with the size 0 and
        // the empty input reaches the decoder's own check.
        return JPEG_Decode(jpeg, bytes.empty() ? "" : static_cast<const void *>(bytes.data()), int32_t(bytes.size()));
    }
    // The output as RGB rows from the top.
    std::vector<uint8_t> Rgb()
    {
        const uint8_t *p = nullptr;
        int32_t w = 0, h = 0;
        JPEG_GetImage(jpeg, &p, &w, &h);
        std::vector<uint8_t> rgb(size_t(w) * h * 3);
        // The decoder holds rows bottom first and bytes as blue, green, red; both orders are
        // reversed here. With h = 3, output row 0 reads source row 2, and channel 0 reads byte 2.
        // The result is a copy, so it stays valid after the next Decode.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                for (int c = 0; c < 3; c++)
                    rgb[(size_t(y) * w + x) * 3 + size_t(c)] = p[(size_t(h - 1 - y) * w + x) * 3 + size_t(2 - c)];
        return rgb;
    }
};

class JPEGReference : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so the tests below may assume that the
        // three programs exist.
        if (!Have({"/usr/bin/cjpeg", "/usr/bin/djpeg", "/usr/bin/convert"}))
            GTEST_SKIP() << "libjpeg-turbo-progs or ImageMagick missing (tools/setup.sh installs them)";
    }
    // Encodes the test picture with cjpeg and the options; the file's bytes.
    std::vector<uint8_t> Encode(int width, int height, const std::string &options, bool grey = false)
    {
        // Each call reuses the same two file names in the scratch directory, so the bytes are read
        // back before another call overwrites them.
        std::string ppm = dir / "in.ppm";
        WritePpm(ppm, width, height, TestPicture(width, height, grey));
        std::string jpg = dir / "out.jpg";
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns a vector.
        EXPECT_TRUE(RunCommand("/usr/bin/cjpeg " + options + " -outfile " + jpg + " " + ppm));
        return ReadFile(jpg);
    }
    // Decodes with us and with djpeg; checks the stated tolerances.
    void ExpectMatchesDjpeg(const std::vector<uint8_t> &bytes, int width, int height)
    {
        std::string jpg = dir / "check.jpg";
        WriteFile(jpg, bytes);
        Pnm colour, grey;
        // The / operator binds tighter than +, so each path is complete before it is joined to the
        // command. The two options select the reference arithmetic that the tolerances below are
        // meant for.
        ASSERT_TRUE(RunCommand("/usr/bin/djpeg -dct int -nosmooth -ppm -outfile " + dir / "ref.ppm" + " " + jpg));
        ASSERT_TRUE(RunCommand("/usr/bin/djpeg -dct int -nosmooth -grayscale -pnm -outfile " + dir / "ref.pgm" + " " + jpg));
        ASSERT_TRUE(ReadPnm(dir / "ref.ppm", &colour));
        ASSERT_TRUE(ReadPnm(dir / "ref.pgm", &grey));
        Decoder ours;
        ASSERT_EQ(ours.Decode(bytes), 1);
        std::vector<uint8_t> rgb = ours.Rgb();
        ASSERT_EQ(colour.width, width);
        ASSERT_EQ(colour.height, height);
        // Equal sizes are asserted before the loop because it indexes both arrays with the same i.
        ASSERT_EQ(rgb.size(), colour.pixels.size());
        int worst = 0;
        int64_t total = 0;
        for (size_t i = 0; i < rgb.size(); i++) {
            int d = std::abs(int(rgb[i]) - int(colour.pixels[i]));
            worst = std::max(worst, d);
            total += d;
        }
        // One sample may differ by up to 4, but the mean may not exceed 1. For 64 x 48 that is
        // 9216 samples with a total difference of at most 9216, so a small error spread over the
        // whole picture fails too.
        EXPECT_LE(worst, 4);
        EXPECT_LE(double(total) / double(rgb.size()), 1.0);
        // The switch is followed by a second decode of the same bytes, whose output is compared
        // with djpeg's greyscale file. That file has one sample per pixel, so sample i is set
        // against byte i * 3.
        JPEG_SetLumaOnly(ours.jpeg, 1);
        ASSERT_EQ(ours.Decode(bytes), 1);
        rgb = ours.Rgb();
        int worstLuma = 0;
        for (size_t i = 0; i < grey.pixels.size(); i++)
            worstLuma = std::max(worstLuma, std::abs(int(rgb[i * 3]) - int(grey.pixels[i])));
        EXPECT_LE(worstLuma, 1);
    }
    ScratchDir dir;
};

TEST_F(JPEGReference, MatchesDjpegOverTheEncoderMatrix)
{
    struct Case {
        int width, height;
        const char *options;
    };
    // Odd sizes such as 61 x 47 and 17 x 9 leave partly filled blocks at the right and bottom. The
    // last two rows test width: 3144 at 1x2 makes 393 MCUs of 4 blocks, exactly the 1572 that the
    // refusal table names as the limit, and 4096 at 1x1 makes 512 MCUs of 3 blocks, 1536.
    const Case cases[] = {
        {64, 48, "-sample 1x1"},
        {64, 48, "-sample 2x1"},
        {64, 48, "-sample 1x2"},
        {64, 48, "-sample 2x2"},
        {64, 48, "-sample 2x2 -restart 3B"},
        {64, 48, "-sample 2x2 -restart 1B"}, // 11 restarts: RST0 to RST7, then round again
        {61, 47, "-sample 2x1 -restart 1"},
        {64, 48, "-sample 2x2 -optimize"},
        {64, 48, "-sample 1x1 -quality 100"},
        {1, 1, "-sample 2x2"},
        {17, 9, "-sample 2x2"},
        {33, 17, "-sample 1x2 -optimize"},
        {4096, 1, "-sample 1x1"},
        {3144, 8, "-sample 1x2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.options);
        ExpectMatchesDjpeg(Encode(c.width, c.height, c.options), c.width, c.height);
    }
}

TEST_F(JPEGReference, ExtendedSequentialFrames)
{
    // Quality 2 needs 16-bit quantisation entries, which cjpeg writes as SOF1.
    std::vector<uint8_t> bytes = Encode(40, 24, "-quality 2 -sample 2x2");
    bool sof1 = false;
    // The i + 1 bound keeps the pair inside the vector. The assertion after the loop matters
    // because a baseline file would also match djpeg, and the extended frame type would go
    // untested.
    for (size_t i = 0; i + 1 < bytes.size(); i++)
        sof1 |= bytes[i] == 0xFF && bytes[i + 1] == 0xC1;
    ASSERT_TRUE(sof1);
    ExpectMatchesDjpeg(bytes, 40, 24);
}

TEST_F(JPEGReference, GreyPicturesGiveEqualChannels)
{
    Decoder ours;
    // The file still has three components, since a one-component file is refused. The test
    // therefore shows that colour conversion adds no tint to neutral chroma.
    ASSERT_EQ(ours.Decode(Encode(32, 16, "-sample 2x2", true)), 1);
    std::vector<uint8_t> rgb = ours.Rgb();
    for (size_t i = 0; i < rgb.size(); i += 3) {
        ASSERT_EQ(rgb[i], rgb[i + 1]);
        ASSERT_EQ(rgb[i], rgb[i + 2]);
    }
}

// Offset of the first marker code m (the byte after FF), or 0.
size_t FindMarker(const std::vector<uint8_t> &bytes, uint8_t m)
{
    // The search starts after the two-byte start marker, so a hit is at least 3 and 0 is free to
    // mean not found.
    for (size_t i = 2; i + 1 < bytes.size(); i++)
        if (bytes[i] == 0xFF && bytes[i + 1] == m)
            return i + 1;
    return 0;
}

TEST_F(JPEGReference, RefusesWhatItDoesNotSupport)
{
    std::vector<uint8_t> restart = Encode(32, 16, "-sample 2x2 -restart 1B");
    // At 2x2 sampling, 32 x 16 is two MCUs, so a restart after each one leaves a single marker,
    // RST0 (0xD0, 208). Making it 0xD1 gives the 209 in the expected line.
    size_t rst = FindMarker(restart, 0xD0);
    ASSERT_NE(rst, 0u);
    restart[rst] = 0xD1;

    // The first DHT table: all its codes moved to length 1, which holds two.
    std::vector<uint8_t> oversubscribed = Encode(32, 16, "-sample 2x2");
    size_t dht = FindMarker(oversubscribed, 0xC4);
    ASSERT_NE(dht, 0u);
    {
        // dht points at the marker code; two length bytes and the class and id byte follow, so the
        // sixteen counts start at dht + 4. Keeping their sum leaves the segment length and symbol
        // list consistent, so only the code lengths are wrong.
        uint8_t *counts = &oversubscribed[dht + 4];
        int sum = 0;
        for (int i = 0; i < 16; i++)
            sum += counts[i], counts[i] = 0;
        counts[0] = uint8_t(sum);
    }

    // Every DC symbol made 16.
    std::vector<uint8_t> dc16 = Encode(32, 16, "-sample 2x2");
    // The step sets at to 0, so the body runs at most once and edits just the first DHT segment.
    for (size_t at = FindMarker(dc16, 0xC4); at; at = 0) {
        // The segment length is big-endian and counts its own two bytes, which start at at + 1.
        // One table with 12 symbols has length 31, and its end is at + 32.
        size_t end = at + 1 + ((dc16[at + 1] << 8) | dc16[at + 2]);
        size_t p = at + 3;
        while (p < end) {
            uint8_t tc = dc16[p];
            int sum = 0;
            for (int i = 0; i < 16; i++)
                sum += dc16[p + 1 + size_t(i)];
            // The high four bits of the table byte are the class, and 0 means DC. The symbols
            // follow the class byte and the 16 counts, hence the offset 17.
            if ((tc >> 4) == 0)
                for (int i = 0; i < sum; i++)
                    dc16[p + 17 + size_t(i)] = 16;
            p += 17 + size_t(sum);
        }
    }

    std::string ppm = dir / "cmyk.ppm";
    WritePpm(ppm, 16, 16, TestPicture(16, 16));
    ASSERT_TRUE(RunCommand("/usr/bin/convert " + ppm + " -colorspace CMYK " + dir / "cmyk.jpg"));
    std::vector<uint8_t> cmyk = ReadFile(dir / "cmyk.jpg");

    std::vector<uint8_t> late = Encode(16, 16, "");
    // 600 bytes of padding must be refused, while the tolerance test below accepts 100.
    late.insert(late.begin(), 600, 0x20);

    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *line;
    };
    // Numbers in the marker lines are decimal codes: 217 is 0xD9, the end marker. The block counts
    // come from MCUs times blocks: 3200 / 8 = 400 MCUs of 4 blocks at 1x2 make 1600.
    const Case cases[] = {
        {"progressive", Encode(16, 16, "-progressive"), "Progressive is not supported\n"},
        {"arithmetic", Encode(16, 16, "-arithmetic"), "Arithmetic is not supported\n"},
        {"grey", Encode(16, 16, "-grayscale"), "Invalid colorspace (1)\n"},
        {"4x1 sampling", Encode(32, 16, "-sample 4x1"), "Invalid sample factor (1:1 / 1:1)\n"},
        {"CMYK", cmyk, "Invalid colorspace (4)\n"},
        {"wrong restart number", restart, "Invalid restart marker (209 != 208)\n"},
        {"over-subscribed table", oversubscribed, "DHT table 0 is over-subscribed\n"},
        {"DC size 16", dc16, "DC coefficient size too large (16)\n"},
        {"1x2 past the blocks per row", Encode(3200, 8, "-sample 1x2"), "Too many blocks per MCU row (1600 > 1572)\n"},
        {"4096 wide at 1x2", Encode(4096, 1, "-sample 1x2"), "Too many blocks per MCU row (2048 > 1572)\n"},
        {"start after 600 bytes", late, "Unable to locate StartOfImage\n"},
        {"empty", {}, "Unable to locate StartOfImage\n"},
        {"no scan", {0xFF, 0xD8, 0xFF, 0xD9}, "Unsupported marker (217)\n"},
    };
    Decoder ours;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A good picture is decoded before every refusal, so the check for an empty result proves
        // that the failed decode dropped it. The capture starts afterwards and holds the refusal's
        // text alone.
        ASSERT_EQ(ours.Decode(Encode(8, 8, "")), 1);
        LogCapture log;
        EXPECT_EQ(ours.Decode(c.bytes), 0);
        EXPECT_EQ(LogCapture::Text(), c.line);
        const uint8_t *pixels = nullptr;
        int32_t w = -1, h = -1;
        EXPECT_EQ(JPEG_GetImage(ours.jpeg, &pixels, &w, &h), 0); // the earlier picture is gone
        EXPECT_EQ(w, 0);
    }
}

TEST_F(JPEGReference, ToleratesLeadingBytesAndTruncation)
{
    std::vector<uint8_t> bytes = Encode(48, 32, "-sample 2x2");
    std::vector<uint8_t> early = bytes;
    early.insert(early.begin(), 100, 0x20);
    Decoder ours;
    ASSERT_EQ(ours.Decode(bytes), 1);
    std::vector<uint8_t> whole = ours.Rgb();
    ASSERT_EQ(ours.Decode(early), 1);
    EXPECT_EQ(ours.Rgb(), whole);
    size_t scan = FindMarker(bytes, 0xDA);
    ASSERT_NE(scan, 0u);
    // The cut falls halfway between the scan marker and the end, so all headers survive and about
    // half of the scan data is missing. Decoding must still succeed at full size; the pixel values
    // are not checked.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + long((scan + bytes.size()) / 2));
    LogCapture log;
    ASSERT_EQ(ours.Decode(cut), 1) << LogCapture::Text();
    const uint8_t *pixels = nullptr;
    int32_t w = 0, h = 0;
    JPEG_GetImage(ours.jpeg, &pixels, &w, &h);
    EXPECT_EQ(w, 48);
    EXPECT_EQ(h, 32);
}

TEST_F(JPEGReference, CopiesIntoABitmapOpaqueAndBottomUp)
{
    Decoder ours;
    // Five pixels take 15 bytes, which is no multiple of four, so a mix-up between packed and
    // padded rows would show.
    ASSERT_EQ(ours.Decode(Encode(5, 3, "-sample 1x1")), 1);
    BitmapStruct *bitmap = nullptr;
    Bitmap_Create(&bitmap);
    ASSERT_EQ(JPEG_CopyToBitmap(ours.jpeg, bitmap), 1);
    std::vector<uint8_t> rgb = ours.Rgb();
    int32_t w = 0, h = 0;
    Bitmap_GetSize(bitmap, &w, &h);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 3);
    // Bitmap row y is compared with row y of the top-first copy, so y = 0 addresses the top row.
    // The bitmap stores blue, green, red, alpha, and alpha must be 255 because the JPEG supplies
    // none.
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 5; x++) {
            uint8_t *p = nullptr;
            Bitmap_GetPixelAddress(bitmap, x, y, &p);
            const uint8_t *want = &rgb[(size_t(y) * 5 + size_t(x)) * 3];
            EXPECT_EQ(p[0], want[2]);
            EXPECT_EQ(p[1], want[1]);
            EXPECT_EQ(p[2], want[0]);
            EXPECT_EQ(p[3], 255);
        }
    Bitmap_Destroy(&bitmap);
}

} // namespace
