// The application's download: the setup thread from the options, the callbacks the
// engine calls (a server's failure text, pushed rate limits), the start-up throttles,
// a second start, and the stop while the set-up still runs — against nginx.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/alert.h"
#include "base/base.h"
#include "base/manager.h"
#include "base/trnsport.h"
#include "client/skindl.h"
#include "client/trafshcl.h"
#include "client/trntcnfg.h"
#include "net/webget.h"
#include "support/http_peers.h"
#include "support/metainfo.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;

namespace {

class SkinDownloadRun : public ::testing::Test {
  protected:
    NginxPeer nginx;
    HttpTempDir work;
    ManagerStruct *manager = nullptr;
    SkinDownloadStruct *object = nullptr;
    std::string base;
    std::string data = std::string(300000, 'q');

    void SetUp() override
    {
        setenv("QUENBRY_DISPLAY", "headless", 1);
        if (!AlertHandle)
            Alert_Create();
        ASSERT_EQ(Transport_Startup(), 1);
        ASSERT_TRUE(nginx.Start("limit_rate 200k;"));
        base = "http://127.0.0.1:" + std::to_string(nginx.port) + "/";
        std::ofstream(nginx.Root() + "/game.bin", std::ios::binary) << data;
        Manager_Create(&manager);
        static const uint8_t loopback[4] = {127, 0, 0, 1};
        Manager_SetListenIP(manager, loopback);
        SkinDownload_Create(&object);
        Set("OutputPath", work.path + "/out/");
        Set("ListenActive", "FALSE");
    }
    void TearDown() override
    {
        if (object)
            SkinDownload_Destroy(&object);
        Manager_Destroy(&manager);
        nginx.Stop();
        Transport_Cleanup();
    }
    void Set(const char *name, const std::string &value, int32_t flags = CONFIGEX_SOURCE_SKIN)
    {
        ConfigExStruct *options = nullptr;
        SkinDownload_GetOptions(object, &options);
        ConfigEx_SetOption(options, nullptr, name, value.c_str(), flags);
    }
    BaseStruct *WaitForDownload()
    {
        BaseStruct *download = nullptr;
        WaitUntil(10000, [&] { return SkinDownload_GetBase(object, &download) == 1; });
        return download;
    }
    int32_t State(BaseStruct *download)
    {
        int32_t state = -1;
        Base_GetState(download, &state);
        return state;
    }
};

TEST_F(SkinDownloadRun, ServerFailureTextStopsTheDownloadIntoFailure)
{
    Set("URL", base + "game.bin");
    SkinDownload_AttachManager(object, manager);
    object->stateChanged = 0;
    ASSERT_EQ(SkinDownload_Start(object), 1);
    BaseStruct *download = WaitForDownload();
    ASSERT_NE(download, nullptr);
    EXPECT_TRUE(WaitUntil(10000, [&] { return State(download) >= BASE_STATE_DOWNLOADING; }));
    EXPECT_EQ(object->stateChanged, 1);

    // A pushed limit reaches the download's BitTorrent rule in bytes per second.
    ASSERT_NE(object->record->shaperMember, nullptr);
    Base_ProcessHeaders(download, "X-Control", "PeerOutboundRateLimit=20");
    EXPECT_EQ(object->record->shaperMember->bitLimitOut, 20480);
    Base_ProcessHeaders(download, "X-Control", "ReliableSourceRateLimit=abc");
    EXPECT_EQ(object->record->shaperMember->webLimitIn, 0) << "a value that is no number gives 0";

    Base_ProcessHeaders(download, "X-DownloadFailed", "\"Servers closed for maintenance\"");
    EXPECT_TRUE(WaitUntil(10000, [&] { return State(download) == BASE_STATE_FAILURE; }));
    char text[SKINDOWNLOAD_PATH_SIZE];
    SkinDownload_GetFailureMessage(object, text);
    EXPECT_STREQ(text, "Servers closed for maintenance");

    // A new start clears the message and re-activates the same download.
    ThreadStruct *thread = object->setupThread;
    ASSERT_EQ(SkinDownload_Start(object), 1);
    EXPECT_EQ(object->setupThread, thread) << "no second setup thread";
    SkinDownload_GetFailureMessage(object, text);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(SkinDownload_Stop(object), 1);
    EXPECT_EQ(object->record->member, nullptr);
    EXPECT_EQ(SkinDownload_Start(object), 0) << "no start during shut-down";
}

TEST_F(SkinDownloadRun, StartUpThrottlesComeFromTheCommandLineOnly)
{
    Set("URL", base + "game.bin");
    Set("UpThrottle", "20", CONFIGEX_SOURCE_COMMAND_LINE);
    Set("DownThrottle", "4000000", CONFIGEX_SOURCE_SKIN); // refused: not from the command line
    SkinDownload_AttachManager(object, manager);
    SkinDownload_Start(object);
    ASSERT_NE(WaitForDownload(), nullptr);
    int64_t up = -1, down = -1;
    WaitUntil(5000, [&] {
        SkinDownload_GetTransferLimit(object, &up, 0);
        return up == 20480;
    });
    SkinDownload_GetTransferLimit(object, &down, 1);
    EXPECT_EQ(up, 20480);
    EXPECT_EQ(down, 0);
    // 4,000,000 KB/s passes 32 bits once in bytes.
    SkinDownload_SetThrottle(object, 1, 4000000);
    SkinDownload_GetTransferLimit(object, &down, 1);
    EXPECT_EQ(down, 4000000ll * 1024);
    SkinDownload_SetThrottle(object, 0, -1);
    SkinDownload_GetTransferLimit(object, &up, 0);
    EXPECT_EQ(up, 0) << "-1 gives back the shaper's total";
}

TEST_F(SkinDownloadRun, WithoutASourceOnlyTheFlagGoesUp)
{
    EXPECT_EQ(SkinDownload_Stop(object), 0) << "no record yet: nothing to stop";
    SkinDownload_AttachManager(object, manager);
    Set("URL", base + "game.bin", CONFIGEX_SOURCE_COMMAND_LINE); // never taken from there
    object->stateChanged = 0;
    ASSERT_EQ(SkinDownload_Start(object), 1);
    EXPECT_TRUE(WaitUntil(5000, [&] { return object->stateChanged == 1; }));
    EXPECT_EQ(SkinDownload_Stop(object), 1);
    BaseStruct *download = nullptr;
    EXPECT_EQ(SkinDownload_GetBase(object, &download), 0);
}

TEST_F(SkinDownloadRun, StopDuringTheSetUpWaitsForItAndLeavesNoDownload)
{
    // A metainfo server that answers only after a while.
    ScriptedServer slow;
    ASSERT_TRUE(slow.Start([](int &fd, const std::string &) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        HttpSendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }));
    Set("Torrent", "http://127.0.0.1:" + std::to_string(slow.port) + "/set.torrent");
    SkinDownload_AttachManager(object, manager);
    ASSERT_EQ(SkinDownload_Start(object), 1);
    EXPECT_EQ(SkinDownload_Stop(object), 1);
    EXPECT_EQ(object->setupThread, nullptr) << "the setup thread was joined";
    ManagerMemberStruct *member = nullptr;
    EXPECT_EQ(Manager_FirstMember(manager, &member), 0);
    slow.Stop();
}

// The application's URL filter: configured URLs get the option values as written and
// the download's values percent-encoded, innermost names first; neither the
// environment nor a URL from a server (a source, a redirect) is expanded.
TEST_F(SkinDownloadRun, URLFilterExpandsOnlyConfiguredURLs)
{
    Set("URL", base + "game.bin");
    Set("Mirror", "m.example/a&b");
    Set("Pick", "Mirror");
    setenv("QUENBRY_URL_TEST", "leaked", 1);
    SkinDownload_AttachManager(object, manager);
    ASSERT_EQ(SkinDownload_Start(object), 1);
    ASSERT_NE(WaitForDownload(), nullptr);
    std::string outputPath = work.path + "/out/";
    // The download keeps the engine's internal separators ('\\'); encoded, no
    // separator of the path reaches the URL.
    std::string encodedPath;
    for (char c : outputPath)
        encodedPath += c == '/' ? std::string("%5C") : std::string(1, c);
    WebGetStruct *web = nullptr;
    WebGet_Create(&web);
    struct Case {
        const char *url;
        bool outside;
        std::string expected;
    } cases[] = {
        {"http://h/get?to={OutputPath}", false, "http://h/get?to=" + encodedPath},
        {"http://h/{Options.Mirror}/f", false, "http://h/m.example/a&b/f"},
        {"http://h/{Options.{Options.Pick}}", false, "http://h/m.example/a&b"},
        {"http://h/{QUENBRY_URL_TEST}", false, "http://h/{QUENBRY_URL_TEST}"},
        {"http://h/{Options.Mirror}", true, "http://h/{Options.Mirror}"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(c.outside ? WebGet_StartOutside(web, c.url, "") : WebGet_Start(web, c.url, ""), 1) << c.url;
        char url[WEBGET_URL_SIZE];
        WebGet_GetURL(web, url, sizeof url);
        EXPECT_EQ(std::string(url), c.expected) << c.url;
        WebGet_Reset(web);
    }
    unsetenv("QUENBRY_URL_TEST");

    // A redirect's target goes out as the server wrote it.
    std::string second;
    ScriptedServer jump;
    ASSERT_TRUE(jump.Start([&second](int &fd, const std::string &request) {
        if (request.find("GET /jump ") == 0) {
            HttpSendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /to/{Options.Mirror}\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n");
            return;
        }
        second = request.substr(0, request.find("\r\n"));
        HttpSendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    }));
    WebGet_SetBlocking(web, 1);
    ASSERT_EQ(WebGet_StartRequest(web, ("http://127.0.0.1:" + std::to_string(jump.port) + "/jump").c_str()), 1);
    int32_t success = 0;
    WebGet_Process(web, &success);
    jump.Stop();
    EXPECT_EQ(success, 1);
    EXPECT_EQ(second.find("m.example"), std::string::npos) << second;
    EXPECT_NE(second.find("Options.Mirror"), std::string::npos) << second;
    WebGet_Destroy(&web);
}

// The URLs a metainfo names (its tracker, its reliable sources) are configured:
// the application's filter fills in the download's values, percent-encoded. A
// source a server names in X-ReliableSource is requested as the server wrote it,
// the options' parameters added to it included.
TEST_F(SkinDownloadRun, MetainfoURLsAreExpandedAndServerNamedSourcesAreNot)
{
    // Every request line a server sees, by server.
    std::mutex mutex;
    std::vector<std::string> trackerLines, namedLines;
    auto record = [&mutex](std::vector<std::string> &lines, const std::string &request) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(request.substr(0, request.find("\r\n")));
    };
    ScriptedServer tracker, named;
    ASSERT_TRUE(tracker.Start([&](int &fd, const std::string &request) {
        record(trackerLines, request);
        HttpSendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 28\r\nConnection: close\r\n\r\n"
                        "d8:intervali1800e5:peers0:e");
    }));
    ASSERT_TRUE(named.Start([&](int &fd, const std::string &request) {
        record(namedLines, request);
        HttpSendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }));
    const std::string game = "Red Fox&1/..", encoded = "Red%20Fox%261%2F..";
    std::vector<SourceFile> files = {{"a.bin", std::string(200000, 'r')}};
    RangeSource source;
    // The options' parameters join every request: for a configured source with the
    // download's piece count filled in (200000 bytes in 16 KiB pieces: 13).
    Set("ReliableSource_URLParameters", "n={PieceTotal}");
    source.Put("/" + encoded + "/a.bin?n=13", files[0].data);
    source.headers = "X-ReliableSource: http://127.0.0.1:" + std::to_string(named.port) + "/{MetaFile.game}/\r\n";
    // Slow enough that the named source is asked before the download completes.
    ASSERT_TRUE(source.Start(nullptr, 150));
    std::string meta = MetaInfo(files, 16384, {source.Url("/{MetaFile.game}/")});
    std::string announce = "http://127.0.0.1:" + std::to_string(tracker.port) + "/announce/{MetaFile.game}";
    meta = "d8:announce" + BencodeString(announce) + "4:game" + BencodeString(game) + meta.substr(1);
    std::ofstream(nginx.Root() + "/set.torrent", std::ios::binary) << meta;
    Set("Torrent", base + "set.torrent");
    SkinDownload_AttachManager(object, manager);
    ASSERT_EQ(SkinDownload_Start(object), 1);
    BaseStruct *download = WaitForDownload();
    ASSERT_NE(download, nullptr);
    auto seen = [&](std::vector<std::string> &lines) {
        return WaitUntil(15000, [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !lines.empty();
        });
    };
    EXPECT_TRUE(WaitUntil(20000, [&] { return State(download) >= BASE_STATE_COMPLETE; })) << State(download);
    struct Case {
        const char *what;
        std::vector<std::string> &lines;
        std::string starts;
    } cases[] = {
        {"metainfo tracker", trackerLines, "GET /announce/" + encoded + "?"},
        {"server-named source", namedLines, "GET /{MetaFile.game}/a.bin?n={PieceTotal} "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(seen(c.lines));
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(c.lines[0].rfind(c.starts, 0), 0u) << c.lines[0];
    }
    EXPECT_GT(source.answers.load(), 0);
    SkinDownload_Stop(object);
    tracker.Stop();
    named.Stop();
}

} // namespace
