// Stream encryption and the handshake that follows, between our own initiator and
// receiver over a local socket pair, with the bytes in flight cut into chunks and
// changed where the input says: whatever arrives, neither side may crash, read out
// of bounds or hold more than its buffer allows; an unchanged exchange must succeed.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/bigint.h"
#include "base/bitpeer.h"
#include "base/bufferio.h"
#include "base/stream.h"
#include "base/trnsport.h"
#include "net/socket.h"
#include "runtime/random.h"

static const char KeyExchangeFuzzPrime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B"
    "302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";

struct KeyExchangeFuzzSide {
    BitPeerStruct *peer = nullptr;
    TransportStruct *transport = nullptr;
    int far = -1; // the other half of this side's socket pair, held by the fuzzer
};

static void KeyExchangeFuzz_Open(KeyExchangeFuzzSide *side, uint8_t secretSeed, RandomStruct *random)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        std::abort();
    for (int fd : fds)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    Transport_Create(&side->transport);
    Transport_SetType(side->transport, TRANSPORT_NORMAL, 0);
    auto *socket = static_cast<SocketStruct *>(side->transport->socket);
    socket->handle = fds[0];
    socket->blocking = 0;
    socket->kind = SOCKET_KIND_TCP;
    side->far = fds[1];
    BitPeer_Create(&side->peer);
    BitPeer_SetTransportObject(side->peer, side->transport);
    side->peer->random = random;
    side->peer->fastExtension = 1;
    std::memset(side->peer->infoHash, 0x33, 20);
    std::memset(side->peer->ourPeerId, 'a' + secretSeed, 20);
    BigIntStruct *p = nullptr, *x = nullptr, *y = nullptr, *g = nullptr;
    for (BigIntStruct **n : {&p, &x, &y, &g})
        BigInt_Create(n);
    BigInt_FromHex(p, KeyExchangeFuzzPrime);
    uint8_t secret[20];
    for (int i = 0; i < 20; i++)
        secret[i] = static_cast<uint8_t>(secretSeed * 37 + i * 11 + 1);
    BigInt_FromBytes(x, secret, 20);
    BigInt_SetWord(g, 2);
    BigInt_ModExp(y, g, x, p);
    BitPeer_SetKeys(side->peer, p, x, y);
    for (BigIntStruct **n : {&p, &x, &y, &g})
        BigInt_Destroy(n);
}

static void KeyExchangeFuzz_Close(KeyExchangeFuzzSide *side)
{
    BitPeer_SetTransportObject(side->peer, nullptr);
    BitPeer_Destroy(&side->peer);
    Transport_Destroy(&side->transport);
    close(side->far);
}

static int KeyExchangeFuzz_Step(BitPeerStruct *peer)
{
    if (peer->state == BITPEER_STATE_KEY_EXCHANGE)
        return BitPeer_KeyExchangeStep(peer);
    if (peer->state == BITPEER_STATE_NEGOTIATE)
        return BitPeer_ReceiveHandshake(peer);
    return 1;
}

// Moves what from sent to to in chunks, changing the byte at each position that
// the edit list names (position counted over the whole direction's stream).
static int KeyExchangeFuzz_Relay(KeyExchangeFuzzSide *from, KeyExchangeFuzzSide *to, size_t chunk, size_t *offset,
                                 const uint8_t *edits, size_t editCount)
{
    char buffer[65536];
    ssize_t n = recv(from->far, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0)
        return 1;
    for (size_t e = 0; e + 2 < editCount; e += 3) {
        size_t at = (static_cast<size_t>(edits[e]) << 8 | edits[e + 1]);
        if (at >= *offset && at < *offset + static_cast<size_t>(n))
            buffer[at - *offset] = static_cast<char>(buffer[at - *offset] ^ edits[e + 2]);
    }
    *offset += static_cast<size_t>(n);
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(chunk)) {
        size_t part = static_cast<size_t>(n - at) < chunk ? static_cast<size_t>(n - at) : chunk;
        if (send(to->far, buffer + at, part, MSG_NOSIGNAL) != static_cast<ssize_t>(part))
            return 0;
        if (!KeyExchangeFuzz_Step(to->peer))
            return 0;
        if (to->peer->stream->input->used > BUFFERIO_MAX_SIZE)
            std::abort();
    }
    return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 3 * 64 + 2)
        return 0;
    static bool started = Transport_Startup() == 1;
    (void)started;
    const int32_t flow = (data[0] & 1) ? BITPEER_FLOW_PE : BITPEER_FLOW_PLAINTEXT;
    const size_t chunk = 1 + data[1] % 97;
    // Edits of the initiator's bytes when bit 1 of data[0] is clear, else of the receiver's.
    const bool editInitiator = !(data[0] & 2);
    RandomStruct *random = nullptr;
    Random_Create(&random);
    Random_Seed(random, data[0]);
    KeyExchangeFuzzSide initiator, receiver;
    KeyExchangeFuzz_Open(&initiator, 1, random);
    KeyExchangeFuzz_Open(&receiver, 2, random);
    receiver.peer->incoming = 1;
    BitPeer_SetFlow(initiator.peer, flow);
    BitPeer_SetFlow(receiver.peer, BITPEER_FLOW_PE);
    initiator.peer->state = receiver.peer->state = BITPEER_STATE_KEY_EXCHANGE;
    size_t sentByInitiator = 0, sentByReceiver = 0;
    const uint8_t *edits = data + 2;
    const size_t editCount = size - 2;
    int ok = 1;
    for (int round = 0; round < 64 && ok; round++) {
        ok = KeyExchangeFuzz_Step(initiator.peer) && KeyExchangeFuzz_Step(receiver.peer);
        Stream_Flush(initiator.peer->stream);
        Stream_Flush(receiver.peer->stream);
        ok = ok &&
             KeyExchangeFuzz_Relay(&initiator, &receiver, chunk, &sentByInitiator, editInitiator ? edits : nullptr,
                                   editInitiator ? editCount : 0) &&
             KeyExchangeFuzz_Relay(&receiver, &initiator, chunk, &sentByReceiver, editInitiator ? nullptr : edits,
                                   editInitiator ? 0 : editCount);
        if (initiator.peer->state == BITPEER_STATE_GOOD && receiver.peer->state == BITPEER_STATE_GOOD)
            break;
    }
    // Nothing changed in flight: the exchange must have succeeded.
    if (editCount < 3 && !(initiator.peer->state == BITPEER_STATE_GOOD && receiver.peer->state == BITPEER_STATE_GOOD))
        std::abort();
    KeyExchangeFuzz_Close(&initiator);
    KeyExchangeFuzz_Close(&receiver);
    Random_Destroy(&random);
    return 0;
}
