// Animation: frames composed from small hand-written GIFs, delays (0 read as
// 0.01 s), stepping by the clock with whole loops skipped (checked against plain
// stepping at about 10^6 s), ticks on the virtual clock repainting only on a frame
// change, a reload with fewer frames, and the failures.
#include <gtest/gtest.h>

#include "runtime/thread.h"
#include "support/control_skin.h"
#include "support/log_capture.h"
#include "ui/banim.h"

namespace {

using namespace control_skin;

// A 1 x 1 GIF: frame i shows colour index indices[i] of the table (entry k is
// (10k, 20k, 30k)) with delays[i] hundredths of a second.
std::string OnePixelGif(const std::vector<int> &indices, const std::vector<int> &delays)
{
    std::vector<uint8_t> out{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x81, 0, 0};
    for (int k = 0; k < 4; k++)
        out.insert(out.end(), {uint8_t(10 * k), uint8_t(20 * k), uint8_t(30 * k)});
    for (size_t i = 0; i < indices.size(); i++) {
        out.insert(out.end(), {0x21, 0xF9, 4, 0, uint8_t(delays[i]), uint8_t(delays[i] >> 8), 0, 0});
        out.insert(out.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0});
        // Minimum code size 2, 3-bit codes: clear (4), the index, end (5).
        uint32_t bits = 4u | uint32_t(indices[i]) << 3 | 5u << 6;
        out.insert(out.end(), {2, 2, uint8_t(bits), uint8_t(bits >> 8), 0});
    }
    out.push_back(0x3B);
    return std::string(out.begin(), out.end());
}

uint32_t Colour(int k)
{
    return 0xFF000000u | uint32_t(10 * k) << 16 | uint32_t(20 * k) << 8 | uint32_t(30 * k);
}

class AnimationTest : public ControlSkinTest {
protected:
    ControlStruct *control = nullptr;
    void SetUp() override
    {
        ControlSkinTest::SetUp();
        ASSERT_EQ(Animation_Register(skin), 1);
        files["three.gif"] = OnePixelGif({1, 2, 3}, {10, 20, 30});
        files["one.gif"] = OnePixelGif({2}, {0});
        files["fast.gif"] = OnePixelGif({0, 1, 2, 3, 1}, {0, 0, 0, 0, 0});
        files["bad.gif"] = "GIF89a";
        LoadDialogs("<Object Name=\"Anim\" Type=\"Animation\"><Width>1</Width><Height>1</Height>"
                    "<GifFile>three.gif</GifFile><Visible>True</Visible></Object>");
        control = Build("Anim");
        ASSERT_NE(control, nullptr);
    }
    AnimationStruct *Data() { return static_cast<AnimationStruct *>(control->data); }
    // Restarts the loop at frame 0 now.
    void Restart()
    {
        Data()->currentFrame = 0;
        Data()->frameStart = Time_GetSeconds();
    }
};

} // namespace

TEST_F(AnimationTest, StepsThroughTheFramesByTheirDelaysAndLoops)
{
    ASSERT_EQ(Data()->frameCount, 3);
    const std::pair<double, int> cases[] = {{0.05, 0}, {0.15, 1}, {0.25, 1}, {0.35, 2}, {0.65, 0},
                                            {0.75, 1}, {1.25, 0}, {6.95, 2}};
    for (auto [now, frame] : cases) {
        Data()->currentFrame = 0;
        Data()->frameStart = 0;
        Animation_Advance(Data(), now);
        EXPECT_EQ(Data()->currentFrame, frame) << now;
    }
}

TEST_F(AnimationTest, AClockOfAMillionSecondsGivesTheFrameThatPlainSteppingGives)
{
    const double delays[] = {0.1, 0.2, 0.3};
    for (double now : {1e6 + 0.15, 1e6 + 0.33, 1234567.891}) {
        // The stepping as the loop would run it from the clock's origin.
        double start = 0;
        int frame = 0;
        while (now - start >= delays[frame]) {
            start += delays[frame];
            frame = (frame + 1) % 3;
        }
        Data()->currentFrame = 0;
        Data()->frameStart = 0;
        Animation_Advance(Data(), now);
        EXPECT_EQ(Data()->currentFrame, frame) << now;
    }
}

TEST_F(AnimationTest, ZeroDelaysPlayAtAHundredFramesASecond)
{
    SetString(control, "GifFile", "fast.gif");
    ASSERT_EQ(Data()->frameCount, 5);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(Data()->frames[i].delay, 0.01);
    Data()->currentFrame = 0;
    Data()->frameStart = 0;
    Animation_Advance(Data(), 0.125); // 12 frames on
    EXPECT_EQ(Data()->currentFrame, 2);
}

TEST_F(AnimationTest, TicksOnTheClockRepaintOnlyWhenTheFrameChanges)
{
    Restart();
    Tick();
    EXPECT_EQ(Picture(control), std::vector<uint32_t>{Colour(1)});
    uint64_t presents = Presents(control);
    PlatformTest_ClockAdvance(40'000'000);
    Tick(); // 0.04 s: still the first frame
    EXPECT_EQ(Presents(control), presents);
    PlatformTest_ClockAdvance(80'000'000);
    Tick(); // 0.12 s
    EXPECT_EQ(Picture(control), std::vector<uint32_t>{Colour(2)});
    PlatformTest_ClockAdvance(200'000'000);
    Tick(); // 0.32 s
    EXPECT_EQ(Picture(control), std::vector<uint32_t>{Colour(3)});
    EXPECT_EQ(Presents(control), presents + 2);
}

TEST_F(AnimationTest, AShorterGifStartsAgainAtItsFirstFrameAndASingleFrameNeverRepaints)
{
    Data()->currentFrame = 2;
    SetString(control, "GifFile", "one.gif");
    EXPECT_EQ(Data()->frameCount, 1);
    EXPECT_EQ(Data()->currentFrame, 0);
    Tick();
    EXPECT_EQ(Picture(control), std::vector<uint32_t>{Colour(2)});
    uint64_t presents = Presents(control);
    for (int i = 0; i < 5; i++) {
        PlatformTest_ClockAdvance(40'000'000);
        Tick();
    }
    EXPECT_EQ(Presents(control), presents);
}

TEST_F(AnimationTest, MissingOrBrokenGifsAreReportedAndPaintWhite)
{
    LogCapture log;
    SetString(control, "GifFile", "none.gif");
    EXPECT_TRUE(LogCapture::Contains("Control [Animation]:[Anim]: ("));
    EXPECT_TRUE(LogCapture::Contains("Unable to load [none.gif]\n"));
    Tick();
    EXPECT_EQ(Picture(control), std::vector<uint32_t>{0xFFFFFFFFu});
    SetString(control, "GifFile", "bad.gif");
    EXPECT_TRUE(LogCapture::Contains("Failed to decode gif [bad.gif]\n"));
    EXPECT_EQ(Data()->frameCount, 0);
    SetString(control, "GifFile", "three.gif");
    Set(control, "AutoSize", Property_SetBoolean, 1);
    EXPECT_EQ(control->width, 1);
    SetString(control, "GifFile", "");
    EXPECT_EQ(Data()->frameCount, 0);
    EXPECT_EQ(control->width, 0);
}
