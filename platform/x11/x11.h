// x11.h — what the X11 display backend tells beyond the display interface; no
// Xlib here (only the files of platform/x11/ include it).
#pragma once

struct DisplayWindowStruct;

// 1 when the window's pictures go to the server through MIT-SHM (the server offers
// it, it shares our memory and QUENBRY_X11_SHM is not "0"); 0 with XPutImage or on
// another backend.
int DisplayX11_UsesShm(DisplayWindowStruct *window);
