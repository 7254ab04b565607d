// textlist.cpp — line and field reader (textlist.h).
#include "runtime/textlist.h"

#include <cstring>

#include "runtime/file.h"
#include "runtime/ozul-core.h"

// Loads a text whole into one owned, zero-terminated buffer, from a file or from memory, then
// hands it out line by line and field by field. Both loaders close what was there, reserve room,
// copy the text in and finish it by setting the end, folding case and rewinding. Reading moves two
// cursors through that buffer: one passes whole lines, the other walks the fields of the line last
// returned. Fields come from the buffer and not from the caller's line copy, so a line cut short
// in the output still yields its full fields.
static const char OzulModulePath[] = ".\\textlist";

const char TextListTag[] = "TextListStruct:.\\textlist";

// The end of the text: the end pointer, or a zero inside a loaded text (the text
// is zero-terminated and read as such).
static inline int TextList_AtEnd(const TextListStruct *list, const char *p)
{
    return p >= list->end || *p == 0;
}

static inline int TextList_AtLineEnd(const TextListStruct *list, const char *p)
{
    return TextList_AtEnd(list, p) || *p == '\r' || *p == '\n';
}

// Keeps the buffer and its capacity for the next load. With no buffer yet, every cursor becomes
// null, which the two readers test for and answer with 0.
static void TextList_MakeEmpty(TextListStruct *list)
{
    if (list->buffer)
        list->buffer[0] = 0;
    list->end = list->buffer;
    list->bytesRead = 0;
    list->fileSize = 0;
    list->lineStart = list->fieldCursor = list->readPosition = list->buffer;
}

int TextList_Create(TextListStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *list = static_cast<TextListStruct *>(Memory_Alloc(sizeof(TextListStruct), OZUL_HERE));
    list->tag = TextListTag;
    list->skipBlankLines = 1;
    list->separator = ',';
    list->escape = '\\';
    list->quote = '"';
    File_Create(&list->file);
    *handle = list;
    return 1;
}

int TextList_Destroy(TextListStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    TextListStruct *list = *handle;
    OZUL_CHECK_OBJECT(list, TextListTag);
    TextList_Close(list);
    if (list->buffer)
        Memory_Free(list->buffer, list->capacity, OZUL_HERE);
    File_Destroy(&list->file);
    list->tag = nullptr;
    Memory_Free(list, sizeof(TextListStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

// A zero turns that delimiter off, since a zero byte ends the text before it could be compared.
// The settings outlast Close and later loads.
int TextList_SetDelimiters(TextListStruct *list, char separator, char escape, char quote)
{
    OZUL_CHECK_OBJECT(list, TextListTag);
    list->separator = separator;
    list->escape = escape;
    list->quote = quote;
    return 1;
}

// Must come before the load: letters are lowered in the buffer as the text is finished, and text
// already lowered stays so.
int TextList_SetKeepCase(TextListStruct *list)
{
    OZUL_CHECK_OBJECT(list, TextListTag);
    list->keepCase = 1;
    return 1;
}

int TextList_Rewind(TextListStruct *list)
{
    OZUL_CHECK_OBJECT(list, TextListTag);
    list->lineStart = list->fieldCursor = list->readPosition = list->buffer;
    if (File_IsOpen(list->file))
        File_SeekFromStart(list->file, 0);
    return 1;
}

// Lets the fields of the current line be read again, for instance with other delimiters.
int TextList_RewindLine(TextListStruct *list)
{
    OZUL_CHECK_OBJECT(list, TextListTag);
    list->fieldCursor = list->lineStart;
    return 1;
}

int TextList_Close(TextListStruct *list)
{
    OZUL_CHECK_OBJECT(list, TextListTag);
    if (File_IsOpen(list->file))
        File_Close(list->file);
    TextList_MakeEmpty(list);
    return 1;
}

// Also rewinds, even when the buffer is already large enough, so a caller loses its reading
// position.
int TextList_Reserve(TextListStruct *list, int32_t size)
{
    OZUL_CHECK_OBJECT(list, TextListTag);
    if (size < 0 || size > INT32_MAX - 4096)
        OZUL_FATAL("Invalid text list size (%d)\n", size);
    // Rounds up to whole KiB and adds one more, so the terminating zero has room: 0 gives 1024, 1
    // gives 2048, 1025 gives 3072. The limit above keeps this sum within 32 bits.
    int32_t wanted = ((size + 1023) & ~1023) + 1024;
    if (list->capacity < wanted) {
        auto *grown = static_cast<char *>(Memory_Alloc(wanted, OZUL_HERE));
        if (list->buffer) {
            std::memcpy(grown, list->buffer, static_cast<size_t>(list->capacity));
            Memory_Free(list->buffer, list->capacity, OZUL_HERE);
        }
        list->end = grown + (list->end ? list->end - list->buffer : 0);
        list->buffer = grown;
        list->capacity = wanted;
    }
    return TextList_Rewind(list);
}

static void TextList_Finish(TextListStruct *list, int32_t length)
{
    list->buffer[length] = 0;
    list->end = list->buffer + length;
    if (!list->keepCase)
        for (char *p = list->buffer; p < list->end; p++)
            if (*p >= 'A' && *p <= 'Z')
                *p = static_cast<char>(*p + 32);
    TextList_Rewind(list);
}

int TextList_LoadFile(TextListStruct *list, const char *path)
{
    OZUL_CHECK_OBJECT(list, TextListTag);
    OZUL_CHECK_POINTER(path);
    TextList_Close(list);
    if (!File_Open(list->file, path, FILE_MODE_READ | FILE_MODE_SHARE_READ)) {
        Debug_Log("Unable to open textlist file [%s]\n", path);
        return 0;
    }
    uint64_t size = 0;
    File_GetSize(list->file, &size);
    if (size == 0 || size > static_cast<uint64_t>(TextListMaxFileSize)) {
        Debug_Log("Invalid file size on [%s] [%I64d]\n", path, static_cast<int64_t>(size));
        File_Close(list->file);
        return 0;
    }
    list->fileSize = static_cast<int64_t>(size);
    auto want = static_cast<int32_t>(size);
    TextList_Reserve(list, want);
    int32_t total = 0;
    // A read may deliver less than asked, so reading goes on until the size is reached, a read
    // fails or nothing comes. A short text is logged but still kept and counts as loaded.
    while (total < want) {
        int32_t count = 0;
        if (!File_Read(list->file, list->buffer + total, want - total, &count) || count <= 0)
            break;
        total += count;
    }
    list->bytesRead = total;
    if (total != want)
        Debug_Log("File size read mismatch in TextList on [%s] [%d != %d]\n", path, total, want);
    File_Close(list->file);
    TextList_Finish(list, total);
    return 1;
}

int TextList_LoadBuffer(TextListStruct *list, int32_t length, const char *text)
{
    OZUL_CHECK_OBJECT(list, TextListTag);
    OZUL_CHECK_POINTER(text);
    if (length < 0)
        OZUL_FATAL("Invalid text list length (%d)\n", length);
    // text must lie outside this list's own buffer, which is emptied here and may be freed by the
    // reserve.
    TextList_Close(list);
    TextList_Reserve(list, length);
    std::memcpy(list->buffer, text, static_cast<size_t>(length));
    TextList_Finish(list, length);
    return 1;
}

int TextList_NextLine(TextListStruct *list, char *output, int32_t size)
{
    OZUL_CHECK_OBJECT(list, TextListTag);
    OZUL_CHECK_POINTER(output);
    if (size > 0)
        output[0] = 0;
    char *p = list->readPosition;
    if (p == nullptr)
        return 0;
    // Blanks, CR and LF before a line are passed, so empty lines vanish.
    while (!TextList_AtEnd(list, p) && static_cast<unsigned char>(*p) <= 0x20)
        p++;
    if (TextList_AtEnd(list, p)) {
        list->readPosition = p;
        return 0;
    }
    list->lineStart = list->fieldCursor = p;
    // At most size - 2 characters are stored: 8 for a size of 10. The rest of a longer line is
    // dropped, yet the cursor still moves to its end.
    int32_t room = size - 2;
    int32_t n = 0;
    for (; !TextList_AtLineEnd(list, p); p++)
        if (n < room)
            output[n++] = *p;
    if (size > 0)
        output[n] = 0;
    list->readPosition = p;
    return 1;
}

// Returns 0 at the end of the line until NextLine moves on. An empty field between separators
// returns 1 with an empty string, but nothing is reported after a trailing separator: "a,,b" gives
// three fields, "a," one.
int TextList_NextField(TextListStruct *list, char *output, int32_t size)
{
    OZUL_CHECK_OBJECT(list, TextListTag);
    OZUL_CHECK_POINTER(output);
    if (size > 0)
        output[0] = 0;
    char *p = list->fieldCursor;
    if (p == nullptr || TextList_AtLineEnd(list, p))
        return 0;
    int32_t room = size - 1;
    int32_t n = 0;
    int32_t keep = 0; // trailing blanks are trimmed back to here
    int quoted = 0;
    // Characters beyond the room are dropped while parsing continues, so the cursor still lands on
    // the next field.
    auto put = [&](char c) {
        if (n < room)
            output[n++] = c;
    };
    while (!TextList_AtLineEnd(list, p)) {
        char c = *p;
        if (c == list->escape) {
            // An escape before the end of the line (or of the text) ends the field
            // there: the next line is never read as part of this one.
            if (TextList_AtLineEnd(list, p + 1)) {
                p++;
                break;
            }
            // The character after an escape is taken literally, inside quotes too, so it neither
            // separates nor quotes.
            put(p[1]);
            p += 2;
        } else if (c == list->separator && !quoted) {
            p++;
            while (!TextList_AtEnd(list, p) && *p == ' ')
                p++;
            break;
        } else if (c == list->quote) {
            quoted = !quoted;
            // Blanks up to a quote mark survive the trimming. For "a  " in quotes followed by two
            // blanks, the closing quote sets keep to 3, n grows to 5 and is trimmed back to 3.
            keep = n;
            p++;
        } else {
            put(c);
            p++;
        }
    }
    while (n > keep && static_cast<unsigned char>(output[n - 1]) <= 0x20)
        n--;
    if (size > 0)
        output[n] = 0;
    list->fieldCursor = p;
    return 1;
}
