// Fuzz target: bytes through the GIF reader, then every image's frame composed
// whole and frame by frame from the previous one, which must agree.
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "ui/bitmap.h"
#include "ui/gif.h"
#include "tests/support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static GIFStruct *gif = FuzzInput_Keep(GIF_Create);
    static BitmapStruct *frame = FuzzInput_Keep(Bitmap_Create);
    static BitmapStruct *running = FuzzInput_Keep(Bitmap_Create);
    if (size > (1u << 20))
        return 0;
    if (!GIF_Load(gif, FuzzInput_Bytes(data, size), static_cast<int32_t>(size)))
        return 0;
    GIFMemberStruct *member = nullptr;
    while (GIF_GetNextMember(gif, member, &member)) {
        int32_t type = 0;
        GIF_GetMemberType(gif, member, &type);
        if (type != GIF_TYPEIMAGE)
            continue;
        int whole = GIF_RenderImage(gif, member, frame);
        int next = GIF_RenderNextImage(gif, member, running);
        size_t bytes = size_t(frame->stride) * size_t(frame->height);
        if (whole != next || (bytes && std::memcmp(frame->pixels, running->pixels, bytes)))
            std::abort();
        if (!whole)
            break;
    }
    return 0;
}
