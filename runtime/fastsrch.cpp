// fastsrch.cpp — case-insensitive Boyer-Moore-Horspool search (fastsrch.h).
#include "runtime/fastsrch.h"

#include <cstddef>
#include <cstring>

#include "runtime/ozul-core.h"

static const char OzulModulePath[] = ".\\fastsrch";

static inline uint8_t FastSearch_Fold(uint8_t c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c;
}

static inline uint8_t FastSearch_OtherCase(uint8_t c)
{
    if (c >= 'a' && c <= 'z')
        return static_cast<uint8_t>(c - 32);
    if (c >= 'A' && c <= 'Z')
        return static_cast<uint8_t>(c + 32);
    return c;
}

static int FastSearch_CompareExact(const uint8_t *text, const uint8_t *pattern, int32_t length)
{
    return std::memcmp(text, pattern, static_cast<size_t>(length)) == 0 ? 1 : 0;
}

static int FastSearch_CompareNoCase(const uint8_t *text, const uint8_t *pattern, int32_t length)
{
    for (int32_t i = 0; i < length; i++)
        if (FastSearch_Fold(text[i]) != FastSearch_Fold(pattern[i]))
            return 0;
    return 1;
}

int FastSearch_Prepare(FastSearchStruct *state, const char *pattern)
{
    OZUL_CHECK_POINTER(state);
    OZUL_CHECK_POINTER(pattern);
    state->caseMode = FAST_SEARCH_NO_CASE;
    state->patternLength = 0;
    size_t length = strnlen(pattern, FAST_SEARCH_MAX_PATTERN + 1);
    if (length == 0 || length > FAST_SEARCH_MAX_PATTERN)
        return 0;
    auto n = static_cast<int32_t>(length);
    std::memcpy(state->pattern, pattern, length);
    state->pattern[length] = 0;
    std::memset(state->skip, n, sizeof state->skip);
    // The skip table folds case whatever the mode: smaller shifts are never wrong,
    // and the exact mode then needs no table of its own.
    for (int32_t i = 0; i < n; i++) {
        uint8_t c = state->pattern[i];
        state->skip[c] = static_cast<uint8_t>(n - 1 - i);
        state->skip[FastSearch_OtherCase(c)] = static_cast<uint8_t>(n - 1 - i);
    }
    state->patternLength = n;
    return 1;
}

int FastSearch_Find(const FastSearchStruct *state, const char *start, const char *end, const char **result)
{
    OZUL_CHECK_POINTER(state);
    OZUL_CHECK_POINTER(result);
    *result = nullptr;
    int32_t n = state->patternLength;
    if (n < 1 || n > FAST_SEARCH_MAX_PATTERN || start == nullptr || end == nullptr || end - start < n)
        return 0;
    const auto *text = reinterpret_cast<const uint8_t *>(start);
    ptrdiff_t last = (end - start) - n; // last alignment that fits
    int exact = state->caseMode == FAST_SEARCH_EXACT;
    for (ptrdiff_t at = 0; at <= last;) {
        // A skip of 0 means the byte under the last position equals the pattern's
        // last byte ignoring case: the rest is compared (all of it in exact mode).
        uint8_t shift = state->skip[text[at + n - 1]];
        if (shift != 0) {
            at += shift;
            continue;
        }
        int equal = exact ? FastSearch_CompareExact(text + at, state->pattern, n)
                          : FastSearch_CompareNoCase(text + at, state->pattern, n - 1);
        if (equal) {
            *result = reinterpret_cast<const char *>(text + at);
            return 1;
        }
        at++;
    }
    return 0;
}
