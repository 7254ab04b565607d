// Static: FontAlign parsed from words and read back in table order, the label's
// picture (background, border, text in the in-test font) worked out by hand,
// repaints only on real changes, a missing font reported, and the label passing
// every click through.
#include <gtest/gtest.h>

#include <utility>

#include "support/control_skin.h"
#include "support/log_capture.h"
#include "ui/static.h"

namespace {

using namespace control_skin;

TEST(StaticAlign, WordsGiveFlagsAndReadBackInTableOrder)
{
    // Unknown words are skipped without failing the parse, so "Middle" gives no flags and reads
    // back as an empty string. Case, word order and the kind of separator (comma, space, tab) make
    // no difference.
    const std::pair<const char *, const char *> cases[] = {
        {"CenterX, centery", "CenterX,CenterY"},
        {"Middle", ""},
        {"", ""},
        {"wordbreak,Multiline Left", "Left,Multiline,Wordbreak"},
        {"Top\tRIGHT", "Right,Top"},
        {"LeftDown", ""}, // a word is bounded by separators
        {"Left,Down,Right,Top,CenterX,CenterY,Multiline,Wordbreak",
         "Left,Down,Right,Top,CenterX,CenterY,Multiline,Wordbreak"},
    };
    for (auto [text, names] : cases) {
        // The longest result, all eight names with seven commas and the terminator, takes 55
        // bytes.
        char buffer[96];
        Static_FormatAlignment(Static_ParseAlignment(text), buffer, sizeof buffer);
        EXPECT_STREQ(buffer, names) << text;
    }
    // The round trip would still pass if parsing and formatting shifted their bits together, so
    // this pins the values: 0x10 and 0x20 combined.
    EXPECT_EQ(Static_ParseAlignment("CenterX, centery"), 0x30u);
}

class StaticTest : public ControlSkinTest {
protected:
    ControlStruct *label = nullptr;
    void SetUp() override
    {
        ControlSkinTest::SetUp();
        ASSERT_EQ(Static_Register(skin), 1);
        files["f.bmp"] = Text(test_font::WhiteSheet(4, 4));
        files["f.bmp.info"] = test_font::TextFontInfo();
        LoadDialogs("<Object Name=\"Label\" Type=\"Static\"><Width>6</Width><Height>7</Height>"
                    "<BackgroundColor>0xFF0000FF</BackgroundColor><BorderColor>0xFF00FF00</BorderColor>"
                    "<BorderWidth>1</BorderWidth><ForegroundColor>0xFFFFFFFF</ForegroundColor>"
                    "<FontName>f.bmp</FontName><Text>aa</Text><Visible>True</Visible></Object>");
        label = Build("Label");
        ASSERT_NE(label, nullptr);
        // The first paint happens here, so the tests start from a drawn label and later present
        // counts show only their own changes.
        Tick();
    }
};

} // namespace

TEST_F(StaticTest, BackgroundBorderAndTextOneStepInFromTheCorner)
{
    const uint32_t G = 0xFF00FF00, B = 0xFF0000FF, w = 0xFFFFFFFF;
    // Left and Down in a 4 x 5 box at (1, 1): baseline 1 + 5 - 5 + ascent 4 = 5, each
    // 'a' a 1 x 3 box above it, advancing 2.
    EXPECT_EQ(Picture(label), (std::vector<uint32_t>{
                                  G, G, G, G, G, G, //
                                  G, B, B, B, B, G, //
                                  G, w, B, w, B, G, //
                                  G, w, B, w, B, G, //
                                  G, w, B, w, B, G, //
                                  G, B, B, B, B, G, //
                                  G, G, G, G, G, G, //
                              }));
    // The dialog sets no FontAlign, so this is the default the picture above relies on.
    EXPECT_EQ(GetString(label, "FontAlign"), "Left,Down");
}

TEST_F(StaticTest, OnlyRealChangesRepaintExceptTheBorderWhichAlwaysDoes)
{
    uint64_t presents = Presents(label);
    SetString(label, "Text", "aa");
    Set(label, "ForegroundColor", Property_SetUInt32, 0xFFFFFFFFu);
    // Parses to the same flags as the default "Left,Down", so it counts as no change.
    SetString(label, "FontAlign", "down left");
    Tick();
    EXPECT_EQ(Presents(label), presents);
    // The width is already 1, yet setting it again costs one present.
    Set(label, "BorderWidth", Property_SetUInt32, 1u);
    Tick();
    EXPECT_EQ(Presents(label), presents + 1);
    SetString(label, "Text", "a");
    Tick();
    EXPECT_EQ(Presents(label), presents + 2);
    // Row 2, column 3 of the 6-wide picture: the second 'a' started at x = 1 + 2 = 3, and its
    // white pixel is background again.
    EXPECT_EQ(Picture(label)[6 * 2 + 3], 0xFF0000FFu);
}

TEST_F(StaticTest, AMissingFontIsReportedAndTheTextKeepsTheOldLook)
{
    // Must exist before the font name is set, because the failure is logged during that call.
    LogCapture log;
    SetString(label, "FontName", "none.bmp");
    EXPECT_TRUE(LogCapture::Contains("Control [Static]:[Label]: ("));
    EXPECT_TRUE(LogCapture::Contains("Failed to load font (none.bmp)\n"));
    Tick();
    // Row 2, column 1 belongs to the first 'a' and is still white after the tick.
    EXPECT_EQ(Picture(label)[6 * 2 + 1], 0xFFFFFFFFu);
    // The property keeps the requested name even though the load failed.
    EXPECT_EQ(GetString(label, "FontName"), "none.bmp");
}

TEST_F(StaticTest, EveryPointOfTheLabelLetsTheMouseThrough)
{
    // An inner point first, then the border corner; 0 means the label does not claim the point.
    EXPECT_EQ(Control_HitTest(label, 2, 2), 0);
    EXPECT_EQ(Control_HitTest(label, 0, 0), 0);
}
