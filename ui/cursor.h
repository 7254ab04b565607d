// cursor.h — the skin's mouse-cursor object: a counted scripting object of the
// class "Cursor" naming a system pointer shape (State) or an image with a hot spot
// that the window draws itself under the pointer. The skin makes cursors from its
// "Cursor" objects and controls take them through their Cursor property. UI thread
// only.
#pragma once

#include <cstdint>

#include "ui/property.h"

struct BitmapStruct;
struct CanvasStruct;
struct MaskedImageStruct;
struct PropertySetStruct;
struct SkinStruct;

extern const char CursorTag[];

enum : int32_t {
    CURSOR_STATE_ARROW = 0,
    CURSOR_STATE_HAND = 1,
    CURSOR_STATE_WAIT = 2,
    CURSOR_STATE_TEXT = 3,
    CURSOR_STATE_CUSTOM = 4,
};

struct CursorStruct {
    const char *tag;               // CursorTag
    IScriptingObject object;       // its address is the cursor's scripting interface
    char *name;                    // managed string: IScriptingObjectName
    char *type;                    // managed string: IScriptingObjectType
    void *container;               // IScriptingObjectContainer
    int32_t disposed;
    int32_t refCount;
    MaskedImageStruct *image;      // Image and Mask names and the loaded picture
    BitmapStruct *bitmap;          // the loaded, premultiplied picture (the image's), or NULL
    PropertySetStruct *properties;
    int32_t hotX, hotY;
    int32_t width, height;         // of the loaded picture; 0 without one
    int32_t state;                 // CURSOR_STATE_*
    SkinStruct *skin;              // where the pictures are read from; not owned
};

// A new cursor: count 1, state Custom, no picture. 1.
int Cursor_Create(CursorStruct **handle);
// The skin whose files the cursor's pictures come from (NULL: none can load). 1.
int Cursor_SetSkin(CursorStruct *cursor, SkinStruct *skin);
int Cursor_GetInterface(CursorStruct *cursor, IScriptingObject **object);
// The cursor behind a scripting object; NULL when it is not a cursor.
CursorStruct *Cursor_FromObject(IScriptingObject *object);
// 1 when no image name is set (0 as well for a disposed cursor).
int Cursor_HasNoImage(CursorStruct *cursor);
// 1 when a picture is loaded and may be drawn.
int Cursor_HasBitmap(CursorStruct *cursor);
// The whole picture with its top-left at (x, y) of canvas. 0 on a disposed cursor
// or one without a picture.
int Cursor_Draw(CursorStruct *cursor, CanvasStruct *canvas, int32_t x, int32_t y);
int32_t Cursor_GetHotX(CursorStruct *cursor);
int32_t Cursor_GetHotY(CursorStruct *cursor);
int32_t Cursor_GetWidth(CursorStruct *cursor);
int32_t Cursor_GetHeight(CursorStruct *cursor);
int32_t Cursor_GetState(CursorStruct *cursor);
