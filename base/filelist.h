// filelist.h — the files of one download, laid end to end in metainfo order. The
// download's pieces address one continuous stream; the list maps a stream range onto
// the files that hold it and hands each file's share to the storage pool by full
// path, directly or through the download's disk cache. It also creates and sizes the
// files (one allocation step per manager pass), keeps a completion mark per file,
// flushes, erases and counts what already lies on disk.
//
// Names from metainfo are outside input: each path element is checked (no "." or
// "..", no separators, drive colons or control characters), every full path must
// lie under the active path, and two files may never share one name on disk.
//
// No lock of its own: the set-up thread is done with it before the manager thread
// takes it over; the pool and the cache lock their own state.
#pragma once

#include <cstdint>

#include "runtime/linked.h"

struct BaseStruct;
struct BitFieldStruct;
struct CacheStruct;
struct FileStruct;
struct MetaFileStruct;
struct PoolStruct;
struct StorageStruct;

enum : int32_t {
    FILELIST_PATH_SIZE = 320,
    FILELIST_ZERO_BUFFER_LIMIT = 5242880,
    FILELIST_MEMBERS_PER_CHUNK = 10,
    // Failures of one file in a row after which the download gives up on its disk.
    FILELIST_FAILURES_IN_A_ROW = 3,
};

extern const char FileListTag[];
extern const char FileListMemberTag[];
extern const char FileListMemberListTag[];

struct FileListMemberStruct {
    const char *tag;
    char path[FILELIST_PATH_SIZE]; // inside the download, as the metainfo gives it
    char name[FILELIST_PATH_SIZE]; // relative to the active path on disk
    uint64_t length;
    int32_t wanted;
    int32_t completed;
    double creationTime;
    int32_t writeFailures;
    uint64_t streamOffset;
    int32_t firstPiece;
    int32_t lastPiece;
    int32_t failuresInARow; // failed writes since the last good one
    LinkedLinks<FileListMemberStruct> links;
};
using FileListMemberList = LinkedList<LinkedBy<FileListMemberStruct, &FileListMemberStruct::links, FileListMemberListTag>>;

struct FileListStruct {
    const char *tag;
    BaseStruct *download;
    CacheStruct *cache;
    StorageStruct *storage;
    FileStruct *probe;
    int32_t zeroBufferLimit;
    uint8_t *zeroBuffer;
    int32_t zeroBufferSize;
    int32_t locked;
    FileListMemberList files;
    char activePath[FILELIST_PATH_SIZE];
    uint64_t totalSize;
    PoolStruct *memberPool;
    int32_t persistentFailure; // 1 once the disk failed for good (full, or one file failing again and again)
};

// Conventions of this interface: results are 1 for success and 0 for failure; a
// NULL or foreign handle, or a NULL text, buffer or out-parameter, is fatal. Text
// buffers hold FILELIST_PATH_SIZE bytes. Offsets are stream offsets (the files laid
// end to end in list order). Manager thread, except where a function says otherwise.

// Creates an empty list (no download, no storage pool) into *handle. 1.
int FileList_Create(FileListStruct **handle);
// Closes the files (without renaming), frees the members and the list and clears
// *handle. 1.
int FileList_Destroy(FileListStruct **handle);
// Sets up / tears down a list embedded in caller-owned memory, as Create and
// Destroy do. 1.
int FileList_Init(FileListStruct *list);
int FileList_Cleanup(FileListStruct *list);
// Stores the download (a second one is fatal) and takes its cache. 1.
int FileList_SetBase(FileListStruct *list, BaseStruct *download);
// The storage pool the files' reads and writes go through (not owned): the engine's,
// handed down by the download when it joins its manager. Until then no file is
// opened. 1.
int FileList_SetStorage(FileListStruct *list, StorageStruct *storage);
// Builds the files from a metainfo tree. 0 with one alert for a malformed tree or a
// file entry this system refuses (bad path element, missing name, negative or
// overflowing length, two files with one name).
int FileList_LoadMetaInfo(FileListStruct *list, MetaFileStruct *meta);
// Appends an empty, wanted member (owned by the list) and gives it in *member. 1.
int FileList_AddMember(FileListStruct *list, FileListMemberStruct **member);
// Recomputes every member's stream offset and piece range and the total size from
// the lengths and the content's piece length. 1.
int FileList_UpdatePieceRanges(FileListStruct *list);
// Normalises and stores the folder. 0 (nothing stored) when a file's full path would
// lie outside it, would not fit the path buffer, or would equal another file's.
int FileList_SetActivePath(FileListStruct *list, const char *path);
// Copies the active path (normalised, with its trailing separator; "" when unset). 1.
int FileList_GetActivePath(FileListStruct *list, char *buffer);
// *count := the members; *size := the sum of their lengths. 1.
int FileList_GetCount(FileListStruct *list, int32_t *count);
int FileList_GetTotalSize(FileListStruct *list, uint64_t *size);
// *member := the first member; 0 (and NULL) when the list is empty.
int FileList_GetFirstMember(FileListStruct *list, FileListMemberStruct **member);
// *member := the member whose name (relative path) equals name without regard to
// ASCII case; 0 (and NULL) when none does.
int FileList_FindMember(FileListStruct *list, const char *name, FileListMemberStruct **member);
// *member := the non-empty member holding stream byte offset; 0 (and NULL) when none.
int FileList_FindMemberAt(FileListStruct *list, uint64_t offset, FileListMemberStruct **member);
// Piece I/O through the download's cache (straight to the files without one): as
// Cache_Write and Cache_Read.
int FileList_CacheWrite(FileListStruct *list, const void *buffer, uint64_t offset, uint64_t length);
int FileList_CacheRead(FileListStruct *list, void *buffer, uint64_t offset, uint64_t length);
// Direct I/O through the storage pool (the cache's own path to the disk; it must
// have been handed down), split at file boundaries; buffer holds length bytes. 1
// when every byte moved; 0 with an alert when the range lies outside the stream or
// a transfer failed (a failed write counts against its file).
int FileList_Write(FileListStruct *list, const void *buffer, uint64_t offset, uint64_t length);
int FileList_Read(FileListStruct *list, void *buffer, uint64_t offset, uint64_t length);
// One allocation step from piece first. 0 when a file could not be created, sized,
// cut or zero-filled, or when the step made no progress at all.
int FileList_Allocate(FileListStruct *list, int32_t *allocated, int32_t first);
// Marks the wanted files whose pieces are all in have (all files, or with onlyPiece
// 1 only those holding piece) as completed: each is committed, gets its final name
// and is reported to the download's file callback. 1.
int FileList_UpdateCompletion(FileListStruct *list, BitFieldStruct *have, BitFieldStruct *wanted, int32_t onlyPiece,
                              int32_t piece);
// *complete := 1 when every member is completed (also for an empty list). 1.
int FileList_IsComplete(FileListStruct *list, int32_t *complete);
// *count := the failed writes of all members so far. 1.
int FileList_GetErrorCount(FileListStruct *list, int32_t *count);
// *failed 1 once writing has failed for good (no space left, or one file failing
// FILELIST_FAILURES_IN_A_ROW times running); the download then stops with a text.
int FileList_GetPersistentFailure(FileListStruct *list, int32_t *failed);
// *bytes := the sizes on disk of the wanted files (under their final or partial
// names), below folder when it is not NULL, else below the active path. 1.
int FileList_GetBytesOnDisk(FileListStruct *list, uint64_t *bytes, const char *folder);
// The same files, counting only the bytes their disk blocks hold (holes of sparse
// files left out): what is still to be written is the total less this.
int FileList_GetBytesAllocated(FileListStruct *list, uint64_t *bytes, const char *folder);
// Write out the cache's blocks (all, or those overlapping piece q) and commit the
// open files (all, or those lying wholly in piece q). 0 when any of it failed: the
// data is then not known to be on disk.
int FileList_CloseAll(FileListStruct *list);
int FileList_ClosePiece(FileListStruct *list, int32_t piece);
// FileList_CloseAll, then a commit of every file of the list that exists on disk
// (also those whose slots were recycled): what was written is then on the disk.
int FileList_Sync(FileListStruct *list);
// Records the locked flag. A change first closes every file and gives completed
// files whose rename failed their final names. 1.
int FileList_SetLocked(FileListStruct *list, int32_t flag);
// Closes the files and removes every member; the locked flag is set and the active
// path emptied. 1.
int FileList_Clear(FileListStruct *list);
// Deletes the download's own files from disk (by the names the list gave them) and
// the folders they leave empty; with eraseFolder 1 also the active path's folder
// when empty. Members stay, marked not completed. 1.
int FileList_Erase(FileListStruct *list, int32_t eraseFolder);
// Writes the active path and every member (wanted flag, pieces, length, name) to the
// debug log. 1.
int FileList_Dump(FileListStruct *list);

// Member fields. "Name" is the path relative to the active path on disk; "path" is
// the path inside the download as the metainfo gives it. The setters copy at most
// FILELIST_PATH_SIZE - 1 characters; the getters copy into FILELIST_PATH_SIZE bytes.
// SetName / GetPath read and write the name; SetPath / GetName the path. All 1.
int FileListMember_SetName(FileListMemberStruct *member, const char *text);
int FileListMember_GetPath(FileListMemberStruct *member, char *buffer);
int FileListMember_SetPath(FileListMemberStruct *member, const char *text);
int FileListMember_GetName(FileListMemberStruct *member, char *buffer);
// Length in bytes, stream offset of its first byte, first and last piece (set after
// FileList_UpdatePieceRanges). All 1.
int FileListMember_SetLength(FileListMemberStruct *member, uint64_t length);
int FileListMember_GetLength(FileListMemberStruct *member, uint64_t *length);
int FileListMember_SetOffset(FileListMemberStruct *member, uint64_t offset);
int FileListMember_GetOffset(FileListMemberStruct *member, uint64_t *offset);
int FileListMember_SetPieceRange(FileListMemberStruct *member, int32_t first, int32_t last);
// *wanted := 1 when the file is to be downloaded. 1.
int FileListMember_GetWanted(FileListMemberStruct *member, int32_t *wanted);
// *seconds := the file's creation time (engine clock; 0 before allocation). 1.
int FileListMember_GetTime(FileListMemberStruct *member, double *seconds);
// 1 when the file is not empty, else 0.
int FileListMember_HasLength(FileListMemberStruct *member);
// *next := the following member; 0 (and NULL) at the last one.
int FileListMember_GetNext(FileListMemberStruct *member, FileListMemberStruct **next);
// The active path followed by the name. 0 (buffer empty) when that does not fit.
int FileListMember_GetFullPath(FileListMemberStruct *member, FileListStruct *list, char *buffer);
