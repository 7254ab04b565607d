// manager.h — the engine manager: the owner of the engine-wide services. This is
// the part the storage path leans on (the pool of open files, the cache budget and
// the resume-file service); the manager thread and its downloads join it later.
#pragma once

#include <cstdint>

struct StorageStruct;
struct CacheManagerStruct;
struct KickStartStruct;

extern const char ManagerTag[];

struct ManagerStruct {
    const char *tag;
    KickStartStruct *kickStart;
    StorageStruct *storage;
    CacheManagerStruct *cacheManager;
};

// Builds the manager and its services (resume files, storage pool, cache manager,
// in that order). 1.
int Manager_Create(ManagerStruct **handle);
// Destroys the services in the reverse order and clears *handle. 1.
int Manager_Destroy(ManagerStruct **handle);

int Manager_GetStorage(ManagerStruct *manager, StorageStruct **storage);
int Manager_GetCache(ManagerStruct *manager, CacheManagerStruct **cacheManager);
int Manager_GetKickStart(ManagerStruct *manager, KickStartStruct **kickStart);
