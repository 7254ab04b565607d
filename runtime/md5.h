// md5.h — MD5 message digests (RFC 1321): a download's identification text and the
// {MD5:} expansion. An object belongs to one thread at a time.
#pragma once

#include <cstdint>

// State words are 32 bits on every build: the rounds rely on 32-bit wrap-around.
struct MD5Struct {
    const char *tag;
    uint32_t bitCount[2]; // message bits so far, low word first
    uint32_t state[4];    // A, B, C, D
    uint8_t block[64];    // partial input block; Final puts the bit count in its last 8 bytes
    uint32_t finished;    // 1 after MD5_Final
    uint8_t digest[16];   // A, B, C, D little-endian, filled by MD5_Final
};

// Allocates a zeroed, tagged object ready for a message (MD5_Init has run). 1.
int MD5_Create(MD5Struct **handle);
// Frees the object and sets *handle to NULL. 1.
int MD5_Destroy(MD5Struct **handle);
// Starts a new message on the object (every field cleared, initial state loaded). 1.
int MD5_Init(MD5Struct *md5);
// Adds length bytes; data must not be NULL (fatal), even for length 0. 1.
int MD5_Update(MD5Struct *md5, const void *data, uint32_t length);
// Pads, processes the last block(s), fills the digest and marks the object finished. 1.
int MD5_Final(MD5Struct *md5);
// Copies the 16-byte digest into out. 0 before MD5_Final (one log line) or when
// size < 16; then out is left as it was.
int MD5_GetDigest(MD5Struct *md5, void *out, int32_t size);
// Writes the digest as lower-case hex, zero-terminated: mode 0 without separators
// (32 digits), mode 1 with a blank after every group of four bytes but the last.
// 0 before MD5_Final (one log line) or when size < 60.
int MD5_GetHex(MD5Struct *md5, int mode, char *out, int32_t size);

// Processes one 64-byte block into the object's state.
void MD5_Transform(MD5Struct *md5, const uint8_t *block);
