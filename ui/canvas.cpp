// canvas.cpp — the drawing surface (canvas.h).
//
// Each operation first cuts its work down to one rectangle inside the visible area
// (in 64 bits, so positions plus the origin never wrap), then runs a row loop over
// raw pixels. Pixels are handled as 32-bit words 0xAARRGGBB (the buffer's B, G, R,
// A bytes read little-endian); the blend works on two channels per multiply.
#include "ui/canvas.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// ---- Pixel rows ---------------------------------------------------------------
// Each row helper has a portable path over 32-bit words and, where the processor
// offers SSE2 (every x86-64), the same arithmetic on four pixels at a time.
// Tests hold both to the blend written out byte by byte.

#if defined(__SSE2__)
// Four pixels of D + S - Mul255(alpha of S, D) per byte, 16-bit lanes (t <= 65153
// and t + (t >> 8) < 65536, as in Canvas_Over); a pixel whose source alpha is 0
// keeps its destination.
[[gnu::always_inline]] static inline __m128i Canvas_Over4(__m128i d, __m128i s)
{
    const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi16(128);
    __m128i a32 = _mm_srli_epi32(s, 24);
    __m128i a16 = _mm_or_si128(a32, _mm_slli_epi32(a32, 16));
    __m128i aLow = _mm_unpacklo_epi32(a16, a16), aHigh = _mm_unpackhi_epi32(a16, a16);
    // (t + (t >> 8)) >> 8 equals the high half of t * 257 for every t below 65536.
    const __m128i by257 = _mm_set1_epi16(257);
    __m128i tLow = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), aLow), half);
    __m128i tHigh = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), aHigh), half);
    tLow = _mm_mulhi_epu16(tLow, by257);
    tHigh = _mm_mulhi_epu16(tHigh, by257);
    // With alpha 0 the product is 0: dropping such a source pixel's colour bytes
    // leaves its destination as it was.
    __m128i visible = _mm_andnot_si128(_mm_cmpeq_epi32(a32, zero), s);
    return _mm_add_epi8(_mm_sub_epi8(d, _mm_packus_epi16(tLow, tHigh)), visible);
}
#endif

// count pixels of one opaque colour.
static void Canvas_SolidRow(uint8_t *p, uint32_t colour, int32_t count)
{
    int32_t i = 0;
#if defined(__SSE2__)
    const __m128i four = _mm_set1_epi32(static_cast<int32_t>(colour));
    for (; i + 4 <= count; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 4 * i), four);
#endif
    for (; i < count; i++)
        Canvas_Store(p + 4 * i, colour);
}

// One premultiplied colour (alpha 1 to 254) over count pixels.
static void Canvas_BlendRow(uint8_t *p, uint32_t colour, int32_t count)
{
    int32_t i = 0;
#if defined(__SSE2__)
    const __m128i four = _mm_set1_epi32(static_cast<int32_t>(colour));
    for (; i + 4 <= count; i += 4) {
        auto *at = reinterpret_cast<__m128i *>(p + 4 * i);
        _mm_storeu_si128(at, Canvas_Over4(_mm_loadu_si128(at), four));
    }
#endif
    for (; i < count; i++)
        Canvas_Store(p + 4 * i, Canvas_Over(Canvas_Load(p + 4 * i), colour));
}

// "Over" across one row of count pixels: transparent source pixels are skipped and
// opaque ones copied, four at a time where all four agree; the rest blended.
static void Canvas_OverRow(uint8_t *d, const uint8_t *s, int32_t count)
{
    int32_t i = 0;
#if defined(__SSE2__)
    const __m128i alphaBits = _mm_set1_epi32(static_cast<int32_t>(0xFF000000u));
    for (; i + 4 <= count; i += 4) {
        __m128i source = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 4 * i));
        __m128i alpha = _mm_and_si128(source, alphaBits);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, _mm_setzero_si128())) == 0xFFFF)
            continue;
        auto *at = reinterpret_cast<__m128i *>(d + 4 * i);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, alphaBits)) == 0xFFFF)
            _mm_storeu_si128(at, source);
        else
            _mm_storeu_si128(at, Canvas_Over4(_mm_loadu_si128(at), source));
    }
#endif
    for (; i < count; i++) {
        uint32_t source = Canvas_Load(s + 4 * i), a = source >> 24;
        if (a == 255)
            Canvas_Store(d + 4 * i, source);
        else if (a != 0)
            Canvas_Store(d + 4 * i, Canvas_Over(Canvas_Load(d + 4 * i), source));
    }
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
        if (a == 255)
            Canvas_SolidRow(p, source, area.Width);
        else
            Canvas_BlendRow(p, source, area.Width);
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

// The memory a block of rows spans in a canvas: from its bottom row's start to the
// end of its top row's part.
static void Canvas_Span(const CanvasStruct *canvas, int32_t x, int32_t y, int32_t width, int32_t height,
                        uintptr_t *from, uintptr_t *to)
{
    *from = reinterpret_cast<uintptr_t>(Canvas_Row(canvas, y + height - 1) + 4 * x);
    *to = reinterpret_cast<uintptr_t>(Canvas_Row(canvas, y) + 4 * x) + 4 * static_cast<uintptr_t>(width);
}

// The block dest (inside the destination's visible area) from the source block
// of the same size at (sourceX, sourceY) (inside the source buffer).
static void Canvas_BlitRows(CanvasStruct *dest, const Rectangle &block, const CanvasStruct *source,
                            int32_t sourceX, int32_t sourceY, int32_t blitFlag)
{
    const size_t rowBytes = 4 * static_cast<size_t>(block.Width);
    uintptr_t destFrom, destTo, sourceFrom, sourceTo;
    Canvas_Span(dest, block.X, block.Y, block.Width, block.Height, &destFrom, &destTo);
    Canvas_Span(source, sourceX, sourceY, block.Width, block.Height, &sourceFrom, &sourceTo);
    const bool separate = destTo <= sourceFrom || sourceTo <= destFrom;
    if (separate && blitFlag == CANVAS_BLIT_COPY && dest->scanline == static_cast<int32_t>(rowBytes) &&
        source->scanline == static_cast<int32_t>(rowBytes)) {
        // Whole rows of unpadded buffers: each block is one run of memory.
        std::memcpy(reinterpret_cast<void *>(destFrom), reinterpret_cast<const void *>(sourceFrom),
                    rowBytes * static_cast<size_t>(block.Height));
        return;
    }
    // Separate blocks are walked in memory order (bottom row first), which the
    // processor's prefetch follows best; a block onto itself goes top row first.
    for (int32_t k = 0; k < block.Height; k++) {
        int32_t row = separate ? block.Height - 1 - k : k;
        uint8_t *d = Canvas_Row(dest, block.Y + row) + 4 * block.X;
        const uint8_t *s = Canvas_Row(source, sourceY + row) + 4 * sourceX;
        if (blitFlag == CANVAS_BLIT_COPY)
            std::memmove(d, s, rowBytes);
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
