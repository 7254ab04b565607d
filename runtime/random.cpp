// random.cpp — the R250 generator and the secure byte source.
static const char OzulModulePath[] = ".\\random";

#include "runtime/random.h"

#include <cerrno>
#include <cstring>

#include "platform/kernel.h"
#include "runtime/ozul-core.h"

static const char RandomTag[] = "RandomStruct:.\\random";

// Below 65536, so every seeding value fits in 16 bits.
static const uint32_t RandomSeedModulus = 65071;

int Random_Create(RandomStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    *handle = nullptr;
    auto *random = static_cast<RandomStruct *>(Memory_Alloc(sizeof(RandomStruct), OZUL_HERE));
    random->tag = RandomTag;
    // Any fixed words do: every user seeds before drawing, which replaces them all.
    uint32_t word = 0x2545F491u;
    // This xorshift step never turns a nonzero word into 0, so no entry is zero.
    for (uint32_t &entry : random->table) {
        word ^= word << 13;
        word ^= word >> 17;
        word ^= word << 5;
        entry = word;
    }
    random->seedingState = 1245;
    // Random_Seed replaces the state but not the multiplier, so it must be set here.
    random->seedingMultiplier = 5221;
    *handle = random;
    return 1;
}

int Random_Destroy(RandomStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    RandomStruct *random = *handle;
    OZUL_CHECK_OBJECT(random, RandomTag);
    *handle = nullptr;
    random->tag = nullptr;
    Memory_Free(random, sizeof(RandomStruct), OZUL_HERE);
    return 1;
}

uint32_t Random_NextSeed(RandomStruct *random)
{
    OZUL_CHECK_OBJECT(random, RandomTag);
    // With a state below the modulus the product stays under 2^32 and does not wrap.
    const uint32_t x = random->seedingMultiplier * random->seedingState + 1;
    random->seedingState = x % RandomSeedModulus;
    return random->seedingState;
}

int Random_Seed(RandomStruct *random, uint32_t seed)
{
    OZUL_CHECK_OBJECT(random, RandomTag);
    random->seed = seed;
    random->index = 0;
    random->seedingState = ((seed >> 16) + (seed & 0xFFFFu)) % RandomSeedModulus;
    for (uint32_t &entry : random->table) {
        // Seed 0x00010002 starts at state 3: low is 5221 * 3 + 1 = 15664, high is 52569, and the
        // entry becomes 0xCD593D30.
        const uint32_t low = Random_NextSeed(random);
        const uint32_t high = Random_NextSeed(random);
        entry = (high << 16) + low;
    }
    return 1;
}

uint32_t Random_Next(RandomStruct *random)
{
    OZUL_CHECK_OBJECT(random, RandomTag);
    const int32_t i = random->index;
    // The partner lies 103 entries ahead, wrapping at 250: index 146 pairs with 249, index 147
    // with 0.
    const int32_t j = i < 147 ? i + 103 : i - 147;
    random->table[i] ^= random->table[j];
    random->index = i < 249 ? i + 1 : 0;
    return random->table[i];
}

int Random_SecureBytes(void *buffer, int32_t length)
{
    OZUL_CHECK_POINTER(buffer);
    // Also keeps a negative length from becoming a huge size_t.
    if (length <= 0)
        return 1;
    if (!Kernel_SecureRandom(buffer, static_cast<size_t>(length))) {
        // Saved at once, since later calls may change errno.
        const int error = errno;
        // On failure the caller gets zeros, not partly filled data, and must check the result.
        std::memset(buffer, 0, static_cast<size_t>(length));
        Debug_Log("getrandom failed (%d:%.8X)\n", error, error);
        return 0;
    }
    return 1;
}
