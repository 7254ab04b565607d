// skindl.h — the application object: ties the skin to the engine. It owns the
// options store, the skin with its script interpreter, the skin-archive reader and
// the record of the one download the program runs; it chooses where the skin comes
// from (a ZIP archive appended to the program file, a skin archive or a skin folder
// named by the "skin" switch), loads it, and completes the options store with the
// skin's options, the command line once more and "dynamic.xml" or the options block
// at the end of the skin source.
//
// One object per process, on the UI thread.
#pragma once

#include <atomic>
#include <cstdint>

struct ConfigExStruct;
struct IWindowManager;
struct ManagerStruct;
struct ManagerMemberStruct;
struct MutexStruct;
struct BaseStruct;
struct BitmapStruct;
struct SkinStruct;
struct ThreadStruct;
struct TrafficShapeClientStruct;
struct TrafficShapeClientMemberStruct;
struct UnzipperStruct;
struct WindowManagerStruct;
struct XMLScriptStruct;
struct XMLStruct;
struct XMLNodeStruct;
struct WebGetStruct;
struct PropertyStruct;

// ---- The skin archive as the application uses it ------------------------------------
// The reader lives at the top of the tree (unzipper); the program hands its table to
// the object. Slots have the reader's contracts.
typedef int (*SkinArchiveWriter)(void *context, const void *data, int32_t length, int32_t *written);
struct SkinArchiveTable {
    int (*Create)(UnzipperStruct **reader);
    int (*Destroy)(UnzipperStruct **reader);
    int (*SetPasswordKey)(UnzipperStruct *reader, const char *key);
    int (*OpenBuffered)(UnzipperStruct *reader, const char *path);
    int (*Locate)(UnzipperStruct *reader, const char *name);
    int (*GetSize)(UnzipperStruct *reader, uint64_t *size);
    int (*SetCallback)(UnzipperStruct *reader, SkinArchiveWriter writer, void *context);
    int (*Step)(UnzipperStruct *reader, int *success);
};

// ---- Secrets of a deployment ------------------------------------------------------------
// The key of the archive's password transform and the key of the trailing options
// block, in one table. The block key is used when the option "DynamicMetaKey" is not
// set; null means the metainfo reader's own built-in key. Neither is ever logged.
struct SkinDownloadKeys {
    const char *archiveKey;
    const char *blockKey;
};
// The keys in force (the built-in ones until replaced).
const SkinDownloadKeys *SkinDownload_GetKeys();
// Replaces the keys (copied; at most 255 characters each), null restores the
// built-in ones. Start-up only, before the skin loads. 1; 0 for a key too long.
int SkinDownload_SetKeys(const SkinDownloadKeys *keys);

enum : int32_t {
    SKINDOWNLOAD_PATH_SIZE = 320,
    SKINDOWNLOAD_FILE_PATH_SIZE = 1024,
    SKINDOWNLOAD_BLOCK_WINDOW = 10240, // the trailing block lies in this many last bytes
    SKINDOWNLOAD_KEY_SIZE = 120,       // "DynamicMetaKey" keeps at most 119 characters
};

// Window events handed to the event callback.
enum : int32_t {
    SKINDOWNLOAD_EVENT_INITIALIZED = 0,
    SKINDOWNLOAD_EVENT_CLOSE = 1,
    SKINDOWNLOAD_EVENT_MINIMIZE = 2,
    SKINDOWNLOAD_EVENT_RESTORE = 3,
};
struct SkinDownloadStruct;
typedef int (*SkinDownloadEventCallback)(SkinDownloadStruct *object, void *context, int32_t event);

// The download the object runs (created by SkinDownload_AttachManager).
struct SkinDownloadRecord {
    ManagerStruct *manager;
    ManagerMemberStruct *member; // set by the setup thread, cleared when released
    BaseStruct *download;
    TrafficShapeClientMemberStruct *shaperMember; // the download's rules, once added
    double eta;                  // seconds left; 604800 (a week) when unknown
};

// The memory writer of the file loader: extracted bytes into a buffer.
struct SkinDownloadWriter {
    uint8_t *buffer;
    int32_t capacity;
    int32_t written;
};

// No class tag: one object per process, handed around as the script variable
// "SkinDownloadHandle".
struct SkinDownloadStruct {
    void *mainWindow;                 // the skin's first control's WindowStruct, once recorded
    UnzipperStruct *archive;          // null in folder mode
    const SkinArchiveTable *archiveTable; // null: folder mode only
    ConfigExStruct *options;
    WindowManagerStruct *windowManagerRecord; // owns the display
    IWindowManager *windowManager;    // its interface, handed to the skin
    ThreadStruct *setupThread;        // the download setup thread, once started
    SkinStruct *skin;
    int32_t stateChanged;             // 1 at creation
    char skinSource[SKINDOWNLOAD_PATH_SIZE]; // archive path, or folder with a trailing separator
    char failureMessage[SKINDOWNLOAD_PATH_SIZE];
    double dampedSpeed;
    SkinDownloadEventCallback eventCallback;
    void *eventContext;
    BitmapStruct *largeIcon, *smallIcon; // from "logo.ico"; straight-alpha pictures
    SkinDownloadRecord *record;
    TrafficShapeClientStruct *trafficClient; // the application's rules in the shaper
    MutexStruct *failureLock;         // the failure message, written by the manager thread
    std::atomic<int32_t> headerCallbacks; // header callbacks running now
    std::atomic<int32_t> shuttingDown;    // 1 once the stop began: no new start
};

// The three application defaults written after the engine's.
extern const struct ConfigExDefault SkinDownload_ApplicationDefaults[];
extern const int32_t SkinDownload_ApplicationDefaultCount;

// ---- Life cycle -------------------------------------------------------------------------
// Builds the object: the options store (quiet) with every built-in default and the
// command line (flags 0x06), the skin with its interpreter, and the script variable
// "SkinDownloadHandle". 1.
int SkinDownload_Create(SkinDownloadStruct **handle);
// Releases the download, destroys the skin, the archive reader and the options
// store, frees the record and the object, clears *handle. 1 (0 for a null object).
int SkinDownload_Destroy(SkinDownloadStruct **handle);
int SkinDownload_SetEventCallback(SkinDownloadStruct *object, SkinDownloadEventCallback callback, void *context);
// The reader the object opens skin archives with (null: folder mode only). 1.
int SkinDownload_SetArchiveReader(SkinDownloadStruct *object, const SkinArchiveTable *table);
// Creates the download record with the manager. 0 for a null manager or when a
// record exists already.
int SkinDownload_AttachManager(SkinDownloadStruct *object, ManagerStruct *manager);
// The object behind the script variable "SkinDownloadHandle". 1, or 0 with null.
int SkinDownload_FromScript(XMLScriptStruct *script, SkinDownloadStruct **object);
// The download: 1 when the record has a manager, a member and a download.
int SkinDownload_GetBase(SkinDownloadStruct *object, BaseStruct **download);
int SkinDownload_GetOptions(SkinDownloadStruct *object, ConfigExStruct **options);
int SkinDownload_GetSkin(SkinDownloadStruct *object, SkinStruct **skin);

// ---- The skin -----------------------------------------------------------------------------
// Chooses the source, loads the skin, its icons and the rest of the options. 1 when
// the skin loaded (whatever happened to icons and options), 0 when it did not.
int SkinDownload_LoadSkin(SkinDownloadStruct *object);
// The skin's file loader: without a buffer finds the file and stores its size, with
// one fills it (*size its capacity). In folder mode names use either slash and match
// without case; in archive mode entries larger than the skin takes are refused.
int SkinDownload_LoadFile(SkinStruct *skin, void *object, const char *fileName, void *buffer, int32_t *size);
// Appends length bytes to the writer; 0 (nothing copied) for no data or when they
// would pass the capacity.
int SkinDownload_WriteMemory(void *writer, const void *data, int32_t length, int32_t *written);
// Imports "dynamic.xml" when the skin has one (1), else reads the options block at
// the end of the skin source (never for a folder). Part of the skin load.
int SkinDownload_LoadDynamicOptions(SkinDownloadStruct *object);
// The window icons from "logo.ico": the widest entry the large one, the narrowest
// the small one. 1 when a large icon was made.
int SkinDownload_LoadIcons(SkinDownloadStruct *object);
// Records the main window: the native window of the skin's first top-level control,
// null when the skin has no control. 1.
int SkinDownload_RecordMainWindow(SkinDownloadStruct *object);
// Gives the icons from "logo.ico" to the main window, the large one then the small
// one. Nothing happens without a main window, or once its control ended it. 1.
int SkinDownload_SetWindowIcons(SkinDownloadStruct *object);

// ---- The download: callbacks, limits, stop ------------------------------------------------
// The state callback: a real change raises the changed flag; reaching Paused with a
// failure message pending puts the download into Failure. 1.
int SkinDownload_OnStateChange(BaseStruct *download, SkinDownloadStruct *object, int32_t oldState, int32_t newState);
// The header callback for one server control item. 1.
int SkinDownload_OnServerEvent(BaseStruct *download, SkinDownloadStruct *object, const char *header,
                               const char *name, const char *value);
// Stops and releases the download, after the setup thread (asked to give up) has
// ended. 0 when no download record exists, else 1.
int SkinDownload_Stop(SkinDownloadStruct *object);
// direction 0 outgoing / 1 incoming; limit in KB/s, or -1 for the shaper's total.
int SkinDownload_SetThrottle(SkinDownloadStruct *object, int32_t direction, int32_t limit);
int SkinDownload_SetTransferLimit(SkinDownloadStruct *object, int32_t direction, int64_t bytesPerSecond);
int SkinDownload_GetTransferLimit(SkinDownloadStruct *object, int64_t *bytesPerSecond, int32_t direction);
int SkinDownload_SetListenActive(SkinDownloadStruct *object, int32_t on);
int SkinDownload_SetBitBaseActive(SkinDownloadStruct *object, int32_t on);
int SkinDownload_GetBitBaseActive(SkinDownloadStruct *object, int32_t *on);
int SkinDownload_SetActive(SkinDownloadStruct *object, int32_t on);
int SkinDownload_SetPeerMaximum(SkinDownloadStruct *object, int32_t count);
// The failure message (320 bytes), copied under its lock.
int SkinDownload_GetFailureMessage(SkinDownloadStruct *object, char *text);

// ---- The download: set-up --------------------------------------------------------------------
// 0 without a manager or during shut-down; else clears the failure message and
// starts the setup thread (once), or re-activates the download that exists. 1 also
// while the setup thread runs (nothing more is started then).
int SkinDownload_Start(SkinDownloadStruct *object);
int SkinDownload_StartThread(SkinDownloadStruct *object);
// The setup thread's body: 1 when the download was started.
int SkinDownload_ThreadProc(SkinDownloadStruct *object);

// ---- UI values and language texts -------------------------------------------------------
enum : int32_t {
    SKINDOWNLOAD_VALUE_SIZE = 4096,
};
constexpr double SkinDownloadEtaUnknown = 604800.0; // a week: the estimate is not known
// Expands text (size bytes) in place: the application's values, then the download's
// variables. 1.
int SkinDownload_Expand(char *text, SkinDownloadStruct *object, int32_t size);
// The URL filter of the HTTP client (object: the application object): a configured
// URL (options, skin, metainfo) gets the application's values and the download's
// variables in one pass, innermost names first; the download's values (taken from
// the metainfo) are percent-encoded, option values stay as written (skins build URL
// parts with them), the environment is not consulted. A URL a server supplied is left
// alone. Always 1 (nothing is refused).
int SkinDownload_ExpandCallback(WebGetStruct *web, void *object, char *url, int32_t size);
// The value of one {Name}: 1 with it, 0 for a name the application does not answer.
int SkinDownload_GetValue(SkinDownloadStruct *object, const char *name, char *text, int32_t size);
// The language text of that name ("Language", default "English"), or the default;
// decoded and expanded. 1.
int SkinDownload_StringLoad(SkinDownloadStruct *object, const char *name, char *text, int32_t size,
                            const char *defaultText);
// download 1 / upload 0; bytes per second, 0 while Complete.
int SkinDownload_GetRate(SkinDownloadStruct *object, int32_t download, uint64_t *rate);
int SkinDownload_GetRateAverage(SkinDownloadStruct *object, int32_t download, uint64_t *rate);
// Advances the damped speed by one reading. 1.
int SkinDownload_GetDampedSpeed(SkinDownloadStruct *object, uint64_t *rate);
int SkinDownload_UpdateEta(SkinDownloadStruct *object);
// The estimate as "1h 5m " style text without the trailing blanks; empty unless
// downloading with an estimate above 0.
int SkinDownload_GetTransferTime(SkinDownloadStruct *object, char *text, int32_t size);
// "%.02f KB/s" of bytes per second, whatever the size.
int SkinDownload_FormatRate(uint64_t bytesPerSecond, char *text, int32_t size);
// A size in GB, MB, KB (each above its unit) or B.
int SkinDownload_FormatSize(uint64_t bytes, char *text, int32_t size);
// The duration text of an estimate in seconds (seconds shown only up to 60).
int SkinDownload_FormatDuration(double seconds, char *text, int32_t size);
// Language texts for the download helper's questions. 1.
int SkinDownload_LookupText(void *object, const char *defaultText, const char *name, char *text);

// ---- Script functions ----------------------------------------------------------------------
// Registers the application's script functions with the skin's interpreter. 1.
int SkinDownload_RegisterScriptFunctions(SkinDownloadStruct *object);
// The script-facing state: "Initializing" without a download, "Failure" after a
// failed set-up, else the download's state name (80 bytes).
int SkinDownload_GetStateText(SkinDownloadStruct *object, char *text);

// ---- Handles the skin hands to engine-bound controls ----------------------------------
// 1 when handle is the running download of the process's application object or one
// of its bit fields (have, reserved); controls check before every use, so a handle
// left behind by a script never reaches freed memory.
int SkinDownload_IsLiveHandle(const void *handle);
// The script function CenterInParent (control, parent or NULL for the screen).
int SkinDownload_CenterInParent(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                                PropertyStruct *result);
