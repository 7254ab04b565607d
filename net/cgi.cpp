// net/cgi.cpp — URL decoding (see cgi.h).
static const char OzulModulePath[] = ".\\cgi";

#include "net/cgi.h"

#include "runtime/ozul-core.h"

static int CGI_HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int CGI_Decode(char *output, const char *text)
{
    OZUL_CHECK_POINTER(output);
    OZUL_CHECK_POINTER(text);
    int32_t written = 0;
    while (*text && CGI_DECODE_SIZE - written >= 2) {
        int high = -1, low = -1;
        // text[1] is read only when it is not the end, so text[2] stays inside the text.
        if (text[0] == '%' && (high = CGI_HexValue(text[1])) >= 0 && (low = CGI_HexValue(text[2])) >= 0) {
            output[written++] = static_cast<char>(high * 16 + low);
            text += 3;
            continue;
        }
        output[written++] = *text == '+' ? ' ' : *text;
        ++text;
    }
    output[written] = '\0';
    return 1;
}
