// The real quenbry program with the demo skin on a virtual X server with a
// compositor. A paused download whose shown values no longer change is on the
// screen exactly as the same program draws it on the headless display, blended over
// the root window's colour; and a click on Close while a download runs ends the
// program with exit code 0, the partial file kept.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bmp_file.h"
#include "support/built_files.h"
#include "support/http_peers.h"
#include "support/metainfo.h"
#include "support/wait_until.h"
#include "support/xvfb.h"

namespace fs = std::filesystem;

namespace {

using built_files::Built;
using built_files::ReadText;

const uint32_t RootColour = 0x3C7A5A; // no colour of the demo skin's pictures
const int ScreenWidth = 640, ScreenHeight = 440;

// A number the skin's XML gives an object: the first <tag> after <Object Name="name".
int SkinNumber(const std::string &xml, const std::string &name, const std::string &tag)
{
    const size_t object = xml.find("<Object Name=\"" + name + "\"");
    const size_t open = xml.find("<" + tag + ">", object);
    if (object == std::string::npos || open == std::string::npos)
        return -1;
    return std::atoi(xml.c_str() + open + tag.size() + 2);
}

struct Rect {
    int x, y, width, height;
};

// A window's last picture as the headless display keeps it: premultiplied B, G, R, A
// rows top-down, and where the window stood.
struct KeptPicture {
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<uint8_t> bgra;
};

bool ReadKeptPicture(const fs::path &path, KeptPicture *picture)
{
    const std::string file = ReadText(path);
    const size_t end = file.find("ENDHDR\n");
    if (file.compare(0, 3, "P7\n") != 0 || end == std::string::npos)
        return false;
    std::istringstream header(file.substr(3, end - 3));
    for (std::string line; std::getline(header, line);) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "#")
            words >> key >> picture->x >> picture->y; // "# at X Y"
        else if (key == "WIDTH")
            words >> picture->width;
        else if (key == "HEIGHT")
            words >> picture->height;
    }
    const size_t bytes = size_t(picture->width) * size_t(picture->height) * 4;
    if (file.size() != end + 7 + bytes)
        return false;
    picture->bgra.assign(file.begin() + long(end + 7), file.end());
    return true;
}

// x / 255 rounded to the nearest, as the X server's renderer computes it.
uint8_t Divide255(uint32_t x)
{
    x += 128;
    return uint8_t((x + (x >> 8)) >> 8);
}

// The screen's R, G, B bytes over area when the compositor lays the premultiplied
// picture over the root colour (Over: source + destination * (1 - source alpha)).
std::vector<uint8_t> Composite(const KeptPicture &picture, const Rect &area, uint32_t root)
{
    const uint8_t rootRgb[3] = {uint8_t(root >> 16), uint8_t(root >> 8), uint8_t(root)};
    std::vector<uint8_t> out;
    for (int y = area.y; y < area.y + area.height; y++)
        for (int x = area.x; x < area.x + area.width; x++) {
            const int px = x - picture.x, py = y - picture.y;
            const bool inside = px >= 0 && py >= 0 && px < picture.width && py < picture.height;
            const uint8_t *p = inside ? &picture.bgra[(size_t(py) * size_t(picture.width) + size_t(px)) * 4] : nullptr;
            for (int c = 0; c < 3; c++)
                out.push_back(p ? uint8_t(p[2 - c] + Divide255(rootRgb[c] * (255u - p[3]))) : rootRgb[c]);
        }
    return out;
}

// Where two R, G, B rectangles of area differ: the count and the first pixel.
std::string Differences(const std::vector<uint8_t> &seen, const std::vector<uint8_t> &expected, const Rect &area)
{
    if (seen.size() != expected.size())
        return "no picture grabbed";
    size_t count = 0, first = 0;
    int largest = 0;
    for (size_t i = 0; i < seen.size(); i += 3) {
        int difference = 0;
        for (size_t c = 0; c < 3; c++)
            difference = std::max(difference, std::abs(int(seen[i + c]) - int(expected[i + c])));
        if (difference && count++ == 0)
            first = i;
        largest = std::max(largest, difference);
    }
    if (count == 0)
        return "equal";
    const size_t pixel = first / 3;
    char text[200];
    snprintf(text, sizeof text, "%zu pixels differ (by up to %d); first at (%d, %d): seen %d,%d,%d expected %d,%d,%d",
             count, largest, area.x + int(pixel % size_t(area.width)), area.y + int(pixel / size_t(area.width)),
             seen[first], seen[first + 1], seen[first + 2], expected[first], expected[first + 1], expected[first + 2]);
    return text;
}

class DemoSkinOnX : public ::testing::Test {
  protected:
    fs::path dir;
    NginxPeer nginx;
    XvfbServer server;
    std::string data = std::string(700000, 0);
    std::string skin; // the demo's dialog XML
    std::atomic<int> exitCode{-2};
    std::thread program;

    void SetUp() override
    {
        char pattern[] = "/tmp/quenbry-x11-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        fs::copy_file(Built("quenbry"), dir / "quenbry");
        const char *source = std::getenv("QUENBRY_SOURCE_DIR");
        fs::copy(fs::absolute(source ? source : "../..") / "skins/demo", dir / "demo");
        skin = ReadText(dir / "demo/skin.xml");
        for (uint32_t i = 0; i < data.size(); i++)
            data[i] = static_cast<char>((i * 2654435761u) >> 24);
    }
    void TearDown() override
    {
        server.Stop(); // a program still showing its dialog ends with its display
        if (program.joinable())
            program.join();
        nginx.Stop();
        fs::remove_all(dir);
    }
    // nginx serves the content under data/ (extra: its directives) and a metainfo
    // naming that folder as the reliable source; the options point the program at it.
    void ServeContent(const std::string &extra)
    {
        ASSERT_TRUE(nginx.Start(extra));
        const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port) + "/";
        fs::create_directories(nginx.Root() + "/data");
        std::ofstream(nginx.Root() + "/data/game.bin", std::ios::binary) << data;
        std::ofstream(nginx.Root() + "/set.torrent", std::ios::binary)
            << MetaInfo({{"game.bin", data}}, 65536, {base + "data/"});
        std::ofstream(dir / "demo/dynamic.xml")
            << "<?xml version=\"1.0\"?><Application><Options><UniqueName>DemoSkinOnX-" << getpid()
            << "</UniqueName><ListenActive>FALSE</ListenActive><OutputPath>" << (dir / "out").string()
            << "/</OutputPath><Torrent>" << base << "set.torrent</Torrent></Options></Application>";
    }
    // Runs the program to its end (bounded); its exit code, -1 when it did not exit.
    int Run(const std::string &environment)
    {
        const int status = std::system(("cd " + dir.string() + " && XDG_CACHE_HOME=" + (dir / "cache").string() +
                                        " " + environment + " timeout 30 ./quenbry -debug -skin demo >output.txt 2>&1")
                                           .c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Runs the program on the X server in a thread of its own (environment: more
    // variables for it).
    void StartOnServer(const std::string &environment = "")
    {
        exitCode = -2;
        const std::string all = environment + " DISPLAY=" + server.display + " QUENBRY_DISPLAY=x11";
        program = std::thread([this, all] { exitCode = Run(all); });
    }
    bool Ended(int timeoutMs)
    {
        return WaitUntil(timeoutMs, [&] { return exitCode != -2; }, 20);
    }
    std::string Log() { return ReadText(dir / "debug.log"); }
    std::string Tail()
    {
        const std::string log = Log();
        return ReadText(dir / "output.txt") + log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }
    void ExpectCleanEnd()
    {
        const std::string log = Log();
        for (const char *fault : {"Failed to load", "execution failed", "Not all memory was free'd"})
            EXPECT_EQ(log.find(fault), std::string::npos) << fault << "\n" << Tail();
    }
};

// The dialog's alpha as grey levels: a strip along the top that runs from clear to
// opaque (every level once at least), clear 8 x 8 corners at the bottom, opaque
// elsewhere.
void WriteMask(const fs::path &path, int width, int height)
{
    BmpFile mask;
    mask.width = width;
    mask.height = height;
    for (int y = height - 1; y >= 0; y--) { // rows bottom-up
        std::vector<uint8_t> row;
        for (int x = 0; x < width; x++) {
            uint8_t level = 255;
            if (y < 24)
                level = uint8_t(x * 255 / (width - 1));
            else if (y >= height - 8 && (x < 8 || x >= width - 8))
                level = 0;
            row.insert(row.end(), {level, level, level});
        }
        mask.Row(row);
    }
    const std::vector<uint8_t> file = mask.Build();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(file.data()), long(file.size()));
}

// The demo skin with mask.bmp as its dialog's alpha, and its finish replaced by a
// stop: once the whole content set is there the download is paused at 100% with
// nothing moving (no transfer ever ran, so the speeds and the graph stay at zero),
// and the program ends 1.5 s later.
std::string PausingSkin(std::string xml)
{
    const std::string background = "<BackgroundImage>background.bmp</BackgroundImage>";
    xml.insert(xml.find(background) + background.size(), "<BackgroundMask>mask.bmp</BackgroundMask>");
    const std::string finish = "<Skin_RunScript><String>Demo.Finish</String><Null/></Skin_RunScript>";
    const std::string pause = "<Skin_RunScript><String>Demo.Pause</String><Null/></Skin_RunScript>";
    for (size_t at; (at = xml.find(finish)) != std::string::npos;)
        xml.replace(at, finish.size(), pause);
    const std::string scripts =
        "<Script Name=\"Demo.Pause\"><Block><SetVar><String>Ended</String><True/></SetVar><StopDownload/>"
        "<Skin_SetTimer><String>Demo.Paused</String><Float64>0.25</Float64></Skin_SetTimer></Block></Script>"
        "<Script Name=\"Demo.Paused\"><If><StringEqual><GetState/><String>Paused</String></StringEqual>"
        "<If><Not><GetVar><String>Frozen</String></GetVar></Not><Block>"
        "<SetVar><String>Frozen</String><True/></SetVar>"
        "<Debug_Print><StringExpand><String>Demo paused: {DownloadPercent}% of {TransferTotal}</String>"
        "</StringExpand></Debug_Print>"
        "<Skin_SetTimer><String>Demo.End</String><Float64>1.5</Float64></Skin_SetTimer></Block></If></If></Script>";
    xml.insert(xml.rfind("</Scripts>"), scripts);
    const std::string ended = "<SetVar><String>Ended</String><False/></SetVar>";
    xml.insert(xml.find(ended), "<SetVar><String>Frozen</String><False/></SetVar>");
    return xml;
}

TEST_F(DemoSkinOnX, PausedDownloadOnTheScreenEqualsTheHeadlessFrame)
{
    ServeContent("");
    std::ofstream(dir / "demo/skin.xml", std::ios::binary) << PausingSkin(skin);
    const int width = SkinNumber(skin, "Main", "Width"), height = SkinNumber(skin, "Main", "Height");
    WriteMask(dir / "demo/mask.bmp", width, height);
    // The content set is already there: a hash check finds it complete.
    fs::create_directories(dir / "out");
    std::ofstream(dir / "out/game.bin", std::ios::binary) << data;

    fs::create_directories(dir / "pictures");
    ASSERT_EQ(Run("QUENBRY_DISPLAY=headless QUENBRY_HEADLESS_PICTURES=" + (dir / "pictures").string()), 0) << Tail();
    ASSERT_NE(Log().find("Demo paused: 100.0% of 683.59 KB"), std::string::npos) << Tail();
    ExpectCleanEnd();
    // The dialog's picture, at the place and size the skin gives it.
    KeptPicture dialog;
    for (int i = 0; dialog.width == 0; i++) {
        const fs::path kept = dir / "pictures" / ("window-" + std::to_string(i) + ".pam");
        ASSERT_TRUE(fs::exists(kept)) << "no kept picture of the dialog";
        ASSERT_TRUE(ReadKeptPicture(kept, &dialog)) << kept;
        if (dialog.width != width || dialog.height != height)
            dialog.width = 0;
    }
    EXPECT_EQ(dialog.x, SkinNumber(skin, "Main", "WindowX"));
    EXPECT_EQ(dialog.y, SkinNumber(skin, "Main", "WindowY"));
    // The mask's every alpha reached the picture: the blending is shown for all.
    std::vector<bool> alphas(256);
    for (size_t i = 3; i < dialog.bgra.size(); i += 4)
        alphas[dialog.bgra[i]] = true;
    EXPECT_EQ(std::count(alphas.begin(), alphas.end(), true), 256);

    ASSERT_TRUE(server.Start(ScreenWidth, ScreenHeight, true)) << "Xvfb did not start";
    ASSERT_TRUE(server.SetRootColour(RootColour));
    // The dialog with a margin of root around it.
    const Rect area = {dialog.x - 4, dialog.y - 4, dialog.width + 8, dialog.height + 8};
    const std::vector<uint8_t> expected = Composite(dialog, area, RootColour);
    // Both ways the X11 backend hands its pictures over: shared memory and the wire.
    for (const char *shm : {"1", "0"}) {
        SCOPED_TRACE(std::string("QUENBRY_X11_SHM=") + shm);
        fs::remove_all(dir / "debug.log");
        StartOnServer(std::string("QUENBRY_X11_SHM=") + shm);
        std::vector<uint8_t> seen;
        const bool equal = WaitUntil(
            25000, [&] { return seen == expected || exitCode != -2; },
            [&] { seen = server.Grab(area.x, area.y, area.width, area.height); }, 20);
        EXPECT_TRUE(equal && seen == expected) << Differences(seen, expected, area);
        ASSERT_TRUE(Ended(20000));
        program.join();
        EXPECT_EQ(exitCode.load(), 0) << Tail();
        EXPECT_NE(Log().find("Demo paused: 100.0% of 683.59 KB"), std::string::npos) << Tail();
        ExpectCleanEnd();
    }
}

TEST_F(DemoSkinOnX, ClickOnCloseEndsARunningDownloadWithThePartialFileKept)
{
    // 700 kB at 50 kB/s a connection: still running seconds after it began.
    ServeContent("location /data/ { limit_rate 50k; }");
    ASSERT_TRUE(server.Start(ScreenWidth, ScreenHeight, true)) << "Xvfb did not start";
    StartOnServer();
    const int x = SkinNumber(skin, "Main", "WindowX") + SkinNumber(skin, "Close", "WindowX") +
                  SkinNumber(skin, "Close", "Width") / 2;
    const int y = SkinNumber(skin, "Main", "WindowY") + SkinNumber(skin, "Close", "WindowY") +
                  SkinNumber(skin, "Close", "Height") / 2;
    // The dialog is on the screen with the download under way: its window is there
    // and the first bytes have reached the partial file.
    const fs::path partial = dir / "out/game.bin.partial";
    std::string windows;
    ASSERT_TRUE(WaitUntil(
        15000,
        [&] {
            return (!windows.empty() && fs::exists(partial) && ReadText(partial).find_first_not_of('\0') !=
                                                                   std::string::npos) ||
                   exitCode != -2;
        },
        [&] { server.Run("xdotool search --onlyvisible --class NativeRenderSiteClass", &windows); }, 50))
        << Tail();
    ASSERT_EQ(exitCode.load(), -2) << "the program ended before the click\n" << Tail();

    ASSERT_EQ(server.Run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                         " sleep 0.1 mousedown 1 sleep 0.1 mouseup 1"),
              0);
    ASSERT_TRUE(Ended(10000)) << "the click on Close did not end the program\n" << Tail();
    EXPECT_EQ(exitCode.load(), 0) << Tail();
    const std::string log = Log();
    EXPECT_NE(log.find("Demo ended in [Downloading"), std::string::npos) << Tail();
    EXPECT_EQ(log.find("Demo download finished"), std::string::npos) << "ended by the click, not by completion";
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(dir / "out/game.bin"));
    ExpectCleanEnd();
}

} // namespace
