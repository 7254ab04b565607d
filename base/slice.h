// slice.h — block-request lists: (piece, begin, length) triples with a sent flag,
// sorted by piece and begin, without duplicates. Peer connections keep their
// requests in them, the piece picker its given-back blocks, a reliable source the
// blocks of its current range. Manager thread; each list has its own mutex
// (not recursive), held for the whole of each locked operation.
#pragma once

#include <cstdint>

#include "runtime/linked.h"

struct BaseStruct;
struct MutexStruct;
struct PoolStruct;

enum : int32_t {
    SLICE_BLOCK_SIZE = 16384,
    // The largest request a peer connection serves.
    SLICE_MAX_REQUEST = 131072,
};

extern const char SliceTag[];
extern const char SliceMemberTag[];
extern const char SliceMemberListTag[];

struct SliceMemberStruct {
    const char *tag;  // SliceMemberTag
    int32_t sent;     // 1: the request went out; 0 at insertion
    int32_t index;
    int32_t begin;
    int32_t length;
    LinkedLinks<SliceMemberStruct> links;
};

using SliceMemberList = LinkedList<LinkedBy<SliceMemberStruct, &SliceMemberStruct::links, SliceMemberListTag>>;

// Invariants: ascending (index, begin); no two members with the same triple;
// sentCount is the number of members with sent 1.
struct SliceStruct {
    const char *tag; // SliceTag
    MutexStruct *lock;
    SliceMemberList members;
    int32_t sentCount;
    BaseStruct *download; // piece sizes and count come from its content
    PoolStruct *pool;     // member records, 10 per chunk
};

int Slice_Create(SliceStruct **handle);
// Clears the list (alert when members were left behind), frees pool, lock, object.
int Slice_Destroy(SliceStruct **handle);
// The download whose content gives the piece sizes. 1.
int Slice_SetBase(SliceStruct *slice, BaseStruct *download);

// Inserts one request; 0 with the alert "Duplicate request made [%d:%d:%d]" when
// the same triple is there already.
int Slice_Add(SliceStruct *slice, int32_t index, int32_t begin, int32_t length);
// Inserts every block of the piece (duplicates skipped silently). 1; 0 when the
// download is not set or the piece is not one of its pieces.
int Slice_AddPiece(SliceStruct *slice, int32_t index);
// Removes exactly that triple; 0 when absent.
int Slice_Remove(SliceStruct *slice, int32_t index, int32_t begin, int32_t length);
// Removes every member of the piece; 1 also when there was none.
int Slice_RemovePiece(SliceStruct *slice, int32_t index);
// Removes that member when it is in this list; 0 if not.
int Slice_RemoveMember(SliceStruct *slice, SliceMemberStruct *member);
// Removes the triple here and adds it (unsent) to the destination; 1 when it was
// removed here. The two locks are taken one after the other, never together.
int Slice_Move(SliceStruct *slice, SliceStruct *destination, int32_t index, int32_t begin, int32_t length);
int Slice_MoveAll(SliceStruct *slice, SliceStruct *destination);
int Slice_Clear(SliceStruct *slice);

// Look-ups; the out member is NULL when the answer is 0.
int Slice_Find(SliceStruct *slice, SliceMemberStruct **member, int32_t index, int32_t begin, int32_t length);
int Slice_FindPiece(SliceStruct *slice, int32_t index, SliceMemberStruct **member);
int Slice_HasPiece(SliceStruct *slice, int32_t index);
int Slice_GetFirst(SliceStruct *slice, SliceMemberStruct **member);
int Slice_GetNext(SliceStruct *slice, SliceMemberStruct *current, SliceMemberStruct **member);
int Slice_GetMember(SliceStruct *slice, SliceMemberStruct *member, int32_t *index, int32_t *begin, int32_t *length);

int SliceMember_GetSent(SliceMemberStruct *member, int32_t *sent);
int Slice_MarkSent(SliceStruct *slice, SliceMemberStruct *member);
int Slice_SetSentAll(SliceStruct *slice, int32_t flag);

int Slice_GetCount(SliceStruct *slice, int32_t *count);
int Slice_GetSentCount(SliceStruct *slice, int32_t *count);
int Slice_IsEmpty(SliceStruct *slice);
// Number of distinct pieces among the members.
int Slice_GetPieceCount(SliceStruct *slice, int32_t *count);
int Slice_GetTotalBytes(SliceStruct *slice, uint64_t *bytes);
int Slice_GetPieceBytes(SliceStruct *slice, uint64_t *bytes, int32_t index);
// The first member's piece; 0 (and -1) when the list is empty.
int Slice_GetFirstIndex(SliceStruct *slice, int32_t *index);

// Block arithmetic of a piece of the download: ceil(size / 16384) blocks, the last
// one the remainder. 0 (and 0) for an index that is not a piece.
int Slice_GetSliceCount(SliceStruct *slice, int32_t *count, int32_t index);
int Slice_GetSliceLength(SliceStruct *slice, int32_t *length, int32_t index, int32_t block);
// A remote's request, all three taken as unsigned: a piece of the download,
// 1 <= length <= 131072, and begin + length inside the piece.
int Slice_IsValidRequest(SliceStruct *slice, uint32_t index, uint32_t begin, uint32_t length);

// Block arithmetic of a piece of size bytes (no list needed).
int32_t Slice_BlockCount(int64_t size);
int32_t Slice_BlockLength(int64_t size, int32_t block);
