// sha1.h — SHA-1 message digests (FIPS 180-1). Info hashes, piece verification,
// DHT node ids and tokens and the peer-wire key exchange all go through it.
// An object belongs to one thread at a time; the module itself keeps no state but
// the choice of block function, made once at the first use.
#pragma once

#include <cstdint>

// State words are 32 bits on every build: the rounds rely on 32-bit wrap-around.
struct SHA1Struct {
    const char *tag;
    uint32_t bitCount[2];  // message bits so far, low word first
    uint32_t state[5];     // H0..H4
    uint8_t block[64];     // partial input block
    uint32_t finished;     // 1 after SHA1_Final
    uint8_t digest[20];    // H0..H4 big-endian, filled by SHA1_Final
    uint32_t bigEndianWords; // 1: message words are read big-endian from memory
};

// Allocates a zeroed, tagged object ready for a message (SHA1_Init has run). 1.
int SHA1_Create(SHA1Struct **handle);
// Frees the object and sets *handle to NULL. 1.
int SHA1_Destroy(SHA1Struct **handle);
// Starts a new message on the object (every field cleared, initial state loaded). 1.
int SHA1_Init(SHA1Struct *sha1);
// Adds length bytes; data must not be NULL (fatal), even for length 0. 1.
int SHA1_Update(SHA1Struct *sha1, const void *data, uint32_t length);
// Pads, processes the last block(s), fills the digest and marks the object finished. 1.
int SHA1_Final(SHA1Struct *sha1);
// Copies the 20-byte digest into out. 0 before SHA1_Final (one log line) or when
// size < 20; then out is left as it was.
int SHA1_GetDigest(SHA1Struct *sha1, void *out, int32_t size);
// Writes the digest as lower-case hex, zero-terminated: mode 0 without separators
// (40 digits), mode 1 with a blank after every group of four bytes but the last.
// 0 before SHA1_Final (one log line) or when size < 60.
int SHA1_GetHex(SHA1Struct *sha1, int mode, char *out, int32_t size);

// Processes one 64-byte block into the object's state.
void SHA1_Transform(SHA1Struct *sha1, const uint8_t *block);

// Which block function the module uses. Auto picks the fastest the processor
// supports (SHA instructions, then a vector message schedule, then portable code);
// tests force the others so that every path runs on every machine that has it.
enum SHA1Path : int {
    SHA1_PATH_AUTO = 0,
    SHA1_PATH_PORTABLE = 1,
    SHA1_PATH_VECTOR = 2,
    SHA1_PATH_SHANI = 3,
};
// 1 when the processor can run path (AUTO and PORTABLE always can).
int SHA1_PathSupported(SHA1Path path);
// Selects the block function for every object. 0, changing nothing, when the
// processor cannot run path. Not for use while other threads hash.
int SHA1_SelectPath(SHA1Path path);
// The path in use now (never AUTO).
SHA1Path SHA1_GetPath();
