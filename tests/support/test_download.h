// A download whose content has a given geometry and no piece hashes, for tests of
// the picker, the block lists and the state machine; and bit fields from strings
// ("*" or '1' is a set bit, anything else a clear one).
#pragma once

#include <cstdint>
#include <string>

#include "base/base.h"
#include "base/content.h"
#include "runtime/bitfield.h"

struct TestDownload {
    BaseStruct *download = nullptr;
    ContentStruct *content = nullptr;

    TestDownload(int32_t pieceLength, int64_t totalSize)
    {
        Base_Create(&download);
        Base_GetContent(download, &content);
        Content_DisableHashCheck(content);
        Content_SetPieceLength(content, pieceLength);
        Content_SizePieces(content, totalSize);
    }
    ~TestDownload() { Base_Destroy(&download); }
    TestDownload(const TestDownload &) = delete;
    TestDownload &operator=(const TestDownload &) = delete;

    BitFieldStruct *Have()
    {
        BitFieldStruct *field = nullptr;
        Content_GetBitField(content, &field);
        return field;
    }
    BitFieldStruct *Wanted()
    {
        BitFieldStruct *field = nullptr;
        Content_GetRequestBitField(content, &field);
        return field;
    }
    BitFieldStruct *Checked()
    {
        BitFieldStruct *field = nullptr;
        Content_GetCheckedBitField(content, &field);
        return field;
    }
};

inline void TestBits_Fill(BitFieldStruct *field, const std::string &bits)
{
    BitField_SetSize(field, static_cast<int32_t>(bits.size()));
    BitField_ClearAll(field);
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i] == '*' || bits[i] == '1')
            BitField_Set(field, static_cast<int32_t>(i));
}

inline std::string TestBits_Text(BitFieldStruct *field)
{
    int32_t size = 0;
    BitField_GetSize(field, &size);
    std::string text;
    for (int32_t i = 0; i < size; i++)
        text += BitField_IsSet(field, i) ? '*' : '.';
    return text;
}
