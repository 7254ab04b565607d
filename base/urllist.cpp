// base/urllist.cpp — the URL list (urllist.h).
#include "base/urllist.h"

#include <cstring>

#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/pool.h"

// Keeps URLs as pool-allocated members on a linked list, so entries keep the order in which they
// were added. A list owns both its pool and its members: adding takes a slot from the pool and
// appends it, and clearing unlinks each member before giving the slot back. Callers walk with the
// first/next pair and read texts through pointers into the members, so a clear or destroy ends the
// life of those pointers. Handles are checked by tag on entry.
static const char OzulModulePath[] = ".\\base\\urllist";

const char URLListTag[] = "URLListStruct:.\\base\\urllist";
const char URLListMemberTag[] = "URLListMemberStruct:.\\base\\urllist";
const char URLListMemberListTag[] = "URLListMemberStructLinked:.\\base\\urllist";

int URLList_Create(URLListStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *list = static_cast<URLListStruct *>(Memory_Alloc(sizeof(URLListStruct), OZUL_HERE));
    list->tag = URLListTag;
    Pool_Create(&list->pool, OZUL_HERE);
    Pool_SetMemberSize(list->pool, sizeof(URLListMemberStruct));
    Pool_SetChunkCount(list->pool, 10);
    Linked_Init(&list->members);
    *handle = list;
    return 1;
}

int URLList_Destroy(URLListStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    URLListStruct *list = *handle;
    OZUL_CHECK_OBJECT(list, URLListTag);
    // Members go back to the pool first, because the pool that holds their memory is destroyed
    // next.
    URLList_Clear(list);
    Pool_Destroy(&list->pool);
    list->tag = nullptr;
    Memory_Free(list, sizeof(URLListStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

int URLList_Add(URLListStruct *list, const char *url)
{
    return URLList_AddFrom(list, url, URLLIST_ORIGIN_CONFIGURED);
}

int URLList_AddFrom(URLListStruct *list, const char *url, int32_t origin)
{
    OZUL_CHECK_OBJECT(list, URLListTag);
    OZUL_CHECK_POINTER(url);
    auto *member = Pool_AllocOf<URLListMemberStruct>(list->pool, OZUL_HERE);
    // Clearing the whole slot makes the ID an empty string and leaves no text from an earlier use
    // of the slot.
    std::memset(member, 0, sizeof *member);
    member->tag = URLListMemberTag;
    String_Copy(member->url, URLLIST_TEXT_SIZE, url);
    // Anything other than the server value is stored as configured, so an origin of 7 becomes 0
    // and readers see just the two known values.
    member->origin = origin == URLLIST_ORIGIN_SERVER ? URLLIST_ORIGIN_SERVER : URLLIST_ORIGIN_CONFIGURED;
    Linked_Append(&list->members, member);
    Debug_Log("New URL [%s]\n", member->url);
    return 1;
}

int URLList_Contains(URLListStruct *list, const char *url)
{
    OZUL_CHECK_OBJECT(list, URLListTag);
    OZUL_CHECK_POINTER(url);
    for (URLListMemberStruct *at = list->members.first; at; at = at->links.next)
        if (String_EqualNoCase(at->url, url))
            return 1;
    return 0;
}

// Both texts must match within one entry. With entries (A, 1) and (B, 2), asking for A with ID 2
// gives 0.
int URLList_ContainsWithID(URLListStruct *list, const char *url, const char *id)
{
    OZUL_CHECK_OBJECT(list, URLListTag);
    OZUL_CHECK_POINTER(url);
    OZUL_CHECK_POINTER(id);
    for (URLListMemberStruct *at = list->members.first; at; at = at->links.next)
        if (String_EqualNoCase(at->url, url) && String_EqualNoCase(at->id, id))
            return 1;
    return 0;
}

int URLList_GetCount(URLListStruct *list, int32_t *count)
{
    OZUL_CHECK_OBJECT(list, URLListTag);
    OZUL_CHECK_POINTER(count);
    *count = list->members.count;
    return 1;
}

int URLList_GetFirst(URLListStruct *list, URLListMemberStruct **member)
{
    OZUL_CHECK_OBJECT(list, URLListTag);
    OZUL_CHECK_POINTER(member);
    *member = list->members.first;
    return *member ? 1 : 0;
}

int URLList_GetLast(URLListStruct *list, URLListMemberStruct **member)
{
    OZUL_CHECK_OBJECT(list, URLListTag);
    OZUL_CHECK_POINTER(member);
    *member = list->members.last;
    return *member ? 1 : 0;
}

// The same variable may be passed as both arguments, as in GetNext(entry, &entry), because member
// is a copy of the pointer taken before *next is written. Don't free the entry before stepping
// from it.
int URLListMember_GetNext(URLListMemberStruct *member, URLListMemberStruct **next)
{
    OZUL_CHECK_OBJECT(member, URLListMemberTag);
    OZUL_CHECK_POINTER(next);
    *next = member->links.next;
    return *next ? 1 : 0;
}

int URLListMember_GetURL(URLListMemberStruct *member, const char **url)
{
    OZUL_CHECK_OBJECT(member, URLListMemberTag);
    OZUL_CHECK_POINTER(url);
    *url = member->url;
    return 1;
}

int URLListMember_GetID(URLListMemberStruct *member, const char **id)
{
    OZUL_CHECK_OBJECT(member, URLListMemberTag);
    OZUL_CHECK_POINTER(id);
    *id = member->id;
    return 1;
}

int32_t URLListMember_GetOrigin(URLListMemberStruct *member)
{
    OZUL_CHECK_OBJECT(member, URLListMemberTag);
    return member->origin;
}

int URLListMember_SetID(URLListMemberStruct *member, const char *id)
{
    OZUL_CHECK_OBJECT(member, URLListMemberTag);
    OZUL_CHECK_POINTER(id);
    return String_Copy(member->id, URLLIST_TEXT_SIZE, id);
}

int URLList_Clear(URLListStruct *list)
{
    OZUL_CHECK_OBJECT(list, URLListTag);
    // The head is read afresh on each pass, so no pointer into a freed member is followed. The
    // list stays usable afterwards, since its pool is kept.
    while (URLListMemberStruct *member = list->members.first) {
        Linked_Unlink(&list->members, member);
        member->tag = nullptr;
        Pool_FreeOf(list->pool, &member, OZUL_HERE);
    }
    return 1;
}
