// ozul-str.h — the system's own printf engine, the 8-bit text routines that every
// module uses on its fixed-size character arrays, and {Name} expansion. Any thread;
// no state.
//
// Text is 8-bit (UTF-8 passes through unchanged); case folding touches only the
// ASCII letters. A null text, buffer or format handed to any routine here is fatal
// ("Pointer is NULL\n") unless the routine says otherwise.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "runtime/ozul-format.h"

// ---- Formatted output -----------------------------------------------------
//
// The dialect: '%', then optional flags in this fixed order, each at most once:
// '#' (alternate form), '-' (left-align), '+' (plus sign), '\'' (thousands
// grouping), '0' (zero padding); then a width (digits or '*', an int argument);
// then optionally '.' and a precision (digits or '*'; '.' alone means 0); then the
// conversion. A conversion letter from 'A' to 'Z' upper-cases the field.
//
//   %d %i %l         32-bit signed decimal ("%l": the next letter is plain text)
//   %ll              64-bit signed decimal (the next letter is plain text)
//   %u %U %x %X %o %O %b   32-bit unsigned decimal, hex, octal, base 2
//   %a               32-bit 16.16 fixed point, exactly 6 decimals (truncated)
//   %c %C            one character (int)
//   %s %S            text (char *); NULL prints "NULL"; precision limits it
//   %p               pointer, upper-case hex, at least 8 digits
//   %f               double, precision 6 by default, at most 9
//   %I64d %I64u %I64x %I64b   64-bit integers (the last letter may be upper case)
//   %ipv4            pointer to 4 bytes in network order, dotted decimal
//   %hex %HEX        pointer to bytes; the width is the byte count
//   %unicode         pointer to 16-bit text, printed as its low bytes
//   TAB              blanks up to the next multiple of 4 characters of this call
//
// Arguments are checked against the conversions on every call through the
// templates below (String_CheckFormatKinds); a mismatch is fatal.

// Flags of the output context.
enum : uint32_t {
    STRING_FLAG_NEGATIVE = 0x1,
    STRING_FLAG_RIGHT = 0x2,
    STRING_FLAG_ZERO = 0x4,
    STRING_FLAG_UPPER = 0x8,
    STRING_FLAG_PLUS = 0x10,
    STRING_FLAG_GROUP = 0x20,
    STRING_FLAG_SIGNED = 0x40, // the value handed to String_FormatNumber is signed
};

// The digits hold any double's integer part (309 digits), its group marks and
// nine decimals; an integer's text may have at most STRING_NUMBER_TEXT_MAX.
enum { STRING_DIGITS_SIZE = 448, STRING_NUMBER_TEXT_MAX = 84 };

// One formatting call's state, on the caller's stack. out is null in counting
// mode (nothing is written, every character is counted).
struct StringOutputContext {
    int32_t width;     // field width of the current conversion
    uint32_t flags;    // STRING_FLAG_*
    int32_t length;    // characters of the current field's text
    int32_t zeroCount; // zeros put before the text (integer precision)
    char *out;         // next character position; null when only counting
    char *end;         // buffer start + buffer size
    int32_t count;     // characters produced so far (the terminator included at the end)
    int32_t full;      // 1 once a character did not fit
    char digits[STRING_DIGITS_SIZE]; // number text, built from its end towards its start
    const char *text;  // start of the current field's text
};

// Characters written, terminator not counted; 0 when size < 1. buffer may be null
// (counting mode: the result is the full length). A text that does not fit keeps
// size - 1 characters and the cut is reported in the debug log.
int String_VFormatInt(char *buffer, int32_t size, const char *format, va_list args);
// As String_VFormatInt; a null buffer is fatal.
int String_VFormat(char *buffer, int32_t size, const char *format, va_list args);
// The full length the text would have.
int String_VFormatLength(const char *format, va_list args);

// Puts one character: 1, or 0 when the buffer has no room left (counting mode
// always counts it and gives 1).
int String_PutChar(StringOutputContext *context, char character);
// Puts the field described by the context (width, flags, length, zero count)
// with text as its characters; with wide set the text is 16-bit units and their
// low bytes are put. 1, or 0 when the buffer filled up.
int String_PutField(StringOutputContext *context, const char *text, int wide);
// Puts the text of value in base (2 to 36) into the context's digits and points
// text/length at it; base 9999 formats number as "%f" does with precision.
// With STRING_FLAG_SIGNED, value is taken as a signed 64-bit number. 1.
int String_FormatNumber(StringOutputContext *context, uint64_t value, int32_t base, int32_t precision,
                        double number);

// C variadic entry points; call the checked templates below instead.
int String_FormatC(char *buffer, int32_t size, const char *format, ...);
int String_AppendFormatC(int32_t size, char *buffer, const char *format, ...);
int String_FormatLengthC(const char *format, ...);

// Formats into buffer (size bytes). Result as String_VFormatInt.
template <typename... A>
inline int String_Format(char *buffer, int32_t size, const char *format, A... args)
{
    OzulFormat_Check<A...>(format);
    return String_FormatC(buffer, size, format, OzulFormat_Pass(args)...);
}
// Formats onto the end of the text already in buffer, within the same size.
// Result: the characters appended.
template <typename... A>
inline int String_AppendFormat(int32_t size, char *buffer, const char *format, A... args)
{
    OzulFormat_Check<A...>(format);
    return String_AppendFormatC(size, buffer, format, OzulFormat_Pass(args)...);
}
// The full length the formatted text would have.
template <typename... A>
inline int String_FormatLength(const char *format, A... args)
{
    OzulFormat_Check<A...>(format);
    return String_FormatLengthC(format, OzulFormat_Pass(args)...);
}

// ---- Copies and lengths ---------------------------------------------------
int32_t String_Length(const char *text);
// Copies at most size - 1 bytes and always terminates; size < 1 writes nothing
// and gives 0, else 1.
int String_Copy(char *destination, int32_t size, const char *source);
// String_Copy onto the end of destination within the same size (0 when the
// destination already fills it).
int String_Append(int32_t size, char *destination, const char *source);
// Copy or append without a size: only where the caller knows the room. 1.
int String_CopyUnbounded(char *destination, const char *source);
int String_Concat(char *destination, const char *source);
// In place: fold a-z / A-Z; every '\\' becomes '/'. 1.
int String_ToUpper(char *text);
int String_ToLower(char *text);
int String_ToForwardSlashes(char *text);

// ---- Trimming and editing in place (1) ------------------------------------
int String_TrimLeadingBlanks(char *text);
int String_TrimLeft(char *text, const char *set);
// Removes trailing characters of set, but never the text's first character.
int String_TrimRight(char *text, const char *set);
int String_Trim(char *text, const char *set);
// Every run of blanks becomes one blank.
int String_CollapseBlanks(char *text);
// Removes the first n characters; 0 for an empty text or n < 1.
int String_DropFirst(char *text, int32_t n);
// Opens n blanks after the first character; 0 (nothing changed) for an empty
// text, n < 1, or when length + n + 1 > size.
int String_InsertBlanks(char *text, int32_t size, int32_t n);

// ---- Comparison (1 match, 0 otherwise) ------------------------------------
int String_Equal(const char *a, const char *b);
int String_EqualNoCase(const char *a, const char *b);
// The first n characters of text equal "skin", ignoring case.
int String_CompareNoCaseN(const char *text, int32_t n);
int String_StartsWith(const char *text, const char *prefix);
int String_StartsWithNoCase(const char *text, const char *prefix);
// Ignoring case, the shorter of the two is the end of the longer ("ZIP" ends
// with ".zip" as well as "a.zip" does).
int String_EndsWithNoCase(const char *text, const char *suffix);
int String_IsXmlComment(const char *text);

// ---- Search: the position found, or null; 1 or 0 --------------------------
int String_FindChar(const char *text, const char **position, char character);
int String_FindLastChar(const char *text, char character, const char **position);
int String_Find(const char *text, const char *pattern, const char **position);
int String_FindNoCase(const char *text, const char *pattern, const char **position);
int String_FindLast(const char *text, const char *pattern, const char **position);
int String_FindEquals(const char *text, const char **position);
int String_FindCoPrefix(const char *text, const char **position);
int String_FindLastAnnounce(const char *text, const char **position);
// 1 when word occurs in list ignoring case, bounded on both sides by the text's
// edge, ',' or a character of code 32 or below.
int String_HasWord(const char *list, const char *word);

// ---- Wildcards: only '*' is special ---------------------------------------
// A '*' followed by more pattern takes at least one character; when the text
// ends, it matches if the pattern has ended too or stands at a '*'.
int String_WildcardMatch(const char *text, const char *pattern);
int String_WildcardMatchNoCase(const char *text, const char *pattern);

// ---- Environment ----------------------------------------------------------
enum { STRING_ENVIRONMENT_SIZE = 4096 };
// Copies the variable (at most 4095 characters) into value, which holds
// STRING_ENVIRONMENT_SIZE bytes; 0 (value empty) when it is not set.
int String_GetEnvironment(const char *name, char *value);

// ---- Number texts ---------------------------------------------------------
// Number texts may come from outside: a text that is too long or a value that
// does not fit is not a number (result 0, one log line), never fatal.
enum { STRING_NUMBER_MAX = 70 };

// Optional '+', then "0x" and hexadecimal digits or decimal digits, up to the
// first other character; 1 only when that is the terminator (an empty text gives
// 0 and 1). A leading '-' gives 0 with out untouched; a value above 2^64 - 1
// gives 0 with out 0.
int String_ToUInt64(const char *text, uint64_t *out);
// As String_ToUInt64 with an optional '-' or '+'; values outside int64 give 0
// with out 0.
int String_ToInt64(const char *text, int64_t *out);
// Optional '-'; "0x" and hexadecimal digits, or decimal digits with an optional
// '.' (the last one counts); 1 only when the text ended at the terminator.
int String_ToDouble(const char *text, double *out);
// The leading number of text (hexadecimal after "0x", else the run of digits,
// '-' and '+'), 0 when there is none or it is not a number.
int64_t String_AtoI64(const char *text);
int32_t String_AtoI(const char *text);
double String_AtoF(const char *text);
// Pairs of hexadecimal digits of text[0..length) (after an optional "0x") into
// at most size bytes; count gets the bytes written. 0 at an invalid digit or when
// not every pair fitted.
int String_HexToBytes(uint8_t *bytes, int32_t length, const char *text, int32_t size, int32_t *count);
// Two upper-case digits per byte, at most size - 2 digits, terminated; 0 when cut.
int String_BytesToHex(const uint8_t *bytes, char *text, int32_t count, int32_t size);
// "a.b.c.d" (each part decimal, stored as its low 8 bits) or "::1" into 4 bytes
// in network order; 0 (bytes zero) for anything else.
int String_ParseIPv4(const char *text, uint8_t *address);
enum { STRING_FOURCC_SIZE = 120 };
// Four digit characters ('0'-'9', then 'A' on for 10 and more) into text, which
// holds STRING_FOURCC_SIZE bytes. 1.
int String_FormatFourCC(char *text, int32_t a, int32_t b, int32_t c, int32_t d);
// 1/0, TRUE/FALSE, YES/NO, ON/OFF in any case; an empty text gives the default
// (result 1); anything else gives the default and 0.
int String_ToBool(const char *text, int defaultValue, int *out);

enum { STRING_BYTES_SIZE = 1, STRING_BYTES_SPEED = 2 };
// A byte count (mode 1) or a speed (mode 2, "/s" appended) as "1.50 MB" and the
// like; unit 0 chooses the unit by value, 1024 forces KB, any other forces bytes.
int String_FormatBytes(char *text, int32_t size, uint64_t value, uint64_t unit, int mode);
// The program's version as four numbers; 0 when its text has fewer than four parts.
int String_GetProgramVersion(int32_t *major, int32_t *minor, int32_t *build, int32_t *revision);
// ---- {Name} expansion -------------------------------------------------------------
// Provider of variables beyond the built-in ones: writes the value of name into value
// (size bytes) and answers 1 when it knows the name, else 0.
using StringExpandProvider = int (*)(void *context, const char *name, char *value, int32_t size);

// Text that came from outside (a server's redirect or source URL): expanded with the
// built-in names only, never with the provider (our settings) or the environment.
// Without the environment: built-in names and the provider only (URLs, which must not
// carry what happens to be set in the process's environment).
enum : uint32_t { STRING_EXPAND_OUTSIDE_ORIGIN = 0x1, STRING_EXPAND_NO_ENVIRONMENT = 0x2 };

// Replaces every {Name} of text (size bytes) in place, innermost first: built-in
// names and operations, then provider (may be null), then the environment. Unknown
// names stay as written. 1 expanded (the result cut to size); 0 when a replacement
// did not fit, the text is longer than the 8191-character work text, an operation
// failed (Mod by 0) or a cap was passed (16 levels of nesting, 256 replacements per
// call): the text is then unchanged.
int String_Expand(char *text, int32_t size, void *context, StringExpandProvider provider);
int String_ExpandFlags(char *text, int32_t size, void *context, StringExpandProvider provider, uint32_t flags);
// Expands the variable whose '{' is at p inside work (workSize bytes). 1, or 0 when
// it failed.
int String_ExpandOne(char *work, int32_t workSize, char *p, void *context, StringExpandProvider provider);
// value (4096 bytes) of a built-in name; 1 when the name is built in.
int String_ExpandBuiltin(const char *work, const char *name, char *value);
