// bitbar.cpp — the BitFieldBar control type (bitbar.h).
#include "client/bitbar.h"

#include <cmath>

#include "runtime/bitfield.h"
#include "ui/bitmap.h"
#include "ui/canvas.h"
#include "ui/controlkit.h"
#include "ui/rectangle.h"
#include "ui/skin.h"

// Draws a bit field as a horizontal bar and supplies the helpers that AvailabilityBar shares. The
// paint draws the frame, asks whether the borrowed bit field handle is still live, and then lets
// Bar_WalkColumns share out the width among the pieces and call back for each piece that gets a
// column. The shared state is BarCheck, the one function that vouches for handles; it must be set
// through Bar_SetHandleCheck before a bar shows more than its frame.
static const char OzulModulePath[] = ".\\client\\bitbar";

const char BitFieldBarTag[] = "BitFieldBarStruct:.\\client\\bitbar";

static BarHandleCheck BarCheck = nullptr;

int Bar_SetHandleCheck(BarHandleCheck check)
{
    BarCheck = check;
    return 1;
}

int Bar_IsLiveHandle(const void *handle)
{
    // The handle is only passed on and not read here, so the question may be asked about a pointer
    // whose object is already gone.
    return handle != nullptr && BarCheck != nullptr && BarCheck(handle);
}

int Bar_GetNumber(uint32_t number, PropertyStruct *out)
{
    return Property_SetUInt32(out, number);
}

int Bar_StoreNumber(ControlStruct *repaint, uint32_t *field, PropertyStruct *value)
{
    uint32_t number = 0;
    Property_GetUInt32(value, &number);
    // A script may store the same colour again and again; only a real change costs a repaint.
    if (*field != number) {
        *field = number;
        if (repaint)
            Control_Invalidate(repaint, nullptr);
    }
    return 1;
}

int Bar_WalkColumns(int32_t width, int32_t pieces, BarColumnProc owned, void *context)
{
    if (width <= 0 || pieces <= 0)
        return 1;
    const double step = static_cast<double>(width) / static_cast<double>(pieces);
    double position = 0.0;
    int32_t column = 0;
    for (int32_t piece = 0; piece < pieces; piece++) {
        position += step;
        // Rounding the running position spreads the uneven columns: width 10 over 4 pieces steps
        // by 2.5 and ends at 3, 5, 8 and 10, so the pieces get 3, 2, 3 and 2 columns. The cap
        // below keeps rounding from passing the width.
        int32_t end = static_cast<int32_t>(std::floor(position + 0.5));
        if (end > width)
            end = width;
        // With more pieces than columns, some pieces get none and are skipped: width 2 over 4
        // pieces ends at 1, 1, 2 and 2, so only pieces 0 and 2 are called.
        if (end > column) {
            owned(context, piece, column, end - column);
            column = end;
        }
    }
    return 1;
}

int Bar_PaintFrame(ControlStruct *control, CanvasStruct *canvas, uint32_t background, uint32_t border,
                   uint32_t borderWidth, Rectangle *inner)
{
    Canvas_FillRect(canvas, nullptr, background);
    Rectangle paint = {};
    Control_GetPaintRect(control, &paint);
    // The border width comes from a script as any uint32_t. The cap keeps the signed value
    // positive and its double, at most 65534, in range.
    const int32_t width = borderWidth > 0x7FFF ? 0x7FFF : static_cast<int32_t>(borderWidth);
    Canvas_DrawBorder(canvas, &paint, border, width);
    // The clip rectangle loses the border on both sides: 100 by 20 with a border of 2 leaves 96 by
    // 16. A border too wide for the bar gives 0, and the callers stop there.
    Canvas_GetClip(canvas, inner);
    inner->X += width;
    inner->Y += width;
    inner->Width -= 2 * width;
    inner->Height -= 2 * width;
    return inner->Width > 0 && inner->Height > 0;
}

namespace {

// Blending of the set pieces' columns with the block colour, prepared once per paint.
struct BlockPainter {
    uint8_t *pixels;
    int32_t bufferWidth, bufferHeight, scanline;
    Rectangle area; // the inner rectangle clipped to the buffer
    int32_t innerX;
    uint8_t alpha;
    uint8_t colour[4]; // premultiplied B, G, R, A
    BitFieldStruct *field;
};

void BlockPainter_Column(void *context, int32_t piece, int32_t first, int32_t count)
{
    auto *painter = static_cast<BlockPainter *>(context);
    if (!BitField_IsSet(painter->field, piece))
        return;
    for (int32_t c = 0; c < count; c++) {
        const int32_t x = painter->innerX + first + c;
        if (x < painter->area.X || x >= painter->area.X + painter->area.Width)
            continue;
        for (int32_t y = painter->area.Y; y < painter->area.Y + painter->area.Height; y++) {
            uint8_t *pixel = painter->pixels + static_cast<int64_t>(painter->bufferHeight - 1 - y) * painter->scanline +
                             4 * static_cast<int64_t>(x);
            // Source-over blending: the old byte gives up its share of alpha and the premultiplied
            // block byte is added. colour must therefore already be multiplied by alpha.
            for (int32_t b = 0; b < 4; b++)
                pixel[b] = static_cast<uint8_t>(pixel[b] - Bitmap_Mul255(pixel[b], painter->alpha) + painter->colour[b]);
        }
    }
}

} // namespace

// The inner rectangle limited to the buffer, so a column never writes outside it.
static int Bar_ClipToBuffer(const Rectangle &inner, int32_t width, int32_t height, Rectangle *area)
{
    const Rectangle buffer = {0, 0, width, height};
    return Rectangle_Intersect(&inner, &buffer, area) && area->Width > 0 && area->Height > 0;
}

static void BitFieldBar_Paint(BitFieldBarStruct *bar, CanvasStruct *canvas)
{
    Rectangle inner = {};
    // The frame is drawn before the handle is judged, so a bar without a download still appears as
    // an empty bar.
    if (!Bar_PaintFrame(bar->control, canvas, bar->backgroundColour, bar->borderColour, bar->borderWidth, &inner))
        return;
    // A handle the application no longer knows (the download went) draws nothing.
    if (!Bar_IsLiveHandle(bar->bitField))
        return;
    BlockPainter painter = {};
    int32_t pieces = 0;
    BitField_GetSize(bar->bitField, &pieces);
    // The order of these tests matters: Canvas_GetBuffer fills in the sizes that Bar_ClipToBuffer
    // uses further on in the same condition.
    if (pieces <= 0 || !Canvas_GetBuffer(canvas, &painter.pixels, &painter.bufferWidth, &painter.bufferHeight,
                                         &painter.scanline) ||
        !painter.pixels || !Bar_ClipToBuffer(inner, painter.bufferWidth, painter.bufferHeight, &painter.area))
        return;
    painter.innerX = inner.X;
    painter.field = bar->bitField;
    painter.alpha = static_cast<uint8_t>(bar->blockColour >> 24);
    const uint8_t straight[3] = {static_cast<uint8_t>(bar->blockColour), static_cast<uint8_t>(bar->blockColour >> 8),
                                 static_cast<uint8_t>(bar->blockColour >> 16)};
    // Multiplied by alpha once per paint, which saves BlockPainter_Column that work for every
    // pixel.
    for (int32_t b = 0; b < 3; b++)
        painter.colour[b] = Bitmap_Mul255(straight[b], painter.alpha);
    painter.colour[3] = painter.alpha;
    Bar_WalkColumns(inner.Width, pieces, BlockPainter_Column, &painter);
}

// ---- Properties ----

static int BitFieldBar_GetHandle(void *context, PropertyStruct *out)
{
    return Property_SetHandle(out, static_cast<BitFieldBarStruct *>(context)->bitField);
}

static int BitFieldBar_SetHandle(void *context, PropertyStruct *value)
{
    void *handle = nullptr;
    Property_GetHandle(value, &handle);
    // The pointer is stored unchecked and without a repaint; the next paint judges it, and the
    // next tick asks for one.
    static_cast<BitFieldBarStruct *>(context)->bitField = static_cast<BitFieldStruct *>(handle);
    return 1;
}

static int32_t BitFieldBar_Handle(BitFieldBarStruct *bar, int32_t code, va_list &args)
{
    // Creation replaces the bar argument with the new record, so the tag check has to wait until
    // after this branch.
    if (code == CONTROL_MESSAGECREATE) {
        bar = ControlKit_CreateRecord<BitFieldBarStruct>(args, BitFieldBarTag, OZUL_HERE);
        bar->borderColour = 0xFF808080u;
        bar->backgroundColour = 0xFFE6E6E6u;
        bar->blockColour = 0xFF3C3C3Cu;
        using B = BitFieldBarStruct;
        ControlStruct *control = bar->control;
        Control_AddProperty(control, "BorderColor", PROPERTY_TYPE_UINT32, Bar_GetField<B, &B::borderColour>, bar,
                            Bar_SetField<B, &B::borderColour>, bar, 1);
        Control_AddProperty(control, "BorderWidth", PROPERTY_TYPE_UINT32, Bar_GetField<B, &B::borderWidth>, bar,
                            Bar_SetField<B, &B::borderWidth>, bar, 1);
        Control_AddProperty(control, "BackgroundColor", PROPERTY_TYPE_UINT32, Bar_GetField<B, &B::backgroundColour>,
                            bar, Bar_SetField<B, &B::backgroundColour>, bar, 1);
        Control_AddProperty(control, "BlockColor", PROPERTY_TYPE_UINT32, Bar_GetField<B, &B::blockColour>, bar,
                            Bar_SetField<B, &B::blockColour>, bar, 1);
        Control_AddProperty(control, "BitFieldHandle", PROPERTY_TYPE_HANDLE, BitFieldBar_GetHandle, bar,
                            BitFieldBar_SetHandle, bar, 1);
        return 1;
    }
    OZUL_CHECK_OBJECT(bar, BitFieldBarTag);
    switch (code) {
    case CONTROL_MESSAGEDESTROY:
        ControlKit_FreeRecord(args, bar, OZUL_HERE);
        return 1;
    case CONTROL_MESSAGETICK:
        // Pieces can arrive without a call to this control, so each tick asks for a new paint,
        // changed or not.
        Control_Invalidate(bar->control, nullptr);
        return 1;
    case CONTROL_MESSAGEPAINT:
        BitFieldBar_Paint(bar, ControlArg_Pointer<CanvasStruct>(args));
        return 1;
    default:
        return 0;
    }
}

int32_t BitFieldBar_Callback(void *data, int32_t code, ...)
{
    va_list args;
    va_start(args, code);
    int32_t answer = BitFieldBar_Handle(static_cast<BitFieldBarStruct *>(data), code, args);
    va_end(args);
    return answer;
}

int BitFieldBar_Register(SkinStruct *skin)
{
    return Skin_RegisterControlType(skin, "BitFieldBar", BitFieldBar_Callback);
}
