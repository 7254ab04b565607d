// manager.cpp — the engine manager's services (manager.h).
#include "base/manager.h"

#include "base/cache.h"
#include "base/kickstrt.h"
#include "base/storage.h"
#include "runtime/ozul-core.h"

static const char OzulModulePath[] = ".\\base\\manager";

const char ManagerTag[] = "ManagerStruct:.\\base\\manager";

int Manager_Create(ManagerStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *manager = static_cast<ManagerStruct *>(Memory_Alloc(sizeof(ManagerStruct), OZUL_HERE));
    manager->tag = ManagerTag;
    KickStart_Create(&manager->kickStart);
    Storage_Create(&manager->storage);
    CacheManager_Create(&manager->cacheManager);
    *handle = manager;
    return 1;
}

int Manager_Destroy(ManagerStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    ManagerStruct *manager = *handle;
    OZUL_CHECK_OBJECT(manager, ManagerTag);
    CacheManager_Destroy(&manager->cacheManager);
    Storage_Destroy(&manager->storage);
    KickStart_Destroy(&manager->kickStart);
    manager->tag = nullptr;
    Memory_Free(manager, sizeof(ManagerStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

int Manager_GetStorage(ManagerStruct *manager, StorageStruct **storage)
{
    OZUL_CHECK_OBJECT(manager, ManagerTag);
    OZUL_CHECK_POINTER(storage);
    *storage = manager->storage;
    return 1;
}

int Manager_GetCache(ManagerStruct *manager, CacheManagerStruct **cacheManager)
{
    OZUL_CHECK_OBJECT(manager, ManagerTag);
    OZUL_CHECK_POINTER(cacheManager);
    *cacheManager = manager->cacheManager;
    return 1;
}

int Manager_GetKickStart(ManagerStruct *manager, KickStartStruct **kickStart)
{
    OZUL_CHECK_OBJECT(manager, ManagerTag);
    OZUL_CHECK_POINTER(kickStart);
    *kickStart = manager->kickStart;
    return 1;
}
