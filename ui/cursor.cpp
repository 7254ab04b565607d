// cursor.cpp — the cursor object (cursor.h).
#include "ui/cursor.h"

#include <cstddef>
#include <iterator>

#include "runtime/mstring.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "ui/bitmap.h"
#include "ui/canvas.h"
#include "ui/maskedimage.h"
#include "ui/propertyset.h"

// Keeps a reference-counted pointer object whose shape is a named state or a picture with a hot
// spot. Scripts reach it through a function table that looks names up in a property set; the
// property functions then change the CursorStruct, and a new image or mask name reloads the
// picture from the skin. The skin therefore has to be set before those names. Dispose gives up the
// picture and the properties, while the record stays until the last Release, so code that needs
// either one tests disposed first.
static const char OzulModulePath[] = ".\\cursor";

const char CursorTag[] = "CursorStruct:.\\cursor";

static const char *const CursorStateNames[] = {"Arrow", "Hand", "Wait", "Text", "Custom"};

static CursorStruct *Cursor_Check(CursorStruct *cursor)
{
    OZUL_CHECK_OBJECT(cursor, CursorTag);
    return cursor;
}

// Steps back from the embedded object member to the CursorStruct around it, then lets the tag
// check confirm the result. The arithmetic holds for a cursor's own object member alone, so an
// interface of unknown origin has to go through Cursor_FromObject.
static CursorStruct *Cursor_Of(IScriptingObject *object)
{
    OZUL_CHECK_POINTER(object);
    auto *cursor = reinterpret_cast<CursorStruct *>(reinterpret_cast<char *>(object) - offsetof(CursorStruct, object));
    return Cursor_Check(cursor);
}

// Gives NULL once the cursor is disposed, and the property functions then answer 0, because the
// image they would use is gone.
static CursorStruct *Cursor_Live(void *context)
{
    CursorStruct *cursor = Cursor_Check(static_cast<CursorStruct *>(context));
    return cursor->disposed ? nullptr : cursor;
}

// ---- Loading -------------------------------------------------------------------------------

// The picture again after a name changed: 1 when it loaded.
static int Cursor_Reload(CursorStruct *cursor)
{
    // Cleared first, so a failed load leaves a cursor without a picture and not one with a stale
    // size. The old bitmap belongs to the image and is not freed here.
    cursor->width = 0;
    cursor->height = 0;
    cursor->bitmap = nullptr;
    BitmapStruct *bitmap = nullptr;
    if (!cursor->skin || !MaskedImage_LoadFromSkin(cursor->image, cursor->skin, MASKEDIMAGE_PREMULTIPLY, &bitmap))
        return 0;
    cursor->bitmap = bitmap;
    Bitmap_GetSize(bitmap, &cursor->width, &cursor->height);
    // A hot spot outside the new picture falls back to 0: a hotX of 20 survives a width of 32 but
    // not one of 16.
    if (cursor->hotX >= cursor->width)
        cursor->hotX = 0;
    if (cursor->hotY >= cursor->height)
        cursor->hotY = 0;
    return 1;
}

// ---- Properties ----------------------------------------------------------------------------

static int Cursor_GetImage(void *context, PropertyStruct *out)
{
    CursorStruct *cursor = Cursor_Live(context);
    return cursor && MaskedImage_GetImageName(cursor->image, out);
}
static int Cursor_SetImage(void *context, PropertyStruct *value)
{
    CursorStruct *cursor = Cursor_Live(context);
    // The name is set before the load is tried, so 0 can also mean that the name was taken but no
    // picture came of it.
    return cursor && MaskedImage_SetImageName(cursor->image, value) && Cursor_Reload(cursor);
}
static int Cursor_GetMask(void *context, PropertyStruct *out)
{
    CursorStruct *cursor = Cursor_Live(context);
    return cursor && MaskedImage_GetMaskName(cursor->image, out);
}
static int Cursor_SetMask(void *context, PropertyStruct *value)
{
    CursorStruct *cursor = Cursor_Live(context);
    return cursor && MaskedImage_SetMaskName(cursor->image, value) && Cursor_Reload(cursor);
}
static int Cursor_GetWidthProperty(void *context, PropertyStruct *out)
{
    CursorStruct *cursor = Cursor_Live(context);
    return cursor && Property_SetInt32(out, cursor->width);
}
static int Cursor_GetHeightProperty(void *context, PropertyStruct *out)
{
    CursorStruct *cursor = Cursor_Live(context);
    return cursor && Property_SetInt32(out, cursor->height);
}
// A hot spot must lie inside the picture (a negative one is taken as it is).
static int Cursor_SetHot(void *context, PropertyStruct *value, int32_t CursorStruct::*hot,
                         int32_t CursorStruct::*limit)
{
    CursorStruct *cursor = Cursor_Live(context);
    int32_t spot = 0;
    // With a width of 32 the highest spot is 31. Without a picture the limit is 0 and 0 itself is
    // refused, so the image has to load before its hot spot is set.
    if (!cursor || !Property_GetInt32(value, &spot) || spot >= cursor->*limit)
        return 0;
    cursor->*hot = spot;
    return 1;
}
static int Cursor_GetHotXProperty(void *context, PropertyStruct *out)
{
    CursorStruct *cursor = Cursor_Live(context);
    return cursor && Property_SetInt32(out, cursor->hotX);
}
static int Cursor_SetHotXProperty(void *context, PropertyStruct *value)
{
    return Cursor_SetHot(context, value, &CursorStruct::hotX, &CursorStruct::width);
}
static int Cursor_GetHotYProperty(void *context, PropertyStruct *out)
{
    CursorStruct *cursor = Cursor_Live(context);
    return cursor && Property_SetInt32(out, cursor->hotY);
}
static int Cursor_SetHotYProperty(void *context, PropertyStruct *value)
{
    return Cursor_SetHot(context, value, &CursorStruct::hotY, &CursorStruct::height);
}
static int Cursor_GetContainer(void *context, PropertyStruct *out)
{
    CursorStruct *cursor = Cursor_Live(context);
    return cursor && Property_SetHandle(out, cursor->container);
}
static int Cursor_SetContainer(void *context, PropertyStruct *value)
{
    CursorStruct *cursor = Cursor_Live(context);
    // The handle is written straight into the field; no reference is taken on it here.
    return cursor && Property_GetHandle(value, &cursor->container);
}
// One body serves both name and type: the member pointer picks the managed string.
static int Cursor_GetText(void *context, PropertyStruct *out, char *CursorStruct::*field)
{
    CursorStruct *cursor = Cursor_Live(context);
    return cursor && Property_SetString(out, cursor->*field);
}
static int Cursor_SetText(void *context, PropertyStruct *value, char *CursorStruct::*field)
{
    CursorStruct *cursor = Cursor_Live(context);
    const char *text = nullptr;
    if (!cursor || !Property_GetStringPtr(value, &text))
        return 0;
    ManagedString_Set(&(cursor->*field), OZUL_HERE, text);
    return 1;
}
static int Cursor_GetName(void *context, PropertyStruct *out) { return Cursor_GetText(context, out, &CursorStruct::name); }
static int Cursor_SetName(void *context, PropertyStruct *value) { return Cursor_SetText(context, value, &CursorStruct::name); }
static int Cursor_GetType(void *context, PropertyStruct *out) { return Cursor_GetText(context, out, &CursorStruct::type); }
static int Cursor_SetType(void *context, PropertyStruct *value) { return Cursor_SetText(context, value, &CursorStruct::type); }
static int Cursor_GetStateProperty(void *context, PropertyStruct *out)
{
    CursorStruct *cursor = Cursor_Live(context);
    return cursor && Property_SetString(out, CursorStateNames[cursor->state]);
}
// Any text that names no shape is the custom one.
static int Cursor_SetStateProperty(void *context, PropertyStruct *value)
{
    CursorStruct *cursor = Cursor_Live(context);
    const char *text = nullptr;
    if (!cursor || !Property_GetStringPtr(value, &text))
        return 0;
    // Custom stands unless a name matches. The names and the CURSOR_STATE values share one order,
    // so the index found is the state: "hand" gives 1.
    cursor->state = CURSOR_STATE_CUSTOM;
    for (int32_t state = CURSOR_STATE_ARROW; state <= CURSOR_STATE_CUSTOM; state++)
        if (String_EqualNoCase(text, CursorStateNames[state]))
            cursor->state = state;
    return 1;
}

// Width and Height have no setter because they follow the loaded picture. The cursor is the
// context that each property function gets back.
static void Cursor_AddProperties(CursorStruct *cursor)
{
    const PropertyRow rows[] = {
        {"Image", PROPERTY_TYPE_STRING, Cursor_GetImage, Cursor_SetImage},
        {"Mask", PROPERTY_TYPE_STRING, Cursor_GetMask, Cursor_SetMask},
        {"Width", PROPERTY_TYPE_INT32, Cursor_GetWidthProperty, nullptr},
        {"Height", PROPERTY_TYPE_INT32, Cursor_GetHeightProperty, nullptr},
        {"HotX", PROPERTY_TYPE_INT32, Cursor_GetHotXProperty, Cursor_SetHotXProperty},
        {"HotY", PROPERTY_TYPE_INT32, Cursor_GetHotYProperty, Cursor_SetHotYProperty},
        {"IScriptingObjectContainer", PROPERTY_TYPE_HANDLE, Cursor_GetContainer, Cursor_SetContainer},
        {"IScriptingObjectName", PROPERTY_TYPE_STRING, Cursor_GetName, Cursor_SetName},
        {"IScriptingObjectType", PROPERTY_TYPE_STRING, Cursor_GetType, Cursor_SetType},
        {"State", PROPERTY_TYPE_STRING, Cursor_GetStateProperty, Cursor_SetStateProperty},
    };
    PropertySet_AddRows(cursor->properties, rows, static_cast<int32_t>(std::size(rows)), cursor);
}

// ---- Scripting interface -------------------------------------------------------------------

static int Cursor_AddRef(IScriptingObject *self)
{
    CursorStruct *cursor = Cursor_Of(self);
    // A disposed cursor takes no new references, but those already held must still be released.
    if (cursor->disposed)
        return 0;
    if (cursor->refCount <= 0)
        OZUL_FATAL("Assertion failed (Cursor->RefCount > 0)\nInternal error\n");
    cursor->refCount++;
    return 1;
}

static int Cursor_Release(IScriptingObject *self)
{
    CursorStruct *cursor = Cursor_Of(self);
    if (cursor->refCount <= 0)
        OZUL_FATAL("Assertion failed (Cursor->RefCount > 0)\nInternal error\n");
    if (--cursor->refCount > 0)
        return 1;
    // The last reference may go only after Dispose, which destroys the image and the property set.
    // What is left to free here is the two strings and the record.
    if (!cursor->disposed)
        OZUL_FATAL("Assertion failed (Cursor->Disposed == TRUE)\nInternal error\n");
    ManagedString_Destroy(OZUL_HERE, &cursor->name);
    ManagedString_Destroy(OZUL_HERE, &cursor->type);
    cursor->tag = nullptr;
    Memory_Free(cursor, sizeof(CursorStruct), OZUL_HERE);
    return 1;
}

static int Cursor_Dispose(IScriptingObject *self)
{
    CursorStruct *cursor = Cursor_Of(self);
    // Disposing twice is harmless to the caller: the second call answers 0 and touches nothing.
    // The reference count is not changed here.
    if (cursor->disposed)
        return 0;
    PropertySet_Destroy(&cursor->properties);
    MaskedImage_Destroy(&cursor->image);
    // The bitmap went with the image, so the pointer must not outlive it.
    cursor->bitmap = nullptr;
    cursor->width = cursor->height = 0;
    cursor->disposed = 1;
    return 1;
}

static int Cursor_IsDisposed(IScriptingObject *self)
{
    return Cursor_Of(self)->disposed;
}

static int Cursor_GetPropertyInfo(IScriptingObject *self, const char *name, uint32_t *type, int32_t *readOnly,
                                  int32_t *serializable)
{
    CursorStruct *cursor = Cursor_Of(self);
    // The disposed test comes first because the property set no longer exists after Dispose.
    return !cursor->disposed && PropertySet_GetInfo(cursor->properties, name, type, readOnly, serializable);
}

static int Cursor_SetProperty(IScriptingObject *self, const char *name, PropertyStruct *value)
{
    CursorStruct *cursor = Cursor_Of(self);
    return !cursor->disposed && PropertySet_Set(cursor->properties, name, value);
}

static int Cursor_GetProperty(IScriptingObject *self, const char *name, PropertyStruct *value)
{
    CursorStruct *cursor = Cursor_Of(self);
    return !cursor->disposed && PropertySet_Get(cursor->properties, name, value);
}

// Hands out the CursorStruct itself, not its interface, and adds no reference.
static int Cursor_Cast(IScriptingObject *self, const char *typeName, void **out)
{
    CursorStruct *cursor = Cursor_Of(self);
    OZUL_CHECK_POINTER(typeName);
    OZUL_CHECK_POINTER(out);
    if (!String_EqualNoCase(typeName, "Cursor"))
        return 0;
    *out = cursor;
    return 1;
}

// The table's address also identifies the type: Cursor_FromObject takes an object for a cursor
// when it points here.
static const IScriptingObjectTable CursorObjectTable = {
    .AddRef = Cursor_AddRef,
    .Release = Cursor_Release,
    .Dispose = Cursor_Dispose,
    .IsDisposed = Cursor_IsDisposed,
    .GetPropertyInfo = Cursor_GetPropertyInfo,
    .SetProperty = Cursor_SetProperty,
    .GetProperty = Cursor_GetProperty,
    .Cast = Cursor_Cast,
};

// ---- Operations ----------------------------------------------------------------------------

int Cursor_Create(CursorStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *cursor = static_cast<CursorStruct *>(Memory_Alloc(sizeof(CursorStruct), OZUL_HERE));
    *cursor = CursorStruct{};
    cursor->tag = CursorTag;
    cursor->object.table = &CursorObjectTable;
    // The property set must exist before Cursor_AddProperties fills it, and the caller's handle is
    // written only once the cursor is complete.
    MaskedImage_Create(&cursor->image);
    PropertySet_Create(&cursor->properties);
    ManagedString_Create(OZUL_HERE, &cursor->name);
    ManagedString_Create(OZUL_HERE, &cursor->type);
    Cursor_AddProperties(cursor);
    // This first reference belongs to the caller, who ends it with Dispose and then Release.
    cursor->refCount = 1;
    cursor->state = CURSOR_STATE_CUSTOM;
    *handle = cursor;
    return 1;
}

// Loads nothing by itself: a picture set earlier stays as it is, and the new skin counts from the
// next change of Image or Mask.
int Cursor_SetSkin(CursorStruct *cursor, SkinStruct *skin)
{
    Cursor_Check(cursor)->skin = skin;
    return 1;
}

int Cursor_GetInterface(CursorStruct *cursor, IScriptingObject **object)
{
    OZUL_CHECK_POINTER(object);
    *object = &Cursor_Check(cursor)->object;
    return 1;
}

CursorStruct *Cursor_FromObject(IScriptingObject *object)
{
    // The table is compared before the pointer is stepped back, since the offset means nothing in
    // another kind of object.
    if (!object || object->table != &CursorObjectTable)
        return nullptr;
    return Cursor_Of(object);
}

int Cursor_HasNoImage(CursorStruct *cursor)
{
    Cursor_Check(cursor);
    if (cursor->disposed)
        return 0;
    // Asks for the name and not for the picture: a name whose picture failed to load gives 0 here
    // and 0 from Cursor_HasBitmap as well.
    const char *name = nullptr;
    MaskedImage_GetImageNamePtr(cursor->image, &name);
    return !name || !*name;
}

int Cursor_HasBitmap(CursorStruct *cursor)
{
    return !Cursor_Check(cursor)->disposed && cursor->bitmap;
}

// The hot spot is not applied here: to bring a hot spot of (4, 2) to (100, 100), the caller passes
// (96, 98).
int Cursor_Draw(CursorStruct *cursor, CanvasStruct *canvas, int32_t x, int32_t y)
{
    if (!Cursor_HasBitmap(cursor))
        return 0;
    return Canvas_DrawBitmap(canvas, cursor->bitmap, x, y, nullptr);
}

// These getters answer for a disposed cursor too: width and height are then 0, while the hot spot
// and the state keep their last values.
int32_t Cursor_GetHotX(CursorStruct *cursor) { return Cursor_Check(cursor)->hotX; }
int32_t Cursor_GetHotY(CursorStruct *cursor) { return Cursor_Check(cursor)->hotY; }
int32_t Cursor_GetWidth(CursorStruct *cursor) { return Cursor_Check(cursor)->width; }
int32_t Cursor_GetHeight(CursorStruct *cursor) { return Cursor_Check(cursor)->height; }
int32_t Cursor_GetState(CursorStruct *cursor) { return Cursor_Check(cursor)->state; }
