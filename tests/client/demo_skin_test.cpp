// The demo skin in the real program: its dialog loads with every picture and the
// font, its script starts a URL download from nginx, shows it and ends the program
// by itself once the file is complete. On the headless display the program's log
// and the file say so; on a virtual X server the dialog's title bar is on screen
// as the skin's background picture holds it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/http_peers.h"
#include "support/xvfb.h"

namespace fs = std::filesystem;

namespace {

std::string FromEnvironment(const char *name, const char *fallback)
{
    const char *value = std::getenv(name);
    return fs::absolute(value ? value : fallback).string();
}

std::string ReadText(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

uint32_t Little32(const std::string &bytes, size_t at)
{
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
}

// The rectangle (x, y, width x height) of a 24-bit BMP as R, G, B bytes, top-down.
std::vector<uint8_t> BmpRegion(const std::string &bmp, int x, int y, int width, int height)
{
    const uint32_t offset = Little32(bmp, 10), bmpWidth = Little32(bmp, 18), bmpHeight = Little32(bmp, 22);
    const uint32_t stride = (bmpWidth * 3 + 3) / 4 * 4;
    std::vector<uint8_t> out;
    for (int row = y; row < y + height; row++)
        for (int column = x; column < x + width; column++) {
            const size_t at = offset + size_t(bmpHeight - 1 - uint32_t(row)) * stride + size_t(column) * 3;
            out.insert(out.end(), {uint8_t(bmp[at + 2]), uint8_t(bmp[at + 1]), uint8_t(bmp[at])});
        }
    return out;
}

class DemoSkin : public ::testing::Test {
  protected:
    fs::path dir;
    NginxPeer nginx;
    std::string data = std::string(1500000, 0);
    std::string skinFolder = FromEnvironment("QUENBRY_SOURCE_DIR", "../..") + "/skins/demo";

    void SetUp() override
    {
        char pattern[] = "/tmp/quenbry-demo-skin-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        fs::copy_file(FromEnvironment("QUENBRY_BINARY_DIR", "..") + "/quenbry", dir / "quenbry");
        fs::copy(skinFolder, dir / "demo");
        ASSERT_TRUE(nginx.Start("limit_rate 1m;"));
        for (uint32_t i = 0; i < data.size(); i++)
            data[i] = static_cast<char>((i * 2654435761u) >> 24);
        std::ofstream(nginx.Root() + "/game.bin", std::ios::binary) << data;
        std::ofstream(dir / "demo/dynamic.xml")
            << "<?xml version=\"1.0\"?><Application><Options><UniqueName>DemoSkin-" << getpid()
            << "</UniqueName><ListenActive>FALSE</ListenActive><OutputPath>" << (dir / "out").string()
            << "/</OutputPath><URL>http://127.0.0.1:" << nginx.port << "/game.bin</URL></Options></Application>";
    }
    void TearDown() override
    {
        nginx.Stop();
        fs::remove_all(dir);
    }
    // Runs the program to its end (bounded); its exit code, -1 when it did not exit.
    int Run(const std::string &environment)
    {
        const int status = std::system(("cd " + dir.string() + " && XDG_CACHE_HOME=" + (dir / "cache").string() + " " +
                                        environment + " timeout 30 ./quenbry -debug -skin demo >output.txt 2>&1")
                                           .c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void ExpectFinishedDownload()
    {
        const std::string log = ReadText(dir / "debug.log");
        const std::string tail = log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        EXPECT_NE(log.find("Demo download finished: 100.0% of 1.43 MB"), std::string::npos) << tail;
        EXPECT_NE(log.find("Demo ended in ["), std::string::npos) << tail;
        for (const char *fault : {"Failed to load", "execution failed", "Not all memory was free'd"})
            EXPECT_EQ(log.find(fault), std::string::npos) << fault << "\n" << tail;
        EXPECT_TRUE(ReadText(dir / "out/game.bin") == data) << "the file on disk equals the served one";
    }
};

TEST_F(DemoSkin, DownloadsFromNginxAndEndsByItself)
{
    EXPECT_EQ(Run("QUENBRY_DISPLAY=headless"), 0) << ReadText(dir / "output.txt");
    ExpectFinishedDownload();
}

TEST_F(DemoSkin, TheDialogShowsOnAnXServer)
{
    XvfbServer server;
    ASSERT_TRUE(server.Start(640, 440, true)) << "Xvfb did not start";
    // The dialog stands at (120, 90); its title bar is the background picture's.
    const std::vector<uint8_t> title = BmpRegion(ReadText(skinFolder + "/background.bmp"), 4, 4, 200, 22);
    std::atomic<int> exitCode{-2};
    std::thread program([&] { exitCode = Run("DISPLAY=" + server.display + " QUENBRY_DISPLAY=x11"); });
    bool shown = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!shown && exitCode == -2 && std::chrono::steady_clock::now() < deadline)
        shown = server.Grab(124, 94, 200, 22) == title;
    program.join();
    EXPECT_TRUE(shown) << "the dialog's title bar never appeared on the screen";
    EXPECT_EQ(exitCode.load(), 0) << ReadText(dir / "output.txt");
    ExpectFinishedDownload();
}

} // namespace
