// Per-download traffic rules: rule sets made on the first download, the global limit
// split among the downloads, limits pushed by servers, removal, and the dormant
// traffic-control object giving back the totals.
#include <gtest/gtest.h>

#include <string>

#include "base/base.h"
#include "base/trafshap.h"
#include "client/trafctrl.h"
#include "client/trafshcl.h"
#include "runtime/ozul-core.h"

namespace {

// Wires a shaper to a client by hand and keeps two downloads ready, which become members only when
// a test calls Add. The first Add creates one rule set per direction; under its root each member
// has a rule with two child rules, one for BitTorrent and one for web traffic. SetLimit puts the
// absolute rate on the root, and the members' rules take percentages of it. In the per-direction
// arrays index 0 is outgoing and 1 incoming. TearDown compares block counts with those taken
// before setup, so a leak fails whichever test caused it.
class TrafficShapeClientTest : public ::testing::Test {
  protected:
    TrafficShapeStruct *shaper = nullptr;
    TrafficShapeClientStruct *client = nullptr;
    BaseStruct *downloads[2] = {};
    TrafficShapeClientMemberStruct *members[2] = {};
    MemoryStats before;

    void SetUp() override
    {
        // Taken before the first object is created; a later snapshot would count fixture blocks as
        // already present and the comparison in TearDown would not balance.
        Memory_GetStats(&before);
        TrafficShape_Create(&shaper);
        TrafficShapeClient_Create(&client);
        client->shaper = shaper; // what TrafficShapeClient_SetManager takes from a manager
        for (auto &download : downloads)
            Base_Create(&download);
    }
    void TearDown() override
    {
        // Members go first, while the client and the downloads they were made from still exist.
        // RemoveMember clears the pointer it is given, so slots that were never added or were
        // removed by the test are skipped.
        for (auto &member : members)
            if (member)
                TrafficShapeClient_RemoveMember(client, &member);
        for (auto &download : downloads)
            Base_Destroy(&download);
        // The client holds a pointer to the shaper, so it is destroyed before it.
        TrafficShapeClient_Destroy(&client);
        TrafficShape_Destroy(&shaper);
        MemoryStats after;
        Memory_GetStats(&after);
        EXPECT_EQ(after.blockCount, before.blockCount) << "every tracked block is given back";
    }
    // A failed ASSERT leaves only this helper, not the calling test, which would then go on with a
    // null member.
    void Add(int index) { ASSERT_EQ(TrafficShapeClient_AddMember(client, downloads[index], &members[index]), 1); }
    RuleSetStruct *RuleSet(const char *name)
    {
        RuleSetStruct *ruleSet = nullptr;
        TrafficShape_FindRuleSet(shaper, name, &ruleSet);
        return ruleSet;
    }
};

TEST_F(TrafficShapeClientTest, FirstDownloadMakesRuleSetsWithClosedRootsAndNamesItsClasses)
{
    client->limit[0] = client->limit[1] = 777; // reset by a root made here
    Add(0);
    for (const char *name : {"Outgoing", "Incoming"}) {
        RuleSetStruct *ruleSet = RuleSet(name);
        ASSERT_NE(ruleSet, nullptr) << name;
        TSRuleStruct *root = nullptr;
        ASSERT_EQ(TrafficShape_RuleSetGetRoot(ruleSet, &root), 1);
        EXPECT_STREQ(root->name, name);
        EXPECT_EQ(root->ceilingSetting, 0);
        // Two downloads exist but only the first was added, so the root has a single child.
        ASSERT_EQ(root->children.count, 1);
        TSRuleStruct *rule = root->children.first;
        EXPECT_STREQ(rule->name, members[0]->name);
        ASSERT_EQ(rule->children.count, 2);
        EXPECT_EQ(rule->children.first->ceilingSetting, 50);
        EXPECT_EQ(rule->children.last->ceilingSetting, 50);
    }
    EXPECT_EQ(RuleSet("Outgoing")->direction, TRAFFICSHAPE_OUTGOING);
    EXPECT_EQ(RuleSet("Incoming")->direction, TRAFFICSHAPE_INCOMING);
    // Both start at -1, so the zeros expected below must have been written by the getters. The
    // limit was 777 before the roots were made.
    int64_t limit = -1, total = -1;
    TrafficShapeClient_GetLimit(client, 0, &limit);
    TrafficShapeClient_GetTotal(client, 1, &total);
    EXPECT_EQ(limit, 0);
    EXPECT_EQ(total, 0);
    // No limit: shaping off and the rule sets inactive.
    EXPECT_EQ(shaper->active, 0);
    EXPECT_EQ(shaper->activeRuleSet[0], nullptr);
    EXPECT_EQ(shaper->activeRuleSet[1], nullptr);

    // "%08x-%s": the handle value in eight lower-case digits, a hyphen, the name.
    char expected[16];
    // Only the low 32 bits of the pointer are printed: a download at 0x55d0c01234a0 gives
    // "c01234a0-". The download has no name yet, so the text ends at the hyphen.
    snprintf(expected, sizeof expected, "%08x-", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(downloads[0])));
    EXPECT_EQ(std::string(members[0]->name), expected);
    EXPECT_EQ(std::string(members[0]->bitName), std::string("Bit-") + expected);
    EXPECT_EQ(std::string(members[0]->webName), std::string("Web-") + expected);
    char className[BASE_CLASS_SIZE];
    Base_GetTrafficClass(downloads[0], className, 0, "");
    EXPECT_STREQ(className, members[0]->bitName);
    Base_GetTrafficClass(downloads[0], className, 1, "any source");
    EXPECT_STREQ(className, members[0]->webName);

    TrafficShapeClientMemberStruct *found = nullptr;
    EXPECT_EQ(TrafficShapeClient_FindMember(client, &found, downloads[0]), 1);
    EXPECT_EQ(found, members[0]);
    // found still points at the first member here; a failed search has to reset it, not just
    // return 0.
    EXPECT_EQ(TrafficShapeClient_FindMember(client, &found, downloads[1]), 0);
    EXPECT_EQ(found, nullptr);
}

TEST_F(TrafficShapeClientTest, GlobalLimitIsSplitAmongTheDownloads)
{
    struct Case {
        int downloads;
        int64_t limit, share, percent;
    } cases[] = {{1, 100000, 100000, 100}, {2, 100000, 50000, 50}, {2, 99999, 49999, 49}};
    // Shares and percentages are both rounded down. For 99999 and two downloads the share is 99999
    // / 2 = 49999, and 49999 * 100 / 99999 is 49.99, stored as 49, so the shares together never
    // exceed the limit.
    for (const Case &c : cases) {
        for (int i = 0; i < c.downloads; i++)
            Add(i);
        ASSERT_EQ(TrafficShapeClient_SetLimit(client, TRAFFICSHAPE_OUTGOING, c.limit), 1);
        EXPECT_EQ(shaper->active, 1);
        ASSERT_NE(shaper->activeRuleSet[0], nullptr);
        EXPECT_EQ(shaper->activeRuleSet[1], nullptr) << "the other direction stays unlimited";
        EXPECT_EQ(shaper->activeRuleSet[0]->roots.first->ceilingRate, c.limit);
        EXPECT_EQ(client->applied[0], c.limit);
        for (int i = 0; i < c.downloads; i++) {
            EXPECT_EQ(members[i]->share[0], c.share) << c.downloads << " " << c.limit;
            EXPECT_EQ(members[i]->rule[0]->ceilingSetting, c.percent);
            EXPECT_EQ(members[i]->rule[0]->assuredSetting, c.percent);
        }
        // The client is reused by the next case, so its members are removed and the limit is
        // lifted; otherwise the next Add(0) would add a download that is already a member.
        for (auto &member : members)
            if (member)
                TrafficShapeClient_RemoveMember(client, &member);
        TrafficShapeClient_SetLimit(client, TRAFFICSHAPE_OUTGOING, 0);
    }
}

TEST_F(TrafficShapeClientTest, NegativeLimitMeansNoLimitAndBothZeroSwitchOff)
{
    Add(0);
    TrafficShapeClient_SetLimit(client, TRAFFICSHAPE_INCOMING, 5000);
    EXPECT_EQ(shaper->active, 1);
    // The positive limit set before this gives the call something to switch off. Outgoing was
    // never limited, so both directions are now 0 and shaping stops.
    TrafficShapeClient_SetLimit(client, TRAFFICSHAPE_INCOMING, -20480);
    int64_t limit = -1;
    TrafficShapeClient_GetLimit(client, TRAFFICSHAPE_INCOMING, &limit);
    EXPECT_EQ(limit, 0);
    EXPECT_EQ(shaper->active, 0);
    EXPECT_EQ(shaper->activeRuleSet[1], nullptr);
    EXPECT_EQ(TrafficShapeClient_SetLimit(client, 2, 5), 0) << "no third direction";
}

TEST_F(TrafficShapeClientTest, PushedLimitHoldsTheRuleToItsByteRate)
{
    Add(0);
    TrafficShapeClient_SetLimit(client, TRAFFICSHAPE_OUTGOING, 100000);
    TrafficShapeClient_SetLimit(client, TRAFFICSHAPE_INCOMING, 100000);
    ASSERT_EQ(TrafficShapeClient_SetMemberLimitOut(client, members[0], 20 * 1024), 1);
    EXPECT_EQ(members[0]->bitLimitOut, 20480);
    const int64_t bitRate = members[0]->bitRule[0]->ceilingRate;
    // The only download has the whole 100000 as its share, so one percent is 1000 bytes, which is
    // the tolerance. A setting of 20 percent gives 20000, 480 below the requested 20480.
    EXPECT_NEAR(static_cast<double>(bitRate), 20480.0, 1000.0);
    EXPECT_EQ(members[0]->bitRule[1]->ceilingSetting, 50) << "the incoming BitTorrent rule is untouched";

    // The incoming limit acts on the web rule, whereas the outgoing one above acts on the
    // BitTorrent rule.
    TrafficShapeClient_SetMemberLimitIn(client, members[0], 30000);
    EXPECT_NEAR(static_cast<double>(members[0]->webRule[1]->ceilingRate), 30000.0, 1000.0);

    // Kept across a rebalance that changes the download's share.
    TrafficShapeClient_SetLimit(client, TRAFFICSHAPE_OUTGOING, 200000);
    // Leaving the old percentage in place would fail here: 20 percent of the new 200000 is 40000.
    // One percent is now 2000 bytes, hence the wider tolerance.
    EXPECT_NEAR(static_cast<double>(members[0]->bitRule[0]->ceilingRate), 20480.0, 2000.0);
    // A limit above the share or none at all leaves the usual half.
    TrafficShapeClient_SetMemberLimitOut(client, members[0], 0);
    EXPECT_EQ(members[0]->bitRule[0]->ceilingSetting, 50);
    TrafficShapeClient_SetMemberLimitOut(client, members[0], 1 << 30);
    EXPECT_EQ(members[0]->bitRule[0]->ceilingSetting, 50);
}

TEST_F(TrafficShapeClientTest, RemovingADownloadTakesItsRulesAway)
{
    Add(0);
    Add(1);
    TrafficShapeClient_SetLimit(client, TRAFFICSHAPE_INCOMING, 100000);
    // Copied because the member, and the name inside it, are gone after RemoveMember, while the
    // lookups below still need the text.
    const std::string removedName = members[0]->bitName;
    TrafficShapeClient_RemoveMember(client, &members[0]);
    EXPECT_EQ(members[0], nullptr);
    TSRuleStruct *rule = nullptr;
    for (const char *name : {"Outgoing", "Incoming"})
        EXPECT_EQ(TrafficShape_RuleSetFindRule(RuleSet(name), removedName.c_str(), &rule), 0) << name;
    EXPECT_EQ(RuleSet("Incoming")->roots.first->children.count, 1);
    EXPECT_EQ(members[1]->share[1], 100000) << "the one left gets the whole limit";
}

TEST_F(TrafficShapeClientTest, TrafficControlIsDormantAndGivesBackTotalsWhenStopped)
{
    TrafficControlStruct *control = nullptr;
    ASSERT_EQ(TrafficControl_Create(&control), 1);
    EXPECT_EQ(control->intervalSeconds, 60);
    EXPECT_EQ(control->probeCount, 150);
    EXPECT_EQ(control->measured, -1.0);
    TrafficControl_SetEnabled(control, 1);
    TrafficControl_SetClient(control, client);
    Add(0);
    client->total[0] = 4000;
    client->total[1] = 3000;
    TrafficShapeClient_SetLimit(client, 0, 100);
    // Being enabled and having a client is not enough: running is still 0, so Stop leaves the
    // limit of 100 alone.
    TrafficControl_Stop(control);
    EXPECT_EQ(client->limit[0], 100) << "not running: nothing to give back";
    // Set by hand to reach the branch of Stop that writes the totals back as limits. The two
    // totals differ, so mixing up the directions would show.
    control->running = 1;
    TrafficControl_Stop(control);
    EXPECT_EQ(client->limit[0], 4000);
    EXPECT_EQ(client->limit[1], 3000);
    EXPECT_EQ(control->running, 0);
    TrafficControl_Destroy(&control);
    EXPECT_EQ(control, nullptr);
}

} // namespace
