// base/urllist.h — a list of URLs, each with an optional ID, in the order added
// (duplicates kept). The content keeps its announce and reliable-source lists in
// them; the tracker client and the reliable-source swarm follow them. No lock: the
// owner calls it under its own lock or from one thread. Each entry remembers where
// it came from: configured (metainfo, options, skin) or named by a server.
#pragma once

#include <cstdint>

#include "runtime/linked.h"

struct PoolStruct;
struct URLListMemberStruct;

enum : int32_t { URLLIST_TEXT_SIZE = 320 };

// Where an entry came from. Configured URLs pass the application's URL filter with
// its values expanded; a URL a server named (X-ReliableSource) is requested as
// written.
enum : int32_t { URLLIST_ORIGIN_CONFIGURED = 0, URLLIST_ORIGIN_SERVER = 1 };

extern const char URLListTag[];
extern const char URLListMemberTag[];
extern const char URLListMemberListTag[];

struct URLListMemberStruct {
    const char *tag;
    char url[URLLIST_TEXT_SIZE]; // cut to 319 bytes, terminated
    char id[URLLIST_TEXT_SIZE];  // empty until set
    int32_t origin;              // URLLIST_ORIGIN_*
    LinkedLinks<URLListMemberStruct> links;
};

using URLListMemberList = LinkedList<LinkedBy<URLListMemberStruct, &URLListMemberStruct::links, URLListMemberListTag>>;

struct URLListStruct {
    const char *tag;
    PoolStruct *pool; // members, 10 per chunk
    URLListMemberList members;
};

int URLList_Create(URLListStruct **handle);
int URLList_Destroy(URLListStruct **handle);
// Appends the URL (cut to the field) with an empty ID; no duplicate check. 1.
int URLList_Add(URLListStruct *list, const char *url);
// The same with the entry's origin (URLLIST_ORIGIN_*). 1.
int URLList_AddFrom(URLListStruct *list, const char *url, int32_t origin);
// 1 when some entry's URL equals url without regard to ASCII case.
int URLList_Contains(URLListStruct *list, const char *url);
// 1 when some entry has both the URL and the ID (each without regard to case).
int URLList_ContainsWithID(URLListStruct *list, const char *url, const char *id);
int URLList_GetCount(URLListStruct *list, int32_t *count);
// Walk in order: 1 while there is an entry, 0 with null at the end.
int URLList_GetFirst(URLListStruct *list, URLListMemberStruct **member);
int URLList_GetLast(URLListStruct *list, URLListMemberStruct **member);
int URLListMember_GetNext(URLListMemberStruct *member, URLListMemberStruct **next);
// The entry's texts (valid while the entry lives).
int URLListMember_GetURL(URLListMemberStruct *member, const char **url);
int URLListMember_GetID(URLListMemberStruct *member, const char **id);
// URLLIST_ORIGIN_* of the entry.
int32_t URLListMember_GetOrigin(URLListMemberStruct *member);
// Sets the ID (cut to the field). 1.
int URLListMember_SetID(URLListMemberStruct *member, const char *id);
int URLList_Clear(URLListStruct *list);
