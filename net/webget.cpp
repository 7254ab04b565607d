// net/webget.cpp — the HTTP client (see webget.h): object life cycle, the phase
// machine, the wire format, settings, cookies and the URL filter.
static const char OzulModulePath[] = ".\\webget";

#include "net/webget.h"

#include <climits>
#include <cstring>
#include <strings.h>

#include "net/cgi.h"
#include "net/registry.h"
#include "net/url.h"
#include "platform/kernel.h"
#include "runtime/base64.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/pool.h"
#include "runtime/thread.h"

// WebGet_Create writes this pointer into a new object and WebGet_Destroy clears it before the
// memory is given back; the public calls hand it to OZUL_CHECK_OBJECT, which ties a handle to its
// type.
static const char WebGetTag[] = "WebGetStruct:.\\webget";

// The filter and its context belong to the process, not to one object: a change here affects the
// next start of any WebGet object. No lock guards the pair.
static WebGetURLFilter WebGet_Filter = nullptr;
static void *WebGet_FilterContext = nullptr;

#define WebGet_Check(web) OZUL_CHECK_OBJECT(web, WebGetTag)

// Seconds as a double. The time fields of the object use 0 for "has not happened yet", and the
// time-outs compare differences of this clock with settings given in seconds.
static double WebGet_Now()
{
    return Time_GetPrecise();
}

// The cast matters: with a signed char, bytes from 0x80 up would be negative and count as control
// bytes. The terminating NUL counts as one too, so scans that stop at a control byte also stop at
// the end of the text.
static int WebGet_IsControl(char c)
{
    return static_cast<unsigned char>(c) < 0x20;
}

// Names and values that go into the request are tested with this, because a CR or LF inside one
// would end its line and begin another header line.
static int WebGet_HasLineBreak(const char *text)
{
    return std::strpbrk(text, "\r\n") != nullptr;
}

// ---- Buffers -----------------------------------------------------------------

static char *WebGet_AllocBuffer(uint32_t size)
{
    return static_cast<char *>(Memory_Alloc(static_cast<int32_t>(size), OZUL_HERE));
}

// Memory_Free is given the size again, so a buffer's capacity field must stay equal to the size it
// was allocated with. A null buffer is skipped, which lets the clean-up run on a half-built
// object.
static void WebGet_FreeBuffer(void *buffer, uint32_t size)
{
    if (buffer)
        Memory_Free(buffer, static_cast<int32_t>(size), OZUL_HERE);
}

// Makes the header buffer hold at least need bytes (its content is kept).
static int WebGet_ReserveHeader(WebGetStruct *web, uint64_t need)
{
    // The buffer grows but never shrinks; when it is big enough already, its pointer stays the
    // same.
    if (need <= web->headerCapacity)
        return 1;
    // The bound caps how far a long request or a large response header can drive the buffer. Being
    // checked first, it also keeps the capacity computed below within 32 bits.
    if (need > static_cast<uint64_t>(WEBGET_REQUEST_MAX) + WEBGET_BUFFER_UNIT)
        return 0;
    // Rounds up to the next multiple of the unit that is strictly greater than need: a need of
    // exactly one unit gives two units, a need of one byte gives one.
    uint32_t capacity = static_cast<uint32_t>((need / WEBGET_BUFFER_UNIT + 1) * WEBGET_BUFFER_UNIT);
    char *grown = WebGet_AllocBuffer(capacity);
    if (!grown)
        return 0;
    // Copies headerLength bytes, without the NUL behind them; callers write a new terminator after
    // they have added their text. The old buffer is freed only after this copy, so a failed
    // allocation above leaves it untouched.
    std::memcpy(grown, web->header, web->headerLength);
    WebGet_FreeBuffer(web->header, web->headerCapacity);
    web->header = grown;
    web->headerCapacity = capacity;
    return 1;
}

// ---- Names and texts -----------------------------------------------------------

static const char *const WebGetPhaseNames[] = {"Queued", "Startup", "Reset",    "Lookup", "Connect",
                                               "Request", "Header", "Body",    "Retry",  "Evaluate",
                                               "Cleanup", "Done",   "Idle"};

// Phases count from 1 and the table from 0: phase 1 gives "Queued", phase 13 "Idle". Phase 0 and
// anything above 13 give "Unknown" instead of reading outside the table.
const char *WebGet_GetPhaseName(int32_t phase)
{
    if (phase < 1 || phase > 13)
        return "Unknown";
    return WebGetPhaseNames[phase - 1];
}

// One row of the table that WebGet_GetCodeText searches from top to bottom.
struct WebGetCodeRow {
    int32_t code;
    const char *text;
};

// HTTP status codes and the client's own results share one number space. The client's own begin at
// 950, beyond the range of HTTP statuses, so a single result field can carry either.
static const WebGetCodeRow WebGetCodeTexts[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No content"},
    {206, "Partial content"},
    {301, "Moved permanently"},
    {302, "Moved temporarily"},
    {304, "Not modified"},
    {400, "Bad request"},
    {401, "Authorization required"},
    {403, "Forbidden"},
    {404, "Object not found"},
    {500, "Internal server error"},
    {501, "Not implemented"},
    {502, "Bad gateway"},
    {503, "Service unavailable"},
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
};

// The caller's buffer must hold WEBGET_TEXT_SIZE characters. A code without a row is no failure:
// it still gets a text and the call returns 1.
int WebGet_GetCodeText(int32_t code, char *text)
{
    OZUL_CHECK_POINTER(text);
    for (const WebGetCodeRow &row : WebGetCodeTexts) {
        if (row.code == code) {
            String_Copy(text, WEBGET_TEXT_SIZE, row.text);
            return 1;
        }
    }
    // The number is kept in the text, so that an unlisted code can be told apart: 307 gives
    // "Internal server error 307".
    String_Format(text, WEBGET_TEXT_SIZE, "Internal server error %d", code);
    return 1;
}

// The values of "key" and "passkey" parameters identify the user to a tracker.
static void WebGet_MaskKeys(const char *url, char *output, int32_t size)
{
    String_Copy(output, size, "");
    const char *cursor = url;
    while (*cursor) {
        size_t run = std::strcspn(cursor, "?&;");
        // Copies the run up to the next separator; the room passed shrinks with the text already
        // written.
        String_Format(output + String_Length(output), size - String_Length(output), "%.*s",
                      static_cast<int32_t>(run), cursor);
        cursor += run;
        if (!*cursor)
            break;
        char separator[2] = {*cursor++, '\0'};
        String_Append(size, output, separator);
        // The comparison is made right behind a separator, so a key must be the whole parameter
        // name: "monkey=1" is copied unchanged.
        for (const char *secret : {"passkey=", "key="}) {
            if (String_StartsWithNoCase(cursor, secret)) {
                String_Append(size, output, secret);
                String_Append(size, output, "***");
                cursor += std::strlen(secret);
                // Skips the secret value but leaves its separator, which the next round of the
                // loop copies.
                cursor += std::strcspn(cursor, "&;");
                break;
            }
        }
    }
}

int WebGet_MaskURL(const char *url, char *output, int32_t size)
{
    OZUL_CHECK_POINTER(url);
    OZUL_CHECK_POINTER(output);
    const char *authority = std::strstr(url, "://");
    // Without a scheme the host part is taken to begin at the first character.
    authority = authority ? authority + 3 : url;
    // An "@" counts as the end of user information only before the first "/", "?" or "#"; one in
    // the path or the query is left alone.
    size_t span = std::strcspn(authority, "/?#");
    const char *at = static_cast<const char *>(std::memchr(authority, '@', span));
    // Larger than a URL because the mask can make the text longer: a one-letter user name becomes
    // three stars.
    char user[WEBGET_URL_SIZE * 2];
    if (at)
        String_Format(user, sizeof user, "%.*s***%s", static_cast<int32_t>(authority - url), url, at);
    else
        String_Copy(user, sizeof user, url);
    WebGet_MaskKeys(user, output, size);
    return 1;
}

// ---- Life cycle ------------------------------------------------------------------

static int WebGet_DefaultRedirect(WebGetStruct *, void *, const char *)
{
    // Stands in when no callback is set and lets the redirect through, so that
    // WebGet_FollowRedirect can call the pointer without a null test.
    return 1;
}

static int WebGet_DefaultContent(WebGetStruct *, void *)
{
    // Accepts whatever content is announced; as with the redirect default, the header phase needs
    // no null test.
    return 1;
}

// Only starts the connect: WebGet_ConnectPhase has made the socket non-blocking before, and later
// steps find out how it ended.
static int WebGet_TransportConnect(WebGetStruct *web, void *, const uint8_t *address, uint32_t port)
{
    if (Socket_Connect(web->socket, address, port))
        return 1;
    // Logged before the close, since the text comes from the socket's last error.
    Debug_Log("Unable to connect [%s] to machine %d.%d.%d.%d:%d\n", Socket_GetLastErrorText(web->socket),
              address[0], address[1], address[2], address[3], port);
    Socket_Close(web->socket);
    return 0;
}

// The plain socket needs no step between connect and request. WebGet_ConnectPhase calls this hook
// on every step while it waits, for transports that have something to do there.
static int WebGet_TransportReady(WebGetStruct *, void *)
{
    return 1;
}

static int WebGet_TransportSocketRead(WebGetStruct *web, void *, void *buffer, int32_t size, int32_t *count)
{
    return Socket_Read(web->socket, buffer, size, count);
}

static int WebGet_TransportSocketSend(WebGetStruct *web, void *, const void *data, int32_t length,
                                      int32_t *count)
{
    return Socket_Send(web->socket, data, length, count);
}

static void WebGet_InstallDefaultTransport(WebGetStruct *web)
{
    // The custom table was copied into the object by WebGet_SetTransport, so it can be put back at
    // the start of each attempt, whatever became of the working copy.
    if (web->hasCustomTransport) {
        web->transport = web->customTransport;
        return;
    }
    web->transport.context = web;
    web->transport.connect = WebGet_TransportConnect;
    web->transport.ready = WebGet_TransportReady;
    web->transport.read = WebGet_TransportSocketRead;
    web->transport.send = WebGet_TransportSocketSend;
}

// Sets the fields that must not start at zero; the lists, cursors and callbacks not named here
// rely on the memory arriving zeroed. On failure it returns at once and leaves what exists to
// WebGet_Cleanup.
static int WebGet_Init(WebGetStruct *web)
{
    web->redirectLimit = 4;
    // Blocking means that one WebGet_Process call carries the request to its end.
    web->blocking = 1;
    web->httpVersion = 1.0;
    web->attemptLimit = 5;
    // This delay and the two time-outs below are in seconds; they are multiplied by 1000 where a
    // socket wants milliseconds.
    web->retryDelay = 5;
    web->ioTimeout = 15;
    web->setupTimeout = 15;
    web->phase = WEBGET_PHASE_IDLE;
    web->method = WEBGET_METHOD_GET;
    web->responseVersion = 1.0;
    web->memoryLimit = WEBGET_DEFAULT_MEMORY_LIMIT;
    // Until a data callback is set, the body collects in memory, bounded by memoryLimit.
    web->dataCallback = WebGet_MemorySinkWrite;
    web->redirectCallback = WebGet_DefaultRedirect;
    web->contentCallback = WebGet_DefaultContent;
    WebGet_InstallDefaultTransport(web);
    if (!Socket_Create(&web->socket) || !SocketSet_Create(&web->readSet) || !SocketSet_Create(&web->writeSet))
        return 0;
    web->header = WebGet_AllocBuffer(WEBGET_BUFFER_UNIT);
    // The capacity is stored before the pointer is checked. That is harmless, because a null
    // buffer is never freed and the joint test below ends the set-up.
    web->headerCapacity = WEBGET_BUFFER_UNIT;
    web->body = WebGet_AllocBuffer(WEBGET_BUFFER_UNIT);
    web->bodyCapacity = WEBGET_BUFFER_UNIT;
    web->receive = reinterpret_cast<uint8_t *>(WebGet_AllocBuffer(WEBGET_BUFFER_UNIT));
    web->receiveCapacity = WEBGET_BUFFER_UNIT;
    if (!web->header || !web->body || !web->receive)
        return 0;
    if (!Pool_Create(&web->cookiePool, OZUL_HERE) || !Pool_Create(&web->headerPool, OZUL_HERE))
        return 0;
    // Record size and chunk count are fixed here, before the first cookie or header is taken from
    // the pools.
    Pool_SetMemberSize(web->cookiePool, sizeof(WebGetCookieStruct));
    Pool_SetChunkCount(web->cookiePool, 10);
    Pool_SetMemberSize(web->headerPool, sizeof(WebGetHeaderStruct));
    Pool_SetChunkCount(web->headerPool, 10);
    return 1;
}

// Tests each member before releasing it, because WebGet_Create also calls this when WebGet_Init
// stopped half way. The cookie and header records live in the pools and go with them, so the lists
// need no walk.
static void WebGet_Cleanup(WebGetStruct *web)
{
    if (web->cookiePool) {
        Pool_Reset(web->cookiePool);
        Pool_Destroy(&web->cookiePool);
    }
    if (web->headerPool) {
        Pool_Reset(web->headerPool);
        Pool_Destroy(&web->headerPool);
    }
    if (web->readSet)
        SocketSet_Destroy(&web->readSet);
    if (web->writeSet)
        SocketSet_Destroy(&web->writeSet);
    if (web->socket)
        Socket_Destroy(&web->socket);
    WebGet_FreeBuffer(web->header, web->headerCapacity);
    WebGet_FreeBuffer(web->body, web->bodyCapacity);
    WebGet_FreeBuffer(web->receive, web->receiveCapacity);
    web->header = web->body = nullptr;
    web->receive = nullptr;
}

int WebGet_Create(WebGetStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    *handle = nullptr;
    auto *web = static_cast<WebGetStruct *>(Memory_Alloc(sizeof(WebGetStruct), OZUL_HERE));
    if (!web)
        return 0;
    web->tag = WebGetTag;
    // A failed set-up releases whatever was made and leaves *handle null, so the caller has
    // nothing to destroy.
    if (!WebGet_Init(web)) {
        Debug_Log("WebGet object could not be set up\n");
        WebGet_Cleanup(web);
        Memory_Free(web, sizeof(WebGetStruct), OZUL_HERE);
        return 0;
    }
    *handle = web;
    return 1;
}

int WebGet_Destroy(WebGetStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    WebGetStruct *web = *handle;
    WebGet_Check(web);
    if (web->socket && Socket_IsOpen(web->socket))
        Socket_Close(web->socket);
    WebGet_Cleanup(web);
    // Cleared before the memory is released, so the freed block no longer carries the mark of a
    // live object.
    web->tag = nullptr;
    Memory_Free(web, sizeof(WebGetStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

// May be called with the connection already closed; then it does nothing. The shutdown comes
// first, so that the stream is ended before the handle goes.
static void WebGet_CloseConnection(WebGetStruct *web)
{
    if (Socket_IsOpen(web->socket)) {
        Socket_Shutdown(web->socket);
        Socket_Close(web->socket);
    }
}

// Without force a keep-alive object keeps its connection for the next request; with force it is
// closed in any case.
int WebGet_Disconnect(WebGetStruct *web, int32_t force)
{
    WebGet_Check(web);
    if (force || !web->keepAlive)
        WebGet_CloseConnection(web);
    return 1;
}

// All phase changes of a running request go through here, which keeps the times and the entry flag
// right. An entry in phaseTimes is a start time while its phase runs and a duration once it is
// left: entered at 100.0 and left at 102.5, it ends as 2.5.
int WebGet_SetPhase(WebGetStruct *web, int32_t phase)
{
    WebGet_Check(web);
    if (web->verbose)
        Debug_Log("Phase changed from [%s] to [%s]\n", WebGet_GetPhaseName(web->phase), WebGet_GetPhaseName(phase));
    // Setting the current phase again neither restarts its clock nor marks it as entered.
    if (phase == web->phase)
        return 1;
    double now = WebGet_Now();
    // The phase number is the index, so the arrays need an entry 13. A phase entered again by a
    // retry overwrites its earlier duration; the times are those of the last pass.
    if (web->phase >= 1 && web->phase <= 13) {
        web->phaseTimes[web->phase] = now - web->phaseTimes[web->phase];
        web->phaseEnded[web->phase] = 1;
    }
    if (phase >= 1 && phase <= 13) {
        web->phaseTimes[phase] = now;
        web->phaseEnded[phase] = 0;
    }
    web->phase = phase;
    // Tells the connect and request phases that this is their first step, on which they do their
    // one-time work; they clear the flag themselves.
    web->phaseEntered = 1;
    return 1;
}

// Drops the connection and the request but keeps the settings, cookies and custom headers.
int WebGet_Reset(WebGetStruct *web)
{
    WebGet_Check(web);
    WebGet_CloseConnection(web);
    // Written directly instead of through WebGet_SetPhase, since the times it would record are
    // wiped just below.
    web->phase = WEBGET_PHASE_IDLE;
    std::memset(web->phaseTimes, 0, sizeof web->phaseTimes);
    std::memset(web->phaseEnded, 0, sizeof web->phaseEnded);
    // With this at 0, WebGet_GetPhaseTime reports no times until a new connection stands.
    web->connectedTime = 0;
    // An aborted request never reached Evaluate, where its range is forgotten: the
    // next request (perhaps for another file, perhaps meant to go without a range)
    // must not carry it.
    web->rangeStart = web->rangeEnd = 0;
    return 1;
}

// ---- Settings ----------------------------------------------------------------------

int WebGet_SetMethod(WebGetStruct *web, int32_t method)
{
    // The value is not checked here; WebGet_BuildRequest sends "GET" for anything outside 1 to 3.
    // The method stays set for later requests.
    WebGet_Check(web);
    web->method = method;
    return 1;
}

// With 0, WebGet_Process takes one step and returns 1 while there is more to do, so the caller has
// to keep calling it.
int WebGet_SetBlocking(WebGetStruct *web, int32_t blocking)
{
    WebGet_Check(web);
    web->blocking = blocking;
    return 1;
}

int WebGet_SetVerbose(WebGetStruct *web, int32_t verbose)
{
    WebGet_Check(web);
    web->verbose = verbose;
    return 1;
}

int WebGet_SetKeepAlive(WebGetStruct *web, int32_t keepAlive)
{
    WebGet_Check(web);
    web->keepAlive = keepAlive;
    // Keeping a connection goes with HTTP 1.1, so the version is raised. Turning it off leaves the
    // version as it is.
    if (keepAlive)
        web->httpVersion = 1.1;
    return 1;
}

int WebGet_SetHTTPVersion(WebGetStruct *web, double version)
{
    WebGet_Check(web);
    web->httpVersion = version;
    // The counterpart of WebGet_SetKeepAlive: a version below 1.1 switches keep-alive off. Of the
    // two settings, the one called last wins.
    if (version < 1.1)
        web->keepAlive = 0;
    return 1;
}

int WebGet_SetSingleAttempt(WebGetStruct *web)
{
    WebGet_Check(web);
    // WebGet_StartupStep gives up once the attempt counter reaches this limit, so after one
    // attempt there is no retry.
    web->attemptLimit = 1;
    return 1;
}

int WebGet_SetQuickRetry(WebGetStruct *web)
{
    WebGet_Check(web);
    // One second between attempts instead of the five set by WebGet_Init.
    web->retryDelay = 1;
    return 1;
}

int WebGet_SetShortTimeout(WebGetStruct *web)
{
    WebGet_Check(web);
    // Ten seconds instead of fifteen. The same value also limits the wait for a connect and the
    // time an unused kept connection stays open.
    web->ioTimeout = 10;
    return 1;
}

// Both ends are inclusive byte offsets. An end of 0 means "to the end of the file", and 0 with 0
// means no range at all. A range serves one request: it is cleared when the request ends and by
// WebGet_Reset.
int WebGet_SetRange(WebGetStruct *web, int64_t start, int64_t end)
{
    WebGet_Check(web);
    web->rangeStart = start;
    web->rangeEnd = end;
    return 1;
}

// The bytes are not copied: the caller's memory must stay valid until the request is over, when
// the pointer is dropped. Null data sets the length to 0 and leaves a POST to take its body from
// the URL's query.
int WebGet_SetPostData(WebGetStruct *web, const void *data, uint32_t length)
{
    WebGet_Check(web);
    web->postData = static_cast<const uint8_t *>(data);
    web->postLength = data ? length : 0;
    web->postCursor = 0;
    return 1;
}

// Bounds the body held by WebGet_MemorySinkWrite; a negative limit switches the check off. A data
// callback of the caller's own is not subject to it.
int WebGet_SetMemoryLimit(WebGetStruct *web, int64_t limit)
{
    WebGet_Check(web);
    web->memoryLimit = limit;
    return 1;
}

// Produces the part behind "Basic ": user "a" with password "b" is joined to "a:b" and encoded as
// "YTpi". The output must have room for WEBGET_NAME_SIZE characters.
static void WebGet_EncodeCredential(const char *user, const char *password, char *output)
{
    char plain[WEBGET_TEXT_SIZE];
    String_Format(plain, sizeof plain, "%s:%s", user, password);
    int32_t written = 0;
    Base64_Encode(plain, static_cast<int32_t>(std::strlen(plain)), output, WEBGET_NAME_SIZE, &written);
    // Terminates the text at the encoded length, or in the last place of the buffer should that
    // length reach its size.
    output[written < WEBGET_NAME_SIZE ? written : WEBGET_NAME_SIZE - 1] = '\0';
    // The joined text holds the password in the clear, so it is wiped from the stack.
    std::memset(plain, 0, sizeof plain);
}

int WebGet_SetCredentials(WebGetStruct *web, const char *user, const char *password)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(user);
    OZUL_CHECK_POINTER(password);
    // Cleared first, so that an empty user with an empty password removes credentials set earlier.
    web->authorization[0] = '\0';
    if (user[0] || password[0])
        WebGet_EncodeCredential(user, password, web->authorization);
    return 1;
}

int WebGet_SetProxy(WebGetStruct *web, const char *proxyURL)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(proxyURL);
    String_Copy(web->proxyURL, sizeof web->proxyURL, proxyURL);
    // An empty URL is how the proxy is switched off; there is no separate switch.
    web->proxyOn = web->proxyURL[0] != '\0';
    // Credentials of an earlier proxy must not reach the new one. WebGet_LookupPhase derives them
    // again from the proxy URL.
    web->proxyAuthorization[0] = '\0';
    if (web->verbose) {
        char masked[WEBGET_URL_SIZE];
        WebGet_MaskURL(web->proxyURL, masked, sizeof masked);
        Debug_Log("Proxy is currently -> %s:[%s]\n", web->proxyOn ? "Enabled" : "Disabled", masked);
    }
    return 1;
}

int WebGet_GetProxy(WebGetStruct *web, char *buffer)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(buffer);
    // The buffer must have room for 1024 characters; its size cannot be passed in.
    String_Copy(buffer, 1024, web->proxyURL);
    return 1;
}

// Reads the system's proxy settings and hands the result to WebGet_SetProxy. When the settings
// cannot be opened or the proxy is disabled, the server text is empty, and that switches the proxy
// off.
int WebGet_UseSystemProxy(WebGetStruct *web)
{
    WebGet_Check(web);
    char server[REGISTRY_SERVER_SIZE] = "";
    RegistryStruct *registry = nullptr;
    if (!Registry_OpenInternetSettings(&registry)) {
        if (web->verbose)
            Debug_Log("Unable to locate configuration for IE\n");
    } else {
        registry->verbose = web->verbose;
        int32_t enable = 0;
        Registry_GetProxyEnable(registry, &enable);
        Registry_GetProxyServer(registry, server);
        Registry_Close(&registry);
        if (web->verbose) {
            char masked[REGISTRY_SERVER_SIZE];
            WebGet_MaskURL(server, masked, sizeof masked);
            Debug_Log("IE Proxy is currently -> %s:[%s]\n", enable == 1 ? "Enabled" : "Disabled", masked);
        }
        // The settings can still name a server while the proxy is disabled, so the flag decides.
        if (enable == 0)
            server[0] = '\0';
        const char *entry = nullptr;
        // The setting is either one server for everything or a list by protocol. From
        // "ftp=a:21;http=b:80;gopher=c:70" this takes the text between "http=" and the next ";",
        // which is "b:80".
        if (String_FindNoCase(server, "http=", &entry)) {
            entry += 5;
            size_t length = std::strcspn(entry, ";");
            // The entry lies inside the same buffer, so source and target can overlap and memcpy
            // would not do.
            std::memmove(server, entry, length);
            server[length] = '\0';
        } else if (std::strchr(server, '=')) {
            // A list that names other protocols but not http gives no proxy for these requests.
            server[0] = '\0';
        }
    }
    return WebGet_SetProxy(web, server);
}

// Hands out host and port only. The password has to be parsed along with them, so it is wiped
// before returning.
int WebGet_ParseProxyURL(WebGetStruct *web, char *host, int32_t size, uint32_t *port)
{
    WebGet_Check(web);
    char user[80], password[80];
    int ok = Socket_ParseURL(web->proxyURL, host, size, port, user, sizeof user, password, sizeof password);
    String_ToLower(host);
    std::memset(password, 0, sizeof password);
    return ok;
}

// Rebuilds proxyAuthorization from the user part of the proxy URL and leaves it empty when there
// is none. Returns 1 either way, as a proxy without credentials is normal.
int WebGet_SetProxyCredentials(WebGetStruct *web)
{
    WebGet_Check(web);
    web->proxyAuthorization[0] = '\0';
    char host[WEBGET_NAME_SIZE], user[80] = "", password[80] = "";
    uint32_t port = 0;
    if (Socket_ParseURL(web->proxyURL, host, sizeof host, &port, user, sizeof user, password, sizeof password) &&
        (user[0] || password[0])) {
        // In a URL the characters ":" and "@" of a name or password must be written as %3A and
        // %40. They are decoded before the Base64 step, so that the proxy gets the real text.
        char decodedUser[CGI_DECODE_SIZE], decodedPassword[CGI_DECODE_SIZE];
        CGI_Decode(decodedUser, user);
        CGI_Decode(decodedPassword, password);
        WebGet_EncodeCredential(decodedUser, decodedPassword, web->proxyAuthorization);
        // Both readable forms of the password are wiped, the decoded one here and the raw one at
        // the end.
        std::memset(decodedPassword, 0, sizeof decodedPassword);
    }
    std::memset(password, 0, sizeof password);
    return 1;
}

// ---- Custom headers --------------------------------------------------------------

int WebGet_AddHeader(WebGetStruct *web, const char *name, const char *value)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(value);
    // A line break would let the text add lines of its own to the request, and a line without a
    // name is no header. The log leaves out a name that holds a break, so that it cannot split the
    // log line either.
    if (WebGet_HasLineBreak(name) || WebGet_HasLineBreak(value) || name[0] == '\0') {
        Debug_Log("Header refused: line break in name or value [%s]\n", WebGet_HasLineBreak(name) ? "" : name);
        return 0;
    }
    WebGetHeaderStruct *last = nullptr;
    for (WebGetHeaderStruct *h = web->headers; h; h = h->next) {
        // Names are unique regardless of case. A second call with the same name replaces the value
        // in place and keeps the header's position in the request.
        if (strcasecmp(h->name, name) == 0) {
            String_Copy(h->name, sizeof h->name, name);
            String_Copy(h->value, sizeof h->value, value);
            return 1;
        }
        // Remembers the tail, so that a new header is appended and custom headers go out in the
        // order they were added.
        last = h;
    }
    auto *header = static_cast<WebGetHeaderStruct *>(Pool_Alloc(sizeof(WebGetHeaderStruct), web->headerPool, OZUL_HERE));
    if (!header)
        return 0;
    std::memset(header, 0, sizeof *header);
    String_Copy(header->name, sizeof header->name, name);
    String_Copy(header->value, sizeof header->value, value);
    if (last)
        last->next = header;
    else
        web->headers = header;
    ++web->headerCount;
    return 1;
}

int WebGet_ClearHeaders(WebGetStruct *web)
{
    WebGet_Check(web);
    // The list must be emptied along with the pool: after the reset its records no longer belong
    // to it.
    web->headers = nullptr;
    web->headerCount = 0;
    Pool_Reset(web->headerPool);
    return 1;
}

// ---- Cookies --------------------------------------------------------------------

// The current host without ":port" (and without any user information).
static void WebGet_HostName(const char *host, char *output, int32_t size)
{
    const char *at = std::strrchr(host, '@');
    const char *start = at ? at + 1 : host;
    size_t length = std::strcspn(start, ":");
    if (length > static_cast<size_t>(size - 1))
        length = static_cast<size_t>(size - 1);
    std::memcpy(output, start, length);
    output[length] = '\0';
}

// The usual domain match: host equals domain (a leading "." ignored) or ends with
// "." and the domain, ignoring case.
static int WebGet_DomainMatches(const char *host, const char *domain)
{
    if (domain[0] == '.')
        ++domain;
    // An empty domain, or a lone ".", matches no host here. WebGet_CookieApplies deals with
    // cookies without a domain before it comes to this function.
    if (domain[0] == '\0')
        return 0;
    size_t hostLength = std::strlen(host), domainLength = std::strlen(domain);
    if (hostLength == domainLength)
        return strcasecmp(host, domain) == 0;
    // The byte in front of the matching tail must be a dot. For "a.example.org" (13) and
    // "example.org" (11) that is host[1], a dot, so it matches; for "badexample.org" (14) it is
    // host[2], a "d", so it does not.
    return hostLength > domainLength && host[hostLength - domainLength - 1] == '.' &&
           strcasecmp(host + hostLength - domainLength, domain) == 0;
}

static int WebGet_CookieApplies(WebGetStruct *web, const WebGetCookieStruct *cookie)
{
    if (cookie->secure)
        return 0;
    // A cookie stored without a domain, as a {Cookie:name,value} variable does, goes to whichever
    // host is asked.
    if (cookie->domain[0] == '\0')
        return 1;
    char host[WEBGET_NAME_SIZE];
    WebGet_HostName(web->host, host, sizeof host);
    // The server gave no usable Domain for this cookie, so it goes back to exactly that host and
    // not to its subdomains.
    if (cookie->hostOnly)
        return strcasecmp(host, cookie->domain) == 0;
    return WebGet_DomainMatches(host, cookie->domain);
}

static int WebGet_StoreCookie(WebGetStruct *web, const char *name, const char *value, const char *path,
                              const char *domain, int32_t secure, int32_t hostOnly)
{
    // The texts may come from a server or from a URL and later stand in a request line, so a line
    // break in any of them refuses the whole cookie.
    if (WebGet_HasLineBreak(name) || WebGet_HasLineBreak(value) || WebGet_HasLineBreak(path) ||
        WebGet_HasLineBreak(domain)) {
        Debug_Log("Cookie refused: line break in its texts\n");
        return 0;
    }
    // Follows the walk as the address of the last next pointer. When the loop ends it is where a
    // new cookie is hooked in, also for an empty list.
    WebGetCookieStruct **link = &web->cookies;
    int32_t sameDomain = 0;
    for (WebGetCookieStruct *c = web->cookies; c; link = &c->next, c = c->next) {
        if (strcasecmp(c->domain, domain) != 0)
            continue;
        // Domain and name together identify a cookie, both regardless of case. A match is
        // overwritten in place, which also works when the store is full, because the limits are
        // tested after the loop.
        if (strcasecmp(c->name, name) == 0) {
            String_Copy(c->value, sizeof c->value, value);
            String_Copy(c->path, sizeof c->path, path);
            c->secure = secure;
            c->hostOnly = hostOnly;
            if (web->verbose)
                Debug_Log("Cookie reset [%s][%s](%s)(%s)[%d]\n", name, value, path, domain, secure);
            return 1;
        }
        ++sameDomain;
    }
    // Two limits: one keeps a single domain from filling the store, the other bounds the store as
    // a whole. At a limit the new cookie is dropped and the held ones stay.
    if (sameDomain >= WEBGET_COOKIES_PER_DOMAIN || web->cookieCount >= WEBGET_COOKIES_MAX) {
        Debug_Log("Cookie store full, cookie not kept [%s](%s)\n", name, domain);
        return 0;
    }
    auto *cookie =
        static_cast<WebGetCookieStruct *>(Pool_Alloc(sizeof(WebGetCookieStruct), web->cookiePool, OZUL_HERE));
    if (!cookie)
        return 0;
    std::memset(cookie, 0, sizeof *cookie);
    String_Copy(cookie->name, sizeof cookie->name, name);
    String_Copy(cookie->value, sizeof cookie->value, value);
    String_Copy(cookie->path, sizeof cookie->path, path);
    String_Copy(cookie->domain, sizeof cookie->domain, domain);
    cookie->secure = secure;
    cookie->hostOnly = hostOnly;
    *link = cookie;
    ++web->cookieCount;
    if (web->verbose)
        Debug_Log("Cookie set [%s][%s](%s)(%s)[%d]\n", name, value, path, domain, secure);
    return 1;
}

int WebGet_SetCookie(WebGetStruct *web, const char *name, const char *value, const char *path, const char *domain,
                     int32_t secure)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(value);
    OZUL_CHECK_POINTER(domain);
    // A null path counts as empty. The last argument leaves hostOnly off, so a cookie set this way
    // also covers the subdomains of its domain.
    return WebGet_StoreCookie(web, name, value, path ? path : "", domain, secure, 0);
}

// WebGet_BuildRequest asks this first, so that no empty "Cookie:" line goes out.
int WebGet_HasCookies(WebGetStruct *web)
{
    WebGet_Check(web);
    for (WebGetCookieStruct *c = web->cookies; c; c = c->next)
        if (WebGet_CookieApplies(web, c))
            return 1;
    return 0;
}

int WebGet_BuildCookieHeader(WebGetStruct *web, char *output, int32_t room)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(output);
    output[0] = '\0';
    for (WebGetCookieStruct *c = web->cookies; c; c = c->next)
        if (WebGet_CookieApplies(web, c))
            String_AppendFormat(room, output, "%s=%s; ", c->name, c->value);
    // Each pair was written with "; " behind it. "a=1; b=2; " is cut at its last ";" and becomes
    // "a=1; b=2"; an empty result is shorter than 2 and is left alone.
    size_t length = std::strlen(output);
    if (length >= 2 && output[length - 2] == ';')
        output[length - 2] = '\0';
    return 1;
}

// ---- URLs ---------------------------------------------------------------------------

int WebGet_NormalizePath(char *text, int32_t size)
{
    OZUL_CHECK_POINTER(text);
    return URL_NormalizePathInt(text, size, 0);
}

// Makes a URL fit for the request line, turning "a b\c?d\e" into "a%20b/c?d\e". A text that does
// not fit is cut and the call still returns 1; it fails for a size below 1.
int WebGet_EscapePath(char *destination, int32_t size, const char *source)
{
    OZUL_CHECK_POINTER(destination);
    OZUL_CHECK_POINTER(source);
    if (size < 1)
        return 0;
    int32_t o = 0;
    int query = 0;
    for (; *source && size - o > 1; ++source) {
        unsigned char c = static_cast<unsigned char>(*source);
        // From the first "?" on, backslashes are data and stay; before it they are taken as path
        // separators.
        if (c == '?')
            query = 1;
        // Spaces and control bytes never reach the request line raw: a CR or LF
        // there would let a URL from outside add header lines of its own.
        if (c <= 0x20 || c == 0x7F) {
            // An escape goes in whole or not at all: it needs three places and one more for the
            // terminator.
            if (size - o <= 3)
                break;
            // Writes four bytes, the last being a NUL that the next character or the final
            // terminator overwrites. That is why the position moves by three.
            String_Format(destination + o, 4, "%%%.2X", static_cast<uint32_t>(c));
            o += 3;
            continue;
        }
        // A "%" is copied as it stands, so a URL that has been escaped once passes through again
        // unchanged. WebGet_SetCurrentURL depends on this, since it is run on its own results.
        destination[o++] = (c == '\\' && !query) ? '/' : static_cast<char>(c);
    }
    destination[o] = '\0';
    return 1;
}

// Content file name rules: the last path component only, without separators,
// drive colons or control bytes; "", "." and ".." are no names.
static void WebGet_SanitizeFileName(char *name)
{
    const char *last = name;
    for (const char *p = name; *p; ++p)
        if (*p == '/' || *p == '\\')
            last = p + 1;
    // Filters in place: the write position never passes the read position. "..\dir\a:b.torrent"
    // ends as "ab.torrent".
    int32_t o = 0;
    for (const char *p = last; *p; ++p)
        if (*p != ':' && !WebGet_IsControl(*p) && *p != 0x7F)
            name[o++] = *p;
    name[o] = '\0';
    // Tested after the filter, because a name such as ".:." turns into ".." only once the colon is
    // gone.
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        name[0] = '\0';
}

// The name the URL gives: the text after the last "/" before the query, decoded.
static void WebGet_NameFromURL(const char *url, char *name)
{
    char path[WEBGET_URL_SIZE];
    String_Copy(path, sizeof path, url);
    path[std::strcspn(path, "?")] = '\0';
    const char *slash = std::strrchr(path, '/');
    const char *scheme = std::strstr(path, "://");
    char decoded[CGI_DECODE_SIZE] = "";
    if (slash && (!scheme || slash > scheme + 2))
        CGI_Decode(decoded, slash + 1);
    // Decoding can bring new separators to light: "a%2Fb" becomes "a/b" and is cut to "a" here.
    decoded[std::strcspn(decoded, "?/")] = '\0';
    WebGet_SanitizeFileName(decoded);
    String_Copy(name, WEBGET_NAME_SIZE, decoded);
}

int WebGet_SetCurrentURL(WebGetStruct *web, const char *url)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(url);
    char base[WEBGET_URL_SIZE];
    String_Copy(base, sizeof base, url);
    WebGet_NormalizePath(base, sizeof base);
    // The query goes before the scheme is looked for, so that a "://" inside a parameter is not
    // taken for the URL's own.
    base[std::strcspn(base, "?")] = '\0';
    String_ToForwardSlashes(base);
    if (!std::strstr(base, "://")) {
        char escaped[WEBGET_URL_SIZE];
        WebGet_EscapePath(escaped, sizeof escaped - 7, url);
        String_Format(web->url, sizeof web->url, "http://%s", escaped);
        // Built in a second buffer, as formatting a text into itself would overwrite what is still
        // to be read.
        char prefixed[WEBGET_URL_SIZE];
        String_Format(prefixed, sizeof prefixed, "http://%s", base);
        String_Copy(base, sizeof base, prefixed);
    } else {
        WebGet_EscapePath(web->url, sizeof web->url, url);
    }
    // The name is taken before escaping: "file name.torrent" stays readable.
    char *host = std::strstr(base, "://") + 3;
    char *slash = std::strchr(host, '/');
    char name[WEBGET_URL_SIZE] = "";
    if (!slash) {
        // A URL without a path gets "/", so baseURL always ends in a slash and
        // WebGet_ResolveLocation can append a relative location directly.
        String_Append(sizeof base, base, "/");
        slash = std::strchr(host, '/');
    } else {
        char *last = std::strrchr(slash, '/');
        // The name has to be saved before the next line cuts the base behind its last slash.
        String_Copy(name, sizeof name, last + 1);
        last[1] = '\0';
    }
    String_Copy(web->baseURL, sizeof web->baseURL, base);
    char decoded[CGI_DECODE_SIZE];
    CGI_Decode(decoded, name);
    WebGet_SanitizeFileName(decoded);
    String_Copy(web->contentFileName, sizeof web->contentFileName, decoded);
    // The Host field and cookie matching never see user information.
    const char *hostStart = std::strstr(web->baseURL, "://") + 3;
    // The port stays part of host, as the Host header and the credential check need it;
    // WebGet_HostName removes it for cookies.
    size_t hostLength = std::strcspn(hostStart, "/");
    const char *at = static_cast<const char *>(std::memchr(hostStart, '@', hostLength));
    if (at) {
        // Shortens the length by the user part and its "@", then moves the start behind them; both
        // changes must use the old start.
        hostLength -= static_cast<size_t>(at + 1 - hostStart);
        hostStart = at + 1;
    }
    if (hostLength > sizeof web->host - 1)
        hostLength = sizeof web->host - 1;
    std::memcpy(web->host, hostStart, hostLength);
    web->host[hostLength] = '\0';
    String_ToLower(web->host);
    for (char *p = web->url; *p && *p != '?'; ++p)
        if (*p == '\\')
            *p = '/';
    return 1;
}

int WebGet_GetURL(WebGetStruct *web, char *buffer, int32_t size)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(buffer);
    String_Copy(buffer, size, web->url);
    return 1;
}

// Makes a Location header absolute in four cases: a full URL, another scheme, a path from the
// root, and a path relative to baseURL. It relies on host and baseURL still describing the request
// that was answered.
int WebGet_ResolveLocation(char *destination, WebGetStruct *web, int32_t size, const char *location)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(destination);
    OZUL_CHECK_POINTER(location);
    char value[WEBGET_URL_SIZE];
    int32_t n = 0;
    // Stops at the first control byte and turns blanks into "+", so the result can go into a
    // request line.
    for (; n < WEBGET_URL_SIZE - 1 && !WebGet_IsControl(location[n]); ++n)
        value[n] = location[n] == ' ' ? '+' : location[n];
    value[n] = '\0';
    size_t beforeQuery = std::strcspn(value, "?");
    const char *scheme = std::strstr(value, "://");
    const char *colon = std::strchr(value, ':');
    const char *slash = std::strchr(value, '/');
    if (scheme && static_cast<size_t>(scheme - value) < beforeQuery) {
        String_Copy(destination, size, value);
    } else if (colon && static_cast<size_t>(colon - value) < beforeQuery && (!slash || colon < slash)) {
        String_Copy(destination, size, value);
    } else if (value[0] == '/') {
        // host still carries the port, so a redirect within a server on another port stays on it.
        String_Format(destination, size, "%s://%s%s", "http", web->host, value);
    } else {
        String_Format(destination, size, "%s%s", web->baseURL, value);
    }
    WebGet_NormalizePath(destination, size);
    return 1;
}

// ---- Starting -------------------------------------------------------------------------

int WebGet_SetURLFilter(WebGetURLFilter filter, void *context)
{
    WebGet_Filter = filter;
    // Removing the filter drops its context too, so no stale pointer is left behind.
    WebGet_FilterContext = filter ? context : nullptr;
    return 1;
}

// Called by String_ExpandFlags for a name in braces. {Cookie:uid,42} stores the cookie uid=42 and
// leaves an empty value, so the variable vanishes from the URL. 0 says that the name is not one of
// ours.
int WebGet_ExpandURLVariable(void *context, const char *name, char *value, int32_t size)
{
    auto *web = static_cast<WebGetStruct *>(context);
    WebGet_Check(web);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(value);
    int cookie = String_StartsWithNoCase(name, "Cookie:");
    if (!cookie && !String_StartsWithNoCase(name, "Header:"))
        return 0;
    if (size > 0)
        value[0] = '\0';
    // "Cookie:" and "Header:" are both seven characters long, so one offset serves both.
    const char *pair = name + 7;
    const char *comma = std::strchr(pair, ',');
    // Without a comma there is nothing to store, but the name was ours: the variable is still
    // replaced by nothing.
    if (!comma)
        return 1;
    char itemName[WEBGET_NAME_SIZE];
    size_t length = static_cast<size_t>(comma - pair);
    if (length > sizeof itemName - 1)
        length = sizeof itemName - 1;
    std::memcpy(itemName, pair, length);
    itemName[length] = '\0';
    // The cookie gets an empty domain and so applies to any host this object asks.
    if (cookie)
        WebGet_StoreCookie(web, itemName, comma + 1, "", "", 0, 0);
    else
        WebGet_AddHeader(web, itemName, comma + 1);
    return 1;
}

int WebGet_IsOutsideOrigin(WebGetStruct *web)
{
    WebGet_Check(web);
    // The origin given at the last start; it stays as it was through retries and redirects.
    return web->outsideOrigin;
}

// Expands the variables in braces of a request URL: built-in names and the object's
// own {Cookie:name,value} and {Header:name,value}; never the environment, whose
// values have no business in a URL. A URL that a server supplied gets the built-in
// names only, so that no server can have our settings sent back to it.
static void WebGet_ExpandURL(WebGetStruct *web, char *url, int32_t size, uint32_t flags)
{
    if (!String_ExpandFlags(url, size, web, WebGet_ExpandURLVariable, flags | STRING_EXPAND_NO_ENVIRONMENT))
        Debug_Log("URL variables left as written (expansion failed)\n");
}

static int WebGet_StartInt(WebGetStruct *web, const char *url, const char *query, uint32_t flags)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(url);
    OZUL_CHECK_POINTER(query);
    // A first pass that brings the URL into its normal form, scheme included, before the query is
    // joined and the variables are expanded.
    WebGet_SetCurrentURL(web, url);
    char work[WEBGET_URL_SIZE];
    WebGet_GetURL(web, work, sizeof work);
    if (query[0]) {
        // The query may come with a leading "&" or "?", or with neither. The separator is chosen
        // below from what the URL has already.
        if (query[0] == '&')
            ++query;
        const char *mark = std::strchr(work, '?');
        if (query[0] != '?') {
            // Joined with "&" to a query the URL has already; nothing after a bare "?".
            if (!mark)
                String_Append(sizeof work, work, "?");
            else if (mark[1] != '\0')
                String_Append(sizeof work, work, "&");
        } else if (mark) {
            ++query;
            if (mark[1] != '\0')
                String_Append(sizeof work, work, "&");
        }
        String_Append(sizeof work, work, query);
    }
    // Expanded before the filter is asked, so that the filter judges the real URL.
    WebGet_ExpandURL(web, work, sizeof work, flags);
    // Set before the filter runs, so the filter can ask WebGet_IsOutsideOrigin about this URL.
    web->outsideOrigin = (flags & STRING_EXPAND_OUTSIDE_ORIGIN) ? 1 : 0;
    if (WebGet_Filter && !WebGet_Filter(web, WebGet_FilterContext, work, sizeof work)) {
        char masked[WEBGET_URL_SIZE];
        WebGet_MaskURL(work, masked, sizeof masked);
        Debug_Log("URL refused by the URL filter [%s]\n", masked);
        // The phase has not been touched, so a refused URL queues no request.
        return 0;
    }
    // The filter may rewrite the buffer; this keeps it terminated whatever was put there.
    work[sizeof work - 1] = '\0';
    // The second expansion serves variables that the filter put into the URL.
    WebGet_ExpandURL(web, work, sizeof work, flags);
    WebGet_SetCurrentURL(web, work);
    // Taken from the final URL, after the filter. A redirect changes host but not this field,
    // which is how WebGet_CredentialApplies notices that the request has left its first host.
    String_Copy(web->credentialHost, sizeof web->credentialHost, web->host);
    // Nothing is sent here: the work begins with the next WebGet_Process call. The old connection
    // is left open, so that the start-up step can use it again for the same host.
    WebGet_SetPhase(web, WEBGET_PHASE_QUEUED);
    return 1;
}

int WebGet_Start(WebGetStruct *web, const char *url, const char *query)
{
    return WebGet_StartInt(web, url, query, 0);
}

int WebGet_StartOutside(WebGetStruct *web, const char *url, const char *query)
{
    // The flag narrows the variables that are expanded and is remembered in outsideOrigin.
    return WebGet_StartInt(web, url, query, STRING_EXPAND_OUTSIDE_ORIGIN);
}

int WebGet_StartRequest(WebGetStruct *web, const char *url)
{
    return WebGet_Start(web, url, "");
}

// ---- Request ---------------------------------------------------------------------

// Appends raw text to the request in the header buffer, growing it as needed: a
// request line is never cut to fit.
static int WebGet_AppendRequest(WebGetStruct *web, const char *text, size_t length)
{
    // One byte more than the text, for the terminator. It is not counted in headerLength, so the
    // next piece overwrites it.
    if (!WebGet_ReserveHeader(web, static_cast<uint64_t>(web->headerLength) + length + 1))
        return 0;
    std::memcpy(web->header + web->headerLength, text, length);
    web->headerLength += static_cast<uint32_t>(length);
    web->header[web->headerLength] = '\0';
    return 1;
}

static int WebGet_AppendLine(WebGetStruct *web, const char *name, const char *value)
{
    // Stops at the first piece that does not fit and may leave half a line behind;
    // WebGet_BuildRequest then throws the whole request away.
    return WebGet_AppendRequest(web, name, std::strlen(name)) && WebGet_AppendRequest(web, ": ", 2) &&
           WebGet_AppendRequest(web, value, std::strlen(value)) && WebGet_AppendRequest(web, "\r\n", 2);
}

// Writes a built-in header line, unless a custom header of the same name overrides
// it (an empty custom value suppresses the line). 0 only when the request grew too big.
static int WebGet_WriteHeaderLine(WebGetStruct *web, const char *name, const char *value)
{
    for (WebGetHeaderStruct *h = web->headers; h; h = h->next) {
        // Marking the custom header as written keeps the closing loop of WebGet_BuildRequest from
        // sending it a second time. Its own spelling of the name is the one that goes out.
        if (!h->written && strcasecmp(h->name, name) == 0) {
            h->written = 1;
            name = h->name;
            value = h->value;
            break;
        }
    }
    if (value[0] == '\0')
        return 1;
    return WebGet_AppendLine(web, name, value);
}

// Credentials go only to the host (with port) the request was started for.
static int WebGet_CredentialApplies(WebGetStruct *web)
{
    return web->authorization[0] && strcasecmp(web->host, web->credentialHost) == 0;
}

// The URL as it goes into an absolute-form request line: without user information.
static void WebGet_URLWithoutUser(const char *url, char *output, int32_t size)
{
    const char *authority = std::strstr(url, "://");
    authority = authority ? authority + 3 : url;
    size_t span = std::strcspn(authority, "/?#");
    const char *at = static_cast<const char *>(std::memchr(authority, '@', span));
    if (!at) {
        String_Copy(output, size, url);
        return;
    }
    String_Format(output, size, "%.*s%s", static_cast<int32_t>(authority - url), url, at + 1);
}

// Builds the request line, the headers and a body taken from the query in the header buffer, which
// later receives the response header. host, cookies and credentials come from the object, so
// WebGet_SetCurrentURL must have run for the same URL. After the first piece that does not fit, ok
// skips the rest.
int WebGet_BuildRequest(WebGetStruct *web, const char *url, int32_t method)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(url);
    // The marks belong to one request; a retry builds the request again and must start without
    // them.
    for (WebGetHeaderStruct *h = web->headers; h; h = h->next)
        h->written = 0;
    web->headerLength = 0;
    web->headerCursor = 0;
    char copy[WEBGET_URL_SIZE];
    WebGet_URLWithoutUser(url, copy, sizeof copy);
    const char *queryBody = nullptr;
    if (method == WEBGET_METHOD_POST && !web->postData) {
        char *mark = std::strchr(copy, '?');
        if (mark) {
            *mark = '\0';
            queryBody = mark + 1;
        } else {
            Debug_Log("Post specified without an '?' [%s]...\n", "");
        }
    }
    // Marking Accept-Encoding as written keeps a custom header of that name out of a HEAD request.
    if (method == WEBGET_METHOD_HEAD)
        for (WebGetHeaderStruct *h = web->headers; h; h = h->next)
            if (strcasecmp(h->name, "Accept-Encoding") == 0)
                h->written = 1;
    const char *host = std::strstr(copy, "://");
    host = host ? host + 3 : copy;
    // Everything from the first slash behind the host on; without one, "/" is asked for.
    const char *target = std::strchr(host, '/');
    char line[WEBGET_URL_SIZE + 64];
    static const char *const methods[] = {"GET", "POST", "HEAD"};
    const char *methodName = method >= 1 && method <= 3 ? methods[method - 1] : "GET";
    String_Format(line, sizeof line, "%s %s HTTP/%.1f\r\n", methodName,
                  web->proxyOn ? copy : (target ? target : "/"), web->httpVersion);
    int ok = WebGet_AppendRequest(web, line, std::strlen(line));
    ok = ok && WebGet_WriteHeaderLine(web, "Accept", "*/*");
    ok = ok && WebGet_WriteHeaderLine(web, "Accept-Language", "en-us");
    // 0 and 0 mean no range. A start of 100 with an end of 0 asks for "bytes=100-", and with an
    // end of 199 for "bytes=100-199".
    if (ok && (web->rangeStart != 0 || web->rangeEnd != 0)) {
        char range[80];
        if (web->rangeEnd != 0)
            String_Format(range, sizeof range, "bytes=%I64d-%I64d", web->rangeStart, web->rangeEnd);
        else
            String_Format(range, sizeof range, "bytes=%I64d-", web->rangeStart);
        ok = WebGet_WriteHeaderLine(web, "Range", range);
    }
    if (ok && method == WEBGET_METHOD_POST)
        ok = WebGet_WriteHeaderLine(web, "Content-Type", "application/x-www-form-urlencoded");
    ok = ok && WebGet_WriteHeaderLine(web, "User-Agent", "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)");
    ok = ok && WebGet_WriteHeaderLine(web, "Host", web->host);
    if (ok && method == WEBGET_METHOD_POST && (web->postData || queryBody)) {
        char length[32];
        String_Format(length, sizeof length, "%d",
                      web->postData ? static_cast<int32_t>(web->postLength)
                                    : static_cast<int32_t>(std::strlen(queryBody)));
        ok = WebGet_WriteHeaderLine(web, "Content-Length", length);
    }
    ok = ok && WebGet_WriteHeaderLine(web, "Connection", web->keepAlive ? "Keep-Alive" : "close");
    if (ok && WebGet_HasCookies(web)) {
        char cookies[16384];
        WebGet_BuildCookieHeader(web, cookies, sizeof cookies);
        // Written without WebGet_WriteHeaderLine, so a custom header named Cookie does not replace
        // this line; the closing loop sends it as a line of its own.
        ok = WebGet_AppendLine(web, "Cookie", cookies);
    }
    ok = ok && WebGet_WriteHeaderLine(web, "Pragma", "no-cache");
    char basic[WEBGET_NAME_SIZE + 8];
    if (ok && WebGet_CredentialApplies(web)) {
        String_Format(basic, sizeof basic, "Basic %s", web->authorization);
        ok = WebGet_WriteHeaderLine(web, "Authorization", basic);
    }
    if (ok && web->proxyOn && web->proxyAuthorization[0]) {
        String_Format(basic, sizeof basic, "Basic %s", web->proxyAuthorization);
        ok = WebGet_WriteHeaderLine(web, "Proxy-Authorization", basic);
    }
    // The buffer has held the encoded credentials, which can be turned back into the password, so
    // it is wiped.
    std::memset(basic, 0, sizeof basic);
    // What no built-in line has used goes out now, in the order it was added. An empty value,
    // which serves to suppress a built-in line, sends nothing.
    for (WebGetHeaderStruct *h = web->headers; ok && h; h = h->next)
        if (!h->written && h->value[0]) {
            h->written = 1;
            ok = WebGet_AppendLine(web, h->name, h->value);
        }
    ok = ok && WebGet_AppendRequest(web, "\r\n", 2);
    // The body follows the empty line in the same buffer, so the request phase sends both as one
    // block.
    if (ok && queryBody)
        ok = WebGet_AppendRequest(web, queryBody, std::strlen(queryBody));
    if (!ok) {
        Debug_Log("Request header too large for '%s'\n", web->host);
        // Drops the half-built request, so that none of it can be sent.
        web->headerLength = 0;
        return 0;
    }
    return 1;
}

// ---- Response header ------------------------------------------------------------

// Finds the end of a header in [data + from, data + length): the earlier of
// "\r\n\r\n" and "\n\n" ("\n\n" only when it begins strictly before). *at is where
// the terminator begins, *size its length.
static int WebGet_FindHeaderEnd(const uint8_t *data, int64_t from, int64_t length, int64_t *at, int32_t *size)
{
    // Bounds are tested before each look ahead: two bytes for the short form, four for the long
    // one. A terminator cut off by the end of the data is not found yet; the caller searches again
    // when more has arrived, from a little before the old end.
    for (int64_t i = from < 0 ? 0 : from; i + 1 < length; ++i) {
        if (data[i] == '\n' && data[i + 1] == '\n') {
            *at = i;
            *size = 2;
            return 1;
        }
        if (i + 3 < length && data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n') {
            *at = i;
            *size = 4;
            return 1;
        }
    }
    return 0;
}

// The name is passed with its colon, as "Content-Length:", and is compared regardless of case. The
// first match gives the value, without leading blanks and up to the end of its line; a value
// longer than the buffer is cut. The text searched must end in a NUL.
int WebGet_FindHeaderValue(WebGetStruct *web, const char *name, char *output, int32_t size)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(output);
    if (size > 0)
        output[0] = '\0';
    if (!web->header || web->headerLength == 0 || size < 2)
        return 0;
    size_t nameLength = std::strlen(name);
    const char *text = web->header;
    for (const char *p = text; (p = strcasestr(p, name)) != nullptr; p += 1) {
        // A match counts at the start of the text or right behind a control byte, that is, at the
        // start of a line. This keeps "Content-Length:" from matching inside "X-Content-Length:".
        if (p != text && !WebGet_IsControl(p[-1]))
            continue;
        const char *value = p + nameLength;
        while (*value == ' ' || *value == '\t')
            ++value;
        int32_t n = 0;
        while (n < size - 2 && !WebGet_IsControl(value[n]))
            ++n;
        std::memcpy(output, value, static_cast<size_t>(n));
        output[n] = '\0';
        return 1;
    }
    return 0;
}

int WebGet_GetHeader(WebGetStruct *web, const char *name, char *output)
{
    char withColon[72];
    // A name of up to 69 characters, the colon and the terminator fit in the 72 bytes; a longer
    // name is cut. The caller's output must hold WEBGET_TEXT_SIZE characters.
    String_Format(withColon, sizeof withColon, "%.69s:", name);
    return WebGet_FindHeaderValue(web, withColon, output, WEBGET_TEXT_SIZE);
}

// Skips the status line. The pointer leads into the header buffer, so it holds only until the next
// attempt or response changes that buffer.
const char *WebGet_GetFirstHeaderLine(WebGetStruct *web)
{
    WebGet_Check(web);
    const char *cursor = web->header;
    if (!cursor || web->headerLength == 0)
        return nullptr;
    return WebGet_NextHeaderLine(&cursor) ? cursor : nullptr;
}

int WebGet_NextHeaderLine(const char **cursor)
{
    OZUL_CHECK_POINTER(cursor);
    const char *p = *cursor;
    // Passes the rest of the current line, then every blank and line end behind it, so an empty
    // line never counts as a line. From "HTTP/1.0 200 OK" the cursor moves to the "A" of a
    // following "A: 1".
    while (*p && !WebGet_IsControl(*p))
        ++p;
    while (*p && static_cast<unsigned char>(*p) <= 0x20)
        ++p;
    *cursor = p;
    return *p != '\0';
}

int WebGet_SplitHeaderLine(const char *line, char *name, char *value)
{
    OZUL_CHECK_POINTER(line);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(value);
    // Both outputs need room for 1023 bytes: 1022 characters and the terminator. What is longer is
    // read past but not stored, so the value is still found behind an overlong name.
    int32_t n = 0;
    const char *p = line;
    while (*p && *p != ':' && !WebGet_IsControl(*p)) {
        if (n < 1022)
            name[n++] = *p;
        ++p;
    }
    name[n] = '\0';
    // A line without a colon is all name and gets an empty value.
    if (*p == ':')
        ++p;
    while (*p == ' ' || *p == '\t')
        ++p;
    n = 0;
    while (*p && !WebGet_IsControl(*p)) {
        if (n < 1022)
            value[n++] = *p;
        ++p;
    }
    value[n] = '\0';
    return 1;
}

// Reads one "name=value" and leaves the cursor on the ";" or the line end behind it; the next call
// skips the separator. "a=1; secure" gives a with 1, then secure with an empty value, then 0.
// Texts too long for their buffers are cut.
int WebGet_NextCookiePair(const char **cursor, char *name, int32_t nameSize, char *value, int32_t valueSize)
{
    OZUL_CHECK_POINTER(cursor);
    const char *p = *cursor;
    name[0] = '\0';
    value[0] = '\0';
    while (*p == ' ' || *p == ';' || *p == '\t')
        ++p;
    if (WebGet_IsControl(*p) || *p == '\0') {
        *cursor = p;
        return 0;
    }
    int32_t n = 0;
    while (*p && *p != ';' && *p != '=' && !WebGet_IsControl(*p)) {
        if (n < nameSize - 1)
            name[n++] = *p;
        ++p;
    }
    name[n] = '\0';
    n = 0;
    if (*p == '=') {
        ++p;
        // Only ";" or the line end closes the value, so "a=b=c" gives the value "b=c".
        while (*p && *p != ';' && !WebGet_IsControl(*p)) {
            if (n < valueSize - 1)
                value[n++] = *p;
            ++p;
        }
    }
    value[n] = '\0';
    *cursor = p;
    return 1;
}

// Walks the text as cookie pairs split at ";": "1; max-age=60" gives "60". The output must hold
// WEBGET_TEXT_SIZE characters and is empty when nothing is found.
int WebGet_FindMaxAge(const char *value, char *output)
{
    OZUL_CHECK_POINTER(value);
    OZUL_CHECK_POINTER(output);
    output[0] = '\0';
    char name[80], item[WEBGET_TEXT_SIZE];
    const char *cursor = value;
    while (WebGet_NextCookiePair(&cursor, name, sizeof name, item, sizeof item)) {
        String_Trim(name, " \t");
        if (strcasecmp(name, "max-age") == 0) {
            String_Copy(output, WEBGET_TEXT_SIZE, item);
            return 1;
        }
    }
    return 0;
}

// Every "Set-Cookie:" at a line start: the first pair is the cookie, the rest its
// attributes. A Domain that the host does not domain-match is dropped (the cookie
// is then host-only), so a server cannot set cookies for other sites.
static void WebGet_ParseCookies(WebGetStruct *web)
{
    const char *text = web->header;
    static const char key[] = "Set-Cookie:";
    char host[WEBGET_NAME_SIZE];
    WebGet_HostName(web->host, host, sizeof host);
    for (const char *p = text; (p = strcasestr(p, key)) != nullptr; ++p) {
        if (p != text && !WebGet_IsControl(p[-1]))
            continue;
        // sizeof counts the terminating NUL of the key, hence the -1.
        const char *cursor = p + sizeof key - 1;
        while (*cursor == ' ' || *cursor == '\t')
            ++cursor;
        char name[512], value[1024], attribute[512], attributeValue[512];
        char path[512] = "", domain[512] = "";
        int32_t secure = 0;
        if (!WebGet_NextCookiePair(&cursor, name, sizeof name, value, sizeof value))
            continue;
        String_Trim(name, " \t");
        // A pair without a name, such as "=x", cannot be stored or sent back in a useful way and
        // is skipped.
        if (name[0] == '\0')
            continue;
        while (WebGet_NextCookiePair(&cursor, attribute, sizeof attribute, attributeValue, sizeof attributeValue)) {
            String_Trim(attribute, " \t");
            if (String_StartsWithNoCase(attribute, "secure"))
                secure = 1;
            else if (String_StartsWithNoCase(attribute, "domain"))
                String_Copy(domain, sizeof domain, attributeValue);
            else if (String_StartsWithNoCase(attribute, "path"))
                String_Copy(path, sizeof path, attributeValue);
        }
        int32_t hostOnly = 0;
        // Leaves out a leading dot, so that ".org" is judged like "org" below.
        const char *bare = domain + (domain[0] == '.');
        // A domain without an inner dot covers too much: for the host "a.example.org", "org" would
        // pass the domain match but is still refused. It is accepted when it is the host itself,
        // such as "localhost". Whatever is refused here leaves a cookie for the exact host.
        if (domain[0] == '\0' || !WebGet_DomainMatches(host, domain) ||
            (!std::strchr(bare, '.') && strcasecmp(bare, host) != 0)) {
            if (domain[0] && !WebGet_DomainMatches(host, domain))
                Debug_Log("Cookie domain [%s] does not match host [%s]: kept for the host only\n", domain, host);
            String_Copy(domain, sizeof domain, host);
            hostOnly = 1;
        }
        WebGet_StoreCookie(web, name, value, path, domain, secure, hostOnly);
    }
}

// Content-Disposition's filename= value: quotes group, ";" or a blank ends it.
static void WebGet_DispositionName(WebGetStruct *web)
{
    char disposition[1024];
    if (!WebGet_FindHeaderValue(web, "Content-Disposition:", disposition, sizeof disposition))
        return;
    const char *mark = strcasestr(disposition, "filename=");
    if (!mark)
        return;
    // Nine is the length of "filename=".
    const char *p = mark + 9;
    char name[WEBGET_NAME_SIZE];
    int32_t n = 0;
    int quoted = 0;
    for (; *p; ++p) {
        // Quotes switch the grouping and are not copied: filename="a b.torrent" gives a b.torrent,
        // while the same text without quotes ends at the blank.
        if (*p == '"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && (*p == ';' || *p == ' '))
            break;
        if (n < WEBGET_NAME_SIZE - 1)
            name[n++] = *p;
    }
    name[n] = '\0';
    // The name comes from the server, so path parts and control bytes are removed. When nothing
    // remains, the name taken from the URL stays.
    WebGet_SanitizeFileName(name);
    if (name[0])
        String_Copy(web->contentFileName, sizeof web->contentFileName, name);
}

// Reads a decimal Content-Length; refuses signs, blanks inside, and values beyond
// 63 bits.
static int WebGet_ParseLength(const char *text, int64_t *length)
{
    *length = 0;
    if (*text < '0' || *text > '9')
        return 0;
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        uint64_t digit = static_cast<uint64_t>(*text - '0');
        // Tests before multiplying, so the value cannot overflow. 9223372036854775807 passes, as
        // its last step compares 922337203685477580 with the same number; with a final 8 the bound
        // is one lower and the text is refused.
        if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    // Blanks behind the number are allowed, anything else makes the length invalid.
    while (*text == ' ' || *text == '\t')
        ++text;
    if (*text != '\0')
        return 0;
    *length = static_cast<int64_t>(value);
    return 1;
}

static void WebGet_ParseStatus(WebGetStruct *web)
{
    const char *h = strcasestr(web->header, "HTTP/");
    if (!h)
        return;
    double version = 0;
    char number[16];
    int32_t n = 0;
    // Takes digits and dots behind "HTTP/", at most 15 of them; when they form no number, the
    // version set at the start of the attempt stays.
    for (const char *p = h + 5; n < 15 && ((*p >= '0' && *p <= '9') || *p == '.'); ++p)
        number[n++] = *p;
    number[n] = '\0';
    if (String_ToDouble(number, &version))
        web->responseVersion = version;
    // The status is looked for nine characters in, behind "HTTP/1.1 ", so the line must be at
    // least that long.
    if (std::strlen(h) >= 9) {
        int32_t status = 0;
        const char *s = h + 9;
        while (*s == ' ')
            ++s;
        // Reads at most three digits: "HTTP/1.0 404 x" gives 404.
        for (int digits = 0; *s >= '0' && *s <= '9' && digits < 3; ++s, ++digits)
            status = status * 10 + (*s - '0');
        // result starts out as the HTTP status and may be replaced by one of the client's own
        // codes later; httpStatus keeps what the server said.
        web->result = web->httpStatus = status;
    }
    if (web->verbose)
        Debug_Log("HTTP Return value [%d][v%.1f]\n", web->httpStatus, web->responseVersion);
}

// Both numbers of "bytes a-b/total", *start and *end; 0 when they are not there.
static int WebGet_ParseContentRange(WebGetStruct *web, int64_t *start, int64_t *end)
{
    char range[WEBGET_TEXT_SIZE];
    if (!WebGet_FindHeaderValue(web, "Content-Range:", range, sizeof range))
        return 0;
    const char *p = strcasestr(range, "bytes");
    if (!p)
        return 0;
    p += 5;
    // Accepts "bytes=" as well as "bytes ".
    while (*p == ' ' || *p == '=')
        ++p;
    char *after = nullptr;
    if (*p < '0' || *p > '9')
        return 0;
    long long a = std::strtoll(p, &after, 10);
    if (*after != '-' || after[1] < '0' || after[1] > '9')
        return 0;
    long long b = std::strtoll(after + 1, nullptr, 10);
    *start = a;
    *end = b;
    return 1;
}

int WebGet_CheckContentRange(WebGetStruct *web)
{
    WebGet_Check(web);
    // Without a range in the request there is nothing to compare.
    if (web->rangeStart == 0 && web->rangeEnd == 0)
        return 1;
    // Asking for 0 to 999 of a file of 1000 bytes is asking for all of it, so a plain 200 with
    // that length is as good as a 206.
    if (web->rangeStart == 0 && web->contentLengthKnown && web->rangeEnd + 1 == web->contentLength &&
        web->httpStatus == 200)
        return 1;
    // A redirect carries no part of the file; the range is checked again on the answer that
    // follows it.
    if (web->httpStatus >= 300 && web->httpStatus <= 399)
        return 1;
    if (web->httpStatus != 206)
        return 0;
    int64_t a = 0, b = 0;
    if (!WebGet_ParseContentRange(web, &a, &b))
        return 0;
    return a <= b && a == web->rangeStart && b == web->rangeEnd;
}

// Takes a header either from the header buffer itself, as the header phase passes it, or from
// foreign memory, which is then copied up to its terminator. Fills in the fields about length,
// chunks, name, ranges and status that the body phase works by.
int WebGet_ParseResponseHeader(WebGetStruct *web, const char *data, int64_t length)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(data);
    if (data != web->header) {
        int64_t at = 0;
        int32_t size = 0;
        if (!WebGet_FindHeaderEnd(reinterpret_cast<const uint8_t *>(data), 0, length, &at, &size)) {
            Debug_Log("Unable to find termination to header (%I64d)\n", length);
            return 0;
        }
        int64_t headerLength = at + size;
        if (!WebGet_ReserveHeader(web, static_cast<uint64_t>(headerLength) + 10))
            return 0;
        std::memcpy(web->header, data, static_cast<size_t>(headerLength));
        web->header[headerLength] = '\0';
        web->headerLength = static_cast<uint32_t>(headerLength);
    }
    WebGet_ParseCookies(web);
    char value[1024];
    web->contentLength = 0;
    web->contentLengthKnown = 0;
    if (WebGet_FindHeaderValue(web, "Content-Length:", value, sizeof value)) {
        if (!WebGet_ParseLength(value, &web->contentLength)) {
            Debug_Log("Content-Length refused [%s]\n", value);
            // The status is read first, because WebGet_ParseStatus also writes result and would
            // overwrite the error set on the next line.
            WebGet_ParseStatus(web);
            web->result = WEBGET_RESULT_CHUNKED;
            return 0;
        }
        web->contentLengthKnown = 1;
    }
    web->chunked = WebGet_FindHeaderValue(web, "Transfer-Encoding:", value, sizeof value) &&
                   strcasecmp(value, "chunked") == 0;
    // The URL gives the name first; a Content-Disposition header, if it names a file, then
    // replaces it.
    WebGet_NameFromURL(web->url, web->contentFileName);
    WebGet_DispositionName(web);
    web->rangesSupported =
        WebGet_FindHeaderValue(web, "Accept-Ranges:", value, sizeof value) && strcasestr(value, "bytes") != nullptr;
    // Must run before the range check, which judges by httpStatus.
    WebGet_ParseStatus(web);
    if (!WebGet_CheckContentRange(web)) {
        int64_t a = -1, b = -1;
        // A 206 whose range is missing or does not begin at 0 cannot stand in for the whole
        // content. A mismatch with a start of 0, or with another status, is delivered from offset
        // 0.
        int wrongStart = web->httpStatus == 206 && (!WebGet_ParseContentRange(web, &a, &b) || a != 0);
        if (web->verbose)
            Debug_Log("Byterange mismatch %d:[%I64d-%I64d] - starting from 0\n", web->httpStatus, web->rangeStart,
                      web->rangeEnd);
        // Forgetting the range and setting the flag tells the caller that the data begins at 0 and
        // not at the offset it asked for.
        web->rangeStart = web->rangeEnd = 0;
        web->rangeMismatch = 1;
        // A part that starts elsewhere than asked cannot be taken as the content
        // from 0: delivering it would put bytes at the wrong offsets.
        if (wrongStart) {
            Debug_Log("Byte range answer starts at %I64d, not at the asked offset\n", a);
            web->result = WEBGET_RESULT_RANGE;
            return 0;
        }
    } else {
        web->rangeMismatch = 0;
    }
    if (web->headerLength == 0) {
        Debug_Log("Buffer header is not filled for '%s'\n", web->requestURL);
        return 0;
    }
    return 1;
}

// ---- Body -----------------------------------------------------------------------

int WebGet_MemorySinkWrite(WebGetStruct *web, void *, const uint8_t *data, int32_t length, int32_t *accepted)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(accepted);
    *accepted = 1;
    if (length <= 0)
        return 1;
    uint64_t held = web->bodyHeld, total = held + static_cast<uint64_t>(length);
    // Compared before anything is copied, so the bytes that would exceed the limit are not kept,
    // not even in part. A negative limit means none.
    if (web->memoryLimit >= 0 && total > static_cast<uint64_t>(web->memoryLimit)) {
        Debug_Log("Body exceeds the memory limit [%I64d > %I64d]\n", static_cast<int64_t>(total), web->memoryLimit);
        web->sizeExceeded = 1;
        return 0;
    }
    // Grows while at least a unit would still be free, so there is always room for the terminator.
    if (total + WEBGET_BUFFER_UNIT >= web->bodyCapacity) {
        uint64_t k = total / WEBGET_BUFFER_UNIT + 1;
        // Adds about a tenth on top, so that a long body is copied less often: at a total of
        // exactly 25 units, k is 26 and the new capacity 28 units.
        uint64_t capacity = (k + k / 10) * WEBGET_BUFFER_UNIT;
        // Memory_Alloc takes a signed 32-bit size, so a larger buffer is reported as a body that
        // is too big.
        if (capacity > static_cast<uint64_t>(INT32_MAX)) {
            web->sizeExceeded = 1;
            return 0;
        }
        char *grown = WebGet_AllocBuffer(static_cast<uint32_t>(capacity));
        if (!grown) {
            web->sizeExceeded = 1;
            return 0;
        }
        std::memcpy(grown, web->body, held);
        WebGet_FreeBuffer(web->body, web->bodyCapacity);
        web->body = grown;
        web->bodyCapacity = static_cast<uint32_t>(capacity);
    }
    std::memcpy(web->body + held, data, static_cast<size_t>(length));
    web->bodyHeld = static_cast<uint32_t>(total);
    web->body[total] = '\0';
    return 1;
}

// Both ways of reading a body end here. The counters move before the callback runs, so they also
// include a block that the callback turns down.
static int WebGet_DeliverBody(WebGetStruct *web, const uint8_t *data, int32_t length, int32_t *accepted)
{
    web->received += length;
    web->delivered += length;
    return web->dataCallback(web, web->dataContext, data, length, accepted);
}

// Tells a body over the size limit from one the data callback refused. Returns 0, so that callers
// can pass it straight on.
static int WebGet_RefuseBody(WebGetStruct *web)
{
    web->result = web->sizeExceeded ? WEBGET_RESULT_SIZE : WEBGET_RESULT_ABORT;
    return 0;
}

// Copies a line without its end to output, which needs 70 bytes, and sets *consumed to the length
// with the end. 0 means that more bytes are needed, or that the line has no end yet; nothing is
// consumed then.
int WebGet_ReadChunkLine(const uint8_t *cursor, int32_t available, char *output, int32_t *consumed)
{
    OZUL_CHECK_POINTER(cursor);
    OZUL_CHECK_POINTER(output);
    OZUL_CHECK_POINTER(consumed);
    *consumed = 0;
    output[0] = '\0';
    // The terminator must lie within all but the last 2 buffered bytes, so that the
    // byte after it is known (telling CR LF and LF CR from a lone LF).
    for (int32_t i = 0; i + 2 < available; ++i) {
        if (cursor[i] != '\r' && cursor[i] != '\n')
            continue;
        int32_t terminator = 1;
        if ((cursor[i] == '\r' && cursor[i + 1] == '\n') || (cursor[i] == '\n' && cursor[i + 1] == '\r'))
            terminator = 2;
        // For "1A" with CR LF, six buffered bytes are needed: i is 2 and the end 2 long, and 4 is
        // not above 6 - 2, so the line is taken. With five bytes it waits.
        if (i + terminator > available - 2)
            return 0;
        int32_t kept = i < 69 ? i : 69;
        std::memcpy(output, cursor, static_cast<size_t>(kept));
        output[kept] = '\0';
        *consumed = i + terminator;
        return 1;
    }
    return 0;
}

static int WebGet_HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Ends the body for good: the result stops the body phase, and the returned 0 becomes the pump's
// answer.
static int WebGet_ChunkError(WebGetStruct *web, int32_t size, int32_t consumed, const char *line)
{
    Debug_Log("Excessive chunked size [%d] %d = (%s)\n", size, consumed, line);
    web->result = WEBGET_RESULT_CHUNKED;
    web->chunkRemaining = -1;
    return 0;
}

// The bytes that end a chunk's data: CR LF or a lone LF. 1 with *step, 0 when more
// bytes are needed, -1 when something else follows the data.
static int WebGet_ChunkDataEnd(const uint8_t *p, int32_t available, int32_t *step)
{
    *step = 0;
    if (available < 1)
        return 0;
    if (p[0] == '\n') {
        *step = 1;
        return 1;
    }
    if (p[0] != '\r')
        return -1;
    if (available < 2)
        return 0;
    if (p[1] != '\n')
        return -1;
    *step = 2;
    return 1;
}

// Takes the buffered bytes apart into sizes and data. chunkRemaining, chunkCount and lastChunkSeen
// carry the position from call to call, so a chunk may be split anywhere between reads. "4", CR
// LF, "abcd", CR LF, "0", CR LF, CR LF delivers "abcd" and uses up all 14 bytes.
static int WebGet_PumpChunked(WebGetStruct *web, int32_t *accepted, int32_t *finished)
{
    const uint8_t *buffer = web->receive;
    int32_t available = static_cast<int32_t>(web->receiveFilled), pos = 0;
    int ok = 1;
    while (pos < available && !web->lastChunkSeen) {
        if (web->chunkRemaining > 0) {
            // Delivers what is there, at most to the end of the chunk; the rest of a chunk comes
            // with later reads.
            int32_t n = available - pos < web->chunkRemaining ? available - pos : web->chunkRemaining;
            if (!WebGet_DeliverBody(web, buffer + pos, n, accepted)) {
                web->chunkRemaining = -1;
                ok = WebGet_RefuseBody(web);
                break;
            }
            pos += n;
            web->chunkRemaining -= n;
            continue;
        }
        int32_t step = 0;
        // The first size line has no chunk data in front of it, so no line end is expected there.
        if (web->chunkCount > 0) {
            int end = WebGet_ChunkDataEnd(buffer + pos, available - pos, &step);
            if (end < 0) {
                ok = WebGet_ChunkError(web, 0, 0, "no line end behind the chunk data");
                break;
            }
            if (end == 0)
                break;
        }
        char line[72];
        int32_t consumed = 0;
        // pos has not moved past the data's line end yet. When the size line is still incomplete,
        // both are left in the buffer and read again together next time.
        if (!WebGet_ReadChunkLine(buffer + pos + step, available - pos - step, line, &consumed)) {
            // A line that could still pass the 12-byte rule is at most 12 bytes
            // behind the data end and is found once 2 more bytes follow it.
            if (available - pos >= 14) {
                ok = WebGet_ChunkError(web, 0, available - pos, "no line end");
                break;
            }
            break;
        }
        // The line end behind the data and the size line with its own end may take 12 bytes
        // together, and the line must begin with a hexadecimal digit.
        if (step + consumed > 12 || WebGet_HexDigit(line[0]) < 0) {
            ok = WebGet_ChunkError(web, 0, step + consumed, line);
            break;
        }
        int64_t size = 0;
        // Reads up to the first character that is no digit, so "1A;x" gives 26. Stopping once the
        // size is above INT32_MAX keeps the 64-bit value from overflowing.
        for (const char *p = line; WebGet_HexDigit(*p) >= 0 && size <= INT32_MAX; ++p)
            size = size * 16 + WebGet_HexDigit(*p);
        if (size > INT32_MAX) {
            ok = WebGet_ChunkError(web, -1, step + consumed, line);
            break;
        }
        ++web->chunkCount;
        pos += step + consumed;
        if (size == 0) {
            web->lastChunkSeen = 1;
            *finished = 1;
            // The empty line that ends a body without trailers.
            if (WebGet_ChunkDataEnd(buffer + pos, available - pos, &step) == 1)
                pos += step;
            break;
        }
        web->chunkRemaining = static_cast<int32_t>(size);
    }
    // Moves the bytes not used yet to the front, where the next read appends to them. This also
    // happens after an error.
    std::memmove(web->receive, web->receive + pos, static_cast<size_t>(available - pos));
    web->receiveFilled = static_cast<uint32_t>(available - pos);
    return ok;
}

int WebGet_PumpBody(WebGetStruct *web, int32_t *accepted, int32_t *finished)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(accepted);
    OZUL_CHECK_POINTER(finished);
    if (web->chunked)
        return WebGet_PumpChunked(web, accepted, finished);
    if (web->receiveFilled == 0)
        return 1;
    // Bytes beyond the Content-Length are never handed on: they stay in the receive
    // buffer, where the Body phase sees them as surplus.
    int64_t length = web->receiveFilled;
    // With a length of 1000, 900 delivered and 150 buffered, 100 bytes are handed on and 50 stay.
    if (web->contentLengthKnown && length > web->contentLength - web->delivered)
        length = web->contentLength - web->delivered;
    if (length <= 0)
        return 1;
    uint32_t rest = web->receiveFilled - static_cast<uint32_t>(length);
    int ok = WebGet_DeliverBody(web, web->receive, static_cast<int32_t>(length), accepted);
    // Done before the delivery's result is looked at, so the buffer and its count agree also when
    // the callback refused the data.
    std::memmove(web->receive, web->receive + length, rest);
    web->receiveFilled = rest;
    if (!ok)
        return WebGet_RefuseBody(web);
    return 1;
}

// ---- Transport wrappers -------------------------------------------------------------

static int WebGet_TransportReadInto(WebGetStruct *web, uint8_t *buffer, int32_t room, int32_t *count)
{
    *count = 0;
    if (room <= 0)
        return 1;
    int ok = web->transport.read(web, web->transport.context, buffer, room, count);
    // Only bytes that really arrive restart the I/O clock; a connection that stays silent runs
    // into the time-out in WebGet_Step.
    if (*count > 0)
        web->lastIOTime = WebGet_Now();
    return ok;
}

// Appends behind the bytes already waiting. A full buffer leaves no room, and the read then
// succeeds with a count of 0.
static int WebGet_TransportRead(WebGetStruct *web, int32_t *count)
{
    int32_t room = static_cast<int32_t>(web->receiveCapacity - web->receiveFilled);
    int ok = WebGet_TransportReadInto(web, web->receive + web->receiveFilled, room, count);
    web->receiveFilled += static_cast<uint32_t>(*count);
    return ok;
}

// Bytes of a plain body that may be read straight into the memory the data callback
// lends (*at): never its last byte, which comes through the receive buffer so that
// surplus bytes behind it are seen there as before. 0: read the usual way.
static int32_t WebGet_LentRoom(WebGetStruct *web, uint8_t **at)
{
    *at = nullptr;
    // Direct reading needs a plain body of known length and an empty receive buffer: bytes still
    // waiting there come first in the stream and must be delivered first.
    if (web->dataBufferCallback == nullptr || web->chunked || !web->contentLengthKnown || web->receiveFilled != 0)
        return 0;
    // Holds back the last byte: of 1000 bytes with none delivered, at most 999 go straight into
    // the lent memory.
    int64_t left = web->contentLength - web->delivered - 1;
    if (left <= 0)
        return 0;
    int32_t room = 0;
    *at = web->dataBufferCallback(web, web->dataContext, &room);
    if (*at == nullptr || room <= 0)
        return 0;
    return left < room ? static_cast<int32_t>(left) : room;
}

static int WebGet_TransportSend(WebGetStruct *web, const void *data, int32_t length, int32_t *count)
{
    *count = 0;
    int ok = web->transport.send(web, web->transport.context, data, length, count);
    if (*count > 0)
        web->lastIOTime = WebGet_Now();
    return ok;
}

// The table is copied, so the caller's struct may go away; what its context points to must live
// on. Null brings back the plain socket. The choice is installed at once and again with each
// attempt.
int WebGet_SetTransport(WebGetStruct *web, const WebGetTransport *transport)
{
    WebGet_Check(web);
    web->hasCustomTransport = transport != nullptr;
    if (transport)
        web->customTransport = *transport;
    WebGet_InstallDefaultTransport(web);
    return 1;
}

// ---- Phases ------------------------------------------------------------------------

static void WebGet_StartAttempt(WebGetStruct *web)
{
    web->continueFlag = 1;
    // The reset phase lasts only for this function, which ends by moving on to the lookup.
    WebGet_SetPhase(web, WEBGET_PHASE_RESET);
    WebGet_NormalizePath(web->requestURL, sizeof web->requestURL);
    // requestURL is the master for an attempt: after a redirect it holds the new target, and host,
    // baseURL and the file name are derived from it again here.
    WebGet_SetCurrentURL(web, web->requestURL);
    // Kept to compare with the next Location: a redirect back to this very URL is a loop.
    String_Copy(web->attemptURL, sizeof web->attemptURL, web->requestURL);
    std::memset(web->localAddress, 0, sizeof web->localAddress);
    web->responseVersion = 1.0;
    web->requestStart = web->endTime = web->lastIOTime = 0;
    web->success = web->rangesSupported = web->rangeMismatch = 0;
    web->contentLength = 0;
    web->contentLengthKnown = 0;
    web->receiveFilled = 0;
    web->received = web->delivered = 0;
    web->headerLength = 0;
    web->headerCursor = 0;
    // Bytes of a failed attempt must not precede those of the new one. The buffer itself is kept
    // for use again.
    web->bodyHeld = 0;
    if (web->body)
        web->body[0] = '\0';
    web->httpStatus = 0;
    web->chunkRemaining = 0;
    web->chunkCount = 0;
    web->chunked = 0;
    web->lastChunkSeen = 0;
    web->sizeExceeded = 0;
    web->socketError = 0;
    web->reusedConnection = 0;
    // A retry sends the post data from its beginning.
    web->postCursor = 0;
    web->dataAccepted = 1;
    // A placeholder; if it is still there when the attempts are used up, WebGet_StartupStep
    // reports a failed connect instead.
    web->result = WEBGET_RESULT_RESET;
    WebGet_InstallDefaultTransport(web);
    ++web->attemptCounter;
    WebGet_SetPhase(web, WEBGET_PHASE_LOOKUP);
}

static void WebGet_StartupStep(WebGetStruct *web, int32_t phase)
{
    // Asked on every step through this phase, so also repeatedly while the retry delay runs, not
    // once per attempt. A 0 ends the request as aborted.
    if (web->retryCallback && !web->retryCallback(web, web->retryContext)) {
        WebGet_CloseConnection(web);
        web->result = WEBGET_RESULT_ABORT;
        web->continueFlag = 0;
        return;
    }
    // The delay counts from the start of the last connect or request, not from its failure, so an
    // attempt that took longer than the delay is followed at once. The first attempt and those
    // marked retryAtOnce do not wait.
    if (web->attemptCounter > 0 && !web->retryAtOnce && WebGet_Now() - web->requestStart < web->retryDelay)
        return;
    if (web->attemptCounter >= web->attemptLimit) {
        WebGet_CloseConnection(web);
        if (web->result == WEBGET_RESULT_RESET)
            web->result = WEBGET_RESULT_CONNECT;
        web->continueFlag = 0;
        return;
    }
    web->retryAtOnce = 0;
    if (web->verbose)
        Debug_Log("Attempt %d (of %d) : %d [%d]\n", web->attemptCounter + 1, web->attemptLimit, web->continueFlag,
                  web->retryDelay);
    // Must come before the test for a kept connection, because it sets host from the URL to be
    // requested.
    WebGet_StartAttempt(web);
    // Looks at the phase the step began with, as the current one is already the lookup. Only a
    // first attempt may use the kept connection; a retry gets a new one.
    if (phase == WEBGET_PHASE_STARTUP && web->keepAlive && strcasecmp(web->lastConnectedHost, web->host) == 0 &&
        Socket_IsOpen(web->socket)) {
        if (web->verbose)
            Debug_Log("Persistent connection in use - skipping connection phase\n");
        // The attempt has just set this to 0; without a fresh value the time-out test at the end
        // of the step would fire immediately.
        web->lastIOTime = WebGet_Now();
        // Lets the header phase recognise a server that had dropped the kept connection, which is
        // not counted as a failed attempt.
        web->reusedConnection = 1;
        WebGet_SetPhase(web, WEBGET_PHASE_REQUEST);
        return;
    }
    if (web->verbose)
        Debug_Log("Close connection\n");
    // Any other attempt starts without the old connection and goes on with the lookup phase set
    // above.
    WebGet_CloseConnection(web);
}

// Resolves the machine to connect to, which is the proxy when there is one and otherwise the URL's
// host. A 0 sends the request to the retry phase, with result saying why.
static int WebGet_LookupPhase(WebGetStruct *web)
{
    char masked[WEBGET_URL_SIZE];
    if (web->proxyOn) {
        char host[WEBGET_NAME_SIZE];
        uint32_t port = 0;
        WebGet_ParseProxyURL(web, host, sizeof host, &port);
        // The credentials are derived afresh with each lookup, since WebGet_SetProxy has cleared
        // them.
        WebGet_SetProxyCredentials(web);
        if (!Socket_ResolveURL(web->proxyURL, &web->resolved)) {
            web->machineName[0] = '\0';
            web->result = WEBGET_RESULT_DNS;
            WebGet_MaskURL(web->proxyURL, masked, sizeof masked);
            Debug_Log("Unable to get machine for Proxy URL '%s'\n", masked);
            return 0;
        }
        String_Copy(web->machineName, sizeof web->machineName, host);
    } else {
        if (!Socket_ResolveURL(web->requestURL, &web->resolved)) {
            web->machineName[0] = '\0';
            web->result = WEBGET_RESULT_DNS;
            WebGet_MaskURL(web->requestURL, masked, sizeof masked);
            Debug_Log("Unable to get machine for URL '%s'\n", masked);
            return 0;
        }
        String_Copy(web->machineName, sizeof web->machineName, web->host);
    }
    // Names the server asked for, also behind a proxy. The start-up step compares it with the next
    // host and, as no connect has happened yet, checks the socket as well.
    String_Copy(web->lastConnectedHost, sizeof web->lastConnectedHost, web->host);
    if (!String_StartsWithNoCase(web->requestURL, "http://") ||
        String_StartsWithNoCase(web->requestURL, "http://mailto:")) {
        web->result = WEBGET_RESULT_TRANSPORT;
        WebGet_MaskURL(web->requestURL, masked, sizeof masked);
        Debug_Log("Unsupported transport type '%s'\n", masked);
        return 0;
    }
    WebGet_SetPhase(web, WEBGET_PHASE_CONNECT);
    return 1;
}

// A wait of 0 ms: it asks for the state of the socket and does not hold up the step.
static int WebGet_IsWritableNow(WebGetStruct *web)
{
    SocketSet_Clear(web->writeSet);
    SocketSet_Add(web->writeSet, web->socket);
    int32_t count = 0;
    return Socket_Wait(nullptr, web->writeSet, nullptr, nullptr, 0, &count) && count > 0 &&
           SocketSet_IsSet(web->writeSet, web->socket);
}

static int WebGet_ConnectPhase(WebGetStruct *web)
{
    const uint8_t *a = web->resolved.address;
    if (web->phaseEntered) {
        // The first step opens the socket and starts the connect; later steps only look whether it
        // is done.
        web->phaseEntered = 0;
        if (web->verbose) {
            char masked[WEBGET_URL_SIZE];
            WebGet_MaskURL(web->requestURL, masked, sizeof masked);
            Debug_Log("Connecting %s (Attempt %d) to URL '%s' [%s] (C:%d) (%d.%d.%d.%d:%d)\n", "Normal",
                      web->attemptCounter, masked, web->machineName, web->cookieCount, a[0], a[1], a[2], a[3],
                      web->resolved.port);
        }
        web->requestStart = WebGet_Now();
        // An open socket is used as it is. A 0 from here sends the request to the retry phase.
        if (!Socket_IsOpen(web->socket) && !Socket_Open(web->socket, SOCKET_KIND_TCP))
            return 0;
        int32_t setup = web->setupTimeout * 1000;
        Socket_SetTimeouts(web->socket, setup, setup, 0);
        // Set before the connect, so that the connect returns at once and the waiting is left to
        // WebGet_Process.
        Socket_SetBlocking(web->socket, 0);
        if (web->noDelay)
            Socket_SetNoDelay(web->socket, 1);
        if (!web->transport.connect(web, web->transport.context, a, web->resolved.port)) {
            char masked[WEBGET_URL_SIZE];
            WebGet_MaskURL(web->requestURL, masked, sizeof masked);
            Debug_Log("Failed on connect callback for URL '%s' (%ipv4:%d)\n", masked, a, web->resolved.port);
            return 0;
        }
        Socket_SetLimits(web->socket, 0, 0);
    }
    web->transport.ready(web, web->transport.context);
    if (WebGet_IsWritableNow(web)) {
        // A finished connect is writable whether it worked or not: its result says which.
        int32_t code = 0;
        Socket_GetOption(web->socket, PLATFORM_SO_ERROR, &code);
        if (code != 0) {
            Debug_Log("Unable to connect [%s] to machine %d.%d.%d.%d:%d\n", Socket_GetErrorText(code), a[0], a[1],
                      a[2], a[3], web->resolved.port);
            Socket_Close(web->socket);
            return 0;
        }
        int32_t io = web->ioTimeout * 1000;
        Socket_SetTimeouts(web->socket, io, io, 0);
        // Starts the I/O clock before the request phase is entered; it was 0 until now and would
        // count as timed out.
        web->lastIOTime = web->connectedTime = WebGet_Now();
        WebGet_SetPhase(web, WEBGET_PHASE_REQUEST);
        uint32_t port = 0;
        Socket_GetLocalAddress(web->socket, web->localAddress, &port);
        return 1;
    }
    // The wait for a connect is bounded by ioTimeout, counted from the first step of this phase.
    if (WebGet_Now() - web->requestStart > web->ioTimeout) {
        char masked[WEBGET_URL_SIZE];
        WebGet_MaskURL(web->requestURL, masked, sizeof masked);
        Debug_Log("Failed on connect timeout for URL '%s'\n", masked);
        return 0;
    }
    return 1;
}

static int WebGet_RequestPhase(WebGetStruct *web)
{
    if (web->phaseEntered) {
        web->phaseEntered = 0;
        // Restarts the clock that the connect phase had set, so the transfer time and the retry
        // delay count from the sending of the request.
        web->requestStart = WebGet_Now();
        if (!WebGet_BuildRequest(web, web->requestURL, web->method)) {
            // The same request would be too large on every attempt, so the request ends instead of
            // going to a retry.
            web->continueFlag = 0;
            return 0;
        }
        // Small post data is copied behind the header and sent with it; setting the cursor to the
        // end marks it as done. Larger data is sent from the caller's memory once the header is
        // out.
        if (web->postData && web->postLength < web->headerCapacity - web->headerLength) {
            std::memcpy(web->header + web->headerLength, web->postData, web->postLength);
            web->headerLength += web->postLength;
            web->postCursor = web->postLength;
        }
    }
    if (web->headerCursor < web->headerLength) {
        int32_t sent = 0;
        if (!WebGet_TransportSend(web, web->header + web->headerCursor,
                                  static_cast<int32_t>(web->headerLength - web->headerCursor), &sent))
            return 0;
        // A send may take only part of the bytes. The cursor keeps the place and the next step
        // continues there.
        web->headerCursor += static_cast<uint32_t>(sent);
    }
    if (web->headerCursor >= web->headerLength && web->postData && web->postCursor < web->postLength) {
        int32_t sent = 0;
        if (!WebGet_TransportSend(web, web->postData + web->postCursor,
                                  static_cast<int32_t>(web->postLength - web->postCursor), &sent))
            return 0;
        web->postCursor += static_cast<uint32_t>(sent);
    }
    if (web->headerCursor >= web->headerLength && (!web->postData || web->postCursor >= web->postLength)) {
        // The request is out and its buffer is now free for the response header.
        web->headerLength = 0;
        WebGet_SetPhase(web, WEBGET_PHASE_HEADER);
    }
    return 1;
}

static int WebGet_FollowRedirect(WebGetStruct *web)
{
    char location[WEBGET_URL_SIZE];
    // A redirect status without a Location is treated as an ordinary answer: 0 lets the header
    // phase go on to the body.
    if (!WebGet_FindHeaderValue(web, "Location:", location, sizeof location))
        return 0;
    ++web->redirectCounter;
    WebGet_ResolveLocation(web->requestURL, web, sizeof web->requestURL, location);
    char masked[WEBGET_URL_SIZE];
    WebGet_MaskURL(web->requestURL, masked, sizeof masked);
    if (web->verbose)
        Debug_Log("HTTP Redirect detected %d:[%s]\n", web->result, masked);
    // The new URL gets the full number of attempts; the redirect counter alone bounds the chain.
    web->attemptCounter = 0;
    // With the initial limit of 4, four redirects are followed and the fifth ends the request with
    // its 3xx as the result.
    if (web->redirectCounter > web->redirectLimit) {
        Debug_Log("HTTP Redirect limit reached [%d > %d]\n", web->redirectCounter, web->redirectLimit);
        web->continueFlag = 0;
    } else if (std::strcmp(web->requestURL, web->attemptURL) == 0) {
        // This catches a URL that leads straight back to itself; a loop through several URLs ends
        // at the redirect limit.
        Debug_Log("HTTP Redirect loop detected [%s]\n", masked);
        web->continueFlag = 0;
    } else if (!web->redirectCallback(web, web->redirectContext, web->requestURL)) {
        // Makes the refused target the current URL, so that WebGet_GetURL can show it to the
        // caller.
        WebGet_SetCurrentURL(web, web->requestURL);
        Debug_Log("HTTP Redirect blocked due to callback response [%s]\n", masked);
        web->result = WEBGET_RESULT_ABORT;
        web->continueFlag = 0;
    } else {
        // The next attempt goes out at once, on a new connection.
        web->retryAtOnce = 1;
        WebGet_CloseConnection(web);
    }
    // 1 means that the answer was a redirect, followed or not. The header phase then leaves for
    // the retry phase, unless continueFlag was cleared, in which case WebGet_Step goes to the
    // clean-up.
    return 1;
}

static int WebGet_HeaderPhase(WebGetStruct *web)
{
    uint32_t before = web->receiveFilled;
    int32_t count = 0;
    int readOk = WebGet_TransportRead(web, &count);
    int64_t at = 0;
    int32_t terminator = 0;
    int found = 0;
    if (count > 0) {
        // Starts four bytes before the new data, so a terminator split between two reads is found:
        // with 100 bytes held and CR LF CR at 97 to 99, the search begins at 96.
        int64_t from = before >= 4 ? static_cast<int64_t>(before) - 4 : 0;
        found = WebGet_FindHeaderEnd(web->receive, from, web->receiveFilled, &at, &terminator);
    }
    if (found) {
        // Keeps the line end of the last header and drops the empty line: for "A: 1" with CR LF CR
        // LF, at is 4 and the length 6.
        int64_t length = at + terminator / 2;
        if (!WebGet_ReserveHeader(web, static_cast<uint64_t>(length) + 10))
            return 0;
        std::memcpy(web->header, web->receive, static_cast<size_t>(length));
        web->header[length] = '\0';
        web->headerLength = static_cast<uint32_t>(length);
        // What follows the terminator is the beginning of the body; it moves to the front, where
        // the body phase finds it.
        int64_t rest = static_cast<int64_t>(web->receiveFilled) - (at + terminator);
        std::memmove(web->receive, web->receive + at + terminator, static_cast<size_t>(rest));
        web->receiveFilled = static_cast<uint32_t>(rest);
    }
    // A kept connection that the server had already dropped (closed or reset before
    // any byte of the answer) is not a failed attempt: retry at once on a new one.
    if (!readOk && !found && web->reusedConnection && web->receiveFilled == 0) {
        if (web->verbose)
            Debug_Log("Persistent connection was closed by the server - retrying on a new one\n");
        web->retryAtOnce = 1;
        // Takes back the count of this attempt, so the retry on a new connection is not charged
        // for the lost one.
        --web->attemptCounter;
        return 0;
    }
    web->socketError = Socket_GetError(web->socket);
    if (web->socketError != 0) {
        web->result = WEBGET_RESULT_SOCKET;
        Debug_Log("Socket error in header occurred %d:[%s]\n", web->socketError, Socket_GetErrorText(web->socketError));
        return 0;
    }
    if (!found) {
        if (!readOk) {
            // Closed before a whole header: no use waiting for the I/O time-out.
            Debug_Log("Connection closed before the response header was complete (%d bytes)\n",
                      static_cast<int32_t>(web->receiveFilled));
            return 0;
        }
        // The buffer is full and no end in sight; another read would have no room, so waiting is
        // pointless.
        if (web->receiveFilled >= web->receiveCapacity) {
            Debug_Log("Unable to find termination to header (%I64d)\n", static_cast<int64_t>(web->receiveFilled));
            web->result = WEBGET_RESULT_TIMEOUT;
            return 0;
        }
        return 1;
    }
    if (!WebGet_ParseResponseHeader(web, web->header, web->headerLength)) {
        // The server would give the same broken length or range again, so there is no retry for
        // these.
        if (web->result == WEBGET_RESULT_CHUNKED || web->result == WEBGET_RESULT_RANGE)
            web->continueFlag = 0;
        return 0;
    }
    if ((web->result == 301 || web->result == 302 || web->result == 307) && WebGet_FollowRedirect(web))
        return 0;
    // Asked when length, name and status are known and before any byte of the body is delivered.
    if (!web->contentCallback(web, web->contentContext)) {
        char masked[WEBGET_URL_SIZE];
        WebGet_MaskURL(web->requestURL, masked, sizeof masked);
        Debug_Log("HTTP content blocked due to callback response [%s]\n", masked);
        web->result = WEBGET_RESULT_ABORT;
        web->continueFlag = 0;
        return 0;
    }
    WebGet_SetPhase(web, WEBGET_PHASE_BODY);
    return 1;
}

// Three ways to tell the end: the last chunk, the exact Content-Length with nothing left over, or,
// when the server gave neither, the end of the connection.
static int WebGet_BodyComplete(WebGetStruct *web, int32_t finished)
{
    if (web->chunked)
        return web->lastChunkSeen;
    if (web->contentLengthKnown)
        return web->delivered == web->contentLength && web->receiveFilled == 0;
    return finished;
}

// One read of the body and its delivery: through the receive buffer and the pump,
// or straight into lent memory. A failed read marks the body finished; 0 when the
// delivery failed.
static int WebGet_ReadBody(WebGetStruct *web, int32_t *count, int32_t *finished)
{
    uint8_t *lent = nullptr;
    int32_t room = WebGet_LentRoom(web, &lent);
    if (room == 0) {
        if (!WebGet_TransportRead(web, count))
            *finished = 1;
        return WebGet_PumpBody(web, &web->dataAccepted, finished);
    }
    if (!WebGet_TransportReadInto(web, lent, room, count))
        *finished = 1;
    // Bytes that came with a failing read are still delivered; they may be the last ones of the
    // body.
    if (*count > 0 && !WebGet_DeliverBody(web, lent, *count, &web->dataAccepted))
        return WebGet_RefuseBody(web);
    return 1;
}

static int WebGet_BodyPhase(WebGetStruct *web)
{
    int32_t finished = 0, complete = 0;
    int64_t readThisStep = 0;
    if (web->method == WEBGET_METHOD_HEAD) {
        if (web->verbose)
            Debug_Log("Head request expects no body\n");
        complete = finished = 1;
    }
    // These answers never carry a body; waiting for one on a kept connection would
    // only end in the I/O time-out.
    int32_t status = web->httpStatus;
    if (status == 204 || status == 304 || (status >= 100 && status <= 199))
        complete = finished = 1;
    // One step reads until the socket has nothing more or a bound is reached, each
    // read going through the socket's rate hook.
    while (!finished) {
        int32_t count = 0;
        if (!WebGet_ReadBody(web, &count, &finished))
            finished = 1;
        readThisStep += count;
        web->socketError = Socket_GetError(web->socket);
        if (web->socketError != 0) {
            web->result = WEBGET_RESULT_SOCKET;
            Debug_Log("Socket error in body occurred %d:[%s]\n", web->socketError,
                      Socket_GetErrorText(web->socketError));
            return 0;
        }
        // These codes are set while delivering; reading on would not help, and the checks below
        // sort out what follows.
        if (web->result == WEBGET_RESULT_CHUNKED || web->result == WEBGET_RESULT_ABORT ||
            web->result == WEBGET_RESULT_SIZE)
            finished = 1;
        // More than the Content-Length arrived: the answer is not what it claims.
        if (!web->chunked && web->contentLengthKnown && web->delivered == web->contentLength &&
            web->receiveFilled != 0)
            finished = 1;
        if (WebGet_BodyComplete(web, finished)) {
            complete = finished = 1;
            break;
        }
        // Nothing more is waiting, or the step has read its share. The phase stays, and the next
        // step goes on here, so other work gets its turn.
        if (count == 0 || readThisStep >= WEBGET_STEP_READ_BOUND)
            break;
    }
    if (!finished)
        return 1;
    double seconds = WebGet_Now() - web->requestStart;
    // A successful answer that was cut short becomes a partial result and goes to a retry. Any
    // other outcome, such as a 404 cut short or a chunk error, is final and goes on to the
    // evaluation with its own code.
    if (!complete && web->result >= 200 && web->result <= 299) {
        web->result = WEBGET_RESULT_PARTIAL;
        Debug_Log("Read was not completed [%d + %I64d/%I64d (%d)] (%d:%s) (%d:%I64d) (%.2fsec)\n",
                  static_cast<int32_t>(web->headerLength), web->delivered, web->contentLength,
                  web->contentLengthKnown, web->socketError, Socket_GetErrorText(web->socketError), web->chunked,
                  web->received, seconds);
        return 0;
    }
    if (web->verbose)
        Debug_Log("Total Read [%d + %I64d (%d)] (%d:%s) (%d:%I64d) (%.2fsec)\n",
                  static_cast<int32_t>(web->headerLength), web->delivered, web->contentLengthKnown,
                  web->socketError, Socket_GetErrorText(web->socketError), web->chunked, web->received, seconds);
    WebGet_SetPhase(web, WEBGET_PHASE_EVALUATE);
    return 1;
}

static void WebGet_EvaluatePhase(WebGetStruct *web)
{
    if (web->method != WEBGET_METHOD_HEAD) {
        char referer[WEBGET_URL_SIZE];
        WebGet_URLWithoutUser(web->requestURL, referer, sizeof referer);
        // Kept as a custom header, so the next request names this URL as its referrer; AddHeader
        // replaces the one from before.
        WebGet_AddHeader(web, "Referer", referer);
    }
    web->success = 1;
    web->endTime = WebGet_Now();
    // Post data and range belong to this request only. Dropping the pointer here ends the object's
    // use of the caller's memory.
    web->postData = nullptr;
    web->postLength = web->postCursor = 0;
    web->rangeStart = web->rangeEnd = 0;
    // Success needs a status from 200 to 299 and a data callback that accepted what it got.
    if (!web->dataAccepted || web->result < 200 || web->result > 299)
        web->success = 0;
    if (web->verbose) {
        char masked[WEBGET_URL_SIZE];
        WebGet_MaskURL(web->requestURL, masked, sizeof masked);
        Debug_Log("%s (%d) (C:%d) [%d:%d] [%s]\n", web->success ? "Successful" : "Failure", web->result,
                  web->cookieCount, web->chunked, web->chunkCount, masked);
    }
    WebGet_SetPhase(web, WEBGET_PHASE_CLEANUP);
}

// Whether the connection may carry the next request: only after a success that
// left no surplus bytes, then as the response's Connection header or version says.
static int WebGet_ConnectionStays(WebGetStruct *web, const char **why)
{
    // Static because *why still points to it after the return. Its text holds until the next call,
    // whichever object makes it.
    static char value[WEBGET_TEXT_SIZE];
    *why = "None";
    // Surplus bytes would be read as the beginning of the next answer, so such a connection is not
    // kept.
    if (!web->success || web->receiveFilled != 0 || !Socket_IsOpen(web->socket))
        return 0;
    if (WebGet_FindHeaderValue(web, "Connection:", value, sizeof value)) {
        *why = value;
        return strcasecmp(value, "Keep-Alive") == 0;
    }
    *why = "Not specified";
    // Without a Connection header, HTTP 1.1 keeps the connection and older versions close it.
    return web->responseVersion >= 1.1;
}

// The last step of every request, successful or not. It settles the connection, forgets what
// belonged to this request and reports success to the caller.
static void WebGet_CleanupPhase(WebGetStruct *web, int32_t *success)
{
    const char *why = "None";
    int stays = WebGet_ConnectionStays(web, &why);
    if (!stays && web->verbose)
        Debug_Log("Connection close forced [%.1f:%d:%s]\n", web->responseVersion, web->success, why);
    // When the answer allows the connection to stay, the object's own keepAlive setting still
    // decides.
    WebGet_Disconnect(web, !stays);
    web->postData = nullptr;
    web->postLength = web->postCursor = 0;
    // Cleared here once more, because a request that was ended early never came through the
    // evaluation.
    web->rangeStart = web->rangeEnd = 0;
    // Also set in the evaluation; only a request that did not get there still has 0. The idle step
    // measures from this time.
    if (web->endTime == 0)
        web->endTime = WebGet_Now();
    WebGet_SetPhase(web, WEBGET_PHASE_DONE);
    *success = web->success;
    if (!web->verbose)
        return;
    for (int32_t phase = WEBGET_PHASE_CONNECT; phase <= WEBGET_PHASE_DONE; ++phase) {
        double seconds = 0;
        if (WebGet_GetPhaseTime(web, phase, &seconds) && seconds != 0)
            Debug_Log("%-10s : %.4fs\n", WebGet_GetPhaseName(phase), seconds);
    }
    double transfer = 0, total = 0;
    WebGet_GetTransferTime(web, &transfer);
    WebGet_GetTotalTime(web, &total);
    Debug_Log("%-10s : %.4fs\n", "Trans", transfer);
    Debug_Log("%-10s : %.4fs\n", "Total", total);
}

// Closes a kept connection that has not been used for longer than ioTimeout. It runs only when
// WebGet_Process is called on a finished object, so the caller must go on calling it.
static void WebGet_IdleStep(WebGetStruct *web)
{
    if (web->keepAlive && Socket_IsOpen(web->socket) && WebGet_Now() - web->endTime > web->ioTimeout) {
        if (web->verbose)
            Debug_Log("Closing peristent connection due to timeout (%.1f)\n", WebGet_Now() - web->endTime);
        WebGet_CloseConnection(web);
    }
}

// One step of the phase machine. 0 when the call is over (request finished or idle).
static int WebGet_Step(WebGetStruct *web, int32_t *success, int *wantRead, int *wantWrite)
{
    // The phase at the start decides what the step does; web->phase may change on the way and is
    // read again for the time-out.
    int32_t phase = web->phase;
    *wantRead = *wantWrite = 0;
    // A phase clears this when the request must not go on. The test at the end of the step then
    // overrides whatever phase was chosen, also a retry.
    web->continueFlag = 1;
    switch (phase) {
    case WEBGET_PHASE_QUEUED:
        WebGet_SetPhase(web, WEBGET_PHASE_STARTUP);
        // Redirects change requestURL, while url is what the start call set; each queued request
        // begins with a fresh copy.
        String_Copy(web->requestURL, sizeof web->requestURL, web->url);
        web->redirectCounter = 0;
        web->attemptCounter = 0;
        web->retryAtOnce = 0;
        break;
    case WEBGET_PHASE_STARTUP:
    case WEBGET_PHASE_RETRY:
        WebGet_StartupStep(web, phase);
        break;
    case WEBGET_PHASE_LOOKUP:
        if (!WebGet_LookupPhase(web))
            WebGet_SetPhase(web, WEBGET_PHASE_RETRY);
        break;
    case WEBGET_PHASE_CONNECT:
        // A failed connect goes to the retry phase. Otherwise the caller is asked to wait for a
        // writable socket only as long as the connect is still under way.
        if (!WebGet_ConnectPhase(web))
            WebGet_SetPhase(web, WEBGET_PHASE_RETRY);
        else
            *wantWrite = web->phase == WEBGET_PHASE_CONNECT;
        break;
    case WEBGET_PHASE_REQUEST:
        if (!WebGet_RequestPhase(web))
            WebGet_SetPhase(web, WEBGET_PHASE_RETRY);
        else
            *wantWrite = 1;
        break;
    case WEBGET_PHASE_HEADER:
    case WEBGET_PHASE_BODY:
        // Both phases want more to read after a good step. A 0 from either means retry, unless
        // continueFlag has been cleared.
        if (!(phase == WEBGET_PHASE_HEADER ? WebGet_HeaderPhase(web) : WebGet_BodyPhase(web)))
            WebGet_SetPhase(web, WEBGET_PHASE_RETRY);
        else
            *wantRead = 1;
        break;
    case WEBGET_PHASE_EVALUATE:
        WebGet_EvaluatePhase(web);
        break;
    case WEBGET_PHASE_CLEANUP:
        // This is where *success gets its value; the returned 0 tells WebGet_Process that the
        // request is over.
        WebGet_CleanupPhase(web, success);
        return 0;
    case WEBGET_PHASE_DONE:
    case WEBGET_PHASE_IDLE:
        WebGet_IdleStep(web);
        *success = 0;
        return 0;
    default:
        Debug_Log("Unknown phase [%d]\n", phase);
        break;
    }
    phase = web->phase;
    // Tested after the step, with the phase it led to, so bytes that arrived in this step have
    // already restarted the clock.
    if ((phase == WEBGET_PHASE_REQUEST || phase == WEBGET_PHASE_HEADER || phase == WEBGET_PHASE_BODY) &&
        WebGet_Now() - web->lastIOTime > web->ioTimeout) {
        char masked[WEBGET_URL_SIZE];
        WebGet_MaskURL(web->requestURL, masked, sizeof masked);
        Debug_Log("WebGet timeout on socket IO for request '%s' (%.1f:%d) -- requesting retry\n", masked,
                  WebGet_Now() - web->lastIOTime, web->attemptCounter);
        WebGet_SetPhase(web, WEBGET_PHASE_RETRY);
        // Stays as the final result if no attempt is left; a new attempt overwrites it.
        web->result = WEBGET_RESULT_TIMEOUT;
    }
    if (!web->continueFlag)
        WebGet_SetPhase(web, WEBGET_PHASE_CLEANUP);
    return 1;
}

// Returns 0 when the request is over, with *success telling how it went, and 1 when a non-blocking
// object needs more calls. A blocking object stays in the loop until the end.
int WebGet_Process(WebGetStruct *web, int32_t *success)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(success);
    *success = 0;
    for (;;) {
        int wantRead = 0, wantWrite = 0;
        if (!WebGet_Step(web, success, &wantRead, &wantWrite))
            return 0;
        if (!web->blocking) {
            *success = 0;
            return 1;
        }
        if (!wantRead && !wantWrite) {
            // In these phases the loop may be waiting for the retry delay; the short sleep keeps
            // it from using the processor at full load. Other phases go straight to their next
            // step.
            if (web->phase == WEBGET_PHASE_STARTUP || web->phase == WEBGET_PHASE_RETRY)
                Kernel_Sleep(1);
            continue;
        }
        // Without an open socket there is nothing to wait on, so the loop sleeps briefly and steps
        // again.
        if (!Socket_IsOpen(web->socket)) {
            Kernel_Sleep(1);
            continue;
        }
        SocketSet_Clear(web->readSet);
        SocketSet_Clear(web->writeSet);
        if (wantRead)
            SocketSet_Add(web->readSet, web->socket);
        if (wantWrite)
            SocketSet_Add(web->writeSet, web->socket);
        int32_t count = 0;
        // Waits at most 100 ms and ignores the outcome: the step finds out itself what is ready,
        // and returning regularly lets it notice its time-outs.
        Socket_Wait(wantRead ? web->readSet : nullptr, wantWrite ? web->writeSet : nullptr, nullptr, nullptr, 100,
                    &count);
    }
}

// ---- Inspecting ------------------------------------------------------------------

int WebGet_IsRangeSupported(WebGetStruct *web)
{
    WebGet_Check(web);
    // A 206 that honoured the asked range shows support as well as the header does:
    // common servers send Accept-Ranges only with their 200 answers.
    return web->httpStatus == 206 && (web->rangesSupported || !web->rangeMismatch);
}

int WebGet_IsRangeMismatch(WebGetStruct *web)
{
    WebGet_Check(web);
    return web->rangeMismatch;
}

int WebGet_GetResult(WebGetStruct *web, int32_t *result)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(result);
    *result = web->result;
    return 1;
}

int WebGet_GetResultText(WebGetStruct *web, char *text)
{
    WebGet_Check(web);
    // The outcome as a whole, which may be one of the client's own codes; WebGet_GetHTTPStatusText
    // below gives what the server answered.
    return WebGet_GetCodeText(web->result, text);
}

int WebGet_GetHTTPStatusText(WebGetStruct *web, char *text)
{
    WebGet_Check(web);
    return WebGet_GetCodeText(web->httpStatus, text);
}

int WebGet_GetHTTPStatus(WebGetStruct *web, int32_t *status)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(status);
    *status = web->httpStatus;
    return 1;
}

int WebGet_GetSocketError(WebGetStruct *web, int32_t *code)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(code);
    *code = web->socketError;
    return 1;
}

// Hands out the object's own buffer, not a copy: it holds until the next attempt empties it, more
// data moves it or the object is destroyed. With a data callback of the caller's own it stays
// empty.
int WebGet_GetData(WebGetStruct *web, const char **data, int64_t *length)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(data);
    OZUL_CHECK_POINTER(length);
    *data = web->body;
    *length = web->bodyHeld;
    return 1;
}

int WebGet_GetContentLength(WebGetStruct *web, int64_t *length)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(length);
    *length = web->contentLengthKnown ? web->contentLength : 0;
    // Returns 0 when the server gave no length, which tells "unknown" from a content of 0 bytes.
    return web->contentLengthKnown;
}

int WebGet_GetContentFileName(WebGetStruct *web, char *buffer, int32_t size)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(buffer);
    String_Copy(buffer, size, web->contentFileName);
    return 1;
}

int WebGet_GetRemoteIP(WebGetStruct *web, uint8_t *address)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(address);
    // Four bytes, the address that was connected to: with a proxy, the proxy's and not the
    // server's.
    std::memcpy(address, web->resolved.address, 4);
    return 1;
}

int WebGet_GetLocalIP(WebGetStruct *web, uint8_t *address)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(address);
    std::memcpy(address, web->localAddress, 4);
    return 1;
}

int WebGet_GetPhase(WebGetStruct *web, int32_t *phase)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(phase);
    *phase = web->phase;
    return 1;
}

int WebGet_GetSocket(WebGetStruct *web, SocketStruct **socket)
{
    WebGet_Check(web);
    // The socket stays the object's own; it is closed and destroyed with it.
    OZUL_CHECK_POINTER(socket);
    *socket = web->socket;
    return 1;
}

// Gives the duration of a phase that has ended, and 0 for one that is running, was never entered
// or lies outside the table, or when no connection has been made since the last reset.
int WebGet_GetPhaseTime(WebGetStruct *web, int32_t phase, double *seconds)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(seconds);
    *seconds = 0;
    // Whether an entry is a duration is recorded with it: comparing it with the
    // connected time, as a start time would be, fails while the clock is young.
    if (phase < 0 || phase >= 13 || !web->phaseEnded[phase] || web->connectedTime == 0)
        return 0;
    *seconds = web->phaseTimes[phase];
    return 1;
}

static int WebGet_Span(double from, double to, double *seconds)
{
    *seconds = 0;
    // A missing or reversed time gives 0 seconds, not an error, so a request that never got that
    // far can still be reported.
    if (from == 0 || to == 0 || to < from)
        return 1;
    *seconds = to - from;
    return 1;
}

int WebGet_GetTransferTime(WebGetStruct *web, double *seconds)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(seconds);
    // From the first step of the last request phase, or of the connect phase if no request was
    // sent, to the end.
    return WebGet_Span(web->requestStart, web->endTime, seconds);
}

int WebGet_GetTotalTime(WebGetStruct *web, double *seconds)
{
    WebGet_Check(web);
    OZUL_CHECK_POINTER(seconds);
    // Counts from the connect. A kept connection does not set that time anew, so there the span
    // reaches back to when it was made.
    return WebGet_Span(web->connectedTime, web->endTime, seconds);
}

// Null switches the question off; otherwise the start-up step asks the callback before it goes on,
// and a 0 from it ends the request.
int WebGet_SetRetryCallback(WebGetStruct *web, WebGetRetryCallback callback, void *context)
{
    WebGet_Check(web);
    web->retryCallback = callback;
    web->retryContext = context;
    return 1;
}

int WebGet_SetDataCallback(WebGetStruct *web, WebGetDataCallback callback, void *context)
{
    WebGet_Check(web);
    web->dataCallback = callback ? callback : WebGet_MemorySinkWrite;
    web->dataContext = context;
    // A buffer callback belongs to the data callback it was set for and uses the same context.
    // WebGet_SetDataBufferCallback must therefore be called after this one.
    web->dataBufferCallback = nullptr;
    return 1;
}

int WebGet_SetNoDelay(WebGetStruct *web, int32_t on)
{
    WebGet_Check(web);
    // Takes effect with the next connect; an open connection is not changed.
    web->noDelay = on ? 1 : 0;
    return 1;
}

int WebGet_SetDataBufferCallback(WebGetStruct *web, WebGetDataBufferCallback callback)
{
    WebGet_Check(web);
    // Lets plain bodies of known length be read straight into the caller's memory. The data
    // callback is still called for those bytes, with a pointer into the lent memory.
    web->dataBufferCallback = callback;
    return 1;
}

int WebGet_SetRedirectCallback(WebGetStruct *web, WebGetRedirectCallback callback, void *context)
{
    WebGet_Check(web);
    // Null brings back the default, which lets each redirect through, so the pointer is never
    // null.
    web->redirectCallback = callback ? callback : WebGet_DefaultRedirect;
    web->redirectContext = context;
    return 1;
}

int WebGet_SetContentCallback(WebGetStruct *web, WebGetContentCallback callback, void *context)
{
    WebGet_Check(web);
    web->contentCallback = callback ? callback : WebGet_DefaultContent;
    web->contentContext = context;
    return 1;
}

// Letters, digits and "@*-_." are copied, every other byte escaped as "%XX"; a blank
// becomes "+" when blankAsPlus, else "%20".
static int WebGet_EncodeBytes(const void *bytes, int32_t count, char *output, int32_t size, bool blankAsPlus)
{
    OZUL_CHECK_POINTER(output);
    if (size < 1)
        return 1;
    const auto *in = static_cast<const uint8_t *>(bytes);
    int32_t o = 0;
    // One place is always held back for the terminator. Input that does not fit is cut at a whole
    // character and the call still returns 1, so the caller has to provide the room: up to three
    // places for each byte and one more.
    for (int32_t i = 0; i < count && o < size - 1; ++i) {
        uint8_t c = in[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '*' ||
            c == '-' || c == '_' || c == '.') {
            output[o++] = static_cast<char>(c);
        } else if (c == ' ' && blankAsPlus) {
            output[o++] = '+';
        } else {
            // An escape is never cut in half; too little room ends the text before it. With enough
            // room, "a b&" gives "a+b%26" with blankAsPlus and "a%20b%26" without.
            if (size - 1 - o < 3)
                break;
            String_Format(output + o, 4, "%%%.2X", static_cast<uint32_t>(c));
            o += 3;
        }
    }
    output[o] = '\0';
    return 1;
}

int WebGet_FormEncode(const void *bytes, int32_t count, char *output, int32_t size)
{
    // For form fields, where a blank is written as "+".
    return WebGet_EncodeBytes(bytes, count, output, size, true);
}

int WebGet_PercentEncode(const void *bytes, int32_t count, char *output, int32_t size)
{
    // For places where "+" would stand for itself, so a blank becomes "%20".
    return WebGet_EncodeBytes(bytes, count, output, size, false);
}
