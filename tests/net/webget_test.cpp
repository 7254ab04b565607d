// HTTP client without a real server: result texts, golden request bytes, header
// injection refusals, URL normalisation and redirect targets, response parsing fed
// whole and split at every byte (status, lengths, the chunked table, file names,
// cookies), the query join, URL variables and the filter, the memory sink's cap and
// the system proxy selection.
#include "net/webget.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "support/http_peers.h"
#include "support/log_capture.h"

namespace {

struct WebGetFixture : ::testing::Test {
    WebGetStruct *web = nullptr;
    void SetUp() override
    {
        ASSERT_EQ(Socket_Startup(), 1);
        ASSERT_EQ(WebGet_Create(&web), 1);
    }
    void TearDown() override { WebGet_Destroy(&web); }
    std::string Request(const char *url, int32_t method)
    {
        EXPECT_EQ(WebGet_StartRequest(web, url), 1);
        // As an attempt does: the request URL's path is normalised first.
        std::strcpy(web->requestURL, web->url);
        WebGet_NormalizePath(web->requestURL, sizeof web->requestURL);
        EXPECT_EQ(WebGet_BuildRequest(web, web->requestURL, method), 1);
        return std::string(web->header, web->headerLength);
    }
};

const char kAgent[] = "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\n";

std::string Lines(std::initializer_list<const char *> lines)
{
    std::string text;
    for (const char *line : lines)
        text += line;
    return text;
}

TEST(WebGetCodes, TextsOfEveryResult)
{
    struct Row {
        int32_t code;
        const char *text;
    } rows[] = {{200, "OK"},
                {206, "Partial content"},
                {307, "Internal server error 307"},
                {404, "Object not found"},
                {950, "Unable to connect"},
                {951, "No DNS entry found for host"},
                {952, "Unable to establish transport"},
                {953, "Socket error"},
                {954, "Byte range failure"},
                {955, "Chunked error"},
                {956, "User abort"},
                {957, "Blocked redirection"},
                {958, "Reset"},
                {959, "Exceeded size limit"},
                {960, "Error decompressing content"},
                {961, "Timeout on I/O"},
                {962, "Partial content"},
                {12, "Internal server error 12"}};
    for (const Row &row : rows) {
        char text[WEBGET_TEXT_SIZE];
        WebGet_GetCodeText(row.code, text);
        EXPECT_STREQ(text, row.text) << row.code;
    }
    EXPECT_STREQ(WebGet_GetPhaseName(8), "Body");
    EXPECT_STREQ(WebGet_GetPhaseName(14), "Unknown");
}

TEST_F(WebGetFixture, GoldenGet)
{
    EXPECT_EQ(Request("HTTP://H/a/./b/../c;x=1?q=./..", WEBGET_METHOD_GET),
              Lines({"GET /a/c?q=./.. HTTP/1.0\r\n", "Accept: */*\r\n", "Accept-Language: en-us\r\n", kAgent,
                     "Host: h\r\n", "Connection: close\r\n", "Pragma: no-cache\r\n", "\r\n"}));
}

TEST_F(WebGetFixture, GoldenRangesKeepAliveAndHead)
{
    WebGet_SetKeepAlive(web, 1);
    WebGet_SetRange(web, 100, 199);
    EXPECT_EQ(Request("http://h:8080/f", WEBGET_METHOD_GET),
              Lines({"GET /f HTTP/1.1\r\n", "Accept: */*\r\n", "Accept-Language: en-us\r\n",
                     "Range: bytes=100-199\r\n", kAgent, "Host: h:8080\r\n", "Connection: Keep-Alive\r\n",
                     "Pragma: no-cache\r\n", "\r\n"}));
    WebGet_SetRange(web, 5, 0);
    EXPECT_NE(Request("http://h/f", WEBGET_METHOD_GET).find("Range: bytes=5-\r\n"), std::string::npos);
    WebGet_SetRange(web, 0, 0);
    WebGet_AddHeader(web, "Accept-Encoding", "gzip");
    std::string head = Request("http://h/f", WEBGET_METHOD_HEAD);
    EXPECT_EQ(head.rfind("HEAD /f HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(head.find("Accept-Encoding"), std::string::npos);
    EXPECT_NE(Request("http://h/f", WEBGET_METHOD_GET).find("Accept-Encoding: gzip\r\n"), std::string::npos);
}

TEST_F(WebGetFixture, GoldenPostForms)
{
    EXPECT_EQ(Request("http://h/p?a=1&b=2", WEBGET_METHOD_POST),
              Lines({"POST /p HTTP/1.0\r\n", "Accept: */*\r\n", "Accept-Language: en-us\r\n",
                     "Content-Type: application/x-www-form-urlencoded\r\n", kAgent, "Host: h\r\n",
                     "Content-Length: 7\r\n", "Connection: close\r\n", "Pragma: no-cache\r\n", "\r\n", "a=1&b=2"}));
    static const char body[] = "<soap/>";
    WebGet_SetPostData(web, body, 7);
    WebGet_AddHeader(web, "SOAPAction", "\"urn:x#Y\"");
    EXPECT_EQ(Request("http://h/ctl?k=v", WEBGET_METHOD_POST),
              Lines({"POST /ctl?k=v HTTP/1.0\r\n", "Accept: */*\r\n", "Accept-Language: en-us\r\n",
                     "Content-Type: application/x-www-form-urlencoded\r\n", kAgent, "Host: h\r\n",
                     "Content-Length: 7\r\n", "Connection: close\r\n", "Pragma: no-cache\r\n",
                     "SOAPAction: \"urn:x#Y\"\r\n", "\r\n"}));
}

TEST_F(WebGetFixture, GoldenProxyCredentialsOverridesAndCookies)
{
    WebGet_SetProxy(web, "http://pu:pp@127.0.0.1:3128");
    WebGet_SetProxyCredentials(web);
    WebGet_SetCredentials(web, "user", "pass");
    WebGet_AddHeader(web, "User-Agent", "Quenbry");
    WebGet_AddHeader(web, "Pragma", "");
    WebGet_AddHeader(web, "X-Extra", "1");
    WebGet_SetCookie(web, "sid", "7", "", "h", 0);
    WebGet_SetCookie(web, "other", "8", "", "elsewhere", 0);
    WebGet_SetCookie(web, "safe", "9", "", "", 1);
    EXPECT_EQ(Request("http://me:pw@h/x", WEBGET_METHOD_GET),
              Lines({"GET http://h/x HTTP/1.0\r\n", "Accept: */*\r\n", "Accept-Language: en-us\r\n",
                     "User-Agent: Quenbry\r\n", "Host: h\r\n", "Connection: close\r\n", "Cookie: sid=7\r\n",
                     "Authorization: Basic dXNlcjpwYXNz\r\n", "Proxy-Authorization: Basic cHU6cHA=\r\n",
                     "X-Extra: 1\r\n", "\r\n"}));
}

TEST_F(WebGetFixture, CredentialsStayWithTheirHost)
{
    WebGet_SetCredentials(web, "user", "pass");
    EXPECT_NE(Request("http://h:81/x", WEBGET_METHOD_GET).find("Authorization: Basic"), std::string::npos);
    // A redirect to another host changes the host of the attempt, not the credential's.
    WebGet_SetCurrentURL(web, "http://other:81/x");
    ASSERT_EQ(WebGet_BuildRequest(web, web->url, WEBGET_METHOD_GET), 1);
    EXPECT_EQ(std::string(web->header, web->headerLength).find("Authorization"), std::string::npos);
}

TEST_F(WebGetFixture, RefusesHeaderInjection)
{
    EXPECT_EQ(WebGet_AddHeader(web, "X-A", "1\r\nX-Evil: 2"), 0);
    EXPECT_EQ(WebGet_AddHeader(web, "X-A\nB", "1"), 0);
    EXPECT_EQ(WebGet_SetCookie(web, "a", "b\r\nX: y", "", "h", 0), 0);
    EXPECT_EQ(web->headerCount, 0);
    EXPECT_EQ(web->cookieCount, 0);
    // Control bytes and spaces in the target are escaped, never sent raw.
    std::string request = Request("http://h/a b\r\nX-Evil: 1\r\n", WEBGET_METHOD_GET);
    EXPECT_EQ(request.rfind("GET /a%20b%0D%0AX-Evil:%201%0D%0A HTTP/1.0\r\n", 0), 0u) << request;
    // A variable in the URL cannot smuggle a line either.
    EXPECT_EQ(WebGet_StartRequest(web, "http://h/x?{Header:X-B,1%0D%0AX-C: 2}"), 1);
    EXPECT_EQ(std::string(web->url).find('\r'), std::string::npos);
}

TEST_F(WebGetFixture, URLFieldsAndFileName)
{
    ASSERT_EQ(WebGet_StartRequest(web, "h/file name.torrent"), 1);
    EXPECT_STREQ(web->url, "http://h/file%20name.torrent");
    EXPECT_STREQ(web->host, "h");
    EXPECT_STREQ(web->contentFileName, "file name.torrent");
    EXPECT_STREQ(web->baseURL, "http://h/");
    ASSERT_EQ(WebGet_StartRequest(web, "http://User:Pw@Ex.H:81/d/e.bin?x=/y"), 1);
    EXPECT_STREQ(web->host, "ex.h:81");
    EXPECT_STREQ(web->contentFileName, "e.bin");
    ASSERT_EQ(WebGet_StartRequest(web, "http://h"), 1);
    EXPECT_STREQ(web->baseURL, "http://h/");
    EXPECT_STREQ(web->contentFileName, "");
    char masked[WEBGET_URL_SIZE];
    WebGet_MaskURL("http://me:secret@h/x", masked, sizeof masked);
    EXPECT_STREQ(masked, "http://***@h/x");
}

TEST_F(WebGetFixture, RedirectTargets)
{
    ASSERT_EQ(WebGet_StartRequest(web, "http://h/dir/page1?x"), 1);
    struct Row {
        const char *location, *expected;
    } rows[] = {{"page2", "http://h/dir/page2"},
                {"/top", "http://h/top"},
                {"mailto:a", "mailto:a"},
                {"http://o/a/../b", "http://o/b"},
                {"../up here", "http://h/up+here"},
                {"sub\r\nX: 1", "http://h/dir/sub"}};
    for (const Row &row : rows) {
        char out[WEBGET_URL_SIZE];
        WebGet_ResolveLocation(out, web, sizeof out, row.location);
        EXPECT_STREQ(out, row.expected) << row.location;
    }
}

TEST_F(WebGetFixture, QueryJoinVariablesAndFilter)
{
    struct Row {
        const char *url, *query, *expected;
    } rows[] = {{"http://h/x", "&a=1", "http://h/x?a=1"},
                {"http://h/x", "?a=1", "http://h/x?a=1"},
                {"http://h/x", "", "http://h/x"},
                {"http://h/x?b=2", "a=1", "http://h/x?b=2&a=1"},
                {"http://h/x?b=2", "&a=1", "http://h/x?b=2&a=1"},
                {"http://h/x?", "a=1", "http://h/x?a=1"}};
    for (const Row &row : rows) {
        ASSERT_EQ(WebGet_Start(web, row.url, row.query), 1);
        EXPECT_STREQ(web->url, row.expected) << row.url << " + " << row.query;
    }
    ASSERT_EQ(WebGet_StartRequest(web, "http://h/x?{Cookie:sid,7}a=1{Header:X-Key,5}"), 1);
    EXPECT_STREQ(web->url, "http://h/x?a=1");
    ASSERT_EQ(WebGet_BuildRequest(web, web->url, WEBGET_METHOD_GET), 1);
    std::string request(web->header, web->headerLength);
    EXPECT_NE(request.find("Cookie: sid=7\r\n"), std::string::npos);
    EXPECT_NE(request.find("X-Key: 5\r\n"), std::string::npos);

    // The environment is no source for URLs, whoever supplied them.
    setenv("QUENBRY_WEBGET_TEST", "env", 1);
    ASSERT_EQ(WebGet_StartRequest(web, "http://h/{QUENBRY_WEBGET_TEST}"), 1);
    EXPECT_STREQ(web->url, "http://h/{QUENBRY_WEBGET_TEST}");
    // A URL a server supplied never reaches our settings, headers or environment.
    ASSERT_EQ(WebGet_StartOutside(web, "http://h/{QUENBRY_WEBGET_TEST}{Header:X-Evil,1}", ""), 1);
    EXPECT_STREQ(web->url, "http://h/{QUENBRY_WEBGET_TEST}{Header:X-Evil,1}");
    unsetenv("QUENBRY_WEBGET_TEST");
    for (WebGetHeaderStruct *h = web->headers; h; h = h->next)
        EXPECT_STRNE(h->name, "X-Evil");

    static int calls, outside;
    calls = 0;
    outside = 0;
    WebGet_SetURLFilter(
        [](WebGetStruct *w, void *, char *url, int32_t size) -> int {
            ++calls;
            outside += WebGet_IsOutsideOrigin(w);
            if (std::strstr(url, "refuse"))
                return 0;
            std::strncat(url, "&f=1", static_cast<size_t>(size) - std::strlen(url) - 1);
            return 1;
        },
        nullptr);
    EXPECT_EQ(WebGet_StartRequest(web, "http://h/refuse"), 0);
    EXPECT_EQ(WebGet_StartRequest(web, "http://h/y?z=1"), 1);
    EXPECT_STREQ(web->url, "http://h/y?z=1&f=1");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(outside, 0) << "configured URLs";
    EXPECT_EQ(WebGet_StartOutside(web, "http://h/s", ""), 1);
    EXPECT_EQ(outside, 1) << "the filter knows a server's URL";
    WebGet_SetURLFilter(nullptr, nullptr);
}

TEST_F(WebGetFixture, KeepAliveFollowsTheVersion)
{
    WebGet_SetKeepAlive(web, 1);
    EXPECT_EQ(web->httpVersion, 1.1);
    WebGet_SetHTTPVersion(web, 1.0);
    EXPECT_EQ(web->keepAlive, 0);
}

TEST_F(WebGetFixture, CookieMatchingReplacementAndCaps)
{
    WebGet_SetCookie(web, "a", "1", "", "ex.h", 0);
    WebGet_SetCookie(web, "b", "2", "", ".ex.h", 0);
    WebGet_SetCookie(web, "a", "3", "", "EX.H", 0);
    WebGet_SetCookie(web, "a", "4", "", "other", 0);
    EXPECT_EQ(web->cookieCount, 3);
    struct Row {
        const char *host, *expected;
    } rows[] = {{"http://ex.h/", "a=3; b=2"},
                {"http://a.ex.h:8080/", "a=3; b=2"},
                {"http://aex.h/", ""},
                {"http://other/", "a=4"}};
    for (const Row &row : rows) {
        WebGet_SetCurrentURL(web, row.host);
        char header[1024];
        WebGet_BuildCookieHeader(web, header, sizeof header);
        EXPECT_STREQ(header, row.expected) << row.host;
        EXPECT_EQ(WebGet_HasCookies(web), row.expected[0] != '\0');
    }
    for (int i = 0; i < 60; ++i)
        WebGet_SetCookie(web, ("n" + std::to_string(i)).c_str(), "v", "", "cap.h", 0);
    int inDomain = 0;
    for (WebGetCookieStruct *c = web->cookies; c; c = c->next)
        inDomain += std::strcmp(c->domain, "cap.h") == 0;
    EXPECT_EQ(inDomain, WEBGET_COOKIES_PER_DOMAIN);
}

// Sets a response header directly and parses it, as the Header phase does.
int32_t Parse(WebGetStruct *web, const char *url, const std::string &header)
{
    WebGet_SetCurrentURL(web, url);
    return WebGet_ParseResponseHeader(web, header.c_str(), static_cast<int64_t>(header.size()));
}

TEST_F(WebGetFixture, SetCookieForms)
{
    struct Row {
        const char *header;
        const char *name, *value, *path, *domain;
        int32_t hostOnly;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\nSet-Cookie: id=42; Path=/x; Domain=.h\r\n\r\n", "id", "42", "/x", ".h", 0},
        {"HTTP/1.1 200 OK\r\nSet-Cookie:id=42\r\n\r\n", "id", "42", "", "h", 1},
        {"HTTP/1.1 200 OK\r\nset-cookie:   k=v=w ; secure\r\n\r\n", "k", "v=w ", "", "h", 1},
        {"HTTP/1.1 200 OK\r\nSet-Cookie: t=1; Domain=evil.example\r\n\r\n", "t", "1", "", "h", 1},
    };
    for (const Row &row : rows) {
        WebGet_Destroy(&web);
        ASSERT_EQ(WebGet_Create(&web), 1);
        ASSERT_EQ(Parse(web, "http://h/f", row.header), 1);
        ASSERT_EQ(web->cookieCount, 1) << row.header;
        EXPECT_STREQ(web->cookies->name, row.name);
        EXPECT_STREQ(web->cookies->value, row.value);
        EXPECT_STREQ(web->cookies->path, row.path);
        EXPECT_STREQ(web->cookies->domain, row.domain);
        EXPECT_EQ(web->cookies->hostOnly, row.hostOnly);
    }
    WebGet_Destroy(&web);
    ASSERT_EQ(WebGet_Create(&web), 1);
    // Only at a line start: a header that merely ends in the name is not a cookie.
    ASSERT_EQ(Parse(web, "http://h/f", "HTTP/1.1 200 OK\r\nX-Set-Cookie: a=1\r\n\r\n"), 1);
    EXPECT_EQ(web->cookieCount, 0);
}

TEST_F(WebGetFixture, ContentDispositionNames)
{
    struct Row {
        const char *value, *expected;
    } rows[] = {{"attachment; filename=\"my file.bin\"", "my file.bin"},
                {"attachment; filename=plain.bin; size=3", "plain.bin"},
                {"attachment; filename=\"../../etc/passwd\"", "passwd"},
                {"attachment; filename=\"..\\\\..\\\\win.ini\"", "win.ini"},
                {"attachment; filename=\"C:autoexec.bat\"", "Cautoexec.bat"},
                {"attachment; filename=\"..\"", "u.bin"},
                {"attachment; filename=\"a/.\"", "u.bin"},
                {"attachment; filename=\"\"", "u.bin"}};
    for (const Row &row : rows) {
        std::string header = std::string("HTTP/1.0 200 OK\r\nContent-Disposition: ") + row.value + "\r\n\r\n";
        ASSERT_EQ(Parse(web, "http://h/d/u.bin", header), 1);
        char name[WEBGET_NAME_SIZE];
        WebGet_GetContentFileName(web, name, sizeof name);
        EXPECT_STREQ(name, row.expected) << row.value;
    }
    ASSERT_EQ(Parse(web, "http://h/d/..%2F..%2Fx", "HTTP/1.0 200 OK\r\n\r\n"), 1);
    EXPECT_STREQ(web->contentFileName, "");
}

TEST_F(WebGetFixture, StatusLengthsAndRanges)
{
    ASSERT_EQ(Parse(web, "http://h/f", "HTTP/1.1 404 Not Found\r\nContent-Length: 12\r\n\r\n"), 1);
    EXPECT_EQ(web->result, 404);
    EXPECT_EQ(web->responseVersion, 1.1);
    int64_t length = 0;
    EXPECT_EQ(WebGet_GetContentLength(web, &length), 1);
    EXPECT_EQ(length, 12);
    for (const char *bad : {"-1", "99999999999999999999", "12x", ""}) {
        std::string header = std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + bad + "\r\n\r\n";
        EXPECT_EQ(Parse(web, "http://h/f", header), 0) << bad;
        EXPECT_EQ(web->result, WEBGET_RESULT_CHUNKED) << bad;
    }
    WebGet_SetRange(web, 100, 199);
    ASSERT_EQ(Parse(web, "http://h/f", "HTTP/1.1 206 P\r\nContent-Range: bytes 100-199/1000\r\n\r\n"), 1);
    EXPECT_EQ(web->rangeMismatch, 0);
    ASSERT_EQ(Parse(web, "http://h/f", "HTTP/1.1 206 P\r\nContent-Range: bytes 0-999/1000\r\n\r\n"), 1);
    EXPECT_EQ(web->rangeMismatch, 1);
    WebGet_SetRange(web, 100, 199);
    EXPECT_EQ(Parse(web, "http://h/f", "HTTP/1.1 206 P\r\nContent-Range: bytes 50-149/1000\r\n\r\n"), 0);
    EXPECT_EQ(web->result, WEBGET_RESULT_RANGE);
    WebGet_SetRange(web, 100, 199);
    ASSERT_EQ(Parse(web, "http://h/f", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"), 1);
    EXPECT_EQ(web->rangeMismatch, 1);
    ASSERT_EQ(Parse(web, "http://h/f", "HTTP/1.1 200 OK\r\nConnection: x\r\n\n"), 1);
    char value[WEBGET_TEXT_SIZE];
    EXPECT_EQ(WebGet_GetHeader(web, "connection", value), 1);
    EXPECT_STREQ(value, "x");
    char maxAge[WEBGET_TEXT_SIZE];
    EXPECT_EQ(WebGet_FindMaxAge("private; Max-Age=60; x", maxAge), 1);
    EXPECT_STREQ(maxAge, "60");
}

TEST(WebGetText, FormEncodeAndEscape)
{
    char out[64];
    WebGet_FormEncode("a b&c@*-_.~", 11, out, sizeof out);
    EXPECT_STREQ(out, "a+b%26c@*-_.%7E");
    WebGet_FormEncode("ab&", 3, out, 5);
    EXPECT_STREQ(out, "ab");
    WebGet_PercentEncode("a b+c@*-_.~", 11, out, sizeof out);
    EXPECT_STREQ(out, "a%20b%2Bc@*-_.%7E");
    WebGet_PercentEncode("a b", 3, out, 4);
    EXPECT_STREQ(out, "a");
    WebGet_EscapePath(out, sizeof out, "a\\b c?d\\e");
    EXPECT_STREQ(out, "a/b%20c?d\\e");
}

// ---- The phase machine over a scripted transport ----------------------------------

// Hands out the response in the given pieces, then reports the close (or nothing,
// when the connection is to stay open). Connects a real socket to a listener that
// never accepts, so that the connect phase sees a writable socket.
struct Script {
    std::vector<std::string> pieces;
    size_t next = 0, at = 0;
    bool closeAtEnd = true;
    int reads = 0;
    int noDelayAtConnect = -1;
};

int ScriptRead(WebGetStruct *, void *context, void *buffer, int32_t size, int32_t *count)
{
    auto *s = static_cast<Script *>(context);
    *count = 0;
    ++s->reads;
    if (s->next >= s->pieces.size())
        return s->closeAtEnd ? 0 : 1;
    const std::string &piece = s->pieces[s->next];
    size_t n = std::min(piece.size() - s->at, static_cast<size_t>(size));
    std::memcpy(buffer, piece.data() + s->at, n);
    s->at += n;
    if (s->at >= piece.size()) {
        ++s->next;
        s->at = 0;
    }
    *count = static_cast<int32_t>(n);
    return 1;
}

int ScriptSend(WebGetStruct *, void *, const void *, int32_t length, int32_t *count)
{
    *count = length;
    return 1;
}

int ScriptConnect(WebGetStruct *web, void *, const uint8_t *address, uint32_t port)
{
    return Socket_Connect(web->socket, address, port);
}

int ScriptReady(WebGetStruct *, void *)
{
    return 1;
}

struct Outcome {
    int32_t result = 0, success = 0;
    std::string body;
    int attempts = 0;
};

struct ScriptFixture : WebGetFixture {
    SocketStruct *listener = nullptr;
    uint32_t port = 0;
    void SetUp() override
    {
        WebGetFixture::SetUp();
        const uint8_t loopback[4] = {127, 0, 0, 1};
        ASSERT_EQ(Socket_Create(&listener), 1);
        ASSERT_EQ(Socket_Open(listener, SOCKET_KIND_TCP), 1);
        ASSERT_EQ(Socket_Bind(listener, loopback, 0), 1);
        ASSERT_EQ(Socket_Listen(listener), 1);
        uint8_t a[4];
        Socket_GetLocalAddress(listener, a, &port);
    }
    void TearDown() override
    {
        Socket_Destroy(&listener);
        WebGetFixture::TearDown();
    }
    Outcome Run(Script &script, const char *path = "/f", int32_t single = 1)
    {
        WebGetTransport t{&script, ScriptConnect, ScriptReady, ScriptRead, ScriptSend};
        WebGet_SetTransport(web, &t);
        WebGet_SetBlocking(web, 0);
        if (single)
            WebGet_SetSingleAttempt(web);
        std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
        EXPECT_EQ(WebGet_StartRequest(web, url.c_str()), 1);
        Outcome o;
        int32_t success = 0;
        for (int steps = 0; steps < 100000 && WebGet_Process(web, &success); ++steps) {
        }
        o.success = success;
        WebGet_GetResult(web, &o.result);
        const char *data = nullptr;
        int64_t length = 0;
        WebGet_GetData(web, &data, &length);
        o.body.assign(data, static_cast<size_t>(length));
        o.attempts = web->attemptCounter;
        return o;
    }
};

struct ResponseRow {
    const char *name;
    std::string response;
    int32_t result;
    int32_t success;
    std::string body;
    std::string fileName = "f"; // the content file name afterwards
    std::string cookies = "";   // the Cookie line the next request would send
};

std::vector<ResponseRow> ResponseTable()
{
    std::string hello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    return {
        {"length", hello, 200, 1, "hello"},
        {"bare LF header", "HTTP/1.0 200 OK\nContent-Length: 2\n\nhi", 200, 1, "hi"},
        {"close delimited", "HTTP/1.0 200 OK\r\n\r\nuntil close", 200, 1, "until close"},
        {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", 962, 0, "hello"},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", 404, 0, "gone"},
        {"no status", "XYZ\r\n\r\nbody", 958, 0, "body"},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello", 955, 0, ""},
        {"closed in header", "HTTP/1.1 200 OK\r\nContent-Le", 958, 0, ""},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, 1,
         "hello"},
        {"chunked two", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n2;x\r\nde\r\n0\r\n\r\n",
         200, 1, "abcde"},
        {"chunked LF CR and bare LF",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\n\rabc\n2\r\nde\r\n0\r\n\r\n", 200, 1, "abcde"},
        {"chunked 12 bytes first", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0000000003\r\nabc\r\n0\r\n\r\n",
         200, 1, "abc"},
        {"chunked 14 bytes later",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0000000003\r\nabc\r\n0\r\n\r\n", 955, 0, "a"},
        {"chunked no hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 955, 0, ""},
        {"chunked data without line end",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", 955, 0, "abc"},
        {"chunked early close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 962, 0, "hello"},
        {"chunked huge", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\nab", 955, 0, ""},
        {"lower-case status, no reason", "http/1.1 200\r\nContent-Length: 0\r\n\r\n", 200, 1, ""},
        {"disposition traversal",
         "HTTP/1.0 200 OK\r\nContent-Disposition: attachment; filename=\"../../x/evil.bin\"\r\n\r\nz", 200, 1, "z",
         "evil.bin"},
        {"disposition dot dot", "HTTP/1.0 200 OK\r\nContent-Disposition: attachment; filename=..\r\n\r\nz", 200, 1,
         "z", "f"},
        {"set-cookie forms",
         "HTTP/1.0 200 OK\r\nSet-Cookie:a=1\r\nset-cookie:  b=2; Path=/; Domain=127.0.0.1\r\n"
         "X-Set-Cookie: c=3\r\nSet-Cookie: d=4; secure\r\nSet-Cookie: e=5; Domain=other.example\r\n\r\nz",
         200, 1, "z", "f", "a=1; b=2; e=5"},
    };
}

TEST_F(ScriptFixture, ResponsesWholeAndSplitAtEveryByte)
{
    for (const ResponseRow &row : ResponseTable()) {
        for (size_t split = 0; split <= row.response.size(); ++split) {
            Script script;
            if (split == 0)
                script.pieces = {row.response};
            else
                script.pieces = {row.response.substr(0, split), row.response.substr(split)};
            Outcome o = Run(script);
            ASSERT_EQ(o.result, row.result) << row.name << " split " << split;
            ASSERT_EQ(o.success, row.success) << row.name << " split " << split;
            ASSERT_EQ(o.body, row.body) << row.name << " split " << split;
            char name[WEBGET_NAME_SIZE], cookies[1024];
            WebGet_GetContentFileName(web, name, sizeof name);
            WebGet_BuildCookieHeader(web, cookies, sizeof cookies);
            ASSERT_EQ(name, row.fileName) << row.name << " split " << split;
            ASSERT_EQ(cookies, row.cookies) << row.name << " split " << split;
            WebGet_Destroy(&web);
            ASSERT_EQ(WebGet_Create(&web), 1);
        }
        Script bytes;
        for (char c : row.response)
            bytes.pieces.push_back(std::string(1, c));
        Outcome o = Run(bytes);
        EXPECT_EQ(o.result, row.result) << row.name << " byte by byte";
        EXPECT_EQ(o.body, row.body) << row.name << " byte by byte";
        WebGet_Destroy(&web);
        ASSERT_EQ(WebGet_Create(&web), 1);
    }
}

// A sink that lends 7 bytes of its own: plain bodies of known length are read into
// them, each run handed over at the lent address, the last byte always through the
// client's receive buffer.
struct LendingSink {
    uint8_t lent[7] = {};
    std::string out;
    int lentRuns = 0, ownRuns = 0;
    bool lastByteOwn = false;
    static int Data(WebGetStruct *, void *context, const uint8_t *data, int32_t length, int32_t *)
    {
        auto *sink = static_cast<LendingSink *>(context);
        bool inLent = data == sink->lent;
        (inLent ? sink->lentRuns : sink->ownRuns)++;
        sink->lastByteOwn = !inLent;
        sink->out.append(reinterpret_cast<const char *>(data), static_cast<size_t>(length));
        return 1;
    }
    static uint8_t *Lend(WebGetStruct *, void *context, int32_t *room)
    {
        *room = sizeof(lent);
        return static_cast<LendingSink *>(context)->lent;
    }
};

TEST_F(ScriptFixture, BodyReadIntoLentMemoryGivesTheSameAnswers)
{
    std::vector<ResponseRow> rows;
    for (const ResponseRow &row : ResponseTable())
        for (const char *name : {"length", "close delimited", "short body", "not found", "chunked"})
            if (std::string(row.name) == name)
                rows.push_back(row);
    rows.push_back({"surplus", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhello", 962, 0, "hel"});
    std::string long30 = "abcdefghijklmnopqrstuvwxyz0123";
    rows.push_back({"long", "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n" + long30, 200, 1, long30});
    rows.push_back({"long surplus", "HTTP/1.1 200 OK\r\nContent-Length: 29\r\n\r\n" + long30, 962, 0,
                    long30.substr(0, 29)});
    for (const ResponseRow &row : rows) {
        // Every split around and in the body in two runs, then byte by byte (split
        // past the end); splits in the header are the other test's.
        size_t bodyStart = row.response.find("\r\n\r\n") + 4;
        for (size_t split = bodyStart - 2; split <= row.response.size() + 1; ++split) {
            Script script;
            script.pieces = {row.response.substr(0, split), row.response.substr(std::min(split, row.response.size()))};
            if (split > row.response.size()) {
                script.pieces.clear();
                for (char c : row.response)
                    script.pieces.push_back(std::string(1, c));
            }
            // The client's own sink first, as the reference.
            Script copy = script;
            Outcome own = Run(copy);
            WebGet_Destroy(&web);
            ASSERT_EQ(WebGet_Create(&web), 1);
            LendingSink sink;
            WebGet_SetDataCallback(web, LendingSink::Data, &sink);
            WebGet_SetDataBufferCallback(web, LendingSink::Lend);
            Outcome o = Run(script);
            ASSERT_EQ(o.result, own.result) << row.name << " split " << split;
            ASSERT_EQ(o.success, own.success) << row.name << " split " << split;
            ASSERT_EQ(sink.out, own.body) << row.name << " split " << split;
            ASSERT_EQ(o.attempts, own.attempts) << row.name << " split " << split;
            // A body that arrives after its header is read into lent memory, all but
            // its last byte.
            if (row.body.size() > 20 && (split == bodyStart || split > row.response.size())) {
                ASSERT_GT(sink.lentRuns, 0) << row.name << " split " << split;
                ASSERT_TRUE(sink.lastByteOwn) << row.name << " split " << split;
            }
            if (row.response.find("chunked") != std::string::npos) {
                ASSERT_EQ(sink.lentRuns, 0) << row.name;
            }
            WebGet_Destroy(&web);
            ASSERT_EQ(WebGet_Create(&web), 1);
        }
    }
    // Setting the data callback again takes the lent memory away.
    LendingSink sink;
    WebGet_SetDataBufferCallback(web, LendingSink::Lend);
    WebGet_SetDataCallback(web, LendingSink::Data, &sink);
    Script script;
    script.pieces = {rows.back().response};
    Run(script);
    EXPECT_EQ(sink.lentRuns, 0);
    EXPECT_GT(sink.ownRuns, 0);
}

// The connection's TCP_NODELAY as the socket holds it when the connect starts.
int ConnectNotingNoDelay(WebGetStruct *web, void *context, const uint8_t *address, uint32_t port)
{
    PlatformSocket handle = PLATFORM_SOCKET_INVALID;
    Socket_GetHandle(web->socket, &handle);
    int value = -1;
    socklen_t size = sizeof value;
    getsockopt(static_cast<int>(handle), IPPROTO_TCP, TCP_NODELAY, &value, &size);
    static_cast<Script *>(context)->noDelayAtConnect = value;
    return Socket_Connect(web->socket, address, port);
}

TEST_F(ScriptFixture, NoDelayIsSetOnTheConnectionOnlyWhenAsked)
{
    for (int32_t on : {0, 1}) {
        Script script;
        script.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"};
        WebGet_SetNoDelay(web, on);
        WebGetTransport t{&script, ConnectNotingNoDelay, ScriptReady, ScriptRead, ScriptSend};
        WebGet_SetTransport(web, &t);
        WebGet_SetBlocking(web, 0);
        WebGet_SetSingleAttempt(web);
        std::string url = "http://127.0.0.1:" + std::to_string(port) + "/f";
        ASSERT_EQ(WebGet_StartRequest(web, url.c_str()), 1);
        int32_t success = 0;
        for (int steps = 0; steps < 1000 && WebGet_Process(web, &success); ++steps) {
        }
        EXPECT_EQ(success, 1);
        ASSERT_GE(script.noDelayAtConnect, 0);
        EXPECT_EQ(script.noDelayAtConnect != 0, on == 1) << on;
        WebGet_Destroy(&web);
        ASSERT_EQ(WebGet_Create(&web), 1);
    }
}

TEST_F(ScriptFixture, NoContentNeedsNoClose)
{
    Script script;
    script.closeAtEnd = false;
    script.pieces = {"HTTP/1.1 204 No Content\r\n\r\n"};
    Outcome o = Run(script);
    EXPECT_EQ(o.result, 204);
    EXPECT_EQ(o.success, 1);
}

TEST_F(ScriptFixture, SurplusBeyondTheLengthIsNeverDelivered)
{
    Script script;
    script.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhello"};
    Outcome o = Run(script);
    EXPECT_EQ(o.result, WEBGET_RESULT_PARTIAL);
    EXPECT_EQ(o.body, "hel");
}

TEST_F(ScriptFixture, PartialBodyStartsAFreshAttempt)
{
    Script script;
    script.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello"};
    WebGet_SetQuickRetry(web);
    web->attemptLimit = 2;
    PlatformTest_ClockInstall(-1);
    // The second attempt gets a whole answer; the sink starts empty again.
    WebGetTransport t{&script, ScriptConnect, ScriptReady, ScriptRead, ScriptSend};
    WebGet_SetTransport(web, &t);
    WebGet_SetBlocking(web, 0);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/f";
    ASSERT_EQ(WebGet_StartRequest(web, url.c_str()), 1);
    int32_t success = 0;
    bool refilled = false;
    for (int steps = 0; steps < 100000 && WebGet_Process(web, &success); ++steps) {
        if (!refilled && web->phase == WEBGET_PHASE_RETRY) {
            script.pieces.push_back("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello you");
            refilled = true;
        }
        PlatformTest_ClockAdvance(100000000);
    }
    PlatformTest_ClockRemove();
    EXPECT_EQ(success, 1);
    EXPECT_EQ(web->attemptCounter, 2);
    EXPECT_EQ(std::string(web->body, web->bodyHeld), "hello you");
}

TEST_F(ScriptFixture, MemorySinkCapAndDataCallbackAbort)
{
    WebGet_SetMemoryLimit(web, 4);
    Script script;
    script.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"};
    Outcome o = Run(script);
    EXPECT_EQ(o.result, WEBGET_RESULT_SIZE);
    EXPECT_EQ(o.success, 0);
    EXPECT_EQ(o.attempts, 1);
    WebGet_SetMemoryLimit(web, WEBGET_DEFAULT_MEMORY_LIMIT);
    WebGet_SetDataCallback(
        web, [](WebGetStruct *, void *, const uint8_t *, int32_t, int32_t *) -> int { return 0; }, nullptr);
    Script again;
    again.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"};
    o = Run(again, "/f", 0);
    EXPECT_EQ(o.result, WEBGET_RESULT_ABORT);
    EXPECT_EQ(o.attempts, 1);
}

TEST_F(ScriptFixture, StepsDoNotWaitWhenNothingArrives)
{
    // The answer never comes: every stepped call returns at once; the transport is
    // asked again on every Header step.
    Script script;
    script.closeAtEnd = false;
    WebGetTransport t{&script, ScriptConnect, ScriptReady, ScriptRead, ScriptSend};
    WebGet_SetTransport(web, &t);
    WebGet_SetBlocking(web, 0);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/f";
    ASSERT_EQ(WebGet_StartRequest(web, url.c_str()), 1);
    int32_t success = 0;
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(WebGet_Process(web, &success), 1);
    EXPECT_EQ(web->phase, WEBGET_PHASE_HEADER);
    EXPECT_GE(script.reads, 40);
}

TEST_F(ScriptFixture, SecretsStayOutOfTheLog)
{
    LogCapture capture;
    WebGet_SetVerbose(web, 1);
    WebGet_SetProxy(web, "http://proxyuser:proxysecret@127.0.0.1:1/");
    WebGet_SetCredentials(web, "user", "usersecret");
    Script script;
    script.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
    WebGetTransport t{&script, ScriptConnect, ScriptReady, ScriptRead, ScriptSend};
    WebGet_SetTransport(web, &t);
    WebGet_SetBlocking(web, 0);
    WebGet_SetSingleAttempt(web);
    ASSERT_EQ(WebGet_StartRequest(web, "http://me:urlsecret@nowhere.invalid/x"), 1);
    int32_t success = 0;
    for (int i = 0; i < 1000 && WebGet_Process(web, &success); ++i) {
    }
    const std::string &log = LogCapture::Text();
    EXPECT_NE(log.find("Proxy is currently -> Enabled"), std::string::npos) << log;
    for (const char *secret : {"proxysecret", "usersecret", "urlsecret", "dXNlcjp1c2Vyc2VjcmV0"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
}

// ---- System proxy ----------------------------------------------------------------

struct ProxyEnvironment {
    std::string saved;
    bool had = false;
    ProxyEnvironment()
    {
        if (const char *p = std::getenv("http_proxy")) {
            had = true;
            saved = p;
        }
        unsetenv("http_proxy");
        unsetenv("QUENBRY_INTERNET_SETTINGS");
    }
    ~ProxyEnvironment()
    {
        unsetenv("QUENBRY_INTERNET_SETTINGS");
        if (had)
            setenv("http_proxy", saved.c_str(), 1);
        else
            unsetenv("http_proxy");
    }
};

TEST_F(WebGetFixture, SystemProxySelection)
{
    ProxyEnvironment environment;
    HttpTempDir dir;
    struct Row {
        const char *settings, *expected;
    } rows[] = {{"ProxyEnable=1\nProxyServer=http=p1:8080;ftp=p2:21\n", "p1:8080"},
                {"ProxyEnable=1\nProxyServer=ftp=p2:21\n", ""},
                {"ProxyEnable=1\nProxyServer= p3:3128 \n", "p3:3128"},
                {"ProxyEnable=0\nProxyServer=p3:3128\n", ""},
                {"# no enable value\nProxyServer=p3:3128\n", ""},
                {"ProxyEnable=yes\nProxyServer=p3:3128\n", ""}};
    for (const Row &row : rows) {
        dir.Write("settings", row.settings);
        setenv("QUENBRY_INTERNET_SETTINGS", (dir.path + "/settings").c_str(), 1);
        WebGet_UseSystemProxy(web);
        char proxy[1024];
        WebGet_GetProxy(web, proxy);
        EXPECT_STREQ(proxy, row.expected) << row.settings;
        EXPECT_EQ(web->proxyOn, row.expected[0] != '\0');
    }
    unsetenv("QUENBRY_INTERNET_SETTINGS");
    setenv("http_proxy", "http://127.0.0.1:8888/", 1);
    WebGet_UseSystemProxy(web);
    EXPECT_STREQ(web->proxyURL, "http://127.0.0.1:8888/");
    unsetenv("http_proxy");
    WebGet_UseSystemProxy(web);
    EXPECT_EQ(web->proxyOn, 0);
}

} // namespace
