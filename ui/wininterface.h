// wininterface.h — layered windows: the window record behind the IWindow interface
// that a top-level control owns, over one window of the display layer. The window's
// whole picture is a premultiplied B, G, R, A bitmap drawn by its owner through the
// canvas and presented whole once per paint cycle. UI thread only.
//
// A window lives in its host: the part of the window manager that holds the display,
// the manager's interface, the list of windows in creation order and the flag the
// manager raises while it changes the activation itself (the window procedure then
// keeps those activation events from the owner). The manager embeds one
// WindowHostStruct and creates and paints its windows through the calls below; the
// display layer hands each window's events to Window_Proc.
//
// State (visible, enabled, active, capture, minimized, rectangle) is answered from
// the display layer's own model, which changes synchronously. The bitmap is made at
// the first paint and remade when the size changes; until then, and while the size
// is 0 x 0, the window draws and presents nothing.
#pragma once

#include <cstdint>

#include "runtime/linked.h"
#include "ui/rectangle.h"
#include "ui/skin.h"

struct BitmapStruct;
struct CanvasStruct;
struct DirtyRectangleManagerStruct;
struct DisplayEvent;
struct DisplayStruct;
struct DisplayWindowStruct;
struct IScriptingObject;
struct WindowStruct;

extern const char WindowTag[];
extern const char WindowListTag[]; // "WindowStructLinked:.\\win32winman"

// How the host's list reaches a window's links.
struct WindowListLinks {
    using Member = WindowStruct;
    static const char *TagText() { return WindowListTag; }
    static LinkedLinks<WindowStruct> &Of(WindowStruct *member);
};

struct WindowHostStruct {
    DisplayStruct *display;                // not owned
    IWindowManager *manager;               // what a window's GetManager answers
    LinkedList<WindowListLinks> windows;   // in creation order
    int32_t activating;                    // 1 while the manager itself (de)activates a window
};

struct WindowStruct {
    const char *tag;                    // WindowTag
    IWindow iface;                      // its address is the window's interface
    LinkedLinks<WindowStruct> links;    // in host->windows
    WindowHostStruct *host;
    IWindowCallback *owner;             // the owning control's callbacks
    DirtyRectangleManagerStruct *dirty; // bounds follow the window size
    DisplayWindowStruct *handle;        // the display layer's window
    char *title;                        // managed string, UTF-8
    CanvasStruct *canvas;               // over bitmap; made at the first paint
    BitmapStruct *bitmap;               // the window's picture; NULL until the first paint
    uint8_t *pixels;                    // bitmap's pixels
    int32_t bitmapWidth, bitmapHeight;
    BitmapStruct *savedUnder;           // the pixels under the drawn cursor
    CanvasStruct *savedUnderCanvas;
    int32_t cursorDrawn;
    int32_t cursorX, cursorY;           // top-left of the drawn cursor, window coordinates
    int32_t cursorWidth, cursorHeight;
    IScriptingObject *cursor;           // not counted: the owner holds the reference
    int32_t pointerShape;               // DISPLAY_POINTER_* chosen for the cursor object
    int32_t tracking;                   // the pointer is inside the window
    int32_t detached;                   // destruction began: events no longer reach the procedure
};

inline LinkedLinks<WindowStruct> &WindowListLinks::Of(WindowStruct *member)
{
    return member->links;
}

// An empty host over display. 1.
int WindowHost_Init(WindowHostStruct *host, DisplayStruct *display, IWindowManager *manager);
// 1 when no window is left in the host.
int WindowHost_IsEmpty(WindowHostStruct *host);

// A new window of the host (appended to its list): hidden, 0 x 0, untitled; owner
// gets its callbacks. *window is its IWindow interface. 1.
int Window_Create(WindowHostStruct *host, IWindowCallback *owner, IWindow **window);
// The window procedure: turns one display event of the window into a call of its
// owner's callbacks (mouse with type 0 move, 1/2/3 left down/up/double click, 4-6
// right, 7-9 middle, window coordinates and the button set; keys with type 0 down,
// 1 character, 2 up and the modifier set, Alt for the system variants; activation
// from outside, minimize, restore and close requests, which change nothing by
// themselves). Events of a window whose destruction began are dropped. 1.
int Window_Proc(WindowStruct *window, const DisplayEvent *event);
// The record behind an interface; a foreign one is fatal.
WindowStruct *Window_FromInterface(IWindow *window);
// The window's paint cycle: nothing for a hidden or minimized window or one without
// dirty rectangles; otherwise each dirty rectangle is cleared to transparent and
// painted by the owner (the canvas's origin (0, 0), its clip the rectangle), and the
// picture is presented once. The owner's Paint only draws: it must not end the
// window it paints. 1.
int Window_PaintInt(WindowStruct *window);
// Presents the window's picture as it is (after the drawn cursor moved, say). A
// window not painted yet, or painted at 0 x 0, has no picture: nothing happens. 1.
int Window_PushInt(WindowStruct *window);
// The paint cycle of every window of the host, in creation order. 1.
int Window_PaintAll(WindowHostStruct *host);

// ---- Window-state bridge ------------------------------------------------------------
// The one path by which a top-level control changes its window's state. Each call
// reads the whole state, skips a change the window already has, makes the one
// window call and reads the state again: exactly the requested aspect may have
// changed, and the window model must hold (a hidden or disabled window is neither
// active nor capturing; an active or capturing window is visible and enabled). A
// failed check is an internal error (fatal, naming the check). Every call answers 1.
struct WindowState {
    // Named as the checks name them.
    int32_t PositionX, PositionY, Width, Height;
    int32_t Visible;
    int32_t Disabled;
    int32_t Active;
    int32_t Capture;
    int32_t Minimized;
};
int WinInterface_GetState(IWindow *window, WindowState *state);
int WinInterface_SetRect(IWindow *window, int32_t x, int32_t y, int32_t width, int32_t height);
int WinInterface_SetVisible(IWindow *window, int32_t visible);
int WinInterface_SetDisabled(IWindow *window, int32_t disabled);
int WinInterface_Activate(IWindow *window, int32_t active);
int WinInterface_SetCapture(IWindow *window, int32_t capture);
int WinInterface_SetMinimized(IWindow *window, int32_t minimized);
