// base.cpp — the download object and its state changes (base.h).
#include "base/base.h"

#include <cstdlib>

#include "base/alert.h"
#include "base/cache.h"
#include "base/content.h"
#include "base/filelist.h"
#include "base/kickstrt.h"
#include "base/manager.h"
#include "base/piece.h"
#include "base/tracker.h"
#include "base/urllist.h"
#include "base/webbase.h"
#include "platform/kernel.h"
#include "runtime/bitfield.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/random.h"
#include "runtime/thread.h"

static const char OzulModulePath[] = ".\\base\\base";

const char BaseTag[] = "BaseStruct:.\\base\\base";

enum { BASE_AVAILABILITY_CAP = 250 };

static const char *const BaseStateNames[] = {
    "Idle",        "Failure",              "Paused",      "Stopping",            "Resuming",
    "Starting",    "Creating",             "Checking",    "Downloading/Checking", "Downloading",
    "Downloading Stalled", "Complete", "Seeding",
};

// "X-TrackerParam" of a tracker's answer: server control items.
static int Base_TrackerHeader(void *user, const char *name, const char *value)
{
    return Base_ProcessHeaders(static_cast<BaseStruct *>(user), name, value);
}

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
    Random_Seed(download->random, static_cast<uint32_t>(static_cast<int64_t>(Time_GetSeconds() * 1000.0)));
    // The cache first: the content's file list takes it when the parent is set.
    Cache_Create(&download->cache);
    Cache_SetContent(download->cache, download);
    Content_Create(&download->content);
    Content_EnableLog(download->content);
    // The content and the picker read the download's state and random generator.
    Content_SetParent(download->content, download);
    Piece_SetParent(download->picker, download);
    WebBase_Create(&download->webBase);
    WebBase_SetParent(download->webBase, download);
    Tracker_Create(&download->tracker);
    Tracker_SetBase(download->tracker, download);
    Tracker_EnableVerbose(download->tracker);
    TrackerHost host{};
    host.user = download;
    host.header = Base_TrackerHeader;
    Tracker_SetHost(download->tracker, &host);
    return 1;
}

constexpr int32_t BASE_CLEANUP_SECONDS = 30;
constexpr int32_t BASE_CLEANUP_SLEEP_MS = 1;

// Stops the download and steps it until it is inactive (the tracker's "stopped"
// sent, the sources shut), sleeping between steps, for at most a bounded time.
static void Base_WindDown(BaseStruct *download)
{
    double deadline = Time_GetSeconds() + static_cast<double>(BASE_CLEANUP_SECONDS);
    int32_t active = 1;
    for (;;) {
        Base_SetActive(download, 0);
        // A download put into a running state without being activated still stops.
        if (download->state > BASE_STATE_STOPPING)
            Base_SetState(download, BASE_STATE_STOPPING);
        Base_Process(download);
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

static int Base_Cleanup(BaseStruct *download)
{
    Base_WindDown(download);
    Tracker_Destroy(&download->tracker);
    // The connections give their requests back to the picker: they go first.
    WebBase_Destroy(&download->webBase);
    Random_Destroy(&download->random);
    Piece_Destroy(&download->picker);
    // The cache's blocks are written out and freed while the file list still exists.
    Cache_FreeAll(download->cache);
    Content_Destroy(&download->content);
    if (download->manager)
        CacheManager_RemoveCache(download->manager->cacheManager, download->cache);
    Cache_Destroy(&download->cache);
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

int Base_LogText(BaseStruct *download, const char *text)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(text);
    String_Copy(download->logText, sizeof(download->logText), text);
    download->logCount++;
    if (download->debug) {
        char name[10];
        Content_GetName(download->content, name, sizeof(name));
        Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "%.10s: %s", name, download->logText);
    }
    return 1;
}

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

int Base_SetChunkSelection(BaseStruct *download, int32_t mode)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    download->chunkSelection = mode;
    return 1;
}

int Base_GetChunkSelection(BaseStruct *download, int32_t *mode)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(mode);
    *mode = download->chunkSelection;
    return 1;
}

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
        for (int32_t j = i + 1; j < download->availabilityCount; j++)
            download->availability[j - 1] = download->availability[j];
        download->availabilityCount--;
        return 1;
    }
    return 0;
}

int Base_GetAvailability(BaseStruct *download, uint8_t *counts, int32_t count)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    if (count <= 0)
        return 1;
    OZUL_CHECK_POINTER(counts);
    for (int32_t i = 0; i < count; i++)
        counts[i] = 0;
    for (int32_t s = 0; s < download->availabilityCount; s++)
        download->availability[s].proc(download->availability[s].source, counts, count);
    for (int32_t i = 0; i < count; i++)
        if (counts[i] > BASE_AVAILABILITY_CAP)
            counts[i] = BASE_AVAILABILITY_CAP;
    return 1;
}

int Base_SetManager(BaseStruct *download, ManagerStruct *manager)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_OBJECT(manager, ManagerTag);
    if (download->manager)
        OZUL_FATAL("Manager handle already set\n");
    download->manager = manager;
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
    download->callbackUser = user;
    download->eventCallback = callback;
    return 1;
}

int Base_SetFileCallback(BaseStruct *download, void *user, BaseFileCallback callback)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    download->callbackUser = user;
    download->fileCallback = callback;
    return 1;
}

int Base_Notify(BaseStruct *download, int32_t code)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    if (download->eventCallback)
        download->eventCallback(download, download->callbackUser, code);
    return 1;
}

int Base_CallFileCallback(BaseStruct *download, const char *text)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(text);
    if (download->fileCallback)
        download->fileCallback(download, download->callbackUser, text);
    return 1;
}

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

static KickStartStruct *Base_KickStart(BaseStruct *download)
{
    KickStartStruct *kick = nullptr;
    if (download->manager)
        Manager_GetKickStart(download->manager, &kick);
    return kick;
}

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
    FileList_SetLocked(list, 1);
    int32_t files = 0;
    FileList_GetCount(list, &files);
    FileListMemberStruct *first = nullptr;
    if (targetPath[0] && files <= 1 && FileList_GetFirstMember(list, &first))
        FileListMember_SetName(first, targetPath);
    FileList_GetBytesOnDisk(list, &download->bytesOnDiskAtStart, nullptr);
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
    if (total != download->bytesOnDiskAtStart)
        return 0;
    return KickStart_LoadBase(kick, download);
}

static void Base_ProcessCreating(BaseStruct *download, FileListStruct *list)
{
    BitFieldStruct *allocated = nullptr, *checked = nullptr, *have = nullptr;
    Content_GetAllocatedBitField(download->content, &allocated);
    Content_GetCheckedBitField(download->content, &checked);
    Content_GetBitField(download->content, &have);
    if (BitField_IsFull(allocated)) {
        // Nothing on disk before the start: there is nothing to verify.
        if (download->bytesOnDiskAtStart == 0) {
            BitField_SetAll(checked);
        } else if (Base_ResumeApplies(download)) {
            BitField_SetAll(checked);
        } else {
            // Resume data that did not apply must not leave pieces counted as had.
            BitField_ClearAll(have);
            BitField_ClearAll(checked);
        }
        Base_SetState(download, BASE_STATE_CHECKING);
        return;
    }
    int32_t count = 0, added = 0;
    BitField_GetSetCount(allocated, &count);
    if (!FileList_Allocate(list, &added, count))
        Base_SetFailure(download, "Unable to allocate the download's files");
}

static void Base_ProcessChecking(BaseStruct *download, double now)
{
    BitFieldStruct *checked = nullptr, *have = nullptr;
    Content_GetCheckedBitField(download->content, &checked);
    Content_GetBitField(download->content, &have);
    int32_t hashCheck = 1;
    Content_GetHashCheck(download->content, &hashCheck);
    if (!hashCheck)
        BitField_SetAll(checked);
    if (!BitField_IsFull(checked)) {
        int32_t next = 0, done = 0;
        BitField_GetSetCount(checked, &next);
        Content_CheckBlock(download->content, next, &done);
        return;
    }
    Content_SyncFileList(download->content);
    int64_t left = 0;
    Content_GetBytesLeft(download->content, &left);
    download->completedThisSession = left > 0 ? 1 : 0;
    if (left > 0)
        download->completionTime = 0;
    int32_t had = 0, count = 0;
    BitField_GetSetCount(have, &had);
    Content_GetPieceCount(download->content, &count);
    Content_Log(download->content, "Already/Total: %d/%d (%I64d)", had, count, left);
    download->downloadingSince = now;
    KickStartStruct *kick = Base_KickStart(download);
    int32_t enabled = 0;
    if (kick && download->allowResume && KickStart_GetEnabled(kick, &enabled) && enabled)
        KickStart_SaveBase(kick, download);
    Base_SetState(download, BASE_STATE_DOWNLOADING);
}

static void Base_ProcessComplete(BaseStruct *download, double now)
{
    if (download->completeSince == 0)
        download->completeSince = now;
    if (download->completionTime != 0)
        return;
    download->completionTime = now;
    char text[40];
    Time_FormatDuration(text, sizeof(text), now - download->sessionStart, 0);
    Base_Log(download, "Download completed (session time %s)", text);
    if (download->completedThisSession)
        Tracker_QueueEvent(download->tracker, TRACKER_EVENT_COMPLETED);
}

static void Base_ProcessStopping(BaseStruct *download, FileListStruct *list, double now)
{
    download->stopTime = now;
    WebBase_SetActive(download->webBase, 0);
    // The tracker sends its "stopped" while the download pauses.
    Tracker_SetActive(download->tracker, 0);
    FileList_SetLocked(list, 0);
    BitFieldStruct *have = nullptr, *checked = nullptr;
    Content_GetBitField(download->content, &have);
    Content_GetCheckedBitField(download->content, &checked);
    int32_t had = 0;
    BitField_GetSetCount(have, &had);
    KickStartStruct *kick = Base_KickStart(download);
    int32_t enabled = 0;
    if (had > 0 && BitField_IsFull(checked) && kick && download->allowResume && KickStart_GetEnabled(kick, &enabled) &&
        enabled)
        KickStart_SaveBase(kick, download);
    Base_SetState(download, BASE_STATE_PAUSED);
}

int Base_Process(BaseStruct *download)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    FileListStruct *list = nullptr;
    Content_GetFileList(download->content, &list);
    Tracker_Process(download->tracker);
    WebBase_Process(download->webBase);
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
    case BASE_STATE_STOPPING:
        Base_ProcessStopping(download, list, now);
        break;
    default:
        break;
    }
    int32_t complete = 0;
    if (download->state != old &&
        (download->state == BASE_STATE_DOWNLOADING || download->state == BASE_STATE_DOWNLOADING_CHECKING)) {
        WebBase_SetActive(download->webBase, download->allowWebSwarm);
        Tracker_SetActive(download->tracker, 1);
    }
    if (old == BASE_STATE_DOWNLOADING_CHECKING || old == BASE_STATE_DOWNLOADING || old == BASE_STATE_STALLED) {
        double lastWrite = 0;
        Content_GetLastWriteTime(download->content, &lastWrite);
        if (download->downloadingSince != 0 && now - download->downloadingSince > download->stallTime)
            Base_SetState(download, now - lastWrite > download->stallTime ? BASE_STATE_STALLED : BASE_STATE_DOWNLOADING);
        Base_IsComplete(download, &complete);
        if (complete) {
            FileList_SetLocked(list, 0);
            Base_SetState(download, BASE_STATE_COMPLETE);
        }
    } else if (old == BASE_STATE_COMPLETE || old == BASE_STATE_SEEDING) {
        Base_IsComplete(download, &complete);
        if (!complete && download->state == old) {
            // Completed files went missing: allocate and verify again.
            BitFieldStruct *field = nullptr;
            Content_GetAllocatedBitField(download->content, &field);
            BitField_ClearAll(field);
            Content_GetCheckedBitField(download->content, &field);
            BitField_ClearAll(field);
            Content_GetBitField(download->content, &field);
            BitField_ClearAll(field);
            WebBase_SetActive(download->webBase, 0);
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

int Base_SetAllowWebBase(BaseStruct *download, int32_t flag)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    Mutex_Lock(download->mutex, OZUL_HERE);
    download->allowWebSwarm = flag ? 1 : 0;
    Mutex_Unlock(download->mutex, OZUL_HERE);
    return 1;
}

int Base_SetHeaderCallback(BaseStruct *download, void *user, BaseHeaderCallback callback)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    download->headerUser = user;
    download->headerCallback = callback;
    return 1;
}

// The next comma-separated item of *cursor into item (BASE_ITEM_SIZE bytes); double
// quotes group commas and are dropped. 0 at the end, or for an item too long.
static int Base_NextItem(const char **cursor, char *item)
{
    const char *p = *cursor;
    if (*p == 0)
        return 0;
    int32_t n = 0, quoted = 0;
    for (; *p && (quoted || *p != ','); p++) {
        if (*p == '"') {
            quoted = !quoted;
            continue;
        }
        if (n >= BASE_ITEM_SIZE - 1)
            return 0;
        item[n++] = *p;
    }
    item[n] = 0;
    *cursor = *p == ',' ? p + 1 : p;
    return 1;
}

static void Base_SplitItem(const char *item, char *name, char *value)
{
    name[0] = value[0] = 0;
    const char *co = nullptr, *split = nullptr;
    const char *rest = item;
    if (String_Find(item, "CO-", &co) && String_Length(item) >= 3) {
        rest = item + 3;
        String_FindChar(rest, &split, '-');
    } else {
        String_FindChar(item, &split, '=');
    }
    if (split == nullptr) {
        String_Copy(value, BASE_ITEM_SIZE, item);
        return;
    }
    int32_t length = static_cast<int32_t>(split - rest);
    String_Copy(name, length + 1 < BASE_ITEM_SIZE ? length + 1 : BASE_ITEM_SIZE, rest);
    const char *v = split + 1;
    while (*v == ' ' || *v == '\t' || *v == '+')
        v++;
    String_Copy(value, BASE_ITEM_SIZE, v);
}

// A new reliable source named by a server: only plain HTTP, and only so many.
static void Base_AddReliableSource(BaseStruct *download, const char *url)
{
    URLListStruct *list = nullptr;
    Content_GetReliableList(download->content, &list);
    int32_t count = 0;
    URLList_GetCount(list, &count);
    if (!String_StartsWithNoCase(url, "http://") || URLList_Contains(list, url))
        return;
    if (count >= BASE_MAX_RELIABLE_SOURCES) {
        Base_Log(download, "Reliable source refused, %d known already", count);
        return;
    }
    URLList_Add(list, url);
    WebBase_ScanReliableSources(download->webBase);
}

int Base_ProcessHeaders(BaseStruct *download, const char *header, const char *value)
{
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(header);
    if (value == nullptr)
        return 0;
    char item[BASE_ITEM_SIZE], name[BASE_ITEM_SIZE], text[BASE_ITEM_SIZE];
    for (const char *cursor = value; Base_NextItem(&cursor, item);) {
        Base_SplitItem(item, name, text);
        if (download->headerCallback)
            download->headerCallback(download, download->headerUser, header, name, text);
        if (String_EqualNoCase(header, "X-ReliableSource")) {
            Base_AddReliableSource(download, text);
        } else if (String_EqualNoCase(name, "OutboundConnections")) {
            int32_t peers = static_cast<int32_t>(strtol(text, nullptr, 10));
            download->maxPeers = peers < 0 ? 0 : peers;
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
