// Fuzz target: bytes through the GIF reader, then every image's frame composed
// whole and frame by frame from the previous one, which must agree.
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "ui/bitmap.h"
#include "ui/gif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static GIFStruct *gif = [] {
        GIFStruct *created = nullptr;
        GIF_Create(&created);
        return created;
    }();
    static BitmapStruct *frame = [] {
        BitmapStruct *created = nullptr;
        Bitmap_Create(&created);
        return created;
    }();
    // Kept between images because each step draws on the picture the previous one left. It also
    // outlives the input, so the first image of a new file meets the last file's picture and must
    // still match.
    static BitmapStruct *running = [] {
        BitmapStruct *created = nullptr;
        Bitmap_Create(&created);
        return created;
    }();
    if (size > (1u << 20))
        return 0;
    static const uint8_t empty = 0;
    if (!GIF_Load(gif, size ? data : &empty, static_cast<int32_t>(size)))
        return 0;
    GIFMemberStruct *member = nullptr;
    while (GIF_GetNextMember(gif, member, &member)) {
        int32_t type = 0;
        GIF_GetMemberType(gif, member, &type);
        if (type != GIF_TYPEIMAGE)
            continue;
        int whole = GIF_RenderImage(gif, member, frame);
        int next = GIF_RenderNextImage(gif, member, running);
        // memcmp needs valid pointers even for zero bytes, so an empty frame is not compared.
        size_t bytes = size_t(frame->stride) * size_t(frame->height);
        if (whole != next || (bytes && std::memcmp(frame->pixels, running->pixels, bytes)))
            std::abort();
        // Both calls returned zero here, as they had to agree, so the remaining images, which may
        // build on this one, are not tried.
        if (!whole)
            break;
    }
    return 0;
}
