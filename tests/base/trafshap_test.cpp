// The traffic shaper: rates from settings, token buckets, borrowing, rule sets and
// their daily windows, all on the virtual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/alert.h"
#include "base/trafshap.h"
#include "support/log_capture.h"
#include "platform/kernel.h"
#include "runtime/ozul-core.h"
#include "runtime/thread.h"

namespace {

// Wall-clock seconds of a local date and time (so the tests hold in any zone).
int64_t LocalSeconds(int hour, int minute, int second)
{
    // Zeroed first because mktime reads fields that are not set below, and garbage there could
    // shift the result.
    struct tm when = {};
    // tm_year counts from 1900 and tm_mon from 0, so the date is 10 March 2026.
    when.tm_year = 2026 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 10;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    // A negative value makes mktime work out whether daylight saving holds on that date. With 0, a
    // zone already on summer time would come out an hour off.
    when.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&when));
}

// Gives each test a fresh shaper on a virtual clock that starts at local noon and moves only when
// told to. Rules and rule sets belong to the shaper, so tests hand back raw pointers and leave
// freeing to TearDown, which compares the count of tracked blocks with the one taken before the
// shaper was made.
class TrafficShape : public ::testing::Test {
  protected:
    void SetUp() override
    {
        SetLocalTime(12, 0, 0);
        // Taken before the shaper is created, so that the shaper and all it comes to own must be
        // gone again at the end.
        Memory_GetStats(&before);
        TrafficShape_Create(&shaper);
    }
    void TearDown() override
    {
        if (shaper)
            TrafficShape_Destroy(&shaper);
        // Only a test that looks at alerts creates the handle. It has to go before the second
        // count, or its own blocks could show up as a leak.
        if (AlertHandle)
            Alert_Destroy();
        PlatformTest_ClockRemove();
        MemoryStats after;
        Memory_GetStats(&after);
        EXPECT_EQ(after.blockCount, before.blockCount) << "every tracked block is given back";
    }
    MemoryStats before;
    // Removes the current clock before installing the next, so a test may call it again midway to
    // start over at another time of day.
    static void SetLocalTime(int hour, int minute, int second)
    {
        PlatformTest_ClockRemove();
        PlatformTest_ClockInstall(LocalSeconds(hour, minute, second));
    }
    // The clock counts whole nanoseconds. Adding 0.5 rounds instead of truncating, so a product
    // such as 0.6 * 1e9 cannot lose a nanosecond to binary fractions. This holds for non-negative
    // steps.
    static void Advance(double seconds) { PlatformTest_ClockAdvance(static_cast<int64_t>(seconds * 1e9 + 0.5)); }

    // A rule set of one direction with a root of that ceiling.
    RuleSetStruct *MakeSet(const char *name, int64_t rootCeiling, int32_t direction = TRAFFICSHAPE_OUTGOING)
    {
        // The root's ceiling is in bytes per second, while the settings of rules below it are
        // percentages. No rates are worked out here; a test adds its leaves first and then
        // recalculates.
        RuleSetStruct *set;
        TrafficShape_RuleSetCreate(shaper, name, &set);
        TrafficShape_RuleSetSetDirection(set, direction);
        TSRuleStruct *root;
        TrafficShape_RuleSetAddRoot(set, "Root", &root);
        TrafficShape_RuleSetCeiling(root, rootCeiling);
        return set;
    }
    // Ceiling and assured are percentages. The result may serve as parent of further rules, which
    // makes it an inner rule despite the name of this helper.
    TSRuleStruct *Leaf(RuleSetStruct *set, TSRuleStruct *parent, const char *name, int64_t ceiling, int64_t assured)
    {
        TSRuleStruct *rule;
        TrafficShape_RuleAdd(parent, set, name, &rule);
        TrafficShape_RuleSetCeiling(rule, ceiling);
        TrafficShape_RuleSetAssured(rule, assured);
        return rule;
    }
    // With several roots this gives the newest, since new ones are put in front.
    static TSRuleStruct *Root(RuleSetStruct *set) { return set->roots.first; }

    TrafficShapeStruct *shaper = nullptr;
};

} // namespace

// ---- Rates from settings -------------------------------------------------------

TEST_F(TrafficShape, PercentagesUseTheSinglePrecisionHundredth)
{
    // The exact shares are 990097.02 and 500049. A single-precision hundredth is off by roughly
    // 0.02 at this size, so a change of precision or rounding order can move the first result by
    // one.
    RuleSetStruct *set = MakeSet("s", 1000098);
    TSRuleStruct *a = Leaf(set, Root(set), "a", 99, 50);
    // Called directly because a full recalculation would scale the lone child's 99 percent up to
    // the whole ceiling.
    TrafficShape_RuleComputeRates(shaper, set, Root(set));
    EXPECT_EQ(a->ceilingRate, 990097);
    EXPECT_EQ(a->assuredRate, 500049);
}

// Children and rates run in parallel: entry i of one belongs to entry i of the other.
struct RatesCase {
    int64_t root;
    std::vector<std::pair<int64_t, int64_t>> children; // ceiling %, assured %
    // The assured figure is the share before it is capped; the check below applies the cap.
    std::vector<std::pair<int64_t, int64_t>> rates;    // ceiling, assured after recalculation
    int64_t rootAssured;
};

// Both settings of a child are divided by the sum of the ceiling settings. For root 900 with 50
// and 25 the sum is 75, giving 900 * 50 / 75 = 600 and 300. In the 60/90 case the assured share is
// 1000 * 90 / 120 = 750, which the ceiling of 500 then cuts. The root's assured rate is the sum of
// the capped ones, here 500 + 500 = 1000.
TEST_F(TrafficShape, RecalculationSharesTheParentsCeilingInTheRatioOfSettings)
{
    const RatesCase cases[] = {
        {900, {{50, 0}, {25, 0}}, {{600, 0}, {300, 0}}, 0},
        {1000, {{50, 20}, {50, 20}}, {{500, 200}, {500, 200}}, 400},
        {1000, {{100, 0}}, {{1000, 0}}, 0},
        {1000, {{10, 5}}, {{1000, 500}}, 500},     // a lone child is scaled up to the whole
        {1000, {{60, 90}, {60, 90}}, {{500, 750}, {500, 750}}, 1000}, // assured capped by the ceiling
        {1000, {{0, 0}, {0, 0}}, {{0, 0}, {0, 0}}, 0},                // nothing to share: no division
    };
    for (const RatesCase &c : cases) {
        RuleSetStruct *set = MakeSet("s", c.root);
        std::vector<TSRuleStruct *> leaves;
        for (auto [ceiling, assured] : c.children)
            leaves.push_back(Leaf(set, Root(set), "leaf", ceiling, assured));
        ASSERT_EQ(TrafficShape_RuleSetRecalculate(shaper, set), 1);
        for (size_t i = 0; i < leaves.size(); i++) {
            EXPECT_EQ(leaves[i]->ceilingRate, c.rates[i].first) << "root " << c.root << " child " << i;
            // The table may list more than the ceiling, as 750 against 500, so the expected value
            // is capped here as well.
            EXPECT_EQ(leaves[i]->assuredRate, std::min(c.rates[i].second, leaves[i]->ceilingRate));
        }
        EXPECT_EQ(Root(set)->assuredRate, c.rootAssured) << "root " << c.root;
        // Frees the rule set so that the next case can reuse its name and is the only one present.
        // The pointers in leaves are dead from here on.
        TrafficShape_RuleSetsFree(shaper);
    }
}

// A lone child's share is the whole root ceiling, so the right answer is INT64_MAX itself,
// although the product of the two settings is far beyond 64 bits.
TEST_F(TrafficShape, HugeSettingsSaturateInsteadOfWrapping)
{
    RuleSetStruct *set = MakeSet("s", INT64_MAX);
    TSRuleStruct *leaf = Leaf(set, Root(set), "leaf", INT64_MAX, 0);
    TrafficShape_RuleSetRecalculate(shaper, set);
    EXPECT_EQ(leaf->ceilingRate, INT64_MAX);
    // A billion seconds at the top rate cannot be represented either, so the tokens have to stop
    // at the maximum in the leaf and in the root's sum.
    TrafficShape_RuleRefill(shaper, set, Root(set), 1e9);
    EXPECT_EQ(leaf->tokens, INT64_MAX);
    EXPECT_EQ(Root(set)->tokens, INT64_MAX);
}

// ---- Allow decisions of the rule tree --------------------------------------------

struct BorrowCase {
    // One request by a leaf that has a single sibling, with the token counts expected afterwards.
    // A refusal must leave both counts as they were.
    const char *what;
    int32_t lendMode;
    int64_t requesterTokens, length;
    int64_t siblingTokens, siblingDemand;
    int allowed;
    int64_t requesterAfter, siblingAfter;
};

// A 1000 byte/s root with two leaves of 50 % ceiling, 20 % assured (500 and 200).
TEST_F(TrafficShape, ShortfallIsBorrowedFromASiblingThatCanSpareMore)
{
    // With 100 tokens and 300 wanted the shortfall is 200. In mode 0 the sibling spares its tokens
    // less its assured 200: 500 leaves 300 to spare, so it lends 200 and keeps 300. Sparing
    // exactly 200 is refused, as the spare amount must exceed the shortfall. Mode 1 holds back the
    // smaller of demand and assured: 350 - 50 spares 300, but with a demand of 300 it spares 350 -
    // 200 = 150, too little.
    const BorrowCase cases[] = {
        {"enough tokens", 0, 400, 300, 0, 0, 1, 100, 0},
        {"sibling spares 300 > 200", 0, 100, 300, 500, 0, 1, 0, 300},
        {"sibling spares 150 < 200", 0, 100, 300, 350, 0, 0, 100, 350},
        {"sibling spares exactly the shortfall", 0, 100, 300, 400, 0, 0, 100, 400},
        {"sibling over its ceiling lends nothing", 0, 100, 300, 900, 501, 0, 100, 900},
        {"lend mode 1 keeps only the demand", 1, 100, 300, 350, 50, 1, 0, 150},
        {"lend mode 1 above assured keeps assured", 1, 100, 300, 350, 300, 0, 100, 350},
        {"lend mode 0 keeps assured", 0, 100, 300, 350, 50, 0, 100, 350},
    };
    for (const BorrowCase &c : cases) {
        RuleSetStruct *set = MakeSet("s", 1000);
        TSRuleStruct *requester = Leaf(set, Root(set), "a", 50, 20);
        TSRuleStruct *sibling = Leaf(set, Root(set), "b", 50, 20);
        TrafficShape_RuleSetRecalculate(shaper, set);
        // The mode belongs to the shaper and outlives the rule set, so each case has to set it.
        shaper->lendMode = c.lendMode;
        // Tokens are set through the function because the ancestors hold the sum of their leaves;
        // writing the field alone would leave the root's total wrong.
        TrafficShape_RuleSetTokens(shaper, set, requester, c.requesterTokens);
        TrafficShape_RuleSetTokens(shaper, set, sibling, c.siblingTokens);
        // Written by hand to stand for a measured demand, which would otherwise take over a second
        // of gathered requests.
        sibling->demandRate = c.siblingDemand;
        // Takes the rule itself rather than a class name, and decides even though this shaper was
        // not switched on.
        EXPECT_EQ(TrafficShape_InternalAllowSend(shaper, set, requester, c.length), c.allowed) << c.what;
        EXPECT_EQ(requester->tokens, c.requesterAfter) << c.what;
        EXPECT_EQ(sibling->tokens, c.siblingAfter) << c.what;
        EXPECT_EQ(Root(set)->tokens, requester->tokens + sibling->tokens) << c.what;
        EXPECT_EQ(requester->requested, c.length) << c.what << ": refused requests count as demand";
        TrafficShape_RuleSetsFree(shaper);
    }
}

// The shortfall of 200 is split by what each lender can spare: 360 - 60 = 300 and 160 - 60 = 100.
// So b gives 150 and c gives 50, and both stay above their assured 60.
TEST_F(TrafficShape, BorrowingIsSharedInProportionAndNeverTouchesReserves)
{
    // root 1200: requester a, and a group g (lends) of b and c; the nearest lender
    // above a is the root, which takes the shortfall from g's leaves 3:1.
    RuleSetStruct *set = MakeSet("s", 1200);
    TSRuleStruct *a = Leaf(set, Root(set), "a", 50, 0);
    TSRuleStruct *g = Leaf(set, Root(set), "g", 50, 0);
    TSRuleStruct *b = Leaf(set, g, "b", 50, 10);
    TSRuleStruct *c = Leaf(set, g, "c", 50, 10);
    TrafficShape_RuleSetRecalculate(shaper, set);
    // The spare amounts below rest on this figure: g gets half of 1200, and 10 of the 100 percent
    // set below it makes 60.
    ASSERT_EQ(b->assuredRate, 60);
    TrafficShape_RuleSetTokens(shaper, set, b, 360); // spares 300
    TrafficShape_RuleSetTokens(shaper, set, c, 160); // spares 100
    EXPECT_EQ(TrafficShape_InternalAllowSend(shaper, set, a, 200), 1);
    EXPECT_EQ(a->tokens, 0);
    EXPECT_EQ(b->tokens, 360 - 150);
    EXPECT_EQ(c->tokens, 160 - 50);
    EXPECT_EQ(g->tokens, b->tokens + c->tokens);
    EXPECT_EQ(Root(set)->tokens, g->tokens);
}

TEST_F(TrafficShape, AChildThatCanLendNothingGetsNoShareAndNoDivision)
{
    // k does not lend, and its only leaf holds nothing to spare: its share is 0,
    // which used to reach the fatal "ChildAmount > 0" check inside k.
    RuleSetStruct *set = MakeSet("s", 1000);
    // The three ceilings add up to 100, so recalculation leaves them at 340, 330 and 330.
    TSRuleStruct *a = Leaf(set, Root(set), "a", 34, 0);
    TSRuleStruct *b = Leaf(set, Root(set), "b", 33, 0);
    TSRuleStruct *k = Leaf(set, Root(set), "k", 33, 0);
    TSRuleStruct *kLeaf = Leaf(set, k, "kleaf", 100, 100);
    TrafficShape_RuleSetRecalculate(shaper, set);
    k->lends = 0;
    TrafficShape_RuleSetTokens(shaper, set, b, 500);
    // The leaf's assured rate is the whole 330 of k, so the 10 tokens it holds are all reserve.
    // The 100 bytes must come from b alone.
    TrafficShape_RuleSetTokens(shaper, set, kLeaf, 10);
    EXPECT_EQ(TrafficShape_InternalAllowSend(shaper, set, a, 100), 1);
    EXPECT_EQ(b->tokens, 400);
    EXPECT_EQ(kLeaf->tokens, 10);
}

// The only child is the requester itself, so there is no sibling to take from. Charging is called
// directly, without the allow decision that normally comes first. The death check runs the call in
// a child process, so the shaper here stays intact for TearDown.
TEST_F(TrafficShape, ChargingWithNothingToLendIsFatal)
{
    RuleSetStruct *set = MakeSet("s", 1000);
    TSRuleStruct *a = Leaf(set, Root(set), "a", 100, 0);
    TrafficShape_RuleSetRecalculate(shaper, set);
    EXPECT_DEATH(TrafficShape_RuleChargeTokens(shaper, set, Root(set), a, 10), "ChildAmount > 0.0f");
}

// ---- Buckets through the public interface -----------------------------------------

TEST_F(TrafficShape, BucketHoldsOneSecondButAlwaysRoomForTheLargestPacket)
{
    // The bucket's limit is the larger of one second's worth and the largest packet asked for.
    // Three seconds fill it to 1000, not 3000. After the 1200 byte request the limit is 1200, so
    // 0.1 s brings 1100 and another 0.5 s stops at 1200 instead of 1600.
    RuleSetStruct *set = MakeSet("s", 1000);
    TSRuleStruct *leaf = Leaf(set, Root(set), "leaf", 100, 0);
    TrafficShape_RuleSetRecalculate(shaper, set);
    TrafficShape_SetActive(shaper, 1);
    TrafficShape_Update(shaper);
    EXPECT_EQ(leaf->tokens, 0) << "the first update has nothing elapsed";
    Advance(3.0);
    TrafficShape_Update(shaper);
    EXPECT_EQ(leaf->tokens, 1000);
    EXPECT_EQ(TrafficShape_AllowSend(shaper, TRAFFICSHAPE_OUTGOING, "LEAF", 1200), 0);
    // Recorded although the request was refused. Otherwise the bucket would stay at 1000 and a
    // packet of 1200 could never pass.
    EXPECT_EQ(leaf->largestPacket, 1200);
    Advance(0.1);
    TrafficShape_Update(shaper);
    EXPECT_EQ(leaf->tokens, 1100);
    EXPECT_EQ(TrafficShape_AllowSend(shaper, TRAFFICSHAPE_OUTGOING, "leaf", 1200), 0);
    Advance(0.5);
    TrafficShape_Update(shaper);
    EXPECT_EQ(leaf->tokens, 1200);
    EXPECT_EQ(TrafficShape_AllowSend(shaper, TRAFFICSHAPE_OUTGOING, "leaf", 1200), 1);
    EXPECT_EQ(leaf->tokens, 0);
}

namespace {

// One leaf's settings, the traffic it offers and the range its permitted bytes must fall in.
struct Demand {
    const char *name;
    int64_t ceiling, assured; // percent of the root
    int64_t rate;             // bytes/s wanted; 0: as much as allowed
    int64_t packet;
    int64_t permittedLow, permittedHigh; // bytes over the run
    // Last and with a default, so the table rows of regulated leaves can leave it out.
    int32_t unregulated = 0;
};

struct DemandCase {
    const char *what;
    int64_t root;
    int32_t lendMode;
    // Length of the whole run and of the step between two updates.
    double seconds, pass;
    std::vector<Demand> leaves;
};

} // namespace

// Each leaf asks every pass for what its demand allows; the shaper decides. The
// permitted bytes over the run show ceilings, assured rates and borrowing together.
TEST_F(TrafficShape, PermittedBytesFollowCeilingsAssuredRatesAndBorrowing)
{
    // In the first case 10 s at 1000 bytes/s less the first 10 ms makes 9990 bytes, which is 99
    // whole packets of 100. In the second a pass is worth 0.3 bytes, so fractions have to add up
    // across passes or nothing would get through. The class without regulation passes 50000
    // bytes/s against a root of 1000.
    const DemandCase cases[] = {
        {"one leaf at the root's ceiling (the first update has nothing elapsed)", 1000, 0, 10.0, 0.01,
         {{"a", 100, 0, 0, 100, 9900, 9900}}},
        {"one millisecond passes pass no more than the ceiling", 300, 0, 10.0, 0.001,
         {{"a", 100, 0, 0, 10, 2990, 3000}}},
        {"two greedy leaves share the root; the first to ask borrows from the other", 1000, 0, 10.0, 0.01,
         {{"a", 50, 0, 0, 100, 5300, 5500}, {"b", 50, 0, 0, 100, 4400, 4600}}},
        {"a light leaf's spare tokens are borrowed", 1000, 0, 10.0, 0.01,
         {{"a", 50, 0, 200, 100, 1900, 2000}, {"b", 50, 0, 0, 100, 7400, 7600}}},
        {"an assured reserve is not lent, even to the first to ask", 1000, 0, 10.0, 0.01,
         {{"b", 50, 0, 0, 100, 4400, 4600}, {"a", 50, 40, 0, 100, 5300, 5500}}},
        {"lend mode 1 lends a light leaf's reserve beyond its demand", 1000, 1, 10.0, 0.01,
         {{"a", 50, 40, 200, 100, 1900, 2000}, {"b", 50, 0, 0, 100, 7600, 7800}}},
        {"lend mode 0 keeps the whole reserve", 1000, 0, 10.0, 0.01,
         {{"a", 50, 40, 200, 100, 1900, 2000}, {"b", 50, 0, 0, 100, 7500, 7700}}},
        {"a class that is not regulated passes everything", 1000, 0, 2.0, 0.01,
         {{"a", 100, 0, 50000, 500, 99000, 100000, 1}}},
    };
    for (const DemandCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts the clock anew, which is why the shaper's own times are cleared at the
        // end of the loop.
        SetLocalTime(12, 0, 0);
        RuleSetStruct *set = MakeSet("s", c.root);
        std::vector<TSRuleStruct *> rules;
        for (const Demand &d : c.leaves)
            rules.push_back(Leaf(set, Root(set), d.name, d.ceiling, d.assured));
        TrafficShape_RuleSetRecalculate(shaper, set);
        for (size_t i = 0; i < rules.size(); i++)
            rules[i]->regulated = c.leaves[i].unregulated ? 0 : 1;
        shaper->lendMode = c.lendMode;
        TrafficShape_SetActive(shaper, 1);
        std::vector<double> budget(c.leaves.size(), 0.0);
        std::vector<int64_t> permitted(c.leaves.size(), 0);
        // Rounded, since the quotient of two binary fractions may fall just below the whole number
        // and lose a pass.
        int32_t passes = static_cast<int32_t>(c.seconds / c.pass + 0.5);
        for (int32_t p = 0; p < passes; p++) {
            Advance(c.pass);
            TrafficShape_Update(shaper);
            // Leaves ask in table order, and the first to ask has the first chance to borrow.
            // Swapping the rows of a case changes its result.
            for (size_t i = 0; i < c.leaves.size(); i++) {
                const Demand &d = c.leaves[i];
                // The budget is what the leaf still wants to send. A light leaf at 200 bytes/s
                // gains 2 bytes a pass and so asks for a 100 byte packet every 50 passes. With
                // rate 0 only a refusal ends the loop below, so a leaf that is not regulated needs
                // a rate of its own.
                budget[i] += d.rate ? static_cast<double>(d.rate) * c.pass : 1e18;
                while (budget[i] >= static_cast<double>(d.packet) &&
                       TrafficShape_AllowSend(shaper, TRAFFICSHAPE_OUTGOING, d.name, d.packet)) {
                    permitted[i] += d.packet;
                    budget[i] -= static_cast<double>(d.packet);
                }
                // Greedy demand is renewed each pass and not piled up, while a leaf with a rate
                // carries over what was refused.
                if (d.rate == 0)
                    budget[i] = 0.0;
            }
        }
        for (size_t i = 0; i < c.leaves.size(); i++) {
            EXPECT_GE(permitted[i], c.leaves[i].permittedLow) << c.leaves[i].name;
            EXPECT_LE(permitted[i], c.leaves[i].permittedHigh) << c.leaves[i].name;
        }
        TrafficShape_SetActive(shaper, 0);
        TrafficShape_RuleSetsFree(shaper);
        // Without this the next case would measure its first update against the clock of the case
        // before, and the bytes lost to an empty first update would no longer add up.
        shaper->lastUpdate = 0.0;
        shaper->ratePeriod = 0.0;
    }
}

// Requests are gathered until more than a second has passed and then divided by the time actually
// taken: nothing at 0.6 s, 700 / 1.2 = 583 at 1.2 s. The refused request counts in full, since
// demand is what was asked for.
TEST_F(TrafficShape, DemandIsMeasuredOnceMoreThanASecondIsGathered)
{
    RuleSetStruct *set = MakeSet("s", 1000);
    TSRuleStruct *g = Leaf(set, Root(set), "g", 100, 0);
    TSRuleStruct *leaf = Leaf(set, g, "leaf", 100, 0);
    TrafficShape_RuleSetRecalculate(shaper, set);
    TrafficShape_SetActive(shaper, 1);
    TrafficShape_Update(shaper);
    EXPECT_EQ(TrafficShape_AllowSend(shaper, TRAFFICSHAPE_OUTGOING, "leaf", 700), 0);
    Advance(0.6);
    TrafficShape_Update(shaper);
    EXPECT_EQ(leaf->demandRate, 0);
    Advance(0.6);
    TrafficShape_Update(shaper);
    EXPECT_EQ(leaf->demandRate, 583) << "700 bytes over 1.2 s";
    // The measured amount is taken off the counter, which is not cleared, so 117 bytes carry over
    // into the next period.
    EXPECT_EQ(leaf->requested, 700 - 583);
    EXPECT_EQ(g->demandRate, 0) << "inner sums are refreshed at the start of the next update";
    // No time has passed since the last update, yet the sums of the inner rules are still brought
    // up to date.
    TrafficShape_Update(shaper);
    EXPECT_EQ(g->demandRate, 583);
    EXPECT_EQ(Root(set)->demandRate, 583);
}

// While off, neither size nor an unknown name leads to a refusal. An update then leaves the tokens
// and the time of the last update alone, so the 0.5 s spent off turns into 500 tokens once the
// shaper is on again.
TEST_F(TrafficShape, WhileOffEverythingPassesAndUpdatesStandStill)
{
    RuleSetStruct *set = MakeSet("s", 1000);
    TSRuleStruct *leaf = Leaf(set, Root(set), "leaf", 100, 0);
    TrafficShape_RuleSetRecalculate(shaper, set);
    EXPECT_EQ(TrafficShape_AllowSend(shaper, TRAFFICSHAPE_OUTGOING, "leaf", 1 << 30), 1);
    EXPECT_EQ(TrafficShape_AllowSend(shaper, TRAFFICSHAPE_OUTGOING, "unknown", 10), 1);
    TrafficShape_SetActive(shaper, 1);
    TrafficShape_Update(shaper);
    TrafficShape_SetActive(shaper, 0);
    Advance(0.5);
    TrafficShape_Update(shaper);
    EXPECT_EQ(leaf->tokens, 0);
    TrafficShape_SetActive(shaper, 1);
    TrafficShape_Update(shaper);
    EXPECT_EQ(leaf->tokens, 500) << "the time spent off is refilled at the first update";
}

TEST_F(TrafficShape, UnknownClassesAreRefusedWithAnAlertButEmptyLengthsPass)
{
    LogCapture log;
    Alert_Create();
    RuleSetStruct *set = MakeSet("Upload", 1000);
    TSRuleStruct *inner = Leaf(set, Root(set), "inner", 100, 0);
    Leaf(set, inner, "leaf", 100, 0);
    TrafficShape_RuleSetRecalculate(shaper, set);
    TrafficShape_SetActive(shaper, 1);
    // A length of zero passes even for a name that does not exist, while one byte for the same
    // name is refused.
    EXPECT_EQ(TrafficShape_AllowSend(shaper, TRAFFICSHAPE_OUTGOING, "nobody", 0), 1);
    EXPECT_EQ(TrafficShape_AllowSend(shaper, TRAFFICSHAPE_OUTGOING, "nobody", 1), 0);
    EXPECT_NE(LogCapture::Text().find("**** TrafficShape unable to find class 'nobody' for RuleSet 'Upload'"),
              std::string::npos);
    // The name matches in another case, and 5000 bytes pass with no tokens in the bucket. The size
    // is still noted as the largest packet.
    EXPECT_EQ(TrafficShape_AllowSend(shaper, TRAFFICSHAPE_OUTGOING, "INNER", 5000), 1) << "inner rules are not charged";
    EXPECT_EQ(inner->largestPacket, 5000);
    EXPECT_EQ(TrafficShape_AllowSend(shaper, TRAFFICSHAPE_INCOMING, "nobody", 1), 1) << "no rule set for direction 1";
    // A direction outside the two known ones passes, just like a direction without a rule set.
    EXPECT_EQ(TrafficShape_AllowSend(shaper, 7, "nobody", 1), 1);
}

// ---- Rule sets and windows --------------------------------------------------------

TEST_F(TrafficShape, FirstSwitchedOnRuleSetOfEachDirectionIsActive)
{
    // The first two share a direction, and the one made earlier wins while it is switched on.
    // Switching it off moves the choice to the second at once, without an update.
    RuleSetStruct *first = MakeSet("first", 1000);
    RuleSetStruct *second = MakeSet("second", 1000);
    RuleSetStruct *incoming = MakeSet("in", 1000, TRAFFICSHAPE_INCOMING);
    RuleSetStruct *active;
    ASSERT_EQ(TrafficShape_GetActiveRuleSet(shaper, TRAFFICSHAPE_OUTGOING, &active), 1);
    EXPECT_EQ(active, first);
    TrafficShape_RuleSetSetActive(shaper, first, 0);
    EXPECT_EQ(shaper->activeRuleSet[0], second);
    TrafficShape_GetActiveRuleSet(shaper, TRAFFICSHAPE_INCOMING, &active);
    EXPECT_EQ(active, incoming);
    // For an invalid direction the result is cleared too, so the pointer left from the call before
    // does not survive.
    EXPECT_EQ(TrafficShape_GetActiveRuleSet(shaper, 2, &active), 0);
    EXPECT_EQ(active, nullptr);
    int32_t count;
    // Switched-off sets count as well: the first one is off at this point.
    TrafficShape_CountRuleSets(shaper, TRAFFICSHAPE_OUTGOING, &count);
    EXPECT_EQ(count, 2);
    RuleSetStruct *found;
    EXPECT_EQ(TrafficShape_FindRuleSet(shaper, "second", &found), 1);
    EXPECT_EQ(found, second);
    EXPECT_EQ(TrafficShape_FindRuleSet(shaper, "SECOND", &found), 0) << "rule-set names are exact";
}

// The set is used as created, so this also pins the defaults: outgoing, switched on and open all
// day. Half a minute past each time puts the last sample at 23:59:30, inside the minute where a
// window that excludes its end would already be closed.
TEST_F(TrafficShape, AWholeDayRuleSetHoldsThroughTheLastMinuteOfTheDay)
{
    const struct {
        int hour, minute;
    } times[] = {{0, 0}, {0, 1}, {12, 0}, {23, 58}, {23, 59}};
    for (auto t : times) {
        SetLocalTime(t.hour, t.minute, 30);
        TrafficShapeStruct *s;
        TrafficShape_Create(&s);
        RuleSetStruct *set;
        TrafficShape_RuleSetCreate(s, "day", &set);
        RuleSetStruct *active;
        EXPECT_EQ(TrafficShape_GetActiveRuleSet(s, TRAFFICSHAPE_OUTGOING, &active), 1) << t.hour << ":" << t.minute;
        EXPECT_EQ(active, set);
        TrafficShape_Destroy(&s);
    }
}

TEST_F(TrafficShape, LimitsHoldAcrossMidnight)
{
    SetLocalTime(23, 58, 0);
    RuleSetStruct *set = MakeSet("s", 1000);
    TSRuleStruct *leaf = Leaf(set, Root(set), "leaf", 100, 0);
    TrafficShape_RuleSetRecalculate(shaper, set);
    TrafficShape_SetActive(shaper, 1);
    // Sets the starting time before the loop, so all 18000 passes count in full: 180 s at 1000
    // bytes/s is 180000 bytes exactly.
    TrafficShape_Update(shaper);
    int64_t permitted = 0;
    // Three virtual minutes, 23:58 to 00:01, in passes of 10 ms.
    for (int p = 0; p < 18000; p++) {
        Advance(0.01);
        TrafficShape_Update(shaper);
        // Bounded, so that a lapse of the limits shows as a count, not a hang.
        for (int k = 0; k < 50 && TrafficShape_AllowSend(shaper, TRAFFICSHAPE_OUTGOING, "leaf", 100); k++)
            permitted += 100;
    }
    EXPECT_EQ(permitted, 180000);
    EXPECT_LE(leaf->tokens, 1000);
}

TEST_F(TrafficShape, OtherWindowsKeepTheirEndsAndMayWrap)
{
    RuleSetStruct *set;
    TrafficShape_RuleSetCreate(shaper, "w", &set);
    // The start of a whole-day window serves as midnight, and the minutes of each case are added
    // to it.
    int32_t day = set->windowStart;
    const struct {
        int32_t start, end; // minutes after midnight
        int hour, minute, inside;
    } cases[] = {
        {8 * 60, 18 * 60, 8, 0, 1},       {8 * 60, 18 * 60, 17, 59, 1}, {8 * 60, 18 * 60, 18, 0, 0},
        {22 * 60, 6 * 60, 23, 59, 1},     {22 * 60, 6 * 60, 5, 59, 1},  {22 * 60, 6 * 60, 6, 0, 0},
        {22 * 60, 6 * 60, 21, 59, 0},     {18 * 60, 23 * 60 + 59, 23, 59, 1},
        {10 * 60, 10 * 60, 10, 0, 0},
    };
    for (auto c : cases) {
        set->windowStart = day + c.start;
        set->windowEnd = day + c.end;
        EXPECT_EQ(TrafficShape_RuleSetInWindow(set, c.hour, c.minute), c.inside)
            << c.start << "-" << c.end << " at " << c.hour << ":" << c.minute;
    }
}

// The call changes the root's ceiling setting and recalculates in one step: the lone leaf follows
// to 4096 without a separate recalculation.
TEST_F(TrafficShape, SimpleBandwidthSetsTheOnlyRootAndRecalculates)
{
    RuleSetStruct *set = MakeSet("s", 1000);
    TSRuleStruct *leaf = Leaf(set, Root(set), "leaf", 100, 0);
    EXPECT_EQ(TrafficShape_SetDefaultBandwidthBytes(shaper, TRAFFICSHAPE_OUTGOING, 4096), 1);
    EXPECT_EQ(leaf->ceilingRate, 4096);
    int64_t setting;
    TrafficShape_RuleGetCeiling(Root(set), &setting);
    EXPECT_EQ(setting, 4096);
    MakeSet("in", 1000, TRAFFICSHAPE_INCOMING);
    // New rule sets go to the end of the list, so last is the incoming set just made.
    TrafficShape_RuleSetSetActive(shaper, shaper->ruleSets.last, 0);
    EXPECT_EQ(TrafficShape_SetDefaultBandwidthBytes(shaper, TRAFFICSHAPE_INCOMING, 10), 0) << "not active";
    // This second outgoing set is what turns the same call, which succeeded above, into a fatal
    // one.
    MakeSet("second", 1000);
    EXPECT_DEATH(TrafficShape_SetDefaultBandwidthBytes(shaper, TRAFFICSHAPE_OUTGOING, 1),
                 "can only be used on simple trees");
}

TEST_F(TrafficShape, RulesAreFoundInAnyCaseAcrossRootsAndRemovedWithTheirSubtree)
{
    RuleSetStruct *set = MakeSet("s", 1000);
    TSRuleStruct *group = Leaf(set, Root(set), "Group", 100, 0);
    TSRuleStruct *leaf = Leaf(set, group, "Leaf", 100, 0);
    TSRuleStruct *other;
    TrafficShape_RuleSetAddRoot(set, "Other", &other);
    EXPECT_EQ(set->roots.first, other) << "new roots go to the front";
    TSRuleStruct *found;
    ASSERT_EQ(TrafficShape_RuleSetFindRule(set, "leaf", &found), 1);
    EXPECT_EQ(found, leaf);
    ASSERT_EQ(TrafficShape_RuleSetFindRule(set, "OTHER", &found), 1);
    EXPECT_EQ(found, other);
    EXPECT_EQ(TrafficShape_RuleSetFindRule(set, "none", &found), 0);
    // Root() would now return the newer root, so the original one is taken from the end of the
    // list.
    TSRuleStruct *root = set->roots.last;
    TrafficShape_RuleSetTokens(shaper, set, leaf, 70);
    EXPECT_EQ(root->tokens, 70);
    // Takes the address of the pointer and clears it. The leaf goes along with its group, so that
    // pointer must not be used again, and its 70 tokens come off the root's sum.
    TrafficShape_RuleRemove(shaper, set, &group);
    EXPECT_EQ(group, nullptr);
    EXPECT_EQ(root->tokens, 0);
    EXPECT_EQ(root->children.count, 0);
    EXPECT_EQ(TrafficShape_RuleSetFindRule(set, "leaf", &found), 0);
}

// A handle of the wrong kind or a null name has to stop the program before it is used. The cast
// passes a rule set where a shaper is expected, which the compiler alone would reject.
TEST_F(TrafficShape, ForeignHandlesAreFatal)
{
    RuleSetStruct *set = MakeSet("s", 1000);
    EXPECT_DEATH(TrafficShape_AllowSend(reinterpret_cast<TrafficShapeStruct *>(set), 0, "x", 1), "Class mismatch");
    EXPECT_DEATH(TrafficShape_RuleSetCreate(shaper, nullptr, &set), "Pointer is NULL");
}
