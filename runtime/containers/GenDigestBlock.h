// Block buffering shared by the MD5 and SHA-1 digests: both take the message
// in 64-byte blocks of sixteen 32-bit words, count its length in bits and pad
// the last block the same way; they differ in the byte order of the words
// and in the compression function. Internal to the container unit.
#pragma once

#include <cstddef>
#include <cstdint>

template <typename Ctx, bool BigEndian, void (*Block)(Ctx*, const uint32_t*)>
struct GenDigestBlock {
  static uint32_t load(const unsigned char* p) {
    if (BigEndian) return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  }

  static void store(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (BigEndian ? 24 - 8 * i : 8 * i));
  }

  // Puts one byte into the block buffer; runs the block when it is full.
  static void putByte(Ctx* ctx, unsigned char byte) {
    uint32_t i = ctx->buffered++;
    uint32_t shift = (BigEndian ? 3 - (i & 3) : (i & 3)) * 8;
    uint32_t& w = ctx->block[i >> 2];
    w = (w & ~(0xffu << shift)) | (uint32_t(byte) << shift);
    if (ctx->buffered == 64) {
      Block(ctx, ctx->block);
      ctx->buffered = 0;
    }
  }

  // Counts len more bytes and runs every block they complete.
  static void update(Ctx* ctx, const void* data, uint32_t len) {
    if (len == 0) return;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint32_t low = ctx->bitCountLow;
    ctx->bitCountLow = low + (len << 3);
    if (ctx->bitCountLow < low) ++ctx->bitCountHigh;
    ctx->bitCountHigh += len >> 29;

    while (len && ctx->buffered) {
      putByte(ctx, *p++);
      --len;
    }
    uint32_t words[16];
    while (len >= 64) {
      for (int j = 0; j < 16; ++j) words[j] = load(p + 4 * j);
      Block(ctx, words);
      p += 64;
      len -= 64;
    }
    while (len--) putByte(ctx, *p++);
  }

  // Pads the message and runs the last block with the 64-bit bit count in
  // its last two words (low word first for little-endian digests).
  static void finish(Ctx* ctx) {
    uint32_t low = ctx->bitCountLow, high = ctx->bitCountHigh;
    putByte(ctx, 0x80);
    while (ctx->buffered != 56) putByte(ctx, 0);
    ctx->block[14] = BigEndian ? high : low;
    ctx->block[15] = BigEndian ? low : high;
    Block(ctx, ctx->block);
    ctx->buffered = 0;
  }
};

// Clears a context so that no message material stays in memory.
inline void genDigestWipe(void* p, std::size_t len) {
  volatile unsigned char* w = static_cast<volatile unsigned char*>(p);
  for (std::size_t i = 0; i < len; ++i) w[i] = 0;
}
