// hmac.h — HMAC (RFC 2104, 64-byte blocks) over MD5 or SHA-1, for the {HMACMD5:}
// and {HMACSHA1:} expansions. Calling order: Create, SetHash, SetKey (one or more),
// Update (zero or more), Final, GetHex, Destroy. An object belongs to one thread at
// a time.
#pragma once

#include <cstdint>

// The bound hash's operations are stored in one function-pointer type and called
// through a small table made for the hash's own object type, which restores each
// pointer's real type before the call (see HMAC_SetHash below).
using HMACFunction = void (*)();

struct HMACCalls {
    int (*create)(HMACFunction function, void **hash);
    int (*destroy)(HMACFunction function, void **hash);
    int (*init)(HMACFunction function, void *hash);
    int (*update)(HMACFunction function, void *hash, const void *data, uint32_t length);
    int (*final)(HMACFunction function, void *hash);
    int (*getDigest)(HMACFunction function, void *hash, void *out, int32_t size);
    int (*getHex)(HMACFunction function, void *hash, int mode, char *out, int32_t size);
};

struct HMACStruct {
    const char *tag;
    uint8_t keyBlock[64];  // key bytes, later the key XOR the inner or outer pad
    int32_t keyLength;     // key bytes given so far; -1 once the inner pad is applied
    uint32_t digestSize;   // output size of the bound hash (16 MD5, 20 SHA-1)
    void *hash;            // the bound hash's object, owned here; NULL when none is bound
    HMACFunction create;   // the bound hash's seven operations
    HMACFunction destroy;
    HMACFunction init;
    HMACFunction update;
    HMACFunction final;
    HMACFunction getDigest;
    HMACFunction getHex;
    const HMACCalls *calls; // callers for the bound hash's object type
};

// Allocates a zeroed, tagged object with no hash bound. 1.
int HMAC_Create(HMACStruct **handle);
// Destroys the bound hash, wipes the key and frees the object; *handle = NULL. 1.
int HMAC_Destroy(HMACStruct **handle);
// Destroys the bound hash object, if there is one.
void HMAC_FreeHash(HMACStruct *hmac);
// Appends key bytes (key must not be NULL). 0 when no hash is bound or the message
// has begun (the key is then unchanged); else 1.
int HMAC_SetKey(HMACStruct *hmac, const void *key, uint32_t length);
// Adds message bytes (the first call applies the inner pad). 0 when no hash is bound.
int HMAC_Update(HMACStruct *hmac, const void *data, uint32_t length);
// Finishes: afterwards the bound hash object holds the HMAC value. 0 when no hash is
// bound. Without any HMAC_Update this is the HMAC of the empty message.
int HMAC_Final(HMACStruct *hmac);
// The HMAC value in lower-case hex through the bound hash's get-hex (mode 0); out
// must hold 4096 bytes. 0 when no hash is bound or before HMAC_Final.
int HMAC_GetHex(HMACStruct *hmac, char *out);

// Type-erased form of HMAC_SetHash; every function must be non-NULL (fatal) and
// digestSize 1..64 (fatal).
int HMAC_SetHashErased(HMACStruct *hmac, const HMACCalls *calls, HMACFunction create, uint32_t digestSize,
                       HMACFunction destroy, HMACFunction init, HMACFunction update, HMACFunction final,
                       HMACFunction getDigest, HMACFunction getHex);

template <typename T>
struct HMACCallsFor {
    static int Create(HMACFunction f, void **hash)
    {
        T *typed = static_cast<T *>(*hash);
        const int result = reinterpret_cast<int (*)(T **)>(f)(&typed);
        *hash = typed;
        return result;
    }
    static int Destroy(HMACFunction f, void **hash)
    {
        T *typed = static_cast<T *>(*hash);
        const int result = reinterpret_cast<int (*)(T **)>(f)(&typed);
        *hash = typed;
        return result;
    }
    static int Init(HMACFunction f, void *hash) { return reinterpret_cast<int (*)(T *)>(f)(static_cast<T *>(hash)); }
    static int Update(HMACFunction f, void *hash, const void *data, uint32_t length)
    {
        return reinterpret_cast<int (*)(T *, const void *, uint32_t)>(f)(static_cast<T *>(hash), data, length);
    }
    static int Final(HMACFunction f, void *hash) { return reinterpret_cast<int (*)(T *)>(f)(static_cast<T *>(hash)); }
    static int GetDigest(HMACFunction f, void *hash, void *out, int32_t size)
    {
        return reinterpret_cast<int (*)(T *, void *, int32_t)>(f)(static_cast<T *>(hash), out, size);
    }
    static int GetHex(HMACFunction f, void *hash, int mode, char *out, int32_t size)
    {
        return reinterpret_cast<int (*)(T *, int, char *, int32_t)>(f)(static_cast<T *>(hash), mode, out, size);
    }
    static constexpr HMACCalls table = {Create, Destroy, Init, Update, Final, GetDigest, GetHex};
};

// Binds the hash whose seven operations are given (MD5_Create, 16, MD5_Destroy,
// MD5_Init, MD5_Update, MD5_Final, MD5_GetDigest, MD5_GetHex, or the SHA-1 ones):
// destroys a previously bound hash object, then creates the new one. 1.
template <typename T>
int HMAC_SetHash(HMACStruct *hmac, int (*create)(T **), uint32_t digestSize, int (*destroy)(T **),
                 int (*init)(T *), int (*update)(T *, const void *, uint32_t), int (*final)(T *),
                 int (*getDigest)(T *, void *, int32_t), int (*getHex)(T *, int, char *, int32_t))
{
    return HMAC_SetHashErased(hmac, &HMACCallsFor<T>::table, reinterpret_cast<HMACFunction>(create), digestSize,
                              reinterpret_cast<HMACFunction>(destroy), reinterpret_cast<HMACFunction>(init),
                              reinterpret_cast<HMACFunction>(update), reinterpret_cast<HMACFunction>(final),
                              reinterpret_cast<HMACFunction>(getDigest), reinterpret_cast<HMACFunction>(getHex));
}
