// net/registry.cpp — Internet settings reader (see registry.h).
static const char OzulModulePath[] = ".\\registry";

#include "net/registry.h"

#include <cstring>

#include "runtime/ozul-core.h"

// Set when the settings are opened and cleared by Registry_Close; the other methods test a handle
// against it.
static const char RegistryTag[] = "RegistryStruct:.\\registry";
const char RegistryInternetSettingsKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

int Registry_GetRootKey(int32_t *root)
{
    OZUL_CHECK_POINTER(root);
    *root = REGISTRY_ROOT_CURRENT_USER;
    return 1;
}

int Registry_OpenInternetSettings(RegistryStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    *handle = nullptr;
    // Opened into a local first, so a failure returns before there is an object to free.
    PlatformInternetSettings key;
    if (!PlatformProxy_OpenInternetSettings(&key))
        return 0;
    auto *registry = static_cast<RegistryStruct *>(Memory_Alloc(sizeof(RegistryStruct), OZUL_HERE));
    if (!registry)
        return 0;
    registry->tag = RegistryTag;
    registry->key = key;
    *handle = registry;
    return 1;
}

int Registry_Close(RegistryStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    RegistryStruct *registry = *handle;
    OZUL_CHECK_OBJECT(registry, RegistryTag);
    // Cleared before the memory goes back, so the released block no longer carries a valid tag.
    registry->tag = nullptr;
    Memory_Free(registry, sizeof(RegistryStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

// The query goes to a scratch buffer, and the caller's buffer is written only after the type has
// matched.
int Registry_ReadValue(RegistryStruct *registry, int32_t expectedType, const char *typeName, const char *name,
                       void *buffer, int32_t size, int32_t *readSize)
{
    OZUL_CHECK_OBJECT(registry, RegistryTag);
    OZUL_CHECK_POINTER(typeName);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(buffer);
    OZUL_CHECK_POINTER(readSize);
    *readSize = 0;
    // Read into a scratch copy so that a failure leaves the caller's buffer as it was.
    char scratch[PLATFORM_SETTING_VALUE_SIZE];
    // The smaller of the caller's size and the scratch size, so the provider is never offered more
    // room than either has. A size of 0 or less fails without a query.
    int32_t room = size < static_cast<int32_t>(sizeof scratch) ? size : static_cast<int32_t>(sizeof scratch);
    int32_t type = 0, got = 0;
    if (room <= 0 || !PlatformProxy_QueryValue(&registry->key, name, &type, scratch, room, &got)) {
        if (registry->verbose)
            Debug_Log("Unable to get registry '%s' %s\n", name, typeName);
        return 0;
    }
    *readSize = got;
    // *readSize is already set here, so a value of the wrong type returns 0 but still reports its
    // size.
    if (type != expectedType) {
        if (registry->verbose)
            Debug_Log("Bad type for '%s' [0x%.8X != 0x%.8X]\n", name, static_cast<uint32_t>(type),
                      static_cast<uint32_t>(expectedType));
        return 0;
    }
    std::memcpy(buffer, scratch, static_cast<size_t>(got));
    // Strings are terminated here whatever the provider stored. With a size of 2048, 10 bytes read
    // put the end at index 10, while 2048 bytes read lose their last byte to it at index 2047.
    if (type == REGISTRY_TYPE_STRING) {
        char *text = static_cast<char *>(buffer);
        if (got == 0)
            text[0] = '\0';
        else
            text[got < size ? got : size - 1] = '\0';
    }
    return 1;
}

int Registry_GetProxyEnable(RegistryStruct *registry, int32_t *enable)
{
    OZUL_CHECK_POINTER(enable);
    int32_t got = 0;
    // The size of 4 is that of the int32_t behind enable; the stored size is not passed on.
    return Registry_ReadValue(registry, REGISTRY_TYPE_INT32, "Int32", "ProxyEnable", enable, 4, &got);
}

int Registry_GetProxyServer(RegistryStruct *registry, char *server)
{
    OZUL_CHECK_POINTER(server);
    int32_t got = 0;
    return Registry_ReadValue(registry, REGISTRY_TYPE_STRING, "String", "ProxyServer", server, REGISTRY_SERVER_SIZE,
                              &got);
}
