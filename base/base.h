// base.h — one download: its content, piece picker and random generator, and the
// state machine from Starting through Creating, Checking and Downloading to
// Complete, Seeding and Paused. The manager steps it on its thread; the
// application activates and stops it and reads its state unlocked.
//
// Sources of piece availability (the BitTorrent swarm, the reliable sources)
// register an availability source; the picker's scarcity choice sums them.
#pragma once

#include <cstdint>

struct AssociativeListStruct;
struct BitBaseStruct;
struct BitFieldStruct;
struct BitPeerStruct;
struct CacheStruct;
struct ContentStruct;
struct IPListStruct;
struct ManagerStruct;
struct MutexStruct;
struct PieceStruct;
struct StringListStruct;
struct RandomStruct;
struct WebBaseStruct;
struct TrackerStruct;
struct ObjectStruct;

enum : int32_t {
    BASE_STATE_IDLE = 0,
    BASE_STATE_FAILURE = 1,
    BASE_STATE_PAUSED = 2,
    BASE_STATE_STOPPING = 3,
    BASE_STATE_RESUMING = 4,
    BASE_STATE_STARTING = 5,
    BASE_STATE_CREATING = 6,
    BASE_STATE_CHECKING = 7,
    BASE_STATE_DOWNLOADING_CHECKING = 8,
    BASE_STATE_DOWNLOADING = 9,
    BASE_STATE_STALLED = 10,
    BASE_STATE_COMPLETE = 11,
    BASE_STATE_SEEDING = 12,
};

enum { BASE_TEXT_SIZE = 320, BASE_MAX_AVAILABILITY_SOURCES = 4, BASE_MAX_RELIABLE_SOURCES = 16, BASE_ITEM_SIZE = 1024,
       BASE_CLASS_SIZE = 80, BASE_KEY_SIZE = 1024, BASE_VALUE_SIZE = 120 };

typedef void (*BaseStateCallback)(struct BaseStruct *download, void *user, int32_t oldState, int32_t newState);
// Adds the source's count of holders to counts[0..count-1], never past 250.
// Called with the user value of the callbacks: an access of the download's data
// (BASE_NOTIFY_WRITE / BASE_NOTIFY_READ), and a file that became complete.
typedef void (*BaseEventCallback)(struct BaseStruct *download, void *user, int32_t code);
typedef void (*BaseFileCallback)(struct BaseStruct *download, void *user, const char *text);
enum : int32_t { BASE_NOTIFY_WRITE = 0, BASE_NOTIFY_READ = 1 };
// A server control item: (download, user value, header name, item name, item value).
typedef void (*BaseHeaderCallback)(struct BaseStruct *download, void *user, const char *header, const char *name,
                                   const char *value);
typedef void (*BaseAvailabilityProc)(void *source, uint8_t *counts, int32_t count);

struct BaseAvailabilitySource {
    BaseAvailabilityProc proc;
    void *source;
};

extern const char BaseTag[];

struct BaseStruct {
    const char *tag; // BaseTag
    int32_t active;  // 1 while the application wants the download running
    int32_t state;   // BASE_STATE_*, changed only by Base_SetState
    int32_t debug;
    MutexStruct *mutex; // active, the allow flags
    RandomStruct *random;
    int32_t chunkSelection; // piece order mode, default 2
    int32_t allowBitSwarm;
    int32_t allowWebSwarm;
    int32_t allowResume;
    int32_t pieceStartIndex;
    int32_t allowEndGame;
    char logText[BASE_TEXT_SIZE];
    int32_t logCount;
    BaseStateCallback stateCallback;
    void *stateUser;
    PieceStruct *picker;
    ContentStruct *content;
    BaseAvailabilitySource availability[BASE_MAX_AVAILABILITY_SOURCES];
    int32_t availabilityCount;
    ManagerStruct *manager;     // set once the download joins a manager
    CacheStruct *cache;         // the download's disk cache (owned)
    // Each callback keeps its own user value: setting one leaves the other's alone.
    BaseEventCallback eventCallback;
    void *eventUser;
    BaseFileCallback fileCallback;
    void *fileUser;
    char failureText[BASE_TEXT_SIZE]; // why the download failed, for the user
    int32_t completedThisSession; // content was missing when checking ended
    double sessionStart;     // engine clock when Starting or Resuming was processed
    double downloadingSince; // when checking ended; 0 before
    double completionTime;   // when Complete was first processed since content went missing
    double completeSince;    // when Complete was first processed in this activation
    double stopTime;
    double stallTime;        // seconds without a write before Downloading Stalled (15)
    uint64_t bytesOnDiskAtStart;
    WebBaseStruct *webBase; // the reliable-source swarm (owned)
    BaseHeaderCallback headerCallback;
    void *headerUser;
    TrackerStruct *tracker; // announces (owned)
    IPListStruct *addresses; // candidate peers, fed by the tracker (owned)
    BitBaseStruct *bitBase;  // the BitTorrent swarm (owned)
    ObjectStruct *dhtObject; // the DHT search while it runs, or none (the DHT node owns it)

    // ---- Outward face: traffic classes, auto-delete ----
    char outgoingClass[BASE_CLASS_SIZE];
    AssociativeListStruct *incomingClasses; // source key -> shaper class name
    int32_t autoDelete;       // delete the files when the download stops
    double autoDeletePercent; // ... when at most this much of it was had (100.0)
    // Patterns a reliable source a server names must match when the content has no
    // piece hashes to guard it (none: any); read and written under the mutex.
    StringListStruct *acceptableSources;
};

int Base_Create(BaseStruct **handle);
int Base_Destroy(BaseStruct **handle);
int Base_SetDebug(BaseStruct *download);

// Changes the state: the same state is nothing (1); Failure is always taken; from
// Stopping only Paused and from Paused only Resuming are taken, anything else from
// them answers 0. Logs "Base state changed from (%s to %s)" and calls the state
// callback.
int Base_SetState(BaseStruct *download, int32_t state);
int Base_GetState(BaseStruct *download, int32_t *state);
// The state's name; an empty text (and 0) for any other value. text: 80 bytes.
int Base_GetStateName(int32_t state, char *text);
int Base_GetCurrentStateName(BaseStruct *download, char *text);
int Base_SetStateCallback(BaseStruct *download, void *user, BaseStateCallback callback);
// Start (Starting, or Resuming from Paused) or stop (Stopping). 1.
int Base_SetActive(BaseStruct *download, int32_t active);
// 1 while stopping has not finished (the state is above Paused).
int Base_IsActive(BaseStruct *download, int32_t *active);
// One step of the state machine (manager thread): Starting and Resuming lock the
// files and go to Creating; Creating allocates one step at a time (resume data may
// mark every piece checked), Checking verifies one piece per step, Downloading
// watches for stalls and completion, Stopping winds down to Paused. 1.
int Base_Process(BaseStruct *download);
// Every file of the download complete.
int Base_IsComplete(BaseStruct *download, int32_t *complete);
// Percent of the bit field of the current phase (allocated, checked or had).
int Base_GetProgress(BaseStruct *download, double *percent);

int Base_GetContent(BaseStruct *download, ContentStruct **content);
// Joins the manager: the cache registers with its cache manager, the file list
// reaches its storage pool. A second call is fatal.
int Base_SetManager(BaseStruct *download, ManagerStruct *manager);
// Joins the download to the manager that registered it as a member.
int Base_SetParent(BaseStruct *download, ManagerStruct *manager);
int Base_GetManager(BaseStruct *download, ManagerStruct **manager);
int Base_GetCache(BaseStruct *download, CacheStruct **cache);
int Base_SetEventCallback(BaseStruct *download, void *user, BaseEventCallback callback);
int Base_SetFileCallback(BaseStruct *download, void *user, BaseFileCallback callback);
// Calls the event callback (when one is set) with the code. 1.
int Base_Notify(BaseStruct *download, int32_t code);
// Calls the file callback (when one is set) with the text. 1.
int Base_CallFileCallback(BaseStruct *download, const char *text);
// A failure that stops the download: the text (the first one is kept) as an error
// alert, then the Failure state. 1.
int Base_SetFailure(BaseStruct *download, const char *text);
// The failure text; "" when none was recorded (buffer of BASE_TEXT_SIZE).
int Base_GetFailure(BaseStruct *download, char *text);
int Base_GetPiecePicker(BaseStruct *download, PieceStruct **picker);
// Server control items of one header line: the value is split at commas (double
// quotes group commas), each item into a name and a value ("CO-name-value" or
// "name=value", else a bare value); each goes to the header callback, and the
// engine itself acts on "X-ReliableSource" (an http: URL becomes a new reliable
// source, at most BASE_MAX_RELIABLE_SOURCES in all) and "OutboundConnections".
int Base_ProcessHeaders(BaseStruct *download, const char *header, const char *value);
// Adds a pattern (as URL_MatchesSourcePattern reads it) that a reliable source named
// by "X-ReliableSource" must match while the content has no piece hashes; with none
// added every such source is taken. Content with piece hashes takes them all: a
// source serving other bytes fails the hash check. 1.
int Base_AddAcceptableSource(BaseStruct *download, const char *pattern);
int Base_SetHeaderCallback(BaseStruct *download, void *user, BaseHeaderCallback callback);
int Base_GetWebBase(BaseStruct *download, WebBaseStruct **webBase);
int Base_GetTracker(BaseStruct *download, TrackerStruct **tracker);
int Base_GetIpList(BaseStruct *download, IPListStruct **list);
int Base_GetBitBase(BaseStruct *download, BitBaseStruct **swarm);
// A piece passed verification: every peer of the swarm queues a Have for it. 1.
int Base_HandlePeerEvent(BaseStruct *download, int32_t index, BitPeerStruct *from);
int Base_SetAllowWebBase(BaseStruct *download, int32_t flag);
int Base_GetRandom(BaseStruct *download, RandomStruct **random);
int Base_GetPieceStartIndex(BaseStruct *download, int32_t *index);
int Base_SetAllowEndGame(BaseStruct *download, int32_t flag);
int Base_GetAllowEndGame(BaseStruct *download, int32_t *flag);
int Base_SetChunkSelection(BaseStruct *download, int32_t mode);
int Base_GetChunkSelection(BaseStruct *download, int32_t *mode);

// Registers a source of availability counts (at most BASE_MAX_AVAILABILITY_SOURCES;
// 0 when full). Base_RemoveAvailabilitySource takes it off again.
int Base_AddAvailabilitySource(BaseStruct *download, BaseAvailabilityProc proc, void *source);
int Base_RemoveAvailabilitySource(BaseStruct *download, void *source);
// counts[0..count-1] := the BitTorrent swarm's holder counts (none when it refuses)
// plus every registered source's, capped at 250. 1.
int Base_GetAvailability(BaseStruct *download, uint8_t *counts, int32_t count);

// ---- Outward face: settings, figures, named values, reports ----------------------
// Allow flags: stored under the download's mutex; while the download runs its
// swarms (Downloading to Seeding), the swarm is switched to the new flag at once.
int Base_SetAllowBitBase(BaseStruct *download, int32_t flag);
int Base_GetAllowBitBase(BaseStruct *download, int32_t *flag);
int Base_GetAllowWebBase(BaseStruct *download, int32_t *flag);
// Shaper class names: direction 0 the outgoing name, 1 the incoming one (stored
// under the empty key). 0 for another direction or a name of 80 bytes or more.
int Base_SetTrafficClass(BaseStruct *download, int32_t direction, const char *name);
// text (BASE_CLASS_SIZE bytes) starts empty; direction 1 gives the name under key,
// else the only incoming name when there is exactly one. 0 when there is none.
int Base_GetTrafficClass(BaseStruct *download, char *text, int32_t direction, const char *key);
int Base_SetAutoDelete(BaseStruct *download, int32_t flag);
// 0 (unchanged) for a percent that is not a number or below 0.
int Base_SetAutoDeletePercent(BaseStruct *download, double percent);
int Base_GetAutoDelete(BaseStruct *download, int32_t *flag, double *percent);
int Base_GetAllowKickStart(BaseStruct *download, int32_t *flag);
// When Complete was first processed in this activation; 0 before.
int Base_GetActiveTime(BaseStruct *download, double *since);

// Connections now: the BitTorrent swarm's by direction plus the reliable sources'.
int Base_GetConnectionCounts(BaseStruct *download, uint64_t *incoming, uint64_t *outgoing);
// Sums over both swarms.
int Base_GetTransferTotals(BaseStruct *download, uint64_t *received, uint64_t *sent, uint64_t *confirmed,
                           uint64_t *corrupt, uint64_t *discarded);
int Base_GetDownloadSpeeds(BaseStruct *download, double *current, double *average, double *peak);
int Base_GetUploadSpeeds(BaseStruct *download, double *current, double *average, double *peak);
// Seconds left at the average download speed: 0 when nothing is left, no time has
// passed or nothing arrives; 1 with -1.0 while less than 1 MiB is present.
int Base_GetEta(BaseStruct *download, double *seconds);
// Connectivity bits sent with announces: 0x1 / 0x2 the allow flags, the NAT
// traversal's bits (0x4 .. 0x800), 0x1000 a reliable source through a proxy.
int Base_GetStatusFlags(BaseStruct *download, uint32_t *flags);
// The named value for {Name} expansion (names without case): 1 for a name the
// download knows (a "MetaFile.<key>" the metainfo lacks leaves text empty), 0 for
// any other so the expansion goes on.
int Base_GetValue(BaseStruct *download, const char *name, char *text, int32_t size);
// Expands the download's {Name} variables in text (size bytes) in place.
int Base_ExpandVariables(BaseStruct *download, char *text, int32_t size);
// The statistics block written when the download stops. 1.
int Base_Report(BaseStruct *download);
// The status line of each swarm. 1.
int Base_PrintStatus(BaseStruct *download);
// Saves the resume data when the store is on and the download may use it; skipped
// (warning) when the files have had write failures. 1.
int Base_SaveAcceleration(BaseStruct *download);
// The key the download's announces carry (BASE_KEY_SIZE bytes): 27 upper-case hex
// digits of the MD5 of the adapter address and the first file's time, then
// "-%04X-%.0f" with the CRC-32 of the data path and that time. 1.
int Base_MakeTrackerKey(BaseStruct *download, char *text);
// One download setting by its option name (without case) and text value
// ("TRUE"/"FALSE" for flags, decimal integers, texts): passed to the download, its
// reliable-source swarm or its content. 0 with a log line for an unknown name, a
// value that does not parse or one the receiver refuses; nothing is changed then.
int Base_ApplySetting(BaseStruct *download, const char *name, const char *value);

// Formats into the log text and counts it; with debug on, also the alert "%.10s: %s".
int Base_LogText(BaseStruct *download, const char *text);
template <typename... A>
int Base_Log(BaseStruct *download, const char *format, A... args);

#include "runtime/ozul-str.h"
template <typename... A>
inline int Base_Log(BaseStruct *download, const char *format, A... args)
{
    char text[BASE_TEXT_SIZE];
    String_Format(text, sizeof(text), format, args...);
    return Base_LogText(download, text);
}
