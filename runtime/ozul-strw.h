// ozul-strw.h — UTF-8 and UTF-16 text, numeric character references and paths.
//
// Text inside the system is UTF-8 in 8-bit arrays; the operating system's wide
// interfaces take UTF-16, held as char16_t. Characters are 16-bit units: code
// points above 0xFFFF are not represented (no surrogate pairs) and a longer
// sequence keeps its low 16 bits. Paths use the system's '\\' separators (a '/'
// is accepted on input). Any thread; no state. A null text or buffer is fatal.
#pragma once

#include <cstdint>

// ---- UTF-8 ------------------------------------------------------------------------
// Sequence length by lead byte: 1 for 0x00-0x7F, 2 for 0xC2-0xDF, 3 for 0xE0-0xEF,
// 4 for 0xF0-0xF7, 5 for 0xF8-0xFB, 6 for 0xFC-0xFD; 0 (invalid) for 0x80-0xC1 and
// 0xFE-0xFF, and for a lead of 3 to 6 bytes whose second byte fails the test
// against over-long forms. Reads the second byte only for those leads.
int Utf8_SequenceLength(const char *lead);
// Decodes one sequence of a terminated text: 1 with *unit (kept to 16 bits) and
// *length; 0 for an invalid lead (*length 0, *unit untouched) or a following byte
// that is not 10xxxxxx (*length set). Never reads past a terminator.
int Utf8_DecodeChar(const char *source, char16_t *unit, int32_t *length);
// Encodes a code point in 1 to 6 bytes (no terminator). 1 with *length the bytes
// written, or *length 0 and nothing written when room is smaller; 0 for code
// points from 0x80000000 up.
int Utf8_EncodeChar(int32_t room, char *destination, uint32_t codePoint, int32_t *length);

// ---- Conversions ------------------------------------------------------------------
// Decodes source (up to its terminator) into destination (units 16-bit units),
// always terminated; stops at an invalid sequence or when the destination is full
// (a text that fills it is cut to one unit less). 1; 0 when units < 1.
int String_Utf8ToWide(const char *source, char16_t *destination, int32_t units);
// The same for source[0..lastIndex]; a sequence that runs past lastIndex is invalid.
int String_Utf8ToWideN(char16_t *destination, int32_t units, const char *source, int32_t lastIndex);
// Units before the 0 unit.
int32_t String_WideLength(const char16_t *text);
// Encodes source up to its 0 unit into destination (size bytes), always
// terminated; stops before the first character that no longer fits. 1; 0 when
// size < 1.
int String_WideToUtf8(char *destination, const char16_t *source, int32_t size);
// The same for at most units units of source (a 0 unit still ends it).
int String_WideToUtf8N(char *destination, const char16_t *source, int32_t size, int32_t units);

// ---- Character references ---------------------------------------------------------
// Copies source into destination (size bytes), replacing each reference that
// starts with "&#" or "##": the number after those two characters (decimal, or
// hexadecimal after "0x", as String_AtoI reads it), cut to 16 bits, is written as
// UTF-8 (a 0 is written as nothing); the reference ends after the next ';', or at
// the end of the text when there is none. Stops when one byte of room is left;
// always terminated. 1; 0 when size < 1.
int String_DecodeCharRefs(const char *source, char *destination, int32_t size);

// ---- Paths ------------------------------------------------------------------------
enum { PATH_SIZE = 320 };

// 1 when the file system has the path (one trailing separator ignored, but a
// root stays a root).
int Path_Exists(const char *path);
// Creates the folder and every missing parent. With verbose, logs "Check dir [%s]"
// for each level looked at and "Create Dir = %s" for each created. 1 when the
// folder exists afterwards (an empty path and "X:" count as existing); 0 with one
// log line naming the error, or for a path of PATH_SIZE bytes or more (refused,
// not cut).
int Path_CreateDirectories(const char *path, int verbose);
// In place: every '/' becomes '\\'; "." components are dropped and ".." components
// remove themselves and the component before them, matched as whole components
// only ("Foo Inc.\\x" stays); a leading root ("\\", "\\\\" or "X:\\") is never
// removed. Then with trailingSeparator 1 a '\\' is appended unless the path ends
// with one (the caller provides one byte of room; an empty path stays empty),
// with 0 one trailing '\\' is removed (but not a root's). 1.
int Path_Normalize(char *path, int trailingSeparator);
// The part of path after its last '/', '\\' or ':' (all of it when none) into out
// (PATH_SIZE bytes); with withoutExtension 1, cut at the name's last '.'. 1.
int Path_GetFileName(char *out, const char *path, int withoutExtension);
