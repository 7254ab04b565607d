// base64.h — Base64 text (RFC 4648 alphabet, '=' padding): the bit field and info
// hash of resume files and HTTP Basic credentials. Free functions, any thread.
// Callers size buffers as the matching Get...Size result plus 10 bytes.
#pragma once

#include <cstdint>

// *size = 4 * (n / 3 + 1): room for the characters of n bytes (one spare group). 1.
int Base64_GetEncodedSize(int32_t *size, int32_t n);
// *size = (n / 4) * 3: the bytes that n characters can carry at most. 1.
int Base64_GetDecodedSize(int32_t n, int32_t *size);
// Encodes input[0..inputLength-1] into output, zero-terminated; *written is the
// character count plus one for the terminator. 1 when complete; 0 when output is
// too small (what fitted stays there, zero-terminated).
int Base64_Encode(const void *input, int32_t inputLength, char *output, int32_t outputSize, int32_t *written);
// Decodes the zero-terminated text into output, which is zero-terminated after the
// decoded bytes; *decodedLength counts the bytes the text carries. '=' is taken only
// as padding in the last group ("xx==" or "xxx="), which must end the text.
// 1 when the whole text decoded; 0 for a character outside the alphabet, a text that
// ends inside a group, misplaced padding, or an output too small.
int Base64_Decode(const char *text, int32_t outputSize, void *output, int32_t *decodedLength);
