// SHA-1: FIPS 180 vectors and OpenSSL on every block path this machine runs, split
// updates, the 64-bit bit count, the hex forms and the misuse paths.
#include "runtime/sha1.h"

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

// Hashes one buffer in a single update and returns the plain hex form. The order create, update,
// final, then read is the one the digest tests follow, and SHA1_Init starts another message on the
// same object. The vector tests run through this helper once per block path, while the remaining
// tests drive the object directly to reach split updates, the bit count and the failure cases. The
// returned string is a copy, so the local buffer may go out of scope.
std::string Sha1Hex(const void *data, size_t length)
{
    SHA1Struct *sha1 = nullptr;
    SHA1_Create(&sha1);
    SHA1_Update(sha1, data, static_cast<uint32_t>(length));
    SHA1_Final(sha1);
    char hex[64];
    EXPECT_EQ(1, SHA1_GetHex(sha1, 0, hex, sizeof(hex)));
    SHA1_Destroy(&sha1);
    return hex;
}

// Turns raw digest bytes into text without SHA1_GetHex, so digest checks do not depend on the hex
// output under test, and a mismatch prints readably.
std::string ToHex(const unsigned char *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; i++) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Each block path this processor runs; the suite puts automatic selection back.
class Sha1Path : public ::testing::TestWithParam<SHA1Path> {
protected:
    void SetUp() override
    {
        // Skipping inside SetUp keeps the test body from running, so an unsupported path is never
        // selected.
        if (!SHA1_PathSupported(GetParam()))
            GTEST_SKIP() << "this processor cannot run the path";
        ASSERT_EQ(1, SHA1_SelectPath(GetParam()));
        // Reads the selection back, so a path that was quietly replaced by another cannot pass as
        // tested.
        ASSERT_EQ(GetParam(), SHA1_GetPath());
    }
    // The selection takes no object and so holds for the whole process. Left in place, it would
    // carry over into tests that run later.
    void TearDown() override { SHA1_SelectPath(SHA1_PATH_AUTO); }
};

TEST_P(Sha1Path, GivesFipsVectors)
{
    struct Case {
        std::string message;
        const char *digest;
    };
    // The lengths are 0, 3, 56, 112 and a million bytes. At 56 the padding byte and the 8-byte
    // length no longer fit in the block (56 + 1 + 8 = 65), so a second block is needed.
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    // The failure text shows just the first 20 characters, which keeps the million-letter message
    // out of the log.
    for (const Case &c : cases)
        EXPECT_EQ(c.digest, Sha1Hex(c.message.data(), c.message.size())) << c.message.substr(0, 20);
}

#if QUENBRY_HAVE_OPENSSL
// Random messages fed in random pieces (so partial blocks, whole blocks straight
// from the caller's memory and odd block counts all occur) against OpenSSL.
TEST_P(Sha1Path, MatchesOpenSslOverRandomSplits)
{
    std::mt19937 generator(1234);
    EVP_MD_CTX *reference = EVP_MD_CTX_new();
    SHA1Struct *sha1 = nullptr;
    SHA1_Create(&sha1);
    for (int round = 0; round < 300; round++) {
        // The first 200 rounds take each length from 0 to 199, which covers every fill of a
        // 64-byte block; later rounds take random lengths up to 4999.
        const size_t length = round < 200 ? static_cast<size_t>(round) : generator() % 5000;
        // The extra byte keeps data() from being null when the length is 0, since a null pointer
        // is fatal to SHA1_Update; it is never hashed.
        std::vector<unsigned char> message(length + 1);
        for (unsigned char &byte : message)
            byte = static_cast<unsigned char>(generator());
        // One object serves all rounds, so this call must clear whatever the previous message
        // left.
        SHA1_Init(sha1);
        for (size_t at = 0; at < length;) {
            // Pieces run from 0 to 199 bytes, so empty updates occur as well; the minimum stops at
            // the message's end.
            const size_t piece = std::min<size_t>(length - at, generator() % 200);
            SHA1_Update(sha1, message.data() + at, static_cast<uint32_t>(piece));
            at += piece;
        }
        SHA1_Final(sha1);
        unsigned char expected[20];
        unsigned int size = 0;
        EVP_DigestInit_ex(reference, EVP_sha1(), nullptr);
        EVP_DigestUpdate(reference, message.data(), length);
        EVP_DigestFinal_ex(reference, expected, &size);
        unsigned char digest[20];
        ASSERT_EQ(1, SHA1_GetDigest(sha1, digest, sizeof(digest)));
        ASSERT_EQ(ToHex(expected, 20), ToHex(digest, 20)) << "length " << length;
    }
    SHA1_Destroy(&sha1);
    EVP_MD_CTX_free(reference);
}
#endif

INSTANTIATE_TEST_SUITE_P(Paths, Sha1Path,
                         ::testing::Values(SHA1_PATH_PORTABLE, SHA1_PATH_VECTOR, SHA1_PATH_SHANI),
                         [](const ::testing::TestParamInfo<SHA1Path> &path) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names.
                             return path.param == SHA1_PATH_PORTABLE ? std::string("Portable")
                                    : path.param == SHA1_PATH_VECTOR ? std::string("Vector")
                                                                     : std::string("ShaInstructions");
                         });

TEST(Sha1, PortablePathIsAlwaysAvailable)
{
    EXPECT_EQ(1, SHA1_PathSupported(SHA1_PATH_PORTABLE));
    EXPECT_EQ(1, SHA1_SelectPath(SHA1_PATH_PORTABLE));
    EXPECT_EQ(SHA1_PATH_PORTABLE, SHA1_GetPath());
    EXPECT_EQ(1, SHA1_SelectPath(SHA1_PATH_AUTO));
    // Automatic selection can be requested but is not reported: the getter names the concrete path
    // in use. The call before it also leaves automatic selection on for later tests.
    EXPECT_NE(SHA1_PATH_AUTO, SHA1_GetPath());
}

TEST(Sha1, BitCountCarriesIntoHighWord)
{
    SHA1Struct *sha1 = nullptr;
    SHA1_Create(&sha1);
    sha1->bitCount[0] = 0xFFFFFC00u; // a whole number of blocks, 2^32 - 1024 bits
    const std::vector<unsigned char> bytes(256, 7);
    // 256 bytes are 2048 bits: 0xFFFFFC00 + 0x800 = 0x100000400, so the low word becomes 0x400 and
    // 1 carries into the high word.
    SHA1_Update(sha1, bytes.data(), 256);
    EXPECT_EQ(0x400u, sha1->bitCount[0]);
    EXPECT_EQ(1u, sha1->bitCount[1]);
    SHA1_Destroy(&sha1);
}

TEST(Sha1, InitRestartsTheMessage)
{
    SHA1Struct *sha1 = nullptr;
    SHA1_Create(&sha1);
    SHA1_Update(sha1, "something else", 14);
    SHA1_Final(sha1);
    SHA1_Init(sha1);
    // SHA1_Final set this flag; while it stays clear the digest cannot be read.
    EXPECT_EQ(0u, sha1->finished);
    SHA1_Update(sha1, "abc", 3);
    // An empty update with a valid pointer is allowed and must not change the digest.
    SHA1_Update(sha1, "", 0);
    SHA1_Final(sha1);
    char hex[64];
    ASSERT_EQ(1, SHA1_GetHex(sha1, 0, hex, sizeof(hex)));
    EXPECT_STREQ("a9993e364706816aba3e25717850c26c9cd0d89d", hex);
    SHA1_Destroy(&sha1);
    EXPECT_EQ(nullptr, sha1);
}

TEST(Sha1, HexNeedsSixtyBytesAndUsesFortyOne)
{
    SHA1Struct *sha1 = nullptr;
    SHA1_Create(&sha1);
    SHA1_Update(sha1, "abc", 3);
    SHA1_Final(sha1);
    char hex[80];
    std::memset(hex, 'x', sizeof(hex));
    // One byte under the required 60 is refused, and the buffer stays untouched.
    EXPECT_EQ(0, SHA1_GetHex(sha1, 0, hex, 59));
    EXPECT_EQ('x', hex[0]);
    ASSERT_EQ(1, SHA1_GetHex(sha1, 0, hex, 60));
    EXPECT_EQ(0, hex[40]);
    // 40 digits and the terminator fill bytes 0 to 40, so byte 41 still has its old value.
    EXPECT_EQ('x', hex[41]);
    // A second argument of 1 puts a space between groups of eight digits: 40 digits, 4 spaces and
    // the terminator make 45 bytes.
    ASSERT_EQ(1, SHA1_GetHex(sha1, 1, hex, 60));
    EXPECT_STREQ("a9993e36 4706816a ba3e2571 7850c26c 9cd0d89d", hex);
    SHA1_Destroy(&sha1);
}

TEST(Sha1, DigestBeforeFinalOrIntoSmallBufferFails)
{
    SHA1Struct *sha1 = nullptr;
    SHA1_Create(&sha1);
    unsigned char digest[20] = {};
    char hex[64] = {};
    {
        LogCapture log;
        EXPECT_EQ(0, SHA1_GetDigest(sha1, digest, sizeof(digest)));
        EXPECT_EQ("SHA1 must be generated first!\n", LogCapture::Text());
        EXPECT_EQ(0, SHA1_GetHex(sha1, 0, hex, sizeof(hex)));
        // The captured text accumulates, and the hex call adds the message just once more.
        EXPECT_EQ("SHA1 must be generated first!\nSHA1 must be generated first!\n", LogCapture::Text());
    }
    EXPECT_EQ(0, hex[0]);
    SHA1_Final(sha1);
    EXPECT_EQ(0, SHA1_GetDigest(sha1, digest, 19));
    EXPECT_EQ(1, SHA1_GetDigest(sha1, digest, 20));
    // No update was made, so this is the digest of the empty message.
    EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", ToHex(digest, 20));
    SHA1_Destroy(&sha1);
}

TEST(Sha1Death, NullDataOrForeignObjectIsFatal)
{
    SHA1Struct *sha1 = nullptr;
    SHA1_Create(&sha1);
    // A null pointer is fatal even with a length of 0, unlike the empty string above.
    EXPECT_DEATH(SHA1_Update(sha1, nullptr, 0), "Pointer is NULL");
    EXPECT_DEATH(SHA1_Final(nullptr), "Pointer is NULL");
    // Stands in for an object of another type: its tag names a different one, and rest makes it
    // larger than a SHA1Struct, so a read through the wrong type stays within this memory.
    struct Foreign {
        const char *tag;
        unsigned char rest[sizeof(SHA1Struct)];
    } foreign = {"OtherStruct:.\\other", {}};
    EXPECT_DEATH(SHA1_Final(reinterpret_cast<SHA1Struct *>(&foreign)), "Class mismatch pointer");
    SHA1_Destroy(&sha1);
}

} // namespace
