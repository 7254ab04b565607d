// displayint.h — what the two display backends share with platform/display.cpp:
// the display and window records with the layer's own window model, the backend's
// table of operations, and the calls through which a backend hands events over.
// Nothing outside platform/ includes this.
#pragma once

#include "platform/display.h"

#include <cstdint>
#include <deque>
#include <pthread.h>
#include <string>
#include <vector>

// A backend's operations; every slot is filled (designated initializers), and the
// layer calls each through one wrapper of display.cpp. The Apply* slots make the
// server show what the model now says; the model has already changed.
// A part of a window's picture, window coordinates with row 0 at the top.
struct DisplayArea {
    int32_t x, y, width, height;
};

struct DisplayBackend {
    const char *name;
    void (*Close)(DisplayStruct *display);
    int (*CreateWindow)(DisplayStruct *display, DisplayWindowStruct *window);
    void (*DestroyWindow)(DisplayStruct *display, DisplayWindowStruct *window);
    void (*ApplyTitle)(DisplayStruct *display, DisplayWindowStruct *window);
    void (*ApplyRect)(DisplayStruct *display, DisplayWindowStruct *window);
    void (*ApplyShown)(DisplayStruct *display, DisplayWindowStruct *window);  // visible and not minimized
    void (*ApplyEnabled)(DisplayStruct *display, DisplayWindowStruct *window);
    void (*ApplyActive)(DisplayStruct *display, DisplayWindowStruct *window);
    void (*ApplyCapture)(DisplayStruct *display, DisplayWindowStruct *window);
    void (*ApplyPointer)(DisplayStruct *display, DisplayWindowStruct *window);
    // The picture's alpha has been taken into window->alpha; the backend shows the
    // picture (bottom-up rows of B, G, R, A words as given), of which only area
    // differs from the one it showed last (the whole picture when its size changed).
    int (*Present)(DisplayStruct *display, DisplayWindowStruct *window, const uint8_t *pixels, int32_t width,
                   int32_t height, int32_t stride, const DisplayArea &area);
    int (*SetIcon)(DisplayStruct *display, DisplayWindowStruct *window, int big, const uint8_t *pixels,
                   int32_t width, int32_t height, int32_t stride);
    void (*GetScreenSize)(DisplayStruct *display, int32_t *width, int32_t *height);
    // Gathers events (Display_PostEvent) for at most ms milliseconds (-1: until one is
    // posted, 0: only what is there already). 1 when something was posted.
    int (*Wait)(DisplayStruct *display, int32_t ms);
    int (*SetClipboard)(DisplayStruct *display, const std::string &utf8);
    int (*GetClipboard)(DisplayStruct *display, std::string *utf8);
};

extern const char DisplayTag[];
extern const char DisplayWindowTag[];

struct DisplayWindowStruct {
    const char *tag;  // DisplayWindowTag
    DisplayStruct *display;
    DisplayWindowProc proc;
    void *userData;
    // The model: the answers to every state query.
    std::string title;
    int32_t x = 0, y = 0, width = 0, height = 0;
    int visible = 0, enabled = 1, minimized = 0;
    int32_t pointer = DISPLAY_POINTER_ARROW;
    uint64_t stackOrder = 0;  // higher is nearer the top
    // The alpha of the last presented picture, top-down, for hit tests.
    std::vector<uint8_t> alpha;
    int32_t pictureWidth = 0, pictureHeight = 0;
    uint64_t presentCount = 0;
    int alphaChanged = 0; // the last present changed the alpha somewhere
    int dispatching = 0;  // procedure calls running for this window
    int destroyed = 0;    // destroyed while its procedure ran: freed once it returns
    void *impl = nullptr; // the backend's window state
};

struct DisplayKeyState {
    uint8_t down;
    uint8_t pressed;
};

struct DisplayStruct {
    const char *tag;  // DisplayTag
    const DisplayBackend *backend;
    void *impl = nullptr;  // the backend's state
    pthread_t owner;       // the thread that opened it
    std::vector<DisplayWindowStruct *> windows;  // creation order
    std::deque<DisplayEvent> queue;
    DisplayWindowStruct *active = nullptr;
    DisplayWindowStruct *capture = nullptr;
    DisplayWindowStruct *hover = nullptr;  // the window the pointer was last over
    uint64_t stackCounter = 0;
    DisplayKeyState keys[256] = {};
    // The last press, for double clicks.
    DisplayWindowStruct *lastPressWindow = nullptr;
    uint32_t lastPressMessage = 0;
    uint64_t lastPressMs = 0;
    int32_t lastPressX = 0, lastPressY = 0;
};

// For backends: queues an event after updating the model it implies (outside
// activation, key and button state, double clicks, leaving the previous window).
void Display_PostEvent(DisplayStruct *display, const DisplayEvent &event);
// The pointer left this window (posted only when it was over it).
void Display_PostLeave(DisplayStruct *display, DisplayWindowStruct *window);
void Display_CheckWindow(DisplayWindowStruct *window);
void Display_CheckDisplay(DisplayStruct *display);
// Raises the window above the others of the display (the model's stacking order).
void Display_Raise(DisplayWindowStruct *window);
// The topmost visible, shown window whose rectangle holds the screen point and whose
// picture has alpha above 0 there; NULL when none.
DisplayWindowStruct *Display_WindowAtPoint(DisplayStruct *display, int32_t x, int32_t y);

// The message for a key event: with Alt held, the system variant of
// DISPLAY_WM_KEYDOWN, DISPLAY_WM_KEYUP or DISPLAY_WM_CHAR.
uint32_t Display_KeyMessage(uint32_t message, int32_t modifiers);

// The backends.
int DisplayX11_Open(DisplayStruct *display);
int DisplayHeadless_Open(DisplayStruct *display);
