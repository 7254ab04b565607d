// The DHT node's costs, each beside its reference in the same run:
// - the route tree's closest-nodes walk over 4000 nodes, beside a scan of all 4000
//   for the 8 nearest by XOR distance (what a sorted table would answer);
// - one idle tick of an active node on a loopback socket, beside the one
//   non-blocking receive such a tick cannot avoid;
// - a flood of pings from another socket, per datagram read, decoded and queued
//   (or refused once 100 wait), beside sending and receiving the same datagram alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/dht.h"
#include "base/trnsport.h"
#include "net/socket.h"
#include "tests/support/loopback_dht.h"
#include "tests/support/loopback_udp.h"

namespace {

const uint8_t kLoopback[4] = {127, 0, 0, 1};
constexpr int kNodes = 4000;

using Id = std::array<uint8_t, DHT_ID_SIZE>;

std::vector<Id> RandomIds(int count, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<Id> ids(count);
    for (Id &id : ids)
        for (uint8_t &b : id)
            b = static_cast<uint8_t>(random());
    return ids;
}

struct FullTree {
    DHTStruct *dht = nullptr;
    std::vector<Id> ids = RandomIds(kNodes, 7);
    std::vector<Id> targets = RandomIds(1024, 11);
    FullTree()
    {
        DHT_Create(&dht);
        for (int i = 0; i < kNodes; i++) {
            const uint8_t address[4] = {10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1};
            DHT_NodeAdd(dht, ids[i].data(), address, 6881);
        }
    }
    ~FullTree() { DHT_Destroy(&dht); }
};

FullTree &Tree()
{
    static FullTree tree;
    return tree;
}

void BM_ClosestNodesWalk(benchmark::State &state)
{
    FullTree &tree = Tree();
    uint8_t out[DHT_CLOSEST_COUNT * DHT_COMPACT_NODE_SIZE];
    size_t next = 0;
    for (auto _ : state) {
        int32_t count = 0;
        DHT_ClosestNodes(tree.dht, tree.targets[next++ % tree.targets.size()].data(), out, &count);
        benchmark::DoNotOptimize(count);
    }
}

void BM_ReferenceXorScan(benchmark::State &state)
{
    FullTree &tree = Tree();
    std::vector<std::pair<Id, int>> distances(kNodes);
    size_t next = 0;
    for (auto _ : state) {
        const Id &target = tree.targets[next++ % tree.targets.size()];
        for (int i = 0; i < kNodes; i++) {
            for (int b = 0; b < DHT_ID_SIZE; b++)
                distances[i].first[b] = tree.ids[i][b] ^ target[b];
            distances[i].second = i;
        }
        std::partial_sort(distances.begin(), distances.begin() + DHT_CLOSEST_COUNT, distances.end());
        benchmark::DoNotOptimize(distances[0].second);
    }
}

struct ActiveNode {
    DHTStruct *dht = nullptr;
    int port = 0;
    ActiveNode()
    {
        Transport_Startup();
        port = LoopbackDht_Start(&dht);
    }
    ~ActiveNode()
    {
        DHT_Destroy(&dht);
        Transport_Cleanup();
    }
};

void BM_IdlePass(benchmark::State &state)
{
    ActiveNode node;
    for (auto _ : state)
        DHT_Process(node.dht);
}

void BM_ReferenceEmptyReceive(benchmark::State &state)
{
    LoopbackUdp socket;
    uint8_t buffer[DHT_RECEIVE_SIZE], address[4];
    for (auto _ : state) {
        uint32_t port = 0;
        int32_t received = 0;
        Socket_ReadIP(socket.socket, address, &port, buffer, sizeof buffer, &received);
        benchmark::DoNotOptimize(received);
    }
}

std::string Ping(int n)
{
    std::string id(DHT_ID_SIZE, 'P');
    std::memcpy(&id[0], &n, sizeof n);
    return "d1:ad2:id20:" + id + "e1:q4:ping1:t2:aa1:y1:qe";
}

// 64 pings (one pass's worth) sent, then one tick reads them all.
void BM_FloodPerDatagram(benchmark::State &state)
{
    ActiveNode node;
    LoopbackUdp flooder;
    std::vector<std::string> pings;
    for (int i = 0; i < DHT_READS_PER_PASS; i++)
        pings.push_back(Ping(i));
    for (auto _ : state) {
        for (const std::string &ping : pings)
            flooder.Send(ping, node.port);
        DHT_Process(node.dht);
    }
    state.SetItemsProcessed(state.iterations() * DHT_READS_PER_PASS);
}

void BM_ReferenceSendReceive(benchmark::State &state)
{
    LoopbackUdp from, to;
    std::string ping = Ping(0);
    uint8_t buffer[DHT_RECEIVE_SIZE], address[4];
    for (auto _ : state) {
        for (int i = 0; i < DHT_READS_PER_PASS; i++) {
            int32_t sent = 0, received = 0;
            uint32_t port = 0;
            Socket_SendTo(from.socket, ping.data(), kLoopback, static_cast<uint32_t>(to.port),
                          static_cast<int32_t>(ping.size()), &sent);
            Socket_ReadIP(to.socket, address, &port, buffer, sizeof buffer, &received);
        }
    }
    state.SetItemsProcessed(state.iterations() * DHT_READS_PER_PASS);
}

} // namespace

BENCHMARK(BM_ClosestNodesWalk);
BENCHMARK(BM_ReferenceXorScan);
BENCHMARK(BM_IdlePass);
BENCHMARK(BM_ReferenceEmptyReceive);
BENCHMARK(BM_FloodPerDatagram);
BENCHMARK(BM_ReferenceSendReceive);
