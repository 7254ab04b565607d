// Text lists over arbitrary text (skin lists, font metrics and IP filter lists come
// from outside): every line and field fits its output and is terminated, the walk
// ends, and rewinding gives the same lines again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/textlist.h"

static void TextListFuzz_Check(bool condition)
{
    if (!condition)
        std::abort();
}

// Reads every line and its fields; returns the lines seen.
static std::vector<std::string> TextListFuzz_Walk(TextListStruct *list, int32_t lineSize, int32_t fieldSize)
{
    const char guard = 0x5A;
    std::vector<std::string> lines;
    std::vector<char> line(static_cast<size_t>(lineSize) + 8, guard);
    std::vector<char> field(static_cast<size_t>(fieldSize) + 8, guard);
    while (TextList_NextLine(list, line.data(), lineSize)) {
        TextListFuzz_Check(lines.size() < 100000);
        size_t n = strnlen(line.data(), static_cast<size_t>(lineSize));
        TextListFuzz_Check(lineSize < 2 || n <= static_cast<size_t>(lineSize - 2));
        for (size_t k = static_cast<size_t>(lineSize); k < line.size(); k++)
            TextListFuzz_Check(line[k] == guard);
        lines.emplace_back(line.data(), n);
        int fields = 0;
        while (TextList_NextField(list, field.data(), fieldSize)) {
            TextListFuzz_Check(++fields < 100000);
            TextListFuzz_Check(strnlen(field.data(), static_cast<size_t>(fieldSize)) < static_cast<size_t>(fieldSize));
            for (size_t k = static_cast<size_t>(fieldSize); k < field.size(); k++)
                TextListFuzz_Check(field[k] == guard);
        }
    }
    return lines;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 65536)
        return 0;
    // The first two bytes pick the output sizes and the case mode.
    const int32_t lineSize = 1 + data[0] % 64;
    const int32_t fieldSize = 1 + data[1] % 32;
    TextListStruct *list = nullptr;
    TextList_Create(&list);
    if (data[0] & 0x80)
        TextList_SetKeepCase(list);
    TextList_LoadBuffer(list, static_cast<int32_t>(size - 2), reinterpret_cast<const char *>(data + 2));
    std::vector<std::string> first = TextListFuzz_Walk(list, lineSize, fieldSize);
    TextList_Rewind(list);
    TextListFuzz_Check(TextListFuzz_Walk(list, lineSize, fieldSize) == first);
    TextList_Destroy(&list);
    return 0;
}
