// unzipper.h — the skin archive reader: the whole ZIP archive read into memory and
// opened with minizip through memory-based file functions, entries found by name and
// extracted one at a time in small steps, to a callback or to a file below an output
// folder. Entries are protected by traditional ZIP encryption; each entry's password
// is derived at run time from the private extra field 0x8810 that leads its central
// extra data (Unzipper_DerivePassword).
//
// Archives are outside input: entry sizes come from the archive and are only
// believed up to what the caller's buffer takes; names that would leave the output
// folder are refused. One reader belongs to one thread (the UI thread).
#pragma once

#include <cstdint>

struct FileStruct;

extern const char UnzipperTag[];

enum : int32_t {
    UNZIPPER_PATH_SIZE = 260,
    UNZIPPER_NAME_SIZE = 320,        // names handed to Unzipper_Locate keep at most 319 characters
    UNZIPPER_READ_SIZE = 131072,
    UNZIPPER_PASSWORD_SIZE = 120,    // field data kept; the password keeps at most 119 characters
    UNZIPPER_PASSWORD_FIELD = 0x8810,
    UNZIPPER_KEY_SIZE = 256,
    UNZIPPER_FOLDER_ATTRIBUTE = 0x10,
    // The archive file is read into one tracked block.
    UNZIPPER_MAX_ARCHIVE_SIZE = 0x40000000,
    UNZIPPER_MAX_EXPANSION = 1100, // announced size per stored byte believed at most
};

enum : int32_t {
    UNZIPPER_ERROR_NONE = 0,
    UNZIPPER_ERROR_OUTPUT = 1,  // output file not opened (or its name refused)
    UNZIPPER_ERROR_ENTRY = 2,   // entry not opened
    UNZIPPER_ERROR_WRITE = 3,   // the callback or the file refused the bytes
    UNZIPPER_ERROR_READ = 4,
    UNZIPPER_ERROR_FOLDER = 5,  // folder not created (or its name refused)
};

enum : int32_t {
    UNZIPPER_STEP_DECIDE = 0,
    UNZIPPER_STEP_OPEN_OUTPUT = 1,
    UNZIPPER_STEP_OPEN_ENTRY = 2,
    UNZIPPER_STEP_READ = 3,
    UNZIPPER_STEP_CLOSE = 4,
    UNZIPPER_STEP_DONE = 5,
    UNZIPPER_STEP_FAILED = 6,
};

// Takes length bytes of extracted data: 1 with *written the bytes taken, 0 to refuse.
typedef int (*UnzipperWriteCallback)(void *context, const void *data, int32_t length, int32_t *written);

// The archive file's bytes and the read position of the memory file functions.
struct UnzipperMemoryFile {
    uint8_t *data;
    int64_t size;
    int64_t position;
};

struct UnzipperStruct {
    const char *tag;            // UnzipperTag
    void *archive;              // minizip handle; null when closed
    uint64_t entryCount;        // from the archive's global information
    // The current entry's information.
    uint64_t compressedSize;
    uint64_t uncompressedSize;
    uint32_t crc;
    uint32_t dosDate;
    uint32_t externalAttributes;
    int32_t year, month, day, hour, minute, second; // local time, month 1..12
    int64_t entryIndex;
    int32_t entryReady;         // 1 once the current entry's information was read whole
    FileStruct *outputFile;     // used when no callback is set
    int32_t error;              // UNZIPPER_ERROR_*
    int32_t archiveStatus;      // last minizip result (0 success)
    int32_t step;               // UNZIPPER_STEP_*
    int64_t bytesWritten;
    char *entryName;            // entryNameSize bytes, per entry
    int32_t entryNameSize;
    uint8_t *extraData;         // central extra data after the password field, per entry
    int32_t extraSize;          // bytes of extraData in use
    int32_t extraAllocated;
    char outputFolder[UNZIPPER_PATH_SIZE];
    char outputName[UNZIPPER_PATH_SIZE];
    uint8_t *readBuffer;        // UNZIPPER_READ_SIZE bytes
    int32_t bytesBuffered;
    int32_t bufferOffset;
    char password[UNZIPPER_PASSWORD_SIZE]; // empty: none; never logged
    char passwordKey[UNZIPPER_KEY_SIZE];   // the transform's key; never logged
    UnzipperWriteCallback callback;
    void *context;
    UnzipperMemoryFile *memory;
    // Traditional encryption: the entry is read raw through minizip, deciphered
    // here and inflated here (Debian's minizip leaves encryption out).
    uint32_t flags;             // general purpose bits of the entry
    int32_t method;             // 0 stored, 8 deflated
    int32_t enciphered;         // 1 while the current entry is read this way
    uint32_t cryptKeys[3];
    void *inflater;             // z_stream while a deflated enciphered entry is read
    uint8_t *rawBuffer;         // UNZIPPER_READ_SIZE bytes
    int32_t rawLeft;            // deciphered raw bytes not yet inflated
    int32_t rawOffset;
    int32_t streamEnded;
    uint32_t runningCrc;        // of the bytes delivered
};

// ---- Life cycle -------------------------------------------------------------------
// A closed reader with its memory-file record and read buffer. 1.
int Unzipper_Create(UnzipperStruct **handle);
// Closes and frees; wipes the password and key. 1.
int Unzipper_Destroy(UnzipperStruct **handle);
// The key of the password transform (at most 255 characters; empty for none). 1.
int Unzipper_SetPasswordKey(UnzipperStruct *reader, const char *key);

// ---- Archive --------------------------------------------------------------------------
// Closes any open archive, reads the whole file into memory and opens it. 1; 0 after
// "Unable to open zip for buffered read [%s]\n" when the file cannot be opened, or
// closed again when the read is short or the bytes hold no archive.
int Unzipper_OpenBuffered(UnzipperStruct *reader, const char *path);
// The same over a copy of the given bytes (fuzzing, tests).
int Unzipper_OpenMemory(UnzipperStruct *reader, const void *data, int64_t size);
// Ends the entry, closes the archive, frees the memory copy. 1 (0 when minizip
// refuses the close).
int Unzipper_Close(UnzipperStruct *reader);
int Unzipper_IsOpen(UnzipperStruct *reader);

// ---- Entries --------------------------------------------------------------------------
// Move to an entry and read its information. GoToNext gives 0 when the next index
// would reach the number of entries.
int Unzipper_GoToFirst(UnzipperStruct *reader);
int Unzipper_GoToNext(UnzipperStruct *reader);
// Makes the entry named name current: with '\' and '/' exchanged and ASCII case
// ignored. The current entry is only re-read; otherwise the archive is walked from
// the first entry. 1 or 0.
int Unzipper_Locate(UnzipperStruct *reader, const char *name);
int Unzipper_GetSize(UnzipperStruct *reader, uint64_t *size);
// The current entry's name (valid until the next entry is read).
int Unzipper_GetName(UnzipperStruct *reader, const char **name);
// Extracted bytes go to callback with context (null callback: to a file below the
// output folder). 1.
int Unzipper_SetCallback(UnzipperStruct *reader, UnzipperWriteCallback callback, void *context);
// Files are written below this folder (at most 259 characters). 1/0.
int Unzipper_SetOutputFolder(UnzipperStruct *reader, const char *folder);
// One step of the current entry's extraction: 0 while work remains, 1 when it
// finished, *success 1 for a completed entry and 0 for a failed one.
int Unzipper_Step(UnzipperStruct *reader, int *success);
// Steps until finished; *success as above. 1.
int Unzipper_Extract(UnzipperStruct *reader, int *success);

// ---- Internal steps -------------------------------------------------------------------
int Unzipper_ReadEntryInfo(UnzipperStruct *reader);
int Unzipper_ResetEntry(UnzipperStruct *reader);
// The output path of the current entry into path (UNZIPPER_PATH_SIZE bytes). 0 for
// a name that could leave the output folder: "..", an absolute or backslash-rooted
// path, a drive letter, or a path too long.
int Unzipper_GetOutputPath(UnzipperStruct *reader, char *path);
int Unzipper_SetFileTime(UnzipperStruct *reader);

// ---- Traditional ZIP encryption ------------------------------------------------------
// The three keys from a password; each byte deciphered or enciphered in turn.
int Unzipper_CryptInit(uint32_t *keys, const char *password);
uint8_t Unzipper_CryptDecode(uint32_t *keys, uint8_t byte);
uint8_t Unzipper_CryptEncode(uint32_t *keys, uint8_t byte);
enum : int32_t { UNZIPPER_CRYPT_HEADER_SIZE = 12 };

// ---- The password transform -------------------------------------------------------------
// The entry password from at most UNZIPPER_PASSWORD_SIZE bytes of field data: the
// HMAC-SHA1 of the data under key, as 40 lower-case hexadecimal digits, into password
// (UNZIPPER_PASSWORD_SIZE bytes). The packing tool uses the same function. 1.
int Unzipper_DerivePassword(const uint8_t *field, int32_t length, const char *key, char *password);
