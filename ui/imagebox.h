// imagebox.h — the ImageBox control type: one image of the skin shown at the
// control's top-left corner, optionally sizing the control to it. UI thread only.
#pragma once

#include <cstdint>

struct BitmapStruct;
struct ControlStruct;
struct MaskedImageStruct;
struct SkinStruct;

extern const char ImageBoxTag[];

struct ImageBoxStruct {
    const char *tag;          // ImageBoxTag
    ControlStruct *control;   // owner, not owned
    int32_t autoSize;         // AutoSize
    MaskedImageStruct *image; // Image (no mask), owned
    BitmapStruct *bitmap;     // the premultiplied picture, owned by image; NULL when none
};

int32_t ImageBox_Callback(void *data, int32_t code, ...);
// Registers the type "ImageBox" with the skin: the skin's answer.
int ImageBox_Register(SkinStruct *skin);
