// Fuzz target: a glyph sheet and an ".info" text split from the input (the first two
// bytes give the sheet's length), loaded as a font, then every glyph looked up.
#include <cstdint>
#include <cstddef>
#include <string>

#include "ui/bmpfont.h"
#include "tests/support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static BitmapFontStruct *font = FuzzInput_Keep(BitmapFont_Create);
    if (size < 2 || size > (1u << 20))
        return 0;
    size_t sheetLength = std::min<size_t>(size - 2, size_t(data[0]) | size_t(data[1]) << 8);
    const uint8_t *sheet = data + 2;
    std::string info(reinterpret_cast<const char *>(sheet + sheetLength), size - 2 - sheetLength);
    if (!BitmapFont_Load(font, FuzzInput_Bytes(sheet, sheetLength), info.c_str(), static_cast<int32_t>(info.size()),
                         static_cast<int32_t>(sheetLength)))
        return 0;
    unsigned sum = 0;
    for (int32_t code = 0; code < BITMAPFONT_CODES; code++) {
        BitmapGlyphStruct *glyph = nullptr;
        if (BitmapFont_GetGlyph(font, code, &glyph))
            for (int32_t i = 0; i < glyph->width * glyph->height; i++)
                sum += glyph->coverage[i];
    }
    int32_t amount = 0;
    BitmapFont_GetKerning(font, 'A', 'V', &amount);
    return static_cast<int>(sum & 0);
}
