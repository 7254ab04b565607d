// cache.cpp — the disk cache and its manager (cache.h).
#include "base/cache.h"

#include <cstring>

#include "base/alert.h"
#include "base/base.h"
#include "base/content.h"
#include "base/filelist.h"
#include "runtime/bitfield.h"
#include "runtime/ozul-core.h"
#include "runtime/pool.h"
#include "runtime/thread.h"

// Keeps parts of a download's byte stream in memory blocks between the callers and the file list.
// A read tries an active read block, then a write block, then loads the whole piece, then reads
// the disk directly; a write is appended to a write block ending at its offset, or goes to disk
// when no block can take it. Cache_AllocSetActive puts blocks in and out of use and writes pending
// bytes out, and ageing calls it for idle ones. Cache_SetContent and then Cache_Setup must come
// before reads and writes, and the manager's limit is shared by the caches added to it.
static const char OzulModulePath[] = ".\\base\\cache";

const char CacheManagerTag[] = "CacheManagerStruct:.\\base\\cache";
const char CacheTag[] = "CacheStruct:.\\base\\cache";
const char CacheListTag[] = "CacheStructLinked:.\\base\\cache";
const char CacheAllocTag[] = "CacheAllocStruct:.\\base\\cache";
const char CacheAllocListTag[] = "CacheAllocStructLinked:.\\base\\cache";

// A read block holds a copy of one piece from its start; a write block holds bytes the disk does
// not have yet, and may begin anywhere and run past a piece's end.
enum : int32_t { CACHE_READ = 0, CACHE_WRITE = 1 };

static constexpr double CACHE_AGEING_INTERVAL = 30.0;
static constexpr double CACHE_FORCED_IDLE = 10.0;
// Seconds since creation before an unforced pass may deactivate a block, however idle it is.
static constexpr double CACHE_MINIMUM_AGE = 90.0;
// An inactive block keeps its buffer for at least this many seconds, so that Cache_AllocAdd can
// reuse it.
static constexpr double CACHE_FREE_AFTER = 10.0;

// ---- Manager ------------------------------------------------------------------

int CacheManager_Create(CacheManagerStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *manager = static_cast<CacheManagerStruct *>(Memory_Alloc(sizeof(CacheManagerStruct), OZUL_HERE));
    manager->tag = CacheManagerTag;
    Linked_Init(&manager->caches);
    Mutex_Create(&manager->mutex);
    *handle = manager;
    return 1;
}

// Caches still in the list keep their pointer to the manager, so they must be removed first.
int CacheManager_Destroy(CacheManagerStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    CacheManagerStruct *manager = *handle;
    OZUL_CHECK_OBJECT(manager, CacheManagerTag);
    Mutex_Destroy(&manager->mutex);
    manager->tag = nullptr;
    Memory_Free(manager, sizeof(CacheManagerStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

// A limit of 0 refuses every budget request. Lowering the limit frees nothing by itself; it takes
// effect with the next request.
int CacheManager_SetLimit(CacheManagerStruct *manager, uint64_t bytes)
{
    OZUL_CHECK_OBJECT(manager, CacheManagerTag);
    manager->limit = bytes;
    return 1;
}

int CacheManager_GetLimit(CacheManagerStruct *manager, uint64_t *bytes)
{
    OZUL_CHECK_OBJECT(manager, CacheManagerTag);
    OZUL_CHECK_POINTER(bytes);
    *bytes = manager->limit;
    return 1;
}

int CacheManager_SetEnabled(CacheManagerStruct *manager, int32_t flag)
{
    OZUL_CHECK_OBJECT(manager, CacheManagerTag);
    manager->enabled = flag;
    return 1;
}

int CacheManager_GetEnabled(CacheManagerStruct *manager, int32_t *flag)
{
    OZUL_CHECK_OBJECT(manager, CacheManagerTag);
    OZUL_CHECK_POINTER(flag);
    *flag = manager->enabled;
    return 1;
}

// Each added cache lowers the share of the others, since the limit is divided by their number.
int CacheManager_AddCache(CacheManagerStruct *manager, CacheStruct *cache)
{
    OZUL_CHECK_OBJECT(manager, CacheManagerTag);
    OZUL_CHECK_OBJECT(cache, CacheTag);
    Mutex_Lock(manager->mutex, OZUL_HERE);
    Cache_SetManager(cache, manager);
    Linked_Append(&manager->caches, cache);
    Mutex_Unlock(manager->mutex, OZUL_HERE);
    return 1;
}

// Without a manager the cache writes straight to disk and loads no new read blocks; those it has
// stay until they age.
int CacheManager_RemoveCache(CacheManagerStruct *manager, CacheStruct *cache)
{
    OZUL_CHECK_OBJECT(manager, CacheManagerTag);
    OZUL_CHECK_OBJECT(cache, CacheTag);
    Mutex_Lock(manager->mutex, OZUL_HERE);
    Linked_Unlink(&manager->caches, cache);
    cache->manager = nullptr;
    Mutex_Unlock(manager->mutex, OZUL_HERE);
    return 1;
}

// The caller holds the manager's mutex. Whole buffers are counted, not only their filled bytes.
static uint64_t CacheManager_SumInt(CacheManagerStruct *manager)
{
    uint64_t total = 0;
    for (CacheStruct *c = Linked_GetFirst(&manager->caches); c; c = Linked_GetNext(&manager->caches, c))
        total += c->usedMemory;
    return total;
}

int CacheManager_UsedMemory(CacheManagerStruct *manager, uint64_t *bytes)
{
    OZUL_CHECK_OBJECT(manager, CacheManagerTag);
    OZUL_CHECK_POINTER(bytes);
    Mutex_Lock(manager->mutex, OZUL_HERE);
    *bytes = CacheManager_SumInt(manager);
    Mutex_Unlock(manager->mutex, OZUL_HERE);
    return 1;
}

static int Cache_Age(CacheStruct *cache, int forced);

// Answers 1 when the extra bytes stay within the limit. It runs with the requesting cache's mutex
// held, so the lock order is cache before manager, and code holding the manager's mutex must not
// lock a cache.
int CacheManager_CheckBudget(CacheManagerStruct *manager, CacheStruct *cache, uint32_t bytes)
{
    OZUL_CHECK_OBJECT(manager, CacheManagerTag);
    OZUL_CHECK_OBJECT(cache, CacheTag);
    Mutex_Lock(manager->mutex, OZUL_HERE);
    int32_t count = Linked_GetCount(&manager->caches);
    int result = 0;
    if (manager->limit != 0 && count > 0) {
        uint64_t share = manager->limit / static_cast<uint64_t>(count);
        uint64_t total = CacheManager_SumInt(manager);
        // Only a cache within its share may press the others. With a limit of 400 and four caches
        // the share is 100; one that uses 60 and asks for 8 while the total is 396 starts the
        // ageing below, as 404 exceeds 400.
        if (cache->usedMemory + bytes <= share && total + bytes > manager->limit) {
            // The part of a share too small for a whole block is tolerated. A share of 100 with
            // blocks of 16 leaves 4, so with four such caches only those above 116 are aged.
            uint64_t slack = 0;
            for (CacheStruct *c = Linked_GetFirst(&manager->caches); c; c = Linked_GetNext(&manager->caches, c))
                if (c->blockSize > 0)
                    slack += share % static_cast<uint64_t>(c->blockSize);
            // Caches far beyond their share give memory back to one within it. Their
            // block work runs on this same thread, so their mutexes are not taken.
            for (CacheStruct *c = Linked_GetFirst(&manager->caches); c; c = Linked_GetNext(&manager->caches, c))
                if (c != cache && c->usedMemory > share + slack)
                    Cache_Age(c, 1);
            // Each pass takes at most one block out of use per cache, so the sum may still be too
            // high and the request refused.
            total = CacheManager_SumInt(manager);
        }
        result = total + bytes <= manager->limit ? 1 : 0;
    }
    Mutex_Unlock(manager->mutex, OZUL_HERE);
    return result;
}

// ---- Blocks ---------------------------------------------------------------------

static int32_t Cache_PieceIndex(CacheStruct *cache, uint64_t offset)
{
    // With a blockSize of 262144, offset 600000 lies in piece 2, which starts at 524288. Before
    // Cache_Setup the size is 0, and the test avoids a division by zero.
    return cache->blockSize > 0 ? static_cast<int32_t>(offset / static_cast<uint64_t>(cache->blockSize)) : 0;
}

static int32_t Cache_PieceSize(CacheStruct *cache, int32_t piece)
{
    int32_t size = 0;
    if (cache->content)
        Content_GetPieceSize(cache->content, &size, piece);
    return size;
}

// 1 when the piece is held and was hashed since the content was loaded.
static int Cache_PieceVerified(CacheStruct *cache, int32_t piece)
{
    BitFieldStruct *have = nullptr;
    BitFieldStruct *checked = nullptr;
    Content_GetBitField(cache->content, &have);
    Content_GetCheckedBitField(cache->content, &checked);
    return BitField_IsSet(have, piece) && BitField_IsSet(checked, piece);
}

// Marks every piece a stream range touches as failed.
static void Cache_MarkFailed(CacheStruct *cache, uint64_t offset, uint64_t length)
{
    if (cache->failedPieces == nullptr || length == 0)
        return;
    int32_t count = 0;
    BitField_GetSize(cache->failedPieces, &count);
    // Uses the last byte, not the end. With a blockSize of 262144, 500 bytes at 262000 end with
    // byte 262499 and mark pieces 0 and 1, while a range that ends at 262144 marks only piece 0.
    int32_t last = Cache_PieceIndex(cache, offset + length - 1);
    for (int32_t i = Cache_PieceIndex(cache, offset); i <= last && i < count; i++)
        BitField_Set(cache->failedPieces, i);
}

// Both ranges are half open, so a block over [100, 200) does not overlap a range that starts at
// 200. Inactive and empty blocks never match.
static int Cache_Overlaps(CacheAllocStruct *block, uint64_t offset, uint64_t length)
{
    return block->active && block->used > 0 && block->offset < offset + length &&
           offset < block->offset + static_cast<uint64_t>(block->used);
}

// Switches a block between in use and idle and keeps usedMemory and cachedPieces in step with it.
// Asking for the present state changes nothing and gives 1; 0 means a write block's bytes did not
// reach the disk, and the block is inactive even then.
static int Cache_AllocSetActive(CacheStruct *cache, CacheAllocStruct *block, int32_t state)
{
    if (block->active == state)
        return 1;
    double now = Time_GetSeconds();
    int result = 1;
    if (state == 0) {
        if (block->kind == CACHE_READ) {
            if (cache->cachedPieces)
                BitField_Clear(cache->cachedPieces, Cache_PieceIndex(cache, block->offset));
        } else if (block->used > 0) {
            cache->diskWrites++;
            if (!FileList_Write(cache->fileList, block->buffer, block->offset, static_cast<uint64_t>(block->used))) {
                // Kept, the bytes would later land over newer data of a fetched-again piece.
                Cache_MarkFailed(cache, block->offset, static_cast<uint64_t>(block->used));
                result = 0;
            }
            // The bytes are given up whatever the outcome, so the next user of the buffer starts
            // at its beginning.
            block->used = 0;
        }
        // The buffer stops counting here, although it stays allocated until Cache_AllocFree.
        cache->usedMemory -= static_cast<uint64_t>(block->bufferSize);
        block->deactivatedAt = now;
        block->active = 0;
        return result;
    }
    if (block->kind == CACHE_READ) {
        int32_t piece = Cache_PieceIndex(cache, block->offset);
        // A copy taken before the piece is held and checked may not be final. It is kept out of
        // cachedPieces, and Cache_AllocFind gives it up once the piece is verified.
        block->unverified = Cache_PieceVerified(cache, piece) ? 0 : 1;
        if (!block->unverified && cache->cachedPieces)
            BitField_Set(cache->cachedPieces, piece);
    }
    cache->usedMemory += static_cast<uint64_t>(block->bufferSize);
    block->deactivatedAt = 0;
    block->active = 1;
    return 1;
}

static CacheAllocStruct *Cache_AllocFind(CacheStruct *cache, uint64_t offset, uint64_t length, int32_t kind)
{
    for (CacheAllocStruct *block = Linked_GetFirst(&cache->blocks); block; block = Linked_GetNext(&cache->blocks, block)) {
        if (!block->active || block->kind != kind)
            continue;
        auto end = block->offset + static_cast<uint64_t>(block->used);
        if (kind == CACHE_WRITE) {
            // Only a write that continues exactly at the block's end matches: a block from 0 with
            // 32768 bytes takes a write at 32768 but not one at 49152. Whether the length fits is
            // left to Cache_AllocWrite.
            if (end == offset)
                return block;
            continue;
        }
        if (offset >= block->offset && offset + length <= end) {
            if (block->unverified && Cache_PieceVerified(cache, Cache_PieceIndex(cache, block->offset))) {
                Cache_AllocSetActive(cache, block, 0); // read afresh now that it counts
                return nullptr;
            }
            return block;
        }
    }
    return nullptr;
}

// Leaves usedMemory alone, so the block must be inactive or its size already subtracted by the
// caller.
static void Cache_AllocFree(CacheStruct *cache, CacheAllocStruct *block)
{
    // lastBlock must not keep pointing at a record that goes back to the pool.
    if (cache->lastBlock == block)
        cache->lastBlock = nullptr;
    Linked_Unlink(&cache->blocks, block);
    Memory_Free(block->buffer, block->bufferSize, OZUL_HERE);
    block->tag = nullptr;
    Pool_FreeOf(cache->blockPool, &block, OZUL_HERE);
}

// Returns an inactive, empty block; Cache_AllocRead or Cache_AllocWrite fills and activates it,
// and only then does it count as used memory.
static CacheAllocStruct *Cache_AllocAdd(CacheStruct *cache, uint64_t offset, uint64_t length, int32_t kind)
{
    // A write can come here while such a block exists, when appending to it has just failed; the
    // null then sends the write straight to disk.
    if (Cache_AllocFind(cache, offset, length, kind) != nullptr) {
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Duplicate cache alloc requested [O:%I64d L:%I64d]",
                    static_cast<int64_t>(offset), static_cast<int64_t>(length));
        return nullptr;
    }
    CacheAllocStruct *block = nullptr;
    // Sizes are compared because another Cache_Setup can change blockSize while older blocks are
    // still listed.
    for (CacheAllocStruct *b = Linked_GetFirst(&cache->blocks); b; b = Linked_GetNext(&cache->blocks, b))
        if (!b->active && b->bufferSize >= cache->blockSize) {
            block = b;
            break;
        }
    if (block != nullptr) {
        Linked_Unlink(&cache->blocks, block);
    } else {
        block = Pool_AllocOf<CacheAllocStruct>(cache->blockPool, OZUL_HERE);
        *block = CacheAllocStruct{};
        block->tag = CacheAllocTag;
        block->buffer = static_cast<uint8_t *>(Memory_Alloc(cache->blockSize, OZUL_HERE));
        block->bufferSize = cache->blockSize;
    }
    double now = Time_GetSeconds();
    block->used = 0;
    block->lastAccess = now;
    block->created = now;
    block->kind = kind;
    block->deactivatedAt = 0;
    block->unverified = 0;
    block->offset = offset;
    block->end = offset;
    CacheAllocStruct *at = Linked_GetFirst(&cache->blocks);
    // New blocks go in by offset, but Cache_AllocWrite can restart a block at another offset
    // without relinking it, so a search must not stop early on the order.
    while (at != nullptr && at->offset < offset)
        at = Linked_GetNext(&cache->blocks, at);
    if (at != nullptr)
        Linked_InsertBefore(&cache->blocks, at, block);
    else
        Linked_Append(&cache->blocks, block);
    return block;
}

// Writes out every active write block over [offset, offset + length) except keep.
// 0 when one of them could not be written.
static int Cache_WriteOutOverlapping(CacheStruct *cache, uint64_t offset, uint64_t length, CacheAllocStruct *keep)
{
    int result = 1;
    // The walk goes on after a failure so that the remaining blocks still get written;
    // Cache_AllocSetActive has then marked the pieces of the failed one.
    for (CacheAllocStruct *block = Linked_GetFirst(&cache->blocks); block; block = Linked_GetNext(&cache->blocks, block))
        if (block != keep && block->kind == CACHE_WRITE && Cache_Overlaps(block, offset, length) &&
            !Cache_AllocSetActive(cache, block, 0))
            result = 0;
    return result;
}

// Drops the read blocks whose copy a write over the range makes stale.
static void Cache_DropReadBlocks(CacheStruct *cache, uint64_t offset, uint64_t length)
{
    for (CacheAllocStruct *block = Linked_GetFirst(&cache->blocks); block; block = Linked_GetNext(&cache->blocks, block))
        if (block->kind == CACHE_READ && Cache_Overlaps(block, offset, length))
            Cache_AllocSetActive(cache, block, 0);
}

// Copies a range out of a read block, loading the block first when it is empty. After 0 the caller
// has to get the bytes another way.
static int Cache_AllocRead(CacheStruct *cache, CacheAllocStruct *block, void *destination, uint64_t offset, uint64_t length)
{
    cache->lastBlock = block;
    if (block->used == 0) {
        int32_t size = Cache_PieceSize(cache, Cache_PieceIndex(cache, offset));
        int32_t m = size < block->bufferSize ? size : block->bufferSize;
        block->used = m;
        // The disk must hold the newest bytes before a copy of them is taken.
        if (!Cache_WriteOutOverlapping(cache, block->offset, static_cast<uint64_t>(m), nullptr) ||
            !FileList_Read(cache->fileList, block->buffer, block->offset, static_cast<uint64_t>(m))) {
            // Never activated: it stays out of the used memory and is freed by ageing.
            block->used = 0;
            block->deactivatedAt = Time_GetSeconds();
            return 0;
        }
    }
    // A range that runs past the piece stops here: 500 bytes at 262000 in a piece of 262144 bytes
    // at offset 0 would end at 262500, and Cache_ReadInternal goes on to read them from disk.
    if (offset < block->offset || offset + length > block->offset + static_cast<uint64_t>(block->used))
        return 0;
    block->lastAccess = Time_GetSeconds();
    // Ageing compares this with the block's end to tell whether an unverified piece has been read
    // through.
    block->end = offset + length;
    std::memcpy(destination, block->buffer + (offset - block->offset), static_cast<size_t>(length));
    // Comes last, so that a new block counts as memory and appears in cachedPieces only once its
    // bytes are valid.
    Cache_AllocSetActive(cache, block, 1);
    return 1;
}

static int Cache_AllocWrite(CacheStruct *cache, CacheAllocStruct *block, const void *data, uint64_t offset, uint64_t length)
{
    cache->lastBlock = block;
    // The append does not fit, so the block is written out and restarted at the new offset. With
    // 249856 of 262144 bytes used, 16384 more would make 266240.
    if (static_cast<uint64_t>(block->used) + length > static_cast<uint64_t>(block->bufferSize)) {
        if (!Cache_AllocSetActive(cache, block, 0))
            return 0;
        block->offset = offset;
        block->created = Time_GetSeconds();
    }
    if (length > static_cast<uint64_t>(block->bufferSize))
        return 0;
    // Read copies of the range are stale from here on. Older pending bytes in other write blocks
    // must reach the disk now, or they would later land over these newer ones.
    Cache_DropReadBlocks(cache, offset, length);
    if (!Cache_WriteOutOverlapping(cache, offset, length, block))
        return 0;
    std::memcpy(block->buffer + block->used, data, static_cast<size_t>(length));
    block->used += static_cast<int32_t>(length);
    block->end = block->offset + static_cast<uint64_t>(block->used);
    block->lastAccess = Time_GetSeconds();
    Cache_AllocSetActive(cache, block, 1);
    // A full block can take no further append, so it is written at once and the disk's result
    // becomes the result of this call.
    if (block->used == block->bufferSize)
        return Cache_AllocSetActive(cache, block, 0);
    return 1;
}

static int Cache_HoldsEveryPiece(CacheStruct *cache)
{
    BitFieldStruct *have = nullptr;
    Content_GetBitField(cache->content, &have);
    return BitField_IsFull(have);
}

// Seconds without access before a block may go. While pieces are missing, write blocks may stay
// idle longer than read blocks, 60 against 30; once every piece is held it is the other way round.
static double Cache_AllocMaxIdle(CacheStruct *cache, CacheAllocStruct *block, int forced)
{
    if (forced)
        return CACHE_FORCED_IDLE;
    int all = Cache_HoldsEveryPiece(cache);
    if (block->kind == CACHE_READ)
        return all ? 60.0 : 30.0;
    return all ? 30.0 : 60.0;
}

// One ageing pass (the caller holds the cache's mutex, or runs its block work on
// the same thread). 1 when it deactivated a block.
static int Cache_Age(CacheStruct *cache, int forced)
{
    if (cache->content == nullptr)
        return 0;
    double now = Time_GetSeconds();
    cache->lastAgeing = now;
    CacheAllocStruct *picked = nullptr;
    for (CacheAllocStruct *block = Linked_GetFirst(&cache->blocks); block; block = Linked_GetNext(&cache->blocks, block)) {
        // An inactive block ends the search. Deactivating it again does nothing, yet a forced pass
        // answers 1, and a write that asked for room can then take over its buffer.
        if (!block->active) {
            picked = block;
            break;
        }
        if (block->unverified) {
            // An unverified copy goes once it was read to its end or another block was used last.
            // While it is still being read through it is skipped, whatever its idle time.
            if (block->end == block->offset + static_cast<uint64_t>(block->used) || block != cache->lastBlock) {
                picked = block;
                break;
            }
            continue;
        }
        if (block->lastAccess + Cache_AllocMaxIdle(cache, block, forced) < now &&
            (picked == nullptr || block->lastAccess < picked->lastAccess))
            picked = block;
    }
    int result = 0;
    // With an idle limit of 30, a block created at 100 and last used at 120 is picked at 160, but
    // an unforced pass leaves it in use until 190.
    if (picked != nullptr && (forced || picked->created + CACHE_MINIMUM_AGE <= now)) {
        Cache_AllocSetActive(cache, picked, 0);
        result = 1;
    }
    // At most one buffer is freed per pass; the loop must stop there, because the freed block can
    // no longer lead to the next one.
    for (CacheAllocStruct *block = Linked_GetFirst(&cache->blocks); block; block = Linked_GetNext(&cache->blocks, block))
        if (!block->active && block->deactivatedAt + CACHE_FREE_AFTER <= now) {
            Cache_AllocFree(cache, block);
            break;
        }
    return result;
}

// Without a manager there is no budget, so the answer is a refusal.
static int Cache_CheckBudget(CacheStruct *cache, int32_t piece)
{
    if (cache->manager == nullptr)
        return 0;
    return CacheManager_CheckBudget(cache->manager, cache, static_cast<uint32_t>(Cache_PieceSize(cache, piece)));
}

// ---- Cache ----------------------------------------------------------------------

int Cache_Create(CacheStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *cache = static_cast<CacheStruct *>(Memory_Alloc(sizeof(CacheStruct), OZUL_HERE));
    cache->tag = CacheTag;
    Linked_Init(&cache->blocks);
    Mutex_Create(&cache->mutex);
    BitField_Create(&cache->cachedPieces);
    BitField_Create(&cache->failedPieces);
    // Only the block records come from the pool; their buffers come from Memory_Alloc and are
    // released separately.
    Pool_Create(&cache->blockPool, OZUL_HERE);
    Pool_SetMemberSize(cache->blockPool, sizeof(CacheAllocStruct));
    Pool_SetChunkCount(cache->blockPool, CACHE_BLOCKS_PER_CHUNK);
    *handle = cache;
    return 1;
}

// The manager's list is not touched, so a cache that was added must be removed from it first.
int Cache_Destroy(CacheStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    CacheStruct *cache = *handle;
    OZUL_CHECK_OBJECT(cache, CacheTag);
    // Writes out pending bytes and returns the records while the pool, the bit fields and the
    // mutex still exist.
    Cache_FreeAll(cache);
    Pool_Destroy(&cache->blockPool);
    BitField_Destroy(&cache->cachedPieces);
    BitField_Destroy(&cache->failedPieces);
    Mutex_Destroy(&cache->mutex);
    cache->tag = nullptr;
    Memory_Free(cache, sizeof(CacheStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

int Cache_SetContent(CacheStruct *cache, BaseStruct *download)
{
    OZUL_CHECK_OBJECT(cache, CacheTag);
    if (download == nullptr)
        return 0;
    cache->download = download;
    return 1;
}

// Called alone, this leaves the cache out of the manager's sum and count; CacheManager_AddCache
// does both.
int Cache_SetManager(CacheStruct *cache, CacheManagerStruct *manager)
{
    OZUL_CHECK_OBJECT(cache, CacheTag);
    cache->manager = manager;
    return 1;
}

int Cache_Setup(CacheStruct *cache)
{
    OZUL_CHECK_OBJECT(cache, CacheTag);
    if (cache->download == nullptr)
        return 0;
    Mutex_Lock(cache->mutex, OZUL_HERE);
    Base_GetContent(cache->download, &cache->content);
    Content_GetFileList(cache->content, &cache->fileList);
    int32_t count = 0;
    Content_GetPieceCount(cache->content, &count);
    BitField_SetSize(cache->cachedPieces, count);
    BitField_ClearAll(cache->cachedPieces);
    BitField_SetSize(cache->failedPieces, count);
    BitField_ClearAll(cache->failedPieces);
    // One block buffers one piece. As long as blockSize is 0, reads load no blocks and writes go
    // straight to disk.
    Content_GetPieceLength(cache->content, &cache->blockSize);
    Mutex_Unlock(cache->mutex, OZUL_HERE);
    return 1;
}

// Locks the mutex itself, so Cache_Read and Cache_Write call it before they take the lock.
int Cache_Process(CacheStruct *cache)
{
    OZUL_CHECK_OBJECT(cache, CacheTag);
    Mutex_Lock(cache->mutex, OZUL_HERE);
    if (cache->download != nullptr && Time_GetSeconds() - cache->lastAgeing > CACHE_AGEING_INTERVAL)
        Cache_Age(cache, 0);
    Mutex_Unlock(cache->mutex, OZUL_HERE);
    return 1;
}

// A range that one active write block alone holds is copied from it: those are
// the newest bytes of the range, and reading them back (a piece hashed after a gap
// filled) then neither writes the block out early nor reads a whole piece from disk.
static int Cache_ReadFromWriteBlock(CacheStruct *cache, void *destination, uint64_t offset, uint64_t length)
{
    CacheAllocStruct *holder = nullptr;
    for (CacheAllocStruct *block = Linked_GetFirst(&cache->blocks); block; block = Linked_GetNext(&cache->blocks, block)) {
        if (block->kind != CACHE_WRITE || !Cache_Overlaps(block, offset, length))
            continue;
        // Two blocks over the range would have to be merged; the caller writes them out and reads
        // the disk instead.
        if (holder != nullptr)
            return 0;
        holder = block;
    }
    // A block over [0, 32768) can serve [16384, 32768) but not [16384, 49152).
    if (holder == nullptr || offset < holder->offset ||
        offset + length > holder->offset + static_cast<uint64_t>(holder->used))
        return 0;
    std::memcpy(destination, holder->buffer + (offset - holder->offset), static_cast<size_t>(length));
    holder->lastAccess = Time_GetSeconds();
    cache->lastBlock = holder;
    return 1;
}

// Prefers bytes in memory, then a whole-piece load that later reads of the piece can share, then a
// disk read of just the range.
static int Cache_ReadInternal(CacheStruct *cache, void *destination, uint64_t offset, uint64_t length)
{
    cache->readRequests++;
    CacheAllocStruct *block = Cache_AllocFind(cache, offset, length, CACHE_READ);
    if (block != nullptr && Cache_AllocRead(cache, block, destination, offset, length))
        return 1;
    if (Cache_ReadFromWriteBlock(cache, destination, offset, length))
        return 1;
    int32_t piece = Cache_PieceIndex(cache, offset);
    // Runs before the budget check, so that memory given up by an idle block can be granted to
    // this read.
    Cache_Age(cache, 1);
    if (cache->blockSize > 0 && Cache_CheckBudget(cache, piece)) {
        auto start = static_cast<uint64_t>(piece) * static_cast<uint64_t>(cache->blockSize);
        block = Cache_AllocAdd(cache, start, static_cast<uint64_t>(Cache_PieceSize(cache, piece)), CACHE_READ);
        if (block != nullptr) {
            cache->diskReads++;
            if (Cache_AllocRead(cache, block, destination, offset, length))
                return 1;
        }
    }
    // A block load that failed above was counted too, so one request can add two misses.
    cache->diskReads++;
    if (!Cache_WriteOutOverlapping(cache, offset, length, nullptr))
        return 0;
    return FileList_Read(cache->fileList, destination, offset, length);
}

int Cache_Read(CacheStruct *cache, void *destination, uint64_t offset, uint64_t length)
{
    OZUL_CHECK_OBJECT(cache, CacheTag);
    OZUL_CHECK_POINTER(destination);
    Cache_Process(cache);
    Mutex_Lock(cache->mutex, OZUL_HERE);
    int result = Cache_ReadInternal(cache, destination, offset, length);
    Mutex_Unlock(cache->mutex, OZUL_HERE);
    return result;
}

// A write that goes straight to the disk, with the cache kept coherent around it.
static int Cache_WriteDirect(CacheStruct *cache, const void *data, uint64_t offset, uint64_t length)
{
    cache->diskWrites++;
    Cache_DropReadBlocks(cache, offset, length);
    // Older pending bytes go first so that the new ones land on top; if they cannot be written,
    // the new ones are not tried.
    int result = Cache_WriteOutOverlapping(cache, offset, length, nullptr) &&
                 FileList_Write(cache->fileList, data, offset, length);
    if (!result)
        Cache_MarkFailed(cache, offset, length);
    return result;
}

// A result of 1 means the bytes were taken, not that they are on disk. A later write-out can still
// fail, which marks the pieces for Cache_FlushRange to report.
static int Cache_WriteInternal(CacheStruct *cache, const void *data, uint64_t offset, uint64_t length)
{
    cache->writeRequests++;
    if (cache->manager == nullptr || !cache->manager->enabled || cache->blockSize < 1)
        return Cache_WriteDirect(cache, data, offset, length);
    CacheAllocStruct *block = Cache_AllocFind(cache, offset, length, CACHE_WRITE);
    if (block != nullptr && Cache_AllocWrite(cache, block, data, offset, length))
        return 1;
    int32_t piece = Cache_PieceIndex(cache, offset);
    // When the budget refuses, a forced pass may still retire a block of this cache, and the new
    // one takes its place.
    if (Cache_CheckBudget(cache, piece) || Cache_Age(cache, 1)) {
        // The block starts at the write's own offset rather than the piece's start, since
        // appending needs a run without gaps.
        block = Cache_AllocAdd(cache, offset, static_cast<uint64_t>(Cache_PieceSize(cache, piece)), CACHE_WRITE);
        if (block != nullptr && Cache_AllocWrite(cache, block, data, offset, length))
            return 1;
    }
    return Cache_WriteDirect(cache, data, offset, length);
}

int Cache_Write(CacheStruct *cache, const void *data, uint64_t offset, uint64_t length)
{
    OZUL_CHECK_OBJECT(cache, CacheTag);
    OZUL_CHECK_POINTER(data);
    Cache_Process(cache);
    Mutex_Lock(cache->mutex, OZUL_HERE);
    int result = Cache_WriteInternal(cache, data, offset, length);
    Mutex_Unlock(cache->mutex, OZUL_HERE);
    return result;
}

int Cache_FlushWrites(CacheStruct *cache)
{
    OZUL_CHECK_OBJECT(cache, CacheTag);
    Mutex_Lock(cache->mutex, OZUL_HERE);
    int result = 1;
    // Written blocks stay in the list as inactive, so their buffers can be reused until ageing
    // frees them.
    for (CacheAllocStruct *block = Linked_GetFirst(&cache->blocks); block; block = Linked_GetNext(&cache->blocks, block))
        if (block->kind == CACHE_WRITE && !Cache_AllocSetActive(cache, block, 0))
            result = 0;
    Mutex_Unlock(cache->mutex, OZUL_HERE);
    return result;
}

// Brings the pending bytes of one piece to disk. A write block that reaches into a neighbouring
// piece is written whole.
int Cache_FlushRange(CacheStruct *cache, int32_t piece)
{
    OZUL_CHECK_OBJECT(cache, CacheTag);
    if (cache->content == nullptr)
        return 0;
    Mutex_Lock(cache->mutex, OZUL_HERE);
    auto start = static_cast<uint64_t>(piece) * static_cast<uint64_t>(cache->blockSize);
    int result = Cache_WriteOutOverlapping(cache, start, static_cast<uint64_t>(Cache_PieceSize(cache, piece)), nullptr);
    // A failure of an earlier write-out of this piece is reported to the piece's close.
    if (BitField_IsSet(cache->failedPieces, piece)) {
        // The failure is reported once; clearing the mark lets a piece that is fetched again start
        // without it.
        BitField_Clear(cache->failedPieces, piece);
        result = 0;
    }
    Mutex_Unlock(cache->mutex, OZUL_HERE);
    return result;
}

int Cache_FreeAll(CacheStruct *cache)
{
    OZUL_CHECK_OBJECT(cache, CacheTag);
    // Called before the lock is taken, because Cache_FlushWrites locks the mutex itself.
    int result = Cache_FlushWrites(cache);
    Mutex_Lock(cache->mutex, OZUL_HERE);
    while (CacheAllocStruct *block = Linked_GetFirst(&cache->blocks)) {
        // Cache_AllocFree does not correct usedMemory, so blocks still active are subtracted here;
        // their cachedPieces bits are cleared together below.
        if (block->active)
            cache->usedMemory -= static_cast<uint64_t>(block->bufferSize);
        Cache_AllocFree(cache, block);
    }
    if (cache->cachedPieces)
        BitField_ClearAll(cache->cachedPieces);
    Mutex_Unlock(cache->mutex, OZUL_HERE);
    return result;
}

// 200 requests with 50 misses give 75. Misses can outnumber requests, and the result is then
// negative.
static float Cache_Ratio(int32_t requests, int32_t misses)
{
    if (requests == 0)
        return 0.0f;
    return static_cast<float>(static_cast<double>(requests - misses) / requests * 100.0);
}

int Cache_Print(CacheStruct *cache)
{
    OZUL_CHECK_OBJECT(cache, CacheTag);
    float memory = 0;
    Cache_MemoryPercent(cache, &memory);
    Mutex_Lock(cache->mutex, OZUL_HERE);
    // The number after Hits is the count of all requests, misses included.
    Debug_LogIndent(1, "Cache read efficency at %.02f%% [Hits %d Misses %d]\n",
                    static_cast<double>(Cache_Ratio(cache->readRequests, cache->diskReads)), cache->readRequests,
                    cache->diskReads);
    Debug_LogIndent(1, "Cache write efficency at %.02f%% [Hits %d Misses %d]\n",
                    static_cast<double>(Cache_Ratio(cache->writeRequests, cache->diskWrites)), cache->writeRequests,
                    cache->diskWrites);
    Debug_LogIndent(1, "Cache memory at %.02f%% [Used %d]\n", static_cast<double>(memory),
                    static_cast<int32_t>(cache->usedMemory));
    int32_t count = Linked_GetCount(&cache->blocks);
    if (count > 0) {
        Debug_LogIndent(1, "Cache allocations (%d)\n", count);
        for (CacheAllocStruct *b = Linked_GetFirst(&cache->blocks); b; b = Linked_GetNext(&cache->blocks, b))
            Debug_LogIndent(2, "Alloc [Offset %I64d Length %d / %d CreateTime %.f LastAccesed %.f Active %d]\n",
                            static_cast<int64_t>(b->offset), b->used, b->bufferSize, b->created, b->lastAccess, b->active);
    }
    Mutex_Unlock(cache->mutex, OZUL_HERE);
    return 1;
}

// Hands out the live field, not a copy. A set bit stands for a piece that was verified when its
// read block became active.
int Cache_GetBitfield(CacheStruct *cache, BitFieldStruct **field)
{
    OZUL_CHECK_OBJECT(cache, CacheTag);
    OZUL_CHECK_POINTER(field);
    *field = cache->cachedPieces;
    return 1;
}

int Cache_GetUsedMemory(CacheStruct *cache, uint64_t *bytes)
{
    OZUL_CHECK_OBJECT(cache, CacheTag);
    OZUL_CHECK_POINTER(bytes);
    *bytes = cache->usedMemory;
    return 1;
}

int Cache_GetBlockSize(CacheStruct *cache, int32_t *size)
{
    OZUL_CHECK_OBJECT(cache, CacheTag);
    OZUL_CHECK_POINTER(size);
    *size = cache->blockSize;
    return 1;
}

// Measured against the manager's whole limit, not this cache's share; 0 without a manager or a
// limit.
int Cache_MemoryPercent(CacheStruct *cache, float *percent)
{
    OZUL_CHECK_OBJECT(cache, CacheTag);
    OZUL_CHECK_POINTER(percent);
    *percent = 0;
    if (cache->manager != nullptr && cache->manager->limit != 0)
        *percent = static_cast<float>(static_cast<double>(cache->usedMemory) / static_cast<double>(cache->manager->limit) * 100.0);
    return 1;
}

int Cache_ReadEfficiency(CacheStruct *cache, float *percent)
{
    OZUL_CHECK_OBJECT(cache, CacheTag);
    OZUL_CHECK_POINTER(percent);
    *percent = Cache_Ratio(cache->readRequests, cache->diskReads);
    return 1;
}

// Sixteen writes of 16384 bytes that fill one block of 262144 cost a single disk write, which
// gives 93.75.
int Cache_WriteEfficiency(CacheStruct *cache, float *percent)
{
    OZUL_CHECK_OBJECT(cache, CacheTag);
    OZUL_CHECK_POINTER(percent);
    *percent = Cache_Ratio(cache->writeRequests, cache->diskWrites);
    return 1;
}
