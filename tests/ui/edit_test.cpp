// Edit: the key commands and typing as one table of sequences (editing,
// selection, clipboard, undo toggling, password mode editing the secret text,
// numeric and limit filters, CR stored as LF), the clamped selection and limit,
// FontAlign's word break rule, layout numbers with the in-test font (margins,
// scrolling a long line, lines, page size, a click), a click with no font, and a
// semi-transparent state image drawn premultiplied.
#include <gtest/gtest.h>

#include <sstream>

#include "support/control_skin.h"
#include "support/log_capture.h"
#include "ui/edit.h"

namespace {

using namespace control_skin;

struct KeyName {
    const char *name;
    int32_t key, modifiers;
};
const KeyName Keys[] = {
    {"L", 0x25, 0},   {"R", 0x27, 0},   {"SL", 0x25, 1},  {"SR", 0x27, 1},  {"CL", 0x25, 2},
    {"CR", 0x27, 2},  {"HOME", 0x24, 0}, {"END", 0x23, 0}, {"SEND", 0x23, 1}, {"CHOME", 0x24, 2},
    {"CEND", 0x23, 2}, {"DEL", 0x2E, 0}, {"BS", 0x08, 0},  {"CA", 'A', 2},   {"CX", 'X', 2},
    {"CC", 'C', 2},   {"CV", 'V', 2},   {"SINS", 0x2D, 1}, {"SDEL", 0x2E, 1}, {"CZ", 'Z', 2},
    {"F1", 0x70, 0},  {"UP", 0x26, 0},  {"DOWN", 0x28, 0},
};

class EditTest : public ControlSkinTest {
protected:
    ControlStruct *edit = nullptr;
    void SetUp() override
    {
        ControlSkinTest::SetUp();
        ASSERT_EQ(Edit_Register(skin), 1);
        files["f.bmp"] = Text(test_font::WhiteSheet(4, 4));
        files["f.bmp.info"] = test_font::TextFontInfo();
        files["half.bmp"] = Text(Bmp32(2, 1, {0x80FF0000, 0xFF00FF00}));
        LoadDialogs("<Object Name=\"E\" Type=\"Edit\"><Width>20</Width><Height>12</Height><Visible>True</Visible>"
                    "</Object>");
        edit = Build("E");
        ASSERT_NE(edit, nullptr);
        Control_Activate(edit, 1);
        Control_SetFocus(edit, 1);
    }
    EditStruct *Data() { return static_cast<EditStruct *>(edit->data); }
    // Runs "t:text" (typed characters, '|' for CR), "clip:text" (the clipboard set)
    // and key names of the table, separated by blanks.
    void Run(const std::string &steps)
    {
        std::istringstream words(steps);
        std::string word;
        while (words >> word) {
            if (word.rfind("t:", 0) == 0) {
                for (char c : word.substr(2))
                    Key(edit, 1, c == '|' ? 13 : c);
                continue;
            }
            if (word.rfind("clip:", 0) == 0) {
                windows.clipboard = word.substr(5);
                continue;
            }
            bool found = false;
            for (const KeyName &k : Keys)
                if (word == k.name) {
                    Key(edit, 0, k.key, k.modifiers);
                    found = true;
                }
            ASSERT_TRUE(found) << word;
        }
    }
};

struct EditCase {
    const char *text;
    int32_t start, length; // the selection before the steps
    const char *options;   // "numeric", "limit3", "password", "readonly"
    const char *steps;
    const char *expected;
    int32_t expectedStart, expectedLength;
};

} // namespace

TEST_F(EditTest, KeyCommandsAndTypingFollowTheEditingRule)
{
    const EditCase cases[] = {
        {"", 0, 0, "", "t:hello", "hello", 5, 0},
        {"", 0, 0, "", "t:hello CZ", "", 0, 0},
        {"", 0, 0, "", "t:hello CZ CZ", "hello", 0, 5}, // a second undo brings it back, selected
        {"abc", 3, 0, "", "BS", "ab", 2, 0},
        {"abc", 3, 0, "", "BS CZ", "abc", 2, 1},
        {"abc", 1, 0, "", "DEL", "ac", 1, 0},
        {"abc", 1, 0, "", "DEL CZ", "abc", 1, 1},
        {"abcdef", 2, 0, "", "SR SR", "abcdef", 2, 2},
        {"abcdef", 2, 0, "", "SR SR SL", "abcdef", 2, 1},
        {"abcdef", 2, 0, "", "R R L", "abcdef", 3, 0},
        {"abc", 1, 0, "", "END", "abc", 3, 0},
        {"abc", 1, 0, "", "END HOME", "abc", 0, 0},
        {"abc", 0, 0, "", "SEND", "abc", 0, 3},
        {"ab cd ef", 0, 0, "", "CR CR", "ab cd ef", 6, 0},
        {"ab cd ef", 8, 0, "", "CL CL", "ab cd ef", 3, 0},
        {"ab cd ef", 8, 0, "", "CHOME", "ab cd ef", 0, 0},
        {"abc", 0, 0, "", "CA CX", "", 0, 0},
        {"abc", 0, 0, "", "CA CX CV", "abc", 3, 0},
        {"abc", 0, 0, "", "CA CC R clip:xy SINS", "axybc", 3, 0}, // Right from the caret at 0
        {"abc", 1, 1, "", "SDEL", "ac", 1, 0},
        {"abc", 0, 0, "", "UP DOWN DOWN", "abc", 2, 0}, // single line: Left and Right
        {"abc", 0, 0, "", "F1", "abc", 0, 0},
        {"ab", 2, 0, "", "t:|", "ab\n", 3, 0}, // CR is stored as LF, single-line too
        {"12", 2, 0, "numeric", "t:a", "12", 2, 0},
        {"12", 0, 0, "numeric", "t:-", "-12", 1, 0},
        {"", 0, 0, "numeric", "t:-", "-", 1, 0},
        {"abc", 3, 0, "limit3", "t:d", "abc", 3, 0},
        {"abc", 1, 1, "limit3", "clip:xyz CV", "axy", 3, 0},
        {"abc", 3, 0, "readonly", "t:d BS DEL CX", "abc", 3, 0},
        {"abc", 0, 0, "readonly", "CA CC clip:q CV", "abc", 0, 3},
        {"abc", 3, 0, "password", "t:d", "abcd", 4, 0},
        {"abc", 3, 0, "password", "BS BS CZ", "ab", 1, 1}, // each backspace starts a new undo record
    };
    for (const EditCase &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.options + " / " + c.steps);
        std::string options = c.options;
        Set(edit, "Numeric", Property_SetBoolean, 0);
        Set(edit, "Readonly", Property_SetBoolean, 0);
        Set(edit, "Password", Property_SetBoolean, 0);
        Set(edit, "LimitText", Property_SetInt32, -1);
        // Twice: the second leaves an empty undo record, as a new edit has.
        SetString(edit, "Text", "");
        SetString(edit, "Text", "");
        SetString(edit, "Text", c.text);
        Set(edit, "Numeric", Property_SetBoolean, options == "numeric");
        Set(edit, "Readonly", Property_SetBoolean, options == "readonly");
        Set(edit, "Password", Property_SetBoolean, options == "password");
        if (options == "limit3")
            Set(edit, "LimitText", Property_SetInt32, 3);
        Set(edit, "SelectionStart", Property_SetInt32, c.start);
        Set(edit, "SelectionLength", Property_SetInt32, c.length);
        windows.clipboard = "keep";
        Run(c.steps);
        EXPECT_EQ(GetString(edit, "Text"), c.expected);
        EXPECT_EQ(GetInt32(edit, "SelectionStart"), c.expectedStart);
        EXPECT_EQ(GetInt32(edit, "SelectionLength"), c.expectedLength);
    }
}

TEST_F(EditTest, TheClipboardGetsTheSelectionButNeverASecret)
{
    SetString(edit, "Text", "abcd");
    Set(edit, "SelectionStart", Property_SetInt32, 1);
    Set(edit, "SelectionLength", Property_SetInt32, 2);
    Run("CC");
    EXPECT_EQ(windows.clipboard, "bc");
    Set(edit, "Password", Property_SetBoolean, 1);
    EXPECT_EQ(std::string(Data()->displayText), "****");
    EXPECT_EQ(GetString(edit, "Text"), "abcd");
    windows.clipboard = "keep";
    Run("CA CC CX");
    EXPECT_EQ(windows.clipboard, "keep");
    EXPECT_EQ(GetString(edit, "Text"), "abcd");
    Set(edit, "Password", Property_SetBoolean, 0);
    EXPECT_EQ(std::string(Data()->displayText), "abcd");
}

TEST_F(EditTest, SelectionAndLimitValuesOutsideTheModelAreBroughtIntoIt)
{
    SetString(edit, "Text", "abc");
    const std::tuple<int32_t, int32_t, int32_t, int32_t> cases[] = {
        {10, 0, 3, 0}, {-4, 2, 0, 2}, {1, 99, 1, 2}, {2, -7, 2, 0}};
    for (auto [start, length, expectedStart, expectedLength] : cases) {
        Set(edit, "SelectionStart", Property_SetInt32, start);
        Set(edit, "SelectionLength", Property_SetInt32, length);
        EXPECT_EQ(GetInt32(edit, "SelectionStart"), expectedStart) << start << " " << length;
        EXPECT_EQ(GetInt32(edit, "SelectionLength"), expectedLength) << start << " " << length;
        EXPECT_EQ(Data()->caretIndex, expectedStart);
    }
    Set(edit, "LimitText", Property_SetInt32, -5);
    EXPECT_EQ(GetInt32(edit, "LimitText"), -1);
    Run("CEND t:defgh");
    EXPECT_EQ(GetString(edit, "Text"), "abcdefgh");
    Set(edit, "SelectionStart", Property_SetInt32, 8);
    Set(edit, "LimitText", Property_SetInt32, 2);
    EXPECT_EQ(GetString(edit, "Text"), "ab");
    EXPECT_EQ(GetInt32(edit, "SelectionStart"), 2);
    EXPECT_EQ(Data()->caretIndex, 2);
}

TEST_F(EditTest, FontAlignAddsWordbreakToCentredOrRightMultilineText)
{
    EXPECT_EQ(GetString(edit, "FontAlign"), "Left");
    LogCapture log;
    SetString(edit, "FontAlign", "Right Multiline");
    EXPECT_EQ(GetString(edit, "FontAlign"), "Right,Multiline,Wordbreak");
    EXPECT_TRUE(LogCapture::Contains("Control [Edit]:[E]: ("));
    EXPECT_TRUE(LogCapture::Contains("Enable wordbreak for multiline control with right/center alignment\n"));
    PropertyStruct *value = nullptr;
    Property_Create(&value);
    Property_SetBoolean(value, 1);
    EXPECT_EQ(Control_SetProperty(edit, "Password", value), 0); // refused on a multiline edit
    Property_Free(&value);
    EXPECT_TRUE(LogCapture::Contains("Unable to set passwod mode for multiline edit\n"));
}

TEST_F(EditTest, WithoutAFontAClickNamesNoIndexAndTheTextStaysOnLineZero)
{
    SetString(edit, "Text", "ab\ncd");
    SetString(edit, "FontAlign", "Multiline");
    Mouse(edit, 1, 5, 5);
    EXPECT_EQ(Data()->caretIndex, 0);
    EXPECT_EQ(GetInt32(edit, "LinesCount"), 0);
    EXPECT_EQ(GetInt32(edit, "PageSize"), 0);
    int32_t start = -1, end = -1;
    EXPECT_EQ(Edit_GetLineRange(Data(), 0, &start, &end), 1);
    EXPECT_EQ(end, 5);
}

TEST_F(EditTest, LayoutNumbersWithTheInTestFont)
{
    SetString(edit, "FontName", "f.bmp");
    // Height 5 (ascent 4, descent 1), average width 3, in a 20 x 12 control.
    EXPECT_EQ(GetInt32(edit, "MarginLeft"), 1);
    EXPECT_EQ(GetInt32(edit, "MarginRight"), 1);
    EXPECT_EQ(GetInt32(edit, "MarginTop"), 1);
    EXPECT_EQ(GetInt32(edit, "MarginBottom"), 2); // min(12 - 5 - 1, 5 div 2)
    EXPECT_EQ(GetInt32(edit, "PageSize"), 1);     // (12 - 1 - 2) div 5
    // Twelve letters of advance 2 in a text area 18 wide: the end scrolls into view.
    SetString(edit, "Text", "abcdefghijkl");
    Run("CEND");
    EXPECT_EQ(Data()->horizontalScroll, -6);
    EXPECT_EQ(Data()->caretX, 19);
    Run("BS BS");
    EXPECT_EQ(Data()->horizontalScroll, -2); // scrolled back by the gap
    EXPECT_EQ(Data()->caretX, 19);
    Run("BS BS");
    EXPECT_EQ(Data()->horizontalScroll, 0); // never past the start
    EXPECT_EQ(Data()->caretX, 17);
    // A click at text x 5: the first character whose right edge passes it is 'c'.
    Mouse(edit, 1, 6, 3);
    Mouse(edit, 2, 6, 3);
    EXPECT_EQ(Data()->caretIndex, 2);
    SetString(edit, "FontAlign", "Multiline");
    SetString(edit, "Text", "a\nb");
    EXPECT_EQ(GetInt32(edit, "LinesCount"), 1);
    Mouse(edit, 1, 2, 11); // below the last line: the last line with characters
    Mouse(edit, 2, 2, 11);
    EXPECT_EQ(Data()->caretIndex, 2);
}

TEST_F(EditTest, ASemiTransparentStateImageIsDrawnPremultiplied)
{
    SetString(edit, "NormalImage", "half.bmp");
    EXPECT_EQ(edit->width, 2);
    Control_SetFocus(edit, 0);
    Tick();
    // Red at alpha 0x80 premultiplied: 0x80 red over nothing; the opaque pixel stays.
    EXPECT_EQ(Picture(edit), (std::vector<uint32_t>{0x80800000u, 0xFF00FF00u}));
}

TEST_F(EditTest, MouseSelectionAlignmentAndLineMovesWithTheInTestFont)
{
    SetString(edit, "FontName", "f.bmp");
    SetString(edit, "Text", "ab cd");
    // Letters advance 2 and the space 3 (the average width): 'c' spans text x 7 to 9.
    Mouse(edit, 3, 1 + 8, 3); // double click on 'c', a word's first letter: that word
    EXPECT_EQ(GetInt32(edit, "SelectionStart"), 3);
    EXPECT_EQ(GetInt32(edit, "SelectionLength"), 2);
    Mouse(edit, 2, 9, 3);
    Mouse(edit, 1, 1 + 0, 3);   // press before 'a'
    Mouse(edit, 0, 1 + 3, 3, 1); // drag into 'b'
    EXPECT_EQ(GetInt32(edit, "SelectionStart"), 0);
    EXPECT_EQ(GetInt32(edit, "SelectionLength"), 1);
    Mouse(edit, 2, 4, 3);
    windows.shiftDown = 1; // a Shift press extends from the anchor
    Mouse(edit, 1, 1 + 10, 3); // in 'd'
    windows.shiftDown = 0;
    EXPECT_EQ(GetInt32(edit, "SelectionStart"), 0);
    EXPECT_EQ(GetInt32(edit, "SelectionLength"), 4);
    // Right alignment: a short single line ends at the text area's right edge.
    SetString(edit, "FontAlign", "Right");
    SetString(edit, "Text", "ab");
    Run("CEND");
    EXPECT_EQ(Data()->caretX, 1 + 18);
    // Up and Down in a multiline edit keep the caret's x on the next line.
    SetString(edit, "FontAlign", "Multiline");
    Set(edit, "Height", Property_SetInt32, 30);
    SetString(edit, "Text", "ab\ncd");
    Run("CEND UP");
    EXPECT_EQ(Data()->caretIndex, 2);
    Run("HOME DOWN");
    EXPECT_EQ(Data()->caretIndex, 3);
}
