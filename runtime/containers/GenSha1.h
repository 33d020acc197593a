// SHA-1 message digest (FIPS 180-1).
#pragma once

#include <cstdint>

constexpr int kGenSha1Len = 20;

struct GenSha1Ctx {
  uint32_t H0, H1, H2, H3, H4;  // chaining words
  uint32_t bitCountLow;         // message bits taken in so far, low 32 bits
  uint32_t bitCountHigh;        // and high 32 bits
  uint32_t block[16];           // bytes of the incomplete block, big-endian words
  uint32_t buffered;            // bytes in block (0 to 63)
};

// Loads the initial chaining words and clears the counts.
void genSha1Init(GenSha1Ctx* ctx);
// Takes len more message bytes (any alignment); len 0 changes nothing.
void genSha1Update(GenSha1Ctx* ctx, const void* data, uint32_t len);
// Pads, appends the bit length and writes the 20 digest bytes (H0..H4
// big-endian). The context must be initialised again before reuse.
void genSha1Final(unsigned char out[kGenSha1Len], GenSha1Ctx* ctx);
// Runs the compression function over byteCount / 64 whole blocks of 16
// message words each (word j = bytes 4j..4j+3 read big-endian).
void genSha1Transform(GenSha1Ctx* ctx, const uint32_t* words, uint32_t byteCount);
// One-shot digest into out, or, when out is null, into this thread's result
// buffer (overwritten by the next such call). Returns the digest bytes. A
// negative len digests the empty message.
unsigned char* genSha1Digest(const void* data, int32_t len, unsigned char* out);
