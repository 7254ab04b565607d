// xml.cpp — XML documents: in-place parser, builder, path search, merge, writer,
// size estimate and text decoding. One thread per document; no lock.
static const char OzulModulePath[] = ".\\xml";

#include "runtime/xml.h"

#include <cstring>

#include "runtime/file.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/winfw.h"
#include "runtime/pool.h"

// The document's identity mark: XML_Create stores it, XML_CHECK passes it along with the handle
// under test, and XML_Destroy clears it just before the memory is released.
static const char XMLTag[] = "XMLStruct:.\\xml";

// Both sizes are handed to the pools in XML_Init: nodes share one size and come 100 to a chunk,
// texts vary in length and are cut from chunks of 20480 bytes.
static const int32_t XMLNodesPerChunk = 100;
static const int32_t XMLStringChunkBytes = 20480;
// A text (or a file) must fit one string-pool request with room for its terminator.
static const int64_t XMLMaxTextLength = 0x7FFF0000;

#define XML_CHECK(xml) OZUL_CHECK_OBJECT(xml, XMLTag)

// The terminator does not count as blank, so the many loops that skip blanks stop at the end of a
// text by themselves. The unsigned cast keeps bytes from 0x80 up, as in UTF-8 sequences, from
// comparing as negative and passing for blanks.
static int XML_IsBlank(char c)
{
    return c != 0 && static_cast<unsigned char>(c) <= 0x20;
}

// Only a-z change; bytes of multi-byte UTF-8 characters pass through untouched. The hash in
// XML_HashName folds the same letters, so names equal here also have equal hashes.
static char XML_Upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// A text shorter than the prefix needs no length check: its terminator differs from the prefix
// character at that place and ends the loop with 0.
static int XML_StartsWithNoCase(const char *text, const char *prefix)
{
    for (; *prefix; text++, prefix++)
        if (XML_Upper(*text) != XML_Upper(*prefix))
            return 0;
    return 1;
}

// Equal ignoring the case of a-z, or both absent (null or empty).
static int XML_EqualValues(const char *a, const char *b)
{
    int aEmpty = a == nullptr || *a == 0, bEmpty = b == nullptr || *b == 0;
    if (aEmpty || bEmpty)
        return aEmpty && bEmpty;
    return String_EqualNoCase(a, b);
}

// ---- Life cycle -----------------------------------------------------------------

int XML_Create(XMLStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    *handle = nullptr;
    auto *xml = static_cast<XMLStruct *>(Memory_Alloc(sizeof(XMLStruct), OZUL_HERE));
    // The tag has to be in place before XML_Init, which checks the handle like every later call.
    xml->tag = XMLTag;
    XML_Init(xml);
    *handle = xml;
    return 1;
}

// Invalidates every node and text obtained from the document, since they live in its pools. The
// caller's handle is set to null at the end.
int XML_Destroy(XMLStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    XMLStruct *xml = *handle;
    XML_CHECK(xml);
    // Cleanup checks the tag too, so it must run before the tag is cleared.
    XML_Cleanup(xml);
    xml->tag = nullptr;
    Memory_Free(xml, sizeof(XMLStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

int XML_Init(XMLStruct *xml)
{
    XML_CHECK(xml);
    // Defaults for the writer: line breaks on, empty elements written as " />", four blanks for
    // each level. XML_SetNoNewlines, XML_SetNoSelfClose and XML_SetIndent change them, and
    // XML_Clear leaves them alone.
    xml->lineBreaks = 1;
    xml->selfClosing = 1;
    XML_SetIndent(xml, 4);
    File_Create(&xml->file);
    Pool_Create(&xml->nodePool, OZUL_HERE);
    Pool_SetMemberSize(xml->nodePool, sizeof(XMLNodeStruct));
    Pool_SetChunkCount(xml->nodePool, XMLNodesPerChunk);
    Pool_Create(&xml->stringPool, OZUL_HERE);
    Pool_SetMemberSize(xml->stringPool, XMLStringChunkBytes);
    Pool_SetChunkCount(xml->stringPool, 1);
    Pool_SetStringMode(xml->stringPool);
    return 1;
}

int XML_Cleanup(XMLStruct *xml)
{
    XML_CHECK(xml);
    // Clearing resets both pools, so it has to come before they are destroyed.
    XML_Clear(xml);
    if (File_IsOpen(xml->file))
        File_Close(xml->file);
    File_Destroy(&xml->file);
    Pool_Destroy(&xml->nodePool);
    Pool_Destroy(&xml->stringPool);
    return 1;
}

// Empties the document but keeps its settings (append, merge, indent and the writer's switches).
// Node pointers and value pointers a caller still holds are stale afterwards. XML_Parse and
// XML_Load call this first unless append is set.
int XML_Clear(XMLStruct *xml)
{
    XML_CHECK(xml);
    // Every node and text goes at once; the pools forget what they handed out.
    Pool_Reset(xml->nodePool);
    Pool_Reset(xml->stringPool);
    xml->root = nullptr;
    xml->nodeCount = 0;
    xml->fileName[0] = 0;
    return 1;
}

// A value other than 0 makes XML_Parse and XML_Load keep the present nodes and add the new ones to
// them, instead of clearing the document first.
int XML_SetAppend(XMLStruct *xml, int32_t value)
{
    XML_CHECK(xml);
    xml->append = value;
    return 1;
}

// Has an effect only together with append: without it the document is cleared before parsing, so
// XML_ParseCopy finds no root to merge into.
int XML_SetMerge(XMLStruct *xml, int32_t value)
{
    XML_CHECK(xml);
    xml->merge = value;
    return 1;
}

int XML_SetNoSelfClose(XMLStruct *xml)
{
    XML_CHECK(xml);
    xml->selfClosing = 0;
    return 1;
}

int XML_SetNoNewlines(XMLStruct *xml)
{
    XML_CHECK(xml);
    xml->lineBreaks = 0;
    return 1;
}

// The blanks for one level are prepared here once and repeated by XML_PutIndent. The width must
// leave room for the terminator in indentText; a width out of range answers 0 and the former
// indent stays.
int XML_SetIndent(XMLStruct *xml, int32_t width)
{
    XML_CHECK(xml);
    if (width < 0 || width >= XML_INDENT_SIZE)
        return 0;
    xml->indentWidth = width;
    memset(xml->indentText, ' ', static_cast<size_t>(width));
    xml->indentText[width] = 0;
    return 1;
}

// The name buffer must hold XML_NAME_SIZE bytes. The name is that of the last load or opened save,
// and empty after XML_Clear.
int XML_GetFileName(XMLStruct *xml, char *name)
{
    XML_CHECK(xml);
    OZUL_CHECK_POINTER(name);
    String_Copy(name, XML_NAME_SIZE, xml->fileName);
    return 1;
}

// ---- Nodes and strings ------------------------------------------------------------

int XML_AllocString(XMLStruct *xml, int32_t length, char **out)
{
    XML_CHECK(xml);
    OZUL_CHECK_POINTER(out);
    // The upper limit also keeps length + 1 within 32 bits: 0x7FFF0000 + 1 is still far below
    // 0x7FFFFFFF.
    if (length < 0 || length > XMLMaxTextLength)
        OZUL_FATAL("Invalid string length (%d)\n", length);
    auto *text = static_cast<char *>(Pool_Alloc(length + 1, xml->stringPool, OZUL_HERE));
    // Both ends are terminated, so the text reads as empty before it is filled and stays
    // terminated when exactly length bytes are written. The bytes between are not set.
    text[0] = 0;
    text[length] = 0;
    *out = text;
    return 1;
}

// The source need not be terminated, which lets the parser copy names and values straight out of
// the middle of a tag.
static char *XML_CopyText(XMLStruct *xml, const char *text, int32_t length)
{
    char *copy = nullptr;
    XML_AllocString(xml, length, &copy);
    memcpy(copy, text, static_cast<size_t>(length));
    copy[length] = 0;
    return copy;
}

// With 0 for case the letters a-z are hashed as A-Z, so "size" and "SIZE" give the same hash.
// Equal hashes only preselect: the callers still compare the names themselves.
static uint32_t XML_HashName(const char *name)
{
    uint32_t hash = 0;
    Crc32_String(name, 0, &hash);
    return hash;
}

// Takes a zeroed node, copies the name and links it: after `after` when given, else
// into an empty slot, else at the end of the chain that starts in the slot.
static XMLNodeStruct *XML_NewNode(XMLStruct *xml, XMLNodeStruct *parent, XMLNodeStruct **slot, XMLNodeStruct *after,
                                  const char *name, int32_t nameLength, int32_t kind)
{
    auto *node = static_cast<XMLNodeStruct *>(Pool_Alloc(sizeof(XMLNodeStruct), xml->nodePool, OZUL_HERE));
    // Pool memory may have been used by a freed node, so all links, the prefix and the value are
    // zeroed before the node is linked.
    memset(node, 0, sizeof(*node));
    node->name = XML_CopyText(xml, name, nameLength);
    node->nameLength = nameLength;
    node->nameHash = XML_HashName(node->name);
    node->kind = kind;
    node->parent = parent;
    // Passing the last node of a level as `after` makes each append one step. Without it the chain
    // is walked to its end, so adding n nodes that way costs time in proportion to n squared.
    if (after) {
        node->next = after->next;
        after->next = node;
    } else if (*slot == nullptr) {
        *slot = node;
    } else {
        XMLNodeStruct *last = *slot;
        while (last->next)
            last = last->next;
        last->next = node;
    }
    xml->nodeCount++;
    return node;
}

// Only the node goes back to its pool. Its name, prefix and value stay in the string pool until
// XML_Clear or XML_Cleanup.
static void XML_FreeNode(XMLStruct *xml, XMLNodeStruct *node)
{
    Pool_Free(xml->nodePool, reinterpret_cast<void **>(&node), sizeof(XMLNodeStruct), OZUL_HERE);
    xml->nodeCount--;
}

// Frees a chain with every descendant and attribute. Children are spliced into the
// chain in front of the next sibling, so the walk needs no stack.
static void XML_FreeNodes(XMLStruct *xml, XMLNodeStruct *chain)
{
    while (chain) {
        // Example: for A with children B and C and the next sibling D, C's next becomes D and A's
        // next becomes B, so the loop frees A, B, C, D. Children of B are spliced in the same way
        // when B's turn comes. The whole chain goes, so a caller that wants to free one node must
        // unlink it first.
        if (chain->children) {
            XMLNodeStruct *tail = chain->children;
            while (tail->next)
                tail = tail->next;
            tail->next = chain->next;
            chain->next = chain->children;
            chain->children = nullptr;
        }
        for (XMLNodeStruct *attribute = chain->attributes; attribute;) {
            // The next pointer is read before the node is freed, here and for the chain below,
            // because a freed node must not be read.
            XMLNodeStruct *next = attribute->next;
            XML_FreeNode(xml, attribute);
            attribute = next;
        }
        XMLNodeStruct *next = chain->next;
        XML_FreeNode(xml, chain);
        chain = next;
    }
}

// Unlinks node from the chain that starts in *slot. 1 when it was there.
static int XML_UnlinkNode(XMLNodeStruct **slot, XMLNodeStruct *node)
{
    // Walking the address of each link, rather than the nodes, lets the first node be removed like
    // any other: then the link is the slot itself.
    for (XMLNodeStruct **link = slot; *link; link = &(*link)->next) {
        if (*link == node) {
            *link = node->next;
            node->next = nullptr;
            return 1;
        }
    }
    return 0;
}

static int XML_SetValueN(XMLNodeStruct *node, XMLStruct *xml, const char *text, int32_t length)
{
    // valueCapacity counts usable bytes including the terminator: with a capacity of 4 a text of
    // up to 3 characters is written in place. Anything longer gets fresh storage, and the old text
    // remains in the string pool.
    if (node->value && length + 1 <= node->valueCapacity) {
        // memmove rather than memcpy, because the new text may be a part of the node's present
        // value.
        memmove(node->value, text, static_cast<size_t>(length));
        node->value[length] = 0;
        return 1;
    }
    node->value = XML_CopyText(xml, text, length);
    node->valueCapacity = length + 1;
    return 1;
}

int XML_SetValue(XMLNodeStruct *node, XMLStruct *xml, const char *text)
{
    OZUL_CHECK_POINTER(node);
    XML_CHECK(xml);
    OZUL_CHECK_POINTER(text);
    int64_t length = static_cast<int64_t>(strlen(text));
    if (length > XMLMaxTextLength)
        OZUL_FATAL("Value too long (%I64d)\n", length);
    return XML_SetValueN(node, xml, text, static_cast<int32_t>(length));
}

// Stores the pointer without copying, so the text must stay valid for as long as the node uses it.
// A later XML_SetValue finds capacity 0 and therefore allocates instead of writing into the
// caller's text.
int XML_SetValuePointer(XMLNodeStruct *node, char *text)
{
    OZUL_CHECK_POINTER(node);
    OZUL_CHECK_POINTER(text);
    node->value = text;
    // The caller owns the text: nothing may ever be written into it.
    node->valueCapacity = 0;
    return 1;
}

// Besides the "<?" form in the output, the kind changes how the node is walked: searches look
// through it to its children, and these add no depth or indent.
int XML_SetProcessingInstruction(XMLNodeStruct *node)
{
    OZUL_CHECK_POINTER(node);
    node->kind = XML_KIND_PROCESSING;
    return 1;
}

int XML_AddElement(XMLStruct *xml, XMLNodeStruct *parent, XMLNodeStruct **node, XMLNodeStruct *sibling,
                   const char *name)
{
    XML_CHECK(xml);
    OZUL_CHECK_POINTER(node);
    OZUL_CHECK_POINTER(name);
    *node = nullptr;
    // Where the element goes: after `sibling` when one is given, else to the end of parent's
    // children. With neither, the first element becomes the root and later ones are appended to
    // the root's children.
    XMLNodeStruct **slot = &xml->root;
    XMLNodeStruct *linkParent = parent;
    if (parent) {
        slot = &parent->children;
    } else if (sibling) {
        // With a sibling alone, the new node takes over the sibling's parent. The slot is not used
        // then, since XML_NewNode links directly behind the sibling.
        linkParent = sibling->parent;
    } else if (xml->root) {
        // Later top-level elements without a sibling become children of the root.
        slot = &xml->root->children;
        linkParent = xml->root;
    }
    *node = XML_NewNode(xml, linkParent, slot, sibling, name, String_Length(name), XML_KIND_ELEMENT);
    return 1;
}

// The hash rejects nearly all other names cheaply; the comparison that follows decides, ignoring
// case.
static XMLNodeStruct *XML_FindAttributeInt(XMLNodeStruct *node, const char *name)
{
    uint32_t hash = XML_HashName(name);
    for (XMLNodeStruct *attribute = node->attributes; attribute; attribute = attribute->next)
        if (attribute->nameHash == hash && String_EqualNoCase(attribute->name, name))
            return attribute;
    return nullptr;
}

// Names are unique here: if the element already has the attribute in any case, nothing changes and
// the result is 0. An empty value is stored as no value, so XML_PutAttributes writes the bare
// name.
int XML_AddAttribute(XMLStruct *xml, XMLNodeStruct *element, const char *name, const char *value)
{
    XML_CHECK(xml);
    OZUL_CHECK_POINTER(element);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(value);
    if (XML_FindAttributeInt(element, name))
        return 0;
    XMLNodeStruct *attribute =
        XML_NewNode(xml, element, &element->attributes, nullptr, name, String_Length(name), XML_KIND_ATTRIBUTE);
    if (*value)
        XML_SetValue(attribute, xml, value);
    return 1;
}

// Removes the node with its attributes and all its descendants. Pointers to any of them are
// invalid afterwards.
int XML_DeleteNode(XMLStruct *xml, XMLNodeStruct *node)
{
    XML_CHECK(xml);
    OZUL_CHECK_POINTER(node);
    XMLNodeStruct **slot = &xml->root;
    // Attributes and children hang in separate chains of the same parent, so the kind decides
    // which one to search. A node without a parent is in the top-level chain; when it is the root,
    // its next sibling becomes the root.
    if (node->parent)
        slot = node->kind == XML_KIND_ATTRIBUTE ? &node->parent->attributes : &node->parent->children;
    if (!XML_UnlinkNode(slot, node))
        OZUL_FATAL("Node is not in its parent's list (0x%p)\n", static_cast<void *>(node));
    // Unlinking has set the node's next pointer to null, so only this subtree is freed and not the
    // siblings behind it.
    XML_FreeNodes(xml, node);
    return 1;
}

// ---- Navigation ---------------------------------------------------------------------

int XML_GetRoot(XMLStruct *xml, XMLNodeStruct **node)
{
    XML_CHECK(xml);
    OZUL_CHECK_POINTER(node);
    *node = xml->root;
    return *node != nullptr;
}

// On 0 the caller's *child is left as it was, whereas XML_GetNext sets *next to null at the end of
// the chain.
int XML_GetFirstChild(XMLNodeStruct *node, XMLNodeStruct **child)
{
    OZUL_CHECK_POINTER(node);
    OZUL_CHECK_POINTER(child);
    if (node->children == nullptr)
        return 0;
    *child = node->children;
    return 1;
}

int XML_GetNext(XMLNodeStruct *node, XMLNodeStruct **next)
{
    OZUL_CHECK_POINTER(node);
    OZUL_CHECK_POINTER(next);
    *next = node->next;
    return *next != nullptr;
}

int XML_GetName(XMLNodeStruct *node, const char **name)
{
    OZUL_CHECK_POINTER(node);
    OZUL_CHECK_POINTER(name);
    *name = node->name;
    return *name != nullptr;
}

// A parsed element without text answers 1 with an empty string, because its value points into the
// parsed text. 0 means no value was ever set, as for an attribute without one.
int XML_GetValue(XMLNodeStruct *node, const char **value)
{
    OZUL_CHECK_POINTER(node);
    OZUL_CHECK_POINTER(value);
    *value = node->value;
    return *value != nullptr;
}

int XML_GetNodeInfo(XMLNodeStruct *node, const char **prefix, const char **name, const char **value)
{
    OZUL_CHECK_POINTER(node);
    OZUL_CHECK_POINTER(prefix);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(value);
    *prefix = node->prefix;
    *name = node->name;
    *value = node->value;
    return 1;
}

// A node without a value gives an empty text and still answers 1; only a size below 1 fails.
int XML_CopyValue(XMLNodeStruct *node, char *output, int32_t size)
{
    OZUL_CHECK_POINTER(node);
    OZUL_CHECK_POINTER(output);
    if (size < 1)
        return 0;
    String_Copy(output, size, node->value ? node->value : "");
    return 1;
}

// Counts from 0 in document order by walking the chain, so the cost grows with the index. An index
// below 0 or past the last attribute gives 0 and null.
int XML_GetAttributeAt(XMLNodeStruct *node, int32_t index, XMLNodeStruct **attribute)
{
    OZUL_CHECK_POINTER(node);
    OZUL_CHECK_POINTER(attribute);
    *attribute = nullptr;
    if (index < 0)
        return 0;
    XMLNodeStruct *at = node->attributes;
    for (; at && index > 0; index--)
        at = at->next;
    *attribute = at;
    return at != nullptr;
}

int XML_FindAttribute(XMLNodeStruct *node, const char *name, XMLNodeStruct **attribute)
{
    OZUL_CHECK_POINTER(node);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(attribute);
    *attribute = XML_FindAttributeInt(node, name);
    return *attribute != nullptr;
}

// Answers 0 both for a missing attribute and for one without a value; XML_FindAttribute tells the
// two apart.
int XML_GetAttributeValue(XMLNodeStruct *node, const char *name, const char **value)
{
    OZUL_CHECK_POINTER(value);
    *value = nullptr;
    XMLNodeStruct *attribute = nullptr;
    if (!XML_FindAttribute(node, name, &attribute))
        return 0;
    *value = attribute->value;
    return *value != nullptr;
}

// Unlike XML_GetAttributeValue this answers 1 for an attribute without a value, with *value null,
// so that a loop over the indexes does not end early at such an attribute.
int XML_GetAttributeAtNameValue(XMLNodeStruct *node, int32_t index, const char **name, const char **value)
{
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(value);
    *name = nullptr;
    *value = nullptr;
    XMLNodeStruct *attribute = nullptr;
    if (!XML_GetAttributeAt(node, index, &attribute))
        return 0;
    *name = attribute->name;
    *value = attribute->value;
    return 1;
}

// The output must hold XML_NAME_SIZE bytes. It is emptied first, so it can be used even when the
// result is 0.
int XML_GetSizeAttribute(XMLNodeStruct *node, char *output)
{
    OZUL_CHECK_POINTER(output);
    output[0] = 0;
    const char *value = nullptr;
    if (!XML_GetAttributeValue(node, "Size", &value))
        return 0;
    String_Copy(output, XML_NAME_SIZE, value);
    return 1;
}

// ---- Search -------------------------------------------------------------------

// One segment of a path (or a name): where it stands in the caller's text, its
// length (cut to 319) and its hash.
struct XMLSegment {
    // Points into the caller's path and is not terminated there: only the first `length`
    // characters belong to the segment.
    const char *text;
    int32_t length;
    uint32_t hash;
};

static void XML_MakeSegment(XMLSegment *segment, const char *text, int32_t length)
{
    char name[XML_NAME_SIZE];
    segment->text = text;
    // The name is copied only to hash it, and the copy needs one byte for the terminator. A node's
    // nameLength is never cut, so a node whose name is longer than the limit matches no segment.
    segment->length = length < XML_NAME_SIZE - 1 ? length : XML_NAME_SIZE - 1;
    memcpy(name, text, static_cast<size_t>(segment->length));
    name[segment->length] = 0;
    segment->hash = XML_HashName(name);
}

static int XML_MatchName(const XMLNodeStruct *node, const XMLSegment *segment)
{
    // Hash and length are compared first because they are cheap. Equal lengths also keep the loop
    // below within both texts.
    if (node->nameHash != segment->hash || node->nameLength != segment->length)
        return 0;
    for (int32_t i = 0; i < segment->length; i++)
        if (XML_Upper(node->name[i]) != XML_Upper(segment->text[i]))
            return 0;
    return 1;
}

// The member after node in a chain whose parent is base, where the children of a
// processing instruction count as members of the chain that holds it.
static XMLNodeStruct *XML_ChainNext(XMLNodeStruct *node, const XMLNodeStruct *base)
{
    // Descends into a processing instruction first. A leading "<?xml ...?>" takes the elements
    // after it as children, and this step makes them reachable as if they stood beside it.
    if (node->kind == XML_KIND_PROCESSING && node->children)
        return node->children;
    // Climbs back only through processing instructions and stops at base, so the walk does not
    // leave the level it began on, even when base is itself a processing instruction.
    while (node) {
        if (node->next)
            return node->next;
        XMLNodeStruct *parent = node->parent;
        if (parent == nullptr || parent == base || parent->kind != XML_KIND_PROCESSING)
            return nullptr;
        node = parent;
    }
    return nullptr;
}

// First member from node on (node included) that matches; processing instructions
// themselves are transparent.
static XMLNodeStruct *XML_ChainMatch(XMLNodeStruct *node, const XMLNodeStruct *base, const XMLSegment *segment)
{
    for (; node; node = XML_ChainNext(node, base))
        if (node->kind != XML_KIND_PROCESSING && XML_MatchName(node, segment))
            return node;
    return nullptr;
}

// Path search with backtracking over same-named siblings. The candidates of each
// segment are kept in a work array instead of on the call stack, since paths can
// come from skins.
static XMLNodeStruct *XML_Search(XMLNodeStruct *start, const char *path)
{
    if (start == nullptr)
        return nullptr;
    // One segment more than there are dots: "a.b.c" has two dots and three segments. An empty path
    // is a single segment of length 0.
    int32_t count = 1;
    for (const char *p = path; *p; p++)
        count += *p == '.';
    const int32_t perSegment = static_cast<int32_t>(sizeof(XMLSegment) + sizeof(XMLNodeStruct *));
    // Keeps count * perSegment within 32 bits, so the work array cannot come out smaller than the
    // loops below assume.
    if (count > 0x7FFF0000 / perSegment)
        return nullptr;
    int32_t bytes = count * perSegment;
    auto *segments = static_cast<XMLSegment *>(Memory_Alloc(bytes, OZUL_HERE));
    // One allocation holds both arrays: count segments, then count node pointers. chosen[k] is the
    // node currently tried for segment k.
    auto **chosen = reinterpret_cast<XMLNodeStruct **>(segments + count);
    const char *text = path;
    for (int32_t i = 0; i < count; i++) {
        const char *dot = strchr(text, '.');
        int32_t length = dot ? static_cast<int32_t>(dot - text) : String_Length(text);
        XML_MakeSegment(&segments[i], text, length);
        // The last segment has no dot behind it, so the text stops at the terminator instead of
        // passing it.
        text += length + (dot ? 1 : 0);
    }
    const XMLNodeStruct *startBase = start->parent;
    int32_t i = 0;
    // The first segment is compared with start itself and the siblings after it, not with start's
    // children. From the root, a path therefore begins with the name of a top-level element.
    XMLNodeStruct *candidate = XML_ChainMatch(start, startBase, &segments[0]);
    XMLNodeStruct *result = nullptr;
    for (;;) {
        // Nothing fits segment i, so the node chosen for the segment before it was a dead end and
        // its next namesake is tried. For "a.b" with two elements a, of which only the second
        // holds a b: the first a is chosen, its children give null, i returns to 0, the second a
        // is chosen and its b is the result. Failing at segment 0 ends the search.
        if (candidate == nullptr) {
            if (i == 0)
                break;
            i--;
            const XMLNodeStruct *base = i == 0 ? startBase : chosen[i - 1];
            XMLNodeStruct *after = XML_ChainNext(chosen[i], base);
            candidate = after ? XML_ChainMatch(after, base, &segments[i]) : nullptr;
            continue;
        }
        if (i == count - 1) {
            result = candidate;
            break;
        }
        chosen[i] = candidate;
        i++;
        // A node without children gives null, which sends the next round into the step back above.
        candidate = candidate->children ? XML_ChainMatch(candidate->children, candidate, &segments[i]) : nullptr;
    }
    Memory_Free(segments, bytes, OZUL_HERE);
    return result;
}

// A null start means the root. In an empty document that is null too, and the result is null.
XMLNodeStruct *XML_Find(XMLStruct *xml, XMLNodeStruct *start, const char *path)
{
    XML_CHECK(xml);
    OZUL_CHECK_POINTER(path);
    XMLNodeStruct *found = XML_Search(start ? start : xml->root, path);
    if (xml->searchTrace)
        Debug_Log("XML search [%s] %s\n", path, found ? "found" : "not found");
    return found;
}

// With child other than 0 the result is the first child of the node found, so the answer is also 0
// when that node exists but has no children.
int XML_FindPath(XMLStruct *xml, XMLNodeStruct *start, const char *path, XMLNodeStruct **result, int32_t child)
{
    OZUL_CHECK_POINTER(result);
    *result = nullptr;
    XMLNodeStruct *found = XML_Find(xml, start, path);
    if (found && child)
        found = found->children;
    *result = found;
    return found != nullptr;
}

XMLNodeStruct *XML_FindChildren(XMLStruct *xml, const char *path)
{
    XMLNodeStruct *found = XML_Find(xml, nullptr, path);
    return found ? found->children : nullptr;
}

// Depth added by descending into node's children: none below a processing instruction.
static int32_t XML_ChildDepth(const XMLNodeStruct *node)
{
    return node->kind == XML_KIND_PROCESSING ? 0 : 1;
}

// Looks for the match nearest to the top rather than the first in document order. The walk covers
// start, the siblings after it and their descendants; start's level has depth 0. With skipStart
// the start node itself cannot be the result, though its children are still searched.
int XML_FindByName(XMLStruct *xml, XMLNodeStruct *start, int32_t depthLimit, const char *name, int32_t skipStart,
                   XMLNodeStruct **result)
{
    XML_CHECK(xml);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(result);
    *result = nullptr;
    if (start == nullptr)
        start = xml->root;
    if (start == nullptr)
        return 0;
    XMLSegment segment;
    XML_MakeSegment(&segment, name, String_Length(name));
    const XMLNodeStruct *base = start->parent;
    // Starting one past the limit lets a match at exactly depthLimit count. Afterwards only a
    // strictly smaller depth replaces the result: a match at depth 2 gives way to a later one at
    // depth 1, while of two at the same depth the first stays.
    int32_t bestDepth = depthLimit + 1;
    int32_t depth = 0;
    XMLNodeStruct *node = start;
    while (node) {
        if (depth < bestDepth && XML_MatchName(node, &segment) && !(skipStart && node == start)) {
            *result = node;
            bestDepth = depth;
        }
        int32_t childDepth = depth + XML_ChildDepth(node);
        // Subtrees that could only offer matches as deep as the present one or deeper are not
        // entered.
        if (node->children && childDepth < bestDepth && childDepth <= depthLimit) {
            depth = childDepth;
            node = node->children;
            continue;
        }
        while (node) {
            if (node->next) {
                node = node->next;
                break;
            }
            XMLNodeStruct *parent = node->parent;
            if (parent == nullptr || parent == base) {
                node = nullptr;
                break;
            }
            // Takes back exactly what the descent added for this parent, which is 0 for a
            // processing instruction. Both directions must use XML_ChildDepth or the depth drifts.
            depth -= XML_ChildDepth(parent);
            node = parent;
        }
    }
    return *result != nullptr;
}

// ---- Parsing ----------------------------------------------------------------------

// Finds the next tag from *cursor. A tag found has its '<', its '>' and the blanks
// around the '>' replaced by zero bytes (ending the text before it), and *cursor
// moves past it. Comments, CDATA sections and <br> report no tag, so they stay in
// the surrounding text.
static char *XML_NextTag(char **cursor)
{
    // A null result does not mean the end of the text: XML_ParseLevel calls again until *cursor
    // reaches the terminator. Each way out must therefore move the cursor forward, or that loop
    // would not end.
    char *open = strchr(*cursor, '<');
    if (open == nullptr) {
        *cursor += strlen(*cursor);
        return nullptr;
    }
    char *tag = open + 1;
    while (XML_IsBlank(*tag))
        tag++;
    const char *skipTo = nullptr;
    int32_t skipLength = 0;
    if (XML_StartsWithNoCase(tag, "![CDATA[")) {
        skipTo = strstr(tag + 8, "]]>");
        skipLength = 3;
    } else if (strncmp(tag, "!--", 3) == 0) {
        skipTo = strstr(tag + 3, "-->");
        skipLength = 3;
    } else if (XML_StartsWithNoCase(tag, "BR>")) {
        *cursor = tag + 3;
        return nullptr;
    }
    if (skipLength) {
        *cursor = skipTo ? const_cast<char *>(skipTo) + skipLength : tag + strlen(tag);
        return nullptr;
    }
    char *close = tag;
    // A second '<' before any '>' means the first was plain text. In "a < b <c>" the scan stops at
    // the second '<' and the next call finds the tag c.
    while (*close && *close != '>' && *close != '<')
        close++;
    if (*close != '>') {
        *cursor = close;
        return nullptr;
    }
    char *after = close + 1;
    *close = 0;
    // The blanks are cut from the tag's end so that a '/' or '?' before them becomes the last
    // character. Those after the '>' are skipped so that the following text starts at its first
    // visible character.
    for (char *p = close - 1; p >= tag && XML_IsBlank(*p); p--)
        *p = 0;
    while (XML_IsBlank(*after))
        *after++ = 0;
    *open = 0;
    *cursor = after;
    return tag;
}

// Parses the attribute text of a tag into attribute nodes of element.
static void XML_ParseAttributes(XMLStruct *xml, XMLNodeStruct *element, const char *text)
{
    XMLNodeStruct *last = nullptr;
    const char *p = text;
    for (;;) {
        // The text was cut at the tag's first '>', so it holds none. This matters to the loop: a
        // '>' where a name should start would not be consumed.
        while (XML_IsBlank(*p))
            p++;
        if (*p == 0)
            break;
        const char *name = p;
        while (*p && !XML_IsBlank(*p) && *p != '=' && *p != '>')
            p++;
        int32_t nameLength = static_cast<int32_t>(p - name);
        // Blanks around '=' are allowed: q looks past them, and without a '=' there the name is an
        // attribute without a value.
        const char *q = p;
        while (XML_IsBlank(*q))
            q++;
        const char *value = nullptr;
        int32_t valueLength = 0;
        if (*q == '=') {
            q++;
            while (XML_IsBlank(*q))
                q++;
            value = q;
            int quoted = 0;
            // Blanks end the value only outside double quotes, so x="a b" is one value. Single
            // quotes have no special meaning here.
            while (*q && (quoted || !XML_IsBlank(*q))) {
                if (*q == '"')
                    quoted = !quoted;
                q++;
            }
            valueLength = static_cast<int32_t>(q - value);
            // Example: from size="10 " the scan takes 5 characters. Without the opening quote 4
            // remain, without the closing one 3, and without the trailing blank 2, the text 10.
            if (valueLength > 0 && *value == '"') {
                value++;
                valueLength--;
            }
            if (valueLength > 0 && value[valueLength - 1] == '"')
                valueLength--;
            while (valueLength > 0 && XML_IsBlank(value[valueLength - 1]))
                valueLength--;
        }
        p = q;
        if (nameLength == 0)
            continue;
        // Repeated names are all kept, since this does not check for duplicates as
        // XML_AddAttribute does; a lookup finds the first. Passing the last attribute appends
        // without walking the chain.
        last = XML_NewNode(xml, element, &element->attributes, last, name, nameLength, XML_KIND_ATTRIBUTE);
        if (valueLength > 0)
            XML_SetValueN(last, xml, value, valueLength);
    }
}

// Closing an element: the value loses its leading blanks, the capacity becomes what
// remains, then the trailing blanks go.
static void XML_CloseElement(XMLNodeStruct *node)
{
    // Moving the pointer forward is allowed because the value is a place inside the parsed copy,
    // which is released only with the whole string pool.
    if (node->value == nullptr)
        return;
    while (XML_IsBlank(*node->value))
        node->value++;
    int32_t length = String_Length(node->value);
    // Taken before the trailing blanks go, so their room stays usable: "ab  " leaves the text "ab"
    // with capacity 4, enough for 3 characters and a terminator.
    node->valueCapacity = length;
    while (length > 0 && XML_IsBlank(node->value[length - 1]))
        node->value[--length] = 0;
}

// Parses text in place into the chain that starts in *top. Nesting follows the
// parent links: a start tag descends, the parent's end tag climbs back.
static void XML_ParseLevel(XMLStruct *xml, char *text, XMLNodeStruct **top)
{
    char *cursor = text;
    XMLNodeStruct *parent = nullptr; // current parent; null at the top of the parse
    XMLNodeStruct *previous = nullptr; // last node of the current level
    while (*cursor) {
        char *tag = XML_NextTag(&cursor);
        if (tag == nullptr)
            continue;
        int endTag = 0;
        if (*tag == '/') {
            endTag = 1;
            tag++;
        }
        int32_t kind = XML_KIND_ELEMENT;
        if (*tag == '?' || *tag == '!') {
            // For these kinds the name starts after the '?' or '!' and any blanks, so "<?xml
            // ...?>" yields a node named xml.
            kind = *tag == '?' ? XML_KIND_PROCESSING : XML_KIND_DECLARATION;
            tag++;
            while (XML_IsBlank(*tag))
                tag++;
        }
        char *name = tag;
        char *nameEnd = name;
        while (*nameEnd && !XML_IsBlank(*nameEnd))
            nameEnd++;
        char *attributes = nameEnd;
        int empty = 0;
        // Ending the name here, before the search for ':', keeps a colon inside an attribute value
        // from being taken for a prefix.
        if (*attributes) {
            *attributes++ = 0;
            while (XML_IsBlank(*attributes))
                attributes++;
            char *end = attributes + strlen(attributes);
            // Strips the closing marks from the attribute text so that they do not become part of
            // the last value. A '/' among them marks the element as empty; "x=1 /" leaves "x=1".
            while (end > attributes && (XML_IsBlank(end[-1]) || end[-1] == '/' ||
                                        (kind == XML_KIND_PROCESSING && end[-1] == '?'))) {
                empty |= end[-1] == '/';
                *--end = 0;
            }
        } else {
            while (nameEnd > name && kind == XML_KIND_PROCESSING && nameEnd[-1] == '?')
                *--nameEnd = 0;
            if (nameEnd > name && nameEnd[-1] == '/') {
                *--nameEnd = 0;
                empty = 1;
            }
        }
        char *prefix = nullptr;
        // For "a:b" the prefix is a and the name is b. End tags are compared by the part after the
        // colon alone.
        char *colon = strchr(name, ':');
        if (colon) {
            *colon = 0;
            prefix = name;
            name = colon + 1;
        }
        if (endTag && parent && String_EqualNoCase(parent->name, name)) {
            XML_CloseElement(parent);
            // The element just closed becomes the last node of its parent's level, so the next
            // start tag is linked behind it.
            previous = parent;
            parent = parent->parent;
            continue;
        }
        XMLNodeStruct **slot = parent ? &parent->children : top;
        XMLNodeStruct *node = XML_NewNode(xml, parent, slot, previous, name, String_Length(name), kind);
        // Name and prefix are copied, while the value stays in place in the text. With
        // dropPrefixes set the prefix is removed from the name all the same but not stored.
        if (prefix && !xml->dropPrefixes)
            node->prefix = XML_CopyText(xml, prefix, String_Length(prefix));
        // The value starts right after this tag and has no end yet: it is cut when the next call
        // of XML_NextTag puts a zero over the following '<'. Capacity 0 keeps it from being
        // overwritten until its length is known.
        node->value = cursor;
        node->valueCapacity = 0;
        if (*attributes)
            XML_ParseAttributes(xml, node, attributes);
        if (xml->parseTrace)
            Debug_Log("XML tag [%s] kind %d%s\n", node->name, kind, empty ? " empty" : "");
        if (empty) {
            previous = node;
        } else {
            // Without a '/' the node becomes the parent of what follows. This also holds for a
            // processing instruction, which is why searches and depth counts look through it.
            parent = node;
            previous = nullptr;
        }
    }
}

// Gives every parsed value its storage as capacity, so that XML_SetValue can write
// a shorter text in place.
static void XML_UpdateAllLengths(XMLNodeStruct *chain)
{
    XMLNodeStruct *node = chain;
    while (node) {
        // Only ever raises the capacity. XML_CloseElement may have counted trailing blanks that
        // were cut since, and a plain assignment would lose that room.
        if (node->value && node->valueCapacity < String_Length(node->value))
            node->valueCapacity = String_Length(node->value);
        if (node->children) {
            node = node->children;
            continue;
        }
        while (node) {
            if (node->next) {
                node = node->next;
                break;
            }
            // The chain must be a fresh parse whose top nodes have no parent: reaching null is
            // what ends the walk.
            node = node->parent;
        }
    }
}

struct XMLMergeWork {
    XMLNodeStruct *parent;     // owner of the existing chain (null: the top level)
    // Points at the root field or at a node's children field. It stays valid while it waits,
    // because merging neither moves nor frees nodes of the existing tree.
    XMLNodeStruct **slot;      // where the existing chain starts
    XMLNodeStruct *chain;      // the new nodes to merge into it
};

static int XML_SameAttributes(const XMLNodeStruct *a, const XMLNodeStruct *b)
{
    // Two passes, because one direction alone would miss attributes that only the other node has.
    // The order of attributes does not matter, and an absent value equals an empty one.
    for (int pass = 0; pass < 2; pass++) {
        const XMLNodeStruct *from = pass == 0 ? a : b;
        const XMLNodeStruct *other = pass == 0 ? b : a;
        for (const XMLNodeStruct *attribute = from->attributes; attribute; attribute = attribute->next) {
            const XMLNodeStruct *match = other->attributes;
            while (match && !(match->nameHash == attribute->nameHash && String_EqualNoCase(match->name, attribute->name)))
                match = match->next;
            if (match == nullptr || !XML_EqualValues(match->value, attribute->value))
                return 0;
        }
    }
    return 1;
}

// The value takes no part: nodes that differ only in their text count as the same, and the
// existing text then wins in XML_MergeTree.
static int XML_SameNode(const XMLNodeStruct *a, const XMLNodeStruct *b)
{
    if (a->nameHash != b->nameHash || a->nameLength != b->nameLength || !String_EqualNoCase(a->name, b->name))
        return 0;
    if ((a->prefix == nullptr) != (b->prefix == nullptr))
        return 0;
    if (a->prefix && !String_EqualNoCase(a->prefix, b->prefix))
        return 0;
    return XML_SameAttributes(a, b);
}

static void XML_Adopt(XMLNodeStruct *parent, XMLNodeStruct *chain)
{
    for (; chain; chain = chain->next)
        chain->parent = parent;
}

// Merges a new chain into an existing one: a node with the same name, prefix and
// attributes merges its children into the existing node's (which keeps its value)
// and goes; any other is appended. Pending merges wait in a work array.
static void XML_MergeTree(XMLStruct *xml, XMLNodeStruct *parent, XMLNodeStruct **slot, XMLNodeStruct *chain)
{
    int32_t capacity = 16, count = 0;
    auto *work = static_cast<XMLMergeWork *>(Memory_Alloc(capacity * static_cast<int32_t>(sizeof(XMLMergeWork)), OZUL_HERE));
    work[count++] = {parent, slot, chain};
    while (count > 0) {
        XMLMergeWork item = work[--count];
        // With nothing there yet the whole chain is taken over unchanged. Only its top nodes need
        // a new parent, as the links below them are already right.
        if (*item.slot == nullptr) {
            *item.slot = item.chain;
            XML_Adopt(item.parent, item.chain);
            continue;
        }
        XMLNodeStruct *last = *item.slot;
        while (last->next)
            last = last->next;
        for (XMLNodeStruct *node = item.chain; node;) {
            XMLNodeStruct *following = node->next;
            // Cut off before anything else: the node is then either appended as the new last one
            // or freed, and XML_FreeNodes would otherwise free the rest of the chain with it.
            node->next = nullptr;
            // The search includes nodes appended earlier in this loop. Merging two equal elements
            // a into a level that holds only b therefore appends the first and merges the second
            // into it.
            XMLNodeStruct *match = *item.slot;
            while (match && !XML_SameNode(match, node))
                match = match->next;
            if (match == nullptr) {
                node->parent = item.parent;
                last->next = node;
                last = node;
            } else {
                XMLNodeStruct *children = node->children;
                // The children are detached before the node is freed, since they live on and are
                // merged in a later round.
                node->children = nullptr;
                XML_FreeNodes(xml, node);
                if (children) {
                    // The array doubles when full, from 16 to 32 and so on. The old size is
                    // computed before capacity changes, because Memory_Free is told the size of
                    // the block it gets.
                    if (count == capacity) {
                        int32_t bytes = capacity * static_cast<int32_t>(sizeof(XMLMergeWork));
                        auto *grown = static_cast<XMLMergeWork *>(Memory_Alloc(bytes * 2, OZUL_HERE));
                        memcpy(grown, work, static_cast<size_t>(bytes));
                        Memory_Free(work, bytes, OZUL_HERE);
                        work = grown;
                        capacity *= 2;
                    }
                    work[count++] = {match, &match->children, children};
                }
            }
            node = following;
        }
    }
    Memory_Free(work, capacity * static_cast<int32_t>(sizeof(XMLMergeWork)), OZUL_HERE);
}

// Parses text (already a copy in the string pool) and puts the result in place.
static void XML_ParseCopy(XMLStruct *xml, char *text, int updateLengths)
{
    XMLNodeStruct *top = nullptr;
    XML_ParseLevel(xml, text, &top);
    if (updateLengths)
        XML_UpdateAllLengths(top);
    if (top == nullptr)
        return;
    if (xml->root == nullptr) {
        xml->root = top;
    } else if (xml->merge) {
        XML_MergeTree(xml, nullptr, &xml->root, top);
    } else {
        // Append without merge: the new top nodes become siblings after the last top-level node,
        // with no parent.
        XMLNodeStruct *last = xml->root;
        while (last->next)
            last = last->next;
        last->next = top;
    }
}

// The text is copied into the string pool first, because parsing writes zero bytes into it and
// values keep pointing there. A text that is too long answers 0; without append the document has
// been emptied by then.
int XML_Parse(XMLStruct *xml, const char *text)
{
    XML_CHECK(xml);
    OZUL_CHECK_POINTER(text);
    if (!xml->append)
        XML_Clear(xml);
    int64_t length = static_cast<int64_t>(strlen(text));
    if (length > XMLMaxTextLength) {
        Debug_Log("XML text too long (%I64d)\n", length);
        return 0;
    }
    XML_ParseCopy(xml, XML_CopyText(xml, text, static_cast<int32_t>(length)), 0);
    return 1;
}

// Reads the whole file into the string pool and parses it there, without a second copy. Without
// append, a file that cannot be opened leaves the document empty.
int XML_Load(XMLStruct *xml, const char *path)
{
    XML_CHECK(xml);
    OZUL_CHECK_POINTER(path);
    if (!xml->append)
        XML_Clear(xml);
    if (!File_Open(xml->file, path, FILE_MODE_READ | FILE_MODE_TEXT | FILE_MODE_SHARE_READ))
        return 0;
    uint64_t size = 0;
    File_GetSize(xml->file, &size);
    if (size > static_cast<uint64_t>(XMLMaxTextLength)) {
        Debug_Log("XML file too large [%s] (%I64u)\n", path, size);
        File_Close(xml->file);
        return 0;
    }
    char *text = nullptr;
    XML_AllocString(xml, static_cast<int32_t>(size), &text);
    int32_t total = 0;
    while (total < static_cast<int32_t>(size)) {
        int32_t count = 0;
        if (!File_Read(xml->file, text + total, static_cast<int32_t>(size) - total, &count) || count <= 0)
            break;
        total += count;
    }
    // The terminator goes after the bytes actually received, which can be fewer than the size
    // reported by the file.
    text[total] = 0;
    File_Close(xml->file);
    if (xml->searchTrace)
        Debug_Log("XML loaded [%s] (%d bytes)\n", path, total);
    XML_ParseCopy(xml, text, 1);
    String_Copy(xml->fileName, XML_NAME_SIZE, path);
    return 1;
}

// ---- Writing ------------------------------------------------------------------------

int XML_EstimateSize(XMLStruct *xml, int32_t *size)
{
    XML_CHECK(xml);
    OZUL_CHECK_POINTER(size);
    *size = 0;
    // Summed in 64 bits, because indent times depth over many nodes can exceed 32 bits before the
    // limit is checked below.
    int64_t total = 20;
    int32_t depth = 0;
    XMLNodeStruct *node = xml->root;
    while (node) {
        // Doubled because a node can have an opening and a closing tag. With indent 4, a node at
        // depth 1 named item without a prefix adds (4 + 6 + 4) * 2 = 28; a value of 3 characters
        // makes it 31.
        total += (int64_t{xml->indentWidth} * depth + 6 + (node->prefix ? String_Length(node->prefix) + 1 : 0) +
                  node->nameLength) * 2;
        if (node->value && *node->value)
            total += String_Length(node->value);
        for (XMLNodeStruct *attribute = node->attributes; attribute; attribute = attribute->next)
            if (attribute->value && *attribute->value)
                total += String_Length(attribute->value);
        if (node->children) {
            depth += XML_ChildDepth(node);
            node = node->children;
            continue;
        }
        while (node) {
            if (node->next) {
                node = node->next;
                break;
            }
            node = node->parent;
            if (node)
                depth -= XML_ChildDepth(node);
        }
    }
    if (total > XMLMaxTextLength) {
        Debug_Log("XML text too large to estimate (%I64d)\n", total);
        return 0;
    }
    *size = static_cast<int32_t>(total);
    return 1;
}

struct XMLWriter {
    XMLStruct *xml;
    char *buffer;
    int32_t size;
    // Characters written so far without the terminator. It never exceeds size - 1, and
    // buffer[used] is 0 after each piece.
    int32_t used;
    const char *lineBreak;
};

// Every piece is written bounded by the room left; a cut shows at the next check.
static void XML_Put(XMLWriter *writer, const char *text)
{
    while (*text && writer->used < writer->size - 1)
        writer->buffer[writer->used++] = *text++;
    writer->buffer[writer->used] = 0;
}

// Stops once the buffer is full: in a deep document the indent alone could be
// far larger than any buffer.
static void XML_PutIndent(XMLWriter *writer, int32_t depth)
{
    if (writer->xml->indentWidth == 0)
        return;
    for (int32_t i = 0; i < depth && writer->used < writer->size - 1; i++)
        XML_Put(writer, writer->xml->indentText);
}

static int XML_CheckBoundary(XMLWriter *writer, int which)
{
    // A text cut by XML_Put leaves used at size - 1, which is above size - 10, so each cut is
    // noticed here. The margin also refuses a text that only just fits: with 100 bytes writing
    // fails from 91 on, and a buffer under 10 bytes fails at the first node.
    if (writer->used <= writer->size - 10)
        return 1;
    if (which == 1)
        Debug_Log("Buffer boundary hit 1 (%d vs %d)\n", writer->used, writer->size - 10);
    else
        Debug_Log("Buffer boundary hit 2 (%d vs %d)\n", writer->used, writer->size - 10);
    return 0;
}

static void XML_PutName(XMLWriter *writer, const char *opening, const XMLNodeStruct *node)
{
    XML_Put(writer, opening);
    if (node->prefix) {
        XML_Put(writer, node->prefix);
        XML_Put(writer, ":");
    }
    XML_Put(writer, node->name);
}

static void XML_PutAttributes(XMLWriter *writer, const XMLNodeStruct *node)
{
    for (const XMLNodeStruct *attribute = node->attributes; attribute; attribute = attribute->next) {
        XML_Put(writer, " ");
        XML_Put(writer, attribute->name);
        if (attribute->value) {
            XML_Put(writer, "=\"");
            // Values go out exactly as stored. The parser leaves references such as &lt;
            // undecoded, so they survive a load and save; a value set by a caller must already be
            // in its written form.
            XML_Put(writer, attribute->value);
            XML_Put(writer, "\"");
        }
    }
}

static int XML_HasValue(const XMLNodeStruct *node)
{
    return node->value && *node->value;
}

// Everything up to the children of node.
static void XML_WriteOpening(XMLWriter *writer, const XMLNodeStruct *node, int32_t depth)
{
    XML_PutIndent(writer, depth);
    if (node->kind == XML_KIND_PROCESSING) {
        XML_PutName(writer, "<?", node);
        XML_PutAttributes(writer, node);
        XML_Put(writer, "?>");
        XML_Put(writer, writer->lineBreak);
        return;
    }
    if (node->kind == XML_KIND_DECLARATION) {
        XML_PutName(writer, "<!", node);
        XML_PutAttributes(writer, node);
        XML_Put(writer, ">");
        XML_Put(writer, writer->lineBreak);
        return;
    }
    XML_PutName(writer, "<", node);
    XML_PutAttributes(writer, node);
    // This condition has its counterpart in XML_WriteClosing: what is closed here with " />" must
    // get no end tag there, and with selfClosing off the ">" relies on that end tag.
    if (!XML_HasValue(node) && node->children == nullptr) {
        if (writer->xml->selfClosing) {
            XML_Put(writer, " />");
            XML_Put(writer, writer->lineBreak);
        } else {
            XML_Put(writer, ">");
        }
        return;
    }
    XML_Put(writer, ">");
    if (XML_HasValue(node))
        XML_Put(writer, node->value);
    else
        XML_Put(writer, writer->lineBreak);
}

// Everything after the children of node.
static void XML_WriteClosing(XMLWriter *writer, const XMLNodeStruct *node, int32_t depth)
{
    // Processing instructions and declarations were completed by their opening, so they get no end
    // tag even when they have children.
    if (node->kind != XML_KIND_ELEMENT)
        return;
    if (!XML_HasValue(node) && node->children == nullptr && writer->xml->selfClosing)
        return;
    // Only here does the end tag start a line of its own that needs an indent; a tag that follows
    // its value directly must not have one.
    if (!XML_HasValue(node) && node->children)
        XML_PutIndent(writer, depth);
    XML_PutName(writer, "</", node);
    XML_Put(writer, ">");
    XML_Put(writer, writer->lineBreak);
}

static int XML_WriteNodes(XMLWriter *writer, XMLNodeStruct *node)
{
    int32_t depth = 0;
    while (node) {
        if (!XML_CheckBoundary(writer, 1))
            return 0;
        XML_WriteOpening(writer, node, depth);
        if (node->children) {
            depth += XML_ChildDepth(node);
            node = node->children;
            continue;
        }
        XML_WriteClosing(writer, node, depth);
        if (!XML_CheckBoundary(writer, 2))
            return 0;
        while (node) {
            if (node->next) {
                node = node->next;
                break;
            }
            node = node->parent;
            if (node) {
                depth -= XML_ChildDepth(node);
                // The depth is lowered first, so the end tag is indented like its start tag. Each
                // climb closes one parent, and the loop goes on until a sibling or the top is
                // reached.
                XML_WriteClosing(writer, node, depth);
                if (!XML_CheckBoundary(writer, 2))
                    return 0;
            }
        }
    }
    return 1;
}

// *length excludes the terminator and is set on failure too, when it tells how much of the cut
// text is in the buffer. An empty document succeeds with length 0.
int XML_Write(XMLStruct *xml, char *buffer, int32_t size, int32_t *length)
{
    XML_CHECK(xml);
    OZUL_CHECK_POINTER(buffer);
    OZUL_CHECK_POINTER(length);
    *length = 0;
    if (size < 1)
        return 0;
    buffer[0] = 0;
    XMLWriter writer = {xml, buffer, size, 0, xml->lineBreaks ? "\n" : ""};
    int result = XML_WriteNodes(&writer, xml->root);
    *length = writer.used;
    return result;
}

int XML_Save(XMLStruct *xml, const char *path)
{
    XML_CHECK(xml);
    OZUL_CHECK_POINTER(path);
    int32_t size = 0;
    if (!XML_EstimateSize(xml, &size))
        return 0;
    auto *buffer = static_cast<char *>(Memory_Alloc(size, OZUL_HERE));
    int32_t length = 0;
    int result = XML_Write(xml, buffer, size, &length);
    // The file is touched only once the whole text exists.
    if (result) {
        result = 0;
        if (File_Open(xml->file, path, FILE_MODE_WRITE | FILE_MODE_TEXT)) {
            int32_t written = 0;
            result = File_Write(xml->file, buffer, length, &written) && written == length;
            // The call stands before `&& result` in each of these lines, so flushing, truncating
            // and closing happen even after a failed write. The other order would leave the file
            // open.
            result = File_Flush(xml->file) && result;
            result = File_Truncate(xml->file) && result;
            result = File_Close(xml->file) && result;
            String_Copy(xml->fileName, XML_NAME_SIZE, path);
        }
    }
    Memory_Free(buffer, size, OZUL_HERE);
    return result;
}

int XML_List(XMLStruct *xml)
{
    XML_CHECK(xml);
    Debug_Log("\nListing of [%s] ----\n", xml->fileName);
    int32_t depth = 0;
    XMLNodeStruct *node = xml->root;
    while (node) {
        Debug_LogIndent(depth, "%d <%s%s%s> [%s]\n", node->kind, node->prefix ? node->prefix : "",
                        node->prefix ? ":" : "", node->name, node->value ? node->value : "");
        for (XMLNodeStruct *attribute = node->attributes; attribute; attribute = attribute->next)
            Debug_LogIndent(depth + 1, "@%s = [%s]\n", attribute->name, attribute->value ? attribute->value : "");
        if (node->children) {
            depth += XML_ChildDepth(node);
            node = node->children;
            continue;
        }
        while (node) {
            if (node->next) {
                node = node->next;
                break;
            }
            node = node->parent;
            if (node)
                depth -= XML_ChildDepth(node);
        }
    }
    return 1;
}

// ---- Decoding -----------------------------------------------------------------------

static const struct {
    // The name includes its ';', so "&lt" without one is not taken for a reference. XML_DecodeText
    // compares it ignoring case, starting behind the '&'.
    const char *name;
    char value;
} XMLEntities[] = {
    {"gt;", '>'}, {"lt;", '<'}, {"amp;", '&'}, {"quot;", '"'}, {"nbsp;", ' '}, {"copy;", '\xA9'}, {"apos;", '\''},
};

// The characters at text[1..3] for a log line, never reading past the terminator.
static void XML_LogUnknown(const char *text)
{
    char shown[3] = {' ', ' ', ' '};
    // The loop ends at the terminator, and the places not filled stay blank: for "&x" the log
    // shows x and two blanks.
    for (int i = 0; i < 3 && text[i + 1]; i++)
        shown[i] = text[i + 1];
    Debug_Log("Unknown escape character (%c)[%c%c%c]\n", static_cast<int>(text[0]), static_cast<int>(shown[0]),
              static_cast<int>(shown[1]), static_cast<int>(shown[2]));
}

// A "&#" reference of one to three characters before ';': one byte, each character
// worth its code less '0'. Answers the characters consumed, 0 when there is none.
static int32_t XML_DecodeNumber(const char *text, char *value)
{
    if (text[0] != '&' || text[1] != '#')
        return 0;
    int32_t count = 0;
    while (count < 3 && text[2 + count] && text[2 + count] != ';')
        count++;
    // Example: "&#65;" has count 2, gives 6 * 10 + 5 = 65, the letter A, and consumes 3 + 2 = 5
    // characters. In "&#1234;" the fourth digit stands where the ';' is expected, so the answer is
    // 0 and *value stays unchanged.
    if (count == 0 || text[2 + count] != ';')
        return 0;
    uint32_t number = 0;
    for (int32_t i = 0; i < count; i++)
        number = number * 10 + static_cast<uint32_t>(static_cast<unsigned char>(text[2 + i]) - '0');
    *value = static_cast<char>(number & 0xFF);
    return 3 + count;
}

// Turns the raw text of a value into plain text: "a&lt;b<br>c" becomes a<b, a line break and c. No
// step writes more characters than it consumes, so the result is never longer than the source.
// When the output is full it holds the terminated beginning and the answer is 0.
int XML_DecodeText(const char *text, char *output, int32_t size)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(output);
    if (size < 1)
        return 0;
    int32_t used = 0;
    const char *p = text;
    while (*p) {
        // Line breaks of the source are layout and are dropped; only <br>, a numeric reference or
        // a CDATA section puts one into the output.
        if (*p == '\r' || *p == '\n') {
            p++;
            continue;
        }
        char decoded = *p;
        int32_t consumed = 1;
        const char *literal = nullptr;
        int32_t literalLength = 0;
        if (*p == '&') {
            int known = 0;
            for (const auto &entity : XMLEntities) {
                if (XML_StartsWithNoCase(p + 1, entity.name)) {
                    decoded = entity.value;
                    consumed = 1 + String_Length(entity.name);
                    known = 1;
                    break;
                }
            }
            if (!known) {
                consumed = XML_DecodeNumber(p, &decoded);
                // An unknown reference gives just its '&'. Only that character is consumed, so the
                // rest follows as ordinary text.
                if (consumed == 0) {
                    XML_LogUnknown(p);
                    decoded = '&';
                    consumed = 1;
                }
            }
        } else if (*p == '<') {
            if (XML_StartsWithNoCase(p + 1, "br>")) {
                decoded = '\n';
                consumed = 4;
            } else if (strncmp(p + 1, "![CDATA[", 8) == 0) {
                // The 9 characters are the '<' and the eight behind it. The content is copied as
                // it stands, with line breaks kept and references not decoded; without "]]>" it
                // runs to the end of the text.
                literal = p + 9;
                const char *end = strstr(literal, "]]>");
                literalLength = end ? static_cast<int32_t>(end - literal) : String_Length(literal);
                consumed = 9 + literalLength + (end ? 3 : 0);
            } else {
                // Any other '<' is logged and copied like an ordinary character.
                XML_LogUnknown(p);
            }
        }
        if (literal) {
            for (int32_t i = 0; i < literalLength; i++) {
                // One byte is always kept for the terminator, so size 1 can hold only an empty
                // result.
                if (used >= size - 1) {
                    output[used] = 0;
                    return 0;
                }
                output[used++] = literal[i];
            }
        } else {
            if (used >= size - 1) {
                output[used] = 0;
                return 0;
            }
            output[used++] = decoded;
        }
        p += consumed;
    }
    output[used] = 0;
    return 1;
}
