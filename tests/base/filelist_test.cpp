// The file list: metainfo file tables good and hostile against the files that
// appear on disk, stream I/O across files, allocation, completion, write failures
// and erasing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/metafile.h"
#include "support/storage_world.h"

namespace {

// Builds a bencoded string, byte count, colon, then the bytes: S("one.bin") gives 7:one.bin. The
// count comes from size(), so a std::string holding a NUL keeps its full length and the NUL
// reaches the parser.
std::string S(const std::string &text)
{
    return std::to_string(text.size()) + ":" + text;
}

// Takes the digits as text instead of a number, so the table can hold values no integer type would
// carry, such as -4 for a length or 99999999999999999999.
std::string I(const std::string &number)
{
    return "i" + number + "e";
}

// One "files" entry.
std::string Entry(const std::string &length, const std::vector<std::string> &path)
{
    std::string list = "l";
    for (const std::string &element : path)
        list += S(element);
    // The first "e" closes the path list and the second the dictionary; Entry("5", {"z"}) comes
    // out as d6:lengthi5e4:pathl1:zee. The keys stand in sorted order, as bencoding asks of a
    // dictionary.
    return "d" + S("length") + I(length) + S("path") + list + "e" + "e";
}

std::string Folder(const std::string &name, const std::vector<std::string> &entries)
{
    std::string files = "l";
    for (const std::string &entry : entries)
        files += entry;
    files += "e";
    // The keys are again in sorted order, and the closing "ee" ends first the info dictionary,
    // then the root. The piece length of 16 matches the one Load sets by hand.
    return "d" + S("announce") + S("http://127.0.0.1/a") + S("info") + "d" + S("files") + files + S("name") + S(name) +
           S("piece length") + I("16") + "ee";
}

// Adds to the storage fixture a way to go from raw metainfo bytes to finished files. Load runs the
// parser, the list and the path setup, and WriteAll then fills and completes what Load accepted,
// so WriteAll may only follow a Load that returned 1.
class FileList : public StorageWorld {
protected:
    // Loads the metainfo into a fresh download; 1 when the list took it and its
    // paths under out/<folder>.
    int Load(const std::string &bencode)
    {
        NewDownload();
        MetaFileStruct *meta = nullptr;
        MetaFile_Create(&meta);
        // A copy is taken because the loader wants a pointer to non-const bytes.
        std::string bytes = bencode;
        int result = MetaFile_LoadBuffer(meta, reinterpret_cast<uint8_t *>(bytes.data()), static_cast<uint32_t>(bytes.size()));
        if (result)
            result = FileList_LoadMetaInfo(list, meta);
        // Destroyed before the result is looked at, so that refused metainfo is given back as
        // well. The list no longer needs it from here on: all later steps ask the list itself.
        MetaFile_Destroy(&meta);
        if (!result)
            return 0;
        uint64_t total = 0;
        FileList_GetTotalSize(list, &total);
        // The piece length is set here and not taken from the metainfo, which lets the single-file
        // samples leave that key out. It has to come before Content_SizePieces, which divides the
        // total into pieces.
        Content_SetPieceLength(content, 16);
        if (!Content_SizePieces(content, static_cast<int64_t>(total)))
            return 0;
        char name[FILELIST_PATH_SIZE];
        FileList_GetActivePath(list, name);
        int32_t count = 0;
        FileList_GetCount(list, &count);
        // A download with several files, or with a folder name, goes to out/<name>/, one without
        // goes straight to out/. So "pack" gives out/pack/, while the single one.bin lands as
        // out/one.bin.
        std::string folder = out.string() + "/" + (count > 1 || name[0] ? std::string(name) + "/" : "");
        Content_SetDataPath(content, folder.c_str());
        return FileList_SetActivePath(list, folder.c_str());
    }

    // Allocates, writes every piece and completes the files: what lands on disk.
    void WriteAll()
    {
        // The ASSERT macros below return from this helper only, not from the test that called it.
        // The caller still goes on to compare the disk, so a failure here can show up twice.
        AllocateAll();
        uint64_t total = 0;
        FileList_GetTotalSize(list, &total);
        std::vector<uint8_t> bytes = PatternRange(0, total);
        // An empty download has no byte to write, and a vector of size 0 may hand out a null data
        // pointer, so the write is left out.
        if (total > 0) {
            ASSERT_EQ(FileList_CacheWrite(list, bytes.data(), 0, total), 1);
        }
        ASSERT_EQ(FileList_CloseAll(list), 1);
        BitFieldStruct *have = nullptr;
        BitFieldStruct *wanted = nullptr;
        Content_GetBitField(content, &have);
        Content_GetRequestBitField(content, &wanted);
        // With every piece marked as held, the update that follows treats each file as complete
        // and moves it from its .partial name to the final one. The table lists final names only,
        // so a file left out here would show as a mismatch.
        BitField_SetAll(have);
        FileList_UpdateCompletion(list, have, wanted, 0, 0);
    }
};

// One metainfo sample and the disk it should lead to. The list of paths has two uses: empty it
// means that Load must return 0, and it is also the exact tree expected afterwards.
struct MetaCase {
    const char *label;
    std::string bencode;
    std::vector<std::string> onDisk; // empty: refused
};

} // namespace

TEST_F(FileList, MetainfoFileTablesAgainstTheDisk)
{
    // A bare info dictionary without announce or piece length: the least a single-file download
    // needs here.
    std::string single = "d" + S("info") + "d" + S("length") + I("40") + S("name") + S("one.bin") + "ee";
    // Most refused samples put one bad entry next to a good one, such as "z", so a loader that
    // merely dropped the bad entry would return 1 and fail. In the overflow sample each length is
    // 2^63 - 1 and fits a signed 64-bit number alone; the sum, 2^64 - 2, does not. The samples
    // with dots mark the other side of the rule: "..a" and "b.." are ordinary names, only an
    // element that is exactly "." or ".." is refused.
    const std::vector<MetaCase> cases = {
        {"single file", single, {"out/one.bin"}},
        {"folder with nesting",
         Folder("pack", {Entry("20", {"a.txt"}), Entry("0", {"empty"}), Entry("30", {"sub", "deeper", "b.txt"})}),
         {"out/pack/a.txt", "out/pack/empty", "out/pack/sub/deeper/b.txt"}},
        {"empty elements are skipped", Folder("pack", {Entry("5", {"", "x", "", "y"}), Entry("5", {"z"})}),
         {"out/pack/x/y", "out/pack/z"}},
        {"names may carry dots and blanks", Folder("Foo Inc.", {Entry("3", {"..a"}), Entry("3", {"b..", "c."})}),
         {"out/Foo Inc./..a", "out/Foo Inc./b../c."}},
        {"climbing element", Folder("pack", {Entry("5", {"..", "escape"}), Entry("5", {"z"})}), {}},
        {"dot element", Folder("pack", {Entry("5", {".", "x"}), Entry("5", {"z"})}), {}},
        {"absolute element", Folder("pack", {Entry("5", {"/etc/passwd"}), Entry("5", {"z"})}), {}},
        {"separator inside an element", Folder("pack", {Entry("5", {"a\\..\\..\\x"}), Entry("5", {"z"})}), {}},
        {"drive colon", Folder("pack", {Entry("5", {"C:x"}), Entry("5", {"z"})}), {}},
        {"control character", Folder("pack", {Entry("5", {"a\nb"}), Entry("5", {"z"})}), {}},
        {"nul inside an element", Folder("pack", {Entry("5", {std::string("a\0b", 3)}), Entry("5", {"z"})}), {}},
        {"duplicates that differ by case", Folder("pack", {Entry("5", {"Read.me"}), Entry("5", {"READ.ME"})}), {}},
        {"duplicates after skipping empties", Folder("pack", {Entry("5", {"a", "", "b"}), Entry("5", {"a", "b"})}), {}},
        {"climbing folder name", Folder("..", {Entry("5", {"a"}), Entry("5", {"b"})}), {}},
        {"folder name with separator", Folder("../up", {Entry("5", {"a"}), Entry("5", {"b"})}), {}},
        {"missing name", "d" + S("info") + "d" + S("length") + I("4") + "ee", {}},
        {"negative length", "d" + S("info") + "d" + S("length") + I("-4") + S("name") + S("n") + "ee", {}},
        {"overflowing length",
         Folder("pack", {Entry("9223372036854775807", {"a"}), Entry("9223372036854775807", {"b"})}), {}},
        {"huge length", "d" + S("info") + "d" + S("length") + I("99999999999999999999") + S("name") + S("n") + "ee", {}},
        {"length as text", "d" + S("info") + "d" + S("length") + S("40") + S("name") + S("n") + "ee", {}},
        {"path not a list", Folder("pack", {"d" + S("length") + I("1") + S("path") + S("a") + "e", Entry("1", {"b"})}), {}},
        {"path of numbers", Folder("pack", {"d" + S("length") + I("1") + S("path") + "li1ee" + "e", Entry("1", {"b"})}), {}},
        {"entry without path", Folder("pack", {"d" + S("length") + I("1") + "e", Entry("1", {"b"})}), {}},
        {"root not a dictionary", "l" + S("x") + "e", {}},
    };
    for (const MetaCase &c : cases) {
        SCOPED_TRACE(c.label);
        // Files of the previous sample would otherwise appear in the tree compared at the end. The
        // old download is then destroyed, since Load sets up a new one for each sample.
        std::filesystem::remove_all(out);
        if (base)
            Base_Destroy(&base);
        int loaded = Load(c.bencode);
        if (c.onDisk.empty()) {
            EXPECT_EQ(loaded, 0);
        } else {
            // ASSERT ends the whole test here, because WriteAll can't run without a loaded list. A
            // refused sample uses EXPECT, so the ones after it still run.
            ASSERT_EQ(loaded, 1) << StorageAlerts();
            WriteAll();
        }
        // Nothing appears anywhere but the expected files (no partial ones either).
        std::vector<std::string> expected = c.onDisk;
        // The tree is compared as a whole and in order, so the expected paths are written sorted.
        // Paths start at the parent of out, which makes a file that climbed one level visible too.
        // For a refused sample both sides must be empty.
        EXPECT_EQ(Tree(), expected);
    }
}

TEST_F(FileList, IoAcrossThreeFilesLandsAtTheRightOffsets)
{
    // In the stream a takes bytes 0 to 9, b none, c 10 to 16 and d 17 to 36, 37 in all. The empty
    // b sits at offset 10 together with the start of c and must not stop the walk.
    Layout({{"a", 10}, {"b", 0}, {"c", 7}, {"d", 20}}, 16);
    AllocateAll();
    // Bytes 5 to 29: five go to the end of a, seven fill c and thirteen open d.
    std::vector<uint8_t> bytes = PatternRange(5, 25);
    ASSERT_EQ(FileList_Write(list, bytes.data(), 5, 25), 1);
    std::vector<uint8_t> back(25);
    ASSERT_EQ(FileList_Read(list, back.data(), 5, 25), 1);
    EXPECT_EQ(back, bytes);
    // Reading back through the list would also succeed if reads and writes shared the same wrong
    // offset, so the files are looked at directly. They still carry .partial because no completion
    // update has run.
    std::string a = ReadDisk("out/a.partial");
    std::string c = ReadDisk("out/c.partial");
    std::string d = ReadDisk("out/d.partial");
    // The sizes are asserted first because the checks below index into these strings.
    ASSERT_EQ(a.size(), 10u);
    ASSERT_EQ(c.size(), 7u);
    ASSERT_EQ(d.size(), 20u);
    EXPECT_EQ(static_cast<uint8_t>(a[5]), Pattern(5));
    EXPECT_EQ(static_cast<uint8_t>(c[0]), Pattern(10));
    EXPECT_EQ(static_cast<uint8_t>(d[0]), Pattern(17));
    // d starts at 17, so its index 12 is stream byte 29, the last one written (5 + 25 - 1).
    EXPECT_EQ(static_cast<uint8_t>(d[12]), Pattern(29));
    // A range ending at the total size is fine; one starting there is not.
    EXPECT_EQ(FileList_Read(list, back.data(), 37 - 3, 3), 1);
    EXPECT_EQ(FileList_Read(list, back.data(), 37, 1), 0);
    EXPECT_NE(StorageAlerts().find("Location exceeds total size (38 > 37)"), std::string::npos);
    // With length 0 the size check passes, as 37 + 0 is not above 37, but no file holds offset 37.
    // The read is therefore refused later and with another message.
    EXPECT_EQ(FileList_Read(list, back.data(), 37, 0), 0);
    EXPECT_NE(StorageAlerts().find("Unable to find member for IO (37:0)"), std::string::npos);
    // An offset near 2^64 does not wrap around the size check.
    EXPECT_EQ(FileList_Read(list, back.data(), UINT64_MAX - 1, 3), 0);
}

TEST_F(FileList, ZeroFillStepsAreBoundedAndExistingFilesCut)
{
    // With sparse mode off, the files grow by having zeros written, and only that path works in
    // steps that can be measured.
    Storage_SetSparseMode(storage, 0);
    std::filesystem::create_directories(out);
    // The temporary stream closes at the end of this statement, so all 5000 bytes are on disk
    // before the list meets the file.
    std::ofstream(out / "long") << std::string(5000, 'L'); // longer than its 3000 bytes
    // The total is 153100 bytes, of which one percent is 1531, the limit checked for each step
    // below.
    Layout({{"long", 3000}, {"big", 150000}, {"end", 100}}, 4096);
    BitFieldStruct *allocated = nullptr;
    Content_GetAllocatedBitField(content, &allocated);
    int32_t steps = 0;
    uint64_t previous = 0;
    while (!BitField_IsFull(allocated)) {
        int32_t count = 0;
        BitField_GetSetCount(allocated, &count);
        int32_t added = 0;
        ASSERT_EQ(FileList_Allocate(list, &added, count), 1) << StorageAlerts();
        // big.partial doesn't exist until allocation has reached that file, so it counts as 0
        // until then.
        uint64_t size = std::filesystem::exists(out / "big.partial") ? std::filesystem::file_size(out / "big.partial") : 0;
        // Both values are unsigned: a file that shrank between two steps would give a huge
        // difference and fail here as well.
        EXPECT_LE(size - previous, 1531u); // 1% of the download per step
        previous = size;
        // Turns an allocation that makes no progress into a failure instead of an endless loop.
        ASSERT_LT(++steps, 1000);
    }
    // 150000 bytes at 1531 a step take at least 98 steps for "big" alone, so 90 leaves some slack
    // while still ruling out a fill in a few large writes.
    EXPECT_GT(steps, 90);
    // A file already there under its final name keeps that name and is cut to 3000 bytes; the two
    // that had to be created carry .partial.
    EXPECT_EQ(std::filesystem::file_size(out / "long"), 3000u);
    EXPECT_NE(StorageAlerts().find("File is too large, truncating"), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(out / "big.partial"), 150000u);
    EXPECT_EQ(std::filesystem::file_size(out / "end.partial"), 100u);
    EXPECT_EQ(list->zeroBuffer, nullptr);
}

TEST_F(FileList, AllocationFailuresFailTheDownload)
{
    StorageFaults::Install();
    // The first half leaves sparse mode as the fixture sets it, where a file gets its size by
    // truncation, so this fault is enough to make allocation fail.
    StorageFaults::truncateError = EIO;
    Layout({{"a", 100}}, 16);
    int32_t added = 0;
    EXPECT_EQ(FileList_Allocate(list, &added, 0), 0);
    int32_t state = 0;
    Base_GetState(base, &state);
    EXPECT_EQ(state, BASE_STATE_FAILURE);
    // Cleared before the restart, so the second half fails through its write fault and not through
    // the truncation error left over.
    StorageFaults::Reset();
    // A zero-fill whose write fails fails too.
    Restart({{"b", 100}}, 16);
    Storage_SetSparseMode(storage, 0);
    StorageFaults::Install();
    StorageFaults::writesBeforeFailure = 0;
    EXPECT_EQ(FileList_Allocate(list, &added, 0), 0);
    EXPECT_NE(StorageAlerts().find("Failure writing to"), std::string::npos);
}

TEST_F(FileList, CompletionFollowsThePiecesOfEachFile)
{
    // In bytes, a is 0 to 9, b 10 to 39 and c 40 to 43, with pieces starting at 0, 16 and 32.
    // Piece 0 is shared by a and b, piece 2 by b and c.
    Layout({{"a", 10}, {"b", 30}, {"c", 4}}, 16); // a in piece 0; b in 0..2; c in 2
    AllocateAll();
    std::vector<std::string> completed;
    Base_SetFileCallback(base, &completed, [](BaseStruct *, void *user, const char *text) {
        static_cast<std::vector<std::string> *>(user)->push_back(text);
    });
    BitFieldStruct *have = nullptr;
    BitFieldStruct *wanted = nullptr;
    Content_GetBitField(content, &have);
    Content_GetRequestBitField(content, &wanted);
    BitField_Set(have, 0);
    // The last two arguments are a flag and a piece: 1 with the piece that has just arrived, or 0,
    // 0 for an update not tied to one piece. Piece 0 finishes a, but b still lacks 1 and 2.
    FileList_UpdateCompletion(list, have, wanted, 1, 0);
    EXPECT_EQ(completed, std::vector<std::string>{"a"});
    EXPECT_TRUE(std::filesystem::exists(out / "a"));
    EXPECT_TRUE(std::filesystem::exists(out / "b.partial"));
    // Pieces arrive out of order on purpose: c completes before b, although piece 2 also holds the
    // tail of b.
    BitField_Set(have, 2);
    FileList_UpdateCompletion(list, have, wanted, 1, 2);
    EXPECT_EQ(completed, (std::vector<std::string>{"a", "c"}));
    BitField_Set(have, 1);
    FileList_UpdateCompletion(list, have, wanted, 0, 0);
    EXPECT_EQ(completed, (std::vector<std::string>{"a", "c", "b"}));
    int32_t complete = 0;
    FileList_IsComplete(list, &complete);
    EXPECT_EQ(complete, 1);
    // Piece 1 lies wholly inside b, so losing it must take back the completion of b and of no
    // other file.
    BitField_Clear(have, 1);
    FileList_UpdateCompletion(list, have, wanted, 0, 0);
    EXPECT_NE(StorageAlerts().find("File [b] now marked as incomplete"), std::string::npos);
}

TEST_F(FileList, FailedRenameKeepsTheMarkAndIsRetriedAtStop)
{
    PlatformTest_ClockInstall(-1);
    Layout({{"a", 10}}, 16);
    AllocateAll();
    StorageFaults::Install();
    StorageFaults::renameFailures = 100;
    BitFieldStruct *have = nullptr;
    BitFieldStruct *wanted = nullptr;
    Content_GetBitField(content, &have);
    Content_GetRequestBitField(content, &wanted);
    BitField_SetAll(have);
    FileList_UpdateCompletion(list, have, wanted, 0, 0);
    int32_t complete = 0;
    FileList_IsComplete(list, &complete);
    // Completion follows the pieces, not the name on disk: the file counts as complete while it is
    // still called a.partial.
    EXPECT_EQ(complete, 1);
    EXPECT_TRUE(std::filesystem::exists(out / "a.partial"));
    // The fault has to be lifted before the unlock, because the unlock is what tries the rename
    // again.
    StorageFaults::renameFailures = 0;
    FileList_SetLocked(list, 0); // the download completes or stops
    EXPECT_TRUE(std::filesystem::exists(out / "a"));
    EXPECT_FALSE(std::filesystem::exists(out / "a.partial"));
}

TEST_F(FileList, WriteFailuresAreCountedAndPersistentOnesStopTheDownload)
{
    Layout({{"a", 64}, {"b", 64}}, 32);
    AllocateAll();
    std::vector<uint8_t> bytes = PatternRange(0, 128);
    StorageFaults::Install();
    // A write failing in the middle of a piece (the second file's share of a range).
    StorageFaults::writesBeforeFailure = 1;
    // The range 48 to 79 splits into 16 bytes for a and 16 for b. One write is let through, so a
    // succeeds and b fails, and the call as a whole reports 0 with a single error counted.
    EXPECT_EQ(FileList_Write(list, bytes.data(), 48, 32), 0);
    int32_t errors = 0;
    FileList_GetErrorCount(list, &errors);
    EXPECT_EQ(errors, 1);
    int32_t failed = 0;
    FileList_GetPersistentFailure(list, &failed);
    EXPECT_EQ(failed, 0);
    // The same file failing three times running gives up.
    for (int i = 0; i < 2; i++) {
        StorageFaults::writesBeforeFailure = 0;
        // Offset 64 is the first byte of b, so the whole write goes to that file. Together with
        // the split write above, this makes three failures in a row for b.
        EXPECT_EQ(FileList_Write(list, bytes.data(), 64, 16), 0);
    }
    FileList_GetPersistentFailure(list, &failed);
    EXPECT_EQ(failed, 1);
    char text[BASE_TEXT_SIZE];
    Base_GetFailure(base, text);
    EXPECT_STREQ(text, "Unable to write [b]");
}

TEST_F(FileList, FullDiskStopsTheDownloadAtOnce)
{
    Layout({{"a", 64}}, 32);
    AllocateAll();
    StorageFaults::Install();
    StorageFaults::writesBeforeFailure = 0;
    // Unlike the general write error, which needs three failures of one file, ENOSPC ends the
    // download on the first and has its own message.
    StorageFaults::writeError = ENOSPC;
    std::vector<uint8_t> bytes = PatternRange(0, 16);
    EXPECT_EQ(FileList_Write(list, bytes.data(), 0, 16), 0);
    char text[BASE_TEXT_SIZE];
    Base_GetFailure(base, text);
    EXPECT_STREQ(text, "No space left to write [a]");
}

TEST_F(FileList, EraseRemovesOnlyTheDownloadsOwnFiles)
{
    std::filesystem::create_directories(out / "pack" / "keep");
    std::ofstream(out / "pack" / "keep" / "mine.txt") << "the user's";
    std::ofstream(out / "beside") << "the user's";
    // Names in the list use backslashes, which become folders on disk. One folder, keep, already
    // holds a user's file; deep and er exist only because of this download.
    Layout({{"pack\\keep\\x", 5}, {"pack\\deep\\er\\y", 5}, {"z", 5}}, 16);
    AllocateAll();
    FileList_Erase(list, 1);
    EXPECT_EQ(Tree(), (std::vector<std::string>{"out/beside", "out/pack/keep/mine.txt"}));
    // Tree() lists files only, so an empty folder left behind would not show there and needs a
    // check of its own.
    EXPECT_FALSE(std::filesystem::exists(out / "pack" / "deep"));
}

TEST_F(FileList, ActivePathIsNormalisedAndNamesMustStayBelowIt)
{
    Layout({{"a", 5}}, 16);
    // "." is dropped and "y/.." cancels out, which leaves x/out.
    std::string messy = root.string() + "/x/./y/../out";
    ASSERT_EQ(FileList_SetActivePath(list, messy.c_str()), 1);
    char path[FILELIST_PATH_SIZE];
    FileList_GetActivePath(list, path);
    std::string expected = root.string() + "/x/out/";
    // The list hands the path back with backslashes and one at the end, so the expected text is
    // converted as a whole, root included.
    for (char &ch : expected)
        if (ch == '/')
            ch = '\\';
    EXPECT_EQ(std::string(path), expected);
    // A name set later (a target file name) cannot climb out either.
    FileListMemberStruct *member = nullptr;
    FileList_GetFirstMember(list, &member);
    // Two steps up from x/out lead to the root folder, so a write that got through would leave
    // "escape" where Tree() sees it.
    FileListMember_SetName(member, "..\\..\\escape");
    std::vector<uint8_t> bytes(5, 1);
    EXPECT_EQ(FileList_Write(list, bytes.data(), 0, 5), 0);
    EXPECT_EQ(Tree(), std::vector<std::string>{});
}

TEST_F(FileList, RelativeFolderLeadingOutOfTheWorkingFolderKeepsItsParentSteps)
{
    Layout({{"a", 5}}, 16);
    std::filesystem::create_directories(root / "x");
    // The working folder belongs to the whole process. Restoring it in a destructor covers an
    // early return from a failed ASSERT too; otherwise later tests would resolve relative paths
    // from x.
    struct WorkingFolder {
        // This initialiser runs before the constructor body, so it holds the folder as it was
        // before the change.
        std::filesystem::path previous = std::filesystem::current_path();
        explicit WorkingFolder(const std::filesystem::path &to) { std::filesystem::current_path(to); }
        ~WorkingFolder() { std::filesystem::current_path(previous); }
    } inside(root / "x");
    // Seen from root/x this is root/out. The leading ".." has no earlier element to cancel, and
    // dropping it would put the files in root/x/out.
    ASSERT_EQ(FileList_SetActivePath(list, "../out"), 1) << StorageAlerts();
    char path[FILELIST_PATH_SIZE];
    FileList_GetActivePath(list, path);
    EXPECT_STREQ(path, "..\\out\\");
    AllocateAll();
    std::vector<uint8_t> bytes(5, 7);
    EXPECT_EQ(FileList_Write(list, bytes.data(), 0, 5), 1);
    // Adding both sizes accepts the file under its .partial or its final name, as this test is
    // about the folder only.
    EXPECT_EQ(ReadDisk("out/a.partial").size() + ReadDisk("out/a").size(), 5u) << testing::PrintToString(Tree());
    // The containment check still holds for such a folder.
    FileListMemberStruct *member = nullptr;
    FileList_GetFirstMember(list, &member);
    FileListMember_SetName(member, "..\\escape");
    EXPECT_EQ(FileList_Write(list, bytes.data(), 0, 5), 0);
    EXPECT_FALSE(std::filesystem::exists(root / "escape"));
}
