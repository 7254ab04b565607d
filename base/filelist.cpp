// filelist.cpp — a download's files laid end to end (filelist.h).
#include "base/filelist.h"

#include <cerrno>

#include "base/alert.h"
#include "base/base.h"
#include "base/cache.h"
#include "base/content.h"
#include "base/metafile.h"
#include "base/storage.h"
#include "platform/kernel.h"
#include "runtime/bitfield.h"
#include "runtime/file.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/ozul-strw.h"
#include "runtime/pool.h"
#include "runtime/winfw.h"

// Builds an ordered set of file records, from parsed metainfo or one at a time, and maps a
// continuous byte stream onto them. A record's place follows from the lengths before it, so a
// length change calls for FileList_UpdatePieceRanges. Reads and writes find the starting record,
// then carry on across file borders through Storage, with an optional Cache in front. The same
// records drive step-by-step allocation, completion tracking with the final rename, and erasing.
// Disk paths are built from the shared active path plus a record's name, which is checked again at
// each join.
static const char OzulModulePath[] = ".\\base\\filelist";

// A live object carries the address of its tag, and the destroy and clear code sets it to null
// before giving the memory back. The OZUL_CHECK_OBJECT calls compare against these tags, so a new
// kind of object needs a tag of its own.
const char FileListTag[] = "FileListStruct:.\\base\\filelist";
const char FileListMemberTag[] = "FileListMemberStruct:.\\base\\filelist";
const char FileListMemberListTag[] = "FileListMemberStructLinked:.\\base\\filelist";

// Lengths beyond this are refused: no disk holds them, and sums stay far from overflow.
static constexpr uint64_t FILELIST_LENGTH_MAX = 1ull << 50;

static void FileList_Note(const char *format, const char *text)
{
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, format, text);
}

static FileListMemberStruct *FileList_First(FileListStruct *list)
{
    return Linked_GetFirst(&list->files);
}

static FileListMemberStruct *FileList_Next(FileListStruct *list, FileListMemberStruct *member)
{
    return Linked_GetNext(&list->files, member);
}

// Gives 0 while no download or content is attached, and callers read anything below 1 as
// "unknown". That lets records be built before the piece length is known;
// FileList_UpdatePieceRanges can fill in the ranges later.
static int32_t FileList_PieceLength(FileListStruct *list)
{
    int32_t length = 0;
    if (list->download && list->download->content)
        Content_GetPieceLength(list->download->content, &length);
    return length;
}

// Unlike FileList_PieceLength this insists on an attached download, so only code that cannot work
// without content, such as allocation, goes through it.
static ContentStruct *FileList_Content(FileListStruct *list)
{
    OZUL_CHECK_OBJECT(list->download, BaseTag);
    return list->download->content;
}

static StorageStruct *FileList_Storage(FileListStruct *list);

// ---- Life cycle ---------------------------------------------------------------

int FileList_Init(FileListStruct *list)
{
    // The tag has to be in place already, because the closing FileList_Clear checks it. Clear also
    // looks at cache and storage, which are not set here, so the structure must arrive with those
    // pointers null.
    OZUL_CHECK_POINTER(list);
    list->zeroBufferLimit = FILELIST_ZERO_BUFFER_LIMIT;
    // The probe, the pool and the linked list must all exist before FileList_Clear runs at the
    // end, since it configures the first and empties the other two.
    File_Create(&list->probe);
    Pool_Create(&list->memberPool, OZUL_HERE);
    Pool_SetMemberSize(list->memberPool, sizeof(FileListMemberStruct));
    Pool_SetChunkCount(list->memberPool, FILELIST_MEMBERS_PER_CHUNK);
    Linked_Init(&list->files);
    return FileList_Clear(list);
}

static void FileList_FreeZeroBuffer(FileListStruct *list)
{
    if (list->zeroBuffer == nullptr)
        return;
    // Memory_Free is told the size of the block, so zeroBufferSize must stay the size that was
    // allocated and not the part last used.
    Memory_Free(list->zeroBuffer, list->zeroBufferSize, OZUL_HERE);
    list->zeroBuffer = nullptr;
    list->zeroBufferSize = 0;
}

int FileList_Cleanup(FileListStruct *list)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    // Clearing comes first because it flushes through the records and then returns them to the
    // pool. Destroying the pool or the probe earlier would leave it working on freed objects.
    FileList_Clear(list);
    FileList_FreeZeroBuffer(list);
    File_Destroy(&list->probe);
    Pool_Destroy(&list->memberPool);
    return 1;
}

int FileList_Create(FileListStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *list = static_cast<FileListStruct *>(Memory_Alloc(sizeof(FileListStruct), OZUL_HERE));
    list->tag = FileListTag;
    FileList_Init(list);
    *handle = list;
    return 1;
}

int FileList_Destroy(FileListStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    FileListStruct *list = *handle;
    OZUL_CHECK_OBJECT(list, FileListTag);
    FileList_Cleanup(list);
    list->tag = nullptr;
    Memory_Free(list, sizeof(FileListStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

int FileList_SetBase(FileListStruct *list, BaseStruct *download)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    OZUL_CHECK_OBJECT(download, BaseTag);
    // A list belongs to one download for its whole life: FileList_Clear does not reset this
    // pointer, so a second call is fatal even after clearing.
    if (list->download != nullptr)
        OZUL_FATAL("Base handle already set\n");
    list->download = download;
    // The cache is fetched once, here. If the download has none at this point, the list's cache
    // stays null and the cached calls go straight to the files.
    Base_GetCache(download, &list->cache);
    return 1;
}

int FileList_SetStorage(FileListStruct *list, StorageStruct *storage)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    // Can be called again at any time, and null is accepted: the closing and flushing helpers then
    // find no storage and have nothing to do.
    list->storage = storage;
    return 1;
}

// The storage pool handed down by the download; null before it joined its manager.
static StorageStruct *FileList_Storage(FileListStruct *list)
{
    return list->storage;
}

// Closes every file's slot (no rename) and, unless keep, frees the records.
static void FileList_CloseSlots(FileListStruct *list)
{
    // Without storage no slot can be open, so there is nothing to close. The walk needs both the
    // records and the active path, which is why FileList_Clear calls it before dropping either.
    if (FileList_Storage(list) == nullptr)
        return;
    char full[FILELIST_PATH_SIZE];
    for (FileListMemberStruct *member = FileList_First(list); member; member = FileList_Next(list, member))
        if (FileListMember_GetFullPath(member, list, full))
            Storage_Complete(FileList_Storage(list), full, 0);
}

int FileList_Clear(FileListStruct *list)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    // The order matters: cached writes go out and open files are flushed, then the slots are
    // closed, then the records are freed. The first two steps find files by record and active
    // path, so freeing or blanking those first would lose pending data.
    FileList_CloseAll(list);
    FileList_CloseSlots(list);
    while (FileListMemberStruct *member = FileList_First(list)) {
        Linked_Unlink(&list->files, member);
        // A pointer kept by someone else now fails the tag check for as long as the pool leaves
        // the memory unused.
        member->tag = nullptr;
        Pool_FreeOf(list->memberPool, &member, OZUL_HERE);
    }
    list->totalSize = 0;
    // A cleared list starts out locked, so the first FileList_SetLocked with 1 returns early and
    // one with 0 does the full closing pass.
    list->locked = 1;
    list->persistentFailure = 0;
    File_SetCreateDirectories(list->probe, 1);
    list->activePath[0] = 0;
    return 1;
}

// ---- Names --------------------------------------------------------------------

// A path element from outside: no ".", "..", separators, drive colons or control
// characters, so that joining elements can never climb out of the download's folder
// or name a device.
static int FileList_ElementIsSafe(const char *text, int32_t length)
{
    // Only the exact elements "." and ".." are refused here; "..." or ".git" passes. A length of 0
    // passes too, so callers decide about empty elements: FileList_NameIsSafe and
    // FileList_ReadName refuse them, FileList_ReadPath skips them.
    if (length == 1 && text[0] == '.')
        return 0;
    if (length == 2 && text[0] == '.' && text[1] == '.')
        return 0;
    for (int32_t i = 0; i < length; i++) {
        // The cast keeps bytes from 0x80 up positive. As a signed char they would be negative,
        // fall below 0x20 and get every non-ASCII name refused. A NUL inside the given length
        // counts as a control byte, so an accepted element is as long as its C string.
        auto c = static_cast<uint8_t>(text[i]);
        if (c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':')
            return 0;
    }
    return 1;
}

// A relative name made of safe elements joined by separators (the form every name
// of the list has, whoever set it).
static int FileList_NameIsSafe(const char *name)
{
    if (name[0] == 0)
        return 0;
    const char *start = name;
    for (const char *at = name;; at++) {
        // The terminator is treated like a separator, so the last element gets the same check as
        // the others. "sub\file" gives "sub" and "file" and passes, while "\file", "sub\" and
        // "sub\\file" each contain an element of length 0 and are refused.
        if (*at == '\\' || *at == '/' || *at == 0) {
            auto length = static_cast<int32_t>(at - start);
            if (length == 0 || !FileList_ElementIsSafe(start, length))
                return 0;
            if (*at == 0)
                return 1;
            start = at + 1;
        }
    }
}

static uint32_t FileList_NameChecksum(const char *name)
{
    uint32_t crc = 0;
    Crc32_String(name, 0, &crc);
    return crc;
}

// Refuses two files that would share one disk file (names equal without regard to
// letter case: such a download could not be copied to a case-blind disk either).
static int FileList_CheckNames(FileListStruct *list)
{
    // Compares each pair of names once, n(n-1)/2 pairs, with one checksum per name worked out
    // beforehand so that most pairs cost a single integer comparison. Fewer than two files cannot
    // clash, and the early return also avoids an allocation of size 0.
    int32_t count = Linked_GetCount(&list->files);
    if (count < 2)
        return 1;
    auto *sums = static_cast<uint32_t *>(Memory_Alloc(count * static_cast<int32_t>(sizeof(uint32_t)), OZUL_HERE));
    int32_t i = 0;
    for (FileListMemberStruct *member = FileList_First(list); member; member = FileList_Next(list, member))
        sums[i++] = FileList_NameChecksum(member->name);
    int result = 1;
    i = 0;
    for (FileListMemberStruct *a = FileList_First(list); a && result; a = FileList_Next(list, a), i++) {
        int32_t j = i + 1;
        for (FileListMemberStruct *b = FileList_Next(list, a); b; b = FileList_Next(list, b), j++) {
            // Equal sums only nominate a pair; the text comparison decides, so a checksum
            // collision does not refuse a download. The reverse also holds: two names reach the
            // text comparison only if their sums agree.
            if (sums[i] == sums[j] && String_EqualNoCase(a->name, b->name)) {
                Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Two files share the name [%s]", b->name);
                result = 0;
                // This leaves the inner loop only. The outer one stops because it tests result,
                // and control still reaches the Memory_Free below.
                break;
            }
        }
    }
    Memory_Free(sums, count * static_cast<int32_t>(sizeof(uint32_t)), OZUL_HERE);
    return result;
}

// ---- Building from metainfo ------------------------------------------------------

static int FileList_Value(MetaFileMemberStruct *member, const char **text, int32_t *length)
{
    *text = "";
    *length = 0;
    // Both outputs are set beforehand, so callers can print and compare the text without testing
    // the return value, even if the lookup fails.
    int result = MetaFile_GetValue(member, text, length);
    // Containers have no text: a list where a key or a string belongs reads as "".
    if (*text == nullptr) {
        *text = "";
        *length = 0;
    }
    return result;
}

static int32_t FileList_Type(MetaFileMemberStruct *member)
{
    int32_t type = METAFILE_TYPE_NONE;
    MetaFile_GetType(member, &type);
    return type;
}

// A length value: a non-negative integer that fits. Outside input of any type.
static int FileList_ReadLength(MetaFileMemberStruct *value, uint64_t *length)
{
    *length = 0;
    const char *text = nullptr;
    int32_t size = 0;
    FileList_Value(value, &text, &size);
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "File Length %d:[%s]", size, text);
    int64_t number = 0;
    // The type is checked first, so a string holding digits is not taken for a number. Both ends
    // are bounded: "-1" is refused, 2^50 is accepted and 2^50 + 1 is not. On refusal the output
    // stays 0.
    if (FileList_Type(value) != METAFILE_TYPE_INTEGER || !String_ToInt64(text, &number) || number < 0 ||
        static_cast<uint64_t>(number) > FILELIST_LENGTH_MAX) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Invalid file length [%s]", text);
        return 0;
    }
    *length = static_cast<uint64_t>(number);
    return 1;
}

// A "name" value: one safe element.
static int FileList_ReadName(MetaFileMemberStruct *value, char *name)
{
    const char *text = nullptr;
    int32_t size = 0;
    FileList_Value(value, &text, &size);
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "File name %d:[%s]", size, text);
    // A size equal to FILELIST_PATH_SIZE is already too long because the terminator needs a place.
    // As the element check rules out embedded NULs, the copy below takes all size bytes.
    if (FileList_Type(value) != METAFILE_TYPE_STRING || size < 1 || size >= FILELIST_PATH_SIZE ||
        !FileList_ElementIsSafe(text, size)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Refused file name [%s]", text);
        return 0;
    }
    String_Copy(name, FILELIST_PATH_SIZE, text);
    return 1;
}

// The path read so far and the element that refused it, as one printable text:
// control bytes (a NUL among them) shown as \xNN, at most about 200 characters of
// the element.
static void FileList_NameRefusal(const char *path, const char *element, int32_t size, char *output, int32_t room)
{
    String_Copy(output, room, path);
    if (path[0])
        String_Append(room, output, "\\");
    for (int32_t i = 0; i < size && i < 200; i++) {
        auto c = static_cast<uint8_t>(element[i]);
        // A plain byte becomes a one-character string. A control byte becomes four characters plus
        // the terminator, such as \x1B, which fits the eight bytes.
        char piece[8] = {static_cast<char>(c), 0};
        if (c < 0x20 || c == 0x7F)
            String_Format(piece, sizeof(piece), "\\x%.2X", static_cast<uint32_t>(c));
        if (!String_Append(room, output, piece))
            break;
    }
}

// A "path" list: its string elements joined with backslashes; empty elements are
// skipped, any unsafe one refuses the file, and so does a name that does not fit.
// The refusal names the element that caused it.
static int FileList_ReadPath(MetaFileMemberStruct *list, char *path)
{
    path[0] = 0;
    MetaFileMemberStruct *element = nullptr;
    // A value that is not a list skips the loop and ends in the common refusal below, with path
    // still empty.
    int ok = FileList_Type(list) == METAFILE_TYPE_LIST;
    // Large enough for the worst refusal: a full path, one separator and 200 bytes shown as four
    // characters each, 801 characters on top of the path.
    char refused[FILELIST_PATH_SIZE + 1024] = "";
    for (int more = ok && MetaFile_GetChild(list, &element); ok && more; more = MetaFile_GetNext(element, &element)) {
        const char *text = nullptr;
        int32_t size = 0;
        FileList_Value(element, &text, &size);
        if (FileList_Type(element) != METAFILE_TYPE_STRING) {
            // 14 is the number of characters in "(not a string)", which stands in for the element
            // in the message.
            FileList_NameRefusal(path, "(not a string)", 14, refused, sizeof(refused));
            ok = 0;
            break;
        }
        if (!FileList_ElementIsSafe(text, size)) {
            FileList_NameRefusal(path, text, size, refused, sizeof(refused));
            ok = 0;
            break;
        }
        if (size == 0)
            continue;
        int32_t used = String_Length(path);
        // The extra 1 is for the separator, and ">=" keeps a place for the terminator. With "dir"
        // read and "a.txt" next, the result "dir\a.txt" needs 3 + 1 + 5 = 9 characters. Checking
        // before appending means a long name is refused and not cut.
        if (used + size + 1 >= FILELIST_PATH_SIZE) {
            FileList_NameRefusal(path, text, size, refused, sizeof(refused));
            ok = 0;
            break;
        }
        if (used > 0)
            String_Append(FILELIST_PATH_SIZE, path, "\\");
        String_Append(FILELIST_PATH_SIZE, path, text);
    }
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Path name [%s]", path);
    // A list whose elements were all empty passes the loop without a refusal but leaves no name,
    // so it is refused here. The path is blanked on failure, so the record does not keep a
    // half-read name.
    if (!ok || path[0] == 0) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Refused file path [%s]", refused[0] ? refused : path);
        path[0] = 0;
        return 0;
    }
    return 1;
}

static void FileList_SetRange(FileListMemberStruct *member, uint64_t offset, int32_t pieceLength)
{
    member->streamOffset = offset;
    // With no piece length yet the offset is kept and the piece fields stay as they were.
    if (pieceLength < 1)
        return;
    auto p = static_cast<uint64_t>(pieceLength);
    member->firstPiece = static_cast<int32_t>(offset / p);
    // The last byte is at offset + length - 1. With pieces of 100, a file of 100 bytes at offset
    // 250 ends at byte 349 and covers pieces 2 to 3; without the -1, a file ending exactly on a
    // boundary would claim the piece after it. An empty file has no last byte and takes its first
    // piece for both.
    member->lastPiece = member->length > 0 ? static_cast<int32_t>((offset + member->length - 1) / p) : member->firstPiece;
}

// One element of "files". 1 with the member appended.
static int FileList_LoadFile(FileListStruct *list, MetaFileMemberStruct *entry)
{
    MetaFileMemberStruct *key = nullptr;
    if (FileList_Type(entry) != METAFILE_TYPE_DICTIONARY || !MetaFile_GetChild(entry, &key)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to get child for file list");
        return 0;
    }
    FileListMemberStruct *member = nullptr;
    // The record joins the list before its fields are read. When the entry is refused it stays
    // there, partly filled, until FileList_Clear.
    FileList_AddMember(list, &member);
    int haveLength = 0;
    int havePath = 0;
    for (; key; MetaFile_GetNext(key, &key)) {
        const char *name = nullptr;
        int32_t size = 0;
        FileList_Value(key, &name, &size);
        MetaFileMemberStruct *value = nullptr;
        // Keys and values of a dictionary are neighbours in one chain. The loop reads a key, takes
        // the next element as its value, then sets key to that value so that the loop's own step
        // lands on the following key. A key at the very end has no value and refuses the entry.
        if (!MetaFile_GetNext(key, &value)) {
            Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Member does not have valid next %d:[%s]", size, name);
            return 0;
        }
        if (String_EqualNoCase(name, "length")) {
            if (!FileList_ReadLength(value, &member->length))
                return 0;
            haveLength = 1;
        } else if (String_EqualNoCase(name, "md5sum")) {
            const char *text = nullptr;
            int32_t textSize = 0;
            FileList_Value(value, &text, &textSize);
            Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "MD5 Sum %d:[%s]", textSize, text);
        } else if (String_EqualNoCase(name, "path")) {
            if (!FileList_ReadPath(value, member->path))
                return 0;
            // Both fields start out the same. Afterwards only name is used to find the file on
            // disk, while path keeps the text from the metainfo unless FileListMember_SetPath
            // changes it.
            String_Copy(member->name, FILELIST_PATH_SIZE, member->path);
            havePath = 1;
        } else {
            Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Unknown files field [T:%d] %d:[%s]", FileList_Type(key), size, name);
        }
        key = value;
    }
    if (!haveLength || !havePath) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "File entry without %s", haveLength ? "path" : "length");
        return 0;
    }
    // Both operands are at most FILELIST_LENGTH_MAX, so the sum is at most 2^51 and cannot wrap.
    // The limit therefore holds for the whole download as well as for one file.
    if (list->totalSize + member->length > FILELIST_LENGTH_MAX) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Total size too large (%I64u)", list->totalSize);
        return 0;
    }
    // The total before this file is its offset, so the range has to be set before the length is
    // added. Adding after the loop also means that a repeated "length" key counts once, with its
    // last value.
    FileList_SetRange(member, list->totalSize, FileList_PieceLength(list));
    list->totalSize += member->length;
    return 1;
}

// Collects what the "info" dictionary says about a single file or the folder. The keys may come in
// any order, so the choice between the two waits until the whole dictionary is read.
struct FileListInfo {
    char name[FILELIST_PATH_SIZE];
    int haveName;
    uint64_t length;
    int haveLength;
};

// The "info" dictionary.
static int FileList_LoadInfo(FileListStruct *list, MetaFileMemberStruct *info, FileListInfo *out)
{
    MetaFileMemberStruct *key = nullptr;
    if (!MetaFile_GetChild(info, &key)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to get child for peer list");
        return 0;
    }
    for (; key; MetaFile_GetNext(key, &key)) {
        const char *name = nullptr;
        int32_t size = 0;
        FileList_Value(key, &name, &size);
        MetaFileMemberStruct *value = nullptr;
        if (!MetaFile_GetNext(key, &value)) {
            Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Member does not have valid next %d:[%s]", size, name);
            return 0;
        }
        // Known keys that have no bearing on the file list; the empty branch keeps them out of the
        // warning at the end.
        if (String_EqualNoCase(name, "piece length") || String_EqualNoCase(name, "pieces") ||
            String_EqualNoCase(name, "private")) {
        } else if (String_EqualNoCase(name, "length")) {
            if (!FileList_ReadLength(value, &out->length))
                return 0;
            out->haveLength = 1;
        } else if (String_EqualNoCase(name, "md5sum")) {
            const char *text = nullptr;
            int32_t textSize = 0;
            FileList_Value(value, &text, &textSize);
            Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "MD5 Sum %d:[%s]", textSize, text);
        } else if (String_EqualNoCase(name, "name")) {
            if (!FileList_ReadName(value, out->name))
                return 0;
            out->haveName = 1;
        } else if (String_EqualNoCase(name, "files")) {
            // A "files" value that is not a list is passed over, and the download is then judged
            // by its "length" alone. A list with no entries is refused outright.
            if (FileList_Type(value) == METAFILE_TYPE_LIST) {
                MetaFileMemberStruct *entry = nullptr;
                if (!MetaFile_GetChild(value, &entry)) {
                    Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to get child for file list");
                    return 0;
                }
                for (; entry; MetaFile_GetNext(entry, &entry))
                    if (!FileList_LoadFile(list, entry))
                        return 0;
            }
        } else {
            Alert_Print(ALERT_WARNING, ALERT_LEVEL_FINEST, "Unknown info field [T:%d] %d:[%s]", FileList_Type(key), size, name);
        }
        key = value;
    }
    return 1;
}

// Root keys that say nothing about files, so that an ordinary metainfo does not fill the log with
// warnings. Leaving a key out of the table costs a warning and does not fail the load.
static int FileList_IsSkippedRootKey(const char *name)
{
    static const char *const skipped[] = {"announce",      "creation date", "comment",          "created by",
                                          "announce-list", "reliable",      "reliable-id",      "reliable-list",
                                          "reliable-list-id"};
    for (const char *key : skipped)
        if (String_EqualNoCase(name, key))
            return 1;
    return 0;
}

int FileList_LoadMetaInfo(FileListStruct *list, MetaFileStruct *meta)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    OZUL_CHECK_POINTER(meta);
    // Only the total is reset, so the list must hold no records on entry. Old ones would keep
    // their offsets beside new ones counted from 0, and would make a single-file download take the
    // folder branch below.
    list->totalSize = 0;
    MetaFileMemberStruct *root = nullptr;
    if (!MetaFile_GetRoot(meta, &root)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to get first member from buffer");
        return 0;
    }
    if (FileList_Type(root) != METAFILE_TYPE_DICTIONARY) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unexpected first member type [%d]", FileList_Type(root));
        return 0;
    }
    MetaFileMemberStruct *key = nullptr;
    if (!MetaFile_GetChild(root, &key)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to get child");
        return 0;
    }
    FileListInfo info{};
    int sawInfo = 0;
    for (; key; MetaFile_GetNext(key, &key)) {
        const char *name = nullptr;
        int32_t size = 0;
        FileList_Value(key, &name, &size);
        MetaFileMemberStruct *value = nullptr;
        if (!MetaFile_GetNext(key, &value)) {
            Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Member does not have valid next %d:[%s]", size, name);
            return 0;
        }
        if (String_EqualNoCase(name, "info")) {
            // An "info" of another type leaves sawInfo at 0, so the load is refused after the
            // loop.
            if (FileList_Type(value) == METAFILE_TYPE_DICTIONARY) {
                if (!FileList_LoadInfo(list, value, &info))
                    return 0;
                sawInfo = 1;
            }
        } else if (!FileList_IsSkippedRootKey(name)) {
            Alert_Print(ALERT_WARNING, ALERT_LEVEL_FINEST, "Unknown root field [T:%d] %d:[%s]", FileList_Type(key), size, name);
        }
        key = value;
    }
    // Without a name there is nothing to call the file or folder by on disk.
    if (!sawInfo || !info.haveName) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Metainfo has no name");
        return 0;
    }
    // No records means a single-file download, where the "info" name is the file's own name. If
    // both "files" and "length" were present, the records win and the length is ignored.
    if (Linked_IsEmpty(&list->files)) {
        if (!info.haveLength) {
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Metainfo has neither length nor files");
            return 0;
        }
        FileListMemberStruct *member = nullptr;
        FileList_AddMember(list, &member);
        String_Copy(member->path, FILELIST_PATH_SIZE, info.name);
        String_Copy(member->name, FILELIST_PATH_SIZE, info.name);
        member->length = info.length;
        list->totalSize = info.length;
        FileList_SetRange(member, 0, FileList_PieceLength(list));
        // An empty download has no pieces. The range 0 to -1 makes loops over it run zero times
        // and gives a count of -1 - 0 + 1 = 0.
        if (member->length == 0)
            member->lastPiece = -1;
    } else {
        // With several files the "info" name is the folder, and it serves as the active path until
        // FileList_SetActivePath replaces it.
        String_Copy(list->activePath, FILELIST_PATH_SIZE, info.name);
    }
    return FileList_CheckNames(list);
}

int FileList_AddMember(FileListStruct *list, FileListMemberStruct **member)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    OZUL_CHECK_POINTER(member);
    // The record belongs to the list's pool; the caller only borrows the pointer, which is valid
    // until FileList_Clear. Assigning a fresh structure wipes whatever the pool memory held, links
    // included, so it has to happen before the tag is set and the record is linked.
    auto *added = Pool_AllocOf<FileListMemberStruct>(list->memberPool, OZUL_HERE);
    *added = FileListMemberStruct{};
    added->tag = FileListMemberTag;
    added->wanted = 1;
    Linked_Append(&list->files, added);
    *member = added;
    return 1;
}

int FileList_UpdatePieceRanges(FileListStruct *list)
{
    // Recomputes offsets, ranges and the total from the lengths and list order, overwriting what
    // FileListMember_SetOffset and FileListMember_SetPieceRange stored. It is needed after
    // FileListMember_SetLength, which changes nothing but the length.
    OZUL_CHECK_OBJECT(list, FileListTag);
    int32_t pieceLength = FileList_PieceLength(list);
    uint64_t running = 0;
    for (FileListMemberStruct *member = FileList_First(list); member; member = FileList_Next(list, member)) {
        member->streamOffset = running;
        if (pieceLength > 0) {
            auto p = static_cast<uint64_t>(pieceLength);
            member->firstPiece = static_cast<int32_t>(running / p);
            // An empty file on a piece boundary gets a last piece one below its first.
            member->lastPiece = static_cast<int32_t>((running + member->length + p - 1) / p) - 1;
        }
        running += member->length;
    }
    list->totalSize = running;
    return 1;
}

// ---- Paths and look-ups -----------------------------------------------------------

int FileList_SetActivePath(FileListStruct *list, const char *path)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    OZUL_CHECK_POINTER(path);
    char normal[FILELIST_PATH_SIZE];
    // Copies one character less than the array holds, which leaves a spare place for the
    // normalising step.
    String_Copy(normal, FILELIST_PATH_SIZE - 1, path);
    Path_Normalize(normal, 1);
    char full[FILELIST_PATH_SIZE];
    for (FileListMemberStruct *member = FileList_First(list); member; member = FileList_Next(list, member)) {
        if (!FileList_NameIsSafe(member->name) ||
            String_Length(normal) + String_Length(member->name) >= FILELIST_PATH_SIZE) {
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "File [%s] does not fit under [%s]", member->name, normal);
            return 0;
        }
        // The joined path, normalised again, must still begin with the folder.
        String_Copy(full, FILELIST_PATH_SIZE, normal);
        // No separator is put between the two parts, here or in FileListMember_GetFullPath, so the
        // folder has to bring its own.
        String_Append(FILELIST_PATH_SIZE, full, member->name);
        Path_Normalize(full, 0);
        if (!String_StartsWith(full, normal)) {
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "File [%s] lies outside [%s]", member->name, normal);
            return 0;
        }
    }
    // Names can have been changed by FileListMember_SetName since loading, so the check for
    // duplicates is repeated before they are used under a new folder.
    if (!FileList_CheckNames(list))
        return 0;
    // The new path is stored only after every record has passed, so a refusal leaves the old one
    // in force. Nothing on disk is moved and no slot is closed here.
    String_Copy(list->activePath, FILELIST_PATH_SIZE, normal);
    return 1;
}

int FileList_GetActivePath(FileListStruct *list, char *buffer)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    OZUL_CHECK_POINTER(buffer);
    String_Copy(buffer, FILELIST_PATH_SIZE, list->activePath);
    return 1;
}

int FileList_GetCount(FileListStruct *list, int32_t *count)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    OZUL_CHECK_POINTER(count);
    *count = Linked_GetCount(&list->files);
    return 1;
}

int FileList_GetTotalSize(FileListStruct *list, uint64_t *size)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    OZUL_CHECK_POINTER(size);
    *size = list->totalSize;
    return 1;
}

int FileList_GetFirstMember(FileListStruct *list, FileListMemberStruct **member)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    OZUL_CHECK_POINTER(member);
    *member = FileList_First(list);
    return *member != nullptr ? 1 : 0;
}

int FileList_FindMember(FileListStruct *list, const char *name, FileListMemberStruct **member)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(member);
    // The caller's pointer is itself the loop variable, so it is null when nothing matches. Letter
    // case is ignored, in line with the duplicate check, so a list that passed it has at most one
    // match.
    for (*member = FileList_First(list); *member; *member = FileList_Next(list, *member))
        if (String_EqualNoCase((*member)->name, name))
            return 1;
    return 0;
}

int FileList_FindMemberAt(FileListStruct *list, uint64_t offset, FileListMemberStruct **member)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    OZUL_CHECK_POINTER(member);
    for (*member = FileList_First(list); *member; *member = FileList_Next(list, *member)) {
        FileListMemberStruct *m = *member;
        // Finds the file with streamOffset <= offset < streamOffset + length. Empty files are
        // passed over, because one at the same offset as its successor would otherwise hide the
        // file that really holds the byte.
        if (m->length > 0 && (m->streamOffset == offset || m->streamOffset + m->length > offset) && m->streamOffset <= offset)
            return 1;
    }
    return 0;
}

// ---- I/O ----------------------------------------------------------------------

int FileList_CacheWrite(FileListStruct *list, const void *buffer, uint64_t offset, uint64_t length)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    OZUL_CHECK_POINTER(buffer);
    // Without a cache the request goes directly to the files, so callers can use the cached calls
    // whether or not one is attached.
    if (list->cache == nullptr)
        return FileList_Write(list, buffer, offset, length);
    return Cache_Write(list->cache, buffer, offset, length);
}

int FileList_CacheRead(FileListStruct *list, void *buffer, uint64_t offset, uint64_t length)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    OZUL_CHECK_POINTER(buffer);
    if (list->cache == nullptr)
        return FileList_Read(list, buffer, offset, length);
    return Cache_Read(list->cache, buffer, offset, length);
}

// The file holding stream byte o and the offset of o inside it.
static int FileList_Locate(FileListStruct *list, uint64_t o, uint64_t n, FileListMemberStruct **member, uint64_t *inner)
{
    *member = nullptr;
    *inner = 0;
    // Written as a subtraction because o + n could wrap around for huge values. The first test
    // guarantees that totalSize - n does not go below 0.
    if (n > list->totalSize || o > list->totalSize - n) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Location exceeds total size (%I64d > %I64d)",
                    static_cast<int64_t>(o + n), static_cast<int64_t>(list->totalSize));
        return 0;
    }
    uint64_t running = 0;
    for (FileListMemberStruct *m = FileList_First(list); m; m = FileList_Next(list, m)) {
        running += m->length;
        // Places are summed from the lengths here and not read from streamOffset. With files of
        // 100, 0 and 50 bytes, byte 100 gives sums of 100, 100 and 150; only the third exceeds it,
        // so the empty file is skipped and the inner offset is 100 - (150 - 50) = 0.
        if (running > o) {
            *member = m;
            *inner = o - (running - m->length);
            return 1;
        }
    }
    Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to find member for IO (%I64d:%I64d)", static_cast<int64_t>(o),
                static_cast<int64_t>(n));
    return 0;
}

// A failed write: counted, and once the disk is full or one file fails again and
// again, the download is told to stop (retrying cannot help; data would be lost).
static void FileList_WriteFailed(FileListStruct *list, FileListMemberStruct *member)
{
    // The two counters differ: writeFailures only grows and feeds FileList_GetErrorCount, while
    // failuresInARow goes back to 0 on the next successful write to this file.
    member->writeFailures++;
    member->failuresInARow++;
    int32_t error = 0;
    Storage_GetLastError(FileList_Storage(list), &error);
    // A full disk counts at once, other errors after FILELIST_FAILURES_IN_A_ROW. The
    // persistentFailure flag makes sure the download is told once, however many writes fail
    // afterwards.
    if (list->persistentFailure || (error != ENOSPC && member->failuresInARow < FILELIST_FAILURES_IN_A_ROW))
        return;
    list->persistentFailure = 1;
    char text[BASE_TEXT_SIZE];
    String_Format(text, BASE_TEXT_SIZE, error == ENOSPC ? "No space left to write [%s]" : "Unable to write [%s]",
                  member->name);
    Base_SetFailure(list->download, text);
}

static int FileList_Transfer(FileListStruct *list, void *buffer, uint64_t offset, uint64_t length, int write)
{
    FileListMemberStruct *member = nullptr;
    uint64_t inner = 0;
    if (!FileList_Locate(list, offset, length, &member, &inner))
        return 0;
    Base_Notify(list->download, write ? BASE_NOTIFY_WRITE : BASE_NOTIFY_READ);
    auto *cursor = static_cast<uint8_t *>(buffer);
    uint64_t remaining = length;
    char full[FILELIST_PATH_SIZE];
    for (;;) {
        // Takes what is left of this file or of the request, whichever is smaller. With files of
        // 100 and 50 bytes, 40 bytes at offset 80 become 20 bytes at inner offset 80 of the first
        // and 20 at offset 0 of the second.
        uint64_t k = member->length - inner < remaining ? member->length - inner : remaining;
        int ok = FileListMember_GetFullPath(member, list, full);
        if (ok)
            ok = write ? Storage_Write(FileList_Storage(list), full, inner, cursor, k) : Storage_Read(FileList_Storage(list), full, inner, cursor, k);
        if (!ok) {
            if (write)
                FileList_WriteFailed(list, member);
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "I/O failed (%s) (%d)", member->name, static_cast<int32_t>(k));
            // Parts moved before the failure stay moved: a failed write may have changed earlier
            // files, and a failed read has filled the front of the buffer. Callers have to treat
            // the whole range as failed.
            return 0;
        }
        if (write)
            member->failuresInARow = 0;
        cursor += k;
        remaining -= k;
        if (remaining == 0)
            return 1;
        // After the first file each further one is entered at its start, hence the inner offset of
        // 0. An empty file on the way gets a transfer of 0 bytes.
        member = FileList_Next(list, member);
        inner = 0;
        if (member == nullptr) {
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to move to next member (%I64d)", static_cast<int64_t>(remaining));
            return 0;
        }
    }
}

int FileList_Write(FileListStruct *list, const void *buffer, uint64_t offset, uint64_t length)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    OZUL_CHECK_POINTER(buffer);
    // The const is dropped only because reading and writing share one routine; with the write flag
    // set, the buffer is passed to Storage_Write and not filled.
    return FileList_Transfer(list, const_cast<void *>(buffer), offset, length, 1);
}

int FileList_Read(FileListStruct *list, void *buffer, uint64_t offset, uint64_t length)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    OZUL_CHECK_POINTER(buffer);
    return FileList_Transfer(list, buffer, offset, length, 0);
}

// ---- Allocation -----------------------------------------------------------------

static void FileList_ReserveZeroBuffer(FileListStruct *list, int32_t size)
{
    // The buffer is kept between allocation steps and replaced only when a larger one is needed.
    // Nothing here writes into it, so one block can serve file after file.
    if (list->zeroBuffer != nullptr && list->zeroBufferSize < size)
        FileList_FreeZeroBuffer(list);
    if (list->zeroBuffer == nullptr) {
        list->zeroBuffer = static_cast<uint8_t *>(Memory_Alloc(size, OZUL_HERE));
        list->zeroBufferSize = size;
    }
}

// State carried through one allocation step: p is the first piece still to be allocated and moves
// forward as files are marked, while written lets the caller tell slow progress from none.
struct FileListAllocation {
    BitFieldStruct *allocated;
    int32_t pieceLength;
    int32_t p;
    uint64_t written; // bytes written by this step
};

// Zero-fills a short or missing file by at most one buffer from its current end s.
static int FileList_ZeroFill(FileListStruct *list, FileListAllocation *step, FileListMemberStruct *member,
                             uint64_t s, int32_t buffer, const char *full, const char *onDisk)
{
    ContentStruct *content = FileList_Content(list);
    auto P = static_cast<uint64_t>(step->pieceLength);
    // The fill resumes at the file's current end, translated into a stream position because pieces
    // are counted over the whole stream. The first chunk runs only to the end of the piece holding
    // that position.
    uint64_t pos = member->streamOffset + s;
    uint64_t w = 0;
    auto B = static_cast<uint64_t>(buffer);
    auto c = static_cast<int32_t>(pos / P);
    int32_t size = 0;
    Content_GetPieceSize(content, &size, c);
    uint64_t r = static_cast<uint64_t>(size) - pos % P;
    // Plans a single write of w bytes, piece by piece. With pieces of 100, a buffer of 250 and a
    // 400-byte file at offset 0, the first call takes 100 + 100 + 50 and marks pieces 0 and 1. The
    // next starts at 250, takes 50 + 100 and marks pieces 2 and 3.
    for (;;) {
        uint64_t k = r;
        if (k > B)
            k = B;
        if (w + k > B)
            k = B - w;
        if (s + w + k > member->length)
            k = member->length - s - w;
        if (k == 0)
            break;
        w += k;
        c = static_cast<int32_t>((pos + w) / P);
        // The piece before the current position is the one known to be filled. Stopping in the
        // middle of a piece therefore marks its predecessor again, which does no harm because
        // setting a bit twice changes nothing.
        if (c > 0)
            BitField_Set(step->allocated, c - 1);
        Content_GetPieceSize(content, &size, c);
        r = static_cast<uint64_t>(size);
        if (!(s + w < member->length && w < B))
            break;
    }
    // The flush belongs to the step: the next one takes its start from the file size found on
    // disk, so that size is the only record of how far the fill has come.
    if (!Storage_Write(FileList_Storage(list), full, s, list->zeroBuffer, w) || !Storage_Flush(FileList_Storage(list), full)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Failure writing to [%s/%s]", full, onDisk);
        return 0;
    }
    step->written += w;
    // The download's final piece is usually shorter than the rest, so the position never reaches
    // the next boundary and the loop does not mark it. With pieces of 100 and 350 bytes in all,
    // the loop ends in piece 3 having marked piece 2.
    if (s + w == member->length && FileList_Next(list, member) == nullptr && member->lastPiece >= 0)
        BitField_Set(step->allocated, member->lastPiece);
    return 1;
}

// A file that is there in full (or was sized sparse): its pieces are allocated.
static void FileList_MarkAllocated(FileListStruct *list, FileListAllocation *step, FileListMemberStruct *member)
{
    // Pieces before step->p were dealt with earlier, perhaps through a preceding file that shares
    // this one's first piece.
    int32_t start = step->p > member->firstPiece ? step->p : member->firstPiece;
    int32_t marked = 0;
    for (int32_t i = start; i < member->lastPiece; i++, marked++)
        BitField_Set(step->allocated, i);
    auto P = static_cast<uint64_t>(step->pieceLength);
    // A shared last piece is left to the file that contains its end. A file on pieces 2 to 4 that
    // stops inside piece 4 marks 2 and 3 and leaves p at 4, so the walk goes on with the next
    // file; one that ends on the boundary marks all three and leaves p at 5.
    if (member->lastPiece >= start &&
        ((member->streamOffset + member->length) % P == 0 || FileList_Next(list, member) == nullptr)) {
        BitField_Set(step->allocated, member->lastPiece);
        marked++;
    }
    step->p = start + marked;
}

// One file of the walk. 0 when the file could not be made ready.
static int FileList_AllocateMember(FileListStruct *list, FileListAllocation *step, FileListMemberStruct *member,
                                   int32_t buffer)
{
    char full[FILELIST_PATH_SIZE];
    char onDisk[FILELIST_PATH_SIZE];
    if (!FileListMember_GetFullPath(member, list, full)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Failure writing to [%s/%s]", member->name, member->name);
        return 0;
    }
    // The storage decides under which name the file currently lies on disk, so the probe has to
    // ask for that name and not for the final one.
    Storage_GetFileName(FileList_Storage(list), onDisk, full);
    uint64_t s = 0;
    // A folder with the file's name does not count as an existing file, and the size then stays 0.
    int exists = File_Stat(list->probe, onDisk) && !list->probe->directory;
    if (exists)
        File_GetSize(list->probe, &s);
    int result = 1;
    // A file that is long enough needs no filling and is at most cut to length. A file of 0 bytes
    // fails the "s > 0" test and goes through one of the two creating branches.
    if (exists && s >= member->length && s > 0) {
        if (s > member->length) {
            Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "File is too large, truncating %s [%I64d/%I64d]", full,
                        static_cast<int64_t>(s), static_cast<int64_t>(member->length));
            result = Storage_Truncate(FileList_Storage(list), full, member->length);
        }
        if (result)
            FileList_MarkAllocated(list, step, member);
    } else if (Storage_SetSparse(FileList_Storage(list), full)) {
        // A sparse file gets its full length in one go, so all its pieces can be marked at once.
        // Without sparse support the last branch fills it over many steps.
        result = Storage_SetSize(FileList_Storage(list), full, member->length);
        if (result)
            FileList_MarkAllocated(list, step, member);
        else
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Failure writing to [%s/%s]", full, onDisk);
    } else {
        FileList_ReserveZeroBuffer(list, buffer);
        result = FileList_ZeroFill(list, step, member, s, buffer, full, onDisk);
    }
    // 0 means the time is not known yet. It is read after the branches above because they may only
    // now have created the file, and the disk name is asked for again for the same reason.
    if (result && member->creationTime == 0) {
        Storage_GetFileName(FileList_Storage(list), onDisk, full);
        if (File_Stat(list->probe, onDisk))
            File_GetCreationTime(list->probe, &member->creationTime);
    }
    return result;
}

int FileList_Allocate(FileListStruct *list, int32_t *allocated, int32_t first)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    OZUL_CHECK_POINTER(allocated);
    *allocated = 0;
    ContentStruct *content = FileList_Content(list);
    FileListAllocation step{};
    Content_GetAllocatedBitField(content, &step.allocated);
    step.pieceLength = FileList_PieceLength(list);
    step.p = first;
    if (step.pieceLength < 1)
        return 0;
    // One step writes about a hundredth of the download per file, at least 1024 bytes and at most
    // zeroBufferLimit. A total of 50,000 gives 500 and is raised to 1024; a total of 10,000,000
    // gives 100,000 if the limit allows it.
    uint64_t b = list->totalSize / 100;
    if (b < 1024)
        b = 1024;
    if (b >= static_cast<uint64_t>(list->zeroBufferLimit))
        b = static_cast<uint64_t>(list->zeroBufferLimit);
    auto buffer = static_cast<int32_t>(b);
    int32_t before = 0;
    BitField_GetSetCount(step.allocated, &before);
    int result = 1;
    for (FileListMemberStruct *member = FileList_First(list); member; member = FileList_Next(list, member)) {
        // Files that end before the wanted piece are done. The first file that starts after it
        // ends the walk, because an earlier file still has filling to do and p has not moved past
        // it.
        if (step.p > member->lastPiece)
            continue;
        if (step.p < member->firstPiece)
            break;
        if (!FileList_AllocateMember(list, &step, member, buffer)) {
            result = 0;
            break;
        }
    }
    int32_t after = 0;
    BitField_GetSetCount(step.allocated, &after);
    *allocated = after - before;
    int full = BitField_IsFull(step.allocated);
    if (full)
        FileList_FreeZeroBuffer(list);
    // A step that neither wrote nor marked anything would be asked again for ever.
    if (result && !full && *allocated == 0 && step.written == 0) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Allocation made no progress at piece %d", first);
        result = 0;
    }
    if (!result) {
        // Set directly and not through FileList_WriteFailed, so an allocation failure stops the
        // download at the first occurrence, whatever the error.
        list->persistentFailure = 1;
        Base_SetFailure(list->download, "Unable to create the download's files");
    }
    return result;
}

// ---- Completion -------------------------------------------------------------------

static int FileList_MemberIsComplete(FileListMemberStruct *member, BitFieldStruct *have, BitFieldStruct *wanted)
{
    int32_t count = 0;
    BitField_GetSize(have, &count);
    // Only a piece that is wanted and missing makes the file incomplete. The range is clipped to
    // the bit field, and a file without pieces, such as one with last piece -1, counts as
    // complete.
    for (int32_t i = member->firstPiece; i <= member->lastPiece && i < count; i++)
        if (i >= 0 && BitField_IsSet(wanted, i) && !BitField_IsSet(have, i))
            return 0;
    return 1;
}

// Gives a completed file its final name; a rename that failed is tried again here.
static void FileList_FinishMember(FileListStruct *list, FileListMemberStruct *member)
{
    char full[FILELIST_PATH_SIZE];
    if (FileListMember_GetFullPath(member, list, full))
        Storage_Complete(FileList_Storage(list), full, 1);
}

int FileList_UpdateCompletion(FileListStruct *list, BitFieldStruct *have, BitFieldStruct *wanted, int32_t onlyPiece,
                              int32_t piece)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    OZUL_CHECK_POINTER(have);
    OZUL_CHECK_POINTER(wanted);
    for (FileListMemberStruct *member = FileList_First(list); member; member = FileList_Next(list, member)) {
        if (!member->wanted)
            continue;
        // Limits the work to files that overlap one piece. A piece can hold the end of one file
        // and the start of another, so several files may change state in one call.
        if (onlyPiece == 1 && (piece < member->firstPiece || piece > member->lastPiece))
            continue;
        int complete = FileList_MemberIsComplete(member, have, wanted);
        if (complete && !member->completed) {
            // The rename is attempted before the callback, so whoever is told about the file can
            // look for it under its final name. The completed flag is set whether or not the
            // rename worked; FileList_SetLocked tries it again later.
            FileList_FinishMember(list, member);
            FileList_Note("File [%s] now marked as completed", member->name);
            Base_CallFileCallback(list->download, member->name);
            member->completed = 1;
        } else if (!complete && member->completed) {
            FileList_Note("File [%s] now marked as incomplete", member->name);
            member->completed = 0;
        }
    }
    return 1;
}

int FileList_IsComplete(FileListStruct *list, int32_t *complete)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    OZUL_CHECK_POINTER(complete);
    *complete = 1;
    // Looks at every record, wanted or not. FileList_UpdateCompletion passes over unwanted files,
    // so one that was never completed keeps the answer at 0. An empty list counts as complete.
    for (FileListMemberStruct *member = FileList_First(list); member; member = FileList_Next(list, member))
        if (!member->completed)
            *complete = 0;
    return 1;
}

int FileList_GetErrorCount(FileListStruct *list, int32_t *count)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    OZUL_CHECK_POINTER(count);
    *count = 0;
    // Adds up failures since the records were created; later successful writes do not lower the
    // figure.
    for (FileListMemberStruct *member = FileList_First(list); member; member = FileList_Next(list, member))
        *count += member->writeFailures;
    return 1;
}

int FileList_GetPersistentFailure(FileListStruct *list, int32_t *failed)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    OZUL_CHECK_POINTER(failed);
    *failed = list->persistentFailure;
    return 1;
}

static int FileList_SumFileSizes(FileListStruct *list, uint64_t *bytes, const char *folder,
                                 int (*sizeOf)(FileStruct *, uint64_t *))
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    OZUL_CHECK_POINTER(bytes);
    *bytes = 0;
    // Uses a probe of its own, so the list's shared one keeps its state while sizes are gathered.
    FileStruct *probe = nullptr;
    File_Create(&probe);
    char path[FILELIST_PATH_SIZE];
    char onDisk[FILELIST_PATH_SIZE];
    for (FileListMemberStruct *member = FileList_First(list); member; member = FileList_Next(list, member)) {
        if (!member->wanted)
            continue;
        // With a folder given, sizes are taken as if the files lay there, for instance in another
        // place than the active path. The name is appended without a separator, so the folder text
        // must end with one.
        if (folder != nullptr) {
            String_Copy(path, FILELIST_PATH_SIZE, folder);
            String_Append(FILELIST_PATH_SIZE, path, member->name);
        } else if (!FileListMember_GetFullPath(member, list, path)) {
            continue;
        }
        uint64_t size = 0;
        // The final name is tried first, then the name the storage uses for the file. Only one of
        // them is counted, and a file found under neither adds 0.
        if (File_Stat(probe, path) && !probe->directory) {
            sizeOf(probe, &size);
        } else if (FileList_Storage(list) != nullptr) {
            Storage_GetFileName(FileList_Storage(list), onDisk, path);
            if (File_Stat(probe, onDisk) && !probe->directory)
                sizeOf(probe, &size);
        }
        *bytes += size;
    }
    File_Destroy(&probe);
    return 1;
}

int FileList_GetBytesOnDisk(FileListStruct *list, uint64_t *bytes, const char *folder)
{
    // The two public sums differ only in the measuring function passed in: the length of the file
    // here, the space taken on disk below. For a sparse file the two can be far apart.
    return FileList_SumFileSizes(list, bytes, folder, File_GetSize);
}

int FileList_GetBytesAllocated(FileListStruct *list, uint64_t *bytes, const char *folder)
{
    return FileList_SumFileSizes(list, bytes, folder, File_GetAllocatedSize);
}

// ---- Flushing, locking, erasing ------------------------------------------------------

// Commits the files that hold open slots (all, or those wholly inside piece q).
static int FileList_FlushFiles(FileListStruct *list, int onlyPiece, int32_t piece)
{
    if (FileList_Storage(list) == nullptr)
        return 1;
    int result = 1;
    char full[FILELIST_PATH_SIZE];
    for (FileListMemberStruct *member = FileList_First(list); member; member = FileList_Next(list, member)) {
        if (onlyPiece && (member->firstPiece != piece || member->lastPiece != piece))
            continue;
        // The test for an open slot keeps a flush from opening files that hold nothing to commit.
        // A failure is remembered and the loop goes on, so one bad file does not leave the others
        // unflushed.
        if (FileListMember_GetFullPath(member, list, full) && Storage_IsOpen(FileList_Storage(list), full) &&
            !Storage_Flush(FileList_Storage(list), full))
            result = 0;
    }
    return result;
}

int FileList_CloseAll(FileListStruct *list)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    int result = 1;
    // The cache is emptied first so that its data is in the files when they are flushed.
    if (list->cache != nullptr)
        result = Cache_FlushWrites(list->cache);
    // The flush stands on the left of "&&" on purpose: it runs even if the cache reported a
    // failure. The name notwithstanding, slots stay open here; FileList_CloseSlots closes them.
    return FileList_FlushFiles(list, 0, 0) && result;
}

int FileList_ClosePiece(FileListStruct *list, int32_t piece)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    int result = 1;
    if (list->cache != nullptr)
        result = Cache_FlushRange(list->cache, piece);
    // Only a file lying wholly inside the piece is flushed. One that reaches into a neighbouring
    // piece waits for FileList_CloseAll or FileList_Sync.
    return FileList_FlushFiles(list, 1, piece) && result;
}

int FileList_Sync(FileListStruct *list)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    int result = FileList_CloseAll(list);
    if (FileList_Storage(list) == nullptr)
        return result;
    // Files whose slots were recycled were closed without a commit: each file that
    // exists is committed, whichever slot (if any) holds it now.
    char full[FILELIST_PATH_SIZE];
    char onDisk[FILELIST_PATH_SIZE];
    for (FileListMemberStruct *member = FileList_First(list); member; member = FileList_Next(list, member)) {
        if (!FileListMember_GetFullPath(member, list, full))
            continue;
        Storage_GetFileName(FileList_Storage(list), onDisk, full);
        // The existence test keeps the flush from being asked for files that were never created.
        if (File_Stat(list->probe, onDisk) && !list->probe->directory && !Storage_Flush(FileList_Storage(list), full))
            result = 0;
    }
    return result;
}

int FileList_SetLocked(FileListStruct *list, int32_t flag)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    // An unchanged state costs nothing, so callers may repeat the call freely; it also means that
    // no flush takes place then.
    if (flag == list->locked)
        return 1;
    // Pending data goes out before the slots are closed, and the renames follow once no slot of
    // this list holds a file open.
    FileList_CloseAll(list);
    FileList_CloseSlots(list);
    // A completed file whose rename failed earlier is given its name now.
    for (FileListMemberStruct *member = FileList_First(list); member; member = FileList_Next(list, member)) {
        char full[FILELIST_PATH_SIZE];
        if (member->completed && FileList_Storage(list) != nullptr && FileListMember_GetFullPath(member, list, full) &&
            !Storage_HasFinalName(FileList_Storage(list), full))
            FileList_FinishMember(list, member);
    }
    list->locked = flag;
    FileList_Note("All files %s", flag == 1 ? "Locked" : "Unlocked");
    return 1;
}

// Removes the folders below the active path that held the files, deepest first
// (only empty folders go: the system refuses the others).
static void FileList_EraseFolders(FileListStruct *list)
{
    // Must run after the files are deleted, since a folder that still holds one is not removed.
    int32_t activeLength = String_Length(list->activePath);
    char last[FILELIST_PATH_SIZE] = "";
    char folder[FILELIST_PATH_SIZE];
    char full[FILELIST_PATH_SIZE];
    for (FileListMemberStruct *member = FileList_First(list); member; member = FileList_Next(list, member)) {
        if (!FileListMember_GetFullPath(member, list, full))
            continue;
        Storage_GetFileName(FileList_Storage(list), folder, full);
        auto cut = [&folder]() {
            const char *slash = nullptr;
            const char *backslash = nullptr;
            String_FindLastChar(folder, '/', &slash);
            String_FindLastChar(folder, '\\', &backslash);
            // Takes whichever separator comes later. A separator that was not found is null and
            // loses the comparison; if both are null the text becomes empty, which ends the climb.
            const char *at = slash > backslash ? slash : backslash;
            if (at == nullptr)
                folder[0] = 0;
            else
                folder[at - folder] = 0;
        };
        cut();
        // The length test keeps the active folder itself out: with an active path of 10 characters
        // only folders of 12 or more are considered. The comparison with the previous folder saves
        // repeating the climb for neighbouring files.
        if (String_Length(folder) < activeLength + 2 || String_EqualNoCase(folder, last))
            continue;
        String_Copy(last, FILELIST_PATH_SIZE, folder);
        // Climbs one level at a time. With "sub\one" and "sub\two", the first climb removes "one"
        // and fails on "sub", which still holds "two"; the climb for the second file then removes
        // both "two" and "sub".
        while (String_Length(folder) >= activeLength + 2) {
            FileList_Note("Erase path [%s]", folder);
            Kernel_FolderRemove(folder);
            cut();
        }
    }
}

int FileList_Erase(FileListStruct *list, int32_t eraseFolder)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    FileList_CloseAll(list);
    char full[FILELIST_PATH_SIZE];
    char onDisk[FILELIST_PATH_SIZE];
    for (FileListMemberStruct *member = FileList_First(list); member; member = FileList_Next(list, member)) {
        // Reset before anything can skip the record, so a file downloaded again is reported as
        // completed again. The records themselves stay in the list.
        member->completed = 0;
        // Only the download's own files, by the names the list gave them.
        if (!FileListMember_GetFullPath(member, list, full))
            continue;
        // Closes the slot without a rename before the delete, since an open handle can keep
        // Windows from removing a file. The disk name is asked for afterwards, when the storage
        // has let go of the file.
        Storage_Complete(FileList_Storage(list), full, 0);
        Storage_GetFileName(FileList_Storage(list), onDisk, full);
        FileList_Note("Erase file [%s]", onDisk);
        if (File_Stat(list->probe, onDisk) && !list->probe->directory)
            File_Erase(onDisk, list->probe);
    }
    FileList_EraseFolders(list);
    // The active folder goes last, after its subfolders, and an empty active path is skipped
    // because it names no folder.
    if (eraseFolder == 1 && list->activePath[0] != 0) {
        FileList_Note("Erase directory [%s]", list->activePath);
        Kernel_FolderRemove(list->activePath);
    }
    return 1;
}

int FileList_Dump(FileListStruct *list)
{
    OZUL_CHECK_OBJECT(list, FileListTag);
    if (list->activePath[0] != 0)
        Debug_Log("Active path: %s\n", list->activePath);
    Debug_Log("Files:\n");
    int32_t number = 1;
    for (FileListMemberStruct *member = FileList_First(list); member; member = FileList_Next(list, member), number++)
        Debug_Log("%3d %d:[%6d - %6d] [%6d] [%I64d] %s\n", number, member->wanted, member->firstPiece, member->lastPiece,
                  member->lastPiece - member->firstPiece + 1, static_cast<int64_t>(member->length), member->name);
    // The total is shown in units of 1,048,576 bytes, rounded down, so 5,000,000 bytes appear as
    // 4M.
    Debug_Log("Total: %I64dM (%d files)\n\n", static_cast<int64_t>(list->totalSize / 1048576), Linked_GetCount(&list->files));
    return 1;
}

// ---- Members ---------------------------------------------------------------------

static void FileListMember_Check(FileListMemberStruct *member, const void *pointer)
{
    // Shared entry check of the member functions: the record must carry its tag and the other
    // argument must not be null.
    OZUL_CHECK_OBJECT(member, FileListMemberTag);
    OZUL_CHECK_POINTER(pointer);
}

int FileListMember_SetName(FileListMemberStruct *member, const char *text)
{
    FileListMember_Check(member, text);
    // Stores the name used on disk without judging it. FileListMember_GetFullPath checks it at
    // each use, and duplicates are looked for in FileList_SetActivePath.
    String_Copy(member->name, FILELIST_PATH_SIZE, text);
    return 1;
}

int FileListMember_GetPath(FileListMemberStruct *member, char *buffer)
{
    FileListMember_Check(member, buffer);
    // Returns the name field, the one joined to the active path, and not the path field.
    String_Copy(buffer, FILELIST_PATH_SIZE, member->name);
    return 1;
}

int FileListMember_SetPath(FileListMemberStruct *member, const char *text)
{
    FileListMember_Check(member, text);
    // Changes only the text that FileListMember_GetName returns; where the file lies on disk
    // depends on the name field.
    String_Copy(member->path, FILELIST_PATH_SIZE, text);
    return 1;
}

int FileListMember_GetName(FileListMemberStruct *member, char *buffer)
{
    FileListMember_Check(member, buffer);
    String_Copy(buffer, FILELIST_PATH_SIZE, member->path);
    return 1;
}

int FileListMember_SetLength(FileListMemberStruct *member, uint64_t length)
{
    OZUL_CHECK_OBJECT(member, FileListMemberTag);
    // Offsets, piece ranges and the list's total keep their old values until
    // FileList_UpdatePieceRanges is called.
    member->length = length;
    return 1;
}

int FileListMember_GetLength(FileListMemberStruct *member, uint64_t *length)
{
    FileListMember_Check(member, length);
    *length = member->length;
    return 1;
}

int FileListMember_SetOffset(FileListMemberStruct *member, uint64_t offset)
{
    OZUL_CHECK_OBJECT(member, FileListMemberTag);
    // FileList_FindMemberAt relies on this value, while reads and writes go by the summed lengths,
    // so it has to agree with the lengths of the files before it.
    member->streamOffset = offset;
    return 1;
}

int FileListMember_GetOffset(FileListMemberStruct *member, uint64_t *offset)
{
    FileListMember_Check(member, offset);
    *offset = member->streamOffset;
    return 1;
}

int FileListMember_SetPieceRange(FileListMemberStruct *member, int32_t first, int32_t last)
{
    OZUL_CHECK_OBJECT(member, FileListMemberTag);
    // Both ends are inclusive, so a last piece one below the first stands for a file without
    // pieces. The values are stored unchecked.
    member->firstPiece = first;
    member->lastPiece = last;
    return 1;
}

int FileListMember_GetWanted(FileListMemberStruct *member, int32_t *wanted)
{
    FileListMember_Check(member, wanted);
    *wanted = member->wanted;
    return 1;
}

int FileListMember_GetTime(FileListMemberStruct *member, double *seconds)
{
    FileListMember_Check(member, seconds);
    *seconds = member->creationTime;
    return 1;
}

int FileListMember_HasLength(FileListMemberStruct *member)
{
    OZUL_CHECK_OBJECT(member, FileListMemberTag);
    return member->length != 0 ? 1 : 0;
}

int FileListMember_GetNext(FileListMemberStruct *member, FileListMemberStruct **next)
{
    FileListMember_Check(member, next);
    *next = member->links.next;
    return *next != nullptr ? 1 : 0;
}

int FileListMember_GetFullPath(FileListMemberStruct *member, FileListStruct *list, char *buffer)
{
    FileListMember_Check(member, buffer);
    OZUL_CHECK_OBJECT(list, FileListTag);
    // The buffer, of FILELIST_PATH_SIZE characters, is emptied first, so a caller that overlooks
    // the 0 gets an empty path and not leftover text.
    buffer[0] = 0;
    // Whoever set the name, it must stay a relative name under the active path, and
    // a path that does not fit is refused (a cut one would name another file).
    if (!FileList_NameIsSafe(member->name) ||
        String_Length(list->activePath) + String_Length(member->name) >= FILELIST_PATH_SIZE)
        return 0;
    String_Copy(buffer, FILELIST_PATH_SIZE, list->activePath);
    String_Append(FILELIST_PATH_SIZE, buffer, member->name);
    return 1;
}
