// dht.cpp — the DHT node, its route tree and the searches of the downloads (dht.h).
#include "base/dht.h"

#include <cmath>
#include <cstring>

#include "base/alert.h"
#include "base/base.h"
#include "base/ipfilter.h"
#include "base/iplist.h"
#include "base/manager.h"
#include "base/metafile.h"
#include "net/socket.h"
#include "runtime/file.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/pool.h"
#include "runtime/random.h"
#include "runtime/sha1.h"
#include "runtime/thread.h"

// Runs one node of the BitTorrent DHT over UDP: it keeps known nodes in a binary tree of id
// ranges, answers queries from other nodes and collects peers for the downloads' searches.
// DHT_Process is the tick: under the mutex it fixes the clock value for the pass, applies listen
// settings, reads datagrams, works through the transaction list and periodically audits the tree.
// Received queries and our own queries share that list; a received query is answered in
// DHT_ProcessTransactions, while an answer is matched to our query as soon as it is read. Nodes
// enter the tree when they answer a first ping, and each new one is asked about the live searches.
// Messages are read into one metafile tree and built in a second one, both reused, so pointers
// into them end with the next load or reset.
static const char OzulModulePath[] = ".\\base\\dht";

const char DHTTag[] = "DHTStruct:.\\base\\dht";
const char NodeTag[] = "NodeStruct:.\\base\\dht";
const char RouteTag[] = "RouteStruct:.\\base\\dht";
const char TransactionTag[] = "TransactionStruct:.\\base\\dht";
const char ObjectTag[] = "ObjectStruct:.\\base\\dht";
const char PeerTag[] = "PeerStruct:.\\base\\dht";

namespace {
constexpr double kStatisticsInterval = 1.0;
constexpr double kAuditInterval = 15.0;
constexpr int32_t kPoolChunk = 100;
// Bytes the message writer wants free ahead of a member; DHT_ResponseGetPeers subtracts them when
// it works out how many peers fit into an answer.
constexpr int32_t kWriterHeadroom = 101;
} // namespace

// Hands its argument back, so a check and a field access fit in one expression, as in
// DHT_Check(dht)->root.
static DHTStruct *DHT_Check(DHTStruct *dht)
{
    OZUL_CHECK_OBJECT(dht, DHTTag);
    return dht;
}

static ObjectStruct *DHT_CheckObject(ObjectStruct *object)
{
    OZUL_CHECK_OBJECT(object, ObjectTag);
    return object;
}

// The result must be tested: callers return 0 without touching the node when the lock is not
// obtained. The static helpers below take no lock themselves and rely on the tick or the public
// call around them.
static int DHT_Lock(DHTStruct *dht)
{
    return Mutex_Lock(dht->mutex, OZUL_HERE);
}

static void DHT_Unlock(DHTStruct *dht)
{
    Mutex_Unlock(dht->mutex, OZUL_HERE);
}

// Keeps the low 32 bits of a pointer for the eight-digit form in alerts. It labels an object in
// the log and cannot be turned back into a pointer on a 64-bit build.
static uint32_t DHT_Identity32(const void *pointer)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// Writes two upper-case digits per byte, high half first, so 0x4F becomes "4F". The text needs 2 *
// DHT_ID_SIZE + 1 bytes including the terminator.
static void DHT_IdToHex(const uint8_t *id, char *text)
{
    static const char digits[] = "0123456789ABCDEF";
    for (int32_t i = 0; i < DHT_ID_SIZE; i++) {
        text[2 * i] = digits[id[i] >> 4];
        text[2 * i + 1] = digits[id[i] & 0xF];
    }
    text[2 * DHT_ID_SIZE] = 0;
}

// A compact node or peer names an address worth contacting: no port 0, nothing in
// 0/8, multicast or the broadcast address.
static int DHT_IsUsableAddress(const uint8_t *address, int32_t port)
{
    if (port <= 0 || port > 65535)
        return 0;
    // A first byte from 224 to 239 has 0xE as its upper half, which is the multicast range; 240
    // and above pass this line, and the next one rejects just 255.255.255.255.
    if (address[0] == 0 || (address[0] >> 4) == 0xE)
        return 0;
    return !(address[0] == 255 && address[1] == 255 && address[2] == 255 && address[3] == 255);
}

// Ports travel high byte first: the bytes 26 and 225 give 26 * 256 + 225 = 6881.
static int32_t DHT_ReadPort(const uint8_t *bytes)
{
    return (bytes[0] << 8) | bytes[1];
}

// The reverse of DHT_ReadPort: 6881 is stored as 26, 225. The port must already lie within 16
// bits, as higher bits are cut off.
static void DHT_WritePort(uint8_t *bytes, int32_t port)
{
    bytes[0] = static_cast<uint8_t>(port >> 8);
    bytes[1] = static_cast<uint8_t>(port);
}

const char *DHT_MessageTypeName(int32_t type)
{
    static const char *const names[] = {"Unknown", "Query", "Response", "Error"};
    return type >= 0 && type < 4 ? names[type] : "Unknown beyond";
}

const char *DHT_QueryTypeName(int32_t type)
{
    // The positions must agree with the numbers DHT_DecodeKey assigns, which are the index in its
    // own query table plus one: "find_node" has index 1 there and so becomes 2, "Find Node" here.
    static const char *const names[] = {"Unknown", "Ping", "Find Node", "Get Peers", "Announce Peer"};
    return type >= 0 && type < 5 ? names[type] : "Unknown beyond";
}

// ---- Ids --------------------------------------------------------------------------

int DHT_CompareId(const uint8_t *a, const uint8_t *b)
{
    OZUL_CHECK_POINTER(a);
    OZUL_CHECK_POINTER(b);
    // memcmp compares unsigned bytes from the front, so ids order as big-endian numbers. Its
    // result may be of any size and is reduced to -1, 0 or 1.
    int c = std::memcmp(a, b, DHT_ID_SIZE);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Computes a = a - b in place, from the last byte to the first because that is where the borrow
// starts. For 01 00 minus 00 01 the last byte gives -1, stored as FF with a borrow, and the first
// gives 1 - 0 - 1 = 0, so the result is 00 FF. When b is larger than a the result wraps around;
// DHT_RouteSplit avoids that by subtracting the lower bound from the upper.
int DHT_IdSubtract(uint8_t *a, const uint8_t *b)
{
    OZUL_CHECK_POINTER(a);
    OZUL_CHECK_POINTER(b);
    int32_t borrow = 0;
    for (int32_t i = DHT_ID_SIZE - 1; i >= 0; i--) {
        int32_t difference = a[i] - b[i] - borrow;
        borrow = difference < 0 ? 1 : 0;
        a[i] = static_cast<uint8_t>(difference & 0xFF);
    }
    return 1;
}

// Halves the id as one big number. It works from the last byte forward because each byte takes
// over the lowest bit of the byte before it, which must not be shifted yet: 01 00 becomes 00 80.
int DHT_ShiftIdRight(uint8_t *id)
{
    OZUL_CHECK_POINTER(id);
    for (int32_t i = DHT_ID_SIZE - 1; i > 0; i--)
        id[i] = static_cast<uint8_t>((id[i] >> 1) | ((id[i - 1] & 1) << 7));
    id[0] = static_cast<uint8_t>(id[0] >> 1);
    return 1;
}

static int DHT_IsTopId(const uint8_t *id)
{
    for (int32_t i = 0; i < DHT_ID_SIZE; i++)
        if (id[i] != 0xFF)
            return 0;
    return 1;
}

// ---- Route tree -------------------------------------------------------------------

RouteStruct *DHT_RouteFindInTree(RouteStruct *start, const uint8_t *id)
{
    // Ranges include their low bound and exclude their high one. A split route has both bounds set
    // to the middle, so it matches nothing itself and merely directs the search: with a middle of
    // 80.. an id starting 7F goes below and one starting 80 goes above. An empty tree gives null.
    RouteStruct *route = start;
    while (route) {
        if (std::memcmp(id, route->low, DHT_ID_SIZE) < 0) {
            route = route->below;
        } else if (std::memcmp(id, route->high, DHT_ID_SIZE) >= 0 && !DHT_IsTopId(route->high)) {
            // The top range holds FF..FF as well: its bound is the largest id there is.
            route = route->above;
        } else {
            return route;
        }
    }
    return nullptr;
}

RouteStruct *DHT_RouteFind(DHTStruct *dht, const uint8_t *id)
{
    OZUL_CHECK_POINTER(id);
    return DHT_RouteFindInTree(DHT_Check(dht)->root, id);
}

static RouteStruct *DHT_RouteMake(DHTStruct *dht, const uint8_t *low, const uint8_t *high, RouteStruct *parent)
{
    auto *route = Pool_AllocOf<RouteStruct>(dht->routePool, OZUL_HERE);
    // Clearing the whole struct leaves the new route without children and nodes, which is how the
    // tree functions recognise a leaf.
    std::memset(route, 0, sizeof *route);
    route->tag = RouteTag;
    std::memcpy(route->low, low, DHT_ID_SIZE);
    std::memcpy(route->high, high, DHT_ID_SIZE);
    route->parent = parent;
    return route;
}

// Counts the nodes hanging directly on this route; those of its children are not included.
static int32_t DHT_RouteCount(const RouteStruct *route)
{
    int32_t count = 0;
    for (NodeStruct *node = route->nodes; node; node = node->next)
        count++;
    return count;
}

// The node usually comes out of another list, so its old next pointer is cut first. Appending at
// the end keeps the order of the list being split, with the newest nodes in front.
static void DHT_AppendNode(NodeStruct **head, NodeStruct *node)
{
    node->next = nullptr;
    while (*head)
        head = &(*head)->next;
    *head = node;
}

// Turns a leaf into an inner route with two children and moves its nodes down to them. The middle
// is high minus half the width: for the base route, FF..FF minus 7F..FF gives 80 00..00, so the
// children cover 00.. up to 80.. and 80.. up to FF..FF. Splitting a route that has both children
// is fatal.
int DHT_RouteSplit(DHTStruct *dht, RouteStruct *route)
{
    DHT_Check(dht);
    OZUL_CHECK_OBJECT(route, RouteTag);
    if (route->below && route->above)
        OZUL_FATAL("Attempting to split route already split!\n");
    uint8_t half[DHT_ID_SIZE], middle[DHT_ID_SIZE];
    std::memcpy(half, route->high, DHT_ID_SIZE);
    DHT_IdSubtract(half, route->low);
    DHT_ShiftIdRight(half);
    std::memcpy(middle, route->high, DHT_ID_SIZE);
    DHT_IdSubtract(middle, half);
    route->below = DHT_RouteMake(dht, route->low, middle, route);
    route->above = DHT_RouteMake(dht, middle, route->high, route);
    // Collapsing both bounds to the middle must wait until the children have copied the old ones.
    // From here on DHT_RouteFindInTree passes through this route to a child and never stops at it.
    std::memcpy(route->low, middle, DHT_ID_SIZE);
    std::memcpy(route->high, middle, DHT_ID_SIZE);
    NodeStruct *node = route->nodes;
    route->nodes = nullptr;
    while (node) {
        // The successor is read first because DHT_AppendNode clears the node's next pointer. Nodes
        // are relinked and not copied, so pointers held by transactions and address buckets stay
        // good.
        NodeStruct *next = node->next;
        DHT_AppendNode(std::memcmp(node->id, middle, DHT_ID_SIZE) < 0 ? &route->below->nodes : &route->above->nodes,
                       node);
        node = next;
    }
    // The nodes may all have fallen on one side, which is then still too full and is split again.
    // This ends only because ids in the tree differ: equal ids would land on the same side at each
    // split.
    if (DHT_RouteCount(route->below) > DHT_ROUTE_CAPACITY)
        DHT_RouteSplit(dht, route->below);
    if (DHT_RouteCount(route->above) > DHT_ROUTE_CAPACITY)
        DHT_RouteSplit(dht, route->above);
    return 1;
}

// Packs the four address bytes into one number and mixes its bits so that neighbouring addresses
// spread over the buckets; the unsigned multiplication may wrap. It returns the slot with the head
// pointer, which lets callers link and unlink there. A bucket also holds other addresses, so
// whoever walks it must compare them.
static NodeStruct **DHT_AddressBucket(DHTStruct *dht, const uint8_t *address)
{
    uint32_t key = (static_cast<uint32_t>(address[0]) << 24) | (address[1] << 16) | (address[2] << 8) | address[3];
    key ^= key >> 15;
    key *= 0x2C1B3C6Du;
    key ^= key >> 12;
    return &dht->byAddress[key % DHT_ADDRESS_BUCKETS];
}

// Counts nodes on one address whatever their port or id, for the DHT_NODES_PER_ADDRESS limit.
int32_t DHT_NodesAtAddress(DHTStruct *dht, const uint8_t *address)
{
    int32_t count = 0;
    for (NodeStruct *node = *DHT_AddressBucket(DHT_Check(dht), address); node; node = node->nextAtAddress)
        if (std::memcmp(node->address, address, 4) == 0)
            count++;
    return count;
}

// Enters a node without checking limits or duplicates: the caller must have looked the id up with
// DHT_NodeFind and compared the counts, as DHT_OnPingResponse does. The node is linked twice, into
// its route and into its address bucket, and both links have to be undone before it is freed.
NodeStruct *DHT_NodeAdd(DHTStruct *dht, const uint8_t *id, const uint8_t *address, int32_t port)
{
    DHT_Check(dht);
    OZUL_CHECK_POINTER(id);
    OZUL_CHECK_POINTER(address);
    RouteStruct *route = DHT_RouteFind(dht, id);
    // With no tree yet the lookup above found nothing. The first node creates a base route over
    // the whole id range, so from then on a route exists for each id.
    if (!dht->root) {
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Adding base route");
        uint8_t low[DHT_ID_SIZE], high[DHT_ID_SIZE];
        std::memset(low, 0x00, DHT_ID_SIZE);
        std::memset(high, 0xFF, DHT_ID_SIZE);
        dht->root = DHT_RouteMake(dht, low, high, nullptr);
        route = dht->root;
    }
    auto *node = Pool_AllocOf<NodeStruct>(dht->nodePool, OZUL_HERE);
    std::memset(node, 0, sizeof *node);
    node->tag = NodeTag;
    node->firstSeen = node->lastContact = node->lastSeen = dht->now;
    std::memcpy(node->id, id, DHT_ID_SIZE);
    std::memcpy(node->address, address, 4);
    node->port = port;
    node->next = route->nodes;
    route->nodes = node;
    NodeStruct **bucket = DHT_AddressBucket(dht, address);
    node->nextAtAddress = *bucket;
    *bucket = node;
    dht->nodeCount++;
    // Counted after linking, so the new node takes part in the split. The returned pointer remains
    // valid because a split moves list links, not the node.
    if (DHT_RouteCount(route) > DHT_ROUTE_CAPACITY)
        DHT_RouteSplit(dht, route);
    return node;
}

int DHT_NodeFind(DHTStruct *dht, const uint8_t *id, NodeStruct **node)
{
    OZUL_CHECK_POINTER(node);
    *node = nullptr;
    // One route covers any given id, so a single list has to be searched. A null result stays in
    // *node when the tree is empty or the id is unknown.
    RouteStruct *route = DHT_RouteFind(dht, id);
    for (NodeStruct *at = route ? route->nodes : nullptr; at; at = at->next)
        if (std::memcmp(at->id, id, DHT_ID_SIZE) == 0) {
            *node = at;
            return 1;
        }
    return 0;
}

// A node worth starting a search from: heard from more often than it failed.
static int DHT_IsGoodNode(const NodeStruct *node)
{
    // A node without failures counts as good even before it has answered: 0 responses and 0
    // failures pass, 3 and 2 pass, 2 and 2 do not.
    return node->failures == 0 || node->responses > static_cast<uint32_t>(node->failures);
}

// State carried through the recursive walk. The maximum must not exceed DHT_CLOSEST_COUNT, the
// size of the array; the pointers refer to nodes in the tree and are good only until one of them
// is removed.
struct DHTNodeWalk {
    int32_t maximum;
    int32_t count;
    int32_t goodOnly;
    NodeStruct *nodes[DHT_CLOSEST_COUNT];
};

// The walk goes on from route, reached from from: its other children, its own
// nodes, then its parent. It ends as soon as the maximum is reached.
static void DHT_WalkNodes(DHTNodeWalk *walk, RouteStruct *route, RouteStruct *from)
{
    if (walk->count >= walk->maximum)
        return;
    // The comparison with from keeps the walk out of the branch it has just come from. Without it
    // a climb to the parent would go down into the same child again and collect its nodes twice.
    if (route->below && route->below != from)
        DHT_WalkNodes(walk, route->below, route);
    if (route->above && route->above != from)
        DHT_WalkNodes(walk, route->above, route);
    for (NodeStruct *node = route->nodes; node && walk->count < walk->maximum; node = node->next)
        if (!walk->goodOnly || DHT_IsGoodNode(node))
            walk->nodes[walk->count++] = node;
    // A child entered from above has its parent as from, so it does not climb back. The starting
    // route does climb, which brings in the sibling branch first and wider neighbourhoods later;
    // the result is in tree order and is not sorted afterwards.
    if (walk->count < walk->maximum && route->parent && route->parent != from)
        DHT_WalkNodes(walk, route->parent, route);
}

// Writes the compact form: the id, four address bytes and two port bytes, together
// DHT_COMPACT_NODE_SIZE bytes.
static void DHT_WriteCompactNode(const NodeStruct *node, uint8_t *out)
{
    std::memcpy(out, node->id, DHT_ID_SIZE);
    std::memcpy(out + DHT_ID_SIZE, node->address, 4);
    DHT_WritePort(out + DHT_ID_SIZE + 4, node->port);
}

int DHT_CollectNodes(int32_t maximum, uint8_t *output, int32_t *count, RouteStruct *route, RouteStruct *from)
{
    OZUL_CHECK_POINTER(output);
    OZUL_CHECK_POINTER(count);
    DHTNodeWalk walk{};
    // The cap protects the fixed array in the walk. The output needs room for that many compact
    // nodes; a null route leaves the count at 0 and still returns 1.
    walk.maximum = maximum < DHT_CLOSEST_COUNT ? maximum : DHT_CLOSEST_COUNT;
    if (route)
        DHT_WalkNodes(&walk, route, from);
    for (int32_t i = 0; i < walk.count; i++)
        DHT_WriteCompactNode(walk.nodes[i], output + i * DHT_COMPACT_NODE_SIZE);
    *count = walk.count;
    return 1;
}

// Returns 0 both without a tree and when the walk finds no nodes, with *count at 0 in either case,
// so a caller may go by the count alone. Unlike DHT_ObjectSearch it does not filter for good
// nodes.
int DHT_ClosestNodes(DHTStruct *dht, const uint8_t *id, uint8_t *output, int32_t *count)
{
    DHT_Check(dht);
    OZUL_CHECK_POINTER(count);
    *count = 0;
    if (dht->verbose)
        Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "Returning closest %d nodes", DHT_CLOSEST_COUNT);
    RouteStruct *route = DHT_RouteFind(dht, id);
    if (!route) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_DETAIL, "Unable to find route for hash");
        return 0;
    }
    DHT_CollectNodes(DHT_CLOSEST_COUNT, output, count, route, nullptr);
    if (*count == 0) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_DETAIL, "Unable to return closest for hash (%d)", *count);
        return 0;
    }
    return 1;
}

// Frees everything beneath a route but not the route itself, whose pointer belongs to the caller.
// Nodes are not taken out of their address buckets one by one; DHT_RoutesFree clears the whole
// table afterwards.
static void DHT_RouteFreeInt(DHTStruct *dht, RouteStruct *route)
{
    if (route->below) {
        DHT_RouteFreeInt(dht, route->below);
        Pool_FreeOf(dht->routePool, &route->below, OZUL_HERE);
    }
    if (route->above) {
        DHT_RouteFreeInt(dht, route->above);
        Pool_FreeOf(dht->routePool, &route->above, OZUL_HERE);
    }
    while (route->nodes) {
        NodeStruct *node = route->nodes;
        route->nodes = node->next;
        Pool_FreeOf(dht->nodePool, &node, OZUL_HERE);
    }
}

int DHT_RoutesFree(DHTStruct *dht)
{
    DHT_Check(dht);
    // Queries still in the list may point at nodes that are about to go, so those pointers are
    // cleared before the tree is freed. Such queries then count as sent to a bare address.
    for (TransactionStruct *t = dht->transactions; t; t = t->next)
        t->node = nullptr;
    if (dht->root) {
        DHT_RouteFreeInt(dht, dht->root);
        Pool_FreeOf(dht->routePool, &dht->root, OZUL_HERE);
    }
    std::memset(dht->byAddress, 0, sizeof dht->byAddress);
    dht->nodeCount = 0;
    return 1;
}

// Fields after the address: responses and failures, minutes since first seen, last seen and last
// contact, the two counters again and the mean round trip in seconds. Minutes are cut, so 150
// seconds show as 2. A node without responses shows 0.00, which also avoids a division by zero.
static void DHT_NodeLine(DHTStruct *dht, const NodeStruct *node, char *line, int32_t size)
{
    char hex[2 * DHT_ID_SIZE + 1];
    DHT_IdToHex(node->id, hex);
    String_Format(line, size, "%s %.2X%.2X%.2X%.2X %ipv4:%d [%d/%d] %d/%d/%d %d:%d (%.2f)", hex, node->version[0],
                  node->version[1], node->version[2], node->version[3], node->address, node->port,
                  static_cast<int32_t>(node->responses), node->failures,
                  static_cast<int32_t>((dht->now - node->firstSeen) / 60),
                  static_cast<int32_t>((dht->now - node->lastSeen) / 60),
                  static_cast<int32_t>((dht->now - node->lastContact) / 60), static_cast<int32_t>(node->responses),
                  node->failures, node->responses ? node->rttSum / node->responses : 0.0);
}

// Prints both branches before the route's own nodes and uses the depth as indentation. A split
// route has no nodes of its own, so node lines appear beneath leaves.
static void DHT_RoutePrint(DHTStruct *dht, int32_t depth, RouteStruct *route)
{
    char hex[2 * DHT_ID_SIZE + 1], line[256];
    if (route->below) {
        DHT_IdToHex(route->below->low, hex);
        Debug_LogIndent(depth, "-- Below %d:%s\n", depth + 1, hex);
        DHT_RoutePrint(dht, depth + 1, route->below);
    }
    if (route->above) {
        DHT_IdToHex(route->above->high, hex);
        Debug_LogIndent(depth, "-- Above %d:%s\n", depth + 1, hex);
        DHT_RoutePrint(dht, depth + 1, route->above);
    }
    for (NodeStruct *node = route->nodes; node; node = node->next) {
        DHT_NodeLine(dht, node, line, sizeof line);
        Debug_LogIndent(depth, "%s \n", line);
    }
}

int DHT_RouteList(DHTStruct *dht)
{
    Debug_Log("Route list ----\n");
    if (DHT_Check(dht)->root)
        DHT_RoutePrint(dht, 0, dht->root);
    return 1;
}

static void DHT_AuditListRoute(DHTStruct *dht, RouteStruct *route)
{
    if (route->below)
        DHT_AuditListRoute(dht, route->below);
    if (route->above)
        DHT_AuditListRoute(dht, route->above);
    char line[256];
    for (NodeStruct *node = route->nodes; node; node = node->next) {
        DHT_NodeLine(dht, node, line, sizeof line);
        // The number in front is how many nodes share this node's address, which makes crowded
        // addresses stand out in the list.
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "%d: %s", DHT_NodesAtAddress(dht, node->address), line);
    }
}

int DHT_AuditList(DHTStruct *dht)
{
    Debug_Log("Audit list ----\n");
    if (DHT_Check(dht)->root)
        DHT_AuditListRoute(dht, dht->root);
    return 1;
}

// ---- Transactions -----------------------------------------------------------------

static TransactionStruct *DHT_TransactionTake(DHTStruct *dht)
{
    auto *t = Pool_AllocOf<TransactionStruct>(dht->transactionPool, OZUL_HERE);
    // Clearing stops at the packet, whose bytes keep whatever the pool memory held; a packetLength
    // of 0 marks them as unused. Zeroed lastSent and sendCount are what make the send loop treat a
    // query as not sent yet.
    std::memset(t, 0, offsetof(TransactionStruct, packet));
    t->packetLength = 0;
    t->next = nullptr;
    t->tag = TransactionTag;
    t->created = dht->now;
    return t;
}

// The one place where inboundCount falls. Each way of dropping a transaction has to end here, or
// received queries would be refused once the count stuck at its limit. The transaction must
// already be out of the list.
static void DHT_TransactionGive(DHTStruct *dht, TransactionStruct *t)
{
    if (t->direction == DHT_INBOUND && dht->inboundCount > 0)
        dht->inboundCount--;
    Pool_FreeOf(dht->transactionPool, &t, OZUL_HERE);
}

// Asks the pool, so the figure covers received queries as well as ours, and also a transaction
// that has been taken but not queued yet.
static int32_t DHT_TransactionsInUse(DHTStruct *dht)
{
    int32_t used = 0;
    Pool_GetUsed(dht->transactionPool, &used);
    return used;
}

// Unlinks and frees every transaction that matches.
template <typename Match>
static void DHT_TransactionsRemoveIf(DHTStruct *dht, Match match)
{
    // link is the address of the pointer that leads to the current entry. After a removal it stays
    // where it is, because that pointer already leads to the successor, so neighbouring matches
    // are both caught.
    TransactionStruct **link = &dht->transactions;
    while (*link) {
        TransactionStruct *t = *link;
        if (match(t)) {
            *link = t->next;
            DHT_TransactionGive(dht, t);
        } else {
            link = &t->next;
        }
    }
}

// Searches the list by pointer. A transaction that is not linked is reported and left alone, not
// freed.
static int DHT_TransactionRemove(DHTStruct *dht, TransactionStruct *transaction)
{
    for (TransactionStruct **link = &dht->transactions; *link; link = &(*link)->next)
        if (*link == transaction) {
            *link = transaction->next;
            DHT_TransactionGive(dht, transaction);
            return 1;
        }
    Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to find transaction to remove");
    return 0;
}

static void DHT_TransactionsFree(DHTStruct *dht)
{
    DHT_TransactionsRemoveIf(dht, [](TransactionStruct *) { return true; });
}

static void DHT_TransactionPrint(DHTStruct *dht, const TransactionStruct *t)
{
    if (!dht->verbose)
        return;
    const char *way = t->direction == DHT_INBOUND ? "In " : "Out";
    int32_t minutes = static_cast<int32_t>((dht->now - dht->startTime) / 60);
    // "Pointer" marks a transaction tied to a node in the tree, whose own address is shown;
    // "Literal" marks one that knows only an address, such as a first ping.
    if (t->node)
        Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "Pointer %s %d (%ipv4:%d) %d (%s:%s) [%d]/%.2f:", way, minutes,
                    t->node->address, t->node->port, t->sendCount, DHT_MessageTypeName(t->messageType),
                    DHT_QueryTypeName(t->queryType), t->packetLength,
                    t->node->responses ? t->node->rttSum / t->node->responses : 0.0);
    else
        Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "Literal %s %d [%ipv4:%d] %d (%s:%s) [%d]:", way, minutes,
                    t->address, t->port, t->sendCount, DHT_MessageTypeName(t->messageType),
                    DHT_QueryTypeName(t->queryType), t->packetLength);
}

// ---- "output.log" -----------------------------------------------------------------

static void DHT_LogDatagram(DHTStruct *dht, const uint8_t *address, int32_t port, const uint8_t *packet,
                            int32_t length)
{
    // The byte count grows by each line even when the file could not be opened, so the limit also
    // bounds the number of attempts.
    if (!dht->outputLog || dht->outputLogBytes >= DHT_OUTPUT_LOG_LIMIT)
        return;
    char line[DHT_RECEIVE_SIZE + 96];
    int32_t used = String_Format(line, sizeof line, "%12.4f: %ipv4:%d [%d] ", dht->now - dht->startTime, address,
                                 port, length);
    if (used < 0)
        used = 0;
    // Zero bytes are left out of the log line. Stopping three bytes before the end of the buffer
    // leaves room for the line end that follows; the line is written by length and needs no
    // terminator.
    for (int32_t i = 0; i < length && used < static_cast<int32_t>(sizeof line) - 3; i++)
        if (packet[i])
            line[used++] = static_cast<char>(packet[i]);
    line[used++] = '\r';
    line[used++] = '\n';
    char path[FILE_PATH_SIZE];
    int32_t folderLength = String_Length(dht->logFolder);
    if (folderLength > 0) {
        // A separator is added only when the folder lacks one: "logs" gives "logs/output.log",
        // "logs/" gives the same. With an empty folder the name stands alone and is relative to
        // the working directory.
        char last = dht->logFolder[folderLength - 1];
        String_Format(path, sizeof path, last == '/' || last == '\\' ? "%soutput.log" : "%s/output.log",
                      dht->logFolder);
    } else
        String_Copy(path, sizeof path, "output.log");
    FileStruct *file = nullptr;
    File_Create(&file);
    int32_t written = 0;
    if (File_Open(file, path, FILE_MODE_WRITE | FILE_MODE_APPEND)) {
        File_Write(file, line, used, &written);
        File_Close(file);
    }
    File_Destroy(&file);
    dht->outputLogBytes += used;
}

// ---- Decoding -----------------------------------------------------------------------

static int DHT_ValueIs(MetaFileMemberStruct *member, const char *text)
{
    const char *value = nullptr;
    int32_t length = 0;
    MetaFile_GetValue(member, &value, &length);
    // The lengths must be equal, so "pin" or "pings" does not match "ping".
    int32_t wanted = String_Length(text);
    if (!value || length != wanted)
        return 0;
    for (int32_t i = 0; i < length; i++) {
        char a = value[i], b = text[i];
        // Only the received value is lowered, so the text to compare with has to be lower case: a
        // received "PING" matches "ping", but nothing would match a text of "PING".
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (a != b)
            return 0;
    }
    return 1;
}

// Accepts a null member and answers 0, so callers can test the result of a failed lookup directly.
static int DHT_IsType(MetaFileMemberStruct *member, int32_t type)
{
    int32_t actual = METAFILE_TYPE_NONE;
    return member && MetaFile_GetType(member, &actual) && actual == type;
}

int DHT_FindMember(MetaFileMemberStruct *dictionary, const char *key, MetaFileMemberStruct **value)
{
    OZUL_CHECK_POINTER(value);
    *value = nullptr;
    if (!DHT_IsType(dictionary, METAFILE_TYPE_DICTIONARY))
        return 0;
    MetaFileMemberStruct *name = nullptr, *content = nullptr;
    // A dictionary's children alternate between key and value, so the step to the next key starts
    // from the value. The first matching key wins; a key without a value ends the search with 0.
    for (MetaFile_GetChild(dictionary, &name); name; MetaFile_GetNext(content, &name)) {
        if (!MetaFile_GetNext(name, &content))
            return 0;
        if (DHT_IsType(name, METAFILE_TYPE_STRING) && DHT_ValueIs(name, key)) {
            *value = content;
            return 1;
        }
    }
    return 0;
}

// The bytes are handed on without a copy and must be used with the length, since binary strings
// may contain zeros. A value of another type counts as missing.
static int DHT_GetString(MetaFileMemberStruct *dictionary, const char *key, const uint8_t **bytes, int32_t *length)
{
    *bytes = nullptr;
    *length = 0;
    MetaFileMemberStruct *value = nullptr;
    if (!DHT_FindMember(dictionary, key, &value) || !DHT_IsType(value, METAFILE_TYPE_STRING))
        return 0;
    const char *text = nullptr;
    MetaFile_GetValue(value, &text, length);
    *bytes = reinterpret_cast<const uint8_t *>(text);
    return text != nullptr;
}

// Copies an id out of a dictionary and insists on its exact length. The output is written only on
// success, so a caller must not use it after a 0.
int DHT_GetIdMember(MetaFileMemberStruct *dictionary, const char *key, uint8_t *id)
{
    OZUL_CHECK_POINTER(id);
    const uint8_t *bytes = nullptr;
    int32_t length = 0;
    if (!DHT_GetString(dictionary, key, &bytes, &length)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_DETAIL, "Unable to find '%s'", key);
        return 0;
    }
    if (length != DHT_ID_SIZE) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_DETAIL, "Value of '%s' is not %d bytes long (%d)", key, DHT_ID_SIZE,
                    length);
        return 0;
    }
    std::memcpy(id, bytes, DHT_ID_SIZE);
    return 1;
}

// The first 23 bytes of a key, for alerts (24 bytes).
static void DHT_KeyText(MetaFileMemberStruct *name, char *key)
{
    const char *text = nullptr;
    int32_t length = 0;
    MetaFile_GetValue(name, &text, &length);
    std::memset(key, 0, 24);
    // At most 23 of the 24 cleared bytes are filled, so the key is terminated however long it was
    // on the wire.
    if (text && length > 0)
        std::memcpy(key, text, length < 23 ? length : 23);
}

// Sorts one root key into the transaction or, for the two dictionaries, into the message. Keys are
// handled independently, so their order does not matter, and an absent key leaves the caller's
// zeroed field. An unknown key brings an alert but does not spoil the datagram.
static void DHT_DecodeKey(TransactionStruct *t, DHTMessage *message, MetaFileMemberStruct *name,
                          MetaFileMemberStruct *value)
{
    const char *bytes = nullptr;
    int32_t length = 0;
    bool isString = DHT_IsType(value, METAFILE_TYPE_STRING);
    if (isString)
        MetaFile_GetValue(value, &bytes, &length);
    if (DHT_ValueIs(name, "y")) {
        if (!isString)
            t->messageType = DHT_MESSAGE_UNKNOWN;
        else if (DHT_ValueIs(value, "q"))
            t->messageType = DHT_MESSAGE_QUERY;
        else if (DHT_ValueIs(value, "r"))
            t->messageType = DHT_MESSAGE_RESPONSE;
        else if (DHT_ValueIs(value, "e"))
            t->messageType = DHT_MESSAGE_ERROR;
        else
            t->messageType = DHT_MESSAGE_UNKNOWN;
    } else if (DHT_ValueIs(name, "t")) {
        if (isString && bytes) {
            // The id is cut to the room in the transaction, which keeps the copy within its array.
            t->idLength = length < DHT_TRANSACTION_ID_SIZE ? length : DHT_TRANSACTION_ID_SIZE;
            std::memcpy(t->id, bytes, t->idLength);
        }
    } else if (DHT_ValueIs(name, "q")) {
        static const char *const queries[] = {"ping", "find_node", "get_peers", "announce_peer"};
        t->queryType = DHT_QUERY_UNKNOWN;
        for (int32_t i = 0; isString && i < 4; i++)
            if (DHT_ValueIs(value, queries[i]))
                t->queryType = static_cast<uint8_t>(i + 1);
    } else if (DHT_ValueIs(name, "a")) {
        if (DHT_IsType(value, METAFILE_TYPE_DICTIONARY))
            message->arguments = value;
    } else if (DHT_ValueIs(name, "r")) {
        if (DHT_IsType(value, METAFILE_TYPE_DICTIONARY))
            message->response = value;
    } else if (DHT_ValueIs(name, "v")) {
        // A version shorter than four bytes fills just the front; the rest stays zero from the
        // caller's initialisation.
        if (isString && bytes)
            std::memcpy(t->version, bytes, length < 4 ? length : 4);
    } else {
        char key[24];
        int32_t type = 0;
        DHT_KeyText(name, key);
        MetaFile_GetType(value, &type);
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_DETAIL, "Unknown dht base field [T:%d] %d:[%s]", type, length, key);
    }
}

// Parses a datagram into the given tree and fills t and message from it. Callers pass a zeroed t,
// because absent keys are not reset here, and t may be partly filled when 0 comes back. The
// dictionaries in message belong to the tree and are lost when it is loaded again.
int DHT_TransactionDecode(DHTStruct *dht, MetaFileStruct *tree, const uint8_t *packet, int32_t length,
                          TransactionStruct *t, DHTMessage *message)
{
    DHT_Check(dht);
    OZUL_CHECK_POINTER(tree);
    OZUL_CHECK_POINTER(t);
    OZUL_CHECK_POINTER(message);
    message->arguments = message->response = nullptr;
    // The upper bound keeps the copy below within its local buffer.
    if (length <= 0 || length > DHT_RECEIVE_SIZE)
        return 0;
    // The loader may change the bytes it reads: it gets a copy.
    uint8_t copy[DHT_RECEIVE_SIZE];
    std::memcpy(copy, packet, length);
    if (!MetaFile_LoadBuffer(tree, copy, static_cast<uint32_t>(length))) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_DETAIL, "Unable to load transaction buffer (%d)", length);
        return 0;
    }
    MetaFileMemberStruct *root = nullptr, *name = nullptr, *value = nullptr;
    if (!MetaFile_GetRoot(tree, &root)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_DETAIL, "Unable to get first member from buffer");
        return 0;
    }
    int32_t type = 0;
    MetaFile_GetType(root, &type);
    if (type != METAFILE_TYPE_DICTIONARY) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_DETAIL, "Unexpected first member type [%d]", type);
        return 0;
    }
    if (!MetaFile_GetChild(root, &name)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_DETAIL, "Unable to get child");
        return 0;
    }
    for (; name; MetaFile_GetNext(value, &name)) {
        // A last key without a value ends the loop but keeps what was read so far; the checks
        // after the loop decide whether that is enough.
        if (!MetaFile_GetNext(name, &value)) {
            char key[24];
            DHT_KeyText(name, key);
            Alert_Print(ALERT_WARNING, ALERT_LEVEL_DETAIL, "No content member for [%s]", key);
            break;
        }
        DHT_DecodeKey(t, message, name, value);
    }
    // These two checks let the handlers use message.response and message.arguments without testing
    // for null. Errors and unknown types pass through with 1, and DHT_ProcessPacket deals with
    // them.
    if (t->messageType == DHT_MESSAGE_RESPONSE && !message->response) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_DETAIL, "Response doesn't contain response field");
        return 0;
    }
    if (t->messageType == DHT_MESSAGE_QUERY && !message->arguments) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_DETAIL, "Query doesn't contain arguments field");
        return 0;
    }
    return 1;
}

// ---- Building messages -----------------------------------------------------------

struct DHTBuilder {
    // The shared dht->writer, so one message can be under construction at a time; starting another
    // resets it and invalidates the members held here.
    MetaFileStruct *writer;
    MetaFileMemberStruct *root;
    MetaFileMemberStruct *body; // "a" or "r"
};

// Adds the key and then its value as neighbouring members, the layout DHT_FindMember walks.
// Callers add keys in ascending order, as bencoding demands: for a query that is a, q, t, y at the
// root and id before info_hash or target inside.
static void DHT_AddBytes(MetaFileStruct *w, MetaFileMemberStruct *dictionary, const char *key, const void *bytes,
                         int32_t length)
{
    MetaFileMemberStruct *member = nullptr;
    MetaFile_AddString(w, dictionary, nullptr, &member, key);
    MetaFile_AddBinary(w, dictionary, nullptr, &member, bytes, length);
}

static void DHT_AddText(MetaFileStruct *w, MetaFileMemberStruct *dictionary, const char *key, const char *text)
{
    DHT_AddBytes(w, dictionary, key, text, String_Length(text));
}

// Opens a message with its body dictionary, "a" for a query or "r" for an answer, and puts our own
// id in it, which both kinds must carry. It resets the shared writer first.
static DHTBuilder DHT_BuildStart(DHTStruct *dht, const char *bodyKey)
{
    DHTBuilder b{dht->writer, nullptr, nullptr};
    MetaFile_Reset(b.writer);
    MetaFileMemberStruct *member = nullptr;
    MetaFile_AddContainer(b.writer, nullptr, nullptr, &b.root, METAFILE_TYPE_DICTIONARY);
    MetaFile_AddString(b.writer, b.root, nullptr, &member, bodyKey);
    MetaFile_AddContainer(b.writer, b.root, nullptr, &b.body, METAFILE_TYPE_DICTIONARY);
    DHT_AddBytes(b.writer, b.body, "id", dht->nodeId, DHT_ID_SIZE);
    return b;
}

// Writes the message and decodes it again: what this node sends must be what a
// remote node reads. 0 when it does not fit the packet.
static int DHT_BuildFinish(DHTStruct *dht, DHTBuilder *b, TransactionStruct *t, const char *what)
{
    int32_t length = 0;
    if (!MetaFile_WriteBuffer(b->writer, t->packet, &length)) {
        t->packetLength = 0;
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "%s does not fit a datagram", what);
        return 0;
    }
    t->packetLength = length;
    // A separate transaction takes the decoded fields, so the one being sent keeps its own id,
    // types and address.
    TransactionStruct check{};
    DHTMessage message{};
    // Decoding loads the packet into the same writer that built it, so the builder's root and body
    // are unusable after this call. A packet that cannot be read back means a mistake in this
    // program, hence the fatal stop.
    if (!DHT_TransactionDecode(dht, dht->writer, t->packet, length, &check, &message))
        OZUL_FATAL("%s generation failed\n", what);
    return 1;
}

// Prepares an outbound query without linking it; DHT_SendQuery must then queue or free it. A null
// node means that only the address is known, and the answer is then not checked against an
// expected node id.
static TransactionStruct *DHT_QueryStart(DHTStruct *dht, uint8_t queryType, const uint8_t *address, int32_t port,
                                         NodeStruct *node)
{
    TransactionStruct *t = DHT_TransactionTake(dht);
    t->messageType = DHT_MESSAGE_QUERY;
    t->queryType = queryType;
    t->direction = DHT_OUTBOUND;
    t->idNumber = Random_Next(dht->random);
    // The number is copied in the machine's byte order. That is harmless because a remote node
    // just echoes the four bytes and DHT_TransactionMatch compares them as bytes.
    std::memcpy(t->id, &t->idNumber, 4);
    t->idLength = 4;
    std::memcpy(t->address, address, 4);
    t->port = port;
    t->node = node;
    return t;
}

// Queries join at the tail, while received queries are put at the head by DHT_HandleQuery. When
// the send budget is short, answers and older queries therefore go first.
static void DHT_QueryQueue(DHTStruct *dht, TransactionStruct *t)
{
    TransactionStruct **link = &dht->transactions;
    while (*link)
        link = &(*link)->next;
    *link = t;
    DHT_TransactionPrint(dht, t);
}

// Completes the message and takes over the transaction: queued on 1, freed on 0, so the caller
// must not touch it after a failure. Nothing goes out here; DHT_ProcessTransactions sends it.
static int DHT_SendQuery(DHTStruct *dht, TransactionStruct *t, DHTBuilder *b, const char *query)
{
    MetaFileMemberStruct *member = nullptr;
    MetaFile_AddString(b->writer, b->root, nullptr, &member, "q");
    MetaFile_AddString(b->writer, b->root, nullptr, &member, query);
    DHT_AddBytes(b->writer, b->root, "t", t->id, t->idLength);
    DHT_AddText(b->writer, b->root, "y", "q");
    if (!DHT_BuildFinish(dht, b, t, query)) {
        DHT_TransactionGive(dht, t);
        return 0;
    }
    DHT_QueryQueue(dht, t);
    return 1;
}

// With a null node this is a first contact, and the answer may add the node to the tree. With a
// node it is a sign-of-life check for one already there.
int DHT_SendPing(DHTStruct *dht, const uint8_t *address, int32_t port, NodeStruct *node)
{
    DHT_Check(dht);
    OZUL_CHECK_POINTER(address);
    TransactionStruct *t = DHT_QueryStart(dht, DHT_QUERY_PING, address, port, node);
    DHTBuilder b = DHT_BuildStart(dht, "a");
    return DHT_SendQuery(dht, t, &b, "ping");
}

int DHT_SendFindNode(DHTStruct *dht, const uint8_t *address, int32_t port, NodeStruct *node, const uint8_t *target)
{
    DHT_Check(dht);
    OZUL_CHECK_POINTER(address);
    OZUL_CHECK_POINTER(target);
    TransactionStruct *t = DHT_QueryStart(dht, DHT_QUERY_FIND_NODE, address, port, node);
    DHTBuilder b = DHT_BuildStart(dht, "a");
    DHT_AddBytes(b.writer, b.body, "target", target, DHT_ID_SIZE);
    return DHT_SendQuery(dht, t, &b, "find_node");
}

int DHT_SendGetPeers(DHTStruct *dht, const uint8_t *address, int32_t port, NodeStruct *node, ObjectStruct *object)
{
    DHT_Check(dht);
    OZUL_CHECK_POINTER(address);
    DHT_CheckObject(object);
    TransactionStruct *t = DHT_QueryStart(dht, DHT_QUERY_GET_PEERS, address, port, node);
    // Remembered so that the peers in the answer reach the right search. DHT_ObjectDestroy removes
    // the queries that carry this pointer before the object can be freed.
    t->object = object;
    DHTBuilder b = DHT_BuildStart(dht, "a");
    DHT_AddBytes(b.writer, b.body, "info_hash", object->infoHash, DHT_ID_SIZE);
    return DHT_SendQuery(dht, t, &b, "get_peers");
}

// First-contact pings (no node yet) still waiting for an answer from address.
static int32_t DHT_PendingContacts(DHTStruct *dht, const uint8_t *address)
{
    int32_t count = 0;
    for (TransactionStruct *t = dht->transactions; t; t = t->next)
        if (t->direction == DHT_OUTBOUND && !t->node && t->queryType == DHT_QUERY_PING &&
            std::memcmp(t->address, address, 4) == 0)
            count++;
    return count;
}

int DHT_AddMember(DHTStruct *dht, const uint8_t *address, int32_t port)
{
    DHT_Check(dht);
    OZUL_CHECK_POINTER(address);
    // A limit of 0 or less switches this check off.
    if (dht->transactionLimit > 0 && DHT_TransactionsInUse(dht) > dht->transactionLimit) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_DETAIL, "Too many transactions already in progress");
        return 0;
    }
    if (!DHT_IsUsableAddress(address, port))
        return 0;
    if (!IPFilter_Check(dht->skipList, address, static_cast<uint32_t>(port))) {
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_DETAIL, "IP not allowed by filter rule");
        return 0;
    }
    // Pings still unanswered count like nodes already known. Otherwise a node list naming one
    // address many times would start a ping for each entry, as none of them is in the tree yet.
    if (dht->nodeCount >= DHT_NODE_LIMIT ||
        DHT_NodesAtAddress(dht, address) + DHT_PendingContacts(dht, address) >= DHT_NODES_PER_ADDRESS)
        return 0;
    Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "New member, pinging for accessibility");
    // Despite the name, nothing is added here: the node enters the tree in DHT_OnPingResponse,
    // once it has answered and given its id.
    return DHT_SendPing(dht, address, port, nullptr);
}

// ---- Answering queries ------------------------------------------------------------

int DHT_MakeToken(DHTStruct *dht, const uint8_t *address, int32_t port, uint8_t *token)
{
    DHT_Check(dht);
    OZUL_CHECK_POINTER(token);
    char text[DHT_TOKEN_SECRET_SIZE + 32];
    int32_t length = String_Format(text, sizeof text, "%d.%d.%d.%d:%d %s", address[0], address[1], address[2],
                                   address[3], port, dht->tokenSecret);
    SHA1_Init(dht->hasher);
    SHA1_Update(dht->hasher, text, static_cast<uint32_t>(length > 0 ? length : 0));
    SHA1_Final(dht->hasher);
    SHA1_GetDigest(dht->hasher, token, DHT_ID_SIZE);
    return 1;
}

// Repeats the asker's transaction id, by which it recognises the answer. A query that came without
// one is given the integer 0 under "t". Only the packet is rewritten, so the id in t survives
// repeated attempts.
static int DHT_AnswerFinish(DHTStruct *dht, TransactionStruct *t, DHTBuilder *b, const char *what)
{
    MetaFileMemberStruct *member = nullptr;
    if (t->idLength > 0)
        DHT_AddBytes(b->writer, b->root, "t", t->id, t->idLength);
    else {
        MetaFile_AddString(b->writer, b->root, nullptr, &member, "t");
        MetaFile_AddInteger(b->writer, b->root, nullptr, &member, 0);
    }
    DHT_AddText(b->writer, b->root, "y", "r");
    return DHT_BuildFinish(dht, b, t, what);
}

// "nodes" for an id: the one node with exactly this id, else the closest ones; an
// empty list when the tree knows none, so that a newcomer's first query is still
// answered in the standard form.
static int32_t DHT_NodesFor(DHTStruct *dht, const uint8_t *id, int exactFirst, uint8_t *out)
{
    NodeStruct *node = nullptr;
    if (exactFirst && DHT_NodeFind(dht, id, &node)) {
        DHT_WriteCompactNode(node, out);
        return 1;
    }
    // The result of the call is not needed, since the count stays 0 when it fails. The buffer must
    // hold DHT_CLOSEST_COUNT compact nodes.
    int32_t count = 0;
    if (dht->root)
        DHT_ClosestNodes(dht, id, out, &count);
    return count;
}

static int DHT_ResponsePing(DHTStruct *dht, TransactionStruct *t)
{
    DHTBuilder b = DHT_BuildStart(dht, "r");
    return DHT_AnswerFinish(dht, t, &b, "Ping response");
}

static int DHT_ResponseFindNode(DHTStruct *dht, TransactionStruct *t, MetaFileMemberStruct *arguments)
{
    uint8_t target[DHT_ID_SIZE], nodes[DHT_CLOSEST_COUNT * DHT_COMPACT_NODE_SIZE];
    // A missing or wrongly sized target returns 0, and the send loop then drops the query without
    // an answer. The arguments live in the reader, so building the answer in the writer does not
    // disturb them.
    if (!DHT_GetIdMember(arguments, "target", target))
        return 0;
    int32_t count = DHT_NodesFor(dht, target, 1, nodes);
    DHTBuilder b = DHT_BuildStart(dht, "r");
    DHT_AddBytes(b.writer, b.body, "nodes", nodes, count * DHT_COMPACT_NODE_SIZE);
    return DHT_AnswerFinish(dht, t, &b, "FindNode response");
}

// Skips deleted searches, which stay in the list until DHT_ObjectPurge frees them.
static ObjectStruct *DHT_ObjectFor(DHTStruct *dht, const uint8_t *infoHash)
{
    for (ObjectStruct *object = dht->objects; object; object = object->next)
        if (!object->deleted && std::memcmp(object->infoHash, infoHash, DHT_ID_SIZE) == 0)
            return object;
    return nullptr;
}

static void DHT_AddValues(DHTBuilder *b, const ObjectStruct *object, int32_t count)
{
    MetaFileMemberStruct *member = nullptr, *list = nullptr;
    MetaFile_AddString(b->writer, b->body, nullptr, &member, "values");
    MetaFile_AddContainer(b->writer, b->body, nullptr, &list, METAFILE_TYPE_LIST);
    int32_t added = 0;
    // The peer list has its newest entry in front, so a small count picks the latest peers. A
    // count of 0 writes an empty list, and one above the number of peers stops at the end of the
    // list.
    for (const PeerStruct *peer = object->peers; peer && added < count; peer = peer->next, added++) {
        uint8_t compact[DHT_COMPACT_PEER_SIZE];
        std::memcpy(compact, peer->address, 4);
        DHT_WritePort(compact + 4, peer->port);
        MetaFile_AddBinary(b->writer, list, nullptr, &member, compact, DHT_COMPACT_PEER_SIZE);
    }
}

static int DHT_ResponseGetPeers(DHTStruct *dht, TransactionStruct *t, MetaFileMemberStruct *arguments)
{
    uint8_t infoHash[DHT_ID_SIZE], token[DHT_ID_SIZE];
    if (!DHT_GetIdMember(arguments, "info_hash", infoHash))
        return 0;
    DHT_MakeToken(dht, t->address, t->port, token);
    ObjectStruct *object = DHT_ObjectFor(dht, infoHash);
    // Without peers to offer, the answer carries the closest nodes, so that the asker can continue
    // its search with them; the token goes with either form.
    if (!object || object->peerCount == 0) {
        uint8_t nodes[DHT_CLOSEST_COUNT * DHT_COMPACT_NODE_SIZE];
        int32_t count = DHT_NodesFor(dht, infoHash, 0, nodes);
        Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "Found %d nodes", count);
        DHTBuilder b = DHT_BuildStart(dht, "r");
        DHT_AddBytes(b.writer, b.body, "nodes", nodes, count * DHT_COMPACT_NODE_SIZE);
        DHT_AddBytes(b.writer, b.body, "token", token, DHT_ID_SIZE);
        return DHT_AnswerFinish(dht, t, &b, "GetPeers response");
    }
    if (dht->verbose)
        Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "Returning top peers (%d)", object->peerCount);
    // Measure the answer with an empty list first, then fill it with as many of
    // the newest peers as the datagram holds: 8 bytes each ("6:" and the peer).
    DHTBuilder b = DHT_BuildStart(dht, "r");
    DHT_AddBytes(b.writer, b.body, "token", token, DHT_ID_SIZE);
    DHT_AddValues(&b, object, 0);
    // This trial answer leaves its size in t->packetLength, from which the free room is worked out
    // below. If even the empty form does not fit, no answer is sent.
    if (!DHT_AnswerFinish(dht, t, &b, "GetPeers response"))
        return 0;
    // The writer keeps kWriterHeadroom bytes free before every member it writes.
    int32_t room = (DHT_PACKET_SIZE - kWriterHeadroom - t->packetLength) / (2 + DHT_COMPACT_PEER_SIZE);
    // The figure is an estimate, so a failed attempt is repeated with one peer fewer, down to the
    // empty list. Each attempt starts the message afresh, because DHT_BuildFinish has replaced the
    // contents of the writer.
    for (room = room < 0 ? 0 : room;; room--) {
        b = DHT_BuildStart(dht, "r");
        DHT_AddBytes(b.writer, b.body, "token", token, DHT_ID_SIZE);
        DHT_AddValues(&b, object, room);
        if (DHT_AnswerFinish(dht, t, &b, "GetPeers response"))
            return 1;
        if (room == 0)
            return 0;
    }
}

// Answers a queued query by overwriting its own packet with the answer: 1 means the packet is
// ready to be sent back, 0 that nothing is to be sent. The query is decoded again because the
// dictionaries of the first decoding ended with the next datagram read.
static int DHT_IncomingQuery(DHTStruct *dht, TransactionStruct *t)
{
    // Decoding into a scratch transaction leaves the types, id and address recorded on arrival
    // untouched.
    TransactionStruct scratch{};
    DHTMessage message{};
    if (!DHT_TransactionDecode(dht, dht->reader, t->packet, t->packetLength, &scratch, &message)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to load incoming response buffer (%d)", t->packetLength);
        return 0;
    }
    switch (t->queryType) {
    case DHT_QUERY_PING:
        return DHT_ResponsePing(dht, t);
    case DHT_QUERY_FIND_NODE:
        return DHT_ResponseFindNode(dht, t, message.arguments);
    case DHT_QUERY_GET_PEERS:
        return DHT_ResponseGetPeers(dht, t, message.arguments);
    default:
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_DETAIL, "Unhandled incoming query type (%d:%s)",
                    static_cast<int32_t>(t->queryType), DHT_QueryTypeName(t->queryType));
        return 0;
    }
}

// ---- Handling answers to our queries ----------------------------------------------

static TransactionStruct *DHT_TransactionMatch(DHTStruct *dht, const TransactionStruct *response,
                                               const uint8_t *responderId)
{
    TransactionStruct *candidate = nullptr;
    for (TransactionStruct *t = dht->transactions; t; t = t->next) {
        // Only our own queries can be answered: a received query's id is the
        // asker's, and an answer naming it answers nothing of ours.
        if (t->direction != DHT_OUTBOUND || t->idLength != response->idLength)
            continue;
        if (std::memcmp(t->id, response->id, t->idLength) == 0) {
            candidate = t;
            break;
        }
    }
    if (!candidate)
        return nullptr;
    // The transaction id alone is not enough: the answer must come from the address and port that
    // were asked. A mismatch leaves the query in the list, so the right node can still answer it.
    if (std::memcmp(candidate->address, response->address, 4) != 0 || candidate->port != response->port) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Differing address for transaction (%ipv4:%d != %ipv4:%d)",
                    response->address, response->port, candidate->address, candidate->port);
        return nullptr;
    }
    // Applies to nodes from the tree. A query to a bare address has no expected id, so the id in
    // the answer is taken as new information.
    if (candidate->node && std::memcmp(candidate->node->id, responderId, DHT_ID_SIZE) != 0) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Differing Node ID's for same transaction");
        return nullptr;
    }
    return candidate;
}

// Asks a node that has just been added about each live search, so searches started while few nodes
// were known still spread. The count is taken once and raised by hand, and the loop stops when it
// passes the transaction limit.
static void DHT_AskForObjects(DHTStruct *dht, NodeStruct *node)
{
    int32_t used = DHT_TransactionsInUse(dht);
    for (ObjectStruct *object = dht->objects; object; object = object->next) {
        if (object->deleted)
            continue;
        if (dht->transactionLimit > 0 && used > dht->transactionLimit)
            break;
        DHT_SendGetPeers(dht, node->address, node->port, node, object);
        used++;
    }
}

// For a node in the tree the answer just refreshes lastSeen. For a first contact it is the moment
// of entry: the id is read, our own id is turned away, and an unknown one is added if the limits
// allow.
static void DHT_OnPingResponse(DHTStruct *dht, TransactionStruct *t, MetaFileMemberStruct *response)
{
    if (t->node) {
        t->node->lastSeen = dht->now;
        return;
    }
    uint8_t id[DHT_ID_SIZE];
    if (!DHT_GetIdMember(response, "id", id) || std::memcmp(id, dht->nodeId, DHT_ID_SIZE) == 0)
        return;
    NodeStruct *node = nullptr;
    if (DHT_NodeFind(dht, id, &node)) {
        if (dht->verbose)
            Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "Duplicate DHT Node");
        // The id is taken: another address claiming it does not replace the node.
        if (std::memcmp(node->address, t->address, 4) != 0 || node->port != t->port)
            return;
    } else {
        // Checked again although DHT_AddMember did so before the ping: other nodes may have been
        // added while this answer was on its way.
        if (dht->nodeCount >= DHT_NODE_LIMIT || DHT_NodesAtAddress(dht, t->address) >= DHT_NODES_PER_ADDRESS)
            return;
        node = DHT_NodeAdd(dht, id, t->address, t->port);
        // The version was copied from the answer to the query by DHT_HandleResponse, as the node
        // did not exist when the datagram arrived.
        std::memcpy(node->version, t->version, 4);
        DHT_AskForObjects(dht, node);
    }
    t->node = node;
    node->lastSeen = dht->now;
    if (dht->verbose)
        Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "Ping RTT %.2f (%.2f avg)", dht->now - t->lastSent,
                    node->responses ? node->rttSum / node->responses : 0.0);
}

static void DHT_TakeNodeList(DHTStruct *dht, const uint8_t *bytes, int32_t length, const char *existing)
{
    // Works in steps of 26 bytes: 60 bytes give two entries, and the remaining 8 are ignored.
    for (int32_t at = 0, index = 0; at + DHT_COMPACT_NODE_SIZE <= length; at += DHT_COMPACT_NODE_SIZE, index++) {
        const uint8_t *id = bytes + at, *address = bytes + at + DHT_ID_SIZE;
        int32_t port = DHT_ReadPort(address + 4);
        if (dht->verbose)
            Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "Member Node  :[%d] : %ipv4:%d", index, address, port);
        if (!DHT_IsUsableAddress(address, port) || std::memcmp(id, dht->nodeId, DHT_ID_SIZE) == 0)
            continue;
        NodeStruct *node = nullptr;
        // Three cases: a known id at the same address has its lastSeen refreshed, an unknown id is
        // pinged before it may enter the tree, and a known id at a different address changes
        // nothing.
        if (DHT_NodeFind(dht, id, &node) && std::memcmp(node->address, address, 4) == 0 && node->port == port) {
            node->lastSeen = dht->now;
            if (dht->verbose)
                Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "%s", existing);
        } else if (!node) {
            DHT_AddMember(dht, address, port);
        }
    }
}

static void DHT_OnFindNodeResponse(DHTStruct *dht, MetaFileMemberStruct *response)
{
    const uint8_t *bytes = nullptr;
    int32_t length = 0;
    if (!DHT_GetString(response, "nodes", &bytes, &length)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_DETAIL, "Unable to find nodes");
        return;
    }
    DHT_TakeNodeList(dht, bytes, length, "DHT Existing Node");
}

static void DHT_RecordValues(DHTStruct *dht, ObjectStruct *object, MetaFileMemberStruct *values)
{
    MetaFileMemberStruct *element = nullptr;
    int32_t index = 0;
    for (MetaFile_GetChild(values, &element); element; MetaFile_GetNext(element, &element), index++) {
        const char *bytes = nullptr;
        int32_t length = 0;
        // Entries that are not strings, have the wrong length or name an unusable address are
        // passed over one by one, so a bad entry does not cost the good ones around it.
        if (!DHT_IsType(element, METAFILE_TYPE_STRING))
            continue;
        MetaFile_GetValue(element, &bytes, &length);
        if (!bytes || length != DHT_COMPACT_PEER_SIZE)
            continue;
        const auto *address = reinterpret_cast<const uint8_t *>(bytes);
        int32_t port = DHT_ReadPort(address + 4);
        if (dht->verbose)
            Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "Member Value :[%d] : %ipv4:%d", index, address, port);
        if (!DHT_IsUsableAddress(address, port))
            continue;
        PeerStruct *peer = nullptr;
        // DHT_ObjectAddPeer does not look for duplicates, so the search must come first. A
        // repeated peer just has its lastSeen renewed.
        if (DHT_ObjectFindPeer(object, address, port, &peer)) {
            if (dht->verbose)
                Alert_Print(ALERT_WARNING, ALERT_LEVEL_DETAIL, "Duplicate DHT peer");
            peer->lastSeen = dht->now;
        } else {
            DHT_ObjectAddPeer(dht, object, address, port);
        }
    }
}

static void DHT_OnGetPeersResponse(DHTStruct *dht, TransactionStruct *t, MetaFileMemberStruct *response)
{
    const uint8_t *token = nullptr, *nodes = nullptr;
    int32_t tokenLength = 0, nodesLength = 0;
    // An answer without a token is dropped whole, including any nodes or peers in it.
    if (!DHT_GetString(response, "token", &token, &tokenLength))
        return;
    MetaFileMemberStruct *values = nullptr;
    int haveNodes = DHT_GetString(response, "nodes", &nodes, &nodesLength);
    int haveValues = DHT_FindMember(response, "values", &values) && DHT_IsType(values, METAFILE_TYPE_LIST);
    if (!haveNodes && !haveValues) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_DETAIL, "Unable to find nodes or values");
        return;
    }
    // Standard nodes send both: the peers and the nodes closer to the hash.
    if (haveValues && t->object && !t->object->deleted) {
        if (dht->verbose)
            Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "Decoding values (%d:%d)[%d]", haveNodes, haveValues,
                        t->object->peerCount);
        DHT_RecordValues(dht, t->object, values);
    }
    if (haveNodes)
        DHT_TakeNodeList(dht, nodes, nodesLength, "Existing DHT Node");
}

static void DHT_OutgoingResponse(DHTStruct *dht, TransactionStruct *t, MetaFileMemberStruct *response)
{
    // Counted before the handlers run, so that the average they print includes this answer. A
    // first ping has no node yet and is not counted. The time runs from the latest send: sent at
    // 100.0, sent again at 161.0 and answered at 161.2, it adds 0.2 seconds.
    if (t->node) {
        t->node->responses++;
        t->node->rttSum += dht->now - t->lastSent;
    }
    switch (t->queryType) {
    case DHT_QUERY_PING:
        DHT_OnPingResponse(dht, t, response);
        break;
    case DHT_QUERY_FIND_NODE:
        DHT_OnFindNodeResponse(dht, response);
        break;
    case DHT_QUERY_GET_PEERS:
        DHT_OnGetPeersResponse(dht, t, response);
        break;
    default:
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unhandled outgoing query type (%d:%s)",
                    static_cast<int32_t>(t->queryType), DHT_QueryTypeName(t->queryType));
        break;
    }
}

// Notes a direct sign of life from a node. Four zero bytes stand for a version not known yet; once
// known, it is kept. Moving lastContact makes the audit leave the node alone for another
// auditQueryInterval.
static void DHT_TouchNode(DHTStruct *dht, NodeStruct *node, const uint8_t *version)
{
    static const uint8_t none[4] = {};
    if (std::memcmp(node->version, none, 4) == 0)
        std::memcpy(node->version, version, 4);
    node->lastSeen = dht->now;
    node->lastContact = dht->now;
}

// Does not answer at once but queues a copy of the query, so that answers come under the send
// budget. The result 1 means queued; each 0 means the query is dropped without an answer.
static int DHT_HandleQuery(DHTStruct *dht, const uint8_t *packet, int32_t length, TransactionStruct *received,
                           const DHTMessage &message)
{
    uint8_t id[DHT_ID_SIZE];
    if (!DHT_GetIdMember(message.arguments, "id", id))
        return 0;
    if (dht->inboundCount >= DHT_INBOUND_LIMIT) {
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_DETAIL, "Too many queries waiting for an answer");
        return 0;
    }
    // A transaction's packet holds DHT_PACKET_SIZE bytes, less than may be received, so a longer
    // datagram must be stopped before the copy below.
    if (length > DHT_PACKET_SIZE) {
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_DETAIL, "Query too long to answer (%d)", length);
        return 0;
    }
    NodeStruct *node = nullptr;
    // The asker counts as the known node only if id, address and port all agree. Otherwise it is
    // treated as a stranger and pinged, unless it uses our own id; the query is queued in either
    // case.
    if (DHT_NodeFind(dht, id, &node) && std::memcmp(node->address, received->address, 4) == 0 &&
        node->port == received->port) {
        // The ages have to be printed before DHT_TouchNode sets both times to now.
        Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "Inbound duplicate (%d/%d)",
                    static_cast<int32_t>(dht->now - node->lastSeen),
                    static_cast<int32_t>(dht->now - node->lastContact));
        DHT_TouchNode(dht, node, received->version);
    } else {
        node = nullptr;
        if (std::memcmp(id, dht->nodeId, DHT_ID_SIZE) != 0)
            DHT_AddMember(dht, received->address, received->port);
    }
    TransactionStruct *t = DHT_TransactionTake(dht);
    // Copies the header, that is id, address, types and the inbound direction which
    // DHT_TransactionGive relies on for its count. The fields set afterwards must follow this
    // copy, or it would overwrite them.
    std::memcpy(t, received, offsetof(TransactionStruct, packet));
    t->tag = TransactionTag;
    t->node = node;
    t->object = nullptr;
    // The raw datagram is kept because the decoded dictionaries live in the shared reader, which
    // the next datagram overwrites.
    std::memcpy(t->packet, packet, length);
    t->packetLength = length;
    t->next = dht->transactions;
    dht->transactions = t;
    dht->inboundCount++;
    Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "Inbound message queued for response");
    return 1;
}

static int DHT_HandleResponse(DHTStruct *dht, TransactionStruct *received, const DHTMessage &message)
{
    uint8_t id[DHT_ID_SIZE];
    if (!DHT_GetIdMember(message.response, "id", id))
        return 0;
    // Without a matching query of ours the answer is thrown away, so unasked answers cannot add
    // nodes or peers.
    TransactionStruct *outbound = DHT_TransactionMatch(dht, received, id);
    if (!outbound) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_DETAIL, "Unbound message (%d)", received->idLength);
        return 0;
    }
    Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "Mapped to previous request (%s)",
                DHT_QueryTypeName(outbound->queryType));
    if (outbound->node)
        DHT_TouchNode(dht, outbound->node, received->version);
    std::memcpy(outbound->version, received->version, 4);
    DHT_OutgoingResponse(dht, outbound, message.response);
    // Removed after the handlers, which still read the query. They may have appended new queries
    // meanwhile, and the removal therefore searches the list afresh.
    DHT_TransactionRemove(dht, outbound);
    return 1;
}

int DHT_ProcessPacket(DHTStruct *dht, const uint8_t *packet, int32_t length, const uint8_t *address, int32_t port)
{
    DHT_Check(dht);
    OZUL_CHECK_POINTER(packet);
    OZUL_CHECK_POINTER(address);
    // Lives on the stack and is never linked into the list; DHT_HandleQuery copies what has to
    // last. Starting from zeros matters because the decoder leaves absent fields as they are.
    TransactionStruct received{};
    received.tag = TransactionTag;
    received.created = dht->now;
    received.direction = DHT_INBOUND;
    std::memcpy(received.address, address, 4);
    received.port = port;
    received.packetLength = length;
    DHTMessage message{};
    if (!DHT_TransactionDecode(dht, dht->reader, packet, length, &received, &message)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_DETAIL, "Dropped an undecodable datagram from %ipv4:%d [%d]", address,
                    port, length);
        return 0;
    }
    switch (received.messageType) {
    case DHT_MESSAGE_QUERY:
        return DHT_HandleQuery(dht, packet, length, &received, message);
    case DHT_MESSAGE_RESPONSE:
        return DHT_HandleResponse(dht, &received, message);
    case DHT_MESSAGE_ERROR:
        // An error is merely logged. The query it refers to stays in the list and goes the way of
        // an unanswered one.
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_DETAIL, "DHT error reported");
        DHT_TransactionPrint(dht, &received);
        return 0;
    default:
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_DETAIL, "Unknown transaction type (%d)",
                    static_cast<int32_t>(received.messageType));
        return 0;
    }
}

// ---- The send loop -------------------------------------------------------------------

static void DHT_SendPacket(DHTStruct *dht, TransactionStruct *t, const char *what)
{
    if (t->packetLength > dht->largestPacket)
        dht->largestPacket = t->packetLength;
    if (dht->verbose)
        Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "Send %s packet (%s) to %ipv4:%d [%d]", what,
                    DHT_QueryTypeName(t->queryType), t->address, t->port, t->packetLength);
    DHT_LogDatagram(dht, t->address, t->port, t->packet, t->packetLength);
    int32_t sent = 0;
    if (Socket_IsOpen(dht->socket) &&
        !Socket_SendTo(dht->socket, t->packet, t->address, static_cast<uint32_t>(t->port), t->packetLength, &sent))
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_DETAIL, "Unable to send packet [%s]",
                    Socket_GetLastErrorText(dht->socket));
    // Counted even when the socket is closed or the send fails, so the budget bounds attempts and
    // not successful sends.
    dht->sentThisSecond += 1;
}

// Concerns our own queries to an address without a node behind it. The address goes onto the skip
// list as a range of one, and DHT_AddMember refuses it until DHT_ResetFilter empties the list.
static void DHT_Expire(DHTStruct *dht, TransactionStruct *t)
{
    if (t->direction != DHT_OUTBOUND || t->node)
        return;
    Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "New transaction expired (%s) to %ipv4:%d [%d] - adding to skip list",
                DHT_QueryTypeName(t->queryType), t->address, t->port, t->sendCount);
    IPFilter_AddRange(dht->skipList, t->address, t->address, "");
}

int DHT_ProcessTransactions(DHTStruct *dht)
{
    DHT_Check(dht);
    // The budget is per whole second of the clock: moving from 10.9 to 11.0 changes the floor from
    // 10 to 11 and starts a new count, however little time has passed.
    if (std::floor(dht->now) != std::floor(dht->budgetSecond)) {
        dht->budgetSecond = dht->now;
        dht->sentThisSecond = 0;
    }
    // Time for the first send and all repeats: with the values from DHT_Init, (3 + 1) * 60 = 240
    // seconds. It also applies to received queries that never got their share of the budget.
    double life = (dht->resendCount + 1) * static_cast<double>(dht->resendInterval);
    TransactionStruct **link = &dht->transactions;
    while (*link) {
        TransactionStruct *t = *link;
        // Worked out anew for each entry, because sending an earlier one may have used up the
        // budget.
        bool budget = dht->sentThisSecond < dht->sendBudget;
        bool remove = false;
        if (dht->now - t->created > life) {
            // Expiry does not wait for the budget: old transactions always go.
            DHT_Expire(dht, t);
            remove = true;
        } else if (t->direction == DHT_INBOUND) {
            if (budget) {
                // A received query gets one attempt and is removed whether or not an answer could
                // be built. Without budget it stays for a later pass.
                if (DHT_IncomingQuery(dht, t))
                    DHT_SendPacket(dht, t, "response");
                remove = true;
            }
        } else if (t->lastSent == 0 || dht->now - t->lastSent > dht->resendInterval) {
            if (t->sendCount > dht->resendCount) {
                if (t->node)
                    t->node->failures++;
                remove = true;
            } else if (budget) {
                DHT_SendPacket(dht, t, "request");
                t->sendCount++;
                t->lastSent = dht->now;
            }
        }
        // Neither answering nor sending changes the list, so link is still valid here and can be
        // used to unlink the current entry.
        if (remove) {
            *link = t->next;
            DHT_TransactionGive(dht, t);
        } else {
            link = &t->next;
        }
    }
    return 1;
}

// ---- The audit -----------------------------------------------------------------------

static void DHT_NodeUnlink(DHTStruct *dht, RouteStruct *route, NodeStruct *node)
{
    // A node is referred to from three places: its route, its address bucket and any transactions.
    // All three must let go before the memory returns to the pool. The bucket is found from the
    // address, so that must not have changed since the node was added.
    for (NodeStruct **link = &route->nodes; *link; link = &(*link)->next)
        if (*link == node) {
            *link = node->next;
            break;
        }
    for (NodeStruct **link = DHT_AddressBucket(dht, node->address); *link; link = &(*link)->nextAtAddress)
        if (*link == node) {
            *link = node->nextAtAddress;
            break;
        }
    DHT_TransactionsRemoveIf(dht, [node](TransactionStruct *t) { return t->node == node; });
    dht->nodeCount--;
    Pool_FreeOf(dht->nodePool, &node, OZUL_HERE);
}

// Looks after one node: gone if unseen for nodeExpiry, asked again if there was no contact for
// auditQueryInterval, otherwise left alone. The node may be freed here, so the caller must not use
// it afterwards.
static void DHT_AuditNode(DHTStruct *dht, RouteStruct *route, NodeStruct *node, int32_t *used)
{
    if (dht->now - node->lastSeen > dht->nodeExpiry) {
        char line[256];
        DHT_NodeLine(dht, node, line, sizeof line);
        Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "Expiring node %s", line);
        DHT_NodeUnlink(dht, route, node);
        return;
    }
    // A limit of 0 means no limit. used is shared by the nodes of one route and grows with each
    // query, which spares asking the pool for each node.
    if ((dht->transactionLimit != 0 && *used >= dht->transactionLimit) ||
        dht->now - node->lastContact <= dht->auditQueryInterval)
        return;
    bool pending = false;
    for (TransactionStruct *t = dht->transactions; t && !pending; t = t->next)
        pending = t->node == node;
    if (pending) {
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_DETAIL, "Transaction already pending for node - %ipv4:%d",
                    node->address, node->port);
    } else if (node->responses % 4 == 3) {
        uint8_t target[DHT_ID_SIZE];
        std::memcpy(target, dht->nodeId, DHT_ID_SIZE);
        uint32_t random = Random_Next(dht->random);
        target[DHT_ID_SIZE - 2] = static_cast<uint8_t>(random);
        target[DHT_ID_SIZE - 1] = static_cast<uint8_t>(random >> 8);
        DHT_SendFindNode(dht, node->address, node->port, node, target);
        (*used)++;
    } else {
        DHT_SendPing(dht, node->address, node->port, node);
        (*used)++;
    }
    // Set also when a query was already pending, so the node is not looked at again until a full
    // interval has passed.
    node->lastContact = dht->now;
}

static void DHT_RouteAudit(DHTStruct *dht, RouteStruct *route)
{
    if (route->below)
        DHT_RouteAudit(dht, route->below);
    if (route->above)
        DHT_RouteAudit(dht, route->above);
    int32_t used = DHT_TransactionsInUse(dht);
    NodeStruct *node = route->nodes;
    while (node) {
        // Saved first, because DHT_AuditNode may free the node. Routes that lose their last node
        // remain in the tree and are filled again by later arrivals.
        NodeStruct *next = node->next;
        DHT_AuditNode(dht, route, node, &used);
        node = next;
    }
}

static void DHT_Audit(DHTStruct *dht)
{
    if (dht->root)
        DHT_RouteAudit(dht, dht->root);
}

// Gives skipped addresses another chance by emptying the list. The clearing also takes away our
// local addresses, so they are entered again each time.
static void DHT_ResetFilter(DHTStruct *dht)
{
    IPFilter_Clear(dht->skipList);
    IPFilter_SetDefaultAllow(dht->skipList);
    IPFilter_AddLocalAddresses(dht->skipList);
    dht->lastSkipListReset = dht->now;
}

// ---- Life cycle ------------------------------------------------------------------------

static void DHT_CreatePool(PoolStruct **pool, int32_t size)
{
    // The size must be that of the type later taken from this pool, since one pool serves one
    // struct. Memory is obtained for kPoolChunk members at a time.
    Pool_Create(pool, OZUL_HERE);
    Pool_SetMemberSize(*pool, size);
    Pool_SetChunkCount(*pool, kPoolChunk);
}

// The node id and the token secret come from the secure source: a fixed id would
// make every copy of this program one node in everyone's table, and a guessable
// secret would let anyone forge our tokens.
static void DHT_MakeSecrets(DHTStruct *dht)
{
    Random_SecureBytes(dht->nodeId, DHT_ID_SIZE);
    uint8_t secret[20];
    Random_SecureBytes(secret, sizeof secret);
    static const char digits[] = "0123456789abcdef";
    // Twenty random bytes become 40 hexadecimal digits plus the terminator at index 40, so the
    // secret can be formatted as plain text in DHT_MakeToken.
    for (int32_t i = 0; i < 20; i++) {
        dht->tokenSecret[2 * i] = digits[secret[i] >> 4];
        dht->tokenSecret[2 * i + 1] = digits[secret[i] & 0xF];
    }
    dht->tokenSecret[40] = 0;
    std::memset(secret, 0, sizeof secret);
}

int DHT_Init(DHTStruct *dht)
{
    DHT_Check(dht);
    Mutex_Create(&dht->mutex);
    Random_Create(&dht->random);
    SHA1_Create(&dht->hasher);
    dht->verbose = 1;
    // Times are in seconds: nodes expire after 40 minutes without a sign of life and are queried
    // after 15 minutes without contact, queries repeat after one minute, and the skip list is
    // emptied every two hours.
    dht->nodeExpiry = 2400;
    dht->auditQueryInterval = 900;
    dht->resendInterval = 60;
    dht->resendCount = 3;
    dht->skipListResetInterval = 7200;
    dht->requestedEnabled = 1;
    dht->sendBudget = DHT_SEND_BUDGET;
    dht->transactionLimit = DHT_TRANSACTION_LIMIT;
    // The clock has to be read before the generator is seeded and before DHT_ResetFilter, which
    // records it as the time of the last reset. This generator supplies transaction ids and audit
    // targets, not the secrets.
    dht->now = Time_GetSeconds();
    Random_Seed(dht->random, static_cast<uint32_t>(static_cast<uint64_t>(dht->now * 1000.0)));
    DHT_MakeSecrets(dht);
    MetaFile_Create(&dht->reader);
    MetaFile_SetStrict(dht->reader, 1);
    MetaFile_Create(&dht->writer);
    IPFilter_Create(&dht->skipList);
    DHT_ResetFilter(dht);
    DHT_CreatePool(&dht->nodePool, sizeof(NodeStruct));
    DHT_CreatePool(&dht->peerPool, sizeof(PeerStruct));
    DHT_CreatePool(&dht->routePool, sizeof(RouteStruct));
    DHT_CreatePool(&dht->transactionPool, sizeof(TransactionStruct));
    Socket_Create(&dht->socket);
    return 1;
}

int DHT_Create(DHTStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *dht = static_cast<DHTStruct *>(Memory_Alloc(sizeof(DHTStruct), OZUL_HERE));
    dht->tag = DHTTag;
    DHT_Init(dht);
    *handle = dht;
    return 1;
}

// For callers that hold the mutex or are tearing the node down. The cached nodes are copies from
// the node pool that appear in neither tree nor buckets, so freeing them needs no unlinking.
static void DHT_FreeNodeCacheInt(DHTStruct *dht)
{
    while (dht->nodeCache) {
        NodeStruct *node = dht->nodeCache;
        dht->nodeCache = node->next;
        Pool_FreeOf(dht->nodePool, &node, OZUL_HERE);
    }
}

// Takes the node apart in order of dependence: logs and warnings while the data exists, then
// objects, transactions and routes, and the pools last because the earlier steps give memory back
// to them.
int DHT_Cleanup(DHTStruct *dht)
{
    DHT_Check(dht);
    DHT_RouteList(dht);
    DHT_AuditList(dht);
    IPFilter_Dump(dht->skipList);
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Largest packet encountered was %d", dht->largestPacket);
    for (ObjectStruct *object = dht->objects; object; object = object->next) {
        if (object->references != 0)
            Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "DHT object instance still in use (%.8X - %d:%d)",
                        DHT_Identity32(object), object->deleted, object->references);
        // Marking each object deleted makes DHT_ObjectPurge free it below. One that is still
        // referenced is reported, and its memory is left alone because its holder may yet use it.
        object->deleted = 1;
    }
    DHT_FreeNodeCacheInt(dht);
    // Taking the lock once waits for a thread that is still inside a locked call. After the mutex
    // is destroyed, only functions that do not lock may run.
    if (!DHT_Lock(dht))
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Unable to lock DHT mutex");
    else
        DHT_Unlock(dht);
    Mutex_Destroy(&dht->mutex);
    DHT_ObjectPurge(dht);
    DHT_TransactionsFree(dht);
    DHT_RoutesFree(dht);
    Socket_Close(dht->socket);
    Socket_Destroy(&dht->socket);
    Pool_Destroy(&dht->nodePool);
    Pool_Destroy(&dht->peerPool);
    Pool_Destroy(&dht->routePool);
    Pool_Destroy(&dht->transactionPool);
    IPFilter_Destroy(&dht->skipList);
    MetaFile_Destroy(&dht->reader);
    MetaFile_Destroy(&dht->writer);
    SHA1_Destroy(&dht->hasher);
    Random_Destroy(&dht->random);
    std::memset(dht->tokenSecret, 0, sizeof dht->tokenSecret);
    return 1;
}

int DHT_Destroy(DHTStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    // The caller's handle is cleared before the teardown starts, so it never refers to a
    // half-destroyed node.
    DHTStruct *dht = DHT_Check(*handle);
    *handle = nullptr;
    DHT_Cleanup(dht);
    Memory_Free(dht, sizeof(DHTStruct), OZUL_HERE);
    return 1;
}

int DHT_SetManager(DHTStruct *dht, ManagerStruct *manager)
{
    DHT_Check(dht)->manager = manager;
    return 1;
}

static void DHT_Startup(DHTStruct *dht)
{
    if (dht->verbose)
        Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "DHT starting up");
    // Forces the next tick to open the socket even if the settings are unchanged, because
    // DHT_Shutdown closed it. A lastAudit of 0 in turn makes an audit due once the clock reads
    // more than kAuditInterval.
    dht->appliedValid = 0;
    dht->now = Time_GetSeconds();
    dht->startTime = dht->now;
    dht->stopTime = 0;
    dht->lastStatistics = dht->now;
    dht->lastAudit = 0;
}

// Closes the socket but keeps the tree, the transactions and the searches, so that a later start
// continues with the nodes already known.
static void DHT_Shutdown(DHTStruct *dht)
{
    Socket_Close(dht->socket);
    if (dht->verbose)
        Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "DHT shutting down");
    dht->stopTime = Time_GetSeconds();
    dht->active = 0;
}

int DHT_SetActive(DHTStruct *dht, int32_t on)
{
    DHT_Check(dht);
    if (!DHT_Lock(dht))
        return 0;
    // Any non-zero value becomes 1, which makes the comparison with the stored flag valid: a
    // second call with 5 changes nothing. The socket is opened by the next tick and not here.
    on = on ? 1 : 0;
    if (on != dht->active) {
        if (on)
            DHT_Startup(dht);
        else
            DHT_Shutdown(dht);
        dht->active = on;
    }
    DHT_Unlock(dht);
    return 1;
}

int DHT_GetActive(DHTStruct *dht, int32_t *on)
{
    OZUL_CHECK_POINTER(on);
    *on = DHT_Check(dht)->active;
    return 1;
}

int DHT_GetPort(DHTStruct *dht, int32_t *port)
{
    OZUL_CHECK_POINTER(port);
    *port = 0;
    DHT_Check(dht);
    if (!DHT_Lock(dht))
        return 0;
    uint8_t address[4];
    uint32_t bound = 0;
    // Reports the port really bound, which differs from the requested one when the system picks
    // it. With the socket closed the port is 0 and the result still 1.
    if (Socket_IsOpen(dht->socket) && Socket_GetLocalAddress(dht->socket, address, &bound))
        *port = static_cast<int32_t>(bound);
    DHT_Unlock(dht);
    return 1;
}

int DHT_GetNodeId(DHTStruct *dht, uint8_t *id)
{
    OZUL_CHECK_POINTER(id);
    std::memcpy(id, DHT_Check(dht)->nodeId, DHT_ID_SIZE);
    return 1;
}

int DHT_SetListenAddress(DHTStruct *dht, const uint8_t *address)
{
    OZUL_CHECK_POINTER(address);
    DHT_Check(dht);
    if (!DHT_Lock(dht))
        return 0;
    // Only the wish is stored. The next active tick notices that it differs from the applied
    // address and reopens the socket.
    std::memcpy(dht->requestedAddress, address, 4);
    DHT_Unlock(dht);
    return 1;
}

int DHT_SetOutputLog(DHTStruct *dht, int32_t on, const char *folder)
{
    DHT_Check(dht);
    dht->outputLog = on ? 1 : 0;
    String_Copy(dht->logFolder, sizeof dht->logFolder, folder ? folder : "");
    return 1;
}

// Read together under the lock so the three figures belong to the same moment. Received queries
// are part of the transaction total as well as having their own count.
int DHT_GetCounts(DHTStruct *dht, int32_t *nodes, int32_t *transactions, int32_t *inbound)
{
    OZUL_CHECK_POINTER(nodes);
    OZUL_CHECK_POINTER(transactions);
    OZUL_CHECK_POINTER(inbound);
    DHT_Check(dht);
    if (!DHT_Lock(dht))
        return 0;
    *nodes = dht->nodeCount;
    *transactions = DHT_TransactionsInUse(dht);
    *inbound = dht->inboundCount;
    DHT_Unlock(dht);
    return 1;
}

// Closes the old socket first, then opens one with the applied settings. Listening switched off
// counts as success with the socket left closed; a failure also leaves it closed, so Socket_IsOpen
// tells the other functions whether there is anything to read or send on.
static int DHT_Listen(DHTStruct *dht)
{
    Socket_Close(dht->socket);
    if (!dht->appliedEnabled) {
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "DHT Listening (inbound) port disabled for connections");
        return 1;
    }
    const uint8_t *a = dht->appliedAddress;
    // Port 0 lets the system choose a free one; values below 1 are mapped to it.
    int32_t port = dht->appliedPort < 1 ? 0 : dht->appliedPort;
    if (!Socket_Open(dht->socket, SOCKET_KIND_UDP) || !Socket_Bind(dht->socket, a, static_cast<uint32_t>(port))) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to bind for listen (%ipv4:%d) [%s]", a, port,
                    Socket_GetLastErrorText(dht->socket));
        Socket_Close(dht->socket);
        return 0;
    }
    // Essential, because DHT_ReadPackets reads until nothing is left. A blocking socket would stop
    // the tick there with the mutex held.
    if (!Socket_SetBlocking(dht->socket, 0)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to set listening port to non-blocking");
        Socket_Close(dht->socket);
        return 0;
    }
    uint8_t bound[4] = {};
    uint32_t boundPort = 0;
    Socket_GetLocalAddress(dht->socket, bound, &boundPort);
    if (bound[0] == 0)
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "DHT Listening on all interfaces, port %d",
                    static_cast<int32_t>(boundPort));
    else
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "DHT Listening on %ipv4:%d", bound,
                    static_cast<int32_t>(boundPort));
    return 1;
}

static void DHT_ApplyListenSettings(DHTStruct *dht)
{
    if (dht->appliedValid && dht->appliedEnabled == dht->requestedEnabled && dht->appliedPort == dht->requestedPort &&
        std::memcmp(dht->appliedAddress, dht->requestedAddress, 4) == 0)
        return;
    // The settings are recorded as applied before the attempt, so a failed bind is reported once
    // and not repeated on each tick. It is tried again when a setting changes or the node is
    // restarted.
    dht->appliedValid = 1;
    dht->appliedEnabled = dht->requestedEnabled;
    dht->appliedPort = dht->requestedPort;
    std::memcpy(dht->appliedAddress, dht->requestedAddress, 4);
    if (!DHT_Listen(dht))
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to listen for inbound connections");
}

// At most DHT_READS_PER_PASS datagrams, so a flood cannot hold the manager's pass.
static void DHT_ReadPackets(DHTStruct *dht)
{
    for (int32_t reads = 0; reads < DHT_READS_PER_PASS; reads++) {
        uint8_t address[4] = {};
        uint32_t port = 0;
        int32_t received = 0;
        if (!Socket_ReadIP(dht->socket, address, &port, dht->received, DHT_RECEIVE_SIZE, &received)) {
            Alert_Print(ALERT_WARNING, ALERT_LEVEL_DETAIL, "Unable to read packet [%s]",
                        Socket_GetLastErrorText(dht->socket));
            return;
        }
        // Nothing is waiting any more, the normal end of the loop.
        if (received <= 0)
            return;
        // Logged before it is processed, so datagrams that fail to decode appear in the log too.
        DHT_LogDatagram(dht, address, static_cast<int32_t>(port), dht->received, received);
        if (received > dht->largestPacket)
            dht->largestPacket = received;
        DHT_ProcessPacket(dht, dht->received, received, address, static_cast<int32_t>(port));
    }
}

// Prints used and peak counts for transactions, peers, nodes and routes, then the rates in units
// of 1024 bytes. The node figure comes from the pool and includes the copies in the node cache, so
// it can exceed nodeCount.
static void DHT_PrintStatistics(DHTStruct *dht)
{
    int32_t used[4] = {}, peak[4] = {};
    PoolStruct *pools[4] = {dht->transactionPool, dht->peerPool, dht->nodePool, dht->routePool};
    for (int32_t i = 0; i < 4; i++) {
        Pool_GetUsed(pools[i], &used[i]);
        Pool_GetPeak(pools[i], &peak[i]);
    }
    double receive = 0, send = 0;
    if (Socket_IsOpen(dht->socket))
        Socket_GetAverageRates(dht->socket, &receive, &send);
    Debug_Log("T: %d/%d  P: %d/%d  N: %d/%d  R: %d/%d [R: %.2fk  W: %.2fk]\n", used[0], peak[0], used[1], peak[1],
              used[2], peak[2], used[3], peak[3], receive / 1024, send / 1024);
}

int DHT_Process(DHTStruct *dht)
{
    DHT_Check(dht);
    if (!DHT_Lock(dht))
        return 0;
    if (!dht->active) {
        DHT_Unlock(dht);
        return 1;
    }
    // Read once per tick. The times recorded and compared during the pass use this value, so
    // entries handled in one tick share the same moment.
    dht->now = Time_GetSeconds();
    DHT_ApplyListenSettings(dht);
    // Reading comes before the transactions, so a query received in this tick can be answered in
    // it. The audit comes after them, and its queries go out with a later tick.
    if (Socket_IsOpen(dht->socket))
        DHT_ReadPackets(dht);
    DHT_ProcessTransactions(dht);
    if (dht->now - dht->lastStatistics > kStatisticsInterval) {
        dht->lastStatistics = dht->now;
        DHT_PrintStatistics(dht);
    }
    if (dht->now - dht->lastAudit > kAuditInterval) {
        dht->lastAudit = dht->now;
        DHT_Audit(dht);
        DHT_ObjectPurge(dht);
    }
    if (dht->now - dht->lastSkipListReset > dht->skipListResetInterval)
        DHT_ResetFilter(dht);
    DHT_Unlock(dht);
    return 1;
}

// ---- Searches per download ---------------------------------------------------------------

int DHT_ObjectCreate(DHTStruct *dht, ObjectStruct **handle)
{
    DHT_Check(dht);
    OZUL_CHECK_POINTER(handle);
    *handle = nullptr;
    if (!DHT_Lock(dht))
        return 0;
    auto *object = static_cast<ObjectStruct *>(Memory_Alloc(sizeof(ObjectStruct), OZUL_HERE));
    object->tag = ObjectTag;
    // This reference is the caller's. It takes both DHT_ObjectRelease, which gives it back, and
    // DHT_ObjectDestroy, which marks the object deleted, before the purge may free the memory.
    object->references = 1;
    ObjectStruct **link = &dht->objects;
    while (*link)
        link = &(*link)->next;
    *link = object;
    dht->objectCount++;
    *handle = object;
    DHT_Unlock(dht);
    return 1;
}

// To be set before DHT_ObjectSearch, which uses the hash to pick the starting route and to fill
// the queries. It is also how an incoming get_peers finds this search.
int DHT_ObjectSetInfoHash(ObjectStruct *object, const uint8_t *infoHash)
{
    OZUL_CHECK_POINTER(infoHash);
    std::memcpy(DHT_CheckObject(object)->infoHash, infoHash, DHT_ID_SIZE);
    return 1;
}

int DHT_ObjectSetBase(ObjectStruct *object, BaseStruct *download)
{
    // May stay null: found peers are then kept in the object alone and not passed to a download's
    // address list.
    DHT_CheckObject(object)->download = download;
    return 1;
}

// Asks the good nodes nearest to the info hash for peers. With no nodes known it queues nothing
// and still returns 1; nodes added later are asked through DHT_AskForObjects.
int DHT_ObjectSearch(DHTStruct *dht, ObjectStruct *object)
{
    DHT_Check(dht);
    DHT_CheckObject(object);
    // Never called inside a tick; the lock keeps the counts that other threads read whole.
    if (!DHT_Lock(dht))
        return 0;
    DHT_FreeNodeCacheInt(dht);
    DHTNodeWalk walk{};
    walk.maximum = DHT_CLOSEST_COUNT;
    walk.goodOnly = 1;
    RouteStruct *route = DHT_RouteFind(dht, object->infoHash);
    if (route)
        DHT_WalkNodes(&walk, route, nullptr);
    NodeStruct **tail = &dht->nodeCache;
    for (int32_t i = 0; i < walk.count; i++) {
        auto *copy = Pool_AllocOf<NodeStruct>(dht->nodePool, OZUL_HERE);
        // The copies outlive changes to the tree, but their links would still point into its lists
        // and buckets, so both are cleared before they are chained into the cache.
        std::memcpy(copy, walk.nodes[i], sizeof *copy);
        copy->next = copy->nextAtAddress = nullptr;
        *tail = copy;
        tail = &copy->next;
    }
    // Queued with a null node: the answer is matched by transaction id, address and port, is not
    // credited to the tree's node, and the query survives if that node expires.
    for (NodeStruct *node = dht->nodeCache; node; node = node->next)
        DHT_SendGetPeers(dht, node->address, node->port, nullptr, object);
    DHT_Unlock(dht);
    return 1;
}

// Gives back a reference and frees nothing. Once the object is also marked deleted, the next purge
// may remove it, so the pointer must not be used after that.
int DHT_ObjectRelease(DHTStruct *dht, ObjectStruct *object)
{
    DHT_Check(dht);
    DHT_CheckObject(object);
    if (!DHT_Lock(dht))
        return 0;
    object->references--;
    DHT_Unlock(dht);
    return 1;
}

int DHT_ObjectDestroy(DHTStruct *dht, ObjectStruct **handle)
{
    DHT_Check(dht);
    OZUL_CHECK_POINTER(handle);
    ObjectStruct *object = DHT_CheckObject(*handle);
    if (!DHT_Lock(dht))
        return 0;
    object->deleted = 1;
    // Queries for this search are dropped at once, since they would otherwise hold a pointer to
    // memory the purge later frees. The object itself stays in the list, marked deleted.
    DHT_TransactionsRemoveIf(dht, [object](TransactionStruct *t) { return t->object == object; });
    *handle = nullptr;
    DHT_Unlock(dht);
    return 1;
}

// Frees the objects that are both deleted and unreferenced, with their peers. It takes no lock:
// the tick calls it with the mutex held, and DHT_Cleanup after other users are done.
int DHT_ObjectPurge(DHTStruct *dht)
{
    DHT_Check(dht);
    ObjectStruct **link = &dht->objects;
    while (*link) {
        ObjectStruct *object = *link;
        if (!object->deleted || object->references > 0) {
            link = &object->next;
            continue;
        }
        // A count below zero means more releases than references, so the object's bookkeeping can
        // no longer be relied on.
        if (object->references < 0)
            OZUL_FATAL("Instance corruption (%d)\n", object->references);
        *link = object->next;
        dht->objectCount--;
        while (object->peers) {
            PeerStruct *peer = object->peers;
            object->peers = peer->next;
            Pool_FreeOf(dht->peerPool, &peer, OZUL_HERE);
        }
        Memory_Free(object, sizeof(ObjectStruct), OZUL_HERE);
    }
    return 1;
}

int DHT_ObjectFindPeer(ObjectStruct *object, const uint8_t *address, int32_t port, PeerStruct **peer)
{
    OZUL_CHECK_POINTER(address);
    OZUL_CHECK_POINTER(peer);
    *peer = nullptr;
    for (PeerStruct *at = DHT_CheckObject(object)->peers; at; at = at->next)
        if (at->port == port && std::memcmp(at->address, address, 4) == 0) {
            *peer = at;
            return 1;
        }
    return 0;
}

// Our own listener, as trackers also hand it back: not a peer to dial.
static int DHT_IsSelf(DHTStruct *dht, const uint8_t *address, int32_t port)
{
    if (!dht->manager)
        return 0;
    uint32_t listenPort = 0;
    Manager_GetLocalAddress(dht->manager, &listenPort);
    if (listenPort == 0 || static_cast<int32_t>(listenPort) != port)
        return 0;
    uint8_t own[4] = {};
    static const uint8_t none[4] = {};
    Manager_GetExternalIP(dht->manager, own);
    // Four zero bytes mean that the address is not known, and they must not be compared as if they
    // were one.
    if (std::memcmp(own, none, 4) != 0 && std::memcmp(own, address, 4) == 0)
        return 1;
    Manager_GetListenIP(dht->manager, own);
    if (std::memcmp(own, none, 4) != 0 && std::memcmp(own, address, 4) == 0)
        return 1;
    // Goes through the machine's own addresses until the lookup reports no further one, with 64 as
    // an upper bound.
    for (int32_t i = 0; i < 64 && Socket_GetLocalIPAt(i, own); i++)
        if (std::memcmp(own, address, 4) == 0)
            return 1;
    return address[0] == 127;
}

// Records a peer for a search and offers it to the download's address list. Returns null when the
// object is full or the address is unusable or our own. It does not check for duplicates, so
// callers try DHT_ObjectFindPeer first.
PeerStruct *DHT_ObjectAddPeer(DHTStruct *dht, ObjectStruct *object, const uint8_t *address, int32_t port)
{
    DHT_Check(dht);
    DHT_CheckObject(object);
    OZUL_CHECK_POINTER(address);
    if (object->peerCount >= DHT_PEERS_PER_OBJECT || !DHT_IsUsableAddress(address, port) ||
        DHT_IsSelf(dht, address, port))
        return nullptr;
    auto *peer = Pool_AllocOf<PeerStruct>(dht->peerPool, OZUL_HERE);
    std::memset(peer, 0, sizeof *peer);
    peer->tag = PeerTag;
    peer->firstSeen = peer->lastSeen = dht->now;
    std::memcpy(peer->address, address, 4);
    peer->port = port;
    if (object->download) {
        IPFilterStruct *filter = nullptr;
        IPListStruct *list = nullptr;
        if (dht->manager)
            Manager_GetIpFilter(dht->manager, &filter);
        Base_GetIpList(object->download, &list);
        IPListMemberStruct *entry = nullptr;
        if (list && IPList_Add(list, &entry, address, port) && entry) {
            IPList_SetMemberSource(entry, IPLIST_SOURCE_DHT);
            // A peer barred by the user's filter is entered in the list but marked as filtered.
            // The object keeps it either way, also when the download's list did not take it.
            if (filter && !IPFilter_Check(filter, address, static_cast<uint32_t>(port)))
                IPList_SetMemberState(list, entry, IPLIST_STATE_FILTERED);
        }
    }
    peer->next = object->peers;
    object->peers = peer;
    object->peerCount++;
    return peer;
}

// The locking form of DHT_FreeNodeCacheInt for callers outside the tick; calling it does not
// affect queries already queued, which carry their own addresses.
int DHT_FreeNodeCache(DHTStruct *dht)
{
    DHT_Check(dht);
    if (!DHT_Lock(dht))
        return 0;
    DHT_FreeNodeCacheInt(dht);
    DHT_Unlock(dht);
    return 1;
}
