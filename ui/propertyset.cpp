// propertyset.cpp — property tables of script-visible objects (propertyset.h).
#include "ui/propertyset.h"

#include "runtime/dictionary.h"
#include "runtime/ozul-core.h"
#include "ui/property.h"

// Maps property names to heap-allocated entries in a dictionary and routes reads and writes to the
// getter or setter stored there. PropertySet_Create must come first, then PropertySet_Add or
// PropertySet_AddRows fill the set, and lookups go through PropertySet_Find. The set owns its
// entries but not the contexts, which must stay valid as long as getters and setters may be
// called.
static const char OzulModulePath[] = ".\\propertyset";

const char PropertySetTag[] = "PropertySetStruct:.\\propertyset";

static void PropertySet_Check(PropertySetStruct *set)
{
    OZUL_CHECK_OBJECT(set, PropertySetTag);
}

// Callback for Dictionary_Clear, which passes the address of each stored value.
static void PropertySet_FreeEntry(void **value)
{
    Memory_Free(*value, sizeof(PropertySetEntry), OZUL_HERE);
    *value = nullptr;
}

int PropertySet_Init(PropertySetStruct *set)
{
    set->tag = PropertySetTag;
    Dictionary_Create(&set->properties);
    // Set while the dictionary is still empty, so every name is added and looked up under the same
    // rule.
    Dictionary_SetCaseInsensitive(set->properties);
    return 1;
}

int PropertySet_Free(PropertySetStruct *set)
{
    // The entries are freed while the dictionary can still list them; destroying it first would
    // lose the pointers.
    Dictionary_Clear(set->properties, PropertySet_FreeEntry);
    Dictionary_Destroy(&set->properties);
    set->tag = nullptr;
    return 1;
}

int PropertySet_Create(PropertySetStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *set = static_cast<PropertySetStruct *>(Memory_Alloc(sizeof(PropertySetStruct), OZUL_HERE));
    PropertySet_Init(set);
    *handle = set;
    return 1;
}

int PropertySet_Destroy(PropertySetStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    PropertySetStruct *set = *handle;
    PropertySet_Check(set);
    *handle = nullptr;
    PropertySet_Free(set);
    Memory_Free(set, sizeof(PropertySetStruct), OZUL_HERE);
    return 1;
}

static PropertySetEntry *PropertySet_Find(PropertySetStruct *set, const char *name)
{
    PropertySet_Check(set);
    OZUL_CHECK_POINTER(name);
    void *entry = nullptr;
    // The call's result is not read; callers recognise an unknown name by a NULL entry.
    Dictionary_Get(set->properties, &entry, name);
    return static_cast<PropertySetEntry *>(entry);
}

int PropertySet_Add(PropertySetStruct *set, const char *name, uint32_t type, PropertyGetter getter,
                    void *getterContext, PropertySetter setter, void *setterContext, int32_t serializable)
{
    // The name is tested first, so a repeated name returns 0 even if its type or getter would be
    // fatal.
    if (PropertySet_Find(set, name))
        return 0;
    if (!PROPERTY_TYPEISVALID(type))
        OZUL_FATAL("Assertion failed (PROPERTY_TYPEISVALID(PropertyType) == TRUE)\nType %d is invalid\n", type);
    OZUL_CHECK_POINTER(getter);
    auto *entry = static_cast<PropertySetEntry *>(Memory_Alloc(sizeof(PropertySetEntry), OZUL_HERE));
    *entry = {type, getter, getterContext, setter, setterContext, serializable ? 1 : 0};
    Dictionary_Add(set->properties, name, entry);
    return 1;
}

int PropertySet_AddRows(PropertySetStruct *set, const PropertyRow *rows, int32_t count, void *context)
{
    int added = 1;
    // A repeated name does not stop the loop. With three rows and the second already present, the
    // first and third are added and the result is 0. A count of 0 gives 1.
    for (int32_t i = 0; i < count; i++)
        added &= PropertySet_Add(set, rows[i].name, rows[i].type, rows[i].getter, context, rows[i].setter, context, 1);
    return added;
}

int PropertySet_GetInfo(PropertySetStruct *set, const char *name, uint32_t *type, int32_t *readOnly,
                        int32_t *serializable)
{
    PropertySetEntry *entry = PropertySet_Find(set, name);
    // The out pointers are checked before the unknown-name exit, so a NULL one is fatal whether or
    // not the name exists.
    OZUL_CHECK_POINTER(type);
    OZUL_CHECK_POINTER(readOnly);
    OZUL_CHECK_POINTER(serializable);
    if (!entry)
        return 0;
    *type = entry->type;
    *readOnly = entry->setter ? 0 : 1;
    *serializable = entry->serializable;
    return 1;
}

int PropertySet_Set(PropertySetStruct *set, const char *name, PropertyStruct *value)
{
    PropertySetEntry *entry = PropertySet_Find(set, name);
    uint32_t type = 0;
    // Read before the entry is tested, so the value cell is checked even for an unknown name. The
    // types must match exactly: an int32 cell is refused for an int64 property.
    Property_GetType(value, &type);
    if (!entry || !entry->setter || type != entry->type)
        return 0;
    // Any non-zero answer from the setter becomes 1.
    return entry->setter(entry->setterContext, value) ? 1 : 0;
}

int PropertySet_Get(PropertySetStruct *set, const char *name, PropertyStruct *out)
{
    PropertySetEntry *entry = PropertySet_Find(set, name);
    OZUL_CHECK_OBJECT(out, PropertyTag);
    if (!entry)
        return 0;
    // The cell's type on entry is not compared with the entry's; setting type and value is left to
    // the getter.
    return entry->getter(entry->getterContext, out) ? 1 : 0;
}
