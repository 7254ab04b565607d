// bprogress.h — the Progress control type: a bar composed pixel by pixel from an
// Empty, a Full and an optional Edge image, where a grey Flow image says at which
// fill level each pixel turns full. UI thread only.
#pragma once

#include <cstdint>

#include "ui/rectangle.h"

struct BitmapStruct;
struct ControlStruct;
struct MaskedImageStruct;
struct SkinStruct;

extern const char ProgressTag[];

enum { PROGRESS_EMPTY = 0, PROGRESS_FULL = 1, PROGRESS_FLOW = 2, PROGRESS_EDGE = 3, PROGRESS_IMAGES = 4 };

// Invariant kept by the setters: minimum <= value <= maximum.
struct ProgressStruct {
    const char *tag;        // ProgressTag
    ControlStruct *control; // owner, not owned
    int32_t autoSize;
    uint8_t alphaWindow;    // level steps of the Full-to-Empty fade
    uint8_t edgeWidth;      // level steps of the Edge band
    uint8_t edgeWindow;     // level steps of the Edge-to-Full blends
    MaskedImageStruct *images[PROGRESS_IMAGES]; // owned
    BitmapStruct *bitmaps[PROGRESS_IMAGES];     // owned by the images; NULL when not loaded
    int32_t minimum, maximum, value;
    int32_t valid;          // Empty, Full and Flow loaded with one size
    int32_t edgeValid;      // and Edge too, of that size
    Rectangle imageRect;    // (0, 0) and the common size
};

int32_t Progress_Callback(void *data, int32_t code, ...);
// Registers the type "Progress" with the skin: the skin's answer.
int Progress_Register(SkinStruct *skin);

// The fill level 0..255 of value between minimum and maximum (rounded; 0 when value
// is the minimum, 255 when it is the maximum).
uint8_t Progress_Level(int32_t minimum, int32_t maximum, int32_t value);
