// trafshcl.cpp — per-download rules in the engine's traffic shaper.
#include "client/trafshcl.h"

#include "base/base.h"
#include "base/content.h"
#include "base/manager.h"
#include "base/trafshap.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"

// Splits a global limit per direction among the downloads by giving them rules in the shaper's
// rule tree. SetManager has to supply the shaper before AddMember can succeed. AddMember builds
// the rules of both directions, links the member and rebalances; SetLimit and RemoveMember end in
// the same rebalance. Rebalance turns a download's share into a percentage on its rule, and
// ApplyMemberLimits then adjusts one child below that rule. A limit pushed for a single member
// skips the rebalance and goes straight to ApplyMemberLimits.
static const char OzulModulePath[] = ".\\client\\trafshcl";

const char TrafficShapeClientTag[] = "TrafficShapeClientStruct:.\\client\\trafshcl";
const char TrafficShapeClientMemberTag[] = "TrafficShapeClientMemberStruct:.\\client\\trafshcl";
const char TrafficShapeClientMemberListTag[] = "TrafficShapeClientMemberStructLinked:.\\client\\trafshcl";

// Indexed by direction, so the order must match the direction values. The same names serve for the
// rule sets and for their root rules.
static const char *const TrafficShapeClientDirectionNames[2] = {"Outgoing", "Incoming"};

enum : int32_t {
    // The shaper weighs siblings against each other, so two children at 50 get 50 / 100 of the
    // parent each.
    TRAFFICSHAPECLIENT_CHILD_CEILING = 50, // percent of the download's rule
    TRAFFICSHAPECLIENT_BIT_KIND = 0,       // traffic class of the BitTorrent peers
    TRAFFICSHAPECLIENT_WEB_KIND = 1,       // traffic class of the web sources
};

// Guards the two-element arrays: SetLimit, GetLimit, GetTotal and Rebalance check their caller's
// direction here before they index with it.
static int TrafficShapeClient_ValidDirection(int32_t direction)
{
    return direction == TRAFFICSHAPE_OUTGOING || direction == TRAFFICSHAPE_INCOMING;
}

int TrafficShapeClient_Create(TrafficShapeClientStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *client =
        static_cast<TrafficShapeClientStruct *>(Memory_Alloc(sizeof(TrafficShapeClientStruct), OZUL_HERE));
    // The shaper, limits and totals are not set here, so zeroed memory is relied on: a null shaper
    // makes Rebalance return early, and a limit of 0 means none.
    client->tag = TrafficShapeClientTag;
    Linked_Init(&client->members);
    *handle = client;
    return 1;
}

int TrafficShapeClient_Destroy(TrafficShapeClientStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    OZUL_CHECK_OBJECT(*handle, TrafficShapeClientTag);
    Memory_Free(*handle, sizeof(TrafficShapeClientStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

int TrafficShapeClient_SetManager(TrafficShapeClientStruct *client, ManagerStruct *manager)
{
    OZUL_CHECK_OBJECT(client, TrafficShapeClientTag);
    client->manager = manager;
    // Cleared first, so that a null manager does not leave the previous manager's shaper in place.
    // AddMember then returns 0 and Rebalance does nothing.
    client->shaper = nullptr;
    if (manager)
        Manager_GetTrafficShaper(manager, &client->shaper);
    return 1;
}

// ---- Member rules -------------------------------------------------------------------

// The direction's rule set: the active one, else the one named after the direction,
// else a new one (which also switches the shaper to lending).
static RuleSetStruct *TrafficShapeClient_RuleSetFor(TrafficShapeStruct *shaper, int32_t direction)
{
    RuleSetStruct *ruleSet = nullptr;
    if (TrafficShape_GetActiveRuleSet(shaper, direction, &ruleSet))
        return ruleSet;
    // Rebalance switches a direction's sets off while its limit is 0, so a set made earlier can
    // exist without being active. Finding it by name avoids making a second one, which would also
    // change the count that Rebalance compares with 1.
    const char *name = TrafficShapeClientDirectionNames[direction];
    if (TrafficShape_FindRuleSet(shaper, name, &ruleSet) && ruleSet)
        return ruleSet;
    TrafficShape_SetLendMode(shaper);
    TrafficShape_RuleSetCreate(shaper, name, &ruleSet);
    // SwitchRuleSets selects sets by their direction, so a new set needs one before it can follow
    // the limit.
    TrafficShape_RuleSetSetDirection(ruleSet, direction);
    TrafficShape_RuleSetSetActive(shaper, ruleSet, 1);
    return ruleSet;
}

// A child of the download's rule that lends, keeps nothing for itself and may take
// half of its parent; found again by name when it exists.
static TSRuleStruct *TrafficShapeClient_ChildRule(RuleSetStruct *ruleSet, TSRuleStruct *parent, const char *name)
{
    TSRuleStruct *rule = nullptr;
    // An existing child is returned as it stands, including a ceiling setting that an earlier
    // pushed limit may have changed.
    if (TrafficShape_RuleSetFindRule(ruleSet, name, &rule) && rule)
        return rule;
    TrafficShape_RuleAdd(parent, ruleSet, name, &rule);
    TrafficShape_RuleSetLend(rule);
    TrafficShape_RuleSetAssured(rule, 0);
    TrafficShape_RuleSetCeiling(rule, TRAFFICSHAPECLIENT_CHILD_CEILING);
    return rule;
}

// Runs once per direction for a new member, before it is linked. It finds or builds the tree from
// the top down (rule set, root, download rule, web and bit children), because each rule is added
// under its parent. The pointers are kept in the member, and Rebalance and RemoveMember work from
// them without searching by name again.
static void TrafficShapeClient_SetupMemberRules(TrafficShapeClientStruct *client,
                                                TrafficShapeClientMemberStruct *member, int32_t direction)
{
    TrafficShapeStruct *shaper = client->shaper;
    TrafficShape_Lock(shaper);
    member->share[direction] = -1;
    RuleSetStruct *ruleSet = TrafficShapeClient_RuleSetFor(shaper, direction);
    member->ruleSet[direction] = ruleSet;
    TSRuleStruct *root = nullptr;
    if (TrafficShape_RuleSetGetRoot(ruleSet, &root)) {
        int64_t ceiling = 0;
        TrafficShape_RuleGetCeiling(root, &ceiling);
        // Adding a download overwrites both figures with the root's ceiling, even a limit set
        // earlier, and the rebalance at the end of AddMember starts from that. The total then
        // stays put while SetLimit changes the limit, so MemberShare can scale found ceilings
        // against it.
        client->total[direction] = ceiling;
        client->limit[direction] = ceiling;
    } else {
        TrafficShape_RuleSetAddRoot(ruleSet, TrafficShapeClientDirectionNames[direction], &root);
        TrafficShape_RuleSetLend(root);
        TrafficShape_RuleSetCeiling(root, 0);
        // A total of 0 makes MemberShare fall back to equal parts, since there is no ceiling to
        // scale against.
        client->total[direction] = 0;
        client->limit[direction] = 0;
    }
    TSRuleStruct *rule = nullptr;
    if (TrafficShape_RuleSetFindRule(ruleSet, member->name, &rule) && rule) {
        // The ceiling found here becomes this download's weight in MemberShare. For a rule made
        // below, ceilingFound is left at zero and the download gets an equal part.
        TrafficShape_RuleGetCeiling(rule, &member->ceilingFound[direction]);
    } else {
        TrafficShape_RuleAdd(root, ruleSet, member->name, &rule);
        TrafficShape_RuleSetLend(rule);
    }
    member->rule[direction] = rule;
    member->webRule[direction] = TrafficShapeClient_ChildRule(ruleSet, rule, member->webName);
    // The download is told its rule by name, not by pointer, so this must be the very name the
    // child rule was created with.
    Base_SetTrafficClass(member->download, TRAFFICSHAPECLIENT_WEB_KIND, member->webName);
    member->bitRule[direction] = TrafficShapeClient_ChildRule(ruleSet, rule, member->bitName);
    Base_SetTrafficClass(member->download, TRAFFICSHAPECLIENT_BIT_KIND, member->bitName);
    TrafficShape_Unlock(shaper);
    TrafficShape_Print(shaper);
}

// "%08x-%s" of the handle value and the content's name, with the children's names.
static void TrafficShapeClient_NameMember(TrafficShapeClientMemberStruct *member, BaseStruct *download)
{
    // Stays empty when the download has no content, and the member's name then ends at the dash.
    char contentName[BASE_TEXT_SIZE] = "";
    ContentStruct *content = nullptr;
    if (Base_GetContent(download, &content) && content)
        Content_GetName(content, contentName, sizeof contentName);
    // The cast keeps the low 32 bits to fit %08x. A handle of 0x12ab40 with the content name song
    // gives 0012ab40-song, and the prefixes keep the two children apart from the download's own
    // rule in the same set.
    const auto handleValue = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(download));
    String_Format(member->name, sizeof member->name, "%08x-%s", handleValue, contentName);
    String_Format(member->bitName, sizeof member->bitName, "Bit-%s", member->name);
    String_Format(member->webName, sizeof member->webName, "Web-%s", member->name);
}

int TrafficShapeClient_AddMember(TrafficShapeClientStruct *client, BaseStruct *download,
                                 TrafficShapeClientMemberStruct **member)
{
    OZUL_CHECK_OBJECT(client, TrafficShapeClientTag);
    OZUL_CHECK_OBJECT(download, BaseTag);
    OZUL_CHECK_POINTER(member);
    *member = nullptr;
    if (client->shaper == nullptr)
        return 0;
    auto *added = static_cast<TrafficShapeClientMemberStruct *>(
        Memory_Alloc(sizeof(TrafficShapeClientMemberStruct), OZUL_HERE));
    added->tag = TrafficShapeClientMemberTag;
    added->download = download;
    TrafficShapeClient_NameMember(added, download);
    TrafficShapeClient_SetupMemberRules(client, added, TRAFFICSHAPE_INCOMING);
    TrafficShapeClient_SetupMemberRules(client, added, TRAFFICSHAPE_OUTGOING);
    // Linked only after both directions are set up, so a walk over the list finds the rule
    // pointers filled in, and before the rebalance, so that members.count already includes the new
    // download.
    Linked_Append(&client->members, added);
    *member = added;
    return TrafficShapeClient_RebalanceAll(client);
}

int TrafficShapeClient_RemoveMember(TrafficShapeClientStruct *client, TrafficShapeClientMemberStruct **member)
{
    OZUL_CHECK_OBJECT(client, TrafficShapeClientTag);
    OZUL_CHECK_POINTER(member);
    TrafficShapeClientMemberStruct *removed = *member;
    OZUL_CHECK_OBJECT(removed, TrafficShapeClientMemberTag);
    TrafficShape_Lock(client->shaper);
    for (int32_t direction = 0; direction < 2; direction++)
        if (removed->rule[direction])
            TrafficShape_RuleRemove(client->shaper, removed->ruleSet[direction], &removed->rule[direction]);
    TrafficShape_Unlock(client->shaper);
    // Unlinked before the rebalance, so that the remaining downloads divide the limit among
    // themselves. With a limit of 90000 and equal parts, going from three members to two raises
    // each part from 30000 to 45000.
    Linked_Unlink(&client->members, removed);
    Memory_Free(removed, sizeof(TrafficShapeClientMemberStruct), OZUL_HERE);
    *member = nullptr;
    return TrafficShapeClient_RebalanceAll(client);
}

int TrafficShapeClient_FindMember(TrafficShapeClientStruct *client, TrafficShapeClientMemberStruct **member,
                                  BaseStruct *download)
{
    OZUL_CHECK_OBJECT(client, TrafficShapeClientTag);
    OZUL_CHECK_POINTER(member);
    *member = nullptr;
    // Compares the handle value only and never looks into the download.
    for (TrafficShapeClientMemberStruct *each = client->members.first; each; each = each->links.next)
        if (each->download == download) {
            *member = each;
            return 1;
        }
    return 0;
}

// ---- Limits ---------------------------------------------------------------------------

int TrafficShapeClient_SetLimit(TrafficShapeClientStruct *client, int32_t direction, int64_t bytesPerSecond)
{
    OZUL_CHECK_OBJECT(client, TrafficShapeClientTag);
    if (!TrafficShapeClient_ValidDirection(direction))
        return 0;
    // Stored even while there is no shaper; Rebalance then returns 1 without touching a rule.
    client->limit[direction] = bytesPerSecond;
    return TrafficShapeClient_Rebalance(client, direction);
}

int TrafficShapeClient_GetLimit(TrafficShapeClientStruct *client, int32_t direction, int64_t *bytesPerSecond)
{
    OZUL_CHECK_OBJECT(client, TrafficShapeClientTag);
    OZUL_CHECK_POINTER(bytesPerSecond);
    *bytesPerSecond = 0;
    if (!TrafficShapeClient_ValidDirection(direction))
        return 0;
    *bytesPerSecond = client->limit[direction];
    return 1;
}

int TrafficShapeClient_GetTotal(TrafficShapeClientStruct *client, int32_t direction, int64_t *bytesPerSecond)
{
    OZUL_CHECK_OBJECT(client, TrafficShapeClientTag);
    OZUL_CHECK_POINTER(bytesPerSecond);
    *bytesPerSecond = 0;
    if (!TrafficShapeClient_ValidDirection(direction))
        return 0;
    *bytesPerSecond = client->total[direction];
    return 1;
}

// The ceiling setting that gives a child exactly `limit` of its parent's rate once
// the shaper has scaled the children's ceilings to fill the parent (child share =
// setting / sum of the siblings' settings). Without a limit, or one the parent's
// rate cannot hold back, the child keeps the usual half.
static int64_t TrafficShapeClient_LimitSetting(TSRuleStruct *child, int64_t limit)
{
    const int64_t parentRate = child->parent ? child->parent->ceilingRate : 0;
    if (limit <= 0 || parentRate <= 0 || limit >= parentRate)
        return TRAFFICSHAPECLIENT_CHILD_CEILING;
    int64_t siblings = 0;
    for (TSRuleStruct *each = child->parent->children.first; each; each = each->links.next)
        if (each != child)
            siblings += each->ceilingSetting;
    // Without sibling weight the child would make up the whole sum at any setting, so no setting
    // could express the limit.
    if (siblings <= 0)
        return TRAFFICSHAPECLIENT_CHILD_CEILING;
    // Solving limit / parentRate = setting / (setting + siblings) for the setting gives this
    // formula. With a parent rate of 100000, a limit of 25000 and one sibling at 50 the result is
    // 16.67, rounded to 17, and the child gets 17 / 67 of the parent, about 25.4 percent. The
    // earlier return for limit >= parentRate keeps the divisor positive.
    const double setting = static_cast<double>(siblings) * static_cast<double>(limit) /
                           static_cast<double>(parentRate - limit);
    // Settings are whole numbers and at least 1, so a very small limit does not turn into a
    // setting of 0: 0.25 becomes 1, 12.5 becomes 13.
    return setting < 1.0 ? 1 : static_cast<int64_t>(setting + 0.5);
}

// Applies the member's pushed limits to the rule set of one direction (lock held):
// the children take their settings, then the set is recalculated.
static void TrafficShapeClient_ApplyMemberLimits(TrafficShapeClientStruct *client,
                                                 TrafficShapeClientMemberStruct *member, int32_t direction)
{
    RuleSetStruct *ruleSet = member->ruleSet[direction];
    if (ruleSet == nullptr || member->rule[direction] == nullptr)
        return;
    // LimitSetting reads the parent's ceilingRate, which has to reflect the percentage Rebalance
    // may just have set, so the set is recalculated before the limit is worked out.
    TrafficShape_RuleSetRecalculate(client->shaper, ruleSet);
    // The other child keeps its setting and is the weight the limited one is measured against.
    TSRuleStruct *limited = direction == TRAFFICSHAPE_OUTGOING ? member->bitRule[direction] : member->webRule[direction];
    const int64_t limit = direction == TRAFFICSHAPE_OUTGOING ? member->bitLimitOut : member->webLimitIn;
    const int64_t setting = TrafficShapeClient_LimitSetting(limited, limit);
    // Saves the second recalculation when nothing changes. Once a limit is lifted (0 or less),
    // LimitSetting returns 50, which differs from the limited setting and brings the child back to
    // its usual half.
    if (setting == limited->ceilingSetting)
        return;
    TrafficShape_RuleSetCeiling(limited, setting);
    TrafficShape_RuleSetRecalculate(client->shaper, ruleSet);
}

static int TrafficShapeClient_SetMemberLimit(TrafficShapeClientStruct *client,
                                             TrafficShapeClientMemberStruct *member, int32_t direction,
                                             int64_t bytesPerSecond)
{
    OZUL_CHECK_OBJECT(client, TrafficShapeClientTag);
    OZUL_CHECK_OBJECT(member, TrafficShapeClientMemberTag);
    if (client->shaper == nullptr)
        return 1;
    // Pushed from the manager thread while the UI thread may rebalance: both under
    // the shaper's lock.
    TrafficShape_Lock(client->shaper);
    if (direction == TRAFFICSHAPE_OUTGOING)
        member->bitLimitOut = bytesPerSecond;
    else
        member->webLimitIn = bytesPerSecond;
    // Takes effect at once. The stored value is needed later too, because each rebalance can
    // change the parent's rate and with it the setting that matches the limit.
    TrafficShapeClient_ApplyMemberLimits(client, member, direction);
    TrafficShape_Unlock(client->shaper);
    return 1;
}

int TrafficShapeClient_SetMemberLimitOut(TrafficShapeClientStruct *client, TrafficShapeClientMemberStruct *member,
                                         int64_t bytesPerSecond)
{
    return TrafficShapeClient_SetMemberLimit(client, member, TRAFFICSHAPE_OUTGOING, bytesPerSecond);
}

int TrafficShapeClient_SetMemberLimitIn(TrafficShapeClientStruct *client, TrafficShapeClientMemberStruct *member,
                                        int64_t bytesPerSecond)
{
    return TrafficShapeClient_SetMemberLimit(client, member, TRAFFICSHAPE_INCOMING, bytesPerSecond);
}

// ---- Rebalance -------------------------------------------------------------------------

static void TrafficShapeClient_SwitchRuleSets(TrafficShapeClientStruct *client, int32_t direction)
{
    TrafficShapeStruct *shaper = client->shaper;
    // The shaper as a whole stays on while either direction has a limit, so lifting one does not
    // stop the shaping of the other.
    TrafficShape_SetActive(shaper, client->limit[0] != 0 || client->limit[1] != 0);
    RuleSetStruct *ruleSet = nullptr;
    for (TrafficShape_GetFirstRuleSet(shaper, &ruleSet); ruleSet;
         TrafficShape_RuleSetGetNext(shaper, ruleSet, &ruleSet)) {
        int32_t setDirection = -1;
        TrafficShape_RuleSetGetDirection(ruleSet, &setDirection);
        // A limit of 0 switches the direction's sets off instead of giving them a ceiling of zero.
        if (setDirection == direction)
            TrafficShape_RuleSetSetActive(shaper, ruleSet, client->limit[direction] != 0);
    }
}

// Bytes per second for one download. Found ceilings act as weights: with a total of 100000 and
// 30000 found, a new limit of 50000 gives 15000. Otherwise the limit is divided by the member
// count, so 90000 among four gives 22500, with any remainder dropped. The way is chosen per
// member, so shares of a mixed list need not add up to the limit.
static int64_t TrafficShapeClient_MemberShare(TrafficShapeClientStruct *client,
                                              TrafficShapeClientMemberStruct *member, int32_t direction,
                                              int64_t limit, int32_t count)
{
    const int64_t total = client->total[direction];
    const int64_t found = member->ceilingFound[direction];
    if (total > 0 && found > 0)
        return static_cast<int64_t>(static_cast<double>(found) / static_cast<double>(total) *
                                    static_cast<double>(limit));
    return count > 0 ? limit / count : 0;
}

// Carries one direction's limit into the shaper: rule sets are switched first, then each member's
// share becomes a percentage, then pushed limits are fitted in below it. It also returns 1 when
// nothing was applied, be it for an invalid direction, a missing shaper or no active rule set.
int TrafficShapeClient_Rebalance(TrafficShapeClientStruct *client, int32_t direction)
{
    OZUL_CHECK_OBJECT(client, TrafficShapeClientTag);
    if (!TrafficShapeClient_ValidDirection(direction) || client->shaper == nullptr)
        return 1;
    // A negative limit (a throttle below -1) means no limit, not a closed door.
    if (client->limit[direction] < 0)
        client->limit[direction] = 0;
    TrafficShapeStruct *shaper = client->shaper;
    TrafficShape_Lock(shaper);
    // Must precede the query below, because it decides whether the direction has an active set at
    // all. Without one, applied and the members' shares keep their previous values.
    TrafficShapeClient_SwitchRuleSets(client, direction);
    RuleSetStruct *active = nullptr;
    if (!TrafficShape_GetActiveRuleSet(shaper, direction, &active)) {
        TrafficShape_Unlock(shaper);
        return 1;
    }
    const int64_t limit = client->limit[direction];
    const int32_t count = client->members.count;
    client->applied[direction] = limit;
    int32_t ruleSets = 0;
    TrafficShape_CountRuleSets(shaper, direction, &ruleSets);
    // The default bandwidth is given per direction, not per set, so it is left alone when the
    // direction has several sets.
    if (ruleSets == 1)
        TrafficShape_SetDefaultBandwidthBytes(shaper, direction, limit);
    for (TrafficShapeClientMemberStruct *member = client->members.first; member; member = member->links.next) {
        if (member->rule[direction] == nullptr)
            continue;
        const int64_t share = TrafficShapeClient_MemberShare(client, member, direction, limit, count);
        member->share[direction] = share;
        // The rule takes a percentage, cut to a whole number: a limit of 100000 among three gives
        // a share of 33333 and 33 percent. The test for a positive limit avoids dividing by zero.
        const int64_t percent =
            limit > 0 ? static_cast<int64_t>(static_cast<double>(share) / static_cast<double>(limit) * 100.0) : 0;
        TrafficShape_RuleSetCeiling(member->rule[direction], percent);
        TrafficShape_RuleSetAssured(member->rule[direction], percent);
        // Comes after the download's own ceiling is set, since the pushed limit is converted
        // against the rate that follows from it.
        TrafficShapeClient_ApplyMemberLimits(client, member, direction);
    }
    TrafficShape_Unlock(shaper);
    return 1;
}

int TrafficShapeClient_RebalanceAll(TrafficShapeClientStruct *client)
{
    // Each pass handles its own direction's rules, but both work out the shaper's on or off state
    // from the two limits together.
    TrafficShapeClient_Rebalance(client, TRAFFICSHAPE_INCOMING);
    TrafficShapeClient_Rebalance(client, TRAFFICSHAPE_OUTGOING);
    return 1;
}
