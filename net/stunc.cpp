// net/stunc.cpp — STUN client (stunc.h).
static const char OzulModulePath[] = ".\\stunc";

#include "net/stunc.h"

#include <cstring>

#include "net/socket.h"
#include "net/udpreply.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/random.h"
#include "runtime/thread.h"

const char StunClientTag[] = "StunClientStruct:.\\stunc";

static const uint8_t StunAny[4] = {0, 0, 0, 2};

enum : uint32_t {
    STUN_BINDING_REQUEST = 0x0001,
    STUN_BINDING_RESPONSE = 0x0101,
    STUN_ATTR_MAPPED_ADDRESS = 0x0001,
    STUN_ATTR_CHANGE_REQUEST = 0x0003,
    STUN_ATTR_CHANGED_ADDRESS = 0x0005,
    STUN_HEADER_SIZE = 20,
};

// Hands the pointer back so that StunClient_Destroy can check and fetch the client in one
// expression.
static StunClientStruct *StunClient_Check(StunClientStruct *client)
{
    OZUL_CHECK_OBJECT(client, StunClientTag);
    return client;
}

// Fields on the wire have the high byte first, whatever the host's order: bytes 0x01 0x01 give
// 0x0101, the binding response.
static uint32_t Stun_Get16(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

static void Stun_Put16(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The generator, socket and wait set must exist before StunClient_Reset runs, because it closes
// the socket and carries all three over its wipe.
int StunClient_Create(StunClientStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *client = static_cast<StunClientStruct *>(Memory_Alloc(sizeof(StunClientStruct), OZUL_HERE));
    client->tag = StunClientTag;
    Random_Create(&client->random);
    Random_Seed(client->random, static_cast<uint32_t>(static_cast<uint64_t>(Time_GetSeconds() * 1000.0)));
    Socket_Create(&client->socket);
    SocketSet_Create(&client->waitSet);
    StunClient_Reset(client);
    *handle = client;
    return 1;
}

int StunClient_Destroy(StunClientStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    StunClientStruct *client = StunClient_Check(*handle);
    // Closes the socket but keeps the three owned pointers, so the destroy calls below still have
    // their objects.
    StunClient_Reset(client);
    SocketSet_Destroy(&client->waitSet);
    Socket_Destroy(&client->socket);
    Random_Destroy(&client->random);
    client->tag = nullptr;
    Memory_Free(client, sizeof(StunClientStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

// Forgets the server, the bind address and all results and restores the defaults. The owned
// objects and the caller's cancel pointer survive, so the client can be set up again at once.
int StunClient_Reset(StunClientStruct *client)
{
    StunClient_Check(client);
    RandomStruct *random = client->random;
    SocketStruct *socket = client->socket;
    SocketSetStruct *set = client->waitSet;
    std::atomic<int32_t> *cancel = client->cancel;
    Socket_Close(socket);
    // Wipes everything behind the tag, which therefore has to stay the first field. A new field
    // that must outlive a reset needs saving above and restoring below.
    std::memset(reinterpret_cast<char *>(client) + sizeof client->tag, 0, sizeof *client - sizeof client->tag);
    client->cancel = cancel;
    client->random = random;
    client->socket = socket;
    client->waitSet = set;
    client->wait = 1000;
    client->attempts = 3;
    std::memcpy(client->bindAddress, StunAny, 4);
    return 1;
}

int StunClient_SetServer(StunClientStruct *client, const char *host)
{
    StunClient_Check(client);
    OZUL_CHECK_POINTER(host);
    String_Copy(client->serverHost, sizeof client->serverHost, host);
    // A zero first byte marks the server as unresolved, so the next test looks up the new name
    // instead of using the old address.
    std::memset(client->serverAddress, 0, 4);
    client->serverPort = 0;
    return 1;
}

int StunClient_GetNATType(StunClientStruct *client, int32_t *type)
{
    StunClient_Check(client);
    OZUL_CHECK_POINTER(type);
    *type = client->natType;
    return 1;
}

// Gives the mapping from the last first-step response that carried one, or zeros after a reset.
// StunClient_Test does not clear it, so check the NAT type before relying on it.
int StunClient_GetPublicAddress(StunClientStruct *client, uint8_t *address, uint32_t *port)
{
    StunClient_Check(client);
    OZUL_CHECK_POINTER(address);
    OZUL_CHECK_POINTER(port);
    std::memcpy(address, client->mappedAddress, 4);
    *port = client->mappedPort;
    return 1;
}

// Writes exactly 28 bytes: the 20-byte header and one change-request attribute of 4 + 4 bytes. The
// buffer must hold them all, and transaction must supply 16 bytes.
int StunClient_BuildRequest(uint8_t *buffer, const uint8_t *transaction, uint32_t flags)
{
    OZUL_CHECK_POINTER(buffer);
    OZUL_CHECK_POINTER(transaction);
    Stun_Put16(buffer, STUN_BINDING_REQUEST);
    // The length field leaves out the header: 28 - 20 = 8.
    Stun_Put16(buffer + 2, 8);
    std::memcpy(buffer + 4, transaction, 16);
    Stun_Put16(buffer + 20, STUN_ATTR_CHANGE_REQUEST);
    Stun_Put16(buffer + 22, 4);
    // The attribute's value is 32 bits wide; the flags sit in its low half.
    Stun_Put16(buffer + 24, 0);
    Stun_Put16(buffer + 26, flags);
    return 1;
}

// An address attribute's value: reserved, family 1 (IPv4), port, address.
static int Stun_ReadAddress(const uint8_t *value, uint32_t length, uint8_t *address, uint32_t *port)
{
    if (length != 8 || value[1] != 1)
        return 0;
    *port = Stun_Get16(value + 2);
    std::memcpy(address, value + 4, 4);
    return 1;
}

// Clears *response first, then walks the attributes. A 0 can leave it partly filled, so use it
// only after a 1.
int StunClient_ParseResponse(const uint8_t *data, int32_t length, const uint8_t *transaction,
                             StunResponse *response)
{
    OZUL_CHECK_POINTER(data);
    OZUL_CHECK_POINTER(transaction);
    OZUL_CHECK_POINTER(response);
    std::memset(response, 0, sizeof *response);
    // A bare 20-byte header is refused too, since it carries no address. The transaction
    // comparison drops answers to earlier requests.
    if (length <= static_cast<int32_t>(STUN_HEADER_SIZE) || Stun_Get16(data) != STUN_BINDING_RESPONSE ||
        std::memcmp(data + 4, transaction, 16) != 0)
        return 0;
    int32_t offset = STUN_HEADER_SIZE;
    while (offset < length) {
        if (length - offset < 4)
            return 0;
        uint32_t type = Stun_Get16(data + offset), size = Stun_Get16(data + offset + 2);
        const uint8_t *value = data + offset + 4;
        // The check above guarantees at least 4 bytes left, so the subtraction cannot go negative
        // before the cast. With length 32 and offset 20, a size of up to 8 fits.
        if (size > static_cast<uint32_t>(length - offset - 4))
            return 0;
        if (type == STUN_ATTR_MAPPED_ADDRESS || type == STUN_ATTR_CHANGED_ADDRESS) {
            int mapped = type == STUN_ATTR_MAPPED_ADDRESS;
            uint8_t *address = mapped ? response->mappedAddress : response->changedAddress;
            uint32_t *port = mapped ? &response->mappedPort : &response->changedPort;
            if (!Stun_ReadAddress(value, size, address, port)) {
                Debug_Log("Bad address attribute (%d bytes) for type [%.4X]\n", size, type);
                return 0;
            }
            (mapped ? response->hasMapped : response->hasChanged) = 1;
        }
        // Steps over header and value, also for attribute types not handled here. An address
        // attribute at 20 leads to 20 + 4 + 8 = 32. Even a size of 0 advances by 4, so the walk
        // ends.
        offset += 4 + static_cast<int32_t>(size);
    }
    return 1;
}

static int StunClient_Prepare(StunClientStruct *client)
{
    // The name is resolved once and the address kept for later tests until the server is set again
    // or the client reset.
    if (client->serverAddress[0] == 0) {
        HostEntryStruct entry;
        if (!Socket_ResolveURL(client->serverHost, &entry)) {
            Debug_Log("Unable to resolve server name [%s]\n", client->serverHost);
            return 0;
        }
        std::memcpy(client->serverAddress, entry.address, 4);
        client->serverPort = entry.port ? entry.port : static_cast<uint32_t>(STUN_DEFAULT_PORT);
    }
    if (!UdpReply_Open(client->socket, client->bindAddress, client->bindPort, "test"))
        return 0;
    // Only the port is wanted from this call; bound is a throwaway. The local address comes from
    // the bind address or, for "Any", from the adapter list, as a first guess that
    // StunClient_IsOwnAddress may replace.
    uint8_t bound[4];
    Socket_GetLocalAddress(client->socket, bound, &client->localPort);
    if (Socket_IPEquals(client->bindAddress, StunAny))
        Socket_GetLocalIPAt(0, client->localAddress);
    else
        std::memcpy(client->localAddress, client->bindAddress, 4);
    return 1;
}

// Whether a datagram from address may be an answer of this server.
static int StunClient_FromServer(StunClientStruct *client, const uint8_t *address)
{
    // The second address must be accepted because a request with STUN_CHANGE_IP asks for an answer
    // from there. The sender's port is not compared.
    return Socket_IPEquals(address, client->serverAddress) ||
           (client->changedAddress[0] != 0 && Socket_IPEquals(address, client->changedAddress));
}

// Waits up to the wait for the response; 1 with *response, 0 when the time ran
// out, -1 when the wait failed.
static int StunClient_Await(StunClientStruct *client, StunResponse *response)
{
    // The clock is read once, outside the loop, so a discarded datagram does not restart the wait.
    UdpReplyWaitStruct wait = {client->socket, client->waitSet, client->cancel, Time_GetPrecise(), client->wait,
                               "test"};
    for (;;) {
        uint8_t from[4];
        uint32_t fromPort = 0;
        int32_t received = 0;
        int got = UdpReply_Next(&wait, client->message, sizeof client->message, from, &fromPort, &received);
        if (got == UDPREPLY_CANCELLED)
            Debug_Log("Test cancelled\n");
        if (got != UDPREPLY_DATAGRAM)
            return got == UDPREPLY_TIMEOUT ? 0 : -1;
        client->messageLength = received;
        if (!StunClient_FromServer(client, from)) {
            Debug_Log("Ignored datagram from %ipv4:%d\n", from, fromPort);
            continue;
        }
        // A datagram that does not parse or belongs to another transaction is dropped, and the
        // loop waits on.
        if (StunClient_ParseResponse(client->message, received, client->transaction, response))
            return 1;
    }
}

// One request with its attempts; 1 when answered, 0 when not, -1 when a send or
// wait failed.
static int StunClient_Request(StunClientStruct *client, int changedServer, uint32_t flags, StunResponse *response)
{
    // All attempts share one transaction, so a late answer to the first still counts during the
    // second, while answers to an earlier request no longer match.
    for (uint8_t &byte : client->transaction)
        byte = static_cast<uint8_t>(Random_Next(client->random));
    const uint8_t *to = changedServer ? client->changedAddress : client->serverAddress;
    uint32_t port = changedServer ? client->changedPort : client->serverPort;
    for (int32_t attempt = 0; attempt < client->attempts; attempt++) {
        std::memset(client->message, 0, sizeof client->message);
        client->messageLength = 0;
        uint8_t request[28];
        StunClient_BuildRequest(request, client->transaction, flags);
        int32_t sent = 0;
        if (!Socket_SendTo(client->socket, request, to, port, sizeof request, &sent)) {
            Debug_Log("Unable to write to server (%ipv4:%d) for test (%s)\n", to, port,
                      Socket_GetLastErrorText(client->socket));
            return -1;
        }
        int answered = StunClient_Await(client, response);
        // Only a time-out (0) leads to another attempt; a cancel or a failed wait (-1) ends the
        // request.
        if (answered != 0)
            return answered;
    }
    return 0;
}

// Not translated: the mapped address is one of this host's own addresses.
static int StunClient_IsOwnAddress(StunClientStruct *client)
{
    // With a fixed bind address only that one can match; otherwise every local address is tried
    // until the index runs out.
    if (!Socket_IPEquals(client->bindAddress, StunAny))
        return Socket_IPEquals(client->mappedAddress, client->bindAddress);
    uint8_t address[4];
    for (int32_t i = 0; Socket_GetLocalIPAt(i, address); i++)
        if (Socket_IPEquals(address, client->mappedAddress)) {
            std::memcpy(client->localAddress, address, 4);
            return 1;
        }
    return 0;
}

// Test I, II and III in the order of the decision tree; a failed send or wait
// leaves no result.
static int32_t StunClient_Classify(StunClientStruct *client)
{
    StunResponse response;
    int answered = StunClient_Request(client, 0, 0, &response);
    if (answered <= 0)
        return answered < 0 ? STUN_NAT_NONE : STUN_NAT_UDP_BLOCKED;
    if (response.hasMapped) {
        // Stored before the completeness check, so the public address is available even if the
        // test then ends without a type.
        std::memcpy(client->mappedAddress, response.mappedAddress, 4);
        client->mappedPort = response.mappedPort;
    }
    if (!response.hasMapped || !response.hasChanged) {
        Debug_Log("Response without %s address\n", response.hasMapped ? "changed" : "mapped");
        return STUN_NAT_NONE;
    }
    // Copied out now because the next requests overwrite response, and needed by
    // StunClient_FromServer and the request to the changed address.
    std::memcpy(client->changedAddress, response.changedAddress, 4);
    client->changedPort = response.changedPort;
    int own = StunClient_IsOwnAddress(client);
    answered = StunClient_Request(client, 0, STUN_CHANGE_IP | STUN_CHANGE_PORT, &response);
    if (answered < 0)
        return STUN_NAT_NONE;
    if (own)
        return answered ? STUN_NAT_OPEN : STUN_NAT_SYMMETRIC_FIREWALL;
    if (answered)
        return STUN_NAT_FULL_CONE;
    // Repeats the plain request from the same socket to the server's other address. That address
    // must answer here, otherwise the mappings cannot be compared.
    if (StunClient_Request(client, 1, 0, &response) <= 0 || !response.hasMapped)
        return STUN_NAT_NONE;
    // A mapping that depends on the destination means symmetric: port 40000 seen by the first
    // address and 40001 by the second, for example.
    if (!Socket_IPEquals(response.mappedAddress, client->mappedAddress) || response.mappedPort != client->mappedPort)
        return STUN_NAT_SYMMETRIC;
    // Same server address, different port: an answer shows that the NAT filters by address alone.
    answered = StunClient_Request(client, 0, STUN_CHANGE_PORT, &response);
    if (answered < 0)
        return STUN_NAT_NONE;
    return answered ? STUN_NAT_RESTRICTED_CONE : STUN_NAT_PORT_RESTRICTED;
}

// Blocks until the type is known. Silence costs whole waits: a port-restricted NAT leaves two
// requests unanswered, so with 3 attempts each that is 6 waits. Blocked UDP is a result and
// returns 1; only STUN_NAT_NONE returns 0.
int StunClient_Test(StunClientStruct *client)
{
    StunClient_Check(client);
    client->natType = STUN_NAT_NONE;
    if (!StunClient_Prepare(client))
        return 0;
    client->natType = StunClient_Classify(client);
    Socket_Close(client->socket);
    return client->natType != STUN_NAT_NONE;
}
