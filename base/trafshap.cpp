// base/trafshap.cpp — the traffic shaper (trafshap.h).
#include "base/trafshap.h"

#include <cmath>
#include <cstring>
#include <ctime>

#include "base/alert.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/pool.h"
#include "runtime/thread.h"

// Limits traffic with token buckets, one per leaf class, kept in trees under rule sets that are
// chosen by direction and time of day. Branches hold the sums of the tokens below them, so token
// changes must travel up to the root. TrafficShape_Update refills the leaves and measures demand,
// while TrafficShape_AllowSend spends a leaf's tokens, borrows from its relatives through an
// ancestor, or refuses. Changed settings take effect only after TrafficShape_RuleSetRecalculate,
// which also empties the buckets. AllowSend, Update and Destroy take the shaper's lock themselves;
// the other functions, apart from TrafficShape_Lock, do not take it.
static const char OzulModulePath[] = ".\\base\\trafshap";

// A live shaper's tag field holds the address of this array, and Destroy nulls the field before it
// releases the memory. Rules and rule sets follow the same pattern with their own tags.
const char TrafficShapeTag[] = "TrafficShapeStruct:.\\base\\trafshap";
const char TrafficShapeRuleTag[] = "TSRuleStruct:.\\base\\trafshap";
const char TrafficShapeRuleListTag[] = "TSRuleStructLinked:.\\base\\trafshap";
const char TrafficShapeRuleSetTag[] = "RuleSetStruct:.\\base\\trafshap";
const char TrafficShapeRuleSetListTag[] = "RuleSetStructLinked:.\\base\\trafshap";

// Percentages are scaled by the single-precision 0.01 the rates were defined with,
// so that 99 % of 1 000 098 stays 990 097.
static const double TrafficShapePercent = static_cast<double>(0.01f);

// ---- Arithmetic that cannot overflow ----------------------------------------

// A whole number of bytes as a 64-bit amount, saturated at both ends (NaN counts
// as 0): a huge rate times a long pause must fill a bucket, not wrap it negative.
static int64_t TrafficShape_ToAmount(double whole)
{
    if (std::isnan(whole))
        return 0;
    // INT64_MAX has no exact double, so this literal is really 2^63. The comparison must therefore
    // be >=, because casting 2^63 itself to int64_t would be undefined.
    if (whole >= 9223372036854775807.0)
        return INT64_MAX;
    // Here the bound, -2^63, is exact as a double, and both it and anything lower give INT64_MIN.
    if (whole <= -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(whole);
}

static int64_t TrafficShape_CeilAmount(double value)
{
    return TrafficShape_ToAmount(std::ceil(value));
}

static int64_t TrafficShape_AddAmount(int64_t a, int64_t b)
{
    int64_t sum;
    // An addition overflows only when both operands have the same sign, so the sign of b alone
    // tells which end to saturate at.
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

// floor(a x part / total) for non-negative operands, exact in 128 bits.
static int64_t TrafficShape_ShareOf(int64_t a, int64_t part, int64_t total)
{
    int64_t product;
    // The 64-bit product is the usual path. The 128-bit one is needed only for very large
    // operands, and its result fits in 64 bits again as long as part is not above total.
    if (!__builtin_mul_overflow(a, part, &product))
        return product / total;
    return static_cast<int64_t>(static_cast<__int128>(a) * part / total);
}

// ---- Checks -------------------------------------------------------------------

static void TrafficShape_CheckPair(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet)
{
    // Only the two tags are checked. That the rule set is in this shaper's list is up to the
    // caller.
    OZUL_CHECK_OBJECT(shaper, TrafficShapeTag);
    OZUL_CHECK_OBJECT(ruleSet, TrafficShapeRuleSetTag);
}

// FNV-1a over the name with a-z upper-cased: equal names without case have equal
// keys, and a search compares texts only where the keys agree.
static uint32_t TrafficShape_NameKey(const char *name)
{
    uint32_t key = 2166136261u;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
        unsigned char c = *p >= 'a' && *p <= 'z' ? static_cast<unsigned char>(*p - 32) : *p;
        // The multiplication is meant to wrap modulo 2^32, which is why the key is unsigned.
        key = (key ^ c) * 16777619u;
    }
    return key;
}

static int TrafficShape_IsLeaf(TSRuleStruct *rule)
{
    return rule->children.first == nullptr ? 1 : 0;
}

// ---- Rule tree ------------------------------------------------------------------

int TrafficShape_RuleAdd(TSRuleStruct *parent, RuleSetStruct *ruleSet, const char *name, TSRuleStruct **rule)
{
    OZUL_CHECK_OBJECT(ruleSet, TrafficShapeRuleSetTag);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(rule);
    *rule = nullptr;
    if (parent)
        OZUL_CHECK_OBJECT(parent, TrafficShapeRuleTag);
    auto *created = static_cast<TSRuleStruct *>(Memory_Alloc(sizeof(TSRuleStruct), OZUL_HERE));
    created->tag = TrafficShapeRuleTag;
    String_Copy(created->name, TRAFFICSHAPE_NAME_SIZE, name);
    // The key is taken from the stored copy, not from the argument. TrafficShape_FindFrom cuts the
    // wanted name in the same way before hashing it, so a name too long for the field is still
    // found.
    created->nameKey = TrafficShape_NameKey(created->name);
    created->lends = 1;
    created->regulated = 1;
    Linked_Init(&created->children);
    created->parent = parent;
    // Children are appended, but a new root goes in front of the existing ones. The newest root is
    // thus roots.first, the tree that recalculation, refill and demand measurement work on.
    if (parent)
        Linked_Append(&parent->children, created);
    else if (ruleSet->roots.first)
        Linked_InsertBefore(&ruleSet->roots, ruleSet->roots.first, created);
    else
        Linked_Append(&ruleSet->roots, created);
    *rule = created;
    return 1;
}

// Removes the whole subtree, children first, and nulls the caller's pointer. The rates of the
// remaining rules stay as they are until the next recalculation.
int TrafficShape_RuleRemove(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct **rule)
{
    TrafficShape_CheckPair(shaper, ruleSet);
    OZUL_CHECK_POINTER(rule);
    TSRuleStruct *victim = *rule;
    OZUL_CHECK_OBJECT(victim, TrafficShapeRuleTag);
    // Each recursive call unlinks the child it frees, which moves children.first on and ends the
    // loop. A local pointer is passed because the call nulls what it is given.
    while (victim->children.first) {
        TSRuleStruct *child = victim->children.first;
        TrafficShape_RuleRemove(shaper, ruleSet, &child);
    }
    // The ancestors' token sums must lose what this leaf held.
    TrafficShape_RuleSetTokens(shaper, ruleSet, victim, 0);
    // Must come before the free, since the list runs through the links inside the rule itself.
    Linked_Unlink(victim->parent ? &victim->parent->children : &ruleSet->roots, victim);
    victim->tag = nullptr;
    Memory_Free(victim, sizeof(TSRuleStruct), OZUL_HERE);
    *rule = nullptr;
    return 1;
}

// The setting means bytes per second on a root, but a percentage of the parent's ceiling on any
// other rule. The derived rate is zeroed, so the rule gains no tokens from refills until
// TrafficShape_RuleSetRecalculate has run.
int TrafficShape_RuleSetCeiling(TSRuleStruct *rule, int64_t setting)
{
    OZUL_CHECK_OBJECT(rule, TrafficShapeRuleTag);
    rule->ceilingSetting = setting;
    rule->ceilingRate = 0;
    return 1;
}

int TrafficShape_RuleGetCeiling(TSRuleStruct *rule, int64_t *setting)
{
    OZUL_CHECK_OBJECT(rule, TrafficShapeRuleTag);
    OZUL_CHECK_POINTER(setting);
    *setting = rule->ceilingSetting;
    return 1;
}

// Takes the same units as the ceiling setting. The assured rate is what a leaf holds back from
// borrowers, so while it is 0 all of the leaf's positive tokens can be lent.
int TrafficShape_RuleSetAssured(TSRuleStruct *rule, int64_t setting)
{
    OZUL_CHECK_OBJECT(rule, TrafficShapeRuleTag);
    rule->assuredSetting = setting;
    rule->assuredRate = 0;
    return 1;
}

int TrafficShape_RuleSetLend(TSRuleStruct *rule)
{
    OZUL_CHECK_OBJECT(rule, TrafficShapeRuleTag);
    rule->lends = 1;
    return 1;
}

// Sets the tokens and carries the change up the ancestors (whose sums saturate).
static void TrafficShape_SetTokensInt(TSRuleStruct *rule, int64_t tokens)
{
    // The ancestors receive the difference, not the new value: a leaf going from 500 to 200 takes
    // 300 off each rule above it. If the difference itself overflows, it saturates towards the
    // side of the change.
    int64_t change;
    if (__builtin_sub_overflow(tokens, rule->tokens, &change))
        change = tokens > rule->tokens ? INT64_MAX : INT64_MIN;
    rule->tokens = tokens;
    for (TSRuleStruct *up = rule->parent; up; up = up->parent)
        up->tokens = TrafficShape_AddAmount(up->tokens, change);
}

int TrafficShape_RuleSetTokens(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *rule,
                               int64_t tokens)
{
    TrafficShape_CheckPair(shaper, ruleSet);
    OZUL_CHECK_OBJECT(rule, TrafficShapeRuleTag);
    TrafficShape_SetTokensInt(rule, tokens);
    return 1;
}

// Walks up from leaf, so a rule counts as within itself, and the cost is the depth of the tree
// rather than its size.
int TrafficShape_RuleIsWithin(TSRuleStruct *rule, TSRuleStruct *leaf)
{
    OZUL_CHECK_OBJECT(rule, TrafficShapeRuleTag);
    OZUL_CHECK_OBJECT(leaf, TrafficShapeRuleTag);
    for (TSRuleStruct *at = leaf; at; at = at->parent)
        if (at == rule)
            return 1;
    return 0;
}

// What rule's subtree can lend to leaf, without the checks (the tree is our own).
static int64_t TrafficShape_LendableInt(const TrafficShapeStruct *shaper, const TSRuleStruct *rule,
                                        const TSRuleStruct *leaf)
{
    // The borrower never lends to itself, and a rule with lends at 0 closes off its whole subtree,
    // not just its own tokens.
    if (rule == leaf || !rule->lends)
        return 0;
    if (rule->children.first) {
        // A subtree over its ceiling keeps its tokens, unless the borrower is its own.
        if (rule->demandRate > rule->ceilingRate) {
            // Looks for rule among the borrower's ancestors. If it is not there, the borrower is
            // an outsider and gets nothing from this busy subtree.
            const TSRuleStruct *at = leaf;
            while (at && at != rule)
                at = at->parent;
            if (at == nullptr)
                return 0;
        }
        int64_t sum = 0;
        // The children are asked one by one instead of using rule->tokens, because that sum
        // ignores reserves, rules that do not lend and the borrower's own share.
        for (const TSRuleStruct *child = rule->children.first; child; child = child->links.next)
            sum = TrafficShape_AddAmount(sum, TrafficShape_LendableInt(shaper, child, leaf));
        return sum > 0 ? sum : 0;
    }
    if (rule->demandRate > rule->ceilingRate)
        return 0;
    // A leaf normally holds back one second of its assured rate. In lend mode 1 it holds back only
    // its measured demand when that is lower: with 900 tokens, 400 assured and a demand of 100, it
    // lends 500 normally and 800 in mode 1.
    int64_t reserve = rule->assuredRate;
    if (shaper->lendMode == 1 && rule->demandRate < rule->assuredRate)
        reserve = rule->demandRate;
    int64_t spare;
    // The subtraction can overflow upwards only with a negative reserve. With any other reserve
    // the true result lies far below zero, so there is nothing to spare.
    if (__builtin_sub_overflow(rule->tokens, reserve, &spare))
        spare = reserve < 0 ? INT64_MAX : 0;
    return spare > 0 ? spare : 0;
}

int TrafficShape_RuleLendableTokens(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *rule,
                                    TSRuleStruct *leaf, int64_t *amount)
{
    TrafficShape_CheckPair(shaper, ruleSet);
    OZUL_CHECK_OBJECT(rule, TrafficShapeRuleTag);
    OZUL_CHECK_OBJECT(leaf, TrafficShapeRuleTag);
    OZUL_CHECK_POINTER(amount);
    *amount = TrafficShape_LendableInt(shaper, rule, leaf);
    return 1;
}

int TrafficShape_RuleFindLender(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *first,
                                int64_t shortfall, TSRuleStruct *leaf, TSRuleStruct **lender)
{
    TrafficShape_CheckPair(shaper, ruleSet);
    OZUL_CHECK_POINTER(lender);
    *lender = nullptr;
    // Climbs from first towards the root, so the nearest ancestor able to help is chosen and
    // borrowing stays as local as possible.
    for (TSRuleStruct *at = first; at; at = at->parent) {
        // The lendable amount must exceed the shortfall, not just equal it: a shortfall of 300
        // needs at least 301. The total divided by in TrafficShape_RuleChargeTokens is therefore
        // above zero.
        if (TrafficShape_LendableInt(shaper, at, leaf) > shortfall) {
            *lender = at;
            return 1;
        }
    }
    return 0;
}

int TrafficShape_RuleChargeTokens(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *lender,
                                  TSRuleStruct *leaf, int64_t amount)
{
    TrafficShape_CheckPair(shaper, ruleSet);
    OZUL_CHECK_OBJECT(lender, TrafficShapeRuleTag);
    // Nothing to take: a child that can lend nothing gets a share of 0 and must not
    // go on to divide by its own total of 0.
    if (amount <= 0)
        return 1;
    // Sums the same amounts that TrafficShape_LendableInt adds up for the lender, so after a
    // successful TrafficShape_RuleFindLender this total is larger than the amount to charge.
    int64_t total = 0;
    for (TSRuleStruct *child = lender->children.first; child; child = child->links.next)
        total = TrafficShape_AddAmount(total, TrafficShape_LendableInt(shaper, child, leaf));
    if (total <= 0)
        OZUL_FATAL("Assertion failed (ChildAmount > 0.0f)\nTrafficShape_RuleChargeTokens() ChildAmount > 0.0f");
    // Every share is computed before the child's own tokens change, and each child's
    // lendable amount depends only on its own subtree, so siblings charged earlier
    // do not shift the shares of later ones.
    for (TSRuleStruct *child = lender->children.first; child; child = child->links.next) {
        if (child == leaf)
            continue;
        // The charge is split in proportion to what each child can lend. With 300 to take from
        // children able to lend 500 and 250, the shares are 300 x 500 / 750 = 200 and 300 x 250 /
        // 750 = 100. Rounding down keeps a share within the child's lendable amount.
        int64_t share = TrafficShape_ShareOf(amount, TrafficShape_LendableInt(shaper, child, leaf), total);
        if (share <= 0)
            continue;
        // Only leaves are charged directly. TrafficShape_SetTokensInt lowers the sums of the
        // branches above, so subtracting the share from a branch as well would count it twice. A
        // branch instead divides its share among its own children.
        if (TrafficShape_IsLeaf(child))
            TrafficShape_SetTokensInt(child, child->tokens - share);
        else
            TrafficShape_RuleChargeTokens(shaper, ruleSet, child, leaf, share);
    }
    return 1;
}

int TrafficShape_RuleChargeBorrow(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *lender,
                                  TSRuleStruct *leaf, int64_t amount)
{
    return TrafficShape_RuleChargeTokens(shaper, ruleSet, lender, leaf, amount);
}

// Decides on one packet for a leaf. Its own tokens are used first; otherwise the missing part must
// come from a single ancestor's subtree. A refusal leaves all token counts as they were.
int TrafficShape_InternalAllowSend(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *leaf,
                                   int64_t length)
{
    TrafficShape_CheckPair(shaper, ruleSet);
    OZUL_CHECK_OBJECT(leaf, TrafficShapeRuleTag);
    if (length <= 0)
        return 1;
    // A refused request counts too: demand is what was asked for, not what passed.
    leaf->requested = TrafficShape_AddAmount(leaf->requested, length);
    if (leaf->tokens >= length) {
        TrafficShape_RuleSetTokens(shaper, ruleSet, leaf, leaf->tokens - length);
        return 1;
    }
    // Tokens at or below zero contribute nothing. A leaf with 200 tokens and a packet of 500 has
    // to borrow 300.
    int64_t shortfall = length - (leaf->tokens > 0 ? leaf->tokens : 0);
    TSRuleStruct *lender;
    if (!TrafficShape_RuleFindLender(shaper, ruleSet, leaf->parent, shortfall, leaf, &lender))
        return 0;
    // The lenders pay the shortfall and the leaf then gives up all it had: in the example above,
    // 300 from relatives and 200 of its own make up the 500 bytes.
    TrafficShape_RuleChargeBorrow(shaper, ruleSet, lender, leaf, shortfall);
    TrafficShape_RuleSetTokens(shaper, ruleSet, leaf, 0);
    return 1;
}

// x% of the parent's ceiling rate, rounded up.
static int64_t TrafficShape_PercentOf(int64_t setting, int64_t parentRate)
{
    // The scale factor is slightly below 0.01, and rounding up makes good the difference: 50% of
    // 1000 comes to about 499.99999 and becomes 500.
    return TrafficShape_CeilAmount(static_cast<double>(setting) * static_cast<double>(parentRate) *
                                   TrafficShapePercent);
}

// Derives raw rates from the settings, parent before children, because a child's percentage needs
// the ceiling just computed for its parent. It also clears tokens, carry and demand throughout the
// subtree.
int TrafficShape_RuleComputeRates(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *rule)
{
    TrafficShape_CheckPair(shaper, ruleSet);
    OZUL_CHECK_OBJECT(rule, TrafficShapeRuleTag);
    // Written directly instead of through TrafficShape_SetTokensInt, so ancestors are not
    // adjusted. The sums stay right because recalculation starts at the root and zeroes the whole
    // tree.
    rule->tokens = 0;
    rule->refillCarry = 0.0;
    rule->requested = 0;
    rule->demandRate = 0;
    if (rule->parent == nullptr) {
        rule->ceilingRate = rule->ceilingSetting;
        rule->assuredRate = rule->assuredSetting;
    } else {
        rule->ceilingRate = TrafficShape_PercentOf(rule->ceilingSetting, rule->parent->ceilingRate);
        rule->assuredRate = TrafficShape_PercentOf(rule->assuredSetting, rule->parent->ceilingRate);
    }
    for (TSRuleStruct *child = rule->children.first; child; child = child->links.next)
        TrafficShape_RuleComputeRates(shaper, ruleSet, child);
    return 1;
}

// Shares the parent's ceiling among its children in proportion to their raw ceilings. This works
// in both directions: under a parent of 1000, children of 200 and 300 grow to 400 and 600.
int TrafficShape_RuleScaleChildren(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *rule)
{
    TrafficShape_CheckPair(shaper, ruleSet);
    OZUL_CHECK_OBJECT(rule, TrafficShapeRuleTag);
    double sum = 0.0;
    // The sum must be complete before any child is changed, since the next loop overwrites the
    // ceilings it is made of.
    for (TSRuleStruct *child = rule->children.first; child; child = child->links.next)
        sum += static_cast<double>(child->ceilingRate);
    if (sum > 0.0) {
        double parentRate = static_cast<double>(rule->ceilingRate);
        for (TSRuleStruct *child = rule->children.first; child; child = child->links.next) {
            // Assured rates are divided by the sum of the ceilings, not of the assured rates, so
            // each child keeps its ratio of assured to ceiling, apart from rounding up.
            child->assuredRate = TrafficShape_CeilAmount(parentRate * static_cast<double>(child->assuredRate) / sum);
            child->ceilingRate = TrafficShape_CeilAmount(parentRate * static_cast<double>(child->ceilingRate) / sum);
        }
    }
    // Recursing only now gives the grandchildren their parent's final ceiling. Their raw rates
    // came from the unscaled one, but only the proportions between siblings matter here.
    for (TSRuleStruct *child = rule->children.first; child; child = child->links.next)
        TrafficShape_RuleScaleChildren(shaper, ruleSet, child);
    return 1;
}

// Works from the leaves up, so that a branch sees its children's final assured rates. It is raised
// to at least their sum and then cut to its own ceiling, which wins if the two conflict.
int TrafficShape_RuleNormalizeAssured(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *rule)
{
    TrafficShape_CheckPair(shaper, ruleSet);
    OZUL_CHECK_OBJECT(rule, TrafficShapeRuleTag);
    int64_t childrenAssured = 0;
    for (TSRuleStruct *child = rule->children.first; child; child = child->links.next) {
        TrafficShape_RuleNormalizeAssured(shaper, ruleSet, child);
        childrenAssured = TrafficShape_AddAmount(childrenAssured, child->assuredRate);
    }
    if (childrenAssured > rule->assuredRate)
        rule->assuredRate = childrenAssured;
    if (rule->assuredRate > rule->ceilingRate)
        rule->assuredRate = rule->ceilingRate;
    return 1;
}

// Adds the tokens earned in elapsed seconds to the leaves of the subtree. Branches are not filled
// themselves; their sums follow from the leaf changes.
int TrafficShape_RuleRefill(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *rule, double elapsed)
{
    TrafficShape_CheckPair(shaper, ruleSet);
    OZUL_CHECK_OBJECT(rule, TrafficShapeRuleTag);
    if (!TrafficShape_IsLeaf(rule)) {
        for (TSRuleStruct *child = rule->children.first; child; child = child->links.next)
            TrafficShape_RuleRefill(shaper, ruleSet, child, elapsed);
        return 1;
    }
    // One second's worth at the ceiling, but always room for the largest packet.
    int64_t cap = rule->ceilingRate > rule->largestPacket ? rule->ceilingRate : rule->largestPacket;
    // Whole bytes are added and the fraction is carried to the next refill: rounding
    // each pass up would grant up to a byte per pass more than the ceiling (with
    // passes of a millisecond, a 300 byte/s class would pass 1000 bytes/s).
    int64_t whole = 0;
    // With 300 bytes/s and passes of 1 ms, each pass earns 0.3 bytes. Three passes add nothing and
    // carry 0.9; the fourth reaches 1.2, adds one byte and carries 0.2.
    if (rule->ceilingRate > 0 && elapsed > 0.0) {
        double due = static_cast<double>(rule->ceilingRate) * elapsed + rule->refillCarry;
        // The clock's differences carry rounding noise (0.1 s may come out as
        // 0.09999999999854): a hair below a whole byte counts as that byte, and
        // the carry (then a hair below zero) pays it back.
        double floored = std::floor(due + 1e-6);
        whole = TrafficShape_ToAmount(floored);
        // Once the amount has saturated there is no meaningful fraction left, and an infinite due
        // minus its floor would put NaN into the carry.
        rule->refillCarry = whole == INT64_MAX ? 0.0 : due - floored;
    }
    int64_t filled = TrafficShape_AddAmount(rule->tokens, whole);
    // A full bucket drops its fraction too, so idle time earns nothing beyond the cap.
    if (filled >= cap) {
        filled = cap;
        rule->refillCarry = 0.0;
    }
    TrafficShape_RuleSetTokens(shaper, ruleSet, rule, filled);
    return 1;
}

// Turns the bytes requested at the leaves into a demand per second. Branch totals are not touched
// here; TrafficShape_RuleSumCounters forms them later from these values.
int TrafficShape_RuleUpdateRates(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *rule,
                                 double period)
{
    TrafficShape_CheckPair(shaper, ruleSet);
    OZUL_CHECK_OBJECT(rule, TrafficShapeRuleTag);
    // Written in negated form so that a NaN period is turned away along with zero and negative
    // ones, before the division below.
    if (!(period > 0.0))
        return 1;
    if (!TrafficShape_IsLeaf(rule)) {
        for (TSRuleStruct *child = rule->children.first; child; child = child->links.next)
            TrafficShape_RuleUpdateRates(shaper, ruleSet, child, period);
        return 1;
    }
    // For example, 10000 bytes over 5 seconds give 2000. That leaves 8000, and as
    // TrafficShape_Update takes one second off the period, the next pass sees 8000 over 4 seconds
    // and again finds 2000.
    double rate = std::trunc(static_cast<double>(rule->requested) / period);
    rule->demandRate = rate >= 9223372036854775807.0 ? INT64_MAX : static_cast<int64_t>(rate);
    // What lies beyond one second's worth is carried into the next period.
    rule->requested -= rule->demandRate;
    return 1;
}

// Rebuilds each branch's demand as the sum of its children's, bottom up. TrafficShape_LendableInt
// compares these totals with the ceilings to decide whether a subtree may lend to outsiders.
int TrafficShape_RuleSumCounters(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *rule)
{
    TrafficShape_CheckPair(shaper, ruleSet);
    OZUL_CHECK_OBJECT(rule, TrafficShapeRuleTag);
    if (TrafficShape_IsLeaf(rule))
        return 1;
    int64_t sum = 0;
    for (TSRuleStruct *child = rule->children.first; child; child = child->links.next) {
        TrafficShape_RuleSumCounters(shaper, ruleSet, child);
        sum = TrafficShape_AddAmount(sum, child->demandRate);
    }
    rule->demandRate = sum;
    return 1;
}

int TrafficShape_RuleUpdateTotals(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *rule)
{
    return TrafficShape_RuleSumCounters(shaper, ruleSet, rule);
}

// Pre-order search of one rule's subtree.
static TSRuleStruct *TrafficShape_FindInTree(TSRuleStruct *rule, const char *name, uint32_t key)
{
    // Among rules of the same name, the first in pre-order wins: a parent before its children, and
    // earlier siblings before later ones.
    if (rule->nameKey == key && String_EqualNoCase(rule->name, name))
        return rule;
    for (TSRuleStruct *child = rule->children.first; child; child = child->links.next)
        if (TSRuleStruct *found = TrafficShape_FindInTree(child, name, key))
            return found;
    return nullptr;
}

static TSRuleStruct *TrafficShape_FindFrom(TSRuleStruct *rule, const char *name)
{
    // Names are kept cut to their field: look for the name as it would be kept.
    char wanted[TRAFFICSHAPE_NAME_SIZE];
    String_Copy(wanted, TRAFFICSHAPE_NAME_SIZE, name);
    uint32_t key = TrafficShape_NameKey(wanted);
    // The search covers the starting rule, the siblings after it and all their subtrees, but
    // neither earlier siblings nor ancestors. A null start, as in a rule set without roots, simply
    // finds nothing.
    for (TSRuleStruct *at = rule; at; at = at->links.next)
        if (TSRuleStruct *found = TrafficShape_FindInTree(at, wanted, key))
            return found;
    return nullptr;
}

int TrafficShape_RuleFind(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, TSRuleStruct *rule, const char *name,
                          TSRuleStruct **found)
{
    TrafficShape_CheckPair(shaper, ruleSet);
    OZUL_CHECK_OBJECT(rule, TrafficShapeRuleTag);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(found);
    *found = TrafficShape_FindFrom(rule, name);
    return *found ? 1 : 0;
}

// ---- Rule sets ----------------------------------------------------------------

int TrafficShape_RuleSetCreate(TrafficShapeStruct *shaper, const char *name, RuleSetStruct **ruleSet)
{
    OZUL_CHECK_OBJECT(shaper, TrafficShapeTag);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(ruleSet);
    *ruleSet = nullptr;
    auto *created = Pool_AllocOf<RuleSetStruct>(shaper->ruleSetPool, OZUL_HERE);
    // Clears the fields not set below, so that nothing depends on what the pool's memory held
    // before.
    std::memset(created, 0, sizeof *created);
    created->tag = TrafficShapeRuleSetTag;
    created->switchedOn = 1;
    String_Copy(created->name, TRAFFICSHAPE_NAME_SIZE, name);
    struct tm now;
    Time_LocalNow(&now);
    uint8_t year = static_cast<uint8_t>(now.tm_year);
    uint8_t month = static_cast<uint8_t>(now.tm_mon);
    uint8_t day = static_cast<uint8_t>(now.tm_mday);
    // The bounds are built from today's date, but TrafficShape_RuleSetInWindow keeps only their
    // time of day, so the default window of 0:00 to 23:59 applies daily.
    Time_ToMinutes(year, &created->windowStart, 0, 0, month, day);
    Time_ToMinutes(year, &created->windowEnd, 23, 59, month, day);
    created->direction = TRAFFICSHAPE_OUTGOING;
    Linked_Init(&created->roots);
    Linked_Append(&shaper->ruleSets, created);
    *ruleSet = created;
    return 1;
}

int TrafficShape_RuleSetAddRoot(RuleSetStruct *ruleSet, const char *name, TSRuleStruct **rule)
{
    return TrafficShape_RuleAdd(nullptr, ruleSet, name, rule);
}

int TrafficShape_RuleSetSetDirection(RuleSetStruct *ruleSet, int32_t direction)
{
    OZUL_CHECK_OBJECT(ruleSet, TrafficShapeRuleSetTag);
    // The active rule sets are not chosen again here; the change shows at the next
    // TrafficShape_SelectRuleSets. A direction other than the two known ones is stored, but such a
    // set is never selected.
    ruleSet->direction = direction;
    return 1;
}

int TrafficShape_RuleSetGetDirection(RuleSetStruct *ruleSet, int32_t *direction)
{
    OZUL_CHECK_OBJECT(ruleSet, TrafficShapeRuleSetTag);
    OZUL_CHECK_POINTER(direction);
    *direction = ruleSet->direction;
    return 1;
}

int TrafficShape_RuleSetSetActive(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int32_t on)
{
    TrafficShape_CheckPair(shaper, ruleSet);
    ruleSet->switchedOn = on;
    // Selecting again at once keeps activeRuleSet from pointing to a set that has just been
    // switched off.
    return TrafficShape_SelectRuleSets(shaper);
}

int TrafficShape_RuleSetGetRoot(RuleSetStruct *ruleSet, TSRuleStruct **root)
{
    OZUL_CHECK_OBJECT(ruleSet, TrafficShapeRuleSetTag);
    OZUL_CHECK_POINTER(root);
    *root = ruleSet->roots.first;
    return *root ? 1 : 0;
}

int TrafficShape_GetFirstRuleSet(TrafficShapeStruct *shaper, RuleSetStruct **ruleSet)
{
    OZUL_CHECK_OBJECT(shaper, TrafficShapeTag);
    OZUL_CHECK_POINTER(ruleSet);
    *ruleSet = shaper->ruleSets.first;
    return *ruleSet ? 1 : 0;
}

int TrafficShape_RuleSetGetNext(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, RuleSetStruct **next)
{
    TrafficShape_CheckPair(shaper, ruleSet);
    OZUL_CHECK_POINTER(next);
    *next = ruleSet->links.next;
    return *next ? 1 : 0;
}

int TrafficShape_GetActiveRuleSet(TrafficShapeStruct *shaper, int32_t direction, RuleSetStruct **ruleSet)
{
    OZUL_CHECK_OBJECT(shaper, TrafficShapeTag);
    OZUL_CHECK_POINTER(ruleSet);
    *ruleSet = nullptr;
    // The choice depends on the time of day, so it is renewed before it is read.
    TrafficShape_SelectRuleSets(shaper);
    // The direction is used as an index into a two-element array, so other values must be turned
    // away first.
    if (direction != TRAFFICSHAPE_OUTGOING && direction != TRAFFICSHAPE_INCOMING)
        return 0;
    *ruleSet = shaper->activeRuleSet[direction];
    return *ruleSet ? 1 : 0;
}

int TrafficShape_FindRuleSet(TrafficShapeStruct *shaper, const char *name, RuleSetStruct **ruleSet)
{
    OZUL_CHECK_OBJECT(shaper, TrafficShapeTag);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(ruleSet);
    *ruleSet = nullptr;
    for (RuleSetStruct *at = shaper->ruleSets.first; at; at = at->links.next)
        if (String_Equal(at->name, name)) {
            *ruleSet = at;
            return 1;
        }
    return 0;
}

int TrafficShape_RuleSetFindRule(RuleSetStruct *ruleSet, const char *name, TSRuleStruct **rule)
{
    OZUL_CHECK_OBJECT(ruleSet, TrafficShapeRuleSetTag);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(rule);
    *rule = TrafficShape_FindFrom(ruleSet->roots.first, name);
    return *rule ? 1 : 0;
}

// The three passes depend on their order. Take a root with ceiling 1000 and assured 100, and
// children of 80% / 40% and 70% / 30%. Computing gives 800 / 400 and 700 / 300; scaling by 1000 /
// 1500 gives 534 / 267 and 467 / 200; normalizing then raises the root's assured rate to 467. Only
// the first root's tree is handled.
int TrafficShape_RuleSetRecalculate(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet)
{
    TrafficShape_CheckPair(shaper, ruleSet);
    TSRuleStruct *root = ruleSet->roots.first;
    if (root == nullptr)
        return 0;
    TrafficShape_RuleComputeRates(shaper, ruleSet, root);
    TrafficShape_RuleScaleChildren(shaper, ruleSet, root);
    TrafficShape_RuleNormalizeAssured(shaper, ruleSet, root);
    return 1;
}

int TrafficShape_CountRuleSets(TrafficShapeStruct *shaper, int32_t direction, int32_t *count)
{
    OZUL_CHECK_OBJECT(shaper, TrafficShapeTag);
    OZUL_CHECK_POINTER(count);
    *count = 0;
    // Switched-off sets and those outside their window are counted as well.
    for (RuleSetStruct *at = shaper->ruleSets.first; at; at = at->links.next)
        if (at->direction == direction)
            (*count)++;
    return 1;
}

int TrafficShape_SetDefaultBandwidthBytes(TrafficShapeStruct *shaper, int32_t direction, int64_t bytes)
{
    OZUL_CHECK_OBJECT(shaper, TrafficShapeTag);
    int32_t count;
    TrafficShape_CountRuleSets(shaper, direction, &count);
    if (count != 1)
        OZUL_FATAL("Assertion failed ((Count == 1))\nTrafficShape_SetDefaultBandwidthBytes can only be used on "
                   "simple trees with one ruleset / direction.Use TrafficShape_SetRootBandwidthBytes() for more "
                   "complex trees.");
    RuleSetStruct *ruleSet;
    TSRuleStruct *root;
    // The single rule set must also be active at this moment. If it is switched off, outside its
    // window or has no root, 0 is returned and no setting is changed.
    if (!TrafficShape_GetActiveRuleSet(shaper, direction, &ruleSet) || !TrafficShape_RuleSetGetRoot(ruleSet, &root))
        return 0;
    TrafficShape_RuleSetCeiling(root, bytes);
    return TrafficShape_RuleSetRecalculate(shaper, ruleSet);
}

// Hour and minute of a bound in the minutes encoding (whole days of 1440 minutes).
static int32_t TrafficShape_MinuteOfDay(int32_t minutes, int32_t *hour)
{
    // The remainder of a negative number is negative in C++, hence the second step: -1 becomes
    // 1439, which is 23:59, and 1500 becomes 60, which is 1:00.
    int32_t ofDay = ((minutes % 1440) + 1440) % 1440;
    *hour = ofDay / 60;
    return ofDay % 60;
}

int TrafficShape_RuleSetInWindow(RuleSetStruct *ruleSet, int32_t hour, int32_t minute)
{
    OZUL_CHECK_OBJECT(ruleSet, TrafficShapeRuleSetTag);
    int32_t startHour, endHour;
    int32_t startMinute = TrafficShape_MinuteOfDay(ruleSet->windowStart, &startHour);
    int32_t endMinute = TrafficShape_MinuteOfDay(ruleSet->windowEnd, &endHour);
    // A window that ends at 23:59 means "to the end of the day": taken as written
    // (end excluded) every whole-day rule set would lapse for the last minute.
    if (endHour == 23 && endMinute == 59) {
        endHour = 24;
        endMinute = 0;
    }
    return Time_InWindow(hour, minute, startHour, startMinute, endHour, endMinute);
}

// Picks the first switched-on rule set whose window covers the present minute, for each direction,
// so sets created earlier take precedence. A direction without a match stays null, and the result
// is 1 even then.
int TrafficShape_SelectRuleSets(TrafficShapeStruct *shaper)
{
    OZUL_CHECK_OBJECT(shaper, TrafficShapeTag);
    shaper->activeRuleSet[0] = nullptr;
    shaper->activeRuleSet[1] = nullptr;
    int64_t minute = static_cast<int64_t>(Time_Now() / 60.0);
    // This runs for each packet while shaping is on, so the local time is looked up only when the
    // minute changes. Create sets clockMinute to -1 to force the first lookup.
    if (minute != shaper->clockMinute) {
        struct tm now;
        Time_LocalNow(&now);
        shaper->clockMinute = minute;
        shaper->localHour = now.tm_hour;
        shaper->localMinute = now.tm_min;
    }
    for (int32_t direction = 0; direction < 2; direction++)
        for (RuleSetStruct *at = shaper->ruleSets.first; at; at = at->links.next)
            if (at->switchedOn && at->direction == direction &&
                TrafficShape_RuleSetInWindow(at, shaper->localHour, shaper->localMinute)) {
                shaper->activeRuleSet[direction] = at;
                break;
            }
    return 1;
}

int TrafficShape_RuleSetsFree(TrafficShapeStruct *shaper)
{
    OZUL_CHECK_OBJECT(shaper, TrafficShapeTag);
    // Cleared first, as both pointers may refer to sets that are about to be freed.
    shaper->activeRuleSet[0] = nullptr;
    shaper->activeRuleSet[1] = nullptr;
    while (RuleSetStruct *ruleSet = shaper->ruleSets.first) {
        // TrafficShape_RuleRemove unlinks the root it frees, so first moves on until the list is
        // empty. The rules must go before their set, whose roots field is the only way to reach
        // them.
        while (TSRuleStruct *root = ruleSet->roots.first)
            TrafficShape_RuleRemove(shaper, ruleSet, &root);
        Linked_Unlink(&shaper->ruleSets, ruleSet);
        ruleSet->tag = nullptr;
        Pool_FreeOf(shaper->ruleSetPool, &ruleSet, OZUL_HERE);
    }
    return 1;
}

int TrafficShape_Print(TrafficShapeStruct *shaper)
{
    OZUL_CHECK_OBJECT(shaper, TrafficShapeTag);
    return 1;
}

// ---- Shaper -------------------------------------------------------------------

// The first root tree of each direction's active rule set, or null.
static TSRuleStruct *TrafficShape_ActiveRoot(TrafficShapeStruct *shaper, int32_t direction)
{
    RuleSetStruct *ruleSet = shaper->activeRuleSet[direction];
    return ruleSet ? ruleSet->roots.first : nullptr;
}

static void TrafficShape_MeasureDemand(TrafficShapeStruct *shaper, double period)
{
    for (int32_t direction = 0; direction < 2; direction++)
        if (TSRuleStruct *root = TrafficShape_ActiveRoot(shaper, direction))
            TrafficShape_RuleUpdateRates(shaper, shaper->activeRuleSet[direction], root, period);
}

int TrafficShape_Create(TrafficShapeStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *shaper = static_cast<TrafficShapeStruct *>(Memory_Alloc(sizeof(TrafficShapeStruct), OZUL_HERE));
    shaper->tag = TrafficShapeTag;
    shaper->clockMinute = -1;
    Mutex_Create(&shaper->lock);
    Pool_Create(&shaper->ruleSetPool, OZUL_HERE);
    Pool_SetMemberSize(shaper->ruleSetPool, sizeof(RuleSetStruct));
    Pool_SetChunkCount(shaper->ruleSetPool, 2);
    Linked_Init(&shaper->ruleSets);
    *handle = shaper;
    return 1;
}

int TrafficShape_Destroy(TrafficShapeStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    TrafficShapeStruct *shaper = *handle;
    OZUL_CHECK_OBJECT(shaper, TrafficShapeTag);
    *handle = nullptr;
    if (TrafficShape_Lock(shaper)) {
        // Rules come from Memory_Alloc and not from the pool, so they have to be freed one by one
        // here; destroying the pool releases only the memory of the rule sets.
        TrafficShape_RuleSetsFree(shaper);
        TrafficShape_Unlock(shaper);
    }
    // Taken once more so that nobody still inside a call holds it while it goes.
    if (!TrafficShape_Lock(shaper))
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Unable to lock TrafficShape mutex");
    Mutex_Destroy(&shaper->lock);
    Pool_Destroy(&shaper->ruleSetPool);
    shaper->tag = nullptr;
    Memory_Free(shaper, sizeof(TrafficShapeStruct), OZUL_HERE);
    return 1;
}

int TrafficShape_Lock(TrafficShapeStruct *shaper)
{
    OZUL_CHECK_OBJECT(shaper, TrafficShapeTag);
    return Mutex_Lock(shaper->lock, OZUL_HERE);
}

int TrafficShape_Unlock(TrafficShapeStruct *shaper)
{
    OZUL_CHECK_OBJECT(shaper, TrafficShapeTag);
    return Mutex_Unlock(shaper->lock, OZUL_HERE);
}

int TrafficShape_SetActive(TrafficShapeStruct *shaper, int32_t on)
{
    OZUL_CHECK_OBJECT(shaper, TrafficShapeTag);
    shaper->active = on;
    // Demand is requested bytes divided by ratePeriod, so there is something to measure only once
    // TrafficShape_Update has collected some time.
    if (on && shaper->ratePeriod > 0.0) {
        TrafficShape_SelectRuleSets(shaper);
        TrafficShape_MeasureDemand(shaper, shaper->ratePeriod);
    }
    return 1;
}

int TrafficShape_SetLendMode(TrafficShapeStruct *shaper)
{
    OZUL_CHECK_OBJECT(shaper, TrafficShapeTag);
    // From now on leaves hold back only their measured demand, where that is below the assured
    // rate, and so lend more to their relatives.
    shaper->lendMode = 1;
    return 1;
}

// The permission under the lock (steps 3 to 8).
static int TrafficShape_AllowSendLocked(TrafficShapeStruct *shaper, int32_t direction, const char *className,
                                        int64_t length)
{
    // Without shaping, or without a rule set for the direction at this time, traffic passes
    // freely. An unknown class in an active set is refused instead, with an alert.
    if (!shaper->active)
        return 1;
    TrafficShape_SelectRuleSets(shaper);
    RuleSetStruct *ruleSet =
        direction == TRAFFICSHAPE_OUTGOING || direction == TRAFFICSHAPE_INCOMING ? shaper->activeRuleSet[direction]
                                                                                 : nullptr;
    if (ruleSet == nullptr)
        return 1;
    TSRuleStruct *rule;
    if (!TrafficShape_RuleSetFindRule(ruleSet, className, &rule)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "TrafficShape unable to find class '%s' for RuleSet '%s'",
                    className, ruleSet->name);
        return 0;
    }
    // Recorded before the decision, so that even a refused packet raises the cap at the next
    // refill. With a ceiling of 1000, a packet of 1500 could otherwise never be paid from the
    // leaf's own tokens.
    if (length > rule->largestPacket)
        rule->largestPacket = length;
    // Unregulated classes and branches pass without spending tokens or adding to demand, since
    // only leaves have a bucket of their own.
    if (!rule->regulated || !TrafficShape_IsLeaf(rule))
        return 1;
    return TrafficShape_InternalAllowSend(shaper, ruleSet, rule, length);
}

int TrafficShape_AllowSend(TrafficShapeStruct *shaper, int32_t direction, const char *className, int64_t length)
{
    OZUL_CHECK_OBJECT(shaper, TrafficShapeTag);
    OZUL_CHECK_POINTER(className);
    if (length <= 0)
        return 1;
    // If the lock cannot be taken the packet is refused, as the tree must not be read or charged
    // without it.
    if (!TrafficShape_Lock(shaper))
        return 0;
    int allowed = TrafficShape_AllowSendLocked(shaper, direction, className, length);
    TrafficShape_Unlock(shaper);
    return allowed;
}

int TrafficShape_Update(TrafficShapeStruct *shaper)
{
    OZUL_CHECK_OBJECT(shaper, TrafficShapeTag);
    if (!shaper->active)
        return 1;
    if (!TrafficShape_Lock(shaper))
        return 0;
    TrafficShape_SelectRuleSets(shaper);
    // Sums the leaf demands found by the last measurement. Leaves measured further down in this
    // pass reach the branch totals in the next one.
    for (int32_t direction = 0; direction < 2; direction++)
        if (TSRuleStruct *root = TrafficShape_ActiveRoot(shaper, direction))
            TrafficShape_RuleUpdateTotals(shaper, shaper->activeRuleSet[direction], root);
    double now = Time_GetSeconds();
    // Zero marks the first update: elapsed then comes out as 0 instead of the whole clock reading,
    // which would fill the buckets at once.
    if (shaper->lastUpdate == 0.0)
        shaper->lastUpdate = now;
    double elapsed = now - shaper->lastUpdate;
    shaper->lastUpdate = now;
    for (int32_t direction = 0; direction < 2; direction++)
        if (TSRuleStruct *root = TrafficShape_ActiveRoot(shaper, direction))
            TrafficShape_RuleRefill(shaper, shaper->activeRuleSet[direction], root, elapsed);
    shaper->ratePeriod += elapsed;
    if (shaper->ratePeriod > 1.0) {
        TrafficShape_MeasureDemand(shaper, shaper->ratePeriod);
        // Takes off one second instead of resetting, to match the one second's worth of requests
        // removed in TrafficShape_RuleUpdateRates. After 1.02 s with 5100 bytes requested, demand
        // is 5000, and 100 bytes and 0.02 s carry over together.
        shaper->ratePeriod -= 1.0;
    }
    TrafficShape_Unlock(shaper);
    return 1;
}
