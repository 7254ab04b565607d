// ColorBox and ImageBox: their pictures on the headless display from small images
// whose every pixel is worked out by hand, AutoSize, and the white fill of an
// ImageBox without a picture.
#include <gtest/gtest.h>

#include "support/control_skin.h"
#include "ui/colorbox.h"
#include "ui/imagebox.h"

namespace {

using namespace control_skin;

class BoxTest : public ControlSkinTest {
protected:
    void SetUp() override
    {
        ControlSkinTest::SetUp();
        ASSERT_EQ(ColorBox_Register(skin), 1);
        ASSERT_EQ(ImageBox_Register(skin), 1);
        // Opaque red, half-covering green, nothing, opaque blue.
        files["i.bmp"] = Text(Bmp32(2, 2, {0xFFFF0000, 0x8000FF00, 0x00000000, 0xFF0000FF}));
    }
};

const uint32_t W = 0xFFFFFFFF;

} // namespace

TEST_F(BoxTest, AColorBoxFillsItsAreaAndAHalfAlphaColourLetsHalfThrough)
{
    LoadDialogs("<Object Name=\"Back\" Type=\"ColorBox\"><Width>4</Width><Height>2</Height>"
                "<Color>0xFF0000FF</Color><Visible>True</Visible>"
                "<Object Name=\"Half\" Type=\"ColorBox\"><WindowX>1</WindowX><Width>2</Width><Height>2</Height>"
                "<Color>0x80FF0000</Color><Visible>True</Visible></Object></Object>");
    ControlStruct *back = Build("Back");
    Tick();
    // Blue under red at 0x80: B 255 - 128, R 0 + 128, alpha stays 255.
    const uint32_t B = 0xFF0000FF, M = 0xFF80007F;
    EXPECT_EQ(Picture(back), (std::vector<uint32_t>{B, M, M, B, B, M, M, B}));
    // A new colour repaints the box.
    Set(Child(back), "Color", Property_SetUInt32, 0xFF00FF00u);
    Tick();
    EXPECT_EQ(Picture(back)[1], 0xFF00FF00u);
}

TEST_F(BoxTest, AnImageBoxShowsItsPremultipliedPictureAtTheCornerAndNothingElse)
{
    LoadDialogs("<Object Name=\"Box\" Type=\"ImageBox\"><Width>3</Width><Height>3</Height>"
                "<Image>i.bmp</Image><Visible>True</Visible></Object>"
                "<Object Name=\"Sized\" Type=\"ImageBox\"><Width>3</Width><Height>3</Height>"
                "<AutoSize>True</AutoSize><Image>i.bmp</Image><Visible>True</Visible></Object>");
    ControlStruct *box = Build("Box");
    Tick();
    EXPECT_EQ(Picture(box), (std::vector<uint32_t>{0xFFFF0000, 0x80008000, 0, 0, 0xFF0000FF, 0, 0, 0, 0}));
    EXPECT_EQ(GetString(box, "Image"), "i.bmp");
    ControlStruct *sized = Build("Sized");
    EXPECT_EQ(sized->width, 2);
    EXPECT_EQ(sized->height, 2);
}

TEST_F(BoxTest, AnImageBoxWithoutAPicturePaintsWhiteAndShrinksToNothingWithAutoSize)
{
    LoadDialogs("<Object Name=\"Missing\" Type=\"ImageBox\"><Width>2</Width><Height>1</Height>"
                "<Image>none.bmp</Image><Visible>True</Visible></Object>"
                "<Object Name=\"Empty\" Type=\"ImageBox\"><Width>2</Width><Height>1</Height>"
                "<AutoSize>True</AutoSize></Object>");
    ControlStruct *missing = Build("Missing");
    Tick();
    EXPECT_EQ(Picture(missing), (std::vector<uint32_t>{W, W}));
    ControlStruct *empty = Build("Empty");
    EXPECT_EQ(empty->width, 0);
    EXPECT_EQ(empty->height, 0);
}
