// Fuzz target: bencoded metainfo through the whole content load (keys, URL lists,
// file list, piece sizing). A load either succeeds with a consistent geometry (piece
// count, hash table, bit fields and sizes agree) or fails with its alert; a crash,
// sanitizer report or fatal stop is a fault.
#include <cstdint>
#include <cstdlib>

#include "base/base.h"
#include "base/content.h"
#include "runtime/bitfield.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > (1u << 16))
        return 0;
    BaseStruct *base = nullptr;
    Base_Create(&base);
    ContentStruct *content = nullptr;
    Base_GetContent(base, &content);
    Content_SetSourceBuffer(content, data, static_cast<int32_t>(size));
    if (Content_Load(content)) {
        int32_t count = 0, length = 0, bits = 0;
        uint64_t total = 0;
        Content_GetPieceCount(content, &count);
        Content_GetPieceLength(content, &length);
        Content_GetTotalSize(content, &total);
        BitFieldStruct *have = nullptr;
        Content_GetBitField(content, &have);
        BitField_GetSize(have, &bits);
        if (length < 1 || length > CONTENT_MAX_PIECE_LENGTH || bits != count ||
            content->pieceHashLength != count * CONTENT_HASH_SIZE ||
            static_cast<uint64_t>(count) != (total + static_cast<uint64_t>(length) - 1) / static_cast<uint64_t>(length))
            abort();
        int64_t left = 0;
        Content_GetBytesLeft(content, &left);
        if (left < 0 || static_cast<uint64_t>(left) != total)
            abort();
    }
    Base_Destroy(&base);
    return 0;
}
