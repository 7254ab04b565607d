// base/strlist.h — a list of texts (at most 2047 bytes each) with one caller-owned
// pointer each, in the order they were added; a text already present is refused.
// The scrape client keeps its info hashes in one. No lock: the owner calls it under
// its own lock or from one thread.
#pragma once

#include <cstdint>

#include "runtime/linked.h"

struct PoolStruct;
struct StringListMemberStruct;

enum : int32_t { STRINGLIST_TEXT_SIZE = 2048 };

extern const char StringListTag[];
extern const char StringListMemberTag[];
extern const char StringListMemberListTag[];

struct StringListMemberStruct {
    const char *tag;
    char text[STRINGLIST_TEXT_SIZE]; // always terminated
    void *data;                      // the caller's; never freed here
    LinkedLinks<StringListMemberStruct> links;
};

using StringListMemberList =
    LinkedList<LinkedBy<StringListMemberStruct, &StringListMemberStruct::links, StringListMemberListTag>>;

struct StringListStruct {
    const char *tag;
    PoolStruct *pool; // members, 10 per chunk
    StringListMemberList members;
    int32_t duplicates; // 1: a text already present is added again (set by no operation)
};

int StringList_Create(StringListStruct **handle);
// Frees every entry (not the callers' pointers) and the list. 1.
int StringList_Destroy(StringListStruct **handle);
// Appends the text; length is the caller's byte count with the terminator. A
// longer text than the field holds is cut (and terminated) with an alert. 1 added;
// 0 when the same text (exactly) is already there, or for a negative length.
int StringList_Add(StringListStruct *list, const char *text, int32_t length);
// The first entry whose text equals text without regard to ASCII case: 1 with it,
// 0 with null.
int StringList_Find(StringListStruct *list, const char *text, StringListMemberStruct **member);
// 1 when some entry holds exactly this text.
int StringList_Contains(StringListStruct *list, const char *text);
// Walk in order: 1 while there is an entry, 0 with null at the end.
int StringList_GetFirst(StringListStruct *list, StringListMemberStruct **member);
int StringList_GetNext(StringListStruct *list, StringListMemberStruct **member);
// The entry's text (valid while the entry lives).
int StringList_GetMemberText(StringListMemberStruct *member, const char **text);
// The caller's pointer; setting null is fatal.
int StringList_SetMemberData(StringListMemberStruct *member, void *data);
int StringList_GetMemberData(StringListMemberStruct *member, void **data);
// Texts already present are refused from now on (the default). 1.
int StringList_SetUnique(StringListStruct *list);
int StringList_GetCount(StringListStruct *list, int32_t *count);
// Frees every entry. 1.
int StringList_Clear(StringListStruct *list);
