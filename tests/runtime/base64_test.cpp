// Base64: the RFC 4648 vectors both ways, the size rules, output limits, a table of
// bad texts (misplaced padding among them) and writes that never pass the buffer.
#include "runtime/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string Encode(const std::string &bytes)
{
    int32_t size = 0;
    Base64_GetEncodedSize(&size, static_cast<int32_t>(bytes.size()));
    std::vector<char> out(static_cast<size_t>(size) + 10);
    int32_t written = -1;
    EXPECT_EQ(1, Base64_Encode(bytes.data(), static_cast<int32_t>(bytes.size()), out.data(),
                               static_cast<int32_t>(out.size()), &written));
    EXPECT_EQ(static_cast<int32_t>(std::strlen(out.data())) + 1, written);
    return out.data();
}

// Decodes into a buffer of outputSize bytes followed by guard bytes; returns the
// result and fills bytes with what the decoded length covers.
int Decode(const std::string &text, int32_t outputSize, std::string *bytes, int32_t *length)
{
    std::vector<uint8_t> buffer(static_cast<size_t>(outputSize) + 16, 0xEE);
    const int result = Base64_Decode(text.c_str(), outputSize, buffer.data(), length);
    for (size_t k = static_cast<size_t>(outputSize); k < buffer.size(); k++)
        EXPECT_EQ(0xEE, buffer[k]) << "write past the buffer decoding \"" << text << "\" into " << outputSize;
    EXPECT_GE(*length, 0);
    EXPECT_LE(*length, outputSize);
    bytes->assign(reinterpret_cast<const char *>(buffer.data()),
                  static_cast<size_t>(std::max(0, std::min(*length, outputSize))));
    return result;
}

int DecodeSized(const std::string &text, std::string *bytes, int32_t *length)
{
    int32_t size = 0;
    Base64_GetDecodedSize(static_cast<int32_t>(text.size()), &size);
    return Decode(text, size + 10, bytes, length);
}

const std::pair<const char *, const char *> Rfc4648[] = {
    {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesRfc4648Vectors)
{
    for (const auto &[plain, text] : Rfc4648)
        EXPECT_EQ(text, Encode(plain)) << plain;
}

TEST(Base64, DecodesRfc4648Vectors)
{
    for (const auto &[plain, text] : Rfc4648) {
        std::string bytes;
        int32_t length = -1;
        EXPECT_EQ(1, DecodeSized(text, &bytes, &length)) << text;
        EXPECT_EQ(plain, bytes) << text;
    }
}

TEST(Base64, SizesFollowTheirRules)
{
    const int32_t encoded[][2] = {{0, 4}, {2, 4}, {3, 8}, {5, 8}, {18, 28}, {20, 28}};
    for (const auto &c : encoded) {
        int32_t size = -1;
        EXPECT_EQ(1, Base64_GetEncodedSize(&size, c[0]));
        EXPECT_EQ(c[1], size) << c[0];
    }
    const int32_t decoded[][2] = {{36, 27}, {3, 0}, {4, 3}, {0, 0}};
    for (const auto &c : decoded) {
        int32_t size = -1;
        EXPECT_EQ(1, Base64_GetDecodedSize(c[0], &size));
        EXPECT_EQ(c[1], size) << c[0];
    }
}

TEST(Base64, EmptyInputGivesEmptyTextCountingTheTerminator)
{
    char out[16];
    int32_t written = -1;
    EXPECT_EQ(1, Base64_Encode("", 0, out, sizeof(out), &written));
    EXPECT_STREQ("", out);
    EXPECT_EQ(1, written);
}

TEST(Base64, EncodeIntoTooSmallOutputStopsTerminated)
{
    const std::string bytes(30, 'x'); // 40 characters
    for (int32_t size = 0; size <= 48; size++) {
        std::vector<char> out(static_cast<size_t>(size) + 8, '#');
        int32_t written = -1;
        const int result = Base64_Encode(bytes.data(), 30, out.data(), size, &written);
        for (size_t k = static_cast<size_t>(size); k < out.size(); k++)
            ASSERT_EQ('#', out[k]) << "write past " << size;
        if (size >= 1) {
            EXPECT_EQ(written - 1, static_cast<int32_t>(std::strlen(out.data()))) << size;
        }
        // Complete only with room for a spare group after the 40 characters.
        EXPECT_EQ(size > 44 ? 1 : 0, result) << size;
    }
}

TEST(Base64, PaddingLowersTheDecodedLength)
{
    std::string bytes;
    int32_t length = -1;
    EXPECT_EQ(1, DecodeSized("Zm8=", &bytes, &length));
    EXPECT_EQ(2, length);
    EXPECT_EQ(1, DecodeSized("Zg==", &bytes, &length));
    EXPECT_EQ(1, length);
    EXPECT_EQ(1, DecodeSized("Zm9vYmFyZm8=", &bytes, &length));
    EXPECT_EQ(8, length);
    EXPECT_EQ("foobarfo", bytes);
}

TEST(Base64, RefusesBadTexts)
{
    const char *bad[] = {
        "Zg=",      // ends inside a group
        "Zm9vY",    // ends inside a later group
        "Zg!=",     // outside the alphabet
        "Zm9v\n",   // line breaks are not part of the text
        "Zm 9v",    // nor blanks
        "====",     // padding with nothing before it
        "Z===",     // more padding than a group can have
        "=Zm9",     // padding first
        "Zm=v",     // padding inside a group
        "Zg==Zg==", // padding before the end of the text
        "Zm8=Zm9v", // the same with one '='
        "Zg==\x01", // anything after the padding
        "Zm9v====", // a whole group of padding after data
    };
    for (const char *text : bad) {
        std::string bytes;
        int32_t length = -1;
        EXPECT_EQ(0, DecodeSized(text, &bytes, &length)) << text;
    }
}

TEST(Base64, DecodeIntoSmallOutputFailsWithoutPassingIt)
{
    std::string bytes;
    int32_t length = -1;
    for (int32_t size = 0; size <= 4; size++) {
        std::vector<uint8_t> out(8, 0xEE);
        EXPECT_EQ(0, Base64_Decode("Zm9v", size, out.data(), &length)) << size;
        EXPECT_EQ(0, length);
        EXPECT_EQ(size > 0 ? 0 : 0xEE, out[0]) << size;
    }
    // Every size against texts good and bad: guards after the buffer stay intact.
    for (const char *text : {"Zm9vYmFyZm9vYmFy", "Zm9vYmFyZm8=", "Zg==", "====Zm9v", "Zm9vYmFy===="})
        for (int32_t size = 0; size <= 20; size++)
            Decode(text, size, &bytes, &length);
    EXPECT_EQ(0, Decode("Zm9vYmFy", 10, &bytes, &length));
    EXPECT_EQ(1, Decode("Zm9vYmFy", 11, &bytes, &length));
}

TEST(Base64, RoundTripsRandomBytes)
{
    std::mt19937 generator(11);
    for (int round = 0; round < 200; round++) {
        std::string plain(generator() % 100, 0);
        for (char &byte : plain)
            byte = static_cast<char>(generator());
        std::string bytes;
        int32_t length = -1;
        ASSERT_EQ(1, DecodeSized(Encode(plain), &bytes, &length));
        ASSERT_EQ(plain, bytes);
    }
}

TEST(Base64Death, NullTextIsFatal)
{
    char out[16];
    int32_t length = 0;
    EXPECT_DEATH(Base64_Decode(nullptr, sizeof(out), out, &length), "Pointer is NULL");
}

} // namespace
