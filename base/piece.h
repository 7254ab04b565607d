// piece.h — the piece picker of one download, shared by all its sources. A
// requester sets the order mode and start index, then asks for the next piece or
// pieces among the pieces its source has; the picker queues their 16 KiB blocks
// in the requester's block-request list and reserves the pieces until they are
// given back. Blocks given back unfinished wait in the partial list and are
// handed out before new pieces. Manager thread only; no lock (the user-interface
// thread reads the reserved bit field unlocked).
#pragma once

#include <cstdint>

struct BaseStruct;
struct BitFieldStruct;
struct ContentStruct;
struct SliceStruct;

// Piece order modes, shared by the option parser, both swarms and the download.
enum : int32_t {
    PIECE_ORDER_SEQUENTIAL = 0,
    PIECE_ORDER_RANDOM = 1,
    PIECE_ORDER_SCARCITY = 2,
    PIECE_ORDER_BACKWARD = 3,
    PIECE_ORDER_SCISSOR = 4,          // split by the download: never chosen by the picker itself
    PIECE_ORDER_SEQUENTIAL_RANGED = 5,
    PIECE_ORDER_SEQUENTIAL_STRICT = 6, // whole-file sources: the next piece whatever its state
    PIECE_ORDER_SKIP_ALL = 7,
};

enum { PIECE_TEXT_SIZE = 320, PIECE_NAME_SIZE = 80, PIECE_MAX_AVAILABILITY = 250 };

extern const char PieceTag[];

struct PieceStruct {
    const char *tag; // PieceTag
    int32_t logFlag; // 1: messages are echoed as alerts
    int32_t orderMode;
    int32_t partialOn;
    int32_t priorityOn;
    int32_t startIndex;
    char statusText[PIECE_TEXT_SIZE];
    int32_t messageCount;
    SliceStruct *partial;  // blocks and pieces given back by requesters
    SliceStruct *priority; // consulted after the partial list
    uint8_t *availability; // one count per piece (at most 250), availabilitySize bytes, owned
    int32_t availabilitySize;
    BitFieldStruct *candidates; // working set of one choice
    BitFieldStruct *reserved;   // handed to some requester and not given back
    BaseStruct *parent;
    ContentStruct *content;
};

int Piece_Create(PieceStruct **handle);
int Piece_Destroy(PieceStruct **handle);
// Stores the download once (a second call is fatal: "Parent handle already set\n")
// and binds both lists to it.
int Piece_SetParent(PieceStruct *picker, BaseStruct *download);
int Piece_SetOrder(PieceStruct *picker, int32_t mode);
int Piece_SetStartIndex(PieceStruct *picker, int32_t index);
int Piece_DisablePriority(PieceStruct *picker);
int Piece_DisablePartial(PieceStruct *picker);
int Piece_EnableLog(PieceStruct *picker);
// The reserved bit field.
int Piece_GetBitField(PieceStruct *picker, BitFieldStruct **field);
int Piece_GetPartialList(PieceStruct *picker, SliceStruct **list);
// The mode's name (80 bytes); "Unknown" (and 0) for any other number.
int Piece_GetOrderName(int32_t mode, char *text);
// Names without case; anything else ("SkipAll" too) gives 0 with mode 0.
int Piece_ParseOrderName(const char *text, int32_t *mode);

// Chooses the next piece(s) among the pieces that are not had, wanted and not
// reserved (all pieces in mode 6), limited to candidateField when given (the
// pieces the requester's source has; it must have one bit per piece), and queues
// their blocks in destination: first the lowest given-back piece the source has
// (with perBlock 1, or when nothing else is left), else up to maxPieces
// consecutive pieces from the one the mode picks. 1 when something was queued.
int Piece_ChooseNext(PieceStruct *picker, BitFieldStruct *candidateField, int32_t perBlock, SliceStruct *destination,
                     int32_t maxPieces);
// The piece is no longer reserved (verification failed, or its requester gave it up). 0 for a bad index.
int Piece_QueueIndex(PieceStruct *picker, int32_t index);
// A requester gives up one block: it moves to the partial list (the piece stays
// reserved); with the partial list off the piece is unreserved and the list emptied.
int Piece_QueuePartial(PieceStruct *picker, SliceStruct *list, int32_t index, int32_t begin, int32_t length);
// A requester gives up every request in list; the list ends empty.
int Piece_ReleaseRequests(PieceStruct *picker, SliceStruct *list);

int Piece_LogText(PieceStruct *picker, const char *text);
template <typename... A>
int Piece_Log(PieceStruct *picker, const char *format, A... args);

#include "runtime/ozul-str.h"
template <typename... A>
inline int Piece_Log(PieceStruct *picker, const char *format, A... args)
{
    char text[PIECE_TEXT_SIZE];
    String_Format(text, sizeof(text), format, args...);
    return Piece_LogText(picker, text);
}
