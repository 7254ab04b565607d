// base/assoclst.cpp — the name/value list (assoclst.h).
#include "base/assoclst.h"

#include <cstdarg>
#include <cstring>

#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/pool.h"
#include "runtime/winfw.h"

// Stores name/value texts as a linked list of pairs, with the pairs taken from one pool and their
// texts from another. Lookup is a linear walk that compares a hash of the name first and the text
// second. Setting goes through that lookup and either rewrites the pair found or appends a new
// one, so a name occurs once. Removing gives back one pair's blocks, while clearing resets both
// pools at once.
static const char OzulModulePath[] = ".\\base\\assoclst";

const char AssociativeListTag[] = "AssociativeListStruct:.\\base\\assoclst";
const char AssociativeListMemberTag[] = "AssociativeListMemberStruct:.\\base\\assoclst";
const char AssociativeListMemberListTag[] = "AssociativeListMemberStructLinked:.\\base\\assoclst";

// A block of exactly the text's length plus one, holding the text.
static char *AssociativeList_CopyText(AssociativeListStruct *list, const char *text, int32_t *capacity)
{
    // The extra byte is the terminator, so even an empty text gets a block, of one byte.
    int32_t size = String_Length(text) + 1;
    auto *block = static_cast<char *>(Pool_Alloc(size, list->textPool, OZUL_HERE));
    std::memcpy(block, text, static_cast<size_t>(size));
    *capacity = size;
    return block;
}

// Spellings that differ only in ASCII case must give the same key, because AssociativeList_Find
// skips a pair on a key mismatch without comparing the texts.
static uint32_t AssociativeList_KeyOf(const char *name)
{
    uint32_t key = 0;
    Crc32_String(name, 0, &key);
    return key;
}

int AssociativeList_Create(AssociativeListStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *list = static_cast<AssociativeListStruct *>(Memory_Alloc(sizeof(AssociativeListStruct), OZUL_HERE));
    list->tag = AssociativeListTag;
    Pool_Create(&list->textPool, OZUL_HERE);
    Pool_SetMemberSize(list->textPool, ASSOCIATIVELIST_TEXT_CHUNK);
    Pool_SetChunkCount(list->textPool, 1);
    Pool_SetStringMode(list->textPool);
    Pool_Create(&list->pairPool, OZUL_HERE);
    Pool_SetMemberSize(list->pairPool, sizeof(AssociativeListMemberStruct));
    Pool_SetChunkCount(list->pairPool, 10);
    Linked_Init(&list->pairs);
    *handle = list;
    return 1;
}

int AssociativeList_Destroy(AssociativeListStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    AssociativeListStruct *list = *handle;
    OZUL_CHECK_OBJECT(list, AssociativeListTag);
    // The pairs are unlinked and their tags cleared while the pools that hold them still exist.
    AssociativeList_Clear(list);
    Pool_Destroy(&list->pairPool);
    Pool_Destroy(&list->textPool);
    list->tag = nullptr;
    Memory_Free(list, sizeof(AssociativeListStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

// The key comparison rejects most pairs cheaply; the text comparison is still needed because two
// different names can share a CRC-32.
int AssociativeList_Find(AssociativeListStruct *list, const char *name, AssociativeListMemberStruct **pair)
{
    OZUL_CHECK_OBJECT(list, AssociativeListTag);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(pair);
    *pair = nullptr;
    uint32_t key = AssociativeList_KeyOf(name);
    for (AssociativeListMemberStruct *at = list->pairs.first; at; at = at->links.next)
        if (at->nameKey == key && String_EqualNoCase(at->name, name)) {
            *pair = at;
            return 1;
        }
    return 0;
}

// Does not look for an existing pair. Its caller, AssociativeList_Set, has already searched, which
// is what keeps names unique.
static int AssociativeList_Add(AssociativeListStruct *list, const char *name, const char *value)
{
    auto *pair = Pool_AllocOf<AssociativeListMemberStruct>(list->pairPool, OZUL_HERE);
    std::memset(pair, 0, sizeof *pair);
    pair->tag = AssociativeListMemberTag;
    pair->name = AssociativeList_CopyText(list, name, &pair->nameCapacity);
    pair->nameKey = AssociativeList_KeyOf(name);
    pair->value = AssociativeList_CopyText(list, value, &pair->valueCapacity);
    Linked_Append(&list->pairs, pair);
    return 1;
}

int AssociativeList_Set(AssociativeListStruct *list, const char *name, const char *value)
{
    OZUL_CHECK_OBJECT(list, AssociativeListTag);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(value);
    AssociativeListMemberStruct *pair;
    if (AssociativeList_Find(list, name, &pair))
        return AssociativeList_SetValue(list, pair, value);
    return AssociativeList_Add(list, name, value);
}

// The text is completed in a local buffer before the list changes, so the arguments may point at
// texts of this same list, even at the value being replaced.
int AssociativeList_SetFormatC(AssociativeListStruct *list, const char *name, const char *format, ...)
{
    OZUL_CHECK_OBJECT(list, AssociativeListTag);
    OZUL_CHECK_POINTER(format);
    char text[ASSOCIATIVELIST_FORMAT_SIZE];
    va_list args;
    va_start(args, format);
    String_VFormat(text, sizeof text, format, args);
    va_end(args);
    return AssociativeList_Set(list, name, text);
}

// The capacity is that of the block, not of the current text. With a 4-byte block holding "abc",
// "wxyz" needs 5 bytes and moves to a new block; a later "ab" needs 3, stays there, and the
// capacity remains 5.
int AssociativeList_SetValue(AssociativeListStruct *list, AssociativeListMemberStruct *pair, const char *value)
{
    OZUL_CHECK_OBJECT(list, AssociativeListTag);
    OZUL_CHECK_OBJECT(pair, AssociativeListMemberTag);
    OZUL_CHECK_POINTER(value);
    int32_t size = String_Length(value) + 1;
    if (size > pair->valueCapacity) {
        // The old block stays allocated, so value may point into it while it is being copied.
        pair->value = AssociativeList_CopyText(list, value, &pair->valueCapacity);
        return 1;
    }
    // memmove: the new value may be a part of the old one.
    std::memmove(pair->value, value, static_cast<size_t>(size));
    return 1;
}

int AssociativeList_Get(AssociativeListStruct *list, const char *name, char *buffer, int32_t size)
{
    OZUL_CHECK_OBJECT(list, AssociativeListTag);
    OZUL_CHECK_POINTER(buffer);
    // Emptied before the search so that a missing name leaves an empty text and not the caller's
    // old bytes.
    if (size > 0)
        buffer[0] = '\0';
    AssociativeListMemberStruct *pair;
    if (!AssociativeList_Find(list, name, &pair))
        return 0;
    String_Copy(buffer, size, pair->value);
    return 1;
}

int AssociativeList_Remove(AssociativeListStruct *list, AssociativeListMemberStruct **pair)
{
    OZUL_CHECK_OBJECT(list, AssociativeListTag);
    OZUL_CHECK_POINTER(pair);
    AssociativeListMemberStruct *victim = *pair;
    OZUL_CHECK_OBJECT(victim, AssociativeListMemberTag);
    void *name = victim->name;
    void *value = victim->value;
    // Each block goes back with its stored capacity, since the text in it may have become shorter
    // than the block. Local copies of the pointers are passed because Pool_Free takes a pointer to
    // the pointer.
    Pool_Free(list->textPool, &name, victim->nameCapacity, OZUL_HERE);
    Pool_Free(list->textPool, &value, victim->valueCapacity, OZUL_HERE);
    Linked_Unlink(&list->pairs, victim);
    victim->tag = nullptr;
    Pool_FreeOf(list->pairPool, &victim, OZUL_HERE);
    *pair = nullptr;
    return 1;
}

// Unlinking the first pair makes the next one first, so the loop ends with an empty list. Texts
// are not freed one by one; the reset of the text pool releases them, including blocks left behind
// by longer values.
int AssociativeList_Clear(AssociativeListStruct *list)
{
    OZUL_CHECK_OBJECT(list, AssociativeListTag);
    while (AssociativeListMemberStruct *pair = list->pairs.first) {
        Linked_Unlink(&list->pairs, pair);
        pair->tag = nullptr;
        Pool_FreeOf(list->pairPool, &pair, OZUL_HERE);
    }
    Pool_Reset(list->pairPool);
    Pool_Reset(list->textPool);
    return 1;
}

int AssociativeList_GetCount(AssociativeListStruct *list, int32_t *count)
{
    OZUL_CHECK_OBJECT(list, AssociativeListTag);
    OZUL_CHECK_POINTER(count);
    *count = list->pairs.count;
    return 1;
}

int AssociativeList_GetFirst(AssociativeListStruct *list, AssociativeListMemberStruct **pair)
{
    OZUL_CHECK_OBJECT(list, AssociativeListTag);
    OZUL_CHECK_POINTER(pair);
    *pair = list->pairs.first;
    return *pair ? 1 : 0;
}

// A walk that removes pairs must fetch the next pair before AssociativeList_Remove, which clears
// the tag this check relies on.
int AssociativeListMember_GetNext(AssociativeListMemberStruct *pair, AssociativeListMemberStruct **next)
{
    OZUL_CHECK_OBJECT(pair, AssociativeListMemberTag);
    OZUL_CHECK_POINTER(next);
    *next = pair->links.next;
    return *next ? 1 : 0;
}

int AssociativeListMember_GetName(AssociativeListMemberStruct *pair, const char **name)
{
    OZUL_CHECK_OBJECT(pair, AssociativeListMemberTag);
    OZUL_CHECK_POINTER(name);
    *name = pair->name;
    return 1;
}

int AssociativeListMember_GetValue(AssociativeListMemberStruct *pair, const char **value)
{
    OZUL_CHECK_OBJECT(pair, AssociativeListMemberTag);
    OZUL_CHECK_POINTER(value);
    *value = pair->value;
    return 1;
}

// No size is passed, so the buffer must have room for 80 bytes; a value of 100 characters arrives
// as its first 79.
int AssociativeListMember_CopyValue(AssociativeListMemberStruct *pair, char *buffer)
{
    OZUL_CHECK_OBJECT(pair, AssociativeListMemberTag);
    OZUL_CHECK_POINTER(buffer);
    return String_Copy(buffer, ASSOCIATIVELIST_COPY_SIZE, pair->value);
}
