// rc4.cpp — RC4. No key-stream bytes are discarded here: a protocol that needs a
// discard crypts throw-away bytes itself.
static const char OzulModulePath[] = ".\\rc4";

#include "runtime/rc4.h"

#include <cstring>
#include <utility>

#include "runtime/ozul-core.h"

static const char RC4Tag[] = "RC4Struct:.\\rc4";

int RC4_Create(RC4Struct **handle)
{
    OZUL_CHECK_POINTER(handle);
    *handle = nullptr;
    auto *rc4 = static_cast<RC4Struct *>(Memory_Alloc(sizeof(RC4Struct), OZUL_HERE));
    rc4->tag = RC4Tag;
    RC4_Reset(rc4);
    *handle = rc4;
    return 1;
}

int RC4_Destroy(RC4Struct **handle)
{
    OZUL_CHECK_POINTER(handle);
    RC4Struct *rc4 = *handle;
    OZUL_CHECK_OBJECT(rc4, RC4Tag);
    *handle = nullptr;
    // The key and the permutation are secrets; they do not stay behind in freed memory.
    std::memset(rc4, 0, sizeof(*rc4));
    Memory_Free(rc4, sizeof(RC4Struct), OZUL_HERE);
    return 1;
}

int RC4_Reset(RC4Struct *rc4)
{
    OZUL_CHECK_OBJECT(rc4, RC4Tag);
    std::memset(rc4, 0, sizeof(*rc4));
    rc4->tag = RC4Tag;
    for (int k = 0; k < 256; k++)
        rc4->s[k] = static_cast<uint8_t>(k);
    return 1;
}

int RC4_SetKey(RC4Struct *rc4, const void *key, uint32_t length)
{
    OZUL_CHECK_OBJECT(rc4, RC4Tag);
    OZUL_CHECK_POINTER(key);
    if (length >= 256)
        OZUL_FATAL("Key length too long (%d > %d)\n", length, 256);
    if (length == 0) {
        Debug_Log("RC4 key is empty\n");
        return 0;
    }
    rc4->keyLength = length;
    std::memcpy(rc4->key, key, length);
    uint8_t j = 0;
    for (uint32_t k = 0, at = 0; k < 256; k++) {
        j = static_cast<uint8_t>(j + rc4->s[k] + rc4->key[at]);
        std::swap(rc4->s[k], rc4->s[j]);
        if (++at == length)
            at = 0;
    }
    return 1;
}

// The generator over a word-wide copy of the permutation: byte-wide state stalls on
// partial-register writes and, being the same type as the data, must be re-read after
// every store to it. Worth it from a few hundred bytes on; shorter runs use the state
// in place.
static void RC4_CryptWide(RC4Struct *rc4, uint8_t *bytes, uint32_t length)
{
    uint32_t s[256];
    for (int n = 0; n < 256; n++)
        s[n] = rc4->s[n];
    uint32_t i = rc4->i, j = rc4->j;
    auto next = [&]() -> uint64_t {
        i = (i + 1) & 0xFF;
        const uint32_t si = s[i];
        j = (j + si) & 0xFF;
        const uint32_t sj = s[j];
        s[i] = sj;
        s[j] = si;
        return s[(si + sj) & 0xFF];
    };
    uint32_t k = 0;
    // Eight key-stream bytes at a time, applied with one load and one store (little-
    // endian order: the first byte of the stream meets the first byte of the data).
    for (; k + 8 <= length; k += 8) {
        uint64_t stream = next();
        stream |= next() << 8;
        stream |= next() << 16;
        stream |= next() << 24;
        stream |= next() << 32;
        stream |= next() << 40;
        stream |= next() << 48;
        stream |= next() << 56;
        uint64_t word = 0;
        std::memcpy(&word, bytes + k, 8);
        word ^= stream;
        std::memcpy(bytes + k, &word, 8);
    }
    for (; k < length; k++)
        bytes[k] ^= static_cast<uint8_t>(next());
    for (int n = 0; n < 256; n++)
        rc4->s[n] = static_cast<uint8_t>(s[n]);
    rc4->i = static_cast<uint8_t>(i);
    rc4->j = static_cast<uint8_t>(j);
}

int RC4_Crypt(RC4Struct *rc4, void *buffer, uint32_t length)
{
    OZUL_CHECK_OBJECT(rc4, RC4Tag);
    OZUL_CHECK_POINTER(buffer);
    auto *bytes = static_cast<uint8_t *>(buffer);
    if (length >= 512) {
        RC4_CryptWide(rc4, bytes, length);
        return 1;
    }
    uint8_t *s = rc4->s;
    uint8_t i = rc4->i, j = rc4->j;
    for (uint32_t k = 0; k < length; k++) {
        i = static_cast<uint8_t>(i + 1);
        const uint8_t si = s[i];
        j = static_cast<uint8_t>(j + si);
        const uint8_t sj = s[j];
        s[i] = sj;
        s[j] = si;
        bytes[k] ^= s[static_cast<uint8_t>(si + sj)];
    }
    rc4->i = i;
    rc4->j = j;
    return 1;
}
