// pool.h — fixed-size records handed out from large chunks, so that the engine's
// many small records cost no heap call each and every record still in use at the
// end is reported with the place that created the pool. String mode bump-allocates
// text of any size, given back all at once by Pool_Reset.
// No lock: a pool is used under the lock of the object that owns it.
#pragma once

#include <cstdint>

// One member slot of a chunk: free slots form the free list, members in use sit in
// the in-use bucket of their address.
struct PoolDescriptorStruct {
    void *member;
    PoolDescriptorStruct *next;
};

// Head of one tracked allocation: the header, memberCount descriptors, then
// memberCount members of stride bytes each.
struct PoolChunkStruct {
    PoolChunkStruct *base; // the chunk itself
    uint8_t *cursor;       // next free byte (string mode)
    int32_t size;          // bytes of the whole allocation
    int32_t memberCount;
    PoolChunkStruct *next; // older chunk
};

enum {
    POOL_BUCKET_COUNT = 256,
    POOL_CHUNK_HEADER_SIZE = sizeof(PoolChunkStruct),
    POOL_DESCRIPTOR_SIZE = sizeof(PoolDescriptorStruct),
    // Bytes a string-mode request of n bytes takes beyond n.
    POOL_STRING_OVERHEAD = 4,
};

struct PoolStruct {
    const char *tag;     // PoolTag
    int32_t stringMode;  // 1: variable-size bump allocation
    int32_t passThrough; // 1: straight to the tracked allocator (set by no operation)
    int32_t zeroFill;    // 1: members are zero-filled when handed out (set by no operation)
    int32_t trace;       // 1: every allocation and free is logged (set by no operation)
    const char *creatorFile;
    int32_t creatorLine;
    int32_t memberSize;      // as declared
    int32_t stride;          // memberSize rounded up to 8
    int32_t membersPerChunk; // for chunks made from now on (1 in string mode)
    int32_t chunkBytes;      // total bytes of all chunks
    int32_t inUse;
    int32_t peak;            // highest inUse since the last reset
    PoolDescriptorStruct *inUseBuckets[POOL_BUCKET_COUNT]; // by (address >> 3) & 0xFF
    PoolDescriptorStruct *freeList;
    PoolChunkStruct *chunks; // newest first
};

extern const char PoolTag[];

// An empty pool recording its creator; set the member size and the chunk count
// before the first allocation. 1.
int Pool_Create(PoolStruct **handle, const char *file, int32_t line);
// Logs the members still in use (if any), frees every chunk and the pool. 1.
int Pool_Destroy(PoolStruct **handle);
// A stride change frees every chunk first. 1.
int Pool_SetMemberSize(PoolStruct *pool, int32_t size);
// Members per chunk (>= 1) for chunks made from now on. 1.
int Pool_SetChunkCount(PoolStruct *pool, int32_t count);
// Switches to string mode; the chunk count must be 1 (fatal otherwise). 1.
int Pool_SetStringMode(PoolStruct *pool);
// A member of the declared size (any size in string mode). Never NULL; a wrong
// size is fatal. Members are not cleared: callers clear what they take.
void *Pool_Alloc(int32_t size, PoolStruct *pool, const char *file, int32_t line);
// Gives the member back and NULLs *member; a NULL member does nothing. A member the
// pool did not hand out (or one freed twice) is fatal. Always 0.
int Pool_Free(PoolStruct *pool, void **member, int32_t size, const char *file, int32_t line);
int Pool_GetUsed(PoolStruct *pool, int32_t *used);
int Pool_GetPeak(PoolStruct *pool, int32_t *peak);
// Every member becomes free at once (string mode: every chunk is freed). 1.
int Pool_Reset(PoolStruct *pool);

// Typed front ends for the usual use: one member of T.
template <typename T>
inline T *Pool_AllocOf(PoolStruct *pool, const char *file, int32_t line)
{
    return static_cast<T *>(Pool_Alloc(static_cast<int32_t>(sizeof(T)), pool, file, line));
}
template <typename T>
inline int Pool_FreeOf(PoolStruct *pool, T **member, const char *file, int32_t line)
{
    void *pointer = *member;
    int result = Pool_Free(pool, &pointer, static_cast<int32_t>(sizeof(T)), file, line);
    *member = static_cast<T *>(pointer);
    return result;
}
