// dictionary.cpp — the hash dictionary (dictionary.h).
#include "runtime/dictionary.h"

#include "runtime/mstring.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/winfw.h"

// Keeps each entry on two linked lists at once: one for the whole dictionary in insertion order,
// used for clearing, and one for its hash bucket, used for lookup by key. A key is hashed to a
// bucket, which is then walked with the comparison chosen by the case mode. The hash and the
// comparison must agree on case, so the mode can change only while no entries exist. Keys are
// copied into the nodes, while values are plain pointers that are never freed here. Functions that
// take a node first check that it belongs to the dictionary given.
static const char OzulModulePath[] = ".\\dictionary";

const char DictionaryTag[] = "DictionaryStruct:.\\dictionary";
const char DictionaryNodeTag[] = "DictionaryNodeStruct:.\\dictionary";
// Both kinds of list return this tag, so it does not tell an insertion-order list from a bucket
// list.
const char DictionaryNodeListTag[] = "DictionaryNodeStructLinked:.\\dictionary";

// Shared by allocation and release, so that both pass the same size for the bucket array.
static int32_t Dictionary_BucketBytes(int32_t count)
{
    return count * static_cast<int32_t>(sizeof(DictionaryBucketList));
}

// Sets the flag and the comparison together: the hash reads the flag and the bucket walk calls the
// function, and if they disagreed, equal keys could land in different buckets.
static int Dictionary_SetCaseMode(DictionaryStruct *dictionary, int caseSensitive)
{
    dictionary->caseSensitive = caseSensitive;
    dictionary->compare = caseSensitive ? String_Equal : String_EqualNoCase;
    return 1;
}

static int Dictionary_InitBuckets(DictionaryStruct *dictionary)
{
    dictionary->bucketCount = DICTIONARY_BUCKET_COUNT;
    dictionary->buckets =
        static_cast<DictionaryBucketList *>(Memory_Alloc(Dictionary_BucketBytes(dictionary->bucketCount), OZUL_HERE));
    for (int32_t i = 0; i < dictionary->bucketCount; i++)
        Linked_Init(&dictionary->buckets[i]);
    return 1;
}

// The hash folds case exactly when the comparison does, so a case-insensitive
// dictionary finds a key in whatever case it is asked for.
static DictionaryBucketList *Dictionary_GetBucket(DictionaryStruct *dictionary, const char *key)
{
    uint32_t crc = 0;
    Crc32_String(key, dictionary->caseSensitive, &crc);
    // With 64 buckets the remainder is the low six bits of the CRC: 0x12345678 selects bucket 56.
    // The cast keeps the arithmetic unsigned.
    return &dictionary->buckets[crc % static_cast<uint32_t>(dictionary->bucketCount)];
}

// Different keys can share a bucket, so the text is compared on every node. At most one can match,
// because adding refuses equal keys.
static DictionaryNodeStruct *Dictionary_FindInBucket(DictionaryStruct *dictionary, DictionaryBucketList *bucket,
                                                     const char *key)
{
    for (DictionaryNodeStruct *node = Linked_GetFirst(bucket); node; node = Linked_GetNext(bucket, node))
        if (dictionary->compare(node->key, key))
            return node;
    return nullptr;
}

static DictionaryNodeStruct *Dictionary_FindNodeByKey(DictionaryStruct *dictionary, const char *key)
{
    OZUL_CHECK_POINTER(key);
    return Dictionary_FindInBucket(dictionary, Dictionary_GetBucket(dictionary, key), key);
}

static void Dictionary_CheckNode(DictionaryStruct *dictionary, DictionaryNodeStruct *node)
{
    OZUL_CHECK_OBJECT(node, DictionaryNodeTag);
    // Unlinking through the wrong dictionary would take the node off a list it is not on, so a
    // foreign node stops the program here.
    if (node->owner != dictionary)
        OZUL_FATAL("Assertion failed ((Node)->Owner == (Dictionary))\nNode (%p) belongs to Dictionary (%p), not to "
                   "Dictionary (%p)\n",
                   static_cast<void *>(node), static_cast<void *>(node->owner), static_cast<void *>(dictionary));
}

// Leaves the tag alone; Dictionary_Create sets it beforehand. The buckets are allocated without
// releasing earlier ones, so a dictionary in use must go through Dictionary_Free first.
int Dictionary_Init(DictionaryStruct *dictionary)
{
    OZUL_CHECK_POINTER(dictionary);
    Linked_Init(&dictionary->nodes);
    Dictionary_SetCaseMode(dictionary, 1);
    return Dictionary_InitBuckets(dictionary);
}

int Dictionary_Create(DictionaryStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *dictionary = static_cast<DictionaryStruct *>(Memory_Alloc(sizeof(DictionaryStruct), OZUL_HERE));
    dictionary->tag = DictionaryTag;
    Dictionary_Init(dictionary);
    *handle = dictionary;
    return 1;
}

static int Dictionary_FreeNode(DictionaryStruct *dictionary, DictionaryNodeStruct *node)
{
    // The node must leave both lists before its memory goes, or one of them would keep a dangling
    // link. The stored bucket pointer saves hashing the key again.
    Linked_Unlink(node->bucket, node);
    Linked_Unlink(&dictionary->nodes, node);
    ManagedString_Destroy(OZUL_HERE, &node->key);
    node->tag = nullptr;
    node->owner = nullptr;
    Memory_Free(node, sizeof(DictionaryNodeStruct), OZUL_HERE);
    return 1;
}

static int Dictionary_RemoveAll(DictionaryStruct *dictionary, void (*callback)(void **value))
{
    // The callbacks run in a pass of their own, before any node is freed, so the dictionary is
    // still whole while they run. A callback must not remove nodes, since the loop reads the next
    // link from the current node afterwards.
    if (callback)
        for (DictionaryNodeStruct *node = Linked_GetFirst(&dictionary->nodes); node;
             node = Linked_GetNext(&dictionary->nodes, node))
            callback(&node->value);
    // Takes the head again each round, because the node just handled no longer exists.
    while (DictionaryNodeStruct *node = Linked_GetFirst(&dictionary->nodes))
        Dictionary_FreeNode(dictionary, node);
    return 1;
}

int Dictionary_Free(DictionaryStruct *dictionary)
{
    OZUL_CHECK_OBJECT(dictionary, DictionaryTag);
    // Values are not handed to anyone here, so a caller that owns them must release them first,
    // for example through the Dictionary_Clear callback.
    Dictionary_RemoveAll(dictionary, nullptr);
    if (dictionary->buckets)
        Memory_Free(dictionary->buckets, Dictionary_BucketBytes(dictionary->bucketCount), OZUL_HERE);
    dictionary->buckets = nullptr;
    // With no buckets left, keys can be neither added nor looked up until Dictionary_Init runs
    // again.
    dictionary->bucketCount = 0;
    return 1;
}

int Dictionary_Destroy(DictionaryStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    DictionaryStruct *dictionary = *handle;
    OZUL_CHECK_OBJECT(dictionary, DictionaryTag);
    Dictionary_Free(dictionary);
    dictionary->tag = nullptr;
    Memory_Free(dictionary, sizeof(DictionaryStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

int Dictionary_SetCaseInsensitive(DictionaryStruct *dictionary)
{
    OZUL_CHECK_OBJECT(dictionary, DictionaryTag);
    // Entries already stored sit in buckets chosen by their exact case, where a case-folding
    // lookup could miss them, and keys such as "Key" and "key" might both be present.
    if (Linked_GetCount(&dictionary->nodes) != 0)
        OZUL_FATAL("Assertion failed (Dictionary->Nodes.Count == 0)\nYou cann't do this while dictionary is not "
                   "empty\n");
    return Dictionary_SetCaseMode(dictionary, 0);
}

static int Dictionary_AddEntry(DictionaryStruct *dictionary, const char *key, void *value)
{
    OZUL_CHECK_POINTER(key);
    DictionaryBucketList *bucket = Dictionary_GetBucket(dictionary, key);
    // In a case-insensitive dictionary, adding "ABC" after "Abc" stops here. The same bucket then
    // serves for the append, so the key is hashed once.
    if (Dictionary_FindInBucket(dictionary, bucket, key))
        return 0;
    auto *node = static_cast<DictionaryNodeStruct *>(Memory_Alloc(sizeof(DictionaryNodeStruct), OZUL_HERE));
    node->tag = DictionaryNodeTag;
    node->owner = dictionary;
    ManagedString_Create(OZUL_HERE, &node->key);
    ManagedString_Set(&node->key, OZUL_HERE, key);
    node->value = value;
    node->bucket = bucket;
    Linked_Append(bucket, node);
    Linked_Append(&dictionary->nodes, node);
    return 1;
}

int Dictionary_Add(DictionaryStruct *dictionary, const char *key, void *value)
{
    OZUL_CHECK_OBJECT(dictionary, DictionaryTag);
    return Dictionary_AddEntry(dictionary, key, value);
}

int Dictionary_Contains(DictionaryStruct *dictionary, const char *key)
{
    OZUL_CHECK_OBJECT(dictionary, DictionaryTag);
    return Dictionary_FindNodeByKey(dictionary, key) ? 1 : 0;
}

// The node stays valid until it is removed or the dictionary is cleared or freed; holding it lets
// a caller read or change the value without another lookup.
int Dictionary_FindNode(DictionaryStruct *dictionary, DictionaryNodeStruct **node, const char *key)
{
    OZUL_CHECK_OBJECT(dictionary, DictionaryTag);
    OZUL_CHECK_POINTER(node);
    *node = Dictionary_FindNodeByKey(dictionary, key);
    return *node ? 1 : 0;
}

// A stored value may itself be null, so only the return value tells a missing key from a null
// entry.
int Dictionary_Get(DictionaryStruct *dictionary, void **value, const char *key)
{
    OZUL_CHECK_OBJECT(dictionary, DictionaryTag);
    OZUL_CHECK_POINTER(value);
    *value = nullptr;
    DictionaryNodeStruct *node = Dictionary_FindNodeByKey(dictionary, key);
    if (node == nullptr)
        return 0;
    *value = node->value;
    return 1;
}

int Dictionary_GetNodeValue(DictionaryStruct *dictionary, DictionaryNodeStruct *node, void **value)
{
    OZUL_CHECK_OBJECT(dictionary, DictionaryTag);
    OZUL_CHECK_POINTER(value);
    *value = nullptr;
    Dictionary_CheckNode(dictionary, node);
    *value = node->value;
    return 1;
}

int Dictionary_SetNodeValue(DictionaryStruct *dictionary, DictionaryNodeStruct *node, void *value)
{
    OZUL_CHECK_OBJECT(dictionary, DictionaryTag);
    Dictionary_CheckNode(dictionary, node);
    // The previous value is overwritten without being returned, so an owner must fetch it first.
    node->value = value;
    return 1;
}

int Dictionary_RemoveNode(DictionaryStruct *dictionary, DictionaryNodeStruct *node, void **value)
{
    OZUL_CHECK_OBJECT(dictionary, DictionaryTag);
    if (value)
        *value = nullptr;
    Dictionary_CheckNode(dictionary, node);
    // The value has to be read before the node is freed on the next step.
    if (value)
        *value = node->value;
    return Dictionary_FreeNode(dictionary, node);
}

// The buckets and the case mode survive, so the dictionary can be filled again at once.
int Dictionary_Clear(DictionaryStruct *dictionary, void (*callback)(void **value))
{
    OZUL_CHECK_OBJECT(dictionary, DictionaryTag);
    return Dictionary_RemoveAll(dictionary, callback);
}
