// net/natpmp.cpp — NAT-PMP client (natpmp.h).
static const char OzulModulePath[] = ".\\natpmp";

#include "net/natpmp.h"

#include <cstring>

#include "net/socket.h"
#include "net/udpreply.h"
#include "runtime/ozul-core.h"
#include "runtime/thread.h"

// Create stores this pointer in the client and Destroy clears it; NATPMP_Check tests a client
// against it.
const char NATPMPTag[] = "NATPMPStruct:.\\natpmp";

static const uint8_t NATPMPAny[4] = {0, 0, 0, 2};

static NATPMPStruct *NATPMP_Check(NATPMPStruct *client)
{
    OZUL_CHECK_OBJECT(client, NATPMPTag);
    return client;
}

// High byte first, as the protocol sends it; bits above the low 16 are dropped. 5351 (0x14E7)
// becomes 0x14, 0xE7.
static void NATPMP_Put16(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

static void NATPMP_Put32(uint8_t *p, uint32_t v)
{
    NATPMP_Put16(p, v >> 16);
    NATPMP_Put16(p + 2, v & 0xFFFF);
}

static uint32_t NATPMP_Get16(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

// NATPMP_Get16 returns an unsigned 32-bit value, so shifting the upper half by 16 loses nothing
// and cannot touch a sign bit.
static uint32_t NATPMP_Get32(const uint8_t *p)
{
    return NATPMP_Get16(p) << 16 | NATPMP_Get16(p + 2);
}

int NATPMP_Create(NATPMPStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *client = static_cast<NATPMPStruct *>(Memory_Alloc(sizeof(NATPMPStruct), OZUL_HERE));
    client->tag = NATPMPTag;
    // Socket and wait set must exist before NATPMP_Reset, which closes the one and carries both
    // pointers over its memset.
    Socket_Create(&client->socket);
    SocketSet_Create(&client->waitSet);
    NATPMP_Reset(client);
    *handle = client;
    return 1;
}

int NATPMP_Destroy(NATPMPStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    NATPMPStruct *client = NATPMP_Check(*handle);
    // The reset closes the socket while both pointers are still valid; only then are set and
    // socket given back.
    NATPMP_Reset(client);
    SocketSet_Destroy(&client->waitSet);
    Socket_Destroy(&client->socket);
    client->tag = nullptr;
    Memory_Free(client, sizeof(NATPMPStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

// Back to the defaults, keeping the tag, the cancel pointer, the socket and the wait set. The
// gateway address becomes zero, so NATPMP_SetGateway has to be called again before the next
// request.
int NATPMP_Reset(NATPMPStruct *client)
{
    NATPMP_Check(client);
    SocketStruct *socket = client->socket;
    SocketSetStruct *set = client->waitSet;
    std::atomic<int32_t> *cancel = client->cancel;
    Socket_Close(socket);
    // tag is the first member, so starting right behind it clears the rest of the struct and
    // leaves the tag valid.
    std::memset(reinterpret_cast<char *>(client) + sizeof client->tag, 0, sizeof *client - sizeof client->tag);
    client->cancel = cancel;
    client->socket = socket;
    client->waitSet = set;
    client->attempts = 3;
    client->wait = 500;
    std::memcpy(client->bindAddress, NATPMPAny, 4);
    client->gatewayPort = NATPMP_PORT;
    return 1;
}

int NATPMP_SetGateway(NATPMPStruct *client, const uint8_t *address)
{
    NATPMP_Check(client);
    OZUL_CHECK_POINTER(address);
    std::memcpy(client->gatewayAddress, address, 4);
    return 1;
}

// The private port comes before the public one here and on the wire. Opcode 2 with private 8080,
// public 80 and lifetime 3600 gives the bytes 00 02 00 00 1F 90 00 50 00 00 0E 10.
int NATPMP_BuildRequest(uint8_t *buffer, int32_t opcode, uint32_t privatePort, uint32_t publicPort,
                        uint32_t lifetime, int32_t *length)
{
    OZUL_CHECK_POINTER(buffer);
    OZUL_CHECK_POINTER(length);
    buffer[0] = 0;
    buffer[1] = static_cast<uint8_t>(opcode);
    if (opcode == 0) {
        *length = 2;
        return 1;
    }
    NATPMP_Put16(buffer + 2, 0);
    NATPMP_Put16(buffer + 4, privatePort);
    NATPMP_Put16(buffer + 6, publicPort);
    NATPMP_Put32(buffer + 8, lifetime);
    *length = 12;
    return 1;
}

int NATPMP_CheckReply(const uint8_t *data, int32_t length, int32_t opcode, const char **why)
{
    OZUL_CHECK_POINTER(data);
    OZUL_CHECK_POINTER(why);
    int32_t expected = opcode == 0 ? 12 : 16;
    *why = nullptr;
    // The size is tested first, so the two header bytes are read only from data of 12 or 16 bytes.
    if (length != expected)
        *why = "invalid size";
    else if (data[1] < 128)
        *why = "not a response";
    else if (data[0] != 0 || data[1] != 128 + opcode)
        *why = "not the response asked for";
    return *why == nullptr;
}

// Leaves the client without a message, which NATPMP_Map takes as "no reply", and returns 0 for the
// caller to pass on.
static int NATPMP_CloseFail(NATPMPStruct *client)
{
    client->messageLength = 0;
    Socket_Close(client->socket);
    return 0;
}

static int NATPMP_Open(NATPMPStruct *client)
{
    if (!UdpReply_Open(client->socket, client->bindAddress, client->bindPort, "discovery"))
        return NATPMP_CloseFail(client);
    Debug_Log("Binding on %ipv4:%d\n", client->bindAddress, client->bindPort);
    return 1;
}

// Waits up to the wait for the reply; 1 when one was accepted, 0 when the time ran
// out, -1 when the wait itself failed.
static int NATPMP_AwaitReply(NATPMPStruct *client, int32_t opcode)
{
    int32_t expected = opcode == 0 ? 12 : 16;
    // The start time is taken once, outside the loop, so a rejected datagram does not take a new
    // one.
    UdpReplyWaitStruct wait = {client->socket, client->waitSet, client->cancel, Time_GetPrecise(), client->wait,
                               "gateway"};
    for (;;) {
        uint8_t from[4];
        uint32_t fromPort = 0;
        int32_t received = 0;
        int got = UdpReply_Next(&wait, client->message, sizeof client->message, from, &fromPort, &received);
        if (got != UDPREPLY_DATAGRAM)
            return got == UDPREPLY_TIMEOUT ? 0 : -1;
        // Set for rejected datagrams too; NATPMP_Exchange clears it when no reply was accepted.
        client->messageLength = received;
        Debug_Log("   Received from %ipv4:%d (%d)\n", from, fromPort, received);
        const char *why = nullptr;
        // Only the sender's address is compared; its port is just logged.
        if (!Socket_IPEquals(from, client->gatewayAddress))
            Debug_Log("     Rejected - not from gateway\n");
        else if (!NATPMP_CheckReply(client->message, received, opcode, &why))
            Debug_Log("     Rejected - %s (expected %d)\n", why, expected);
        else
            return 1;
    }
}

// One request with its attempts; 1 when a reply with result 0 came.
static int NATPMP_Exchange(NATPMPStruct *client, int32_t opcode, uint32_t privatePort, uint32_t publicPort,
                           uint32_t lifetime)
{
    if (!NATPMP_Open(client))
        return 0;
    uint8_t request[12];
    int32_t length = 0;
    // Built once: the attempts below send the same bytes again.
    NATPMP_BuildRequest(request, opcode, privatePort, publicPort, lifetime, &length);
    int replied = 0;
    // With the defaults, a silent gateway costs 3 waits of 500 ms, about 1.5 seconds, before the
    // operation fails.
    for (int32_t attempt = 1; attempt <= client->attempts && !replied; attempt++) {
        Debug_Log("   Sending request (%d of %d) to %ipv4:%d\n", attempt, client->attempts, client->gatewayAddress,
                  client->gatewayPort);
        std::memset(client->message, 0, sizeof client->message);
        client->messageLength = 0;
        int32_t sent = 0;
        // A send that would block also returns 1, with nothing sent. The attempt then runs its
        // wait, and the next one sends again.
        if (!Socket_SendTo(client->socket, request, client->gatewayAddress, client->gatewayPort, length, &sent)) {
            Debug_Log("Unable to write to gateway (%ipv4:%d) for test (%s)\n", client->gatewayAddress,
                      client->gatewayPort, Socket_GetLastErrorText(client->socket));
            return NATPMP_CloseFail(client);
        }
        replied = NATPMP_AwaitReply(client, opcode);
        // A failed wait ends the operation at once; a wait that merely ran out goes on to the next
        // attempt.
        if (replied < 0)
            return NATPMP_CloseFail(client);
    }
    Socket_Close(client->socket);
    if (!replied) {
        // A rejected datagram may have left its length here. Were it 16, NATPMP_Map would read
        // that message as the gateway's answer.
        client->messageLength = 0;
        return 0;
    }
    // Result code and epoch have the same offsets, 2 and 4, in both reply sizes. They are stored
    // for a refusal too.
    client->resultCode = static_cast<int32_t>(NATPMP_Get16(client->message + 2));
    client->epoch = NATPMP_Get32(client->message + 4);
    Debug_Log("Version:       %d\n", client->message[0]);
    Debug_Log("Opcode:        %d\n", client->message[1]);
    Debug_Log("Result:        %d\n", client->resultCode);
    Debug_Log("Epoch:         %d\n", client->epoch);
    return client->resultCode == 0;
}

int NATPMP_GetExternalAddress(NATPMPStruct *client)
{
    NATPMP_Check(client);
    if (!NATPMP_Exchange(client, 0, 0, 0, 0))
        return 0;
    // The address fills the last 4 of the reply's 12 bytes and is already in the byte order the
    // client keeps.
    std::memcpy(client->externalAddress, client->message + 8, 4);
    Debug_Log("IP:            %ipv4\n", client->externalAddress);
    return 1;
}

// protocol NATPMP_TCP asks with opcode 2, anything else with opcode 1 (UDP).
static int NATPMP_Map(NATPMPStruct *client, int32_t protocol, uint32_t publicPort, uint32_t privatePort,
                      uint32_t lifetime, uint32_t *mappedPort, uint32_t *grantedLifetime)
{
    *mappedPort = 0;
    *grantedLifetime = 0;
    // The flag values and the opcodes run crosswise: NATPMP_TCP is 1 but asks with opcode 2, while
    // NATPMP_UDP is 2 and asks with opcode 1. The two ports also change places between this
    // parameter list and that of NATPMP_Exchange.
    int ok = NATPMP_Exchange(client, protocol == NATPMP_TCP ? 2 : 1, privatePort, publicPort, lifetime);
    // An accepted mapping reply has exactly 16 bytes, and the failure paths set the length to 0.
    // So this separates "no answer" from "refused", where ok is 0 but the values are read.
    if (client->messageLength != 16)
        return 0;
    // A refusal's values stay readable: the caller may look at what was answered.
    *mappedPort = NATPMP_Get16(client->message + 10);
    *grantedLifetime = NATPMP_Get32(client->message + 12);
    Debug_Log("Private Port:  %d\n", NATPMP_Get16(client->message + 8));
    Debug_Log("Public Port:   %d\n", *mappedPort);
    Debug_Log("Lifetime:      %d\n", *grantedLifetime);
    return ok;
}

int NATPMP_AddMapping(NATPMPStruct *client, int32_t flags, uint32_t publicPort, uint32_t privatePort,
                      uint32_t lifetime, uint32_t *mappedPort, uint32_t *grantedLifetime)
{
    NATPMP_Check(client);
    OZUL_CHECK_POINTER(mappedPort);
    OZUL_CHECK_POINTER(grantedLifetime);
    if (flags != NATPMP_BOTH)
        return NATPMP_Map(client, flags, publicPort, privatePort, lifetime, mappedPort, grantedLifetime);
    if (!NATPMP_Map(client, NATPMP_TCP, publicPort, privatePort, lifetime, mappedPort, grantedLifetime))
        return 0;
    // If 80 was asked for and the gateway granted 8080 for 3600 seconds, the UDP request asks for
    // 8080 and 3600, so that both protocols can share one public port.
    uint32_t granted = *mappedPort, grantedTime = *grantedLifetime;
    return NATPMP_Map(client, NATPMP_UDP, granted, privatePort, grantedTime, mappedPort, grantedLifetime);
}

int NATPMP_RemoveMapping(NATPMPStruct *client, int32_t flags, uint32_t publicPort, uint32_t privatePort)
{
    NATPMP_Check(client);
    uint32_t mapped = 0, lifetime = 0;
    if (flags != NATPMP_BOTH)
        return NATPMP_Map(client, flags, publicPort, privatePort, 0, &mapped, &lifetime);
    // Both requests are made even when the first is refused, unlike in NATPMP_AddMapping, which
    // stops after a failed TCP request. The result is 1 only if both succeeded.
    int tcp = NATPMP_Map(client, NATPMP_TCP, publicPort, privatePort, 0, &mapped, &lifetime);
    int udp = NATPMP_Map(client, NATPMP_UDP, publicPort, privatePort, 0, &mapped, &lifetime);
    return tcp && udp;
}
