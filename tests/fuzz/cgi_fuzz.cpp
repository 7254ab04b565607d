// CGI text from servers: URL decoding, list items and name/value pairs.
#include <cstdint>
#include <cstring>
#include <string>

#include "net/cgi-cfg.h"
#include "net/cgi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 10000)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    // Assigning from c_str() drops everything from the first zero byte on, since the parsers see
    // only a C string.
    text = text.c_str();
    char decoded[CGI_DECODE_SIZE];
    CGI_Decode(decoded, text.c_str());
    if (std::strlen(decoded) >= CGI_DECODE_SIZE)
        __builtin_trap();
    char item[CGI_ITEM_SIZE], name[CGI_NAME_SIZE], value[CGI_VALUE_SIZE];
    const char *cursor = text.c_str();
    int32_t consumed = 0;
    while (CGI_NextListItem(cursor, item, &consumed)) {
        // Each item must consume at least one character, or the loop would never end, and no more
        // than remains, or the cursor would pass the terminator.
        if (consumed <= 0 || static_cast<size_t>(consumed) > std::strlen(cursor))
            __builtin_trap();
        CGI_SplitPairTrim(item, name, value, '=');
        cursor += consumed;
    }
    CGI_SplitPair(text.c_str(), name, value, ':');
    return 0;
}
