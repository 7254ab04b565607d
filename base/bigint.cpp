// base/bigint.cpp — arbitrary-precision integers (see bigint.h). The word-wise
// operations are plain schoolbook ones: the numbers are a few hundred bits and
// the operations rare, except the modular power, which runs on the manager
// thread for every key and every encrypted handshake and so has a fast path.
#include "base/bigint.h"

#include <cstring>

#include "runtime/ozul-core.h"

// Integers are held as a magnitude in 32-bit words, least significant first, with a separate sign.
// Zero is length 0 with sign 0 and the top used word is never zero; normalizing restores this, and
// comparisons and bit counts rely on it. An operation grows its result before writing, which may
// move the words. Products and remainders are built from shifts, additions and subtractions, with
// a scratch number from the caller. The modular power takes the Montgomery path for an odd modulus
// above 1 and a nonzero exponent, and plain square-and-multiply otherwise.
static const char OzulModulePath[] = ".\\base\\bigint";
static const char BigIntTag[] = "BigIntStruct:.\\base\\bigint";

#define BIGINT_CHECK(number) OZUL_CHECK_OBJECT(number, BigIntTag)

// Only the tag is set, so the rest depends on the allocation arriving zeroed: Expand and FreeWords
// read words and capacity before anything has written them.
int BigInt_Create(BigIntStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *number = static_cast<BigIntStruct *>(Memory_Alloc(sizeof(BigIntStruct), OZUL_HERE));
    number->tag = BigIntTag;
    *handle = number;
    return 1;
}

int BigInt_FreeWords(BigIntStruct *number)
{
    BIGINT_CHECK(number);
    // The size must repeat the one Expand allocated, which is one word more than capacity. With
    // words null and capacity 0 afterwards, the number can be grown again.
    if (number->words != nullptr)
        Memory_Free(number->words, (number->capacity + 1) * 4, OZUL_HERE);
    number->words = nullptr;
    number->capacity = 0;
    number->length = 0;
    return 1;
}

// The caller's handle is cleared first, and the words go before the structure that holds the only
// pointer to them.
int BigInt_Destroy(BigIntStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    BigIntStruct *number = *handle;
    *handle = nullptr;
    BIGINT_CHECK(number);
    BigInt_FreeWords(number);
    number->tag = nullptr;
    Memory_Free(number, sizeof(BigIntStruct), OZUL_HERE);
    return 1;
}

// Makes room for at least the needed words and keeps the value; capacity never shrinks here. Only
// the words below length are copied, so those above it are undefined and must be written before
// length is raised. A words pointer taken before the call may be stale after it.
int BigInt_Expand(BigIntStruct *number, int32_t needed)
{
    BIGINT_CHECK(number);
    if (needed <= number->capacity)
        return 1;
    // This limit keeps the byte count (capacity + 1) * 4 within a signed 32-bit integer.
    if (needed > 0x7FFFFF00 / 4)
        OZUL_FATAL("BigInt too large (%d words)\n", needed);
    // Rounds up to a multiple of 64 words so that small growth seldom reallocates: 1 gives 64, 65
    // gives 128.
    int32_t capacity = (needed + 63) & ~63;
    auto *words = static_cast<uint32_t *>(Memory_Alloc((capacity + 1) * 4, OZUL_HERE));
    if (number->words != nullptr) {
        std::memcpy(words, number->words, static_cast<size_t>(number->length) * 4);
        Memory_Free(number->words, (number->capacity + 1) * 4, OZUL_HERE);
    }
    number->words = words;
    number->capacity = capacity;
    return 1;
}

// Drops zero words from the top. Without this CompareMagnitude, which looks at the lengths first,
// would rank a padded small number above a larger one.
int BigInt_Normalize(BigIntStruct *number)
{
    BIGINT_CHECK(number);
    while (number->length > 0 && number->words[number->length - 1] == 0)
        number->length--;
    // There is no negative zero: a value that has shrunk to nothing loses its sign.
    if (number->length == 0)
        number->sign = 0;
    return 1;
}

int BigInt_Zero(BigIntStruct *number)
{
    BIGINT_CHECK(number);
    number->length = 0;
    number->sign = 0;
    return 1;
}

int BigInt_SetWord(BigIntStruct *number, uint32_t word)
{
    BIGINT_CHECK(number);
    BigInt_Expand(number, 1);
    number->words[0] = word;
    // Zero must be length 0, not one word holding 0.
    number->length = word != 0 ? 1 : 0;
    number->sign = 0;
    return 1;
}

int BigInt_Copy(BigIntStruct *destination, const BigIntStruct *source)
{
    BIGINT_CHECK(destination);
    BIGINT_CHECK(source);
    if (destination == source)
        return 1;
    BigInt_Expand(destination, source->length);
    if (source->length > 0)
        std::memcpy(destination->words, source->words, static_cast<size_t>(source->length) * 4);
    destination->length = source->length;
    destination->sign = source->sign;
    return 1;
}

// Reads an unsigned big-endian number. The top word takes the odd bytes and the others four each:
// the five bytes 01 02 03 04 05 give words[1] = 0x01 and words[0] = 0x02030405. A count of 0 or
// less gives zero without looking at the pointer.
int BigInt_FromBytes(BigIntStruct *number, const uint8_t *bytes, int32_t count)
{
    BIGINT_CHECK(number);
    BigInt_Zero(number);
    if (count <= 0)
        return 1;
    OZUL_CHECK_POINTER(bytes);
    int32_t length = (count - 1) / 4 + 1;
    BigInt_Expand(number, length + 1);
    int32_t position = 0;
    for (int32_t word = length - 1; word >= 0; word--) {
        // Gives 1 to 4 bytes for the top word: 1 for a count of 5, 4 for a count of 8.
        int32_t take = word == length - 1 ? (count - 1) % 4 + 1 : 4;
        uint32_t value = 0;
        for (int32_t i = 0; i < take; i++)
            value = (value << 8) | bytes[position++];
        number->words[word] = value;
    }
    number->length = length;
    // Leading zero bytes in the input can leave the top words zero.
    return BigInt_Normalize(number);
}

// Position of the highest set bit counted from 1, so 5 (binary 101) gives 3 and 0 gives 0.
int32_t BigInt_WordBits(uint32_t word)
{
    int32_t bits = 0;
    while (word != 0) {
        bits++;
        word >>= 1;
    }
    return bits;
}

int32_t BigInt_NumBits(const BigIntStruct *number)
{
    BIGINT_CHECK(number);
    if (number->length == 0)
        return 0;
    // Right only for a normalized number, since the words below the top one are counted as full.
    return 32 * (number->length - 1) + BigInt_WordBits(number->words[number->length - 1]);
}

int32_t BigInt_NumBytes(const BigIntStruct *number)
{
    return (BigInt_NumBits(number) + 7) / 8;
}

// Writes the magnitude big-endian in as few bytes as it needs, without the sign. Zero succeeds
// with 0 bytes written; a buffer that is too small answers 0 with written at 0. A caller that
// wants a fixed width has to pad in front itself.
int BigInt_ToBytes(const BigIntStruct *number, uint8_t *buffer, int32_t bufferSize, int32_t *written)
{
    BIGINT_CHECK(number);
    OZUL_CHECK_POINTER(written);
    *written = 0;
    int32_t n = BigInt_NumBytes(number);
    if (bufferSize < n)
        return 0;
    if (n > 0)
        OZUL_CHECK_POINTER(buffer);
    for (int32_t k = 0; k < n; k++) {
        // Counts from the least significant byte: with n = 5, k = 0 takes byte 4, the low byte of
        // words[1].
        int32_t byteIndex = n - 1 - k;
        buffer[k] = static_cast<uint8_t>(number->words[byteIndex / 4] >> (8 * (byteIndex % 4)));
    }
    *written = n;
    return 1;
}

static int BigInt_HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // The terminator lands here too, which is what ends the digit scan in FromHex.
    return -1;
}

// Reads an optional minus and then hex digits up to the first other character; what follows is
// ignored, and no digits at all gives zero. Only an empty text answers 0, and it leaves the number
// as it was.
int BigInt_FromHex(BigIntStruct *number, const char *text)
{
    BIGINT_CHECK(number);
    OZUL_CHECK_POINTER(text);
    if (text[0] == '\0')
        return 0;
    int32_t negative = 0;
    if (*text == '-') {
        negative = 1;
        text++;
    }
    int32_t digits = 0;
    // The cap keeps digits * 4 below from overflowing.
    while (digits < 0x10000000 && BigInt_HexDigit(text[digits]) >= 0)
        digits++;
    BigInt_Zero(number);
    BigInt_Expand(number, digits * 4 / 32 + 1);
    int32_t word = 0;
    // Takes groups of eight digits from the end of the text, one per word: "123456789" gives
    // words[0] = 0x23456789 and words[1] = 0x1.
    for (int32_t end = digits; end > 0; end -= 8, word++) {
        int32_t start = end > 8 ? end - 8 : 0;
        uint32_t value = 0;
        for (int32_t i = start; i < end; i++)
            value = (value << 4) | static_cast<uint32_t>(BigInt_HexDigit(text[i]));
        number->words[word] = value;
    }
    number->length = word;
    BigInt_Normalize(number);
    // Set after normalizing, so that "-0" becomes plain zero.
    number->sign = number->length > 0 ? negative : 0;
    return 1;
}

int BigInt_IsBitSet(const BigIntStruct *number, int32_t bit)
{
    BIGINT_CHECK(number);
    // Bits beyond the number read as 0, so the exponent window may reach past the top bit.
    if (bit < 0 || bit / 32 >= number->length)
        return 0;
    return (number->words[bit / 32] >> (bit % 32)) & 1;
}

// Ignores the signs. The result is negative, zero or positive, not just -1, 0 or 1, because
// differing lengths return their difference.
int BigInt_CompareMagnitude(const BigIntStruct *a, const BigIntStruct *b)
{
    BIGINT_CHECK(a);
    BIGINT_CHECK(b);
    if (a->length != b->length)
        return a->length - b->length;
    for (int32_t i = a->length - 1; i >= 0; i--)
        if (a->words[i] != b->words[i])
            return a->words[i] > b->words[i] ? 1 : -1;
    return 0;
}

int BigInt_AddWords(const uint32_t *a, const uint32_t *b, uint32_t *result, int32_t count, uint32_t *carry)
{
    OZUL_CHECK_POINTER(carry);
    *carry = 0;
    // Returns before the pointer checks, because an empty number may have no words allocated;
    // AddMagnitude comes here with a count of 0 when one operand is zero.
    if (count < 1)
        return 0;
    OZUL_CHECK_POINTER(a);
    OZUL_CHECK_POINTER(b);
    OZUL_CHECK_POINTER(result);
    uint64_t sum = 0;
    for (int32_t i = 0; i < count; i++) {
        // The 64-bit sum holds two words and a carry of at most 1 without loss.
        sum += static_cast<uint64_t>(a[i]) + b[i];
        result[i] = static_cast<uint32_t>(sum);
        sum >>= 32;
    }
    *carry = static_cast<uint32_t>(sum);
    return 1;
}

// Adds the common words, then runs the carry through the rest of the longer operand. The result
// may be either operand: lengths are read before anything is written, and the words are fetched
// through the structures after Expand may have moved them.
int BigInt_AddMagnitude(BigIntStruct *result, const BigIntStruct *a, const BigIntStruct *b)
{
    BIGINT_CHECK(result);
    BIGINT_CHECK(a);
    BIGINT_CHECK(b);
    if (a->length < b->length) {
        const BigIntStruct *swap = a;
        a = b;
        b = swap;
    }
    int32_t longer = a->length;
    int32_t shorter = b->length;
    // One extra word for the final carry: 0xFFFFFFFF + 1 becomes words 0 and 1.
    BigInt_Expand(result, longer + 1);
    uint32_t carry = 0;
    BigInt_AddWords(a->words, b->words, result->words, shorter, &carry);
    for (int32_t i = shorter; i < longer; i++) {
        uint64_t sum = static_cast<uint64_t>(a->words[i]) + carry;
        result->words[i] = static_cast<uint32_t>(sum);
        carry = static_cast<uint32_t>(sum >> 32);
    }
    result->length = longer;
    if (carry != 0)
        result->words[result->length++] = 1;
    result->sign = 0;
    return 1;
}

// Needs |a| >= |b|. The length test refuses only the case of fewer words; with equal lengths and a
// smaller a the result would wrap, so callers compare first.
int BigInt_SubMagnitude(BigIntStruct *result, const BigIntStruct *a, const BigIntStruct *b)
{
    BIGINT_CHECK(result);
    BIGINT_CHECK(a);
    BIGINT_CHECK(b);
    if (a->length < b->length)
        return 0;
    BigInt_Expand(result, a->length);
    uint32_t borrow = 0;
    for (int32_t i = 0; i < a->length; i++) {
        // Built in 64 bits because 0xFFFFFFFF plus a borrow does not fit in a word.
        uint64_t subtrahend = static_cast<uint64_t>(i < b->length ? b->words[i] : 0) + borrow;
        uint64_t minuend = a->words[i];
        result->words[i] = static_cast<uint32_t>(minuend - subtrahend);
        borrow = minuend < subtrahend ? 1 : 0;
    }
    result->length = a->length;
    result->sign = 0;
    return BigInt_Normalize(result);
}

// result = |x| - |y| or |y| - |x|, whichever is not negative, with the sign that
// the larger operand brings.
static int BigInt_SubOrdered(BigIntStruct *result, const BigIntStruct *x, int32_t xSign, const BigIntStruct *y,
                             int32_t ySign)
{
    if (BigInt_CompareMagnitude(x, y) < 0) {
        BigInt_SubMagnitude(result, y, x);
        result->sign = result->length > 0 ? ySign : 0;
    } else {
        BigInt_SubMagnitude(result, x, y);
        result->sign = result->length > 0 ? xSign : 0;
    }
    return 1;
}

int BigInt_Add(BigIntStruct *result, const BigIntStruct *a, const BigIntStruct *b)
{
    BIGINT_CHECK(a);
    BIGINT_CHECK(b);
    if (a->sign == b->sign) {
        // Saved first, because AddMagnitude sets the result's sign to 0 and the result may be a.
        int32_t sign = a->sign;
        BigInt_AddMagnitude(result, a, b);
        result->sign = result->length > 0 ? sign : 0;
        return 1;
    }
    // With unlike signs the sum is the positive magnitude minus the negative one: 3 + (-5) finds 5
    // larger and gives 2 with sign 1.
    const BigIntStruct *positive = a->sign == 0 ? a : b;
    const BigIntStruct *negative = a->sign == 0 ? b : a;
    return BigInt_SubOrdered(result, positive, 0, negative, 1);
}

// Unlike signs add the magnitudes and keep a's sign. Like signs subtract them, and b's sign is
// passed flipped for the case where b is larger: -3 - (-5) gives 2 with sign 0.
int BigInt_Sub(BigIntStruct *result, const BigIntStruct *a, const BigIntStruct *b)
{
    BIGINT_CHECK(a);
    BIGINT_CHECK(b);
    if (a->sign != b->sign) {
        int32_t sign = a->sign;
        BigInt_AddMagnitude(result, a, b);
        result->sign = result->length > 0 ? sign : 0;
        return 1;
    }
    // Same signs: a - b = sign * (|a| - |b|).
    return BigInt_SubOrdered(result, a, a->sign, b, 1 - a->sign);
}

// Shifts by whole words and then by the remaining bits: 0xF0000001 shifted by 36 gives words 0,
// 0x00000010 and 0xF. The sign is kept.
int BigInt_ShiftLeft(BigIntStruct *result, const BigIntStruct *a, int32_t bits)
{
    BIGINT_CHECK(result);
    BIGINT_CHECK(a);
    if (bits < 0)
        OZUL_FATAL("Invalid shift (%d)\n", bits);
    int32_t whole = bits / 32;
    int32_t rest = bits % 32;
    int32_t length = a->length;
    int32_t sign = a->sign;
    if (length == 0)
        return BigInt_Zero(result);
    BigInt_Expand(result, length + whole + 1);
    // From the top word down, so that result may be a itself.
    const uint32_t *source = a->words;
    // The first pass of the loop ORs into this word, so it must start at zero; each lower word is
    // assigned before the next pass ORs into it.
    result->words[length + whole] = 0;
    for (int32_t i = length - 1; i >= 0; i--) {
        uint32_t word = source[i];
        // Kept apart because shifting a 32-bit word right by 32 is undefined.
        if (rest != 0) {
            result->words[i + whole + 1] |= word >> (32 - rest);
            result->words[i + whole] = word << rest;
        } else {
            result->words[i + whole] = word;
        }
    }
    // Must follow the loop: in place, these low words are still source words until then.
    for (int32_t i = 0; i < whole; i++)
        result->words[i] = 0;
    result->length = length + whole + 1;
    result->sign = sign;
    return BigInt_Normalize(result);
}

int BigInt_ShiftRightOne(BigIntStruct *result, const BigIntStruct *a)
{
    BIGINT_CHECK(result);
    BIGINT_CHECK(a);
    if (result != a)
        BigInt_Copy(result, a);
    // Works from the bottom up, so each word takes the low bit of its upper neighbour before that
    // one is shifted.
    for (int32_t i = 0; i < result->length; i++) {
        uint32_t above = i + 1 < result->length ? result->words[i + 1] : 0;
        result->words[i] = (result->words[i] >> 1) | (above << 31);
    }
    return BigInt_Normalize(result);
}

// Adds b shifted by i for each set bit i of a: 5 * 3 is 3 + 12. The product is a magnitude with
// sign 0. a and b may be the same number, but scratch must be none of the other three, as it is
// overwritten on each addition.
int BigInt_Multiply(BigIntStruct *result, BigIntStruct *scratch, const BigIntStruct *a, const BigIntStruct *b)
{
    BIGINT_CHECK(result);
    BIGINT_CHECK(scratch);
    BIGINT_CHECK(a);
    BIGINT_CHECK(b);
    if (result == a || result == b)
        OZUL_FATAL("BigInt_Multiply result must not be an operand\n");
    BigInt_Zero(result);
    int32_t bits = BigInt_NumBits(a);
    for (int32_t i = 0; i < bits; i++) {
        if (!BigInt_IsBitSet(a, i))
            continue;
        BigInt_ShiftLeft(scratch, b, i);
        BigInt_AddMagnitude(result, result, scratch);
    }
    return 1;
}

// Doubles the modulus until it reaches the value, then subtracts it while halving back. For 17 mod
// 5, scratch goes 5, 10, 20; back at 10 it leaves 7, and at 5 it leaves 2. The result may be a,
// but not the modulus, which is still needed for comparison.
int BigInt_Mod(BigIntStruct *result, BigIntStruct *scratch, const BigIntStruct *a, const BigIntStruct *modulus)
{
    BIGINT_CHECK(result);
    BIGINT_CHECK(scratch);
    BIGINT_CHECK(a);
    BIGINT_CHECK(modulus);
    // Doubling zero would never reach the value, so the first loop would not end.
    if (modulus->length == 0)
        OZUL_FATAL("BigInt modulus is zero\n");
    BigInt_Copy(scratch, modulus);
    BigInt_Copy(result, a);
    while (BigInt_CompareMagnitude(result, scratch) > 0)
        BigInt_ShiftLeft(scratch, scratch, 1);
    while (BigInt_CompareMagnitude(result, modulus) >= 0) {
        // These halvings only undo earlier doublings, so no bit is lost; scratch stops at the
        // modulus at the latest, since the result is not below it.
        while (BigInt_CompareMagnitude(result, scratch) < 0)
            BigInt_ShiftRightOne(scratch, scratch);
        BigInt_SubMagnitude(result, result, scratch);
    }
    return 1;
}

// Goes through the exponent from the lowest bit, with b holding base^(2^i) mod m. For 3^5 mod 7, b
// runs 3, 2, 4 and the result takes 3 and then 3 * 4 mod 7 = 5. The result is written before the
// exponent and modulus are read, so it must be neither of them.
int BigInt_ModExpSchoolbook(BigIntStruct *result, const BigIntStruct *base, const BigIntStruct *exponent,
                            const BigIntStruct *modulus)
{
    BIGINT_CHECK(result);
    BIGINT_CHECK(base);
    BIGINT_CHECK(exponent);
    BIGINT_CHECK(modulus);
    BigIntStruct *b = nullptr, *t = nullptr, *scratch = nullptr;
    BigInt_Create(&b);
    BigInt_Create(&t);
    BigInt_Create(&scratch);
    BigInt_Copy(b, base);
    BigInt_SetWord(result, 1);
    int32_t bits = BigInt_NumBits(exponent);
    for (int32_t i = 0; i < bits; i++) {
        if (BigInt_IsBitSet(exponent, i)) {
            BigInt_Multiply(t, scratch, b, result);
            BigInt_Mod(result, scratch, t, modulus);
        }
        BigInt_Multiply(t, scratch, b, b);
        BigInt_Mod(b, scratch, t, modulus);
    }
    BigInt_Destroy(&scratch);
    BigInt_Destroy(&t);
    BigInt_Destroy(&b);
    return 1;
}

// ---- Montgomery exponentiation over 64-bit limbs --------------------------
// With an odd modulus m of n limbs and R = 2^(64n), numbers are kept as
// x*R mod m and multiplied with the CIOS form of Montgomery reduction. A
// fixed 4-bit window keeps the multiplications per exponent bit near 1/4.

namespace {

using Limb = uint64_t;
using Wide = unsigned __int128;

constexpr int MontWindowBits = 4;
constexpr int MontTableSize = 1 << MontWindowBits;

// Only borrows its pointers. Each multiplication overwrites t, so operands and results must not
// lie in it.
struct Montgomery {
    int32_t n;            // limbs of the modulus
    const Limb *m;        // modulus
    Limb m0inv;           // -m^-1 mod 2^64
    Limb *t;              // n + 2 limbs of product workspace
};

Limb Montgomery_NegInverse(Limb m0)
{
    // Newton's iteration doubles the correct low bits each step (m0 is odd).
    Limb inverse = m0;
    // An odd m0 is its own inverse in the low 3 bits. The steps give 6, 12, 24, 48 and 96 correct
    // bits, so six are more than enough for 64.
    for (int i = 0; i < 6; i++)
        inverse *= 2 - m0 * inverse;
    return ~inverse + 1;
}

// r = a * b * R^-1 mod m; r may alias a or b.
void Montgomery_Multiply(const Montgomery &mont, Limb *r, const Limb *a, const Limb *b)
{
    const int32_t n = mont.n;
    Limb *t = mont.t;
    std::memset(t, 0, static_cast<size_t>(n + 2) * sizeof(Limb));
    // Each round adds a * b[i], then a multiple of m that clears the lowest limb, and moves
    // everything down one limb. After n rounds the product has been divided by R.
    for (int32_t i = 0; i < n; i++) {
        Limb carry = 0;
        for (int32_t j = 0; j < n; j++) {
            // The largest case, (2^64 - 1)^2 + 2 * (2^64 - 1), is exactly 2^128 - 1, so the sum
            // cannot overflow.
            Wide sum = static_cast<Wide>(a[j]) * b[i] + t[j] + carry;
            t[j] = static_cast<Limb>(sum);
            carry = static_cast<Limb>(sum >> 64);
        }
        Wide sum = static_cast<Wide>(t[n]) + carry;
        t[n] = static_cast<Limb>(sum);
        t[n + 1] = static_cast<Limb>(sum >> 64);

        // Chosen so that t[0] + q * m[0] ends in a zero limb. With 4-bit limbs, m = 7 and m0inv =
        // 9, t = 5 gives q = 13, and 5 + 13 * 7 = 96 = 6 * 16.
        Limb q = t[0] * mont.m0inv;
        sum = static_cast<Wide>(q) * mont.m[0] + t[0];
        carry = static_cast<Limb>(sum >> 64);
        for (int32_t j = 1; j < n; j++) {
            sum = static_cast<Wide>(q) * mont.m[j] + t[j] + carry;
            // Storing one place lower is the division by 2^64.
            t[j - 1] = static_cast<Limb>(sum);
            carry = static_cast<Limb>(sum >> 64);
        }
        sum = static_cast<Wide>(t[n]) + carry;
        t[n - 1] = static_cast<Limb>(sum);
        t[n] = t[n + 1] + static_cast<Limb>(sum >> 64);
    }
    // t < 2m: one conditional subtraction brings it below m.
    bool subtract = t[n] != 0;
    // When t[n] is 0 the limbs are compared from the top; equality keeps subtract true, so a value
    // of exactly m becomes 0.
    if (!subtract) {
        subtract = true;
        for (int32_t j = n - 1; j >= 0; j--) {
            if (t[j] != mont.m[j]) {
                subtract = t[j] > mont.m[j];
                break;
            }
        }
    }
    if (subtract) {
        Limb borrow = 0;
        for (int32_t j = 0; j < n; j++) {
            Wide difference = static_cast<Wide>(t[j]) - mont.m[j] - borrow;
            r[j] = static_cast<Limb>(difference);
            // A negative difference wraps and fills the upper half with ones, so its low bit is
            // the borrow. If t[n] was 1, the last borrow cancels it and is dropped.
            borrow = static_cast<Limb>(difference >> 64) & 1;
        }
    } else {
        std::memcpy(r, t, static_cast<size_t>(n) * sizeof(Limb));
    }
}

// Packs two words to a limb, low word first: words 1, 2, 3 give limbs 0x0000000200000001 and 3.
// Words beyond n limbs are dropped, so the number must fit.
void BigInt_ToLimbs(const BigIntStruct *number, Limb *limbs, int32_t n)
{
    std::memset(limbs, 0, static_cast<size_t>(n) * sizeof(Limb));
    for (int32_t i = 0; i < number->length && i / 2 < n; i++)
        limbs[i / 2] |= static_cast<Limb>(number->words[i]) << (32 * (i % 2));
}

void BigInt_FromLimbs(BigIntStruct *number, const Limb *limbs, int32_t n)
{
    BigInt_Expand(number, 2 * n);
    for (int32_t i = 0; i < 2 * n; i++)
        number->words[i] = static_cast<uint32_t>(limbs[i / 2] >> (32 * (i % 2)));
    number->length = 2 * n;
    number->sign = 0;
    BigInt_Normalize(number);
}

} // namespace

// R^2 mod m by doubling 1 with a conditional subtraction, 128n times: linear
// work per step, far cheaper than a long remainder. Numbers enter the
// Montgomery form as MontMul(x, R^2) = x * R mod m.
static void Montgomery_SquareOfR(const Montgomery &mont, Limb *out)
{
    const int32_t n = mont.n;
    std::memset(out, 0, static_cast<size_t>(n) * sizeof(Limb));
    out[0] = 1;
    // After step k, out is 2^k mod m, so 128n steps reach R^2. The start value 1 must be below m;
    // doubling then stays under 2m and one subtraction is enough.
    for (int32_t step = 0; step < 128 * n; step++) {
        Limb carry = 0;
        for (int32_t j = 0; j < n; j++) {
            Limb top = out[j] >> 63;
            out[j] = (out[j] << 1) | carry;
            carry = top;
        }
        bool subtract = carry != 0;
        if (!subtract) {
            subtract = true;
            for (int32_t j = n - 1; j >= 0; j--) {
                if (out[j] != mont.m[j]) {
                    subtract = out[j] > mont.m[j];
                    break;
                }
            }
        }
        if (subtract) {
            Limb borrow = 0;
            for (int32_t j = 0; j < n; j++) {
                Wide difference = static_cast<Wide>(out[j]) - mont.m[j] - borrow;
                out[j] = static_cast<Limb>(difference);
                borrow = static_cast<Limb>(difference >> 64) & 1;
            }
        }
    }
}

static int BigInt_ModExpMontgomery(BigIntStruct *result, const BigIntStruct *base, const BigIntStruct *exponent,
                                   const BigIntStruct *modulus)
{
    // Rounds up, so a modulus of 3 words takes 2 limbs with the upper half of the last one zero.
    const int32_t n = (modulus->length + 1) / 2;
    // One block for the modulus, the table of odd and even powers, the
    // accumulator, a temporary and the multiplication workspace.
    const int32_t limbs = n * (1 + MontTableSize + 2) + n + 2;
    auto *block = static_cast<Limb *>(Memory_Alloc(limbs * static_cast<int32_t>(sizeof(Limb)), OZUL_HERE));
    Limb *m = block;
    Limb *table = m + n;
    Limb *accumulator = table + static_cast<ptrdiff_t>(n) * MontTableSize;
    Limb *one = accumulator + n;
    Montgomery mont{n, m, 0, one + n};
    BigInt_ToLimbs(modulus, m, n);
    mont.m0inv = Montgomery_NegInverse(m[0]);

    // The base need not be below the modulus: reduce it first.
    BigIntStruct *reducedBase = nullptr, *scratch = nullptr;
    BigInt_Create(&reducedBase);
    BigInt_Create(&scratch);
    BigInt_Mod(reducedBase, scratch, base, modulus);
    // The accumulator's space holds R^2 until the first two table entries are made; only then does
    // it take its real role.
    Limb *squareOfR = accumulator;
    Montgomery_SquareOfR(mont, squareOfR);
    std::memset(one, 0, static_cast<size_t>(n) * sizeof(Limb));
    one[0] = 1;
    Montgomery_Multiply(mont, table, one, squareOfR);            // table[0] = R mod m
    BigInt_ToLimbs(reducedBase, one, n);
    Montgomery_Multiply(mont, table + n, one, squareOfR);        // table[1] = base * R mod m
    // Entry i is base^i in Montgomery form, for each value a 4-bit digit can take.
    for (int i = 2; i < MontTableSize; i++)
        Montgomery_Multiply(mont, table + static_cast<ptrdiff_t>(n) * i, table + static_cast<ptrdiff_t>(n) * (i - 1),
                            table + n);

    // Starts at 1 in Montgomery form.
    std::memcpy(accumulator, table, static_cast<size_t>(n) * sizeof(Limb));
    int32_t bits = BigInt_NumBits(exponent);
    // Rounds the bit count up to whole windows: 9 bits give 12, so the windows start at bits 8, 4
    // and 0.
    int32_t top = ((bits + MontWindowBits - 1) / MontWindowBits) * MontWindowBits;
    for (int32_t position = top - MontWindowBits; position >= 0; position -= MontWindowBits) {
        // Four squarings raise the accumulator to the 16th power, making room for the next digit.
        // For exponent 0x1A3 it passes through base^1, base^26 and base^419.
        for (int k = 0; k < MontWindowBits; k++)
            Montgomery_Multiply(mont, accumulator, accumulator, accumulator);
        int digit = 0;
        for (int k = MontWindowBits - 1; k >= 0; k--)
            digit = (digit << 1) | BigInt_IsBitSet(exponent, position + k);
        // Digit 0 would multiply by 1, so it is skipped.
        if (digit != 0)
            Montgomery_Multiply(mont, accumulator, accumulator, table + static_cast<ptrdiff_t>(n) * digit);
    }
    // Out of the Montgomery form: multiply by plain 1.
    std::memset(one, 0, static_cast<size_t>(n) * sizeof(Limb));
    one[0] = 1;
    Montgomery_Multiply(mont, accumulator, accumulator, one);
    BigInt_FromLimbs(result, accumulator, n);

    BigInt_Destroy(&scratch);
    BigInt_Destroy(&reducedBase);
    // The block still holds powers of the base and the result, so it is cleared before it is
    // released.
    std::memset(block, 0, static_cast<size_t>(limbs) * sizeof(Limb));
    Memory_Free(block, limbs * static_cast<int32_t>(sizeof(Limb)), OZUL_HERE);
    return 1;
}

// The result may be the base, but must be neither exponent nor modulus, because the word-wise path
// overwrites it at the start.
int BigInt_ModExp(BigIntStruct *result, const BigIntStruct *base, const BigIntStruct *exponent,
                  const BigIntStruct *modulus)
{
    BIGINT_CHECK(result);
    BIGINT_CHECK(base);
    BIGINT_CHECK(exponent);
    BIGINT_CHECK(modulus);
    if (modulus->length == 0)
        OZUL_FATAL("BigInt modulus is zero\n");
    // The word-wise form leaves an exponent of 0 at 1 without reducing it, and
    // only odd moduli have a Montgomery form; 1 is left to the word-wise form too.
    bool oddModulus = (modulus->words[0] & 1) != 0 && BigInt_NumBits(modulus) > 1;
    if (exponent->length == 0 || !oddModulus)
        return BigInt_ModExpSchoolbook(result, base, exponent, modulus);
    return BigInt_ModExpMontgomery(result, base, exponent, modulus);
}
