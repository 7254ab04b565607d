// mstring.cpp — managed strings (mstring.h).
//
// Block: header {length, capacity, check} | text (capacity + 1) | guard (4 bytes,
// kept right after the terminator of the current length). The check word stays
// 32 bits on 64-bit builds so the overhead of 17 bytes and the capacities hold.
#include "runtime/mstring.h"

#include <cstring>

#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"

static const char OzulModulePath[] = ".\\mstring";

static const char ManagedStringClass[] = "ManagedString";

// Misuse is reported at the caller's location, which every operation is given.
#define MSTRING_FATAL(file, line, ...)                                                                       \
    do {                                                                                                     \
        Debug_SetLocation(file, line);                                                                       \
        Debug_Abort(__VA_ARGS__);                                                                            \
    } while (0)

static inline ManagedStringHeader *ManagedString_GetText(char *text)
{
    return reinterpret_cast<ManagedStringHeader *>(text - sizeof(ManagedStringHeader));
}

static inline char *ManagedString_TextOf(ManagedStringHeader *header)
{
    return reinterpret_cast<char *>(header + 1);
}

static inline uint32_t ManagedString_CheckWord(const ManagedStringHeader *header)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(header) ^ reinterpret_cast<uintptr_t>(ManagedStringClass));
}

static inline int32_t ManagedString_BlockSize(int32_t capacity)
{
    return capacity + MANAGED_STRING_OVERHEAD;
}

// Writes the terminator and the guard after the current length.
static void ManagedString_Seal(ManagedStringHeader *header)
{
    char *text = ManagedString_TextOf(header);
    text[header->length] = 0;
    std::memcpy(text + header->length + 1, &header->check, sizeof header->check);
}

// A block for at least n characters: n + 17 rounded up to 64 bytes.
static ManagedStringHeader *ManagedString_Allocate(int64_t n, const char *file, int32_t line)
{
    int64_t size = (n + MANAGED_STRING_OVERHEAD + MANAGED_STRING_ROUNDING - 1) & ~int64_t{MANAGED_STRING_ROUNDING - 1};
    if (n < 0 || size > INT32_MAX)
        MSTRING_FATAL(file, line, "Managed string too large (%I64d) at %s:%d\n", n, file, line);
    auto *header = static_cast<ManagedStringHeader *>(Memory_Alloc(static_cast<int32_t>(size), file, line));
    header->length = 0;
    header->capacity = static_cast<int32_t>(size) - MANAGED_STRING_OVERHEAD;
    header->check = ManagedString_CheckWord(header);
    ManagedString_Seal(header);
    return header;
}

// The text's start is overwritten so that a stale pointer shows it was freed.
static void ManagedString_Free(ManagedStringHeader *header, const char *file, int32_t line)
{
    std::memcpy(ManagedString_TextOf(header), "BAADF00D", 8);
    header->check = 0;
    Memory_Free(header, ManagedString_BlockSize(header->capacity), file, line);
}

ManagedStringHeader *ManagedString_Validate(char **handle, const char *file, int32_t line)
{
    if (handle == nullptr || *handle == nullptr)
        MSTRING_FATAL(file, line, "Pointer is NULL\nManaged string handle at %s:%d\n", file, line);
    ManagedStringHeader *header = ManagedString_GetText(*handle);
    if (header->check != ManagedString_CheckWord(header))
        MSTRING_FATAL(file, line, "Assertion failed ((intptr)InternalString->ClassCheck == ((intptr)\"ManagedString\" ^ "
                    "(intptr)InternalString))\nInvalid pointer to ManagedString at %s:%d\n",
                    file, line);
    char *text = ManagedString_TextOf(header);
    // A length outside the block can only come from a damaged header.
    if (header->length < 0 || header->length > header->capacity || text[header->length] != 0)
        MSTRING_FATAL(file, line, "Assertion failed (Buffer[InternalString->Length] == 0)\nTerminating zero was corrupted at "
                    "%s:%d\n",
                    file, line);
    if (!Memory_Compare(&header->check, text + header->length + 1, sizeof header->check))
        MSTRING_FATAL(file, line, "Assertion failed (Memory_Compare(&InternalString->ClassCheck, &Buffer[InternalString->Length "
                    "+ 1], sizeof(ochandle)) == TRUE)\nManaged string guard corrupted at %s:%d\n",
                    file, line);
    return header;
}

// Room for n characters: the block stays when it fits, else a block for n + 10 %
// replaces it (the text copied only when keep is set).
static ManagedStringHeader *ManagedString_Reserve(char **handle, int64_t n, int keep, const char *file,
                                                 int32_t line)
{
    ManagedStringHeader *header = ManagedString_GetText(*handle);
    if (n <= header->capacity)
        return header;
    if (n > INT32_MAX)
        MSTRING_FATAL(file, line, "Managed string too large (%I64d) at %s:%d\n", n, file, line);
    ManagedStringHeader *grown = ManagedString_Allocate(n + n / 10, file, line);
    if (keep) {
        std::memcpy(ManagedString_TextOf(grown), *handle, static_cast<size_t>(header->length));
        grown->length = header->length;
        ManagedString_Seal(grown);
    }
    ManagedString_Free(header, file, line);
    *handle = ManagedString_TextOf(grown);
    return grown;
}

int ManagedString_Create(const char *file, int32_t line, char **handle)
{
    if (handle == nullptr)
        MSTRING_FATAL(file, line, "Pointer is NULL\nManaged string handle at %s:%d\n", file, line);
    *handle = ManagedString_TextOf(ManagedString_Allocate(0, file, line));
    return 1;
}

int ManagedString_Destroy(const char *file, int32_t line, char **handle)
{
    ManagedStringHeader *header = ManagedString_Validate(handle, file, line);
    ManagedString_Free(header, file, line);
    *handle = nullptr;
    return 1;
}

int ManagedString_Clear(char **handle, const char *file, int32_t line)
{
    ManagedString_Destroy(file, line, handle);
    return ManagedString_Create(file, line, handle);
}

static void ManagedString_CheckBuffer(const char *text, int32_t length, const char *file, int32_t line)
{
    if (text == nullptr)
        MSTRING_FATAL(file, line, "Pointer is NULL\nManaged string text at %s:%d\n", file, line);
    if (length < 0)
        MSTRING_FATAL(file, line, "Assertion failed (Length >= 0)\nString length should not be negative\n");
}

int ManagedString_SetBuffer(char **handle, const char *file, int32_t line, const char *text, int32_t length)
{
    ManagedString_Validate(handle, file, line);
    ManagedString_CheckBuffer(text, length, file, line);
    // The source may lie inside the string itself (a part of its own text): it is
    // moved, not copied, and read before the old block is freed.
    ManagedStringHeader *header = ManagedString_GetText(*handle);
    if (length <= header->capacity) {
        std::memmove(*handle, text, static_cast<size_t>(length));
    } else {
        char *old = *handle;
        ManagedStringHeader *grown = ManagedString_Allocate(static_cast<int64_t>(length) + length / 10, file, line);
        std::memcpy(ManagedString_TextOf(grown), text, static_cast<size_t>(length));
        ManagedString_Free(ManagedString_GetText(old), file, line);
        *handle = ManagedString_TextOf(grown);
        header = grown;
    }
    header->length = length;
    ManagedString_Seal(header);
    return 1;
}

int ManagedString_Set(char **handle, const char *file, int32_t line, const char *text)
{
    ManagedString_CheckBuffer(text, 0, file, line);
    return ManagedString_SetBuffer(handle, file, line, text, String_Length(text));
}

int ManagedString_AppendBuffer(char **handle, const char *file, int32_t line, const char *text, int32_t length)
{
    ManagedStringHeader *header = ManagedString_Validate(handle, file, line);
    ManagedString_CheckBuffer(text, length, file, line);
    int64_t total = static_cast<int64_t>(header->length) + length;
    char *old = *handle;
    if (total <= header->capacity) {
        std::memmove(old + header->length, text, static_cast<size_t>(length));
    } else {
        // Grown by hand rather than through Reserve: the text to append may lie
        // inside the old block, which must stay alive until it is copied.
        if (total > INT32_MAX)
            MSTRING_FATAL(file, line, "Managed string too large (%I64d) at %s:%d\n", total, file, line);
        ManagedStringHeader *grown = ManagedString_Allocate(total + total / 10, file, line);
        char *fresh = ManagedString_TextOf(grown);
        std::memcpy(fresh, old, static_cast<size_t>(header->length));
        std::memcpy(fresh + header->length, text, static_cast<size_t>(length));
        grown->length = header->length;
        ManagedString_Free(header, file, line);
        *handle = fresh;
        header = grown;
    }
    header->length = static_cast<int32_t>(total);
    ManagedString_Seal(header);
    return 1;
}

int ManagedString_Append(char **handle, const char *file, int32_t line, const char *text)
{
    ManagedString_CheckBuffer(text, 0, file, line);
    return ManagedString_AppendBuffer(handle, file, line, text, String_Length(text));
}

int ManagedString_SetLength(char **handle, const char *file, int32_t line, int32_t length)
{
    ManagedStringHeader *header = ManagedString_Validate(handle, file, line);
    if (length < 0)
        MSTRING_FATAL(file, line, "Assertion failed (Length >= 0)\nString length should not be negative\n");
    int32_t old = header->length;
    header = ManagedString_Reserve(handle, length, 1, file, line);
    if (length > old)
        std::memset(*handle + old, ' ', static_cast<size_t>(length - old));
    header->length = length;
    ManagedString_Seal(header);
    return 1;
}

int ManagedString_GetLength(char **handle, const char *file, int32_t line, int32_t *length)
{
    ManagedStringHeader *header = ManagedString_Validate(handle, file, line);
    if (length == nullptr)
        MSTRING_FATAL(file, line, "Pointer is NULL\nManaged string length at %s:%d\n", file, line);
    *length = header->length;
    return 1;
}

int ManagedString_PrintArgs(const char *file, int32_t line, char **handle, const char *format, va_list args)
{
    ManagedString_Validate(handle, file, line);
    if (format == nullptr)
        MSTRING_FATAL(file, line, "Pointer is NULL\nManaged string format at %s:%d\n", file, line);
    va_list measure;
    va_copy(measure, args);
    int length = String_VFormatLength(format, measure);
    va_end(measure);
    if (length < 0)
        length = 0;
    ManagedStringHeader *header = ManagedString_Reserve(handle, length, 0, file, line);
    int result = String_VFormatInt(*handle, header->capacity + 1, format, args);
    header->length = result < 0 ? 0 : (result > header->capacity ? header->capacity : result);
    ManagedString_Seal(header);
    return result;
}

int ManagedString_PrintC(const char *file, int32_t line, char **handle, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = ManagedString_PrintArgs(file, line, handle, format, args);
    va_end(args);
    return result;
}
