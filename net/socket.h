// net/socket.h — one IPv4 socket of the operating system (SocketStruct) and the
// select set of at most 64 of them (SocketSetStruct), with the library's own rules:
// a kind chosen at open, blocking waits cut into slices of at most one second that
// honour a cancel flag, own time-outs (error 1460 "Timeout"), would-block as a
// successful zero-byte result, a recorded remote (or bound) address, per-direction
// byte statistics with one-second windows and rate limits applied through size
// hooks, the IPv4 address vocabulary with pseudo-addresses, and the error texts.
//
// No thread of its own and no lock: a socket belongs to one thread at a time; only
// its cancel flag may be written by another thread during a wait.
// Every call returns 1 on success and 0 on failure (the socket's last error says
// why); a null or foreign socket pointer and a null out-parameter are fatal.
// Addresses are 4 bytes in network order (first dotted number first); ports are
// host-order numbers.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/net.h"

// Socket kinds of Socket_Open.
enum : int32_t {
    SOCKET_KIND_TCP = 1,  // stream, TCP
    SOCKET_KIND_UDP = 2,  // datagram, UDP
    SOCKET_KIND_UTP = 5,  // datagram, default protocol: the uTP adapter's shared socket
    SOCKET_KIND_SSDP = 6, // datagram, default protocol: gateway discovery
};

// Error codes the library produces or tests itself.
enum : int32_t {
    SOCKET_ERROR_NONE = 0,
    SOCKET_ERROR_WOULDBLOCK = 10035,
    SOCKET_ERROR_MSGSIZE = 10040,
    SOCKET_ERROR_CONNRESET = 10054,
    SOCKET_ERROR_NOBUFS = 10055,
    SOCKET_ERROR_TIMEDOUT = 10060,
    SOCKET_ERROR_CONNREFUSED = 10061,
    SOCKET_ERROR_TIMEOUT = 1460, // the library's own time-out
};

inline constexpr int32_t SOCKET_SET_CAPACITY = 64;
inline constexpr int32_t SOCKET_TEXT_SIZE = 320;
inline constexpr int32_t SOCKET_BACKLOG_MAX = 0x7FFFFFFF;

// A size hook is called before every read (receive hook) or send (send hook) with
// the address of the length about to be asked for. It returns 1 when it applied a
// limit (the length may have shrunk; 0 left means this second's quota is used up
// and the operation reports success with 0 bytes) and 0 when it did nothing.
// socket is the SocketStruct (or, for uTP connections, the UTPSocketStruct).
typedef int (*SocketSizeHook)(void *socket, void *context, int32_t *length);

// Per-direction statistics of one socket or uTP connection. The window second is
// the engine clock's whole second of the current one-second window.
struct SocketDirectionStats {
    uint64_t total;     // bytes since the last reset
    uint32_t windowSecond;
    int32_t windowBytes; // bytes in that second
    int32_t limit;       // bytes per second; 0 or less = none
    double currentRate;  // bytes counted in the last completed window
    double peakRate;     // highest current rate seen
};

// Statistics, limits and size hooks, shared by sockets and uTP connections.
struct SocketRates {
    double openTime; // engine clock at the last reset; 0 = never reset
    SocketDirectionStats receive;
    SocketDirectionStats send;
    void *receiveHookContext;
    SocketSizeHook receiveHook;
    void *sendHookContext;
    SocketSizeHook sendHook;
};

struct SocketStruct {
    const char *tag;
    std::atomic<int32_t> cancel; // 1 asks a wait in progress to give up (any thread)
    PlatformSocket handle;       // PLATFORM_SOCKET_INVALID while closed
    int32_t lastError;
    int32_t blocking; // 1 (default) blocking, 0 non-blocking
    int32_t incoming; // 1 only on sockets produced by Socket_Accept
    int32_t readTimeout;    // ms; limits the waits of Socket_Read and Socket_ReadIP
    int32_t connectTimeout; // ms; limits the wait of a blocking Socket_Connect
    int32_t acceptTimeout;  // ms; 0 = no limit
    int32_t backlog;        // SOCKET_BACKLOG_MAX stands for 0 ("as many as possible")
    int32_t kind;           // kind given to Socket_Open; 0 after a failed open
    uint8_t address[4];     // remote address of the last connect, accept or datagram, or the bound one
    uint32_t port;
    SocketRates rates;
};

// Laid out like the operating system's select set of the original: a count and 64
// handles in the order they were added.
struct SocketSetStruct {
    uint32_t count;
    PlatformSocket handles[SOCKET_SET_CAPACITY];
};

// Resolved host: its name as given (up to 255 characters), first address, port.
struct HostEntryStruct {
    char name[256];
    uint8_t address[4];
    uint32_t port;
};

// ---- Life cycle and state -------------------------------------------------
int Socket_Create(SocketStruct **socket);
int Socket_Destroy(SocketStruct **socket);
// Opens the OS socket of the kind (SOCKET_KIND_*); blocking again, cancel cleared,
// statistics reset. Fails on an open socket ("Socket must be closed first!").
int Socket_Open(SocketStruct *socket, int32_t kind);
int Socket_Close(SocketStruct *socket);
int Socket_IsOpen(SocketStruct *socket);
int Socket_IsIncoming(SocketStruct *socket);
int Socket_GetHandle(SocketStruct *socket, PlatformSocket *handle);
int Socket_GetKind(SocketStruct *socket, int32_t *kind);
int32_t Socket_GetError(SocketStruct *socket);
// Text of an error code from the library's table ("Unknown error code" otherwise).
const char *Socket_GetErrorText(int32_t code);
const char *Socket_GetLastErrorText(SocketStruct *socket);

// ---- Options (each fails on a closed socket) ------------------------------
int Socket_SetBlocking(SocketStruct *socket, int32_t blocking);
// Socket-level option (PLATFORM_SO_*) as a 4-byte integer.
int Socket_SetOption(SocketStruct *socket, int32_t option, int32_t value);
int Socket_GetOption(SocketStruct *socket, int32_t option, int32_t *value);
int Socket_SetReuseAddress(SocketStruct *socket, int32_t on);
int Socket_SetLinger(SocketStruct *socket, int32_t on, int32_t seconds);
// A TCP socket's small writes leave at once instead of waiting for the ACK of what
// went before them (TCP_NODELAY); 0 on a closed socket or a refused option.
int Socket_SetNoDelay(SocketStruct *socket, int32_t on);
int Socket_SetSendBuffer(SocketStruct *socket, int32_t bytes);
int Socket_GetSendBuffer(SocketStruct *socket, int32_t *bytes);
int Socket_SetReceiveBuffer(SocketStruct *socket, int32_t bytes);
int Socket_GetReceiveBuffer(SocketStruct *socket, int32_t *bytes);
// Stored for the next listen (0 stands for as many as the system allows).
int Socket_SetBacklog(SocketStruct *socket, int32_t backlog);
int Socket_GetBacklog(SocketStruct *socket, int32_t *backlog);
int Socket_SetTimeouts(SocketStruct *socket, int32_t readMs, int32_t connectMs, int32_t acceptMs);
int Socket_GetTimeouts(SocketStruct *socket, int32_t *readMs, int32_t *connectMs, int32_t *acceptMs);
int Socket_SetMulticastInterface(SocketStruct *socket, const uint8_t *interfaceAddress);
int Socket_JoinGroup(SocketStruct *socket, const uint8_t *group, const uint8_t *interfaceAddress);
int Socket_LeaveGroup(SocketStruct *socket, const uint8_t *group, const uint8_t *interfaceAddress);
int Socket_Shutdown(SocketStruct *socket);

// ---- Select sets ----------------------------------------------------------
int SocketSet_Create(SocketSetStruct **set);
int SocketSet_Destroy(SocketSetStruct **set);
int SocketSet_GetCapacity(SocketSetStruct *set, int32_t *capacity);
int SocketSet_Copy(SocketSetStruct *destination, SocketSetStruct *source);
int SocketSet_Clear(SocketSetStruct *set);
// A null or closed socket gives 0; one already present or a full set changes
// nothing and gives 1.
int SocketSet_Add(SocketSetStruct *set, SocketStruct *socket);
int SocketSet_Remove(SocketSetStruct *set, SocketStruct *socket);
// 1 when the socket is in the set (after a wait: ready).
int SocketSet_IsSet(SocketSetStruct *set, SocketStruct *socket);
// Waits until a socket of the sets is ready or timeoutMs has passed, in slices of
// at most one second between which *cancel (when given) is read: 1 there ends the
// wait with every set cleared and count 0. Afterwards each set holds its ready
// sockets only; *count is the number of ready entries over all sets. Any set may
// be null. 0 only when the system's wait fails ("Select failed [name: text]").
int Socket_Select(const char *logName, SocketSetStruct *read, SocketSetStruct *write, SocketSetStruct *except,
                  std::atomic<int32_t> *cancel, int32_t timeoutMs, int32_t *count);
int Socket_Wait(SocketSetStruct *read, SocketSetStruct *write, SocketSetStruct *except,
                std::atomic<int32_t> *cancel, int32_t timeoutMs, int32_t *count);

// ---- Connections and data -------------------------------------------------
int Socket_Bind(SocketStruct *socket, const uint8_t *address, uint32_t port);
int Socket_Listen(SocketStruct *socket);
// Non-blocking: starts the connect and returns 1 (a write-ready wait shows its
// end). Blocking: waits up to the connect time-out; a refused connect gives 0 at
// once with the error (10061).
int Socket_Connect(SocketStruct *socket, const uint8_t *address, uint32_t port);
// A new socket (incoming, open, the listener's kind) for the next waiting peer;
// *accepted stays null on failure. Waits in 10 ms steps up to the accept time-out.
int Socket_Accept(SocketStruct *listener, SocketStruct **accepted);
// Would-block and a full buffer give 1 with 0 bytes; so does a used-up quota.
int Socket_Send(SocketStruct *socket, const void *data, int32_t length, int32_t *sent);
// Blocking sockets wait up to the read time-out. 1 with 0 bytes when nothing is
// there yet on a non-blocking socket; the peer's orderly close gives 0 with error 0.
int Socket_Read(SocketStruct *socket, void *buffer, int32_t length, int32_t *received);
int Socket_SendTo(SocketStruct *socket, const void *data, const uint8_t *address, uint32_t port, int32_t length,
                  int32_t *sent);
// One datagram and its sender (recorded as the socket's address). Would-block and
// the report of an earlier datagram that found no listener give 1 with 0 bytes; a
// datagram longer than the buffer gives 0 with 10040.
int Socket_ReadIP(SocketStruct *socket, uint8_t *address, uint32_t *port, void *buffer, int32_t length,
                  int32_t *received);
int Socket_SendToPort1900(SocketStruct *socket, const void *data, const uint8_t *address, int32_t length,
                          int32_t *sent);
int Socket_ReadFrom(SocketStruct *socket, uint8_t *address, uint32_t *port, void *buffer, int32_t length,
                    int32_t *received);
// Process-wide start and stop of the socket layer; main thread, once each.
int Socket_Startup();
int Socket_Cleanup();

// ---- Statistics and limits ------------------------------------------------
int Socket_ResetStats(SocketStruct *socket);
int Socket_CountReceived(SocketStruct *socket, int32_t bytes);
int Socket_CountSent(SocketStruct *socket, int32_t bytes);
int Socket_GetTotals(SocketStruct *socket, uint64_t *received, uint64_t *sent);
int Socket_GetAverageRates(SocketStruct *socket, double *receive, double *send);
int Socket_GetPeakRates(SocketStruct *socket, double *receive, double *send);
int Socket_GetCurrentRates(SocketStruct *socket, double *receive, double *send);
int Socket_GetLimits(SocketStruct *socket, int32_t *receiveLimit, int32_t *sendLimit);
int Socket_SetLimits(SocketStruct *socket, int32_t receiveLimit, int32_t sendLimit);
int Socket_ReceiveQuotaWait(SocketStruct *socket, int32_t *ms);
int Socket_SendQuotaWait(SocketStruct *socket, int32_t *ms);
int Socket_LimitReceive(void *socket, void *context, int32_t *length);
int Socket_LimitSend(void *socket, void *context, int32_t *length);
int Socket_SetReceiveHook(SocketStruct *socket, void *context, SocketSizeHook hook);
int Socket_SetSendHook(SocketStruct *socket, void *context, SocketSizeHook hook);

// The same rules on a bare statistics record (the uTP adapter keeps one per
// connection). Time is the engine clock.
void SocketRates_Init(SocketRates *rates, SocketSizeHook receiveHook, SocketSizeHook sendHook);
void SocketRates_Reset(SocketRates *rates);
void SocketRates_Count(SocketDirectionStats *direction, int32_t bytes);
int SocketRates_GetAverage(SocketRates *rates, double *receive, double *send);
void SocketRates_GetCurrent(SocketRates *rates, double *receive, double *send);
void SocketRates_GetTotals(const SocketRates *rates, uint64_t *received, uint64_t *sent);
void SocketRates_GetPeak(const SocketRates *rates, double *receive, double *send);
void SocketRates_GetLimits(const SocketRates *rates, int32_t *receiveLimit, int32_t *sendLimit);
void SocketRates_SetLimits(SocketRates *rates, int32_t receiveLimit, int32_t sendLimit);
int SocketRates_QuotaWait(SocketDirectionStats *direction, int32_t *ms);
int SocketRates_Limit(SocketDirectionStats *direction, int32_t *length);
// Runs the direction's hook on *length; 1 when the operation must report 0 bytes
// at once (the hook applied a limit and left nothing).
int SocketRates_ApplyHook(SocketSizeHook hook, void *socket, void *context, int32_t *length);

// ---- Addresses ------------------------------------------------------------
// Pseudo-addresses: 0.0.0.1 "None" and 0.0.0.3 "Broadcast" become 255.255.255.255,
// 0.0.0.2 "Any" becomes 0.0.0.0; every other address is itself. *mapped is the
// 32-bit value in network order.
int Socket_MapAddress(const uint8_t *address, uint32_t *mapped);
int Socket_IPEquals(const uint8_t *a, const uint8_t *b);
int Socket_IPToInteger(const uint8_t *address, uint32_t *value);
// "Any", "Broadcast", "None", "Localhost" or the dotted text; text holds 320 bytes.
int Socket_IPToText(const uint8_t *address, char *text);
int Socket_NetToHostLong(const uint32_t *in, uint32_t *out);
int Socket_HostToNetLong(const uint32_t *in, uint32_t *out);
int Socket_NetToHostShort(const uint16_t *in, uint16_t *out);
int Socket_HostToNetShort(const uint16_t *in, uint16_t *out);
int Socket_GetAddress(SocketStruct *socket, uint8_t *address, uint32_t *port);
int Socket_FormatAddress(SocketStruct *socket, char *text, int32_t size);
int Socket_GetLocalAddress(SocketStruct *socket, uint8_t *address, uint32_t *port);
int Socket_GetPeerAddress(SocketStruct *socket, uint8_t *address, uint32_t *port);
int Socket_ResolveHost(const char *host, HostEntryStruct *entry);
int Socket_ResolveURL(const char *url, HostEntryStruct *entry);
// Splits a URL into host, port (explicit, else the scheme's default: http 80,
// https 443, ftp 21, telnet 23, shout 8000, else 0), user and password. An
// explicit port outside 1..65535 is refused: 0 with one log line.
int Socket_ParseURL(const char *url, char *host, int32_t hostSize, uint32_t *port, char *user, int32_t userSize,
                    char *password, int32_t passwordSize);
// First private (10/8, 172.16/12, 192.168/16) address of this host; 0 with 0.0.0.0
// when there is none.
int Socket_GetLocalIP(uint8_t *address);
int Socket_GetLocalIPAt(int32_t index, uint8_t *address);
int Socket_GetAdapterMAC(int32_t index, uint8_t *mac);
int Socket_GetAdapterName(int32_t index, char *name);
int Socket_GetAdapterGateway(int32_t index, char *text, int32_t size);
int Socket_IsAdapterConnected(int32_t index, int32_t *connected);

// ---- Datagram errors (for the uTP adapter's shared socket) ----------------
// Asks the system to report errors caused by this socket's datagrams, and reads
// one report: the first bytes of the datagram that caused it, where it went, the
// error code. 0 when there is none (or reports are not available).
int Socket_EnableErrorReports(SocketStruct *socket);
int Socket_ReadErrorReport(SocketStruct *socket, void *buffer, int32_t length, int32_t *received,
                           uint8_t *address, uint32_t *port, int32_t *code);
