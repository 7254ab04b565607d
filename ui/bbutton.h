// bbutton.h — the Button control type: a push button or check box drawn from up to
// twelve state images with fallbacks, following the mouse, focus, capture and the
// Enter and Space keys, running the skin scripts named by its event properties.
// UI thread only.
#pragma once

#include <cstdint>

struct BitmapStruct;
struct ControlStruct;
struct MaskedImageStruct;
struct SkinStruct;

extern const char ButtonTag[];

enum : int32_t {
    BUTTON_STATE_NORMAL = 0,
    BUTTON_STATE_DISABLED = 1,
    BUTTON_STATE_FOCUS = 2,
    BUTTON_STATE_HOVER = 3,
    BUTTON_STATE_FOCUSHOVER = 4,
    BUTTON_STATE_PRESSED = 5,
    BUTTON_STATE_CHECKED = 6, // added to a plain state for the checked look
    BUTTON_STATES = 12,
    BUTTON_SLOT_PULSE = 12,   // an image of no state, never painted
    BUTTON_SLOTS = 13,
};

enum : int32_t { BUTTON_TYPE_PUSHBUTTON = 0, BUTTON_TYPE_CHECKBOX = 1 };

struct ButtonStruct {
    const char *tag;        // ButtonTag
    ControlStruct *control; // owner, not owned
    int32_t autoSize;
    int32_t checked;
    int32_t type;           // BUTTON_TYPE_*
    MaskedImageStruct *slots[BUTTON_SLOTS]; // owned
    double pulseRate;       // stored only, as the five below
    int32_t pulseBlend;
    double switchRate;
    int32_t switchBlend;
    int32_t switchTransition;
    int32_t switchReverse;
    char *onClick, *onMouseEnter, *onMouseLeave; // script names, managed
    int32_t keyPressed;     // 1 while Space holds the button down
    BitmapStruct *bitmaps[BUTTON_SLOTS]; // owned by the slot images; NULL when none
    int32_t state;          // 0..11, the state last computed
};

int32_t Button_Callback(void *data, int32_t code, ...);
// Registers the type "Button" with the skin: the skin's answer.
int Button_Register(SkinStruct *skin);

// The state for the control's flags: disabled, capture, focus, mouse over, the
// key-pressed flag and the checked look.
int32_t Button_StateFor(int32_t disabled, int32_t capture, int32_t focus, int32_t over, int32_t keyPressed,
                        int32_t checkedLook);
// The slot whose bitmap shows for state: the first of its fallback list that has
// one; -1 when none has.
int32_t Button_ChooseSlot(ButtonStruct *button, int32_t state);
