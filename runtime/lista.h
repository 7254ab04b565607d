// lista.h — the list accelerator: an index of 256 buckets over a list sorted by a
// 32-bit key, giving a member close below a wanted key from which a forward walk
// can start (the IP filter's ranges). The index holds member handles without owning
// them: its owner resets it before a recorded member leaves the list.
// No lock: used under the lock of its owner.
#pragma once

#include <cstdint>

struct ListAcceleratorBucket {
    uint32_t key;  // lowest key recorded into the bucket
    void *member;  // its member; NULL while the bucket is empty
    int32_t hits;  // members recorded into the bucket
};

struct ListAcceleratorStruct {
    const char *tag; // ListAcceleratorTag
    int32_t trace;   // 1: seeks and replacements are logged (set by no operation)
    int32_t valid;   // 1 after ListAccelerator_Reset
    ListAcceleratorBucket *buckets; // bucketCount buckets, owned
    uint32_t lastKey;               // key of the member recorded last
    void *lastMember;
    uint32_t spare;
    int32_t bucketCount; // 256
    uint32_t bucketWidth; // 0xFFFFFF
};

enum { LIST_ACCELERATOR_BUCKETS = 256 };
constexpr uint32_t ListAcceleratorBucketWidth = 0xFFFFFF;

extern const char ListAcceleratorTag[];

// A zeroed index: not valid, no buckets. 1.
int ListAccelerator_Create(ListAcceleratorStruct **handle);
int ListAccelerator_Destroy(ListAcceleratorStruct **handle);
// Takes 256 buckets (once) and resets. 1.
int ListAccelerator_Init(ListAcceleratorStruct *index);
// Valid, every bucket and the last member cleared. 1.
int ListAccelerator_Reset(ListAcceleratorStruct *index);
// Records member (non-NULL) under key. 1; 0 while the index is not valid.
int ListAccelerator_Set(ListAcceleratorStruct *index, uint32_t key, void *member);
// A member whose key is below key: 1 with it, or 0 with NULL.
int ListAccelerator_Seek(ListAcceleratorStruct *index, void **result, uint32_t key);
// Bucket of key: key / 0xFFFFFF, capped at 255.
int32_t ListAccelerator_BucketOf(uint32_t key);
