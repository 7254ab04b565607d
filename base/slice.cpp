// slice.cpp — block-request lists (slice.h).
#include "base/slice.h"

#include "base/alert.h"
#include "base/base.h"
#include "base/content.h"
#include "runtime/ozul-core.h"
#include "runtime/pool.h"
#include "runtime/thread.h"

// Keeps a list of block requests, each an (index, begin, length) triple with a sent flag, sorted
// by piece index and then by offset. Additions go through Slice_Insert, which keeps that order and
// refuses duplicates; removals go through Slice_Unlink, which keeps the sent count right and
// returns the record to the list's pool. Searches and piece counts rely on the order to stop early
// or to see a piece's blocks side by side. Functions that turn a piece index into sizes need a
// download bound with Slice_SetBase first; plain block operations do not.
static const char OzulModulePath[] = ".\\base\\slice";

const char SliceTag[] = "SliceStruct:.\\base\\slice";
const char SliceMemberTag[] = "SliceMemberStruct:.\\base\\slice";
const char SliceMemberListTag[] = "SliceMemberStructLinked:.\\base\\slice";

enum { SLICE_POOL_CHUNK = 10 };

// Rounds up, so a short tail counts as a block: with 16 KiB blocks, 40000 bytes give (40000 +
// 16383) / 16384 = 3. Zero and negative sizes give 0, which lets callers pass the size of a failed
// lookup.
int32_t Slice_BlockCount(int64_t size)
{
    if (size <= 0)
        return 0;
    return static_cast<int32_t>((size + SLICE_BLOCK_SIZE - 1) / SLICE_BLOCK_SIZE);
}

// Every block is full except perhaps the last: for 40000 bytes, blocks 0 and 1 have 16384 bytes
// and block 2 has 40000 - 32768 = 7232. A block number outside the piece gives 0.
int32_t Slice_BlockLength(int64_t size, int32_t block)
{
    if (block < 0 || block >= Slice_BlockCount(size))
        return 0;
    // Widened before the multiplication so that the block's offset is computed in 64 bits.
    int64_t rest = size - static_cast<int64_t>(block) * SLICE_BLOCK_SIZE;
    return static_cast<int32_t>(rest < SLICE_BLOCK_SIZE ? rest : static_cast<int64_t>(SLICE_BLOCK_SIZE));
}

int Slice_Create(SliceStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *slice = static_cast<SliceStruct *>(Memory_Alloc(sizeof(SliceStruct), OZUL_HERE));
    slice->tag = SliceTag;
    Mutex_Create(&slice->lock);
    Linked_Init(&slice->members);
    Pool_Create(&slice->pool, OZUL_HERE);
    Pool_SetMemberSize(slice->pool, sizeof(SliceMemberStruct));
    Pool_SetChunkCount(slice->pool, SLICE_POOL_CHUNK);
    *handle = slice;
    return 1;
}

int Slice_Destroy(SliceStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    SliceStruct *slice = *handle;
    OZUL_CHECK_OBJECT(slice, SliceTag);
    // Must come before the pool and the mutex go: clearing takes the lock and hands each record
    // back to the pool.
    Slice_Clear(slice);
    if (slice->members.count != 0)
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Member list count not empty (%d)", slice->members.count);
    Pool_Destroy(&slice->pool);
    Mutex_Destroy(&slice->lock);
    slice->tag = nullptr;
    Memory_Free(slice, sizeof(SliceStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

// Stores only the pointer, replacing an earlier one. Until this is called, piece lookups find
// nothing, so Slice_AddPiece, Slice_GetSliceCount, Slice_GetSliceLength and Slice_IsValidRequest
// return 0.
int Slice_SetBase(SliceStruct *slice, BaseStruct *download)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    OZUL_CHECK_POINTER(download);
    slice->download = download;
    return 1;
}

// Size of piece index of the bound download; 0 when it is not a piece (or no
// download is bound).
static int Slice_PieceSize(SliceStruct *slice, int64_t index, int32_t *size)
{
    *size = 0;
    if (slice->download == nullptr)
        return 0;
    ContentStruct *content = nullptr;
    Base_GetContent(slice->download, &content);
    int32_t count = 0;
    Content_GetPieceCount(content, &count);
    if (index < 0 || index >= count)
        return 0;
    return Content_GetPieceSize(content, size, static_cast<int32_t>(index));
}

static void Slice_Lock(SliceStruct *slice)
{
    Mutex_Lock(slice->lock, OZUL_HERE);
}

static void Slice_Unlock(SliceStruct *slice)
{
    Mutex_Unlock(slice->lock, OZUL_HERE);
}

// Member strictly sorts before (index, begin).
static bool Slice_Before(const SliceMemberStruct *member, int32_t index, int32_t begin)
{
    return member->index < index || (member->index == index && member->begin < begin);
}

// Member sorts strictly after (index, begin): a walk for that pair may stop there.
static bool Slice_Past(const SliceMemberStruct *member, int32_t index, int32_t begin)
{
    return member->index > index || (member->index == index && member->begin > begin);
}

// Ordered insertion, lock held. A new member goes before existing members with the
// same (index, begin).
static int Slice_Insert(SliceStruct *slice, int32_t index, int32_t begin, int32_t length, int alert)
{
    // Ends as the last member that sorts before the new pair, or null when the new member belongs
    // at the front. With (3,0), (3,16384), (5,0) in the list, adding (4,0) leaves it at (3,16384).
    SliceMemberStruct *after = nullptr;
    for (SliceMemberStruct *at = slice->members.first; at; at = at->links.next) {
        // Only an equal triple is a duplicate; the same index and begin with another length is a
        // separate request and gets its own member.
        if (at->index == index && at->begin == begin && at->length == length) {
            if (alert)
                Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Duplicate request made [%d:%d:%d]", index, begin,
                            length);
            return 0;
        }
        if (Slice_Before(at, index, begin))
            after = at;
    }
    auto *member = Pool_AllocOf<SliceMemberStruct>(slice->pool, OZUL_HERE);
    *member = SliceMemberStruct{};
    member->tag = SliceMemberTag;
    member->index = index;
    member->begin = begin;
    member->length = length;
    // A null position has two meanings, told apart here: the list has members but all sort at or
    // after the new one, or it is empty.
    if (after)
        Linked_InsertAfter(&slice->members, after, member);
    else if (slice->members.first)
        Linked_InsertBefore(&slice->members, slice->members.first, member);
    else
        Linked_Append(&slice->members, member);
    return 1;
}

// Sole place where a member's sent flag changes, so sentCount stays equal to the number of flagged
// members. Lock held. The flag must be 0 or 1: the test is for equality, and going from 1 to
// another nonzero value would count the member twice.
static void SliceMember_SetSent(SliceStruct *slice, SliceMemberStruct *member, int32_t sent)
{
    if (member->sent == sent)
        return;
    member->sent = sent;
    slice->sentCount += sent ? 1 : -1;
}

// Unlinks the member and gives its record back, lock held.
static void Slice_Unlink(SliceStruct *slice, SliceMemberStruct *member)
{
    // Clears the flag first so that a sent request leaving the list also leaves sentCount.
    SliceMember_SetSent(slice, member, 0);
    Linked_Unlink(&slice->members, member);
    member->tag = nullptr;
    // Passes the address of this function's own copy, so the caller's pointer keeps its old value
    // and may still be tested for null, though no longer followed.
    Pool_FreeOf(slice->pool, &member, OZUL_HERE);
}

// Lock held. Goes on through members with the same index and begin, since they may differ in
// length, and stops at the first one beyond that pair.
static SliceMemberStruct *Slice_FindInt(SliceStruct *slice, int32_t index, int32_t begin, int32_t length)
{
    for (SliceMemberStruct *at = slice->members.first; at && !Slice_Past(at, index, begin); at = at->links.next)
        if (at->index == index && at->begin == begin && at->length == length)
            return at;
    return nullptr;
}

// Lock held. Returns the listed block with the lowest begin, from which the piece's other blocks
// follow directly.
static SliceMemberStruct *Slice_FindPieceInt(SliceStruct *slice, int32_t index)
{
    for (SliceMemberStruct *at = slice->members.first; at && at->index <= index; at = at->links.next)
        if (at->index == index)
            return at;
    return nullptr;
}

int Slice_Add(SliceStruct *slice, int32_t index, int32_t begin, int32_t length)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    Slice_Lock(slice);
    int result = Slice_Insert(slice, index, begin, length, 1);
    Slice_Unlock(slice);
    return result;
}

// Queues the whole piece as blocks at 0, 16384, 32768 and so on, the last one cut to the piece's
// end. Blocks already listed are skipped without an alert, so a partly queued piece is filled up.
// Returns 0 and adds nothing when the index is not a piece of the bound download.
int Slice_AddPiece(SliceStruct *slice, int32_t index)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    Slice_Lock(slice);
    int32_t size = 0;
    int result = Slice_PieceSize(slice, index, &size);
    int32_t blocks = Slice_BlockCount(size);
    for (int32_t k = 0; result && k < blocks; k++)
        Slice_Insert(slice, index, k * SLICE_BLOCK_SIZE, Slice_BlockLength(size, k), 0);
    Slice_Unlock(slice);
    if (!result)
        Debug_Log("Slice: no piece [%d] to add\n", index);
    return result;
}

int Slice_Remove(SliceStruct *slice, int32_t index, int32_t begin, int32_t length)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    Slice_Lock(slice);
    SliceMemberStruct *member = Slice_FindInt(slice, index, begin, length);
    if (member)
        Slice_Unlink(slice, member);
    Slice_Unlock(slice);
    return member ? 1 : 0;
}

// Returns 1 even when no block of the piece was listed.
int Slice_RemovePiece(SliceStruct *slice, int32_t index)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    Slice_Lock(slice);
    SliceMemberStruct *at = Slice_FindPieceInt(slice, index);
    while (at && at->index == index) {
        // Read before unlinking, because the record goes back to the pool and its links can't be
        // used afterwards.
        SliceMemberStruct *next = at->links.next;
        Slice_Unlink(slice, at);
        at = next;
    }
    Slice_Unlock(slice);
    return 1;
}

int Slice_RemoveMember(SliceStruct *slice, SliceMemberStruct *member)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    OZUL_CHECK_POINTER(member);
    // Found by address before anything is read through it: a member removed
    // earlier is no longer a record of this list.
    Slice_Lock(slice);
    int found = 0;
    for (SliceMemberStruct *at = slice->members.first; at && !found; at = at->links.next)
        found = at == member;
    if (found)
        Slice_Unlink(slice, member);
    Slice_Unlock(slice);
    return found;
}

// Each list is locked in turn, never both at once. The result tells whether the block was in the
// source; if the destination already holds the same triple, the block still leaves the source and
// the destination keeps its one copy. The moved block arrives as not sent.
int Slice_Move(SliceStruct *slice, SliceStruct *destination, int32_t index, int32_t begin, int32_t length)
{
    OZUL_CHECK_OBJECT(destination, SliceTag);
    if (!Slice_Remove(slice, index, begin, length))
        return 0;
    Slice_Add(destination, index, begin, length);
    return 1;
}

// Takes the first member's triple off the list; 0 when it is empty.
static int Slice_TakeFirst(SliceStruct *slice, int32_t *index, int32_t *begin, int32_t *length)
{
    Slice_Lock(slice);
    SliceMemberStruct *first = slice->members.first;
    if (first) {
        *index = first->index;
        *begin = first->begin;
        *length = first->length;
        Slice_Unlink(slice, first);
    }
    Slice_Unlock(slice);
    return first ? 1 : 0;
}

// The two lists must differ: with one list as both, each block taken would be put back and the
// loop would not end. Sent flags are not carried over, and triples the destination already has are
// merged into its copy.
int Slice_MoveAll(SliceStruct *slice, SliceStruct *destination)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    OZUL_CHECK_OBJECT(destination, SliceTag);
    int32_t index = 0, begin = 0, length = 0;
    while (Slice_TakeFirst(slice, &index, &begin, &length))
        Slice_Add(destination, index, begin, length);
    return 1;
}

// Takes the lock anew for each member and drops the triples; sentCount falls along with the
// flagged ones.
int Slice_Clear(SliceStruct *slice)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    int32_t index = 0, begin = 0, length = 0;
    while (Slice_TakeFirst(slice, &index, &begin, &length)) {
    }
    return 1;
}

// The member handed out still belongs to the list and the lock is already released, so the pointer
// holds only until that member is removed. Gives null and 0 when there is no such triple.
int Slice_Find(SliceStruct *slice, SliceMemberStruct **member, int32_t index, int32_t begin, int32_t length)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    OZUL_CHECK_POINTER(member);
    Slice_Lock(slice);
    *member = Slice_FindInt(slice, index, begin, length);
    Slice_Unlock(slice);
    return *member ? 1 : 0;
}

// Gives the piece's listed block with the lowest begin, under the same pointer rule as Slice_Find.
int Slice_FindPiece(SliceStruct *slice, int32_t index, SliceMemberStruct **member)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    OZUL_CHECK_POINTER(member);
    Slice_Lock(slice);
    *member = Slice_FindPieceInt(slice, index);
    Slice_Unlock(slice);
    return *member ? 1 : 0;
}

int Slice_HasPiece(SliceStruct *slice, int32_t index)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    if (slice->members.count == 0)
        return 0;
    Slice_Lock(slice);
    int found = Slice_FindPieceInt(slice, index) ? 1 : 0;
    Slice_Unlock(slice);
    return found;
}

int Slice_GetFirst(SliceStruct *slice, SliceMemberStruct **member)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    OZUL_CHECK_POINTER(member);
    Slice_Lock(slice);
    *member = slice->members.first;
    Slice_Unlock(slice);
    return *member ? 1 : 0;
}

// The current member must still be in the list. A caller that removes members while walking has to
// fetch the next one before removing the current one.
int Slice_GetNext(SliceStruct *slice, SliceMemberStruct *current, SliceMemberStruct **member)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    OZUL_CHECK_OBJECT(current, SliceMemberTag);
    OZUL_CHECK_POINTER(member);
    Slice_Lock(slice);
    *member = current->links.next;
    Slice_Unlock(slice);
    return *member ? 1 : 0;
}

int Slice_GetMember(SliceStruct *slice, SliceMemberStruct *member, int32_t *index, int32_t *begin, int32_t *length)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    OZUL_CHECK_OBJECT(member, SliceMemberTag);
    OZUL_CHECK_POINTER(index);
    OZUL_CHECK_POINTER(begin);
    OZUL_CHECK_POINTER(length);
    Slice_Lock(slice);
    *index = member->index;
    *begin = member->begin;
    *length = member->length;
    Slice_Unlock(slice);
    return 1;
}

int SliceMember_GetSent(SliceMemberStruct *member, int32_t *sent)
{
    OZUL_CHECK_OBJECT(member, SliceMemberTag);
    OZUL_CHECK_POINTER(sent);
    *sent = member->sent;
    return 1;
}

int Slice_MarkSent(SliceStruct *slice, SliceMemberStruct *member)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    OZUL_CHECK_OBJECT(member, SliceMemberTag);
    if (member->sent)
        return 1;
    Slice_Lock(slice);
    SliceMember_SetSent(slice, member, 1);
    Slice_Unlock(slice);
    return 1;
}

// Any nonzero flag is turned into 1, the only set value that SliceMember_SetSent counts correctly.
int Slice_SetSentAll(SliceStruct *slice, int32_t flag)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    Slice_Lock(slice);
    for (SliceMemberStruct *at = slice->members.first; at; at = at->links.next)
        SliceMember_SetSent(slice, at, flag ? 1 : 0);
    Slice_Unlock(slice);
    return 1;
}

int Slice_GetCount(SliceStruct *slice, int32_t *count)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    OZUL_CHECK_POINTER(count);
    *count = slice->members.count;
    return 1;
}

int Slice_GetSentCount(SliceStruct *slice, int32_t *count)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    OZUL_CHECK_POINTER(count);
    *count = slice->sentCount;
    return 1;
}

int Slice_IsEmpty(SliceStruct *slice)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    return slice->members.count == 0 ? 1 : 0;
}

// Counts distinct pieces, not blocks. Since a piece's blocks are adjacent, comparing with the
// previous index is enough: indexes 2, 2, 5 give 2.
int Slice_GetPieceCount(SliceStruct *slice, int32_t *count)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    OZUL_CHECK_POINTER(count);
    *count = 0;
    Slice_Lock(slice);
    // No piece has index -1, so the first member starts a new piece.
    int32_t previous = -1;
    for (SliceMemberStruct *at = slice->members.first; at; at = at->links.next) {
        if (at->index != previous)
            (*count)++;
        previous = at->index;
    }
    Slice_Unlock(slice);
    return 1;
}

int Slice_GetTotalBytes(SliceStruct *slice, uint64_t *bytes)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    OZUL_CHECK_POINTER(bytes);
    *bytes = 0;
    for (SliceMemberStruct *at = slice->members.first; at; at = at->links.next)
        *bytes += static_cast<uint32_t>(at->length);
    return 1;
}

// Sums the listed blocks of one piece, not the piece's full size; the order lets the walk end at
// the first higher index.
int Slice_GetPieceBytes(SliceStruct *slice, uint64_t *bytes, int32_t index)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    OZUL_CHECK_POINTER(bytes);
    *bytes = 0;
    for (SliceMemberStruct *at = slice->members.first; at && at->index <= index; at = at->links.next)
        if (at->index == index)
            *bytes += static_cast<uint32_t>(at->length);
    return 1;
}

// Thanks to the order this is the lowest piece with a listed block. An empty list gives -1 and 0.
int Slice_GetFirstIndex(SliceStruct *slice, int32_t *index)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    OZUL_CHECK_POINTER(index);
    *index = -1;
    SliceMemberStruct *first = slice->members.first;
    if (first == nullptr)
        return 0;
    *index = first->index;
    return 1;
}

// Counts the blocks the whole piece divides into, whatever the list holds. A bad index gives a
// count of 0 and returns 0.
int Slice_GetSliceCount(SliceStruct *slice, int32_t *count, int32_t index)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    OZUL_CHECK_POINTER(count);
    int32_t size = 0;
    int result = Slice_PieceSize(slice, index, &size);
    *count = Slice_BlockCount(size);
    return result;
}

// Worked out from the piece's size, not from listed members. A bad index leaves size at 0, so the
// length is 0 and so is the result, as for a block past the end.
int Slice_GetSliceLength(SliceStruct *slice, int32_t *length, int32_t index, int32_t block)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    OZUL_CHECK_POINTER(length);
    int32_t size = 0;
    Slice_PieceSize(slice, index, &size);
    *length = Slice_BlockLength(size, block);
    return *length > 0 ? 1 : 0;
}

// Accepts a range lying wholly inside one piece, of 1 to SLICE_MAX_REQUEST bytes; it need not
// start on a block boundary. The index is widened to 64 bits for the lookup, so 4294967295 is
// refused as too large and does not turn into -1.
int Slice_IsValidRequest(SliceStruct *slice, uint32_t index, uint32_t begin, uint32_t length)
{
    OZUL_CHECK_OBJECT(slice, SliceTag);
    int32_t size = 0;
    if (!Slice_PieceSize(slice, index, &size))
        return 0;
    if (length < 1 || length > SLICE_MAX_REQUEST)
        return 0;
    // Added in 64 bits: begin 4294967295 with length 1 gives 4294967296 and is refused, where a
    // 32-bit sum would wrap to 0 and pass.
    return static_cast<uint64_t>(begin) + length <= static_cast<uint64_t>(size) ? 1 : 0;
}
