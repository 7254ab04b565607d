// The printf engine against its tables and against snprintf where the two agree,
// the argument checker, the text routines and the number texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"

namespace {

// Each call checks three things at once: the returned count equals the length of the text written,
// String_FormatLength reports the same count without a buffer, and the caller compares the text
// itself. Results must stay under 1024 characters, or the cut count would differ from the full
// length.
template <typename... A>
std::string Formatted(const char *format, A... args)
{
    char buffer[1024];
    int n = String_Format(buffer, sizeof buffer, format, args...);
    EXPECT_EQ(n, static_cast<int>(std::strlen(buffer))) << format;
    EXPECT_EQ(String_FormatLength(format, args...), n) << format;
    return buffer;
}

// ---- the engine's own tables ----------------------------------------------

TEST(StringFormat, WidthFlagsAndPadding)
{
    // The zero flag puts the sign before the padding, so -42 in width 5 gives -0042.
    EXPECT_EQ(Formatted("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042");
    // The plus flag affects signed conversions only; %+u prints a bare 5.
    EXPECT_EQ(Formatted("%+d %+d %+u", 5, -5, 5u), "+5 -5 5");
    EXPECT_EQ(Formatted("%-+6d|", 7), "+7    |");
    // A star takes its width from the arguments before the value. A negative width means left
    // alignment, so -3 with the value 3 gives "3  ".
    EXPECT_EQ(Formatted("%*d|%-*d|%*d", 4, 1, 3, 2, -3, 3), "   1|2  |3  ");
    // Precision is a minimum number of digits and does not count the sign: -7 at .3 becomes -007,
    // which width 6 then pads with two blanks.
    EXPECT_EQ(Formatted("%.3d|%6.3d|%.*d", 7, -7, 4, 12), "007|  -007|0012");
    // Zero with precision zero prints nothing at all. Even %5.0d gives no blanks, where the C
    // library would pad to five.
    EXPECT_EQ(Formatted("%.0d|%5.0d|%.d|", 0, 0, 0), "|||");
    // The zero flag still works next to a precision: 005 is widened to eight characters with
    // zeros, where C would use blanks.
    EXPECT_EQ(Formatted("%08.3d", 5), "00000005");
}

TEST(StringFormat, IntegerConversions)
{
    // The lowest int is written as a subtraction because 2147483648 does not fit an int literal
    // before the minus is applied.
    EXPECT_EQ(Formatted("%d %i %u", -2147483647 - 1, 2147483647, 4294967295u), "-2147483648 2147483647 4294967295");
    EXPECT_EQ(Formatted("%x %X %#x %o %#o %b", 255, 255, 255, 8, 8, 5), "ff FF 0xff 10 010 101");
    EXPECT_EQ(Formatted("%U", 3u), "3");
    EXPECT_EQ(Formatted("%'d %'d %'d", 1234567, -1000, 999), "1,234,567 -1,000 999");
    EXPECT_EQ(Formatted("%I64d %I64D %I64u %I64U", int64_t{-9223372036854775807 - 1}, int64_t{1},
                        uint64_t{18446744073709551615u}, uint64_t{2}),
              "-9223372036854775808 1 18446744073709551615 2");
    // 64-bit hex comes out in upper case for %I64x as well as %I64X, unlike the 32-bit %x above.
    EXPECT_EQ(Formatted("%I64x %I64X %I64b %I64B", uint64_t{0xabcdef0123}, uint64_t{255}, uint64_t{6}, uint64_t{1}),
              "ABCDEF0123 FF 110 1");
    EXPECT_EQ(Formatted("%'I64d", int64_t{1234567890123}), "1,234,567,890,123");
    // The l and ll prefixes are complete conversions here, so the d after them is ordinary text:
    // %ld prints 5 and then d. %ld takes an int, %lld an int64_t.
    EXPECT_EQ(Formatted("%ld|%lld", 5, int64_t{5}), "5d|5d");
    EXPECT_EQ(Formatted("%lu", 7), "7u");
    EXPECT_EQ(Formatted("%I64b", ~uint64_t{0}), std::string(64, '1'));
}

TEST(StringFormat, PointerHasAtLeastEightUpperCaseDigits)
{
    // Pointers are padded with zeros to eight digits, but a longer address keeps all its digits,
    // as the twelve-digit case below shows.
    EXPECT_EQ(Formatted("%p", reinterpret_cast<const void *>(uintptr_t{0x12FF3C})), "0012FF3C");
    EXPECT_EQ(Formatted("%p", static_cast<const void *>(nullptr)), "00000000");
    EXPECT_EQ(Formatted("%p", reinterpret_cast<const void *>(uintptr_t{0x7ffe12345678})), "7FFE12345678");
}

TEST(StringFormat, FixedPoint1616)
{
    // %a takes an unsigned 16.16 fixed-point number: 0x18000 / 65536 = 1.5.
    EXPECT_EQ(Formatted("%a", 0x00018000u), "1.500000");
    // The fraction 65535/65536 is 0.99998474, so six decimals are truncated to .999984 and not
    // rounded to .999985.
    EXPECT_EQ(Formatted("%a", 0xFFFFFFFFu), "65535.999984");
    // The plus flag adds no sign here; the eight characters are just padded to width 10.
    EXPECT_EQ(Formatted("%+10a|", 0x00010000u), "  1.000000|");
}

TEST(StringFormat, CharactersAndTexts)
{
    // The capital letter converts the output to upper case: %C turns b into B, as %S does for a
    // whole text.
    EXPECT_EQ(Formatted("%c%C%3c|%-3c|", 'a', 'b', 'x', 'y'), "aB  x|y  |");
    EXPECT_EQ(Formatted("%s|%S|%.3s|%5s|%-5s|", "abc", "aBc", "abcdef", "ab", "ab"), "abc|ABC|abc|   ab|ab   |");
    // A null text prints NULL and ignores the width, so %10s adds no blanks.
    EXPECT_EQ(Formatted("%s|%10s|", static_cast<const char *>(nullptr), static_cast<const char *>(nullptr)),
              "NULL|NULL|");
    // With # a text holding a byte outside ASCII is replaced by NONASCII. The zero flag pads texts
    // with blanks, and plus has no effect on them.
    EXPECT_EQ(Formatted("%#s|%#s|%05s|%+s", "plain", "caf\xc3\xa9", "ab", "ab"), "plain|NONASCII|   ab|ab");
}

TEST(StringFormat, Doubles)
{
    // The double nearest to 2.675 lies slightly below it, so 2.67 is the correct rounding.
    EXPECT_EQ(Formatted("%.2f", 2.675), "2.67");
    // Halves round away from zero, so 2.5 gives 3 where snprintf, rounding to even, would normally
    // give 2.
    EXPECT_EQ(Formatted("%.0f|%.0f|%.0f", 2.5, 0.4, -1.5), "3|0|-2");
    EXPECT_EQ(Formatted("%f", 1.0), "1.000000");
    // Decimals stop at nine however large the precision is.
    EXPECT_EQ(Formatted("%.12f", 1.0 / 3.0), "0.333333333");
    EXPECT_EQ(Formatted("%'.2f", 1234.5), "1,234.50");
    // Rounding the fraction carries into the whole part: 0.999 at two decimals becomes 1.00.
    EXPECT_EQ(Formatted("%.2f", 0.999), "1.00");
    EXPECT_EQ(Formatted("%08.2f|%-8.1f|%+.1f", -3.14159, 2.0, 2.0), "-0003.14|2.0     |+2.0");
    // The part after the point is filled to the requested decimals, so with the default of six
    // #QNAN gains one zero and #INF two.
    EXPECT_EQ(Formatted("%f|%f|%f", std::nan(""), HUGE_VAL, -HUGE_VAL), "1.#QNAN0|1.#INF00|-1.#INF00");
    EXPECT_EQ(Formatted("%10f|", -HUGE_VAL), " -1.#INF00|");
}

TEST(StringFormat, DoublesBeyondSixtyFourBitsPrintEveryDigit)
{
    // 2 to the power 64 is the first whole value that no uint64_t can hold, so the digits have to
    // come from somewhere other than a 64-bit integer.
    EXPECT_EQ(Formatted("%.0f", 18446744073709551616.0), "18446744073709551616");
    EXPECT_EQ(Formatted("%.1f", 1e20), "100000000000000000000.0");
    EXPECT_EQ(Formatted("%'.0f", 1e21), "1,000,000,000,000,000,000,000");
    // The expected digits are the exact value of the nearest double, which departs from the
    // literal after about 17 digits.
    EXPECT_EQ(Formatted("%.0f", -123456789012345678901234567890.0), "-123456789012345677877719597056");
    char reference[512];
    // The largest double has 309 digits before the point, so snprintf supplies the reference text
    // instead of a literal.
    std::snprintf(reference, sizeof reference, "%.3f", std::numeric_limits<double>::max());
    EXPECT_EQ(Formatted("%.3f", std::numeric_limits<double>::max()), reference);
    std::snprintf(reference, sizeof reference, "%.0f", 0x1p64 * 3.0);
    EXPECT_EQ(Formatted("%.0f", 0x1p64 * 3.0), reference);
}

TEST(StringFormat, OwnConversions)
{
    const uint8_t address[4] = {192, 168, 0, 1};
    const uint8_t bytes[3] = {0xAB, 0x01, 0xFF};
    EXPECT_EQ(Formatted("%ipv4", address), "192.168.0.1");
    EXPECT_EQ(Formatted("%ipv4|%16ipv4|%.6ipv4", static_cast<const uint8_t *>(nullptr), address, address),
              "NULL|     192.168.0.1|192.16");
    // The number before hex is a count of bytes, not a width, and the case of the first letter
    // alone picks the digits: %3hEX stays lower case and %3Hex is upper case.
    EXPECT_EQ(Formatted("%3hex|%3HEX|%3hEX|%3Hex", bytes, bytes, bytes, bytes), "ab01ff|AB01FF|ab01ff|AB01FF");
    // The count can come from a star argument. A count of 0 prints nothing but still uses up its
    // pointer, which leaves the null for the last conversion.
    EXPECT_EQ(Formatted("%*hex|%0hex|%hex", 2, bytes, bytes, static_cast<const void *>(nullptr)), "ab01||NULL");
    const char16_t wide[] = u"Hi\u00e9!";
    // Each 16-bit unit becomes one byte, so U+00E9 is written as the single byte E9 and not as
    // UTF-8. Precision counts units.
    EXPECT_EQ(Formatted("%unicode|%.2unicode|%#unicode|%Unicode", wide, wide, wide, u"ab"),
              "Hi\xe9!|Hi|NONASCII|AB");
    // A unit above 0xFF does not fit one byte and ends the text, so the b after it is not printed.
    const char16_t stopped[] = {'a', 0x0100, 'b', 0};
    EXPECT_EQ(Formatted("%unicode|%unicode", stopped, static_cast<const char16_t *>(nullptr)), "a|NULL");
}

TEST(StringFormat, LettersThatAreNotConversions)
{
    // An unknown letter prints itself without the percent sign and takes no argument. This
    // includes %n, which therefore stores nothing, and %e and %g.
    EXPECT_EQ(Formatted("%%|%e|%g|%F|%D|%n|%B|%q"), "%|e|g|F|D|n|B|q");
    // Only %i uses the argument, printing 1 and leaving the p as text. In %-#d the # comes after
    // another flag and is not accepted as one, so the rest is printed as it stands.
    EXPECT_EQ(Formatted("%I32d|%Ix|%h|%hx|%ip|%-#d", 1), "I32d|Ix|h|hx|1p|#d");
    // A format that ends inside a conversion prints nothing for it.
    EXPECT_EQ(Formatted("end%"), "end");
    EXPECT_EQ(Formatted("end%-5"), "end");
}

TEST(StringFormat, TabsStopEveryFourCharactersOfTheCall)
{
    // A tab becomes blanks up to the next multiple of four, and at least one: after abcd it adds
    // four.
    EXPECT_EQ(Formatted("\tx"), "    x");
    EXPECT_EQ(Formatted("a\tb"), "a   b");
    EXPECT_EQ(Formatted("abcd\te"), "abcd    e");
    // Converted text counts towards the column too: six digits are followed by two blanks to reach
    // eight.
    EXPECT_EQ(Formatted("%d\t|", 123456), "123456  |");
}

TEST(StringFormat, CutKeepsSizeMinusOneCharacters)
{
    char buffer[5];
    // The result is the number of characters kept, 4, and not the full length of 7 that snprintf
    // would return.
    EXPECT_EQ(String_Format(buffer, sizeof buffer, "abcdefg"), 4);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(String_Format(buffer, sizeof buffer, "abcde"), 4);
    EXPECT_STREQ(buffer, "abcd");
    // Four characters and the terminator fill the five bytes exactly, so nothing is lost.
    EXPECT_EQ(String_Format(buffer, sizeof buffer, "abcd"), 4);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(String_Format(buffer, sizeof buffer, "%s", "0123456789"), 4);
    EXPECT_STREQ(buffer, "0123");
    // The cut applies to padding as well: the first four of nine leading blanks fill the buffer
    // and the digit is never reached.
    EXPECT_EQ(String_Format(buffer, sizeof buffer, "%10d", 1), 4);
    EXPECT_STREQ(buffer, "    ");
    EXPECT_EQ(String_Format(buffer, 1, "abc"), 0);
    EXPECT_STREQ(buffer, "");
    // The marker shows that size 0 leaves the buffer untouched, without even a terminator; size 1
    // above still writes one.
    buffer[0] = 'z';
    EXPECT_EQ(String_Format(buffer, 0, "abc"), 0);
    EXPECT_EQ(buffer[0], 'z');
}

TEST(StringFormat, AppendFormatsOntoTheTextWithinTheSize)
{
    // The size is that of the whole buffer, not of the room left, and the result counts only the
    // added characters. With 12 bytes and 7 in use, 4 more fit before the terminator.
    char buffer[12] = "abc";
    EXPECT_EQ(String_AppendFormat(sizeof buffer, buffer, "-%d-", 42), 4);
    EXPECT_STREQ(buffer, "abc-42-");
    EXPECT_EQ(String_AppendFormat(sizeof buffer, buffer, "%s", "0123456789"), 4);
    EXPECT_STREQ(buffer, "abc-42-0123");
    EXPECT_EQ(String_AppendFormat(sizeof buffer, buffer, "x"), 0);
    EXPECT_STREQ(buffer, "abc-42-0123");
}

TEST(StringFormat, LengthCountsPastAnyBuffer)
{
    EXPECT_EQ(String_FormatLength("%2000d", 1), 2000);
    // The tab adds three blanks after a, so a, blanks and b make 5, and xyz brings the count to 8.
    EXPECT_EQ(String_FormatLength("a\tb%s", "xyz"), 8);
}

TEST(StringFormat, ContextOperations)
{
    // The context is the state shared by the engine's steps: where to write, where to stop, how
    // much was produced and the flags of the current conversion. Here it is driven by hand.
    char buffer[3];
    StringOutputContext context = {};
    context.out = buffer;
    // The end lies one past the last usable byte. String_PutChar writes no terminator and fills
    // all three bytes, so its caller must keep room for one.
    context.end = buffer + sizeof buffer;
    EXPECT_EQ(String_PutChar(&context, 'a'), 1);
    EXPECT_EQ(String_PutChar(&context, 'b'), 1);
    EXPECT_EQ(String_PutChar(&context, 'c'), 1);
    EXPECT_EQ(String_PutChar(&context, 'd'), 0);
    EXPECT_EQ(context.count, 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");

    // With no output pointer characters are only counted, and a put cannot run out of room.
    StringOutputContext counting = {};
    EXPECT_EQ(String_PutChar(&counting, 'x'), 1);
    counting.flags = STRING_FLAG_RIGHT | STRING_FLAG_SIGNED | STRING_FLAG_GROUP;
    counting.width = 12;
    // The value travels as raw 64 bits, and the signed flag makes them read as negative. The text
    // keeps only the magnitude with its commas; the sign is left in STRING_FLAG_NEGATIVE.
    EXPECT_EQ(String_FormatNumber(&counting, static_cast<uint64_t>(int64_t{-1234567}), 10, -1, 0.0), 1);
    EXPECT_EQ(std::string(counting.text, static_cast<size_t>(counting.length)), "1,234,567");
    EXPECT_TRUE(counting.flags & STRING_FLAG_NEGATIVE);
    // The field adds the sign and pads to width 12, so the count goes from 1 to 13.
    EXPECT_EQ(String_PutField(&counting, counting.text, 0), 1);
    EXPECT_EQ(counting.count, 13);

    char field[16] = {};
    StringOutputContext wide = {};
    wide.out = field;
    wide.end = field + sizeof field;
    wide.flags = STRING_FLAG_UPPER;
    wide.width = 0;
    const char16_t units[] = u"ab";
    // For 16-bit text, chosen by the last argument of String_PutField, the length counts units and
    // not bytes.
    wide.length = 2;
    EXPECT_EQ(String_PutField(&wide, reinterpret_cast<const char *>(units), 1), 1);
    EXPECT_EQ(std::string(field, 2), "AB");

    StringOutputContext fixed = {};
    fixed.flags = STRING_FLAG_GROUP;
    // This call prints the double argument with two decimals and grouping; the integer argument
    // plays no part in the text.
    EXPECT_EQ(String_FormatNumber(&fixed, 0, 9999, 2, 1234.5), 1);
    EXPECT_EQ(std::string(fixed.text, static_cast<size_t>(fixed.length)), "1,234.50");
}

// ---- against snprintf, on the subset where both dialects agree ------------

template <typename... A>
void ExpectAsSnprintf(const char *format, A... args)
{
    // Use this only with formats that mean the same in both dialects. Both buffers have the same
    // size, and neither text may reach it because the engines treat a cut differently.
    char ours[512], theirs[512];
    String_Format(ours, sizeof ours, format, args...);
    std::snprintf(theirs, sizeof theirs, format, args...);
    EXPECT_STREQ(ours, theirs) << "format " << format;
}

TEST(StringFormat, AgreesWithSnprintfOnSharedConversions)
{
    // A fixed seed makes every run try the same formats and values, so a failure can be repeated.
    std::mt19937 random(20260317);
    static const char *const flagSets[] = {"", "-", "0", "+", "-+", "+0"};
    static const char *const widths[] = {"", "1", "5", "12"};
    static const char *const precisions[] = {"", ".1", ".5", ".12"};
    static const char letters[] = {'d', 'i', 'u', 'x', 'X', 'o'};
    for (int round = 0; round < 4000; round++) {
        const char *flags = flagSets[random() % 6];
        const char *width = widths[random() % 4];
        const char *precision = precisions[random() % 4];
        char letter = letters[random() % 6];
        // the zero flag with a precision pads with zeros here, with blanks there
        if (std::strchr(flags, '0') && *precision)
            continue;
        // the plus sign belongs to signed conversions only in both
        if (std::strchr(flags, '+') && letter != 'd' && letter != 'i')
            continue;
        // The doubled percent leaves a single one in the built format, giving for example
        // [%-12.5d]. The brackets make leading and trailing blanks visible in a failure message.
        char format[32];
        std::snprintf(format, sizeof format, "[%%%s%s%s%c]", flags, width, precision, letter);
        int value = static_cast<int>(random());
        // Every fifth round uses a value from -100 to 99, since full 32-bit draws are nearly
        // always too long for padding to show.
        if (round % 5 == 0)
            value = static_cast<int>(random() % 200) - 100;
        if (value == 0)
            value = 1; // precision 0 of 0 differs on purpose
        ExpectAsSnprintf(format, value);
    }
    for (int round = 0; round < 1000; round++) {
        // Two 32-bit draws fill all 64 bits, so about half of the values are negative.
        int64_t value = static_cast<int64_t>((static_cast<uint64_t>(random()) << 32) | random());
        char width[8];
        std::snprintf(width, sizeof width, "%d", static_cast<int>(random() % 25));
        // The same number from 0 to 24 serves as right-aligned width, left-aligned width and
        // precision. Only the length prefix differs between the two formats.
        std::string ours = std::string("%") + width + "I64d|%-" + width + "I64u|%." + width + "I64d";
        std::string theirs = std::string("%") + width + "lld|%-" + width + "llu|%." + width + "lld";
        char a[256], b[256];
        String_Format(a, sizeof a, ours.c_str(), value, value, value);
        std::snprintf(b, sizeof b, theirs.c_str(), static_cast<long long>(value), static_cast<unsigned long long>(value),
                      static_cast<long long>(value));
        EXPECT_STREQ(a, b) << ours;
    }
    ExpectAsSnprintf("%s|%10s|%-10s|%.2s|%10.2s|", "text", "text", "text", "text", "text");
    ExpectAsSnprintf("%c|%4c|%-4c|", 'q', 'q', 'q');
    ExpectAsSnprintf("%%|%d%%", 100);
    // doubles whose decimals are exact in binary, printed to no fewer decimals,
    // involve no rounding (which the engine does its own way)
    for (double value : {0.5, 1.25, -2.75, 1048576.125, 3.0, 0.0, 123456789.5, -4096.0625})
        ExpectAsSnprintf("%f|%.4f|%14.5f|%-14.4f|%+.6f|%014.4f|%.9f", value, value, value, value, value, value, value);
}

// ---- the argument checker --------------------------------------------------

TEST(StringFormatCheck, AcceptsWhatEachConversionTakes)
{
    // The checker compares the template's argument types with what the format takes; no values are
    // passed to it.
    const uint8_t bytes[4] = {};
    const char16_t text16[1] = {};
    const uint32_t word = 0;
    // Double percents, unknown letters and a lone final percent take no arguments, so an empty
    // list of kinds is accepted.
    EXPECT_EQ(String_CheckFormatKinds("no conversions %% %e %", nullptr, 0), 1);
    // Types narrower than int pass for the int conversions and float passes for %f, matching how C
    // promotes variable arguments.
    OzulFormat_Check<int, unsigned, char, bool, int64_t, uint64_t, double, float>("%d%u%c%x%I64d%I64u%f%f");
    OzulFormat_Check<const void *, const char *, char *, const uint8_t *>("%p%s%s%ipv4");
    // A star needs an int of its own before the pointer. %ipv4 also accepts a uint32_t pointer,
    // and %unicode either 16-bit unit type.
    OzulFormat_Check<int, const uint8_t *, const uint32_t *, const char16_t *, const uint16_t *>("%*hex%ipv4%unicode%unicode");
    // Width, precision and value take three ints. The final d is plain text after %ll, which takes
    // the int64_t.
    OzulFormat_Check<int, int, int, int64_t>("%-*.*d%lld");
    OzulFormat_Check<const char *, const char16_t *, const uint8_t *>("%p%p%p");
    (void)bytes;
    (void)text16;
    (void)word;
}

using StringFormatCheckDeathTest = ::testing::Test;

TEST_F(StringFormatCheckDeathTest, MismatchIsFatal)
{
    // The threadsafe style starts the test program afresh for each death check instead of
    // continuing in a plain fork. The second argument of EXPECT_DEATH is a pattern searched for in
    // the error output.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(OzulFormat_Check<int64_t>("%d"), "mismatch");
    EXPECT_DEATH(OzulFormat_Check<int>("%I64d"), "mismatch");
    EXPECT_DEATH(OzulFormat_Check<long>("%u"), "mismatch");
    EXPECT_DEATH(OzulFormat_Check<int>("%s"), "mismatch");
    EXPECT_DEATH(OzulFormat_Check<const void *>("%s"), "mismatch");
    EXPECT_DEATH(OzulFormat_Check<const char *>("%d"), "mismatch");
    EXPECT_DEATH(OzulFormat_Check<int>("%p"), "mismatch");
    EXPECT_DEATH(OzulFormat_Check<double>("%d"), "mismatch");
    EXPECT_DEATH(OzulFormat_Check<int>("%f"), "mismatch");
    // %ld takes an int in this dialect, so the 64-bit type that C programmers may expect is
    // refused.
    EXPECT_DEATH(OzulFormat_Check<int64_t>("%ld"), "mismatch");
    EXPECT_DEATH(OzulFormat_Check<const uint8_t *>("%*hex"), "mismatch");
    EXPECT_DEATH(OzulFormat_Check<const char *>("%unicode"), "mismatch");
}

TEST_F(StringFormatCheckDeathTest, CountMismatchIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Too few arguments are reported as missing, too many as a count mismatch.
    EXPECT_DEATH(OzulFormat_Check<>("%d"), "missing");
    EXPECT_DEATH(OzulFormat_Check<int>("%d %d"), "missing");
    // The extra parentheses keep the macro from splitting the template arguments at their comma.
    EXPECT_DEATH((OzulFormat_Check<int, int>("%d")), "count mismatch");
    EXPECT_DEATH(OzulFormat_Check<int>("%*d"), "missing");
    EXPECT_DEATH(OzulFormat_Check<int>("plain"), "count mismatch");
    EXPECT_DEATH(String_CheckFormatKinds(nullptr, nullptr, 0), "Pointer is NULL");
}

TEST_F(StringFormatCheckDeathTest, IntegerTextOverEightyFourCharactersIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char buffer[128];
    // 64 binary digits in groups of three need 21 commas, 85 characters in all, one over the limit
    // of 84. The limit belongs to the engine's number text, so the 128 bytes given here do not
    // help. The backslashes escape the parentheses in the pattern.
    EXPECT_DEATH(String_Format(buffer, sizeof buffer, "%'I64b", ~uint64_t{0}), "Value exceeds buffer size \\(85 > 85\\)");
    EXPECT_DEATH(String_Format(buffer, sizeof buffer, static_cast<const char *>(nullptr)), "Pointer is NULL");
}

// ---- copies, trimming and editing ------------------------------------------

TEST(StringText, CopyAndAppendAreBoundedAndTerminated)
{
    char buffer[8] = "zzzzzzz";
    // A cut copy still returns 1. Only a size of 0 gives 0, and then the target is not touched.
    EXPECT_EQ(String_Copy(buffer, 4, "abcdef"), 1);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(String_Copy(buffer, 0, "xy"), 0);
    EXPECT_STREQ(buffer, "abc");
    // The size again covers the whole buffer, so abc leaves room for four characters and the
    // terminator. Appending to a full buffer adds nothing but still returns 1.
    EXPECT_EQ(String_Append(sizeof buffer, buffer, "defghij"), 1);
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(String_Append(sizeof buffer, buffer, "x"), 1);
    EXPECT_STREQ(buffer, "abcdefg");
    // Without a terminator inside the given size there is no end to append to, so the call returns
    // 0.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(String_Append(sizeof unterminated, unterminated, "x"), 0);
    EXPECT_EQ(String_Length("abc"), 3);
    char big[16];
    // These two take no size, so the caller must provide enough room.
    String_CopyUnbounded(big, "ab");
    String_Concat(big, "cd");
    EXPECT_STREQ(big, "abcd");
}

TEST(StringText, CaseAndSlashes)
{
    // Only ASCII letters change; the two bytes of the UTF-8 character must survive both
    // conversions.
    char text[] = "Mixed Case\\path\\FILE.txt \xc3\xa9";
    String_ToUpper(text);
    EXPECT_STREQ(text, "MIXED CASE\\PATH\\FILE.TXT \xc3\xa9");
    String_ToLower(text);
    EXPECT_STREQ(text, "mixed case\\path\\file.txt \xc3\xa9");
    String_ToForwardSlashes(text);
    EXPECT_STREQ(text, "mixed case/path/file.txt \xc3\xa9");
}

TEST(StringText, TrimAndEditInPlace)
{
    // The set lists the characters to remove, and an empty set removes none. Trimming on the right
    // never removes the first character, so three blanks leave one, while String_Trim empties
    // them.
    struct Case {
        const char *text, *set, *left, *right, *both;
    } cases[] = {
        {"a  ", " ", "a  ", "a", "a"},
        {"   ", " ", "", " ", ""},
        {"--x--", "-", "x--", "--x", "x"},
        {"\t x\n", "", "\t x\n", "\t x\n", "\t x\n"},
        {" \tx\t ", " \t", "x\t ", " \tx", "x"},
        {"", "-", "", "", ""},
    };
    for (const Case &c : cases) {
        char left[32], right[32], both[32];
        String_Copy(left, sizeof left, c.text);
        String_Copy(right, sizeof right, c.text);
        String_Copy(both, sizeof both, c.text);
        String_TrimLeft(left, c.set);
        String_TrimRight(right, c.set);
        String_Trim(both, c.set);
        EXPECT_STREQ(left, c.left) << c.text;
        EXPECT_STREQ(right, c.right) << c.text;
        EXPECT_STREQ(both, c.both) << c.text;
    }
    char text[32] = "   lead  and   inner  ";
    String_TrimLeadingBlanks(text);
    EXPECT_STREQ(text, "lead  and   inner  ");
    // Each run of blanks shrinks to one, including the run at the end, so one trailing blank
    // stays.
    String_CollapseBlanks(text);
    EXPECT_STREQ(text, "lead and inner ");
    EXPECT_EQ(String_DropFirst(text, 5), 1);
    EXPECT_STREQ(text, "and inner ");
    // Dropping nothing, or dropping from an empty text, returns 0. A count beyond the length
    // empties the text and returns 1.
    EXPECT_EQ(String_DropFirst(text, 0), 0);
    EXPECT_EQ(String_DropFirst(text, 99), 1);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(String_DropFirst(text, 1), 0);
    char blanks[8] = "abc";
    // The blanks go in after the first character. Three characters, four blanks and the terminator
    // fill the eight bytes exactly, so the next insertion is refused and changes nothing.
    EXPECT_EQ(String_InsertBlanks(blanks, sizeof blanks, 4), 1);
    EXPECT_STREQ(blanks, "a    bc");
    EXPECT_EQ(String_InsertBlanks(blanks, sizeof blanks, 1), 0);
    EXPECT_STREQ(blanks, "a    bc");
    char empty[4] = "";
    // An empty text has no first character to insert after.
    EXPECT_EQ(String_InsertBlanks(empty, sizeof empty, 1), 0);
}

// ---- comparison and search ------------------------------------------------

TEST(StringText, Comparisons)
{
    EXPECT_TRUE(String_Equal("abc", "abc"));
    EXPECT_FALSE(String_Equal("abc", "abC"));
    EXPECT_TRUE(String_EqualNoCase("abc", "aBC"));
    EXPECT_FALSE(String_EqualNoCase("abc", "abcd"));
    // These two characters differ by 0x20, just as upper and lower case letters do, so folding by
    // that bit alone would make them equal.
    EXPECT_FALSE(String_EqualNoCase("[", "{")); // only letters fold
    // Nonzero means a match here, the opposite of strncmp. The count must be covered in full, so
    // ski fails at 4.
    EXPECT_TRUE(String_CompareNoCaseN("SKINfolder", 4));
    EXPECT_FALSE(String_CompareNoCaseN("SKINfolder", 5));
    EXPECT_FALSE(String_CompareNoCaseN("ski", 4));
    EXPECT_TRUE(String_StartsWith("abc", ""));
    EXPECT_TRUE(String_StartsWith("abc", "ab"));
    EXPECT_FALSE(String_StartsWith("abc", "aB"));
    EXPECT_TRUE(String_StartsWithNoCase("abc", "aB"));
    EXPECT_FALSE(String_StartsWithNoCase("ab", "abc"));
    // ZIP passes for .zip although it is one character shorter and has no dot.
    EXPECT_TRUE(String_EndsWithNoCase("ZIP", ".zip"));
    EXPECT_TRUE(String_EndsWithNoCase("a.zip", ".ZIP"));
    EXPECT_FALSE(String_EndsWithNoCase("a.zap", ".zip"));
    EXPECT_TRUE(String_EndsWithNoCase("skin.zip", ""));
    EXPECT_TRUE(String_IsXmlComment("!-- x"));
    EXPECT_FALSE(String_IsXmlComment("!- x"));
}

TEST(StringText, Searches)
{
    const char *text = "a=b=CO-xx announce ANNOUNCE tail";
    // Successful searches return a position inside the text itself, so it lives only as long as
    // the text does.
    const char *at = text;
    EXPECT_TRUE(String_FindChar(text, &at, '='));
    EXPECT_EQ(at, text + 1);
    EXPECT_TRUE(String_FindLastChar(text, '=', &at));
    EXPECT_EQ(at, text + 3);
    // A failed search sets the position to null and does not leave the earlier hit in place.
    EXPECT_FALSE(String_FindChar(text, &at, 'q'));
    EXPECT_EQ(at, nullptr);
    // The terminator does not count as a character that can be found, unlike with strchr.
    EXPECT_FALSE(String_FindChar(text, &at, 0));
    EXPECT_TRUE(String_Find(text, "announce", &at));
    EXPECT_EQ(at, text + 10);
    EXPECT_TRUE(String_FindNoCase(text, "co-XX", &at));
    EXPECT_EQ(at, text + 4);
    EXPECT_FALSE(String_FindNoCase(text, "tails", &at));
    EXPECT_TRUE(String_FindLast("abcabc", "bc", &at));
    EXPECT_STREQ(at, "bc");
    EXPECT_FALSE(String_FindLast("ab", "abc", &at));
    EXPECT_EQ(at, nullptr);
    EXPECT_TRUE(String_FindEquals(text, &at));
    EXPECT_EQ(at, text + 1);
    EXPECT_TRUE(String_FindCoPrefix(text, &at));
    EXPECT_EQ(at, text + 4);
    // Case is ignored, so the last hit is the upper-case word at offset 19 and not the lower-case
    // one at 10.
    EXPECT_TRUE(String_FindLastAnnounce(text, &at));
    EXPECT_EQ(at, text + 19);
    EXPECT_FALSE(String_FindLastAnnounce("announc", &at));
}

TEST(StringText, HasWordNeedsEdgesOnBothSides)
{
    // A word may be bounded by either end of the text, a comma, a blank, a tab or a line break,
    // and case is ignored.
    EXPECT_TRUE(String_HasWord("Left,Center", "center"));
    EXPECT_TRUE(String_HasWord("Multiline Wordbreak", "MULTILINE"));
    EXPECT_TRUE(String_HasWord("a\tright\n", "right"));
    EXPECT_FALSE(String_HasWord("Centered", "center"));
    EXPECT_FALSE(String_HasWord("offcenter", "center"));
    // The first hit fails for lack of a left edge, so the search has to go on to the second.
    EXPECT_TRUE(String_HasWord("offcenter,center", "center"));
    EXPECT_FALSE(String_HasWord("anything", ""));
}

// The matching rule written as plainly as it reads, to check the engine's
// iterative form against.
int WildcardModel(const char *t, const char *p)
{
    if (*p == 0)
        return *t == 0;
    // Once the text is used up, a star is enough whatever follows it in the pattern: a matches
    // a*c.
    if (*t == 0)
        return *p == '*';
    if (*p == '*') {
        if (p[1] == 0)
            return 1;
        // A star followed by more pattern takes at least one character, hence the start at t + 1.
        // For ac against a*c the star takes the c, nothing is left for the pattern's c, and the
        // match fails.
        for (const char *u = t + 1;; u++) {
            if (WildcardModel(u, p + 1))
                return 1;
            // The end test comes after the attempt so that the empty rest is tried too. That is
            // how abc matches a**c: the first star takes bc and the second meets the end of the
            // text.
            if (*u == 0)
                return 0;
        }
    }
    return *p == *t && WildcardModel(t + 1, p + 1);
}

TEST(StringText, Wildcards)
{
    struct Case {
        const char *text, *pattern;
        int match;
    } cases[] = {
        {"a", "a*", 1},      {"abc", "a*", 1},   {"abc", "a*c", 1}, {"ac", "a*c", 0},  {"a", "a*c", 1},
        {"abc", "*", 1},     {"", "*", 1},       {"", "", 1},       {"x", "", 0},      {"abc", "abc", 1},
        {"abd", "abc", 0},   {"ab", "abc", 0},   {"abcbc", "*bc", 1}, {"xbc", "*bc", 1}, {"bc", "*bc", 0},
        {"a.b.c", "*.*", 1}, {"abc", "a**c", 1}, {"ABC", "abc", 0},
    };
    for (const Case &c : cases) {
        // Both the engine and the model are held to the table, so the random comparison below does
        // not rest on an unchecked model.
        EXPECT_EQ(String_WildcardMatch(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
        EXPECT_EQ(WildcardModel(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
    }
    EXPECT_TRUE(String_WildcardMatchNoCase("ABC.TXT", "*.txt"));
    EXPECT_FALSE(String_WildcardMatch("ABC.TXT", "*.txt"));

    std::mt19937 random(7);
    for (int round = 0; round < 100000; round++) {
        // Texts have up to 8 characters and patterns up to 7, which leaves room for the
        // terminators. The tiny alphabet makes matches and near matches frequent.
        char text[10], pattern[9];
        int tn = static_cast<int>(random() % 9), pn = static_cast<int>(random() % 8);
        for (int i = 0; i < tn; i++)
            text[i] = "ab"[random() % 2];
        for (int i = 0; i < pn; i++)
            pattern[i] = "ab*"[random() % 3];
        text[tn] = 0;
        pattern[pn] = 0;
        // ASSERT ends the test at the first difference instead of reporting thousands.
        ASSERT_EQ(String_WildcardMatch(text, pattern), WildcardModel(text, pattern)) << text << " ~ " << pattern;
    }
    // many stars against a long text that nearly matches stays quick
    std::string longText = std::string(5000, 'a') + "c";
    // Plain backtracking, as in the model above, would try a huge number of ways to split the text
    // among the stars, so the model is not run here.
    EXPECT_FALSE(String_WildcardMatch(longText.c_str(), "*a*a*a*a*a*a*a*a*a*a*ab"));
    EXPECT_TRUE(String_WildcardMatch(longText.c_str(), "*a*a*a*a*a*a*a*a*a*a*ac"));
}

TEST(StringText, EnvironmentVariables)
{
    // The old content shows that a missing variable really empties the buffer.
    char value[STRING_ENVIRONMENT_SIZE] = "junk";
    ::setenv("QUENBRY_STR_TEST", "some value", 1);
    EXPECT_EQ(String_GetEnvironment("QUENBRY_STR_TEST", value), 1);
    EXPECT_STREQ(value, "some value");
    std::string huge(6000, 'v');
    ::setenv("QUENBRY_STR_TEST", huge.c_str(), 1);
    EXPECT_EQ(String_GetEnvironment("QUENBRY_STR_TEST", value), 1);
    // A value that is too long is cut to 4095 characters and a terminator, and still counts as
    // found.
    EXPECT_EQ(std::strlen(value), 4095u);
    ::unsetenv("QUENBRY_STR_TEST");
    EXPECT_EQ(String_GetEnvironment("QUENBRY_STR_TEST", value), 0);
    EXPECT_STREQ(value, "");
}

// ---- number texts ---------------------------------------------------------

TEST(StringNumber, ToInt64AndToUInt64)
{
    // An empty text is a valid 0. A stray character fails but stores the number read before it,
    // while overflow fails and stores 0. The negative side reaches one further:
    // 9223372036854775808 is accepted only with a minus.
    struct Case {
        const char *text;
        int result;
        int64_t value;
    } signedCases[] = {
        {"-0x10", 1, -16},
        {"12ab", 0, 12},
        {"", 1, 0},
        {"+7", 1, 7},
        {"0XfF", 1, 255},
        {"9223372036854775807", 1, INT64_MAX},
        {"-9223372036854775808", 1, INT64_MIN},
        {"-0x8000000000000000", 1, INT64_MIN},
        {"9223372036854775808", 0, 0},
        {"-9223372036854775809", 0, 0},
        {"0x8000000000000000", 0, 0},
        {"99999999999999999999999", 0, 0},
        {" 5", 0, 0},
        {"--5", 0, 0},
    };
    for (const Case &c : signedCases) {
        // The preset 77 tells a stored 0 from a value that was never written.
        int64_t value = 77;
        EXPECT_EQ(String_ToInt64(c.text, &value), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    struct UCase {
        const char *text;
        int result;
        uint64_t value;
    } unsignedCases[] = {
        {"18446744073709551615", 1, UINT64_MAX},
        {"0xFFFFFFFFFFFFFFFF", 1, UINT64_MAX},
        {"18446744073709551616", 0, 0},
        {"0x10000000000000000", 0, 0},
        {"+0x1f", 1, 31},
        {"3.5", 0, 3},
    };
    for (const UCase &c : unsignedCases) {
        uint64_t value = 77;
        EXPECT_EQ(String_ToUInt64(c.text, &value), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    // A minus sign is refused before anything is stored, unlike the other failures, which do write
    // a value.
    uint64_t untouched = 77;
    EXPECT_EQ(String_ToUInt64("-1", &untouched), 0);
    EXPECT_EQ(untouched, 77u);
}

TEST(StringNumber, ToDouble)
{
    // A later point replaces the earlier one: 1.2.3 has the digits 123 with one after the last
    // point, giving 12.3. A leading plus is refused here although the integer readers accept it.
    struct Case {
        const char *text;
        int result;
        double value;
    } cases[] = {
        {"1.5", 1, 1.5},     {"-2.25", 1, -2.25}, {"0x1A", 1, 26.0}, {"1.2.3", 1, 12.3},
        {"7", 1, 7.0},       {"", 1, 0.0},        {"+1", 0, 0.0},    {"3.5kg", 0, 3.5},
        {".5", 1, 0.5},      {"5.", 1, 5.0},
    };
    for (const Case &c : cases) {
        double value = -99;
        EXPECT_EQ(String_ToDouble(c.text, &value), c.result) << c.text;
        EXPECT_DOUBLE_EQ(value, c.value) << c.text;
    }
    double big = 0;
    // 400 digits exceed the range of a double, yet the call succeeds. Either infinity or a huge
    // finite value is accepted.
    EXPECT_EQ(String_ToDouble(std::string(400, '9').c_str(), &big), 1);
    EXPECT_TRUE(std::isinf(big) || big > 1e300);
}

TEST(StringNumber, LeadingNumbers)
{
    EXPECT_EQ(String_AtoI64("123abc"), 123);
    EXPECT_EQ(String_AtoI64("-42 rest"), -42);
    EXPECT_EQ(String_AtoI64("0x1Fz"), 31);
    // Reading stops at the first character that cannot continue the number, so a minus after
    // digits ends it.
    EXPECT_EQ(String_AtoI64("12-3"), 12);
    EXPECT_EQ(String_AtoI64("abc"), 0);
    EXPECT_EQ(String_AtoI64(""), 0);
    EXPECT_EQ(String_AtoI64("99999999999999999999"), 0);
    // String_AtoI keeps the low 32 bits of the 64-bit result: 4294967295 becomes -1, and
    // 4294967298, which is 2 to the power 32 plus 2, becomes 2.
    EXPECT_EQ(String_AtoI("4294967295"), -1);
    EXPECT_EQ(String_AtoI("4294967298"), 2);
    EXPECT_DOUBLE_EQ(String_AtoF("2.5MB"), 2.5);
    EXPECT_DOUBLE_EQ(String_AtoF("-0.25"), -0.25);
    EXPECT_DOUBLE_EQ(String_AtoF("x"), 0.0);
}

TEST(StringNumber, SeventyCharactersIsNotANumber)
{
    std::string digits69(69, '1'), digits70(70, '1');
    // 69 ones do not fit 64 bits either: refused, not wrapped
    EXPECT_EQ(String_AtoI64(digits69.c_str()), 0);
    EXPECT_EQ(String_AtoI64(digits70.c_str()), 0);
    EXPECT_EQ(String_AtoI64((std::string(60, '0') + "42").c_str()), 42);
    // The limit is on length and not on value: these 71 characters give 0 although they spell 42,
    // while the 62 above are read.
    EXPECT_EQ(String_AtoI64((std::string(69, '0') + "42").c_str()), 0);
    // With its prefix this text has 70 characters, but only 68 follow the 0x, and it is still
    // read.
    EXPECT_EQ(String_AtoI64(("0x" + std::string(67, '0') + "f").c_str()), 15);
    EXPECT_EQ(String_AtoI64(("0x" + std::string(70, '0')).c_str()), 0);
    // The point counts towards the length: 69 characters are read as 1.0, and one more zero turns
    // the result into 0.
    EXPECT_DOUBLE_EQ(String_AtoF(("1." + std::string(67, '0')).c_str()), 1.0);
    EXPECT_DOUBLE_EQ(String_AtoF(("1." + std::string(68, '0')).c_str()), 0.0);
}

TEST(StringNumber, HexBytes)
{
    uint8_t bytes[4] = {};
    int32_t count = -1;
    // The second argument is the number of characters to read, prefix included: 8 characters less
    // 0x leave three pairs.
    EXPECT_EQ(String_HexToBytes(bytes, 8, "0xA1b2C3", sizeof bytes, &count), 1);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(bytes[0], 0xA1);
    EXPECT_EQ(bytes[2], 0xC3);
    EXPECT_EQ(String_HexToBytes(bytes, 4, "zz00", sizeof bytes, &count), 0);
    EXPECT_EQ(count, 0);
    // Ten digits need five bytes. The four that fit are stored and counted before the call returns
    // 0.
    EXPECT_EQ(String_HexToBytes(bytes, 10, "0011223344", sizeof bytes, &count), 0);
    EXPECT_EQ(count, 4);
    // An odd last digit is dropped without an error, so five digits give two bytes.
    EXPECT_EQ(String_HexToBytes(bytes, 5, "01020", sizeof bytes, &count), 1);
    EXPECT_EQ(count, 2);
    char text[8];
    const uint8_t data[3] = {0x0A, 0xBC, 0xFF};
    EXPECT_EQ(String_BytesToHex(data, text, 3, 8), 1);
    EXPECT_STREQ(text, "0ABCFF");
    // With size 7 the call stops after two bytes and returns 0, leaving a terminated text of
    // complete pairs.
    EXPECT_EQ(String_BytesToHex(data, text, 3, 7), 0);
    EXPECT_STREQ(text, "0ABC");
}

TEST(StringNumber, ParseIPv4)
{
    // Parts above 255 keep their low byte: 300 - 256 = 44. In the last row 0xCB is the low byte of
    // 4567890123, the first ten digits of the final part. The text ::1 stands for the IPv4
    // loopback address.
    struct Case {
        const char *text;
        int result;
        uint8_t a, b, c, d;
    } cases[] = {
        {"10.0.0.300", 1, 10, 0, 0, 44}, {"192.168.0.1", 1, 192, 168, 0, 1}, {"::1", 1, 127, 0, 0, 1},
        {"1.2.3", 0, 0, 0, 0, 0},        {"1.2.3.4.5", 0, 0, 0, 0, 0},       {"1.2.3.x", 0, 0, 0, 0, 0},
        {"1..3.4", 0, 0, 0, 0, 0},       {"-1.2.3.4", 0, 0, 0, 0, 0},        {"", 0, 0, 0, 0, 0},
        {"1.2.3.4 ", 0, 0, 0, 0, 0},     {"0001.2.3.4567890123456", 1, 1, 2, 3, 0xCB},
    };
    for (const Case &c : cases) {
        // The preset nines show that a refused text clears the address and does not leave it
        // unchanged.
        uint8_t address[4] = {9, 9, 9, 9};
        EXPECT_EQ(String_ParseIPv4(c.text, address), c.result) << c.text;
        EXPECT_EQ(address[0], c.a) << c.text;
        EXPECT_EQ(address[1], c.b) << c.text;
        EXPECT_EQ(address[2], c.c) << c.text;
        EXPECT_EQ(address[3], c.d) << c.text;
    }
}

TEST(StringNumber, BoolsInWords)
{
    // An empty text succeeds with the default, here 7. An unknown word also stores the default but
    // returns 0. Case is ignored, blanks are not skipped, and the whole word must match.
    struct Case {
        const char *text;
        int result, value;
    } cases[] = {
        {"yes", 1, 1}, {"TRUE", 1, 1}, {"On", 1, 1},  {"1", 1, 1},   {"no", 1, 0},     {"False", 1, 0},
        {"off", 1, 0}, {"0", 1, 0},    {"", 1, 7},    {"Y", 0, 7},   {" yes", 0, 7},   {"FALSEXX", 0, 7},
    };
    for (const Case &c : cases) {
        int value = -1;
        EXPECT_EQ(String_ToBool(c.text, 7, &value), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(StringNumber, ByteSizesAndSpeeds)
{
    // With unit 0 the size picks the unit, and a value must exceed a step to move up: 1024 stays
    // in bytes and 1025 becomes 1.00 KB. A unit of 1024 forces KB, so 512 gives 0.50, while 1 and
    // 7 print plain bytes. Mode 2 appends /s.
    struct Case {
        uint64_t value, unit;
        int mode;
        const char *text;
    } cases[] = {
        {1024, 0, 1, "1024 B"},
        {1025, 0, 1, "1.00 KB"},
        {1048576, 0, 1, "1024.00 KB"},
        {1572864, 0, 2, "1.50 MB/s"},
        {1073741824, 0, 1, "1024.00 MB"},
        {3221225472u, 0, 1, "3.00 GB"},
        {3221225472u, 0, 2, "3.00 GB/s"},
        {0, 0, 2, "0 B/s"},
        {512, 1024, 1, "0.50 KB"},
        {1048577, 1, 1, "1048577 B"},
        {UINT64_MAX, 7, 1, "18446744073709551615 B"},
    };
    for (const Case &c : cases) {
        char text[64] = "";
        EXPECT_EQ(String_FormatBytes(text, sizeof text, c.value, c.unit, c.mode), 1);
        EXPECT_STREQ(text, c.text) << c.value;
    }
    char text[16] = "kept";
    // Mode 3 writes nothing, yet the call returns 1, so the result alone does not prove that the
    // text was set.
    EXPECT_EQ(String_FormatBytes(text, sizeof text, 5, 0, 3), 1);
    EXPECT_STREQ(text, "kept");
}

TEST(StringNumber, ProgramVersionAndFourCC)
{
    int32_t major = -1, minor = -1, build = -1, revision = -1;
    EXPECT_EQ(String_GetProgramVersion(&major, &minor, &build, &revision), 1);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 9);
    EXPECT_EQ(build, 1);
    EXPECT_EQ(revision, 9);
    char text[STRING_FOURCC_SIZE];
    // Each number becomes one hexadecimal digit, so 10 and 15 appear as A and F.
    EXPECT_EQ(String_FormatFourCC(text, 1, 9, 10, 15), 1);
    EXPECT_STREQ(text, "19AF");
}

// ---- what reaches the debug log -------------------------------------------

class StringLog : public ::testing::Test {
  protected:
    // Static because the print hook is a plain function pointer and has no object to reach.
    static std::string captured;
    static void Capture(const char *text) { captured += text; }
    uint32_t saved = 0;
    void SetUp() override
    {
        // The flags must be read before Debug_LogInit replaces them, and the hook is in place
        // before logging is switched on.
        saved = Debug_GetFlags();
        captured.clear();
        Debug_SetExternalPrint(Capture);
        Debug_LogInit(nullptr, 0x1);
    }
    void TearDown() override
    {
        // The old flags go back first, then the hook is removed so that later tests do not write
        // into the captured text.
        Debug_LogInit(nullptr, saved);
        Debug_SetExternalPrint(nullptr);
    }
};
std::string StringLog::captured;

TEST_F(StringLog, CutIsReportedWithTheFormat)
{
    char buffer[5];
    EXPECT_EQ(String_Format(buffer, sizeof buffer, "abcdefg"), 4);
    EXPECT_STREQ(buffer, "abcd");
    // The log shows the format as it was passed, not the text made from it; the %d in the size 0
    // case below stays unexpanded.
    EXPECT_EQ(captured, "\n\nERROR: The next string overran the print buffer!\nLINE: abcdefg");
    captured.clear();
    // Three characters fit in five bytes, so nothing may be logged.
    EXPECT_EQ(String_Format(buffer, sizeof buffer, "%s!", "ab"), 3);
    EXPECT_EQ(captured, "");
    EXPECT_EQ(String_Format(buffer, 0, "%d", 1), 0);
    EXPECT_EQ(captured, "\n\nERROR: The next string too small to contain anything!\nLINE: %d");
}

TEST_F(StringLog, NumberThatIsNotANumberWritesOneLine)
{
    int64_t value = 5;
    EXPECT_EQ(String_ToInt64("99999999999999999999", &value), 0);
    EXPECT_EQ(value, 0);
    // Counting line breaks checks that one failure writes exactly one line, without tying the test
    // to its wording.
    EXPECT_EQ(std::count(captured.begin(), captured.end(), '\n'), 1) << captured;
    captured.clear();
    EXPECT_EQ(String_AtoI64(std::string(70, '7').c_str()), 0);
    EXPECT_EQ(std::count(captured.begin(), captured.end(), '\n'), 1) << captured;
    captured.clear();
    EXPECT_EQ(String_AtoF(std::string(200, '7').c_str()), 0.0);
    EXPECT_EQ(std::count(captured.begin(), captured.end(), '\n'), 1) << captured;
}

using StringTextDeathTest = ::testing::Test;

TEST_F(StringTextDeathTest, NullArgumentsAreFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char buffer[4];
    // A null argument ends the process and is not reported through the return value, so callers
    // must test optional texts first.
    EXPECT_DEATH(String_Copy(buffer, 4, nullptr), "Pointer is NULL");
    EXPECT_DEATH(String_Length(nullptr), "Pointer is NULL");
    EXPECT_DEATH(String_TrimRight(buffer, nullptr), "Pointer is NULL");
    EXPECT_DEATH(String_AtoI(nullptr), "Pointer is NULL");
}

} // namespace
