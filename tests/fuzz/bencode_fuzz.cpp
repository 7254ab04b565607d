// Fuzz target: bencoded input through the metainfo reader, then every reader of the
// tree and the writer. Any crash, leak, sanitizer report or fatal stop is a fault.
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/metafile.h"

static void BencodeFuzz_Walk(MetaFileStruct *meta, MetaFileMemberStruct *member, int32_t depth)
{
    for (; member; member = member->links.next) {
        int64_t number = 0;
        char text[16];
        char path[METAFILE_NAME_SIZE];
        MetaFile_GetInteger(member, &number);
        MetaFile_GetString(member, text);
        if (member->type == METAFILE_TYPE_LIST)
            MetaFile_GetPath(meta, member, path);
        if (depth < METAFILE_MAX_DEPTH)
            BencodeFuzz_Walk(meta, member->children.first, depth + 1);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static MetaFileStruct *meta = [] {
        MetaFileStruct *created = nullptr;
        MetaFile_Create(&created);
        return created;
    }();
    if (size > (1u << 20))
        return 0;
    // A copy of exactly the input (never a null buffer, even when empty): the reader
    // deciphers in place and must not read past the end.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size > 0 ? size : 1]);
    if (size > 0)
        memcpy(copy.get(), data, size);
    MetaFile_SetStrict(meta, size > 0 && (data[0] & 1));
    if (!MetaFile_LoadBuffer(meta, copy.get(), static_cast<uint32_t>(size)))
        return 0;
    MetaFileMemberStruct *root = nullptr, *found = nullptr;
    MetaFile_GetRoot(meta, &root);
    BencodeFuzz_Walk(meta, root, 0);
    MetaFile_Find(meta, nullptr, "info", 1, &found);
    MetaFile_Find(meta, nullptr, "a", METAFILE_ANY_DEPTH, &found);
    uint8_t buffer[METAFILE_WRITE_SIZE];
    int32_t length = 0;
    MetaFile_WriteBuffer(meta, buffer, &length);
    return 0;
}
