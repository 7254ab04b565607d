// maskedimage.h — a control's picture: a skin image file (".jpg", ".gif" or
// ".bmp", by its name's ending) and an optional mask file whose grey level becomes
// the picture's opacity, loaded into one bitmap prepared for the canvas. UI thread
// only.
#pragma once

#include <cstdint>

struct BitmapStruct;
struct ControlStruct;
struct PropertyStruct;
struct SkinStruct;

extern const char MaskedImageTag[];

enum : int32_t {
    MASKEDIMAGE_NOMASK = 0x01,             // the mask name is not used
    MASKEDIMAGE_LUMINANCETOALPHA = 0x02,   // then each alpha is scaled by its own grey level
    MASKEDIMAGE_PREMULTIPLY = 0x04,        // last, premultiplied for drawing
};

struct MaskedImageStruct {
    const char *tag;      // MaskedImageTag
    char *imageName;      // managed string, empty when none
    char *maskName;       // managed string, empty when none
    BitmapStruct *bitmap; // the loaded picture, owned; NULL when none
};

int MaskedImage_Create(MaskedImageStruct **image);
int MaskedImage_Destroy(MaskedImageStruct **image);
// The property handlers: store a string value (nothing is loaded), or hand the
// name out as a string value. 1; 0 when the value is not a string.
int MaskedImage_SetImageName(MaskedImageStruct *image, PropertyStruct *value);
int MaskedImage_SetMaskName(MaskedImageStruct *image, PropertyStruct *value);
int MaskedImage_GetImageName(MaskedImageStruct *image, PropertyStruct *value);
int MaskedImage_GetMaskName(MaskedImageStruct *image, PropertyStruct *value);
int MaskedImage_GetImageNamePtr(MaskedImageStruct *image, const char **name);
int MaskedImage_GetBitmap(MaskedImageStruct *image, BitmapStruct **bitmap);

// Loads the picture from the skin of control's manager and prepares it by the
// MASKEDIMAGE_* flags: 1 and *bitmap (kept in the object); 0 and NULL, after the
// log lines, when a file fails or the mask's size differs. An empty image name is 0
// without a line.
int MaskedImage_Load(MaskedImageStruct *image, ControlStruct *control, int32_t flags, BitmapStruct **bitmap);
// The same, reading the files through skin directly.
int MaskedImage_LoadFromSkin(MaskedImageStruct *image, SkinStruct *skin, int32_t flags, BitmapStruct **bitmap);
// One skin file decoded into a new bitmap in *bitmap: 1; 0 with *bitmap NULL after
// the file's lines and "Failed to load (%s)\n".
int MaskedImage_LoadFile(SkinStruct *skin, const char *fileName, BitmapStruct **bitmap);
// Picture alpha becomes mul255(mul255(grey of mask, mask alpha), picture alpha). 0
// (nothing changed) when the sizes differ; 1.
int MaskedImage_ApplyMask(BitmapStruct *picture, BitmapStruct *mask);
// Every alpha becomes mul255(grey level, alpha). 1.
int MaskedImage_LuminanceToAlpha(BitmapStruct *bitmap);
