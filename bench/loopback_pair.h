// Connected TCP pairs over loopback for the benchmarks: plain descriptors for the
// reference loops, and transports (a listener on a port the system picks, a
// non-blocking client connected to it and the accepted end).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "base/trnsport.h"

inline void PlainPair(int *a, int *b)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr("127.0.0.1");
    bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    listen(listener, 1);
    socklen_t length = sizeof sa;
    getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &length);
    *a = socket(AF_INET, SOCK_STREAM, 0);
    connect(*a, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    *b = accept(listener, nullptr, nullptr);
    close(listener);
}

struct LoopbackPair {
    TransportStruct *listener = nullptr, *client = nullptr, *server = nullptr;

    LoopbackPair()
    {
        static const uint8_t loopback[4] = {127, 0, 0, 1};
        Transport_Create(&listener);
        Transport_SetType(listener, TRANSPORT_NORMAL, 0);
        Transport_Open(listener);
        Transport_Bind(listener, loopback, 0);
        Transport_Listen(listener);
        uint8_t address[4];
        uint32_t port = 0;
        Transport_GetLocalAddress(listener, address, &port);
        Transport_Create(&client);
        Transport_SetType(client, TRANSPORT_NORMAL, 0);
        Transport_Open(client);
        Transport_Connect(client, loopback, port);
        Transport_Accept(listener, &server);
        Transport_SetNonBlocking(client);
    }
    LoopbackPair(const LoopbackPair &) = delete;
    LoopbackPair &operator=(const LoopbackPair &) = delete;
    // Ends that were handed on (and set to nullptr) are left to their new owner.
    ~LoopbackPair()
    {
        for (TransportStruct **end : {&server, &client, &listener})
            if (*end)
                Transport_Destroy(end);
    }
};
