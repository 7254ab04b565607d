// The application against the engine alone: one content set (1 GiB unless
// APP_BENCH_MIB says otherwise) served by two nginx reliable sources and two
// libtorrent seeds (found through opentracker), downloaded in alternating rounds by
// the headless download program (the reference: the engine without a user interface)
// and by `quenbry -skin` with a copy of the demo skin, on the headless display and on
// a virtual X server (Xvfb + xcompmgr). Then the application once more with the
// download paused by its skin, to see what the user interface costs while nothing
// moves.
//
// Figures per case (each the median of APP_BENCH_ROUNDS rounds, 9 unless set, after
// one download that is not counted; every other round the application goes first):
//   MBps             content bytes over first to last payload byte reaching the files
//                    (sampled every 5 ms from the blocks they hold, for both programs)
//   ratio            the application's MBps over the headless program's in the same
//                    round (the median of the rounds' ratios: the machine's load
//                    moves both programs of a round alike)
//   ui_cpu_pct       the UI thread's (the main thread's) time on a CPU over that span
//   proc_cpu_pct     the whole process's, for comparison (every thread, 100 = one core)
// and for the paused case:
//   ui_cpu_pct       the UI thread over APP_BENCH_PAUSED seconds (10) of a paused download
//   ticks_per_s      control ticks (Skin_OnTick) in that time, each asking every
//                    control to animate and then repainting what they invalidated
//   repaints_per_s   pictures the window presented in that time (Display_Present and
//                    Display_PresentArea); both counted with perf uprobes (they need
//                    root and tracefs; -1 without)
//
// Each round's line also says how much of the content nginx sent (from its log).
// APP_BENCH_SOURCE_MBPS holds each nginx connection to that many MB/s (no limit
// unless set).
// APP_BENCH_QUENBRY names another build of the program to run in place of this
// one's (the headless program stays this build's).
// The paused run's skin is the demo skin with one timer more, as a skin author
// would write it: once a fifth is there it calls StopDownload and prints "Bench
// paused", and it ends the program APP_BENCH_PAUSED + 5 seconds later. That run
// keeps the program's log (-debug), to read that line; downloads run without it.
// Loopback only; every process started here is ended by its pid; the content and
// every download are removed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/disk_held.h"
#include "tests/support/http_peers.cpp"
#include "tests/support/swarm_peers.cpp"
#include "tests/support/xvfb.cpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

int EnvInt(const char *name, int fallback)
{
    const char *value = std::getenv(name);
    return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

const int64_t kContentBytes = int64_t(EnvInt("APP_BENCH_MIB", 1024)) * 1024 * 1024;
const int kRounds = EnvInt("APP_BENCH_ROUNDS", 9);
const int kPausedSeconds = EnvInt("APP_BENCH_PAUSED", 10);
constexpr int32_t kPieceLength = 1024 * 1024;
constexpr int kSeeds = 2;
constexpr int kLimitSeconds = 300;

std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Seconds a task of pid has spent on a CPU (the scheduler's nanoseconds).
double TaskCpuSeconds(pid_t pid, pid_t tid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns / 1e9;
}

// The same summed over every task the process has now (ended threads not counted:
// the application's threads live as long as the download).
double ProcessCpuSeconds(pid_t pid)
{
    double total = 0;
    std::error_code error;
    for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        total += TaskCpuSeconds(pid, std::atoi(task.path().filename().c_str()));
    return total;
}

struct CpuMark {
    Clock::time_point when{};
    double ui = 0, process = 0;
    void Take(pid_t pid)
    {
        when = Clock::now();
        ui = TaskCpuSeconds(pid, pid);
        process = ProcessCpuSeconds(pid);
    }
};

// Samples a running downloader: the blocks its folder holds, and the CPU its UI
// thread and whole process had used when the first and the last byte were there.
struct Sampler {
    std::atomic<bool> stop{false};
    std::thread thread;
    CpuMark first, last;
    bool sawFirst = false, sawLast = false;

    void Start(pid_t pid, const std::string &folder, int64_t size)
    {
        thread = std::thread([this, pid, folder, size] {
            while (!stop && !sawLast) {
                int64_t held = BytesHeldUnder(folder);
                if (held > 0 && !sawFirst)
                    sawFirst = true, first.Take(pid);
                if (held >= size && !sawLast)
                    sawLast = true, last.Take(pid);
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

// Counts calls of functions in one program file with perf uprobes.
struct CallCounter {
    std::vector<std::string> events;
    // Each probe is named after this process and a number: no other run's probes
    // share a name with them.
    bool Add(const std::string &program, const std::vector<std::string> &functions)
    {
        // A function the program lacks (an older build) is left out: "" in its place.
        int added = 0;
        for (const std::string &function : functions) {
            const std::string event = "appbench" + std::to_string(getpid()) + ":f" + std::to_string(events.size());
            const bool ok = std::system(("perf probe -q -x '" + program + "' --add '" + event + "=" + function +
                                         "' >/dev/null 2>&1")
                                            .c_str()) == 0;
            events.push_back(ok ? event : "");
            added += ok;
        }
        if (added == 0)
            events.clear();
        return added > 0;
    }
    // Calls per second of each function by pid's threads over about seconds; empty
    // when no probe is set. perf prints the counts of every whole second with its
    // end time: the rate is taken from the second line on, from the end of the
    // first second to the end of the last whole one, so the time perf took to
    // start and to stop counts for nothing.
    std::vector<double> Rates(pid_t pid, int seconds) const
    {
        if (events.empty())
            return {};
        HttpTempDir out;
        const std::string file = out.path + "/count.csv";
        std::string command = "perf stat -x, -I 1000 -o '" + file + "'";
        for (const std::string &event : events)
            if (!event.empty())
                command += " -e " + event;
        std::system((command + " -p " + std::to_string(pid) + " -- sleep " + std::to_string(seconds + 1) +
                     " >/dev/null 2>&1")
                        .c_str());
        // Lines "time,count,unit,event,...", the events of one second one after another.
        std::vector<double> sums(events.size(), 0), first(events.size(), -1), last(events.size(), -1);
        std::istringstream lines(ReadAll(file));
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> fields;
            std::istringstream split(line);
            for (std::string field; std::getline(split, field, ',');)
                fields.push_back(field);
            for (size_t i = 0; i < events.size(); i++) {
                if (events[i].empty() || fields.size() < 4 || fields[3] != events[i])
                    continue;
                const double time = std::atof(fields[0].c_str());
                // The last line may close a part of a second.
                if (first[i] < 0)
                    first[i] = time;
                else if (time - last[i] > 0.9)
                    sums[i] += std::atof(fields[1].c_str()), last[i] = time;
                if (last[i] < 0)
                    last[i] = time;
            }
        }
        std::vector<double> rates(events.size(), -1);
        for (size_t i = 0; i < events.size(); i++)
            if (last[i] > first[i])
                rates[i] = sums[i] / (last[i] - first[i]);
        return rates;
    }
    ~CallCounter()
    {
        for (const std::string &event : events)
            if (!event.empty())
                std::system(("perf probe -q -d '" + event + "' >/dev/null 2>&1").c_str());
    }
};

std::string BuildFolder()
{
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path().string();
}

// QUENBRY_SOURCE_DIR, else the folder above the build folder.
fs::path SourceFolder()
{
    const char *source = std::getenv("QUENBRY_SOURCE_DIR");
    return source ? fs::path(source) : fs::path(BuildFolder()).parent_path();
}

// The sources, the seeds and the application's folder, made once for the run.
struct World {
    SwarmContent content;
    NginxPeer nginx;
    OpentrackerPeer tracker;
    LibtorrentSwarmPeer seeds[kSeeds];
    HttpTempDir program; // quenbry, its skin and its cache
    CallCounter calls;
    std::string why;
    bool ready = false;

    World() { ready = Make(); }
    std::string Program() const { return program.path + "/quenbry"; }
    std::string MetainfoURL() const { return "http://127.0.0.1:" + std::to_string(nginx.port) + "/set.torrent"; }

    bool Make()
    {
        // Two reliable sources: two folders of one nginx showing the same file; with
        // APP_BENCH_SOURCE_MBPS each connection is held to that many MB/s.
        const std::string data = content.Folder();
        const int cap = EnvInt("APP_BENCH_SOURCE_MBPS", 0);
        const std::string limit = cap > 0 ? "limit_rate " + std::to_string(cap) + "m; " : "";
        if (!nginx.Start("    sendfile on;\n    location /one/ { " + limit + "alias " + data +
                         "/; }\n    location /two/ { " + limit + "alias " + data + "/; }\n"))
            return why = "nginx did not start", false;
        const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port);
        const int trackerPort = HttpFreePort();
        if (!content.Make(kContentBytes, kPieceLength,
                          {"http://127.0.0.1:" + std::to_string(trackerPort) + "/announce"},
                          {base + "/one/", base + "/two/"}))
            return why = "the content set could not be made", false;
        std::error_code error;
        fs::copy_file(content.torrent, nginx.Root() + "/set.torrent", error);
        if (error || !tracker.Start({content.infoHashHex}, trackerPort))
            return why = "opentracker did not start", false;
        for (int i = 0; i < kSeeds; i++) {
            LibtorrentOptions options;
            options.role = "seed";
            options.check = true;
            options.address = "127.0.0." + std::to_string(2 + i);
            options.transport = "tcp";
            // libtorrent holds an opening it does not know (our first, obfuscated
            // handshake) for 10 s when it allows encryption; refused at once, the
            // engine goes on with the plain handshake and the seeds join in time.
            options.encryption = "disabled";
            options.seconds = 3600;
            if (!seeds[i].Start(content, options))
                return why = "a libtorrent seed did not start", false;
        }
        for (LibtorrentSwarmPeer &seed : seeds)
            if (seed.child.WaitForLine("SEEDING", 120000).empty())
                return why = "a libtorrent seed did not check its data", false;
        if (!tracker.WaitForSeeders(content.infoHashHex, kSeeds, 60000))
            return why = "the seeds did not reach the tracker", false;
        // APP_BENCH_QUENBRY: another build of the program, to compare with this one.
        const char *other = std::getenv("APP_BENCH_QUENBRY");
        fs::copy_file(other ? std::string(other) : BuildFolder() + "/quenbry", Program(), error);
        if (error)
            return why = "quenbry is not built", false;
        // The tick, and the two ways a window's picture reaches the screen.
        calls.Add(Program(), {"Skin_OnTick", "Display_Present", "Display_PresentArea"});
        return true;
    }

    // The demo skin as folder "bench" beside the program, downloading into output
    // with the headless program's disk cache (32000 KiB; the application has none
    // unless its options name one); with pause, it pauses once a fifth is there and
    // ends the program later.
    bool WriteSkin(const std::string &output, bool pause) const
    {
        const fs::path skin = fs::path(program.path) / "bench";
        std::error_code error;
        fs::remove_all(skin, error);
        fs::copy(SourceFolder() / "skins/demo", skin, error);
        if (error)
            return false;
        std::ofstream(skin / "dynamic.xml")
            << "<?xml version=\"1.0\"?><Application><Options><UniqueName>AppBench-" << getpid()
            << "</UniqueName><ListenActive>FALSE</ListenActive><CacheSize>32000</CacheSize><OutputPath>" << output
            << "/</OutputPath><Torrent>"
            << MetainfoURL() << "</Torrent></Options></Application>";
        if (!pause)
            return true;
        std::string xml = ReadAll((skin / "skin.xml").string());
        const std::string start = "<StartDownload/>", end = "</Scripts>";
        const size_t at = xml.find(start);
        if (at == std::string::npos || xml.find(end) == std::string::npos)
            return false;
        xml.insert(at + start.size(), "<SetVar><String>BenchWatch</String><Skin_SetTimer><String>Bench.Watch</String>"
                                      "<Float64>0.1</Float64></Skin_SetTimer></SetVar>");
        const std::string scripts =
            "<Script Name=\"Bench.Watch\"><If><GreaterThanInt32><GetStateProgress/><Int32>200</Int32>"
            "</GreaterThanInt32><Block>"
            "<Skin_KillTimer><GetVar><String>BenchWatch</String></GetVar></Skin_KillTimer>"
            "<StopDownload/><Debug_Print><String>Bench paused</String></Debug_Print>"
            "<Skin_SetTimer><String>Bench.End</String><Float64>" +
            std::to_string(kPausedSeconds + 5) +
            "</Float64></Skin_SetTimer></Block></If></Script>"
            "<Script Name=\"Bench.End\"><Skin_EndLoop><Int32>0</Int32></Skin_EndLoop></Script>";
        xml.insert(xml.find(end), scripts);
        std::ofstream(skin / "skin.xml") << xml;
        return true;
    }
};

World &TheWorld()
{
    static World world;
    return world;
}

// How a program is run: the engine alone, or the application on one display.
enum class Runner { Headless, AppHeadless, AppX11 };

struct RunFigures {
    double mbps = 0, uiPct = 0, processPct = 0;
    double webShare = 0; // of the content, the part nginx sent
};

// Bytes nginx has sent so far, from its log ("status bytes ..." per request; the
// metainfo's requests count too, a few hundred bytes).
int64_t NginxBytesSent(const NginxPeer &nginx)
{
    std::istringstream lines(nginx.AccessLog());
    int64_t total = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        int status = 0;
        int64_t bytes = 0;
        if (fields >> status >> bytes)
            total += bytes;
    }
    return total;
}

// Starts one program downloading into folder.
bool StartProgram(World &world, Runner runner, const std::string &folder, const std::string &display, bool pause,
                  SwarmChild &child, const std::string &errorFile)
{
    if (runner == Runner::Headless)
        return child.Start({BuildFolder() + "/tests/headless_download", "--seconds", std::to_string(kLimitSeconds),
                            "--metainfo", world.content.torrent, folder},
                           errorFile);
    if (!world.WriteSkin(folder, pause))
        return false;
    fs::remove(world.program.path + "/debug.log");
    const std::string environment = runner == Runner::AppX11 ? "QUENBRY_DISPLAY=x11 DISPLAY=" + display
                                                             : "QUENBRY_DISPLAY=headless";
    // exec: the child's pid is the program's, and its main thread the UI thread.
    // The paused run keeps a log, where its skin says when it paused; a download
    // runs as players run it, without one (the engine would log every peer's steps).
    return child.Start({"/bin/sh", "-c",
                        "cd '" + world.program.path + "' && XDG_CACHE_HOME='" + world.program.path + "/cache' " +
                            environment + " exec ./quenbry " + (pause ? "-debug " : "") + "-skin bench"},
                       errorFile);
}

std::string Tail(const std::string &text)
{
    return text.substr(text.size() > 500 ? text.size() - 500 : 0);
}

// One whole download; false with why when it did not complete or differs.
bool Download(World &world, Runner runner, const std::string &display, RunFigures *figures, std::string *why)
{
    HttpTempDir out;
    const std::string folder = out.path + "/data";
    fs::create_directory(folder);
    SwarmChild child;
    const int64_t sentBefore = NginxBytesSent(world.nginx);
    if (!StartProgram(world, runner, folder, display, false, child, out.path + "/stderr.log"))
        return *why = "the program did not start", false;
    Sampler sampler;
    sampler.Start(child.pid, folder, world.content.size);
    const bool exited = child.WaitForExit(kLimitSeconds * 1000 + 10000);
    sampler.Finish();
    if (!exited || child.exitCode != 0 || !sampler.sawLast)
        return *why = "the download did not complete: " + Tail(ReadAll(child.errorLog)) +
                      Tail(ReadAll(world.program.path + "/debug.log")),
               false;
    if (!world.content.Matches(folder + "/" + world.content.name))
        return *why = "the downloaded file differs from the content", false;
    const double span = std::chrono::duration<double>(sampler.last.when - sampler.first.when).count();
    figures->mbps = static_cast<double>(world.content.size) / 1e6 / span;
    figures->uiPct = 100 * (sampler.last.ui - sampler.first.ui) / span;
    figures->processPct = 100 * (sampler.last.process - sampler.first.process) / span;
    // nginx logs a request just after its answer went out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    figures->webShare = static_cast<double>(NginxBytesSent(world.nginx) - sentBefore) /
                        static_cast<double>(world.content.size);
    return true;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The run's world and the display the application case runs on (Xvfb with a
// compositor for AppX11); null, with the case skipped, when either is missing.
World *OpenWorld(benchmark::State &state, Runner runner, XvfbServer &server)
{
    World &world = TheWorld();
    if (!world.ready)
        return state.SkipWithError(world.why.c_str()), nullptr;
    if (runner == Runner::AppX11 && !server.Start(640, 440, true))
        return state.SkipWithError("Xvfb did not start"), nullptr;
    return &world;
}

// Rounds of the headless program and the application, one after the other.
void Rounds(benchmark::State &state, Runner runner)
{
    XvfbServer server;
    World *opened = OpenWorld(state, runner, server);
    if (opened == nullptr)
        return;
    World &world = *opened;
    std::string why;
    for (auto _ : state) {
        // A first download warms what the seeds and nginx read; it is not counted.
        RunFigures warm;
        if (!Download(world, Runner::Headless, "", &warm, &why))
            return state.SkipWithError(why.substr(0, 900).c_str());
        std::vector<double> reference, app, ratios, ui, process;
        for (int round = 0; round < kRounds; round++) {
            // Every other round the application goes first.
            RunFigures headless, application;
            const bool appFirst = round % 2 == 1;
            if ((appFirst && !Download(world, runner, server.display, &application, &why)) ||
                !Download(world, Runner::Headless, "", &headless, &why) ||
                (!appFirst && !Download(world, runner, server.display, &application, &why)))
                return state.SkipWithError(why.substr(0, 900).c_str());
            std::fprintf(stderr,
                         "round %d: headless %.1f MB/s (process %.1f%%, %.0f%% from nginx), application %.1f MB/s "
                         "(UI thread %.2f%%, process %.1f%%, %.0f%% from nginx)\n",
                         round + 1, headless.mbps, headless.processPct, 100 * headless.webShare, application.mbps,
                         application.uiPct, application.processPct, 100 * application.webShare);
            reference.push_back(headless.mbps);
            app.push_back(application.mbps);
            ratios.push_back(application.mbps / headless.mbps);
            ui.push_back(application.uiPct);
            process.push_back(application.processPct);
        }
        state.SetIterationTime(static_cast<double>(world.content.size) / 1e6 / Median(app));
        state.counters["headless_MBps"] = Median(reference);
        state.counters["MBps"] = Median(app);
        state.counters["ratio"] = Median(ratios);
        state.counters["ui_cpu_pct"] = Median(ui);
        state.counters["proc_cpu_pct"] = Median(process);
    }
}

// The application with its download paused: the UI thread's CPU and the repaints.
void Paused(benchmark::State &state, Runner runner)
{
    XvfbServer server;
    World *opened = OpenWorld(state, runner, server);
    if (opened == nullptr)
        return;
    World &world = *opened;
    std::string why;
    for (auto _ : state) {
        HttpTempDir out;
        const std::string folder = out.path + "/data";
        fs::create_directory(folder);
        SwarmChild child;
        if (!StartProgram(world, runner, folder, server.display, true, child, out.path + "/stderr.log"))
            return state.SkipWithError("the program did not start");
        const std::string log = world.program.path + "/debug.log";
        const auto deadline = Clock::now() + std::chrono::seconds(kLimitSeconds);
        while (ReadAll(log).find("Bench paused") == std::string::npos && Clock::now() < deadline &&
               !child.WaitForExit(50)) {
        }
        if (ReadAll(log).find("Bench paused") == std::string::npos)
            return state.SkipWithError(("the download was never paused: " + Tail(ReadAll(log))).c_str());
        // The engine winds the transfers down first.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        CpuMark before, after;
        before.Take(child.pid);
        const std::vector<double> rates = world.calls.Rates(child.pid, kPausedSeconds);
        if (rates.empty())
            std::this_thread::sleep_for(std::chrono::seconds(kPausedSeconds));
        after.Take(child.pid);
        const double span = std::chrono::duration<double>(after.when - before.when).count();
        if (!child.WaitForExit(30000) || child.exitCode != 0)
            return state.SkipWithError(("the program did not end by itself: " + Tail(ReadAll(log))).c_str());
        state.SetIterationTime(span);
        state.counters["ui_cpu_pct"] = 100 * (after.ui - before.ui) / span;
        state.counters["proc_cpu_pct"] = 100 * (after.process - before.process) / span;
        const bool counted = rates.size() == 3 && rates[0] >= 0 && (rates[1] >= 0 || rates[2] >= 0);
        state.counters["ticks_per_s"] = counted ? rates[0] : -1.0;
        state.counters["repaints_per_s"] = counted ? std::max(rates[1], 0.0) + std::max(rates[2], 0.0) : -1.0;
    }
}

void Register()
{
    const struct {
        const char *name;
        Runner runner;
    } displays[] = {{"headless-display", Runner::AppHeadless}, {"xvfb", Runner::AppX11}};
    for (const auto &display : displays) {
        const Runner runner = display.runner;
        benchmark::RegisterBenchmark((std::string("App/download/") + display.name).c_str(),
                                     [runner](benchmark::State &state) { Rounds(state, runner); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("App/paused/") + display.name).c_str(),
                                     [runner](benchmark::State &state) { Paused(state, runner); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

const int registered = (Register(), 0);

} // namespace
