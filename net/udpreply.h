// net/udpreply.h — the socket side of the clients that ask one UDP server and wait
// for its answer (NAT-PMP, STUN): the socket opened and bound for one exchange, and
// the next datagram read within what is left of a request's wait. The clients keep
// their own checks of what a datagram must be; this header only moves bytes.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/socket.h"
#include "runtime/ozul-core.h"
#include "runtime/thread.h"

enum : int32_t {
    UDPREPLY_DATAGRAM = 1,   // one datagram read
    UDPREPLY_TIMEOUT = 0,    // the wait ran out
    UDPREPLY_FAILED = -1,    // the wait or the socket failed
    UDPREPLY_CANCELLED = -2, // the cancel flag was set during the wait
};

// One request's wait on the client's socket.
struct UdpReplyWaitStruct {
    SocketStruct *socket;
    SocketSetStruct *waitSet;
    std::atomic<int32_t> *cancel; // may be null
    double sent;                  // Time_GetPrecise() when the request left
    int32_t wait;                 // ms from sent
    const char *peer;             // who answers, for the log
};

// Opens socket as a non-blocking UDP socket bound to address:port; on failure it
// stays closed. purpose names the exchange in the log.
inline int UdpReply_Open(SocketStruct *socket, const uint8_t *address, uint32_t port, const char *purpose)
{
    if (!Socket_Open(socket, SOCKET_KIND_UDP)) {
        Debug_Log("Unable to open socket for %s (%s)\n", purpose, Socket_GetLastErrorText(socket));
        return 0;
    }
    Socket_SetBlocking(socket, 0);
    if (!Socket_Bind(socket, address, port)) {
        Debug_Log("Unable to open bind (%ipv4:%d) for test (%s)\n", address, port, Socket_GetLastErrorText(socket));
        Socket_Close(socket);
        return 0;
    }
    return 1;
}

// Reads the next datagram into buffer within the wait; UDPREPLY_*. Oversized and
// empty datagrams are no answer and are passed over.
inline int UdpReply_Next(const UdpReplyWaitStruct *wait, uint8_t *buffer, int32_t size, uint8_t *from,
                         uint32_t *fromPort, int32_t *received)
{
    for (;;) {
        int32_t left = wait->wait - static_cast<int32_t>((Time_GetPrecise() - wait->sent) * 1000.0);
        if (left <= 0)
            return UDPREPLY_TIMEOUT;
        int32_t ready = 0;
        SocketSet_Add(wait->waitSet, wait->socket);
        int waited = Socket_Wait(wait->waitSet, nullptr, nullptr, wait->cancel, left, &ready);
        SocketSet_Clear(wait->waitSet);
        if (!waited) {
            Debug_Log("Unable to wait for response from %s\n", wait->peer);
            return UDPREPLY_FAILED;
        }
        if (wait->cancel && wait->cancel->load())
            return UDPREPLY_CANCELLED;
        if (ready == 0)
            return UDPREPLY_TIMEOUT;
        *fromPort = 0;
        *received = 0;
        if (!Socket_ReadIP(wait->socket, from, fromPort, buffer, size, received)) {
            if (Socket_GetError(wait->socket) == SOCKET_ERROR_MSGSIZE)
                continue;
            return UDPREPLY_FAILED;
        }
        if (*received > 0)
            return UDPREPLY_DATAGRAM;
    }
}
