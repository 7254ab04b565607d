// RC4: the RFC 6229 key streams, one stream across calls, key limits and reset.
#include "runtime/rc4.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Returns the bare key stream of a key by crypting a buffer of zeros, since RC4 XORs the stream
// into the data and zero XOR x is x. The published streams are checked against it, and one long
// call through it is the reference for a stream made in pieces. The object is created, keyed, used
// and destroyed in that order; the remaining tests take the same steps by hand to look at reset,
// key limits and the state. EXPECT is used here because ASSERT cannot stand in a function that
// returns a value.
std::vector<uint8_t> KeyStream(const std::vector<uint8_t> &key, size_t length)
{
    RC4Struct *rc4 = nullptr;
    RC4_Create(&rc4);
    EXPECT_EQ(1, RC4_SetKey(rc4, key.data(), static_cast<uint32_t>(key.size())));
    std::vector<uint8_t> stream(length, 0);
    RC4_Crypt(rc4, stream.data(), static_cast<uint32_t>(length));
    RC4_Destroy(&rc4);
    EXPECT_EQ(nullptr, rc4);
    return stream;
}

// Writes the high four bits first, so the byte 0xb2 becomes "b2", the form the expected streams
// are in.
std::string Hex(const uint8_t *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; i++) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Bytes count up from 1; at length 256 the last one wraps to 0.
std::vector<uint8_t> Counting(size_t length)
{
    std::vector<uint8_t> key(length);
    for (size_t i = 0; i < length; i++)
        key[i] = static_cast<uint8_t>(i + 1);
    return key;
}

TEST(Rc4, GivesRfc6229KeyStreams)
{
    struct Case {
        std::vector<uint8_t> key;
        const char *at[6]; // key stream at offsets 0, 16, 240, 256, 4080, 4096
    };
    // Counting keys of 5, 16 and 32 bytes, then irregular keys of 5 and 24 bytes.
    const Case cases[] = {
        {Counting(5),
         {"b2396305f03dc027ccc3524a0a1118a8", "6982944f18fc82d589c403a47a0d0919", "28cb1132c96ce286421dcaadb8b69eae",
          "1cfcf62b03eddb641d77dfcf7f8d8c93", "068326a2118416d21f9d04b2cd1ca050", "ff25b58995996707e51fbdf08b34d875"}},
        {Counting(16),
         {"9ac7cc9a609d1ef7b2932899cde41b97", "5248c4959014126a6e8a84f11d1a9e1c", "065902e4b620f6cc36c8589f66432f2b",
          "d39d566bc6bce3010768151549f3873f", "ff38265c1642c1abe8d3c2fe5e572bf8", "a36a4c301ae8ac13610ccbc12256cacc"}},
        {Counting(32),
         {"eaa6bd25880bf93d3f5d1e4ca2611d91", "cfa45c9f7e714b54bdfa80027cb14380", "114ae344ded71b35f2e60febad727fd8",
          "02e1e7056b0f623900496422943e97b6", "a13a7c79c7e119b5ab0296ab28c300b9", "f3e4c0a2e02d1d01f7f0a74618af2b48"}},
        {{0x83, 0x32, 0x22, 0x77, 0x2a},
         {"80ad97bdc973df8a2e879e92a497efda", "20f060c2f2e5126501d3d4fea10d5fc0", "faa148e99046181fec6b2085f3b20ed9",
          "f0daf5bab3d596839857846f73fbfe5a", "6349d126a37afcba89794f9804914fdc", "bf42c3018c2f7c66bfde524975768115"}},
        {{0xc1, 0x09, 0x16, 0x39, 0x08, 0xeb, 0xe5, 0x1d, 0xeb, 0xb4, 0x62, 0x27,
          0xc6, 0xcc, 0x8b, 0x37, 0x64, 0x19, 0x10, 0x83, 0x32, 0x22, 0x77, 0x2a},
         {"54b64e6b5a20b5e2ec84593dc7989da7", "c135eee237a85465ff97dc03924f45ce", "cfcc922fb4a14ab45d6175aabbf2d201",
          "837b87e2a446ad0ef798acd02b94124f", "63edd684fb826282fe528f9c0e9237bc", "e4dd2e98d6960fae0b43545456743391"}},
    };
    // Must stay in step with the order of the strings in Case::at, as both are indexed by k.
    const size_t offsets[6] = {0, 16, 240, 256, 4080, 4096};
    for (const Case &c : cases) {
        // 4112 is 4096 + 16, the end of the last window compared.
        const std::vector<uint8_t> stream = KeyStream(c.key, 4112);
        for (int k = 0; k < 6; k++)
            EXPECT_EQ(c.at[k], Hex(stream.data() + offsets[k], 16)) << c.key.size() << " at " << offsets[k];
    }
}

TEST(Rc4, CallsContinueOneStream)
{
    // Short calls work on the state in place, long ones (512 bytes on) on a wide copy
    // eight bytes at a time with a byte-wise tail: any mix continues one stream.
    const std::vector<uint8_t> whole = KeyStream(Counting(16), 30000);
    // The bound is exclusive. Below 100 every piece takes the short way; below 1500 pieces fall on
    // both sides of 512, so the state has to carry over between the two.
    for (uint32_t largest : {100u, 1500u}) {
        SCOPED_TRACE(largest);
        RC4Struct *rc4 = nullptr;
        RC4_Create(&rc4);
        const std::vector<uint8_t> key = Counting(16);
        RC4_SetKey(rc4, key.data(), 16);
        // Zeros again, so that the pieces put together are the key stream itself.
        std::vector<uint8_t> pieces(whole.size(), 0);
        // The fixed seed makes the piece lengths the same in every run.
        std::mt19937 generator(5);
        for (size_t at = 0; at < pieces.size();) {
            // A piece may be 0 bytes long: the call must then leave the stream where it was, and
            // the loop tries again. The minimum keeps the last piece inside the buffer.
            const size_t piece = std::min<size_t>(pieces.size() - at, generator() % largest);
            RC4_Crypt(rc4, pieces.data() + at, static_cast<uint32_t>(piece));
            at += piece;
        }
        EXPECT_EQ(whole, pieces);
        RC4_Destroy(&rc4);
    }
}

TEST(Rc4, CryptTwiceRestoresThePlainText)
{
    const std::string plain = "a message crossing the peer wire";
    std::vector<uint8_t> buffer(plain.begin(), plain.end());
    const std::vector<uint8_t> key = Counting(20);
    RC4Struct *rc4 = nullptr;
    RC4_Create(&rc4);
    RC4_SetKey(rc4, key.data(), 20);
    RC4_Crypt(rc4, buffer.data(), static_cast<uint32_t>(buffer.size()));
    EXPECT_NE(plain, std::string(buffer.begin(), buffer.end()));
    // The first call has moved the stream on. Crypting again without a reset and a new key would
    // XOR with later stream bytes and not bring the text back.
    RC4_Reset(rc4);
    EXPECT_EQ(0u, rc4->keyLength);
    RC4_SetKey(rc4, key.data(), 20);
    RC4_Crypt(rc4, buffer.data(), static_cast<uint32_t>(buffer.size()));
    EXPECT_EQ(plain, std::string(buffer.begin(), buffer.end()));
    RC4_Destroy(&rc4);
}

TEST(Rc4, KeyOf255BytesWorksAndEmptyKeyIsRefused)
{
    const std::vector<uint8_t> key = Counting(255);
    RC4Struct *rc4 = nullptr;
    RC4_Create(&rc4);
    // 255 bytes is accepted; one more is fatal, as the death test shows.
    EXPECT_EQ(1, RC4_SetKey(rc4, key.data(), 255));
    EXPECT_EQ(255u, rc4->keyLength);
    // The object holds its own copy of the key bytes along with the length.
    EXPECT_EQ(0, std::memcmp(rc4->key, key.data(), 255));
    RC4_Reset(rc4);
    EXPECT_EQ(0, RC4_SetKey(rc4, key.data(), 0));
    // After the reset and the refused key the state is the identity table, s[k] = k, so nothing of
    // the 255-byte key remains in it.
    for (int k = 0; k < 256; k++)
        ASSERT_EQ(k, rc4->s[k]);
    RC4_Destroy(&rc4);
}

TEST(Rc4Death, KeyOf256BytesOrNullBufferIsFatal)
{
    const std::vector<uint8_t> key = Counting(256);
    RC4Struct *rc4 = nullptr;
    RC4_Create(&rc4);
    EXPECT_DEATH(RC4_SetKey(rc4, key.data(), 256), "Key length too long \\(256 > 256\\)");
    // The pointer is checked whatever the length, so null is fatal even for 0 bytes.
    EXPECT_DEATH(RC4_Crypt(rc4, nullptr, 0), "Pointer is NULL");
    RC4_Destroy(&rc4);
}

} // namespace
