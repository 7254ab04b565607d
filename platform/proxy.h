// platform/proxy.h — the system's "Internet settings" as the network library asks for
// them: the two values "ProxyEnable" (a 32-bit integer) and "ProxyServer" (a text).
//
// Sources, first that exists wins:
//   1. the settings file named by the environment variable QUENBRY_INTERNET_SETTINGS:
//      lines "Name=Value" (blanks around both are dropped; '#' starts a comment
//      line); a value made only of decimal digits (with an optional '-') is an
//      integer, any other a text;
//   2. the environment variable http_proxy: ProxyEnable 1, ProxyServer its value;
//   3. nothing: the settings cannot be opened and the caller connects directly.
// Any thread; nothing is kept between calls.
#pragma once

#include <cstdint>

// Value types, numbered as the system's settings store numbers them.
enum : int32_t {
    PLATFORM_VALUE_NONE = 0,
    PLATFORM_VALUE_STRING = 1,
    PLATFORM_VALUE_INT32 = 4,
};

inline constexpr int32_t PLATFORM_SETTING_NAME_SIZE = 64;
inline constexpr int32_t PLATFORM_SETTING_VALUE_SIZE = 2048;
inline constexpr int32_t PLATFORM_SETTINGS_MAX = 8;

struct PlatformSetting {
    char name[PLATFORM_SETTING_NAME_SIZE];
    char value[PLATFORM_SETTING_VALUE_SIZE];
};

// A snapshot of the settings taken when they were opened.
struct PlatformInternetSettings {
    int32_t count;
    PlatformSetting values[PLATFORM_SETTINGS_MAX];
};

// Takes the snapshot. 0 when no source exists or the named file cannot be read
// (the settings are then empty).
int PlatformProxy_OpenInternetSettings(PlatformInternetSettings *settings);

// Reads one value (name compared ignoring case). An integer fills 4 bytes (host
// order); a text is copied with its terminating NUL, cut to size bytes. *type and
// *readSize tell what was stored. 0 when the value is missing or the buffer is
// smaller than 4 bytes for an integer.
int PlatformProxy_QueryValue(const PlatformInternetSettings *settings, const char *name, int32_t *type,
                             void *buffer, int32_t size, int32_t *readSize);
