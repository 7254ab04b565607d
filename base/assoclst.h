// base/assoclst.h — an ordered list of name/value texts with names compared without
// regard to ASCII case, in the order names were first set. It carries the
// parameters of queued announces, a download's traffic-class names and the
// reliable-source swarm's URL variables. No lock: the owner calls it under its own
// lock or from one thread.
//
// Texts live in a text pool released all at once by AssociativeList_Clear: a value
// replaced by a longer one leaves its old block behind until then.
#pragma once

#include <cstdint>

#include "runtime/linked.h"
#include "runtime/ozul-format.h"

struct PoolStruct;
struct AssociativeListMemberStruct;

enum : int32_t {
    ASSOCIATIVELIST_TEXT_CHUNK = 20480,  // bytes of one text-pool chunk
    ASSOCIATIVELIST_FORMAT_SIZE = 8192,  // buffer of AssociativeList_SetFormat
    ASSOCIATIVELIST_COPY_SIZE = 80,      // buffer of AssociativeListMember_CopyValue
};

extern const char AssociativeListTag[];
extern const char AssociativeListMemberTag[];
extern const char AssociativeListMemberListTag[];

struct AssociativeListMemberStruct {
    const char *tag;
    char *name;             // in the text pool
    uint32_t nameKey;       // CRC-32 of the name with a-z upper-cased
    int32_t nameCapacity;   // bytes of the name block
    char *value;            // in the text pool
    int32_t valueCapacity;  // bytes of the value block
    LinkedLinks<AssociativeListMemberStruct> links;
};

using AssociativeListMemberList = LinkedList<
    LinkedBy<AssociativeListMemberStruct, &AssociativeListMemberStruct::links, AssociativeListMemberListTag>>;

struct AssociativeListStruct {
    const char *tag;
    PoolStruct *textPool; // string mode
    PoolStruct *pairPool; // 10 pairs per chunk
    AssociativeListMemberList pairs;
};

int AssociativeList_Create(AssociativeListStruct **handle);
int AssociativeList_Destroy(AssociativeListStruct **handle);
// The pair of that name (any case): 1 with it, 0 with null.
int AssociativeList_Find(AssociativeListStruct *list, const char *name, AssociativeListMemberStruct **pair);
// Replaces the value of an existing name (keeping its place and spelling), else
// appends a new pair. 1.
int AssociativeList_Set(AssociativeListStruct *list, const char *name, const char *value);
// Copies value into the pair, in its own block when it fits, else in a new one. 1.
int AssociativeList_SetValue(AssociativeListStruct *list, AssociativeListMemberStruct *pair, const char *value);
// The value of name copied into buffer (cut to size, always terminated; emptied
// first). 1 found, 0 not.
int AssociativeList_Get(AssociativeListStruct *list, const char *name, char *buffer, int32_t size);
// Unlinks and frees the pair, clearing *pair. 1.
int AssociativeList_Remove(AssociativeListStruct *list, AssociativeListMemberStruct **pair);
// Removes every pair and releases every text. 1.
int AssociativeList_Clear(AssociativeListStruct *list);
int AssociativeList_GetCount(AssociativeListStruct *list, int32_t *count);
// Walk in list order: 1 while there is a pair, 0 with null at the end.
int AssociativeList_GetFirst(AssociativeListStruct *list, AssociativeListMemberStruct **pair);
int AssociativeListMember_GetNext(AssociativeListMemberStruct *pair, AssociativeListMemberStruct **next);
// The pair's texts (valid until the value is set again or the list is cleared).
int AssociativeListMember_GetName(AssociativeListMemberStruct *pair, const char **name);
int AssociativeListMember_GetValue(AssociativeListMemberStruct *pair, const char **value);
// The value copied into an 80-byte buffer (cut, terminated). 1.
int AssociativeListMember_CopyValue(AssociativeListMemberStruct *pair, char *buffer);

int AssociativeList_SetFormatC(AssociativeListStruct *list, const char *name, const char *format, ...);
// Formats with the runtime's printf into an 8192-byte buffer, then sets. 1.
template <typename... A>
inline int AssociativeList_SetFormat(AssociativeListStruct *list, const char *name, const char *format, A... args)
{
    OzulFormat_Check<A...>(format);
    return AssociativeList_SetFormatC(list, name, format, OzulFormat_Pass(args)...);
}
