// trnthlpr.h — the download helper: turns options into engine settings (the manager
// once, each download twice), builds the IP filter from a filter file, and creates
// and prepares the one download from its source: the source checks, the metainfo or
// plain file, the output folder with its questions and the free-space check.
//
// Threads: the manager options run on the UI thread at start-up; the download
// creation runs on the download setup thread, which alone shows its message boxes
// and folder dialog. The error code is process-wide.
#pragma once

#include <cstdint>

struct BaseStruct;
struct ConfigExStruct;
struct ContentStruct;
struct IPFilterStruct;
struct ManagerMemberStruct;
struct ManagerStruct;
struct TextListStruct;

enum : int32_t {
    TORRENTHELPER_ERROR_NONE = 0,
    TORRENTHELPER_ERROR_METAINFO = 1,
    TORRENTHELPER_ERROR_DUPLICATE = 2,
    TORRENTHELPER_ERROR_USER_ABORT = 3,
    TORRENTHELPER_ERROR_DISK_SPACE = 4,
    TORRENTHELPER_ERROR_URL_FILE = 5,
    TORRENTHELPER_ERROR_UNACCEPTABLE = 6,
    TORRENTHELPER_ERROR_SOURCE = 7,
};

// Source types of a download.
enum : int32_t {
    TORRENTHELPER_SOURCE_METAINFO_URL = 3,
    TORRENTHELPER_SOURCE_FILE_URL = 5,
};

enum : int32_t { TORRENTHELPER_TEXT_SIZE = 320, TORRENTHELPER_SOURCE_SIZE = 1024 };

// ---- Options to engine settings -------------------------------------------------------
int TorrentHelper_SetDefaultOptions(ConfigExStruct *options);
// The engine-wide settings and the IP filter. 1.
int TorrentHelper_ApplyManagerOptions(ManagerStruct *manager, ConfigExStruct *options);
// The settings of the member's download and its parts. 1.
int TorrentHelper_ApplyBaseOptions(ManagerMemberStruct *member, ConfigExStruct *options);
int TorrentHelper_SetupIpFilter(ConfigExStruct *options, IPFilterStruct *filter);
// Looks at up to 20 lines (comments skipped) of the list with its delimiter in force:
// 1 with the column that holds address ranges, and the average fields per line.
int TorrentHelper_SniffFilterFile(TextListStruct *list, int32_t *averageFields, int32_t *fieldIndex);
// A deny range from two dotted addresses. 1; 0 when either does not parse.
int TorrentHelper_AddFilterRange(IPFilterStruct *filter, const char *first, const char *last,
                                 const char *description);

// ---- Texts and questions --------------------------------------------------------------
// Language texts: (context, default text, name, out text of 320 bytes).
typedef int (*TorrentHelperTextCallback)(void *context, const char *defaultText, const char *name, char *text);
int TorrentHelper_SetTextCallback(TorrentHelperTextCallback callback, void *context);
int TorrentHelper_LookupText(const char *defaultText, const char *name, char *text);
// A message box without owner window; the button pressed (0 when none answered).
int32_t TorrentHelper_ShowMessage(const char *text, const char *caption, uint32_t flags);
int TorrentHelper_BrowseFolder(char *folder, const char *title, const char *startFolder, int32_t size);
// Deletes a file or an empty folder. 1 when removed; 0 for an empty path or failure.
int TorrentHelper_RemovePath(const char *path);

// ---- The download ---------------------------------------------------------------------
int TorrentHelper_GetLastError(int32_t *code);
// The code's text ("" for codes without one) into 320 bytes.
int TorrentHelper_GetErrorText(char *text);
// Asks a creation under way to give up at its next step (shut-down). The flag holds
// until cleared with 0.
int TorrentHelper_SetCancel(int32_t cancel);
// 1 when source passes one of the patterns of the options "AcceptableSourceList"
// (or there are none). A pattern matches on the parsed scheme, host and port, then
// its path as a prefix (or '*' wildcards); a source carrying userinfo never passes.
int TorrentHelper_SourceAccepted(ConfigExStruct *options, const char *source);
// Creates and prepares the download. 1 with *member (may be null); 0 with the member
// released and the error code set.
int TorrentHelper_StartDownload(const char *source, int32_t type, ConfigExStruct *options, ManagerStruct *manager,
                                ManagerMemberStruct **member);
int TorrentHelper_StartAndActivate(ManagerMemberStruct **member, const char *source, int32_t type,
                                   ConfigExStruct *options, ManagerStruct *manager);
// 1 when the folder may receive the download, else 0 after telling the user why.
// *answeredNo (may be null) is 1 when the user refused to overwrite. The overwrite
// question compares the files' sizes with the content's; the free-space rule counts
// only the bytes their disk blocks hold, so the holes of sparse files still need room.
int TorrentHelper_CheckTarget(ContentStruct *content, const char *folder, int32_t *answeredNo);
// The free-space rule: what is missing must be strictly less than the free space
// (or more than the whole is there already).
int TorrentHelper_SpaceSuffices(uint64_t total, uint64_t existing, uint64_t freeSpace);
// Expands the output path (320 bytes) with the folder dialog as "BrowseForFolder"
// and normalises it with a trailing separator. 1 when the expansion succeeded.
int TorrentHelper_SelectFolder(char *outputPath, const char *suggestedFolder);
int TorrentHelper_OnBrowseFolder(void *suggestedFolder, const char *name, char *text, int32_t size);
// The auto-delete options go to the download, which is stopped, closed and released
// (*member cleared). 1; a null slot is fatal.
int TorrentHelper_ApplyAutoDelete(ManagerMemberStruct **member, ConfigExStruct *options, ManagerStruct *manager);
