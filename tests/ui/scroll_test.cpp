// ScrollBox: the thumb and drag numbers (64-bit products, a page size cancelling
// the range), the layout and picture of a vertical bar built from one-colour
// images, arrow and page clicks with their script, thumb drags past both ends, the
// client rectangle for children, and a position script that disposes the box.
#include <gtest/gtest.h>

#include <tuple>

#include "support/control_skin.h"
#include "ui/scroll.h"

namespace {

using namespace control_skin;

TEST(ScrollBoxNumbers, ThumbLengthAndOffset)
{
    // min, max, position, page, track, shortest -> thumb, offset
    const std::tuple<int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t> cases[] = {
        {0, 100, 50, 10, 110, 0, 10, 50},
        {0, 100, 50, 10, 110, 14, 14, 48}, // the caps are longer
        {0, 0, 0, 0, 110, 6, 6, 0},        // no range: shortest, at the start
        {0, 10, 5, -10, 110, 6, 6, 0},     // page + range = 0: no range
        {0, 10, 5, -20, 110, 0, 220, -55}, // a negative sum stays as the formula gives
        {0, 100, 150, 10, 110, 0, 10, 150}, // an unclamped position leaves the track
        {INT32_MIN, INT32_MAX, 0, 1, 100, 4, 4, 48}, // the range past 2^31 in 64 bits
        {0, INT32_MAX, INT32_MAX, INT32_MAX, 100, 0, 50, 50},
    };
    for (auto [minimum, maximum, position, page, track, shortest, thumb, offset] : cases) {
        int32_t t = -1, o = -1;
        ScrollBox_Thumb(minimum, maximum, position, page, track, shortest, &t, &o);
        EXPECT_EQ(t, thumb) << minimum << " " << maximum << " " << position << " " << page;
        EXPECT_EQ(o, offset) << minimum << " " << maximum << " " << position << " " << page;
    }
}

TEST(ScrollBoxNumbers, DragPositionsReachBothEndsExactly)
{
    const std::tuple<int32_t, int32_t, int32_t, int32_t, int32_t, int32_t> cases[] = {
        {0, 100, 4, 4, 8, 0},   {0, 100, -50, 4, 8, 0}, {0, 100, 8, 4, 8, 100}, {0, 100, 99, 4, 8, 100},
        {0, 100, 6, 4, 8, 50},  {0, 100, 5, 4, 8, 25},  {-10, 10, 7, 4, 8, 5},
        {INT32_MIN, INT32_MAX, 6, 4, 8, -1}, // (2^32 - 1) * 2 / 4 in 64 bits
    };
    for (auto [minimum, maximum, c, lo, hi, position] : cases)
        EXPECT_EQ(ScrollBox_DragPosition(minimum, maximum, c, lo, hi), position) << c;
}

const uint32_t Red = 0xFFFF0000, Grey = 0xFF808080, Green = 0xFF00FF00, Blue = 0xFF0000FF, White = 0xFFFFFFFF;

class ScrollBoxTest : public ControlSkinTest {
protected:
    ControlStruct *box = nullptr;
    void SetUp() override
    {
        ControlSkinTest::SetUp();
        ASSERT_EQ(ScrollBox_Register(skin), 1);
        files["bg.bmp"] = Text(Solid(4, 12, 0x808080)); // drawn once, at its own size
        files["arrow.bmp"] = Text(Solid(4, 3, 0xFF0000));
        files["first.bmp"] = Text(Solid(4, 1, 0x00FF00));
        files["second.bmp"] = Text(Solid(4, 1, 0x0000FF));
        files["repeat.bmp"] = Text(Solid(4, 1, 0xFFFFFF));
        LoadDialogs("<Object Name=\"Box\" Type=\"ScrollBox\"><Width>20</Width><Height>12</Height>"
                    "<VerticalBackgroundNormal>bg.bmp</VerticalBackgroundNormal>"
                    "<VerticalFirstArrowNormal>arrow.bmp</VerticalFirstArrowNormal>"
                    "<VerticalSecondArrowNormal>arrow.bmp</VerticalSecondArrowNormal>"
                    "<VerticalFirstSliderNormal>first.bmp</VerticalFirstSliderNormal>"
                    "<VerticalSecondSliderNormal>second.bmp</VerticalSecondSliderNormal>"
                    "<VerticalRepeatSliderNormal>repeat.bmp</VerticalRepeatSliderNormal>"
                    "<VerticalScrollBarVisible>True</VerticalScrollBarVisible>"
                    "<VerticalMaxPosition>100</VerticalMaxPosition><VerticalPageSize>100</VerticalPageSize>"
                    "<VerticalPositionStep>5</VerticalPositionStep><VerticalPosition>50</VerticalPosition>"
                    "<VerticalPositionChanged>Moved</VerticalPositionChanged><Visible>True</Visible></Object>",
                    "<Script Name=\"Moved\"><Record>moved</Record></Script>"
                    "<Script Name=\"Gone\"><DisposeVictim/></Script>");
        box = Build("Box");
        ASSERT_NE(box, nullptr);
        Control_Activate(box, 1);
        Tick();
    }
    ScrollBoxStruct *Data() { return static_cast<ScrollBoxStruct *>(box->data); }
    std::vector<uint32_t> Column(int x)
    {
        std::vector<uint32_t> picture = Picture(box), column;
        for (int y = 0; y < 12; y++)
            column.push_back(picture[size_t(y * 20 + x)]);
        return column;
    }
};

} // namespace

TEST_F(ScrollBoxTest, TheBarIsLaidOutAlongTheRightEdgeAndDrawnPartByPart)
{
    // Track 12 - 3 - 3 = 6; thumb 100 * 6 / 200 = 3 at 3 + 50 * 3 / 100 = 4.
    EXPECT_EQ(Data()->vertical.thumb.Y, 4);
    EXPECT_EQ(Data()->vertical.thumb.Height, 3);
    EXPECT_EQ(Column(16), (std::vector<uint32_t>{Red, Red, Red, Grey, Green, White, Blue, Grey, Grey, Red, Red, Red}));
    EXPECT_EQ(Column(19), Column(16));
    EXPECT_EQ(Column(15), std::vector<uint32_t>(12, 0)); // the client area draws nothing
    Rectangle area{};
    EXPECT_EQ(Control_SendChildRect(box, box, &area), 1);
    EXPECT_EQ(area.Width, 16);
    EXPECT_EQ(area.Height, 12);
    EXPECT_EQ(Data()->horizontal.visible, 0); // no background image: never shown
}

TEST_F(ScrollBoxTest, ArrowAndPageClicksStopAtTheEndsAndRunTheScriptOnlyOnAChange)
{
    Set(box, "VerticalPosition", Property_SetInt32, 98);
    Mouse(box, 1, 17, 10); // second arrow: 98 + 5, at most 100
    Mouse(box, 2, 17, 10);
    EXPECT_EQ(GetInt32(box, "VerticalPosition"), 100);
    EXPECT_EQ(Recorded().size(), 1u);
    Mouse(box, 1, 17, 10);
    Mouse(box, 2, 17, 10);
    EXPECT_EQ(Recorded().size(), 1u);
    Tick(); // thumb at 3 + 100 * 3 / 100 = 6: rows 6 to 8
    Mouse(box, 1, 17, 4); // page before: 100 - 100
    Mouse(box, 2, 17, 4);
    EXPECT_EQ(GetInt32(box, "VerticalPosition"), 0);
    Mouse(box, 1, 17, 1); // first arrow at the minimum: nothing
    EXPECT_EQ(Recorded().size(), 2u);
}

TEST_F(ScrollBoxTest, DraggingTheThumbFollowsThePointerAndRunsTheScriptOnEveryMove)
{
    Mouse(box, 0, 17, 5);
    EXPECT_EQ(Data()->vertical.thumbState, SCROLLBARSTATE_HOVER);
    Mouse(box, 1, 17, 5);
    // half = 1: lo = 0 + 3 + 1 = 4, hi = 9 - 1 = 8.
    const std::pair<int, int> moves[] = {{-20, 0}, {6, 50}, {5, 25}, {40, 100}, {40, 100}};
    for (auto [y, position] : moves) {
        Mouse(box, 0, 30, y, 1);
        EXPECT_EQ(GetInt32(box, "VerticalPosition"), position) << y;
    }
    EXPECT_EQ(Recorded().size(), 5u);
    Mouse(box, 2, 1, 1); // release over the client area: nothing hot
    EXPECT_EQ(Data()->hotBar, nullptr);
    EXPECT_EQ(Data()->vertical.thumbState, SCROLLBARSTATE_NORMAL);
}

TEST_F(ScrollBoxTest, SettingThePositionFromAScriptRunsNothingAndShowsAtTheNextPaint)
{
    Set(box, "VerticalPosition", Property_SetInt32, 0);
    EXPECT_TRUE(Recorded().empty());
    EXPECT_EQ(Data()->vertical.thumb.Y, 4); // not laid out yet
    Control_Invalidate(box, nullptr);
    Tick();
    EXPECT_EQ(Data()->vertical.thumb.Y, 3);
}

TEST_F(ScrollBoxTest, APositionScriptThatDisposesTheBoxEndsItsHandling)
{
    SetString(box, "VerticalPositionChanged", "Gone");
    Victim() = box;
    Control_AddRef(box);
    Mouse(box, 1, 17, 10);
    EXPECT_EQ(Control_IsDisposed(box), 1);
    Control_Release(&box);
}

TEST_F(ScrollBoxTest, AThumbTheValuesMakeHugeStillPaintsAtOnce)
{
    // Page size + range = -1: the thumb is 2^31 times the track, cut to 32 bits.
    Set(box, "VerticalMaxPosition", Property_SetInt32, INT32_MAX);
    Set(box, "VerticalPageSize", Property_SetInt32, INT32_MIN);
    Control_Invalidate(box, nullptr);
    Tick();
    EXPECT_EQ(Data()->vertical.thumb.Height, INT32_MAX);
    EXPECT_EQ(Column(16)[4], White); // the body from the thumb's cap down to the control's edge
    EXPECT_EQ(Column(16)[11], White);
}
