// The quenbry program downloading for real on the headless display: a skin whose
// Application.Main starts the download and waits for its end, with nginx as the
// source; the file on disk must equal the served one, and a refused source must end
// in Failure with its code; a program killed mid-transfer leaves nothing the next
// start takes for good data that is not. A torrent comes from a libtorrent seed that opentracker
// names and a reliable source that spoils one answer: that piece is fetched again.
// With no usable source, the demo skin's failure box says why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/built_files.h"
#include "support/http_peers.h"
#include "support/metainfo.h"
#include "support/swarm_peers.h"

namespace fs = std::filesystem;

namespace {

using built_files::Built;
using built_files::ReadText;

// A file of the source tree (ctest runs the tests in <build>/tests).
std::string FromSource(const char *name)
{
    const char *source = std::getenv("QUENBRY_SOURCE_DIR");
    return fs::absolute(std::string(source ? source : "../..") + "/" + name).string();
}

// Starts the download, waits until it is Complete, Seeding or Failure, then reports
// the state and the set-up code in the log.
const char MainScript[] =
    "<Script Name=\"Application.Main\"><Block>"
    "<StartDownload/>"
    "<SetVar><String>finished</String><False/></SetVar>"
    "<While><Not><GetVar><String>finished</String></GetVar></Not><Block>"
    "<If><StringEqual><GetState/><String>Complete</String></StringEqual>"
    "<SetVar><String>finished</String><True/></SetVar></If>"
    "<If><StringEqual><GetState/><String>Seeding</String></StringEqual>"
    "<SetVar><String>finished</String><True/></SetVar></If>"
    "<If><StringEqual><GetState/><String>Failure</String></StringEqual>"
    "<SetVar><String>finished</String><True/></SetVar></If>"
    "</Block></While>"
    "<Debug_Print><Concat><Concat><String>Final state [</String><GetState/></Concat>"
    "<Concat><String>] code=</String><Int32ToString><GetLastError/></Int32ToString></Concat></Concat></Debug_Print>"
    "<Debug_Print><StringExpand><String>Total [{TransferTotal}]</String></StringExpand></Debug_Print>"
    "</Block></Script>";

// Starts the download and ends once a fifth of it is there (the program then stops
// it and shuts down).
const char PartScript[] =
    "<Script Name=\"Application.Main\"><Block>"
    "<StartDownload/>"
    "<While><Not><StringEqual><GetState/><String>Downloading</String></StringEqual></Not><True/></While>"
    "<While><Not><GreaterThanInt32><GetStateProgress/><Int32>200</Int32></GreaterThanInt32></Not><True/></While>"
    "<Debug_Print><Concat><String>Stopped in [</String><GetState/></Concat></Debug_Print>"
    "</Block></Script>";

class QuenbryDownload : public ::testing::Test {
  protected:
    fs::path dir;
    NginxPeer nginx;
    std::string data;
    std::string output;

    void SetUp() override
    {
        char pattern[] = "/tmp/quenbry-download-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        fs::copy_file(Built("quenbry"), dir / "quenbry");
        fs::create_directories(dir / "Skin");
        data.resize(400000);
        for (uint32_t i = 0; i < data.size(); i++)
            data[i] = static_cast<char>((i * 7919u) >> 3);
        ASSERT_TRUE(nginx.Start());
        std::ofstream(nginx.Root() + "/game.bin", std::ios::binary) << data;
    }
    void TearDown() override
    {
        nginx.Stop();
        fs::remove_all(dir);
    }
    void WriteSkin(const std::string &options, const char *script = MainScript)
    {
        std::ofstream(dir / "Skin/main.lst") << "Skin.xml\n";
        std::ofstream(dir / "Skin/Skin.xml")
            << "<?xml version=\"1.0\"?><Application><Options><UniqueName>QuenbryDownload-" << getpid()
            << "</UniqueName><ListenActive>FALSE</ListenActive><OutputPath>" << (dir / "out").string()
            << "/</OutputPath>" << options << "</Options><Scripts>" << script << "</Scripts></Application>";
    }
    int Run(const std::string &skin = "Skin", const std::string &environment = "")
    {
        int status = std::system(("cd " + dir.string() + " && XDG_CACHE_HOME=" + (dir / "cache").string() + " " +
                                  environment + " QUENBRY_DISPLAY=headless timeout 60 ./quenbry -debug -skin " + skin +
                                  " >output.txt 2>&1")
                                     .c_str());
        output = ReadText(dir / "output.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Log() { return ReadText(dir / "debug.log"); }
};

TEST_F(QuenbryDownload, UrlDownloadFromNginxEndsWithTheSameBytes)
{
    WriteSkin("<URL>http://127.0.0.1:" + std::to_string(nginx.port) + "/game.bin</URL>");
    ASSERT_EQ(Run(), 0) << output;
    const std::string log = Log();
    EXPECT_TRUE(log.find("Final state [Complete] code=0") != std::string::npos ||
                log.find("Final state [Seeding] code=0") != std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_NE(log.find("Total [390.63 KB]"), std::string::npos);
    EXPECT_TRUE(ReadText(dir / "out/game.bin") == data) << "the file on disk equals the served one";
    EXPECT_FALSE(fs::exists(dir / "out/game.bin.partial"));
    EXPECT_EQ(log.find("Not all memory was free'd"), std::string::npos);
}

TEST_F(QuenbryDownload, RefusedSourceEndsInFailureWithItsCode)
{
    WriteSkin("<URL>http://127.0.0.1:" + std::to_string(nginx.port) +
              "/game.bin</URL><AcceptableSourceList>http://downloads.example/</AcceptableSourceList>");
    ASSERT_EQ(Run(), 0) << output;
    const std::string log = Log();
    EXPECT_NE(log.find("Final state [Failure] code=6"), std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_NE(log.find("Failed authentication check on source [http://127.0.0.1:"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "out/game.bin"));
}

TEST_F(QuenbryDownload, CloseMidTransferKeepsThePartialFileAndTheNextStartResumes)
{
    // A metainfo download from a slow reliable source, with resume files on.
    const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port) + "/";
    nginx.Stop();
    ASSERT_TRUE(nginx.Start("location /data/ { limit_rate 300k; }"));
    const std::string big(1500000, 'r');
    fs::create_directories(nginx.Root() + "/data");
    const std::string nginxBase = "http://127.0.0.1:" + std::to_string(nginx.port) + "/";
    std::ofstream(nginx.Root() + "/data/game.dat", std::ios::binary) << big;
    std::ofstream(nginx.Root() + "/set.torrent", std::ios::binary)
        << MetaInfo({{"game.dat", big}}, 65536, {nginxBase + "data/"});
    const std::string options =
        "<Torrent>" + nginxBase + "set.torrent</Torrent><AllowKickStart>TRUE</AllowKickStart>";
    WriteSkin(options, PartScript);
    ASSERT_EQ(Run(), 0) << output;
    std::string log = Log();
    EXPECT_NE(log.find("Stopped in [Downloading"), std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_TRUE(fs::exists(dir / "out/game.dat.partial"));
    EXPECT_FALSE(fs::exists(dir / "out/game.dat"));
    EXPECT_NE(log.find("Base accelerator saved"), std::string::npos) << "resume data written at the stop";
    EXPECT_EQ(log.find("Not all memory was free'd"), std::string::npos);

    WriteSkin(options);
    ASSERT_EQ(Run(), 0) << output;
    log = Log();
    EXPECT_NE(log.find("Hash check passed on accelerator"), std::string::npos) << "resumed from the saved data";
    EXPECT_TRUE(ReadText(dir / "out/game.dat") == big);
}

TEST_F(QuenbryDownload, KilledMidTransferTheNextStartEndsWithTheSameBytes)
{
    nginx.Stop();
    ASSERT_TRUE(nginx.Start("location /data/ { limit_rate 300k; }"));
    const std::string nginxBase = "http://127.0.0.1:" + std::to_string(nginx.port) + "/";
    std::string big(1500000, 0);
    for (uint32_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>((i * 2654435761u) >> 24);
    fs::create_directories(nginx.Root() + "/data");
    std::ofstream(nginx.Root() + "/data/game.dat", std::ios::binary) << big;
    std::ofstream(nginx.Root() + "/set.torrent", std::ios::binary)
        << MetaInfo({{"game.dat", big}}, 65536, {nginxBase + "data/"});
    // No disk cache, so received pieces reach the (sparse) partial file at once and its
    // blocks tell how far the download got.
    const std::string options = "<Torrent>" + nginxBase +
                                "set.torrent</Torrent><AllowKickStart>TRUE</AllowKickStart><CacheSize>0</CacheSize>";
    WriteSkin(options);
    // The program dies with no chance to save or close anything once a third is on disk.
    const int status = std::system(("cd " + dir.string() + " || exit 1; XDG_CACHE_HOME=" + (dir / "cache").string() +
                                    " QUENBRY_DISPLAY=headless ./quenbry -debug -skin Skin >output.txt 2>&1 & pid=$!; "
                                    "for i in $(seq 400); do "
                                    "[ $(($(stat -c %b out/game.dat.partial 2>/dev/null || echo 0) * 512)) -ge 500000 ] && break; "
                                    "sleep 0.05; done; "
                                    "kill -9 $pid; wait $pid; exit $?")
                                       .c_str());
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 128 + SIGKILL) << ReadText(dir / "output.txt");
    ASSERT_TRUE(fs::exists(dir / "out/game.dat.partial"));
    ASSERT_FALSE(fs::exists(dir / "out/game.dat"));

    WriteSkin(options);
    ASSERT_EQ(Run(), 0) << output;
    const std::string log = Log();
    EXPECT_TRUE(log.find("Final state [Complete] code=0") != std::string::npos ||
                log.find("Final state [Seeding] code=0") != std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_TRUE(ReadText(dir / "out/game.dat") == big) << "the file on disk equals the served one";
    EXPECT_FALSE(fs::exists(dir / "out/game.dat.partial"));
}

// The number after "key=" in text, -1 without one.
long long NumberAfter(const std::string &text, const std::string &key)
{
    size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size());
}

TEST_F(QuenbryDownload, SeedAndSourceWithOneCorruptRangeEndWithTheSameBytes)
{
    constexpr int32_t kPiece = 65536;
    OpentrackerPeer tracker;
    ASSERT_TRUE(tracker.Start({}));
    // The source's first answer for the data has one byte changed; each answer waits
    // 100 ms, so the seed has pieces left to send when it joins.
    std::atomic<long long> spoiled{-1};
    RangeSource source;
    ASSERT_TRUE(source.Start(
        [&spoiled](const std::string &path, size_t first, std::string &body) {
            long long none = -1;
            if (path == "/one/content.bin" && spoiled.compare_exchange_strong(none, static_cast<long long>(first)))
                body[body.size() / 2] ^= 0x5A;
        },
        100));
    SwarmContent content;
    ASSERT_TRUE(content.Make(24 * kPiece, kPiece, {tracker.Announce()}, {source.Url("/one/")}));
    tracker.Stop();
    ASSERT_TRUE(tracker.Start({content.infoHashHex}, tracker.port));
    source.Put("/one/content.bin", ReadText(content.DataPath()));
    source.Put("/set.torrent", ReadText(content.torrent));
    LibtorrentOptions plain;
    plain.encryption = "disabled";
    LibtorrentSwarmPeer seed;
    ASSERT_TRUE(seed.Start(content, plain));
    ASSERT_TRUE(tracker.WaitForSeeders(content.infoHashHex, 1, 10000));

    WriteSkin("<Torrent>" + source.Url("/set.torrent") + "</Torrent>");
    ASSERT_EQ(Run(), 0) << output;
    const std::string log = Log();
    const std::string tail = log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_TRUE(log.find("Final state [Complete] code=0") != std::string::npos ||
                log.find("Final state [Seeding] code=0") != std::string::npos) << tail;
    ASSERT_GE(spoiled.load(), 0) << "the source served no data";
    const std::string piece = "[" + std::to_string(spoiled.load() / kPiece) + "]";
    const size_t failed = log.find(" integrity check " + piece);
    EXPECT_NE(failed, std::string::npos) << "the spoiled range failed its check";
    EXPECT_NE(log.find("Piece passes authentication " + piece, failed), std::string::npos) << "and came again";
    EXPECT_TRUE(content.Matches((dir / "out" / content.name).string())) << "the file on disk equals the seeded one";
    EXPECT_GT(NumberAfter(seed.Finish(), "up="), 0) << "the seed sent part of the set";
    EXPECT_GT(source.answers.load(), 2) << "the source sent part of the set";
    EXPECT_EQ(log.find("Not all memory was free'd"), std::string::npos);
}

// A download with no usable source, in the demo skin: its failure box says why, in
// the server's own words when it sent some (X-DownloadFailed), else from the
// set-up's code. The box is answered only by a rule for exactly that text; the
// headless display ends the program on any other.
struct AlertCase {
    const char *name;
    const char *options;   // more options; {source} is the source's URL of the file
    const char *headers;   // the source's extra header lines
    const char *text;      // the box's text
};

class QuenbryAlert : public QuenbryDownload, public ::testing::WithParamInterface<AlertCase> {};

TEST_P(QuenbryAlert, NoUsableSourceShowsWhyInTheFailureBox)
{
    const AlertCase &c = GetParam();
    RangeSource source;
    source.headers = c.headers;
    ASSERT_TRUE(source.Start(nullptr, 200));
    source.Put("/game.bin", data);
    std::string options = c.options;
    options.replace(options.find("{source}"), 8, source.Url("/game.bin"));
    fs::copy(FromSource("skins/demo"), dir / "demo");
    std::ofstream(dir / "demo/dynamic.xml") << "<?xml version=\"1.0\"?><Application><Options><UniqueName>QuenbryAlert-"
                                            << getpid() << "</UniqueName><ListenActive>FALSE</ListenActive><OutputPath>"
                                            << (dir / "out").string() << "/</OutputPath>" << options
                                            << "</Options></Application>";
    std::ofstream(dir / "answers.txt") << "message " << c.text << " -> OK\n";
    EXPECT_EQ(Run("demo", "QUENBRY_DIALOG_ANSWERS=answers.txt"), 0) << output;
    EXPECT_NE(output.find(std::string("quenbry: message box [Quenbry demo] ") + c.text + " -> answered"),
              std::string::npos) << output;
    EXPECT_NE(Log().find("Demo ended in [Failure]"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "out/game.bin"));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, QuenbryAlert,
    ::testing::Values(
        AlertCase{"RefusedBySetUp",
                  "<URL>{source}</URL><AcceptableSourceList>http://downloads.example/</AcceptableSourceList>", "",
                  "The download's source is not one it accepts (error 6)."},
        AlertCase{"ServerSaysWhy", "<URL>{source}</URL>",
                  "X-DownloadFailed: The servers are closed for maintenance\r\n", "The servers are closed for maintenance"}),
    [](const ::testing::TestParamInfo<AlertCase> &c) { return std::string(c.param.name); });

} // namespace
