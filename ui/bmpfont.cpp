// bmpfont.cpp — bitmap font loading and look-ups, and the per-name font cache
// (bmpfont.h).
#include "ui/bmpfont.h"

#include <cstring>

#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/pool.h"
#include "runtime/textlist.h"
#include "ui/bitmap.h"

// Turns a BMP glyph sheet and its text of integers into a font that keeps one coverage byte per
// pixel, and shares loaded fonts by name. A load runs in a fixed order: decode the sheet, read the
// header, the glyph lines, then the kerning lines, and only then convert the glyph pixels to
// coverage. Until that last step the glyphs point into the temporary sheet, so the sheet must
// outlive it. A failed step returns 0 and the font is emptied. The cache wraps this with reference
// counts: it keeps one reference to each font it lists and adds one for each successful request.
static const char OzulModulePath[] = ".\\bmpfont";

const char BitmapFontTag[] = "BitmapFontStruct:.\\bmpfont";
const char BitmapFontCacheTag[] = "BitmapFontCacheStruct:.\\bmpfont";

static void BitmapFont_Check(BitmapFontStruct *font)
{
    OZUL_CHECK_OBJECT(font, BitmapFontTag);
}

// ---- Life ---------------------------------------------------------------------------------

int BitmapFont_Create(BitmapFontStruct **font)
{
    // Fields not set below, such as the glyph table and the coverage pointer, are later tested for
    // null by Reset and the look-ups, so this relies on the allocation arriving zeroed.
    OZUL_CHECK_POINTER(font);
    auto *created = static_cast<BitmapFontStruct *>(Memory_Alloc(sizeof(BitmapFontStruct), OZUL_HERE));
    created->tag = BitmapFontTag;
    // The creator holds the first reference. BitmapFontCache_Get lets that one become the cache's
    // own.
    created->references = 1;
    Pool_Create(&created->glyphPool, OZUL_HERE);
    Pool_SetMemberSize(created->glyphPool, sizeof(BitmapGlyphStruct));
    Pool_SetChunkCount(created->glyphPool, 64);
    *font = created;
    return 1;
}

// Empties the font but keeps its tag, pool and reference count, so holders keep a valid object
// that can be loaded again. It also has to cope with a half-loaded font, which is why each part is
// tested before it is freed.
int BitmapFont_Reset(BitmapFontStruct *font)
{
    BitmapFont_Check(font);
    for (BitmapGlyphStruct *&glyph : font->glyphs)
        if (glyph) {
            // Only the glyph record goes back to the pool. Its coverage pointer is not followed,
            // since it points into the shared coverage block or, after a failed load, into a sheet
            // that is already destroyed.
            void *member = glyph;
            Pool_Free(font->glyphPool, &member, sizeof(BitmapGlyphStruct), OZUL_HERE);
            glyph = nullptr;
        }
    if (font->coverage)
        Memory_Free(font->coverage, font->coverageSize, OZUL_HERE);
    // The byte size is worked out again from the pair count, so the count must match the
    // allocation until this call and may be zeroed only after it.
    if (font->kerningPairs)
        Memory_Free(font->kerningPairs, font->kerningPairCount * int32_t(sizeof(BitmapKerningPairStruct)), OZUL_HERE);
    font->coverage = nullptr;
    font->coverageSize = 0;
    font->kerningPairs = nullptr;
    font->kerningPairCount = 0;
    font->ascent = font->descent = font->averageCharWidth = 0;
    return 1;
}

int BitmapFont_Destroy(BitmapFontStruct **font)
{
    OZUL_CHECK_POINTER(font);
    BitmapFontStruct *victim = *font;
    BitmapFont_Check(victim);
    *font = nullptr;
    // Reset returns glyphs to the pool, so it has to run before the pool is destroyed.
    BitmapFont_Reset(victim);
    Pool_Destroy(&victim->glyphPool);
    victim->tag = nullptr;
    Memory_Free(victim, sizeof(BitmapFontStruct), OZUL_HERE);
    return 1;
}

int BitmapFont_AddRef(BitmapFontStruct *font)
{
    BitmapFont_Check(font);
    font->references++;
    return 1;
}

// Drops one reference. The caller's pointer is cleared on both paths, here when holders remain and
// in BitmapFont_Destroy when the count reaches 0, so a caller cannot go on using a reference it
// gave up.
int BitmapFont_Release(BitmapFontStruct **font)
{
    OZUL_CHECK_POINTER(font);
    BitmapFont_Check(*font);
    if (--(*font)->references > 0) {
        *font = nullptr;
        return 1;
    }
    return BitmapFont_Destroy(font);
}

// ---- The ".info" text ---------------------------------------------------------------------

// Reads count integers separated by one or more spaces, with nothing after the last.
static int BitmapFont_ParseLine(const char *line, int32_t count, int32_t *values)
{
    const char *p = line;
    // The syntax is strict: "12 -3" with count 2 gives 12 and -3, while a leading space, a tab, a
    // plus sign, a trailing space or a third number makes the line fail. Values before the faulty
    // one have already been written, so callers must ignore the array on 0.
    for (int32_t i = 0; i < count; i++) {
        if (i > 0) {
            if (*p != ' ')
                return 0;
            while (*p == ' ')
                p++;
        }
        int negative = 0;
        if (*p == '-') {
            negative = 1;
            p++;
        }
        if (*p < '0' || *p > '9')
            return 0;
        int64_t value = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            value = value * 10 + (*p - '0');
            // Checked after each digit, so the 64-bit value cannot overflow however long the
            // number is. Adding negative allows one more on the minus side: -2147483648 parses,
            // 2147483648 does not.
            if (value > int64_t(INT32_MAX) + negative)
                return 0;
        }
        values[i] = static_cast<int32_t>(negative ? -value : value);
    }
    return *p == 0;
}

// Non-blank lines left in the list from its read position (bounds the pair count
// before anything is allocated for the pairs).
static int64_t BitmapFont_LinesLeft(TextListStruct *list)
{
    int64_t lines = 0;
    const char *p = list->readPosition;
    if (!p)
        return 0;
    // A line counts once, at its first byte above a space. "65 66 -1", an empty line and "66 65 2"
    // give 2, and a CR LF pair merely ends the line twice.
    int inLine = 0;
    for (; p < list->end; p++) {
        char c = *p;
        if (c == '\r' || c == '\n') {
            inLine = 0;
        } else if (!inLine && static_cast<unsigned char>(c) > 0x20) {
            inLine = 1;
            lines++;
        }
    }
    return lines;
}

namespace {
enum { BITMAPFONT_LINE_SIZE = 256 };

// A borrowed view of the decoded sheet, usable only while the bitmap that owns the pixels exists.
struct BitmapFontSheet {
    const uint8_t *pixels;
    int32_t width, height, stride;
};
} // namespace

// Reads five integers: ascent, descent, average width, glyph count and pair count. "12 3 7 95 0"
// describes 95 glyphs and no kerning. The font and the two counts are written only after all five
// pass.
static int BitmapFont_ReadHeader(BitmapFontStruct *font, TextListStruct *list, int32_t *charCount, int32_t *pairCount)
{
    char line[BITMAPFONT_LINE_SIZE];
    int32_t v[5];
    if (!TextList_NextLine(list, line, sizeof(line))) {
        Debug_Log("Failed to read header from INFO file (%s)\n", "");
        return 0;
    }
    if (!BitmapFont_ParseLine(line, 5, v)) {
        Debug_Log("Failed to parse header line from INFO file (%s)\n", "");
        return 0;
    }
    if (v[0] <= 0) {
        Debug_Log("Invalid bitmap font ascent (%d)\n", v[0]);
        return 0;
    }
    if (v[1] <= 0) {
        Debug_Log("Invalid bitmap font descent (%d)\n", v[1]);
        return 0;
    }
    if (v[2] <= 0) {
        Debug_Log("Invalid bitmap font average character width (%d)\n", v[2]);
        return 0;
    }
    // Codes may not repeat, so a count above the size of the code table could not be satisfied.
    if (v[3] <= 0 || v[3] > BITMAPFONT_CODES) {
        Debug_Log("Invalid bitmap font character count (%d)\n", v[3]);
        return 0;
    }
    if (v[4] < 0) {
        Debug_Log("Invalid bitmap kerning pair count (%d)\n", v[4]);
        return 0;
    }
    font->ascent = v[0];
    font->descent = v[1];
    font->averageCharWidth = v[2];
    *charCount = v[3];
    *pairCount = v[4];
    return 1;
}

static int BitmapFont_ReadGlyphs(BitmapFontStruct *font, TextListStruct *list, int32_t charCount,
                                 const BitmapFontSheet &sheet, int64_t *coverageTotal)
{
    char line[BITMAPFONT_LINE_SIZE];
    int32_t v[9];
    for (int32_t i = 0; i < charCount; i++) {
        const int32_t lineNumber = i + 2;
        if (!TextList_NextLine(list, line, sizeof(line))) {
            Debug_Log("Failed to read glyph info from INFO file (%s)\n", "");
            return 0;
        }
        if (!BitmapFont_ParseLine(line, 9, v)) {
            Debug_Log("Failed to parse char line from INFO file (%s)\n", "");
            return 0;
        }
        const int32_t code = v[0], x = v[1], y = v[2], width = v[3], height = v[4];
        if (code < 0 || code >= BITMAPFONT_CODES) {
            Debug_Log("Invalid character code (%d) at (%s, %d)\n", code, "", lineNumber);
            return 0;
        }
        // Storing a second glyph under the same code would lose the only pointer to the first, and
        // Reset could not return it to the pool.
        if (font->glyphs[code]) {
            Debug_Log("Repeated character code (%d) at (%s, %d)\n", code, "", lineNumber);
            return 0;
        }
        auto *glyph = static_cast<BitmapGlyphStruct *>(
            Pool_Alloc(sizeof(BitmapGlyphStruct), font->glyphPool, OZUL_HERE));
        // Stored in the table before the rectangle is checked, so that if a later check fails
        // Reset finds the record and frees it.
        font->glyphs[code] = glyph;
        glyph->width = width;
        glyph->height = height;
        glyph->xOffset = v[5];
        glyph->yOffset = v[6];
        glyph->xAdvance = v[7];
        glyph->yAdvance = v[8];
        glyph->coverage = nullptr;
        // By subtraction, so no sum of file values can wrap.
        if (x < 0 || y < 0 || width <= 0 || height <= 0 || x > sheet.width - width || y > sheet.height - height) {
            Debug_Log("Glyph (%d) rectangle(%d,%d,%d,%d) is out of bitmap(%d,%d)\n", code, x, y, width, height,
                      sheet.width, sheet.height);
            return 0;
        }
        // Provisionally the glyph's top-left pixel in the sheet (rows bottom-up).
        glyph->coverage = sheet.pixels + int64_t(sheet.height - 1 - y) * sheet.stride + 4 * int64_t(x);
        *coverageTotal += int64_t(width) * height;
        // Checked after each glyph. Both a glyph's area, which lies inside the sheet, and the
        // running total are limited to 1 << 26 pixels, so the accepted total fits the int32_t that
        // LoadInt casts it to.
        if (*coverageTotal > BITMAPFONT_MAX_COVERAGE) {
            Debug_Log("Bitmap font glyphs exceed %d coverage bytes\n", int32_t(BITMAPFONT_MAX_COVERAGE));
            return 0;
        }
    }
    return 1;
}

static int BitmapFont_ReadKerning(BitmapFontStruct *font, TextListStruct *list, int32_t pairCount)
{
    if (pairCount == 0)
        return 1;
    // A count the text cannot hold is refused before the array is allocated.
    if (pairCount > BitmapFont_LinesLeft(list)) {
        Debug_Log("Failed to read kerning pair info from INFO file (%s)\n", "");
        return 0;
    }
    font->kerningPairs = static_cast<BitmapKerningPairStruct *>(
        Memory_Alloc(pairCount * int32_t(sizeof(BitmapKerningPairStruct)), OZUL_HERE));
    // Set directly after the allocation, because Reset needs this count to free the array if one
    // of the lines below fails.
    font->kerningPairCount = pairCount;
    char line[BITMAPFONT_LINE_SIZE];
    int32_t v[3];
    for (int32_t i = 0; i < pairCount; i++) {
        if (!TextList_NextLine(list, line, sizeof(line))) {
            Debug_Log("Failed to read kerning pair info from INFO file (%s)\n", "");
            return 0;
        }
        if (!BitmapFont_ParseLine(line, 3, v)) {
            Debug_Log("Failed to parse kerning pair line from INFO file (%s)\n", "");
            return 0;
        }
        font->kerningPairs[i].first = static_cast<uint16_t>(v[0]);
        font->kerningPairs[i].second = static_cast<uint16_t>(v[1]);
        font->kerningPairs[i].amount = v[2];
    }
    return 1;
}

// Coverage (B + G + R) / 3 of every glyph, in increasing code order.
static void BitmapFont_BuildCoverage(BitmapFontStruct *font, int32_t total, int32_t stride)
{
    // A loaded font is recognised by its non-null coverage, so the block has at least one byte.
    // The total must be the sum of the glyph areas, since the loop below writes exactly that many
    // bytes.
    font->coverageSize = total > 0 ? total : 1;
    font->coverage = static_cast<uint8_t *>(Memory_Alloc(font->coverageSize, OZUL_HERE));
    uint8_t *out = font->coverage;
    for (BitmapGlyphStruct *glyph : font->glyphs) {
        if (!glyph)
            continue;
        // The sheet address is saved before the glyph is pointed at its final place in the block.
        const uint8_t *topLeft = glyph->coverage;
        glyph->coverage = out;
        for (int32_t row = 0; row < glyph->height; row++) {
            // Sheet rows are stored bottom-up, so the next row down lies one stride lower in
            // memory, while the output runs from the top. A pixel with B 10, G 20 and R 60 becomes
            // 30; the sheet's alpha is not used.
            const uint8_t *p = topLeft - int64_t(row) * stride;
            for (int32_t x = 0; x < glyph->width; x++, p += 4)
                *out++ = static_cast<uint8_t>((p[0] + p[1] + p[2]) / 3);
        }
    }
}

// Does the work of a load and leaves cleanup to BitmapFont_Load, so each failure can simply return
// 0. Coverage is built last, after the whole text is accepted, so BitmapFont_IsLoaded does not
// report a partly read font.
static int BitmapFont_LoadInt(BitmapFontStruct *font, BitmapStruct *bitmap, TextListStruct *list, const void *sheet,
                              const char *info, int32_t infoLength, int32_t sheetLength)
{
    if (!Bitmap_LoadBMP(bitmap, sheet, sheetLength)) {
        Debug_Log("Failed to load BMP file from buffer\n");
        return 0;
    }
    BitmapFontSheet s{};
    uint8_t *pixels = nullptr;
    Bitmap_GetInfo(bitmap, &s.width, &s.height, &s.stride, &pixels);
    s.pixels = pixels;
    if (infoLength < 0 || !TextList_LoadBuffer(list, infoLength, info)) {
        Debug_Log("Failed to load INFO file from buffer\n");
        return 0;
    }
    int32_t charCount = 0, pairCount = 0;
    int64_t total = 0;
    if (!BitmapFont_ReadHeader(font, list, &charCount, &pairCount) ||
        !BitmapFont_ReadGlyphs(font, list, charCount, s, &total) || !BitmapFont_ReadKerning(font, list, pairCount))
        return 0;
    BitmapFont_BuildCoverage(font, static_cast<int32_t>(total), s.stride);
    return 1;
}

// The lengths come in the opposite order to the buffers: infoLength before sheetLength. Both are
// int32_t, so the compiler will not notice a swap.
int BitmapFont_Load(BitmapFontStruct *font, const void *sheet, const char *info, int32_t infoLength,
                    int32_t sheetLength)
{
    BitmapFont_Check(font);
    OZUL_CHECK_POINTER(sheet);
    OZUL_CHECK_POINTER(info);
    // The old font goes first, even if the new one then fails to load. Glyph pointers obtained
    // earlier from this font are invalid from here on.
    BitmapFont_Reset(font);
    BitmapStruct *bitmap = nullptr;
    TextListStruct *list = nullptr;
    Bitmap_Create(&bitmap);
    TextList_Create(&list);
    TextList_SetKeepCase(list);
    int ok = BitmapFont_LoadInt(font, bitmap, list, sheet, info, infoLength, sheetLength);
    TextList_Destroy(&list);
    // The sheet can go now: on success BuildCoverage has pointed every glyph at the font's own
    // block, and on failure Reset drops the glyphs without reading their pixels.
    Bitmap_Destroy(&bitmap);
    if (!ok)
        BitmapFont_Reset(font);
    return ok;
}

// ---- Look-ups -------------------------------------------------------------------------------

int BitmapFont_IsLoaded(BitmapFontStruct *font)
{
    BitmapFont_Check(font);
    return font->coverage != nullptr;
}

int BitmapFont_GetHeight(BitmapFontStruct *font, int32_t *height)
{
    BitmapFont_Check(font);
    OZUL_CHECK_POINTER(height);
    // Both are positive 32-bit values; their sum is kept within range.
    int64_t sum = int64_t(font->ascent) + font->descent;
    *height = sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
    return 1;
}

int BitmapFont_GetAscent(BitmapFontStruct *font, int32_t *ascent)
{
    BitmapFont_Check(font);
    OZUL_CHECK_POINTER(ascent);
    *ascent = font->ascent;
    return 1;
}

int BitmapFont_GetAverageCharWidth(BitmapFontStruct *font, int32_t *width)
{
    BitmapFont_Check(font);
    OZUL_CHECK_POINTER(width);
    *width = font->averageCharWidth;
    return 1;
}

int BitmapFont_GetGlyph(BitmapFontStruct *font, int32_t code, BitmapGlyphStruct **glyph)
{
    BitmapFont_Check(font);
    OZUL_CHECK_POINTER(glyph);
    *glyph = (code >= 0 && code < BITMAPFONT_CODES) ? font->glyphs[code] : nullptr;
    return *glyph != nullptr;
}

int BitmapFont_GetKerning(BitmapFontStruct *font, int32_t first, int32_t second, int32_t *amount)
{
    BitmapFont_Check(font);
    OZUL_CHECK_POINTER(amount);
    if (first < 0 || first >= BITMAPFONT_CODES || second < 0 || second >= BITMAPFONT_CODES ||
        !font->glyphs[first] || !font->glyphs[second])
        return 0;
    // A linear search in file order, so if a pair is listed twice the first entry wins. On 0 the
    // caller's amount is left untouched.
    for (int32_t i = 0; i < font->kerningPairCount; i++) {
        const BitmapKerningPairStruct &pair = font->kerningPairs[i];
        if (pair.first == first && pair.second == second) {
            *amount = pair.amount;
            return 1;
        }
    }
    return 0;
}

// ---- The cache ------------------------------------------------------------------------------

struct BitmapFontCacheEntry {
    char *name; // tracked, strlen + 1 bytes
    // Kept because Memory_Free is given the size of the block.
    int32_t nameSize;
    BitmapFontStruct *font; // the cache's own reference
    BitmapFontCacheEntry *next;
};

static void BitmapFontCache_Check(BitmapFontCacheStruct *cache)
{
    OZUL_CHECK_OBJECT(cache, BitmapFontCacheTag);
}

int BitmapFontCache_Create(BitmapFontCacheStruct **cache)
{
    OZUL_CHECK_POINTER(cache);
    auto *created = static_cast<BitmapFontCacheStruct *>(Memory_Alloc(sizeof(BitmapFontCacheStruct), OZUL_HERE));
    created->tag = BitmapFontCacheTag;
    *cache = created;
    return 1;
}

int BitmapFontCache_Destroy(BitmapFontCacheStruct **cache)
{
    OZUL_CHECK_POINTER(cache);
    BitmapFontCacheStruct *victim = *cache;
    BitmapFontCache_Check(victim);
    *cache = nullptr;
    while (BitmapFontCacheEntry *entry = victim->first) {
        // The list head moves on before the entry is freed, as the next pointer lives inside the
        // entry.
        victim->first = entry->next;
        // Drops only the cache's reference; a font still held by a control survives this.
        BitmapFont_Release(&entry->font);
        Memory_Free(entry->name, entry->nameSize, OZUL_HERE);
        Memory_Free(entry, sizeof(BitmapFontCacheEntry), OZUL_HERE);
    }
    victim->tag = nullptr;
    Memory_Free(victim, sizeof(BitmapFontCacheStruct), OZUL_HERE);
    return 1;
}

int BitmapFontCache_Get(BitmapFontCacheStruct *cache, const char *name, const void *sheet, int32_t sheetLength,
                        const char *info, int32_t infoLength, BitmapFontStruct **font)
{
    BitmapFontCache_Check(cache);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(font);
    *font = nullptr;
    // On a hit the sheet and info buffers are ignored, so the same name with different data still
    // gives the first font loaded.
    for (BitmapFontCacheEntry *entry = cache->first; entry; entry = entry->next)
        if (String_EqualNoCase(entry->name, name)) {
            BitmapFont_AddRef(entry->font);
            *font = entry->font;
            return 1;
        }
    BitmapFontStruct *loaded = nullptr;
    BitmapFont_Create(&loaded);
    if (!BitmapFont_Load(loaded, sheet, info, infoLength, sheetLength)) {
        // Nobody else has seen this font yet, so it is destroyed directly, and no entry is made
        // that would make the failure permanent.
        BitmapFont_Destroy(&loaded);
        return 0;
    }
    auto *entry = static_cast<BitmapFontCacheEntry *>(Memory_Alloc(sizeof(BitmapFontCacheEntry), OZUL_HERE));
    entry->nameSize = static_cast<int32_t>(std::strlen(name)) + 1;
    entry->name = static_cast<char *>(Memory_Alloc(entry->nameSize, OZUL_HERE));
    std::memcpy(entry->name, name, static_cast<size_t>(entry->nameSize));
    entry->font = loaded;
    entry->next = cache->first;
    cache->first = entry;
    // The count is now 2: the creation reference belongs to the entry, and this one belongs to the
    // caller, who must release it.
    BitmapFont_AddRef(loaded);
    *font = loaded;
    return 1;
}
