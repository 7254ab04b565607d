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

int CacheManager_Create(CacheManagerStruct **handle);
int CacheManager_Destroy(CacheManagerStruct **handle);
int CacheManager_SetLimit(CacheManagerStruct *manager, uint64_t bytes);
int CacheManager_GetLimit(CacheManagerStruct *manager, uint64_t *bytes);
int CacheManager_SetEnabled(CacheManagerStruct *manager, int32_t flag);
int CacheManager_GetEnabled(CacheManagerStruct *manager, int32_t *flag);
int CacheManager_AddCache(CacheManagerStruct *manager, CacheStruct *cache);
int CacheManager_RemoveCache(CacheManagerStruct *manager, CacheStruct *cache);
// 1 when bytes more may be cached for the cache.
int CacheManager_CheckBudget(CacheManagerStruct *manager, CacheStruct *cache, uint32_t bytes);
int CacheManager_UsedMemory(CacheManagerStruct *manager, uint64_t *bytes);

int Cache_Create(CacheStruct **handle);
int Cache_Destroy(CacheStruct **handle);
// Stores the owning download; 0 (nothing stored) for NULL.
int Cache_SetContent(CacheStruct *cache, BaseStruct *download);
int Cache_SetManager(CacheStruct *cache, CacheManagerStruct *manager);
// Takes the download's content and file list, sizes the bit fields, sets the block
// size to the piece length. 0 without a download.
int Cache_Setup(CacheStruct *cache);
int Cache_Read(CacheStruct *cache, void *destination, uint64_t offset, uint64_t length);
int Cache_Write(CacheStruct *cache, const void *data, uint64_t offset, uint64_t length);
int Cache_Process(CacheStruct *cache);
// Writes out every write block. 0 when any could not be written.
int Cache_FlushWrites(CacheStruct *cache);
// Writes out every write block that overlaps piece q. 0 when one could not be
// written, or an earlier write-out of data of piece q failed (reported once).
int Cache_FlushRange(CacheStruct *cache, int32_t piece);
int Cache_FreeAll(CacheStruct *cache);
int Cache_Print(CacheStruct *cache);
int Cache_GetBitfield(CacheStruct *cache, BitFieldStruct **field);
int Cache_GetUsedMemory(CacheStruct *cache, uint64_t *bytes);
int Cache_GetBlockSize(CacheStruct *cache, int32_t *size);
int Cache_MemoryPercent(CacheStruct *cache, float *percent);
int Cache_ReadEfficiency(CacheStruct *cache, float *percent);
int Cache_WriteEfficiency(CacheStruct *cache, float *percent);
