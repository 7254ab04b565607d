// The DHT node among python3-libtorrent DHT nodes on loopback addresses: they keep
// us in their routing tables, libtorrent's decoder reads our answers, they receive
// our get_peers, and a download whose only peer source is the DHT finds a
// libtorrent seed announced there and completes with verified files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "base/base.h"
#include "base/content.h"
#include "base/dht.h"
#include "base/iplist.h"
#include "base/manager.h"
#include "base/trnsport.h"
#include "runtime/thread.h"
#include "support/libtorrent_dht.h"
#include "support/loopback_dht.h"
#include "support/storage_world.h"
#include "support/swarm_peers.h"

namespace {

const uint8_t kLoopback[4] = {127, 0, 0, 1};

// Two lowercase digits per byte, to match the hash in the log lines of the libtorrent side. The
// loop variable is unsigned because a negative char would be widened and print as ffffffc4, cut to
// "ff" by the buffer.
std::string Hex(const std::string &bytes)
{
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// Waits (bounded) until check, called under the DHT mutex, holds.
template <typename Check>
bool WaitUnderLock(DHTStruct *dht, int timeoutMs, Check check)
{
    // Only the sleeps are counted, so 10000 ms means about 500 checks and the real wait can be
    // somewhat longer. The mutex is released before sleeping so that other threads can change what
    // check looks at. A true result describes that moment only.
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        Mutex_Lock(dht->mutex, ".\\tests\\dht_interop", __LINE__);
        bool done = check();
        Mutex_Unlock(dht->mutex, ".\\tests\\dht_interop", __LINE__);
        if (done)
            return true;
        usleep(20000);
    }
    return false;
}

// Visits the whole tree, the nodes of both subtrees before the route's own. Call it with the DHT
// mutex held while another thread steps the node, since lists and routes may change under it.
void EveryNode(RouteStruct *route, const std::function<void(NodeStruct *)> &visit)
{
    if (!route)
        return;
    EveryNode(route->below, visit);
    EveryNode(route->above, visit);
    for (NodeStruct *node = route->nodes; node; node = node->next)
        visit(node);
}

// Our node alone, stepped by a thread of the test as the manager would.
class DhtInteropAlone : public ::testing::Test {
  protected:
    DHTStruct *dht = nullptr;
    std::thread ticker;
    // Atomic because the test thread sets it while the ticker thread reads it.
    std::atomic<bool> stop{false};
    int port = 0;

    void SetUp() override
    {
        ASSERT_EQ(Transport_Startup(), 1);
        port = LoopbackDht_Start(&dht);
        ASSERT_GT(port, 0);
    }
    // Kept apart from SetUp so that a test can prepare the DHT before a second thread starts to
    // use it.
    void Run()
    {
        ticker = std::thread([this] {
            while (!stop) {
                DHT_Process(dht);
                usleep(1000);
            }
        });
    }
    void TearDown() override
    {
        stop = true;
        // The ticker must have ended before the node is destroyed, or it would step a freed one.
        // If the test stopped before Run there is no thread, and joining it would throw.
        if (ticker.joinable())
            ticker.join();
        DHT_Destroy(&dht);
        Transport_Cleanup();
    }
};

TEST_F(DhtInteropAlone, LibtorrentNodesKeepUsAndAnswerOurSearch)
{
    std::string hash = "\x5E\xA7\xC4\x01" + std::string(16, '\x42');
    ObjectStruct *object = nullptr;
    DHT_ObjectCreate(dht, &object);
    DHT_ObjectSetInfoHash(object, reinterpret_cast<const uint8_t *>(hash.data()));
    // Releasing does not remove the object: it stays searchable until DHT_ObjectDestroy at the
    // end. No search is started by hand, because a node that joins the tree is asked for the live
    // objects.
    DHT_ObjectRelease(dht, object);
    Run();

    LibtorrentDht nodes;
    // No content and no seed address are passed, so no peer is announced for the hash.
    ASSERT_TRUE(nodes.Start(port, {"127.0.0.2", "127.0.0.3"}, nullptr, "", 40)) << nodes.Log();
    // The returned line is compared whole, so a probe that ends in anything but OK fails and shows
    // its text.
    for (const char *query : {"ping", "find_node", "get_peers"})
        EXPECT_EQ(nodes.WaitFor(std::string("PROBE ") + query, 20000), std::string("PROBE ") + query + " OK");
    for (const char *address : {"127.0.0.2", "127.0.0.3"}) {
        EXPECT_FALSE(nodes.WaitFor(std::string("LEARNED ") + address, 20000).empty()) << address;
        EXPECT_FALSE(nodes.WaitFor(std::string("GETPEERS ") + address + " " + Hex(hash), 20000).empty())
            << address << "\n"
            << nodes.Log();
    }
    // Both are nodes of our tree (their pings were answered) and answered our get_peers.
    int answered = 0, count = 0;
    EXPECT_TRUE(WaitUnderLock(dht, 10000, [&] {
        // The check runs many times, so the count must start over or answers from earlier polls
        // would add up.
        answered = 0;
        EveryNode(dht->root, [&](NodeStruct *node) { answered += node->responses >= 1 ? 1 : 0; });
        // Copied out under the lock so that the failure message need not touch the tree
        // afterwards.
        count = dht->nodeCount;
        return count == 2 && answered == 2;
    })) << count << " nodes, " << answered << " answered";
    ObjectStruct *gone = object;
    // The ticker is still running, so even this single read needs the mutex.
    Mutex_Lock(dht->mutex, ".\\tests\\dht_interop", __LINE__);
    int32_t peers = gone->peerCount;
    Mutex_Unlock(dht->mutex, ".\\tests\\dht_interop", __LINE__);
    EXPECT_EQ(peers, 0); // nobody announced it
    DHT_ObjectDestroy(dht, &object);
}

// A download with no tracker: its one peer, a libtorrent seed, is announced into a
// DHT of libtorrent nodes that learned us.
class DhtInteropSwarm : public StorageWorld {
  protected:
    SwarmContent set;
    ManagerMemberStruct *member = nullptr;
    BaseStruct *download = nullptr;
    DHTStruct *dht = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(Transport_Startup(), 1);
        StorageWorld::SetUp();
        ASSERT_TRUE(set.Make(1024 * 1024 + 4321, 256 * 1024));
    }
    void TearDown() override
    {
        // Null when the test stopped before the download was added; then there is nothing to
        // close.
        if (member) {
            Base_SetActive(download, 0);
            // Switching off is not immediate, so this waits up to 200 * 20 ms = 4 s for the
            // download to go inactive before its member is closed and released.
            for (int i = 0; i < 200; i++) {
                int32_t active = 1;
                Base_IsActive(download, &active);
                if (!active)
                    break;
                usleep(20000);
            }
            Manager_CloseMember(member, manager);
            Manager_ReleaseMember(manager, &member);
        }
        Manager_SetActive(manager, 0);
        StorageWorld::TearDown();
        Transport_Cleanup();
    }
};

TEST_F(DhtInteropSwarm, DownloadCompletesFromASeedFoundOnlyThroughTheDht)
{
    // Both listen addresses are set before anything is switched on, so the sockets are opened on
    // loopback from the start.
    Manager_SetListenIP(manager, kLoopback);
    Manager_GetDht(manager, &dht);
    DHT_SetListenAddress(dht, kLoopback);
    DHT_SetActive(dht, 1);
    ASSERT_EQ(Manager_SetActive(manager, 1), 1);
    int port = 0;
    // The port reads 0 until the node listens. The manager steps the node here, so the test only
    // polls, for at most 5 s.
    for (int i = 0; i < 250 && port == 0; i++) {
        usleep(20000);
        DHT_GetPort(dht, &port);
    }
    ASSERT_GT(port, 0);

    LibtorrentDht others;
    ASSERT_TRUE(others.Start(port, {"127.0.0.2", "127.0.0.3"}, &set, "127.0.0.4", 90)) << others.Log();
    // The order matters: the seed is announced and our node knows at least three others before the
    // download exists, so its first search has nodes to ask and a peer to find.
    ASSERT_FALSE(others.WaitFor("ANNOUNCED", 30000).empty()) << others.Log();
    ASSERT_TRUE(WaitUnderLock(dht, 20000, [this] { return dht->nodeCount >= 3; }));

    ASSERT_TRUE(AddMetainfoMember(set.torrent, &member, &download)) << StorageAlerts();
    Base_SetActive(download, 1);

    bool complete = false;
    // Up to 3000 * 20 ms = 60 s. Both states count as done, since the download may already have
    // moved on to seeding between two polls.
    for (int i = 0; i < 3000 && !complete; i++) {
        int32_t state = 0;
        Base_GetState(download, &state);
        complete = state == BASE_STATE_COMPLETE || state == BASE_STATE_SEEDING;
        if (!complete)
            usleep(20000);
    }
    ASSERT_TRUE(complete) << StorageAlerts().substr(0, 4000);
    EXPECT_TRUE(set.Matches(out.string() + "/" + set.name));
    IPListStruct *list = nullptr;
    Base_GetIpList(download, &list);
    const uint8_t seedAddress[4] = {127, 0, 0, 4};
    IPListMemberStruct *entry = nullptr;
    // The test does not know the seed's port, so it passes 0 and the entry has to be found by its
    // address.
    ASSERT_EQ(IPList_Find(list, &entry, IPLIST_KIND_PEER, seedAddress, 0), 1);
    // Shows where the peer came from; a finished download alone would not prove that the DHT
    // supplied it.
    EXPECT_EQ(entry->source, IPLIST_SOURCE_DHT);
}

} // namespace
