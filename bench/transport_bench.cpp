// Loopback throughput through the transport layer beside its references in the
// same run: TCP through the operation table against plain blocking sockets, uTP
// through the table against a bare libutp loop (two contexts of the same library),
// and one zero-time wait over 64 idle sockets against poll() over the same handles.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/trnsport.h"
#include "bench/loopback_pair.h"

// The bare libutp peer of the tests is the reference loop here as well.
#include "tests/support/utp_peer.cpp"

namespace {

// Each benchmark sets up its sockets outside the timed loop, moves a fixed number of bytes or does
// one wait per iteration, and tears down afterwards. The throughput runs report iterations times
// bytes per iteration, so an iteration must end only when its bytes have arrived, leaving none for
// the next one to count. The TCP runs write from a second thread, while the uTP runs drive both
// ends from one thread by pumping them in turn. The transport runs keep their work between
// Transport_Startup and Transport_Cleanup, and destroy their transports before the cleanup.
const uint8_t kLoopback[4] = {127, 0, 0, 1};
const size_t kChunk = 65536;
// 64 MiB is 67108864 bytes, or 1024 full chunks; the uTP runs move 16 MiB, or 256 chunks.
const size_t kTcpBytes = 64u << 20;
const size_t kUtpBytes = 16u << 20;

// The sockets block, so sending and receiving need separate threads: a single thread would hang in
// send() once the socket buffers were full with nobody reading.
void BM_TcpPlainSockets(benchmark::State &state)
{
    int a, b;
    PlainPair(&a, &b);
    std::vector<char> out(kChunk, 'x'), in(kChunk);
    for (auto _ : state) {
        std::thread writer([&] {
            for (size_t sent = 0; sent < kTcpBytes;) {
                // The min() caps the last send, so exactly kTcpBytes enter the socket per
                // iteration. With 1000 bytes left, 1000 are sent, not 65536. MSG_NOSIGNAL turns a
                // closed peer into an error return instead of a SIGPIPE that would end the
                // process.
                ssize_t n = send(a, out.data(), std::min(kChunk, kTcpBytes - sent), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
        });
        for (size_t got = 0; got < kTcpBytes;) {
            ssize_t n = recv(b, in.data(), kChunk, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        // The writer uses locals of this iteration by reference and must have ended before the
        // next one starts its own.
        writer.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTcpBytes));
    close(a);
    close(b);
}

// Both ends are transports; the writer waits for room through a select set, as
// the engine's traffic wait does.
void BM_TcpTransportLayer(benchmark::State &state)
{
    Transport_Startup();
    // Held by pointer so that the pair can be destroyed before Transport_Cleanup; a plain local
    // would live until after it.
    auto pair = std::make_unique<LoopbackPair>();
    TransportStruct *client = pair->client, *server = pair->server;
    TransportSelectStruct *writeSet = nullptr;
    TransportSelect_Create(&writeSet);
    TransportSelect_SetType(writeSet, TRANSPORT_NORMAL);
    std::vector<char> out(kChunk, 'x'), in(kChunk);
    for (auto _ : state) {
        std::thread writer([&] {
            for (size_t sent = 0; sent < kTcpBytes;) {
                int32_t n = 0;
                if (!Transport_Write(client, out.data(), static_cast<int32_t>(std::min(kChunk, kTcpBytes - sent)), &n))
                    break;
                sent += static_cast<size_t>(n);
                // A write that succeeds with n at 0 took nothing, so the thread waits for room
                // instead of retrying at once. The set is refilled before each wait, and count
                // goes unread because the write is simply tried again whether the wait found room
                // or timed out.
                if (n == 0) {
                    TransportSelect_Clear(writeSet);
                    TransportSelect_Add(client, writeSet);
                    int32_t count = 0;
                    TransportSelect_Wait(nullptr, writeSet, nullptr, 1000, &count);
                }
            }
        });
        for (size_t got = 0; got < kTcpBytes;) {
            int32_t n = 0;
            if (!Transport_Read(server, in.data(), static_cast<int32_t>(kChunk), &n))
                break;
            got += static_cast<size_t>(n);
        }
        writer.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTcpBytes));
    TransportSelect_Destroy(&writeSet);
    pair.reset();
    Transport_Cleanup();
}

// Waits a little for either datagram socket instead of spinning.
void IdleOn(int a, int b)
{
    // The timeout is one millisecond, so the calling loop gets back to pumping both ends even when
    // no datagram arrives.
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    poll(p, 2, 1);
}

// Reference: one bare libutp context sends to another, both pumped on this thread.
void BM_UtpBareLibutpLoop(benchmark::State &state)
{
    UtpPeer sender, receiver;
    sender.Start();
    receiver.Start();
    receiver.keep = false;
    sender.Connect("127.0.0.1", receiver.port);
    std::vector<uint8_t> chunk(kUtpBytes, 'x');
    for (auto _ : state) {
        // receivedCount runs on across iterations, so the target is relative to it: from a count
        // of 0 it is 16777216, and in the next iteration 33554432.
        uint64_t target = receiver.receivedCount + kUtpBytes;
        sender.Write(chunk.data(), chunk.size());
        while (receiver.receivedCount < target) {
            sender.Pump();
            receiver.Pump();
            // Checking the target again avoids adding a wait of up to a millisecond to the
            // measured time after the last byte has arrived.
            if (sender.Pending() > 0 && receiver.receivedCount < target)
                IdleOn(sender.fd, receiver.fd);
        }
        // Reached only after the receiver has counted all the bytes of this iteration, so no
        // undelivered data is dropped.
        sender.outgoing.clear();
        sender.outgoingAt = 0;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUtpBytes));
    sender.Stop();
    receiver.Stop();
}

// Ours: a uTP transport sends through the table to a bare libutp receiver.
void BM_UtpTransportLayer(benchmark::State &state)
{
    Transport_Startup();
    TransportStruct *listener = nullptr, *client = nullptr;
    Transport_Create(&listener);
    Transport_SetType(listener, TRANSPORT_UTP, 0);
    // Port 0 lets the system choose a free port.
    Transport_Bind(listener, kLoopback, 0);
    Transport_SetBacklog(listener);
    UtpPeer receiver;
    receiver.Start();
    receiver.keep = false;
    Transport_Create(&client);
    Transport_SetType(client, TRANSPORT_UTP, 0);
    Transport_Connect(client, kLoopback, receiver.port);
    int shared = static_cast<int>(UTPSocketManager_GetSharedHandle());
    std::vector<char> out(kChunk, 'x');
    for (auto _ : state) {
        uint64_t target = receiver.receivedCount + kUtpBytes;
        size_t sent = 0;
        while (receiver.receivedCount < target) {
            // Only the listener is processed, although the client does the sending; this one call
            // per round has to move the client's traffic too.
            Transport_Process(listener);
            receiver.Pump();
            int32_t n = 0;
            // Writes until the transport takes no more. A failed write and one that takes 0 bytes
            // both end this inner loop and are retried next round, so no separate wait for the
            // connection is needed.
            while (sent < kUtpBytes &&
                   Transport_Write(client, out.data(), static_cast<int32_t>(std::min(kChunk, kUtpBytes - sent)), &n) &&
                   n > 0)
                sent += static_cast<size_t>(n);
            if (receiver.receivedCount < target)
                IdleOn(shared, receiver.fd);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUtpBytes));
    Transport_Destroy(&client);
    Transport_Destroy(&listener);
    receiver.Stop();
    Transport_Cleanup();
}

// Ours receiving: a bare libutp sender dials the uTP listener; the accepted
// transport reads through the table.
void BM_UtpTransportLayerReceive(benchmark::State &state)
{
    Transport_Startup();
    TransportStruct *listener = nullptr, *incoming = nullptr;
    Transport_Create(&listener);
    Transport_SetType(listener, TRANSPORT_UTP, 0);
    Transport_Bind(listener, kLoopback, 0);
    Transport_SetBacklog(listener);
    uint8_t address[4];
    uint32_t port = 0;
    // The listener was bound to port 0, so the sender has to ask for the real port before it can
    // dial.
    Transport_GetLocalAddress(listener, address, &port);
    UtpPeer sender;
    sender.Start();
    sender.Connect("127.0.0.1", static_cast<uint16_t>(port));
    int shared = static_cast<int>(UTPSocketManager_GetSharedHandle());
    // The handshake needs both ends pumped from this thread. It finishes before the timed loop, so
    // connection setup is not measured.
    while (Transport_Accept(listener, &incoming) != 1) {
        Transport_Process(listener);
        sender.Pump();
        IdleOn(shared, sender.fd);
    }
    std::vector<uint8_t> chunk(kUtpBytes, 'x');
    std::vector<char> in(kChunk);
    for (auto _ : state) {
        sender.outgoing.clear();
        sender.outgoingAt = 0;
        sender.Write(chunk.data(), chunk.size());
        size_t got = 0;
        while (got < kUtpBytes) {
            sender.Pump();
            Transport_Process(listener);
            int32_t n = 0;
            // Drains everything that is ready before idling. The sender queues exactly kUtpBytes
            // per iteration, so got cannot run past the total with bytes of a later one.
            while (Transport_Read(incoming, in.data(), static_cast<int32_t>(kChunk), &n) && n > 0)
                got += static_cast<size_t>(n);
            if (got < kUtpBytes)
                IdleOn(shared, sender.fd);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUtpBytes));
    Transport_Destroy(&incoming);
    Transport_Destroy(&listener);
    sender.Stop();
    Transport_Cleanup();
}

// 64 idle connected sockets: one zero-time wait per iteration.
struct IdleSockets {
    // Owns both ends of the 64 pairs, 128 descriptors in the order a, b, so pair i has its b end
    // at 2 * i + 1. The a ends stay open as well: closing one would make its partner readable with
    // end of file, and no longer idle.
    std::vector<int> fds;
    IdleSockets()
    {
        for (int i = 0; i < 64; i++) {
            int a, b;
            PlainPair(&a, &b);
            fds.push_back(a);
            fds.push_back(b);
        }
    }
    ~IdleSockets()
    {
        for (int fd : fds)
            close(fd);
    }
};

void BM_PollOver64IdleSockets(benchmark::State &state)
{
    IdleSockets idle;
    std::vector<pollfd> p;
    for (int i = 0; i < 64; i++)
        p.push_back({idle.fds[2 * i + 1], POLLIN, 0});
    for (auto _ : state) {
        for (pollfd &e : p)
            e.revents = 0;
        // A timeout of 0 returns at once, so the time measured is the check of 64 handles, not any
        // waiting.
        benchmark::DoNotOptimize(poll(p.data(), p.size(), 0));
    }
}

void BM_SocketWaitOver64IdleSockets(benchmark::State &state)
{
    IdleSockets idle;
    std::vector<SocketStruct *> sockets(64);
    SocketSetStruct *read = nullptr, *copy = nullptr;
    SocketSet_Create(&read);
    SocketSet_Create(&copy);
    for (int i = 0; i < 64; i++) {
        Socket_Create(&sockets[i]);
        sockets[i]->handle = idle.fds[2 * i + 1]; // lent for the run, handed back below
        SocketSet_Add(read, sockets[i]);
    }
    for (auto _ : state) {
        // The wait works on a copy, so read still holds all 64 sockets for the next iteration
        // whatever the wait does to its set. The copying is part of the measured time.
        SocketSet_Copy(copy, read);
        int32_t count = 0;
        Socket_Wait(copy, nullptr, nullptr, nullptr, 0, &count);
        benchmark::DoNotOptimize(count);
    }
    for (SocketStruct *&s : sockets) {
        // Taking the handle back before Socket_Destroy leaves idle as the only owner, so each
        // descriptor is closed once, by its destructor.
        s->handle = PLATFORM_SOCKET_INVALID;
        Socket_Destroy(&s);
    }
    SocketSet_Destroy(&read);
    SocketSet_Destroy(&copy);
}

} // namespace

// Real time is used because the writer runs on another thread, whose work the main thread's CPU
// time would leave out.
BENCHMARK(BM_TcpPlainSockets)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TcpTransportLayer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
// Each of the three repetitions runs the whole function again, with a new connection.
BENCHMARK(BM_UtpBareLibutpLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_UtpTransportLayer)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_UtpTransportLayerReceive)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_PollOver64IdleSockets);
BENCHMARK(BM_SocketWaitOver64IdleSockets);
