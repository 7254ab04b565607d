// content.h — what one download fetches: piece geometry and hashes, the info hash,
// the paths, and the four piece bit fields (have, wanted, checked, allocated).
// Loaded once on the download set-up thread before the download is activated;
// afterwards the geometry never changes and only the bit fields move (manager
// thread; the user-interface thread reads the bit fields and counters unlocked).
#pragma once

#include <cstdint>

#include "runtime/linked.h"

struct BaseStruct;
struct BitFieldStruct;
struct MetaFileMemberStruct;
struct MetaFileStruct;
struct URLListStruct;
struct FileListStruct;
struct MutexStruct;
struct PoolStruct;
struct SHA1Struct;
struct ContentPieceStruct;
struct ContentHasherStruct;

enum : int32_t {
    CONTENT_DEFAULT_PIECE_LENGTH = 262144,
    // Pieces beyond this are refused: a hostile metainfo would otherwise make every
    // piece buffer and verification read that large.
    CONTENT_MAX_PIECE_LENGTH = 64 * 1024 * 1024,
    // Far above any real content set (16 million pieces); keeps every bit field,
    // hash table and piece index product well inside 32-bit sizes.
    CONTENT_MAX_PIECE_COUNT = 1 << 24,
    CONTENT_HASH_SIZE = 20,
    CONTENT_TEXT_SIZE = 320,
    CONTENT_BLOCK_SIZE = 16384,
    // The resume check and re-hashing read at most this much at a time.
    CONTENT_READ_SIZE = 131072,
    CONTENT_SOURCE_SIZE = 1024,
};

// Source kinds.
enum : int32_t {
    CONTENT_SOURCE_FILE = 1,
    CONTENT_SOURCE_DIRECTORY = 2,
    CONTENT_SOURCE_URL = 3,
    CONTENT_SOURCE_BUFFER = 4,
};

extern const char ContentTag[];
extern const char ContentPieceTag[];
extern const char ContentPieceListTag[];

// Statistics of one delivering source (or of a whole swarm): what its data came to.
// Source kinds: 0 a BitTorrent peer, 1 a reliable source.
enum : int32_t { CONTENT_SOURCE_PEER = 0, CONTENT_SOURCE_RELIABLE = 1 };
struct PeerStatsStruct {
    int32_t sourceKind;
    int32_t pending[2];    // bytes of the piece in assembly, by source kind
    uint64_t passedBytes;  // bytes of pieces that passed
    uint64_t failedBytes;  // bytes of pieces that failed
    uint64_t discardedBytes;
    int32_t neitherPieces; // pieces had already when completed
    int32_t corruptPieces;
    int32_t goodPieces;
    int32_t errors;
    uint64_t receivedBytes; // payload bytes taken from the source
    uint64_t sentBytes;     // payload bytes sent to it
};

// One piece being assembled. Blocks are hashed in order; a block that arrives
// beyond the hashed prefix is written and marked, and hashed (read back) once the
// gap before it fills. The digest itself is fed on the content's hash thread from
// copies of the blocks: sha1 belongs to that thread until it has fed the job
// numbered lastJob.
struct ContentPieceStruct {
    const char *tag; // ContentPieceTag
    BitFieldStruct *blocks;  // hashed blocks
    BitFieldStruct *written; // blocks written and not hashed yet
    int32_t index;
    int32_t lastHashed; // -1: nothing hashed
    int32_t pending[2];
    int32_t failed; // 1: a write or read-back failed: the piece cannot pass
    uint64_t lastJob; // number of the last block handed to the hash thread (0: none)
    SHA1Struct *sha1;
    LinkedLinks<ContentPieceStruct> links;
};
using ContentPieceList = LinkedList<LinkedBy<ContentPieceStruct, &ContentPieceStruct::links, ContentPieceListTag>>;

struct ContentStruct {
    const char *tag; // ContentTag
    char statusText[CONTENT_TEXT_SIZE]; // last Content_Log message
    int32_t messageCount;
    int32_t logFlag;     // 1: messages are echoed as alerts
    int32_t privateFlag;
    int32_t closedFlag;
    uint8_t infoHash[CONTENT_HASH_SIZE];
    uint8_t infoHashHash[CONTENT_HASH_SIZE]; // SHA-1 of the info hash
    char infoHashText[80];                   // 40 upper-case hexadecimal digits
    char targetPath[CONTENT_TEXT_SIZE];      // single file: its path
    char dataPath[CONTENT_TEXT_SIZE];        // several files: their folder, with a trailing separator
    char source[CONTENT_SOURCE_SIZE];
    char sourceFileName[CONTENT_TEXT_SIZE];  // Content_GetName; prefixes log lines
    int32_t sourceKind;
    int32_t hashCheck; // 1; 0 for content fetched by URL alone (no piece hashes)
    uint8_t *pieceHashes; // 20 bytes per piece, owned
    int32_t pieceHashLength;
    int32_t failedPieceCount;
    int32_t pieceLength;
    int32_t pieceCount;
    int64_t totalSize;    // bytes of all files, fixed when the pieces are sized
    int64_t creationDate; // seconds since 1970
    double lastWriteTime; // engine clock of the last piece data received
    BitFieldStruct *have;
    BitFieldStruct *wanted;
    BitFieldStruct *checked;
    BitFieldStruct *allocated;
    URLListStruct *reliableList; // base URLs of the reliable sources, each with an optional ID
    URLListStruct *announceList; // tracker URLs
    MetaFileStruct *metaFile;    // the parsed metainfo
    BaseStruct *parent; // set once
    FileListStruct *fileList; // the files, laid end to end (owned)
    ContentPieceList pieces;  // pieces being assembled, newest first; under mutex
    MutexStruct *mutex;
    PoolStruct *piecePool;
    SHA1Struct *sha1;       // re-hashing from disk
    ContentHasherStruct *hasher; // the hash thread, started with the first block to hash
    uint8_t *readBuffer;    // CONTENT_READ_SIZE bytes for reads back from disk, on demand
    uint8_t *sourceBuffer; // owned copy of a buffer source
    int32_t sourceBufferLength;
    PeerStatsStruct *swarmStats[2]; // each swarm's whole record, by source kind (may be NULL)
};

int Content_Create(ContentStruct **handle);
int Content_Destroy(ContentStruct **handle);
// Stores the owning download; a second call is fatal ("Parent handle already set\n").
int Content_SetParent(ContentStruct *content, BaseStruct *download);
int Content_EnableLog(ContentStruct *content);

int Content_SetSource(ContentStruct *content, int32_t kind, const char *text);
int Content_GetSource(ContentStruct *content, int32_t *kind, char *text);
int Content_SetPieceLength(ContentStruct *content, int32_t length);
int Content_SetTargetPath(ContentStruct *content, const char *path);
int Content_SetDataPath(ContentStruct *content, const char *path);
int Content_SetPrivate(ContentStruct *content, int32_t flag);
int Content_SetClosed(ContentStruct *content, int32_t flag);
int Content_DisableHashCheck(ContentStruct *content);
// Takes a copy of the piece hash table (length a multiple of 20, else 0 with the
// alert "Hash lookup size invalid (%d mod %d)").
int Content_SetPieceHashes(ContentStruct *content, const uint8_t *hashes, int32_t length);
// Info hash and its text and digest.
int Content_SetInfoHash(ContentStruct *content, const uint8_t hash[CONTENT_HASH_SIZE]);

// Loads the metainfo from the source (file, HTTP URL or buffer), reads its keys,
// builds the file list and sizes the pieces. 0 after an alert naming the reason.
int Content_Load(ContentStruct *content);
// Describes one plain file at the source URL: name from the URL, length from the
// server, its folder URL as the only reliable source, no piece hashes (so only its
// HTTP sources may deliver data). 0 after an alert naming the reason.
int Content_LoadFromURL(ContentStruct *content);
// The metainfo held in memory: length bytes of bencoded data.
int Content_SetSourceBuffer(ContentStruct *content, const uint8_t *buffer, int32_t length);
// Reads the root keys of the loaded metainfo ("announce", "reliable", the lists,
// "creation date", "info" with its piece length, hashes and flags) into the content;
// both URL lists are emptied first. Values of the wrong type are refused (0 with an
// alert), never read as another type. 1 on success.
int Content_ProcessMetaInfo(ContentStruct *content);
int Content_GetReliableList(ContentStruct *content, URLListStruct **list);
int Content_GetAnnounceList(ContentStruct *content, URLListStruct **list);
int Content_GetMetaFile(ContentStruct *content, MetaFileStruct **meta);

// Read access; texts are copied (at most size - 1 characters).
int Content_GetInfoHash(ContentStruct *content, uint8_t hash[CONTENT_HASH_SIZE]);
int Content_GetInfoHashHash(ContentStruct *content, uint8_t hash[CONTENT_HASH_SIZE]);
int Content_GetInfoHashText(ContentStruct *content, char *text, int32_t size);
int Content_GetName(ContentStruct *content, char *text, int32_t size);
int Content_GetTargetPath(ContentStruct *content, char *text);
int Content_GetDataPath(ContentStruct *content, char *text);
int Content_GetPieceLength(ContentStruct *content, int32_t *length);
int Content_GetPieceCount(ContentStruct *content, int32_t *count);
int Content_GetFailedPieceCount(ContentStruct *content, int32_t *count);
int Content_GetClosed(ContentStruct *content, int32_t *flag);
int Content_GetPrivate(ContentStruct *content, int32_t *flag);
int Content_GetHashCheck(ContentStruct *content, int32_t *flag);
int Content_GetLastWriteTime(ContentStruct *content, double *time);
// The piece's 20-byte hash from the table; 0 for an index that is not a piece.
int Content_GetPieceHash(ContentStruct *content, int32_t index, uint8_t hash[CONTENT_HASH_SIZE]);
int Content_GetBitField(ContentStruct *content, BitFieldStruct **field);          // have
int Content_GetRequestBitField(ContentStruct *content, BitFieldStruct **field);   // wanted
int Content_GetCheckedBitField(ContentStruct *content, BitFieldStruct **field);
int Content_GetAllocatedBitField(ContentStruct *content, BitFieldStruct **field);

int Content_GetTotalSize(ContentStruct *content, uint64_t *size);
int Content_GetFileList(ContentStruct *content, FileListStruct **fileList);
// Brings the file list's completion marks up to date with the have bit field.
int Content_SyncFileList(ContentStruct *content);
// Erases the download's files from disk (and, for a multi-file download, the
// emptied folders of its own) and returns the bit fields to their state after
// sizing: every piece wanted, none had, checked or allocated. 1.
int Content_DeleteFiles(ContentStruct *content);
// The piece's bytes: the piece length, the last piece the remainder. 0 (and 0)
// for an index that is not a piece.
int Content_GetPieceSize(ContentStruct *content, int32_t *size, int32_t index);
// Bytes of the pieces not had (the last one at its own size): the tracker's "left".
int Content_GetBytesLeft(ContentStruct *content, int64_t *left);
int Content_HashToHex(const uint8_t hash[CONTENT_HASH_SIZE], char *text, int32_t size);

// Sizes the pieces for a content set of total bytes: refuses (0, one alert) a piece
// length outside 1..64 MiB, a negative total or one giving more than
// CONTENT_MAX_PIECE_COUNT pieces; with the hash check on, also a piece hash table
// that does not hold one hash per piece, before anything is resized. On success
// the four bit fields have one bit per piece, wanted all set, the others clear,
// the file list's piece ranges follow and the download's cache is set up.
int Content_SizePieces(ContentStruct *content, int64_t totalSize);
// Piece length for content fetched by URL alone, of size bytes.
int32_t Content_ChoosePieceLength(uint64_t size);

// ---- Piece verification ---------------------------------------------------------
// Checks the geometry (index, block-aligned offset, length within the piece), writes
// the block through the disk cache and feeds it to the piece's running digest. 0
// with an alert for refused data (a had piece, a block of the hashed prefix) and
// when the write failed (the piece is then marked failed and fetched again).
int Content_WritePiece(ContentStruct *content, int32_t index, const uint8_t *data, int32_t offset, int32_t length,
                       PeerStatsStruct *stats);
// 1 while the piece still lacks data.
int Content_IsPieceNeeded(ContentStruct *content, int32_t index);
// Authenticates a piece whose blocks are in: flushes it, checks the digest (and
// the stored copy on a mismatch). 1 when it passed (or was had), else 0 with *failed
// 1 and the piece given back to the picker.
int Content_CompletePiece(ContentStruct *content, int32_t index, int32_t *failed, PeerStatsStruct *stats);
// 0 = good (or had already), 1 = bad or incomplete.
int Content_CheckPiece(ContentStruct *content, int32_t index, int32_t quiet);
// One step of the resume check of the piece; *done 1 when the piece is decided.
int Content_CheckBlock(ContentStruct *content, int32_t index, int32_t *done);
int Content_CountPieceResult(ContentStruct *content, PeerStatsStruct *stats, int32_t good, int32_t failed);
int Content_ReadPiece(ContentStruct *content, uint8_t *buffer, int32_t index, int32_t offset, int32_t length);
int Content_HashPieceFromDisk(ContentStruct *content, int32_t index, uint8_t digest[CONTENT_HASH_SIZE]);
int Content_Sha1(ContentStruct *content, const void *data, int32_t length, uint8_t digest[CONTENT_HASH_SIZE]);
// Each swarm hands over its whole-swarm record, credited with the other kind's bytes.
int Content_SetSwarmStats(ContentStruct *content, int32_t kind, PeerStatsStruct *stats);

// Formats into the status text and counts it; with the log flag on, also the alert
// "%.10s: %s" (the name's first ten characters, the message).
template <typename... A>
int Content_Log(ContentStruct *content, const char *format, A... args);
int Content_LogText(ContentStruct *content, const char *text);

#include "runtime/ozul-str.h"
template <typename... A>
inline int Content_Log(ContentStruct *content, const char *format, A... args)
{
    char text[CONTENT_TEXT_SIZE];
    String_Format(text, sizeof(text), format, args...);
    return Content_LogText(content, text);
}
