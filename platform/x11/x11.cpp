// x11.cpp — the X11 display backend (being written).
#include "platform/displayint.h"

#include <cstdio>

int DisplayX11_Open(DisplayStruct *)
{
    fprintf(stderr, "quenbry: display: the x11 backend is not available in this build\n");
    return 0;
}
