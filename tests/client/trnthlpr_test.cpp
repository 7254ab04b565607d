// The download helper: source patterns on parsed hosts, the IP-filter file formats,
// options turned into engine settings, and the creation of a download from a
// metainfo or a plain file on nginx with every set-up error code.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/alert.h"
#include "base/base.h"
#include "base/bitbase.h"
#include "base/cache.h"
#include "base/ipfilter.h"
#include "base/manager.h"
#include "client/trnthlpr.h"
#include "client/trntcnfg.h"
#include "base/trnsport.h"
#include "platform/kernel.h"
#include "platform/shell.h"
#include "runtime/ozul-str.h"
#include "runtime/textlist.h"
#include "support/http_peers.h"
#include "support/metainfo.h"

namespace fs = std::filesystem;

namespace {

// Owns one config store for the length of a test. The constructor loads the helper's defaults
// first, so whatever a test sets afterwards is applied on top of them. Pass it by reference, as
// the lambda startAndClose does: a copy would hold the same pointer and destroy the store a second
// time.
struct Options {
    ConfigExStruct *store = nullptr;
    Options()
    {
        ConfigEx_Create(&store);
        ConfigEx_SetQuiet(store);
        TorrentHelper_SetDefaultOptions(store);
    }
    ~Options() { ConfigEx_Destroy(&store); }
    // An option counts as coming from the skin unless the caller passes another source. The source
    // matters: TorrentBase is honoured from here but ignored with CONFIGEX_SOURCE_COMMAND_LINE.
    void Set(const char *name, const std::string &value, int32_t flags = CONFIGEX_SOURCE_SKIN)
    {
        ConfigEx_SetOption(store, nullptr, name, value.c_str(), flags);
    }
    // For options that may hold several values, one call per value, such as the patterns of
    // AcceptableSourceList.
    void Add(const char *name, const std::string &value) { ConfigEx_AddOption(store, nullptr, name, value.c_str()); }
};

TEST(TorrentHelperSource, PatternsMatchOnTheParsedHostAndPort)
{
    struct Case {
        const char *pattern, *source;
        int accepted;
    } cases[] = {
        {"http://good.example", "http://good.example/set.torrent", 1},
        {"http://good.example", "HTTP://GOOD.example/a/b", 1},
        {"http://good.example", "http://good.example.evil.net/set.torrent", 0},
        {"http://good.example", "http://good.example:1@evil.net/", 0},
        {"http://good.example", "http://user@good.example/", 0},
        {"http://good.example", "http://good.example:8080/", 0},
        {"http://good.example:8080/pub/", "http://good.example:8080/pub/set.torrent", 1},
        {"http://good.example:8080/pub/", "http://good.example:8080/other/set.torrent", 0},
        {"http://good.example/pub", "http://good.example/pub/x", 1},
        {"http://*.good.example/", "http://cdn.good.example/x", 1},
        {"http://*.good.example/", "http://cdn.evil.example/x", 0},
        {"http://good.example/", "https://good.example/x", 0},
        {"http://good.example/", "not a url", 0},
    };
    for (const Case &c : cases) {
        // A new store for each row, because added patterns accumulate and one from an earlier row
        // could accept a later row's source.
        Options options;
        options.Add("AcceptableSourceList", c.pattern);
        EXPECT_EQ(TorrentHelper_SourceAccepted(options.store, c.source), c.accepted) << c.pattern << " " << c.source;
    }
    Options none;
    EXPECT_EQ(TorrentHelper_SourceAccepted(none.store, "http://anything/"), 1) << "no list accepts every source";
    // The source matches just the second pattern, so a check that gave up after the first would
    // fail here.
    Options two;
    two.Add("AcceptableSourceList", "http://a.example/");
    two.Add("AcceptableSourceList", "http://b.example/");
    EXPECT_EQ(TorrentHelper_SourceAccepted(two.store, "http://b.example/x"), 1);
}

// What is missing is the total less what exists, and the free space must be strictly greater: with
// 40 of 100 bytes present, 60 free bytes are refused and 61 are enough.
TEST(TorrentHelperSource, FreeSpaceMustExceedWhatIsMissing)
{
    // In the row 100, 150, 0 more exists than the total. An unsigned subtraction would wrap to a
    // huge number there, so this case has to count as nothing missing, which suffices even with no
    // free space. The last row needs arithmetic wider than 32 bits.
    struct Case {
        uint64_t total, existing, freeSpace;
        int suffices;
    } cases[] = {{100, 0, 101, 1}, {100, 0, 100, 0}, {100, 40, 60, 0}, {100, 40, 61, 1}, {100, 150, 0, 1},
                 {1ull << 40, 0, (1ull << 40) + 1, 1}};
    for (const Case &c : cases)
        EXPECT_EQ(TorrentHelper_SpaceSuffices(c.total, c.existing, c.freeSpace), c.suffices)
            << c.total << " " << c.existing << " " << c.freeSpace;
}

// ---- IP filter files ------------------------------------------------------------------

struct FilterFixture {
    IPFilterStruct *filter = nullptr;
    // The process id keeps test processes that run at the same time from sharing the file. A test
    // that needs the file writes it; the removal in the destructor does no harm when there is
    // none.
    std::string path = "/tmp/quenbry-filter-" + std::to_string(getpid()) + ".txt";
    // The alert object is shared by the whole process and not destroyed with the fixture, so it is
    // created just when an earlier test has not done so.
    FilterFixture()
    {
        if (!AlertHandle)
            Alert_Create();
        IPFilter_Create(&filter);
    }
    ~FilterFixture()
    {
        IPFilter_Destroy(&filter);
        fs::remove(path);
    }
    // A result of 0 from IPFilter_Check means denied. The parser's result is not looked at and the
    // bytes start uninitialised, so pass nothing but well-formed dotted addresses.
    bool Denies(const char *address)
    {
        uint8_t bytes[4];
        String_ParseIPv4(address, bytes);
        return IPFilter_Check(filter, bytes, 0) == 0;
    }
};

TEST(TorrentHelperFilter, SniffingFindsTheColumnOfRanges)
{
    struct Case {
        const char *name;
        std::string text;
        char delimiter;
        int found;
        int32_t field;
    } cases[] = {
        {"antip2p", "# list\nSome Name:1.2.3.0-1.2.3.255\nOther:5.6.7.0-5.6.7.9\n", ':', 1, 1},
        {"ipfilter", "001.002.003.000 - 001.002.003.255 , 000 , Name\n009.009.009.000 - 009.009.009.009 , 000 , B\n",
         ',', 1, 0},
        {"five lines", "", ':', 1, 1},
        {"thirty lines, ten ranges", "", ':', 0, 0},
    };
    // Five lines that all carry ranges are enough for a decision, so a short list is still
    // recognised.
    for (int i = 0; i < 5; i++)
        cases[2].text += "N" + std::to_string(i) + ":1.1.1." + std::to_string(i) + "-1.1.1.200\n";
    // Ten of thirty lines carry a range and the other twenty hold words after the colon; a third
    // is too few for the column to be accepted.
    for (int i = 0; i < 30; i++)
        cases[3].text += i < 10 ? "N:2.2.2.2-2.2.2.9\n" : "Name " + std::to_string(i) + ":words here\n";
    for (const Case &c : cases) {
        TextListStruct *list = nullptr;
        TextList_Create(&list);
        TextList_SetKeepCase(list);
        TextList_LoadBuffer(list, static_cast<int32_t>(c.text.size()), c.text.c_str());
        TextList_SetDelimiters(list, c.delimiter, '\\', '"');
        int32_t average = -1, field = -1;
        EXPECT_EQ(TorrentHelper_SniffFilterFile(list, &average, &field), c.found) << c.name;
        // The column means something just when one was found, so it is left unchecked otherwise.
        if (c.found) {
            EXPECT_EQ(field, c.field) << c.name;
        }
        TextList_Destroy(&list);
    }
}

// Deny rules from the file and from FilterLAN must add up in one filter. The file's leading
// comment line must not disturb the reading of the two ranges below it.
TEST(TorrentHelperFilter, FileRangesAndLanRangesBecomeDenyRules)
{
    FilterFixture fixture;
    std::ofstream(fixture.path) << "# comment\nBad people:8.8.4.0-8.8.4.255\nMore:9.9.9.1-9.9.9.3\n";
    Options options;
    options.Set("FilterFilename", fixture.path);
    options.Set("FilterEnabled", "TRUE");
    options.Set("FilterLAN", "TRUE");
    TorrentHelper_SetupIpFilter(options.store, fixture.filter);
    // The first two addresses lie in the file's ranges. The others are covered by no line of the
    // file, so they can be denied just through FilterLAN.
    for (const char *denied : {"8.8.4.7", "9.9.9.2", "10.1.2.3", "127.0.0.1", "172.20.0.1", "192.168.1.1",
                               "169.254.3.3", "192.0.2.9", "0.1.2.3"})
        EXPECT_TRUE(fixture.Denies(denied)) << denied;
    for (const char *allowed : {"8.8.5.1", "9.9.9.4", "172.32.0.1", "11.0.0.1"})
        EXPECT_FALSE(fixture.Denies(allowed)) << allowed;
}

// Neither FilterFilename nor FilterEnabled is set here, so the LAN rules must depend on FilterLAN
// alone.
TEST(TorrentHelperFilter, LanRangesWithoutAFilterFile)
{
    FilterFixture fixture;
    Options options;
    options.Set("FilterLAN", "TRUE");
    TorrentHelper_SetupIpFilter(options.store, fixture.filter);
    EXPECT_TRUE(fixture.Denies("10.0.0.1"));
    EXPECT_FALSE(fixture.Denies("8.8.8.8"));
}

// ---- Engine settings --------------------------------------------------------------------

class TorrentHelperEngine : public ::testing::Test {
  protected:
    ManagerStruct *manager = nullptr;
    Options options;
    // The transport is started before the manager is created, and TearDown undoes the two in the
    // opposite order. The options outlive both, since they are destroyed with the fixture object
    // after TearDown.
    void SetUp() override
    {
        if (!AlertHandle)
            Alert_Create();
        ASSERT_EQ(Transport_Startup(), 1);
        Manager_Create(&manager);
    }
    void TearDown() override
    {
        Manager_Destroy(&manager);
        Transport_Cleanup();
    }
};

// The same manager takes the options three times, so each application must overwrite what the one
// before it left. With both port names set, Port is expected to win over ListenPort.
TEST_F(TorrentHelperEngine, ManagerSettingsWithTheLaterNameWinning)
{
    options.Set("CacheSize", "32000"); // the application's default
    options.Set("ListenPort", "7001");
    options.Set("Port", "7002");
    TorrentHelper_ApplyManagerOptions(manager, options.store);
    int32_t port = 0;
    Manager_GetListenPort(manager, &port);
    EXPECT_EQ(port, 7002);
    CacheManagerStruct *cache = nullptr;
    Manager_GetCache(manager, &cache);
    uint64_t limit = 0;
    int32_t enabled = -1;
    CacheManager_GetLimit(cache, &limit);
    CacheManager_GetEnabled(cache, &enabled);
    EXPECT_EQ(limit, 32768000u) << "the default 32000 KiB";
    EXPECT_EQ(enabled, 1);
    // Zero switches the cache off, so the enabled flag is checked here and not the limit.
    options.Set("CacheSize", "0");
    TorrentHelper_ApplyManagerOptions(manager, options.store);
    CacheManager_GetEnabled(cache, &enabled);
    EXPECT_EQ(enabled, 0);
    options.Set("CacheSize", "3000000"); // KiB times 1024 passes 32 bits
    TorrentHelper_ApplyManagerOptions(manager, options.store);
    CacheManager_GetLimit(cache, &limit);
    // 3000000 KiB are 3,072,000,000 bytes, above the signed 32-bit maximum of 2,147,483,647. The
    // multiplication has to be done in 64 bits, or the limit would come out wrong.
    EXPECT_EQ(limit, 3000000ull * 1024);
}

TEST_F(TorrentHelperEngine, DownloadSettingsWithInversesAndSeedModes)
{
    ManagerMemberStruct *member = nullptr;
    Manager_AddMember(manager, &member);
    BaseStruct *download = nullptr;
    ManagerMember_GetBase(member, &download);
    BitBaseStruct *swarm = nullptr;
    Base_GetBitBase(download, &swarm);
    struct Case {
        const char *seedMode;
        int32_t mode;
    } modes[] = {{"stealth", 2}, {"SUPER", 1}, {"Normal", 0}, {"other", 0}};
    // Two pairs of names that reach the same setting with conflicting values. NoPeer is an
    // inverse, so TRUE writes 0 over the 1 from AllowBitBase, and MaxPeers with 44 replaces the 33
    // of PeerConnectMax.
    options.Set("AllowBitBase", "TRUE");
    options.Set("NoPeer", "TRUE");
    options.Set("PeerConnectMax", "33");
    options.Set("MaxPeers", "44");
    // The rows share one download. "Normal" after "SUPER" therefore shows that the mode is really
    // written back to 0 and not left at 1.
    for (const Case &c : modes) {
        options.Set("PeerSeedMode", c.seedMode);
        TorrentHelper_ApplyBaseOptions(member, options.store);
        int32_t mode = -1;
        BitBase_GetSeedingMode(swarm, &mode);
        EXPECT_EQ(mode, c.mode) << c.seedMode;
    }
    int32_t flag = -1, peers = 0;
    Base_GetAllowBitBase(download, &flag);
    EXPECT_EQ(flag, 0) << "NoPeer is read after AllowBitBase";
    BitBase_GetMaxPeers(swarm, &peers);
    EXPECT_EQ(peers, 44);
    // Close comes before release, since the close still needs the member pointer that the release
    // is given by address.
    Manager_CloseMember(member, manager);
    Manager_ReleaseMember(manager, &member);
}

// ---- Creating the download ------------------------------------------------------------------

class TorrentHelperStart : public TorrentHelperEngine {
  protected:
    NginxPeer nginx;
    HttpTempDir work;
    std::string answers;
    // The size also serves the free-space test: 70000 bytes are more than the 60000 that its
    // replaced statvfs reports.
    std::vector<SourceFile> files = {{"game.dat", std::string(70000, 'g')}};
    std::string base;

    // The order matters: the base class makes the manager, then the server is started, and its
    // port goes into the base URL that the metainfo carries. The content is served both below
    // data/, for the metainfo, and as plain.bin, for a download without one.
    void SetUp() override
    {
        TorrentHelperEngine::SetUp();
        ASSERT_TRUE(nginx.Start());
        base = "http://127.0.0.1:" + std::to_string(nginx.port) + "/";
        std::string meta = MetaInfo(files, 32768, {base + "data/"});
        fs::create_directories(nginx.Root() + "/data/set");
        std::ofstream(nginx.Root() + "/set.torrent", std::ios::binary) << meta;
        std::ofstream(nginx.Root() + "/data/set/game.dat", std::ios::binary) << files[0].data;
        std::ofstream(nginx.Root() + "/plain.bin", std::ios::binary) << files[0].data;
        answers = work.path + "/answers";
        setenv("QUENBRY_DIALOG_ANSWERS", answers.c_str(), 1);
        Shell_ResetRecords();
        options.Set("OutputPath", work.path + "/out/");
    }
    void TearDown() override
    {
        unsetenv("QUENBRY_DIALOG_ANSWERS");
        nginx.Stop();
        TorrentHelperEngine::TearDown();
    }
    // Replaces the whole file, so rules from an earlier call are gone. The stream is a temporary
    // that is closed at the end of the statement, so the rules are on disk before the next Start.
    void Answer(const std::string &rules) { std::ofstream(answers) << rules; }
    // Gives back the helper's last error and checks on the way that the return value agrees with
    // it: 1 exactly when the code is 0. The code begins at -1, which no test expects, so a value
    // that was never filled in shows up in the caller's comparison.
    int32_t Start(const std::string &source, int32_t type, ManagerMemberStruct **member = nullptr)
    {
        int ok = TorrentHelper_StartDownload(source.c_str(), type, options.store, manager, member);
        int32_t code = -1;
        TorrentHelper_GetLastError(&code);
        EXPECT_EQ(ok, code == 0 ? 1 : 0);
        return code;
    }
    int32_t MemberCount()
    {
        int32_t count = 0;
        ManagerMemberStruct *member = nullptr;
        for (int more = Manager_FirstMember(manager, &member); more && member;
             more = Manager_NextMember(manager, member, &member))
            count++;
        return count;
    }
};

TEST_F(TorrentHelperStart, ErrorCodesOfTheSetUp)
{
    // Type 3 goes with the metainfo sources and type 5 with the plain files. A missing file gives
    // a different code for each, and just the metainfo case has a text. The unacceptable row
    // differs from the server's address in the port alone.
    struct Case {
        const char *name;
        std::string source;
        int32_t type;
        std::string acceptable;
        int32_t code;
        const char *text;
    } cases[] = {
        {"metainfo", base + "set.torrent", 3, "", 0, ""},
        {"plain file", base + "plain.bin", 5, "", 0, ""},
        {"metainfo missing", base + "none.torrent", 3, "", 1, "Unable to initialize content from meta file"},
        {"plain file missing", base + "none.bin", 5, "", 5, ""},
        {"unacceptable", base + "set.torrent", 3, "http://127.0.0.1:1/", 6, "Unacceptable source"},
        {"acceptable prefix", base + "set.torrent", 3, base, 0, ""},
        {"no source text", "", 3, "", 7, "Unable to initialize content from url"},
    };
    for (const Case &c : cases) {
        // Fresh options for each row, so that an acceptable pattern does not carry over to the
        // rows after it.
        Options fresh;
        fresh.Set("OutputPath", work.path + "/out/");
        if (!c.acceptable.empty())
            fresh.Add("AcceptableSourceList", c.acceptable);
        ManagerMemberStruct *member = nullptr;
        int ok = TorrentHelper_StartDownload(c.source.c_str(), c.type, fresh.store, manager, &member);
        int32_t code = -1;
        TorrentHelper_GetLastError(&code);
        // The helper is given no size, so this buffer must be large enough for whatever text it
        // writes.
        char text[320];
        TorrentHelper_GetErrorText(text);
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(ok, c.code == 0) << c.name;
        EXPECT_STREQ(text, c.text) << c.name;
        // Two rows start the same content, which is refused with code 2 while an earlier download
        // of it is open. Each successful row therefore closes its own, which also keeps the count
        // of zero valid for the failing rows.
        if (member) {
            Manager_CloseMember(member, manager);
            Manager_ReleaseMember(manager, &member);
        } else {
            EXPECT_EQ(MemberCount(), 0) << c.name << ": a failed set-up leaves no download";
        }
        Manager_ReapMembers(manager, 1);
    }
}

// The first download has to stay open during the second start, as that is what brings about code
// 2.
TEST_F(TorrentHelperStart, SecondDownloadOfTheSameContentIsRefused)
{
    ManagerMemberStruct *first = nullptr;
    ASSERT_EQ(Start(base + "set.torrent", 3, &first), 0);
    EXPECT_EQ(Start(base + "set.torrent", 3), 2);
    Manager_CloseMember(first, manager);
    Manager_ReleaseMember(manager, &first);
}

TEST_F(TorrentHelperStart, TorrentBaseJoinsTheSourceOnlyFromTrustedSources)
{
    // The code is read after the download has been closed and reaped, so this relies on those
    // calls leaving the helper's last error alone.
    auto startAndClose = [&](Options &with, const std::string &source, int32_t type) {
        ManagerMemberStruct *member = nullptr;
        TorrentHelper_StartDownload(source.c_str(), type, with.store, manager, &member);
        if (member) {
            Manager_CloseMember(member, manager);
            Manager_ReleaseMember(manager, &member);
        }
        Manager_ReapMembers(manager, 1);
        int32_t code = -1;
        TorrentHelper_GetLastError(&code);
        return code;
    };
    // The bare file name is no URL by itself, so code 0 can come just from joining it to the base.
    options.Set("TorrentBase", base);
    EXPECT_EQ(startAndClose(options, "set.torrent", 3), 0) << "folder URL and file name joined";
    // From the command line it is not taken: the full source stays unprefixed.
    Options commandLine;
    commandLine.Set("OutputPath", work.path + "/out2/");
    // Were this value taken, the source would turn into a path below nothing/, where the server
    // has no file, and the code would be 1. Code 0 shows that it was ignored.
    commandLine.Set("TorrentBase", base + "nothing/", CONFIGEX_SOURCE_COMMAND_LINE);
    EXPECT_EQ(startAndClose(commandLine, base + "set.torrent", 3), 0);
    // The same useless prefix, now from the skin. The plain file still loads, while the metainfo
    // is looked for in the wrong place and fails with code 1.
    options.Set("TorrentBase", base + "nothing/");
    EXPECT_EQ(startAndClose(options, base + "plain.bin", 5), 0) << "a plain file never takes the prefix";
    EXPECT_EQ(startAndClose(options, base + "set.torrent", 3), 1) << "a metainfo always does";
}

TEST_F(TorrentHelperStart, CancelledFolderDialogRemovesTheSuggestedFolder)
{
    Answer("folder-cancel\n");
    options.Set("OutputPath", "{BrowseForFolder}");
    // Neither level of this path exists beforehand, so finding it absent afterwards means that a
    // cancelled dialog leaves nothing behind there.
    const std::string suggested = work.path + "/suggested/deeper";
    options.Set("SuggestedOutputPath", suggested);
    EXPECT_EQ(Start(base + "set.torrent", 3), 3);
    EXPECT_FALSE(fs::exists(suggested));
    ASSERT_GE(Shell_GetDialogCount(), 1);
    ShellDialogRecord record;
    Shell_GetDialog(0, &record);
    EXPECT_EQ(record.kind, SHELL_DIALOG_FOLDER);
    EXPECT_STREQ(record.caption, "Please select the path downloads should be placed in:");
}

TEST_F(TorrentHelperStart, ChosenFolderIsTakenAndOverwriteNoWithAFixedPathEnds)
{
    const std::string chosen = work.path + "/chosen";
    fs::create_directories(chosen);
    Answer("folder " + chosen + "\n");
    options.Set("OutputPath", "{BrowseForFolder}");
    ManagerMemberStruct *member = nullptr;
    EXPECT_EQ(Start(base + "set.torrent", 3, &member), 0);
    // The first download must be gone before the next start: the content is the same, and an open
    // one would give code 2 instead of the expected 3.
    Manager_CloseMember(member, manager);
    Manager_ReleaseMember(manager, &member);
    Manager_ReapMembers(manager, 1);

    // A fixed folder holding a file of another size: the question, then No.
    fs::create_directories(work.path + "/fixed");
    // Five bytes against the 70000 of the content, so the sizes differ and the overwrite question
    // is due.
    std::ofstream(work.path + "/fixed/game.dat") << "short";
    options.Set("OutputPath", work.path + "/fixed/");
    Answer("message *overwrite* -> No\n");
    // Drops the record of the folder dialog above, so that the count below covers this start
    // alone.
    Shell_ResetRecords();
    EXPECT_EQ(Start(base + "set.torrent", 3), 3);
    EXPECT_EQ(Shell_GetDialogCount(), 1) << "asked once, not again and again";
}

// The disk reports 60000 free bytes (blocks of 1 byte) whatever the folder.
static int SixtyThousandBytesFree(const char *, struct statvfs *out)
{
    *out = {};
    // Free space is a block size times the available blocks. Both size fields are 1, so the result
    // is 60000 whichever of them the caller multiplies by.
    out->f_frsize = 1;
    out->f_bsize = 1;
    out->f_bavail = 60000;
    return 0;
}

// What exists is measured by allocated blocks and not by file size. The sparse file has the full
// size but almost no blocks, so about 70000 bytes are missing and 60000 free are too few. For the
// written file nothing is missing, so the same 60000 do not matter.
TEST_F(TorrentHelperStart, FreeSpaceCountsTheBlocksOfSparseFiles)
{
    struct Case {
        const char *name;
        bool sparse;
        int32_t code;
    } cases[] = {
        {"a sparse file of the full size holds nothing: all 70000 bytes are missing", true, 4},
        {"a written file holds its bytes: nothing is missing", false, 0},
    };
    ASSERT_EQ(PlatformTest_Override("statvfs", SixtyThousandBytesFree), 1);
    int index = 0;
    for (const Case &c : cases) {
        // Each row has its own folder, so the second does not find the file of the first.
        const std::string folder = work.path + "/space" + std::to_string(index++) + "/";
        fs::create_directories(folder);
        const std::string path = folder + "game.dat";
        if (c.sparse) {
            // The file is made empty and then stretched; the added range has no data written to
            // it, which is what leaves the hole.
            std::ofstream{path};
            fs::resize_file(path, files[0].data.size());
        } else {
            std::ofstream(path, std::ios::binary) << files[0].data;
        }
        KernelStatStruct status;
        // Checks the premise before the helper runs: both files have the content's size and differ
        // just in their blocks. Blocks are allocated whole, so the written file may hold more than
        // its size, hence the comparison with at least.
        ASSERT_EQ(Kernel_FileStat(path.c_str(), &status), 1);
        ASSERT_EQ(status.size, files[0].data.size());
        if (c.sparse)
            ASSERT_LT(status.allocated, 60000u) << "the file system keeps holes";
        else
            ASSERT_GE(status.allocated, status.size);
        options.Set("OutputPath", folder);
        Shell_ResetRecords();
        ManagerMemberStruct *member = nullptr;
        EXPECT_EQ(Start(base + "set.torrent", 3, &member), c.code) << c.name;
        // The sizes equal the content's: never the overwrite question, at most the
        // message about the space.
        ASSERT_EQ(Shell_GetDialogCount(), c.code == 0 ? 0 : 1) << c.name;
        if (c.code != 0) {
            ShellDialogRecord record;
            Shell_GetDialog(0, &record);
            EXPECT_STREQ(record.text, "The selected drive does not have enough free space.") << c.name;
        }
        if (member) {
            Manager_CloseMember(member, manager);
            Manager_ReleaseMember(manager, &member);
        }
        Manager_ReapMembers(manager, 1);
    }
    // The replacement applies to the process and not to this fixture, so later tests need the real
    // call back.
    PlatformTest_Restore("statvfs");
}

} // namespace
