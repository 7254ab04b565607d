// canvas.cpp — the drawing surface (canvas.h).
//
// Each operation first cuts its work down to one rectangle inside the visible area
// (in 64 bits, so positions plus the origin never wrap), then runs a row loop over
// raw pixels. Pixels are handled as 32-bit words 0xAARRGGBB (the buffer's B, G, R,
// A bytes read little-endian); the blend works on two channels per multiply.
#include "ui/canvas.h"

#include <algorithm>
#include <cstring>

#include "runtime/ozul-core.h"
#include "ui/bitmap.h"

static const char OzulModulePath[] = ".\\canvas";

const char CanvasTag[] = "CanvasStruct:.\\canvas";

static void Canvas_Check(CanvasStruct *canvas)
{
    OZUL_CHECK_OBJECT(canvas, CanvasTag);
}

int Canvas_Create(CanvasStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *canvas = static_cast<CanvasStruct *>(Memory_Alloc(sizeof(CanvasStruct), OZUL_HERE));
    canvas->tag = CanvasTag;
    *handle = canvas;
    return 1;
}

int Canvas_Destroy(CanvasStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    CanvasStruct *canvas = *handle;
    *handle = nullptr;
    Canvas_Check(canvas);
    canvas->tag = nullptr;
    Memory_Free(canvas, sizeof(CanvasStruct), OZUL_HERE);
    return 1;
}

int Canvas_SetBuffer(CanvasStruct *canvas, uint8_t *pixels, int32_t width, int32_t height, int32_t scanline)
{
    Canvas_Check(canvas);
    if (width < 0)
        OZUL_FATAL("Assertion failed (Width >= 0)\nInvalid width (%d)", width);
    if (height < 0)
        OZUL_FATAL("Assertion failed (Height >= 0)\nInvalid height (%d)", height);
    if (int64_t{scanline} < int64_t{4} * width)
        OZUL_FATAL("Assertion failed (Scanline >= 4 * Width)\nInvalid scanline (%d), width (%d)\n", scanline, width);
    if (pixels && width != 0 && height != 0) {
        canvas->pixels = pixels;
        canvas->width = width;
        canvas->height = height;
        canvas->scanline = scanline;
        canvas->clip = {0, 0, width, height};
    } else {
        canvas->pixels = nullptr;
        canvas->width = canvas->height = canvas->scanline = 0;
        canvas->clip = {0, 0, 0, 0};
    }
    return 1;
}

int Canvas_GetBuffer(CanvasStruct *canvas, uint8_t **pixels, int32_t *width, int32_t *height, int32_t *scanline)
{
    Canvas_Check(canvas);
    OZUL_CHECK_POINTER(pixels);
    OZUL_CHECK_POINTER(width);
    OZUL_CHECK_POINTER(height);
    OZUL_CHECK_POINTER(scanline);
    *pixels = canvas->pixels;
    *width = canvas->width;
    *height = canvas->height;
    *scanline = canvas->scanline;
    return 1;
}

int Canvas_GetScanline(CanvasStruct *canvas, int32_t *scanline)
{
    Canvas_Check(canvas);
    OZUL_CHECK_POINTER(scanline);
    *scanline = canvas->scanline;
    return 1;
}

int Canvas_SetOrigin(CanvasStruct *canvas, int32_t x, int32_t y)
{
    Canvas_Check(canvas);
    canvas->originX = x;
    canvas->originY = y;
    return 1;
}

int Canvas_GetOrigin(CanvasStruct *canvas, int32_t *x, int32_t *y)
{
    Canvas_Check(canvas);
    OZUL_CHECK_POINTER(x);
    OZUL_CHECK_POINTER(y);
    *x = canvas->originX;
    *y = canvas->originY;
    return 1;
}

int Canvas_SetClip(CanvasStruct *canvas, const Rectangle *clip)
{
    Canvas_Check(canvas);
    OZUL_CHECK_POINTER(clip);
    canvas->clip = *clip;
    return 1;
}

int Canvas_GetClip(CanvasStruct *canvas, Rectangle *clip)
{
    Canvas_Check(canvas);
    OZUL_CHECK_POINTER(clip);
    *clip = canvas->clip;
    return 1;
}

// The clip within the buffer; false when nothing is visible.
static bool Canvas_Visible(const CanvasStruct *canvas, Rectangle *visible)
{
    Rectangle buffer{0, 0, canvas->width, canvas->height};
    return Rectangle_Intersect(&canvas->clip, &buffer, visible);
}

int Canvas_GetVisibleRect(CanvasStruct *canvas, Rectangle *visible)
{
    Canvas_Check(canvas);
    OZUL_CHECK_POINTER(visible);
    return Canvas_Visible(canvas, visible);
}

// The block (x, y, width, height), in 64 bits, cut to area; false when empty.
static bool Canvas_Cut(int64_t x, int64_t y, int64_t width, int64_t height, const Rectangle &area, Rectangle *out)
{
    int64_t left = std::max<int64_t>(x, area.X), top = std::max<int64_t>(y, area.Y);
    int64_t right = std::min<int64_t>(x + width, int64_t{area.X} + area.Width);
    int64_t bottom = std::min<int64_t>(y + height, int64_t{area.Y} + area.Height);
    if (right <= left || bottom <= top)
        return false;
    *out = {static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
            static_cast<int32_t>(bottom - top)};
    return true;
}

static uint8_t *Canvas_Row(const CanvasStruct *canvas, int32_t y)
{
    return canvas->pixels + static_cast<ptrdiff_t>(canvas->height - 1 - y) * canvas->scanline;
}

int Canvas_GetPixelAddress(CanvasStruct *canvas, int32_t x, int32_t y, uint8_t **address)
{
    Canvas_Check(canvas);
    OZUL_CHECK_POINTER(address);
    int64_t bx = int64_t{x} + canvas->originX, by = int64_t{y} + canvas->originY;
    if (bx < 0 || by < 0 || bx >= canvas->width || by >= canvas->height)
        return 0;
    *address = Canvas_Row(canvas, static_cast<int32_t>(by)) + 4 * bx;
    return 1;
}

// ---- Pixel arithmetic ---------------------------------------------------------

static uint32_t Canvas_Load(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

static void Canvas_Store(uint8_t *p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}

// Byte-wise x + y modulo 256, no carry between bytes.
static uint32_t Canvas_AddBytes(uint32_t x, uint32_t y)
{
    return ((x & 0x7F7F7F7Fu) + (y & 0x7F7F7F7Fu)) ^ ((x ^ y) & 0x80808080u);
}

// D + S - Mul255(alpha of S, D) in every byte. Two channels share one multiply:
// each 16-bit lane holds t = channel * a + 128 <= 65153, and t + (t >> 8) stays
// below 65536, so the lanes never carry into each other and each lane gives
// exactly Bitmap_Mul255. Mul255(a, d) <= d, so the subtraction never borrows.
static uint32_t Canvas_Over(uint32_t d, uint32_t s)
{
    uint32_t a = s >> 24;
    uint32_t rb = (d & 0x00FF00FFu) * a + 0x00800080u;
    rb = ((rb + ((rb >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
    uint32_t ag = ((d >> 8) & 0x00FF00FFu) * a + 0x00800080u;
    ag = (ag + ((ag >> 8) & 0x00FF00FFu)) & 0xFF00FF00u;
    return Canvas_AddBytes(d - (rb | ag), s);
}

// ---- Row loops ----------------------------------------------------------------

static void Canvas_ZeroRows(CanvasStruct *canvas, const Rectangle &area)
{
    for (int32_t y = area.Y; y < area.Y + area.Height; y++)
        std::memset(Canvas_Row(canvas, y) + 4 * area.X, 0, 4 * static_cast<size_t>(area.Width));
}

// The fill rule over area (inside the visible area).
static void Canvas_FillKernel(CanvasStruct *canvas, const Rectangle &area, uint32_t colour)
{
    uint32_t a = colour >> 24;
    if (a == 0)
        return;
    uint32_t source = a << 24 | Bitmap_Mul255((colour >> 16) & 255, a) << 16 |
                      Bitmap_Mul255((colour >> 8) & 255, a) << 8 | Bitmap_Mul255(colour & 255, a);
    for (int32_t y = area.Y; y < area.Y + area.Height; y++) {
        uint8_t *p = Canvas_Row(canvas, y) + 4 * area.X;
        if (a == 255) {
            for (int32_t x = 0; x < area.Width; x++, p += 4)
                Canvas_Store(p, source);
        } else {
            for (int32_t x = 0; x < area.Width; x++, p += 4)
                Canvas_Store(p, Canvas_Over(Canvas_Load(p), source));
        }
    }
}

// A block fill in buffer coordinates (64-bit, any size) cut to the visible area.
static void Canvas_FillBlock(CanvasStruct *canvas, int64_t x, int64_t y, int64_t width, int64_t height,
                             uint32_t colour)
{
    Rectangle visible{}, area{};
    if (Canvas_Visible(canvas, &visible) && Canvas_Cut(x, y, width, height, visible, &area))
        Canvas_FillKernel(canvas, area, colour);
}

// The frame as up to four disjoint bands (top, bottom, left, right), so no pixel is
// blended twice.
static void Canvas_BorderKernel(CanvasStruct *canvas, const Rectangle &r, uint32_t colour, int64_t border)
{
    int64_t x = r.X, y = r.Y, w = r.Width, h = r.Height;
    int64_t topRows = std::min(border, h), bottomStart = std::max(h - border, topRows);
    int64_t leftColumns = std::min(border, w), rightStart = std::max(w - border, leftColumns);
    Canvas_FillBlock(canvas, x, y, w, topRows, colour);
    Canvas_FillBlock(canvas, x, y + bottomStart, w, h - bottomStart, colour);
    Canvas_FillBlock(canvas, x, y + topRows, leftColumns, bottomStart - topRows, colour);
    Canvas_FillBlock(canvas, x + rightStart, y + topRows, w - rightStart, bottomStart - topRows, colour);
}

// "Over" across one row of count pixels: runs of transparent source pixels are
// skipped, runs of opaque ones copied whole, the rest blended.
static void Canvas_OverRow(uint8_t *d, const uint8_t *s, int32_t count)
{
    int32_t i = 0;
    while (i < count) {
        uint32_t a = s[4 * i + 3];
        if (a == 0) {
            for (i++; i < count && s[4 * i + 3] == 0; i++) {
            }
        } else if (a == 255) {
            int32_t j = i + 1;
            for (; j < count && s[4 * j + 3] == 255; j++) {
            }
            std::memcpy(d + 4 * i, s + 4 * i, 4 * static_cast<size_t>(j - i));
            i = j;
        } else {
            Canvas_Store(d + 4 * i, Canvas_Over(Canvas_Load(d + 4 * i), Canvas_Load(s + 4 * i)));
            i++;
        }
    }
}

// The block dest (inside the destination's visible area) from the source block
// of the same size at (sourceX, sourceY) (inside the source buffer), top row first.
static void Canvas_BlitRows(CanvasStruct *dest, const Rectangle &block, const CanvasStruct *source,
                            int32_t sourceX, int32_t sourceY, int32_t blitFlag)
{
    for (int32_t row = 0; row < block.Height; row++) {
        uint8_t *d = Canvas_Row(dest, block.Y + row) + 4 * block.X;
        const uint8_t *s = Canvas_Row(source, sourceY + row) + 4 * sourceX;
        if (blitFlag == CANVAS_BLIT_COPY)
            std::memmove(d, s, 4 * static_cast<size_t>(block.Width));
        else
            Canvas_OverRow(d, s, block.Width);
    }
}

// ---- Drawing operations -------------------------------------------------------

int Canvas_Clear(CanvasStruct *canvas)
{
    Canvas_Check(canvas);
    Rectangle visible{};
    if (Canvas_Visible(canvas, &visible))
        Canvas_ZeroRows(canvas, visible);
    return 1;
}

int Canvas_FillArea(CanvasStruct *canvas, const Rectangle *area, uint32_t colour)
{
    Canvas_Check(canvas);
    Rectangle_IsEmpty(area); // NULL and negative sizes are fatal
    Canvas_FillBlock(canvas, area->X, area->Y, area->Width, area->Height, colour);
    return 1;
}

int Canvas_FillRect(CanvasStruct *canvas, const Rectangle *rectangle, uint32_t colour)
{
    Canvas_Check(canvas);
    if (!rectangle) {
        Rectangle visible{};
        if (Canvas_Visible(canvas, &visible))
            Canvas_FillKernel(canvas, visible, colour);
        return 1;
    }
    Rectangle_IsEmpty(rectangle);
    Canvas_FillBlock(canvas, int64_t{rectangle->X} + canvas->originX, int64_t{rectangle->Y} + canvas->originY,
                     rectangle->Width, rectangle->Height, colour);
    return 1;
}

int Canvas_DrawBorder(CanvasStruct *canvas, const Rectangle *rectangle, uint32_t colour, int32_t borderWidth)
{
    Canvas_Check(canvas);
    Rectangle_IsEmpty(rectangle);
    if (borderWidth > 0)
        Canvas_BorderKernel(canvas, *rectangle, colour, borderWidth);
    return 1;
}

int Canvas_Blit(CanvasStruct *dest, CanvasStruct *source, int32_t destX, int32_t destY, int32_t sourceX,
                int32_t sourceY, int32_t width, int32_t height, int32_t blitFlag)
{
    Canvas_Check(dest);
    Canvas_Check(source);
    if (blitFlag != CANVAS_BLIT_COPY && blitFlag != CANVAS_BLIT_OVER)
        OZUL_FATAL("Invalid blit flag %d\n", blitFlag);
    if (width < 0)
        OZUL_FATAL("Assertion failed (Width >= 0)\nInvalid width (%d)", width);
    if (height < 0)
        OZUL_FATAL("Assertion failed (Height >= 0)\nInvalid height (%d)", height);
    int64_t dx = int64_t{destX} + dest->originX, dy = int64_t{destY} + dest->originY;
    int64_t sx = int64_t{sourceX} + source->originX, sy = int64_t{sourceY} + source->originY;
    Rectangle sourceBuffer{0, 0, source->width, source->height}, inSource{}, visible{}, block{};
    if (!Canvas_Cut(sx, sy, width, height, sourceBuffer, &inSource))
        return 1;
    // The destination block moves with the source corner, then is cut again.
    int64_t blockX = dx + (inSource.X - sx), blockY = dy + (inSource.Y - sy);
    if (!Canvas_Visible(dest, &visible) ||
        !Canvas_Cut(blockX, blockY, inSource.Width, inSource.Height, visible, &block))
        return 1;
    int32_t fromX = static_cast<int32_t>(inSource.X + (block.X - blockX));
    int32_t fromY = static_cast<int32_t>(inSource.Y + (block.Y - blockY));
    Canvas_BlitRows(dest, block, source, fromX, fromY, blitFlag);
    return 1;
}

int Canvas_Copy(CanvasStruct *dest, CanvasStruct *source, int32_t destX, int32_t destY, int32_t sourceX,
                int32_t sourceY, int32_t width, int32_t height)
{
    return Canvas_Blit(dest, source, destX, destY, sourceX, sourceY, width, height, CANVAS_BLIT_COPY);
}

int Canvas_DrawBitmap(CanvasStruct *canvas, BitmapStruct *bitmap, int32_t x, int32_t y, const Rectangle *sourceRect)
{
    Canvas_Check(canvas);
    int32_t width = 0, height = 0, stride = 0;
    uint8_t *pixels = nullptr;
    Bitmap_GetInfo(bitmap, &width, &height, &stride, &pixels);
    CanvasStruct wrapper{};
    wrapper.tag = CanvasTag;
    Canvas_SetBuffer(&wrapper, pixels, width, height, stride);
    Rectangle part = sourceRect ? *sourceRect : Rectangle{0, 0, width, height};
    return Canvas_Blit(canvas, &wrapper, x, y, part.X, part.Y, part.Width, part.Height, CANVAS_BLIT_OVER);
}
