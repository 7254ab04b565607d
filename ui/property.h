// property.h — the user interface's one value cell: a tagged cell holding a value of
// one of fourteen types. Strings are copied into the cell, objects are referenced by
// it. Also the interface table every script-visible object (controls, cursors)
// carries, since a cell is what holds such objects. UI thread only.
#pragma once

#include <cstdint>

struct PropertyStruct;

// ---- Script-visible objects ---------------------------------------------------
// An object embeds an IScriptingObject as a field; the address of that field is the
// object as scripts and cells see it, and every slot receives it first and derives
// its own record from it. Slots answer 1 on success, 0 on refusal.
struct IScriptingObject;
struct IScriptingObjectTable {
    int (*AddRef)(IScriptingObject *self);
    int (*Release)(IScriptingObject *self);
    int (*Dispose)(IScriptingObject *self);
    // 1 when the object is disposed, else 0.
    int (*IsDisposed)(IScriptingObject *self);
    int (*GetPropertyInfo)(IScriptingObject *self, const char *name, uint32_t *type, int32_t *readOnly,
                           int32_t *serializable);
    int (*SetProperty)(IScriptingObject *self, const char *name, PropertyStruct *value);
    int (*GetProperty)(IScriptingObject *self, const char *name, PropertyStruct *value);
    // 1 and the object's record of that type (no added reference), or 0.
    int (*Cast)(IScriptingObject *self, const char *typeName, void **out);
};
struct IScriptingObject {
    const IScriptingObjectTable *table;
};

// One wrapper per slot: a NULL object, table or slot is fatal ("Pointer is NULL\n").
int ScriptingObject_AddRef(IScriptingObject *object);
int ScriptingObject_Release(IScriptingObject *object);
int ScriptingObject_Dispose(IScriptingObject *object);
int ScriptingObject_IsDisposed(IScriptingObject *object);
int ScriptingObject_GetPropertyInfo(IScriptingObject *object, const char *name, uint32_t *type,
                                    int32_t *readOnly, int32_t *serializable);
int ScriptingObject_SetProperty(IScriptingObject *object, const char *name, PropertyStruct *value);
int ScriptingObject_GetProperty(IScriptingObject *object, const char *name, PropertyStruct *value);
int ScriptingObject_Cast(IScriptingObject *object, const char *typeName, void **out);

// ---- Cells ----------------------------------------------------------------------
enum PropertyType : uint32_t {
    PROPERTY_TYPE_BOOLEAN = 0,
    PROPERTY_TYPE_UINT8 = 1,
    PROPERTY_TYPE_UINT16 = 2,
    PROPERTY_TYPE_UINT32 = 3,
    PROPERTY_TYPE_UINT64 = 4,
    PROPERTY_TYPE_INT8 = 5,
    PROPERTY_TYPE_INT16 = 6,
    PROPERTY_TYPE_INT32 = 7,
    PROPERTY_TYPE_INT64 = 8,
    PROPERTY_TYPE_FLOAT32 = 9,
    PROPERTY_TYPE_FLOAT64 = 10,
    PROPERTY_TYPE_STRING = 11,
    PROPERTY_TYPE_OBJECT = 12,
    PROPERTY_TYPE_HANDLE = 13,
};
#define PROPERTY_TYPEISVALID(type) ((type) <= 13u)

extern const char PropertyTag[];

// Invariants: a string cell always has its managed string; an object cell may hold
// NULL (the null object) and holds one counted reference otherwise. Pointers fill the
// whole 64-bit value.
struct PropertyStruct {
    const char *tag; // PropertyTag
    uint32_t type;   // PropertyType
    union {
        uint64_t u64;
        int64_t i64;
        float f32;
        double f64;
        char *string;             // managed string (mstring.h), owned
        IScriptingObject *object; // one reference held
        void *handle;             // never dereferenced
    } value;
};

// A new int32 0 cell in *handle. 1.
int Property_Create(PropertyStruct **handle);
// Clears *handle first, drops what the cell holds (an object's reference, a string)
// and frees it. 1.
int Property_Free(PropertyStruct **handle);
// A code above 13 is fatal. The same type keeps the value; another drops it and
// sets the new type's zero. 1.
int Property_SetType(PropertyStruct *property, uint32_t type);
int Property_GetType(PropertyStruct *property, uint32_t *type);

// Setters change the type, then store. 1.
int Property_SetBoolean(PropertyStruct *property, int32_t value);
int Property_SetUInt8(PropertyStruct *property, uint8_t value);
int Property_SetUInt32(PropertyStruct *property, uint32_t value);
int Property_SetUInt64(PropertyStruct *property, uint64_t value);
int Property_SetInt32(PropertyStruct *property, int32_t value);
int Property_SetInt64(PropertyStruct *property, int64_t value);
int Property_SetFloat32(PropertyStruct *property, float value);
int Property_SetFloat64(PropertyStruct *property, double value);
int Property_SetString(PropertyStruct *property, const char *text);
// Takes a reference to the new object before releasing the old one, so storing the
// object already held is harmless. NULL stores the null object.
int Property_SetObject(PropertyStruct *property, IScriptingObject *object);
int Property_SetHandle(PropertyStruct *property, void *handle);

// Getters demand the exact type (another is fatal: no conversion). 1.
int Property_GetBoolean(PropertyStruct *property, int32_t *value);
int Property_GetUInt8(PropertyStruct *property, uint8_t *value);
int Property_GetUInt32(PropertyStruct *property, uint32_t *value);
int Property_GetUInt64(PropertyStruct *property, uint64_t *value);
int Property_GetInt32(PropertyStruct *property, int32_t *value);
int Property_GetInt64(PropertyStruct *property, int64_t *value);
int Property_GetFloat32(PropertyStruct *property, float *value);
int Property_GetFloat64(PropertyStruct *property, double *value);
int Property_GetHandle(PropertyStruct *property, void **value);
// Copies at most size - 1 characters, always terminated (size >= 1).
int Property_GetString(PropertyStruct *property, char *buffer, int32_t size);
// The cell's own text, valid until the cell changes.
int Property_GetStringPtr(PropertyStruct *property, const char **text);
// Copies the text into the caller's managed string.
int Property_GetStringM(PropertyStruct *property, char **managedString);
// The object (or NULL) with one added reference the caller owes a Release.
int Property_GetObject(PropertyStruct *property, IScriptingObject **object);

// Parses text as the cell's current type: 1, or 0 after one log line naming the
// refused text, with the cell unchanged. Numbers must use the whole text.
int Property_Import(PropertyStruct *property, const char *text);
// destination becomes an equal value of the source's type (its own string copy, its
// own object reference). 1.
int Property_Copy(PropertyStruct *destination, PropertyStruct *source);

// Internal forms.
int Property_SetTypeInt(PropertyStruct *property, uint32_t type);
int Property_CheckType(PropertyStruct *property, uint32_t type);
int Property_InitInt(PropertyStruct *property);
int Property_ResetInt(PropertyStruct *property);
