// A script-visible object for tests: counted references, disposal, and a property
// set the test fills, with a "Control" cast when asked to behave as one.
#pragma once

#include <string>

#include "ui/property.h"
#include "ui/propertyset.h"

// Calls made through iface land in the functions of fake_object_detail, which get back to the
// FakeObject with From and change its plain fields, so a test reads refs, disposed or container
// directly. Property calls go on to the property set, whose three built-in entries read and write
// the name, type and container members in place. The object's lifetime is that of the C++ object:
// neither the reference count nor disposal frees it.
struct FakeObject {
    IScriptingObject iface;
    int refs = 1;
    int disposed = 0;
    int disposeCalls = 0;
    int isControl = 0;
    PropertySetStruct *properties = nullptr;
    std::string name;
    std::string type;
    void *container = nullptr;

    FakeObject();
    ~FakeObject();
    // The property set holds the addresses of this object's own members, and the destructor
    // destroys it. A copy would share that set and destroy it twice.
    FakeObject(const FakeObject &) = delete;
    FakeObject &operator=(const FakeObject &) = delete;

    IScriptingObject *Object() { return &iface; }
    static FakeObject *From(IScriptingObject *self);
};

namespace fake_object_detail {

inline int AddRef(IScriptingObject *self)
{
    FakeObject::From(self)->refs++;
    return 1;
}
// Only counts. At 0 nothing is freed, and an extra release shows as a negative count: from the
// initial 1, two releases leave -1.
inline int Release(IScriptingObject *self)
{
    FakeObject::From(self)->refs--;
    return 1;
}
// disposed stays at 1 however often this runs, while disposeCalls tells a single disposal from a
// repeated one.
inline int Dispose(IScriptingObject *self)
{
    FakeObject *o = FakeObject::From(self);
    o->disposeCalls++;
    o->disposed = 1;
    return 1;
}
inline int IsDisposed(IScriptingObject *self) { return FakeObject::From(self)->disposed; }
inline int GetPropertyInfo(IScriptingObject *self, const char *name, uint32_t *type, int32_t *readOnly,
                           int32_t *serializable)
{
    return PropertySet_GetInfo(FakeObject::From(self)->properties, name, type, readOnly, serializable);
}
inline int SetProperty(IScriptingObject *self, const char *name, PropertyStruct *value)
{
    return PropertySet_Set(FakeObject::From(self)->properties, name, value);
}
inline int GetProperty(IScriptingObject *self, const char *name, PropertyStruct *value)
{
    return PropertySet_Get(FakeObject::From(self)->properties, name, value);
}
// Hands out the FakeObject's own address and leaves refs alone. With isControl at 0, or for
// another type name, it returns 0 with a null result.
inline int Cast(IScriptingObject *self, const char *typeName, void **out)
{
    FakeObject *o = FakeObject::From(self);
    *out = nullptr;
    if (o->isControl && std::string(typeName) == "Control") {
        *out = o;
        return 1;
    }
    return 0;
}
// Filled by position, so the order here must follow the slots of IScriptingObjectTable.
inline const IScriptingObjectTable table = {AddRef, Release, Dispose, IsDisposed, GetPropertyInfo,
                                            SetProperty, GetProperty, Cast};

inline int GetString(void *context, PropertyStruct *out)
{
    return Property_SetString(out, static_cast<std::string *>(context)->c_str());
}
inline int SetString(void *context, PropertyStruct *value)
{
    const char *text = nullptr;
    Property_GetStringPtr(value, &text);
    *static_cast<std::string *>(context) = text;
    return 1;
}
inline int GetHandle(void *context, PropertyStruct *out)
{
    return Property_SetHandle(out, *static_cast<void **>(context));
}
inline int SetHandle(void *context, PropertyStruct *value)
{
    return Property_GetHandle(value, static_cast<void **>(context));
}

} // namespace fake_object_detail

inline FakeObject::FakeObject() : iface{&fake_object_detail::table}
{
    PropertySet_Create(&properties);
    using namespace fake_object_detail;
    PropertySet_Add(properties, "IScriptingObjectName", PROPERTY_TYPE_STRING, GetString, &name, SetString, &name, 1);
    PropertySet_Add(properties, "IScriptingObjectType", PROPERTY_TYPE_STRING, GetString, &type, SetString, &type, 1);
    PropertySet_Add(properties, "IScriptingObjectContainer", PROPERTY_TYPE_HANDLE, GetHandle, &container, SetHandle,
                    &container, 0);
}
inline FakeObject::~FakeObject()
{
    if (properties)
        PropertySet_Destroy(&properties);
}
inline FakeObject *FakeObject::From(IScriptingObject *self)
{
    // iface is the first field.
    return reinterpret_cast<FakeObject *>(self);
}
