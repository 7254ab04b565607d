/*
 * Checks the big-integer routines first against small hand-worked values and then against GMP on
 * random operands. Numbers enter as hex text or bytes, are held by an owning wrapper, and come
 * back as hex text in the same form GMP prints, so results from both libraries compare as plain
 * strings. The random test carries one pair of operands through sum, difference, product,
 * remainder and power, then repeats exponentiation with a 768-bit modulus. The last test expects
 * the process to stop when handed a null pointer or an object of another type.
 */
#include "base/bigint.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The 768-bit prime of the stream-encryption key exchange.
const char *const KeyExchangePrime =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A4"
    "31B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";

// Owns one handle from creation to destruction. Copying is deleted because two wrappers would
// otherwise destroy the same pointer, and the conversion operator lets a wrapper be passed
// straight to the C-style functions.
struct Number {
    BigIntStruct *n = nullptr;
    Number() { BigInt_Create(&n); }
    // Delegating creates the handle before parsing starts. This constructor expects parsing to
    // return 1, so text that must be refused goes through the default constructor and a direct
    // BigInt_FromHex call.
    explicit Number(const std::string &hex) : Number() { EXPECT_EQ(BigInt_FromHex(n, hex.c_str()), 1); }
    ~Number() { BigInt_Destroy(&n); }
    Number(const Number &) = delete;
    Number &operator=(const Number &) = delete;
    operator BigIntStruct *() const { return n; }
};

std::string Hex(const BigIntStruct *n)
{
    // The extra byte keeps the buffer non-empty even if the byte count is zero.
    std::vector<uint8_t> bytes(static_cast<size_t>(BigInt_NumBytes(n)) + 1);
    int32_t written = 0;
    EXPECT_EQ(BigInt_ToBytes(n, bytes.data(), static_cast<int32_t>(bytes.size()), &written), 1);
    static const char digits[] = "0123456789abcdef";
    std::string text = n->sign ? "-" : "";
    for (int32_t i = 0; i < written; i++) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    // Skips the sign and leading zeros together, then the sign is put back: bytes 05 give "05" and
    // become "5". If only zeros remain the answer is "0", whatever the sign.
    size_t firstDigit = text.find_first_not_of("-0");
    if (firstDigit == std::string::npos)
        return "0";
    return text.substr(0, n->sign ? 1 : 0) + text.substr(firstDigit);
}

std::string GmpHex(const mpz_t value)
{
    // With a null buffer GMP allocates the text itself, so it must go back through GMP's current
    // free function, with its size including the terminator.
    char *text = mpz_get_str(nullptr, 16, value);
    std::string result(text);
    void (*freeFunction)(void *, size_t);
    mp_get_memory_functions(nullptr, nullptr, &freeFunction);
    freeFunction(text, result.size() + 1);
    return result;
}

// Leading zeros are possible, so the value can be zero; callers that divide by it must check.
std::string RandomHex(std::mt19937_64 &random, int maxDigits)
{
    static const char digits[] = "0123456789abcdef";
    int count = 1 + static_cast<int>(random() % static_cast<uint64_t>(maxDigits));
    std::string text;
    for (int i = 0; i < count; i++)
        text += digits[random() % 16];
    return text;
}

} // namespace

TEST(BigInt, HexAndByteForms)
{
    Number ff("ff"), minus("-10"), two("123456789"), junk, empty;
    EXPECT_EQ(Hex(ff), "ff");
    EXPECT_EQ(Hex(minus), "-10");
    // Words hold 32 bits, least significant first, so nine hex digits need two words.
    ASSERT_EQ(two.n->length, 2);
    EXPECT_EQ(two.n->words[0], 0x23456789u);
    EXPECT_EQ(two.n->words[1], 0x1u);
    // Text without hex digits is accepted and leaves length 0, while an empty string returns 0.
    EXPECT_EQ(BigInt_FromHex(junk, "xyz"), 1);
    EXPECT_EQ(junk.n->length, 0);
    EXPECT_EQ(BigInt_FromHex(empty, ""), 0);

    Number fromBytes;
    const uint8_t three[] = {1, 0, 0};
    // Bytes are read most significant first: 1, 0, 0 is 0x10000.
    BigInt_FromBytes(fromBytes, three, 3);
    EXPECT_EQ(Hex(fromBytes), "10000");
    uint8_t out[3] = {};
    int32_t written = -1;
    // Two bytes cannot hold a three-byte value; the call must also reset the count from -1 to 0.
    EXPECT_EQ(BigInt_ToBytes(fromBytes, out, 2, &written), 0);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(BigInt_ToBytes(fromBytes, out, 3, &written), 1);
    EXPECT_EQ(written, 3);
    EXPECT_EQ(out[0], 1);

    // A 768-bit value whose top byte is zero is written in 95 bytes.
    Number shortTop(std::string("00ff") + std::string(188, '1'));
    EXPECT_EQ(BigInt_NumBytes(shortTop), 95);
}

TEST(BigInt, BitLengthsShiftsAndSignedArithmetic)
{
    Number one("1"), high("80000000"), higher("100000000");
    EXPECT_EQ(BigInt_NumBits(one), 1);
    EXPECT_EQ(BigInt_NumBits(high), 32);
    EXPECT_EQ(BigInt_NumBits(higher), 33);

    Number word("ffffffff"), shifted;
    BigInt_ShiftLeft(shifted, word, 4);
    ASSERT_EQ(shifted.n->length, 2);
    EXPECT_EQ(shifted.n->words[0], 0xFFFFFFF0u);
    EXPECT_EQ(shifted.n->words[1], 0xFu);
    // A shift of 36 is one whole word plus 4 bits, and the source must survive being its own
    // destination.
    BigInt_ShiftLeft(word, word, 36); // in place
    EXPECT_EQ(Hex(word), "ffffffff000000000");

    struct Case {
        const char *a, *b, *sum, *difference;
    } cases[] = {
        {"5", "7", "c", "-2"},       {"-5", "3", "-2", "-8"}, {"-5", "-7", "-c", "2"},
        {"7", "-5", "2", "c"},       {"5", "5", "a", "0"},    {"-5", "-5", "-a", "0"},
        {"100000000", "1", "100000001", "ffffffff"},
    };
    for (const Case &c : cases) {
        Number a(c.a), b(c.b), sum, difference;
        BigInt_Add(sum, a, b);
        BigInt_Sub(difference, a, b);
        EXPECT_EQ(Hex(sum), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(Hex(difference), c.difference) << c.a << " - " << c.b;
    }

    Number ten("a"), two("2"), thousand("3e8"), power;
    BigInt_ModExp(power, two, ten, thousand);
    EXPECT_EQ(Hex(power), "18"); // 2^10 mod 1000 = 24
    Number three("3"), zero("0"), seven("7");
    BigInt_ModExp(power, three, zero, seven);
    EXPECT_EQ(Hex(power), "1");
}

// Random operands against GMP: the word-wise operations, both exponentiation
// paths, and the key-exchange prime with 160-bit exponents.
TEST(BigInt, AgreesWithGmpOnRandomOperands)
{
    std::mt19937_64 random(20261219);
    mpz_t a, b, expected;
    mpz_inits(a, b, expected, nullptr);
    for (int round = 0; round < 300; round++) {
        std::string ha = RandomHex(random, 90), hb = RandomHex(random, 60);
        mpz_set_str(a, ha.c_str(), 16);
        mpz_set_str(b, hb.c_str(), 16);
        Number x(ha), y(hb), result, scratch;

        BigInt_Add(result, x, y);
        mpz_add(expected, a, b);
        EXPECT_EQ(Hex(result), GmpHex(expected));
        BigInt_Sub(result, x, y);
        mpz_sub(expected, a, b);
        EXPECT_EQ(Hex(result), GmpHex(expected));
        BigInt_Multiply(result, scratch, x, y);
        mpz_mul(expected, a, b);
        EXPECT_EQ(Hex(result), GmpHex(expected));
        // GMP cannot divide by zero. Leaving here is leak-free because the exponent is not yet
        // initialised.
        if (mpz_sgn(b) == 0)
            continue;
        BigInt_Mod(result, scratch, x, y);
        mpz_mod(expected, a, b);
        EXPECT_EQ(Hex(result), GmpHex(expected));

        std::string he = RandomHex(random, 12);
        mpz_t e;
        mpz_init_set_str(e, he.c_str(), 16);
        Number exponent(he), fast, slow;
        BigInt_ModExp(fast, x, exponent, y);
        BigInt_ModExpSchoolbook(slow, x, exponent, y);
        mpz_powm(expected, a, e, b);
        // The word-wise form does not reduce 1 when the exponent is 0; GMP does.
        if (mpz_sgn(e) != 0 || mpz_cmp_ui(b, 1) != 0) {
            EXPECT_EQ(Hex(fast), GmpHex(expected)) << ha << "^" << he << " mod " << hb;
        }
        // Kept outside the condition above, so both paths must agree even for exponent 0 with
        // modulus 1.
        EXPECT_EQ(Hex(fast), Hex(slow));
        mpz_clear(e);
    }

    mpz_t p, g;
    mpz_init_set_str(p, KeyExchangePrime, 16);
    mpz_init_set_ui(g, 2);
    Number prime(KeyExchangePrime), generator("2");
    for (int round = 0; round < 20; round++) {
        std::string hx = RandomHex(random, 40);
        mpz_set_str(a, hx.c_str(), 16);
        Number x(hx), publicKey, secret;
        BigInt_ModExp(publicKey, generator, x, prime);
        mpz_powm(expected, g, a, p);
        EXPECT_EQ(Hex(publicKey), GmpHex(expected));
        // The peer's side: (g^y)^x.
        BigInt_ModExp(secret, publicKey, x, prime);
        // The variable still holds the public key from the previous step; GMP allows the output to
        // be an input too.
        mpz_powm(expected, expected, a, p);
        EXPECT_EQ(Hex(secret), GmpHex(expected));
    }
    mpz_clears(a, b, expected, p, g, nullptr);
}

TEST(BigIntDeathTest, RefusesForeignAndMissingNumbers)
{
    EXPECT_DEATH(BigInt_Create(nullptr), "Pointer is NULL");
    // An object holding only a tag string, passed as a number, must end the process instead of
    // yielding a bit count.
    struct {
        const char *tag;
    } foreign{"SomethingElse"};
    EXPECT_DEATH(BigInt_NumBits(reinterpret_cast<BigIntStruct *>(&foreign)), "Class mismatch pointer");
}
