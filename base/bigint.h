// base/bigint.h — arbitrary-precision integers for the Diffie-Hellman exchange of
// stream encryption (public keys g^x mod P and shared secrets y^x mod P, with a
// 768-bit prime and 160-bit private exponents).
//
// A number is a magnitude in 32-bit words, least significant first, and a sign.
// Every external form (bytes, hex text) is big-endian. A number belongs to one
// user at a time; nothing here locks. Multiplication, remainder and
// exponentiation take non-negative operands and a non-zero modulus.
#pragma once

#include <cstdint>

struct BigIntStruct {
    const char *tag;
    uint32_t *words;  // magnitude, least significant word first; capacity + 1 words allocated
    int32_t capacity; // words allocated (a multiple of 64, or 0)
    int32_t length;   // words in use; the top word in use is never zero
    int32_t sign;     // 0 non-negative, 1 negative
};

int BigInt_Create(BigIntStruct **handle);
int BigInt_Destroy(BigIntStruct **handle);
int BigInt_FreeWords(BigIntStruct *number);
// Grows the word array to hold at least `needed` words (kept words, rest zero).
int BigInt_Expand(BigIntStruct *number, int32_t needed);
int BigInt_Normalize(BigIntStruct *number);
int BigInt_Zero(BigIntStruct *number);
int BigInt_SetWord(BigIntStruct *number, uint32_t word);
int BigInt_Copy(BigIntStruct *destination, const BigIntStruct *source);
int BigInt_FromBytes(BigIntStruct *number, const uint8_t *bytes, int32_t count);
// Writes exactly BigInt_NumBytes bytes, big-endian, into buffer. 0 (and *written 0,
// nothing written) when the buffer is smaller.
int BigInt_ToBytes(const BigIntStruct *number, uint8_t *buffer, int32_t bufferSize, int32_t *written);
// Hex digits up to the first non-digit, optional leading '-'. 0 for an empty text.
int BigInt_FromHex(BigIntStruct *number, const char *text);
int32_t BigInt_NumBits(const BigIntStruct *number);
int32_t BigInt_NumBytes(const BigIntStruct *number);
int32_t BigInt_WordBits(uint32_t word);
int BigInt_IsBitSet(const BigIntStruct *number, int32_t bit);
// Negative, 0 or positive as |a| is below, equal to or above |b|.
int BigInt_CompareMagnitude(const BigIntStruct *a, const BigIntStruct *b);
int BigInt_AddWords(const uint32_t *a, const uint32_t *b, uint32_t *result, int32_t count, uint32_t *carry);
int BigInt_AddMagnitude(BigIntStruct *result, const BigIntStruct *a, const BigIntStruct *b);
// result = |a| - |b|; 0 (nothing done) when a has fewer words than b.
int BigInt_SubMagnitude(BigIntStruct *result, const BigIntStruct *a, const BigIntStruct *b);
int BigInt_Add(BigIntStruct *result, const BigIntStruct *a, const BigIntStruct *b);
int BigInt_Sub(BigIntStruct *result, const BigIntStruct *a, const BigIntStruct *b);
int BigInt_ShiftLeft(BigIntStruct *result, const BigIntStruct *a, int32_t bits);
int BigInt_ShiftRightOne(BigIntStruct *result, const BigIntStruct *a);
int BigInt_Multiply(BigIntStruct *result, BigIntStruct *scratch, const BigIntStruct *a, const BigIntStruct *b);
int BigInt_Mod(BigIntStruct *result, BigIntStruct *scratch, const BigIntStruct *a, const BigIntStruct *modulus);
// result = base^exponent mod modulus (exponent 0 gives 1). An odd modulus, which is
// every modulus the key exchange uses, takes a Montgomery ladder over 64-bit limbs;
// any other takes the word-wise square-and-multiply. Both give the same numbers.
int BigInt_ModExp(BigIntStruct *result, const BigIntStruct *base, const BigIntStruct *exponent,
                  const BigIntStruct *modulus);
// The word-wise square-and-multiply alone (kept callable for comparison).
int BigInt_ModExpSchoolbook(BigIntStruct *result, const BigIntStruct *base, const BigIntStruct *exponent,
                            const BigIntStruct *modulus);
