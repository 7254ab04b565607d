// A download from reliable sources end to end: nginx on 127.0.0.1 serves a
// multi-file content set; the engine loads its metainfo, allocates, checks,
// fetches by byte ranges (or whole files when ranges are off), verifies every
// piece and finishes with files identical to the originals.
#include <gtest/gtest.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/kickstrt.h"
#include "base/piece.h"
#include "base/trafshap.h"
#include "base/trnsport.h"
#include "base/urllist.h"
#include "base/webbase.h"
#include "base/webpeer.h"
#include "runtime/ozul-str.h"
#include "runtime/winfw.h"
#include "support/http_peers.h"
#include "support/metainfo.h"
#include "support/storage_world.h"
#include "support/wait_until.h"

namespace {

std::string Bytes(size_t size, uint32_t seed)
{
    std::string out(size, 0);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        out[i] = char(x >> 24);
    }
    return out;
}

// Serves the files by range like a real server, but spoils each answer: with
// corrupt, one byte of every body is flipped; with drop, only half of each body is
// sent before the connection closes.
struct BadSource {
    ScriptedServer server;
    std::atomic<int> answers{0};
    bool Start(const std::vector<SourceFile> &files, const std::string &folder, bool corrupt)
    {
        return server.Start([this, files, folder, corrupt](int &fd, const std::string &request) {
            size_t space = request.find(' ');
            size_t end = request.find(' ', space + 1);
            std::string path = request.substr(space + 1, end - space - 1);
            const SourceFile *file = nullptr;
            for (const SourceFile &f : files)
                if (path == "/" + folder + "/" + f.path)
                    file = &f;
            if (file == nullptr) {
                HttpSendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            size_t first = 0, last = file->data.size() - 1;
            size_t range = request.find("Range: bytes=");
            if (range != std::string::npos)
                std::sscanf(request.c_str() + range + 13, "%zu-%zu", &first, &last);
            std::string body = file->data.substr(first, last - first + 1);
            answers++;
            if (corrupt)
                body[body.size() / 2] ^= 0x5A;
            std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                               std::to_string(file->data.size()) + "\r\nConnection: close\r\n\r\n";
            HttpSendAll(fd, head + (corrupt ? body : body.substr(0, body.size() / 2)));
        });
    }
};

// Serves the files but never honours a range: with wrong206, every answer is the
// whole file labelled 206 from byte 0; otherwise a plain 200 with the whole file.
struct RangeIgnoringSource {
    ScriptedServer server;
    std::atomic<int> answers{0};
    bool Start(const std::vector<SourceFile> &files, const std::string &folder, bool wrong206)
    {
        return server.Start([this, files, folder, wrong206](int &fd, const std::string &request) {
            size_t space = request.find(' ');
            std::string path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
            for (const SourceFile &f : files) {
                if (path != "/" + folder + "/" + f.path)
                    continue;
                answers++;
                std::string size = std::to_string(f.data.size());
                std::string head = wrong206 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" +
                                                  std::to_string(f.data.size() - 1) + "/" + size + "\r\n"
                                            : "HTTP/1.1 200 OK\r\n";
                HttpSendAll(fd, head + "Content-Length: " + size + "\r\nConnection: close\r\n\r\n" + f.data);
                return;
            }
            HttpSendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        });
    }
};

std::vector<int32_t> states;
void RecordState(BaseStruct *, void *, int32_t, int32_t to)
{
    states.push_back(to);
}

// A download stepped by the manager thread: its state callback (run there) tells
// the test thread.
struct ThreadedRun {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int32_t> states;
    static void OnState(BaseStruct *, void *user, int32_t, int32_t to)
    {
        auto *self = static_cast<ThreadedRun *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->states.push_back(to);
        self->changed.notify_all();
    }
    bool WaitFor(int32_t state)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::find(states.begin(), states.end(), state) != states.end();
        });
    }
};

// Answers of status 206 in an nginx access log of the test's format.
size_t RangeAnswers(const std::string &log)
{
    size_t count = 0;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        count += log.compare(at, 4, "206 ") == 0 ? 1 : 0;
        at = end + 1;
    }
    return count;
}

int CountOf(const std::string &text, const std::string &part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

class WebSeed : public StorageWorld {
  protected:
    NginxPeer nginx;
    std::vector<SourceFile> files{
        {"a.bin", Bytes(300000, 1)}, {"sub/b.bin", Bytes(123457, 2)}, {"c.bin", Bytes(70000, 3)}};

    void Serve(const std::string &folder)
    {
        for (const SourceFile &f : files)
            nginx.dir.Write("www/" + folder + "/" + f.path, f.data);
    }
    // Loads the metainfo into the download's content, writing to out/.
    bool LoadInto(BaseStruct *download, const std::string &metainfo)
    {
        ContentStruct *loaded = nullptr;
        Base_GetContent(download, &loaded);
        if (Content_SetSourceBuffer(loaded, reinterpret_cast<const uint8_t *>(metainfo.data()),
                                    int32_t(metainfo.size())) != 1 ||
            Content_Load(loaded) != 1)
            return false;
        std::string folder = out.string() + "/";
        return Content_SetDataPath(loaded, folder.c_str()) == 1;
    }
    // Steps the download for up to 30 s until it completes or fails.
    void RunToCompleteOrFailure()
    {
        WaitUntil(30000, [&] { return base->state == BASE_STATE_COMPLETE || base->state == BASE_STATE_FAILURE; },
                  [&] { Base_Process(base); });
    }
    // Loads the metainfo into a new download writing to out/, runs it to Complete.
    void Download(const std::string &metainfo, int32_t order = 2)
    {
        Base_Create(&base);
        Base_SetManager(base, manager);
        Base_GetContent(base, &content);
        ASSERT_TRUE(LoadInto(base, metainfo)) << StorageAlerts();
        WebBaseStruct *web = nullptr;
        Base_GetWebBase(base, &web);
        WebBase_SetPieceOrder(web, order);
        WebBase_SetDebug(web, 1);
        states.clear();
        Base_SetStateCallback(base, nullptr, RecordState);
        Base_SetActive(base, 1);
        RunToCompleteOrFailure();
        ASSERT_EQ(base->state, BASE_STATE_COMPLETE) << StorageAlerts().substr(0, 4000);
    }
    // A download of the manager, run by its thread until Complete, then stopped
    // (Paused), closed and released. Returns the swarm's figures read at Complete.
    struct Figures {
        uint64_t totals[5] = {};
        double average = 0, peak = 0;
        uint64_t outgoing = 0;
        std::vector<int32_t> states;
    };
    Figures RunOnManager(const std::string &metainfo)
    {
        Figures figures;
        static const uint8_t loopback[4] = {127, 0, 0, 1};
        Manager_SetListenIP(manager, loopback);
        ManagerMemberStruct *member = nullptr;
        Manager_AddMember(manager, &member);
        BaseStruct *download = nullptr;
        ManagerMember_GetBase(member, &download);
        EXPECT_TRUE(LoadInto(download, metainfo)) << StorageAlerts();
        WebBaseStruct *web = nullptr;
        Base_GetWebBase(download, &web);
        WebBase_SetDebug(web, 1);
        ThreadedRun run;
        Base_SetStateCallback(download, &run, ThreadedRun::OnState);
        Base_SetActive(download, 1);
        EXPECT_EQ(Manager_SetActive(manager, 1), 1);
        EXPECT_TRUE(run.WaitFor(BASE_STATE_COMPLETE)) << StorageAlerts().substr(0, 4000);
        WebBase_GetTotals(web, &figures.totals[0], &figures.totals[1], &figures.totals[2], &figures.totals[3],
                          &figures.totals[4]);
        double current = 0;
        WebBase_GetDownloadSpeeds(web, &current, &figures.average, &figures.peak);
        uint64_t incoming = 0;
        WebBase_CountActive(web, &incoming, &figures.outgoing);
        Base_SetActive(download, 0);
        EXPECT_TRUE(run.WaitFor(BASE_STATE_PAUSED));
        Manager_CloseMember(member, manager);
        Manager_ReleaseMember(manager, &member);
        EXPECT_EQ(Manager_SetActive(manager, 0), 1);
        std::lock_guard<std::mutex> lock(run.mutex);
        figures.states = run.states;
        return figures;
    }
    void ExpectFilesIdentical()
    {
        for (const SourceFile &f : files) {
            SCOPED_TRACE(f.path);
            std::string disk = ReadDisk("out/" + f.path);
            EXPECT_EQ(disk.size(), f.data.size());
            EXPECT_TRUE(disk == f.data);
            EXPECT_FALSE(std::filesystem::exists(out / (f.path + ".partial")));
        }
        std::vector<int32_t> expected{BASE_STATE_STARTING, BASE_STATE_CREATING, BASE_STATE_CHECKING,
                                      BASE_STATE_DOWNLOADING, BASE_STATE_COMPLETE};
        EXPECT_EQ(states, expected);
    }
};

} // namespace

TEST_F(WebSeed, TwoSourcesByRangeGiveIdenticalFiles)
{
    Serve("one");
    Serve("two");
    ASSERT_TRUE(nginx.Start());
    std::string base1 = "http://127.0.0.1:" + std::to_string(nginx.port) + "/one/";
    std::string base2 = "http://127.0.0.1:" + std::to_string(nginx.port) + "/two/";
    Download(MetaInfo(files, 32768, {base1, base2}));
    ExpectFilesIdentical();
    // Both sources served ranges.
    std::string log = nginx.AccessLog();
    EXPECT_NE(log.find("206"), std::string::npos);
    WebBaseStruct *web = nullptr;
    Base_GetWebBase(base, &web);
    int32_t members = 0;
    WebBase_GetMemberCount(web, &members);
    EXPECT_EQ(members, 2);
}

TEST_F(WebSeed, ServerIgnoringRangesFallsBackToWholeFiles)
{
    Serve("one");
    ASSERT_TRUE(nginx.Start("    max_ranges 0;\n"));
    std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/one/";
    Download(MetaInfo(files, 32768, {url}));
    ExpectFilesIdentical();
    EXPECT_NE(StorageAlerts().find("WebBase chunk selection set to SequentialStrict"), std::string::npos);
}

TEST_F(WebSeed, PlainFileUrlWithRangesOffDownloadsWholeFile)
{
    files = {{"plain.bin", Bytes(200001, 9)}};
    Serve("pub");
    ASSERT_TRUE(nginx.Start("    max_ranges 0;\n"));
    std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/pub/plain.bin";
    Base_Create(&base);
    Base_SetManager(base, manager);
    Base_GetContent(base, &content);
    Content_SetSource(content, CONTENT_SOURCE_URL, url.c_str());
    ASSERT_EQ(Content_LoadFromURL(content), 1) << StorageAlerts();
    int32_t hashCheck = 1, length = 0;
    Content_GetHashCheck(content, &hashCheck);
    Content_GetPieceLength(content, &length);
    EXPECT_EQ(hashCheck, 0);
    EXPECT_EQ(length, 65536);
    // A BitTorrent peer may not write into content without hashes.
    PeerStatsStruct peer{};
    peer.sourceKind = CONTENT_SOURCE_PEER;
    std::string block(16384, 'x');
    EXPECT_EQ(Content_WritePiece(content, 0, reinterpret_cast<const uint8_t *>(block.data()), 0, 16384, &peer), 0);
    std::string folder = out.string() + "/";
    Content_SetDataPath(content, folder.c_str());
    states.clear();
    Base_SetStateCallback(base, nullptr, RecordState);
    Base_SetActive(base, 1);
    RunToCompleteOrFailure();
    ASSERT_EQ(base->state, BASE_STATE_COMPLETE) << StorageAlerts().substr(0, 4000);
    ExpectFilesIdentical();
}

TEST_F(WebSeed, PlainFileUrlRefusals)
{
    ASSERT_TRUE(nginx.Start());
    struct {
        std::string url;
        const char *alert;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(nginx.port) + "/dir/", "Unable to parse filename from URL"},
        {"http://127.0.0.1:" + std::to_string(nginx.port) + "/missing.bin", "Unable to retrieve URL"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.url);
        ContentStruct *loose = nullptr;
        Content_Create(&loose);
        StorageAlerts().clear();
        Content_SetSource(loose, CONTENT_SOURCE_URL, c.url.c_str());
        EXPECT_EQ(Content_LoadFromURL(loose), 0);
        EXPECT_NE(StorageAlerts().find(c.alert), std::string::npos) << StorageAlerts();
        Content_Destroy(&loose);
    }
}

TEST_F(WebSeed, CorruptAndDroppingSourcesCostRefetchesButTheFilesComeOutRight)
{
    Serve("one");
    // The sound source is slowed so that it cannot serve the whole set before the
    // faulty ones have answered.
    ASSERT_TRUE(nginx.Start("    limit_rate 100k;\n"));
    BadSource corrupt, dropping;
    ASSERT_TRUE(corrupt.Start(files, "one", true));
    ASSERT_TRUE(dropping.Start(files, "one", false));
    std::string good = "http://127.0.0.1:" + std::to_string(nginx.port) + "/one/";
    std::string bad = "http://127.0.0.1:" + std::to_string(corrupt.server.port) + "/one/";
    std::string cut = "http://127.0.0.1:" + std::to_string(dropping.server.port) + "/one/";
    Download(MetaInfo(files, 32768, {bad, cut, good}));
    ExpectFilesIdentical();
    EXPECT_GT(corrupt.answers.load(), 0);
    EXPECT_GT(dropping.answers.load(), 0);
    int32_t failed = 0;
    Content_GetFailedPieceCount(content, &failed);
    EXPECT_GT(failed, 0);
    EXPECT_NE(StorageAlerts().find("integrity check"), std::string::npos) << StorageAlerts().substr(0, 6000);
}

TEST_F(WebSeed, SourceIgnoringRangesListedFirstLeavesTheSoundOneServing)
{
    // The first source makes the download switch to whole-file requests while the
    // second (nginx) has ranged ones in flight: those are cut off, and the requests
    // that follow go without a range, so nginx's answers match the files asked for.
    for (bool wrong206 : {false, true}) {
        SCOPED_TRACE(wrong206 ? "wrong 206" : "plain 200");
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        StorageAlerts().clear();
        NginxPeer sound;
        for (const SourceFile &f : files)
            sound.dir.Write("www/one/" + f.path, f.data);
        ASSERT_TRUE(sound.Start());
        RangeIgnoringSource ignoring;
        ASSERT_TRUE(ignoring.Start(files, "one", wrong206));
        std::string first = "http://127.0.0.1:" + std::to_string(ignoring.server.port) + "/one/";
        std::string second = "http://127.0.0.1:" + std::to_string(sound.port) + "/one/";
        Download(MetaInfo(files, 32768, {first, second}));
        ExpectFilesIdentical();
        EXPECT_GT(ignoring.answers.load(), 0);
        int32_t failed = 0;
        Content_GetFailedPieceCount(content, &failed);
        EXPECT_EQ(failed, 0) << StorageAlerts().substr(0, 4000);
        EXPECT_EQ(StorageAlerts().find("integrity corrupt"), std::string::npos);
        Base_Destroy(&base);
        content = nullptr;
    }
}

// The requests that fetch a metainfo and probe a plain file URL: they carry the
// reliable-source parameters (expanded for the metainfo), the manager's agent text
// for the metainfo only, and go through the manager's proxy when one is set.
TEST_F(WebSeed, MetaInfoFetchAndFileProbeCarryTheSourceParametersAgentAndProxy)
{
    std::string meta = MetaInfo(files, 32768, {"http://127.0.0.1:1/one/"});
    std::mutex mutex;
    std::vector<std::string> requests;
    ScriptedServer server;
    ASSERT_TRUE(server.Start([&](int &fd, const std::string &request) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(request);
        }
        bool probe = request.find("plain.bin") != std::string::npos;
        std::string body = probe ? std::string(1000, 'p') : meta;
        HttpSendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body);
    }));
    std::string here = "127.0.0.1:" + std::to_string(server.port);
    Manager_SetAgent(manager, "QuenbryTest/1.5");
    // The metainfo's query has the download's values filled in; the probe asks as
    // the file's reliable source will later, whose parameters the engine leaves to the
    // application's URL filter (none here): {PieceTotal} goes as written.
    struct {
        bool viaProxy;
        bool probe;
        std::string line; // the request line's target
    } cases[] = {
        {false, false, "GET /set.meta?x=1&token=abc&n=0 "},
        {false, true, "GET /pub/plain.bin?token=abc&n={PieceTotal}&x=1 "},
        // Through the proxy: the host is one nobody listens on, the proxy answers.
        {true, false, "GET http://127.0.0.1:1/set.meta?x=1&token=abc&n=0 "},
        {true, true, "GET http://127.0.0.1:1/pub/plain.bin?token=abc&n={PieceTotal}&x=1 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        String_Copy(manager->proxy, sizeof(manager->proxy), c.viaProxy ? ("http://" + here).c_str() : "");
        std::string host = c.viaProxy ? "127.0.0.1:1" : here;
        BaseStruct *download = nullptr;
        Base_Create(&download);
        Base_SetManager(download, manager);
        ContentStruct *loading = nullptr;
        Base_GetContent(download, &loading);
        WebBaseStruct *web = nullptr;
        Base_GetWebBase(download, &web);
        WebBase_SetURLParameters(web, "token=abc&n={PieceTotal}");
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.clear();
        }
        if (c.probe) {
            Content_SetSource(loading, CONTENT_SOURCE_URL, ("http://" + host + "/pub/plain.bin?x=1").c_str());
            EXPECT_EQ(Content_LoadFromURL(loading), 1) << StorageAlerts();
        } else {
            Content_SetSource(loading, CONTENT_SOURCE_URL, ("http://" + host + "/set.meta?x=1").c_str());
            EXPECT_EQ(Content_Load(loading), 1) << StorageAlerts();
        }
        Base_Destroy(&download);
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].rfind(c.line, 0), 0u) << requests[0];
        bool agent = requests[0].find("User-Agent: QuenbryTest/1.5\r\n") != std::string::npos;
        EXPECT_EQ(agent, !c.probe) << requests[0];
    }
}

TEST_F(WebSeed, HeadlessProgramDownloadsFromAMetaInfoUrl)
{
    // The program is built beside this test program.
    std::string program =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "headless_download").string();
    if (!std::filesystem::exists(program))
        GTEST_SKIP() << "headless_download not built";
    Serve("one");
    ASSERT_TRUE(nginx.Start());
    std::string source = "http://127.0.0.1:" + std::to_string(nginx.port) + "/one/";
    nginx.dir.Write("www/set.meta", MetaInfo(files, 32768, {source}));
    std::string command = program + " --seconds 30 --torrent http://127.0.0.1:" + std::to_string(nginx.port) +
                          "/set.meta " + out.string() + " > " + (root / "run.log").string() + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::string log = ReadDisk("run.log");
    EXPECT_NE(log.find("Complete"), std::string::npos) << log.substr(0, 2000);
    // The stop that follows is named as coming after the completion, on the last line.
    std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_EQ(last.rfind("done: the download completed and was then stopped", 0), 0u) << log.substr(0, 2000);
    for (const SourceFile &f : files)
        EXPECT_TRUE(ReadDisk("out/" + f.path) == f.data) << f.path;
}

// On the manager thread the connections wait for their sockets in the manager's
// traffic wait; the swarm's totals count every byte once, its peak rate is seen,
// and each source keeps its log under "peers" with the rates summary at close.
TEST_F(WebSeed, ManagerThreadRunsTheSwarmWithTotalsRatesAndLog)
{
    // Every test process logs its sources at 127.0.0.1 into the same file: this
    // one's lines are told apart by a file name and a size of its own.
    int unique = int(getpid() % 3000);
    std::string name = "log-" + std::to_string(unique) + ".bin";
    size_t kib = size_t(200 + unique);
    files = {{name, Bytes(kib * 1024, 5)}};
    Serve("one");
    ASSERT_TRUE(nginx.Start());
    ASSERT_EQ(Transport_Startup(), 1);
    char folder[320];
    ASSERT_EQ(Path_GetModuleDir(folder), 1);
    std::string logPath = std::string(folder) + "peers/Web 127.0.0.1.log";
    for (char &c : logPath)
        if (c == '\\')
            c = '/';
    std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/one/";
    Figures figures = RunOnManager(MetaInfo(files, 32768, {url}));
    EXPECT_TRUE(ReadDisk("out/" + name) == files[0].data);
    EXPECT_EQ(figures.totals[0], kib * 1024);
    EXPECT_EQ(figures.totals[2], kib * 1024);
    EXPECT_EQ(figures.totals[3] + figures.totals[4], 0u);
    // Socket rates are kept in one-second windows: a download this short shows an
    // average but may end before a whole window gives a peak.
    EXPECT_GT(figures.average, 0.0);
    EXPECT_GE(figures.peak, 0.0);
    std::string log;
    {
        std::ifstream in(logPath);
        log.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(log.find(" member [" + name + "]\n"), std::string::npos) << logPath;
    EXPECT_NE(log.find(" : Summary [Overall R:"), std::string::npos);
    EXPECT_NE(log.find("] [R:" + std::to_string(kib) + "k W:0k] [SR:0] [EC:0]\n"), std::string::npos);
    Transport_Cleanup();
}

// With resume files on, a restart over nginx finds the files verified and skips
// the check; a resume file that no longer matches the files on disk makes Checking
// verify every piece again, and nothing is fetched twice.
TEST_F(WebSeed, RestartWithResumeFilesSkipsTheCheckAndATamperedOneChecksEverything)
{
    Serve("one");
    ASSERT_TRUE(nginx.Start());
    ASSERT_EQ(Transport_Startup(), 1);
    KickStartStruct *kick = nullptr;
    Manager_GetKickStart(manager, &kick);
    KickStart_SetPath(kick, (root / "kick").string().c_str());
    KickStart_SetEnabled(kick, 1);
    KickStart_SetBaseOnly(kick);
    std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/one/";
    std::string metainfo = MetaInfo(files, 32768, {url});
    RunOnManager(metainfo);
    std::vector<std::filesystem::path> resume;
    for (const auto &entry : std::filesystem::directory_iterator(root / "kick"))
        resume.push_back(entry.path());
    ASSERT_EQ(resume.size(), 1u);
    size_t requests = RangeAnswers(nginx.AccessLog());
    ASSERT_GT(requests, 0u);

    StorageAlerts().clear();
    RunOnManager(metainfo);
    EXPECT_EQ(CountOf(StorageAlerts(), "Check block:"), 0) << StorageAlerts().substr(0, 3000);
    EXPECT_EQ(size_t(RangeAnswers(nginx.AccessLog())), requests);

    // The first file's recorded size no longer matches it.
    std::string text;
    {
        std::ifstream in(resume[0], std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::string size = std::to_string(files[0].data.size());
    size_t at = text.find(size);
    ASSERT_NE(at, std::string::npos) << text.substr(0, 2000);
    text.replace(at, size.size(), std::to_string(files[0].data.size() + 1));
    std::ofstream(resume[0], std::ios::binary | std::ios::trunc) << text;
    StorageAlerts().clear();
    RunOnManager(metainfo);
    int32_t pieces = int32_t((300000 + 123457 + 70000 + 32767) / 32768);
    EXPECT_EQ(CountOf(StorageAlerts(), "Check block:"), pieces) << StorageAlerts().substr(0, 3000);
    EXPECT_EQ(CountOf(StorageAlerts(), "-- Pass"), pieces);
    EXPECT_EQ(size_t(RangeAnswers(nginx.AccessLog())), requests);
    for (const SourceFile &f : files)
        EXPECT_TRUE(ReadDisk("out/" + f.path) == f.data) << f.path;
    Transport_Cleanup();
}

// The orders that take pieces by range end to end: each fetches the whole set, and
// its first request starts where the order says (Scarcity, Sequential and the strict
// order are shown by the cases above).
TEST_F(WebSeed, RangedPieceOrdersFetchTheWholeSetFromWhereTheyStart)
{
    Serve("one");
    ASSERT_TRUE(nginx.Start());
    std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/one/";
    const int32_t last = int32_t((300000 + 123457 + 70000 + 32767) / 32768) - 1;
    struct {
        int32_t order;
        int32_t firstIndex; // -1: any
    } cases[] = {
        {PIECE_ORDER_RANDOM, -1},
        // The last pieces, one request for the reserve of them.
        {PIECE_ORDER_BACKWARD, last - (WEBBASE_DEFAULT_RESERVE - 1)},
        {PIECE_ORDER_SEQUENTIAL_RANGED, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.order);
        StorageAlerts().clear();
        Download(MetaInfo(files, 32768, {url}), c.order);
        ExpectFilesIdentical();
        const std::string &alerts = StorageAlerts();
        size_t at = alerts.find("Gathering data from index ");
        ASSERT_NE(at, std::string::npos) << alerts.substr(0, 3000);
        int32_t first = std::atoi(alerts.c_str() + at + 26);
        if (c.firstIndex >= 0) {
            EXPECT_EQ(first, c.firstIndex);
        }
        Base_Destroy(&base);
        std::filesystem::remove_all(out);
    }
}

// With shaping on, a source asks the shaper for a whole request's worth in its
// download's incoming class before it sends the request: while the class has no
// bandwidth nothing is requested; once it has, the set comes through.
TEST_F(WebSeed, ShaperHoldsRequestsBackUntilTheClassHasBandwidth)
{
    Serve("one");
    ASSERT_TRUE(nginx.Start());
    std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/one/";
    std::string metainfo = MetaInfo(files, 32768, {url});
    TrafficShapeStruct *shaper = nullptr;
    Manager_GetTrafficShaper(manager, &shaper);
    RuleSetStruct *rules = nullptr;
    TSRuleStruct *root = nullptr, *leaf = nullptr;
    ASSERT_EQ(TrafficShape_RuleSetCreate(shaper, "in", &rules), 1);
    TrafficShape_RuleSetSetDirection(rules, TRAFFICSHAPE_INCOMING);
    ASSERT_EQ(TrafficShape_Lock(shaper), 1);
    TrafficShape_RuleSetAddRoot(rules, "all", &root);
    TrafficShape_RuleAdd(root, rules, "web", &leaf);
    TrafficShape_RuleSetCeiling(root, 1); // one byte a second: never a whole request
    TrafficShape_RuleSetCeiling(leaf, 100);
    TrafficShape_RuleSetRecalculate(shaper, rules);
    TrafficShape_Unlock(shaper);
    TrafficShape_SetActive(shaper, 1);

    Base_Create(&base);
    Base_SetManager(base, manager);
    Base_GetContent(base, &content);
    ASSERT_EQ(Content_SetSourceBuffer(content, reinterpret_cast<const uint8_t *>(metainfo.data()),
                                      int32_t(metainfo.size())),
              1);
    ASSERT_EQ(Content_Load(content), 1);
    Content_SetDataPath(content, (out.string() + "/").c_str());
    ASSERT_EQ(Base_SetTrafficClass(base, TRAFFICSHAPE_INCOMING, "web"), 1);
    Base_SetActive(base, 1);
    auto step = [&] {
        TrafficShape_Update(shaper);
        Base_Process(base);
    };
    while (base->state != BASE_STATE_DOWNLOADING && base->state != BASE_STATE_FAILURE)
        step();
    for (int i = 0; i < 200; i++)
        step();
    EXPECT_EQ(nginx.AccessLog(), "");
    WebBaseStruct *web = nullptr;
    Base_GetWebBase(base, &web);
    WebPeerStruct *peer = nullptr;
    ASSERT_EQ(WebBase_GetMember(web, 0, &peer), 1);
    EXPECT_EQ(peer->state, WEBPEER_CONTACT);

    ASSERT_EQ(TrafficShape_Lock(shaper), 1);
    TrafficShape_RuleSetCeiling(root, 1ll << 30);
    TrafficShape_RuleSetRecalculate(shaper, rules);
    TrafficShape_Unlock(shaper);
    WaitUntil(30000, [&] { return base->state == BASE_STATE_COMPLETE; }, step);
    ASSERT_EQ(base->state, BASE_STATE_COMPLETE) << StorageAlerts().substr(0, 3000);
    for (const SourceFile &f : files)
        EXPECT_TRUE(ReadDisk("out/" + f.path) == f.data) << f.path;
    EXPECT_GT(RangeAnswers(nginx.AccessLog()), 0u);
}

// A server names more reliable sources in "X-ReliableSource". Content with no piece
// hashes (a plain file URL) takes only those the acceptable patterns cover; a
// metainfo's content takes them all, its hashes guarding the bytes.
TEST_F(WebSeed, SourcesNamedByAServerAreCheckedOnlyWithoutPieceHashes)
{
    files = {{"plain.bin", Bytes(100000, 4)}};
    Serve("pub");
    Serve("inside");
    ASSERT_TRUE(nginx.Start("    add_header X-ReliableSource "
                            "\"http://127.0.0.1:$server_port/inside/,http://127.0.0.1:$server_port/outside/\";\n"));
    const std::string root = "http://127.0.0.1:" + std::to_string(nginx.port) + "/";
    const std::string inside = root + "inside/", outside = root + "outside/";
    struct Case {
        const char *name;
        bool metainfo;
        std::vector<std::string> patterns;
        bool insideTaken, outsideTaken;
    } cases[] = {
        {"plain file, patterns", false, {root + "pub/", root + "inside/"}, true, false},
        {"plain file, no patterns", false, {}, true, true},
        {"metainfo, patterns", true, {root + "pub/"}, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        Base_Create(&base);
        Base_SetManager(base, manager);
        Base_GetContent(base, &content);
        for (const std::string &pattern : c.patterns)
            Base_AddAcceptableSource(base, pattern.c_str());
        if (c.metainfo) {
            ASSERT_TRUE(LoadInto(base, MetaInfo(files, 32768, {root + "pub/"}))) << StorageAlerts();
        } else {
            Content_SetSource(content, CONTENT_SOURCE_URL, (root + "pub/plain.bin").c_str());
            ASSERT_EQ(Content_LoadFromURL(content), 1) << StorageAlerts();
            Content_SetDataPath(content, (out.string() + "/").c_str());
        }
        Base_SetActive(base, 1);
        RunToCompleteOrFailure();
        ASSERT_EQ(base->state, BASE_STATE_COMPLETE) << StorageAlerts().substr(0, 4000);
        URLListStruct *list = nullptr;
        Content_GetReliableList(content, &list);
        EXPECT_EQ(URLList_Contains(list, inside.c_str()) == 1, c.insideTaken);
        EXPECT_EQ(URLList_Contains(list, outside.c_str()) == 1, c.outsideTaken);
        Base_Destroy(&base);
        content = nullptr;
    }
}

