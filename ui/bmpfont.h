// bmpfont.h — bitmap fonts: a BMP glyph sheet and its ".info" text of integers
// (header, one line per glyph, one per kerning pair) turned into 8-bit coverage per
// glyph, with glyph and kerning look-ups for the canvas's text operations. A font
// may be shared read-only by several controls: it carries a reference count, and
// BitmapFontCacheStruct hands out one parsed font per name. UI thread only.
#pragma once

#include <cstdint>

struct PoolStruct;

extern const char BitmapFontTag[];
extern const char BitmapFontCacheTag[];

enum : int32_t {
    BITMAPFONT_CODES = 65535, // codes 0 to 65534
    // The largest coverage a font may hold (the sum of its glyphs' areas).
    BITMAPFONT_MAX_COVERAGE = 1 << 26,
};

struct BitmapGlyphStruct {
    const uint8_t *coverage; // Width x Height bytes, rows from the top
    int32_t width, height;
    int32_t xOffset;  // pen to the glyph's left edge
    int32_t yOffset;  // glyph top edge up to the baseline
    int32_t xAdvance, yAdvance;
};

struct BitmapKerningPairStruct {
    uint16_t first, second;
    int32_t amount;
};

struct BitmapFontStruct {
    const char *tag; // BitmapFontTag
    PoolStruct *glyphPool;
    uint8_t *coverage; // all glyphs' coverage, in increasing code order; NULL when not loaded
    int32_t coverageSize;
    int32_t ascent, descent, averageCharWidth;
    BitmapGlyphStruct *glyphs[BITMAPFONT_CODES];
    BitmapKerningPairStruct *kerningPairs; // file order
    int32_t kerningPairCount;
    int32_t references; // 1 at creation; Release at 0 destroys
};

int BitmapFont_Create(BitmapFontStruct **font);
// Destroys the font whatever its references (the single owner's path).
int BitmapFont_Destroy(BitmapFontStruct **font);
// Shared use: one more holder; Release drops one and destroys the font at the last
// (clearing *font either way). 1.
int BitmapFont_AddRef(BitmapFontStruct *font);
int BitmapFont_Release(BitmapFontStruct **font);

// Replaces the font by the one the two buffers describe. 1; 0 after one log line,
// the font then empty. NULL buffers are fatal.
int BitmapFont_Load(BitmapFontStruct *font, const void *sheet, const char *info, int32_t infoLength,
                    int32_t sheetLength);
int BitmapFont_Reset(BitmapFontStruct *font);
// 1 when a font is loaded.
int BitmapFont_IsLoaded(BitmapFontStruct *font);
// Ascent + Descent.
int BitmapFont_GetHeight(BitmapFontStruct *font, int32_t *height);
int BitmapFont_GetAscent(BitmapFontStruct *font, int32_t *ascent);
int BitmapFont_GetAverageCharWidth(BitmapFontStruct *font, int32_t *width);
// 1 and the glyph of code; 0 (NULL) for codes without one.
int BitmapFont_GetGlyph(BitmapFontStruct *font, int32_t code, BitmapGlyphStruct **glyph);
// 1 and the amount of the first pair (first, second) in file order; 0 when either
// code has no glyph or no pair matches.
int BitmapFont_GetKerning(BitmapFontStruct *font, int32_t first, int32_t second, int32_t *amount);

// ---- Parsed once per name ------------------------------------------------------------
// A cache of loaded fonts by name (compared without regard to ASCII case). Failed
// loads are never cached, so every control asking for a bad font sees the failure
// and writes its own line. Destroy the cache before the controls that hold its
// fonts: each font lives on until its last holder releases it.
struct BitmapFontCacheEntry;
struct BitmapFontCacheStruct {
    const char *tag; // BitmapFontCacheTag
    BitmapFontCacheEntry *first;
};

int BitmapFontCache_Create(BitmapFontCacheStruct **cache);
// Releases the cache's reference of every font. 1.
int BitmapFontCache_Destroy(BitmapFontCacheStruct **cache);
// 1 and *font with one reference added for the caller: the cached font of name, or
// one loaded now from the buffers and cached. 0 (NULL) when the load fails, after
// the font's own log line.
int BitmapFontCache_Get(BitmapFontCacheStruct *cache, const char *name, const void *sheet, int32_t sheetLength,
                        const char *info, int32_t infoLength, BitmapFontStruct **font);
