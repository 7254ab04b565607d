// Reliable-source connections against misbehaving servers: a small scripted server
// on 127.0.0.1 that serves the same files as nginx but breaks off answers in the
// middle of a range, corrupts bytes, or answers a range of a file of another
// length. Every case runs a real download (metainfo with piece hashes, storage,
// verification) and is bounded in time.
#include <gtest/gtest.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/alert.h"
#include "base/assoclst.h"
#include "base/piece.h"
#include "base/webbase.h"
#include "base/webpeer.h"
#include "net/webget.h"
#include "runtime/bitfield.h"
#include "support/http_peers.h"
#include "support/metainfo.h"
#include "support/log_capture.h"
#include "support/storage_world.h"
#include "support/test_download.h"
#include "support/wait_until.h"
#include "base/urllist.h"

namespace {

std::string Bytes(size_t size, uint32_t seed)
{
    std::string out(size, 0);
    uint32_t x = seed * 2246822519u + 7;
    for (size_t i = 0; i < size; i++) {
        x = x * 1664525u + 1013904223u;
        out[i] = char(x >> 24);
    }
    return out;
}

// What a scripted answer does with a ranged request.
enum class Fault { None, DropMidBody, Corrupt, WrongTotal };

// Serves files from memory with byte ranges, breaking the first `faulty` answers
// (all of them when negative) in the chosen way. Every answer closes its connection.
struct FaultyServer {
    ScriptedServer server;
    std::map<std::string, std::string> files; // "/src/a.bin" -> bytes
    Fault fault = Fault::None;
    int faulty = -1;
    std::atomic<int> answers{0};

    bool Start()
    {
        return server.Start([this](int &fd, const std::string &request) { Answer(fd, request); });
    }
    void Answer(int fd, const std::string &request)
    {
        size_t sp = request.find(' '), sp2 = request.find(' ', sp + 1);
        std::string path = request.substr(sp + 1, sp2 - sp - 1);
        path = path.substr(0, path.find('?'));
        auto it = files.find(path);
        if (it == files.end()) {
            HttpSendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        const std::string &data = it->second;
        int64_t first = 0, last = int64_t(data.size()) - 1;
        size_t r = request.find("Range: bytes=");
        bool ranged = r != std::string::npos;
        if (ranged) {
            first = std::stoll(request.substr(r + 13));
            last = std::stoll(request.substr(request.find('-', r + 13) + 1));
        }
        int n = answers++;
        Fault now = (faulty < 0 || n < faulty) ? fault : Fault::None;
        std::string body = data.substr(size_t(first), size_t(last - first + 1));
        int64_t total = int64_t(data.size()) + (now == Fault::WrongTotal ? 1 : 0);
        std::string head = ranged ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) +
                                        "-" + std::to_string(last) + "/" + std::to_string(total) + "\r\n"
                                  : "HTTP/1.1 200 OK\r\n";
        head += "Accept-Ranges: bytes\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n";
        if (now == Fault::Corrupt)
            for (size_t i = 0; i < body.size(); i += 4096)
                body[i] = char(body[i] ^ 0x5A);
        if (now == Fault::DropMidBody)
            body.resize(body.size() / 2);
        HttpSendAll(fd, head + body);
    }
};

class WebPeerFaults : public StorageWorld {
  protected:
    LogCapture log;
    NginxPeer nginx;
    FaultyServer faulty;
    std::vector<SourceFile> files{{"a.bin", Bytes(200000, 5)}, {"b.bin", Bytes(90001, 6)}};
    static constexpr int32_t kPiece = 32768;

    void ServeEverywhere()
    {
        for (const SourceFile &f : files) {
            nginx.dir.Write("www/src/" + f.path, f.data);
            faulty.files["/src/" + f.path] = f.data;
        }
    }
    std::string NginxURL() const { return "http://127.0.0.1:" + std::to_string(nginx.port) + "/src/"; }
    std::string FaultyURL() const { return "http://127.0.0.1:" + std::to_string(faulty.server.port) + "/src/"; }

    void Load(const std::vector<std::string> &urls)
    {
        std::string meta = MetaInfo(files, kPiece, urls);
        Base_Create(&base);
        Base_SetManager(base, manager);
        Base_GetContent(base, &content);
        ASSERT_EQ(Content_SetSourceBuffer(content, reinterpret_cast<const uint8_t *>(meta.data()),
                                          int32_t(meta.size())),
                  1);
        ASSERT_EQ(Content_Load(content), 1) << StorageAlerts();
        std::string folder = out.string() + "/";
        Content_SetDataPath(content, folder.c_str());
    }
    // Steps the download until done() holds or the time is up; true when it held.
    template <typename Done>
    bool RunUntil(Done done, int seconds = 20)
    {
        Base_SetActive(base, 1);
        WaitUntil(seconds * 1000, [&] { return done() || base->state == BASE_STATE_FAILURE; },
                  [&] { Base_Process(base); });
        return done();
    }
    // The end of what the alerts and the debug log said, for failure messages.
    static std::string Trace()
    {
        std::string text = StorageAlerts() + "\n----\n" + LogCapture::Text();
        return text.size() > 8000 ? text.substr(text.size() - 8000) : text;
    }
    bool Complete() const { return base->state == BASE_STATE_COMPLETE; }
    void ExpectFilesIdentical()
    {
        for (const SourceFile &f : files) {
            SCOPED_TRACE(f.path);
            std::string disk = ReadDisk("out/" + f.path);
            EXPECT_EQ(disk.size(), f.data.size());
            EXPECT_TRUE(disk == f.data);
            EXPECT_FALSE(std::filesystem::exists(out / (f.path + ".partial")));
        }
    }
    // The connection whose source URL is url (null when none).
    WebPeerStruct *PeerFor(const std::string &url)
    {
        WebBaseStruct *web = nullptr;
        Base_GetWebBase(base, &web);
        WebPeerStruct *found = nullptr;
        WebBaseMemberStruct *member = nullptr;
        for (int more = WebBase_GetFirstMember(web, &member); more; more = WebBase_GetNextMember(web, member, &member)) {
            WebPeerStruct *peer = nullptr;
            WebBaseMember_GetPeer(member, &peer);
            if (!found && url == peer->url)
                found = peer;
        }
        return found;
    }
    int32_t HadPieces()
    {
        BitFieldStruct *have = nullptr;
        Content_GetBitField(content, &have);
        int32_t n = 0;
        BitField_GetSetCount(have, &n);
        return n;
    }
};

} // namespace

// A source that breaks off its first answers in the middle of the range: the
// connection asks again at once and the download completes from it alone.
TEST_F(WebPeerFaults, SourceDroppingMidRangeIsAskedAgainAndCompletes)
{
    ServeEverywhere();
    faulty.fault = Fault::DropMidBody;
    faulty.faulty = 3;
    ASSERT_TRUE(faulty.Start());
    Load({FaultyURL()});
    ASSERT_TRUE(RunUntil([&] { return Complete(); })) << Trace();
    ExpectFilesIdentical();
    EXPECT_GT(faulty.answers.load(), 3);
}

// Corrupt bytes from one source beside a sound one: the bad source's pieces fail
// verification and are fetched again, none of them passes, and the files end
// byte-identical.
TEST_F(WebPeerFaults, CorruptSourceIsRetiredAndItsPiecesFetchedAgain)
{
    ServeEverywhere();
    faulty.fault = Fault::Corrupt;
    // The sound source is slowed so that it cannot serve the whole set before the
    // corrupt one has answered at least once.
    ASSERT_TRUE(nginx.Start("    limit_rate 100k;\n"));
    ASSERT_TRUE(faulty.Start());
    Load({FaultyURL(), NginxURL()});
    ASSERT_TRUE(RunUntil([&] { return Complete(); })) << Trace();
    ExpectFilesIdentical();
    WebPeerStruct *bad = PeerFor(FaultyURL());
    ASSERT_NE(bad, nullptr) << Trace();
    PeerStatsStruct *stats = nullptr;
    WebPeer_GetStats(bad, &stats);
    EXPECT_GT(stats->corruptPieces, 0);
    EXPECT_EQ(stats->goodPieces, 0);
}

// A 206 answer whose total length is not the file's: the request fails, nothing
// is written, and after more than three such answers the source is retired for
// 300 s.
TEST_F(WebPeerFaults, RangeAnswerForFileOfOtherLengthFailsTheRequest)
{
    ServeEverywhere();
    faulty.fault = Fault::WrongTotal;
    ASSERT_TRUE(faulty.Start());
    Load({FaultyURL()});
    WebPeerStruct *peer = nullptr;
    ASSERT_TRUE(RunUntil(
        [&] {
            peer = PeerFor(FaultyURL());
            return peer != nullptr && peer->state == WEBPEER_FAILURE;
        },
        10))
        << Trace();
    EXPECT_EQ(peer->retryDelay, 300);
    EXPECT_EQ(faulty.answers.load(), WEBPEER_MAX_FAILURES + 1);
    EXPECT_EQ(HadPieces(), 0);
    EXPECT_NE(LogCapture::Text().find("Range answer for a file of "), std::string::npos)
        << Trace();
}

// nginx with ranges on: every request of a single source carries a Range (no
// whole-file answer) and the whole set arrives.
TEST_F(WebPeerFaults, SingleNginxSourceIsAskedByRangeOnly)
{
    ServeEverywhere();
    ASSERT_TRUE(nginx.Start());
    Load({NginxURL()});
    ASSERT_TRUE(RunUntil([&] { return Complete(); })) << Trace();
    ExpectFilesIdentical();
    std::string log = nginx.AccessLog();
    EXPECT_EQ(log.find("200 "), std::string::npos) << log;
    EXPECT_NE(log.find("\"bytes="), std::string::npos) << log;
}

// A source folder that redirects to another folder holding the same file names:
// the first request for each file follows the redirect, every later one goes to
// the new folder directly.
TEST_F(WebPeerFaults, RedirectedFileIsAskedAtItsNewPlaceAfterwards)
{
    ServeEverywhere();
    ASSERT_TRUE(nginx.Start("    location /moved/ { rewrite ^/moved/(.*)$ /src/$1 redirect; }\n"));
    Load({"http://127.0.0.1:" + std::to_string(nginx.port) + "/moved/"});
    ASSERT_TRUE(RunUntil([&] { return Complete(); })) << Trace();
    ExpectFilesIdentical();
    std::string log = nginx.AccessLog();
    int redirects = 0, parts = 0;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        redirects += line.rfind("302 ", 0) == 0;
        parts += line.rfind("206 ", 0) == 0;
        at = end == std::string::npos ? log.size() : end + 1;
    }
    EXPECT_EQ(redirects, int(files.size())) << log;
    EXPECT_GT(parts, redirects) << log;
}

// Request URLs: folder + path, then the swarm's parameters, then the base's own
// query; a base that is a name in the variable list stands for its value.
TEST(WebBaseURL, FolderPathParametersThenBaseQuery)
{
    struct Case {
        const char *base, *path, *parameters, *expected;
    } cases[] = {
        {"http://h/files/?x=1", "a.bin", "p=2", "http://h/files/a.bin?p=2&x=1"},
        {"http://h/files/?x=1", "a.bin", "", "http://h/files/a.bin?x=1"},
        {"http://h/files/", "sub/b c.bin", "p=2", "http://h/files/sub/b%20c.bin?p=2"},
        {"http://h/files", "a.bin", "", "http://h/files/a.bin"},
        {"mirror", "a.bin", "", "http://m/x/a.bin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.base);
        WebBaseStruct *swarm = nullptr;
        WebGetStruct *web = nullptr;
        WebBase_Create(&swarm);
        WebGet_Create(&web);
        AssociativeList_Set(swarm->redirects, "mirror", "http://m/x/");
        WebBase_SetURLParameters(swarm, c.parameters);
        ASSERT_EQ(WebBase_ConstructURL(swarm, c.path, web, c.base), 1);
        char url[WEBGET_URL_SIZE];
        WebGet_GetURL(web, url, sizeof(url));
        EXPECT_STREQ(url, c.expected);
        WebGet_Destroy(&web);
        WebBase_Destroy(&swarm);
    }
}

// Which request URLs the URL filter may fill in: a configured source's, not one a
// server named nor a base a server's redirect led to.
TEST(WebBaseURL, ServerNamedSourcesAndRedirectedBasesAreMarkedOutside)
{
    static std::vector<int> outside;
    outside.clear();
    WebGet_SetURLFilter(
        [](WebGetStruct *web, void *, char *, int32_t) -> int {
            outside.push_back(WebGet_IsOutsideOrigin(web));
            return 1;
        },
        nullptr);
    struct Case {
        const char *base, *path;
        int32_t serverNamed;
        int expected;
    } cases[] = {
        {"http://h/files/", "a.bin", 0, 0},
        {"http://h/files/", "a.bin", 1, 1},
        {"http://h/files/", "moved.bin", 0, 1},
        {"mirror", "a.bin", 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.base) + c.path);
        WebBaseStruct *swarm = nullptr;
        WebGetStruct *web = nullptr;
        WebBase_Create(&swarm);
        WebGet_Create(&web);
        WebBase_RecordRedirect(swarm, "moved.bin", "http://elsewhere/x/");
        AssociativeList_Set(swarm->redirects, "mirror", "http://m/x/");
        outside.clear();
        ASSERT_EQ(WebBase_ConstructSourceURL(swarm, c.path, web, c.base, c.serverNamed), 1);
        EXPECT_EQ(outside, std::vector<int>{c.expected});
        WebGet_Destroy(&web);
        WebBase_Destroy(&swarm);
    }
    WebGet_SetURLFilter(nullptr, nullptr);
}

// Every reliable source counts as a holder of every piece; a count pushed past
// 250 is stored as 250 and then the whole array is halved.
TEST(WebBaseScarcity, AddsMembersAndHalvesAfterOverflow)
{
    WebBaseStruct *swarm = nullptr;
    WebBase_Create(&swarm);
    swarm->active = 1;
    swarm->memberCount = 10;
    uint8_t counts[] = {245, 0, 1, 250, 100};
    WebBase_AddScarcity(swarm, counts, 5);
    EXPECT_EQ(std::vector<int>(counts, counts + 5), (std::vector<int>{125, 5, 5, 125, 55}));
    uint8_t calm[] = {0, 3, 239};
    WebBase_AddScarcity(swarm, calm, 3);
    EXPECT_EQ(std::vector<int>(calm, calm + 3), (std::vector<int>{10, 13, 249}));
    uint8_t ones[] = {1, 2, 0};
    WebBase_HalveScarcity(ones, 3);
    EXPECT_EQ(std::vector<int>(ones, ones + 3), (std::vector<int>{1, 1, 0}));
    swarm->memberCount = 0;
    WebBase_Destroy(&swarm);
}

// The number of connections follows the limit one step at a time: a second
// connection to the least-used URL, one fewer on the most-used; the limit is never
// below the number of reliable URLs nor above the maximum; the whole-file orders
// keep one connection.
TEST(WebBaseLimit, ConnectionsSpreadOverURLsAndFollowTheLimit)
{
    TestDownload test(32768, 5 * 32768);
    URLListStruct *list = nullptr;
    Content_GetReliableList(test.content, &list);
    std::string a = "http://127.0.0.1:" + std::to_string(HttpFreePort()) + "/a/";
    std::string b = "http://127.0.0.1:" + std::to_string(HttpFreePort()) + "/b/";
    URLList_Add(list, a.c_str());
    URLList_Add(list, b.c_str());
    WebBaseStruct *web = nullptr;
    Base_GetWebBase(test.download, &web);
    auto perURL = [&] {
        std::map<std::string, int> uses;
        for (WebBaseMemberStruct *m = nullptr; WebBase_NextMemberInternal(web, m, &m);)
            uses[m->peer->url]++;
        return std::make_pair(uses[a], uses[b]);
    };
    WebBase_SetActive(web, 1);
    EXPECT_EQ(perURL(), std::make_pair(1, 1));
    int32_t limit = 0;
    WebBase_GetConnectionLimit(web, &limit);
    EXPECT_EQ(limit, 2);
    EXPECT_EQ(WebBase_SetConnectionLimit(web, 1), 0);
    EXPECT_EQ(WebBase_SetConnectionLimit(web, 7), 0);
    ASSERT_EQ(WebBase_SetConnectionLimit(web, 4), 1);
    WebBase_Process(web);
    EXPECT_EQ(perURL(), std::make_pair(2, 1));
    WebBase_Process(web);
    EXPECT_EQ(perURL(), std::make_pair(2, 2));
    WebBase_Process(web);
    EXPECT_EQ(perURL(), std::make_pair(2, 2));
    ASSERT_EQ(WebBase_SetConnectionLimit(web, 3), 1);
    WebBase_Process(web);
    EXPECT_EQ(perURL(), std::make_pair(1, 2));
    // Removed connections wind down and leave the list.
    for (int i = 0; i < 5; i++)
        WebBase_Process(web);
    int32_t listed = 0;
    WebBase_GetMemberCount(web, &listed);
    EXPECT_EQ(listed, 3);
    // A source gone from the list loses its connections; the limit then refills
    // the remaining source.
    URLList_Clear(list);
    URLList_Add(list, a.c_str());
    WebBase_ScanReliableSources(web);
    EXPECT_EQ(perURL(), std::make_pair(1, 0));
    WebBase_Process(web);
    EXPECT_EQ(perURL(), std::make_pair(2, 0));
    web->pieceOrder = PIECE_ORDER_SEQUENTIAL;
    for (int i = 0; i < 5; i++)
        WebBase_Process(web);
    int32_t live = 0;
    WebBase_CountLive(web, &live);
    EXPECT_EQ(live, 1);
    WebBase_SetActive(web, 0);
}

// Staggered requests: only every other connection starts at once, the others wait
// for a start granted by progress; never in the whole-file orders.
TEST(WebBaseStagger, OnlyOddPositionsStartAndProgressStartsTheNext)
{
    TestDownload test(32768, 5 * 32768);
    URLListStruct *list = nullptr;
    Content_GetReliableList(test.content, &list);
    for (int i = 0; i < 3; i++)
        URLList_Add(list, ("http://127.0.0.1:" + std::to_string(HttpFreePort()) + "/s/").c_str());
    WebBaseStruct *web = nullptr;
    Base_GetWebBase(test.download, &web);
    WebBase_SetStaggered(web, 1);
    WebBase_SetActive(web, 1);
    auto active = [&](int32_t i) {
        int32_t on = 0;
        WebPeerStruct *peer = nullptr;
        WebBase_GetMember(web, i, &peer);
        WebPeer_IsActive(peer, &on);
        return on;
    };
    ASSERT_EQ(web->memberCount, 3);
    EXPECT_EQ(active(0), 1);
    EXPECT_EQ(active(1), 0);
    EXPECT_EQ(active(2), 1);
    int32_t flag = 0;
    WebBase_GetStaggerCount(web, &flag);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(WebBase_StartIdleMember(web), 1);
    EXPECT_EQ(active(1), 1);
    EXPECT_EQ(WebBase_StartIdleMember(web), 0);
    web->pieceOrder = PIECE_ORDER_SEQUENTIAL_STRICT;
    WebBase_GetStaggerCount(web, &flag);
    EXPECT_EQ(flag, 0);
    WebBase_SetActive(web, 0);
}

// A staggered download from two nginx sources: the second source starts once the
// first is half-way through its selection, and both serve parts of the set.
TEST_F(WebPeerFaults, StaggeredDownloadFromTwoSourcesCompletes)
{
    NginxPeer second;
    for (const SourceFile &f : files) {
        nginx.dir.Write("www/src/" + f.path, f.data);
        second.dir.Write("www/src/" + f.path, f.data);
    }
    ASSERT_TRUE(nginx.Start());
    ASSERT_TRUE(second.Start());
    std::string other = "http://127.0.0.1:" + std::to_string(second.port) + "/src/";
    Load({NginxURL(), other});
    WebBaseStruct *web = nullptr;
    Base_GetWebBase(base, &web);
    WebBase_SetStaggered(web, 1);
    WebBase_SetReserveMaxPieces(web, 2);
    ASSERT_TRUE(RunUntil([&] { return Complete(); })) << Trace();
    ExpectFilesIdentical();
    EXPECT_NE(nginx.AccessLog().find("206 "), std::string::npos);
    EXPECT_NE(second.AccessLog().find("206 "), std::string::npos);
    // A served selection left its connection waiting for a granted start.
    EXPECT_NE(LogCapture::Text().find("State changed from (Good to Inactive)"), std::string::npos) << Trace();
}

// A source without the files: the 404 retires the connection for 60 s with the
// status and its text in the message, and nothing is written.
TEST_F(WebPeerFaults, MissingFileRetiresTheSourceForAMinute)
{
    ASSERT_TRUE(faulty.Start());
    Load({FaultyURL()});
    WebPeerStruct *peer = nullptr;
    ASSERT_TRUE(RunUntil(
        [&] {
            peer = PeerFor(FaultyURL());
            return peer != nullptr && peer->state == WEBPEER_FAILURE;
        },
        10))
        << Trace();
    EXPECT_EQ(peer->retryDelay, 60);
    EXPECT_EQ(HadPieces(), 0);
    EXPECT_NE(LogCapture::Text().find("Unable to locate content from reliable source (404:"),
              std::string::npos)
        << Trace();
}

// Piece order 0: the request for piece 0 carries no range, and the whole-file
// answer is delivered piece after piece as far as it goes.
TEST_F(WebPeerFaults, SequentialOrderTakesTheFirstFileWhole)
{
    ServeEverywhere();
    ASSERT_TRUE(nginx.Start());
    Load({NginxURL()});
    WebBaseStruct *web = nullptr;
    Base_GetWebBase(base, &web);
    WebBase_SetPieceOrder(web, PIECE_ORDER_SEQUENTIAL);
    ASSERT_TRUE(RunUntil([&] { return Complete(); })) << Trace();
    ExpectFilesIdentical();
    std::string log = nginx.AccessLog();
    EXPECT_EQ(log.rfind("200 200000 \"-\"", 0), 0u) << log;
}

namespace {
std::string memberAlerts;
void MemberAlertPrinter(int32_t, int32_t, const char *text)
{
    memberAlerts += text;
    memberAlerts += "\n";
}
} // namespace

// Another thread walking the members holds a use of the one it stands on: removing
// it does not free it until the use is released. The removed members' byte totals
// join the swarm's own, so the totals never drop; a member still held when the
// download goes is reported.
TEST(WebBaseMembers, HeldMemberOutlivesItsRemovalAndTotalsNeverDrop)
{
    if (AlertHandle == nullptr)
        Alert_Create();
    AlertHandle->printer = MemberAlertPrinter;
    memberAlerts.clear();
    auto *test = new TestDownload(32768, 5 * 32768);
    URLListStruct *list = nullptr;
    Content_GetReliableList(test->content, &list);
    std::string a = "http://127.0.0.1:" + std::to_string(HttpFreePort()) + "/a/";
    std::string b = "http://127.0.0.1:" + std::to_string(HttpFreePort()) + "/b/";
    URLList_Add(list, a.c_str());
    URLList_Add(list, b.c_str());
    WebBaseStruct *web = nullptr;
    Base_GetWebBase(test->download, &web);
    WebBase_SetActive(web, 1);
    EXPECT_NE(memberAlerts.find("Adding reliable source [URL: " + a), std::string::npos) << memberAlerts;
    int32_t n = 1;
    for (WebBaseMemberStruct *m = nullptr; WebBase_NextMemberInternal(web, m, &m); n++) {
        m->peer->stats.receivedBytes = 1000u * n;
        m->peer->stats.passedBytes = 100u * n;
        m->peer->stats.discardedBytes = 10u * n;
    }
    auto totals = [&] {
        uint64_t t[5] = {};
        WebBase_GetTotals(web, &t[0], &t[1], &t[2], &t[3], &t[4]);
        return std::vector<uint64_t>(t, t + 5);
    };
    const std::vector<uint64_t> expected{3000, 0, 300, 0, 30};
    EXPECT_EQ(totals(), expected);
    uint64_t incoming = 9, outgoing = 0;
    WebBase_CountActive(web, &incoming, &outgoing);
    EXPECT_EQ(incoming, 0u);
    EXPECT_EQ(outgoing, 2u);

    WebBaseMemberStruct *held = nullptr;
    ASSERT_EQ(WebBase_GetFirstMember(web, &held), 1);
    EXPECT_EQ(held->useCount, 1);
    URLList_Clear(list);
    WebBase_ScanReliableSources(web);
    EXPECT_NE(memberAlerts.find("Removing reliable source [URL: " + b), std::string::npos);
    WebBaseMemberStruct *none = nullptr;
    EXPECT_EQ(WebBase_GetFirstMember(web, &none), 0);
    for (int i = 0; i < 4; i++)
        WebBase_Process(web);
    int32_t listed = 0;
    WebBase_GetMemberCount(web, &listed);
    EXPECT_EQ(listed, 1);
    EXPECT_EQ(totals(), expected);
    WebBase_ReleaseMember(web, held);
    WebBase_Process(web);
    WebBase_GetMemberCount(web, &listed);
    EXPECT_EQ(listed, 0);
    EXPECT_EQ(totals(), expected);
    PeerStatsStruct *stats = nullptr;
    WebBase_GetStats(web, &stats);
    EXPECT_EQ(stats->receivedBytes, 3000u);

    URLList_Add(list, a.c_str());
    WebBase_ScanReliableSources(web);
    ASSERT_EQ(WebBase_GetFirstMember(web, &held), 1);
    delete test;
    EXPECT_NE(memberAlerts.find("WebBase member instance still in use (1:Peer [" + a + "])"), std::string::npos)
        << memberAlerts;
    Alert_Destroy();
}
