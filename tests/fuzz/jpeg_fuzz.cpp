// Fuzz target: bytes through the JPEG decoder, then the picture copied into a bitmap.
#include <cstdint>
#include <cstddef>

#include "ui/bitmap.h"
#include "ui/jpeg.h"
#include "tests/support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static JPEGStruct *jpeg = FuzzInput_Keep(JPEG_Create);
    static BitmapStruct *bitmap = FuzzInput_Keep(Bitmap_Create);
    if (size > (1u << 20))
        return 0;
    if (JPEG_Decode(jpeg, FuzzInput_Bytes(data, size), static_cast<int32_t>(size)))
        JPEG_CopyToBitmap(jpeg, bitmap);
    return 0;
}
