// Fuzz target: {Name} expansion of outside text, with a provider whose values come
// from the input too (a value may hold braces of its own), in both origins.
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/ozul-str.h"

namespace {

struct ExpandFuzzValues {
    std::string value;
};

// Answers every name that starts with 'P' with the provider text from the input.
int ExpandFuzz_Provider(void *context, const char *name, char *value, int32_t size)
{
    if (name[0] != 'P')
        return 0;
    String_Copy(value, size, static_cast<ExpandFuzzValues *>(context)->value.c_str());
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 20000)
        return 0;
    // The input is "text \0 provider value"; the first byte picks the buffer size.
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t split = input.find('\0');
    ExpandFuzzValues values;
    std::string text = input.substr(0, split);
    if (split != std::string::npos)
        values.value = input.substr(split + 1);
    // The caller's buffer always holds its text: at least the text's length plus one.
    int32_t bufferSize = static_cast<int32_t>(text.size()) + 1 + (size > 0 ? data[0] * 40 : 0);
    std::string buffer(static_cast<size_t>(bufferSize), '\0');
    memcpy(buffer.data(), text.data(), text.size());
    int expanded =
        String_ExpandFlags(buffer.data(), bufferSize, &values, ExpandFuzz_Provider, size > 1 ? data[1] & 1 : 0);
    if (expanded && memchr(buffer.data(), 0, static_cast<size_t>(bufferSize)) == nullptr)
        __builtin_trap();
    return 0;
}
