// Fuzz target for the text routines that read outside text: UTF-8 decoding,
// character references, path normalisation and command-line tokens.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/ozul-strw.h"
#include "runtime/winfw.h"

static void TextFuzz_Check(bool ok)
{
    if (!ok)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 4096)
        return 0;
    // The counted conversion gets exactly the input's bytes, so reading one past
    // them is caught.
    std::vector<char> exact(data, data + size);
    char16_t wide[64];
    String_Utf8ToWideN(wide, 64, exact.data(), static_cast<int32_t>(size) - 1);
    TextFuzz_Check(String_WideLength(wide) < 64);

    std::vector<char> text(data, data + size);
    text.push_back(0);
    String_Utf8ToWide(text.data(), wide, 64);
    char narrow[200];
    String_WideToUtf8(narrow, wide, sizeof narrow);
    TextFuzz_Check(strlen(narrow) < sizeof narrow);

    char decoded[64];
    String_DecodeCharRefs(text.data(), decoded, sizeof decoded);
    TextFuzz_Check(strlen(decoded) < sizeof decoded);

    std::vector<char> path(text);
    path.push_back(0); // the one byte of room a trailing separator may take
    Path_Normalize(path.data(), data[0] & 1);
    TextFuzz_Check(strlen(path.data()) <= strlen(text.data()) + 1);
    TextFuzz_Check(strchr(path.data(), '/') == nullptr);
    char name[PATH_SIZE];
    Path_GetFileName(name, text.data(), 1);

    int32_t count = 0;
    CommandLine_CountTokens(text.data(), &count);
    TextFuzz_Check(count >= 1);
    char token[COMMAND_LINE_TOKEN_SIZE];
    for (int32_t n = 0; n < count && n < 64; n++)
        TextFuzz_Check(CommandLine_GetArgument(text.data(), n, token) == 1);
    TextFuzz_Check(CommandLine_GetArgument(text.data(), count, token) == 0);
    CommandLine_HasSwitch(text.data(), "debug");
    CommandLine_GetSwitchValue(text.data(), token);
    uint32_t crc = 0;
    TextFuzz_Check(Crc32_String(text.data(), 0, &crc) == static_cast<int32_t>(strlen(text.data())));
    return 0;
}
