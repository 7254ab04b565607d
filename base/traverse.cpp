// base/traverse.cpp — NAT traversal object and thread (traverse.h).
#include "base/traverse.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

#include "base/alert.h"
#include "base/manager.h"
#include "net/natpmp.h"
#include "net/socket.h"
#include "net/stunc.h"
#include "net/upnp.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/thread.h"

// Keeps the host's listening port reachable through a NAT gateway from one background thread,
// using STUN, UPnP and NAT-PMP clients owned by the traverse object. Traverse_SetActive starts and
// stops that thread. On each wake it runs one pending discovery pass or, when none is pending, the
// upkeep that renews mappings and schedules new passes. Results reach other threads as flags, a
// NAT type and a gateway model in the object, which the getters and Traverse_GetStatusBits read.
// One mutex guards the shared strings, another serialises starting and stopping.
static const char OzulModulePath[] = ".\\base\\traverse";

// Traverse_Create stores this pointer in the object and Traverse_Destroy clears it, so the check
// on entry can tell a live object from a destroyed one.
const char TraverseTag[] = "TraverseStruct:.\\base\\traverse";

static TraverseStruct *Traverse_Check(TraverseStruct *traverse)
{
    OZUL_CHECK_OBJECT(traverse, TraverseTag);
    return traverse;
}

// Alerts of the thread's progress, printed with the verbose flag only.
template <typename... A>
static void Traverse_Alert(TraverseStruct *traverse, const char *format, A... args)
{
    if (traverse->verbose)
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, format, args...);
}

// Builds the object idle: no thread runs until Traverse_SetActive. The intervals are in seconds,
// the wake and join times in milliseconds.
int Traverse_Create(TraverseStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *traverse = new (Memory_Alloc(sizeof(TraverseStruct), OZUL_HERE)) TraverseStruct();
    traverse->tag = TraverseTag;
    traverse->verbose = 1;
    traverse->rescanInterval = 3600;
    traverse->checkInterval = 600;
    traverse->wakeMs = 1000;
    traverse->joinTimeoutMs = TRAVERSE_JOIN_TIMEOUT_MS;
    // This text is written into every UPnP mapping added and is how removal recognises them later.
    // Change it and entries left by an earlier run under the old text are no longer found.
    String_Copy(traverse->description, sizeof traverse->description, "ZVN-Dynamic");
    Mutex_Create(&traverse->mutex);
    Mutex_Create(&traverse->activeMutex);
    Event_Create(&traverse->stopEvent);
    Event_Set(traverse->stopEvent, 0);
    UPnP_Create(&traverse->upnp);
    UPnP_SetLongSearchWait(traverse->upnp);
    NATPMP_Create(&traverse->natpmp);
    StunClient_Create(&traverse->stun);
    // All three clients point at the same stop flag inside this object, so one store in
    // Traverse_Stop reaches whichever client is at work. The object must therefore outlive the
    // clients.
    traverse->upnp->cancel = traverse->natpmp->cancel = traverse->stun->cancel = &traverse->stopping;
    *handle = traverse;
    return 1;
}

// Stops the thread first, then frees the clients before the object whose stop flag they point to.
// If the thread outlasts the join timeout, nothing is freed and the handle stays set, so a later
// call can finish the job once the thread has ended.
int Traverse_Destroy(TraverseStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    TraverseStruct *traverse = Traverse_Check(*handle);
    Traverse_SetActive(traverse, 0);
    if (traverse->stuck) {
        // The thread did not end: everything here may still be in its hands.
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Traverse thread still running, nothing freed");
        return 1;
    }
    StunClient_Destroy(&traverse->stun);
    NATPMP_Destroy(&traverse->natpmp);
    UPnP_Destroy(&traverse->upnp);
    Event_Destroy(&traverse->stopEvent);
    Mutex_Destroy(&traverse->activeMutex);
    Mutex_Destroy(&traverse->mutex);
    *handle = nullptr;
    traverse->tag = nullptr;
    // The object was built with placement new in pool memory, so its destructor is run by hand
    // before the memory goes back with the same size.
    traverse->~TraverseStruct();
    Memory_Free(traverse, sizeof(TraverseStruct), OZUL_HERE);
    return 1;
}

// The thread reads this pointer without taking the mutex, so set it before activation. With a null
// manager the listening port counts as 0 and no external address is reported.
int Traverse_SetManager(TraverseStruct *traverse, ManagerStruct *manager)
{
    Traverse_Check(traverse)->manager = manager;
    return 1;
}

// Asks the thread itself as well as the flag, because the flag stays set after a late exit until
// the next Traverse_SetActive clears it.
int Traverse_IsStuck(TraverseStruct *traverse)
{
    Traverse_Check(traverse);
    return traverse->stuck && Thread_IsRunning(traverse->thread);
}

int Traverse_SetStunServer(TraverseStruct *traverse, const char *server)
{
    Traverse_Check(traverse);
    OZUL_CHECK_POINTER(server);
    // The name and its terminating zero must both fit in STUN_SERVER_SIZE; a longer one is refused
    // and the old server kept rather than cut short.
    if (String_Length(server) >= STUN_SERVER_SIZE) {
        Debug_Log("STUN server name too long [%s]\n", server);
        return 0;
    }
    // The STUN pass copies the name under the same mutex, so it sees either the old or the new
    // server whole. The change takes effect at the next STUN pass.
    Mutex_Lock(traverse->mutex, OZUL_HERE);
    String_Copy(traverse->stunServer, sizeof traverse->stunServer, server);
    Mutex_Unlock(traverse->mutex, OZUL_HERE);
    return 1;
}

// Lends the client; the object keeps ownership and frees it in Traverse_Destroy.
int Traverse_GetUPnP(TraverseStruct *traverse, UPNPStruct **upnp)
{
    Traverse_Check(traverse);
    OZUL_CHECK_POINTER(upnp);
    *upnp = traverse->upnp;
    return 1;
}

// ---- UPnP mappings ------------------------------------------------------------------

namespace {

// SYNC_ADD makes sure one port and protocol is mapped; SYNC_REMOVE ignores both and deletes by
// description.
enum SyncMode { SYNC_ADD, SYNC_REMOVE };

// The fields of one mapping entry, as far as the action declares them.
struct MappingEntry {
    char remoteHost[UPNP_TEXT_SIZE], externalPort[UPNP_TEXT_SIZE], protocol[UPNP_TEXT_SIZE],
        internalClient[UPNP_TEXT_SIZE], internalPort[UPNP_TEXT_SIZE], enabled[UPNP_TEXT_SIZE],
        description[UPNP_TEXT_SIZE], leaseDuration[UPNP_TEXT_SIZE];
};

// One gateway service that lists mappings.
struct MappingService {
    UPNPStruct *upnp;
    UPnPBaseRecord *base;
    UPnPDeviceRecord *device;
    UPnPServiceRecord *service;
    char ownAddress[SOCKET_TEXT_SIZE];
};

} // namespace

static void Traverse_ReadArgument(const MappingService &at, UPnPActionRecord *action, const char *name, char *output)
{
    // Emptied first, so an argument the action does not declare reads as an empty string instead
    // of the previous entry's text.
    output[0] = 0;
    UPnPArgumentRecord *argument = nullptr;
    if (UPnP_FindArgument(at.upnp, at.base, at.service, action, name, &argument))
        UPnP_GetResponseArgument(at.upnp, at.base, at.device, at.service, action, argument, output);
}

// Entry index of the service; 0 when the gateway has none (or answered a fault).
static int Traverse_GetEntry(const MappingService &at, UPnPActionRecord *action, int32_t index, MappingEntry *entry)
{
    char number[16];
    String_Format(number, sizeof number, "%d", index);
    if (!UPnP_CallAction(at.upnp, at.base, at.device, at.service, action, 1, "NewPortMappingIndex", number))
        return 0;
    Traverse_ReadArgument(at, action, "NewRemoteHost", entry->remoteHost);
    Traverse_ReadArgument(at, action, "NewExternalPort", entry->externalPort);
    Traverse_ReadArgument(at, action, "NewProtocol", entry->protocol);
    Traverse_ReadArgument(at, action, "NewInternalClient", entry->internalClient);
    Traverse_ReadArgument(at, action, "NewInternalPort", entry->internalPort);
    Traverse_ReadArgument(at, action, "NewEnabled", entry->enabled);
    Traverse_ReadArgument(at, action, "NewPortMappingDescription", entry->description);
    Traverse_ReadArgument(at, action, "NewLeaseDuration", entry->leaseDuration);
    return 1;
}

// A gateway identifies a mapping by remote host, external port and protocol, so these three are
// passed back just as they were read. Returns 0 if the service has no delete action or the call
// fails, which tells the caller not to restart its walk.
static int Traverse_Delete(TraverseStruct *traverse, const MappingService &at, const MappingEntry &entry)
{
    UPnPActionRecord *remove = nullptr;
    if (!UPnP_FindAction(at.upnp, at.base, at.service, "DeletePortMapping", &remove))
        return 0;
    Traverse_Alert(traverse, "Dangling member found - removing");
    return UPnP_CallAction(at.upnp, at.base, at.device, at.service, remove, 3, "NewRemoteHost", entry.remoteHost,
                           "NewExternalPort", entry.externalPort, "NewProtocol", entry.protocol);
}

// Asks for the same port outside and inside, from any remote host (empty), with lease 0, meaning
// no set expiry. Such an entry can outlive the process, which is why old entries are cleared when
// a gateway is first found.
static void Traverse_Add(TraverseStruct *traverse, const MappingService &at, const char *port, const char *protocol)
{
    Traverse_Alert(traverse, "Member not found - adding [%s] [%s] [%s] [%s]", "", at.ownAddress, port, protocol);
    UPnPActionRecord *add = nullptr;
    int added = UPnP_FindAction(at.upnp, at.base, at.service, "AddPortMapping", &add) &&
                UPnP_CallAction(at.upnp, at.base, at.device, at.service, add, 8, "NewEnabled", "1", "NewRemoteHost",
                                "", "NewLeaseDuration", "0", "NewInternalPort", port, "NewExternalPort", port,
                                "NewProtocol", protocol, "NewInternalClient", at.ownAddress,
                                "NewPortMappingDescription", traverse->description);
    traverse->upnpMapped = added;
}

// Walks the service's mapping list once for adding, or again from the top after each deletion.
// TRAVERSE_ENTRY_LIMIT bounds one walk even if a gateway answers every index.
static void Traverse_SyncService(TraverseStruct *traverse, const MappingService &at, UPnPActionRecord *list,
                                 SyncMode mode, const char *port, const char *protocol)
{
    int found = 0;
    int32_t removals = 0;
    MappingEntry entry;
    for (int32_t index = 0; index < TRAVERSE_ENTRY_LIMIT && Traverse_GetEntry(at, list, index, &entry); index++) {
        if (traverse->verbose)
            Debug_Log("Map %d:%s [%s] [%s] (%s) /%s/ [%s] (%s) : %s\n", index + 1, entry.enabled, entry.description,
                      entry.remoteHost, entry.externalPort, entry.protocol, entry.internalClient,
                      entry.internalPort, entry.leaseDuration);
        // Another host's mapping is not ours, whatever it is called.
        if (strcasecmp(entry.internalClient, at.ownAddress) != 0)
            continue;
        if (mode == SYNC_ADD) {
            // Only an entry open to any remote host counts as ours. The internal port is not
            // compared, and the walk goes on after a match so the verbose log shows the whole
            // list.
            if (entry.remoteHost[0] == 0 && strcasecmp(entry.externalPort, port) == 0 &&
                strcasecmp(entry.protocol, protocol) == 0) {
                traverse->upnpMapped = 1;
                found = 1;
            }
            continue;
        }
        // The limit is tested before the delete call, so it caps both deletions and restarts and
        // the loop ends even if a gateway reports success but keeps the entry. A failed delete
        // just moves on to the next index.
        if (strcasecmp(entry.description, traverse->description) == 0 && removals < TRAVERSE_REMOVAL_LIMIT &&
            Traverse_Delete(traverse, at, entry)) {
            removals++;
            // Deleting index 1 of 0, 1, 2 moves the old 2 down to 1, and going on to 2 would skip
            // it. The loop's increment turns -1 into 0.
            index = -1; // the gateway's list has moved up: read it again
        }
    }
    if (mode == SYNC_ADD && !found)
        Traverse_Add(traverse, at, port, protocol);
    if (mode == SYNC_REMOVE)
        traverse->upnpMapped = 0;
}

// At every gateway and device, the first service that lists mappings: make sure of
// the mapping of port and protocol (add) or remove every mapping of ours (remove).
static void Traverse_SyncUPnPMappings(TraverseStruct *traverse, SyncMode mode, const char *port,
                                      const char *protocol)
{
    MappingService at = {traverse->upnp, nullptr, nullptr, nullptr, {}};
    for (int more = UPnP_GetFirstBase(at.upnp, &at.base); more; more = UPnP_GetNextBase(at.base, &at.base)) {
        uint8_t own[4];
        UPnP_GetBaseAddress(at.base, own);
        Socket_IPToText(own, at.ownAddress);
        for (int device = UPnP_GetFirstDevice(at.base, &at.device); device;
             device = UPnP_GetNextDevice(at.device, &at.device)) {
            for (int service = UPnP_GetFirstService(at.device, &at.service); service;
                 service = UPnP_GetNextService(at.service, &at.service)) {
                UPnPActionRecord *list = nullptr;
                if (UPnP_FindAction(at.upnp, at.base, at.service, "GetGenericPortMappingEntry", &list)) {
                    Traverse_SyncService(traverse, at, list, mode, port, protocol);
                    // Leaves only the service loop: one listing service per device is enough, and
                    // the walk continues with the next device.
                    break;
                }
            }
        }
    }
}

// ---- The thread's tasks ---------------------------------------------------------------

namespace {

// State of one thread run, held on the thread's stack, so it needs no lock and starts from zero
// each time. With both times at 0, the first upkeep compares the clock itself with the intervals.
struct TraverseRun {
    int32_t stunPending, upnpPending, natpmpPending;
    int32_t stunPasses, upnpPasses, natpmpPasses;
    int32_t upnpFound; // a UPnP pass has found a gateway
    double lastCheck, lastRescan;
};

} // namespace

// 0 without a manager; the NAT-PMP pass takes 0 as nothing to map.
static int32_t Traverse_ListenPort(TraverseStruct *traverse)
{
    uint32_t port = 0;
    if (traverse->manager)
        Manager_GetLocalAddress(traverse->manager, &port);
    return static_cast<int32_t>(port);
}

// Runs one STUN test and publishes its result. With no server set, the earlier NAT type and flag
// stay as they were, and the pass still counts as done.
static void Traverse_StunPass(TraverseStruct *traverse, TraverseRun *run)
{
    Traverse_Alert(traverse, "Traverse STUN discovery started (%d)", run->stunPasses);
    char server[TRAVERSE_SERVER_SIZE];
    // Copied out so that the mutex is not held during the network test, which would block
    // Traverse_SetStunServer and the model getter for as long as it lasts.
    Mutex_Lock(traverse->mutex, OZUL_HERE);
    String_Copy(server, sizeof server, traverse->stunServer);
    Mutex_Unlock(traverse->mutex, OZUL_HERE);
    // Without a server nobody is asked: no third party learns of this host.
    if (server[0] != 0) {
        StunClient_Reset(traverse->stun);
        StunClient_SetServer(traverse->stun, server);
        int found = StunClient_Test(traverse->stun);
        int32_t type = 0;
        StunClient_GetNATType(traverse->stun, &type);
        uint8_t address[4];
        uint32_t port = 0;
        StunClient_GetPublicAddress(traverse->stun, address, &port);
        traverse->natType = type;
        traverse->stunFlag = found;
        if (traverse->manager)
            Manager_SetExternalIP(traverse->manager, address);
    }
    run->stunPasses++;
    run->stunPending = 0;
}

// Publishes the first gateway's model, or an empty string when no gateway is known.
static void Traverse_UpdateModel(TraverseStruct *traverse)
{
    UPnPBaseRecord *base = nullptr;
    char model[UPNP_TEXT_SIZE] = "";
    if (UPnP_GetFirstBase(traverse->upnp, &base))
        UPnP_GetBaseModelName(base, model, sizeof model);
    Traverse_SetGatewayModel(traverse, model);
}

// Searches afresh for gateways. It adds no mapping itself; that is left to the next check in
// Traverse_Upkeep.
static void Traverse_UPnPPass(TraverseStruct *traverse, TraverseRun *run, double now)
{
    Traverse_Alert(traverse, "Traverse UPNP discovery started (%d)", run->upnpPasses);
    UPnP_ClearBases(traverse->upnp);
    // The list has just been emptied, so this blanks the published model and readers do not see
    // the old gateway's name while the search runs.
    Traverse_UpdateModel(traverse);
    UPnP_Discover(traverse->upnp);
    Traverse_UpdateModel(traverse);
    UPnPBaseRecord *base = nullptr;
    if (UPnP_GetFirstBase(traverse->upnp, &base)) {
        // Done once per thread run, at the first pass that finds a gateway; repeating it on later
        // rescans would tear down the mappings this run has made. Moving lastRescan puts the next
        // full rescan a whole interval after this.
        if (!run->upnpFound) {
            run->upnpFound = 1;
            Traverse_Alert(traverse, "Traverse clearing any previous UPNP entries");
            Traverse_SyncUPnPMappings(traverse, SYNC_REMOVE, "", "");
            run->lastRescan = now;
        }
        run->upnpPasses++;
    }
    // Cleared even when nothing was found; the next check in Traverse_Upkeep sets it again while
    // there is still no gateway.
    run->upnpPending = 0;
}

// Both mappings of port at the client's gateway; *granted the public port given.
static int Traverse_MapNATPMP(TraverseStruct *traverse, uint32_t port, uint32_t *granted)
{
    uint32_t lifetime = 0, udp = 0;
    // The lifetime asked for is one rescan interval, 3600 seconds by default, since each rescan
    // asks again.
    uint32_t asked = static_cast<uint32_t>(traverse->rescanInterval);
    // TCP is asked for only after UDP succeeds. The port handed back is the one granted for TCP;
    // the UDP one is not passed on.
    return NATPMP_AddMapping(traverse->natpmp, NATPMP_UDP, port, port, asked, &udp, &lifetime) &&
           NATPMP_AddMapping(traverse->natpmp, NATPMP_TCP, port, port, asked, granted, &lifetime);
}

// One adapter's gateway: 1 when both mappings were granted there.
static int Traverse_NATPMPGateway(TraverseStruct *traverse, TraverseRun *run, const char *gateway)
{
    uint8_t address[4];
    unsigned a, b, c, d;
    if (std::sscanf(gateway, "%u.%u.%u.%u", &a, &b, &c, &d) != 4 || a == 0 || a > 255 || b > 255 || c > 255 ||
        d > 255)
        return 0;
    address[0] = static_cast<uint8_t>(a);
    address[1] = static_cast<uint8_t>(b);
    address[2] = static_cast<uint8_t>(c);
    address[3] = static_cast<uint8_t>(d);
    NATPMP_Reset(traverse->natpmp);
    NATPMP_SetGateway(traverse->natpmp, address);
    Traverse_Alert(traverse, "Traverse NATPMP discovery started (%s:5351)", gateway);
    // Also serves as a probe: a gateway that does not answer this is given no mapping requests.
    if (!NATPMP_GetExternalAddress(traverse->natpmp))
        return 0;
    uint32_t port = static_cast<uint32_t>(Traverse_ListenPort(traverse));
    if (port == 0)
        return 0;
    // natpmpPasses rises only after a whole pass, so each gateway tried in the thread's first pass
    // is cleared, and later passes renew without removing first.
    if (run->natpmpPasses == 0) {
        Traverse_Alert(traverse, "Traverse clearing any previous NATPMP entries");
        NATPMP_RemoveMapping(traverse->natpmp, NATPMP_UDP, port, port);
        NATPMP_RemoveMapping(traverse->natpmp, NATPMP_TCP, port, port);
    }
    Traverse_Alert(traverse, "Traverse mapping NATPMP entries (%d)", port);
    uint32_t granted = 0;
    if (!Traverse_MapNATPMP(traverse, port, &granted))
        return 0;
    // If 7000 was asked for and 7001 granted, the listener moves to 7001 and 7001 is then
    // requested for itself. A granted port of 0 is not treated as a move.
    if (granted != port && granted != 0) {
        // The listener moves to the port the gateway gave, and that port is mapped
        // to itself so the gateway forwards to where we listen.
        if (traverse->manager)
            Manager_SetListenPort(traverse->manager, static_cast<int32_t>(granted));
        uint32_t again = 0;
        if (!Traverse_MapNATPMP(traverse, granted, &again))
            return 0;
    }
    return 1;
}

// Tries the gateways of connected adapters in order and stops at the first that grants both
// mappings. The flag is cleared up front, so it reads 0 while the pass runs and stays 0 if none
// grants.
static void Traverse_NATPMPPass(TraverseStruct *traverse, TraverseRun *run)
{
    traverse->natpmpMapped = 0;
    char gateway[SOCKET_TEXT_SIZE];
    for (int32_t i = 0; Socket_GetAdapterGateway(i, gateway, sizeof gateway); i++) {
        int32_t connected = 0;
        Socket_IsAdapterConnected(i, &connected);
        if (!connected)
            continue;
        if (Traverse_NATPMPGateway(traverse, run, gateway)) {
            traverse->natpmpMapped = 1;
            break;
        }
    }
    run->natpmpPasses++;
    run->natpmpPending = 0;
}

// Runs only on wakes with no pass pending. The check restores UPnP mappings that a gateway has
// dropped, or asks for a new search if no gateway is known; the rescan repeats all three
// discoveries.
static void Traverse_Upkeep(TraverseStruct *traverse, TraverseRun *run, double now)
{
    // Strictly greater: with lastCheck 1000 and an interval of 600, a check runs at 1601 but not
    // at 1600. Setting lastCheck to now means a long delay leads to one check, not several in a
    // row.
    if (now - run->lastCheck > traverse->checkInterval) {
        Traverse_Alert(traverse, "Traverse check interval triggered");
        UPnPBaseRecord *base = nullptr;
        if (!UPnP_GetFirstBase(traverse->upnp, &base)) {
            run->upnpPending = 1;
        } else {
            char port[16];
            String_Format(port, sizeof port, "%d", Traverse_ListenPort(traverse));
            Traverse_SyncUPnPMappings(traverse, SYNC_ADD, port, "TCP");
            Traverse_SyncUPnPMappings(traverse, SYNC_ADD, port, "UDP");
        }
        traverse->checks++;
        run->lastCheck = now;
    }
    if (now - run->lastRescan > traverse->rescanInterval) {
        Traverse_Alert(traverse, "Traverse rescanning");
        run->stunPending = run->upnpPending = run->natpmpPending = 1;
        run->lastRescan = now;
    }
}

// The NAT type is left alone, so its status bit outlasts a stop.
static void Traverse_ClearFlags(TraverseStruct *traverse)
{
    traverse->upnpMapped = 0;
    traverse->natpmpMapped = 0;
    traverse->stunFlag = 0;
}

// Body of the thread. One task per wake, in the order STUN, UPnP, NAT-PMP, so the stop event is
// looked at between any two of them; after a rescan request the passes take three successive
// wakes.
static void Traverse_Thread(void *argument)
{
    auto *traverse = static_cast<TraverseStruct *>(argument);
    Traverse_ClearFlags(traverse);
    Traverse_Alert(traverse, "Traverse thread running");
    TraverseRun run = {};
    for (;;) {
        int stop = 0;
        // The wait is both the pacing, one wakeMs per turn, and the stop signal. A failed wait
        // also ends the thread, since looping on it would spin without pause.
        if (!Event_Wait(traverse->stopEvent, traverse->wakeMs, &stop, OZUL_HERE) || stop)
            break;
        double now = Time_GetSeconds();
        if (run.stunPending)
            Traverse_StunPass(traverse, &run);
        else if (run.upnpPending)
            Traverse_UPnPPass(traverse, &run, now);
        else if (run.natpmpPending)
            Traverse_NATPMPPass(traverse, &run);
        else
            Traverse_Upkeep(traverse, &run, now);
    }
    Traverse_Alert(traverse, "Shutting down active mapping");
    // Only UPnP entries are asked to be removed here; NAT-PMP mappings run out with their
    // lifetime.
    Traverse_SyncUPnPMappings(traverse, SYNC_REMOVE, "", "");
    Traverse_Alert(traverse, "Traverse thread shutting down");
    Traverse_ClearFlags(traverse);
}

// Called with activeMutex held. Refuses while an earlier thread is still running, because both
// would use the same clients, event and flags.
static int Traverse_Start(TraverseStruct *traverse)
{
    if (traverse->stuck) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Traverse thread from an earlier start still running");
        return 0;
    }
    traverse->stuck = 0;
    Traverse_Alert(traverse, "Starting traverse thread");
    // Traverse_Stop leaves the event and the stop flag set. Both must be reset before the thread
    // is created, or it would leave at its first wait.
    Event_Set(traverse->stopEvent, 0);
    traverse->stopping = 0;
    if (!Thread_Create(&traverse->thread, Traverse_Thread, traverse)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to create traverse thread (%d)", errno);
        return 0;
    }
    return 1;
}

// Called with activeMutex held. The flag is for a client call in progress, the event for a thread
// waiting between tasks, so both are set.
static void Traverse_Stop(TraverseStruct *traverse)
{
    Traverse_Alert(traverse, "Shutting down traverse thread");
    traverse->stopping = 1;
    Event_Set(traverse->stopEvent, 1);
    if (!Thread_Wait(traverse->thread, traverse->joinTimeoutMs)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Timeout waiting on traverse thread shutdown");
        // The thread handle is kept here, unlike after a normal stop, so that later calls can ask
        // whether the thread has ended.
        traverse->stuck = 1;
        return;
    }
    traverse->thread = nullptr;
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Traverse thread shut down successful");
}

// Starts or stops the thread only when the state changes. A stop that times out still counts as
// inactive and returns 1, with stuck recording the rest; a failed start returns 0 and leaves the
// state inactive.
int Traverse_SetActive(TraverseStruct *traverse, int32_t active)
{
    Traverse_Check(traverse);
    // Reduced to 0 or 1 so that, say, 5 compares equal to an active state of 1 and does not start
    // a second thread.
    active = active != 0;
    // Held through the whole join, so it must not be the other mutex: the thread takes that one
    // for the server name and the model, and the join would then wait on a thread waiting for its
    // caller.
    if (!Mutex_Lock(traverse->activeMutex, OZUL_HERE))
        return 0;
    // A thread whose stop timed out may have ended since.
    if (traverse->stuck && !Thread_IsRunning(traverse->thread)) {
        traverse->stuck = 0;
        traverse->thread = nullptr;
    }
    int result = 1;
    if (active != traverse->active) {
        if (active)
            result = Traverse_Start(traverse);
        else
            Traverse_Stop(traverse);
        if (result)
            traverse->active = active;
    }
    Mutex_Unlock(traverse->activeMutex, OZUL_HERE);
    return result;
}

int Traverse_IsUPnPMapped(TraverseStruct *traverse, int32_t *flag)
{
    Traverse_Check(traverse);
    OZUL_CHECK_POINTER(flag);
    *flag = traverse->upnpMapped;
    return 1;
}

int Traverse_IsNATPMPMapped(TraverseStruct *traverse, int32_t *flag)
{
    Traverse_Check(traverse);
    OZUL_CHECK_POINTER(flag);
    *flag = traverse->natpmpMapped;
    return 1;
}

int Traverse_GetNATType(TraverseStruct *traverse, int32_t *type)
{
    Traverse_Check(traverse);
    OZUL_CHECK_POINTER(type);
    *type = traverse->natType;
    return 1;
}

int Traverse_HasExternalAddress(TraverseStruct *traverse, int32_t *flag)
{
    Traverse_Check(traverse);
    OZUL_CHECK_POINTER(flag);
    *flag = traverse->stunFlag == 1;
    return 1;
}

// The caller's buffer must hold TRAVERSE_MODEL_SIZE bytes. Returns 0 with an empty string while no
// model is known.
int Traverse_GetGatewayModel(TraverseStruct *traverse, char *model)
{
    Traverse_Check(traverse);
    OZUL_CHECK_POINTER(model);
    Mutex_Lock(traverse->mutex, OZUL_HERE);
    String_Copy(model, TRAVERSE_MODEL_SIZE, traverse->gatewayModel);
    Mutex_Unlock(traverse->mutex, OZUL_HERE);
    return model[0] != '\0';
}

int Traverse_SetUPnPMapped(TraverseStruct *traverse, int32_t flag)
{
    Traverse_Check(traverse);
    traverse->upnpMapped = flag != 0;
    return 1;
}

int Traverse_SetNATPMPMapped(TraverseStruct *traverse, int32_t flag)
{
    Traverse_Check(traverse);
    traverse->natpmpMapped = flag != 0;
    return 1;
}

// Stores found unchanged, unlike the two mapping setters, so pass exactly 1 for a found address.
int Traverse_SetStunResult(TraverseStruct *traverse, int32_t found, int32_t natType)
{
    Traverse_Check(traverse);
    traverse->stunFlag = found;
    traverse->natType = natType;
    return 1;
}

int Traverse_SetGatewayModel(TraverseStruct *traverse, const char *model)
{
    Traverse_Check(traverse);
    OZUL_CHECK_POINTER(model);
    Mutex_Lock(traverse->mutex, OZUL_HERE);
    String_Copy(traverse->gatewayModel, sizeof traverse->gatewayModel, model);
    Mutex_Unlock(traverse->mutex, OZUL_HERE);
    return 1;
}

// Each known type has a bit of its own, so at most one is set; a type not listed gives 0 rather
// than a wrong bit.
static uint32_t Traverse_NATTypeBit(int32_t type)
{
    switch (type) {
    case TRAVERSE_NAT_UDP_BLOCKED: return 0x20;
    case TRAVERSE_NAT_OPEN: return 0x40;
    case TRAVERSE_NAT_SYMMETRIC_FIREWALL: return 0x80;
    case TRAVERSE_NAT_FULL_CONE: return 0x100;
    case TRAVERSE_NAT_SYMMETRIC: return 0x200;
    case TRAVERSE_NAT_RESTRICTED_CONE: return 0x400;
    case TRAVERSE_NAT_PORT_RESTRICTED: return 0x800;
    default: return 0;
    }
}

// Packs the separate results into one word. A full-cone NAT with only a UPnP mapping gives
// TRAVERSE_FLAG_UPNP_MAPPED with 0x100. The fields are read one after another without the mutex,
// so a pass running meanwhile may show in some bits and not yet in others.
int Traverse_GetStatusBits(TraverseStruct *traverse, uint32_t *bits)
{
    Traverse_Check(traverse);
    OZUL_CHECK_POINTER(bits);
    *bits = (traverse->upnpMapped ? TRAVERSE_FLAG_UPNP_MAPPED : 0u) |
            (traverse->natpmpMapped ? TRAVERSE_FLAG_NATPMP_MAPPED : 0u) |
            (traverse->stunFlag == 1 ? TRAVERSE_FLAG_EXTERNAL_ADDRESS : 0u) | Traverse_NATTypeBit(traverse->natType);
    return 1;
}
