// base/strlist.cpp — the text list (strlist.h).
#include "base/strlist.h"

#include <cstring>

#include "base/alert.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/pool.h"

// Keeps texts in the order they were added, with one caller pointer per entry. Entries come from a
// pool owned by the list; Add tests for an exact duplicate before it takes a pool member. A walk
// starts with GetFirst and goes on with GetNext until null, and an entry reached by a walk or by
// Find can carry the caller's pointer. Clear unlinks entries before giving them back to the pool
// and leaves the caller's pointers alone, so what they point to must be freed first by whoever set
// them.
static const char OzulModulePath[] = ".\\base\\strlist";

const char StringListTag[] = "StringListStruct:.\\base\\strlist";
const char StringListMemberTag[] = "StringListMemberStruct:.\\base\\strlist";
const char StringListMemberListTag[] = "StringListMemberStructLinked:.\\base\\strlist";

int StringList_Create(StringListStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *list = static_cast<StringListStruct *>(Memory_Alloc(sizeof(StringListStruct), OZUL_HERE));
    list->tag = StringListTag;
    Pool_Create(&list->pool, OZUL_HERE);
    Pool_SetMemberSize(list->pool, sizeof(StringListMemberStruct));
    Pool_SetChunkCount(list->pool, 10);
    Linked_Init(&list->members);
    *handle = list;
    return 1;
}

int StringList_Destroy(StringListStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    StringListStruct *list = *handle;
    OZUL_CHECK_OBJECT(list, StringListTag);
    StringList_Clear(list);
    // The entries live in this pool, so they are cleared out before it goes.
    Pool_Destroy(&list->pool);
    list->tag = nullptr;
    Memory_Free(list, sizeof(StringListStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

int StringList_Add(StringListStruct *list, const char *text, int32_t length)
{
    OZUL_CHECK_OBJECT(list, StringListTag);
    OZUL_CHECK_POINTER(text);
    if (length < 0) {
        Debug_Log("StringList_Add: invalid length (%d)\n", length);
        return 0;
    }
    // The field keeps one byte for the terminator: a text of the field's full size
    // is cut by one byte rather than left unterminated.
    if (length > STRINGLIST_TEXT_SIZE)
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "String too long for string list. (%s)", text);
    // The array holds 2047 bytes and a terminator: a length of 5 gives a limit of 5, and 2048 or
    // more gives 2047.
    size_t limit = static_cast<size_t>(length < STRINGLIST_TEXT_SIZE ? length : STRINGLIST_TEXT_SIZE - 1);
    // strnlen stops at the first terminator, so a length of 5 for "abcd" with its terminator still
    // copies 4 bytes, and a text without one is read no further than limit.
    size_t count = strnlen(text, limit);
    char cut[STRINGLIST_TEXT_SIZE];
    std::memcpy(cut, text, count);
    cut[count] = '\0';
    // The cut text is compared, not the one passed in, so two long texts that differ only after
    // byte 2047 count as the same entry.
    if (!list->duplicates && StringList_Contains(list, cut))
        return 0;
    auto *member = Pool_AllocOf<StringListMemberStruct>(list->pool, OZUL_HERE);
    std::memset(member, 0, sizeof *member);
    member->tag = StringListMemberTag;
    std::memcpy(member->text, cut, count + 1);
    Linked_Append(&list->members, member);
    return 1;
}

int StringList_Find(StringListStruct *list, const char *text, StringListMemberStruct **member)
{
    OZUL_CHECK_OBJECT(list, StringListTag);
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(member);
    *member = nullptr;
    for (StringListMemberStruct *at = list->members.first; at; at = at->links.next)
        if (String_EqualNoCase(at->text, text)) {
            *member = at;
            return 1;
        }
    return 0;
}

int StringList_Contains(StringListStruct *list, const char *text)
{
    OZUL_CHECK_OBJECT(list, StringListTag);
    OZUL_CHECK_POINTER(text);
    for (StringListMemberStruct *at = list->members.first; at; at = at->links.next)
        if (String_Equal(at->text, text))
            return 1;
    return 0;
}

int StringList_GetFirst(StringListStruct *list, StringListMemberStruct **member)
{
    OZUL_CHECK_OBJECT(list, StringListTag);
    OZUL_CHECK_POINTER(member);
    *member = list->members.first;
    return *member ? 1 : 0;
}

int StringList_GetNext(StringListStruct *list, StringListMemberStruct **member)
{
    OZUL_CHECK_OBJECT(list, StringListTag);
    OZUL_CHECK_POINTER(member);
    OZUL_CHECK_OBJECT(*member, StringListMemberTag);
    *member = (*member)->links.next;
    return *member ? 1 : 0;
}

int StringList_GetMemberText(StringListMemberStruct *member, const char **text)
{
    OZUL_CHECK_OBJECT(member, StringListMemberTag);
    OZUL_CHECK_POINTER(text);
    *text = member->text;
    return 1;
}

int StringList_SetMemberData(StringListMemberStruct *member, void *data)
{
    OZUL_CHECK_OBJECT(member, StringListMemberTag);
    // Null is refused, so a pointer can be replaced but not reset here. A null read back means
    // that none was set, as Add zeroes the entry.
    OZUL_CHECK_POINTER(data);
    member->data = data;
    return 1;
}

int StringList_GetMemberData(StringListMemberStruct *member, void **data)
{
    OZUL_CHECK_OBJECT(member, StringListMemberTag);
    OZUL_CHECK_POINTER(data);
    *data = member->data;
    return 1;
}

int StringList_SetUnique(StringListStruct *list)
{
    OZUL_CHECK_OBJECT(list, StringListTag);
    list->duplicates = 0;
    return 1;
}

int StringList_GetCount(StringListStruct *list, int32_t *count)
{
    OZUL_CHECK_OBJECT(list, StringListTag);
    OZUL_CHECK_POINTER(count);
    *count = list->members.count;
    return 1;
}

int StringList_Clear(StringListStruct *list)
{
    OZUL_CHECK_OBJECT(list, StringListTag);
    while (StringListMemberStruct *member = list->members.first) {
        // Unlinking moves first on to the next entry, which is what ends the loop; it needs the
        // entry's links, so it comes before the free.
        Linked_Unlink(&list->members, member);
        member->tag = nullptr;
        Pool_FreeOf(list->pool, &member, OZUL_HERE);
    }
    return 1;
}
