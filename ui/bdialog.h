// bdialog.h — the Dialog control: a skin's top-level window. It paints a background
// picture, lets the user drag the window by the opaque parts of a move picture,
// pops a menu control up on a right click, darkens, greys or fades the window while
// it is not the active one, keeps the window title, and runs the "<name>.OnLoad",
// "OnUnload", "OnClose", "OnMinimize" and "OnRestore" scripts. UI thread only.
#pragma once

#include <cstdint>

struct ControlStruct;
struct MaskedImageStruct;

extern const char DialogTag[];
extern const char DialogTypeName[]; // "Dialog"

enum : int32_t {
    DIALOG_FADE_NONE = 0,
    DIALOG_FADE_BLACK = 1,
    DIALOG_FADE_COLOR = 2,
    DIALOG_FADE_TRANSPARENT = 3,
};

struct DialogStruct {
    const char *tag;                // DialogTag
    ControlStruct *control;         // the owner, not owned
    int32_t autoSize;
    double fadeRate;                // seconds a whole fade takes; >= 0
    double fadePercent;             // depth of the fade, 0..1
    char *caption;                  // managed string
    MaskedImageStruct *background;
    MaskedImageStruct *moveArea;    // never painted: its opaque pixels are where a drag may start
    ControlStruct *menu;            // one reference held, or NULL
    int32_t active;                 // 1 while the window is active (fading back to 0)
    int32_t fadeMode;               // DIALOG_FADE_*
    uint8_t fadeLevel;              // 0..255
    double fadeStart;               // runtime clock, seconds
    int32_t grabX, grabY;           // where a drag took hold, control coordinates
};

// The control procedure the application registers under "Dialog".
int32_t Dialog_Callback(void *data, int32_t code, ...);
