// A bare libutp peer for tests and benchmarks: its own libutp context over its own
// loopback UDP socket, driven by Pump() on the caller's thread. It knows nothing of
// the system's adapter, so it is an independent counterpart built from the same
// library (and the reference loop the uTP benchmark measures against).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct UTPSocket;
struct struct_utp_context;

struct UtpPeer {
    int fd = -1;
    uint16_t port = 0;
    struct_utp_context *context = nullptr;
    UTPSocket *connection = nullptr; // the current connection (accepted or connected)
    bool connected = false, writable = false, ended = false, destroyed = false;
    int error = -1; // libutp's code of the last error, -1 = none
    std::vector<uint8_t> received;
    bool keep = true;        // false: count received bytes only (benchmarks)
    uint64_t receivedCount = 0;
    std::vector<uint8_t> outgoing; // bytes still to write
    size_t outgoingAt = 0;
    bool refuseIncoming = false;

    // Binds 127.0.0.1:0 (or the given address text) and sets up the context.
    bool Start(const char *address = "127.0.0.1");
    void Stop();
    // Drops the context (its connections vanish without a word) and makes a fresh
    // one on the same socket: datagrams of old connections then draw a reset.
    void Forget();
    bool Connect(const char *address, uint16_t port);
    // Receives every waiting datagram, acknowledges, runs time-outs, writes what it can.
    void Pump();
    void Write(const void *data, size_t length);
    void Close();
    size_t Pending() const { return outgoing.size() - outgoingAt; }
};
