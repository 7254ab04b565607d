// manager.h — the engine manager: the owner of the engine-wide services. This is
// the part the storage path leans on (the pool of open files, the cache budget and
// the resume-file service); the manager thread and its downloads join it later.
#pragma once

#include <cstdint>

struct StorageStruct;
struct CacheManagerStruct;
struct KickStartStruct;
struct BigIntStruct;
struct RandomStruct;

enum : int32_t {
    MANAGER_KEY_SLOTS = 5,
    MANAGER_PEER_ID_PREFIX_SIZE = 80,
};

// One stream-encryption key pair of the pool: prime P, private x, public Y = 2^x mod P.
struct ManagerKeySlot {
    double expiry; // seconds on the engine clock; 0 = never filled
    BigIntStruct *prime, *privateKey, *publicKey;
};

// How the engine identifies itself: the key pool, the adapter address and unique id,
// the peer id. Manager thread (the peer id is built at start-up on the main thread).
struct ManagerIdentity {
    ManagerKeySlot slots[MANAGER_KEY_SLOTS];
    BigIntStruct *generator; // 2
    RandomStruct *random;    // the engine's generator (pad lengths, slot choice, peer id filler)
    uint8_t macAddress[6];
    uint32_t uniqueId;
    char peerIdPrefix[MANAGER_PEER_ID_PREFIX_SIZE];
    uint8_t peerId[20];
};

extern const char ManagerTag[];

struct ManagerStruct {
    const char *tag;
    KickStartStruct *kickStart;
    StorageStruct *storage;
    CacheManagerStruct *cacheManager;
    ManagerIdentity identity;
};

// Builds the manager and its services (resume files, storage pool, cache manager,
// in that order). 1.
int Manager_Create(ManagerStruct **handle);
// Destroys the services in the reverse order and clears *handle. 1.
int Manager_Destroy(ManagerStruct **handle);

int Manager_GetStorage(ManagerStruct *manager, StorageStruct **storage);
int Manager_GetCache(ManagerStruct *manager, CacheManagerStruct **cacheManager);
int Manager_GetKickStart(ManagerStruct *manager, KickStartStruct **kickStart);

// ---- Identity: key pool and peer id -------------------------------------------
// Copies one pool slot's x, Y and P into the caller's numbers, renewing the first
// empty or expired slot first (one modular exponentiation). Private keys come from
// the operating system's cryptographic source. 1.
int Manager_RefreshKeys(ManagerStruct *manager, BigIntStruct *privateKey, BigIntStruct *publicKey,
                        BigIntStruct *prime);
// Stores the prefix (at most 79 characters) and builds the peer id. 1.
int Manager_SetPeerIdPrefix(ManagerStruct *manager, const char *prefix);
// Builds and verifies the peer id (a failed check is fatal). 1.
int Manager_BuildPeerId(ManagerStruct *manager);
// 1 when the id's check byte matches its contents, else 0.
int Manager_VerifyPeerId(const uint8_t *peerId);
int Manager_GetPeerId(ManagerStruct *manager, uint8_t *peerId);
int Manager_GetMacAddress(ManagerStruct *manager, uint8_t *address);
int Manager_GetRandom(ManagerStruct *manager, RandomStruct **random);
// The adapter address (first of the first ten adapters that is not all zero) and the
// unique id, its CRC-32. 1.
int Manager_MakeUniqueId(ManagerStruct *manager);
