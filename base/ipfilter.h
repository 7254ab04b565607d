// base/ipfilter.h — decides whether an IPv4 address may be used: a list of address
// ranges, each with a verdict, answered by the narrowest range holding the address
// (ties: the range that starts first), else by the default. Every range added here
// denies and the default allows, so the filter works as a block list. The manager
// owns one for the engine; the DHT node owns its own.
//
// Any thread: the application fills the filter while the manager thread checks
// addresses; one mutex serialises every operation.
//
// The rules form a list sorted by start (then end), found for insertion through
// the list accelerator. Checks answer from a table of disjoint segments of the
// address space, each naming its narrowest rule, so a wide range is seen from
// every address it holds and a check costs a binary search. Rules added since the
// table was built are scanned beside it until there are enough to build it again.
// Insertions start from the nearer of the accelerator's rule and the table's rules
// by start; adds that keep walking far rebuild the table (after as many adds as it
// holds), so a block list loaded in random order does not walk the list each time.
#pragma once

#include <cstdint>

struct MutexStruct;
struct PoolStruct;
struct ListAcceleratorStruct;

// Most rules a filter takes: the answer table (two segments of 16 bytes per rule)
// must stay within one tracked block. Real block lists hold about a million.
enum : int32_t { IPFILTER_MAX_RULES = 4000000 };

extern const char IPFilterTag[];
extern const char IPFilterRuleTag[];

struct RuleStruct {
    const char *tag;
    uint8_t verdict;         // 1 allow, 0 deny
    uint32_t start;          // first address as a number, first byte most significant
    uint32_t end;            // last address, the same way (end >= start)
    uint8_t startAddress[4]; // as given, network order
    uint8_t endAddress[4];
    RuleStruct *next;
};

// One piece of the answer table: addresses from start up to the next segment's
// start are decided by rule (none: the default).
struct IPFilterSegment {
    uint32_t start;
    RuleStruct *rule;
};

struct IPFilterStruct {
    const char *tag;
    MutexStruct *mutex;
    int32_t defaultVerdict;       // 1 allow
    PoolStruct *rulePool;         // RuleStruct records, 100 per chunk
    ListAcceleratorStruct *index; // rules by start
    int32_t ruleCount;
    int32_t ruleLimit;            // IPFILTER_MAX_RULES
    RuleStruct *firstRule;
    // Answer table: segments sorted by start, the first starting at 0.
    IPFilterSegment *segments;
    int32_t segmentCount;
    int32_t segmentCapacity;
    // Rules added since the table was built (up to pendingCapacity); past that the
    // table is stale and is rebuilt by the next check.
    RuleStruct **pending;
    int32_t pendingCount;
    int32_t pendingCapacity;
    int32_t stale;
    // The rules in list order as the table was built: insertion hints that stay
    // valid (rules leave the list only all at once), so an add in random order
    // walks only past rules added since.
    RuleStruct **byStart;
    int32_t byStartCount;
    int32_t addsSinceBuild;
};

// Default allow, no rules. 1.
int IPFilter_Create(IPFilterStruct **handle);
int IPFilter_Destroy(IPFilterStruct **handle);
// The verdict for the address (4 bytes, network order): 1 allow, 0 deny; 0 as well
// when the mutex cannot be taken. The port does not take part.
int IPFilter_Check(IPFilterStruct *filter, const uint8_t *address, uint32_t port);
// Adds a deny range from first to last (4 bytes each, inclusive); the same range
// again is set to deny. 1; 0 with a log line when first lies above last or the
// filter holds its most rules. The description is not kept.
int IPFilter_AddRange(IPFilterStruct *filter, const uint8_t *first, const uint8_t *last, const char *description);
// Removes every rule. 1.
int IPFilter_Clear(IPFilterStruct *filter);
// One debug-log line per rule, in list order. 1.
int IPFilter_Dump(IPFilterStruct *filter);
// A one-address deny range "Local IP" for every local interface address. 1.
int IPFilter_AddLocalAddresses(IPFilterStruct *filter);
int IPFilter_SetDefaultAllow(IPFilterStruct *filter);
// The rule that decides address number a (null: the default decides). Caller holds
// the mutex.
int IPFilter_FindRuleInt(IPFilterStruct *filter, uint32_t a, RuleStruct **rule);
