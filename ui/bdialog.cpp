// bdialog.cpp — the Dialog control (bdialog.h).
#include "ui/bdialog.h"

#include <cmath>
#include <cstdarg>
#include <iterator>

#include "runtime/mstring.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/thread.h"
#include "ui/bcontrol.h"
#include "ui/bitmap.h"
#include "ui/canvas.h"
#include "ui/maskedimage.h"
#include "ui/property.h"
#include "ui/rectangle.h"

// Runs a skin's dialog: a background picture, a drag area, a pop-up menu, scripts named after the
// control, and a fade while it is inactive. Dialog_Callback receives the framework's messages;
// CREATE builds a DialogStruct that the properties and later messages share, and DESTROY frees it.
// Activation and deactivation only restart the fade clock; TICK turns the clock into a level and
// invalidates the control, and PAINTDONE then applies that level to the finished pixels. Sizing
// passes through the framework and back: a property setter calls Control_SetSize, whose SIZE
// message is answered here with the picture's size.
static const char OzulModulePath[] = ".\\bdialog";

const char DialogTag[] = "DialogStruct:.\\bdialog";
const char DialogTypeName[] = "Dialog";

// Indexed by fadeMode, so the order must match the DIALOG_FADE_ constants. Dialog_SetFadeMode
// searches the same table, so the names read and the names accepted cannot drift apart.
static const char *const DialogFadeNames[] = {"None", "Black", "Color", "Transparent"};

// Property contexts and message data both arrive as untyped pointers and pass through here. The
// check relies on the tag that Dialog_Create sets and Dialog_Destroy clears before freeing the
// record.
static DialogStruct *Dialog_Of(void *context)
{
    auto *dialog = static_cast<DialogStruct *>(context);
    OZUL_CHECK_OBJECT(dialog, DialogTag);
    return dialog;
}

static void Dialog_InvalidateAll(DialogStruct *dialog)
{
    Control_Invalidate(dialog->control, nullptr);
}

// a * b / 255, rounded as the canvas rounds.
static inline uint32_t Dialog_Mul255(uint32_t a, uint32_t b)
{
    // Gives the rounded quotient without a division. For 255 * 255, t is 65153, t >> 8 is 254, and
    // 65407 >> 8 is 255, so full strength leaves a value unchanged.
    uint32_t t = a * b + 128;
    return (t + (t >> 8)) >> 8;
}

// ---- Scripts ---------------------------------------------------------------------------------

static void Dialog_ScriptName(DialogStruct *dialog, const char *pattern, char (&name)[320])
{
    // The name is fetched on every call, so a renamed control finds its scripts under the new
    // name. A control called Main with the pattern "%s.OnLoad" gives "Main.OnLoad"; without a name
    // the result is ".OnLoad".
    const char *controlName = nullptr;
    Control_GetName(dialog->control, &controlName);
    String_FormatC(name, sizeof name, pattern, controlName ? controlName : "");
}

static void Dialog_RunScript(DialogStruct *dialog, const char *pattern)
{
    char name[320];
    Dialog_ScriptName(dialog, pattern, name);
    Control_CallScript(dialog->control, name);
}

// 0 only when OnClose answered a boolean FALSE.
static int32_t Dialog_Close(DialogStruct *dialog)
{
    char name[320];
    Dialog_ScriptName(dialog, "%s.OnClose", name);
    PropertyStruct *result = nullptr;
    Property_Create(&result);
    Control_CallScriptReturn(dialog->control, name, result);
    uint32_t type = 0;
    int32_t answer = 1;
    Property_GetType(result, &type);
    // Only a boolean can veto the close. Any other type, a numeric 0 included, leaves the answer
    // at 1, which for a modal control ends its run.
    if (type == PROPERTY_TYPE_BOOLEAN) {
        int32_t value = 1;
        Property_GetBoolean(result, &value);
        answer = value ? 1 : 0;
    }
    Property_Free(&result);
    return answer;
}

// ---- Pictures --------------------------------------------------------------------------------

static BitmapStruct *Dialog_Bitmap(MaskedImageStruct *image)
{
    BitmapStruct *bitmap = nullptr;
    MaskedImage_GetBitmap(image, &bitmap);
    return bitmap;
}

// Called after either the picture's name or its mask's name changed, so setting both loads twice.
// The bitmap handed back here is not kept; painting and sizing ask the image for it again through
// Dialog_Bitmap.
static void Dialog_ReloadBackground(DialogStruct *dialog)
{
    BitmapStruct *bitmap = nullptr;
    MaskedImage_Load(dialog->background, dialog->control, MASKEDIMAGE_PREMULTIPLY, &bitmap);
    // The zeros are placeholders: the SIZE handler replaces them with the new picture's size. The
    // invalidation below is still needed, because Control_SetSize repaints nothing when the new
    // picture is as large as the old one.
    if (dialog->autoSize)
        Control_SetSize(dialog->control, 0, 0);
    Dialog_InvalidateAll(dialog);
}

// Brightness becomes alpha here, which is the channel Dialog_LeftDown tests. This picture is never
// drawn, so nothing is invalidated.
static void Dialog_ReloadMoveArea(DialogStruct *dialog)
{
    BitmapStruct *bitmap = nullptr;
    MaskedImage_Load(dialog->moveArea, dialog->control, MASKEDIMAGE_LUMINANCETOALPHA, &bitmap);
}

// ---- Properties ------------------------------------------------------------------------------

static int Dialog_GetAutoSize(void *context, PropertyStruct *out)
{
    return Property_SetBoolean(out, Dialog_Of(context)->autoSize);
}
static int Dialog_SetAutoSize(void *context, PropertyStruct *value)
{
    DialogStruct *dialog = Dialog_Of(context);
    int32_t autoSize = 0;
    Property_GetBoolean(value, &autoSize);
    int32_t was = dialog->autoSize;
    // The flag has to be stored before Control_SetSize, because the SIZE message sent from inside
    // that call reads it. Turning the flag off keeps the current size.
    dialog->autoSize = autoSize ? 1 : 0;
    if (dialog->autoSize && !was)
        Control_SetSize(dialog->control, 0, 0);
    return 1;
}

static int Dialog_GetBackgroundImage(void *context, PropertyStruct *out)
{
    return MaskedImage_GetImageName(Dialog_Of(context)->background, out);
}
static int Dialog_SetBackgroundImage(void *context, PropertyStruct *value)
{
    DialogStruct *dialog = Dialog_Of(context);
    // A name the image refuses ends the call before any reload, and the 0 passes the refusal on.
    // The three setters that follow work the same way.
    if (!MaskedImage_SetImageName(dialog->background, value))
        return 0;
    Dialog_ReloadBackground(dialog);
    return 1;
}
static int Dialog_GetBackgroundMask(void *context, PropertyStruct *out)
{
    return MaskedImage_GetMaskName(Dialog_Of(context)->background, out);
}
static int Dialog_SetBackgroundMask(void *context, PropertyStruct *value)
{
    DialogStruct *dialog = Dialog_Of(context);
    if (!MaskedImage_SetMaskName(dialog->background, value))
        return 0;
    Dialog_ReloadBackground(dialog);
    return 1;
}
static int Dialog_GetMoveImage(void *context, PropertyStruct *out)
{
    return MaskedImage_GetImageName(Dialog_Of(context)->moveArea, out);
}
static int Dialog_SetMoveImage(void *context, PropertyStruct *value)
{
    DialogStruct *dialog = Dialog_Of(context);
    if (!MaskedImage_SetImageName(dialog->moveArea, value))
        return 0;
    Dialog_ReloadMoveArea(dialog);
    return 1;
}
static int Dialog_GetMoveMask(void *context, PropertyStruct *out)
{
    return MaskedImage_GetMaskName(Dialog_Of(context)->moveArea, out);
}
static int Dialog_SetMoveMask(void *context, PropertyStruct *value)
{
    DialogStruct *dialog = Dialog_Of(context);
    if (!MaskedImage_SetMaskName(dialog->moveArea, value))
        return 0;
    Dialog_ReloadMoveArea(dialog);
    return 1;
}

static int Dialog_GetCaption(void *context, PropertyStruct *out)
{
    return Property_SetString(out, Dialog_Of(context)->caption);
}
static int Dialog_SetCaption(void *context, PropertyStruct *value)
{
    DialogStruct *dialog = Dialog_Of(context);
    Property_GetStringM(value, &dialog->caption);
    IWindow *window = nullptr;
    Control_GetWindow(dialog->control, &window);
    // Only top-level controls have a window. For a child the caption is just stored and can be
    // read back.
    if (window) {
        OZUL_CHECK_POINTER(window->table);
        OZUL_CHECK_POINTER(window->table->SetTitle);
        window->table->SetTitle(window, dialog->caption);
    }
    return 1;
}

static int Dialog_GetFadeMode(void *context, PropertyStruct *out)
{
    return Property_SetString(out, DialogFadeNames[Dialog_Of(context)->fadeMode]);
}
// Names match without regard to case, and the getter gives the table's spelling: "black" reads
// back as "Black". An unknown name is logged and leaves the old mode in force.
static int Dialog_SetFadeMode(void *context, PropertyStruct *value)
{
    DialogStruct *dialog = Dialog_Of(context);
    const char *text = nullptr;
    Property_GetStringPtr(value, &text);
    for (int32_t mode = DIALOG_FADE_NONE; mode <= DIALOG_FADE_TRANSPARENT; mode++) {
        if (!String_EqualNoCase(text, DialogFadeNames[mode]))
            continue;
        // At level 0 Dialog_PaintDone changes no pixel in any mode, so a repaint is needed only
        // while some fade is showing.
        if (mode != dialog->fadeMode && dialog->fadeLevel != 0) {
            dialog->fadeMode = mode;
            Dialog_InvalidateAll(dialog);
        }
        dialog->fadeMode = mode;
        return 1;
    }
    Control_LogRefusal(dialog->control, OZUL_HERE);
    Debug_Log("Invalid property value (%s) supplied for (%s)\n", text, "FadeMode");
    return 0;
}

static int Dialog_GetFadeRate(void *context, PropertyStruct *out)
{
    return Property_SetFloat64(out, Dialog_Of(context)->fadeRate);
}
// The rate is the length of a full fade in seconds, since Dialog_ComputeLevel compares it with a
// difference of Time_GetSeconds values. With 0 the level jumps to its end value at the next tick.
static int Dialog_SetFadeRate(void *context, PropertyStruct *value)
{
    DialogStruct *dialog = Dialog_Of(context);
    double rate = 0;
    Property_GetFloat64(value, &rate);
    dialog->fadeRate = rate > 0 ? rate : 0.0; // a NaN is not above 0 either
    return 1;
}

static int Dialog_GetFadePercent(void *context, PropertyStruct *out)
{
    return Property_SetFloat64(out, Dialog_Of(context)->fadePercent);
}
static int Dialog_SetFadePercent(void *context, PropertyStruct *value)
{
    DialogStruct *dialog = Dialog_Of(context);
    double percent = 0;
    Property_GetFloat64(value, &percent);
    // Written as a negated comparison so that a NaN becomes 0 too. The stored value therefore
    // stays within 0 to 1, which the level computation needs to fit its result into a byte.
    percent = !(percent > 0) ? 0.0 : percent >= 1 ? 1.0 : percent;
    // fadeLevel itself is not touched here; the next tick recomputes it from the new percentage.
    if (percent != dialog->fadePercent && dialog->fadeLevel != 0) {
        dialog->fadePercent = percent;
        Dialog_InvalidateAll(dialog);
    }
    dialog->fadePercent = percent;
    return 1;
}

// Control_Release clears the pointer as well, so a second call does nothing.
static void Dialog_DropMenu(DialogStruct *dialog)
{
    if (dialog->menu)
        Control_Release(&dialog->menu);
}

static int Dialog_GetMenu(void *context, PropertyStruct *out)
{
    DialogStruct *dialog = Dialog_Of(context);
    IScriptingObject *object = nullptr;
    if (dialog->menu)
        Control_GetObject(dialog->menu, &object);
    return Property_SetObject(out, object);
}
// An empty value is taken as no menu.
static int Dialog_SetMenu(void *context, PropertyStruct *value)
{
    DialogStruct *dialog = Dialog_Of(context);
    // The old menu goes first, so a value that turns out not to be a control leaves the dialog
    // without a menu rather than with the previous one.
    Dialog_DropMenu(dialog);
    IScriptingObject *object = nullptr;
    Property_GetObject(value, &object);
    if (!object)
        return 1;
    void *record = nullptr;
    if (!ScriptingObject_Cast(object, "Control", &record)) {
        // On this path the object is given back at once. On success it is not released here: the
        // dialog keeps the reference in menu until Dialog_DropMenu drops it.
        ScriptingObject_Release(object);
        return 0;
    }
    dialog->menu = static_cast<ControlStruct *>(record);
    return 1;
}

static void Dialog_AddProperties(DialogStruct *dialog)
{
    const PropertyRow rows[] = {
        {"AutoSize", PROPERTY_TYPE_BOOLEAN, Dialog_GetAutoSize, Dialog_SetAutoSize},
        {"BackgroundImage", PROPERTY_TYPE_STRING, Dialog_GetBackgroundImage, Dialog_SetBackgroundImage},
        {"BackgroundMask", PROPERTY_TYPE_STRING, Dialog_GetBackgroundMask, Dialog_SetBackgroundMask},
        {"Caption", PROPERTY_TYPE_STRING, Dialog_GetCaption, Dialog_SetCaption},
        {"MoveImage", PROPERTY_TYPE_STRING, Dialog_GetMoveImage, Dialog_SetMoveImage},
        {"MoveMask", PROPERTY_TYPE_STRING, Dialog_GetMoveMask, Dialog_SetMoveMask},
        {"FadeMode", PROPERTY_TYPE_STRING, Dialog_GetFadeMode, Dialog_SetFadeMode},
        {"FadeRate", PROPERTY_TYPE_FLOAT64, Dialog_GetFadeRate, Dialog_SetFadeRate},
        {"FadePercent", PROPERTY_TYPE_FLOAT64, Dialog_GetFadePercent, Dialog_SetFadePercent},
        {"Menu", PROPERTY_TYPE_OBJECT, Dialog_GetMenu, Dialog_SetMenu},
    };
    // The dialog is the context of every row, which is how the getters and setters reach it
    // through Dialog_Of. They use the caption and both images, so those must exist before this
    // call.
    Control_AddProperties(dialog->control, rows, static_cast<int32_t>(std::size(rows)), dialog);
}

// ---- Fading ----------------------------------------------------------------------------------

static uint8_t Dialog_ComputeLevel(const DialogStruct *dialog, double now)
{
    double t = now - dialog->fadeStart, rate = dialog->fadeRate, percent = dialog->fadePercent;
    double v = 0;
    // A rate of 0 does not reach the divisions once t is 0 or more, because t < rate is then
    // false.
    if (dialog->active)
        v = t < rate ? (1 - t / rate) * percent : 0;
    else
        v = t < rate ? t * percent / rate : percent;
    v = v < 0 ? 0 : v > percent ? percent : v;
    return static_cast<uint8_t>(std::trunc(v * 255 + 0.5));
}

static void Dialog_Tick(DialogStruct *dialog)
{
    uint8_t level = Dialog_ComputeLevel(dialog, Time_GetSeconds());
    // Comparing the rounded byte rather than the time means that a finished fade, or a tick too
    // short to change the level, costs no repaint.
    if (level == dialog->fadeLevel)
        return;
    dialog->fadeLevel = level;
    Dialog_InvalidateAll(dialog);
}

// The running fade turns round from the level it reached.
static void Dialog_Activate(DialogStruct *dialog)
{
    if (dialog->active)
        return;
    dialog->active = 1;
    double now = Time_GetSeconds(), percent = dialog->fadePercent;
    // Solves the falling formula for the start time that yields the present level now, so the
    // picture does not jump. At level 64, percent 0.5 and rate 2 the start lies about 0.996
    // seconds back, and Dialog_ComputeLevel gives 64 again. A percent of 0 would divide by zero,
    // so it starts at now.
    dialog->fadeStart = percent != 0 ? now + ((dialog->fadeLevel / 255.0) / percent - 1) * dialog->fadeRate : now;
    int32_t visible = 0;
    // The held reference keeps the menu's record valid even after the menu was disposed.
    // Control_IsVisible answers 0 in that case, so the flag counts only after a nonzero answer.
    if (dialog->menu && Control_IsVisible(dialog->menu, &visible) && visible)
        Control_SetVisible(dialog->menu, 0);
}

static void Dialog_Deactivate(DialogStruct *dialog)
{
    if (!dialog->active)
        return;
    dialog->active = 0;
    double now = Time_GetSeconds(), percent = dialog->fadePercent;
    // The same inversion for the rising formula: level 64 with percent 0.5 and rate 2 puts the
    // start about 1.004 seconds back. A dialog deactivated halfway through brightening darkens
    // again from where it stood.
    dialog->fadeStart = percent != 0 ? now - ((dialog->fadeLevel / 255.0) / percent) * dialog->fadeRate : now;
}

static int Dialog_IsMinimized(DialogStruct *dialog)
{
    IWindow *window = nullptr;
    Control_GetWindow(dialog->control, &window);
    // A child control has no window of its own and counts as not minimized.
    if (!window)
        return 0;
    OZUL_CHECK_POINTER(window->table);
    OZUL_CHECK_POINTER(window->table->IsMinimized);
    int32_t minimized = 0;
    window->table->IsMinimized(window, &minimized);
    return minimized != 0;
}

// Fades one four-byte pixel in place. The black mode scales the three colour bytes and leaves
// alpha; the transparent mode scales all four together, which keeps premultiplied pixels
// consistent.
static void Dialog_FadePixel(uint8_t *p, int32_t mode, uint32_t level)
{
    uint32_t keep = 255 - level;
    if (mode == DIALOG_FADE_COLOR) {
        // The third byte weighs one half and the first two a quarter each: 40, 80 and 200 give (60
        // + 200) >> 1 = 130. At level 64 the first byte becomes 30 + 33 = 63. The two shares
        // cannot exceed 255 together, because keep and level add up to 255.
        uint32_t grey = (((uint32_t{p[0]} + p[1]) >> 1) + p[2]) >> 1;
        uint32_t added = Dialog_Mul255(grey, level);
        for (int i = 0; i < 3; i++)
            p[i] = static_cast<uint8_t>(Dialog_Mul255(p[i], keep) + added);
        return;
    }
    int channels = mode == DIALOG_FADE_TRANSPARENT ? 4 : 3;
    for (int i = 0; i < channels; i++)
        p[i] = static_cast<uint8_t>(Dialog_Mul255(p[i], keep));
}

// The painted rectangle (control coordinates) is faded where it meets the canvas's
// visible area.
static void Dialog_PaintDone(DialogStruct *dialog, CanvasStruct *canvas, const Rectangle *painted)
{
    if (!canvas || !painted || dialog->fadeLevel == 0 || dialog->fadeMode == DIALOG_FADE_NONE ||
        Dialog_IsMinimized(dialog))
        return;
    int32_t ox = 0, oy = 0;
    Canvas_GetOrigin(canvas, &ox, &oy);
    // Moves the rectangle from control to canvas coordinates. With origin (10, 20), a painted area
    // of 100 x 50 at (0, 0) and a visible area of 60 x 40 at (0, 0), the part to fade is 50 x 20
    // at (10, 20).
    Rectangle moved{painted->X + ox, painted->Y + oy, painted->Width, painted->Height};
    Rectangle visible{}, area{};
    if (!Canvas_GetVisibleRect(canvas, &visible) || !Rectangle_Intersect(&moved, &visible, &area))
        return;
    for (int32_t y = area.Y; y < area.Y + area.Height; y++) {
        uint8_t *row = nullptr;
        if (!Canvas_GetPixelAddress(canvas, area.X, y, &row))
            continue;
        for (int32_t x = 0; x < area.Width; x++)
            Dialog_FadePixel(row + 4 * x, dialog->fadeMode, dialog->fadeLevel);
    }
}

// ---- Input -----------------------------------------------------------------------------------

static int Dialog_HasCapture(DialogStruct *dialog)
{
    int32_t capture = 0;
    Control_HasCapture(dialog->control, &capture);
    return capture != 0;
}

static void Dialog_LeftDown(DialogStruct *dialog, int32_t x, int32_t y)
{
    BitmapStruct *bitmap = Dialog_Bitmap(dialog->moveArea);
    if (Dialog_HasCapture(dialog) || !bitmap)
        return;
    int32_t width = 0, height = 0;
    Bitmap_GetSize(bitmap, &width, &height);
    uint8_t *pixel = nullptr;
    // The point is checked against the move picture, not the dialog, and the picture lies unscaled
    // at the dialog's top-left corner. Clicks beyond a smaller picture start no drag.
    if (x < 0 || y < 0 || x >= width || y >= height || !Bitmap_GetPixelAddress(bitmap, x, y, &pixel))
        return;
    // Alpha 128 and above can be grabbed, 127 and below cannot.
    if (pixel[3] < 128)
        return;
    dialog->grabX = x;
    dialog->grabY = y;
    Control_SetCapture(dialog->control, 1);
}

static void Dialog_MouseMove(DialogStruct *dialog, int32_t x, int32_t y)
{
    if (!Dialog_HasCapture(dialog))
        return;
    int32_t left = 0, top = 0;
    Control_GetPosition(dialog->control, &left, &top);
    // x and y are relative to the dialog, which moves along, so the grab point stays fixed during
    // the drag. Grabbed at x 30 with the dialog at 100, a pointer at 35 moves it to 105, where the
    // pointer is at 30 again.
    Control_SetPosition(dialog->control, left + (x - dialog->grabX), top + (y - dialog->grabY));
}

static void Dialog_PopMenu(DialogStruct *dialog, int32_t x, int32_t y)
{
    if (!dialog->menu)
        return;
    int32_t left = 0, top = 0;
    Control_GetPosition(dialog->control, &left, &top);
    // A top-level dialog's position is in screen pixels, so a click at (15, 40) in a dialog at
    // (200, 100) puts the menu at (215, 140). Placing it before showing it avoids a flash at the
    // old spot, and showing must precede activation, which is refused for hidden controls.
    Control_SetPosition(dialog->menu, left + x, top + y);
    Control_SetVisible(dialog->menu, 1);
    Control_Activate(dialog->menu, 1);
}

// ---- The procedure ---------------------------------------------------------------------------

static int32_t Dialog_Create(va_list &args)
{
    void **slot = ControlArg_Pointer<void *>(args);
    ControlStruct *owner = ControlArg_Pointer<ControlStruct>(args);
    void *next = ControlArg_Pointer<void>(args);
    void *nextData = ControlArg_Pointer<void>(args);
    OZUL_CHECK_POINTER(slot);
    if (*slot)
        OZUL_FATAL("Assertion failed (*Data == NULL)\nControl data is set already\n");
    OZUL_CHECK_POINTER(owner);
    if (next || nextData)
        OZUL_FATAL("Assertion failed (Next == NULL)\nDialog takes no further procedure\n");
    auto *dialog = static_cast<DialogStruct *>(Memory_Alloc(sizeof(DialogStruct), OZUL_HERE));
    *dialog = DialogStruct{};
    dialog->tag = DialogTag;
    dialog->control = owner;
    ManagedString_Create(OZUL_HERE, &dialog->caption);
    MaskedImage_Create(&dialog->background);
    MaskedImage_Create(&dialog->moveArea);
    Dialog_AddProperties(dialog);
    *slot = dialog;
    return 1;
}

static int32_t Dialog_Destroy(va_list &args)
{
    void **slot = ControlArg_Pointer<void *>(args);
    OZUL_CHECK_POINTER(slot);
    // The record comes from the slot, which is emptied before anything is torn down, so the
    // control no longer points at memory about to be freed.
    DialogStruct *dialog = Dialog_Of(*slot);
    *slot = nullptr;
    Dialog_DropMenu(dialog);
    MaskedImage_Destroy(&dialog->background);
    MaskedImage_Destroy(&dialog->moveArea);
    ManagedString_Destroy(OZUL_HERE, &dialog->caption);
    dialog->tag = nullptr;
    Memory_Free(dialog, sizeof(DialogStruct), OZUL_HERE);
    return 1;
}

static int32_t Dialog_Handle(DialogStruct *dialog, int32_t code, va_list &args)
{
    switch (code) {
    case CONTROL_MESSAGETICK:
        Dialog_Tick(dialog);
        return 1;
    case CONTROL_MESSAGEPAINT: {
        CanvasStruct *canvas = ControlArg_Pointer<CanvasStruct>(args);
        // Answering 1 without drawing also prevents the white fill that an answer of 0 would
        // bring.
        if (Dialog_IsMinimized(dialog))
            return 1;
        BitmapStruct *bitmap = Dialog_Bitmap(dialog->background);
        if (!bitmap)
            return 0; // the window shows white
        Canvas_DrawBitmap(canvas, bitmap, 0, 0, nullptr);
        return 1;
    }
    case CONTROL_MESSAGEPAINTDONE: {
        CanvasStruct *canvas = ControlArg_Pointer<CanvasStruct>(args);
        Rectangle *painted = ControlArg_Pointer<Rectangle>(args);
        Dialog_PaintDone(dialog, canvas, painted);
        return 1;
    }
    case CONTROL_MESSAGECLOSE:
        return Dialog_Close(dialog);
    case CONTROL_MESSAGEACTIVATE:
        Dialog_Activate(dialog);
        return 1;
    case CONTROL_MESSAGEDEACTIVATE:
        Dialog_Deactivate(dialog);
        return 1;
    case CONTROL_MESSAGESIZE: {
        int32_t *width = ControlArg_Pointer<int32_t>(args);
        int32_t *height = ControlArg_Pointer<int32_t>(args);
        // With AutoSize on, whatever size the caller asked for is overwritten: the background's
        // size wins, or 0 x 0 when no picture is loaded.
        if (dialog->autoSize && width && height) {
            *width = *height = 0;
            if (BitmapStruct *bitmap = Dialog_Bitmap(dialog->background))
                Bitmap_GetSize(bitmap, width, height);
        }
        return 1;
    }
    case CONTROL_MESSAGEMOUSEMOVE: {
        // Each initializer finishes before the next begins, so x takes the first argument and y
        // the second. Putting both reads into one call's argument list would lose that order.
        int32_t x = ControlArg_Int32(args), y = ControlArg_Int32(args);
        Dialog_MouseMove(dialog, x, y);
        return 1;
    }
    case CONTROL_MESSAGELBUTTONDOWN: {
        int32_t x = ControlArg_Int32(args), y = ControlArg_Int32(args);
        Dialog_LeftDown(dialog, x, y);
        return 1;
    }
    case CONTROL_MESSAGELBUTTONUP:
        if (Dialog_HasCapture(dialog))
            Control_SetCapture(dialog->control, 0);
        return 1;
    case CONTROL_MESSAGERBUTTONDOWN: {
        int32_t x = ControlArg_Int32(args), y = ControlArg_Int32(args);
        Dialog_PopMenu(dialog, x, y);
        return 1;
    }
    case CONTROL_MESSAGEMINIMIZE:
        Dialog_RunScript(dialog, "%s.OnMinimize");
        return 1;
    case CONTROL_MESSAGERESTORE:
        Dialog_RunScript(dialog, "%s.OnRestore");
        return 1;
    // OnLoad and OnUnload are tied to the modal run, not to creation and disposal: a dialog that
    // is merely made visible runs neither, and one run modally twice runs both twice.
    case CONTROL_MESSAGEMODALBEGIN:
        Dialog_RunScript(dialog, "%s.OnLoad");
        return 1;
    case CONTROL_MESSAGEMODALEND:
        Dialog_RunScript(dialog, "%s.OnUnload");
        return 1;
    default:
        return 0;
    }
}

// CREATE and DESTROY are picked out first because they work on the data slot passed as an
// argument; at CREATE there is no record yet for Dialog_Of to check. The other messages need a
// valid record in data, even those that end up unhandled with answer 0.
int32_t Dialog_Callback(void *data, int32_t code, ...)
{
    va_list args;
    va_start(args, code);
    int32_t answer = 0;
    if (code == CONTROL_MESSAGECREATE)
        answer = Dialog_Create(args);
    else if (code == CONTROL_MESSAGEDESTROY)
        answer = Dialog_Destroy(args);
    else
        answer = Dialog_Handle(Dialog_Of(data), code, args);
    va_end(args);
    return answer;
}
