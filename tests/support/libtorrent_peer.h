// A python3-libtorrent peer as a child process (/usr/bin/python3), seeding a small
// generated file from its own temporary folder on its own loopback address, with
// the stream-encryption policy and level given. Ended by its pid.
#pragma once

#include <string>
#include <sys/types.h>

#include "support/http_peers.h"

struct LibtorrentPeer {
    HttpTempDir dir;
    pid_t pid = -1;
    int out = -1;         // the child's stdout
    int port = 0;         // where it listens
    std::string infoHash; // 20 raw bytes
    // encryption: "disabled", "enabled" or "forced"; level: "plaintext", "rc4" or
    // "both"; connectPort: when not 0, it dials 127.0.0.1:connectPort itself.
    bool StartSeed(const std::string &address, const std::string &encryption, const std::string &level,
                   int connectPort = 0);
    void Stop();
    ~LibtorrentPeer() { Stop(); }
};
