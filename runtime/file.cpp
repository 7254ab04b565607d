// file.cpp — the open-file object over the kernel layer. No shared state: each
// object belongs to one thread at a time.
#include "runtime/file.h"

#include <cerrno>
#include <ctime>

#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/ozul-strw.h"
#include "runtime/thread.h"

// Wraps one kernel descriptor in an object that remembers its path, mode bits, settings and the
// last status read. An object is made by File_Create, given a file by File_Open, used for seeks
// and transfers, and released by File_Close or File_Reset before File_Destroy. KERNEL_FILE_NONE in
// the descriptor is the sole sign of "closed", and position and transfer calls test it before they
// reach the kernel. Look-ups overwrite the same path and status that an open file uses, so they
// are refused while one is open. Failures come back as 0, with errno read straight after the
// kernel call.
static const char OzulModulePath[] = ".\\file";

static const char FileTag[] = "FileStruct:.\\file";

enum : int32_t { FILE_RETRY_DELAY_MS = 100 };

// Only the tag and the settings get values here. The print buffer, its size and the folder walk
// handle are left as Memory_Alloc delivers them, and later calls test or close them, so the block
// has to arrive zeroed.
int File_Create(FileStruct **file)
{
    OZUL_CHECK_POINTER(file);
    auto *made = static_cast<FileStruct *>(Memory_Alloc(sizeof(FileStruct), OZUL_HERE));
    made->tag = FileTag;
    made->verbose = 0;
    made->openAttempts = FILE_OPEN_ATTEMPTS;
    made->createDirectories = 1;
    made->descriptor = KERNEL_FILE_NONE;
    *file = made;
    return 1;
}

int File_Destroy(FileStruct **file)
{
    OZUL_CHECK_POINTER(file);
    FileStruct *f = *file;
    OZUL_CHECK_OBJECT(f, FileTag);
    // This has to come before File_Reset, which closes the file and so removes the evidence that
    // the caller forgot to.
    if (f->descriptor != KERNEL_FILE_NONE)
        Debug_Log("File not properly closed on delete [%s]\n", f->path);
    File_Reset(f);
    if (f->printBuffer)
        Memory_Free(f->printBuffer, f->printBufferSize, OZUL_HERE);
    // Cleared before the block is freed, so that a stale pointer to it does not still carry a
    // valid tag.
    f->tag = nullptr;
    Memory_Free(f, sizeof(FileStruct), OZUL_HERE);
    *file = nullptr;
    return 1;
}

// Takes the path as the object's own, or refuses it: a path cut to fit would name
// another file.
static int File_SetPathInt(FileStruct *file, const char *path)
{
    // The terminating zero needs a byte too, so 319 bytes is the longest path accepted. A refused
    // path leaves the previous one in place.
    if (String_Length(path) >= FILE_PATH_SIZE) {
        Debug_Log("Path too long for a file [%.64s...] (%d)\n", path, String_Length(path));
        return 0;
    }
    String_Copy(file->path, FILE_PATH_SIZE, path);
    return 1;
}

// Returns 1 to refuse. Callers ask before they store the new path, since the stored one must keep
// naming the open file in later log lines.
static int File_RefuseWhileOpenInt(FileStruct *file, const char *path)
{
    if (file->descriptor == KERNEL_FILE_NONE)
        return 0;
    Debug_Log("Previous file [%s] must be closed before opening [%s]\n", file->path, path);
    return 1;
}

// On failure errno is still that of the look-up, and File_Open reads it directly after this
// returns.
static int File_RefreshStatusInt(FileStruct *file, const char *path)
{
    if (!Kernel_FileStat(path, &file->status)) {
        file->directory = 0;
        return 0;
    }
    file->directory = file->status.folder;
    return 1;
}

// The folder part of the path, made with its parents when missing.
static void File_CreateFolderOfInt(FileStruct *file)
{
    char folder[FILE_PATH_SIZE];
    String_Copy(folder, sizeof folder, file->path);
    int32_t cut = -1;
    for (int32_t i = 0; folder[i]; i++)
        if (folder[i] == '\\' || folder[i] == '/')
            cut = i;
    // -1 means no separator at all, and 0 means the only one is the leading one, as in "/a.txt";
    // neither leaves a folder to make. For "a/b/c.txt" the cut is 3 and the folder becomes "a/b".
    if (cut <= 0)
        return;
    folder[cut] = 0;
    // The outcome is not checked: if the folder is still missing, the creating open that follows
    // fails and reports it.
    Path_CreateDirectories(folder, static_cast<int>(file->verbose));
}

// An open that found the file: append starts at the end, and a file not opened for
// reading is emptied from there on.
static int File_PositionAfterOpenInt(FileStruct *file)
{
    int64_t position = 0;
    if ((file->mode & FILE_MODE_APPEND) && !Kernel_FileSeek(file->descriptor, 0, KERNEL_SEEK_END, &position))
        return 0;
    // With a 500-byte file, write alone sets the size to 0, while write with append sets it to 500
    // and so changes nothing. With the read bit the size is left alone, so read and write together
    // start at 0 over the old contents.
    if (!(file->mode & FILE_MODE_READ) && !Kernel_FileSetSize(file->descriptor, position))
        return 0;
    return 1;
}

// Each attempt looks at the path first and then takes one of two ways: an existing file is opened
// without the create flag and retried on failure, a missing one is created if writing is allowed.
// The status is taken before the file is emptied, so after a write-only open of a 500-byte file
// File_GetSize still gives 500.
int File_Open(FileStruct *file, const char *path, uint32_t mode)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    OZUL_CHECK_POINTER(path);
    if (File_RefuseWhileOpenInt(file, path))
        return 0;
    uint32_t flags = 0;
    if (mode & FILE_MODE_READ)
        flags |= KERNEL_OPEN_READ;
    if (mode & FILE_MODE_WRITE)
        flags |= KERNEL_OPEN_WRITE;
    if (flags == 0) {
        Debug_Log("Unknown mode [%d]\n", mode);
        return 0;
    }
    if (!File_SetPathInt(file, path))
        return 0;
    file->mode = mode;
    int error = 0;
    for (int32_t attempt = 0; attempt < file->openAttempts; attempt++) {
        if (File_RefreshStatusInt(file, file->path)) {
            if (file->directory) {
                error = EISDIR; // a folder is not a file, however often it is tried
                break;
            }
            if (Kernel_FileOpen(file->path, flags, &file->descriptor)) {
                if (File_PositionAfterOpenInt(file))
                    return 1;
                // The file did open but could not be positioned or emptied. It is closed again so
                // that the next attempt does not overwrite a live descriptor.
                Kernel_FileClose(&file->descriptor);
            }
            error = errno;
            // No wait follows the last attempt: 20 attempts sleep 19 times, about 1.9 seconds, and
            // the short setting sleeps once.
            if (attempt + 1 < file->openAttempts && file->openAttempts > 1)
                Kernel_Sleep(FILE_RETRY_DELAY_MS);
            continue;
        }
        error = errno;
        // Reading cannot create the file, so the remaining attempts just look again, without the
        // delay.
        if (!(flags & KERNEL_OPEN_WRITE))
            continue;
        // Folders are made on the first attempt only; a file that disappears between later
        // attempts does not trigger it.
        if (attempt == 0 && file->createDirectories)
            File_CreateFolderOfInt(file);
        // A new file is empty with its position at 0, so File_PositionAfterOpenInt is not needed.
        // The look-up found nothing, so the status is read from the descriptor instead.
        if (Kernel_FileOpen(file->path, flags | KERNEL_OPEN_CREATE, &file->descriptor)) {
            Kernel_FileStatOpen(file->descriptor, &file->status);
            file->directory = 0;
            return 1;
        }
        error = errno;
        // A failed creation is final; only files that were found are retried after a delay.
        break;
    }
    file->descriptor = KERNEL_FILE_NONE;
    // Used for the log line alone. The create flag is added for writing so that the line shows the
    // fullest set of flags such an open may use.
    uint32_t systemFlags = Kernel_FileSystemFlags((flags & KERNEL_OPEN_WRITE) ? flags | KERNEL_OPEN_CREATE : flags);
    Debug_Log("Unable to open file [%s][%.8X](%d : %.8X)\n", file->path, systemFlags, error, error);
    return 0;
}

int File_Close(FileStruct *file)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    if (file->descriptor == KERNEL_FILE_NONE)
        return 1;
    if (!Kernel_FileClose(&file->descriptor)) {
        // Saved first, because logging may itself change errno.
        int error = errno;
        Debug_Log("Unable to close file [%s](%d : %.8X)\n", file->path, error, error);
        return 0;
    }
    return 1;
}

int File_IsOpen(FileStruct *file)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    return file->descriptor != KERNEL_FILE_NONE ? 1 : 0;
}

int File_Stat(FileStruct *file, const char *path)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    OZUL_CHECK_POINTER(path);
    if (File_RefuseWhileOpenInt(file, path))
        return 0;
    if (!File_SetPathInt(file, path))
        return 0;
    return File_RefreshStatusInt(file, file->path);
}

// A folder counts as existing too; file->directory tells the two apart afterwards.
int File_Exists(FileStruct *file, const char *path)
{
    return File_Stat(file, path);
}

// The look-up decides between removing a folder and deleting a file. It also means the object must
// be closed, and its path and status are replaced by those of the erased item.
int File_Erase(const char *path, FileStruct *file)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    OZUL_CHECK_POINTER(path);
    if (!File_Stat(file, path)) {
        Debug_Log("Unable to get info to erase [%s]\n", path);
        return 0;
    }
    if (file->directory) {
        if (Kernel_FolderRemove(path))
            return 1;
        int error = errno;
        Debug_Log("Unable to erase directory [%s] [%d:%.8X]\n", path, error, error);
        return 0;
    }
    if (Kernel_FileDelete(path))
        return 1;
    int error = errno;
    Debug_Log("Unable to erase file [%s] [%d:%.8X]\n", path, error, error);
    return 0;
}

// The object serves only for the tag check: its path, status and any open file are untouched, so
// an open file that is renamed keeps its old path here.
int File_Rename(FileStruct *file, const char *oldPath, const char *newPath)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    OZUL_CHECK_POINTER(oldPath);
    OZUL_CHECK_POINTER(newPath);
    if (Kernel_FileRename(oldPath, newPath))
        return 1;
    int error = errno;
    Debug_Log("Unable to rename file [%s] to [%s] [%d:%.8X]\n", oldPath, newPath, error, error);
    return 0;
}

// ---- Position -------------------------------------------------------------------

int File_Seek(FileStruct *file, int64_t offset, int32_t origin)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    if (file->descriptor == KERNEL_FILE_NONE) {
        Debug_Log("No file handle is open - cannot seek\n");
        return 0;
    }
    // The origin is handed on unchanged, so the FILE_SEEK_ values must stay equal to the kernel
    // layer's KERNEL_SEEK_ values.
    if (Kernel_FileSeek(file->descriptor, offset, origin, nullptr))
        return 1;
    Debug_Log("Failed to seek [%s] (%d:%I64d) (%d)\n", file->path, origin, offset, errno);
    return 0;
}

int File_SeekFromStart(FileStruct *file, int64_t offset)
{
    return File_Seek(file, offset, FILE_SEEK_START);
}

int File_SeekToEnd(FileStruct *file)
{
    return File_Seek(file, 0, FILE_SEEK_END);
}

int File_Tell(FileStruct *file, int64_t *position)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    OZUL_CHECK_POINTER(position);
    *position = 0;
    if (file->descriptor == KERNEL_FILE_NONE) {
        Debug_Log("No file handle is open - cannot tell\n");
        return 0;
    }
    // Moving by 0 from the current position changes nothing and yields the position.
    if (Kernel_FileSeek(file->descriptor, 0, KERNEL_SEEK_CURRENT, position))
        return 1;
    int error = errno;
    Debug_Log("Failed to tell [%s] [%s %d:%.8X]\n", file->path, Kernel_LastFailedCall(), error, error);
    return 0;
}

// The size comes from the file position, so seek first: File_SeekFromStart to 1000 and then this
// call makes the file 1000 bytes long.
int File_Truncate(FileStruct *file)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    if (file->descriptor == KERNEL_FILE_NONE) {
        Debug_Log("No file handle is open - cannot truncate\n");
        return 0;
    }
    int64_t position = 0;
    if (Kernel_FileSeek(file->descriptor, 0, KERNEL_SEEK_CURRENT, &position) &&
        Kernel_FileSetSize(file->descriptor, position))
        return 1;
    int error = errno;
    Debug_Log("Unable to truncate file [%s] [%I64d] [%d:%.8X]\n", file->path, position, error, error);
    return 0;
}

int File_Flush(FileStruct *file)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    if (file->descriptor == KERNEL_FILE_NONE) {
        Debug_Log("No file handle is open - cannot flush\n");
        return 0;
    }
    if (Kernel_FileSync(file->descriptor))
        return 1;
    int error = errno;
    Debug_Log("Unable to flush file [%s] [%s %d:%.8X]\n", file->path, Kernel_LastFailedCall(), error, error);
    return 0;
}

// ---- Transfers ------------------------------------------------------------------

int File_Read(FileStruct *file, void *buffer, int32_t n, int32_t *count)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    OZUL_CHECK_POINTER(buffer);
    OZUL_CHECK_POINTER(count);
    *count = 0;
    // A negative length would turn into a huge size_t in the cast below.
    if (n < 0)
        OZUL_FATAL("Invalid read length (%d) [%s]\n", n, file->path);
    if (file->descriptor == KERNEL_FILE_NONE) {
        Debug_Log("File not opened for read [%s](%d)\n", file->path, n);
        return 0;
    }
    size_t done = 0;
    if (!Kernel_FileRead(file->descriptor, buffer, static_cast<size_t>(n), &done)) {
        Debug_Log("Failed on File_Read [%s] %d (%d)\n", file->path, n, errno);
        return 0;
    }
    *count = static_cast<int32_t>(done);
    // A short read still returns 1, so callers must go by *count and read on until 0. A request
    // for 0 bytes also returns 0, just like the end of the file.
    return done > 0 ? 1 : 0;
}

int File_Write(FileStruct *file, const void *buffer, int32_t n, int32_t *count)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    OZUL_CHECK_POINTER(buffer);
    OZUL_CHECK_POINTER(count);
    *count = 0;
    if (n < 0)
        OZUL_FATAL("Invalid write length (%d) [%s]\n", n, file->path);
    if (file->descriptor == KERNEL_FILE_NONE) {
        Debug_Log("File not opened for write [%s](%d)\n", file->path, n);
        return 0;
    }
    size_t done = 0;
    // On failure the partial count in done is dropped: *count stays 0 even if some bytes went out,
    // so the position should not be assumed unchanged.
    if (!Kernel_FileWrite(file->descriptor, buffer, static_cast<size_t>(n), &done)) {
        Debug_Log("Failed on File_Write [%s] %d (%d)\n", file->path, n, errno);
        return 0;
    }
    *count = n;
    return 1;
}

// Does nothing when the buffer exists, so every print can call it. The buffer survives File_Reset
// and is freed by File_Destroy.
int File_AllocPrintBuffer(FileStruct *file)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    if (!file->printBuffer) {
        file->printBuffer = static_cast<char *>(Memory_Alloc(FILE_PRINT_BUFFER_SIZE, OZUL_HERE));
        file->printBufferSize = FILE_PRINT_BUFFER_SIZE;
    }
    return 1;
}

int File_PrintC(FileStruct *file, const char *format, ...)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    OZUL_CHECK_POINTER(format);
    if (file->descriptor == KERNEL_FILE_NONE) {
        Debug_Log("File not opened for print [%s](%s)\n", file->path, format);
        return 0;
    }
    File_AllocPrintBuffer(file);
    va_list args;
    va_start(args, format);
    int length = String_VFormat(file->printBuffer, file->printBufferSize, format, args);
    va_end(args);
    size_t done = 0;
    // The returned length sets how much is written; the terminating zero does not go into the
    // file.
    if (!Kernel_FileWrite(file->descriptor, file->printBuffer, static_cast<size_t>(length), &done)) {
        // A text that never reached the file is a failure, whatever the formatting did.
        if (file->verbose)
            Debug_Log("Failed on write [%s](%d)\n", file->path, errno);
        return 0;
    }
    return 1;
}

int File_SetSparse(FileStruct *file)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    if (file->descriptor != KERNEL_FILE_NONE)
        return 1;
    if (file->verbose)
        Debug_Log("Failed to set file to sparse mode (%d:%.8X)\n", EBADF, EBADF);
    return 0;
}

// ---- Status ---------------------------------------------------------------------

int File_GetSize(FileStruct *file, uint64_t *size)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    OZUL_CHECK_POINTER(size);
    *size = file->status.size;
    return 1;
}

// The smaller of the two values: a 100-byte file in a 4096-byte block gives 100, and a 1 GiB file
// with 8192 bytes allocated gives 8192.
int File_GetAllocatedSize(FileStruct *file, uint64_t *size)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    OZUL_CHECK_POINTER(size);
    *size = file->status.allocated < file->status.size ? file->status.allocated : file->status.size;
    return 1;
}

int File_GetCreationTime(FileStruct *file, double *seconds)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    OZUL_CHECK_POINTER(seconds);
    *seconds = static_cast<double>(file->status.creationTime);
    return 1;
}

int File_GetModifiedMinutes(FileStruct *file, int32_t *minutes)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    OZUL_CHECK_POINTER(minutes);
    *minutes = 0;
    struct tm local;
    // A time that cannot be converted is not reported as a failure: the result is 1 with *minutes
    // 0.
    if (!Kernel_LocalTime(file->status.modifiedTime, &local))
        return 1;
    // The fields go over as struct tm holds them: the year counts from 1900 (2024 is 124, and a
    // byte reaches 2155) and months run from 0 to 11.
    return Time_ToMinutes(static_cast<uint8_t>(local.tm_year), minutes, static_cast<uint8_t>(local.tm_hour),
                          static_cast<uint8_t>(local.tm_min), static_cast<uint8_t>(local.tm_mon),
                          static_cast<uint8_t>(local.tm_mday));
}

// ---- Settings and reset ---------------------------------------------------------

int File_FindClose(FileStruct *file)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    Kernel_FolderClose(&file->findHandle);
    return 1;
}

// Path, status, settings and print buffer stay as they were. A failed close is logged by
// File_Close but does not change the result.
int File_Reset(FileStruct *file)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    File_Close(file);
    File_FindClose(file);
    return 1;
}

int File_SetShortRetry(FileStruct *file)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    file->openAttempts = FILE_SHORT_OPEN_ATTEMPTS;
    return 1;
}

int File_SetCreateDirectories(FileStruct *file, uint32_t value)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    file->createDirectories = value;
    return 1;
}

// Governs only some messages, such as failed print writes, and is passed on when folders are
// created; failures of open, seek, read and write are logged regardless.
int File_SetVerbose(FileStruct *file, uint32_t value)
{
    OZUL_CHECK_OBJECT(file, FileTag);
    file->verbose = value;
    return 1;
}
