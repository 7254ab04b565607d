// The open-file object: modes, the retry loop on the virtual clock, folders made on
// demand, renames that never replace, erasing, 64-bit positions in sparse files,
// printf into a file, and write failures injected through the kernel layer's seam.
#include "runtime/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/log_capture.h"
#include "runtime/ozul-core.h"
#include "runtime/thread.h"


namespace {

// Drives one open-file object per test against real files in a fresh temporary folder, then checks
// the return codes, the log text and what is left on disk. The fixture makes the folder and the
// object, and afterwards undoes platform overrides before it destroys the object and removes the
// folder. Disk content is checked through standard streams and stat, so an error in the object
// cannot hide itself. Tests about waiting install a virtual clock, and tests about failing calls
// replace a system call by name. The death test at the end stands outside the fixture and makes
// its own object.
std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Overlapping matches count too, because the next search starts one character after the last hit:
// "aa" in "aaa" gives 2. Tests use it where the log holds more than the message they look for.
size_t Count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// The file pointer starts as null and must be null again once a test has destroyed the object
// itself, since TearDown relies on that to decide whether there is anything to destroy.
struct Files : ::testing::Test {
    std::string folder;
    FileStruct *file = nullptr;
    void SetUp() override
    {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/file_test_XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs the string's own buffer;
        // afterwards the pattern holds the name of the real folder.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        ASSERT_EQ(File_Create(&file), 1);
    }
    void TearDown() override
    {
        // Overrides go first, so that closing and destroying below run on the real system calls
        // and nothing replaced here reaches the next test, even when an ASSERT ended this one
        // early.
        PlatformTest_RestoreAll();
        if (file)
            File_Destroy(&file);
        std::filesystem::remove_all(folder);
    }
    std::string Path(const std::string &name) const { return folder + "/" + name; }
    // Returns the whole content of the file after the close, not just the text written, which is
    // how the mode tests see whether old bytes were kept. The count starts at -1 so that an output
    // left untouched fails the comparison.
    std::string Write(uint32_t mode, const std::string &name, const std::string &text)
    {
        EXPECT_EQ(File_Open(file, Path(name).c_str(), mode), 1);
        int32_t count = -1;
        EXPECT_EQ(File_Write(file, text.data(), static_cast<int32_t>(text.size()), &count), 1);
        EXPECT_EQ(count, static_cast<int32_t>(text.size()));
        EXPECT_EQ(File_Close(file), 1);
        return ReadAll(Path(name));
    }
};

TEST_F(Files, CreatedClosedWithTheDefaults)
{
    EXPECT_EQ(file->openAttempts, 20);
    EXPECT_EQ(file->createDirectories, 1u);
    EXPECT_EQ(file->verbose, 0u);
    EXPECT_EQ(file->descriptor, KERNEL_FILE_NONE);
    EXPECT_EQ(File_IsOpen(file), 0);
    // Closing an object that has nothing open counts as success.
    EXPECT_EQ(File_Close(file), 1);
    File_SetShortRetry(file);
    EXPECT_EQ(file->openAttempts, 2);
}

TEST_F(Files, WriteModes)
{
    WriteAll(Path("m"), "hello");
    EXPECT_EQ(Write(FILE_MODE_WRITE, "m", "XY"), "XY");                  // write alone empties
    EXPECT_EQ(Write(FILE_MODE_WRITE | FILE_MODE_APPEND, "m", "Z"), "XYZ"); // append continues at the end
    // The position starts at 0, so "a" replaces the X of "XYZ" and the other two bytes stay.
    EXPECT_EQ(Write(FILE_MODE_READ | FILE_MODE_WRITE, "m", "a"), "aYZ");  // both keeps the content
    // The file is read back in binary, so a line end turned into two bytes by text mode would show
    // here.
    EXPECT_EQ(Write(FILE_MODE_WRITE | FILE_MODE_TEXT | FILE_MODE_SHARE_READ, "m", "1\n2\n"), "1\n2\n");
    EXPECT_EQ(Write(FILE_MODE_WRITE, "new", "made"), "made");             // write creates
    // The mode of the last open stays readable after the close.
    EXPECT_EQ(file->mode, static_cast<uint32_t>(FILE_MODE_WRITE));

    ASSERT_EQ(File_Open(file, Path("m").c_str(), FILE_MODE_READ), 1);
    int32_t count = 0;
    // A refused write must set the count to 0 as well as return 0.
    EXPECT_EQ(File_Write(file, "x", 1, &count), 0); // opened for reading only
    EXPECT_EQ(count, 0);
    File_Close(file);
}

TEST_F(Files, ReadToTheEnd)
{
    WriteAll(Path("r"), "abcdef");
    ASSERT_EQ(File_Open(file, Path("r").c_str(), FILE_MODE_READ), 1);
    uint64_t size = 0;
    File_GetSize(file, &size);
    EXPECT_EQ(size, 6u);
    char buffer[4];
    int32_t count = 0;
    EXPECT_EQ(File_Read(file, buffer, 4, &count), 1);
    EXPECT_EQ(count, 4);
    // With six bytes and a four-byte buffer the reads give 4, then 2, then failure with a count of
    // 0. A short read is still a success; just the read that finds nothing returns 0, so a caller
    // can loop on the result.
    EXPECT_EQ(File_Read(file, buffer, 4, &count), 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::string(buffer, 2), "ef");
    EXPECT_EQ(File_Read(file, buffer, 4, &count), 0);
    EXPECT_EQ(count, 0);
    File_Close(file);

    // After the close the message still names the file, so the object keeps its path.
    LogCapture log;
    EXPECT_EQ(File_Read(file, buffer, 4, &count), 0);
    EXPECT_EQ(Count(LogCapture::Text(), "File not opened for read [" + Path("r") + "](4)\n"), 1u);
}

TEST_F(Files, MissingFileForReadingFailsWithoutWaiting)
{
    ASSERT_EQ(PlatformTest_ClockInstall(-1), 1);
    uint64_t before = Kernel_TickMs();
    LogCapture log;
    EXPECT_EQ(File_Open(file, Path("missing").c_str(), FILE_MODE_READ), 0);
    // An unmoved virtual clock proves that no retry delay was spent: a missing file (error 2) will
    // not appear by waiting.
    EXPECT_EQ(Kernel_TickMs(), before);
    EXPECT_EQ(file->descriptor, KERNEL_FILE_NONE);
    EXPECT_EQ(LogCapture::Text(), "Unable to open file [" + Path("missing") + "][00080000](2 : 00000002)\n");
    EXPECT_FALSE(std::filesystem::exists(Path("missing")));
}

// Takes the place of open and refuses with EACCES, error 13. The file itself exists in the test,
// so this is a refusal and not a missing file.
int OpenRefused(const char *, int, mode_t)
{
    errno = EACCES;
    return -1;
}

TEST_F(Files, HeldFileIsTriedAgainAHundredMillisecondsApart)
{
    WriteAll(Path("held"), "x");
    ASSERT_EQ(PlatformTest_ClockInstall(-1), 1);
    ASSERT_EQ(PlatformTest_Override("open", OpenRefused), 1);
    LogCapture log;
    uint64_t before = Kernel_TickMs();
    EXPECT_EQ(File_Open(file, Path("held").c_str(), FILE_MODE_READ), 0);
    // Twenty attempts have nineteen gaps of 100 ms, 1900 ms in all; there is no delay after the
    // last one.
    EXPECT_EQ(Kernel_TickMs() - before, 19u * 100);
    // One message for the whole open, not one for each attempt.
    EXPECT_EQ(Count(LogCapture::Text(), "(13 : 0000000D)"), 1u);
    File_SetShortRetry(file);
    before = Kernel_TickMs();
    EXPECT_EQ(File_Open(file, Path("held").c_str(), FILE_MODE_READ), 0);
    // The short retry makes two attempts, hence a single gap of 100 ms.
    EXPECT_EQ(Kernel_TickMs() - before, 100u);
}

TEST_F(Files, WritingMakesTheMissingFolders)
{
    // Backslashes in the given path act as folder separators; the check below finds the file under
    // dir1/dir2 with forward slashes.
    std::string path = folder + "\\dir1\\dir2\\x.log";
    ASSERT_EQ(File_Open(file, path.c_str(), FILE_MODE_WRITE), 1);
    File_Close(file);
    EXPECT_TRUE(std::filesystem::is_regular_file(Path("dir1/dir2/x.log")));

    // With folder creation switched off the missing parent makes the open fail, and nothing may be
    // created on the way.
    File_SetCreateDirectories(file, 0);
    LogCapture log;
    EXPECT_EQ(File_Open(file, Path("dir3/y.log").c_str(), FILE_MODE_WRITE), 0);
    EXPECT_FALSE(std::filesystem::exists(Path("dir3")));
}

TEST_F(Files, SecondOpenIsRefusedAndTheFirstStaysOpen)
{
    ASSERT_EQ(File_Open(file, Path("first").c_str(), FILE_MODE_WRITE), 1);
    LogCapture log;
    EXPECT_EQ(File_Open(file, Path("second").c_str(), FILE_MODE_WRITE), 0);
    EXPECT_EQ(LogCapture::Text(),
              "Previous file [" + Path("first") + "] must be closed before opening [" + Path("second") + "]\n");
    EXPECT_EQ(File_Stat(file, Path("first").c_str()), 0); // a look-up is refused too
    int32_t count = 0;
    // The write must still reach the first file, which shows that neither the refused open nor the
    // refused look-up touched the descriptor.
    EXPECT_EQ(File_Write(file, "still", 5, &count), 1);
    File_Close(file);
    EXPECT_EQ(ReadAll(Path("first")), "still");
    EXPECT_FALSE(std::filesystem::exists(Path("second")));
}

TEST_F(Files, RefusedPathsAndModes)
{
    LogCapture log;
    // Append is an addition to write and does not select an access by itself, so alone it is
    // refused.
    EXPECT_EQ(File_Open(file, Path("m").c_str(), FILE_MODE_APPEND), 0);
    EXPECT_EQ(Count(LogCapture::Text(), "Unknown mode [32]\n"), 1u);

    // A path one byte too long for the object is refused, not cut into another name.
    std::string base = Path("");
    std::string name;
    // The path is built from 50-byte pieces because file systems limit a single name, commonly to
    // 255 bytes. Once the loop has added a piece, 11 to 60 bytes remain for the final name.
    while (base.size() + name.size() + 60 < static_cast<size_t>(FILE_PATH_SIZE))
        name += std::string(49, 'd') + "/";
    name += std::string(FILE_PATH_SIZE - base.size() - name.size(), 'n');
    ASSERT_EQ((base + name).size(), static_cast<size_t>(FILE_PATH_SIZE));
    EXPECT_EQ(File_Open(file, (base + name).c_str(), FILE_MODE_WRITE), 0);
    EXPECT_EQ(Count(LogCapture::Text(), "Path too long"), 1u);
    // The refusal has to come before any folder of the long path is made.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    // Dropping one "d" from the first folder name gives FILE_PATH_SIZE - 1 bytes, the longest path
    // that leaves room for the terminating zero.
    std::string fits = base + name.substr(1);
    EXPECT_EQ(File_Open(file, fits.c_str(), FILE_MODE_WRITE), 1);
    File_Close(file);

    // A folder is no file, and is not tried twenty times.
    ASSERT_EQ(PlatformTest_ClockInstall(-1), 1);
    uint64_t before = Kernel_TickMs();
    EXPECT_EQ(File_Open(file, folder.c_str(), FILE_MODE_READ), 0);
    EXPECT_EQ(Kernel_TickMs(), before);
    EXPECT_EQ(Count(LogCapture::Text(), "(21 : 00000015)"), 1u);
}

TEST_F(Files, RenameNeverReplaces)
{
    WriteAll(Path("a"), "a");
    WriteAll(Path("b"), "b");
    LogCapture log;
    // The target exists, so the rename fails with error 17 (EEXIST) and both files keep their
    // content.
    EXPECT_EQ(File_Rename(file, Path("a").c_str(), Path("b").c_str()), 0);
    EXPECT_EQ(LogCapture::Text(),
              "Unable to rename file [" + Path("a") + "] to [" + Path("b") + "] [17:00000011]\n");
    EXPECT_EQ(ReadAll(Path("b")), "b");
    EXPECT_EQ(File_Rename(file, Path("a").c_str(), Path("c").c_str()), 1);
    EXPECT_EQ(ReadAll(Path("c")), "a");
    EXPECT_FALSE(std::filesystem::exists(Path("a")));
}

TEST_F(Files, EraseFilesAndEmptyFolders)
{
    WriteAll(Path("f"), "x");
    std::filesystem::create_directories(Path("full/inner"));
    std::filesystem::create_directory(Path("empty"));
    EXPECT_EQ(File_Erase(Path("f").c_str(), file), 1);
    EXPECT_EQ(File_Erase(Path("empty").c_str(), file), 1);
    EXPECT_FALSE(std::filesystem::exists(Path("f")));
    EXPECT_FALSE(std::filesystem::exists(Path("empty")));
    LogCapture log;
    // The two failures come from different steps. A folder with content passes the look-up and
    // fails on removal with error 39 (ENOTEMPTY), while a missing name already fails at the
    // look-up.
    EXPECT_EQ(File_Erase(Path("full").c_str(), file), 0);
    EXPECT_EQ(File_Erase(Path("none").c_str(), file), 0);
    EXPECT_EQ(LogCapture::Text(), "Unable to erase directory [" + Path("full") + "] [39:00000027]\nUnable to get info to erase [" +
                                      Path("none") + "]\n");
}

TEST_F(Files, SixtyFourBitPositionsInASparseFile)
{
    // 5368709127, above what 32 bits can hold. Cut to 32 bits it would become 1073741831, and the
    // positions checked below would not match.
    const int64_t far = (5LL << 30) + 7;
    ASSERT_EQ(File_Open(file, Path("sparse").c_str(), FILE_MODE_READ | FILE_MODE_WRITE), 1);
    EXPECT_EQ(File_SetSparse(file), 1);
    ASSERT_EQ(File_SeekFromStart(file, far), 1);
    int32_t count = 0;
    ASSERT_EQ(File_Write(file, "tail", 4, &count), 1);
    int64_t position = 0;
    ASSERT_EQ(File_Tell(file, &position), 1);
    EXPECT_EQ(position, far + 4);
    // From far + 4 back to far + 2. Truncating cuts at the current position, so of "tail" just
    // "ta" is left for the read of eight bytes further down.
    ASSERT_EQ(File_Seek(file, -2, FILE_SEEK_CURRENT), 1);
    ASSERT_EQ(File_Truncate(file), 1); // ends the file at far + 2
    ASSERT_EQ(File_SeekToEnd(file), 1);
    ASSERT_EQ(File_Tell(file, &position), 1);
    EXPECT_EQ(position, far + 2);
    ASSERT_EQ(File_SeekFromStart(file, far), 1);
    char back[8] = {};
    EXPECT_EQ(File_Read(file, back, 8, &count), 1);
    EXPECT_EQ(std::string(back, count), "ta");
    EXPECT_EQ(File_Flush(file), 1);
    File_Close(file);
    EXPECT_EQ(File_SetSparse(file), 0);

    ASSERT_EQ(File_Stat(file, Path("sparse").c_str()), 1);
    uint64_t size = 0;
    File_GetSize(file, &size);
    EXPECT_EQ(size, static_cast<uint64_t>(far + 2));
    struct stat raw;
    ASSERT_EQ(stat(Path("sparse").c_str(), &raw), 0);
    // st_blocks counts units of 512 bytes. Less than 1 MiB allocated for a size above 5 GiB shows
    // that the skipped range is a hole.
    EXPECT_LT(raw.st_blocks * 512, 1LL << 20);

    LogCapture log;
    EXPECT_EQ(File_Seek(file, 0, FILE_SEEK_START), 0);
    EXPECT_EQ(File_Tell(file, &position), 0);
    EXPECT_EQ(File_Flush(file), 0);
    EXPECT_EQ(LogCapture::Text(), "No file handle is open - cannot seek\nNo file handle is open - cannot tell\n"
                                  "No file handle is open - cannot flush\n");
}

// A disk that fills up halfway through a write.
int writes = 0;
// The first call stores half of the data and reports a short write; later calls fail with ENOSPC,
// error 28. The counter is a global shared by two tests, so each sets it before installing the
// override: 0 for a half write, 1 for failure from the start.
ssize_t FillUpHalfway(int fd, const void *buffer, size_t n)
{
    if (writes++ == 0)
        return ::write(fd, buffer, n / 2);
    errno = ENOSPC;
    return -1;
}

TEST_F(Files, FullDiskInTheMiddleOfAWriteFails)
{
    ASSERT_EQ(File_Open(file, Path("full").c_str(), FILE_MODE_WRITE), 1);
    writes = 0;
    ASSERT_EQ(PlatformTest_Override("write", FillUpHalfway), 1);
    LogCapture log;
    char block[1000] = {};
    int32_t count = -1;
    // 500 of the 1000 bytes are stored, then the attempt at the rest fails. The whole write is
    // reported as failed with a count of 0, although half of the block is in the file.
    EXPECT_EQ(File_Write(file, block, sizeof block, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(LogCapture::Text(), "Failed on File_Write [" + Path("full") + "] 1000 (28)\n");
    File_Close(file);
}

TEST_F(Files, PrintWritesTheTextAndReportsAFailedWrite)
{
    ASSERT_EQ(File_Open(file, Path("p").c_str(), FILE_MODE_WRITE), 1);
    EXPECT_EQ(File_Print(file, "%s=%d;%I64d\n", "n", 42, int64_t{1} << 40), 1);
    EXPECT_EQ(file->printBufferSize, FILE_PRINT_BUFFER_SIZE);
    {
        LogCapture log;
        std::string longText(5000, 'L');
        // Text beyond the print buffer is cut, yet the call succeeds: 4095 of the 5000 characters
        // arrive, as the content check below shows.
        EXPECT_EQ(File_Print(file, "%s", longText.c_str()), 1);
        EXPECT_FALSE(LogCapture::Text().empty()); // the cut is reported
    }
    writes = 1; // every write fails
    ASSERT_EQ(PlatformTest_Override("write", FillUpHalfway), 1);
    File_SetVerbose(file, 1);
    {
        LogCapture log;
        EXPECT_EQ(File_Print(file, "lost\n"), 0);
        EXPECT_EQ(LogCapture::Text(), "Failed on write [" + Path("p") + "](28)\n");
    }
    // The real write has to be back before the close and the check of the content, which must not
    // contain the "lost" line.
    PlatformTest_RestoreAll();
    File_Close(file);
    EXPECT_EQ(ReadAll(Path("p")), "n=42;1099511627776\n" + std::string(4095, 'L'));

    LogCapture log;
    EXPECT_EQ(File_Print(file, "%d", 1), 0);
    // The message carries the format string as given, without its arguments filled in.
    EXPECT_EQ(LogCapture::Text(), "File not opened for print [" + Path("p") + "](%d)\n");
}

TEST_F(Files, StatusOfTheLastLookUp)
{
    WriteAll(Path("s"), "12345");
    ASSERT_EQ(File_Exists(file, Path("s").c_str()), 1);
    EXPECT_EQ(file->directory, 0u);
    uint64_t size = 0;
    File_GetSize(file, &size);
    EXPECT_EQ(size, 5u);
    struct stat raw;
    ASSERT_EQ(stat(Path("s").c_str(), &raw), 0);
    double created = 0;
    File_GetCreationTime(file, &created);
    // The file was written moments ago, so its creation time should lie within a few seconds of
    // the modification time from stat.
    EXPECT_NEAR(created, static_cast<double>(raw.st_mtim.tv_sec), 5);
    int32_t minutes = 0;
    File_GetModifiedMinutes(file, &minutes);
    struct tm local;
    localtime_r(&raw.st_mtim.tv_sec, &local);
    // Minutes are counted in local time and moved on by 1440, one day. A time of 600 s with an
    // offset of 3600 s gives 4200 / 60 + 1440 = 1510.
    EXPECT_EQ(minutes, (raw.st_mtim.tv_sec + local.tm_gmtoff) / 60 + 1440);
    ASSERT_EQ(File_Stat(file, folder.c_str()), 1);
    EXPECT_EQ(file->directory, 1u);
    // A failed look-up must clear the folder flag that the look-up before it set.
    EXPECT_EQ(File_Stat(file, Path("none").c_str()), 0);
    EXPECT_EQ(file->directory, 0u);
}

TEST_F(Files, DestroyClosesAnOpenFileWithAWarning)
{
    ASSERT_EQ(File_Open(file, Path("left").c_str(), FILE_MODE_WRITE), 1);
    LogCapture log;
    // The destroy succeeds despite the open file and clears the caller's pointer, so TearDown does
    // not destroy the object a second time.
    EXPECT_EQ(File_Destroy(&file), 1);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(LogCapture::Text(), "File not properly closed on delete [" + Path("left") + "]\n");
}

TEST(FileDeathTest, BadObjectOrArgumentsAreFatal)
{
    FileStruct *file = nullptr;
    File_Create(&file);
    // The fatal call runs in a child process, so the object here survives and can be destroyed at
    // the end.
    EXPECT_DEATH(File_Open(file, nullptr, FILE_MODE_READ), "Pointer is NULL");
    EXPECT_DEATH(File_Open(nullptr, "x", FILE_MODE_READ), "Pointer is NULL");
    // Holds a tag pointer and nothing else, so the check has to read the tag before any other
    // field of the object.
    struct {
        const char *tag = "OtherStruct:.\\other";
    } foreign;
    EXPECT_DEATH(File_IsOpen(reinterpret_cast<FileStruct *>(&foreign)), "Class mismatch pointer");
    int32_t count = 0;
    EXPECT_DEATH(File_Read(file, nullptr, 1, &count), "Pointer is NULL");
    File_Destroy(&file);
}

} // namespace
