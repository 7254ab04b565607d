// x11.cpp — the X11 display backend: override-redirect windows of a depth-32 ARGB
// visual (own colormap and border pixel, so no parent visual is needed), pictures
// put with MIT-SHM where the server offers it and XPutImage otherwise, an input
// shape that lets clicks through fully transparent pixels, and the CLIPBOARD
// selection owned and answered from the pump. UI thread only; the dialogs run on
// connections of their own (x11dialog.cpp).
#include "platform/displayint.h"
#include "platform/kernel.h"
#include "platform/shell.h"
#include "platform/x11/x11.h"
#include "platform/x11/x11dialog.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Backend half of one window, made by X11_CreateWindow and freed by X11_DestroyWindow. The address
// must stay fixed for its whole life: XShmCreateImage keeps a pointer to the shm member, so the
// struct is allocated with new and is not to be copied or stored by value.
struct X11Window {
    Window id = 0;
    GC gc = nullptr;
    // The put image: SHM segment or plain memory, top-down rows.
    XImage *image = nullptr;
    XShmSegmentInfo shm = {};
    // Tells how image must be taken apart: 1 means its data is an attached segment to detach, 0
    // means malloc memory that XDestroyImage frees.
    int usesShm = 0;
    int32_t imageWidth = 0, imageHeight = 0;
    std::vector<XRectangle> inputShape;  // last one set
    // Separates "no input shape sent yet" from "an empty shape was sent". Without it a fully
    // transparent first picture would compare equal to the empty inputShape and the window would
    // go on taking clicks.
    int shaped = 0;
    // Follows our own map and unmap requests, not the server's MapNotify, so drawing may start
    // right after XMapRaised is queued.
    int mapped = 0;
    std::vector<unsigned long> icons[2];  // _NET_WM_ICON records: [0] small, [1] big
};

// State of the one connection, held by DisplayStruct::impl from DisplayX11_Open to X11_Close. The
// window callbacks, the event pump and the clipboard code share it.
struct X11Display {
    ::Display *connection = nullptr;
    int screen = 0;
    Window root = 0;
    Visual *visual = nullptr;
    Colormap colormap = 0;
    Window selectionWindow = 0;  // unmapped, owns the CLIPBOARD selection
    int shmAvailable = 0;
    int shapeAvailable = 0;
    Cursor cursors[4] = {};      // by DISPLAY_POINTER_*
    // Finds the model window for an event's X id. Entries are added by X11_CreateWindow and erased
    // by X11_DestroyWindow; events for an id not listed here are dropped.
    std::unordered_map<Window, DisplayWindowStruct *> windows;
    std::string clipboard;       // our text while we own the selection
    // Set once the server confirms ownership and cleared by SelectionClear, together with the
    // text.
    int ownsClipboard = 0;
    // These have no initializers: DisplayX11_Open interns every one before the backend is handed
    // out.
    Atom wmProtocols, wmDelete, netWmName, utf8String, clipboardAtom, targets, textAtom, netWmIcon,
        transferProperty, incr;
    int posted = 0;              // set by Display_PostEvent calls of the current wait
};

// Counts all errors, also those past the logging limit, because X11_MakeShmImage compares the
// value before and after an attach to learn whether it failed.
int x11ErrorCount;

// The server's asynchronous errors (a focus request for a window unmapped meanwhile,
// a grab refused) are logged, never fatal: the model already holds the answer.
int X11_OnError(::Display *connection, XErrorEvent *error)
{
    char text[160];
    XGetErrorText(connection, error->error_code, text, sizeof text);
    x11ErrorCount++;
    // Only the first 20 errors are printed, so a request that fails on each frame cannot flood
    // stderr.
    if (x11ErrorCount <= 20)
        fprintf(stderr, "quenbry: x11: request %d failed: %s\n", error->request_code, text);
    return 0;
}

// Valid only while this backend is open on the display; impl is null again after X11_Close.
X11Display *X11_Impl(DisplayStruct *display)
{
    return static_cast<X11Display *>(display->impl);
}

X11Window *X11_WindowImpl(DisplayWindowStruct *window)
{
    return static_cast<X11Window *>(window->impl);
}

// ---- Pictures ---------------------------------------------------------------------------

void X11_FreeImage(X11Display *x, X11Window *w)
{
    if (!w->image)
        return;
    // The server detaches first, and XSync waits until it has done so and has finished any put
    // still reading the segment. XDestroyImage leaves shared data alone, so shmdt must unmap it
    // here; shm belongs to the window struct and can still be read after the image is gone.
    if (w->usesShm) {
        XShmDetach(x->connection, &w->shm);
        XSync(x->connection, False);
        XDestroyImage(w->image);
        shmdt(w->shm.shmaddr);
    } else {
        XDestroyImage(w->image);  // frees the data, which malloc gave
    }
    // Back to the "no image" state, which makes the next X11_Present build a new image and fill it
    // whole. Clearing usesShm matters as well, since X11_FitImage may go on with plain memory and
    // does not reset it.
    w->image = nullptr;
    w->usesShm = 0;
    w->imageWidth = w->imageHeight = 0;
}

// Shared memory is wanted unless the variable's value starts with '0'; an unset variable leaves it
// on. It is asked each time an image is built, so a change takes effect at the next size change.
int X11_ShmWanted()
{
    char value[8];
    return !(Kernel_GetEnv("QUENBRY_X11_SHM", value, sizeof value) && value[0] == '0');
}

// Builds the image in a System V shared memory segment. On success it sets usesShm and returns 1;
// each failure undoes the steps taken so far and leaves image null, so that X11_FitImage can fall
// back to plain memory.
int X11_MakeShmImage(X11Display *x, X11Window *w, int32_t width, int32_t height)
{
    w->image = XShmCreateImage(x->connection, x->visual, 32, ZPixmap, nullptr, &w->shm,
                               static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!w->image)
        return 0;
    // The size uses the row length Xlib chose, not width * 4, in case rows are padded. For 300 x
    // 200 with 1200-byte rows that is 240000 bytes.
    size_t bytes = static_cast<size_t>(w->image->bytes_per_line) * static_cast<size_t>(height);
    w->shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (w->shm.shmid < 0) {
        XDestroyImage(w->image);
        w->image = nullptr;
        return 0;
    }
    w->shm.shmaddr = static_cast<char *>(shmat(w->shm.shmid, nullptr, 0));
    // Marked for removal at once: the segment goes away with the last detach, even
    // when the program ends without cleaning up.
    shmctl(w->shm.shmid, IPC_RMID, nullptr);
    if (w->shm.shmaddr == reinterpret_cast<char *>(-1)) {
        XDestroyImage(w->image);
        w->image = nullptr;
        return 0;
    }
    w->image->data = w->shm.shmaddr;
    w->shm.readOnly = False;
    // XShmAttach only queues a request, so its failure arrives later through X11_OnError. XSync
    // forces the answer to come in now, and a changed counter means the attach was refused.
    int errorsBefore = x11ErrorCount;
    XShmAttach(x->connection, &w->shm);
    XSync(x->connection, False);
    if (x11ErrorCount != errorsBefore) {  // a remote server cannot share our memory
        XDestroyImage(w->image);
        shmdt(w->shm.shmaddr);
        w->image = nullptr;
        return 0;
    }
    w->usesShm = 1;
    return 1;
}

// Makes w->image exactly width x height, keeping the present one when the size is unchanged. A new
// image has undefined contents, so the caller must fill it whole. On failure 0 is returned with no
// image and a recorded size of 0 x 0.
int X11_FitImage(X11Display *x, X11Window *w, int32_t width, int32_t height)
{
    if (w->image && w->imageWidth == width && w->imageHeight == height)
        return 1;
    X11_FreeImage(x, w);
    if (!(x->shmAvailable && X11_ShmWanted() && X11_MakeShmImage(x, w, width, height))) {
        // Must come from malloc, because XDestroyImage releases the data with free. At 4 bytes a
        // pixel, 300 x 200 takes 240000 bytes, which matches the row length of width * 4 given
        // below.
        char *data = static_cast<char *>(malloc(static_cast<size_t>(width) * static_cast<size_t>(height) * 4));
        if (!data)
            return 0;
        w->image = XCreateImage(x->connection, x->visual, 32, ZPixmap, 0, data, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), 32, width * 4);
        // Without an image nothing else owns the buffer, so it is freed by hand.
        if (!w->image) {
            free(data);
            return 0;
        }
    }
    w->imageWidth = width;
    w->imageHeight = height;
    return 1;
}

// Sends the image, or the part of it that area names (the whole image without one).
void X11_PutImage(X11Display *x, X11Window *w, const DisplayArea *area = nullptr)
{
    // A picture presented while the window is unmapped stays in the image; X11_ApplyShown sends it
    // once the window is mapped.
    if (!w->image || !w->mapped)
        return;
    // Source and destination use the same coordinates, since image and window both start at the
    // top left.
    const DisplayArea part = area ? *area : DisplayArea{0, 0, w->imageWidth, w->imageHeight};
    auto width = static_cast<unsigned>(part.width), height = static_cast<unsigned>(part.height);
    if (w->usesShm) {
        XShmPutImage(x->connection, w->id, w->gc, w->image, part.x, part.y, part.x, part.y, width, height, False);
        // The server reads the segment later: the next frame may only be written
        // once this one has been taken.
        XSync(x->connection, False);
    } else {
        XPutImage(x->connection, w->id, w->gc, w->image, part.x, part.y, part.x, part.y, width, height);
        XFlush(x->connection);
    }
}

// The input region: the runs of pixels with alpha above 0, row by row (top-down).
void X11_UpdateInputShape(X11Display *x, DisplayWindowStruct *window, X11Window *w)
{
    if (!x->shapeAvailable)
        return;
    // Each run becomes a rectangle one pixel high. A row with alpha 0 255 255 0 9 gives x 1 width
    // 2 and x 4 width 1; a fully transparent row gives none.
    std::vector<XRectangle> rects;
    for (int32_t row = 0; row < window->pictureHeight; row++) {
        const uint8_t *alpha = window->alpha.data() + static_cast<size_t>(row) * static_cast<size_t>(window->pictureWidth);
        int32_t col = 0;
        while (col < window->pictureWidth) {
            while (col < window->pictureWidth && alpha[col] == 0)
                col++;
            int32_t start = col;
            while (col < window->pictureWidth && alpha[col] != 0)
                col++;
            if (col > start)
                rects.push_back(XRectangle{static_cast<short>(start), static_cast<short>(row),
                                           static_cast<unsigned short>(col - start), 1});
        }
    }
    auto same = [](const XRectangle &a, const XRectangle &b) {
        return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    };
    // An unchanged region is not sent again. The shaped test comes first because the first region
    // must be sent even when it is empty.
    if (w->shaped && rects.size() == w->inputShape.size() &&
        std::equal(rects.begin(), rects.end(), w->inputShape.begin(), same))
        return;
    // YXBanded promises the server that rectangles are sorted by y, then x, with equal y and
    // height within a band. The scan above yields just that order, so a change to it must keep the
    // order or pass Unsorted. ShapeSet replaces the earlier region, and an empty list lets all
    // clicks through.
    XShapeCombineRectangles(x->connection, w->id, ShapeInput, 0, 0, rects.data(), static_cast<int>(rects.size()),
                            ShapeSet, YXBanded);
    w->inputShape.swap(rects);
    w->shaped = 1;
}

// ---- Slots --------------------------------------------------------------------------------

void X11_Close(DisplayStruct *display)
{
    // Windows must have been destroyed before this: the map holds plain pointers, so deleting x
    // frees no X11Window, and X11_DestroyWindow needs the connection that is closed here.
    X11Display *x = X11_Impl(display);
    X11Dialog_Uninstall();
    for (Cursor c : x->cursors)
        if (c)
            XFreeCursor(x->connection, c);
    // Ends our ownership of the CLIPBOARD selection too; the text is no longer available to other
    // programs afterwards.
    XDestroyWindow(x->connection, x->selectionWindow);
    XFreeColormap(x->connection, x->colormap);
    XCloseDisplay(x->connection);
    delete x;
    display->impl = nullptr;
}

// Creates the server window unmapped at 1 x 1 and links it both ways: window->impl for calls from
// the model, x->windows for events from the server. Position, size and visibility come later
// through X11_ApplyRect and X11_ApplyShown.
int X11_CreateWindow(DisplayStruct *display, DisplayWindowStruct *window)
{
    X11Display *x = X11_Impl(display);
    XSetWindowAttributes attributes = {};
    attributes.colormap = x->colormap;
    attributes.border_pixel = 0;
    attributes.background_pixel = 0;
    attributes.override_redirect = True;
    // Only the events chosen here arrive, so each case in X11_Translate that depends on a mask
    // needs its bit. StructureNotifyMask brings MapNotify; ClientMessage and the selection events
    // need no mask.
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | LeaveWindowMask | KeyPressMask |
                            KeyReleaseMask | FocusChangeMask | ExposureMask | StructureNotifyMask;
    // X has no 0 x 0 window: 1 x 1, kept unmapped while the model says 0 x 0.
    auto *w = new X11Window;
    w->id = XCreateWindow(x->connection, x->root, 0, 0, 1, 1, 0, 32, InputOutput, x->visual,
                          CWColormap | CWBorderPixel | CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);
    if (!w->id) {
        delete w;
        fprintf(stderr, "quenbry: x11: XCreateWindow failed\n");
        return 0;
    }
    w->gc = XCreateGC(x->connection, w->id, 0, nullptr);
    XClassHint hint = {const_cast<char *>("quenbry"), const_cast<char *>(DisplayWindowClassName)};
    XSetClassHint(x->connection, w->id, &hint);
    // Asks for a close request as a ClientMessage instead of having the connection cut.
    // X11_Translate turns it into a DISPLAY_SC_CLOSE command, and the window itself stays until
    // the model destroys it.
    XSetWMProtocols(x->connection, w->id, &x->wmDelete, 1);
    XDefineCursor(x->connection, w->id, x->cursors[DISPLAY_POINTER_ARROW]);
    window->impl = w;
    x->windows[w->id] = window;
    return 1;
}

// Releases the pointer grab, the image, the graphics context and the window, in that order, while
// w still holds their ids. Events for this window still in the queue are dropped later, because
// X11_Translate no longer finds the id in the map.
void X11_DestroyWindow(DisplayStruct *display, DisplayWindowStruct *window)
{
    X11Display *x = X11_Impl(display);
    X11Window *w = X11_WindowImpl(window);
    if (display->capture == window)
        XUngrabPointer(x->connection, CurrentTime);
    X11_FreeImage(x, w);
    XFreeGC(x->connection, w->gc);
    XDestroyWindow(x->connection, w->id);
    XFlush(x->connection);
    x->windows.erase(w->id);
    delete w;
    window->impl = nullptr;
}

void X11_ApplyTitle(DisplayStruct *display, DisplayWindowStruct *window)
{
    X11Display *x = X11_Impl(display);
    X11Window *w = X11_WindowImpl(window);
    const auto *text = reinterpret_cast<const unsigned char *>(window->title.c_str());
    int length = static_cast<int>(window->title.size());
    XChangeProperty(x->connection, w->id, x->netWmName, x->utf8String, 8, PropModeReplace, text, length);
    // WM_NAME for older clients, in the standard encodings (STRING when the title
    // is Latin-1, else compound text).
    char *list[] = {const_cast<char *>(window->title.c_str())};
    // A positive result counts the characters that could not be converted, and the property is
    // filled in all the same; only negative results are failures. That is why the test is ">=
    // Success" and not "==".
    XTextProperty property;
    if (Xutf8TextListToTextProperty(x->connection, list, 1, XStdICCTextStyle, &property) >= Success) {
        XSetWMName(x->connection, w->id, &property);
        XFree(property.value);
    }
    XFlush(x->connection);
}

// A window is on the server's screen only when the model shows it, does not have it minimized and
// gives it a real area. A 0 x 0 window therefore stays unmapped, although its X window is 1 x 1.
int X11_ShouldMap(DisplayWindowStruct *window)
{
    return window->visible && !window->minimized && window->width > 0 && window->height > 0;
}

// Brings the server's mapped state in line with the model. Requests go out only on a change, so
// repeated calls neither raise the window again nor resend its picture.
void X11_ApplyShown(DisplayStruct *display, DisplayWindowStruct *window)
{
    X11Display *x = X11_Impl(display);
    X11Window *w = X11_WindowImpl(window);
    int map = X11_ShouldMap(window);
    if (map && !w->mapped) {
        XMapRaised(x->connection, w->id);
        // Has to be set before X11_PutImage, which sends nothing for an unmapped window.
        w->mapped = 1;
        X11_PutImage(x, w);
    } else if (!map && w->mapped) {
        XUnmapWindow(x->connection, w->id);
        w->mapped = 0;
    }
    XFlush(x->connection);
}

void X11_ApplyRect(DisplayStruct *display, DisplayWindowStruct *window)
{
    X11Display *x = X11_Impl(display);
    X11Window *w = X11_WindowImpl(window);
    // X refuses a width or height of 0 with BadValue, so 0 becomes 1 here. The call to
    // X11_ApplyShown then maps or unmaps, since a change between zero and real size changes what
    // X11_ShouldMap answers.
    XMoveResizeWindow(x->connection, w->id, window->x, window->y, static_cast<unsigned>(window->width ? window->width : 1),
                      static_cast<unsigned>(window->height ? window->height : 1));
    X11_ApplyShown(display, window);
}

void X11_ApplyEnabled(DisplayStruct *, DisplayWindowStruct *)
{
    // Input to a disabled window is dropped as it arrives (X11_Translate).
}

// Window managers leave override-redirect windows alone, so raising and focusing are done here
// directly.
void X11_ApplyActive(DisplayStruct *display, DisplayWindowStruct *window)
{
    X11Display *x = X11_Impl(display);
    X11Window *w = X11_WindowImpl(window);
    if (display->active == window) {
        XRaiseWindow(x->connection, w->id);
        // The server answers a focus request for a window that is not viewable with BadMatch,
        // hence the mapped test.
        if (w->mapped)
            XSetInputFocus(x->connection, w->id, RevertToPointerRoot, CurrentTime);
    } else {
        // The focus is given up only if this window still holds it. Otherwise deactivating it
        // would take the focus from whichever window, ours or another program's, has it by now.
        Window focus;
        int revert;
        XGetInputFocus(x->connection, &focus, &revert);
        if (focus == w->id)
            XSetInputFocus(x->connection, PointerRoot, RevertToPointerRoot, CurrentTime);
    }
    XFlush(x->connection);
}

// Follows display->capture: grabs for the captured window, ungrabs when the capture is elsewhere
// or gone. With owner_events False, pointer events are reported to the grabbing window even when
// the pointer is over another one. A captured window that is not mapped gets no grab, since the
// server would refuse it.
void X11_ApplyCapture(DisplayStruct *display, DisplayWindowStruct *window)
{
    X11Display *x = X11_Impl(display);
    X11Window *w = X11_WindowImpl(window);
    if (display->capture == window && w->mapped)
        XGrabPointer(x->connection, w->id, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                     GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    else if (display->capture != window)
        XUngrabPointer(x->connection, CurrentTime);
    XFlush(x->connection);
}

void X11_ApplyPointer(DisplayStruct *display, DisplayWindowStruct *window)
{
    X11Display *x = X11_Impl(display);
    XDefineCursor(x->connection, X11_WindowImpl(window)->id, x->cursors[window->pointer]);
    XFlush(x->connection);
}

int X11_Present(DisplayStruct *display, DisplayWindowStruct *window, const uint8_t *pixels, int32_t width,
                int32_t height, int32_t stride, const DisplayArea &changed)
{
    // The source rows run bottom-up and the image top-down, while the changed area counts from the
    // top. With height 100, image row 0 is read from source row 99 and row 10 from source row 89.
    X11Display *x = X11_Impl(display);
    X11Window *w = X11_WindowImpl(window);
    // A new image (another size) is filled whole.
    const bool whole = !w->image || w->imageWidth != width || w->imageHeight != height;
    if (!X11_FitImage(x, w, width, height))
        return 0;
    // Only the changed part is copied into an existing image, which still holds the previous
    // picture everywhere else.
    const DisplayArea area = whole ? DisplayArea{0, 0, width, height} : changed;
    // The visual's pixel is A R G B in a 32-bit word, which in memory on this
    // little-endian machine is B G R A: the rows only need turning top-down.
    for (int32_t row = area.y; row < area.y + area.height; row++)
        memcpy(w->image->data + static_cast<int64_t>(row) * w->image->bytes_per_line + int64_t{area.x} * 4,
               pixels + static_cast<int64_t>(height - 1 - row) * stride + int64_t{area.x} * 4,
               static_cast<size_t>(area.width) * 4);
    // The input region follows the alpha, which mostly stays as it was.
    if (whole || window->alphaChanged || !w->shaped)
        X11_UpdateInputShape(x, window, w);
    // Sent after the input shape; for an unmapped window this does nothing and the filled image
    // waits for X11_ApplyShown.
    X11_PutImage(x, w, &area);
    return 1;
}

// _NET_WM_ICON is one property holding all sizes end to end, so setting either icon rewrites both.
// A size not set yet is an empty vector and adds nothing. Xlib takes format 32 data as an array of
// long, even where long has 64 bits, which is why the records hold unsigned long.
void X11_WriteIcons(X11Display *x, X11Window *w)
{
    std::vector<unsigned long> all = w->icons[1];
    all.insert(all.end(), w->icons[0].begin(), w->icons[0].end());
    XChangeProperty(x->connection, w->id, x->netWmIcon, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(all.data()), static_cast<int>(all.size()));
    XFlush(x->connection);
}

int X11_SetIcon(DisplayStruct *display, DisplayWindowStruct *window, int big, const uint8_t *pixels, int32_t width,
                int32_t height, int32_t stride)
{
    X11Window *w = X11_WindowImpl(window);
    std::vector<unsigned long> &icon = w->icons[big];
    // A record is width, height, then the pixels from the top row down, so a 16 x 16 icon takes
    // 258 entries. assign drops the earlier icon of this size.
    icon.assign({static_cast<unsigned long>(width), static_cast<unsigned long>(height)});
    // Starts at the last source row, as the source is stored bottom-up. The bytes B G R A combine
    // into one ARGB number: 10 20 30 FF in hex becomes FF302010.
    for (int32_t row = height - 1; row >= 0; row--) {
        const uint8_t *p = pixels + static_cast<int64_t>(row) * stride;
        for (int32_t col = 0; col < width; col++, p += 4)
            icon.push_back(static_cast<unsigned long>(p[3]) << 24 | static_cast<unsigned long>(p[2]) << 16 |
                           static_cast<unsigned long>(p[1]) << 8 | p[0]);
    }
    X11_WriteIcons(X11_Impl(display), w);
    return 1;
}

void X11_GetScreenSize(DisplayStruct *display, int32_t *width, int32_t *height)
{
    X11Display *x = X11_Impl(display);
    *width = DisplayWidth(x->connection, x->screen);
    *height = DisplayHeight(x->connection, x->screen);
}

// ---- Events ------------------------------------------------------------------------------

int32_t X11_Modifiers(unsigned int state)
{
    // Shift, Control and Mod1 are passed on and other state bits are ignored, so Caps Lock or Num
    // Lock does not alter the result.
    return ((state & ShiftMask) ? DISPLAY_MOD_SHIFT : 0) | ((state & ControlMask) ? DISPLAY_MOD_CTRL : 0) |
           ((state & Mod1Mask) ? DISPLAY_MOD_ALT : 0);
}

// X numbers the buttons 1 left, 2 middle, 3 right; the system's set is 1 left,
// 2 right, 4 middle, mapped bit by bit.
int32_t X11_Buttons(unsigned int state)
{
    return ((state & Button1Mask) ? DISPLAY_BUTTON_LEFT : 0) | ((state & Button3Mask) ? DISPLAY_BUTTON_RIGHT : 0) |
           ((state & Button2Mask) ? DISPLAY_BUTTON_MIDDLE : 0);
}

// The bit that belongs to one button number, used to correct the state of a press or release; 0
// for the wheel and further buttons.
int32_t X11_ButtonBit(unsigned int button)
{
    return button == Button1 ? DISPLAY_BUTTON_LEFT : button == Button3 ? DISPLAY_BUTTON_RIGHT
                                                   : button == Button2 ? DISPLAY_BUTTON_MIDDLE : 0;
}

// Gives 0 for buttons other than the first three, which X11_Pointer takes as "post nothing". It
// handles the wheel buttons 4 and 5 before calling this.
uint32_t X11_ButtonMessage(unsigned int button, int press)
{
    switch (button) {
    case Button1: return press ? DISPLAY_WM_LBUTTONDOWN : DISPLAY_WM_LBUTTONUP;
    case Button2: return press ? DISPLAY_WM_MBUTTONDOWN : DISPLAY_WM_MBUTTONUP;
    case Button3: return press ? DISPLAY_WM_RBUTTONDOWN : DISPLAY_WM_RBUTTONUP;
    default: return 0;
    }
}

// Maps a keysym to a virtual key, or 0 when there is none. Letters of either case give the
// capital's code, so XK_c gives 'C'; digits and capitals have keysyms equal to their character
// codes. Function keys are counted from F1: XK_F5 gives DISPLAY_VK_F1 + 4. The rest goes through
// the table.
int32_t X11_VirtualKey(KeySym sym)
{
    if (sym >= XK_a && sym <= XK_z)
        return static_cast<int32_t>('A' + (sym - XK_a));
    if ((sym >= XK_A && sym <= XK_Z) || (sym >= XK_0 && sym <= XK_9))
        return static_cast<int32_t>(sym);
    if (sym >= XK_F1 && sym <= XK_F12)
        return static_cast<int32_t>(DISPLAY_VK_F1 + (sym - XK_F1));
    static const struct {
        KeySym sym;
        int32_t key;
    } table[] = {
        {XK_BackSpace, DISPLAY_VK_BACK}, {XK_Tab, DISPLAY_VK_TAB},         {XK_ISO_Left_Tab, DISPLAY_VK_TAB},
        {XK_Return, DISPLAY_VK_RETURN},  {XK_KP_Enter, DISPLAY_VK_RETURN}, {XK_Escape, DISPLAY_VK_ESCAPE},
        {XK_space, DISPLAY_VK_SPACE},    {XK_Prior, DISPLAY_VK_PRIOR},     {XK_Next, DISPLAY_VK_NEXT},
        {XK_End, DISPLAY_VK_END},        {XK_Home, DISPLAY_VK_HOME},       {XK_Left, DISPLAY_VK_LEFT},
        {XK_Up, DISPLAY_VK_UP},          {XK_Right, DISPLAY_VK_RIGHT},     {XK_Down, DISPLAY_VK_DOWN},
        {XK_Insert, DISPLAY_VK_INSERT},  {XK_Delete, DISPLAY_VK_DELETE},   {XK_Shift_L, DISPLAY_VK_SHIFT},
        {XK_Shift_R, DISPLAY_VK_SHIFT},  {XK_Control_L, DISPLAY_VK_CONTROL}, {XK_Control_R, DISPLAY_VK_CONTROL},
        {XK_Alt_L, DISPLAY_VK_MENU},     {XK_Alt_R, DISPLAY_VK_MENU},      {XK_Meta_L, DISPLAY_VK_MENU},
    };
    for (const auto &row : table)
        if (row.sym == sym)
            return row.key;
    return 0;
}

// The character a key press types, in the code page; 0 for none.
int32_t X11_Character(XKeyEvent *event)
{
    char text[16];
    KeySym sym = 0;
    int n = XLookupString(event, text, sizeof text, &sym, nullptr);
    // Unicode keysyms are the code point plus 0x01000000: 0x010020AC is U+20AC. They are handled
    // first, whatever bytes XLookupString returned for them.
    if (sym >= 0x01000100 && sym <= 0x0110FFFF)  // a Unicode keysym
        return Display_UnicodeToCodePage(static_cast<uint32_t>(sym - 0x01000000));
    if (n == 1)
        return static_cast<uint8_t>(text[0]);  // Latin-1, the code page's upper half
    return 0;
}

// Events meant to end X11_Wait must go through here or set posted themselves, as the LeaveNotify
// case does; otherwise the wait would sleep on with an event already queued.
void X11_Post(X11Display *x, DisplayStruct *display, const DisplayEvent &event)
{
    Display_PostEvent(display, event);
    x->posted = 1;
}

// Posts the key message, then for a press the character message, so a receiver sees the key before
// its character. Either can be missing: Shift alone types nothing, and a key without a virtual key
// can still type a character.
void X11_Key(X11Display *x, DisplayStruct *display, DisplayWindowStruct *window, XKeyEvent *key, int press)
{
    // Auto-repeat comes as release + press at the same time: keep only the press.
    if (!press && XEventsQueued(x->connection, QueuedAfterReading)) {
        // XPeekEvent blocks on an empty queue, so XEventsQueued must first report something
        // waiting. Matching time and keycode mark a repeat; a real release followed by a new press
        // carries a later time.
        XEvent next;
        XPeekEvent(x->connection, &next);
        if (next.type == KeyPress && next.xkey.time == key->time && next.xkey.keycode == key->keycode)
            return;
    }
    DisplayEvent event = {};
    event.window = window;
    event.modifiers = X11_Modifiers(key->state);
    event.repeat = 1;
    // Index 0 is the symbol without Shift, so the virtual key names the physical key: on a US
    // layout Shift+1 gives '1' here, while X11_Character gives '!'.
    event.key = X11_VirtualKey(XLookupKeysym(key, 0));
    if (event.key) {
        event.message = Display_KeyMessage(press ? DISPLAY_WM_KEYDOWN : DISPLAY_WM_KEYUP, event.modifiers);
        X11_Post(x, display, event);
    }
    if (press) {
        int32_t character = X11_Character(key);
        if (character) {
            event.message = Display_KeyMessage(DISPLAY_WM_CHAR, event.modifiers);
            event.key = character;
            X11_Post(x, display, event);
        }
    }
}

void X11_Pointer(X11Display *x, DisplayStruct *display, DisplayWindowStruct *window, const XEvent &e)
{
    DisplayEvent event = {};
    event.window = window;
    // Window coordinates come from the root point and the model's rectangle: a move
    // the server has not carried out yet must not shift the point (a drag that moves
    // the window under the pointer would run away otherwise).
    if (e.type == MotionNotify) {
        event.message = DISPLAY_WM_MOUSEMOVE;
        // With the pointer at root x 130 and the model's window at 110, the result is 20, even if
        // the server still shows the window at 100.
        event.x = e.xmotion.x_root - window->x;
        event.y = e.xmotion.y_root - window->y;
        event.hasRoot = 1;
        event.rootX = e.xmotion.x_root;
        event.rootY = e.xmotion.y_root;
        event.buttons = X11_Buttons(e.xmotion.state);
        event.modifiers = X11_Modifiers(e.xmotion.state);
        X11_Post(x, display, event);
        return;
    }
    const XButtonEvent &b = e.xbutton;
    event.x = b.x_root - window->x;
    event.y = b.y_root - window->y;
    event.hasRoot = 1;
    event.rootX = b.x_root;
    event.rootY = b.y_root;
    event.modifiers = X11_Modifiers(b.state);
    int press = e.type == ButtonPress;
    // X reports a wheel step as a press and release of button 4 or 5. Only the press is used, or
    // each step would count twice.
    if (b.button == Button4 || b.button == Button5) {
        if (!press)
            return;
        event.message = DISPLAY_WM_MOUSEWHEEL;
        event.wheel = b.button == Button4 ? 120 : -120;
        event.buttons = X11_Buttons(b.state);
        X11_Post(x, display, event);
        return;
    }
    // Buttons beyond the wheel have no message and end here.
    event.message = X11_ButtonMessage(b.button, press);
    if (!event.message)
        return;
    // The state is from before the event: a press adds its button, a release takes it.
    event.buttons = press ? X11_Buttons(b.state) | X11_ButtonBit(b.button) : X11_Buttons(b.state) & ~X11_ButtonBit(b.button);
    X11_Post(x, display, event);
}

// Answers another program's request for the clipboard: the data is written to a property on its
// window, then SelectionNotify says which property. A reply is sent in every case, since the
// requestor waits for it.
void X11_AnswerSelection(X11Display *x, const XSelectionRequestEvent &request)
{
    XSelectionEvent reply = {};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    Atom property = request.property ? request.property : request.target;  // obsolete clients send None
    // None in the reply means refused. It stays so for another selection, for a target not handled
    // below, and when we no longer own the clipboard.
    reply.property = None;
    if (request.selection == x->clipboardAtom && x->ownsClipboard) {
        if (request.target == x->targets) {
            // The formats on offer must match the branches below. TEXT lets the owner choose the
            // encoding, so it is answered with the same data as UTF8_STRING and typed that way.
            Atom offered[] = {x->targets, x->utf8String, XA_STRING, x->textAtom};
            XChangeProperty(x->connection, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(offered), 4);
            reply.property = property;
        } else if (request.target == x->utf8String || request.target == x->textAtom) {
            XChangeProperty(x->connection, request.requestor, property, x->utf8String, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(x->clipboard.data()),
                            static_cast<int>(x->clipboard.size()));
            reply.property = property;
        } else if (request.target == XA_STRING) {
            // STRING is Latin-1: the code page's view of the text is close enough
            // for an old client.
            std::string latin(x->clipboard.size() + 1, 0);
            int32_t n = Display_Utf8ToCodePage(x->clipboard.data(), static_cast<int32_t>(x->clipboard.size()),
                                               latin.data(), static_cast<int32_t>(latin.size()));
            XChangeProperty(x->connection, request.requestor, property, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(latin.data()), n > 0 ? n : 0);
            reply.property = property;
        }
    }
    // With an event mask of 0 the server delivers the event to the client that created the
    // requestor window. The property has to be written before this, because the requestor reads it
    // on receiving the event.
    XSendEvent(x->connection, request.requestor, False, 0, reinterpret_cast<XEvent *>(&reply));
    XFlush(x->connection);
}

// Routes one server event. Selection events come first because they belong to selectionWindow,
// which is not in the windows map. Drawing, closing, focus and leaving are handled next for
// enabled and disabled windows alike; keys and pointer events then reach enabled windows only.
void X11_Translate(X11Display *x, DisplayStruct *display, XEvent &e)
{
    if (e.type == SelectionRequest) {
        X11_AnswerSelection(x, e.xselectionrequest);
        return;
    }
    if (e.type == SelectionClear) {
        // Another program has taken the clipboard, so our text no longer counts and is dropped.
        if (e.xselectionclear.selection == x->clipboardAtom) {
            x->ownsClipboard = 0;
            x->clipboard.clear();
        }
        return;
    }
    auto found = x->windows.find(e.xany.window);
    if (found == x->windows.end())
        return;
    DisplayWindowStruct *window = found->second;
    X11Window *w = X11_WindowImpl(window);
    switch (e.type) {
    case Expose:
        // count tells how many Expose events of the same series follow. As the whole image is
        // sent, one put at the last of them is enough.
        if (e.xexpose.count == 0)
            X11_PutImage(x, w);
        return;
    case MapNotify:
        // A compositor that began watching the window only now has missed the first
        // picture: show it once more.
        X11_PutImage(x, w);
        return;
    case ClientMessage:
        if (static_cast<Atom>(e.xclient.data.l[0]) == x->wmDelete) {
            DisplayEvent event = {};
            event.window = window;
            event.message = DISPLAY_WM_SYSCOMMAND;
            event.param = DISPLAY_SC_CLOSE;
            X11_Post(x, display, event);
        }
        return;
    case FocusIn:
    case FocusOut: {
        // Focus changes caused by a grab starting or ending are passing ones and must not look
        // like activation changes.
        if (e.xfocus.mode != NotifyNormal && e.xfocus.mode != NotifyWhileGrabbed)
            return;
        // These details say that the focus only concerns the window through the pointer's position
        // or an inferior window, not that the window itself gained or lost it.
        if (e.xfocus.detail == NotifyPointer || e.xfocus.detail == NotifyInferior)
            return;
        DisplayEvent event = {};
        event.window = window;
        event.message = DISPLAY_WM_ACTIVATE;
        event.param = e.type == FocusIn ? DISPLAY_WA_ACTIVE : DISPLAY_WA_INACTIVE;
        X11_Post(x, display, event);
        return;
    }
    case LeaveNotify:
        // Grabs cause crossing events of their own, which the mode test drops. A window with the
        // capture still receives the pointer outside its bounds, so it is not told of a leave.
        if (e.xcrossing.mode == NotifyNormal && display->capture != window)
            Display_PostLeave(display, window), x->posted = 1;
        return;
    default: break;
    }
    if (!window->enabled)
        return;
    switch (e.type) {
    case KeyPress:
    case KeyRelease: X11_Key(x, display, window, &e.xkey, e.type == KeyPress); break;
    case ButtonPress:
    case ButtonRelease:
    case MotionNotify: X11_Pointer(x, display, window, e); break;
    default: break;
    }
}

// Handles what the server has sent; 1 when that posted an event.
int X11_Drain(X11Display *x, DisplayStruct *display)
{
    // Empties the queue even after an event has been posted. XPending also flushes our buffered
    // requests, so they reach the server before X11_Wait goes to sleep.
    while (XPending(x->connection)) {
        XEvent e;
        XNextEvent(x->connection, &e);
        X11_Translate(x, display, e);
    }
    return x->posted;
}

// Handles server events until one is posted for the model or the time is up: ms of 0 looks once
// without sleeping, a negative ms waits without limit. Returns 1 when an event was posted, 0 on
// timeout or a failed poll.
int X11_Wait(DisplayStruct *display, int32_t ms)
{
    X11Display *x = X11_Impl(display);
    x->posted = 0;
    uint64_t deadline = Kernel_PreciseNs() + static_cast<uint64_t>(ms > 0 ? ms : 0) * 1000000u;
    for (;;) {
        // Must run before poll: events Xlib has already read sit in its own queue, and the socket
        // would not become readable for them.
        if (X11_Drain(x, display) || ms == 0)
            return x->posted;
        int wait = -1;
        if (ms > 0) {
            uint64_t now = Kernel_PreciseNs();
            if (now >= deadline)
                return 0;
            // Rounded up to whole milliseconds: 1 ns left waits 1 ms. Rounded down it would be 0,
            // and the loop would spin until the deadline.
            wait = static_cast<int>((deadline - now + 999999u) / 1000000u);
        }
        struct pollfd pfd = {ConnectionNumber(x->connection), POLLIN, 0};
        int ready = poll(&pfd, 1, wait);
        // A signal is no reason to give up; the loop goes round again and works out the remaining
        // time anew.
        if (ready < 0 && errno != EINTR)
            return 0;
    }
}

// ---- Clipboard ------------------------------------------------------------------------------

int X11_SetClipboard(DisplayStruct *display, const std::string &utf8)
{
    X11Display *x = X11_Impl(display);
    // Owning the selection replaces whatever the previous owner offered, in every
    // format: X keeps no clipboard of its own.
    XSetSelectionOwner(x->connection, x->clipboardAtom, x->selectionWindow, CurrentTime);
    // Asking for the owner makes a round trip, so the request has been carried out by then. The
    // text is stored only after this check, so a failed attempt leaves the previous text and flag
    // alone.
    if (XGetSelectionOwner(x->connection, x->clipboardAtom) != x->selectionWindow)
        return 0;
    x->clipboard = utf8;
    x->ownsClipboard = 1;
    return 1;
}

// Waits up to a second for the owner's answer, handling other events meanwhile.
int X11_AwaitSelection(X11Display *x, DisplayStruct *display, XEvent *reply)
{
    uint64_t deadline = Kernel_PreciseNs() + 1000000000u;
    for (;;) {
        // Other events go through the usual path, so input arriving during the wait is posted and
        // not lost. The reply buffer is used for them too; it holds the answer only when 1 is
        // returned.
        while (XPending(x->connection)) {
            XNextEvent(x->connection, reply);
            if (reply->type == SelectionNotify && reply->xselection.requestor == x->selectionWindow)
                return 1;
            X11_Translate(x, display, *reply);
        }
        uint64_t now = Kernel_PreciseNs();
        if (now >= deadline)
            return 0;
        struct pollfd pfd = {ConnectionNumber(x->connection), POLLIN, 0};
        // The added millisecond keeps the timeout above 0 when less than 1 ms is left. The result
        // of poll is not needed, as the loop checks the queue and the deadline again.
        poll(&pfd, 1, static_cast<int>((deadline - now) / 1000000u) + 1);
    }
}

int X11_GetClipboard(DisplayStruct *display, std::string *utf8)
{
    X11Display *x = X11_Impl(display);
    Window owner = XGetSelectionOwner(x->connection, x->clipboardAtom);
    if (owner == None)
        return 0;
    // Our own text is returned directly, without a request to ourselves through the server.
    if (owner == x->selectionWindow) {
        *utf8 = x->clipboard;
        return x->ownsClipboard;
    }
    // Clears leftovers from an earlier transfer, so that what is read later can only come from
    // this one.
    XDeleteProperty(x->connection, x->selectionWindow, x->transferProperty);
    XConvertSelection(x->connection, x->clipboardAtom, x->utf8String, x->transferProperty, x->selectionWindow,
                      CurrentTime);
    XEvent reply;
    // The owner answers with property None when it cannot supply UTF-8 text; like a timeout, that
    // counts as no clipboard text.
    if (!X11_AwaitSelection(x, display, &reply) || reply.xselection.property == None)
        return 0;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    // First only the size, so that a huge text is refused before anything is read.
    if (XGetWindowProperty(x->connection, x->selectionWindow, x->transferProperty, 0, 0, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) != Success)
        return 0;
    if (data)
        XFree(data);
    int result = 0;
    // An owner with more data than it sends at once sets the property's type to INCR and would
    // follow with pieces; type, not content, shows that.
    if (type == x->incr) {
        fprintf(stderr, "quenbry: x11: clipboard text sent in pieces (INCR) refused\n");
    } else if (after > DISPLAY_MAX_CLIPBOARD) {
        fprintf(stderr, "quenbry: x11: clipboard text of %lu bytes refused (limit %d)\n", after,
                DISPLAY_MAX_CLIPBOARD);
    } else if (format == 8 && XGetWindowProperty(x->connection, x->selectionWindow, x->transferProperty, 0,
                                                 static_cast<long>((after + 3) / 4), False, AnyPropertyType, &type,
                                                 &format, &count, &after, &data) == Success) {
        utf8->assign(reinterpret_cast<const char *>(data), count);
        XFree(data);
        result = 1;
    }
    // Removes the received text from the server, also when it was refused.
    XDeleteProperty(x->connection, x->selectionWindow, x->transferProperty);
    return result;
}

// The table through which the display model calls this file. Its address also identifies the
// backend: DisplayX11_UsesShm compares against it. Designated initializers have to keep the order
// in which DisplayBackend declares its members.
const DisplayBackend X11Backend = {
    .name = "x11",
    .Close = X11_Close,
    .CreateWindow = X11_CreateWindow,
    .DestroyWindow = X11_DestroyWindow,
    .ApplyTitle = X11_ApplyTitle,
    .ApplyRect = X11_ApplyRect,
    .ApplyShown = X11_ApplyShown,
    .ApplyEnabled = X11_ApplyEnabled,
    .ApplyActive = X11_ApplyActive,
    .ApplyCapture = X11_ApplyCapture,
    .ApplyPointer = X11_ApplyPointer,
    .Present = X11_Present,
    .SetIcon = X11_SetIcon,
    .GetScreenSize = X11_GetScreenSize,
    .Wait = X11_Wait,
    .SetClipboard = X11_SetClipboard,
    .GetClipboard = X11_GetClipboard,
};

// Makes an invisible cursor: the same all-zero bitmap is both shape and mask, and a mask of 0
// draws no pixel. The pixmap can be freed at once, since the cursor does not depend on it
// afterwards.
Cursor X11_BlankCursor(::Display *connection, Window root)
{
    static const char empty[8] = {};
    Pixmap pixmap = XCreateBitmapFromData(connection, root, empty, 8, 8);
    XColor black = {};
    Cursor cursor = XCreatePixmapCursor(connection, pixmap, pixmap, &black, &black, 0, 0);
    XFreePixmap(connection, pixmap);
    return cursor;
}

} // namespace

int DisplayX11_Open(DisplayStruct *display)
{
    // Has to be the first Xlib call of the program to take effect.
    XInitThreads();  // the dialogs open connections of their own on other threads
    ::Display *connection = XOpenDisplay(nullptr);
    if (!connection) {
        fprintf(stderr, "quenbry: x11: cannot open the display \"%s\"\n", XDisplayName(nullptr));
        return 0;
    }
    // Installed before further requests, because Xlib's default handler ends the program on an
    // error. The handler applies to the whole process, not to this connection alone.
    XSetErrorHandler(X11_OnError);
    auto *x = new X11Display;
    x->connection = connection;
    x->screen = DefaultScreen(connection);
    x->root = RootWindow(connection, x->screen);
    XVisualInfo info;
    // X11_Present copies rows with memcpy and converts nothing, so the visual's masks and the
    // server's byte order must match the B G R A bytes of the pictures. On any difference the
    // display is refused rather than drawn in wrong colours.
    if (!XMatchVisualInfo(connection, x->screen, 32, TrueColor, &info) || info.red_mask != 0xFF0000 ||
        info.green_mask != 0xFF00 || info.blue_mask != 0xFF || ImageByteOrder(connection) != LSBFirst) {
        fprintf(stderr, "quenbry: x11: the server offers no 32-bit ARGB visual\n");
        XCloseDisplay(connection);
        delete x;
        return 0;
    }
    x->visual = info.visual;
    x->colormap = XCreateColormap(connection, x->root, x->visual, AllocNone);
    int major, minor;
    Bool pixmaps;
    // This only says the server knows the extension. Whether it can reach our memory shows when
    // X11_MakeShmImage attaches a segment.
    x->shmAvailable = XShmQueryVersion(connection, &major, &minor, &pixmaps) ? 1 : 0;
    int shapeEvent, shapeError;
    x->shapeAvailable = XShapeQueryExtension(connection, &shapeEvent, &shapeError) ? 1 : 0;
    // False creates an atom that does not exist yet, so none of these is None.
    x->wmProtocols = XInternAtom(connection, "WM_PROTOCOLS", False);
    x->wmDelete = XInternAtom(connection, "WM_DELETE_WINDOW", False);
    x->netWmName = XInternAtom(connection, "_NET_WM_NAME", False);
    x->utf8String = XInternAtom(connection, "UTF8_STRING", False);
    x->clipboardAtom = XInternAtom(connection, "CLIPBOARD", False);
    x->targets = XInternAtom(connection, "TARGETS", False);
    x->textAtom = XInternAtom(connection, "TEXT", False);
    x->netWmIcon = XInternAtom(connection, "_NET_WM_ICON", False);
    x->transferProperty = XInternAtom(connection, "QUENBRY_SELECTION", False);
    x->incr = XInternAtom(connection, "INCR", False);
    x->selectionWindow = XCreateSimpleWindow(connection, x->root, -10, -10, 1, 1, 0, 0, 0);
    x->cursors[DISPLAY_POINTER_HIDDEN] = X11_BlankCursor(connection, x->root);
    x->cursors[DISPLAY_POINTER_ARROW] = XCreateFontCursor(connection, XC_left_ptr);
    x->cursors[DISPLAY_POINTER_HAND] = XCreateFontCursor(connection, XC_hand2);
    x->cursors[DISPLAY_POINTER_WAIT] = XCreateFontCursor(connection, XC_watch);
    // The display is touched only after every check has passed; a failed open returns with backend
    // and impl as they were.
    display->backend = &X11Backend;
    display->impl = x;
    X11Dialog_Install(XDisplayName(nullptr));
    return 1;
}

// Whether pictures go through shared memory on this display (for the benchmarks).
int DisplayX11_UsesShm(DisplayWindowStruct *window)
{
    // The backend is tested first because impl may be read as an X11Window only for this backend.
    // Before the first picture the answer is 0, as no image exists yet.
    return window->display->backend == &X11Backend && X11_WindowImpl(window)->usesShm;
}
