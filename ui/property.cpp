// property.cpp — typed value cells and the script-visible object wrappers (property.h).
#include "ui/property.h"

#include "runtime/mstring.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"

// Keeps one typed value per cell and moves it in, out, between cells and in from text. Setters
// pass through Property_SetTypeInt, which drops an old string or object before the type changes,
// and then store; getters demand the exact type first. Numbers share the 64-bit value with their
// unused high bits zero, so Property_Copy can move them as raw bits. A cell owns its string and
// one reference to its object, counted through the ScriptingObject_ wrappers, which call the
// object's own function table. Property_Create must come before other use of a cell, and
// Property_Free ends it.
static const char OzulModulePath[] = ".\\property";

const char PropertyTag[] = "PropertyStruct:.\\property";

// ---- Script-visible objects ---------------------------------------------------

static const IScriptingObjectTable *ScriptingObject_Table(IScriptingObject *object)
{
    OZUL_CHECK_POINTER(object);
    OZUL_CHECK_POINTER(object->table);
    return object->table;
}

// The lambda lets the checks run as statements inside an expression and still yield the function
// pointer to call. Each wrapper writes the object twice, once for the lookup and once as the first
// argument, so pass a plain variable without side effects.
#define SCRIPTING_OBJECT_SLOT(object, slot)                                                                  \
    ([&] {                                                                                                   \
        auto function = ScriptingObject_Table(object)->slot;                                                 \
        OZUL_CHECK_POINTER(function);                                                                        \
        return function;                                                                                     \
    }())

// The count lives in the object, not here; the slot's answer is passed on unchanged, as in the
// wrappers below.
int ScriptingObject_AddRef(IScriptingObject *object)
{
    return SCRIPTING_OBJECT_SLOT(object, AddRef)(object);
}

int ScriptingObject_Release(IScriptingObject *object)
{
    return SCRIPTING_OBJECT_SLOT(object, Release)(object);
}

int ScriptingObject_Dispose(IScriptingObject *object)
{
    return SCRIPTING_OBJECT_SLOT(object, Dispose)(object);
}

int ScriptingObject_IsDisposed(IScriptingObject *object)
{
    return SCRIPTING_OBJECT_SLOT(object, IsDisposed)(object);
}

int ScriptingObject_GetPropertyInfo(IScriptingObject *object, const char *name, uint32_t *type,
                                    int32_t *readOnly, int32_t *serializable)
{
    return SCRIPTING_OBJECT_SLOT(object, GetPropertyInfo)(object, name, type, readOnly, serializable);
}

int ScriptingObject_SetProperty(IScriptingObject *object, const char *name, PropertyStruct *value)
{
    return SCRIPTING_OBJECT_SLOT(object, SetProperty)(object, name, value);
}

int ScriptingObject_GetProperty(IScriptingObject *object, const char *name, PropertyStruct *value)
{
    return SCRIPTING_OBJECT_SLOT(object, GetProperty)(object, name, value);
}

int ScriptingObject_Cast(IScriptingObject *object, const char *typeName, void **out)
{
    return SCRIPTING_OBJECT_SLOT(object, Cast)(object, typeName, out);
}

// Both counting slots must exist before a cell takes a reference, so that it can
// always give the reference back.
static void Property_CheckCountedObject(IScriptingObject *object)
{
    const IScriptingObjectTable *table = ScriptingObject_Table(object);
    // Just the two slots a cell itself calls are tested. An object whose other slots are NULL can
    // still be stored, and fails only when the wrapper for such a slot is used.
    OZUL_CHECK_POINTER(table->AddRef);
    OZUL_CHECK_POINTER(table->Release);
}

// ---- Cells ----------------------------------------------------------------------

static void Property_Check(PropertyStruct *property)
{
    OZUL_CHECK_OBJECT(property, PropertyTag);
}

// Writes type and value without looking at the old ones, so it suits a block just allocated. On a
// cell in use it would lose the string or reference held; Property_ResetInt is the form that drops
// them.
int Property_InitInt(PropertyStruct *property)
{
    property->type = PROPERTY_TYPE_INT32;
    property->value.u64 = 0;
    return 1;
}

// The type is left as it was, so a string cell has no string for a moment. The caller must set the
// new type right after.
static void Property_DropValue(PropertyStruct *property)
{
    if (property->type == PROPERTY_TYPE_STRING) {
        ManagedString_Destroy(OZUL_HERE, &property->value.string);
    } else if (property->type == PROPERTY_TYPE_OBJECT && property->value.object) {
        IScriptingObject *object = property->value.object;
        // Cleared before the release because the object's Release may run code that reads this
        // cell; it then finds the null object instead of one being given up.
        property->value.object = nullptr;
        ScriptingObject_Release(object);
    }
    property->value.u64 = 0;
}

// Values are not converted: an int32 cell holding 5 keeps 5 when set to int32 again, but becomes 0
// when set to int64.
int Property_SetTypeInt(PropertyStruct *property, uint32_t type)
{
    // This exit also keeps an existing string or object, which lets the string and object setters
    // replace it in place.
    if (property->type == type)
        return 1;
    if (!PROPERTY_TYPEISVALID(type))
        OZUL_FATAL("Internal error, invalid type (%d)\n", type);
    // Must run while the old type is still in the cell, since that type decides how the value is
    // given up.
    Property_DropValue(property);
    property->type = type;
    // Zero bits are a valid start for the other types; a string cell needs a real managed string
    // at once.
    if (type == PROPERTY_TYPE_STRING)
        ManagedString_Create(OZUL_HERE, &property->value.string);
    return 1;
}

// Used to give up an owned string or reference. A cell that is int32 already keeps its number,
// because the same-type exit applies.
int Property_ResetInt(PropertyStruct *property)
{
    return Property_SetTypeInt(property, PROPERTY_TYPE_INT32);
}

int Property_CheckType(PropertyStruct *property, uint32_t type)
{
    if (property->type != type)
        OZUL_FATAL("Assertion failed (Property->Type == Type)\nProperty: Type=%d, while %d expected\n",
                   property->type, type);
    return 1;
}

int Property_Create(PropertyStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *property = static_cast<PropertyStruct *>(Memory_Alloc(sizeof(PropertyStruct), OZUL_HERE));
    property->tag = PropertyTag;
    Property_InitInt(property);
    *handle = property;
    return 1;
}

int Property_Free(PropertyStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    PropertyStruct *property = *handle;
    Property_Check(property);
    *handle = nullptr;
    // The change to int32 is what releases the string or object. The caller's handle is NULL by
    // now, so code run by the object's Release cannot reach the dying cell through it.
    Property_ResetInt(property);
    property->tag = nullptr;
    Memory_Free(property, sizeof(PropertyStruct), OZUL_HERE);
    return 1;
}

int Property_SetType(PropertyStruct *property, uint32_t type)
{
    Property_Check(property);
    // Tested here as well so that the public call stops with its own message before the internal
    // form sees the code.
    if (!PROPERTY_TYPEISVALID(type))
        OZUL_FATAL("Assertion failed (PROPERTY_TYPEISVALID(Type) == TRUE)\nType %d is invalid\n", type);
    return Property_SetTypeInt(property, type);
}

int Property_GetType(PropertyStruct *property, uint32_t *type)
{
    Property_Check(property);
    OZUL_CHECK_POINTER(type);
    *type = property->type;
    return 1;
}

// Stores the low bits of an integer value with the cell's zero in the rest, so two
// cells of one type and value are equal in all 64 bits.
static int Property_SetBits(PropertyStruct *property, uint32_t type, uint64_t bits)
{
    Property_Check(property);
    // The type goes first: it may drop a string or object, whose pointer the next line would
    // otherwise overwrite and lose.
    Property_SetTypeInt(property, type);
    property->value.u64 = bits;
    return 1;
}

int Property_SetBoolean(PropertyStruct *property, int32_t value)
{
    // Folds any non-zero input to 1, so 5 and -1 give the same cell and a true value has one form.
    return Property_SetBits(property, PROPERTY_TYPE_BOOLEAN, value ? 1 : 0);
}
int Property_SetUInt8(PropertyStruct *property, uint8_t value)
{
    return Property_SetBits(property, PROPERTY_TYPE_UINT8, value);
}
int Property_SetUInt32(PropertyStruct *property, uint32_t value)
{
    return Property_SetBits(property, PROPERTY_TYPE_UINT32, value);
}
int Property_SetUInt64(PropertyStruct *property, uint64_t value)
{
    return Property_SetBits(property, PROPERTY_TYPE_UINT64, value);
}
int Property_SetInt32(PropertyStruct *property, int32_t value)
{
    // The cast to uint32_t stops sign extension: -1 is stored as 0x00000000FFFFFFFF.
    // Property_GetInt32 takes the low 32 bits and gets -1 back.
    return Property_SetBits(property, PROPERTY_TYPE_INT32, static_cast<uint32_t>(value));
}
int Property_SetInt64(PropertyStruct *property, int64_t value)
{
    return Property_SetBits(property, PROPERTY_TYPE_INT64, static_cast<uint64_t>(value));
}

int Property_SetFloat32(PropertyStruct *property, float value)
{
    // A float fills four of the eight bytes; storing zero first clears the others, so equal floats
    // give equal 64-bit values.
    Property_SetBits(property, PROPERTY_TYPE_FLOAT32, 0);
    property->value.f32 = value;
    return 1;
}

int Property_SetFloat64(PropertyStruct *property, double value)
{
    // Called for the tag check and the type change; the double then overwrites all 64 bits.
    Property_SetBits(property, PROPERTY_TYPE_FLOAT64, 0);
    property->value.f64 = value;
    return 1;
}

int Property_SetString(PropertyStruct *property, const char *text)
{
    Property_Check(property);
    OZUL_CHECK_POINTER(text);
    // From here the cell surely has a managed string, its old one or a new one, for
    // ManagedString_Set to fill.
    Property_SetTypeInt(property, PROPERTY_TYPE_STRING);
    return ManagedString_Set(&property->value.string, OZUL_HERE, text);
}

int Property_SetObject(PropertyStruct *property, IScriptingObject *object)
{
    Property_Check(property);
    Property_SetTypeInt(property, PROPERTY_TYPE_OBJECT);
    if (object) {
        // Comes before AddRef and before the store, so an object lacking a counting slot never
        // gets into the cell.
        Property_CheckCountedObject(object);
        ScriptingObject_AddRef(object);
    }
    // NULL if the cell had another type, since the type change zeroed it. When the same object is
    // stored again, its count goes up by one and back down, never reaching zero in between.
    IScriptingObject *old = property->value.object;
    property->value.object = object;
    // Last, because Release may run the old object's code; the cell already holds the new one by
    // then.
    if (old)
        ScriptingObject_Release(old);
    return 1;
}

// The pointer is stored as it is and is not freed when the cell changes, so whatever it refers to
// stays the caller's concern.
int Property_SetHandle(PropertyStruct *property, void *handle)
{
    Property_SetBits(property, PROPERTY_TYPE_HANDLE, 0);
    property->value.handle = handle;
    return 1;
}

// The checks run before the value is read.
static void Property_CheckGet(PropertyStruct *property, uint32_t type, const void *out)
{
    Property_Check(property);
    OZUL_CHECK_POINTER(out);
    Property_CheckType(property, type);
}

// A macro and not a function because field has to be evaluated after the checks; as a function
// argument it would read through property before its tag and type were tested. It contains the
// return, so nothing placed after it in a getter would run.
#define PROPERTY_GET(property, type, out, field)                                                             \
    do {                                                                                                     \
        Property_CheckGet(property, type, out);                                                              \
        *(out) = (field);                                                                                    \
        return 1;                                                                                            \
    } while (0)

int Property_GetBoolean(PropertyStruct *property, int32_t *value)
{
    PROPERTY_GET(property, PROPERTY_TYPE_BOOLEAN, value, static_cast<int32_t>(property->value.u64));
}
int Property_GetUInt8(PropertyStruct *property, uint8_t *value)
{
    PROPERTY_GET(property, PROPERTY_TYPE_UINT8, value, static_cast<uint8_t>(property->value.u64));
}
int Property_GetUInt32(PropertyStruct *property, uint32_t *value)
{
    PROPERTY_GET(property, PROPERTY_TYPE_UINT32, value, static_cast<uint32_t>(property->value.u64));
}
int Property_GetUInt64(PropertyStruct *property, uint64_t *value)
{
    PROPERTY_GET(property, PROPERTY_TYPE_UINT64, value, property->value.u64);
}
int Property_GetInt32(PropertyStruct *property, int32_t *value)
{
    // Narrowing to the low 32 bits restores the sign: 0xFFFFFFFF reads as -1.
    PROPERTY_GET(property, PROPERTY_TYPE_INT32, value, static_cast<int32_t>(property->value.u64));
}
int Property_GetInt64(PropertyStruct *property, int64_t *value)
{
    PROPERTY_GET(property, PROPERTY_TYPE_INT64, value, property->value.i64);
}
int Property_GetFloat32(PropertyStruct *property, float *value)
{
    PROPERTY_GET(property, PROPERTY_TYPE_FLOAT32, value, property->value.f32);
}
int Property_GetFloat64(PropertyStruct *property, double *value)
{
    PROPERTY_GET(property, PROPERTY_TYPE_FLOAT64, value, property->value.f64);
}
int Property_GetHandle(PropertyStruct *property, void **value)
{
    PROPERTY_GET(property, PROPERTY_TYPE_HANDLE, value, property->value.handle);
}
int Property_GetStringPtr(PropertyStruct *property, const char **text)
{
    // Hands out the cell's own pointer without a copy; the string forms below build on it and so
    // inherit its tag and type checks.
    PROPERTY_GET(property, PROPERTY_TYPE_STRING, text, static_cast<const char *>(property->value.string));
}

int Property_GetString(PropertyStruct *property, char *buffer, int32_t size)
{
    const char *text = nullptr;
    Property_GetStringPtr(property, &text);
    OZUL_CHECK_POINTER(buffer);
    // A size of 1 is accepted and has room for the terminator alone, giving an empty text.
    if (size < 1)
        OZUL_FATAL("Assertion failed (Size > 0)\nBuffer size %d\n", size);
    String_Copy(buffer, size, text);
    return 1;
}

int Property_GetStringM(PropertyStruct *property, char **managedString)
{
    const char *text = nullptr;
    Property_GetStringPtr(property, &text);
    OZUL_CHECK_POINTER(managedString);
    return ManagedString_Set(managedString, OZUL_HERE, text);
}

int Property_GetObject(PropertyStruct *property, IScriptingObject **object)
{
    // Does not use PROPERTY_GET, whose return would come before the reference could be added.
    Property_CheckGet(property, PROPERTY_TYPE_OBJECT, object);
    *object = property->value.object;
    if (*object)
        ScriptingObject_AddRef(*object);
    return 1;
}

// ---- Import from text -----------------------------------------------------------

struct PropertyImportRule {
    const char *name;  // in the refusal line
    int isSigned;
    int64_t minimum;   // signed range, or 0..maximum read as unsigned
    uint64_t maximum;
};

// Indexed directly by the cell's type code, so the rows must stay in PropertyType order: code 7
// has to find int32. String, object and handle have no row because Property_Import handles them
// earlier. Booleans and floats take just the name from here, as they have their own parsers.
static const PropertyImportRule PropertyImportRules[] = {
    /* boolean */ {"boolean", 0, 0, 1},
    /* uint8 */ {"uint8", 0, 0, 0xFF},
    /* uint16 */ {"uint16", 0, 0, 0xFFFF},
    /* uint32 */ {"uint32", 0, 0, 0xFFFFFFFFu},
    /* uint64 */ {"uint64", 0, 0, UINT64_MAX},
    /* int8 */ {"int8", 1, -128, 127},
    /* int16 */ {"int16", 1, -32768, 32767},
    /* int32 */ {"int32", 1, INT32_MIN, INT32_MAX},
    /* int64 */ {"int64", 1, INT64_MIN, static_cast<uint64_t>(INT64_MAX)},
    /* float32 */ {"float32", 0, 0, 0},
    /* float64 */ {"float64", 0, 0, 0},
};

// Integer texts: the whole text must parse, and the range test is made on the 64-bit
// value before it is narrowed.
static int Property_ParseInteger(const PropertyImportRule &rule, const char *text, uint64_t *bits)
{
    if (rule.isSigned) {
        int64_t value = 0;
        // The maximum is cast to signed because comparing with an unsigned one would turn -1 into
        // a huge number and refuse it. For int8, "-128" passes and "-129" is refused.
        if (!String_ToInt64(text, &value) || value < rule.minimum || value > static_cast<int64_t>(rule.maximum))
            return 0;
        *bits = static_cast<uint64_t>(value);
        return 1;
    }
    uint64_t value = 0;
    // For uint8, "255" passes and "256" is refused here; narrowing first would have made it 0.
    if (!String_ToUInt64(text, &value) || value > rule.maximum)
        return 0;
    *bits = value;
    return 1;
}

// Keeps the sign-extended form for signed types so that equal values are equal cells.
static uint64_t Property_NarrowBits(uint32_t type, uint64_t bits)
{
    // Signed types narrower than 64 bits keep their low bits with zeros above, the form
    // Property_SetInt32 stores. An int32 of -1 arrives as 64 one bits and leaves as
    // 0x00000000FFFFFFFF; an int8 of -1 leaves as 0xFF. Unsigned values passed the range test and
    // need no change.
    switch (type) {
    case PROPERTY_TYPE_INT8:
        return static_cast<uint8_t>(bits);
    case PROPERTY_TYPE_INT16:
        return static_cast<uint16_t>(bits);
    case PROPERTY_TYPE_INT32:
        return static_cast<uint32_t>(bits);
    default:
        return bits;
    }
}

// Each branch parses into a local and touches the cell only on success, so a refused text leaves
// the old value in place.
static int Property_ImportNumber(PropertyStruct *property, const char *text)
{
    const PropertyImportRule &rule = PropertyImportRules[property->type];
    int accepted = 0;
    if (property->type == PROPERTY_TYPE_BOOLEAN) {
        int value = 0;
        accepted = String_ToBool(text, 0, &value);
        if (accepted)
            property->value.u64 = value ? 1 : 0;
    } else if (property->type == PROPERTY_TYPE_FLOAT32 || property->type == PROPERTY_TYPE_FLOAT64) {
        double value = 0;
        accepted = String_ToDouble(text, &value);
        if (accepted && property->type == PROPERTY_TYPE_FLOAT32) {
            // As in Property_SetFloat32, the half that the float does not cover is cleared first.
            property->value.u64 = 0;
            property->value.f32 = static_cast<float>(value);
        } else if (accepted) {
            property->value.f64 = value;
        }
    } else {
        uint64_t bits = 0;
        accepted = Property_ParseInteger(rule, text, &bits);
        if (accepted)
            property->value.u64 = Property_NarrowBits(property->type, bits);
    }
    if (!accepted)
        Debug_Log("Wrong %s value \"%s\"\n", rule.name, text);
    return accepted;
}

int Property_Import(PropertyStruct *property, const char *text)
{
    Property_Check(property);
    OZUL_CHECK_POINTER(text);
    switch (property->type) {
    case PROPERTY_TYPE_STRING:
        return ManagedString_Set(&property->value.string, OZUL_HERE, text);
    case PROPERTY_TYPE_OBJECT:
        Debug_Log("Property of this type cannt be imported\n");
        return 0;
    case PROPERTY_TYPE_HANDLE:
        Debug_Log("Property of this type can't be imported\n");
        return 0;
    // Reached by codes 0 to 10, which are exactly the rows of PropertyImportRules.
    default:
        return Property_ImportNumber(property, text);
    }
}

int Property_Copy(PropertyStruct *destination, PropertyStruct *source)
{
    Property_Check(destination);
    Property_Check(source);
    // Without this exit a string cell would be asked to set its managed string from that same
    // string.
    if (destination == source)
        return 1;
    switch (source->type) {
    case PROPERTY_TYPE_STRING:
        return Property_SetString(destination, source->value.string);
    case PROPERTY_TYPE_OBJECT:
        return Property_SetObject(destination, source->value.object);
    default:
        // Drops what the destination held before the raw copy. The 64 bits carry integers,
        // booleans, floats and handles alike; strings and objects take the setters above, because
        // copying their pointers would leave two cells owning one string or one reference.
        Property_SetTypeInt(destination, source->type);
        destination->value.u64 = source->value.u64;
        return 1;
    }
}
