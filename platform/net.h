// platform/net.h — the operating system's IPv4 sockets as the network library
// expects them: handles that are all ones while closed, would-block as an error
// code rather than a signal or a special return, waits over the caller's own array,
// and failures reported in the socket library's numbering (10035 would block,
// 10054 reset, 10061 refused, ...), which the library's error texts are keyed by.
//
// Every call that can fail returns 1 on success and 0 on failure; the failure's
// code is then this thread's last error (PlatformNet_GetLastError), already mapped.
// Addresses are 4 bytes in network order held in a uint32_t (first dotted number in
// the lowest-addressed byte); ports are host-order numbers.
// Any thread; no call keeps state between calls except the replaceable resolver.
#pragma once

#include <cstdint>

typedef intptr_t PlatformSocket;
inline constexpr PlatformSocket PLATFORM_SOCKET_INVALID = -1;

// Error codes the library itself tests or produces.
enum : int32_t {
    PLATFORM_NET_OK = 0,
    PLATFORM_NET_EBADF = 9,
    PLATFORM_NET_EINVAL = 22,
    PLATFORM_NET_WOULDBLOCK = 10035,
    PLATFORM_NET_ENOTSOCK = 10038,
    PLATFORM_NET_MSGSIZE = 10040,
    PLATFORM_NET_NOPROTOOPT = 10042,
    PLATFORM_NET_CONNABORTED = 10053,
    PLATFORM_NET_CONNRESET = 10054,
    PLATFORM_NET_NOBUFS = 10055,
    PLATFORM_NET_TIMEDOUT = 10060,
    PLATFORM_NET_CONNREFUSED = 10061,
    PLATFORM_NET_HOSTUNREACH = 10065,
    PLATFORM_NET_HOST_NOT_FOUND = 11001,
    PLATFORM_NET_TRY_AGAIN = 11002,
    PLATFORM_NET_NO_RECOVERY = 11003,
    PLATFORM_NET_NO_DATA = 11004,
};

// Socket-level options, numbered as the socket library numbers them.
enum : int32_t {
    PLATFORM_SO_DEBUG = 0x0001,
    PLATFORM_SO_REUSEADDR = 0x0004,
    PLATFORM_SO_KEEPALIVE = 0x0008,
    PLATFORM_SO_DONTROUTE = 0x0010,
    PLATFORM_SO_BROADCAST = 0x0020,
    PLATFORM_SO_OOBINLINE = 0x0100,
    PLATFORM_SO_SNDBUF = 0x1001,
    PLATFORM_SO_RCVBUF = 0x1002,
    PLATFORM_SO_SNDLOWAT = 0x1003,
    PLATFORM_SO_RCVLOWAT = 0x1004,
    PLATFORM_SO_ERROR = 0x1007,
    PLATFORM_SO_TYPE = 0x1008,
};

enum : int32_t {
    PLATFORM_SOCKET_STREAM = 1,
    PLATFORM_SOCKET_DATAGRAM = 2,
};

// Process-wide start: a send to a peer that has gone must fail with an error code,
// never end the process, so SIGPIPE is ignored (sends also pass MSG_NOSIGNAL).
int PlatformNet_Startup();
int PlatformNet_Cleanup();

// Code of this thread's last failing call (0 after none).
int32_t PlatformNet_GetLastError();
void PlatformNet_SetLastError(int32_t code);
// The socket library's code for an errno value; a value without one is returned as is.
int32_t PlatformNet_MapErrno(int err);

// ---- Sockets --------------------------------------------------------------
// IPv4 socket of the type (PLATFORM_SOCKET_*) and protocol (6 TCP, 17 UDP, 0 the
// type's default); close-on-exec. *out is PLATFORM_SOCKET_INVALID on failure.
int PlatformNet_Open(int32_t type, int32_t protocol, PlatformSocket *out);
int PlatformNet_Close(PlatformSocket socket);
int PlatformNet_SetNonBlocking(PlatformSocket socket, int nonBlocking);
// Socket-level option (PLATFORM_SO_*) as a 4-byte integer. Buffer sizes read back
// as they were set (the kernel's doubling for its own bookkeeping is hidden); an
// unknown option fails with 10042. PLATFORM_SO_ERROR reads and clears the pending
// error, mapped.
int PlatformNet_SetOption(PlatformSocket socket, int32_t option, int32_t value);
int PlatformNet_GetOption(PlatformSocket socket, int32_t option, int32_t *value);
// A stream socket's small writes leave at once instead of waiting for the ACK of
// earlier data (TCP_NODELAY).
int PlatformNet_SetNoDelay(PlatformSocket socket, int on);
int PlatformNet_SetLinger(PlatformSocket socket, int on, int32_t seconds);
int PlatformNet_SetMulticastInterface(PlatformSocket socket, uint32_t interfaceAddress);
int PlatformNet_JoinGroup(PlatformSocket socket, uint32_t group, uint32_t interfaceAddress);
int PlatformNet_LeaveGroup(PlatformSocket socket, uint32_t group, uint32_t interfaceAddress);
// The code of a non-blocking connect's result (0 once connected), read with SO_ERROR.
int PlatformNet_GetConnectResult(PlatformSocket socket, int32_t *code);

int PlatformNet_Bind(PlatformSocket socket, uint32_t address, uint32_t port);
int PlatformNet_Listen(PlatformSocket socket, int32_t backlog);
// Starts a connect. On a non-blocking socket a connect still in progress fails
// with 10035 (would block), like any other operation that would have to wait.
int PlatformNet_Connect(PlatformSocket socket, uint32_t address, uint32_t port);
// Accepted handle (close-on-exec, blocking) and the peer's address and port.
int PlatformNet_Accept(PlatformSocket listener, PlatformSocket *accepted, uint32_t *address, uint32_t *port);
int PlatformNet_Shutdown(PlatformSocket socket);

// Bytes moved, in *count. A peer's orderly close reads as 1 with 0 bytes.
int PlatformNet_Send(PlatformSocket socket, const void *data, int32_t length, int32_t *count);
int PlatformNet_Receive(PlatformSocket socket, void *buffer, int32_t length, int32_t *count);
int PlatformNet_SendTo(PlatformSocket socket, const void *data, int32_t length, uint32_t address, uint32_t port,
                       int32_t *count);
// One datagram and its sender. A datagram longer than the buffer fails with 10040
// (its first bytes are in the buffer); the report of an earlier datagram that found
// no listener fails with 10054, as the socket library reports it.
int PlatformNet_ReceiveFrom(PlatformSocket socket, void *buffer, int32_t length, int32_t *count, uint32_t *address,
                            uint32_t *port);
int PlatformNet_GetLocalAddress(PlatformSocket socket, uint32_t *address, uint32_t *port);
int PlatformNet_GetPeerAddress(PlatformSocket socket, uint32_t *address, uint32_t *port);

// Errors that the network reports about datagrams this socket sent (a port or host
// that cannot be reached). Once enabled, each report is read with the datagram that
// caused it (its first bytes), the address it was sent to and the error's code.
// Without a report waiting: 0 with last error 10035. Where the system cannot give
// the datagram back, enabling fails and callers do without.
int PlatformNet_EnableErrorReports(PlatformSocket socket);
int PlatformNet_ReadErrorReport(PlatformSocket socket, void *buffer, int32_t length, int32_t *count,
                                uint32_t *address, uint32_t *port, int32_t *code);

// ---- Waiting --------------------------------------------------------------
enum : int32_t {
    PLATFORM_POLL_READ = 1,   // data, an orderly close, a pending error or a waiting accept
    PLATFORM_POLL_WRITE = 2,  // room to send, or a connect that has finished (either way)
    PLATFORM_POLL_EXCEPT = 4, // a pending error (a failed connect) or urgent data
};
struct PlatformPollEntry {
    PlatformSocket socket;
    int32_t wanted; // PLATFORM_POLL_* bits to wait for
    int32_t ready;  // set by the wait: the wanted bits found
};
// Waits up to timeoutMs (0: look once) until an entry is ready. *readyCount is the
// number of ready bits over all entries (a socket ready for reading and writing
// counts twice). A handle that is not an open socket fails the wait with 10038.
int PlatformNet_Poll(PlatformPollEntry *entries, int32_t count, int32_t timeoutMs, int32_t *readyCount);

// ---- Names, local addresses, adapters -------------------------------------
// A resolver fills up to capacity IPv4 addresses of host and their number; 0 with
// the last error set when the name has none.
typedef int (*PlatformResolver)(const char *host, uint32_t *addresses, int32_t capacity, int32_t *count);
// Installs a resolver (null: the system's, getaddrinfo for IPv4); returns the
// previous one. Tests install their own to answer names without a network.
PlatformResolver PlatformNet_SetResolver(PlatformResolver resolver);
int PlatformNet_Resolve(const char *host, uint32_t *addresses, int32_t capacity, int32_t *count);

// IPv4 addresses of this host's interfaces that are up, loopback left out, in the
// order of one enumeration.
int PlatformNet_GetLocalAddresses(uint32_t *addresses, int32_t capacity, int32_t *count);

struct PlatformAdapter {
    char name[320];
    uint8_t mac[6];
    uint32_t address; // first IPv4 address, 0 when none
    uint32_t gateway; // default gateway through this adapter, 0 when none
    int32_t connected; // 1 when the link has a carrier
};
// The index-th (from 0) network adapter, loopback left out, ordered by the
// system's interface index. 0 when there are fewer.
int PlatformNet_GetAdapter(int32_t index, PlatformAdapter *adapter);
