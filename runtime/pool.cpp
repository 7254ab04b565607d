// pool.cpp — fixed-size member pools and string pools. See pool.h.
//
// A chunk is one tracked allocation laid out as header, descriptors, members. The
// header and the descriptors hold pointers, so on a 64-bit build they are laid out
// for 8-byte pointers (32 and 16 bytes); the member region keeps a stride that is a
// multiple of 8, which keeps every member 8-byte aligned.
#include "runtime/pool.h"

#include <cstring>

#include "runtime/ozul-core.h"

// Equal-sized records are handed out by moving one descriptor per member between two kinds of
// list: the pool's free list and the in-use bucket picked by the member's address. Pool_Alloc pops
// the free list, adding a chunk when it is empty, and Pool_Free finds the descriptor again through
// its bucket and pushes it back. String mode uses neither list: text is cut off at a chunk's
// cursor and its room returns only when the chunks are freed. A fixed-size pool needs its member
// size and chunk count set before it can build a chunk.
static const char OzulModulePath[] = ".\\pool";

const char PoolTag[] = "PoolStruct:.\\pool";

// Members lie a multiple of 8 bytes apart, so the low three address bits cannot tell them apart
// and are shifted out. Address 0x1018 gives 0x203 and so bucket 3; members 2048 bytes apart share
// a bucket.
static inline int Pool_BucketOf(const void *member)
{
    return static_cast<int>((reinterpret_cast<uintptr_t>(member) >> 3) & 0xFF);
}

static inline PoolDescriptorStruct *Pool_Descriptors(PoolChunkStruct *chunk)
{
    return reinterpret_cast<PoolDescriptorStruct *>(reinterpret_cast<uint8_t *>(chunk) + POOL_CHUNK_HEADER_SIZE);
}

// Skips the descriptors by memberCount, so the count must be stored in the chunk before this is
// called.
static inline uint8_t *Pool_Members(PoolChunkStruct *chunk)
{
    return reinterpret_cast<uint8_t *>(Pool_Descriptors(chunk) + chunk->memberCount);
}

// Size products are formed in 64 bits; a chunk the tracked heap cannot express is
// a caller's error (absurd member size or count).
static int32_t Pool_CheckedSize(int64_t size)
{
    if (size <= 0 || size > INT32_MAX)
        OZUL_FATAL("Pool chunk size out of range (%I64d)\n", size);
    return static_cast<int32_t>(size);
}

// Lays the chunk's descriptors out in member order in front of the free list, and
// checks that the layout adds up to the chunk's size.
static int Pool_BuildChunk(PoolStruct *pool, PoolChunkStruct *chunk)
{
    PoolDescriptorStruct *descriptors = Pool_Descriptors(chunk);
    uint8_t *members = Pool_Members(chunk);
    for (int32_t i = 0; i < chunk->memberCount; i++) {
        descriptors[i].member = members + static_cast<int64_t>(i) * pool->stride;
        // The last descriptor links to the former free list, which keeps the free members of other
        // chunks reachable behind this chunk's.
        descriptors[i].next = i + 1 < chunk->memberCount ? &descriptors[i + 1] : pool->freeList;
    }
    if (chunk->memberCount > 0)
        pool->freeList = &descriptors[0];
    uint8_t *end = members + static_cast<int64_t>(chunk->memberCount) * pool->stride;
    int64_t computed = end - reinterpret_cast<uint8_t *>(chunk->base);
    // The chunk's size was fixed with the stride of its creation, so a stride changed under a
    // living chunk shows up here.
    if (computed != chunk->size)
        OZUL_FATAL("Pool corrupted (%d != %d) [0x%p 0x%p]\n", static_cast<int32_t>(computed), chunk->size,
                   static_cast<void *>(end), static_cast<void *>(chunk->base));
    return 1;
}

// A new chunk at the head of the chunk list. In string mode its one member is a
// bump region at least minimumRoom bytes large.
static PoolChunkStruct *Pool_AddChunk(PoolStruct *pool, int32_t minimumRoom)
{
    int32_t count = pool->membersPerChunk;
    int64_t memberBytes = pool->stride;
    if (pool->stringMode) {
        count = 1;
        // A need of 14 with stride 8 makes a region of 16 bytes; with stride 1024 the region stays
        // 1024 and leaves room for later strings.
        if (minimumRoom > memberBytes)
            memberBytes = (static_cast<int64_t>(minimumRoom) + 3) & ~int64_t{3};
    } else if (count < 1) {
        OZUL_FATAL("Pool used before its chunk count was set (%d) for (%s/%d)\n", count, pool->creatorFile,
                   pool->creatorLine);
    }
    if (memberBytes <= 0)
        OZUL_FATAL("Pool used before its member size was set (%d) for (%s/%d)\n", pool->memberSize,
                   pool->creatorFile, pool->creatorLine);
    // Stride 24 with 100 members gives (24 + 16) * 100 + 32 = 4032 bytes.
    int32_t size = Pool_CheckedSize((memberBytes + POOL_DESCRIPTOR_SIZE) * count + POOL_CHUNK_HEADER_SIZE);
    // chunkBytes is a 32-bit total, so the sum is tested in 64 bits before anything is allocated
    // or linked.
    if (static_cast<int64_t>(pool->chunkBytes) + size > INT32_MAX)
        OZUL_FATAL("Pool too large (%d + %d) for (%s/%d)\n", pool->chunkBytes, size, pool->creatorFile,
                   pool->creatorLine);
    auto *chunk = static_cast<PoolChunkStruct *>(Memory_Alloc(size, OZUL_HERE));
    chunk->base = chunk;
    // The cursor starts over the descriptor slot, which string mode leaves unused. A string chunk
    // therefore offers 16 bytes more than its region, enough for a new chunk to hold the request
    // it was made for.
    chunk->cursor = reinterpret_cast<uint8_t *>(chunk) + POOL_CHUNK_HEADER_SIZE;
    chunk->size = size;
    chunk->memberCount = count;
    chunk->next = pool->chunks;
    pool->chunks = chunk;
    pool->chunkBytes += size;
    // A string chunk's one member is its bump region, reached through the cursor;
    // it never enters the free list.
    if (!pool->stringMode)
        Pool_BuildChunk(pool, chunk);
    return chunk;
}

// Ends the life of every member in the chunks, so lists and counters are cleared along with them.
// Mode, stride and chunk count stay, and the pool can grow again.
static int Pool_FreeChunks(PoolStruct *pool)
{
    for (PoolChunkStruct *chunk = pool->chunks; chunk;) {
        // The link lies inside the block about to be freed, so it is read first.
        PoolChunkStruct *next = chunk->next;
        Memory_Free(chunk, chunk->size, OZUL_HERE);
        chunk = next;
    }
    pool->chunks = nullptr;
    std::memset(pool->inUseBuckets, 0, sizeof pool->inUseBuckets);
    pool->freeList = nullptr;
    pool->inUse = 0;
    pool->peak = 0;
    pool->chunkBytes = 0;
    return 1;
}

int Pool_Create(PoolStruct **handle, const char *file, int32_t line)
{
    OZUL_CHECK_POINTER(handle);
    // Only the tag and the creator are filled in below; the empty lists and zero counters rely on
    // the allocation arriving zeroed.
    auto *pool = static_cast<PoolStruct *>(Memory_Alloc(sizeof(PoolStruct), OZUL_HERE));
    pool->tag = PoolTag;
    pool->creatorFile = file ? file : "(unknown)";
    pool->creatorLine = line;
    *handle = pool;
    return 1;
}

int Pool_Destroy(PoolStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    PoolStruct *pool = *handle;
    OZUL_CHECK_OBJECT(pool, PoolTag);
    // Has to come before Pool_FreeChunks, which sets inUse to 0.
    if (pool->inUse != 0)
        Debug_Log("Not all pool memory was freed (%d) for (%s/%d)\n", pool->inUse, pool->creatorFile,
                  pool->creatorLine);
    Pool_FreeChunks(pool);
    pool->tag = nullptr;
    Memory_Free(pool, sizeof(PoolStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

int Pool_SetMemberSize(PoolStruct *pool, int32_t size)
{
    OZUL_CHECK_OBJECT(pool, PoolTag);
    // The upper bound keeps size + 7 from overflowing in the rounding below.
    if (size < 1 || size > INT32_MAX - 7)
        OZUL_FATAL("Invalid pool member size (%d) for (%s/%d)\n", size, pool->creatorFile, pool->creatorLine);
    int32_t stride = (size + 7) & ~7;
    // Going from 20 to 24 keeps stride 24 and the chunks, and changes only the size that
    // Pool_Alloc and Pool_Free accept. Going from 24 to 25 gives stride 32 and drops the chunks
    // together with any members still in use.
    if (stride != pool->stride)
        Pool_FreeChunks(pool);
    pool->memberSize = size;
    pool->stride = stride;
    return 1;
}

int Pool_SetChunkCount(PoolStruct *pool, int32_t count)
{
    OZUL_CHECK_OBJECT(pool, PoolTag);
    if (count < 1)
        OZUL_FATAL("Invalid pool chunk count (%d) for (%s/%d)\n", count, pool->creatorFile, pool->creatorLine);
    // Existing chunks carry their own memberCount, so one pool may hold chunks of different
    // counts.
    pool->membersPerChunk = count;
    return 1;
}

int Pool_SetStringMode(PoolStruct *pool)
{
    OZUL_CHECK_OBJECT(pool, PoolTag);
    if (pool->membersPerChunk != 1)
        OZUL_FATAL("Member chunk size must be 1 to use String Mode (%d != 1)\n", pool->membersPerChunk);
    pool->stringMode = 1;
    return 1;
}

static void Pool_CountIn(PoolStruct *pool)
{
    pool->inUse++;
    if (pool->inUse > pool->peak)
        pool->peak = pool->inUse;
}

// Takes the first chunk with enough room, newest first, so short strings can still fill the tail
// of an older chunk. A request of 10 bytes moves the cursor by 14, which means results carry no
// alignment guarantee.
static void *Pool_AllocString(int32_t size, PoolStruct *pool)
{
    // The margin of 64 leaves room for the 4 extra bytes, the rounding, the descriptor and the
    // header within 32 bits.
    if (size < 0 || size > INT32_MAX - 64)
        OZUL_FATAL("Invalid pool string size (%d) for (%s/%d)\n", size, pool->creatorFile, pool->creatorLine);
    int64_t need = static_cast<int64_t>(size) + POOL_STRING_OVERHEAD;
    PoolChunkStruct *chunk = pool->chunks;
    for (; chunk; chunk = chunk->next) {
        int64_t room = chunk->size - (chunk->cursor - reinterpret_cast<uint8_t *>(chunk->base));
        // The comparison is strict, so at least one byte of a chunk stays unused.
        if (room > need)
            break;
    }
    if (chunk == nullptr)
        chunk = Pool_AddChunk(pool, static_cast<int32_t>(need));
    uint8_t *result = chunk->cursor;
    chunk->cursor += need;
    Pool_CountIn(pool);
    return result;
}

void *Pool_Alloc(int32_t size, PoolStruct *pool, const char *file, int32_t line)
{
    OZUL_CHECK_OBJECT(pool, PoolTag);
    OZUL_CHECK_POINTER(file);
    void *member;
    if (pool->passThrough) {
        member = Memory_Alloc(size, file, line);
        Pool_CountIn(pool);
    } else if (pool->stringMode) {
        member = Pool_AllocString(size, pool);
    } else {
        if (size != pool->memberSize)
            OZUL_FATAL("Invalid pool member size (%d != %d) from (%s/%d)\n", size, pool->memberSize, file, line);
        // Pool_AddChunk insists on a count of at least 1, so the free list has an entry
        // afterwards.
        if (pool->freeList == nullptr)
            Pool_AddChunk(pool, 0);
        PoolDescriptorStruct *descriptor = pool->freeList;
        pool->freeList = descriptor->next;
        PoolDescriptorStruct **bucket = &pool->inUseBuckets[Pool_BucketOf(descriptor->member)];
        // The same descriptor now heads its bucket, where Pool_Free will look for it.
        descriptor->next = *bucket;
        *bucket = descriptor;
        Pool_CountIn(pool);
        member = descriptor->member;
        if (pool->zeroFill)
            std::memset(member, 0, static_cast<size_t>(pool->memberSize));
    }
    if (pool->trace)
        Debug_Log("-- Pool Alloc 0x%p : %10d [%s / %d]\n", member, size, file, line);
    return member;
}

// Unlinks the in-use descriptor of member from its bucket; NULL when it is not there.
static PoolDescriptorStruct *Pool_TakeInUse(PoolStruct *pool, void *member)
{
    // Walking the links rather than the descriptors lets the first entry of a bucket be unlinked
    // like any other.
    for (PoolDescriptorStruct **link = &pool->inUseBuckets[Pool_BucketOf(member)]; *link; link = &(*link)->next) {
        if ((*link)->member == member) {
            PoolDescriptorStruct *descriptor = *link;
            *link = descriptor->next;
            return descriptor;
        }
    }
    return nullptr;
}

// Serves only the fatal message in Pool_Free: a non-null result means the member is already free,
// null that the free list does not know it.
static PoolDescriptorStruct *Pool_FindFree(PoolStruct *pool, void *member)
{
    for (PoolDescriptorStruct *d = pool->freeList; d; d = d->next)
        if (d->member == member)
            return d;
    return nullptr;
}

int Pool_Free(PoolStruct *pool, void **member, int32_t size, const char *file, int32_t line)
{
    OZUL_CHECK_OBJECT(pool, PoolTag);
    OZUL_CHECK_POINTER(member);
    if (*member == nullptr)
        return 0;
    if (pool->trace)
        Debug_Log("-- Pool Free  0x%p : %10d [%s / %d]\n", *member, size, file ? file : "(null)", line);
    if (pool->passThrough) {
        Memory_Free(*member, size, file, line);
    } else if (!pool->stringMode) {
        if (size != pool->memberSize)
            OZUL_FATAL("Invalid pool member size (%d != %d) from (%s/%d)\n", size, pool->memberSize,
                       file ? file : "(null)", line);
        // Being found in a bucket is the proof that the pool handed this member out and has not
        // taken it back.
        PoolDescriptorStruct *descriptor = Pool_TakeInUse(pool, *member);
        if (descriptor == nullptr)
            OZUL_FATAL("Unable to find member to free [0x%p] [0x%p]\n", *member,
                       static_cast<void *>(Pool_FindFree(pool, *member)));
        // Pushed at the head, so the member freed last is the next one handed out.
        descriptor->next = pool->freeList;
        pool->freeList = descriptor;
    }
    // String members are not tracked one by one: their text goes back at Pool_Reset.
    if (pool->inUse > 0)
        pool->inUse--;
    *member = nullptr;
    return 0;
}

int Pool_GetUsed(PoolStruct *pool, int32_t *used)
{
    OZUL_CHECK_OBJECT(pool, PoolTag);
    OZUL_CHECK_POINTER(used);
    *used = pool->inUse;
    return 1;
}

int Pool_GetPeak(PoolStruct *pool, int32_t *peak)
{
    OZUL_CHECK_OBJECT(pool, PoolTag);
    OZUL_CHECK_POINTER(peak);
    *peak = pool->peak;
    return 1;
}

int Pool_Reset(PoolStruct *pool)
{
    OZUL_CHECK_OBJECT(pool, PoolTag);
    if (pool->stringMode)
        return Pool_FreeChunks(pool);
    // Chunks are kept and relinked. Both kinds of list must be emptied first, because rebuilding
    // rewrites every descriptor's next pointer.
    std::memset(pool->inUseBuckets, 0, sizeof pool->inUseBuckets);
    pool->freeList = nullptr;
    // The walk runs from newest to oldest and each chunk goes in front, so the oldest chunk is
    // handed out first afterwards.
    for (PoolChunkStruct *chunk = pool->chunks; chunk; chunk = chunk->next)
        Pool_BuildChunk(pool, chunk);
    pool->inUse = 0;
    pool->peak = 0;
    return 1;
}
