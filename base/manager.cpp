// manager.cpp — the engine manager's services (manager.h).
#include "base/manager.h"

#include <cstring>

#include "base/bigint.h"
#include "base/cache.h"
#include "base/kickstrt.h"
#include "base/storage.h"
#include "platform/net.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/random.h"
#include "runtime/thread.h"
#include "runtime/winfw.h"

static const char OzulModulePath[] = ".\\base\\manager";

const char ManagerTag[] = "ManagerStruct:.\\base\\manager";

static void Manager_IdentityInit(ManagerIdentity *identity);
static void Manager_IdentityCleanup(ManagerIdentity *identity);

int Manager_Create(ManagerStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *manager = static_cast<ManagerStruct *>(Memory_Alloc(sizeof(ManagerStruct), OZUL_HERE));
    manager->tag = ManagerTag;
    KickStart_Create(&manager->kickStart);
    Storage_Create(&manager->storage);
    CacheManager_Create(&manager->cacheManager);
    Manager_IdentityInit(&manager->identity);
    Manager_MakeUniqueId(manager);
    Manager_SetPeerIdPrefix(manager, "-ZC0082-");
    *handle = manager;
    return 1;
}

int Manager_Destroy(ManagerStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    ManagerStruct *manager = *handle;
    OZUL_CHECK_OBJECT(manager, ManagerTag);
    Manager_IdentityCleanup(&manager->identity);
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

// ---- Identity: key pool and peer id -------------------------------------------

// The 768-bit prime the stream-encryption exchange publishes (generator 2).
static const char ManagerPrime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B"
    "302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";
static const char ManagerBuildTag[] = "Z10";

static void Manager_IdentityInit(ManagerIdentity *identity)
{
    for (ManagerKeySlot &slot : identity->slots) {
        BigInt_Create(&slot.prime);
        BigInt_Create(&slot.privateKey);
        BigInt_Create(&slot.publicKey);
    }
    BigInt_Create(&identity->generator);
    BigInt_SetWord(identity->generator, 2);
    Random_Create(&identity->random);
    uint32_t seed = 0;
    if (!Random_SecureBytes(&seed, sizeof seed))
        seed = static_cast<uint32_t>(Time_GetTickMs());
    Random_Seed(identity->random, seed);
}

static void Manager_IdentityCleanup(ManagerIdentity *identity)
{
    for (ManagerKeySlot &slot : identity->slots) {
        BigInt_Destroy(&slot.prime);
        BigInt_Destroy(&slot.privateKey);
        BigInt_Destroy(&slot.publicKey);
    }
    BigInt_Destroy(&identity->generator);
    Random_Destroy(&identity->random);
}

static void Manager_RenewSlot(ManagerIdentity *identity, ManagerKeySlot *slot, double now, uint32_t r)
{
    BigInt_FromHex(slot->prime, ManagerPrime);
    // A secret: from the operating system's source, never from the seeded generator.
    uint8_t secret[20];
    Random_SecureBytes(secret, sizeof secret);
    BigInt_FromBytes(slot->privateKey, secret, sizeof secret);
    std::memset(secret, 0, sizeof secret);
    BigInt_ModExp(slot->publicKey, identity->generator, slot->privateKey, slot->prime);
    int32_t bytes = BigInt_NumBytes(slot->publicKey);
    if (bytes > 96)
        OZUL_FATAL("Key generated too large (%d)\n", bytes);
    slot->expiry = now + (4 + (r % 4)) * 60000.0;
}

int Manager_RefreshKeys(ManagerStruct *manager, BigIntStruct *privateKey, BigIntStruct *publicKey,
                        BigIntStruct *prime)
{
    OZUL_CHECK_OBJECT(manager, ManagerTag);
    OZUL_CHECK_POINTER(privateKey);
    OZUL_CHECK_POINTER(publicKey);
    OZUL_CHECK_POINTER(prime);
    ManagerIdentity *identity = &manager->identity;
    double now = Time_GetSeconds();
    ManagerKeySlot *used = nullptr;
    for (ManagerKeySlot &slot : identity->slots)
        if (slot.expiry == 0 || slot.expiry < now) {
            used = &slot;
            break;
        }
    uint32_t r = Random_Next(identity->random);
    if (used)
        Manager_RenewSlot(identity, used, now, r);
    else
        used = &identity->slots[r % 4];
    BigInt_Copy(privateKey, used->privateKey);
    BigInt_Copy(publicKey, used->publicKey);
    BigInt_Copy(prime, used->prime);
    return 1;
}

// The running sum's start, shared by builder and verifier.
static uint32_t Manager_SumStart(uint8_t k)
{
    return static_cast<uint32_t>(k) * 31u + 0x5Au;
}

int Manager_BuildPeerId(ManagerStruct *manager)
{
    OZUL_CHECK_OBJECT(manager, ManagerTag);
    ManagerIdentity *identity = &manager->identity;
    uint8_t *id = identity->peerId;
    std::memset(id, 0, 20);
    int32_t n = 0;
    while (n < 8 && identity->peerIdPrefix[n]) {
        id[n] = static_cast<uint8_t>(identity->peerIdPrefix[n]);
        n++;
    }
    int32_t at = n + 1; // id[n] stays 0
    uint8_t k = static_cast<uint8_t>(Random_Next(identity->random));
    id[at++] = k;
    uint32_t s = Manager_SumStart(k);
    uint8_t plain[7];
    for (int i = 0; i < 4; i++)
        plain[i] = static_cast<uint8_t>(identity->uniqueId >> (8 * i));
    std::memcpy(plain + 4, ManagerBuildTag, 3);
    for (uint8_t byte : plain) {
        id[at] = static_cast<uint8_t>(byte ^ (s & 0xFF) ^ k);
        s += id[at++];
    }
    while (at < 19) {
        id[at] = static_cast<uint8_t>(Random_Next(identity->random));
        s += id[at++];
    }
    id[19] = static_cast<uint8_t>(s);
    // The leading printable bytes, a blank, then all 20 bytes in hexadecimal.
    char text[80];
    int32_t shown = 0;
    while (shown < 20 && id[shown] >= 32 && id[shown] <= 126) {
        text[shown] = static_cast<char>(id[shown]);
        shown++;
    }
    text[shown] = 0;
    String_Append(sizeof text, text, " ");
    for (int32_t i = 0; i < 20; i++)
        String_AppendFormat(sizeof text, text, "%.2X", static_cast<uint32_t>(id[i]));
    Debug_Log("Torrent Agent: %s\n", text);
    if (!Manager_VerifyPeerId(id))
        OZUL_FATAL("Torrent agent corrupted!\n");
    return 1;
}

int Manager_VerifyPeerId(const uint8_t *peerId)
{
    OZUL_CHECK_POINTER(peerId);
    int32_t at = 0;
    while (at < 9 && peerId[at] != 0)
        at++;
    // The prefix ends at its 0 byte; the fields must fit before the check byte.
    if (at + 1 + 7 > 19)
        return 0;
    at++;
    uint8_t k = peerId[at++];
    uint32_t s = Manager_SumStart(k);
    uint8_t plain[7];
    for (uint8_t &byte : plain) {
        byte = static_cast<uint8_t>(peerId[at] ^ (s & 0xFF) ^ k);
        s += peerId[at++];
    }
    while (at < 19)
        s += peerId[at++];
    if (static_cast<uint8_t>(s) != peerId[19])
        return 0;
    uint32_t unique = plain[0] | (plain[1] << 8) | (plain[2] << 16) | (static_cast<uint32_t>(plain[3]) << 24);
    char tag[4] = {static_cast<char>(plain[4]), static_cast<char>(plain[5]), static_cast<char>(plain[6]), 0};
    Debug_Log("Using core (%s):%.8X\n", tag, unique);
    return 1;
}

int Manager_SetPeerIdPrefix(ManagerStruct *manager, const char *prefix)
{
    OZUL_CHECK_OBJECT(manager, ManagerTag);
    OZUL_CHECK_POINTER(prefix);
    String_Copy(manager->identity.peerIdPrefix, MANAGER_PEER_ID_PREFIX_SIZE, prefix);
    return Manager_BuildPeerId(manager);
}

int Manager_GetPeerId(ManagerStruct *manager, uint8_t *peerId)
{
    OZUL_CHECK_OBJECT(manager, ManagerTag);
    OZUL_CHECK_POINTER(peerId);
    std::memcpy(peerId, manager->identity.peerId, 20);
    return 1;
}

int Manager_GetMacAddress(ManagerStruct *manager, uint8_t *address)
{
    OZUL_CHECK_OBJECT(manager, ManagerTag);
    OZUL_CHECK_POINTER(address);
    std::memcpy(address, manager->identity.macAddress, 6);
    return 1;
}

int Manager_GetRandom(ManagerStruct *manager, RandomStruct **random)
{
    OZUL_CHECK_OBJECT(manager, ManagerTag);
    OZUL_CHECK_POINTER(random);
    *random = manager->identity.random;
    return 1;
}

int Manager_MakeUniqueId(ManagerStruct *manager)
{
    OZUL_CHECK_OBJECT(manager, ManagerTag);
    ManagerIdentity *identity = &manager->identity;
    std::memset(identity->macAddress, 0, 6);
    static const uint8_t zero[6] = {};
    for (int32_t i = 0; i < 10; i++) {
        PlatformAdapter adapter{};
        if (!PlatformNet_GetAdapter(i, &adapter))
            break;
        if (std::memcmp(adapter.mac, zero, 6) != 0) {
            std::memcpy(identity->macAddress, adapter.mac, 6);
            break;
        }
    }
    // The instance text is always empty; its CRC-32 is 0.
    identity->uniqueId = Crc32_Buffer(identity->macAddress, 6);
    Debug_Log("Unique ID: %.8X\n", identity->uniqueId);
    return 1;
}
