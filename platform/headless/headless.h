// headless.h — the test side of the headless display backend: windows are memory
// buffers, time is the virtual clock (platform/kernel.h, PlatformTest_ClockInstall)
// that a wait with nothing queued advances, input is injected, and everything a
// window shows can be inspected or dumped as PNG for people to look at. With
// QUENBRY_HEADLESS_PICTURES naming a folder, each window's last picture is written
// there as it ends (see headless.cpp), for tests that run a program as a child.
//
// Dialogs (platform/shell.h) are answered from the rules file QUENBRY_DIALOG_ANSWERS;
// a dialog that no rule answers, and a wait without limit with nothing queued (which
// could only hang), are reported to the failure handler: by default one line on
// stderr and abort(), so the run fails instead of hanging. UI thread only.
#pragma once

#include "platform/display.h"

#include <cstdint>

// 1 when the display runs the headless backend.
int Headless_IsHeadless(DisplayStruct *display);
// The screen size windows are clamped and centred against (1024 x 768 at first). 1.
int Headless_SetScreenSize(DisplayStruct *display, int32_t width, int32_t height);

typedef void (*HeadlessFailureHandler)(void *context, const char *report);
// NULL handler: the default (stderr and abort). 1.
int Headless_SetFailureHandler(DisplayStruct *display, HeadlessFailureHandler handler, void *context);
// Failures reported since the display opened.
int32_t Headless_GetFailureCount(DisplayStruct *display);

// ---- Injection --------------------------------------------------------------------
// A mouse message (DISPLAY_WM_MOUSEMOVE, a press or a release; a second press soon
// after becomes a double click) at a screen point, with the buttons held after it
// and the modifiers. It goes to the capture holder, else to the topmost shown
// window whose picture has alpha above 0 there; a disabled window takes nothing.
// 1 when a window took it, 0 when it fell through to the desktop.
int Headless_InjectMouse(DisplayStruct *display, uint32_t message, int32_t screenX, int32_t screenY,
                         int32_t buttons, int32_t modifiers);
int Headless_InjectWheel(DisplayStruct *display, int32_t screenX, int32_t screenY, int32_t delta, int32_t buttons,
                         int32_t modifiers);
// DISPLAY_WM_KEYDOWN, DISPLAY_WM_KEYUP or DISPLAY_WM_CHAR to the active window; with
// Alt in the modifiers the system variant is sent. 0 when no window is active.
int Headless_InjectKey(DisplayStruct *display, uint32_t message, int32_t key, int32_t modifiers, int32_t repeat);
// A minimize, restore or close request (DISPLAY_SC_*), as from a taskbar.
int Headless_InjectSysCommand(DisplayWindowStruct *window, int32_t command);
// Activation or deactivation from outside (another program took the focus).
int Headless_InjectActivation(DisplayWindowStruct *window, int active);
// Another program puts text on the clipboard (length bytes, any size).
int Headless_SetForeignClipboard(DisplayStruct *display, const char *text, int64_t length);

// ---- Inspection ---------------------------------------------------------------------
int32_t Headless_GetWindowCount(DisplayStruct *display);
// The index-th window in creation order, or NULL.
DisplayWindowStruct *Headless_GetWindow(DisplayStruct *display, int32_t index);
struct HeadlessWindowInfo {
    char title[256];
    int32_t x, y, width, height;
    int visible, enabled, active, capture, minimized;
    int32_t pointer;          // DISPLAY_POINTER_*
    int32_t bigIconWidth, bigIconHeight, smallIconWidth, smallIconHeight; // 0 without
    uint64_t presentCount;    // pictures presented so far
};
int Headless_GetWindowInfo(DisplayWindowStruct *window, HeadlessWindowInfo *info);
// The last presented picture: premultiplied B, G, R, A, rows top-down, width * 4
// bytes apart; valid until the next present or the window's end. 0 before the first.
int Headless_GetPicture(DisplayWindowStruct *window, const uint8_t **pixels, int32_t *width, int32_t *height);
// Writes the last picture as an RGBA PNG (alpha un-premultiplied). 1/0.
int Headless_DumpPng(DisplayWindowStruct *window, const char *path);
