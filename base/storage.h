// storage.h — the engine's pool of open data files. Every read, write, flush, size
// change and rename of a download's files goes through it by full path; the pool
// opens files on demand into a fixed number of slots and recycles the least recently
// used one, so a download of thousands of files holds a handful of descriptors.
// An incomplete file lives under its name plus the partial extension until the file
// list finds it complete and the pool gives it its final name.
//
// One mutex guards the slots and is held across the file I/O (cache mutex first,
// then this one). Paths compare exactly: names that differ in letter case are
// different files on this system.
#pragma once

#include <cstdint>

#include "runtime/linked.h"

struct FileStruct;
struct MutexStruct;

enum : int32_t {
    STORAGE_PATH_SIZE = 320,
    STORAGE_EXTENSION_SIZE = 80,
    STORAGE_DEFAULT_SLOTS = 10,
    STORAGE_MODE_READ = 1,
    STORAGE_MODE_WRITE = 2,
    STORAGE_RENAME_RETRIES = 5,
    STORAGE_RENAME_WAIT_MS = 1000,
};

extern const char StorageTag[];
extern const char StorageMemberTag[];
extern const char StorageMemberListTag[];

struct StorageMemberStruct {
    const char *tag;
    uint8_t open;
    int32_t partial;  // 1: the open file's name on disk carries the extension
    int32_t mode;     // STORAGE_MODE_READ / STORAGE_MODE_WRITE
    char path[STORAGE_PATH_SIZE]; // full path without the extension; "" when closed
    uint32_t checksum;            // CRC-32 of the path; 0 when closed
    int64_t position;             // where the file pointer stands; -1 unknown
    uint64_t size;                // at opening, or as last set through the pool
    FileStruct *file;
    double lastUse;               // engine clock of the last hand-out; 0 never used
    LinkedLinks<StorageMemberStruct> links;
};
using StorageMemberList = LinkedList<LinkedBy<StorageMemberStruct, &StorageMemberStruct::links, StorageMemberListTag>>;

struct StorageStruct {
    const char *tag;
    MutexStruct *mutex;
    FileStruct *probe; // closed: existence tests and renames
    int32_t sparseMode;
    char partialExtension[STORAGE_EXTENSION_SIZE]; // "" or ".xxx"
    int32_t slotCount;
    int32_t openCount;
    StorageMemberList slots;
    int32_t lastError; // errno of the latest failed transfer (ENOSPC tells a full disk)
};

// Conventions of this interface: results are 1 for success and 0 for failure; a
// NULL or foreign handle, or a NULL path, buffer or out-parameter, is fatal. A path
// is the file's full path without the partial extension (at most STORAGE_PATH_SIZE
// - 1 characters). Any thread: the pool's mutex serialises the calls.

// Creates an empty pool (STORAGE_DEFAULT_SLOTS slots, sparse files on, no partial
// extension) into *handle. 1.
int Storage_Create(StorageStruct **handle);
// Closes every open file (without renaming), frees the pool and clears *handle. 1.
int Storage_Destroy(StorageStruct **handle);
// Sets up / tears down a pool embedded in caller-owned memory, as Create and
// Destroy do. 1.
int Storage_Init(StorageStruct *storage);
int Storage_Cleanup(StorageStruct *storage);

// A count below 1 is taken as 1: the pool cannot work without a slot.
int Storage_SetMaxOpenFiles(StorageStruct *storage, int32_t count);
// 1: files are made sparse where the system allows (Storage_SetSparse); 0: never. 1.
int Storage_SetSparseMode(StorageStruct *storage, int32_t flag);
// A text without a leading '.' gets one; "" turns the extension off.
int Storage_SetPartialExtension(StorageStruct *storage, const char *text);
// Copies the partial extension (buffer of STORAGE_PATH_SIZE).
int Storage_GetPath(StorageStruct *storage, char *buffer);
// The name on disk of a full path: the path itself when it exists, else the path
// with the partial extension (buffer of STORAGE_PATH_SIZE). Takes no lock.
int Storage_GetFileName(StorageStruct *storage, char *buffer, const char *path);

// Writes length bytes of data at offset of the file, opening it (created, with its
// folders, under its partial name) into a slot when needed. 1 when every byte was
// written; 0 otherwise, with the error kept for Storage_GetLastError (bytes before
// the failure may be on disk).
int Storage_Write(StorageStruct *storage, const char *path, uint64_t offset, const void *data, uint64_t length);
// Reads length bytes at offset into buffer (length bytes of room). 1 when every byte
// was read; 0 when the file could not be opened, or ended early, or the read failed
// (error kept as for a write; the buffer's contents are then unspecified).
int Storage_Read(StorageStruct *storage, const char *path, uint64_t offset, void *buffer, uint64_t length);
// Makes what was written to the file durable (open for writing when needed). 1, or 0
// with the error kept.
int Storage_Flush(StorageStruct *storage, const char *path);
// Cuts (or extends) the file to length bytes. 1, or 0 with an alert.
int Storage_Truncate(StorageStruct *storage, const char *path, uint64_t length);
// Gives the file size bytes and flushes it; nothing when it has that size already.
// 1, or 0 with an alert.
int Storage_SetSize(StorageStruct *storage, const char *path, uint64_t size);
// Marks the file sparse. 0 when sparse mode is off, the file cannot be opened or the
// system refuses; 1 otherwise.
int Storage_SetSparse(StorageStruct *storage, const char *path);
// Closes the path's slot (1 when a slot held it) and, with rename 1, gives the file
// its final name; a rename that still fails after the retries is reported as an
// error and leaves the partial name (see Storage_HasFinalName).
int Storage_Complete(StorageStruct *storage, const char *path, int32_t rename);
// 1 when the file bears its final name on disk (or no extension is in use).
int Storage_HasFinalName(StorageStruct *storage, const char *path);
// 1 when a slot holds the file open, else 0.
int Storage_IsOpen(StorageStruct *storage, const char *path);
// errno of the latest failed transfer, 0 when none failed since the last success.
int Storage_GetLastError(StorageStruct *storage, int32_t *error);
// Writes the open slots (path, mode, last use) to the debug log. 1.
int Storage_Print(StorageStruct *storage);
