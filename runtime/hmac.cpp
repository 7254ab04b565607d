// hmac.cpp — HMAC over a bound hash. A key longer than the block is fed to the hash
// as it arrives and replaced by its digest when the inner pad is applied.
static const char OzulModulePath[] = ".\\hmac";

#include "runtime/hmac.h"

#include <cstring>
#include <initializer_list>

#include "runtime/ozul-core.h"

static const char HMACTag[] = "HMACStruct:.\\hmac";

static const int32_t HMACBlockSize = 64;

int HMAC_Create(HMACStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    *handle = nullptr;
    auto *hmac = static_cast<HMACStruct *>(Memory_Alloc(sizeof(HMACStruct), OZUL_HERE));
    hmac->tag = HMACTag;
    *handle = hmac;
    return 1;
}

void HMAC_FreeHash(HMACStruct *hmac)
{
    OZUL_CHECK_OBJECT(hmac, HMACTag);
    if (hmac->hash != nullptr)
        hmac->calls->destroy(hmac->destroy, &hmac->hash);
    hmac->hash = nullptr;
}

int HMAC_Destroy(HMACStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    HMACStruct *hmac = *handle;
    OZUL_CHECK_OBJECT(hmac, HMACTag);
    *handle = nullptr;
    HMAC_FreeHash(hmac);
    // The key block is a secret; it does not stay behind in freed memory.
    std::memset(hmac, 0, sizeof(*hmac));
    Memory_Free(hmac, sizeof(HMACStruct), OZUL_HERE);
    return 1;
}

int HMAC_SetHashErased(HMACStruct *hmac, const HMACCalls *calls, HMACFunction create, uint32_t digestSize,
                       HMACFunction destroy, HMACFunction init, HMACFunction update, HMACFunction final,
                       HMACFunction getDigest, HMACFunction getHex)
{
    OZUL_CHECK_OBJECT(hmac, HMACTag);
    OZUL_CHECK_POINTER(calls);
    for (HMACFunction f : {create, destroy, init, update, final, getDigest, getHex})
        OZUL_CHECK_POINTER(f);
    // The digest of a long key replaces the key inside the block.
    if (digestSize == 0 || digestSize > static_cast<uint32_t>(HMACBlockSize))
        OZUL_FATAL("HMAC digest size %u out of range\n", digestSize);
    HMAC_FreeHash(hmac);
    hmac->calls = calls;
    hmac->digestSize = digestSize;
    hmac->create = create;
    hmac->destroy = destroy;
    hmac->init = init;
    hmac->update = update;
    hmac->final = final;
    hmac->getDigest = getDigest;
    hmac->getHex = getHex;
    calls->create(create, &hmac->hash);
    return 1;
}

static void HMAC_HashInit(HMACStruct *hmac)
{
    hmac->calls->init(hmac->init, hmac->hash);
}

static void HMAC_HashUpdate(HMACStruct *hmac, const void *data, uint32_t length)
{
    hmac->calls->update(hmac->update, hmac->hash, data, length);
}

static void HMAC_HashFinal(HMACStruct *hmac, uint8_t *digest)
{
    hmac->calls->final(hmac->final, hmac->hash);
    hmac->calls->getDigest(hmac->getDigest, hmac->hash, digest, static_cast<int32_t>(hmac->digestSize));
}

int HMAC_SetKey(HMACStruct *hmac, const void *key, uint32_t length)
{
    OZUL_CHECK_OBJECT(hmac, HMACTag);
    OZUL_CHECK_POINTER(key);
    if (hmac->hash == nullptr || hmac->keyLength < 0)
        return 0;
    const int64_t total = static_cast<int64_t>(hmac->keyLength) + length;
    if (total <= HMACBlockSize) {
        std::memcpy(hmac->keyBlock + hmac->keyLength, key, length);
    } else {
        // Past one block the key is hashed; the bytes held so far go in first.
        if (hmac->keyLength <= HMACBlockSize) {
            HMAC_HashInit(hmac);
            HMAC_HashUpdate(hmac, hmac->keyBlock, static_cast<uint32_t>(hmac->keyLength));
        }
        HMAC_HashUpdate(hmac, key, length);
    }
    // Any length past the block means "hashed"; it is held below 2^31.
    hmac->keyLength = static_cast<int32_t>(total < INT32_MAX ? total : INT32_MAX);
    return 1;
}

static void HMAC_ApplyInnerPad(HMACStruct *hmac)
{
    if (hmac->keyLength > HMACBlockSize) {
        HMAC_HashFinal(hmac, hmac->keyBlock);
        hmac->keyLength = static_cast<int32_t>(hmac->digestSize);
    }
    std::memset(hmac->keyBlock + hmac->keyLength, 0, HMACBlockSize - hmac->keyLength);
    for (uint8_t &byte : hmac->keyBlock)
        byte ^= 0x36;
    HMAC_HashInit(hmac);
    HMAC_HashUpdate(hmac, hmac->keyBlock, HMACBlockSize);
    hmac->keyLength = -1;
}

int HMAC_Update(HMACStruct *hmac, const void *data, uint32_t length)
{
    OZUL_CHECK_OBJECT(hmac, HMACTag);
    OZUL_CHECK_POINTER(data);
    if (hmac->hash == nullptr)
        return 0;
    if (hmac->keyLength >= 0)
        HMAC_ApplyInnerPad(hmac);
    if (length > 0)
        HMAC_HashUpdate(hmac, data, length);
    return 1;
}

int HMAC_Final(HMACStruct *hmac)
{
    OZUL_CHECK_OBJECT(hmac, HMACTag);
    if (hmac->hash == nullptr)
        return 0;
    if (hmac->keyLength >= 0)
        HMAC_ApplyInnerPad(hmac);
    uint8_t inner[HMACBlockSize];
    HMAC_HashFinal(hmac, inner);
    // key ^ 0x36 ^ 0x6A == key ^ 0x5C: the inner pad becomes the outer one.
    for (uint8_t &byte : hmac->keyBlock)
        byte ^= 0x6A;
    HMAC_HashInit(hmac);
    HMAC_HashUpdate(hmac, hmac->keyBlock, HMACBlockSize);
    HMAC_HashUpdate(hmac, inner, hmac->digestSize);
    hmac->calls->final(hmac->final, hmac->hash);
    return 1;
}

int HMAC_GetHex(HMACStruct *hmac, char *out)
{
    OZUL_CHECK_OBJECT(hmac, HMACTag);
    OZUL_CHECK_POINTER(out);
    if (hmac->hash == nullptr)
        return 0;
    return hmac->calls->getHex(hmac->getHex, hmac->hash, 0, out, 4096);
}
