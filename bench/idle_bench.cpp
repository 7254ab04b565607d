// Idle downloads: the headless download program with nothing to transfer, beside a
// floor reference in the same window. Cases:
//   Idle/dead-tracker  a download whose only tracker is a closed loopback port;
//   Idle/seeding       a complete download seeding, announced to opentracker, with
//                      no leecher.
// The floor is a thread of this program doing only what the manager's pass must do
// when idle: one 0-ms poll on a TCP listener, one on a UDP socket, then a 1 ms sleep,
// again and again. What the engine costs beyond it is ours; the floor itself is what
// the pass's 1 ms bound and its polls cost on this machine (the wake-up, the switch).
//
// IDLE_BENCH_PROGRAM runs another build of the headless program in its place.
// Counters (over IDLE_BENCH_SECONDS, 12 unless given, after a settling time):
//   cpu_pct          user + system of the whole program, % of one core (scheduler
//                    run time from /proc/<pid>/task/*/schedstat);
//   manager_pct      the same for the manager thread alone (the task, other than the
//                    main one, that sleeps most often: one sleep per pass);
//   passes_per_s     the manager thread's voluntary context switches per second;
//   us_per_pass      manager thread CPU per pass, in microseconds;
//   syscalls_per_pass system calls of the manager thread per pass, counted with
//                    perf stat -e raw_syscalls:sys_enter,context-switches over 3 s
//                    after the window (-1 when perf cannot count them);
//   floor_pct, floor_passes_per_s, floor_us_per_pass, floor_syscalls_per_pass: the
//                    same for the floor thread during the same window;
//   wake_pct, wake_us_per_pass: a second floor thread that only sleeps 1 ms at a
//                    time, for the share of the floor that is the wake-up itself.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/syscall.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/http_peers.cpp"
#include "tests/support/swarm_peers.cpp"

namespace {

using Clock = std::chrono::steady_clock;

const int kWindowSeconds = std::getenv("IDLE_BENCH_SECONDS") ? std::atoi(std::getenv("IDLE_BENCH_SECONDS")) : 12;
constexpr int kSyscallSeconds = 3;
constexpr int64_t kContentSize = 4 * 1024 * 1024;
constexpr int32_t kPieceLength = 1024 * 1024;

// IDLE_BENCH_PROGRAM names another build of the program (to set two builds side by side).
std::string HeadlessProgram()
{
    if (const char *program = std::getenv("IDLE_BENCH_PROGRAM"))
        return program;
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests" /
            "headless_download")
        .string();
}

std::string ReadText(const std::string &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One task's scheduler figures: nanoseconds on a processor, voluntary switches.
struct TaskSample {
    int64_t runNs = 0;
    int64_t voluntary = 0;
};

TaskSample SampleTask(const std::string &taskDir)
{
    TaskSample sample;
    sample.runNs = std::atoll(ReadText(taskDir + "/schedstat").c_str());
    std::istringstream status(ReadText(taskDir + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            sample.voluntary = std::atoll(line.c_str() + 24);
    return sample;
}

std::map<int, TaskSample> SampleProcess(pid_t pid)
{
    std::map<int, TaskSample> tasks;
    std::error_code error;
    std::string root = "/proc/" + std::to_string(pid) + "/task";
    for (auto it = std::filesystem::directory_iterator(root, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        tasks[std::atoi(it->path().filename().c_str())] = SampleTask(it->path().string());
    return tasks;
}

// System calls a thread makes per pass over a few seconds (-1 when perf cannot count
// them). Passes are its context switches in the same count: it gives up the processor
// once a pass, in its wait, and is seldom preempted when it runs for microseconds.
double SyscallsPerPass(int tid)
{
    HttpTempDir dir;
    std::string out = dir.path + "/perf.csv";
    SwarmChild perf;
    if (!perf.Start({"perf", "stat", "-x,", "-o", out, "-e", "raw_syscalls:sys_enter,context-switches", "-t",
                     std::to_string(tid), "--", "sleep", std::to_string(kSyscallSeconds)},
                    dir.path + "/perf.err") ||
        !perf.WaitForExit((kSyscallSeconds + 10) * 1000) || perf.exitCode != 0)
        return -1;
    int64_t syscalls = -1, switches = -1;
    std::istringstream lines(ReadText(out));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0])))
            continue;
        if (line.find("raw_syscalls:sys_enter") != std::string::npos)
            syscalls = std::atoll(line.c_str());
        else if (line.find("context-switches") != std::string::npos)
            switches = std::atoll(line.c_str());
    }
    return syscalls < 0 || switches <= 0 ? -1.0 : static_cast<double>(syscalls) / static_cast<double>(switches);
}

// The floor: an idle pass with nothing but the waits the pass's rules ask for (with
// polls false, the 1 ms sleep alone: what waking up costs).
struct Floor {
    std::atomic<bool> stop{false};
    std::atomic<int> tid{0};
    std::thread thread;
    int tcp = -1, udp = -1;

    bool Start(bool polls)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        tcp = socket(AF_INET, SOCK_STREAM, 0);
        udp = socket(AF_INET, SOCK_DGRAM, 0);
        if (tcp < 0 || udp < 0 || bind(tcp, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(tcp, 16) != 0 || bind(udp, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return false;
        thread = std::thread([this, polls] {
            tid = static_cast<int>(syscall(SYS_gettid));
            while (!stop) {
                if (polls) {
                    pollfd listener{tcp, POLLIN, 0};
                    poll(&listener, 1, 0);
                    pollfd datagrams{udp, POLLIN | POLLPRI, 0};
                    poll(&datagrams, 1, 0);
                }
                timespec millisecond{0, 1000000};
                clock_nanosleep(CLOCK_MONOTONIC, 0, &millisecond, nullptr);
            }
        });
        while (tid == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }
    ~Floor()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        for (int fd : {tcp, udp})
            if (fd >= 0)
                close(fd);
    }
};

struct Content {
    SwarmContent content;
    bool ready = false;
};

Content &TheContent()
{
    static Content content;
    static bool made = [] {
        content.ready = content.content.Make(kContentSize, kPieceLength);
        return true;
    }();
    (void)made;
    return content;
}

bool WaitForLine(SwarmChild &child, const std::string &text, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        for (const std::string &line : child.Lines())
            if (line.find(text) != std::string::npos)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Measures the running program and the floor over one window.
void Measure(benchmark::State &state, SwarmChild &program)
{
    Floor floor, wake;
    if (!floor.Start(true) || !wake.Start(false))
        return state.SkipWithError("the floor's sockets could not be made");
    std::string floorTask = "/proc/self/task/" + std::to_string(floor.tid.load());
    std::string wakeTask = "/proc/self/task/" + std::to_string(wake.tid.load());
    TaskSample floorBefore = SampleTask(floorTask), wakeBefore = SampleTask(wakeTask);
    std::map<int, TaskSample> before = SampleProcess(program.pid);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kWindowSeconds));
    std::map<int, TaskSample> after = SampleProcess(program.pid);
    TaskSample floorAfter = SampleTask(floorTask), wakeAfter = SampleTask(wakeTask);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    int64_t runNs = 0, managerNs = 0, managerPasses = -1;
    int managerTid = 0;
    for (const auto &[tid, sample] : after) {
        auto was = before.find(tid);
        if (was == before.end())
            continue;
        runNs += sample.runNs - was->second.runNs;
        int64_t switches = sample.voluntary - was->second.voluntary;
        if (tid != program.pid && switches > managerPasses)
            managerTid = tid, managerPasses = switches, managerNs = sample.runNs - was->second.runNs;
    }
    if (managerTid == 0 || managerPasses <= 0)
        return state.SkipWithError("no manager thread was found");
    int64_t floorPasses = floorAfter.voluntary - floorBefore.voluntary;
    int64_t floorNs = floorAfter.runNs - floorBefore.runNs;
    double syscalls = SyscallsPerPass(managerTid);
    double floorSyscalls = SyscallsPerPass(floor.tid);
    state.SetIterationTime(seconds);
    auto percent = [&](int64_t ns) { return static_cast<double>(ns) / 1e9 / seconds * 100.0; };
    state.counters["cpu_pct"] = percent(runNs);
    state.counters["manager_pct"] = percent(managerNs);
    state.counters["passes_per_s"] = static_cast<double>(managerPasses) / seconds;
    state.counters["us_per_pass"] = static_cast<double>(managerNs) / 1e3 / static_cast<double>(managerPasses);
    state.counters["syscalls_per_pass"] = syscalls;
    state.counters["floor_pct"] = percent(floorNs);
    state.counters["floor_passes_per_s"] = static_cast<double>(floorPasses) / seconds;
    state.counters["floor_us_per_pass"] =
        floorPasses > 0 ? static_cast<double>(floorNs) / 1e3 / static_cast<double>(floorPasses) : 0.0;
    state.counters["floor_syscalls_per_pass"] = floorSyscalls;
    int64_t wakePasses = wakeAfter.voluntary - wakeBefore.voluntary;
    int64_t wakeNs = wakeAfter.runNs - wakeBefore.runNs;
    state.counters["wake_pct"] = percent(wakeNs);
    state.counters["wake_us_per_pass"] =
        wakePasses > 0 ? static_cast<double>(wakeNs) / 1e3 / static_cast<double>(wakePasses) : 0.0;
}

void Idle(benchmark::State &state, bool seeding)
{
    Content &content = TheContent();
    if (!content.ready)
        return state.SkipWithError("the content set could not be made");
    std::string program = HeadlessProgram();
    if (!std::filesystem::exists(program))
        return state.SkipWithError("headless_download is not built");
    for (auto _ : state) {
        OpentrackerPeer tracker;
        std::string announce;
        if (seeding) {
            if (!tracker.Start({content.content.infoHashHex}))
                return state.SkipWithError("opentracker did not start");
            announce = tracker.Announce();
        } else {
            // Nobody listens there: every announce is refused.
            announce = "http://127.0.0.1:" + std::to_string(HttpFreePort()) + "/announce";
        }
        if (!content.content.Retrack({announce}))
            return state.SkipWithError("the metainfo could not be made");
        HttpTempDir out;
        std::string folder = out.path + "/data";
        std::filesystem::create_directory(folder);
        if (seeding) {
            std::error_code error;
            std::filesystem::copy_file(content.content.DataPath(), folder + "/" + content.content.name, error);
            if (error)
                return state.SkipWithError("the content could not be copied");
        }
        int limit = kWindowSeconds + 2 * kSyscallSeconds + 60;
        std::vector<std::string> args = {program, "--seconds", std::to_string(limit)};
        if (seeding)
            args.insert(args.end(), {"--seed", std::to_string(limit)});
        args.insert(args.end(), {"--metainfo", content.content.torrent, folder});
        SwarmChild child;
        if (!child.Start(args, out.path + "/stderr.log"))
            return state.SkipWithError("headless_download did not start");
        // Settled: seeding once its check is done and it announced; the dead-tracker
        // download once it stalls on its empty files.
        if (!WaitForLine(child, seeding ? "-> Seeding" : "-> Downloading", 60000))
            return state.SkipWithError(("the download did not settle: " + SwarmReadFile(child.errorLog)).c_str());
        std::this_thread::sleep_for(std::chrono::seconds(3));
        if (seeding && !tracker.WaitForSeeders(content.content.infoHashHex, 1, 10000))
            return state.SkipWithError("the seed did not reach the tracker");
        Measure(state, child);
        child.Stop();
    }
}

void Register()
{
    benchmark::RegisterBenchmark("Idle/dead-tracker", [](benchmark::State &state) { Idle(state, false); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("Idle/seeding", [](benchmark::State &state) { Idle(state, true); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
}

const int registered = (Register(), 0);

} // namespace
