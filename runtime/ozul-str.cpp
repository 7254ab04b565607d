// ozul-str.cpp — the system's printf engine, its argument checker, and the 8-bit
// text routines. No state of its own; any thread.
#include "runtime/ozul-str.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/hmac.h"
#include "runtime/md5.h"
#include "runtime/ozul-core.h"
#include "runtime/sha1.h"
#include "runtime/thread.h"
#include "runtime/winfw.h"

// Turns printf-style formats into text, measures that text, and carries the string helpers built
// around it. One parser reads each conversion into a StringSpec; the argument checker and the
// engine both walk a format with it, so they must take arguments in the same order: width star,
// precision star, value. The engine sends output through a StringOutputContext that either fills a
// bounded buffer or, with a null buffer, just counts. The rest handles copying, trimming,
// matching, number parsing and hex, and ends with the brace expansion, which works on a private
// copy and hands values back through these helpers.
static const char OzulModulePath[] = ".\\ozul-str";

// ===========================================================================
// Conversion parsing, shared by the engine and the argument checker so that the
// two can never read a format differently.
// ===========================================================================

enum StringConversion : uint8_t {
    STRING_CONV_END,      // lone '%' (or flags/width) at the end: prints nothing
    // Also how "%%" becomes a percent sign: a character that names no conversion prints itself,
    // and width and flags have no effect on it.
    STRING_CONV_LITERAL,  // prints spec.letter
    STRING_CONV_INT,      // %d %i %l
    // This and the next three stay adjacent and in this order, because String_ConvertInt subtracts
    // STRING_CONV_UINT to index its table of bases.
    STRING_CONV_UINT,     // %u %U
    STRING_CONV_HEX,      // %x %X
    STRING_CONV_OCTAL,    // %o %O
    STRING_CONV_BINARY,   // %b
    // Unsigned 16.16 fixed point printed with six decimals: 0x18000 prints as 1.500000.
    STRING_CONV_FIXED16,  // %a
    STRING_CONV_CHAR,     // %c %C
    STRING_CONV_TEXT,     // %s %S
    STRING_CONV_POINTER,  // %p
    STRING_CONV_DOUBLE,   // %f
    STRING_CONV_INT64,    // %I64d %ll
    // This and the next two also index a table of bases in String_ConvertInt by their distance
    // from STRING_CONV_UINT64, so their order is fixed.
    STRING_CONV_UINT64,   // %I64u
    STRING_CONV_HEX64,    // %I64x
    STRING_CONV_BINARY64, // %I64b
    STRING_CONV_IPV4,     // %ipv4
    // The width is the number of bytes to dump here, not a field width.
    STRING_CONV_HEXDUMP,  // %hex %HEX
    STRING_CONV_UNICODE,  // %unicode
    STRING_CONV_COUNT
};

// One parsed conversion, filled from the format text alone. No argument has been read yet: a star
// only leaves a mark, and whoever walks the format takes the int for it before the value.
struct StringSpec {
    uint32_t flags;     // STRING_FLAG_* from the format (RIGHT by default)
    int32_t width;      // from digits; 0 when absent
    int32_t precision;  // from digits; -1 when absent
    uint8_t alternate;  // '#'
    uint8_t widthStar;  // width comes from an int argument
    uint8_t precisionStar;
    uint8_t conversion; // StringConversion
    char letter;        // for STRING_CONV_LITERAL
};

// Widths and precisions written in a format are ours; capping them keeps the
// arithmetic defined for any digits at all.
static const int32_t StringMaxWidth = 100000000;

// Without any digit the value is 0 and p does not move, so "%.f" asks for precision 0 while "%f"
// keeps the default of -1.
static const char *String_ParseNumberInt(const char *p, int32_t *value)
{
    int32_t n = 0;
    while (*p >= '0' && *p <= '9') {
        // Once n reaches the cap, further digits are skipped but not added. The largest n that is
        // still multiplied is 99999999, giving at most 999999999, which fits an int32_t.
        // "1234567890" stops at 123456789 and is then clamped to 100000000.
        if (n < StringMaxWidth)
            n = n * 10 + (*p - '0');
        p++;
    }
    *value = n < StringMaxWidth ? n : StringMaxWidth;
    return p;
}

// The conversion letter(s) at p; returns the position after them.
static const char *String_ParseLetterInt(const char *p, StringSpec *spec)
{
    char c = *p;
    // A capital first letter asks for capital output: %S, %C, %X and %HEX rely on it, and every
    // %I64 form gets the flag too because of its 'I'.
    if (c >= 'A' && c <= 'Z')
        spec->flags |= STRING_FLAG_UPPER;
    spec->letter = c;
    switch (c) {
    // The position stays on the terminator, so the loops of the checker and the engine both end
    // there instead of stepping past it.
    case 0:
        spec->conversion = STRING_CONV_END;
        return p;
    case 'd':
        spec->conversion = STRING_CONV_INT;
        return p + 1;
    case 'i':
        // The comparisons stop at the first mismatch, so a format that ends early is not read
        // beyond its terminator. The same holds for the other multi-letter conversions below.
        if (p[1] == 'p' && p[2] == 'v' && p[3] == '4') {
            spec->conversion = STRING_CONV_IPV4;
            return p + 4;
        }
        spec->conversion = STRING_CONV_INT;
        return p + 1;
    // The conversion is complete after "l" or "ll". A 'd' that follows is ordinary text, so "%ld"
    // prints the number and then a d.
    case 'l':
        if (p[1] == 'l') {
            spec->conversion = STRING_CONV_INT64;
            return p + 2;
        }
        spec->conversion = STRING_CONV_INT;
        return p + 1;
    case 'u':
    case 'U':
        // Compared after the first letter, so both "%unicode" and "%Unicode" match; the second one
        // also carries the upper-case flag.
        if (std::strncmp(p + 1, "nicode", 6) == 0) {
            spec->conversion = STRING_CONV_UNICODE;
            // Seven characters: the u and the six of "nicode".
            return p + 7;
        }
        spec->conversion = STRING_CONV_UINT;
        return p + 1;
    case 'x':
    case 'X':
        spec->conversion = STRING_CONV_HEX;
        return p + 1;
    case 'o':
    case 'O':
        spec->conversion = STRING_CONV_OCTAL;
        return p + 1;
    case 'b':
        spec->conversion = STRING_CONV_BINARY;
        return p + 1;
    case 'a':
        spec->conversion = STRING_CONV_FIXED16;
        return p + 1;
    case 'c':
    case 'C':
        spec->conversion = STRING_CONV_CHAR;
        return p + 1;
    case 's':
    case 'S':
        spec->conversion = STRING_CONV_TEXT;
        return p + 1;
    case 'p':
        spec->conversion = STRING_CONV_POINTER;
        return p + 1;
    case 'f':
        spec->conversion = STRING_CONV_DOUBLE;
        return p + 1;
    case 'h':
    case 'H':
        // The case of the printed digits follows the first letter, through the flag set above; the
        // other two letters just have to agree with each other.
        if ((p[1] == 'e' && p[2] == 'x') || (p[1] == 'E' && p[2] == 'X')) {
            spec->conversion = STRING_CONV_HEXDUMP;
            return p + 3;
        }
        break;
    case 'I':
        // Without one of the known letters after "I64" the 'I' is a literal, and "64" goes on as
        // plain text.
        if (p[1] == '6' && p[2] == '4') {
            switch (p[3]) {
            case 'd':
            case 'D':
                spec->conversion = STRING_CONV_INT64;
                return p + 4;
            case 'u':
            case 'U':
                spec->conversion = STRING_CONV_UINT64;
                return p + 4;
            case 'x':
            case 'X':
                spec->conversion = STRING_CONV_HEX64;
                return p + 4;
            case 'b':
            case 'B':
                spec->conversion = STRING_CONV_BINARY64;
                return p + 4;
            default:
                break;
            }
        }
        break;
    default:
        break;
    }
    spec->conversion = STRING_CONV_LITERAL;
    return p + 1;
}

// p points just after a '%'. Returns the position after the conversion.
static const char *String_ParseSpecInt(const char *p, StringSpec *spec)
{
    // Every field is reset here, so callers may pass an uninitialised spec. The parts are accepted
    // in one fixed order: # - + ' 0, width, precision, letter. A flag out of order ends the
    // conversion as a literal: "%0-5d" prints "-5d" and takes no argument.
    spec->flags = STRING_FLAG_RIGHT;
    spec->width = 0;
    spec->precision = -1;
    spec->alternate = 0;
    spec->widthStar = 0;
    spec->precisionStar = 0;
    // flags, width and precision characters all lie below 'A'
    if (static_cast<unsigned char>(*p) >= 'A')
        return String_ParseLetterInt(p, spec);
    if (*p == '#') {
        spec->alternate = 1;
        p++;
    }
    if (*p == '-') {
        spec->flags &= ~STRING_FLAG_RIGHT;
        p++;
    }
    if (*p == '+') {
        spec->flags |= STRING_FLAG_PLUS;
        p++;
    }
    if (*p == '\'') {
        spec->flags |= STRING_FLAG_GROUP;
        p++;
    }
    // One leading zero is a flag and the digits after it are the width, so "%08d" means zero
    // padding to width 8.
    if (*p == '0') {
        spec->flags |= STRING_FLAG_ZERO;
        p++;
    }
    if (*p == '*') {
        spec->widthStar = 1;
        p++;
    } else {
        p = String_ParseNumberInt(p, &spec->width);
    }
    // The point alone already replaces the default precision: either a star is marked, or the
    // digits are read, with none of them meaning 0.
    if (*p == '.') {
        p++;
        if (*p == '*') {
            spec->precisionStar = 1;
            p++;
        } else {
            p = String_ParseNumberInt(p, &spec->precision);
        }
    }
    return String_ParseLetterInt(p, spec);
}

// ===========================================================================
// Argument checking
// ===========================================================================

static uint32_t String_KindBit(int kind)
{
    // Kinds are small numbers from 1 upwards, so a set of accepted kinds fits one 32-bit mask.
    return 1u << kind;
}

// %p prints an address and does not care what it points at, so it accepts all three pointer kinds.
static const uint32_t StringAnyPointer = (1u << OZUL_FORMAT_TEXT) | (1u << OZUL_FORMAT_TEXT16) |
                                         (1u << OZUL_FORMAT_POINTER);

// What each conversion takes from the argument list (0: nothing).
static uint32_t String_ConversionKinds(uint8_t conversion)
{
    // This table has to agree with the va_arg calls in String_ConvertInt. A conversion added there
    // without an entry here would take an argument that the checker does not count, and every
    // later argument would be checked against the wrong kind.
    switch (conversion) {
    case STRING_CONV_INT:
    case STRING_CONV_UINT:
    case STRING_CONV_HEX:
    case STRING_CONV_OCTAL:
    case STRING_CONV_BINARY:
    case STRING_CONV_FIXED16:
    case STRING_CONV_CHAR:
        return String_KindBit(OZUL_FORMAT_INT32);
    case STRING_CONV_INT64:
    case STRING_CONV_UINT64:
    case STRING_CONV_HEX64:
    case STRING_CONV_BINARY64:
        return String_KindBit(OZUL_FORMAT_INT64);
    case STRING_CONV_DOUBLE:
        return String_KindBit(OZUL_FORMAT_DOUBLE);
    case STRING_CONV_TEXT:
        return String_KindBit(OZUL_FORMAT_TEXT);
    case STRING_CONV_POINTER:
        return StringAnyPointer;
    case STRING_CONV_IPV4:
    case STRING_CONV_HEXDUMP:
        // bytes: uint8_t * (a text kind) or any other data pointer
        return String_KindBit(OZUL_FORMAT_TEXT) | String_KindBit(OZUL_FORMAT_POINTER);
    case STRING_CONV_UNICODE:
        return String_KindBit(OZUL_FORMAT_TEXT16) | String_KindBit(OZUL_FORMAT_POINTER);
    default:
        // STRING_CONV_END and STRING_CONV_LITERAL end up here, as they take nothing from the list.
        return 0;
    }
}

static const char *String_KindName(int kind)
{
    // Indexed by OzulFormatKind, with entry 0 for a value that is no kind; a new kind needs its
    // name at the same position.
    static const char *const names[] = {"nothing", "a 32-bit integer", "a 64-bit integer", "a double",
                                        "a text",  "a 16-bit text",    "a pointer"};
    return kind >= 0 && kind <= OZUL_FORMAT_POINTER ? names[kind] : "an unknown kind";
}

// Takes the next argument on behalf of one star or one conversion: it must exist and its kind must
// be among the wanted bits. On success the used counter moves on by one.
static void String_CheckOneKind(const char *format, const uint8_t *kinds, int count, int *used, uint32_t wanted)
{
    int index = *used;
    // Tested before kinds[index] is looked at. Messages count arguments from 1, hence the index +
    // 1.
    if (index >= count) {
        Debug_SetLocation(OZUL_HERE);
        Debug_Abort("Format argument missing (argument %d of %d) [%s]\n", index + 1, count, format);
    }
    if ((String_KindBit(kinds[index]) & wanted) == 0) {
        Debug_SetLocation(OZUL_HERE);
        Debug_Abort("Format argument mismatch (argument %d is %s) [%s]\n", index + 1, String_KindName(kinds[index]),
                    format);
    }
    *used = index + 1;
}

int String_CheckFormatKinds(const char *format, const uint8_t *kinds, int count)
{
    if (format == nullptr)
        OZUL_FATAL("Pointer is NULL\n");
    // Counts the arguments the engine will take. "%*.*f" needs three in this order: a 32-bit
    // integer for the width, another for the precision, then a double.
    int used = 0;
    const char *p = format;
    while (*p != 0) {
        // After this line p stands just behind the '%', which is where String_ParseSpecInt expects
        // it.
        if (*p++ != '%')
            continue;
        StringSpec spec;
        p = String_ParseSpecInt(p, &spec);
        if (spec.widthStar)
            String_CheckOneKind(format, kinds, count, &used, String_KindBit(OZUL_FORMAT_INT32));
        if (spec.precisionStar)
            String_CheckOneKind(format, kinds, count, &used, String_KindBit(OZUL_FORMAT_INT32));
        uint32_t wanted = String_ConversionKinds(spec.conversion);
        if (wanted != 0)
            String_CheckOneKind(format, kinds, count, &used, wanted);
    }
    // Too few arguments have already been caught one by one, so a difference here means arguments
    // the format never uses. They are just as fatal.
    if (used != count) {
        Debug_SetLocation(OZUL_HERE);
        Debug_Abort("Format argument count mismatch (%d taken, %d given) [%s]\n", used, count, format);
    }
    return 1;
}

// ===========================================================================
// Output
// ===========================================================================

int String_PutChar(StringOutputContext *context, char character)
{
    // A null out means measuring: the character is counted and nothing is stored, so this mode
    // never becomes full.
    if (context->out == nullptr) {
        context->count++;
        return 1;
    }
    // The last byte before end may be filled with text. String_VFormatInt gives it up for the
    // terminator afterwards and reports the overrun.
    if (context->out >= context->end) {
        context->full = 1;
        return 0;
    }
    *context->out++ = character;
    context->count++;
    return 1;
}

// Writes as many of the n characters as fit. If some are left over it sets full and returns 0,
// which makes the caller abandon the rest of the field.
static int String_PutRepeatInt(StringOutputContext *context, char character, int32_t n)
{
    // Callers pass the padding they computed without testing it first; nothing to write counts as
    // success.
    if (n <= 0)
        return 1;
    if (context->out == nullptr) {
        context->count += n;
        return 1;
    }
    int32_t room = static_cast<int32_t>(context->end - context->out);
    int32_t put = n <= room ? n : room;
    std::memset(context->out, character, static_cast<size_t>(put));
    context->out += put;
    context->count += put;
    if (put < n) {
        context->full = 1;
        return 0;
    }
    return 1;
}

static inline char String_UpperChar(char c)
{
    // Plain ASCII mapping, independent of the C locale. Bytes of 0x80 and above stay as they are,
    // so multi-byte characters are not damaged.
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

static inline char String_LowerChar(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The field's text: plain bytes, upper-cased, or the low bytes of 16-bit units
// (little-endian: the low byte comes first).
static int String_PutTextInt(StringOutputContext *context, const char *text, int32_t length, int wide, int upper)
{
    if (context->out == nullptr) {
        context->count += length;
        return 1;
    }
    // A text that does not fit is cut to the room left, and full is set after the part that fits
    // has been written.
    int32_t room = static_cast<int32_t>(context->end - context->out);
    int32_t put = length <= room ? length : room;
    char *out = context->out;
    if (!wide && !upper) {
        std::memcpy(out, text, static_cast<size_t>(put));
    } else {
        // For 16-bit text every second byte is read, and length counts units, not bytes.
        int step = wide ? 2 : 1;
        for (int32_t i = 0; i < put; i++)
            out[i] = upper ? String_UpperChar(text[i * step]) : text[i * step];
    }
    context->out = out + put;
    context->count += put;
    if (put < length) {
        context->full = 1;
        return 0;
    }
    return 1;
}

// Lays out one field from the context's width, length, zeroCount and flags: sign, padding, leading
// zeros, text. For -42 with "%8d" the length is 2 and the sign takes 1, so 5 blanks come first,
// then "-42"; with "%08d" the sign comes first, then five zeros, then "42".
int String_PutField(StringOutputContext *context, const char *text, int wide)
{
    uint32_t flags = context->flags;
    // Shortcut for a field with no padding, no leading zeros and no sign; the general path would
    // print the same.
    if (context->width <= context->length && context->zeroCount == 0 &&
        !(flags & (STRING_FLAG_NEGATIVE | STRING_FLAG_PLUS)))
        return String_PutTextInt(context, text, context->length, wide, (flags & STRING_FLAG_UPPER) != 0);
    int signDue = (flags & (STRING_FLAG_NEGATIVE | STRING_FLAG_PLUS)) != 0;
    char sign = (flags & STRING_FLAG_NEGATIVE) ? '-' : '+';
    // Computed in 64 bits, because an int width minus an int count of zeros could leave the 32-bit
    // range. A result below zero means the text already fills the field.
    int64_t pad = static_cast<int64_t>(context->width) - context->length - context->zeroCount - signDue;
    int32_t w = pad > 0 ? static_cast<int32_t>(pad) : 0;
    int zero = (flags & STRING_FLAG_ZERO) != 0;
    int right = (flags & STRING_FLAG_RIGHT) != 0;
    // With zero padding the sign must precede the zeros; with blanks it follows them, directly
    // before the digits. The two tests exclude each other, so it is printed once.
    if (zero && signDue && !String_PutChar(context, sign))
        return 0;
    if (right && !String_PutRepeatInt(context, zero ? '0' : ' ', w))
        return 0;
    if (!zero && signDue && !String_PutChar(context, sign))
        return 0;
    if (!String_PutRepeatInt(context, '0', context->zeroCount))
        return 0;
    if (!String_PutTextInt(context, text, context->length, wide, (flags & STRING_FLAG_UPPER) != 0))
        return 0;
    // Padding on the right is always blanks, even with the zero flag, since zeros behind a number
    // would change its value.
    if (!right && !String_PutRepeatInt(context, ' ', w))
        return 0;
    return 1;
}

// ===========================================================================
// Number texts
// ===========================================================================

static const char StringDigitChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// The two digits of n, from 0 to 99, stand at offset 2 * n.
static const char StringDigitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                       "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                       "8081828384858687888990919293949596979899";

// Decimal digits without group marks, two at a time (the hot path of most
// formatting); start leaves room for 20 digits.
static char *String_DecimalBackwardInt(char *end, uint64_t value)
{
    // 12345 leaves 45 and 123, then 23 and 1, and the last step writes the single 1. The digits
    // appear right to left, so the text needs no reversing.
    char *d = end;
    while (value >= 100) {
        uint64_t q = value / 100;
        uint32_t r = static_cast<uint32_t>(value - q * 100);
        d -= 2;
        std::memcpy(d, StringDigitPairs + 2 * r, 2);
        value = q;
    }
    // One or two digits remain. The second branch also serves the value 0, which prints as a
    // single zero.
    if (value >= 10) {
        d -= 2;
        std::memcpy(d, StringDigitPairs + 2 * value, 2);
    } else {
        *--d = static_cast<char>('0' + value);
    }
    return d;
}

// Writes value's digits backwards ending at end (exclusive) into [start, end),
// with ',' before every further group of three when grouping; returns the
// first character, or null when start would be passed.
static char *String_DigitsBackwardInt(char *start, char *end, uint64_t value, uint32_t base, int group)
{
    // The shortcut has no bounds test of its own. The largest 64-bit value has 20 digits, so it is
    // taken when at least that much room exists.
    if (base == 10 && !group && end - start >= 20)
        return String_DecimalBackwardInt(end, value);
    char *d = end;
    int inGroup = 0;
    // The body runs at least once, so the value 0 yields one digit instead of an empty text.
    do {
        // The mark is written just before the fourth digit of a group, never in advance: 123 stays
        // "123" and 1234567 becomes "1,234,567".
        if (group && inGroup == 3) {
            if (d == start)
                return nullptr;
            *--d = ',';
            inGroup = 0;
        }
        if (d == start)
            return nullptr;
        uint64_t q;
        uint32_t r;
        // The common bases are written out with constants and shifts, which spares a 64-bit
        // division by a variable. The default handles any other base up to 36, the number of digit
        // characters.
        switch (base) {
        case 10:
            q = value / 10;
            r = static_cast<uint32_t>(value - q * 10);
            break;
        case 16:
            q = value >> 4;
            r = static_cast<uint32_t>(value & 15);
            break;
        case 8:
            q = value >> 3;
            r = static_cast<uint32_t>(value & 7);
            break;
        case 2:
            q = value >> 1;
            r = static_cast<uint32_t>(value & 1);
            break;
        default:
            q = value / base;
            r = static_cast<uint32_t>(value - q * base);
            break;
        }
        *--d = StringDigitChars[r];
        inGroup++;
        value = q;
    } while (value != 0);
    return d;
}

// An integer's text may have at most 84 characters (64 binary digits with group
// marks do not fit): a format of our own asked for it, so it is fatal.
static void String_NumberTooLongInt(uint64_t value, uint32_t base, int group)
{
    // The worst case is 64 binary digits with 21 marks, 85 characters, so this second pass always
    // fits and can report the real length.
    char scratch[128];
    char *first = String_DigitsBackwardInt(scratch, scratch + sizeof scratch, value, base, group);
    int32_t length = static_cast<int32_t>(scratch + sizeof scratch - first);
    Debug_SetLocation(OZUL_HERE);
    Debug_Abort("Value exceeds buffer size (%d > %d)\n", length, static_cast<int32_t>(STRING_NUMBER_TEXT_MAX + 1));
}

// Number texts are built against the end of the digits array, so the distance from first to that
// end is the length. A text that ends elsewhere must not be passed here.
static void String_SetDigitsTextInt(StringOutputContext *context, char *first)
{
    context->text = first;
    context->length = static_cast<int32_t>(context->digits + STRING_DIGITS_SIZE - first);
}

// Decimal digits of a double's integer part at or above 2^64. Such a double is
// m * 2^e exactly (m below 2^53, e at least 12), so a small multi-word integer
// gives every digit without rounding. Writes backwards ending at end (the caller
// leaves room for 309 digits and their group marks); returns the first character.
static char *String_BigDigitsBackwardInt(char *end, double integral, int group)
{
    int exponent = 0;
    double mantissa = std::frexp(integral, &exponent); // integral = mantissa * 2^exponent, 0.5 <= mantissa < 1
    // Scaling by 2^53 turns the mantissa into an integer without loss, as a double has 53
    // significant bits.
    uint64_t m = static_cast<uint64_t>(std::ldexp(mantissa, 53));
    int shift = exponent - 53;
    // The largest double has exponent 1024, so the shift is at most 971 and the highest word
    // written is 30 + 2, inside the array.
    uint32_t words[36] = {}; // little-endian 32-bit words: 1152 bits hold any double
    int wordShift = shift / 32, bitShift = shift % 32;
    // 53 bits shifted by at most 31 take up to 84 bits, which is why 128-bit arithmetic and three
    // words are needed.
    unsigned __int128 wide = static_cast<unsigned __int128>(m) << bitShift;
    int used = 0;
    for (int i = 0; i < 3; i++) {
        words[wordShift + i] = static_cast<uint32_t>(wide >> (32 * i));
        if (words[wordShift + i] != 0)
            used = wordShift + i + 1;
    }
    char *d = end;
    int inGroup = 0;
    // For 2^64 the words are 0, 0, 1. The passes leave the remainders 709551616, 446744073 and 18,
    // which read from the last to the first give 18446744073709551616.
    while (used > 0) {
        // divide by 10^9; the remainder gives the next nine digits
        uint64_t remainder = 0;
        // Long division from the highest word down. The remainder stays below 10^9, so current
        // fits 64 bits and each quotient fits its 32-bit word.
        for (int i = used - 1; i >= 0; i--) {
            uint64_t current = (remainder << 32) | words[i];
            words[i] = static_cast<uint32_t>(current / 1000000000u);
            remainder = current % 1000000000u;
        }
        // Dropping empty high words is what ends the outer loop, and used being 0 tells the digit
        // loop below that this is the top chunk.
        while (used > 0 && words[used - 1] == 0)
            used--;
        uint32_t chunk = static_cast<uint32_t>(remainder);
        // inner chunks keep their leading zeros; the top one has none
        for (int k = 0; k < 9 && (used > 0 || chunk != 0); k++) {
            // The counter runs on across chunks, because groups of three must be counted from the
            // end of the whole number.
            if (group && inGroup == 3) {
                *--d = ',';
                inGroup = 0;
            }
            *--d = static_cast<char>('0' + chunk % 10);
            chunk /= 10;
            inGroup++;
        }
    }
    return d;
}

// Indexed by the precision. 10^9 is the largest power of ten that fits 32 bits, which is why
// String_FormatDoubleInt caps the precision at 9.
static const uint32_t StringPowersOfTen[10] = {1,      10,      100,      1000,      10000,
                                               100000, 1000000, 10000000, 100000000, 1000000000};

// The first double too large for uint64_t; converting it or anything above would be undefined.
static const double StringTwoTo64 = 18446744073709551616.0;

// "%f" into the context's digits.
static void String_FormatDoubleInt(StringOutputContext *context, double number, int32_t precision)
{
    // Comes first because comparisons with a NaN are all false. The text is a constant, so
    // precision and grouping do not apply, while the width still does.
    if (std::isnan(number)) {
        context->text = "1.#QNAN0";
        context->length = 8;
        return;
    }
    // The minus becomes a flag for String_PutField and the digits are made from the magnitude. It
    // is set before rounding, so -0.001 with two decimals prints "-0.00"; negative zero is not
    // below 0 and prints without a sign.
    if (number < 0) {
        context->flags |= STRING_FLAG_NEGATIVE;
        number = -number;
    }
    // Tested after the sign is taken off, so negative infinity keeps its minus.
    if (std::isinf(number)) {
        context->text = "1.#INF00";
        context->length = 8;
        return;
    }
    if (precision < 0)
        precision = 6;
    if (precision > 9)
        precision = 9;
    int group = (context->flags & STRING_FLAG_GROUP) != 0;
    double integral;
    uint32_t fraction = 0;
    // Halves round away from zero, since the magnitude is rounded: 2.5 prints as 3 and -2.5 as -3.
    if (precision == 0) {
        integral = std::floor(number + 0.5);
    } else {
        integral = std::floor(number);
        fraction = static_cast<uint32_t>(std::floor((number - integral) * StringPowersOfTen[precision] + 0.5));
        // Rounding can carry into the integer part: 1.999 with two decimals gives a fraction of
        // 100, which becomes integral 2 and fraction 0, printed "2.00".
        if (fraction >= StringPowersOfTen[precision]) {
            integral += 1;
            fraction -= StringPowersOfTen[precision];
        }
    }
    char *d = context->digits + STRING_DIGITS_SIZE;
    if (precision > 0) {
        // Writes exactly precision digits, so the leading zeros of the fraction survive: 5 with
        // two decimals becomes "05".
        for (int32_t i = 0; i < precision; i++) {
            *--d = static_cast<char>('0' + fraction % 10);
            fraction /= 10;
        }
        *--d = '.';
    }
    // An integer part that does not fit 64 bits still prints all its digits.
    if (integral < StringTwoTo64)
        d = String_DigitsBackwardInt(context->digits, d, static_cast<uint64_t>(integral), 10, group);
    else
        d = String_BigDigitsBackwardInt(d, integral, group);
    String_SetDigitsTextInt(context, d);
}

// Prepares text, length, zeroCount and the negative flag in the context but prints nothing;
// String_PutField does that with the same context. The base 9999 selects the double in number, and
// value is then ignored.
int String_FormatNumber(StringOutputContext *context, uint64_t value, int32_t base, int32_t precision,
                        double number)
{
    if (base == 9999) {
        // the precision gives decimals here, never leading zeros
        context->zeroCount = 0;
        String_FormatDoubleInt(context, number, precision);
        return 1;
    }
    if (base < 2 || base > 36) {
        Debug_SetLocation(OZUL_HERE);
        Debug_Abort("Invalid number base (%d)\n", base);
    }
    // Signed values arrive extended to 64 bits. Negating as unsigned is defined for the smallest
    // value too, whose magnitude is 2^63. The flag is what later prints the minus.
    if ((context->flags & STRING_FLAG_SIGNED) && static_cast<int64_t>(value) < 0) {
        context->flags |= STRING_FLAG_NEGATIVE;
        value = 0 - value;
    }
    int group = (context->flags & STRING_FLAG_GROUP) != 0;
    char *end = context->digits + STRING_DIGITS_SIZE;
    // The window is limited to STRING_NUMBER_TEXT_MAX characters, so a longer text comes back as
    // null.
    char *first = String_DigitsBackwardInt(end - STRING_NUMBER_TEXT_MAX, end, value, static_cast<uint32_t>(base), group);
    if (first == nullptr)
        String_NumberTooLongInt(value, static_cast<uint32_t>(base), group);
    String_SetDigitsTextInt(context, first);
    context->zeroCount = 0;
    // A precision is the minimum number of digits, without the sign: "%.5d" of -42 has three zeros
    // to add and prints "-00042".
    if (precision > context->length)
        context->zeroCount = precision - context->length;
    return 1;
}

// ===========================================================================
// The conversions
// ===========================================================================

static const char StringNullText[] = "NULL";

static int String_PutRawInt(StringOutputContext *context, const char *text, int32_t length)
{
    // Skips field layout: width, alignment and case are ignored. The NULL texts are printed this
    // way.
    return String_PutTextInt(context, text, length, 0, 0);
}

// Expects the context's flags and width to be set for this conversion. The value is already
// widened to 64 bits, with its sign when the signed flag is set.
static int String_PutIntegerInt(StringOutputContext *context, uint64_t value, int32_t base, int32_t precision)
{
    String_FormatNumber(context, value, base, precision, 0.0);
    // precision 0 of the value 0 prints nothing at all, not even padding
    if (precision == 0 && context->length == 1 && context->text[0] == '0')
        return 1;
    return String_PutField(context, context->text, 0);
}

static int String_PutFixed16Int(StringOutputContext *context, uint32_t value)
{
    // Widened first, because 65535 * 1000000 exceeds 32 bits. The result is cut, not rounded: a
    // low half of 1 gives 15, printed as .000015.
    uint32_t fraction = static_cast<uint32_t>((static_cast<uint64_t>(value & 0xFFFF) * 1000000u) >> 16);
    char *end = context->digits + STRING_DIGITS_SIZE;
    char *d = end;
    // Always six digits, zeros included, so that a small fraction keeps its place value.
    for (int i = 0; i < 6; i++) {
        *--d = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    *--d = '.';
    char *first = String_DigitsBackwardInt(context->digits, d, value >> 16, 10,
                                           (context->flags & STRING_FLAG_GROUP) != 0);
    String_SetDigitsTextInt(context, first);
    return String_PutField(context, context->text, 0);
}

static int32_t String_LimitedLengthInt(const char *text, int32_t precision)
{
    // Without a precision the text must be terminated. With one, at most that many bytes are read,
    // so a counted text without a terminator can be printed with "%.*s".
    if (precision < 0)
        return static_cast<int32_t>(std::strlen(text));
    const void *zero = std::memchr(text, 0, static_cast<size_t>(precision));
    return zero ? static_cast<int32_t>(static_cast<const char *>(zero) - text) : precision;
}

static const char StringNonAsciiText[] = "NONASCII";

// With '#' a text holding a byte above 126 is replaced as a whole by the word NONASCII. Only the
// part the precision admits is examined, and a null text prints NULL without padding.
static int String_PutTextFieldInt(StringOutputContext *context, const char *text, int32_t precision, int alternate)
{
    if (text == nullptr)
        return String_PutRawInt(context, StringNullText, 4);
    context->length = String_LimitedLengthInt(text, precision);
    if (alternate) {
        for (int32_t i = 0; i < context->length; i++) {
            if (static_cast<unsigned char>(text[i]) > 126) {
                text = StringNonAsciiText;
                context->length = 8;
                break;
            }
        }
    }
    return String_PutField(context, text, 0);
}

static int String_PutIPv4Int(StringOutputContext *context, const uint8_t *address, int32_t precision)
{
    if (address == nullptr)
        return String_PutRawInt(context, StringNullText, 4);
    char *end = context->digits + STRING_DIGITS_SIZE;
    char *d = end;
    for (int i = 3; i >= 0; i--) {
        d = String_DigitsBackwardInt(context->digits, d, address[i], 10, 0);
        if (i > 0)
            *--d = '.';
    }
    String_SetDigitsTextInt(context, d);
    // The precision cuts characters off the end of the finished text, as it does for strings.
    if (precision >= 0 && precision < context->length)
        context->length = precision;
    return String_PutField(context, context->text, 0);
}

// Two digits per byte with no separators, straight to the output: no padding and no precision. A
// count of zero or less prints nothing.
static int String_PutHexDumpInt(StringOutputContext *context, const uint8_t *bytes, int32_t count)
{
    if (bytes == nullptr)
        return String_PutRawInt(context, StringNullText, 4);
    const char *digits = (context->flags & STRING_FLAG_UPPER) ? "0123456789ABCDEF" : "0123456789abcdef";
    for (int32_t i = 0; i < count; i++) {
        if (!String_PutChar(context, digits[bytes[i] >> 4]) || !String_PutChar(context, digits[bytes[i] & 15]))
            return 0;
    }
    return 1;
}

static int String_PutUnicodeInt(StringOutputContext *context, const char16_t *text, int32_t precision, int alternate)
{
    if (text == nullptr)
        return String_PutRawInt(context, StringNullText, 4);
    int32_t length = 0;
    int nonAscii = 0;
    // The text ends at the first unit whose low byte is 0, since low bytes are all that gets
    // printed. With a precision, units beyond it are not read.
    while ((precision < 0 || length < precision) && (text[length] & 0xFF) != 0) {
        if ((text[length] & 0xFF) > 126)
            nonAscii = 1;
        length++;
    }
    if (alternate && nonAscii) {
        context->length = 8;
        // The replacement is an 8-bit constant, so the wide argument must be 0 here, unlike in the
        // normal case below.
        return String_PutField(context, StringNonAsciiText, 0);
    }
    context->length = length;
    return String_PutField(context, reinterpret_cast<const char *>(text), 1);
}

// One conversion with its arguments. 0 when the buffer filled up.
static int String_ConvertInt(StringOutputContext *context, const StringSpec *spec, va_list *args)
{
    // Kept apart from width because a hex dump uses it as its byte count, and that must be the
    // caller's number, neither negated nor capped.
    int32_t rawWidth = spec->width;
    int32_t width = spec->width;
    int32_t precision = spec->precision;
    // Starting from the parsed flags each time keeps a sign or case flag of the previous
    // conversion from leaking into this one.
    context->flags = spec->flags;
    if (spec->widthStar) {
        width = va_arg(*args, int);
        rawWidth = width;
        if (width < 0) {
            // as the C library does: a negative width from an argument left-aligns
            context->flags &= ~STRING_FLAG_RIGHT;
            // Values below the cap are replaced before negation, since the smallest int has no
            // positive counterpart.
            width = width < -StringMaxWidth ? StringMaxWidth : -width;
        }
    }
    if (spec->precisionStar) {
        precision = va_arg(*args, int);
        // A negative precision from an argument counts as absent, so the conversion uses its
        // default.
        if (precision < 0)
            precision = -1;
    }
    context->width = width;
    context->zeroCount = 0;
    switch (spec->conversion) {
    case STRING_CONV_END:
        return 1;
    case STRING_CONV_LITERAL:
        return String_PutChar(context, spec->letter);
    case STRING_CONV_INT:
        // This flag is what makes String_FormatNumber look at the sign; without it -1 would print
        // as a huge unsigned number.
        context->flags |= STRING_FLAG_SIGNED;
        // Going through int64_t extends the sign, so that the 64-bit test for a negative value
        // works for a 32-bit argument.
        return String_PutIntegerInt(context, static_cast<uint64_t>(static_cast<int64_t>(va_arg(*args, int))), 10,
                                    precision);
    case STRING_CONV_INT64:
        context->flags |= STRING_FLAG_SIGNED;
        return String_PutIntegerInt(context, static_cast<uint64_t>(va_arg(*args, int64_t)), 10, precision);
    case STRING_CONV_UINT:
    case STRING_CONV_HEX:
    case STRING_CONV_OCTAL:
    case STRING_CONV_BINARY: {
        // In the order of the STRING_CONV_UINT to STRING_CONV_BINARY values.
        static const int32_t bases[] = {10, 16, 8, 2};
        int32_t base = bases[spec->conversion - STRING_CONV_UINT];
        // A plus sign has no meaning for unsigned conversions, so it is dropped rather than
        // printed.
        context->flags &= ~STRING_FLAG_PLUS;
        uint32_t value = va_arg(*args, unsigned int);
        // The prefix goes out before the field and is not part of its width: "%#8x" prints "0x"
        // and then eight characters.
        if (spec->alternate && spec->conversion == STRING_CONV_HEX) {
            if (!String_PutChar(context, '0') || !String_PutChar(context, 'x'))
                return 0;
        } else if (spec->alternate && spec->conversion == STRING_CONV_OCTAL) {
            if (!String_PutChar(context, '0'))
                return 0;
        }
        return String_PutIntegerInt(context, value, base, precision);
    }
    case STRING_CONV_UINT64:
    case STRING_CONV_HEX64:
    case STRING_CONV_BINARY64: {
        static const int32_t bases[] = {10, 16, 2};
        context->flags &= ~STRING_FLAG_PLUS;
        // 64-bit hex is always printed in capitals, whichever case the x has.
        if (spec->conversion == STRING_CONV_HEX64)
            context->flags |= STRING_FLAG_UPPER;
        uint64_t value = va_arg(*args, uint64_t);
        return String_PutIntegerInt(context, value, bases[spec->conversion - STRING_CONV_UINT64], precision);
    }
    case STRING_CONV_POINTER: {
        context->flags |= STRING_FLAG_UPPER;
        context->flags &= ~STRING_FLAG_PLUS;
        uintptr_t value = reinterpret_cast<uintptr_t>(va_arg(*args, const void *));
        if (spec->alternate && (!String_PutChar(context, '0') || !String_PutChar(context, 'x')))
            return 0;
        // At least eight digits, padded with zeros, and more when the address needs them; a
        // precision in the format is not used. 0x1234 prints as 00001234.
        return String_PutIntegerInt(context, value, 16, 8);
    }
    case STRING_CONV_FIXED16:
        context->flags &= ~STRING_FLAG_PLUS;
        return String_PutFixed16Int(context, va_arg(*args, unsigned int));
    case STRING_CONV_DOUBLE: {
        String_FormatDoubleInt(context, va_arg(*args, double), precision);
        return String_PutField(context, context->text, 0);
    }
    default:
        break;
    }
    // the conversions below take neither plus sign nor zero padding
    context->flags &= ~(STRING_FLAG_PLUS | STRING_FLAG_ZERO);
    switch (spec->conversion) {
    case STRING_CONV_CHAR: {
        // The digits array serves as storage for the one character. With the length given as 1, a
        // character of value 0 is written as well.
        context->digits[0] = static_cast<char>(va_arg(*args, int));
        context->length = 1;
        return String_PutField(context, context->digits, 0);
    }
    case STRING_CONV_TEXT:
        return String_PutTextFieldInt(context, va_arg(*args, const char *), precision, spec->alternate);
    case STRING_CONV_IPV4:
        return String_PutIPv4Int(context, static_cast<const uint8_t *>(va_arg(*args, const void *)), precision);
    case STRING_CONV_HEXDUMP:
        // The count and the pointer usually come as a pair, as in "%*hex" with the length first
        // and the bytes second.
        return String_PutHexDumpInt(context, static_cast<const uint8_t *>(va_arg(*args, const void *)),
                                    rawWidth);
    case STRING_CONV_UNICODE:
        return String_PutUnicodeInt(context, static_cast<const char16_t *>(va_arg(*args, const void *)), precision,
                                    spec->alternate);
    default:
        return 1;
    }
}

static const char StringOverrunLine[] = "\n\nERROR: The next string overran the print buffer!\nLINE: ";
static const char StringTooSmallLine[] = "\n\nERROR: The next string too small to contain anything!\nLINE: ";

// Copies the plain text from p up to the next '%', TAB or terminator.
static const char *String_CopyPlainInt(StringOutputContext *context, const char *p)
{
    const char *q = p;
    while (*q != 0 && *q != '%' && *q != '\t')
        q++;
    // The result can be ignored: if the text did not fit, full is set and the loop in
    // String_VFormatInt stops.
    String_PutTextInt(context, p, static_cast<int32_t>(q - p), 0, 0);
    return q;
}

// The engine's main loop. With a buffer it returns the characters stored, without the terminator;
// with a null buffer it returns the length the complete text would have, and logs no overrun.
int String_VFormatInt(char *buffer, int32_t size, const char *format, va_list args)
{
    if (format == nullptr)
        OZUL_FATAL("Pointer is NULL\n");
    // There is no room even for a terminator, so the buffer is not touched. This test also applies
    // when measuring, so a size of at least 1 must be passed there too.
    if (size < 1) {
        Debug_LogRaw(StringTooSmallLine);
        Debug_LogRaw(format);
        return 0;
    }
    StringOutputContext context;
    context.out = buffer;
    context.end = buffer ? buffer + size : nullptr;
    context.count = 0;
    context.full = 0;
    context.flags = 0;
    va_list list;
    // The conversions advance the list through a pointer. A va_list parameter may be an array that
    // has decayed, whose address has another type, so a local copy is needed.
    va_copy(list, args);
    const char *p = format;
    while (*p != 0 && !context.full) {
        if (*p == '%') {
            StringSpec spec;
            p = String_ParseSpecInt(p + 1, &spec);
            String_ConvertInt(&context, &spec, &list);
        } else if (*p == '\t') {
            context.flags = 0;
            // A TAB fills up to the next multiple of 4, counted from the start of the output and
            // not of the line: after 5 characters it adds 3 blanks, after 8 it adds 4.
            String_PutRepeatInt(&context, ' ', 4 - (context.count & 3));
            p++;
        } else {
            p = String_CopyPlainInt(&context, p);
        }
    }
    va_end(list);
    if (buffer == nullptr)
        return context.count;
    // Exactly size characters count as an overrun too, because the terminator still needs a place.
    // With size 8 and a text of 8 the first 7 are kept and 7 is returned.
    if (context.out >= context.end) {
        // the last character gives way to the terminator
        context.out[-1] = 0;
        Debug_LogRaw(StringOverrunLine);
        Debug_LogRaw(format);
        return size - 1;
    }
    *context.out = 0;
    return static_cast<int>(context.out - buffer);
}

int String_VFormat(char *buffer, int32_t size, const char *format, va_list args)
{
    // A null buffer would silently switch the engine to measuring, so the writing entry point
    // refuses it.
    if (buffer == nullptr)
        OZUL_FATAL("Pointer is NULL\n");
    return String_VFormatInt(buffer, size, format, args);
}

int String_VFormatLength(const char *format, va_list args)
{
    // The size merely has to pass the engine's lower bound; with a null buffer it limits nothing.
    return String_VFormatInt(nullptr, 999999999, format, args);
}

// A plain C variadic function: the argument kinds are not checked at this point, so a mismatching
// format would make the engine read the wrong arguments.
int String_FormatC(char *buffer, int32_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = String_VFormat(buffer, size, format, args);
    va_end(args);
    return n;
}

// size is the whole buffer, not the room left. The result is the number of characters added by
// this call, not the new total length.
int String_AppendFormatC(int32_t size, char *buffer, const char *format, ...)
{
    if (buffer == nullptr)
        OZUL_FATAL("Pointer is NULL\n");
    int32_t length = 0;
    if (size > 0) {
        const void *zero = std::memchr(buffer, 0, static_cast<size_t>(size));
        // If no terminator is found within size, the length becomes size and the engine is given 0
        // bytes: it logs the failure, returns 0 and leaves the buffer alone.
        length = zero ? static_cast<int32_t>(static_cast<const char *>(zero) - buffer) : size;
    }
    va_list args;
    va_start(args, format);
    int n = String_VFormatInt(buffer + length, size - length, format, args);
    va_end(args);
    return n;
}

int String_FormatLengthC(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = String_VFormatLength(format, args);
    va_end(args);
    return n;
}

// ===========================================================================
// Copies and lengths
// ===========================================================================

int32_t String_Length(const char *text)
{
    OZUL_CHECK_POINTER(text);
    return static_cast<int32_t>(std::strlen(text));
}

// Cuts a source that is too long and still returns 1; 0 means that size left no room for a
// terminator. With size 4, "hello" becomes "hel".
int String_Copy(char *destination, int32_t size, const char *source)
{
    OZUL_CHECK_POINTER(destination);
    OZUL_CHECK_POINTER(source);
    if (size < 1)
        return 0;
    // Looks at no more than size - 1 source bytes, so a source without a terminator is accepted if
    // it has at least that many.
    const void *zero = std::memchr(source, 0, static_cast<size_t>(size - 1));
    size_t n = zero ? static_cast<size_t>(static_cast<const char *>(zero) - source) : static_cast<size_t>(size - 1);
    // memmove rather than memcpy, so source and destination may overlap.
    std::memmove(destination, source, n);
    destination[n] = 0;
    return 1;
}

int String_Append(int32_t size, char *destination, const char *source)
{
    OZUL_CHECK_POINTER(destination);
    OZUL_CHECK_POINTER(source);
    if (size < 1)
        return 0;
    // A destination without a terminator inside size is left unchanged and reported as 0.
    // Otherwise String_Copy cuts whatever does not fit in the remaining space.
    const void *zero = std::memchr(destination, 0, static_cast<size_t>(size));
    if (zero == nullptr)
        return 0;
    int32_t length = static_cast<int32_t>(static_cast<const char *>(zero) - destination);
    return String_Copy(destination + length, size - length, source);
}

// The caller guarantees room for the source and its terminator, as no size is passed that could be
// tested. Overlapping texts are allowed.
int String_CopyUnbounded(char *destination, const char *source)
{
    OZUL_CHECK_POINTER(destination);
    OZUL_CHECK_POINTER(source);
    std::memmove(destination, source, std::strlen(source) + 1);
    return 1;
}

int String_Concat(char *destination, const char *source)
{
    OZUL_CHECK_POINTER(destination);
    OZUL_CHECK_POINTER(source);
    // The destination must hold both texts and one terminator; nothing here can check that.
    return String_CopyUnbounded(destination + std::strlen(destination), source);
}

int String_ToUpper(char *text)
{
    OZUL_CHECK_POINTER(text);
    for (; *text; text++)
        *text = String_UpperChar(*text);
    return 1;
}

int String_ToLower(char *text)
{
    OZUL_CHECK_POINTER(text);
    for (; *text; text++)
        *text = String_LowerChar(*text);
    return 1;
}

int String_ToForwardSlashes(char *text)
{
    OZUL_CHECK_POINTER(text);
    for (; *text; text++)
        if (*text == '\\')
            *text = '/';
    return 1;
}

// ===========================================================================
// Trimming and editing in place
// ===========================================================================

static int String_InSetInt(const char *set, char c)
{
    // strchr also finds the terminator of set, so without the first test a 0 would count as a
    // member and String_TrimLeftInt would run past the end of the text.
    return c != 0 && std::strchr(set, c) != nullptr;
}

static int String_TrimLeftInt(char *text, const char *set)
{
    size_t skip = 0;
    while (String_InSetInt(set, text[skip]))
        skip++;
    // The move takes the terminator along; it is skipped when nothing was trimmed.
    if (skip > 0)
        std::memmove(text, text + skip, std::strlen(text + skip) + 1);
    return 1;
}

int String_TrimLeadingBlanks(char *text)
{
    OZUL_CHECK_POINTER(text);
    return String_TrimLeftInt(text, " ");
}

int String_TrimLeft(char *text, const char *set)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(set);
    return String_TrimLeftInt(text, set);
}

int String_TrimRight(char *text, const char *set)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(set);
    size_t length = std::strlen(text);
    // the first character always stays
    while (length > 1 && String_InSetInt(set, text[length - 1]))
        length--;
    // A text of one character is never emptied here, even if that character is in the set. An
    // empty text stays empty.
    text[length] = 0;
    return 1;
}

int String_Trim(char *text, const char *set)
{
    // Trimming the left first means that a text made up entirely of set characters is already
    // empty when String_TrimRight, which keeps one character, gets it.
    String_TrimLeft(text, set);
    return String_TrimRight(text, set);
}

int String_CollapseBlanks(char *text)
{
    OZUL_CHECK_POINTER(text);
    char *to = text;
    for (const char *from = text; *from; from++) {
        // Reading from[-1] is sound although the text is rewritten in place: to never passes from,
        // so that byte still holds its original character. "a   b" becomes "a b".
        if (*from == ' ' && from > text && from[-1] == ' ')
            continue;
        *to++ = *from;
    }
    *to = 0;
    return 1;
}

int String_DropFirst(char *text, int32_t n)
{
    OZUL_CHECK_POINTER(text);
    size_t length = std::strlen(text);
    if (length == 0 || n < 1)
        return 0;
    // Dropping more characters than there are leaves an empty text and still returns 1; an empty
    // text or n below 1 returns 0.
    size_t drop = static_cast<size_t>(n) < length ? static_cast<size_t>(n) : length;
    std::memmove(text, text + drop, length - drop + 1);
    return 1;
}

// The blanks go in after the first character, not before it: "abc" with n = 2 becomes "a  bc". It
// is all or nothing: if the result and its terminator exceed size, the text stays as it was.
int String_InsertBlanks(char *text, int32_t size, int32_t n)
{
    OZUL_CHECK_POINTER(text);
    int64_t length = static_cast<int64_t>(std::strlen(text));
    if (length == 0 || n < 1 || length + n + 1 > size)
        return 0;
    // length bytes from the second character on are the rest of the text plus its terminator.
    std::memmove(text + 1 + n, text + 1, static_cast<size_t>(length));
    std::memset(text + 1, ' ', static_cast<size_t>(n));
    return 1;
}

// ===========================================================================
// Comparison
// ===========================================================================

static int String_EqualNoCaseNInt(const char *a, const char *b, size_t n)
{
    // Compares at most n characters and stops at a common terminator. Texts of different length
    // differ at the shorter one's terminator, so neither is read past its end. With n = 0
    // everything is equal.
    for (size_t i = 0; i < n; i++) {
        char x = String_LowerChar(a[i]), y = String_LowerChar(b[i]);
        if (x != y)
            return 0;
        if (x == 0)
            return 1;
    }
    return 1;
}

int String_Equal(const char *a, const char *b)
{
    OZUL_CHECK_POINTER(a);
    OZUL_CHECK_POINTER(b);
    return std::strcmp(a, b) == 0;
}

int String_EqualNoCase(const char *a, const char *b)
{
    OZUL_CHECK_POINTER(a);
    OZUL_CHECK_POINTER(b);
    // SIZE_MAX means no limit, so the comparison ends at a difference or at the terminators.
    return String_EqualNoCaseNInt(a, b, SIZE_MAX);
}

int String_CompareNoCaseN(const char *text, int32_t n)
{
    OZUL_CHECK_POINTER(text);
    // The other side is always the word "skin". It answers equal or not, without an order: with n
    // = 4 "Skinny" passes, with 5 or more the whole text must be that word, and n of 0 or less
    // always passes.
    return n <= 0 || String_EqualNoCaseNInt(text, "skin", static_cast<size_t>(n));
}

int String_StartsWith(const char *text, const char *prefix)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(prefix);
    // An empty prefix matches every text; a text shorter than the prefix fails at its terminator.
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

int String_StartsWithNoCase(const char *text, const char *prefix)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(prefix);
    return String_EqualNoCaseNInt(text, prefix, std::strlen(prefix));
}

int String_EndsWithNoCase(const char *text, const char *suffix)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(suffix);
    size_t a = std::strlen(text), b = std::strlen(suffix);
    size_t n = a < b ? a : b;
    return String_EqualNoCaseNInt(text + a - n, suffix + b - n, n);
}

int String_IsXmlComment(const char *text)
{
    OZUL_CHECK_POINTER(text);
    // The opening '<' is not part of the test, so text has to point behind it.
    return std::strncmp(text, "!--", 3) == 0;
}

// ===========================================================================
// Search
// ===========================================================================

int String_FindChar(const char *text, const char **position, char character)
{
    // strchr would find the terminator when asked for 0; here that counts as not found. On failure
    // the position is set to null, not left alone.
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(position);
    *position = character != 0 ? std::strchr(text, character) : nullptr;
    return *position != nullptr;
}

int String_FindLastChar(const char *text, char character, const char **position)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(position);
    *position = character != 0 ? std::strrchr(text, character) : nullptr;
    return *position != nullptr;
}

int String_Find(const char *text, const char *pattern, const char **position)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(pattern);
    OZUL_CHECK_POINTER(position);
    *position = std::strstr(text, pattern);
    return *position != nullptr;
}

static const char *String_FindNoCaseInt(const char *text, const char *pattern)
{
    size_t n = std::strlen(pattern);
    for (const char *p = text;; p++) {
        // The comparison comes before the end test, so that an empty pattern is found even in an
        // empty text.
        if (String_EqualNoCaseNInt(p, pattern, n))
            return p;
        if (*p == 0)
            return nullptr;
    }
}

int String_FindNoCase(const char *text, const char *pattern, const char **position)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(pattern);
    OZUL_CHECK_POINTER(position);
    *position = String_FindNoCaseInt(text, pattern);
    return *position != nullptr;
}

static const char *String_FindLastInt(const char *text, const char *pattern, int noCase)
{
    size_t length = std::strlen(text), n = std::strlen(pattern);
    // Also protects the subtraction below, which is unsigned and would wrap for a pattern longer
    // than the text.
    if (n > length)
        return nullptr;
    // Runs from the last possible start down to 0, testing before it decrements because i is
    // unsigned. "bc" in "abcabc" starts at 4 and is found at once. An empty pattern is found at
    // the terminator.
    for (size_t i = length - n + 1; i-- > 0;) {
        if (noCase ? String_EqualNoCaseNInt(text + i, pattern, n) : std::strncmp(text + i, pattern, n) == 0)
            return text + i;
    }
    return nullptr;
}

int String_FindLast(const char *text, const char *pattern, const char **position)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(pattern);
    OZUL_CHECK_POINTER(position);
    *position = String_FindLastInt(text, pattern, 0);
    return *position != nullptr;
}

int String_FindEquals(const char *text, const char **position)
{
    return String_FindChar(text, position, '=');
}

int String_FindCoPrefix(const char *text, const char **position)
{
    // Case matters, and the match may stand anywhere in the text, not just at its start.
    return String_Find(text, "CO-", position);
}

int String_FindLastAnnounce(const char *text, const char **position)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(position);
    *position = String_FindLastInt(text, "announce", 1);
    return *position != nullptr;
}

static int String_IsWordEdgeInt(char c)
{
    // A value of 32 or below covers blanks, tabs, line ends and also the terminator, so the last
    // word of a list needs no special case.
    return c == ',' || static_cast<unsigned char>(c) <= 32;
}

int String_HasWord(const char *list, const char *word)
{
    OZUL_CHECK_POINTER(list);
    OZUL_CHECK_POINTER(word);
    size_t n = std::strlen(word);
    // An empty word would match at any edge, so it is reported as absent.
    if (n == 0)
        return 0;
    for (const char *p = list; *p; p++) {
        // The word must have an edge on both sides: "gzip" is found in "deflate, GZIP" but not in
        // "xgzip" or "gzip;q". p[n] is read after n characters have matched, so it lies at the
        // terminator at the latest.
        if ((p == list || String_IsWordEdgeInt(p[-1])) && String_EqualNoCaseNInt(p, word, n) &&
            String_IsWordEdgeInt(p[n]))
            return 1;
    }
    return 0;
}

// ===========================================================================
// Wildcards
// ===========================================================================

static int String_WildcardCharEqualInt(char t, char p, int noCase)
{
    return noCase ? String_LowerChar(t) == String_LowerChar(p) : t == p;
}

// Iterative, with a return to the last '*' only, so that no pattern can make it
// exponential. A '*' with more pattern after it takes one character, then any
// number. Since the text's end standing at a '*' is a match, moving on from one
// '*' to the next first asks whether the first could have placed the literal run
// between them at the very end of the text.
static int String_WildcardMatchInt(const char *text, const char *pattern, int noCase)
{
    // The place to resume after a mismatch: the pattern just behind the last '*', and the text
    // position where its literal run was last tried.
    const char *starText = nullptr, *starPattern = nullptr;
    const char *textEnd = text + std::strlen(text);
    for (;;) {
        // Running out of text is a match if the pattern is used up or stands at a '*'. So "abc*"
        // accepts "abc", although a '*' further inside a pattern needs a character.
        if (*text == 0)
            return *pattern == 0 || *pattern == '*';
        if (*pattern == '*') {
            if (pattern[1] == 0)
                return 1;
            if (starPattern != nullptr) {
                // The literal run lies between the previous '*' and this one. With "a*bc*d" and
                // "axbcybc" the run "bc" is also the end of the text, so the answer is 1 at once:
                // the text could have ended with the pattern at the second '*'.
                size_t run = static_cast<size_t>(pattern - starPattern);
                const char *at = textEnd - run;
                if (static_cast<size_t>(textEnd - starText) >= run) {
                    size_t i = 0;
                    while (i < run && String_WildcardCharEqualInt(at[i], starPattern[i], noCase))
                        i++;
                    if (i == run)
                        return 1;
                }
            }
            // Starting one character further on is what makes the '*' take at least one: "a*b"
            // matches "axb" but not "ab".
            starPattern = pattern + 1;
            starText = text + 1;
            text = starText;
            pattern = starPattern;
            continue;
        }
        // '*' is the one special character; a '?' just matches itself.
        if (*pattern != 0 && String_WildcardCharEqualInt(*text, *pattern, noCase)) {
            text++;
            pattern++;
            continue;
        }
        if (starPattern == nullptr)
            return 0;
        // Lets the last '*' swallow one more character and tries its run again from the start.
        // Earlier stars are never revisited.
        starText++;
        text = starText;
        pattern = starPattern;
    }
}

int String_WildcardMatch(const char *text, const char *pattern)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(pattern);
    return String_WildcardMatchInt(text, pattern, 0);
}

int String_WildcardMatchNoCase(const char *text, const char *pattern)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(pattern);
    return String_WildcardMatchInt(text, pattern, 1);
}

// ===========================================================================
// Environment
// ===========================================================================

int String_GetEnvironment(const char *name, char *value)
{
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(value);
    value[0] = 0;
    const char *found = std::getenv(name);
    if (found == nullptr)
        return 0;
    // value must have STRING_ENVIRONMENT_SIZE bytes, and a longer variable is cut without notice.
    // String_ExpandAt passes a buffer of StringExpandValueSize, so the first constant must not
    // exceed the second.
    String_Copy(value, STRING_ENVIRONMENT_SIZE, found);
    return 1;
}

// ===========================================================================
// Number texts
// ===========================================================================

static int String_HexDigitInt(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static int String_NotANumberInt(const char *what, const char *text)
{
    // The precision keeps a long input from flooding the log. The 0 returned lets callers end with
    // this call directly.
    Debug_Log("%s: not a number [%.80s]\n", what, text);
    return 0;
}

// The unsigned magnitude after the sign; 1 at the terminator, 0 at another
// character (value holds what was read), -1 when the value passes limit.
static int String_ReadMagnitudeInt(const char *p, uint64_t limit, uint64_t *value)
{
    uint64_t v = 0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        int digit;
        for (p += 2; (digit = String_HexDigitInt(*p)) >= 0; p++) {
            // Tests before multiplying, so v itself can never overflow. In the decimal branch with
            // the limit 9223372036854775807, v = 922337203685477580 accepts the digit 7 and
            // rejects 8.
            if (v > (limit - static_cast<uint64_t>(digit)) / 16)
                return -1;
            v = v * 16 + static_cast<uint64_t>(digit);
        }
    } else {
        for (; *p >= '0' && *p <= '9'; p++) {
            uint64_t digit = static_cast<uint64_t>(*p - '0');
            if (v > (limit - digit) / 10)
                return -1;
            v = v * 10 + digit;
        }
    }
    *value = v;
    // No digits at all followed by the terminator also gives 1, with the value 0; this holds for
    // "" and for "0x".
    return *p == 0;
}

int String_ToUInt64(const char *text, uint64_t *out)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(out);
    const char *p = text;
    // A negative text fails without touching out, unlike the other failures: too large a number
    // sets out to 0, and a stray character leaves the part read so far, 12 for "12abc".
    if (*p == '-')
        return 0;
    if (*p == '+')
        p++;
    uint64_t value = 0;
    int result = String_ReadMagnitudeInt(p, UINT64_MAX, &value);
    if (result < 0) {
        *out = 0;
        return String_NotANumberInt("String_ToUInt64", text);
    }
    *out = value;
    return result;
}

int String_ToInt64(const char *text, int64_t *out)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(out);
    const char *p = text;
    int negative = 0;
    if (*p == '-' || *p == '+') {
        negative = *p == '-';
        p++;
    }
    // The negative side reaches one further, to 2^63, so the smallest int64_t can be read.
    uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
    uint64_t value = 0;
    int result = String_ReadMagnitudeInt(p, limit, &value);
    if (result < 0) {
        *out = 0;
        return String_NotANumberInt("String_ToInt64", text);
    }
    // two's complement negation of the magnitude, defined for 2^63 as well
    *out = static_cast<int64_t>(negative ? 0 - value : value);
    return result;
}

int String_ToDouble(const char *text, double *out)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(out);
    const char *p = text;
    int negative = 0;
    if (*p == '-') {
        negative = 1;
        p++;
    }
    double value = 0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        int digit;
        for (p += 2; (digit = String_HexDigitInt(*p)) >= 0; p++)
            value = value * 16 + digit;
    } else {
        // -1 until a point is seen, then the number of digits after it. All digits are first
        // collected as one whole number: "3.25" gives 325 and 2 decimals, and two divisions by 10
        // make 3.25.
        int32_t decimals = -1;
        // Neither a leading plus nor an exponent is understood. Reading stops there, out keeps
        // what was read and the result is 0.
        for (; (*p >= '0' && *p <= '9') || *p == '.'; p++) {
            if (*p == '.') {
                decimals = 0;
                continue;
            }
            value = value * 10 + (*p - '0');
            if (decimals >= 0)
                decimals++;
        }
        for (int32_t i = 0; i < decimals; i++)
            value /= 10;
    }
    *out = negative ? -value : value;
    return *p == 0;
}

// Copies the leading run of characters accepted by inRun into run (70 bytes);
// 0 when the run is 70 characters or longer.
static int String_LeadingRunInt(const char *text, char *run, int (*inRun)(char))
{
    int32_t n = 0;
    // Needs no end test of its own, because none of the character classes passed in accepts the
    // terminator.
    while (inRun(text[n])) {
        // Leaves one byte for the terminator. On failure run is not terminated, so callers must
        // not use it.
        if (n + 1 >= STRING_NUMBER_MAX)
            return 0;
        run[n] = text[n];
        n++;
    }
    run[n] = 0;
    return 1;
}

static int String_IsHexRunChar(char c)
{
    return String_HexDigitInt(c) >= 0;
}

static int String_IsIntegerRunChar(char c)
{
    return (c >= '0' && c <= '9') || c == '-' || c == '+';
}

static int String_IsDecimalRunChar(char c)
{
    return String_IsIntegerRunChar(c) || c == '.';
}

// Reads the number at the start of text and ignores what follows: "12,7" gives 12. The expansion
// pairs, the address parser and the version parser all depend on this. Text without a number gives
// 0.
int64_t String_AtoI64(const char *text)
{
    OZUL_CHECK_POINTER(text);
    // Two bytes more than a run may need, for the "0x" put in front of hex digits.
    char run[STRING_NUMBER_MAX + 2];
    int ok;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        run[0] = '0';
        run[1] = 'x';
        ok = String_LeadingRunInt(text + 2, run + 2, String_IsHexRunChar);
    } else {
        ok = String_LeadingRunInt(text, run, String_IsIntegerRunChar);
    }
    if (!ok)
        return String_NotANumberInt("String_AtoI64", text);
    int64_t value = 0;
    // The result is deliberately not looked at. A sign inside the run, as in "12-3", stops the
    // reading, and the 12 read before it is returned.
    String_ToInt64(run, &value);
    return value;
}

int32_t String_AtoI(const char *text)
{
    // Keeps the low 32 bits instead of clamping: 4294967297 becomes 1.
    return static_cast<int32_t>(static_cast<uint32_t>(String_AtoI64(text)));
}

double String_AtoF(const char *text)
{
    OZUL_CHECK_POINTER(text);
    char run[STRING_NUMBER_MAX];
    // A run that is too long is logged and gives 0.
    if (!String_LeadingRunInt(text, run, String_IsDecimalRunChar))
        return String_NotANumberInt("String_AtoF", text);
    double value = 0;
    String_ToDouble(run, &value);
    return value;
}

// length counts the characters of text and size the bytes available. count follows every byte
// stored, so after a failure it tells how many at the front are valid.
int String_HexToBytes(uint8_t *bytes, int32_t length, const char *text, int32_t size, int32_t *count)
{
    OZUL_CHECK_POINTER(bytes);
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(count);
    *count = 0;
    if (length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
        length -= 2;
    }
    // An odd last digit is ignored: "0x1F2" yields the single byte 0x1F and still succeeds.
    int32_t pairs = length / 2;
    for (int32_t i = 0; i < pairs; i++) {
        if (i >= size)
            return 0;
        int high = String_HexDigitInt(text[2 * i]);
        // A bad first digit makes low negative as well, so one test covers both.
        int low = high >= 0 ? String_HexDigitInt(text[2 * i + 1]) : -1;
        if (low < 0)
            return 0;
        bytes[i] = static_cast<uint8_t>(high * 16 + low);
        *count = i + 1;
    }
    return 1;
}

int String_BytesToHex(const uint8_t *bytes, char *text, int32_t count, int32_t size)
{
    OZUL_CHECK_POINTER(bytes);
    OZUL_CHECK_POINTER(text);
    if (size < 1)
        return 0;
    static const char digits[] = "0123456789ABCDEF";
    int32_t i = 0;
    // Each byte must leave two characters free behind it, so n bytes need a size of 2n + 2: size 6
    // takes two bytes. The 64-bit product cannot overflow for any count.
    for (; i < count && 2 * static_cast<int64_t>(i) + 2 <= size - 2; i++) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    text[2 * i] = 0;
    // 0 tells that the text was cut, though it is terminated all the same. A negative count gives
    // an empty text and 1.
    return i == count || count < 0 ? 1 : 0;
}

int String_ParseIPv4(const char *text, uint8_t *address)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(address);
    std::memset(address, 0, 4);
    char copy[20];
    String_Copy(copy, sizeof copy, text);
    // The IPv6 loopback is the one IPv6 text accepted, turned into its IPv4 counterpart 127.0.0.1.
    if (std::strcmp(copy, "::1") == 0) {
        address[0] = 127;
        address[3] = 1;
        return 1;
    }
    // Collected on the side, so that a text that goes wrong at a later part does not leave half an
    // address.
    uint8_t parts[4];
    const char *p = copy;
    for (int i = 0; i < 4; i++) {
        const char *start = p;
        while (*p >= '0' && *p <= '9')
            p++;
        // Every part needs at least one digit; the first three must be followed by a point and the
        // last by the end of the text, so an appended port is refused.
        if (p == start || *p != (i < 3 ? '.' : 0))
            return 0;
        parts[i] = static_cast<uint8_t>(String_AtoI(start));
        p++;
    }
    std::memcpy(address, parts, 4);
    return 1;
}

static char String_FourCCChar(int32_t value)
{
    // Values from 0 to 35 map to 0-9 and A-Z, so 13 is 'D'. Anything outside is clamped to the
    // nearer end.
    if (value < 0)
        return '0';
    if (value < 10)
        return static_cast<char>('0' + value);
    return value < 36 ? static_cast<char>('A' + value - 10) : 'Z';
}

int String_FormatFourCC(char *text, int32_t a, int32_t b, int32_t c, int32_t d)
{
    OZUL_CHECK_POINTER(text);
    // text must have STRING_FOURCC_SIZE bytes, for four characters and the terminator.
    String_Format(text, STRING_FOURCC_SIZE, "%C%C%C%C", String_FourCCChar(a), String_FourCCChar(b),
                  String_FourCCChar(c), String_FourCCChar(d));
    return 1;
}

int String_ToBool(const char *text, int defaultValue, int *out)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(out);
    // Room for seven characters. The longest word known has five, so a longer text that is cut
    // still cannot equal any of them.
    char word[8];
    String_Copy(word, sizeof word, text);
    String_ToUpper(word);
    *out = defaultValue;
    // An empty text is valid and means the default. An unknown word also leaves the default in out
    // but returns 0, so callers can tell the two apart.
    if (word[0] == 0)
        return 1;
    static const char *const yes[] = {"1", "TRUE", "YES", "ON"};
    static const char *const no[] = {"0", "FALSE", "NO", "OFF"};
    for (int i = 0; i < 4; i++) {
        if (std::strcmp(word, yes[i]) == 0) {
            *out = 1;
            return 1;
        }
        if (std::strcmp(word, no[i]) == 0) {
            *out = 0;
            return 1;
        }
    }
    return 0;
}

int String_FormatBytes(char *text, int32_t size, uint64_t value, uint64_t unit, int mode)
{
    OZUL_CHECK_POINTER(text);
    // Any other mode leaves text untouched and still returns 1.
    if (mode != STRING_BYTES_SIZE && mode != STRING_BYTES_SPEED)
        return 1;
    const char *suffix = mode == STRING_BYTES_SPEED ? "/s" : "";
    double number = static_cast<double>(value);
    // A unit of 0 picks the scale by size, 1024 forces KB, and any other unit prints plain bytes.
    // The limits are exclusive: 1536 prints "1.50 KB", while exactly 1073741824 is still "1024.00
    // MB".
    if (unit == 0 && value > 1073741824)
        String_Format(text, size, "%.02f GB%s", number / 1073741824.0, suffix);
    else if (unit == 0 && value > 1048576)
        String_Format(text, size, "%.02f MB%s", number / 1048576.0, suffix);
    else if ((unit == 0 && value > 1024) || unit == 1024)
        String_Format(text, size, "%.02f KB%s", number / 1024.0, suffix);
    else
        String_Format(text, size, "%I64u B%s", value, suffix);
    return 1;
}

static const char StringProgramVersion[] = "1.9.1.9";

int String_GetProgramVersion(int32_t *major, int32_t *minor, int32_t *build, int32_t *revision)
{
    OZUL_CHECK_POINTER(major);
    OZUL_CHECK_POINTER(minor);
    OZUL_CHECK_POINTER(build);
    OZUL_CHECK_POINTER(revision);
    int32_t *parts[4] = {major, minor, build, revision};
    // Cleared first, so that parts not reached after an early return read as 0.
    for (int32_t *part : parts)
        *part = 0;
    const char *p = StringProgramVersion;
    for (int i = 0; i < 4; i++) {
        if (i > 0) {
            // String_AtoI stops at the point without moving p, so each further part first has to
            // be found behind the next one.
            p = std::strchr(p, '.');
            if (p == nullptr)
                return 0;
            p++;
        }
        *parts[i] = String_AtoI(p);
    }
    return 1;
}

// ---- {Name} expansion -------------------------------------------------------------
//
// Variables in braces are replaced innermost first, from the built-in names, then
// the caller's provider, then the environment. A failure of any kind leaves the
// caller's text exactly as it was. The nesting and the number of replacements per
// call are capped, since a value may bring in braces of its own (a value that
// reproduces itself would otherwise expand for ever).

static const int32_t StringExpandWorkSize = 8192;
// Includes the terminator; a longer name is cut to 319 characters before it is looked up.
static const int32_t StringExpandNameSize = 320;
static const int32_t StringExpandValueSize = 4096;
// Each nesting level keeps a name and a value buffer on the stack, over 4 KB together, so this
// also bounds the stack used.
static const int32_t StringExpandMaxDepth = 16;
static const int32_t StringExpandMaxReplacements = 256;

// Shared by all nesting levels of one call, so replacements counts the inner ones as well.
struct StringExpandCall {
    void *context;
    StringExpandProvider provider;
    uint32_t flags;
    int32_t replacements;
};

// Result of a built-in: answered, not built in, or a failed operation.
enum { STRING_BUILTIN_FAILED = -1, STRING_BUILTIN_UNKNOWN = 0, STRING_BUILTIN_ANSWERED = 1 };

// The two arguments of "a,b"; a missing ',' makes b 0.
static void String_ExpandPair(const char *arguments, int64_t *a, int64_t *b)
{
    *a = String_AtoI64(arguments);
    // String_AtoI64 stops at the comma by itself, so the first number needs no cutting: "7,3"
    // gives 7 and 3.
    const char *comma = strchr(arguments, ',');
    *b = comma ? String_AtoI64(comma + 1) : 0;
}

// Hash of text as lower-case hex into value; hmacKey non-null makes it an HMAC.
template <typename T>
static void String_ExpandDigest(int (*create)(T **), uint32_t digestSize, int (*destroy)(T **), int (*init)(T *),
                                int (*update)(T *, const void *, uint32_t), int (*final)(T *),
                                int (*getDigest)(T *, void *, int32_t), int (*getHex)(T *, int, char *, int32_t),
                                const char *hmacKey, int32_t keyLength, const char *text, char *value)
{
    // The terminator is not part of what is hashed.
    const uint32_t length = static_cast<uint32_t>(String_Length(text));
    if (hmacKey == nullptr) {
        T *hash = nullptr;
        create(&hash);
        update(hash, text, length);
        final(hash);
        getHex(hash, 0, value, StringExpandValueSize);
        destroy(&hash);
        return;
    }
    // Uses the same hash functions, handed to the HMAC object. They are installed before the key,
    // and the key is set before the text, because HMAC mixes the key in ahead of the message.
    HMACStruct *hmac = nullptr;
    HMAC_Create(&hmac);
    HMAC_SetHash(hmac, create, digestSize, destroy, init, update, final, getDigest, getHex);
    HMAC_SetKey(hmac, hmacKey, static_cast<uint32_t>(keyLength));
    HMAC_Update(hmac, text, length);
    HMAC_Final(hmac);
    HMAC_GetHex(hmac, value);
    HMAC_Destroy(&hmac);
}

// Returns 1 as soon as the prefix matches, whatever became of the value, so that the caller stops
// trying other names.
static int String_ExpandHash(const char *name, const char *prefix, int hmac, int sha1, char *value)
{
    if (!String_StartsWithNoCase(name, prefix))
        return 0;
    const char *text = name + String_Length(prefix);
    const char *key = nullptr;
    int32_t keyLength = 0;
    if (hmac) {
        // The first comma ends the key. The key can therefore not contain one, while the text
        // behind it can.
        const char *comma = strchr(text, ',');
        if (comma == nullptr)
            return 1; // no text: the value stays empty
        key = text;
        keyLength = static_cast<int32_t>(comma - text);
        text = comma + 1;
    }
    if (sha1)
        String_ExpandDigest(SHA1_Create, 20, SHA1_Destroy, SHA1_Init, SHA1_Update, SHA1_Final, SHA1_GetDigest,
                            SHA1_GetHex, key, keyLength, text, value);
    else
        String_ExpandDigest(MD5_Create, 16, MD5_Destroy, MD5_Init, MD5_Update, MD5_Final, MD5_GetDigest, MD5_GetHex,
                            key, keyLength, text, value);
    return 1;
}

static int String_ExpandArithmetic(const char *name, char *value)
{
    // The position is the operation: 0 adds, 1 subtracts and 2 takes the remainder.
    static const char *const prefixes[] = {"Add:", "Subtract:", "Mod:"};
    for (int op = 0; op < 3; op++) {
        if (!String_StartsWithNoCase(name, prefixes[op]))
            continue;
        int64_t a = 0, b = 0;
        String_ExpandPair(name + String_Length(prefixes[op]), &a, &b);
        // Wrapping arithmetic: the texts come from skins and servers.
        uint64_t ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
        int64_t result = 0;
        if (op == 0) {
            result = static_cast<int64_t>(ua + ub);
        } else if (op == 1) {
            result = static_cast<int64_t>(ua - ub);
        } else {
            // A remainder by 0 has no answer, so the whole expansion fails. A missing second
            // number arrives here as 0 too.
            if (b == 0)
                return STRING_BUILTIN_FAILED;
            // The smallest int64_t % -1 overflows in C++, although the remainder of any division
            // by -1 is 0.
            result = b == -1 ? 0 : a % b;
        }
        String_Format(value, StringExpandValueSize, "%I64d", result);
        return STRING_BUILTIN_ANSWERED;
    }
    return STRING_BUILTIN_UNKNOWN;
}

// The text being expanded from its start up to its first '{'.
static void String_ExpandThis(const char *work, char *value, int urlPath)
{
    // Takes what precedes the first brace in the working text, which may already contain the
    // values of earlier replacements.
    const char *brace = strchr(work, '{');
    int32_t end = brace ? static_cast<int32_t>(brace - work) : String_Length(work);
    int32_t start = 0;
    if (urlPath) {
        // start moves behind "://" if there is one, then on to the next '/', so scheme and host
        // are dropped. Without such a slash it stays at the host.
        const char *scheme = strstr(work, "://");
        start = scheme ? static_cast<int32_t>(scheme - work) + 3 : 0;
        const char *slash = strchr(work + start, '/');
        if (slash)
            start = static_cast<int32_t>(slash - work);
        // The slash may stand behind the first brace; the value is then empty instead of having a
        // negative length.
        if (end < start)
            end = start;
    }
    int32_t length = end - start;
    if (length > StringExpandValueSize - 1)
        length = StringExpandValueSize - 1;
    memcpy(value, work + start, static_cast<size_t>(length));
    value[length] = 0;
}

static int String_ExpandArguments(char *value)
{
    char line[1024];
    value[0] = 0;
    // With no command line, or nothing after the program name, the variable is still answered,
    // with an empty value.
    if (!CommandLine_Get(line))
        return 1;
    const char *position = nullptr;
    CommandLine_SkipProgram(line, &position);
    if (position == nullptr)
        return 1;
    String_Copy(value, StringExpandValueSize, position);
    return 1;
}

// Names are compared whole and without regard to case, and several may share a folder number.
static const struct {
    const char *name;
    int32_t folder;
} StringExpandFolders[] = {
    {"ModuleFilename", 9}, {"ModulePath", 10}, {"TempPath", 7}, {"ProgramFiles", 2}, {"StartMenu", 1},
    {"UserDocuments", 3}, {"Documents", 3}, {"UserDesktop", 4}, {"Desktop", 4}, {"UserAppData", 5},
    {"UserAppDataRoaming", 6},
};

// Tries the built-in names in turn and writes to value, which must have StringExpandValueSize
// bytes. It is emptied first, so branches that lack their arguments answer with an empty text.
static int String_ExpandBuiltinInt(const char *work, const char *name, char *value)
{
    value[0] = 0;
    if (String_EqualNoCase(name, "ModuleArguments") || String_EqualNoCase(name, "Arguments"))
        return String_ExpandArguments(value);
    for (const auto &folder : StringExpandFolders) {
        if (String_EqualNoCase(name, folder.name)) {
            Path_GetSpecialFolder(folder.folder, value, StringExpandValueSize);
            return STRING_BUILTIN_ANSWERED;
        }
    }
    if (String_EqualNoCase(name, "This") || String_EqualNoCase(name, "ThisUrlPath")) {
        String_ExpandThis(work, value, String_EqualNoCase(name, "ThisUrlPath"));
        return STRING_BUILTIN_ANSWERED;
    }
    if (String_EqualNoCase(name, "Time") || String_EqualNoCase(name, "Time60")) {
        double now = Time_Now();
        if (String_EqualNoCase(name, "Time60"))
            now = static_cast<double>(static_cast<int64_t>(now / 60.0) * 60);
        String_Format(value, StringExpandValueSize, "%.0f", now);
        return STRING_BUILTIN_ANSWERED;
    }
    if (String_StartsWithNoCase(name, "TimeStamp:")) {
        int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        // 10 is the length of "TimeStamp:"; the offsets 5 and 6 below are prefix lengths in the
        // same way.
        double seconds = static_cast<double>(String_AtoI64(name + 10));
        if (!Time_SplitSeconds(&year, &month, &day, &hour, &minute, &second, seconds))
            return STRING_BUILTIN_FAILED;
        // Always zero-padded, so the parts can be told apart by position and the texts sort by
        // time.
        String_Format(value, StringExpandValueSize, "%04d%02d%02d%02d%02d%02d", year, month, day, hour, minute,
                      second);
        return STRING_BUILTIN_ANSWERED;
    }
    int arithmetic = String_ExpandArithmetic(name, value);
    // A failed operation must be passed on as well; treating it as unknown would send the name on
    // to the provider and the environment.
    if (arithmetic != STRING_BUILTIN_UNKNOWN)
        return arithmetic;
    if (String_StartsWithNoCase(name, "Copy:")) {
        String_Copy(value, StringExpandValueSize, name + 5);
        return STRING_BUILTIN_ANSWERED;
    }
    // "Limit:3,abcdef" gives "abc". The count is in bytes, and a missing comma or a negative count
    // gives an empty value.
    if (String_StartsWithNoCase(name, "Limit:")) {
        const char *comma = strchr(name + 6, ',');
        int64_t count = String_AtoI64(name + 6);
        if (comma && count >= 0) {
            String_Copy(value, StringExpandValueSize, comma + 1);
            // Cutting happens inside the text alone; a larger count leaves it whole.
            if (count < String_Length(value))
                value[count] = 0;
        }
        return STRING_BUILTIN_ANSWERED;
    }
    // The characters to trim stand before the first comma and the text after it, so a comma itself
    // cannot be trimmed: "Trim:xy,xabcy" gives "abc".
    if (String_StartsWithNoCase(name, "Trim:")) {
        const char *comma = strchr(name + 5, ',');
        if (comma) {
            char set[StringExpandNameSize];
            int32_t setLength = static_cast<int32_t>(comma - (name + 5));
            memcpy(set, name + 5, static_cast<size_t>(setLength));
            set[setLength] = 0;
            String_Copy(value, StringExpandValueSize, comma + 1);
            String_Trim(value, set);
        }
        return STRING_BUILTIN_ANSWERED;
    }
    // The first match ends the chain. The prefixes are compared from the start of the name, so
    // "HMACMD5:" is not mistaken for "MD5:".
    if (String_ExpandHash(name, "MD5:", 0, 0, value) || String_ExpandHash(name, "SHA1:", 0, 1, value) ||
        String_ExpandHash(name, "HMACMD5:", 1, 0, value) || String_ExpandHash(name, "HMACSHA1:", 1, 1, value))
        return STRING_BUILTIN_ANSWERED;
    return STRING_BUILTIN_UNKNOWN;
}

int String_ExpandBuiltin(const char *work, const char *name, char *value)
{
    OZUL_CHECK_POINTER(work);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(value);
    // Callers cannot tell a failed operation from an unknown name; both give 0.
    return String_ExpandBuiltinInt(work, name, value) == STRING_BUILTIN_ANSWERED;
}

// A failed expansion's line names only the part of the name before its first ':'
// (an operation's arguments may hold a key) and the lengths.
static void String_ExpandLogFailure(const char *name, int32_t valueLength, int32_t room, const char *why)
{
    char shown[40];
    int32_t length = 0;
    while (name[length] && name[length] != ':' && length < 32)
        length++;
    memcpy(shown, name, static_cast<size_t>(length));
    shown[length] = 0;
    Debug_Log("String expansion failed for %s [%d > %d]%s\n", shown, valueLength, room, why);
}

// Expands the variable whose '{' is at p; *replaced tells whether the text changed.
static int String_ExpandAt(char *work, int32_t workSize, char *p, StringExpandCall *call, int32_t depth,
                           int *replaced)
{
    *replaced = 0;
    // The outermost variable has depth 0. Returning 0 passes up through every level and ends the
    // whole expansion.
    if (depth > StringExpandMaxDepth) {
        String_ExpandLogFailure(p + 1, depth, StringExpandMaxDepth, " nesting");
        return 0;
    }
    // Inner variables first. One that stays (unknown) is passed over as a whole, up
    // to its '}', so that every brace is looked at once; a replaced one is searched
    // again, since its value may bring braces of its own.
    char *searchFrom = p + 1;
    // In "{A{B}}" the first '{' behind A stands before the first '}', so {B} is expanded first. If
    // its value is x, the text is now "{Ax}", no inner brace is left and the name looked up is
    // "Ax".
    for (;;) {
        // Both positions are searched anew in each round, because a replacement shifts everything
        // behind it.
        char *close = strchr(p + 1, '}');
        char *open = strchr(searchFrom, '{');
        if (close == nullptr || open == nullptr || open > close)
            break;
        int innerReplaced = 0;
        if (!String_ExpandAt(work, workSize, open, call, depth + 1, &innerReplaced))
            return 0;
        if (innerReplaced) {
            searchFrom = open;
        } else {
            char *innerClose = strchr(open + 1, '}');
            if (innerClose == nullptr)
                break;
            searchFrom = innerClose + 1;
        }
    }
    char *close = strchr(p + 1, '}');
    // A brace that is never closed is ordinary text, not an error.
    if (close == nullptr)
        return 1;
    char name[StringExpandNameSize];
    int32_t nameLength = static_cast<int32_t>(close - (p + 1));
    if (nameLength > StringExpandNameSize - 1)
        nameLength = StringExpandNameSize - 1;
    memcpy(name, p + 1, static_cast<size_t>(nameLength));
    name[nameLength] = 0;

    char value[StringExpandValueSize];
    value[0] = 0;
    int answer = String_ExpandBuiltinInt(work, name, value);
    if (answer == STRING_BUILTIN_FAILED) {
        String_ExpandLogFailure(name, 0, 0, " invalid");
        return 0;
    }
    // Text from outside (a server's redirect or source URL) never reaches our
    // settings or environment.
    int outside = (call->flags & STRING_EXPAND_OUTSIDE_ORIGIN) != 0;
    // The built-in names come first, so a provider cannot redefine them.
    if (answer == STRING_BUILTIN_UNKNOWN && call->provider && !outside) {
        value[0] = 0;
        answer = call->provider(call->context, name, value, StringExpandValueSize) ? 1 : 0;
        // Holds the value to its buffer even if the provider filled it to the last byte.
        value[StringExpandValueSize - 1] = 0;
    }
    if (answer == STRING_BUILTIN_UNKNOWN && !outside && !(call->flags & STRING_EXPAND_NO_ENVIRONMENT))
        answer = String_GetEnvironment(name, value);
    // A variable nobody knows stays in the text as written, and the expansion goes on.
    if (answer != STRING_BUILTIN_ANSWERED)
        return 1;

    int32_t valueLength = String_Length(value);
    int32_t restLength = String_Length(close + 1);
    // Measured from the brace to the end of the work buffer: the value, the text behind the
    // variable and the terminator all have to fit there.
    int32_t room = static_cast<int32_t>(work + workSize - p);
    if (int64_t{valueLength} + restLength + 1 > room) {
        String_ExpandLogFailure(name, valueLength, room, "");
        return 0;
    }
    // Counted across all levels. This is what ends a value that keeps producing new variables, at
    // the 257th replacement.
    if (++call->replacements > StringExpandMaxReplacements) {
        String_ExpandLogFailure(name, call->replacements, StringExpandMaxReplacements, " replacements");
        return 0;
    }
    // The rest must move before the value is written, as a value longer than the variable would
    // overwrite it. The extra byte is the terminator.
    memmove(p + valueLength, close + 1, static_cast<size_t>(restLength) + 1);
    memcpy(p, value, static_cast<size_t>(valueLength));
    *replaced = 1;
    return 1;
}

// Works directly on the caller's buffer, so inner variables replaced before a failure stay
// replaced. p must point at a '{' inside work; other variables in the text are left alone.
int String_ExpandOne(char *work, int32_t workSize, char *p, void *context, StringExpandProvider provider)
{
    OZUL_CHECK_POINTER(work);
    OZUL_CHECK_POINTER(p);
    StringExpandCall call = {context, provider, 0, 0};
    int replaced = 0;
    return String_ExpandAt(work, workSize, p, &call, 0, &replaced);
}

int String_ExpandFlags(char *text, int32_t size, void *context, StringExpandProvider provider, uint32_t flags)
{
    OZUL_CHECK_POINTER(text);
    if (size < 1)
        return 0;
    int64_t length = static_cast<int64_t>(strlen(text));
    // Longer texts are refused rather than cut, so the copy below always fits with its terminator.
    if (length > StringExpandWorkSize - 1) {
        Debug_Log("String expansion failed: text too long [%I64d > %d]\n", length, StringExpandWorkSize - 1);
        return 0;
    }
    // Everything happens in this copy, and text is written once, at the very end.
    char work[StringExpandWorkSize];
    memcpy(work, text, static_cast<size_t>(length) + 1);
    StringExpandCall call = {context, provider, flags, 0};
    // After a replacement the scan goes on one character further, inside the inserted value, so
    // braces behind its first character are expanded as well. Variables that start at size or
    // beyond are not visited.
    for (int32_t i = 0; i < size && work[i]; i++) {
        if (work[i] != '{')
            continue;
        int replaced = 0;
        if (!String_ExpandAt(work, StringExpandWorkSize, &work[i], &call, 0, &replaced))
            return 0;
    }
    // The work buffer can hold more than size, in which case the result is cut and the call still
    // returns 1.
    String_Copy(text, size, work);
    return 1;
}

int String_Expand(char *text, int32_t size, void *context, StringExpandProvider provider)
{
    // With no flags set, both the provider and the environment are consulted for names that are
    // not built in.
    return String_ExpandFlags(text, size, context, provider, 0);
}
