// colorbox.cpp — the ColorBox control type (colorbox.h).
#include "ui/colorbox.h"

#include "ui/canvas.h"
#include "ui/controlkit.h"
#include "ui/skin.h"

// Fills a control's whole area with one colour that the skin can change through the Color
// property. The callback opens the variable arguments and passes them to a single switch, which
// makes the record on CREATE, fills the canvas on PAINT and frees the record on DESTROY. The two
// property functions work on that same record.
static const char OzulModulePath[] = ".\\colorbox";

const char ColorBoxTag[] = "ColorBoxStruct";

static int ColorBox_GetColor(void *context, PropertyStruct *out)
{
    return Property_SetUInt32(out, static_cast<ColorBoxStruct *>(context)->colour);
}

// A new colour shows at once: the whole box is repainted.
static int ColorBox_SetColor(void *context, PropertyStruct *value)
{
    auto *box = static_cast<ColorBoxStruct *>(context);
    uint32_t colour = 0;
    Property_GetUInt32(value, &colour);
    if (colour != box->colour) {
        box->colour = colour;
        Control_Invalidate(box->control, nullptr);
    }
    return 1;
}

// Answers 1 for a message it handled and 0 for the rest. The list is taken by reference, so each
// helper reads on from where the last one stopped.
static int32_t ColorBox_Handle(ColorBoxStruct *box, int32_t code, va_list &args)
{
    switch (code) {
    case CONTROL_MESSAGECREATE:
        // The incoming box is not used on CREATE: the new record replaces it and becomes the
        // context of both property functions.
        box = ControlKit_CreateRecord<ColorBoxStruct>(args, ColorBoxTag, OZUL_HERE);
        box->colour = 0xFF000000u;
        Control_AddProperty(box->control, "Color", PROPERTY_TYPE_UINT32, ColorBox_GetColor, box, ColorBox_SetColor,
                            box, 1);
        return 1;
    case CONTROL_MESSAGEDESTROY:
        OZUL_CHECK_OBJECT(box, ColorBoxTag);
        ControlKit_FreeRecord(args, box, OZUL_HERE);
        return 1;
    case CONTROL_MESSAGEPAINT: {
        OZUL_CHECK_OBJECT(box, ColorBoxTag);
        CanvasStruct *canvas = ControlArg_Pointer<CanvasStruct>(args);
        Canvas_FillRect(canvas, nullptr, box->colour);
        return 1;
    }
    default:
        return 0;
    }
}

int32_t ColorBox_Callback(void *data, int32_t code, ...)
{
    va_list args;
    va_start(args, code);
    int32_t answer = ColorBox_Handle(static_cast<ColorBoxStruct *>(data), code, args);
    va_end(args);
    return answer;
}

int ColorBox_Register(SkinStruct *skin)
{
    return Skin_RegisterControlType(skin, "ColorBox", ColorBox_Callback);
}
