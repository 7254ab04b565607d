// lista.cpp — the list accelerator (lista.h).
#include "runtime/lista.h"

#include <cstring>

#include "runtime/ozul-core.h"

// Keeps a coarse index over a key-sorted list: each of 256 buckets remembers the member with the
// lowest key recorded into it, and the index also remembers the member recorded last. Set feeds
// both, and Seek scans from the wanted key's bucket downwards for a starting point below that key.
// Init must come before either, since both return 0 while valid is 0. Members are handled as plain
// pointers and are not dereferenced or freed here.
static const char OzulModulePath[] = ".\\lista";

const char ListAcceleratorTag[] = "ListAcceleratorStruct:.\\lista";

int32_t ListAccelerator_BucketOf(uint32_t key)
{
    // Key 0xFFFFFF00 divides to exactly 256, one past the last bucket, so the cap puts it and all
    // higher keys into bucket 255.
    uint32_t bucket = key / ListAcceleratorBucketWidth;
    return bucket > LIST_ACCELERATOR_BUCKETS - 1 ? LIST_ACCELERATOR_BUCKETS - 1 : static_cast<int32_t>(bucket);
}

static int32_t ListAccelerator_BucketBytes(int32_t count)
{
    return count * static_cast<int32_t>(sizeof(ListAcceleratorBucket));
}

static void ListAccelerator_FreeBuckets(ListAcceleratorStruct *index)
{
    // The size is worked out from bucketCount, so the count may be cleared or changed only after
    // this free.
    if (index->buckets)
        Memory_Free(index->buckets, ListAccelerator_BucketBytes(index->bucketCount), OZUL_HERE);
    index->buckets = nullptr;
    index->bucketCount = 0;
}

int ListAccelerator_Create(ListAcceleratorStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *index = static_cast<ListAcceleratorStruct *>(Memory_Alloc(sizeof(ListAcceleratorStruct), OZUL_HERE));
    // Only the tag is written; valid 0 and buckets NULL rest on Memory_Alloc returning zeroed
    // memory.
    index->tag = ListAcceleratorTag;
    *handle = index;
    return 1;
}

int ListAccelerator_Destroy(ListAcceleratorStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    ListAcceleratorStruct *index = *handle;
    OZUL_CHECK_OBJECT(index, ListAcceleratorTag);
    ListAccelerator_FreeBuckets(index);
    index->tag = nullptr;
    Memory_Free(index, sizeof(ListAcceleratorStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

int ListAccelerator_Init(ListAcceleratorStruct *index)
{
    OZUL_CHECK_OBJECT(index, ListAcceleratorTag);
    // Buckets taken earlier are kept, so a second Init only clears them.
    if (index->bucketCount != LIST_ACCELERATOR_BUCKETS || index->buckets == nullptr) {
        ListAccelerator_FreeBuckets(index);
        index->bucketCount = LIST_ACCELERATOR_BUCKETS;
        index->bucketWidth = ListAcceleratorBucketWidth;
        index->buckets = static_cast<ListAcceleratorBucket *>(
            Memory_Alloc(ListAccelerator_BucketBytes(index->bucketCount), OZUL_HERE));
    }
    return ListAccelerator_Reset(index);
}

int ListAccelerator_Reset(ListAcceleratorStruct *index)
{
    OZUL_CHECK_OBJECT(index, ListAcceleratorTag);
    // Without buckets there is nothing to index into: the index stays not valid
    // until Init gives it its buckets.
    index->valid = index->buckets != nullptr ? 1 : 0;
    index->lastKey = 0;
    index->lastMember = nullptr;
    index->spare = 0;
    if (index->buckets)
        std::memset(index->buckets, 0, static_cast<size_t>(ListAccelerator_BucketBytes(index->bucketCount)));
    return 1;
}

int ListAccelerator_Set(ListAcceleratorStruct *index, uint32_t key, void *member)
{
    OZUL_CHECK_OBJECT(index, ListAcceleratorTag);
    if (!index->valid)
        return 0;
    if (member == nullptr)
        OZUL_FATAL("NULL handle passed to accelerator [%.8X]\n", key);
    index->lastKey = key;
    index->lastMember = member;
    int32_t b = ListAccelerator_BucketOf(key);
    ListAcceleratorBucket *bucket = &index->buckets[b];
    bucket->hits++;
    // Strictly lower: of two members with the same key, the first recorded stays.
    if (bucket->member == nullptr || bucket->key > key) {
        bucket->key = key;
        bucket->member = member;
        if (index->trace)
            Debug_Log("Replaced offset [%d (%d)]\n", key, b);
    }
    return 1;
}

int ListAccelerator_Seek(ListAcceleratorStruct *index, void **result, uint32_t key)
{
    OZUL_CHECK_OBJECT(index, ListAcceleratorTag);
    OZUL_CHECK_POINTER(result);
    *result = nullptr;
    if (!index->valid)
        return 0;
    int32_t start = ListAccelerator_BucketOf(key);
    for (int32_t b = start; b >= 0; b--) {
        ListAcceleratorBucket *bucket = &index->buckets[b];
        // The lowest key of a bucket may be at or above the wanted key; the scan then moves on to
        // a lower bucket.
        if (bucket->member == nullptr || bucket->key >= key)
            continue;
        // With keys 10 and then 20 recorded, a seek for 30 returns the member of 20, which is
        // closer; a seek for 15 returns that of 10, and a seek for 10 finds nothing.
        int useLast = index->lastMember != nullptr && index->lastKey < key && index->lastKey > bucket->key;
        *result = useLast ? index->lastMember : bucket->member;
        if (index->trace)
            Debug_Log("Seek [%d (%d) (%s)]\n", key, b, useLast ? "last" : "bucket");
        return 1;
    }
    if (index->trace)
        Debug_Log("Nothing found [%d (%d)]\n", key, start);
    return 0;
}
