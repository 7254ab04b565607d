// Button: the state table, the fallback lists, click sequences through the
// window's mouse and key input (press, drag out and back, release; Space and
// Enter), the alpha hit test on the chosen image, the enumerated properties,
// AutoSize over every slot, and an enter script that disposes its button.
#include <gtest/gtest.h>

#include <tuple>

#include "support/control_skin.h"
#include "support/log_capture.h"
#include "ui/bbutton.h"
#include "ui/colorbox.h"

namespace {

using namespace control_skin;

// Disabled wins over every other flag, as the second row shows. Capture with the mouse away falls
// back to Focus, and with the mouse over it gives Pressed. The key flag alone is enough for
// Pressed. The checked look adds 6 to the same choice: capture without the mouse is 2, or 8 when
// checked.
TEST(ButtonState, FlagsGiveTheTwelveStates)
{
    // disabled, capture, focus, over, key pressed, checked look -> state
    const std::tuple<int, int, int, int, int, int, int> cases[] = {
        {0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 0, 1},  {0, 0, 1, 0, 0, 0, 2}, {0, 0, 0, 1, 0, 0, 3},
        {0, 0, 1, 1, 0, 0, 4}, {0, 1, 1, 1, 0, 0, 5},  {0, 1, 1, 0, 0, 0, 2}, {0, 0, 0, 0, 1, 0, 5},
        {0, 1, 0, 0, 1, 0, 5}, {0, 0, 0, 0, 0, 1, 6},  {1, 0, 0, 0, 0, 1, 7}, {0, 0, 1, 0, 0, 1, 8},
        {0, 0, 0, 1, 0, 1, 9}, {0, 0, 1, 1, 0, 1, 10}, {0, 1, 0, 1, 0, 1, 11}, {0, 1, 0, 0, 0, 1, 8},
    };
    for (auto [disabled, capture, focus, over, key, checked, state] : cases)
        EXPECT_EQ(Button_StateFor(disabled, capture, focus, over, key, checked), state)
            << disabled << capture << focus << over << key << checked;
}

TEST(ButtonState, EachStateShowsTheFirstLoadedSlotOfItsFallbackList)
{
    // The index into expected is the state and the value is the slot whose image is shown, with -1
    // for no image at all.
    struct Case {
        std::vector<int> loaded;
        int expected[12];
    };
    // With slots 0, 2, 3, 8 and 9 loaded, state 4 finds no image of its own and takes 3, state 10
    // takes 9 in the same way, and state 7 goes all the way down to 0.
    const Case cases[] = {
        {{0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{0, 4}, {0, 0, 4, 4, 4, 4, 0, 0, 0, 0, 0, 0}},
        {{0, 1, 6}, {0, 1, 0, 0, 0, 0, 6, 6, 6, 6, 6, 6}}, // no DisabledChecked: NormalChecked, not Disabled
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {{0, 2, 3, 8, 9}, {0, 0, 2, 3, 3, 3, 0, 0, 8, 9, 9, 9}},
        {{}, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
        {{12}, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}}, // the pulse image is never shown
    };
    for (const Case &c : cases) {
        // Zero initialisation leaves every bitmap slot NULL, so only the slots named by the case
        // count as loaded.
        ButtonStruct button{};
        button.tag = ButtonTag;
        for (int slot : c.loaded)
            button.bitmaps[slot] = reinterpret_cast<BitmapStruct *>(&button); // only tested for NULL
        for (int state = 0; state < 12; state++)
            EXPECT_EQ(Button_ChooseSlot(&button, state), c.expected[state]) << "state " << state;
    }
}

// Pictures are compared as alpha, red, green, blue from the top byte down, so these carry a full
// alpha that the 24-bit colours given to Solid below do not have.
const uint32_t Red = 0xFFFF0000, Green = 0xFF00FF00, Blue = 0xFF0000FF, Grey = 0xFF808080;

class ButtonTest : public ControlSkinTest {
protected:
    ControlStruct *top = nullptr, *button = nullptr;
    void SetUp() override
    {
        ControlSkinTest::SetUp();
        ASSERT_EQ(ColorBox_Register(skin), 1);
        ASSERT_EQ(Button_Register(skin), 1);
        // Each look has its own colour, so one pixel tells which slot was painted. The last image
        // is wider but lower than the others, 9 x 2 against 4 x 4, which lets the AutoSize test
        // tell the two axes apart.
        files["n.bmp"] = Text(Solid(4, 4, 0xFF0000));
        files["p.bmp"] = Text(Solid(4, 4, 0x00FF00));
        files["f.bmp"] = Text(Solid(4, 4, 0x0000FF));
        files["h.bmp"] = Text(Solid(4, 4, 0x808080));
        files["big.bmp"] = Text(Solid(9, 2, 0x808080));
        // Left pixel transparent, the next alpha 1, the rest opaque.
        std::vector<uint32_t> holes(16, 0xFFFFFFFF);
        holes[0] = 0x00000000;
        holes[1] = 0x01000000;
        files["holes.bmp"] = Text(Bmp32(4, 4, holes));
        // The button covers 2 to 5 on both axes of a 10 x 10 parent. Window point (3, 3) is
        // therefore inside it, while (8, 8) and (9, 9) lie on the parent alone.
        LoadDialogs("<Object Name=\"Top\" Type=\"ColorBox\"><Width>10</Width><Height>10</Height>"
                    "<Visible>True</Visible>"
                    "<Object Name=\"B\" Type=\"Button\"><WindowX>2</WindowX><WindowY>2</WindowY><Width>4</Width>"
                    "<Height>4</Height><Type>CheckBox</Type><NormalImage>n.bmp</NormalImage>"
                    "<PressedImage>p.bmp</PressedImage><FocusImage>f.bmp</FocusImage><HoverImage>h.bmp</HoverImage>"
                    "<OnClick>Click</OnClick><Visible>True</Visible></Object></Object>",
                    "<Script Name=\"Click\"><Record>click</Record></Script>"
                    "<Script Name=\"Gone\"><DisposeVictim/></Script>");
        top = Build("Top");
        ASSERT_NE(top, nullptr);
        button = Child(top);
        Control_Activate(top, 1);
    }
    // Read straight from the button's data, so it shows the result of the last input without
    // waiting for a tick.
    int32_t State() { return static_cast<ButtonStruct *>(button->data)->state; }
    int32_t Checked()
    {
        int32_t checked = 0;
        PropertyStruct *value = nullptr;
        Property_Create(&value);
        Control_GetProperty(button, "Checked", value);
        Property_GetBoolean(value, &checked);
        Property_Free(&value);
        return checked;
    }
    // Painting happens on the tick, so one must run before the pixel is read. Index 3 * 10 + 3 =
    // 33 is window point (3, 3), which is (1, 1) within the button.
    uint32_t Shown()
    {
        Tick();
        return Picture(top)[3 * 10 + 3];
    }
};

} // namespace

// Event type 0 is a move, 1 a press and 2 a release of the left button; the last argument of a
// move is the set of buttons held. The click is recorded once although the mouse left and came
// back between press and release.
TEST_F(ButtonTest, PressDragOutAndBackThenReleaseClicksOnceAndTogglesTheBox)
{
    EXPECT_EQ(Shown(), Red);
    Mouse(top, 0, 3, 3);
    EXPECT_EQ(State(), 3);
    EXPECT_EQ(Shown(), Grey);
    Mouse(top, 1, 3, 3);
    EXPECT_EQ(State(), 5);
    EXPECT_EQ(Shown(), Green);
    Mouse(top, 0, 8, 8, 1); // out, still captured: Focus
    EXPECT_EQ(State(), 2);
    EXPECT_EQ(Shown(), Blue);
    Mouse(top, 0, 4, 4, 1);
    EXPECT_EQ(State(), 5);
    Mouse(top, 2, 4, 4);
    EXPECT_EQ(Recorded(), std::vector<std::string>{"click"});
    EXPECT_EQ(Checked(), 1);
    EXPECT_EQ(State(), 10); // FocusHoverChecked, shown through 10, 9, 8, 6, 0: the normal image
    EXPECT_EQ(Shown(), Red);
}

TEST_F(ButtonTest, ReleasingOutsideClicksNothing)
{
    Mouse(top, 0, 3, 3);
    Mouse(top, 1, 3, 3);
    Mouse(top, 0, 9, 9, 1);
    Mouse(top, 2, 9, 9);
    EXPECT_TRUE(Recorded().empty());
    EXPECT_EQ(Checked(), 0);
    EXPECT_EQ(State(), 2); // focus kept, no capture, mouse away
}

TEST_F(ButtonTest, SpaceShowsPressedAndClicksOnReleaseEnterClicksOnEveryKeyDown)
{
    Control_SetFocus(button, 1);
    Key(top, 0, 32);
    EXPECT_EQ(State(), 5);
    EXPECT_TRUE(Recorded().empty());
    Key(top, 2, 32);
    // Space clicks on its release, which also toggles the box. The two Enter key-downs that follow
    // toggle it twice, so Checked is 1 again at the end.
    EXPECT_EQ(Recorded(), std::vector<std::string>{"click"});
    EXPECT_EQ(Checked(), 1);
    EXPECT_EQ(State(), 8);
    Key(top, 0, 13);
    Key(top, 0, 13, 0, 2); // auto-repeat clicks again
    Key(top, 2, 13);
    EXPECT_EQ(Recorded(), (std::vector<std::string>{"click", "click", "click"}));
    EXPECT_EQ(Checked(), 1);
    // Space down, then the focus goes: the pressed look ends without a click.
    Key(top, 0, 32);
    Control_SetFocus(button, 0);
    EXPECT_EQ(State(), 6);
    EXPECT_EQ(Recorded().size(), 3u);
}

TEST_F(ButtonTest, APushButtonNeverShowsTheCheckedLook)
{
    // The name is given in lower case and read back in its listed spelling. Setting Checked stores
    // the value, yet the state stays 0 because the checked look belongs to the check box.
    SetString(button, "Type", "pushbutton");
    Set(button, "Checked", Property_SetBoolean, 1);
    EXPECT_EQ(State(), 0);
    EXPECT_EQ(GetString(button, "Type"), "PushButton");
    Control_SetFocus(button, 1);
    Key(top, 0, 13);
    EXPECT_EQ(Checked(), 1); // only a check box toggles
    EXPECT_EQ(Recorded().size(), 1u);
}

TEST_F(ButtonTest, TheHitTestFollowsTheAlphaOfTheChosenImage)
{
    EXPECT_EQ(Control_HitTest(button, 0, 0), 1); // opaque normal image
    SetString(button, "NormalImage", "holes.bmp");
    EXPECT_EQ(Control_HitTest(button, 0, 0), 0); // alpha 0 passes through
    EXPECT_EQ(Control_HitTest(button, 1, 0), 1); // alpha 1 catches
    EXPECT_EQ(Control_HitTest(button, 3, 3), 1);
    // All four loaded images are cleared, since any one left could still be picked by a fallback
    // list and bring back its alpha test.
    SetString(button, "NormalImage", "");
    SetString(button, "HoverImage", "");
    SetString(button, "PressedImage", "");
    SetString(button, "FocusImage", "");
    EXPECT_EQ(Control_HitTest(button, 0, 0), 1); // no image: the whole rectangle
}

TEST_F(ButtonTest, EnumeratedNamesParseWithoutCaseAndUnknownOnesAreReported)
{
    LogCapture log;
    SetString(button, "PulseBlend", "color dodge");
    EXPECT_EQ(GetString(button, "PulseBlend"), "Color Dodge");
    EXPECT_EQ(GetString(button, "SwitchTransition"), "Triangle");
    SetString(button, "SwitchTransition", "Wobble");
    // A rejected value leaves the previous one in place, so the property still reads as it did
    // before the call.
    EXPECT_EQ(GetString(button, "SwitchTransition"), "Triangle");
    EXPECT_TRUE(LogCapture::Contains("Control [Button]:[B]: ("));
    EXPECT_TRUE(LogCapture::Contains("Invalid property value (Wobble) supplied for (SwitchTransition)\n"));
    SetString(button, "Type", "Radio");
    EXPECT_EQ(GetString(button, "Type"), "CheckBox");
}

TEST_F(ButtonTest, AutoSizeTakesTheLargestOfEverySlotThePulseImageToo)
{
    SetString(button, "PulseImage", "big.bmp");
    Set(button, "AutoSize", Property_SetBoolean, 1);
    // Width and height are maximised separately: 9 comes from the pulse image and 4 from the
    // others, a size that no single image has.
    EXPECT_EQ(button->width, 9);
    EXPECT_EQ(button->height, 4);
    EXPECT_EQ(GetString(button, "PulseImage"), "big.bmp");
}

TEST_F(ButtonTest, AnEnterScriptThatDisposesTheButtonEndsItsHandling)
{
    SetString(button, "OnMouseEnter", "Gone");
    Victim() = button;
    Control_AddRef(button); // the test's own hold on the record
    Mouse(top, 0, 3, 3);
    EXPECT_EQ(Control_IsDisposed(button), 1);
    Control_Release(&button);
    // After the disposal a further move and a tick must run without the button; the pixel it used
    // to cover now shows its parent.
    Mouse(top, 0, 4, 4);
    Tick();
    EXPECT_EQ(Picture(top)[3 * 10 + 3], 0xFF000000u); // the colour box below
}
