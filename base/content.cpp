// content.cpp — content geometry, hashes, paths and piece bit fields (content.h).
#include "base/content.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>

#include "base/alert.h"
#include "base/metafile.h"
#include "base/urllist.h"
#include "base/webbase.h"
#include "net/webget.h"
#include "base/base.h"
#include "base/cache.h"
#include "base/filelist.h"
#include "base/kickstrt.h"
#include "base/manager.h"
#include "base/piece.h"
#include "runtime/bitfield.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/ozul-strw.h"
#include "runtime/pool.h"
#include "runtime/sha1.h"
#include "runtime/thread.h"

// Carries one download's content from its source to checked pieces. Loading parses metainfo from a
// file, URL or buffer, takes the tracker and source URLs, piece length and hashes from it, and
// sizes the piece tables over the file list; a plain file URL can instead be measured and set up
// without hashes. Delivered blocks go to storage first and then into a digest per piece, fed in
// block order by a hash thread when one could be started. A finished piece is compared with its
// expected hash before its bit in have is set. The four bit fields share pieceCount as their size,
// so Content_SizePieces must succeed before pieces are written or checked.
static const char OzulModulePath[] = ".\\base\\content";

// Content_Create stores this pointer in the struct and Content_Destroy sets it to null; the public
// functions hand it to OZUL_CHECK_OBJECT to recognise a live content handle.
const char ContentTag[] = "ContentStruct:.\\base\\content";

static int Content_VerifyInit(ContentStruct *content);
static int Content_VerifyCleanup(ContentStruct *content);

// Gives the non-zero starting values and creates the owned helpers. Fields such as parent, hasher,
// readBuffer and pieceHashes are not set here although later code tests them against null, so this
// relies on the struct's memory arriving zeroed.
static int Content_Init(ContentStruct *content)
{
    content->pieceLength = CONTENT_DEFAULT_PIECE_LENGTH;
    // Hash checking is on from the start, so Content_SizePieces demands one hash per piece unless
    // Content_DisableHashCheck or Content_LoadFromURL has turned it off.
    content->hashCheck = 1;
    content->creationDate = static_cast<int64_t>(time(nullptr));
    String_Copy(content->statusText, sizeof(content->statusText), "Initialized");
    BitField_Create(&content->have);
    BitField_Create(&content->wanted);
    BitField_Create(&content->checked);
    BitField_Create(&content->allocated);
    URLList_Create(&content->reliableList);
    URLList_Create(&content->announceList);
    MetaFile_Create(&content->metaFile);
    FileList_Create(&content->fileList);
    Content_VerifyInit(content);
    return 1;
}

// Pointer and length are reset together, because Content_GetPieceHash judges an index by
// pieceHashLength alone and would otherwise read through a freed table. Calling it with no table
// is harmless.
static int Content_FreeHashes(ContentStruct *content)
{
    if (content->pieceHashes)
        Memory_Free(content->pieceHashes, content->pieceHashLength, OZUL_HERE);
    content->pieceHashes = nullptr;
    content->pieceHashLength = 0;
    return 1;
}

static void Content_FreeSourceBuffer(ContentStruct *content)
{
    if (content->sourceBuffer)
        Memory_Free(content->sourceBuffer, content->sourceBufferLength, OZUL_HERE);
    content->sourceBuffer = nullptr;
    content->sourceBufferLength = 0;
}

// Undoes Content_Init. Verification is taken down before the file list and the bit fields, since
// that step ends the hash thread and drops the piece records while the rest of the content still
// stands.
static int Content_Cleanup(ContentStruct *content)
{
    Content_FreeSourceBuffer(content);
    Content_VerifyCleanup(content);
    FileList_Destroy(&content->fileList);
    Content_FreeHashes(content);
    MetaFile_Destroy(&content->metaFile);
    URLList_Destroy(&content->announceList);
    URLList_Destroy(&content->reliableList);
    BitField_Destroy(&content->allocated);
    BitField_Destroy(&content->checked);
    BitField_Destroy(&content->wanted);
    BitField_Destroy(&content->have);
    return 1;
}

int Content_Create(ContentStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *content = static_cast<ContentStruct *>(Memory_Alloc(sizeof(ContentStruct), OZUL_HERE));
    content->tag = ContentTag;
    Content_Init(content);
    *handle = content;
    return 1;
}

// Takes the address of the handle so that the caller's own pointer becomes null along with the
// object. The tag is cleared before the memory is given back, so a stale handle no longer carries
// ContentTag at that moment.
int Content_Destroy(ContentStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    ContentStruct *content = *handle;
    OZUL_CHECK_OBJECT(content, ContentTag);
    Content_Cleanup(content);
    content->tag = nullptr;
    Memory_Free(content, sizeof(ContentStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

// Ties the content to its download. This can happen once: a second call ends in OZUL_FATAL. The
// same download goes to the file list as its base, so both sides refer to one parent.
int Content_SetParent(ContentStruct *content, BaseStruct *download)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(download);
    if (content->parent)
        OZUL_FATAL("Parent handle already set\n");
    content->parent = download;
    return FileList_SetBase(content->fileList, download);
}

int Content_EnableLog(ContentStruct *content)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    content->logFlag = 1;
    return 1;
}

// Keeps the text as the current status and counts it whether or not logging is on; logFlag decides
// only about the printed line. That line is prefixed by at most the first ten characters of the
// source file name.
int Content_LogText(ContentStruct *content, const char *text)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(text);
    String_Copy(content->statusText, sizeof(content->statusText), text);
    content->messageCount++;
    if (content->logFlag)
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "%.10s: %s", content->sourceFileName, content->statusText);
    return 1;
}

// Records where the metainfo is to come from without opening it; Content_Load does the reading.
// The old file name is dropped because it belonged to the previous source and is worked out again
// during loading.
int Content_SetSource(ContentStruct *content, int32_t kind, const char *text)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(text);
    content->sourceKind = kind;
    content->sourceFileName[0] = 0;
    String_Copy(content->source, sizeof(content->source), text);
    // Normalising may add one separator: keep the byte for it.
    if (kind == CONTENT_SOURCE_DIRECTORY || kind == CONTENT_SOURCE_FILE) {
        // Cuts the text two bytes before the array's end. In an array of 10 bytes, index 8 becomes
        // zero, so at most 8 characters remain and a separator plus the terminator still fit.
        content->source[sizeof(content->source) - 2] = 0;
        Path_Normalize(content->source, kind == CONTENT_SOURCE_DIRECTORY ? 1 : 0);
    }
    return 1;
}

// The kind is filled in for all sources, but a buffer has no text to give: then text is empty and
// the result is 0. The caller's text must have room for CONTENT_SOURCE_SIZE bytes.
int Content_GetSource(ContentStruct *content, int32_t *kind, char *text)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(kind);
    OZUL_CHECK_POINTER(text);
    *kind = content->sourceKind;
    text[0] = 0;
    if (content->sourceKind == CONTENT_SOURCE_BUFFER)
        return 0;
    String_Copy(text, CONTENT_SOURCE_SIZE, content->source);
    return 1;
}

// Stores the length unchecked; the range is tested in Content_SizePieces. A new value takes effect
// on the piece count and bit fields when that function runs again.
int Content_SetPieceLength(ContentStruct *content, int32_t length)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    content->pieceLength = length;
    return 1;
}

int Content_SetTargetPath(ContentStruct *content, const char *path)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(path);
    return String_Copy(content->targetPath, sizeof(content->targetPath), path);
}

int Content_SetDataPath(ContentStruct *content, const char *path)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(path);
    // One byte less than the array is offered to the copy, leaving room for the separator that
    // Path_Normalize may add to a folder path.
    String_Copy(content->dataPath, sizeof(content->dataPath) - 1, path);
    return Path_Normalize(content->dataPath, 1);
}

int Content_SetPrivate(ContentStruct *content, int32_t flag)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    content->privateFlag = flag;
    return 1;
}

int Content_SetClosed(ContentStruct *content, int32_t flag)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    content->closedFlag = flag;
    return 1;
}

int Content_DisableHashCheck(ContentStruct *content)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    content->hashCheck = 0;
    return 1;
}

// Replaces the table of expected piece hashes with a copy of the caller's bytes. The length must
// be a whole number of 20-byte hashes: 60 bytes make 3 pieces, 50 are refused. Length 0 simply
// drops the table.
int Content_SetPieceHashes(ContentStruct *content, const uint8_t *hashes, int32_t length)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    if (length < 0 || length % CONTENT_HASH_SIZE != 0 || (length > 0 && hashes == nullptr)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Hash lookup size invalid (%d mod %d)", length,
                    static_cast<int32_t>(CONTENT_HASH_SIZE));
        return 0;
    }
    if (length / CONTENT_HASH_SIZE > CONTENT_MAX_PIECE_COUNT) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Hash table too large (%d pieces)", length / CONTENT_HASH_SIZE);
        return 0;
    }
    // The old table goes only after the new one has passed its checks, so a refused call leaves
    // the previous hashes in force.
    Content_FreeHashes(content);
    if (length > 0) {
        content->pieceHashes = static_cast<uint8_t *>(Memory_Alloc(length, OZUL_HERE));
        memcpy(content->pieceHashes, hashes, length);
    }
    content->pieceHashLength = length;
    return 1;
}

// Writes two upper-case digits per byte, high half first: 0xA7 becomes "A7". The text is built in
// a local array and then copied, so a caller needs 41 bytes to receive the whole of it.
int Content_HashToHex(const uint8_t hash[CONTENT_HASH_SIZE], char *text, int32_t size)
{
    OZUL_CHECK_POINTER(hash);
    OZUL_CHECK_POINTER(text);
    static const char digits[] = "0123456789ABCDEF";
    char hex[2 * CONTENT_HASH_SIZE + 1];
    for (int i = 0; i < CONTENT_HASH_SIZE; i++) {
        hex[2 * i] = digits[hash[i] >> 4];
        hex[2 * i + 1] = digits[hash[i] & 15];
    }
    hex[2 * CONTENT_HASH_SIZE] = 0;
    return String_Copy(text, size, hex);
}

// Sets the three forms of the info hash together: the raw bytes, their hex text, and the SHA-1 of
// those raw bytes. Change the info hash through here when infoHashHash matters, since
// Content_ProcessInfo fills in just the first two.
int Content_SetInfoHash(ContentStruct *content, const uint8_t hash[CONTENT_HASH_SIZE])
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(hash);
    memcpy(content->infoHash, hash, CONTENT_HASH_SIZE);
    Content_HashToHex(hash, content->infoHashText, sizeof(content->infoHashText));
    // A digest object of its own is used, so a calculation under way in content->sha1 is not
    // disturbed.
    SHA1Struct *sha1 = nullptr;
    SHA1_Create(&sha1);
    SHA1_Init(sha1);
    SHA1_Update(sha1, content->infoHash, CONTENT_HASH_SIZE);
    SHA1_Final(sha1);
    SHA1_GetDigest(sha1, content->infoHashHash, CONTENT_HASH_SIZE);
    SHA1_Destroy(&sha1);
    return 1;
}

int Content_GetInfoHash(ContentStruct *content, uint8_t hash[CONTENT_HASH_SIZE])
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(hash);
    memcpy(hash, content->infoHash, CONTENT_HASH_SIZE);
    return 1;
}

int Content_GetInfoHashHash(ContentStruct *content, uint8_t hash[CONTENT_HASH_SIZE])
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(hash);
    memcpy(hash, content->infoHashHash, CONTENT_HASH_SIZE);
    return 1;
}

int Content_GetInfoHashText(ContentStruct *content, char *text, int32_t size)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(text);
    return String_Copy(text, size, content->infoHashText);
}

int Content_GetName(ContentStruct *content, char *text, int32_t size)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(text);
    return String_Copy(text, size, content->sourceFileName);
}

// The caller's buffer must hold CONTENT_TEXT_SIZE bytes; there is no size argument to say
// otherwise. The same goes for Content_GetDataPath.
int Content_GetTargetPath(ContentStruct *content, char *text)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(text);
    return String_Copy(text, CONTENT_TEXT_SIZE, content->targetPath);
}

int Content_GetDataPath(ContentStruct *content, char *text)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(text);
    return String_Copy(text, CONTENT_TEXT_SIZE, content->dataPath);
}

// Copies one field of the content into an out value after the usual checks.
template <typename T>
static int Content_Read(ContentStruct *content, T *out, T value)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(out);
    *out = value;
    return 1;
}

int Content_GetPieceLength(ContentStruct *content, int32_t *length)
{
    // The check stands here as well as in Content_Read because the argument content->pieceLength
    // is evaluated before that call begins: the handle has to be verified before it is first
    // dereferenced. The getters below follow the same pattern.
    OZUL_CHECK_OBJECT(content, ContentTag);
    return Content_Read(content, length, content->pieceLength);
}

int Content_GetPieceCount(ContentStruct *content, int32_t *count)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    return Content_Read(content, count, content->pieceCount);
}

int Content_GetFailedPieceCount(ContentStruct *content, int32_t *count)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    return Content_Read(content, count, content->failedPieceCount);
}

int Content_GetClosed(ContentStruct *content, int32_t *flag)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    return Content_Read(content, flag, content->closedFlag);
}

int Content_GetPrivate(ContentStruct *content, int32_t *flag)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    return Content_Read(content, flag, content->privateFlag);
}

int Content_GetHashCheck(ContentStruct *content, int32_t *flag)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    return Content_Read(content, flag, content->hashCheck);
}

int Content_GetLastWriteTime(ContentStruct *content, double *time)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    return Content_Read(content, time, content->lastWriteTime);
}

// Hands out the content's own bit field, not a copy: changes made through it are seen by the piece
// checks here, and the pointer is dead once the content is destroyed. The same holds for the three
// getters that follow.
int Content_GetBitField(ContentStruct *content, BitFieldStruct **field)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    return Content_Read(content, field, content->have);
}

int Content_GetRequestBitField(ContentStruct *content, BitFieldStruct **field)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    return Content_Read(content, field, content->wanted);
}

int Content_GetCheckedBitField(ContentStruct *content, BitFieldStruct **field)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    return Content_Read(content, field, content->checked);
}

int Content_GetAllocatedBitField(ContentStruct *content, BitFieldStruct **field)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    return Content_Read(content, field, content->allocated);
}

int Content_GetTotalSize(ContentStruct *content, uint64_t *size)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    return Content_Read(content, size, static_cast<uint64_t>(content->totalSize));
}

// Copies the expected hash of one piece. The output is zeroed first, so an index outside the table
// gives zeros and 0. Index 2 uses bytes 40 to 59 and therefore needs a table of at least 60 bytes.
int Content_GetPieceHash(ContentStruct *content, int32_t index, uint8_t hash[CONTENT_HASH_SIZE])
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(hash);
    memset(hash, 0, CONTENT_HASH_SIZE);
    if (index < 0 || static_cast<int64_t>(index + 1) * CONTENT_HASH_SIZE > content->pieceHashLength)
        return 0;
    memcpy(hash, content->pieceHashes + static_cast<int64_t>(index) * CONTENT_HASH_SIZE, CONTENT_HASH_SIZE);
    return 1;
}

// Size of one piece, where the last may be shorter. With a total of 100000 and a piece length of
// 32768, pieces 0 to 2 have 32768 bytes and piece 3 has 100000 - 98304 = 1696. A bad index or an
// unset piece length gives 0, which callers use as their range check.
static int32_t Content_PieceSizeInt(const ContentStruct *content, int32_t index)
{
    if (index < 0 || index >= content->pieceCount || content->pieceLength <= 0)
        return 0;
    int64_t rest = content->totalSize - static_cast<int64_t>(index) * content->pieceLength;
    return static_cast<int32_t>(rest < content->pieceLength ? rest : content->pieceLength);
}

int Content_GetPieceSize(ContentStruct *content, int32_t *size, int32_t index)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(size);
    *size = Content_PieceSizeInt(content, index);
    return *size > 0 ? 1 : 0;
}

// Multiplies the pieces not yet had by the piece length and then corrects for a short last piece.
// With 100000 bytes in pieces of 32768 and two missing, one of them the last, 65536 - (32768 -
// 1696) gives 34464 bytes.
int Content_GetBytesLeft(ContentStruct *content, int64_t *left)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(left);
    *left = 0;
    int32_t clear = 0;
    BitField_GetClearCount(content->have, &clear);
    // With nothing missing the answer is 0. This also covers content without pieces, for which
    // last would be -1.
    if (clear == 0)
        return 1;
    int32_t last = content->pieceCount - 1;
    int64_t bytes = static_cast<int64_t>(clear) * content->pieceLength;
    // The last piece counts at its own size.
    if (BitField_IsClear(content->have, last))
        bytes -= content->pieceLength - Content_PieceSizeInt(content, last);
    *left = bytes;
    return 1;
}

// Lays out the content for a total size: the piece count, the four bit fields, the hash table, the
// file list's piece ranges and the parent's cache. The tests come first, so a refusal leaves the
// earlier geometry as it was. A success wipes the progress held in have, checked and allocated.
int Content_SizePieces(ContentStruct *content, int64_t totalSize)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    if (content->pieceLength < 1 || content->pieceLength > CONTENT_MAX_PIECE_LENGTH) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Piece length refused (%d)", content->pieceLength);
        return 0;
    }
    if (totalSize < 0) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Total size refused (%I64d)", totalSize);
        return 0;
    }
    // Rounds up without floating point: 100000 bytes in pieces of 32768 give 3 whole pieces plus 1
    // for the remainder, so 4. A total of 0 gives no pieces.
    int64_t count = totalSize / content->pieceLength + (totalSize % content->pieceLength ? 1 : 0);
    if (count > CONTENT_MAX_PIECE_COUNT) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Piece count refused (%I64d)", count);
        return 0;
    }
    int32_t hashCount = content->pieceHashLength / CONTENT_HASH_SIZE;
    // With checking on, the table must match the piece count exactly; a missing hash would leave a
    // piece that cannot be verified. With checking off the difference is accepted here and the
    // table is replaced further down.
    if (content->hashCheck && hashCount != count) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Mismatch on partial left [%I64d != %d]", count, hashCount);
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "The metainfo has %d piece hashes for %I64d pieces", hashCount,
                    count);
        return 0;
    }
    content->totalSize = totalSize;
    content->pieceCount = static_cast<int32_t>(count);
    BitFieldStruct *fields[] = {content->have, content->wanted, content->checked, content->allocated};
    for (BitFieldStruct *field : fields) {
        BitField_SetSize(field, content->pieceCount);
        BitField_ClearAll(field);
    }
    // After the reset above, a fresh layout wants all pieces and has none; a later selection has
    // to be applied again once the size has been set.
    BitField_SetAll(content->wanted);
    // Content without hashes (fetched by URL alone) keeps an all-zero table so
    // that every index has its 20 bytes.
    if (content->pieceHashLength != content->pieceCount * CONTENT_HASH_SIZE) {
        Content_FreeHashes(content);
        content->pieceHashLength = content->pieceCount * CONTENT_HASH_SIZE;
        if (content->pieceHashLength > 0)
            content->pieceHashes = static_cast<uint8_t *>(Memory_Alloc(content->pieceHashLength, OZUL_HERE));
    }
    // Runs after totalSize and pieceCount are in place, as the ranges say which pieces a file
    // covers. The cache set-up follows last for the same reason.
    FileList_UpdatePieceRanges(content->fileList);
    FileList_Dump(content->fileList);
    if (content->parent && content->parent->cache)
        Cache_Setup(content->parent->cache);
    return 1;
}

int Content_GetFileList(ContentStruct *content, FileListStruct **fileList)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(fileList);
    *fileList = content->fileList;
    return 1;
}

// Lets the file list work out which files are complete from the have and wanted fields. It passes
// 0 and 0 where Content_CompletePiece passes 1 and a piece index, so this is the call that is not
// tied to one piece.
int Content_SyncFileList(ContentStruct *content)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    // Completing a file renames it in the storage pool: without a manager there is
    // no pool and no file on disk yet; the download syncs again once it runs.
    ManagerStruct *manager = nullptr;
    if (content->parent)
        Base_GetManager(content->parent, &manager);
    if (manager == nullptr)
        return 1;
    return FileList_UpdateCompletion(content->fileList, content->have, content->wanted, 0, 0);
}

// Forgets the progress and erases the stored files. The bit fields are reset before the early
// return, so the progress is gone even for a download without a manager, which has nothing on disk
// to erase.
int Content_DeleteFiles(ContentStruct *content)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    BitField_SetAll(content->wanted);
    BitFieldStruct *cleared[] = {content->have, content->checked, content->allocated};
    for (BitFieldStruct *field : cleared)
        BitField_ClearAll(field);
    // Without a manager nothing of the download was ever put on disk.
    ManagerStruct *manager = nullptr;
    if (content->parent)
        Base_GetManager(content->parent, &manager);
    if (manager == nullptr)
        return 1;
    // A download with a target path is one file in a folder that is not its own.
    FileList_Erase(content->fileList, content->targetPath[0] == 0 ? 1 : 0);
    // With have now empty, syncing brings the file list's view of completion back in line with the
    // cleared fields.
    return Content_SyncFileList(content);
}

// Picks a piece length for content that comes without one. The length doubles from 64 KiB until
// the piece count fits a limit that grows with it. For 10 MiB, 64 KiB would give 160 pieces
// against a limit of 96, while 128 KiB gives 80 against 192 and is chosen.
int32_t Content_ChoosePieceLength(uint64_t size)
{
    // Tiny content becomes a single piece of its own size. Size 0 would give length 0, which
    // Content_SizePieces refuses; Content_LoadFromURL turns such a length away before asking.
    if (size < 16384)
        return static_cast<int32_t>(size);
    for (int64_t length = 65536; length <= 4194304; length *= 2) {
        double count = std::ceil(static_cast<double>(size) / static_cast<double>(length));
        // One and a half pieces per KiB of piece length: 96 at 64 KiB, 1536 at 1 MiB. From 2 MiB
        // on the formula gives 3072 or more, so the cap of 2048 applies.
        double limit = std::floor(1.5 * static_cast<double>(length / 1024));
        if (limit > 2048)
            limit = 2048;
        if (count <= limit)
            return static_cast<int32_t>(length);
    }
    // Reached above 8 GiB, where even 2048 pieces of 4 MiB do not suffice. The length then stays
    // at 4 MiB and the piece count grows past the limit.
    return 4194304;
}

int Content_GetReliableList(ContentStruct *content, URLListStruct **list)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    return Content_Read(content, list, content->reliableList);
}

int Content_GetAnnounceList(ContentStruct *content, URLListStruct **list)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    return Content_Read(content, list, content->announceList);
}

int Content_GetMetaFile(ContentStruct *content, MetaFileStruct **meta)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    return Content_Read(content, meta, content->metaFile);
}

// ---- Metainfo keys ------------------------------------------------------------

// A member's text for log lines: strings and integers as they are, containers empty.
static const char *Content_ValueText(MetaFileMemberStruct *member, int32_t *length)
{
    const char *value = nullptr;
    *length = 0;
    MetaFile_GetValue(member, &value, length);
    if (value == nullptr) {
        *length = 0;
        return "";
    }
    return value;
}

static int32_t Content_TypeOf(MetaFileMemberStruct *member)
{
    int32_t type = METAFILE_TYPE_NONE;
    MetaFile_GetType(member, &type);
    return type;
}

// Refuses a value of another type than the key needs.
static int Content_ExpectType(MetaFileMemberStruct *value, int32_t type, const char *key)
{
    int32_t actual = Content_TypeOf(value);
    if (actual == type)
        return 1;
    Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unexpected type for [%s] (%d, not %d)", key, actual, type);
    return 0;
}

// Compares the stored length as well as the text, so a longer key that merely begins with the name
// does not match. Case is ignored: "Pieces" is taken for "pieces".
static int Content_KeyIs(MetaFileMemberStruct *key, const char *name)
{
    const char *text = nullptr;
    int32_t length = 0;
    MetaFile_GetValue(key, &text, &length);
    return text && length == String_Length(name) && String_EqualNoCase(text, name);
}

// Calls each(element) for every element of every inner list of a list of lists; an
// empty list or an element that is not a list of strings refuses the whole value.
template <typename Each>
static int Content_ForEachInner(MetaFileMemberStruct *outer, const char *key, const char *emptyAlert, Each each)
{
    MetaFileMemberStruct *inner = nullptr;
    if (!MetaFile_GetChild(outer, &inner)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "%s", emptyAlert);
        return 0;
    }
    for (; inner; MetaFile_GetNext(inner, &inner)) {
        if (!Content_ExpectType(inner, METAFILE_TYPE_LIST, key))
            return 0;
        MetaFileMemberStruct *element = nullptr;
        if (!MetaFile_GetChild(inner, &element)) {
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "%s", emptyAlert);
            return 0;
        }
        // The callback runs once per inner list and receives that list's first element; it walks
        // the siblings itself. A result of 0 ends the outer walk, but what earlier lists have
        // already added stays in place.
        if (!each(inner, element))
            return 0;
    }
    return 1;
}

// Appends the string elements from element on to list, logging each.
static int Content_AppendStrings(MetaFileMemberStruct *element, URLListStruct *list, const char *key,
                                 const char *line)
{
    // The parameter line is a format string taking a length and a text, in that order. Empty
    // strings are logged but not added, and a value of another type stops the walk with the
    // earlier strings already in the list.
    for (; element; MetaFile_GetNext(element, &element)) {
        if (!Content_ExpectType(element, METAFILE_TYPE_STRING, key))
            return 0;
        int32_t length = 0;
        const char *text = Content_ValueText(element, &length);
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, line, length, text);
        if (length > 0)
            URLList_Add(list, text);
    }
    return 1;
}

// Reads an integer value as a flag, so a nonsense text leaves the outcome to String_ToBool. The
// format in line takes the length, the text and the resulting flag.
static int Content_ReadFlag(MetaFileMemberStruct *value, const char *key, const char *line, int32_t *flag)
{
    if (!Content_ExpectType(value, METAFILE_TYPE_INTEGER, key))
        return 0;
    int32_t length = 0;
    const char *text = Content_ValueText(value, &length);
    int parsed = 0;
    String_ToBool(text, 0, &parsed);
    *flag = parsed;
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, line, length, text, *flag);
    return 1;
}

// Reads the info dictionary: piece length, piece hashes and the two flags. File names and lengths
// are passed over in silence because FileList_LoadMetaInfo is given the same tree afterwards.
static int Content_ProcessInfo(ContentStruct *content, MetaFileMemberStruct *info)
{
    MetaFileMemberStruct *key = nullptr;
    if (!MetaFile_GetChild(info, &key)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to get child for peer list");
        return 0;
    }
    uint8_t digest[CONTENT_HASH_SIZE];
    // The digest of the whole info value is what identifies the content. It is stored with its hex
    // text here; the hash of the hash follows at the end of Content_Load through
    // Content_SetInfoHash.
    MetaFile_GetSha1(info, digest);
    memcpy(content->infoHash, digest, CONTENT_HASH_SIZE);
    Content_HashToHex(digest, content->infoHashText, sizeof(content->infoHashText));
    for (; key; MetaFile_GetNext(key, &key)) {
        MetaFileMemberStruct *value = nullptr;
        int32_t keyLength = 0;
        const char *keyText = Content_ValueText(key, &keyLength);
        // A dictionary's children are one flat chain of key, value, key, value. A key that is not
        // a string, or that has no sibling after it, breaks this pairing, so the metainfo is
        // refused.
        if (Content_TypeOf(key) != METAFILE_TYPE_STRING || !MetaFile_GetNext(key, &value)) {
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Member does not have valid next %d:[%s]", keyLength,
                        keyText);
            return 0;
        }
        int32_t length = 0;
        const char *text = Content_ValueText(value, &length);
        if (Content_KeyIs(key, "piece length")) {
            if (!Content_ExpectType(value, METAFILE_TYPE_INTEGER, "piece length"))
                return 0;
            int64_t pieceLength = 0;
            MetaFile_GetInteger(value, &pieceLength);
            Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Piece Length %d:[%s]", length, text);
            // Tested as a 64-bit number before it is narrowed to int32_t; otherwise a huge value
            // could wrap round into the accepted range.
            if (pieceLength < 1 || pieceLength > CONTENT_MAX_PIECE_LENGTH) {
                Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Piece length refused (%I64d)", pieceLength);
                return 0;
            }
            content->pieceLength = static_cast<int32_t>(pieceLength);
        } else if (Content_KeyIs(key, "pieces")) {
            if (!Content_ExpectType(value, METAFILE_TYPE_STRING, "pieces"))
                return 0;
            if (!Content_SetPieceHashes(content, reinterpret_cast<const uint8_t *>(text), length))
                return 0;
            Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Hash (%d pieces)", length / CONTENT_HASH_SIZE);
        } else if (Content_KeyIs(key, "private")) {
            if (!Content_ReadFlag(value, "private", "Private %d:[%s (%d)]", &content->privateFlag))
                return 0;
        } else if (Content_KeyIs(key, "closed")) {
            if (!Content_ReadFlag(value, "closed", "Closed %d:[%s (%d)]", &content->closedFlag))
                return 0;
        } else if (!Content_KeyIs(key, "length") && !Content_KeyIs(key, "md5sum") && !Content_KeyIs(key, "name") &&
                   !Content_KeyIs(key, "files")) {
            Alert_Print(ALERT_WARNING, ALERT_LEVEL_FINEST, "Unknown info field [T:%d] %d:[%s]", Content_TypeOf(key),
                        keyLength, keyText);
        }
        // Steps onto the value, so that the loop's MetaFile_GetNext moves on to the next key and
        // not to the value just handled.
        key = value;
    }
    return 1;
}

// One root key and its value; 0 refuses the metainfo.
static int Content_ProcessRootKey(ContentStruct *content, MetaFileMemberStruct *key, MetaFileMemberStruct *value)
{
    int32_t keyLength = 0, length = 0;
    const char *keyText = Content_ValueText(key, &keyLength);
    const char *text = Content_ValueText(value, &length);
    // The two keys share one branch: announce picks both the log line and the list the URL is
    // added to. An empty URL is logged and left out, and is no reason to refuse the metainfo.
    if (Content_KeyIs(key, "announce") || Content_KeyIs(key, "reliable")) {
        int announce = Content_KeyIs(key, "announce");
        if (!Content_ExpectType(value, METAFILE_TYPE_STRING, keyText))
            return 0;
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, announce ? "Announce URL %d:[%s]" : "Reliable URL %d:[%s]", length,
                    text);
        if (length > 0)
            URLList_Add(announce ? content->announceList : content->reliableList, text);
    } else if (Content_KeyIs(key, "reliable-id")) {
        if (!Content_ExpectType(value, METAFILE_TYPE_STRING, "reliable-id"))
            return 0;
        // The id belongs to the reliable URL added last, so the order of keys matters: "reliable"
        // has to stand before "reliable-id". Without a URL in the list, or with an empty id, the
        // key has no effect.
        URLListMemberStruct *last = nullptr;
        if (length > 0 && URLList_GetLast(content->reliableList, &last)) {
            URLListMember_SetID(last, text);
            const char *url = nullptr;
            URLListMember_GetURL(last, &url);
            Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Reliable URL %d:[%s] id[%s]", length, url, text);
        }
    } else if (Content_KeyIs(key, "creation date")) {
        if (!Content_ExpectType(value, METAFILE_TYPE_INTEGER, "creation date"))
            return 0;
        int64_t date = 0;
        MetaFile_GetInteger(value, &date);
        // Replaces the load time that Content_Load put in beforehand; metainfo without this key
        // keeps that time as its creation date.
        content->creationDate = static_cast<int32_t>(date);
        time_t when = static_cast<time_t>(content->creationDate);
        char dateText[64] = "";
        struct tm local {};
        if (localtime_r(&when, &local))
            strftime(dateText, sizeof(dateText), "%a %b %d %H:%M:%S %Y\n", &local);
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Creation date set to %d (%s)",
                    static_cast<int32_t>(content->creationDate), dateText);
    } else if (Content_KeyIs(key, "comment")) {
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Comment %d:[%s]", length, text);
    } else if (Content_KeyIs(key, "created by")) {
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Created By %d:[%s]", length, text);
    } else if (Content_KeyIs(key, "announce-list")) {
        // A value of the wrong type is skipped for this key, unlike the plain string and integer
        // keys above, where it refuses the metainfo. Errors inside a proper list still refuse it.
        if (Content_TypeOf(value) != METAFILE_TYPE_LIST)
            return 1;
        return Content_ForEachInner(value, "announce-list", "Unable to get child for announce-list",
                                    [&](MetaFileMemberStruct *, MetaFileMemberStruct *element) {
                                        return Content_AppendStrings(element, content->announceList, "announce-list",
                                                                     "Announcement List URL %d:[%s]");
                                    });
    } else if (Content_KeyIs(key, "reliable-list")) {
        if (Content_TypeOf(value) != METAFILE_TYPE_LIST)
            return 1;
        // Each inner list replaces the earlier ones (and any "reliable" URL).
        return Content_ForEachInner(value, "reliable-list", "Unable to get child for reliable list",
                                    [&](MetaFileMemberStruct *, MetaFileMemberStruct *element) {
                                        URLList_Clear(content->reliableList);
                                        return Content_AppendStrings(element, content->reliableList, "reliable-list",
                                                                     "Reliable List URL %d:[%s]");
                                    });
    } else if (Content_KeyIs(key, "reliable-list-id")) {
        if (Content_TypeOf(value) != METAFILE_TYPE_LIST)
            return 1;
        return Content_ForEachInner(
            value, "reliable-list-id", "Unable to get child for id list",
            [&](MetaFileMemberStruct *, MetaFileMemberStruct *element) {
                URLListMemberStruct *entry = nullptr;
                // Ids are matched to URLs by position: the first id goes to the first entry of the
                // reliable list, the second to the next, until either side runs out. Another inner
                // list starts again at the first entry and overwrites the ids there.
                URLList_GetFirst(content->reliableList, &entry);
                for (; element && entry; MetaFile_GetNext(element, &element)) {
                    if (!Content_ExpectType(element, METAFILE_TYPE_STRING, "reliable-list-id"))
                        return 0;
                    int32_t idLength = 0;
                    URLListMember_SetID(entry, Content_ValueText(element, &idLength));
                    URLListMember_GetNext(entry, &entry);
                }
                return 1;
            });
    } else if (Content_KeyIs(key, "info")) {
        // Without a dictionary the key is passed over and the piece length and hashes keep their
        // earlier values.
        if (Content_TypeOf(value) != METAFILE_TYPE_DICTIONARY)
            return 1;
        return Content_ProcessInfo(content, value);
    } else {
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_FINEST, "Unknown root field [T:%d] %d:[%s]", Content_TypeOf(key),
                    keyLength, keyText);
    }
    return 1;
}

// Walks the root dictionary of a tree that is already loaded, giving one key and its value at a
// time to Content_ProcessRootKey. It stops at the first refusal, and fields set by earlier keys
// are not rolled back.
int Content_ProcessMetaInfo(ContentStruct *content)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    // Both URL lists are emptied first, so that loading again does not pile new URLs on those of
    // the previous metainfo.
    URLList_Clear(content->announceList);
    URLList_Clear(content->reliableList);
    MetaFileMemberStruct *root = nullptr;
    if (!MetaFile_GetRoot(content->metaFile, &root)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to get first member from buffer");
        return 0;
    }
    if (Content_TypeOf(root) != METAFILE_TYPE_DICTIONARY) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unexpected first member type [%d]", Content_TypeOf(root));
        return 0;
    }
    MetaFileMemberStruct *key = nullptr;
    if (!MetaFile_GetChild(root, &key)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to get child");
        return 0;
    }
    for (; key; MetaFile_GetNext(key, &key)) {
        MetaFileMemberStruct *value = nullptr;
        int32_t keyLength = 0;
        const char *keyText = Content_ValueText(key, &keyLength);
        // The same pairing rule as in the info dictionary: a string key must be followed by a
        // sibling that is its value.
        if (Content_TypeOf(key) != METAFILE_TYPE_STRING || !MetaFile_GetNext(key, &value)) {
            Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Member does not have valid next %d:[%s]", keyLength, keyText);
            return 0;
        }
        if (!Content_ProcessRootKey(content, key, value))
            return 0;
        key = value;
    }
    return 1;
}

// ---- The hash thread ----------------------------------------------------------------
// Feeding a piece's digest is the costliest step of taking a block in, so it runs on
// a thread of its own: the engine hands it a copy of each block in digest order and
// goes on receiving. Nothing is decided there: the engine waits for a piece's last
// blocks before it finishes the digest, so a piece passes, fails, counts as had, is
// announced and served exactly where and in the order it did when hashed in line.

enum {
    CONTENT_HASH_QUEUE_LIMIT = 128, // blocks waiting at most (2 MiB); the engine waits beyond
    CONTENT_HASH_IDLE_SPINS = 32,   // yields the thread looks for more work before it sleeps
};

static void Content_WaitDigest(ContentStruct *content, ContentPieceStruct *record);

// One block on its way to the hash thread. The slot is the engine's until the job is counted in
// handed, and the hash thread's until it is counted in fed; neither side touches it outside its
// turn.
struct ContentHashJob {
    // Must stay alive until the job has been fed. Content_FreeRecord sees to that by waiting on
    // the record's last job before giving the record back.
    ContentPieceStruct *record;
    int32_t start;  // 1: the digest starts over with this block
    int32_t length;
    uint8_t *data;  // CONTENT_BLOCK_SIZE bytes, made on first use of the slot
};

// One engine thread hands jobs in, one hash thread takes them, through a ring of
// slots: job n lives in slot n % limit. The runtime mutex sleeps a whole
// millisecond when contended, far too long for a step taken for every block, so
// the two threads meet only in these counters.
struct ContentHasherStruct {
    ContentHashJob slots[CONTENT_HASH_QUEUE_LIMIT];
    // Counts up without wrapping to the ring size. The difference between handed and fed is the
    // number of waiting blocks: 130 handed and 5 fed means 125 are queued.
    std::atomic<uint64_t> handed;   // jobs handed in (written by the engine)
    std::atomic<uint64_t> fed;      // jobs fed to their digests (written by the hash thread)
    std::atomic<int32_t> sleeping;  // 1: the hash thread waits on work
    std::atomic<int32_t> stop;
    // Set and reset by hand: the hash thread resets it before it goes to sleep, and
    // Content_WakeHasher or Content_StopHasher sets it.
    EventStruct *work;    // wakes the sleeping hash thread
    ThreadStruct *thread;
};

// Feeds jobs to their digests strictly in the order they were handed in, which keeps a piece's
// blocks in sequence. Without work it yields a while, then sleeps on the event. It looks at stop
// when no job is waiting, so jobs already handed in are fed before it ends.
static void Content_HashThread(void *argument)
{
    ContentHasherStruct *hasher = static_cast<ContentHasherStruct *>(argument);
    for (;;) {
        // A relaxed load is enough here because this thread is the one that writes fed.
        uint64_t next = hasher->fed.load(std::memory_order_relaxed);
        int32_t spins = 0;
        // The acquire load pairs with the release store in Content_FeedDigest: once the new count
        // is seen, so are the slot's record, length and bytes.
        while (hasher->handed.load(std::memory_order_acquire) == next) {
            if (hasher->stop.load(std::memory_order_acquire))
                return;
            if (spins++ < CONTENT_HASH_IDLE_SPINS) {
                Thread_Yield();
                continue;
            }
            // Reset before saying so: a wake-up given after the word is seen cannot be lost.
            Event_Set(hasher->work, 0);
            hasher->sleeping.store(1);
            // Looks once more after declaring itself asleep. A job or a stop that arrived between
            // the last look and that declaration is found here, and the thread goes round again
            // without waiting on the event.
            if (hasher->handed.load() == next && !hasher->stop.load()) {
                int signalled = 0;
                Event_Wait(hasher->work, -1, &signalled, OZUL_HERE);
            }
            hasher->sleeping.store(0);
            spins = 0;
        }
        ContentHashJob *job = &hasher->slots[next % CONTENT_HASH_QUEUE_LIMIT];
        if (job->start)
            SHA1_Init(job->record->sha1);
        SHA1_Update(job->record->sha1, job->data, static_cast<uint32_t>(job->length));
        // Published after the digest has taken the bytes. Whoever then reads fed with acquire may
        // use the digest again or refill the slot.
        hasher->fed.store(next + 1, std::memory_order_release);
    }
}

// The exchange makes sure that one announced sleep is answered by one signal. While the thread is
// busy this costs a single atomic step per block and no event call.
static void Content_WakeHasher(ContentHasherStruct *hasher)
{
    if (hasher->sleeping.exchange(0) == 1)
        Event_Set(hasher->work, 1);
}

// Waits until the hash thread has fed job number `job` (counted from 1).
static void Content_WaitFed(ContentHasherStruct *hasher, uint64_t job)
{
    // Since jobs count from 1, fed == 7 means jobs 1 to 7 are done. The wake-up is repeated inside
    // the loop, because the hash thread may fall asleep again while this side is waiting for it.
    while (hasher->fed.load(std::memory_order_acquire) < job) {
        Content_WakeHasher(hasher);
        Thread_Yield();
    }
}

// Frees the ring after the thread has ended, or when it could not be started. Slot buffers exist
// only where a slot was used, hence the test on each.
static void Content_FreeHasher(ContentHasherStruct *hasher)
{
    for (ContentHashJob &slot : hasher->slots)
        if (slot.data)
            Memory_Free(slot.data, CONTENT_BLOCK_SIZE, OZUL_HERE);
    if (hasher->work)
        Event_Destroy(&hasher->work);
    // The struct was built with placement new in raw memory, so its destructor is called by hand
    // before the memory is released.
    hasher->~ContentHasherStruct();
    Memory_Free(hasher, static_cast<int32_t>(sizeof(ContentHasherStruct)), OZUL_HERE);
}

// The hash thread, started on first use; null when the system gives no thread (the
// engine then feeds digests itself, as before).
static ContentHasherStruct *Content_Hasher(ContentStruct *content)
{
    if (content->hasher)
        return content->hasher;
    void *memory = Memory_Alloc(static_cast<int32_t>(sizeof(ContentHasherStruct)), OZUL_HERE);
    ContentHasherStruct *hasher = new (memory) ContentHasherStruct{};
    // On failure content->hasher stays null and the next block tries again. Switching later is no
    // problem for a piece already begun, as digests fed directly are complete up to that block.
    if (!Event_Create(&hasher->work) || !Thread_Create(&hasher->thread, Content_HashThread, hasher)) {
        Content_FreeHasher(hasher);
        return nullptr;
    }
    content->hasher = hasher;
    return hasher;
}

// Lets the hash thread feed everything handed to it, then ends it.
static void Content_StopHasher(ContentStruct *content)
{
    ContentHasherStruct *hasher = content->hasher;
    if (hasher == nullptr)
        return;
    // Drains the ring first: a job still queued refers to a piece record and its digest, which are
    // freed soon after this.
    Content_WaitFed(hasher, hasher->handed.load());
    // The flag is stored before the signal. If the thread resets the event just after the signal,
    // its second look at stop still finds the flag, so it does not sleep through the end.
    hasher->stop.store(1);
    Event_Set(hasher->work, 1);
    Thread_Wait(hasher->thread, THREAD_WAIT_FOREVER);
    content->hasher = nullptr;
    Content_FreeHasher(hasher);
}

// Hands one block to the hash thread, or feeds it here when there is none.
static void Content_FeedDigest(ContentStruct *content, ContentPieceStruct *record, const uint8_t *data, int32_t length,
                               int32_t start)
{
    ContentHasherStruct *hasher = Content_Hasher(content);
    if (hasher == nullptr || length > CONTENT_BLOCK_SIZE) {
        // Blocks handed over earlier must reach the digest before this one, since SHA-1 depends on
        // order. Waiting here keeps the sequence when a block is fed directly.
        Content_WaitDigest(content, record);
        if (start)
            SHA1_Init(record->sha1);
        SHA1_Update(record->sha1, data, static_cast<uint32_t>(length));
        return;
    }
    uint64_t number = hasher->handed.load(std::memory_order_relaxed);
    // Room in the ring: the job that last used this slot has been fed.
    if (number >= CONTENT_HASH_QUEUE_LIMIT)
        Content_WaitFed(hasher, number + 1 - CONTENT_HASH_QUEUE_LIMIT);
    ContentHashJob *job = &hasher->slots[number % CONTENT_HASH_QUEUE_LIMIT];
    if (job->data == nullptr)
        job->data = static_cast<uint8_t *>(Memory_Alloc(CONTENT_BLOCK_SIZE, OZUL_HERE));
    job->record = record;
    job->start = start;
    job->length = length;
    // The bytes are copied because the caller may reuse its buffer straight away, as
    // Content_HashWrittenBlocks does with the shared read buffer.
    memcpy(job->data, data, static_cast<size_t>(length));
    // Remembered before the job is published, so that a later Content_WaitDigest knows how far the
    // hash thread must have come. Zero stands for a record that has handed nothing over.
    record->lastJob = number + 1;
    hasher->handed.store(number + 1, std::memory_order_release);
    Content_WakeHasher(hasher);
}

// Returns once the hash thread has fed every block of the record handed to it: its
// digest (and the record) is the engine's again.
static void Content_WaitDigest(ContentStruct *content, ContentPieceStruct *record)
{
    if (content->hasher && record->lastJob)
        Content_WaitFed(content->hasher, record->lastJob);
}

// ---- Piece verification ---------------------------------------------------------

const char ContentPieceTag[] = "ContentPieceStruct:.\\base\\content";
const char ContentPieceListTag[] = "ContentPieceStructLinked:.\\base\\content";

enum { CONTENT_PIECE_CHUNK = 2 };

// Sets up what piece checking needs: the list of pieces in progress, its mutex, the pool the
// records come from and a digest shared by whole-buffer and from-disk hashing. The hash thread and
// the read buffer are left until first needed.
static int Content_VerifyInit(ContentStruct *content)
{
    Linked_Init(&content->pieces);
    Mutex_Create(&content->mutex);
    Pool_Create(&content->piecePool, OZUL_HERE);
    Pool_SetMemberSize(content->piecePool, sizeof(ContentPieceStruct));
    Pool_SetChunkCount(content->piecePool, CONTENT_PIECE_CHUNK);
    SHA1_Create(&content->sha1);
    return 1;
}

static void Content_FreeRecord(ContentStruct *content, ContentPieceStruct *record)
{
    // A queued block still refers to the record and its digest, so this wait has to come before
    // anything is destroyed.
    Content_WaitDigest(content, record);
    Linked_Unlink(&content->pieces, record);
    SHA1_Destroy(&record->sha1);
    BitField_Destroy(&record->blocks);
    BitField_Destroy(&record->written);
    record->tag = nullptr;
    Pool_FreeOf(content->piecePool, &record, OZUL_HERE);
}

static int Content_VerifyCleanup(ContentStruct *content)
{
    // Ending the hash thread comes first. After that no other thread feeds the records' digests,
    // and the wait inside Content_FreeRecord returns at once because the hasher is null.
    Content_StopHasher(content);
    while (content->pieces.first)
        Content_FreeRecord(content, content->pieces.first);
    if (content->readBuffer)
        Memory_Free(content->readBuffer, CONTENT_READ_SIZE, OZUL_HERE);
    content->readBuffer = nullptr;
    SHA1_Destroy(&content->sha1);
    Pool_Destroy(&content->piecePool);
    Mutex_Destroy(&content->mutex);
    return 1;
}

// Registers the totals of one kind of swarm, which Content_CountPieceResult credits with bytes the
// other kind helped to deliver. The kind serves as an array index, so other source kinds are
// turned away. The pointer is kept and not freed here.
int Content_SetSwarmStats(ContentStruct *content, int32_t kind, PeerStatsStruct *stats)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    if (kind != CONTENT_SOURCE_PEER && kind != CONTENT_SOURCE_RELIABLE)
        return 0;
    content->swarmStats[kind] = stats;
    return 1;
}

// Hashes one buffer in a single call through content->sha1. Content_HashPieceFromDisk uses the
// same object over several reads, so the two must not run interleaved.
int Content_Sha1(ContentStruct *content, const void *data, int32_t length, uint8_t digest[CONTENT_HASH_SIZE])
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(digest);
    SHA1_Init(content->sha1);
    SHA1_Update(content->sha1, data, static_cast<uint32_t>(length));
    SHA1_Final(content->sha1);
    return SHA1_GetDigest(content->sha1, digest, CONTENT_HASH_SIZE);
}

static int64_t Content_StreamOffset(const ContentStruct *content, int32_t index, int32_t offset)
{
    // Widened before multiplying: piece 3000 at 1 MiB starts at 3145728000, which no longer fits
    // in 32 signed bits.
    return static_cast<int64_t>(index) * content->pieceLength + offset;
}

// Reads part of a piece through the file list's cache. The range must lie within that piece; a bad
// piece index has size 0 and so fails the same test.
int Content_ReadPiece(ContentStruct *content, uint8_t *buffer, int32_t index, int32_t offset, int32_t length)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(buffer);
    int32_t size = Content_PieceSizeInt(content, index);
    // The sum is formed in 64 bits so that a large offset and length cannot wrap round to a small
    // number and pass.
    if (offset < 0 || length <= 0 || static_cast<int64_t>(offset) + length > size)
        return 0;
    return FileList_CacheRead(content->fileList, buffer, static_cast<uint64_t>(Content_StreamOffset(content, index, offset)),
                              static_cast<uint64_t>(length));
}

// Allocated on first use and kept until Content_VerifyCleanup. Its users share the one buffer, so
// its content is good only until the next of them reads into it.
static uint8_t *Content_ReadBuffer(ContentStruct *content)
{
    if (content->readBuffer == nullptr)
        content->readBuffer = static_cast<uint8_t *>(Memory_Alloc(CONTENT_READ_SIZE, OZUL_HERE));
    return content->readBuffer;
}

// Computes a piece's SHA-1 from what storage returns, independently of the digest built while
// blocks arrived. A failed read leaves the zeros set at the start and returns 0.
int Content_HashPieceFromDisk(ContentStruct *content, int32_t index, uint8_t digest[CONTENT_HASH_SIZE])
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(digest);
    memset(digest, 0, CONTENT_HASH_SIZE);
    int32_t size = Content_PieceSizeInt(content, index);
    if (size <= 0)
        return 0;
    // Read in bounded steps: a piece may be far larger than any buffer worth keeping.
    uint8_t *buffer = Content_ReadBuffer(content);
    SHA1_Init(content->sha1);
    for (int32_t position = 0; position < size;) {
        int32_t step = size - position < CONTENT_READ_SIZE ? size - position : static_cast<int32_t>(CONTENT_READ_SIZE);
        if (!Content_ReadPiece(content, buffer, index, position, step))
            return 0;
        SHA1_Update(content->sha1, buffer, static_cast<uint32_t>(step));
        position += step;
    }
    SHA1_Final(content->sha1);
    return SHA1_GetDigest(content->sha1, digest, CONTENT_HASH_SIZE);
}

static ContentPieceStruct *Content_FindRecord(ContentStruct *content, int32_t index)
{
    for (ContentPieceStruct *at = content->pieces.first; at; at = at->links.next)
        if (at->index == index)
            return at;
    return nullptr;
}

// Finds the record of a piece in progress or starts one; both callers hold the mutex. A new record
// goes to the front of the list, where Content_FindRecord comes to it first.
static ContentPieceStruct *Content_TakeRecord(ContentStruct *content, int32_t index)
{
    ContentPieceStruct *record = Content_FindRecord(content, index);
    if (record)
        return record;
    record = Pool_AllocOf<ContentPieceStruct>(content->piecePool, OZUL_HERE);
    *record = ContentPieceStruct{};
    record->tag = ContentPieceTag;
    record->index = index;
    // The index of the last block in the digest. With -1 the next block due is 0, so the rule
    // "lastHashed + 1 comes next" needs no special case for a new piece.
    record->lastHashed = -1;
    SHA1_Create(&record->sha1);
    SHA1_Init(record->sha1);
    // Rounds up to whole blocks: a piece of 40000 bytes gives (40000 + 16383) / 16384 = 3 blocks
    // of 16384, 16384 and 7232 bytes.
    int32_t blocks = static_cast<int32_t>((Content_PieceSizeInt(content, index) + CONTENT_BLOCK_SIZE - 1) / CONTENT_BLOCK_SIZE);
    BitField_Create(&record->blocks);
    BitField_SetSize(record->blocks, blocks);
    BitField_Create(&record->written);
    BitField_SetSize(record->written, blocks);
    if (content->pieces.first)
        Linked_InsertBefore(&content->pieces, content->pieces.first, record);
    else
        Linked_Append(&content->pieces, record);
    return record;
}

static int32_t Content_BlockLength(const ContentStruct *content, int32_t index, int32_t block)
{
    int64_t rest = Content_PieceSizeInt(content, index) - static_cast<int64_t>(block) * CONTENT_BLOCK_SIZE;
    return static_cast<int32_t>(rest < CONTENT_BLOCK_SIZE ? rest : static_cast<int64_t>(CONTENT_BLOCK_SIZE));
}

// Feeds one block, the one right after the hashed prefix.
static void Content_HashNext(ContentStruct *content, ContentPieceStruct *record, const uint8_t *data, int32_t length)
{
    int32_t block = record->lastHashed + 1;
    // Block 0 carries the start flag, which makes whoever feeds the digest initialise it first.
    Content_FeedDigest(content, record, data, length, block == 0 ? 1 : 0);
    // The bit says that the block was passed on for hashing; the hash thread may not have reached
    // it yet. A full field is therefore no licence to finish the digest without
    // Content_WaitDigest.
    BitField_Set(record->blocks, block);
    BitField_Clear(record->written, block);
    record->lastHashed = block;
}

// Hashes blocks written earlier beyond a gap that has now filled, reading them back
// through the cache. A failed read fails the piece.
static void Content_HashWrittenBlocks(ContentStruct *content, ContentPieceStruct *record)
{
    int32_t blocks = 0;
    BitField_GetSize(record->blocks, &blocks);
    uint8_t *buffer = nullptr;
    // Goes on as long as the block after the prefix is already written. If blocks 1 and 2 came
    // before block 0, then after block 0 is hashed this loop reads back 1 and 2 and hashes them,
    // and stops at block 3 if that has not arrived.
    while (!record->failed && record->lastHashed + 1 < blocks && BitField_IsSet(record->written, record->lastHashed + 1)) {
        if (buffer == nullptr)
            buffer = Content_ReadBuffer(content);
        int32_t block = record->lastHashed + 1;
        int32_t length = Content_BlockLength(content, record->index, block);
        if (!Content_ReadPiece(content, buffer, record->index, block * CONTENT_BLOCK_SIZE, length)) {
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to read back block [%d:%d]", record->index, block);
            record->failed = 1;
            return;
        }
        Content_HashNext(content, record, buffer, length);
    }
}

// Hashes data at a block boundary of the record: blocks right after the hashed
// prefix go into the digest, later ones are only marked as written.
static void Content_HashData(ContentStruct *content, ContentPieceStruct *record, const uint8_t *data, int32_t offset,
                             int32_t length)
{
    // The offset must lie on a block boundary and the data within the piece. Blocks at or before
    // lastHashed are skipped, since their bytes are in the digest already.
    for (int32_t block = offset / CONTENT_BLOCK_SIZE; length > 0; block++) {
        int32_t step = Content_BlockLength(content, record->index, block);
        if (step > length)
            step = length;
        if (block == record->lastHashed + 1)
            Content_HashNext(content, record, data, step);
        else if (block > record->lastHashed)
            BitField_Set(record->written, block);
        data += step;
        length -= step;
    }
    // Called after the new data, because that data may just have closed the gap in front of blocks
    // stored earlier.
    Content_HashWrittenBlocks(content, record);
}

// Geometry of a delivered block; 0 with the alert naming what is wrong.
static int Content_CheckGeometry(ContentStruct *content, int32_t index, int32_t offset, int32_t length)
{
    if (index < 0 || index >= content->pieceCount) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to write piece %d, invalid index (max:%d)", index,
                    content->pieceCount);
        return 0;
    }
    // The tests run from the simplest to the one that needs the others: the whole-block rule
    // relies on offset and length already being inside the piece. In a piece of 40000 bytes,
    // offset 16384 with length 23616 passes as it ends the piece, while length 10000 is refused.
    const char *problem = nullptr;
    int32_t size = Content_PieceSizeInt(content, index);
    if (offset < 0)
        problem = "Unable to write piece %d, negative offset (%d, %d)";
    else if (length <= 0)
        problem = "Unable to write piece %d, length is less than or equal to zero (%d, %d)";
    else if (offset >= size)
        problem = "Unable to write piece %d, offset exceeds or is equal to piece length (%d, %d)";
    else if (static_cast<int64_t>(offset) + length > size)
        problem = "Unable to write piece %d, offset + length exceeds piece length (%d, %d)";
    // Blocks are hashed whole: data must start on a block and end on one or at the
    // piece's end.
    else if (offset % CONTENT_BLOCK_SIZE != 0 || (length % CONTENT_BLOCK_SIZE != 0 && offset + length != size))
        problem = "Unable to write piece %d, not whole blocks (%d, %d)";
    if (problem == nullptr)
        return 1;
    Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, problem, index, offset, length);
    return 0;
}

// Takes in one delivered range: checks it, stores it through the file list, then moves the piece's
// digest on. A result of 1 means stored, not verified; that is the task of Content_CompletePiece
// once the blocks are there. Blocks may come in any order.
int Content_WritePiece(ContentStruct *content, int32_t index, const uint8_t *data, int32_t offset, int32_t length,
                       PeerStatsStruct *stats)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(data);
    if (!Content_CheckGeometry(content, index, offset, length))
        return 0;
    if (BitField_IsSet(content->have, index)) {
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Attempted to overwrite existing piece %d", index);
        return 0;
    }
    // Without piece hashes nothing checks a peer's data: only the content's own
    // HTTP sources may write it.
    if (!content->hashCheck && stats && stats->sourceKind != CONTENT_SOURCE_RELIABLE) {
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Piece %d refused: content without hashes takes no peer data",
                    index);
        return 0;
    }
    content->lastWriteTime = Time_GetSeconds();
    Mutex_Lock(content->mutex, OZUL_HERE);
    ContentPieceStruct *record = Content_TakeRecord(content, index);
    // The hashed prefix is settled: a second copy of any of it (the last hashed
    // block included) would change bytes on disk behind the digest.
    if (offset / CONTENT_BLOCK_SIZE <= record->lastHashed) {
        Mutex_Unlock(content->mutex, OZUL_HERE);
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Attempted to overwrite delivered slice [%d:%d:%d]", index, offset,
                    length);
        return 0;
    }
    // Written before hashed: a failed write must never reach the digest.
    if (!FileList_CacheWrite(content->fileList, data, static_cast<uint64_t>(Content_StreamOffset(content, index, offset)),
                             static_cast<uint64_t>(length))) {
        // Marks the piece as spoilt. Content_CheckPiece then reports it bad and drops the record,
        // after which the piece is assembled afresh.
        record->failed = 1;
        Mutex_Unlock(content->mutex, OZUL_HERE);
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to write piece %d (%d, %d)", index, offset, length);
        return 0;
    }
    if (stats) {
        int32_t kind = stats->sourceKind == CONTENT_SOURCE_RELIABLE ? 1 : 0;
        // Bytes are counted per piece, apart for peers and reliable sources, because one piece may
        // be put together from both. The totals are copied to stats below for
        // Content_CountPieceResult to use.
        record->pending[kind] += length;
    }
    Content_HashData(content, record, data, offset, length);
    if (stats) {
        stats->pending[0] = record->pending[0];
        stats->pending[1] = record->pending[1];
    }
    Mutex_Unlock(content->mutex, OZUL_HERE);
    return 1;
}

// Tells whether more data for the piece is of use. A piece whose blocks are all in but which has
// not been completed yet is not needed, whereas one marked failed is, even with all its blocks.
int Content_IsPieceNeeded(ContentStruct *content, int32_t index)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    if (index < 0 || index >= content->pieceCount || BitField_IsSet(content->have, index))
        return 0;
    Mutex_Lock(content->mutex, OZUL_HERE);
    ContentPieceStruct *record = Content_FindRecord(content, index);
    int needed = record == nullptr || !BitField_IsFull(record->blocks) || record->failed;
    Mutex_Unlock(content->mutex, OZUL_HERE);
    return needed ? 1 : 0;
}

// Note the sense of the result: 0 means good or already had, 1 means bad, incomplete or out of
// range. For a decided piece it finishes the digest, frees the record and compares hashes; have is
// left for the caller to set.
int Content_CheckPiece(ContentStruct *content, int32_t index, int32_t quiet)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    if (index < 0 || index >= content->pieceCount)
        return 1;
    if (BitField_IsSet(content->have, index))
        return 0;
    Mutex_Lock(content->mutex, OZUL_HERE);
    ContentPieceStruct *record = Content_FindRecord(content, index);
    if (record == nullptr || (!record->failed && !BitField_IsFull(record->blocks))) {
        Mutex_Unlock(content->mutex, OZUL_HERE);
        return 1;
    }
    int failed = record->failed;
    uint8_t digest[CONTENT_HASH_SIZE] = {};
    if (!failed) {
        // The blocks field can be full while the last blocks are still queued, so the digest is
        // finished only after the hash thread has caught up.
        Content_WaitDigest(content, record);
        SHA1_Final(record->sha1);
        SHA1_GetDigest(record->sha1, digest, CONTENT_HASH_SIZE);
    }
    // The record goes whatever the outcome: a failed piece starts over.
    Content_FreeRecord(content, record);
    Mutex_Unlock(content->mutex, OZUL_HERE);
    if (failed) {
        if (!quiet)
            Content_Log(content, "Piece failed to be stored [%d]", index);
        return 1;
    }
    // Without expected hashes, a piece that is complete and was stored without an error counts as
    // good.
    if (!content->hashCheck)
        return 0;
    uint8_t expected[CONTENT_HASH_SIZE];
    Content_GetPieceHash(content, index, expected);
    if (memcmp(digest, expected, CONTENT_HASH_SIZE) == 0)
        return 0;
    uint8_t stored[CONTENT_HASH_SIZE];
    // A second opinion before the piece is thrown away: storage is read again, and if that matches
    // the expected hash the piece is accepted in spite of the differing running digest.
    if (Content_HashPieceFromDisk(content, index, stored) && memcmp(stored, expected, CONTENT_HASH_SIZE) == 0) {
        if (!quiet)
            Content_Log(content, "Piece SHA1 constructed does not match SHA1 from disk [%d]", index);
        return 0;
    }
    if (!quiet) {
        char expectedText[48], computedText[48];
        Content_HashToHex(expected, expectedText, sizeof(expectedText));
        Content_HashToHex(digest, computedText, sizeof(computedText));
        Content_Log(content, "Piece failed (%d) integrity check [%d] [%s != %s]", content->failedPieceCount, index,
                    expectedText, computedText);
    }
    return 1;
}

// Settles the bytes pending for a piece as passed, failed or, with both flags 0, discarded. The
// swarm that delivered the last block gets the piece counted and its own bytes; the other swarm
// gets its bytes only. For a good piece made of 16384 bytes from each side, both passedBytes grow
// by 16384 but goodPieces grows for one.
int Content_CountPieceResult(ContentStruct *content, PeerStatsStruct *stats, int32_t good, int32_t failed)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    if (stats == nullptr)
        return 1;
    int32_t kind = stats->sourceKind == CONTENT_SOURCE_RELIABLE ? 1 : 0;
    uint64_t own = static_cast<uint32_t>(stats->pending[kind]);
    uint64_t other = static_cast<uint32_t>(stats->pending[1 - kind]);
    PeerStatsStruct *otherSwarm = content->swarmStats[1 - kind];
    if (good) {
        stats->goodPieces++;
        stats->passedBytes += own;
        if (otherSwarm)
            otherSwarm->passedBytes += other;
    } else if (failed) {
        content->failedPieceCount++;
        stats->corruptPieces++;
        stats->errors++;
        stats->failedBytes += own;
        if (otherSwarm)
            otherSwarm->failedBytes += other;
    } else {
        stats->neitherPieces++;
        stats->discardedBytes += own;
        if (otherSwarm)
            otherSwarm->discardedBytes += other;
    }
    // Cleared so that the same bytes are not settled twice; the next write copies in the totals of
    // its own piece's record.
    stats->pending[0] = 0;
    stats->pending[1] = 0;
    return 1;
}

// Saves the resume file once nothing is missing, when the engine keeps resume files
// and the download may.
static void Content_SaveResumeWhenComplete(ContentStruct *content)
{
    ManagerStruct *manager = nullptr;
    if (content->parent == nullptr || !BitField_IsFull(content->have))
        return;
    Base_GetManager(content->parent, &manager);
    KickStartStruct *kick = nullptr;
    int32_t enabled = 0;
    if (manager == nullptr || !Manager_GetKickStart(manager, &kick) || kick == nullptr)
        return;
    KickStart_GetEnabled(kick, &enabled);
    // Both switches must be on: the engine-wide one and the download's own allowResume.
    if (enabled && content->parent->allowResume)
        KickStart_SaveBase(kick, content->parent);
}

// Ends a piece after its last block: flushes, verifies, keeps the statistics and sets its have
// bit. Call it when the blocks are complete, because a piece with blocks still missing comes back
// from Content_CheckPiece as bad and is counted as failed and queued again.
int Content_CompletePiece(ContentStruct *content, int32_t index, int32_t *failed, PeerStatsStruct *stats)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(failed);
    *failed = 0;
    if (index < 0 || index >= content->pieceCount)
        return 0;
    if (BitField_IsSet(content->have, index)) {
        Content_Log(content, "Piece authenticated already [%d]", index);
        Content_CountPieceResult(content, stats, 0, 0);
        return 1;
    }
    // A piece whose data did not reach the disk must not pass on its digest.
    if (!FileList_ClosePiece(content->fileList, index)) {
        Mutex_Lock(content->mutex, OZUL_HERE);
        ContentPieceStruct *record = Content_FindRecord(content, index);
        if (record)
            record->failed = 1;
        Mutex_Unlock(content->mutex, OZUL_HERE);
    }
    if (Content_CheckPiece(content, index, 0)) {
        // A bad piece goes back to the piece picker, when the parent has one, so that it is
        // requested again.
        PieceStruct *picker = nullptr;
        if (content->parent && Base_GetPiecePicker(content->parent, &picker))
            Piece_QueueIndex(picker, index);
        Content_CountPieceResult(content, stats, 0, 1);
        *failed = 1;
        return 0;
    }
    Content_CountPieceResult(content, stats, 1, 0);
    // Set before the counts are taken and the file list is updated, so that both already include
    // this piece. The resume file comes last, as it is saved only when no bit is missing.
    BitField_Set(content->have, index);
    int32_t missing = 0;
    BitField_GetClearCount(content->have, &missing);
    int64_t left = 0;
    Content_GetBytesLeft(content, &left);
    Content_Log(content, "Piece passes authentication [%d] [%d left] [%I64dk]", index, missing, left / 1024);
    FileList_UpdateCompletion(content->fileList, content->have, content->wanted, 1, index);
    Content_SaveResumeWhenComplete(content);
    return 1;
}

// Checks stored data in small steps: a call reads at most CONTENT_READ_SIZE bytes, and the caller
// repeats it for the same index until done is 1. Progress between calls lives in the piece's
// record as its hashed prefix.
int Content_CheckBlock(ContentStruct *content, int32_t index, int32_t *done)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(done);
    *done = 0;
    if (index < 0 || index >= content->pieceCount)
        return 0;
    // Pieces that are not wanted count as checked without being read, so a full check can still
    // come to its end.
    if (!BitField_IsSet(content->wanted, index)) {
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Check block: %5d/%d -- Skip", index + 1, content->pieceCount);
        BitField_Set(content->checked, index);
        *done = 1;
        return 1;
    }
    int32_t size = Content_PieceSizeInt(content, index);
    int32_t position = 0;
    // A had piece is checked again from its start; a partly assembled one goes on
    // after its hashed prefix.
    if (!BitField_IsSet(content->have, index)) {
        Mutex_Lock(content->mutex, OZUL_HERE);
        ContentPieceStruct *record = Content_FindRecord(content, index);
        // With lastHashed at 1, reading resumes at (1 + 1) * 16384 = 32768. For a record without
        // hashed blocks the formula gives 0.
        if (record)
            position = (record->lastHashed + 1) * CONTENT_BLOCK_SIZE;
        Mutex_Unlock(content->mutex, OZUL_HERE);
    } else {
        // The bit must go before the verdict, since Content_CheckPiece reports a had piece as good
        // without hashing it. It is set again if the data passes, so between the steps the piece
        // counts as missing.
        BitField_Clear(content->have, index);
    }
    int32_t step = size - position < CONTENT_READ_SIZE ? size - position : static_cast<int32_t>(CONTENT_READ_SIZE);
    uint8_t *buffer = Content_ReadBuffer(content);
    Mutex_Lock(content->mutex, OZUL_HERE);
    ContentPieceStruct *record = Content_TakeRecord(content, index);
    if (step > 0 && Content_ReadPiece(content, buffer, index, position, step))
        Content_HashData(content, record, buffer, position, step);
    else
        record->failed = 1;
    int decided = record->failed || BitField_IsFull(record->blocks);
    Mutex_Unlock(content->mutex, OZUL_HERE);
    if (!decided)
        return 1;
    // Called after the mutex is released because Content_CheckPiece takes the same one. Quiet is
    // on, as the outcome is logged here in the form used for checks.
    int bad = Content_CheckPiece(content, index, 1);
    if (!bad)
        BitField_Set(content->have, index);
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, bad ? "Check block: %5d/%d -- Failed" : "Check block: %5d/%d -- Pass",
                index + 1, content->pieceCount);
    BitField_Set(content->checked, index);
    *done = 1;
    return 1;
}

// ---- Loading ------------------------------------------------------------------------

enum { CONTENT_MAX_SOURCE_BUFFER = 64 * 1024 * 1024 };

// Keeps an owned copy of the metainfo bytes (the parse deciphers in place).
static int Content_KeepBuffer(ContentStruct *content, const uint8_t *buffer, int64_t length)
{
    // The upper limit of 64 MiB also keeps the later casts of the length to int32_t within range.
    if (buffer == nullptr || length <= 0 || length > CONTENT_MAX_SOURCE_BUFFER)
        return 0;
    // The old copy is freed before the new one is made, so buffer must not point into the
    // content's present sourceBuffer.
    Content_FreeSourceBuffer(content);
    content->sourceBuffer = static_cast<uint8_t *>(Memory_Alloc(static_cast<int32_t>(length), OZUL_HERE));
    memcpy(content->sourceBuffer, buffer, static_cast<size_t>(length));
    content->sourceBufferLength = static_cast<int32_t>(length);
    return 1;
}

// Makes a block of memory the source of the metainfo. The bytes are copied, so the caller may
// release its own. A refused buffer leaves the earlier source untouched, as the fields change
// after the copy has succeeded.
int Content_SetSourceBuffer(ContentStruct *content, const uint8_t *buffer, int32_t length)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    OZUL_CHECK_POINTER(buffer);
    if (!Content_KeepBuffer(content, buffer, length))
        return 0;
    content->sourceKind = CONTENT_SOURCE_BUFFER;
    content->source[0] = 0;
    content->sourceFileName[0] = 0;
    return 1;
}

static ManagerStruct *Content_Manager(ContentStruct *content)
{
    ManagerStruct *manager = nullptr;
    if (content->parent)
        Base_GetManager(content->parent, &manager);
    return manager;
}

// The manager's proxy when one is set, else the system's.
static void Content_UseProxy(ContentStruct *content, WebGetStruct *web)
{
    char proxy[MANAGER_PROXY_SIZE] = "";
    if (ManagerStruct *manager = Content_Manager(content))
        Manager_GetProxy(manager, proxy, sizeof(proxy));
    if (proxy[0])
        WebGet_SetProxy(web, proxy);
    else
        WebGet_UseSystemProxy(web);
}

// The reliable-source URL parameters with the download's variables expanded: a
// publisher may gate its metainfo by the same query token as its files.
static void Content_SourceQuery(ContentStruct *content, char *query, int32_t size)
{
    // Emptied first, so that a content without a parent or without reliable sources ends up with
    // no extra query.
    query[0] = 0;
    WebBaseStruct *sources = nullptr;
    if (!content->parent || !Base_GetWebBase(content->parent, &sources) || sources == nullptr)
        return;
    char parameters[WEBBASE_TEXT_SIZE] = "";
    WebBase_GetURLParameters(sources, parameters);
    String_Copy(query, size, parameters);
    Base_ExpandVariables(content->parent, query, size);
}

// The metainfo fetched by a blocking GET of the source URL.
static int Content_LoadURL(ContentStruct *content)
{
    WebGetStruct *web = nullptr;
    WebGet_Create(&web);
    WebGet_SetVerbose(web, content->logFlag);
    Content_UseProxy(content, web);
    char agent[WEBGET_TEXT_SIZE] = "";
    if (ManagerStruct *manager = Content_Manager(content))
        Manager_GetAgent(manager, agent, sizeof(agent));
    if (agent[0])
        WebGet_AddHeader(web, "User-Agent", agent);
    char query[WEBGET_URL_SIZE];
    Content_SourceQuery(content, query, sizeof(query));
    int result = 0;
    if (!WebGet_Start(web, content->source, query)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to construct URL [%s]", content->source);
    } else {
        int32_t success = 0, code = 0;
        WebGet_Process(web, &success);
        WebGet_GetResult(web, &code);
        const char *data = nullptr;
        int64_t length = 0;
        WebGet_GetData(web, &data, &length);
        if (!success || code != 200) {
            char text[WEBGET_TEXT_SIZE] = "";
            WebGet_GetCodeText(code, text);
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to retrieve URL [%s] [%d:%s]", content->source, code,
                        text);
        } else {
            char name[WEBGET_NAME_SIZE] = "";
            WebGet_GetContentFileName(web, name, sizeof(name));
            // A name given by the server takes precedence over the one Content_LoadSource cut out
            // of the URL. It is settled before the metafile is told its name and parses the data.
            if (name[0])
                String_Copy(content->sourceFileName, sizeof(content->sourceFileName), name);
            MetaFile_SetFileName(content->metaFile, content->sourceFileName);
            // The tree parses a copy: loading deciphers in place.
            if (Content_KeepBuffer(content, reinterpret_cast<const uint8_t *>(data), length))
                result = MetaFile_LoadBuffer(content->metaFile, content->sourceBuffer,
                                             static_cast<uint32_t>(content->sourceBufferLength));
            if (!result)
                Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to load meta buffer");
        }
    }
    WebGet_Destroy(&web);
    return result;
}

// Reads the metainfo tree from the source.
static int Content_LoadSource(ContentStruct *content)
{
    switch (content->sourceKind) {
    case CONTENT_SOURCE_FILE:
        Path_GetFileName(content->sourceFileName, content->source, 0);
        if (!MetaFile_LoadFile(content->metaFile, content->source)) {
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to load meta file [%s]", content->source);
            return 0;
        }
        return 1;
    case CONTENT_SOURCE_DIRECTORY:
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "You cannot initialize from a directory");
        return 0;
    case CONTENT_SOURCE_URL: {
        // The file name is the last path element of the URL until the server names one.
        char work[CONTENT_SOURCE_SIZE];
        String_Copy(work, sizeof(work), content->source);
        const char *query = nullptr;
        if (String_FindChar(work, &query, '?'))
            work[query - work] = 0;
        Path_GetFileName(content->sourceFileName, work, 0);
        return Content_LoadURL(content);
    }
    case CONTENT_SOURCE_BUFFER:
        if (content->sourceBuffer == nullptr ||
            !MetaFile_LoadBuffer(content->metaFile, content->sourceBuffer,
                                 static_cast<uint32_t>(content->sourceBufferLength))) {
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to load meta file buffer[%x]",
                        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(content->sourceBuffer)));
            return 0;
        }
        return 1;
    default:
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unknown source type (%d)", content->sourceKind);
        return 0;
    }
}

// Sizes the pieces over the file list and sets the target or data path.
static int Content_SetupPieces(ContentStruct *content)
{
    uint64_t total = 0;
    FileList_GetTotalSize(content->fileList, &total);
    // The content keeps its size signed, so a sum above INT64_MAX is refused before the cast could
    // make it negative.
    if (total > static_cast<uint64_t>(INT64_MAX) || !Content_SizePieces(content, static_cast<int64_t>(total)))
        return 0;
    int32_t files = 0;
    FileList_GetCount(content->fileList, &files);
    if (files <= 1) {
        FileListMemberStruct *first = nullptr;
        if (FileList_GetFirstMember(content->fileList, &first))
            FileListMember_GetPath(first, content->targetPath);
        content->dataPath[0] = 0;
    } else {
        char active[CONTENT_TEXT_SIZE] = "";
        FileList_GetActivePath(content->fileList, active);
        // Without a folder name in the file list, the source supplies one: "dir/name.ext?x=1"
        // becomes "name".
        if (active[0] == 0) {
            // The folder is named after the source without its extension.
            char work[CONTENT_SOURCE_SIZE];
            String_Copy(work, sizeof(work), content->source);
            const char *query = nullptr;
            if (String_FindChar(work, &query, '?'))
                work[query - work] = 0;
            Path_GetFileName(active, work, 1);
        }
        Content_SetDataPath(content, active);
        content->targetPath[0] = 0;
    }
    return Content_SyncFileList(content);
}

// Runs the loading steps in the order their results are needed: tree, then keys, then files, then
// pieces. The piece length and hashes come out of the keys and the total size out of the files, so
// the pieces can only be sized last. A failure part-way leaves the results of the earlier steps in
// place.
int Content_Load(ContentStruct *content)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    content->creationDate = static_cast<int64_t>(time(nullptr));
    FileList_Clear(content->fileList);
    if (!Content_LoadSource(content))
        return 0;
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Source filename set to %d:[%s]", content->sourceKind,
                content->sourceFileName);
    if (!Content_ProcessMetaInfo(content)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to process meta info");
        return 0;
    }
    if (!FileList_LoadMetaInfo(content->fileList, content->metaFile))
        return 0;
    if (!Content_SetupPieces(content)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to setup filesystem");
        return 0;
    }
    // Content_ProcessInfo has stored the hash and its text already; this call adds the SHA-1 of
    // the hash.
    Content_SetInfoHash(content, content->infoHash);
    return 1;
}

// Only the response header is wanted: the body is refused.
static int Content_RefuseBody(WebGetStruct *, void *)
{
    return 0;
}

// Sets up a single file from its URL alone, with no metainfo. It asks the server for the length,
// invents a piece length, and turns hash checking off, so that Content_WritePiece accepts data
// from reliable sources and not from peers.
int Content_LoadFromURL(ContentStruct *content)
{
    OZUL_CHECK_OBJECT(content, ContentTag);
    char work[2048];
    String_Copy(work, sizeof(work), content->source);
    const char *query = nullptr;
    char queryText[2048] = "";
    if (String_FindChar(work, &query, '?')) {
        // The query text keeps its question mark, since query points at that character.
        String_Copy(queryText, sizeof(queryText), query);
        work[query - work] = 0;
    }
    const char *slash = nullptr;
    // A URL ending in a slash names no file, so it is refused; the name is needed for the path and
    // for the request.
    if (!String_FindLastChar(work, '/', &slash) || slash[1] == 0) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to parse filename from URL [%s]", content->source);
        return 0;
    }
    char name[CONTENT_TEXT_SIZE];
    String_Copy(name, sizeof(name), slash + 1);
    // Leaves the folder with its slash and then puts the query back: "dir/file.bin?k=v" gives the
    // name "file.bin" and the base "dir/?k=v". The reliable source joins the two again when it
    // asks for the file.
    work[slash + 1 - work] = 0;
    String_Append(sizeof(work), work, queryText);

    WebGetStruct *web = nullptr;
    WebGet_Create(&web);
    WebGet_SetVerbose(web, content->logFlag);
    Content_UseProxy(content, web);
    WebGet_SetMethod(web, WEBGET_METHOD_GET);
    WebGet_SetContentCallback(web, Content_RefuseBody, nullptr);
    int32_t status = 0;
    int64_t length = 0;
    // Asked for as its reliable source will ask for it: the source's parameters
    // first, then the URL's own query.
    WebBaseStruct *sources = nullptr;
    if (content->parent)
        Base_GetWebBase(content->parent, &sources);
    int started = sources ? WebBase_ConstructURL(sources, name, web, work) : WebGet_Start(web, content->source, "");
    if (!started) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to construct URL [%s]", work);
        WebGet_Destroy(&web);
        return 0;
    }
    int32_t success = 0;
    WebGet_Process(web, &success);
    // The status and length are fetched before the request is destroyed. They decide the outcome,
    // not success, because the body is refused on purpose.
    WebGet_GetHTTPStatus(web, &status);
    WebGet_GetContentLength(web, &length);
    WebGet_Destroy(&web);
    if (status != 200) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to retrieve URL [%s]", content->source);
        return 0;
    }
    if (length <= 0) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to retrieve content length from URL [%s]", content->source);
        return 0;
    }
    URLList_Clear(content->reliableList);
    URLList_Add(content->reliableList, work);
    uint8_t hash[CONTENT_HASH_SIZE];
    // With no info dictionary to hash, the SHA-1 of the full source URL serves as the info hash:
    // the same URL text gives the same hash, while a changed query gives another.
    Content_Sha1(content, content->source, String_Length(content->source), hash);
    Content_SetInfoHash(content, hash);
    content->pieceLength = Content_ChoosePieceLength(static_cast<uint64_t>(length));
    // Has to be off before Content_SizePieces runs, which would otherwise demand a hash for each
    // piece. A hash table of another length is then replaced there by one of the right size.
    content->hashCheck = 0;
    String_Copy(content->targetPath, sizeof(content->targetPath), name);
    String_Copy(content->sourceFileName, sizeof(content->sourceFileName), name);
    FileList_Clear(content->fileList);
    // The file list gets one entry that starts at offset 0 and covers the whole length, so the
    // size it holds agrees with the one passed to Content_SizePieces.
    FileListMemberStruct *file = nullptr;
    FileList_AddMember(content->fileList, &file);
    FileListMember_SetPath(file, name);
    FileListMember_SetName(file, name);
    FileListMember_SetLength(file, static_cast<uint64_t>(length));
    FileListMember_SetOffset(file, 0);
    FileList_UpdatePieceRanges(content->fileList);
    return Content_SizePieces(content, length);
}
