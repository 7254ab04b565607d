// bitbar.h — the BitFieldBar control type: a download's bit field as a horizontal
// bar, one column range per piece, set pieces as blocks of the block colour. It
// repaints itself on every tick. UI thread only.
#pragma once

#include <cstdint>

struct BitFieldStruct;
struct CanvasStruct;
struct ControlStruct;
struct PropertyStruct;
struct SkinStruct;
struct Rectangle;

extern const char BitFieldBarTag[];

struct BitFieldBarStruct {
    const char *tag;
    ControlStruct *control;
    uint32_t borderColour;     // BorderColor, 0xFF808080
    uint32_t borderWidth;      // BorderWidth, 0
    uint32_t backgroundColour; // BackgroundColor, 0xFFE6E6E6
    uint32_t blockColour;      // BlockColor, 0xFF3C3C3C
    BitFieldStruct *bitField;  // BitFieldHandle: not owned, checked before every use
};

// Column ranges of n pieces over width columns: piece i owns [end(i-1), end(i)),
// end(i) = floor(position + 0.5) after the i-th addition of width / n. The walk
// calls owned(context, piece, first, count) for each piece that owns a column.
typedef void (*BarColumnProc)(void *context, int32_t piece, int32_t first, int32_t count);
int Bar_WalkColumns(int32_t width, int32_t pieces, BarColumnProc owned, void *context);
// Background, frame and the inner rectangle (buffer coordinates) of a bar's paint;
// 0 when no inner area is left.
int Bar_PaintFrame(ControlStruct *control, CanvasStruct *canvas, uint32_t background, uint32_t border,
                   uint32_t borderWidth, Rectangle *inner);

// Who vouches for the handles scripts set on the bars and the graph: 1 for a handle
// that names a live download or bit field. Without a check no handle is used.
typedef int (*BarHandleCheck)(const void *handle);
int Bar_SetHandleCheck(BarHandleCheck check);
int Bar_IsLiveHandle(const void *handle);

// The colour and width properties of the bars and the graph. A new value is stored;
// when repaint is given and the value changed, that control is invalidated.
int Bar_GetNumber(uint32_t number, PropertyStruct *out);
int Bar_StoreNumber(ControlStruct *repaint, uint32_t *field, PropertyStruct *value);

template <typename Bar, uint32_t Bar::*Field>
int Bar_GetField(void *context, PropertyStruct *out)
{
    return Bar_GetNumber(static_cast<Bar *>(context)->*Field, out);
}

template <typename Bar, uint32_t Bar::*Field, int Repaint = 1>
int Bar_SetField(void *context, PropertyStruct *value)
{
    auto *bar = static_cast<Bar *>(context);
    return Bar_StoreNumber(Repaint ? bar->control : nullptr, &(bar->*Field), value);
}

int32_t BitFieldBar_Callback(void *data, int32_t code, ...);
int BitFieldBar_Register(SkinStruct *skin);
