// md5.cpp — MD5 after RFC 1321, in portable C: its 64 steps form one dependency
// chain, so the speed comes from keeping every step short.
static const char OzulModulePath[] = ".\\md5";

#include "runtime/md5.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"

static const char MD5Tag[] = "MD5Struct:.\\md5";

// Built byte by byte, so the result does not depend on the machine's byte order or the alignment
// of p: bytes 01 02 03 04 give 0x04030201.
static inline uint32_t MD5_LoadLittle(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The reverse of MD5_LoadLittle: 0x67452301 is stored as 01 23 45 67.
static inline void MD5_StoreLittle(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The four auxiliary functions in forms with the fewest dependent operations.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Takes the bits of x where z is 1 and those of y where z is 0, the same as (x & z) | (y & ~z).
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// The word and the constant are added first: they do not wait for the chain.
#define MD5_STEP(f, a, b, c, d, word, t, s)                                                                  \
    a += (word) + (t);                                                                                       \
    a += f(b, c, d);                                                                                         \
    a = std::rotl(a, s) + (b)

// Reads blocks * 64 bytes from data and carries state from one block to the next; zero blocks
// leave state as it is.
static void MD5_Blocks(uint32_t *state, const uint8_t *data, size_t blocks)
{
    uint32_t x[16];
    for (; blocks > 0; blocks--, data += 64) {
        for (int i = 0; i < 16; i++)
            x[i] = MD5_LoadLittle(data + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        // MD5_STEP changes only its first variable and expands to three statements, so it cannot
        // be the unbraced body of an if. The variables move round by one place per step, so every
        // step uses the result of the one before and the order cannot be altered.
        MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478u, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756u, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070dbu, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceeeu, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0fafu, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62au, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613u, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501u, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8u, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7afu, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1u, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7beu, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122u, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193u, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438eu, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821u, 22);

        // From here each round reads the same 16 words in another order: in this one the index
        // goes up by 5 modulo 16, starting at 1 (1, 6, 11, 0).
        MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562u, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340u, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51u, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aau, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105du, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453u, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681u, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8u, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6u, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6u, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87u, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14edu, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905u, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8u, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9u, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8au, 20);

        // The word index now goes up by 3 modulo 16, starting at 5 (5, 8, 11, 14, 1).
        MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942u, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681u, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122u, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380cu, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44u, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9u, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60u, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70u, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6u, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fau, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085u, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05u, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039u, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5u, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8u, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665u, 23);

        // The word index now goes up by 7 modulo 16, starting at 0 (0, 7, 14, 5).
        MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244u, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97u, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7u, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039u, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3u, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92u, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47du, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1u, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4fu, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0u, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314u, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1u, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82u, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235u, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bbu, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391u, 21);
        // The state from before the block is added back in, wrapping modulo 2^32; the sums are
        // what the next block starts from.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
    }
}

int MD5_Create(MD5Struct **handle)
{
    OZUL_CHECK_POINTER(handle);
    *handle = nullptr;
    auto *md5 = static_cast<MD5Struct *>(Memory_Alloc(sizeof(MD5Struct), OZUL_HERE));
    // Set before MD5_Init, which checks the tag.
    md5->tag = MD5Tag;
    MD5_Init(md5);
    *handle = md5;
    return 1;
}

int MD5_Destroy(MD5Struct **handle)
{
    OZUL_CHECK_POINTER(handle);
    MD5Struct *md5 = *handle;
    OZUL_CHECK_OBJECT(md5, MD5Tag);
    *handle = nullptr;
    md5->tag = nullptr;
    Memory_Free(md5, sizeof(MD5Struct), OZUL_HERE);
    return 1;
}

// Also starts the next message on a used object: count, partial block and finished flag are all
// cleared.
int MD5_Init(MD5Struct *md5)
{
    OZUL_CHECK_OBJECT(md5, MD5Tag);
    std::memset(md5, 0, sizeof(*md5));
    md5->tag = MD5Tag;
    md5->state[0] = 0x67452301u;
    md5->state[1] = 0xEFCDAB89u;
    md5->state[2] = 0x98BADCFEu;
    md5->state[3] = 0x10325476u;
    return 1;
}

// Works on the state alone, without a tag check: the block is not added to bitCount, so the length
// that MD5_Final appends leaves it out.
void MD5_Transform(MD5Struct *md5, const uint8_t *block)
{
    MD5_Blocks(md5->state, block, 1);
}

// Bytes already waiting in the partial block, from the low word of the bit count.
static uint32_t MD5_Buffered(const MD5Struct *md5)
{
    // After 100 bytes the count is 800 bits, and (800 >> 3) & 63 is 36. The high word is not
    // needed, because 2^32 bits are a whole number of blocks.
    return (md5->bitCount[0] >> 3) & 63;
}

static void MD5_AddBits(MD5Struct *md5, uint32_t length)
{
    // Widened before the shift: 0x20000000 bytes are 2^32 bits, which gives low word 0 and high
    // word 1, where a 32-bit shift would lose the carry.
    const uint64_t bits = (static_cast<uint64_t>(md5->bitCount[1]) << 32 | md5->bitCount[0]) +
                          (static_cast<uint64_t>(length) << 3);
    md5->bitCount[0] = static_cast<uint32_t>(bits);
    md5->bitCount[1] = static_cast<uint32_t>(bits >> 32);
}

// With 10 bytes waiting, 150 new ones split up as 54 to fill the block, 64 hashed in place and 32
// kept for the next call.
int MD5_Update(MD5Struct *md5, const void *data, uint32_t length)
{
    OZUL_CHECK_OBJECT(md5, MD5Tag);
    OZUL_CHECK_POINTER(data);
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint32_t buffered = MD5_Buffered(md5);
    MD5_AddBits(md5, length);
    if (buffered > 0) {
        const uint32_t take = length < 64 - buffered ? length : 64 - buffered;
        std::memcpy(md5->block + buffered, bytes, take);
        bytes += take;
        length -= take;
        buffered += take;
        if (buffered < 64)
            return 1;
        MD5_Blocks(md5->state, md5->block, 1);
    }
    // Whole blocks are hashed straight from the caller's memory.
    if (length >= 64) {
        MD5_Blocks(md5->state, bytes, length / 64);
        bytes += length & ~63u;
        length &= 63;
    }
    // The partial block is empty at this point, either from the start or because it has just been
    // hashed, so the rest goes to offset 0.
    if (length > 0)
        std::memcpy(md5->block, bytes, length);
    return 1;
}

// Pads and hashes without touching bitCount, but changes state and block, so MD5_Init is needed
// before the object takes another message.
int MD5_Final(MD5Struct *md5)
{
    OZUL_CHECK_OBJECT(md5, MD5Tag);
    const uint32_t low = md5->bitCount[0], high = md5->bitCount[1];
    uint32_t buffered = MD5_Buffered(md5);
    md5->block[buffered++] = 0x80;
    // The length needs the last 8 bytes. With 55 bytes waiting, the 0x80 makes 56 and all fits in
    // one block; with 56 it makes 57, so this block is filled with zeros and hashed, and the
    // length goes into another.
    if (buffered > 56) {
        std::memset(md5->block + buffered, 0, 64 - buffered);
        MD5_Blocks(md5->state, md5->block, 1);
        buffered = 0;
    }
    std::memset(md5->block + buffered, 0, 56 - buffered);
    MD5_StoreLittle(md5->block + 56, low);
    MD5_StoreLittle(md5->block + 60, high);
    MD5_Blocks(md5->state, md5->block, 1);
    for (int i = 0; i < 4; i++)
        MD5_StoreLittle(md5->digest + 4 * i, md5->state[i]);
    md5->finished = 1;
    return 1;
}

// An early request is logged and refused, not fatal; once finished is set, the digest can be read
// repeatedly until MD5_Init clears it.
static int MD5_CheckFinished(const MD5Struct *md5)
{
    if (md5->finished)
        return 1;
    Debug_Log("MD5 must be generated first!\n");
    return 0;
}

int MD5_GetDigest(MD5Struct *md5, void *out, int32_t size)
{
    OZUL_CHECK_OBJECT(md5, MD5Tag);
    OZUL_CHECK_POINTER(out);
    if (!MD5_CheckFinished(md5) || size < 16)
        return 0;
    std::memcpy(out, md5->digest, 16);
    return 1;
}

int MD5_GetHex(MD5Struct *md5, int mode, char *out, int32_t size)
{
    OZUL_CHECK_OBJECT(md5, MD5Tag);
    OZUL_CHECK_POINTER(out);
    // The limit is above the need: 32 digits and a terminator take 33 bytes, and the three spaces
    // of mode 1 make it 36.
    if (!MD5_CheckFinished(md5) || size < 60)
        return 0;
    out[0] = 0;
    // Mode 1 puts a space after the 4th, 8th and 12th byte, giving four groups of eight digits.
    for (int i = 0; i < 16; i++)
        String_AppendFormat(size, out, mode == 1 && i % 4 == 3 && i != 15 ? "%.2x " : "%.2x", md5->digest[i]);
    return 1;
}
