// base/trafshap.h — the engine's traffic shaper: named rule sets, one active per
// direction at a time (chosen by a daily window of local time), each holding a tree
// of rules whose leaves are the traffic classes that transfers are charged to.
//
// Every leaf keeps a token bucket refilled at its ceiling rate; a leaf short of
// tokens borrows the shortfall from the nearest ancestor whose other descendants can
// spare more than it, taken from them in proportion to what each can spare, never
// from the part a leaf keeps for its own assured rate.
//
// Threads: the manager thread calls TrafficShape_Update once per pass and
// TrafficShape_AllowSend for every transfer; the application builds and changes the
// rules from its own threads. Those two calls take the shaper lock themselves; every
// other call expects its caller to hold it (TrafficShape_Lock). The lock is not
// re-entrant: whoever holds it must not call TrafficShape_AllowSend or _Update.
//
// Amounts are signed 64-bit bytes, rates bytes per second; conversions of rate x
// time saturate instead of overflowing.
#pragma once

#include <cstdint>

#include "runtime/linked.h"

struct MutexStruct;
struct PoolStruct;
struct TSRuleStruct;
struct RuleSetStruct;

enum : int32_t {
    TRAFFICSHAPE_OUTGOING = 0,
    TRAFFICSHAPE_INCOMING = 1,
    TRAFFICSHAPE_NAME_SIZE = 80,
};

extern const char TrafficShapeTag[];
extern const char TrafficShapeRuleTag[];
extern const char TrafficShapeRuleListTag[];
extern const char TrafficShapeRuleSetTag[];
extern const char TrafficShapeRuleSetListTag[];

// Siblings (a parent's children, or a rule set's roots) share one kind of list.
struct TSRuleLinks {
    using Member = TSRuleStruct;
    static const char *TagText() { return TrafficShapeRuleListTag; }
    static LinkedLinks<TSRuleStruct> &Of(TSRuleStruct *member);
};
using TSRuleList = LinkedList<TSRuleLinks>;

// One rule. Invariant: an inner rule's tokens are the sum of its leaves' tokens
// (every change goes through TrafficShape_RuleSetTokens). Only leaves are charged.
struct TSRuleStruct {
    const char *tag;
    char name[TRAFFICSHAPE_NAME_SIZE]; // looked up without regard to ASCII case
    uint32_t nameKey;       // hash of the name with a-z upper-cased: a cheap first test
    int64_t requested;      // bytes asked for since the last measurement (sent or refused)
    int64_t ceilingRate;    // computed at recalculation; 0 after a setting changes
    int64_t ceilingSetting; // root: bytes/s; below: percent of the parent's ceiling rate
    int64_t assuredRate;    // computed: kept for itself before lending
    int64_t assuredSetting; // as ceilingSetting
    int64_t demandRate;     // measured (leaf) or summed over the subtree's leaves
    int64_t largestPacket;  // largest single length asked for through this rule
    int32_t lends;          // 0: lends nothing
    int32_t regulated;      // 0: traffic of this class passes unshaped
    int64_t tokens;
    double refillCarry;     // fraction of a byte earned by refills but not yet added
    TSRuleList children;    // in insertion order
    TSRuleStruct *parent;   // null for a root
    LinkedLinks<TSRuleStruct> links;
};

inline LinkedLinks<TSRuleStruct> &TSRuleLinks::Of(TSRuleStruct *member)
{
    return member->links;
}

// One rule set: a direction, a daily window and a tree (its first root; further
// roots are only searched by name).
struct RuleSetStruct {
    const char *tag;
    int32_t switchedOn;
    char name[TRAFFICSHAPE_NAME_SIZE]; // compared exactly
    int32_t windowStart; // minutes since 1970, local time; only hour and minute count
    int32_t windowEnd;
    int32_t direction;   // TRAFFICSHAPE_OUTGOING or _INCOMING
    TSRuleList roots;    // new roots go to the front
    LinkedLinks<RuleSetStruct> links;
};

using RuleSetList = LinkedList<LinkedBy<RuleSetStruct, &RuleSetStruct::links, TrafficShapeRuleSetListTag>>;

struct TrafficShapeStruct {
    const char *tag;
    int32_t active;   // 0: every transfer is allowed and updates do nothing
    int32_t lendMode; // 1: a leaf below its assured rate keeps only its demand
    MutexStruct *lock;
    PoolStruct *ruleSetPool; // RuleSetStruct records, 2 per chunk
    double ratePeriod;       // seconds gathered towards the next demand measurement
    double lastUpdate;       // engine clock at the previous update; 0 before the first
    RuleSetList ruleSets;    // in creation order
    RuleSetStruct *activeRuleSet[2]; // per direction, or null
    // Local time of day of the wall-clock minute seen last: offsets from UTC change
    // only on whole minutes, so the (costly) local time is taken once per minute.
    int64_t clockMinute; // UTC minutes since 1970 of the cached time; -1 none
    int32_t localHour;
    int32_t localMinute;
};

// ---- Shaper (rule sets and the public interface) -----------------------------

// Shaping off, lend mode 0, no rule sets. 1; a null handle address is fatal.
int TrafficShape_Create(TrafficShapeStruct **handle);
// Clears the handle, frees every rule set with its rules, the lock and the pool. 1.
int TrafficShape_Destroy(TrafficShapeStruct **handle);
// 1 with the lock held; 0 when it cannot be taken.
int TrafficShape_Lock(TrafficShapeStruct *shaper);
int TrafficShape_Unlock(TrafficShapeStruct *shaper);
// Switching on also measures demand over the period gathered so far. 1.
int TrafficShape_SetActive(TrafficShapeStruct *shaper, int32_t on);
int TrafficShape_SetLendMode(TrafficShapeStruct *shaper);
// A new rule set (switched on, direction 0, window the whole day, no roots) at the
// end of the list. 1; a null name or slot is fatal.
int TrafficShape_RuleSetCreate(TrafficShapeStruct *shaper, const char *name, RuleSetStruct **ruleSet);
int TrafficShape_RuleSetAddRoot(RuleSetStruct *ruleSet, const char *name, TSRuleStruct **rule);
int TrafficShape_RuleSetSetDirection(RuleSetStruct *ruleSet, int32_t direction);
int TrafficShape_RuleSetGetDirection(RuleSetStruct *ruleSet, int32_t *direction);
// Stores the flag and selects the active rule sets again. 1.
int TrafficShape_RuleSetSetActive(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int32_t on);
// The first root; 0 with null when there is none.
int TrafficShape_RuleSetGetRoot(RuleSetStruct *ruleSet, TSRuleStruct **root);
// Walk in creation order; 0 with null at the end.
int TrafficShape_GetFirstRuleSet(TrafficShapeStruct *shaper, RuleSetStruct **ruleSet);
int TrafficShape_RuleSetGetNext(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, RuleSetStruct **next);
// Selects again, then gives the direction's active rule set; 0 with null when there
// is none or the direction is neither 0 nor 1.
int TrafficShape_GetActiveRuleSet(TrafficShapeStruct *shaper, int32_t direction, RuleSetStruct **ruleSet);
int TrafficShape_FindRuleSet(TrafficShapeStruct *shaper, const char *name, RuleSetStruct **ruleSet);
// The first rule of that name (any case) in the rule set's trees, first root first.
int TrafficShape_RuleSetFindRule(RuleSetStruct *ruleSet, const char *name, TSRuleStruct **rule);
// The three recalculation steps on the first root: 1, or 0 without a root.
int TrafficShape_RuleSetRecalculate(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet);
int TrafficShape_CountRuleSets(TrafficShapeStruct *shaper, int32_t direction, int32_t *count);
// Sets the root ceiling of the direction's only rule set and recalculates. Fatal
// unless the direction has exactly one rule set; 0 when it is not active now or has
// no root.
int TrafficShape_SetDefaultBandwidthBytes(TrafficShapeStruct *shaper, int32_t direction, int64_t bytes);
// 1 when a transfer of length bytes of the class may go now in that direction, 0
// when it must wait (also for a class the active rule set does not know, with an
// alert). Takes the lock.
int TrafficShape_AllowSend(TrafficShapeStruct *shaper, int32_t direction, const char *className, int64_t length);
// The periodic step: refills the active trees and, about once a second, measures
// demand. 1, or 0 when the lock cannot be taken. Takes the lock.
int TrafficShape_Update(TrafficShapeStruct *shaper);
// Chooses per direction the first rule set that is switched on, has the direction
// and whose window holds the local time of day. 1.
int TrafficShape_SelectRuleSets(TrafficShapeStruct *shaper);
// 1 when the rule set's daily window holds hour:minute.
int TrafficShape_RuleSetInWindow(RuleSetStruct *ruleSet, int32_t hour, int32_t minute);
int TrafficShape_RuleSetsFree(TrafficShapeStruct *shaper);
// The shaper's diagnostic print is switched off for the life of the process. 1.
int TrafficShape_Print(TrafficShapeStruct *shaper);

// ---- Rule tree (caller holds the lock) ---------------------------------------

// A rule with both flags 1 and every amount 0: a child goes to the end of its
// parent's children, a root (parent null) to the front of the rule set's roots.
int TrafficShape_RuleAdd(TSRuleStruct *parent, RuleSetStruct *ruleSet, const char *name, TSRuleStruct **rule);
// Removes the rule with its subtree, frees it and clears the slot. 1.
int TrafficShape_RuleRemove(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct **rule);
int TrafficShape_RuleSetCeiling(TSRuleStruct *rule, int64_t setting);
int TrafficShape_RuleGetCeiling(TSRuleStruct *rule, int64_t *setting);
int TrafficShape_RuleSetAssured(TSRuleStruct *rule, int64_t setting);
int TrafficShape_RuleSetLend(TSRuleStruct *rule);
// Sets a rule's tokens and adds the change to every ancestor. 1.
int TrafficShape_RuleSetTokens(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *rule,
                               int64_t tokens);
// 1 when leaf is rule or lies in its subtree.
int TrafficShape_RuleIsWithin(TSRuleStruct *rule, TSRuleStruct *leaf);
// What rule's subtree can lend to the requesting leaf (never below 0). 1.
int TrafficShape_RuleLendableTokens(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *rule,
                                    TSRuleStruct *leaf, int64_t *amount);
// From first upwards, the first rule that can lend more than shortfall: 1 with it,
// 0 with null when none can.
int TrafficShape_RuleFindLender(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *first,
                                int64_t shortfall, TSRuleStruct *leaf, TSRuleStruct **lender);
// Takes amount from the lender's descendants other than leaf, in proportion to what
// each can lend (shares rounded down, so no reserve is touched). 1.
int TrafficShape_RuleChargeBorrow(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *lender,
                                  TSRuleStruct *leaf, int64_t amount);
int TrafficShape_RuleChargeTokens(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *lender,
                                  TSRuleStruct *leaf, int64_t amount);
// The decision for one transfer of length > 0 through leaf: 1 allowed, 0 refused.
int TrafficShape_InternalAllowSend(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *leaf,
                                   int64_t length);
// Recalculation steps 1 (rates from settings, top down), 2 (children's ceilings
// share out the parent's) and 3 (assured rates, bottom up). 1.
int TrafficShape_RuleComputeRates(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *rule);
int TrafficShape_RuleScaleChildren(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *rule);
int TrafficShape_RuleNormalizeAssured(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *rule);
// Adds ceiling rate x elapsed to every leaf of the subtree (whole bytes, the
// fraction carried), up to the larger of its ceiling rate and its largest packet. 1.
int TrafficShape_RuleRefill(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *rule,
                            double elapsed);
// Demand rate of every leaf of the subtree over period seconds (> 0). 1.
int TrafficShape_RuleUpdateRates(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *rule,
                                 double period);
// Inner rules' demand rates as sums over their children, recursively. 1.
int TrafficShape_RuleUpdateTotals(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *rule);
int TrafficShape_RuleSumCounters(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *rule);
// First rule of that name (any case) in a pre-order walk of rule, its subtree and
// then its following siblings' trees: 1 with it, 0 with null.
int TrafficShape_RuleFind(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *rule, const char *name,
                          TSRuleStruct **found);
