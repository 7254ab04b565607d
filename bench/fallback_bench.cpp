// What the outbound fallback order costs against standard peers. A download of ours
// dials python3-libtorrent seeders, each on its own 127.0.0.x address, listening on
// TCP or uTP with stream encryption disabled, enabled or forced. Each case runs twice
// in the same run: first with the connection types and transport kinds narrowed to
// what the seeder speaks (the reference), then with the engine's own order (the
// obfuscated handshake first, uTP first) and the fallbacks it takes.
//
// Figures per case (manual time = until every seeder delivered its first block):
//   first_block_ms    from the first connect attempt to an address to its first
//                     received block: median, and the slowest (max_ms)
//   steps             fallback steps per seeder (a new connection type or transport
//                     kind, or a new connection to the same address), mean
//   stall_active_s    wall time candidates waited while the connecting peers were
//                     above the engine-wide active-connects limit
//   stall_handshake_s the same for the handshake-connects limit
//   vs_ref            this row's swarm time over its reference's
//
// QUENBRY_FALLBACK_BENCH_PEERS: seeders of the many-peer cases (default 24).
// QUENBRY_FALLBACK_BENCH_TRAIL=1: each seeder's attempts and close reasons on stderr.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/alert.h"
#include "base/base.h"
#include "base/bitbase.h"
#include "base/bitpeer.h"
#include "base/content.h"
#include "base/iplist.h"
#include "base/manager.h"
#include "base/trafshap.h"
#include "base/trnsport.h"
#include "tests/support/http_peers.cpp"
#include "tests/support/swarm_peers.cpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kContentBytes = 32ll << 20;
constexpr int32_t kPieceLength = 256 * 1024;
// The many-peer cases cap our intake so the content outlasts the connecting of every
// seeder (at the 2 s connect interval); one block each is all that is measured.
constexpr int64_t kSwarmIntakeCeiling = 128 * 1024;
constexpr double kCaseDeadlineSeconds = 240;

int SwarmPeers()
{
    const char *text = std::getenv("QUENBRY_FALLBACK_BENCH_PEERS");
    int count = text ? std::atoi(text) : 24;
    return std::clamp(count, 1, 200);
}

bool Trail()
{
    const char *text = std::getenv("QUENBRY_FALLBACK_BENCH_TRAIL");
    return text && *text == '1';
}

double Seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

void Quiet(int32_t, int32_t, const char *) {}

// Where the peers' own logs go: "peers/" beside the program.
std::string PeerLogFolder()
{
    return std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/peers/";
}

const SwarmContent &Content()
{
    static SwarmContent content;
    static bool made = content.Make(kContentBytes, kPieceLength);
    if (!made) {
        std::fprintf(stderr, "fallback_bench: the content set could not be made\n");
        std::exit(1);
    }
    return content;
}

struct Case {
    const char *transport;  // what the seeders listen on: "tcp" or "utp"
    const char *encryption; // "disabled", "enabled" or "forced"
    int peers;              // 0: QUENBRY_FALLBACK_BENCH_PEERS
};

// The connection type and transport kind a seeder of the case speaks at once.
void Matched(const Case &c, int32_t *flows, int32_t *transports)
{
    *flows = std::string(c.encryption) == "forced" ? BITPEER_FLOW_PE : BITPEER_FLOW_NORMAL;
    *transports = std::string(c.transport) == "utp" ? TRANSPORT_UTP : TRANSPORT_NORMAL;
}

// What one seeder's address went through.
struct Attempts {
    double firstSeen = -1;  // seconds since the run began
    double firstBlock = -1;
    int steps = 0;
    int port = 0;
    std::string trail;
};

struct Figures {
    double swarmSeconds = 0; // until every seeder delivered a block
    std::vector<double> firstBlockMs;
    double meanSteps = 0;
    double stallActive = 0, stallHandshake = 0;
    int missing = 0; // seeders that never delivered a block
};

// One download of the content set on the manager's services, its swarm dialling
// the given seeders with the types and kinds allowed.
class Run {
  public:
    Run(int32_t flows, int32_t transports, int64_t intakeCeiling)
    {
        Alert_Create();
        AlertHandle->printer = Quiet;
        Transport_Startup();
        Manager_Create(&manager);
        manager->portMapping = 0; // no port mapping at the host's own gateways
        // The listener also carries every outgoing uTP connection's datagrams.
        static const uint8_t loopback[4] = {127, 0, 0, 1};
        Manager_SetListenIP(manager, loopback);
        manager->outgoingFlows = flows;
        manager->outgoingTransports = transports;
        Manager_AddMember(manager, &member);
        ManagerMember_GetBase(member, &download);
        Base_GetContent(download, &content);
        if (intakeCeiling > 0)
            CapIntake(intakeCeiling);
        // The swarm's debug switch writes every peer's own log, where each contact shows.
        BitBaseStruct *swarm = nullptr;
        Base_GetBitBase(download, &swarm);
        BitBase_SetDebug(swarm, 1);
        std::filesystem::remove_all(PeerLogFolder());
    }
    ~Run()
    {
        Manager_CloseMember(member, manager);
        Manager_ReleaseMember(manager, &member);
        Manager_Destroy(&manager);
        Transport_Cleanup();
        Alert_Destroy();
    }

    bool Open(const std::string &metainfo, const std::string &folder)
    {
        if (!Content_SetSourceBuffer(content, reinterpret_cast<const uint8_t *>(metainfo.data()),
                                     static_cast<int32_t>(metainfo.size())) ||
            !Content_Load(content))
            return false;
        Content_SetDataPath(content, (folder + "/").c_str());
        return true;
    }

    void AddCandidate(const std::string &address, int port)
    {
        IPListStruct *addresses = nullptr;
        Base_GetIpList(download, &addresses);
        uint8_t bytes[4];
        inet_pton(AF_INET, address.c_str(), bytes);
        IPListMemberStruct *entry = nullptr;
        if (IPList_Add(addresses, &entry, bytes, port))
            IPList_SetMemberSource(entry, IPLIST_SOURCE_TRACKER);
        attempts[address].port = port;
    }

    // Runs the download on the manager thread, watching its members from here, until
    // every candidate delivered a block or the deadline passed.
    Figures Drive()
    {
        BitBaseStruct *swarm = nullptr;
        Base_GetBitBase(download, &swarm);
        Base_SetActive(download, 1);
        Manager_SetActive(manager, 1);
        Clock::time_point start = Clock::now(), last = start;
        size_t done = 0;
        Figures figures;
        while (done < attempts.size() && Seconds(start, Clock::now()) < kCaseDeadlineSeconds) {
            usleep(500);
            Clock::time_point now = Clock::now();
            double t = Seconds(start, now);
            Observe(swarm, t, &done);
            AccountStalls(Seconds(last, now), &figures);
            last = now;
        }
        figures.swarmSeconds = Seconds(start, Clock::now());
        int steps = 0;
        for (auto &[address, a] : attempts) {
            ReadLog(address, &a);
            steps += a.steps;
            if (a.firstBlock < 0)
                figures.missing++;
            else
                figures.firstBlockMs.push_back((a.firstBlock - a.firstSeen) * 1000);
            if (Trail())
                    std::fprintf(stderr, "  %s%s%s\n", address.c_str(), a.trail.c_str(),
                             a.firstBlock < 0 ? "\n    no block" : "");
        }
        figures.meanSteps = attempts.empty() ? 0 : double(steps) / double(attempts.size());
        std::sort(figures.firstBlockMs.begin(), figures.firstBlockMs.end());
        return figures;
    }

  private:
    ManagerStruct *manager = nullptr;
    ManagerMemberStruct *member = nullptr;
    BaseStruct *download = nullptr;
    ContentStruct *content = nullptr;
    TrafficShapeStruct *shaper = nullptr;
    std::map<std::string, Attempts> attempts;
    int unseen() const
    {
        return static_cast<int>(std::count_if(attempts.begin(), attempts.end(),
                                              [](const auto &a) { return a.second.firstSeen < 0; }));
    }

    void CapIntake(int64_t ceiling)
    {
        Manager_GetTrafficShaper(manager, &shaper);
        RuleSetStruct *set = nullptr;
        TSRuleStruct *root = nullptr, *leaf = nullptr;
        TrafficShape_RuleSetCreate(shaper, "in", &set);
        TrafficShape_RuleSetSetDirection(set, TRAFFICSHAPE_INCOMING);
        TrafficShape_RuleSetAddRoot(set, "Root", &root);
        TrafficShape_RuleSetCeiling(root, ceiling);
        TrafficShape_RuleAdd(root, set, "peers-in", &leaf);
        TrafficShape_RuleSetCeiling(leaf, 100);
        TrafficShape_RuleSetRecalculate(shaper, set);
        TrafficShape_SetActive(shaper, 1);
        Base_SetTrafficClass(download, 1, "peers-in");
    }

    void Observe(BitBaseStruct *swarm, double t, size_t *done)
    {
        BitBaseMemberStruct *m = nullptr;
        for (int more = BitBase_GetFirstMember(swarm, &m); more; more = BitBase_GetNextMember(swarm, &m)) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, m->address, text, sizeof text);
            auto found = attempts.find(text);
            if (found == attempts.end())
                continue;
            Attempts &a = found->second;
            if (a.firstSeen < 0)
                a.firstSeen = t;
            if (a.firstBlock < 0 && m->peer->bytesReceived > 0) {
                a.firstBlock = t;
                (*done)++;
            }
        }
    }

    // Each contact (the first and every retry) is a line of the peer's own log, as is
    // why each attempt ended.
    void ReadLog(const std::string &address, Attempts *a)
    {
        std::ifstream in(PeerLogFolder() + "Bit " + address + " - " + std::to_string(a->port) + ".log");
        std::string line;
        int contacts = 0;
        while (std::getline(in, line)) {
            bool contact = line.find("Contacting peer") != std::string::npos;
            contacts += contact;
            if (contact || line.find("Closing at") != std::string::npos ||
                line.find("Failed to connect using") != std::string::npos)
                a->trail += "\n    " + line;
        }
        a->steps = contacts > 0 ? contacts - 1 : 0;
    }

    // While addresses wait for their first connect, whether an engine-wide limit is
    // what holds them back.
    void AccountStalls(double dt, Figures *figures)
    {
        if (unseen() == 0)
            return;
        int32_t limit = 0, count = 0;
        Manager_GetConnectingLimit(manager, &limit);
        Manager_CountPeerSlots(manager, &count);
        if (limit != 0 && count > limit)
            figures->stallActive += dt;
        Manager_GetHandshakeCountLimit(manager, &limit);
        Manager_GetHandshakeCount(manager, &count);
        if (limit != 0 && count > limit)
            figures->stallHandshake += dt;
    }
};

std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double Median(const std::vector<double> &sorted)
{
    return sorted.empty() ? 0 : sorted[sorted.size() / 2];
}

// The reference's swarm time per case, for the row of the engine's order after it.
std::map<std::string, double> &ReferenceSeconds()
{
    static std::map<std::string, double> seconds;
    return seconds;
}

void BM_Fallback(benchmark::State &state, Case c, bool engineOrder)
{
    const SwarmContent &content = Content();
    int peers = c.peers ? c.peers : SwarmPeers();
    std::string key = std::string(c.transport) + c.encryption + std::to_string(peers);
    for (auto _ : state) {
        std::vector<std::unique_ptr<LibtorrentSwarmPeer>> seeders;
        for (int i = 0; i < peers; i++) {
            LibtorrentOptions options;
            options.address = "127.0.1." + std::to_string(10 + i);
            options.transport = c.transport;
            options.encryption = c.encryption;
            options.level = "both";
            options.seconds = static_cast<int>(kCaseDeadlineSeconds) + 60;
            options.folder = content.Folder();
            auto seeder = std::make_unique<LibtorrentSwarmPeer>();
            if (!seeder->Start(content, options)) {
                state.SkipWithError("a libtorrent seeder did not start");
                return;
            }
            seeders.push_back(std::move(seeder));
        }
        int32_t flows = BITPEER_FLOW_NORMAL | BITPEER_FLOW_MUNGE | BITPEER_FLOW_PE;
        int32_t transports = TRANSPORT_NORMAL | TRANSPORT_UTP;
        if (!engineOrder)
            Matched(c, &flows, &transports);
        HttpTempDir out;
        Run run(flows, transports, peers > 1 ? kSwarmIntakeCeiling : 0);
        if (!run.Open(ReadAll(content.torrent), out.path)) {
            state.SkipWithError("the download did not open");
            return;
        }
        for (int i = 0; i < peers; i++)
            run.AddCandidate("127.0.1." + std::to_string(10 + i), seeders[i]->port);
        if (Trail())
            std::fprintf(stderr, "%s %s x%d, %s:\n", c.transport, c.encryption, peers,
                         engineOrder ? "engine order" : "matched");
        Figures f = run.Drive();
        state.SetIterationTime(f.swarmSeconds);
        state.counters["first_block_ms"] = Median(f.firstBlockMs);
        state.counters["max_ms"] = f.firstBlockMs.empty() ? 0 : f.firstBlockMs.back();
        state.counters["steps"] = f.meanSteps;
        state.counters["stall_active_s"] = f.stallActive;
        state.counters["stall_handshake_s"] = f.stallHandshake;
        state.counters["no_block"] = f.missing;
        if (!engineOrder)
            ReferenceSeconds()[key] = f.swarmSeconds;
        else if (ReferenceSeconds().count(key) && ReferenceSeconds()[key] > 0)
            state.counters["vs_ref"] = f.swarmSeconds / ReferenceSeconds()[key];
        for (auto &seeder : seeders)
            seeder->Finish();
    }
}

void RegisterCase(const Case &c)
{
    std::string name = std::string(c.transport) + "/" + c.encryption + "/" +
                       (c.peers ? std::to_string(c.peers) : std::to_string(SwarmPeers())) + "peers";
    for (bool engineOrder : {false, true})
        benchmark::RegisterBenchmark(("BM_Fallback/" + name + (engineOrder ? "/engine_order" : "/matched")).c_str(),
                                     BM_Fallback, c, engineOrder)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
}

const bool kRegistered = [] {
    const Case cases[] = {
        {"tcp", "disabled", 1}, {"tcp", "enabled", 1}, {"tcp", "forced", 1},
        {"utp", "disabled", 1}, {"utp", "enabled", 1}, {"utp", "forced", 1},
        {"tcp", "enabled", 0},  {"utp", "enabled", 0},
    };
    for (const Case &c : cases)
        RegisterCase(c);
    return true;
}();

} // namespace
