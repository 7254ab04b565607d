// bitmap.h — the one in-memory image of the UI: decoded skin images, font sheets,
// animation frames, the cursor image. The bitmap owns its pixel buffer (tracked
// memory). Also the decoder of BMP files (file header and a 40-byte information
// header). UI thread only.
//
// Pixel layout, binding for everything that touches pixels: four bytes per pixel
// B, G, R, A; rows bottom-up, so the first row in memory is the bottom row. Pixel
// (x, y), y counted from the top, starts at pixels + (height - 1 - y) * stride + 4 * x.
// Decoders deliver straight alpha (opaque formats A = 255); Bitmap_PremultiplyAlpha
// turns a bitmap into the premultiplied form the canvas blends.
#pragma once

#include <cstdint>

// Every bitmap, decoded or sized, stays within these: each side at most
// BITMAP_MAX_SIDE and the pixel count at most BITMAP_MAX_PIXELS (so the buffer,
// 4 bytes a pixel, stays at 256 MiB). Decoders check their sizes against them
// (Bitmap_CheckSize) before allocating anything.
enum : int32_t {
    BITMAP_MAX_SIDE = 16384,
    BITMAP_MAX_PIXELS = 1 << 26,
};

extern const char BitmapTag[];

struct BitmapStruct {
    const char *tag;        // BitmapTag
    int32_t width;          // pixels per row, 0 when empty
    int32_t height;         // rows, 0 when empty
    int32_t stride;         // bytes per row, always 4 * width
    uint8_t *pixels;        // owned, or NULL
    int32_t allocatedBytes; // size of pixels (may exceed stride * height after a shrink)
};

// The byte product x * y / 255 rounded to the nearest integer, for bytes x and y:
// every premultiplication and blend of the UI uses it.
inline uint32_t Bitmap_Mul255(uint32_t x, uint32_t y)
{
    uint32_t t = x * y + 128;
    return (t + (t >> 8)) >> 8;
}

// 1 when a width x height image may exist (both non-negative, each side and the
// pixel count within the caps above); else 0 after one log line naming the size.
// Computed in 64 bits, so decoders can pass products of file fields unchecked.
int Bitmap_CheckSize(int64_t width, int64_t height);

int Bitmap_Create(BitmapStruct **handle);
// Clears *handle, frees the pixels and the bitmap. 1.
int Bitmap_Destroy(BitmapStruct **handle);
// Frees the pixels; the bitmap becomes empty. 1.
int Bitmap_Reset(BitmapStruct *bitmap);
int Bitmap_Cleanup(BitmapStruct *bitmap);
// Gives the bitmap a width x height zeroed (transparent black) picture. The same
// size zeroes the pixels; a size that fits the present buffer reuses it; a larger
// one allocates exactly 4 * width * height bytes; a 0 side keeps the buffer
// untouched. Negative sizes are fatal. 0 (bitmap unchanged) when the size is above
// the caps, after one log line; else 1. Callers treat 0 as a refusal.
int Bitmap_SetSize(BitmapStruct *bitmap, int32_t width, int32_t height);
// Zeroes the picture; nothing without pixels. 1.
int Bitmap_Clear(BitmapStruct *bitmap);
// Every pixel becomes (b, g, r, 255). 1.
int Bitmap_Fill(BitmapStruct *bitmap, uint8_t r, uint8_t g, uint8_t b);
// B, G and R become Bitmap_Mul255(channel, A); A stays. 1.
int Bitmap_PremultiplyAlpha(BitmapStruct *bitmap);
// *pixels the buffer (or NULL); 1 when it is non-NULL.
int Bitmap_GetPixels(BitmapStruct *bitmap, uint8_t **pixels);
// The address of pixel (x, y), y from the top: 1; 0 (out untouched) outside.
int Bitmap_GetPixelAddress(BitmapStruct *bitmap, int32_t x, int32_t y, uint8_t **address);
int Bitmap_GetStride(BitmapStruct *bitmap, int32_t *stride);
int Bitmap_GetSize(BitmapStruct *bitmap, int32_t *width, int32_t *height);
int Bitmap_GetInfo(BitmapStruct *bitmap, int32_t *width, int32_t *height, int32_t *stride, uint8_t **pixels);
// The BMP row size in bytes: ((bits * width + 31) / 32) * 4.
int64_t Bitmap_GetScanlineSize(int32_t bitsPerPixel, int32_t width);
// Decodes a whole BMP file held in buffer (size bytes) into the bitmap: 1; 0 when the
// data is refused, the bitmap keeping its previous picture. Writes no log line
// except for a size above the caps: callers name the file. NULL buffer is fatal.
int Bitmap_LoadBMP(BitmapStruct *bitmap, const void *buffer, int32_t size);
