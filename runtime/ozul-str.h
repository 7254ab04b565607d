// ozul-str.h — the system's own printf engine and the 8-bit text routines that
// every module uses on its fixed-size character arrays. Any thread; no state.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "runtime/ozul-format.h"

// ---- Formatted output -----------------------------------------------------
// Characters written (terminator not counted); 0 when size < 1. A text that does
// not fit is cut, and the cut is reported in the debug log.
int String_VFormatInt(char *buffer, int32_t size, const char *format, va_list args);
int String_VFormat(char *buffer, int32_t size, const char *format, va_list args);
int String_VFormatLength(const char *format, va_list args);

// C variadic entry points; call the checked templates below instead.
int String_FormatC(char *buffer, int32_t size, const char *format, ...);
int String_AppendFormatC(int32_t size, char *buffer, const char *format, ...);
int String_FormatLengthC(const char *format, ...);

template <typename... A>
inline int String_Format(char *buffer, int32_t size, const char *format, A... args)
{
    OzulFormat_Check<A...>(format);
    return String_FormatC(buffer, size, format, OzulFormat_Pass(args)...);
}
template <typename... A>
inline int String_AppendFormat(int32_t size, char *buffer, const char *format, A... args)
{
    OzulFormat_Check<A...>(format);
    return String_AppendFormatC(size, buffer, format, OzulFormat_Pass(args)...);
}
template <typename... A>
inline int String_FormatLength(const char *format, A... args)
{
    OzulFormat_Check<A...>(format);
    return String_FormatLengthC(format, OzulFormat_Pass(args)...);
}
