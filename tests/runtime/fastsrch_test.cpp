// Fast substring search: the pattern limits, case folding, and random texts
// against a naive case-insensitive search.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>

#include "runtime/fastsrch.h"

namespace {

// Compares the fast search with known offsets and with a plain search written here. A search takes
// two steps: Prepare builds the state from the pattern, then Find scans a range given by its start
// and the address just past its end. This helper does both and returns null for a refused pattern
// as well as for no match. Other tests keep the state themselves to look at its fields or to
// search several ranges.
const char *Find(const char *pattern, const std::string &text)
{
    FastSearchStruct state;
    if (!FastSearch_Prepare(&state, pattern))
        return nullptr;
    // Address 1 is neither null nor a place in the text, so a failed search that forgets to write
    // its result breaks the check below.
    const char *result = reinterpret_cast<const char *>(1);
    int found = FastSearch_Find(&state, text.data(), text.data() + text.size(), &result);
    EXPECT_EQ(found, result != nullptr ? 1 : 0);
    return result;
}

// Tries each offset in turn and returns the first match, or -1.
long Naive(const std::string &pattern, const std::string &text)
{
    // Without this check an empty pattern would match at offset 0, while Prepare refuses it.
    if (pattern.empty() || pattern.size() > text.size())
        return -1;
    for (size_t at = 0; at + pattern.size() <= text.size(); at++) {
        size_t i = 0;
        // The casts matter for bytes such as 0x80 and 0xFF: a negative char other than EOF is
        // undefined input to toupper.
        while (i < pattern.size() && std::toupper(static_cast<unsigned char>(text[at + i])) ==
                                         std::toupper(static_cast<unsigned char>(pattern[i])))
            i++;
        if (i == pattern.size())
            return static_cast<long>(at);
    }
    return -1;
}

} // namespace

TEST(FastSearch, FindsHeaderNameInLowerCase)
{
    std::string header = "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 12\r\n\r\n";
    const char *at = Find("Content-Length:", header);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at - header.data(), static_cast<long>(header.find("content-length:")));
    const char *end = Find("\r\n\r\n", header);
    ASSERT_NE(end, nullptr);
    // The text ends with the blank line, so the match starts four bytes before its end.
    EXPECT_EQ(end - header.data(), static_cast<long>(header.size() - 4));
}

TEST(FastSearch, PatternLengthLimits)
{
    FastSearchStruct state;
    EXPECT_EQ(FastSearch_Prepare(&state, ""), 0);
    EXPECT_EQ(state.patternLength, 0);
    // 254 is the longest pattern accepted and 255 the first one refused.
    std::string p254(254, 'q'), p255(255, 'q');
    EXPECT_EQ(FastSearch_Prepare(&state, p254.c_str()), 1);
    EXPECT_EQ(state.patternLength, 254);
    std::string text = "xx" + p254 + "y";
    const char *found = nullptr;
    EXPECT_EQ(FastSearch_Find(&state, text.data(), text.data() + text.size(), &found), 1);
    EXPECT_EQ(found, text.data() + 2);
    EXPECT_EQ(FastSearch_Prepare(&state, p255.c_str()), 0);
    // After a refused pattern the state can still be searched with: it finds nothing and replaces
    // the earlier hit with null.
    EXPECT_EQ(FastSearch_Find(&state, text.data(), text.data() + text.size(), &found), 0);
    EXPECT_EQ(found, nullptr);
}

TEST(FastSearch, SkipTableEntries)
{
    FastSearchStruct state;
    FastSearch_Prepare(&state, "abca");
    // An entry is the distance from the last occurrence of the byte to the end of the pattern. In
    // "abca" the final a gives 0, b at index 1 gives 3 - 1 = 2 and c gives 1; a byte not in the
    // pattern gives the full length, 4. Both cases of a letter share the value.
    EXPECT_EQ(state.skip[static_cast<uint8_t>('a')], 0);
    EXPECT_EQ(state.skip[static_cast<uint8_t>('A')], 0);
    EXPECT_EQ(state.skip[static_cast<uint8_t>('b')], 2);
    EXPECT_EQ(state.skip[static_cast<uint8_t>('C')], 1);
    EXPECT_EQ(state.skip[static_cast<uint8_t>('z')], 4);
    EXPECT_EQ(state.caseMode, FAST_SEARCH_NO_CASE);
}

TEST(FastSearch, LastByteOccurringEarlierIsFoundAtFirstOccurrence)
{
    // "abca" occurs at 2, 5 and 11, the first two overlapping; the search must not jump over the
    // one at 2.
    std::string text = "xxabcabcaxxabca";
    const char *at = Find("ABCA", text);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at - text.data(), 2);
    std::string oneByte = "bbA";
    const char *single = Find("a", oneByte);
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single - oneByte.data(), 2);
}

TEST(FastSearch, NeverReadsPastTheRangeEnd)
{
    std::string text = "abcdef";
    FastSearchStruct state;
    FastSearch_Prepare(&state, "def");
    const char *found = nullptr;
    // The f lies in memory just past the end given here, so a hit would mean that the range was
    // overrun.
    EXPECT_EQ(FastSearch_Find(&state, text.data(), text.data() + 5, &found), 0);
    EXPECT_EQ(FastSearch_Find(&state, text.data(), text.data() + 6, &found), 1);
    EXPECT_EQ(FastSearch_Find(&state, text.data(), text.data() + 1, &found), 0);
}

TEST(FastSearch, ExactModeComparesCase)
{
    FastSearchStruct state;
    FastSearch_Prepare(&state, "Ab");
    // Set after Prepare, which leaves the state in the mode that ignores case. Here "aB" at 0 and
    // "AB" at 3 no longer count, so the match is at 6.
    state.caseMode = FAST_SEARCH_EXACT;
    std::string text = "aBxAB-Ab";
    const char *found = nullptr;
    ASSERT_EQ(FastSearch_Find(&state, text.data(), text.data() + text.size(), &found), 1);
    EXPECT_EQ(found - text.data(), 6);
}

// Small alphabets in mixed case make many partial matches and equal last bytes.
TEST(FastSearch, MatchesNaiveSearchOnRandomTexts)
{
    std::mt19937 random(17);
    const char alphabet[] = "abAB-\r\n\x80\xff";
    for (int round = 0; round < 4000; round++) {
        std::string text(random() % 80, ' ');
        // sizeof counts the terminating zero, so one is taken off to keep it out of the texts.
        for (auto &c : text)
            c = alphabet[random() % (sizeof alphabet - 1)];
        std::string pattern(1 + random() % 6, ' ');
        // About half of the patterns are cut from the text and given random case, so that hits are
        // common. Near the end substr returns fewer bytes, but at least one, since at is below the
        // size.
        if (!text.empty() && random() % 2) {
            size_t at = random() % text.size();
            pattern = text.substr(at, pattern.size());
            for (auto &c : pattern)
                if (random() % 2)
                    c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
        } else {
            for (auto &c : pattern)
                c = alphabet[random() % (sizeof alphabet - 1)];
        }
        // c_str() would end at a zero byte, and the two searches would then look for different
        // patterns.
        if (pattern.find('\0') != std::string::npos)
            continue;
        const char *found = Find(pattern.c_str(), text);
        long expected = Naive(pattern, text);
        ASSERT_EQ(found ? found - text.data() : -1, expected) << "pattern [" << pattern << "] text [" << text << "]";
    }
}
