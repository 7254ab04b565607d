// scroll.h — the ScrollBox control type: a container with a vertical scroll bar on
// its right edge and a horizontal one along its bottom, drawn from skin images,
// following the mouse (hover, arrow and page clicks, thumb drags) and running a
// skin script whenever the mouse moves a position. Its children may paint only in
// the client area; the skin's scripts move them. UI thread only.
#pragma once

#include <cstdint>

#include "ui/rectangle.h"

struct ControlStruct;
struct MaskedImageStruct;
struct ScrollBoxStruct;
struct SkinStruct;

extern const char ScrollBoxTag[];

enum : int32_t {
    SCROLLBARSTATE_NORMAL = 0,
    SCROLLBARSTATE_HOVER = 1,
    SCROLLBARSTATE_PRESSED = 2,
    SCROLLBARSTATE_DISABLED = 3,
    SCROLLBAR_STATES = 4,
};

// The image elements of a bar, in the order of their property names.
enum : int32_t {
    SCROLL_FIRSTARROW = 0,
    SCROLL_SECONDARROW = 1,
    SCROLL_BACKGROUND = 2,
    SCROLL_FIRSTSLIDER = 3,
    SCROLL_SECONDSLIDER = 4,
    SCROLL_MIDDLESLIDER = 5,
    SCROLL_REPEATSLIDER = 6,
    SCROLL_ELEMENTS = 7,
};

// Hit-test element codes.
enum : int32_t {
    SCROLLHIT_FIRSTARROW = 0,
    SCROLLHIT_SECONDARROW = 1,
    SCROLLHIT_THUMB = 2,
    SCROLLHIT_PAGEBEFORE = 3,
    SCROLLHIT_PAGEAFTER = 4,
    SCROLLHIT_NONE = 5,
};

// One state image of one element: the property context of its name and mask.
struct ScrollImageSlot {
    ScrollBoxStruct *box;
    MaskedImageStruct *image; // owned
};

struct ScrollBarStruct {
    ScrollImageSlot images[SCROLL_ELEMENTS][SCROLLBAR_STATES];
    Rectangle firstArrow, secondArrow, background, thumb;
    int32_t firstArrowState, secondArrowState, thumbState; // Normal or Hover
    int32_t visible;
    int32_t horizontal;
    int32_t minimum, maximum, position, pageSize, step;
    char *positionChanged; // script name, managed
};

struct ScrollBoxStruct {
    const char *tag;        // ScrollBoxTag
    ControlStruct *control; // owner, not owned
    int32_t clientWidth, clientHeight;
    ScrollBarStruct vertical;
    ScrollBarStruct horizontal;
    int32_t layoutNeeded;
    ScrollBarStruct *hotBar; // under the mouse or dragged; NULL when none
    int32_t hotElement;      // SCROLLHIT_*
};

int32_t ScrollBox_Callback(void *data, int32_t code, ...);
// Registers the type "ScrollBox" with the skin: the skin's answer.
int ScrollBox_Register(SkinStruct *skin);

// The thumb's length and its offset into the track (64-bit arithmetic; a page size
// plus range of 0 counts as no range).
void ScrollBox_Thumb(int32_t minimum, int32_t maximum, int32_t position, int32_t pageSize, int32_t track,
                     int32_t shortest, int32_t *thumb, int32_t *offset);
// The position a thumb drag gives at coordinate c between lo and hi.
int32_t ScrollBox_DragPosition(int32_t minimum, int32_t maximum, int32_t c, int32_t lo, int32_t hi);
// Lays the control out now.
void ScrollBox_Layout(ScrollBoxStruct *box);
