// net/natpmp.h — NAT Port Mapping Protocol client (version 0, RFC 6886): asks one
// gateway for its external address and adds or removes TCP and UDP port mappings.
// Every operation opens its own UDP socket, sends to the gateway's port 5351, waits
// for the matching reply (attempts × wait) and closes the socket again.
//
// A reply counts only when it comes from the gateway's address, has exactly the
// reply's size and carries the request's opcode + 128; a non-zero result code
// (a refusal) makes the operation fail, its values staying readable. One thread
// per client; no locks.
#pragma once

#include <atomic>
#include <cstdint>

struct SocketStruct;
struct SocketSetStruct;

enum : int32_t {
    NATPMP_TCP = 1,
    NATPMP_UDP = 2,
    NATPMP_BOTH = 3,
    NATPMP_PORT = 5351,
    NATPMP_MESSAGE_SIZE = 512,
};

extern const char NATPMPTag[];

struct NATPMPStruct {
    const char *tag; // NATPMPTag
    int32_t attempts; // 3
    int32_t wait;     // ms per reply wait, 500
    uint8_t message[NATPMP_MESSAGE_SIZE];
    int32_t messageLength; // bytes of the last datagram received
    SocketStruct *socket;
    SocketSetStruct *waitSet;
    uint8_t externalAddress[4];
    uint8_t bindAddress[4]; // 0.0.0.2 "Any"
    uint32_t bindPort;
    uint8_t gatewayAddress[4];
    uint32_t gatewayPort; // 5351
    int32_t resultCode;   // of the last reply accepted
    uint32_t epoch;       // seconds since the gateway's table started, of that reply
    std::atomic<int32_t> *cancel; // 1 there ends an operation at its next wait (another thread)
};

int NATPMP_Create(NATPMPStruct **handle);
int NATPMP_Destroy(NATPMPStruct **handle);
int NATPMP_Reset(NATPMPStruct *client);
int NATPMP_SetGateway(NATPMPStruct *client, const uint8_t *address);
// 1 when the gateway answered with result 0; the address is kept in the client.
int NATPMP_GetExternalAddress(NATPMPStruct *client);
// flags NATPMP_TCP, NATPMP_UDP or NATPMP_BOTH (TCP first, then UDP asking for what
// the TCP reply granted). The outputs are those of the last reply.
int NATPMP_AddMapping(NATPMPStruct *client, int32_t flags, uint32_t publicPort, uint32_t privatePort,
                      uint32_t lifetime, uint32_t *mappedPort, uint32_t *grantedLifetime);
// The same requests with lifetime 0.
int NATPMP_RemoveMapping(NATPMPStruct *client, int32_t flags, uint32_t publicPort, uint32_t privatePort);

// Wire form, shared with the tests and the fuzz target.
// The request of an operation: opcode 0 (address, 2 bytes) or 1 UDP / 2 TCP (12 bytes).
int NATPMP_BuildRequest(uint8_t *buffer, int32_t opcode, uint32_t privatePort, uint32_t publicPort,
                        uint32_t lifetime, int32_t *length);
// 1 when data is the reply to a request of opcode: its exact size (12 for opcode 0,
// else 16), version 0, opcode + 128. *why names the reason of a 0.
int NATPMP_CheckReply(const uint8_t *data, int32_t length, int32_t opcode, const char **why);
