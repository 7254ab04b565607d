// The DHT node: its route tree as readable fixtures, the KRPC answers it gives on a
// loopback socket, its resend and budget rules under the virtual clock, hostile
// datagrams and floods, and the peers a search hands to a download.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/dht.h"
#include "base/ipfilter.h"
#include "base/iplist.h"
#include "base/manager.h"
#include "base/trnsport.h"
#include "net/socket.h"
#include "platform/kernel.h"
#include "runtime/thread.h"
#include "support/loopback_udp.h"
#include "support/loopback_dht.h"
#include "support/test_download.h"

namespace {

const uint8_t kLoopback[4] = {127, 0, 0, 1};

// A 20-byte id from its leading bytes in hex ("80" is 80 00 .. 00); "max" is FF..FF.
std::string Id(const std::string &lead)
{
    if (lead == "max")
        return std::string(DHT_ID_SIZE, '\xFF');
    std::string id(DHT_ID_SIZE, '\0');
    for (size_t i = 0; 2 * i + 1 < lead.size(); i++)
        id[i] = static_cast<char>(std::stoi(lead.substr(2 * i, 2), nullptr, 16));
    return id;
}

const uint8_t *Bytes(const std::string &text)
{
    return reinterpret_cast<const uint8_t *>(text.data());
}

std::string Lead(const uint8_t *id)
{
    if (std::string(reinterpret_cast<const char *>(id), DHT_ID_SIZE) == Id("max"))
        return "max";
    char text[3];
    std::snprintf(text, sizeof text, "%02X", id[0]);
    return text;
}

std::vector<std::string> Split(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Leaves in id order, "low:nodes" each, nodes by their leading byte in list order.
void DescribeLeaves(RouteStruct *route, std::string *out)
{
    if (route->below || route->above) {
        DescribeLeaves(route->below, out);
        DescribeLeaves(route->above, out);
        return;
    }
    if (!out->empty())
        *out += " | ";
    *out += Lead(route->low) + ":";
    for (NodeStruct *node = route->nodes; node; node = node->next)
        *out += (node == route->nodes ? "" : " ") + Lead(node->id);
}

struct DhtHandle {
    DHTStruct *dht = nullptr;
    DhtHandle() { DHT_Create(&dht); }
    ~DhtHandle() { DHT_Destroy(&dht); }
    void Add(const std::string &leads, int32_t port = 6881)
    {
        for (const std::string &lead : Split(leads))
            DHT_NodeAdd(dht, Bytes(Id(lead)), kLoopback, port);
    }
    std::string Leaves()
    {
        std::string out;
        if (dht->root)
            DescribeLeaves(dht->root, &out);
        return out;
    }
    std::string Closest(const std::string &target)
    {
        uint8_t nodes[DHT_CLOSEST_COUNT * DHT_COMPACT_NODE_SIZE];
        int32_t count = 0;
        if (!DHT_ClosestNodes(dht, Bytes(Id(target)), nodes, &count))
            return "(none)";
        std::string out;
        for (int32_t i = 0; i < count; i++)
            out += (i ? " " : "") + Lead(nodes + i * DHT_COMPACT_NODE_SIZE);
        return out;
    }
};

struct TreeCase {
    const char *name;
    const char *added; // leading bytes, in the order added
    const char *leaves;
};

class DhtRouteTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(DhtRouteTree, SplitsAsNodesArrive)
{
    DhtHandle h;
    h.Add(GetParam().added);
    EXPECT_EQ(h.Leaves(), GetParam().leaves);
    for (const std::string &lead : Split(GetParam().added)) {
        NodeStruct *node = nullptr;
        EXPECT_EQ(DHT_NodeFind(h.dht, Bytes(Id(lead)), &node), 1) << lead;
    }
}

const TreeCase kTreeCases[] = {
    {"EightStayInTheRoot", "10 20 30 40 50 60 70 80", "00:80 70 60 50 40 30 20 10"},
    {"NinthSplitsAt80", "10 20 30 40 90 A0 B0 C0 D0", "00:40 30 20 10 | 80:D0 C0 B0 A0 90"},
    {"SplitPointGoesAbove", "80 10 20 30 40 50 60 70 71", "00:71 70 60 50 40 30 20 10 | 80:80"},
    {"OneSidedSplitsAgain", "01 02 03 04 05 06 07 08 09", "00:07 06 05 04 03 02 01 | 08:09 08 | 10: | 20: | 40: | 80:"},
    {"TopIdIsPlaced", "max 10 20 30 40 50 60 70 90", "00:70 60 50 40 30 20 10 | 80:90 max"},
    {"TopIdAloneInTheRoot", "max", "00:max"},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, DhtRouteTree, ::testing::ValuesIn(kTreeCases),
                         [](const auto &test) { return std::string(test.param.name); });

struct WalkCase {
    const char *name;
    const char *added;
    const char *target;
    const char *closest;
};

class DhtClosestWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(DhtClosestWalk, OwnRouteFirstThenUpward)
{
    DhtHandle h;
    h.Add(GetParam().added);
    EXPECT_EQ(h.Closest(GetParam().target), GetParam().closest);
}

const WalkCase kWalkCases[] = {
    {"AboveThenSibling", "10 20 30 40 90 A0 B0 C0 D0", "95", "D0 C0 B0 A0 90 40 30 20"},
    {"BelowThenSibling", "10 20 30 40 90 A0 B0 C0 D0", "05", "40 30 20 10 D0 C0 B0 A0"},
    {"TopIdTarget", "10 20 30 40 90 A0 B0 C0 D0", "max", "D0 C0 B0 A0 90 40 30 20"},
    {"DeepLeafThenParentsOtherSide", "01 02 03 04 05 06 07 08 09", "09", "09 08 07 06 05 04 03 02"},
    {"EmptyLeafWalksUpward", "01 02 03 04 05 06 07 08 09", "C0", "07 06 05 04 03 02 01 09"},
    {"ThreeNodesWhateverTheTarget", "10 80 F0", "33", "F0 80 10"},
    {"EmptyTree", "", "33", "(none)"},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, DhtClosestWalk, ::testing::ValuesIn(kWalkCases),
                         [](const auto &test) { return std::string(test.param.name); });

TEST(DhtRouteTree, FindNeedsEveryByte)
{
    DhtHandle h;
    std::string id = Id("5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A01");
    DHT_NodeAdd(h.dht, Bytes(id), kLoopback, 1);
    NodeStruct *node = nullptr;
    id[19] = 0x02;
    EXPECT_EQ(DHT_NodeFind(h.dht, Bytes(id), &node), 0);
    EXPECT_EQ(node, nullptr);
}

// A full tree, or an address that already holds two nodes, takes no new contact.
TEST(DhtRouteTree, BoundsRefuseNewContacts)
{
    DhtHandle h;
    const uint8_t twice[4] = {10, 0, 0, 1}, fresh[4] = {10, 0, 0, 2};
    DHT_NodeAdd(h.dht, Bytes(Id("01")), twice, 1);
    EXPECT_EQ(DHT_AddMember(h.dht, twice, 2), 1);
    DHT_NodeAdd(h.dht, Bytes(Id("02")), twice, 3);
    EXPECT_EQ(DHT_AddMember(h.dht, twice, 4), 0);
    for (int i = 2; i < DHT_NODE_LIMIT; i++) {
        const uint8_t address[4] = {11, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1};
        std::string id = Id("03");
        std::memcpy(&id[4], &i, sizeof i);
        DHT_NodeAdd(h.dht, Bytes(id), address, 6881);
    }
    EXPECT_EQ(h.dht->nodeCount, DHT_NODE_LIMIT);
    EXPECT_EQ(DHT_AddMember(h.dht, fresh, 6881), 0);
}

TEST(DhtIds, ArithmeticWrapsAndShifts)
{
    std::string a = Id("00"), b = Id("0000000000000000000000000000000000000001");
    DHT_IdSubtract(reinterpret_cast<uint8_t *>(a.data()), Bytes(b));
    EXPECT_EQ(a, Id("max")); // 0 - 1 wraps to FF..FF
    std::string c = Id("0180");
    DHT_ShiftIdRight(reinterpret_cast<uint8_t *>(c.data()));
    EXPECT_EQ(c, Id("00C0"));
    EXPECT_EQ(DHT_CompareId(Bytes(Id("7F")), Bytes(Id("80"))), -1);
    EXPECT_EQ(DHT_CompareId(Bytes(Id("max")), Bytes(Id("max"))), 0);
}

// ---- On the wire ----------------------------------------------------------------

// A UDP socket of the test on 127.0.0.1 playing a remote node.
using Remote = LoopbackUdp;

bool IsQuery(const std::string &datagram)
{
    return datagram.size() >= 7 && datagram.compare(datagram.size() - 7, 7, "1:y1:qe") == 0;
}

// The 4-byte "t" of one of our queries (its keys are written sorted, "t" last but one).
std::string QueryId(const std::string &query)
{
    size_t at = query.rfind("1:t4:");
    return at == std::string::npos ? "" : query.substr(at + 5, 4);
}

class DhtWire : public ::testing::Test {
  protected:
    DHTStruct *dht = nullptr;
    int ourPort = 0;
    std::string ourId;
    std::string peerId = Id("1111111111111111111111111111111111111111");

    void SetUp() override
    {
        ASSERT_EQ(Transport_Startup(), 1);
        ourPort = LoopbackDht_Start(&dht);
        ASSERT_GT(ourPort, 0);
        ourId.resize(DHT_ID_SIZE);
        DHT_GetNodeId(dht, reinterpret_cast<uint8_t *>(ourId.data()));
    }
    void TearDown() override
    {
        DHT_Destroy(&dht);
        Transport_Cleanup();
    }
    // Sends a datagram and returns the first answer (not one of our own queries)
    // within about a second; "" when none came.
    std::string Exchange(Remote &remote, const std::string &datagram, std::vector<std::string> *queries = nullptr,
                         int passes = 200)
    {
        remote.Send(datagram, ourPort);
        return Await(remote, queries, passes);
    }
    // Answers arrive within a pass or two; a case that expects none waits kQuiet passes.
    static constexpr int kQuiet = 15;
    std::string Await(Remote &remote, std::vector<std::string> *queries = nullptr, int passes = 200)
    {
        for (int i = 0; i < passes; i++) {
            DHT_Process(dht);
            for (std::string d = remote.Take(); !d.empty(); d = remote.Take()) {
                if (!IsQuery(d))
                    return d;
                if (queries)
                    queries->push_back(d);
            }
            usleep(2000);
        }
        return "";
    }
    // Makes remote a node of our tree with id: our ping to it is answered.
    // Queries sent to it right after (the get_peers a new node gets) go to later.
    NodeStruct *MakeNode(Remote &remote, const std::string &id, std::vector<std::string> *later = nullptr)
    {
        if (!DHT_AddMember(dht, kLoopback, remote.port))
            return nullptr;
        std::vector<std::string> queries;
        Await(remote, &queries, 20);
        if (queries.size() != 1)
            return nullptr;
        remote.Send("d1:rd2:id20:" + id + "e1:t4:" + QueryId(queries[0]) + "1:y1:re", ourPort);
        Await(remote, later, 3);
        NodeStruct *node = nullptr;
        DHT_NodeFind(dht, Bytes(id), &node);
        return node;
    }
    // The queries our node sent to remote within a few passes.
    std::vector<std::string> QueriesTo(Remote &remote, int passes = 5)
    {
        std::vector<std::string> queries;
        Await(remote, &queries, passes);
        return queries;
    }
    std::string Ping(const std::string &t)
    {
        return "d1:ad2:id20:" + peerId + "e1:q4:ping1:t" + std::to_string(t.size()) + ":" + t + "1:y1:qe";
    }
};

struct AnswerCase {
    const char *name;
    std::string query;  // "<P>" is the asker's id, "<X>" another 20 bytes
    std::string answer; // "<O>" is our id; "" when no answer may come
};

class DhtAnswers : public DhtWire, public ::testing::WithParamInterface<AnswerCase> {};

std::string Fill(std::string text, const std::string &name, const std::string &value)
{
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
        text.replace(at, name.size(), value);
    return text;
}

TEST_P(DhtAnswers, StandardForm)
{
    const AnswerCase &c = GetParam();
    Remote remote;
    std::string query = Fill(Fill(c.query, "<P>", peerId), "<X>", Id("AB"));
    std::string expected = Fill(c.answer, "<O>", ourId);
    EXPECT_EQ(Exchange(remote, query, nullptr, expected.empty() ? kQuiet : 200), expected);
}

const AnswerCase kAnswerCases[] = {
    {"PingKeepsTwoByteT", "d1:ad2:id20:<P>e1:q4:ping1:t2:aa1:y1:qe", "d1:rd2:id20:<O>e1:t2:aa1:y1:re"},
    {"PingWithoutTGetsIntegerZero", "d1:ad2:id20:<P>e1:q4:ping1:y1:qe", "d1:rd2:id20:<O>e1:ti0e1:y1:re"},
    {"KeysWithoutCase", "d1:Ad2:ID20:<P>e1:Q4:PING1:T2:bb1:Y1:Qe", "d1:rd2:id20:<O>e1:t2:bb1:y1:re"},
    {"LongTCutTo20", "d1:ad2:id20:<P>e1:q4:ping1:t30:abcdefghijklmnopqrstuvwxyz01231:y1:qe",
     "d1:rd2:id20:<O>e1:t20:abcdefghijklmnopqrst1:y1:re"},
    {"FindNodeOnAnEmptyTree", "d1:ad2:id20:<P>6:target20:<X>e1:q9:find_node1:t2:fn1:y1:qe",
     "d1:rd2:id20:<O>5:nodes0:e1:t2:fn1:y1:re"},
    {"ShortIdNotAnswered", "d1:ad2:id3:abce1:q4:ping1:t2:aa1:y1:qe", ""},
    {"FindNodeWithoutTargetNotAnswered", "d1:ad2:id20:<P>e1:q9:find_node1:t2:fn1:y1:qe", ""},
    {"ShortInfoHashNotAnswered", "d1:ad2:id20:<P>9:info_hash19:0123456789012345678e1:q9:get_peers1:t2:gp1:y1:qe",
     ""},
    {"AnnouncePeerNotAnswered",
     "d1:ad2:id20:<P>9:info_hash20:<X>4:porti6881e5:token4:abcde1:q13:announce_peer1:t2:ap1:y1:qe", ""},
};

INSTANTIATE_TEST_SUITE_P(Queries, DhtAnswers, ::testing::ValuesIn(kAnswerCases),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(DhtWire, GetPeersAnswersWithATokenPerAsker)
{
    Remote one, two;
    std::string query = "d1:ad2:id20:" + peerId + "9:info_hash20:" + Id("AB") + "e1:q9:get_peers1:t2:gp1:y1:qe";
    std::string head = "d1:rd2:id20:" + ourId + "5:nodes0:5:token20:", tail = "e1:t2:gp1:y1:re";
    std::string a = Exchange(one, query), b = Exchange(one, query), c = Exchange(two, query);
    ASSERT_EQ(a.size(), head.size() + 20 + tail.size()) << a;
    EXPECT_EQ(a.substr(0, head.size()), head);
    EXPECT_EQ(a.substr(a.size() - tail.size()), tail);
    EXPECT_EQ(a, b);      // the same asker gets the same token
    EXPECT_NE(a, c);      // another port gets another one
}

// A querier we do not know is pinged; its answer makes it a node, which then
// appears in our find_node answers.
TEST_F(DhtWire, AnsweredPingMakesANode)
{
    Remote remote;
    std::vector<std::string> queries;
    ASSERT_FALSE(Exchange(remote, Ping("p1"), &queries).empty());
    for (int i = 0; queries.empty() && i < 100; i++)
        Await(remote, &queries, 1);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0], "d1:ad2:id20:" + ourId + "e1:q4:ping1:t4:" + QueryId(queries[0]) + "1:y1:qe");
    remote.Send("d1:rd2:id20:" + peerId + "e1:t4:" + QueryId(queries[0]) + "1:y1:re", ourPort);
    Await(remote, nullptr, 5);
    NodeStruct *node = nullptr;
    ASSERT_EQ(DHT_NodeFind(dht, Bytes(peerId), &node), 1);
    EXPECT_EQ(node->port, remote.port);
    std::string compact = peerId + std::string("\x7F\x00\x00\x01", 4) +
                          std::string{static_cast<char>(remote.port >> 8), static_cast<char>(remote.port & 0xFF)};
    EXPECT_EQ(Exchange(remote, "d1:ad2:id20:" + Id("22") + "6:target20:" + Id("AB") + "e1:q9:find_node1:t2:fn1:y1:qe"),
              "d1:rd2:id20:" + ourId + "5:nodes26:" + compact + "e1:t2:fn1:y1:re");
}

// With the debug switch each datagram, both ways, is one line of "output.log" in the
// log folder, zero bytes left out; without it, or past the size cap, nothing is written.
TEST_F(DhtWire, OutputLogOnlyWhenSwitchedOnAndCapped)
{
    char folder[] = "/tmp/quenbry-dht-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string path = std::string(folder) + "/output.log";
    Remote remote;
    auto size = [&] {
        FILE *f = std::fopen(path.c_str(), "rb");
        if (!f)
            return -1L;
        std::fseek(f, 0, SEEK_END);
        long n = std::ftell(f);
        std::fclose(f);
        return n;
    };
    DHT_SetOutputLog(dht, 0, folder);
    ASSERT_FALSE(Exchange(remote, Ping("o1")).empty());
    EXPECT_EQ(size(), -1L);
    DHT_SetOutputLog(dht, 1, folder);
    std::string query = Ping("o2");
    ASSERT_FALSE(Exchange(remote, query).empty());
    std::string text(static_cast<size_t>(std::max(size(), 0L)), '\0');
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
    std::string in = ": 127.0.0.1:" + std::to_string(remote.port) + " [" + std::to_string(query.size()) + "] " + query;
    EXPECT_NE(text.find(in + "\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("d1:rd2:id20:"), std::string::npos); // our answer went in too
    dht->outputLogBytes = DHT_OUTPUT_LOG_LIMIT;
    long capped = size();
    ASSERT_FALSE(Exchange(remote, Ping("o3")).empty());
    EXPECT_EQ(size(), capped);
    std::remove(path.c_str());
    rmdir(folder);
}

TEST_F(DhtWire, AnswerFromAnotherAddressIsRefused)
{
    Remote asked, other;
    ASSERT_EQ(DHT_AddMember(dht, kLoopback, asked.port), 1);
    std::vector<std::string> queries = QueriesTo(asked, 20);
    ASSERT_EQ(queries.size(), 1u);
    std::string answer = "d1:rd2:id20:" + peerId + "e1:t4:" + QueryId(queries[0]) + "1:y1:re";
    other.Send(answer, ourPort);
    Await(other, nullptr, 3);
    NodeStruct *node = nullptr;
    EXPECT_EQ(DHT_NodeFind(dht, Bytes(peerId), &node), 0);
    asked.Send(answer, ourPort); // the query still waits for its own answer
    Await(asked, nullptr, 3);
    EXPECT_EQ(DHT_NodeFind(dht, Bytes(peerId), &node), 1);
}

// A query naming a known node's id from another port is a new contact: the node
// keeps its address and is not refreshed, and the sender is pinged.
TEST_F(DhtWire, KnownNodeRefreshedOnlyFromItsOwnAddress)
{
    Remote first, second;
    NodeStruct *node = MakeNode(first, peerId);
    ASSERT_NE(node, nullptr);
    node->lastContact = 1.0;
    EXPECT_FALSE(Exchange(second, Ping("s1")).empty());
    EXPECT_EQ(node->port, first.port);
    EXPECT_EQ(node->lastContact, 1.0);
    std::vector<std::string> queries = QueriesTo(second);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_NE(queries[0].find("4:ping"), std::string::npos);
    EXPECT_FALSE(Exchange(first, Ping("f1")).empty());
    EXPECT_GT(node->lastContact, 1.0);
}

// Node lists are read 26 bytes at a time (a ragged tail is left); each new entry
// with a usable address is pinged, the others are skipped.
TEST_F(DhtWire, NodeListsTakeWholeEntriesWithUsableAddresses)
{
    Remote remote;
    NodeStruct *node = MakeNode(remote, peerId);
    ASSERT_NE(node, nullptr);
    DHT_SendFindNode(dht, kLoopback, remote.port, node, Bytes(Id("AB")));
    std::vector<std::string> queries = QueriesTo(remote);
    ASSERT_EQ(queries.size(), 1u);
    auto entry = [](const std::string &lead, const std::string &address, int port) {
        return Id(lead) + address + std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
    };
    std::string nodes = entry("51", std::string("\x7F\x00\x00\x05", 4), 6001) +
                        entry("52", std::string("\x7F\x00\x00\x06", 4), 6002) +
                        entry("53", std::string("\x00\x01\x02\x03", 4), 6003) + // 0/8
                        entry("54", std::string("\xE0\x00\x00\x01", 4), 6004) + // multicast
                        entry("55", std::string("\x7F\x00\x00\x07", 4), 0) +    // port 0
                        std::string(8, 'z');
    remote.Send("d1:rd2:id20:" + peerId + "5:nodes" + std::to_string(nodes.size()) + ":" + nodes + "e1:t4:" +
                    QueryId(queries[0]) + "1:y1:re",
                ourPort);
    Await(remote, nullptr, 3);
    std::vector<std::string> pinged;
    for (TransactionStruct *t = dht->transactions; t; t = t->next)
        if (t->direction == DHT_OUTBOUND && t->queryType == DHT_QUERY_PING)
            pinged.push_back(std::to_string(t->address[3]) + ":" + std::to_string(t->port));
    EXPECT_EQ(pinged, (std::vector<std::string>{"5:6001", "6:6002"}));
}

TEST_F(DhtWire, GetPeersAnswerWithoutTokenIsIgnored)
{
    ObjectStruct *object = nullptr;
    DHT_ObjectCreate(dht, &object);
    DHT_ObjectSetInfoHash(object, Bytes(Id("CAFE")));
    Remote remote;
    std::vector<std::string> queries;
    ASSERT_NE(MakeNode(remote, peerId, &queries), nullptr);
    ASSERT_EQ(queries.size(), 1u); // the new node is asked for the object
    remote.Send("d1:rd2:id20:" + peerId + "6:valuesl6:" + std::string("\x01\x02\x03\x04\x13\x88", 6) + "ee1:t4:" +
                    QueryId(queries[0]) + "1:y1:re",
                ourPort);
    Await(remote, nullptr, 3);
    EXPECT_EQ(object->peerCount, 0);
    DHT_ObjectRelease(dht, object);
    DHT_ObjectDestroy(dht, &object);
}

TEST_F(DhtWire, SwitchedOffAndOnListensAgain)
{
    DHT_SetActive(dht, 0);
    int32_t port = -1;
    DHT_GetPort(dht, &port);
    EXPECT_EQ(port, 0);
    DHT_SetActive(dht, 1);
    DHT_Process(dht);
    DHT_GetPort(dht, &port);
    ASSERT_GT(port, 0);
    ourPort = port;
    Remote remote;
    EXPECT_EQ(Exchange(remote, Ping("on")), "d1:rd2:id20:" + ourId + "e1:t2:on1:y1:re");
}

// Messages no standard node sends. None may stop the node, hold it, or make it keep
// anything beyond its bounds; it must still answer a plain ping afterwards.
TEST_F(DhtWire, HostileDatagramsAreDropped)
{
    Remote remote;
    std::string p = peerId;
    const std::vector<std::string> hostile = {
        "de",
        "le",
        "i5e",
        "d1:y1:qe",                                       // a query without arguments
        "d1:y1:re",                                       // a response without its dictionary
        "d1:ad2:idi5ee1:q4:ping1:t2:aa1:y1:qe",           // id of the wrong type
        "d1:al2:ide1:q4:ping1:t2:aa1:y1:qe",              // arguments of the wrong type
        "d1:ad2:id20:" + p + "e1:qi1e1:ti7e1:yd1:q1:qee", // q, t and y of the wrong types
        "d1:ad2:id20:" + p + "e1:q4:ping1:t999999999:x1:y1:qe", // a string far past the end
        "i" + std::string(1000, '9') + "e",
        std::string(700, 'l') + std::string(700, 'e'),   // nesting past the parser's bound
        std::string(1500, 'x'),
        "d1:rd2:id20:" + p + "e1:t4:XXXX1:y1:re",        // an answer to nothing we asked
        "d1:rd2:id20:" + p + "5:nodes26:" + std::string(26, '\0') + "5:token1:x6:valuesli5eee1:t4:XXXX1:y1:re",
        "d1:ad2:id20:" + p + "9:info_hash20:" + Id("AB") + "e1:q9:get_peers1:t2:gp1:y1:xe", // unknown type
        "d1:eli201e5:Errore1:t2:ee1:y1:ee",              // an error message
        "d",
    };
    std::vector<std::string> queries;
    for (const std::string &datagram : hostile)
        EXPECT_EQ(Exchange(remote, datagram, &queries, kQuiet), "") << datagram;
    // A response that names a waiting inbound query's transaction answers nothing
    // of ours: it is dropped, and the query is still answered.
    remote.Send(Ping("zz"), ourPort);
    remote.Send("d1:rd2:id20:" + p + "e1:t2:zz1:y1:re", ourPort);
    EXPECT_EQ(Await(remote, &queries), "d1:rd2:id20:" + ourId + "e1:t2:zz1:y1:re");
    // A node whose id is FF..FF is answered and kept like any other.
    peerId = Id("max");
    EXPECT_EQ(Exchange(remote, Ping("ff"), &queries), "d1:rd2:id20:" + ourId + "e1:t2:ff1:y1:re");
    for (int i = 0; queries.empty() && i < 100; i++)
        Await(remote, &queries, 1);
    for (const std::string &q : queries)
        remote.Send("d1:rd2:id20:" + peerId + "e1:t4:" + QueryId(q) + "1:y1:re", ourPort);
    Await(remote, nullptr, 5);
    NodeStruct *node = nullptr;
    EXPECT_EQ(DHT_NodeFind(dht, Bytes(peerId), &node), 1);
}

// Queries from many ports: one pass reads at most 64 datagrams, at most 100 wait for
// an answer, and one address gets at most two first-contact pings.
TEST_F(DhtWire, FloodStaysWithinBounds)
{
    std::vector<std::unique_ptr<Remote>> remotes;
    for (int i = 0; i < 25; i++)
        remotes.push_back(std::make_unique<Remote>());
    for (int round = 0; round < 12; round++)
        for (size_t r = 0; r < remotes.size(); r++) {
            peerId = Id("33" + std::to_string(10 + r) + std::to_string(10 + round));
            remotes[r]->Send(Ping("f" + std::to_string(round)), ourPort);
        }
    usleep(20000);
    int32_t nodes = 0, transactions = 0, inbound = 0, maxInbound = 0, maxTransactions = 0;
    for (int pass = 0; pass < 8; pass++) {
        DHT_Process(dht);
        DHT_GetCounts(dht, &nodes, &transactions, &inbound);
        if (pass == 0) {
            EXPECT_LE(inbound, DHT_READS_PER_PASS);
        }
        maxInbound = std::max(maxInbound, inbound);
        maxTransactions = std::max(maxTransactions, transactions);
    }
    EXPECT_LE(maxInbound, DHT_INBOUND_LIMIT);
    EXPECT_GE(maxInbound, 90); // the queue did fill up to near its bound
    EXPECT_LE(maxTransactions, DHT_INBOUND_LIMIT + DHT_NODES_PER_ADDRESS);
    int pings = 0;
    for (TransactionStruct *t = dht->transactions; t; t = t->next)
        pings += t->direction == DHT_OUTBOUND ? 1 : 0;
    EXPECT_EQ(pings, DHT_NODES_PER_ADDRESS);
}

// ---- The send loop under the virtual clock ---------------------------------------

class DhtClock : public DhtWire {
  protected:
    void SetUp() override
    {
        DhtWire::SetUp();
        PlatformTest_ClockInstall(-1);
    }
    void TearDown() override
    {
        PlatformTest_ClockRemove();
        DhtWire::TearDown();
    }
    void Advance(double seconds) { PlatformTest_ClockAdvance(static_cast<int64_t>(seconds * 1e9)); }
    int Received(Remote &remote)
    {
        int count = 0;
        for (int tries = 0; tries < 3; tries++) {
            for (std::string d = remote.Take(); !d.empty(); d = remote.Take())
                count++;
            if (count)
                break;
            usleep(2000);
        }
        return count;
    }
};

TEST_F(DhtClock, QuerySentFourTimesThenSkipped)
{
    Remote remote;
    ASSERT_EQ(DHT_AddMember(dht, kLoopback, remote.port), 1);
    // seconds from the start -> datagrams the tick sends
    const std::vector<std::pair<double, int>> schedule = {{0, 1},  {30, 0},  {61, 1},  {100, 0},
                                                          {122, 1}, {183, 1}, {235, 0}, {241, 0}};
    double at = 0;
    for (const auto &[when, sent] : schedule) {
        Advance(when - at);
        at = when;
        DHT_Process(dht);
        EXPECT_EQ(Received(remote), sent) << "at " << when << " s";
    }
    int32_t nodes = 0, transactions = 0, inbound = 0;
    DHT_GetCounts(dht, &nodes, &transactions, &inbound);
    EXPECT_EQ(transactions, 0);
    EXPECT_EQ(IPFilter_Check(dht->skipList, kLoopback, static_cast<uint32_t>(remote.port)), 0);
    EXPECT_EQ(DHT_AddMember(dht, kLoopback, remote.port), 0);
}

TEST_F(DhtClock, SixteenthDatagramWaitsForTheNextSecond)
{
    Remote remote;
    Advance(1.0 - std::fmod(Time_GetSeconds(), 1.0) + 0.1); // early in a second
    for (int i = 0; i < 20; i++)
        DHT_SendPing(dht, kLoopback, remote.port, nullptr);
    DHT_Process(dht);
    EXPECT_EQ(Received(remote), DHT_SEND_BUDGET);
    Advance(0.5);
    DHT_Process(dht);
    EXPECT_EQ(Received(remote), 0);
    Advance(0.5);
    DHT_Process(dht);
    EXPECT_EQ(Received(remote), 20 - DHT_SEND_BUDGET);
}

// Answers to waiting queries use up the budget; old transactions behind them still go.
TEST_F(DhtClock, ExpiryIsNotHeldByTheSendBudget)
{
    Remote asker, silent;
    for (int i = 0; i < 5; i++)
        DHT_SendPing(dht, kLoopback, silent.port, nullptr);
    DHT_Process(dht);
    Advance(241);
    for (int i = 0; i < 20; i++)
        asker.Send(Ping("q" + std::to_string(i)), ourPort);
    usleep(20000);
    DHT_Process(dht);
    int32_t nodes = 0, transactions = 0, inbound = 0;
    DHT_GetCounts(dht, &nodes, &transactions, &inbound);
    EXPECT_EQ(inbound, 20 - DHT_SEND_BUDGET);
    EXPECT_EQ(transactions, inbound); // the five old pings expired in the same pass
}

// A node without contact for 900 s is audited: a ping, or after its third answer a
// find_node for our own id with random last two bytes; one not seen for 2400 s goes.
TEST_F(DhtClock, AuditQueriesQuietNodesAndExpiresSilentOnes)
{
    Remote remote;
    NodeStruct *node = MakeNode(remote, peerId);
    ASSERT_NE(node, nullptr);
    Advance(916);
    DHT_Process(dht);
    std::vector<std::string> queries = QueriesTo(remote, 1);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_NE(queries[0].find("4:ping"), std::string::npos);
    remote.Send("d1:rd2:id20:" + peerId + "e1:t4:" + QueryId(queries[0]) + "1:y1:re", ourPort);
    DHT_Process(dht);
    node->responses = 3;
    Advance(916);
    DHT_Process(dht);
    queries = QueriesTo(remote, 1);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_NE(queries[0].find("9:find_node"), std::string::npos);
    EXPECT_NE(queries[0].find("6:target20:" + ourId.substr(0, 18)), std::string::npos);
    // Silent from now on: expired once 2400 s pass since it was last seen.
    for (int i = 0; i < 170; i++) {
        Advance(15.5);
        DHT_Process(dht);
        remote.Take();
    }
    int32_t nodes = 0, transactions = 0, inbound = 0;
    DHT_GetCounts(dht, &nodes, &transactions, &inbound);
    EXPECT_EQ(nodes, 0);
    EXPECT_EQ(transactions, 0);
}

// ---- Searches ------------------------------------------------------------------------

class DhtSearch : public DhtWire {};

// A node that answers our get_peers with peers, bad entries among them, and the
// same peer again: each usable peer enters the download's candidates once, from
// the DHT, and the one our IP filter refuses enters in the filtered state.
TEST_F(DhtSearch, FoundPeersJoinTheCandidateList)
{
    ManagerStruct *manager = nullptr;
    Manager_Create(&manager);
    DHT_SetManager(dht, manager);
    IPFilterStruct *filter = nullptr;
    Manager_GetIpFilter(manager, &filter);
    const uint8_t blocked[4] = {10, 9, 9, 9};
    IPFilter_AddRange(filter, blocked, blocked, "test");
    {
        TestDownload download(16384, 16384);
        std::string hash = Id("C0FFEE");
        ObjectStruct *object = nullptr;
        ASSERT_EQ(DHT_ObjectCreate(dht, &object), 1);
        DHT_ObjectSetInfoHash(object, Bytes(hash));
        DHT_ObjectSetBase(object, download.download);
        DHT_ObjectSearch(dht, object); // the tree is empty: nobody to ask yet
        DHT_ObjectRelease(dht, object);

        Remote remote;
        ASSERT_EQ(DHT_AddMember(dht, kLoopback, remote.port), 1);
        std::vector<std::string> queries;
        Await(remote, &queries, 20);
        ASSERT_EQ(queries.size(), 1u);
        remote.Send("d1:rd2:id20:" + peerId + "e1:t4:" + QueryId(queries[0]) + "1:y1:re", ourPort);
        queries.clear();
        for (int i = 0; queries.empty() && i < 100; i++)
            Await(remote, &queries, 1);
        ASSERT_EQ(queries.size(), 1u); // the new node is asked for the live object
        EXPECT_NE(queries[0].find("9:get_peers"), std::string::npos);
        EXPECT_NE(queries[0].find("9:info_hash20:" + hash), std::string::npos);
        std::string values = "l6:" + std::string("\x01\x02\x03\x04\x13\x88", 6) + "6:" +
                             std::string("\x0A\x09\x09\x09\x17\x70", 6) + "6:" +
                             std::string("\x00\x01\x02\x03\x00\x07", 6) + "6:" +
                             std::string("\x01\x02\x03\x05\x00\x00", 6) + "7:" + std::string(7, '\x05') + "6:" +
                             std::string("\x01\x02\x03\x04\x13\x88", 6) + "e";
        remote.Send("d1:rd2:id20:" + peerId + "5:nodes0:5:token4:tokn6:values" + values + "e1:t4:" +
                        QueryId(queries[0]) + "1:y1:re",
                    ourPort);
        Await(remote, nullptr, 5);
        EXPECT_EQ(object->peerCount, 2);
        IPListStruct *list = nullptr;
        Base_GetIpList(download.download, &list);
        int32_t count = 0;
        IPList_GetCount(list, &count);
        EXPECT_EQ(count, 2);
        IPListMemberStruct *open = nullptr, *refused = nullptr;
        const uint8_t first[4] = {1, 2, 3, 4};
        ASSERT_EQ(IPList_Find(list, &open, IPLIST_KIND_PEER, first, 5000), 1);
        ASSERT_EQ(IPList_Find(list, &refused, IPLIST_KIND_PEER, blocked, 6000), 1);
        EXPECT_EQ(open->source, IPLIST_SOURCE_DHT);
        EXPECT_EQ(refused->source, IPLIST_SOURCE_DHT);
        EXPECT_EQ(refused->state, IPLIST_STATE_FILTERED);
        EXPECT_NE(open->state, IPLIST_STATE_FILTERED);

        // Another asker gets the object's peers, newest first.
        Remote asker;
        std::string answer = Exchange(asker, "d1:ad2:id20:" + Id("44") + "9:info_hash20:" + hash +
                                                 "e1:q9:get_peers1:t2:gp1:y1:qe");
        EXPECT_NE(answer.find("6:valuesl6:" + std::string("\x0A\x09\x09\x09\x17\x70", 6) + "6:" +
                              std::string("\x01\x02\x03\x04\x13\x88", 6) + "ee"),
                  std::string::npos)
            << answer;

        // A new search starts from the tree's good nodes.
        DHT_ObjectSearch(dht, object);
        queries.clear();
        Await(remote, &queries, 5);
        EXPECT_EQ(queries.size(), 1u);
        DHT_ObjectDestroy(dht, &object);
        EXPECT_EQ(object, nullptr);
        DHT_ObjectPurge(dht);
        EXPECT_EQ(dht->objectCount, 0);
    }
    DHT_SetManager(dht, nullptr);
    Manager_Destroy(&manager);
}

// An answer with more peers than one datagram holds is cut to fit, newest first.
TEST_F(DhtSearch, ManyPeersFitOneDatagram)
{
    ObjectStruct *object = nullptr;
    DHT_ObjectCreate(dht, &object);
    std::string hash = Id("BEEF");
    DHT_ObjectSetInfoHash(object, Bytes(hash));
    for (int i = 0; i < DHT_PEERS_PER_OBJECT + 20; i++) {
        const uint8_t address[4] = {1, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        DHT_ObjectAddPeer(dht, object, address, 1000 + i);
    }
    EXPECT_EQ(object->peerCount, DHT_PEERS_PER_OBJECT);
    Remote asker;
    std::string answer =
        Exchange(asker, "d1:ad2:id20:" + peerId + "9:info_hash20:" + hash + "e1:q9:get_peers1:t2:gp1:y1:qe");
    ASSERT_FALSE(answer.empty());
    EXPECT_LE(answer.size(), static_cast<size_t>(DHT_PACKET_SIZE));
    size_t values = 0;
    size_t start = answer.find("6:valuesl") + 9;
    for (size_t at = start; at < answer.size() && answer.compare(at, 2, "6:") == 0; at += 8)
        values++;
    EXPECT_GE(values, 35u); // as many as the datagram holds
    const uint8_t newest[4] = {1, 1, (DHT_PEERS_PER_OBJECT - 1) >> 8, (DHT_PEERS_PER_OBJECT - 1) & 0xFF};
    EXPECT_NE(answer.find("6:valuesl6:" + std::string(reinterpret_cast<const char *>(newest), 4)), std::string::npos);
    DHT_ObjectRelease(dht, object);
    DHT_ObjectDestroy(dht, &object);
}

// Content fetched by URL alone has no info hash: its download never searches.
TEST(DhtDownload, UrlOnlyContentStartsNoSearch)
{
    ManagerStruct *manager = nullptr;
    Manager_Create(&manager);
    {
        TestDownload download(16384, 16384);
        Base_SetManager(download.download, manager);
        Base_SetActive(download.download, 1);
        Base_Process(download.download);
        EXPECT_EQ(download.download->dhtObject, nullptr);
        DHTStruct *dht = nullptr;
        Manager_GetDht(manager, &dht);
        EXPECT_EQ(dht->objectCount, 0);
        Base_SetActive(download.download, 0);
        Base_Process(download.download);
    }
    Manager_Destroy(&manager);
}

} // namespace
