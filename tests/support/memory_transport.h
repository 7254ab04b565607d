// memory_transport.h — two connected Normal transports over a local socket pair,
// for tests of everything that sits on the transport table without a network.
// Each end can cap what one write takes and records the length of every write
// offered, so buffering and framing rules can be checked exactly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TransportStruct;

struct MemoryTransportEnd {
    TransportStruct *transport = nullptr;
    int32_t sendCap = -1;               // bytes one write may take; -1 no cap, 0 takes nothing
    std::vector<int32_t> offered;       // length of every write offered, in order
    int fd = -1;
    bool given = false;                 // owned by whoever took it (a peer connection)
};

class MemoryTransportPair {
public:
    MemoryTransportPair();
    ~MemoryTransportPair();
    MemoryTransportPair(const MemoryTransportPair &) = delete;
    MemoryTransportPair &operator=(const MemoryTransportPair &) = delete;

    MemoryTransportEnd a, b;

    // Everything the far end of `from` can read now (without the transport table).
    std::string Drain(MemoryTransportEnd &to);
    // Puts raw bytes into the pair so that `to` can read them.
    void Inject(MemoryTransportEnd &to, const std::string &bytes);
    // Hands the end's transport to a new owner (a peer connection destroys its
    // transport); the pair no longer destroys it, and the end stays usable for Drain
    // and Inject while the owner keeps it.
    TransportStruct *Give(MemoryTransportEnd &end);
    // Closes the far side of `end`: its next write fails, its reads see the close.
    void BreakFarSide(MemoryTransportEnd &end);
};
