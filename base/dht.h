// dht.h — the engine's one DHT node: KRPC over a UDP socket of its own (ping,
// find_node and get_peers answered; ping, find_node and get_peers sent), the route
// tree of the nodes it has confirmed, and one search object per running download
// whose found peers join that download's candidate list.
//
// Threads: the manager creates and destroys the node and runs DHT_Process once per
// pass; the download state machine (manager thread) calls the object operations
// between passes. The DHT mutex (not recursive) is held for a whole tick and by
// DHT_SetActive, the object create, release and destroy operations and the
// node-cache free; nothing a tick calls takes it again. The route tree, the
// transactions and the pools are touched only with it held or on the manager thread.
//
// Everything a remote node sends is outside input: ids, targets and info hashes are
// exactly 20 bytes, compact nodes 26 and compact peers 6; a message that breaks a
// rule is dropped with an alert, and every list grows only up to a named bound.
#pragma once

#include <cstdint>

struct BaseStruct;
struct FileStruct;
struct IPFilterStruct;
struct ManagerStruct;
struct MetaFileStruct;
struct MetaFileMemberStruct;
struct MutexStruct;
struct PoolStruct;
struct RandomStruct;
struct SHA1Struct;
struct SocketStruct;

enum : int32_t {
    DHT_ID_SIZE = 20,
    DHT_COMPACT_NODE_SIZE = 26, // id, IPv4 address, big-endian port
    DHT_COMPACT_PEER_SIZE = 6,  // IPv4 address, big-endian port
    DHT_PACKET_SIZE = 512,      // every datagram this node sends fits in it
    DHT_RECEIVE_SIZE = 1500,    // standard nodes' get_peers answers run longer than 512
    DHT_ROUTE_CAPACITY = 8,     // a route that reaches 9 nodes splits
    DHT_CLOSEST_COUNT = 8,
    DHT_TRANSACTION_ID_SIZE = 20, // the longest received "t" that is kept
    DHT_TOKEN_SECRET_SIZE = 80,

    // Bounds on what remote nodes can make this node hold or do.
    DHT_READS_PER_PASS = 64,       // datagrams read in one tick
    DHT_INBOUND_LIMIT = 100,       // received queries waiting for their answer
    DHT_PEERS_PER_OBJECT = 500,    // peers kept per search object
    DHT_NODE_LIMIT = 4000,         // nodes in the route tree
    DHT_NODES_PER_ADDRESS = 2,     // nodes (and first-contact pings) per IPv4 address
    DHT_TRANSACTION_LIMIT = 200,   // transactions before new contacts are refused
    DHT_SEND_BUDGET = 15,          // datagrams sent per second of the clock
    DHT_ADDRESS_BUCKETS = 1024,    // index of the tree's nodes by address
    DHT_OUTPUT_LOG_LIMIT = 4 * 1024 * 1024, // bytes "output.log" may grow to in one run
    DHT_FOLDER_SIZE = 320,
};

// Message and query types of a transaction.
enum : uint8_t {
    DHT_MESSAGE_UNKNOWN = 0,
    DHT_MESSAGE_QUERY = 1,
    DHT_MESSAGE_RESPONSE = 2,
    DHT_MESSAGE_ERROR = 3,
};
enum : uint8_t {
    DHT_QUERY_UNKNOWN = 0,
    DHT_QUERY_PING = 1,
    DHT_QUERY_FIND_NODE = 2,
    DHT_QUERY_GET_PEERS = 3,
    DHT_QUERY_ANNOUNCE_PEER = 4,
};
enum : uint8_t {
    DHT_INBOUND = 1,
    DHT_OUTBOUND = 2,
};

extern const char DHTTag[];
extern const char NodeTag[];
extern const char RouteTag[];
extern const char TransactionTag[];
extern const char ObjectTag[];
extern const char PeerTag[];

// A confirmed node of the route tree, or a copy of one in the node cache. From the
// node pool.
struct NodeStruct {
    const char *tag;
    double firstSeen;   // when it entered the tree
    double lastContact; // last time it sent us anything or we sent it an audit query
    double lastSeen;    // last time it was heard from or named in a node list; expiry runs from it
    double rttSum;      // sum of the round-trip times of its answers
    uint32_t responses;
    int32_t failures;   // queries given up after every resend
    uint8_t version[4]; // first bytes of its "v", kept once set
    uint8_t id[DHT_ID_SIZE];
    uint8_t address[4]; // network order
    int32_t port;       // host order
    NodeStruct *next;   // next node of its route (or of the node cache)
    NodeStruct *nextAtAddress; // next tree node in its address bucket
};

// A half-open range [low, high) of ids; the root's range ends with FF..FF included.
// A split route keeps both children, holds no nodes and has low = high = its split
// point. From the route pool.
struct RouteStruct {
    const char *tag;
    uint8_t low[DHT_ID_SIZE];
    uint8_t high[DHT_ID_SIZE];
    RouteStruct *below;
    RouteStruct *above;
    RouteStruct *parent;
    NodeStruct *nodes; // newest first
};

// An outbound query, or a received query waiting for its answer. From the
// transaction pool.
struct TransactionStruct {
    const char *tag;
    double created;  // creation (outbound) or arrival (inbound)
    double lastSent; // 0 until first sent
    int32_t sendCount;
    uint8_t address[4];
    int32_t port;
    uint32_t idNumber; // our own ids are these 4 bytes as they lie in memory
    uint8_t id[DHT_TRANSACTION_ID_SIZE];
    int32_t idLength;  // 4 for our queries; 0 to 20 for received ones
    uint8_t version[4];
    uint8_t messageType;
    uint8_t queryType;
    uint8_t direction;
    NodeStruct *node;            // the tree node it goes to or came from, or none
    struct ObjectStruct *object; // the search object of a get_peers, or none
    uint8_t packet[DHT_PACKET_SIZE];
    int32_t packetLength;
    TransactionStruct *next;
};

// A peer that the DHT reported for an object. From the peer pool.
struct PeerStruct {
    const char *tag;
    double firstSeen;
    double lastSeen;
    uint8_t address[4];
    int32_t port; // TCP port, host order
    PeerStruct *next;
};

// The search object of one download. Tracked memory.
struct ObjectStruct {
    const char *tag;
    int32_t references; // 1 at creation
    int32_t deleted;    // 1 once its download destroyed it; freed by the next purge
    BaseStruct *download;
    uint8_t infoHash[DHT_ID_SIZE];
    PeerStruct *peers; // newest first
    int32_t peerCount;
    ObjectStruct *next;
};

// What decoding a message found (DHT_TransactionDecode).
struct DHTMessage {
    MetaFileMemberStruct *arguments; // the "a" dictionary of a query, or none
    MetaFileMemberStruct *response;  // the "r" dictionary of a response, or none
};

struct DHTStruct {
    const char *tag;
    int32_t verbose; // 1: the detail alerts (level 1500) are printed
    int32_t active;
    SHA1Struct *hasher;
    MutexStruct *mutex;
    RandomStruct *random; // transaction ids and audit targets (not secrets)
    ManagerStruct *manager;
    int32_t nodeExpiry;          // 2400 s without being seen
    int32_t auditQueryInterval;  // 900 s without contact
    int32_t resendInterval;      // 60 s
    int32_t resendCount;         // 3
    uint8_t nodeId[DHT_ID_SIZE]; // random for every run, from the secure source
    char tokenSecret[DHT_TOKEN_SECRET_SIZE]; // likewise; never sent, logged or stored
    IPFilterStruct *skipList;    // addresses not contacted again: our own and the silent ones
    int32_t skipListResetInterval; // 7200 s
    double lastSkipListReset;
    MetaFileStruct *reader; // received messages
    MetaFileStruct *writer; // messages being built and their check
    double startTime, stopTime, lastStatistics, lastAudit;
    int32_t appliedEnabled;
    uint8_t appliedAddress[4];
    int32_t appliedPort;
    int32_t appliedValid; // 0 after start-up: the next tick opens the socket
    int32_t requestedEnabled; // 1
    uint8_t requestedAddress[4]; // 0.0.0.0
    int32_t requestedPort;       // 0: the system chooses
    SocketStruct *socket; // non-blocking: a tick reads until it would block
    double now; // the engine clock at the start of the tick
    int32_t largestPacket;
    int32_t sendBudget;
    double sentThisSecond;
    double budgetSecond;
    NodeStruct *nodeCache; // what the last search started from
    ObjectStruct *objects;
    int32_t objectCount;
    RouteStruct *root; // none while the tree is empty
    int32_t nodeCount; // nodes in the tree
    NodeStruct *byAddress[DHT_ADDRESS_BUCKETS];
    TransactionStruct *transactions; // inbound at the head, outbound appended
    int32_t inboundCount;            // inbound transactions in the list
    int32_t transactionLimit;        // 200
    PoolStruct *nodePool, *peerPool, *routePool, *transactionPool;
    uint8_t received[DHT_RECEIVE_SIZE]; // the datagram being handled
    int32_t outputLog; // 1: every datagram is appended to "output.log"
    char logFolder[DHT_FOLDER_SIZE]; // where "output.log" goes; empty: the working folder
    int64_t outputLogBytes;
};

// ---- Life cycle and settings -----------------------------------------------------
// Allocates and initialises an inactive node with a random id; a null pointer is fatal. 1.
int DHT_Create(DHTStruct **handle);
// Clears the handle, cleans up (reports objects still referenced) and frees. 1.
int DHT_Destroy(DHTStruct **handle);
int DHT_Init(DHTStruct *dht);
int DHT_Cleanup(DHTStruct *dht);
int DHT_SetManager(DHTStruct *dht, ManagerStruct *manager);
// Switches the node on (the next tick opens the socket) or off (the socket closes;
// tree, transactions and objects stay). 0 only when the mutex cannot be taken.
int DHT_SetActive(DHTStruct *dht, int32_t on);
int DHT_GetActive(DHTStruct *dht, int32_t *on);
// The UDP port the socket is bound to; 0 while it is closed.
int DHT_GetPort(DHTStruct *dht, int32_t *port);
int DHT_GetNodeId(DHTStruct *dht, uint8_t *id);
// The address the socket binds to at its next opening (0.0.0.0: every interface). 1.
int DHT_SetListenAddress(DHTStruct *dht, const uint8_t *address);
// Appends every datagram to "output.log" in folder (the working folder when empty),
// up to DHT_OUTPUT_LOG_LIMIT bytes; off by default. For the engine's debug switch. 1.
int DHT_SetOutputLog(DHTStruct *dht, int32_t on, const char *folder);
// Counts for statistics and tests: nodes in the tree, transactions in use, inbound
// transactions waiting.
int DHT_GetCounts(DHTStruct *dht, int32_t *nodes, int32_t *transactions, int32_t *inbound);

// One tick (manager thread): read at most DHT_READS_PER_PASS datagrams, answer and
// send within the budget, expire old transactions, audit every 15 s. 1, or 0 when
// the mutex cannot be taken.
int DHT_Process(DHTStruct *dht);
// Handles one received datagram from address:port (the tick's reader; the caller
// holds the mutex). 1 when it was taken, 0 when it was dropped.
int DHT_ProcessPacket(DHTStruct *dht, const uint8_t *packet, int32_t length, const uint8_t *address, int32_t port);
// The send loop (the caller holds the mutex): answers waiting queries, sends and
// resends queries within the budget, and expires transactions whatever the budget. 1.
int DHT_ProcessTransactions(DHTStruct *dht);

// Queue a query (the caller holds the mutex or runs on the manager thread). node:
// the tree node it goes to, or none for a bare address. 1.
int DHT_SendPing(DHTStruct *dht, const uint8_t *address, int32_t port, NodeStruct *node);
int DHT_SendFindNode(DHTStruct *dht, const uint8_t *address, int32_t port, NodeStruct *node, const uint8_t *target);
int DHT_SendGetPeers(DHTStruct *dht, const uint8_t *address, int32_t port, NodeStruct *node, ObjectStruct *object);
// Pings an address that may become a node, unless the transaction limit, the skip
// list or the per-address bound refuses it. 1 when a ping was queued.
int DHT_AddMember(DHTStruct *dht, const uint8_t *address, int32_t port);

// Decodes packet into tree: message and query type, "t" and "v" into transaction,
// the "a" or "r" dictionary into message. 1 when it is a usable message.
int DHT_TransactionDecode(DHTStruct *dht, MetaFileStruct *tree, const uint8_t *packet, int32_t length,
                          TransactionStruct *transaction, DHTMessage *message);
// The string value of key in dictionary when it is exactly DHT_ID_SIZE bytes. 1.
int DHT_GetIdMember(MetaFileMemberStruct *dictionary, const char *key, uint8_t *id);
// The value of key in dictionary (none: 0, *value null).
int DHT_FindMember(MetaFileMemberStruct *dictionary, const char *key, MetaFileMemberStruct **value);
// The 20-byte token handed to address:port.
int DHT_MakeToken(DHTStruct *dht, const uint8_t *address, int32_t port, uint8_t *token);
// Names for diagnostics ("Unknown beyond" past the last).
const char *DHT_MessageTypeName(int32_t type);
const char *DHT_QueryTypeName(int32_t type);

// ---- Route tree (the caller holds the mutex) ------------------------------------
// Ids are 160-bit numbers, byte 0 most significant.
int DHT_CompareId(const uint8_t *a, const uint8_t *b);
// a = a - b modulo 2^160. 1.
int DHT_IdSubtract(uint8_t *a, const uint8_t *b);
int DHT_ShiftIdRight(uint8_t *id);
// The leaf whose range holds id; null when the tree is empty.
RouteStruct *DHT_RouteFind(DHTStruct *dht, const uint8_t *id);
RouteStruct *DHT_RouteFindInTree(RouteStruct *start, const uint8_t *id);
// Adds a node (the caller has looked the id up), splitting as needed; the new node.
NodeStruct *DHT_NodeAdd(DHTStruct *dht, const uint8_t *id, const uint8_t *address, int32_t port);
int DHT_RouteSplit(DHTStruct *dht, RouteStruct *route);
// The node with exactly this id; 0 with *node null when there is none.
int DHT_NodeFind(DHTStruct *dht, const uint8_t *id, NodeStruct **node);
// Tree nodes at address.
int32_t DHT_NodesAtAddress(DHTStruct *dht, const uint8_t *address);
// Up to DHT_CLOSEST_COUNT nodes in compact form into output (8 x 26 bytes): the id's
// own route first, then its sibling subtree, then upward. 0 when none was written.
int DHT_ClosestNodes(DHTStruct *dht, const uint8_t *id, uint8_t *output, int32_t *count);
int DHT_CollectNodes(int32_t maximum, uint8_t *output, int32_t *count, RouteStruct *route, RouteStruct *from);
int DHT_RoutesFree(DHTStruct *dht);
int DHT_RouteList(DHTStruct *dht);
int DHT_AuditList(DHTStruct *dht);

// ---- Searches per download ------------------------------------------------------
// Under the mutex: a new object with one reference, appended to the object list.
int DHT_ObjectCreate(DHTStruct *dht, ObjectStruct **handle);
int DHT_ObjectSetInfoHash(ObjectStruct *object, const uint8_t *infoHash);
int DHT_ObjectSetBase(ObjectStruct *object, BaseStruct *download);
// Under the mutex: fills the node cache with the route tree's closest good nodes to
// the info hash and queues a get_peers to each (manager thread). 1.
int DHT_ObjectSearch(DHTStruct *dht, ObjectStruct *object);
int DHT_ObjectRelease(DHTStruct *dht, ObjectStruct *object);
// Under the mutex: marks the object deleted, removes its transactions, clears *handle.
int DHT_ObjectDestroy(DHTStruct *dht, ObjectStruct **handle);
// Frees the deleted objects that nobody references. 1.
int DHT_ObjectPurge(DHTStruct *dht);
int DHT_ObjectFindPeer(ObjectStruct *object, const uint8_t *address, int32_t port, PeerStruct **peer);
// Records a new peer (up to DHT_PEERS_PER_OBJECT) and hands it to the download's
// candidate list, in the filtered state when the engine's IP filter refuses it. The
// peer, or null when it was not kept.
PeerStruct *DHT_ObjectAddPeer(DHTStruct *dht, ObjectStruct *object, const uint8_t *address, int32_t port);
int DHT_FreeNodeCache(DHTStruct *dht);
