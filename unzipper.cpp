// unzipper.cpp — the skin archive reader over minizip, with memory file functions.
#include "unzipper.h"

#include <minizip/unzip.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "runtime/file.h"
#include "runtime/hmac.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/sha1.h"
#include "runtime/winfw.h"

// Reads a zip archive held wholly in memory and extracts its entries to files or to a callback.
// Both open functions copy the archive into the reader's memory record, which minizip then reads
// through the Unzipper_Mem functions. Moving to an entry, by GoToFirst, GoToNext or Locate, resets
// the per-entry state and loads the entry's information; only then can Unzipper_Step or
// Unzipper_Extract run. Each step does one piece of work and stores the next step in the reader.
// Enciphered entries are read raw, then deciphered, inflated and checked here instead of by
// minizip.
static const char OzulModulePath[] = ".\\unzipper";
const char UnzipperTag[] = "UnzipperStruct:.\\unzipper";

#define UNZIPPER_CHECK(reader) OZUL_CHECK_OBJECT(reader, UnzipperTag)

// ---- Memory file functions ---------------------------------------------------------------
// minizip reads the archive through these; the "file" is the reader's memory record.

static voidpf ZCALLBACK Unzipper_MemOpen(voidpf opaque, const void *, int mode)
{
    // The opaque pointer is the reader's memory record, and it is also returned as the stream, so
    // the other functions get the same record back. Any mode but plain reading is refused, as is a
    // record without data.
    auto *memory = static_cast<UnzipperMemoryFile *>(opaque);
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ || memory->data == nullptr)
        return nullptr;
    memory->position = 0;
    return memory;
}

static uLong ZCALLBACK Unzipper_MemRead(voidpf, voidpf stream, void *buffer, uLong size)
{
    auto *memory = static_cast<UnzipperMemoryFile *>(stream);
    // A request past the end is cut short. With size 10, position 8 and a request of 4, two bytes
    // are copied and 2 is returned; the next read returns 0.
    int64_t left = memory->size - memory->position;
    if (left <= 0)
        return 0;
    uLong count = static_cast<uint64_t>(left) < size ? static_cast<uLong>(left) : size;
    memcpy(buffer, memory->data + memory->position, count);
    memory->position += static_cast<int64_t>(count);
    return count;
}

static uLong ZCALLBACK Unzipper_MemWrite(voidpf, voidpf, const void *, uLong)
{
    // Reports nothing written, since the archive is opened for reading only.
    return 0;
}

static ZPOS64_T ZCALLBACK Unzipper_MemTell(voidpf, voidpf stream)
{
    return static_cast<ZPOS64_T>(static_cast<UnzipperMemoryFile *>(stream)->position);
}

static long ZCALLBACK Unzipper_MemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto *memory = static_cast<UnzipperMemoryFile *>(stream);
    int64_t base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR)
        base = memory->position;
    else if (origin == ZLIB_FILEFUNC_SEEK_END)
        base = memory->size;
    else if (origin != ZLIB_FILEFUNC_SEEK_SET)
        return -1;
    // minizip steps back over an extra field with a negative offset, passed
    // through the unsigned type: the bits are taken as a signed step.
    int64_t step = static_cast<int64_t>(offset);
    // The step is bounded by the size before it is added. The base lies between 0 and size, so the
    // sum cannot overflow, whatever 64-bit offset the archive led to.
    if (step > memory->size || step < -memory->size)
        return -1;
    // With position 100, SEEK_CUR and an offset holding the bits of -4, the target is 96. The
    // target may equal size, which is the end of the data, where reads return 0.
    int64_t target = base + step;
    if (target < 0 || target > memory->size)
        return -1;
    memory->position = target;
    return 0;
}

static int ZCALLBACK Unzipper_MemClose(voidpf, voidpf)
{
    // The record and its data belong to the reader, which frees them in Unzipper_FreeMemory after
    // minizip has let go of the archive.
    return 0;
}

static int ZCALLBACK Unzipper_MemError(voidpf, voidpf)
{
    return 0;
}

// ---- Life cycle -------------------------------------------------------------------

int Unzipper_Create(UnzipperStruct **handle)
{
    // The record and both buffers live as long as the reader and are reused for each archive and
    // entry. Their sizes must match those given to Memory_Free in Unzipper_Destroy.
    OZUL_CHECK_POINTER(handle);
    auto *reader = static_cast<UnzipperStruct *>(Memory_Alloc(sizeof(UnzipperStruct), OZUL_HERE));
    reader->tag = UnzipperTag;
    reader->memory = static_cast<UnzipperMemoryFile *>(Memory_Alloc(sizeof(UnzipperMemoryFile), OZUL_HERE));
    reader->readBuffer = static_cast<uint8_t *>(Memory_Alloc(UNZIPPER_READ_SIZE, OZUL_HERE));
    reader->rawBuffer = static_cast<uint8_t *>(Memory_Alloc(UNZIPPER_READ_SIZE, OZUL_HERE));
    *handle = reader;
    return 1;
}

// Frees the archive copy but keeps the record itself, emptied for the next open. minizip reads
// straight from this copy, so the archive must be closed before this runs.
static void Unzipper_FreeMemory(UnzipperStruct *reader)
{
    if (reader->memory->data)
        Memory_Free(reader->memory->data, static_cast<int32_t>(reader->memory->size ? reader->memory->size : 1),
                    OZUL_HERE);
    *reader->memory = {};
}

int Unzipper_Destroy(UnzipperStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    UnzipperStruct *reader = *handle;
    // The caller's handle is cleared once the check has passed. Close must come before the frees
    // below, because it still works through the memory record.
    UNZIPPER_CHECK(reader);
    *handle = nullptr;
    Unzipper_Close(reader);
    Memory_Free(reader->readBuffer, UNZIPPER_READ_SIZE, OZUL_HERE);
    Memory_Free(reader->rawBuffer, UNZIPPER_READ_SIZE, OZUL_HERE);
    Memory_Free(reader->memory, sizeof(UnzipperMemoryFile), OZUL_HERE);
    // The key is wiped before its memory is given back, and the tag is cleared so the freed block
    // no longer carries the mark that UNZIPPER_CHECK is given.
    memset(reader->passwordKey, 0, sizeof reader->passwordKey);
    reader->tag = nullptr;
    Memory_Free(reader, sizeof(UnzipperStruct), OZUL_HERE);
    return 1;
}

// The key is used while an entry's information is read, so it must be set before moving to the
// entry. A later change leaves the current entry's derived password as it was. The key survives
// resets and closes until it is replaced or the reader is destroyed.
int Unzipper_SetPasswordKey(UnzipperStruct *reader, const char *key)
{
    UNZIPPER_CHECK(reader);
    OZUL_CHECK_POINTER(key);
    String_Copy(reader->passwordKey, sizeof reader->passwordKey, key);
    return 1;
}

// ---- Archive --------------------------------------------------------------------------

// Opens the memory copy as an archive; on failure the copy is freed.
static int Unzipper_OpenLoaded(UnzipperStruct *reader)
{
    // minizip copies this table when it opens the archive, so a local one is enough. The opaque
    // pointer must outlive the archive, which the reader's own record does.
    zlib_filefunc64_def functions = {};
    functions.zopen64_file = Unzipper_MemOpen;
    functions.zread_file = Unzipper_MemRead;
    functions.zwrite_file = Unzipper_MemWrite;
    functions.ztell64_file = Unzipper_MemTell;
    functions.zseek64_file = Unzipper_MemSeek;
    functions.zclose_file = Unzipper_MemClose;
    functions.zerror_file = Unzipper_MemError;
    functions.opaque = reader->memory;
    // The name is a mere label: Unzipper_MemOpen ignores it and takes the data from the opaque
    // pointer.
    reader->archive = unzOpen2_64("memory", &functions);
    unz_global_info64 info = {};
    if (reader->archive == nullptr || unzGetGlobalInfo64(reader->archive, &info) != UNZ_OK) {
        Debug_Log("Unable to open zip archive from memory\n");
        Unzipper_Close(reader);
        return 0;
    }
    reader->entryCount = info.number_entry;
    // -1 means that no entry is current. Unzipper_GoToNext refuses to move from there, so a walk
    // has to begin with Unzipper_GoToFirst or Unzipper_Locate.
    reader->entryIndex = -1;
    return 1;
}

// Reads the whole file into memory and closes it before the archive is parsed, so the file is not
// held open during extraction. An archive already open is closed first, so a failed call leaves
// the reader closed.
int Unzipper_OpenBuffered(UnzipperStruct *reader, const char *path)
{
    UNZIPPER_CHECK(reader);
    OZUL_CHECK_POINTER(path);
    Unzipper_Close(reader);
    FileStruct *file = nullptr;
    File_Create(&file);
    File_SetShortRetry(file);
    uint64_t size = 0;
    if (!File_Open(file, path, FILE_MODE_READ | FILE_MODE_SHARE_READ)) {
        Debug_Log("Unable to open zip for buffered read [%s]\n", path);
        File_Destroy(&file);
        return 0;
    }
    File_GetSize(file, &size);
    // The size is cast to int32_t for the allocation and the read, so UNZIPPER_MAX_ARCHIVE_SIZE
    // must stay within that range. An empty file is refused here too.
    int ok = size > 0 && size <= UNZIPPER_MAX_ARCHIVE_SIZE;
    if (ok) {
        // The buffer goes into the record before the read, so Unzipper_Close can free it when the
        // read fails or comes up short.
        reader->memory->data = static_cast<uint8_t *>(Memory_Alloc(static_cast<int32_t>(size), OZUL_HERE));
        reader->memory->size = static_cast<int64_t>(size);
        int32_t count = 0;
        ok = File_Read(file, reader->memory->data, static_cast<int32_t>(size), &count) &&
             count == static_cast<int32_t>(size);
        if (!ok)
            Debug_Log("Short read of zip [%s] (%d of %I64d bytes)\n", path, count, static_cast<int64_t>(size));
    } else {
        Debug_Log("Zip [%s] has no usable size (%I64d bytes)\n", path, static_cast<int64_t>(size));
    }
    File_Close(file);
    File_Destroy(&file);
    if (!ok) {
        Unzipper_Close(reader);
        return 0;
    }
    return Unzipper_OpenLoaded(reader);
}

// Works on its own copy, so the caller may change or free data as soon as this returns. A size out
// of range returns 0 after the previous archive has been closed.
int Unzipper_OpenMemory(UnzipperStruct *reader, const void *data, int64_t size)
{
    UNZIPPER_CHECK(reader);
    OZUL_CHECK_POINTER(data);
    Unzipper_Close(reader);
    if (size <= 0 || size > UNZIPPER_MAX_ARCHIVE_SIZE)
        return 0;
    reader->memory->data = static_cast<uint8_t *>(Memory_Alloc(static_cast<int32_t>(size), OZUL_HERE));
    reader->memory->size = size;
    memcpy(reader->memory->data, data, static_cast<size_t>(size));
    return Unzipper_OpenLoaded(reader);
}

// Can be called on a reader with nothing open, as the open functions do, and on one whose open
// failed halfway. It returns 0 only when minizip reports an error on closing; the reader is
// emptied even then.
int Unzipper_Close(UnzipperStruct *reader)
{
    UNZIPPER_CHECK(reader);
    Unzipper_ResetEntry(reader);
    int result = 1;
    if (reader->archive) {
        // The current entry is closed first and the archive next, both before the memory copy is
        // freed below, because minizip still holds the record as its stream.
        unzCloseCurrentFile(reader->archive);
        if (unzClose(reader->archive) != UNZ_OK)
            result = 0;
        reader->archive = nullptr;
    }
    reader->entryCount = 0;
    reader->entryIndex = -1;
    Unzipper_FreeMemory(reader);
    return result;
}

int Unzipper_IsOpen(UnzipperStruct *reader)
{
    UNZIPPER_CHECK(reader);
    return reader->archive != nullptr;
}

// ---- Entries --------------------------------------------------------------------------

int Unzipper_ResetEntry(UnzipperStruct *reader)
{
    UNZIPPER_CHECK(reader);
    reader->error = UNZIPPER_ERROR_NONE;
    reader->archiveStatus = 0;
    reader->step = UNZIPPER_STEP_DECIDE;
    reader->bytesBuffered = 0;
    reader->bufferOffset = 0;
    reader->bytesWritten = 0;
    memset(reader->password, 0, sizeof reader->password);
    reader->outputName[0] = 0;
    // An output file is still open here when extraction was left between steps. It is closed with
    // whatever had been written so far.
    if (reader->outputFile) {
        File_Close(reader->outputFile);
        File_Destroy(&reader->outputFile);
    }
    if (reader->entryName)
        Memory_Free(reader->entryName, reader->entryNameSize, OZUL_HERE);
    reader->entryName = nullptr;
    reader->entryNameSize = 0;
    // extraAllocated is the allocated size. extraSize cannot be used for the free, because it
    // shrinks when the password field is taken out.
    if (reader->extraData)
        Memory_Free(reader->extraData, reader->extraAllocated, OZUL_HERE);
    reader->extraData = nullptr;
    reader->extraSize = reader->extraAllocated = 0;
    reader->entryReady = 0;
    // The inflater is set only after a successful inflateInit2, or cleared again when that fails,
    // so inflateEnd gets a stream that was initialised.
    if (reader->inflater) {
        inflateEnd(static_cast<z_stream *>(reader->inflater));
        Memory_Free(reader->inflater, sizeof(z_stream), OZUL_HERE);
        reader->inflater = nullptr;
    }
    reader->enciphered = 0;
    memset(reader->cryptKeys, 0, sizeof reader->cryptKeys);
    reader->rawLeft = reader->rawOffset = 0;
    reader->streamEnded = 0;
    reader->runningCrc = 0;
    return 1;
}

static uint32_t Unzipper_Read16(const uint8_t *bytes)
{
    // The low byte comes first, as in all zip fields: bytes 34 12 (hex) give 0x1234.
    return static_cast<uint32_t>(bytes[0] | (bytes[1] << 8));
}

// Takes the leading password field out of the extra data and derives the password.
// 0 when the field claims more data than the extra data hold.
static int Unzipper_TakePasswordField(UnzipperStruct *reader)
{
    // A field starts with a 2-byte identifier and a 2-byte length. An entry without a password
    // field in front is no error: the password stays empty, as the reset left it, and only an
    // enciphered entry fails later for lack of it.
    if (reader->extraSize <= 4 || Unzipper_Read16(reader->extraData) != UNZIPPER_PASSWORD_FIELD)
        return 1;
    int32_t fieldLength = static_cast<int32_t>(Unzipper_Read16(reader->extraData + 2));
    if (fieldLength > reader->extraSize - 4) {
        Debug_Log("Entry [%s] has a truncated extra field (%d bytes claimed, %d there)\n", reader->entryName,
                  fieldLength, reader->extraSize - 4);
        return 0;
    }
    uint8_t field[UNZIPPER_PASSWORD_SIZE];
    // Only the first UNZIPPER_PASSWORD_SIZE bytes feed the password, but the field is cut out at
    // its full length.
    int32_t kept = fieldLength < UNZIPPER_PASSWORD_SIZE ? fieldLength : UNZIPPER_PASSWORD_SIZE;
    memcpy(field, reader->extraData + 4, static_cast<size_t>(kept));
    // With 30 bytes of extra data and a field length of 20, 6 bytes remain; they move from offset
    // 24 to the front. The ranges can overlap, hence memmove.
    int32_t rest = reader->extraSize - 4 - fieldLength;
    memmove(reader->extraData, reader->extraData + 4 + fieldLength, static_cast<size_t>(rest));
    reader->extraSize = rest;
    Unzipper_DerivePassword(field, kept, reader->passwordKey, reader->password);
    memset(field, 0, sizeof field);
    return 1;
}

static void Unzipper_KeepInfo(UnzipperStruct *reader, const unz_file_info64 &info)
{
    reader->compressedSize = info.compressed_size;
    reader->uncompressedSize = info.uncompressed_size;
    reader->crc = static_cast<uint32_t>(info.crc);
    reader->dosDate = static_cast<uint32_t>(info.dosDate);
    reader->externalAttributes = static_cast<uint32_t>(info.external_fa);
    reader->flags = static_cast<uint32_t>(info.flag);
    reader->method = static_cast<int32_t>(info.compression_method);
    reader->year = static_cast<int32_t>(info.tmu_date.tm_year);
    // minizip counts months from 0, so January becomes 1 here. The other date parts are taken as
    // they are.
    reader->month = static_cast<int32_t>(info.tmu_date.tm_mon) + 1;
    reader->day = static_cast<int32_t>(info.tmu_date.tm_mday);
    reader->hour = static_cast<int32_t>(info.tmu_date.tm_hour);
    reader->minute = static_cast<int32_t>(info.tmu_date.tm_min);
    reader->second = static_cast<int32_t>(info.tmu_date.tm_sec);
}

// Loads the entry minizip currently stands on, in two passes: the first learns the lengths, the
// second fills buffers of that size. entryReady turns 1 only when every check has passed, and the
// extraction steps refuse to run without it. As this begins with a reset, calling it again also
// rewinds extraction of the same entry.
int Unzipper_ReadEntryInfo(UnzipperStruct *reader)
{
    UNZIPPER_CHECK(reader);
    Unzipper_ResetEntry(reader);
    if (reader->archive == nullptr)
        return 0;
    unz_file_info64 info = {};
    reader->archiveStatus = unzGetCurrentFileInfo64(reader->archive, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (reader->archiveStatus != UNZ_OK) {
        Debug_Log("Unable to read the information of entry %I64d (%d)\n", reader->entryIndex, reader->archiveStatus);
        return 0;
    }
    // Name and extra field lengths are 16-bit in the archive.
    reader->entryNameSize = static_cast<int32_t>(info.size_filename) + 1;
    reader->entryName = static_cast<char *>(Memory_Alloc(reader->entryNameSize, OZUL_HERE));
    // The extra byte keeps the allocation from being empty when the entry has no extra data.
    reader->extraAllocated = static_cast<int32_t>(info.size_file_extra) + 1;
    reader->extraData = static_cast<uint8_t *>(Memory_Alloc(reader->extraAllocated, OZUL_HERE));
    reader->archiveStatus =
        unzGetCurrentFileInfo64(reader->archive, &info, reader->entryName, static_cast<uLong>(reader->entryNameSize),
                                reader->extraData, static_cast<uLong>(info.size_file_extra), nullptr, 0);
    if (reader->archiveStatus != UNZ_OK) {
        Debug_Log("Unable to read the information of entry %I64d (%d)\n", reader->entryIndex, reader->archiveStatus);
        return 0;
    }
    reader->extraSize = static_cast<int32_t>(info.size_file_extra);
    Unzipper_KeepInfo(reader, info);
    // Callers size their buffers by the announced size: refuse one the stored bytes
    // cannot give (deflate expands at most about 1032 times).
    if (reader->uncompressedSize > reader->compressedSize * UNZIPPER_MAX_EXPANSION + 4096) {
        Debug_Log("Entry [%s] announces %I64d bytes from %I64d stored: refused\n", reader->entryName,
                  static_cast<int64_t>(reader->uncompressedSize), static_cast<int64_t>(reader->compressedSize));
        return 0;
    }
    // A name with a zero byte inside would be matched and written as a shorter one.
    if (String_Length(reader->entryName) != static_cast<int32_t>(info.size_filename)) {
        Debug_Log("Entry %I64d has a zero byte in its name\n", reader->entryIndex);
        return 0;
    }
    reader->entryReady = Unzipper_TakePasswordField(reader);
    return reader->entryReady;
}

// Also serves to start a walk over, whatever entry was current before. An empty archive returns 0.
int Unzipper_GoToFirst(UnzipperStruct *reader)
{
    UNZIPPER_CHECK(reader);
    if (reader->archive == nullptr || reader->entryCount == 0)
        return 0;
    reader->entryIndex = 0;
    reader->archiveStatus = unzGoToFirstFile(reader->archive);
    if (reader->archiveStatus != UNZ_OK) {
        Debug_Log("Unable to read the information of entry 0 (%d)\n", reader->archiveStatus);
        return 0;
    }
    return Unzipper_ReadEntryInfo(reader);
}

int Unzipper_GoToNext(UnzipperStruct *reader)
{
    UNZIPPER_CHECK(reader);
    // With 3 entries and index 2, 2 + 1 reaches the count, so 0 is returned before anything
    // changes and the last entry stays current.
    if (reader->archive == nullptr || reader->entryIndex < 0 ||
        static_cast<uint64_t>(reader->entryIndex + 1) >= reader->entryCount)
        return 0;
    reader->entryIndex++;
    reader->archiveStatus = unzGoToNextFile(reader->archive);
    if (reader->archiveStatus != UNZ_OK)
        return 0;
    return Unzipper_ReadEntryInfo(reader);
}

// 1 when the entry's name equals either form of the wanted name.
static int Unzipper_NameMatches(UnzipperStruct *reader, const char *forward, const char *backward)
{
    return reader->entryName &&
           (String_EqualNoCase(reader->entryName, forward) || String_EqualNoCase(reader->entryName, backward));
}

// Finds an entry by name, ignoring case and treating both slashes alike. The first match in
// archive order wins and is left current, ready to extract. A failed search leaves no entry ready.
int Unzipper_Locate(UnzipperStruct *reader, const char *name)
{
    UNZIPPER_CHECK(reader);
    OZUL_CHECK_POINTER(name);
    if (reader->archive == nullptr || String_Length(name) >= UNZIPPER_NAME_SIZE)
        return 0;
    // Local copies are needed beyond the slash change: name may point to the reader's own
    // entryName, which every information read below frees.
    char forward[UNZIPPER_NAME_SIZE], backward[UNZIPPER_NAME_SIZE];
    String_Copy(forward, sizeof forward, name);
    String_Copy(backward, sizeof backward, name);
    for (char *p = forward; *p; p++)
        if (*p == '\\')
            *p = '/';
    for (char *p = backward; *p; p++)
        if (*p == '/')
            *p = '\\';
    // The wanted entry is already current, so the search is skipped. Its information is still read
    // again, which puts extraction back to the first step.
    if (reader->entryReady && Unzipper_NameMatches(reader, forward, backward))
        return Unzipper_ReadEntryInfo(reader);
    if (reader->entryCount == 0)
        return 0;
    if ((reader->archiveStatus = unzGoToFirstFile(reader->archive)) != UNZ_OK) {
        Debug_Log("Unable to read the information of entry 0 (%d)\n", reader->archiveStatus);
        return 0;
    }
    // An entry whose information does not read is passed over, never taken.
    for (reader->entryIndex = 0;; reader->entryIndex++) {
        if (Unzipper_ReadEntryInfo(reader) && Unzipper_NameMatches(reader, forward, backward))
            return 1;
        // The count is tested before minizip is asked to move, so the normal end of the list is
        // not logged as an error.
        if (static_cast<uint64_t>(reader->entryIndex + 1) >= reader->entryCount)
            break;
        if ((reader->archiveStatus = unzGoToNextFile(reader->archive)) != UNZ_OK) {
            Debug_Log("Unable to read the information of entry %I64d (%d)\n", reader->entryIndex + 1,
                      reader->archiveStatus);
            break;
        }
    }
    // The last entry examined may have been ready without matching. The reset keeps it from being
    // extracted as if it had been found.
    Unzipper_ResetEntry(reader);
    return 0;
}

int Unzipper_GetSize(UnzipperStruct *reader, uint64_t *size)
{
    UNZIPPER_CHECK(reader);
    OZUL_CHECK_POINTER(size);
    *size = reader->entryReady ? reader->uncompressedSize : 0;
    return reader->entryReady;
}

int Unzipper_GetName(UnzipperStruct *reader, const char **name)
{
    UNZIPPER_CHECK(reader);
    OZUL_CHECK_POINTER(name);
    *name = reader->entryName;
    return reader->entryName != nullptr;
}

// With a callback set, data goes to it instead of to a file. It must be set before the first step
// of an entry, because that step decides whether an output file is opened. The setting holds for
// later entries until it is replaced; null returns to files.
int Unzipper_SetCallback(UnzipperStruct *reader, UnzipperWriteCallback callback, void *context)
{
    UNZIPPER_CHECK(reader);
    reader->callback = callback;
    reader->context = context;
    return 1;
}

int Unzipper_SetOutputFolder(UnzipperStruct *reader, const char *folder)
{
    UNZIPPER_CHECK(reader);
    OZUL_CHECK_POINTER(folder);
    // Leaves room for the separator that Unzipper_GetOutputPath may add and for the closing zero:
    // if UNZIPPER_PATH_SIZE were 10, 8 characters would be the longest folder.
    if (String_Length(folder) >= UNZIPPER_PATH_SIZE - 1)
        return 0;
    String_Copy(reader->outputFolder, sizeof reader->outputFolder, folder);
    return 1;
}

// ---- Output paths -----------------------------------------------------------------------

// 1 when the entry name stays below the folder it is joined to.
static int Unzipper_IsSafeName(const char *name)
{
    if (name[0] == 0 || name[0] == '/' || name[0] == '\\')
        return 0;
    if (((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':')
        return 0;
    const char *segment = name;
    for (const char *p = name;; p++) {
        if (*p == '/' || *p == '\\' || *p == 0) {
            // Only a whole segment of two dots is refused. "a/../b" fails at its second slash,
            // where the segment is 2 long, while "a..b" is one segment of 4 and passes. The
            // closing zero ends a segment too, so "a/.." is caught as well.
            if (p - segment == 2 && segment[0] == '.' && segment[1] == '.')
                return 0;
            if (*p == 0)
                return 1;
            segment = p + 1;
        } else if (*p == ':') {
            return 0; // a drive or stream name further in
        }
    }
}

// Builds the path that the entry is written to. The path buffer must hold UNZIPPER_PATH_SIZE
// characters.
int Unzipper_GetOutputPath(UnzipperStruct *reader, char *path)
{
    UNZIPPER_CHECK(reader);
    OZUL_CHECK_POINTER(path);
    path[0] = 0;
    // A set outputName is used as it stands, without the folder or the check on the entry name.
    // Since a reset clears it, it has to be set after moving to the entry.
    if (reader->outputName[0])
        return String_Copy(path, UNZIPPER_PATH_SIZE, reader->outputName);
    if (reader->entryName == nullptr || !Unzipper_IsSafeName(reader->entryName)) {
        Debug_Log("Entry name refused: it would leave the output folder [%s]\n",
                  reader->entryName ? reader->entryName : "");
        return 0;
    }
    char folder[UNZIPPER_PATH_SIZE];
    String_Copy(folder, sizeof folder, reader->outputFolder);
    int32_t length = String_Length(folder);
    // An empty folder gets no slash, as that would turn a relative name into one from the root.
    if (length > 0 && folder[length - 1] != '\\' && folder[length - 1] != '/')
        String_Append(sizeof folder, folder, "/");
    // An equal length is refused too, because the closing zero needs a place. This keeps the
    // joined path from being cut short and naming another file.
    if (String_Length(folder) + String_Length(reader->entryName) >= UNZIPPER_PATH_SIZE) {
        Debug_Log("Output path too long for entry [%s]\n", reader->entryName);
        return 0;
    }
    String_Copy(path, UNZIPPER_PATH_SIZE, folder);
    String_Append(UNZIPPER_PATH_SIZE, path, reader->entryName);
    // The joined path must still start with the folder: nothing above it was named.
    if (strncmp(path, folder, strlen(folder)) != 0)
        return 0;
    return 1;
}

// Creates every folder of path (the last component too when whole is 1).
static int Unzipper_CreateFolders(const char *path, int whole)
{
    char work[UNZIPPER_PATH_SIZE];
    String_Copy(work, sizeof work, path);
    int32_t length = String_Length(work);
    // Cuts the path at each separator in turn, creates that folder and puts the separator back.
    // "skins/a/b" creates "skins" and "skins/a", and "skins/a/b" as well when whole is 1. Starting
    // at 1 skips a leading slash, and running up to length reaches the closing zero.
    for (int32_t i = 1; i <= length; i++) {
        char c = work[i];
        if (c != '/' && c != '\\' && !(c == 0 && whole))
            continue;
        work[i] = 0;
        // A folder that already exists is the usual case for all but the first file in it, so
        // EEXIST does not stop the loop.
        if (Dir_CreateRaw(work) != 0 && errno != EEXIST) {
            Debug_Log("Unable to create folder [%s] (%d:%.8X)\n", work, errno, errno);
            return 0;
        }
        work[i] = c;
    }
    return 1;
}

int Unzipper_SetFileTime(UnzipperStruct *reader)
{
    UNZIPPER_CHECK(reader);
    // The runtime offers no way to set a file's times; extracted files keep the
    // time of their writing. Skin files are only read back by the program.
    return 1;
}

// ---- Extraction steps ---------------------------------------------------------------------

static int Unzipper_StepDecide(UnzipperStruct *reader)
{
    reader->bytesWritten = 0;
    if ((reader->externalAttributes & UNZIPPER_FOLDER_ATTRIBUTE) != 0) {
        char path[UNZIPPER_PATH_SIZE];
        // With a callback nothing touches the disk: a folder entry has nothing to deliver.
        if (reader->callback || (Unzipper_GetOutputPath(reader, path) && Unzipper_CreateFolders(path, 1)))
            return UNZIPPER_STEP_CLOSE;
        reader->error = UNZIPPER_ERROR_FOLDER;
        return UNZIPPER_STEP_FAILED;
    }
    return reader->callback ? UNZIPPER_STEP_OPEN_ENTRY : UNZIPPER_STEP_OPEN_OUTPUT;
}

// Creates the parent folders and opens the file before the entry itself. A failure sets the error
// and still goes through the close step, which then ends in failure.
static int Unzipper_StepOpenOutput(UnzipperStruct *reader)
{
    char path[UNZIPPER_PATH_SIZE];
    if (!Unzipper_GetOutputPath(reader, path) || !Unzipper_CreateFolders(path, 0)) {
        reader->error = UNZIPPER_ERROR_OUTPUT;
        return UNZIPPER_STEP_CLOSE;
    }
    File_Create(&reader->outputFile);
    if (!File_Open(reader->outputFile, path, FILE_MODE_WRITE)) {
        // Destroying the file through its pointer also keeps the close step and the reset from
        // closing a file that never opened.
        File_Destroy(&reader->outputFile);
        reader->error = UNZIPPER_ERROR_OUTPUT;
        return UNZIPPER_STEP_CLOSE;
    }
    return UNZIPPER_STEP_OPEN_ENTRY;
}

// Reads exactly length raw bytes of the entry; 0 when it has fewer.
static int Unzipper_ReadRaw(UnzipperStruct *reader, uint8_t *buffer, int32_t length)
{
    // minizip may return fewer bytes than asked, so the read repeats until the length is reached.
    // An error and the early end of the entry both give 0.
    for (int32_t done = 0; done < length;) {
        int count = unzReadCurrentFile(reader->archive, buffer + done, static_cast<unsigned>(length - done));
        if (count <= 0)
            return 0;
        done += count;
    }
    return 1;
}

// Opens an enciphered entry raw and checks the password against its header.
static int Unzipper_OpenEnciphered(UnzipperStruct *reader)
{
    if (reader->password[0] == 0 || (reader->method != 0 && reader->method != Z_DEFLATED)) {
        Debug_Log("Entry [%s] is enciphered without a password field, or packed by method %d\n",
                  reader->entryName, reader->method);
        return 0;
    }
    int method = 0, level = 0;
    // The fourth argument asks for raw mode: minizip then hands out the stored bytes, still
    // enciphered and packed, beginning with the encryption header.
    reader->archiveStatus = unzOpenCurrentFile3(reader->archive, &method, &level, 1, nullptr);
    if (reader->archiveStatus != UNZ_OK)
        return 0;
    reader->enciphered = 1;
    uint8_t header[UNZIPPER_CRYPT_HEADER_SIZE];
    if (!Unzipper_ReadRaw(reader, header, sizeof header))
        return 0;
    Unzipper_CryptInit(reader->cryptKeys, reader->password);
    // The whole header must be deciphered although only its last byte is compared, because each
    // plain byte moves the keys on to where the entry's data begins.
    for (uint8_t &byte : header)
        byte = Unzipper_CryptDecode(reader->cryptKeys, byte);
    // The header's last byte repeats the CRC's high byte (the time's with a data descriptor).
    uint8_t check = (reader->flags & 0x8) ? static_cast<uint8_t>(reader->dosDate >> 8)
                                          : static_cast<uint8_t>(reader->crc >> 24);
    if (header[UNZIPPER_CRYPT_HEADER_SIZE - 1] != check) {
        Debug_Log("Entry [%s] does not open with its password\n", reader->entryName);
        return 0;
    }
    if (reader->method == Z_DEFLATED) {
        auto *stream = static_cast<z_stream *>(Memory_Alloc(sizeof(z_stream), OZUL_HERE));
        reader->inflater = stream;
        // Negative window bits select bare deflate data, as zip entries have no zlib header or
        // trailer.
        if (inflateInit2(stream, -MAX_WBITS) != Z_OK) {
            Memory_Free(stream, sizeof(z_stream), OZUL_HERE);
            reader->inflater = nullptr;
            return 0;
        }
    }
    return 1;
}

static int Unzipper_StepOpenEntry(UnzipperStruct *reader)
{
    // Flag 0x1 marks an enciphered entry. Other entries are unpacked by minizip, which also keeps
    // their CRC.
    int opened = (reader->flags & 0x1) ? Unzipper_OpenEnciphered(reader)
                                       : (reader->archiveStatus = unzOpenCurrentFilePassword(reader->archive, nullptr)) ==
                                             UNZ_OK;
    if (!opened) {
        reader->error = UNZIPPER_ERROR_ENTRY;
        return UNZIPPER_STEP_CLOSE;
    }
    return UNZIPPER_STEP_READ;
}

// Deciphers the next raw bytes; 0 at the end of the entry, negative on an error.
static int Unzipper_ReadDeciphered(UnzipperStruct *reader, uint8_t *buffer)
{
    // The bytes must be deciphered in archive order and exactly once, since each one advances the
    // keys. A negative count skips the loop and is passed on.
    int count = unzReadCurrentFile(reader->archive, buffer, UNZIPPER_READ_SIZE);
    for (int i = 0; i < count; i++)
        buffer[i] = Unzipper_CryptDecode(reader->cryptKeys, buffer[i]);
    return count;
}

// Fills the read buffer with plain bytes of an enciphered entry; 0 at its end,
// negative on an error.
static int Unzipper_ReadEnciphered(UnzipperStruct *reader)
{
    int produced = 0;
    // A stored entry is plain once deciphered and needs no second buffer. A packed one is
    // deciphered into rawBuffer and inflated from there into readBuffer.
    if (reader->inflater == nullptr) {
        produced = Unzipper_ReadDeciphered(reader, reader->readBuffer);
    } else {
        auto *stream = static_cast<z_stream *>(reader->inflater);
        stream->next_out = reader->readBuffer;
        stream->avail_out = UNZIPPER_READ_SIZE;
        // Runs until the output is full, the deflate stream ends or the raw bytes run out. In the
        // last case the bytes made so far are still returned, and the close step fails the entry
        // because streamEnded was not set.
        while (stream->avail_out > 0 && !reader->streamEnded) {
            if (reader->rawLeft == 0) {
                int count = Unzipper_ReadDeciphered(reader, reader->rawBuffer);
                if (count < 0)
                    return count;
                if (count == 0)
                    break;
                reader->rawLeft = count;
                reader->rawOffset = 0;
            }
            stream->next_in = reader->rawBuffer + reader->rawOffset;
            stream->avail_in = static_cast<uInt>(reader->rawLeft);
            int status = inflate(stream, Z_NO_FLUSH);
            // Inflate may stop at a full output with input left over, which must be kept for the
            // next call. Of 1000 raw bytes with 200 unused, the offset moves on by 800 and 200
            // remain.
            reader->rawOffset += reader->rawLeft - static_cast<int32_t>(stream->avail_in);
            reader->rawLeft = static_cast<int32_t>(stream->avail_in);
            if (status == Z_STREAM_END)
                reader->streamEnded = 1;
            else if (status != Z_OK && status != Z_BUF_ERROR)
                return UNZ_BADZIPFILE;
        }
        produced = UNZIPPER_READ_SIZE - static_cast<int>(stream->avail_out);
    }
    // Never more than the archive announced: the caller sized its buffer by that.
    if (produced > 0 && static_cast<uint64_t>(reader->bytesWritten) + static_cast<uint64_t>(produced) >
                            reader->uncompressedSize)
        return UNZ_BADZIPFILE;
    if (produced > 0)
        reader->runningCrc = static_cast<uint32_t>(
            crc32(reader->runningCrc, reader->readBuffer, static_cast<uInt>(produced)));
    return produced;
}

// Offers all buffered bytes at once to the callback or the file. The receiver reports through
// taken how many it accepted, which may be fewer.
static int Unzipper_Deliver(UnzipperStruct *reader, int32_t *taken)
{
    const uint8_t *data = reader->readBuffer + reader->bufferOffset;
    *taken = 0;
    if (reader->callback)
        return reader->callback(reader->context, data, reader->bytesBuffered, taken);
    return File_Write(reader->outputFile, data, reader->bytesBuffered, taken);
}

static int Unzipper_StepRead(UnzipperStruct *reader)
{
    // New data is read only when the last buffer has been fully delivered, so a receiver may take
    // it in parts over several steps.
    if (reader->bytesBuffered == 0) {
        int count = reader->enciphered ? Unzipper_ReadEnciphered(reader)
                                       : unzReadCurrentFile(reader->archive, reader->readBuffer, UNZIPPER_READ_SIZE);
        if (count < 0) {
            reader->archiveStatus = count;
            reader->error = UNZIPPER_ERROR_READ;
            return UNZIPPER_STEP_CLOSE;
        }
        if (count == 0)
            return UNZIPPER_STEP_CLOSE;
        reader->bytesBuffered = count;
        reader->bufferOffset = 0;
    }
    int32_t taken = 0;
    // Taking nothing counts as a write error, even if the receiver reports success. Otherwise
    // Unzipper_Extract would repeat the same step without end.
    if (!Unzipper_Deliver(reader, &taken) || taken <= 0 || taken > reader->bytesBuffered) {
        reader->error = UNZIPPER_ERROR_WRITE;
        return UNZIPPER_STEP_CLOSE;
    }
    // If 30 of 100 buffered bytes are taken, 70 remain and the next step offers them from offset
    // 30.
    reader->bytesBuffered -= taken;
    reader->bufferOffset += taken;
    reader->bytesWritten += taken;
    if (reader->bytesBuffered < 0)
        OZUL_FATAL("Assertion failed (Unzipper->BufferUsed >= 0)\nBuffer overflow");
    return UNZIPPER_STEP_READ;
}

// Ends an extraction for good and bad outcomes alike, so the entry and the output file are closed
// in one place. A failed entry leaves its partly written file on disk.
static int Unzipper_StepClose(UnzipperStruct *reader)
{
    // The close checks the CRC once the whole entry was read.
    int status = unzCloseCurrentFile(reader->archive);
    // A raw read checks nothing: the plain bytes must match the entry's size and CRC.
    if (reader->enciphered && reader->error == UNZIPPER_ERROR_NONE && reader->archiveStatus == UNZ_OK &&
        ((reader->inflater && !reader->streamEnded) || reader->runningCrc != reader->crc ||
         static_cast<uint64_t>(reader->bytesWritten) != reader->uncompressedSize))
        status = UNZ_CRCERROR;
    // The close result counts only if nothing failed earlier, so the first cause is the one that
    // stays in archiveStatus.
    if (reader->archiveStatus == UNZ_OK && reader->error == UNZIPPER_ERROR_NONE)
        reader->archiveStatus = status;
    if (reader->outputFile) {
        Unzipper_SetFileTime(reader);
        File_Close(reader->outputFile);
        File_Destroy(&reader->outputFile);
    }
    return reader->archiveStatus == UNZ_OK && reader->error == UNZIPPER_ERROR_NONE ? UNZIPPER_STEP_DONE
                                                                                 : UNZIPPER_STEP_FAILED;
}

// Does one piece of work and returns 0 while more is left, so a caller can spread a large entry
// over many calls. A return of 1 means finished, with the outcome in success. Calling again after
// the end repeats the same outcome until an entry is read anew.
int Unzipper_Step(UnzipperStruct *reader, int *success)
{
    UNZIPPER_CHECK(reader);
    OZUL_CHECK_POINTER(success);
    *success = 0;
    if (reader->archive == nullptr || !reader->entryReady) {
        reader->step = UNZIPPER_STEP_FAILED;
        return 1;
    }
    switch (reader->step) {
    case UNZIPPER_STEP_DECIDE:
        reader->step = Unzipper_StepDecide(reader);
        break;
    case UNZIPPER_STEP_OPEN_OUTPUT:
        reader->step = Unzipper_StepOpenOutput(reader);
        break;
    case UNZIPPER_STEP_OPEN_ENTRY:
        reader->step = Unzipper_StepOpenEntry(reader);
        break;
    case UNZIPPER_STEP_READ:
        reader->step = Unzipper_StepRead(reader);
        break;
    case UNZIPPER_STEP_CLOSE:
        reader->step = Unzipper_StepClose(reader);
        break;
    case UNZIPPER_STEP_DONE:
        *success = 1;
        return 1;
    default:
        // A failed entry stays failed, with success at 0. Only reading its information again sets
        // the step back to the start.
        return 1;
    }
    if (reader->step == UNZIPPER_STEP_DONE || reader->step == UNZIPPER_STEP_FAILED) {
        *success = reader->step == UNZIPPER_STEP_DONE;
        return 1;
    }
    return 0;
}

// Runs the steps to the end in one call. The return value is 1 even for a failed entry, so callers
// must look at success.
int Unzipper_Extract(UnzipperStruct *reader, int *success)
{
    while (!Unzipper_Step(reader, success)) {
    }
    return 1;
}

// ---- Traditional ZIP encryption ------------------------------------------------------------

static void Unzipper_CryptUpdate(uint32_t *keys, uint8_t byte)
{
    const z_crc_t *table = get_crc_table();
    keys[0] = static_cast<uint32_t>(table[(keys[0] ^ byte) & 0xFF] ^ (keys[0] >> 8));
    keys[1] = (keys[1] + (keys[0] & 0xFF)) * 134775813u + 1;
    keys[2] = static_cast<uint32_t>(table[(keys[2] ^ (keys[1] >> 24)) & 0xFF] ^ (keys[2] >> 8));
}

static uint8_t Unzipper_CryptStreamByte(const uint32_t *keys)
{
    // The next stream byte depends on the third key alone and changes nothing. A low half of
    // 0x0100 becomes 0x0102; times 0x0103 that is 0x10506, and the byte is 0x05. The product of
    // two 16-bit values fits in 32 bits.
    uint32_t temp = (keys[2] & 0xFFFF) | 2;
    return static_cast<uint8_t>(((temp * (temp ^ 1)) >> 8) & 0xFF);
}

int Unzipper_CryptInit(uint32_t *keys, const char *password)
{
    OZUL_CHECK_POINTER(keys);
    OZUL_CHECK_POINTER(password);
    // These starting values belong to the zip format and must not change. The password is then fed
    // through the keys up to its closing zero, so an empty one leaves them at these values.
    keys[0] = 305419896u;
    keys[1] = 591751049u;
    keys[2] = 878082192u;
    for (const char *p = password; *p; p++)
        Unzipper_CryptUpdate(keys, static_cast<uint8_t>(*p));
    return 1;
}

uint8_t Unzipper_CryptDecode(uint32_t *keys, uint8_t byte)
{
    uint8_t plain = static_cast<uint8_t>(byte ^ Unzipper_CryptStreamByte(keys));
    // The keys advance with the plain byte, not the enciphered one, and only after the stream byte
    // was used. Unzipper_CryptEncode does the same, so both sides stay in step from equal keys.
    Unzipper_CryptUpdate(keys, plain);
    return plain;
}

uint8_t Unzipper_CryptEncode(uint32_t *keys, uint8_t byte)
{
    uint8_t cipher = static_cast<uint8_t>(byte ^ Unzipper_CryptStreamByte(keys));
    // The input is the plain byte here, so it is what moves the keys on.
    Unzipper_CryptUpdate(keys, byte);
    return cipher;
}

// ---- The password transform -------------------------------------------------------------

int Unzipper_DerivePassword(const uint8_t *field, int32_t length, const char *key, char *password)
{
    OZUL_CHECK_POINTER(field);
    OZUL_CHECK_POINTER(key);
    OZUL_CHECK_POINTER(password);
    if (length < 0)
        length = 0;
    if (length > UNZIPPER_PASSWORD_SIZE)
        length = UNZIPPER_PASSWORD_SIZE;
    HMACStruct *hmac = nullptr;
    HMAC_Create(&hmac);
    // The hash must be chosen before the key is set, and the key before any data. The hex text is
    // there only after HMAC_Final.
    HMAC_SetHash(hmac, SHA1_Create, 20, SHA1_Destroy, SHA1_Init, SHA1_Update, SHA1_Final, SHA1_GetDigest,
                 SHA1_GetHex);
    // HMAC takes an empty key as a key of zero bytes.
    HMAC_SetKey(hmac, key, static_cast<uint32_t>(String_Length(key)));
    HMAC_Update(hmac, field, static_cast<uint32_t>(length));
    HMAC_Final(hmac);
    char hex[4096];
    HMAC_GetHex(hmac, hex);
    HMAC_Destroy(&hmac);
    String_Copy(password, UNZIPPER_PASSWORD_SIZE, hex);
    // The local copy of the password is wiped, so that only the caller's buffer keeps it.
    memset(hex, 0, sizeof hex);
    return 1;
}
