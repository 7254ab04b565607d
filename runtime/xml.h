// xml.h — the system's XML document: a forgiving in-place parser, a builder, dotted
// path searches with case-insensitive names, merging of documents and an indenting
// writer. A document has no lock: it belongs to one thread at a time (the skin's
// documents are also read, never changed, by the download setup thread).
//
// Nothing here recurses once per nesting level: an unclosed start tag nests all that
// follows it, so hostile text nests as deep as it is long. Every walk uses the
// nodes' parent links or an explicit work list instead.
//
// The parser keeps entities as written; readers decode a value with XML_DecodeText.
// The writer writes names and values literally: text from outside must be stored
// already encoded.
#pragma once

#include <cstdint>

struct FileStruct;
struct PoolStruct;

enum XMLNodeKind : int32_t {
    XML_KIND_ELEMENT = 1,
    XML_KIND_PROCESSING = 2,  // a tag beginning with '?'
    XML_KIND_DECLARATION = 3, // a tag beginning with '!'
    XML_KIND_ATTRIBUTE = 4,
};

constexpr int32_t XML_NAME_SIZE = 320;
constexpr int32_t XML_INDENT_SIZE = 80;
// Depth limit that means "no limit" to XML_FindByName.
constexpr int32_t XML_ANY_DEPTH = 268435455;

struct XMLNodeStruct {
    char *prefix;             // namespace prefix or null
    char *name;               // in the string pool
    uint32_t nameHash;        // CRC-32 of the name with a-z upper-cased
    int32_t nameLength;
    int32_t kind;             // XMLNodeKind
    char *value;              // text or null
    int32_t valueCapacity;    // bytes the value's storage takes without a new allocation
    XMLNodeStruct *attributes;
    XMLNodeStruct *children;
    XMLNodeStruct *parent;    // null at the top level
    XMLNodeStruct *next;
};

struct XMLStruct {
    const char *tag;
    int32_t searchTrace;
    int32_t parseTrace;
    int32_t keepFileOpen;
    int32_t append;           // parsing adds to the tree instead of replacing it
    int32_t merge;            // parsing merges into the tree (needs append too)
    int32_t lineBreaks;       // 1: lines end with "\n"
    int32_t selfClosing;      // 1: empty elements as " />"
    int32_t dropPrefixes;
    FileStruct *file;
    char fileName[XML_NAME_SIZE];
    int32_t indentWidth;
    char indentText[XML_INDENT_SIZE];
    int32_t nodeCount;
    XMLNodeStruct *root;
    PoolStruct *nodePool;
    PoolStruct *stringPool;
};

// ---- Life cycle and options ---------------------------------------------------
int XML_Create(XMLStruct **handle);
int XML_Destroy(XMLStruct **handle);
int XML_Init(XMLStruct *xml);
int XML_Cleanup(XMLStruct *xml);
// Frees every node and text at once; earlier node and text pointers become invalid.
int XML_Clear(XMLStruct *xml);
int XML_SetAppend(XMLStruct *xml, int32_t value);
int XML_SetMerge(XMLStruct *xml, int32_t value);
int XML_SetNoSelfClose(XMLStruct *xml);
int XML_SetNoNewlines(XMLStruct *xml);
// width 0..79 blanks per level; 0 for anything else.
int XML_SetIndent(XMLStruct *xml, int32_t width);
int XML_GetFileName(XMLStruct *xml, char *name);

// ---- Building ---------------------------------------------------------------------
// A new element under parent (null: the root slot; later top-level elements become
// the root's children), after sibling or at the end. 1.
int XML_AddElement(XMLStruct *xml, XMLNodeStruct *parent, XMLNodeStruct **node, XMLNodeStruct *sibling,
                   const char *name);
// 0 when element already has an attribute of that name (any case).
int XML_AddAttribute(XMLStruct *xml, XMLNodeStruct *element, const char *name, const char *value);
int XML_SetValue(XMLNodeStruct *node, XMLStruct *xml, const char *text);
// The node's value becomes the caller's text, which must outlive the node.
int XML_SetValuePointer(XMLNodeStruct *node, char *text);
int XML_SetProcessingInstruction(XMLNodeStruct *node);
// Frees the node with its children and attributes and unlinks it. 1.
int XML_DeleteNode(XMLStruct *xml, XMLNodeStruct *node);
int XML_AllocString(XMLStruct *xml, int32_t length, char **out);

// ---- Navigation (1 when the result is non-null) ---------------------------------------
int XML_GetRoot(XMLStruct *xml, XMLNodeStruct **node);
int XML_GetFirstChild(XMLNodeStruct *node, XMLNodeStruct **child);
int XML_GetNext(XMLNodeStruct *node, XMLNodeStruct **next);
int XML_GetName(XMLNodeStruct *node, const char **name);
int XML_GetValue(XMLNodeStruct *node, const char **value);
int XML_GetNodeInfo(XMLNodeStruct *node, const char **prefix, const char **name, const char **value);
int XML_CopyValue(XMLNodeStruct *node, char *output, int32_t size);
int XML_GetAttributeAt(XMLNodeStruct *node, int32_t index, XMLNodeStruct **attribute);
int XML_FindAttribute(XMLNodeStruct *node, const char *name, XMLNodeStruct **attribute);
int XML_GetAttributeValue(XMLNodeStruct *node, const char *name, const char **value);
int XML_GetAttributeAtNameValue(XMLNodeStruct *node, int32_t index, const char **name, const char **value);
// The "Size" attribute's value copied into output (320 bytes).
int XML_GetSizeAttribute(XMLNodeStruct *node, char *output);

// ---- Search --------------------------------------------------------------------
// The node at a dotted path such as "a.b.c" among start (null: the root) and its
// following siblings; same-named siblings are tried in order (backtracking).
XMLNodeStruct *XML_Find(XMLStruct *xml, XMLNodeStruct *start, const char *path);
int XML_FindPath(XMLStruct *xml, XMLNodeStruct *start, const char *path, XMLNodeStruct **result, int32_t child);
XMLNodeStruct *XML_FindChildren(XMLStruct *xml, const char *path);
// Shallowest node of that name (first in document order among equals).
int XML_FindByName(XMLStruct *xml, XMLNodeStruct *start, int32_t depthLimit, const char *name, int32_t skipStart,
                   XMLNodeStruct **result);

// ---- Parsing and files ------------------------------------------------------------
// Copies text into the string pool and parses it (replacing, appending or merging by
// the flags). Always yields a tree. 1.
int XML_Parse(XMLStruct *xml, const char *text);
// 0 when the file cannot be opened or read.
int XML_Load(XMLStruct *xml, const char *path);
// 0 when the text does not fit size (one debug-log line).
int XML_Write(XMLStruct *xml, char *buffer, int32_t size, int32_t *length);
// Writes the whole text to path only when it fits the size estimate; otherwise 0 and
// the file is left as it was.
int XML_Save(XMLStruct *xml, const char *path);
int XML_EstimateSize(XMLStruct *xml, int32_t *size);
// Plain text of an encoded value into output (size bytes, always terminated).
// 1 when all was decoded, 0 when the output was too small.
int XML_DecodeText(const char *text, char *output, int32_t size);
int XML_List(XMLStruct *xml);
