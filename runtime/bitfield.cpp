// bitfield.cpp — bit arrays with a kept set count. See bitfield.h.
#include "runtime/bitfield.h"

#include <cstring>

#include "runtime/ozul-core.h"

// Stores bits packed eight to a byte, highest bit first, together with a running count of set
// bits, so that size, percentage, full and empty queries never scan the data. Single-bit changes
// adjust the count by one, while set-wise operations and decoding rebuild it from the bytes. That
// rebuild counts whole bytes, so it is right only while the unused low bits of the last byte are
// zero; code that can turn them on clears them again. A field starts at size 0 and needs
// BitField_SetSize, BitField_Copy or an equal-length decode before it holds anything.
static const char OzulModulePath[] = ".\\bitfield";

const char BitFieldTag[] = "BitFieldStruct:.\\bitfield";

// Each pass of value & (value - 1) removes the lowest set bit, so the loop runs once per set bit:
// 0xB0 becomes 0xA0, 0x80, then 0, giving 3.
int BitField_CountByte(uint8_t value)
{
    int count = 0;
    while (value) {
        value = static_cast<uint8_t>(value & (value - 1));
        count++;
    }
    return count;
}

// Counts whole bytes without looking at bitCount, so stray bits past the end would be counted too.
// Callers clear them first.
int BitField_Recount(BitFieldStruct *field)
{
    int32_t count = 0;
    for (int32_t i = 0; i < field->byteLength; i++)
        count += BitField_CountByte(field->data[i]);
    field->setCount = count;
    return 1;
}

// The set-wise operations work whole bytes, so the last byte's spare bits must be
// cleared again wherever a byte may have had them set.
static int BitField_ClearSpareBits(BitFieldStruct *field)
{
    // With 10 bits in 2 bytes, spare is 6 and the mask 0xFF << 6 keeps 0xC0, which is bits 8 and
    // 9. A size that is a multiple of 8 has no spare bits, and size 0 also gives 0, so the missing
    // data is never indexed.
    int32_t spare = field->byteLength * 8 - field->bitCount;
    if (spare > 0)
        field->data[field->byteLength - 1] &= static_cast<uint8_t>(0xFF << spare);
    return 1;
}

static int BitField_FreeData(BitFieldStruct *field)
{
    // The block is released with its length, so this must come before byteLength is reset.
    if (field->data)
        Memory_Free(field->data, field->byteLength, OZUL_HERE);
    field->data = nullptr;
    field->byteLength = 0;
    field->bitCount = 0;
    field->setCount = 0;
    return 1;
}

// A size-0 field rejects every index here, before its null data could be read.
static void BitField_CheckIndex(BitFieldStruct *field, int32_t index)
{
    if (index < 0 || index >= field->bitCount)
        OZUL_FATAL("Bit outside boundary %d >= %d\n", index, field->bitCount);
}

int BitField_Create(BitFieldStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    // Only the tag is assigned, so the size-0 state depends on the block arriving zeroed.
    auto *field = static_cast<BitFieldStruct *>(Memory_Alloc(sizeof(BitFieldStruct), OZUL_HERE));
    field->tag = BitFieldTag;
    *handle = field;
    return 1;
}

int BitField_Destroy(BitFieldStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    BitFieldStruct *field = *handle;
    OZUL_CHECK_OBJECT(field, BitFieldTag);
    // The data goes first, while the object that holds its pointer and length still exists.
    BitField_FreeData(field);
    field->tag = nullptr;
    Memory_Free(field, sizeof(BitFieldStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

int BitField_SetSize(BitFieldStruct *field, int32_t n)
{
    OZUL_CHECK_OBJECT(field, BitFieldTag);
    if (n < 0)
        return 0;
    // The bits keep their values in this case, so a caller that wants a blank field of the same
    // size must also call BitField_ClearAll.
    if (n == field->bitCount)
        return 1;
    // Resizing drops the old contents instead of carrying them over, and leaves setCount at 0 to
    // match the new, clear bits.
    BitField_FreeData(field);
    // (n + 7) / 8 in 64 bits: n may be INT32_MAX.
    auto length = static_cast<int32_t>((static_cast<int64_t>(n) + 7) / 8);
    if (length > 0)
        field->data = static_cast<uint8_t *>(Memory_Alloc(length, OZUL_HERE));
    field->byteLength = length;
    field->bitCount = n;
    return 1;
}

int BitField_GetSize(BitFieldStruct *field, int32_t *size)
{
    OZUL_CHECK_OBJECT(field, BitFieldTag);
    OZUL_CHECK_POINTER(size);
    *size = field->bitCount;
    return 1;
}

int BitField_GetByteLength(BitFieldStruct *field, int32_t *length)
{
    OZUL_CHECK_OBJECT(field, BitFieldTag);
    OZUL_CHECK_POINTER(length);
    *length = field->byteLength;
    return 1;
}

int BitField_GetSetCount(BitFieldStruct *field, int32_t *count)
{
    OZUL_CHECK_OBJECT(field, BitFieldTag);
    OZUL_CHECK_POINTER(count);
    *count = field->setCount;
    return 1;
}

int BitField_GetClearCount(BitFieldStruct *field, int32_t *count)
{
    OZUL_CHECK_OBJECT(field, BitFieldTag);
    OZUL_CHECK_POINTER(count);
    *count = field->bitCount - field->setCount;
    return 1;
}

int BitField_GetPercent(BitFieldStruct *field, double *percent)
{
    OZUL_CHECK_OBJECT(field, BitFieldTag);
    OZUL_CHECK_POINTER(percent);
    *percent = 0.0;
    // Avoids dividing by zero; the caller still gets the 0.0 stored above.
    if (field->bitCount == 0)
        return 0;
    *percent = 100.0 * field->setCount / field->bitCount;
    return 1;
}

// Index 10 lives in byte 10 / 8 = 1 under 0x80 >> 2 = 0x20.
static inline uint8_t BitField_Mask(int32_t index)
{
    return static_cast<uint8_t>(0x80 >> (index & 7));
}

int BitField_Set(BitFieldStruct *field, int32_t index)
{
    OZUL_CHECK_OBJECT(field, BitFieldTag);
    BitField_CheckIndex(field, index);
    uint8_t *byte = &field->data[index / 8];
    // The count moves only when the bit really changes, so setting the same bit twice counts it
    // once. BitField_Clear mirrors this.
    if (!(*byte & BitField_Mask(index))) {
        *byte |= BitField_Mask(index);
        field->setCount++;
    }
    return 1;
}

int BitField_Clear(BitFieldStruct *field, int32_t index)
{
    OZUL_CHECK_OBJECT(field, BitFieldTag);
    BitField_CheckIndex(field, index);
    uint8_t *byte = &field->data[index / 8];
    if (*byte & BitField_Mask(index)) {
        *byte &= static_cast<uint8_t>(~BitField_Mask(index));
        field->setCount--;
    }
    return 1;
}

int BitField_IsSet(BitFieldStruct *field, int32_t index)
{
    OZUL_CHECK_OBJECT(field, BitFieldTag);
    BitField_CheckIndex(field, index);
    return (field->data[index / 8] & BitField_Mask(index)) ? 1 : 0;
}

int BitField_IsClear(BitFieldStruct *field, int32_t index)
{
    return BitField_IsSet(field, index) ? 0 : 1;
}

int BitField_SetAll(BitFieldStruct *field)
{
    OZUL_CHECK_OBJECT(field, BitFieldTag);
    if (field->byteLength > 0) {
        std::memset(field->data, 0xFF, static_cast<size_t>(field->byteLength));
        // The fill also turned on the spare bits; left set, they would inflate a later recount and
        // show up in the encoded image.
        BitField_ClearSpareBits(field);
    }
    field->setCount = field->bitCount;
    return 1;
}

int BitField_ClearAll(BitFieldStruct *field)
{
    OZUL_CHECK_OBJECT(field, BitFieldTag);
    if (field->byteLength > 0)
        std::memset(field->data, 0, static_cast<size_t>(field->byteLength));
    field->setCount = 0;
    return 1;
}

int BitField_IsFull(BitFieldStruct *field)
{
    OZUL_CHECK_OBJECT(field, BitFieldTag);
    return field->setCount == field->bitCount ? 1 : 0;
}

int BitField_IsEmpty(BitFieldStruct *field)
{
    OZUL_CHECK_OBJECT(field, BitFieldTag);
    return field->setCount == 0 ? 1 : 0;
}

int BitField_Invert(BitFieldStruct *field)
{
    OZUL_CHECK_OBJECT(field, BitFieldTag);
    // Flipping whole bytes turns the clear spare bits on, so they are cleared again below. The
    // count needs no scan: 3 set bits of 10 become 7.
    for (int32_t i = 0; i < field->byteLength; i++)
        field->data[i] = static_cast<uint8_t>(~field->data[i]);
    if (field->byteLength > 0)
        BitField_ClearSpareBits(field);
    field->setCount = field->bitCount - field->setCount;
    return 1;
}

enum BitFieldOperation { BITFIELD_OR, BITFIELD_AND_NOT, BITFIELD_AND };

// Expects both fields to have the same bit count, which the three callers check, because
// other->data is indexed by field's length. No operation can set a spare bit: OR joins two clear
// bits, and both AND forms can only remove bits. That is why the recount can follow directly.
// Passing one field twice works, and with AND NOT it empties the field.
static int BitField_Apply(BitFieldStruct *field, BitFieldStruct *other, BitFieldOperation operation)
{
    for (int32_t i = 0; i < field->byteLength; i++) {
        uint8_t b = other->data[i];
        switch (operation) {
        case BITFIELD_OR:
            field->data[i] |= b;
            break;
        case BITFIELD_AND_NOT:
            field->data[i] &= static_cast<uint8_t>(~b);
            break;
        case BITFIELD_AND:
            field->data[i] &= b;
            break;
        }
    }
    return BitField_Recount(field);
}

int BitField_Combine(BitFieldStruct *field, BitFieldStruct *other)
{
    OZUL_CHECK_OBJECT(field, BitFieldTag);
    OZUL_CHECK_OBJECT(other, BitFieldTag);
    if (field->bitCount != other->bitCount)
        OZUL_FATAL("Bit mismatch on combine (%d != %d)\n", field->bitCount, other->bitCount);
    return BitField_Apply(field, other, BITFIELD_OR);
}

// Removes from field the bits that are set in other: 0xF0 except 0x30 leaves 0xC0.
int BitField_Except(BitFieldStruct *field, BitFieldStruct *other)
{
    OZUL_CHECK_OBJECT(field, BitFieldTag);
    OZUL_CHECK_OBJECT(other, BitFieldTag);
    if (field->bitCount != other->bitCount)
        OZUL_FATAL("Bit mismatch on except (%d != %d)\n", field->bitCount, other->bitCount);
    return BitField_Apply(field, other, BITFIELD_AND_NOT);
}

int BitField_Intersect(BitFieldStruct *field, BitFieldStruct *other)
{
    OZUL_CHECK_OBJECT(field, BitFieldTag);
    OZUL_CHECK_OBJECT(other, BitFieldTag);
    if (field->bitCount != other->bitCount)
        OZUL_FATAL("Bit mismatch on intersect (%d != %d)\n", field->bitCount, other->bitCount);
    return BitField_Apply(field, other, BITFIELD_AND);
}

int BitField_Copy(BitFieldStruct *destination, BitFieldStruct *source)
{
    OZUL_CHECK_OBJECT(destination, BitFieldTag);
    OZUL_CHECK_OBJECT(source, BitFieldTag);
    // Copying onto itself would hand memcpy the same range as source and destination, which it
    // does not allow.
    if (destination == source)
        return 1;
    // When the sizes already match, the existing buffer is kept and fully overwritten by the copy.
    // The source's spare bits are clear, so the copied bytes and count can be taken as they are.
    BitField_SetSize(destination, source->bitCount);
    if (source->byteLength > 0)
        std::memcpy(destination->data, source->data, static_cast<size_t>(source->byteLength));
    destination->setCount = source->setCount;
    return 1;
}

// Compares bytes, not bits: a 2-byte image fits a field of 9 to 16 bits, so a match does not prove
// that both sides mean the same bit count.
static void BitField_CheckLength(BitFieldStruct *field, int32_t length, const char *what)
{
    if (length != field->byteLength)
        OZUL_FATAL("Bit length mismatch on %s (%d != %d)\n", what, length, field->byteLength);
}

int BitField_Encode(BitFieldStruct *field, uint8_t *output, int32_t length)
{
    OZUL_CHECK_OBJECT(field, BitFieldTag);
    BitField_CheckLength(field, length, "encode");
    // A size-0 field encodes to nothing, and output may then be null.
    if (length > 0) {
        OZUL_CHECK_POINTER(output);
        std::memcpy(output, field->data, static_cast<size_t>(length));
    }
    return 1;
}

int BitField_Decode(BitFieldStruct *field, const uint8_t *input, int32_t length)
{
    OZUL_CHECK_OBJECT(field, BitFieldTag);
    BitField_CheckLength(field, length, "decode");
    if (length > 0) {
        OZUL_CHECK_POINTER(input);
        std::memcpy(field->data, input, static_cast<size_t>(length));
        // Must run before the recount. For 10 bits, the input FF FF is stored as FF C0 and counts
        // 10, not 16.
        BitField_ClearSpareBits(field);
    }
    return BitField_Recount(field);
}
