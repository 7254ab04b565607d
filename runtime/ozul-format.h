// ozul-format.h — the type-checked front end of the system's printf dialect.
//
// The formatting engine (ozul-str) and the debug log (ozul-core) take C variadic
// arguments, which the compiler cannot check against this dialect ("%I64d",
// "%ipv4", "%hex", ...). Every printf-style entry point is therefore a variadic
// template that records the kind of each argument and has the format checked
// against those kinds before the C variadic engine sees them. A mismatch is a
// broken invariant of our own code and is fatal (String_CheckFormatKinds).
#pragma once

#include <cstdint>
#include <type_traits>

// Argument kinds as the engine reads them from its argument list.
enum OzulFormatKind : uint8_t {
    OZUL_FORMAT_INT32 = 1,   // int and everything promoted to it, unsigned, unscoped enums
    OZUL_FORMAT_INT64 = 2,   // 64-bit integers (int64_t, uint64_t, long, size_t)
    OZUL_FORMAT_DOUBLE = 3,  // double, float
    OZUL_FORMAT_TEXT = 4,    // char * / const char *
    OZUL_FORMAT_TEXT16 = 5,  // char16_t * / const char16_t *
    OZUL_FORMAT_POINTER = 6, // any other pointer
};

template <typename T>
consteval OzulFormatKind OzulFormat_KindOf()
{
    using U = std::remove_cv_t<std::decay_t<T>>;
    if constexpr (std::is_same_v<U, char *> || std::is_same_v<U, const char *> ||
                  std::is_same_v<U, unsigned char *> || std::is_same_v<U, const unsigned char *>)
        return OZUL_FORMAT_TEXT;
    else if constexpr (std::is_same_v<U, char16_t *> || std::is_same_v<U, const char16_t *>)
        return OZUL_FORMAT_TEXT16;
    else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>)
        return OZUL_FORMAT_POINTER;
    else if constexpr (std::is_floating_point_v<U>)
        return OZUL_FORMAT_DOUBLE;
    else if constexpr (std::is_enum_v<U>) {
        static_assert(sizeof(U) <= 4, "64-bit enums are not formatted");
        return OZUL_FORMAT_INT32;
    } else if constexpr (std::is_integral_v<U>) {
        if constexpr (sizeof(U) <= 4)
            return OZUL_FORMAT_INT32;
        else
            return OZUL_FORMAT_INT64;
    } else {
        static_assert(sizeof(U) == 0, "argument type cannot be formatted");
        return OZUL_FORMAT_INT32;
    }
}

// Checks format against kinds[0..count-1]; fatal on a mismatch (ozul-str).
int String_CheckFormatKinds(const char *format, const uint8_t *kinds, int count);

template <typename... A>
inline void OzulFormat_Check(const char *format)
{
    static constexpr uint8_t kinds[sizeof...(A) + 1] = {OzulFormat_KindOf<A>()..., 0};
    String_CheckFormatKinds(format, kinds, static_cast<int>(sizeof...(A)));
}

// Arguments as the C variadic engine must receive them: enums as int, nullptr as a
// pointer, and everything else unchanged.
template <typename T>
inline auto OzulFormat_Pass(T value)
{
    using U = std::remove_cv_t<std::decay_t<T>>;
    if constexpr (std::is_enum_v<U>)
        return static_cast<int>(value);
    else if constexpr (std::is_null_pointer_v<U>)
        return static_cast<const void *>(nullptr);
    else
        return value;
}
