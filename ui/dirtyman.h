// dirtyman.h — the areas of one layered window that must be repainted: at most 32
// rectangles inside the window's bounds, none overlapping another with positive
// area (they may share an edge). Invalidations merge into the list; each paint pass
// walks it and empties it. Never allocates after creation. UI thread only.
#pragma once

#include <cstdint>

#include "ui/rectangle.h"

extern const char DirtyRectangleManagerTag[];

enum { DIRTYMAN_CAPACITY = 32 };

struct DirtyRectangleManagerStruct {
    const char *tag;                              // DirtyRectangleManagerTag
    Rectangle bounds;                             // X, Y 0; the window's size (0 until SetSize)
    Rectangle rectangles[DIRTYMAN_CAPACITY];      // slots 0 to count-1 in use; order carries no meaning
    int32_t count;                                // 0 to capacity
    int32_t capacity;                             // DIRTYMAN_CAPACITY
    int32_t cursor;                               // next slot GetNext hands out
};

int DirtyRectangleManager_Create(DirtyRectangleManagerStruct **handle);
// Clears *handle and frees the manager. 1.
int DirtyRectangleManager_Destroy(DirtyRectangleManagerStruct **handle);
// The window's new size; every stored rectangle is clipped to it and those left
// empty are dropped. 1.
int DirtyRectangleManager_SetSize(DirtyRectangleManagerStruct *manager, int32_t width, int32_t height);
// Clips rectangle to the bounds and merges it into the list (an empty result is
// ignored): overlapping rectangles are united; a full list unites the newcomer with
// its last slot. 1.
int DirtyRectangleManager_Add(DirtyRectangleManagerStruct *manager, const Rectangle *rectangle);
// The list becomes the bounds alone (empty when the bounds are). 1.
int DirtyRectangleManager_InvalidateAll(DirtyRectangleManagerStruct *manager);
int DirtyRectangleManager_GetCount(DirtyRectangleManagerStruct *manager, int32_t *count);
// Starts a walk: 1 and slot 0 in *rectangle; 0 (out untouched) for an empty list.
int DirtyRectangleManager_GetFirst(DirtyRectangleManagerStruct *manager, Rectangle *rectangle);
// 1 and the next slot in *rectangle; 0 (out untouched) at the end of the walk.
int DirtyRectangleManager_GetNext(DirtyRectangleManagerStruct *manager, Rectangle *rectangle);
// Forgets every rectangle. 1.
int DirtyRectangleManager_Clear(DirtyRectangleManagerStruct *manager);

// Internal.
int DirtyRectangleManager_Init(DirtyRectangleManagerStruct *manager);
