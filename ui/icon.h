// icon.h — Windows icon files (".ico") read from memory into a list of decoded
// images (palette indices, 24-bit or 32-bit pixels, each with its transparency
// mask), and one image turned into a bitmap the display layer installs as a
// window icon. UI thread only.
#pragma once

#include <cstdint>

struct BitmapStruct;

extern const char IconTag[];

constexpr int32_t ICON_SCRATCH_BYTES = 10240;

// One decoded image. Sizes are in pixels: a stored width or height byte of 0
// stands for 256. The depth is the bit count of the image's own header, which is
// what was decoded (the directory's count is often left 0).
struct IconEntryStruct {
    int32_t width, height, depth;
    int32_t directoryDepth; // the directory's bit count, as stored
    uint32_t offset, byteCount;
    uint8_t *pixels; // width x height, rows from the top: 1 byte (index) below 16 bits, 3 (B G R) at 24, 4 (B G R A) at 32
    uint8_t *mask;   // width x height bytes after the pixels, non-zero where transparent
    int32_t allocatedBytes;
    uint8_t palette[256 * 3]; // R, G, B
    int32_t paletteCount;
    IconEntryStruct *next;
};

struct IconStruct {
    const char *tag; // IconTag
    uint8_t *scratch;
    int32_t scratchSize;
    IconEntryStruct *first;
};

int Icon_Create(IconStruct **icon);
int Icon_Destroy(IconStruct **icon);
// Removes every entry. 1.
int Icon_Clear(IconStruct *icon);

// Decodes every image of the file, appending entries after those already held.
// 1 on success; 0 after one log line (entries appended so far stay; the caller
// discards the icon). A NULL buffer is fatal.
int Icon_LoadBuffer(IconStruct *icon, const void *buffer, int32_t size);

// 1 and the first entry, or 0 (NULL) for an empty list.
int Icon_GetFirstEntry(IconStruct *icon, IconEntryStruct **entry);
// Replaces *entry by the next one: 1, or 0 (NULL) at the end.
int Icon_GetNextEntry(IconStruct *icon, IconEntryStruct **entry);
int Icon_GetEntrySize(IconStruct *icon, IconEntryStruct *entry, int32_t *width, int32_t *height, int32_t *depth);

// Builds the entry's picture into the bitmap as straight-alpha B, G, R, A: masked
// pixels (0, 0, 0, 0); others the palette colour or the B, G, R bytes with alpha
// 255, or the four stored bytes at 32 bits. 1, or 0 for a depth it cannot show.
int Icon_CreateImage(IconStruct *icon, IconEntryStruct *entry, BitmapStruct *bitmap);
