#include "containers/GenSha1.h"

#include <cstddef>

namespace {

thread_local unsigned char tSha1Result[kGenSha1Len];

inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

inline uint32_t loadBe(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void storeBe(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

void sha1Block(GenSha1Ctx* ctx, const uint32_t* M) {
  uint32_t W[80];
  for (int t = 0; t < 16; ++t) W[t] = M[t];
  for (int t = 16; t < 80; ++t) W[t] = rotl(W[t - 3] ^ W[t - 8] ^ W[t - 14] ^ W[t - 16], 1);
  uint32_t a = ctx->H0, b = ctx->H1, c = ctx->H2, d = ctx->H3, e = ctx->H4;
  auto round = [&](uint32_t f, uint32_t k, uint32_t w) {
    uint32_t temp = rotl(a, 5) + f + e + k + w;
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  };
  for (int t = 0; t < 20; ++t) round((b & c) | (~b & d), 0x5a827999, W[t]);
  for (int t = 20; t < 40; ++t) round(b ^ c ^ d, 0x6ed9eba1, W[t]);
  for (int t = 40; t < 60; ++t) round((b & c) | (b & d) | (c & d), 0x8f1bbcdc, W[t]);
  for (int t = 60; t < 80; ++t) round(b ^ c ^ d, 0xca62c1d6, W[t]);
  ctx->H0 += a;
  ctx->H1 += b;
  ctx->H2 += c;
  ctx->H3 += d;
  ctx->H4 += e;
}

// Puts one byte into the block buffer; runs the block when it is full.
inline void putByte(GenSha1Ctx* ctx, unsigned char byte) {
  uint32_t i = ctx->buffered++;
  uint32_t shift = (3 - (i & 3)) * 8;
  uint32_t& w = ctx->block[i >> 2];
  w = (w & ~(0xffu << shift)) | (uint32_t(byte) << shift);
  if (ctx->buffered == 64) {
    sha1Block(ctx, ctx->block);
    ctx->buffered = 0;
  }
}

}  // namespace

void genSha1Init(GenSha1Ctx* ctx) {
  ctx->H0 = 0x67452301;
  ctx->H1 = 0xefcdab89;
  ctx->H2 = 0x98badcfe;
  ctx->H3 = 0x10325476;
  ctx->H4 = 0xc3d2e1f0;
  ctx->bitCountLow = 0;
  ctx->bitCountHigh = 0;
  ctx->buffered = 0;
}

void genSha1Update(GenSha1Ctx* ctx, const void* data, uint32_t len) {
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
  uint32_t M[16];
  while (len >= 64) {
    for (int j = 0; j < 16; ++j) M[j] = loadBe(p + 4 * j);
    sha1Block(ctx, M);
    p += 64;
    len -= 64;
  }
  while (len--) putByte(ctx, *p++);
}

void genSha1Final(unsigned char out[kGenSha1Len], GenSha1Ctx* ctx) {
  uint32_t low = ctx->bitCountLow, high = ctx->bitCountHigh;
  putByte(ctx, 0x80);
  while (ctx->buffered != 56) putByte(ctx, 0);
  ctx->block[14] = high;
  ctx->block[15] = low;
  sha1Block(ctx, ctx->block);
  ctx->buffered = 0;
  storeBe(out, ctx->H0);
  storeBe(out + 4, ctx->H1);
  storeBe(out + 8, ctx->H2);
  storeBe(out + 12, ctx->H3);
  storeBe(out + 16, ctx->H4);
}

void genSha1Transform(GenSha1Ctx* ctx, const uint32_t* words, uint32_t byteCount) {
  for (uint32_t n = byteCount / 64; n; --n, words += 16) sha1Block(ctx, words);
}

unsigned char* genSha1Digest(const void* data, int32_t len, unsigned char* out) {
  unsigned char* dst = out ? out : tSha1Result;
  GenSha1Ctx ctx;
  genSha1Init(&ctx);
  if (len > 0) genSha1Update(&ctx, data, static_cast<uint32_t>(len));
  genSha1Final(dst, &ctx);
  // Leave no message material on the stack.
  volatile unsigned char* wipe = reinterpret_cast<volatile unsigned char*>(&ctx);
  for (std::size_t i = 0; i < sizeof(ctx); ++i) wipe[i] = 0;
  return dst;
}
