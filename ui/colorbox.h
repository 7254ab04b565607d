// colorbox.h — the ColorBox control type: its whole area filled with one colour,
// blended over what lies below. UI thread only.
#pragma once

#include <cstdint>

struct ControlStruct;
struct SkinStruct;

extern const char ColorBoxTag[];

struct ColorBoxStruct {
    const char *tag;        // ColorBoxTag
    ControlStruct *control; // owner, not owned
    uint32_t colour;        // Color, 0xAARRGGBB
};

int32_t ColorBox_Callback(void *data, int32_t code, ...);
// Registers the type "ColorBox" with the skin: the skin's answer.
int ColorBox_Register(SkinStruct *skin);
