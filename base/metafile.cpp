// metafile.cpp — bencode trees: parse, search, build, order and write; the
// enciphered metainfo form. One owner thread per object; no lock.
static const char OzulModulePath[] = ".\\base\\metafile";

#include "base/metafile.h"

#include <cstring>

#include "base/alert.h"
#include "runtime/file.h"
#include "runtime/linked.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/pool.h"
#include "runtime/rc4.h"
#include "runtime/sha1.h"
#include "runtime/thread.h"

static const char MetaFileTag[] = "MetaFileStruct:.\\base\\metafile";
static const char MetaFileMemberTag[] = "MetaFileMemberStruct:.\\base\\metafile";
static const char MetaFileMemberListTag[] = "MetaFileMemberStructLinked:.\\base\\metafile";

// Configuration of the reader. The key deciphers the enciphered form when the
// application names none ("DynamicMetaKey" replaces it through MetaFile_SetKey).
// It is a secret of the deployment: it never goes into a log line.
static const struct {
    // MetaFile_Init copies this into each new object, so a key set on one object leaves every
    // other object on the default.
    const char *defaultKey;
    int32_t membersPerChunk;
    int32_t valueChunkBytes;
} MetaFileConfig = {
    "{6F1D8E42-A93C-4B57-8E0D-35C2F7A91B64}",
    100,
    51200,
};

// An array of eight characters rather than a string literal, so sizeof is exactly 8 and
// MetaFile_Decipher compares no terminating zero.
static const char MetaFileEncipheredTag[8] = {'Z', 'O', 'R', 'V', 'A', 'E', 'M', 'F'};

// A file this large (or larger) cannot be held in one tracked buffer.
static const uint64_t MetaFileMaxFileSize = 0x7FFF0000u;
// Strings must leave room for the value pool's own bookkeeping in 32 bits.
static const int64_t MetaFileMaxStringLength = 0x7FFF0000;
// Digits before ':' and characters between 'i' and 'e'.
static const int32_t MetaFileMaxDigits = 16;

#define METAFILE_CHECK(meta) OZUL_CHECK_OBJECT(meta, MetaFileTag)
#define METAFILE_CHECK_MEMBER(member) OZUL_CHECK_OBJECT(member, MetaFileMemberTag)

// ---- Member lists ---------------------------------------------------------------

const char *MetaFileMemberLinks::TagText()
{
    return MetaFileMemberListTag;
}

// Links member into list right after sibling, or at the end when sibling is null.
static void MetaFile_ListInsertAfter(MetaFileMemberList *list, MetaFileMemberStruct *sibling,
                                     MetaFileMemberStruct *member)
{
    if (sibling)
        Linked_InsertAfter(list, sibling, member);
    else
        Linked_Append(list, member);
}

// A null parent stands for the top level throughout the interface: such members go into the
// object's root list.
static MetaFileMemberList *MetaFile_ListOf(MetaFileStruct *meta, MetaFileMemberStruct *parent)
{
    return parent ? &parent->children : &meta->root;
}

// ---- Life cycle -----------------------------------------------------------------

int MetaFile_Create(MetaFileStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    *handle = nullptr;
    // The tag has to be in place before MetaFile_Init runs, because that method checks it. The
    // caller's handle is filled in only once the object is built.
    auto *meta = static_cast<MetaFileStruct *>(Memory_Alloc(sizeof(MetaFileStruct), OZUL_HERE));
    meta->tag = MetaFileTag;
    MetaFile_Init(meta);
    *handle = meta;
    return 1;
}

int MetaFile_Destroy(MetaFileStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    MetaFileStruct *meta = *handle;
    METAFILE_CHECK(meta);
    *handle = nullptr;
    // Cleanup still checks the tag, so the tag is cleared after it and just before the memory goes
    // back.
    MetaFile_Cleanup(meta);
    meta->tag = nullptr;
    Memory_Free(meta, sizeof(MetaFileStruct), OZUL_HERE);
    return 1;
}

// Sets the defaults and creates the helpers and two pools: one for members of fixed size, one for
// value bytes of varying length. Single members and values are not given back one by one; they
// live until MetaFile_Reset.
int MetaFile_Init(MetaFileStruct *meta)
{
    METAFILE_CHECK(meta);
    meta->pathSeparator = '\\';
    meta->strict = 0;
    meta->enciphered = 0;
    meta->memberCount = 0;
    File_Create(&meta->file);
    SHA1_Create(&meta->sha1);
    RC4_Create(&meta->rc4);
    Pool_Create(&meta->memberPool, OZUL_HERE);
    Pool_SetMemberSize(meta->memberPool, sizeof(MetaFileMemberStruct));
    Pool_SetChunkCount(meta->memberPool, MetaFileConfig.membersPerChunk);
    Pool_Create(&meta->valuePool, OZUL_HERE);
    Pool_SetMemberSize(meta->valuePool, MetaFileConfig.valueChunkBytes);
    Pool_SetChunkCount(meta->valuePool, 1);
    Pool_SetStringMode(meta->valuePool);
    Linked_Init(&meta->root);
    String_Copy(meta->key, METAFILE_KEY_SIZE, MetaFileConfig.defaultKey);
    return 1;
}

// The reset comes first because it needs both pools alive. The helpers are then destroyed in the
// reverse order of their creation in MetaFile_Init.
int MetaFile_Cleanup(MetaFileStruct *meta)
{
    METAFILE_CHECK(meta);
    MetaFile_Reset(meta);
    Pool_Destroy(&meta->valuePool);
    Pool_Destroy(&meta->memberPool);
    RC4_Destroy(&meta->rc4);
    SHA1_Destroy(&meta->sha1);
    File_Destroy(&meta->file);
    return 1;
}

// Drops the whole tree at once through the pools. Every member pointer and value pointer obtained
// earlier is invalid afterwards. The key, the strict flag, the path separator and the file name
// are kept, so an object can load one file after another with the same settings.
int MetaFile_Reset(MetaFileStruct *meta)
{
    METAFILE_CHECK(meta);
    Pool_Reset(meta->memberPool);
    Pool_Reset(meta->valuePool);
    // The members went with their pool, so the list head is simply started afresh instead of
    // unlinking them one at a time.
    Linked_Init(&meta->root);
    meta->memberCount = 0;
    meta->enciphered = 0;
    return 1;
}

int MetaFile_SetStrict(MetaFileStruct *meta, int32_t flag)
{
    METAFILE_CHECK(meta);
    meta->strict = flag;
    return 1;
}

// The mark does not survive MetaFile_Reset, which every load runs first, so it has to be set after
// loading.
int MetaFile_SetEnciphered(MetaFileStruct *meta)
{
    METAFILE_CHECK(meta);
    meta->enciphered = 1;
    return 1;
}

// Takes effect at the next load, since MetaFile_Decipher reads the key there; a reset does not
// touch it.
int MetaFile_SetKey(MetaFileStruct *meta, const char *key)
{
    METAFILE_CHECK(meta);
    OZUL_CHECK_POINTER(key);
    String_Copy(meta->key, METAFILE_KEY_SIZE, key);
    return 1;
}

int MetaFile_SetFileName(MetaFileStruct *meta, const char *name)
{
    METAFILE_CHECK(meta);
    OZUL_CHECK_POINTER(name);
    String_Copy(meta->fileName, METAFILE_NAME_SIZE, name);
    return 1;
}

// The caller's buffer must have room for METAFILE_NAME_SIZE bytes, because no size is passed in.
int MetaFile_GetFileName(MetaFileStruct *meta, char *name)
{
    METAFILE_CHECK(meta);
    OZUL_CHECK_POINTER(name);
    String_Copy(name, METAFILE_NAME_SIZE, meta->fileName);
    return 1;
}

// ---- Members and values -----------------------------------------------------------

int MetaFile_AllocValue(MetaFileStruct *meta, int32_t size, char **out)
{
    METAFILE_CHECK(meta);
    OZUL_CHECK_POINTER(out);
    *out = nullptr;
    // A size of zero or less still yields one zeroed byte, so the caller gets an empty string
    // rather than an empty allocation.
    if (size < 1)
        size = 1;
    auto *value = static_cast<char *>(Pool_Alloc(size, meta->valuePool, OZUL_HERE));
    // The zero fill also supplies the terminator: MetaFile_CopyValue asks for one byte more than
    // it copies and leaves that last byte as it finds it.
    memset(value, 0, static_cast<size_t>(size));
    *out = value;
    return 1;
}

// A copy of length bytes with a zero byte after them.
static char *MetaFile_CopyValue(MetaFileStruct *meta, const void *bytes, int32_t length)
{
    char *value = nullptr;
    MetaFile_AllocValue(meta, length + 1, &value);
    if (length > 0)
        memcpy(value, bytes, static_cast<size_t>(length));
    return value;
}

// The member comes back zeroed and in no list; the caller must link it. The tag and the children
// list are set after the memset, which would otherwise wipe them.
static MetaFileMemberStruct *MetaFile_AllocMember(MetaFileStruct *meta)
{
    auto *member =
        static_cast<MetaFileMemberStruct *>(Pool_Alloc(sizeof(MetaFileMemberStruct), meta->memberPool, OZUL_HERE));
    memset(member, 0, sizeof(*member));
    member->tag = MetaFileMemberTag;
    Linked_Init(&member->children);
    meta->memberCount++;
    return member;
}

// The new member goes right behind the sibling, or to the end of the parent's list when the
// sibling is null. A sibling has to belong to that same parent's list, since the parent alone
// decides which list is changed. The type is left for the caller to set.
int MetaFile_AddMember(MetaFileStruct *meta, MetaFileMemberStruct *parent, MetaFileMemberStruct *sibling,
                       MetaFileMemberStruct **out)
{
    METAFILE_CHECK(meta);
    OZUL_CHECK_POINTER(out);
    *out = nullptr;
    if (parent)
        METAFILE_CHECK_MEMBER(parent);
    if (sibling)
        METAFILE_CHECK_MEMBER(sibling);
    MetaFileMemberStruct *member = MetaFile_AllocMember(meta);
    MetaFile_ListInsertAfter(MetaFile_ListOf(meta, parent), sibling, member);
    *out = member;
    return 1;
}

// The bytes are copied, so the caller keeps its own buffer. A length of 0 is valid and gives a
// member whose value is a single zero byte.
int MetaFile_AddBinary(MetaFileStruct *meta, MetaFileMemberStruct *parent, MetaFileMemberStruct *sibling,
                       MetaFileMemberStruct **out, const void *bytes, int32_t length)
{
    OZUL_CHECK_POINTER(bytes);
    if (length < 0)
        OZUL_FATAL("Invalid binary length (%d)\n", length);
    MetaFile_AddMember(meta, parent, sibling, out);
    (*out)->type = METAFILE_TYPE_STRING;
    (*out)->value = MetaFile_CopyValue(meta, bytes, length);
    (*out)->length = length;
    return 1;
}

// The length is taken from the text's terminator, so data that may contain zero bytes has to go
// through MetaFile_AddBinary.
int MetaFile_AddString(MetaFileStruct *meta, MetaFileMemberStruct *parent, MetaFileMemberStruct *sibling,
                       MetaFileMemberStruct **out, const char *text)
{
    OZUL_CHECK_POINTER(text);
    return MetaFile_AddBinary(meta, parent, sibling, out, text, String_Length(text));
}

int MetaFile_AddInteger(MetaFileStruct *meta, MetaFileMemberStruct *parent, MetaFileMemberStruct *sibling,
                        MetaFileMemberStruct **out, int64_t value)
{
    MetaFile_AddMember(meta, parent, sibling, out);
    return MetaFile_SetInteger(meta, *out, value);
}

// The container starts without children; fill it by passing it as the parent of further calls. For
// a dictionary add a key and then its value, because pairs are kept as neighbouring siblings.
int MetaFile_AddContainer(MetaFileStruct *meta, MetaFileMemberStruct *parent, MetaFileMemberStruct *sibling,
                          MetaFileMemberStruct **out, int32_t type)
{
    if (type != METAFILE_TYPE_DICTIONARY && type != METAFILE_TYPE_LIST)
        OZUL_FATAL("Invalid container type (%d)\n", type);
    MetaFile_AddMember(meta, parent, sibling, out);
    (*out)->type = type;
    return 1;
}

int MetaFile_SetString(MetaFileStruct *meta, MetaFileMemberStruct *member, const char *text)
{
    METAFILE_CHECK(meta);
    METAFILE_CHECK_MEMBER(member);
    OZUL_CHECK_POINTER(text);
    int32_t length = String_Length(text);
    // A fresh copy is taken each time; the former value's storage stays in the pool until the next
    // reset.
    member->value = MetaFile_CopyValue(meta, text, length);
    member->length = length;
    member->type = METAFILE_TYPE_STRING;
    return 1;
}

// Integers are kept as decimal text. A member holding "100" (length 3) that is set to 7 reuses its
// storage and then has length 1; setting it to 25 next allocates again, because only the recorded
// length is known, not the larger storage behind it.
int MetaFile_SetInteger(MetaFileStruct *meta, MetaFileMemberStruct *member, int64_t value)
{
    METAFILE_CHECK(meta);
    METAFILE_CHECK_MEMBER(member);
    char text[32];
    int32_t length = String_Format(text, sizeof(text), "%I64d", value);
    // The old storage holds its length plus a zero byte; reuse it when that is enough.
    if (member->value == nullptr || member->length < length)
        MetaFile_AllocValue(meta, length + 1, &member->value);
    // The terminator is copied along with the digits. Without it, "7" written over "100" would
    // still read as "700" to MetaFile_GetInteger, which converts up to the zero byte.
    memcpy(member->value, text, static_cast<size_t>(length) + 1);
    member->length = length;
    member->type = METAFILE_TYPE_INTEGER;
    return 1;
}

// ---- Loading --------------------------------------------------------------------

// Deciphers the enciphered form in place; answers where the bencoded data starts.
static uint8_t *MetaFile_Decipher(MetaFileStruct *meta, uint8_t *buffer, uint32_t *length)
{
    if (*length <= static_cast<uint32_t>(METAFILE_HEADER_SIZE) ||
        memcmp(buffer, MetaFileEncipheredTag, sizeof(MetaFileEncipheredTag)) != 0)
        return buffer;
    // The version is stored low byte first: the bytes 1 and 0 give version 1.
    int32_t version = buffer[8] | (buffer[9] << 8);
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Detected encrypted meta file version %d", version);
    meta->enciphered = 1;
    // The header stays in front of the data for any other version, so MetaFile_LoadBuffer sees the
    // tag's first letter, which starts no element, and refuses the buffer.
    if (version != 1)
        return buffer;
    uint8_t *data = buffer + METAFILE_HEADER_SIZE;
    *length -= METAFILE_HEADER_SIZE;
    // A stream cipher's state moves on with each byte, so the key is set up anew for each load to
    // start at the beginning of the key stream.
    RC4_Reset(meta->rc4);
    RC4_SetKey(meta->rc4, meta->key, static_cast<uint32_t>(String_Length(meta->key)));
    RC4_Crypt(meta->rc4, data, *length);
    return data;
}

static int MetaFile_StartsElement(uint8_t byte)
{
    return (byte >= '0' && byte <= '9') || byte == 'i' || byte == 'd' || byte == 'l';
}

// Replaces the current tree with the one read from the buffer. The enciphered form is deciphered
// in the caller's own bytes, so the buffer is changed by the call. Values are copied, so it may be
// freed afterwards. When parsing fails, the members read up to that point remain in the tree.
int MetaFile_LoadBuffer(MetaFileStruct *meta, uint8_t *buffer, uint32_t length)
{
    METAFILE_CHECK(meta);
    OZUL_CHECK_POINTER(buffer);
    MetaFile_Reset(meta);
    uint8_t *data = MetaFile_Decipher(meta, buffer, &length);
    // The length is tested first so that data[0] is not read from an empty buffer.
    if (length == 0 || !MetaFile_StartsElement(data[0])) {
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Metafile appears to be corrupt [%d]", length == 0 ? 0 : static_cast<int>(data[0]));
        return 0;
    }
    const uint8_t *cursor = data;
    return MetaFile_Parse(meta, 0, data, &cursor, data + length, nullptr);
}

// The old tree is dropped and the new name stored before the file is opened, so a failed open
// leaves an empty tree that carries the new name.
int MetaFile_LoadFile(MetaFileStruct *meta, const char *name)
{
    METAFILE_CHECK(meta);
    OZUL_CHECK_POINTER(name);
    double started = Time_GetPrecise();
    MetaFile_Reset(meta);
    String_Copy(meta->fileName, METAFILE_NAME_SIZE, name);
    if (!File_Open(meta->file, name, FILE_MODE_READ | FILE_MODE_SHARE_READ)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to open datafile [%s]", name);
        return 0;
    }
    uint64_t size = 0;
    File_GetSize(meta->file, &size);
    if (size >= MetaFileMaxFileSize) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Datafile too large [%s] (%I64u bytes)", name, size);
        File_Close(meta->file);
        return 0;
    }
    // The size limit above makes this cast and the added byte fit 32 bits. The extra byte also
    // means that an empty file still asks for a block of one byte.
    int32_t allocated = static_cast<int32_t>(size) + 1;
    auto *buffer = static_cast<uint8_t *>(Memory_Alloc(allocated, OZUL_HERE));
    int32_t total = 0;
    // A read may deliver less than was asked for, so it is repeated from where it stopped. A
    // failed or empty read ends the loop, and the total then shows that the file came up short.
    while (total < static_cast<int32_t>(size)) {
        int32_t count = 0;
        if (!File_Read(meta->file, buffer + total, static_cast<int32_t>(size) - total, &count) || count <= 0)
            break;
        total += count;
    }
    File_Close(meta->file);
    int result = 0;
    if (total != static_cast<int32_t>(size))
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to read datafile [%s] (%d of %I64u bytes)", name, total, size);
    else
        result = MetaFile_LoadBuffer(meta, buffer, static_cast<uint32_t>(size));
    Memory_Free(buffer, allocated, OZUL_HERE);
    Debug_Log("MetaFile-overall [%.4f secs]\n", Time_GetPrecise() - started);
    return result;
}

// Reads "<digits>:<bytes>" at *cursor.
static int MetaFile_ParseString(MetaFileStruct *meta, const uint8_t **cursor, const uint8_t *end,
                                MetaFileMemberList *list)
{
    const uint8_t *p = *cursor;
    int64_t length = 0;
    int32_t digits = 0;
    // The loop takes in one digit more than is allowed, so a number that is too long is told apart
    // from one of exactly 16 digits. In "4:spam" it stops at the colon with a length of 4.
    while (p < end && *p >= '0' && *p <= '9' && digits <= MetaFileMaxDigits) {
        length = length * 10 + (*p - '0');
        p++;
        digits++;
    }
    if (p >= end || *p != ':' || digits > MetaFileMaxDigits) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Failed on string read [%d:%c]", digits, p < end ? static_cast<int>(*p) : ' ');
        *cursor = p;
        return 0;
    }
    p++;
    // 16 digits fit 64 bits; the length is checked against what remains before any
    // byte is read or stored.
    if (length > MetaFileMaxStringLength) {
        char shown[MetaFileMaxDigits + 1];
        // The digits are followed by other data, not by a zero byte, so they are copied out for
        // the message. At most 16 get this far, which leaves room for the terminator.
        memcpy(shown, *cursor, static_cast<size_t>(digits));
        shown[digits] = 0;
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Field length invalid [%I64d:%s]", length, shown);
        *cursor = p;
        return 0;
    }
    // Comparing with the distance left avoids forming a pointer beyond the buffer. A length that
    // equals the distance is accepted, as is "0:" at the very end.
    if (length > end - p) {
        *cursor = end;
        return 0;
    }
    // The member is created only after all checks have passed, so a refused string leaves no
    // half-filled member in the list.
    MetaFileMemberStruct *member = MetaFile_AllocMember(meta);
    member->type = METAFILE_TYPE_STRING;
    member->length = static_cast<int32_t>(length);
    member->value = MetaFile_CopyValue(meta, p, member->length);
    MetaFile_ListInsertAfter(list, nullptr, member);
    *cursor = p + length;
    return 1;
}

// Reads "i[-]<digits>e" at *cursor; the text is kept as written.
static int MetaFile_ParseInteger(MetaFileStruct *meta, const uint8_t **cursor, const uint8_t *end,
                                 MetaFileMemberList *list)
{
    const uint8_t *text = *cursor + 1;
    const uint8_t *p = text;
    if (p < end && *p == '-')
        p++;
    // The sign counts towards the limit of 16 characters, so a negative number has at most 15
    // digits. "i-42e" yields the text "-42" and moves the cursor past the 'e'.
    while (p < end && *p >= '0' && *p <= '9' && p - text <= MetaFileMaxDigits)
        p++;
    int32_t characters = static_cast<int32_t>(p - text);
    if (p >= end || *p != 'e' || characters > MetaFileMaxDigits) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Failed on integer read [%d:%c]", characters, p < end ? static_cast<int>(*p) : ' ');
        *cursor = p;
        return 0;
    }
    MetaFileMemberStruct *member = MetaFile_AllocMember(meta);
    member->type = METAFILE_TYPE_INTEGER;
    member->length = characters;
    member->value = MetaFile_CopyValue(meta, text, characters);
    MetaFile_ListInsertAfter(list, nullptr, member);
    *cursor = p + 1;
    return 1;
}

// Reads elements into the parent's list until this level ends, calling itself for each list or
// dictionary. All levels share one cursor, so the caller goes on exactly where the nested level
// stopped. Keys and values of a dictionary are stored alike, as alternating siblings. The start is
// used only for offsets in messages.
int MetaFile_Parse(MetaFileStruct *meta, int32_t depth, const uint8_t *start, const uint8_t **cursor,
                   const uint8_t *end, MetaFileMemberStruct *parent)
{
    METAFILE_CHECK(meta);
    OZUL_CHECK_POINTER(start);
    OZUL_CHECK_POINTER(cursor);
    OZUL_CHECK_POINTER(*cursor);
    MetaFileMemberList *list = MetaFile_ListOf(meta, parent);
    while (*cursor < end) {
        uint8_t byte = **cursor;
        if (byte >= '0' && byte <= '9') {
            if (!MetaFile_ParseString(meta, cursor, end, list))
                return 0;
        } else if (byte == 'i') {
            if (!MetaFile_ParseInteger(meta, cursor, end, list))
                return 0;
        } else if (byte == 'l' || byte == 'd') {
            // Each nested container costs a level of recursion, so this limit bounds the stack
            // whatever the input says.
            if (depth >= METAFILE_MAX_DEPTH) {
                Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Metafile nested too deeply at %d [%d]", static_cast<int32_t>(*cursor - start),
                            METAFILE_MAX_DEPTH);
                return 0;
            }
            const uint8_t *opening = *cursor;
            MetaFileMemberStruct *container = MetaFile_AllocMember(meta);
            container->type = byte == 'd' ? METAFILE_TYPE_DICTIONARY : METAFILE_TYPE_LIST;
            MetaFile_ListInsertAfter(list, nullptr, container);
            (*cursor)++;
            if (!MetaFile_Parse(meta, depth + 1, start, cursor, end, container))
                return 0;
            // The digest covers the container's bytes as they stand in the input, from its opening
            // letter through its closing 'e'. Hashing starts only after the children are read,
            // because nested containers use the same SHA-1 object and would disturb a hash already
            // under way.
            SHA1_Init(meta->sha1);
            SHA1_Update(meta->sha1, opening, static_cast<uint32_t>(*cursor - opening));
            SHA1_Final(meta->sha1);
            SHA1_GetDigest(meta->sha1, container->digest, sizeof(container->digest));
        } else if (byte == 'e') {
            (*cursor)++;
            // The 'e' closes the current container. At depth 0 it ends the whole parse with
            // success.
            return 1;
        } else if (byte == 0) {
            // The data ends here; the enclosing levels see the same byte and end too.
            return 1;
        } else {
            int32_t offset = static_cast<int32_t>(*cursor - start);
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unknown field type at %d [%d:%c] %d", offset, static_cast<int>(byte),
                        static_cast<int>(byte), depth);
            // Strict mode rejects the file here. Otherwise what was read so far is kept, and
            // moving the cursor to the end makes the enclosing levels finish as well.
            if (meta->strict)
                return 0;
            *cursor = end;
            return 1;
        }
    }
    return *cursor == end;
}

// ---- Reading the tree -----------------------------------------------------------

int MetaFile_GetRoot(MetaFileStruct *meta, MetaFileMemberStruct **out)
{
    METAFILE_CHECK(meta);
    OZUL_CHECK_POINTER(out);
    *out = meta->root.first;
    // The answer is 0 for an empty tree. Further members of the top level follow through
    // MetaFile_GetNext.
    return *out != nullptr;
}

// For a dictionary this is the first key; MetaFile_GetNext then leads to its value, to the second
// key, and so on.
int MetaFile_GetChild(MetaFileMemberStruct *member, MetaFileMemberStruct **out)
{
    METAFILE_CHECK_MEMBER(member);
    OZUL_CHECK_POINTER(out);
    *out = member->children.first;
    return *out != nullptr;
}

int MetaFile_GetNext(MetaFileMemberStruct *member, MetaFileMemberStruct **out)
{
    METAFILE_CHECK_MEMBER(member);
    OZUL_CHECK_POINTER(out);
    *out = member->links.next;
    return *out != nullptr;
}

int MetaFile_GetType(MetaFileMemberStruct *member, int32_t *type)
{
    METAFILE_CHECK_MEMBER(member);
    OZUL_CHECK_POINTER(type);
    *type = member->type;
    return 1;
}

// Only the type changes. Value, length and children stay, so a member that becomes a dictionary
// has its existing children taken as key and value pairs.
int MetaFile_SetType(MetaFileMemberStruct *member, int32_t type)
{
    METAFILE_CHECK_MEMBER(member);
    member->type = type;
    return 1;
}

// The pointer is lent, not copied, and is null for a member that never got a value. The length
// does not count the terminator.
int MetaFile_GetValue(MetaFileMemberStruct *member, const char **value, int32_t *length)
{
    METAFILE_CHECK_MEMBER(member);
    OZUL_CHECK_POINTER(value);
    OZUL_CHECK_POINTER(length);
    *value = member->value;
    *length = member->length;
    return 1;
}

// The pointer itself is stored, so the bytes must live as long as the member; storage from
// MetaFile_AllocValue does. It must be writable and hold a byte beyond the length, because
// MetaFile_SetInteger may write into it. The type is left unchanged.
int MetaFile_SetValue(MetaFileMemberStruct *member, char *value, int32_t length)
{
    METAFILE_CHECK_MEMBER(member);
    OZUL_CHECK_POINTER(value);
    member->value = value;
    member->length = length;
    return 1;
}

// The caller's buffer needs 16 bytes. Longer values are cut without notice: one of 20 characters
// gives its first 15 and still answers 1.
int MetaFile_GetString(MetaFileMemberStruct *member, char *text)
{
    METAFILE_CHECK_MEMBER(member);
    OZUL_CHECK_POINTER(text);
    text[0] = 0;
    if (member->type != METAFILE_TYPE_STRING || member->value == nullptr)
        return 0;
    int32_t length = member->length < 15 ? member->length : 15;
    memcpy(text, member->value, static_cast<size_t>(length));
    text[length] = 0;
    return 1;
}

// A stored 0 and a member that is no integer both give the value 0; only the return value tells
// them apart.
int MetaFile_GetInteger(MetaFileMemberStruct *member, int64_t *value)
{
    METAFILE_CHECK_MEMBER(member);
    OZUL_CHECK_POINTER(value);
    *value = 0;
    if (member->type != METAFILE_TYPE_INTEGER || member->value == nullptr)
        return 0;
    *value = String_AtoI64(member->value);
    return 1;
}

// Only parsing fills the digest. It is not recalculated when the container is edited or sorted,
// and it stays zero for members built by hand.
int MetaFile_GetSha1(MetaFileMemberStruct *member, uint8_t *digest)
{
    METAFILE_CHECK_MEMBER(member);
    OZUL_CHECK_POINTER(digest);
    memcpy(digest, member->digest, sizeof(member->digest));
    return 1;
}

// Joins the list's strings with the path separator; the caller's buffer must hold
// METAFILE_NAME_SIZE bytes. The elements "a" and "b.txt" give a\b.txt. On failure the path is
// emptied, so no partial path is left behind.
int MetaFile_GetPath(MetaFileStruct *meta, MetaFileMemberStruct *list, char *path)
{
    METAFILE_CHECK(meta);
    METAFILE_CHECK_MEMBER(list);
    OZUL_CHECK_POINTER(path);
    path[0] = 0;
    if (list->type != METAFILE_TYPE_LIST) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Member is not a list");
        return 0;
    }
    int32_t used = 0;
    for (MetaFileMemberStruct *element = list->children.first; element; element = element->links.next) {
        if (element->type != METAFILE_TYPE_STRING) {
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Invalid member type in path [%d]", element->type);
            path[0] = 0;
            return 0;
        }
        // Counts the text so far, a separator unless this is the first element, the element and
        // the terminator. For "b.txt" after "a" that is 1 + 1 + 5 + 1 = 8. The sum is made in 64
        // bits because an element's length alone can come close to the 32-bit limit.
        int64_t needed = int64_t{used} + (used > 0 ? 1 : 0) + element->length + 1;
        if (needed > METAFILE_NAME_SIZE) {
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Out of path space");
            path[0] = 0;
            return 0;
        }
        if (used > 0)
            path[used++] = meta->pathSeparator;
        memcpy(path + used, element->value, static_cast<size_t>(element->length));
        used += element->length;
        path[used] = 0;
    }
    return 1;
}

// Letters compare without regard to case, for ASCII only. The type is not looked at, so a value
// with the same text matches just as a key does. Parsed containers have length 0 and so never
// match, nor does an empty key.
static int MetaFile_MatchesKey(const MetaFileMemberStruct *member, const char *key, int32_t keyLength)
{
    if (member->length <= 0 || member->length != keyLength || member->value == nullptr)
        return 0;
    for (int32_t i = 0; i < keyLength; i++) {
        char a = member->value[i], b = key[i];
        if (a >= 'a' && a <= 'z')
            a = static_cast<char>(a - 32);
        if (b >= 'a' && b <= 'z')
            b = static_cast<char>(b - 32);
        if (a != b)
            return 0;
    }
    return 1;
}

// Depth first over member, its following siblings and their descendants. Parsed trees
// nest at most METAFILE_MAX_DEPTH deep, so the recursion is bounded.
static void MetaFile_FindRecursive(MetaFileMemberStruct *member, const char *key, int32_t keyLength, int32_t depth,
                                   int32_t *bestDepth, MetaFileMemberStruct **best)
{
    for (; member; member = member->links.next) {
        // A match lowers the depth limit for the rest of the search and ends this sibling list. A
        // later match in another list still replaces it when it is no deeper: one found at depth 2
        // gives way to one at depth 1, and also to a later one at depth 2.
        if (MetaFile_MatchesKey(member, key, keyLength) && depth <= *bestDepth) {
            *best = member;
            *bestDepth = depth;
            return;
        }
        // Children lie one level deeper, so they are visited only while that level is still within
        // the limit.
        if (depth < *bestDepth && member->children.first)
            MetaFile_FindRecursive(member->children.first, key, keyLength, depth + 1, bestDepth, best);
    }
}

// Searches start itself, its following siblings and what lies below them, or the whole tree when
// start is null. A maxDepth of 0 stays on the starting level. For a dictionary entry the result is
// the key member; its value is the next sibling.
int MetaFile_Find(MetaFileStruct *meta, MetaFileMemberStruct *start, const char *key, int32_t maxDepth,
                  MetaFileMemberStruct **out)
{
    METAFILE_CHECK(meta);
    OZUL_CHECK_POINTER(key);
    OZUL_CHECK_POINTER(out);
    *out = nullptr;
    if (start)
        METAFILE_CHECK_MEMBER(start);
    else
        start = meta->root.first;
    int32_t bestDepth = maxDepth;
    MetaFile_FindRecursive(start, key, String_Length(key), 0, &bestDepth, out);
    return *out != nullptr;
}

static void MetaFile_DumpMembers(const MetaFileMemberStruct *member, int32_t depth)
{
    for (; member; member = member->links.next) {
        uint32_t identity = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(member));
        if (member->type == METAFILE_TYPE_DICTIONARY || member->type == METAFILE_TYPE_LIST) {
            char hex[48];
            // The 20 bytes of a SHA-1 digest become 40 hex characters, which fit the 48-byte
            // buffer with their terminator.
            String_BytesToHex(member->digest, hex, sizeof(member->digest), sizeof(hex));
            Debug_LogIndent(depth, "[%.8X] %d:%7d SHA1:%s\n", identity, member->type, member->length, hex);
            MetaFile_DumpMembers(member->children.first, depth + 1);
        } else if (member->value && member->length < 1000) {
            Debug_LogIndent(depth, "[%.8X] %d:%7d[%s]\n", identity, member->type, member->length, member->value);
        } else {
            Debug_LogIndent(depth, "[%.8X] %d:%7d\n", identity, member->type, member->length);
        }
    }
}

int MetaFile_Dump(MetaFileStruct *meta)
{
    METAFILE_CHECK(meta);
    Debug_Log("\nListing of [%s] ----\n", meta->fileName);
    if (meta->root.first == nullptr)
        Debug_Log("MetaFile is empty\n");
    else
        MetaFile_DumpMembers(meta->root.first, 0);
    return 1;
}

// ---- Ordering -------------------------------------------------------------------

// Keys compare bytewise as unsigned bytes; on a common prefix the shorter sorts first.
static int MetaFile_CompareMembers(const MetaFileMemberStruct *a, const MetaFileMemberStruct *b)
{
    // For "ab" and "abc" the two common bytes are equal, so the lengths decide and "ab" comes
    // first. Nothing is compared when either key is empty, so its value pointer is not used.
    int32_t common = a->length < b->length ? a->length : b->length;
    if (common > 0) {
        int order = memcmp(a->value, b->value, static_cast<size_t>(common));
        if (order != 0)
            return order;
    }
    return a->length < b->length ? -1 : (a->length > b->length ? 1 : 0);
}

// A dictionary's pairs are ordered by their keys, each value staying right after its
// key: the values wait in their key's (otherwise empty) children list while the
// keys are sorted alone, then go back behind them. Keys that are containers (only
// hostile input has them) leave the dictionary as it is.
static void MetaFile_SortMembers(MetaFileMemberList *list)
{
    // Fewer than three members make at most one pair, which needs no ordering.
    if (Linked_GetCount(list) < 3)
        return;
    for (MetaFileMemberStruct *key = Linked_GetFirst(list); key; key = key->links.next) {
        if (Linked_GetCount(&key->children) != 0) {
            Debug_Log("MetaFile dictionary with a container key left unordered\n");
            return;
        }
        // This step passes over the value and the loop's own step goes on to the next key, so only
        // keys are tested.
        if (key->links.next)
            key = key->links.next;
    }
    for (MetaFileMemberStruct *key = Linked_GetFirst(list); key; key = key->links.next) {
        MetaFileMemberStruct *value = key->links.next;
        if (value) {
            // A member has one set of links, so it must leave the dictionary before it can join
            // the key's list. With the value gone, the key's next link already points to the next
            // key.
            Linked_Unlink(list, value);
            Linked_Append(&key->children, value);
        }
    }
    // Only keys are in the list now. For the members b, 1, a, 2 it holds b and a; sorting gives a
    // and b, and the loop below restores a, 2, b, 1.
    Linked_Sort(list, MetaFile_CompareMembers);
    for (MetaFileMemberStruct *key = Linked_GetFirst(list); key;) {
        MetaFileMemberStruct *value = Linked_GetFirst(&key->children);
        // A dictionary with an odd number of members has one key without a value, and sorting may
        // have put it anywhere in the list.
        if (value == nullptr) {
            key = key->links.next;
            continue;
        }
        Linked_Unlink(&key->children, value);
        Linked_InsertAfter(list, key, value);
        key = value->links.next;
    }
}

// Visits every container, so dictionaries inside lists are ordered too. Lists keep their own
// order, since it is part of their content.
static void MetaFile_Sort(MetaFileMemberStruct *member)
{
    for (; member; member = member->links.next) {
        if (member->type == METAFILE_TYPE_DICTIONARY)
            MetaFile_SortMembers(&member->children);
        if (member->children.first)
            MetaFile_Sort(member->children.first);
    }
}

// ---- Writing --------------------------------------------------------------------

struct MetaFileWriter {
    uint8_t *buffer;
    int32_t size;
    int32_t used;
};

// Does no check of its own: the caller must have made sure that the bytes fit.
static int MetaFile_WriteBytes(MetaFileWriter *writer, const void *bytes, int32_t length)
{
    memcpy(writer->buffer + writer->used, bytes, static_cast<size_t>(length));
    writer->used += length;
    return 1;
}

static int MetaFile_WriteMembers(MetaFileWriter *writer, const MetaFileMemberStruct *member)
{
    for (; member; member = member->links.next) {
        int32_t room = writer->size - writer->used;
        // Past this point at least 101 bytes are free, so a length prefix of at most 11 characters
        // or a container's opening letter needs no check of its own.
        if (room <= 100) {
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Out of buffer space (%d <= %d)", room, 100);
            return 0;
        }
        char prefix[32];
        switch (member->type) {
        case METAFILE_TYPE_STRING: {
            // A member typed by hand may have no value yet: it writes as an empty string.
            int32_t length = member->value ? member->length : 0;
            int32_t prefixLength = String_Format(prefix, sizeof(prefix), "%d:", length);
            MetaFile_WriteBytes(writer, prefix, prefixLength);
            // The room is measured again after the prefix, and one byte must stay free. With 101
            // bytes left and the prefix "97:", 98 remain and the 97 bytes fit; a string of 98
            // would be refused.
            room = writer->size - writer->used;
            if (length >= room) {
                Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Out of buffer space (%d <= %d)", room, length);
                return 0;
            }
            if (length > 0)
                MetaFile_WriteBytes(writer, member->value, length);
            break;
        }
        case METAFILE_TYPE_INTEGER:
            // An integer's text is at most 20 characters; the 101 free bytes hold it.
            MetaFile_WriteBytes(writer, "i", 1);
            if (member->value)
                MetaFile_WriteBytes(writer, member->value, member->length < 64 ? member->length : 64);
            MetaFile_WriteBytes(writer, "e", 1);
            break;
        case METAFILE_TYPE_DICTIONARY:
        case METAFILE_TYPE_LIST:
            MetaFile_WriteBytes(writer, member->type == METAFILE_TYPE_DICTIONARY ? "d" : "l", 1);
            if (!MetaFile_WriteMembers(writer, member->children.first))
                return 0;
            // Several containers can close one after another without passing the check at the top
            // of the loop, so each closing letter needs its own.
            if (writer->used >= writer->size) {
                Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Out of buffer space (%d <= %d)", 0, 100);
                return 0;
            }
            MetaFile_WriteBytes(writer, "e", 1);
            break;
        default:
            break;
        }
    }
    return 1;
}

// The buffer must hold METAFILE_WRITE_SIZE bytes, whatever the length held before the call, since
// that is only an output. On failure the length is 0, although part of the buffer may already be
// written.
int MetaFile_WriteBuffer(MetaFileStruct *meta, uint8_t *buffer, int32_t *length)
{
    METAFILE_CHECK(meta);
    OZUL_CHECK_POINTER(buffer);
    OZUL_CHECK_POINTER(length);
    *length = 0;
    if (meta->root.first == nullptr) {
        Debug_Log("MetaFile is empty\n");
        return 0;
    }
    // Sorting rearranges the tree itself, not a copy, so a later walk meets the dictionary entries
    // in key order.
    MetaFile_Sort(meta->root.first);
    MetaFileWriter writer = {buffer, METAFILE_WRITE_SIZE, 0};
    if (!MetaFile_WriteMembers(&writer, meta->root.first))
        return 0;
    *length = writer.used;
    return 1;
}
