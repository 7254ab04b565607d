// python3-libtorrent DHT nodes as one child process: a session per loopback address
// (127.0.0.x each, routing and search address restrictions off), each told of our
// node at 127.0.0.1:ourPort; optionally one of them seeds a content set and
// announces it into that DHT. A raw KRPC probe on 127.0.0.9 checks our answers with
// libtorrent's own decoder. Ended by its pid.
//
// Lines it prints: "NODE addr port" once each session listens; "PROBE ping|find_node|
// get_peers OK" (or "... BAD why"); "LEARNED addr" once that session's routing
// table holds our node; "GETPEERS addr hexhash" for each get_peers that session
// received; "ANNOUNCED addr" once that session stored the seed's announce; "SEED port".
#pragma once

#include <string>
#include <vector>

#include "support/swarm_peers.h"

struct LibtorrentDht {
    HttpTempDir dir;
    SwarmChild child;
    // seed: the content to seed from its folder on seedAddress (nullptr: none).
    bool Start(int ourPort, const std::vector<std::string> &nodes, const SwarmContent *seed = nullptr,
               const std::string &seedAddress = "", int seconds = 60);
    // The first line starting with prefix within timeoutMs, or "".
    std::string WaitFor(const std::string &prefix, int timeoutMs) { return child.WaitForLine(prefix, timeoutMs); }
    std::string Log() const;
};
