// A content set of four files (1 GiB in all unless QUENBRY_WEBSOURCE_BENCH_MB says
// otherwise) fetched from nginx on 127.0.0.1, by the engine from its reliable
// sources (one, and four) beside the references in the same run: curl over one
// connection, aria2c from the same four sources with four connections per file, and
// libtorrent with the sources as web seeds. Every client runs as a child process
// into a fresh folder; the figures per run:
//   wall      start of the child to its exit (the benchmark's manual time)
//   payload_s first to last payload byte, from nginx's log ($msec - $request_time)
//   MBps      content bytes / payload_s
//   cpu_s     the child's user + system time
//   rss_MiB   the child's peak resident set
// Every run starts after a sync, so no client pays for another's write-back.
// Loopback only; every process started here is ended by its pid.
#include <benchmark/benchmark.h>

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/alert.h"
#include "base/base.h"
#include "base/cache.h"
#include "base/content.h"
#include "base/manager.h"
#include "base/storage.h"
#include "base/trnsport.h"
#include "base/urllist.h"
#include "base/webbase.h"
#include "runtime/ozul-core.h"
#include "tests/support/http_peers.cpp"

namespace {

constexpr int kFiles = 4;
constexpr int kSources = 4;
constexpr int32_t kPieceLength = 1 << 20;

int64_t SetBytes()
{
    const char *mb = std::getenv("QUENBRY_WEBSOURCE_BENCH_MB");
    int64_t value = mb ? std::atoll(mb) : 1024;
    return (value >= kFiles ? value : 1024) * 1024 * 1024;
}

std::string Str(const std::string &s)
{
    return std::to_string(s.size()) + ":" + s;
}

// The files, their metainfo and one nginx with a port per source.
struct BenchSet {
    HttpTempDir dir;
    pid_t nginx = -1;
    int ports[kSources] = {};
    std::vector<std::string> names;
    std::string metainfo; // path
    bool ok = false;

    BenchSet()
    {
        std::filesystem::create_directories(dir.path + "/www/set");
        std::filesystem::create_directories(dir.path + "/tmp");
        // nginx's workers run as another user: they must reach the files.
        namespace fs = std::filesystem;
        for (const std::string &folder : {dir.path, dir.path + "/www", dir.path + "/www/set"})
            fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        // The metainfo names the ports: nginx first.
        ok = StartNginx() && MakeFiles();
    }
    ~BenchSet() { HttpEnd(nginx); }

    int64_t FileBytes() const { return SetBytes() / kFiles; }

    // Pseudo-random bytes (no run of zeros a client could treat specially), with the
    // piece hashes taken while writing.
    bool MakeFiles()
    {
        std::string pieces, files;
        std::vector<uint8_t> piece(kPieceLength);
        uint64_t x = 0x9E3779B97F4A7C15ull;
        int64_t inPiece = 0;
        auto hashPiece = [&] {
            unsigned char digest[20];
            SHA1(piece.data(), size_t(inPiece), digest);
            pieces.append(reinterpret_cast<const char *>(digest), 20);
            inPiece = 0;
        };
        for (int f = 0; f < kFiles; f++) {
            std::string name = "part" + std::to_string(f) + ".bin";
            names.push_back(name);
            std::string path = dir.path + "/www/set/" + name;
            std::ofstream out(path, std::ios::binary);
            std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                   std::filesystem::perms::group_read |
                                                   std::filesystem::perms::others_read);
            for (int64_t left = FileBytes(); left > 0;) {
                int64_t n = std::min<int64_t>(left, kPieceLength - inPiece);
                uint8_t *at = piece.data() + inPiece;
                for (int64_t i = 0; i < n; i += 8) {
                    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                    std::memcpy(at + i, &x, size_t(std::min<int64_t>(8, n - i)));
                }
                out.write(reinterpret_cast<const char *>(at), n);
                inPiece += n;
                left -= n;
                if (inPiece == kPieceLength)
                    hashPiece();
            }
            if (!out)
                return false;
            files += "d6:lengthi" + std::to_string(FileBytes()) + "e4:pathl" + Str(name) + "ee";
        }
        if (inPiece > 0)
            hashPiece();
        // The engine reads "reliable-list"; the other clients get the same URLs on
        // their command lines.
        std::string reliable = "13:reliable-listll";
        for (int s = 0; s < kSources; s++)
            reliable += Str(SourceURL(s));
        reliable += "ee";
        metainfo = dir.path + "/set.meta";
        std::ofstream(metainfo, std::ios::binary)
            << "d" << reliable << "4:infod5:filesl" << files << "e4:name" << Str("set") << "12:piece lengthi"
            << kPieceLength << "e6:pieces" << Str(pieces) << "ee";
        return true;
    }

    std::string Root(int s) const { return "http://127.0.0.1:" + std::to_string(ports[s]) + "/"; }
    // Reliable sources name the folder of the files.
    std::string SourceURL(int s) const { return Root(s) + "set/"; }

    bool StartNginx()
    {
        std::ostringstream conf;
        conf << "worker_processes 4;\nmaster_process on;\npid " << dir.path << "/nginx.pid;\n"
             << "error_log " << dir.path << "/error.log;\nevents { worker_connections 256; }\nhttp {\n"
             << "  log_format timing '$msec $request_time $status $body_bytes_sent';\n"
             << "  access_log " << dir.path << "/access.log timing;\n"
             << "  client_body_temp_path " << dir.path << "/tmp/body;\n"
             << "  proxy_temp_path " << dir.path << "/tmp/proxy;\n"
             << "  fastcgi_temp_path " << dir.path << "/tmp/fastcgi;\n"
             << "  uwsgi_temp_path " << dir.path << "/tmp/uwsgi;\n"
             << "  scgi_temp_path " << dir.path << "/tmp/scgi;\n"
             << "  default_type application/octet-stream;\n  sendfile on;\n  tcp_nopush on;\n"
             << "  keepalive_requests 100000;\n  server {\n";
        for (int s = 0; s < kSources; s++) {
            ports[s] = HttpFreePort();
            conf << "    listen 127.0.0.1:" << ports[s] << ";\n";
        }
        conf << "    root " << dir.path << "/www;\n  }\n}\n";
        dir.Write("nginx.conf", conf.str());
        nginx = HttpSpawn({"nginx", "-p", dir.path, "-c", dir.path + "/nginx.conf", "-g", "daemon off;"},
                          dir.path + "/stderr.log");
        if (!HttpWaitForChild(nginx, ports[0]))
            return false;
        for (int s = 1; s < kSources; s++)
            if (!HttpWaitForPort(ports[s], 5000))
                return false;
        return true;
    }

    // First and last payload byte of the requests logged since the log was emptied.
    bool PayloadSpan(double *seconds, int64_t *bytes) const
    {
        std::ifstream in(dir.path + "/access.log");
        double first = DBL_MAX, last = 0;
        *bytes = 0;
        double end = 0, duration = 0;
        int status = 0;
        int64_t sent = 0;
        while (in >> end >> duration >> status >> sent) {
            first = std::min(first, end - duration);
            last = std::max(last, end);
            *bytes += sent;
        }
        *seconds = last - first;
        return *bytes > 0;
    }
    void ClearLog() const { std::filesystem::resize_file(dir.path + "/access.log", 0); }
};

BenchSet &Set()
{
    static BenchSet set;
    return set;
}

// ---- The engine as a child: one download on the manager thread -------------------

struct Finished {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false, failed = false;
};

void OnState(BaseStruct *, void *user, int32_t, int32_t to)
{
    auto *finished = static_cast<Finished *>(user);
    std::lock_guard<std::mutex> lock(finished->mutex);
    finished->done = finished->done || to == BASE_STATE_COMPLETE || to == BASE_STATE_FAILURE;
    finished->failed = finished->failed || to == BASE_STATE_FAILURE;
    finished->changed.notify_all();
}

// Exit code 0 when the set was downloaded and verified. ranged: the sequential ranged order with sixteen pieces per request instead of
// the defaults (scarcity, four pieces per request).
int RunEngine(const std::string &metainfo, const std::string &folder, int sources, bool ranged)
{
    OzulCore_Init(DEBUG_FLAG_NO_MESSAGE_BOX);
    Memory_EnableTracking();
    Memory_Init();
    Alert_Create();
    AlertHandle->printer = [](int32_t, int32_t, const char *) {};
    Transport_Startup();
    ManagerStruct *manager = nullptr;
    Manager_Create(&manager);
    manager->portMapping = 0; // no port mapping at the host's own gateways
    static const uint8_t loopback[4] = {127, 0, 0, 1};
    Manager_SetListenIP(manager, loopback);
    StorageStruct *storage = nullptr;
    CacheManagerStruct *cacheManager = nullptr;
    Manager_GetStorage(manager, &storage);
    Manager_GetCache(manager, &cacheManager);
    Storage_SetPartialExtension(storage, ".partial");
    CacheManager_SetLimit(cacheManager, 32000 * 1024ull);
    CacheManager_SetEnabled(cacheManager, 1);
    ManagerMemberStruct *member = nullptr;
    Manager_AddMember(manager, &member);
    BaseStruct *download = nullptr;
    ManagerMember_GetBase(member, &download);
    ContentStruct *content = nullptr;
    Base_GetContent(download, &content);
    Content_SetSource(content, CONTENT_SOURCE_FILE, metainfo.c_str());
    int result = 1;
    if (Content_Load(content)) {
        // Only the first `sources` reliable URLs are kept.
        URLListStruct *list = nullptr;
        Content_GetReliableList(content, &list);
        std::vector<std::string> urls;
        URLListMemberStruct *entry = nullptr;
        for (int more = URLList_GetFirst(list, &entry); more; more = URLListMember_GetNext(entry, &entry)) {
            const char *url = nullptr;
            URLListMember_GetURL(entry, &url);
            urls.push_back(url);
        }
        URLList_Clear(list);
        for (int s = 0; s < sources && s < int(urls.size()); s++)
            URLList_Add(list, urls[size_t(s)].c_str());
        Content_SetDataPath(content, (folder + "/").c_str());
        if (ranged && (!Base_ApplySetting(download, "PieceOrder", "SequentialRanged") ||
                       !Base_ApplySetting(download, "ReliableSource_ReserveMaxPieces", "16")))
            return 2;
        Finished finished;
        Base_SetStateCallback(download, &finished, OnState);
        Base_SetActive(download, 1);
        Manager_SetActive(manager, 1);
        std::unique_lock<std::mutex> lock(finished.mutex);
        finished.changed.wait_for(lock, std::chrono::seconds(600), [&] { return finished.done; });
        result = finished.done && !finished.failed ? 0 : 1;
    }
    Manager_CloseMember(member, manager);
    Manager_ReleaseMember(manager, &member);
    Manager_Destroy(&manager);
    Transport_Cleanup();
    Alert_Destroy();
    Memory_Remove();
    OzulCore_Remove();
    return result;
}

// ---- Runs --------------------------------------------------------------------------

struct RunFigures {
    bool ok = false;
    double wall = 0, payload = 0, cpu = 0, rssMiB = 0;
};

// Waits for the child (bounded: a stuck client is killed) and takes its usage.
RunFigures Reap(pid_t pid, std::chrono::steady_clock::time_point started)
{
    RunFigures figures;
    int status = 0;
    rusage usage{};
    auto deadline = started + std::chrono::seconds(600);
    for (;;) {
        pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            return figures;
        }
        poll(nullptr, 0, 1);
    }
    figures.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    figures.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    figures.rssMiB = double(usage.ru_maxrss) / 1024.0;
    figures.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return figures;
}

bool SizesRight(const std::string &folder)
{
    BenchSet &set = Set();
    for (const std::string &name : set.names) {
        std::error_code error;
        if (int64_t(std::filesystem::file_size(folder + "/" + name, error)) != set.FileBytes() || error)
            return false;
    }
    return true;
}

using Launch = std::function<pid_t(const std::string &folder)>;

void Measure(benchmark::State &state, const Launch &launch, const std::string &subfolder)
{
    BenchSet &set = Set();
    if (!set.ok) {
        state.SkipWithError("content set or nginx not ready");
        return;
    }
    for (auto _ : state) {
        std::string folder = set.dir.path + "/out";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        set.ClearLog();
        // Every client starts with nothing dirty in the page cache: the set's own
        // files (just made) or an earlier run's write-back would otherwise slow the
        // writes of whichever client runs next.
        sync();
        auto started = std::chrono::steady_clock::now();
        pid_t pid = launch(folder);
        RunFigures figures = Reap(pid, started);
        double payload = 0;
        int64_t bytes = 0;
        if (!figures.ok || !set.PayloadSpan(&payload, &bytes) || !SizesRight(folder + subfolder)) {
            state.SkipWithError("download failed");
            break;
        }
        state.SetIterationTime(figures.wall);
        state.counters["payload_s"] = payload;
        state.counters["MBps"] = double(SetBytes()) / payload / 1e6;
        state.counters["cpu_s"] = figures.cpu;
        state.counters["rss_MiB"] = figures.rssMiB;
        state.counters["served_MiB"] = double(bytes) / (1024.0 * 1024.0);
        std::filesystem::remove_all(folder);
    }
}

pid_t Spawn(const std::vector<std::string> &args)
{
    BenchSet &set = Set();
    return HttpSpawn(args, set.dir.path + "/client.log");
}

void Engine(benchmark::State &state)
{
    int sources = int(state.range(0));
    bool ranged = state.range(1) != 0;
    Measure(state, [&](const std::string &folder) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(RunEngine(Set().metainfo, folder, sources, ranged));
        return pid;
    }, "");
}

void Curl(benchmark::State &state)
{
    Measure(state, [](const std::string &folder) {
        std::vector<std::string> args{"curl", "-s", "-f"};
        for (const std::string &name : Set().names) {
            args.push_back("-o");
            args.push_back(folder + "/" + name);
            args.push_back(Set().SourceURL(0) + name);
        }
        return Spawn(args);
    }, "");
}

void Aria2(benchmark::State &state)
{
    Measure(state, [](const std::string &folder) {
        BenchSet &set = Set();
        std::string list = set.dir.path + "/aria2.list";
        std::ofstream out(list);
        for (const std::string &name : set.names) {
            for (int s = 0; s < kSources; s++)
                out << (s ? "\t" : "") << set.SourceURL(s) << name;
            out << "\n  out=" << name << "\n";
        }
        out.close();
        return Spawn({"aria2c", "-q", "-x4", "-s4", "--file-allocation=none", "--allow-overwrite=true",
                      "--auto-file-renaming=false", "-d", folder, "-i", list});
    }, "");
}

// libtorrent takes the sources as web seeds: their URLs name the folder above the
// set's name.
const char kLibtorrentScript[] = R"(
import sys, time
import libtorrent as lt
settings = {'listen_interfaces': '127.0.0.1:0', 'enable_dht': False, 'enable_lsd': False,
            'enable_upnp': False, 'enable_natpmp': False, 'alert_mask': 0}
session = lt.session(settings)
params = lt.add_torrent_params()
params.ti = lt.torrent_info(sys.argv[1])
params.save_path = sys.argv[2]
params.url_seeds = sys.argv[3:]
handle = session.add_torrent(params)
deadline = time.time() + 600
while not handle.status().is_seeding:
    if time.time() > deadline:
        sys.exit(1)
    time.sleep(0.005)
sys.exit(0)
)";

void Libtorrent(benchmark::State &state)
{
    int sources = int(state.range(0));
    Measure(state, [sources](const std::string &folder) {
        BenchSet &set = Set();
        std::string script = set.dir.path + "/seed.py";
        std::ofstream(script) << kLibtorrentScript;
        std::vector<std::string> args{"/usr/bin/python3", script, set.metainfo, folder};
        for (int s = 0; s < sources; s++)
            args.push_back(set.Root(s));
        return Spawn(args);
    }, "/set");
}

} // namespace

BENCHMARK(Engine)->Args({1, 0})->Args({4, 0})->Args({1, 1})->Args({4, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Curl)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Aria2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Libtorrent)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
