// bitfield.h — bit arrays with a kept count of set bits: one bit per piece of a
// download (have, requested, available, wanted, verified). The byte image is the
// peer wire's bitfield layout: bit i is byte i / 8 under the mask 0x80 >> (i % 8).
// No lock: the owner's lock guards writes; readers without it may see a count and
// bits from slightly different moments.
#pragma once

#include <cstdint>

struct BitFieldStruct {
    const char *tag;   // BitFieldTag
    uint8_t *data;     // byteLength bytes, owned; NULL while the size is 0
    int32_t byteLength; // (bitCount + 7) / 8
    int32_t bitCount;
    int32_t setCount;  // always the number of set bits among the first bitCount
};
// Invariant: the bits of the last byte beyond bitCount are always clear.

extern const char BitFieldTag[];

// An empty bit field (size 0). 1.
int BitField_Create(BitFieldStruct **handle);
// Frees data and object and NULLs *handle. 1.
int BitField_Destroy(BitFieldStruct **handle);

// n < 0: 0. n equal to the current size: nothing changes. Otherwise n clear bits. 1.
int BitField_SetSize(BitFieldStruct *field, int32_t n);
int BitField_GetSize(BitFieldStruct *field, int32_t *size);
int BitField_GetByteLength(BitFieldStruct *field, int32_t *length);
int BitField_GetSetCount(BitFieldStruct *field, int32_t *count);
int BitField_GetClearCount(BitFieldStruct *field, int32_t *count);
// 100 * set / size and 1; a size-0 field gives 0.0 and 0.
int BitField_GetPercent(BitFieldStruct *field, double *percent);

// Single bits; an index outside 0..size-1 is fatal. Set/Clear return 1; IsSet and
// IsClear answer 1 or 0.
int BitField_Set(BitFieldStruct *field, int32_t index);
int BitField_Clear(BitFieldStruct *field, int32_t index);
int BitField_IsSet(BitFieldStruct *field, int32_t index);
int BitField_IsClear(BitFieldStruct *field, int32_t index);

int BitField_SetAll(BitFieldStruct *field);
int BitField_ClearAll(BitFieldStruct *field);
// Every bit set (true for size 0); no bit set.
int BitField_IsFull(BitFieldStruct *field);
int BitField_IsEmpty(BitFieldStruct *field);
int BitField_Invert(BitFieldStruct *field);

// Set-wise operations with a field of the same size (another size is fatal). 1.
int BitField_Combine(BitFieldStruct *field, BitFieldStruct *other);   // OR
int BitField_Except(BitFieldStruct *field, BitFieldStruct *other);    // AND NOT
int BitField_Intersect(BitFieldStruct *field, BitFieldStruct *other); // AND
// The destination takes the source's size, bits and count. 1.
int BitField_Copy(BitFieldStruct *destination, BitFieldStruct *source);

// Byte image out of / into the field; length must equal the byte length (fatal
// otherwise). Decode clears the bits beyond the size and recounts. 1.
int BitField_Encode(BitFieldStruct *field, uint8_t *output, int32_t length);
int BitField_Decode(BitFieldStruct *field, const uint8_t *input, int32_t length);

// Internal helpers, exposed for the tests of the invariants.
int BitField_CountByte(uint8_t value);
int BitField_Recount(BitFieldStruct *field);
