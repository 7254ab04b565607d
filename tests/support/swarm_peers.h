// BitTorrent counterparts for the swarm's tests and benchmarks, each a child process
// with its own temporary folder, its own address (127.0.0.x, or one inside a network
// namespace the test made) and its own port, ended by its pid:
//   python3-libtorrent as seeder or leecher (TCP, uTP or both; encryption disabled,
//   enabled or forced), also as a "corrupt" seeder that serves changed bytes without
//   checking them; transmission-cli as a seeder; aria2c as a leecher; opentracker.
// Content sets are generated from a seed and made into v1-only metainfo files.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_peers.h"

// A child process whose output lines (split at '\n' and '\r') are collected by a
// thread of its own; stderr goes to a file. Optionally run inside a namespace.
struct SwarmChild {
    pid_t pid = -1;
    int exitCode = -1; // once it has been reaped
    double cpuSeconds = 0; // user + system, once it has been reaped
    std::string errorLog;
    bool Start(const std::vector<std::string> &args, const std::string &errorFile, const std::string &netns = "");
    // The first output line starting with prefix, waiting up to timeoutMs; "" if none
    // came (or the child ended without printing it).
    std::string WaitForLine(const std::string &prefix, int timeoutMs);
    std::vector<std::string> Lines();
    // Waits up to timeoutMs for the child to end by itself.
    bool WaitForExit(int timeoutMs);
    void Stop();
    ~SwarmChild() { Stop(); }

  private:
    int out = -1;
    std::thread reader;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool ended = false;
    bool Reap(int options);
};

// A generated file and its metainfo: folder()/name is the data, torrent the metainfo.
struct SwarmContent {
    HttpTempDir dir;
    std::string name = "content.bin";
    std::string torrent;
    std::string infoHashHex; // lower case
    std::string infoHash;    // 20 raw bytes
    int64_t size = 0;
    std::string Folder() const { return dir.path + "/data"; }
    std::string DataPath() const { return Folder() + "/" + name; }
    // trackers are announce URLs put in the metainfo, reliable the base URLs of HTTP
    // sources (our engine's "reliable-list").
    bool Make(int64_t bytes, int32_t pieceLength, const std::vector<std::string> &trackers = {},
              const std::vector<std::string> &reliable = {}, int seed = 1);
    // The metainfo again over the same data, with other trackers (the info hash stays).
    bool Retrack(const std::vector<std::string> &trackers);
    // A copy of the data under folder with the byte at each offset inverted.
    bool WriteCorruptCopy(const std::string &folder, const std::vector<int64_t> &offsets) const;
    // Whether path holds exactly the generated data.
    bool Matches(const std::string &path) const;

  private:
    int32_t piece = 0;
    int generator = 1;
    bool Write(const std::vector<std::string> &trackers, const std::vector<std::string> &reliable, bool reuse);
};

struct LibtorrentOptions {
    std::string role = "seed"; // "seed", "leech" or "corrupt" (seeds its folder unchecked)
    std::string address = "127.0.0.2";
    std::string encryption = "enabled"; // "disabled", "enabled" or "forced"
    std::string level = "both";         // "plaintext", "rc4" or "both"
    std::string transport = "tcp";      // "tcp", "utp" or "both"
    std::string folder;                 // the data folder; a fresh one for a leecher when empty
    std::vector<std::string> connect;   // "address:port" it dials itself
    int seconds = 240;                  // it ends itself after this long
    bool exitWhenDone = false;          // a leecher ends once complete
    bool check = false;                 // a seeder hashes its data first and then prints "SEEDING"
    int uploadLimit = 0;                // bytes per second, 0 for none
    std::string netns;
};

// Prints "PORT n" once listening; a leecher prints "DONE down=.. failed=.. peers=.."
// once complete, every peer listed as address:port/tcp|utp/rc4|plain, and "FAILED n"
// when a piece first fails its check; each prints
// "END up=.. down=.. failed=.. peers=.." when ended (also by SIGTERM).
struct LibtorrentSwarmPeer {
    HttpTempDir dir;
    SwarmChild child;
    int port = 0;
    std::string folder; // where its data lives
    bool Start(const SwarmContent &content, const LibtorrentOptions &options);
    // The DONE line, or "" if the leecher did not complete within timeoutMs.
    std::string WaitForDone(int timeoutMs) { return child.WaitForLine("DONE", timeoutMs); }
    // Ends it and returns its END line.
    std::string Finish();
    std::string Endpoint(const std::string &address) const { return address + ":" + std::to_string(port); }
};

// transmission-cli seeding content from its folder, from a fresh configuration folder
// (a reused one silently does nothing), with encryption 0 tolerated, 1 preferred,
// 2 required. Start returns once it has checked the data and seeds.
struct TransmissionSeed {
    HttpTempDir dir;
    SwarmChild child;
    int port = 0;
    bool Start(const SwarmContent &content, const std::string &address, int encryption, bool utp = false);
};

// aria2c downloading content's metainfo (TCP only; it finds peers through the
// metainfo's tracker, or waits to be dialled on port), leaving when complete.
struct Aria2Leech {
    HttpTempDir dir;
    SwarmChild child;
    int port = 0;
    bool Start(const SwarmContent &content, const std::string &address, bool requireEncryption = false,
               const std::string &netns = "");
    std::string Output(const SwarmContent &content) const { return dir.path + "/out/" + content.name; }
    // Whether it completed (exit code 0) within timeoutMs.
    bool WaitForComplete(int timeoutMs);
    // Its last output lines, for a failure message.
    std::string Log();
};

// Runs work on a thread of its own inside the named network namespace (in this one
// when netns is empty): sockets it makes belong to that namespace.
bool SwarmInNetns(const std::string &netns, const std::function<void()> &work);

// opentracker admitting the info hashes given (hex), ended by its pid; on 127.0.0.1,
// or on address inside netns. It hands a peer its own address back: callers filter
// their own address and port.
struct OpentrackerPeer {
    HttpTempDir dir;
    int port = 0;
    pid_t pid = -1;
    std::string address = "127.0.0.1";
    std::string netns;
    bool Start(const std::vector<std::string> &hexHashes, int wanted = 0);
    std::string Get(const std::string &target) const;
    std::string Announce() const { return "http://" + address + ":" + std::to_string(port) + "/announce"; }
    // Waits until the tracker lists at least seeders complete peers for the hash.
    bool WaitForSeeders(const std::string &hexHash, int seeders, int timeoutMs) const;
    void Stop();
    ~OpentrackerPeer() { Stop(); }

  private:
    bool WaitForWhitelist(const std::string &hexHash) const;
};

// Network namespaces "<prefix>-<pid>-<side>" whose process is gone: a test ended
// by a signal leaves its namespaces behind, and the next one removes them.
std::vector<std::string> SwarmStaleNetns(const std::string &prefix);

// args joined by spaces, for a failure message.
std::string SwarmCommandText(const std::vector<std::string> &args);

// Two network namespaces joined by a veth pair (MTU 1500), with addresses
// 10.77.N.1 and 10.77.N.2 (N from the process id) and loopback up in each. Needs root:
// Create returns false with the reason in why when the system does not allow it.
struct NetnsPair {
    std::string names[2];
    std::string addresses[2];
    bool Create(std::string *why);
    // One more address, 10.77.N.host, on side's end of the link.
    std::string AddAddress(int side, int host);
    void Destroy();
    ~NetnsPair() { Destroy(); }
};
