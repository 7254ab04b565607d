// Fuzz target: bytes through the icon reader, then every entry's picture built.
#include <cstdint>
#include <cstddef>

#include "ui/bitmap.h"
#include "ui/icon.h"
#include "tests/support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static BitmapStruct *bitmap = FuzzInput_Keep(Bitmap_Create);
    if (size > (1u << 20))
        return 0;
    IconStruct *icon = nullptr;
    Icon_Create(&icon);
    Icon_LoadBuffer(icon, FuzzInput_Bytes(data, size), static_cast<int32_t>(size));
    // Entries decoded before a failure stay and must be usable.
    IconEntryStruct *entry = nullptr;
    for (int more = Icon_GetFirstEntry(icon, &entry); more; more = Icon_GetNextEntry(icon, &entry))
        Icon_CreateImage(icon, entry, bitmap);
    Icon_Destroy(&icon);
    return 0;
}
