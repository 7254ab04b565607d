// static.h — the Static control type: a text label in a bitmap font of the skin
// over a background colour, framed by an optional border; transparent to the mouse.
// Also the fonts shared by the text controls of one skin (Static and Edit): each
// font is parsed once per skin and released by its last holder. UI thread only.
#pragma once

#include <cstdint>

struct BitmapFontStruct;
struct ControlStruct;
struct StaticFontShareStruct;
struct SkinStruct;

extern const char StaticTag[];

enum : uint32_t {
    STATIC_ALIGN_LEFT = 0x01,
    STATIC_ALIGN_DOWN = 0x02,
    STATIC_ALIGN_RIGHT = 0x04,
    STATIC_ALIGN_TOP = 0x08,
    STATIC_ALIGN_CENTERX = 0x10,
    STATIC_ALIGN_CENTERY = 0x20,
    STATIC_ALIGN_MULTILINE = 0x40,
    STATIC_ALIGN_WORDBREAK = 0x80,
};

struct StaticStruct {
    const char *tag;        // StaticTag
    ControlStruct *control; // owner, not owned
    char *fontName;         // FontName, managed
    uint32_t borderColour;  // 0xAARRGGBB
    uint32_t borderWidth;   // pixels
    uint32_t background;
    uint32_t foreground;    // text colour
    uint32_t alignment;     // STATIC_ALIGN_* flags
    char *text;             // Text, UTF-8, managed
    BitmapFontStruct *font; // one reference of a shared font, or NULL until one loads
    StaticFontShareStruct *fonts; // the skin's shared fonts, joined on create
};

int32_t Static_Callback(void *data, int32_t code, ...);
// Registers the type "Static" with the skin: the skin's answer.
int Static_Register(SkinStruct *skin);

// The flags whose names occur as words in text (ASCII case ignored).
uint32_t Static_ParseAlignment(const char *text);
// The names of the set flags in table order joined by "," into buffer (size bytes). 1.
int Static_FormatAlignment(uint32_t flags, char *buffer, int32_t size);

// The fonts of one skin, shared by its text controls: a control joins on create
// and leaves on destroy (after releasing its font); the last to leave frees them.
// NULL for a control without a skin. 1.
int Static_JoinFontShare(ControlStruct *control, StaticFontShareStruct **share);
int Static_LeaveFontShare(StaticFontShareStruct **share);
// The skin's font of that name, parsed once: 1 and *font with one reference for the
// caller (BitmapFont_Release drops it); 0 and NULL after the lines
// "Control [%s]:[%s]: (%s:%d)\n" and "Failed to load font (%s)\n".
int Static_AcquireFont(StaticFontShareStruct *share, ControlStruct *control, const char *fontName,
                       BitmapFontStruct **font);
