// Icon files: a small writer of our own makes 1/4/8/24/32-bit entries with masks,
// Pillow reads the same files as the reference; refusals with their lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/image_tools.h"
#include "support/log_capture.h"
#include "ui/bitmap.h"
#include "ui/icon.h"

namespace {

using namespace image_tools;

// Describes one image for the writer. bits goes into the image header and directoryBits into the
// directory, so the two may disagree, as in the 24x24 entry with 8 and 0, whose depth is still
// expected to be 8.
struct EntrySpec {
    int width, height, bits;
    int directoryBits;  // as stored in the directory (often 0)
    // With 0 the palette gets its full 1 << bits colours; another value is also the number of
    // palette entries written.
    int colorsUsed = 0; // biClrUsed
};

// Decides which pixels are transparent, for the writer and the mask check alike, so a change here
// moves both. Neither pattern repeats every 8 columns, so a mask row read from the wrong byte
// shows up.
bool Masked(const EntrySpec &e, int x, int y)
{
    return e.bits == 32 ? (x + y) % 5 == 0 : (2 * x + y) % 7 == 0;
}

// Low byte first; bits above the lower 16 are dropped by the casts.
void Put16(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void Put32(std::vector<uint8_t> &out, uint32_t v)
{
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// The image of one entry: header, palette, colour rows bottom-up, mask rows.
std::vector<uint8_t> EntryImage(const EntrySpec &e)
{
    std::vector<uint8_t> out;
    Put32(out, 40);
    Put32(out, uint32_t(e.width));
    // The header's height counts colour rows and mask rows together, hence twice the entry's
    // height.
    Put32(out, uint32_t(2 * e.height));
    Put16(out, 1);
    Put16(out, uint32_t(e.bits));
    // Six 32-bit fields complete the 40 bytes announced as the header size; the fifth is the
    // colour count.
    for (int i = 0; i < 6; i++)
        Put32(out, i == 4 ? uint32_t(e.colorsUsed) : 0);
    int paletteCount = e.bits <= 8 ? (e.colorsUsed ? e.colorsUsed : 1 << e.bits) : 0;
    for (int i = 0; i < paletteCount; i++)
        out.insert(out.end(), {uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 3 + 1), 0});
    // Rounds a row up to whole 32-bit words: 7 pixels of 4 bits are 28 bits and take 4 bytes.
    auto rowBytes = [](int bits, int width) { return size_t((bits * width + 31) / 32 * 4); };
    for (int y = e.height - 1; y >= 0; y--) {
        std::vector<uint8_t> row(rowBytes(e.bits, e.width));
        for (int x = 0; x < e.width; x++) {
            if (e.bits <= 8) {
                // The modulo keeps the index inside a shortened palette too: with 11 colours it
                // runs from 0 to 10.
                int index = (x * 3 + y * 5) % paletteCount;
                int bit = x * e.bits;
                // The leftmost pixel takes the highest bits: at 4 bits, x = 0 shifts by 4 and x =
                // 1 by 0, both into byte 0.
                row[size_t(bit / 8)] |= uint8_t(index << (8 - e.bits - bit % 8));
            } else {
                uint8_t *p = &row[size_t(x * e.bits / 8)];
                bool hole = e.bits == 32 && Masked(e, x, y);
                p[0] = hole ? 0 : uint8_t(x * 7);
                p[1] = hole ? 0 : uint8_t(y * 9);
                p[2] = hole ? 0 : uint8_t((x + y) * 3);
                // Alpha runs from 1 to 255 outside the holes, so alpha 0 and the mask mark the
                // same pixels.
                if (e.bits == 32)
                    p[3] = hole ? 0 : uint8_t(1 + (x * y * 13) % 255);
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    for (int y = e.height - 1; y >= 0; y--) {
        std::vector<uint8_t> row(rowBytes(1, e.width));
        for (int x = 0; x < e.width; x++)
            if (Masked(e, x, y))
                row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

std::vector<uint8_t> IconFile(const std::vector<EntrySpec> &entries, int type = 1)
{
    std::vector<uint8_t> out;
    Put16(out, 0);
    Put16(out, uint32_t(type));
    Put16(out, uint32_t(entries.size()));
    std::vector<std::vector<uint8_t>> images;
    // The images follow the 6-byte header and 16 bytes per entry, so a file with one entry has its
    // image at 22.
    uint32_t offset = uint32_t(6 + 16 * entries.size());
    for (const EntrySpec &e : entries) {
        images.push_back(EntryImage(e));
        out.push_back(uint8_t(e.width & 0xFF)); // 256 is stored as 0
        out.push_back(uint8_t(e.height & 0xFF));
        // 256 colours do not fit into a byte, so 8-bit entries store 0 like the deeper ones.
        out.push_back(uint8_t(e.bits <= 8 && e.bits < 8 ? (1 << e.bits) : 0));
        out.push_back(0);
        Put16(out, 1);
        Put16(out, uint32_t(e.directoryBits));
        Put32(out, uint32_t(images.back().size()));
        Put32(out, offset);
        offset += uint32_t(images.back().size());
    }
    // Must keep the order in which the offsets were added up.
    for (const auto &image : images)
        out.insert(out.end(), image.begin(), image.end());
    return out;
}

struct Loaded {
    IconStruct *icon = nullptr;
    Loaded() { Icon_Create(&icon); }
    ~Loaded() { Icon_Destroy(&icon); }
    int Load(const std::vector<uint8_t> &bytes) { return Icon_LoadBuffer(icon, bytes.data(), int32_t(bytes.size())); }
    // Collects the entries in the order the icon hands them out; the tests match them to their
    // specs by index.
    std::vector<IconEntryStruct *> Entries()
    {
        std::vector<IconEntryStruct *> all;
        IconEntryStruct *e = nullptr;
        for (int more = Icon_GetFirstEntry(icon, &e); more; more = Icon_GetNextEntry(icon, &e))
            all.push_back(e);
        return all;
    }
};

// Besides the depths, these cover a size that is not square (20x13), a directory without a bit
// count, a palette of 11 colours with odd width, and 256 pixels stored as 0.
const std::vector<EntrySpec> kEntries = {
    {16, 16, 1, 1},  {16, 16, 4, 4},   {32, 32, 8, 8},  {24, 24, 24, 24}, {20, 13, 32, 32},
    {24, 24, 8, 0},  {7, 5, 4, 0, 11}, {256, 256, 8, 8},
};

TEST(Icon, EntriesMatchPillow)
{
    if (!Have({"/usr/bin/python3"}))
        GTEST_SKIP() << "python3 with Pillow missing";
    ScratchDir dir;
    std::vector<uint8_t> bytes = IconFile(kEntries);
    WriteFile(dir / "test.ico", bytes);
    // Names each output after the entry's offset, so the images are matched whatever order the
    // script visits them in. With eight entries the first lies at 6 + 8 * 16 = 134 and becomes
    // test.ico.134.rgba.
    WriteFile(dir / "read.py", std::string(R"PY(
import sys
from PIL import IcoImagePlugin
ico = IcoImagePlugin.IcoFile(open(sys.argv[1], 'rb'))
for i in range(len(ico.entry)):
    im = ico.frame(i).convert('RGBA')
    open('%s.%d.rgba' % (sys.argv[1], ico.entry[i]['offset']), 'wb').write(im.tobytes())
)PY"));
    ASSERT_TRUE(RunCommand("/usr/bin/python3 " + dir / "read.py" + " " + dir / "test.ico"));
    Loaded icon;
    ASSERT_EQ(icon.Load(bytes), 1);
    std::vector<IconEntryStruct *> entries = icon.Entries();
    ASSERT_EQ(entries.size(), kEntries.size());
    BitmapStruct *bitmap = nullptr;
    Bitmap_Create(&bitmap);
    for (size_t i = 0; i < entries.size(); i++) {
        const EntrySpec &spec = kEntries[i];
        SCOPED_TRACE("entry " + std::to_string(i) + ": " + std::to_string(spec.bits) + " bits");
        int32_t w = 0, h = 0, depth = 0;
        Icon_GetEntrySize(icon.icon, entries[i], &w, &h, &depth);
        EXPECT_EQ(w, spec.width);
        EXPECT_EQ(h, spec.height);
        EXPECT_EQ(depth, spec.bits);
        // The same bitmap takes every entry in turn, so it must adapt to larger and smaller sizes.
        ASSERT_EQ(Icon_CreateImage(icon.icon, entries[i], bitmap), 1);
        std::vector<uint8_t> expected = ReadFile(dir / ("test.ico." + std::to_string(entries[i]->offset) + ".rgba"));
        ASSERT_EQ(expected.size(), size_t(w) * size_t(h) * 4);
        // Counted rather than checked pixel by pixel, so a wrong image gives one failure instead
        // of thousands.
        int mismatches = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                uint8_t *p = nullptr;
                Bitmap_GetPixelAddress(bitmap, x, y, &p);
                // Pillow's bytes are red, green, blue, alpha, top row first; the bitmap holds blue
                // first, hence the crossed indices below.
                const uint8_t *rgba = &expected[(size_t(y) * size_t(w) + size_t(x)) * 4];
                // Transparent pixels are (0, 0, 0, 0) here; Pillow keeps their colour.
                if (rgba[3] == 0)
                    mismatches += p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 0;
                else
                    mismatches += p[0] != rgba[2] || p[1] != rgba[1] || p[2] != rgba[0] || p[3] != rgba[3];
            }
        EXPECT_EQ(mismatches, 0);
    }
    Bitmap_Destroy(&bitmap);
}

TEST(Icon, MaskRowsArePaddedWithoutDrift)
{
    // 24 pixels of mask are 3 bytes, padded to 4 per row: the last column is masked.
    EntrySpec spec{24, 24, 24, 24};
    std::vector<uint8_t> bytes = IconFile({spec});
    Loaded icon;
    ASSERT_EQ(icon.Load(bytes), 1);
    IconEntryStruct *entry = icon.Entries().at(0);
    for (int y = 0; y < 24; y++)
        for (int x = 0; x < 24; x++)
            ASSERT_EQ(entry->mask[y * 24 + x] != 0, Masked(spec, x, y)) << x << "," << y;
}

TEST(Icon, RefusesBadFilesWithOneLine)
{
    // 318 bytes: 22 of header and directory, then 296 of image (40 header, 64 palette, 128 colour
    // rows, 64 mask rows). In the directory entry the byte count is at 14 and the offset at 18.
    std::vector<uint8_t> good = IconFile({{16, 16, 4, 4}});
    std::vector<uint8_t> cursor = IconFile({{16, 16, 4, 4}}, 2);
    std::vector<uint8_t> pastEnd = good;
    // These are the two low bytes of the offset, which becomes 32767 as in the expected line.
    pastEnd[18] = 0xFF, pastEnd[19] = 0x7F; // offset 0x7FFF0016
    std::vector<uint8_t> wraps = good;
    // In 32 bits 22 + 0xFFFFFFF0 wraps to 6, which would pass a plain comparison of the sum with
    // the file size.
    wraps[14] = 0xF0, wraps[15] = wraps[16] = wraps[17] = 0xFF; // byte count 0xFFFFFFF0
    std::vector<uint8_t> longer = good;
    longer[14] += 1; // one byte more than the file holds
    std::vector<uint8_t> png = good;
    const uint8_t signature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // Overwrites the header size; the first four signature bytes read low byte first are
    // 1196314761.
    std::copy(std::begin(signature), std::end(signature), png.begin() + 22);
    std::vector<uint8_t> sixteen = IconFile({{16, 16, 4, 4}});
    // Offset 14 in the image header is the low byte of its bit count.
    sixteen[22 + 14] = 16;
    std::vector<uint8_t> three = IconFile({{16, 16, 4, 4}});
    three[22 + 14] = 3;
    std::vector<uint8_t> shortImage = IconFile({{16, 16, 4, 4}});
    // File and byte count shrink together, so the entry still ends at the file's end (22 + 292 =
    // 314) and just the image itself is too short.
    shortImage.resize(shortImage.size() - 4);
    shortImage[14] -= 4;
    std::vector<uint8_t> directory = good;
    // One entry needs 6 + 16 = 22 bytes.
    directory.resize(20);
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *line;
    };
    const Case cases[] = {
        {"cursor type", cursor, "File does not appear to be an icon file [2 != 1]\n"},
        {"offset past the end", pastEnd, "Icon member past boundary (32767 > 318)\n"},
        {"byte count wraps", wraps, "Icon member runs past boundary (4294967280 bytes at 22, file of 318)\n"},
        {"byte count one past", longer, "Icon member runs past boundary (297 bytes at 22, file of 318)\n"},
        {"PNG entry", png, "File bitmap field appears corrupt [1196314761 != 40]\n"},
        {"16 bits", sixteen, "Icon bit count not supported (16)\n"},
        {"3 bits", three, "Icon bit count not supported (3)\n"},
        {"bitmaps cut short", shortImage, "Icon member too short (292 < 296)\n"},
        {"directory cut short", directory, "Icon directory past boundary (22 > 20)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Loaded icon;
        // Has to exist before Load to catch its output. The whole text is compared, so a second
        // line would fail the case too.
        LogCapture log;
        EXPECT_EQ(icon.Load(c.bytes), 0);
        EXPECT_EQ(LogCapture::Text(), c.line);
    }
}

} // namespace
