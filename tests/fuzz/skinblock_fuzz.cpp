// Fuzz target: bytes as the options block at the end of a skin source, read as the
// application reads it (enciphered with the built-in key, then imported into the
// options store). Any crash, leak, sanitizer report or fatal stop is a fault.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/metafile.h"
#include "client/trntcnfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static MetaFileStruct *meta = [] {
        MetaFileStruct *created = nullptr;
        MetaFile_Create(&created);
        return created;
    }();
    static ConfigExStruct *store = [] {
        ConfigExStruct *created = nullptr;
        ConfigEx_Create(&created);
        return created;
    }();
    // The block is at most the last 10240 bytes of the file.
    if (size > 10240)
        return 0;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size > 0 ? size : 1]);
    if (size > 0)
        memcpy(copy.get(), data, size);
    ConfigEx_Reset(store);
    MetaFile_SetEnciphered(meta);
    if (MetaFile_LoadBuffer(meta, copy.get(), static_cast<uint32_t>(size)))
        ConfigEx_ImportDictionary(store, meta);
    char value[CONFIGEX_TEXT_SIZE];
    ConfigEx_Get(store, CONFIGEX_TYPE_TEXT, "Value", "Torrent", CONFIGEX_MASK_DOWNLOAD_SOURCE, value, sizeof value);
    return 0;
}
