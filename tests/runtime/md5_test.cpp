// MD5: the RFC 1321 suite, OpenSSL over random split updates, the hex forms and the
// misuse paths.
#include "runtime/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"

#if QUENBRY_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

// Known digests, a second implementation and deliberate misuse pin down the create, update, final
// and get sequence. This helper runs the whole sequence for one message with a single update and
// returns the 32 lower-case digits. The other tests make the calls themselves, to split the input,
// reuse the object or break the order. The 64-byte buffer is needed because MD5_GetHex refuses
// less than 60.
std::string Md5Hex(const std::string &message)
{
    MD5Struct *md5 = nullptr;
    MD5_Create(&md5);
    MD5_Update(md5, message.data(), static_cast<uint32_t>(message.size()));
    MD5_Final(md5);
    char hex[64];
    EXPECT_EQ(1, MD5_GetHex(md5, 0, hex, sizeof(hex)));
    MD5_Destroy(&md5);
    return hex;
}

TEST(Md5, GivesRfc1321Suite)
{
    struct Case {
        std::string message;
        const char *digest;
    };
    // The 62-byte message leaves no room in its 64-byte block for the 0x80 byte and the 8-byte
    // length, so padding spills into a second block; the 80-byte one fills a block before padding
    // starts.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.digest, Md5Hex(c.message)) << c.message;
}

#if QUENBRY_HAVE_OPENSSL
TEST(Md5, MatchesOpenSslOverRandomSplits)
{
    std::mt19937 generator(99);
    EVP_MD_CTX *reference = EVP_MD_CTX_new();
    MD5Struct *md5 = nullptr;
    MD5_Create(&md5);
    for (int round = 0; round < 300; round++) {
        // The first 200 rounds take each length from 0 to 199, which crosses the padding edges at
        // 55/56 and 119/120 and the block edges at 64 and 128; later rounds draw lengths below
        // 5000.
        const size_t length = round < 200 ? static_cast<size_t>(round) : generator() % 5000;
        std::vector<unsigned char> message(length + 1);
        for (unsigned char &byte : message)
            byte = static_cast<unsigned char>(generator());
        // One object serves all rounds, so anything MD5_Init failed to reset would spoil the next
        // digest.
        MD5_Init(md5);
        for (size_t at = 0; at < length;) {
            // A piece may be 0 bytes long: the update must then change nothing, and the loop draws
            // again.
            const size_t piece = std::min<size_t>(length - at, generator() % 200);
            MD5_Update(md5, message.data() + at, static_cast<uint32_t>(piece));
            at += piece;
        }
        MD5_Final(md5);
        unsigned char expected[16], digest[16];
        unsigned int size = 0;
        EVP_DigestInit_ex(reference, EVP_md5(), nullptr);
        EVP_DigestUpdate(reference, message.data(), length);
        EVP_DigestFinal_ex(reference, expected, &size);
        ASSERT_EQ(1, MD5_GetDigest(md5, digest, sizeof(digest)));
        ASSERT_EQ(0, std::memcmp(expected, digest, 16)) << "length " << length;
    }
    MD5_Destroy(&md5);
    EVP_MD_CTX_free(reference);
}
#endif

TEST(Md5, HexNeedsSixtyBytesAndUsesThirtyThree)
{
    MD5Struct *md5 = nullptr;
    MD5_Create(&md5);
    MD5_Update(md5, "abc", 3);
    MD5_Final(md5);
    char hex[80];
    // The 'x' fill shows how far a call wrote: not at all when it refuses, and up to the zero at
    // index 32 when it succeeds, although 60 bytes are demanded.
    std::memset(hex, 'x', sizeof(hex));
    EXPECT_EQ(0, MD5_GetHex(md5, 0, hex, 59));
    EXPECT_EQ('x', hex[0]);
    ASSERT_EQ(1, MD5_GetHex(md5, 0, hex, 60));
    EXPECT_EQ(0, hex[32]);
    EXPECT_EQ('x', hex[33]);
    ASSERT_EQ(1, MD5_GetHex(md5, 1, hex, 60));
    EXPECT_STREQ("90015098 3cd24fb0 d6963f7d 28e17f72", hex);
    MD5_Destroy(&md5);
}

TEST(Md5, DigestBeforeFinalOrIntoSmallBufferFails)
{
    MD5Struct *md5 = nullptr;
    MD5_Create(&md5);
    unsigned char digest[16] = {};
    char hex[64] = {};
    {
        LogCapture log;
        EXPECT_EQ(0, MD5_GetDigest(md5, digest, sizeof(digest)));
        EXPECT_EQ("MD5 must be generated first!\n", LogCapture::Text());
        EXPECT_EQ(0, MD5_GetHex(md5, 0, hex, sizeof(hex)));
        EXPECT_EQ("MD5 must be generated first!\nMD5 must be generated first!\n", LogCapture::Text());
    }
    MD5_Final(md5);
    EXPECT_EQ(0, MD5_GetDigest(md5, digest, 15));
    EXPECT_EQ(1, MD5_GetDigest(md5, digest, 16));
    EXPECT_EQ(0xd4, digest[0]);
    // Starting over withdraws the finished digest, so reading it fails again until the next
    // MD5_Final.
    MD5_Init(md5);
    EXPECT_EQ(0, MD5_GetDigest(md5, digest, sizeof(digest)));
    MD5_Destroy(&md5);
    EXPECT_EQ(nullptr, md5);
}

TEST(Md5Death, NullDataOrForeignObjectIsFatal)
{
    MD5Struct *md5 = nullptr;
    MD5_Create(&md5);
    EXPECT_DEATH(MD5_Update(md5, nullptr, 1), "Pointer is NULL");
    // The tag pointer comes first, where the class check looks for it, and the rest makes the
    // block larger than an MD5Struct, so reading its fields stays inside foreign.
    struct Foreign {
        const char *tag;
        unsigned char rest[sizeof(MD5Struct)];
    } foreign = {"OtherStruct:.\\other", {}};
    EXPECT_DEATH(MD5_Init(reinterpret_cast<MD5Struct *>(&foreign)), "Class mismatch pointer");
    MD5_Destroy(&md5);
}

} // namespace
