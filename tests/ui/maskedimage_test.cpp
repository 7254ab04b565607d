// Masked images: the decoder chosen by the name's ending, a mask's grey level as
// the picture's opacity, the load flags, and the failures with their lines. The
// files come from a skin whose load callback serves them from memory.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "support/control_host.h"
#include "support/image_tools.h"
#include "support/log_capture.h"
#include "support/skin_files.h"
#include "support/test_font.h"
#include "ui/bitmap.h"
#include "ui/maskedimage.h"
#include "ui/property.h"
#include "ui/skin.h"

namespace {

using namespace image_tools;

using control_skin::Bmp32;

// Serves image files to a skin from the files map. The skin's callback receives the fixture itself
// as its handle, so adding a map entry is all a test needs to make a name loadable, and asked
// records the names requested.
class MaskedImageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The installed clock is removed in TearDown, after the image and skin have been
        // destroyed.
        ASSERT_EQ(PlatformTest_ClockInstall(-1), 1);
        Skin_Create(&skin);
        Skin_SetLoadCallback(skin, Load, this);
        MaskedImage_Create(&image);
    }
    void TearDown() override
    {
        MaskedImage_Destroy(&image);
        Skin_Destroy(&skin);
        PlatformTest_ClockRemove();
    }
    static int Load(SkinStruct *, void *handle, const char *name, void *buffer, int32_t *size)
    {
        auto *t = static_cast<MaskedImageTest *>(handle);
        return SkinFiles_Load(t->files, &t->asked, name, buffer, size);
    }
    // Sets both names through one string cell. An empty mask name means that no mask is applied,
    // as the tests with a single picture rely on.
    void Names(const char *picture, const char *mask)
    {
        PropertyStruct *value = nullptr;
        Property_Create(&value);
        Property_SetString(value, picture);
        MaskedImage_SetImageName(image, value);
        Property_SetString(value, mask);
        MaskedImage_SetMaskName(image, value);
        Property_Free(&value);
    }
    // Returns the four bytes in memory order: blue, green, red, alpha. The address is used
    // unchecked, so x and y must lie inside the bitmap.
    std::vector<uint8_t> PixelAt(BitmapStruct *bitmap, int x, int y)
    {
        uint8_t *p = nullptr;
        Bitmap_GetPixelAddress(bitmap, x, y, &p);
        return {p[0], p[1], p[2], p[3]};
    }
    SkinStruct *skin = nullptr;
    MaskedImageStruct *image = nullptr;
    std::map<std::string, std::vector<uint8_t>> files;
    std::vector<std::string> asked;
};

TEST_F(MaskedImageTest, JpegWithAGifMaskTakesTheMasksGreyAsAlpha)
{
    if (!Have({"/usr/bin/python3", "/usr/bin/cjpeg"}))
        GTEST_SKIP() << "Pillow or cjpeg missing";
    ScratchDir dir;
    // The picture is one flat grey, so the position-dependent alpha checked below can come only
    // from the mask.
    WritePpm(dir / "p.ppm", 8, 4, std::vector<uint8_t>(8 * 4 * 3, 180));
    ASSERT_TRUE(RunCommand("/usr/bin/cjpeg -outfile " + dir / "p.jpg" + " " + dir / "p.ppm"));
    // The script writes two paletted masks, 8 and 7 pixels wide. Palette entry i is grey i * 36,
    // and a pixel's index is (x + y) % 8, so pixel (3, 2) has index 5 and grey 180.
    WriteFile(dir / "mask.py", std::string(R"PY(
import sys
from PIL import Image
for w in (8, 7):
    im = Image.new('P', (w, 4))
    im.putpalette(sum(([i * 36, i * 36, i * 36] for i in range(8)), []))
    im.putdata([(x + y) % 8 for y in range(4) for x in range(w)])
    im.save('%s/mask%d.gif' % (sys.argv[1], w))
)PY"));
    ASSERT_TRUE(RunCommand("/usr/bin/python3 " + dir / "mask.py" + " " + dir.str()));
    // The capital ending is deliberate: the name must still select the JPEG decoder.
    files["photo.JPG"] = ReadFile(dir / "p.jpg");
    files["mask.gif"] = ReadFile(dir / "mask8.gif");
    files["narrow.gif"] = ReadFile(dir / "mask7.gif");
    Names("photo.JPG", "mask.gif");
    BitmapStruct *bitmap = nullptr;
    // Flags of 0 apply the mask and leave the colours unmultiplied.
    ASSERT_EQ(MaskedImage_LoadFromSkin(image, skin, 0, &bitmap), 1);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 8; x++)
            EXPECT_EQ(PixelAt(bitmap, x, y)[3], ((x + y) % 8) * 36) << x << "," << y;

    // A mask one pixel narrower: no picture, and no line of its own.
    Names("photo.JPG", "narrow.gif");
    LogCapture log;
    EXPECT_EQ(MaskedImage_LoadFromSkin(image, skin, MASKEDIMAGE_PREMULTIPLY, &bitmap), 0);
    // bitmap still held the pointer from the first load, so null here shows that the failed load
    // wrote the output. The getter then shows that the image keeps no earlier picture either.
    EXPECT_EQ(bitmap, nullptr);
    MaskedImage_GetBitmap(image, &bitmap);
    EXPECT_EQ(bitmap, nullptr);
    EXPECT_EQ(LogCapture::Text(), "");
}

TEST_F(MaskedImageTest, FlagsLuminanceAndPremultiply)
{
    files["p.bmp"] = Bmp32(2, 1, {0x80326478u, 0xFF1E3C5Au}); // (120, 100, 50, 128), (90, 60, 30, 255)
    // The size mismatch would make the load fail if the mask were used, so success below depends
    // on the flag.
    files["m.bmp"] = test_font::WhiteSheet(3, 3);                // a mask of another size
    Names("p.bmp", "m.bmp");
    BitmapStruct *bitmap = nullptr;
    // The no-mask flag: the mask file is not even read.
    ASSERT_EQ(MaskedImage_LoadFromSkin(image, skin, MASKEDIMAGE_NOMASK | MASKEDIMAGE_PREMULTIPLY, &bitmap), 1);
    EXPECT_EQ(asked, (std::vector<std::string>{"p.bmp"}));
    // Premultiplying scales each colour by alpha / 255: 120 * 128 / 255 is about 60.2, giving 60,
    // and 100 and 50 become 50 and 25. The opaque pixel is unchanged.
    EXPECT_EQ(PixelAt(bitmap, 0, 0), (std::vector<uint8_t>{60, 50, 25, 128}));
    EXPECT_EQ(PixelAt(bitmap, 1, 0), (std::vector<uint8_t>{90, 60, 30, 255}));
    ASSERT_EQ(MaskedImage_LoadFromSkin(image, skin, MASKEDIMAGE_NOMASK | MASKEDIMAGE_LUMINANCETOALPHA, &bitmap), 1);
    // The luminance here fits the plain mean: (90 + 60 + 30) / 3 = 60. For the other pixel (120 +
    // 100 + 50) / 3 = 90, which is then scaled by its old alpha 128 to 45. The colours stay as
    // they were because premultiplying was not requested.
    EXPECT_EQ(PixelAt(bitmap, 1, 0), (std::vector<uint8_t>{90, 60, 30, 60}));
    EXPECT_EQ(PixelAt(bitmap, 0, 0)[3], 45); // mul255(90, 128)
}

TEST_F(MaskedImageTest, ChoosesTheDecoderByTheNamesEnding)
{
    std::vector<uint8_t> bmp = test_font::WhiteSheet(2, 2);
    // The unsupported names hold a valid bitmap, so their refusal shows that content is not
    // consulted. Broken names hold three bytes, the 3 at the end of their log lines, and the
    // absent name never enters the map.
    for (const char *name : {"photo.jpeg", "photo.png", "pic.BMP", "broken.jpg", "broken.gif", "broken.bmp", "absent.bmp"})
        if (std::strcmp(name, "absent.bmp") != 0)
            files[name] = std::string(name).rfind("broken", 0) == 0 ? std::vector<uint8_t>{1, 2, 3} : bmp;
    struct Case {
        const char *name;
        int result;
        const char *log;
    };
    // Only .jpg selects the JPEG decoder; .jpeg is unknown. The GIF stream message ends without a
    // newline, so the next message continues on its line. An empty name fails silently.
    const Case cases[] = {
        {"pic.BMP", 1, ""},
        {"photo.jpeg", 0, "Unknown graphic file format [photo.jpeg]\nFailed to load (photo.jpeg)\n"},
        {"photo.png", 0, "Unknown graphic file format [photo.png]\nFailed to load (photo.png)\n"},
        {"broken.jpg", 0, "Unable to locate StartOfImage\nFailed to decode jpg [broken.jpg]:3\nFailed to load (broken.jpg)\n"},
        {"broken.gif", 0, "Unexpected end of streamFailed to decode gif [broken.gif]:3\nFailed to load (broken.gif)\n"},
        {"broken.bmp", 0, "Failed to decode bitmap [broken.bmp]:3\nFailed to load (broken.bmp)\n"},
        {"absent.bmp", 0, "Unable to get size [absent.bmp]\nFailed to load (absent.bmp)\n"},
        {"", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Names(c.name, "");
        LogCapture log;
        BitmapStruct *bitmap = nullptr;
        EXPECT_EQ(MaskedImage_LoadFromSkin(image, skin, MASKEDIMAGE_PREMULTIPLY, &bitmap), c.result);
        EXPECT_EQ(LogCapture::Text(), c.log);
        EXPECT_EQ(bitmap != nullptr, c.result == 1);
    }
}

TEST_F(MaskedImageTest, GifWithACommentFirstRendersItsFirstImage)
{
    // Header of a 2 x 1 screen with a two-colour table, a comment, then the image.
    std::vector<uint8_t> gif{'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0, 10, 20, 30, 40, 50, 60};
    // The comment extension is one sub-block of two bytes closed by a 0. The decoder has to step
    // over it to reach the image.
    gif.insert(gif.end(), {0x21, 0xFE, 2, 'h', 'i', 0});
    // Codes are 3 bits wide and packed from the low bit: 0x44, 0x0A reads as 4 (clear), 0, 1, 5
    // (end).
    gif.insert(gif.end(), {0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0, 2, 2, 0x44, 0x0A, 0, 0x3B}); // codes clear, 0, 1, end
    files["c.gif"] = gif;
    Names("c.gif", "");
    BitmapStruct *bitmap = nullptr;
    ASSERT_EQ(MaskedImage_LoadFromSkin(image, skin, MASKEDIMAGE_PREMULTIPLY, &bitmap), 1);
    // The table stores red first and the bitmap blue first, so (10, 20, 30) appears reversed.
    // Without a transparent colour, alpha is 255.
    EXPECT_EQ(PixelAt(bitmap, 0, 0), (std::vector<uint8_t>{30, 20, 10, 255}));
    EXPECT_EQ(PixelAt(bitmap, 1, 0), (std::vector<uint8_t>{60, 50, 40, 255}));
}

} // namespace
