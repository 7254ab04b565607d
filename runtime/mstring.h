// mstring.h — managed strings: the user interface's growable text and the
// dictionary's key store. The caller holds a plain char pointer to the
// zero-terminated text; a hidden header in front of it keeps length and capacity,
// and a check word in the header plus a guard behind the terminator catch foreign
// pointers and overruns at every call, reported with the caller's file and line.
// One thread per string.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "runtime/ozul-format.h"

// Header of a managed string block; the text follows it directly.
struct ManagedStringHeader {
    int32_t length;   // characters in use
    int32_t capacity; // characters the block can take (block size - 17)
    uint32_t check;   // (header address XOR address of the class text), low 32 bits
};

enum {
    MANAGED_STRING_OVERHEAD = 17, // header 12 + terminator 1 + guard 4
    MANAGED_STRING_ROUNDING = 64,
};

// The handle is the address of the caller's text pointer; operations that grow the
// string may move the text and update the pointer. Misuse (NULL pointers, foreign
// or overrun strings, negative lengths) is fatal with the caller's location.
int ManagedString_Create(const char *file, int32_t line, char **handle);
int ManagedString_Destroy(const char *file, int32_t line, char **handle);
// Destroys and creates a new empty string. 1.
int ManagedString_Clear(char **handle, const char *file, int32_t line);
int ManagedString_Set(char **handle, const char *file, int32_t line, const char *text);
int ManagedString_SetBuffer(char **handle, const char *file, int32_t line, const char *text, int32_t length);
int ManagedString_Append(char **handle, const char *file, int32_t line, const char *text);
int ManagedString_AppendBuffer(char **handle, const char *file, int32_t line, const char *text, int32_t length);
// Cuts the text, or extends it with blanks. 1.
int ManagedString_SetLength(char **handle, const char *file, int32_t line, int32_t length);
int ManagedString_GetLength(char **handle, const char *file, int32_t line, int32_t *length);
// Replaces the text with the formatted output; the formatter's result.
int ManagedString_PrintArgs(const char *file, int32_t line, char **handle, const char *format, va_list args);
int ManagedString_PrintC(const char *file, int32_t line, char **handle, const char *format, ...);

template <typename... A>
inline int ManagedString_Print(const char *file, int32_t line, char **handle, const char *format, A... args)
{
    OzulFormat_Check<A...>(format);
    return ManagedString_PrintC(file, line, handle, format, OzulFormat_Pass(args)...);
}

// Internal, exposed for the tests of the layout: validates and gives the header.
ManagedStringHeader *ManagedString_Validate(char **handle, const char *file, int32_t line);
