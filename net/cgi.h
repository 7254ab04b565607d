// net/cgi.h — URL decoding of text taken from URLs and headers. Any thread.
#pragma once

#include <cstdint>

inline constexpr int32_t CGI_DECODE_SIZE = 512;

// Decodes text into output (512 bytes): "%" and two hexadecimal digits become that
// byte, "+" a space, anything else (a "%" without two digits too) is copied. Stops
// when the text ends or less than 2 bytes of room are left; always terminated.
int CGI_Decode(char *output, const char *text);
