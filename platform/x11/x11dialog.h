// x11dialog.h — the message box and the folder dialog drawn on the X server, each on
// a connection of its own so that any thread may show one while the UI thread
// pumps. Installed as platform/shell's dialog hooks while an x11 display is open.
#pragma once

#include <cstdint>

// displayName: the server the dialogs go to. Counted: the hooks stay while any
// display that installed them is open.
void X11Dialog_Install(const char *displayName);
void X11Dialog_Uninstall();

// The two hooks, with the contracts of Shell_MessageBox and Shell_BrowseForFolder:
// they wait until the user answers; 0 only when no window could be shown.
int X11Dialog_MessageBox(void *context, const char *caption, const char *text, uint32_t style, int32_t *button);
int X11Dialog_BrowseForFolder(void *context, const char *title, const char *startFolder, char *out, int32_t size,
                              int *chosen);
