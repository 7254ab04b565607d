// The download's outward face: named values and their expansion, the estimate of
// the time left, setters with their refusals, the tracker key, auto-delete when a
// download stops, and settings applied by name.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <zlib.h>

#include "base/alert.h"
#include "base/base.h"
#include "base/bitbase.h"
#include "base/content.h"
#include "base/kickstrt.h"
#include "base/manager.h"
#include "base/metafile.h"
#include "base/piece.h"
#include "base/tracker.h"
#include "base/traverse.h"
#include "base/webpeer.h"
#include "net/webget.h"
#include "base/urllist.h"
#include "base/webbase.h"
#include "platform/kernel.h"
#include "runtime/thread.h"
#include "support/http_peers.h"
#include "support/log_capture.h"
#include "support/metainfo.h"
#include "support/storage_world.h"
#include "support/test_download.h"
#include "support/wait_until.h"

namespace {

// A single-file download of 100000 bytes in 32 KiB pieces (4 pieces), loaded from
// a metainfo with the given extra top-level keys (in bencode order).
struct MetaDownload {
    BaseStruct *download = nullptr;
    ContentStruct *content = nullptr;
    // The answer of Content_Load. It stays 0 when the temporary folder cannot be made, so the
    // tests assert it before they use the values.
    int loaded = 0;
    std::string log;
    explicit MetaDownload(const std::string &topKeys)
    {
        // Lives until the constructor ends, so its text is copied to log for the tests' failure
        // messages.
        LogCapture capture;
        Alert_Create();
        Base_Create(&download);
        Base_GetContent(download, &content);
        // 100000 bytes in pieces of 32768 make 4 pieces, hence 4 * 20 = 80 bytes of piece hashes.
        // They are filler, not hashes of real data, so this download serves for reading values and
        // not for checking pieces.
        std::string bencode = "d" + topKeys + "4:infod6:lengthi100000e4:name" + BencodeString("movie.bin") +
                              "12:piece lengthi32768e6:pieces80:" + std::string(80, 'h') + "ee";
        // From a file, as the application loads one: the file names the content.
        std::string folder = std::filesystem::temp_directory_path().string() + "/values_test_XXXXXX";
        // mkdtemp writes the unique name over the X characters in place, so it needs the string's
        // own writable storage.
        if (mkdtemp(folder.data()) == nullptr)
            return;
        std::filesystem::path file = std::filesystem::path(folder) / "movie.torrent";
        std::ofstream(file, std::ios::binary) << bencode;
        Content_SetSource(content, CONTENT_SOURCE_FILE, file.c_str());
        loaded = Content_Load(content);
        // The file goes right after loading: what the tests read later has to come from memory.
        std::filesystem::remove_all(folder);
        Alert_Destroy();
        log = LogCapture::Text();
    }
    ~MetaDownload() { Base_Destroy(&download); }
};

std::string Value(BaseStruct *download, const char *name, int *answer, int32_t size = BASE_TEXT_SIZE)
{
    // Filled with a visible character, so an empty or cut result shows that the call wrote the
    // terminator itself.
    std::vector<char> text(size_t(size), 'x');
    *answer = Base_GetValue(download, name, text.data(), size);
    return text.data();
}

} // namespace

TEST(BaseValues, NamedValuesOfADownloadWithKnownGeometry)
{
    // Longer than the 119 characters a metainfo value is expected to give below, so that row shows
    // the cut.
    const std::string longComment(200, 'c');
    // "a" holds the text "comment": only keys count, so MetaFile.comment is the comment.
    MetaDownload m("1:a" + BencodeString("comment") + "7:comment" + BencodeString("first  run") + "8:longtext" + BencodeString(longComment) +
                   "6:numberi42e");
    ASSERT_EQ(m.loaded, 1) << m.log;
    Content_SetDataPath(m.content, "/data/out/");
    Content_SetTargetPath(m.content, "/data/out/film.bin");
    struct Row {
        const char *name;
        int answer;
        std::string text;
    };
    // Answer 1 means that the name belongs to the download, even when its value is empty, as for a
    // missing metainfo key. Answer 0 is for names it does not know, such as HOME, which leaves
    // them to the environment in an expansion. Names match without case.
    const Row rows[] = {
        {"OutputPath", 1, "\\data\\out\\"}, // kept in the system's own form
        {"OutputFilename", 1, "/data/out/film.bin"},
        {"SourceFilename", 1, "movie.torrent"},
        {"PieceLength", 1, "32.00 KB"},
        {"PieceTotal", 1, "4"},
        {"piecetotal", 1, "4"},
        {"ConnectionsIn", 1, "0"},
        {"ConnectionsOut", 1, "0"},
        {"UniqueModifier", 1, ""},
        {"MetaFile.comment", 1, "first  run"},
        {"metafile.COMMENT", 1, "first  run"},
        {"MetaFile.longtext", 1, std::string(119, 'c')},
        {"MetaFile.number", 1, ""}, // not a text
        {"MetaFile.missing", 1, ""},
        {"MetaFile.", 1, ""},
        {"HOME", 0, ""},
        {"Output", 0, ""},
    };
    for (const Row &row : rows) {
        // Neither of the two real answers, so a row cannot pass on a value left from the row
        // before.
        int answer = -1;
        EXPECT_EQ(Value(m.download, row.name, &answer), row.text) << row.name;
        EXPECT_EQ(answer, row.answer) << row.name;
    }
    int answer = 0;
    // The output's size bounds the copy.
    EXPECT_EQ(Value(m.download, "MetaFile.comment", &answer, 6), "first");
}

TEST(BaseValues, ExpansionAsksTheDownloadThenTheEnvironment)
{
    // The note's text looks like a variable itself, which the second expansion below relies on.
    MetaDownload m("7:comment" + BencodeString("hello") + "4:note" + BencodeString("{QUENBRY_VALUES_TEST}"));
    ASSERT_EQ(m.loaded, 1);
    setenv("QUENBRY_VALUES_TEST", "from-env", 1);
    // The expansion works in place, so the array needs room for the result and not just for this
    // text. The missing comment key becomes nothing at all, which leaves the two slashes side by
    // side.
    char text[BASE_TEXT_SIZE] = "{PieceTotal}/{MetaFile.comment}/{MetaFile.none}/{QUENBRY_VALUES_TEST}";
    EXPECT_EQ(Base_ExpandVariables(m.download, text, sizeof(text)), 1);
    EXPECT_STREQ(text, "4/hello//from-env");
    // A metainfo's text is inserted as it is, never expanded in turn.
    char quoted[BASE_TEXT_SIZE] = "x{MetaFile.note}";
    EXPECT_EQ(Base_ExpandVariables(m.download, quoted, sizeof(quoted)), 1);
    EXPECT_STREQ(quoted, "x{QUENBRY_VALUES_TEST}");
    // The environment belongs to the whole process, so later tests must not find the variable.
    unsetenv("QUENBRY_VALUES_TEST");
}

namespace {

// The virtual clock for one test.
struct VirtualClock {
    // Installing and removing are tied to the object's life, so a test that ends early still gives
    // the real clock back.
    VirtualClock() { PlatformTest_ClockInstall(-1); }
    ~VirtualClock() { PlatformTest_ClockRemove(); }
    // Takes seconds and passes whole nanoseconds on: 0.5 becomes 500000000.
    void Advance(double seconds) { PlatformTest_ClockAdvance(int64_t(seconds * 1e9)); }
};

} // namespace

TEST(BaseValues, EtaNeedsASessionAMebibytePresentAndASpeed)
{
    // Declared before the download, so it is in place when the download is built and is removed
    // after the download is gone.
    VirtualClock clock;
    // 16 pieces of 256 KiB: 4 MiB.
    TestDownload d{262144, 4 * 1048576};
    struct Row {
        const char *what;
        const char *have; // pieces had
        double startedAgo; // < 0: never started
        double average;    // bytes per second of the BitTorrent swarm
        int answer;
        double seconds;
    };
    // The time is the missing bytes over the average speed. Four pieces of 256 KiB are exactly 1
    // MiB; the other 12 are 3145728 bytes, and at 65536 a second that takes 48 seconds. With eight
    // had, 2097152 / 131072 gives 16. Below 1 MiB the answer is still 1 but the time is -1, so a
    // caller has to look at both.
    const Row rows[] = {
        {"everything had", "****************", 10, 65536, 0, -1.0},
        {"never started", "********........", -1, 65536, 0, -1.0},
        {"no time passed", "********........", 0, 65536, 0, -1.0},
        {"nothing on disk", "................", 10, 65536, 1, -1.0},
        {"under a mebibyte", "***.............", 10, 65536, 1, -1.0},
        {"exactly a mebibyte", "****............", 10, 65536, 1, 48.0},
        {"nothing arriving", "****............", 10, 0, 0, -1.0},
        {"half left", "********........", 10, 131072, 1, 16.0},
    };
    for (const Row &row : rows) {
        // The picture has one character per piece, with a star for a piece that is had.
        TestBits_Fill(d.Have(), row.have);
        d.download->bitBase->averageDownload = row.average;
        // A start of 0 stands for "never started". Otherwise the start is taken before the clock
        // moves, so the time passed is exactly the row's startedAgo.
        d.download->sessionStart = row.startedAgo < 0 ? 0 : Time_GetSeconds();
        clock.Advance(row.startedAgo < 0 ? 1 : row.startedAgo);
        // No row expects 7, so the comparison proves that the time is written even when the answer
        // is 0.
        double seconds = 7.0;
        EXPECT_EQ(Base_GetEta(d.download, &seconds), row.answer) << row.what;
        EXPECT_EQ(seconds, row.seconds) << row.what;
    }
}

TEST(BaseValues, SettersAndTheirRefusals)
{
    TestDownload d{16384, 65536};
    BaseStruct *b = d.download;
    WebBaseStruct *web = nullptr;
    Base_GetWebBase(b, &web);
    PieceStruct *picker = nullptr;
    Base_GetPiecePicker(b, &picker);
    // One setter call, its expected answer, and a check of the state afterwards. The rows share
    // one download and build on each other: a refused row checks that the value of an earlier
    // accepted row is still there, so their order matters.
    struct Row {
        const char *what;
        std::function<int()> call;
        int answer;
        std::function<bool()> holds;
    };
    // NaN compares false with everything, so a plain test for "less than 0" would let it through.
    const double nan = std::nan("");
    // The picture for the web sources is not the number given: selection 4 is kept as 4 in the
    // download but reaches the sources as the ranged order. Auto-delete turns 5 into 1, so the
    // field holds a plain flag. A class of 80 characters is refused whole and not cut, which
    // leaves "up" in place.
    const Row rows[] = {
        {"scissor: reliable sources ranged from the front", [&] { return Base_SetChunkSelection(b, 4); }, 1,
         [&] { return b->chunkSelection == 4 && web->pieceOrder == PIECE_ORDER_SEQUENTIAL_RANGED; }},
        {"sequential", [&] { return Base_SetChunkSelection(b, 0); }, 1,
         [&] { return web->pieceOrder == PIECE_ORDER_SEQUENTIAL; }},
        {"strict", [&] { return Base_SetChunkSelection(b, 6); }, 1,
         [&] { return web->pieceOrder == PIECE_ORDER_SEQUENTIAL_STRICT; }},
        {"random reaches both", [&] { return Base_SetChunkSelection(b, 1); }, 1,
         [&] { return web->pieceOrder == PIECE_ORDER_RANDOM; }},
        {"order 8 refused", [&] { return Base_SetChunkSelection(b, 8); }, 0, [&] { return b->chunkSelection == 1; }},
        {"order -1 refused", [&] { return Base_SetChunkSelection(b, -1); }, 0, [&] { return b->chunkSelection == 1; }},
        {"auto-delete percent", [&] { return Base_SetAutoDeletePercent(b, 50.0); }, 1,
         [&] { return b->autoDeletePercent == 50.0; }},
        {"negative percent refused", [&] { return Base_SetAutoDeletePercent(b, -1.0); }, 0,
         [&] { return b->autoDeletePercent == 50.0; }},
        {"NaN percent refused", [&] { return Base_SetAutoDeletePercent(b, nan); }, 0,
         [&] { return b->autoDeletePercent == 50.0; }},
        {"auto-delete", [&] { return Base_SetAutoDelete(b, 5); }, 1, [&] { return b->autoDelete == 1; }},
        {"outgoing class", [&] { return Base_SetTrafficClass(b, 0, "up"); }, 1,
         [&] { return std::string(b->outgoingClass) == "up"; }},
        {"direction 2 refused", [&] { return Base_SetTrafficClass(b, 2, "x"); }, 0, [] { return true; }},
        {"80-character class refused", [&] { return Base_SetTrafficClass(b, 0, std::string(80, 'n').c_str()); }, 0,
         [&] { return std::string(b->outgoingClass) == "up"; }},
        {"end game", [&] { return Base_SetAllowEndGame(b, 0); }, 1, [&] { return b->allowEndGame == 0; }},
    };
    for (const Row &row : rows) {
        // The call has to come first, since holds looks at what it left behind.
        EXPECT_EQ(row.call(), row.answer) << row.what;
        EXPECT_TRUE(row.holds()) << row.what;
    }
}

TEST(BaseValues, TrafficClassesForPeersAndSources)
{
    TestDownload d{16384, 16384};
    // Old text in the buffer shows that a refused query still empties it.
    char text[BASE_CLASS_SIZE] = "stale";
    EXPECT_EQ(Base_GetTrafficClass(d.download, text, 1, ""), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(Base_SetTrafficClass(d.download, 1, "down-a"), 1);
    EXPECT_EQ(Base_SetTrafficClass(d.download, 1, "down-b"), 1); // replaces the first
    EXPECT_EQ(Base_GetTrafficClass(d.download, text, 1, ""), 1);
    EXPECT_STREQ(text, "down-b");
    // A web source asks with its own key and gets the one incoming class.
    EXPECT_EQ(Base_GetTrafficClass(d.download, text, 1, "http://127.0.0.1/"), 1);
    EXPECT_STREQ(text, "down-b");
    // No outgoing class was set, yet the answer is 1 with an empty text. A caller must therefore
    // look at the text too before using it as a class.
    EXPECT_EQ(Base_GetTrafficClass(d.download, text, 0, ""), 1);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(Base_GetTrafficClass(d.download, text, 3, ""), 0);
}

TEST(BaseValues, AllowWebBaseSwitchesARunningSwarmAtOnce)
{
    TestDownload d{16384, 16384};
    WebBaseStruct *web = nullptr;
    Base_GetWebBase(d.download, &web);
    // Still checking: only the flag changes.
    d.download->active = 1;
    d.download->state = BASE_STATE_CHECKING;
    Base_SetAllowWebBase(d.download, 0);
    Base_SetAllowWebBase(d.download, 1);
    EXPECT_EQ(web->active, 0);
    d.download->state = BASE_STATE_DOWNLOADING;
    // No step runs here to start the swarm, so it is started by hand. The next call must then stop
    // it at once, without waiting for a step.
    WebBase_SetActive(web, 1);
    Base_SetAllowWebBase(d.download, 0);
    EXPECT_EQ(web->active, 0);
    int32_t flag = 1;
    Base_GetAllowWebBase(d.download, &flag);
    EXPECT_EQ(flag, 0);
    Base_SetAllowWebBase(d.download, 1);
    EXPECT_EQ(web->active, 1);
    // Undoes the states set by hand, so the download is destroyed idle and with its swarm stopped.
    WebBase_SetActive(web, 0);
    d.download->active = 0;
    d.download->state = BASE_STATE_IDLE;
}

namespace {

// Builds the key a second way, to compare with Base_MakeTrackerKey. The MD5 of the 6 address bytes
// and the 8 bytes of the time gives hex digits, of which 27 are kept. A dash and the CRC-32 of the
// data path follow, then a dash and the time without a fraction.
std::string ExpectedKey(const uint8_t mac[6], double stamp, const std::string &dataPath)
{
    uint8_t bytes[14];
    std::memcpy(bytes, mac, 6);
    // The last decimal digit of the address's CRC-32 decides: 6 to 9 reverses the six bytes by
    // swapping 0 with 5, 1 with 4 and 2 with 3, while 0 to 5 keeps them. The CRC is taken over the
    // address as given, before the swap.
    if (crc32(0, mac, 6) % 10 > 5)
        for (int i = 0; i < 3; i++)
            std::swap(bytes[i], bytes[5 - i]);
    std::memcpy(bytes + 6, &stamp, 8); // little-endian here, as the key wants
    uint8_t digest[16];
    EVP_Digest(bytes, sizeof bytes, digest, nullptr, EVP_md5(), nullptr);
    char hex[40];
    // Each round writes two digits and a terminator, which the next round overwrites. The 16 bytes
    // end as 32 digits and one terminator, 33 of the 40 bytes.
    for (int i = 0; i < 16; i++)
        std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    // Cuts the 32 digits to 27.
    hex[27] = 0;
    char tail[64];
    // The 4 is a least width and not a cut: a small CRC is padded with zeros, and a large one is
    // printed with up to eight digits.
    std::snprintf(tail, sizeof tail, "-%04X-%.0f", unsigned(crc32(0, reinterpret_cast<const Bytef *>(dataPath.data()),
                                                                  uInt(dataPath.size()))),
                  stamp);
    return std::string(hex) + tail;
}

} // namespace

TEST(BaseValues, TrackerKeyFromTheAdapterAddressAndTheDataPath)
{
    ManagerStruct *manager = nullptr;
    Manager_Create(&manager);
    struct Row {
        uint8_t mac[6];
    };
    // Addresses picked so that both byte orders occur; the two counters at the end fail the test
    // if a change to this table loses one of them.
    const Row rows[] = {
        {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}, {{0x02, 0x42, 0xac, 0x11, 0x00, 0x02}},
        {{0xde, 0xad, 0xbe, 0xef, 0x00, 0x01}}, {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    int reversed = 0, plain = 0;
    for (const Row &row : rows) {
        TestDownload d{16384, 16384};
        Base_SetManager(d.download, manager);
        Content_SetDataPath(d.content, "/srv/downloads/");
        char dataPath[CONTENT_TEXT_SIZE];
        // Read back instead of reusing the literal above, because the path may be stored in
        // another form, and the checksum in the key has to cover the stored one.
        Content_GetDataPath(d.content, dataPath);
        // Put straight into the manager, so the key does not depend on the machine's real adapter.
        std::memcpy(manager->identity.macAddress, row.mac, 6);
        char key[BASE_KEY_SIZE];
        ASSERT_EQ(Base_MakeTrackerKey(d.download, key), 1);
        // No file yet: the time is 0 and the key ends in "-0".
        EXPECT_EQ(key, ExpectedKey(row.mac, 0.0, dataPath));
        EXPECT_EQ(std::string(key).substr(std::string(key).size() - 2), "-0");
        (crc32(0, row.mac, 6) % 10 > 5 ? reversed : plain)++;
        // The announces carry the same key.
        TrackerAnnounceFacts facts{};
        // The tracker gets its facts through this callback and its user value. Calling it here
        // shows what an announce would carry without sending one.
        ASSERT_NE(d.download->tracker->host.facts, nullptr);
        d.download->tracker->host.facts(d.download->tracker->host.user, &facts);
        EXPECT_STREQ(facts.key, key);
    }
    // Guards the table: a set of addresses that took one branch alone would leave the other
    // untested.
    EXPECT_GT(reversed, 0);
    EXPECT_GT(plain, 0);
    Manager_Destroy(&manager);
}

namespace {

class BaseOnDisk : public StorageWorld {
  protected:
    void Run(int32_t until)
    {
        // Steps the download until the state is reached. The bound makes a stuck one fail with its
        // alerts.
        for (int i = 0; i < 200 && base->state != until; i++)
            Base_Process(base);
        ASSERT_EQ(base->state, until) << StorageAlerts();
    }
    // 1 when the piece was written and passed.
    int WritePiece(int32_t p)
    {
        int32_t length = 0, size = 0, failed = 0;
        Content_GetPieceLength(content, &length);
        Content_GetPieceSize(content, &size, p);
        std::vector<uint8_t> data = PatternRange(uint64_t(p) * length, size);
        // The order of the tests matters: a failed write ends the expression, so the piece is not
        // completed. The failed flag then tells a piece whose check failed from one that passed.
        return Content_WritePiece(content, p, data.data(), 0, size, nullptr) &&
               Content_CompletePiece(content, p, &failed, nullptr) && !failed;
    }
    void WritePieces(int32_t count)
    {
        for (int32_t p = 0; p < count; p++)
            ASSERT_EQ(WritePiece(p), 1) << p;
    }
    static void Touch(const std::filesystem::path &path)
    {
        // Opening a file for writing does not create its folder, so the folders come first.
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "keep";
    }
};

} // namespace

TEST_F(BaseOnDisk, StoppingDeletesOnlyTheDownloadsOwnFiles)
{
    struct Row {
        const char *what;
        int32_t autoDelete;
        double percent;
        int32_t piecesHad; // of 4
        bool deleted;
    };
    // The share of pieces had is held against the percentage, and an equal share still deletes: 2
    // of 4 is 50 and goes at 50, while 4 of 4 is 100 and stays.
    const Row rows[] = {
        {"complete, up to 100%", 1, 100.0, 4, true},
        {"complete, up to 50%", 1, 50.0, 4, false},
        {"half had, up to 50%", 1, 50.0, 2, true},
        {"auto-delete off", 0, 100.0, 4, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Restart({{"sub/a.bin", 70000}, {"b.bin", 30000}}, 32768);
        // Wiped after the restart, so no file of the row before is left to upset the comparison of
        // the tree.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        StorageAlerts().clear();
        // Neighbours: one in the download's folder and sub-folder, one beside it.
        Touch(out / "mine.txt");
        Touch(out / "sub" / "other.txt");
        Touch(root / "outside.txt");
        Base_SetAutoDelete(base, row.autoDelete);
        Base_SetAutoDeletePercent(base, row.percent);
        Base_SetActive(base, 1);
        Run(BASE_STATE_DOWNLOADING);
        WritePieces(row.piecesHad);
        Base_Process(base);
        Base_SetActive(base, 0);
        Run(BASE_STATE_PAUSED);
        std::vector<std::string> neighbours{"out/mine.txt", "out/sub/other.txt", "outside.txt"};
        std::vector<std::string> all{"out/b.bin", "out/mine.txt", "out/sub/a.bin", "out/sub/other.txt", "outside.txt"};
        std::vector<std::string> partial{"out/b.bin.partial", "out/mine.txt", "out/sub/a.bin.partial",
                                         "out/sub/other.txt", "outside.txt"};
        // A file loses the ".partial" ending when it is finished. With two pieces had, 65536 of
        // the 70000 bytes of a.bin are there, so both files would still carry it.
        std::vector<std::string> kept = row.piecesHad == 4 ? all : partial;
        // Compares the whole tree, so a lost neighbour fails the test just as a file left behind
        // does.
        EXPECT_EQ(Tree(), row.deleted ? neighbours : kept);
        EXPECT_EQ(StorageAlerts().find("Deactivated base, deleting content") != std::string::npos, row.deleted);
        if (row.deleted) {
            BitFieldStruct *have = nullptr;
            Content_GetBitField(content, &have);
            int32_t had = -1;
            // Deleting the files must also clear the record of pieces had, or the download would
            // claim data that is gone.
            BitField_GetSetCount(have, &had);
            EXPECT_EQ(had, 0);
            EXPECT_EQ(base->autoDelete, 0); // once only
        }
    }
}

TEST(BaseValues, SettingsByName)
{
    TestDownload d{16384, 65536};
    BaseStruct *b = d.download;
    WebBaseStruct *web = nullptr;
    Base_GetWebBase(b, &web);
    URLListStruct *reliable = nullptr;
    Content_GetReliableList(d.content, &reliable);
    // A setting's name and text, the expected answer, and a check of the field it ends in. The
    // rows run in order on one download, so a refused row can show that the earlier value is still
    // there.
    struct Row {
        const char *name;
        std::string value;
        int answer;
        std::function<bool()> holds;
    };
    // The maximum of 8 has to come before the limits: 7 is then accepted and 9 refused. A number
    // must fill its whole text and fit, so "7x", an empty text and 99999999999 are refused.
    // NoReliable and NoPeer are turned round: TRUE clears the matching permission. Names and words
    // such as "stealth" match without case.
    const Row rows[] = {
        {"ReliableSource_Stagger", "TRUE", 1, [&] { return web->staggered == 1; }},
        {"reliablesource_stagger", "false", 1, [&] { return web->staggered == 0; }},
        {"ReliableSource_Stagger", "maybe", 0, [&] { return web->staggered == 0; }},
        {"ReliableSource_ConnectionLimitMax", "8", 1, [&] { return web->connectionLimitMax == 8; }},
        {"ReliableSource_ConnectionLimit", "7", 1, [&] { return web->connectionLimit == 7; }},
        {"ReliableSource_ConnectionLimit", "9", 0, [&] { return web->connectionLimit == 7; }},
        {"ReliableSource_ConnectionLimit", "7x", 0, [&] { return web->connectionLimit == 7; }},
        {"ReliableSource_ConnectionLimit", "", 0, [&] { return web->connectionLimit == 7; }},
        {"ReliableSource_ConnectionLimit", "99999999999", 0, [&] { return web->connectionLimit == 7; }},
        {"ReliableSource_ConnectionLimitMax", "0", 0, [&] { return web->connectionLimitMax == 8; }},
        {"ReliableSource_ReserveMaxPieces", "3", 1, [&] { return web->reserveMax == 3; }},
        {"ReliableSource_ReserveMaxPieces", "0", 0, [&] { return web->reserveMax == 3; }},
        {"ReliableSource_URLParameters", "p=2", 1, [&] { return std::string(web->urlParameters) == "p=2"; }},
        {"ReliableSource_URLParameters", std::string(320, 'q'), 0,
         [&] { return std::string(web->urlParameters) == "p=2"; }},
        {"ReliableURL", "http://127.0.0.1:1/files/", 1,
         [&] { return URLList_Contains(reliable, "http://127.0.0.1:1/files/") == 1; }},
        {"PieceOrder", "Scissor", 1, [&] { return b->chunkSelection == PIECE_ORDER_SCISSOR; }},
        {"PieceOrder", "Fastest", 0, [&] { return b->chunkSelection == PIECE_ORDER_SCISSOR; }},
        {"NoReliable", "TRUE", 1, [&] { return b->allowWebSwarm == 0; }},
        {"AllowWebBase", "1", 1, [&] { return b->allowWebSwarm == 1; }},
        {"NoPeer", "TRUE", 1, [&] { return b->allowBitSwarm == 0; }},
        {"AllowEndGame", "FALSE", 1, [&] { return b->allowEndGame == 0; }},
        {"AutoDelete", "TRUE", 1, [&] { return b->autoDelete == 1; }},
        {"AutoDeletePercent", "40", 1, [&] { return b->autoDeletePercent == 40.0; }},
        {"AutoDeletePercent", "-1", 0, [&] { return b->autoDeletePercent == 40.0; }},
        {"TrackerRetryCount", "3", 1, [&] { return b->tracker->retryCount == 3; }},
        {"TrackerRetryDelay", "-1", 0, [] { return true; }},
        {"PeerSeedMode", "stealth", 1, [&] { return b->bitBase->seedingMode == 2; }},
        {"PeerSeedMode", "Turbo", 0, [&] { return b->bitBase->seedingMode == 2; }},
        {"NotPureSource", "TRUE", 1, [&] { return b->bitBase->seedMode == 0; }},
        {"PeerConnectMax", "50", 1, [&] { return b->bitBase->hardLimit == 50; }},
        {"MaxPeers", "-3", 0, [&] { return b->bitBase->hardLimit == 50; }},
        {"PeerConnectDelay", "5", 1, [&] { return b->bitBase->connectInterval == 5; }},
        {"PeerChokeHandoff", "TRUE", 1, [&] { return b->bitBase->chokeHandoff == 1; }},
        {"DebugLevel", "2", 1, [&] { return b->bitBase->debug == 1 && web->debug == 1; }},
        {"SomethingElse", "1", 0, [] { return true; }},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(Base_ApplySetting(b, row.name, row.value.c_str()), row.answer) << row.name << "=" << row.value;
        EXPECT_TRUE(row.holds()) << row.name << "=" << row.value;
    }
    // Reads the text left by the last row, so the unknown setting has to stay at the end of the
    // table.
    EXPECT_STREQ(b->logText, "Setting unknown: SomethingElse");
}

TEST_F(BaseOnDisk, StoppingReportsAndSkipsResumeDataAfterWriteFailures)
{
    KickStartStruct *kick = nullptr;
    Manager_GetKickStart(manager, &kick);
    KickStart_SetPath(kick, (root / "kick").string().c_str());
    KickStart_SetEnabled(kick, 1);
    KickStart_SetBaseOnly(kick);
    struct Row {
        const char *what;
        bool failWrites;
    };
    // The sound run comes first and shows that resume data is saved under these settings; the
    // second run differs from it in one failed write.
    for (const Row &row : {Row{"sound writes", false}, Row{"a failed write", true}}) {
        SCOPED_TRACE(row.what);
        Restart({{"a.bin", 70000}, {"b.bin", 30000}}, 32768);
        // Removes what the row before saved, so both rows start without resume data.
        std::filesystem::remove_all(root / "kick");
        Base_SetDebug(base);
        StorageAlerts().clear();
        Base_SetActive(base, 1);
        Run(BASE_STATE_DOWNLOADING);
        if (row.failWrites) {
            // Installed once Downloading is reached, so creating the files is not disturbed. With
            // 0 writes allowed, the first write of piece 0 fails.
            StorageFaults::Install();
            StorageFaults::writesBeforeFailure = 0;
        }
        EXPECT_EQ(WritePiece(0), row.failWrites ? 0 : 1);
        // Lifted before the other pieces are written, so the failure is limited to piece 0.
        StorageFaults::Reset();
        for (int32_t p = 1; p < 4; p++)
            EXPECT_EQ(WritePiece(p), 1) << p;
        Base_Process(base);
        // Leaves just the text of the stopping itself for the searches below.
        StorageAlerts().clear();
        Base_SetActive(base, 0);
        Run(BASE_STATE_PAUSED);
        const std::string &alerts = StorageAlerts();
        EXPECT_NE(alerts.find("Operational         : "), std::string::npos) << alerts;
        EXPECT_NE(alerts.find("Hash Failures       : "), std::string::npos) << alerts;
        // Resume data would vouch for the piece whose bytes never reached the disk.
        EXPECT_EQ(alerts.find("Acceleration skipped due to write failures (") != std::string::npos, row.failWrites)
            << alerts;
        // The two messages exclude each other: a row sees either the saved line or the skipped
        // one.
        EXPECT_EQ(alerts.find("Base accelerator saved") != std::string::npos, !row.failWrites) << alerts;
    }
}

TEST(BaseValues, ReportAndFiguresSumTheSwarms)
{
    LogCapture capture;
    Alert_Create();
    {
        TestDownload d{16384, 65536};
        Base_SetDebug(d.download);
        BitBaseStruct *bit = d.download->bitBase;
        // In the order received, sent, confirmed, corrupt and discarded, as the sums below show: 2
        // MiB, 1 MiB, 2 MiB, 32 KiB and 16 KiB.
        const uint64_t totals[BITBASE_TOTAL_COUNT] = {2u << 20, 1u << 20, 2u << 20, 32768, 16384};
        // Stored as totals of removed peers, so the swarm has figures without a live connection.
        std::memcpy(bit->removedTotals, totals, sizeof totals);
        bit->averageDownload = 2048;
        bit->peakDownload = 4096;
        bit->averageUpload = 1024;
        bit->peakUpload = 2048;
        bit->connectionsIn = 3;
        bit->connectionsOut = 5;
        // The reliable sources brought three times what the peers did.
        WebBaseStruct *web = d.download->webBase;
        // 6 MiB against the peers' 2 MiB gives the shares in the report: 6 / 8 is 75.0% and 2 / 8
        // is 25.0%.
        web->stats.receivedBytes = 6u << 20;
        web->stats.passedBytes = 6u << 20;
        web->stats.failedBytes = 65536;
        // The entries are the current, the average and the peak rate, in this order.
        web->downloadRate[0] = 3000;
        web->downloadRate[1] = 6144;
        web->downloadRate[2] = 8192;
        uint64_t received = 0, sent = 0, confirmed = 0, corrupt = 0, discarded = 0;
        // Received and confirmed are 2 + 6 = 8 MiB, and corrupt is 32768 + 65536 = 98304. Sent and
        // discarded come from the peers, since nothing was set for the sources.
        Base_GetTransferTotals(d.download, &received, &sent, &confirmed, &corrupt, &discarded);
        EXPECT_EQ(received, 8u << 20);
        EXPECT_EQ(sent, 1u << 20);
        EXPECT_EQ(confirmed, 8u << 20);
        EXPECT_EQ(corrupt, 32768u + 65536u);
        EXPECT_EQ(discarded, 16384u);
        double current = -1, average = -1, peak = -1;
        Base_GetUploadSpeeds(d.download, &current, &average, &peak);
        EXPECT_EQ(average, 1024.0);
        EXPECT_EQ(peak, 2048.0);
        // Averages and peaks are sums over both swarms: 2048 + 6144 = 8192 and 4096 + 8192 =
        // 12288. The current speed is the sources' 3000 alone, as no peer is connected.
        Base_GetDownloadSpeeds(d.download, &current, &average, &peak);
        EXPECT_EQ(current, 3000.0);
        EXPECT_EQ(average, 2048.0 + 6144.0);
        EXPECT_EQ(peak, 4096.0 + 8192.0);
        Base_Report(d.download);
    }
    // The download ended with the block above, so whatever it printed on its way out still found
    // the channel open.
    Alert_Destroy();
    const std::string &log = LogCapture::Text();
    EXPECT_NE(log.find("Hash Failures       : 0"), std::string::npos) << log;
    // The amounts are in units of 1024 bytes: 6 MiB is 6144k, and the 65536 failed bytes are 64k.
    EXPECT_NE(log.find("WebPeer Transfer    : 0k sent / 6144k read / 6144k confirmed / 64k corrupt / 0k "
                       "discarded (75.0%)"),
              std::string::npos)
        << log;
    // Average and peak again in units of 1024: 6144 is 6.0k and 8192 is 8.0k. The current rate
    // does not appear in this line.
    EXPECT_NE(log.find("WebPeer Performance : Overall (In: 6.0k  Out: 0.0k)  Max (In: 8.0k  Out: 0.0k)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("BitPeer Transfer    : 1024k sent / 2048k read / 2048k confirmed / 32k corrupt / 16k "
                       "discarded (25.0%)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("BitPeer Performance : Overall (In: 2.0k  Out: 1.0k)  Max (In: 4.0k  Out: 2.0k)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("BitPeer Connections : 3 incoming / 5 outgoing"), std::string::npos) << log;
}

namespace {
// Ties the manager to a scope. Locals are destroyed in reverse order, so one declared before a
// download outlives it, also when an assertion ends the test early.
struct OwnManager {
    ManagerStruct *manager = nullptr;
    OwnManager() { Manager_Create(&manager); }
    ~OwnManager() { Manager_Destroy(&manager); }
};
} // namespace

TEST(BaseValues, StatusFlagsFromPermissionsTraversalAndSourceProxies)
{
    OwnManager owner; // outlives the download
    ManagerStruct *manager = owner.manager;
    TraverseStruct *traverse = nullptr;
    Manager_GetTraversal(manager, &traverse);
    TestDownload d{16384, 16384};
    Base_SetParent(d.download, manager);
    WebBaseStruct *web = nullptr;
    Base_GetWebBase(d.download, &web);
    // A change and the flags expected after it. The changes add up from row to row, so the flags
    // describe the sum of the rows so far and their order matters.
    struct Row {
        const char *what;
        std::function<void()> change;
        uint32_t flags;
    };
    // Bit 0x1 goes with the permission for peers and 0x2 with the one for sources. The second STUN
    // result replaces the first: 0x40 gives way to 0x800, while 0x10 stays. A source without a
    // proxy changes nothing; one source with a proxy is enough for 0x1000.
    const Row rows[] = {
        {"both swarms allowed", [] {}, 0x3},
        {"no peers", [&] { Base_SetAllowBitBase(d.download, 0); }, 0x2},
        {"UPnP mapping", [&] { Traverse_SetUPnPMapped(traverse, 1); }, 0x2 | 0x4},
        {"NAT-PMP mapping", [&] { Traverse_SetNATPMPMapped(traverse, 1); }, 0x2 | 0x4 | 0x8},
        {"STUN: open, address known", [&] { Traverse_SetStunResult(traverse, 1, TRAVERSE_NAT_OPEN); },
         0x2 | 0x4 | 0x8 | 0x10 | 0x40},
        {"STUN: port restricted", [&] { Traverse_SetStunResult(traverse, 1, TRAVERSE_NAT_PORT_RESTRICTED); },
         0x2 | 0x4 | 0x8 | 0x10 | 0x800},
        {"a source without a proxy",
         [&] {
             WebBaseMemberStruct *member = nullptr;
             WebBase_AddMember(web, "http://127.0.0.1:1/a/", "", &member);
         },
         0x2 | 0x4 | 0x8 | 0x10 | 0x800},
        {"a source through a proxy",
         [&] {
             WebBaseMemberStruct *member = nullptr;
             WebPeerStruct *peer = nullptr;
             WebBase_AddMember(web, "http://127.0.0.1:1/b/", "", &member);
             WebBaseMember_GetPeer(member, &peer);
             // The proxy belongs to this one connection; the source added in the row before keeps
             // going without.
             WebGet_SetProxy(peer->web, "http://127.0.0.1:3128");
         },
         0x2 | 0x4 | 0x8 | 0x10 | 0x800 | 0x1000},
    };
    for (const Row &row : rows) {
        row.change();
        uint32_t flags = 0;
        Base_GetStatusFlags(d.download, &flags);
        EXPECT_EQ(flags, row.flags) << row.what;
    }
    // The announces send the same bits.
    TrackerAnnounceFacts facts{};
    d.download->tracker->host.facts(d.download->tracker->host.user, &facts);
    // The table's last row holds the final state, so a row added at the end keeps this comparison
    // right.
    EXPECT_EQ(facts.statusFlags, rows[std::size(rows) - 1].flags);
}

TEST(BaseValues, RunningSourcesCountInAvailabilityConnectionsAndStatus)
{
    LogCapture capture;
    Alert_Create();
    TestDownload d{16384, 65536};
    WebBaseStruct *web = nullptr;
    Base_GetWebBase(d.download, &web);
    URLListStruct *reliable = nullptr;
    Content_GetReliableList(d.content, &reliable);
    URLList_Add(reliable, "http://127.0.0.1:1/a/");
    URLList_Add(reliable, "http://127.0.0.1:1/b/");
    // 77 is no expected count, so the zeros below prove that the array is written even while the
    // sources are off.
    std::vector<uint8_t> counts(4, 77);
    EXPECT_EQ(Base_GetAvailability(d.download, counts.data(), 4), 1);
    EXPECT_EQ(counts, (std::vector<uint8_t>{0, 0, 0, 0})); // sources count while they run
    // Switched on, the swarm has one connection per source (never stepped here).
    WebBase_SetActive(web, 1);
    EXPECT_EQ(Base_GetAvailability(d.download, counts.data(), 4), 1);
    // A running source counts as having every piece, so two sources give 2 for each of the four
    // pieces.
    EXPECT_EQ(counts, (std::vector<uint8_t>{2, 2, 2, 2}));
    int answer = 0;
    EXPECT_EQ(Value(d.download, "ConnectionsOut", &answer), "2");
    EXPECT_EQ(Value(d.download, "ConnectionsIn", &answer), "0");
    web->downloadRate[0] = 4096;
    web->downloadRate[1] = 10240;
    Base_PrintStatus(d.download);
    // The average comes before the current rate, in units of 1024: 10240 shows as 10 and 4096 as
    // 4. The 2 in brackets matches the two connections.
    EXPECT_NE(LogCapture::Text().find("Web = D:  10/   4      [  2]"), std::string::npos) << LogCapture::Text();
    // Stopped while the alert channel is still open, so what the stopping prints has somewhere to
    // go.
    WebBase_SetActive(web, 0);
    Alert_Destroy();
}

TEST_F(BaseOnDisk, TrackerKeyCarriesTheFirstFilesTime)
{
    const uint8_t mac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
    // A fixed address makes the key computable here; the comparison below uses the same six bytes.
    std::memcpy(manager->identity.macAddress, mac, 6);
    Restart({{"a.bin", 70000}, {"b.bin", 30000}}, 32768);
    Base_SetActive(base, 1);
    // The files exist once this state is reached. Before that the time in the key would be 0, as
    // in the test without files.
    Run(BASE_STATE_DOWNLOADING);
    FileListMemberStruct *first = nullptr;
    double stamp = 0;
    ASSERT_EQ(FileList_GetFirstMember(list, &first), 1);
    FileListMember_GetTime(first, &stamp);
    EXPECT_GT(stamp, 0.0);
    char dataPath[CONTENT_TEXT_SIZE], key[BASE_KEY_SIZE];
    Content_GetDataPath(content, dataPath);
    Base_MakeTrackerKey(base, key);
    // The file's time enters twice, in the digest with its full 8 bytes and at the end of the key
    // as a whole number, so both have to use the same stamp.
    EXPECT_EQ(key, ExpectedKey(mac, stamp, dataPath));
    Base_SetActive(base, 0);
    Run(BASE_STATE_PAUSED);
}

TEST_F(BaseOnDisk, AnnounceCarriesTheKeyAndTheTrackersItemsReachTheDownload)
{
    // Guards firstRequest, which the server's handler and the test body both use. The two are
    // declared before the server and so outlive it, which keeps the handler's references valid
    // until the server is gone.
    std::mutex lock;
    std::string firstRequest;
    ScriptedServer server;
    ASSERT_TRUE(server.Start([&](int &fd, const std::string &request) {
        {
            std::lock_guard<std::mutex> guard(lock);
            // Keeps the request line of the first announce. Later announces, such as the one on
            // stopping, must not replace it, since the checks look for "started".
            if (firstRequest.empty())
                firstRequest = request.substr(0, request.find("\r\n"));
        }
        // A small valid answer with an interval and an empty peer list; the item under test
        // travels in the header beside it.
        const std::string body = "d8:intervali1800e5:peers0:e";
        HttpSendAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nX-TrackerParam: OutboundConnections=7\r\n\r\n" + body);
    }));
    Restart({{"a.bin", 70000}}, 32768);
    const uint8_t hash[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    Content_SetInfoHash(content, hash);
    URLListStruct *announce = nullptr;
    Content_GetAnnounceList(content, &announce);
    // The server's port is known once it has started, so the address is built here and not as a
    // constant.
    URLList_Add(announce, ("http://127.0.0.1:" + std::to_string(server.port) + "/announce").c_str());
    Base_SetAllowBitBase(base, 0); // no peers to dial
    Base_SetActive(base, 1);
    int32_t peers = 0;
    // Steps the download until the tracker's number arrives. The limit of 7 can come from the
    // answer's header alone, so reaching it shows that an announce went out and its reply was
    // handled.
    WaitUntil(20000, [&] { return peers == 7; }, [&] {
        Base_Process(base);
        BitBase_GetMaxPeers(base->bitBase, &peers);
    });
    EXPECT_EQ(peers, 7) << StorageAlerts();
    char key[BASE_KEY_SIZE];
    // Made after the announce, yet it must equal the key sent: the adapter address, the file time
    // and the data path have not changed in between.
    Base_MakeTrackerKey(base, key);
    {
        std::lock_guard<std::mutex> guard(lock);
        // The closing "&" makes sure that the whole key is matched and not just the start of a
        // longer one.
        EXPECT_NE(firstRequest.find(std::string("&key=") + key + "&"), std::string::npos) << firstRequest;
        EXPECT_NE(firstRequest.find("&event=started"), std::string::npos) << firstRequest;
    }
    // The "stopped" announce goes out while the server still answers.
    Base_SetActive(base, 0);
    int32_t active = 1;
    // Waits on the active flag, which stays set while the download is stopping, so the loop keeps
    // stepping until the stop has run its course.
    WaitUntil(20000, [&] { return active == 0; }, [&] {
        Base_Process(base);
        Base_IsActive(base, &active);
    });
    EXPECT_EQ(active, 0);
}
