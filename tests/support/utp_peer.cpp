// The bare libutp test peer (see utp_peer.h).
#include "utp_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utp.h>

// Leads a C callback back to its peer through the user data that PeerContext stored.
static UtpPeer *PeerOf(utp_callback_arguments *a)
{
    return static_cast<UtpPeer *>(utp_context_get_userdata(a->context));
}

// The result is dropped: a datagram the socket cannot take now counts as lost on the way, and uTP
// sends it again.
static uint64 PeerSendTo(utp_callback_arguments *a)
{
    sendto(PeerOf(a)->fd, a->buf, a->len, MSG_DONTWAIT, a->address, a->address_len);
    return 0;
}

// A nonzero answer makes libutp turn the incoming connection away.
static uint64 PeerFirewall(utp_callback_arguments *a)
{
    return PeerOf(a)->refuseIncoming ? 1 : 0;
}

// An accepted connection replaces the current one and can be written to at once, without waiting
// for a state change.
static uint64 PeerAccept(utp_callback_arguments *a)
{
    UtpPeer *p = PeerOf(a);
    p->connection = a->socket;
    p->connected = true;
    p->writable = true;
    p->ended = p->destroyed = false;
    return 0;
}

static uint64 PeerRead(utp_callback_arguments *a)
{
    UtpPeer *p = PeerOf(a);
    if (p->keep)
        p->received.insert(p->received.end(), a->buf, a->buf + a->len);
    p->receivedCount += a->len;
    // Tells libutp that the bytes are consumed, so that the receive window can open again.
    utp_read_drained(a->socket);
    return 0;
}

static uint64 PeerState(utp_callback_arguments *a)
{
    UtpPeer *p = PeerOf(a);
    // Events of a connection that has since been replaced are ignored; otherwise its late
    // destruction would clear the pointer to the new one.
    if (a->socket != p->connection)
        return 0;
    switch (a->state) {
    case UTP_STATE_CONNECT:
        p->connected = true;
        p->writable = true;
        break;
    case UTP_STATE_WRITABLE: p->writable = true; break;
    case UTP_STATE_EOF: p->ended = true; break;
    // libutp frees the socket after this state, so the pointer is dropped here to keep Pump and
    // Close from using it.
    case UTP_STATE_DESTROYING:
        p->destroyed = true;
        p->connection = nullptr;
        break;
    }
    return 0;
}

static uint64 PeerError(utp_callback_arguments *a)
{
    UtpPeer *p = PeerOf(a);
    if (a->socket == p->connection)
        p->error = a->error_code;
    return 0;
}

// Used by Start and again by Forget, so both contexts get the same callbacks. The 2 is the libutp
// API version.
static utp_context *PeerContext(UtpPeer *p)
{
    utp_context *c = utp_init(2);
    utp_context_set_userdata(c, p);
    utp_set_callback(c, UTP_SENDTO, PeerSendTo);
    utp_set_callback(c, UTP_ON_FIREWALL, PeerFirewall);
    utp_set_callback(c, UTP_ON_ACCEPT, PeerAccept);
    utp_set_callback(c, UTP_ON_READ, PeerRead);
    utp_set_callback(c, UTP_ON_STATE_CHANGE, PeerState);
    utp_set_callback(c, UTP_ON_ERROR, PeerError);
    return c;
}

// The address is left at port 0, so the system picks the port, which is read back into port for
// the other side to dial.
bool UtpPeer::Start(const char *address)
{
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // 4 MiB each way, so that bursts between two Pump calls can wait in the kernel; the system may
    // grant less.
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr(address);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return false;
    socklen_t length = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &length);
    port = ntohs(sa.sin_port);
    context = PeerContext(this);
    return true;
}

// There is no destructor that does this, so the owner calls it. Cleared fields make a repeated
// call harmless.
void UtpPeer::Stop()
{
    if (context)
        utp_destroy(context);
    context = nullptr;
    connection = nullptr;
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Needs a started peer. The descriptor, the port and the queued outgoing bytes stay as they were.
void UtpPeer::Forget()
{
    utp_destroy(context);
    connection = nullptr;
    context = PeerContext(this);
}

// True means only that the attempt has begun: connected turns true in PeerState, once a later Pump
// has handled the answer.
bool UtpPeer::Connect(const char *address, uint16_t toPort)
{
    connection = utp_create_socket(context);
    connected = writable = ended = destroyed = false;
    error = -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr(address);
    sa.sin_port = htons(toPort);
    return utp_connect(connection, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
}

// Must be called repeatedly, even with nothing to send, since time-outs and resends run from here.
// One call makes at most 4096 receive attempts, so steady traffic cannot hold the caller.
void UtpPeer::Pump()
{
    uint8_t buffer[65536];
    for (int i = 0; i < 4096; i++) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &length);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            continue;
        }
        utp_process_udp(context, buffer, static_cast<size_t>(n), reinterpret_cast<sockaddr *>(&from), length);
    }
    // Comes after the whole batch has been read, so that one acknowledgement can cover several
    // packets.
    utp_issue_deferred_acks(context);
    utp_check_timeouts(context);
    // libutp may take only part, or nothing when its window is full. With 10000 bytes pending and
    // 4000 taken, outgoingAt advances by 4000 and 6000 wait for a later Pump.
    while (connection && connected && Pending() > 0) {
        ssize_t taken = utp_write(connection, outgoing.data() + outgoingAt, Pending());
        if (taken <= 0)
            break;
        outgoingAt += static_cast<size_t>(taken);
    }
}

// Only queues: the bytes leave in Pump once connected. Bytes already sent stay in front of
// outgoingAt.
void UtpPeer::Write(const void *data, size_t length)
{
    // Grown, then copied into: g++ 12 at -O3 reports a false overflow for a range
    // insert into a vector that was just cleared.
    if (length == 0)
        return;
    size_t at = outgoing.size();
    outgoing.resize(at + length);
    std::memcpy(outgoing.data() + at, data, length);
}

// The pointer is kept until libutp reports the destruction, so go on pumping after this. Clearing
// connected stops further writes.
void UtpPeer::Close()
{
    if (connection)
        utp_close(connection);
    connected = false;
}
