// bbutton.cpp — the Button control type (bbutton.h).
#include "ui/bbutton.h"

#include "ui/bitmap.h"
#include "ui/canvas.h"
#include "ui/controlkit.h"
#include "ui/maskedimage.h"
#include "ui/skin.h"

// Runs a push button or check box that shows one bitmap chosen by its visual state. Messages enter
// through Button_Callback; changes of focus, capture, mouse or keys lead to Button_Recompute,
// which derives the state from the control's flags and the record. Painting and hit testing then
// turn that state into a loaded bitmap by way of a fallback list. The properties sit in a table
// that Button_Create registers with the record as context. A script may dispose the control and
// its record, so after Button_RunScript the button may be touched only if the answer was 1.
static const char OzulModulePath[] = ".\\bbutton";

const char ButtonTag[] = "ButtonStruct";

enum : int32_t { BUTTON_KEY_ENTER = 13, BUTTON_KEY_SPACE = 32 };

// A name's position is the value stored in the type field, so the order has to agree with the
// BUTTON_TYPE_ constants.
static const char *const ButtonTypeNames[] = {"PushButton", "CheckBox"};
static const char *const ButtonBlendNames[] = {
    "None",      "Combine",    "Add",      "Average",  "Color Dodge", "Color Burn", "Darken",     "Difference",
    "Exclusion", "Glow",       "Hard Light", "Hard Mix", "Lighten",   "Multiply",   "Negation",   "Opacity",
    "Overlay",   "Phoenix",    "Pin Light", "Reflect",  "Screen",      "Soft Light", "Subtract",   "Vivid Light"};
// Button_Create stores position 3 as the default, so reordering these names changes the default
// transition.
static const char *const ButtonTransitionNames[] = {"Unknown", "Square", "Sawtooth", "Triangle", "Random"};

// Each state's fallback list, ending with the normal slot.
static const int8_t ButtonFallbacks[BUTTON_STATES][7] = {
    {0, -1},          {1, 0, -1},          {2, 4, 0, -1},      {3, 4, 0, -1},
    {4, 3, 2, 0, -1}, {5, 4, 3, 2, 0, -1}, {6, 0, -1},         {7, 6, 0, -1},
    {8, 10, 6, 0, -1}, {9, 10, 6, 0, -1},  {10, 9, 8, 6, 0, -1}, {11, 10, 9, 8, 6, 0, -1},
};

// Picks the look by priority: disabled wins, then a held mouse or key, then focus and hover. A
// captured mouse that has moved off the button gives the focus look, not the pressed one, because
// letting go there will not click. A held key looks pressed wherever the mouse is.
int32_t Button_StateFor(int32_t disabled, int32_t capture, int32_t focus, int32_t over, int32_t keyPressed,
                        int32_t checkedLook)
{
    int32_t plain = BUTTON_STATE_NORMAL;
    if (disabled)
        plain = BUTTON_STATE_DISABLED;
    else if (capture || keyPressed)
        plain = over || keyPressed ? BUTTON_STATE_PRESSED : BUTTON_STATE_FOCUS;
    else if (focus && over)
        plain = BUTTON_STATE_FOCUSHOVER;
    else if (focus)
        plain = BUTTON_STATE_FOCUS;
    else if (over)
        plain = BUTTON_STATE_HOVER;
    // The checked states repeat the plain ones in the same order, so one offset leads from a plain
    // state to its checked twin.
    return plain + (checkedLook ? BUTTON_STATE_CHECKED : 0);
}

// Returns the first slot in the state's fallback list that has a bitmap. State 5 has the list 5,
// 4, 3, 2, 0, so with just slots 0 and 2 loaded the answer is 2. The answer is -1 when the state
// is out of range or nothing in its list is loaded.
int32_t Button_ChooseSlot(ButtonStruct *button, int32_t state)
{
    OZUL_CHECK_OBJECT(button, ButtonTag);
    if (state < 0 || state >= BUTTON_STATES)
        return -1;
    // The -1 at the end of each list stops the walk, so a new list must keep it.
    for (const int8_t *slot = ButtonFallbacks[state]; *slot >= 0; slot++)
        if (button->bitmaps[*slot])
            return *slot;
    return -1;
}

// Null when no slot fits the state; both painting and hit testing have to cope with that.
static BitmapStruct *Button_Shown(ButtonStruct *button)
{
    int32_t slot = Button_ChooseSlot(button, button->state);
    return slot < 0 ? nullptr : button->bitmaps[slot];
}

// Reads the flags afresh from the control instead of tracking them from messages, so the result
// does not depend on the order in which messages arrive. keyPressed, checked and type come from
// the record, so code that changes one of them calls this afterwards. A repaint is requested only
// when the state differs.
static void Button_Recompute(ButtonStruct *button)
{
    ControlStruct *control = button->control;
    int32_t disabled = 0, capture = 0, focus = 0, over = 0;
    Control_IsDisabled(control, &disabled);
    Control_HasCapture(control, &capture);
    Control_HasFocus(control, &focus);
    Control_IsMouseOver(control, &over);
    // checked counts just for a check box; a push button with Checked set keeps its plain look.
    int32_t state = Button_StateFor(disabled, capture, focus, over, button->keyPressed,
                                    button->type == BUTTON_TYPE_CHECKBOX && button->checked);
    if (state != button->state) {
        button->state = state;
        Control_Invalidate(control, nullptr);
    }
}

// Runs a script of the button; 1 when the button outlived it (a script may dispose
// its own control, and with it this record).
static int Button_RunScript(ButtonStruct *button, const char *name)
{
    // The control is copied to a local because the script may free the record. The added reference
    // keeps the control valid for the disposal test, so it is released only after that.
    ControlStruct *control = button->control;
    Control_AddRef(control);
    Control_CallScript(control, name);
    int alive = !Control_IsDisposed(control);
    Control_Release(&control);
    return alive;
}

// Does nothing for a push button, so click handling can call it without testing the type.
static void Button_Toggle(ButtonStruct *button)
{
    if (button->type != BUTTON_TYPE_CHECKBOX)
        return;
    button->checked = !button->checked;
    Button_Recompute(button);
}

// ---- Input ---------------------------------------------------------------------------------

static void Button_Press(ButtonStruct *button)
{
    int32_t capture = 0, over = 0;
    Control_HasCapture(button->control, &capture);
    Control_IsMouseOver(button->control, &over);
    // A press is ignored while the capture is already held or when the mouse is not over the
    // button.
    if (capture || !over)
        return;
    Control_SetFocus(button->control, 1);
    if (!Control_IsDisposed(button->control))
        Control_SetCapture(button->control, 1);
}

static void Button_Release(ButtonStruct *button)
{
    ControlStruct *control = button->control;
    int32_t capture = 0, over = 0;
    Control_HasCapture(control, &capture);
    if (capture)
        Control_SetCapture(control, 0);
    if (Control_IsDisposed(control))
        return;
    Control_IsMouseOver(control, &over);
    // Moving off the button before letting go cancels the click. The mouse is asked about after
    // the capture has been given up.
    if (!over)
        return;
    // Toggling comes first so that the OnClick script already sees the new Checked value, and
    // because the record may be gone once the script has run.
    Button_Toggle(button);
    Button_RunScript(button, button->onClick);
}

// Enter clicks at once on key down, while Space just shows the pressed look and clicks on key up.
// Repeated key downs of a held Space find the state unchanged and cause no repaint.
static int32_t Button_KeyDown(ButtonStruct *button, int32_t key)
{
    if (key == BUTTON_KEY_ENTER) {
        Button_Toggle(button);
        Button_RunScript(button, button->onClick);
        return 1;
    }
    if (key == BUTTON_KEY_SPACE) {
        button->keyPressed = 1;
        Button_Recompute(button);
        return 1;
    }
    return 0;
}

static int32_t Button_KeyUp(ButtonStruct *button, int32_t key)
{
    // The click of Enter has already run on key down, so its key up is merely answered as handled.
    if (key == BUTTON_KEY_ENTER)
        return 1;
    if (key != BUTTON_KEY_SPACE)
        return 0;
    // checked is flipped here instead of through Button_Toggle so that one Button_Recompute sees
    // it together with the cleared keyPressed. Button_Toggle would recompute in between, with the
    // key still counted as down.
    if (button->type == BUTTON_TYPE_CHECKBOX)
        button->checked = !button->checked;
    button->keyPressed = 0;
    Button_Recompute(button);
    // The script runs last because it may free the record; nothing reads the button after it.
    Button_RunScript(button, button->onClick);
    return 1;
}

static int32_t Button_HitTest(ButtonStruct *button, int32_t x, int32_t y, int32_t *transparent)
{
    BitmapStruct *bitmap = Button_Shown(button);
    if (!transparent)
        return 1;
    // With no bitmap to test, the whole area of the button counts as solid.
    if (!bitmap) {
        *transparent = 0;
        return 1;
    }
    // A point outside the bitmap, or one whose fourth byte, the alpha, is 0, is transparent. An
    // alpha of 1 already counts as solid.
    uint8_t *pixel = nullptr;
    *transparent = !Bitmap_GetPixelAddress(bitmap, x, y, &pixel) || pixel[3] == 0;
    return 1;
}

// ---- Properties ------------------------------------------------------------------------------

static ButtonStruct *Button_Of(void *context)
{
    auto *button = static_cast<ButtonStruct *>(context);
    // Property callbacks get the record as an untyped pointer, so the tag is checked before a
    // field is used.
    OZUL_CHECK_OBJECT(button, ButtonTag);
    return button;
}

static int Button_SetAutoSize(void *context, PropertyStruct *value)
{
    ButtonStruct *button = Button_Of(context);
    ControlKit_SetBooleanField<ButtonStruct, &ButtonStruct::autoSize>(context, value);
    // Turning the property off requests nothing.
    if (button->autoSize)
        ControlKit_RequestAutoSize(button->control);
    return 1;
}

// Changes the look without running OnClick. On a push button the value is stored but stays
// invisible until Type becomes CheckBox, whose setter recomputes the state.
static int Button_SetChecked(void *context, PropertyStruct *value)
{
    ButtonStruct *button = Button_Of(context);
    ControlKit_SetBooleanField<ButtonStruct, &ButtonStruct::checked>(context, value);
    Button_Recompute(button);
    return 1;
}

// The enumerated properties: the table and the field come from the template; an
// unknown name is reported and changes nothing.
struct ButtonNames {
    const char *const *names;
    int32_t count;
};
// Table and field are fixed at compile time. The property name is an ordinary argument because a
// string literal cannot be a template argument, so small wrappers below supply it and bring the
// signature down to that of a setter.
template <int32_t ButtonStruct::*Field, const ButtonNames &Table, bool Recompute>
static int Button_SetEnumerated(void *context, PropertyStruct *value, const char *property)
{
    ButtonStruct *button = Button_Of(context);
    const char *text = ControlKit_StringOf(value);
    int32_t index = ControlKit_FindName(Table.names, Table.count, text);
    if (index < 0) {
        ControlKit_LogInvalidValue(button->control, OZUL_HERE, text, property);
        return 1;
    }
    button->*Field = index;
    // Only Type asks for this, since the blends and transitions play no part in Button_StateFor.
    if (Recompute)
        Button_Recompute(button);
    return 1;
}
// An index outside the table reads as an empty string instead of reaching past the names.
template <int32_t ButtonStruct::*Field, const ButtonNames &Table>
static int Button_GetEnumerated(void *context, PropertyStruct *out)
{
    int32_t index = Button_Of(context)->*Field;
    return Property_SetString(out, index >= 0 && index < Table.count ? Table.names[index] : "");
}
static constexpr ButtonNames ButtonTypes{ButtonTypeNames, 2};
// The count is written by hand and must equal the length of the name table. If a name is added
// without raising it, Button_GetEnumerated answers an empty string for that index.
static constexpr ButtonNames ButtonBlends{ButtonBlendNames, 24};
static constexpr ButtonNames ButtonTransitions{ButtonTransitionNames, 5};

static int Button_SetType(void *c, PropertyStruct *v)
{
    return Button_SetEnumerated<&ButtonStruct::type, ButtonTypes, true>(c, v, "Type");
}
static int Button_SetPulseBlend(void *c, PropertyStruct *v)
{
    return Button_SetEnumerated<&ButtonStruct::pulseBlend, ButtonBlends, false>(c, v, "PulseBlend");
}
static int Button_SetSwitchBlend(void *c, PropertyStruct *v)
{
    return Button_SetEnumerated<&ButtonStruct::switchBlend, ButtonBlends, false>(c, v, "SwitchBlend");
}
static int Button_SetSwitchTransition(void *c, PropertyStruct *v)
{
    return Button_SetEnumerated<&ButtonStruct::switchTransition, ButtonTransitions, false>(c, v,
                                                                                           "SwitchTransition");
}

// Clearing the pointer first means that a load which stores nothing leaves the slot empty, and the
// fallback lists then pass over it. The repaint is unconditional because any slot may be standing
// in for the current state. This code destroys the slots but not the bitmaps they hand out.
static void Button_ReloadSlot(ButtonStruct *button, int32_t slot)
{
    button->bitmaps[slot] = nullptr;
    MaskedImage_Load(button->slots[slot], button->control, MASKEDIMAGE_PREMULTIPLY, &button->bitmaps[slot]);
    if (button->autoSize)
        ControlKit_RequestAutoSize(button->control);
    Control_Invalidate(button->control, nullptr);
}
// The slot number is a template parameter, so each property gets a function of its own while the
// context remains the button.
template <int32_t Slot, bool Mask>
static int Button_GetSlotName(void *context, PropertyStruct *out)
{
    MaskedImageStruct *image = Button_Of(context)->slots[Slot];
    return Mask ? MaskedImage_GetMaskName(image, out) : MaskedImage_GetImageName(image, out);
}
template <int32_t Slot, bool Mask>
static int Button_SetSlotName(void *context, PropertyStruct *value)
{
    ButtonStruct *button = Button_Of(context);
    if (Mask)
        MaskedImage_SetMaskName(button->slots[Slot], value);
    else
        MaskedImage_SetImageName(button->slots[Slot], value);
    // A new image name or mask name reloads the slot, so setting both loads it twice.
    Button_ReloadSlot(button, Slot);
    return 1;
}

struct ButtonProperty {
    const char *name;
    uint32_t type;
    PropertyGetter getter;
    PropertySetter setter;
};
#define BUTTON_SLOT_PROPERTY(name, slot, mask)                                                                 \
    {name, PROPERTY_TYPE_STRING, Button_GetSlotName<slot, mask>, Button_SetSlotName<slot, mask>}
// Joins string literals, so base must be a literal too. With "Hover" and 3 it yields HoverImage
// for slot 3 and HoverCheckedImage for slot 9; the 6 is the distance between a plain slot and its
// checked twin.
#define BUTTON_SLOT_PAIR(base, slot)                                                                           \
    BUTTON_SLOT_PROPERTY(base "Image", slot, false), BUTTON_SLOT_PROPERTY(base "CheckedImage", slot + 6, false)
// Uses the same slot numbers as the images, so the image and mask of a state belong to one
// MaskedImage.
#define BUTTON_MASK_PAIR(base, slot)                                                                           \
    BUTTON_SLOT_PROPERTY(base "Mask", slot, true), BUTTON_SLOT_PROPERTY(base "CheckedMask", slot + 6, true)

// Button_Create registers these rows in order. Setters that affect the look or the size are
// functions of this file, while plain fields use the ControlKit templates directly.
static const ButtonProperty ButtonProperties[] = {
    {"AutoSize", PROPERTY_TYPE_BOOLEAN, ControlKit_GetBoolean<ButtonStruct, &ButtonStruct::autoSize>,
     Button_SetAutoSize},
    {"Checked", PROPERTY_TYPE_BOOLEAN, ControlKit_GetBoolean<ButtonStruct, &ButtonStruct::checked>,
     Button_SetChecked},
    {"Type", PROPERTY_TYPE_STRING, Button_GetEnumerated<&ButtonStruct::type, ButtonTypes>, Button_SetType},
    {"PulseRate", PROPERTY_TYPE_FLOAT64, ControlKit_GetFloat64<ButtonStruct, &ButtonStruct::pulseRate>,
     ControlKit_SetFloat64Field<ButtonStruct, &ButtonStruct::pulseRate>},
    {"PulseBlend", PROPERTY_TYPE_STRING, Button_GetEnumerated<&ButtonStruct::pulseBlend, ButtonBlends>,
     Button_SetPulseBlend},
    {"SwitchRate", PROPERTY_TYPE_FLOAT64, ControlKit_GetFloat64<ButtonStruct, &ButtonStruct::switchRate>,
     ControlKit_SetFloat64Field<ButtonStruct, &ButtonStruct::switchRate>},
    {"SwitchBlend", PROPERTY_TYPE_STRING, Button_GetEnumerated<&ButtonStruct::switchBlend, ButtonBlends>,
     Button_SetSwitchBlend},
    {"SwitchTransition", PROPERTY_TYPE_STRING,
     Button_GetEnumerated<&ButtonStruct::switchTransition, ButtonTransitions>, Button_SetSwitchTransition},
    {"SwitchReverse", PROPERTY_TYPE_BOOLEAN, ControlKit_GetBoolean<ButtonStruct, &ButtonStruct::switchReverse>,
     ControlKit_SetBooleanField<ButtonStruct, &ButtonStruct::switchReverse>},
    BUTTON_SLOT_PAIR("Normal", 0),
    BUTTON_SLOT_PAIR("Disabled", 1),
    BUTTON_SLOT_PAIR("Focus", 2),
    BUTTON_SLOT_PAIR("Hover", 3),
    BUTTON_SLOT_PAIR("FocusHover", 4),
    BUTTON_SLOT_PAIR("Pressed", 5),
    BUTTON_MASK_PAIR("Normal", 0),
    BUTTON_MASK_PAIR("Disabled", 1),
    BUTTON_MASK_PAIR("Focus", 2),
    BUTTON_MASK_PAIR("Hover", 3),
    BUTTON_MASK_PAIR("FocusHover", 4),
    BUTTON_MASK_PAIR("Pressed", 5),
    BUTTON_SLOT_PROPERTY("PulseImage", BUTTON_SLOT_PULSE, false),
    BUTTON_SLOT_PROPERTY("PulseMask", BUTTON_SLOT_PULSE, true),
    {"OnClick", PROPERTY_TYPE_STRING, ControlKit_GetString<ButtonStruct, &ButtonStruct::onClick>,
     ControlKit_SetStringField<ButtonStruct, &ButtonStruct::onClick>},
    {"OnMouseEnter", PROPERTY_TYPE_STRING, ControlKit_GetString<ButtonStruct, &ButtonStruct::onMouseEnter>,
     ControlKit_SetStringField<ButtonStruct, &ButtonStruct::onMouseEnter>},
    {"OnMouseLeave", PROPERTY_TYPE_STRING, ControlKit_GetString<ButtonStruct, &ButtonStruct::onMouseLeave>,
     ControlKit_SetStringField<ButtonStruct, &ButtonStruct::onMouseLeave>},
};

// ---- Procedure -----------------------------------------------------------------------------------

static void Button_Create(ButtonStruct *button)
{
    button->switchTransition = 3; // Triangle
    // The slots and strings must exist before the properties are added below, because getters and
    // setters reach straight into them. Iterating by reference lets MaskedImage_Create fill the
    // array itself.
    for (MaskedImageStruct *&slot : button->slots)
        MaskedImage_Create(&slot);
    ManagedString_Create(OZUL_HERE, &button->onClick);
    ManagedString_Create(OZUL_HERE, &button->onMouseEnter);
    ManagedString_Create(OZUL_HERE, &button->onMouseLeave);
    for (const ButtonProperty &p : ButtonProperties)
        Control_AddProperty(button->control, p.name, p.type, p.getter, button, p.setter, button, 1);
}

// Undoes what Button_Create made inside the record; the record itself is freed by Button_Handle
// afterwards.
static void Button_Destroy(ButtonStruct *button)
{
    for (MaskedImageStruct *&slot : button->slots)
        MaskedImage_Destroy(&slot);
    ManagedString_Destroy(OZUL_HERE, &button->onClick);
    ManagedString_Destroy(OZUL_HERE, &button->onMouseEnter);
    ManagedString_Destroy(OZUL_HERE, &button->onMouseLeave);
}

static int32_t Button_Size(ButtonStruct *button, va_list &args)
{
    if (!button->autoSize)
        return 1;
    int32_t width = 0, height = 0;
    // Takes the largest width and the largest height separately over the loaded bitmaps, so the
    // size stays the same when the state changes. Bitmaps of 100 by 20 and 80 by 30 give 100 by
    // 30, and no bitmaps give 0 by 0.
    for (BitmapStruct *bitmap : button->bitmaps)
        if (bitmap) {
            width = bitmap->width > width ? bitmap->width : width;
            height = bitmap->height > height ? bitmap->height : height;
        }
    return ControlKit_ProposeSize(args, width, height);
}

static int32_t Button_Handle(ButtonStruct *button, int32_t code, va_list &args)
{
    // The new record comes from the arguments, not from the button parameter, so this must precede
    // the tag check.
    if (code == CONTROL_MESSAGECREATE) {
        Button_Create(ControlKit_CreateRecord<ButtonStruct>(args, ButtonTag, OZUL_HERE));
        return 1;
    }
    OZUL_CHECK_OBJECT(button, ButtonTag);
    switch (code) {
    case CONTROL_MESSAGEDESTROY:
        Button_Destroy(button);
        ControlKit_FreeRecord(args, button, OZUL_HERE);
        return 1;
    case CONTROL_MESSAGEPAINT: {
        BitmapStruct *bitmap = Button_Shown(button);
        if (!bitmap)
            return 0;
        Canvas_DrawBitmap(ControlArg_Pointer<CanvasStruct>(args), bitmap, 0, 0, nullptr);
        return 1;
    }
    case CONTROL_MESSAGESIZE:
        return Button_Size(button, args);
    case CONTROL_MESSAGEHITTEST: {
        // x and y are read into locals because C++ does not fix the order in which call arguments
        // are evaluated, and these reads must follow the order of the message's arguments.
        int32_t x = ControlArg_Int32(args);
        int32_t y = ControlArg_Int32(args);
        return Button_HitTest(button, x, y, ControlArg_Pointer<int32_t>(args));
    }
    case CONTROL_MESSAGEFOCUSLOST:
        // Once focus is gone the key up of Space may never arrive here, and the button would stay
        // pressed. The flag is cleared before the recompute it falls through to.
        button->keyPressed = 0;
        [[fallthrough]];
    case CONTROL_MESSAGEENABLE:
    case CONTROL_MESSAGEDISABLE:
    case CONTROL_MESSAGECAPTURE:
    case CONTROL_MESSAGECAPTURELOST:
    case CONTROL_MESSAGEFOCUS:
        Button_Recompute(button);
        return 1;
    case CONTROL_MESSAGEMOUSEENTER:
        // The new look waits for the script and is skipped when the script disposed the button.
        if (Button_RunScript(button, button->onMouseEnter))
            Button_Recompute(button);
        return 1;
    case CONTROL_MESSAGEMOUSELEAVE:
        if (Button_RunScript(button, button->onMouseLeave))
            Button_Recompute(button);
        return 1;
    case CONTROL_MESSAGELBUTTONDOWN:
    // A double click is treated as another press, so the second press of a quick pair takes focus
    // and capture as well.
    case CONTROL_MESSAGEDOUBLECLICK:
        Button_Press(button);
        return 1;
    case CONTROL_MESSAGELBUTTONUP:
        Button_Release(button);
        return 1;
    case CONTROL_MESSAGEKEYDOWN:
        return Button_KeyDown(button, ControlArg_Int32(args));
    case CONTROL_MESSAGEKEYUP:
        return Button_KeyUp(button, ControlArg_Int32(args));
    default:
        return 0;
    }
}

int32_t Button_Callback(void *data, int32_t code, ...)
{
    va_list args;
    va_start(args, code);
    // The argument list is passed by reference, so reads made in the helpers advance this one
    // list, which is closed here whatever the message was.
    int32_t answer = Button_Handle(static_cast<ButtonStruct *>(data), code, args);
    va_end(args);
    return answer;
}

int Button_Register(SkinStruct *skin)
{
    return Skin_RegisterControlType(skin, "Button", Button_Callback);
}
