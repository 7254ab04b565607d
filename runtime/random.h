// random.h — the system's pseudo-random generator (R250 over 250 words of 32 bits,
// seeded through a small congruential generator) for peer ids, random choices of
// pieces and peers, and DHT and STUN transaction ids; and, beside it, the
// operating system's cryptographic source for secrets (the stream-encryption
// private keys). A generator belongs to its owner's thread; it holds no lock.
#pragma once

#include <cstdint>

struct RandomStruct {
    const char *tag;
    uint32_t table[250];      // the R250 register
    int32_t index;            // next position to produce, 0..249
    uint32_t seed;            // the last seed given to Random_Seed
    uint32_t seedingState;    // state of the seeding generator, always below 65071
    uint32_t seedingMultiplier; // 5221
};

// Allocates a tagged generator with fixed start words; seed it before drawing. 1.
int Random_Create(RandomStruct **handle);
// Frees the generator and sets *handle to NULL. 1.
int Random_Destroy(RandomStruct **handle);
// Reseeds every word of the register from seed; the same seed always gives the
// same sequence (and only (seed >> 16) + (seed & 0xFFFF) mod 65071 matters). 1.
int Random_Seed(RandomStruct *random, uint32_t seed);
// The next 32-bit value.
uint32_t Random_Next(RandomStruct *random);
// Internal: one step of the seeding generator; the new state, below 65071.
uint32_t Random_NextSeed(RandomStruct *random);

// Fills buffer[0..length-1] from the operating system's cryptographic source; for
// secrets, which the generator above must never make (its whole state comes from
// fewer than 65071 seeds). Any thread. 1; 0 with one log line when the source
// fails, and then the buffer is zero.
int Random_SecureBytes(void *buffer, int32_t length);
