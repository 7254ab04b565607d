// dictionary.h — text keys mapped to one pointer-sized value each: 64 buckets by
// the CRC-32 of the key, case-sensitive by default or case-insensitive on request,
// duplicate keys refused. Nodes know their dictionary, so a node handed to the wrong
// one is caught. One thread per dictionary.
#pragma once

#include <cstdint>

#include "runtime/linked.h"

struct DictionaryStruct;
struct DictionaryNodeStruct;

extern const char DictionaryTag[];
extern const char DictionaryNodeTag[];
extern const char DictionaryNodeListTag[];

// Every node in insertion order, and the nodes of one bucket.
using DictionaryNodeList = LinkedList<struct DictionaryNodeLinks>;
using DictionaryBucketList = LinkedList<struct DictionaryBucketLinks>;

struct DictionaryNodeLinks {
    using Member = DictionaryNodeStruct;
    static const char *TagText() { return DictionaryNodeListTag; }
    static LinkedLinks<DictionaryNodeStruct> &Of(DictionaryNodeStruct *node);
};
struct DictionaryBucketLinks {
    using Member = DictionaryNodeStruct;
    static const char *TagText() { return DictionaryNodeListTag; }
    static LinkedLinks<DictionaryNodeStruct> &Of(DictionaryNodeStruct *node);
};

struct DictionaryNodeStruct {
    const char *tag; // DictionaryNodeTag
    DictionaryStruct *owner;
    char *key;       // managed string, a copy of the caller's key
    void *value;     // not owned
    LinkedLinks<DictionaryNodeStruct> nodeLinks;
    LinkedLinks<DictionaryNodeStruct> bucketLinks;
    DictionaryBucketList *bucket;
};

inline LinkedLinks<DictionaryNodeStruct> &DictionaryNodeLinks::Of(DictionaryNodeStruct *node)
{
    return node->nodeLinks;
}
inline LinkedLinks<DictionaryNodeStruct> &DictionaryBucketLinks::Of(DictionaryNodeStruct *node)
{
    return node->bucketLinks;
}

enum { DICTIONARY_BUCKET_COUNT = 64 };

struct DictionaryStruct {
    const char *tag;       // DictionaryTag
    int32_t caseSensitive; // 1 (default): exact keys; 0: ASCII case ignored
    int (*compare)(const char *a, const char *b); // key equality matching caseSensitive
    int32_t bucketCount;   // 64
    DictionaryNodeList nodes;
    DictionaryBucketList *buckets; // bucketCount heads, owned
};

int Dictionary_Create(DictionaryStruct **handle);
int Dictionary_Destroy(DictionaryStruct **handle);
// Empty, case-sensitive, 64 empty buckets. 1.
int Dictionary_Init(DictionaryStruct *dictionary);
// Removes every node (no callback) and frees the buckets. 1.
int Dictionary_Free(DictionaryStruct *dictionary);
// Only while empty (fatal otherwise). 1.
int Dictionary_SetCaseInsensitive(DictionaryStruct *dictionary);
// 0 when an equal key exists (its value stays); else a new node with a copy of
// the key. 1.
int Dictionary_Add(DictionaryStruct *dictionary, const char *key, void *value);
int Dictionary_Contains(DictionaryStruct *dictionary, const char *key);
// The node, or NULL: 1 or 0.
int Dictionary_FindNode(DictionaryStruct *dictionary, DictionaryNodeStruct **node, const char *key);
// The value, or NULL: 1 or 0.
int Dictionary_Get(DictionaryStruct *dictionary, void **value, const char *key);
int Dictionary_GetNodeValue(DictionaryStruct *dictionary, DictionaryNodeStruct *node, void **value);
int Dictionary_SetNodeValue(DictionaryStruct *dictionary, DictionaryNodeStruct *node, void *value);
// Hands out the value (value may be NULL), unlinks and frees the node. 1.
int Dictionary_RemoveNode(DictionaryStruct *dictionary, DictionaryNodeStruct *node, void **value);
// Calls callback (may be NULL) with the address of each value, in insertion order,
// then removes every node. 1.
int Dictionary_Clear(DictionaryStruct *dictionary, void (*callback)(void **value));
