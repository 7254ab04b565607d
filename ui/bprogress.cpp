// bprogress.cpp — the Progress control type (bprogress.h).
#include "ui/bprogress.h"

#include <algorithm>

#include "ui/bitmap.h"
#include "ui/canvas.h"
#include "ui/controlkit.h"
#include "ui/maskedimage.h"
#include "ui/skin.h"

// Draws a progress bar by choosing, for each pixel, between an empty, a full and an optional edge
// image according to a grey flow map. The value is scaled to a level from 0 to 255, and pixels
// whose flow value lies below the level show the full image, those above it the empty one, with
// soft transitions between. Property setters reload images or change the range and ask for a
// repaint where needed. Painting reads the record's current state and derives its thresholds
// afresh. The callback creates the record first, and the other messages require it.
static const char OzulModulePath[] = ".\\bprogress";

const char ProgressTag[] = "ProgressStruct";

// Scales the value to 0..255, rounded to nearest: 50 in 0..200 gives 63.75 + 0.5, cut to 64. When
// both bounds and the value are equal the first test answers 0, so the division by a zero span is
// not reached.
uint8_t Progress_Level(int32_t minimum, int32_t maximum, int32_t value)
{
    if (value == minimum)
        return 0;
    if (value == maximum)
        return 255;
    // The differences in 64 bits: a range wider than 2^31 must not wrap.
    double span = static_cast<double>(int64_t(maximum) - minimum);
    double level = static_cast<double>(int64_t(value) - minimum) * 255.0 / span + 0.5;
    // A value outside the bounds is held to 0 or 255 before the narrowing cast.
    return static_cast<uint8_t>(std::clamp(level, 0.0, 255.0));
}

static uint8_t Progress_CurrentLevel(ProgressStruct *bar)
{
    return Progress_Level(bar->minimum, bar->maximum, bar->value);
}

// ---- Images -----------------------------------------------------------------------------

static int Progress_SameSize(BitmapStruct *a, BitmapStruct *b)
{
    // A missing bitmap on either side counts as a mismatch, so this also tests that both images
    // are loaded.
    return a && b && a->width == b->width && a->height == b->height;
}

// Loads one slot again and then recomputes everything derived from the four bitmaps. The order
// matters: valid feeds edgeValid and imageRect, and Paint relies on all three to index the bitmaps
// without further size checks.
static void Progress_Reload(ProgressStruct *bar, int32_t slot)
{
    // The flow map is read as grey levels in its alpha, never drawn.
    int32_t flags = slot == PROGRESS_FLOW ? MASKEDIMAGE_LUMINANCETOALPHA : MASKEDIMAGE_PREMULTIPLY;
    // Cleared first, so a load that delivers no bitmap leaves null here and the bar becomes
    // invalid instead of keeping the old pointer.
    bar->bitmaps[slot] = nullptr;
    MaskedImage_Load(bar->images[slot], bar->control, flags, &bar->bitmaps[slot]);
    BitmapStruct *empty = bar->bitmaps[PROGRESS_EMPTY];
    bar->valid = Progress_SameSize(empty, bar->bitmaps[PROGRESS_FULL]) &&
                 Progress_SameSize(empty, bar->bitmaps[PROGRESS_FLOW]);
    // The edge is optional: without a matching edge image the bar still draws, only with no edge
    // band.
    bar->edgeValid = bar->valid && Progress_SameSize(empty, bar->bitmaps[PROGRESS_EDGE]);
    bar->imageRect = bar->valid ? Rectangle{0, 0, empty->width, empty->height} : Rectangle{0, 0, 0, 0};
    if (bar->autoSize)
        ControlKit_RequestAutoSize(bar->control);
    Control_Invalidate(bar->control, nullptr);
}

// One getter and setter pair per slot and name: the context is the record, the slot
// and the kind come from the template.
template <int32_t Slot, bool Mask>
static int Progress_GetName(void *context, PropertyStruct *out)
{
    MaskedImageStruct *image = static_cast<ProgressStruct *>(context)->images[Slot];
    return Mask ? MaskedImage_GetMaskName(image, out) : MaskedImage_GetImageName(image, out);
}
// Changing either the image name or the mask name reloads the slot at once, because the bitmap
// depends on both.
template <int32_t Slot, bool Mask>
static int Progress_SetName(void *context, PropertyStruct *value)
{
    auto *bar = static_cast<ProgressStruct *>(context);
    if (Mask)
        MaskedImage_SetMaskName(bar->images[Slot], value);
    else
        MaskedImage_SetImageName(bar->images[Slot], value);
    Progress_Reload(bar, Slot);
    return 1;
}

// ---- Values -------------------------------------------------------------------------------

// Applies new bounds and value (value clamped into them); repaints when the level
// changed.
static void Progress_SetRange(ProgressStruct *bar, int32_t minimum, int32_t maximum, int32_t value)
{
    // The old level must be taken before the fields change. Small steps in a wide range often need
    // no repaint: in 0..1000, the values 500 and 501 both give level 128.
    uint8_t before = Progress_CurrentLevel(bar);
    bar->minimum = minimum;
    bar->maximum = maximum;
    // std::clamp requires minimum <= maximum. The callers ensure it by moving the other bound when
    // one passes it.
    bar->value = std::clamp(value, minimum, maximum);
    if (Progress_CurrentLevel(bar) != before)
        Control_Invalidate(bar->control, nullptr);
}

static int32_t Progress_Int32Of(PropertyStruct *value)
{
    // Starts at 0 so the result is defined even if the property call stores nothing.
    int32_t number = 0;
    Property_GetInt32(value, &number);
    return number;
}
static int Progress_GetMinValue(void *context, PropertyStruct *out)
{
    return Property_SetInt32(out, static_cast<ProgressStruct *>(context)->minimum);
}
static int Progress_SetMinValue(void *context, PropertyStruct *value)
{
    auto *bar = static_cast<ProgressStruct *>(context);
    int32_t minimum = Progress_Int32Of(value);
    // A minimum above the maximum pulls the maximum up: setting 150 on 0..100 gives 150..150, and
    // the value becomes 150 as well.
    Progress_SetRange(bar, minimum, std::max(bar->maximum, minimum), bar->value);
    return 1;
}
static int Progress_GetMaxValue(void *context, PropertyStruct *out)
{
    return Property_SetInt32(out, static_cast<ProgressStruct *>(context)->maximum);
}
static int Progress_SetMaxValue(void *context, PropertyStruct *value)
{
    auto *bar = static_cast<ProgressStruct *>(context);
    int32_t maximum = Progress_Int32Of(value);
    // The mirror case: a maximum below the minimum pulls the minimum down with it.
    Progress_SetRange(bar, std::min(bar->minimum, maximum), maximum, bar->value);
    return 1;
}
static int Progress_GetValue(void *context, PropertyStruct *out)
{
    return Property_SetInt32(out, static_cast<ProgressStruct *>(context)->value);
}
static int Progress_SetValue(void *context, PropertyStruct *value)
{
    auto *bar = static_cast<ProgressStruct *>(context);
    // Clamped to the bounds in force now, and the excess is not remembered: 150 in 0..100 becomes
    // 100 and stays 100 if MaxValue is raised later. Set the bounds before the value.
    Progress_SetRange(bar, bar->minimum, bar->maximum, Progress_Int32Of(value));
    return 1;
}

template <uint8_t ProgressStruct::*Field>
static int Progress_GetWindow(void *context, PropertyStruct *out)
{
    return Property_SetUInt8(out, static_cast<ProgressStruct *>(context)->*Field);
}
// Only stores the width, since Progress_Paint works out its thresholds from these fields on each
// call.
template <uint8_t ProgressStruct::*Field>
static int Progress_SetWindow(void *context, PropertyStruct *value)
{
    uint8_t width = 0;
    Property_GetUInt8(value, &width);
    static_cast<ProgressStruct *>(context)->*Field = width;
    return 1;
}

static int Progress_SetAutoSize(void *context, PropertyStruct *value)
{
    auto *bar = static_cast<ProgressStruct *>(context);
    ControlKit_SetBooleanField<ProgressStruct, &ProgressStruct::autoSize>(context, value);
    // Only switching on asks for a new size; switching off leaves the control as it is.
    if (bar->autoSize)
        ControlKit_RequestAutoSize(bar->control);
    return 1;
}

static void Progress_RegisterProperties(ProgressStruct *bar)
{
    struct Entry {
        const char *name;
        uint32_t type;
        PropertyGetter getter;
        PropertySetter setter;
    };
    // The table is static because it is the same for each bar; the record is passed separately as
    // the context of both getter and setter. A getter and setter must therefore cast that context
    // to ProgressStruct.
    static const Entry entries[] = {
        {"AutoSize", PROPERTY_TYPE_BOOLEAN, ControlKit_GetBoolean<ProgressStruct, &ProgressStruct::autoSize>,
         Progress_SetAutoSize},
        {"AlphaWindow", PROPERTY_TYPE_UINT8, Progress_GetWindow<&ProgressStruct::alphaWindow>,
         Progress_SetWindow<&ProgressStruct::alphaWindow>},
        {"EdgeWidth", PROPERTY_TYPE_UINT8, Progress_GetWindow<&ProgressStruct::edgeWidth>,
         Progress_SetWindow<&ProgressStruct::edgeWidth>},
        {"EdgeWindow", PROPERTY_TYPE_UINT8, Progress_GetWindow<&ProgressStruct::edgeWindow>,
         Progress_SetWindow<&ProgressStruct::edgeWindow>},
        {"EmptyImage", PROPERTY_TYPE_STRING, Progress_GetName<PROGRESS_EMPTY, false>,
         Progress_SetName<PROGRESS_EMPTY, false>},
        {"FullImage", PROPERTY_TYPE_STRING, Progress_GetName<PROGRESS_FULL, false>,
         Progress_SetName<PROGRESS_FULL, false>},
        {"FlowImage", PROPERTY_TYPE_STRING, Progress_GetName<PROGRESS_FLOW, false>,
         Progress_SetName<PROGRESS_FLOW, false>},
        {"EdgeImage", PROPERTY_TYPE_STRING, Progress_GetName<PROGRESS_EDGE, false>,
         Progress_SetName<PROGRESS_EDGE, false>},
        {"EmptyMask", PROPERTY_TYPE_STRING, Progress_GetName<PROGRESS_EMPTY, true>,
         Progress_SetName<PROGRESS_EMPTY, true>},
        {"FullMask", PROPERTY_TYPE_STRING, Progress_GetName<PROGRESS_FULL, true>,
         Progress_SetName<PROGRESS_FULL, true>},
        {"FlowMask", PROPERTY_TYPE_STRING, Progress_GetName<PROGRESS_FLOW, true>,
         Progress_SetName<PROGRESS_FLOW, true>},
        {"EdgeMask", PROPERTY_TYPE_STRING, Progress_GetName<PROGRESS_EDGE, true>,
         Progress_SetName<PROGRESS_EDGE, true>},
        {"MinValue", PROPERTY_TYPE_INT32, Progress_GetMinValue, Progress_SetMinValue},
        {"MaxValue", PROPERTY_TYPE_INT32, Progress_GetMaxValue, Progress_SetMaxValue},
        {"Value", PROPERTY_TYPE_INT32, Progress_GetValue, Progress_SetValue},
    };
    for (const Entry &e : entries)
        Control_AddProperty(bar->control, e.name, e.type, e.getter, bar, e.setter, bar, 1);
}

// ---- Painting -------------------------------------------------------------------------------

static uint8_t Progress_Clamp(int32_t threshold)
{
    return static_cast<uint8_t>(std::clamp(threshold, 0, 255));
}

// x weighted w and y weighted 255 - w, each channel rounded, the sum kept in a byte.
static void Progress_Blend(const uint8_t *x, const uint8_t *y, uint8_t w, uint8_t *out)
{
    // With w = 51, x = 200 and y = 100 the result is 40 + 80 = 120. Alpha is blended like the
    // colours, which is right only for premultiplied pixels.
    for (int i = 0; i < 4; i++)
        out[i] = static_cast<uint8_t>(Bitmap_Mul255(x[i], w) + Bitmap_Mul255(y[i], 255u - w));
}

// The premultiplied "over" of S onto the canvas pixel.
static void Progress_Over(const uint8_t *s, uint8_t *d)
{
    uint8_t a = s[3];
    if (a == 255) {
        d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
        return;
    }
    if (a == 0)
        return;
    // The source is already premultiplied, so it is added without scaling. With alpha 128, a
    // source channel of 64 over 200 gives 200 - 100 + 64 = 164.
    for (int i = 0; i < 4; i++)
        d[i] = static_cast<uint8_t>(d[i] - Bitmap_Mul255(d[i], a) + s[i]);
}

// Limits on the flow value, in the order loW <= lo <= hi <= hiW <= top, plus the two window widths
// that the ramps divide by.
struct ProgressThresholds {
    uint8_t lo, hi, loW, hiW, top;
    uint8_t alphaWindow, edgeWindow;
};

static ProgressThresholds Progress_Thresholds(uint8_t level, int32_t edgeWidth, int32_t edgeWindow,
                                              int32_t alphaWindow)
{
    ProgressThresholds t{};
    // The edge band is split around the level, with the odd unit below it. Level 100 with width 5
    // gives lo 97 and hi 102, so flow values 98 to 102 show the edge. With an edge window of 10
    // and an alpha window of 20, loW is 87, hiW 112 and top 132.
    t.lo = Progress_Clamp(level - (edgeWidth + 1) / 2);
    t.hi = Progress_Clamp(level + edgeWidth / 2);
    t.loW = Progress_Clamp(t.lo - edgeWindow);
    t.hiW = Progress_Clamp(t.hi + edgeWindow);
    t.top = Progress_Clamp(t.hiW + alphaWindow);
    t.alphaWindow = static_cast<uint8_t>(alphaWindow);
    t.edgeWindow = static_cast<uint8_t>(edgeWindow);
    return t;
}

// The source pixel for flow value f.
static void Progress_Source(const ProgressThresholds &t, int32_t f, const uint8_t *empty, const uint8_t *full,
                            const uint8_t *edge, uint8_t *out)
{
    // The tests below run from high to low, so each branch knows its upper limit. With those
    // thresholds, flow 122 blends empty at weight 10 * 255 / 21 = 121 over full, and flow 107 or
    // 92 blends full at 5 * 255 / 11 = 115 with the edge. Adding 1 to each window avoids division
    // by zero and keeps the weight below 255. Clamped thresholds cut a ramp short without making
    // it steeper.
    auto copy = [out](const uint8_t *p) { out[0] = p[0], out[1] = p[1], out[2] = p[2], out[3] = p[3]; };
    if (f > t.top)
        copy(empty);
    else if (f > t.hiW)
        Progress_Blend(empty, full, static_cast<uint8_t>((f - t.hiW) * 255 / (t.alphaWindow + 1)), out);
    else if (f > t.hi)
        Progress_Blend(full, edge, static_cast<uint8_t>((f - t.hi) * 255 / (t.edgeWindow + 1)), out);
    else if (f > t.lo)
        copy(edge);
    else if (f > t.loW)
        Progress_Blend(full, edge, static_cast<uint8_t>((t.lo - f) * 255 / (t.edgeWindow + 1)), out);
    else
        copy(full);
}

// Returns 0 only when the three required images do not match, and 1 otherwise, even if nothing was
// visible to draw.
static int32_t Progress_Paint(ProgressStruct *bar, CanvasStruct *canvas, const Rectangle *clip)
{
    if (!bar->valid)
        return 0;
    Rectangle area{};
    if (!Rectangle_Intersect(&bar->imageRect, clip, &area))
        return 1;
    // Only pixels the canvas can show are composed.
    Rectangle visible{};
    int32_t ox = 0, oy = 0;
    if (!Canvas_GetVisibleRect(canvas, &visible))
        return 1;
    Canvas_GetOrigin(canvas, &ox, &oy);
    // Moves the visible rectangle into the bar's own coordinates, where the image starts at 0,0.
    // With an origin of 30, a visible X of 40 becomes 10. The subtraction is done in 64 bits.
    Rectangle shown = {static_cast<int32_t>(int64_t(visible.X) - ox), static_cast<int32_t>(int64_t(visible.Y) - oy),
                       visible.Width, visible.Height};
    if (!Rectangle_Intersect(&area, &shown, &area))
        return 1;
    uint8_t *corner = nullptr;
    // The address itself is not used; the call only tests that the canvas can supply the first
    // pixel before the loop starts.
    if (!Canvas_GetPixelAddress(canvas, area.X, area.Y, &corner))
        return 1;
    BitmapStruct *edgeBitmap = bar->edgeValid ? bar->bitmaps[PROGRESS_EDGE] : nullptr;
    // Without an edge image both edge sizes are 0, so lo, hi, loW and hiW all equal the level and
    // no branch that reads the edge can be reached. The zero pixel below merely gives
    // Progress_Source a valid pointer.
    ProgressThresholds t =
        Progress_Thresholds(Progress_CurrentLevel(bar), edgeBitmap ? bar->edgeWidth : 0,
                            edgeBitmap ? bar->edgeWindow : 0, bar->alphaWindow);
    static const uint8_t none[4] = {0, 0, 0, 0};
    for (int32_t y = area.Y; y < area.Y + area.Height; y++) {
        uint8_t *empty = nullptr, *full = nullptr, *flow = nullptr, *edge = nullptr, *d = nullptr;
        // Addresses are fetched again for each row because bitmap rows lie bottom-up in memory.
        // The area lies inside imageRect, whose size the empty, full and flow bitmaps share, so
        // these look-ups succeed.
        Bitmap_GetPixelAddress(bar->bitmaps[PROGRESS_EMPTY], area.X, y, &empty);
        Bitmap_GetPixelAddress(bar->bitmaps[PROGRESS_FULL], area.X, y, &full);
        Bitmap_GetPixelAddress(bar->bitmaps[PROGRESS_FLOW], area.X, y, &flow);
        if (edgeBitmap)
            Bitmap_GetPixelAddress(edgeBitmap, area.X, y, &edge);
        Canvas_GetPixelAddress(canvas, area.X, y, &d);
        for (int32_t x = 0; x < area.Width; x++) {
            uint8_t s[4];
            const uint8_t *e = edge ? edge + 4 * x : none;
            // Byte 3 is alpha, where Progress_Reload had the flow map's grey level placed.
            Progress_Source(t, flow[4 * x + 3], empty + 4 * x, full + 4 * x, e, s);
            Progress_Over(s, d + 4 * x);
        }
    }
    return 1;
}

// ---- Procedure -----------------------------------------------------------------------------

static int32_t Progress_Handle(ProgressStruct *bar, int32_t code, va_list &args)
{
    // Handled before the object check because there is no record to check until this message has
    // made one.
    if (code == CONTROL_MESSAGECREATE) {
        bar = ControlKit_CreateRecord<ProgressStruct>(args, ProgressTag, OZUL_HERE);
        for (MaskedImageStruct *&image : bar->images)
            MaskedImage_Create(&image);
        // The setters use the image objects, so these must exist before the properties are
        // registered.
        Progress_RegisterProperties(bar);
        return 1;
    }
    OZUL_CHECK_OBJECT(bar, ProgressTag);
    switch (code) {
    case CONTROL_MESSAGEDESTROY:
        for (MaskedImageStruct *&image : bar->images)
            MaskedImage_Destroy(&image);
        ControlKit_FreeRecord(args, bar, OZUL_HERE);
        return 1;
    case CONTROL_MESSAGEPAINT: {
        // Arguments must be taken in the order they were passed, canvas first and then the clip.
        CanvasStruct *canvas = ControlArg_Pointer<CanvasStruct>(args);
        Rectangle *clip = ControlArg_Pointer<Rectangle>(args);
        return Progress_Paint(bar, canvas, clip);
    }
    case CONTROL_MESSAGESIZE: {
        if (!bar->autoSize)
            return 1;
        // The empty image alone sets the proposed size, even while the other images are missing;
        // without it the proposal is 0 by 0.
        BitmapStruct *empty = bar->bitmaps[PROGRESS_EMPTY];
        return ControlKit_ProposeSize(args, empty ? empty->width : 0, empty ? empty->height : 0);
    }
    default:
        return 0;
    }
}

int32_t Progress_Callback(void *data, int32_t code, ...)
{
    va_list args;
    va_start(args, code);
    // The argument list is passed by reference, so the handler and its helpers advance this one
    // list, and va_end closes it here whichever path they took.
    int32_t answer = Progress_Handle(static_cast<ProgressStruct *>(data), code, args);
    va_end(args);
    return answer;
}

// Makes the type known to the skin under the name "Progress"; its controls are then driven through
// the callback.
int Progress_Register(SkinStruct *skin)
{
    return Skin_RegisterControlType(skin, "Progress", Progress_Callback);
}
