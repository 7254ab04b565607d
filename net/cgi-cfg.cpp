// net/cgi-cfg.cpp — list items and name/value pairs (see cgi-cfg.h).
static const char OzulModulePath[] = ".\\cgi-cfg";

#include "net/cgi-cfg.h"

#include <cstring>

#include "runtime/ozul-core.h"

// For the text "a,b",,c the output is a,b and *consumed is 7: five characters with the quotes,
// then two commas. Advancing text by *consumed walks the list. A text that starts with a comma
// gives an empty item and still returns 1.
int CGI_NextListItem(const char *text, char *output, int32_t *consumed)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(output);
    OZUL_CHECK_POINTER(consumed);
    *consumed = 0;
    output[0] = '\0';
    if (*text == '\0')
        return 0;
    const char *p = text;
    int32_t length = 0;
    int quoted = 0;
    for (; *p && (quoted || *p != ','); ++p) {
        if (*p == '"') {
            quoted = !quoted;
            continue;
        }
        // Tested before the write, so index 1023 stays free for the terminator. An overlong item
        // is refused, not cut, and *consumed stays 0.
        if (length >= CGI_ITEM_SIZE - 1) {
            output[0] = '\0';
            return 0;
        }
        output[length++] = *p;
    }
    output[length] = '\0';
    while (*p == ',')
        ++p;
    *consumed = static_cast<int32_t>(p - text);
    return 1;
}

static void CGI_CopyCut(char *to, int32_t size, const char *from, size_t length)
{
    if (length > static_cast<size_t>(size - 1))
        length = static_cast<size_t>(size - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

int CGI_SplitPair(const char *text, char *name, char *value, char separator)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(value);
    name[0] = '\0';
    value[0] = '\0';
    // strchr finds the terminator when asked for '\0', and mark + 1 would then lie past the text;
    // the separator test below rules that out.
    const char *mark = *text ? std::strchr(text, separator) : nullptr;
    if (!mark || separator == '\0')
        return 0;
    CGI_CopyCut(name, CGI_NAME_SIZE, text, static_cast<size_t>(mark - text));
    CGI_CopyCut(value, CGI_VALUE_SIZE, mark + 1, std::strlen(mark + 1));
    return 1;
}

int CGI_SplitPairTrim(const char *text, char *name, char *value, char separator)
{
    if (!CGI_SplitPair(text, name, value, separator))
        return 0;
    size_t skip = std::strspn(value, " \t+");
    // Source and target overlap, hence memmove; the + 1 takes the terminator along.
    std::memmove(value, value + skip, std::strlen(value + skip) + 1);
    return 1;
}
