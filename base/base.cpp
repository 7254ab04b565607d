// base.cpp — the download object and its state changes (base.h).
#include "base/base.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "base/alert.h"
#include "base/assoclst.h"
#include "base/bitbase.h"
#include "base/cache.h"
#include "base/content.h"
#include "base/dht.h"
#include "base/filelist.h"
#include "base/iplist.h"
#include "base/kickstrt.h"
#include "base/manager.h"
#include "base/metafile.h"
#include "base/piece.h"
#include "base/strlist.h"
#include "base/tracker.h"
#include "base/traverse.h"
#include "base/urllist.h"
#include "base/webbase.h"
#include "base/webpeer.h"
#include "net/cgi-cfg.h"
#include "net/url.h"
#include "net/webget.h"
#include "platform/kernel.h"
#include "runtime/bitfield.h"
#include "runtime/md5.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/random.h"
#include "runtime/thread.h"
#include "runtime/winfw.h"

// Ties one download's content, piece picker, cache, tracker, peer swarm and web sources together
// and drives them through a state machine. The owner calls Base_Process repeatedly; each call
// steps the parts and then does a piece of work for the current state, from starting through
// allocating and checking to downloading, completion and seeding, or through stopping to paused.
// State changes go through Base_SetState, which refuses some transitions and reports the others.
// The rest reads summed swarm figures, answers named values, feeds the tracker and applies
// settings given as text. A manager, where one is attached, supplies storage, resume data, the DHT
// node and network facts.
static const char OzulModulePath[] = ".\\base\\base";

const char BaseTag[] = "BaseStruct:.\\base\\base";

// Availability counts are single bytes. This ceiling is applied after the peers and all sources
// have been added.
enum { BASE_AVAILABILITY_CAP = 250 };

// Indexed by state number, so the order must match the BASE_STATE values. The order also carries
// meaning elsewhere: states after "Paused" count as active in Base_IsActive, and those from
// "Downloading/Checking" on count as having running swarms.
static const char *const BaseStateNames[] = {
    "Idle",        "Failure",              "Paused",      "Stopping",            "Resuming",
    "Starting",    "Creating",             "Checking",    "Downloading/Checking", "Downloading",
    "Downloading Stalled", "Complete", "Seeding",
};

static int Base_InitValues(BaseStruct *download);
static int Base_CleanupValues(BaseStruct *download);
static int Base_TrackerFacts(void *user, TrackerAnnounceFacts *facts);

// "X-TrackerParam" of a tracker's answer: server control items.
static int Base_TrackerHeader(void *user, const char *name, const char *value)
{
    return Base_ProcessHeaders(static_cast<BaseStruct *>(user), name, value);
}

// Sets only the fields that start with something other than zero. The rest of the code counts on
// the others, such as the state, the active flag, the manager and the callbacks, starting out as
// zero.
static int Base_Init(BaseStruct *download)
{
    download->chunkSelection = 2;
    download->allowBitSwarm = 1;
    download->allowWebSwarm = 1;
    download->allowResume = 1;
    download->allowEndGame = 1;
    download->stallTime = 15.0;
    Mutex_Create(&download->mutex);
    String_Copy(download->logText, sizeof(download->logText), "Initialized");
    Piece_Create(&download->picker);
    Piece_EnableLog(download->picker);
    Random_Create(&download->random);
    // Converting through int64_t first keeps the low 32 bits of the millisecond clock. A direct
    // conversion from double to uint32_t would be undefined once the value no longer fits.
    Random_Seed(download->random, static_cast<uint32_t>(static_cast<int64_t>(Time_GetSeconds() * 1000.0)));
    // The cache first: the content's file list takes it when the parent is set.
    Cache_Create(&download->cache);
    Cache_SetContent(download->cache, download);
    Content_Create(&download->content);
    Content_EnableLog(download->content);
    // The content and the picker read the download's state and random generator.
    Content_SetParent(download->content, download);
    Piece_SetParent(download->picker, download);
    IPList_Create(&download->addresses);
    WebBase_Create(&download->webBase);
    WebBase_SetParent(download->webBase, download);
    Tracker_Create(&download->tracker);
    Tracker_SetBase(download->tracker, download);
    Tracker_EnableVerbose(download->tracker);
    // The download itself is the user pointer, and both callbacks cast it back to BaseStruct. The
    // tracker also receives the download's address list here, so that list must exist before this
    // point.
    TrackerHost host{};
    host.user = download;
    host.header = Base_TrackerHeader;
    host.facts = Base_TrackerFacts;
    host.peers = download->addresses;
    Tracker_SetHost(download->tracker, &host);
    BitBase_Create(&download->bitBase);
    BitBase_SetParent(download->bitBase, download);
    return Base_InitValues(download);
}

constexpr int32_t BASE_CLEANUP_SECONDS = 30;
constexpr int32_t BASE_CLEANUP_SLEEP_MS = 1;

// Stops the download and steps it until it is inactive (the tracker's "stopped"
// sent, the sources shut), sleeping between steps, for at most a bounded time.
static void Base_WindDown(BaseStruct *download)
{
    // The deadline is tested only after a step has run, so even a late or slow shutdown gets at
    // least one pass through Base_Process. With the pause of 1 ms between steps the loop gives up
    // after about 30 seconds.
    double deadline = Time_GetSeconds() + static_cast<double>(BASE_CLEANUP_SECONDS);
    int32_t active = 1;
    for (;;) {
        // Repeated in each round, but Base_SetActive ignores an unchanged flag, so it acts again
        // only if something has activated the download in the meantime.
        Base_SetActive(download, 0);
        // A download put into a running state without being activated still stops.
        if (download->state > BASE_STATE_STOPPING)
            Base_SetState(download, BASE_STATE_STOPPING);
        Base_Process(download);
        // Reaching Paused is not enough to leave the loop: Base_IsActive also reports a busy
        // tracker or a busy web source, which is how the tracker gets time to send its last
        // announce.
        Base_IsActive(download, &active);
        if (!active)
            return;
        if (Time_GetSeconds() > deadline) {
            Debug_Log("Base: still active after %d s, cleaning up\n", BASE_CLEANUP_SECONDS);
            return;
        }
        Kernel_Sleep(BASE_CLEANUP_SLEEP_MS);
    }
}

// The DHT node searches for peers of a running download's info hash. Content
// fetched by URL alone has no info hash and is never searched for.
static void Base_StartDhtSearch(BaseStruct *download)
{
    int32_t hashCheck = 1;
    Content_GetHashCheck(download->content, &hashCheck);
    DHTStruct *dht = nullptr;
    // An existing object means a search is already under way. That happens when finished files go
    // missing and the download starts over without having been stopped; the old search is then
    // kept and no second one is made.
    if (download->dhtObject || !hashCheck || !download->manager || !Manager_GetDht(download->manager, &dht) || !dht)
        return;
    uint8_t infoHash[CONTENT_HASH_SIZE];
    Content_GetInfoHash(download->content, infoHash);
    if (!DHT_ObjectCreate(dht, &download->dhtObject))
        return;
    // The object gets its hash and its download before the search starts, and the reference is
    // released only after that.
    DHT_ObjectSetInfoHash(download->dhtObject, infoHash);
    DHT_ObjectSetBase(download->dhtObject, download);
    DHT_ObjectSearch(dht, download->dhtObject);
    // A running download's object holds no reference: the node frees it once destroyed.
    DHT_ObjectRelease(dht, download->dhtObject);
}

// Called by the stopping step and again by Base_Cleanup. The handle test makes it do nothing for a
// download that has no search.
static void Base_StopDhtSearch(BaseStruct *download)
{
    DHTStruct *dht = nullptr;
    if (download->dhtObject && download->manager && Manager_GetDht(download->manager, &dht) && dht)
        DHT_ObjectDestroy(dht, &download->dhtObject);
}

static int Base_Cleanup(BaseStruct *download)
{
    Base_WindDown(download);
    Base_StopDhtSearch(download);
    // The tracker goes before the swarms because its facts callback, Base_TrackerFacts, reads the
    // totals of both.
    Tracker_Destroy(&download->tracker);
    // The connections give their requests back to the picker: they go first.
    BitBase_Destroy(&download->bitBase);
    WebBase_Destroy(&download->webBase);
    IPList_Destroy(&download->addresses);
    Random_Destroy(&download->random);
    Piece_Destroy(&download->picker);
    // The cache's blocks are written out and freed while the file list still exists.
    Cache_FreeAll(download->cache);
    Content_Destroy(&download->content);
    // Undoes the registration made by Base_SetManager, and has to come before the cache itself is
    // destroyed.
    if (download->manager)
        CacheManager_RemoveCache(download->manager->cacheManager, download->cache);
    Cache_Destroy(&download->cache);
    Base_CleanupValues(download);
    // This list exists only if Base_AddAcceptableSource was called at least once.
    if (download->acceptableSources)
        StringList_Destroy(&download->acceptableSources);
    Mutex_Destroy(&download->mutex);
    return 1;
}

int Base_Create(BaseStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *download = static_cast<BaseStruct *>(Memory_Alloc(sizeof(BaseStruct), OZUL_HERE));
    download->tag = BaseTag;
    Base_Init(download);
    *handle = download;
    return 1;
}

// Can block the caller for about 30 seconds, because the cleanup first winds the download down and
// sleeps between its steps. The handle is cleared only at the very end, so callbacks that run
// during the wind-down still work on a whole object.
int Base_Destroy(BaseStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    BaseStruct *download = *handle;
    OZUL_CHECK_OBJECT(download, BaseTag);
    Base_Cleanup(download);
    download->tag = nullptr;
    Memory_Free(download, sizeof(BaseStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

int Base_SetDebug(BaseStruct *download)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    download->debug = 1;
    return 1;
}

// Only the latest text is kept; logCount grows with each call, even when the same text comes
// twice. With debug set the line also goes to the alert channel, prefixed with the content's name.
int Base_LogText(BaseStruct *download, const char *text)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(text);
    String_Copy(download->logText, sizeof(download->logText), text);
    download->logCount++;
    if (download->debug) {
        // Ten bytes hold nine characters and the terminator, which keeps the prefix of a log line
        // short.
        char name[10];
        Content_GetName(download->content, name, sizeof(name));
        Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "%.10s: %s", name, download->logText);
    }
    return 1;
}

// The buffer must have room for 80 bytes, as no size is passed. A number outside the table gives
// an empty text and 0.
int Base_GetStateName(int32_t state, char *text)
{
    OZUL_CHECK_POINTER(text);
    text[0] = 0;
    if (state < 0 || state > BASE_STATE_SEEDING)
        return 0;
    return String_Copy(text, 80, BaseStateNames[state]);
}

int Base_GetCurrentStateName(BaseStruct *download, char *text)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    return Base_GetStateName(download->state, text);
}

// A stopping download can only become paused or failed, and a paused one can only resume or fail.
// Any other request in those two states returns 0 and changes nothing, so a late move to
// Downloading cannot undo a stop. Asking for the current state returns 1 without a log line or a
// callback.
int Base_SetState(BaseStruct *download, int32_t state)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    int32_t old = download->state;
    if (state == old)
        return 1;
    if (state != BASE_STATE_FAILURE) {
        if (old == BASE_STATE_STOPPING && state != BASE_STATE_PAUSED)
            return 0;
        if (old == BASE_STATE_PAUSED && state != BASE_STATE_RESUMING)
            return 0;
    }
    // Stored before the callback runs, so a callback that asks for the state sees the new one.
    download->state = state;
    char from[80], to[80];
    Base_GetStateName(old, from);
    Base_GetStateName(state, to);
    Base_Log(download, "Base state changed from (%s to %s)", from, to);
    if (download->stateCallback)
        download->stateCallback(download, download->stateUser, old, state);
    return 1;
}

int Base_GetState(BaseStruct *download, int32_t *state)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(state);
    *state = download->state;
    return 1;
}

int Base_SetStateCallback(BaseStruct *download, void *user, BaseStateCallback callback)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    download->stateUser = user;
    download->stateCallback = callback;
    return 1;
}

// Only a change of the flag has an effect; repeating the same value leaves the state alone. The
// mutex is held across Base_SetState, so on this path the state callback runs with the download's
// mutex locked.
int Base_SetActive(BaseStruct *download, int32_t active)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    active = active ? 1 : 0;
    Mutex_Lock(download->mutex, OZUL_HERE);
    if (active != download->active) {
        download->active = active;
        if (!active)
            Base_SetState(download, BASE_STATE_STOPPING);
        else
            Base_SetState(download, download->state == BASE_STATE_PAUSED ? BASE_STATE_RESUMING : BASE_STATE_STARTING);
    }
    Mutex_Unlock(download->mutex, OZUL_HERE);
    return 1;
}

int Base_GetContent(BaseStruct *download, ContentStruct **content)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(content);
    *content = download->content;
    return 1;
}

int Base_GetPiecePicker(BaseStruct *download, PieceStruct **picker)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(picker);
    *picker = download->picker;
    return 1;
}

int Base_GetRandom(BaseStruct *download, RandomStruct **random)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(random);
    *random = download->random;
    return 1;
}

int Base_GetPieceStartIndex(BaseStruct *download, int32_t *index)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(index);
    *index = download->pieceStartIndex;
    return 1;
}

int Base_SetAllowEndGame(BaseStruct *download, int32_t flag)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    download->allowEndGame = flag ? 1 : 0;
    return 1;
}

int Base_GetAllowEndGame(BaseStruct *download, int32_t *flag)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(flag);
    *flag = download->allowEndGame;
    return 1;
}

int Base_GetChunkSelection(BaseStruct *download, int32_t *mode)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(mode);
    *mode = download->chunkSelection;
    return 1;
}

// The source pointer is both the argument handed to proc and the key for removal. Returns 0 when
// the table is full, and the source is then not counted.
int Base_AddAvailabilitySource(BaseStruct *download, BaseAvailabilityProc proc, void *source)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(proc);
    if (download->availabilityCount >= BASE_MAX_AVAILABILITY_SOURCES)
        return 0;
    download->availability[download->availabilityCount++] = BaseAvailabilitySource{proc, source};
    return 1;
}

int Base_RemoveAvailabilitySource(BaseStruct *download, void *source)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    for (int32_t i = 0; i < download->availabilityCount; i++) {
        if (download->availability[i].source != source)
            continue;
        // The later entries move down by one, so the table stays dense and in order of
        // registration. Only the first entry with this source is removed.
        for (int32_t j = i + 1; j < download->availabilityCount; j++)
            download->availability[j - 1] = download->availability[j];
        download->availabilityCount--;
        return 1;
    }
    return 0;
}

// A count of zero or less succeeds before counts is looked at, so the pointer may be null in that
// case.
int Base_GetAvailability(BaseStruct *download, uint8_t *counts, int32_t count)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    if (count <= 0)
        return 1;
    OZUL_CHECK_POINTER(counts);
    // The peers' counts first (none when a peer's field does not fit), then every
    // registered source adds its own.
    if (!BitBase_Scarcity(download->bitBase, counts, count))
        for (int32_t i = 0; i < count; i++)
            counts[i] = 0;
    // Every source adds to the same array in place, on top of what the peers or the earlier
    // sources left there.
    for (int32_t s = 0; s < download->availabilityCount; s++)
        download->availability[s].proc(download->availability[s].source, counts, count);
    // A piece counted 253 times is reported as 250; lower counts pass unchanged.
    for (int32_t i = 0; i < count; i++)
        if (counts[i] > BASE_AVAILABILITY_CAP)
            counts[i] = BASE_AVAILABILITY_CAP;
    return 1;
}

// Can be done once per download, and a second manager is fatal. Until it has been called there is
// no resume data, no DHT search and no network information for the tracker, and the code that
// needs them tests for a null manager.
int Base_SetManager(BaseStruct *download, ManagerStruct *manager)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_OBJECT(manager, ManagerTag);
    if (download->manager)
        OZUL_FATAL("Manager handle already set\n");
    download->manager = manager;
    // The files' I/O goes through the engine's storage pool, handed down here.
    FileListStruct *files = nullptr;
    StorageStruct *storage = nullptr;
    Content_GetFileList(download->content, &files);
    Manager_GetStorage(manager, &storage);
    FileList_SetStorage(files, storage);
    // From here on the cache is known to the shared cache manager, and Base_Cleanup has to take it
    // out again before destroying it.
    return CacheManager_AddCache(manager->cacheManager, download->cache);
}

int Base_SetParent(BaseStruct *download, ManagerStruct *manager)
{
    return Base_SetManager(download, manager);
}

int Base_GetManager(BaseStruct *download, ManagerStruct **manager)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(manager);
    *manager = download->manager;
    return 1;
}

int Base_GetCache(BaseStruct *download, CacheStruct **cache)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(cache);
    *cache = download->cache;
    return 1;
}

int Base_SetEventCallback(BaseStruct *download, void *user, BaseEventCallback callback)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    download->eventUser = user;
    download->eventCallback = callback;
    return 1;
}

int Base_SetFileCallback(BaseStruct *download, void *user, BaseFileCallback callback)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    download->fileUser = user;
    download->fileCallback = callback;
    return 1;
}

int Base_Notify(BaseStruct *download, int32_t code)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    if (download->eventCallback)
        download->eventCallback(download, download->eventUser, code);
    return 1;
}

int Base_CallFileCallback(BaseStruct *download, const char *text)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(text);
    if (download->fileCallback)
        download->fileCallback(download, download->fileUser, text);
    return 1;
}

// The first failure text is kept, as later failures are often only consequences of it. Each one is
// still printed as an error. The change to the failure state is accepted from every state.
int Base_SetFailure(BaseStruct *download, const char *text)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(text);
    if (download->failureText[0] == 0)
        String_Copy(download->failureText, sizeof(download->failureText), text);
    Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "%s", text);
    return Base_SetState(download, BASE_STATE_FAILURE);
}

int Base_GetFailure(BaseStruct *download, char *text)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(text);
    String_Copy(text, BASE_TEXT_SIZE, download->failureText);
    return 1;
}

// Three things are asked in turn until one says yes: the tracker, the state, the web sources. A
// paused download therefore still counts as active while its tracker or a web source is busy,
// whereas Idle, Failure and Paused alone do not.
int Base_IsActive(BaseStruct *download, int32_t *active)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(active);
    Mutex_Lock(download->mutex, OZUL_HERE);
    Tracker_IsBusy(download->tracker, active);
    if (!*active)
        *active = download->state > BASE_STATE_PAUSED ? 1 : 0;
    if (!*active)
        WebBase_IsAnyMemberBusy(download->webBase, active);
    Mutex_Unlock(download->mutex, OZUL_HERE);
    return 1;
}

// With an empty file list the call succeeds and reports "not complete", so a download whose files
// are not known yet is not taken for a finished one.
int Base_IsComplete(BaseStruct *download, int32_t *complete)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(complete);
    *complete = 0;
    FileListStruct *list = nullptr;
    Content_GetFileList(download->content, &list);
    int32_t files = 0;
    FileList_GetCount(list, &files);
    return files > 0 ? FileList_IsComplete(list, complete) : 1;
}

// The figure changes its meaning with the state: the share allocated while creating, the share
// verified while checking, and the share of pieces present in all other states. It can therefore
// fall back when one phase ends and the next begins.
int Base_GetProgress(BaseStruct *download, double *percent)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(percent);
    *percent = 0.0;
    BitFieldStruct *field = nullptr;
    if (download->state == BASE_STATE_CREATING)
        Content_GetAllocatedBitField(download->content, &field);
    else if (download->state == BASE_STATE_CHECKING)
        Content_GetCheckedBitField(download->content, &field);
    else
        Content_GetBitField(download->content, &field);
    if (field)
        BitField_GetPercent(field, percent);
    return 1;
}

// Null when there is no manager; both callers take that as resume data being switched off.
static KickStartStruct *Base_KickStart(BaseStruct *download)
{
    KickStartStruct *kick = nullptr;
    if (download->manager)
        Manager_GetKickStart(download->manager, &kick);
    return kick;
}

// Resets the times of the session, so durations and the stall test count from this start.
// completionTime is left alone on purpose: Base_ProcessComplete uses it to tell a first completion
// from a restart of a finished download.
static void Base_ProcessStarting(BaseStruct *download, FileListStruct *list, double now)
{
    download->sessionStart = now;
    download->downloadingSince = 0;
    download->completeSince = 0;
    download->stopTime = 0;
    download->bytesOnDiskAtStart = 0;
    char dataPath[CONTENT_TEXT_SIZE], targetPath[CONTENT_TEXT_SIZE];
    Content_GetDataPath(download->content, dataPath);
    Content_GetTargetPath(download->content, targetPath);
    FileList_SetActivePath(list, dataPath);
    // The files stay locked until the download completes or stops, where the lock is taken off
    // again.
    FileList_SetLocked(list, 1);
    int32_t files = 0;
    FileList_GetCount(list, &files);
    FileListMemberStruct *first = nullptr;
    // The target path names a single file, so it is applied only when the list has no more than
    // one.
    if (targetPath[0] && files <= 1 && FileList_GetFirstMember(list, &first))
        FileListMember_SetName(first, targetPath);
    // Measured before the allocation begins. Afterwards the files have grown, and it could no
    // longer be told how much was there at the start, which decides whether checking and resume
    // data are needed.
    FileList_GetBytesOnDisk(list, &download->bytesOnDiskAtStart, nullptr);
    Base_StartDhtSearch(download);
    Base_SetState(download, BASE_STATE_CREATING);
}

// Resume data count only when the store is on, the download may use it, its file
// loads and every byte of the content is on disk; otherwise Checking verifies
// every piece.
static int Base_ResumeApplies(BaseStruct *download)
{
    KickStartStruct *kick = Base_KickStart(download);
    int32_t enabled = 0;
    if (kick == nullptr || !download->allowResume || !KickStart_GetEnabled(kick, &enabled) || !enabled)
        return 0;
    uint64_t total = 0;
    Content_GetTotalSize(download->content, &total);
    // The sizes must match exactly: with a total of 1000 bytes and 999 on disk the resume data are
    // not used and the pieces are verified.
    if (total != download->bytesOnDiskAtStart)
        return 0;
    return KickStart_LoadBase(kick, download);
}

// Works in steps: as long as the allocated field is not full, each call allocates a further part
// and returns. When it is full, the checked field is set or cleared to decide how much work the
// checking state has.
static void Base_ProcessCreating(BaseStruct *download, FileListStruct *list)
{
    BitFieldStruct *allocated = nullptr, *checked = nullptr, *have = nullptr;
    Content_GetAllocatedBitField(download->content, &allocated);
    Content_GetCheckedBitField(download->content, &checked);
    Content_GetBitField(download->content, &have);
    if (BitField_IsFull(allocated)) {
        // Nothing on disk before the start: there is nothing to verify.
        if (download->bytesOnDiskAtStart == 0) {
            // Checked is not the same as present. Setting all of this field only skips the
            // verification; which pieces the download has is kept in a separate field.
            BitField_SetAll(checked);
        } else if (Base_ResumeApplies(download)) {
            BitField_SetAll(checked);
        } else {
            // Resume data that did not apply must not leave pieces counted as had.
            BitField_ClearAll(have);
            BitField_ClearAll(checked);
        }
        // Checking is entered even when nothing is left to verify, because its last part also
        // computes the missing bytes, saves the resume data and starts the download proper.
        Base_SetState(download, BASE_STATE_CHECKING);
        return;
    }
    int32_t count = 0, added = 0;
    // The number of set bits doubles as the position reached, which requires that allocation goes
    // from front to back without gaps.
    BitField_GetSetCount(allocated, &count);
    if (!FileList_Allocate(list, &added, count))
        Base_SetFailure(download, "Unable to allocate the download's files");
}

// Verifies one block per call, so the tracker and the cache get their turn between blocks. Also
// serves the combined downloading and checking state.
static void Base_ProcessChecking(BaseStruct *download, double now)
{
    BitFieldStruct *checked = nullptr, *have = nullptr;
    Content_GetCheckedBitField(download->content, &checked);
    Content_GetBitField(download->content, &have);
    int32_t hashCheck = 1;
    Content_GetHashCheck(download->content, &hashCheck);
    // Content without piece hashes has nothing to compare against, so it counts as checked at
    // once.
    if (!hashCheck)
        BitField_SetAll(checked);
    if (!BitField_IsFull(checked)) {
        int32_t next = 0, done = 0;
        // The number of checked pieces is the index of the next one: with pieces 0 to 4 done the
        // count is 5, and piece 5 follows. This holds only as long as pieces are checked in order
        // from the first.
        BitField_GetSetCount(checked, &next);
        Content_CheckBlock(download->content, next, &done);
        return;
    }
    Content_SyncFileList(download->content);
    int64_t left = 0;
    Content_GetBytesLeft(download->content, &left);
    // True when something is still missing as checking ends. Base_ProcessComplete tells the
    // tracker of a completion only then, so starting a download that was already whole does not
    // report it again.
    download->completedThisSession = left > 0 ? 1 : 0;
    // With bytes missing, an earlier completion no longer counts, and the next one is logged and
    // announced anew.
    if (left > 0)
        download->completionTime = 0;
    int32_t had = 0, count = 0;
    BitField_GetSetCount(have, &had);
    Content_GetPieceCount(download->content, &count);
    Content_Log(download->content, "Already/Total: %d/%d (%I64d)", had, count, left);
    // Starts the clock for the stall test in Base_Process.
    download->downloadingSince = now;
    // Saved right after checking so that the result of the verification is kept even if the
    // download does not end in an orderly stop.
    Base_SaveAcceleration(download);
    Base_SetState(download, BASE_STATE_DOWNLOADING);
}

// The first part follows the seed mode and notes when the complete state was first handled in this
// session. The part after the completionTime test runs once per completion, so moving between
// Complete and Seeding, or restarting a finished download, does not log or announce it again.
static void Base_ProcessComplete(BaseStruct *download, double now)
{
    int32_t seedMode = 0;
    BitBase_GetSeedMode(download->bitBase, &seedMode);
    if (seedMode)
        Base_SetState(download, BASE_STATE_SEEDING);
    // Base_ProcessStarting zeroes this, so it is set again in each session even when
    // completionTime is kept.
    if (download->completeSince == 0)
        download->completeSince = now;
    if (download->completionTime != 0)
        return;
    download->completionTime = now;
    char text[40];
    Time_FormatDuration(text, sizeof(text), now - download->sessionStart, 0);
    Base_Log(download, "Download completed (session time %s)", text);
    Cache_Print(download->cache);
    if (download->completedThisSession)
        Tracker_QueueEvent(download->tracker, TRACKER_EVENT_COMPLETED);
}

// Deletes when the progress is at or below the limit. With a limit of 50, a download stopped at 40
// percent loses its files and one stopped at 60 percent keeps them; the initial limit of 100
// covers any progress. The flag is cleared afterwards, so a later stop deletes nothing unless it
// is set again.
static void Base_AutoDelete(BaseStruct *download, double percent)
{
    if (!download->autoDelete || percent > download->autoDeletePercent)
        return;
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Deactivated base, deleting content [%2.02f >= %2.02f]",
                download->autoDeletePercent, percent);
    Content_DeleteFiles(download->content);
    download->autoDelete = 0;
}

// The counterpart of the test at the top of Base_ProcessComplete: turning the seed mode on or off
// moves a finished download between the two states at its next step.
static void Base_ProcessSeeding(BaseStruct *download)
{
    int32_t seedMode = 0;
    BitBase_GetSeedMode(download->bitBase, &seedMode);
    if (!seedMode)
        Base_SetState(download, BASE_STATE_COMPLETE);
}

// Does the whole stop in one call. What remains afterwards is the tracker's last announce and web
// sources still busy, which run on while the state is already Paused.
static void Base_ProcessStopping(BaseStruct *download, FileListStruct *list, double now)
{
    download->stopTime = now;
    Base_Report(download);
    Cache_Print(download->cache);
    BitFieldStruct *have = nullptr, *checked = nullptr;
    Content_GetBitField(download->content, &have);
    Content_GetCheckedBitField(download->content, &checked);
    int32_t had = 0;
    double percent = 0.0;
    // The count and the percentage are read before anything is shut down or deleted, since the
    // resume data and the auto-delete decision both depend on them.
    BitField_GetSetCount(have, &had);
    BitField_GetPercent(have, &percent);
    WebBase_SetActive(download->webBase, 0);
    BitBase_SetActive(download->bitBase, 0);
    // The tracker sends its "stopped" while the download pauses.
    Tracker_SetActive(download->tracker, 0);
    FileList_SetLocked(list, 0);
    // An unfinished check would record pieces as missing that simply had not been looked at, so
    // resume data are saved only when every piece was checked and at least one is present.
    if (had > 0 && BitField_IsFull(checked))
        Base_SaveAcceleration(download);
    // Comes after the files are unlocked and after the resume data are saved, which need the files
    // in place.
    Base_AutoDelete(download, percent);
    Base_StopDhtSearch(download);
    Base_SetState(download, BASE_STATE_PAUSED);
}

// One step of the download. The parts are stepped first, then the work for the state is done, and
// last the tests that span several states are made. It has to be called again and again, as each
// state moves on only from here.
int Base_Process(BaseStruct *download)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    FileListStruct *list = nullptr;
    Content_GetFileList(download->content, &list);
    // Ages half-full write blocks and idle read buffers even while nothing is read
    // or written (stalled, or seeding quietly).
    Cache_Process(download->cache);
    Tracker_Process(download->tracker);
    BitBase_Process(download->bitBase);
    WebBase_Process(download->webBase);
    // Read after the parts have run, because they can call back into the download. The switch and
    // the tests below use this value, so a state entered during this step gets its own work at the
    // next one.
    int32_t old = download->state;
    double now = Time_GetSeconds();
    switch (old) {
    case BASE_STATE_RESUMING:
    case BASE_STATE_STARTING:
        Base_ProcessStarting(download, list, now);
        break;
    case BASE_STATE_CREATING:
        Base_ProcessCreating(download, list);
        break;
    case BASE_STATE_CHECKING:
    case BASE_STATE_DOWNLOADING_CHECKING:
        Base_ProcessChecking(download, now);
        break;
    case BASE_STATE_COMPLETE:
        Base_ProcessComplete(download, now);
        break;
    case BASE_STATE_SEEDING:
        Base_ProcessSeeding(download);
        break;
    case BASE_STATE_STOPPING:
        Base_ProcessStopping(download, list, now);
        break;
    default:
        break;
    }
    int32_t complete = 0;
    // True only in the step in which checking ends, which is where the swarms and the tracker are
    // switched on. The return from Stalled to Downloading happens further down, after this test,
    // and so does not activate them a second time.
    if (download->state != old &&
        (download->state == BASE_STATE_DOWNLOADING || download->state == BASE_STATE_DOWNLOADING_CHECKING)) {
        // The allow flags may have been changed before the swarms could run; this is where the
        // remembered values take effect.
        WebBase_SetActive(download->webBase, download->allowWebSwarm);
        BitBase_SetActive(download->bitBase, download->allowBitSwarm);
        Tracker_SetActive(download->tracker, 1);
    }
    if (old == BASE_STATE_DOWNLOADING_CHECKING || old == BASE_STATE_DOWNLOADING || old == BASE_STATE_STALLED) {
        double lastWrite = 0;
        Content_GetLastWriteTime(download->content, &lastWrite);
        // With the initial stallTime of 15 seconds, a download running for 20 seconds is stalled
        // if its last write was 16 seconds ago and downloading if it was 3 seconds ago. In the
        // first 15 seconds it is not judged at all, which gives the sources time to connect.
        // Repeating the current state costs nothing, as Base_SetState ignores it.
        if (download->downloadingSince != 0 && now - download->downloadingSince > download->stallTime)
            Base_SetState(download, now - lastWrite > download->stallTime ? BASE_STATE_STALLED : BASE_STATE_DOWNLOADING);
        // Tested after the stall, so a finished download becomes Complete even if it has just been
        // marked as stalled.
        Base_IsComplete(download, &complete);
        if (complete) {
            FileList_SetLocked(list, 0);
            Base_SetState(download, BASE_STATE_COMPLETE);
        }
    } else if (old == BASE_STATE_COMPLETE || old == BASE_STATE_SEEDING) {
        Base_IsComplete(download, &complete);
        // The comparison with old leaves alone a state that was changed earlier in this step, for
        // example from Seeding to Complete; the missing files are then noticed at the next step.
        if (!complete && download->state == old) {
            // Completed files went missing: allocate and verify again.
            BitFieldStruct *field = nullptr;
            // All three fields have to be emptied: a full allocated or checked field would let the
            // next steps skip their work, and the third would still claim pieces that are gone.
            Content_GetAllocatedBitField(download->content, &field);
            BitField_ClearAll(field);
            Content_GetCheckedBitField(download->content, &field);
            BitField_ClearAll(field);
            Content_GetBitField(download->content, &field);
            BitField_ClearAll(field);
            WebBase_SetActive(download->webBase, 0);
            BitBase_SetActive(download->bitBase, 0);
            // Goes through the normal start, so the bytes on disk are measured again. If bytes are
            // missing after the check, completionTime is zeroed there, and finishing again is
            // announced as a new completion.
            Base_SetState(download, BASE_STATE_STARTING);
        }
    }
    return 1;
}

int Base_GetWebBase(BaseStruct *download, WebBaseStruct **webBase)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(webBase);
    *webBase = download->webBase;
    return 1;
}

int Base_SetHeaderCallback(BaseStruct *download, void *user, BaseHeaderCallback callback)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    download->headerUser = user;
    download->headerCallback = callback;
    return 1;
}

// CGI_SplitPairTrim is given no buffer sizes, so the caller's buffers have to be large enough for
// the longest value it can write.
static_assert(BASE_ITEM_SIZE >= CGI_VALUE_SIZE, "an item's value fills a value buffer");

// An item "CO-name-value" splits after its first three characters at the first
// "-", any other at the first "="; an item with neither is a bare value.
static void Base_SplitItem(const char *item, char *name, char *value)
{
    const char *co = nullptr;
    // "CO-OutboundConnections-40" becomes the name OutboundConnections and the value 40, and
    // "OutboundConnections=40" gives the same pair.
    int split = String_Find(item, "CO-", &co) && String_Length(item) >= 3
                    ? CGI_SplitPairTrim(item + 3, name, value, '-')
                    : CGI_SplitPairTrim(item, name, value, '=');
    // An empty name marks a bare value; the whole item is then passed on as the text.
    if (!split) {
        name[0] = 0;
        String_Copy(value, BASE_ITEM_SIZE, item);
    }
}

int Base_AddAcceptableSource(BaseStruct *download, const char *pattern)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(pattern);
    Mutex_Lock(download->mutex, OZUL_HERE);
    // The list is made with the first pattern, because a null list means that there is no
    // restriction. Adding a single pattern thus excludes every server-named source that does not
    // match it, for content without piece hashes.
    if (!download->acceptableSources)
        StringList_Create(&download->acceptableSources);
    StringList_Add(download->acceptableSources, pattern, String_Length(pattern) + 1);
    Mutex_Unlock(download->mutex, OZUL_HERE);
    return 1;
}

// Without piece hashes nothing checks a server-named source's bytes: it must match one
// of the acceptable patterns, when there are any.
static int Base_NamedSourceAccepted(BaseStruct *download, const char *url)
{
    if (download->content->hashCheck)
        return 1;
    Mutex_Lock(download->mutex, OZUL_HERE);
    // Without a list the answer is yes from the start and the loop is not entered; otherwise the
    // first matching pattern ends it.
    int accepted = download->acceptableSources == nullptr;
    StringListMemberStruct *member = nullptr;
    if (!accepted)
        StringList_GetFirst(download->acceptableSources, &member);
    for (; member && !accepted; StringList_GetNext(download->acceptableSources, &member)) {
        const char *pattern = nullptr;
        StringList_GetMemberText(member, &pattern);
        accepted = URL_MatchesSourcePattern(pattern, url);
    }
    Mutex_Unlock(download->mutex, OZUL_HERE);
    return accepted;
}

// A new reliable source named by a server: only plain HTTP, only an acceptable one
// for content without piece hashes, and only so many.
static void Base_AddReliableSource(BaseStruct *download, const char *url)
{
    URLListStruct *list = nullptr;
    Content_GetReliableList(download->content, &list);
    int32_t count = 0;
    URLList_GetCount(list, &count);
    // A source with another scheme or one already in the list is passed over without a log line,
    // as the same header can arrive with many answers. The refusals below are logged.
    if (!String_StartsWithNoCase(url, "http://") || URLList_Contains(list, url))
        return;
    if (!Base_NamedSourceAccepted(download, url)) {
        Base_Log(download, "Reliable source refused, not acceptable [%s]", url);
        return;
    }
    // The count covers the whole list, so sources from the metainfo or the settings use up the
    // same allowance.
    if (count >= BASE_MAX_RELIABLE_SOURCES) {
        Base_Log(download, "Reliable source refused, %d known already", count);
        return;
    }
    // Marked as coming from a server, which keeps it apart from sources added through the
    // settings. The scan that follows lets the web swarm take it up without waiting.
    URLList_AddFrom(list, url, URLLIST_ORIGIN_SERVER);
    WebBase_ScanReliableSources(download->webBase);
}

// Splits a header's value into comma-separated items and handles them one by one. A null value
// gives 0; otherwise the result is 1, whether or not any item was understood.
int Base_ProcessHeaders(BaseStruct *download, const char *header, const char *value)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(header);
    if (value == nullptr)
        return 0;
    char item[CGI_ITEM_SIZE], name[CGI_NAME_SIZE], text[BASE_ITEM_SIZE];
    int32_t consumed = 0;
    // Double quotes group commas; an item of 1024 characters or more ends the list.
    for (const char *cursor = value; CGI_NextListItem(cursor, item, &consumed); cursor += consumed) {
        Base_SplitItem(item, name, text);
        // The callback gets each item before the engine acts on it, including those the engine
        // does not know.
        if (download->headerCallback)
            download->headerCallback(download, download->headerUser, header, name, text);
        // Here the header decides and the item's name is not looked at. For the connection limit
        // below it is the other way round: the item's name decides, under any other header.
        if (String_EqualNoCase(header, "X-ReliableSource")) {
            Base_AddReliableSource(download, text);
        } else if (String_EqualNoCase(name, "OutboundConnections")) {
            // A negative number is taken as 0.
            int32_t peers = String_AtoI(text);
            BitBase_SetMaxPeers(download->bitBase, peers < 0 ? 0 : peers);
        }
    }
    return 1;
}

int Base_GetTracker(BaseStruct *download, TrackerStruct **tracker)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(tracker);
    *tracker = download->tracker;
    return 1;
}

int Base_GetIpList(BaseStruct *download, IPListStruct **list)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(list);
    *list = download->addresses;
    return 1;
}

int Base_GetBitBase(BaseStruct *download, BitBaseStruct **swarm)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(swarm);
    *swarm = download->bitBase;
    return 1;
}

int Base_HandlePeerEvent(BaseStruct *download, int32_t index, BitPeerStruct *from)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    return BitBase_SendToAll(download->bitBase, index, from);
}

// ---- Outward face: settings, figures, named values, reports ------------------------

static int Base_InitValues(BaseStruct *download)
{
    // At 100 any progress is within the limit, so auto-delete applies to every stop until a lower
    // percentage is set.
    download->autoDeletePercent = 100.0;
    return AssociativeList_Create(&download->incomingClasses);
}

static int Base_CleanupValues(BaseStruct *download)
{
    return AssociativeList_Destroy(&download->incomingClasses);
}

// The swarms run from the end of checking until the download stops.
static int Base_SwarmsRunning(BaseStruct *download)
{
    // Both tests are needed: the state alone stays high for a moment after deactivation, and the
    // active flag is already set while files are still being created and checked.
    return download->active && download->state >= BASE_STATE_DOWNLOADING_CHECKING;
}

// Before the swarms run, the flag is only remembered and Base_Process applies it when checking
// ends. Afterwards a change is passed on at once, outside the mutex; setting the same value again
// does nothing.
int Base_SetAllowWebBase(BaseStruct *download, int32_t flag)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    flag = flag ? 1 : 0;
    Mutex_Lock(download->mutex, OZUL_HERE);
    int changed = download->allowWebSwarm != flag;
    download->allowWebSwarm = flag;
    int running = Base_SwarmsRunning(download);
    Mutex_Unlock(download->mutex, OZUL_HERE);
    if (changed && running)
        WebBase_SetActive(download->webBase, flag);
    return 1;
}

int Base_GetAllowWebBase(BaseStruct *download, int32_t *flag)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(flag);
    Mutex_Lock(download->mutex, OZUL_HERE);
    *flag = download->allowWebSwarm;
    Mutex_Unlock(download->mutex, OZUL_HERE);
    return 1;
}

// Follows the same pattern as Base_SetAllowWebBase, for the peer swarm.
int Base_SetAllowBitBase(BaseStruct *download, int32_t flag)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    flag = flag ? 1 : 0;
    Mutex_Lock(download->mutex, OZUL_HERE);
    int changed = download->allowBitSwarm != flag;
    download->allowBitSwarm = flag;
    int running = Base_SwarmsRunning(download);
    Mutex_Unlock(download->mutex, OZUL_HERE);
    if (changed && running)
        BitBase_SetActive(download->bitBase, flag);
    return 1;
}

int Base_GetAllowBitBase(BaseStruct *download, int32_t *flag)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(flag);
    Mutex_Lock(download->mutex, OZUL_HERE);
    *flag = download->allowBitSwarm;
    Mutex_Unlock(download->mutex, OZUL_HERE);
    return 1;
}

// Piece order per swarm: in the sequential modes the reliable sources fetch from
// the front and the peers from the back (or, in the strict mode, not at all).
struct BaseChunkOrders {
    int32_t mode;
    int32_t bitOrder;
    int32_t webOrder;
};
// Modes not listed here are handed to both swarms unchanged.
static const BaseChunkOrders BaseSplitOrders[] = {
    {PIECE_ORDER_SEQUENTIAL, PIECE_ORDER_BACKWARD, PIECE_ORDER_SEQUENTIAL},
    {PIECE_ORDER_SCISSOR, PIECE_ORDER_BACKWARD, PIECE_ORDER_SEQUENTIAL_RANGED},
    {PIECE_ORDER_SEQUENTIAL_STRICT, PIECE_ORDER_SKIP_ALL, PIECE_ORDER_SEQUENTIAL_STRICT},
};

int Base_SetChunkSelection(BaseStruct *download, int32_t mode)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    char name[PIECE_NAME_SIZE];
    // Looking up the name doubles as the validity test: a mode without a name is refused before
    // anything is changed.
    if (!Piece_GetOrderName(mode, name)) {
        Base_Log(download, "Base chunk selection refused (%d)", mode);
        return 0;
    }
    // The requested mode is stored, not the orders derived from it, so Base_GetChunkSelection
    // returns what was set.
    download->chunkSelection = mode;
    Base_Log(download, "Base chunk selection set to %s", name);
    // Starts with one order for both swarms and replaces it if the mode is in the table. Scissor,
    // for instance, gives the peers the backward order and the web sources the ranged sequential
    // one, so the two work towards each other.
    BaseChunkOrders orders{mode, mode, mode};
    for (const BaseChunkOrders &split : BaseSplitOrders)
        if (split.mode == mode) {
            orders = split;
            Piece_DisablePriority(download->picker);
        }
    WebBase_SetPieceOrder(download->webBase, orders.webOrder);
    BitBase_SetPieceOrder(download->bitBase, orders.bitOrder);
    return 1;
}

// Direction 0 is outgoing, with a single class, and 1 is incoming, with a list of classes. A name
// that does not fit is refused and not cut, since a shortened name would be a different class.
int Base_SetTrafficClass(BaseStruct *download, int32_t direction, const char *name)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(name);
    if ((direction != 0 && direction != 1) || String_Length(name) >= BASE_CLASS_SIZE) {
        Base_Log(download, "Traffic class refused (%d)", direction);
        return 0;
    }
    if (direction == 0)
        return String_Copy(download->outgoingClass, sizeof(download->outgoingClass), name);
    return AssociativeList_Set(download->incomingClasses, "", name);
}

// The buffer must hold BASE_CLASS_SIZE bytes and is emptied first, so it is valid even when the
// result is 0.
int Base_GetTrafficClass(BaseStruct *download, char *text, int32_t direction, const char *key)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(key);
    text[0] = 0;
    if (direction == 0)
        return String_Copy(text, BASE_CLASS_SIZE, download->outgoingClass);
    if (direction != 1)
        return 0;
    if (AssociativeList_Get(download->incomingClasses, key, text, BASE_CLASS_SIZE))
        return 1;
    int32_t count = 0;
    AssociativeListMemberStruct *only = nullptr;
    AssociativeList_GetCount(download->incomingClasses, &count);
    // A lone incoming class serves any key. With two or more, an unknown key is ambiguous and
    // gives 0.
    if (count != 1 || !AssociativeList_GetFirst(download->incomingClasses, &only))
        return 0;
    const char *value = nullptr;
    AssociativeListMember_GetValue(only, &value);
    return String_Copy(text, BASE_CLASS_SIZE, value);
}

int Base_SetAutoDelete(BaseStruct *download, int32_t flag)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    download->autoDelete = flag ? 1 : 0;
    return 1;
}

// Values above 100 are accepted and act like 100, since progress does not go beyond that.
int Base_SetAutoDeletePercent(BaseStruct *download, double percent)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    // NaN compares false: it is refused with the negative values.
    if (!(percent >= 0.0)) {
        Base_Log(download, "Auto-delete percent refused (%f)", percent);
        return 0;
    }
    download->autoDeletePercent = percent;
    return 1;
}

int Base_GetAutoDelete(BaseStruct *download, int32_t *flag, double *percent)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(flag);
    OZUL_CHECK_POINTER(percent);
    *flag = download->autoDelete;
    *percent = download->autoDeletePercent;
    return 1;
}

int Base_GetAllowKickStart(BaseStruct *download, int32_t *flag)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(flag);
    *flag = download->allowResume;
    return 1;
}

// Gives a point in time, not a duration: the moment the complete state was first handled in this
// session, or 0 if that has not happened.
int Base_GetActiveTime(BaseStruct *download, double *since)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(since);
    *since = download->completeSince;
    return 1;
}

// One swarm's figures, read together for sums and reports.
struct BaseSwarmFigures {
    uint64_t received, sent, confirmed, corrupt, discarded;
    double download[3], upload[3]; // current, average, peak
    uint64_t incoming, outgoing;   // connections now
    uint64_t addedIn, addedOut;    // connections ever made (BitTorrent swarm)
};

// Everything is zeroed first, and addedIn and addedOut stay 0 because the web swarm supplies no
// such counts.
static void Base_WebFigures(BaseStruct *download, BaseSwarmFigures *figures)
{
    *figures = {};
    WebBaseStruct *web = download->webBase;
    WebBase_GetTotals(web, &figures->received, &figures->sent, &figures->confirmed, &figures->corrupt,
                      &figures->discarded);
    WebBase_GetDownloadSpeeds(web, &figures->download[0], &figures->download[1], &figures->download[2]);
    WebBase_GetUploadSpeeds(web, &figures->upload[0], &figures->upload[1], &figures->upload[2]);
    WebBase_CountActive(web, &figures->incoming, &figures->outgoing);
}

static void Base_BitFigures(BaseStruct *download, BaseSwarmFigures *figures)
{
    *figures = {};
    BitBaseStruct *bit = download->bitBase;
    // The peer swarm reports its totals as an array; they are moved into the common fields so that
    // both swarms can be summed and printed by the same code.
    uint64_t totals[BITBASE_TOTAL_COUNT] = {};
    BitBase_GetTotals(bit, totals);
    figures->received = totals[BITBASE_TOTAL_RECEIVED];
    figures->sent = totals[BITBASE_TOTAL_SENT];
    figures->confirmed = totals[BITBASE_TOTAL_GOOD];
    figures->corrupt = totals[BITBASE_TOTAL_CORRUPT];
    figures->discarded = totals[BITBASE_TOTAL_DISCARDED];
    BitBase_GetDownloadSpeeds(bit, &figures->download[0], &figures->download[1], &figures->download[2]);
    BitBase_GetUploadSpeeds(bit, &figures->upload[0], &figures->upload[1], &figures->upload[2]);
    BitBase_CountCurrentConnections(bit, &figures->incoming, &figures->outgoing);
    BitBase_GetConnectionCounts(bit, &figures->addedIn, &figures->addedOut);
}

// Both swarms summed; a peak is the sum of the swarms' peaks.
static void Base_AllFigures(BaseStruct *download, BaseSwarmFigures *sum)
{
    BaseSwarmFigures bit;
    // The web figures go straight into the sum, which also clears it, so this call must come
    // before the additions. Peaks of 300 and 200 add up to 500 even if they were reached at
    // different times, so the summed peak is an upper bound.
    Base_WebFigures(download, sum);
    Base_BitFigures(download, &bit);
    sum->received += bit.received;
    sum->sent += bit.sent;
    sum->confirmed += bit.confirmed;
    sum->corrupt += bit.corrupt;
    sum->discarded += bit.discarded;
    for (int32_t i = 0; i < 3; i++) {
        sum->download[i] += bit.download[i];
        sum->upload[i] += bit.upload[i];
    }
    sum->incoming += bit.incoming;
    sum->outgoing += bit.outgoing;
    sum->addedIn += bit.addedIn;
    sum->addedOut += bit.addedOut;
}

int Base_GetConnectionCounts(BaseStruct *download, uint64_t *incoming, uint64_t *outgoing)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(incoming);
    OZUL_CHECK_POINTER(outgoing);
    BaseSwarmFigures figures;
    Base_AllFigures(download, &figures);
    *incoming = figures.incoming;
    *outgoing = figures.outgoing;
    return 1;
}

int Base_GetTransferTotals(BaseStruct *download, uint64_t *received, uint64_t *sent, uint64_t *confirmed,
                           uint64_t *corrupt, uint64_t *discarded)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    // All five pointers are required and checked before the figures are gathered.
    for (uint64_t *out : {received, sent, confirmed, corrupt, discarded})
        OZUL_CHECK_POINTER(out);
    BaseSwarmFigures figures;
    Base_AllFigures(download, &figures);
    *received = figures.received;
    *sent = figures.sent;
    *confirmed = figures.confirmed;
    *corrupt = figures.corrupt;
    *discarded = figures.discarded;
    return 1;
}

static int Base_CopySpeeds(const double *speeds, double *current, double *average, double *peak)
{
    OZUL_CHECK_POINTER(current);
    OZUL_CHECK_POINTER(average);
    OZUL_CHECK_POINTER(peak);
    *current = speeds[0];
    *average = speeds[1];
    *peak = speeds[2];
    return 1;
}

int Base_GetDownloadSpeeds(BaseStruct *download, double *current, double *average, double *peak)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    BaseSwarmFigures figures;
    Base_AllFigures(download, &figures);
    return Base_CopySpeeds(figures.download, current, average, peak);
}

int Base_GetUploadSpeeds(BaseStruct *download, double *current, double *average, double *peak)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    BaseSwarmFigures figures;
    Base_AllFigures(download, &figures);
    return Base_CopySpeeds(figures.upload, current, average, peak);
}

enum : int64_t { BASE_ETA_MIN_PRESENT = 1048576 };

// Returns 0 when there is nothing to estimate: nothing left, no session, or no average speed.
// Returns 1 with -1 while too little is present for a useful estimate, and 1 with the remaining
// seconds otherwise. A caller must therefore look at the value as well as the result.
int Base_GetEta(BaseStruct *download, double *seconds)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(seconds);
    *seconds = -1.0;
    int64_t left = 0;
    Content_GetBytesLeft(download->content, &left);
    if (left <= 0)
        return 0;
    // A download that never started has no session to measure.
    if (download->sessionStart == 0 || Time_GetSeconds() - download->sessionStart <= 0)
        return 0;
    uint64_t total = 0;
    Content_GetTotalSize(download->content, &total);
    // At least 1048576 bytes must be present. Of 10000000 bytes with 9500000 left, only 500000 are
    // there and the answer stays -1. With 8000000 left the test passes, and an average of 200000
    // bytes per second gives 40 seconds.
    if (total < static_cast<uint64_t>(left) + BASE_ETA_MIN_PRESENT)
        return 1;
    BaseSwarmFigures figures;
    Base_AllFigures(download, &figures);
    // Also keeps the division below from dividing by zero.
    if (figures.download[1] <= 0.0)
        return 0;
    *seconds = static_cast<double>(left) / figures.download[1];
    return 1;
}

// The traversal's status bits are merged into the same word by Base_GetStatusFlags, so new flags
// must not reuse positions taken there.
enum : uint32_t { BASE_FLAG_BIT_SWARM = 0x1, BASE_FLAG_WEB_SWARM = 0x2, BASE_FLAG_PROXY = 0x1000 };

static int Base_AnySourceProxied(BaseStruct *download)
{
    // Other threads ask too: each member is held while it is read.
    int proxied = 0;
    WebBaseMemberStruct *member = nullptr;
    for (int more = WebBase_GetFirstMember(download->webBase, &member); more;
         more = WebBase_GetNextMember(download->webBase, member, &member)) {
        WebPeerStruct *peer = nullptr;
        char proxy[1024];
        WebBaseMember_GetPeer(member, &peer);
        // After the first proxy the loop goes on without asking further, because each member is
        // held during the walk and leaving it early would keep the last one held.
        if (!proxied && WebGet_GetProxy(peer->web, proxy) && proxy[0])
            proxied = 1;
    }
    return proxied;
}

// The two swarm flags tell what is allowed, not what is running at the moment.
int Base_GetStatusFlags(BaseStruct *download, uint32_t *flags)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(flags);
    *flags = (download->allowBitSwarm ? BASE_FLAG_BIT_SWARM : 0u) |
             (download->allowWebSwarm ? BASE_FLAG_WEB_SWARM : 0u);
    TraverseStruct *traverse = nullptr;
    if (download->manager)
        Manager_GetTraversal(download->manager, &traverse);
    if (traverse) {
        uint32_t bits = 0;
        Traverse_GetStatusBits(traverse, &bits);
        *flags |= bits;
    }
    if (Base_AnySourceProxied(download))
        *flags |= BASE_FLAG_PROXY;
    return 1;
}

// The value of a top-level key of the metainfo: its dictionary is key, value, key,
// value, ... so only every other member is a key (a value that happens to read like
// the key is never taken for it). Strings only; empty for anything else.
static void Base_MetaValue(BaseStruct *download, const char *key, char *text, int32_t size)
{
    MetaFileStruct *meta = nullptr;
    MetaFileMemberStruct *root = nullptr, *member = nullptr, *value = nullptr;
    Content_GetMetaFile(download->content, &meta);
    // Returning early leaves text as it was; Base_GetValue has emptied it beforehand, which is
    // what makes a missing key read as an empty value.
    if (meta == nullptr || !MetaFile_GetRoot(meta, &root) || !MetaFile_GetChild(root, &member))
        return;
    // Each round starts at a key and continues from its value, so the walk moves two members at a
    // time. A key without a value ends it.
    for (; member; MetaFile_GetNext(value, &member)) {
        if (!MetaFile_GetNext(member, &value) || value == nullptr)
            return;
        const char *name = nullptr;
        int32_t length = 0, type = 0;
        MetaFile_GetValue(member, &name, &length);
        if (name == nullptr || !String_EqualNoCase(name, key))
            continue;
        MetaFile_GetType(value, &type);
        const char *bytes = nullptr;
        if (type != METAFILE_TYPE_STRING || !MetaFile_GetValue(value, &bytes, &length) || bytes == nullptr)
            return;
        int32_t limit = size < BASE_VALUE_SIZE ? size : BASE_VALUE_SIZE;
        // The copy is bounded by the string's own length plus the terminator as well as by the
        // buffer: a string of 5 bytes is copied with a size of 6, or less if the buffer is
        // smaller.
        String_Copy(text, length + 1 < limit ? length + 1 : limit, bytes);
        return;
    }
}

static const char BaseMetaPrefix[] = "MetaFile.";

// The result tells whether the name is known, not whether there is a value: a missing metainfo
// key, or UniqueModifier without a manager, gives an empty text and 1. Names are compared without
// regard to case.
int Base_GetValue(BaseStruct *download, const char *name, char *text, int32_t size)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(text);
    if (size <= 0)
        return 0;
    text[0] = 0;
    ContentStruct *content = download->content;
    // The path getters take no size, so they write into a buffer of the full length first, and the
    // result is then cut to the caller's size.
    char path[CONTENT_TEXT_SIZE];
    if (String_EqualNoCase(name, "OutputPath") || String_EqualNoCase(name, "OutputFilename")) {
        if (String_EqualNoCase(name, "OutputPath"))
            Content_GetDataPath(content, path);
        else
            Content_GetTargetPath(content, path);
        return String_Copy(text, size, path);
    }
    if (String_EqualNoCase(name, "SourceFilename"))
        return Content_GetName(content, text, size);
    if (String_EqualNoCase(name, "PieceLength")) {
        int32_t length = 0;
        Content_GetPieceLength(content, &length);
        // Formatted as a size for people to read, unlike PieceTotal below, which is a plain
        // number.
        String_FormatBytes(text, size, static_cast<uint64_t>(length), 1024, STRING_BYTES_SIZE);
        return 1;
    }
    if (String_EqualNoCase(name, "PieceTotal")) {
        int32_t count = 0;
        Content_GetPieceCount(content, &count);
        String_Format(text, size, "%d", count);
        return 1;
    }
    if (String_EqualNoCase(name, "ConnectionsIn") || String_EqualNoCase(name, "ConnectionsOut")) {
        uint64_t in = 0, out = 0;
        Base_GetConnectionCounts(download, &in, &out);
        String_Format(text, size, "%I64d", static_cast<int64_t>(String_EqualNoCase(name, "ConnectionsIn") ? in : out));
        return 1;
    }
    if (String_EqualNoCase(name, "UniqueModifier")) {
        if (download->manager)
            Manager_GetInstanceText(download->manager, text, size);
        return 1;
    }
    if (String_StartsWithNoCase(name, BaseMetaPrefix)) {
        // sizeof counts the terminator, hence the minus one: the prefix has 9 characters, and
        // "MetaFile.comment" looks up the key "comment".
        Base_MetaValue(download, name + sizeof(BaseMetaPrefix) - 1, text, size);
        return 1;
    }
    return 0;
}

// Adapts Base_GetValue to the callback form String_Expand calls, with the download passed as the
// context.
static int Base_ValueProvider(void *context, const char *name, char *value, int32_t size)
{
    return Base_GetValue(static_cast<BaseStruct *>(context), name, value, size);
}

// The text is replaced in place, so size has to be that of the whole buffer and not of the current
// text, as values can be longer than their names.
int Base_ExpandVariables(BaseStruct *download, char *text, int32_t size)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(text);
    return String_Expand(text, size, download, Base_ValueProvider);
}

static void Base_ReportSwarm(BaseStruct *download, const char *label, const BaseSwarmFigures &f, double share)
{
    Base_Log(download,
             "%s Transfer    : %I64dk sent / %I64dk read / %I64dk confirmed / %I64dk corrupt / %I64dk discarded (%.1f%%)",
             label, static_cast<int64_t>(f.sent >> 10), static_cast<int64_t>(f.received >> 10),
             static_cast<int64_t>(f.confirmed >> 10), static_cast<int64_t>(f.corrupt >> 10),
             static_cast<int64_t>(f.discarded >> 10), share);
    Base_Log(download, "%s Performance : Overall (In: %.1fk  Out: %.1fk)  Max (In: %.1fk  Out: %.1fk)", label,
             f.download[1] / 1024.0, f.upload[1] / 1024.0, f.download[2] / 1024.0, f.upload[2] / 1024.0);
}

int Base_Report(BaseStruct *download)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    char duration[40];
    Time_FormatDuration(duration, sizeof(duration), Time_GetSeconds() - download->sessionStart, 0);
    Base_Log(download, "Operational         : %s", duration);
    int32_t failed = 0;
    Content_GetFailedPieceCount(download->content, &failed);
    Base_Log(download, "Hash Failures       : %d", failed);
    BaseSwarmFigures web, bit;
    Base_WebFigures(download, &web);
    Base_BitFigures(download, &bit);
    // With 300 bytes from the web sources and 100 from peers the shares are 75 and 25 percent. If
    // the web sources delivered nothing the share is set to 0 without dividing, which also covers
    // the case where nothing was received at all.
    double share = web.received ? 100.0 * static_cast<double>(web.received) /
                                      static_cast<double>(web.received + bit.received)
                                : 0.0;
    // A swarm that moved no data in either direction is left out of the report.
    if (web.received || web.sent)
        Base_ReportSwarm(download, "WebPeer", web, share);
    if (bit.received || bit.sent) {
        Base_ReportSwarm(download, "BitPeer", bit, 100.0 - share);
        Base_Log(download, "BitPeer Connections : %I64d incoming / %I64d outgoing", static_cast<int64_t>(bit.addedIn),
                 static_cast<int64_t>(bit.addedOut));
    }
    return 1;
}

int Base_PrintStatus(BaseStruct *download)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    BitBase_PrintStatus(download->bitBase);
    WebBase_PrintStatus(download->webBase);
    return 1;
}

// Having no manager, resume data switched off or write errors in the files all return 1, since
// leaving the save out is then intended; only the save itself can report something else.
int Base_SaveAcceleration(BaseStruct *download)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    KickStartStruct *kick = Base_KickStart(download);
    int32_t enabled = 0;
    if (kick == nullptr || !download->allowResume || !KickStart_GetEnabled(kick, &enabled) || !enabled)
        return 1;
    FileListStruct *list = nullptr;
    int32_t errors = 0;
    Content_GetFileList(download->content, &list);
    FileList_GetErrorCount(list, &errors);
    // Resume data over files that missed writes would vouch for bytes not on disk.
    if (errors > 0) {
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Acceleration skipped due to write failures (%d)", errors);
        return 1;
    }
    return KickStart_SaveBase(kick, download);
}

// Builds a text that stays the same for the same machine, data path and time of the first file. It
// consists of a shortened MD5 over the hardware address and the file time, a CRC-32 of the data
// path, and the file time itself. The buffer must hold BASE_KEY_SIZE bytes.
int Base_MakeTrackerKey(BaseStruct *download, char *text)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(text);
    double stamp = 0.0;
    FileListStruct *list = nullptr;
    FileListMemberStruct *first = nullptr;
    Content_GetFileList(download->content, &list);
    if (FileList_GetFirstMember(list, &first))
        FileListMember_GetTime(first, &stamp);
    // Six bytes of hardware address followed by eight bytes of time. Without a manager the first
    // six remain zero.
    uint8_t bytes[14] = {};
    if (download->manager)
        Manager_GetMacAddress(download->manager, bytes);
    // A remainder of 6 to 9 turns the six bytes 1 2 3 4 5 6 into 6 5 4 3 2 1, and 0 to 5 leaves
    // them. The choice depends only on the address, so it comes out the same on each call.
    if (Crc32_Buffer(bytes, 6) % 10 > 5)
        std::reverse(bytes, bytes + 6);
    // The time as stored: an IEEE-754 double, least significant byte first.
    uint64_t bits = std::bit_cast<uint64_t>(stamp);
    // Shifting the bits out gives the same byte order on any processor. For a time of 1.0, whose
    // bits are 3FF0000000000000 in hexadecimal, bytes 12 and 13 become F0 and 3F and the others
    // stay 0.
    for (int32_t i = 0; i < 8; i++)
        bytes[6 + i] = static_cast<uint8_t>(bits >> (8 * i));
    MD5Struct *md5 = nullptr;
    char hex[64];
    MD5_Create(&md5);
    MD5_Update(md5, bytes, sizeof(bytes));
    MD5_Final(md5);
    MD5_GetHex(md5, 0, hex, sizeof(hex));
    MD5_Destroy(&md5);
    // Cuts the 32 digits of the digest to the first 27.
    hex[27] = 0;
    String_ToUpper(hex);
    char path[CONTENT_TEXT_SIZE];
    Content_GetDataPath(download->content, path);
    uint32_t crc = Crc32_Buffer(path, String_Length(path));
    // %04X sets a minimum width, not a maximum, so the CRC takes up to eight digits. The time is
    // printed without decimals, while the digest covers all of its bits.
    String_Format(text, BASE_KEY_SIZE, "%s-%04X-%.0f", hex, crc, stamp);
    return 1;
}

// What the download tells its trackers: the key, its totals and connections.
static int Base_TrackerFacts(void *user, TrackerAnnounceFacts *facts)
{
    auto *download = static_cast<BaseStruct *>(user);
    Base_MakeTrackerKey(download, facts->key);
    // Without a manager these fields keep whatever the tracker put there before the call.
    if (ManagerStruct *manager = download->manager) {
        uint32_t port = 0;
        Manager_GetPeerId(manager, facts->peerId);
        // Only the port is wanted from this call. It is reported beside the configured port, as
        // the two can differ.
        Manager_GetLocalAddress(manager, &port);
        facts->listenerPort = static_cast<int32_t>(port);
        Manager_GetListenPort(manager, &facts->configuredPort);
        Manager_GetListenIP(manager, facts->listenAddress);
        Manager_GetExternalIP(manager, facts->externalAddress);
        Manager_GetAgent(manager, facts->agent, sizeof(facts->agent));
        Manager_GetProxy(manager, facts->proxy, sizeof(facts->proxy));
    }
    BaseSwarmFigures bit, web;
    Base_BitFigures(download, &bit);
    Base_WebFigures(download, &web);
    // The uploaded and downloaded totals cover the peer swarm alone. Bytes from web sources are
    // reported in fields of their own, so they must not be added here or they would be counted
    // twice.
    facts->uploaded = static_cast<int64_t>(bit.sent);
    facts->downloaded = static_cast<int64_t>(bit.received);
    facts->inConn = static_cast<int64_t>(bit.addedIn);
    facts->outConn = static_cast<int64_t>(bit.addedOut);
    facts->bitConfirm = static_cast<int64_t>(bit.confirmed);
    facts->bitCorrupt = static_cast<int64_t>(bit.corrupt);
    facts->bitDiscard = static_cast<int64_t>(bit.discarded);
    facts->reliableRead = static_cast<int64_t>(web.received);
    facts->reliableConfirm = static_cast<int64_t>(web.confirmed);
    facts->reliableCorrupt = static_cast<int64_t>(web.corrupt);
    facts->reliableDiscard = static_cast<int64_t>(web.discarded);
    BitBase_GetActive(download->bitBase, &facts->bitSwarmActive);
    uint32_t flags = 0;
    Base_GetStatusFlags(download, &flags);
    // Merged with OR so that flags already set by the caller survive.
    facts->statusFlags |= flags;
    return 1;
}

// ---- Settings by name ----------------------------------------------------------------

enum BaseSettingKind { BASE_SETTING_FLAG, BASE_SETTING_INTEGER, BASE_SETTING_TEXT };

// Filled by Base_ParseSetting. The text points at the caller's string and is not copied, so it is
// good only during the call; the number is 0 for text settings.
struct BaseSettingValue {
    int32_t number; // flags: 0 or 1
    const char *text;
};

// A row binds a name to the way its value is parsed and to the function that applies it. That
// function returns 0 to refuse a value that was parsed correctly.
struct BaseSetting {
    const char *name;
    BaseSettingKind kind;
    int (*apply)(BaseStruct *download, const BaseSettingValue &value);
};

enum { BASE_SETTING_TEXT_MAX = 319 };

// A source from the settings goes directly into the list, without the scheme, pattern and count
// tests made for sources named by a server.
static int Base_AddReliableURL(BaseStruct *download, const char *url)
{
    URLListStruct *list = nullptr;
    Content_GetReliableList(download->content, &list);
    return URLList_Add(list, url);
}

// Refused while there is no metainfo, so this option has to be applied after the metainfo is in
// place.
static int Base_SetStrictFromOption(BaseStruct *download, int32_t strict)
{
    MetaFileStruct *meta = nullptr;
    Content_GetMetaFile(download->content, &meta);
    return meta ? MetaFile_SetStrict(meta, strict) : 0;
}

// Levels 0 and 1 are accepted and change nothing, so a lower level does not switch off debugging
// that was turned on earlier.
static int Base_SetDebugLevel(BaseStruct *download, int32_t level)
{
    if (level < 2)
        return 1;
    BitBase_SetDebug(download->bitBase, 1);
    WebBase_SetDebug(download->webBase, 1);
    return Tracker_EnableDebugFiles(download->tracker);
}

static int Base_SetSeedingModeByName(BaseStruct *download, const char *name)
{
    // The position in this table is the mode number passed on, so the order must not change.
    static const char *const names[] = {"Normal", "Super", "Stealth"};
    for (int32_t mode = 0; mode < 3; mode++)
        if (String_EqualNoCase(name, names[mode]))
            return BitBase_SetSeedingMode(download->bitBase, mode);
    return 0;
}

// Several names can lead to one setter, and the negative ones pass the inverted flag: NoReliable
// set to TRUE does the same as AllowWebBase set to FALSE. When both are given, the one applied
// last wins. Flag rows receive exactly 0 or 1, integer rows nothing negative, so the setters see
// only such values from here.
static const BaseSetting BaseSettings[] = {
    {"PieceOrder", BASE_SETTING_TEXT,
     [](BaseStruct *d, const BaseSettingValue &v) -> int {
         int32_t mode = 0;
         // An unknown order name stops here, before the current order is touched.
         return Piece_ParseOrderName(v.text, &mode) && Base_SetChunkSelection(d, mode);
     }},
    {"DebugLevel", BASE_SETTING_INTEGER,
     [](BaseStruct *d, const BaseSettingValue &v) { return Base_SetDebugLevel(d, v.number); }},
    {"AllowWebBase", BASE_SETTING_FLAG,
     [](BaseStruct *d, const BaseSettingValue &v) { return Base_SetAllowWebBase(d, v.number); }},
    {"NoReliable", BASE_SETTING_FLAG,
     [](BaseStruct *d, const BaseSettingValue &v) { return Base_SetAllowWebBase(d, !v.number); }},
    {"AllowBitBase", BASE_SETTING_FLAG,
     [](BaseStruct *d, const BaseSettingValue &v) { return Base_SetAllowBitBase(d, v.number); }},
    {"NoPeer", BASE_SETTING_FLAG,
     [](BaseStruct *d, const BaseSettingValue &v) { return Base_SetAllowBitBase(d, !v.number); }},
    {"AllowEndGame", BASE_SETTING_FLAG,
     [](BaseStruct *d, const BaseSettingValue &v) { return Base_SetAllowEndGame(d, v.number); }},
    {"AutoDelete", BASE_SETTING_FLAG,
     [](BaseStruct *d, const BaseSettingValue &v) { return Base_SetAutoDelete(d, v.number); }},
    {"AutoDeletePercent", BASE_SETTING_INTEGER,
     [](BaseStruct *d, const BaseSettingValue &v) {
         return Base_SetAutoDeletePercent(d, static_cast<double>(v.number));
     }},
    {"NoStrictEnforcement", BASE_SETTING_FLAG,
     [](BaseStruct *d, const BaseSettingValue &v) { return Base_SetStrictFromOption(d, !v.number); }},
    {"TrackerScrape", BASE_SETTING_FLAG,
     [](BaseStruct *d, const BaseSettingValue &v) { return Tracker_SetScrape(d->tracker, v.number); }},
    {"TrackerRetryDelay", BASE_SETTING_INTEGER,
     [](BaseStruct *d, const BaseSettingValue &v) { return Tracker_SetRetryDelay(d->tracker, v.number); }},
    {"TrackerRetryCount", BASE_SETTING_INTEGER,
     [](BaseStruct *d, const BaseSettingValue &v) { return Tracker_SetRetryCount(d->tracker, v.number); }},
    {"AllowSeeding", BASE_SETTING_FLAG,
     [](BaseStruct *d, const BaseSettingValue &v) { return BitBase_SetSeedMode(d->bitBase, v.number); }},
    {"NotPureSource", BASE_SETTING_FLAG,
     [](BaseStruct *d, const BaseSettingValue &v) { return BitBase_SetSeedMode(d->bitBase, !v.number); }},
    {"PeerSeedDelay", BASE_SETTING_INTEGER,
     [](BaseStruct *d, const BaseSettingValue &v) { return BitBase_SetSeedDelay(d->bitBase, v.number); }},
    {"PeerSeedMode", BASE_SETTING_TEXT,
     [](BaseStruct *d, const BaseSettingValue &v) { return Base_SetSeedingModeByName(d, v.text); }},
    {"PeerRetryCount", BASE_SETTING_INTEGER,
     [](BaseStruct *d, const BaseSettingValue &v) { return IPList_SetRetryCount(d->addresses, v.number); }},
    {"PeerRetryDelay", BASE_SETTING_INTEGER,
     [](BaseStruct *d, const BaseSettingValue &v) { return IPList_SetRetryDelay(d->addresses, v.number); }},
    {"PeerKeepAliveInterval", BASE_SETTING_INTEGER,
     [](BaseStruct *d, const BaseSettingValue &v) { return BitBase_SetKeepAliveInterval(d->bitBase, v.number); }},
    {"PeerConnectMax", BASE_SETTING_INTEGER,
     [](BaseStruct *d, const BaseSettingValue &v) { return BitBase_SetMaxPeers(d->bitBase, v.number); }},
    {"MaxPeers", BASE_SETTING_INTEGER,
     [](BaseStruct *d, const BaseSettingValue &v) { return BitBase_SetMaxPeers(d->bitBase, v.number); }},
    {"PeerConnectTimeout", BASE_SETTING_INTEGER,
     [](BaseStruct *d, const BaseSettingValue &v) { return BitBase_SetConnectTimeout(d->bitBase, v.number); }},
    {"PeerConnectDelay", BASE_SETTING_INTEGER,
     [](BaseStruct *d, const BaseSettingValue &v) { return BitBase_SetConnectInterval(d->bitBase, v.number); }},
    {"PeerHaveQueueSize", BASE_SETTING_INTEGER,
     [](BaseStruct *d, const BaseSettingValue &v) { return BitBase_SetHaveQueueSize(d->bitBase, v.number); }},
    {"PeerHaveSuppression", BASE_SETTING_FLAG,
     [](BaseStruct *d, const BaseSettingValue &v) { return BitBase_SetHaveSuppression(d->bitBase, v.number); }},
    {"HaveSuppression", BASE_SETTING_FLAG,
     [](BaseStruct *d, const BaseSettingValue &v) { return BitBase_SetHaveSuppression(d->bitBase, v.number); }},
    {"PeerChokeHandoff", BASE_SETTING_FLAG,
     [](BaseStruct *d, const BaseSettingValue &v) { return BitBase_SetChokeHandoff(d->bitBase, v.number); }},
    {"ReliableURL", BASE_SETTING_TEXT,
     [](BaseStruct *d, const BaseSettingValue &v) { return Base_AddReliableURL(d, v.text); }},
    {"ReliableURLList", BASE_SETTING_TEXT,
     [](BaseStruct *d, const BaseSettingValue &v) { return Base_AddReliableURL(d, v.text); }},
    {"ReliableSource_ConnectionLimit", BASE_SETTING_INTEGER,
     [](BaseStruct *d, const BaseSettingValue &v) { return WebBase_SetConnectionLimit(d->webBase, v.number); }},
    {"ReliableSource_ConnectionLimitMax", BASE_SETTING_INTEGER,
     [](BaseStruct *d, const BaseSettingValue &v) -> int {
         // Zero passes the parser but is refused here, without calling the swarm.
         return v.number > 0 && WebBase_SetConnectionLimitMax(d->webBase, v.number);
     }},
    {"ReliableSource_Stagger", BASE_SETTING_FLAG,
     [](BaseStruct *d, const BaseSettingValue &v) { return WebBase_SetStaggered(d->webBase, v.number); }},
    {"ReliableSource_ReserveMaxPieces", BASE_SETTING_INTEGER,
     [](BaseStruct *d, const BaseSettingValue &v) { return WebBase_SetReserveMaxPieces(d->webBase, v.number); }},
    {"ReliableSource_URLParameters", BASE_SETTING_TEXT,
     [](BaseStruct *d, const BaseSettingValue &v) { return WebBase_SetURLParameters(d->webBase, v.text); }},
};

// "TRUE"/"FALSE" (or 1/0, without case), decimal integers from 0 to 2^31 - 1 (no
// option is a negative count or time), texts of at most 319 characters.
static int Base_ParseSetting(BaseSettingKind kind, const char *text, BaseSettingValue *value)
{
    *value = {0, text};
    // Longer texts are refused and not cut.
    if (kind == BASE_SETTING_TEXT)
        return String_Length(text) <= BASE_SETTING_TEXT_MAX;
    if (kind == BASE_SETTING_FLAG) {
        if (String_EqualNoCase(text, "TRUE") || String_Equal(text, "1"))
            value->number = 1;
        else if (!String_EqualNoCase(text, "FALSE") && !String_Equal(text, "0"))
            return 0;
        return 1;
    }
    int64_t number = 0;
    // An empty text is refused explicitly. "2147483647" is accepted and "2147483648" is not, so
    // the conversion to 32 bits below cannot lose anything.
    if (text[0] == 0 || !String_ToInt64(text, &number) || number < 0 || number > INT32_MAX)
        return 0;
    value->number = static_cast<int32_t>(number);
    return 1;
}

// Finds the row by name, parses the value, then applies it. "nopeer" with "true" is parsed to 1,
// inverted by its row, and ends in Base_SetAllowBitBase with 0. The result is 1 only if all three
// steps succeed, and each way of failing has its own log line.
int Base_ApplySetting(BaseStruct *download, const char *name, const char *value)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(value);
    // The first row with the name decides; after a refusal no further row is tried.
    for (const BaseSetting &setting : BaseSettings) {
        if (!String_EqualNoCase(name, setting.name))
            continue;
        BaseSettingValue parsed;
        if (!Base_ParseSetting(setting.kind, value, &parsed)) {
            Base_Log(download, "Setting %s: value not understood", setting.name);
            return 0;
        }
        if (!setting.apply(download, parsed)) {
            Base_Log(download, "Setting %s: value refused", setting.name);
            return 0;
        }
        return 1;
    }
    Base_Log(download, "Setting unknown: %s", name);
    return 0;
}
