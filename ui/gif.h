// gif.h — GIF files (87a and 89a) read from memory into a list of members (images,
// comments, plain-text blocks, application blocks), and frames composed from the
// images into bitmaps. UI thread only.
#pragma once

#include <cstdint>

#include "runtime/linked.h"

struct BitmapStruct;

enum : int32_t {
    GIF_TYPEIMAGE = 1,
    GIF_TYPECOMMENT = 2,
    GIF_TYPETEXT = 3,
    GIF_TYPEAPPLICATION = 4,
};

// Bytes one file may make us hold: every image charges its index buffer (width x
// height bytes) and the frame an animation composes for it (4 bytes per screen
// pixel). Checked while parsing, before each buffer is allocated, so a small file
// of many tiny members naming a huge screen is refused instead of swallowing memory.
constexpr int64_t GIF_MEMORY_BUDGET = int64_t(1) << 29;

extern const char GIFTag[];
extern const char GIFMemberTag[];
extern const char GIFMemberListTag[];

struct GIFStruct;

struct GIFMemberStruct {
    const char *tag; // GIFMemberTag
    int32_t position; // 0 for the first member of the file
    int32_t type;     // GIF_TYPE*
    GIFStruct *owner;
    LinkedLinks<GIFMemberStruct> links;
    uint8_t *data; // concatenated sub-blocks of comment, text and application blocks
    int32_t dataSize;

    // Images (and the grid of a plain-text block).
    uint16_t left, top, width, height;
    int32_t interlaced;
    int32_t sorted;
    int32_t localColorTableSize; // entries, 0 when none
    uint8_t localColorTable[256 * 3];
    // From the graphic control extension before the member.
    int32_t transparentIndex; // -1 when none
    int32_t userInput;
    uint16_t delay; // 1/100 s
    int32_t disposal;
    uint8_t *pixels; // width x height indices, rows from the top

    // Plain text: the character grid (pixels stays NULL).
    uint16_t gridWidth, gridHeight;
    uint8_t cellWidth, cellHeight, foregroundIndex, backgroundIndex;

    // Application.
    uint8_t identifier[8];
    uint8_t authentication[3];
};

using GIFMemberList = LinkedList<LinkedBy<GIFMemberStruct, &GIFMemberStruct::links, GIFMemberListTag>>;

struct GIFStruct {
    const char *tag; // GIFTag
    int32_t verbose;
    uint16_t screenWidth, screenHeight;
    int32_t colorResolution;
    int32_t sortFlag;
    int32_t globalColorTableSize; // entries, 0 when none
    uint8_t globalColorTable[256 * 3];
    uint8_t backgroundIndex;
    uint8_t aspectRatio;
    GIFMemberList members; // file order; owned
};

// An empty GIF: screen 0 x 0, no tables, no members. Destroy removes every member.
int GIF_Create(GIFStruct **gif);
int GIF_Destroy(GIFStruct **gif);

// Removes the previous members, then parses the buffer. 1 on success; 0 after one
// log line on refusal, with nothing of the file kept. A NULL buffer is fatal.
int GIF_Load(GIFStruct *gif, const void *buffer, int32_t size);

int GIF_GetScreenSize(GIFStruct *gif, int32_t *width, int32_t *height);
// 1 and the first member, or 0 (NULL) when there is none.
int GIF_GetFirstMember(GIFStruct *gif, GIFMemberStruct **member);
// NULL gives the first member, otherwise the one after member; 1 when there is one.
int GIF_GetNextMember(GIFStruct *gif, GIFMemberStruct *member, GIFMemberStruct **next);
int GIF_GetMemberType(GIFStruct *gif, GIFMemberStruct *member, int32_t *type);
// Delay in 1/100 s of an image or plain-text member; other types are fatal.
int GIF_GetDelay(GIFStruct *gif, GIFMemberStruct *member, int32_t *delay);

// Composes the frame that ends with image into the bitmap (sized to the screen):
// the background, then images 0 to this one drawn over each other. 1, or 0 after a
// log line when the composition met bad data (what was drawn stays). A member that
// is not an image is fatal.
int GIF_RenderImage(GIFStruct *gif, GIFMemberStruct *image, BitmapStruct *bitmap);
// The same into a caller's 32-bit buffer of the screen's size (B, G, R, A; rows
// bottom-up, stride bytes apart), without sizing anything.
int GIF_RenderImageToPixels(GIFStruct *gif, GIFMemberStruct *image, uint8_t *pixels, int32_t stride);

// Animation frames one after the other: frame i is frame i - 1 with image i drawn
// over it (nothing is disposed), so drawing only image over the previous frame,
// held in bitmap, gives the same pixels as GIF_RenderImage. The first image (or a
// bitmap not of the screen's size) is composed whole. 1, or 0 after a log line when
// the image met bad data; later frames then must not be drawn from this one.
int GIF_RenderNextImage(GIFStruct *gif, GIFMemberStruct *image, BitmapStruct *bitmap);

int GIF_SetVerbose(GIFStruct *gif, int32_t verbose);
