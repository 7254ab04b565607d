// Fuzz target: bytes as a skin archive through the reader: every entry's information,
// the locate by name with either slash, and each entry extracted through the memory
// writer (plain and enciphered entries, the password field). Any crash, sanitizer
// report or fatal stop is a fault.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/skindl.h"
#include "unzipper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static UnzipperStruct *reader = [] {
        UnzipperStruct *created = nullptr;
        Unzipper_Create(&created);
        Unzipper_SetPasswordKey(created, SkinDownload_GetKeys()->archiveKey);
        return created;
    }();
    if (size == 0 || size > (1u << 20) || !Unzipper_OpenMemory(reader, data, static_cast<int64_t>(size)))
        return 0;
    // The skin sizes its buffer by the entry's size; a small cap keeps runs fast.
    static std::vector<uint8_t> buffer(1 << 16);
    int entries = 0;
    for (int more = Unzipper_GoToFirst(reader); more && entries < 64; more = Unzipper_GoToNext(reader), entries++) {
        uint64_t entrySize = 0;
        Unzipper_GetSize(reader, &entrySize);
        int32_t capacity = entrySize < buffer.size() ? static_cast<int32_t>(entrySize) : static_cast<int32_t>(buffer.size());
        SkinDownloadWriter writer = {buffer.data(), capacity, 0};
        Unzipper_SetCallback(reader, SkinDownload_WriteMemory, &writer);
        int success = 0;
        Unzipper_Extract(reader, &success);
    }
    Unzipper_Locate(reader, "Images\\Logo.bmp");
    Unzipper_Locate(reader, "main.lst");
    Unzipper_Close(reader);
    return 0;
}
