// Base64_Decode over arbitrary text and output sizes: nothing is written past the
// output, the decoded length stays within it, and a text that decodes whole
// encodes back to a text that decodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/base64.h"

static void Base64Fuzz_Check(bool condition)
{
    if (!condition)
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    // The first byte picks the output size: tight ones as often as roomy ones.
    const int32_t outputSize = data[0] < 128 ? data[0] % 24 : static_cast<int32_t>(size) + 16;
    std::vector<char> text(data + 1, data + size);
    text.push_back(0);
    const uint8_t guard = 0xA5;
    std::vector<uint8_t> output(static_cast<size_t>(outputSize) + 32, guard);
    int32_t length = -1;
    const int result = Base64_Decode(text.data(), outputSize, output.data(), &length);
    for (size_t k = static_cast<size_t>(outputSize); k < output.size(); k++)
        Base64Fuzz_Check(output[k] == guard);
    Base64Fuzz_Check(length >= 0 && (length <= outputSize || outputSize <= 0));
    if (result != 1)
        return 0;

    int32_t encodedSize = 0;
    Base64_GetEncodedSize(&encodedSize, length);
    std::vector<char> encoded(static_cast<size_t>(encodedSize) + 10);
    int32_t written = 0;
    Base64Fuzz_Check(Base64_Encode(output.data(), length, encoded.data(), static_cast<int32_t>(encoded.size()),
                                   &written) == 1);
    std::vector<uint8_t> again(static_cast<size_t>(outputSize) + 32, guard);
    int32_t againLength = -1;
    Base64Fuzz_Check(Base64_Decode(encoded.data(), static_cast<int32_t>(again.size()), again.data(), &againLength) == 1);
    Base64Fuzz_Check(againLength == length && std::memcmp(again.data(), output.data(), static_cast<size_t>(length)) == 0);
    return 0;
}
