// Fuzz target: bytes through the JPEG decoder, then the picture copied into a bitmap.
#include <cstdint>
#include <cstddef>

#include "ui/bitmap.h"
#include "ui/jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static JPEGStruct *jpeg = [] {
        JPEGStruct *created = nullptr;
        JPEG_Create(&created);
        return created;
    }();
    static BitmapStruct *bitmap = [] {
        BitmapStruct *created = nullptr;
        Bitmap_Create(&created);
        return created;
    }();
    if (size > (1u << 20))
        return 0;
    static const uint8_t empty = 0;
    if (JPEG_Decode(jpeg, size ? data : &empty, static_cast<int32_t>(size)))
        JPEG_CopyToBitmap(jpeg, bitmap);
    return 0;
}
