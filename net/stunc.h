// net/stunc.h — classic STUN client (RFC 3489): finds this host's public IPv4
// address and port through one STUN server and classifies the NAT in front of it
// with Test I, Test II and Test III over one UDP socket. Blocks its caller for the
// test (attempts × wait per step). One thread per client; no locks.
//
// An answer counts only when it comes from the server's address or the address of
// its CHANGED-ADDRESS (ports are not compared: Test III answers from the other
// port), is a Binding Response (0x0101) to the request's transaction id, keeps every
// attribute inside the datagram, and any MAPPED-/CHANGED-ADDRESS it carries is an
// IPv4 value of exactly 8 bytes.
#pragma once

#include <atomic>
#include <cstdint>

struct RandomStruct;
struct SocketStruct;
struct SocketSetStruct;

enum : int32_t {
    STUN_NAT_NONE = 0,
    STUN_NAT_UDP_BLOCKED = 1,
    STUN_NAT_OPEN = 2,
    STUN_NAT_SYMMETRIC_FIREWALL = 3,
    STUN_NAT_FULL_CONE = 11,
    STUN_NAT_SYMMETRIC = 12,
    STUN_NAT_RESTRICTED_CONE = 13,
    STUN_NAT_PORT_RESTRICTED = 14,
};

enum : int32_t {
    STUN_MESSAGE_SIZE = 512,
    STUN_SERVER_SIZE = 80,
    STUN_DEFAULT_PORT = 3478,
    STUN_CHANGE_IP = 4,
    STUN_CHANGE_PORT = 2,
};

extern const char StunClientTag[];

struct StunClientStruct {
    const char *tag; // StunClientTag
    RandomStruct *random;
    SocketStruct *socket;
    SocketSetStruct *waitSet;
    int32_t wait;     // ms per response wait, 1000
    int32_t attempts; // 3
    uint8_t message[STUN_MESSAGE_SIZE];
    int32_t messageLength;
    uint8_t bindAddress[4]; // 0.0.0.2 "Any"
    uint32_t bindPort;
    char serverHost[STUN_SERVER_SIZE]; // "host" or "host:port"
    uint8_t serverAddress[4];           // first byte 0: not resolved yet
    uint32_t serverPort;
    uint8_t changedAddress[4];
    uint32_t changedPort;
    uint8_t localAddress[4];
    uint32_t localPort;
    uint8_t mappedAddress[4];
    uint32_t mappedPort;
    int32_t natType; // STUN_NAT_*
    uint8_t transaction[16];
    std::atomic<int32_t> *cancel; // 1 there ends the test at the next wait (another thread)
};

// What one response carries.
struct StunResponse {
    int32_t hasMapped, hasChanged;
    uint8_t mappedAddress[4];
    uint32_t mappedPort;
    uint8_t changedAddress[4];
    uint32_t changedPort;
};

int StunClient_Create(StunClientStruct **handle);
int StunClient_Destroy(StunClientStruct **handle);
int StunClient_Reset(StunClientStruct *client);
// At most 79 characters; resolved again at the next test.
int StunClient_SetServer(StunClientStruct *client, const char *host);
// Runs the test; 1 when the NAT type is not STUN_NAT_NONE.
int StunClient_Test(StunClientStruct *client);
int StunClient_GetNATType(StunClientStruct *client, int32_t *type);
int StunClient_GetPublicAddress(StunClientStruct *client, uint8_t *address, uint32_t *port);

// Wire form, shared with the tests and the fuzz target.
// The 28-byte Binding Request with a CHANGE-REQUEST of flags.
int StunClient_BuildRequest(uint8_t *buffer, const uint8_t *transaction, uint32_t flags);
// 1 when data is a well-formed Binding Response to transaction; *response holds the
// address attributes it carries.
int StunClient_ParseResponse(const uint8_t *data, int32_t length, const uint8_t *transaction,
                             StunResponse *response);
