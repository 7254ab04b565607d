// headless_download — runs the engine without a user interface: one download from
// a metainfo file, a metainfo URL or a plain file URL, stepped by the manager thread
// until it is complete (or fails, or the time limit passes), with the state changes
// and progress printed.
// A test and demonstration program, not part of the product.
//
//   headless_download [--seconds N] [--log] [--requests N] [--connect-interval N]
//                     [--seed N] [--listen IP] [--port N]
//                     (--metainfo PATH | --torrent URL | --url URL) OUTPUT_FOLDER
//
// --requests sets how many requests each BitTorrent peer may have in flight (the
// swarm's default is 10); --connect-interval sets the seconds between its outbound
// connects once it has peers (the swarm's default is 2); --seed N seeds for N seconds once complete; --listen and
// --port set the address and port it listens on (127.0.0.1 and a random port unless
// given).
//
// Exit code 0 when the download reached Complete, 1 otherwise.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/alert.h"
#include "base/base.h"
#include "base/bitbase.h"
#include "base/cache.h"
#include "base/content.h"
#include "base/manager.h"
#include "base/storage.h"
#include "base/trnsport.h"
#include "runtime/ozul-core.h"

namespace {

struct Options {
    int kind = 0;
    std::string source;
    std::string output;
    int seconds = 120;
    bool log = false;
    int requests = 0; // 0: the swarm's default
    int connectInterval = -1; // -1: the swarm's default
    int seedSeconds = 0;
    std::string listen = "127.0.0.1";
    int port = 0; // 0: random
};

int Usage()
{
    std::fprintf(stderr, "usage: headless_download [--seconds N] [--log] [--requests N] [--connect-interval N] "
                         "[--seed N] [--listen IP] [--port N] (--metainfo PATH | --torrent URL | --url URL) OUTPUT_FOLDER\n");
    return 2;
}

bool ParseOptions(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--seconds" && hasValue)
            options.seconds = std::atoi(argv[++i]);
        else if (arg == "--log")
            options.log = true;
        else if (arg == "--requests" && hasValue)
            options.requests = std::atoi(argv[++i]);
        else if (arg == "--connect-interval" && hasValue)
            options.connectInterval = std::atoi(argv[++i]);
        else if (arg == "--seed" && hasValue)
            options.seedSeconds = std::atoi(argv[++i]);
        else if (arg == "--listen" && hasValue)
            options.listen = argv[++i];
        else if (arg == "--port" && hasValue)
            options.port = std::atoi(argv[++i]);
        else if (arg == "--metainfo" && hasValue)
            options.kind = CONTENT_SOURCE_FILE, options.source = argv[++i];
        else if (arg == "--torrent" && hasValue)
            options.kind = CONTENT_SOURCE_URL, options.source = argv[++i];
        else if (arg == "--url" && hasValue)
            options.kind = -1, options.source = argv[++i];
        else if (options.output.empty() && arg[0] != '-')
            options.output = arg;
        else
            return false;
    }
    return options.kind != 0 && !options.output.empty();
}

// Counts the download's state changes, so that the main thread sleeps until one comes
// (or its next progress line is due) instead of looking every few milliseconds: an
// idle download costs the program no more than the engine's own passes.
struct StateChanges {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t count = 0;

    uint64_t Seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }
    void WaitPast(uint64_t seen, std::chrono::steady_clock::time_point until)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_until(lock, until, [&] { return count != seen; });
    }
};

StateChanges TheStateChanges;

void PrintState(BaseStruct *, void *, int32_t from, int32_t to)
{
    char before[64] = "", after[64] = "";
    Base_GetStateName(from, before);
    Base_GetStateName(to, after);
    std::printf("state: %s -> %s\n", before, after);
    std::fflush(stdout);
    {
        std::lock_guard<std::mutex> lock(TheStateChanges.mutex);
        TheStateChanges.count++;
    }
    TheStateChanges.changed.notify_all();
}

void PrintAlert(int32_t kind, int32_t level, const char *text)
{
    (void)level;
    if (kind > 0)
        std::fprintf(stderr, "%s: %s\n", kind == 1 ? "warning" : "error", text);
}

bool LoadContent(BaseStruct *download, const Options &options)
{
    ContentStruct *content = nullptr;
    Base_GetContent(download, &content);
    std::string folder = options.output;
    if (folder.back() != '/')
        folder += '/';
    if (options.kind == -1) {
        Content_SetSource(content, CONTENT_SOURCE_URL, options.source.c_str());
        if (!Content_LoadFromURL(content))
            return false;
    } else {
        Content_SetSource(content, options.kind, options.source.c_str());
        if (!Content_Load(content))
            return false;
    }
    return Content_SetDataPath(content, folder.c_str()) == 1;
}

// Goes on seeding for a while, unless the download fails.
void Seed(BaseStruct *download, int seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int32_t state = BASE_STATE_IDLE;
    for (;;) {
        uint64_t seen = TheStateChanges.Seen();
        if (std::chrono::steady_clock::now() >= end || !Base_GetState(download, &state) ||
            state == BASE_STATE_FAILURE)
            return;
        TheStateChanges.WaitPast(seen, end);
    }
}

int Run(const Options &options)
{
    Alert_Create();
    AlertHandle->printer = PrintAlert;
    Transport_Startup();
    ManagerStruct *manager = nullptr;
    Manager_Create(&manager);
    manager->portMapping = 0; // no port mapping at the host's own gateways
    // As the application does at start-up: the peer id names the program version.
    Manager_SetPeerIdPrefixFromVersion(manager);
    StorageStruct *storage = nullptr;
    CacheManagerStruct *cacheManager = nullptr;
    Manager_GetStorage(manager, &storage);
    Manager_GetCache(manager, &cacheManager);
    Storage_SetPartialExtension(storage, ".partial");
    CacheManager_SetLimit(cacheManager, 32000 * 1024ull);
    CacheManager_SetEnabled(cacheManager, 1);

    // A test program: it listens on the loopback address unless told otherwise.
    uint8_t listen[4] = {127, 0, 0, 1};
    if (inet_pton(AF_INET, options.listen.c_str(), listen) != 1)
        return std::fprintf(stderr, "not an IPv4 address: %s\n", options.listen.c_str()), 1;
    Manager_SetListenIP(manager, listen);
    if (options.port > 0)
        Manager_SetListenPort(manager, options.port);
    ManagerMemberStruct *member = nullptr;
    Manager_AddMember(manager, &member);
    BaseStruct *download = nullptr;
    ManagerMember_GetBase(member, &download);
    int result = 1;
    if (LoadContent(download, options)) {
        Base_SetStateCallback(download, nullptr, PrintState);
        // With --log, each peer, source and tracker also writes its own file.
        if (options.log)
            Base_ApplySetting(download, "DebugLevel", "2");
        BitBaseStruct *swarm = nullptr;
        Base_GetBitBase(download, &swarm);
        if (options.requests > 0)
            BitBase_SetRequestsInFlight(swarm, options.requests);
        if (options.connectInterval >= 0)
            BitBase_SetConnectInterval(swarm, options.connectInterval);
        Base_SetActive(download, 1);
        // The manager thread steps the download from here on.
        Manager_SetActive(manager, 1);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
        auto nextReport = std::chrono::steady_clock::now();
        int32_t state = BASE_STATE_IDLE, complete = 0;
        for (;;) {
            uint64_t seen = TheStateChanges.Seen();
            // A complete download may go on to seed before this thread looks.
            Base_GetState(download, &state);
            complete = state == BASE_STATE_COMPLETE || state == BASE_STATE_SEEDING;
            if (complete || state == BASE_STATE_FAILURE || std::chrono::steady_clock::now() >= deadline)
                break;
            if (std::chrono::steady_clock::now() >= nextReport) {
                double percent = 0;
                Base_GetProgress(download, &percent);
                std::printf("progress: %.1f%%\n", percent);
                std::fflush(stdout);
                nextReport += std::chrono::seconds(1);
            }
            TheStateChanges.WaitPast(seen, std::min(nextReport, deadline));
        }
        if (complete && options.seedSeconds > 0)
            Seed(download, options.seedSeconds);
        char failure[1024] = "";
        Base_GetFailure(download, failure);
        if (complete)
            result = 0;
        else
            std::fprintf(stderr, "download did not complete%s%s\n", failure[0] ? ": " : "", failure);
    } else {
        std::fprintf(stderr, "the content could not be loaded from %s\n", options.source.c_str());
    }
    // Closed and released, the download winds down and is freed by the manager's stop.
    Manager_CloseMember(member, manager);
    Manager_ReleaseMember(manager, &member);
    Manager_Destroy(&manager);
    // The stop shows as Stopping -> Paused: say that it came after completing.
    if (result == 0)
        std::printf("done: the download completed and was then stopped (Paused is its state after the stop)\n");
    Transport_Cleanup();
    Alert_Destroy();
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
        return Usage();
    uint32_t flags = DEBUG_FLAG_ERROR_FILE | DEBUG_FLAG_CACHE_WRITES | DEBUG_FLAG_NO_MESSAGE_BOX;
    if (options.log)
        flags |= DEBUG_FLAG_FILE | DEBUG_FLAG_BANNERS;
    OzulCore_Init(flags);
    Memory_EnableTracking();
    Memory_Init();
    int result = Run(options);
    Memory_Remove();
    OzulCore_Remove();
    return result;
}
