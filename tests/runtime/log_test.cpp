// Transfer logs: nothing is written while disabled; file names follow the date,
// header lines start every file; the line limit is fatal past 1024 bytes.
#include "runtime/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/wall_clock.h"

namespace {

// Each test drives one log object through write, flush and destroy, then checks the names, text or
// sizes of the files it left. SetUp provides an empty folder, UTC stamps, a field list and a clock
// fixed at 10:00:00, so names and headers come out the same on every run. The log starts disabled,
// so a test that expects output sets enabled first. Lines wait in a buffer until a flush or until
// the buffer runs low.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = std::filesystem::temp_directory_path() /
                 ("quenbry-log-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        Log_Create(&log);
        // The engine sets no base name and never enables its log; a test does both.
        std::string base = folder.string() + "/";
        snprintf(log->baseName, sizeof(log->baseName), "%s", base.c_str());
        log->utc = 1;
        Log_SetFields(log, "InfoHash ClientID Direction IPAddress IncomingBytes OutgoingBytes ConfirmedBytes "
                           "CorruptBytes DiscardedBytes TimeTaken");
        // 17 December 2026, 10:00:00 UTC.
        clock.Set(1797501600.0);
    }
    void TearDown() override
    {
        // A test may destroy the log itself, so this guard relies on Log_Destroy clearing the
        // pointer it is given.
        if (log)
            Log_Destroy(&log);
        std::filesystem::remove_all(folder);
    }
    std::string Read(const std::string &name)
    {
        // Binary mode keeps byte counts exact. A file that does not exist reads as an empty
        // string.
        std::ifstream in(folder / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    size_t FileCount() { return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {})); }

    LogStruct *log = nullptr;
    WallClock clock;
    std::filesystem::path folder;
};

const char Header[] = "#Date: 2026-12-17 10:00:00\n"
                      "#Fields: Date Time InfoHash ClientID Direction IPAddress IncomingBytes OutgoingBytes "
                      "ConfirmedBytes CorruptBytes DiscardedBytes TimeTaken\n";

TEST_F(LogTest, DisabledLogWritesNothing)
{
    // With their stamps these records would total 62,890 bytes, about twice the 31,260 that make
    // an enabled log spill by itself in the buffer test, so nothing could stay hidden in the
    // buffer.
    for (int i = 0; i < 2000; i++)
        Log_Write(log, "%s %d", "record", i);
    Log_FlushLocked(log);
    Log_Destroy(&log);
    EXPECT_EQ(FileCount(), 0u);
}

TEST_F(LogTest, DailyFilesStartWithTheirHeader)
{
    log->enabled = 1;
    Log_Write(log, "%s %d %I64d", "abc", 1, int64_t{1} << 40);
    Log_FlushLocked(log);
    EXPECT_EQ(Read("y26 m12 d17.log"), std::string(Header) + "2026-12-17 10:00:00 abc 1 1099511627776\n");

    clock.Set(1797552001.0); // just after midnight
    Log_Write(log, "next day");
    Log_FlushLocked(log);
    EXPECT_EQ(Read("y26 m12 d18.log").substr(0, 27), "#Date: 2026-12-18 00:00:01\n");
    EXPECT_NE(Read("y26 m12 d18.log").find("\n2026-12-18 00:00:01 next day\n"), std::string::npos);
    EXPECT_EQ(FileCount(), 2u);
}

TEST_F(LogTest, RotationNames)
{
    // All six names differ, so a file left by an earlier case cannot satisfy a later one. The
    // short hourly name is ex + 26 + 12 + 17 + 10: year, month, day, hour.
    struct Case {
        int32_t rotation;
        int32_t shortNames;
        const char *name;
    };
    const Case cases[] = {
        {LOG_ROTATE_HOURLY, 0, "y26 m12 d17 h10.log"}, {LOG_ROTATE_WEEKLY, 0, "y26 w51.log"},
        {LOG_ROTATE_MONTHLY, 0, "y26 m12.log"},       {LOG_ROTATE_HOURLY, 1, "ex26121710.log"},
        {LOG_ROTATE_DAILY, 1, "ex261217.log"},         {LOG_ROTATE_MONTHLY, 1, "ex2612.log"},
    };
    log->enabled = 1;
    for (const auto &c : cases) {
        log->rotation = c.rotation;
        log->shortNames = c.shortNames;
        Log_Write(log, "x");
        Log_FlushLocked(log);
        EXPECT_TRUE(std::filesystem::exists(folder / c.name)) << c.name;
    }
}

TEST_F(LogTest, SameFieldsKeepTheHeader)
{
    log->enabled = 1;
    Log_Write(log, "one");
    Log_FlushLocked(log);
    // Only the letter case differs from the list set in SetUp, which must count as the same list:
    // no second header appears between the two lines.
    Log_SetFields(log, "infohash clientid direction ipaddress incomingbytes outgoingbytes confirmedbytes "
                       "corruptbytes discardedbytes timetaken");
    Log_Write(log, "two");
    Log_FlushLocked(log);
    EXPECT_EQ(Read("y26 m12 d17.log"),
              std::string(Header) + "2026-12-17 10:00:00 one\n2026-12-17 10:00:00 two\n");
    Log_SetFields(log, "Other");
    Log_Write(log, "three");
    Log_Disable(log);
    Log_Write(log, "dropped");
    Log_Destroy(&log);
    EXPECT_EQ(Read("y26 m12 d17.log").find("three"), std::string::npos);
}

TEST_F(LogTest, BufferedLinesReachTheFileWhenTheBufferRunsLow)
{
    log->enabled = 1;
    const std::string record(500, 'r');
    for (int i = 0; i < 60; i++)
        Log_Write(log, "%s", record.c_str());
    // Without any flush, most of the lines are in the file already.
    EXPECT_GT(Read("y26 m12 d17.log").size(), 20000u);
    Log_ResetBuffer(log);
    // Each line takes 20 + 500 + 1 = 521 bytes, 60 of them 31,260; with the 165-byte header the
    // file reaches 31,425 once the rest of the buffer is out. Subtracting 1 from sizeof drops the
    // terminating zero.
    EXPECT_EQ(Read("y26 m12 d17.log").size(), sizeof(Header) - 1 + 60 * (20 + 500 + 1));
}

TEST_F(LogTest, LineLimit)
{
    log->enabled = 1;
    // 20 characters of time stamp, the record and the line feed.
    Log_Write(log, "%s", std::string(1003, 'a').c_str());
    Log_FlushLocked(log);
    EXPECT_EQ(Read("y26 m12 d17.log").size(), sizeof(Header) - 1 + 1024);
    // One more character gives 20 + 1004 + 1 = 1025 bytes. The call runs in a child process, so
    // the log here stays usable for TearDown.
    EXPECT_DEATH(Log_Write(log, "%s", std::string(1004, 'a').c_str()), "");
}

} // namespace
