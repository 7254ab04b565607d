// The IP filter: block-list answers, the narrowest range deciding, wide ranges
// seen from every address they hold, against a brute-force model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/ipfilter.h"
#include "net/socket.h"
#include "runtime/ozul-core.h"
#include "support/log_capture.h"

namespace {

// Wrapping the four bytes in a struct lets an address be returned by value and passed as a
// temporary, which a plain array can't do. The most significant byte comes first.
struct Address {
    uint8_t b[4];
};

// Splits a number into bytes, so 0x0A000005 becomes 10.0.0.5. This form lets the random tests do
// arithmetic on addresses.
Address A(uint32_t n)
{
    return Address{{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                    static_cast<uint8_t>(n)}};
}

Address A(int a, int b, int c, int d)
{
    return Address{{static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), static_cast<uint8_t>(d)}};
}

class IPFilter : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Taken before the filter exists, so the comparison in TearDown covers the filter itself
        // as well as its rules and tables.
        Memory_GetStats(&before);
        IPFilter_Create(&filter);
    }
    void TearDown() override
    {
        IPFilter_Destroy(&filter);
        MemoryStats after;
        Memory_GetStats(&after);
        EXPECT_EQ(after.blockCount, before.blockCount) << "every tracked block is given back";
    }
    MemoryStats before;
    // Returns 1 when the range is in the filter afterwards, newly added or already there, and 0
    // when it was refused.
    int Add(Address first, Address last) { return IPFilter_AddRange(filter, first.b, last.b, "test"); }
    // The answer reads as "allowed": 1 when no range holds the address, 0 when one does. The port
    // is the same throughout.
    int Check(Address a) { return IPFilter_Check(filter, a.b, 6881); }
    IPFilterStruct *filter = nullptr;
};

// The model: every range ever added, the narrowest holding the address deciding,
// of equal widths the one that starts first.
struct Model {
    // Kept free of repeats by the test that fills it, so its size can be compared with the
    // filter's rule count.
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    int Best(uint32_t a) const
    {
        int best = -1;
        for (size_t i = 0; i < ranges.size(); i++) {
            auto [s, e] = ranges[i];
            // Both ends belong to the range, so an address equal to s or e is held.
            if (s > a || a > e)
                continue;
            if (best < 0)
                best = static_cast<int>(i);
            else {
                auto [bs, be] = ranges[static_cast<size_t>(best)];
                // Width is e - s without adding 1, which keeps the full space at 0xFFFFFFFF
                // instead of wrapping to 0. On a tie the lower start wins: for 13, the range 10 to
                // 14 beats 12 to 16, both of width 4.
                if (e - s < be - bs || (e - s == be - bs && s < bs))
                    best = static_cast<int>(i);
            }
        }
        return best;
    }
};

} // namespace

TEST_F(IPFilter, BlockListAnswers)
{
    EXPECT_EQ(Check(A(1, 2, 3, 4)), 1) << "an empty filter allows";
    ASSERT_EQ(Add(A(10, 0, 0, 0), A(10, 255, 255, 255)), 1);
    EXPECT_EQ(Check(A(10, 1, 2, 3)), 0);
    EXPECT_EQ(Check(A(11, 0, 0, 1)), 1);
    EXPECT_EQ(Check(A(9, 255, 255, 255)), 1);
    ASSERT_EQ(Add(A(10, 0, 0, 0), A(10, 255, 255, 255)), 1);
    EXPECT_EQ(filter->ruleCount, 1) << "the same range twice keeps one rule";
    IPFilter_Clear(filter);
    EXPECT_EQ(Check(A(10, 1, 2, 3)), 1);
    EXPECT_EQ(filter->ruleCount, 0);
    // The whole space is the extreme for any arithmetic on bounds: one past its last address wraps
    // to 0.
    ASSERT_EQ(Add(A(0, 0, 0, 0), A(255, 255, 255, 255)), 1);
    EXPECT_EQ(Check(A(0, 0, 0, 0)), 0);
    EXPECT_EQ(Check(A(255, 255, 255, 255)), 0);
}

TEST_F(IPFilter, TheNarrowestRangeDecides)
{
    Add(A(10, 0, 0, 0), A(10, 0, 0, 255));
    Add(A(10, 0, 0, 5), A(10, 0, 0, 5));
    RuleStruct *rule;
    // FindRuleInt takes the address as a number, here 10.0.0.5. Both ranges deny it, so only the
    // returned rule shows which of them decided.
    ASSERT_EQ(IPFilter_FindRuleInt(filter, 0x0A000005, &rule), 1);
    EXPECT_EQ(rule->start, rule->end);
    ASSERT_EQ(IPFilter_FindRuleInt(filter, 0x0A000006, &rule), 1);
    EXPECT_EQ(rule->end - rule->start, 255u);
    EXPECT_EQ(IPFilter_FindRuleInt(filter, 0x0A000100, &rule), 0);
}

TEST_F(IPFilter, AWideRangeThatBeganLongBeforeStillDenies)
{
    // Many narrow ranges between the wide range's start and the address: a walk
    // that starts at a nearby rule never sees the wide one.
    ASSERT_EQ(Add(A(1, 0, 0, 0), A(200, 255, 255, 255)), 1);
    for (int i = 0; i < 300; i++)
        Add(A(100, i / 256, i % 256, 0), A(100, i / 256, i % 256, 10));
    // Every narrow range ends at .10, so .11 lies just outside the first of them and only the wide
    // range can deny it.
    EXPECT_EQ(Check(A(100, 0, 0, 11)), 0);
    EXPECT_EQ(Check(A(150, 1, 2, 3)), 0);
    EXPECT_EQ(Check(A(200, 255, 255, 255)), 0);
    EXPECT_EQ(Check(A(201, 0, 0, 0)), 1);
    EXPECT_EQ(Check(A(0, 255, 255, 255)), 1);
}

TEST_F(IPFilter, AReversedRangeIsRefusedWithALogLine)
{
    LogCapture log;
    EXPECT_EQ(Add(A(10, 0, 0, 9), A(10, 0, 0, 1)), 0);
    EXPECT_NE(LogCapture::Text().find("10.0.0.9 lies above the last 10.0.0.1"), std::string::npos);
    EXPECT_EQ(filter->ruleCount, 0);
    // The bounds must not be swapped quietly either: an address between them stays allowed.
    EXPECT_EQ(Check(A(10, 0, 0, 5)), 1);
}

TEST_F(IPFilter, AFullFilterRefusesNewRangesButKeepsDuplicates)
{
    LogCapture log;
    // Lowered so that two ranges fill the filter.
    filter->ruleLimit = 2;
    EXPECT_EQ(Add(A(1, 0, 0, 0), A(1, 0, 0, 9)), 1);
    EXPECT_EQ(Add(A(2, 0, 0, 0), A(2, 0, 0, 9)), 1);
    EXPECT_EQ(Add(A(3, 0, 0, 0), A(3, 0, 0, 9)), 0);
    EXPECT_NE(LogCapture::Text().find("filter full (2 rules), 3.0.0.0 to 3.0.0.9 refused"), std::string::npos);
    EXPECT_EQ(Add(A(1, 0, 0, 0), A(1, 0, 0, 9)), 1) << "a range already there is no new rule";
    EXPECT_EQ(Check(A(3, 0, 0, 5)), 1);
    EXPECT_EQ(Check(A(2, 0, 0, 5)), 0);
}

TEST_F(IPFilter, DumpListsRulesInOrder)
{
    LogCapture log;
    // Added in an order unlike the expected one, so the dump can't pass by listing rules as they
    // came in.
    Add(A(10, 0, 0, 5), A(10, 0, 0, 5));
    Add(A(10, 0, 0, 0), A(10, 0, 0, 255));
    Add(A(9, 1, 1, 1), A(9, 1, 1, 2));
    IPFilter_Dump(filter);
    EXPECT_EQ(LogCapture::Text(), "Filter [9.1.1.1 to 9.1.1.2] [Deny]\n"
                                  "Filter [10.0.0.0 to 10.0.0.255] [Deny]\n"
                                  "Filter [10.0.0.5 to 10.0.0.5] [Deny]\n");
}

TEST_F(IPFilter, LocalAddressesAreDenied)
{
    IPFilter_AddLocalAddresses(filter);
    int32_t count = 0;
    Address local;
    // The loop ends at the first index without an address, which leaves count as the number of
    // local addresses.
    for (; Socket_GetLocalIPAt(count, local.b); count++) {
        EXPECT_EQ(Check(local), 0);
        RuleStruct *rule;
        // Only the first byte needs the unsigned cast: a value of 128 or more shifted by 24 would
        // not fit a signed int, while the other shifts do.
        IPFilter_FindRuleInt(filter, (uint32_t{local.b[0]} << 24) | (local.b[1] << 16) | (local.b[2] << 8) | local.b[3],
                             &rule);
        EXPECT_EQ(rule->start, rule->end) << "one address per interface";
    }
    // Fewer rules than addresses is fine, since an address listed twice keeps one rule.
    EXPECT_LE(filter->ruleCount, count);
    EXPECT_EQ(filter->ruleCount > 0, count > 0);
}

TEST_F(IPFilter, MatchesABruteForceModelOnRandomRanges)
{
    // A fixed seed makes a failing round come back the same on the next run.
    std::mt19937 random(20261219);
    for (int round = 0; round < 6; round++) {
        IPFilter_Clear(filter);
        Model model;
        // Widths from one address to a third of the space; starts clustered in a
        // few places in some rounds so that ranges overlap and nest heavily.
        uint32_t spread = round % 2 ? 0xFFFFFFFFu : 0x00FFFFFFu;
        int count = 50 + round * 200;
        std::vector<uint32_t> probes;
        for (int i = 0; i < count; i++) {
            uint32_t start = static_cast<uint32_t>(random()) & spread;
            if (round % 3 == 2)
                start |= 0x0A000000u;
            uint32_t widthBits = random() % 31;
            // The mask keeps the width below 2^widthBits and the shift makes it even, so widths
            // run from 0 to 2^30 - 2. Picking the number of bits first gives small widths as good
            // a chance as large ones.
            uint64_t width = (static_cast<uint64_t>(random()) << 1) & ((uint64_t{1} << widthBits) - 1);
            // Added in 64 bits and cut at the last address; in 32 bits a start near the top would
            // wrap and give a reversed range, which the filter refuses.
            uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{start} + width, 0xFFFFFFFFu));
            ASSERT_EQ(Add(A(start), A(end)), 1);
            if (std::find(model.ranges.begin(), model.ranges.end(), std::make_pair(start, end)) == model.ranges.end())
                model.ranges.push_back({start, end});
            // Both ends, their outer neighbours and the middle, where an error of one would show.
            // For a start of 0, start - 1 wraps to the last address, which is still a valid probe.
            for (uint32_t p : {start, end, start - 1, end + 1, start + static_cast<uint32_t>(width / 2)})
                probes.push_back(p);
            // Checks between adds go through the rules not yet in the table.
            if (i % 7 == 0) {
                uint32_t p = static_cast<uint32_t>(random()) & spread;
                EXPECT_EQ(Check(A(p)), model.Best(p) < 0 ? 1 : 0);
            }
        }
        for (int i = 0; i < 2000; i++)
            probes.push_back(static_cast<uint32_t>(random()) & spread);
        EXPECT_EQ(filter->ruleCount, static_cast<int32_t>(model.ranges.size()));
        int32_t listed = 0;
        for (RuleStruct *r = filter->firstRule; r; r = r->next, listed++) {
            if (r->next) {
                // The comparison is strict, so two equal neighbours fail too: a repeated range
                // must never become a second rule.
                ASSERT_TRUE(r->start < r->next->start || (r->start == r->next->start && r->end < r->next->end))
                    << "the list stays sorted by start, then end";
            }
        }
        EXPECT_EQ(listed, filter->ruleCount);
        for (uint32_t p : probes) {
            int best = model.Best(p);
            RuleStruct *rule;
            int found = IPFilter_FindRuleInt(filter, p, &rule);
            ASSERT_EQ(found, best >= 0 ? 1 : 0) << "round " << round << " address " << p;
            if (found) {
                // Check gives the same answer whichever range decides, so the bounds of the rule
                // found are compared with the model's choice.
                EXPECT_EQ(rule->start, model.ranges[static_cast<size_t>(best)].first) << p;
                EXPECT_EQ(rule->end, model.ranges[static_cast<size_t>(best)].second) << p;
            }
            EXPECT_EQ(Check(A(p)), found ? 0 : 1);
        }
    }
}

TEST_F(IPFilter, ARandomOrderFillKeepsTheListSortedAndRebuildsItsHints)
{
    // Thousands of ranges inside one /8 (one bucket of the accelerator), in random
    // order: adds walk far, so the table is rebuilt during the fill.
    std::mt19937 random(7);
    std::vector<uint32_t> starts;
    for (int i = 0; i < 4000; i++)
        starts.push_back(0x0A000000u | (static_cast<uint32_t>(random()) & 0x00FFFF00u));
    // The last byte of each start is 0 and each range ends at .9, so two different starts never
    // overlap.
    for (uint32_t s : starts)
        Add(A(s), A(s + 9));
    EXPECT_GT(filter->byStartCount, 1000) << "hints were rebuilt while filling";
    std::sort(starts.begin(), starts.end());
    // Repeats among the random starts are dropped here because the filter keeps one rule for them
    // as well.
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    EXPECT_EQ(filter->ruleCount, static_cast<int32_t>(starts.size()));
    size_t i = 0;
    for (RuleStruct *r = filter->firstRule; r; r = r->next, i++) {
        // Stops before the index runs past the vector if the list is longer than expected.
        ASSERT_LT(i, starts.size());
        EXPECT_EQ(r->start, starts[i]);
    }
    for (uint32_t s : starts) {
        EXPECT_EQ(Check(A(s + 9)), 0);
        // s + 10 ends in .10, just after the range. No start has such a last byte, so the search
        // finds nothing and the address must be allowed.
        EXPECT_EQ(Check(A(s + 10)), (std::binary_search(starts.begin(), starts.end(), s + 10) ? 0 : 1));
    }
}

TEST_F(IPFilter, NullAddressesAreFatal)
{
    EXPECT_DEATH(IPFilter_Check(filter, nullptr, 0), "Pointer is NULL");
    // The address of the fixture's pointer is not null but leads to memory that is no filter, so
    // it gets past the null check and has to be caught by the class check.
    EXPECT_DEATH(IPFilter_Check(reinterpret_cast<IPFilterStruct *>(&filter), A(1).b, 0), "Class mismatch");
}
