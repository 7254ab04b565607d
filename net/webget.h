// net/webget.h — the HTTP client: one HTTP/1.0 or 1.1 exchange at a time over plain
// TCP, reusable for further requests (cookies, custom headers, proxy, credentials
// and, with keep-alive, the open connection carry over). A request runs through a
// chain of phases; WebGet_Process runs it to its end (blocking, the default) or
// advances it one step per call (stepped: never waits on the socket).
//
// Threads: an object belongs to one thread at a time; no locks. The URL filter is
// the only process-wide state (installed before any request, removed after the
// last).
//
// Result codes: an HTTP status, or one of WEBGET_RESULT_* (950..962).
#pragma once

#include <cstdint>

#include "net/socket.h"

struct PoolStruct;
struct WebGetStruct;

enum : int32_t {
    WEBGET_PHASE_QUEUED = 1,
    WEBGET_PHASE_STARTUP = 2,
    WEBGET_PHASE_RESET = 3,
    WEBGET_PHASE_LOOKUP = 4,
    WEBGET_PHASE_CONNECT = 5,
    WEBGET_PHASE_REQUEST = 6,
    WEBGET_PHASE_HEADER = 7,
    WEBGET_PHASE_BODY = 8,
    WEBGET_PHASE_RETRY = 9,
    WEBGET_PHASE_EVALUATE = 10,
    WEBGET_PHASE_CLEANUP = 11,
    WEBGET_PHASE_DONE = 12,
    WEBGET_PHASE_IDLE = 13,
};

enum : int32_t {
    WEBGET_METHOD_GET = 1,
    WEBGET_METHOD_POST = 2,
    WEBGET_METHOD_HEAD = 3,
};

enum : int32_t {
    WEBGET_RESULT_CONNECT = 950,
    WEBGET_RESULT_DNS = 951,
    WEBGET_RESULT_TRANSPORT = 952,
    WEBGET_RESULT_SOCKET = 953,
    WEBGET_RESULT_RANGE = 954,
    WEBGET_RESULT_CHUNKED = 955,
    WEBGET_RESULT_ABORT = 956,
    WEBGET_RESULT_REDIRECT = 957,
    WEBGET_RESULT_RESET = 958,
    WEBGET_RESULT_SIZE = 959,
    WEBGET_RESULT_DECOMPRESS = 960,
    WEBGET_RESULT_TIMEOUT = 961,
    WEBGET_RESULT_PARTIAL = 962,
};

inline constexpr int32_t WEBGET_URL_SIZE = 2048;
inline constexpr int32_t WEBGET_NAME_SIZE = 512;
inline constexpr int32_t WEBGET_TEXT_SIZE = 320;
inline constexpr int32_t WEBGET_BUFFER_UNIT = 10240;
// Bytes one stepped Body step may read before it yields to the caller.
inline constexpr int32_t WEBGET_STEP_READ_BOUND = 256 * 1024;
inline constexpr int64_t WEBGET_DEFAULT_MEMORY_LIMIT = 64ll * 1024 * 1024;
// Largest request header (cookies and custom headers included) the client builds.
inline constexpr int32_t WEBGET_REQUEST_MAX = 256 * 1024;
inline constexpr int32_t WEBGET_COOKIES_PER_DOMAIN = 50;
inline constexpr int32_t WEBGET_COOKIES_MAX = 300;

typedef int (*WebGetRetryCallback)(WebGetStruct *web, void *context);
// Called for every run of body bytes; 0 stops the body (result 956). Clearing
// *accepted makes the request unsuccessful without stopping the transfer.
typedef int (*WebGetDataCallback)(WebGetStruct *web, void *context, const uint8_t *data, int32_t length,
                                  int32_t *accepted);
// Lends the data callback's own memory for the next body bytes: the address where
// they belong and *room, the bytes free there (nullptr or no room: none lent). The
// run read there is then handed to the data callback at that very address.
typedef uint8_t *(*WebGetDataBufferCallback)(WebGetStruct *web, void *context, int32_t *room);
typedef int (*WebGetRedirectCallback)(WebGetStruct *web, void *context, const char *url);
typedef int (*WebGetContentCallback)(WebGetStruct *web, void *context);
// May rewrite url (NUL-terminated within size); 0 refuses the request.
typedef int (*WebGetURLFilter)(WebGetStruct *web, void *context, char *url, int32_t size);

// The four operations one attempt goes through (the default is the request's socket).
struct WebGetTransport {
    void *context;
    int (*connect)(WebGetStruct *web, void *context, const uint8_t *address, uint32_t port);
    int (*ready)(WebGetStruct *web, void *context);
    int (*read)(WebGetStruct *web, void *context, void *buffer, int32_t size, int32_t *count);
    int (*send)(WebGetStruct *web, void *context, const void *data, int32_t length, int32_t *count);
};

struct WebGetCookieStruct {
    char name[512];
    char value[1024];
    char path[512];
    char domain[512];
    int32_t secure;
    int32_t hostOnly; // sent to exactly the host that set it
    WebGetCookieStruct *next;
};

struct WebGetHeaderStruct {
    char name[512];
    char value[512];
    int32_t written; // set while a request is built
    WebGetHeaderStruct *next;
};

struct WebGetStruct {
    const char *tag;
    int32_t verbose;
    int32_t redirectLimit;
    int32_t blocking;
    int32_t keepAlive;
    double httpVersion;
    int32_t attemptLimit;
    int32_t retryDelay; // seconds
    int32_t ioTimeout;  // seconds
    int32_t setupTimeout;
    int32_t attemptCounter;
    int32_t phase;
    int32_t phaseEntered;
    double phaseTimes[14];   // start of the running phase, duration of one that ended
    int32_t phaseEnded[14];  // which entries hold a duration
    uint8_t localAddress[4];
    char host[WEBGET_NAME_SIZE];
    char lastConnectedHost[WEBGET_NAME_SIZE];
    int32_t method;
    char url[WEBGET_URL_SIZE];
    char baseURL[WEBGET_URL_SIZE];
    char requestURL[WEBGET_URL_SIZE];
    char attemptURL[WEBGET_URL_SIZE];
    char contentFileName[WEBGET_NAME_SIZE];
    char authorization[WEBGET_NAME_SIZE];
    char proxyAuthorization[WEBGET_NAME_SIZE];
    char credentialHost[WEBGET_NAME_SIZE]; // host:port the credential belongs to
    int32_t outsideOrigin; // 1 while the URL being started came from a server (WebGet_StartOutside)
    char *header;
    uint32_t headerCursor;
    uint32_t headerCapacity;
    uint32_t headerLength;
    char *body;
    uint32_t bodyCapacity;
    uint32_t bodyHeld;
    int64_t memoryLimit;
    int32_t sizeExceeded;
    int64_t delivered;
    const uint8_t *postData;
    uint32_t postCursor;
    uint32_t postLength;
    uint8_t *receive;
    uint32_t receiveCapacity;
    uint32_t receiveFilled;
    int64_t received;
    int32_t redirectCounter;
    int32_t dataAccepted;
    int32_t success;
    int32_t continueFlag;
    int32_t reusedConnection; // this attempt went out on a kept connection
    int32_t retryAtOnce;      // the next attempt skips the retry delay
    void *retryContext;
    WebGetRetryCallback retryCallback;
    void *dataContext;
    WebGetDataCallback dataCallback;
    WebGetDataBufferCallback dataBufferCallback; // with the data context; none by default
    int32_t noDelay; // connections send without Nagle's delay; off by default
    void *redirectContext;
    WebGetRedirectCallback redirectCallback;
    void *contentContext;
    WebGetContentCallback contentCallback;
    WebGetTransport transport;
    WebGetTransport customTransport; // installed by every attempt instead of the socket's
    int32_t hasCustomTransport;
    int64_t contentLength;
    int32_t contentLengthKnown;
    int32_t result;
    int32_t httpStatus;
    double responseVersion;
    int32_t socketError;
    double connectedTime, requestStart, endTime, lastIOTime;
    int32_t rangesSupported;
    int32_t rangeMismatch;
    int64_t rangeStart, rangeEnd;
    int32_t chunkRemaining;
    int32_t chunkCount;
    int32_t chunked;
    int32_t lastChunkSeen;
    char machineName[WEBGET_NAME_SIZE];
    HostEntryStruct resolved;
    SocketStruct *socket;
    SocketSetStruct *readSet, *writeSet;
    char proxyURL[WEBGET_URL_SIZE];
    int32_t proxyOn;
    int32_t cookieCount;
    WebGetCookieStruct *cookies;
    int32_t headerCount;
    WebGetHeaderStruct *headers;
    PoolStruct *cookiePool, *headerPool;
};

// ---- Life cycle and processing -------------------------------------------
// Conventions of this interface: results are 1 for success and 0 for failure; a
// NULL or foreign object, or a NULL text, buffer or out-parameter, is fatal. One
// request object is used by one thread at a time (its owner's); the URL filter is
// process-wide. Text outputs hold WEBGET_TEXT_SIZE bytes unless a size is passed.

// Creates an idle request object (defaults, memory sink, socket, buffers) into
// *handle / closes its connection, frees it and clears *handle. 1.
int WebGet_Create(WebGetStruct **handle);
int WebGet_Destroy(WebGetStruct **handle);
// 1 while the request runs (stepped mode), 0 when it has finished or the object is
// idle; *success is 1 only for a finished successful request.
int WebGet_Process(WebGetStruct *web, int32_t *success);
// Aborts whatever runs: closes the connection, back to Idle, phase times, connected
// time and the byte range cleared. 1.
int WebGet_Reset(WebGetStruct *web);
// Closes the connection when force is non-zero or keep-alive is off. 1.
int WebGet_Disconnect(WebGetStruct *web, int32_t force);
// Enters phase (WEBGET_PHASE_*), timing the phase left and the one entered. 1.
int WebGet_SetPhase(WebGetStruct *web, int32_t phase);

// ---- Settings --------------------------------------------------------------
// Each setting holds for the requests that follow; all answer 1.
// GET, POST or HEAD (WEBGET_METHOD_*).
int WebGet_SetMethod(WebGetStruct *web, int32_t method);
// 1: WebGet_Process runs a request to its end in one call; 0: stepped.
int WebGet_SetBlocking(WebGetStruct *web, int32_t blocking);
// 1: every phase and header goes to the debug log.
int WebGet_SetVerbose(WebGetStruct *web, int32_t verbose);
// Keep-alive (on also makes the request HTTP/1.1); a version below 1.1 turns it off.
int WebGet_SetKeepAlive(WebGetStruct *web, int32_t keepAlive);
int WebGet_SetHTTPVersion(WebGetStruct *web, double version);
// One attempt only; a retry after 1 s; an I/O time-out of 10 s.
int WebGet_SetSingleAttempt(WebGetStruct *web);
int WebGet_SetQuickRetry(WebGetStruct *web);
int WebGet_SetShortTimeout(WebGetStruct *web);
// The byte range of the next request (end 0: to the end; both 0: none). Forgotten
// when a request ends and by WebGet_Reset.
int WebGet_SetRange(WebGetStruct *web, int64_t start, int64_t end);
// The POST body of the next request (not copied: it must live until the request
// ends; NULL: none). Forgotten when a request ends.
int WebGet_SetPostData(WebGetStruct *web, const void *data, uint32_t length);
// Most body bytes the memory sink collects; beyond it the request ends with 959.
int WebGet_SetMemoryLimit(WebGetStruct *web, int64_t limit);
// Basic credentials, sent only to the host the request was started for ("" and "":
// none).
int WebGet_SetCredentials(WebGetStruct *web, const char *user, const char *password);
// The proxy URL ("" turns the proxy off); its credentials are taken afresh.
int WebGet_SetProxy(WebGetStruct *web, const char *proxyURL);
// Copies the proxy URL (buffer of 1024 bytes).
int WebGet_GetProxy(WebGetStruct *web, char *buffer);
// Takes the system's proxy setting (none when it is off or unreadable).
int WebGet_UseSystemProxy(WebGetStruct *web);
// Derives the proxy's basic credentials from the user information of its URL.
int WebGet_SetProxyCredentials(WebGetStruct *web);
// The proxy URL's host (lower case, size bytes) and port; 0 when it does not parse.
int WebGet_ParseProxyURL(WebGetStruct *web, char *host, int32_t size, uint32_t *port);
// 0 (one log line) when name or value holds a CR or LF.
int WebGet_AddHeader(WebGetStruct *web, const char *name, const char *value);
// Drops every custom header.
int WebGet_ClearHeaders(WebGetStruct *web);
// 0 (one log line) when a text holds a CR or LF; a full store refuses new cookies.
int WebGet_SetCookie(WebGetStruct *web, const char *name, const char *value, const char *path,
                     const char *domain, int32_t secure);
// The callbacks and their context (not owned; NULL callback: the default). The data
// callback receives the body as it arrives (the memory sink by default); the
// redirect callback may refuse a redirect (0); the content callback, called once the
// header is read, may refuse the body (0).
int WebGet_SetRetryCallback(WebGetStruct *web, WebGetRetryCallback callback, void *context);
int WebGet_SetDataCallback(WebGetStruct *web, WebGetDataCallback callback, void *context);
// A plain body with a known length is then read straight into the memory the data
// callback lends (its last byte still through the receive buffer, where bytes beyond
// the length are seen). Setting the data callback again removes it.
int WebGet_SetDataBufferCallback(WebGetStruct *web, WebGetDataBufferCallback callback);
// Every later connection sends its request without waiting for the ACK of what
// went before it (TCP_NODELAY). Off by default.
int WebGet_SetNoDelay(WebGetStruct *web, int32_t on);
int WebGet_SetRedirectCallback(WebGetStruct *web, WebGetRedirectCallback callback, void *context);
int WebGet_SetContentCallback(WebGetStruct *web, WebGetContentCallback callback, void *context);
// Every later attempt goes through transport (null: the request's socket again).
int WebGet_SetTransport(WebGetStruct *web, const WebGetTransport *transport);
// The process-wide filter every started URL passes (NULL: none); set before any
// request runs. WebGet_IsOutsideOrigin tells the filter where the URL came from;
// the target of a redirect never passes the filter.
int WebGet_SetURLFilter(WebGetURLFilter filter, void *context);
// 1 when the URL being started came from a server (WebGet_StartOutside), 0 when it
// was configured (WebGet_Start): a filter must not expand our own values into it.
int WebGet_IsOutsideOrigin(WebGetStruct *web);

// ---- Starting and inspecting -----------------------------------------------
// Queues a request for url with query joined to it ("&" when the URL has a query
// already); variables in braces are expanded (built-in names and the object's own,
// never the environment) and the URL filter may rewrite or refuse it (0: nothing is
// queued).
int WebGet_Start(WebGetStruct *web, const char *url, const char *query);
// The same for a URL a server supplied: only built-in variables are expanded.
int WebGet_StartOutside(WebGetStruct *web, const char *url, const char *query);
// WebGet_Start without a query.
int WebGet_StartRequest(WebGetStruct *web, const char *url);
// Copies the current URL (escaped, with its query) into buffer (size bytes).
int WebGet_GetURL(WebGetStruct *web, char *buffer, int32_t size);
// 1 when a stored cookie applies to the current URL; the Cookie header's value of
// those cookies into output (room bytes, "" when none).
int WebGet_HasCookies(WebGetStruct *web);
int WebGet_BuildCookieHeader(WebGetStruct *web, char *output, int32_t room);
// After a ranged request: 1 when the answer was a 206 that honoured the range (or
// said it takes ranges); 1 when the server answered another range or the whole
// content instead.
int WebGet_IsRangeSupported(WebGetStruct *web);
int WebGet_IsRangeMismatch(WebGetStruct *web);
// The expansion of the object's own URL variables ({Cookie:name,value} stores a
// cookie, {Header:name,value} adds a header; both expand to ""). 1 when name was
// one of them, else 0. context is the request object.
int WebGet_ExpandURLVariable(void *context, const char *name, char *value, int32_t size);

// The outcome of the latest request: the result code (an HTTP status, or 9xx for
// the client's own outcomes), its text, the HTTP status and its text, the socket
// error of a 9xx socket failure. All 1.
int WebGet_GetResult(WebGetStruct *web, int32_t *result);
int WebGet_GetResultText(WebGetStruct *web, char *text);
int WebGet_GetHTTPStatusText(WebGetStruct *web, char *text);
int WebGet_GetHTTPStatus(WebGetStruct *web, int32_t *status);
int WebGet_GetSocketError(WebGetStruct *web, int32_t *code);
// The body the memory sink holds (owned by the object; valid until the next request
// or WebGet_Destroy) and its length. 1.
int WebGet_GetData(WebGetStruct *web, const char **data, int64_t *length);
// The Content-Length of the answer (0 when it gave none). 1.
int WebGet_GetContentLength(WebGetStruct *web, int64_t *length);
// The answer's Content-Disposition file name, else the URL's (size bytes). 1.
int WebGet_GetContentFileName(WebGetStruct *web, char *buffer, int32_t size);
// The remote and local IPv4 addresses of the latest connection (4 bytes each). 1.
int WebGet_GetRemoteIP(WebGetStruct *web, uint8_t *address);
int WebGet_GetLocalIP(WebGetStruct *web, uint8_t *address);
// *phase := the current phase. *socket := the object's socket (owned by it). 1.
int WebGet_GetPhase(WebGetStruct *web, int32_t *phase);
int WebGet_GetSocket(WebGetStruct *web, SocketStruct **socket);
// Seconds spent in a phase that has ended, from request start to end, from connect
// to end: 1, or 0 (and *seconds 0) when not known yet.
int WebGet_GetPhaseTime(WebGetStruct *web, int32_t phase, double *seconds);
int WebGet_GetTransferTime(WebGetStruct *web, double *seconds);
int WebGet_GetTotalTime(WebGetStruct *web, double *seconds);
// The text of a result code (WEBGET_TEXT_SIZE bytes; "Internal server error %d" for
// an unknown one). 1.
int WebGet_GetCodeText(int32_t code, char *text);
// The static name of a phase; "Unknown" outside 1..13.
const char *WebGet_GetPhaseName(int32_t phase);

// ---- Wire format -------------------------------------------------------------
// Makes url the current one: path normalised, escaped, "http://" prepended when it
// has no scheme; host, base URL and file name derived. 1.
int WebGet_SetCurrentURL(WebGetStruct *web, const char *url);
// Resolves "." and ".." of a URL's path in place (size bytes). 1.
int WebGet_NormalizePath(char *text, int32_t size);
// Copies source with blanks and control bytes escaped as %XX and backslashes before
// the query made slashes (size bytes; cut to fit). 0 only for size below 1.
int WebGet_EscapePath(char *destination, int32_t size, const char *source);
// The absolute URL a Location header names, resolved against the current URL (size
// bytes; control bytes end it, blanks become "+"). 1.
int WebGet_ResolveLocation(char *destination, WebGetStruct *web, int32_t size, const char *location);
// Writes the request into the header buffer; 0 when it would exceed WEBGET_REQUEST_MAX.
int WebGet_BuildRequest(WebGetStruct *web, const char *url, int32_t method);
// Reads a response header (data, length bytes; copied into the header buffer unless
// it is that buffer): status, version, length, chunking, cookies, ranges. 1, or 0
// when it has no end or cannot be kept.
int WebGet_ParseResponseHeader(WebGetStruct *web, const char *data, int64_t length);
// 1 when the answer fits the asked range (or none was asked, or it redirects); 0 for
// another range or a whole content the range did not cover.
int WebGet_CheckContentRange(WebGetStruct *web);
// Hands the received body bytes (de-chunked) to the data callback; *finished 1 at
// the body's end. 0 when the callback refused them (result: abort, or 959 beyond the
// memory limit) or a chunk is malformed.
int WebGet_PumpBody(WebGetStruct *web, int32_t *accepted, int32_t *finished);
// One chunk-size line from cursor (available bytes) into output (70 bytes): 1 and
// *consumed (terminator included) when a whole line was there.
int WebGet_ReadChunkLine(const uint8_t *cursor, int32_t available, char *output, int32_t *consumed);
// The value of the first header line starting with name (its colon included, ASCII
// case ignored) into output (size bytes); 0 (output "") when there is none.
// WebGet_GetHeader takes the name without its colon (WEBGET_TEXT_SIZE bytes).
int WebGet_FindHeaderValue(WebGetStruct *web, const char *name, char *output, int32_t size);
int WebGet_GetHeader(WebGetStruct *web, const char *name, char *output);
// The header text from its second line (the first header field) on; NULL when there
// is none. Owned by the object.
const char *WebGet_GetFirstHeaderLine(WebGetStruct *web);
// Moves *cursor to the start of the next header line: 1, or 0 at the end.
int WebGet_NextHeaderLine(const char **cursor);
// Splits the line at its first colon into name and value (1023 bytes each, blanks
// after the colon skipped). 1.
int WebGet_SplitHeaderLine(const char *line, char *name, char *value);
// The next "name=value" pair of a cookie text (at ';'), each cut to its size: 1, and
// *cursor moved past it; 0 at the end.
int WebGet_NextCookiePair(const char **cursor, char *name, int32_t nameSize, char *value, int32_t valueSize);
// The Max-Age attribute's value of a Set-Cookie text into output (WEBGET_TEXT_SIZE
// bytes): 1, or 0 (output "") when it has none.
int WebGet_FindMaxAge(const char *value, char *output);
// Form encoding of count bytes into output (size bytes): letters, digits and "@*-_."
// kept, a blank as "+", every other byte as %XX; cut (whole escapes only) to fit. 1.
int WebGet_FormEncode(const void *bytes, int32_t count, char *output, int32_t size);
// As the form encoding, but a blank is "%20": for binary query values (an info hash,
// a peer id), which trackers that do not read "+" as a blank must still match.
int WebGet_PercentEncode(const void *bytes, int32_t count, char *output, int32_t size);
// The default data callback: keeps the body in memory up to the memory limit;
// *accepted 0 beyond it.
int WebGet_MemorySinkWrite(WebGetStruct *web, void *context, const uint8_t *data, int32_t length,
                           int32_t *accepted);
// Copies url for log lines: the user name and password behind "://" and the values
// of "key" and "passkey" parameters replaced by "***".
int WebGet_MaskURL(const char *url, char *output, int32_t size);
