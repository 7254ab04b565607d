// propertyset.h — the named, typed properties of one script-visible object: name
// (without regard to ASCII case) to type, getter, optional setter and whether skin
// XML may set it. The set holds no values; getters and setters reach the object's
// own fields through their contexts. UI thread only.
#pragma once

#include <cstdint>

struct DictionaryStruct;
struct PropertyStruct;

typedef int (*PropertyGetter)(void *context, PropertyStruct *out);
typedef int (*PropertySetter)(void *context, PropertyStruct *value);

extern const char PropertySetTag[];

struct PropertySetStruct {
    const char *tag;              // PropertySetTag
    DictionaryStruct *properties; // case-insensitive; values are PropertySetEntry records, owned
};

struct PropertySetEntry {
    uint32_t type;
    PropertyGetter getter; // never NULL
    void *getterContext;
    PropertySetter setter; // NULL: read-only
    void *setterContext;
    int32_t serializable;  // 1: skin XML may set it from text
};

int PropertySet_Create(PropertySetStruct **handle);
// Frees every entry and the set; clears *handle. 1.
int PropertySet_Destroy(PropertySetStruct **handle);
// A type above 13 or a NULL getter is fatal. 0 (set unchanged) when the name is
// present already in any case; else 1.
int PropertySet_Add(PropertySetStruct *set, const char *name, uint32_t type, PropertyGetter getter,
                    void *getterContext, PropertySetter setter, void *setterContext, int32_t serializable);
// 0 for an unknown name (out values untouched); else the type, read-only (setter
// NULL) and serializable flags. 1.
int PropertySet_GetInfo(PropertySetStruct *set, const char *name, uint32_t *type, int32_t *readOnly,
                        int32_t *serializable);
// One row of an object's property table: all rows share one context and are serializable.
struct PropertyRow {
    const char *name;
    uint32_t type;
    PropertyGetter getter;
    PropertySetter setter; // NULL: read-only
};
// Adds each of count rows as PropertySet_Add would; 1 when every name was new.
int PropertySet_AddRows(PropertySetStruct *set, const PropertyRow *rows, int32_t count, void *context);
// 0 for an unknown name, a read-only property or a value cell of another type (no
// conversion); else what the setter returns. No log line.
int PropertySet_Set(PropertySetStruct *set, const char *name, PropertyStruct *value);
// 0 for an unknown name; else what the getter returns.
int PropertySet_Get(PropertySetStruct *set, const char *name, PropertyStruct *out);

// Internal.
int PropertySet_Init(PropertySetStruct *set);
int PropertySet_Free(PropertySetStruct *set);
