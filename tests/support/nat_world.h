// A small closed network for the NAT traversal's tests, made of network namespaces
// the test creates (names carry the process id) and removes again:
//   client  lan 10.78.N.2/24 (default route and 239.0.0.0/8 through the gateway)
//   gateway lan 10.78.N.1/24, wan WAN.1/24, forwarding on
//   wan     WAN.2/24 and WAN.3/24 (STUN server, tracker)
// The wan side uses 198.51.101.0/24: miniupnpd refuses to map ports on a reserved
// external address, the documentation blocks included. No namespace has a link out
// of this network. Needs root; Create says why when it cannot be made.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "http_peers.h"
#include "swarm_peers.h"

struct NatWorld {
    std::string client, gateway, wan; // namespace names
    std::string clientLink, gatewayLan, gatewayWan, wanLink;
    std::string clientAddress, gatewayLanAddress, gatewayWanAddress, wanAddress, wanAddress2;
    std::string lanPrefix; // "10.78.N."
    bool Create(std::string *why);
    void Destroy();
    ~NatWorld() { Destroy(); }
    // Replaces the gateway's nftables rules with text (a whole ruleset).
    bool SetGatewayRules(const std::string &rules, std::string *why) const;
    // Routes the wan back to the lan (for a gateway that does not translate).
    bool RouteWanToLan(std::string *why) const;
    // Runs work on a thread inside the client namespace.
    bool InClient(const std::function<void()> &work) const { return SwarmInNetns(client, work); }
};

// Runs a command to its end (bounded) and gives its standard output; false when it
// did not end well.
// Whether one of lines holds part (mapping listings, rule dumps).
bool NatListed(const std::vector<std::string> &lines, const std::string &part);
// A 4-byte address as dotted text.
std::string NatAddressText(const uint8_t *address);

bool NatRun(const std::vector<std::string> &args, std::string *output = nullptr, int timeoutMs = 10000);

// miniupnpd in the gateway namespace, UPnP IGD and NAT-PMP on, its own config and
// nftables chains; lease lines ("TCP:port:client:port:0:description") are mappings it
// holds from the start.
struct MiniupnpdGateway {
    HttpTempDir dir;
    SwarmChild child;
    int httpPort = 0;
    bool natpmp = true;          // false: NAT-PMP off (a scripted one may take its port)
    std::string extraRules;      // more nftables tables for the gateway
    bool Start(const NatWorld &world, const std::vector<std::string> &leases, std::string *why);
    void Stop() { child.Stop(); }
    // `upnpc -l` run in the client namespace: its mapping lines with single blanks
    // ("TCP 6881->10.78.N.2:6881 'desc'").
    std::vector<std::string> ListedMappings(const NatWorld &world) const;
    // The gateway's DNAT rules of the uPnP chain, one line each.
    std::vector<std::string> NatRules(const NatWorld &world) const;
};

// stund on the wan side's two addresses (ports 3478 and 3479).
struct StundServer {
    HttpTempDir dir;
    SwarmChild child;
    bool Start(const NatWorld &world, std::string *why);
    void Stop() { child.Stop(); }
};

// A scripted UPnP gateway in the gateway namespace: answers every search with the
// given datagrams and serves documents by path over HTTP (404 for others); with
// stall set, it takes connections and answers none until stall is cleared.
// Records the paths asked for.
struct ScriptedUPnPGateway {
    std::vector<std::string> answers;
    std::map<std::string, std::string> documents;
    std::map<std::string, int> statuses; // a status other than 200 for a path
    std::atomic<bool> stall{false};
    std::atomic<int> stalled{0}; // connections held unanswered so far
    int httpPort = 0;
    bool Start(const NatWorld &world);
    int Fetches(const std::string &path);
    // Every request as received (header and body).
    std::vector<std::string> Requests();
    ~ScriptedUPnPGateway();

  private:
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<std::string> fetched, requests;
    std::thread thread;
    void Serve(const std::string &lan, std::promise<bool> &ready);
    void Answer(int fd);
};
