// kickstrt.h — resume files ("accelerators"): one small XML document per download,
// named by its info hash, recording where its files are, each file's name, length,
// modification time and inclusion, the pieces it holds and the info hash. A restarted
// download whose files still match skips hashing what it already has.
//
// A file is saved only after the data it describes is on the disk (every file of the
// download committed), and atomically: a temporary file, committed, renamed over the
// old one, then the folder committed. A load checks the whole file before it applies
// anything; a file that fails any check clears the have bits and the download checks
// every piece. The folder is the user's private folder.
//
// The base mutex serialises per-download files (the set-up thread reads output paths
// while the manager thread loads and saves).
#pragma once

#include <cstdint>

struct BaseStruct;
struct FileStruct;
struct ManagerStruct;
struct MutexStruct;
struct XMLStruct;

enum : int32_t {
    KICKSTART_PATH_SIZE = 320,
    KICKSTART_OUTPUT_PATH_SIZE = 1024,
    KICKSTART_SCRATCH_SIZE = 10240,
    KICKSTART_FLAG_BASE = 1,
    KICKSTART_FLAG_MANAGER = 2,
    // Minutes a data file's modification may lie from the recorded one.
    KICKSTART_MINUTES_SLACK = 5,
};

extern const char KickStartTag[];

struct KickStartStruct {
    const char *tag;
    int32_t enabled;
    int32_t deleteAfterLoad;
    int32_t flags;
    MutexStruct *baseMutex;
    FileStruct *probe;
    XMLStruct *baseDocument;
    MutexStruct *managerMutex;
    XMLStruct *managerDocument;
    char folder[KICKSTART_PATH_SIZE];
    uint8_t *scratch;
    int32_t scratchSize;
};

int KickStart_Create(KickStartStruct **handle);
int KickStart_Destroy(KickStartStruct **handle);
int KickStart_Init(KickStartStruct *kick);
int KickStart_Cleanup(KickStartStruct *kick);
// Enabling without a folder set makes the user's private folder the folder.
int KickStart_SetEnabled(KickStartStruct *kick, int32_t flag);
int KickStart_GetEnabled(KickStartStruct *kick, int32_t *flag);
// Copies and normalises the folder with a trailing separator; creates nothing.
int KickStart_SetPath(KickStartStruct *kick, const char *folder);
int KickStart_SetBaseOnly(KickStartStruct *kick);
// Commits the download's data, then writes its resume file. 0 when the data could
// not be committed (nothing is written then) or the file could not be written.
int KickStart_SaveBase(KickStartStruct *kick, BaseStruct *download);
// Loads, checks and applies the download's resume file. 0 (have bits cleared) when
// it is missing or any check fails.
int KickStart_LoadBase(KickStartStruct *kick, BaseStruct *download);
// The recorded output path (buffer of KICKSTART_OUTPUT_PATH_SIZE).
int KickStart_GetBaseOutputPath(KickStartStruct *kick, BaseStruct *download, char *buffer);
// The resume file's name for the download (buffer of KICKSTART_PATH_SIZE).
int KickStart_BaseFileName(KickStartStruct *kick, BaseStruct *download, char *buffer);
