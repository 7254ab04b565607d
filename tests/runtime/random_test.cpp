// The R250 generator's seeding and stepping rules, and the secure byte source.
#include "runtime/random.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "platform/kernel.h"
#include "support/log_capture.h"

namespace {

// Owns one generator for the length of a scope: construction creates and seeds it, Draw steps it,
// and the destructor releases it even when an assertion leaves the test early. The sequence tests
// compare draws between such objects or read table, index and seed directly. The secure byte tests
// need no generator and call Random_SecureBytes on plain buffers, first with the real system
// source and then with replacements.
struct Generator {
    RandomStruct *random = nullptr;
    explicit Generator(uint32_t seed)
    {
        Random_Create(&random);
        Random_Seed(random, seed);
    }
    ~Generator() { Random_Destroy(&random); }
    std::vector<uint32_t> Draw(int count)
    {
        std::vector<uint32_t> values;
        for (int i = 0; i < count; i++)
            values.push_back(Random_Next(random));
        return values;
    }
};

TEST(Random, SeedsWithEqualHalfSumsGiveOneSequence)
{
    // The upper and lower 16 bits are added: 1 + 2 and 2 + 1 both give 3. Seed 4 has the sum 4 and
    // must differ from seed 3.
    Generator a(1u << 16 | 2), b(2u << 16 | 1);
    EXPECT_EQ(a.random->table[0], b.random->table[0]);
    // 600 draws go through the 250-word table more than twice, so words changed by stepping are
    // compared too.
    EXPECT_EQ(a.Draw(600), b.Draw(600));
    Generator c(3);
    EXPECT_NE(Generator(4).Draw(10), c.Draw(10));
}

TEST(Random, SeedZeroStartsTheSeedingAtZero)
{
    Generator g(0);
    // The halves are 1 (low) and 5222 (high), which fits a start at 0 stepped by times 5221 plus
    // 1: 0, 1, 5222.
    EXPECT_EQ((5222u << 16) + 1, g.random->table[0]);
    EXPECT_EQ(0u, g.random->seed);
    EXPECT_EQ(0, g.random->index);
    Generator h(0);
    EXPECT_EQ(g.Draw(300), h.Draw(300));
}

TEST(Random, EachValueIsTheWordXorTheOne103Ahead)
{
    Generator g(0xDEADBEEF);
    uint32_t table[250];
    // Rounds two and three work on words that earlier draws have already visited, and cross the
    // index wrap from 249 to 0.
    for (int round = 0; round < 3; round++)
        for (int i = 0; i < 250; i++) {
            // Copied before each draw, so the expected value comes from the table as the draw
            // finds it.
            std::memcpy(table, g.random->table, sizeof(table));
            // The partner index wraps: for i = 200 it is 303 % 250 = 53.
            const uint32_t expected = table[i] ^ table[(i + 103) % 250];
            ASSERT_EQ(expected, Random_Next(g.random)) << round << " " << i;
            ASSERT_EQ(i == 249 ? 0 : i + 1, g.random->index);
        }
}

TEST(Random, SeedingStateStaysBelowItsModulus)
{
    RandomStruct *random = nullptr;
    Random_Create(&random);
    EXPECT_EQ(1245u, random->seedingState);
    EXPECT_EQ(5221u, random->seedingMultiplier);
    // The seeds include the last value below the modulus, the modulus itself and the largest
    // 32-bit value. The seed field keeps the number as given, while the stepped state stays below
    // 65071.
    for (uint32_t seed : {0u, 1u, 65070u, 65071u, 0xFFFFFFFFu}) {
        Random_Seed(random, seed);
        EXPECT_EQ(seed, random->seed);
        for (int i = 0; i < 1000; i++)
            ASSERT_LT(Random_NextSeed(random), 65071u);
    }
    Random_Destroy(&random);
    EXPECT_EQ(nullptr, random);
}

TEST(Random, SecureBytesDifferEachTime)
{
    std::vector<uint8_t> a(64, 0), b(64, 0);
    ASSERT_EQ(1, Random_SecureBytes(a.data(), 64));
    ASSERT_EQ(1, Random_SecureBytes(b.data(), 64));
    EXPECT_NE(a, b);
    EXPECT_NE(std::vector<uint8_t>(64, 0), a);
    // Large requests are filled whole, and nothing lands past them.
    std::vector<uint8_t> large(1 << 20 | 3, 0);
    // The buffer has 1048579 bytes and the request covers all but the last, which acts as a guard.
    large.back() = 0xEE;
    ASSERT_EQ(1, Random_SecureBytes(large.data(), static_cast<int32_t>(large.size() - 1)));
    EXPECT_EQ(0xEE, large.back());
    std::set<uint8_t> seen(large.begin(), large.end() - 1);
    // Over a million random bytes give each value about 4096 times, so a missing one means the
    // data is not random.
    EXPECT_EQ(256u, seen.size());
    EXPECT_EQ(1, Random_SecureBytes(a.data(), 0));
}

// The system source through the platform's seam: a signal's interruption is asked
// again, a short answer topped up, a failure reported with nothing half-filled.
int interruptions = 0;
// Fails with EINTR while the counter is positive, then passes on to the real call for at most 7
// bytes, so 64 bytes take at least ten successful calls.
ssize_t Interrupted(void *buffer, size_t n, unsigned int flags)
{
    if (interruptions-- > 0) {
        errno = EINTR;
        return -1;
    }
    return PlatformTest_SystemCall<ssize_t(void *, size_t, unsigned int)>("getrandom")(buffer, n < 7 ? n : 7, flags);
}
// Writes a byte before failing, so a caller that leaves partial output behind is noticed.
ssize_t Broken(void *buffer, size_t, unsigned int)
{
    static_cast<uint8_t *>(buffer)[0] = 0x55;
    errno = ENOSYS;
    return -1;
}

TEST(Random, SecureSourceRetriesInterruptionsAndReportsFailure)
{
    std::vector<uint8_t> bytes(64, 0);
    interruptions = 2;
    ASSERT_EQ(PlatformTest_Override("getrandom", Interrupted), 1);
    EXPECT_EQ(1, Random_SecureBytes(bytes.data(), 64));
    EXPECT_NE(std::vector<uint8_t>(64, 0), bytes);
    ASSERT_EQ(PlatformTest_Override("getrandom", Broken), 1);
    LogCapture log;
    EXPECT_EQ(0, Random_SecureBytes(bytes.data(), 64));
    // The buffer still held the random bytes of the successful call, so all zeros means the
    // failure cleared the whole of it.
    EXPECT_EQ(std::vector<uint8_t>(64, 0), bytes);
    // 38 is ENOSYS on Linux, printed in decimal and again in hexadecimal (26).
    EXPECT_TRUE(LogCapture::Contains("getrandom failed (38:00000026)")) << LogCapture::Text();
    PlatformTest_Restore("getrandom");
}

} // namespace
