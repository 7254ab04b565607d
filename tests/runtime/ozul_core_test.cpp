// Tracked memory, the debug log, the fatal path and object tags.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "runtime/ozul-core.h"

static const char OzulModulePath[] = ".\\ozul_core_test";

TEST(Memory, AllocReturnsZeroedAlignedBlockAndFreeGivesItBack)
{
    MemoryStats before;
    Memory_GetStats(&before);
    auto *p = static_cast<uint8_t *>(Memory_Alloc(5, OZUL_HERE));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(p[i], 0);
    MemoryStats during;
    Memory_GetStats(&during);
    EXPECT_EQ(during.blockCount, before.blockCount + 1);
    EXPECT_EQ(during.bytesInUse, before.bytesInUse + 16);
    EXPECT_EQ(Memory_Free(p, 5, OZUL_HERE), 0);
    MemoryStats after;
    Memory_GetStats(&after);
    EXPECT_EQ(after.blockCount, before.blockCount);
    EXPECT_EQ(after.bytesInUse, before.bytesInUse);
}

TEST(MemoryDeathTest, ZeroSizeIsFatal)
{
    EXPECT_DEATH(Memory_Alloc(0, OZUL_HERE), "Invalid Memory Size \\(0\\)");
}
