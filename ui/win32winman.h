// win32winman.h — the window manager: the only part of the UI framework that talks
// to the display layer (platform/display.h). It opens the display, keeps the list
// of the layered windows that top-level controls own (ui/wininterface), pumps one
// event at a time with a timeout so the skin's run loop can interleave timers,
// repaints every window on request, answers key-state questions, maps editing keys
// to command numbers, and moves text to and from the clipboard in the 8-bit code
// page. Its IWindowManager (ui/skin.h) goes to the skin; controls reach it through
// the skin's services. UI thread only.
#pragma once

#include <cstdint>

#include "ui/skin.h"
#include "ui/wininterface.h"

struct DisplayStruct;

extern const char WindowManagerTag[];
extern const char WindowManagerClassName[];      // "NativeRenderSiteClass"

struct WindowManagerStruct {
    const char *tag;                  // WindowManagerTag
    IWindowManager windowManager;     // its address is the manager's interface
    const char *className;            // WindowManagerClassName
    DisplayStruct *display;           // owned
    // The layered windows (ui/wininterface) in creation order, and the flag raised
    // while the manager itself moves the activation (the window procedure then
    // forwards no activation events).
    WindowHostStruct host;
};

// Key-command table of the manager: {virtual key, exact modifier set, command}.
enum : int32_t {
    WINDOWMANAGER_MOD_SHIFT = 1,
    WINDOWMANAGER_MOD_CTRL = 2,
    WINDOWMANAGER_MOD_ALT = 4,
    WINDOWMANAGER_NO_COMMAND = 255,
    WINDOWMANAGER_KEY_ROWS = 32,
};
struct WindowManagerKeyRow {
    int32_t key;
    int32_t modifiers;
    int32_t command;
};
extern const WindowManagerKeyRow WindowManagerKeyTable[WINDOWMANAGER_KEY_ROWS];

// Opens the display that QUENBRY_DISPLAY (or DISPLAY) chooses: fatal "Unable to
// register window class (0x%.8X)\n" when none opens. 1.
int WindowManager_Create(WindowManagerStruct **handle);
// Clears the handle; every window must have gone (fatal otherwise); closes the display.
int WindowManager_Destroy(WindowManagerStruct **handle);
int WindowManager_GetInterface(WindowManagerStruct *manager, IWindowManager **windowManager);
// The manager behind an interface (fatal for a foreign one).
WindowManagerStruct *WindowManager_FromInterface(IWindowManager *windowManager);
DisplayStruct *WindowManager_GetDisplay(WindowManagerStruct *manager);

// The slots, also callable directly.
int WindowManager_CreateWindow(IWindowManager *self, IWindowCallback *owner, IWindow **window);
// One event: a queued one at once (1); else for timeout < 0 waits until one comes
// (1); for timeout 0 answers 0 at once; for any other timeout waits that long,
// rounded up to the next whole millisecond, and takes one if it came (1) or not (0).
int WindowManager_ProcessMessages(IWindowManager *self, double timeout);
int WindowManager_PaintAll(IWindowManager *self);
// down: the key is down now; pressed: it was pressed since the previous question. 1.
int WindowManager_GetKeyState(IWindowManager *self, int32_t key, int32_t *down, int32_t *pressed);
// The command of the first row with that key and exactly that modifier set: 1; else
// 0 with *command WINDOWMANAGER_NO_COMMAND.
int WindowManager_TranslateKey(IWindowManager *self, int32_t key, int32_t modifiers, int32_t *command);
// text: length bytes in the code page. 1 when the clipboard took it (empty text: 0).
int WindowManager_SetClipboardText(IWindowManager *self, const char *text, int32_t length);
// *managedString becomes a new string: the clipboard's text in the code page (what
// the code page cannot hold reads as '?'). 1 when there was text; 0 with an empty
// string otherwise.
int WindowManager_GetClipboardText(IWindowManager *self, char **managedString);

