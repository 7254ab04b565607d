// controlkit.h — what every built-in control type's procedure does the same way:
// its class-tagged record made on CREATE and freed on DESTROY, property getters and
// setters over the record's plain fields, enumerated names, the refusal lines, and
// the skin behind a control. UI thread only.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "runtime/mstring.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "ui/bcontrol.h"
#include "ui/property.h"

struct SkinStruct;

// CREATE: reads the data slot and the owner, stores a new zero-filled T with its tag
// and owner in the slot. The record.
template <typename T>
inline T *ControlKit_CreateRecord(va_list &args, const char *tag, const char *file, int32_t line)
{
    void **slot = ControlArg_Pointer<void *>(args);
    ControlStruct *owner = ControlArg_Pointer<ControlStruct>(args);
    if (!slot || !owner) {
        Debug_SetLocation(file, line);
        Debug_Abort("Pointer is NULL\n");
    }
    auto *record = static_cast<T *>(Memory_Alloc(sizeof(T), file, line));
    record->tag = tag;
    record->control = owner;
    *slot = record;
    return record;
}

// DESTROY: clears the data slot, frees the record.
template <typename T>
inline void ControlKit_FreeRecord(va_list &args, T *record, const char *file, int32_t line)
{
    void **slot = ControlArg_Pointer<void *>(args);
    if (slot)
        *slot = nullptr;
    record->tag = nullptr;
    Memory_Free(record, sizeof(T), file, line);
}

// The skin that owns the control's manager (NULL when none).
inline SkinStruct *ControlKit_Skin(ControlStruct *control)
{
    ControlManagerStruct *manager = nullptr;
    void *owner = nullptr;
    if (!Control_GetManager(control, &manager) || !manager)
        return nullptr;
    ControlManager_GetOwner(manager, &owner);
    return static_cast<SkinStruct *>(owner);
}

// The location line and "Invalid property value (%s) supplied for (%s)\n".
inline void ControlKit_LogInvalidValue(ControlStruct *control, const char *file, int32_t line, const char *text,
                                       const char *property)
{
    Control_LogRefusal(control, file, line);
    Debug_Log("Invalid property value (%s) supplied for (%s)\n", text, property);
}

// Index of text among names (ASCII case ignored); -1 when none matches.
inline int32_t ControlKit_FindName(const char *const *names, int32_t count, const char *text)
{
    for (int32_t i = 0; i < count; i++)
        if (String_EqualNoCase(names[i], text))
            return i;
    return -1;
}

// The string of a string cell, "" for anything else.
inline const char *ControlKit_StringOf(PropertyStruct *value)
{
    const char *text = nullptr;
    if (!Property_GetStringPtr(value, &text) || !text)
        return "";
    return text;
}

// Getters and setters over a field of the record the property's context points to.
template <typename T, int32_t T::*Field>
int ControlKit_GetBoolean(void *context, PropertyStruct *out)
{
    return Property_SetBoolean(out, static_cast<T *>(context)->*Field);
}
template <typename T, int32_t T::*Field>
int ControlKit_SetBooleanField(void *context, PropertyStruct *value)
{
    int32_t flag = 0;
    Property_GetBoolean(value, &flag);
    static_cast<T *>(context)->*Field = flag ? 1 : 0;
    return 1;
}
template <typename T, double T::*Field>
int ControlKit_GetFloat64(void *context, PropertyStruct *out)
{
    return Property_SetFloat64(out, static_cast<T *>(context)->*Field);
}
template <typename T, double T::*Field>
int ControlKit_SetFloat64Field(void *context, PropertyStruct *value)
{
    double number = 0;
    Property_GetFloat64(value, &number);
    static_cast<T *>(context)->*Field = number;
    return 1;
}
template <typename T, char *T::*Field>
int ControlKit_GetString(void *context, PropertyStruct *out)
{
    const char *text = static_cast<T *>(context)->*Field;
    return Property_SetString(out, text ? text : "");
}
inline int ControlKit_SetManagedString(char **field, PropertyStruct *value)
{
    return ManagedString_Set(field, "controlkit", 0, ControlKit_StringOf(value));
}
template <typename T, char *T::*Field>
int ControlKit_SetStringField(void *context, PropertyStruct *value)
{
    return ControlKit_SetManagedString(&(static_cast<T *>(context)->*Field), value);
}

// Asks the control for a new size from its image (SIZE answers it). 1.
inline int ControlKit_RequestAutoSize(ControlStruct *control)
{
    return Control_SetSize(control, 0, 0);
}

// SIZE with the proposal rewritten to width x height. 1.
inline int ControlKit_ProposeSize(va_list &args, int32_t width, int32_t height)
{
    int32_t *w = ControlArg_Pointer<int32_t>(args);
    int32_t *h = ControlArg_Pointer<int32_t>(args);
    if (w)
        *w = width;
    if (h)
        *h = height;
    return 1;
}
