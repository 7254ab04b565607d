// sha1.cpp — SHA-1 after FIPS 180-1. Three block functions compute the same thing:
// portable C, a vector message schedule (AVX2, two blocks at a time, rounds in
// scalar code) and the SHA instructions. The fastest one the processor runs is
// picked once at first use; tests select each in turn.
static const char OzulModulePath[] = ".\\sha1";

#include "runtime/sha1.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define SHA1_HAVE_X86 1
#else
#define SHA1_HAVE_X86 0
#endif

static const char SHA1Tag[] = "SHA1Struct:.\\sha1";

// Processes blocks consecutive 64-byte blocks of data into state[0..4].
using SHA1BlockFunction = void (*)(uint32_t *state, const uint8_t *data, size_t blocks);

static const uint32_t SHA1K[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};

static inline uint32_t SHA1_LoadBig(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

static inline void SHA1_StoreBig(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The three round functions; the majority is written as a sum of disjoint terms so
// the two halves can be added into e independently.
#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_F3(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))

// Five rounds with the working variables renamed instead of moved.
#define SHA1_FIVE(R, F, K, t)                                                                                \
    R(a, b, c, d, e, F, K, t)                                                                                \
    R(e, a, b, c, d, F, K, (t) + 1)                                                                          \
    R(d, e, a, b, c, F, K, (t) + 2)                                                                          \
    R(c, d, e, a, b, F, K, (t) + 3)                                                                          \
    R(b, c, d, e, a, F, K, (t) + 4)

#define SHA1_TWENTY(R, F, K, t)                                                                              \
    SHA1_FIVE(R, F, K, t)                                                                                    \
    SHA1_FIVE(R, F, K, (t) + 5)                                                                              \
    SHA1_FIVE(R, F, K, (t) + 10)                                                                             \
    SHA1_FIVE(R, F, K, (t) + 15)

#define SHA1_EIGHTY(R)                                                                                       \
    SHA1_TWENTY(R, SHA1_F1, SHA1K[0], 0)                                                                     \
    SHA1_TWENTY(R, SHA1_F2, SHA1K[1], 20)                                                                    \
    SHA1_TWENTY(R, SHA1_F3, SHA1K[2], 40)                                                                    \
    SHA1_TWENTY(R, SHA1_F2, SHA1K[3], 60)

// ---- Portable path ----------------------------------------------------------
// The schedule lives in a ring of 16 words; t is a constant in every expansion, so
// the first 16 rounds load and the rest expand without a branch.
#define SHA1_WORD(t)                                                                                         \
    ((t) < 16 ? (w[(t)&15] = SHA1_LoadBig(data + 4 * ((t)&15)))                                              \
              : (w[(t)&15] = std::rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^          \
                                           w[(t)&15],                                                        \
                                       1)))

#define SHA1_ROUND_PORTABLE(a, b, c, d, e, F, K, t)                                                          \
    e += std::rotl(a, 5) + F(b, c, d) + (K) + SHA1_WORD(t);                                                  \
    b = std::rotl(b, 30);

static void SHA1_BlocksPortable(uint32_t *state, const uint8_t *data, size_t blocks)
{
    uint32_t w[16];
    for (; blocks > 0; blocks--, data += 64) {
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        SHA1_EIGHTY(SHA1_ROUND_PORTABLE)
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

// A round over a schedule with K already added (wk[t] = W[t] + K), as the vector
// path prepares it: groups of four words, eight words apart.
#define SHA1_ROUND_SCHEDULED(a, b, c, d, e, F, K, t)                                                         \
    e += std::rotl(a, 5) + F(b, c, d) + wk[((t) >> 2) * 8 + ((t)&3)];                                        \
    b = std::rotl(b, 30);

#if SHA1_HAVE_X86
// ---- Vector message schedule (AVX2) ----------------------------------------
// Two blocks at once, one per 128-bit lane, four words per step. Words 16..31
// follow the defining recurrence, with the fourth word of each step corrected for
// its dependence on the first; from word 32 on, the equivalent recurrence
// W[t] = rol2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]) has no dependence inside a step.
// wk receives, per group of four words, block one's four then block two's four.
// The schedule of the next two blocks is computed a step at a time between the
// rounds of the current two, so that the vector work hides under the scalar rounds.
#define SHA1_VECTOR_TARGET __attribute__((target("avx2,bmi,bmi2"), always_inline)) static inline

struct SHA1VectorSchedule {
    const uint8_t *one, *two; // the two blocks being scheduled
    uint32_t *wk;             // their W + K, 160 words
    __m256i w[20];            // W, four words per lane per entry
};

SHA1_VECTOR_TARGET __m256i SHA1_Rol256(__m256i x, int n)
{
    return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

template <int I>
SHA1_VECTOR_TARGET void SHA1_ScheduleStep(SHA1VectorSchedule &s)
{
    __m256i *w = s.w;
    if constexpr (I < 4) {
        const __m256i swap = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15,
                                             8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.one + 16 * I));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.two + 16 * I));
        w[I] = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), swap);
    } else if constexpr (I < 8) {
        const __m256i x =
            _mm256_xor_si256(_mm256_xor_si256(w[I - 4], _mm256_alignr_epi8(w[I - 3], w[I - 4], 8)),
                             _mm256_xor_si256(w[I - 2], _mm256_srli_si256(w[I - 1], 4)));
        const __m256i r = SHA1_Rol256(x, 1);
        w[I] = _mm256_xor_si256(r, SHA1_Rol256(_mm256_slli_si256(r, 12), 1));
    } else {
        const __m256i x = _mm256_xor_si256(_mm256_xor_si256(_mm256_alignr_epi8(w[I - 1], w[I - 2], 8), w[I - 4]),
                                           _mm256_xor_si256(w[I - 7], w[I - 8]));
        w[I] = SHA1_Rol256(x, 2);
    }
    const __m256i k = _mm256_set1_epi32(static_cast<int>(SHA1K[I / 5]));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(s.wk + 8 * I), _mm256_add_epi32(w[I], k));
}

template <int... I>
SHA1_VECTOR_TARGET void SHA1_ScheduleSteps(SHA1VectorSchedule &s, std::integer_sequence<int, I...>)
{
    (SHA1_ScheduleStep<I>(s), ...);
}

template <int First, int... I>
constexpr std::integer_sequence<int, (First + I)...> SHA1_Shift(std::integer_sequence<int, I...>)
{
    return {};
}

// Steps First .. First + Count - 1 (Count may be 0).
template <int First, int Count>
constexpr auto SHA1_StepRange()
{
    return SHA1_Shift<First>(std::make_integer_sequence<int, Count>());
}

// The next pair's schedule steps that follow each group of ten rounds: the first
// block of a pair takes steps 0..9 (the four loads at once), the second 10..19.
constexpr int SHA1StepFirst[2][8] = {{0, 4, 5, 6, 7, 8, 9, 10}, {10, 11, 12, 13, 14, 15, 16, 18}};
constexpr int SHA1StepCount[2][8] = {{4, 1, 1, 1, 1, 1, 1, 0}, {1, 1, 1, 1, 1, 1, 2, 2}};

#define SHA1_TEN_STEPS(F, group)                                                                              \
    SHA1_FIVE(SHA1_ROUND_SCHEDULED, F, 0, 10 * (group))                                                      \
    SHA1_FIVE(SHA1_ROUND_SCHEDULED, F, 0, 10 * (group) + 5)                                                  \
    SHA1_ScheduleSteps(next, SHA1_StepRange<SHA1StepFirst[Half][group], SHA1StepCount[Half][group]>());

// 80 rounds of one block (Half 0 or 1 of the current pair) from wk, with the next
// pair's schedule steps spread over them.
template <int Half>
SHA1_VECTOR_TARGET void SHA1_RoundsWithSchedule(uint32_t *state, const uint32_t *wk, SHA1VectorSchedule &next)
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    SHA1_TEN_STEPS(SHA1_F1, 0)
    SHA1_TEN_STEPS(SHA1_F1, 1)
    SHA1_TEN_STEPS(SHA1_F2, 2)
    SHA1_TEN_STEPS(SHA1_F2, 3)
    SHA1_TEN_STEPS(SHA1_F3, 4)
    SHA1_TEN_STEPS(SHA1_F3, 5)
    SHA1_TEN_STEPS(SHA1_F2, 6)
    SHA1_TEN_STEPS(SHA1_F2, 7)
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

__attribute__((target("avx2,bmi,bmi2"))) static void SHA1_BlocksVector(uint32_t *state, const uint8_t *data,
                                                                        size_t blocks)
{
    alignas(32) uint32_t wk[2][160];
    SHA1VectorSchedule next;
    // A lone block is scheduled beside itself, and past the last pair the next
    // schedule is a throw-away copy of the current one: its results go unused.
    next.one = data;
    next.two = blocks > 1 ? data + 64 : data;
    next.wk = wk[0];
    SHA1_ScheduleSteps(next, std::make_integer_sequence<int, 20>());
    for (int current = 0;; current ^= 1) {
        const uint32_t *now = wk[current];
        next.one = blocks > 2 ? data + 128 : data;
        next.two = blocks > 3 ? data + 192 : next.one;
        next.wk = wk[current ^ 1];
        SHA1_RoundsWithSchedule<0>(state, now, next);
        if (blocks == 1)
            break;
        SHA1_RoundsWithSchedule<1>(state, now + 4, next);
        if (blocks == 2)
            break;
        data += 128;
        blocks -= 2;
    }
}

// ---- SHA instructions ------------------------------------------------------
// Four rounds per instruction; the state is kept as ABCD in one register (A in the
// top lane) and E in the top lane of another.
#define SHA1_NI_GROUPS(first, last, function)                                                                \
    _Pragma("GCC unroll 5") for (int i = (first); i < (last); i++)                                           \
    {                                                                                                        \
        if (i >= 4)                                                                                          \
            m[i & 3] = _mm_sha1msg2_epu32(                                                                   \
                _mm_xor_si128(_mm_sha1msg1_epu32(m[i & 3], m[(i + 1) & 3]), m[(i + 2) & 3]), m[(i + 3) & 3]);  \
        __m128i e = i == 0 ? _mm_add_epi32(e0, m[0]) : _mm_sha1nexte_epu32(previous, m[i & 3]);              \
        previous = abcd;                                                                                     \
        abcd = _mm_sha1rnds4_epu32(abcd, e, function);                                                       \
    }

__attribute__((target("sha,sse4.1,ssse3"))) static void SHA1_BlocksShaNi(uint32_t *state, const uint8_t *data,
                                                                         size_t blocks)
{
    const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; blocks > 0; blocks--, data += 64) {
        const __m128i abcdSaved = abcd, e0Saved = e0;
        __m128i m[4];
        for (int i = 0; i < 4; i++)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)), reverse);
        __m128i previous = abcd;
        SHA1_NI_GROUPS(0, 5, 0)
        SHA1_NI_GROUPS(5, 10, 1)
        SHA1_NI_GROUPS(10, 15, 2)
        SHA1_NI_GROUPS(15, 20, 3)
        e0 = _mm_sha1nexte_epu32(previous, e0Saved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

static int SHA1_CpuHas(SHA1Path path)
{
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return 0;
    const int osxsave = (c >> 27) & 1, ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return 0;
    if (path == SHA1_PATH_SHANI)
        return ssse3 && sse41 && ((b >> 29) & 1);
    // AVX2 also needs the operating system to save the upper register halves.
    if (!osxsave || !((b >> 5) & 1))
        return 0;
    unsigned int xcr0Low = 0, xcr0High = 0;
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    return (xcr0Low & 6) == 6;
}
#else
static int SHA1_CpuHas(SHA1Path) { return 0; }
#endif

// ---- Path selection ----------------------------------------------------------
static std::atomic<SHA1BlockFunction> SHA1Blocks{nullptr};
static std::atomic<int> SHA1CurrentPath{SHA1_PATH_PORTABLE};

int SHA1_PathSupported(SHA1Path path)
{
    if (path == SHA1_PATH_AUTO || path == SHA1_PATH_PORTABLE)
        return 1;
    return SHA1_CpuHas(path);
}

static SHA1BlockFunction SHA1_FunctionFor(SHA1Path path)
{
#if SHA1_HAVE_X86
    if (path == SHA1_PATH_SHANI)
        return SHA1_BlocksShaNi;
    if (path == SHA1_PATH_VECTOR)
        return SHA1_BlocksVector;
#endif
    return SHA1_BlocksPortable;
}

static const uint32_t SHA1Initial[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

// A faster path must agree with the portable code on a fixed message before it is
// used: a processor or compiler fault there would silently fail every piece check.
// Five blocks cover the vector path's pairs and its lone last block.
static int SHA1_PathAgrees(SHA1Path path)
{
    if (path == SHA1_PATH_PORTABLE)
        return 1;
    uint8_t message[5 * 64];
    for (size_t i = 0; i < sizeof(message); i++)
        message[i] = static_cast<uint8_t>(i * 37 + 11);
    uint32_t expected[5], got[5];
    std::memcpy(expected, SHA1Initial, sizeof(expected));
    std::memcpy(got, SHA1Initial, sizeof(got));
    SHA1_BlocksPortable(expected, message, 5);
    SHA1_FunctionFor(path)(got, message, 5);
    if (std::memcmp(expected, got, sizeof(got)) == 0)
        return 1;
    Debug_Log("SHA1 block path %d disagrees with the portable code; not used\n", static_cast<int>(path));
    return 0;
}

static SHA1Path SHA1_BestPath()
{
    for (SHA1Path path : {SHA1_PATH_SHANI, SHA1_PATH_VECTOR})
        if (SHA1_CpuHas(path) && SHA1_PathAgrees(path))
            return path;
    return SHA1_PATH_PORTABLE;
}

int SHA1_SelectPath(SHA1Path path)
{
    if (!SHA1_PathSupported(path))
        return 0;
    if (path == SHA1_PATH_AUTO)
        path = SHA1_BestPath();
    else if (!SHA1_PathAgrees(path))
        return 0;
    SHA1CurrentPath.store(path, std::memory_order_relaxed);
    SHA1Blocks.store(SHA1_FunctionFor(path), std::memory_order_release);
    return 1;
}

SHA1Path SHA1_GetPath()
{
    if (SHA1Blocks.load(std::memory_order_acquire) == nullptr)
        SHA1_SelectPath(SHA1_PATH_AUTO);
    return static_cast<SHA1Path>(SHA1CurrentPath.load(std::memory_order_relaxed));
}

static void SHA1_RunBlocks(uint32_t *state, const uint8_t *data, size_t blocks)
{
    SHA1BlockFunction blocksFunction = SHA1Blocks.load(std::memory_order_acquire);
    if (blocksFunction == nullptr) {
        SHA1_SelectPath(SHA1_PATH_AUTO);
        blocksFunction = SHA1Blocks.load(std::memory_order_acquire);
    }
    blocksFunction(state, data, blocks);
}

// ---- Objects -------------------------------------------------------------------
int SHA1_Create(SHA1Struct **handle)
{
    OZUL_CHECK_POINTER(handle);
    *handle = nullptr;
    auto *sha1 = static_cast<SHA1Struct *>(Memory_Alloc(sizeof(SHA1Struct), OZUL_HERE));
    sha1->tag = SHA1Tag;
    SHA1_Init(sha1);
    *handle = sha1;
    return 1;
}

int SHA1_Destroy(SHA1Struct **handle)
{
    OZUL_CHECK_POINTER(handle);
    SHA1Struct *sha1 = *handle;
    OZUL_CHECK_OBJECT(sha1, SHA1Tag);
    *handle = nullptr;
    sha1->tag = nullptr;
    Memory_Free(sha1, sizeof(SHA1Struct), OZUL_HERE);
    return 1;
}

int SHA1_Init(SHA1Struct *sha1)
{
    OZUL_CHECK_OBJECT(sha1, SHA1Tag);
    std::memset(sha1, 0, sizeof(*sha1));
    sha1->tag = SHA1Tag;
    std::memcpy(sha1->state, SHA1Initial, sizeof(sha1->state));
    sha1->bigEndianWords = 1;
    return 1;
}

void SHA1_Transform(SHA1Struct *sha1, const uint8_t *block)
{
    SHA1_RunBlocks(sha1->state, block, 1);
}

// Bytes already waiting in the partial block, from the low word of the bit count.
static uint32_t SHA1_Buffered(const SHA1Struct *sha1)
{
    return (sha1->bitCount[0] >> 3) & 63;
}

static void SHA1_AddBits(SHA1Struct *sha1, uint32_t length)
{
    const uint64_t bits = (static_cast<uint64_t>(sha1->bitCount[1]) << 32 | sha1->bitCount[0]) +
                          (static_cast<uint64_t>(length) << 3);
    sha1->bitCount[0] = static_cast<uint32_t>(bits);
    sha1->bitCount[1] = static_cast<uint32_t>(bits >> 32);
}

int SHA1_Update(SHA1Struct *sha1, const void *data, uint32_t length)
{
    OZUL_CHECK_OBJECT(sha1, SHA1Tag);
    OZUL_CHECK_POINTER(data);
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint32_t buffered = SHA1_Buffered(sha1);
    SHA1_AddBits(sha1, length);
    if (buffered > 0) {
        const uint32_t take = length < 64 - buffered ? length : 64 - buffered;
        std::memcpy(sha1->block + buffered, bytes, take);
        bytes += take;
        length -= take;
        buffered += take;
        if (buffered < 64)
            return 1;
        SHA1_RunBlocks(sha1->state, sha1->block, 1);
    }
    // Whole blocks are hashed straight from the caller's memory.
    if (length >= 64) {
        SHA1_RunBlocks(sha1->state, bytes, length / 64);
        bytes += length & ~63u;
        length &= 63;
    }
    if (length > 0)
        std::memcpy(sha1->block, bytes, length);
    return 1;
}

int SHA1_Final(SHA1Struct *sha1)
{
    OZUL_CHECK_OBJECT(sha1, SHA1Tag);
    const uint32_t low = sha1->bitCount[0], high = sha1->bitCount[1];
    uint32_t buffered = SHA1_Buffered(sha1);
    sha1->block[buffered++] = 0x80;
    if (buffered > 56) {
        std::memset(sha1->block + buffered, 0, 64 - buffered);
        SHA1_RunBlocks(sha1->state, sha1->block, 1);
        buffered = 0;
    }
    std::memset(sha1->block + buffered, 0, 56 - buffered);
    SHA1_StoreBig(sha1->block + 56, high);
    SHA1_StoreBig(sha1->block + 60, low);
    SHA1_RunBlocks(sha1->state, sha1->block, 1);
    for (int i = 0; i < 5; i++)
        SHA1_StoreBig(sha1->digest + 4 * i, sha1->state[i]);
    sha1->finished = 1;
    return 1;
}

static int SHA1_CheckFinished(const SHA1Struct *sha1)
{
    if (sha1->finished)
        return 1;
    Debug_Log("SHA1 must be generated first!\n");
    return 0;
}

int SHA1_GetDigest(SHA1Struct *sha1, void *out, int32_t size)
{
    OZUL_CHECK_OBJECT(sha1, SHA1Tag);
    OZUL_CHECK_POINTER(out);
    if (!SHA1_CheckFinished(sha1) || size < 20)
        return 0;
    std::memcpy(out, sha1->digest, 20);
    return 1;
}

int SHA1_GetHex(SHA1Struct *sha1, int mode, char *out, int32_t size)
{
    OZUL_CHECK_OBJECT(sha1, SHA1Tag);
    OZUL_CHECK_POINTER(out);
    if (!SHA1_CheckFinished(sha1) || size < 60)
        return 0;
    out[0] = 0;
    for (int i = 0; i < 20; i++)
        String_AppendFormat(size, out, mode == 1 && i % 4 == 3 && i != 19 ? "%02x " : "%02x", sha1->digest[i]);
    return 1;
}
