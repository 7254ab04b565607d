// Resume files: round trips, every check of a load as a table of tampered files and
// disks, and a crash between writing data and saving the file (a child killed with
// SIGKILL under a file layer that drops what was never committed).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/kickstrt.h"
#include "support/storage_world.h"

namespace {

// Runs saves and loads of resume files against real files under a temporary root. The two files
// form one stream of 70000 bytes, cut into pieces at 0, 16384, 32768, 49152 and 65536, so piece 2
// crosses from the first file into the second. A test calls Start, stores pieces with Have and
// saves, then calls Start again for a fresh state before it loads and reads the outcome with Bits.
// The names hold XML special characters and a backslash folder, which puts escaping and path
// translation to work. The crash test queues the writes of a forked child, and the parent does the
// loading.
const std::vector<StorageFile> kFiles = {{"a&b<c>.bin", 40000}, {"sub\\d.bin", 30000}};
constexpr int32_t kPiece = 16384; // 5 pieces, the last short
const uint8_t kHash[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

class KickStart : public StorageWorld {
public:
    void SetUp() override
    {
        StorageWorld::SetUp();
        Manager_GetKickStart(manager, &kick);
        // The folder is set before enabling, because enabling with an empty folder selects the
        // private cache folder, as the last test here shows. The tests would then write outside
        // their own root.
        KickStart_SetPath(kick, (root / "kick").string().c_str());
        KickStart_SetEnabled(kick, 1);
        KickStart_SetBaseOnly(kick);
    }
    void Start(const uint8_t *hash = kHash)
    {
        Restart(kFiles, kPiece);
        Content_SetInfoHash(content, hash);
        // The bit field is fetched again after each restart, since Have and Bits both work through
        // this pointer and must see the bits of the content as it now stands.
        Content_GetBitField(content, &have);
        AllocateAll();
    }
    // Writes pieces through the cache, as verified pieces, and closes them.
    void Have(std::initializer_list<int32_t> pieces)
    {
        for (int32_t p : pieces) {
            int32_t size = 0;
            // The size is asked for because the last piece is short: piece 4 starts at 65536 and
            // holds 70000 - 65536 = 4464 bytes.
            Content_GetPieceSize(content, &size, p);
            std::vector<uint8_t> bytes = PatternRange(static_cast<uint64_t>(p) * kPiece, size);
            ASSERT_EQ(FileList_CacheWrite(list, bytes.data(), static_cast<uint64_t>(p) * kPiece, size), 1);
            ASSERT_EQ(FileList_ClosePiece(list, p), 1);
            // The bit is set once the write and the close have both succeeded, so a piece that
            // failed on the way is not claimed by a later save.
            BitField_Set(have, p);
        }
    }
    std::string FileName()
    {
        char name[KICKSTART_PATH_SIZE];
        KickStart_BaseFileName(kick, base, name);
        std::string text = name;
        // The name comes back with backslashes as separators, which std::filesystem on this
        // platform would take for ordinary characters of one name.
        for (char &c : text)
            if (c == '\\')
                c = '/';
        return text;
    }
    std::string Text() { return ReadDisk(std::filesystem::relative(FileName(), root).string()); }
    // Binary mode and truncation make the file exactly the given text, with nothing left behind
    // when the new text is shorter than the old.
    void SetText(const std::string &text) { std::ofstream(FileName(), std::ios::binary | std::ios::trunc) << text; }
    std::vector<int32_t> Bits()
    {
        std::vector<int32_t> set;
        int32_t count = 0;
        BitField_GetSize(have, &count);
        for (int32_t i = 0; i < count; i++)
            if (BitField_IsSet(have, i))
                set.push_back(i);
        return set;
    }
    // A saved download with pieces 0, 2 and 3, then a restart on the same files.
    void SavedAndRestarted()
    {
        Start();
        Have({0, 2, 3});
        ASSERT_EQ(KickStart_SaveBase(kick, base), 1) << StorageAlerts();
        Start();
        BitField_Set(have, 4); // whatever the restart believed is cleared by a refusal
    }
    KickStartStruct *kick = nullptr;
    BitFieldStruct *have = nullptr;
};

} // namespace

// The round trip checks the text on disk before loading it, because a successful load of an
// unfinished download removes the file.
TEST_F(KickStart, SavesAndLoadsTheHaveBitsThenDeletesTheFile)
{
    Start();
    Have({0, 2, 3});
    ASSERT_EQ(KickStart_SaveBase(kick, base), 1) << StorageAlerts();
    std::string text = Text();
    EXPECT_NE(text.find("<?xml version=\"1.0\""), std::string::npos) << text;
    EXPECT_NE(text.find("<Name>a&amp;b&lt;c&gt;.bin</Name>"), std::string::npos) << text;
    // Pieces 0, 2 and 3 are stored from the high bit down: 10110000 is 0xB0, one byte, and its
    // Base64 form is sA==.
    EXPECT_NE(text.find("<BitField Size=\"1\">sA==</BitField>"), std::string::npos) << text;
    EXPECT_NE(text.find("<InfoHash>AQIDBAUGBwgJCgsMDQ4PEBESExQ=</InfoHash>"), std::string::npos) << text;
    EXPECT_NE(text.find("<Size>40000</Size>"), std::string::npos) << text;
    EXPECT_NE(text.find("<Include>TRUE</Include>"), std::string::npos) << text;
    // The name ends with the info hash in hexadecimal, 40 digits, and the 5 characters of .kick,
    // which makes the 45 compared here.
    EXPECT_EQ(FileName().substr(FileName().size() - 45), "0102030405060708090A0B0C0D0E0F1011121314.kick");
    // No temporary file may remain beside the resume file once a save has reported success.
    EXPECT_FALSE(std::filesystem::exists(FileName() + ".tmp"));
    char output[KICKSTART_OUTPUT_PATH_SIZE];
    ASSERT_EQ(KickStart_GetBaseOutputPath(kick, base, output), 1);
    char dataPath[CONTENT_TEXT_SIZE];
    Content_GetDataPath(content, dataPath);
    EXPECT_STREQ(output, dataPath);

    Start();
    ASSERT_EQ(KickStart_LoadBase(kick, base), 1) << StorageAlerts();
    EXPECT_EQ(Bits(), (std::vector<int32_t>{0, 2, 3}));
    // Three of five pieces are present, so the alert reports 5 - 3 = 2 as remaining.
    EXPECT_NE(StorageAlerts().find("Base accelerator cleared (2 pieces remaining)"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(FileName()));
}

// With all five bits set the load succeeds as before, but the file stays and an alert gives the
// reason. This is the counterpart of the deletion checked in the test above.
TEST_F(KickStart, CompleteDownloadKeepsItsFile)
{
    Start();
    Have({0, 1, 2, 3, 4});
    FileList_UpdatePieceRanges(list);
    ASSERT_EQ(KickStart_SaveBase(kick, base), 1) << StorageAlerts();
    Start();
    ASSERT_EQ(KickStart_LoadBase(kick, base), 1) << StorageAlerts();
    EXPECT_EQ(Bits().size(), 5u);
    EXPECT_TRUE(std::filesystem::exists(FileName()));
    EXPECT_NE(StorageAlerts().find("Autodeletion skipped due to completed content"), std::string::npos);
}

// One row of the table below: the change is applied between a good save and the load, and the
// message is searched for in the alerts of that load.
struct Tamper {
    const char *label;
    std::function<void(KickStart *, std::string &)> change; // edits the text (or the disk)
    const char *message;                                   // null: the file is still accepted
};

// Each row starts from a freshly saved file and makes one kind of change, so a refusal can be put
// down to that change. The untouched row proves that the set-up alone loads well.
TEST_F(KickStart, EveryCheckRefusesATamperedFileAndClearsTheBits)
{
    // Only the first match is replaced. A search text that is not found fails the test, so a row
    // cannot quietly run on an unedited file after the saved format changes.
    auto replace = [](std::string &text, const std::string &from, const std::string &to) {
        size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    // The time is moved relative to the file's present one, which is the time the save recorded,
    // so the minutes given are the exact difference the load sees.
    auto touch = [](KickStart *self, const char *name, int minutes) {
        auto path = self->out / name;
        std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::minutes(minutes));
    };
    // The text sAAA is valid Base64 but decodes to three bytes where one is expected. AAID in
    // place of AQID turns the first hash byte from 1 to 0 and leaves the resume file's name alone,
    // so the file is found and then refused. The missing hash needs two replacements, one for the
    // opening tag and one for the closing tag. The left out file is made by giving the second
    // entry the first one's name. A modification time five minutes off passes and one six minutes
    // off does not.
    const std::vector<Tamper> cases = {
        {"untouched", [](KickStart *, std::string &) {}, nullptr},
        {"bit field one byte short",
         [&](KickStart *, std::string &t) { replace(t, "Size=\"1\"", "Size=\"0\""); }, "Bit sizes do not match (1 != 0)"},
        {"bit field not Base64", [&](KickStart *, std::string &t) { replace(t, "sA==", "s*=="); }, "Unable to decode bitfield"},
        {"bit field too long", [&](KickStart *, std::string &t) { replace(t, "sA==", "sAAA"); }, "Unable to decode bitfield"},
        {"another download's hash",
         [&](KickStart *, std::string &t) { replace(t, "AQIDBAUGBwgJCgsMDQ4PEBESExQ=", "AAIDBAUGBwgJCgsMDQ4PEBESExQ="); },
         "Info hash mismatch - skipping accelerator"},
        {"hash missing", [&](KickStart *, std::string &t) { replace(t, "InfoHash>", "Other>"); replace(t, "InfoHash>", "Other>"); },
         "Incomplete base accelerator"},
        {"data path in another case",
         [&](KickStart *self, std::string &t) {
             // The uppercase copy differs from the saved path in letter case alone, and the row
             // expects success, so the comparison of paths has to ignore case.
             char path[CONTENT_TEXT_SIZE];
             Content_GetDataPath(self->content, path);
             std::string upper = path;
             for (char &c : upper)
                 c = static_cast<char>(toupper(c));
             replace(t, path, upper);
         },
         nullptr},
        {"another data path", [&](KickStart *, std::string &t) { replace(t, "out\\</OutputPath>", "elsewhere\\</OutputPath>"); },
         "Save path mismatch"},
        {"file left out", [&](KickStart *, std::string &t) { replace(t, "<Name>sub\\d.bin</Name>", "<Name>a&amp;b&lt;c&gt;.bin</Name>"); },
         "appears twice"},
        {"unknown file", [&](KickStart *, std::string &t) { replace(t, "<Name>sub\\d.bin</Name>", "<Name>x</Name>"); },
         "Unable to find list member for [x]"},
        {"length differs", [&](KickStart *, std::string &t) { replace(t, "<Size>40000</Size>", "<Size>40001</Size>"); },
         "Filesizes do not match [a&b<c>.bin] (40000 != 40001)"},
        {"length not a number", [&](KickStart *, std::string &t) { replace(t, "<Size>40000</Size>", "<Size>4e4</Size>"); },
         "Bad file size"},
        {"inclusion differs", [&](KickStart *, std::string &t) { replace(t, "<Include>TRUE</Include>", "<Include>FALSE</Include>"); },
         "Include does not match on [a&b<c>.bin] [1 != 0]"},
        {"touched five minutes later", [&](KickStart *self, std::string &) { touch(self, "a&b<c>.bin.partial", 5); }, nullptr},
        {"touched six minutes later", [&](KickStart *self, std::string &) { touch(self, "a&b<c>.bin.partial", 6); },
         "Last modified does not match on [a&b<c>.bin]"},
        {"grown on disk",
         [&](KickStart *self, std::string &) {
             auto path = self->out / "sub" / "d.bin.partial";
             // The old modification time is put back after one byte is appended. Otherwise the
             // time could differ as well, and the row would not show that the size is checked by
             // itself.
             auto when = std::filesystem::last_write_time(path);
             std::ofstream(path, std::ios::app) << "x";
             std::filesystem::last_write_time(path, when);
         },
         "Actual filesizes don't match [sub\\d.bin] (30001 != 30000)"},
        {"data file gone", [&](KickStart *self, std::string &) { std::filesystem::remove(self->out / "sub" / "d.bin.partial"); },
         "Unable to stat"},
        {"not a resume file at all", [&](KickStart *, std::string &t) { t = "<html>hello</html>"; }, "Unable to locate base member"},
        {"cut short", [&](KickStart *, std::string &t) { t = t.substr(0, t.size() / 2); }, nullptr /* see below */},
    };
    for (const Tamper &c : cases) {
        SCOPED_TRACE(c.label);
        // Both folders are emptied so that neither a resume file nor data changed by the previous
        // row reaches this one.
        std::filesystem::remove_all(root / "kick");
        std::filesystem::remove_all(out);
        SavedAndRestarted();
        // The text is written back even for rows that change just the disk, so every row takes the
        // same path to the load.
        std::string text = Text();
        c.change(this, text);
        SetText(text);
        // Alerts from the save and the restart are dropped here, so a message found below was
        // raised by the load.
        StorageAlerts().clear();
        int result = KickStart_LoadBase(kick, base);
        // This row has no message, like the accepted ones, so its label must be tested before the
        // null message is taken to mean success.
        if (std::string(c.label) == "cut short") {
            // Whatever a half file still says, it cannot name every file and the hash.
            EXPECT_EQ(result, 0);
            EXPECT_EQ(Bits(), std::vector<int32_t>{});
        } else if (c.message == nullptr) {
            EXPECT_EQ(result, 1) << StorageAlerts();
            // Piece 4 was set before the load and is absent here, so a successful load replaces
            // the bits and does not add to them.
            EXPECT_EQ(Bits(), (std::vector<int32_t>{0, 2, 3}));
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_NE(StorageAlerts().find(c.message), std::string::npos) << StorageAlerts();
            EXPECT_EQ(Bits(), std::vector<int32_t>{});
            EXPECT_TRUE(std::filesystem::exists(FileName())); // left for the next save to replace
        }
    }
}

// The hash is part of the file name, so another hash leads to a name that does not exist. The load
// fails before it can compare any content, unlike the tampered hash above, and still clears the
// bits.
TEST_F(KickStart, ResumeFileForAnotherInfoHashIsNotEvenFound)
{
    Start();
    Have({0, 1});
    ASSERT_EQ(KickStart_SaveBase(kick, base), 1);
    uint8_t other[20] = {9};
    Start(other);
    EXPECT_EQ(KickStart_LoadBase(kick, base), 0);
    EXPECT_NE(StorageAlerts().find("Unable to load base file"), std::string::npos);
    EXPECT_EQ(Bits(), std::vector<int32_t>{});
}

// One failed data write is enough to refuse later saves, because the bits could then claim bytes
// that are not on disk.
TEST_F(KickStart, NoSaveAfterWriteFailures)
{
    Start();
    Have({0});
    StorageFaults::Install();
    // Zero writes are let through before the failure, so the direct write into piece 1 below is
    // the one that fails.
    StorageFaults::writesBeforeFailure = 0;
    std::vector<uint8_t> bytes(100, 1);
    EXPECT_EQ(FileList_Write(list, bytes.data(), kPiece, 100), 0);
    // The faults are lifted before saving, so the refusal comes from the recorded failure count of
    // 1 and not from a fault in the save's own writes.
    StorageFaults::Reset();
    EXPECT_EQ(KickStart_SaveBase(kick, base), 0);
    EXPECT_NE(StorageAlerts().find("Acceleration skipped due to write failures (1)"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(FileName()));
}

// ---- A crash between the data and the resume file ---------------------------------

namespace {

// Writes reach the "disk" only when their file is committed: until then they wait
// here, and a killed process loses them, as a machine that loses power does.
struct Unsynced {
    // Three overridden calls share one queue of writes. The file's old bytes stay visible to
    // readers until a sync, and a killed process takes its queue with it.
    struct Write {
        off_t offset;
        std::string bytes;
    };
    static std::map<std::pair<dev_t, ino_t>, std::vector<Write>> &Pending()
    {
        static std::map<std::pair<dev_t, ino_t>, std::vector<Write>> pending;
        return pending;
    }
    // Device and inode identify the file itself. Writes queued through one descriptor are
    // therefore found by a sync on another descriptor, and a rename does not separate a file from
    // its pending writes.
    static std::pair<dev_t, ino_t> Key(int fd)
    {
        struct stat status {};
        fstat(fd, &status);
        return {status.st_dev, status.st_ino};
    }
    // The bytes are copied because the caller may reuse its buffer at once. The full count is
    // returned, so the caller sees a successful write although the file is unchanged.
    static ssize_t PWrite(int fd, const void *buffer, size_t n, off_t offset)
    {
        Pending()[Key(fd)].push_back({offset, std::string(static_cast<const char *>(buffer), n)});
        return static_cast<ssize_t>(n);
    }
    static ssize_t WriteAt(int fd, const void *buffer, size_t n)
    {
        // A plain write carries no offset, so it is read from the descriptor. The position is then
        // moved by hand, since no real write does it: 100 bytes queued at 0 leave it at 100, where
        // the next write belongs.
        auto seek = PlatformTest_SystemCall<off_t(int, off_t, int)>("lseek");
        off_t at = seek(fd, 0, SEEK_CUR);
        PWrite(fd, buffer, n, at);
        seek(fd, at + static_cast<off_t>(n), SEEK_SET);
        return static_cast<ssize_t>(n);
    }
    static int Sync(int fd)
    {
        // The system's own pwrite is used here, as the overridden one would put the bytes back
        // into the queue.
        auto write = PlatformTest_SystemCall<ssize_t(int, const void *, size_t, off_t)>("pwrite");
        auto &list = Pending()[Key(fd)];
        // Replaying in arrival order lets a later write win where two overlap, as it would have
        // done on the file.
        for (const Write &w : list)
            write(fd, w.bytes.data(), w.bytes.size(), w.offset);
        // The list is emptied so that the next sync does not write old bytes over newer ones.
        list.clear();
        return PlatformTest_SystemCall<int(int)>("fsync")(fd);
    }
    static void Install()
    {
        PlatformTest_Override("write", WriteAt);
        PlatformTest_Override("pwrite", PWrite);
        PlatformTest_Override("fsync", Sync);
    }
};

} // namespace

// The child plays the machine that dies and the parent the one that starts up again. Both use the
// same files, which Start has allocated before the fork with the real calls.
TEST_F(KickStart, CrashBetweenDataAndResumeFileTrustsOnlyCommittedData)
{
    Start();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The overrides are installed after the fork, so they hold in the child alone and the
        // parent reads and loads through the real system calls.
        Unsynced::Install();
        // One open file at a time: the first file's slot is recycled, unsynced.
        Storage_SetMaxOpenFiles(storage, 1);
        // Pieces 0 and 2 arrive and pass; their bytes sit in the cache and then in
        // "memory" (the files span several pieces, so no piece close commits them).
        Have({0, 2});
        if (KickStart_SaveBase(kick, base) != 1)
            _exit(3);
        // More pieces arrive and pass, but the machine dies before the next save.
        Have({1, 3});
        // SIGKILL cannot be caught, so no destructor or exit handler gets a chance to commit what
        // is still queued.
        raise(SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
    ASSERT_EQ(WTERMSIG(status), SIGKILL);

    Start();
    ASSERT_EQ(KickStart_LoadBase(kick, base), 1) << StorageAlerts();
    // Only what the file vouches for counts, and every such byte is on the disk.
    EXPECT_EQ(Bits(), (std::vector<int32_t>{0, 2}));
    // Piece 2 has 7232 bytes in the first file and 9152 in the second, so reading it back proves
    // that the save committed both files.
    for (int32_t p : {0, 2}) {
        std::vector<uint8_t> disk(kPiece);
        ASSERT_EQ(FileList_Read(list, disk.data(), static_cast<uint64_t>(p) * kPiece, kPiece), 1);
        EXPECT_EQ(disk, PatternRange(static_cast<uint64_t>(p) * kPiece, kPiece)) << "piece " << p;
    }
    // Piece 1 was lost with the crash: it is not claimed, and indeed not on disk.
    std::vector<uint8_t> lost(kPiece);
    ASSERT_EQ(FileList_Read(list, lost.data(), kPiece, kPiece), 1);
    EXPECT_NE(lost, PatternRange(kPiece, kPiece));
}

TEST_F(KickStart, EnablingWithoutAFolderUsesThePrivateFolder)
{
    const char *previous = std::getenv("XDG_CACHE_HOME");
    // The value is copied because the pointer from getenv may no longer hold after setenv changes
    // the same variable.
    std::string saved = previous ? previous : "";
    setenv("XDG_CACHE_HOME", (root / "cache").string().c_str(), 1);
    KickStartStruct *fresh = nullptr;
    KickStart_Create(&fresh);
    EXPECT_STREQ(fresh->folder, "");
    KickStart_SetEnabled(fresh, 1);
    // The folder is kept with a closing separator and with backslashes throughout, so the expected
    // path is converted before comparing.
    std::string expected = (root / "cache" / "quenbry").string() + "/";
    for (char &c : expected)
        if (c == '/')
            c = '\\';
    EXPECT_EQ(std::string(fresh->folder), expected);
    // The permissions must be exactly 0700: full access for the owner and none for the group or
    // others.
    EXPECT_EQ(std::filesystem::status(root / "cache" / "quenbry").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    KickStart_Destroy(&fresh);
    // A variable that was unset is removed again and not set to empty, so later tests in this
    // process find the environment as it was.
    if (previous)
        setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CACHE_HOME");
}
