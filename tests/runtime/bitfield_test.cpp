// Bit fields: byte image, kept set count, set-wise operations and fatal misuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "runtime/bitfield.h"

namespace {

// Checks the bit field functions through a small owner that creates and sizes a field in its
// constructor and destroys it at the end of the scope. Fixed cases pin down byte images, counts,
// size changes and copying. A random run applies the same operations to two fields and to two
// vector<bool> models, then compares them step by step. The death tests match the message with
// which misuse ends the process.
struct Field {
    BitFieldStruct *f = nullptr;
    explicit Field(int32_t bits)
    {
        // Create fills in f, so it has to run before SetSize, which works on that object.
        BitField_Create(&f);
        BitField_SetSize(f, bits);
    }
    ~Field() { BitField_Destroy(&f); }
    // Returns a copy, so a later operation on the field does not change an image already taken.
    // Ten bits give two bytes.
    std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(f->data, f->data + f->byteLength); }
    int32_t Count() const
    {
        // Starts at -1, which no count can be, so a getter that writes nothing shows up as a wrong
        // result.
        int32_t n = -1;
        BitField_GetSetCount(f, &n);
        return n;
    }
};

// The model's view of a field: one bool per bit, bytes laid out as the wire does.
std::vector<uint8_t> ModelBytes(const std::vector<bool> &bits)
{
    // Rounds up to whole bytes: 10 bits give (10 + 7) / 8 = 2. Spare bits stay 0, so comparing
    // with this image also checks that the field keeps its own spare bits clear.
    std::vector<uint8_t> bytes((bits.size() + 7) / 8, 0);
    // Bit 9 lands in byte 9 / 8 = 1 under the mask 0x80 >> 1 = 0x40.
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i])
            bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return bytes;
}

int32_t ModelCount(const std::vector<bool> &bits)
{
    int32_t n = 0;
    for (bool b : bits)
        n += b;
    return n;
}

} // namespace

TEST(BitField, TenBitsSetAllThenInvert)
{
    Field x(10);
    int32_t length = 0;
    BitField_GetByteLength(x.f, &length);
    EXPECT_EQ(length, 2);
    BitField_SetAll(x.f);
    // Ten bits fill byte 0 and the top two bits of byte 1, hence 0xC0; the low six bits are spare.
    EXPECT_EQ(x.Bytes(), (std::vector<uint8_t>{0xFF, 0xC0}));
    EXPECT_EQ(x.Count(), 10);
    EXPECT_EQ(BitField_IsFull(x.f), 1);
    // Flipping 0xC0 as a whole byte would give 0x3F. The spare bits must stay 0, or the image and
    // the count would no longer agree.
    BitField_Invert(x.f);
    EXPECT_EQ(x.Bytes(), (std::vector<uint8_t>{0x00, 0x00}));
    EXPECT_EQ(x.Count(), 0);
    EXPECT_EQ(BitField_IsEmpty(x.f), 1);
}

TEST(BitField, BitZeroIsMostSignificantBitOfByteZero)
{
    Field x(10);
    BitField_Set(x.f, 0);
    BitField_Set(x.f, 9);
    EXPECT_EQ(x.Bytes(), (std::vector<uint8_t>{0x80, 0x40}));
    // Setting a set bit, or clearing a clear one as with bit 3 below, must leave the kept count
    // alone.
    BitField_Set(x.f, 9);
    EXPECT_EQ(x.Count(), 2);
    BitField_Clear(x.f, 3);
    EXPECT_EQ(x.Count(), 2);
    EXPECT_EQ(BitField_IsSet(x.f, 9), 1);
    EXPECT_EQ(BitField_IsClear(x.f, 8), 1);
}

TEST(BitField, DecodeClearsSpareBitsAndRecounts)
{
    Field x(10);
    // The image has all 16 bits set, but only 10 belong to the field. The count must come out as
    // 10, and encoding must give back 0xC0, not 0xFF.
    const uint8_t image[] = {0xFF, 0xFF};
    BitField_Decode(x.f, image, 2);
    EXPECT_EQ(x.Bytes(), (std::vector<uint8_t>{0xFF, 0xC0}));
    EXPECT_EQ(x.Count(), 10);
    uint8_t out[2] = {};
    BitField_Encode(x.f, out, 2);
    EXPECT_EQ(out[1], 0xC0);
}

TEST(BitField, SetSizeKeepsBitsOnlyForTheSameCount)
{
    Field x(12);
    BitField_Set(x.f, 5);
    EXPECT_EQ(BitField_SetSize(x.f, 12), 1);
    EXPECT_EQ(BitField_IsSet(x.f, 5), 1);
    // 12 and 13 bits both take two bytes, so this shows that a changed bit count drops the bits
    // even when the byte length stays the same.
    EXPECT_EQ(BitField_SetSize(x.f, 13), 1);
    EXPECT_EQ(BitField_IsSet(x.f, 5), 0);
    EXPECT_EQ(x.Count(), 0);
    // A negative size is refused with 0, while zero is a valid size that leaves no data.
    EXPECT_EQ(BitField_SetSize(x.f, -1), 0);
    EXPECT_EQ(BitField_SetSize(x.f, 0), 1);
    EXPECT_EQ(x.f->data, nullptr);
    // With no bits at all, none is clear, so the field counts as full.
    EXPECT_EQ(BitField_IsFull(x.f), 1);
}

TEST(BitField, PercentOfSetBits)
{
    Field x(3);
    BitField_Set(x.f, 1);
    double percent = -1;
    EXPECT_EQ(BitField_GetPercent(x.f, &percent), 1);
    EXPECT_NEAR(percent, 100.0 / 3, 1e-9);
    Field empty(0);
    // An empty field has no percentage: the call returns 0 and still writes 0.0 over the 33.3 left
    // from the call above.
    EXPECT_EQ(BitField_GetPercent(empty.f, &percent), 0);
    EXPECT_EQ(percent, 0.0);
    int32_t clear = 0;
    BitField_GetClearCount(x.f, &clear);
    EXPECT_EQ(clear, 2);
}

TEST(BitField, CopyTakesSizeBitsAndCount)
{
    Field a(21), b(5);
    BitField_Set(a.f, 20);
    BitField_Set(a.f, 7);
    // The target starts with 5 bits and takes over all 21; unlike the set-wise operations, a copy
    // accepts fields of different sizes.
    BitField_Copy(b.f, a.f);
    EXPECT_EQ(b.f->bitCount, 21);
    EXPECT_EQ(b.Bytes(), a.Bytes());
    EXPECT_EQ(b.Count(), 2);
}

TEST(BitField, CountByteCountsEveryValue)
{
    for (int v = 0; v < 256; v++)
        EXPECT_EQ(BitField_CountByte(static_cast<uint8_t>(v)), __builtin_popcount(static_cast<unsigned>(v))) << v;
}

// Random operations against a vector<bool> model: bytes, count and spare bits
// must agree after every step.
TEST(BitField, RandomOperationsMatchModel)
{
    std::mt19937 random(1234);
    // The sizes sit on and around the edges of a byte and of 64 bits, where spare bits and partial
    // units matter.
    for (int32_t bits : {1, 7, 8, 9, 63, 64, 65, 200}) {
        Field a(bits), b(bits);
        std::vector<bool> ma(static_cast<size_t>(bits)), mb(static_cast<size_t>(bits));
        for (int step = 0; step < 2000; step++) {
            // The remainder keeps the index within 0 to bits - 1, since an index outside the field
            // is fatal.
            int32_t i = static_cast<int32_t>(random() % static_cast<unsigned>(bits));
            switch (random() % 10) {
            case 0:
            case 1:
                BitField_Set(a.f, i);
                ma[static_cast<size_t>(i)] = true;
                break;
            case 2:
                BitField_Clear(a.f, i);
                ma[static_cast<size_t>(i)] = false;
                break;
            case 3:
                BitField_Set(b.f, i);
                mb[static_cast<size_t>(i)] = true;
                break;
            case 4:
                BitField_Invert(a.f);
                ma.flip();
                break;
            case 5:
                BitField_Combine(a.f, b.f);
                for (size_t k = 0; k < ma.size(); k++)
                    ma[k] = ma[k] || mb[k];
                break;
            case 6:
                BitField_Except(a.f, b.f);
                for (size_t k = 0; k < ma.size(); k++)
                    ma[k] = ma[k] && !mb[k];
                break;
            case 7:
                BitField_Intersect(a.f, b.f);
                for (size_t k = 0; k < ma.size(); k++)
                    ma[k] = ma[k] && mb[k];
                break;
            case 8:
                BitField_Clear(b.f, i);
                mb[static_cast<size_t>(i)] = false;
                break;
            case 9:
                // Fills b in only about one step in eighty. A full b makes Combine fill a and
                // Except empty it, which would hide finer differences if it came often.
                if (random() % 8 == 0) {
                    BitField_SetAll(b.f);
                    mb.assign(mb.size(), true);
                }
                break;
            }
            ASSERT_EQ(a.Bytes(), ModelBytes(ma)) << "bits " << bits << " step " << step;
            ASSERT_EQ(a.Count(), ModelCount(ma));
            ASSERT_EQ(b.Count(), ModelCount(mb));
            ASSERT_EQ(BitField_IsSet(a.f, i), ma[static_cast<size_t>(i)] ? 1 : 0);
        }
    }
}

TEST(BitFieldDeathTest, IndexOutsideIsFatal)
{
    Field x(10);
    EXPECT_DEATH(BitField_IsSet(x.f, 10), "Bit outside boundary 10 >= 10");
    // A negative index gives the same message, so the expected text reads "-1 >= 10".
    EXPECT_DEATH(BitField_Set(x.f, -1), "Bit outside boundary -1 >= 10");
    EXPECT_DEATH(BitField_Clear(x.f, 11), "Bit outside boundary");
}

TEST(BitFieldDeathTest, SizeMismatchIsFatal)
{
    Field a(10), b(11);
    // The expected text is a regular expression, so the literal parentheses are escaped.
    EXPECT_DEATH(BitField_Combine(a.f, b.f), "Bit mismatch on combine \\(10 != 11\\)");
    EXPECT_DEATH(BitField_Except(a.f, b.f), "Bit mismatch on except \\(10 != 11\\)");
    EXPECT_DEATH(BitField_Intersect(a.f, b.f), "Bit mismatch on intersect");
    // Ten bits need exactly two bytes; both 3 and 1 are refused, so a longer buffer is no more
    // acceptable than a shorter one.
    uint8_t image[3] = {};
    EXPECT_DEATH(BitField_Encode(a.f, image, 3), "Bit length mismatch on encode");
    EXPECT_DEATH(BitField_Decode(a.f, image, 1), "Bit length mismatch on decode");
}

TEST(BitFieldDeathTest, WrongObjectIsFatal)
{
    // Readable memory that is not a bit field: the call has to end in the class check, not in a
    // crash on a bad address.
    const char *notAField[4] = {"something else", nullptr, nullptr, nullptr};
    EXPECT_DEATH(BitField_SetAll(reinterpret_cast<BitFieldStruct *>(notAField)), "Class mismatch pointer");
    EXPECT_DEATH(BitField_SetAll(nullptr), "Pointer is NULL");
}
