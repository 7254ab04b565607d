// net/registry.h — the current user's Internet settings, opened for reading the two
// values from which the HTTP client derives the system proxy. The values come from
// the platform's provider (platform/proxy.h). Any thread; the object lives only
// while the settings are open.
#pragma once

#include <cstdint>

#include "platform/proxy.h"

enum : int32_t {
    REGISTRY_ROOT_CURRENT_USER = 1,
    REGISTRY_TYPE_STRING = PLATFORM_VALUE_STRING,
    REGISTRY_TYPE_INT32 = PLATFORM_VALUE_INT32,
};

inline constexpr int32_t REGISTRY_SERVER_SIZE = 2048;

struct RegistryStruct {
    const char *tag;
    int32_t verbose; // 1: the read failure lines go to the debug log
    PlatformInternetSettings key;
};

extern const char RegistryInternetSettingsKey[];

// The hive the settings live in (the current user's).
int Registry_GetRootKey(int32_t *root);
// Opens the settings; *handle is null first and stays null on failure (nothing is
// allocated then).
int Registry_OpenInternetSettings(RegistryStruct **handle);
int Registry_Close(RegistryStruct **handle);
// "ProxyEnable"; *enable keeps its value when the value is missing or not an integer.
int Registry_GetProxyEnable(RegistryStruct *registry, int32_t *enable);
// "ProxyServer" into 2048 bytes, always terminated; the buffer keeps its text on failure.
int Registry_GetProxyServer(RegistryStruct *registry, char *server);
// Reads a value of the expected type into buffer (size bytes); *readSize gets the
// stored size. 0 when missing or of another type (the buffer is then unchanged).
int Registry_ReadValue(RegistryStruct *registry, int32_t expectedType, const char *typeName, const char *name,
                       void *buffer, int32_t size, int32_t *readSize);
