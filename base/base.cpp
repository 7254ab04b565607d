// base.cpp — the download object and its state changes (base.h).
#include "base/base.h"

#include "base/alert.h"
#include "base/cache.h"
#include "base/content.h"
#include "base/manager.h"
#include "base/piece.h"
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

static int Base_Init(BaseStruct *download)
{
    download->chunkSelection = 2;
    download->allowBitSwarm = 1;
    download->allowWebSwarm = 1;
    download->allowResume = 1;
    download->allowEndGame = 1;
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
    return 1;
}

static int Base_Cleanup(BaseStruct *download)
{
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
