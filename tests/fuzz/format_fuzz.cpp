// The formatting engine with conversions, flags, widths, precisions, values and
// buffer sizes chosen by the input: no overrun, always terminated within the
// buffer, the counting mode agreeing with the full text, and a cut keeping
// size - 1 characters.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/ozul-str.h"

namespace {

// Reads the input front to back and yields zeros once it runs out, so a round begun on the last
// byte still gets a complete spec, buffer size and value. Each round of the fuzz loop draws from
// it in a fixed order: spec, buffer size, value, conversion. Check then formats that value into a
// large buffer and a small one and compares the two.
struct FuzzInput {
    const uint8_t *data;
    size_t size;
    uint8_t Byte()
    {
        if (size == 0)
            return 0;
        size--;
        return *data++;
    }
    uint64_t Word()
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++)
            v = (v << 8) | Byte();
        return v;
    }
};

// Flags in the dialect's order, each present or not, then a width and precision.
std::string FormatSpec(FuzzInput &in)
{
    // One bit per flag, then one each for width and precision, which draw another byte only when
    // present. A choice of 34 followed by 45 gives "%-5": bits 2 and 32 are set, and 45 % 40 is 5.
    uint8_t choice = in.Byte();
    std::string spec = "%";
    if (choice & 1)
        spec += '#';
    if (choice & 2)
        spec += '-';
    if (choice & 4)
        spec += '+';
    if (choice & 8)
        spec += '\'';
    if (choice & 16)
        spec += '0';
    if (choice & 32)
        spec += std::to_string(in.Byte() % 40);
    if (choice & 64)
        spec += "." + std::to_string(in.Byte() % 14);
    return spec;
}

template <typename... A>
void Check(const std::string &format, int32_t size, A... args)
{
    char full[2048];
    int n = String_Format(full, sizeof full, format.c_str(), args...);
    if (n < 0 || n >= static_cast<int>(sizeof full) || full[n] != 0)
        std::abort();
    if (String_FormatLength(format.c_str(), args...) != n)
        std::abort();
    // Eight guard bytes stand before the output and eight behind it; with the largest size, 40,
    // the last one checked is index 55 of 64.
    char small[64];
    std::memset(small, 0x5A, sizeof small);
    int m = String_Format(small + 8, size, format.c_str(), args...);
    // The result leaves out the terminator, so a cut keeps size - 1 characters: a 12-character
    // text in 5 bytes returns 4 and ends at small[12].
    int expected = n < size ? n : size - 1;
    if (m != expected || small[8 + m] != 0 || std::memcmp(small + 8, full, static_cast<size_t>(m)) != 0)
        std::abort();
    for (int i = 0; i < 8; i++)
        if (small[i] != 0x5A || small[8 + size + i] != 0x5A)
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in{data, size};
    static const uint8_t bytes[16] = {0, 1, 127, 128, 200, 255, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    static const char16_t wide[] = u"wide\u00ff\u0100text";
    while (in.size > 0) {
        std::string spec = FormatSpec(in);
        int32_t bufferSize = 1 + in.Byte() % 40;
        uint64_t word = in.Word();
        std::string tail = "|tail\t.";
        switch (in.Byte() % 14) {
        case 0:
            Check(spec + "d" + tail, bufferSize, static_cast<int32_t>(word));
            break;
        case 1:
            Check(spec + "u" + tail, bufferSize, static_cast<uint32_t>(word));
            break;
        case 2:
            Check(spec + "x" + tail, bufferSize, static_cast<uint32_t>(word));
            break;
        case 3:
            Check(spec + "I64d" + tail, bufferSize, static_cast<int64_t>(word));
            break;
        case 4:
            Check(spec + "I64X" + tail, bufferSize, word);
            break;
        case 5: {
            double number;
            // Any bit pattern can arrive here, infinities and NaNs included.
            std::memcpy(&number, &word, sizeof number);
            Check(spec + "f" + tail, bufferSize, number);
            break;
        }
        case 6:
            Check(spec + "s" + tail, bufferSize, "some text");
            break;
        case 7:
            Check(spec + "c" + tail, bufferSize, static_cast<int>(word & 0x7F));
            break;
        case 8:
            Check(spec + "p" + tail, bufferSize, reinterpret_cast<const void *>(static_cast<uintptr_t>(word)));
            break;
        case 9:
            // The start is at most 11, so the four address bytes end at index 14 of 16 at the
            // latest.
            Check(spec + "ipv4" + tail, bufferSize, bytes + (word % 12));
            break;
        case 10:
            // The count is 0 to 16, within the array; the drawn spec is not part of this format.
            Check(std::string("%*hex") + tail, bufferSize, static_cast<int>(word % 17), bytes);
            break;
        case 11:
            Check(spec + "unicode" + tail, bufferSize, wide);
            break;
        case 12:
            Check(spec + "a" + tail, bufferSize, static_cast<uint32_t>(word));
            break;
        default:
            Check(spec + "b" + tail, bufferSize, static_cast<uint32_t>(word));
            break;
        }
    }
    return 0;
}
