// textlist.h — reads a small text file, or a text in memory, line by line and
// splits each line into fields: comma-separated by default, a backslash escape,
// double quotes grouping a field, trailing blanks trimmed, and the whole text
// lower-cased unless keep case is asked for. A list belongs to one thread.
#pragma once

#include <cstdint>

struct FileStruct;

struct TextListStruct {
    const char *tag;         // TextListTag
    int32_t trace;           // set by no operation
    int32_t keepCase;        // 1: the loaded text keeps its letter case
    int32_t skipBlankLines;  // 1: blanks before a line and empty lines are skipped
    int32_t streamMode;      // 0: whole files are read at once (set by no operation)
    char separator;          // ','
    char escape;             // '\\'
    char quote;              // '"'
    char *buffer;            // the text, owned, zero-terminated; NULL until first needed
    char *end;               // end of the text in the buffer
    int32_t capacity;        // buffer size
    int32_t bytesRead;       // bytes read from the file
    int64_t fileSize;        // size of the loaded file
    char *lineStart;         // start of the current line
    char *fieldCursor;       // next field of the current line
    char *readPosition;      // where the next line is looked for
    FileStruct *file;
};

// Largest file a text list loads (they hold options, skin lists, fonts' metrics
// and IP filter lists).
constexpr int64_t TextListMaxFileSize = 256 * 1024 * 1024;

extern const char TextListTag[];

int TextList_Create(TextListStruct **handle);
int TextList_Destroy(TextListStruct **handle);
int TextList_SetDelimiters(TextListStruct *list, char separator, char escape, char quote);
// Keep letter case from the next load on. 1.
int TextList_SetKeepCase(TextListStruct *list);
// Reads the whole file. 0 with one log line when it cannot be opened, is empty or
// is too large (the list then reads as empty); a short read is logged and what was
// read is kept. 1.
int TextList_LoadFile(TextListStruct *list, const char *path);
// Copies length bytes of text (and a terminator). 1.
int TextList_LoadBuffer(TextListStruct *list, int32_t length, const char *text);
// The next non-empty line into output (at most size - 2 characters; the rest of a
// longer line is passed over); it becomes the current line. 0 when none is left.
int TextList_NextLine(TextListStruct *list, char *output, int32_t size);
// The next field of the current line into output (at most size - 1 characters).
// 0 when the line has no more fields.
int TextList_NextField(TextListStruct *list, char *output, int32_t size);
// Back to the first line. 1.
int TextList_Rewind(TextListStruct *list);
// Back to the first field of the current line. 1.
int TextList_RewindLine(TextListStruct *list);
// Closes the file if open; the text becomes empty. 1.
int TextList_Close(TextListStruct *list);
// Makes the buffer at least the multiple of 1024 at or above size, plus 1024,
// keeping its content; then rewinds. 1.
int TextList_Reserve(TextListStruct *list, int32_t size);
