// The POSIX kernel layer: file modes and transfer loops, renames that never replace,
// replacing saves, 64-bit positions in sparse files, folders, threads and events,
// the clocks and the virtual clock, the private folder, and faults injected through
// the table of system calls.
#include "platform/kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// A file that can't be opened reads as an empty string, since both iterators then equal the end;
// comparisons against non-empty text still fail as they should.
std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Existing content is dropped. The temporary stream is destroyed at the end of the statement,
// which flushes and closes it, so the text can be read back on the very next line.
void WriteAll(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Gives each test a fresh folder of its own, so fixed names such as "a" or "old" can't collide
// between tests or parallel runs.
struct KernelFiles : ::testing::Test {
    std::string folder;
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so it needs this writable copy, and
        // folder may be taken from it only after the call.
        std::string pattern = std::filesystem::temp_directory_path().string() + "/kernel_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override
    {
        // Overrides sit in a table shared by the whole process. Restoring here, which happens even
        // after a fatal assertion in the test body, keeps one test's faults out of the next.
        PlatformTest_RestoreAll();
        std::filesystem::remove_all(folder);
    }
    std::string Path(const char *name) const { return folder + "/" + name; }
};

// Uses EXPECT rather than ASSERT because GoogleTest's fatal assertions can't be used in a function
// that returns a value. The caller therefore goes on after a failed open.
KernelFile OpenOrFail(const std::string &path, uint32_t flags)
{
    KernelFile file = KERNEL_FILE_NONE;
    EXPECT_EQ(Kernel_FileOpen(path.c_str(), flags, &file), 1) << path << " errno " << errno;
    return file;
}

TEST_F(KernelFiles, DescriptorIsNoneWhenClosedAndCloseOnExec)
{
    KernelFile file = OpenOrFail(Path("a"), KERNEL_OPEN_WRITE | KERNEL_OPEN_CREATE);
    ASSERT_GE(file, 0);
    EXPECT_TRUE(fcntl(file, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(Kernel_FileClose(&file), 1);
    EXPECT_EQ(file, KERNEL_FILE_NONE);
    // The first close has already reset the variable to KERNEL_FILE_NONE, so this call passes that
    // value and must still report success.
    EXPECT_EQ(Kernel_FileClose(&file), 1); // closing nothing is harmless

    EXPECT_EQ(Kernel_FileOpen(Path("missing").c_str(), KERNEL_OPEN_READ, &file), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(Kernel_LastFailedCall(), "open");
    EXPECT_EQ(file, KERNEL_FILE_NONE);
    // Flags of 0 ask for neither reading nor writing. The file exists, so the refusal can only
    // come from the flags.
    EXPECT_EQ(Kernel_FileOpen(Path("a").c_str(), 0, &file), 0);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(KernelFiles, OpenModes)
{
    WriteAll(Path("f"), "hello");
    // Each row is judged by what a two-byte write leaves of "hello": without truncation the tail
    // survives, giving "XYllo"; with truncation only "XY" remains. The exclusive create must fail
    // on the existing file and leave it whole.
    struct Case {
        uint32_t flags;
        int opens;
        const char *after; // content after open and a write of "XY" (when writable)
    } cases[] = {
        {KERNEL_OPEN_READ, 1, "hello"},
        {KERNEL_OPEN_WRITE, 1, "XYllo"},
        {KERNEL_OPEN_WRITE | KERNEL_OPEN_TRUNCATE, 1, "XY"},
        {KERNEL_OPEN_READ | KERNEL_OPEN_WRITE, 1, "XYllo"},
        {KERNEL_OPEN_WRITE | KERNEL_OPEN_CREATE | KERNEL_OPEN_EXCLUSIVE, 0, "hello"},
    };
    for (const Case &c : cases) {
        // Written anew on every pass, because earlier rows change the content and the expected
        // results all start from "hello".
        WriteAll(Path("f"), "hello");
        KernelFile file = KERNEL_FILE_NONE;
        ASSERT_EQ(Kernel_FileOpen(Path("f").c_str(), c.flags, &file), c.opens) << c.flags;
        if (file != KERNEL_FILE_NONE && (c.flags & KERNEL_OPEN_WRITE)) {
            size_t done = 0;
            EXPECT_EQ(Kernel_FileWrite(file, "XY", 2, &done), 1);
            EXPECT_EQ(done, 2u);
        }
        if (file != KERNEL_FILE_NONE && !(c.flags & KERNEL_OPEN_WRITE)) {
            size_t done = 0;
            EXPECT_EQ(Kernel_FileWrite(file, "XY", 2, &done), 0); // read-only descriptor
            EXPECT_EQ(errno, EBADF);
        }
        // Also reached with KERNEL_FILE_NONE after the refused open. Closing comes before the
        // content check in every case.
        Kernel_FileClose(&file);
        EXPECT_EQ(ReadAll(Path("f")), c.after) << c.flags;
    }
}

TEST_F(KernelFiles, BackslashesAreSeparators)
{
    ASSERT_EQ(Kernel_FolderCreate((folder + "\\sub").c_str()), 1);
    // After C++ escaping this path holds one backslash before sub and two before x.txt, so a run
    // of separators has to act as one.
    KernelFile file = OpenOrFail(folder + "\\sub\\\\x.txt", KERNEL_OPEN_WRITE | KERNEL_OPEN_CREATE);
    Kernel_FileClose(&file);
    EXPECT_TRUE(std::filesystem::exists(folder + "/sub/x.txt"));

    // With KERNEL_PATH_MAX characters the terminating zero no longer fits in a buffer of that
    // size, which makes this the shortest length that must be refused.
    std::string longPath(KERNEL_PATH_MAX, 'a');
    EXPECT_EQ(Kernel_FileOpen(longPath.c_str(), KERNEL_OPEN_READ, &file), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// A write that gives up to three bytes a call and is interrupted every other call.
std::atomic<int> writeCalls;
// An interrupted turn returns before touching the descriptor, so no bytes move and a correct
// caller retries with the same pointer and count. The counter is shared with ReadInDribbles and is
// not reset between them; only its parity matters.
ssize_t WriteInDribbles(int fd, const void *buffer, size_t n)
{
    if (writeCalls++ % 2 == 1) {
        errno = EINTR;
        return -1;
    }
    return ::write(fd, buffer, n < 3 ? n : 3);
}
// Gives at most two bytes a call, and fails every other call in the same way as WriteInDribbles. A
// real end of file still comes through as 0.
ssize_t ReadInDribbles(int fd, void *buffer, size_t n)
{
    if (writeCalls++ % 2 == 1) {
        errno = EINTR;
        return -1;
    }
    return ::read(fd, buffer, n < 2 ? n : 2);
}

TEST_F(KernelFiles, TransfersGoOnAfterInterruptionsAndShortCounts)
{
    // Both overrides are in place before the file is opened, so every transfer below runs through
    // them.
    ASSERT_EQ(PlatformTest_Override("write", WriteInDribbles), 1);
    ASSERT_EQ(PlatformTest_Override("read", ReadInDribbles), 1);
    const std::string text = "a text longer than one dribble";
    KernelFile file = OpenOrFail(Path("d"), KERNEL_OPEN_READ | KERNEL_OPEN_WRITE | KERNEL_OPEN_CREATE);
    size_t done = 0;
    // The text has 30 bytes, so at three a call it takes ten calls that move data, with
    // interrupted ones in between. The count must be the total, not the last piece.
    EXPECT_EQ(Kernel_FileWrite(file, text.data(), text.size(), &done), 1);
    EXPECT_EQ(done, text.size());
    ASSERT_EQ(Kernel_FileSeek(file, 0, KERNEL_SEEK_START, nullptr), 1);
    char back[64] = {};
    // The buffer has 64 bytes and the file 30. Reaching the end early counts as success, and only
    // done tells how much arrived.
    EXPECT_EQ(Kernel_FileRead(file, back, sizeof back, &done), 1); // stops at the end
    EXPECT_EQ(done, text.size());
    EXPECT_EQ(std::string(back, done), text);
    // Already at the end of the file: success with a count of 0 is how a caller recognises it.
    EXPECT_EQ(Kernel_FileRead(file, back, sizeof back, &done), 1);
    EXPECT_EQ(done, 0u);
    Kernel_FileClose(&file);
}

// A disk that fills up in the middle of a write: the first call takes half, the next fails.
std::atomic<int> pwriteCalls;
// Only the first call after pwriteCalls is set to 0 writes anything; every later one fails with
// ENOSPC.
ssize_t FillUpHalfway(int fd, const void *buffer, size_t n, off_t offset)
{
    if (pwriteCalls++ == 0)
        return ::pwrite(fd, buffer, n / 2, offset);
    errno = ENOSPC;
    return -1;
}

TEST_F(KernelFiles, NoSpaceInTheMiddleOfAWriteIsReported)
{
    // The counter outlives the test, so without this a repeated run in one process would fail on
    // the first call and write nothing.
    pwriteCalls = 0;
    ASSERT_EQ(PlatformTest_Override("pwrite", FillUpHalfway), 1);
    KernelFile file = OpenOrFail(Path("full"), KERNEL_OPEN_WRITE | KERNEL_OPEN_CREATE);
    char block[1000];
    std::memset(block, 'b', sizeof block);
    // An arbitrary start value that shows whether the failing call really stores its count.
    size_t done = 1234;
    EXPECT_EQ(Kernel_FileWriteAt(file, block, sizeof block, 100, &done), 0);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_STREQ(Kernel_LastFailedCall(), "pwrite");
    // Half of the 1000 bytes went through before the failure, and the caller must be told so.
    // Written from offset 100, they end the file at 100 + 500 = 600 bytes.
    EXPECT_EQ(done, 500u);
    Kernel_FileClose(&file);
    EXPECT_EQ(std::filesystem::file_size(Path("full")), 600u);
}

TEST_F(KernelFiles, SeamRefusesUnknownNamesAndWrongSignatures)
{
    // WriteInDribbles has the three parameters of write, while pwrite also takes an offset. A
    // known name with the wrong function type gives EINVAL, an unknown name ENOENT.
    EXPECT_EQ(PlatformTest_Override("pwrite", WriteInDribbles), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(PlatformTest_Override("no_such_call", WriteInDribbles), 0);
    EXPECT_EQ(errno, ENOENT);
    // The template argument must spell out the exact type of the call, here with the off_t that
    // WriteInDribbles lacks.
    auto *system = PlatformTest_SystemCall<ssize_t(int, const void *, size_t, off_t)>("pwrite");
    EXPECT_NE(system, nullptr);
    EXPECT_EQ(PlatformTest_SystemCall<void()>("no_such_call"), nullptr);
}

TEST_F(KernelFiles, SeekBeyondFourGigabytesInASparseFile)
{
    KernelFile file = OpenOrFail(Path("sparse"), KERNEL_OPEN_READ | KERNEL_OPEN_WRITE | KERNEL_OPEN_CREATE);
    // Both values lie above 32 bits: size is 5368709120 and far is 4294979641. A position cut to
    // 32 bits would turn far into 12345, and the checks below would catch it.
    const int64_t size = 5LL << 30;
    const int64_t far = (4LL << 30) + 12345;
    ASSERT_EQ(Kernel_FileSetSize(file, size), 1);
    int64_t position = 0;
    ASSERT_EQ(Kernel_FileSeek(file, far, KERNEL_SEEK_START, &position), 1);
    EXPECT_EQ(position, far);
    size_t done = 0;
    ASSERT_EQ(Kernel_FileWrite(file, "far", 3, &done), 1);
    ASSERT_EQ(Kernel_FileSeek(file, 0, KERNEL_SEEK_CURRENT, &position), 1);
    EXPECT_EQ(position, far + 3);
    // A negative distance from the end is allowed as long as the result stays inside the file:
    // 5368709120 - 3 = 5368709117.
    ASSERT_EQ(Kernel_FileSeek(file, -3, KERNEL_SEEK_END, &position), 1);
    EXPECT_EQ(position, size - 3);
    char back[3] = {1, 1, 1};
    // The file position now stands three bytes before the end, so finding "far" proves that the
    // read uses its own offset.
    ASSERT_EQ(Kernel_FileReadAt(file, back, 3, far, &done), 1);
    EXPECT_EQ(std::string(back, 3), "far");
    // The buffer still holds "far" from the read before, so the three zero bytes must come from
    // this one.
    ASSERT_EQ(Kernel_FileReadAt(file, back, 3, 1LL << 32, &done), 1); // inside the hole
    EXPECT_EQ(std::string(back, 3), std::string(3, '\0'));

    KernelStatStruct status;
    ASSERT_EQ(Kernel_FileStatOpen(file, &status), 1);
    EXPECT_EQ(status.size, static_cast<uint64_t>(size));
    struct stat raw;
    ASSERT_EQ(fstat(file, &raw), 0);
    // st_blocks counts units of 512 bytes whatever the block size of the file system. Three
    // written bytes should stay far below the limit of 1 MiB, although the file claims 5 GiB.
    EXPECT_LT(raw.st_blocks * 512, 1LL << 20); // the hole takes no room
    // One byte before the start is refused, and the position must come back as 0 instead of
    // keeping the value of the last good seek.
    EXPECT_EQ(Kernel_FileSeek(file, -1, KERNEL_SEEK_START, &position), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(position, 0);
    EXPECT_EQ(Kernel_FileSeek(file, 0, 3, &position), 0);
    Kernel_FileClose(&file);
}

TEST_F(KernelFiles, StatusOfFilesAndFolders)
{
    WriteAll(Path("s"), "12345");
    KernelStatStruct status;
    ASSERT_EQ(Kernel_FileStat(Path("s").c_str(), &status), 1);
    EXPECT_EQ(status.size, 5u);
    EXPECT_EQ(status.folder, 0u);
    EXPECT_EQ(status.owner, getuid());
    EXPECT_TRUE(S_ISREG(status.mode));
    EXPECT_GT(status.creationTime, 0);
    // The second of slack allows for the two times being whole seconds that may come from
    // different clocks or roundings.
    EXPECT_LE(status.creationTime, status.modifiedTime + 1);
    struct stat raw;
    ASSERT_EQ(stat(Path("s").c_str(), &raw), 0);
    EXPECT_EQ(status.modifiedTime, raw.st_mtim.tv_sec);
    EXPECT_EQ(status.inode, raw.st_ino);
    ASSERT_EQ(Kernel_FileStat(folder.c_str(), &status), 1);
    EXPECT_EQ(status.folder, 1u);
    // The record still holds the folder's data from the call before, so a size of 0 shows that a
    // failed call clears it.
    EXPECT_EQ(Kernel_FileStat(Path("none").c_str(), &status), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(status.size, 0u);
}

// Renames on a file system without RENAME_NOREPLACE take the fallback.
int NoReplaceUnsupported(int, const char *, int, const char *, unsigned int)
{
    errno = EINVAL;
    return -1;
}

TEST_F(KernelFiles, RenameNeverReplaces)
{
    // Runs the same steps twice, first with the real renameat2 and then with it refused. Callers
    // must see the same results and errno values on both ways.
    for (int fallback = 0; fallback < 2; fallback++) {
        SCOPED_TRACE(fallback ? "link and unlink" : "renameat2");
        if (fallback) {
            ASSERT_EQ(PlatformTest_Override("renameat2", NoReplaceUnsupported), 1);
        }
        WriteAll(Path("old"), "old");
        WriteAll(Path("taken"), "taken");
        EXPECT_EQ(Kernel_FileRename(Path("old").c_str(), Path("taken").c_str()), 0);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(ReadAll(Path("old")), "old");
        EXPECT_EQ(ReadAll(Path("taken")), "taken");
        EXPECT_EQ(Kernel_FileRename(Path("old").c_str(), Path("new").c_str()), 1);
        EXPECT_FALSE(std::filesystem::exists(Path("old")));
        EXPECT_EQ(ReadAll(Path("new")), "old");

        // Folders need their own check: they can't be hard-linked, so linking and unlinking
        // doesn't work for them, and a plain rename would silently replace an empty target folder
        // instead of failing with EEXIST.
        std::filesystem::create_directory(Path("dir"));
        std::filesystem::create_directory(Path("dirtaken"));
        EXPECT_EQ(Kernel_FileRename(Path("dir").c_str(), Path("dirtaken").c_str()), 0);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(Kernel_FileRename(Path("dir").c_str(), Path("dirnew").c_str()), 1);
        EXPECT_TRUE(std::filesystem::is_directory(Path("dirnew")));
        // The second pass uses the same names. A leftover "new" or "dirnew" would make its good
        // renames fail with EEXIST.
        std::filesystem::remove_all(Path("dirnew"));
        std::filesystem::remove_all(Path("dirtaken"));
        std::filesystem::remove(Path("new"));
        std::filesystem::remove(Path("taken"));
    }
}

std::atomic<int> fsyncCalls;
// Counts and then does the real work, so the replace still behaves as usual while it is watched.
int CountFsync(int fd)
{
    fsyncCalls++;
    return ::fsync(fd);
}

TEST_F(KernelFiles, ReplaceSwapsInTheNewFileAndCommitsItsFolder)
{
    fsyncCalls = 0;
    ASSERT_EQ(PlatformTest_Override("fsync", CountFsync), 1);
    WriteAll(Path("save.tmp"), "new");
    WriteAll(Path("save"), "previous");
    EXPECT_EQ(Kernel_FileReplace(Path("save.tmp").c_str(), Path("save").c_str()), 1);
    EXPECT_EQ(ReadAll(Path("save")), "new");
    EXPECT_FALSE(std::filesystem::exists(Path("save.tmp")));
    // One fsync in all is expected from the replace. WriteAll adds none, as it writes through a
    // standard stream.
    EXPECT_EQ(fsyncCalls, 1);
}

TEST_F(KernelFiles, FoldersAreMadeWalkedAndRemoved)
{
    ASSERT_EQ(Kernel_FolderCreate(Path("w").c_str()), 1);
    EXPECT_EQ(Kernel_FolderCreate(Path("w").c_str()), 0);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(Kernel_FolderCreate(Path("w/inner").c_str()), 1);
    WriteAll(Path("w/file"), "x");
    KernelFolderWalkStruct *walk = nullptr;
    ASSERT_EQ(Kernel_FolderOpen(Path("w").c_str(), &walk), 1);
    // Folder entries come in no fixed order, so they are compared as a set. Equality also proves
    // that "." and ".." are left out.
    std::set<std::pair<std::string, uint32_t>> seen;
    KernelFolderEntryStruct entry;
    int found = 0;
    // Two things end the walk: a failed call, or a good call that sets found to 0.
    while (Kernel_FolderNext(walk, &entry, &found) && found)
        seen.insert({entry.name, entry.folder});
    EXPECT_EQ(Kernel_FolderClose(&walk), 1);
    EXPECT_EQ(walk, nullptr);
    EXPECT_EQ(seen, (std::set<std::pair<std::string, uint32_t>>{{"file", 0}, {"inner", 1}}));
    // Removal never goes into a folder: it is refused until the file and the inner folder have
    // been deleted one by one.
    EXPECT_EQ(Kernel_FolderRemove(Path("w").c_str()), 0);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(Kernel_FileDelete(Path("w/file").c_str()), 1);
    EXPECT_EQ(Kernel_FolderRemove(Path("w/inner").c_str()), 1);
    EXPECT_EQ(Kernel_FolderRemove(Path("w").c_str()), 1);
    EXPECT_EQ(Kernel_FolderSync(folder.c_str()), 1);
}

int StatvfsFails(const char *, struct statvfs *)
{
    errno = EIO;
    return -1;
}

TEST_F(KernelFiles, DiskFreeSpaceIsSixtyFourBitAndAnswersForFoldersToBe)
{
    uint64_t here = 0, later = 0;
    ASSERT_EQ(Kernel_DiskFreeSpace(folder.c_str(), &here), 1);
    EXPECT_GT(here, 0u);
    // None of the three levels exists, so the answer has to come from a folder further up that
    // does.
    ASSERT_EQ(Kernel_DiskFreeSpace(Path("not/yet/made").c_str(), &later), 1);
    EXPECT_GT(later, 0u);
    ASSERT_EQ(PlatformTest_Override("statvfs", StatvfsFails), 1);
    // The variable holds the amount from the first call, so reading 0 afterwards shows that a
    // failure clears it.
    EXPECT_EQ(Kernel_DiskFreeSpace(folder.c_str(), &here), 0);
    EXPECT_EQ(here, 0u);
    EXPECT_STREQ(Kernel_LastFailedCall(), "statvfs");
}

TEST_F(KernelFiles, PrivateFolderRefusesPlantedLinks)
{
    char saved[KERNEL_PATH_MAX] = {};
    // Remembers whether the variable was set at all, since at the end it must be either put back
    // or removed, and an empty string would not tell the two apart.
    int had = Kernel_GetEnv("XDG_CACHE_HOME", saved, sizeof saved);
    ASSERT_EQ(Kernel_SetEnv("XDG_CACHE_HOME", folder.c_str()), 1);
    std::filesystem::create_directory(Path("quenbry"));
    WriteAll(Path("victim"), "keep");
    std::filesystem::create_symlink(Path("victim"), Path("quenbry/planted.kick"));
    KernelFile file = KERNEL_FILE_NONE;
    // Opening with truncation would empty the victim at once if the link were followed, so the
    // content check below matters as much as the errno.
    EXPECT_EQ(Kernel_FileOpen(Path("quenbry/planted.kick").c_str(), KERNEL_OPEN_WRITE | KERNEL_OPEN_TRUNCATE, &file),
              0);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(ReadAll(Path("victim")), "keep");
    // Elsewhere a link is followed as usual.
    std::filesystem::create_symlink(Path("victim"), Path("link"));
    file = OpenOrFail(Path("link"), KERNEL_OPEN_READ);
    Kernel_FileClose(&file);
    Kernel_SetEnv("XDG_CACHE_HOME", had ? saved : nullptr);
}

// pthread functions return their error code and leave errno alone. The thread test that uses this
// expects EAGAIN in errno, so the layer has to carry it over.
int ThreadsRefused(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)
{
    return EAGAIN;
}

// Shared between a test and its threads and kept on the test's stack, so a test must not return
// before its threads are done with it. LeaveEarly never uses go, which may then stay null.
struct Gate {
    KernelEventStruct *go = nullptr;
    std::atomic<int> ran{0};
};

// Sets ran only after the wait has ended, so a nonzero value tells the test that the thread got
// past the gate.
void WaitAtGate(void *argument)
{
    auto *gate = static_cast<Gate *>(argument);
    int signalled = 0;
    Kernel_EventWait(gate->go, -1, &signalled);
    gate->ran = 1;
}

void LeaveEarly(void *argument)
{
    static_cast<Gate *>(argument)->ran = 1;
    Kernel_ThreadExit();
}

TEST(KernelThreads, JoinWithTimeoutCanBeAskedAgain)
{
    Gate gate;
    ASSERT_EQ(Kernel_EventCreate(&gate.go, 1, 0), 1);
    KernelThreadStruct *thread = nullptr;
    ASSERT_EQ(Kernel_ThreadCreate(&thread, WaitAtGate, &gate), 1);
    // Starts at 1 so that the first wait has to store the 0 itself. Running out of time is a
    // success with ended at 0, not an error.
    int ended = 1;
    EXPECT_EQ(Kernel_ThreadWait(thread, 0, &ended), 1);
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(Kernel_ThreadWait(thread, 20, &ended), 1);
    EXPECT_EQ(ended, 0);
    Kernel_EventSet(gate.go);
    EXPECT_EQ(Kernel_ThreadWait(thread, -1, &ended), 1);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(gate.ran, 1);
    EXPECT_EQ(Kernel_ThreadWait(thread, 0, &ended), 1); // asked again after the end
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(Kernel_ThreadRelease(&thread), 1);
    EXPECT_EQ(thread, nullptr);
    Kernel_EventDestroy(&gate.go);
}

TEST(KernelThreads, ExitEndsTheThreadForItsWaiters)
{
    Gate gate;
    KernelThreadStruct *thread = nullptr;
    ASSERT_EQ(Kernel_ThreadCreate(&thread, LeaveEarly, &gate), 1);
    int ended = 0;
    EXPECT_EQ(Kernel_ThreadWait(thread, -1, &ended), 1);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(gate.ran, 1);
    Kernel_ThreadRelease(&thread);
}

TEST(KernelThreads, ReleasingARunningThreadLetsItFinish)
{
    Gate gate;
    ASSERT_EQ(Kernel_EventCreate(&gate.go, 1, 0), 1);
    KernelThreadStruct *thread = nullptr;
    ASSERT_EQ(Kernel_ThreadCreate(&thread, WaitAtGate, &gate), 1);
    // Released while it still waits at the gate: the thread goes on, but with the handle gone only
    // gate.ran can show that it has finished.
    EXPECT_EQ(Kernel_ThreadRelease(&thread), 1);
    Kernel_EventSet(gate.go);
    while (gate.ran == 0)
        Kernel_ThreadYield();
    // Give the detached thread its moment to leave before the event goes.
    KernelThreadStruct *second = nullptr;
    // The event was created with manual reset and is still set, so this second thread passes the
    // gate without another signal.
    ASSERT_EQ(Kernel_ThreadCreate(&second, WaitAtGate, &gate), 1);
    int ended = 0;
    EXPECT_EQ(Kernel_ThreadWait(second, -1, &ended), 1);
    Kernel_ThreadRelease(&second);
    Kernel_EventDestroy(&gate.go);
}

TEST(KernelThreads, RefusedThreadClearsTheRecord)
{
    ASSERT_EQ(PlatformTest_Override("pthread_create", ThreadsRefused), 1);
    // A bogus non-null pointer, never followed, that makes the clearing to null visible.
    KernelThreadStruct *thread = reinterpret_cast<KernelThreadStruct *>(1);
    Gate gate;
    EXPECT_EQ(Kernel_ThreadCreate(&thread, LeaveEarly, &gate), 0);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(thread, nullptr);
    // This test has no fixture and so no TearDown; without this line later tests couldn't start
    // threads.
    PlatformTest_RestoreAll();
}

TEST(KernelEvents, ManualAndAutomaticReset)
{
    KernelEventStruct *manual = nullptr, *automatic = nullptr;
    // The second argument chooses manual reset and the third the starting state: this event starts
    // unset and stays set once signalled, the other starts set and is used up by one wait.
    ASSERT_EQ(Kernel_EventCreate(&manual, 1, 0), 1);
    ASSERT_EQ(Kernel_EventCreate(&automatic, 0, 1), 1);
    int signalled = 1;
    EXPECT_EQ(Kernel_EventWait(manual, 0, &signalled), 1);
    EXPECT_EQ(signalled, 0);
    EXPECT_EQ(Kernel_EventWait(manual, 15, &signalled), 1);
    EXPECT_EQ(signalled, 0);
    Kernel_EventSet(manual);
    // Two waits in a row succeed, because waiting doesn't reset a manual event.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(Kernel_EventWait(manual, 0, &signalled), 1);
        EXPECT_EQ(signalled, 1);
    }
    Kernel_EventReset(manual);
    EXPECT_EQ(Kernel_EventWait(manual, 0, &signalled), 1);
    EXPECT_EQ(signalled, 0);

    EXPECT_EQ(Kernel_EventWait(automatic, 0, &signalled), 1); // created set
    EXPECT_EQ(signalled, 1);
    EXPECT_EQ(Kernel_EventWait(automatic, 0, &signalled), 1); // and reset by that wait
    EXPECT_EQ(signalled, 0);
    Kernel_EventSet(automatic);
    Kernel_EventSet(automatic); // sets do not add up
    EXPECT_EQ(Kernel_EventWait(automatic, 5, &signalled), 1);
    EXPECT_EQ(signalled, 1);
    EXPECT_EQ(Kernel_EventWait(automatic, 5, &signalled), 1);
    EXPECT_EQ(signalled, 0);
    Kernel_EventDestroy(&manual);
    Kernel_EventDestroy(&automatic);
    EXPECT_EQ(manual, nullptr);
}

TEST(KernelEvents, SetFromAnotherThreadEndsAWaitWithoutLimit)
{
    Gate gate;
    ASSERT_EQ(Kernel_EventCreate(&gate.go, 0, 0), 1);
    KernelEventStruct *done = nullptr;
    ASSERT_EQ(Kernel_EventCreate(&done, 1, 0), 1);
    // Captureless lambdas convert to a plain function pointer, so everything the thread needs
    // travels through this one argument. It lives on the stack until the join below.
    struct Pair {
        Gate *gate;
        KernelEventStruct *done;
    } pair = {&gate, done};
    KernelThreadStruct *thread = nullptr;
    ASSERT_EQ(Kernel_ThreadCreate(
                  &thread,
                  [](void *argument) {
                      auto *p = static_cast<Pair *>(argument);
                      WaitAtGate(p->gate);
                      Kernel_EventSet(p->done);
                  },
                  &pair),
              1);
    Kernel_EventSet(gate.go);
    int signalled = 0;
    EXPECT_EQ(Kernel_EventWait(done, -1, &signalled), 1);
    EXPECT_EQ(signalled, 1);
    int ended = 0;
    // The wait on done can return while the thread is still inside Kernel_EventSet, so the thread
    // is joined before either event is destroyed.
    Kernel_ThreadWait(thread, -1, &ended);
    Kernel_ThreadRelease(&thread);
    Kernel_EventDestroy(&gate.go);
    Kernel_EventDestroy(&done);
}

TEST(KernelLocks, ReentrantForTheHolder)
{
    KernelLockStruct *lock = nullptr;
    ASSERT_EQ(Kernel_LockCreate(&lock), 1);
    Kernel_LockAcquire(lock);
    // A lock that isn't reentrant would hang here. Each acquire is matched by a release before the
    // lock is destroyed.
    Kernel_LockAcquire(lock);
    Kernel_LockRelease(lock);
    Kernel_LockRelease(lock);
    EXPECT_EQ(Kernel_LockDestroy(&lock), 1);
    EXPECT_EQ(lock, nullptr);
}

TEST(KernelClocks, FollowTheSystemClocks)
{
    struct timespec boot, mono, wall;
    uint64_t tick = Kernel_TickMs();
    uint64_t precise = Kernel_PreciseNs();
    int64_t now = Kernel_WallNs();
    clock_gettime(CLOCK_BOOTTIME, &boot);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &wall);
    // The tick is in milliseconds and follows the clock that also counts suspended time; the
    // precise one is in nanoseconds and follows the monotonic clock. Each may be off by one
    // second.
    EXPECT_NEAR(static_cast<double>(tick), boot.tv_sec * 1e3 + boot.tv_nsec / 1e6, 1000);
    EXPECT_NEAR(static_cast<double>(precise), mono.tv_sec * 1e9 + mono.tv_nsec, 1e9);
    // At this size doubles are 256 ns apart, which is nothing against the tolerance of a second.
    EXPECT_NEAR(static_cast<double>(now), wall.tv_sec * 1e9 + wall.tv_nsec, 1e9);
    EXPECT_LE(precise, Kernel_PreciseNs());
}

TEST(KernelClocks, VirtualClockStandsStillUntilAdvanced)
{
    ASSERT_EQ(PlatformTest_ClockInstall(951825600), 1);
    uint64_t tick = Kernel_TickMs();
    uint64_t precise = Kernel_PreciseNs();
    EXPECT_EQ(Kernel_WallNs(), 951825600LL * 1000000000);
    EXPECT_EQ(Kernel_TickMs(), tick);
    EXPECT_EQ(Kernel_PreciseNs(), precise);
    // 1500000000 ns are 1500 ms, and the sleep adds 250 more. The wall clock moves along with the
    // others: 951825600000 ms + 1750 ms = 951825601750 ms.
    PlatformTest_ClockAdvance(1500000000);
    EXPECT_EQ(Kernel_TickMs(), tick + 1500);
    EXPECT_EQ(Kernel_PreciseNs(), precise + 1500000000);
    Kernel_Sleep(250); // a sleep advances the clock, it does not wait
    EXPECT_EQ(Kernel_TickMs(), tick + 1750);
    EXPECT_EQ(Kernel_WallNs(), 951825601750LL * 1000000);
    EXPECT_EQ(PlatformTest_ClockAdvance(-1), 0);

    struct tm utc;
    // The integer division drops the extra 1.75 s to whole seconds. The start was noon on a leap
    // day: tm_year counts from 1900, so 100 means 2000, and tm_mon counts from 0, so 1 means
    // February.
    ASSERT_EQ(Kernel_UtcTime(Kernel_WallNs() / 1000000000, &utc), 1);
    EXPECT_EQ(utc.tm_year, 100);
    EXPECT_EQ(utc.tm_mon, 1);
    EXPECT_EQ(utc.tm_mday, 29);
    EXPECT_EQ(utc.tm_hour, 12);
    ASSERT_EQ(PlatformTest_ClockRemove(), 1);
    // Far later than the virtual start of 951825600 s, so this passes only if the real clock is
    // back.
    EXPECT_GT(Kernel_WallNs(), 1700000000LL * 1000000000);
}

TEST(KernelProcess, EnvironmentAndPaths)
{
    ASSERT_EQ(Kernel_SetEnv("QUENBRY_KERNEL_TEST", "value"), 1);
    char small[4], big[64];
    EXPECT_EQ(Kernel_GetEnv("QUENBRY_KERNEL_TEST", big, sizeof big), 1);
    EXPECT_STREQ(big, "value");
    // "value" needs six bytes with its terminator and only four are there. The result must be an
    // empty string, not a cut one such as "val".
    EXPECT_EQ(Kernel_GetEnv("QUENBRY_KERNEL_TEST", small, sizeof small), 0);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_STREQ(small, "");
    ASSERT_EQ(Kernel_SetEnv("QUENBRY_KERNEL_TEST", nullptr), 1);
    EXPECT_EQ(Kernel_GetEnv("QUENBRY_KERNEL_TEST", big, sizeof big), 0);
    EXPECT_EQ(errno, ENOENT);
    // An equals sign separates name and value in the environment, so it can't be part of a name.
    EXPECT_EQ(Kernel_SetEnv("A=B", "x"), 0);

    char path[KERNEL_PATH_MAX];
    ASSERT_EQ(Kernel_ProgramPath(path, sizeof path), 1);
    EXPECT_EQ(path[0], '/');
    EXPECT_TRUE(std::filesystem::exists(path));
    ASSERT_EQ(Kernel_CurrentFolder(path, sizeof path), 1);
    EXPECT_EQ(std::filesystem::current_path().string(), path);
    EXPECT_EQ(Kernel_ProcessId(), static_cast<int32_t>(getpid()));

    char savedTmp[KERNEL_PATH_MAX] = {};
    int had = Kernel_GetEnv("TMPDIR", savedTmp, sizeof savedTmp);
    // The trailing slash must be dropped, so that callers can append "/" and a name themselves.
    Kernel_SetEnv("TMPDIR", "/var/tmp/");
    ASSERT_EQ(Kernel_TempFolder(path, sizeof path), 1);
    EXPECT_STREQ(path, "/var/tmp");
    // A relative path would depend on the current folder, so it is passed over in favour of
    // "/tmp".
    Kernel_SetEnv("TMPDIR", "relative");
    ASSERT_EQ(Kernel_TempFolder(path, sizeof path), 1);
    EXPECT_STREQ(path, "/tmp");
    Kernel_SetEnv("TMPDIR", had ? savedTmp : nullptr);
}

} // namespace
