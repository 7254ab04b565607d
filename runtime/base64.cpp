// base64.cpp — Base64 encoding and decoding. Decoding reads outside text (resume
// files, server headers): nothing is written outside the output buffer whatever
// the text holds.
static const char OzulModulePath[] = ".\\base64";

#include "runtime/base64.h"

#include "runtime/ozul-core.h"

static const char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a character of the alphabet, -1 for '=', -2 for anything else.
static int Base64_Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return c == '=' ? -1 : -2;
}

int Base64_GetEncodedSize(int32_t *size, int32_t n)
{
    OZUL_CHECK_POINTER(size);
    *size = (n - n % 3 + 3) / 3 * 4;
    return 1;
}

int Base64_GetDecodedSize(int32_t n, int32_t *size)
{
    OZUL_CHECK_POINTER(size);
    *size = n / 4 * 3;
    return 1;
}

int Base64_Encode(const void *input, int32_t inputLength, char *output, int32_t outputSize, int32_t *written)
{
    OZUL_CHECK_POINTER(input);
    OZUL_CHECK_POINTER(output);
    OZUL_CHECK_POINTER(written);
    *written = 0;
    if (outputSize < 1)
        return 0;
    const auto *bytes = static_cast<const uint8_t *>(input);
    int32_t at = 0, count = 0, result = 1;
    for (;;) {
        const int32_t take = inputLength - at < 3 ? inputLength - at : 3;
        if (take <= 0)
            break;
        // A group and the terminator must fit before anything of the group is written.
        if (count + 4 >= outputSize) {
            result = 0;
            break;
        }
        const uint32_t bits = static_cast<uint32_t>(bytes[at]) << 16 |
                              (take > 1 ? static_cast<uint32_t>(bytes[at + 1]) << 8 : 0) |
                              (take > 2 ? static_cast<uint32_t>(bytes[at + 2]) : 0);
        output[count] = Base64Alphabet[bits >> 18];
        output[count + 1] = Base64Alphabet[(bits >> 12) & 63];
        output[count + 2] = take > 1 ? Base64Alphabet[(bits >> 6) & 63] : '=';
        output[count + 3] = take > 2 ? Base64Alphabet[bits & 63] : '=';
        count += 4;
        at += take;
        if (count >= outputSize - 4) {
            result = 0;
            break;
        }
        if (take < 3)
            break;
    }
    output[count] = 0;
    *written = count + 1;
    return result;
}

// Reads one group of four characters into three bytes. 1 for a full group, 2 for
// a group that ends in padding ("xx==" or "xxx="; *pads is 1 or 2), 0 for anything
// else (a character outside the alphabet, the text's end inside the group, or '='
// anywhere but at the group's end).
static int Base64_DecodeGroup(const char *text, uint8_t *bytes, int *pads)
{
    int values[4];
    *pads = 0;
    for (int k = 0; k < 4; k++) {
        if (text[k] == 0)
            return 0;
        values[k] = Base64_Value(text[k]);
        if (values[k] == -2 || (values[k] == -1 && k < 2))
            return 0;
        if (values[k] == -1) {
            values[k] = 0;
            (*pads)++;
        } else if (*pads > 0) {
            return 0;
        }
    }
    const uint32_t bits = static_cast<uint32_t>(values[0]) << 18 | static_cast<uint32_t>(values[1]) << 12 |
                          static_cast<uint32_t>(values[2]) << 6 | static_cast<uint32_t>(values[3]);
    bytes[0] = static_cast<uint8_t>(bits >> 16);
    bytes[1] = static_cast<uint8_t>(bits >> 8);
    bytes[2] = static_cast<uint8_t>(bits);
    return *pads > 0 ? 2 : 1;
}

int Base64_Decode(const char *text, int32_t outputSize, void *output, int32_t *decodedLength)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(output);
    OZUL_CHECK_POINTER(decodedLength);
    *decodedLength = 0;
    auto *out = static_cast<uint8_t *>(output);
    if (outputSize - 4 <= 0) {
        if (outputSize > 0)
            out[0] = 0;
        return 0;
    }
    // Invariant at the top of the loop: no padding seen yet, so position equals the
    // decoded length and position + 4 < outputSize.
    int32_t position = 0;
    for (;;) {
        if (*text == 0) {
            out[position] = 0;
            return 1;
        }
        uint8_t bytes[3];
        int pads = 0;
        const int group = Base64_DecodeGroup(text, bytes, &pads);
        if (group == 0) {
            out[position] = 0;
            return 0;
        }
        out[position] = bytes[0];
        out[position + 1] = bytes[1];
        out[position + 2] = bytes[2];
        position += 3;
        *decodedLength += 3 - pads;
        text += 4;
        if (*decodedLength >= outputSize - 4) {
            out[position] = 0;
            return 0;
        }
        // Padding closes the text: nothing may follow it.
        if (group == 2) {
            out[position] = 0;
            return *text == 0 ? 1 : 0;
        }
    }
}
