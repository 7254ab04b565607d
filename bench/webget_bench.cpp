// The HTTP client downloading from nginx on loopback into a counting data callback
// (not the memory sink), blocking and stepped, beside curl fetching the same file in
// the same run. The size is 64 MiB unless QUENBRY_WEBGET_BENCH_MB says otherwise
// (1024 for the figures in the notes).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "net/webget.h"
#include "tests/support/http_peers.cpp"

extern char **environ;

namespace {

int64_t BenchBytes()
{
    const char *mb = std::getenv("QUENBRY_WEBGET_BENCH_MB");
    int64_t value = mb ? std::atoll(mb) : 64;
    return (value > 0 ? value : 64) * 1024 * 1024;
}

struct BenchServer {
    NginxPeer nginx;
    bool ok = false;
    std::string url;
    BenchServer()
    {
        mkdir((nginx.dir.path + "/www").c_str(), 0700);
        std::string file = nginx.dir.path + "/www/big.bin";
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A sparse file: both clients read the same page-cache zeros, no disk involved.
        ok = fd >= 0 && ftruncate(fd, BenchBytes()) == 0;
        if (fd >= 0)
            close(fd);
        ok = ok && nginx.Start("    sendfile on;\n    tcp_nopush on;\n");
        url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/big.bin";
    }
};

BenchServer &Server()
{
    static BenchServer server;
    return server;
}

int CountBytes(WebGetStruct *, void *context, const uint8_t *, int32_t length, int32_t *accepted)
{
    *static_cast<int64_t *>(context) += length;
    *accepted = 1;
    return 1;
}

void Download(benchmark::State &state, int32_t blocking)
{
    BenchServer &server = Server();
    if (!server.ok) {
        state.SkipWithError("nginx did not start");
        return;
    }
    Socket_Startup();
    WebGetStruct *web = nullptr;
    WebGet_Create(&web);
    int64_t total = 0;
    for (auto _ : state) {
        int64_t bytes = 0;
        WebGet_SetDataCallback(web, CountBytes, &bytes);
        WebGet_SetBlocking(web, blocking);
        WebGet_StartRequest(web, server.url.c_str());
        int32_t success = 0;
        while (WebGet_Process(web, &success)) {
        }
        if (!success || bytes != BenchBytes()) {
            state.SkipWithError("download failed");
            break;
        }
        total += bytes;
    }
    state.SetBytesProcessed(total);
    WebGet_Destroy(&web);
}

void BM_WebGetBlocking(benchmark::State &state)
{
    Download(state, 1);
}

void BM_WebGetStepped(benchmark::State &state)
{
    Download(state, 0);
}

// The reference: curl into /dev/null, the same file from the same server.
void BM_Curl(benchmark::State &state)
{
    BenchServer &server = Server();
    if (!server.ok) {
        state.SkipWithError("nginx did not start");
        return;
    }
    int64_t total = 0;
    for (auto _ : state) {
        std::string url = server.url;
        char curl[] = "curl", silent[] = "-sf", output[] = "-o", devnull[] = "/dev/null";
        char *argv[] = {curl, silent, output, devnull, url.data(), nullptr};
        pid_t pid = 0;
        int status = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
        total += BenchBytes();
    }
    state.SetBytesProcessed(total);
}

BENCHMARK(BM_Curl)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_WebGetBlocking)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_WebGetStepped)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);

} // namespace
