// Tracked memory, the runtime lock, the debug log, the fatal path and object tags.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/shell.h"
#include "runtime/ozul-core.h"

// Exercises the runtime core through its global state: one tracked heap, one process lock, one set
// of debug-log flags and one print callback. Tests in a process share these, so memory counts are
// compared with a snapshot taken first, and the log fixtures switch logging off in TearDown. Fatal
// errors are provoked in death tests, whose child process prints the message and ends while the
// parent goes on. OZUL_FATAL reports this module path with a line number, so the string must match
// the patterns that expect it.
static const char OzulModulePath[] = ".\\ozul_core_test";

namespace {

MemoryStats Stats()
{
    MemoryStats stats;
    Memory_GetStats(&stats);
    return stats;
}

// Lines of the debug log as the external print callback sees them ("window" with
// a callback installed).
std::string captured;
// The callback is a plain function with no context argument, so the text has to be collected in a
// global.
void Capture(const char *text)
{
    captured += text;
}

class LogCapture : public ::testing::Test {
  protected:
    void Start(uint32_t flags)
    {
        captured.clear();
        Debug_SetExternalPrint(Capture);
        // Flag 0x1 sends lines to the callback. The second clear drops what Debug_LogInit itself
        // writes, such as the version line under flag 0x4, so a test sees its own lines only.
        Debug_LogInit(nullptr, flags | 0x1);
        captured.clear();
    }
    void TearDown() override
    {
        Debug_LogInit(nullptr, 0);
        Debug_SetExternalPrint(nullptr);
    }
};

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A private folder for the log files of one test; the runtime is started so that
// the calling thread is its starting thread.
class LogFile : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override
    {
        char pattern[] = "/tmp/ozul-core-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        OzulCore_Init(0);
    }
    void TearDown() override
    {
        OzulCore_Remove();
        // Logging stays on after OzulCore_Remove, so it is switched off before the folder goes;
        // otherwise a later line would still aim at a file in it.
        Debug_LogInit(nullptr, 0);
        std::filesystem::remove_all(dir);
    }
    std::string Base() const { return dir + "/debug.log"; }
    std::vector<std::string> Files() const
    {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

} // namespace

// ---- Tracked memory ---------------------------------------------------------

TEST(Memory, CountsRoundedSizesAndGivesThemBack)
{
    // A block costs its size rounded up to a multiple of 4 plus two 4-byte guards: 5 becomes 8 + 8
    // = 16, and 100 becomes 108.
    const struct {
        int32_t n;
        int64_t rounded;
    } cases[] = {{1, 12}, {4, 12}, {5, 16}, {8, 16}, {9, 20}, {100, 108}, {4096, 4104}};
    for (const auto &c : cases) {
        MemoryStats before = Stats();
        auto *p = static_cast<uint8_t *>(Memory_Alloc(c.n, OZUL_HERE));
        MemoryStats during = Stats();
        EXPECT_EQ(during.blockCount, before.blockCount + 1) << c.n;
        EXPECT_EQ(during.bytesInUse, before.bytesInUse + c.rounded) << c.n;
        EXPECT_GE(during.peakBytes, during.bytesInUse);
        EXPECT_EQ(Memory_Free(p, c.n, OZUL_HERE), 0);
        MemoryStats after = Stats();
        EXPECT_EQ(after.blockCount, before.blockCount) << c.n;
        EXPECT_EQ(after.bytesInUse, before.bytesInUse) << c.n;
    }
}

TEST(Memory, BlocksAreZeroedAndAlignedForAnyType)
{
    std::vector<std::pair<uint8_t *, int32_t>> blocks;
    for (int32_t n = 1; n <= 64; n++) {
        auto *p = static_cast<uint8_t *>(Memory_Alloc(n, OZUL_HERE));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << n;
        for (int32_t i = 0; i < ((n + 3) & ~3); i++)
            ASSERT_EQ(p[i], 0) << n;
        // The blocks stay allocated while later ones are made, so a block that overlapped an
        // earlier one would show 0xA5 in place of zero.
        std::memset(p, 0xA5, static_cast<size_t>(n));
        blocks.push_back({p, n});
    }
    for (auto &[p, n] : blocks)
        Memory_Free(p, n, OZUL_HERE);
}

TEST(Memory, WriteIntoRoundingSlackIsNotDetected)
{
    auto *p = static_cast<uint8_t *>(Memory_Alloc(5, OZUL_HERE));
    // 5 rounds up to 8, so indexes 5 to 7 belong neither to the caller's bytes nor to the guard,
    // which starts at index 8.
    p[5] = p[6] = p[7] = 0x77;
    EXPECT_EQ(Memory_Free(p, 5, OZUL_HERE), 0);
}

TEST(Memory, FreeingOutOfOrderKeepsTheListWhole)
{
    Memory_EnableTracking();
    // Every order of freeing three blocks, each followed by a full check: a free
    // that is not of the newest block must leave the newer ones reachable.
    int order[] = {0, 1, 2};
    // next_permutation must start from the sorted order to reach all six. Sizes 16, 17 and 18 tie
    // each pointer to its own record, as Memory_Free checks the size it is given.
    do {
        void *p[3];
        for (int i = 0; i < 3; i++)
            p[i] = Memory_Alloc(16 + i, OZUL_HERE);
        for (int k : order) {
            Memory_Free(p[k], 16 + k, OZUL_HERE);
            EXPECT_EQ(Memory_CheckAll(), 1);
        }
    } while (std::next_permutation(order, order + 3));
}

TEST(Memory, FullCheckOnEveryCallAcceptsOutOfOrderFrees)
{
    Memory_EnableTracking();
    // Flag 0x4000 runs the full check inside each call and is fatal without tracking, so tracking
    // goes on first. Freeing the even blocks, then the odd ones, takes records out of the middle
    // of the list.
    Debug_LogInit(nullptr, 0x4000);
    std::vector<void *> p;
    for (int i = 0; i < 20; i++)
        p.push_back(Memory_Alloc(i + 1, OZUL_HERE));
    for (int i = 0; i < 20; i += 2)
        Memory_Free(p[i], i + 1, OZUL_HERE);
    for (int i = 1; i < 20; i += 2)
        Memory_Free(p[i], i + 1, OZUL_HERE);
    Debug_LogInit(nullptr, 0);
    EXPECT_EQ(Memory_CheckAll(), 1);
}

TEST(Memory, CheckGuardsReportsWithoutAbortWhenAsked)
{
    auto *p = static_cast<uint8_t *>(Memory_Alloc(8, OZUL_HERE));
    // The call takes the start of the head guard, 4 bytes before the user's pointer; the 0 asks
    // for a result instead of a fatal error. Byte 8 is the first of the tail guard and is put back
    // afterwards, because Memory_Free checks it too.
    EXPECT_EQ(Memory_CheckGuards(p - 4, 0, 8, OZUL_HERE), 1);
    uint8_t saved = p[8];
    p[8] = static_cast<uint8_t>(~saved);
    EXPECT_EQ(Memory_CheckGuards(p - 4, 0, 8, OZUL_HERE), 0);
    p[8] = saved;
    Memory_Free(p, 8, OZUL_HERE);
}

TEST(Memory, KnownAddressesSpanTheBlocks)
{
    auto *p = static_cast<uint8_t *>(Memory_Alloc(32, OZUL_HERE));
    EXPECT_EQ(Memory_IsKnownAddress(p), 1);
    EXPECT_EQ(Memory_IsKnownAddress(p + 32), 1);
    EXPECT_EQ(Memory_IsKnownAddress(nullptr), 0);
    Memory_Free(p, 32, OZUL_HERE);
}

TEST(Memory, CompareAndSearch)
{
    EXPECT_EQ(Memory_Compare("abc", "abd", 0), 1);
    EXPECT_EQ(Memory_Compare("abc", "abd", 2), 1);
    EXPECT_EQ(Memory_Compare("abc", "abd", 3), 0);
    // The d of dz matches at offset 7, the last byte, but z would lie outside. With length 7, the
    // abd at offset 5 would need bytes 5 to 7, and 7 is already out.
    const char buffer[] = "xxabcabd";
    const struct {
        const char *pattern;
        int32_t bufferLength;
        int found; // offset, -1 none
    } cases[] = {
        {"ab", 8, 2}, {"abd", 8, 5}, {"abe", 8, -1}, {"xx", 8, 0},
        {"dz", 8, -1},  // the pattern starts with the buffer's last byte
        {"abd", 7, -1}, // a match must lie wholly inside the buffer
        {"xxabcabd", 8, 0},
    };
    for (const auto &c : cases) {
        const void *position = buffer;
        int result = Memory_Search(buffer, c.pattern, c.bufferLength, static_cast<int32_t>(std::strlen(c.pattern)),
                                   &position);
        EXPECT_EQ(result, c.found >= 0) << c.pattern;
        EXPECT_EQ(position, c.found >= 0 ? buffer + c.found : nullptr) << c.pattern;
    }
}

TEST(Memory, ThreadsShareTheHeapUnderTheRuntimeLock)
{
    Memory_EnableTracking();
    MemoryStats before = Stats();
    std::vector<std::thread> threads;
    // The threads together make 8000 blocks of 1 to 50 bytes and hold at most 8 each between
    // rounds. The totals are compared only after the joins, when no block of theirs is alive.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            std::vector<std::pair<void *, int32_t>> held;
            for (int i = 0; i < 2000; i++) {
                int32_t n = 1 + (i * 7 + t) % 50;
                held.push_back({Memory_Alloc(n, OZUL_HERE), n});
                if (held.size() > 8) {
                    // free from the middle, so records of all threads interleave
                    auto it = held.begin() + static_cast<long>((i * 5) % held.size());
                    Memory_Free(it->first, it->second, OZUL_HERE);
                    held.erase(it);
                }
            }
            for (auto &[p, n] : held)
                Memory_Free(p, n, OZUL_HERE);
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(Memory_CheckAll(), 1);
    EXPECT_EQ(Stats().blockCount, before.blockCount);
    EXPECT_EQ(Stats().bytesInUse, before.bytesInUse);
}

// ---- The runtime lock and the fatal path through the platform's seam ----------

int lockTakes = 0, lockReleases = 0;
int CountedLock(pthread_mutex_t *mutex)
{
    lockTakes++;
    // The system's own function has to run as well, or the lock would be counted but not held.
    return PlatformTest_SystemCall<int(pthread_mutex_t *)>("pthread_mutex_lock")(mutex);
}
int CountedUnlock(pthread_mutex_t *mutex)
{
    lockReleases++;
    return PlatformTest_SystemCall<int(pthread_mutex_t *)>("pthread_mutex_unlock")(mutex);
}

TEST(RuntimeLock, IsThePlatformsProcessLock)
{
    ASSERT_EQ(PlatformTest_Override("pthread_mutex_lock", CountedLock), 1);
    ASSERT_EQ(PlatformTest_Override("pthread_mutex_unlock", CountedUnlock), 1);
    lockTakes = lockReleases = 0;
    // Both takes and both releases reach pthread, so nesting is left to the mutex itself, and each
    // Lock needs its own Unlock.
    EXPECT_EQ(OzulCore_Lock(), 1);
    EXPECT_EQ(OzulCore_Lock(), 1); // re-entrant
    OzulCore_Unlock();
    OzulCore_Unlock();
    PlatformTest_Restore("pthread_mutex_lock");
    PlatformTest_Restore("pthread_mutex_unlock");
    EXPECT_EQ(lockTakes, 2);
    EXPECT_EQ(lockReleases, 2);
}

[[noreturn]] void ExitWithSeven(int)
{
    // The usual exit code is 1; a 7 shows that the fatal path ended through the overridden _exit.
    // This function must not return, so it calls the real _exit.
    PlatformTest_SystemCall<void(int)>("_exit")(7);
    __builtin_unreachable();
}

TEST(FatalPathDeathTest, EndsTheProcessThroughThePlatform)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            PlatformTest_Override("_exit", ExitWithSeven);
            OZUL_FATAL("Stopping here (%d)\n", 42);
        },
        ::testing::ExitedWithCode(7), "Stopping here \\(42\\)");
}

// ---- Fatal paths of the allocator ------------------------------------------

class MemoryDeathTest : public ::testing::Test {
  protected:
    void SetUp() override { Memory_EnableTracking(); }
};

TEST_F(MemoryDeathTest, ZeroSizeIsFatal)
{
    EXPECT_DEATH(Memory_Alloc(0, "zero_site", 17), "Invalid Memory Size \\(0\\).*\\(zero_site/17\\)");
    void *p = Memory_Alloc(4, OZUL_HERE);
    EXPECT_DEATH(Memory_Free(p, 0, OZUL_HERE), "Invalid Memory Size \\(0\\)");
    Memory_Free(p, 4, OZUL_HERE);
}

TEST_F(MemoryDeathTest, NullFreeIsFatal)
{
    // The pair shows the size asked for and the size with rounding and guards: 8 and 16.
    EXPECT_DEATH(Memory_Free(nullptr, 8, OZUL_HERE), "No Memory address to free \\(8 / 16\\)");
}

TEST_F(MemoryDeathTest, RequestAboveTheLimitIsFatalWithoutOverflow)
{
    // 0x7FFFFFF8 + 8 is 2147483648, one past the limit and past what 32 signed bits hold;
    // 0x7FFFFFFF first rounds up to 2147483648 and then gives 2147483656. The sums need 64 bits,
    // or they would turn negative and slip under the limit.
    EXPECT_DEATH(Memory_Alloc(0x7FFFFFF8, OZUL_HERE),
                 "Memory exceeds limit \\(\\([0-9]+ \\+ 2147483648\\) / 2147483647\\)");
    EXPECT_DEATH(Memory_Alloc(0x7FFFFFFF, OZUL_HERE),
                 "Memory exceeds limit \\(\\([0-9]+ \\+ 2147483656\\) / 2147483647\\)");
}

TEST_F(MemoryDeathTest, OneBytePastTheRoundedSizeIsDetected)
{
    // 5 and 8 both round to 8, so the tail guard starts at index 8 for either. The damage is done
    // in this process and must be undone before the real free.
    for (int32_t n : {5, 8}) {
        auto *p = static_cast<uint8_t *>(Memory_Alloc(n, OZUL_HERE));
        p[8] = static_cast<uint8_t>(~p[8]);
        EXPECT_DEATH(Memory_Free(p, n, "tail_site", 5),
                     "Memory corrupt \\(" + std::to_string(n) +
                         "\\) <Addr:0x[0-9A-F]{8,} Before:0 After:1 Max:4>.*\\(tail_site/5\\)");
        p[8] = static_cast<uint8_t>(~p[8]);
        Memory_Free(p, n, OZUL_HERE);
    }
}

TEST_F(MemoryDeathTest, HeadGuardDamageIsDetected)
{
    auto *p = static_cast<uint8_t *>(Memory_Alloc(8, OZUL_HERE));
    // The head guard ends right before the user's first byte, so index -1 is its last byte and is
    // counted under Before.
    p[-1] = static_cast<uint8_t>(~p[-1]);
    EXPECT_DEATH(Memory_Free(p, 8, OZUL_HERE), "Before:1 After:0 Max:4");
    p[-1] = static_cast<uint8_t>(~p[-1]);
    Memory_Free(p, 8, OZUL_HERE);
}

TEST_F(MemoryDeathTest, CorruptionLinesShowTheBytes)
{
    auto *p = static_cast<uint8_t *>(Memory_Alloc(8, OZUL_HERE));
    p[9] = static_cast<uint8_t>(~p[9]);
    // Flag 0x1 is set inside the child, so the parent's log setting stays as it was. The byte
    // lines need that destination to reach standard error.
    EXPECT_DEATH(
        {
            Debug_LogInit(nullptr, 0x1);
            Memory_Free(p, 8, OZUL_HERE);
        },
        "Expected:( [0-9A-F]{2}){4}\nAfter corruption:( [0-9A-F]{2}){8}\n");
    p[9] = static_cast<uint8_t>(~p[9]);
    Memory_Free(p, 8, OZUL_HERE);
}

TEST_F(MemoryDeathTest, SizeMismatchIsFatal)
{
    void *p = Memory_Alloc(8, OZUL_HERE);
    // 5 and 8 round to the same block size, so both guards are intact and only the size in the
    // tracker's record gives the mistake away.
    EXPECT_DEATH(Memory_Free(p, 5, OZUL_HERE), "Memory tracking mismatch \\(5 / 8\\) \\[0x[0-9A-F]+ / 0x[0-9A-F]+\\]");
    Memory_Free(p, 8, OZUL_HERE);
}

TEST_F(MemoryDeathTest, UnknownBlockIsFatal)
{
    void *p = Memory_Alloc(8, OZUL_HERE);
    // The pointer passed starts 16 bytes into a zeroed static array, so looking at a head guard in
    // front of it reads memory that exists.
    alignas(16) static uint8_t notOurs[64];
    EXPECT_DEATH(Memory_Free(notOurs + 16, 8, OZUL_HERE), "Tracker invalid address <0x[0-9A-F]+>.*\\(Unsafe/0\\)");
    Memory_Free(p, 8, OZUL_HERE);
}

TEST_F(MemoryDeathTest, FullCheckFindsDamageInALiveBlock)
{
    auto *a = static_cast<uint8_t *>(Memory_Alloc(12, OZUL_HERE));
    void *b = Memory_Alloc(20, OZUL_HERE);
    // Freeing the oldest block and adding a new one reshapes the list; the full check must still
    // reach c and find the damage with nothing being freed.
    Memory_Free(a, 12, OZUL_HERE); // out of order: a is older than b
    auto *c = static_cast<uint8_t *>(Memory_Alloc(4, OZUL_HERE));
    EXPECT_EQ(Memory_CheckAll(), 1);
    c[4] = static_cast<uint8_t>(~c[4]);
    EXPECT_DEATH(Memory_CheckAll(), "Failure in internal memory check \\(1 blocks failed\\)");
    c[4] = static_cast<uint8_t>(~c[4]);
    Memory_Free(c, 4, OZUL_HERE);
    Memory_Free(b, 20, OZUL_HERE);
}

TEST(MemoryFullCheckDeathTest, NeedsTracking)
{
    // Tracking is shared by the whole process and the fatal error needs it off, so the test can
    // run only before others switch it on.
    if (Stats().tracking)
        GTEST_SKIP() << "tracking was switched on earlier in this process";
    EXPECT_DEATH(
        {
            Debug_LogInit(nullptr, 0x4000);
            Memory_Alloc(8, "check_site", 3);
        },
        "Memory tracking must be enabled\n.*\\(check_site/3\\)");
}

// ---- Leak report and trace ---------------------------------------------------

TEST_F(LogCapture, LeakLinesNameTheSite)
{
    Memory_EnableTracking();
    Start(0);
    static const char site[] = "leak_site";
    void *p = Memory_Alloc(100, site, 42);
    Memory_PrintLeaks();
    EXPECT_NE(captured.find("alloc'd from [Line 42/leak_site] [100/0x00000001]\n"), std::string::npos) << captured;
    EXPECT_EQ(captured.rfind("Memory Tracking: 0x", 0), 0u) << captured;

    captured.clear();
    MemoryStats stats = Stats();
    // Memory_Remove reports what is alive but releases nothing, so p is still valid and is freed
    // at the end. The total is given in bytes below 1024 and in whole kilobytes from there on.
    Memory_Remove();
    char expected[128];
    if (stats.bytesInUse >= 1024)
        snprintf(expected, sizeof expected, "Not all memory was free'd (%d / %dk)\n", stats.blockCount,
                 static_cast<int>(stats.bytesInUse / 1024));
    else
        snprintf(expected, sizeof expected, "Not all memory was free'd (%d / %db)\n", stats.blockCount,
                 static_cast<int>(stats.bytesInUse));
    EXPECT_EQ(captured.rfind(expected, 0), 0u) << captured;
    EXPECT_NE(captured.find("[Line 42/leak_site]"), std::string::npos);
    Memory_Free(p, 100, OZUL_HERE);
}

TEST_F(LogCapture, RemoveWithBannersAndNothingLeaked)
{
    Memory_EnableTracking();
    Start(0x4);
    Memory_Init();
    EXPECT_EQ(captured, "====[Memory Init]" + std::string(79 - 17, '=') + "\nMemory Initialized (Maximum)\n" +
                            std::string(79, '=') + "\n");
    void *p = Memory_Alloc(2000, OZUL_HERE);
    Memory_Free(p, 2000, OZUL_HERE);
    captured.clear();
    if (Stats().blockCount != 0)
        GTEST_SKIP() << "other blocks are alive in this process";
    Memory_Remove();
    // 2000 + 8 guard bytes = 2008, and 2008 / 1024 is cut to 1, hence 1k for one block. The
    // maximum is reported although the block is already free.
    EXPECT_NE(captured.find("Maximum Memory in use (1 / 1k)\n"), std::string::npos) << captured;
    EXPECT_EQ(captured.find("Not all memory"), std::string::npos) << captured;
}

TEST_F(LogCapture, LeakFreeRunWritesNoLeakLine)
{
    Memory_EnableTracking();
    Start(0);
    if (Stats().blockCount != 0)
        GTEST_SKIP() << "other blocks are alive in this process";
    // A first pass with the block alive proves that a line would appear: 100 + 8 = 108 bytes,
    // below 1024 and so shown in b. After the free the same call must stay silent.
    void *p = Memory_Alloc(100, OZUL_HERE);
    Memory_Remove();
    EXPECT_EQ(captured.rfind("Not all memory was free'd (1 / 108b)\n", 0), 0u) << captured;
    captured.clear();
    Memory_Free(p, 100, OZUL_HERE);
    Memory_Remove();
    EXPECT_EQ(captured, "");
}

TEST_F(LogCapture, TraceLinesForAllocAndFree)
{
    Memory_EnableTracking();
    Start(0x400);
    void *p = Memory_Alloc(100, "trace_site", 9);
    Memory_Free(p, 100, "trace_site", 10);
    // The traced size is the 100 asked for, not the 108 counted; the anchors at both ends make
    // sure no further line is written.
    EXPECT_TRUE(::testing::internal::RE::PartialMatch(
        captured, ::testing::internal::RE("^-- Alloc 0x[0-9A-F]{8,} 0x[0-9A-F]{8,}:        100 \\[trace_site / 9\\]\n"
                                          "-- Free  0x[0-9A-F]{8,} 0x[0-9A-F]{8,}:        100 \\[trace_site / 10\\]\n$")))
        << captured;
}

// ---- Standard containers ----------------------------------------------------

TEST(OzulAllocator, ContainersAllocateTrackedMemory)
{
    Memory_EnableTracking();
    MemoryStats before = Stats();
    {
        std::vector<int, OzulAllocator<int>> numbers{OzulAllocator<int>(OZUL_HERE)};
        for (int i = 0; i < 1000; i++)
            numbers.push_back(i);
        std::list<std::string, OzulAllocator<std::string>> texts;
        texts.push_back("one");
        texts.push_back("two");
        EXPECT_GT(Stats().blockCount, before.blockCount);
        EXPECT_EQ(Memory_CheckAll(), 1);
        EXPECT_EQ(numbers[999], 999);
    }
    EXPECT_EQ(Stats().blockCount, before.blockCount);
    EXPECT_EQ(Stats().bytesInUse, before.bytesInUse);
}

TEST(OzulAllocatorDeathTest, RequestTooLargeIsFatal)
{
    OzulAllocator<uint64_t> allocator(OZUL_HERE);
    // 2^40 elements of 8 bytes are 2^43 bytes. Cut to 32 bits that would be 0, so the limit has to
    // be tested on the full product.
    EXPECT_DEATH(allocator.allocate(size_t{1} << 40), "Memory exceeds limit");
}

// ---- Command-line switches --------------------------------------------------

TEST(DebugOptions, SwitchWordsSetTheirFlags)
{
    // Words match whole, in upper or lower case, after - or /, and their flags are combined. Some
    // bring others along: -debug gives 0x6, -append adds 0x8 for 0xE, -unique gives 0x40 with all
    // of those (0x4E), and -perthread and -perprocess include 0x8, which Debug_LogInit demands
    // when they write to a file.
    const struct {
        const char *line;
        uint32_t flags;
    } cases[] = {
        {"prog", 0},
        {"prog -debug", 0x6},
        {"prog /DEBUG x", 0x6},
        {"prog -debugger", 0},
        {"prog debug", 0},
        {"prog -debug -append", 0xE},
        {"prog -perthread", 0x108},
        {"prog -perprocess", 0x208},
        {"prog -unique", 0x4E},
        {"prog -window -timestamp", 0x21},
        {"prog -cachewrites -externalprint", 0x10800},
        {"prog\t-debug\t-window", 0x7},
    };
    for (const auto &c : cases) {
        uint32_t flags = 0xFFFF;
        EXPECT_EQ(Debug_OptionsFromCommandLine(c.line, &flags), 1);
        EXPECT_EQ(flags, c.flags) << c.line;
    }
}

// ---- Log file names and the gate ---------------------------------------------

TEST_F(LogFile, DebugEmptiesTheFileAtTheFirstLine)
{
    std::ofstream(Base()) << "from the last run\n";
    Debug_LogInit(Base().c_str(), 0x2);
    Debug_Log("one %d\n", 1);
    Debug_Log("two\n");
    EXPECT_EQ(ReadFile(Base()), "one 1\ntwo\n");
}

TEST_F(LogFile, AppendKeepsEarlierRuns)
{
    std::ofstream(Base()) << "from the last run\n";
    Debug_LogInit(Base().c_str(), 0xA);
    Debug_Log("this run\n");
    EXPECT_EQ(ReadFile(Base()), "from the last run\nthis run\n");
}

TEST_F(LogFile, NoSwitchWritesNothingAndCreatesNoFile)
{
    // Neither 0x1 nor 0x2 is set, so the lines have no destination, and the file must not even be
    // created.
    Debug_LogInit(Base().c_str(), 0x10080);
    Debug_Log("hidden\n");
    Debug_LogIndent(1, "hidden\n");
    Debug_LogDump("abc", 3);
    EXPECT_TRUE(Files().empty());
}

// Seconds since 1970 of a local date and time, for the virtual clock.
static int64_t LocalSeconds(int year, int month, int day, int hour, int minute, int second)
{
    struct tm local = {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // -1 lets mktime decide whether summer time applies, so the local stamps the tests expect hold
    // in any time zone. Years count from 1900 and months from 0, so March is 2.
    local.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&local));
}

TEST_F(LogFile, UniqueOnTheSeventeenthOfMarch)
{
    ASSERT_EQ(PlatformTest_ClockInstall(LocalSeconds(2026, 3, 17, 9, 5, 7)), 1);
    Debug_LogInit(Base().c_str(), 0x6E);
    Debug_Log("stamped\n");
    PlatformTest_ClockRemove();
    EXPECT_EQ(ReadFile(dir + "/debug-031726.log"), "03/17/2026 09:05:07 OzulCore v0.51\n03/17/2026 09:05:07 stamped\n");
}

TEST_F(LogFile, NewDayOpensANewDatedFile)
{
    ASSERT_EQ(PlatformTest_ClockInstall(LocalSeconds(2026, 12, 31, 23, 59, 59)), 1);
    Debug_LogInit(Base().c_str(), 0x4A);
    Debug_Log("old year\n");
    // The advance is in nanoseconds: 2 seconds after 23:59:59 it is 00:00:01 on 1 January 2027, so
    // the next line goes to debug-010127.log.
    PlatformTest_ClockAdvance(2000000000);
    Debug_Log("new year\n");
    PlatformTest_ClockRemove();
    EXPECT_EQ(ReadFile(dir + "/debug-123126.log"), "old year\n");
    EXPECT_EQ(ReadFile(dir + "/debug-010127.log"), "new year\n");
}

static int openAttempts = 0;
static int RefuseOpen(const char *, int, mode_t)
{
    openAttempts++;
    // The message box quotes errno, so this replacement has to set it as the real open would.
    errno = EACCES;
    return -1;
}

TEST_F(LogFile, UnopenableFileGivesAMessageBoxAndKeepsTheOtherDestinations)
{
    ASSERT_EQ(PlatformTest_ClockInstall(-1), 1);
    // The time comes from the virtual clock, so the total of the pauses can be compared exactly, 9
    // x 100 ms = 900, instead of within a margin.
    uint64_t startMs = Kernel_TickMs();
    captured.clear();
    Debug_SetExternalPrint(Capture);
    Debug_LogInit(Base().c_str(), 0x3);
    Shell_ResetRecords();
    openAttempts = 0;
    ASSERT_EQ(PlatformTest_Override("open", RefuseOpen), 1);
    ::testing::internal::CaptureStderr();
    Debug_Log("kept\n");
    ::testing::internal::GetCapturedStderr();
    PlatformTest_Restore("open");
    uint64_t waitedMs = Kernel_TickMs() - startMs;
    PlatformTest_ClockRemove();
    Debug_SetExternalPrint(nullptr);

    EXPECT_EQ(openAttempts, 10);
    EXPECT_EQ(waitedMs, 900u); // nine pauses of 100 ms between the ten attempts
    EXPECT_EQ(captured, "kept\n");
    ASSERT_EQ(Shell_GetDialogCount(), 1);
    ShellDialogRecord box;
    Shell_GetDialog(0, &box);
    EXPECT_STREQ(box.caption, "Internal error...");
    EXPECT_EQ(std::string(box.text),
              "Unable to create log file [" + Base() + "] due to error [" + std::to_string(EACCES) +
                  "]\n -- String [kept\n]");
    EXPECT_FALSE(Exists(Base()));
}

TEST_F(LogFile, PerProcessNamesTheFileWithThePid)
{
    Debug_LogInit(Base().c_str(), 0x20A);
    Debug_Log("mine\n");
    EXPECT_EQ(ReadFile(dir + "/debug-P" + std::to_string(getpid()) + ".log"), "mine\n");
}

TEST_F(LogFile, PerThreadGivesOtherThreadsTheirOwnFile)
{
    // The thread that called OzulCore_Init in SetUp keeps the plain name; another gets -T and its
    // own id. The join makes sure that the other thread's line and id are complete before either
    // is read.
    Debug_LogInit(Base().c_str(), 0x10A);
    Debug_Log("main 1\n");
    pid_t other = 0;
    std::thread([&other] {
        other = gettid();
        Debug_Log("other\n");
    }).join();
    Debug_Log("main 2\n");
    EXPECT_EQ(ReadFile(Base()), "main 1\nmain 2\n");
    EXPECT_EQ(ReadFile(dir + "/debug-T" + std::to_string(other) + ".log"), "other\n");
}

TEST_F(LogFile, PerThreadAloneWritesNoFile)
{
    // 0x100 and 0x8 only shape which file is used and how it is opened; without 0x2 neither thread
    // writes to disk.
    Debug_LogInit(Base().c_str(), 0x108);
    Debug_Log("nowhere\n");
    std::thread([] { Debug_Log("nowhere\n"); }).join();
    EXPECT_TRUE(Files().empty());
}

TEST_F(LogFile, PathGivesBaseNameAndExtension)
{
    // The extension is what follows the last dot after the last slash, so the dot in a.b/c belongs
    // to the folder and the name gets .log. The error name puts -error before the extension, and
    // 0x80 alone does not create that file.
    const struct {
        const char *name;
        const char *file;
        const char *errorFile;
    } cases[] = {
        {"trace.txt", "trace.txt", "trace-error.txt"},
        {"plain", "plain.log", "plain-error.log"},
        {"a.b/c", "a.b/c.log", "a.b/c-error.log"},
    };
    std::filesystem::create_directory(dir + "/a.b");
    for (const auto &c : cases) {
        Debug_LogInit((dir + "/" + c.name).c_str(), 0x82);
        Debug_Log("x\n");
        EXPECT_TRUE(Exists(dir + "/" + c.file)) << c.name;
        EXPECT_FALSE(Exists(dir + "/" + c.errorFile)) << c.name;
    }
}

TEST_F(LogFile, TimestampPrefixesEveryLine)
{
    Debug_LogInit(Base().c_str(), 0x22);
    Debug_Log("stamped\n");
    EXPECT_TRUE(::testing::internal::RE::FullMatch(
        ReadFile(Base()), ::testing::internal::RE("[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} stamped\n")))
        << ReadFile(Base());
}

TEST_F(LogFile, FatalErrorGoesToTheErrorFile)
{
    std::string base = Base();
    EXPECT_DEATH(
        {
            Debug_LogInit(base.c_str(), 0x10080);
            OZUL_FATAL("Broken %s\n", "invariant");
        },
        "ABORT: Broken invariant");
    // The child wrote this file before it ended, and the parent still has the folder. Flag 0x80
    // selects the error file; as 0x2 is missing, the normal log is not made. The stamp appears
    // even without flag 0x20.
    std::string text = ReadFile(dir + "/debug-error.log");
    EXPECT_TRUE(::testing::internal::RE::FullMatch(
        text, ::testing::internal::RE("[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} \n\nABORT: Broken "
                                      "invariant\n       \\(\\.\\\\ozul_core_test/[0-9]+\\)\n")))
        << text;
    EXPECT_FALSE(Exists(base));
}

TEST_F(LogFile, ThreadAndProcessFilesRequireAppend)
{
    std::string base = Base();
    EXPECT_DEATH(Debug_LogInit(base.c_str(), 0x102), "Threaded logging requires append to be on");
    EXPECT_DEATH(Debug_LogInit(base.c_str(), 0x202), "Process logging requires append to be on");
}

TEST_F(LogFile, RemoveTurnsAppendOn)
{
    Debug_LogInit(Base().c_str(), 0x2);
    Debug_Log("before\n");
    // 0x2 alone empties the file at the first line; without the added append flag, the line after
    // the removal could empty it again and lose "before". The runtime is started again at the end
    // because TearDown calls OzulCore_Remove once more.
    OzulCore_Remove();
    Debug_Log("after\n");
    EXPECT_EQ(ReadFile(Base()), "before\nafter\n");
    OzulCore_Init(0);
}

TEST_F(LogFile, WindowWritesToTheConsoleOnlyFromTheStartingThreadUnderPerThread)
{
    // 0x109 is per-thread 0x100, append 0x8 and window 0x1. The main thread counts as the starting
    // one because it called OzulCore_Init in SetUp; with 0x1 alone the origin of a line no longer
    // matters.
    Debug_LogInit(nullptr, 0x109);
    ::testing::internal::CaptureStderr();
    Debug_Log("from main\n");
    std::thread([] { Debug_Log("from another thread\n"); }).join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "from main\n");
    Debug_LogInit(nullptr, 0x1);
    ::testing::internal::CaptureStderr();
    std::thread([] { Debug_Log("any thread\n"); }).join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "any thread\n");
}

TEST(DebugDeathTest, FatalMessageReachesStandardErrorWithoutMessageBox)
{
    EXPECT_DEATH(
        {
            Debug_LogInit(nullptr, 0x10);
            OZUL_FATAL("quiet %d\n", 1);
        },
        "ABORT: quiet 1");
}

TEST(DebugDeathTest, BreakpointFlagStillEndsWithExitCodeOne)
{
    EXPECT_EXIT(
        {
            Debug_LogInit(nullptr, 0x2000);
            OZUL_FATAL("stop\n");
        },
        ::testing::ExitedWithCode(1), "stop");
}

TEST(OzulCoreDeathTest, SecondInitIsFatal)
{
    // Both calls run in the child, so they do not leave the runtime initialized for later tests.
    EXPECT_DEATH(
        {
            OzulCore_Init(0);
            OzulCore_Init(0);
        },
        "Ozulcore already initialized");
}

TEST(OzulCore, InitNamesTheLogBesideTheProgram)
{
    char program[4096];
    ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminating zero; reading one byte less than the array holds leaves room
    // for it.
    program[n] = 0;
    std::string expected = std::filesystem::path(program).parent_path().string() + "/debug.log";
    std::filesystem::remove(expected);
    OzulCore_Init(0x2);
    Debug_Log("beside the program\n");
    OzulCore_Remove();
    Debug_LogInit(nullptr, 0);
    EXPECT_EQ(ReadFile(expected), "beside the program\n");
    std::filesystem::remove(expected);
}

// ---- Line forms ---------------------------------------------------------------

TEST_F(LogCapture, GateNeedsADestination)
{
    captured.clear();
    Debug_SetExternalPrint(Capture);
    Debug_LogInit(nullptr, 0x800); // passes the gate, but reaches nothing
    Debug_Log("lost\n");
    EXPECT_EQ(captured, "");
    Debug_LogInit(nullptr, 0x801);
    Debug_Log("seen\n");
    EXPECT_EQ(captured, "seen\n");
}

TEST_F(LogCapture, SectionLines)
{
    Start(0);
    // Lines are 79 characters plus the line feed, 80 in all. "====[Memory Init]" takes 17, leaving
    // 62 fillers; an empty title takes 6, leaving 73. A title that would pass column 79 is cut
    // there and loses its closing bracket, and null gives a plain rule.
    const struct {
        const char *title;
        std::string line;
    } cases[] = {
        {"Memory Init", "====[Memory Init]" + std::string(62, '=') + "\n"},
        {nullptr, std::string(79, '=') + "\n"},
        {"", "====[]" + std::string(73, '=') + "\n"},
        {"A very long title that runs past the end of the line of seventy-nine characters",
         std::string("====[A very long title that runs past the end of the line of seventy-nine chara") + "\n"},
    };
    for (const auto &c : cases) {
        captured.clear();
        Debug_LogSection(c.title);
        EXPECT_EQ(captured, c.line) << (c.title ? c.title : "(null)");
        EXPECT_EQ(captured.size(), 80u);
    }
}

TEST_F(LogCapture, IndentPutsFourBlanksPerLevel)
{
    Start(0);
    Debug_LogIndent(2, "x=%d\n", 5);
    Debug_LogIndent(0, "y\n");
    Debug_LogIndent(-1, "z\n");
    EXPECT_EQ(captured, "        x=5\ny\nz\n");
}

TEST_F(LogCapture, DumpWritesTextRowAndHexRow)
{
    Start(0);
    // Each byte takes two columns in both rows, so a character lines up with its hex pair. 0, 0x7F
    // and 0xFF have no printable form and become blanks, while 0x7E is still shown.
    const uint8_t data[] = {'H', 'i', 0, 0x7F, '~', 0xFF};
    Debug_LogDump(data, sizeof data);
    EXPECT_EQ(captured, "H i     ~   "
                        "4869007F7EFF");
}

TEST_F(LogCapture, DumpOfALongDatagramIsCut)
{
    Start(0);
    std::vector<uint8_t> data(5000, 'a');
    Debug_LogDump(data.data(), static_cast<int32_t>(data.size()));
    // Of the 5000 bytes only the first 2046 are shown: 4092 columns of text, the three dots, then
    // 4092 hex digits, 8187 characters together.
    EXPECT_EQ(captured.find("..."), 2046u * 2);
    EXPECT_EQ(captured.size(), 2046u * 2 + 3 + 2046u * 2);
}

TEST_F(LogCapture, BellsBecomeBlanks)
{
    Start(0x1000);
    Debug_Log("ring\a\a!\n");
    EXPECT_EQ(captured, "ring  !\n");
}

TEST_F(LogCapture, LineTooLargeForTheBufferIsCutWithANotice)
{
    Start(0);
    std::string big(5000, 'b');
    Debug_Log("%s\n", big.c_str());
    // 4095 of the 5000 characters survive. The notice opens with line feeds of its own, as the one
    // ending the text was cut off with the rest.
    EXPECT_NE(captured.find(std::string(4095, 'b')), std::string::npos);
    EXPECT_EQ(captured.find(std::string(4096, 'b')), std::string::npos);
    EXPECT_NE(captured.find("\n\n***** Last string too large for debug buffer\n\n"), std::string::npos);
}

TEST_F(LogCapture, RawTextIsWrittenUnchangedWhenAnyFlagIsSet)
{
    Start(0);
    // The %d must come out as typed: raw text is not treated as a format string.
    Debug_LogRaw("raw %d\n");
    EXPECT_EQ(captured, "raw %d\n");
}

// ---- Fatal path and tags ----------------------------------------------------

TEST(DebugDeathTest, FatalLineNamesTheLocation)
{
    EXPECT_DEATH(OZUL_FATAL("Value %d out of range\n", 7),
                 "ABORT: Value 7 out of range\n       \\(\\.\\\\ozul_core_test/[0-9]+\\)");
}

TEST(DebugDeathTest, UnknownLocation)
{
    // A null module name is shown as Unknown. The location is set by a separate call, which has to
    // come before Debug_Abort prints it.
    EXPECT_DEATH(
        {
            Debug_SetLocationInt(nullptr, 0);
            Debug_Abort("No place\n");
        },
        "ABORT: No place\n       \\(Unknown/0\\)");
}

TEST(DebugDeathTest, FatalEndsWithExitCodeOne)
{
    EXPECT_EXIT(OZUL_FATAL("bye\n"), ::testing::ExitedWithCode(1), "bye");
}

TEST(DebugDeathTest, ArgumentKindMismatchIsFatal)
{
    int64_t wide = 5;
    // %d takes a 32-bit int, so a 64-bit argument is refused at run time instead of being printed
    // in part.
    EXPECT_DEATH(Debug_Log("%d\n", wide), "Format argument mismatch");
}

namespace {
const char ThingTag[] = "ThingStruct:.\\test";
const char OtherTag[] = "OtherStruct:.\\test";
// Equal text, but a separate array and so a separate address, which is what the check compares.
const char ThingTagCopy[] = "ThingStruct:.\\test";
struct ThingStruct {
    const char *tag;
    int value;
};
int Thing_Check(ThingStruct *thing)
{
    OZUL_CHECK_OBJECT(thing, ThingTag);
    return 1;
}
} // namespace

TEST(ObjectTagDeathTest, ChecksPointerAndTagByAddress)
{
    ThingStruct good{ThingTag, 1};
    EXPECT_EQ(Thing_Check(&good), 1);
    EXPECT_DEATH(Thing_Check(nullptr), "ABORT: Pointer is NULL");
    ThingStruct other{OtherTag, 1};
    EXPECT_DEATH(Thing_Check(&other),
                 "Class mismatch pointer \\(0x[0-9A-F]{8,}:OtherStruct:\\.\\\\test != ThingStruct:\\.\\\\test\\)");
    // The same text at another address is another class.
    ThingStruct copy{ThingTagCopy, 1};
    EXPECT_DEATH(Thing_Check(&copy), "Class mismatch pointer");
    ThingStruct cleared{nullptr, 1};
    // A null tag is a mismatch like any other, but the message has to print (null) instead of
    // reading it as text.
    EXPECT_DEATH(Thing_Check(&cleared), "Class mismatch pointer \\(0x[0-9A-F]+:\\(null\\) != ");
}
