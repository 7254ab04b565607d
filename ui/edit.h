// edit.h — the Edit control type: a single- or multi-line editor of 8-bit text in a
// bitmap font of the skin, with selection, caret, mouse selection, the editing
// commands of the window manager's key table (clipboard, one-step undo), password
// mode, numeric and length filters, margins and state backgrounds; and its text
// layout: lines, caret placement and scrolling, hit testing and painting. UI
// thread only.
#pragma once

#include <cstdint>

struct BitmapFontStruct;
struct BitmapStruct;
struct CanvasStruct;
struct ControlStruct;
struct MaskedImageStruct;
struct SkinStruct;
struct StaticFontShareStruct;

extern const char EditTag[];

enum : uint32_t {
    EDIT_ALIGN_LEFT = 0x01,
    EDIT_ALIGN_RIGHT = 0x04,
    EDIT_ALIGN_CENTER = 0x10,
    EDIT_ALIGN_MULTILINE = 0x40,
    EDIT_ALIGN_WORDBREAK = 0x80,
};

enum : int32_t { EDIT_STATE_NORMAL = 0, EDIT_STATE_EDITING = 1, EDIT_STATE_DISABLED = 2, EDIT_STATES = 3 };
enum : int32_t { EDIT_MARGIN_LEFT = 0, EDIT_MARGIN_RIGHT = 1, EDIT_MARGIN_TOP = 2, EDIT_MARGIN_BOTTOM = 3 };

// Invariants: 0 <= selectionStart <= selectionStart + selectionLength <= text
// length; 0 <= caretIndex <= text length; the display text is as long as the text;
// with a limit the text is never longer. Indexes count bytes.
struct EditStruct {
    const char *tag;        // EditTag
    ControlStruct *control; // owner, not owned
    char *fontName;
    uint32_t borderWidth;
    uint32_t borderColours[EDIT_STATES];
    uint32_t stateColours[EDIT_STATES];
    uint32_t selectionBackground;
    uint32_t foreground;
    uint32_t selectionForeground;
    uint32_t alignment;     // EDIT_ALIGN_* flags
    char *displayText;      // the text, or one '*' per character in password mode
    char *secretText;       // the real text in password mode, else empty
    char *onChar, *onLostFocus;
    char *undoText;         // removed since the undo mark
    int32_t undoStart;
    int32_t undoInserted;   // never negative
    int32_t margins[4];     // EDIT_MARGIN_*; -1 automatic
    int32_t selectionStart, selectionLength;
    int32_t caretIndex;
    int32_t caretX, caretY, caretWidth, caretHeight; // control pixels
    int32_t readOnly, numeric, password;
    int32_t limit;          // -1: none
    int32_t horizontalScroll, verticalScroll; // 0 or negative
    int32_t acceptFocus;
    BitmapFontStruct *font; // a reference of the skin's shared font, or NULL
    StaticFontShareStruct *fonts;
    MaskedImageStruct *images[EDIT_STATES];
    BitmapStruct *bitmaps[EDIT_STATES];
};

int32_t Edit_Callback(void *data, int32_t code, ...);
// Registers the type "Edit" with the skin: the skin's answer.
int Edit_Register(SkinStruct *skin);

// Layout.
int Edit_ApplyMargin(EditStruct *edit, int32_t value, int32_t which);
// Start and end of a line: 1, or 0 for a line past the end.
int Edit_GetLineRange(EditStruct *edit, int32_t line, int32_t *start, int32_t *end);
int Edit_PlaceCaret(EditStruct *edit, int32_t index, int32_t lineEnd);
// The index under a control point: 1, or 0 when none (no font, an empty text, a
// point before the text).
int Edit_PointToIndex(EditStruct *edit, int32_t x, int32_t y, int32_t *index, int32_t *lineEnd);
int Edit_Paint(EditStruct *edit, CanvasStruct *canvas);
// Editing: the selection replaced by text (length bytes) through the limit and the
// numeric filter; 0 when the filter refuses.
int Edit_ReplaceSelection(EditStruct *edit, const char *text, int32_t length);
int Edit_SetUndoMark(EditStruct *edit, int32_t index);
// A command of the window manager's key table with its Shift flag folded in. 1.
int Edit_Command(EditStruct *edit, int32_t command);
// A character typed; the OnChar script runs. 1.
int Edit_Char(EditStruct *edit, int32_t character);
