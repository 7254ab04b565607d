// scroll.cpp — the ScrollBox control type (scroll.h).
#include "ui/scroll.h"

#include <algorithm>
#include <string>

#include "ui/bitmap.h"
#include "ui/canvas.h"
#include "ui/controlkit.h"
#include "ui/maskedimage.h"
#include "ui/skin.h"

// Turns a range, a position and a page size into bar geometry, paints it from state images, and
// turns mouse input back into positions. Changes to values or visibility only set layoutNeeded;
// the next paint then recomputes the rectangles that drawing and hit testing read. Mouse messages
// meet in the hot pair (hotBar and hotElement), which selects the hover image and, while the mouse
// is captured, the bar being dragged. Clicks and drags store positions through one function that
// may run a script, and that script can destroy the record, so nothing may touch the record after
// it reports failure.
static const char OzulModulePath[] = ".\\scroll";

const char ScrollBoxTag[] = "ScrollBoxStruct:.\\scroll";

// Brings a 64-bit result back to 32 bits by saturating, so an extreme script value ends at a limit
// instead of wrapping to the other sign.
static int32_t ScrollBox_Narrow(int64_t value)
{
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// The thumb takes the page's share of page plus range, and the offset spreads the rest of the
// track over the range. Minimum 0, maximum 100, position 50, page 25 and track 100 give length 25
// * 100 / 125 = 20 and offset 50 * 80 / 100 = 40.
void ScrollBox_Thumb(int32_t minimum, int32_t maximum, int32_t position, int32_t pageSize, int32_t track,
                     int32_t shortest, int32_t *thumb, int32_t *offset)
{
    int64_t range = int64_t(maximum) - minimum;
    int64_t length = 0, at = 0;
    // A page size that cancels the range leaves nothing to divide by: no range.
    bool ranged = range > 0 && int64_t(pageSize) + range != 0;
    if (ranged)
        length = int64_t(pageSize) * track / (int64_t(pageSize) + range);
    // The minimum length is applied before the offset is computed, so the offset is scaled to the
    // travel the final thumb has left. Without a range the thumb has this minimum length and
    // offset 0.
    if (length < shortest)
        length = shortest;
    if (ranged)
        at = (int64_t(position) - minimum) * (int64_t(track) - length) / range;
    *thumb = ScrollBox_Narrow(length);
    *offset = ScrollBox_Narrow(at);
}

// Inverse of the offset calculation: with a range of 0 to 100, lo 20 and hi 120, a pointer at 60
// gives 100 * 40 / 100 = 40.
int32_t ScrollBox_DragPosition(int32_t minimum, int32_t maximum, int32_t c, int32_t lo, int32_t hi)
{
    // These two tests also protect the division: past them lo < c < hi holds, so hi - lo is at
    // least 2. When the ends meet or cross, the result is simply one of the limits.
    if (c <= lo)
        return minimum;
    if (c >= hi)
        return maximum;
    return ScrollBox_Narrow(minimum + (int64_t(maximum) - minimum) * (int64_t(c) - lo) / (int64_t(hi) - lo));
}

// ---- Images ------------------------------------------------------------------------------

static BitmapStruct *ScrollBox_Bitmap(ScrollBarStruct *bar, int32_t element, int32_t state)
{
    // Starts as null, and callers treat a null result as an image that is not loaded.
    BitmapStruct *bitmap = nullptr;
    MaskedImage_GetBitmap(bar->images[element][state].image, &bitmap);
    return bitmap;
}

// The Normal image's length on the bar's axis (0 when not loaded).
static int32_t ScrollBox_Length(ScrollBarStruct *bar, int32_t element)
{
    BitmapStruct *bitmap = ScrollBox_Bitmap(bar, element, SCROLLBARSTATE_NORMAL);
    if (!bitmap)
        return 0;
    return bar->horizontal ? bitmap->width : bitmap->height;
}

// Layout takes sizes from the Normal images alone, so a hover image of another size does not move
// anything.
static void ScrollBox_NormalSize(ScrollBarStruct *bar, int32_t element, int32_t *width, int32_t *height)
{
    BitmapStruct *bitmap = ScrollBox_Bitmap(bar, element, SCROLLBARSTATE_NORMAL);
    *width = bitmap ? bitmap->width : 0;
    *height = bitmap ? bitmap->height : 0;
}

// ---- Layout --------------------------------------------------------------------------------------

static void ScrollBox_LayoutThumb(ScrollBarStruct *bar)
{
    const Rectangle &b = bar->background;
    int32_t first = ScrollBox_Length(bar, SCROLL_FIRSTARROW), second = ScrollBox_Length(bar, SCROLL_SECONDARROW);
    int32_t barLength = bar->horizontal ? b.Width : b.Height;
    int32_t track = ScrollBox_Narrow(int64_t(barLength) - first - second);
    int64_t caps = int64_t(ScrollBox_Length(bar, SCROLL_FIRSTSLIDER)) + ScrollBox_Length(bar, SCROLL_SECONDSLIDER);
    int32_t shortest = ScrollBox_Narrow(caps);
    int32_t thumb = 0, offset = 0;
    ScrollBox_Thumb(bar->minimum, bar->maximum, bar->position, bar->pageSize, track, shortest, &thumb, &offset);
    // Copying the background gives the thumb the bar's position and thickness across the axis;
    // only the values along the axis are replaced below.
    bar->thumb = b;
    if (bar->horizontal) {
        // The offset counts from the end of the first arrow, not from the edge of the bar.
        bar->thumb.X = ScrollBox_Narrow(int64_t(b.X) + first + offset);
        bar->thumb.Width = thumb;
    } else {
        bar->thumb.Y = ScrollBox_Narrow(int64_t(b.Y) + first + offset);
        bar->thumb.Height = thumb;
    }
}

// Works in a fixed order: full-length backgrounds, then the shortening where the bars meet, then
// arrows, then thumbs. Each step reads what the one before it left.
void ScrollBox_Layout(ScrollBoxStruct *box)
{
    OZUL_CHECK_OBJECT(box, ScrollBoxTag);
    int32_t W = 0, H = 0, bw = 0, bh = 0;
    Control_GetSize(box->control, &W, &H);
    ScrollBarStruct &v = box->vertical, &h = box->horizontal;
    // A bar without a Normal background image has no thickness to lay out, so it is switched off
    // here, before the visible flags decide the client size.
    if (ScrollBox_Bitmap(&v, SCROLL_BACKGROUND, SCROLLBARSTATE_NORMAL)) {
        ScrollBox_NormalSize(&v, SCROLL_BACKGROUND, &bw, &bh);
        // The background image supplies only the thickness; its length is replaced by the
        // control's once the control has a size.
        if (H > 0)
            bh = H;
        v.background = {W - bw, 0, bw, bh};
    } else
        v.visible = 0;
    if (ScrollBox_Bitmap(&h, SCROLL_BACKGROUND, SCROLLBARSTATE_NORMAL)) {
        ScrollBox_NormalSize(&h, SCROLL_BACKGROUND, &bw, &bh);
        if (W > 0)
            bw = W;
        h.background = {0, H - bh, bw, bh};
    } else
        h.visible = 0;
    box->clientWidth = W;
    box->clientHeight = H;
    // Each visible bar takes its thickness from the other bar and from the client area, leaving
    // the corner to neither. A 200 by 100 control with bars 16 thick gets a vertical background of
    // {184,0,16,84}, a horizontal one of {0,84,184,16} and a client area of 184 by 84.
    if (h.visible)
        v.background.Height = box->clientHeight = H - h.background.Height;
    if (v.visible)
        h.background.Width = box->clientWidth = W - v.background.Width;
    int32_t aw = 0, ah = 0;
    ScrollBox_NormalSize(&v, SCROLL_FIRSTARROW, &aw, &ah);
    v.firstArrow = {v.background.X, 0, aw, ah};
    ScrollBox_NormalSize(&v, SCROLL_SECONDARROW, &aw, &ah);
    // The second arrow is placed back from the shortened end, so this must come after the
    // backgrounds have been cut.
    v.secondArrow = {v.background.X, v.background.Height - ah, aw, ah};
    ScrollBox_NormalSize(&h, SCROLL_FIRSTARROW, &aw, &ah);
    h.firstArrow = {0, h.background.Y, aw, ah};
    ScrollBox_NormalSize(&h, SCROLL_SECONDARROW, &aw, &ah);
    h.secondArrow = {h.background.Width - aw, h.background.Y, aw, ah};
    ScrollBox_LayoutThumb(&h);
    ScrollBox_LayoutThumb(&v);
    box->layoutNeeded = 0;
}

// ---- Painting -----------------------------------------------------------------------------------

static void ScrollBox_DrawElement(CanvasStruct *canvas, ScrollBarStruct *bar, int32_t element, int32_t state,
                                  int32_t x, int32_t y)
{
    // A state image that is not loaded falls back to the Normal one, so a skin may leave out hover
    // images. With neither loaded the element is skipped.
    BitmapStruct *bitmap = ScrollBox_Bitmap(bar, element, state);
    if (!bitmap)
        bitmap = ScrollBox_Bitmap(bar, element, SCROLLBARSTATE_NORMAL);
    if (bitmap)
        Canvas_DrawBitmap(canvas, bitmap, x, y, nullptr);
}

// Draws back to front: background and arrows first, then the thumb's first cap, body, second cap
// and middle image. The thumb pieces share one state.
static void ScrollBox_DrawBar(CanvasStruct *canvas, ScrollBarStruct *bar)
{
    ScrollBox_DrawElement(canvas, bar, SCROLL_BACKGROUND, SCROLLBARSTATE_NORMAL, bar->background.X,
                          bar->background.Y);
    ScrollBox_DrawElement(canvas, bar, SCROLL_FIRSTARROW, bar->firstArrowState, bar->firstArrow.X, bar->firstArrow.Y);
    ScrollBox_DrawElement(canvas, bar, SCROLL_SECONDARROW, bar->secondArrowState, bar->secondArrow.X,
                          bar->secondArrow.Y);
    const Rectangle &t = bar->thumb;
    int32_t state = bar->thumbState;
    int64_t start = bar->horizontal ? t.X : t.Y;
    int64_t length = bar->horizontal ? t.Width : t.Height;
    int64_t first = ScrollBox_Length(bar, SCROLL_FIRSTSLIDER), second = ScrollBox_Length(bar, SCROLL_SECONDSLIDER);
    int64_t middle = ScrollBox_Length(bar, SCROLL_MIDDLESLIDER);
    int64_t barLength = bar->horizontal ? bar->background.Width : bar->background.Height;
    // Places a piece at p along the bar's axis while the other coordinate stays that of the thumb,
    // so the code below serves both directions.
    auto at = [&](int32_t element, int64_t p) {
        int32_t along = ScrollBox_Narrow(p);
        if (bar->horizontal)
            ScrollBox_DrawElement(canvas, bar, element, state, along, t.Y);
        else
            ScrollBox_DrawElement(canvas, bar, element, state, t.X, along);
    };
    at(SCROLL_FIRSTSLIDER, start);
    // The body is drawn once per pixel; pixels past the control's own edges cannot
    // show, so a thumb that the values make huge costs no more than one that fits.
    int64_t repeat = ScrollBox_Length(bar, SCROLL_REPEATSLIDER);
    // A bar holds no pointer to its control; it gets there through the box pointer that every
    // image slot carries.
    int64_t extent = bar->horizontal ? bar->images[0][0].box->control->width : bar->images[0][0].box->control->height;
    // The body fills the space between the caps: start 40, length 20 and caps of 4 give p from 44
    // up to 55. An image at -repeat ends just before pixel 0, so starting there loses nothing
    // visible.
    int64_t from = std::max(start + first, -repeat), to = std::min(start + length - second, extent);
    for (int64_t p = from; p < to; p++)
        at(SCROLL_REPEATSLIDER, p);
    // Drawn after the body, so it covers the part of the last body images that reaches past their
    // end.
    at(SCROLL_SECONDSLIDER, start + length - second);
    // The middle image is centred on the thumb: start 40, length 20 and middle 10 put it at 45. It
    // is left out when it is not longer than both caps together or does not fit the bar.
    if (barLength > middle && middle > first + second)
        at(SCROLL_MIDDLESLIDER, start + (length - middle) / 2);
}

static void ScrollBox_Paint(ScrollBoxStruct *box, CanvasStruct *canvas)
{
    // Layout has to run before the visible flags are read, since it can clear them.
    if (box->layoutNeeded)
        ScrollBox_Layout(box);
    if (box->vertical.visible)
        ScrollBox_DrawBar(canvas, &box->vertical);
    if (box->horizontal.visible)
        ScrollBox_DrawBar(canvas, &box->horizontal);
}

// ---- Mouse ----------------------------------------------------------------------------------------

// The bar and element under a point; hidden bars are not hit.
static int32_t ScrollBox_HitBar(ScrollBarStruct *bar, int32_t x, int32_t y)
{
    if (Rectangle_Contains(&bar->firstArrow, x, y))
        return SCROLLHIT_FIRSTARROW;
    if (Rectangle_Contains(&bar->secondArrow, x, y))
        return SCROLLHIT_SECONDARROW;
    if (Rectangle_Contains(&bar->thumb, x, y))
        return SCROLLHIT_THUMB;
    // The point is known to be in the background here, so whatever is left lies before or after
    // the thumb and means a page step.
    int32_t c = bar->horizontal ? x : y;
    return c < (bar->horizontal ? bar->thumb.X : bar->thumb.Y) ? SCROLLHIT_PAGEBEFORE : SCROLLHIT_PAGEAFTER;
}

static int32_t ScrollBox_HitTest(ScrollBoxStruct *box, int32_t x, int32_t y, ScrollBarStruct **bar)
{
    *bar = nullptr;
    // The vertical bar is tried first and so wins a point on an edge that both backgrounds
    // include.
    for (ScrollBarStruct *candidate : {&box->vertical, &box->horizontal})
        if (candidate->visible && Rectangle_Contains(&candidate->background, x, y)) {
            *bar = candidate;
            return ScrollBox_HitBar(candidate, x, y);
        }
    return SCROLLHIT_NONE;
}

// The page areas have no state of their own and are ignored here, though they can still be the hot
// element.
static void ScrollBox_SetElementState(ScrollBarStruct *bar, int32_t element, int32_t state)
{
    if (!bar)
        return;
    if (element == SCROLLHIT_FIRSTARROW)
        bar->firstArrowState = state;
    else if (element == SCROLLHIT_SECONDARROW)
        bar->secondArrowState = state;
    else if (element == SCROLLHIT_THUMB)
        bar->thumbState = state;
}

// Drops the hot pair; 1 when there was one.
static int ScrollBox_ClearHot(ScrollBoxStruct *box)
{
    if (!box->hotBar && box->hotElement == SCROLLHIT_NONE)
        return 0;
    // The image state must be reset while the pair still names the element; after the next two
    // lines it could no longer be found.
    ScrollBox_SetElementState(box->hotBar, box->hotElement, SCROLLBARSTATE_NORMAL);
    box->hotBar = nullptr;
    box->hotElement = SCROLLHIT_NONE;
    return 1;
}

// Sets the position and runs the bar's script; 1 when the control outlived the
// script (a script may dispose it, and this record with it).
static int ScrollBox_SetPosition(ScrollBoxStruct *box, ScrollBarStruct *bar, int32_t value)
{
    ControlStruct *control = box->control;
    // Stored before the script runs, so a script that reads the position property gets the new
    // value.
    bar->position = value;
    if (bar->positionChanged[0]) {
        // The extra reference keeps the control valid for the disposed test after the script. The
        // control is held in a local because box may be gone by then, and a separate variable is
        // handed to the release.
        ControlStruct *held = control;
        Control_AddRef(held);
        Control_CallScript(control, bar->positionChanged);
        int alive = !Control_IsDisposed(control);
        Control_Release(&held);
        // The record may have been freed with the control, so neither box nor bar may be used on
        // this path.
        if (!alive)
            return 0;
    }
    box->layoutNeeded = 1;
    Control_Invalidate(control, &bar->background);
    return 1;
}

// Moves the thumb so that its centre follows the pointer, which is why half the thumb is taken off
// both ends of the track. With an arrow from 0 to 16, a thumb of 20 and the second arrow at 116,
// lo is 26 and hi is 106; a pointer at 66 gives the middle of the range.
static void ScrollBox_Drag(ScrollBoxStruct *box, int32_t x, int32_t y)
{
    // The bar comes from the hot pair set by the press, not from a new hit test, so the drag goes
    // on when the pointer leaves the bar.
    ScrollBarStruct *bar = box->hotBar;
    if (!bar)
        return;
    int32_t c = bar->horizontal ? x : y;
    int64_t half = (bar->horizontal ? bar->thumb.Width : bar->thumb.Height) / 2;
    int64_t firstStart = bar->horizontal ? bar->firstArrow.X : bar->firstArrow.Y;
    int64_t firstLength = bar->horizontal ? bar->firstArrow.Width : bar->firstArrow.Height;
    int64_t secondStart = bar->horizontal ? bar->secondArrow.X : bar->secondArrow.Y;
    int32_t lo = ScrollBox_Narrow(firstStart + firstLength + half), hi = ScrollBox_Narrow(secondStart - half);
    ScrollBox_SetPosition(box, bar, ScrollBox_DragPosition(bar->minimum, bar->maximum, c, lo, hi));
}

static void ScrollBox_Hover(ScrollBoxStruct *box, int32_t x, int32_t y)
{
    ScrollBarStruct *bar = nullptr;
    int32_t element = ScrollBox_HitTest(box, x, y, &bar);
    if (bar) {
        // Moving within the same element changes no image, so no repaint is requested.
        if (bar == box->hotBar && element == box->hotElement)
            return;
        // The old element goes back to Normal before the new one is recorded, which keeps at most
        // the current one in Hover. The repaint names no single bar because the pointer may have
        // crossed from one to the other.
        ScrollBox_ClearHot(box);
        box->hotBar = bar;
        box->hotElement = element;
        ScrollBox_SetElementState(bar, element, SCROLLBARSTATE_HOVER);
        Control_Invalidate(box->control, nullptr);
    } else if (ScrollBox_ClearHot(box))
        Control_Invalidate(box->control, nullptr);
}

static void ScrollBox_MouseMove(ScrollBoxStruct *box, int32_t x, int32_t y)
{
    // Capture is what tells a drag from plain hovering: a thumb press takes it, and the button
    // release gives it up.
    int32_t capture = 0;
    Control_HasCapture(box->control, &capture);
    if (capture)
        ScrollBox_Drag(box, x, y);
    else
        ScrollBox_Hover(box, x, y);
}

static void ScrollBox_Press(ScrollBoxStruct *box, int32_t x, int32_t y)
{
    ScrollBarStruct *bar = nullptr;
    int32_t element = ScrollBox_HitTest(box, x, y, &bar);
    if (!bar)
        return;
    // Steps are computed in 64 bits, so adding to a position near INT32_MAX cannot overflow before
    // the limit is applied. Position 95 with step 10 and maximum 100 becomes 100.
    int64_t p = bar->position, next = p;
    switch (element) {
    case SCROLLHIT_FIRSTARROW:
        next = std::max<int64_t>(p - bar->step, bar->minimum);
        break;
    case SCROLLHIT_SECONDARROW:
        next = std::min<int64_t>(p + bar->step, bar->maximum);
        break;
    case SCROLLHIT_PAGEBEFORE:
        next = std::max<int64_t>(p - bar->pageSize, bar->minimum);
        break;
    case SCROLLHIT_PAGEAFTER:
        next = std::min<int64_t>(p + bar->pageSize, bar->maximum);
        break;
    case SCROLLHIT_THUMB:
        // The drag belongs to this bar whatever the pointer crosses.
        box->hotBar = bar;
        box->hotElement = SCROLLHIT_THUMB;
        // Only the capture starts here; the position stays as it is until the first move.
        Control_SetCapture(box->control, 1);
        return;
    default:
        return;
    }
    // A click at the end of the range leaves the position unchanged and so does not run the
    // script.
    if (next != p)
        ScrollBox_SetPosition(box, bar, ScrollBox_Narrow(next));
}

static void ScrollBox_Release(ScrollBoxStruct *box, int32_t x, int32_t y)
{
    ControlStruct *control = box->control;
    int32_t capture = 0;
    Control_HasCapture(control, &capture);
    // Only thumb drags take the capture. Arrow and page clicks did their work on the press and
    // need nothing here.
    if (!capture)
        return;
    // The reference covers the capture call, so that the control can still be asked whether it was
    // disposed before box is used again.
    Control_AddRef(control);
    Control_SetCapture(control, 0);
    // The pointer may have ended the drag anywhere, so the hot element is worked out afresh from
    // where it is now.
    if (!Control_IsDisposed(control))
        ScrollBox_Hover(box, x, y);
    Control_Release(&control);
}

// ---- Properties ----------------------------------------------------------------------------------

static int ScrollBox_GetImageName(void *context, PropertyStruct *out)
{
    return MaskedImage_GetImageName(static_cast<ScrollImageSlot *>(context)->image, out);
}
static int ScrollBox_GetMaskName(void *context, PropertyStruct *out)
{
    return MaskedImage_GetMaskName(static_cast<ScrollImageSlot *>(context)->image, out);
}
// Loads at once when either name changes, and the setter's answer is that of the load. The bitmap
// returned here is not kept; layout and painting ask the image for it each time.
static int ScrollBox_LoadSlot(ScrollImageSlot *slot)
{
    BitmapStruct *bitmap = nullptr;
    return MaskedImage_Load(slot->image, slot->box->control, MASKEDIMAGE_PREMULTIPLY, &bitmap);
}
static int ScrollBox_SetImageName(void *context, PropertyStruct *value)
{
    auto *slot = static_cast<ScrollImageSlot *>(context);
    MaskedImage_SetImageName(slot->image, value);
    return ScrollBox_LoadSlot(slot);
}
static int ScrollBox_SetMaskName(void *context, PropertyStruct *value)
{
    auto *slot = static_cast<ScrollImageSlot *>(context);
    MaskedImage_SetMaskName(slot->image, value);
    return ScrollBox_LoadSlot(slot);
}

// The value properties reach their bar's field through the record and the field's
// offset: the context is the bar, its box found through the first image slot.
template <int32_t ScrollBarStruct::*Field>
static int ScrollBox_GetValue(void *context, PropertyStruct *out)
{
    return Property_SetInt32(out, static_cast<ScrollBarStruct *>(context)->*Field);
}
template <int32_t ScrollBarStruct::*Field>
static int ScrollBox_SetValue(void *context, PropertyStruct *value)
{
    auto *bar = static_cast<ScrollBarStruct *>(context);
    // The value goes straight into the field: it is not limited to the range and does not run the
    // PositionChanged script, so a script can set a position without calling itself again.
    Property_GetInt32(value, &(bar->*Field));
    bar->images[0][0].box->layoutNeeded = 1;
    return 1;
}
static int ScrollBox_GetVisible(void *context, PropertyStruct *out)
{
    return Property_SetBoolean(out, static_cast<ScrollBarStruct *>(context)->visible);
}
static int ScrollBox_SetVisible(void *context, PropertyStruct *value)
{
    auto *bar = static_cast<ScrollBarStruct *>(context);
    int32_t flag = 0;
    Property_GetBoolean(value, &flag);
    // Stored as exactly 0 or 1. Layout sets it back to 0 while the bar has no Normal background
    // image.
    bar->visible = flag ? 1 : 0;
    bar->images[0][0].box->layoutNeeded = 1;
    return 1;
}
static int ScrollBox_GetScript(void *context, PropertyStruct *out)
{
    return Property_SetString(out, static_cast<ScrollBarStruct *>(context)->positionChanged);
}
static int ScrollBox_SetScript(void *context, PropertyStruct *value)
{
    return ControlKit_SetManagedString(&static_cast<ScrollBarStruct *>(context)->positionChanged, value);
}

// Builds the property names from parts: "Vertical", "FirstArrow", "Hover" and "Mask" give
// VerticalFirstArrowHoverMask. The contexts are addresses inside the record, so the record must
// stay where it is as long as the properties exist.
static void ScrollBox_RegisterBar(ScrollBoxStruct *box, ScrollBarStruct *bar, const char *prefix)
{
    // Both tables are indexed by the SCROLL_ and SCROLLBARSTATE_ values, so their order must match
    // those enums.
    static const char *const elements[] = {"FirstArrow",   "SecondArrow",  "Background",  "FirstSlider",
                                           "SecondSlider", "MiddleSlider", "RepeatSlider"};
    static const char *const states[] = {"Normal", "Hover", "Pressed", "Disabled"};
    ControlStruct *control = box->control;
    // All 28 image names are added before the 28 mask names.
    for (int mask = 0; mask < 2; mask++)
        for (int32_t e = 0; e < SCROLL_ELEMENTS; e++)
            for (int32_t s = 0; s < SCROLLBAR_STATES; s++) {
                std::string name = std::string(prefix) + elements[e] + states[s] + (mask ? "Mask" : "");
                ScrollImageSlot *slot = &bar->images[e][s];
                Control_AddProperty(control, name.c_str(), PROPERTY_TYPE_STRING,
                                    mask ? ScrollBox_GetMaskName : ScrollBox_GetImageName, slot,
                                    mask ? ScrollBox_SetMaskName : ScrollBox_SetImageName, slot, 1);
            }
    struct Value {
        const char *suffix;
        PropertyGetter getter;
        PropertySetter setter;
    };
    // The field is a template argument, so each row gets its own getter and setter pair while the
    // context stays the bar itself.
    static const Value values[] = {
        {"MinPosition", ScrollBox_GetValue<&ScrollBarStruct::minimum>, ScrollBox_SetValue<&ScrollBarStruct::minimum>},
        {"MaxPosition", ScrollBox_GetValue<&ScrollBarStruct::maximum>, ScrollBox_SetValue<&ScrollBarStruct::maximum>},
        {"Position", ScrollBox_GetValue<&ScrollBarStruct::position>, ScrollBox_SetValue<&ScrollBarStruct::position>},
        {"PageSize", ScrollBox_GetValue<&ScrollBarStruct::pageSize>, ScrollBox_SetValue<&ScrollBarStruct::pageSize>},
        {"PositionStep", ScrollBox_GetValue<&ScrollBarStruct::step>, ScrollBox_SetValue<&ScrollBarStruct::step>},
    };
    for (const Value &v : values)
        Control_AddProperty(control, (std::string(prefix) + v.suffix).c_str(), PROPERTY_TYPE_INT32, v.getter, bar,
                            v.setter, bar, 1);
    Control_AddProperty(control, (std::string(prefix) + "ScrollBarVisible").c_str(), PROPERTY_TYPE_BOOLEAN,
                        ScrollBox_GetVisible, bar, ScrollBox_SetVisible, bar, 1);
    Control_AddProperty(control, (std::string(prefix) + "PositionChanged").c_str(), PROPERTY_TYPE_STRING,
                        ScrollBox_GetScript, bar, ScrollBox_SetScript, bar, 1);
}

// ---- Procedure -------------------------------------------------------------------------------------

static void ScrollBox_CreateBar(ScrollBoxStruct *box, ScrollBarStruct *bar, int32_t horizontal)
{
    for (auto &element : bar->images)
        for (ScrollImageSlot &slot : element) {
            slot.box = box;
            MaskedImage_Create(&slot.image);
        }
    ManagedString_Create(OZUL_HERE, &bar->positionChanged);
    bar->horizontal = horizontal;
}

// Releases what ScrollBox_CreateBar made, and has to run while the record still exists.
static void ScrollBox_DestroyBar(ScrollBarStruct *bar)
{
    for (auto &element : bar->images)
        for (ScrollImageSlot &slot : element)
            MaskedImage_Destroy(&slot.image);
    ManagedString_Destroy(OZUL_HERE, &bar->positionChanged);
}

// Takes the argument list by reference, so each read moves on to the next argument of the message.
// A result of 1 means handled, 0 not handled.
static int32_t ScrollBox_Handle(ScrollBoxStruct *box, int32_t code, va_list &args)
{
    // Creation comes before the tag check because the record is only made here; every other
    // message needs an existing one.
    if (code == CONTROL_MESSAGECREATE) {
        box = ControlKit_CreateRecord<ScrollBoxStruct>(args, ScrollBoxTag, OZUL_HERE);
        ScrollBox_CreateBar(box, &box->vertical, 0);
        ScrollBox_CreateBar(box, &box->horizontal, 1);
        box->layoutNeeded = 1;
        box->hotElement = SCROLLHIT_NONE;
        ScrollBox_RegisterBar(box, &box->vertical, "Vertical");
        ScrollBox_RegisterBar(box, &box->horizontal, "Horizontal");
        return 1;
    }
    OZUL_CHECK_OBJECT(box, ScrollBoxTag);
    switch (code) {
    case CONTROL_MESSAGEDESTROY:
        // The bars own images and strings that are reached through the record, so they go before
        // it is freed.
        ScrollBox_DestroyBar(&box->vertical);
        ScrollBox_DestroyBar(&box->horizontal);
        ControlKit_FreeRecord(args, box, OZUL_HERE);
        return 1;
    case CONTROL_MESSAGEPAINT:
        ScrollBox_Paint(box, ControlArg_Pointer<CanvasStruct>(args));
        return 1;
    case CONTROL_MESSAGEMOUSEENTER:
        return 1;
    case CONTROL_MESSAGEMOUSELEAVE: {
        int32_t capture = 0;
        Control_HasCapture(box->control, &capture);
        // Saved first, because clearing the hot pair also clears the pointer whose background is
        // repainted. During a drag the pair is kept, since the drag still needs it.
        ScrollBarStruct *bar = box->hotBar;
        if (!capture && ScrollBox_ClearHot(box) && bar)
            Control_Invalidate(box->control, &bar->background);
        return 1;
    }
    case CONTROL_MESSAGEMOUSEMOVE: {
        // Read in its own statement so that x is taken from the list before y; the order in which
        // call arguments are evaluated is not fixed.
        int32_t x = ControlArg_Int32(args);
        ScrollBox_MouseMove(box, x, ControlArg_Int32(args));
        return 1;
    }
    case CONTROL_MESSAGELBUTTONDOWN:
    // A double click counts as another press, so quick repeated clicks on an arrow each move a
    // step.
    case CONTROL_MESSAGEDOUBLECLICK: {
        int32_t x = ControlArg_Int32(args);
        ScrollBox_Press(box, x, ControlArg_Int32(args));
        return 1;
    }
    case CONTROL_MESSAGELBUTTONUP: {
        int32_t x = ControlArg_Int32(args);
        ScrollBox_Release(box, x, ControlArg_Int32(args));
        return 1;
    }
    case CONTROL_MESSAGECAPTURELOST:
        // Ends the drag by forgetting the bar; the position reached so far stays.
        if (ScrollBox_ClearHot(box))
            Control_Invalidate(box->control, nullptr);
        return 1;
    case CONTROL_MESSAGECHILDRECT: {
        // The first argument is not used but must be read to reach the rectangle behind it. The
        // answer is the client size of the last layout.
        ControlArg_Pointer<ControlStruct>(args);
        if (Rectangle *area = ControlArg_Pointer<Rectangle>(args))
            *area = {0, 0, box->clientWidth, box->clientHeight};
        return 1;
    }
    default:
        return 0;
    }
}

// The work is done in a separate function so that its many returns all come back through va_end.
int32_t ScrollBox_Callback(void *data, int32_t code, ...)
{
    va_list args;
    va_start(args, code);
    int32_t answer = ScrollBox_Handle(static_cast<ScrollBoxStruct *>(data), code, args);
    va_end(args);
    return answer;
}

int ScrollBox_Register(SkinStruct *skin)
{
    return Skin_RegisterControlType(skin, "ScrollBox", ScrollBox_Callback);
}
