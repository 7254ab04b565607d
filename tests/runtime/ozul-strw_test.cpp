// Tests of runtime/ozul-strw: UTF-8 tables (valid, over-long, truncated and
// invalid input), UTF-16 conversion limits, character references and paths.
#include "runtime/ozul-strw.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Tables pair an input with its expected output for text conversion and path handling. Conversions
// between UTF-8 and 16-bit units are checked for their result, their size limit and where they
// stop; paths are checked as plain text first and then against a temporary folder on disk. Wide
// and Narrow wrap the two whole-string conversions: they pass a limit that includes the
// terminator, keep one filler element beyond it, and return the text up to the first zero.
std::u16string Wide(const char *utf8, int32_t units = 64)
{
    std::vector<char16_t> out(static_cast<size_t>(units) + 1, u'#');
    EXPECT_EQ(String_Utf8ToWide(utf8, out.data(), units), 1);
    return out.data();
}

std::string Narrow(const std::u16string &wide, int32_t size = 64)
{
    std::vector<char> out(static_cast<size_t>(size) + 1, '#');
    EXPECT_EQ(String_WideToUtf8(out.data(), wide.c_str(), size), 1);
    return out.data();
}

// A path in the system's form ('\\' separators).
std::string SystemForm(std::string path)
{
    for (char &c : path)
        if (c == '/')
            c = '\\';
    return path;
}

} // namespace

TEST(Utf8, SequenceLengthByLeadByte)
{
    // A lead byte announces the length, and from E0 on the second byte can veto it. E0 80 would
    // spell a value below 0x800, which fits two bytes, so it gives 0, while E0 A0 is accepted;
    // likewise F0 needs at least 90, F8 needs 88 and FC needs 84. Bytes after the second are not
    // looked at: F0 90 gives 4 with nothing behind it.
    struct {
        const char *bytes;
        int length;
    } cases[] = {
        {"\x41", 1},         {"\x7F", 1},         {"\x80", 0},         {"\xBF", 0},
        {"\xC0\x80", 0},     {"\xC1\xBF", 0},     {"\xC2\x80", 2},     {"\xDF\xBF", 2},
        {"\xE0\x80\x80", 0}, {"\xE0\xA0\x80", 3}, {"\xE1\x80\x80", 3}, {"\xE1\x41", 0},
        {"\xEF\xBF\xBF", 3}, {"\xF0\x80", 0},     {"\xF0\x90", 4},     {"\xF7\x80", 4},
        {"\xF8\x80", 0},     {"\xF8\x88", 5},     {"\xFC\x80", 0},     {"\xFC\x84", 6},
        {"\xFD\xBF", 6},     {"\xFE\x80", 0},     {"\xFF\x80", 0},     {"\xE1", 0}, // terminator as 2nd byte
    };
    for (const auto &c : cases)
        EXPECT_EQ(Utf8_SequenceLength(c.bytes), c.length) << testing::PrintToString(c.bytes);
}

TEST(Utf8, DecodeCharTable)
{
    // Failures come in two kinds: length 0 when the lead is ruled out, alone or with an over-long
    // second byte, and the announced length when a byte after an accepted lead is wrong. A good
    // row adds up as E2 82 AC = 0x2000 + 0x80 + 0x2C = 0x20AC.
    struct {
        const char *bytes;
        int result;
        char16_t unit;
        int32_t length;
    } cases[] = {
        {"A", 1, u'A', 1},
        {"\xC3\xA9", 1, 0x00E9, 2},
        {"\xE2\x82\xAC", 1, 0x20AC, 3},
        {"\xE0\xA0\x80", 1, 0x0800, 3},
        {"\xEF\xBF\xBF", 1, 0xFFFF, 3},
        {"\xF0\x9F\x98\x80", 1, 0xF600, 4}, // U+1F600 keeps its low 16 bits
        {"\xC0\x80", 0, u'?', 0},          // over-long NUL
        {"\xE0\x80\x80", 0, u'?', 0},      // over-long
        {"\xF0\x80\x80\x80", 0, u'?', 0},  // over-long
        {"\x80", 0, u'?', 0},              // stray continuation byte
        {"\xFE", 0, u'?', 0},
        {"\xC3\x28", 0, u'?', 2},          // second byte is not 10xxxxxx
        {"\xC3", 0, u'?', 2},              // cut short by the terminator
        {"\xE2\x82", 0, u'?', 3},
        {"\xE2\x82\xC0", 0, u'?', 3},
    };
    for (const auto &c : cases) {
        char16_t unit = u'?';
        int32_t length = -1;
        EXPECT_EQ(Utf8_DecodeChar(c.bytes, &unit, &length), c.result) << testing::PrintToString(c.bytes);
        EXPECT_EQ(length, c.length) << testing::PrintToString(c.bytes);
        if (c.result) {
            EXPECT_EQ(unit, c.unit) << testing::PrintToString(c.bytes);
        } else if (c.length == 0) {
            EXPECT_EQ(unit, u'?') << "unit untouched for an invalid lead";
        }
    }
}

TEST(Utf8, EncodeCharTable)
{
    // Rows sit at the edges where one more byte is needed: 0x7FF is the last two-byte code,
    // 0x10000 the first of four, 0x1FFFFF the last of four and 0x200000 the first of five.
    struct {
        uint32_t code;
        const char *bytes;
    } cases[] = {
        {0x41, "A"},
        {0xE9, "\xC3\xA9"},
        {0x7FF, "\xDF\xBF"},
        {0x20AC, "\xE2\x82\xAC"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
        {0x200000, "\xF8\x88\x80\x80\x80"},
        {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
    };
    for (const auto &c : cases) {
        char out[8] = {};
        int32_t length = -1;
        EXPECT_EQ(Utf8_EncodeChar(8, out, c.code, &length), 1);
        EXPECT_EQ(std::string(out, static_cast<size_t>(length)), c.bytes) << std::hex << c.code;
        // One byte short of room: nothing is written.
        char small[8] = "xxxxxxx";
        // Lack of room is not an error: the call returns 1 and reports length 0, so a caller has
        // to look at the length. A return of 0 marks a code that cannot be written, such as
        // 0x80000000 below, as six bytes carry 31 bits.
        EXPECT_EQ(Utf8_EncodeChar(length - 1, small, c.code, &length), 1);
        EXPECT_EQ(length, 0);
        EXPECT_STREQ(small, "xxxxxxx");
    }
    char out[8];
    int32_t length = -1;
    EXPECT_EQ(Utf8_EncodeChar(8, out, 0x80000000u, &length), 0);
    EXPECT_EQ(length, 0);
}

TEST(Utf8, EveryUnitRoundTrips)
{
    // All 65,535 non-zero units go through, the surrogate range 0xD800 to 0xDFFF included, since
    // each unit is coded alone in three bytes or fewer.
    for (uint32_t code = 1; code <= 0xFFFF; code++) {
        char out[8] = {};
        int32_t length = 0, decoded = 0;
        ASSERT_EQ(Utf8_EncodeChar(7, out, code, &length), 1);
        char16_t unit = 0;
        ASSERT_EQ(Utf8_DecodeChar(out, &unit, &decoded), 1) << code;
        ASSERT_EQ(decoded, length);
        ASSERT_EQ(unit, code);
    }
}

TEST(Utf8, ToWide)
{
    EXPECT_EQ(Wide("a\xC3\xA9\xE2\x82\xAC"), u"a\u00E9\u20AC");
    // The literal is split because a hex escape takes every hex digit that follows: without the
    // break, c and d would join the 80.
    EXPECT_EQ(Wide("ab\xC0\x80" "cd"), u"ab");           // ends at an invalid sequence
    EXPECT_EQ(Wide("ab\xE2\x82"), u"ab");                // cut sequence at the end
    EXPECT_EQ(Wide("abcd", 3), u"ab");                   // room for two units and the 0
    EXPECT_EQ(Wide("abc", 4), u"abc");
    EXPECT_EQ(Wide("", 1), u"");
    char16_t none[1];
    EXPECT_EQ(String_Utf8ToWide("a", none, 0), 0);

    // The counted form never reads past its last index.
    char16_t out[8];
    const char text[] = "x\xC3\xA9y";
    // The last argument is an inclusive index, not a count: 1 covers x and the lead of é, 2 covers
    // the whole é, and -1 covers nothing.
    ASSERT_EQ(String_Utf8ToWideN(out, 8, text, 1), 1); // the last byte is é's lead
    EXPECT_EQ(std::u16string(out), u"x");
    ASSERT_EQ(String_Utf8ToWideN(out, 8, text, 2), 1);
    EXPECT_EQ(std::u16string(out), u"x\u00E9");
    ASSERT_EQ(String_Utf8ToWideN(out, 8, text, -1), 1);
    EXPECT_EQ(std::u16string(out), u"");
    EXPECT_EQ(String_WideLength(u"ab\u20AC"), 3);
}

TEST(Utf8, FromWide)
{
    EXPECT_EQ(Narrow(u"a\u00E9\u20AC"), "a\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(Narrow(u"a\u00E9b", 3), "a");  // é no longer fits: the text ends there
    EXPECT_EQ(Narrow(u"a\u00E9b", 4), "a\xC3\xA9");
    EXPECT_EQ(Narrow(u"abc", 1), "");
    char out[16];
    // Here the last argument is a count of units, unlike the index of String_Utf8ToWideN: 2 yields
    // two characters.
    ASSERT_EQ(String_WideToUtf8N(out, u"abc", sizeof out, 2), 1);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(String_WideToUtf8(out, u"x", 0), 0);
}

TEST(CharRefs, DecodeTable)
{
    // Both &# and ## open a reference, in decimal or 0x form. The size includes the terminator:
    // for a&#233; with size 3, the a and the zero leave one byte, too few for é, and the text ends
    // there.
    struct {
        const char *source;
        int32_t size;
        const char *expected;
    } cases[] = {
        {"a&#233;b", 64, "a\xC3\xA9" "b"},
        {"##65;##66;", 64, "AB"},
        {"&#0x20AC;!", 64, "\xE2\x82\xAC!"},
        {"&#65", 64, "A"},              // no ';': the reference runs to the end
        {"x&#65 y z", 64, "xA"},
        {"&#;x", 64, "x"},              // a 0 is written as nothing
        {"&#65536;x", 64, "x"},         // cut to 16 bits: 0
        {"&#65601;", 64, "A"},          // 65601 & 0xFFFF = 65
        {"&amp; # & #x", 64, "&amp; # & #x"},
        {"abcdef", 4, "abc"},
        {"a&#233;", 3, "a"},            // é needs two bytes, one is left
        {"a&#233;", 4, "a\xC3\xA9"},
    };
    for (const auto &c : cases) {
        std::vector<char> out(static_cast<size_t>(c.size), '#');
        ASSERT_EQ(String_DecodeCharRefs(c.source, out.data(), c.size), 1);
        EXPECT_STREQ(out.data(), c.expected) << c.source;
    }
    char none[1] = {'#'};
    EXPECT_EQ(String_DecodeCharRefs("a", none, 0), 0);
}

TEST(Path, NormalizeTable)
{
    // Flag 1 ends the result with one separator, flag 0 removes it, and neither changes a bare
    // root or an empty path. A .. removes the component before it only when that is a real name:
    // in ..\a\..\..\b the second .. removes a, while the third finds only the leading .. and
    // stays, giving ..\..\b.
    struct {
        const char *path;
        int flag;
        const char *expected;
    } cases[] = {
        {"D:/a/b/../c", 1, "D:\\a\\c\\"},
        {"D:/a/b/../c", 0, "D:\\a\\c"},
        {"Foo Inc.\\x", 0, "Foo Inc.\\x"}, // "." only as a whole component
        {"a.\\b..\\c", 0, "a.\\b..\\c"},
        {"...\\x", 0, "...\\x"},
        {"a\\.\\b", 0, "a\\b"},
        {".\\a", 0, "a"},
        {"a\\..\\..\\b", 0, "..\\b"},   // a relative path keeps the steps out of its start
        {"..\\x", 1, "..\\x\\"},
        {"../../game.torrent", 0, "..\\..\\game.torrent"},
        {"..\\a\\..\\..\\b", 0, "..\\..\\b"},
        {"..", 0, ".."},
        {"..\\", 0, ".."},
        {".\\..\\x", 0, "..\\x"},
        {"a\\b\\..", 0, "a"},
        {"a\\b\\..\\", 0, "a"},
        {"a\\b\\.", 1, "a\\b\\"},
        {"\\..\\x", 0, "\\x"},        // never above the root
        {"D:\\..\\x", 0, "D:\\x"},
        {"\\\\server\\share\\..\\x", 0, "\\\\server\\x"},
        {"/home/me/", 0, "\\home\\me"},
        {"/home/me", 1, "\\home\\me\\"},
        {"a\\\\b", 0, "a\\\\b"},
        {"\\", 0, "\\"},
        {"\\", 1, "\\"},
        {"", 1, ""},                  // an empty path does not become the root
        {"", 0, ""},
    };
    for (const auto &c : cases) {
        // Normalizing works in place and can add a character, as ..\x becomes ..\x\, so the buffer
        // must have room beyond the text.
        char path[64] = {};
        snprintf(path, sizeof path, "%s", c.path);
        ASSERT_EQ(Path_Normalize(path, c.flag), 1);
        EXPECT_STREQ(path, c.expected) << c.path << " flag " << c.flag;
    }
}

TEST(Path, GetFileNameTable)
{
    // With flag 1 the name is cut at its last dot, so file.tar.gz keeps file.tar and .hidden
    // becomes empty. A colon ends the folder part just as either separator does.
    struct {
        const char *path;
        int flag;
        const char *expected;
    } cases[] = {
        {"D:\\dir\\file.tar.gz", 1, "file.tar"}, {"D:\\dir\\file.tar.gz", 0, "file.tar.gz"},
        {"C:file.txt", 0, "file.txt"},           {"a/b/c", 0, "c"},
        {"plain", 1, "plain"},                   {"dir\\", 0, ""},
        {".hidden", 1, ""},
    };
    for (const auto &c : cases) {
        // The call takes no size, so the buffer is given the full PATH_SIZE.
        char out[PATH_SIZE] = "#";
        ASSERT_EQ(Path_GetFileName(out, c.path, c.flag), 1);
        EXPECT_STREQ(out, c.expected) << c.path;
    }
}

class PathDisk : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/strw-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

TEST_F(PathDisk, ExistsTakesEitherSeparatorAndOneTrailingOne)
{
    EXPECT_EQ(Path_Exists(dir.c_str()), 1);
    EXPECT_EQ(Path_Exists(SystemForm(dir).c_str()), 1);
    EXPECT_EQ(Path_Exists((SystemForm(dir) + "\\").c_str()), 1);
    EXPECT_EQ(Path_Exists((dir + "/missing").c_str()), 0);
    EXPECT_EQ(Path_Exists("\\"), 1);
}

TEST_F(PathDisk, CreatesEveryMissingLevel)
{
    std::string target = SystemForm(dir) + "\\one\\two";
    EXPECT_EQ(Path_CreateDirectories(target.c_str(), 1), 1);
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/one/two"));
    EXPECT_EQ(Path_CreateDirectories(target.c_str(), 0), 1); // existing
    EXPECT_EQ(Path_CreateDirectories((dir + "/a/b/c/").c_str(), 0), 1);
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/a/b/c"));
    EXPECT_EQ(Path_CreateDirectories("D:", 0), 1);
    EXPECT_EQ(Path_CreateDirectories("", 0), 1);
}

TEST_F(PathDisk, CreateFailsOnAFileInTheWayAndOnALongPath)
{
    std::ofstream(dir + "/file") << "x";
    EXPECT_EQ(Path_CreateDirectories((SystemForm(dir) + "\\file\\sub").c_str(), 0), 0);
    std::string longPath = dir;
    // Each turn adds 11 characters, one folder level, so the first level alone would be short
    // enough to create; its absence below shows that the length is checked before anything is
    // made.
    while (longPath.size() < PATH_SIZE)
        longPath += "/abcdefghij";
    EXPECT_EQ(Path_CreateDirectories(longPath.c_str(), 0), 0);
    EXPECT_FALSE(std::filesystem::exists(dir + "/abcdefghij")); // refused whole, nothing made
}

TEST(PathDeath, NullPathIsFatal)
{
    EXPECT_DEATH(Path_Normalize(nullptr, 0), "Pointer is NULL");
}
