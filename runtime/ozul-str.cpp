// ozul-str.cpp — the system's printf engine, its argument checker, and the 8-bit
// text routines. No state of its own; any thread.
#include "runtime/ozul-str.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/ozul-core.h"

static const char OzulModulePath[] = ".\\ozul-str";

// ===========================================================================
// Conversion parsing, shared by the engine and the argument checker so that the
// two can never read a format differently.
// ===========================================================================

enum StringConversion : uint8_t {
    STRING_CONV_END,      // lone '%' (or flags/width) at the end: prints nothing
    STRING_CONV_LITERAL,  // prints spec.letter
    STRING_CONV_INT,      // %d %i %l
    STRING_CONV_UINT,     // %u %U
    STRING_CONV_HEX,      // %x %X
    STRING_CONV_OCTAL,    // %o %O
    STRING_CONV_BINARY,   // %b
    STRING_CONV_FIXED16,  // %a
    STRING_CONV_CHAR,     // %c %C
    STRING_CONV_TEXT,     // %s %S
    STRING_CONV_POINTER,  // %p
    STRING_CONV_DOUBLE,   // %f
    STRING_CONV_INT64,    // %I64d %ll
    STRING_CONV_UINT64,   // %I64u
    STRING_CONV_HEX64,    // %I64x
    STRING_CONV_BINARY64, // %I64b
    STRING_CONV_IPV4,     // %ipv4
    STRING_CONV_HEXDUMP,  // %hex %HEX
    STRING_CONV_UNICODE,  // %unicode
    STRING_CONV_COUNT
};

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

static const char *String_ParseNumberInt(const char *p, int32_t *value)
{
    int32_t n = 0;
    while (*p >= '0' && *p <= '9') {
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
    if (c >= 'A' && c <= 'Z')
        spec->flags |= STRING_FLAG_UPPER;
    spec->letter = c;
    switch (c) {
    case 0:
        spec->conversion = STRING_CONV_END;
        return p;
    case 'd':
        spec->conversion = STRING_CONV_INT;
        return p + 1;
    case 'i':
        if (p[1] == 'p' && p[2] == 'v' && p[3] == '4') {
            spec->conversion = STRING_CONV_IPV4;
            return p + 4;
        }
        spec->conversion = STRING_CONV_INT;
        return p + 1;
    case 'l':
        if (p[1] == 'l') {
            spec->conversion = STRING_CONV_INT64;
            return p + 2;
        }
        spec->conversion = STRING_CONV_INT;
        return p + 1;
    case 'u':
    case 'U':
        if (std::strncmp(p + 1, "nicode", 6) == 0) {
            spec->conversion = STRING_CONV_UNICODE;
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
        if ((p[1] == 'e' && p[2] == 'x') || (p[1] == 'E' && p[2] == 'X')) {
            spec->conversion = STRING_CONV_HEXDUMP;
            return p + 3;
        }
        break;
    case 'I':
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
    spec->flags = STRING_FLAG_RIGHT;
    spec->width = 0;
    spec->precision = -1;
    spec->alternate = 0;
    spec->widthStar = 0;
    spec->precisionStar = 0;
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
    return 1u << kind;
}

static const uint32_t StringAnyPointer = (1u << OZUL_FORMAT_TEXT) | (1u << OZUL_FORMAT_TEXT16) |
                                         (1u << OZUL_FORMAT_POINTER);

// What each conversion takes from the argument list (0: nothing).
static uint32_t String_ConversionKinds(uint8_t conversion)
{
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
        return 0;
    }
}

static const char *String_KindName(int kind)
{
    static const char *const names[] = {"nothing", "a 32-bit integer", "a 64-bit integer", "a double",
                                        "a text",  "a 16-bit text",    "a pointer"};
    return kind >= 0 && kind <= OZUL_FORMAT_POINTER ? names[kind] : "an unknown kind";
}

static void String_CheckOneKind(const char *format, const uint8_t *kinds, int count, int *used, uint32_t wanted)
{
    int index = *used;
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
    int used = 0;
    const char *p = format;
    while ((p = std::strchr(p, '%')) != nullptr) {
        StringSpec spec;
        p = String_ParseSpecInt(p + 1, &spec);
        if (spec.widthStar)
            String_CheckOneKind(format, kinds, count, &used, String_KindBit(OZUL_FORMAT_INT32));
        if (spec.precisionStar)
            String_CheckOneKind(format, kinds, count, &used, String_KindBit(OZUL_FORMAT_INT32));
        uint32_t wanted = String_ConversionKinds(spec.conversion);
        if (wanted != 0)
            String_CheckOneKind(format, kinds, count, &used, wanted);
    }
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
    if (context->out == nullptr) {
        context->count++;
        return 1;
    }
    if (context->out >= context->end) {
        context->full = 1;
        return 0;
    }
    *context->out++ = character;
    context->count++;
    return 1;
}

static int String_PutRepeatInt(StringOutputContext *context, char character, int32_t n)
{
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
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

static inline char String_LowerChar(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The field's text: plain bytes, upper-cased, or the low bytes of 16-bit units.
static int String_PutTextInt(StringOutputContext *context, const char *text, int32_t length, int wide, int upper)
{
    if (!wide && !upper) {
        if (context->out == nullptr) {
            context->count += length;
            return 1;
        }
        int32_t room = static_cast<int32_t>(context->end - context->out);
        int32_t put = length <= room ? length : room;
        std::memcpy(context->out, text, static_cast<size_t>(put));
        context->out += put;
        context->count += put;
        if (put < length) {
            context->full = 1;
            return 0;
        }
        return 1;
    }
    int step = wide ? 2 : 1;
    for (int32_t i = 0; i < length; i++) {
        // 16-bit units are little-endian: their low byte comes first
        char c = text[i * step];
        if (upper)
            c = String_UpperChar(c);
        if (!String_PutChar(context, c))
            return 0;
    }
    return 1;
}

int String_PutField(StringOutputContext *context, const char *text, int wide)
{
    uint32_t flags = context->flags;
    int signDue = (flags & (STRING_FLAG_NEGATIVE | STRING_FLAG_PLUS)) != 0;
    char sign = (flags & STRING_FLAG_NEGATIVE) ? '-' : '+';
    int64_t pad = static_cast<int64_t>(context->width) - context->length - context->zeroCount - signDue;
    int32_t w = pad > 0 ? static_cast<int32_t>(pad) : 0;
    int zero = (flags & STRING_FLAG_ZERO) != 0;
    int right = (flags & STRING_FLAG_RIGHT) != 0;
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
    if (!right && !String_PutRepeatInt(context, ' ', w))
        return 0;
    return 1;
}

// ===========================================================================
// Number texts
// ===========================================================================

static const char StringDigitChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Writes value's digits backwards ending at end (exclusive) into [start, end),
// with ',' before every further group of three when grouping; returns the
// first character, or null when start would be passed.
static char *String_DigitsBackwardInt(char *start, char *end, uint64_t value, uint32_t base, int group)
{
    char *d = end;
    int inGroup = 0;
    do {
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
    char scratch[128];
    char *first = String_DigitsBackwardInt(scratch, scratch + sizeof scratch, value, base, group);
    int32_t length = static_cast<int32_t>(scratch + sizeof scratch - first);
    Debug_SetLocation(OZUL_HERE);
    Debug_Abort("Value exceeds buffer size (%d > %d)\n", length, static_cast<int32_t>(STRING_NUMBER_TEXT_MAX + 1));
}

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
    uint64_t m = static_cast<uint64_t>(std::ldexp(mantissa, 53));
    int shift = exponent - 53;
    uint32_t words[36] = {}; // little-endian 32-bit words: 1152 bits hold any double
    int wordShift = shift / 32, bitShift = shift % 32;
    unsigned __int128 wide = static_cast<unsigned __int128>(m) << bitShift;
    int used = 0;
    for (int i = 0; i < 3; i++) {
        words[wordShift + i] = static_cast<uint32_t>(wide >> (32 * i));
        if (words[wordShift + i] != 0)
            used = wordShift + i + 1;
    }
    char *d = end;
    int inGroup = 0;
    while (used > 0) {
        // divide by 10^9; the remainder gives the next nine digits
        uint64_t remainder = 0;
        for (int i = used - 1; i >= 0; i--) {
            uint64_t current = (remainder << 32) | words[i];
            words[i] = static_cast<uint32_t>(current / 1000000000u);
            remainder = current % 1000000000u;
        }
        while (used > 0 && words[used - 1] == 0)
            used--;
        uint32_t chunk = static_cast<uint32_t>(remainder);
        // inner chunks keep their leading zeros; the top one has none
        for (int k = 0; k < 9 && (used > 0 || chunk != 0); k++) {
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

static const uint32_t StringPowersOfTen[10] = {1,      10,      100,      1000,      10000,
                                               100000, 1000000, 10000000, 100000000, 1000000000};

static const double StringTwoTo64 = 18446744073709551616.0;

// "%f" into the context's digits.
static void String_FormatDoubleInt(StringOutputContext *context, double number, int32_t precision)
{
    if (std::isnan(number)) {
        context->text = "1.#QNAN0";
        context->length = 8;
        return;
    }
    if (number < 0) {
        context->flags |= STRING_FLAG_NEGATIVE;
        number = -number;
    }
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
    if (precision == 0) {
        integral = std::floor(number + 0.5);
    } else {
        integral = std::floor(number);
        fraction = static_cast<uint32_t>(std::floor((number - integral) * StringPowersOfTen[precision] + 0.5));
        if (fraction >= StringPowersOfTen[precision]) {
            integral += 1;
            fraction -= StringPowersOfTen[precision];
        }
    }
    char *d = context->digits + STRING_DIGITS_SIZE;
    if (precision > 0) {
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

int String_FormatNumber(StringOutputContext *context, uint64_t value, int32_t base, int32_t precision,
                        double number)
{
    if (base == 9999) {
        String_FormatDoubleInt(context, number, precision);
        return 1;
    }
    if (base < 2 || base > 36) {
        Debug_SetLocation(OZUL_HERE);
        Debug_Abort("Invalid number base (%d)\n", base);
    }
    if ((context->flags & STRING_FLAG_SIGNED) && static_cast<int64_t>(value) < 0) {
        context->flags |= STRING_FLAG_NEGATIVE;
        value = 0 - value;
    }
    int group = (context->flags & STRING_FLAG_GROUP) != 0;
    char *end = context->digits + STRING_DIGITS_SIZE;
    char *first = String_DigitsBackwardInt(end - STRING_NUMBER_TEXT_MAX, end, value, static_cast<uint32_t>(base), group);
    if (first == nullptr)
        String_NumberTooLongInt(value, static_cast<uint32_t>(base), group);
    String_SetDigitsTextInt(context, first);
    context->zeroCount = 0;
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
    return String_PutTextInt(context, text, length, 0, 0);
}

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
    uint32_t fraction = static_cast<uint32_t>((static_cast<uint64_t>(value & 0xFFFF) * 1000000u) >> 16);
    char *end = context->digits + STRING_DIGITS_SIZE;
    char *d = end;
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
    if (precision < 0)
        return static_cast<int32_t>(std::strlen(text));
    const void *zero = std::memchr(text, 0, static_cast<size_t>(precision));
    return zero ? static_cast<int32_t>(static_cast<const char *>(zero) - text) : precision;
}

static const char StringNonAsciiText[] = "NONASCII";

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
    if (precision >= 0 && precision < context->length)
        context->length = precision;
    return String_PutField(context, context->text, 0);
}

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

static int String_PutUnicodeInt(StringOutputContext *context, const uint16_t *text, int32_t precision, int alternate)
{
    if (text == nullptr)
        return String_PutRawInt(context, StringNullText, 4);
    int32_t length = 0;
    int nonAscii = 0;
    while ((precision < 0 || length < precision) && (text[length] & 0xFF) != 0) {
        if ((text[length] & 0xFF) > 126)
            nonAscii = 1;
        length++;
    }
    if (alternate && nonAscii) {
        context->length = 8;
        return String_PutField(context, StringNonAsciiText, 0);
    }
    context->length = length;
    return String_PutField(context, reinterpret_cast<const char *>(text), 1);
}

// One conversion with its arguments. 0 when the buffer filled up.
static int String_ConvertInt(StringOutputContext *context, const StringSpec *spec, va_list *args)
{
    int32_t rawWidth = spec->width;
    int32_t width = spec->width;
    int32_t precision = spec->precision;
    context->flags = spec->flags;
    if (spec->widthStar) {
        width = va_arg(*args, int);
        rawWidth = width;
        if (width < 0) {
            // as the C library does: a negative width from an argument left-aligns
            context->flags &= ~STRING_FLAG_RIGHT;
            width = width < -StringMaxWidth ? StringMaxWidth : -width;
        }
    }
    if (spec->precisionStar) {
        precision = va_arg(*args, int);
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
        context->flags |= STRING_FLAG_SIGNED;
        return String_PutIntegerInt(context, static_cast<uint64_t>(static_cast<int64_t>(va_arg(*args, int))), 10,
                                    precision);
    case STRING_CONV_INT64:
        context->flags |= STRING_FLAG_SIGNED;
        return String_PutIntegerInt(context, static_cast<uint64_t>(va_arg(*args, int64_t)), 10, precision);
    case STRING_CONV_UINT:
    case STRING_CONV_HEX:
    case STRING_CONV_OCTAL:
    case STRING_CONV_BINARY: {
        static const int32_t bases[] = {10, 16, 8, 2};
        int32_t base = bases[spec->conversion - STRING_CONV_UINT];
        context->flags &= ~STRING_FLAG_PLUS;
        uint32_t value = va_arg(*args, unsigned int);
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
        context->digits[0] = static_cast<char>(va_arg(*args, int));
        context->length = 1;
        return String_PutField(context, context->digits, 0);
    }
    case STRING_CONV_TEXT:
        return String_PutTextFieldInt(context, va_arg(*args, const char *), precision, spec->alternate);
    case STRING_CONV_IPV4:
        return String_PutIPv4Int(context, static_cast<const uint8_t *>(va_arg(*args, const void *)), precision);
    case STRING_CONV_HEXDUMP:
        return String_PutHexDumpInt(context, static_cast<const uint8_t *>(va_arg(*args, const void *)),
                                    rawWidth);
    case STRING_CONV_UNICODE:
        return String_PutUnicodeInt(context, static_cast<const uint16_t *>(va_arg(*args, const void *)), precision,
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
    String_PutTextInt(context, p, static_cast<int32_t>(q - p), 0, 0);
    return q;
}

int String_VFormatInt(char *buffer, int32_t size, const char *format, va_list args)
{
    if (format == nullptr)
        OZUL_FATAL("Pointer is NULL\n");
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
    va_copy(list, args);
    const char *p = format;
    while (*p != 0 && !context.full) {
        if (*p == '%') {
            StringSpec spec;
            p = String_ParseSpecInt(p + 1, &spec);
            String_ConvertInt(&context, &spec, &list);
        } else if (*p == '\t') {
            context.flags = 0;
            String_PutRepeatInt(&context, ' ', 4 - (context.count & 3));
            p++;
        } else {
            p = String_CopyPlainInt(&context, p);
        }
    }
    va_end(list);
    if (buffer == nullptr)
        return context.count;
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
    if (buffer == nullptr)
        OZUL_FATAL("Pointer is NULL\n");
    return String_VFormatInt(buffer, size, format, args);
}

int String_VFormatLength(const char *format, va_list args)
{
    return String_VFormatInt(nullptr, 999999999, format, args);
}

int String_FormatC(char *buffer, int32_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = String_VFormat(buffer, size, format, args);
    va_end(args);
    return n;
}

int String_AppendFormatC(int32_t size, char *buffer, const char *format, ...)
{
    if (buffer == nullptr)
        OZUL_FATAL("Pointer is NULL\n");
    int32_t length = 0;
    if (size > 0) {
        const void *zero = std::memchr(buffer, 0, static_cast<size_t>(size));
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
