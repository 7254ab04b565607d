// imagebox.cpp — the ImageBox control type (imagebox.h).
#include "ui/imagebox.h"

#include "ui/bitmap.h"
#include "ui/canvas.h"
#include "ui/controlkit.h"
#include "ui/maskedimage.h"
#include "ui/skin.h"

// Draws one named skin picture at the control's top-left corner and can size the control to it.
// ImageBox_Callback passes each message, with its argument list, to ImageBox_Handle, which builds
// the record at creation and works on it afterwards. The image object owns the picture; the
// record's bitmap is a borrowed pointer that ImageBox_SetImage renews and that painting and sizing
// read.
static const char OzulModulePath[] = ".\\imagebox";

const char ImageBoxTag[] = "ImageBoxStruct";

static int ImageBox_SetAutoSize(void *context, PropertyStruct *value)
{
    auto *box = static_cast<ImageBoxStruct *>(context);
    ControlKit_SetBooleanField<ImageBoxStruct, &ImageBoxStruct::autoSize>(context, value);
    // Turning the flag off requests nothing, so no new size is asked for.
    if (box->autoSize)
        ControlKit_RequestAutoSize(box->control);
    return 1;
}

static int ImageBox_GetImage(void *context, PropertyStruct *out)
{
    return MaskedImage_GetImageName(static_cast<ImageBoxStruct *>(context)->image, out);
}

// The new picture shows at once: the whole box is repainted after the load.
static int ImageBox_SetImage(void *context, PropertyStruct *value)
{
    auto *box = static_cast<ImageBoxStruct *>(context);
    MaskedImage_SetImageName(box->image, value);
    // Dropped before the load because it points into the image object's previous picture. If the
    // load stores no bitmap, the box paints nothing and proposes 0 x 0.
    box->bitmap = nullptr;
    MaskedImage_Load(box->image, box->control, MASKEDIMAGE_PREMULTIPLY, &box->bitmap);
    if (box->autoSize)
        ControlKit_RequestAutoSize(box->control);
    Control_Invalidate(box->control, nullptr);
    return 1;
}

static int32_t ImageBox_Handle(ImageBoxStruct *box, int32_t code, va_list &args)
{
    if (code == CONTROL_MESSAGECREATE) {
        // The record starts to exist here and replaces the incoming pointer, which is why the tag
        // check stands below this branch.
        box = ControlKit_CreateRecord<ImageBoxStruct>(args, ImageBoxTag, OZUL_HERE);
        MaskedImage_Create(&box->image);
        Control_AddProperty(box->control, "AutoSize", PROPERTY_TYPE_BOOLEAN,
                            ControlKit_GetBoolean<ImageBoxStruct, &ImageBoxStruct::autoSize>, box,
                            ImageBox_SetAutoSize, box, 1);
        Control_AddProperty(box->control, "Image", PROPERTY_TYPE_STRING, ImageBox_GetImage, box, ImageBox_SetImage,
                            box, 1);
        return 1;
    }
    OZUL_CHECK_OBJECT(box, ImageBoxTag);
    switch (code) {
    case CONTROL_MESSAGEDESTROY:
        MaskedImage_Destroy(&box->image);
        ControlKit_FreeRecord(args, box, OZUL_HERE);
        return 1;
    case CONTROL_MESSAGEPAINT: {
        if (!box->bitmap)
            return 0;
        CanvasStruct *canvas = ControlArg_Pointer<CanvasStruct>(args);
        Canvas_DrawBitmap(canvas, box->bitmap, 0, 0, nullptr);
        return 1;
    }
    case CONTROL_MESSAGESIZE:
        if (box->autoSize)
            return ControlKit_ProposeSize(args, box->bitmap ? box->bitmap->width : 0,
                                          box->bitmap ? box->bitmap->height : 0);
        return 1;
    default:
        return 0;
    }
}

int32_t ImageBox_Callback(void *data, int32_t code, ...)
{
    va_list args;
    va_start(args, code);
    // The list goes by reference, so the helpers that read arguments advance this one list.
    int32_t answer = ImageBox_Handle(static_cast<ImageBoxStruct *>(data), code, args);
    va_end(args);
    return answer;
}

int ImageBox_Register(SkinStruct *skin)
{
    return Skin_RegisterControlType(skin, "ImageBox", ImageBox_Callback);
}
