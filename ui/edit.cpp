// edit.cpp — the Edit control type and its text layout (edit.h).
#include "ui/edit.h"

#include <algorithm>
#include <cstring>

#include "ui/bitmap.h"
#include "ui/bmpfont.h"
#include "ui/canvas.h"
#include "ui/controlkit.h"
#include "ui/maskedimage.h"
#include "ui/skin.h"
#include "ui/static.h"

// Lets the user edit one text: lays it out in lines, draws it with selection and caret, and
// changes it on keys, characters, mouse and property messages. Messages enter through
// Edit_Callback; keys become command numbers for Edit_Run. Typing, commands and the Text property
// all change the text through Edit_ReplaceSelection, which also records one undo step. Caret and
// selection are byte indices into displayText. Lines are not stored but found anew from the start
// of the text, and Edit_PlaceCaret turns an index into a caret position and scrolls it into view.
static const char OzulModulePath[] = ".\\edit";

const char EditTag[] = "EditStruct";

// These numbers come from the skin's TranslateKey. The caret moves are commands as well, but
// appear as plain numbers in Edit_MoveTarget and Edit_PlainOf. EDIT_KEY_SHIFT is no command: it is
// the key asked for in Edit_ShiftDown.
enum : int32_t {
    EDIT_CMD_CUT = 3,
    EDIT_CMD_COPY = 4,
    EDIT_CMD_PASTE = 5,
    EDIT_CMD_DELETE = 6,
    EDIT_CMD_BACKSPACE = 7,
    EDIT_CMD_SELECTALL = 22,
    EDIT_CMD_UNDO = 23,
    EDIT_KEY_SHIFT = 0x10,
};

// Counted in bytes. In password mode displayText holds as many stars as the secret text has bytes,
// so this length and all indices fit both strings.
static int32_t Edit_Length(EditStruct *edit)
{
    return static_cast<int32_t>(strlen(edit->displayText));
}

static int Edit_IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// ---- Metrics ----------------------------------------------------------------------------------

struct EditMetrics {
    // All three come from the font and stay 0 without one, so code that divides by fh tests it
    // first.
    int32_t fh, acw, ascent;
    // The area inside the margins, which is what lines are wrapped, aligned and scrolled in. It
    // can be negative when the control is smaller than its margins.
    int32_t textWidth, textHeight;
};

static int Edit_HasFont(EditStruct *edit)
{
    return edit->font && BitmapFont_IsLoaded(edit->font);
}

static EditMetrics Edit_GetMetrics(EditStruct *edit)
{
    EditMetrics m{};
    if (Edit_HasFont(edit)) {
        BitmapFont_GetHeight(edit->font, &m.fh);
        BitmapFont_GetAverageCharWidth(edit->font, &m.acw);
        BitmapFont_GetAscent(edit->font, &m.ascent);
    }
    // A margin of -1 still waits for its automatic value and counts as 0 until then.
    auto margin = [edit](int32_t which) { return std::max(edit->margins[which], 0); };
    m.textWidth = edit->control->width - margin(EDIT_MARGIN_LEFT) - margin(EDIT_MARGIN_RIGHT);
    m.textHeight = edit->control->height - margin(EDIT_MARGIN_TOP) - margin(EDIT_MARGIN_BOTTOM);
    return m;
}

static int32_t Edit_Measure(EditStruct *edit, const EditMetrics &m, int32_t start, int32_t end)
{
    if (end <= start || !Edit_HasFont(edit))
        return 0;
    int32_t extent = 0, advance = 0;
    // The advance is the answer and the extent is dropped, because the next piece of text starts
    // at the advance. The three values made from acw are the same ones used for fitting and
    // drawing; if they differed, caret and clicks would not match the drawn characters.
    Canvas_MeasureText(edit->font, edit->displayText + start, end - start, m.acw, 4 * m.acw, m.acw, &extent, &advance);
    return advance;
}

// ---- Margins ------------------------------------------------------------------------------------

static int32_t Edit_AutoMargin(EditStruct *edit, const EditMetrics &m, int32_t which)
{
    int32_t w = edit->control->width, h = edit->control->height;
    switch (which) {
    case EDIT_MARGIN_LEFT:
    case EDIT_MARGIN_RIGHT:
        return 2 * int64_t(m.acw) > w ? 1 : m.acw / 2;
    case EDIT_MARGIN_TOP:
        return 1;
    default:
        return int64_t(m.fh) + 1 > h ? 1 : std::min(h - m.fh - 1, m.fh / 2);
    }
}

int Edit_ApplyMargin(EditStruct *edit, int32_t value, int32_t which)
{
    OZUL_CHECK_OBJECT(edit, EditTag);
    if (which < 0 || which > 3)
        return 0;
    EditMetrics m = Edit_GetMetrics(edit);
    // The automatic value is worked out and stored as a number, so the margin is no longer -1
    // afterwards and a later font does not change it.
    if (value == -1)
        value = Edit_AutoMargin(edit, m, which);
    // Left and right are 0 and 1, top and bottom 2 and 3, so flipping the lowest bit names the
    // opposite side.
    int32_t opposite = which ^ 1;
    int64_t other = edit->margins[opposite] == -1 ? Edit_AutoMargin(edit, m, opposite) : edit->margins[opposite];
    bool across = which <= EDIT_MARGIN_RIGHT;
    int64_t room = across ? edit->control->width : edit->control->height;
    // Both margins together must leave room for one character across or one line down, otherwise
    // the new one becomes 1. In a width of 100 with acw 8 and a right margin of 4, a left margin
    // of 88 fits exactly and 89 turns into 1. The sum is made in 64 bits so that a huge value
    // cannot wrap round.
    if (int64_t(value) + other + (across ? m.acw : m.fh) > room)
        value = 1;
    edit->margins[which] = value;
    return 1;
}

// ---- Lines --------------------------------------------------------------------------------------

// From a line start: its end and where the next line starts (-1 at the text's end).
static void Edit_LineFrom(EditStruct *edit, const EditMetrics &m, int32_t start, int32_t *end, int32_t *next)
{
    int32_t length = Edit_Length(edit);
    // A single-line edit, or one without a font, is one line from start to end even when the text
    // contains line feeds.
    if (!(edit->alignment & EDIT_ALIGN_MULTILINE) || !Edit_HasFont(edit)) {
        *end = length;
        *next = -1;
        return;
    }
    const char *text = edit->displayText;
    const char *feed = strchr(text + start, '\n');
    int32_t pieceEnd = feed ? static_cast<int32_t>(feed - text) : length;
    if ((edit->alignment & EDIT_ALIGN_WORDBREAK) && pieceEnd > start) {
        int32_t bytes = 0, extent = 0;
        Canvas_FitTextWordBreak(edit->font, text + start, pieceEnd - start, m.textWidth, m.acw, 4 * m.acw, m.acw,
                                &bytes, &extent);
        // A wrapped line ends exactly where the next one starts, without skipping a byte. When
        // nothing fits, the piece stays whole: a next start equal to this one would keep the
        // callers' loops going for ever.
        if (bytes > 0 && start + bytes < pieceEnd) {
            *end = start + bytes;
            *next = *end;
            return;
        }
    }
    *end = pieceEnd;
    *next = feed ? pieceEnd + 1 : -1;
}

// Finds a line by walking from the start of the text, so the cost grows with the line number. On
// failure *start is untouched but *end has been overwritten.
static int Edit_LineRange(EditStruct *edit, const EditMetrics &m, int32_t line, int32_t *start, int32_t *end)
{
    if (line < 0)
        return 0;
    int32_t at = 0, next = 0, length = Edit_Length(edit);
    for (int32_t k = 0;; k++) {
        Edit_LineFrom(edit, m, at, end, &next);
        if (k == line) {
            *start = at;
            return 1;
        }
        if (next < 0)
            break;
        at = next;
    }
    // One empty line past the last one answers too.
    int32_t lines = 0;
    for (at = 0;; lines++) {
        Edit_LineFrom(edit, m, at, end, &next);
        if (next < 0)
            break;
        at = next;
    }
    if (line == lines + 1) {
        *start = *end = length;
        return 1;
    }
    return 0;
}

int Edit_GetLineRange(EditStruct *edit, int32_t line, int32_t *start, int32_t *end)
{
    OZUL_CHECK_OBJECT(edit, EditTag);
    return Edit_LineRange(edit, Edit_GetMetrics(edit), line, start, end);
}

// Gives the x at which a line starts inside the text area. Once the text is scrolled sideways the
// scroll offset alone decides, since alignment would work against it.
static int32_t Edit_Indent(EditStruct *edit, const EditMetrics &m, int32_t start, int32_t end, int32_t hscroll)
{
    uint32_t a = edit->alignment;
    if ((a & EDIT_ALIGN_LEFT) || hscroll != 0)
        return hscroll;
    int32_t w = Edit_Measure(edit, m, start, end);
    // A single line wider than the area starts at the left like left-aligned text; otherwise its
    // beginning would lie out of reach at a negative x.
    if (!(a & EDIT_ALIGN_MULTILINE) && w > m.textWidth)
        return hscroll;
    // A line of 40 in an area of 100 starts at 60 when right-aligned and at 30 when centred.
    if (a & EDIT_ALIGN_RIGHT)
        return m.textWidth - w;
    if (a & EDIT_ALIGN_CENTER)
        return (m.textWidth - w) / 2;
    return hscroll;
}

// The line holding index: an index at a line's end belongs to it only before an LF,
// at the text's end, or as a line-end position.
static int32_t Edit_LineOf(EditStruct *edit, const EditMetrics &m, int32_t index, int32_t lineEnd, int32_t *start,
                           int32_t *end)
{
    int32_t at = 0, next = 0, length = Edit_Length(edit);
    for (int32_t k = 0;; k++) {
        Edit_LineFrom(edit, m, at, end, &next);
        *start = at;
        char there = *end < length ? edit->displayText[*end] : 0;
        if (index < *end || (index == *end && (there == '\n' || *end == length || lineEnd)) || next < 0)
            return k;
        at = next;
    }
}

// Gives coordinates inside the text area, without margins. Callers pass zero scroll to get the
// position in the unscrolled text.
static void Edit_Position(EditStruct *edit, const EditMetrics &m, int32_t index, int32_t lineEnd, int32_t hscroll,
                          int32_t vscroll, int32_t *x, int32_t *y)
{
    int32_t start = 0, end = 0;
    int32_t line = Edit_LineOf(edit, m, index, lineEnd, &start, &end);
    *y = line * m.fh + vscroll;
    *x = Edit_Indent(edit, m, start, end, hscroll) + Edit_Measure(edit, m, start, std::min(index, end));
}

// Turns an index into the caret rectangle and changes the scroll offsets as little as needed to
// show it. The selection is left alone, so callers set it themselves. It has to run after the text
// is stored, because the index is clamped to the current length.
int Edit_PlaceCaret(EditStruct *edit, int32_t index, int32_t lineEnd)
{
    OZUL_CHECK_OBJECT(edit, EditTag);
    index = std::clamp(index, 0, Edit_Length(edit));
    edit->caretIndex = index;
    edit->caretWidth = 1;
    EditMetrics m = Edit_GetMetrics(edit);
    if (!Edit_HasFont(edit)) {
        edit->caretHeight = 1;
        edit->caretX = edit->caretY = 0;
        return 1;
    }
    edit->caretHeight = m.fh;
    int32_t x = 0, y = 0;
    // Taken with zero scroll, so x and y are places in the text; the present scroll is added below
    // and corrected if the caret would fall outside.
    Edit_Position(edit, m, index, lineEnd, 0, 0, &x, &y);
    int32_t cx = edit->horizontalScroll + x;
    // Scroll offsets are zero or negative when the text has moved left. In an area of 100, x 130
    // sets the scroll to -30 and the caret to 100; going back to x 10 would give -20, so the
    // scroll becomes -10 and the caret 0.
    if (cx > m.textWidth) {
        edit->horizontalScroll = m.textWidth - x;
        cx = m.textWidth;
    } else if (cx < 0) {
        edit->horizontalScroll = -x;
        cx = 0;
    }
    int32_t cy = y;
    if (!(edit->alignment & EDIT_ALIGN_MULTILINE)) {
        int32_t endX = 0, endY = 0;
        Edit_Position(edit, m, Edit_Length(edit), 1, 0, 0, &endX, &endY);
        int32_t endAt = edit->horizontalScroll + endX;
        // After a deletion, a scrolled line may end short of the right edge, and the text is
        // pulled back to fill the gap. With a scroll of -30 and the end at x 110, the end shows at
        // 80 of 100, so the scroll becomes -10 and the caret moves 20 to the right with it. The
        // scroll never rises above 0.
        if (edit->horizontalScroll != 0 && endAt < m.textWidth) {
            int32_t scroll = std::min(0, edit->horizontalScroll + (m.textWidth - endAt));
            cx += scroll - edit->horizontalScroll;
            edit->horizontalScroll = scroll;
        }
        cy = y + edit->verticalScroll;
    } else if (edit->verticalScroll + y < 0) {
        edit->verticalScroll = -y;
        cy = 0;
    } else {
        // Moves by whole lines until the caret line fits. With fh 10, a height of 35 and y 40 the
        // scroll goes to -20 and the caret to 20. The second test stops the loop once the caret
        // line is at the top, which matters when the area is lower than one line.
        while (edit->verticalScroll + y + m.fh > m.textHeight && edit->verticalScroll + y > 0)
            edit->verticalScroll -= m.fh;
        cy = edit->verticalScroll + y;
    }
    // The stored position includes the margins, so it is in the control's own coordinates, as
    // Edit_PointToIndex expects and the caret is painted.
    edit->caretX = cx + std::max(edit->margins[EDIT_MARGIN_LEFT], 0);
    edit->caretY = cy + std::max(edit->margins[EDIT_MARGIN_TOP], 0);
    return 1;
}

// Names the character under a point of the control. 0 means that the point names none, and both
// results are then 0. Otherwise lineEnd tells whether the point lies behind the last character of
// its line, which Edit_PlaceCaret needs at a wrap.
int Edit_PointToIndex(EditStruct *edit, int32_t x, int32_t y, int32_t *index, int32_t *lineEnd)
{
    OZUL_CHECK_OBJECT(edit, EditTag);
    *index = 0;
    *lineEnd = 0;
    // Without a font every character is at the origin: no point names one.
    if (!Edit_HasFont(edit) || edit->displayText[0] == 0)
        return 0;
    EditMetrics m = Edit_GetMetrics(edit);
    int32_t px = x - std::max(edit->margins[EDIT_MARGIN_LEFT], 0);
    int32_t py = y - std::max(edit->margins[EDIT_MARGIN_TOP], 0);
    // Points left of or above the first character are refused; both scroll offsets count, because
    // they are where the text begins.
    if (px < edit->horizontalScroll || py < edit->verticalScroll || m.fh <= 0)
        return 0;
    int32_t line = (py - edit->verticalScroll) / m.fh, start = 0, end = 0;
    if (!Edit_LineRange(edit, m, line, &start, &end) || start == end) {
        // Below the text: the last line that holds characters.
        for (int32_t k = line; k >= 0; k--)
            if (Edit_LineRange(edit, m, k, &start, &end) && start < end)
                break;
    }
    // Still empty after the search upward: no line from there to the top has characters, so the
    // line's start is the only index left.
    if (start == end) {
        *index = start;
        return 1;
    }
    int32_t indent = Edit_Indent(edit, m, start, end, edit->horizontalScroll);
    // The first character whose right edge lies beyond the point wins, so the index is the
    // character hit and not the nearest gap. With characters 8 wide, px 12 gives index 1, since 8
    // is not past 12 but 16 is.
    for (int32_t i = start; i < end; i++)
        if (indent + Edit_Measure(edit, m, start, i + 1) > px) {
            *index = i;
            return 1;
        }
    *index = end;
    *lineEnd = 1;
    return 1;
}

// ---- Painting -------------------------------------------------------------------------------------

static int32_t Edit_State(EditStruct *edit)
{
    int32_t disabled = 0, focus = 0;
    Control_IsDisabled(edit->control, &disabled);
    Control_HasFocus(edit->control, &focus);
    return disabled ? EDIT_STATE_DISABLED : focus ? EDIT_STATE_EDITING : EDIT_STATE_NORMAL;
}

static void Edit_DrawLine(EditStruct *edit, CanvasStruct *canvas, const EditMetrics &m, const Rectangle &clip,
                          int32_t start, int32_t end, int32_t top)
{
    int32_t ox = 0, oy = 0;
    Canvas_GetOrigin(canvas, &ox, &oy);
    int32_t selStart = edit->selectionStart, selEnd = edit->selectionStart + edit->selectionLength;
    // Cuts the line into the parts before, inside and after the selection; clamping makes parts
    // that do not exist empty. A line from 10 to 20 with a selection from 15 to 30 gives 10, 15,
    // 20, 20, so the third part is skipped.
    int32_t cuts[4] = {start, std::clamp(selStart, start, end), std::clamp(selEnd, start, end), end};
    int64_t pen = Edit_Indent(edit, m, start, end, edit->horizontalScroll);
    for (int s = 0; s < 3; s++) {
        int32_t a = cuts[s], b = cuts[s + 1];
        if (b <= a)
            continue;
        int32_t width = Edit_Measure(edit, m, a, b);
        bool selected = s == 1;
        if (selected) {
            // The box is relative to the canvas origin, while the text call below gets the origin
            // added by hand. Its y is the baseline, hence the ascent.
            Rectangle box = {static_cast<int32_t>(pen), top, width, m.fh};
            Canvas_FillRect(canvas, &box, edit->selectionBackground);
        }
        Canvas_SetTextColor(canvas, selected ? edit->selectionForeground : edit->foreground);
        Canvas_DrawTextLine(canvas, &clip, static_cast<int32_t>(ox + pen), oy + top + m.ascent, edit->displayText + a,
                            b - a, edit->font, m.acw, 4 * m.acw, m.acw);
        pen += width;
        int32_t kerning = 0;
        // Each part is measured alone, so the kerning between the last character of one part and
        // the first of the next would be lost. Without it the text would shift as the selection
        // moves.
        if (b < end && BitmapFont_GetKerning(edit->font, static_cast<uint8_t>(edit->displayText[b - 1]),
                                             static_cast<uint8_t>(edit->displayText[b]), &kerning))
            pen += kerning;
    }
}

static void Edit_DrawText(EditStruct *edit, CanvasStruct *canvas)
{
    EditMetrics m = Edit_GetMetrics(edit);
    if (m.fh <= 0)
        return;
    int32_t ox = 0, oy = 0;
    Rectangle savedClip{};
    // Origin and clip are kept so that they can be put back: the border and the caret are placed
    // from the control's corner, not from the text area.
    Canvas_GetOrigin(canvas, &ox, &oy);
    Canvas_GetClip(canvas, &savedClip);
    int32_t left = std::max(edit->margins[EDIT_MARGIN_LEFT], 0);
    int32_t topMargin = std::max(edit->margins[EDIT_MARGIN_TOP], 0);
    Rectangle area = {ox + left, oy + topMargin, m.textWidth, m.textHeight}, clip{};
    if (Rectangle_Intersect(&savedClip, &area, &clip)) {
        Canvas_SetOrigin(canvas, ox + left, oy + topMargin);
        Canvas_SetClip(canvas, &clip);
        int32_t first = -edit->verticalScroll / m.fh, count = m.textHeight / m.fh;
        for (int32_t line = first; line < first + count; line++) {
            int32_t start = 0, end = 0;
            if (!Edit_GetLineRange(edit, line, &start, &end))
                break;
            Edit_DrawLine(edit, canvas, m, clip, start, end, line * m.fh + edit->verticalScroll);
        }
        Canvas_SetOrigin(canvas, ox, oy);
        Canvas_SetClip(canvas, &savedClip);
    }
}

// Paints from back to front: the state's picture or else its plain colour, the border, the text
// and last the caret. The caret needs the editing state, so it shows only with the focus.
int Edit_Paint(EditStruct *edit, CanvasStruct *canvas)
{
    OZUL_CHECK_OBJECT(edit, EditTag);
    int32_t state = Edit_State(edit);
    if (edit->bitmaps[state])
        Canvas_DrawBitmap(canvas, edit->bitmaps[state], 0, 0, nullptr);
    else
        Canvas_FillRect(canvas, nullptr, edit->stateColours[state]);
    Rectangle frame{};
    Control_GetPaintRect(edit->control, &frame);
    // The width is unsigned in the property. Limiting it before the cast keeps a huge value from
    // turning into a negative one.
    Canvas_DrawBorder(canvas, &frame, edit->borderColours[state],
                      static_cast<int32_t>(std::min<uint32_t>(edit->borderWidth, 0x7FFFFFFF)));
    if (Edit_HasFont(edit))
        Edit_DrawText(edit, canvas);
    if (state == EDIT_STATE_EDITING) {
        Rectangle caret = {edit->caretX, edit->caretY, edit->caretWidth, edit->caretHeight};
        Canvas_FillRect(canvas, &caret, edit->foreground);
    }
    return 1;
}

// ---- Editing --------------------------------------------------------------------------------------

static int Edit_IsNumeric(const char *text, int32_t length)
{
    int32_t i = text[0] == '-' ? 1 : 0;
    for (; i < length; i++)
        if (text[i] < '0' || text[i] > '9')
            return 0;
    return 1;
}

// The real text: the secret one in password mode.
static const char *Edit_RealText(EditStruct *edit)
{
    // This points into a managed string, so it must not be used after that string has been
    // changed.
    return edit->password ? edit->secretText : edit->displayText;
}

static void Edit_StoreText(EditStruct *edit, const char *text, int32_t length)
{
    // The secret text and the stars are set together, which keeps both strings the same length.
    if (edit->password) {
        ManagedString_SetBuffer(&edit->secretText, OZUL_HERE, text, length);
        ManagedString_SetLength(&edit->displayText, OZUL_HERE, length);
        memset(edit->displayText, '*', static_cast<size_t>(length));
    } else
        ManagedString_SetBuffer(&edit->displayText, OZUL_HERE, text, length);
}

// Puts length bytes of text in place of the selection and leaves an empty selection and the caret
// behind them. It answers 0 with text, selection and undo data unchanged when the result would be
// too long or not numeric. Nothing is repainted here, so callers invalidate. A new undo step
// begins only if the caller ran Edit_SetUndoMark first.
int Edit_ReplaceSelection(EditStruct *edit, const char *text, int32_t length)
{
    OZUL_CHECK_OBJECT(edit, EditTag);
    const char *real = Edit_RealText(edit);
    int32_t old = Edit_Length(edit);
    int32_t selStart = std::clamp(edit->selectionStart, 0, old);
    int32_t selEnd = std::clamp(selStart + edit->selectionLength, selStart, old);
    int64_t total = int64_t(selStart) + length + (old - selEnd);
    // The limit cuts the end of the joined text, not the inserted part. With a limit of 5, putting
    // "x" before "abcde" leaves "xabcd".
    if (edit->limit >= 0)
        total = std::min<int64_t>(total, edit->limit);
    if (total > 0x7FFFFFF0)
        return 0;
    // Built in a separate string because real points into the very string that Edit_StoreText will
    // overwrite.
    char *joined = nullptr;
    ManagedString_Create(OZUL_HERE, &joined);
    ManagedString_SetBuffer(&joined, OZUL_HERE, real, selStart);
    ManagedString_AppendBuffer(&joined, OZUL_HERE, text, length);
    ManagedString_Append(&joined, OZUL_HERE, real + selEnd);
    int32_t newLength = static_cast<int32_t>(total);
    if (edit->numeric && !Edit_IsNumeric(joined, newLength)) {
        ManagedString_Destroy(OZUL_HERE, &joined);
        return 0;
    }
    // Saved before the store, while real is still valid. It is appended and not set, so that
    // several replacements after one mark add up to one undo step.
    ManagedString_AppendBuffer(&edit->undoText, OZUL_HERE, real + selStart, selEnd - selStart);
    Edit_StoreText(edit, joined, newLength);
    ManagedString_Destroy(OZUL_HERE, &joined);
    edit->selectionStart = std::min(selStart + length, newLength);
    // Counts everything inserted since the mark. With a mark at 3, typing "a" and then "b" leaves
    // the selection at 5 and 2 bytes inserted, which is the range that undo will take out.
    edit->undoInserted = std::max(0, edit->selectionStart - edit->undoStart);
    edit->selectionLength = 0;
    Edit_PlaceCaret(edit, edit->selectionStart, 0);
    return 1;
}

// Begins a new undo step at index and forgets the previous one, so there is only a single level of
// undo.
int Edit_SetUndoMark(EditStruct *edit, int32_t index)
{
    OZUL_CHECK_OBJECT(edit, EditTag);
    edit->undoStart = index;
    edit->undoInserted = 0;
    ManagedString_Clear(&edit->undoText, OZUL_HERE);
    return 1;
}

// Keeps the selection inside the text: in a text of 6, start 4 with length 4 becomes length 2. The
// caret does not move, so callers that need it there place it themselves.
static void Edit_Select(EditStruct *edit, int32_t start, int32_t length)
{
    int32_t total = Edit_Length(edit);
    edit->selectionStart = std::clamp(start, 0, total);
    edit->selectionLength = std::clamp(length, 0, total - edit->selectionStart);
}

// ---- Services of the skin -------------------------------------------------------------------------

static ISkin *Edit_Services(EditStruct *edit)
{
    ControlManagerStruct *manager = nullptr;
    Control_GetManager(edit->control, &manager);
    return manager ? manager->skin : nullptr;
}

static int32_t Edit_TranslateKey(EditStruct *edit, int32_t key, int32_t modifiers)
{
    // 255 stands for no command: neither Edit_Run nor Edit_MoveTarget knows it, so the key changes
    // nothing.
    int32_t command = 255;
    ISkin *skin = Edit_Services(edit);
    if (skin && skin->table->TranslateKey)
        skin->table->TranslateKey(skin, key, modifiers, &command);
    return command;
}

static int Edit_ShiftDown(EditStruct *edit)
{
    int32_t down = 0, toggled = 0;
    ISkin *skin = Edit_Services(edit);
    if (skin && skin->table->GetKeyState)
        skin->table->GetKeyState(skin, EDIT_KEY_SHIFT, &down, &toggled);
    return down != 0;
}

static void Edit_ToClipboard(EditStruct *edit)
{
    ISkin *skin = Edit_Services(edit);
    // Takes the bytes from displayText, which are stars in password mode; Edit_Run refuses cut and
    // copy there.
    if (skin && skin->table->SetClipboardText && edit->selectionLength > 0)
        skin->table->SetClipboardText(skin, edit->displayText + edit->selectionStart, edit->selectionLength);
}

// On success the text belongs to the caller, who destroys it as a managed string.
static int Edit_FromClipboard(EditStruct *edit, char **text)
{
    ISkin *skin = Edit_Services(edit);
    return skin && skin->table->GetClipboardText && skin->table->GetClipboardText(skin, text) && *text;
}

// ---- Commands -----------------------------------------------------------------------------------

static int32_t Edit_WordStartBefore(EditStruct *edit, int32_t index)
{
    const char *t = edit->displayText;
    for (int32_t i = std::min(index - 1, Edit_Length(edit) - 1); i >= 1; i--)
        if (!Edit_IsSpace(t[i]) && Edit_IsSpace(t[i - 1]))
            return i;
    return 0;
}

// The counterpart going forward: in "one two" index 0 gives 4, and index 4 gives 7, the end of the
// text.
static int32_t Edit_WordStartAfter(EditStruct *edit, int32_t index)
{
    const char *t = edit->displayText;
    int32_t length = Edit_Length(edit);
    for (int32_t i = std::max(index + 1, 1); i < length; i++)
        if (Edit_IsSpace(t[i - 1]) && !Edit_IsSpace(t[i]))
            return i;
    return length;
}

// Moves the caret to index; extending keeps the anchor (the selection's end away
// from the caret) and selects up to the caret.
static void Edit_MoveCaret(EditStruct *edit, int32_t index, int32_t lineEnd, int extend)
{
    index = std::clamp(index, 0, Edit_Length(edit));
    if (extend) {
        // The anchor is read from the old caret, so Edit_PlaceCaret must come last. With 2 to 5
        // selected and the caret at 5, extending to 3 keeps anchor 2 and selects 2 to 3; extending
        // on to 1 selects 1 to 2. An empty selection makes its own position the anchor.
        int32_t anchor = edit->caretIndex == edit->selectionStart ? edit->selectionStart + edit->selectionLength
                                                                   : edit->selectionStart;
        Edit_Select(edit, std::min(anchor, index), std::abs(anchor - index));
    } else
        Edit_Select(edit, index, 0);
    Edit_PlaceCaret(edit, index, lineEnd);
}

// Works the line out backwards from caretY and not from the index, because at a wrap the index
// alone does not tell which of two lines the caret is on.
static int32_t Edit_CaretLine(EditStruct *edit, const EditMetrics &m)
{
    if (m.fh <= 0)
        return 0;
    return (edit->caretY - std::max(edit->margins[EDIT_MARGIN_TOP], 0) - edit->verticalScroll) / m.fh;
}

// The caret move of a command (plain form), or 0 when the command is none.
static int Edit_MoveTarget(EditStruct *edit, int32_t plain, int32_t *index, int32_t *lineEnd)
{
    EditMetrics m = Edit_GetMetrics(edit);
    int32_t caret = edit->caretIndex, length = Edit_Length(edit), start = 0, end = 0;
    bool multiline = (edit->alignment & EDIT_ALIGN_MULTILINE) != 0;
    *lineEnd = 0;
    switch (plain) {
    case 8:
        *index = std::max(caret - 1, 0);
        return 1;
    case 9:
        *index = std::min(caret + 1, length);
        return 1;
    case 10:
        *index = Edit_WordStartBefore(edit, caret);
        return 1;
    case 11:
        *index = Edit_WordStartAfter(edit, caret);
        return 1;
    case 16:
    case 17:
        // When the caret's line cannot be found, both ends fall back to the caret, so the move
        // goes nowhere.
        if (!Edit_LineRange(edit, m, Edit_CaretLine(edit, m), &start, &end))
            start = end = caret;
        *index = plain == 16 ? start : end;
        *lineEnd = plain == 17;
        return 1;
    case 20:
        *index = 0;
        return 1;
    case 21:
        *index = length;
        return 1;
    case 25:
    case 26: {
        // A single line has nothing above or below, so these two moves act as one step back or
        // forward.
        if (!multiline)
            return Edit_MoveTarget(edit, plain == 25 ? 8 : 9, index, lineEnd);
        // Looks for the character one line away at the caret's present x. Above the first line no
        // character is found and the caret stays. The x is taken anew each time, so passing
        // through a short line loses the original column.
        int32_t y = edit->caretY + (plain == 25 ? -m.fh : m.fh);
        if (!Edit_PointToIndex(edit, edit->caretX, y, index, lineEnd))
            *index = caret;
        return 1;
    }
    default:
        return 0;
    }
}

// Shift variants and the plain move they extend.
static int32_t Edit_PlainOf(int32_t command, int *extend)
{
    // Each pair holds a selecting command and the plain move behind it: 12 is move 8 with the
    // selection extended. A command that is not listed comes back unchanged.
    static const int32_t shifted[][2] = {{12, 8},  {13, 9},  {14, 10}, {15, 11}, {18, 16},
                                         {19, 17}, {27, 25}, {28, 26}, {29, 20}, {46, 21}};
    for (const auto &pair : shifted)
        if (pair[0] == command) {
            *extend = 1;
            return pair[1];
        }
    *extend = 0;
    return command;
}

// 1 when the command changed what is shown.
static int Edit_Run(EditStruct *edit, int32_t command)
{
    switch (command) {
    case EDIT_CMD_CUT:
        // A password is never cut, and without a selection there is nothing to take, so the last
        // undo step is kept.
        if (edit->readOnly || edit->password || edit->selectionLength <= 0)
            return 0;
        Edit_SetUndoMark(edit, edit->selectionStart);
        // The copy has to be made before the replacement removes the selected text.
        Edit_ToClipboard(edit);
        Edit_ReplaceSelection(edit, "", 0);
        return 1;
    case EDIT_CMD_COPY:
        if (!edit->password)
            Edit_ToClipboard(edit);
        // Copying changes nothing on screen, so no repaint is asked for.
        return 0;
    case EDIT_CMD_PASTE: {
        if (edit->readOnly)
            return 0;
        char *text = nullptr;
        if (!Edit_FromClipboard(edit, &text))
            return 0;
        Edit_SetUndoMark(edit, edit->selectionStart);
        Edit_ReplaceSelection(edit, text, static_cast<int32_t>(strlen(text)));
        ManagedString_Destroy(OZUL_HERE, &text);
        return 1;
    }
    case EDIT_CMD_DELETE:
        if (edit->readOnly)
            return 0;
        Edit_SetUndoMark(edit, edit->selectionStart);
        // Without a selection the byte after the caret is selected and then removed like any other
        // selection. At the end of the text there is none.
        if (edit->selectionLength == 0 && edit->selectionStart < Edit_Length(edit))
            edit->selectionLength = 1;
        Edit_ReplaceSelection(edit, "", 0);
        return 1;
    case EDIT_CMD_BACKSPACE:
        if (edit->readOnly)
            return 0;
        // The selection steps back before the mark is set, so undo puts the byte where it was. In
        // "abc" with the caret at 3 the mark becomes 2 and the undo text "c".
        if (edit->selectionLength == 0 && edit->selectionStart > 0) {
            edit->selectionStart--;
            edit->selectionLength = 1;
        }
        Edit_SetUndoMark(edit, edit->selectionStart);
        Edit_ReplaceSelection(edit, "", 0);
        return 1;
    case EDIT_CMD_SELECTALL:
        // The caret goes to the start and the selection's far end becomes the anchor, so a
        // following Shift move shortens the selection from the front.
        Edit_PlaceCaret(edit, 0, 0);
        Edit_Select(edit, 0, Edit_Length(edit));
        return 1;
    case EDIT_CMD_UNDO: {
        // A copy is needed because setting the new mark clears undoText.
        char *saved = nullptr;
        ManagedString_Create(OZUL_HERE, &saved);
        ManagedString_Set(&saved, OZUL_HERE, edit->undoText);
        int32_t start = edit->undoStart;
        Edit_Select(edit, start, edit->undoInserted);
        // The replacement below saves what it removes under this new mark, so a second undo works
        // as a redo. After typing "ab" at 3, the first undo removes it and keeps "ab" as the undo
        // text, and the next one puts it back and selects it.
        Edit_SetUndoMark(edit, edit->selectionStart);
        int32_t length = static_cast<int32_t>(strlen(saved));
        if (Edit_ReplaceSelection(edit, saved, length))
            Edit_Select(edit, edit->undoStart, length);
        ManagedString_Destroy(OZUL_HERE, &saved);
        return 1;
    }
    default: {
        // What is none of the editing commands is tried as a caret move; an unknown number ends
        // here with 0.
        int extend = 0, lineEnd = 0;
        int32_t index = 0;
        if (!Edit_MoveTarget(edit, Edit_PlainOf(command, &extend), &index, &lineEnd))
            return 0;
        Edit_MoveCaret(edit, index, lineEnd, extend);
        return 1;
    }
    }
}

int Edit_Command(EditStruct *edit, int32_t command)
{
    OZUL_CHECK_OBJECT(edit, EditTag);
    if (Edit_Run(edit, command))
        Control_Invalidate(edit->control, nullptr);
    return 1;
}

// Runs a script of the edit; 1 when the control outlived it.
static int Edit_RunScript(EditStruct *edit, const char *name)
{
    // A script may dispose of this control and the edit record with it. The extra reference keeps
    // the control alive for the question afterwards, and the local pointer avoids reading edit
    // again. Callers must not touch edit when the answer is 0.
    ControlStruct *control = edit->control;
    Control_AddRef(control);
    Control_CallScript(control, name);
    int alive = !Control_IsDisposed(control);
    Control_Release(&control);
    return alive;
}

int Edit_Char(EditStruct *edit, int32_t character)
{
    OZUL_CHECK_OBJECT(edit, EditTag);
    // A read-only edit takes the character but runs no OnChar script either.
    if (edit->readOnly)
        return 1;
    // Printable ASCII and Enter are inserted, Enter as the line feed that Edit_LineFrom splits on.
    // Other characters insert nothing, yet the script below still runs for them.
    if ((character >= 32 && character <= 126) || character == 13) {
        char c = static_cast<char>(character == 13 ? '\n' : character);
        // Typing goes on in the same undo step while the caret stands right behind what was typed:
        // with a mark at 3 and 2 bytes inserted it must be at 5. A moved caret or a selection
        // begins a new step.
        if (edit->undoStart + edit->undoInserted != edit->caretIndex || edit->selectionLength > 0)
            Edit_SetUndoMark(edit, edit->selectionStart);
        Edit_ReplaceSelection(edit, &c, 1);
    }
    // Runs after the insertion, so the script reads the new text.
    if (Edit_RunScript(edit, edit->onChar))
        Control_Invalidate(edit->control, nullptr);
    return 1;
}

// ---- Mouse ------------------------------------------------------------------------------------------

static void Edit_TakeFocus(EditStruct *edit)
{
    int32_t focus = 0;
    Control_HasFocus(edit->control, &focus);
    // An edit that already has the focus is left alone, so a click inside it causes no focus
    // change.
    if (!focus)
        Control_SetFocus(edit->control, 1);
}

static void Edit_Press(EditStruct *edit, int32_t x, int32_t y)
{
    if (!edit->acceptFocus)
        return;
    Edit_TakeFocus(edit);
    int32_t index = 0, lineEnd = 0;
    if (Control_IsDisposed(edit->control) || !Edit_PointToIndex(edit, x, y, &index, &lineEnd))
        return;
    // With Shift held, the click extends the selection from its anchor; otherwise it clears it.
    Edit_MoveCaret(edit, index, lineEnd, Edit_ShiftDown(edit));
    Control_Invalidate(edit->control, nullptr);
}

// Selects from the start of a word to the start of the next, so the spaces behind the word are
// included: in "one two" a double click on "n" selects 0 to 4. The caret ends at the front, which
// makes the back end the anchor.
static void Edit_DoubleClick(EditStruct *edit, int32_t x, int32_t y)
{
    if (!edit->acceptFocus)
        return;
    Edit_TakeFocus(edit);
    int32_t index = 0, lineEnd = 0;
    if (Control_IsDisposed(edit->control) || !Edit_PointToIndex(edit, x, y, &index, &lineEnd))
        return;
    // The word under the point: its start may be the index itself, so a double click
    // on a word's first letter selects that word and not the one before it too.
    int32_t start = Edit_WordStartBefore(edit, index + 1), end = Edit_WordStartAfter(edit, index);
    Edit_Select(edit, start, end - start);
    Edit_PlaceCaret(edit, edit->selectionStart, 0);
    Control_Invalidate(edit->control, nullptr);
}

// Extends the selection while the first button bit is set. The anchor is the one left by the press
// that began the drag.
static void Edit_Drag(EditStruct *edit, int32_t x, int32_t y, int32_t buttons)
{
    int32_t index = 0, lineEnd = 0;
    if (!(buttons & 1) || !edit->acceptFocus || !Edit_PointToIndex(edit, x, y, &index, &lineEnd))
        return;
    // Moves within the same character change nothing, so they cost no repaint.
    if (index == edit->caretIndex)
        return;
    Edit_MoveCaret(edit, index, lineEnd, 1);
    Control_Invalidate(edit->control, nullptr);
}

// ---- Properties ------------------------------------------------------------------------------------

static EditStruct *Edit_Of(void *context)
{
    auto *edit = static_cast<EditStruct *>(context);
    OZUL_CHECK_OBJECT(edit, EditTag);
    return edit;
}

// Gives the secret text in password mode, not the stars.
static int Edit_GetText(void *context, PropertyStruct *out)
{
    return Property_SetString(out, Edit_RealText(Edit_Of(context)));
}

static int Edit_SetText(void *context, PropertyStruct *value)
{
    EditStruct *edit = Edit_Of(context);
    const char *text = ControlKit_StringOf(value);
    // Selecting everything first lets the new text pass through the same limit and number checks
    // as typing, and one undo brings the old text back. If the checks refuse it, the old text
    // stays and the caret still goes to the start.
    Edit_Select(edit, 0, Edit_Length(edit));
    Edit_SetUndoMark(edit, 0);
    Edit_ReplaceSelection(edit, text, static_cast<int32_t>(strlen(text)));
    Edit_Select(edit, 0, 0);
    Edit_PlaceCaret(edit, 0, 0);
    Control_Invalidate(edit->control, nullptr);
    return 1;
}

static int Edit_SetFontName(void *context, PropertyStruct *value)
{
    EditStruct *edit = Edit_Of(context);
    const char *name = ControlKit_StringOf(value);
    // The same name again does nothing, not even a new attempt to load a font that failed before.
    if (strcmp(name, edit->fontName) == 0)
        return 1;
    ManagedString_Set(&edit->fontName, OZUL_HERE, name);
    BitmapFontStruct *font = nullptr;
    // The new font is taken before the old one is released, so a failure leaves the edit with its
    // old font, although the name has changed.
    if (Static_AcquireFont(edit->fonts, edit->control, edit->fontName, &font)) {
        if (edit->font)
            BitmapFont_Release(&edit->font);
        edit->font = font;
        for (int32_t which = 0; which < 4; which++)
            if (edit->margins[which] == -1)
                Edit_ApplyMargin(edit, -1, which);
        Edit_PlaceCaret(edit, edit->caretIndex, 0);
    }
    Control_Invalidate(edit->control, nullptr);
    return 1;
}

// The names and the flags below are parallel arrays: one index serves both.
static const char *const EditAlignNames[] = {"Left", "Center", "Right", "Multiline", "Wordbreak"};
static const uint32_t EditAlignFlags[] = {EDIT_ALIGN_LEFT, EDIT_ALIGN_CENTER, EDIT_ALIGN_RIGHT, EDIT_ALIGN_MULTILINE,
                                          EDIT_ALIGN_WORDBREAK};

static int Edit_GetFontAlign(void *context, PropertyStruct *out)
{
    uint32_t flags = Edit_Of(context)->alignment;
    // All five names with their commas take 37 bytes and the terminator, so 64 are enough.
    char names[64] = "";
    for (int i = 0; i < 5; i++)
        if (flags & EditAlignFlags[i]) {
            if (names[0])
                strcat(names, ",");
            strcat(names, EditAlignNames[i]);
        }
    return Property_SetString(out, names);
}

static int Edit_SetFontAlign(void *context, PropertyStruct *value)
{
    EditStruct *edit = Edit_Of(context);
    const char *text = ControlKit_StringOf(value);
    uint32_t flags = 0;
    for (int i = 0; i < 5; i++)
        if (String_HasWord(text, EditAlignNames[i]))
            flags |= EditAlignFlags[i];
    // Centred or right-aligned lines in a multiline edit need wrapping to fit the area, so the
    // flag is added with a log line and the value is not refused.
    if ((flags & (EDIT_ALIGN_CENTER | EDIT_ALIGN_RIGHT)) && (flags & EDIT_ALIGN_MULTILINE) &&
        !(flags & EDIT_ALIGN_WORDBREAK)) {
        Control_LogRefusal(edit->control, OZUL_HERE);
        Debug_Log("Enable wordbreak for multiline control with right/center alignment\n");
        flags |= EDIT_ALIGN_WORDBREAK;
    }
    if (flags != edit->alignment) {
        // Scroll offsets found under the old layout mean nothing in the new one.
        edit->horizontalScroll = edit->verticalScroll = 0;
        edit->alignment = flags;
        Control_Invalidate(edit->control, nullptr);
    }
    return 1;
}

// The member pointer is a template argument, so each field gets a plain function that fits the
// property table. BorderWidth uses the same pair, being an unsigned number that needs a repaint
// too.
template <uint32_t EditStruct::*Field>
static int Edit_GetColour(void *context, PropertyStruct *out)
{
    return Property_SetUInt32(out, Edit_Of(context)->*Field);
}
template <uint32_t EditStruct::*Field>
static int Edit_SetColour(void *context, PropertyStruct *value)
{
    EditStruct *edit = Edit_Of(context);
    Property_GetUInt32(value, &(edit->*Field));
    Control_Invalidate(edit->control, nullptr);
    return 1;
}
// The same for an array with one value per state; the second argument is the index that Edit_State
// returns: 0 normal, 1 editing, 2 disabled.
template <uint32_t (EditStruct::*Field)[EDIT_STATES], int32_t State>
static int Edit_GetStateColour(void *context, PropertyStruct *out)
{
    return Property_SetUInt32(out, (Edit_Of(context)->*Field)[State]);
}
template <uint32_t (EditStruct::*Field)[EDIT_STATES], int32_t State>
static int Edit_SetStateColour(void *context, PropertyStruct *value)
{
    EditStruct *edit = Edit_Of(context);
    Property_GetUInt32(value, &(edit->*Field)[State]);
    Control_Invalidate(edit->control, nullptr);
    return 1;
}

// An unreadable value counts as 0, provided the read leaves number alone.
static int32_t Edit_Int32Of(PropertyStruct *value)
{
    int32_t number = 0;
    Property_GetInt32(value, &number);
    return number;
}

static int Edit_GetSelectionStart(void *context, PropertyStruct *out)
{
    return Property_SetInt32(out, Edit_Of(context)->selectionStart);
}
// Kept inside the text, so the selection never names bytes past its end.
static int Edit_SetSelectionStart(void *context, PropertyStruct *value)
{
    EditStruct *edit = Edit_Of(context);
    // The length is kept as far as the text allows, and the caret moves to the new start.
    Edit_Select(edit, Edit_Int32Of(value), edit->selectionLength);
    Edit_PlaceCaret(edit, edit->selectionStart, 0);
    Control_Invalidate(edit->control, nullptr);
    return 1;
}
static int Edit_GetSelectionLength(void *context, PropertyStruct *out)
{
    return Property_SetInt32(out, Edit_Of(context)->selectionLength);
}
static int Edit_SetSelectionLength(void *context, PropertyStruct *value)
{
    EditStruct *edit = Edit_Of(context);
    // The caret stays where it is; only the length changes, cut to the rest of the text.
    Edit_Select(edit, edit->selectionStart, Edit_Int32Of(value));
    Control_Invalidate(edit->control, nullptr);
    return 1;
}

static int Edit_SetPassword(void *context, PropertyStruct *value)
{
    EditStruct *edit = Edit_Of(context);
    int32_t on = 0;
    Property_GetBoolean(value, &on);
    on = on ? 1 : 0;
    // Stars would hide the line feeds that a multiline layout depends on, so the two modes exclude
    // each other.
    if (on && (edit->alignment & EDIT_ALIGN_MULTILINE)) {
        Control_LogRefusal(edit->control, OZUL_HERE);
        Debug_Log("Unable to set passwod mode for multiline edit\n");
        return 0;
    }
    if (on == edit->password)
        return 1;
    int32_t length = Edit_Length(edit);
    if (on) {
        // The text must be saved before the stars overwrite it. The length stays the same, so
        // selection and caret indices remain valid.
        ManagedString_Set(&edit->secretText, OZUL_HERE, edit->displayText);
        memset(edit->displayText, '*', static_cast<size_t>(length));
    } else {
        // In the other direction the secret is copied back before it is cleared.
        ManagedString_Set(&edit->displayText, OZUL_HERE, edit->secretText);
        ManagedString_Clear(&edit->secretText, OZUL_HERE);
    }
    edit->password = on;
    Control_Invalidate(edit->control, nullptr);
    return 1;
}

static int Edit_GetLimit(void *context, PropertyStruct *out)
{
    return Property_SetInt32(out, Edit_Of(context)->limit);
}
// Below -1 reads as no limit.
static int Edit_SetLimit(void *context, PropertyStruct *value)
{
    EditStruct *edit = Edit_Of(context);
    int32_t limit = std::max(Edit_Int32Of(value), -1);
    // Text that is already too long is cut at once, and the stars and the secret together. With
    // "abcdef" and a limit of 4, a selection of 3 bytes from 3 shrinks to 1. A limit of 0 leaves
    // no text; -1 skips this step.
    if (limit >= 0 && Edit_Length(edit) > limit) {
        ManagedString_SetLength(&edit->displayText, OZUL_HERE, limit);
        if (edit->password)
            ManagedString_SetLength(&edit->secretText, OZUL_HERE, limit);
        Edit_Select(edit, edit->selectionStart, edit->selectionLength);
        if (edit->caretIndex > limit)
            Edit_PlaceCaret(edit, limit, 0);
        Control_Invalidate(edit->control, nullptr);
    }
    edit->limit = limit;
    return 1;
}

static int Edit_GetLinesCount(void *context, PropertyStruct *out)
{
    EditStruct *edit = Edit_Of(context);
    EditMetrics m = Edit_GetMetrics(edit);
    int32_t x = 0, y = 0;
    // Divides the y of the text's end by the line height, so the answer is the index of the last
    // line: "ab\ncd" gives 1 and a single line gives 0.
    if (m.fh > 0)
        Edit_Position(edit, m, Edit_Length(edit), 1, 0, 0, &x, &y);
    return Property_SetInt32(out, m.fh > 0 ? y / m.fh : 0);
}
static int Edit_GetPageSize(void *context, PropertyStruct *out)
{
    EditMetrics m = Edit_GetMetrics(Edit_Of(context));
    // The number of lines that fit whole, the same figure Edit_DrawText uses: 35 high with fh 10
    // gives 3.
    return Property_SetInt32(out, m.fh > 0 ? m.textHeight / m.fh : 0);
}
static int Edit_GetFirstLine(void *context, PropertyStruct *out)
{
    EditStruct *edit = Edit_Of(context);
    EditMetrics m = Edit_GetMetrics(edit);
    return Property_SetInt32(out, m.fh > 0 ? -(edit->verticalScroll / m.fh) : 0);
}
static int Edit_SetFirstLine(void *context, PropertyStruct *value)
{
    EditStruct *edit = Edit_Of(context);
    EditMetrics m = Edit_GetMetrics(edit);
    if (m.fh > 0)
        edit->verticalScroll = static_cast<int32_t>(std::clamp<int64_t>(-int64_t(Edit_Int32Of(value)) * m.fh,
                                                                        INT32_MIN, 0));
    Control_Invalidate(edit->control, nullptr);
    return 1;
}

// Which is the margin index: 0 left, 1 right, 2 top, 3 bottom.
template <int32_t Which>
static int Edit_GetMargin(void *context, PropertyStruct *out)
{
    return Property_SetInt32(out, Edit_Of(context)->margins[Which]);
}
template <int32_t Which>
static int Edit_SetMargin(void *context, PropertyStruct *value)
{
    EditStruct *edit = Edit_Of(context);
    // The value read back may differ: -1 is stored as its computed number, and a margin that
    // leaves no room as 1.
    Edit_ApplyMargin(edit, Edit_Int32Of(value), Which);
    Control_Invalidate(edit->control, nullptr);
    return 1;
}

template <int32_t State>
static int Edit_GetImage(void *context, PropertyStruct *out)
{
    return MaskedImage_GetImageName(Edit_Of(context)->images[State], out);
}
// State images load premultiplied, so semi-transparent pixels draw right.
template <int32_t State>
static int Edit_SetImage(void *context, PropertyStruct *value)
{
    EditStruct *edit = Edit_Of(context);
    MaskedImage_SetImageName(edit->images[State], value);
    // The old pointer is dropped before the image loads again. If loading fails, the state is
    // painted in its plain colour.
    edit->bitmaps[State] = nullptr;
    BitmapStruct *bitmap = nullptr;
    if (!MaskedImage_Load(edit->images[State], edit->control, MASKEDIMAGE_NOMASK | MASKEDIMAGE_PREMULTIPLY, &bitmap))
        return 0;
    // All state pictures must have one size, because the control takes its size from them. A
    // picture that differs from another state's is refused and not shown.
    for (int32_t other = 0; other < EDIT_STATES; other++) {
        BitmapStruct *o = edit->bitmaps[other];
        if (other != State && o && (o->width != bitmap->width || o->height != bitmap->height))
            return 0;
    }
    edit->bitmaps[State] = bitmap;
    Control_SetSize(edit->control, bitmap->width, bitmap->height);
    Control_Invalidate(edit->control, nullptr);
    return 1;
}

// Ties each property name to its functions with the edit as context. Entries without a setter are
// read-only. The three values that come from layout and scrolling are marked as not serializable,
// since they follow from the text, the font and the size.
static void Edit_RegisterProperties(EditStruct *edit)
{
    struct Entry {
        const char *name;
        uint32_t type;
        PropertyGetter getter;
        PropertySetter setter;
        int32_t serializable;
    };
    using E = EditStruct;
    static const Entry entries[] = {
        {"Text", PROPERTY_TYPE_STRING, Edit_GetText, Edit_SetText, 1},
        {"FontName", PROPERTY_TYPE_STRING, ControlKit_GetString<E, &E::fontName>, Edit_SetFontName, 1},
        {"FontAlign", PROPERTY_TYPE_STRING, Edit_GetFontAlign, Edit_SetFontAlign, 1},
        {"ForegroundColor", PROPERTY_TYPE_UINT32, Edit_GetColour<&E::foreground>, Edit_SetColour<&E::foreground>, 1},
        {"ForegroundSelectionColor", PROPERTY_TYPE_UINT32, Edit_GetColour<&E::selectionForeground>,
         Edit_SetColour<&E::selectionForeground>, 1},
        {"BorderWidth", PROPERTY_TYPE_UINT32, Edit_GetColour<&E::borderWidth>, Edit_SetColour<&E::borderWidth>, 1},
        {"NormalColor", PROPERTY_TYPE_UINT32, Edit_GetStateColour<&E::stateColours, 0>,
         Edit_SetStateColour<&E::stateColours, 0>, 1},
        {"NormalBorderColor", PROPERTY_TYPE_UINT32, Edit_GetStateColour<&E::borderColours, 0>,
         Edit_SetStateColour<&E::borderColours, 0>, 1},
        {"EditingColor", PROPERTY_TYPE_UINT32, Edit_GetStateColour<&E::stateColours, 1>,
         Edit_SetStateColour<&E::stateColours, 1>, 1},
        {"EditingBorderColor", PROPERTY_TYPE_UINT32, Edit_GetStateColour<&E::borderColours, 1>,
         Edit_SetStateColour<&E::borderColours, 1>, 1},
        {"DisabledColor", PROPERTY_TYPE_UINT32, Edit_GetStateColour<&E::stateColours, 2>,
         Edit_SetStateColour<&E::stateColours, 2>, 1},
        {"DisabledBorderColor", PROPERTY_TYPE_UINT32, Edit_GetStateColour<&E::borderColours, 2>,
         Edit_SetStateColour<&E::borderColours, 2>, 1},
        {"BackgroundSelectionColor", PROPERTY_TYPE_UINT32, Edit_GetColour<&E::selectionBackground>,
         Edit_SetColour<&E::selectionBackground>, 1},
        {"SelectionStart", PROPERTY_TYPE_INT32, Edit_GetSelectionStart, Edit_SetSelectionStart, 1},
        {"SelectionLength", PROPERTY_TYPE_INT32, Edit_GetSelectionLength, Edit_SetSelectionLength, 1},
        {"Readonly", PROPERTY_TYPE_BOOLEAN, ControlKit_GetBoolean<E, &E::readOnly>,
         ControlKit_SetBooleanField<E, &E::readOnly>, 1},
        {"Numeric", PROPERTY_TYPE_BOOLEAN, ControlKit_GetBoolean<E, &E::numeric>,
         ControlKit_SetBooleanField<E, &E::numeric>, 1},
        {"Password", PROPERTY_TYPE_BOOLEAN, ControlKit_GetBoolean<E, &E::password>, Edit_SetPassword, 1},
        {"LimitText", PROPERTY_TYPE_INT32, Edit_GetLimit, Edit_SetLimit, 1},
        {"AcceptFocus", PROPERTY_TYPE_BOOLEAN, ControlKit_GetBoolean<E, &E::acceptFocus>,
         ControlKit_SetBooleanField<E, &E::acceptFocus>, 1},
        {"LinesCount", PROPERTY_TYPE_INT32, Edit_GetLinesCount, nullptr, 0},
        {"PageSize", PROPERTY_TYPE_INT32, Edit_GetPageSize, nullptr, 0},
        {"FirstLine", PROPERTY_TYPE_INT32, Edit_GetFirstLine, Edit_SetFirstLine, 0},
        {"MarginLeft", PROPERTY_TYPE_INT32, Edit_GetMargin<0>, Edit_SetMargin<0>, 1},
        {"MarginRight", PROPERTY_TYPE_INT32, Edit_GetMargin<1>, Edit_SetMargin<1>, 1},
        {"MarginTop", PROPERTY_TYPE_INT32, Edit_GetMargin<2>, Edit_SetMargin<2>, 1},
        {"MarginBottom", PROPERTY_TYPE_INT32, Edit_GetMargin<3>, Edit_SetMargin<3>, 1},
        {"NormalImage", PROPERTY_TYPE_STRING, Edit_GetImage<0>, Edit_SetImage<0>, 1},
        {"EditingImage", PROPERTY_TYPE_STRING, Edit_GetImage<1>, Edit_SetImage<1>, 1},
        {"DisabledImage", PROPERTY_TYPE_STRING, Edit_GetImage<2>, Edit_SetImage<2>, 1},
        {"OnChar", PROPERTY_TYPE_STRING, ControlKit_GetString<E, &E::onChar>,
         ControlKit_SetStringField<E, &E::onChar>, 1},
        {"OnLostFocus", PROPERTY_TYPE_STRING, ControlKit_GetString<E, &E::onLostFocus>,
         ControlKit_SetStringField<E, &E::onLostFocus>, 1},
    };
    for (const Entry &e : entries)
        Control_AddProperty(edit->control, e.name, e.type, e.getter, edit, e.setter, e.setter ? edit : nullptr,
                            e.serializable);
}

// ---- Procedure ------------------------------------------------------------------------------------

static void Edit_Create(EditStruct *edit)
{
    // The strings must exist before the properties are registered: lengths and comparisons read
    // them without a NULL test.
    for (char **text : {&edit->fontName, &edit->displayText, &edit->secretText, &edit->onChar, &edit->onLostFocus,
                        &edit->undoText})
        ManagedString_Create(OZUL_HERE, text);
    for (MaskedImageStruct *&image : edit->images)
        MaskedImage_Create(&image);
    static const uint32_t borders[EDIT_STATES] = {0xFF808080u, 0xFF505050u, 0xFFB4B4B4u};
    static const uint32_t colours[EDIT_STATES] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFF0F0F0u};
    for (int32_t s = 0; s < EDIT_STATES; s++) {
        edit->borderColours[s] = borders[s];
        edit->stateColours[s] = colours[s];
    }
    edit->selectionBackground = 0xFF0000FFu;
    edit->foreground = 0xFF000000u;
    edit->selectionForeground = 0xFFFFFFFFu;
    edit->alignment = 3;
    // -1 leaves the margins open until the first font arrives in Edit_SetFontName.
    for (int32_t &margin : edit->margins)
        margin = -1;
    edit->limit = -1;
    edit->acceptFocus = 1;
    Static_JoinFontShare(edit->control, &edit->fonts);
    Edit_RegisterProperties(edit);
}

// The font goes back before the edit leaves the share it was acquired from. The bitmaps need no
// release of their own, as they belong to the images.
static void Edit_Destroy(EditStruct *edit)
{
    for (char **text : {&edit->fontName, &edit->displayText, &edit->secretText, &edit->onChar, &edit->onLostFocus,
                        &edit->undoText})
        ManagedString_Destroy(OZUL_HERE, text);
    for (MaskedImageStruct *&image : edit->images)
        MaskedImage_Destroy(&image);
    if (edit->font)
        BitmapFont_Release(&edit->font);
    Static_LeaveFontShare(&edit->fonts);
}

static int32_t Edit_Handle(EditStruct *edit, int32_t code, va_list &args)
{
    // Handled ahead of the tag check, because there is no record to check before CREATE has made
    // one.
    if (code == CONTROL_MESSAGECREATE) {
        Edit_Create(ControlKit_CreateRecord<EditStruct>(args, EditTag, OZUL_HERE));
        return 1;
    }
    OZUL_CHECK_OBJECT(edit, EditTag);
    switch (code) {
    case CONTROL_MESSAGEDESTROY:
        Edit_Destroy(edit);
        ControlKit_FreeRecord(args, edit, OZUL_HERE);
        return 1;
    case CONTROL_MESSAGEPAINT:
        return Edit_Paint(edit, ControlArg_Pointer<CanvasStruct>(args));
    case CONTROL_MESSAGEHITTEST: {
        // These two arguments are read only to get past them to the pointer behind. Writing 0
        // there makes the whole area count as solid.
        ControlArg_Int32(args);
        ControlArg_Int32(args);
        if (int32_t *transparent = ControlArg_Pointer<int32_t>(args))
            *transparent = 0;
        return 1;
    }
    case CONTROL_MESSAGEFOCUSLOST:
        // Repaints to take the caret away, unless the script ended the control.
        if (Edit_RunScript(edit, edit->onLostFocus))
            Control_Invalidate(edit->control, nullptr);
        return 1;
    case CONTROL_MESSAGEMOUSEMOVE: {
        // Each argument is read in its own statement, since C++ does not fix the order in which
        // the arguments of one call are evaluated; x and y could come out swapped.
        int32_t x = ControlArg_Int32(args);
        int32_t y = ControlArg_Int32(args);
        Edit_Drag(edit, x, y, ControlArg_Int32(args));
        return 1;
    }
    case CONTROL_MESSAGELBUTTONDOWN: {
        int32_t x = ControlArg_Int32(args);
        Edit_Press(edit, x, ControlArg_Int32(args));
        return 1;
    }
    case CONTROL_MESSAGEDOUBLECLICK: {
        int32_t x = ControlArg_Int32(args);
        Edit_DoubleClick(edit, x, ControlArg_Int32(args));
        return 1;
    }
    case CONTROL_MESSAGEKEYDOWN: {
        int32_t key = ControlArg_Int32(args);
        Edit_Command(edit, Edit_TranslateKey(edit, key, ControlArg_Int32(args)));
        return 1;
    }
    case CONTROL_MESSAGECHAR:
        return Edit_Char(edit, ControlArg_Int32(args));
    // Answered as handled although nothing happens: the work was done on key down.
    case CONTROL_MESSAGEKEYUP:
        return 1;
    default:
        return 0;
    }
}

int32_t Edit_Callback(void *data, int32_t code, ...)
{
    va_list args;
    // The list is opened and closed here and passed by reference, so all helpers advance the same
    // one.
    va_start(args, code);
    int32_t answer = Edit_Handle(static_cast<EditStruct *>(data), code, args);
    va_end(args);
    return answer;
}

int Edit_Register(SkinStruct *skin)
{
    return Skin_RegisterControlType(skin, "Edit", Edit_Callback);
}
