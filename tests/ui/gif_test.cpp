// GIF reader and frame composer: index rasters against Pillow over files from four
// encoders, frames against ImageMagick's coalesced frames, and hand-built files for
// each refusal and composition rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "support/log_capture.h"
#include "ui/bitmap.h"
#include "ui/gif.h"

namespace {

using namespace image_tools;

// ---- A small GIF writer for hand-built cases ----------------------------------------

// Packs codes LSB first, following the decoder's code-size schedule, into sub-blocks.
std::vector<uint8_t> LzwData(int minimumSize, const std::vector<int> &codes, bool terminator = true)
{
    // The clear code is followed by the end code and then the first free code. A minimum size of 2
    // gives 4, 5 and 6, with codes starting at 3 bits.
    const int clear = 1 << minimumSize;
    int size = minimumSize + 1, next = clear + 2;
    // The first code after a clear adds no table entry, since there is no earlier string to
    // extend. This flag keeps the count in step with the decoder.
    bool previous = false;
    std::vector<uint8_t> packed;
    uint32_t bits = 0;
    int count = 0;
    for (int code : codes) {
        // At most 7 bits are left over from the previous code and a code has at most 12, so the
        // 32-bit buffer cannot overflow.
        bits |= uint32_t(code) << count;
        count += size;
        while (count >= 8) {
            packed.push_back(uint8_t(bits));
            bits >>= 8;
            count -= 8;
        }
        // The clear code itself has already gone out at the old width; the reset applies from the
        // next code on.
        if (code == clear) {
            size = minimumSize + 1;
            next = clear + 2;
            previous = false;
        } else if (code != clear + 1) {
            if (previous && next < 4096) {
                next++;
                // The width grows as soon as the table fills it. With a minimum size of 2, the
                // third literal after a clear brings next from 7 to 8, so the following code takes
                // 4 bits. At 12 bits the width stays.
                if (next == (1 << size) && size < 12)
                    size++;
            }
            previous = true;
        }
    }
    // The last partial byte is flushed with zeros in its high bits.
    if (count > 0)
        packed.push_back(uint8_t(bits));
    std::vector<uint8_t> out{uint8_t(minimumSize)};
    // GIF stores the code stream in sub-blocks of at most 255 bytes, each led by its length. A
    // zero length ends the chain; leaving it out lets a caller append one more sub-block.
    for (size_t at = 0; at < packed.size(); at += 255) {
        size_t n = std::min<size_t>(255, packed.size() - at);
        out.push_back(uint8_t(n));
        out.insert(out.end(), packed.begin() + long(at), packed.begin() + long(at + n));
    }
    if (terminator)
        out.push_back(0);
    return out;
}

// Codes that spell the indices as literals, with a clear code before the table
// would make the code size grow.
std::vector<int> Literals(int minimumSize, const std::vector<uint8_t> &indices)
{
    const int clear = 1 << minimumSize;
    // For a minimum size of 2 this is 8 - 4 - 2 = 2 literals per clear code. They bring the next
    // free code to 7, so every code is still written in 3 bits.
    const int perRun = (1 << (minimumSize + 1)) - clear - 2;
    std::vector<int> codes;
    for (size_t i = 0; i < indices.size(); i++) {
        if (i % size_t(perRun) == 0)
            codes.push_back(clear);
        codes.push_back(indices[i]);
    }
    codes.push_back(clear + 1);
    return codes;
}

// GIF stores 16-bit numbers low byte first.
void Le16(std::vector<uint8_t> &out, int v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

// Writes the signature, the logical screen and, when tableBits is not 0, a global colour table of
// 2 to the power tableBits entries. The result is 13 bytes plus 3 per entry, which the offsets in
// some expected messages rely on.
std::vector<uint8_t> Header(int width, int height, int tableBits, int background = 0, const char *version = "89a")
{
    std::vector<uint8_t> out{'G', 'I', 'F', uint8_t(version[0]), uint8_t(version[1]), uint8_t(version[2])};
    Le16(out, width);
    Le16(out, height);
    // The top bit announces the table and the low three bits hold its size less one, so tableBits
    // 2 gives 0x81 and four entries.
    out.push_back(tableBits ? uint8_t(0x80 | (tableBits - 1)) : 0);
    out.push_back(uint8_t(background));
    out.push_back(0);
    // Entry i is (i * 10, i * 20, i * 30): colours a reader can recompute.
    for (int i = 0; tableBits && i < (1 << tableBits); i++) {
        // The components wrap at 256 in large tables, for example 9 * 30 is stored as 14. Bgra
        // wraps in the same way, so the two stay comparable.
        out.push_back(uint8_t(i * 10));
        out.push_back(uint8_t(i * 20));
        out.push_back(uint8_t(i * 30));
    }
    return out;
}

// Appends an image descriptor and its data. With the default minimum size, indices up to 3 can be
// written even if the colour table has two entries, which is how the bad-index tests get their
// input.
void Image(std::vector<uint8_t> &out, int left, int top, int width, int height, const std::vector<uint8_t> &indices,
           int minimumSize = 2)
{
    out.push_back(0x2C);
    Le16(out, left);
    Le16(out, top);
    Le16(out, width);
    Le16(out, height);
    // Zero flags mean no local colour table and no interlacing, so the image depends on the global
    // table.
    out.push_back(0);
    std::vector<uint8_t> data = LzwData(minimumSize, Literals(minimumSize, indices));
    out.insert(out.end(), data.begin(), data.end());
}

// Appends a graphic control extension with only the transparency flag set. It applies to the image
// that follows, so it must be written just before that image.
void Transparency(std::vector<uint8_t> &out, int index)
{
    out.insert(out.end(), {0x21, 0xF9, 4, 1, 0, 0, uint8_t(index), 0});
}

// Owns one GIF object for the length of a scope. Load can be called repeatedly on it, and each
// call replaces what the previous one left.
struct Loaded {
    GIFStruct *gif = nullptr;
    Loaded() { GIF_Create(&gif); }
    ~Loaded() { GIF_Destroy(&gif); }
    int Load(const std::vector<uint8_t> &bytes)
    {
        // An empty vector may return a null data pointer, so the empty file is passed as a valid
        // pointer with size 0 and tests the end of stream instead of a null argument.
        return GIF_Load(gif, bytes.empty() ? "" : static_cast<const void *>(bytes.data()), int32_t(bytes.size()));
    }
    std::vector<GIFMemberStruct *> Images()
    {
        std::vector<GIFMemberStruct *> images;
        GIFMemberStruct *m = nullptr;
        // A null member starts the walk at the first one, and m is both the current position and
        // the result. The collected pointers still belong to the GIF.
        while (GIF_GetNextMember(gif, m, &m))
            if (m->type == GIF_TYPEIMAGE)
                images.push_back(m);
        return images;
    }
};

// Pixel (x, y) of a frame, y from the top, as B G R A.
std::vector<uint8_t> PixelAt(BitmapStruct *bitmap, int x, int y)
{
    uint8_t *p = nullptr;
    Bitmap_GetPixelAddress(bitmap, x, y, &p);
    return {p[0], p[1], p[2], p[3]};
}

// The expected pixel for an entry of Header's colour table, in the bitmap's byte order. Entry 2 is
// stored as (20, 40, 60) and comes out as 60, 40, 20, then alpha.
std::vector<uint8_t> Bgra(int index, int alpha = 255)
{
    return {uint8_t(index * 30), uint8_t(index * 20), uint8_t(index * 10), uint8_t(alpha)};
}

struct Frame {
    BitmapStruct *bitmap = nullptr;
    Frame() { Bitmap_Create(&bitmap); }
    ~Frame() { Bitmap_Destroy(&bitmap); }
};

// ---- Refusals ------------------------------------------------------------------------

std::vector<uint8_t> Plain2x2()
{
    // The smallest good file used here, with all four colours once. The refusal cases damage a
    // copy of it or build on the same header.
    std::vector<uint8_t> f = Header(2, 2, 2);
    Image(f, 0, 0, 2, 2, {0, 1, 2, 3});
    f.push_back(0x3B);
    return f;
}

TEST(GIF, RefusesBadFilesWithOneLine)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *line;
    };
    std::vector<uint8_t> noTrailer = Plain2x2();
    noTrailer.pop_back();
    std::vector<uint8_t> version = Plain2x2();
    version[3] = '9';
    version[4] = '0';
    std::vector<uint8_t> signature = Plain2x2();
    signature[0] = 'X';
    std::vector<uint8_t> notFit = Header(12, 12, 2);
    // The image would reach 5 + 10 = 15 on a screen of 12, on both axes.
    Image(notFit, 5, 5, 10, 10, std::vector<uint8_t>(100, 1));
    notFit.push_back(0x3B);
    std::vector<uint8_t> zero = Header(4, 4, 2);
    // The descriptor has width 0 and height 2, with well-formed data after it, so the size is the
    // reason for the refusal.
    zero.insert(zero.end(), {0x2C, 0, 0, 0, 0, 0, 0, 2, 0, 0, 2, 1, 0, 0, 0x3B});
    std::vector<uint8_t> unknownExtension = Header(2, 2, 2);
    // The header with four colours takes 13 + 12 = 25 bytes, so the introducer is at offset 25 and
    // the label 0xFD at 26, the number in the message. The unknown block below is itself at offset
    // 25.
    unknownExtension.insert(unknownExtension.end(), {0x21, 0xFD, 0, 0x3B});
    std::vector<uint8_t> unknownBlock = Header(2, 2, 2);
    unknownBlock.push_back(0x77);
    std::vector<uint8_t> badControl = Header(2, 2, 2);
    // A graphic control block must hold 4 bytes; here its length says 5 and five bytes do follow.
    badControl.insert(badControl.end(), {0x21, 0xF9, 5, 1, 0, 0, 0, 0, 0});
    std::vector<uint8_t> startCode = Header(2, 2, 2);
    // The byte after the descriptor's flags is the minimum code size. The 9 here is one more than
    // the 8 used by the overrun case.
    startCode.insert(startCode.end(), {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0, 9, 0, 0x3B});
    std::vector<uint8_t> missingData = Header(2, 2, 2);
    missingData.insert(missingData.end(), {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0});
    std::vector<uint8_t> unexpectedCode = Header(2, 2, 2);
    unexpectedCode.insert(unexpectedCode.end(), {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0});
    // After the clear code the next free code is 6, so 7 is beyond even the entry about to be
    // made.
    std::vector<uint8_t> data = LzwData(2, {4, 7, 5}); // code 7 before the table reaches it
    unexpectedCode.insert(unexpectedCode.end(), data.begin(), data.end());
    unexpectedCode.push_back(0x3B);
    std::vector<uint8_t> firstIsNext = Header(2, 2, 2);
    firstIsNext.insert(firstIsNext.end(), {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0});
    data = LzwData(2, {4, 6, 5}); // the next free code with no previous code
    firstIsNext.insert(firstIsNext.end(), data.begin(), data.end());
    firstIsNext.push_back(0x3B);
    // 4096 entries, then one more code without a clear code: the encoder's deferred clear.
    std::vector<uint8_t> overrun = Header(64, 64, 8);
    overrun.insert(overrun.end(), {0x2C, 0, 0, 0, 0, 64, 0, 64, 0, 0});
    std::vector<int> codes{256};
    // Free codes start at 258 and the first literal adds none, so 3838 + 1 literals fill the table
    // to exactly 4096. The screen has 4096 pixels, more than the 3840 literals sent, so the image
    // is not complete before the extra code arrives.
    for (int i = 0; i < 4096 - 258 + 1; i++)
        codes.push_back(i & 0xFF);
    codes.push_back(1);
    codes.push_back(257);
    data = LzwData(8, codes);
    overrun.insert(overrun.end(), data.begin(), data.end());
    overrun.push_back(0x3B);
    std::vector<uint8_t> afterEnd = Header(2, 2, 2);
    afterEnd.insert(afterEnd.end(), {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0});
    // The zero terminator is left out so that the 3-byte sub-block added below still belongs to
    // this image, after its end code.
    data = LzwData(2, {4, 0, 1, 5}, false);
    afterEnd.insert(afterEnd.end(), data.begin(), data.end());
    afterEnd.insert(afterEnd.end(), {3, 1, 2, 3, 0, 0x3B});
    // One pixel past the limit of 16384 per side, while the total number of pixels stays tiny.
    std::vector<uint8_t> screenCap = Header(16385, 1, 0);
    screenCap.push_back(0x3B);
    std::vector<Case> cases = {
        {"empty", {}, "Unexpected end of stream"},
        {"signature", signature, "Invalid GIF Signature [XIF]\n"},
        {"version", version, "GIF Version not supported [90a]\n"},
        {"no trailer", noTrailer, "Unexpected end of stream"},
        {"not fit", notFit, "GIF Image (5, 5, 10, 10) not fits to logical screen boundary (12, 12)\n"},
        {"zero width", zero, "GIF Image has invalid size (0, 2)\n"},
        {"unknown extension", unknownExtension, "Unknown secondary operator 0xFD (26)\n"},
        {"unknown block", unknownBlock, "Unknown primary operator 0x77 (25)\n"},
        {"graphic control of 5 bytes", badControl, "Block of 5 bytes appear, while expecting (4)\n"},
        {"start code 9", startCode, "Invalid Start Code (9)\n"},
        {"no image data", missingData, "Unable to read image data\n"},
        {"code past the table", unexpectedCode, "Unexpected code (7)\n"},
        {"first code is the next free one", firstIsNext, "Unexpected code (6)\n"},
        {"deferred clear", overrun, "No clear code afer CodeSize overrun\n"},
        {"data after the end code", afterEnd, "Block of 3 bytes appear, while expecting (0)\n"},
        {"screen past the cap", screenCap, "above the limit (16384 per side, 67108864 pixels)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Loaded gif;
        // A good file is loaded first so that the checks below can tell whether a refused load
        // also removes the earlier contents.
        ASSERT_EQ(gif.Load(Plain2x2()), 1);
        // Capturing starts after the good load, so the text compared below comes from the refused
        // one alone.
        LogCapture log;
        EXPECT_EQ(gif.Load(c.bytes), 0);
        // One line; the cap's wording belongs to the bitmap module, so only its end is fixed.
        std::string text = LogCapture::Text();
        EXPECT_TRUE(text == c.line || (text.find(c.line) != std::string::npos && text.find("Bitmap size") == 0))
            << text;
        // Nothing of the file stays, the earlier file's members included.
        GIFMemberStruct *first = nullptr;
        EXPECT_EQ(GIF_GetFirstMember(gif.gif, &first), 0);
        // Starting from -1 shows that the zeros were really written by the call.
        int32_t w = -1, h = -1;
        GIF_GetScreenSize(gif.gif, &w, &h);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
    }
}

TEST(GIF, BudgetRefusesManyMembersOnAHugeScreen)
{
    // Each ~20-byte image on a full-size screen charges a whole frame.
    std::vector<uint8_t> f = Header(8192, 8192, 1);
    for (int i = 0; i < 4; i++)
        Image(f, 0, 0, 1, 1, {0}, 2);
    f.push_back(0x3B);
    LogCapture log;
    Loaded gif;
    EXPECT_EQ(gif.Load(f), 0);
    EXPECT_TRUE(LogCapture::Contains("GIF images exceed the memory budget of 536870912 bytes\n"));
}

// ---- Accepted oddities ------------------------------------------------------------------

TEST(GIF, EarlyTerminatorAndEndCodeLeaveIndexZero)
{
    for (bool endCode : {false, true}) {
        std::vector<uint8_t> f = Header(4, 2, 2);
        f.insert(f.end(), {0x2C, 0, 0, 0, 0, 4, 0, 2, 0, 0});
        // Three indices for eight pixels; the other five must stay 0. The third literal widens the
        // codes to 4 bits, so the optional end code is written in 4 bits, which Literals would
        // avoid by clearing earlier.
        std::vector<int> codes{4, 3, 2, 1};
        if (endCode)
            codes.push_back(5);
        std::vector<uint8_t> data = LzwData(2, codes);
        f.insert(f.end(), data.begin(), data.end());
        f.push_back(0x3B);
        Loaded gif;
        ASSERT_EQ(gif.Load(f), 1);
        GIFMemberStruct *image = gif.Images().at(0);
        EXPECT_EQ(std::vector<uint8_t>(image->pixels, image->pixels + 8),
                  (std::vector<uint8_t>{3, 2, 1, 0, 0, 0, 0, 0}));
    }
}

TEST(GIF, VersionsDecodeAlikeAndMembersKeepTheirFields)
{
    std::vector<uint8_t> a = Plain2x2();
    std::vector<uint8_t> b = Plain2x2();
    // This turns the version into 87a, which must load just like 89a.
    b[4] = '7';
    for (const auto &bytes : {a, b}) {
        Loaded gif;
        ASSERT_EQ(gif.Load(bytes), 1);
        GIFMemberStruct *image = gif.Images().at(0);
        EXPECT_EQ(std::vector<uint8_t>(image->pixels, image->pixels + 4), (std::vector<uint8_t>{0, 1, 2, 3}));
    }
    std::vector<uint8_t> f = Header(2, 2, 2);
    // The comment text comes in two sub-blocks, "abc" and "de", which the reader must join into
    // one member.
    f.insert(f.end(), {0x21, 0xFE, 3, 'a', 'b', 'c', 2, 'd', 'e', 0});
    f.insert(f.end(), {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0});
    // The flags 0x0B are binary 01011: bit 0 marks transparency, bit 1 user input, and the bits
    // above them hold disposal 2. The delay 7 is stored low byte first.
    f.insert(f.end(), {0x21, 0xF9, 4, 0x0B, 7, 0, 2, 0}); // disposal 2, user input, transparent 2, delay 7
    Image(f, 0, 0, 2, 2, {0, 1, 2, 3});
    Image(f, 1, 1, 1, 1, {1});
    f.push_back(0x3B);
    Loaded gif;
    ASSERT_EQ(gif.Load(f), 1);
    std::vector<int32_t> types;
    GIFMemberStruct *m = nullptr;
    while (GIF_GetNextMember(gif.gif, m, &m))
        types.push_back(m->type);
    // The graphic control extension gives no member of its own; its values show up on the image
    // after it.
    EXPECT_EQ(types, (std::vector<int32_t>{GIF_TYPECOMMENT, GIF_TYPEAPPLICATION, GIF_TYPEIMAGE, GIF_TYPEIMAGE}));
    GIF_GetFirstMember(gif.gif, &m);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(m->data), size_t(m->dataSize)), "abcde");
    std::vector<GIFMemberStruct *> images = gif.Images();
    int32_t delay = 0;
    GIF_GetDelay(gif.gif, images[0], &delay);
    EXPECT_EQ(delay, 7);
    EXPECT_EQ(images[0]->transparentIndex, 2);
    EXPECT_EQ(images[0]->userInput, 1);
    EXPECT_EQ(images[0]->disposal, 2);
    // Positions count all members from 0, so the image after the comment and the application block
    // is number 2.
    EXPECT_EQ(images[0]->position, 2);
    // The pending values end with the image they went to.
    EXPECT_EQ(images[1]->transparentIndex, -1);
    GIF_GetDelay(gif.gif, images[1], &delay);
    EXPECT_EQ(delay, 0);
}

// ---- Composition --------------------------------------------------------------------------

TEST(GIF, TransparencyOfTheFirstMemberClearsAlphaLaterImagesShowThrough)
{
    // Two pixels, four colours, and colour 1 as the background.
    std::vector<uint8_t> f = Header(2, 1, 2, 1);
    Transparency(f, 3);
    Image(f, 0, 0, 2, 1, {3, 2});
    Transparency(f, 3);
    Image(f, 0, 0, 2, 1, {1, 3});
    f.push_back(0x3B);
    Loaded gif;
    ASSERT_EQ(gif.Load(f), 1);
    std::vector<GIFMemberStruct *> images = gif.Images();
    Frame frame;
    ASSERT_EQ(GIF_RenderImage(gif.gif, images[0], frame.bitmap), 1);
    EXPECT_EQ(PixelAt(frame.bitmap, 0, 0), Bgra(1, 0)); // background colour, alpha cleared
    EXPECT_EQ(PixelAt(frame.bitmap, 1, 0), Bgra(2));
    ASSERT_EQ(GIF_RenderImage(gif.gif, images[1], frame.bitmap), 1);
    EXPECT_EQ(PixelAt(frame.bitmap, 0, 0), Bgra(1));
    // The second image holds the transparent index 3 here, so colour 2 from the first image must
    // remain.
    EXPECT_EQ(PixelAt(frame.bitmap, 1, 0), Bgra(2)); // the earlier frame stays visible

    // After a comment, the image is not the first member: the background stays opaque.
    std::vector<uint8_t> g = Header(2, 1, 2, 1);
    g.insert(g.end(), {0x21, 0xFE, 1, 'x', 0});
    Transparency(g, 3);
    Image(g, 0, 0, 2, 1, {3, 2});
    g.push_back(0x3B);
    ASSERT_EQ(gif.Load(g), 1);
    // The members are listed again because the vector above belongs to the file that this load
    // replaced.
    ASSERT_EQ(GIF_RenderImage(gif.gif, gif.Images()[0], frame.bitmap), 1);
    EXPECT_EQ(PixelAt(frame.bitmap, 0, 0), Bgra(1));
}

TEST(GIF, CompositionFailures)
{
    LogCapture log;
    Frame frame;
    // Neither the header nor the image carries a colour table. Loading still succeeds, since the
    // missing table matters only once a frame is drawn.
    std::vector<uint8_t> noTable = Header(2, 1, 0);
    Image(noTable, 0, 0, 2, 1, {0, 1});
    noTable.push_back(0x3B);
    Loaded gif;
    ASSERT_EQ(gif.Load(noTable), 1);
    EXPECT_EQ(GIF_RenderImage(gif.gif, gif.Images()[0], frame.bitmap), 0);
    EXPECT_EQ(LogCapture::Text(), "GIF file does not contain Global Color Table\n");

    // The log is emptied between the cases so that each comparison sees exactly one message.
    LogCapture::Text().clear();
    // Background index 5 with a table of two entries; this too is found when drawing, not when
    // loading.
    std::vector<uint8_t> background = Header(2, 1, 1, 5);
    Image(background, 0, 0, 2, 1, {0, 1});
    background.push_back(0x3B);
    ASSERT_EQ(gif.Load(background), 1);
    EXPECT_EQ(GIF_RenderImage(gif.gif, gif.Images()[0], frame.bitmap), 0);
    EXPECT_EQ(LogCapture::Text(), "Invalid BackgroundColorIndex (5), GlobalColorTableSize (2)\n");

    LogCapture::Text().clear();
    std::vector<uint8_t> index = Header(2, 1, 1);
    // Index 3 fits the 2-bit minimum code size but not the table of two colours, so the decoder
    // accepts it and the drawing refuses it.
    Image(index, 0, 0, 2, 1, {1, 3});
    index.push_back(0x3B);
    ASSERT_EQ(gif.Load(index), 1);
    EXPECT_EQ(GIF_RenderImage(gif.gif, gif.Images()[0], frame.bitmap), 0);
    EXPECT_EQ(LogCapture::Text(), "Invalid Color Index (3), Color Table Size (2)\n");
    EXPECT_EQ(PixelAt(frame.bitmap, 0, 0), Bgra(1)); // drawn before the bad index
}

TEST(GIF, FramesFromThePreviousOneStopLikeARedraw)
{
    // Image 1 holds a bad index: both ways stop there with the same pixels.
    std::vector<uint8_t> f = Header(3, 1, 1);
    Image(f, 0, 0, 3, 1, {0, 0, 0});
    Image(f, 0, 0, 3, 1, {1, 3, 1});
    // This image would paint the last pixel with colour 1, so that pixel shows whether drawing
    // went on past the bad image.
    Image(f, 2, 0, 1, 1, {1});
    f.push_back(0x3B);
    Loaded gif;
    ASSERT_EQ(gif.Load(f), 1);
    std::vector<GIFMemberStruct *> images = gif.Images();
    Frame redraw, running;
    LogCapture log;
    // Drawing frame by frame builds on what the bitmap already holds, so the images go into the
    // same bitmap in order, starting with the first.
    ASSERT_EQ(GIF_RenderNextImage(gif.gif, images[0], running.bitmap), 1);
    EXPECT_EQ(GIF_RenderNextImage(gif.gif, images[1], running.bitmap), 0);
    EXPECT_EQ(GIF_RenderImage(gif.gif, images[1], redraw.bitmap), 0);
    EXPECT_EQ(std::memcmp(redraw.bitmap->pixels, running.bitmap->pixels, 3 * 4), 0);
    EXPECT_EQ(PixelAt(running.bitmap, 0, 0), Bgra(1));
    // Index 3 stopped the drawing here, so the pixel keeps colour 0 from the first image.
    EXPECT_EQ(PixelAt(running.bitmap, 1, 0), Bgra(0));
    // A redraw of a later frame stops at the same image.
    EXPECT_EQ(GIF_RenderImage(gif.gif, images[2], redraw.bitmap), 0);
    // Colour 0 shows that neither the rest of the bad image nor the image after it was painted.
    EXPECT_EQ(PixelAt(redraw.bitmap, 2, 0), Bgra(0));
}

// ---- Reference decoders ------------------------------------------------------------------

const char kMakeFixtures[] = R"PY(
import os, random, sys
from PIL import Image
out = sys.argv[1]
def palette(r, n):
    p = [r.randrange(256) for _ in range(3 * n)]
    p[0:3] = [255, 0, 0]  # never a grey ramp, which Pillow would open as L
    return p
def noise(name, w, h, bits, interlace, seed):
    r = random.Random(seed)
    n = 1 << bits
    im = Image.new('P', (w, h))
    im.putpalette(palette(r, n))
    im.putdata([r.randrange(n) for _ in range(w * h)])
    im.save(os.path.join(out, name + '.gif'), interlace=interlace, optimize=False)
    # The same noise as an RGB picture for the other encoders.
    im.convert('RGB').save(os.path.join(out, name + '.ppm'))
for bits in range(1, 9):
    noise('pillow-bits%d' % bits, 37, 23, bits, 0, bits)
noise('pillow-1x1', 1, 1, 1, 0, 11)
noise('pillow-1x5', 1, 5, 2, 0, 12)
noise('pillow-interlaced', 19, 37, 3, 1, 13)
noise('pillow-interlaced-tall', 3, 41, 8, 1, 14)
noise('pillow-noise256', 160, 120, 8, 0, 15)
noise('pillow-noise16', 200, 100, 4, 1, 16)
# Animations: the first image covers the screen, later ones are smaller patches.
for disposal in (0, 1):
    r = random.Random(20 + disposal)
    frames = []
    base = Image.new('P', (24, 16))
    pal = palette(r, 16)
    base.putpalette(pal)
    base.putdata([r.randrange(16) for _ in range(24 * 16)])
    for i in range(4):
        f = base.copy()
        for y in range(3 + i, 9 + i):
            for x in range(2 * i, 2 * i + 7):
                f.putpixel((x, y), (i * 5 + x + y) % 16)
        frames.append(f)
        base = f
    frames[0].save(os.path.join(out, 'anim%d.gif' % disposal), save_all=True, append_images=frames[1:],
                   disposal=disposal, duration=50, loop=0)
)PY";

// Writes the raw palette indices of each file next to it with the suffix .idx. The mode check
// matters because a greyscale image would yield grey levels, not indices.
const char kIndexRasters[] = R"PY(
import sys
from PIL import Image
for path in sys.argv[1:]:
    im = Image.open(path)
    assert im.mode == 'P', (path, im.mode)
    open(path + '.idx', 'wb').write(im.tobytes())
)PY";

// Compares against external tools. Skipping in SetUp keeps the test body from running, so a
// machine without the tools reports a skip, not a failure.
class GIFReference : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Have({"/usr/bin/python3", "/usr/bin/convert", "/usr/bin/pamtogif", "/usr/bin/giftool"}))
            GTEST_SKIP() << "reference tools missing (tools/setup.sh installs them)";
    }
    // Each test has its own fixture object and therefore its own directory, which is why both
    // tests generate the files again.
    ScratchDir dir;
};

TEST_F(GIFReference, IndexRastersEqualPillowOverFourEncoders)
{
    WriteFile(dir / "make.py", std::string(kMakeFixtures));
    WriteFile(dir / "index.py", std::string(kIndexRasters));
    ASSERT_TRUE(RunCommand("/usr/bin/python3 " + dir / "make.py" + " " + dir.str()));
    std::vector<std::string> files;
    // These names must match those the Python script saves. They cover 1 to 8 bits per pixel,
    // one-pixel sizes, interlacing and noise large enough to fill the code table.
    for (const char *name : {"pillow-bits1", "pillow-bits2", "pillow-bits3", "pillow-bits4", "pillow-bits5",
                             "pillow-bits6", "pillow-bits7", "pillow-bits8", "pillow-1x1", "pillow-1x5",
                             "pillow-interlaced", "pillow-interlaced-tall", "pillow-noise256", "pillow-noise16"})
        files.push_back(dir / (std::string(name) + ".gif"));
    // The table-filling noise through the other encoders.
    for (const char *name : {"pillow-noise256", "pillow-noise16", "pillow-bits3", "pillow-interlaced"}) {
        std::string ppm = dir / (std::string(name) + ".ppm");
        std::string base = dir / name;
        ASSERT_TRUE(RunCommand("/usr/bin/convert " + ppm + " " + base + "-magick.gif"));
        ASSERT_TRUE(RunCommand("/usr/bin/pamtogif " + ppm + " > " + base + "-netpbm.gif 2>/dev/null"));
        // The first two tools encode the RGB picture anew, while giftool reads and rewrites
        // Pillow's own GIF.
        ASSERT_TRUE(RunCommand("/usr/bin/giftool < " + base + ".gif > " + base + "-giflib.gif"));
        for (const char *encoder : {"-magick.gif", "-netpbm.gif", "-giflib.gif"})
            files.push_back(base + encoder);
    }
    std::string list;
    for (const std::string &f : files)
        list += " " + f;
    // One Python process handles the whole list and leaves an .idx file beside every GIF.
    ASSERT_TRUE(RunCommand("/usr/bin/python3 " + dir / "index.py" + list));
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        std::vector<uint8_t> bytes = ReadFile(file);
        std::vector<uint8_t> expected = ReadFile(file + ".idx");
        Loaded gif;
        ASSERT_EQ(gif.Load(bytes), 1);
        GIFMemberStruct *image = gif.Images().at(0);
        // The sizes must agree before memcmp, which reads expected.size() bytes from both. Pillow
        // returns rows from top to bottom, so interlaced images must already be in display order.
        ASSERT_EQ(size_t(image->width) * image->height, expected.size());
        EXPECT_EQ(std::memcmp(image->pixels, expected.data(), expected.size()), 0);
    }
}

TEST_F(GIFReference, FramesEqualImageMagickCoalesced)
{
    WriteFile(dir / "make.py", std::string(kMakeFixtures));
    ASSERT_TRUE(RunCommand("/usr/bin/python3 " + dir / "make.py" + " " + dir.str()));
    for (const char *name : {"anim0.gif", "anim1.gif"}) {
        SCOPED_TRACE(name);
        std::string path = dir / name;
        // Coalescing turns each patch into a full-screen frame, and the rgb: output is all frames
        // in a row, 3 bytes per pixel without a header.
        ASSERT_TRUE(RunCommand("/usr/bin/convert " + path + " -coalesce -depth 8 rgb:" + path + ".rgb"));
        std::vector<uint8_t> expected = ReadFile(path + ".rgb");
        Loaded gif;
        ASSERT_EQ(gif.Load(ReadFile(path)), 1);
        std::vector<GIFMemberStruct *> images = gif.Images();
        ASSERT_EQ(images.size(), 4u);
        // Four frames of 24 by 16 with 3 bytes each make 4608 bytes; the pixel offsets below rely
        // on this size.
        ASSERT_EQ(expected.size(), 4u * 24 * 16 * 3);
        // The first bitmap is redrawn from scratch for each image, while the second carries the
        // previous frame forward and so must not be touched in between.
        Frame frame, running;
        for (size_t i = 0; i < images.size(); i++) {
            ASSERT_EQ(GIF_RenderImage(gif.gif, images[i], frame.bitmap), 1);
            // Frame by frame from the previous one: the same pixels.
            ASSERT_EQ(GIF_RenderNextImage(gif.gif, images[i], running.bitmap), 1);
            EXPECT_EQ(std::memcmp(frame.bitmap->pixels, running.bitmap->pixels, 24 * 16 * 4), 0);
            // Mismatches are counted so that a wrong frame gives one failure with its number, not
            // one for each pixel.
            int mismatches = 0;
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 24; x++) {
                    // Frames are stacked as further rows of 24 pixels. Pixel (3, 2) of frame 1 is
                    // at ((16 + 2) * 24 + 3) * 3 = 1305.
                    const uint8_t *rgb = &expected[((i * 16 + size_t(y)) * 24 + size_t(x)) * 3];
                    // The raster is R, G, B and the bitmap B, G, R, A. Alpha must be 255
                    // everywhere, since the first image covers the whole screen.
                    std::vector<uint8_t> want{rgb[2], rgb[1], rgb[0], 255};
                    mismatches += PixelAt(frame.bitmap, x, y) != want;
                }
            EXPECT_EQ(mismatches, 0) << "frame " << i;
        }
    }
}

} // namespace
