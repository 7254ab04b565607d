// One content set (1 GiB unless SWARM_BENCH_MIB says otherwise) from four libtorrent
// seeds, downloaded by Quenbry (the headless download program), by libtorrent and by
// aria2c in the same run, over loopback and over a veth pair between two network
// namespaces (MTU 1500; skipped without root), over plain TCP, RC4 and uTP; then
// Quenbry seeding to a libtorrent leecher, beside libtorrent seeding to the same leecher
// ("Seeding/.../libtorrent-to-libtorrent"). A third network, "latency", joins the two
// namespaces through two vde switches and a wirefilter delaying each frame 25 ms each
// way (50 ms round trip; this kernel has no netem), plain TCP only. "quenbry-r64" is Quenbry with 64 requests
// in flight per peer instead of the swarm's default 10, to show what that limit costs;
// "quenbry-c0" is Quenbry connecting to every seed at once instead of one per 2 s (the
// swarm's connect interval), to show what that ramp costs; "quenbry-c0-r64" relaxes both.
//
// Each case is one download, timed from the first to the last payload byte reaching
// the downloader's files (sampled every 5 ms from the blocks they hold, so every client
// is measured the same way). Counters: MBps over that span, ttfb_s from start to the
// first byte, cpu_s (user + system of the downloader's process), anon_MiB (peak
// anonymous resident memory of that process), wall_s (start to exit).
// Run several repetitions (--benchmark_repetitions) for uTP: its rate varies widely.
// SWARM_BENCH_MIB sets the size and SWARM_BENCH_LIMIT how long one download may take;
// SWARM_BENCH_LOG=1 has the headless program write its logs (per peer in tests/peers/).
// SWARM_BENCH_BEFORE=path names another build of the headless program (an earlier
// revision): its cases "quenbry-before" then run beside the current one in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "bench/disk_held.h"
#include "tests/support/http_peers.cpp"
#include "tests/support/swarm_peers.cpp"

namespace {

using Clock = std::chrono::steady_clock;

int64_t ContentSize()
{
    const char *mib = std::getenv("SWARM_BENCH_MIB");
    return (mib ? std::atoll(mib) : 1024) * 1024 * 1024;
}

constexpr int32_t kPieceLength = 1024 * 1024;
constexpr int kSeeds = 4;
// How long one download may take (SWARM_BENCH_LIMIT seconds).
const int kLimitSeconds = std::getenv("SWARM_BENCH_LIMIT") ? std::atoi(std::getenv("SWARM_BENCH_LIMIT")) : 300;

// Where everybody sits for one kind of network.
struct Network {
    std::string netnsSeeds, netnsDownloader; // "" on loopback
    std::string seedAddresses[kSeeds];
    std::string downloaderAddress;
    std::string trackerAddress;
    int trackerPort = 0;
};

constexpr int kLatencyMs = 25;

// Two namespaces, each with a tap device on its own vde switch, the switches joined by
// a wirefilter that delays every frame kLatencyMs each way. The switches and the filter
// read commands on standard input and end at its end of file: each gets a FIFO it holds
// open itself, and ends on SIGTERM when the children are stopped.
struct LatencyLink {
    HttpTempDir dir;
    std::string names[2];
    std::string prefix; // "10.78.N."
    SwarmChild switches[2], filter;
    bool Create(std::string *why);
    std::string AddAddress(int side, int host);
    void Destroy()
    {
        filter.Stop();
        for (SwarmChild &s : switches)
            s.Stop();
        std::string ignored;
        for (std::string &name : names)
            if (!name.empty())
                SwarmRun({"ip", "netns", "del", name}, &ignored), name.clear();
    }
    ~LatencyLink() { Destroy(); }
};

bool LatencyLink::Create(std::string *why)
{
    if (geteuid() != 0)
        return *why = "network namespaces need root", false;
    std::string tag = std::to_string(getpid());
    prefix = "10.78." + std::to_string(getpid() % 250 + 1) + ".";
    std::string fifo = dir.path + "/console";
    if (mkfifo(fifo.c_str(), 0600) != 0)
        return *why = "no FIFO for the vde consoles", false;
    std::string sockets[2];
    for (int i = 0; i < 2; i++) {
        names[i] = "quenbry-" + tag + (i ? "-d" : "-c");
        sockets[i] = dir.path + (i ? "/switch-b" : "/switch-a");
        std::string tap = (i ? "qld" : "qlc") + tag;
        if (!SwarmRun({"ip", "netns", "add", names[i]}, why))
            return Destroy(), false;
        // The switch opens the tap device inside the namespace; exec keeps its pid.
        if (!switches[i].Start({"sh", "-c", "exec vde_switch -t \"$1\" -s \"$2\" <>\"$3\"", "vde", tap, sockets[i], fifo},
                               dir.path + "/switch" + std::to_string(i) + ".log", names[i]))
            return *why = "vde_switch did not start", Destroy(), false;
        bool up = false;
        for (int wait = 0; wait < 100 && !up; wait++) {
            std::string ignored;
            up = SwarmRun({"ip", "-n", names[i], "link", "show", tap}, &ignored) &&
                 std::filesystem::exists(sockets[i] + "/ctl");
            if (!up)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!up)
            return *why = "vde_switch made no tap device: " + SwarmReadFile(switches[i].errorLog), Destroy(), false;
        std::string address = prefix + std::to_string(i + 1);
        if (!SwarmRun({"ip", "-n", names[i], "addr", "add", address + "/24", "dev", tap}, why) ||
            !SwarmRun({"ip", "-n", names[i], "link", "set", tap, "up"}, why) ||
            !SwarmRun({"ip", "-n", names[i], "link", "set", "lo", "up"}, why))
            return Destroy(), false;
    }
    if (!filter.Start({"sh", "-c", "exec wirefilter -v \"$1:$2\" -d " + std::to_string(kLatencyMs) + " <>\"$3\"",
                       "wirefilter", sockets[0], sockets[1], fifo},
                      dir.path + "/wirefilter.log"))
        return *why = "wirefilter did not start", Destroy(), false;
    return true;
}

std::string LatencyLink::AddAddress(int side, int host)
{
    std::string address = prefix + std::to_string(host), why;
    std::string tap = (side ? "qld" : "qlc") + std::to_string(getpid());
    if (!SwarmRun({"ip", "-n", names[side], "addr", "add", address + "/24", "dev", tap}, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return "";
    }
    return address;
}

struct World {
    SwarmContent content;
    NetnsPair pair;
    LatencyLink link;
    bool haveVeth = false, haveLatency = false;
    std::string vethWhy, latencyWhy;
    Network loopback, veth, latency;
    bool ready = false;
};

World &TheWorld()
{
    // Destroyed at exit, taking the namespaces and the content set with it.
    static World world;
    static World *ready = [] {
        World *w = &world;
        w->ready = w->content.Make(ContentSize(), kPieceLength);
        for (int i = 0; i < kSeeds; i++)
            w->loopback.seedAddresses[i] = "127.0.0." + std::to_string(2 + i);
        w->loopback.downloaderAddress = "127.0.0.6";
        w->loopback.trackerAddress = "127.0.0.1";
        w->loopback.trackerPort = HttpFreePort();
        w->haveVeth = w->pair.Create(&w->vethWhy);
        if (w->haveVeth) {
            w->veth.netnsSeeds = w->pair.names[0];
            w->veth.netnsDownloader = w->pair.names[1];
            for (int i = 0; i < kSeeds; i++)
                w->veth.seedAddresses[i] = w->pair.AddAddress(0, 11 + i);
            w->veth.downloaderAddress = w->pair.addresses[1];
            w->veth.trackerAddress = w->pair.addresses[1];
            w->veth.trackerPort = 6969;
        }
        w->haveLatency = w->link.Create(&w->latencyWhy);
        if (w->haveLatency) {
            w->latency.netnsSeeds = w->link.names[0];
            w->latency.netnsDownloader = w->link.names[1];
            for (int i = 0; i < kSeeds; i++)
                w->latency.seedAddresses[i] = w->link.AddAddress(0, 11 + i);
            w->latency.downloaderAddress = w->link.prefix + "2";
            w->latency.trackerAddress = w->latency.downloaderAddress;
            w->latency.trackerPort = 6969;
        }
        return w;
    }();
    return *ready;
}

// Samples a running downloader: the blocks its folder holds and its anonymous memory.
struct Sampler {
    std::atomic<bool> stop{false};
    std::thread thread;
    Clock::time_point first{}, last{};
    bool sawFirst = false, sawLast = false;
    int64_t peakAnonKiB = 0;

    void Start(pid_t pid, const std::string &folder, int64_t size)
    {
        thread = std::thread([this, pid, folder, size] {
            while (!stop) {
                int64_t held = BytesHeldUnder(folder);
                auto now = Clock::now();
                if (held > 0 && !sawFirst)
                    sawFirst = true, first = now;
                if (held >= size && !sawLast)
                    sawLast = true, last = now;
                std::ifstream status("/proc/" + std::to_string(pid) + "/status");
                for (std::string line; std::getline(status, line);)
                    if (line.rfind("RssAnon:", 0) == 0)
                        peakAnonKiB = std::max<int64_t>(peakAnonKiB, std::atoll(line.c_str() + 8));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void Finish()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
    ~Sampler() { Finish(); }
};

struct Seeds {
    OpentrackerPeer tracker;
    LibtorrentSwarmPeer peers[kSeeds];
};

// The seeds and the tracker for one case; the seeds read and check their data before
// the clock starts, so they serve from memory and never hash while timed.
bool StartSeeds(World &world, const Network &network, const std::string &mode, Seeds &seeds, std::string *why)
{
    seeds.tracker.address = network.trackerAddress;
    seeds.tracker.netns = network.netnsDownloader;
    if (!seeds.tracker.Start({world.content.infoHashHex}, network.trackerPort))
        return *why = "opentracker did not start", false;
    for (int i = 0; i < kSeeds; i++) {
        LibtorrentOptions options;
        options.role = "seed";
        options.check = true;
        options.address = network.seedAddresses[i];
        options.netns = network.netnsSeeds;
        options.transport = mode == "utp" ? "utp" : "tcp";
        options.encryption = mode == "rc4" ? "forced" : "disabled";
        options.level = mode == "rc4" ? "rc4" : "both";
        options.seconds = 3 * kLimitSeconds;
        if (!seeds.peers[i].Start(world.content, options))
            return *why = "a libtorrent seed did not start", false;
    }
    for (LibtorrentSwarmPeer &peer : seeds.peers)
        if (peer.child.WaitForLine("SEEDING", 120000).empty())
            return *why = "a libtorrent seed did not check its data", false;
    if (!seeds.tracker.WaitForSeeders(world.content.infoHashHex, kSeeds, 60000))
        return *why = "the seeds did not reach the tracker", false;
    return true;
}

std::string HeadlessProgram()
{
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests" /
            "headless_download")
        .string();
}

std::string BeforeProgram()
{
    const char *before = std::getenv("SWARM_BENCH_BEFORE");
    return before ? before : "";
}

// The network a case runs on, or null with the reason it cannot.
Network *PickNetwork(World &world, const std::string &net, std::string *why)
{
    if (net == "veth")
        return world.haveVeth ? &world.veth : (*why = "no veth pair: " + world.vethWhy, nullptr);
    if (net == "latency")
        return world.haveLatency ? &world.latency : (*why = "no delayed link: " + world.latencyWhy, nullptr);
    return &world.loopback;
}

void Download(benchmark::State &state, const std::string &client, const std::string &net, const std::string &mode)
{
    World &world = TheWorld();
    if (!world.ready)
        return state.SkipWithError("the content set could not be made");
    std::string why;
    Network *picked = PickNetwork(world, net, &why);
    if (!picked)
        return state.SkipWithError(why.c_str());
    if (client == "aria2c" && mode == "utp")
        return state.SkipWithError("aria2c has no uTP");
    Network &network = *picked;
    if (!world.content.Retrack({"http://" + network.trackerAddress + ":" + std::to_string(network.trackerPort) +
                                "/announce"}))
        return state.SkipWithError("the metainfo could not be made");
    for (auto _ : state) {
        Seeds seeds;
        if (!StartSeeds(world, network, mode, seeds, &why))
            return state.SkipWithError(why.c_str());
        HttpTempDir out;
        std::string folder = out.path + "/data";
        mkdir(folder.c_str(), 0700);
        LibtorrentSwarmPeer libtorrent;
        Aria2Leech aria;
        SwarmChild quenbry;
        SwarmChild *child = nullptr;
        auto start = Clock::now();
        if (client == "libtorrent") {
            LibtorrentOptions options;
            options.role = "leech";
            options.address = network.downloaderAddress;
            options.netns = network.netnsDownloader;
            options.folder = folder;
            options.transport = mode == "utp" ? "utp" : "tcp";
            options.encryption = mode == "rc4" ? "forced" : "disabled";
            options.level = mode == "rc4" ? "rc4" : "both";
            options.exitWhenDone = true;
            options.seconds = kLimitSeconds;
            if (!libtorrent.Start(world.content, options))
                return state.SkipWithError("the libtorrent leecher did not start");
            child = &libtorrent.child;
        } else if (client == "aria2c") {
            if (!aria.Start(world.content, network.downloaderAddress, mode == "rc4", network.netnsDownloader))
                return state.SkipWithError("aria2c did not start");
            folder = aria.dir.path + "/out";
            child = &aria.child;
        } else {
            std::string program = client == "quenbry-before" ? BeforeProgram() : HeadlessProgram();
            if (!std::filesystem::exists(program))
                return state.SkipWithError("headless_download is not built (or SWARM_BENCH_BEFORE not set)");
            std::vector<std::string> args = {program, "--seconds", std::to_string(kLimitSeconds)};
            // quenbry-r64: the same with 64 requests in flight per peer instead of 10.
            if (client == "quenbry-r64" || client == "quenbry-c0-r64")
                args.insert(args.end(), {"--requests", "64"});
            // quenbry-c0: no interval between its outbound connects.
            if (client == "quenbry-c0" || client == "quenbry-c0-r64")
                args.insert(args.end(), {"--connect-interval", "0"});
            if (std::getenv("SWARM_BENCH_LOG"))
                args.push_back("--log");
            // Its uTP connections leave from the listener's socket: bound to loopback
            // they could not reach the seeds' namespace.
            if (net != "loopback")
                args.insert(args.end(), {"--listen", network.downloaderAddress});
            args.insert(args.end(), {"--metainfo", world.content.torrent, folder});
            if (!quenbry.Start(args,
                               out.path + "/stderr.log", network.netnsDownloader))
                return state.SkipWithError("headless_download did not start");
            child = &quenbry;
        }
        Sampler sampler;
        sampler.Start(child->pid, folder, world.content.size);
        bool exited = child->WaitForExit(kLimitSeconds * 1000 + 10000);
        auto end = Clock::now();
        sampler.Finish();
        if (!exited || child->exitCode != 0 || !sampler.sawLast) {
            std::vector<std::string> lines = child->Lines();
            // How far it came and the states it went through.
            std::string last;
            for (auto it = lines.rbegin(); it != lines.rend(); ++it)
                if (it->rfind("progress:", 0) == 0) {
                    last += *it;
                    break;
                }
            for (const std::string &line : lines)
                if (line.rfind("state:", 0) == 0)
                    last += "; " + line.substr(7);
            return state.SkipWithError(
                ("the download did not complete (" + last + "): " + SwarmReadFile(child->errorLog)).substr(0, 600).c_str());
        }
        if (!world.content.Matches(folder + "/" + world.content.name))
            return state.SkipWithError("the downloaded file differs from the content");
        double span = std::chrono::duration<double>(sampler.last - sampler.first).count();
        state.SetIterationTime(span);
        state.counters["MBps"] = static_cast<double>(world.content.size) / 1e6 / span;
        state.counters["ttfb_s"] = std::chrono::duration<double>(sampler.first - start).count();
        state.counters["cpu_s"] = child->cpuSeconds;
        state.counters["anon_MiB"] = static_cast<double>(sampler.peakAnonKiB) / 1024.0;
        state.counters["wall_s"] = std::chrono::duration<double>(end - start).count();
    }
}

// User + system seconds a running process has used so far.
double ProcessCpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3, utime and stime fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; i++)
        if (i >= 14)
            ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool WaitForCompleteLine(SwarmChild &child, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        for (const std::string &line : child.Lines())
            if (line.find("-> Complete") != std::string::npos || line.find("-> Seeding") != std::string::npos)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Quenbry seeds a checked copy of the content to one libtorrent leecher that dials it.
// Figures as for a download, with cpu_s and anon_MiB those of our seed while the
// leecher fetched (its check before is not counted) and leech_cpu_s the leecher's.
// seeder is "quenbry" or "libtorrent" (the reference, on the same address).
void Seeding(benchmark::State &state, const std::string &net, const std::string &mode, const std::string &seeder)
{
    World &world = TheWorld();
    if (!world.ready)
        return state.SkipWithError("the content set could not be made");
    std::string why;
    Network *picked = PickNetwork(world, net, &why);
    if (!picked)
        return state.SkipWithError(why.c_str());
    Network &network = *picked;
    std::string program = HeadlessProgram();
    for (auto _ : state) {
        HttpTempDir out;
        std::string folder = out.path + "/data";
        std::filesystem::create_directory(folder);
        std::error_code error;
        std::filesystem::copy_file(world.content.DataPath(), folder + "/" + world.content.name, error);
        if (error)
            return state.SkipWithError("the content could not be copied");
        int port = HttpFreePort();
        SwarmChild quenbry;
        LibtorrentSwarmPeer reference;
        SwarmChild *seed = &quenbry;
        if (seeder == "libtorrent") {
            LibtorrentOptions options;
            options.role = "seed";
            options.check = true;
            options.folder = folder;
            options.address = network.downloaderAddress;
            options.netns = network.netnsDownloader;
            options.transport = mode == "utp" ? "utp" : "tcp";
            options.encryption = mode == "rc4" ? "forced" : "disabled";
            options.level = mode == "rc4" ? "rc4" : "both";
            options.seconds = 3 * kLimitSeconds;
            if (!reference.Start(world.content, options))
                return state.SkipWithError("the libtorrent seed did not start");
            if (reference.child.WaitForLine("SEEDING", 120000).empty())
                return state.SkipWithError("the libtorrent seed did not check its data");
            port = reference.port;
            seed = &reference.child;
        } else {
            if (seeder == "quenbry-before")
                program = BeforeProgram();
            if (!quenbry.Start({program, "--seconds", std::to_string(kLimitSeconds), "--seed",
                                std::to_string(kLimitSeconds), "--listen", network.downloaderAddress, "--port",
                                std::to_string(port), "--metainfo", world.content.torrent, folder},
                               out.path + "/stderr.log", network.netnsDownloader))
                return state.SkipWithError("headless_download did not start");
            if (!WaitForCompleteLine(quenbry, 120000))
                return state.SkipWithError("our seed did not check its data");
        }
        LibtorrentSwarmPeer leecher;
        LibtorrentOptions options;
        options.role = "leech";
        options.address = network.seedAddresses[0];
        options.netns = network.netnsSeeds;
        options.connect = {network.downloaderAddress + ":" + std::to_string(port)};
        options.transport = mode == "utp" ? "utp" : "tcp";
        options.encryption = mode == "rc4" ? "forced" : "disabled";
        options.level = mode == "rc4" ? "rc4" : "both";
        options.exitWhenDone = true;
        options.seconds = kLimitSeconds;
        double cpuBefore = ProcessCpuSeconds(seed->pid);
        auto start = Clock::now();
        if (!leecher.Start(world.content, options))
            return state.SkipWithError("the libtorrent leecher did not start");
        Sampler sampler;
        sampler.Start(seed->pid, leecher.folder, world.content.size);
        bool exited = leecher.child.WaitForExit(kLimitSeconds * 1000 + 10000);
        double cpuDuring = ProcessCpuSeconds(seed->pid) - cpuBefore;
        sampler.Finish();
        if (!exited || leecher.child.exitCode != 0 || !sampler.sawLast)
            return state.SkipWithError("the leecher did not complete");
        if (!world.content.Matches(leecher.folder + "/" + world.content.name))
            return state.SkipWithError("the leecher's file differs from the content");
        double span = std::chrono::duration<double>(sampler.last - sampler.first).count();
        state.SetIterationTime(span);
        state.counters["MBps"] = static_cast<double>(world.content.size) / 1e6 / span;
        state.counters["ttfb_s"] = std::chrono::duration<double>(sampler.first - start).count();
        state.counters["cpu_s"] = cpuDuring;
        state.counters["anon_MiB"] = static_cast<double>(sampler.peakAnonKiB) / 1024.0;
        state.counters["leech_cpu_s"] = leecher.child.cpuSeconds;
    }
}

void Register()
{
    auto add = [](const std::string &name, auto run) {
        benchmark::RegisterBenchmark(name.c_str(), run)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    for (const char *net : {"loopback", "veth"})
        for (const char *mode : {"tcp", "rc4", "utp"}) {
            for (const char *client :
                 {"libtorrent", "quenbry", "quenbry-before", "quenbry-r64", "quenbry-c0", "quenbry-c0-r64", "aria2c"})
                add(std::string("Swarm/") + net + "/" + mode + "/" + client,
                    [=](benchmark::State &state) { Download(state, client, net, mode); });
            for (const char *seeder : {"libtorrent", "quenbry", "quenbry-before"})
                add(std::string("Seeding/") + net + "/" + mode + "/" + seeder + "-to-libtorrent",
                    [=](benchmark::State &state) { Seeding(state, net, mode, seeder); });
        }
    // The delayed link: plain TCP only; r64 shows what the 10 requests in flight cost there.
    for (const char *client : {"libtorrent", "quenbry", "quenbry-before", "quenbry-r64", "quenbry-c0-r64", "aria2c"})
        add(std::string("Swarm/latency/tcp/") + client,
            [=](benchmark::State &state) { Download(state, client, "latency", "tcp"); });
}

const int registered = (Register(), 0);

} // namespace
