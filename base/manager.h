// manager.h — the engine manager: the root of the transfer engine. It owns the
// engine-wide services (IP filter, NAT traversal record, resume files, storage pool,
// cache manager, traffic shaper, transfer log, random generator), the downloads
// (members with use counts), the listeners, the accepted peers that have not said
// yet which download they want, the traffic wait and the engine's identity, and it
// runs the manager thread that steps all of it in passes.
//
// Threads: the application's threads create and destroy the manager, change the
// settings, add, close and release members; everything of a pass runs on the
// manager thread. The members mutex guards the member list, the count, every use
// count and closing flag; it is never held while a download steps. The state, the
// settings and the handshake counter are word-sized values read without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/linked.h"

struct StorageStruct;
struct CacheManagerStruct;
struct KickStartStruct;
struct BigIntStruct;
struct RandomStruct;
struct BaseStruct;
struct BitPeerStruct;
struct EventStruct;
struct IPFilterStruct;
struct LogStruct;
struct MutexStruct;
struct PoolStruct;
struct SHA1Struct;
struct ThreadStruct;
struct TrafficShapeStruct;
struct DHTStruct;
struct TransportStruct;
struct TransportSelectStruct;
struct TraverseStruct;

enum : int32_t {
    MANAGER_KEY_SLOTS = 5,
    MANAGER_PEER_ID_PREFIX_SIZE = 80,
    MANAGER_TEXT_SIZE = 80,
    MANAGER_PROXY_SIZE = 320,
};

// Manager states (Manager_GetStateName).
enum : int32_t {
    MANAGER_STATE_IDLE = 0,
    MANAGER_STATE_START = 1,
    MANAGER_STATE_PROCESS = 2,
    MANAGER_STATE_STOP = 3,
    MANAGER_STATE_STOPPING = 4,
    MANAGER_STATE_SHUTDOWN = 5,
    MANAGER_STATE_FAILURE = 6,
};

enum : int32_t {
    MANAGER_SELECT_BATCH = 64,          // transports of one kind per select set
    MANAGER_JOIN_TIMEOUT_MS = 120000,   // how long a stop waits for the thread
    MANAGER_PENDING_TIMEOUT_SECONDS = 30, // an accepted peer must identify itself within this
    MANAGER_LISTEN_BACKLOG = 1000,
};

// One stream-encryption key pair of the pool: prime P, private x, public Y = 2^x mod P.
struct ManagerKeySlot {
    double expiry; // seconds on the engine clock; 0 = never filled
    BigIntStruct *prime, *privateKey, *publicKey;
};

// How the engine identifies itself: the key pool, the adapter address and unique id,
// the peer id. Manager thread (the peer id is built at start-up on the main thread).
struct ManagerIdentity {
    ManagerKeySlot slots[MANAGER_KEY_SLOTS];
    BigIntStruct *generator; // 2
    RandomStruct *random;    // the engine's generator (pad lengths, slot choice, peer id filler, ports)
    uint8_t macAddress[6];
    uint32_t uniqueId;
    char peerIdPrefix[MANAGER_PEER_ID_PREFIX_SIZE];
    uint8_t peerId[20];
};

extern const char ManagerTag[];
extern const char ManagerMemberTag[];
extern const char ListenTag[];
extern const char PendingTag[];
extern const char TrafficPeerTag[];
extern const char ListenListTag[];
extern const char PendingListTag[];
extern const char TrafficPeerListTag[];

// One download registered with the manager. Freed only once it is closing, its use
// count is 0 and its download is no longer active.
struct ManagerMemberStruct {
    const char *tag; // ManagerMemberTag
    int32_t useCount; // 1 when created, owned by the creator
    uint8_t closing;  // 1 once Manager_CloseMember ran
    BaseStruct *download; // created and destroyed with the member
    ManagerMemberStruct *next;
};

// A listener of one transport kind; created unbound, bound by the next upkeep.
struct ListenStruct {
    const char *tag; // ListenTag
    int32_t kind;    // TRANSPORT_NORMAL or TRANSPORT_UTP
    int32_t boundPort; // 0: not bound yet
    TransportStruct *transport;
    TransportSelectStruct *set; // of the same kind, polls the listener
    LinkedLinks<ListenStruct> links;
};

// An accepted connection not yet matched to a download.
struct PendingStruct {
    const char *tag; // PendingTag
    BitPeerStruct *peer;
    double acceptTime; // seconds
    LinkedLinks<PendingStruct> links;
};

// A transport waiting for traffic during this pass.
struct TrafficPeerStruct {
    const char *tag; // TrafficPeerTag
    TransportStruct *transport;
    int32_t wantsSend; // 1: also wait until it can write
    LinkedLinks<TrafficPeerStruct> links;
};

using ListenList = LinkedList<LinkedBy<ListenStruct, &ListenStruct::links, ListenListTag>>;
using PendingList = LinkedList<LinkedBy<PendingStruct, &PendingStruct::links, PendingListTag>>;
using TrafficPeerList = LinkedList<LinkedBy<TrafficPeerStruct, &TrafficPeerStruct::links, TrafficPeerListTag>>;

// What the traffic wait did in its last pass, for its tests and statistics.
struct ManagerWaitRecord {
    int32_t batches;       // select batches built
    int32_t lastBatchTcp;  // TCP transports in the last batch
    int32_t lastBatchUtp;  // uTP transports in the last batch
    int32_t timeouts[4];   // the wait time (ms) of the first four batches; -1 none
    int32_t slept;         // 1 when the pass slept 1 ms because nothing asked for traffic
};

struct ManagerStruct {
    const char *tag; // ManagerTag
    std::atomic<int32_t> threadWanted;
    std::atomic<int32_t> state;
    double startTime, stopTime, lastStatisticsTime;
    int32_t allowLocalIP;      // 1
    int32_t connectingLimit;   // 10: peers still connecting before another outgoing connect
    int32_t handshakeCountLimit; // 20: peers in handshake before another outgoing connect
    int32_t handshakeLimit;    // 0: incoming handshakes (checked when accepting), 0 none
    int32_t acceptBound;       // 10: a pass accepts at most this many plus one
    int32_t statisticsInterval; // 5 s
    int32_t randomPortMin, randomPortMax; // 1024..65535
    int32_t acceptedFlows;     // -1: every connection type accepted
    int32_t outgoingFlows;     // 11: Normal, Munge, PE
    int32_t listenKinds;       // 5: TCP and uTP
    int32_t outgoingTransports; // 5
    int32_t portMapping;       // 1
    MutexStruct *stateMutex;
    LogStruct *peerLog;
    SHA1Struct *sha1;
    CacheManagerStruct *cacheManager;
    StorageStruct *storage;
    ThreadStruct *thread;
    int32_t threadStuck; // a stop timed out: the thread may still use everything
    IPFilterStruct *ipFilter;
    TraverseStruct *traverse;
    KickStartStruct *kickStart;
    TrafficShapeStruct *trafficShaper;
    DHTStruct *dht; // the DHT node, stepped first in every running pass
    MutexStruct *membersMutex;
    EventStruct *stopEvent;
    // Set with stopEvent and cleared with it: the thread looks at the event only once
    // this is set, so a running pass never takes the event's lock.
    std::atomic<int32_t> stopAsked;
    char proxy[MANAGER_PROXY_SIZE];
    char instanceText[MANAGER_TEXT_SIZE];
    char agent[MANAGER_TEXT_SIZE];
    int32_t fastExtension; // 1
    std::atomic<int32_t> listenActive; // 1
    std::atomic<int32_t> listenChange; // a listen-active change for the manager thread to apply
    ListenList listeners;
    uint8_t listenAddress[4];
    std::atomic<int32_t> listenPort; // 0 = random
    double lastListenerRefresh;
    int32_t listenerRefreshPeriod; // 15 s
    uint8_t externalAddress[4];
    MutexStruct *sharedBufferMutex;
    uint8_t *sharedBuffer;
    int32_t sharedBufferSize;
    PendingList pending;
    PoolStruct *pendingPool;
    ManagerMemberStruct *firstMember;
    int32_t memberCount;
    std::atomic<int32_t> handshakes;
    ManagerIdentity identity; // the key pool and the peer id
    PoolStruct *trafficPool;
    TrafficPeerList trafficPeers;
    TransportSelectStruct *selectSets[4]; // TCP read, TCP write, uTP read, uTP write
    ManagerWaitRecord lastWait;
};

// ---- Life cycle, thread and members --------------------------------------------
// Builds the manager and its services; no thread is started. 1.
int Manager_Create(ManagerStruct **handle);
// Stops the thread, closes every member and destroys everything in the reverse
// order, then clears *handle. When the thread did not end in time nothing it can
// still reach is freed. 1.
int Manager_Destroy(ManagerStruct **handle);
int Manager_Init(ManagerStruct *manager);
int Manager_Cleanup(ManagerStruct *manager);
// Starts (1) or stops (0) the manager thread; a stop waits for the thread to pass
// Stop, Stopping and Shutdown. 0 only when the thread could not be created.
int Manager_SetActive(ManagerStruct *manager, int32_t wanted);
// 1 unless the state is Idle or Failure.
int Manager_IsRunning(ManagerStruct *manager, int32_t *running);
int Manager_GetState(ManagerStruct *manager, int32_t *state);
// The state's name; 0 with an empty text for an unknown value. text: 16 bytes.
int Manager_GetStateName(int32_t state, char *text);
int Manager_ChangeState(ManagerStruct *manager, int32_t state);
// One pass of the manager thread, by state.
int Manager_Process(ManagerStruct *manager);

// A new download registered with the manager; the caller holds its first use count.
int Manager_AddMember(ManagerStruct *manager, ManagerMemberStruct **member);
int ManagerMember_GetBase(ManagerMemberStruct *member, BaseStruct **download);
// Marks the member closing and deactivates its download.
int Manager_CloseMember(ManagerMemberStruct *member, ManagerStruct *manager);
// Gives a use count back; *member becomes null.
int Manager_ReleaseMember(ManagerStruct *manager, ManagerMemberStruct **member);
// Iteration over the members that are not closing, each returned with a use count:
// FirstMember, then NextMember with the member just returned until it answers 0. A
// caller that stops early gives its member back with Manager_ReleaseMember.
int Manager_FirstMember(ManagerStruct *manager, ManagerMemberStruct **member);
int Manager_NextMember(ManagerStruct *manager, ManagerMemberStruct *current, ManagerMemberStruct **member);
// Steps every member's download once; *active counts those still active.
int Manager_ProcessMembers(ManagerStruct *manager, int32_t *active, int32_t report);
// Frees the closing members that nobody uses and whose download is inactive; force
// frees active ones too, but never one with a use count above 0.
int Manager_ReapMembers(ManagerStruct *manager, int32_t force);
// Connection counts and speeds summed over the active downloads, with each one's
// status lines, into the debug log; nothing when no download is active.
int Manager_ReportStatistics(ManagerStruct *manager);

// Lends the shared scratch buffer of at least size bytes, with its mutex held until
// Manager_UnlockSharedBuffer. It only grows.
int Manager_LockSharedBuffer(ManagerStruct *manager, uint8_t **buffer, int32_t size);
int Manager_UnlockSharedBuffer(ManagerStruct *manager);
// SHA-1 with the shared context; manager thread only.
int Manager_Sha1(ManagerStruct *manager, const void *data, int32_t length, uint8_t *digest);
// Peers still connecting in every download that is not closing. Takes the members
// mutex and each swarm's lock in turn: the caller holds neither.
int Manager_CountPeerSlots(ManagerStruct *manager, int32_t *count);
int Manager_AddHandshake(ManagerStruct *manager);
int Manager_RemoveHandshake(ManagerStruct *manager);

// ---- Settings and services -----------------------------------------------------
int Manager_SetListenActive(ManagerStruct *manager, int32_t active);
int Manager_SetListenPort(ManagerStruct *manager, int32_t port);
int Manager_GetListenPort(ManagerStruct *manager, int32_t *port);
int Manager_SetListenIP(ManagerStruct *manager, const uint8_t *address);
int Manager_GetListenIP(ManagerStruct *manager, uint8_t *address);
int Manager_SetExternalIP(ManagerStruct *manager, const uint8_t *address);
int Manager_GetExternalIP(ManagerStruct *manager, uint8_t *address);
// Each end limited to 1024..65535, then ordered.
int Manager_SetRandomPortRange(ManagerStruct *manager, int32_t minimum, int32_t maximum);
int Manager_SetAllowLocalIP(ManagerStruct *manager, int32_t allow);
int Manager_GetAllowLocalIP(ManagerStruct *manager, int32_t *allow);
// At most 79 characters are kept.
int Manager_SetAgent(ManagerStruct *manager, const char *agent);
int Manager_GetAgent(ManagerStruct *manager, char *text, int32_t size);
int Manager_GetProxy(ManagerStruct *manager, char *text, int32_t size);
int Manager_GetInstanceText(ManagerStruct *manager, char *text, int32_t size);
// The local port of the first listener; 0 with port 0 when there is none.
int Manager_GetLocalAddress(ManagerStruct *manager, uint32_t *port);
int Manager_GetHandshakeCount(ManagerStruct *manager, int32_t *count);
int Manager_GetConnectingLimit(ManagerStruct *manager, int32_t *limit);
int Manager_GetHandshakeCountLimit(ManagerStruct *manager, int32_t *limit);
int Manager_GetHandshakeLimit(ManagerStruct *manager, int32_t *limit);
int Manager_GetAcceptedFlows(ManagerStruct *manager, int32_t *flows);
int Manager_GetOutgoingFlows(ManagerStruct *manager, int32_t *flows);
int Manager_GetOutgoingTransports(ManagerStruct *manager, int32_t *kinds);
int Manager_GetFastExtension(ManagerStruct *manager, int32_t *flag);
int Manager_GetIpFilter(ManagerStruct *manager, IPFilterStruct **filter);
int Manager_GetTraversal(ManagerStruct *manager, TraverseStruct **traverse);
int Manager_GetDht(ManagerStruct *manager, DHTStruct **dht);
int Manager_GetPeerLog(ManagerStruct *manager, LogStruct **log);
int Manager_GetTrafficShaper(ManagerStruct *manager, TrafficShapeStruct **shaper);
int Manager_GetStorage(ManagerStruct *manager, StorageStruct **storage);
int Manager_GetCache(ManagerStruct *manager, CacheManagerStruct **cacheManager);
int Manager_GetKickStart(ManagerStruct *manager, KickStartStruct **kickStart);

// ---- Listeners, accepting, pending peers, traffic wait -----------------------
// on 1: a listener per kind of the listen-kinds mask (unless there are some),
// unbound, and NAT traversal started when port mapping is on; on 0: NAT traversal
// stopped, then every listener freed. 1; 0 (nothing freed) when the traversal
// thread did not stop in time.
int Manager_SetupListeners(ManagerStruct *manager, int32_t on);
// Binds and listens what is not bound as wanted, every 15 s. 0 when one failed.
int Manager_RefreshListeners(ManagerStruct *manager);
int Manager_PickRandomPort(ManagerStruct *manager, int32_t *port);
// Polls the listeners; 1 when one connection was accepted (or refused by a limit).
int Manager_AcceptReady(ManagerStruct *manager);
int Manager_Accept(ManagerStruct *manager, TransportStruct *listener);
// Identifies the pending peers, hands them over, drops them after 30 s. 1.
int Manager_ProcessPending(ManagerStruct *manager);
// Queues a transport for this pass's traffic wait (its ready event is reset).
int Manager_AddTrafficPeer(ManagerStruct *manager, TransportStruct *transport, int32_t wantsSend);
// Takes the transport's first record off the wait (its ready event is set). 0 when
// none has that transport.
int Manager_RemoveTrafficPeer(ManagerStruct *manager, TransportStruct *transport);
int Manager_RemoveAllTrafficPeers(ManagerStruct *manager);
// Waits at most about 1 ms for one of the queued transports; empties the list.
int Manager_WaitTraffic(ManagerStruct *manager);

// ---- Identity: key pool and peer id -------------------------------------------
// Copies one pool slot's x, Y and P into the caller's numbers, renewing the first
// empty or expired slot first (one modular exponentiation). Private keys come from
// the operating system's cryptographic source. 1.
int Manager_RefreshKeys(ManagerStruct *manager, BigIntStruct *privateKey, BigIntStruct *publicKey,
                        BigIntStruct *prime);
// Stores the prefix (at most 79 characters) and builds the peer id. 1.
int Manager_SetPeerIdPrefix(ManagerStruct *manager, const char *prefix);
// The prefix "-QY" plus four characters of the program's version and "-"; 0 and
// nothing changed when the version cannot be read.
int Manager_SetPeerIdPrefixFromVersion(ManagerStruct *manager);
// Builds and verifies the peer id (a failed check is fatal). 1.
int Manager_BuildPeerId(ManagerStruct *manager);
// 1 when the id's check byte matches its contents, else 0.
int Manager_VerifyPeerId(const uint8_t *peerId);
int Manager_GetPeerId(ManagerStruct *manager, uint8_t *peerId);
int Manager_GetMacAddress(ManagerStruct *manager, uint8_t *address);
int Manager_GetRandom(ManagerStruct *manager, RandomStruct **random);
// The adapter address (first of the first ten adapters that is not all zero) and the
// unique id, its CRC-32. 1.
int Manager_MakeUniqueId(ManagerStruct *manager);
