// SpeedGraph: values from the samples (current, highest, mean over the history), the
// scale kept or rescaled, clamped settings, and the picture with the newest sample
// at the right edge, on the headless display.
#include <gtest/gtest.h>

#include <vector>

#include "client/speedgraph.h"
#include "support/control_skin.h"
#include "ui/bitmap.h"

namespace {

using namespace control_skin;

class SpeedGraphTest : public ControlSkinTest {
  protected:
    ControlStruct *control = nullptr;
    SpeedGraphStruct *graph = nullptr;
    void SetUp() override
    {
        ControlSkinTest::SetUp();
        ASSERT_EQ(SpeedGraph_Register(skin), 1);
    }
    void Make(int width, int height, const std::string &extra = "")
    {
        LoadDialogs("<Object Name=\"Graph\" Type=\"SpeedGraph\"><Width>" + std::to_string(width) + "</Width><Height>" +
                    std::to_string(height) + "</Height>" + extra + "<Visible>True</Visible></Object>");
        control = Build("Graph");
        ASSERT_NE(control, nullptr);
        graph = static_cast<SpeedGraphStruct *>(control->data);
    }
    void Sample(double bit, double web, double average = 0)
    {
        SpeedGraph_AddSample(graph, {bit, average, web, 0});
    }
    double Float(const char *name)
    {
        PropertyStruct *value = nullptr;
        Property_Create(&value);
        Control_GetProperty(control, name, value);
        double number = 0;
        Property_GetFloat64(value, &number);
        Property_Free(&value);
        return number;
    }
};

TEST_F(SpeedGraphTest, ValuesFollowTheSamples)
{
    Make(10, 4);
    Sample(1024, 1024);
    EXPECT_DOUBLE_EQ(Float("Value"), 2.0);
    SpeedGraphTest::Set(control, "ArraySize", Property_SetInt32, 19); // a new length starts over
    SpeedGraphTest::Set(control, "ArraySize", Property_SetInt32, 20);
    for (int i = 0; i < 5; i++)
        Sample(512, 512);
    EXPECT_DOUBLE_EQ(Float("ValueAverage"), 0.25) << "unsampled entries count as 0";
    EXPECT_DOUBLE_EQ(Float("ValueMaximum"), 1.0);

    // A burst keeps the scale unless the graph rescales to its history.
    Sample(100 * 1024, 0);
    for (int i = 0; i < 20; i++)
        Sample(1024, 0);
    EXPECT_DOUBLE_EQ(Float("ValueMaximum"), 100.0);
    EXPECT_DOUBLE_EQ(Float("Value"), 1.0);
}

TEST_F(SpeedGraphTest, SettingsOutOfRangeAreClamped)
{
    Make(10, 4);
    SpeedGraphTest::Set(control, "ArraySize", Property_SetInt32, -5);
    EXPECT_EQ(graph->historyLength, 0);
    Sample(1024, 0); // nothing to record into: no effect, no fault
    SpeedGraphTest::Set(control, "ArraySize", Property_SetInt32, 1 << 30);
    EXPECT_EQ(graph->historyLength, SPEEDGRAPH_MAX_HISTORY);
    SpeedGraphTest::Set(control, "UpdateSpeed", Property_SetFloat32, 0.0f);
    EXPECT_FLOAT_EQ(graph->updateInterval, SpeedGraphMinimumInterval);
    SpeedGraphTest::Set(control, "UpdateSpeed", Property_SetFloat32, -3.0f);
    EXPECT_FLOAT_EQ(graph->updateInterval, SpeedGraphMinimumInterval);
    SpeedGraphTest::Set(control, "UpdateSpeed", Property_SetFloat32, 0.5f);
    EXPECT_FLOAT_EQ(graph->updateInterval, 0.5f);
}

TEST_F(SpeedGraphTest, TooSmallForItsFrameDrawsNothing)
{
    Make(3, 3, "<BorderWidth>2</BorderWidth>");
    Sample(1024, 0);
    uint8_t *pixels = nullptr;
    EXPECT_EQ(Bitmap_GetPixels(graph->picture, &pixels), 0);
    Tick();
}

TEST_F(SpeedGraphTest, NewestSampleShowsAtTheRightEdge)
{
    Make(4, 4,
         "<CurrentColor>0xFFFF0000</CurrentColor><CurrentBitColor>0</CurrentBitColor>"
         "<CurrentWebColor>0</CurrentWebColor><AverageColor>0</AverageColor><ArraySize>4</ArraySize>");
    Sample(4000, 0);
    Tick();
    Tick();
    const std::vector<uint32_t> picture = Picture(control);
    ASSERT_EQ(picture.size(), 16u);
    // Top row: the filled total reaches the top only in the newest (rightmost) column.
    EXPECT_EQ(picture[3], 0xFFFF0000u);
    EXPECT_EQ(picture[0], 0xFF3F3F3Fu);
}

} // namespace
