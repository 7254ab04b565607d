// net/url.h — links found in documents (device descriptions) made absolute against
// a base URL, after the cleaning that links taken out of markup need. One thread at
// a time per object.
#pragma once

#include <cstdint>

inline constexpr int32_t URL_OUTPUT_SIZE = 320;
inline constexpr int32_t URL_TEXT_SIZE = 2048;

struct URLStruct {
    const char *tag;
    int32_t verbose;      // trace lines
    int32_t fragmentCut;  // 1 (default): a "#" ends the link
    int32_t plusForSpace; // 1: a space becomes "+" instead of %20
    char scheme[20];      // "http": put in front of scheme-less bases and host-first links
    char baseURL[URL_TEXT_SIZE]; // the base cut behind its last "/"
    char host[320];              // host (with port) of the base
    char baseFile[URL_TEXT_SIZE]; // the base's part after its last "/", without query
};

int URL_Create(URLStruct **handle);
int URL_Destroy(URLStruct **handle);
int URL_SetBase(URLStruct *url, const char *base);
// Resolves link into output (320 bytes). 0 refuses the link ("javascript:" links and
// empty ones): the caller skips it. An output that does not fit is cut.
int URL_Resolve(URLStruct *url, const char *link, char *output);
int URL_Combine(URLStruct *url, const char *link, char *output);
// Drops ";parameter" runs and dot segments of the path, in place (query untouched).
int URL_Normalize(URLStruct *url, char *text);

// The path normalisation both URL users share, on text of size bytes: works behind
// "://" when present and only from the first "/" of the path; ";" skips to the next
// "?"; "?" ends the work; "/./" becomes "/", "/x/../" becomes "/" (never above the
// path's root). With trailingDots, a final "/." or "/.." is folded as well.
int URL_NormalizePathInt(char *text, int32_t size, int trailingDots);

// 1 when source lies under pattern, both parsed as scheme "://" host [":" port] path:
// the same scheme, the host matched by the pattern's host (wildcards allowed, case
// ignored), the same port (the scheme's default when none is given), and the path a
// prefix (or a wildcard match when the pattern's path ends in '*'). A source naming a
// user ("http://good.example:1@evil.net/" has the host evil.net) never matches.
int URL_MatchesSourcePattern(const char *pattern, const char *source);
