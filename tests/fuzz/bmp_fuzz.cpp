// Fuzz target: BMP files through the decoder into a bitmap that already holds a
// picture. A refused file leaves that picture exactly as it was; a decoded one
// stays within the size caps and owns exactly its pixels.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ui/bitmap.h"

static void BmpFuzz_Check(bool condition)
{
    if (!condition)
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    // Pictures up to 65536 pixels: larger ones take the same paths, only with
    // allocations that slow the search down a hundredfold.
    if (size >= 26) {
        auto field = [&](size_t at) {
            return static_cast<int64_t>(static_cast<int32_t>(data[at] | data[at + 1] << 8 | data[at + 2] << 16 |
                                                             static_cast<uint32_t>(data[at + 3]) << 24));
        };
        int64_t pixels = field(18) * field(22);
        if (pixels > (1 << 16) || pixels < -(1 << 16))
            return 0;
    }
    // An exact-size copy, so a read past the end meets the sanitizer.
    std::vector<uint8_t> file(data, data + size);
    uint8_t none = 0;
    BitmapStruct *bitmap = nullptr;
    Bitmap_Create(&bitmap);
    Bitmap_SetSize(bitmap, 3, 2);
    Bitmap_Fill(bitmap, 1, 2, 3);
    if (Bitmap_LoadBMP(bitmap, file.empty() ? &none : file.data(), static_cast<int32_t>(size))) {
        BmpFuzz_Check(Bitmap_CheckSize(bitmap->width, bitmap->height));
        BmpFuzz_Check(bitmap->stride == 4 * bitmap->width);
        if (bitmap->width && bitmap->height)
            BmpFuzz_Check(bitmap->allocatedBytes == bitmap->stride * bitmap->height);
        Bitmap_PremultiplyAlpha(bitmap);
    } else {
        BmpFuzz_Check(bitmap->width == 3 && bitmap->height == 2);
        for (int i = 0; i < 24; i += 4)
            BmpFuzz_Check(bitmap->pixels[i] == 3 && bitmap->pixels[i + 1] == 2 && bitmap->pixels[i + 2] == 1 &&
                          bitmap->pixels[i + 3] == 255);
    }
    Bitmap_Destroy(&bitmap);
    return 0;
}
