// fastsrch.h — finds a pattern of 1 to 254 bytes in a byte range without regard to
// ASCII letter case (Boyer-Moore-Horspool). The state lives on the caller's stack;
// one thread per state.
#pragma once

#include <cstdint>

enum {
    FAST_SEARCH_MAX_PATTERN = 254,
    FAST_SEARCH_NO_CASE = 0, // what FastSearch_Prepare selects
    FAST_SEARCH_EXACT = 1,
};

struct FastSearchStruct {
    int32_t caseMode;      // FAST_SEARCH_NO_CASE or FAST_SEARCH_EXACT
    int32_t patternLength; // 1..254, 0 when unusable
    uint8_t pattern[256];  // the pattern and its terminating zero
    uint8_t skip[256];     // shift per byte value under the pattern's last position
};

// 1 with the state ready; 0 (length 0) for an empty pattern or one of 255 bytes or more.
int FastSearch_Prepare(FastSearchStruct *state, const char *pattern);
// The first match within [start, end): 1 with its address, or 0 with NULL.
int FastSearch_Find(const FastSearchStruct *state, const char *start, const char *end, const char **result);
