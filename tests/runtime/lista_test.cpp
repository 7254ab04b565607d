// List accelerator: bucket arithmetic, recording, seeks, and seeks used to start
// walks of a sorted list compared with a plain search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "runtime/lista.h"

namespace {

// Checks an index that splits the 32-bit key range into 256 buckets and keeps in each the member
// with the lowest key recorded there. A seek returns a member whose key is strictly below the one
// asked for, which gives a walk of a sorted list a start near its goal. Create alone leaves the
// index unusable; Init makes it ready for Set and Seek, and Reset empties it. This holder does the
// first two steps and the destroy, while the members stay with the tests.
struct Index {
    ListAcceleratorStruct *x = nullptr;
    Index()
    {
        ListAccelerator_Create(&x);
        ListAccelerator_Init(x);
    }
    ~Index() { ListAccelerator_Destroy(&x); }
};

} // namespace

TEST(ListAccelerator, BucketOfKey)
{
    EXPECT_EQ(ListAccelerator_BucketOf(0), 0);
    EXPECT_EQ(ListAccelerator_BucketOf(16777214), 0);
    // A bucket is 16777215 keys wide, so this is the first key of the second one.
    EXPECT_EQ(ListAccelerator_BucketOf(16777215), 1);
    EXPECT_EQ(ListAccelerator_BucketOf(16777216), 1);
    // The division gives 256 here, one past the last bucket, so the result is held at 255.
    EXPECT_EQ(ListAccelerator_BucketOf(4294967295u), 255);
    EXPECT_EQ(ListAccelerator_BucketOf(255u * 16777215u), 255);
}

TEST(ListAccelerator, LowestKeyWinsItsBucket)
{
    Index index;
    int m300 = 0, m200 = 0;
    EXPECT_EQ(ListAccelerator_Set(index.x, 300, &m300), 1);
    EXPECT_EQ(ListAccelerator_Set(index.x, 200, &m200), 1);
    // Both keys fall into bucket 0, and 200 replaces 300 though it came later; the hit count still
    // includes both.
    EXPECT_EQ(index.x->buckets[0].member, &m200);
    EXPECT_EQ(index.x->buckets[0].key, 200u);
    EXPECT_EQ(index.x->buckets[0].hits, 2);
    void *found = nullptr;
    EXPECT_EQ(ListAccelerator_Seek(index.x, &found, 250), 1);
    EXPECT_EQ(found, &m200);
    EXPECT_EQ(ListAccelerator_Seek(index.x, &found, 150), 0);
    EXPECT_EQ(found, nullptr);
    // An equal key is not below the probe, so it is no valid start.
    EXPECT_EQ(ListAccelerator_Seek(index.x, &found, 200), 0);
}

TEST(ListAccelerator, LastRecordedMemberIsPreferredWhenCloser)
{
    Index index;
    int low = 0, high = 0;
    ListAccelerator_Set(index.x, 100, &low);
    ListAccelerator_Set(index.x, 5000, &high);
    void *found = nullptr;
    // Both members share bucket 0, which keeps 100. For 6000 the last recorded key, 5000, is below
    // and closer; for 4000 it is too high, so the bucket's member is used.
    EXPECT_EQ(ListAccelerator_Seek(index.x, &found, 6000), 1);
    EXPECT_EQ(found, &high);
    EXPECT_EQ(ListAccelerator_Seek(index.x, &found, 4000), 1);
    EXPECT_EQ(found, &low);
}

TEST(ListAccelerator, SeekSearchesLowerBuckets)
{
    Index index;
    int m = 0;
    ListAccelerator_Set(index.x, 5, &m);
    void *found = nullptr;
    // The probe belongs to bucket 255 while the sole member sits in bucket 0, and it must be found
    // all the same.
    EXPECT_EQ(ListAccelerator_Seek(index.x, &found, 4294967295u), 1);
    EXPECT_EQ(found, &m);
}

TEST(ListAccelerator, NotValidBeforeInitAndAfterCreate)
{
    ListAcceleratorStruct *x = nullptr;
    ListAccelerator_Create(&x);
    // Starts as a non-null value, so the check below proves that a failed seek clears it.
    void *found = &x;
    int m = 0;
    EXPECT_EQ(ListAccelerator_Seek(x, &found, 10), 0);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(ListAccelerator_Set(x, 10, &m), 0);
    // A reset without buckets must not make it look usable.
    ListAccelerator_Reset(x);
    EXPECT_EQ(ListAccelerator_Seek(x, &found, 10), 0);
    ListAccelerator_Init(x);
    EXPECT_EQ(x->bucketCount, 256);
    EXPECT_EQ(x->bucketWidth, 0xFFFFFFu);
    EXPECT_EQ(ListAccelerator_Set(x, 10, &m), 1);
    ListAccelerator_Reset(x);
    // Key 10 lies below 11 and would have been found before the reset.
    EXPECT_EQ(ListAccelerator_Seek(x, &found, 11), 0);
    ListAccelerator_Destroy(&x);
    EXPECT_EQ(x, nullptr);
}

// A sorted table of random keys indexed the way the IP filter does it; for random
// probes, a walk from the seek's member finds the same last key below the probe as
// a binary search, and the start member's key is always below the probe.
TEST(ListAccelerator, WalksFromSeekMatchBinarySearch)
{
    std::mt19937 random(5);
    std::vector<uint32_t> keys(3000);
    for (auto &k : keys)
        k = static_cast<uint32_t>(random());
    std::sort(keys.begin(), keys.end());
    // Without duplicates there is exactly one last key below a probe. It has to happen before
    // indexing, since the index stores addresses inside this vector.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    Index index;
    // By reference, so that the address recorded is that of the element and not of a loop copy.
    for (auto &k : keys)
        ListAccelerator_Set(index.x, k, &k);
    for (int probe = 0; probe < 3000; probe++) {
        auto key = static_cast<uint32_t>(random());
        auto below = std::lower_bound(keys.begin(), keys.end(), key);
        void *found = nullptr;
        int result = ListAccelerator_Seek(index.x, &found, key);
        // No key lies below the probe, so there is no start to offer.
        if (below == keys.begin()) {
            ASSERT_EQ(result, 0);
            continue;
        }
        ASSERT_EQ(result, 1);
        auto *start = static_cast<uint32_t *>(found);
        ASSERT_LT(*start, key);
        size_t i = static_cast<size_t>(start - keys.data());
        // Walks as a list user would, stopping at the last key still below the probe; a start
        // beyond that point could never reach it.
        while (i + 1 < keys.size() && keys[i + 1] < key)
            i++;
        ASSERT_EQ(keys[i], *(below - 1));
    }
}

TEST(ListAcceleratorDeathTest, NullMemberIsFatal)
{
    Index index;
    // The message gives the key as eight hex digits, so 0xAB appears as 000000AB.
    EXPECT_DEATH(ListAccelerator_Set(index.x, 0xAB, nullptr), "NULL handle passed to accelerator \\[000000AB\\]");
}
