// The demo skin in the real program on the headless display: its dialog loads with
// every picture and the font, its script starts a URL download from nginx, shows it
// and ends the program by itself once the file is complete.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/http_peers.h"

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

TEST(DemoSkin, DownloadsFromNginxAndEndsByItself)
{
    char pattern[] = "/tmp/quenbry-demo-skin-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    fs::copy_file(FromEnvironment("QUENBRY_BINARY_DIR", "..") + "/quenbry", dir / "quenbry");
    fs::copy(FromEnvironment("QUENBRY_SOURCE_DIR", "../..") + "/skins/demo", dir / "demo");

    NginxPeer nginx;
    ASSERT_TRUE(nginx.Start("limit_rate 1m;"));
    std::string data(1500000, 0);
    for (uint32_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>((i * 2654435761u) >> 24);
    std::ofstream(nginx.Root() + "/game.bin", std::ios::binary) << data;
    std::ofstream(dir / "demo/dynamic.xml")
        << "<?xml version=\"1.0\"?><Application><Options><UniqueName>DemoSkin-" << getpid()
        << "</UniqueName><ListenActive>FALSE</ListenActive><OutputPath>" << (dir / "out").string()
        << "/</OutputPath><URL>http://127.0.0.1:" << nginx.port << "/game.bin</URL></Options></Application>";

    const int status = std::system(("cd " + dir.string() + " && XDG_CACHE_HOME=" + (dir / "cache").string() +
                                    " QUENBRY_DISPLAY=headless timeout 30 ./quenbry -debug -skin demo >output.txt 2>&1")
                                       .c_str());
    const std::string log = ReadText(dir / "debug.log");
    const std::string tail = log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(dir / "output.txt") << tail;
    EXPECT_NE(log.find("Demo download finished: 100.0% of 1.43 MB"), std::string::npos) << tail;
    EXPECT_NE(log.find("Demo ended in ["), std::string::npos) << tail;
    for (const char *fault : {"Failed to load", "execution failed", "Not all memory was free'd"})
        EXPECT_EQ(log.find(fault), std::string::npos) << fault << "\n" << tail;
    EXPECT_TRUE(ReadText(dir / "out/game.bin") == data) << "the file on disk equals the served one";
    nginx.Stop();
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

} // namespace
