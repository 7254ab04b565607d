// rc4.h — the RC4 stream cipher: stream encryption on the peer wire, the enciphered
// metainfo and the ciphered buffers of connections. An object belongs to one thread
// at a time.
#pragma once

#include <cstdint>

struct RC4Struct {
    const char *tag;
    uint8_t i, j;         // generator positions, carried over between RC4_Crypt calls
    uint8_t s[256];       // the permutation
    uint32_t keyLength;   // bytes of key below
    uint8_t key[256];     // copy of the last key set
};

// Allocates a tagged object in the reset state (identity permutation). 1.
int RC4_Create(RC4Struct **handle);
// Frees the object (its key copy is wiped first) and sets *handle to NULL. 1.
int RC4_Destroy(RC4Struct **handle);
// Clears every field, the key copy included; i = j = 0, identity permutation. 1.
int RC4_Reset(RC4Struct *rc4);
// Runs the key schedule with key[0..length-1] over the permutation as it stands
// (the identity after Create or Reset); the generator's i and j stay as they are.
// A key of 256 bytes or more is fatal. 1; 0 with a log line for an empty key,
// which has no schedule.
int RC4_SetKey(RC4Struct *rc4, const void *key, uint32_t length);
// XORs buffer[0..length-1] in place with the next bytes of key stream; successive
// calls continue one stream. 1.
int RC4_Crypt(RC4Struct *rc4, void *buffer, uint32_t length);
