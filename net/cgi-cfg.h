// net/cgi-cfg.h — the item forms of server control headers and settings texts:
// comma-separated lists whose items may be double-quoted, and name/value pairs.
// Any thread.
#pragma once

#include <cstdint>

inline constexpr int32_t CGI_ITEM_SIZE = 1024;
inline constexpr int32_t CGI_NAME_SIZE = 320;
inline constexpr int32_t CGI_VALUE_SIZE = 1024;

// Next item of a comma-separated list into output (1024 bytes): a double quote
// switches a quoted mode on and off and is dropped; a "," outside quotes ends the
// item; the commas that follow are skipped. *consumed is what the item, its quotes
// and the commas took. 0 for an empty text or an item longer than 1023 bytes.
int CGI_NextListItem(const char *text, char *output, int32_t *consumed);
// Splits at the first separator: name (320 bytes, cut to 319) and value (1024
// bytes, cut to 1023). 0 for an empty text or one without the separator.
int CGI_SplitPair(const char *text, char *name, char *value, char separator);
// CGI_SplitPair, then blanks and "+" at the start of the value are dropped.
int CGI_SplitPairTrim(const char *text, char *name, char *value, char separator);
