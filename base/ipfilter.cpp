// base/ipfilter.cpp — the IP filter (ipfilter.h).
#include "base/ipfilter.h"

#include <algorithm>
#include <cstring>
#include <queue>
#include <vector>

#include "base/alert.h"
#include "net/socket.h"
#include "runtime/lista.h"
#include "runtime/ozul-core.h"
#include "runtime/pool.h"
#include "runtime/thread.h"

// Answers whether an IPv4 address is allowed by finding the narrowest stored range that holds it,
// falling back to a default verdict. Additions go into a linked list sorted by start, then end.
// Lookups read a segment table derived from that list, plus a short pending array of rules added
// since the table was built; when that array overflows, the stale flag makes the next lookup
// rebuild. Rules live in the pool, while the table, pending array and insertion hints hold plain
// pointers to them, so rules are dropped only all together, along with those arrays.
static const char OzulModulePath[] = ".\\base\\ipfilter";

const char IPFilterTag[] = "IPFilterStruct:.\\base\\ipfilter";
const char IPFilterRuleTag[] = "RuleStruct:.\\base\\ipfilter";

// Rules added beside the table before a check rebuilds it: enough that filling a
// filter while checks run costs a few rebuilds, few enough that a scan stays short.
static int32_t IPFilter_PendingLimit(int32_t ruleCount)
{
    // An empty filter gets 64 places; one with 1,600 rules gets 64 + 100 = 164.
    return 64 + ruleCount / 16;
}

// The narrower range decides; of two as wide, the one met first in list order.
static bool IPFilter_Better(const RuleStruct *a, const RuleStruct *b)
{
    // The difference is one less than the number of addresses, so a single address has width 0 and
    // the full range 0 to 0xFFFFFFFF still fits in 32 bits. Rules equal in width and start compare
    // false both ways, which the heap's ordering needs.
    uint32_t wa = a->end - a->start;
    uint32_t wb = b->end - b->start;
    return wa != wb ? wa < wb : a->start < b->start;
}

// Drops everything derived from the list but none of the rules. Each block is freed with the size
// it was allocated with, so a capacity or count may be zeroed only after its block is gone.
static void IPFilter_FreeArrays(IPFilterStruct *filter)
{
    if (filter->segments)
        Memory_Free(filter->segments, filter->segmentCapacity * static_cast<int32_t>(sizeof(IPFilterSegment)),
                    OZUL_HERE);
    if (filter->pending)
        Memory_Free(filter->pending, filter->pendingCapacity * static_cast<int32_t>(sizeof(RuleStruct *)), OZUL_HERE);
    filter->segments = nullptr;
    filter->segmentCount = 0;
    filter->segmentCapacity = 0;
    if (filter->byStart)
        Memory_Free(filter->byStart, filter->byStartCount * static_cast<int32_t>(sizeof(RuleStruct *)), OZUL_HERE);
    filter->pending = nullptr;
    filter->pendingCount = 0;
    filter->pendingCapacity = 0;
    filter->stale = 0;
    filter->byStart = nullptr;
    filter->byStartCount = 0;
    filter->addsSinceBuild = 0;
}

static void IPFilter_AppendSegment(IPFilterStruct *filter, uint32_t start, RuleStruct *rule)
{
    // Neighbouring stretches with the same answer are merged. Sweep points strictly increase, so
    // an equal start happens only at address 0, where a rule beginning there replaces the initial
    // "no rule" segment.
    if (filter->segmentCount > 0) {
        IPFilterSegment *last = &filter->segments[filter->segmentCount - 1];
        if (last->rule == rule)
            return;
        if (last->start == start) {
            last->rule = rule;
            return;
        }
    }
    filter->segments[filter->segmentCount++] = IPFilterSegment{start, rule};
}

// Builds the answer table from the list: a sweep over every range start and every
// address just past a range end, keeping the ranges that hold the sweep point in a
// heap ordered narrowest first (ranges already ended are dropped when they surface).
static void IPFilter_BuildTable(IPFilterStruct *filter)
{
    IPFilter_FreeArrays(filter);
    // Each rule adds at most two sweep points, its start and the address past its end, and the
    // segment at 0 makes the extra one. IPFilter_AppendSegment does no bounds check and relies on
    // this size.
    filter->segmentCapacity = filter->ruleCount * 2 + 1;
    filter->segments = static_cast<IPFilterSegment *>(
        Memory_Alloc(filter->segmentCapacity * static_cast<int32_t>(sizeof(IPFilterSegment)), OZUL_HERE));
    filter->pendingCapacity = IPFilter_PendingLimit(filter->ruleCount);
    filter->pending = static_cast<RuleStruct **>(
        Memory_Alloc(filter->pendingCapacity * static_cast<int32_t>(sizeof(RuleStruct *)), OZUL_HERE));
    if (filter->ruleCount > 0) {
        filter->byStartCount = filter->ruleCount;
        filter->byStart = static_cast<RuleStruct **>(
            Memory_Alloc(filter->byStartCount * static_cast<int32_t>(sizeof(RuleStruct *)), OZUL_HERE));
        int32_t n = 0;
        for (RuleStruct *rule = filter->firstRule; rule; rule = rule->next)
            filter->byStart[n++] = rule;
    }

    std::vector<uint64_t, OzulAllocator<uint64_t>> pastEnds{OzulAllocator<uint64_t>(OZUL_HERE)};
    pastEnds.reserve(static_cast<size_t>(filter->ruleCount));
    for (RuleStruct *rule = filter->firstRule; rule; rule = rule->next)
        pastEnds.push_back(static_cast<uint64_t>(rule->end) + 1);
    std::sort(pastEnds.begin(), pastEnds.end());
    // A priority queue surfaces its greatest element, so the comparison is turned round to bring
    // the best rule to the top.
    auto worse = [](const RuleStruct *a, const RuleStruct *b) { return IPFilter_Better(b, a); };
    std::priority_queue<RuleStruct *, std::vector<RuleStruct *, OzulAllocator<RuleStruct *>>, decltype(worse)> open(
        worse, std::vector<RuleStruct *, OzulAllocator<RuleStruct *>>(OzulAllocator<RuleStruct *>(OZUL_HERE)));

    IPFilter_AppendSegment(filter, 0, nullptr);
    RuleStruct *nextRule = filter->firstRule;
    size_t nextEnd = 0;
    // Takes the lower of the next start and the next past-end point each time, which relies on the
    // list being sorted by start. With rules A = 10 to 20 and B = 12 to 14 the points are 10, 12,
    // 15 and 21, giving segments 0: none, 10: A, 12: B, 15: A, 21: none.
    for (;;) {
        uint64_t point = UINT64_MAX;
        if (nextRule)
            point = nextRule->start;
        if (nextEnd < pastEnds.size() && pastEnds[nextEnd] < point)
            point = pastEnds[nextEnd];
        if (point > 0xFFFFFFFFull)
            break;
        while (nextRule && nextRule->start == point) {
            open.push(nextRule);
            nextRule = nextRule->next;
        }
        while (nextEnd < pastEnds.size() && pastEnds[nextEnd] == point)
            nextEnd++;
        // Only the top has to be live, since only the top is read; an ended range deeper down does
        // no harm until it surfaces here. This must follow the pushes, so that each point yields
        // one final answer.
        while (!open.empty() && open.top()->end < point)
            open.pop();
        IPFilter_AppendSegment(filter, static_cast<uint32_t>(point), open.empty() ? nullptr : open.top());
    }
}

int IPFilter_FindRuleInt(IPFilterStruct *filter, uint32_t a, RuleStruct **rule)
{
    OZUL_CHECK_OBJECT(filter, IPFilterTag);
    OZUL_CHECK_POINTER(rule);
    *rule = nullptr;
    // An empty filter needs no table: with no segments and nothing pending, the lookup falls
    // through to "no rule". A stale table has to be rebuilt first, because the pending array then
    // lacks some of the newer rules.
    if (filter->stale || (filter->segments == nullptr && filter->ruleCount > 0))
        IPFilter_BuildTable(filter);
    RuleStruct *best = nullptr;
    if (filter->segmentCount > 0) {
        const IPFilterSegment *begin = filter->segments;
        // Finds the first segment starting above the address and steps back one. With starts 0,
        // 10, 12, 15 and 21, address 13 lands on 15 and is answered by the segment at 12.
        const IPFilterSegment *at = std::upper_bound(
            begin, begin + filter->segmentCount, a, [](uint32_t value, const IPFilterSegment &s) { return value < s.start; });
        best = at[-1].rule; // the first segment starts at 0
    }
    // A pending rule may be narrower than the table's answer, so each one is compared, and it
    // replaces the answer only when strictly better.
    for (int32_t i = 0; i < filter->pendingCount; i++) {
        RuleStruct *candidate = filter->pending[i];
        if (candidate->start <= a && a <= candidate->end && (best == nullptr || IPFilter_Better(candidate, best)))
            best = candidate;
    }
    *rule = best;
    return best ? 1 : 0;
}

static void IPFilter_NotePending(IPFilterStruct *filter, RuleStruct *rule)
{
    // Once stale, nothing more needs noting, as the rebuild reads the whole list. Before the first
    // build the capacity is 0, so the very first add sets stale and a bulk load leaves the table
    // to be built later.
    if (filter->stale)
        return;
    if (filter->pendingCount < filter->pendingCapacity)
        filter->pending[filter->pendingCount++] = rule;
    else
        filter->stale = 1;
}

static int IPFilter_Init(IPFilterStruct *filter)
{
    Mutex_Create(&filter->mutex);
    filter->defaultVerdict = 1;
    filter->ruleLimit = IPFILTER_MAX_RULES;
    Pool_Create(&filter->rulePool, OZUL_HERE);
    Pool_SetMemberSize(filter->rulePool, sizeof(RuleStruct));
    Pool_SetChunkCount(filter->rulePool, 100);
    ListAccelerator_Create(&filter->index);
    ListAccelerator_Init(filter->index);
    return 1;
}

static int IPFilter_Cleanup(IPFilterStruct *filter)
{
    if (!Mutex_Lock(filter->mutex, OZUL_HERE))
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to lock IP filter mutex");
    Mutex_Destroy(&filter->mutex);
    ListAccelerator_Destroy(&filter->index);
    Pool_Reset(filter->rulePool);
    Pool_Destroy(&filter->rulePool);
    // The arrays point at rules the pool has already released, but freeing them reads none of
    // those rules.
    IPFilter_FreeArrays(filter);
    return 1;
}

int IPFilter_Create(IPFilterStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *filter = static_cast<IPFilterStruct *>(Memory_Alloc(sizeof(IPFilterStruct), OZUL_HERE));
    filter->tag = IPFilterTag;
    IPFilter_Init(filter);
    *handle = filter;
    return 1;
}

int IPFilter_Destroy(IPFilterStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    IPFilterStruct *filter = *handle;
    OZUL_CHECK_OBJECT(filter, IPFilterTag);
    IPFilter_Cleanup(filter);
    filter->tag = nullptr;
    Memory_Free(filter, sizeof(IPFilterStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

static uint32_t IPFilter_NumberOf(const uint8_t *address)
{
    uint32_t value = 0;
    Socket_IPToInteger(address, &value);
    return value;
}

int IPFilter_Check(IPFilterStruct *filter, const uint8_t *address, uint32_t port)
{
    (void)port;
    OZUL_CHECK_OBJECT(filter, IPFilterTag);
    OZUL_CHECK_POINTER(address);
    uint32_t a = IPFilter_NumberOf(address);
    if (!Mutex_Lock(filter->mutex, OZUL_HERE))
        return 0;
    RuleStruct *rule;
    // The lookup may rebuild the table, so even a check needs the mutex. The verdict is read
    // before unlocking because IPFilter_Clear could release the rule right after.
    int verdict = IPFilter_FindRuleInt(filter, a, &rule) ? rule->verdict : filter->defaultVerdict;
    Mutex_Unlock(filter->mutex, OZUL_HERE);
    return verdict;
}

// Under the mutex: the insertion of one range into the sorted list.
static int IPFilter_AddRangeInt(IPFilterStruct *filter, const uint8_t *first, const uint8_t *last, uint32_t s,
                                uint32_t e)
{
    void *seek = nullptr;
    RuleStruct *after = nullptr; // insertion point: after this rule, or at the head
    if (ListAccelerator_Seek(filter->index, &seek, s) && seek)
        after = static_cast<RuleStruct *>(seek);
    if (filter->byStartCount > 0) {
        // The last rule of the table's order that starts below s.
        RuleStruct **begin = filter->byStart;
        // Looks for a start strictly below s, so rules starting at s are still walked and a
        // duplicate among them can be found. With starts 10, 20 and 30 and s = 20, the hint is the
        // rule at 10.
        RuleStruct **at = std::lower_bound(begin, begin + filter->byStartCount, s,
                                           [](const RuleStruct *rule, uint32_t value) { return rule->start < value; });
        if (at != begin && (after == nullptr || at[-1]->start > after->start))
            after = at[-1];
    }
    RuleStruct *walk = after ? after->next : filter->firstRule;
    int32_t steps = 0;
    // Stops at the first rule that sorts after the new one. Adding 10 to 15 between 10 to 12 and
    // 10 to 20 passes the first and stops at the second, because 20 > 15.
    for (; walk; walk = walk->next, steps++) {
        if (walk->start > s || (walk->start == s && walk->end > e))
            break;
        if (walk->start == s && walk->end == e && std::memcmp(walk->startAddress, first, 4) == 0 &&
            std::memcmp(walk->endAddress, last, 4) == 0) {
            walk->verdict = 0;
            return 1;
        }
        after = walk;
    }
    // Tested after the walk, so repeating a range already present still succeeds in a full filter.
    if (filter->ruleCount >= filter->ruleLimit) {
        Debug_Log("IPFilter_AddRange: filter full (%d rules), %ipv4 to %ipv4 refused\n", filter->ruleCount, first, last);
        return 0;
    }
    auto *rule = Pool_AllocOf<RuleStruct>(filter->rulePool, OZUL_HERE);
    std::memset(rule, 0, sizeof *rule);
    rule->tag = IPFilterRuleTag;
    rule->verdict = 0;
    rule->start = s;
    rule->end = e;
    std::memcpy(rule->startAddress, first, 4);
    std::memcpy(rule->endAddress, last, 4);
    if (after) {
        rule->next = after->next;
        after->next = rule;
    } else {
        rule->next = filter->firstRule;
        filter->firstRule = rule;
    }
    ListAccelerator_Set(filter->index, s, rule);
    filter->ruleCount++;
    IPFilter_NotePending(filter, rule);
    // Far walks mean the hints are too few: build again once the adds since the
    // last build outnumber the rules it indexed (so rebuilds stay a constant share).
    filter->addsSinceBuild++;
    // A first build from here takes at least 65 adds, and after one that indexed 1,000 rules at
    // least 1,065 more. The new rule is already linked, so the rebuild covers it and empties the
    // pending array.
    if (steps > 32 && filter->addsSinceBuild > 64 + filter->byStartCount)
        IPFilter_BuildTable(filter);
    return 1;
}

int IPFilter_AddRange(IPFilterStruct *filter, const uint8_t *first, const uint8_t *last, const char *description)
{
    OZUL_CHECK_OBJECT(filter, IPFilterTag);
    OZUL_CHECK_POINTER(first);
    OZUL_CHECK_POINTER(last);
    (void)description;
    uint32_t s = IPFilter_NumberOf(first);
    uint32_t e = IPFilter_NumberOf(last);
    // A reversed range would hold no address and silently block nothing.
    if (s > e) {
        Debug_Log("IPFilter_AddRange: first address %ipv4 lies above the last %ipv4; range refused\n", first, last);
        return 0;
    }
    if (!Mutex_Lock(filter->mutex, OZUL_HERE))
        return 0;
    int result = IPFilter_AddRangeInt(filter, first, last, s, e);
    Mutex_Unlock(filter->mutex, OZUL_HERE);
    return result;
}

int IPFilter_Clear(IPFilterStruct *filter)
{
    OZUL_CHECK_OBJECT(filter, IPFilterTag);
    if (!Mutex_Lock(filter->mutex, OZUL_HERE))
        return 0;
    filter->ruleCount = 0;
    filter->firstRule = nullptr;
    Pool_Reset(filter->rulePool);
    ListAccelerator_Reset(filter->index);
    // The table, pending array and hints point at rules the pool has just taken back, so they must
    // go before the mutex is released.
    IPFilter_FreeArrays(filter);
    Mutex_Unlock(filter->mutex, OZUL_HERE);
    return 1;
}

int IPFilter_Dump(IPFilterStruct *filter)
{
    OZUL_CHECK_OBJECT(filter, IPFilterTag);
    if (!Mutex_Lock(filter->mutex, OZUL_HERE))
        return 0;
    for (RuleStruct *rule = filter->firstRule; rule; rule = rule->next) {
        const uint8_t *f = rule->startAddress;
        const uint8_t *l = rule->endAddress;
        Debug_Log("Filter [%d.%d.%d.%d to %d.%d.%d.%d] [%s]\n", f[0], f[1], f[2], f[3], l[0], l[1], l[2], l[3],
                  rule->verdict ? "Allow" : "Deny");
    }
    Mutex_Unlock(filter->mutex, OZUL_HERE);
    return 1;
}

int IPFilter_AddLocalAddresses(IPFilterStruct *filter)
{
    OZUL_CHECK_OBJECT(filter, IPFilterTag);
    uint8_t address[4];
    // IPFilter_AddRange takes the mutex itself, so it is not held around this loop. Equal ends
    // give a range of width 0, which wins over every wider range holding that address.
    for (int32_t i = 0; Socket_GetLocalIPAt(i, address); i++)
        IPFilter_AddRange(filter, address, address, "Local IP");
    return 1;
}

int IPFilter_SetDefaultAllow(IPFilterStruct *filter)
{
    OZUL_CHECK_OBJECT(filter, IPFilterTag);
    // Changes only the fallback; addresses held by a deny range stay denied.
    filter->defaultVerdict = 1;
    return 1;
}
