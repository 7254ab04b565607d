// The HTTP client against real servers on 127.0.0.1 (nginx and tinyproxy started by
// the tests, ended by pid) and, for what real servers never send, a scripted server:
// every result code a server can cause, ranges, fallback, HEAD, keep-alive,
// redirects, chunked bodies, basic auth, proxies, and stepped calls that never wait.
#include "net/webget.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/kernel.h"
#include "platform/net.h"
#include "runtime/thread.h"
#include "support/http_peers.h"

namespace {

std::string Pattern(size_t size)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return text;
}

struct Fetch {
    int32_t result = 0, success = 0;
    std::string body;
};

struct ServerFixture : ::testing::Test {
    WebGetStruct *web = nullptr;
    void SetUp() override
    {
        ASSERT_EQ(Socket_Startup(), 1);
        ASSERT_EQ(WebGet_Create(&web), 1);
        WebGet_SetQuickRetry(web);
    }
    void TearDown() override { WebGet_Destroy(&web); }
    Fetch Get(const std::string &url)
    {
        Fetch f;
        EXPECT_EQ(WebGet_StartRequest(web, url.c_str()), 1);
        int32_t success = 0;
        if (web->blocking) {
            EXPECT_EQ(WebGet_Process(web, &success), 0);
        } else {
            for (int i = 0; i < 1000000 && WebGet_Process(web, &success); ++i) {
            }
        }
        f.success = success;
        WebGet_GetResult(web, &f.result);
        const char *data = nullptr;
        int64_t length = 0;
        WebGet_GetData(web, &data, &length);
        f.body.assign(data, static_cast<size_t>(length));
        return f;
    }
};

// ---- nginx --------------------------------------------------------------------------

struct NginxFixture : ServerFixture {
    static NginxPeer *nginx;
    static std::string content;
    static void SetUpTestSuite()
    {
        nginx = new NginxPeer;
        content = Pattern(300000);
        nginx->dir.Write("www/file.bin", content);
        nginx->dir.Write("www/noranges/file.bin", content);
        nginx->dir.Write("www/auth/secret.txt", "secret text");
        nginx->dir.Write("www/text/page.txt", Pattern(50000));
        nginx->dir.Write("htpasswd", "user:{PLAIN}pass\n");
        std::string extra = "    location /noranges/ { max_ranges 0; }\n"
                            "    location /auth/ { auth_basic \"q\"; auth_basic_user_file " +
                            nginx->dir.path +
                            "/htpasswd; }\n"
                            "    location /text/ { sub_filter 'zz' 'ZZ'; sub_filter_once off; sub_filter_types *; }\n"
                            "    location = /r301 { return 301 /file.bin; }\n"
                            "    location = /dir/r302 { return 302 ../file.bin; }\n"
                            "    location = /r307 { return 307 file.bin; }\n"
                            "    location = /loop { return 302 /loop; }\n"
                            "    location ~ ^/hop(x*)$ { return 302 /hop$1x; }\n"
                            "    location ~ ^/two(x?)$ { return 302 /two$1x; }\n";
        if (!nginx->Start(extra)) {
            delete nginx;
            nginx = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete nginx;
        nginx = nullptr;
    }
    void SetUp() override
    {
        ServerFixture::SetUp();
        ASSERT_NE(nginx, nullptr) << "nginx did not start";
    }
    std::string Url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(nginx->port) + path;
    }
};
NginxPeer *NginxFixture::nginx = nullptr;
std::string NginxFixture::content;

TEST_F(NginxFixture, WholeFileBlockingAndStepped)
{
    Fetch f = Get(Url("/file.bin"));
    EXPECT_EQ(f.result, 200);
    EXPECT_EQ(f.success, 1);
    EXPECT_EQ(f.body, content);
    uint8_t remote[4], local[4];
    WebGet_GetRemoteIP(web, remote);
    WebGet_GetLocalIP(web, local);
    EXPECT_EQ(remote[0], 127);
    EXPECT_EQ(local[0], 127);
    double seconds = -1, total = -1;
    EXPECT_EQ(WebGet_GetPhaseTime(web, WEBGET_PHASE_BODY, &seconds), 1);
    EXPECT_GE(seconds, 0.0);
    EXPECT_EQ(WebGet_GetPhaseTime(web, WEBGET_PHASE_DONE, &seconds), 0) << "the running phase has no duration";
    EXPECT_EQ(WebGet_GetPhaseTime(web, 13, &seconds), 0);
    WebGet_GetTotalTime(web, &total);
    EXPECT_GT(total, 0.0);
    int32_t phase = 0;
    WebGet_GetPhase(web, &phase);
    EXPECT_EQ(phase, WEBGET_PHASE_DONE);
    WebGet_SetBlocking(web, 0);
    f = Get(Url("/file.bin"));
    EXPECT_EQ(f.success, 1);
    EXPECT_EQ(f.body, content);
    char name[WEBGET_NAME_SIZE];
    WebGet_GetContentFileName(web, name, sizeof name);
    EXPECT_STREQ(name, "file.bin");
}

TEST_F(NginxFixture, RangesAndTheirRefusal)
{
    WebGet_SetRange(web, 1000, 1999);
    Fetch f = Get(Url("/file.bin"));
    EXPECT_EQ(f.result, 206);
    EXPECT_EQ(f.success, 1);
    EXPECT_EQ(f.body, content.substr(1000, 1000));
    EXPECT_EQ(WebGet_IsRangeSupported(web), 1);
    EXPECT_EQ(WebGet_IsRangeMismatch(web), 0);
    // The range is forgotten when a request ends.
    EXPECT_EQ(Get(Url("/file.bin")).body.size(), content.size());
    WebGet_SetRange(web, 400000, 400010);
    f = Get(Url("/file.bin"));
    EXPECT_EQ(f.result, 416);
    EXPECT_EQ(f.success, 0);
    // A server that ignores ranges: the whole content, from 0, flagged as a mismatch.
    WebGet_SetRange(web, 1000, 1999);
    f = Get(Url("/noranges/file.bin"));
    EXPECT_EQ(f.result, 200);
    EXPECT_EQ(f.success, 1);
    EXPECT_EQ(WebGet_IsRangeMismatch(web), 1);
    EXPECT_EQ(f.body, content);
    EXPECT_NE(nginx->AccessLog().find("206 1000 \"bytes=1000-1999\""), std::string::npos);
}

TEST_F(NginxFixture, ResetForgetsTheRange)
{
    // A ranged request aborted before its answer, then one meant to go without a
    // range (as a reliable source does after a cut-off answer).
    WebGet_SetRange(web, 1234, 2345);
    WebGet_SetBlocking(web, 0);
    ASSERT_EQ(WebGet_StartRequest(web, Url("/file.bin").c_str()), 1);
    int32_t success = 0;
    WebGet_Process(web, &success);
    WebGet_Reset(web);
    WebGet_SetBlocking(web, 1);
    Fetch f = Get(Url("/noranges/file.bin"));
    EXPECT_EQ(f.result, 200);
    EXPECT_EQ(f.body, content);
    EXPECT_EQ(WebGet_IsRangeMismatch(web), 0);
    EXPECT_EQ(nginx->AccessLog().find("200 300000 \"bytes=1234-2345\""), std::string::npos) << nginx->AccessLog();
}

TEST_F(NginxFixture, HeadAndNotFound)
{
    WebGet_SetMethod(web, WEBGET_METHOD_HEAD);
    Fetch f = Get(Url("/file.bin"));
    EXPECT_EQ(f.result, 200);
    EXPECT_EQ(f.success, 1);
    EXPECT_EQ(f.body, "");
    int64_t length = 0;
    EXPECT_EQ(WebGet_GetContentLength(web, &length), 1);
    EXPECT_EQ(length, static_cast<int64_t>(content.size()));
    EXPECT_EQ(web->headerCount, 0) << "HEAD adds no Referer";
    WebGet_SetMethod(web, WEBGET_METHOD_GET);
    f = Get(Url("/missing.bin"));
    EXPECT_EQ(f.result, 404);
    EXPECT_EQ(f.success, 0);
    EXPECT_EQ(web->attemptCounter, 1);
}

TEST_F(NginxFixture, KeepAliveReusesTheConnection)
{
    WebGet_SetKeepAlive(web, 1);
    WebGet_SetBlocking(web, 0);
    for (int i = 0; i < 3; ++i) {
        WebGet_SetRange(web, i * 100, i * 100 + 99);
        Fetch f = Get(Url("/file.bin"));
        ASSERT_EQ(f.success, 1);
        EXPECT_EQ(f.body, content.substr(static_cast<size_t>(i) * 100, 100));
        EXPECT_EQ(web->reusedConnection, i > 0 ? 1 : 0);
    }
    // nginx logs the connection serial and its request count: one connection, three requests.
    std::string log = nginx->AccessLogWith("\"bytes=200-299\" ");
    ASSERT_NE(log.find("\"bytes=200-299\" "), std::string::npos) << log;
    size_t line = log.find("\"bytes=200-299\" ");
    std::string tail = log.substr(line, log.find('\n', line) - line);
    EXPECT_EQ(tail.substr(tail.rfind(' ') + 1), "3") << log;
}

TEST_F(NginxFixture, RedirectsLoopsAndTheHopLimit)
{
    for (const char *path : {"/r301", "/dir/r302", "/r307"}) {
        Fetch f = Get(Url(path));
        EXPECT_EQ(f.result, 200) << path;
        EXPECT_EQ(f.success, 1) << path;
        EXPECT_EQ(f.body, content) << path;
        EXPECT_EQ(web->redirectCounter, 1) << path;
    }
    Fetch f = Get(Url("/loop"));
    EXPECT_EQ(f.result, 302);
    EXPECT_EQ(f.success, 0);
    EXPECT_EQ(web->redirectCounter, 1);
    // two -> twox -> twoxx (no location matches any more): two redirects, then 404.
    f = Get(Url("/two"));
    EXPECT_EQ(f.result, 404);
    EXPECT_EQ(web->redirectCounter, 2);
    // hop -> hopx -> hopxx -> ... never ends: the fifth redirect stops with the 3xx status.
    f = Get(Url("/hop"));
    EXPECT_EQ(f.result, 302);
    EXPECT_EQ(f.success, 0);
    EXPECT_EQ(web->redirectCounter, 5);
    EXPECT_NE(nginx->AccessLog().find("302"), std::string::npos);
    static int refused;
    refused = 0;
    WebGet_SetRedirectCallback(
        web, [](WebGetStruct *, void *, const char *) -> int { return ++refused, 0; }, nullptr);
    f = Get(Url("/r301"));
    EXPECT_EQ(f.result, WEBGET_RESULT_ABORT);
    EXPECT_EQ(refused, 1);
}

TEST_F(NginxFixture, FifthRedirectStops)
{
    ScriptedServer chain;
    ASSERT_TRUE(chain.Start([](int &fd, const std::string &request) {
        size_t at = request.find("/n");
        int n = at == std::string::npos ? 0 : std::atoi(request.c_str() + at + 2);
        HttpSendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /n" + std::to_string(n + 1) +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }));
    Fetch f = Get("http://127.0.0.1:" + std::to_string(chain.port) + "/n0");
    EXPECT_EQ(f.result, 302);
    EXPECT_EQ(f.success, 0);
    EXPECT_EQ(web->redirectCounter, 5);
    EXPECT_EQ(chain.connections.load(), 5);
}

TEST_F(NginxFixture, ChunkedAnswerToHttp11)
{
    WebGet_SetKeepAlive(web, 1);
    Fetch f = Get(Url("/text/page.txt"));
    EXPECT_EQ(f.success, 1);
    EXPECT_EQ(web->chunked, 1);
    EXPECT_GE(web->chunkCount, 2);
    std::string expected = Pattern(50000);
    for (size_t at = expected.find("zz"); at != std::string::npos; at = expected.find("zz", at + 2))
        expected.replace(at, 2, "ZZ");
    EXPECT_EQ(f.body, expected);
    // The same over HTTP/1.0: delimited by the close instead.
    WebGet_SetHTTPVersion(web, 1.0);
    f = Get(Url("/text/page.txt"));
    EXPECT_EQ(web->chunked, 0);
    EXPECT_EQ(f.body, expected);
}

TEST_F(NginxFixture, BasicAuth)
{
    Fetch f = Get(Url("/auth/secret.txt"));
    EXPECT_EQ(f.result, 401);
    WebGet_SetCredentials(web, "user", "wrong");
    EXPECT_EQ(Get(Url("/auth/secret.txt")).result, 401);
    WebGet_SetCredentials(web, "user", "pass");
    f = Get(Url("/auth/secret.txt"));
    EXPECT_EQ(f.result, 200);
    EXPECT_EQ(f.body, "secret text");
}

TEST_F(NginxFixture, DataCallbackSeesEveryByte)
{
    struct Counter {
        uint64_t bytes = 0, calls = 0;
    } counter;
    WebGet_SetDataCallback(
        web,
        [](WebGetStruct *, void *context, const uint8_t *, int32_t length, int32_t *accepted) -> int {
            auto *c = static_cast<Counter *>(context);
            c->bytes += static_cast<uint64_t>(length);
            ++c->calls;
            *accepted = 1;
            return 1;
        },
        &counter);
    Fetch f = Get(Url("/file.bin"));
    EXPECT_EQ(f.success, 1);
    EXPECT_EQ(counter.bytes, content.size());
    EXPECT_EQ(f.body, "") << "a data callback replaces the memory sink";
}

// ---- tinyproxy ----------------------------------------------------------------------

TEST_F(NginxFixture, ThroughTinyproxy)
{
    TinyproxyPeer proxy;
    ASSERT_TRUE(proxy.Start());
    WebGet_SetProxy(web, ("127.0.0.1:" + std::to_string(proxy.port)).c_str());
    WebGet_SetRange(web, 10, 29);
    Fetch f = Get(Url("/file.bin"));
    EXPECT_EQ(f.result, 206);
    EXPECT_EQ(f.body, content.substr(10, 20));
    EXPECT_NE(proxy.Log().find("GET " + Url("/file.bin")), std::string::npos) << proxy.Log();
}

TEST_F(NginxFixture, ProxyAuthorization)
{
    TinyproxyPeer proxy;
    ASSERT_TRUE(proxy.Start("pu", "pp"));
    std::string port = std::to_string(proxy.port);
    WebGet_SetProxy(web, ("http://127.0.0.1:" + port).c_str());
    Fetch f = Get(Url("/file.bin"));
    EXPECT_EQ(f.result, 407);
    EXPECT_EQ(f.success, 0);
    WebGet_SetProxy(web, ("http://pu:pp@127.0.0.1:" + port + "/").c_str());
    f = Get(Url("/file.bin"));
    EXPECT_EQ(f.result, 200);
    EXPECT_EQ(f.body, content);
}

// ---- Every result code ------------------------------------------------------------

int ResolveOnlyPeerNames(const char *host, uint32_t *addresses, int32_t capacity, int32_t *count)
{
    *count = 0;
    if (std::strcmp(host, "peer.test") != 0 || capacity < 1) {
        PlatformNet_SetLastError(PLATFORM_NET_HOST_NOT_FOUND);
        return 0;
    }
    addresses[0] = htonl(INADDR_LOOPBACK);
    *count = 1;
    return 1;
}

// Runs a stepped request, advancing the virtual clock by a second after every step,
// and checks that no step waited: the clock only moves when the test moves it (a
// sleep would advance it too), and a connected socket is never in blocking mode.
Fetch SteppedOnTheClock(WebGetStruct *web, const std::string &url, int *waits)
{
    Fetch f;
    WebGet_SetBlocking(web, 0);
    EXPECT_EQ(WebGet_StartRequest(web, url.c_str()), 1);
    int32_t success = 0;
    for (int i = 0; i < 2000; ++i) {
        double before = Time_GetPrecise();
        int running = WebGet_Process(web, &success);
        if (Time_GetPrecise() != before || (Socket_IsOpen(web->socket) && web->socket->blocking))
            ++*waits;
        if (!running)
            break;
        PlatformTest_ClockAdvance(1000000000);
        poll(nullptr, 0, 1);
    }
    f.success = success;
    WebGet_GetResult(web, &f.result);
    return f;
}

TEST_F(ServerFixture, EveryResultCode)
{
    ScriptedServer server;
    ASSERT_TRUE(server.Start([](int &fd, const std::string &request) {
        auto send = [&](const std::string &text) { HttpSendAll(fd, text); };
        if (request.find("/reset") != std::string::npos) {
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else if (request.find("/range") != std::string::npos) {
            send("HTTP/1.1 206 Partial\r\nContent-Range: bytes 50-149/1000\r\nContent-Length: 100\r\n\r\n" +
                 std::string(100, 'r'));
        } else if (request.find("/chunks") != std::string::npos) {
            send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\nabc\r\n");
        } else if (request.find("/garbage") != std::string::npos) {
            send("NOT HTTP AT ALL\r\n\r\nbody");
        } else if (request.find("/stall") != std::string::npos) {
            send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
            for (int i = 0; i < 300 && fd >= 0; ++i) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 10) > 0)
                    break; // the client closed
            }
        } else if (request.find("/short") != std::string::npos) {
            send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..");
        } else {
            send("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        }
    }));
    std::string base = "http://127.0.0.1:" + std::to_string(server.port);
    uint32_t deadPort = static_cast<uint32_t>(HttpFreePort());
    PlatformResolver previous = PlatformNet_SetResolver(ResolveOnlyPeerNames);
    PlatformTest_ClockInstall(-1);
    struct Row {
        int32_t code;
        std::string url;
        int attempts;
        bool refuseData = false, memoryCap = false;
    } rows[] = {
        {950, "http://127.0.0.1:" + std::to_string(deadPort) + "/x", 2},
        {951, "http://nowhere.test/x", 3},
        {952, "https://127.0.0.1:" + std::to_string(server.port) + "/x", 1},
        {953, base + "/reset", 1},
        {954, base + "/range", 1},
        {955, base + "/chunks", 1},
        {956, base + "/plain", 1, true},
        {958, base + "/garbage", 1},
        {959, base + "/plain", 1, false, true},
        {961, base + "/stall", 1},
        {962, base + "/short", 1},
        {200, "http://peer.test:" + std::to_string(server.port) + "/plain", 1},
    };
    for (const Row &row : rows) {
        WebGet_Destroy(&web);
        ASSERT_EQ(WebGet_Create(&web), 1);
        web->attemptLimit = row.attempts;
        if (row.code == 954)
            WebGet_SetRange(web, 100, 199);
        if (row.refuseData)
            WebGet_SetDataCallback(
                web, [](WebGetStruct *, void *, const uint8_t *, int32_t, int32_t *) -> int { return 0; }, nullptr);
        if (row.memoryCap)
            WebGet_SetMemoryLimit(web, 3);
        int waits = 0;
        Fetch f = SteppedOnTheClock(web, row.url, &waits);
        EXPECT_EQ(f.result, row.code) << row.url;
        EXPECT_EQ(f.success, row.code == 200 ? 1 : 0) << row.url;
        EXPECT_EQ(waits, 0) << row.url;
        EXPECT_EQ(web->attemptCounter, row.attempts) << row.url;
    }
    PlatformTest_ClockRemove();
    PlatformNet_SetResolver(previous);
}

TEST_F(ServerFixture, StaleKeptConnectionRetriesAtOnce)
{
    // Answers keep-alive, then drops the connection anyway.
    ScriptedServer server;
    ASSERT_TRUE(server.Start([](int &fd, const std::string &) {
        HttpSendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }));
    WebGet_SetKeepAlive(web, 1);
    WebGet_SetBlocking(web, 0);
    std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/k";
    PlatformTest_ClockInstall(-1);
    for (int request = 0; request < 2; ++request) {
        ASSERT_EQ(WebGet_StartRequest(web, url.c_str()), 1);
        int32_t success = 0;
        // The clock stands still: a retry that waited for the retry delay never ends.
        for (int i = 0; i < 200000 && WebGet_Process(web, &success); ++i)
            poll(nullptr, 0, 0);
        EXPECT_EQ(success, 1) << request;
        EXPECT_EQ(web->attemptCounter, 1) << request;
        if (request == 0) {
            // Let the server's close arrive before the connection is used again.
            for (int i = 0; i < 100 && server.connections.load() == 1; ++i)
                poll(nullptr, 0, 5);
            poll(nullptr, 0, 20);
        }
    }
    PlatformTest_ClockRemove();
    EXPECT_EQ(server.connections.load(), 2);
}

TEST_F(ServerFixture, IdleKeptConnectionClosesAfterTheTimeout)
{
    ScriptedServer server;
    ASSERT_TRUE(server.Start([](int &fd, const std::string &) {
        HttpSendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 3000); // until the client closes
    }));
    WebGet_SetKeepAlive(web, 1);
    PlatformTest_ClockInstall(-1);
    Fetch f = Get("http://127.0.0.1:" + std::to_string(server.port) + "/k");
    EXPECT_EQ(f.success, 1);
    EXPECT_EQ(Socket_IsOpen(web->socket), 1);
    int32_t success = 0;
    EXPECT_EQ(WebGet_Process(web, &success), 0);
    EXPECT_EQ(Socket_IsOpen(web->socket), 1);
    PlatformTest_ClockAdvance(16ll * 1000000000);
    EXPECT_EQ(WebGet_Process(web, &success), 0);
    EXPECT_EQ(Socket_IsOpen(web->socket), 0);
    PlatformTest_ClockRemove();
}

TEST_F(ServerFixture, PostBodiesSmallAndLarge)
{
    // Answers with the body it received, after reading as much as Content-Length says.
    ScriptedServer server;
    ASSERT_TRUE(server.Start([](int &fd, const std::string &request) {
        size_t end = request.find("\r\n\r\n");
        size_t mark = request.find("Content-Length: ");
        if (end == std::string::npos || mark == std::string::npos)
            return;
        size_t length = std::strtoul(request.c_str() + mark + 16, nullptr, 10);
        std::string body = request.substr(end + 4);
        char buffer[65536];
        while (body.size() < length) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                break;
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            body.append(buffer, static_cast<size_t>(n));
        }
        HttpSendAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }));
    std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/post";
    for (size_t size : {static_cast<size_t>(100), static_cast<size_t>(300000)}) {
        std::string data = Pattern(size);
        WebGet_SetMethod(web, WEBGET_METHOD_POST);
        WebGet_SetPostData(web, data.data(), static_cast<uint32_t>(data.size()));
        Fetch f = Get(url);
        EXPECT_EQ(f.success, 1) << size;
        EXPECT_EQ(f.body, data) << size;
        EXPECT_EQ(web->postData, nullptr) << "the POST data is forgotten when the request ends";
    }
    // Without POST data, the query is the body.
    Fetch f = Get(url + "?a=1&b=2");
    EXPECT_EQ(f.body, "a=1&b=2");
}

TEST_F(ServerFixture, SlowDripIsReadWithoutWaiting)
{
    ScriptedServer server;
    ASSERT_TRUE(server.Start([](int &fd, const std::string &) {
        std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'd');
        for (char c : answer) {
            HttpSendAll(fd, std::string(1, c));
            poll(nullptr, 0, 2);
        }
    }));
    WebGet_SetBlocking(web, 0);
    std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/drip";
    ASSERT_EQ(WebGet_StartRequest(web, url.c_str()), 1);
    int32_t success = 0;
    int steps = 0;
    PlatformTest_ClockInstall(-1);
    int waits = 0;
    for (; steps < 200000; ++steps) {
        double before = Time_GetPrecise();
        int running = WebGet_Process(web, &success);
        waits += Time_GetPrecise() != before;
        if (!running)
            break;
        poll(nullptr, 0, 0);
    }
    PlatformTest_ClockRemove();
    EXPECT_EQ(success, 1);
    EXPECT_EQ(waits, 0);
    EXPECT_GT(steps, 40) << "the answer came in many steps";
    EXPECT_EQ(std::string(web->body, web->bodyHeld), std::string(40, 'd'));
}

} // namespace
