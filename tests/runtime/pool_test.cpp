// Pools: chunk layout, reuse order, peak and in-use counts, string mode, the leak
// report, and the fatal misuse paths.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "runtime/ozul-core.h"
#include "runtime/pool.h"
#include "support/log_capture.h"

// Exercises the pool allocator through its calls and by reading its fields, such as stride and the
// chunk list. A test usually takes a pool from MakePool, allocates and frees with the member size
// set there, compares the counts with the members it holds, and ends in Pool_Destroy. Size and
// chunk count are set before the first allocation. Fatal misuse runs under EXPECT_DEATH in a child
// process, so the parent's pool is unchanged and the test goes on using it.
static const char OzulModulePath[] = ".\\pool_test";

namespace {

PoolStruct *MakePool(int32_t size, int32_t perChunk)
{
    PoolStruct *pool = nullptr;
    Pool_Create(&pool, OZUL_HERE);
    Pool_SetMemberSize(pool, size);
    Pool_SetChunkCount(pool, perChunk);
    return pool;
}

// The count starts at -1, which no test expects, so a getter that leaves its output alone shows up
// as a mismatch.
int32_t Used(PoolStruct *pool)
{
    int32_t n = -1;
    Pool_GetUsed(pool, &n);
    return n;
}

int32_t Peak(PoolStruct *pool)
{
    int32_t n = -1;
    Pool_GetPeak(pool, &n);
    return n;
}

} // namespace

TEST(Pool, StrideAndChunkSizeFollowTheLayout)
{
    PoolStruct *pool = MakePool(44, 100);
    // The stride is the member size rounded up to a multiple of 8: 44 becomes 48.
    EXPECT_EQ(pool->stride, 48);
    void *m = Pool_Alloc(44, pool, OZUL_HERE);
    // Each member brings its own descriptor and the chunk adds one header, so 100 members cost 100
    // strides, 100 descriptors and a single header.
    EXPECT_EQ(pool->chunkBytes, (48 + POOL_DESCRIPTOR_SIZE) * 100 + POOL_CHUNK_HEADER_SIZE);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 8, 0u);
    // Pool_Free takes the address of the caller's pointer and sets it to null; a test that needs
    // the address later must copy it first.
    Pool_Free(pool, &m, 44, OZUL_HERE);
    EXPECT_EQ(m, nullptr);
    Pool_Destroy(&pool);
    EXPECT_EQ(pool, nullptr);
}

TEST(Pool, SecondChunkAndPeakAfterFreeingAll)
{
    PoolStruct *pool = MakePool(44, 100);
    // One more than the 100 members a chunk holds, so the last allocation has to add a second
    // chunk.
    void *members[101];
    for (auto &m : members)
        m = Pool_Alloc(44, pool, OZUL_HERE);
    int chunks = 0;
    for (PoolChunkStruct *c = pool->chunks; c; c = c->next)
        chunks++;
    EXPECT_EQ(chunks, 2);
    for (auto &m : members)
        Pool_Free(pool, &m, 44, OZUL_HERE);
    // The peak keeps the highest count reached and does not fall with the frees, while the in-use
    // count returns to 0.
    EXPECT_EQ(Peak(pool), 101);
    EXPECT_EQ(Used(pool), 0);
    Pool_Destroy(&pool);
}

TEST(Pool, FreedMembersAreReusedLastFreedFirst)
{
    PoolStruct *pool = MakePool(16, 4);
    void *a = Pool_Alloc(16, pool, OZUL_HERE);
    void *b = Pool_Alloc(16, pool, OZUL_HERE);
    // Pool_Free clears a and b, so their addresses are kept here for the comparison.
    void *keepA = a, *keepB = b;
    Pool_Free(pool, &a, 16, OZUL_HERE);
    Pool_Free(pool, &b, 16, OZUL_HERE);
    // b was freed last and comes back first, then a.
    EXPECT_EQ(Pool_Alloc(16, pool, OZUL_HERE), keepB);
    EXPECT_EQ(Pool_Alloc(16, pool, OZUL_HERE), keepA);
    // Both members are out again at this point; the reset takes the in-use count and the peak to 0
    // without freeing them one by one.
    Pool_Reset(pool);
    EXPECT_EQ(Used(pool), 0);
    EXPECT_EQ(Peak(pool), 0);
    Pool_Destroy(&pool);
}

TEST(Pool, FreeOfNullDoesNothing)
{
    PoolStruct *pool = MakePool(8, 2);
    void *none = nullptr;
    // The variable's address is valid but it holds null: the call returns 0 and the in-use count
    // stays at 0 instead of dropping below it.
    EXPECT_EQ(Pool_Free(pool, &none, 8, OZUL_HERE), 0);
    EXPECT_EQ(Used(pool), 0);
    Pool_Destroy(&pool);
}

TEST(Pool, StrideChangeFreesChunks)
{
    PoolStruct *pool = MakePool(8, 2);
    void *m = Pool_Alloc(8, pool, OZUL_HERE);
    (void)m;
    Pool_SetMemberSize(pool, 7); // same stride: the chunk stays
    EXPECT_NE(pool->chunks, nullptr);
    EXPECT_EQ(Used(pool), 1);
    // A size of 9 needs a stride of 16 instead of 8, so the chunks are released and the count
    // cleared. From here on m points at released memory.
    Pool_SetMemberSize(pool, 9);
    EXPECT_EQ(pool->chunks, nullptr);
    EXPECT_EQ(Used(pool), 0);
    Pool_Destroy(&pool);
}

// Random allocations and frees against a model of the members handed out: members
// never overlap, keep what was written into them, and the counts agree.
TEST(Pool, RandomOperationsMatchModel)
{
    // Seven members per chunk keep the chunks small, so the run crosses many chunk boundaries.
    PoolStruct *pool = MakePool(20, 7);
    std::mt19937 random(99);
    // Maps each member's address to the byte it was filled with. The address order gives the
    // nearest neighbours for the overlap check.
    std::map<uint8_t *, uint8_t> live;
    int32_t peak = 0;
    for (int step = 0; step < 5000; step++) {
        // About two steps in three allocate, so the live set grows over the run. An empty model
        // must allocate, which also keeps the modulo below from dividing by zero.
        if (live.empty() || random() % 3 != 0) {
            auto *m = static_cast<uint8_t *>(Pool_Alloc(20, pool, OZUL_HERE));
            ASSERT_EQ(live.count(m), 0u);
            // The address itself is known to be absent, so this is the next higher live member. It
            // must start at least 20 bytes on, and the lower neighbour must start at least 20
            // bytes before.
            auto after = live.upper_bound(m);
            if (after != live.end()) {
                ASSERT_GE(after->first - m, 20);
            }
            if (after != live.begin()) {
                ASSERT_GE(m - std::prev(after)->first, 20);
            }
            auto fill = static_cast<uint8_t>(random());
            std::memset(m, fill, 20);
            live[m] = fill;
        } else {
            auto it = live.begin();
            std::advance(it, static_cast<long>(random() % live.size()));
            // The contents are checked just before the free, after whatever other allocations and
            // frees happened since the member was filled.
            for (int k = 0; k < 20; k++)
                ASSERT_EQ(it->first[k], it->second);
            // The address is copied before the erase, which invalidates the iterator.
            void *m = it->first;
            live.erase(it);
            Pool_Free(pool, &m, 20, OZUL_HERE);
        }
        peak = std::max(peak, static_cast<int32_t>(live.size()));
        ASSERT_EQ(Used(pool), static_cast<int32_t>(live.size()));
        ASSERT_EQ(Peak(pool), peak);
    }
    for (auto &[m, fill] : live) {
        // The map's keys are const, and Pool_Free needs a pointer variable it can clear.
        void *p = m;
        Pool_Free(pool, &p, 20, OZUL_HERE);
    }
    Pool_Destroy(&pool);
}

TEST(Pool, StringModeServesAnySizeFromNewestChunkWithRoom)
{
    // String mode requires a chunk count of 1; the member size then serves as the normal room in a
    // chunk.
    PoolStruct *pool = MakePool(20480, 1);
    Pool_SetStringMode(pool);
    auto *small = static_cast<char *>(Pool_Alloc(100, pool, OZUL_HERE));
    PoolChunkStruct *first = pool->chunks;
    // A 100-byte request still gets a chunk with the full 20480 bytes of room.
    EXPECT_EQ(first->size, 20480 + POOL_DESCRIPTOR_SIZE + POOL_CHUNK_HEADER_SIZE);
    // 30000 bytes exceed the normal room, so this request gets a chunk of its own size, 30000 + 4,
    // placed at the head of the list.
    auto *big = static_cast<char *>(Pool_Alloc(30000, pool, OZUL_HERE));
    PoolChunkStruct *large = pool->chunks;
    ASSERT_NE(large, first);
    EXPECT_EQ(large->size, 30004 + POOL_DESCRIPTOR_SIZE + POOL_CHUNK_HEADER_SIZE);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(big), reinterpret_cast<uint8_t *>(large) + POOL_CHUNK_HEADER_SIZE);
    // The large chunk has 16 + few bytes of room left; a request that needs more
    // goes to the first chunk, after the 100 + 4 bytes already taken there.
    auto *next = static_cast<char *>(Pool_Alloc(50, pool, OZUL_HERE));
    EXPECT_EQ(next, small + 104);
    std::memset(big, 'x', 30000);
    std::memset(small, 'y', 100);
    Pool_Free(pool, reinterpret_cast<void **>(&small), 100, OZUL_HERE);
    EXPECT_EQ(Used(pool), 2);
    Pool_Reset(pool);
    // The reset leaves no chunks in this mode, so big and next must not be used afterwards.
    EXPECT_EQ(pool->chunks, nullptr);
    EXPECT_EQ(Used(pool), 0);
    Pool_Destroy(&pool);
}

TEST(Pool, DestroyWithMembersInUseLogsTheCreator)
{
    PoolStruct *pool = nullptr;
    // The path and line given at creation are what the leak report prints, not those of the three
    // allocations.
    Pool_Create(&pool, ".\\somewhere", 77);
    Pool_SetMemberSize(pool, 8);
    Pool_SetChunkCount(pool, 4);
    for (int i = 0; i < 3; i++)
        Pool_Alloc(8, pool, OZUL_HERE);
    LogCapture log;
    Pool_Destroy(&pool);
    EXPECT_NE(LogCapture::Text().find("Not all pool memory was freed (3) for (.\\somewhere/77)\n"), std::string::npos)
        << LogCapture::Text();
}

TEST(Pool, TraceLogsAllocationsAndFrees)
{
    PoolStruct *pool = MakePool(8, 1);
    pool->trace = 1;
    LogCapture log;
    void *m = Pool_Alloc(8, pool, ".\\caller", 5);
    Pool_Free(pool, &m, 8, ".\\caller", 6);
    EXPECT_NE(LogCapture::Text().find("-- Pool Alloc 0x"), std::string::npos) << LogCapture::Text();
    EXPECT_NE(LogCapture::Text().find(":          8 [.\\caller / 5]\n"), std::string::npos) << LogCapture::Text();
    EXPECT_NE(LogCapture::Text().find("-- Pool Free  0x"), std::string::npos) << LogCapture::Text();
    Pool_Destroy(&pool);
}

TEST(PoolDeathTest, DoubleFreeNamesTheFreeDescriptor)
{
    PoolStruct *pool = MakePool(8, 4);
    void *m = Pool_Alloc(8, pool, OZUL_HERE);
    // Without this copy the second call would get null, which is the case that does nothing.
    void *again = m;
    Pool_Free(pool, &m, 8, OZUL_HERE);
    // The second number must contain a non-zero digit: the address belongs to the pool and its
    // free descriptor is found. For the foreign address below it is all zeros, as no descriptor
    // matches.
    EXPECT_DEATH(Pool_Free(pool, &again, 8, OZUL_HERE), "Unable to find member to free \\[0x[0-9A-Fa-f]+\\] \\[0x0*[1-9A-Fa-f]");
    int foreign = 0;
    void *stranger = &foreign;
    EXPECT_DEATH(Pool_Free(pool, &stranger, 8, OZUL_HERE), "Unable to find member to free \\[0x[0-9A-Fa-f]+\\] \\[0x0+\\]");
    Pool_Destroy(&pool);
}

TEST(PoolDeathTest, WrongSizeIsFatal)
{
    PoolStruct *pool = MakePool(12, 4);
    // 16 is also the stride of a 12-byte member, so the check compares the size that was set and
    // not the rounded one.
    EXPECT_DEATH(Pool_Alloc(16, pool, ".\\caller", 9), "Invalid pool member size \\(16 != 12\\) from \\(.\\\\caller/9\\)");
    void *m = Pool_Alloc(12, pool, OZUL_HERE);
    EXPECT_DEATH(Pool_Free(pool, &m, 8, OZUL_HERE), "Invalid pool member size \\(8 != 12\\)");
    // The failed free happened in the child process, so m is still allocated here.
    Pool_Free(pool, &m, 12, OZUL_HERE);
    Pool_Destroy(&pool);
}

TEST(PoolDeathTest, StringModeNeedsOneMemberPerChunk)
{
    PoolStruct *pool = MakePool(64, 2);
    EXPECT_DEATH(Pool_SetStringMode(pool), "Member chunk size must be 1 to use String Mode \\(2 != 1\\)");
    Pool_Destroy(&pool);
}

TEST(PoolDeathTest, UseBeforeSetupIsFatal)
{
    PoolStruct *pool = nullptr;
    Pool_Create(&pool, OZUL_HERE);
    Pool_SetMemberSize(pool, 8);
    EXPECT_DEATH(Pool_Alloc(8, pool, OZUL_HERE), "Pool used before its chunk count was set");
    Pool_Destroy(&pool);
}
