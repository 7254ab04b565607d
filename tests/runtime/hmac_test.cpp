// HMAC over MD5 and SHA-1: the RFC 2202 vectors (long keys hashed first), keys
// given in pieces, OpenSSL on random keys and messages, and the calling-order rules.
#include "runtime/hmac.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/md5.h"
#include "runtime/sha1.h"

#if QUENBRY_HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/hmac.h>
#endif

namespace {

// Computes HMACs through an object that gets its hash as a set of functions at run time, and
// compares the hex text with fixed vectors and, where available, with OpenSSL. The working order
// is create, set the hash, give the key, update, final, get the hex, destroy; HmacHex runs it from
// end to end for the tests of values. The remaining tests leave that order, by a late key, a
// missing hash or a second hash, and check that the object refuses or adapts.
enum class Hash { Md5, Sha1 };

// The digest size passed must match the functions: 16 bytes for MD5, 20 for SHA-1. Returns nothing
// because ASSERT_EQ needs a void function; a failure leaves this helper but not the calling test.
void Bind(HMACStruct *hmac, Hash hash)
{
    if (hash == Hash::Md5)
        ASSERT_EQ(1, HMAC_SetHash(hmac, MD5_Create, 16, MD5_Destroy, MD5_Init, MD5_Update, MD5_Final,
                                  MD5_GetDigest, MD5_GetHex));
    else
        ASSERT_EQ(1, HMAC_SetHash(hmac, SHA1_Create, 20, SHA1_Destroy, SHA1_Init, SHA1_Update, SHA1_Final,
                                  SHA1_GetDigest, SHA1_GetHex));
}

// The HMAC of message under key, the key given in pieces of keyPiece bytes and the
// message in pieces of messagePiece bytes (0: whole).
std::string HmacHex(Hash hash, const std::string &key, const std::string &message, size_t keyPiece = 0,
                    size_t messagePiece = 0)
{
    HMACStruct *hmac = nullptr;
    HMAC_Create(&hmac);
    Bind(hmac, hash);
    // For a whole key the step is one more than its length, so the loop runs once. The extra one
    // also keeps the step above zero for an empty key, where the loop does not run and SetKey is
    // never called.
    const size_t kp = keyPiece ? keyPiece : key.size() + 1;
    // Repeated SetKey calls continue the same key: 80 bytes in pieces of 63 arrive as 63 and 17.
    for (size_t at = 0; at < key.size(); at += kp)
        EXPECT_EQ(1, HMAC_SetKey(hmac, key.data() + at, static_cast<uint32_t>(std::min(kp, key.size() - at))));
    const size_t mp = messagePiece ? messagePiece : message.size() + 1;
    for (size_t at = 0; at < message.size(); at += mp)
        EXPECT_EQ(1, HMAC_Update(hmac, message.data() + at,
                                 static_cast<uint32_t>(std::min(mp, message.size() - at))));
    EXPECT_EQ(1, HMAC_Final(hmac));
    std::vector<char> hex(4096);
    EXPECT_EQ(1, HMAC_GetHex(hmac, hex.data()));
    HMAC_Destroy(&hmac);
    EXPECT_EQ(nullptr, hmac);
    // The text ends at its terminating zero and is copied into the returned string before the
    // buffer goes away.
    return hex.data();
}

// The expected digests are lower-case hex text. One key serves both hashes, and the test shortens
// it for MD5 where needed.
struct Rfc2202Case {
    std::string key, message;
    const char *md5, *sha1;
};

std::vector<Rfc2202Case> Rfc2202()
{
    std::string counting;
    // The bytes 1 to 25 in order, so a key byte lost or moved would change the result.
    for (int i = 1; i <= 25; i++)
        counting += static_cast<char>(i);
    // 80 bytes is more than the 64-byte block of both hashes, so this key has to be replaced by
    // its digest.
    const std::string longKey(80, '\xaa');
    // The MD5 and SHA-1 cases use the same keys except for the lengths of the
    // repeated-byte keys (16 bytes for MD5, 20 for SHA-1); the key here is the
    // SHA-1 one and the MD5 one is its first 16 bytes where they differ.
    return {
        {std::string(20, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d",
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6",
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {counting, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79",
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c",
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {longKey, "Test Using Larger Than Block-Size Key - Hash Key First", "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {longKey, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e", "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
}

TEST(Hmac, GivesRfc2202Vectors)
{
    for (const Rfc2202Case &c : Rfc2202()) {
        // A length of 20 singles out the three repeated-byte keys; the others have 4, 25 or 80
        // bytes and are used unchanged for both hashes.
        const bool repeated = c.key.size() == 20;
        EXPECT_EQ(c.md5, HmacHex(Hash::Md5, repeated ? c.key.substr(0, 16) : c.key, c.message)) << c.message;
        EXPECT_EQ(c.sha1, HmacHex(Hash::Sha1, c.key, c.message)) << c.message;
    }
}

TEST(Hmac, KeyAndMessageInPiecesGiveTheSameValue)
{
    // The last vector, whose key and message are both longer than a block.
    const Rfc2202Case c = Rfc2202()[6];
    // Pieces that cross the 64-byte block inside SetKey in different places.
    for (size_t keyPiece : {1, 7, 63, 64, 65})
        for (size_t messagePiece : {1, 13})
            EXPECT_EQ(c.sha1, HmacHex(Hash::Sha1, c.key, c.message, keyPiece, messagePiece))
                << keyPiece << " " << messagePiece;
}

#if QUENBRY_HAVE_OPENSSL
TEST(Hmac, MatchesOpenSslOnRandomKeysAndMessages)
{
    // The fixed seed repeats the same sequence of random numbers on each run.
    std::mt19937 generator(7);
    for (int round = 0; round < 200; round++) {
        // Keys of 0 to 199 and messages of 0 to 299 bytes, which covers empty ones and ones beyond
        // a block.
        std::string key(generator() % 200, 0), message(generator() % 300, 0);
        for (char &byte : key)
            byte = static_cast<char>(generator());
        for (char &byte : message)
            byte = static_cast<char>(generator());
        for (Hash hash : {Hash::Md5, Hash::Sha1}) {
            unsigned char expected[EVP_MAX_MD_SIZE];
            unsigned int size = 0;
            HMAC(hash == Hash::Md5 ? EVP_md5() : EVP_sha1(), key.data(), static_cast<int>(key.size()),
                 reinterpret_cast<const unsigned char *>(message.data()), message.size(), expected, &size);
            std::string hex;
            for (unsigned int i = 0; i < size; i++) {
                static const char digits[] = "0123456789abcdef";
                // High half of the byte first: 0xa7 gives "a", then "7".
                hex += digits[expected[i] >> 4];
                hex += digits[expected[i] & 15];
            }
            // Pieces of 1 to 70 bytes, so never the 0 that means whole, and on both sides of the
            // 64-byte block.
            ASSERT_EQ(hex, HmacHex(hash, key, message, 1 + generator() % 70, 1 + generator() % 70))
                << key.size() << " " << message.size();
        }
    }
}
#endif

TEST(Hmac, FinalWithoutUpdateIsTheEmptyMessage)
{
    // Empty strings cause neither a SetKey nor an Update call, so Final has to start the
    // calculation itself, with a key block of zeros.
    EXPECT_EQ("fbdb1d1b18aa6c08324b7d64b71fb76370690e1d", HmacHex(Hash::Sha1, "", ""));
    EXPECT_EQ("74e6f7298a9c2d168935f58c001bad88", HmacHex(Hash::Md5, "", ""));
}

TEST(Hmac, KeyAfterUpdateIsRefusedAndLeavesTheKey)
{
    HMACStruct *hmac = nullptr;
    HMAC_Create(&hmac);
    Bind(hmac, Hash::Sha1);
    ASSERT_EQ(1, HMAC_SetKey(hmac, "Jefe", 4));
    ASSERT_EQ(1, HMAC_Update(hmac, "what do ya want ", 16));
    // The key already went into the inner hash with the first Update. The refusal must also leave
    // the running calculation alone: 16 + 12 message bytes still give the vector for the key
    // "Jefe".
    EXPECT_EQ(0, HMAC_SetKey(hmac, "more", 4));
    ASSERT_EQ(1, HMAC_Update(hmac, "for nothing?", 12));
    ASSERT_EQ(1, HMAC_Final(hmac));
    std::vector<char> hex(4096);
    ASSERT_EQ(1, HMAC_GetHex(hmac, hex.data()));
    EXPECT_STREQ("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79", hex.data());
    HMAC_Destroy(&hmac);
}

TEST(Hmac, EveryOperationBeforeSetHashFails)
{
    HMACStruct *hmac = nullptr;
    HMAC_Create(&hmac);
    std::vector<char> hex(4096);
    // Without bound functions there is nothing to run, so these calls return 0 instead of ending
    // the program.
    EXPECT_EQ(0, HMAC_SetKey(hmac, "k", 1));
    EXPECT_EQ(0, HMAC_Update(hmac, "m", 1));
    EXPECT_EQ(0, HMAC_Final(hmac));
    EXPECT_EQ(0, HMAC_GetHex(hmac, hex.data()));
    // Releasing a hash that was never bound has to be harmless.
    HMAC_FreeHash(hmac);
    HMAC_Destroy(&hmac);
}

TEST(Hmac, RebindingReplacesTheHash)
{
    HMACStruct *hmac = nullptr;
    HMAC_Create(&hmac);
    Bind(hmac, Hash::Sha1);
    Bind(hmac, Hash::Md5);
    // The size must follow the new hash, from 20 down to 16; a leftover value would give a digest
    // of the wrong length.
    EXPECT_EQ(16u, hmac->digestSize);
    ASSERT_EQ(1, HMAC_SetKey(hmac, "Jefe", 4));
    ASSERT_EQ(1, HMAC_Update(hmac, "what do ya want for nothing?", 28));
    ASSERT_EQ(1, HMAC_Final(hmac));
    std::vector<char> hex(4096);
    ASSERT_EQ(1, HMAC_GetHex(hmac, hex.data()));
    EXPECT_STREQ("750c783e6ab0b503eaa86e310a5db738", hex.data());
    HMAC_Destroy(&hmac);
}

TEST(HmacDeath, NullFunctionOrKeyIsFatal)
{
    HMACStruct *hmac = nullptr;
    HMAC_Create(&hmac);
    // A typed null gives the argument a function type, which a bare nullptr lacks.
    int (*noInit)(MD5Struct *) = nullptr;
    EXPECT_DEATH(HMAC_SetHash(hmac, MD5_Create, 16, MD5_Destroy, noInit, MD5_Update, MD5_Final, MD5_GetDigest,
                              MD5_GetHex),
                 "Pointer is NULL");
    Bind(hmac, Hash::Md5);
    // A null key is fatal even with length 0, unlike the calls in the wrong order, which just
    // return 0.
    EXPECT_DEATH(HMAC_SetKey(hmac, nullptr, 0), "Pointer is NULL");
    HMAC_Destroy(&hmac);
}

} // namespace
