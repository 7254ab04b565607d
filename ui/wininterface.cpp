// wininterface.cpp — layered windows (wininterface.h).
#include "ui/wininterface.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/display.h"
#include "runtime/mstring.h"
#include "runtime/ozul-core.h"
#include "ui/bitmap.h"
#include "ui/canvas.h"
#include "ui/cursor.h"
#include "ui/dirtyman.h"

// Implements top-level windows on top of the display layer. A window record holds a display
// handle, a 32-bit picture, a list of dirty areas and an optional cursor that it draws into that
// picture. Display events arrive at Window_Proc, which updates the cursor and then calls the
// owner. Invalidation only records areas; Window_PaintAll later has the owners paint them and
// presents the result. The WinInterface functions at the end wrap the same slots with state
// readings before and after, and end fatally when a change has unexpected side effects. The host's
// activating flag is shared by all its windows.
static const char OzulModulePath[] = ".\\wininterface";

// Stored in the record by Window_Create and cleared by Window_Destroy. The object checks compare
// against it, so a pointer to something else is caught before its fields are used.
const char WindowTag[] = "WindowStruct:.\\wininterface";
const char WindowListTag[] = "WindowStructLinked:.\\win32winman";

// Callers hold only the address of the iface member, so the record is found by subtracting that
// member's offset: with iface 8 bytes in, an interface at 1008 belongs to a record at 1000. The
// subtraction is right only for interfaces made by Window_Create, which is why the tag is checked
// straight after it.
static WindowStruct *Window_Get(IWindow *window)
{
    OZUL_CHECK_POINTER(window);
    auto *record = reinterpret_cast<WindowStruct *>(reinterpret_cast<char *>(window) - offsetof(WindowStruct, iface));
    OZUL_CHECK_OBJECT(record, WindowTag);
    return record;
}

WindowStruct *Window_FromInterface(IWindow *window)
{
    return Window_Get(window);
}

static int Window_SetCursorInt(WindowStruct *w, IScriptingObject *cursor);
static CursorStruct *Window_CursorRecord(WindowStruct *w);
static int32_t Window_PointerFor(CursorStruct *cursor, int drawnHere);
static void Window_SetPointerShape(WindowStruct *w, int32_t shape);

// The host borrows the display and the manager and frees neither. Windows keep a pointer to the
// host and use it until they are destroyed, so it must stay at the same address and outlive them.
int WindowHost_Init(WindowHostStruct *host, DisplayStruct *display, IWindowManager *manager)
{
    OZUL_CHECK_POINTER(host);
    OZUL_CHECK_POINTER(display);
    OZUL_CHECK_POINTER(manager);
    host->display = display;
    host->manager = manager;
    Linked_Init(&host->windows);
    host->activating = 0;
    return 1;
}

// Windows enter the list in Window_Create and leave it in Window_Destroy, so this tells whether a
// window made on the host is still alive.
int WindowHost_IsEmpty(WindowHostStruct *host)
{
    OZUL_CHECK_POINTER(host);
    return Linked_IsEmpty(&host->windows);
}

// The user data is the record that Window_Create handed to Display_CreateWindow, not the interface
// pointer, so it is cast directly and needs no offset arithmetic.
static void Window_DisplayProc(DisplayWindowStruct *, void *userData, const DisplayEvent *event)
{
    Window_Proc(static_cast<WindowStruct *>(userData), event);
}

// ---- State ---------------------------------------------------------------------

static int Window_IsVisibleInt(WindowStruct *w) { return Display_IsVisible(w->handle); }
// The display stores the opposite sense, enabled. The negation also reduces the answer to exactly
// 0 or 1, which the setters need for their comparison with !!disabled.
static int Window_IsDisabledInt(WindowStruct *w) { return !Display_IsEnabled(w->handle); }
static int Window_IsActiveInt(WindowStruct *w) { return Display_IsActive(w->handle); }
static int Window_HasCaptureInt(WindowStruct *w) { return Display_HasCapture(w->handle); }
static int Window_IsMinimizedInt(WindowStruct *w) { return Display_IsMinimized(w->handle); }

// The precondition texts name the checks as the system has always written them.
#define WINDOW_ASSERT(condition, written, text)                                                              \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            OZUL_FATAL("Assertion failed (" written ")\n" text "\n");                                        \
    } while (0)

// Called before a window is hidden, disabled, deactivated or minimized, so that it does not keep
// the mouse in a state where Window_SetCapture would refuse to grant it. Does nothing when the
// window has no capture.
static void Window_ReleaseCaptureInt(WindowStruct *w)
{
    if (Window_HasCaptureInt(w))
        Display_SetCapture(w->handle, 0);
}

// The manager's flag stays up while the activation changes, so the window procedure
// can tell these changes from those caused from outside.
static void Window_TakeForegroundInt(WindowStruct *w)
{
    w->host->activating = 1;
    Display_Activate(w->handle, 0);
    w->host->activating = 0;
}

// Expects a window that is neither active nor capturing, as a hidden one should be.
// Window_SetVisible keeps that true by giving up both before it hides a window.
static void Window_ShowInt(WindowStruct *w)
{
    WINDOW_ASSERT(Window_IsActiveInt(w) == 0, "Window_IsActiveInt(Window) == FALSE", "Internal error");
    WINDOW_ASSERT(Window_HasCaptureInt(w) == 0, "Window_HasCaptureInt(Window) == FALSE", "Internal error");
    Display_SetVisible(w->handle, 1);
}

// The flag is raised before the window is shown as well as before it is activated, because showing
// may also move the activation. A hidden window must be shown first to take the foreground.
static void Window_BringForegroundInt(WindowStruct *w)
{
    w->host->activating = 1;
    if (!Window_IsVisibleInt(w))
        Window_ShowInt(w);
    Display_Activate(w->handle, 1);
    w->host->activating = 0;
}

static int Window_SetVisible(IWindow *self, int32_t visible)
{
    WindowStruct *w = Window_Get(self);
    // The request is reduced to 0 or 1 before the comparison, so a caller passing 5 for true
    // matches a visible window. An unchanged state returns at once and causes no display calls;
    // the other setters begin the same way.
    if (!!visible == Window_IsVisibleInt(w))
        return 1;
    if (visible) {
        Window_ShowInt(w);
        return 1;
    }
    // The order matters: capture goes first, then the activation, and only then is the window
    // hidden. Hiding first would leave an invisible window active or capturing, which
    // Window_ShowInt rejects the next time it is shown.
    Window_ReleaseCaptureInt(w);
    if (Window_IsActiveInt(w))
        Window_TakeForegroundInt(w);
    Display_SetVisible(w->handle, 0);
    return 1;
}

static int Window_SetDisabled(IWindow *self, int32_t disabled)
{
    WindowStruct *w = Window_Get(self);
    if (!!disabled == Window_IsDisabledInt(w))
        return 1;
    if (disabled) {
        // Capture and activation are given up while the window is still enabled, so that it is
        // never left disabled and active. The assertions on the enabling path below depend on
        // this.
        Window_ReleaseCaptureInt(w);
        if (Window_IsActiveInt(w))
            Window_TakeForegroundInt(w);
        Display_SetEnabled(w->handle, 0);
        // A disabled window draws no cursor of its own: the system shape shows.
        Window_SetPointerShape(w, w->cursor ? Window_PointerFor(Window_CursorRecord(w), 0) : DISPLAY_POINTER_HIDDEN);
        return 1;
    }
    WINDOW_ASSERT(Window_IsActiveInt(w) == 0, "Window_IsActiveInt(Window) == FALSE", "Internal error");
    WINDOW_ASSERT(Window_HasCaptureInt(w) == 0, "Window_HasCaptureInt(Window) == FALSE", "Internal error");
    Display_SetEnabled(w->handle, 1);
    // An enabled window draws its cursor picture itself again, so the system pointer goes back to
    // hidden when the cursor has a bitmap, and otherwise to the shape of its state.
    Window_SetPointerShape(w, Window_PointerFor(Window_CursorRecord(w), 1));
    return 1;
}

static int Window_Activate(IWindow *self, int32_t active)
{
    WindowStruct *w = Window_Get(self);
    if (!!active == Window_IsActiveInt(w))
        return 1;
    // Reached only when the state has to change. A disabled window is inactive already, so asking
    // to deactivate it returned above, while asking to activate it is fatal.
    WINDOW_ASSERT(Window_IsDisabledInt(w) == 0, "Window_IsDisabledInt(Window) == FALSE",
                  "You can't activate disabled window");
    if (active) {
        WINDOW_ASSERT(Window_HasCaptureInt(w) == 0, "Window_HasCaptureInt(Window) == FALSE", "Internal error");
        Window_BringForegroundInt(w);
    } else {
        // Capture is released before the activation goes, since only an active window may hold it.
        Window_ReleaseCaptureInt(w);
        Window_TakeForegroundInt(w);
    }
    return 1;
}

static int Window_SetCapture(IWindow *self, int32_t capture)
{
    WindowStruct *w = Window_Get(self);
    if (!!capture == Window_HasCaptureInt(w))
        return 1;
    // The three checks make capture possible only for an enabled, visible and active window. They
    // also run on release, but a release gets this far only if the window holds the capture, and
    // then all three should hold.
    WINDOW_ASSERT(Window_IsDisabledInt(w) == 0, "Window_IsDisabledInt(Window) == FALSE",
                  "You can't set capture to disabled window");
    WINDOW_ASSERT(Window_IsVisibleInt(w) == 1, "Window_IsVisibleInt(Window) == TRUE",
                  "You can't set capture to invisible window");
    WINDOW_ASSERT(Window_IsActiveInt(w) == 1, "Window_IsActiveInt(Window) == TRUE",
                  "You can't set capture to non-active window");
    Display_SetCapture(w->handle, capture ? 1 : 0);
    return 1;
}

static int Window_Minimize(IWindow *self, int32_t minimized)
{
    WindowStruct *w = Window_Get(self);
    if (!!minimized == Window_IsMinimizedInt(w))
        return 1;
    // Both directions need an enabled, visible window, so restoring is checked like minimizing.
    // Only minimizing has a capture to release.
    WINDOW_ASSERT(Window_IsDisabledInt(w) == 0, "Window_IsDisabledInt(Window) == FALSE",
                  "You can't minimize a disabled window");
    WINDOW_ASSERT(Window_IsVisibleInt(w) == 1, "Window_IsVisibleInt(Window) == TRUE",
                  "You can't minimize an invisible window");
    if (minimized)
        Window_ReleaseCaptureInt(w);
    Display_Minimize(w->handle, minimized ? 1 : 0);
    return 1;
}

// Produces a query slot from an expression over the record w. The expression is evaluated only
// after both pointers are checked, and the slot itself answers 1; the state comes back through
// out.
#define WINDOW_QUERY(name, expression)                                                                       \
    static int name(IWindow *self, int32_t *out)                                                             \
    {                                                                                                        \
        WindowStruct *w = Window_Get(self);                                                                  \
        OZUL_CHECK_POINTER(out);                                                                             \
        *out = (expression);                                                                                 \
        return 1;                                                                                            \
    }
WINDOW_QUERY(Window_IsVisible, Window_IsVisibleInt(w))
WINDOW_QUERY(Window_IsDisabled, Window_IsDisabledInt(w))
WINDOW_QUERY(Window_IsActive, Window_IsActiveInt(w))
WINDOW_QUERY(Window_HasCapture, Window_HasCaptureInt(w))
WINDOW_QUERY(Window_IsMinimized, Window_IsMinimizedInt(w))

// ---- Title, rectangle and the rest ----------------------------------------------

static int Window_SetTitle(IWindow *self, const char *text)
{
    WindowStruct *w = Window_Get(self);
    OZUL_CHECK_POINTER(text);
    // The record keeps its own copy, and the display is given that copy, so the caller's text need
    // not outlive the call. Both title getters read the copy and never ask the display.
    ManagedString_Set(&w->title, OZUL_HERE, text);
    Display_SetTitle(w->handle, w->title);
    return 1;
}

static int Window_GetTitleBuffer(IWindow *self, char *buffer, int32_t size)
{
    WindowStruct *w = Window_Get(self);
    OZUL_CHECK_POINTER(buffer);
    // A buffer without room for even the terminator is left untouched, and the call still answers
    // 1. This test also keeps size - 1 from going negative and turning into a huge size_t.
    if (size <= 0)
        return 1;
    // One byte is kept back for the terminator. With size 5 the title "Window" gives length 4 and
    // the buffer receives "Wind"; with size 1 it receives an empty string.
    size_t length = std::min(std::strlen(w->title), static_cast<size_t>(size - 1));
    std::memcpy(buffer, w->title, length);
    buffer[length] = 0;
    return 1;
}

static int Window_GetTitle(IWindow *self, const char **text)
{
    // The caller gets a pointer to the window's own string, not a copy. It must not be freed, nor
    // used after the title changes or the window is destroyed.
    WindowStruct *w = Window_Get(self);
    OZUL_CHECK_POINTER(text);
    *text = w->title;
    return 1;
}

static int Window_SetRect(IWindow *self, int32_t x, int32_t y, int32_t width, int32_t height)
{
    WindowStruct *w = Window_Get(self);
    if (width < 0)
        OZUL_FATAL("Assertion failed (Width >= 0)\nInvalid window width (%d)\n", width);
    if (height < 0)
        OZUL_FATAL("Assertion failed (Height >= 0)\nInvalid window height (%d)\n", height);
    // The old size has to be read before the display changes it, because it decides below whether
    // the dirty manager must be resized.
    int32_t oldX = 0, oldY = 0, oldWidth = 0, oldHeight = 0;
    Display_GetRect(w->handle, &oldX, &oldY, &oldWidth, &oldHeight);
    // The display takes sides and positions within 16 bits; a script can ask for more.
    if (!Display_SetRect(w->handle, x, y, width, height)) {
        Debug_Log("Window rectangle (%d, %d, %d, %d) refused by the display\n", x, y, width, height);
        return 0;
    }
    // Dirty areas are relative to the window, so a plain move leaves them valid and needs no
    // repaint. Only a new width or height reaches the dirty manager; the bitmap itself is refitted
    // at the next paint.
    if (width != oldWidth || height != oldHeight)
        DirtyRectangleManager_SetSize(w->dirty, width, height);
    return 1;
}

static int Window_GetRect(IWindow *self, int32_t *x, int32_t *y, int32_t *width, int32_t *height)
{
    WindowStruct *w = Window_Get(self);
    OZUL_CHECK_POINTER(x);
    OZUL_CHECK_POINTER(y);
    OZUL_CHECK_POINTER(width);
    OZUL_CHECK_POINTER(height);
    return Display_GetRect(w->handle, x, y, width, height);
}

static int Window_Invalidate(IWindow *self, const Rectangle *rectangle)
{
    WindowStruct *w = Window_Get(self);
    // A null rectangle means the whole window. Nothing is drawn here: the area waits until
    // Window_PaintInt runs, so several calls between two paints are served by one cycle.
    if (rectangle)
        return DirtyRectangleManager_Add(w->dirty, rectangle);
    return DirtyRectangleManager_InvalidateAll(w->dirty);
}

static int Window_SetCursor(IWindow *self, IScriptingObject *cursor)
{
    return Window_SetCursorInt(Window_Get(self), cursor);
}

static int Window_GetManager(IWindow *self, IWindowManager **manager)
{
    WindowStruct *w = Window_Get(self);
    OZUL_CHECK_POINTER(manager);
    *manager = w->host->manager;
    return 1;
}

static int Window_GetHandle(IWindow *self, void **handle)
{
    WindowStruct *w = Window_Get(self);
    OZUL_CHECK_POINTER(handle);
    *handle = w->handle;
    return 1;
}

static int Window_Destroy(IWindow *self)
{
    WindowStruct *w = Window_Get(self);
    // Detached first: nothing of the destruction reaches the owner any more.
    w->detached = 1;
    // The display window goes while the record is still whole, because events sent during its
    // destruction still reach Window_Proc, which reads the detached flag and drops them.
    Display_DestroyWindow(&w->handle);
    // Each canvas goes before the bitmap whose pixels it points to. The cursor object is not
    // released: the window only borrows it, so whoever set it must keep it alive while it is set.
    if (w->canvas)
        Canvas_Destroy(&w->canvas);
    if (w->bitmap)
        Bitmap_Destroy(&w->bitmap);
    if (w->savedUnderCanvas)
        Canvas_Destroy(&w->savedUnderCanvas);
    if (w->savedUnder)
        Bitmap_Destroy(&w->savedUnder);
    ManagedString_Destroy(OZUL_HERE, &w->title);
    DirtyRectangleManager_Destroy(&w->dirty);
    // The record leaves the host's list before its memory is freed, since a later paint walks that
    // list. Clearing the tag makes the object check fail for a late use of the old pointer as long
    // as the memory has not been reused.
    Linked_Unlink(&w->host->windows, w);
    w->tag = nullptr;
    Memory_Free(w, sizeof(WindowStruct), OZUL_HERE);
    return 1;
}

// ---- The drawn cursor ------------------------------------------------------------------
// A cursor object with a picture hides the system pointer: the window draws the
// picture into its own bitmap under the pointer, keeping the pixels below it. The
// cursor position is the picture's top-left (the pointer minus the hot spot).

static CursorStruct *Window_CursorRecord(WindowStruct *w)
{
    return w->cursor ? Cursor_FromObject(w->cursor) : nullptr;
}

// The canvas over the whole picture, or NULL before the first paint.
static CanvasStruct *Window_WholeCanvas(WindowStruct *w)
{
    if (!w->canvas || !w->pixels)
        return nullptr;
    // Painting leaves the canvas clipped to the last dirty area. Without this reset, saving,
    // drawing or restoring the cursor outside that area would be cut off.
    Rectangle whole{0, 0, w->bitmapWidth, w->bitmapHeight};
    Canvas_SetOrigin(w->canvas, 0, 0);
    Canvas_SetClip(w->canvas, &whole);
    return w->canvas;
}

// The system pointer a cursor object asks for: hidden while its picture is drawn.
static int32_t Window_PointerFor(CursorStruct *cursor, int drawnHere)
{
    // No cursor object means no pointer at all. A cursor with a picture hides the system pointer
    // only where the window draws that picture: a hand cursor with a bitmap gives HIDDEN for
    // drawnHere 1 and HAND for drawnHere 0.
    if (!cursor || (drawnHere && Cursor_HasBitmap(cursor)))
        return DISPLAY_POINTER_HIDDEN;
    switch (Cursor_GetState(cursor)) {
    case CURSOR_STATE_HAND:
        return DISPLAY_POINTER_HAND;
    case CURSOR_STATE_WAIT:
        return DISPLAY_POINTER_WAIT;
    default:
        return DISPLAY_POINTER_ARROW;
    }
}

// The shape is remembered even without a display handle; the display is told only when there is
// one.
static void Window_SetPointerShape(WindowStruct *w, int32_t shape)
{
    w->pointerShape = shape;
    if (w->handle)
        Display_SetPointer(w->handle, shape);
}

// While the window holds the capture the pointer may leave the picture: outside it
// the system shape shows.
static void Window_ChoosePointer(WindowStruct *w, int32_t x, int32_t y)
{
    int inside = x > 0 && y > 0 && x < w->bitmapWidth && y < w->bitmapHeight;
    Window_SetPointerShape(w, Window_PointerFor(Window_CursorRecord(w), inside));
}

static void Window_DrawCursor(WindowStruct *w)
{
    CursorStruct *cursor = Window_CursorRecord(w);
    // A named picture that failed to load is never drawn; before the first paint
    // there is nothing to draw into.
    if (!cursor || !Cursor_HasBitmap(cursor) || !w->savedUnderCanvas)
        return;
    CanvasStruct *canvas = Window_WholeCanvas(w);
    if (!canvas)
        return;
    // The pixels below are saved before the picture is drawn over them, as the erase needs them
    // clean. The copy takes the destination first: here from the window at the cursor position to
    // 0, 0 of the saved area, and in Window_EraseCursor the other way round.
    Canvas_Copy(w->savedUnderCanvas, canvas, 0, 0, w->cursorX, w->cursorY, w->cursorWidth, w->cursorHeight);
    // While the pointer is outside the window, the pixels are saved but no picture is drawn.
    if (w->tracking)
        Cursor_Draw(cursor, canvas, w->cursorX, w->cursorY);
    w->cursorDrawn = 1;
}

// Puts the saved pixels back at x, y, which must be the position they were saved from; callers
// therefore erase before they change cursorX or cursorY. The flag is cleared first, so a second
// call without a new draw does nothing.
static void Window_EraseCursor(WindowStruct *w, int32_t x, int32_t y)
{
    if (!w->cursorDrawn)
        return;
    w->cursorDrawn = 0;
    if (CanvasStruct *canvas = Window_WholeCanvas(w))
        Canvas_Copy(canvas, w->savedUnderCanvas, x, y, 0, 0, w->cursorWidth, w->cursorHeight);
}

static void Window_MoveCursor(WindowStruct *w, int32_t pointerX, int32_t pointerY)
{
    CursorStruct *cursor = Window_CursorRecord(w);
    // Without a cursor object there is no hot spot, so the bare pointer position is kept. If a
    // cursor is set afterwards, Window_SetCursorInt subtracts its hot spot from that position.
    if (!cursor) {
        w->cursorX = pointerX;
        w->cursorY = pointerY;
        return;
    }
    int32_t x = pointerX - Cursor_GetHotX(cursor), y = pointerY - Cursor_GetHotY(cursor);
    if (x == w->cursorX && y == w->cursorY && w->cursorDrawn)
        return;
    // Erase, move, draw: erasing after the move would put the old pixels in the wrong place, and
    // drawing before the erase would save pixels that still show the old picture. The push comes
    // last, so the screen shows no state in between.
    Window_EraseCursor(w, w->cursorX, w->cursorY);
    w->cursorX = x;
    w->cursorY = y;
    Window_DrawCursor(w);
    Window_PushInt(w);
}

// The saved pixels have the size of one particular cursor, so they are thrown away whenever the
// cursor object changes. The canvas goes first because it points into the bitmap.
static void Window_DropSavedUnder(WindowStruct *w)
{
    if (w->savedUnderCanvas)
        Canvas_Destroy(&w->savedUnderCanvas);
    if (w->savedUnder)
        Bitmap_Destroy(&w->savedUnder);
}

static int Window_SetCursorInt(WindowStruct *w, IScriptingObject *object)
{
    if (object == w->cursor)
        return 1;
    // The old picture must be removed while its saved pixels and size are still there; both are
    // replaced below.
    Window_EraseCursor(w, w->cursorX, w->cursorY);
    // Turns the stored top-left back into the pointer position, so the new hot spot can be
    // subtracted from it later. With the pointer at 100, 80 and an old hot spot of 4, 4 the
    // position is 96, 76; adding gives 100, 80, and a new hot spot of 10, 2 then gives 90, 78.
    if (CursorStruct *old = Window_CursorRecord(w)) {
        w->cursorX += Cursor_GetHotX(old);
        w->cursorY += Cursor_GetHotY(old);
    }
    Window_DropSavedUnder(w);
    w->cursorDrawn = 0;
    w->cursor = object;
    CursorStruct *cursor = Window_CursorRecord(w);
    Window_SetPointerShape(w, Window_PointerFor(cursor, 1));
    if (!cursor) {
        w->cursorX = w->cursorY = w->cursorWidth = w->cursorHeight = 0;
        return Window_PushInt(w);
    }
    w->cursorX -= Cursor_GetHotX(cursor);
    w->cursorY -= Cursor_GetHotY(cursor);
    w->cursorWidth = Cursor_GetWidth(cursor);
    w->cursorHeight = Cursor_GetHeight(cursor);
    // A cursor without a size gets no saved area. The same holds when the bitmap refuses the size:
    // savedUnderCanvas stays null and Window_DrawCursor then draws nothing.
    if (w->cursorWidth > 0 && w->cursorHeight > 0) {
        Bitmap_Create(&w->savedUnder);
        uint8_t *pixels = nullptr;
        if (Bitmap_SetSize(w->savedUnder, w->cursorWidth, w->cursorHeight) &&
            Bitmap_GetPixels(w->savedUnder, &pixels)) {
            Canvas_Create(&w->savedUnderCanvas);
            // A row takes 4 bytes per pixel, so a cursor 32 pixels wide has a stride of 128 bytes.
            Canvas_SetBuffer(w->savedUnderCanvas, pixels, w->cursorWidth, w->cursorHeight, 4 * w->cursorWidth);
        }
    }
    Window_DrawCursor(w);
    return Window_PushInt(w);
}

// ---- Paint cycle -----------------------------------------------------------------

// Makes the picture fit width x height: the canvas once, the bitmap whenever the
// size changes. 0 when there is nothing to draw into (a 0 x 0 window, or a size the
// bitmap refuses).
static int Window_FitBitmap(WindowStruct *w, int32_t width, int32_t height)
{
    if (!w->canvas)
        Canvas_Create(&w->canvas);
    if (!w->bitmap)
        Bitmap_Create(&w->bitmap);
    // The canvas holds a raw pointer to the pixels, so a size change must fetch the pixels again
    // and hand them to the canvas with the new stride. A paint at the same size reuses everything.
    if (width != w->bitmapWidth || height != w->bitmapHeight || !w->pixels) {
        if (!Bitmap_SetSize(w->bitmap, width, height)) {
            Debug_Log("Window picture of %d x %d refused\n", width, height);
            return 0;
        }
        Bitmap_GetPixels(w->bitmap, &w->pixels);
        w->bitmapWidth = width;
        w->bitmapHeight = height;
        // For an empty side the canvas gets no buffer, and the result below is 0. A window of 300
        // x 200 gets a stride of 1200 bytes and answers 1.
        Canvas_SetBuffer(w->canvas, width && height ? w->pixels : nullptr, width, height, 4 * width);
    }
    return width != 0 && height != 0;
}

// Sends the picture as it stands, without asking the owner to paint. Cursor changes use it, since
// they alter the bitmap outside a paint cycle; it presents the whole bitmap, where Window_PaintInt
// presents only the changed area.
int Window_PushInt(WindowStruct *w)
{
    OZUL_CHECK_OBJECT(w, WindowTag);
    if (!w->pixels || w->bitmapWidth == 0 || w->bitmapHeight == 0)
        return 1; // nothing painted yet: the screen keeps showing nothing
    Display_Present(w->handle, w->pixels, w->bitmapWidth, w->bitmapHeight, 4 * w->bitmapWidth);
    return 1;
}

int Window_PaintInt(WindowStruct *w)
{
    OZUL_CHECK_OBJECT(w, WindowTag);
    int32_t count = 0;
    DirtyRectangleManager_GetCount(w->dirty, &count);
    // The count is taken before the cursor's rectangle is added, so a cursor alone does not cause
    // a repaint. Areas of a hidden or minimized window stay recorded until it can be painted.
    if (!Window_IsVisibleInt(w) || Window_IsMinimizedInt(w) || count == 0)
        return 1;
    // The drawn cursor is redrawn over fresh content.
    Rectangle cursor{w->cursorX, w->cursorY, w->cursorWidth, w->cursorHeight};
    // The old cursor picture is still in the bitmap. Repainting its place gives clean pixels
    // there, which Window_DrawCursor saves afterwards; otherwise it would save the old picture as
    // background.
    DirtyRectangleManager_Add(w->dirty, &cursor);
    int32_t x = 0, y = 0, width = 0, height = 0;
    Display_GetRect(w->handle, &x, &y, &width, &height);
    if (!Window_FitBitmap(w, width, height)) {
        // With nothing to draw into, the areas are dropped, so the same failed attempt is not
        // repeated at every cycle.
        DirtyRectangleManager_Clear(w->dirty);
        return 1;
    }
    Rectangle area{}, changed{};
    int any = 0;
    for (int more = DirtyRectangleManager_GetFirst(w->dirty, &area); more;
         more = DirtyRectangleManager_GetNext(w->dirty, &area)) {
        Canvas_SetOrigin(w->canvas, 0, 0);
        // The clip limits both the clear and the owner's drawing to this area, so the rest of the
        // picture keeps its earlier content. The owner paints once for each dirty area and may be
        // called several times in one cycle.
        Canvas_SetClip(w->canvas, &area);
        Canvas_Clear(w->canvas);
        w->owner->table->Paint(w->owner, &w->iface, w->canvas);
        if (Rectangle_IsEmpty(&area))
            continue;
        // The first non-empty area is taken as it is, because a union with the zero rectangle
        // could stretch the result to the origin. Areas 20, 0, 10, 10 and 40, 0, 10, 10 give the
        // bounds 20, 0, 30, 10.
        if (any)
            Rectangle_Union(&changed, &area, &changed);
        else
            changed = area;
        any = 1;
    }
    DirtyRectangleManager_Clear(w->dirty);
    // The pixels under the cursor are the fresh ones now.
    w->cursorDrawn = 0;
    // No erase comes before this, as it would copy outdated pixels over the fresh content. Drawing
    // here saves the new pixels for the next erase.
    Window_DrawCursor(w);
    // Only the repainted part (the cursor's place among it) goes to the screen.
    Display_PresentArea(w->handle, w->pixels, w->bitmapWidth, w->bitmapHeight, 4 * w->bitmapWidth, changed.X,
                        changed.Y, changed.Width, changed.Height);
    return 1;
}

int Window_PaintAll(WindowHostStruct *host)
{
    OZUL_CHECK_POINTER(host);
    // Looked up again after every cycle: an owner's paint may end another window.
    for (int32_t i = 0; i < Linked_GetCount(&host->windows); i++) {
        // Walks i steps from the head each time, so no record pointer is kept across an owner's
        // paint. The count is also read again on each pass, and w can become null only if the list
        // ends early.
        WindowStruct *w = Linked_GetFirst(&host->windows);
        for (int32_t k = 0; k < i && w; k++)
            w = Linked_GetNext(&host->windows, w);
        if (w)
            Window_PaintInt(w);
    }
    return 1;
}

// ---- Window procedure --------------------------------------------------------------
// The owner may end the window from inside any callback: nothing here touches the
// record after calling the owner.

static int Window_MouseType(uint32_t message)
{
    if (message < DISPLAY_WM_MOUSEMOVE || message > DISPLAY_WM_MBUTTONDBLCLK)
        OZUL_FATAL("Unexpected mouse message (%d)\n", static_cast<int32_t>(message));
    return static_cast<int>(message - DISPLAY_WM_MOUSEMOVE);
}

// Answers 0 for a key going down, 1 for a character and 2 for a key going up. The system variants
// give the same types and differ only in reporting Alt through the second result.
static int Window_KeyType(uint32_t message, int32_t *alt)
{
    *alt = 0;
    switch (message) {
    case DISPLAY_WM_SYSKEYDOWN:
        *alt = DISPLAY_MOD_ALT;
        [[fallthrough]];
    case DISPLAY_WM_KEYDOWN:
        return 0;
    case DISPLAY_WM_SYSCHAR:
        *alt = DISPLAY_MOD_ALT;
        [[fallthrough]];
    case DISPLAY_WM_CHAR:
        return 1;
    case DISPLAY_WM_SYSKEYUP:
        *alt = DISPLAY_MOD_ALT;
        [[fallthrough]];
    case DISPLAY_WM_KEYUP:
        return 2;
    default:
        OZUL_FATAL("Unexpected key message (%d)\n", static_cast<int32_t>(message));
    }
}

int Window_Proc(WindowStruct *w, const DisplayEvent *event)
{
    OZUL_CHECK_POINTER(w);
    OZUL_CHECK_POINTER(event);
    // Tested before the tag, for events that arrive while Window_Destroy is taking the display
    // window down.
    if (w->detached)
        return 1;
    OZUL_CHECK_OBJECT(w, WindowTag);
    IWindowCallback *owner = w->owner;
    IWindow *self = &w->iface;
    switch (event->message) {
    case DISPLAY_WM_ACTIVATE:
        // Changes the manager makes itself are reported by the controls themselves.
        if (w->host->activating)
            return 1;
        if (event->param == DISPLAY_WA_ACTIVE || event->param == DISPLAY_WA_CLICKACTIVE)
            return owner->table->Activate(owner, self);
        if (event->param == DISPLAY_WA_INACTIVE)
            return owner->table->Deactivate(owner, self);
        return 1;
    case DISPLAY_WM_SYSCOMMAND:
        // Requests only: the control decides what happens to its window.
        if (event->param == DISPLAY_SC_MINIMIZE)
            return owner->table->Minimize(owner, self);
        if (event->param == DISPLAY_SC_RESTORE)
            return owner->table->Restore(owner, self);
        if (event->param == DISPLAY_SC_CLOSE)
            return owner->table->Close(owner, self);
        return 1;
    case DISPLAY_WM_KEYDOWN:
    case DISPLAY_WM_KEYUP:
    case DISPLAY_WM_CHAR:
    case DISPLAY_WM_SYSKEYDOWN:
    case DISPLAY_WM_SYSKEYUP:
    case DISPLAY_WM_SYSCHAR: {
        int32_t alt = 0;
        int type = Window_KeyType(event->message, &alt);
        // Shift and Ctrl come from the event, but Alt only from the kind of message, so an Alt bit
        // in the event's own modifiers is masked out. A SYSKEYDOWN with Shift gives type 0 with
        // Shift and Alt; the repeat count keeps its low 16 bits, so 0x10003 becomes 3.
        int32_t modifiers = (event->modifiers & (DISPLAY_MOD_SHIFT | DISPLAY_MOD_CTRL)) | alt;
        return owner->table->Key(owner, self, type, event->key, modifiers, event->repeat & 0xFFFF);
    }
    case DISPLAY_WM_MOUSELEAVE:
        // The drawn cursor leaves with the pointer; a window never painted has no
        // picture to push.
        Window_EraseCursor(w, w->cursorX, w->cursorY);
        // The erase changed only the bitmap, so the picture is pushed to take the cursor off the
        // screen too.
        Window_PushInt(w);
        w->tracking = 0;
        return 1;
    default:
        if (event->message >= DISPLAY_WM_MOUSEMOVE && event->message <= DISPLAY_WM_MBUTTONDBLCLK) {
            // Tracking is set before the cursor moves, because Window_DrawCursor draws the picture
            // only while it is set. All cursor work is finished before the owner is called, since
            // the owner may destroy the window.
            w->tracking = 1;
            Window_MoveCursor(w, event->x, event->y);
            if (event->message == DISPLAY_WM_MOUSEMOVE && Window_HasCaptureInt(w))
                Window_ChoosePointer(w, event->x, event->y);
            return owner->table->Mouse(owner, self, Window_MouseType(event->message), event->x, event->y,
                                       event->buttons & (DISPLAY_BUTTON_LEFT | DISPLAY_BUTTON_RIGHT |
                                                         DISPLAY_BUTTON_MIDDLE));
        }
        return 1; // the wheel and anything else: no callback
    }
}

static const IWindowTable Window_Table = {
    .Destroy = Window_Destroy,
    .SetTitle = Window_SetTitle,
    .GetTitleBuffer = Window_GetTitleBuffer,
    .GetTitle = Window_GetTitle,
    .SetRect = Window_SetRect,
    .GetRect = Window_GetRect,
    .SetVisible = Window_SetVisible,
    .IsVisible = Window_IsVisible,
    .SetDisabled = Window_SetDisabled,
    .IsDisabled = Window_IsDisabled,
    .Activate = Window_Activate,
    .IsActive = Window_IsActive,
    .SetCapture = Window_SetCapture,
    .HasCapture = Window_HasCapture,
    .Minimize = Window_Minimize,
    .IsMinimized = Window_IsMinimized,
    .Invalidate = Window_Invalidate,
    .SetCursor = Window_SetCursor,
    .GetManager = Window_GetManager,
    .GetHandle = Window_GetHandle,
};

// The new window is hidden from its owner's events in no way once the display window exists, so
// the record is filled in first. The result is written last.
int Window_Create(WindowHostStruct *host, IWindowCallback *owner, IWindow **out)
{
    OZUL_CHECK_POINTER(host);
    OZUL_CHECK_POINTER(owner);
    OZUL_CHECK_POINTER(out);
    // Fields not set below, such as canvas, cursor and detached, are later tested against null or
    // zero, so this code counts on Memory_Alloc returning zeroed memory.
    auto *window = static_cast<WindowStruct *>(Memory_Alloc(sizeof(WindowStruct), OZUL_HERE));
    window->tag = WindowTag;
    window->iface.table = &Window_Table;
    window->host = host;
    window->owner = owner;
    ManagedString_Create(OZUL_HERE, &window->title);
    DirtyRectangleManager_Create(&window->dirty);
    Linked_Append(&host->windows, window);
    // The record, its title and its dirty list are ready before this call, so an event delivered
    // during creation finds a usable window. The pointer shape is set afterwards because it needs
    // the handle.
    Display_CreateWindow(host->display, Window_DisplayProc, window, &window->handle);
    // No cursor object yet: no pointer over the window until its owner names one.
    Window_SetPointerShape(window, DISPLAY_POINTER_HIDDEN);
    *out = &window->iface;
    return 1;
}

// ---- Window-state bridge ----------------------------------------------------------------

static const IWindowTable *WinInterface_Table(IWindow *window)
{
    OZUL_CHECK_POINTER(window);
    OZUL_CHECK_POINTER(window->table);
    return window->table;
}

// Reads through the interface table rather than the record. The slots are all checked before the
// first is called, and the state is zeroed first so that no old values remain in it.
int WinInterface_GetState(IWindow *window, WindowState *state)
{
    const IWindowTable *table = WinInterface_Table(window);
    OZUL_CHECK_POINTER(state);
    OZUL_CHECK_POINTER(table->GetRect);
    OZUL_CHECK_POINTER(table->IsVisible);
    OZUL_CHECK_POINTER(table->IsDisabled);
    OZUL_CHECK_POINTER(table->IsActive);
    OZUL_CHECK_POINTER(table->HasCapture);
    OZUL_CHECK_POINTER(table->IsMinimized);
    *state = WindowState{};
    table->GetRect(window, &state->PositionX, &state->PositionY, &state->Width, &state->Height);
    table->IsVisible(window, &state->Visible);
    table->IsDisabled(window, &state->Disabled);
    table->IsActive(window, &state->Active);
    table->HasCapture(window, &state->Capture);
    table->IsMinimized(window, &state->Minimized);
    // Booleans compare as TRUE / FALSE.
    state->Visible = state->Visible != 0;
    state->Disabled = state->Disabled != 0;
    state->Active = state->Active != 0;
    state->Capture = state->Capture != 0;
    state->Minimized = state->Minimized != 0;
    return 1;
}

// The checks read as the system has always written them.
namespace {
// These names appear in the conditions below, and the macro prints a condition as written, so they
// become part of the failure texts.
enum : int32_t { FALSE = 0, TRUE = 1 };
}

// The message is built from the source text of the condition, for example "Assertion failed
// (NewState.Capture == FALSE)". Renaming a variable used in a check therefore changes the message.
#define WININTERFACE_VERIFY(condition)                                                                       \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            OZUL_FATAL("Assertion failed (" #condition ")\nInternal error\n");                              \
    } while (0)

// Used by the changes that must not move or resize a window. WinInterface_SetMinimized leaves it
// out, so a minimized window may report another rectangle.
static void WinInterface_VerifyPlace(const WindowState &OldState, const WindowState &NewState)
{
    WININTERFACE_VERIFY(NewState.PositionX == OldState.PositionX);
    WININTERFACE_VERIFY(NewState.PositionY == OldState.PositionY);
    WININTERFACE_VERIFY(NewState.Width == OldState.Width);
    WININTERFACE_VERIFY(NewState.Height == OldState.Height);
}

static WindowState WinInterface_Read(IWindow *window)
{
    WindowState state{};
    WinInterface_GetState(window, &state);
    return state;
}

int WinInterface_SetRect(IWindow *window, int32_t PositionX, int32_t PositionY, int32_t Width, int32_t Height)
{
    const IWindowTable *table = WinInterface_Table(window);
    OZUL_CHECK_POINTER(table->SetRect);
    WindowState OldState = WinInterface_Read(window);
    table->SetRect(window, PositionX, PositionY, Width, Height);
    WindowState NewState = WinInterface_Read(window);
    // The rectangle read back must equal the requested one exactly, and the four flags compared
    // below must be as before. Minimized is not compared.
    WININTERFACE_VERIFY(NewState.PositionX == PositionX);
    WININTERFACE_VERIFY(NewState.PositionY == PositionY);
    WININTERFACE_VERIFY(NewState.Width == Width);
    WININTERFACE_VERIFY(NewState.Height == Height);
    WININTERFACE_VERIFY(NewState.Visible == OldState.Visible);
    WININTERFACE_VERIFY(NewState.Disabled == OldState.Disabled);
    WININTERFACE_VERIFY(NewState.Active == OldState.Active);
    WININTERFACE_VERIFY(NewState.Capture == OldState.Capture);
    return 1;
}

int WinInterface_SetVisible(IWindow *window, int32_t Visible)
{
    const IWindowTable *table = WinInterface_Table(window);
    OZUL_CHECK_POINTER(table->SetVisible);
    Visible = Visible != 0;
    WindowState OldState = WinInterface_Read(window);
    // A hidden window must be neither active nor capturing. This is checked before the early
    // return, so a broken state is found even when nothing has to change.
    if (!OldState.Visible) {
        WININTERFACE_VERIFY(OldState.Active == FALSE);
        WININTERFACE_VERIFY(OldState.Capture == FALSE);
    }
    if (OldState.Visible == Visible)
        return 1;
    table->SetVisible(window, Visible);
    WindowState NewState = WinInterface_Read(window);
    WinInterface_VerifyPlace(OldState, NewState);
    WININTERFACE_VERIFY(NewState.Visible == Visible);
    WININTERFACE_VERIFY(NewState.Disabled == OldState.Disabled);
    // Holds in both directions: hiding releases the capture, and a window that was hidden had
    // none. The activation is not compared, since hiding an active window gives it up.
    WININTERFACE_VERIFY(NewState.Capture == FALSE);
    return 1;
}

int WinInterface_SetDisabled(IWindow *window, int32_t Disabled)
{
    const IWindowTable *table = WinInterface_Table(window);
    OZUL_CHECK_POINTER(table->SetDisabled);
    Disabled = Disabled != 0;
    WindowState OldState = WinInterface_Read(window);
    // The same rule as for hidden windows: a disabled one may hold neither the activation nor the
    // capture.
    if (OldState.Disabled) {
        WININTERFACE_VERIFY(OldState.Active == FALSE);
        WININTERFACE_VERIFY(OldState.Capture == FALSE);
    }
    if (OldState.Disabled == Disabled)
        return 1;
    table->SetDisabled(window, Disabled);
    WindowState NewState = WinInterface_Read(window);
    WinInterface_VerifyPlace(OldState, NewState);
    WININTERFACE_VERIFY(NewState.Visible == OldState.Visible);
    WININTERFACE_VERIFY(NewState.Disabled == Disabled);
    // Disabling releases the capture, and enabling starts from a window without one, so it is
    // absent either way. Active may change when an active window is disabled and is not compared.
    WININTERFACE_VERIFY(NewState.Capture == FALSE);
    return 1;
}

int WinInterface_Activate(IWindow *window, int32_t Active)
{
    const IWindowTable *table = WinInterface_Table(window);
    OZUL_CHECK_POINTER(table->Activate);
    Active = Active != 0;
    WindowState OldState = WinInterface_Read(window);
    // An active window must be visible and enabled; an inactive one must not hold the capture.
    if (OldState.Active) {
        WININTERFACE_VERIFY(OldState.Visible == TRUE);
        WININTERFACE_VERIFY(OldState.Disabled == FALSE);
    } else {
        WININTERFACE_VERIFY(OldState.Capture == FALSE);
    }
    if (OldState.Active == Active)
        return 1;
    table->Activate(window, Active);
    WindowState NewState = WinInterface_Read(window);
    WinInterface_VerifyPlace(OldState, NewState);
    if (Active) {
        // Activating shows a hidden window; the new Active value is the window system's.
        WININTERFACE_VERIFY(NewState.Visible == TRUE);
        WININTERFACE_VERIFY(NewState.Disabled == FALSE);
    }
    // Activation starts from an inactive window, already checked to have no capture, and
    // deactivation releases it, so neither direction may end with one.
    WININTERFACE_VERIFY(NewState.Capture == FALSE);
    return 1;
}

int WinInterface_SetCapture(IWindow *window, int32_t Capture)
{
    const IWindowTable *table = WinInterface_Table(window);
    OZUL_CHECK_POINTER(table->SetCapture);
    Capture = Capture != 0;
    WindowState OldState = WinInterface_Read(window);
    if (OldState.Capture) {
        WININTERFACE_VERIFY(OldState.Visible == TRUE);
        WININTERFACE_VERIFY(OldState.Disabled == FALSE);
    }
    if (OldState.Capture == Capture)
        return 1;
    table->SetCapture(window, Capture);
    WindowState NewState = WinInterface_Read(window);
    WinInterface_VerifyPlace(OldState, NewState);
    // Visible and enabled are required after a release as well: giving up the capture must not
    // hide or disable the window.
    WININTERFACE_VERIFY(NewState.Visible == TRUE);
    WININTERFACE_VERIFY(NewState.Disabled == FALSE);
    WININTERFACE_VERIFY(NewState.Capture == Capture);
    return 1;
}

int WinInterface_SetMinimized(IWindow *window, int32_t Minimized)
{
    const IWindowTable *table = WinInterface_Table(window);
    OZUL_CHECK_POINTER(table->Minimize);
    Minimized = Minimized != 0;
    WindowState OldState = WinInterface_Read(window);
    if (OldState.Minimized == Minimized)
        return 1;
    table->Minimize(window, Minimized);
    WindowState NewState = WinInterface_Read(window);
    // Minimizing must leave the visible flag alone, so a minimized window still counts as visible.
    // That is why Window_PaintInt tests both states. Active and Capture are not compared;
    // minimizing releases the capture.
    WININTERFACE_VERIFY(NewState.Visible == OldState.Visible);
    WININTERFACE_VERIFY(NewState.Disabled == OldState.Disabled);
    WININTERFACE_VERIFY(NewState.Minimized == Minimized);
    return 1;
}
