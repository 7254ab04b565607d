// Progress: the level table, the setters' range rules and repaints, and the
// composed bar of a 256 x 1 grey gradient (every flow value once) compared byte
// for byte with values worked out by hand from the blend rules.
#include <gtest/gtest.h>

#include <tuple>

#include "support/control_skin.h"
#include "ui/bprogress.h"

namespace {

using namespace control_skin;

TEST(ProgressLevel, MinimumFirstThenMaximumThenRoundedShare)
{
    const std::tuple<int32_t, int32_t, int32_t, int> cases[] = {
        {0, 100, 50, 128},  // trunc(127.5 + 0.5)
        {0, 100, 0, 0},     {0, 100, 100, 255}, {5, 5, 5, 0}, // min = max: 0
        {0, 255, 100, 100}, {0, 1000, 1, 0},    {0, 1000, 2, 1},
        {-10, 10, 0, 128},  {INT32_MIN, INT32_MAX, 0, 128},  // a range past 2^31 in 64 bits
        {INT32_MIN, INT32_MAX, INT32_MAX - 1, 255},
    };
    for (auto [minimum, maximum, value, level] : cases)
        EXPECT_EQ(Progress_Level(minimum, maximum, value), level) << minimum << " " << maximum << " " << value;
}

class ProgressTest : public ControlSkinTest {
protected:
    ControlStruct *bar = nullptr;
    void SetUp() override
    {
        ControlSkinTest::SetUp();
        ASSERT_EQ(Progress_Register(skin), 1);
        files["empty.bmp"] = Text(Solid(256, 1, 0x000000));
        files["full.bmp"] = Text(Solid(256, 1, 0xFFFFFF));
        files["edge.bmp"] = Text(Solid(256, 1, 0xFF0000));
        files["small.bmp"] = Text(Solid(2, 1, 0xFF0000));
        files["flow.bmp"] = Text(test_font::Bmp24(256, 1, [](int x, int) { return uint32_t(x) * 0x010101u; }));
        LoadDialogs("<Object Name=\"Bar\" Type=\"Progress\"><Width>256</Width><Height>1</Height>"
                    "<MaxValue>255</MaxValue><EmptyImage>empty.bmp</EmptyImage><FullImage>full.bmp</FullImage>"
                    "<FlowImage>flow.bmp</FlowImage><Visible>True</Visible></Object>");
        bar = Build("Bar");
        ASSERT_NE(bar, nullptr);
    }
    void SetValue(const char *name, int32_t value) { Set(bar, name, Property_SetInt32, value); }
    void SetWindow(const char *name, uint8_t value) { Set(bar, name, Property_SetUInt8, value); }
};

const uint32_t White = 0xFFFFFFFF, Black = 0xFF000000, Red = 0xFFFF0000;
uint32_t Grey(uint32_t v)
{
    return 0xFF000000u | v * 0x010101u;
}
uint32_t RedTo(uint32_t gb) // Edge and Full mixed: red stays 255, green and blue carry the Full share
{
    return 0xFFFF0000u | gb * 0x0101u;
}

} // namespace

TEST_F(ProgressTest, TheRangeSettersClampAndRepaintOnlyWhenTheLevelChanges)
{
    SetValue("Value", 300);
    EXPECT_EQ(GetInt32(bar, "Value"), 255);
    Tick();
    uint64_t presents = Presents(bar);
    SetValue("Value", 400); // clamped to the value it has: nothing to repaint
    Tick();
    EXPECT_EQ(Presents(bar), presents);
    SetValue("MinValue", 500); // above the maximum: both follow
    EXPECT_EQ(GetInt32(bar, "MaxValue"), 500);
    EXPECT_EQ(GetInt32(bar, "Value"), 500);
    SetValue("MaxValue", -3); // below the minimum: the minimum and the value follow
    EXPECT_EQ(GetInt32(bar, "MinValue"), -3);
    EXPECT_EQ(GetInt32(bar, "Value"), -3);
}

TEST_F(ProgressTest, WithoutAnEdgeFlowValuesUpToTheLevelShowFullThenTheAlphaWindowFadesToEmpty)
{
    SetValue("Value", 100);
    SetWindow("AlphaWindow", 3);
    Set(bar, "Visible", Property_SetBoolean, 0);
    Set(bar, "Visible", Property_SetBoolean, 1);
    Tick();
    std::vector<uint32_t> picture = Picture(bar);
    ASSERT_EQ(picture.size(), 256u);
    for (int x = 0; x <= 100; x++)
        EXPECT_EQ(picture[x], White) << x;
    // t = (f - 100) * 255 div 4 = 63, 127, 191: Empty weighted t, Full 255 - t.
    EXPECT_EQ(picture[101], Grey(192));
    EXPECT_EQ(picture[102], Grey(128));
    EXPECT_EQ(picture[103], Grey(64));
    for (int x = 104; x < 256; x++)
        EXPECT_EQ(picture[x], Black) << x;
}

TEST_F(ProgressTest, AnEdgeBandSitsAtTheFrontSoftenedOnBothSides)
{
    SetString(bar, "EdgeImage", "edge.bmp");
    SetValue("Value", 100);
    SetWindow("EdgeWidth", 3);  // odd: lo = 98, hi = 101
    SetWindow("EdgeWindow", 2); // loW = 96, hiW = 103
    SetWindow("AlphaWindow", 3); // top = 106
    Control_Invalidate(bar, nullptr);
    Tick();
    std::vector<uint32_t> picture = Picture(bar);
    ASSERT_EQ(picture.size(), 256u);
    std::vector<uint32_t> expected(256, Black);
    for (int x = 0; x <= 96; x++)
        expected[x] = White;
    expected[97] = RedTo(85); // t = (98 - 97) * 255 div 3
    expected[98] = Red;       // t = 0: all Edge
    expected[99] = expected[100] = expected[101] = Red;
    expected[102] = RedTo(85);  // t = (102 - 101) * 255 div 3
    expected[103] = RedTo(170);
    expected[104] = Grey(192); // t = (f - 103) * 255 div 4
    expected[105] = Grey(128);
    expected[106] = Grey(64);
    EXPECT_EQ(picture, expected);
    // At the ends of the scale the thresholds clamp to 0..255.
    SetValue("Value", 255);
    Tick();
    picture = Picture(bar);
    // lo 253, hi 255 (clamped), loW 251.
    EXPECT_EQ(picture[251], White);
    EXPECT_EQ(picture[252], RedTo(85));
    EXPECT_EQ(picture[253], Red);
    EXPECT_EQ(picture[255], Red);
    SetValue("Value", 0);
    Tick();
    picture = Picture(bar);
    // lo clamps to 0, hi 1: flow 0 stays Full.
    EXPECT_EQ(picture[0], White);
    EXPECT_EQ(picture[1], Red);
    EXPECT_EQ(picture[2], RedTo(85));
}

TEST_F(ProgressTest, AnEdgeOfAnotherSizeIsIgnoredAndMismatchedBaseImagesPaintWhite)
{
    SetString(bar, "EdgeImage", "small.bmp");
    SetValue("Value", 100);
    SetWindow("EdgeWidth", 9);
    Control_Invalidate(bar, nullptr);
    Tick();
    std::vector<uint32_t> picture = Picture(bar);
    EXPECT_EQ(picture[100], White);
    EXPECT_EQ(picture[101], Black);
    SetString(bar, "FullImage", "small.bmp");
    Tick();
    picture = Picture(bar);
    EXPECT_EQ(picture[0], White);
    EXPECT_EQ(picture[200], White);
}
