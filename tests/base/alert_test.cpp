// The alert channel: threshold, printer forms, cut texts, life cycle.
#include <gtest/gtest.h>

#include <string>

#include "base/alert.h"
#include "runtime/ozul-core.h"

namespace {

// Text that reaches the external printer, joined by Capture in printing order. The fixture points
// the debug log at Capture and empties this string last in SetUp, so a test can compare the whole
// text it caused.
std::string logged;
void Capture(const char *text)
{
    logged += text;
}

class Alert : public ::testing::Test {
  protected:
    void SetUp() override
    {
        Debug_SetExternalPrint(Capture);
        Debug_LogInit(nullptr, 0x1);
        logged.clear();
    }
    void TearDown() override
    {
        // Some tests leave their channel open, and creating a second one is fatal, so it is
        // removed here. The null check covers tests that end without a channel, since destroying
        // none is fatal too.
        if (AlertHandle)
            Alert_Destroy();
        Debug_LogInit(nullptr, 0);
        Debug_SetExternalPrint(nullptr);
    }
};

} // namespace

TEST_F(Alert, NothingIsPrintedWithoutAChannel)
{
    EXPECT_EQ(Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "before %d", 1), 0);
    Alert_Create();
    Alert_Destroy();
    EXPECT_EQ(AlertHandle, nullptr);
    EXPECT_EQ(Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "after %d", 2), 0);
    EXPECT_EQ(logged, "");
}

TEST_F(Alert, EveryLevelIsPrintedUntilTheThresholdIsSet)
{
    Alert_Create();
    // The answer counts the characters of the text without the line end: "finest" gives 6 although
    // 7 characters reach the log.
    EXPECT_EQ(Alert_Print(ALERT_INFO, ALERT_LEVEL_FINEST, "finest"), 6);
    Alert_SetLevel();
    EXPECT_EQ(Alert_Print(ALERT_INFO, ALERT_LEVEL_DETAIL, "detail"), 0);
    EXPECT_EQ(Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "normal %s", "line"), 11);
    EXPECT_EQ(logged, "finest\nnormal line\n");
}

TEST_F(Alert, KindsHaveTheirMarks)
{
    Alert_Create();
    Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "careful");
    Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "broken %d", 3);
    // A kind without a mark of its own is printed plain, not refused.
    Alert_Print(7, ALERT_LEVEL_NORMAL, "other");
    EXPECT_EQ(logged, "++++ careful\n**** broken 3\nother\n");
}

TEST_F(Alert, LongTextIsCutTo1023Characters)
{
    Alert_Create();
    std::string big(2000, 'x');
    EXPECT_EQ(Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "%s", big.c_str()), 1023);
    // The line end right after 1023 characters shows that it is added after the cut. The next
    // search rules out a longer run.
    EXPECT_NE(logged.find(std::string(1023, 'x') + "\n"), std::string::npos);
    EXPECT_EQ(logged.find(std::string(1024, 'x')), std::string::npos);
}

TEST_F(Alert, ChannelIsTrackedMemory)
{
    Memory_EnableTracking();
    MemoryStats before;
    Memory_GetStats(&before);
    Alert_Create();
    MemoryStats during;
    Memory_GetStats(&during);
    EXPECT_EQ(during.blockCount, before.blockCount + 1);
    Alert_Destroy();
    MemoryStats after;
    Memory_GetStats(&after);
    EXPECT_EQ(after.blockCount, before.blockCount);
}

TEST_F(Alert, LifeCycleMisuseIsFatal)
{
    // A death test runs its statement in a child process, so this process still has no channel
    // when the next one starts.
    EXPECT_DEATH(Alert_Destroy(), "Pointer is NULL");
    EXPECT_DEATH(Alert_SetLevel(), "Pointer is NULL");
    Alert_Create();
    EXPECT_DEATH(Alert_Create(), "Alert channel already created");
    static const char foreign[] = "OtherStruct:.\\other";
    const char *saved = AlertHandle->tag;
    AlertHandle->tag = foreign;
    EXPECT_DEATH(Alert_SetLevel(), "Class mismatch pointer");
    // TearDown destroys this channel, so it gets its own tag back first.
    AlertHandle->tag = saved;
}
