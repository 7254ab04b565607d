// metafile.h — the engine's one reader and writer of bencoded data: metainfo files,
// tracker and scrape answers, DHT messages and the enciphered option block.
// A MetaFileStruct has no lock: each owner uses its own object on one thread at a time.
//
// Parsed data is outside input. The parser bounds its nesting (METAFILE_MAX_DEPTH),
// checks every string length against the bytes that remain in 64-bit arithmetic and
// answers 0 with an alert for anything it refuses; it never reads past the data.
#pragma once

#include <cstdint>

#include "runtime/linked.h"

struct FileStruct;
struct PoolStruct;
struct RC4Struct;
struct SHA1Struct;

enum MetaFileType : int32_t {
    METAFILE_TYPE_NONE = 0,
    METAFILE_TYPE_STRING = 1,
    METAFILE_TYPE_INTEGER = 2,
    METAFILE_TYPE_DICTIONARY = 3,
    METAFILE_TYPE_LIST = 4,
};

// Containers nested deeper than this are refused (real metainfo nests 4 or 5 deep).
constexpr int32_t METAFILE_MAX_DEPTH = 64;
constexpr int32_t METAFILE_NAME_SIZE = 320;
constexpr int32_t METAFILE_KEY_SIZE = 256;
// The enciphered form: 8-byte tag, u16 little-endian version, then the RC4 stream.
constexpr int32_t METAFILE_HEADER_SIZE = 10;
// MetaFile_WriteBuffer writes into this many bytes of the caller's buffer.
constexpr int32_t METAFILE_WRITE_SIZE = 512;
// Sibling search depth meaning "anywhere".
constexpr int32_t METAFILE_ANY_DEPTH = 268435455;

struct MetaFileMemberStruct;

// Members link into the root list or their container's children list.
struct MetaFileMemberLinks {
    using Member = MetaFileMemberStruct;
    static const char *TagText();
    static LinkedLinks<MetaFileMemberStruct> &Of(MetaFileMemberStruct *member);
};
using MetaFileMemberList = LinkedList<MetaFileMemberLinks>;

// One node of the tree. Members and values live in the object's two pools until the
// next reset; they are never freed one by one.
struct MetaFileMemberStruct {
    const char *tag;
    int32_t type;            // MetaFileType
    char *value;             // string bytes (zero after them) or integer text; containers: null
    int32_t length;          // string: byte count; integer: characters
    uint8_t digest[20];      // containers: SHA-1 of the raw bytes from the letter through 'e'
    MetaFileMemberList children; // dictionary: key, value, key, value ...; list: elements
    LinkedLinks<MetaFileMemberStruct> links; // next and previous sibling
};

inline LinkedLinks<MetaFileMemberStruct> &MetaFileMemberLinks::Of(MetaFileMemberStruct *member)
{
    return member->links;
}

struct MetaFileStruct {
    const char *tag;
    char fileName[METAFILE_NAME_SIZE];
    char pathSeparator;
    FileStruct *file;
    int32_t strict;          // 1: a byte that starts no element fails the parse
    int32_t enciphered;      // the last loaded buffer carried the enciphered header
    char key[METAFILE_KEY_SIZE]; // never logged
    int32_t memberCount;
    MetaFileMemberList root;
    RC4Struct *rc4;
    PoolStruct *memberPool;
    SHA1Struct *sha1;
    PoolStruct *valuePool;
};

// ---- Life cycle and settings ------------------------------------------------
// Allocates, tags and initialises an empty object (default key, separator '\'). 1.
int MetaFile_Create(MetaFileStruct **handle);
// Clears the handle, cleans up and frees the object. 1.
int MetaFile_Destroy(MetaFileStruct **handle);
int MetaFile_Init(MetaFileStruct *meta);
int MetaFile_Cleanup(MetaFileStruct *meta);
// Empties the tree and both pools at once; member count and enciphered flag 0. 1.
int MetaFile_Reset(MetaFileStruct *meta);
int MetaFile_SetStrict(MetaFileStruct *meta, int32_t flag);
int MetaFile_SetEnciphered(MetaFileStruct *meta);
// Copies at most 255 characters of key into the key string. 1.
int MetaFile_SetKey(MetaFileStruct *meta, const char *key);
int MetaFile_SetFileName(MetaFileStruct *meta, const char *name);
// Copies the file name into name (METAFILE_NAME_SIZE bytes). 1.
int MetaFile_GetFileName(MetaFileStruct *meta, char *name);

// ---- Loading ----------------------------------------------------------------
// Resets, deciphers an enciphered buffer in place (the caller's bytes change) and
// parses. 1 when the parse succeeded; 0 after an alert otherwise (the tree is then
// not to be used).
int MetaFile_LoadBuffer(MetaFileStruct *meta, uint8_t *buffer, uint32_t length);
// Stores the name, reads the whole file and loads it. 0 when the file cannot be
// opened or read, or is too large for one buffer.
int MetaFile_LoadFile(MetaFileStruct *meta, const char *name);
// Parses elements from *cursor up to end into parent's children (null: the root
// list), depth levels below the top; advances *cursor. 1 on success.
int MetaFile_Parse(MetaFileStruct *meta, int32_t depth, const uint8_t *start, const uint8_t **cursor,
                   const uint8_t *end, MetaFileMemberStruct *parent);

// ---- Reading the tree -----------------------------------------------------------
// Each answers 1 with *out set, or 0 with *out null.
int MetaFile_GetRoot(MetaFileStruct *meta, MetaFileMemberStruct **out);
int MetaFile_GetChild(MetaFileMemberStruct *member, MetaFileMemberStruct **out);
int MetaFile_GetNext(MetaFileMemberStruct *member, MetaFileMemberStruct **out);
int MetaFile_GetType(MetaFileMemberStruct *member, int32_t *type);
int MetaFile_SetType(MetaFileMemberStruct *member, int32_t type);
int MetaFile_GetValue(MetaFileMemberStruct *member, const char **value, int32_t *length);
// Stores value (must not be null: fatal) and length as they are. 1.
int MetaFile_SetValue(MetaFileMemberStruct *member, char *value, int32_t length);
// String members: copies at most 15 characters into text (16 bytes). 0 and an empty
// text for any other type.
int MetaFile_GetString(MetaFileMemberStruct *member, char *text);
// Integer members: the text's leading number. 0 with *value 0 for other types.
int MetaFile_GetInteger(MetaFileMemberStruct *member, int64_t *value);
int MetaFile_GetSha1(MetaFileMemberStruct *member, uint8_t *digest);
// Joins the string elements of a list with the path separator into path (320 bytes).
int MetaFile_GetPath(MetaFileStruct *meta, MetaFileMemberStruct *list, char *path);
// Shallowest member at most maxDepth below start (null: the first root member) whose
// value equals key without ASCII case. For a dictionary key, the value is its next.
int MetaFile_Find(MetaFileStruct *meta, MetaFileMemberStruct *start, const char *key, int32_t maxDepth,
                  MetaFileMemberStruct **out);
// Lists the tree in the debug log. 1.
int MetaFile_Dump(MetaFileStruct *meta);

// ---- Building and writing ---------------------------------------------------------
// Each adds a member to parent's children (null: the root list), directly after
// sibling or at the end when sibling is null. 1.
int MetaFile_AddMember(MetaFileStruct *meta, MetaFileMemberStruct *parent, MetaFileMemberStruct *sibling,
                       MetaFileMemberStruct **out);
int MetaFile_AddString(MetaFileStruct *meta, MetaFileMemberStruct *parent, MetaFileMemberStruct *sibling,
                       MetaFileMemberStruct **out, const char *text);
int MetaFile_AddBinary(MetaFileStruct *meta, MetaFileMemberStruct *parent, MetaFileMemberStruct *sibling,
                       MetaFileMemberStruct **out, const void *bytes, int32_t length);
int MetaFile_AddInteger(MetaFileStruct *meta, MetaFileMemberStruct *parent, MetaFileMemberStruct *sibling,
                        MetaFileMemberStruct **out, int64_t value);
int MetaFile_AddContainer(MetaFileStruct *meta, MetaFileMemberStruct *parent, MetaFileMemberStruct *sibling,
                          MetaFileMemberStruct **out, int32_t type);
int MetaFile_SetString(MetaFileStruct *meta, MetaFileMemberStruct *member, const char *text);
int MetaFile_SetInteger(MetaFileStruct *meta, MetaFileMemberStruct *member, int64_t value);
// size bytes from the value pool, zero-filled. 1.
int MetaFile_AllocValue(MetaFileStruct *meta, int32_t size, char **out);
// Orders every dictionary by key and writes the tree into buffer (at least
// METAFILE_WRITE_SIZE bytes). 0 when the tree is empty or the text does not fit.
int MetaFile_WriteBuffer(MetaFileStruct *meta, uint8_t *buffer, int32_t *length);
