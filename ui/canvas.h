// canvas.h — the drawing surface of the UI. A canvas is laid over a 32-bit buffer
// it does not own (a window's bitmap, or for a moment a bitmap's pixels) and
// carries a drawing origin, a clip rectangle and the colour table of text drawing.
// Every write blends premultiplied pixels with Bitmap_Mul255, so the buffer stays
// premultiplied (no colour byte above its alpha byte). UI thread only.
//
// The buffer has the bitmap's layout (bitmap.h): B, G, R, A per pixel, rows
// bottom-up; buffer coordinates count y from the top. The visible area is the clip
// intersected with the buffer; nothing is ever written outside it. Colours given
// to the canvas are 0xAARRGGBB with straight alpha. Positions plus the origin are
// summed in 64 bits, so no script-set position can wrap around.
//
// Which coordinates the origin moves: FillRect's rectangle, the destination point
// of Blit, Copy and DrawBitmap (the source canvas's own origin moves the source
// point), GetPixelAddress's point. DrawBorder takes buffer coordinates; the clip is
// always in buffer coordinates; Clear works on the visible area.
//
// Drawing never fails: what lies outside the visible area is skipped. NULL or
// foreign canvases, negative sizes, a scanline below 4 * width and an unknown blit
// flag are fatal. Drawing allocates nothing.
#pragma once

#include <cstdint>

#include "ui/rectangle.h"

struct BitmapStruct;

extern const char CanvasTag[];

enum { CANVAS_BLIT_COPY = 0, CANVAS_BLIT_OVER = 1 };

struct CanvasStruct {
    const char *tag;             // CanvasTag
    uint8_t *pixels;             // not owned; NULL when no buffer is attached
    int32_t originX, originY;    // added to the coordinates of the origin-relative operations
    int32_t width, height;       // buffer size in pixels
    int32_t scanline;            // bytes per row, at least 4 * width
    Rectangle clip;              // buffer coordinates
    uint8_t textColors[256][4];  // premultiplied B, G, R, A for each text coverage value
};

int Canvas_Create(CanvasStruct **handle);
// Clears *handle and frees the canvas (never its buffer). 1.
int Canvas_Destroy(CanvasStruct **handle);
// Lays the canvas over pixels (width x height, scanline bytes a row); the clip
// becomes the whole buffer. A NULL buffer or a zero side leaves the canvas empty
// (every drawing call then does nothing). The origin stays. 1.
int Canvas_SetBuffer(CanvasStruct *canvas, uint8_t *pixels, int32_t width, int32_t height, int32_t scanline);
int Canvas_GetBuffer(CanvasStruct *canvas, uint8_t **pixels, int32_t *width, int32_t *height, int32_t *scanline);
int Canvas_GetScanline(CanvasStruct *canvas, int32_t *scanline);
int Canvas_SetOrigin(CanvasStruct *canvas, int32_t x, int32_t y);
int Canvas_GetOrigin(CanvasStruct *canvas, int32_t *x, int32_t *y);
// Stored and returned as given, not intersected with anything. 1.
int Canvas_SetClip(CanvasStruct *canvas, const Rectangle *clip);
int Canvas_GetClip(CanvasStruct *canvas, Rectangle *clip);
// The clip intersected with the buffer; 1 when it is non-empty.
int Canvas_GetVisibleRect(CanvasStruct *canvas, Rectangle *visible);
// The address of pixel (x, y) plus the origin: 1; 0 (out untouched) outside the
// buffer (the clip is not consulted).
int Canvas_GetPixelAddress(CanvasStruct *canvas, int32_t x, int32_t y, uint8_t **address);
// Every byte of the visible area becomes 0 (transparent black). 1.
int Canvas_Clear(CanvasStruct *canvas);
// Blends colour over the rectangle moved by the origin (NULL: the whole visible
// area), within the visible area. Alpha 0 writes nothing; alpha 255 writes the
// opaque colour; otherwise each byte D becomes D - Mul255(D, a) + the premultiplied
// colour's byte. 1.
int Canvas_FillRect(CanvasStruct *canvas, const Rectangle *rectangle, uint32_t colour);
// A frame borderWidth wide along the inside of rectangle (buffer coordinates),
// blended like FillRect; nothing for a width of 0 or less. 1.
int Canvas_DrawBorder(CanvasStruct *canvas, const Rectangle *rectangle, uint32_t colour, int32_t borderWidth);
// Copies (CANVAS_BLIT_COPY) or blends premultiplied "over" (CANVAS_BLIT_OVER) the
// width x height block at the source point onto the destination point. The block
// is clipped to the source buffer (not its clip), then to the destination's
// visible area, both corners moving together. "Over": source alpha 0 leaves the
// destination, 255 replaces it, otherwise D + S - Mul255(source alpha, D) per byte
// (modulo 256). 1.
int Canvas_Blit(CanvasStruct *dest, CanvasStruct *source, int32_t destX, int32_t destY, int32_t sourceX,
                int32_t sourceY, int32_t width, int32_t height, int32_t blitFlag);
// Canvas_Blit with CANVAS_BLIT_COPY. 1.
int Canvas_Copy(CanvasStruct *dest, CanvasStruct *source, int32_t destX, int32_t destY, int32_t sourceX,
                int32_t sourceY, int32_t width, int32_t height);
// Blends a premultiplied bitmap (or its part sourceRect, bitmap coordinates, y from
// the top; NULL: all of it) "over" the canvas with its top-left at (x, y) plus the
// origin. 1.
int Canvas_DrawBitmap(CanvasStruct *canvas, BitmapStruct *bitmap, int32_t x, int32_t y, const Rectangle *sourceRect);

// Internal, for the canvas's own drawing operations: blends colour over area (buffer
// coordinates) cut to the visible area, by the FillRect rule. 1.
int Canvas_FillArea(CanvasStruct *canvas, const Rectangle *area, uint32_t colour);
