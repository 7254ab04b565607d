// dirtyman.cpp — dirty rectangles of one window (dirtyman.h).
#include "ui/dirtyman.h"

#include "runtime/ozul-core.h"

// Collects the areas of a window that need repainting and hands them out one at a time. Add clips
// a rectangle to the bounds and merges it until it overlaps no stored one; a paint pass walks the
// list with GetFirst and GetNext and then empties it. SetSize has to come first, because the
// bounds are empty until then and nothing can be added. Adding or resizing during a walk moves
// slots about, so the walk could miss some.
static const char OzulModulePath[] = ".\\dirtyman";

const char DirtyRectangleManagerTag[] = "DirtyRectangleManagerStruct:.\\dirtyman";

static void DirtyRectangleManager_Check(DirtyRectangleManagerStruct *manager)
{
    OZUL_CHECK_OBJECT(manager, DirtyRectangleManagerTag);
}

int DirtyRectangleManager_Init(DirtyRectangleManagerStruct *manager)
{
    // Count, cursor and bounds are not set here: the zero-filled memory from Memory_Alloc already
    // makes an empty list.
    manager->capacity = DIRTYMAN_CAPACITY;
    return 1;
}

int DirtyRectangleManager_Create(DirtyRectangleManagerStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *manager = static_cast<DirtyRectangleManagerStruct *>(
        Memory_Alloc(sizeof(DirtyRectangleManagerStruct), OZUL_HERE));
    manager->tag = DirtyRectangleManagerTag;
    DirtyRectangleManager_Init(manager);
    *handle = manager;
    return 1;
}

int DirtyRectangleManager_Destroy(DirtyRectangleManagerStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    DirtyRectangleManagerStruct *manager = *handle;
    *handle = nullptr;
    DirtyRectangleManager_Check(manager);
    manager->tag = nullptr;
    Memory_Free(manager, sizeof(DirtyRectangleManagerStruct), OZUL_HERE);
    return 1;
}

// Removes slot i by moving the last used slot into it.
static void DirtyRectangleManager_RemoveSlot(DirtyRectangleManagerStruct *manager, int32_t i)
{
    // Slots A, B, C without slot 0 become C, B.
    manager->count--;
    if (i != manager->count)
        manager->rectangles[i] = manager->rectangles[manager->count];
}

int DirtyRectangleManager_SetSize(DirtyRectangleManagerStruct *manager, int32_t width, int32_t height)
{
    DirtyRectangleManager_Check(manager);
    manager->bounds = {0, 0, width, height};
    Rectangle_IsEmpty(&manager->bounds); // a negative size is fatal here
    for (int32_t i = 0; i < manager->count;) {
        Rectangle *slot = &manager->rectangles[i];
        // Clipping only shrinks rectangles, so none can start to overlap another here.
        if (Rectangle_Intersect(slot, &manager->bounds, slot))
            i++;
        else
            DirtyRectangleManager_RemoveSlot(manager, i); // slot i now holds another: look again
    }
    return 1;
}

// Merges a clipped, non-empty rectangle. Every repetition removes one stored
// rectangle, so the loop ends after at most capacity + 1 rounds.
static void DirtyRectangleManager_Merge(DirtyRectangleManagerStruct *manager, Rectangle incoming)
{
    // A union can reach a rectangle that the newcomer missed, hence the new search. With
    // {0,0,10,10} and {12,0,10,10} stored, {8,0,6,10} grows to {0,0,14,10}, now overlaps the
    // second and ends as {0,0,22,10}.
    for (;;) {
        int32_t found = -1;
        Rectangle common{};
        for (int32_t i = 0; i < manager->count; i++)
            if (Rectangle_Intersect(&manager->rectangles[i], &incoming, &common)) {
                found = i;
                break;
            }
        if (found >= 0) {
            Rectangle *stored = &manager->rectangles[found];
            if (common.X == incoming.X && common.Y == incoming.Y && common.Width == incoming.Width &&
                common.Height == incoming.Height)
                return; // wholly inside a stored rectangle
            Rectangle_Union(stored, &incoming, &incoming);
            DirtyRectangleManager_RemoveSlot(manager, found);
            continue;
        }
        if (manager->count < manager->capacity) {
            manager->rectangles[manager->count++] = incoming;
            return;
        }
        // No slot is free: the newcomer takes in the last one, which frees its slot, and the
        // search starts over because the union may overlap others.
        Rectangle_Union(&manager->rectangles[manager->count - 1], &incoming, &incoming);
        manager->count--;
    }
}

int DirtyRectangleManager_Add(DirtyRectangleManagerStruct *manager, const Rectangle *rectangle)
{
    DirtyRectangleManager_Check(manager);
    OZUL_CHECK_POINTER(rectangle);
    Rectangle clipped{};
    if (Rectangle_Intersect(rectangle, &manager->bounds, &clipped))
        DirtyRectangleManager_Merge(manager, clipped);
    return 1;
}

int DirtyRectangleManager_InvalidateAll(DirtyRectangleManagerStruct *manager)
{
    DirtyRectangleManager_Check(manager);
    // The bounds cover whatever was stored, so one slot is enough.
    manager->count = 0;
    if (!Rectangle_IsEmpty(&manager->bounds))
        manager->rectangles[manager->count++] = manager->bounds;
    return 1;
}

int DirtyRectangleManager_GetCount(DirtyRectangleManagerStruct *manager, int32_t *count)
{
    DirtyRectangleManager_Check(manager);
    OZUL_CHECK_POINTER(count);
    *count = manager->count;
    return 1;
}

int DirtyRectangleManager_GetFirst(DirtyRectangleManagerStruct *manager, Rectangle *rectangle)
{
    DirtyRectangleManager_Check(manager);
    OZUL_CHECK_POINTER(rectangle);
    // Reset even for an empty list, so that a following GetNext answers 0 too.
    manager->cursor = 0;
    if (manager->count == 0)
        return 0;
    *rectangle = manager->rectangles[0];
    manager->cursor = 1;
    return 1;
}

int DirtyRectangleManager_GetNext(DirtyRectangleManagerStruct *manager, Rectangle *rectangle)
{
    DirtyRectangleManager_Check(manager);
    OZUL_CHECK_POINTER(rectangle);
    if (manager->cursor >= manager->count)
        return 0;
    *rectangle = manager->rectangles[manager->cursor++];
    return 1;
}

int DirtyRectangleManager_Clear(DirtyRectangleManagerStruct *manager)
{
    DirtyRectangleManager_Check(manager);
    manager->count = 0;
    return 1;
}
