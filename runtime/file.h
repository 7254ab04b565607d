// file.h — the open-file object: opens by mode bits with a retry loop (a file held a
// moment by another program is tried again), creates missing folders when writing,
// keeps the status of the last look at its path, and offers 64-bit seek, tell,
// truncate, read, write, printf into the file, commit to disk and sparse mode.
//
// One object belongs to one thread at a time. Paths are UTF-8 with '\\' or '/'
// separators, shorter than FILE_PATH_SIZE. Every call checks the object's pointer
// and tag (fatal when wrong); a null path, buffer or out argument is fatal.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "platform/kernel.h"
#include "runtime/ozul-format.h"

enum : int32_t {
    FILE_PATH_SIZE = 320,
    FILE_PRINT_BUFFER_SIZE = 4096,
    FILE_OPEN_ATTEMPTS = 20,
    FILE_SHORT_OPEN_ATTEMPTS = 2,
};

// Open mode bits.
enum : uint32_t {
    FILE_MODE_READ = 0x1,
    FILE_MODE_WRITE = 0x2,        // a missing file is created
    FILE_MODE_TEXT = 0x10,        // line ends are the system's own here: no translation
    FILE_MODE_APPEND = 0x20,      // start at the end instead of emptying the file
    FILE_MODE_SHARE_READ = 0x40,  // sharing has no meaning on this system and is ignored
    FILE_MODE_SHARE_WRITE = 0x80,
};

enum : int32_t { FILE_SEEK_START = 0, FILE_SEEK_CURRENT = 1, FILE_SEEK_END = 2 };

struct FileStruct {
    const char *tag;
    uint32_t verbose;            // 1: failures of print, sparse mode and the like are logged
    int32_t openAttempts;        // 20, or 2 after File_SetShortRetry
    uint32_t createDirectories;  // 1: a file opened for writing gets its missing folders
    char *printBuffer;           // FILE_PRINT_BUFFER_SIZE bytes, null until File_Print needs it
    int32_t printBufferSize;     // 0 or FILE_PRINT_BUFFER_SIZE
    KernelFolderWalkStruct *findHandle; // folder walk, closed by File_FindClose
    char path[FILE_PATH_SIZE];   // path of the last open or look-up
    uint32_t mode;               // mode bits of the last open
    KernelFile descriptor;       // KERNEL_FILE_NONE (-1) when closed
    uint32_t directory;          // 1 when the last look-up found a folder
    KernelStatStruct status;     // status of the path at the last open or look-up
};

// A closed file object: verbose 0, 20 open attempts, folders created. 1.
int File_Create(FileStruct **file);
// Closes an open file first (logging that it was not closed), frees the print
// buffer and the object, clears *file. 1.
int File_Destroy(FileStruct **file);

// Opens path by mode bits. Read and write together open for both, write alone
// empties the file unless APPEND is given (APPEND starts at the end). A file that
// exists but cannot be opened is tried again up to the open attempts, 100 ms apart.
// 1 open; 0 with one log line when the object already holds a file, the mode has
// neither read nor write, the path does not fit FILE_PATH_SIZE (refused, never cut:
// a cut path names another file), the path is a folder, or every attempt failed.
int File_Open(FileStruct *file, const char *path, uint32_t mode);
// 1, also when nothing is open; 0 with one log line when the system refuses.
int File_Close(FileStruct *file);
// 1 while a file is open.
int File_IsOpen(FileStruct *file);
// 1 when the path exists, with the status and the folder flag refreshed; 0 when it
// does not, or (with one log line) while the object holds an open file.
int File_Stat(FileStruct *file, const char *path);
int File_Exists(FileStruct *file, const char *path);
// Deletes the file, or the folder when it is empty, as its status says. 1; 0 with
// one log line.
int File_Erase(const char *path, FileStruct *file);
// Renames without ever replacing an existing target. 1; 0 with one log line.
int File_Rename(FileStruct *file, const char *oldPath, const char *newPath);

// 64-bit file position. 1; 0 with one log line (also when nothing is open).
int File_Seek(FileStruct *file, int64_t offset, int32_t origin);
int File_SeekFromStart(FileStruct *file, int64_t offset);
int File_SeekToEnd(FileStruct *file);
// *position: the current position. 1; 0 with *position 0 and one log line.
int File_Tell(FileStruct *file, int64_t *position);
// Ends the file at the current position. 1; 0 with one log line.
int File_Truncate(FileStruct *file);
// Commits the file's data to the disk. 1; 0 with one log line.
int File_Flush(FileStruct *file);

// Reads up to n bytes. 1 with *count > 0; 0 with *count 0 at the end of the file or
// after an error (one log line).
int File_Read(FileStruct *file, void *buffer, int32_t n, int32_t *count);
// Writes n bytes. 1 only when all were written (*count n); 0 with *count 0 and one
// log line otherwise.
int File_Write(FileStruct *file, const void *buffer, int32_t n, int32_t *count);

// Formats into the print buffer (FILE_PRINT_BUFFER_SIZE bytes: a longer text is cut,
// and the cut logged) and writes the text. 1 when it was written; 0 when nothing is
// open (one log line) or the write failed (logged when verbose).
int File_PrintC(FileStruct *file, const char *format, ...);
template <typename... A>
inline int File_Print(FileStruct *file, const char *format, A... args)
{
    OzulFormat_Check<A...>(format);
    return File_PrintC(file, format, OzulFormat_Pass(args)...);
}

// Marks the open file sparse. Files here are sparse without being told (a size set
// beyond the data leaves a hole), so this only needs an open file: 1; 0 without one
// (logged when verbose).
int File_SetSparse(FileStruct *file);

// Values of the last status (open or look-up). 1.
int File_GetSize(FileStruct *file, uint64_t *size);
// The bytes of the file that disk blocks hold: the size less its holes, so a sparse
// file of any size may hold nothing yet. Never more than the size (a last block's
// unused end is not counted).
int File_GetAllocatedSize(FileStruct *file, uint64_t *size);
// Seconds since 1970: the birth time where the file system keeps one, else the
// modification time.
int File_GetCreationTime(FileStruct *file, double *seconds);
// The modification time as local time in the minutes encoding (Time_ToMinutes).
int File_GetModifiedMinutes(FileStruct *file, int32_t *minutes);

// Closes the folder walk. 1.
int File_FindClose(FileStruct *file);
// Closes the file and the folder walk; the object can open another file. 1.
int File_Reset(FileStruct *file);
// Makes the print buffer FILE_PRINT_BUFFER_SIZE bytes. 1.
int File_AllocPrintBuffer(FileStruct *file);
// Two open attempts instead of twenty. 1.
int File_SetShortRetry(FileStruct *file);
int File_SetCreateDirectories(FileStruct *file, uint32_t value);
int File_SetVerbose(FileStruct *file, uint32_t value);
