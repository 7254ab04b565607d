// {Name} expansion: built-in names and operations, nesting, the provider and the
// environment in their order, failures that leave the text alone, the caps, text of
// outside origin, and hash and HMAC values against RFC 1321, FIPS 180-1 and RFC 2202.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/ozul-str.h"
#include "runtime/winfw.h"
#include "support/log_capture.h"
#include "support/wall_clock.h"

namespace {

// Knows "Name" (a plain value), "Loop" (a value that names itself), "Clock" (a
// value holding {Time}) and "HOME" (which the environment knows too).
int TestProvider(void *context, const char *name, char *value, int32_t size)
{
    // Expand passes a null context, so names are recorded only when a test supplies a vector to
    // collect them.
    auto *asked = static_cast<std::vector<std::string> *>(context);
    if (asked)
        asked->push_back(name);
    // The "Time" answer exists to expose a wrong order: "never asked" would show up in the result
    // if the provider were consulted before the built-in names.
    const char *answer = nullptr;
    if (String_EqualNoCase(name, "Name"))
        answer = "provided";
    else if (String_EqualNoCase(name, "Loop"))
        answer = "x{Loop}";
    else if (String_EqualNoCase(name, "Clock"))
        answer = "at {Time}";
    else if (String_EqualNoCase(name, "HOME"))
        answer = "provider home";
    else if (String_EqualNoCase(name, "Time"))
        answer = "never asked";
    // Zero means "not known here", which lets the search go on to the environment, as with
    // QUENBRY_EXPAND_TEST.
    if (answer == nullptr)
        return 0;
    String_Copy(value, size, answer);
    return 1;
}

std::string Expand(const std::string &text, uint32_t flags = 0, int *result = nullptr, int32_t size = 8192)
{
    // The buffer takes the larger of size and the text with its terminator, so the copy below fits
    // even when a test passes a size shorter than its input. Only size, not the real capacity, is
    // told to the expander.
    std::vector<char> buffer(static_cast<size_t>(size) > text.size() + 1 ? static_cast<size_t>(size) : text.size() + 1);
    memcpy(buffer.data(), text.c_str(), text.size() + 1);
    int answer = String_ExpandFlags(buffer.data(), size, nullptr, TestProvider, flags);
    if (result)
        *result = answer;
    return buffer.data();
}

class Expansion : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fixed clock makes time values exact: 1300000000 leaves 40 when divided by 60, hence
        // 1299999960 for {Time60}.
        clock.Set(1300000000.0);
        setenv("QUENBRY_EXPAND_TEST", "from the environment", 1);
        // HOME is also known to TestProvider with a different value, so the result tells which
        // source answered.
        setenv("HOME", "environment home", 1);
    }
    WallClock clock;
};

TEST_F(Expansion, BuiltinsAndOperations)
{
    // Folder paths differ between machines, so the expected values are looked up at run time.
    char modulePath[4096], desktop[4096];
    Path_GetSpecialFolder(10, modulePath, sizeof(modulePath));
    Path_GetSpecialFolder(4, desktop, sizeof(desktop));
    struct Case {
        std::string text;
        std::string expanded;
    };
    // Arithmetic wraps at the 64-bit limits, a missing operand counts as 0 and Mod takes the sign
    // of the dividend. {This} and {ThisUrlPath} see only the text before them, so {ThisUrlPath} at
    // the very start yields nothing. An unknown name keeps its braces, yet known names inside it
    // are still replaced.
    const std::vector<Case> cases = {
        {"{ModulePath}debug.log", std::string(modulePath) + "debug.log"},
        {"{userdesktop}|{DESKTOP}", std::string(desktop) + "|" + desktop},
        {"{Time}", "1300000000"},
        {"{Time60}", "1299999960"},
        {"{Add:{Time},60}", "1300000060"},
        {"{TimeStamp:0}", "19700101000000"},
        {"{TimeStamp:{Time}}", "20110313070640"},
        {"{Add:5,7} {Subtract:5,7} {Mod:7,3} {Mod:-7,3} {Add:5}", "12 -2 1 -1 5"},
        {"{Add:9223372036854775807,1}", "-9223372036854775808"},
        {"{Subtract:-9223372036854775808,1}", "9223372036854775807"},
        {"{Mod:-9223372036854775808,-1}", "0"},
        {"{Copy:a,b}", "a,b"},
        {"{Limit:3,abcdef}|{Limit:9,ab}|{Limit:-1,ab}|{Limit:3}", "abc|ab||"},
        {"{Trim:-,--x--}|{Trim:-}", "x|"},
        {"{MD5:abc}", "900150983cd24fb0d6963f7d28e17f72"},
        {"{SHA1:abc}", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"{HMACMD5:Jefe,what do ya want for nothing?}", "750c783e6ab0b503eaa86e310a5db738"},
        {"{HMACSHA1:Jefe,what do ya want for nothing?}", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"{HMACSHA1:Jefe}", ""},
        // Keys longer than a block are hashed first (RFC 2202, test case 6).
        {"{HMACMD5:" + std::string(80, '\xAA') + ",Test Using Larger Than Block-Size Key - Hash Key First}",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"{HMACSHA1:" + std::string(80, '\xAA') + ",Test Using Larger Than Block-Size Key - Hash Key First}",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"http://host/a/{This}", "http://host/a/http://host/a/"},
        {"http://host/a/b?x={ThisUrlPath}", "http://host/a/b?x=/a/b?x="},
        {"{ThisUrlPath}http://host/a", "http://host/a"},
        {"noscheme/path{ThisUrlPath}", "noscheme/path/path"},
        {"{Unknown}", "{Unknown}"},
        {"{A{Unknown}}", "{A{Unknown}}"},
        {"{Copy:{Unknown}}", "{Unknown}"},
        {"open {Time", "open {Time"},
        // Unknown inner variables are passed over whole: each brace is looked at once.
        {std::string(16, '{') + "a}", std::string(16, '{') + "a}"},
        {"{x{a}{b}{Time}}", "{x{a}{b}1300000000}"},
        {"}{}{", "}{}{"},
    };
    // Every row expects 1, including those with unknown names or unclosed braces: leaving such
    // text in place counts as success.
    for (const auto &c : cases) {
        int result = 0;
        EXPECT_EQ(Expand(c.text, 0, &result), c.expanded) << c.text;
        EXPECT_EQ(result, 1) << c.text;
    }
}

TEST_F(Expansion, BuiltinsThenProviderThenEnvironment)
{
    std::vector<std::string> asked;
    // The text is expanded in place and grows, so the array is larger than the literal. {Clock}
    // yields "at {Time}", which shows that provider values are themselves expanded.
    char text[256] = "{Time} {Name} {HOME} {QUENBRY_EXPAND_TEST} {Clock}";
    ASSERT_EQ(String_Expand(text, sizeof(text), &asked, TestProvider), 1);
    EXPECT_STREQ(text, "1300000000 provided provider home from the environment at 1300000000");
    // This also covers the {Time} that arrives through {Clock}.
    for (const auto &name : asked)
        EXPECT_NE(name, "Time");
    // With no provider the same name falls through to the environment.
    char plain[64] = "{HOME}";
    ASSERT_EQ(String_Expand(plain, sizeof(plain), nullptr, nullptr), 1);
    EXPECT_STREQ(plain, "environment home");
}

TEST_F(Expansion, OutsideTextUsesBuiltinsOnly)
{
    // The provider and the environment could both answer here, so the names left in braces prove
    // that neither was used.
    EXPECT_EQ(Expand("http://h/{Name}/{HOME}/{QUENBRY_EXPAND_TEST}/{Time}", STRING_EXPAND_OUTSIDE_ORIGIN),
              "http://h/{Name}/{HOME}/{QUENBRY_EXPAND_TEST}/1300000000");
}

TEST_F(Expansion, WithoutTheEnvironmentTheProviderStillAnswers)
{
    EXPECT_EQ(Expand("http://h/{Name}/{QUENBRY_EXPAND_TEST}/{Time}", STRING_EXPAND_NO_ENVIRONMENT),
              "http://h/" + Expand("{Name}") + "/{QUENBRY_EXPAND_TEST}/1300000000");
}

TEST_F(Expansion, FailuresLeaveTheTextUnchanged)
{
    struct Case {
        std::string text;
        int32_t size;
        const char *why; // part of the log line
    };
    // {Loop} grows to x{Loop}, xx{Loop} and so on until the replacement cap stops it. The 8192
    // letters come with size 9000, so the length cap refuses them, not the buffer size. In the
    // last row 8 + 8180 characters fit, but a 40-digit hash makes 8220.
    const std::vector<Case> cases = {
        {"{Mod:5,0}", 8192, "Mod"},
        {"{Loop}", 8192, "replacements"},
        {std::string(20, '{') + "Copy:x" + std::string(20, '}'), 8192, "nesting"},
        {std::string(8192, 'a'), 9000, "too long"},
        {"{TimeStamp:99999999999999999}", 8192, "TimeStamp"},
        // The value would not fit the work text.
        {"{SHA1:x}" + std::string(8180, 'a'), 8192, "SHA1"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        // Starting at 1 makes sure the 0 comes from the call.
        int result = 1;
        EXPECT_EQ(Expand(c.text, 0, &result, c.size), c.text) << c.text.substr(0, 40);
        EXPECT_EQ(result, 0) << c.text.substr(0, 40);
        EXPECT_TRUE(LogCapture::Contains(c.why)) << c.text.substr(0, 40) << "\n" << LogCapture::Text();
    }
}

TEST_F(Expansion, FailureLineNamesNoKey)
{
    // The 22-character variable plus 8160 letters fits in 8192, but the 40-digit result would make
    // 8200, so the failure comes after the key has been read.
    const std::string text = "{HMACSHA1:topsecret,x}" + std::string(8160, 'a');
    LogCapture log;
    int result = 1;
    EXPECT_EQ(Expand(text, 0, &result), text);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(LogCapture::Contains("String expansion failed for HMACSHA1 [40 > 8192]")) << LogCapture::Text();
    EXPECT_FALSE(LogCapture::Contains("topsecret"));
}

TEST_F(Expansion, ResultIsCutToTheSize)
{
    int result = 0;
    // Six bytes hold five characters and the terminator, so "ab1300000000" ends as "ab130".
    // Cutting the finished result still returns 1, unlike overflowing the work text.
    EXPECT_EQ(Expand("ab{Time}", 0, &result, 6), "ab130");
    EXPECT_EQ(result, 1);
}

} // namespace
