// cache.h — a download's disk cache and the engine-wide cache manager.
//
// The cache sits between the download's piece I/O and its file list. Read blocks
// hold one whole piece read from disk and serve later reads of it (uploads, re-reads
// while hashing); write blocks gather data that arrives in sequence and write it out
// in one run when full, idle or flushed. The manager holds the memory budget
// ("CacheSize"), shares it among the registered caches and makes caches beyond their
// share give memory back.
//
// Coherence: a write drops every read block it touches and first writes out any
// write block it overlaps without continuing it; a read that goes to disk first
// writes out the write blocks over the range it reads; a piece's flush writes every
// write block that overlaps the piece. A block that cannot be written out marks the
// pieces it covers as failed (the next flush of such a piece reports it, so the piece
// is fetched again) and its data is dropped.
//
// Lock order: the cache's mutex, then the manager's, then the storage pool's. All
// block work runs on the manager thread.
#pragma once

#include <cstdint>

#include "runtime/linked.h"

struct BaseStruct;
struct BitFieldStruct;
struct CacheStruct;
struct ContentStruct;
struct FileListStruct;
struct MutexStruct;
struct PoolStruct;

enum : int32_t {
    CACHE_BLOCKS_PER_CHUNK = 5,
};

extern const char CacheManagerTag[];
extern const char CacheTag[];
extern const char CacheListTag[];
extern const char CacheAllocTag[];
extern const char CacheAllocListTag[];

struct CacheAllocStruct {
    const char *tag;
    double lastAccess;
    double created;
    double deactivatedAt; // 0 while active
    int32_t unverified;   // read blocks: the piece was not verified when the block became active
    int32_t kind;         // 0 read, 1 write
    int32_t active;
    uint64_t offset;
    uint64_t end;
    uint8_t *buffer;
    int32_t bufferSize;
    int32_t used;
    LinkedLinks<CacheAllocStruct> links;
};
using CacheAllocList = LinkedList<LinkedBy<CacheAllocStruct, &CacheAllocStruct::links, CacheAllocListTag>>;

struct CacheStruct {
    const char *tag;
    FileListStruct *fileList;
    MutexStruct *mutex;
    struct CacheManagerStruct *manager;
    BaseStruct *download;
    ContentStruct *content;
    CacheAllocStruct *lastBlock;
    uint64_t usedMemory;
    int32_t blockSize;
    int32_t diskReads;
    int32_t readRequests;
    int32_t diskWrites;
    int32_t writeRequests;
    double lastAgeing;
    BitFieldStruct *cachedPieces;
    BitFieldStruct *failedPieces; // pieces whose data could not be written out
    PoolStruct *blockPool;
    CacheAllocList blocks;
    LinkedLinks<CacheStruct> links;
};
using CacheList = LinkedList<LinkedBy<CacheStruct, &CacheStruct::links, CacheListTag>>;

struct CacheManagerStruct {
    const char *tag;
    MutexStruct *mutex;
    uint64_t limit;
    int32_t enabled;
    CacheList caches;
};

// Conventions of this interface: results are 1 for success; a NULL or foreign
// handle, or a NULL out-parameter, is fatal (tag check); out-parameters are written
// on every 1. Any thread unless a function says otherwise.

// Creates an empty manager (no limit, caching off) into *handle. 1.
int CacheManager_Create(CacheManagerStruct **handle);
// Frees the manager and clears *handle; the caches still registered are not touched
// (their owners remove them first). 1.
int CacheManager_Destroy(CacheManagerStruct **handle);
// The memory budget in bytes shared by every registered cache (0: nothing is cached).
// Takes effect at the next budget check. 1.
int CacheManager_SetLimit(CacheManagerStruct *manager, uint64_t bytes);
// *bytes := the budget. 1.
int CacheManager_GetLimit(CacheManagerStruct *manager, uint64_t *bytes);
// Write gathering on (1) or off (0: every write goes straight to the disk). 1.
int CacheManager_SetEnabled(CacheManagerStruct *manager, int32_t flag);
// *flag := the enabled flag. 1.
int CacheManager_GetEnabled(CacheManagerStruct *manager, int32_t *flag);
// Registers the cache (not owned) and makes this its manager, under the manager's
// mutex. A cache is registered once. 1.
int CacheManager_AddCache(CacheManagerStruct *manager, CacheStruct *cache);
// Unregisters the cache and clears its manager; its blocks stay until freed. 1.
int CacheManager_RemoveCache(CacheManagerStruct *manager, CacheStruct *cache);
// 1 when bytes more may be cached for the cache (its share of the budget is the
// limit over the registered caches); 0 when not, after asking caches beyond their
// share to give memory back. Manager thread.
int CacheManager_CheckBudget(CacheManagerStruct *manager, CacheStruct *cache, uint32_t bytes);
// *bytes := the memory held by all registered caches now. 1.
int CacheManager_UsedMemory(CacheManagerStruct *manager, uint64_t *bytes);

// Creates an empty cache (no download, no manager, no blocks) into *handle. 1.
int Cache_Create(CacheStruct **handle);
// Writes out and frees every block, frees the cache and clears *handle. The owner
// unregisters it from its manager first. 1 (a failed write-out is lost here).
int Cache_Destroy(CacheStruct **handle);
// Stores the owning download (not owned); 0 (nothing stored) for NULL.
int Cache_SetContent(CacheStruct *cache, BaseStruct *download);
// Stores the manager (not owned; NULL: none), as CacheManager_AddCache does. 1.
int Cache_SetManager(CacheStruct *cache, CacheManagerStruct *manager);
// Takes the download's content and file list, sizes the bit fields, sets the block
// size to the piece length. 0 without a download.
int Cache_Setup(CacheStruct *cache);
// Reads length bytes at stream offset into destination (length bytes of room): from
// a read block, else from disk through a new read block of the whole piece when the
// budget allows, else straight from disk. 1, or 0 when the disk read failed (the
// destination's contents are then unspecified). Manager thread.
int Cache_Read(CacheStruct *cache, void *destination, uint64_t offset, uint64_t length);
// Writes length bytes of data at stream offset: into a write block when caching is
// on and the budget allows, else straight to disk. 1, or 0 when a write to disk
// failed (the pieces covered are marked failed). Manager thread.
int Cache_Write(CacheStruct *cache, const void *data, uint64_t offset, uint64_t length);
// The periodic step: at most every 30 s, writes out idle write blocks and
// frees idle read buffers. Run by the download's step; also at every read and write.
// 1. Manager thread.
int Cache_Process(CacheStruct *cache);
// Writes out every write block. 0 when any could not be written.
int Cache_FlushWrites(CacheStruct *cache);
// Writes out every write block that overlaps piece q. 0 when one could not be
// written, or an earlier write-out of data of piece q failed (reported once).
int Cache_FlushRange(CacheStruct *cache, int32_t piece);
// Writes out every write block, then frees every block. 0 when a write-out failed
// (its data is dropped all the same).
int Cache_FreeAll(CacheStruct *cache);
// Writes the cache's figures (hit rates, memory, blocks) to the debug log. 1.
int Cache_Print(CacheStruct *cache);
// *field := the pieces held in read blocks (owned by the cache; valid while it
// lives, changed by the manager thread). 1.
int Cache_GetBitfield(CacheStruct *cache, BitFieldStruct **field);
// *bytes := the memory the cache's active blocks hold. 1.
int Cache_GetUsedMemory(CacheStruct *cache, uint64_t *bytes);
// *size := the block size (the piece length; 0 before Cache_Setup). 1.
int Cache_GetBlockSize(CacheStruct *cache, int32_t *size);
// *percent := the memory held as a share of the manager's budget, 0..100 (0
// without a manager or budget). 1.
int Cache_MemoryPercent(CacheStruct *cache, float *percent);
// *percent := the reads (writes) served without a disk access, as a share of all
// reads (writes), 0..100 (0 before the first). 1.
int Cache_ReadEfficiency(CacheStruct *cache, float *percent);
int Cache_WriteEfficiency(CacheStruct *cache, float *percent);
