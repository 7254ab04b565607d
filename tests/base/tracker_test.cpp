// The tracker client against opentracker on 127.0.0.1 (announce events, compact
// peers, scrape, several sources, a tracker down then up), against a scripted
// tracker (statistics asked for by "X-TrackerParam", server headers, tracker id,
// errors), and hostile answers fed to the parser; the scrape client's URLs and
// document; the NAT traversal's share of the connectivity flags.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/alert.h"
#include "base/assoclst.h"
#include "base/base.h"
#include "base/content.h"
#include "base/ipfilter.h"
#include "base/iplist.h"
#include "base/tracker.h"
#include "base/traverse.h"
#include "base/urllist.h"
#include "net/webget.h"
#include "runtime/bitfield.h"
#include "runtime/xml.h"
#include "support/http_peers.h"
#include "support/log_capture.h"
#include "support/swarm_peers.h"
#include "support/wait_until.h"

namespace {

const uint8_t kHash[20] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23,
                           0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
const char kHashHex[] = "0123456789ABCDEF0123456789ABCDEF01234567";
const char kHashForm[] = "%01%23Eg%89%AB%CD%EF%01%23Eg%89%AB%CD%EF%01%23Eg";

// One download's tracker client with a host table the test fills.
struct Client {
    BaseStruct *download = nullptr;
    TrackerStruct *tracker = nullptr;
    IPListStruct *peers = nullptr;
    TraverseStruct *traverse = nullptr;
    TrackerAnnounceFacts facts = {};
    double now = 1000.0;
    std::vector<std::string> headers;

    explicit Client(const std::vector<std::string> &urls, int listenerPort = 7001, char idLetter = 'A',
                    const uint8_t *infoHash = kHash)
    {
        Base_Create(&download);
        ContentStruct *content = nullptr;
        Base_GetContent(download, &content);
        Content_SetInfoHash(content, infoHash);
        Content_SetPieceLength(content, 262144);
        std::vector<uint8_t> hashes(4 * 20, 0x5A);
        Content_SetPieceHashes(content, hashes.data(), static_cast<int32_t>(hashes.size()));
        Content_SizePieces(content, 1000000);
        URLListStruct *list = nullptr;
        Content_GetAnnounceList(content, &list);
        for (const std::string &url : urls)
            URLList_Add(list, url.c_str());
        IPList_Create(&peers);
        Traverse_Create(&traverse);
        Tracker_Create(&tracker);
        Tracker_SetBase(tracker, download);
        Tracker_EnableVerbose(tracker);
        std::memset(facts.peerId, idLetter, 20);
        facts.listenerPort = listenerPort;
        facts.configuredPort = listenerPort;
        String_Copy(facts.key, sizeof facts.key, "KEY123");
        String_Copy(facts.agent, sizeof facts.agent, "TestAgent/1.0");
        facts.uploaded = 11;
        facts.downloaded = 22;
        facts.inConn = 3;
        facts.outConn = 4;
        TrackerHost host = {};
        host.user = this;
        host.facts = [](void *user, TrackerAnnounceFacts *out) {
            auto *self = static_cast<Client *>(user);
            int complete = out->complete;
            uint32_t flags = out->statusFlags;
            *out = self->facts;
            out->complete = complete || self->facts.complete;
            out->statusFlags = flags | self->facts.statusFlags;
            return 1;
        };
        host.header = [](void *user, const char *name, const char *value) {
            static_cast<Client *>(user)->headers.push_back(std::string(name) + ": " + value);
            return 1;
        };
        host.clock = [](void *user) { return static_cast<Client *>(user)->now; };
        host.peers = peers;
        host.traverse = traverse;
        Tracker_SetHost(tracker, &host);
    }
    ~Client()
    {
        Tracker_Destroy(&tracker);
        Traverse_Destroy(&traverse);
        IPList_Destroy(&peers);
        Base_Destroy(&download);
    }
    // Steps until the predicate holds or five seconds of wall time have passed.
    template <typename P>
    bool StepUntil(P done)
    {
        return WaitUntil(5000, done, [&] { Tracker_Process(tracker); });
    }
    bool Idle()
    {
        int32_t busy = 1;
        Tracker_IsBusy(tracker, &busy);
        return busy == 0;
    }
    TrackerMemberStruct *Member(int index)
    {
        TrackerMemberStruct *member = tracker->first;
        while (member && index-- > 0)
            member = member->next;
        return member;
    }
    int PeerCount()
    {
        int32_t count = 0;
        IPList_GetCount(peers, &count);
        return count;
    }
    bool HasPeer(int port)
    {
        for (IPListMemberStruct *e = peers->first; e; e = e->next)
            if (e->port == port && e->source == IPLIST_SOURCE_TRACKER)
                return true;
        return false;
    }
};

class Tracker : public ::testing::Test {
  protected:
    void SetUp() override { Alert_Create(); }
    void TearDown() override
    {
        if (HasFailure())
            fprintf(stderr, "---- log ----\n%s\n", LogCapture::Text().substr(LogCapture::Text().size() > 6000 ? LogCapture::Text().size() - 6000 : 0).c_str());
        Alert_Destroy();
    }
    LogCapture log;
};

// ---- Against opentracker --------------------------------------------------------------

TEST_F(Tracker, AnnouncesStartedCompletedStoppedAndReadsCompactPeers)
{
    OpentrackerPeer tracker;
    ASSERT_TRUE(tracker.Start({kHashHex}));
    Client first({tracker.Announce()}, 7001, 'A');
    Client second({tracker.Announce()}, 7002, 'B');
    Tracker_SetActive(first.tracker, 1);
    ASSERT_TRUE(first.StepUntil([&] { return first.Idle(); }));
    EXPECT_EQ(first.Member(0)->successes, 1);
    EXPECT_EQ(first.Member(0)->failures, 0);
    // opentracker hands a peer its own address back: never a candidate.
    EXPECT_TRUE(LogCapture::Contains("Local IP - skipping..."));
    EXPECT_EQ(first.PeerCount(), 0);
    EXPECT_GE(first.Member(0)->interval, 30);

    Tracker_SetActive(second.tracker, 1);
    ASSERT_TRUE(second.StepUntil([&] { return second.Idle(); }));
    EXPECT_TRUE(second.HasPeer(7001));
    EXPECT_FALSE(second.HasPeer(7002));

    // The first one completes: the tracker counts a download and a seed.
    ContentStruct *content = nullptr;
    Base_GetContent(first.download, &content);
    BitFieldStruct *have = nullptr;
    Content_GetBitField(content, &have);
    BitField_SetAll(have);
    Tracker_QueueEvent(first.tracker, TRACKER_EVENT_COMPLETED);
    ASSERT_TRUE(first.StepUntil([&] { return first.Idle(); }));
    EXPECT_EQ(first.Member(0)->successes, 2);

    Tracker_SetScrape(second.tracker, 1);
    second.now += 4000; // past the tracker's interval: a periodic announce with a scrape
    ASSERT_TRUE(second.StepUntil([&] { return second.Member(0)->successes == 2 && second.Idle(); }));
    TrackerScrapeResult *result = nullptr;
    ASSERT_TRUE(TrackerScrape_GetResult(second.Member(0)->scrape, kHash, &result));
    EXPECT_EQ(result->complete, 1);
    EXPECT_EQ(result->incomplete, 1);
    EXPECT_EQ(result->downloaded, 1);
    EXPECT_STREQ(result->name, "unspecified");

    // Stopped: the tracker forgets the first peer.
    Tracker_SetActive(first.tracker, 0);
    ASSERT_TRUE(first.StepUntil([&] { return first.Idle(); }));
    EXPECT_EQ(first.Member(0)->successes, 3);
    ASSERT_EQ(TrackerScrape_Process(second.Member(0)->scrape), 1); // Idle -> Setup
    while (TrackerScrape_Process(second.Member(0)->scrape)) {
    }
    ASSERT_TRUE(TrackerScrape_GetResult(second.Member(0)->scrape, kHash, &result));
    EXPECT_EQ(result->complete, 0);
    EXPECT_EQ(result->incomplete, 1);
}

// About one content set in thirteen has a blank byte in its info hash; opentracker
// reads "+" as a plus sign, so a blank must go out as "%20" to be found.
TEST_F(Tracker, HashesAndIdsWithBlankBytesAreFoundByOpentracker)
{
    const uint8_t blanks[20] = {0x20, 0x2B, 0x41, 0x20, 0x00, 0xFF, 0x20, 0x20, 0x7E, 0x2E,
                                0x20, 0x25, 0x2B, 0x2B, 0x20, 0x01, 0x02, 0x03, 0x04, 0x20};
    const char blanksHex[] = "202B412000FF20207E2E20252B2B200102030420";
    OpentrackerPeer tracker;
    ASSERT_TRUE(tracker.Start({blanksHex}));
    Client first({tracker.Announce()}, 7001, ' ', blanks);
    Client second({tracker.Announce()}, 7002, 'B', blanks);
    for (Client *client : {&first, &second}) {
        Tracker_SetActive(client->tracker, 1);
        ASSERT_TRUE(client->StepUntil([&] { return client->Idle(); }));
        EXPECT_EQ(client->Member(0)->successes, 1);
        EXPECT_EQ(client->Member(0)->failures, 0);
    }
    EXPECT_TRUE(LogCapture::Contains("info_hash=%20%2BA%20%00%FF%20%20%7E.%20%25%2B%2B%20%01%02%03%04%20"));
    EXPECT_TRUE(LogCapture::Contains("peer_id=%20%20%20"));
    EXPECT_TRUE(second.HasPeer(7001));
}

TEST_F(Tracker, MovesOnFromADeadSourceAndUsesItOnceItIsUp)
{
    OpentrackerPeer live, late;
    ASSERT_TRUE(live.Start({kHashHex}));
    int latePort = HttpFreePort();
    std::string deadURL = "http://127.0.0.1:" + std::to_string(latePort) + "/announce";
    Client client({deadURL, live.Announce()});
    Tracker_SetRetryCount(client.tracker, 1);
    Tracker_SetRetryDelay(client.tracker, 30);
    Tracker_SetActive(client.tracker, 1);
    ASSERT_EQ(client.tracker->first->next, client.Member(1));
    // The dead source fails once and hands over; the live one announces.
    ASSERT_TRUE(client.StepUntil([&] { return client.Member(1)->successes == 1; }));
    EXPECT_EQ(client.Member(0)->failures, 1);
    EXPECT_STREQ(client.Member(0)->lastError, "unable to contact");
    EXPECT_EQ(client.Member(0)->interval, 30);
    EXPECT_TRUE(LogCapture::Contains("Contact failure (1 time)"));
    // Waiting for its retry, the dead source does not keep the download busy.
    ASSERT_TRUE(client.StepUntil([&] { return client.Idle(); }));

    // The tracker comes up; after the retry delay the kept "started" goes out.
    ASSERT_TRUE(late.Start({kHashHex}, latePort));
    for (int i = 0; i < 20; i++)
        Tracker_Process(client.tracker);
    EXPECT_EQ(client.Member(0)->successes, 0); // still waiting its delay
    client.now += 31;
    // The retry also queued the periodic announce that had come due: both go out.
    ASSERT_TRUE(client.StepUntil([&] { return client.Member(0)->successes == 2 && client.Idle(); }));
    EXPECT_EQ(client.Member(0)->failures, 0);
}

TEST_F(Tracker, UndeliverableStoppedIsGivenUpAfterTheRetryCount)
{
    std::string dead = "http://127.0.0.1:" + std::to_string(HttpFreePort()) + "/announce";
    Client client({dead});
    Tracker_SetRetryCount(client.tracker, 2);
    Tracker_SyncSources(client.tracker);
    Tracker_QueueEvent(client.tracker, TRACKER_EVENT_STOPPING);
    TrackerMemberStruct *member = client.Member(0);
    // Sent again at once after the first failure, then counted and dropped.
    ASSERT_TRUE(client.StepUntil([&] { return member->current == nullptr && member->queueHead == nullptr; }));
    EXPECT_TRUE(LogCapture::Contains("Forced to idle"));
    EXPECT_TRUE(LogCapture::Contains("Giving up 'Stopping' event"));
    EXPECT_EQ(member->failures, 1);
    EXPECT_TRUE(client.Idle());
}

// ---- Against a scripted tracker ----------------------------------------------------------

struct ScriptedTracker {
    ScriptedServer server;
    std::mutex lock;
    std::vector<std::string> requests;
    std::string extraHeaders;
    std::string body = std::string("d8:intervali10e5:peers12:\x0a\x00\x00\x01\x1b\x59\x0a\x00\x00\x02\x1b\x5a", 37) + "e";
    bool Start()
    {
        return server.Start([this](int &fd, const std::string &request) {
            std::string answer, headers;
            {
                std::lock_guard<std::mutex> guard(lock);
                requests.push_back(request.substr(0, request.find("\r\n")));
                answer = body;
                headers = extraHeaders;
            }
            HttpSendAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n" + headers +
                                "\r\n" + answer);
        });
    }
    std::string Last()
    {
        std::lock_guard<std::mutex> guard(lock);
        return requests.empty() ? "" : requests.back();
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return requests.size();
    }
    std::string URL(const std::string &path = "/announce") const
    {
        return "http://127.0.0.1:" + std::to_string(server.port) + path;
    }
};

bool Has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(Tracker, SendsStandardParametersAndOnlyTheStatisticsTheTrackerAskedFor)
{
    ScriptedTracker scripted;
    ASSERT_TRUE(scripted.Start());
    scripted.extraHeaders = "X-TrackerParam: InConn, Duration\r\n";
    Client client({scripted.URL("/announce?k=v")});
    client.facts.bitSwarmActive = 1;
    Traverse_SetUPnPMapped(client.traverse, 1);
    Traverse_SetStunResult(client.traverse, 1, TRAVERSE_NAT_FULL_CONE);
    Traverse_SetGatewayModel(client.traverse, "Model   X  1");
    Tracker_SetActive(client.tracker, 1);
    ASSERT_TRUE(client.StepUntil([&] { return client.Idle(); }));
    std::string first = scripted.Last();
    for (const char *part : {"GET /announce?k=v&info_hash=", kHashForm, "&peer_id=AAAAAAAAAAAAAAAAAAAA", "&port=7001",
                             "&uploaded=11", "&downloaded=22", "&left=1000000", "&key=KEY123", "&compact=1",
                             "&event=started", "&upnpdevices=Model+X+1"})
        EXPECT_TRUE(Has(first, part)) << part << " in " << first;
    for (const char *part : {"?k=v?", "inconn", "duration", "connectivity"})
        EXPECT_FALSE(Has(first, part)) << part;
    // An interval of 10 is raised to 30; the two compact peers arrive.
    EXPECT_EQ(client.Member(0)->interval, 30);
    EXPECT_EQ(client.PeerCount(), 2);
    EXPECT_TRUE(LogCapture::Contains("Received 2 peers."));
    EXPECT_STREQ(client.Member(0)->trackerParams, "InConn, Duration");
    ASSERT_EQ(client.headers.size(), 1u);
    EXPECT_EQ(client.headers[0], "X-TrackerParam: InConn, Duration");
    EXPECT_TRUE(LogCapture::Contains("Tracker params set to [InConn, Duration]"));

    // The next announce carries what was asked for, no event and no second "upnpdevices".
    scripted.extraHeaders = "";
    client.now += 31;
    ASSERT_TRUE(client.StepUntil([&] { return scripted.Count() == 2 && client.Idle(); }));
    std::string second = scripted.Last();
    EXPECT_TRUE(Has(second, "&inconn=3")) << second;
    EXPECT_TRUE(Has(second, "&duration=31")) << second;
    for (const char *part : {"outconn", "event=", "upnpdevices", "connectivity"})
        EXPECT_FALSE(Has(second, part)) << part;
    // That answer had no header: the statistics are off again.
    client.now += 31;
    ASSERT_TRUE(client.StepUntil([&] { return scripted.Count() == 3 && client.Idle(); }));
    EXPECT_FALSE(Has(scripted.Last(), "inconn"));
}

// An announce URL from the metainfo or the options passes the URL filter as a
// configured one; one a server named goes as written.
TEST_F(Tracker, AnnounceURLsKeepTheirOriginThroughTheURLFilter)
{
    ScriptedTracker scripted;
    ASSERT_TRUE(scripted.Start());
    static std::vector<int> outside;
    WebGet_SetURLFilter(
        [](WebGetStruct *web, void *, char *, int32_t) -> int {
            outside.push_back(WebGet_IsOutsideOrigin(web));
            return 1;
        },
        nullptr);
    for (int32_t origin : {URLLIST_ORIGIN_CONFIGURED, URLLIST_ORIGIN_SERVER}) {
        SCOPED_TRACE(origin);
        outside.clear();
        Client client({});
        ContentStruct *content = nullptr;
        Base_GetContent(client.download, &content);
        URLListStruct *list = nullptr;
        Content_GetAnnounceList(content, &list);
        URLList_AddFrom(list, scripted.URL().c_str(), origin);
        Tracker_SetActive(client.tracker, 1);
        ASSERT_TRUE(client.StepUntil([&] { return client.Idle() && !outside.empty(); }));
        EXPECT_EQ(outside[0], origin == URLLIST_ORIGIN_SERVER ? 1 : 0);
    }
    WebGet_SetURLFilter(nullptr, nullptr);
}

TEST_F(Tracker, TrackerParamsReachTheDownloadsHeaderHandling)
{
    ScriptedTracker scripted;
    ASSERT_TRUE(scripted.Start());
    scripted.extraHeaders = "X-TrackerParam: InConn,Duration\r\n";
    Client client({scripted.URL()});
    client.tracker->host.header = nullptr;
    std::vector<std::string> items;
    Base_SetHeaderCallback(client.download, &items,
                           [](BaseStruct *, void *user, const char *header, const char *name, const char *value) {
                               static_cast<std::vector<std::string> *>(user)->push_back(std::string(header) + "|" +
                                                                                      name + "|" + value);
                           });
    Tracker_SetActive(client.tracker, 1);
    ASSERT_TRUE(client.StepUntil([&] { return client.Idle(); }));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], "X-TrackerParam||InConn");
    EXPECT_EQ(items[1], "X-TrackerParam||Duration");
}

TEST_F(Tracker, ConnectivityCarriesTheTraversalState)
{
    ScriptedTracker scripted;
    ASSERT_TRUE(scripted.Start());
    scripted.extraHeaders = "X-TrackerParam: Connectivity\r\n";
    Client client({scripted.URL()});
    client.download->allowBitSwarm = 1;
    client.download->allowWebSwarm = 0;
    Traverse_SetNATPMPMapped(client.traverse, 1);
    Traverse_SetStunResult(client.traverse, 1, TRAVERSE_NAT_PORT_RESTRICTED);
    Tracker_SetActive(client.tracker, 1);
    ASSERT_TRUE(client.StepUntil([&] { return client.Idle(); }));
    client.now += 31;
    ASSERT_TRUE(client.StepUntil([&] { return scripted.Count() == 2 && client.Idle(); }));
    // 0x1 BitTorrent allowed, 0x8 NAT-PMP, 0x10 external address, 0x800 port restricted.
    EXPECT_TRUE(Has(scripted.Last(), "&connectivity=" + std::to_string(0x1 | 0x8 | 0x10 | 0x800))) << scripted.Last();
}

TEST_F(Tracker, TrackerIdGoesBackOnlyWithALaterStarted)
{
    ScriptedTracker scripted;
    scripted.body = "d10:tracker id3:T-18:intervali60ee";
    ASSERT_TRUE(scripted.Start());
    Client client({scripted.URL()});
    Tracker_SetActive(client.tracker, 1);
    ASSERT_TRUE(client.StepUntil([&] { return client.Idle(); }));
    EXPECT_FALSE(Has(scripted.Last(), "trackerid"));
    EXPECT_EQ(client.Member(0)->interval, 60);
    client.now += 61;
    ASSERT_TRUE(client.StepUntil([&] { return scripted.Count() == 2 && client.Idle(); }));
    EXPECT_FALSE(Has(scripted.Last(), "trackerid"));
    Tracker_SetActive(client.tracker, 0);
    ASSERT_TRUE(client.StepUntil([&] { return scripted.Count() == 3 && client.Idle(); }));
    EXPECT_TRUE(Has(scripted.Last(), "event=stopped"));
    Tracker_SetActive(client.tracker, 1);
    ASSERT_TRUE(client.StepUntil([&] { return scripted.Count() == 4 && client.Idle(); }));
    EXPECT_TRUE(Has(scripted.Last(), "&trackerid=T-1")) << scripted.Last();
}

TEST_F(Tracker, FailureReasonCountsAsAFailure)
{
    ScriptedTracker scripted;
    scripted.body = "d14:failure reason11:not for youe";
    ASSERT_TRUE(scripted.Start());
    Client client({scripted.URL()});
    Tracker_SetRetryDelay(client.tracker, 45);
    Tracker_SetActive(client.tracker, 1);
    ASSERT_TRUE(client.StepUntil([&] { return client.Member(0)->failures == 1; }));
    EXPECT_STREQ(client.Member(0)->lastError, "not for you");
    EXPECT_EQ(client.Member(0)->interval, 45);
    EXPECT_NE(client.Member(0)->current, nullptr); // kept for the retry
    EXPECT_TRUE(LogCapture::Contains("Request failed 11:[not for you]"));
    EXPECT_TRUE(LogCapture::Contains("Returned failure (1 time) "));
}

TEST_F(Tracker, ErrorsGoOutNewestFirstAndAreThenCleared)
{
    ScriptedTracker scripted;
    ASSERT_TRUE(scripted.Start());
    Client client({scripted.URL()});
    Tracker_SyncSources(client.tracker);
    Tracker_AddError(client.tracker, 'H', 404);
    Tracker_AddError(client.tracker, 'H', 404);
    Tracker_AddError(client.tracker, 'S', 10061);
    Tracker_SetActive(client.tracker, 1);
    ASSERT_TRUE(client.StepUntil([&] { return client.Idle(); }));
    EXPECT_TRUE(Has(scripted.Last(), "&errors=10061S1,404H2")) << scripted.Last();
    EXPECT_EQ(client.Member(0)->errors, nullptr);
}

TEST_F(Tracker, ListenerlessActiveSwarmRecordsTheConnectivityError)
{
    Client client({"http://127.0.0.1:1/announce"}, 0);
    client.facts.configuredPort = 6881;
    client.facts.bitSwarmActive = 1;
    Tracker_SyncSources(client.tracker);
    Tracker_QueueEvent(client.tracker, TRACKER_EVENT_STARTING);
    Tracker_QueueEvent(client.tracker, TRACKER_EVENT_COMPLETED);
    TrackerMemberStruct *member = client.Member(0);
    char value[64] = "";
    AssociativeList_Get(member->queueHead->parameters, "port", value, sizeof value);
    EXPECT_STREQ(value, "6881");
    // The first event recorded the error; the second carries it.
    AssociativeList_Get(member->queueTail->parameters, "errors", value, sizeof value);
    EXPECT_STREQ(value, "1C1");
}

TEST_F(Tracker, PeriodicEventsBeyondTheQueueLimitAreDropped)
{
    Client client({"http://127.0.0.1:1/announce"});
    Tracker_SyncSources(client.tracker);
    TrackerMemberStruct *member = client.Member(0);
    for (int i = 0; i < 10; i++)
        TrackerMember_QueueEvent(client.tracker, member, TRACKER_EVENT_LEECHING);
    TrackerMember_QueueEvent(client.tracker, member, TRACKER_EVENT_SEEDING);
    EXPECT_EQ(member->queued, 10);
    EXPECT_TRUE(LogCapture::Contains("Max number of events queued, throwing away 'Seeding' event"));
    TrackerMember_QueueEvent(client.tracker, member, TRACKER_EVENT_STOPPING);
    EXPECT_EQ(member->queued, 11);
    EXPECT_EQ(member->queueTail->type, TRACKER_EVENT_STOPPING);
}

TEST_F(Tracker, SourcesFollowTheAnnounceList)
{
    Client client({"http://a.example/announce", "http://b.example/announce"});
    Tracker_SyncSources(client.tracker);
    ASSERT_NE(client.Member(1), nullptr);
    TrackerMemberStruct *found = nullptr;
    EXPECT_TRUE(Tracker_FindMember(client.tracker, "HTTP://B.EXAMPLE/announce", &found));
    ContentStruct *content = nullptr;
    Base_GetContent(client.download, &content);
    URLListStruct *list = nullptr;
    Content_GetAnnounceList(content, &list);
    URLList_Clear(list);
    URLList_Add(list, "http://b.example/announce");
    URLList_Add(list, "http://c.example/announce");
    Tracker_SyncSources(client.tracker);
    EXPECT_STREQ(client.Member(0)->url, "http://b.example/announce");
    EXPECT_STREQ(client.Member(1)->url, "http://c.example/announce");
    EXPECT_EQ(client.Member(2), nullptr);
    EXPECT_TRUE(LogCapture::Contains("Removing tracker source [http://a.example/announce]"));
}

TEST_F(Tracker, RetryCountBelowOneIsTakenAsOne)
{
    Client client({});
    Tracker_SetRetryCount(client.tracker, 0);
    EXPECT_EQ(client.tracker->retryCount, 1);
    Tracker_SetRetryCount(client.tracker, -4);
    EXPECT_EQ(client.tracker->retryCount, 1);
}

// ---- Hostile answers ------------------------------------------------------------------------

struct AnswerCase {
    const char *name;
    std::string body;
    int parsed;
    int peers;
    int interval;
};

TEST_F(Tracker, HostileAnswersAreReadByTypeOrRefused)
{
    std::string deep(200, 'l');
    deep += std::string(200, 'e');
    const AnswerCase cases[] = {
        {"interval as text", "d8:interval3:120e", 1, 0, 120},
        {"interval as list", "d8:intervalli5eee", 1, 0, 30},
        {"interval negative", "d8:intervali-5ee", 1, 0, 30},
        {"interval beyond 64 bits", "d8:intervali99999999999999999999ee", 0, 0, 30},
        {"interval huge", "d8:intervali999999999999999ee", 1, 0, 86400},
        {"interval text of 19 digits", "d8:interval19:9999999999999999999e", 1, 0, 30},
        {"interval beyond a day", "d8:intervali9000000ee", 1, 0, 86400},
        {"interval text not a number", "d8:interval3:1a2e", 1, 0, 30},
        {"compact truncated", std::string("d5:peers14:\x0a\x00\x00\x01\x1b\x59\x0a\x00\x00\x02\x1b\x5a\x01\x02", 25) + "e", 1, 2, 30},
        {"compact shorter than one", "d5:peers5:abcdee", 1, 0, 30},
        {"peers as integer", "d5:peersi7ee", 1, 0, 30},
        {"peer list of non-dictionaries", "d5:peersli1e3:abcee", 1, 0, 30},
        {"peer with bad types", "d5:peersld2:ipi5e4:port2:xxeee", 1, 0, 30},
        {"peer port out of range", "d5:peersld2:ip8:10.0.0.74:porti70000eeee", 1, 1, 30},
        {"peer key a container", "d5:peersldli1ee1:x4:porti80eeee", 1, 0, 30},
        {"peer empty dictionary", "d5:peerslded2:ip8:10.0.0.74:porti80eeee", 0, 0, 30},
        {"failure reason not text", "d14:failure reasoni5ee", 0, 0, 30},
        {"tracker id as integer", "d10:tracker idi5ee", 1, 0, 30},
        {"not a dictionary", "li1ee", 0, 0, 30},
        {"empty dictionary", "de", 0, 0, 30},
        {"truncated", "d8:interval", 1, 0, 30},
        {"truncated value", "d8:intervali6", 0, 0, 30},
        {"deep nesting", "d5:peers" + deep + "e", 0, 0, 30},
        {"string length past the end", "d5:peers999:abce", 0, 0, 30},
        {"key without value", "d8:intervali60e5:peers", 1, 0, 60},
    };
    for (const AnswerCase &c : cases) {
        Client client({"http://127.0.0.1:1/announce"});
        Tracker_SyncSources(client.tracker);
        TrackerMemberStruct *member = client.Member(0);
        std::vector<uint8_t> body(c.body.begin(), c.body.end());
        body.push_back(0);
        EXPECT_EQ(TrackerMember_ProcessResponse(client.tracker, member, body.data(),
                                                static_cast<uint32_t>(c.body.size())),
                  c.parsed)
            << c.name;
        EXPECT_EQ(client.PeerCount(), c.peers) << c.name;
        EXPECT_EQ(member->interval, c.interval) << c.name;
    }
}

TEST_F(Tracker, PeersOfOneAnswerAreCappedAndFilteredOnesMarked)
{
    Client client({"http://127.0.0.1:1/announce"});
    IPFilterStruct *filter = nullptr;
    IPFilter_Create(&filter);
    const uint8_t first[4] = {10, 0, 0, 0}, last[4] = {10, 0, 0, 255};
    IPFilter_AddRange(filter, first, last, "test");
    client.tracker->host.filter = filter;
    Tracker_SyncSources(client.tracker);
    std::string peers;
    for (int i = 0; i < 600; i++) {
        const char entry[6] = {10, 0, static_cast<char>(i >> 8), static_cast<char>(i & 0xFF), 0x1B, 0x59};
        peers.append(entry, 6);
    }
    std::string body = "d5:peers" + std::to_string(peers.size()) + ":" + peers + "e";
    std::vector<uint8_t> bytes(body.begin(), body.end());
    ASSERT_EQ(TrackerMember_ProcessResponse(client.tracker, client.Member(0), bytes.data(),
                                            static_cast<uint32_t>(bytes.size())),
              1);
    EXPECT_EQ(client.PeerCount(), TRACKER_MAX_PEERS_PER_ANSWER);
    EXPECT_EQ(client.Member(0)->peersReceived, 600);
    EXPECT_EQ(client.peers->first->state, IPLIST_STATE_FILTERED);
    IPFilter_Destroy(&filter);
}

TEST_F(Tracker, SelfIsRecognisedByBoundAndExternalAddress)
{
    Client client({"http://127.0.0.1:1/announce"});
    const uint8_t external[4] = {203, 0, 113, 9};
    std::memcpy(client.facts.externalAddress, external, 4);
    Tracker_SyncSources(client.tracker);
    std::string body = "d5:peers12:";
    body += std::string("\xcb\x00\x71\x09\x1b\x59", 6);  // ourselves (7001)
    body += std::string("\xcb\x00\x71\x09\x1b\x5a", 6);  // same host, another port
    body += "e";
    std::vector<uint8_t> bytes(body.begin(), body.end());
    ASSERT_EQ(TrackerMember_ProcessResponse(client.tracker, client.Member(0), bytes.data(),
                                            static_cast<uint32_t>(bytes.size())),
              1);
    EXPECT_EQ(client.PeerCount(), 1);
    EXPECT_TRUE(client.HasPeer(7002));
}

// ---- Names, URLs and logs -----------------------------------------------------------------------

TEST_F(Tracker, LogNamesKeepOnlyHostCharacters)
{
    const char *const cases[][2] = {
        {"http://Tracker.Example.COM:6969/announce", "tracker.example.com"},
        {"http://user:pw@host.example/announce", "host.example"},
        {"http://..\\..\\evil/announce", "....evil"},
        {"http://../announce", "unknown"},
        {"no-scheme", "unknown"},
    };
    for (const auto &c : cases) {
        char name[TRACKER_TEXT_SIZE];
        Tracker_GetLogName(c[0], name);
        EXPECT_STREQ(name, c[1]) << c[0];
    }
}

TEST_F(Tracker, LoggedURLsHideCredentialsAndKeys)
{
    const char *const cases[][2] = {
        {"http://me:secret@t.example/announce?passkey=abc&x=1", "http://***@t.example/announce?passkey=***&x=1"},
        {"http://t.example/a?info_hash=1&key=XYZ", "http://t.example/a?info_hash=1&key=***"},
        {"http://t.example/abcdef0123/announce", "http://t.example/abcdef0123/announce"},
    };
    for (const auto &c : cases) {
        char masked[TRACKER_QUERY_URL_SIZE];
        Tracker_MaskURL(c[0], masked, sizeof masked);
        EXPECT_STREQ(masked, c[1]) << c[0];
    }
}

TEST_F(Tracker, DebugFilesGoUnderTrackersByHost)
{
    HttpTempDir dir;
    Client client({"http://Host.Example:80/announce"});
    Tracker_SetLogFolder(client.tracker, dir.path.c_str());
    Tracker_EnableDebugFiles(client.tracker);
    Tracker_SyncSources(client.tracker);
    Tracker_Print(client.tracker, client.Member(0), "hello %d", 5);
    FILE *file = fopen((dir.path + "/trackers/host.example.log").c_str(), "r");
    ASSERT_NE(file, nullptr);
    char line[128] = "";
    ASSERT_NE(fgets(line, sizeof line, file), nullptr);
    fclose(file);
    EXPECT_STREQ(line, "  1000.000 : hello 5\n");
}

// ---- Scrape -----------------------------------------------------------------------------------

TEST_F(Tracker, ScrapeURLsComeFromTheAnnounceURL)
{
    const char *const cases[][2] = {
        {"http://t.example/announce", "http://t.example/scrape?info_hash=%s&extended_information=true"},
        {"http://t.example/announce.php", "http://t.example/announce.php/scrape?info_hash=%s&extended_information=true"},
        {"http://t.example/x/ANNOUNCE", "http://t.example/x/scrape?info_hash=%s&extended_information=true"},
    };
    for (const auto &c : cases) {
        TrackerScrapeStruct *scrape = nullptr;
        TrackerScrape_Create(&scrape);
        TrackerScrape_SetURL(scrape, c[0]);
        TrackerScrape_AddInfoHash(scrape, kHash);
        TrackerScrape_AddInfoHash(scrape, kHash); // once only
        char url[4096];
        ASSERT_TRUE(TrackerScrape_BuildURL(scrape, url, sizeof url));
        std::string expected = c[1];
        expected.replace(expected.find("%s"), 2, kHashForm);
        EXPECT_EQ(url, expected) << c[0];
        TrackerScrape_Destroy(&scrape);
    }
}

struct ScrapeCase {
    const char *name;
    std::string body;
    int parsed;
    int error;
    int files;
};

TEST_F(Tracker, ScrapeStepsThroughItsStatesWithATrace)
{
    ScriptedTracker scripted;
    std::string hash(reinterpret_cast<const char *>(kHash), 20);
    scripted.body = "d5:filesd20:" + hash + "d8:completei3e10:downloadedi4e10:incompletei5eeee";
    ASSERT_TRUE(scripted.Start());
    TrackerScrapeStruct *scrape = nullptr;
    TrackerScrape_Create(&scrape);
    TrackerScrape_SetURL(scrape, scripted.URL("/scrape").c_str());
    TrackerScrape_AddInfoHash(scrape, kHash);
    EXPECT_EQ(TrackerScrape_Process(scrape), 1); // Idle -> Setup
    while (TrackerScrape_Process(scrape)) {
    }
    EXPECT_EQ(scrape->state, TRACKER_SCRAPE_STATE_IDLE);
    TrackerScrapeResult *result = nullptr;
    ASSERT_TRUE(TrackerScrape_GetResult(scrape, kHash, &result));
    EXPECT_EQ(result->complete, 3);
    for (const char *line : {"(Idle to Setup)", "(Setup to Request)", "(Request to Parse)", "(Parse to Idle)"}) {
        size_t at = LogCapture::Text().find(std::string("Scrape state changed from ") + line);
        EXPECT_NE(at, std::string::npos) << line;
    }
    TrackerScrape_Destroy(&scrape);
}

TEST_F(Tracker, ScrapeAnswersBecomeDocumentAndRecords)
{
    std::string hash(reinterpret_cast<const char *>(kHash), 20);
    std::string other(20, 'Z');
    const ScrapeCase cases[] = {
        {"two files", "d5:filesd20:" + hash + "d8:completei5e10:downloadedi7e10:incompletei2e4:name3:abc9:bytesleft"
                      "i12345678901e7:version5:1.2.3e20:" + other + "d8:completei1eeee", 1, 0, 2},
        {"failure reason", "d14:failure reason4:nopee", 0, 4, 0},
        {"failure reason of a wrong type", "d14:failure reasoni3ee", 0, 1, 0},
        {"other first key", "d5:filzzd20:" + hash + "d8:completei5eeee", 0, 1, 0},
        {"files empty", "d5:filesdee", 0, 1, 0},
        {"file not a dictionary", "d5:filesd20:" + hash + "i5eee", 0, 1, 0},
        {"short key zero-filled", "d5:filesd3:abcd8:completei1eeee", 1, 0, 1},
        {"numbers of wrong types", "d5:filesd20:" + hash + "d8:complete3:abc10:incompleteli1eeeee", 1, 0, 1},
    };
    for (const ScrapeCase &c : cases) {
        TrackerScrapeStruct *scrape = nullptr;
        TrackerScrape_Create(&scrape);
        TrackerScrape_AddInfoHash(scrape, kHash);
        std::vector<uint8_t> body(c.body.begin(), c.body.end());
        EXPECT_EQ(TrackerScrape_ProcessResponse(scrape, body.data(), static_cast<uint32_t>(body.size())), c.parsed)
            << c.name;
        EXPECT_EQ(scrape->error, c.error) << c.name;
        XMLNodeStruct *root = nullptr, *file = nullptr;
        int files = 0;
        if (XML_GetRoot(scrape->document, &root))
            for (int more = XML_GetFirstChild(root, &file); more; more = XML_GetNext(file, &file))
                files++;
        EXPECT_EQ(files, c.files) << c.name;
        TrackerScrapeResult *result = nullptr;
        TrackerScrape_GetResult(scrape, kHash, &result);
        ASSERT_NE(result, nullptr);
        if (std::string(c.name) == "two files") {
            EXPECT_EQ(result->complete, 5);
            EXPECT_EQ(result->downloaded, 7);
            EXPECT_EQ(result->bytesLeft, 12345678901);
            EXPECT_STREQ(result->name, "abc");
            EXPECT_STREQ(result->version, "1.2.3");
            XML_GetFirstChild(root, &file);
            XMLNodeStruct *child = nullptr;
            XML_GetFirstChild(file, &child);
            std::string names;
            for (int more = 1; more; more = XML_GetNext(child, &child)) {
                const char *n = nullptr;
                XML_GetName(child, &n);
                names += std::string(n) + " ";
            }
            EXPECT_EQ(names.substr(0, 52), "infohash name complete incomplete downloaded bytesLe");
        }
        if (c.error == 4) {
            char text[TRACKER_TEXT_SIZE];
            TrackerScrape_GetError(scrape, text);
            EXPECT_STREQ(text, "nope");
        }
        TrackerScrape_Destroy(&scrape);
    }
}

// ---- NAT traversal state -------------------------------------------------------------------------

TEST_F(Tracker, TraversalStatusBitsFollowItsFindings)
{
    TraverseStruct *traverse = nullptr;
    Traverse_Create(&traverse);
    uint32_t bits = 1;
    Traverse_GetStatusBits(traverse, &bits);
    EXPECT_EQ(bits, 0u);
    const std::pair<int, uint32_t> types[] = {{1, 0x20}, {2, 0x40}, {3, 0x80}, {11, 0x100},
                                              {12, 0x200}, {13, 0x400}, {14, 0x800}, {5, 0}};
    for (auto [type, bit] : types) {
        Traverse_SetStunResult(traverse, 0, type);
        Traverse_GetStatusBits(traverse, &bits);
        EXPECT_EQ(bits, bit) << type;
    }
    Traverse_SetUPnPMapped(traverse, 1);
    Traverse_SetNATPMPMapped(traverse, 1);
    Traverse_SetStunResult(traverse, 1, 0);
    Traverse_GetStatusBits(traverse, &bits);
    EXPECT_EQ(bits, 0x4u | 0x8u | 0x10u);
    char model[TRAVERSE_MODEL_SIZE];
    EXPECT_FALSE(Traverse_GetGatewayModel(traverse, model));
    Traverse_SetGatewayModel(traverse, std::string(60, 'm').c_str());
    EXPECT_TRUE(Traverse_GetGatewayModel(traverse, model));
    EXPECT_EQ(std::string(model), std::string(32, 'm'));
    Traverse_Destroy(&traverse);
}

} // namespace
