// A non-blocking UDP socket of a test or benchmark on 127.0.0.1 (a port of the
// system's choice), playing a remote node or a sender of datagrams.
#pragma once

#include <cstdint>
#include <string>

#include "net/socket.h"

struct LoopbackUdp {
    static constexpr uint8_t kAddress[4] = {127, 0, 0, 1};
    SocketStruct *socket = nullptr;
    int port = 0;
    LoopbackUdp()
    {
        Socket_Create(&socket);
        Socket_Open(socket, SOCKET_KIND_UDP);
        Socket_Bind(socket, kAddress, 0);
        Socket_SetBlocking(socket, 0);
        uint8_t address[4];
        uint32_t bound = 0;
        Socket_GetLocalAddress(socket, address, &bound);
        port = static_cast<int>(bound);
    }
    ~LoopbackUdp()
    {
        Socket_Close(socket);
        Socket_Destroy(&socket);
    }
    LoopbackUdp(const LoopbackUdp &) = delete;
    LoopbackUdp &operator=(const LoopbackUdp &) = delete;
    // To port `to` of 127.0.0.1.
    void Send(const std::string &datagram, int to)
    {
        int32_t sent = 0;
        Socket_SendTo(socket, datagram.data(), kAddress, static_cast<uint32_t>(to),
                      static_cast<int32_t>(datagram.size()), &sent);
    }
    // The next datagram already here, or "".
    std::string Take()
    {
        uint8_t buffer[2048];
        uint8_t address[4];
        uint32_t from = 0;
        int32_t received = 0;
        if (!Socket_ReadIP(socket, address, &from, buffer, sizeof buffer, &received) || received <= 0)
            return "";
        return std::string(reinterpret_cast<char *>(buffer), received);
    }
};
