// manager.cpp — the engine manager (manager.h).
#include "base/manager.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/alert.h"
#include "base/base.h"
#include "base/bigint.h"
#include "base/bitbase.h"
#include "base/bitpeer.h"
#include "base/cache.h"
#include "base/dht.h"
#include "base/ipfilter.h"
#include "base/iplist.h"
#include "base/kickstrt.h"
#include "base/storage.h"
#include "base/trafshap.h"
#include "base/traverse.h"
#include "base/trnsport.h"
#include "platform/kernel.h"
#include "platform/net.h"
#include "runtime/log.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/pool.h"
#include "runtime/random.h"
#include "runtime/sha1.h"
#include "runtime/thread.h"
#include "runtime/winfw.h"

// Runs the engine's background thread and owns the services, settings, listeners and downloads it
// works on. Manager_SetActive starts or stops that thread, which calls Manager_Process again and
// again; the state field picks the step, from start through processing to stop, stopping, shutdown
// and idle. In a processing pass, accepted connections wait on a pending list until they are
// matched to a member's download, the members are stepped, and the registered transports are
// waited on. The member list is shared between threads under membersMutex, with use counts that
// keep a member alive while someone works on it.
static const char OzulModulePath[] = ".\\base\\manager";

// Objects are stamped with their tag when made. The manager, members, listeners and pending
// records also lose it just before their memory goes back, so a stale pointer does not keep a
// valid tag.
const char ManagerTag[] = "ManagerStruct:.\\base\\manager";
const char ManagerMemberTag[] = "ManagerMemberStruct:.\\base\\manager";
const char ListenTag[] = "ListenStruct:.\\base\\manager";
const char PendingTag[] = "PendingStruct:.\\base\\manager";
const char TrafficPeerTag[] = "TrafficPeerStruct:.\\base\\manager";
const char ListenListTag[] = "ListenStructLinked:.\\base\\manager";
const char PendingListTag[] = "PendingStructLinked:.\\base\\manager";
const char TrafficPeerListTag[] = "TrafficPeerStructLinked:.\\base\\manager";

static const char ManagerProduct[] = "Zorva Core";
static const char ManagerVersion[] = "0.82";
// Exactly three characters: Manager_BuildPeerId copies three bytes of it into the peer id, without
// the terminator, and Manager_VerifyPeerId reads three back.
static const char ManagerBuildTag[] = "Z10";
// Eight characters, the most Manager_BuildPeerId takes from a prefix; a longer one would be cut
// there.
static const char ManagerDefaultPrefix[] = "-ZC0082-";
// The transfer log's columns: one line per finished connection.
static const char ManagerPeerLogFields[] = "InfoHash ClientID Direction IPAddress IncomingBytes OutgoingBytes "
                                           "ConfirmedBytes CorruptBytes DiscardedBytes TimeTaken";

// Indices into selectSets. Manager_Init gives each set its transport type by position, so these
// values and its kinds table must change together.
enum : int32_t {
    MANAGER_SET_TCP_READ = 0,
    MANAGER_SET_TCP_WRITE = 1,
    MANAGER_SET_UTP_READ = 2,
    MANAGER_SET_UTP_WRITE = 3,
};

static void Manager_IdentityInit(ManagerIdentity *identity);
static int Manager_RefreshListenersAt(ManagerStruct *manager, double now);
static void Manager_IdentityCleanup(ManagerIdentity *identity);
static void Manager_FreePending(ManagerStruct *manager);

static ManagerStruct *Manager_Check(ManagerStruct *manager)
{
    OZUL_CHECK_OBJECT(manager, ManagerTag);
    return manager;
}

static ManagerMemberStruct *ManagerMember_Check(ManagerMemberStruct *member)
{
    OZUL_CHECK_OBJECT(member, ManagerMemberTag);
    return member;
}

// The low 32 bits of an object's address: its identity in alert lines.
static uint32_t Manager_Identity32(const void *object)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object));
}

// ---- Life cycle -------------------------------------------------------------------

int Manager_Create(ManagerStruct **handle)
{
    // The memory is cleared first, so a field that Manager_InitValues does not name starts at
    // zero. Such zeros carry meaning: a listen port of 0 asks for a random port, and a last
    // refresh time of 0 makes the first listener refresh due at once.
    OZUL_CHECK_POINTER(handle);
    void *memory = Memory_Alloc(sizeof(ManagerStruct), OZUL_HERE);
    std::memset(memory, 0, sizeof(ManagerStruct));
    auto *manager = new (memory) ManagerStruct{};
    manager->tag = ManagerTag;
    Manager_Init(manager);
    *handle = manager;
    return 1;
}

// When Manager_Cleanup reports a thread that did not end, the object is deliberately left
// allocated, because that thread may still read it. The caller's handle is cleared in both cases,
// so the manager cannot be reached or destroyed again through it.
int Manager_Destroy(ManagerStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    ManagerStruct *manager = Manager_Check(*handle);
    if (Manager_Cleanup(manager)) {
        manager->tag = nullptr;
        manager->~ManagerStruct();
        Memory_Free(manager, sizeof(ManagerStruct), OZUL_HERE);
    }
    *handle = nullptr;
    return 1;
}

// Starting values for the settings whose default is not zero. A handshakeLimit of 0 means no
// limit, as Manager_Accept tests it only when positive; an acceptedFlows of -1 has every bit set.
// The statistics interval and the listener refresh period are in seconds, since both are compared
// with Time_GetSeconds differences.
static void Manager_InitValues(ManagerStruct *manager)
{
    manager->allowLocalIP = 1;
    manager->connectingLimit = 10;
    manager->handshakeCountLimit = 20;
    manager->handshakeLimit = 0;
    manager->acceptBound = 10;
    manager->statisticsInterval = 5;
    manager->randomPortMin = 1024;
    manager->randomPortMax = 65535;
    manager->acceptedFlows = -1;
    manager->outgoingFlows = BITPEER_FLOW_NORMAL | BITPEER_FLOW_MUNGE | BITPEER_FLOW_PE;
    manager->listenKinds = TRANSPORT_NORMAL | TRANSPORT_UTP;
    manager->outgoingTransports = TRANSPORT_NORMAL | TRANSPORT_UTP;
    manager->portMapping = 1;
    manager->fastExtension = 1;
    manager->listenActive = 1;
    manager->listenerRefreshPeriod = 15;
    Linked_Init(&manager->listeners);
    Linked_Init(&manager->trafficPeers);
    Linked_Init(&manager->pending);
}

static void Manager_CreatePool(PoolStruct **pool, int32_t memberSize, int32_t perChunk)
{
    Pool_Create(pool, OZUL_HERE);
    Pool_SetMemberSize(*pool, memberSize);
    Pool_SetChunkCount(*pool, perChunk);
}

// Builds the services in dependency order. The unique id and the identity's random generator must
// exist before Manager_SetPeerIdPrefix, which builds the peer id from both. The thread is not
// started here; that is left to Manager_SetActive.
int Manager_Init(ManagerStruct *manager)
{
    Manager_Check(manager);
    Manager_InitValues(manager);
    Manager_CreatePool(&manager->trafficPool, sizeof(TrafficPeerStruct), 21);
    // The order follows the MANAGER_SET_ indices: TCP read, TCP write, uTP read, uTP write.
    static const int32_t kinds[4] = {TRANSPORT_NORMAL, TRANSPORT_NORMAL, TRANSPORT_UTP, TRANSPORT_UTP};
    for (int32_t i = 0; i < 4; i++) {
        TransportSelect_Create(&manager->selectSets[i]);
        TransportSelect_SetType(manager->selectSets[i], kinds[i]);
    }
    // The adapter address and the unique id derived from it.
    Manager_MakeUniqueId(manager);
    char current[320] = "", program[320] = "";
    Path_GetCurrentDir(current);
    Path_GetModuleDir(program);
    Debug_Log("%s v%s (%s) in use (%s)\n", ManagerProduct, ManagerVersion, "", ManagerBuildTag);
    const uint8_t *mac = manager->identity.macAddress;
    Debug_Log("Cwd [%s] [%.2X:%.2X:%.2X:%.2X:%.2X:%.2X]\n", current, mac[0], mac[1], mac[2], mac[3], mac[4],
              mac[5]);
    Mutex_Create(&manager->stateMutex);
    Manager_IdentityInit(&manager->identity);
    IPFilter_Create(&manager->ipFilter);
    Traverse_Create(&manager->traverse);
    Traverse_SetManager(manager->traverse, manager);
    KickStart_Create(&manager->kickStart);
    // Resume files start switched off, but their folder is set below, under the program's own
    // directory, so that enabling them later finds a folder already in place.
    KickStart_SetEnabled(manager->kickStart, 0);
    char folder[400] = "";
    String_Format(folder, sizeof folder, "%scache\\", program);
    KickStart_SetPath(manager->kickStart, folder);
    Storage_Create(&manager->storage);
    CacheManager_Create(&manager->cacheManager);
    DHT_Create(&manager->dht);
    DHT_SetManager(manager->dht, manager);
    // The datagram log follows the debug log's switch and lies beside it.
    if (Debug_GetFlags() & DEBUG_FLAG_FILE)
        DHT_SetOutputLog(manager->dht, 1, program);
    TrafficShape_Create(&manager->trafficShaper);
    Log_Create(&manager->peerLog);
    // The transfer log exists from the start, so Manager_GetPeerLog can hand it out, but it stays
    // disabled until someone enables it.
    Log_Disable(manager->peerLog);
    Log_SetFields(manager->peerLog, ManagerPeerLogFields);
    char agent[MANAGER_TEXT_SIZE] = "";
    String_Format(agent, sizeof agent, "%s/%s", ManagerProduct, ManagerVersion);
    Manager_SetAgent(manager, agent);
    Manager_SetPeerIdPrefix(manager, ManagerDefaultPrefix);
    Mutex_Create(&manager->sharedBufferMutex);
    SHA1_Create(&manager->sha1);
    Mutex_Create(&manager->membersMutex);
    Event_Create(&manager->stopEvent);
    Event_Set(manager->stopEvent, 0);
    Manager_CreatePool(&manager->pendingPool, sizeof(PendingStruct), 10);
    return 1;
}

// Marks every member closing and frees the ones nobody holds; members still held
// are reported and kept (their holders may still use them).
static void Manager_CloseAllMembers(ManagerStruct *manager)
{
    // Two passes. The first walks with use counts and closes each member, which also deactivates
    // its download. By the second, the walk has given its own counts back, so a nonzero count
    // belongs to an outside holder, such as a caller of Manager_AddMember who has not released
    // yet. The freeing itself is done by Manager_ReapMembers, which Manager_Cleanup calls
    // afterwards.
    ManagerMemberStruct *member = nullptr;
    Manager_FirstMember(manager, &member);
    while (member) {
        ManagerMemberStruct *current = member;
        Manager_CloseMember(current, manager);
        Manager_NextMember(manager, current, &member);
    }
    Mutex_Lock(manager->membersMutex, OZUL_HERE);
    for (ManagerMemberStruct *m = manager->firstMember; m; m = m->next) {
        if (m->useCount != 0)
            Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Manager member instance still in use (%.8X - %d:%d)",
                        Manager_Identity32(m), static_cast<int32_t>(m->closing), m->useCount);
        m->closing = 1;
    }
    Mutex_Unlock(manager->membersMutex, OZUL_HERE);
}

// Tears down in the order that use demands: the thread first, then members, listeners and pending
// peers, then the services they work with. Returns 0, with the remaining objects still allocated,
// when the manager thread or the traversal thread did not end. Manager_Destroy then keeps the
// memory as well.
int Manager_Cleanup(ManagerStruct *manager)
{
    Manager_Check(manager);
    Manager_SetActive(manager, 0);
    if (manager->threadStuck) {
        // The thread did not end: everything here may still be in its hands.
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Manager thread still running, nothing freed");
        return 0;
    }
    Manager_CloseAllMembers(manager);
    Manager_RemoveAllTrafficPeers(manager);
    // Forced, so a closing member goes even if its download is still active. It has to run while
    // storage, cache and the other services exist, because destroying a download may still step
    // it.
    Manager_ReapMembers(manager, 1);
    if (!Manager_SetupListeners(manager, 0)) {
        // The traversal thread did not end: it may still use the manager.
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Traverse thread still running, nothing freed");
        return 0;
    }
    Manager_FreePending(manager);
    // Taking and releasing the mutex once waits out a caller who is still inside Manager_SetActive
    // or Manager_SetListenActive before the mutex is destroyed.
    Mutex_Lock(manager->stateMutex, OZUL_HERE);
    Mutex_Unlock(manager->stateMutex, OZUL_HERE);
    Mutex_Destroy(&manager->stateMutex);
    Pool_Destroy(&manager->pendingPool);
    Event_Destroy(&manager->stopEvent);
    SHA1_Destroy(&manager->sha1);
    if (manager->sharedBufferSize > 0)
        Memory_Free(manager->sharedBuffer, manager->sharedBufferSize, OZUL_HERE);
    manager->sharedBuffer = nullptr;
    manager->sharedBufferSize = 0;
    Mutex_Destroy(&manager->sharedBufferMutex);
    Log_Destroy(&manager->peerLog);
    DHT_Destroy(&manager->dht);
    CacheManager_Destroy(&manager->cacheManager);
    TrafficShape_Destroy(&manager->trafficShaper);
    Storage_Destroy(&manager->storage);
    KickStart_Destroy(&manager->kickStart);
    Traverse_Destroy(&manager->traverse);
    IPFilter_Destroy(&manager->ipFilter);
    Manager_IdentityCleanup(&manager->identity);
    for (TransportSelectStruct *&set : manager->selectSets)
        TransportSelect_Destroy(&set);
    // Manager_RemoveAllTrafficPeers only unlinks the records; their memory goes back to the pool
    // with this reset.
    Pool_Reset(manager->trafficPool);
    Pool_Destroy(&manager->trafficPool);
    // Members still held by someone stay allocated; their memory is theirs now.
    Mutex_Destroy(&manager->membersMutex);
    return 1;
}

// ---- The thread --------------------------------------------------------------------

static void Manager_ThreadMain(void *argument)
{
    // The thread first moves the state to start, then takes one Manager_Process step per turn. A
    // stop request does not break the loop: it sets the stop state once, and the steps that follow
    // wind the downloads down. The thread returns only after the state has reached idle, or
    // failure, with the request still signalled.
    auto *manager = static_cast<ManagerStruct *>(argument);
    Manager_ChangeState(manager, MANAGER_STATE_START);
    bool stopping = false;
    for (;;) {
        int signalled = 0;
        // The atomic flag spares a wait on the event in every pass of normal running. The event
        // has to stay set after the first successful wait, because the test that ends the thread
        // is also reached only through a signalled event.
        if (manager->stopAsked.load(std::memory_order_acquire))
            Event_Wait(manager->stopEvent, 0, &signalled, OZUL_HERE);
        if (signalled) {
            if (!stopping) {
                Manager_ChangeState(manager, MANAGER_STATE_STOP);
                stopping = true;
            } else {
                int32_t running = 1;
                Manager_IsRunning(manager, &running);
                if (!running)
                    return;
            }
        }
        Manager_Process(manager);
        // The processing state paces itself in Manager_WaitTraffic. The other states have no wait
        // of their own and would spin without this sleep.
        if (manager->state != MANAGER_STATE_PROCESS)
            Kernel_Sleep(1);
    }
}

static int Manager_StartThread(ManagerStruct *manager)
{
    if (manager->thread && Thread_IsRunning(manager->thread)) {
        // A thread that did not stop in time still runs: never start a second one.
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Manager thread from an earlier start still running");
        return 0;
    }
    // The old stop request is withdrawn before the new thread exists; otherwise a restarted thread
    // could see it and stop at once.
    Event_Set(manager->stopEvent, 0);
    manager->stopAsked.store(0, std::memory_order_release);
    if (!Thread_Create(&manager->thread, Manager_ThreadMain, manager)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to create manager process thread (%d)", errno);
        Manager_ChangeState(manager, MANAGER_STATE_FAILURE);
        return 0;
    }
    return 1;
}

// Asks the thread to stop and waits at most MANAGER_JOIN_TIMEOUT_MS. On a timeout the thread
// handle is kept and threadStuck is set: Manager_StartThread then refuses to start a second thread
// while that one runs, and Manager_Cleanup frees nothing.
static void Manager_StopThread(ManagerStruct *manager)
{
    if (!manager->thread || !Thread_IsRunning(manager->thread)) {
        manager->thread = nullptr;
        Manager_ChangeState(manager, MANAGER_STATE_STOP);
        return;
    }
    // The event is set before the flag is stored with release order. A thread that loads the flag
    // with acquire order therefore finds the event already signalled.
    Event_Set(manager->stopEvent, 1);
    manager->stopAsked.store(1, std::memory_order_release);
    if (!Thread_Wait(manager->thread, MANAGER_JOIN_TIMEOUT_MS)) {
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Timeout waiting on manager thread shutdown");
        manager->threadStuck = 1;
        return;
    }
    manager->thread = nullptr;
    manager->threadStuck = 0;
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Manager thread shut down successful");
}

// Expects the state mutex to be held. Asking for the state that is already wanted succeeds without
// doing anything. After a failed start threadWanted stays 0, so a later call tries again.
static int Manager_SetActiveInternal(ManagerStruct *manager, int32_t wanted)
{
    if (wanted == manager->threadWanted)
        return 1;
    if (wanted) {
        if (!Manager_StartThread(manager))
            return 0;
    } else {
        Manager_StopThread(manager);
    }
    manager->threadWanted = wanted;
    return 1;
}

// Any nonzero value counts as on. The state mutex is held for the whole stop, so other callers
// wait until the thread has ended or timed out. Code on the manager thread must not switch itself
// off here, since it would be waiting for its own end.
int Manager_SetActive(ManagerStruct *manager, int32_t wanted)
{
    Manager_Check(manager);
    Mutex_Lock(manager->stateMutex, OZUL_HERE);
    int result = Manager_SetActiveInternal(manager, wanted ? 1 : 0);
    Mutex_Unlock(manager->stateMutex, OZUL_HERE);
    return result ? 1 : 0;
}

// Judges by the state, not by the thread handle. The stop, stopping and shutdown states still
// count as running, which is what keeps Manager_ThreadMain going until the wind-down is complete.
int Manager_IsRunning(ManagerStruct *manager, int32_t *running)
{
    Manager_Check(manager);
    OZUL_CHECK_POINTER(running);
    int32_t state = manager->state;
    *running = state != MANAGER_STATE_IDLE && state != MANAGER_STATE_FAILURE ? 1 : 0;
    return 1;
}

int Manager_GetState(ManagerStruct *manager, int32_t *state)
{
    Manager_Check(manager);
    OZUL_CHECK_POINTER(state);
    *state = manager->state;
    return 1;
}

// The text buffer needs 16 bytes. The names stand in the order of the state values, so a new state
// needs its name at the same position. A value outside the range gives an empty text and 0.
int Manager_GetStateName(int32_t state, char *text)
{
    OZUL_CHECK_POINTER(text);
    static const char *const names[] = {"Idle", "Start", "Process", "Stop", "Stopping", "Shutdown", "Failure"};
    text[0] = 0;
    if (state < 0 || state > MANAGER_STATE_FAILURE)
        return 0;
    String_Copy(text, 16, names[state]);
    return 1;
}

// Setting the state it already has is silent, so the log holds one line per real change. The new
// state is stored before the line is printed.
int Manager_ChangeState(ManagerStruct *manager, int32_t state)
{
    Manager_Check(manager);
    int32_t old = manager->state;
    if (old == state)
        return 1;
    char from[16], to[16];
    Manager_GetStateName(old, from);
    Manager_GetStateName(state, to);
    manager->state = state;
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Manager state changing from (%s) to (%s)", from, to);
    return 1;
}

// ---- One pass ------------------------------------------------------------------------

static void Manager_AcceptAll(ManagerStruct *manager)
{
    // The bound keeps a burst of connections from holding up the rest of the pass; what is left
    // over is tried in the next one.
    int32_t accepted = 0;
    while (accepted <= manager->acceptBound && Manager_AcceptReady(manager))
        accepted++;
    if (accepted > 1)
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Accept queue size of (%d)", accepted);
}

// A listen-active change asked for while the thread runs is applied here, so the
// listener list is only ever touched by the manager thread.
static void Manager_ApplyListenChange(ManagerStruct *manager)
{
    // The exchange reads and clears the request in one step, so a change asked for right
    // afterwards raises the flag again and is handled in the next pass.
    if (!manager->listenChange.exchange(0))
        return;
    Manager_SetupListeners(manager, manager->listenActive);
}

// One pass of normal work. Listeners are brought up to date before accepting, and accepting comes
// before the pending peers, so a new connection gets its first look in the same pass. The traffic
// wait comes last because it empties the list of registered transports, which is gathered afresh
// for each pass.
static void Manager_ProcessRunning(ManagerStruct *manager)
{
    DHT_Process(manager->dht);
    Manager_ApplyListenChange(manager);
    // One reading of the clock serves the pass's own second-scale checks.
    double now = Time_GetSeconds();
    Manager_RefreshListenersAt(manager, now);
    Manager_AcceptAll(manager);
    Manager_ProcessPending(manager);
    TrafficShape_Update(manager->trafficShaper);
    // The time was set when the thread started, so with the default interval the first report
    // comes once more than 5 seconds have passed.
    int32_t report = now - manager->lastStatisticsTime > manager->statisticsInterval ? 1 : 0;
    if (report)
        manager->lastStatisticsTime = now;
    int32_t active = 0;
    Manager_ProcessMembers(manager, &active, report);
    Manager_WaitTraffic(manager);
}

// Runs once per stop. Pending peers are dropped here because no later state calls
// Manager_ProcessPending, so they could never be matched. Members already closing are passed over,
// as Manager_CloseMember has deactivated their downloads.
static void Manager_ProcessStop(ManagerStruct *manager)
{
    manager->stopTime = Time_GetSeconds();
    Manager_FreePending(manager);
    Mutex_Lock(manager->membersMutex, OZUL_HERE);
    for (ManagerMemberStruct *member = manager->firstMember; member; member = member->next) {
        if (member->closing)
            continue;
        int32_t active = 0;
        Base_IsActive(member->download, &active);
        if (active)
            Base_SetActive(member->download, 0);
    }
    Mutex_Unlock(manager->membersMutex, OZUL_HERE);
    Manager_ChangeState(manager, MANAGER_STATE_STOPPING);
}

// Keeps stepping the members until no download is active, closing ones included. There is no time
// limit here; the only one is the wait in Manager_StopThread. Statistics may appear about every
// second instead of at the normal interval, so a slow stop can be followed in the log.
static void Manager_ProcessStopping(ManagerStruct *manager)
{
    double now = Time_GetSeconds();
    int32_t report = now - manager->lastStatisticsTime > 1.0 ? 1 : 0;
    if (report)
        manager->lastStatisticsTime = now;
    int32_t active = 0;
    Manager_ProcessMembers(manager, &active, report);
    if (active == 0)
        Manager_ChangeState(manager, MANAGER_STATE_SHUTDOWN);
}

// Final step of the thread. Transports still registered are made ready again, as no traffic wait
// follows. Members that are not closing survive, even with force, and are there for the next
// start. Idle is set last because it is what allows the thread to return.
static void Manager_ProcessShutdown(ManagerStruct *manager)
{
    Manager_RemoveAllTrafficPeers(manager);
    Manager_ReapMembers(manager, 1);
    Storage_Print(manager->storage);
    Manager_SetupListeners(manager, 0);
    Manager_ChangeState(manager, MANAGER_STATE_IDLE);
}

// Takes one step according to the state; each step sets the next state when its work is done. In
// the idle and failure states nothing happens.
int Manager_Process(ManagerStruct *manager)
{
    Manager_Check(manager);
    switch (manager->state) {
    case MANAGER_STATE_START:
        manager->startTime = Time_GetSeconds();
        manager->lastStatisticsTime = manager->startTime;
        Manager_SetupListeners(manager, manager->listenActive);
        Manager_ChangeState(manager, MANAGER_STATE_PROCESS);
        break;
    case MANAGER_STATE_PROCESS:
        Manager_ProcessRunning(manager);
        break;
    case MANAGER_STATE_STOP:
        Manager_ProcessStop(manager);
        break;
    case MANAGER_STATE_STOPPING:
        Manager_ProcessStopping(manager);
        break;
    case MANAGER_STATE_SHUTDOWN:
        Manager_ProcessShutdown(manager);
        break;
    default:
        break;
    }
    return 1;
}

// ---- Members -------------------------------------------------------------------------

// Peers behind one address (a NAT, a LAN, a local swarm) are told apart by port only
// while local addresses are allowed: the download's candidate list follows the setting.
static void Manager_HandMatchPort(ManagerStruct *manager, BaseStruct *download)
{
    IPListStruct *candidates = nullptr;
    if (Base_GetIpList(download, &candidates) && candidates)
        IPList_SetMatchPort(candidates, manager->allowLocalIP);
}

// The new member carries a use count of 1 that belongs to the caller, who gives it back with
// Manager_ReleaseMember. Until then the member cannot be freed, even after it is closed.
int Manager_AddMember(ManagerStruct *manager, ManagerMemberStruct **member)
{
    Manager_Check(manager);
    OZUL_CHECK_POINTER(member);
    *member = nullptr;
    auto *created = static_cast<ManagerMemberStruct *>(Memory_Alloc(sizeof(ManagerMemberStruct), OZUL_HERE));
    std::memset(created, 0, sizeof *created);
    created->tag = ManagerMemberTag;
    created->useCount = 1;
    Base_Create(&created->download);
    Base_SetDebug(created->download);
    Base_SetParent(created->download, manager);
    Manager_HandMatchPort(manager, created->download);
    // The member is linked only when its download is complete, because another thread may find it
    // as soon as the mutex is free.
    Mutex_Lock(manager->membersMutex, OZUL_HERE);
    // Walking the links instead of the members lets the same store serve an empty list and a long
    // one. Appending keeps members in the order they were added.
    ManagerMemberStruct **tail = &manager->firstMember;
    while (*tail)
        tail = &(*tail)->next;
    *tail = created;
    manager->memberCount++;
    Mutex_Unlock(manager->membersMutex, OZUL_HERE);
    *member = created;
    return 1;
}

int ManagerMember_GetBase(ManagerMemberStruct *member, BaseStruct **download)
{
    ManagerMember_Check(member);
    OZUL_CHECK_POINTER(download);
    *download = member->download;
    return 1;
}

// Starts the end of a member but frees nothing. From here on the iterators skip it, while
// Manager_ProcessMembers still steps it so that its download can wind down. Manager_ReapMembers
// removes it once it is inactive and nobody holds it.
int Manager_CloseMember(ManagerMemberStruct *member, ManagerStruct *manager)
{
    ManagerMember_Check(member);
    Manager_Check(manager);
    Mutex_Lock(manager->membersMutex, OZUL_HERE);
    member->closing = 1;
    Base_SetActive(member->download, 0);
    Mutex_Unlock(manager->membersMutex, OZUL_HERE);
    return 1;
}

// Gives one use count back and clears the caller's pointer. It never frees, even at zero: a member
// that is not closing stays in the list, and a closing one waits for Manager_ReapMembers.
int Manager_ReleaseMember(ManagerStruct *manager, ManagerMemberStruct **member)
{
    Manager_Check(manager);
    OZUL_CHECK_POINTER(member);
    ManagerMember_Check(*member);
    Mutex_Lock(manager->membersMutex, OZUL_HERE);
    (*member)->useCount--;
    Mutex_Unlock(manager->membersMutex, OZUL_HERE);
    *member = nullptr;
    return 1;
}

// Members mutex held: the next member after current (the head when null) that is
// not closing, with a use count taken; current's count is given back.
static ManagerMemberStruct *Manager_StepMember(ManagerStruct *manager, ManagerMemberStruct *current)
{
    ManagerMemberStruct *next = manager->firstMember;
    if (current) {
        // Dropping the count before reading the link is sound only because the mutex is held
        // throughout: the member cannot be unlinked in between. It was in the list until now, even
        // if it was closed meanwhile, because a held member is never reaped.
        current->useCount--;
        next = current->next;
    }
    while (next && next->closing)
        next = next->next;
    if (next)
        next->useCount++;
    return next;
}

// Starts a walk. The member returned is held, so a caller must either go on with
// Manager_NextMember until it gives null or release the member at which it stops; otherwise that
// member can never be reaped.
int Manager_FirstMember(ManagerStruct *manager, ManagerMemberStruct **member)
{
    Manager_Check(manager);
    OZUL_CHECK_POINTER(member);
    Mutex_Lock(manager->membersMutex, OZUL_HERE);
    *member = Manager_StepMember(manager, nullptr);
    Mutex_Unlock(manager->membersMutex, OZUL_HERE);
    return *member ? 1 : 0;
}

// Moves the hold from current to the next open member. After the call current must no longer be
// used through this walk's count.
int Manager_NextMember(ManagerStruct *manager, ManagerMemberStruct *current, ManagerMemberStruct **member)
{
    Manager_Check(manager);
    ManagerMember_Check(current);
    OZUL_CHECK_POINTER(member);
    Mutex_Lock(manager->membersMutex, OZUL_HERE);
    *member = Manager_StepMember(manager, current);
    Mutex_Unlock(manager->membersMutex, OZUL_HERE);
    return *member ? 1 : 0;
}

// Steps every download, closing ones too, and adds up how many are active. Manager_ProcessStopping
// depends on that sum to learn when the wind-down is over.
int Manager_ProcessMembers(ManagerStruct *manager, int32_t *active, int32_t report)
{
    Manager_Check(manager);
    OZUL_CHECK_POINTER(active);
    *active = 0;
    if (report)
        Manager_ReportStatistics(manager);
    bool sawClosing = false;
    Mutex_Lock(manager->membersMutex, OZUL_HERE);
    for (ManagerMemberStruct *member = manager->firstMember; member;) {
        // The count keeps the member linked while the mutex is released for the step. Its next
        // pointer is read only after the mutex is taken again, so members appended during the step
        // are visited as well.
        member->useCount++;
        if (member->closing)
            sawClosing = true;
        // The download's step may walk the members itself.
        Mutex_Unlock(manager->membersMutex, OZUL_HERE);
        Base_Process(member->download);
        int32_t isActive = 0;
        Base_IsActive(member->download, &isActive);
        *active += isActive;
        Mutex_Lock(manager->membersMutex, OZUL_HERE);
        member->useCount--;
        member = member->next;
    }
    Mutex_Unlock(manager->membersMutex, OZUL_HERE);
    // Reaping waits until the walk is over, since it unlinks members from the same list, and is
    // skipped when no closing member was seen.
    if (sawClosing)
        Manager_ReapMembers(manager, 0);
    return 1;
}

// Frees closing members whose use count is 0 and whose download is inactive; force drops only the
// second condition. For example, a closing, active member with count 0 stays without force and
// goes with it, while one with count 1 stays either way.
int Manager_ReapMembers(ManagerStruct *manager, int32_t force)
{
    Manager_Check(manager);
    // Unlinked under the mutex, destroyed after it: a download winding down steps
    // itself, and its step may walk the members.
    ManagerMemberStruct *reaped = nullptr;
    Mutex_Lock(manager->membersMutex, OZUL_HERE);
    for (ManagerMemberStruct **link = &manager->firstMember; *link;) {
        ManagerMemberStruct *member = *link;
        if (!member->closing) {
            link = &member->next;
            continue;
        }
        int32_t active = 0;
        Base_IsActive(member->download, &active);
        // A count below zero means that someone released more often than they took hold.
        // Continuing could free a member still in use, so the program stops.
        if (!active && member->useCount < 0)
            OZUL_FATAL("Instance corruption (%d)\n", member->useCount);
        // Someone still holds it: never freed, not even by force.
        if (member->useCount > 0 || (active && !force)) {
            link = &member->next;
            continue;
        }
        *link = member->next;
        manager->memberCount--;
        if (active)
            Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Forced close on [%.8X]",
                        Manager_Identity32(member->download));
        // The member has left the manager's list, so its next pointer can chain it to the ones to
        // be destroyed. They are destroyed in the reverse of list order.
        member->next = reaped;
        reaped = member;
    }
    Mutex_Unlock(manager->membersMutex, OZUL_HERE);
    while (reaped) {
        ManagerMemberStruct *member = reaped;
        reaped = member->next;
        Base_Destroy(&member->download);
        member->tag = nullptr;
        Memory_Free(member, sizeof(ManagerMemberStruct), OZUL_HERE);
    }
    return 1;
}

// Calls visit on the download of every member that is not closing, each held by a
// use count (the members mutex is not held during the visit).
template <typename Visit>
static void Manager_ForEachDownload(ManagerStruct *manager, Visit visit)
{
    // The walk runs to its end, since a return inside visit ends only that one call. That way the
    // iterators give back every count they took. Because the mutex is free during the visit, visit
    // may itself use functions that lock it.
    ManagerMemberStruct *member = nullptr;
    Manager_FirstMember(manager, &member);
    while (member) {
        visit(member->download);
        ManagerMemberStruct *current = member;
        Manager_NextMember(manager, current, &member);
    }
}

// A speed in bytes per second as whole KiB per second, toward zero.
static int32_t Manager_KiB(double bytesPerSecond)
{
    // The fraction goes first, then the division: 2047.9 becomes 2047 and then 1.
    return static_cast<int32_t>(static_cast<int64_t>(bytesPerSecond) / 1024);
}

// Adds up the figures of all active downloads and prints nothing when there are none. The Max
// figure is the sum of the downloads' own maxima, so it can be higher than any total reached at
// one moment.
int Manager_ReportStatistics(ManagerStruct *manager)
{
    Manager_Check(manager);
    int32_t counted = 0;
    uint64_t incoming = 0, outgoing = 0;
    double down[3] = {}, up[3] = {};
    Manager_ForEachDownload(manager, [&](BaseStruct *download) {
        int32_t active = 0;
        Base_IsActive(download, &active);
        if (!active)
            return;
        uint64_t in = 0, out = 0;
        double d[3] = {}, u[3] = {};
        Base_GetConnectionCounts(download, &in, &out);
        Base_GetDownloadSpeeds(download, &d[0], &d[1], &d[2]);
        Base_GetUploadSpeeds(download, &u[0], &u[1], &u[2]);
        incoming += in;
        outgoing += out;
        for (int i = 0; i < 3; i++) {
            down[i] += d[i];
            up[i] += u[i];
        }
        Base_PrintStatus(download);
        counted++;
    });
    if (counted == 0)
        return 1;
    Debug_Log("Active connections [In: %I64d] [Out: %I64d]\n", static_cast<int64_t>(incoming),
              static_cast<int64_t>(outgoing));
    Debug_Log("Bandwidth Incoming [Cur: %d] [Avg: %d] [Max: %d]\n", Manager_KiB(down[0]), Manager_KiB(down[1]),
              Manager_KiB(down[2]));
    Debug_Log("Bandwidth Outgoing [Cur: %d] [Avg: %d] [Max: %d]\n", Manager_KiB(up[0]), Manager_KiB(up[1]),
              Manager_KiB(up[2]));
    return 1;
}

// Totals the connections still being made over all open members. A download without a swarm
// object, or whose count cannot be had, adds nothing.
int Manager_CountPeerSlots(ManagerStruct *manager, int32_t *count)
{
    Manager_Check(manager);
    OZUL_CHECK_POINTER(count);
    *count = 0;
    Manager_ForEachDownload(manager, [&](BaseStruct *download) {
        BitBaseStruct *swarm = nullptr;
        Base_GetBitBase(download, &swarm);
        int32_t connecting = 0;
        if (swarm && BitBase_CountConnecting(swarm, &connecting))
            *count += connecting;
    });
    return 1;
}

int Manager_AddHandshake(ManagerStruct *manager)
{
    Manager_Check(manager)->handshakes++;
    return 1;
}

// Never goes below zero, even when called more often than Manager_AddHandshake. A failed exchange
// reloads count: if two threads both read 1, one stores 0 and the other then sees 0 and leaves.
int Manager_RemoveHandshake(ManagerStruct *manager)
{
    Manager_Check(manager);
    int32_t count = manager->handshakes;
    while (count > 0 && !manager->handshakes.compare_exchange_weak(count, count - 1)) {
    }
    return 1;
}

// ---- Shared buffer and hash ----------------------------------------------------------

int Manager_LockSharedBuffer(ManagerStruct *manager, uint8_t **buffer, int32_t size)
{
    Manager_Check(manager);
    OZUL_CHECK_POINTER(buffer);
    *buffer = nullptr;
    if (size < 0)
        OZUL_FATAL("Shared buffer size %d\n", size);
    // On success the mutex stays locked on return, and the caller must end with
    // Manager_UnlockSharedBuffer. The pointer holds only until then, because the next user may
    // replace the buffer.
    if (!Mutex_Lock(manager->sharedBufferMutex, OZUL_HERE))
        return 0;
    // The buffer only grows. Its old content is not carried over, so a caller must not expect to
    // find data from an earlier lock. A request for 65536 bytes after one for 16384 reallocates
    // and logs 16k to 64k; a later one for 16384 reuses the larger block.
    if (manager->sharedBufferSize < size) {
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Resizing shared buffer from %dk to %dk",
                    manager->sharedBufferSize / 1024, size / 1024);
        if (manager->sharedBufferSize > 0)
            Memory_Free(manager->sharedBuffer, manager->sharedBufferSize, OZUL_HERE);
        manager->sharedBuffer = static_cast<uint8_t *>(Memory_Alloc(size, OZUL_HERE));
        manager->sharedBufferSize = size;
    }
    *buffer = manager->sharedBuffer;
    return 1;
}

int Manager_UnlockSharedBuffer(ManagerStruct *manager)
{
    Manager_Check(manager);
    return Mutex_Unlock(manager->sharedBufferMutex, OZUL_HERE);
}

// Hashes in one go into a digest of 20 bytes. Length 0 is accepted even with a null pointer. All
// calls share the manager's one SHA-1 object and nothing is locked here, so two threads must not
// hash through it at the same time.
int Manager_Sha1(ManagerStruct *manager, const void *data, int32_t length, uint8_t *digest)
{
    Manager_Check(manager);
    OZUL_CHECK_POINTER(digest);
    if (length < 0 || (length > 0 && data == nullptr))
        OZUL_FATAL("Manager_Sha1: %d bytes at %p\n", length, data);
    SHA1_Init(manager->sha1);
    SHA1_Update(manager->sha1, data, static_cast<uint32_t>(length));
    SHA1_Final(manager->sha1);
    return SHA1_GetDigest(manager->sha1, digest, 20);
}

// ---- Settings and services -----------------------------------------------------------

int Manager_SetListenActive(ManagerStruct *manager, int32_t active)
{
    Manager_Check(manager);
    active = active ? 1 : 0;
    if (!Mutex_Lock(manager->stateMutex, OZUL_HERE))
        return 0;
    if (manager->listenActive != active) {
        // The value is stored before the flag is raised, so when the thread takes the flag the new
        // value is already there. With no thread wanted the flag is not needed, as the start state
        // reads listenActive itself.
        manager->listenActive = active;
        if (manager->threadWanted)
            manager->listenChange = 1;
    }
    Mutex_Unlock(manager->stateMutex, OZUL_HERE);
    return 1;
}

// Takes effect at the next listener refresh, which reopens listeners bound to another port. With
// 0, listeners that are already bound keep their port, and only unbound ones pick a random one.
int Manager_SetListenPort(ManagerStruct *manager, int32_t port)
{
    Manager_Check(manager)->listenPort = port;
    return 1;
}

int Manager_GetListenPort(ManagerStruct *manager, int32_t *port)
{
    Manager_Check(manager);
    OZUL_CHECK_POINTER(port);
    *port = manager->listenPort;
    return 1;
}

// Four address bytes, used when a listener is next opened. A listener already bound to the wanted
// port is not reopened for a new address alone.
int Manager_SetListenIP(ManagerStruct *manager, const uint8_t *address)
{
    Manager_Check(manager);
    OZUL_CHECK_POINTER(address);
    std::memcpy(manager->listenAddress, address, 4);
    return 1;
}

int Manager_GetListenIP(ManagerStruct *manager, uint8_t *address)
{
    Manager_Check(manager);
    OZUL_CHECK_POINTER(address);
    std::memcpy(address, manager->listenAddress, 4);
    return 1;
}

int Manager_SetExternalIP(ManagerStruct *manager, const uint8_t *address)
{
    Manager_Check(manager);
    OZUL_CHECK_POINTER(address);
    std::memcpy(manager->externalAddress, address, 4);
    return 1;
}

int Manager_GetExternalIP(ManagerStruct *manager, uint8_t *address)
{
    Manager_Check(manager);
    OZUL_CHECK_POINTER(address);
    std::memcpy(address, manager->externalAddress, 4);
    return 1;
}

static int32_t Manager_ClampPort(int32_t port)
{
    return port < 1024 ? 1024 : port > 65535 ? 65535 : port;
}

// Both ends are brought into 1024 to 65535 and then put in order, so the smaller value is always
// the minimum. For example, 70000 and 80 become 65535 and 1024 and are stored as 1024 to 65535.
int Manager_SetRandomPortRange(ManagerStruct *manager, int32_t minimum, int32_t maximum)
{
    Manager_Check(manager);
    minimum = Manager_ClampPort(minimum);
    maximum = Manager_ClampPort(maximum);
    manager->randomPortMin = minimum < maximum ? minimum : maximum;
    manager->randomPortMax = minimum < maximum ? maximum : minimum;
    return 1;
}

// Passes a changed setting on to the candidate lists of all open downloads; members added later
// receive it in Manager_AddMember. An unchanged value skips the walk.
int Manager_SetAllowLocalIP(ManagerStruct *manager, int32_t allow)
{
    if (Manager_Check(manager)->allowLocalIP == allow)
        return 1;
    manager->allowLocalIP = allow;
    Manager_ForEachDownload(manager, [&](BaseStruct *download) { Manager_HandMatchPort(manager, download); });
    return 1;
}

int Manager_GetAllowLocalIP(ManagerStruct *manager, int32_t *allow)
{
    Manager_Check(manager);
    OZUL_CHECK_POINTER(allow);
    *allow = manager->allowLocalIP;
    return 1;
}

int Manager_SetAgent(ManagerStruct *manager, const char *agent)
{
    Manager_Check(manager);
    OZUL_CHECK_POINTER(agent);
    String_Copy(manager->agent, MANAGER_TEXT_SIZE, agent);
    return 1;
}

static int Manager_CopyText(const char *source, char *text, int32_t size)
{
    OZUL_CHECK_POINTER(text);
    if (size <= 0)
        OZUL_FATAL("Text buffer of %d bytes\n", size);
    String_Copy(text, size, source);
    return 1;
}

int Manager_GetAgent(ManagerStruct *manager, char *text, int32_t size)
{
    return Manager_CopyText(Manager_Check(manager)->agent, text, size);
}

int Manager_GetProxy(ManagerStruct *manager, char *text, int32_t size)
{
    return Manager_CopyText(Manager_Check(manager)->proxy, text, size);
}

int Manager_GetInstanceText(ManagerStruct *manager, char *text, int32_t size)
{
    return Manager_CopyText(Manager_Check(manager)->instanceText, text, size);
}

// Despite its name it hands back only the port; the address is read and dropped. The first
// listener answers, which is the TCP one when both kinds are on. Without a listener, or when the
// transport has no address to give, the port is 0 and so is the result.
int Manager_GetLocalAddress(ManagerStruct *manager, uint32_t *port)
{
    Manager_Check(manager);
    OZUL_CHECK_POINTER(port);
    *port = 0;
    ListenStruct *first = Linked_GetFirst(&manager->listeners);
    if (!first)
        return 0;
    uint8_t address[4] = {};
    if (!Transport_GetLocalAddress(first->transport, address, port)) {
        *port = 0;
        Debug_Log("Get local IP returned false\n");
        return 0;
    }
    return 1;
}

// The getters of word-sized settings share one shape.
static int Manager_GetValue(ManagerStruct *manager, int32_t value, int32_t *out)
{
    // The value has already been read when this runs, which is why the getters check the manager
    // themselves before they touch its field.
    Manager_Check(manager);
    OZUL_CHECK_POINTER(out);
    *out = value;
    return 1;
}

int Manager_GetHandshakeCount(ManagerStruct *manager, int32_t *count)
{
    return Manager_GetValue(manager, Manager_Check(manager)->handshakes, count);
}

int Manager_GetConnectingLimit(ManagerStruct *manager, int32_t *limit)
{
    return Manager_GetValue(manager, Manager_Check(manager)->connectingLimit, limit);
}

int Manager_GetHandshakeCountLimit(ManagerStruct *manager, int32_t *limit)
{
    return Manager_GetValue(manager, Manager_Check(manager)->handshakeCountLimit, limit);
}

int Manager_GetHandshakeLimit(ManagerStruct *manager, int32_t *limit)
{
    return Manager_GetValue(manager, Manager_Check(manager)->handshakeLimit, limit);
}

int Manager_GetAcceptedFlows(ManagerStruct *manager, int32_t *flows)
{
    return Manager_GetValue(manager, Manager_Check(manager)->acceptedFlows, flows);
}

int Manager_GetOutgoingFlows(ManagerStruct *manager, int32_t *flows)
{
    return Manager_GetValue(manager, Manager_Check(manager)->outgoingFlows, flows);
}

int Manager_GetOutgoingTransports(ManagerStruct *manager, int32_t *kinds)
{
    return Manager_GetValue(manager, Manager_Check(manager)->outgoingTransports, kinds);
}

int Manager_GetFastExtension(ManagerStruct *manager, int32_t *flag)
{
    return Manager_GetValue(manager, Manager_Check(manager)->fastExtension, flag);
}

// Hands out a borrowed pointer: the manager keeps ownership and destroys the object in
// Manager_Cleanup, so the caller must not destroy it or use it after that.
template <typename T>
static int Manager_GetHandle(ManagerStruct *manager, T *value, T **out)
{
    Manager_Check(manager);
    OZUL_CHECK_POINTER(out);
    *out = value;
    return 1;
}

int Manager_GetIpFilter(ManagerStruct *manager, IPFilterStruct **filter)
{
    return Manager_GetHandle(manager, Manager_Check(manager)->ipFilter, filter);
}

int Manager_GetDht(ManagerStruct *manager, DHTStruct **dht)
{
    return Manager_GetHandle(manager, Manager_Check(manager)->dht, dht);
}

int Manager_GetTraversal(ManagerStruct *manager, TraverseStruct **traverse)
{
    return Manager_GetHandle(manager, Manager_Check(manager)->traverse, traverse);
}

int Manager_GetPeerLog(ManagerStruct *manager, LogStruct **log)
{
    return Manager_GetHandle(manager, Manager_Check(manager)->peerLog, log);
}

int Manager_GetTrafficShaper(ManagerStruct *manager, TrafficShapeStruct **shaper)
{
    return Manager_GetHandle(manager, Manager_Check(manager)->trafficShaper, shaper);
}

int Manager_GetStorage(ManagerStruct *manager, StorageStruct **storage)
{
    return Manager_GetHandle(manager, Manager_Check(manager)->storage, storage);
}

int Manager_GetCache(ManagerStruct *manager, CacheManagerStruct **cacheManager)
{
    return Manager_GetHandle(manager, Manager_Check(manager)->cacheManager, cacheManager);
}

int Manager_GetKickStart(ManagerStruct *manager, KickStartStruct **kickStart)
{
    return Manager_GetHandle(manager, Manager_Check(manager)->kickStart, kickStart);
}

int Manager_GetRandom(ManagerStruct *manager, RandomStruct **random)
{
    return Manager_GetHandle(manager, Manager_Check(manager)->identity.random, random);
}

// ---- Listeners -----------------------------------------------------------------------

static void Manager_FreeListener(ListenStruct *listener)
{
    if (Transport_IsOpen(listener->transport))
        Transport_Close(listener->transport);
    Transport_Destroy(&listener->transport);
    TransportSelect_Destroy(&listener->set);
    listener->tag = nullptr;
    Memory_Free(listener, sizeof(ListenStruct), OZUL_HERE);
}

// Creates the transport but neither opens nor binds it. The cleared memory leaves boundPort at 0,
// which Manager_RefreshListenersAt takes as not yet bound.
static void Manager_AddListener(ManagerStruct *manager, int32_t kind)
{
    auto *listener = static_cast<ListenStruct *>(Memory_Alloc(sizeof(ListenStruct), OZUL_HERE));
    std::memset(listener, 0, sizeof *listener);
    listener->tag = ListenTag;
    listener->kind = kind;
    Transport_Create(&listener->transport);
    Transport_SetType(listener->transport, kind, 0);
    TransportSelect_Create(&listener->set);
    TransportSelect_SetType(listener->set, kind);
    Linked_Append(&manager->listeners, listener);
}

// Builds or removes the listener objects; opening and binding are left to the periodic refresh.
// Switching on when listeners exist changes nothing. Switching off returns 0, with the listeners
// kept, when the traversal thread cannot be stopped.
int Manager_SetupListeners(ManagerStruct *manager, int32_t on)
{
    Manager_Check(manager);
    if (!on) {
        // The traversal thread reads the first listener's port: it stops first.
        Traverse_SetActive(manager->traverse, 0);
        if (Traverse_IsStuck(manager->traverse))
            return 0;
        while (ListenStruct *listener = Linked_GetFirst(&manager->listeners)) {
            Linked_Unlink(&manager->listeners, listener);
            Manager_FreeListener(listener);
        }
        return 1;
    }
    if (!Linked_IsEmpty(&manager->listeners))
        return 1;
    // TCP is added first. The refresh goes through the list in this order, so the TCP port is
    // known when the uTP listener looks for one, and both can share the same number.
    for (int32_t kind : {TRANSPORT_NORMAL, TRANSPORT_UTP})
        if (manager->listenKinds & kind)
            Manager_AddListener(manager, kind);
    // Started only after the list is built, because the traversal thread reads its first entry.
    Traverse_SetActive(manager->traverse, manager->portMapping);
    return 1;
}

int Manager_PickRandomPort(ManagerStruct *manager, int32_t *port)
{
    Manager_Check(manager);
    OZUL_CHECK_POINTER(port);
    int32_t low = manager->randomPortMin, high = manager->randomPortMax;
    int32_t span = high - low - 1;
    uint32_t r = Random_Next(manager->identity.random);
    *port = high == low || span <= 0 ? low : low + static_cast<int32_t>(r % static_cast<uint32_t>(span));
    return 1;
}

// Binds the listener's transport to one port: three random ports when none is
// given (port < 0 with a random listen port), else the given one; the system's
// choice when those fail. 1 when bound.
static int Manager_BindListener(ManagerStruct *manager, ListenStruct *listener, const uint8_t *address,
                                int32_t taken, const char *name)
{
    // The taken argument is the port an earlier listener got in this refresh, or -1 when there is
    // none yet. It outranks the configured port: if the setting is 6000 but TCP had to settle for
    // 50000, uTP tries 50000 so that the two match.
    TransportStruct *transport = listener->transport;
    int32_t listenPort = manager->listenPort;
    if (listenPort == 0 && taken < 0) {
        for (int32_t attempt = 1; attempt <= 3; attempt++) {
            int32_t port = 0;
            Manager_PickRandomPort(manager, &port);
            if (Transport_Bind(transport, address, static_cast<uint32_t>(port)))
                return 1;
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to %s bind for listen (%ipv4:%d) [%s] - attempt %d",
                        name, address, port, Transport_GetErrorText(transport), attempt);
        }
    } else {
        int32_t port = taken >= 0 ? taken : listenPort;
        if (Transport_Bind(transport, address, static_cast<uint32_t>(port)))
            return 1;
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to %s bind for listen (%ipv4:%d) [%s]", name, address,
                    port, Transport_GetErrorText(transport));
    }
    // Port 0 lets the system choose a free port. The caller must therefore ask the transport which
    // one it got.
    if (Transport_Bind(transport, address, 0))
        return 1;
    Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to %s bind for listen (%ipv4:%d) [%s] - final", name,
                address, 0, Transport_GetErrorText(transport));
    return 0;
}

// Opens, binds, listens; the bound port on success, 0 on failure (the transport
// closed, the alert raised).
static int32_t Manager_OpenListener(ManagerStruct *manager, ListenStruct *listener, const uint8_t *address,
                                    int32_t taken)
{
    // Starts afresh each time: an open transport is closed and boundPort cleared. Any failing step
    // then ends with the transport closed and boundPort at 0, so the next refresh tries again.
    TransportStruct *transport = listener->transport;
    if (Transport_IsOpen(transport))
        Transport_Close(transport);
    listener->boundPort = 0;
    char name[32] = "";
    Transport_GetTypeName(transport, name, sizeof name);
    bool ok = Transport_Open(transport) == 1;
    if (ok) {
        Transport_SetBacklog(transport);
        Transport_SetOption(transport);
        ok = Manager_BindListener(manager, listener, address, taken, name) == 1;
    }
    if (ok && !Transport_Listen(transport)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to %s listen on (%ipv4:%d)", name, address,
                    static_cast<int32_t>(manager->listenPort));
        ok = false;
    }
    if (ok && !Transport_SetNonBlocking(transport)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to set %s listening port to non-blocking", name);
        ok = false;
    }
    uint8_t local[4] = {};
    uint32_t port = 0;
    // The bound port is read back from the transport, since it may be a random one or the system's
    // choice. A port of 0 cannot be announced or shared, so it counts as failure.
    if (ok && (!Transport_GetLocalAddress(transport, local, &port) || port == 0))
        ok = false;
    if (!ok) {
        if (Transport_IsOpen(transport))
            Transport_Close(transport);
        return 0;
    }
    if (local[0] == 0)
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Manager Listening on %s, all interfaces, port %d", name,
                    port);
    else
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Manager Listening on %s, %ipv4:%d", name, local, port);
    listener->boundPort = static_cast<int32_t>(port);
    return listener->boundPort;
}

// For callers without a clock reading of their own. The refresh period still applies, so a call
// made too early succeeds without touching a listener.
int Manager_RefreshListeners(ManagerStruct *manager)
{
    Manager_Check(manager);
    return Manager_RefreshListenersAt(manager, Time_GetSeconds());
}

// now: the pass's own reading of the clock (the period is whole seconds).
static int Manager_RefreshListenersAt(ManagerStruct *manager, double now)
{
    if (!manager->listenActive)
        return 1;
    if (manager->lastListenerRefresh != 0 && now - manager->lastListenerRefresh <= manager->listenerRefreshPeriod)
        return 1;
    // The time is noted before the attempt, so a failing listener is tried again only after a full
    // period and not in every pass.
    manager->lastListenerRefresh = now;
    uint8_t address[4];
    std::memcpy(address, manager->listenAddress, 4);
    if (address[0] == 0) {
        static const uint8_t any[4] = {0, 0, 0, 2};
        std::memcpy(address, any, 4);
    }
    int32_t listenPort = manager->listenPort;
    int32_t taken = -1;
    int result = 1;
    for (ListenStruct *listener = Linked_GetFirst(&manager->listeners); listener;
         listener = Linked_GetNext(&manager->listeners, listener)) {
        if (!(manager->listenKinds & listener->kind))
            continue;
        // With a random port any bound listener is kept, and its port is offered to the ones that
        // follow. If TCP holds 40000 and uTP is unbound, only uTP is opened, and it tries 40000
        // first.
        if (listenPort == 0 && listener->boundPort != 0) {
            taken = listener->boundPort;
            continue;
        }
        // With a fixed port only a listener on exactly that port is kept. One that had to fall
        // back to another port is closed and opened again at each due refresh, to try for the
        // wanted port once more.
        if (listenPort != 0 && listener->boundPort == listenPort)
            continue;
        int32_t bound = Manager_OpenListener(manager, listener, address, taken);
        if (bound == 0) {
            result = 0;
            // A failed listener does not stop the others; the failure shows in the result.
            continue;
        }
        taken = bound;
    }
    if (!result)
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Listen initialization failed");
    return result;
}

// ---- Accepting -----------------------------------------------------------------------

int Manager_AcceptReady(ManagerStruct *manager)
{
    // Takes at most one connection per call, from the first listener in list order that yields
    // one, and returns 0 when none does. Manager_AcceptAll calls it repeatedly to drain the
    // queues.
    Manager_Check(manager);
    if (!manager->listenActive)
        return 0;
    for (ListenStruct *listener = Linked_GetFirst(&manager->listeners); listener;
         listener = Linked_GetNext(&manager->listeners, listener)) {
        Transport_Process(listener->transport);
        TransportSelect_Clear(listener->set);
        if (!Transport_IsOpen(listener->transport))
            continue;
        TransportSelect_Add(listener->transport, listener->set);
        int32_t count = 0;
        // A timeout of 0 only polls, so an idle listener never delays the pass.
        if (!TransportSelect_Wait(listener->set, nullptr, nullptr, 0, &count) || count == 0)
            continue;
        if (TransportSelect_IsSet(listener->transport, listener->set) && Manager_Accept(manager, listener->transport))
            return 1;
    }
    return 0;
}

static bool Manager_HasMembers(ManagerStruct *manager)
{
    Mutex_Lock(manager->membersMutex, OZUL_HERE);
    bool any = manager->firstMember != nullptr;
    Mutex_Unlock(manager->membersMutex, OZUL_HERE);
    return any;
}

// Takes one connection and puts it on the pending list as a peer whose download is not known yet.
// Refused connections are destroyed here. Returns 1 when the caller may go on accepting, which
// includes a connection dropped over the handshake limit, and 0 when nothing was accepted or a
// check refused it.
int Manager_Accept(ManagerStruct *manager, TransportStruct *listener)
{
    Manager_Check(manager);
    TransportStruct *accepted = nullptr;
    if (!Transport_Accept(listener, &accepted) || !accepted)
        return 0;
    if (!Transport_IsOpen(accepted)) {
        Transport_Destroy(&accepted);
        return 0;
    }
    if (!manager->listenActive) {
        Transport_Destroy(&accepted);
        return 0;
    }
    int32_t limit = manager->handshakeLimit, count = manager->handshakes;
    // The comparison is strict: with a limit of 5, a count of 5 still lets the connection in and 6
    // drops it. Zero or a negative limit turns the test off.
    if (limit > 0 && count > limit) {
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Incoming Handshake connects limit hit (%d > %d)", count,
                    limit);
        Transport_Destroy(&accepted);
        return 1;
    }
    uint8_t address[4] = {};
    uint32_t port = 0;
    Transport_GetPeerAddress(accepted, address, &port);
    char name[32] = "";
    Transport_GetTypeName(accepted, name, sizeof name);
    uint32_t id = Manager_Identity32(accepted);
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "%.8X: Accept [%ipv4:%d/%s]", id, address, port, name);
    const char *refusal = nullptr;
    int32_t kind = ALERT_INFO;
    // The filter needs the peer's address, so it comes after that has been read. Without any
    // member there is no download to which the peer could ever be matched. The refusal text is
    // also the format string and must take exactly the id.
    if (!IPFilter_Check(manager->ipFilter, address, port)) {
        refusal = "%.8X: Socket filtered by IP rule";
    } else if (!Manager_HasMembers(manager)) {
        refusal = "%.8X: No base object set";
        kind = ALERT_ERROR;
    } else if (!Transport_SetNonBlocking(accepted)) {
        refusal = "%.8X: Unable to set blocking";
        kind = ALERT_ERROR;
    }
    if (refusal) {
        Alert_PrintC(kind, ALERT_LEVEL_NORMAL, refusal, id);
        Transport_Destroy(&accepted);
        return 0;
    }
    PendingStruct *pending = Pool_AllocOf<PendingStruct>(manager->pendingPool, OZUL_HERE);
    std::memset(pending, 0, sizeof *pending);
    pending->tag = PendingTag;
    BitPeer_Create(&pending->peer);
    BitPeer_SetManager(pending->peer, manager);
    BitPeer_OpenLog(pending->peer, address, static_cast<int32_t>(port));
    // From here on the connection belongs to the pending peer's setup, and this function no longer
    // destroys it on its own.
    BitPeer_SetTransportObject(pending->peer, accepted);
    BitPeer_SetState(pending->peer, BITPEER_STATE_CONTACT);
    // Start of the time allowed for identification; Manager_ProcessPending drops the peer when it
    // runs out.
    pending->acceptTime = Time_GetSeconds();
    Linked_Append(&manager->pending, pending);
    return 1;
}

// ---- Pending incoming peers ------------------------------------------------------------

static void Manager_RemovePending(ManagerStruct *manager, PendingStruct *pending)
{
    // Frees the record only. The peer must already be destroyed or handed to a swarm, since the
    // record holds the pending list's only pointer to it.
    Linked_Unlink(&manager->pending, pending);
    pending->tag = nullptr;
    Pool_FreeOf(manager->pendingPool, &pending, OZUL_HERE);
}

static void Manager_FreePending(ManagerStruct *manager)
{
    while (PendingStruct *pending = Linked_GetFirst(&manager->pending)) {
        if (pending->peer)
            BitPeer_Destroy(&pending->peer);
        Manager_RemovePending(manager, pending);
    }
}

// Gives an identified peer to its download's BitTorrent swarm; the swarm owns it on
// success, else it is destroyed. The member's use count from the match goes back.
static void Manager_HandOver(ManagerStruct *manager, PendingStruct *pending, ManagerMemberStruct *member,
                             const char *addressText)
{
    BitPeerStruct *peer = pending->peer;
    int32_t flow = 0;
    BitPeer_GetFlow(peer, &flow);
    char flowName[80] = "";
    BitPeer_GetFlowName(flow, flowName, sizeof flowName);
    // The id and the flow's name are taken before the hand-over, so the log lines afterwards need
    // not touch a peer that the swarm may own by then.
    uint32_t id = Manager_Identity32(peer);
    BaseStruct *download = nullptr;
    BitBaseStruct *swarm = nullptr;
    ManagerMember_GetBase(member, &download);
    Base_GetBitBase(download, &swarm);
    if (swarm && BitBase_AddPeer(swarm, peer)) {
        Base_Log(download, "Inheriting peer [%s] [%.8X] [%s]", addressText, id, flowName);
        // Cleared because the swarm now owns the peer; the record that is freed next must not lead
        // to it.
        pending->peer = nullptr;
    } else {
        Base_Log(download, "Unable to inherit peer [%s] [%.8X] [%s]", addressText, id, flowName);
        BitPeer_Destroy(&pending->peer);
    }
    Manager_ReleaseMember(manager, &member);
}

// Gives each waiting peer one chance per pass to identify itself. It is destroyed when
// identification fails, handed to its download when a member is found, and otherwise kept until
// MANAGER_PENDING_TIMEOUT_SECONDS have passed since it was accepted.
int Manager_ProcessPending(ManagerStruct *manager)
{
    Manager_Check(manager);
    if (Linked_IsEmpty(&manager->pending))
        return 1;
    double now = Time_GetSeconds();
    for (PendingStruct *pending = Linked_GetFirst(&manager->pending); pending;) {
        // Taken before the peer is handled, because the record may be freed below.
        PendingStruct *next = Linked_GetNext(&manager->pending, pending);
        char addressText[320] = "";
        BitPeer_GetPeerAddressString(pending->peer, addressText, sizeof addressText);
        ManagerMemberStruct *member = nullptr;
        if (!BitPeer_Identify(manager, pending->peer, &member)) {
            Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "%.8X: Tagged to close/remove [%s]",
                        Manager_Identity32(pending->peer), addressText);
            BitPeer_Destroy(&pending->peer);
            Manager_RemovePending(manager, pending);
        } else if (member) {
            Manager_HandOver(manager, pending, member, addressText);
            Manager_RemovePending(manager, pending);
        } else if (now - pending->acceptTime >= static_cast<double>(MANAGER_PENDING_TIMEOUT_SECONDS)) {
            BitPeer_Destroy(&pending->peer);
            Manager_RemovePending(manager, pending);
        }
        pending = next;
    }
    return 1;
}

// ---- Traffic wait ------------------------------------------------------------------------

int Manager_AddTrafficPeer(ManagerStruct *manager, TransportStruct *transport, int32_t wantsSend)
{
    // Registers a transport for the wait at the end of the pass; wantsSend also has it watched for
    // room to write. The record only borrows the transport. A registration lasts for one pass at
    // most, so interest must be declared again in the next.
    Manager_Check(manager);
    OZUL_CHECK_POINTER(transport);
    TrafficPeerStruct *record = Pool_AllocOf<TrafficPeerStruct>(manager->trafficPool, OZUL_HERE);
    std::memset(record, 0, sizeof *record);
    record->tag = TrafficPeerTag;
    record->transport = transport;
    record->wantsSend = wantsSend ? 1 : 0;
    Linked_Append(&manager->trafficPeers, record);
    Transport_SetWaiting(transport);
    return 1;
}

int Manager_RemoveTrafficPeer(ManagerStruct *manager, TransportStruct *transport)
{
    // Must be called before a registered transport goes away, because Manager_FillBatch and the
    // release after it read the pointer in the record. Returns 0 when the transport was not
    // registered.
    Manager_Check(manager);
    for (TrafficPeerStruct *record = Linked_GetFirst(&manager->trafficPeers); record;
         record = Linked_GetNext(&manager->trafficPeers, record)) {
        if (record->transport != transport)
            continue;
        // The record itself goes back with the pass's bulk reset.
        Linked_Unlink(&manager->trafficPeers, record);
        Transport_SetReady(transport);
        return 1;
    }
    return 0;
}

int Manager_RemoveAllTrafficPeers(ManagerStruct *manager)
{
    Manager_Check(manager);
    while (TrafficPeerStruct *record = Linked_GetFirst(&manager->trafficPeers)) {
        Linked_Unlink(&manager->trafficPeers, record);
        Transport_SetReady(record->transport);
    }
    return 1;
}

// One batch from the head of the list: at most 64 transports of either kind. The
// record that ended it comes back in *end (null when the list ran out).
struct ManagerBatch {
    // The first pair counts transports by kind, the second those among them that want to send. A
    // send count of 0 lets the wait leave out the write set.
    int32_t tcp, utp;
    int32_t tcpSend, utpSend;
    TrafficPeerStruct *end;
    // True when no record lies beyond this batch. Only then may the wait take time, as nothing
    // else is left to look at.
    bool last;
};

static ManagerBatch Manager_FillBatch(ManagerStruct *manager)
{
    for (TransportSelectStruct *set : manager->selectSets)
        TransportSelect_Clear(set);
    ManagerBatch batch{};
    for (TrafficPeerStruct *record = Linked_GetFirst(&manager->trafficPeers); record;
         record = Linked_GetNext(&manager->trafficPeers, record)) {
        int32_t code = record->transport->code;
        // A transport of another kind enters no set and no count, but its record stays in the list
        // and is released with the batch.
        if (code == TRANSPORT_NORMAL || code == TRANSPORT_UTP) {
            bool tcp = code == TRANSPORT_NORMAL;
            TransportSelect_Add(record->transport,
                                manager->selectSets[tcp ? MANAGER_SET_TCP_READ : MANAGER_SET_UTP_READ]);
            if (record->wantsSend) {
                TransportSelect_Add(record->transport,
                                    manager->selectSets[tcp ? MANAGER_SET_TCP_WRITE : MANAGER_SET_UTP_WRITE]);
                (tcp ? batch.tcpSend : batch.utpSend)++;
            }
            (tcp ? batch.tcp : batch.utp)++;
        }
        // The batch ends as soon as either kind is full. With exactly 64 TCP transports and
        // nothing else, end is the 64th record and last is true, so no empty batch follows.
        if (batch.tcp >= MANAGER_SELECT_BATCH || batch.utp >= MANAGER_SELECT_BATCH) {
            batch.end = record;
            batch.last = Linked_GetNext(&manager->trafficPeers, record) == nullptr;
            return batch;
        }
    }
    batch.last = true;
    return batch;
}

static void Manager_NoteWait(ManagerStruct *manager, int32_t timeout)
{
    // Notes the first timeout used in each of the first four batches. A value of -1 marks an
    // unused place, so the second wait of a batch does not overwrite the first.
    ManagerWaitRecord &record = manager->lastWait;
    if (record.batches <= 4 && record.batches > 0 && record.timeouts[record.batches - 1] < 0)
        record.timeouts[record.batches - 1] = timeout;
}

// Waits on the batch: uTP first, then TCP when nothing is ready. 1 when something
// is ready; *failed when a wait failed.
static bool Manager_WaitBatch(ManagerStruct *manager, const ManagerBatch &batch)
{
    // A failed wait gives false just as an idle one does, so Manager_WaitTraffic moves on to the
    // next batch. In the last batch only the final wait may block: with 3 uTP and 5 TCP
    // transports, uTP is polled with 0 and TCP waits with 1.
    TransportSelectStruct **sets = manager->selectSets;
    int32_t count = 0;
    if (batch.utp > 0) {
        int32_t timeout = batch.last && batch.tcp == 0 ? 1 : 0;
        Manager_NoteWait(manager, timeout);
        if (!TransportSelect_Wait(sets[MANAGER_SET_UTP_READ], batch.utpSend ? sets[MANAGER_SET_UTP_WRITE] : nullptr,
                                  nullptr, timeout, &count))
            return false;
        if (count > 0)
            return true;
    }
    if (batch.tcp > 0) {
        int32_t timeout = batch.last ? 1 : 0;
        Manager_NoteWait(manager, timeout);
        if (!TransportSelect_Wait(sets[MANAGER_SET_TCP_READ], batch.tcpSend ? sets[MANAGER_SET_TCP_WRITE] : nullptr,
                                  nullptr, timeout, &count))
            return false;
        if (count > 0)
            return true;
    }
    return false;
}

int Manager_WaitTraffic(ManagerStruct *manager)
{
    // Works through the registered transports batch by batch until one has something ready. With
    // 150 idle TCP transports the batches hold 64, 64 and 22; the first two are only polled and
    // the third waits. The list is always empty on return and its transports are marked ready,
    // whether or not the wait saw anything on them.
    Manager_Check(manager);
    ManagerWaitRecord &record = manager->lastWait;
    record = ManagerWaitRecord{};
    for (int32_t &timeout : record.timeouts)
        timeout = -1;
    ManagerBatch batch{};
    while (!Linked_IsEmpty(&manager->trafficPeers)) {
        batch = Manager_FillBatch(manager);
        record.batches++;
        if (Manager_WaitBatch(manager, batch))
            break;
        // Nothing ready here: release this batch and try the rest.
        for (;;) {
            // Releases records from the head up to and including the one that ended the batch.
            // When the list ran out first, end is null and the loop goes on until the list is
            // empty.
            TrafficPeerStruct *head = Linked_GetFirst(&manager->trafficPeers);
            if (!head)
                break;
            Linked_Unlink(&manager->trafficPeers, head);
            Transport_SetReady(head->transport);
            if (head == batch.end)
                break;
        }
    }
    // After an early break this frees the batch that had something ready and everything behind it.
    Manager_RemoveAllTrafficPeers(manager);
    // Records are only ever taken, and all given back here: an untouched pool (every
    // pass of an idle download) has nothing to give back.
    int32_t used = 0;
    if (Pool_GetUsed(manager->trafficPool, &used) && used > 0)
        Pool_Reset(manager->trafficPool);
    record.lastBatchTcp = batch.tcp;
    record.lastBatchUtp = batch.utp;
    // Nothing was waited on, so a short sleep stands in for the wait; without it an idle manager
    // would take the processor for itself.
    if (batch.tcp == 0 && batch.utp == 0) {
        record.slept = 1;
        Kernel_Sleep(1);
    }
    return 1;
}

// ---- Identity: key pool and peer id -------------------------------------------

// The 768-bit prime the stream-encryption exchange publishes (generator 2).
static const char ManagerPrime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B"
    "302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";

static void Manager_IdentityInit(ManagerIdentity *identity)
{
    // Only empty numbers are made here. The slots' expiry stays 0, which Manager_RefreshKeys takes
    // as never filled, so key generation is put off until keys are first needed.
    for (ManagerKeySlot &slot : identity->slots) {
        BigInt_Create(&slot.prime);
        BigInt_Create(&slot.privateKey);
        BigInt_Create(&slot.publicKey);
    }
    BigInt_Create(&identity->generator);
    BigInt_SetWord(identity->generator, 2);
    Random_Create(&identity->random);
    // The seed comes from the system's secure source, with the tick count as a fallback. It feeds
    // general random choices only, such as ports, filler bytes and which slot to use.
    uint32_t seed = 0;
    if (!Random_SecureBytes(&seed, sizeof seed))
        seed = static_cast<uint32_t>(Time_GetTickMs());
    Random_Seed(identity->random, seed);
    // The uTP library draws from the standard generator.
    std::srand(seed);
}

static void Manager_IdentityCleanup(ManagerIdentity *identity)
{
    for (ManagerKeySlot &slot : identity->slots) {
        BigInt_Destroy(&slot.prime);
        BigInt_Destroy(&slot.privateKey);
        BigInt_Destroy(&slot.publicKey);
    }
    BigInt_Destroy(&identity->generator);
    Random_Destroy(&identity->random);
}

// Fills a slot with a fresh pair: the public key is the generator raised to the private key,
// modulo the prime. The private key has 20 bytes, or 160 bits.
static void Manager_RenewSlot(ManagerIdentity *identity, ManagerKeySlot *slot, double now, uint32_t r)
{
    BigInt_FromHex(slot->prime, ManagerPrime);
    // A secret: from the operating system's source, never from the seeded generator.
    uint8_t secret[20];
    Random_SecureBytes(secret, sizeof secret);
    BigInt_FromBytes(slot->privateKey, secret, sizeof secret);
    std::memset(secret, 0, sizeof secret);
    BigInt_ModExp(slot->publicKey, identity->generator, slot->privateKey, slot->prime);
    int32_t bytes = BigInt_NumBytes(slot->publicKey);
    // A value reduced by a 768-bit prime fits in 96 bytes; a longer one would not fit the
    // exchange's key field, so it ends the program.
    if (bytes > 96)
        OZUL_FATAL("Key generated too large (%d)\n", bytes);
    slot->expiry = now + (4 + (r % 4)) * 60000.0;
}

// Gives the caller copies of a key pair and its prime, so a later renewal of the slot does not
// change a pair already in use. At most one slot is renewed per call, which limits the cost to one
// exponentiation. The first calls fill the empty slots in turn; while none has expired, one of the
// four is drawn at random.
int Manager_RefreshKeys(ManagerStruct *manager, BigIntStruct *privateKey, BigIntStruct *publicKey,
                        BigIntStruct *prime)
{
    OZUL_CHECK_OBJECT(manager, ManagerTag);
    OZUL_CHECK_POINTER(privateKey);
    OZUL_CHECK_POINTER(publicKey);
    OZUL_CHECK_POINTER(prime);
    ManagerIdentity *identity = &manager->identity;
    double now = Time_GetSeconds();
    ManagerKeySlot *used = nullptr;
    for (ManagerKeySlot &slot : identity->slots)
        if (slot.expiry == 0 || slot.expiry < now) {
            used = &slot;
            break;
        }
    uint32_t r = Random_Next(identity->random);
    if (used)
        Manager_RenewSlot(identity, used, now, r);
    else
        used = &identity->slots[r % 4];
    BigInt_Copy(privateKey, used->privateKey);
    BigInt_Copy(publicKey, used->publicKey);
    BigInt_Copy(prime, used->prime);
    return 1;
}

// The running sum's start, shared by builder and verifier.
static uint32_t Manager_SumStart(uint8_t k)
{
    // For k = 1 the start is 31 + 90 = 121, or 0x79. Builder and verifier must agree on it, or no
    // peer id would pass.
    return static_cast<uint32_t>(k) * 31u + 0x5Au;
}

// Layout of the 20 bytes: the prefix, a 0 byte, the random byte k, seven masked bytes (unique id,
// then build tag), random filler, and a check byte. With a prefix of eight characters, k is at 8 +
// 1 = 9, the masked bytes at 10 to 16, the filler at 17 and 18 and the check byte at 19. A shorter
// prefix moves the fields forward and leaves more filler.
int Manager_BuildPeerId(ManagerStruct *manager)
{
    OZUL_CHECK_OBJECT(manager, ManagerTag);
    ManagerIdentity *identity = &manager->identity;
    uint8_t *id = identity->peerId;
    std::memset(id, 0, 20);
    int32_t n = 0;
    while (n < 8 && identity->peerIdPrefix[n]) {
        id[n] = static_cast<uint8_t>(identity->peerIdPrefix[n]);
        n++;
    }
    int32_t at = n + 1; // id[n] stays 0
    uint8_t k = static_cast<uint8_t>(Random_Next(identity->random));
    id[at++] = k;
    uint32_t s = Manager_SumStart(k);
    uint8_t plain[7];
    // Lowest byte first, whatever the machine's byte order; Manager_VerifyPeerId puts the number
    // together the same way.
    for (int i = 0; i < 4; i++)
        plain[i] = static_cast<uint8_t>(identity->uniqueId >> (8 * i));
    std::memcpy(plain + 4, ManagerBuildTag, 3);
    for (uint8_t byte : plain) {
        // Each byte is masked with k and the low byte of the running sum. For k = 1 the sum starts
        // at 0x79, so a plain 0 is stored as 0x78, the sum becomes 0xF1, and the next byte is
        // masked with 0xF0.
        id[at] = static_cast<uint8_t>(byte ^ (s & 0xFF) ^ k);
        // The sum takes in the stored byte, not the plain one, so the verifier can follow it while
        // it unmasks.
        s += id[at++];
    }
    while (at < 19) {
        id[at] = static_cast<uint8_t>(Random_Next(identity->random));
        s += id[at++];
    }
    id[19] = static_cast<uint8_t>(s);
    // The leading printable bytes, a blank, then all 20 bytes in hexadecimal.
    char text[80];
    // At most 20 characters, a blank and 40 hexadecimal digits, 62 bytes with the terminator, so
    // 80 are enough. The 0 byte after the prefix ends the printable part.
    int32_t shown = 0;
    while (shown < 20 && id[shown] >= 32 && id[shown] <= 126) {
        text[shown] = static_cast<char>(id[shown]);
        shown++;
    }
    text[shown] = 0;
    String_Append(sizeof text, text, " ");
    for (int32_t i = 0; i < 20; i++)
        String_AppendFormat(sizeof text, text, "%.2X", static_cast<uint32_t>(id[i]));
    Debug_Log("Torrent Agent: %s\n", text);
    if (!Manager_VerifyPeerId(id))
        OZUL_FATAL("Torrent agent corrupted!\n");
    return 1;
}

// Runs the builder's steps backwards: it finds the 0 byte, reads k, unmasks seven bytes while
// summing the stored ones, adds the filler and compares the low byte of the sum with the last
// byte. The prefix and k itself are not summed, though k sets the start. An id that passes has its
// build tag and unique id logged.
int Manager_VerifyPeerId(const uint8_t *peerId)
{
    OZUL_CHECK_POINTER(peerId);
    int32_t at = 0;
    while (at < 9 && peerId[at] != 0)
        at++;
    // The prefix ends at its 0 byte; the fields must fit before the check byte.
    if (at + 1 + 7 > 19)
        return 0;
    at++;
    uint8_t k = peerId[at++];
    uint32_t s = Manager_SumStart(k);
    uint8_t plain[7];
    for (uint8_t &byte : plain) {
        byte = static_cast<uint8_t>(peerId[at] ^ (s & 0xFF) ^ k);
        s += peerId[at++];
    }
    while (at < 19)
        s += peerId[at++];
    if (static_cast<uint8_t>(s) != peerId[19])
        return 0;
    // The bytes 78 56 34 12 give 0x12345678. The top byte is widened to unsigned first, so that
    // the shift by 24 cannot run into a sign bit.
    uint32_t unique = plain[0] | (plain[1] << 8) | (plain[2] << 16) | (static_cast<uint32_t>(plain[3]) << 24);
    char tag[4] = {static_cast<char>(plain[4]), static_cast<char>(plain[5]), static_cast<char>(plain[6]), 0};
    Debug_Log("Using core (%s):%.8X\n", tag, unique);
    return 1;
}

// Rebuilds the whole peer id at once, with new random bytes, so the id changes even when the
// prefix is the same. Peers that were told the old id are not informed here.
int Manager_SetPeerIdPrefix(ManagerStruct *manager, const char *prefix)
{
    OZUL_CHECK_OBJECT(manager, ManagerTag);
    OZUL_CHECK_POINTER(prefix);
    String_Copy(manager->identity.peerIdPrefix, MANAGER_PEER_ID_PREFIX_SIZE, prefix);
    return Manager_BuildPeerId(manager);
}

int Manager_GetPeerId(ManagerStruct *manager, uint8_t *peerId)
{
    OZUL_CHECK_OBJECT(manager, ManagerTag);
    OZUL_CHECK_POINTER(peerId);
    std::memcpy(peerId, manager->identity.peerId, 20);
    return 1;
}

int Manager_GetMacAddress(ManagerStruct *manager, uint8_t *address)
{
    OZUL_CHECK_OBJECT(manager, ManagerTag);
    OZUL_CHECK_POINTER(address);
    std::memcpy(address, manager->identity.macAddress, 6);
    return 1;
}

// Takes the first of up to ten network adapters whose hardware address is not all zero and derives
// the unique id from it by CRC-32. The same adapter therefore gives the same id after a restart.
// The search ends early at the first index for which there is no adapter.
int Manager_MakeUniqueId(ManagerStruct *manager)
{
    OZUL_CHECK_OBJECT(manager, ManagerTag);
    ManagerIdentity *identity = &manager->identity;
    std::memset(identity->macAddress, 0, 6);
    static const uint8_t zero[6] = {};
    for (int32_t i = 0; i < 10; i++) {
        PlatformAdapter adapter{};
        if (!PlatformNet_GetAdapter(i, &adapter))
            break;
        if (std::memcmp(adapter.mac, zero, 6) != 0) {
            std::memcpy(identity->macAddress, adapter.mac, 6);
            break;
        }
    }
    // The instance text is always empty; its CRC-32 is 0.
    identity->uniqueId = Crc32_Buffer(identity->macAddress, 6);
    Debug_Log("Unique ID: %.8X\n", identity->uniqueId);
    return 1;
}

// Builds a prefix from the program's version. Without version information it returns 0 and leaves
// the current prefix and peer id as they are.
int Manager_SetPeerIdPrefixFromVersion(ManagerStruct *manager)
{
    Manager_Check(manager);
    int32_t major = 0, minor = 0, build = 0, revision = 0;
    if (!String_GetProgramVersion(&major, &minor, &build, &revision))
        return 0;
    char digits[STRING_FOURCC_SIZE] = "";
    String_FormatFourCC(digits, major, minor, build, revision);
    char prefix[MANAGER_PEER_ID_PREFIX_SIZE] = "";
    // The precisions cap the text at 1 + 2 + 4 + 1 = 8 characters, which is all that the peer id
    // can take.
    String_Format(prefix, sizeof prefix, "-%.2s%.4s-", "QY", digits);
    return Manager_SetPeerIdPrefix(manager, prefix);
}
