// platform/proxy.cpp — Internet settings from a settings file or http_proxy (see proxy.h).
#include "platform/proxy.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Reads the network library's proxy settings into a caller-owned snapshot and answers lookups from
// it. Opening clears the snapshot, then fills it either line by line from the named file or from
// http_proxy as two made-up entries; both routes store through the same trimming, bounded helper.
// Values stay text in the snapshot, and whether one is an integer is decided at each query. A
// snapshot must be opened before it is queried; queries only read it.
static void PlatformProxy_CopyTrimmed(char *to, size_t size, const char *from, size_t length)
{
    while (length > 0 && (*from == ' ' || *from == '\t')) {
        ++from;
        --length;
    }
    while (length > 0 && (from[length - 1] == ' ' || from[length - 1] == '\t' || from[length - 1] == '\r' ||
                          from[length - 1] == '\n'))
        --length;
    // Keeps the last byte for the NUL: 70 characters cut to a 64-byte name leave 63.
    if (length >= size)
        length = size - 1;
    std::memcpy(to, from, length);
    to[length] = '\0';
}

static void PlatformProxy_Put(PlatformInternetSettings *settings, const char *name, size_t nameLength,
                              const char *value, size_t valueLength)
{
    if (settings->count >= PLATFORM_SETTINGS_MAX)
        return;
    PlatformSetting *setting = &settings->values[settings->count];
    PlatformProxy_CopyTrimmed(setting->name, sizeof setting->name, name, nameLength);
    // A blank name leaves count alone, so the next entry reuses this slot.
    if (setting->name[0] == '\0')
        return;
    PlatformProxy_CopyTrimmed(setting->value, sizeof setting->value, value, valueLength);
    ++settings->count;
}

static int PlatformProxy_ReadFile(PlatformInternetSettings *settings, const char *path)
{
    FILE *file = std::fopen(path, "re");
    if (!file)
        return 0;
    char line[PLATFORM_SETTING_NAME_SIZE + PLATFORM_SETTING_VALUE_SIZE + 8];
    while (std::fgets(line, sizeof line, file)) {
        const char *p = line;
        while (*p == ' ' || *p == '\t')
            ++p;
        const char *equals = std::strchr(p, '=');
        // The split is at the first '=', so a value may hold more: "a=b=c" gives name "a" and
        // value "b=c".
        if (*p == '#' || !equals)
            continue;
        PlatformProxy_Put(settings, p, static_cast<size_t>(equals - p), equals + 1, std::strlen(equals + 1));
    }
    std::fclose(file);
    return 1;
}

int PlatformProxy_OpenInternetSettings(PlatformInternetSettings *settings)
{
    std::memset(settings, 0, sizeof *settings);
    const char *path = std::getenv("QUENBRY_INTERNET_SETTINGS");
    // Once a file is named it alone counts: if it cannot be opened, http_proxy is not tried.
    if (path && *path)
        return PlatformProxy_ReadFile(settings, path);
    const char *proxy = std::getenv("http_proxy");
    if (!proxy || !*proxy)
        return 0;
    static const char enable[] = "ProxyEnable", one[] = "1", server[] = "ProxyServer";
    PlatformProxy_Put(settings, enable, sizeof enable - 1, one, 1);
    PlatformProxy_Put(settings, server, sizeof server - 1, proxy, std::strlen(proxy));
    return 1;
}

static int PlatformProxy_IsInteger(const char *text, int32_t *value)
{
    const char *p = text;
    if (*p == '-')
        ++p;
    if (*p == '\0' || std::strspn(p, "0123456789") != std::strlen(p))
        return 0;
    // strtoll reports overflow through errno, which must be cleared first or an older error would
    // turn a good number into text.
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    if (errno != 0 || v < INT32_MIN || v > INT32_MAX)
        return 0;
    *value = static_cast<int32_t>(v);
    return 1;
}

int PlatformProxy_QueryValue(const PlatformInternetSettings *settings, const char *name, int32_t *type,
                             void *buffer, int32_t size, int32_t *readSize)
{
    *type = PLATFORM_VALUE_NONE;
    *readSize = 0;
    // When a name occurs twice, the entry stored first answers.
    for (int32_t i = 0; i < settings->count; ++i) {
        const PlatformSetting *setting = &settings->values[i];
        if (strcasecmp(setting->name, name) != 0)
            continue;
        int32_t number = 0;
        if (PlatformProxy_IsInteger(setting->value, &number)) {
            if (size < 4)
                return 0;
            std::memcpy(buffer, &number, 4);
            *type = PLATFORM_VALUE_INT32;
            *readSize = 4;
            return 1;
        }
        if (size < 1)
            return 0;
        // The length includes the NUL. With size 4, "proxy" needs 6 bytes, so "prox" is stored
        // without a terminator and the call still returns 1; callers must go by *readSize.
        size_t length = std::strlen(setting->value) + 1;
        if (length > static_cast<size_t>(size))
            length = static_cast<size_t>(size);
        std::memcpy(buffer, setting->value, length);
        *type = PLATFORM_VALUE_STRING;
        *readSize = static_cast<int32_t>(length);
        return 1;
    }
    return 0;
}
