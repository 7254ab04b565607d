// platform/net.cpp — POSIX implementation of the socket layer (see net.h).
#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/errqueue.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

// Wraps Linux IPv4 socket calls so that outcomes reach the caller as 1 or 0 plus a per-thread
// error code in the numbering of the MapErrno table. Handles become descriptors through
// PlatformNet_Fd, address and port pairs go in and out through MakeAddress and SplitAddress, and
// results leave through Succeed, Fail or FailWith, which set this variable. A non-blocking connect
// takes several calls in order: Connect, Poll for writing, then GetConnectResult. Name lookups go
// through a replaceable function pointer, and adapter queries combine getifaddrs with files under
// /proc and /sys.
static thread_local int32_t PlatformNet_LastError = 0;

int32_t PlatformNet_GetLastError()
{
    return PlatformNet_LastError;
}

void PlatformNet_SetLastError(int32_t code)
{
    PlatformNet_LastError = code;
}

// Scans the table from the top and returns the first match, so ECONNREFUSED gives 10061. Several
// errno values may share a code: EAGAIN and EINPROGRESS both give 10035, so callers need only one
// test for "not finished yet". On Linux EWOULDBLOCK is the same number as EAGAIN and needs no row.
int32_t PlatformNet_MapErrno(int err)
{
    struct Row {
        int err;
        int32_t code;
    };
    // The first rows keep the small numbers the socket library shares with the C
    // library's own (and the two where the host's numbers differ from them).
    static const Row rows[] = {
        {0, 0},
        {EINTR, 4},
        {EBADF, 9},
        {EACCES, 13},
        {EPERM, 13},
        {EFAULT, 14},
        {EINVAL, 22},
        {EMFILE, 24},
        {ENFILE, 24},
        {ENAMETOOLONG, 38},
        {ENOTEMPTY, 41},
        {EAGAIN, 10035},
        {EINPROGRESS, 10035},
        {EALREADY, 10037},
        {ENOTSOCK, 10038},
        {EDESTADDRREQ, 10039},
        {EMSGSIZE, 10040},
        {EPROTOTYPE, 10041},
        {ENOPROTOOPT, 10042},
        {EPROTONOSUPPORT, 10043},
        {ESOCKTNOSUPPORT, 10044},
        {EOPNOTSUPP, 10045},
        {EPFNOSUPPORT, 10046},
        {EAFNOSUPPORT, 10047},
        {EADDRINUSE, 10048},
        {EADDRNOTAVAIL, 10049},
        {ENETDOWN, 10050},
        {ENETUNREACH, 10051},
        {ENETRESET, 10052},
        {ECONNABORTED, 10053},
        {ECONNRESET, 10054},
        {ENOBUFS, 10055},
        {ENOMEM, 10055},
        {EISCONN, 10056},
        {ENOTCONN, 10057},
        {ESHUTDOWN, 10058},
        {EPIPE, 10058},
        {ETOOMANYREFS, 10059},
        {ETIMEDOUT, 10060},
        {ECONNREFUSED, 10061},
        {ELOOP, 10062},
        {EHOSTDOWN, 10064},
        {EHOSTUNREACH, 10065},
        {EUSERS, 10068},
        {EDQUOT, 10069},
        {ESTALE, 10070},
        {EREMOTE, 10071},
    };
    for (const Row &row : rows)
        if (row.err == err)
            return row.code;
    // An errno without a row passes through, so ENOENT comes back as 2. Callers must therefore
    // expect small numbers outside the table too.
    return err;
}

// Records errno's code as the thread's last error; always 0 for the caller's return.
static int PlatformNet_Fail()
{
    // errno is read here, so call this directly after the failing system call; a cleanup call in
    // between could overwrite the value.
    PlatformNet_LastError = PlatformNet_MapErrno(errno);
    return 0;
}

// For failures that have no errno, or whose errno would map to a different code than callers
// expect. Returns 0 so that it can stand in a return statement.
static int PlatformNet_FailWith(int32_t code)
{
    PlatformNet_LastError = code;
    return 0;
}

// Success resets the thread's code to 0, so a caller must read the code of a failure before it
// makes another successful call on the same thread.
static int PlatformNet_Succeed()
{
    PlatformNet_LastError = 0;
    return 1;
}

// Handles are pointer-sized while descriptors are ints. PLATFORM_SOCKET_INVALID stays -1 through
// the cast, so an option call on a closed handle fails with EBADF, code 9.
static int PlatformNet_Fd(PlatformSocket socket)
{
    return static_cast<int>(socket);
}

// The address is already in network order and is stored untouched; only the port is swapped. Port
// 80 becomes the bytes 00 50. Just the low 16 bits of the port are used.
static sockaddr_in PlatformNet_MakeAddress(uint32_t address, uint32_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
}

// The reverse of MakeAddress: the address stays in network order and the port returns to host
// order. Either pointer may be null when that half is not wanted.
static void PlatformNet_SplitAddress(const sockaddr_in &sa, uint32_t *address, uint32_t *port)
{
    if (address)
        *address = sa.sin_addr.s_addr;
    if (port)
        *port = ntohs(sa.sin_port);
}

int PlatformNet_Startup()
{
    // The signal setting belongs to the whole process, so it also affects pipe and socket writes
    // made outside these functions. Cleanup does not put the former setting back.
    std::signal(SIGPIPE, SIG_IGN);
    return PlatformNet_Succeed();
}

int PlatformNet_Cleanup()
{
    return PlatformNet_Succeed();
}

// ---- Sockets --------------------------------------------------------------

int PlatformNet_Open(int32_t type, int32_t protocol, PlatformSocket *out)
{
    *out = PLATFORM_SOCKET_INVALID;
    // Types other than stream and datagram are refused before the system is asked, with 10044, the
    // same code the table gives for ESOCKTNOSUPPORT. *out is already invalid by then.
    int osType = 0;
    if (type == PLATFORM_SOCKET_STREAM)
        osType = SOCK_STREAM;
    else if (type == PLATFORM_SOCKET_DATAGRAM)
        osType = SOCK_DGRAM;
    else
        return PlatformNet_FailWith(10044);
    // The close-on-exec flag is set as the socket is created. Setting it with a later fcntl would
    // leave a gap in which another thread's fork and exec could inherit the descriptor.
    int fd = ::socket(AF_INET, osType | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return PlatformNet_Fail();
    *out = fd;
    return PlatformNet_Succeed();
}

int PlatformNet_Close(PlatformSocket socket)
{
    // A close interrupted by a signal has still released the descriptor on Linux:
    // retrying could close a descriptor another thread has just been given.
    if (::close(PlatformNet_Fd(socket)) != 0 && errno != EINTR)
        return PlatformNet_Fail();
    return PlatformNet_Succeed();
}

int PlatformNet_SetNonBlocking(PlatformSocket socket, int nonBlocking)
{
    int fd = PlatformNet_Fd(socket);
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is changed.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return PlatformNet_Fail();
    flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, flags) != 0)
        return PlatformNet_Fail();
    return PlatformNet_Succeed();
}

// Translates option numbers, since the two numberings differ: SO_REUSEADDR is 4 for callers but 2
// on common Linux machines. The result -1 marks an unknown option and cannot clash, as the
// system's constants are positive.
static int PlatformNet_OsOption(int32_t option)
{
    switch (option) {
    case PLATFORM_SO_DEBUG: return SO_DEBUG;
    case PLATFORM_SO_REUSEADDR: return SO_REUSEADDR;
    case PLATFORM_SO_KEEPALIVE: return SO_KEEPALIVE;
    case PLATFORM_SO_DONTROUTE: return SO_DONTROUTE;
    case PLATFORM_SO_BROADCAST: return SO_BROADCAST;
    case PLATFORM_SO_OOBINLINE: return SO_OOBINLINE;
    case PLATFORM_SO_SNDBUF: return SO_SNDBUF;
    case PLATFORM_SO_RCVBUF: return SO_RCVBUF;
    case PLATFORM_SO_SNDLOWAT: return SO_SNDLOWAT;
    case PLATFORM_SO_RCVLOWAT: return SO_RCVLOWAT;
    case PLATFORM_SO_ERROR: return SO_ERROR;
    case PLATFORM_SO_TYPE: return SO_TYPE;
    default: return -1;
    }
}

int PlatformNet_SetOption(PlatformSocket socket, int32_t option, int32_t value)
{
    int osOption = PlatformNet_OsOption(option);
    if (osOption < 0)
        return PlatformNet_FailWith(PLATFORM_NET_NOPROTOOPT);
    int v = value;
    if (::setsockopt(PlatformNet_Fd(socket), SOL_SOCKET, osOption, &v, sizeof v) != 0)
        return PlatformNet_Fail();
    return PlatformNet_Succeed();
}

// A send buffer set to 65536 and accepted in full is reported by the kernel as 131072 and returned
// here as 65536. For SO_ERROR the value itself is an errno, so it is mapped as well, and reading
// it clears the pending error. *value stays 0 on failure.
int PlatformNet_GetOption(PlatformSocket socket, int32_t option, int32_t *value)
{
    *value = 0;
    int osOption = PlatformNet_OsOption(option);
    if (osOption < 0)
        return PlatformNet_FailWith(PLATFORM_NET_NOPROTOOPT);
    int v = 0;
    socklen_t size = sizeof v;
    if (::getsockopt(PlatformNet_Fd(socket), SOL_SOCKET, osOption, &v, &size) != 0)
        return PlatformNet_Fail();
    // Linux doubles a buffer size when it is set (room for its own bookkeeping) and
    // reports the doubled figure; callers compare with what they set.
    if (osOption == SO_SNDBUF || osOption == SO_RCVBUF)
        v /= 2;
    else if (osOption == SO_ERROR)
        v = PlatformNet_MapErrno(v);
    *value = v;
    return PlatformNet_Succeed();
}

int PlatformNet_SetNoDelay(PlatformSocket socket, int on)
{
    int v = on ? 1 : 0;
    if (::setsockopt(PlatformNet_Fd(socket), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0)
        return PlatformNet_Fail();
    return PlatformNet_Succeed();
}

// Linger on with 0 seconds makes a later close drop unsent data and reset the connection; with a
// positive time, close may wait that long for the data to go out.
int PlatformNet_SetLinger(PlatformSocket socket, int on, int32_t seconds)
{
    linger l{};
    l.l_onoff = on ? 1 : 0;
    l.l_linger = seconds;
    if (::setsockopt(PlatformNet_Fd(socket), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0)
        return PlatformNet_Fail();
    return PlatformNet_Succeed();
}

// The interface is chosen by its own IPv4 address in network order and applies to outgoing
// multicast only; receiving is set up by joining a group. Address 0 leaves the choice to the
// system.
int PlatformNet_SetMulticastInterface(PlatformSocket socket, uint32_t interfaceAddress)
{
    in_addr a{};
    a.s_addr = interfaceAddress;
    if (::setsockopt(PlatformNet_Fd(socket), IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0)
        return PlatformNet_Fail();
    return PlatformNet_Succeed();
}

// Shared by join and leave, which differ only in the option. The kernel finds the membership to
// drop by these values, so a leave should pass the same group and interface address as its join.
static int PlatformNet_Membership(PlatformSocket socket, int option, uint32_t group, uint32_t interfaceAddress)
{
    ip_mreq m{};
    m.imr_multiaddr.s_addr = group;
    m.imr_interface.s_addr = interfaceAddress;
    if (::setsockopt(PlatformNet_Fd(socket), IPPROTO_IP, option, &m, sizeof m) != 0)
        return PlatformNet_Fail();
    return PlatformNet_Succeed();
}

int PlatformNet_JoinGroup(PlatformSocket socket, uint32_t group, uint32_t interfaceAddress)
{
    return PlatformNet_Membership(socket, IP_ADD_MEMBERSHIP, group, interfaceAddress);
}

int PlatformNet_LeaveGroup(PlatformSocket socket, uint32_t group, uint32_t interfaceAddress)
{
    return PlatformNet_Membership(socket, IP_DROP_MEMBERSHIP, group, interfaceAddress);
}

// Call this after Poll reports the socket writable: while the connect is still under way the
// pending error is also 0 and would look like success. The read clears the error, so a second call
// no longer shows the failure. The return value tells whether the query worked; the connect's
// outcome is in *code.
int PlatformNet_GetConnectResult(PlatformSocket socket, int32_t *code)
{
    return PlatformNet_GetOption(socket, PLATFORM_SO_ERROR, code);
}

int PlatformNet_Bind(PlatformSocket socket, uint32_t address, uint32_t port)
{
    sockaddr_in sa = PlatformNet_MakeAddress(address, port);
    if (::bind(PlatformNet_Fd(socket), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return PlatformNet_Fail();
    return PlatformNet_Succeed();
}

int PlatformNet_Listen(PlatformSocket socket, int32_t backlog)
{
    // The kernel clamps the backlog to its own maximum (a request for "as many as
    // possible" is passed as the largest number).
    if (::listen(PlatformNet_Fd(socket), backlog) != 0)
        return PlatformNet_Fail();
    return PlatformNet_Succeed();
}

// EINPROGRESS maps to 10035, and an interrupted connect is given the same code, so callers handle
// both alike: wait for writability with Poll, then ask GetConnectResult.
int PlatformNet_Connect(PlatformSocket socket, uint32_t address, uint32_t port)
{
    sockaddr_in sa = PlatformNet_MakeAddress(address, port);
    if (::connect(PlatformNet_Fd(socket), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        // An interrupted connect goes on in the background, as one in progress
        // does; calling connect again would only report that it is under way.
        if (errno == EINTR)
            return PlatformNet_FailWith(PLATFORM_NET_WOULDBLOCK);
        return PlatformNet_Fail();
    }
    return PlatformNet_Succeed();
}

// The three outputs are cleared before the call, so they must not be null, and a failure leaves an
// invalid handle with address and port 0. The caller owns the accepted handle and must close it.
int PlatformNet_Accept(PlatformSocket listener, PlatformSocket *accepted, uint32_t *address, uint32_t *port)
{
    *accepted = PLATFORM_SOCKET_INVALID;
    *address = 0;
    *port = 0;
    sockaddr_in sa{};
    socklen_t size = sizeof sa;
    // An accept interrupted by a signal has taken no connection from the queue, so the call can
    // simply be repeated.
    int fd;
    do
        fd = ::accept4(PlatformNet_Fd(listener), reinterpret_cast<sockaddr *>(&sa), &size, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return PlatformNet_Fail();
    *accepted = fd;
    PlatformNet_SplitAddress(sa, address, port);
    return PlatformNet_Succeed();
}

// Ends both directions but keeps the descriptor; PlatformNet_Close is still needed to release it.
int PlatformNet_Shutdown(PlatformSocket socket)
{
    if (::shutdown(PlatformNet_Fd(socket), SHUT_RDWR) != 0)
        return PlatformNet_Fail();
    return PlatformNet_Succeed();
}

// MSG_DONTWAIT keeps a send from waiting even on a blocking socket: a full buffer fails with
// 10035. A stream may also take only part of the data, say 3000 of 8000 bytes, which is a success
// with *count 3000, and the caller must send the rest.
int PlatformNet_Send(PlatformSocket socket, const void *data, int32_t length, int32_t *count)
{
    *count = 0;
    if (length < 0)
        return PlatformNet_FailWith(PLATFORM_NET_EINVAL);
    ssize_t n;
    do
        n = ::send(PlatformNet_Fd(socket), data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return PlatformNet_Fail();
    *count = static_cast<int32_t>(n);
    return PlatformNet_Succeed();
}

// Unlike Send this passes no MSG_DONTWAIT, so the socket's own mode decides: a blocking socket
// waits for data, a non-blocking one fails with 10035 when there is none.
int PlatformNet_Receive(PlatformSocket socket, void *buffer, int32_t length, int32_t *count)
{
    *count = 0;
    if (length < 0)
        return PlatformNet_FailWith(PLATFORM_NET_EINVAL);
    ssize_t n;
    do
        n = ::recv(PlatformNet_Fd(socket), buffer, static_cast<size_t>(length), 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return PlatformNet_Fail();
    *count = static_cast<int32_t>(n);
    return PlatformNet_Succeed();
}

// A datagram is sent whole or not at all, so there is no remainder to send again; one too large
// for the protocol fails with EMSGSIZE, code 10040. As in Send, a full buffer gives 10035 without
// waiting.
int PlatformNet_SendTo(PlatformSocket socket, const void *data, int32_t length, uint32_t address, uint32_t port,
                       int32_t *count)
{
    *count = 0;
    if (length < 0)
        return PlatformNet_FailWith(PLATFORM_NET_EINVAL);
    sockaddr_in sa = PlatformNet_MakeAddress(address, port);
    ssize_t n;
    do
        n = ::sendto(PlatformNet_Fd(socket), data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT,
                     reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return PlatformNet_Fail();
    *count = static_cast<int32_t>(n);
    return PlatformNet_Succeed();
}

// Meant for datagram sockets: on a TCP socket MSG_TRUNC makes Linux discard the bytes instead of
// storing them.
int PlatformNet_ReceiveFrom(PlatformSocket socket, void *buffer, int32_t length, int32_t *count, uint32_t *address,
                            uint32_t *port)
{
    *count = 0;
    *address = 0;
    *port = 0;
    if (length < 0)
        return PlatformNet_FailWith(PLATFORM_NET_EINVAL);
    sockaddr_in sa{};
    socklen_t size = sizeof sa;
    ssize_t n;
    // MSG_TRUNC makes the call return the datagram's real length, so a datagram
    // cut to fit the buffer is told apart from one that fitted exactly.
    do
        n = ::recvfrom(PlatformNet_Fd(socket), buffer, static_cast<size_t>(length), MSG_TRUNC,
                       reinterpret_cast<sockaddr *>(&sa), &size);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        // An unreachable port reported for an earlier datagram: the socket library
        // names it a reset, and callers skip it by that code.
        if (errno == ECONNREFUSED)
            return PlatformNet_FailWith(PLATFORM_NET_CONNRESET);
        return PlatformNet_Fail();
    }
    // The sender is filled in before the length check, so a cut datagram still names its source.
    // With a 512-byte buffer and a 1500-byte datagram, n is 1500, *count becomes 512 and the call
    // fails with 10040; the other 988 bytes are lost.
    PlatformNet_SplitAddress(sa, address, port);
    if (n > length) {
        *count = length;
        return PlatformNet_FailWith(PLATFORM_NET_MSGSIZE);
    }
    *count = static_cast<int32_t>(n);
    return PlatformNet_Succeed();
}

// Asks for the remote end when peer is true, otherwise for the local one. A socket that is not
// connected has no peer and fails with ENOTCONN, code 10057. After a bind to port 0 the local
// query shows which port the system picked.
static int PlatformNet_Name(PlatformSocket socket, bool peer, uint32_t *address, uint32_t *port)
{
    *address = 0;
    *port = 0;
    sockaddr_in sa{};
    socklen_t size = sizeof sa;
    sockaddr *p = reinterpret_cast<sockaddr *>(&sa);
    int rc = peer ? ::getpeername(PlatformNet_Fd(socket), p, &size) : ::getsockname(PlatformNet_Fd(socket), p, &size);
    if (rc != 0)
        return PlatformNet_Fail();
    PlatformNet_SplitAddress(sa, address, port);
    return PlatformNet_Succeed();
}

int PlatformNet_GetLocalAddress(PlatformSocket socket, uint32_t *address, uint32_t *port)
{
    return PlatformNet_Name(socket, false, address, port);
}

int PlatformNet_GetPeerAddress(PlatformSocket socket, uint32_t *address, uint32_t *port)
{
    return PlatformNet_Name(socket, true, address, port);
}

int PlatformNet_EnableErrorReports(PlatformSocket socket)
{
    // Without IP_RECVERR Linux tells an unconnected datagram socket nothing of the
    // ICMP errors its datagrams caused.
    int on = 1;
    if (::setsockopt(PlatformNet_Fd(socket), IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0)
        return PlatformNet_Fail();
    return PlatformNet_Succeed();
}

int PlatformNet_ReadErrorReport(PlatformSocket socket, void *buffer, int32_t length, int32_t *count,
                                uint32_t *address, uint32_t *port, int32_t *code)
{
    *count = 0;
    *address = 0;
    *port = 0;
    *code = 0;
    if (length < 0)
        return PlatformNet_FailWith(PLATFORM_NET_EINVAL);
    // On the error queue the name field receives the destination of the datagram that failed, the
    // data buffer receives that datagram's bytes, and the control buffer holds the record with the
    // error itself.
    sockaddr_in sa{};
    iovec iov{buffer, static_cast<size_t>(length)};
    alignas(cmsghdr) char control[512];
    msghdr msg{};
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof sa;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    // MSG_ERRQUEUE reads reports instead of arrived datagrams. With an empty queue the call fails
    // with EAGAIN, which Fail turns into 10035.
    do
        n = ::recvmsg(PlatformNet_Fd(socket), &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return PlatformNet_Fail();
    int32_t found = 0;
    // The control area may hold records of other kinds, so they are walked until IP_RECVERR ones
    // are met. A refused port carries ECONNREFUSED and yields 10061 here, whereas ReceiveFrom
    // reports the same errno as 10054.
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR)
            continue;
        sock_extended_err ee;
        // Copied out rather than read through a cast pointer, which avoids relying on the
        // alignment and type of the control bytes.
        std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
        found = PlatformNet_MapErrno(static_cast<int>(ee.ee_errno));
    }
    // A message without a usable error record is treated as if no report were waiting. It has
    // already left the queue, and the outputs keep their zeros.
    if (found == 0)
        return PlatformNet_FailWith(PLATFORM_NET_WOULDBLOCK);
    *count = static_cast<int32_t>(n < length ? n : length);
    PlatformNet_SplitAddress(sa, address, port);
    *code = found;
    return PlatformNet_Succeed();
}

// ---- Waiting --------------------------------------------------------------

static int64_t PlatformNet_NowMs()
{
    // The monotonic clock does not jump when the system time is set, so a deadline built on it
    // stays valid. Only differences between two readings mean anything.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Translates the wanted bits to poll events, waits, then translates the results back. Entries are
// updated in place, and more than 256 of them are refused with 22 because the descriptor array
// lives on the stack.
int PlatformNet_Poll(PlatformPollEntry *entries, int32_t count, int32_t timeoutMs, int32_t *readyCount)
{
    *readyCount = 0;
    // The library's sets hold at most 64 sockets each; three sets merged stay small.
    enum { MaxEntries = 256 };
    if (count < 0 || count > MaxEntries)
        return PlatformNet_FailWith(PLATFORM_NET_EINVAL);
    pollfd fds[MaxEntries];
    for (int32_t i = 0; i < count; i++) {
        short events = 0;
        if (entries[i].wanted & PLATFORM_POLL_READ)
            events |= POLLIN;
        if (entries[i].wanted & PLATFORM_POLL_WRITE)
            events |= POLLOUT;
        if (entries[i].wanted & PLATFORM_POLL_EXCEPT)
            events |= POLLPRI;
        fds[i].fd = PlatformNet_Fd(entries[i].socket);
        fds[i].events = events;
        fds[i].revents = 0;
        entries[i].ready = 0;
    }
    // The clock is read only for a wait that can be interrupted part way: a look
    // (timeout 0), the listeners' on every pass, never needs it.
    int64_t deadline = timeoutMs > 0 ? PlatformNet_NowMs() + timeoutMs : 0;
    // A negative timeout counts as 0, so it looks once; poll's own meaning of a negative value,
    // wait for ever, is not available here.
    int left = timeoutMs > 0 ? timeoutMs : 0;
    int rc;
    for (;;) {
        rc = ::poll(fds, static_cast<nfds_t>(count), left);
        if (rc >= 0 || errno != EINTR)
            break;
        // After a signal only the rest of the time is waited: 1000 ms interrupted after 300 ms
        // continues with 700. Restarting with the full timeout could stretch the wait without end
        // under repeated signals. Once the deadline has passed, left is 0 and poll takes a last
        // look.
        if (left > 0) {
            int64_t remaining = deadline - PlatformNet_NowMs();
            left = remaining > 0 ? static_cast<int>(remaining) : 0;
        }
    }
    if (rc < 0)
        return PlatformNet_Fail();
    int32_t total = 0;
    for (int32_t i = 0; i < count; i++) {
        short r = fds[i].revents;
        // Stops at the first bad descriptor. *readyCount is still 0 then, but entries before it
        // may already have their ready bits set, so use those only after a successful return.
        if (r & POLLNVAL)
            return PlatformNet_FailWith(PLATFORM_NET_ENOTSOCK);
        int32_t ready = 0;
        // An error or a hang-up must wake a reader and a writer as well: the next
        // read or send is what reports it.
        if (r & (POLLIN | POLLHUP | POLLERR))
            ready |= PLATFORM_POLL_READ;
        if (r & (POLLOUT | POLLHUP | POLLERR))
            ready |= PLATFORM_POLL_WRITE;
        if (r & (POLLPRI | POLLERR))
            ready |= PLATFORM_POLL_EXCEPT;
        // Errors and hang-ups set bits the caller may not have asked for; the mask removes them.
        // An entry wanting only reads that meets POLLERR ends with ready 1 and adds 1 to the
        // total.
        ready &= entries[i].wanted;
        entries[i].ready = ready;
        total += (ready & PLATFORM_POLL_READ ? 1 : 0) + (ready & PLATFORM_POLL_WRITE ? 1 : 0) +
                 (ready & PLATFORM_POLL_EXCEPT ? 1 : 0);
    }
    *readyCount = total;
    return PlatformNet_Succeed();
}

// ---- Names, local addresses, adapters -------------------------------------

static int PlatformNet_SystemResolver(const char *host, uint32_t *addresses, int32_t capacity, int32_t *count)
{
    *count = 0;
    // Fixing one socket type keeps getaddrinfo from listing the same address once for each type.
    // The type has no effect on the addresses that are returned.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *answer = nullptr;
    int rc = ::getaddrinfo(host, nullptr, &hints, &answer);
    if (rc != 0) {
        // getaddrinfo reports through its return value, so its codes are translated here to the
        // 11001 to 11004 range. Only EAI_SYSTEM leaves the reason in errno, and that case goes
        // through Fail.
        switch (rc) {
        case EAI_AGAIN: return PlatformNet_FailWith(PLATFORM_NET_TRY_AGAIN);
        case EAI_FAIL: return PlatformNet_FailWith(PLATFORM_NET_NO_RECOVERY);
#ifdef EAI_NODATA
        case EAI_NODATA: return PlatformNet_FailWith(PLATFORM_NET_NO_DATA);
#endif
        case EAI_ADDRFAMILY: return PlatformNet_FailWith(PLATFORM_NET_NO_DATA);
        case EAI_SYSTEM: return PlatformNet_Fail();
        default: return PlatformNet_FailWith(PLATFORM_NET_HOST_NOT_FOUND);
        }
    }
    int32_t n = 0;
    // Stops once capacity addresses are stored; further ones are dropped without an error. The
    // resolver's order is kept.
    for (addrinfo *a = answer; a && n < capacity; a = a->ai_next) {
        if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in))
            continue;
        uint32_t address = reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr.s_addr;
        // Compares with the addresses already kept, so a repeated one does not use up a second
        // place.
        bool seen = false;
        for (int32_t i = 0; i < n; i++)
            seen = seen || addresses[i] == address;
        if (!seen)
            addresses[n++] = address;
    }
    ::freeaddrinfo(answer);
    if (n == 0)
        return PlatformNet_FailWith(PLATFORM_NET_NO_DATA);
    *count = n;
    return PlatformNet_Succeed();
}

// Atomic because one thread may replace the resolver while another is resolving. A lookup already
// started goes on with the function it loaded, so a replaced resolver must stay callable until
// such lookups end.
static std::atomic<PlatformResolver> PlatformNet_Resolver{PlatformNet_SystemResolver};

// The built-in resolver is handed back as null, and null installs it, so passing the returned
// value back in later restores the former state in both cases.
PlatformResolver PlatformNet_SetResolver(PlatformResolver resolver)
{
    PlatformResolver previous = PlatformNet_Resolver.exchange(resolver ? resolver : PlatformNet_SystemResolver);
    return previous == PlatformNet_SystemResolver ? nullptr : previous;
}

// Checks the arguments once for whichever resolver is installed: it gets a non-empty name and room
// for at least one address. An empty or null name fails with 11001.
int PlatformNet_Resolve(const char *host, uint32_t *addresses, int32_t capacity, int32_t *count)
{
    *count = 0;
    if (!host || !*host || capacity < 1)
        return PlatformNet_FailWith(PLATFORM_NET_HOST_NOT_FOUND);
    return PlatformNet_Resolver.load()(host, addresses, capacity, count);
}

static bool PlatformNet_IsLoopback(uint32_t address)
{
    return reinterpret_cast<const uint8_t *>(&address)[0] == 127;
}

int PlatformNet_GetLocalAddresses(uint32_t *addresses, int32_t capacity, int32_t *count)
{
    *count = 0;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return PlatformNet_Fail();
    int32_t n = 0;
    for (ifaddrs *i = list; i && n < capacity; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        // The flag test above leaves out the loopback interface; this one also drops a 127 address
        // assigned to some other interface. Addresses are not checked for repeats.
        uint32_t address = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
        if (!PlatformNet_IsLoopback(address))
            addresses[n++] = address;
    }
    ::freeifaddrs(list);
    *count = n;
    return PlatformNet_Succeed();
}

// Reads a small text file whole; 0 when it cannot be read.
static int PlatformNet_ReadText(const char *path, char *text, size_t size)
{
    text[0] = 0;
    FILE *f = std::fopen(path, "re");
    if (!f)
        return 0;
    // One byte is kept back for the terminator, so size must be at least 1. Longer files are cut
    // to size - 1 characters.
    size_t n = std::fread(text, 1, size - 1, f);
    // Some kernel files open normally and fail only when read, so the stream's error flag is
    // checked, and before fclose makes the stream unusable.
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    text[n] = 0;
    return failed ? 0 : 1;
}

// The default route through the named interface from the kernel's route table
// (addresses as hexadecimal words in network byte order). The calling thread's own
// table: a thread may live in another network namespace than the process.
static uint32_t PlatformNet_DefaultGateway(const char *name)
{
    FILE *f = std::fopen("/proc/thread-self/net/route", "re");
    if (!f)
        f = std::fopen("/proc/net/route", "re");
    if (!f)
        return 0;
    char line[512];
    // 0 also means "not found", so the loop ends at the first matching route and the function
    // returns 0 if there is none.
    uint32_t gateway = 0;
    bool header = true;
    while (!gateway && std::fgets(line, sizeof line, f)) {
        if (header) {
            header = false;
            continue;
        }
        char iface[64];
        unsigned destination = 0, via = 0, flags = 0, mask = 0;
        if (std::sscanf(line, "%63s %x %x %x %*d %*d %*d %x", iface, &destination, &via, &flags, &mask) != 5)
            continue;
        // A default route has destination and mask both 0. It must also be up and go through a
        // gateway, so a typical one has flags 0003; a default route straight onto the link is
        // passed over.
        const unsigned routeUp = 0x1, routeGateway = 0x2;
        if (std::strcmp(iface, name) == 0 && destination == 0 && mask == 0 && (flags & routeUp) &&
            (flags & routeGateway))
            gateway = via;
    }
    std::fclose(f);
    return gateway;
}

// Prefers the kernel's carrier file, where the first character 1 means a link. If the file cannot
// be read, the interface flags decide: down gives 0, otherwise IFF_RUNNING answers.
static int32_t PlatformNet_HasCarrier(const char *name, unsigned flags)
{
    char path[400];
    char text[16];
    std::snprintf(path, sizeof path, "/sys/class/net/%s/carrier", name);
    // The file refuses to be read while the interface is down: no carrier then.
    if (PlatformNet_ReadText(path, text, sizeof text))
        return text[0] == '1' ? 1 : 0;
    if (!(flags & IFF_UP))
        return 0;
    return (flags & IFF_RUNNING) ? 1 : 0;
}

// Takes a fresh interface list on each call, so adapters added or removed between calls can shift
// the numbering. To list them all, count up from 0 until the call fails; the adapter is zeroed
// first, so unset fields read as 0.
int PlatformNet_GetAdapter(int32_t index, PlatformAdapter *adapter)
{
    std::memset(adapter, 0, sizeof *adapter);
    if (index < 0)
        return PlatformNet_FailWith(PLATFORM_NET_EINVAL);
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return PlatformNet_Fail();
    // Each link appears once as an AF_PACKET entry; order the links by the system's
    // interface index so that an index names the same adapter in every query.
    unsigned chosen = 0;
    ifaddrs *link = nullptr;
    unsigned lower = 0;
    // Each pass picks the smallest interface index above the one picked before. With links 5, 2
    // and 7 and index 1, the first pass picks 2 and the second 5. System indexes start at 1, so
    // lower can start at 0.
    for (int32_t k = 0; k <= index; k++) {
        link = nullptr;
        for (ifaddrs *i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || (i->ifa_flags & IFF_LOOPBACK))
                continue;
            unsigned ix = static_cast<unsigned>(reinterpret_cast<sockaddr_ll *>(i->ifa_addr)->sll_ifindex);
            // chosen still holds the previous pass's value until this pass finds a link, so !link
            // must be tested before comparing with it.
            if (ix > lower && (!link || ix < chosen)) {
                link = i;
                chosen = ix;
            }
        }
        // No link above the last one means there are fewer adapters than asked for. link is null
        // then, which the check after the loop reports as 22.
        if (!link)
            break;
        lower = chosen;
    }
    if (!link) {
        ::freeifaddrs(list);
        return PlatformNet_FailWith(PLATFORM_NET_EINVAL);
    }
    // link points into the list, so what is needed from it must be copied before freeifaddrs. The
    // gateway lookup comes after the free and therefore uses the copied name.
    std::snprintf(adapter->name, sizeof adapter->name, "%s", link->ifa_name);
    const sockaddr_ll *ll = reinterpret_cast<sockaddr_ll *>(link->ifa_addr);
    // Links with a shorter hardware address, such as some tunnels, keep the all-zero mac from the
    // memset.
    if (ll->sll_halen >= 6)
        std::memcpy(adapter->mac, ll->sll_addr, 6);
    // IPv4 addresses are separate entries in the same list and are matched to the link by name.
    // The first one wins; without one the address stays 0 and the call still succeeds.
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && std::strcmp(i->ifa_name, link->ifa_name) == 0) {
            adapter->address = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
            break;
        }
    }
    adapter->connected = PlatformNet_HasCarrier(link->ifa_name, link->ifa_flags);
    ::freeifaddrs(list);
    adapter->gateway = PlatformNet_DefaultGateway(adapter->name);
    return PlatformNet_Succeed();
}
