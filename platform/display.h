// display.h — windows, the event pump, input, pointer shapes, icons and the
// clipboard, behind one interface with two backends: x11 (real windows with a
// 32-bit ARGB visual) and headless (windows are memory buffers that tests drive,
// platform/headless/headless.h).
//
// The window state (title, rectangle, visible, enabled, active, capture, minimized,
// pointer) is kept here, in the layer's own model, and changed synchronously: a
// query right after a change answers exactly that change. The backend drives the
// server as a side effect (an X server is asynchronous and may have no window
// manager to honour requests).
//
// Events carry the window messages, virtual-key codes and parameters the rest of the
// system reads (see DisplayEvent). Windows are owned by the UI thread that opened the
// display: every call here is for that thread, except the dialogs of platform/shell,
// which the x11 backend answers from any thread on a connection of their own.
#pragma once

#include <cstdint>

struct DisplayStruct;
struct DisplayWindowStruct;

// ---- Events ------------------------------------------------------------------------
// Message numbers, as the window procedure knows them.
enum : uint32_t {
    DISPLAY_WM_ACTIVATE = 0x0006,     // param: DISPLAY_WA_*
    DISPLAY_WM_KEYDOWN = 0x0100,
    DISPLAY_WM_KEYUP = 0x0101,
    DISPLAY_WM_CHAR = 0x0102,         // key: the character in the 8-bit code page
    DISPLAY_WM_SYSKEYDOWN = 0x0104,   // the three SYS variants: Alt was held
    DISPLAY_WM_SYSKEYUP = 0x0105,
    DISPLAY_WM_SYSCHAR = 0x0106,
    DISPLAY_WM_SYSCOMMAND = 0x0112,   // param: DISPLAY_SC_*; a request, never acted on here
    DISPLAY_WM_MOUSEMOVE = 0x0200,
    DISPLAY_WM_LBUTTONDOWN = 0x0201,
    DISPLAY_WM_LBUTTONUP = 0x0202,
    DISPLAY_WM_LBUTTONDBLCLK = 0x0203,
    DISPLAY_WM_RBUTTONDOWN = 0x0204,
    DISPLAY_WM_RBUTTONUP = 0x0205,
    DISPLAY_WM_RBUTTONDBLCLK = 0x0206,
    DISPLAY_WM_MBUTTONDOWN = 0x0207,
    DISPLAY_WM_MBUTTONUP = 0x0208,
    DISPLAY_WM_MBUTTONDBLCLK = 0x0209,
    DISPLAY_WM_MOUSEWHEEL = 0x020A,   // wheel: +120 a notch away from the user
    DISPLAY_WM_MOUSELEAVE = 0x02A3,   // once, after the pointer left the window
};
enum : int32_t { DISPLAY_WA_INACTIVE = 0, DISPLAY_WA_ACTIVE = 1, DISPLAY_WA_CLICKACTIVE = 2 };
enum : int32_t { DISPLAY_SC_MINIMIZE = 0xF020, DISPLAY_SC_CLOSE = 0xF060, DISPLAY_SC_RESTORE = 0xF120 };
// Button set of mouse events: the buttons held once the event has happened (a press
// includes its button, a release no longer does).
enum : int32_t { DISPLAY_BUTTON_LEFT = 1, DISPLAY_BUTTON_RIGHT = 2, DISPLAY_BUTTON_MIDDLE = 4 };
// Modifier set: the modifier keys held at the time of the event.
enum : int32_t { DISPLAY_MOD_SHIFT = 1, DISPLAY_MOD_CTRL = 2, DISPLAY_MOD_ALT = 4 };

// Virtual-key codes the layer produces beside letters ('A'..'Z') and digits ('0'..'9').
enum : int32_t {
    DISPLAY_VK_BACK = 0x08, DISPLAY_VK_TAB = 0x09, DISPLAY_VK_RETURN = 0x0D, DISPLAY_VK_SHIFT = 0x10,
    DISPLAY_VK_CONTROL = 0x11, DISPLAY_VK_MENU = 0x12, DISPLAY_VK_ESCAPE = 0x1B, DISPLAY_VK_SPACE = 0x20,
    DISPLAY_VK_PRIOR = 0x21, DISPLAY_VK_NEXT = 0x22, DISPLAY_VK_END = 0x23, DISPLAY_VK_HOME = 0x24,
    DISPLAY_VK_LEFT = 0x25, DISPLAY_VK_UP = 0x26, DISPLAY_VK_RIGHT = 0x27, DISPLAY_VK_DOWN = 0x28,
    DISPLAY_VK_INSERT = 0x2D, DISPLAY_VK_DELETE = 0x2E, DISPLAY_VK_F1 = 0x70, DISPLAY_VK_F4 = 0x73,
    DISPLAY_VK_LBUTTON = 0x01, DISPLAY_VK_RBUTTON = 0x02, DISPLAY_VK_MBUTTON = 0x04,
};

struct DisplayEvent {
    DisplayWindowStruct *window;
    uint32_t message;   // DISPLAY_WM_*
    int32_t x, y;       // mouse messages: the pointer in window coordinates
    int32_t buttons;    // mouse messages: DISPLAY_BUTTON_* set
    int32_t wheel;      // DISPLAY_WM_MOUSEWHEEL
    int32_t key;        // key messages: virtual key; character messages: the character
    int32_t modifiers;  // DISPLAY_MOD_* set
    int32_t repeat;     // key messages: repeat count (1 for a single press)
    int32_t param;      // DISPLAY_WM_ACTIVATE: DISPLAY_WA_*; DISPLAY_WM_SYSCOMMAND: DISPLAY_SC_*
    // Mouse messages of a backend that knows the point on the screen: x and y are
    // taken again from it against the window's rectangle when the event is
    // dispatched, so a move made after the event was queued (a drag) cannot shift it.
    int32_t hasRoot;
    int32_t rootX, rootY;
};
// A window's procedure: gets every event of its window, on the UI thread, from
// Display_DispatchOne. It may destroy its own window.
typedef void (*DisplayWindowProc)(DisplayWindowStruct *window, void *userData, const DisplayEvent *event);

enum : int32_t {
    DISPLAY_POINTER_HIDDEN = 0,
    DISPLAY_POINTER_ARROW = 1,
    DISPLAY_POINTER_HAND = 2,
    DISPLAY_POINTER_WAIT = 3,
};

// The biggest window side: X11 carries sizes and positions in 16 bits.
enum : int32_t { DISPLAY_MAX_SIDE = 32767 };
// The time within which a second press of the same button on the same window is a
// double click, in milliseconds, and how far (pixels either way) it may have moved.
enum : int32_t { DISPLAY_DOUBLE_CLICK_MS = 500, DISPLAY_DOUBLE_CLICK_DISTANCE = 4 };
// A clipboard text taken from another program is refused above this size.
enum : int32_t { DISPLAY_MAX_CLIPBOARD = 1 << 20 };
// The class name every window of ours carries (seen by the window search).
extern const char DisplayWindowClassName[];

// ---- The display --------------------------------------------------------------------
// Opens the backend that QUENBRY_DISPLAY names ("x11" or "headless"); without it, x11
// when DISPLAY is set, headless otherwise. 1 with *display; 0 with a line on stderr
// when the backend cannot start (no X server).
int Display_Open(DisplayStruct **display);
// The same with the backend named ("x11", "headless").
int Display_OpenBackend(const char *backend, DisplayStruct **display);
// Destroys the windows still open, closes the backend and clears *display. 1.
int Display_Close(DisplayStruct **display);
// "x11" or "headless".
const char *Display_BackendName(DisplayStruct *display);
// The display the process's window helpers use (the last one opened, until closed);
// any thread may ask.
DisplayStruct *Display_Current();
// The screen (the root window) in pixels. 1.
int Display_GetScreenSize(DisplayStruct *display, int32_t *width, int32_t *height);

// Takes at most one event and hands it to its window's procedure. timeout in
// seconds: negative waits until one comes, 0 only looks, and any other wait is
// rounded up to the next whole millisecond (the caller's loop never spins on a wait
// shorter than the clock can keep). 1 when an event was dispatched, 0 when none came
// in time. Headless: a wait advances the virtual clock when one is installed, and a
// wait without limit with nothing that could ever arrive is reported as a deadlock
// (see Headless_SetFailureHandler) and answers 0.
int Display_DispatchOne(DisplayStruct *display, double timeout);

// The event Display_DispatchOne would take next, gathering what has arrived without
// waiting: 1 with a copy in *event, 0 (and *event zeroed) when none is there.
int Display_PeekEvent(DisplayStruct *display, DisplayEvent *event);
// 1 on the thread that opened the display, the only one that may pump it.
int Display_IsOwnThread(DisplayStruct *display);

// Down now (1/0), and pressed since the previous question about this key (1/0).
int Display_GetKeyState(DisplayStruct *display, int32_t key, int32_t *down, int32_t *pressed);

// The clipboard holds UTF-8 text. Set replaces all of it: 1 when taken.
int Display_SetClipboardText(DisplayStruct *display, const char *text, int32_t length);
// A new malloc'd, 0-terminated copy in *text (free with Display_FreeText) of
// *length bytes; 0 with *text NULL when the clipboard has no text, another
// program's text is bigger than DISPLAY_MAX_CLIPBOARD, or it did not answer in time.
int Display_GetClipboardText(DisplayStruct *display, char **text, int32_t *length);
void Display_FreeText(char **text);

// The first top-level window of ours whose class name or title equals the texts
// given (ASCII case ignored; a NULL or empty text matches nothing). 1 with *window,
// else 0 with *window NULL.
int Display_FindWindow(DisplayStruct *display, const char *className, const char *title,
                       DisplayWindowStruct **window);

// ---- Windows -------------------------------------------------------------------------
// A new window: hidden, 0 x 0 at (0, 0), borderless, with per-pixel alpha, enabled,
// not active. proc receives its events. 1.
int Display_CreateWindow(DisplayStruct *display, DisplayWindowProc proc, void *userData,
                         DisplayWindowStruct **window);
// Destroys the window and clears *window; safe from inside its own procedure (events
// still queued for it are dropped). 1.
int Display_DestroyWindow(DisplayWindowStruct **window);
DisplayStruct *Display_GetWindowDisplay(DisplayWindowStruct *window);

int Display_SetTitle(DisplayWindowStruct *window, const char *utf8);
// The title, truncated to size and terminated. 1.
int Display_GetTitle(DisplayWindowStruct *window, char *out, int32_t size);
// Moves and resizes (screen coordinates). A negative side, or a side or position
// beyond DISPLAY_MAX_SIDE, is refused with a line on stderr: 0, nothing changes.
int Display_SetRect(DisplayWindowStruct *window, int32_t x, int32_t y, int32_t width, int32_t height);
int Display_GetRect(DisplayWindowStruct *window, int32_t *x, int32_t *y, int32_t *width, int32_t *height);
// Shows without activating, or hides (a hidden window loses the capture and, when
// active, the activation). 1.
int Display_SetVisible(DisplayWindowStruct *window, int visible);
int Display_IsVisible(DisplayWindowStruct *window);
// A disabled window gets no input and loses the capture and the activation. 1.
int Display_SetEnabled(DisplayWindowStruct *window, int enabled);
int Display_IsEnabled(DisplayWindowStruct *window);
// Activation: one window of the display at most is active (it takes the keys); a
// hidden window is shown first. No activation event is sent for a change made here.
int Display_Activate(DisplayWindowStruct *window, int active);
int Display_IsActive(DisplayWindowStruct *window);
// While a window holds the capture every mouse event goes to it.
int Display_SetCapture(DisplayWindowStruct *window, int capture);
int Display_HasCapture(DisplayWindowStruct *window);
// Minimizes (releasing the capture) or restores.
int Display_Minimize(DisplayWindowStruct *window, int minimized);
int Display_IsMinimized(DisplayWindowStruct *window);

// Shows a picture of width x height premultiplied B, G, R, A pixels, rows bottom-up
// (the first row in memory is the bottom one), stride bytes apart, at the window's
// position. The pixels are copied. Pixels of alpha 0 let the mouse through to what
// lies below. A 0 x 0 picture (or pixels NULL) presents nothing: 1.
int Display_Present(DisplayWindowStruct *window, const void *pixels, int32_t width, int32_t height,
                    int32_t stride);
// The same for a picture that differs from the one presented last only inside the
// area (areaX, areaY, areaWidth x areaHeight; window coordinates, row 0 at the top):
// only that part is taken and shown. A picture of another size than the last one
// (or the first) is taken whole; an area reaching outside the picture is cut to it,
// and an empty one takes nothing.
int Display_PresentArea(DisplayWindowStruct *window, const void *pixels, int32_t width, int32_t height,
                        int32_t stride, int32_t areaX, int32_t areaY, int32_t areaWidth, int32_t areaHeight);
// 1 when the last presented picture has alpha above 0 at (x, y), window coordinates.
int Display_HitTest(DisplayWindowStruct *window, int32_t x, int32_t y);
// DISPLAY_POINTER_*; 0 for another value.
int Display_SetPointer(DisplayWindowStruct *window, int32_t shape);
int32_t Display_GetPointer(DisplayWindowStruct *window);
// The window's icon: width x height straight-alpha B, G, R, A pixels, rows
// bottom-up, stride bytes apart (copied). big: the large icon, else the small one.
int Display_SetIcon(DisplayWindowStruct *window, int big, const void *pixels, int32_t width, int32_t height,
                    int32_t stride);

// ---- Text in the 8-bit code page ----------------------------------------------------------
// The system's 8-bit texts use Windows code page 1252. Characters that it cannot
// hold become '?'. Both write at most size - 1 bytes and a terminating 0 and answer
// the length written (-1 when out is too small for the whole text).
int32_t Display_CodePageToUtf8(const char *text, int32_t length, char *out, int32_t size);
int32_t Display_Utf8ToCodePage(const char *text, int32_t length, char *out, int32_t size);
// One Unicode character in the code page, '?' when it has none.
uint8_t Display_UnicodeToCodePage(uint32_t character);
