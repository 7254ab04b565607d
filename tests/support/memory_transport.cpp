// memory_transport.cpp — socket-pair transports for tests (memory_transport.h).
#include "memory_transport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/trnsport.h"
#include "net/socket.h"

// Records each offered write and applies the end's cap.
static int MemoryTransport_Hook(void *, void *context, int32_t *length)
{
    // The length is recorded before the cap is applied, so offered holds what the caller tried to
    // write. With sendCap 100, an offered 300 is recorded as 300, cut to 100 and answered with 1;
    // an offered 80 passes unchanged with 0.
    auto *end = static_cast<MemoryTransportEnd *>(context);
    end->offered.push_back(*length);
    if (end->sendCap < 0 || *length <= end->sendCap)
        return 0;
    *length = end->sendCap;
    return 1;
}

// Fills the socket's fields by hand because the descriptor is already connected. The hook keeps
// the address of end, so an end must stay where it is while its transport lives.
static void MemoryTransport_Wrap(MemoryTransportEnd &end, int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    end.fd = fd;
    Transport_Create(&end.transport);
    Transport_SetType(end.transport, TRANSPORT_NORMAL, 0);
    auto *socket = static_cast<SocketStruct *>(end.transport->socket);
    socket->handle = fd;
    socket->blocking = 0;
    socket->kind = SOCKET_KIND_TCP;
    Socket_SetSendHook(socket, &end, MemoryTransport_Hook);
}

MemoryTransportPair::MemoryTransportPair()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        ADD_FAILURE() << "socketpair failed";
    // Room for the largest buffers the engine writes, so a test never blocks.
    int size = 1 << 20;
    for (int fd : fds) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    MemoryTransport_Wrap(a, fds[0]);
    MemoryTransport_Wrap(b, fds[1]);
}

MemoryTransportPair::~MemoryTransportPair()
{
    // A given transport belongs to its new owner; destroying it here too would free it twice.
    for (MemoryTransportEnd *end : {&a, &b})
        if (!end->given)
            Transport_Destroy(&end->transport);
}

TransportStruct *MemoryTransportPair::Give(MemoryTransportEnd &end)
{
    end.given = true;
    return end.transport;
}

static int MemoryTransport_Fd(MemoryTransportEnd &end)
{
    return end.fd;
}

// Reads from the end's own descriptor, so the bytes taken here no longer reach its transport. An
// empty buffer, a close and an error all end the loop alike.
std::string MemoryTransportPair::Drain(MemoryTransportEnd &to)
{
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(MemoryTransport_Fd(to), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

void MemoryTransportPair::Inject(MemoryTransportEnd &to, const std::string &bytes)
{
    // Bytes sent on one descriptor arrive at the other, hence the opposite end. The send hook is
    // bypassed, so offered and sendCap play no part.
    MemoryTransportEnd &from = &to == &a ? b : a;
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = send(MemoryTransport_Fd(from), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
            ADD_FAILURE() << "inject failed";
            return;
        }
        at += static_cast<size_t>(n);
    }
}

void MemoryTransportPair::BreakFarSide(MemoryTransportEnd &end)
{
    MemoryTransportEnd &far = &end == &a ? b : a;
    Transport_Close(far.transport);
}
