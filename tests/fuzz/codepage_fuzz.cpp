// Fuzz target for the clipboard's text crossing: another program's UTF-8 into the
// 8-bit code page and back. Every result fits its buffer, the code page never needs
// more bytes than the UTF-8 it came from, and code-page text survives a round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/display.h"

static void CodePageFuzz_Check(bool ok)
{
    if (!ok)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    // Exactly the input's bytes, so reading one past them is caught.
    std::vector<char> input(data, data + size);
    static char empty[1];
    const char *text = size ? input.data() : empty;  // the texts are never NULL
    auto length = static_cast<int32_t>(size);
    std::vector<char> narrow(size + 1);
    int32_t n = Display_Utf8ToCodePage(text, length, narrow.data(), length + 1);
    CodePageFuzz_Check(n >= 0 && n <= length && narrow[static_cast<size_t>(n)] == 0);

    std::vector<char> wide(static_cast<size_t>(n) * 3 + 1);
    int32_t w = Display_CodePageToUtf8(narrow.data(), n, wide.data(), static_cast<int32_t>(wide.size()));
    CodePageFuzz_Check(w >= n);
    std::vector<char> again(static_cast<size_t>(w) + 1);
    int32_t m = Display_Utf8ToCodePage(wide.data(), w, again.data(), w + 1);
    CodePageFuzz_Check(m == n && memcmp(again.data(), narrow.data(), static_cast<size_t>(n)) == 0);

    // A buffer too small is refused, never overrun.
    if (n > 0) {
        std::vector<char> small(static_cast<size_t>(n));
        CodePageFuzz_Check(Display_Utf8ToCodePage(text, length, small.data(), n) == -1);
    }
    return 0;
}
