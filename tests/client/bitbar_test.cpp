// BitFieldBar: the column ranges of pieces, and a bar's picture on the headless
// display (set pieces as blocks over the background) for a bit field the handle
// check vouches for, and nothing for one it does not.
#include <gtest/gtest.h>

#include <vector>

#include "client/bitbar.h"
#include "runtime/bitfield.h"
#include "support/control_skin.h"

namespace {

using namespace control_skin;

// One expected or observed call of the walk: a piece, its first column and how many columns it
// owns. Equality compares all three, which lets whole vectors be checked at once.
struct Range {
    int32_t piece, first, count;
    bool operator==(const Range &other) const
    {
        return piece == other.piece && first == other.first && count == other.count;
    }
};

// Callback for Bar_WalkColumns; context must point to the vector that gathers the ranges, so their
// order is checked as well.
void Collect(void *context, int32_t piece, int32_t first, int32_t count)
{
    static_cast<std::vector<Range> *>(context)->push_back({piece, first, count});
}

// The expected ranges agree with each piece's end rounded to the nearest column. For 100 columns
// and 3 pieces the ends 33.33 and 66.67 become 33 and 67, so the middle piece gets 34 columns. A
// piece whose end adds no column is not reported, and neither zero width nor zero pieces yields
// any call.
TEST(BarColumns, PiecesOwnTheColumnsTheirEndsPass)
{
    struct Case {
        int32_t width, pieces;
        std::vector<Range> ranges;
    } cases[] = {
        {100, 3, {{0, 0, 33}, {1, 33, 34}, {2, 67, 33}}},
        {3, 6, {{0, 0, 1}, {2, 1, 1}, {4, 2, 1}}}, // step 0.5: every other piece shows
        {4, 1, {{0, 0, 4}}},
        {0, 3, {}},
        {5, 0, {}},
    };
    for (const Case &c : cases) {
        std::vector<Range> ranges;
        Bar_WalkColumns(c.width, c.pieces, Collect, &ranges);
        EXPECT_EQ(ranges, c.ranges) << c.width << " / " << c.pieces;
    }
}

// The one handle VouchFor accepts. It is global because the check is a plain function without a
// context, so a test has to set it before the tick that should draw pieces.
BitFieldStruct *Vouched = nullptr;
// Compares addresses only and never reads through the handle, so it can be asked about any
// pointer.
int VouchFor(const void *handle)
{
    return handle == Vouched;
}

// Supplies a three-piece field with pieces 0 and 2 set, leaving a gap in the middle. The bar type
// is registered before a test loads a dialog that names it.
class BitFieldBarTest : public ControlSkinTest {
  protected:
    BitFieldStruct *field = nullptr;
    void SetUp() override
    {
        ControlSkinTest::SetUp();
        ASSERT_EQ(BitFieldBar_Register(skin), 1);
        BitField_Create(&field);
        BitField_SetSize(field, 3);
        BitField_Set(field, 0);
        BitField_Set(field, 2);
        Bar_SetHandleCheck(VouchFor);
    }
    void TearDown() override
    {
        // The check and the vouched pointer are cleared before the field is destroyed, so neither
        // outlives it into the next test.
        Bar_SetHandleCheck(nullptr);
        Vouched = nullptr;
        BitField_Destroy(&field);
        ControlSkinTest::TearDown();
    }
};

// G is the background, B the block and F the border colour expected when the dialog sets none.
const uint32_t G = 0xFFE6E6E6, B = 0xFF3C3C3C, F = 0xFF808080;

TEST_F(BitFieldBarTest, SetPiecesAreBlocksOverTheBackground)
{
    LoadDialogs("<Object Name=\"Bar\" Type=\"BitFieldBar\"><Width>10</Width><Height>1</Height>"
                "<Visible>True</Visible></Object>");
    ControlStruct *bar = Build("Bar");
    Vouched = field;
    Set(bar, "BitFieldHandle", Property_SetHandle, static_cast<void *>(field));
    Tick();
    // Ten columns over three pieces end at 3.33, 6.67 and 10, giving 3 block, 4 background and 3
    // block columns.
    EXPECT_EQ(Picture(bar), (std::vector<uint32_t>{B, B, B, G, G, G, G, B, B, B}));

    // A handle nobody vouches for (its download went) draws the background only.
    Vouched = nullptr;
    // The bar still holds the same pointer; only the check's answer changed, so it must be asked
    // again after the property was set.
    Tick();
    EXPECT_EQ(Picture(bar), std::vector<uint32_t>(10, G));
}

TEST_F(BitFieldBarTest, BorderNarrowsTheBarAndATransparentBlockLeavesBackground)
{
    LoadDialogs("<Object Name=\"Bar\" Type=\"BitFieldBar\"><Width>5</Width><Height>3</Height>"
                "<BorderWidth>1</BorderWidth><BlockColor>0x003C3C3C</BlockColor><Visible>True</Visible></Object>");
    ControlStruct *bar = Build("Bar");
    Vouched = field;
    Set(bar, "BitFieldHandle", Property_SetHandle, static_cast<void *>(field));
    Tick();
    // The picture is row by row, 5 by 3. The border leaves one inner row of three pixels, and a
    // block colour with zero alpha shows the background there.
    EXPECT_EQ(Picture(bar), (std::vector<uint32_t>{F, F, F, F, F, F, G, G, G, F, F, F, F, F, F}));
    Set(bar, "BlockColor", Property_SetUInt32, 0xFF3C3C3Cu);
    Tick();
    // Inner width 3, three pieces: one column each, the middle one clear.
    EXPECT_EQ(Picture(bar), (std::vector<uint32_t>{F, F, F, F, F, F, B, G, B, F, F, F, F, F, F}));
}

} // namespace

#include "client/availbar.h"

namespace {

// The share is (h - minimum) over the spread, which is capped at goodPeers. With 9, 0 and 9 the
// spread becomes 4, and 9 / 4 is held at 1, giving the full block colour. Equal minimum and
// maximum leave no spread to divide by, so those cases depend on whether the piece is held at all.
TEST(AvailabilityBarColour, RarestIsBackgroundCommonestIsBlock)
{
    AvailabilityBarStruct bar = {};
    bar.backgroundColour = 0xFFE6E6E6u;
    bar.blockColour = 0xFF3C3C3Cu;
    bar.goodPeers = 4;
    struct Case {
        int32_t h, minimum, maximum;
        uint32_t colour;
    } cases[] = {
        {1, 1, 3, 0xFFE6E6E6u}, // the rarest: background bytes, opaque
        {2, 1, 3, 0xFF919191u}, // halfway: 230 + (60 - 230) * 0.5
        {3, 1, 3, 0xFF3C3C3Cu},
        {2, 2, 2, 0xFF3C3C3Cu}, // every piece alike and held: the block colour
        {0, 0, 0, 0xFFE6E6E6u},
        {9, 0, 9, 0xFF3C3C3Cu}, // the spread is at most the Good peers: clamped
    };
    for (const Case &c : cases)
        EXPECT_EQ(AvailabilityBar_Colour(&bar, c.h, c.minimum, c.maximum), c.colour) << c.h << " " << c.minimum;
}

// Shares VouchFor but leaves Vouched null, so a non-null handle is refused here.
class AvailabilityBarTest : public ControlSkinTest {
  protected:
    void SetUp() override
    {
        ControlSkinTest::SetUp();
        ASSERT_EQ(AvailabilityBar_Register(skin), 1);
        Bar_SetHandleCheck(VouchFor);
    }
    void TearDown() override
    {
        Bar_SetHandleCheck(nullptr);
        ControlSkinTest::TearDown();
    }
};

TEST_F(AvailabilityBarTest, WithoutALiveDownloadOnlyBackgroundAndBorder)
{
    LoadDialogs("<Object Name=\"Bar\" Type=\"AvailabilityBar\"><Width>3</Width><Height>3</Height>"
                "<BorderWidth>1</BorderWidth><Visible>True</Visible></Object>");
    ControlStruct *bar = Build("Bar");
    // A plain int stands in for the download, so the bar must ask the check before reading
    // anything through the handle.
    int unknown = 0;
    Set(bar, "BaseHandle", Property_SetHandle, static_cast<void *>(&unknown)); // nobody vouches for it
    Tick();
    EXPECT_EQ(Picture(bar), (std::vector<uint32_t>{F, F, F, F, G, F, F, F, F}));
}

} // namespace

#include "client/skindl.h"
#include "ui/colorbox.h"
#include "ui/xmlscript.h"

namespace {

class CenterTest : public ControlSkinTest {
  protected:
    void SetUp() override
    {
        ControlSkinTest::SetUp();
        ASSERT_EQ(ColorBox_Register(skin), 1);
        XMLScriptStruct *script = nullptr;
        Skin_GetScript(skin, &script);
        // Binds the script tag to the function under test, which is therefore reached through the
        // script engine as a skin would reach it.
        XMLScript_RegisterCommand(script, "CenterInParent", SkinDownload_CenterInParent);
    }
};

TEST_F(CenterTest, ChildIsCentredAndAnOddPixelGoesRightAndDown)
{
    LoadDialogs("<Object Name=\"Back\" Type=\"ColorBox\"><Width>11</Width><Height>8</Height><Visible>True</Visible>"
                "<Object Name=\"Inner\" Type=\"ColorBox\"><Width>4</Width><Height>3</Height><Visible>True</Visible>"
                "</Object></Object>",
                "<Script Name=\"Center\"><CenterInParent><GetVar><String>c</String></GetVar>"
                "<GetVar><String>p</String></GetVar></CenterInParent></Script>");
    ControlStruct *back = Build("Back");
    ControlStruct *inner = Child(back);
    XMLScriptStruct *script = nullptr;
    Skin_GetScript(skin, &script);
    PropertyStruct *cell = nullptr;
    Property_Create(&cell);
    IScriptingObject *object = nullptr;
    Control_GetObject(inner, &object);
    // The same cell carries first the inner and then the outer object, and is freed before the
    // script runs, so the test relies on each variable keeping its own value.
    Property_SetObject(cell, object);
    XMLScript_SetVar(script, "c", cell);
    Control_GetObject(back, &object);
    Property_SetObject(cell, object);
    XMLScript_SetVar(script, "p", cell);
    Property_Free(&cell);
    ASSERT_EQ(Skin_ExecuteScript(skin, nullptr, "Center"), 1);
    int32_t x = -1, y = -1, bx = 0, by = 0;
    Control_GetPosition(inner, &x, &y);
    Control_GetPosition(back, &bx, &by);
    // Subtracting the parent's position makes the check independent of where the dialog stands.
    // The gaps are 3 left and 4 right, then 2 above and 3 below.
    EXPECT_EQ(x - bx, 3) << "(11 - 4) / 2, truncated";
    EXPECT_EQ(y - by, 2) << "(8 - 3) / 2, truncated";
    XMLScript_SetVar(script, "c", nullptr);
    XMLScript_SetVar(script, "p", nullptr);
}

} // namespace
