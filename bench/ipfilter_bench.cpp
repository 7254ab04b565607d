// An IP-filter check against a block list of 200,000 ranges (random starts,
// widths from one address to a /16, a few wide ones), beside two references on
// the same ranges: the forward walk from the list accelerator's starting rule
// (which misses wide ranges that began earlier) and a binary search over the
// merged ranges (the least a check can cost). Also the cost of building the
// answer table once the list is filled.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "base/ipfilter.h"
#include "runtime/lista.h"

namespace {

constexpr int RangeCount = 200000;

void ToBytes(uint32_t n, uint8_t *b)
{
    b[0] = static_cast<uint8_t>(n >> 24);
    b[1] = static_cast<uint8_t>(n >> 16);
    b[2] = static_cast<uint8_t>(n >> 8);
    b[3] = static_cast<uint8_t>(n);
}

struct Ranges {
    std::vector<std::pair<uint32_t, uint32_t>> list;
    std::vector<uint32_t> probes;
    Ranges()
    {
        std::mt19937 random(42);
        for (int i = 0; i < RangeCount; i++) {
            uint32_t start = static_cast<uint32_t>(random());
            uint32_t width = i % 1000 == 0 ? (1u << 24) : static_cast<uint32_t>(random()) & ((1u << (random() % 17)) - 1);
            uint32_t end = start > UINT32_MAX - width ? UINT32_MAX : start + width;
            list.push_back({start, end});
        }
        for (int i = 0; i < 4096; i++)
            probes.push_back(static_cast<uint32_t>(random()));
    }
};

const Ranges &TheRanges()
{
    static Ranges ranges;
    return ranges;
}

IPFilterStruct *Filled()
{
    static IPFilterStruct *filter = [] {
        IPFilterStruct *made;
        IPFilter_Create(&made);
        for (auto [s, e] : TheRanges().list) {
            uint8_t first[4], last[4];
            ToBytes(s, first);
            ToBytes(e, last);
            IPFilter_AddRange(made, first, last, "bench");
        }
        uint8_t any[4] = {1, 2, 3, 4};
        IPFilter_Check(made, any, 0);
        return made;
    }();
    return filter;
}

void BM_IPFilterCheck(benchmark::State &state)
{
    IPFilterStruct *filter = Filled();
    const std::vector<uint32_t> &probes = TheRanges().probes;
    size_t i = 0;
    for (auto _ : state) {
        uint8_t address[4];
        ToBytes(probes[i++ & 4095], address);
        benchmark::DoNotOptimize(IPFilter_Check(filter, address, 6881));
    }
}

// The walk as the list was first designed: from the index's rule below the
// address, forward while rules start at or before it.
void BM_ReferenceIndexWalk(benchmark::State &state)
{
    IPFilterStruct *filter = Filled();
    const std::vector<uint32_t> &probes = TheRanges().probes;
    size_t i = 0;
    int64_t steps = 0;
    for (auto _ : state) {
        uint32_t a = probes[i++ & 4095];
        void *seek = nullptr;
        RuleStruct *rule = ListAccelerator_Seek(filter->index, &seek, a) && seek ? static_cast<RuleStruct *>(seek)
                                                                                 : filter->firstRule;
        RuleStruct *best = nullptr;
        for (; rule && rule->start <= a; rule = rule->next, steps++)
            if (rule->end >= a && (best == nullptr || rule->end - rule->start < best->end - best->start))
                best = rule;
        benchmark::DoNotOptimize(best);
    }
    state.counters["rules_walked"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kAvgIterations);
}

void BM_ReferenceBinarySearch(benchmark::State &state)
{
    std::vector<std::pair<uint32_t, uint32_t>> merged = TheRanges().list;
    std::sort(merged.begin(), merged.end());
    std::vector<std::pair<uint32_t, uint32_t>> disjoint;
    for (auto r : merged)
        if (!disjoint.empty() && r.first <= disjoint.back().second)
            disjoint.back().second = std::max(disjoint.back().second, r.second);
        else
            disjoint.push_back(r);
    const std::vector<uint32_t> &probes = TheRanges().probes;
    size_t i = 0;
    for (auto _ : state) {
        uint32_t a = probes[i++ & 4095];
        auto at = std::upper_bound(disjoint.begin(), disjoint.end(), std::make_pair(a, UINT32_MAX));
        benchmark::DoNotOptimize(at != disjoint.begin() && std::prev(at)->second >= a);
    }
}

// Filling 200,000 ranges (in random order, or sorted as block-list files come)
// and the first check, which builds the table.
void BM_FillAndFirstCheck(benchmark::State &state)
{
    std::vector<std::pair<uint32_t, uint32_t>> ranges = TheRanges().list;
    if (state.range(0))
        std::sort(ranges.begin(), ranges.end());
    for (auto _ : state) {
        IPFilterStruct *filter;
        IPFilter_Create(&filter);
        for (auto [s, e] : ranges) {
            uint8_t first[4], last[4];
            ToBytes(s, first);
            ToBytes(e, last);
            IPFilter_AddRange(filter, first, last, "bench");
        }
        uint8_t any[4] = {1, 2, 3, 4};
        benchmark::DoNotOptimize(IPFilter_Check(filter, any, 0));
        IPFilter_Destroy(&filter);
    }
}

} // namespace

BENCHMARK(BM_IPFilterCheck);
BENCHMARK(BM_ReferenceIndexWalk);
BENCHMARK(BM_ReferenceBinarySearch);
// {0 random order, 1 sorted}
BENCHMARK(BM_FillAndFirstCheck)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);
