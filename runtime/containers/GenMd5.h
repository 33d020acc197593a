// MD5 message digest (RFC 1321).
#pragma once

#include <cstdint>

constexpr int kGenMd5Len = 16;

struct GenMd5Ctx {
  uint32_t A, B, C, D;     // chaining words
  uint32_t bitCountLow;    // message bits taken in so far, low 32 bits
  uint32_t bitCountHigh;   // and high 32 bits
  uint32_t block[16];      // bytes of the incomplete block, little-endian words
  uint32_t buffered;       // bytes in block (0 to 63)
};

// Zeroes the context and loads the initial chaining words.
void genMd5Init(GenMd5Ctx* ctx);
// Takes len more message bytes (any alignment); len 0 changes nothing.
void genMd5Update(GenMd5Ctx* ctx, const void* data, uint32_t len);
// Pads, appends the bit length and writes the 16 digest bytes. The context
// must be initialised again before reuse.
void genMd5Final(unsigned char out[kGenMd5Len], GenMd5Ctx* ctx);
// Runs the block function over byteCount / 64 whole blocks of 16 message
// words each (word j = bytes 4j..4j+3 read little-endian).
void genMd5Transform(GenMd5Ctx* ctx, const uint32_t* words, uint32_t byteCount);
// One-shot digest into out, or, when out is null, into this thread's result
// buffer (overwritten by the next such call). Returns the digest bytes. A
// negative len digests the empty message.
unsigned char* genMd5Digest(const void* data, int32_t len, unsigned char* out);
