// trafshcl.h — the application's layer over the engine's traffic shaper. It keeps a
// global limit per direction, gives every download a rule under the direction's root
// with two children (its BitTorrent peers and its web sources), and splits the
// global limit among the downloads.
//
// Threads: the UI thread (limits, rebalances), the setup thread (adding a download)
// and the manager thread (limits pushed by servers) use one client. Every change of
// rules happens under the shaper's lock; the member list is changed only by adding
// and removing, which the application does on one thread at a time.
#pragma once

#include <cstdint>

#include "runtime/linked.h"

struct BaseStruct;
struct ManagerStruct;
struct RuleSetStruct;
struct TSRuleStruct;
struct TrafficShapeStruct;

enum : int32_t {
    TRAFFICSHAPECLIENT_NAME_SIZE = 80,
};

extern const char TrafficShapeClientTag[];
extern const char TrafficShapeClientMemberTag[];
extern const char TrafficShapeClientMemberListTag[];

// One download. Indexes [2] are the directions (0 outgoing, 1 incoming).
struct TrafficShapeClientMemberStruct {
    const char *tag;
    char name[TRAFFICSHAPECLIENT_NAME_SIZE];    // "%08x-%s": handle value, content name
    char bitName[TRAFFICSHAPECLIENT_NAME_SIZE]; // "Bit-%s"
    char webName[TRAFFICSHAPECLIENT_NAME_SIZE]; // "Web-%s"
    BaseStruct *download;
    TSRuleStruct *rule[2];
    RuleSetStruct *ruleSet[2];
    TSRuleStruct *webRule[2];
    TSRuleStruct *bitRule[2];
    int64_t ceilingFound[2]; // ceiling of a rule of that name that existed already
    int64_t share[2];        // bytes per second from the last rebalance; -1 before
    // Limits pushed by servers in bytes per second (0: none): outgoing for the
    // BitTorrent rule, incoming for the web rule.
    int64_t bitLimitOut;
    int64_t webLimitIn;
    LinkedLinks<TrafficShapeClientMemberStruct> links;
};

using TrafficShapeClientMemberList =
    LinkedList<LinkedBy<TrafficShapeClientMemberStruct, &TrafficShapeClientMemberStruct::links,
                        TrafficShapeClientMemberListTag>>;

struct TrafficShapeClientStruct {
    const char *tag;
    ManagerStruct *manager;
    TrafficShapeStruct *shaper;
    int64_t total[2];   // root ceiling found when a download was added; 0 when made here
    int64_t applied[2]; // the limit last given to the shaper
    int64_t limit[2];   // global limit, bytes per second; 0 means none
    TrafficShapeClientMemberList members;
};

int TrafficShapeClient_Create(TrafficShapeClientStruct **handle);
// Frees the client (members are removed by their owners before) and clears *handle.
int TrafficShapeClient_Destroy(TrafficShapeClientStruct **handle);
// Stores the manager and takes its shaper. 1.
int TrafficShapeClient_SetManager(TrafficShapeClientStruct *client, ManagerStruct *manager);
// Creates the member and its rules in both directions (incoming first), appends it
// and rebalances. 0 without a shaper.
int TrafficShapeClient_AddMember(TrafficShapeClientStruct *client, BaseStruct *download,
                                 TrafficShapeClientMemberStruct **member);
// Removes the member's rules, frees it, clears the slot and rebalances. 1.
int TrafficShapeClient_RemoveMember(TrafficShapeClientStruct *client, TrafficShapeClientMemberStruct **member);
// The member of that download: 1, or 0 with null.
int TrafficShapeClient_FindMember(TrafficShapeClientStruct *client, TrafficShapeClientMemberStruct **member,
                                  BaseStruct *download);
// Global limit of a direction in bytes per second; rebalances that direction. 1; 0
// for a direction that is neither 0 nor 1.
int TrafficShapeClient_SetLimit(TrafficShapeClientStruct *client, int32_t direction, int64_t bytesPerSecond);
int TrafficShapeClient_GetLimit(TrafficShapeClientStruct *client, int32_t direction, int64_t *bytesPerSecond);
int TrafficShapeClient_GetTotal(TrafficShapeClientStruct *client, int32_t direction, int64_t *bytesPerSecond);
// A byte rate for the member's outgoing BitTorrent rule / incoming web rule (0 or
// less: no limit of its own). It holds within the share the download gets, and is
// applied again at every rebalance. Take the shaper lock. 1.
int TrafficShapeClient_SetMemberLimitOut(TrafficShapeClientStruct *client, TrafficShapeClientMemberStruct *member,
                                         int64_t bytesPerSecond);
int TrafficShapeClient_SetMemberLimitIn(TrafficShapeClientStruct *client, TrafficShapeClientMemberStruct *member,
                                        int64_t bytesPerSecond);
int TrafficShapeClient_Rebalance(TrafficShapeClientStruct *client, int32_t direction);
// Incoming, then outgoing. 1.
int TrafficShapeClient_RebalanceAll(TrafficShapeClientStruct *client);
