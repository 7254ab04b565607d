// NatWorld, miniupnpd and stund for the NAT traversal's tests (nat_world.h).
#include "nat_world.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "net/socket.h"

// Standard output is collected by the child's reader, while stderr goes to a file in a temporary
// folder that lasts only for this call. Success needs both an exit within timeoutMs and exit code
// 0.
bool NatRun(const std::vector<std::string> &args, std::string *output, int timeoutMs)
{
    SwarmChild child;
    HttpTempDir dir;
    if (!child.Start(args, dir.path + "/stderr.log"))
        return false;
    bool ended = child.WaitForExit(timeoutMs);
    if (!ended)
        child.Stop();
    child.Stop(); // joins the output reader
    if (output) {
        output->clear();
        for (const std::string &line : child.Lines())
            *output += line + "\n";
    }
    if (ended && child.exitCode == 0)
        return true;
    // Only a failed run adds stderr, after whatever was printed, so callers that parse a good
    // listing see standard output alone.
    if (output) {
        std::ifstream error(dir.path + "/stderr.log");
        std::stringstream text;
        text << error.rdbuf();
        *output += text.str();
    }
    return false;
}

// A plain substring test: an empty list gives false, and an empty part matches the first line
// there is.
bool NatListed(const std::vector<std::string> &lines, const std::string &part)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(part) != std::string::npos; });
}

std::string NatAddressText(const uint8_t *address)
{
    char text[SOCKET_TEXT_SIZE];
    Socket_IPToText(address, text);
    return text;
}

// Runs one setup command and, on failure, leaves the command and its output in why; on success why
// is untouched. why must not be null.
static bool NatStep(const std::vector<std::string> &args, std::string *why)
{
    std::string output;
    if (NatRun(args, &output))
        return true;
    *why = SwarmCommandText(args) + "failed: " + output;
    return false;
}

// Clears namespaces left behind by earlier runs. Results are ignored, because a leftover that
// cannot be deleted need not stop the new network from being made.
static void NatWorld_RemoveStale()
{
    for (const std::string &name : SwarmStaleNetns("qnat"))
        NatRun({"ip", "netns", "del", name});
}

bool NatWorld::Create(std::string *why)
{
    if (geteuid() != 0) {
        *why = "network namespaces need root";
        return false;
    }
    NatWorld_RemoveStale();
    std::string tag = std::to_string(getpid());
    // Gives 1 to 250, a valid third octet for the lan: process id 1234 leaves 234, so n is 235.
    // Different processes can share an n, which is harmless because each lan sits in its own
    // namespaces.
    int n = static_cast<int>(getpid() % 250) + 1;
    client = "qnat-" + tag + "-c";
    gateway = "qnat-" + tag + "-g";
    wan = "qnat-" + tag + "-w";
    // Linux allows 15 characters in an interface name, so these use a three-letter prefix before
    // the process id instead of the longer namespace names.
    clientLink = "qnc" + tag;
    gatewayLan = "qnl" + tag;
    gatewayWan = "qnw" + tag;
    wanLink = "qnx" + tag;
    lanPrefix = "10.78." + std::to_string(n) + ".";
    clientAddress = lanPrefix + "2";
    gatewayLanAddress = lanPrefix + "1";
    gatewayWanAddress = "198.51.101.1";
    wanAddress = "198.51.101.2";
    wanAddress2 = "198.51.101.3";
    // The order matters. Both veth pairs are made here and then moved, and addresses come after
    // the move because changing namespace drops them. Routes come last, since they need their link
    // up and the gateway's subnet reachable.
    std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", client},
        {"ip", "netns", "add", gateway},
        {"ip", "netns", "add", wan},
        {"ip", "link", "add", clientLink, "type", "veth", "peer", "name", gatewayLan},
        {"ip", "link", "add", gatewayWan, "type", "veth", "peer", "name", wanLink},
        {"ip", "link", "set", clientLink, "netns", client},
        {"ip", "link", "set", gatewayLan, "netns", gateway},
        {"ip", "link", "set", gatewayWan, "netns", gateway},
        {"ip", "link", "set", wanLink, "netns", wan},
        {"ip", "-n", client, "addr", "add", clientAddress + "/24", "dev", clientLink},
        {"ip", "-n", gateway, "addr", "add", gatewayLanAddress + "/24", "dev", gatewayLan},
        {"ip", "-n", gateway, "addr", "add", gatewayWanAddress + "/24", "dev", gatewayWan},
        {"ip", "-n", wan, "addr", "add", wanAddress + "/24", "dev", wanLink},
        {"ip", "-n", wan, "addr", "add", wanAddress2 + "/24", "dev", wanLink},
        {"ip", "-n", client, "link", "set", "lo", "up"},
        {"ip", "-n", gateway, "link", "set", "lo", "up"},
        {"ip", "-n", wan, "link", "set", "lo", "up"},
        {"ip", "-n", client, "link", "set", clientLink, "up"},
        {"ip", "-n", gateway, "link", "set", gatewayLan, "up"},
        {"ip", "-n", gateway, "link", "set", gatewayWan, "up"},
        {"ip", "-n", wan, "link", "set", wanLink, "up"},
        {"ip", "-n", client, "route", "add", "default", "via", gatewayLanAddress},
        {"ip", "-n", client, "route", "add", "239.0.0.0/8", "dev", clientLink},
        {"ip", "netns", "exec", gateway, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
    };
    // The first failed step ends the setup and removes the namespaces made so far. why keeps that
    // step's message, as Destroy does not write to it.
    for (const auto &step : steps)
        if (!NatStep(step, why)) {
            Destroy();
            return false;
        }
    return true;
}

void NatWorld::Destroy()
{
    // Deleting a namespace takes its ends of the veth pairs, and so the pairs, with it.
    for (std::string *name : {&client, &gateway, &wan})
        if (!name->empty()) {
            // The result is ignored: after a failed Create some of these names may never have
            // become namespaces. Clearing each name makes a second Destroy, such as the
            // destructor's, do nothing.
            NatRun({"ip", "netns", "del", *name});
            name->clear();
        }
}

bool NatWorld::SetGatewayRules(const std::string &rules, std::string *why) const
{
    HttpTempDir dir;
    // The flush and the new rules go in one file because nft applies a file as a single
    // transaction: if the text is rejected, the previous rules stay in force.
    dir.Write("rules.nft", "flush ruleset\n" + rules);
    return NatStep({"ip", "netns", "exec", gateway, "nft", "-f", dir.path + "/rules.nft"}, why);
}

bool NatWorld::RouteWanToLan(std::string *why) const
{
    // Using replace instead of add lets this be called again when the route already exists.
    return NatStep({"ip", "-n", wan, "route", "replace", lanPrefix + "0/24", "via", gatewayWanAddress}, why);
}

// ---- miniupnpd ------------------------------------------------------------------------

static const char kMiniupnpdChains[] = R"(table inet filter {
  chain forward { type filter hook forward priority 0; policy accept; jump forwardUPnP; }
  chain forwardUPnP { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump UPnP; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump UPnPPost; }
  chain UPnP { }
  chain UPnPPost { }
}
)";

bool MiniupnpdGateway::Start(const NatWorld &world, const std::vector<std::string> &leases, std::string *why)
{
    // The chains must exist before the daemon starts, since its configuration names them.
    // extraRules goes into the same text because a second SetGatewayRules call would flush these
    // chains.
    if (!world.SetGatewayRules(kMiniupnpdChains + extraRules, why))
        return false;
    // Lands between 20000 and 39999, so that test processes running side by side seldom meet:
    // process id 1234 gives 21234.
    httpPort = 20000 + static_cast<int>(getpid() % 20000);
    std::string leaseText;
    for (const std::string &line : leases)
        leaseText += line + "\n";
    dir.Write("leases", leaseText);
    // The table and chain names must match kMiniupnpdChains; filter and NAT chains share the one
    // table, so both table settings say filter. Permission lines are tried in order: lan clients
    // may map ports from 1024 up, and the last line refuses everything else.
    dir.Write("miniupnpd.conf", "ext_ifname=" + world.gatewayWan + "\nlistening_ip=" + world.gatewayLan +
                                    "\nhttp_port=" + std::to_string(httpPort) +
                                    "\nenable_natpmp=" + (natpmp ? "yes" : "no") + "\nenable_upnp=yes\nsecure_mode=yes\nsystem_uptime=no\n"
                                    "lease_file=" + dir.path + "/leases\n"
                                    "friendly_name=Test Gateway\nmodel_number=7\n"
                                    "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                                    "upnp_table_name=filter\nupnp_nat_table_name=filter\n"
                                    "upnp_forward_chain=forwardUPnP\nupnp_nat_chain=UPnP\n"
                                    "upnp_nat_postrouting_chain=UPnPPost\n"
                                    "allow 1024-65535 " + world.lanPrefix + "0/24 1024-65535\n"
                                    "deny 0-65535 0.0.0.0/0 0-65535\n");
    // The -d switch keeps the daemon in the foreground, so child remains the process to stop, and
    // sends its log to the stderr file read below.
    if (!child.Start({"miniupnpd", "-f", dir.path + "/miniupnpd.conf", "-d", "-P", dir.path + "/pid"},
                     dir.path + "/stderr.log", world.gateway)) {
        *why = "miniupnpd did not start";
        return false;
    }
    // It prints to stderr; wait until its NAT-PMP socket is open.
    for (int waited = 0; waited < 5000; waited += 20) {
        // The whole log is read again every 20 ms, for about five seconds at most. With natpmp off
        // the NAT-PMP line is not expected, so the HTTP line is awaited instead.
        std::ifstream log(dir.path + "/stderr.log");
        std::stringstream text;
        text << log.rdbuf();
        if (text.str().find(natpmp ? "Listening for NAT-PMP" : "HTTP listening") != std::string::npos)
            return true;
        poll(nullptr, 0, 20);
    }
    *why = "miniupnpd did not come up";
    return false;
}

std::vector<std::string> MiniupnpdGateway::ListedMappings(const NatWorld &world) const
{
    std::string output;
    // Straight to the description: no discovery wait.
    std::string description = "http://" + world.gatewayLanAddress + ":" + std::to_string(httpPort) + "/rootDesc.xml";
    // The result is not checked: a failed listing yields whichever output lines pass the filter
    // below, normally none.
    NatRun({"ip", "netns", "exec", world.client, "upnpc", "-u", description, "-l"}, &output);
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.find("->") != std::string::npos && (line.find("TCP") != std::string::npos ||
                                                     line.find("UDP") != std::string::npos)) {
            // Starts at the protocol's first letter, which drops the index before it, and squeezes
            // runs of blanks, including those within a description. " 0 TCP  6881->host:6881  'x'
            // 0" becomes "TCP 6881->host:6881 'x'" once the tail is cut.
            std::string entry;
            for (char c : line.substr(line.find_first_of("TU")))
                if (c != ' ' || (!entry.empty() && entry.back() != ' '))
                    entry += c;
            // Leave out the lease time at the end.
            size_t last = entry.find_last_of('\'');
            lines.push_back(last == std::string::npos ? entry : entry.substr(0, last + 1));
        }
    return lines;
}

std::vector<std::string> MiniupnpdGateway::NatRules(const NatWorld &world) const
{
    std::string output;
    NatRun({"ip", "netns", "exec", world.gateway, "nft", "list", "chain", "inet", "filter", "UPnP"}, &output);
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.find("dnat") != std::string::npos) {
            // A line holding "dnat" has a non-blank character, so start is a valid position.
            size_t start = line.find_first_not_of(" \t");
            lines.push_back(line.substr(start));
        }
    return lines;
}

// ---- stund ------------------------------------------------------------------------------

bool StundServer::Start(const NatWorld &world, std::string *why)
{
    if (!child.Start({"stund", "-h", world.wanAddress, "-a", world.wanAddress2}, dir.path + "/stderr.log",
                     world.wan)) {
        *why = "stund did not start";
        return false;
    }
    // Bound once the primary port answers a probe: give it a moment.
    for (int waited = 0; waited < 3000; waited += 20) {
        // ss lists only the sockets of the namespace it runs in, hence the exec. The second
        // address on port 3479 is the sign that the alternate sockets are bound too.
        std::string output;
        if (NatRun({"ip", "netns", "exec", world.wan, "ss", "-lun"}, &output) &&
            output.find(world.wanAddress2 + ":3479") != std::string::npos)
            return true;
        poll(nullptr, 0, 20);
    }
    *why = "stund did not bind";
    return false;
}

// ---- Scripted UPnP gateway ---------------------------------------------------------------

bool ScriptedUPnPGateway::Start(const NatWorld &world)
{
    // The promise carries the outcome of the binding back from the thread, so Start returns only
    // once the sockets are ready or have failed.
    std::promise<bool> ready;
    std::future<bool> bound = ready.get_future();
    // lan and ns are copied because the thread runs on after this call. The false below answers
    // the promise when the namespace work fails; without it bound.get() would wait forever.
    thread = std::thread([&, lan = world.gatewayLanAddress, ns = world.gateway] {
        if (!SwarmInNetns(ns, [&] { Serve(lan, ready); }))
            ready.set_value(false);
    });
    return bound.get();
}

// Runs inside the gateway namespace, so the sockets made here belong to it. One thread handles
// searches and HTTP in turn. answers, documents and statuses are read without a lock, so fill them
// before Start.
void ScriptedUPnPGateway::Serve(const std::string &lan, std::promise<bool> &ready)
{
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), on = 1;
    setsockopt(udp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(1900);
    ip_mreq group{};
    inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
    inet_pton(AF_INET, lan.c_str(), &group.imr_interface);
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in http{};
    http.sin_family = AF_INET;
    inet_pton(AF_INET, lan.c_str(), &http.sin_addr);
    socklen_t length = sizeof http;
    // The HTTP port is left at zero for the system to choose and read back by getsockname. The
    // chain stops at the first call that fails.
    bool ok = bind(udp, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0 &&
              setsockopt(udp, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0 &&
              bind(tcp, reinterpret_cast<sockaddr *>(&http), sizeof http) == 0 && listen(tcp, 8) == 0 &&
              getsockname(tcp, reinterpret_cast<sockaddr *>(&http), &length) == 0;
    // Stored before the promise is answered, so the port is there as soon as Start returns.
    httpPort = ntohs(http.sin_port);
    ready.set_value(ok);
    std::vector<int> held;
    pollfd polls[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
    while (ok && !stopping) {
        // Once stall is cleared, the connections held so far are closed without an answer; only
        // later ones are served.
        if (!stall) {
            for (int fd : held)
                close(fd);
            held.clear();
        }
        // The 20 ms limit bounds how long a change of stopping or stall goes unnoticed while no
        // traffic arrives.
        if (poll(polls, 2, 20) <= 0)
            continue;
        if (polls[0].revents & POLLIN) {
            char buffer[2048];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            ssize_t n = recvfrom(udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
            // Only datagrams that begin with M-SEARCH are answered; each answer goes back to the
            // sender as its own datagram.
            if (n > 0 && std::string(buffer, static_cast<size_t>(n)).rfind("M-SEARCH", 0) == 0)
                for (const std::string &answer : answers)
                    sendto(udp, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), fromLength);
        }
        if (polls[1].revents & POLLIN) {
            int fd = accept(tcp, nullptr, nullptr);
            if (stall) {
                held.push_back(fd);
                stalled++;
            }
            else
                Answer(fd);
        }
    }
    for (int fd : held)
        close(fd);
    close(udp);
    close(tcp);
}

void ScriptedUPnPGateway::Answer(int fd)
{
    std::string request;
    char buffer[4096];
    size_t end = std::string::npos, wanted = 0;
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        request.append(buffer, static_cast<size_t>(n));
        end = request.find("\r\n\r\n");
        if (end == std::string::npos)
            continue;
        size_t length = request.find("Content-Length: ");
        // The body starts 4 bytes past the header's end, after the blank line. A header ending at
        // 100 with a Content-Length of 20 needs 124 bytes in all; without that field the request
        // is complete at 104.
        wanted = end + 4 + (length == std::string::npos ? 0 : std::stoul(request.substr(length + 16)));
        if (request.size() >= wanted)
            break;
    }
    size_t space = request.find(' ');
    // Takes the text between the first two blanks: "GET /a HTTP/1.1" gives "/a".
    std::string path = space == std::string::npos ? "" : request.substr(space + 1, request.find(' ', space + 1) - space - 1);
    {
        // Recorded before the reply is sent, so a client that has its answer is already counted by
        // Fetches. The lock is needed because tests read these lists from another thread.
        std::lock_guard<std::mutex> lock(mutex);
        fetched.push_back(path);
        requests.push_back(request);
    }
    auto found = documents.find(path);
    std::string body = found == documents.end() ? "" : found->second;
    // An unknown path is 404 even if statuses names it; a known one uses its entry there, or 200.
    int status = found == documents.end() ? 404 : statuses.count(path) ? statuses[path] : 200;
    std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") + "\r\n";
    HttpSendAll(fd, head + "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body);
    close(fd);
}

std::vector<std::string> ScriptedUPnPGateway::Requests()
{
    // Returns a copy made under the lock, so the caller can go through it while the server keeps
    // recording.
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
}

int ScriptedUPnPGateway::Fetches(const std::string &path)
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(std::count(fetched.begin(), fetched.end(), path));
}

ScriptedUPnPGateway::~ScriptedUPnPGateway()
{
    // The serving thread uses this object's members, so it must end before they are destroyed.
    // joinable is false when Start was never called.
    stopping = true;
    if (thread.joinable())
        thread.join();
}
