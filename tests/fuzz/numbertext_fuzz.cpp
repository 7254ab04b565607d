// Number texts from outside (option values, headers, gateway descriptions):
// every parser must refuse or accept without overflow, overrun or abort, and the
// integer parsers must agree with a plain reference where they accept.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/ozul-str.h"

static void NumberText_CheckInteger(const std::string &text)
{
    int64_t value = 0;
    if (String_ToInt64(text.c_str(), &value) != 1)
        return;
    // An accepted text without a hexadecimal prefix reads back the same way
    // through the C library (which would report overflow through errno).
    const char *p = text.c_str();
    if (*p == '+' || *p == '-')
        p++;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        return;
    if (*p == 0)
        return;
    char *end = nullptr;
    long long reference = std::strtoll(text.c_str(), &end, 10);
    if (*end != 0 || reference != value)
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str(); // up to the first terminator, as a text from outside arrives

    NumberText_CheckInteger(text);
    uint64_t u = 0;
    String_ToUInt64(text.c_str(), &u);
    double d = 0;
    String_ToDouble(text.c_str(), &d);
    String_AtoI64(text.c_str());
    String_AtoI(text.c_str());
    String_AtoF(text.c_str());
    uint8_t address[4];
    String_ParseIPv4(text.c_str(), address);
    int flag = 0;
    String_ToBool(text.c_str(), 0, &flag);

    uint8_t bytes[16];
    int32_t count = 0;
    String_HexToBytes(bytes, static_cast<int32_t>(text.size()), text.c_str(), sizeof bytes, &count);
    if (count < 0 || count > static_cast<int32_t>(sizeof bytes))
        std::abort();
    char hex[40];
    if (String_BytesToHex(bytes, hex, count, sizeof hex) != 1)
        std::abort();

    // outside text against a pattern and as a pattern
    String_WildcardMatchNoCase(text.c_str(), "*.torrent");
    size_t half = text.size() / 2;
    std::string pattern = text.substr(0, half), subject = text.substr(half);
    String_WildcardMatch(subject.c_str(), pattern.c_str());
    return 0;
}
