// piece.cpp — the piece picker (piece.h).
#include "base/piece.h"

#include "base/alert.h"
#include "base/base.h"
#include "base/content.h"
#include "base/slice.h"
#include "runtime/bitfield.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/random.h"

static const char OzulModulePath[] = ".\\base\\piece";

const char PieceTag[] = "PieceStruct:.\\base\\piece";

// Indexed directly by the PIECE_ORDER_ value, so the entries must stay in the order of those
// constants, with SkipAll last.
static const char *const PieceOrderNames[] = {
    "Sequential", "Random", "Scarcity", "Backward", "Scissor", "SequentialRanged", "SequentialStrict", "SkipAll",
};

// Parent, content and availability are not set here, yet later calls test them for null, so the
// object must start out zeroed.
static int Piece_Init(PieceStruct *picker)
{
    picker->partialOn = 1;
    picker->priorityOn = 1;
    String_Copy(picker->statusText, sizeof(picker->statusText), "Initialized");
    BitField_Create(&picker->candidates);
    BitField_Create(&picker->reserved);
    Slice_Create(&picker->partial);
    Slice_Create(&picker->priority);
    return 1;
}

static int Piece_Cleanup(PieceStruct *picker)
{
    // The size passed to the free is the one the array was allocated with, so availability and
    // availabilitySize must change together.
    if (picker->availability)
        Memory_Free(picker->availability, picker->availabilitySize, OZUL_HERE);
    picker->availability = nullptr;
    picker->availabilitySize = 0;
    Slice_Destroy(&picker->priority);
    Slice_Destroy(&picker->partial);
    BitField_Destroy(&picker->reserved);
    BitField_Destroy(&picker->candidates);
    return 1;
}

int Piece_Create(PieceStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *picker = static_cast<PieceStruct *>(Memory_Alloc(sizeof(PieceStruct), OZUL_HERE));
    picker->tag = PieceTag;
    // The caller's handle is set after this, so it never points at a half-built picker.
    Piece_Init(picker);
    *handle = picker;
    return 1;
}

int Piece_Destroy(PieceStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    PieceStruct *picker = *handle;
    OZUL_CHECK_OBJECT(picker, PieceTag);
    Piece_Cleanup(picker);
    // With the tag cleared before the free, a stale pointer no longer passes for a live picker.
    picker->tag = nullptr;
    Memory_Free(picker, sizeof(PieceStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

int Piece_SetParent(PieceStruct *picker, BaseStruct *download)
{
    OZUL_CHECK_OBJECT(picker, PieceTag);
    OZUL_CHECK_POINTER(download);
    // A picker belongs to one download for its whole life; a second call is fatal, even with the
    // same download.
    if (picker->parent)
        OZUL_FATAL("Parent handle already set\n");
    picker->parent = download;
    // The content pointer is fetched once and kept. Piece_ChooseNext insists on it, so this call
    // must come before any choice.
    Base_GetContent(download, &picker->content);
    Slice_SetBase(picker->partial, download);
    Slice_SetBase(picker->priority, download);
    return 1;
}

// The mode is stored unchecked. With an unknown value Piece_ChooseNext still serves the partial
// and priority lists, then logs the mode and answers 0.
int Piece_SetOrder(PieceStruct *picker, int32_t mode)
{
    OZUL_CHECK_OBJECT(picker, PieceTag);
    picker->orderMode = mode;
    return 1;
}

// Any value is accepted here, because the piece count may not be known yet; Piece_ChooseNext
// clamps it to 0..count-1. Only the sequential modes use it.
int Piece_SetStartIndex(PieceStruct *picker, int32_t index)
{
    OZUL_CHECK_OBJECT(picker, PieceTag);
    picker->startIndex = index;
    return 1;
}

int Piece_DisablePriority(PieceStruct *picker)
{
    OZUL_CHECK_OBJECT(picker, PieceTag);
    picker->priorityOn = 0;
    return 1;
}

// From then on, blocks given back are dropped rather than kept, and their pieces are unreserved so
// that they can be chosen again as a whole.
int Piece_DisablePartial(PieceStruct *picker)
{
    OZUL_CHECK_OBJECT(picker, PieceTag);
    picker->partialOn = 0;
    return 1;
}

int Piece_EnableLog(PieceStruct *picker)
{
    OZUL_CHECK_OBJECT(picker, PieceTag);
    picker->logFlag = 1;
    return 1;
}

// Hands out the picker's own field, not a copy: a bit changed by the caller changes what the next
// choice may take. The picker keeps ownership.
int Piece_GetBitField(PieceStruct *picker, BitFieldStruct **field)
{
    OZUL_CHECK_OBJECT(picker, PieceTag);
    OZUL_CHECK_POINTER(field);
    *field = picker->reserved;
    return 1;
}

// The list stays owned by the picker, and blocks the caller adds or removes are seen by the next
// choice.
int Piece_GetPartialList(PieceStruct *picker, SliceStruct **list)
{
    OZUL_CHECK_OBJECT(picker, PieceTag);
    OZUL_CHECK_POINTER(list);
    *list = picker->partial;
    return 1;
}

int Piece_GetOrderName(int32_t mode, char *text)
{
    OZUL_CHECK_POINTER(text);
    // Keeps the table index in range; an unknown mode still leaves a printable text behind, with
    // the answer 0.
    if (mode < PIECE_ORDER_SEQUENTIAL || mode > PIECE_ORDER_SKIP_ALL) {
        String_Copy(text, PIECE_NAME_SIZE, "Unknown");
        return 0;
    }
    return String_Copy(text, PIECE_NAME_SIZE, PieceOrderNames[mode]);
}

int Piece_ParseOrderName(const char *text, int32_t *mode)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(mode);
    *mode = 0;
    // SkipAll is never taken from text: a setting cannot switch a download off.
    for (int32_t m = PIECE_ORDER_SEQUENTIAL; m < PIECE_ORDER_SKIP_ALL; m++) {
        // Case is ignored, so "scarcity" and "Scarcity" give the same mode.
        if (String_EqualNoCase(text, PieceOrderNames[m])) {
            *mode = m;
            return 1;
        }
    }
    // Unknown text, and "SkipAll" too, ends here with the mode left at 0.
    return 0;
}

int Piece_LogText(PieceStruct *picker, const char *text)
{
    OZUL_CHECK_OBJECT(picker, PieceTag);
    OZUL_CHECK_POINTER(text);
    // The status text and the message count are updated even with logging off; the flag governs
    // only the alert below.
    String_Copy(picker->statusText, sizeof(picker->statusText), text);
    picker->messageCount++;
    if (picker->logFlag && picker->content) {
        char name[CONTENT_TEXT_SIZE];
        Content_GetName(picker->content, name, sizeof(name));
        // At most ten characters of the content name are printed. The text goes in as an argument,
        // so percent signs in it are not taken as formats.
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "%.10s: %s", name, picker->statusText);
    }
    return 1;
}

static int32_t Piece_Count(PieceStruct *picker)
{
    int32_t count = 0;
    Content_GetPieceCount(picker->content, &count);
    return count;
}

// The bound is the size of the reserved field, which follows the piece count only once
// Piece_ChooseNext has sized it.
static int Piece_IsIndex(PieceStruct *picker, int32_t index)
{
    int32_t size = 0;
    BitField_GetSize(picker->reserved, &size);
    return index >= 0 && index < size;
}

// An index out of range is ignored, so callers may pass on indexes from a list without checking
// them first.
static void Piece_Reserve(PieceStruct *picker, int32_t index, int reserve)
{
    if (!Piece_IsIndex(picker, index))
        return;
    if (reserve)
        BitField_Set(picker->reserved, index);
    else
        BitField_Clear(picker->reserved, index);
}

// Gives a piece back as a whole: with its reservation gone, the next gathering of candidates can
// include it again. An index out of range answers 0.
int Piece_QueueIndex(PieceStruct *picker, int32_t index)
{
    OZUL_CHECK_OBJECT(picker, PieceTag);
    if (!Piece_IsIndex(picker, index))
        return 0;
    Piece_Log(picker, "Queuing index [%d]", index);
    BitField_Clear(picker->reserved, index);
    return 1;
}

// Unreserves every distinct piece of the list.
static void Piece_UnreserveAll(PieceStruct *picker, SliceStruct *list)
{
    SliceMemberStruct *member = nullptr;
    for (int more = Slice_GetFirst(list, &member); more; more = Slice_GetNext(list, member, &member))
        Piece_Reserve(picker, member->index, 0);
}

int Piece_QueuePartial(PieceStruct *picker, SliceStruct *list, int32_t index, int32_t begin, int32_t length)
{
    OZUL_CHECK_OBJECT(picker, PieceTag);
    if (picker->partialOn) {
        Piece_Log(picker, "Queuing partial request [%d:%d:%d]", index, begin, length);
        // The reservation stays set on purpose. The piece is then left out of the fresh
        // candidates, and its missing blocks are handed out again through the partial list.
        Slice_Move(list, picker->partial, index, begin, length);
        return 1;
    }
    // Without a partial list a single block cannot be remembered, so the whole piece becomes free
    // again, along with every other piece in the list, which is emptied.
    Piece_Reserve(picker, index, 0);
    Piece_UnreserveAll(picker, list);
    return Slice_Clear(list);
}

int Piece_ReleaseRequests(PieceStruct *picker, SliceStruct *list)
{
    OZUL_CHECK_OBJECT(picker, PieceTag);
    if (Slice_IsEmpty(list))
        return 1;
    if (picker->partialOn) {
        int32_t blocks = 0, pieces = 0, length = 0;
        Slice_GetCount(list, &blocks);
        Slice_GetPieceCount(list, &pieces);
        Content_GetPieceLength(picker->content, &length);
        // The figures count 16k per block: 5 blocks are logged as 80k, against the full size of
        // the pieces they belong to.
        Piece_Log(picker, "Queue contains %d members (%d unique pieces) (%dk of %dk)", blocks, pieces, blocks * 16,
                  pieces * Slice_BlockCount(length) * 16);
        // As in Piece_QueuePartial, the pieces stay reserved while their blocks wait in the
        // partial list.
        Slice_MoveAll(list, picker->partial);
    } else {
        Piece_UnreserveAll(picker, list);
    }
    return Slice_Clear(list);
}

// Continues piece p into destination: all its blocks when there is no source list,
// or the ones the source list holds (all of the piece with perBlock 0).
static int Piece_ContinueRequest(PieceStruct *picker, int32_t p, SliceStruct *source, SliceStruct *destination,
                                 int32_t perBlock, const char *name)
{
    // Reserving takes the piece out of later ordinary choices, so two sources do not fetch it at
    // once. In the end game the bit may already be set.
    Piece_Reserve(picker, p, 1);
    if (source == nullptr) {
        if (!Slice_AddPiece(destination, p))
            return 0;
        // The destination now holds the whole piece, so blocks of it left in either list would be
        // requested a second time.
        Slice_RemovePiece(picker->partial, p);
        Slice_RemovePiece(picker->priority, p);
        return 1;
    }
    if (!perBlock) {
        // This source takes whole pieces: the listed blocks are discarded and the full piece is
        // requested, including blocks that may have arrived before.
        Slice_RemovePiece(source, p);
        Piece_Log(picker, "Continuing %s request index [%d]", name, p);
        return Slice_AddPiece(destination, p);
    }
    SliceMemberStruct *member = nullptr;
    while (Slice_FindPiece(source, p, &member)) {
        int32_t index = 0, begin = 0, length = 0;
        // The block's numbers are copied out before the move, which takes the member out of the
        // source list. That removal is also what ends this loop.
        Slice_GetMember(source, member, &index, &begin, &length);
        Piece_Log(picker, "Continuing %s request [%d:%d:%d]", name, p, begin, length);
        Slice_Move(source, destination, index, begin, length);
    }
    return 1;
}

// The lowest piece of the list that the source has (any with no field) and that is
// not had yet; given-back blocks of a piece verified meanwhile are dropped.
static int Piece_FillFromList(PieceStruct *picker, SliceStruct *list, BitFieldStruct *candidateField, int32_t perBlock,
                              SliceStruct *destination, const char *name)
{
    BitFieldStruct *have = nullptr;
    Content_GetBitField(picker->content, &have);
    SliceMemberStruct *member = nullptr;
    int more = Slice_GetFirst(list, &member);
    while (more) {
        int32_t index = member->index;
        // The range test must come first, since the bit lookup needs a valid index. A list can
        // outlive a change of the piece count.
        if (!Piece_IsIndex(picker, index) || BitField_IsSet(have, index)) {
            Slice_RemovePiece(list, index);
            // The removal takes away the current member too, so the walk starts again from the
            // head instead of following a dead link.
            more = Slice_GetFirst(list, &member);
            continue;
        }
        if (candidateField == nullptr || BitField_IsSet(candidateField, index)) {
            Piece_Log(picker, "Filling request queue from %s list [%d]", name, index);
            return Piece_ContinueRequest(picker, index, list, destination, perBlock, name);
        }
        // Skip the rest of this piece's blocks.
        do
            more = Slice_GetNext(list, member, &member);
        while (more && member->index == index);
    }
    return 0;
}

// Makes the working arrays match the piece count (a change clears the reservations).
static void Piece_Resize(PieceStruct *picker, int32_t count)
{
    // An unchanged count must return here, because Piece_ChooseNext calls this each time and the
    // reservations have to survive between choices.
    if (count == picker->availabilitySize)
        return;
    BitField_SetSize(picker->candidates, count);
    BitField_SetSize(picker->reserved, count);
    BitField_ClearAll(picker->candidates);
    BitField_ClearAll(picker->reserved);
    // The old array is freed with the old size, so availabilitySize may be updated only
    // afterwards.
    if (picker->availability)
        Memory_Free(picker->availability, picker->availabilitySize, OZUL_HERE);
    picker->availability = count > 0 ? static_cast<uint8_t *>(Memory_Alloc(count, OZUL_HERE)) : nullptr;
    picker->availabilitySize = count;
}

static uint32_t Piece_NextRandom(PieceStruct *picker)
{
    RandomStruct *random = nullptr;
    Base_GetRandom(picker->parent, &random);
    return Random_Next(random);
}

// The n-th (from 1) candidate at or after from; -1 when there are fewer.
static int32_t Piece_NthCandidate(PieceStruct *picker, int32_t from, uint32_t n, int32_t count)
{
    // The count drops only on set bits. With candidates 2, 5 and 9, from 3 and n 2, piece 5 brings
    // n to 1 and piece 9 brings it to 0, so 9 is returned.
    for (int32_t i = from; i < count; i++)
        if (BitField_IsSet(picker->candidates, i) && --n == 0)
            return i;
    return -1;
}

static int32_t Piece_FillSequential(PieceStruct *picker, int32_t start, int32_t count)
{
    int32_t i = Piece_NthCandidate(picker, start < 0 ? 0 : start, 1, count);
    Piece_Log(picker, "Filling request queue sequentially (%d:%d)", i, start);
    return i;
}

static int32_t Piece_FillRandom(PieceStruct *picker, int32_t count)
{
    uint32_t r = Piece_NextRandom(picker);
    int32_t c = 0;
    BitField_GetSetCount(picker->candidates, &c);
    // When every piece is a candidate the random number is the index itself and no scan is needed.
    // Otherwise it picks a rank: with 3 candidates and r 7, 7 % 3 + 1 asks for the second. The
    // caller has ruled out an empty field, so c is not 0.
    int32_t i = c == count ? static_cast<int32_t>(r % static_cast<uint32_t>(count))
                           : Piece_NthCandidate(picker, 0, r % static_cast<uint32_t>(c) + 1, count);
    Piece_Log(picker, "Filling request queue randomly (%d)", i);
    return i;
}

static int32_t Piece_FillScarcity(PieceStruct *picker, int32_t count)
{
    Piece_Log(picker, "Filling request queue based on scarcity");
    // Writes one byte per piece into the array, which Piece_Resize must have sized to this count
    // first.
    Base_GetAvailability(picker->parent, picker->availability, count);
    Piece_Log(picker, "Scarcity calculated, selecting index");
    // The minimum starts at the upper limit, so a piece exactly at that limit is first met by the
    // equality branch below; the test for zero ties there records its start.
    int32_t minimum = PIECE_MAX_AVAILABILITY, highest = 0, ties = 0, start = -1;
    for (int32_t i = 0; i < count; i++) {
        if (!BitField_IsSet(picker->candidates, i))
            continue;
        int32_t a = picker->availability[i];
        if (a > highest)
            highest = a;
        // Nobody has a piece of availability 0: asking for it would stall.
        if (a == 0)
            continue;
        if (a < minimum) {
            minimum = a;
            ties = 1;
            start = i;
        } else if (a == minimum) {
            if (ties++ == 0)
                start = i;
        }
    }
    // Candidates exist but no source has any of them, so nothing is chosen.
    if (ties == 0) {
        Piece_Log(picker, "Frequency [%d min hits] [start at %d] [%d to %d] selected [%d (%d)]", ties, start, minimum,
                  highest, -1, 0);
        return -1;
    }
    // Picks evenly among the rarest pieces, so that sources do not all go for the lowest index.
    uint32_t r = Piece_NextRandom(picker) % static_cast<uint32_t>(ties);
    int32_t chosen = -1;
    // Starts at the first tie, and r drops only on ties: with r 1 the first tie is passed over and
    // the second is chosen.
    for (int32_t i = start; i < count && chosen < 0; i++)
        if (BitField_IsSet(picker->candidates, i) && picker->availability[i] == minimum && r-- == 0)
            chosen = i;
    Piece_Log(picker, "Frequency [%d min hits] [start at %d] [%d to %d] selected [%d (%d)]", ties, start, minimum,
              highest, chosen, chosen >= 0 ? static_cast<int32_t>(picker->availability[chosen]) : 0);
    return chosen;
}

static int32_t Piece_FillBackward(PieceStruct *picker, int32_t count)
{
    int32_t i = count - 1;
    while (i >= 0 && !BitField_IsSet(picker->candidates, i))
        i--;
    Piece_Log(picker, "Filling request queue backward (%d)", i);
    return i;
}

// Candidates of this choice; 1 when some remain before the end game widened them.
static void Piece_GatherCandidates(PieceStruct *picker, int32_t mode, int32_t state)
{
    BitFieldStruct *have = nullptr, *wanted = nullptr, *checked = nullptr;
    Content_GetBitField(picker->content, &have);
    Content_GetRequestBitField(picker->content, &wanted);
    Content_GetCheckedBitField(picker->content, &checked);
    if (mode == PIECE_ORDER_SEQUENTIAL_STRICT) {
        // The strict mode ignores what is wanted, had or reserved, because its source delivers the
        // pieces in file order whatever the picker would prefer.
        BitField_SetAll(picker->candidates);
    } else {
        // Wanted, less had, less reserved: with 1 to 5 wanted, 2 had and 4 reserved, pieces 1, 3
        // and 5 remain.
        BitField_Copy(picker->candidates, wanted);
        BitField_Except(picker->candidates, have);
        BitField_Except(picker->candidates, picker->reserved);
    }
    // While the check is running, only pieces it has already passed may be asked for; for the
    // others the had field is not settled yet.
    if (state == BASE_STATE_CHECKING)
        BitField_Intersect(picker->candidates, checked);
}

// The plain checking state is left out: widening the candidates there would undo the limit to
// checked pieces.
static int Piece_InEndGameState(int32_t state)
{
    return state == BASE_STATE_DOWNLOADING_CHECKING || state == BASE_STATE_DOWNLOADING ||
           state == BASE_STATE_STALLED || state == BASE_STATE_COMPLETE || state == BASE_STATE_SEEDING;
}

int Piece_ChooseNext(PieceStruct *picker, BitFieldStruct *candidateField, int32_t perBlock, SliceStruct *destination,
                     int32_t maxPieces)
{
    OZUL_CHECK_OBJECT(picker, PieceTag);
    OZUL_CHECK_OBJECT(destination, SliceTag);
    OZUL_CHECK_POINTER(picker->content);
    int32_t mode = picker->orderMode;
    if (mode == PIECE_ORDER_SKIP_ALL)
        return 0;
    int32_t count = Piece_Count(picker);
    if (count <= 0)
        return 0;
    Piece_Resize(picker, count);
    if (candidateField) {
        int32_t size = 0;
        BitField_GetSize(candidateField, &size);
        // The fields are combined bit by bit, so a source whose field has another size is refused
        // before any of its bits are used.
        if (size != count) {
            Debug_Log("Piece: candidate field of %d bits for %d pieces\n", size, count);
            return 0;
        }
    }
    if (maxPieces < 1)
        maxPieces = 1;
    int32_t state = 0, endGame = 0;
    Base_GetState(picker->parent, &state);
    Base_GetAllowEndGame(picker->parent, &endGame);

    Piece_GatherCandidates(picker, mode, state);
    // Taken before the source's field is applied: it tells whether the download has any unreserved
    // piece left, not whether this source can supply one.
    int hadCandidates = !BitField_IsEmpty(picker->candidates);
    // End game: only reserved pieces are still missing, so the candidates are rebuilt without
    // subtracting the reservations and a piece may be asked of several sources. Random order
    // spreads the sources over what is left.
    if (!hadCandidates && Piece_InEndGameState(state) && endGame && mode != PIECE_ORDER_SEQUENTIAL_STRICT) {
        BitFieldStruct *have = nullptr, *wanted = nullptr;
        Content_GetBitField(picker->content, &have);
        Content_GetRequestBitField(picker->content, &wanted);
        BitField_Copy(picker->candidates, wanted);
        BitField_Except(picker->candidates, have);
        mode = PIECE_ORDER_RANDOM;
    }
    if (candidateField)
        BitField_Intersect(picker->candidates, candidateField);

    // Clamped for this choice only; the stored index stays as set. As count is at least 1 here,
    // the result is a valid piece.
    int32_t start = picker->startIndex;
    if (start > count - 1)
        start = count - 1;
    if (start < 0)
        start = 0;
    // Sequential modes take nothing below the start; in the strict mode the start
    // piece itself is the next one a whole-file source delivers.
    if (mode == PIECE_ORDER_SEQUENTIAL || mode == PIECE_ORDER_SEQUENTIAL_RANGED ||
        mode == PIECE_ORDER_SEQUENTIAL_STRICT)
        for (int32_t i = 0; i < start; i++)
            BitField_Clear(picker->candidates, i);

    // Not a reason to return yet: pieces with blocks in the partial list are normally reserved, so
    // they are missing from the candidates but can still be continued.
    int empty = BitField_IsEmpty(picker->candidates);
    if (!empty) {
        int32_t blocks = 0, had = 0;
        Slice_GetCount(picker->partial, &blocks);
        BitFieldStruct *have = nullptr;
        Content_GetBitField(picker->content, &have);
        BitField_GetSetCount(have, &had);
        Piece_Log(picker, "Choose next (%d:%d/%d) [%d:%d]", picker->partialOn, perBlock, blocks, had, count);
    }
    // The lists could hand out a piece out of order, which a strictly sequential source cannot
    // deliver.
    if (mode != PIECE_ORDER_SEQUENTIAL_STRICT) {
        // A source that takes whole pieces would fetch finished blocks again, so it turns to the
        // partial list only when no unreserved piece is left.
        if (picker->partialOn && (perBlock || !hadCandidates) &&
            Piece_FillFromList(picker, picker->partial, candidateField, perBlock, destination, "partial"))
            return 1;
        if (picker->priorityOn &&
            Piece_FillFromList(picker, picker->priority, candidateField, perBlock, destination, "priority"))
            return 1;
    }
    if (empty)
        return 0;

    int32_t first = -1;
    switch (mode) {
    case PIECE_ORDER_SEQUENTIAL:
    case PIECE_ORDER_SEQUENTIAL_RANGED:
    case PIECE_ORDER_SEQUENTIAL_STRICT:
        first = Piece_FillSequential(picker, start, count);
        break;
    case PIECE_ORDER_RANDOM:
        first = Piece_FillRandom(picker, count);
        break;
    case PIECE_ORDER_SCARCITY:
        first = Piece_FillScarcity(picker, count);
        break;
    case PIECE_ORDER_BACKWARD:
        // With maxPieces 3, candidates 5 to 9 and 9 the highest, first moves back from 9 to 7, and
        // the run below takes 7, 8 and 9.
        first = Piece_FillBackward(picker, count);
        // The run taken below ends at the chosen piece.
        for (int32_t steps = 1; steps < maxPieces && first > 0 && BitField_IsSet(picker->candidates, first - 1);
             steps++)
            first--;
        break;
    default:
        Piece_Log(picker, "Unknown piece order mode (%d)", mode);
        return 0;
    }
    if (first < 0)
        return 0;
    int32_t taken = 0;
    // Only neighbouring pieces are taken, so the request stays one unbroken range: from 4, with
    // candidates 4, 5 and 7 and maxPieces 3, it takes 4 and 5 and stops at the gap.
    for (int32_t i = first; i < count && taken < maxPieces && BitField_IsSet(picker->candidates, i); i++) {
        if (!Piece_ContinueRequest(picker, i, nullptr, destination, perBlock, "used")) {
            // A refusal of the first piece means nothing was queued. After at least one success
            // the shorter run stands and the answer is 1.
            if (taken == 0)
                return 0;
            break;
        }
        taken++;
    }
    Piece_Log(picker, "Building full request off index (%d:%d)", first, taken);
    return 1;
}
