// The download's state changes: names, the rules out of Stopping and Paused,
// activation, and the state callback.
#include "base/base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_download.h"

namespace {
std::vector<std::pair<int32_t, int32_t>> changes;
void Record(BaseStruct *, void *, int32_t from, int32_t to)
{
    changes.emplace_back(from, to);
}
} // namespace

TEST(Base, StateNames)
{
    const char *names[] = {"Idle",     "Failure",  "Paused",   "Stopping", "Resuming",
                           "Starting", "Creating", "Checking", "Downloading/Checking",
                           "Downloading", "Downloading Stalled", "Complete", "Seeding"};
    char text[80];
    for (int32_t s = 0; s <= BASE_STATE_SEEDING; s++) {
        EXPECT_EQ(Base_GetStateName(s, text), 1);
        EXPECT_STREQ(text, names[s]);
    }
    EXPECT_EQ(Base_GetStateName(13, text), 0);
    EXPECT_STREQ(text, "");
}

TEST(Base, StoppingAndPausedAcceptOnlyTheirNextState)
{
    TestDownload d{16384, 16384};
    changes.clear();
    Base_SetStateCallback(d.download, nullptr, Record);
    EXPECT_EQ(Base_SetActive(d.download, 1), 1);
    EXPECT_EQ(d.download->state, BASE_STATE_STARTING);
    Base_SetActive(d.download, 0);
    EXPECT_EQ(d.download->state, BASE_STATE_STOPPING);
    // Activation while still stopping is refused, and the download stays active.
    Base_SetActive(d.download, 1);
    EXPECT_EQ(d.download->state, BASE_STATE_STOPPING);
    EXPECT_EQ(Base_SetState(d.download, BASE_STATE_STARTING), 0);
    EXPECT_EQ(Base_SetState(d.download, BASE_STATE_PAUSED), 1);
    EXPECT_EQ(Base_SetState(d.download, BASE_STATE_STARTING), 0);
    EXPECT_EQ(d.download->state, BASE_STATE_PAUSED);
    Base_SetActive(d.download, 0);
    Base_SetActive(d.download, 1);
    EXPECT_EQ(d.download->state, BASE_STATE_RESUMING);
    EXPECT_EQ(Base_SetState(d.download, BASE_STATE_FAILURE), 1);
    std::vector<std::pair<int32_t, int32_t>> expected{
        {0, 5}, {5, 3}, {3, 2}, {2, 4}, {4, 1},
    };
    // Stopping from Paused was refused, so Paused -> Resuming follows directly.
    EXPECT_EQ(changes, expected);
    char text[80];
    Base_GetCurrentStateName(d.download, text);
    EXPECT_STREQ(text, "Failure");
}

TEST(Base, AvailabilitySourcesAddUpToTheCap)
{
    TestDownload d{16384, 3 * 16384};
    auto two = [](void *, uint8_t *counts, int32_t count) {
        for (int32_t i = 0; i < count; i++)
            counts[i] = uint8_t(counts[i] + 2);
    };
    auto many = [](void *, uint8_t *counts, int32_t) { counts[1] = 249; };
    int a = 0, b = 0;
    EXPECT_EQ(Base_AddAvailabilitySource(d.download, two, &a), 1);
    EXPECT_EQ(Base_AddAvailabilitySource(d.download, many, &b), 1);
    uint8_t counts[3];
    Base_GetAvailability(d.download, counts, 3);
    EXPECT_EQ(counts[0], 2);
    EXPECT_EQ(counts[1], 249);
    EXPECT_EQ(Base_RemoveAvailabilitySource(d.download, &b), 1);
    EXPECT_EQ(Base_RemoveAvailabilitySource(d.download, &b), 0);
    Base_GetAvailability(d.download, counts, 3);
    EXPECT_EQ(counts[1], 2);
}
