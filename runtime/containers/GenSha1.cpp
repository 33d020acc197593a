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

#define GEN_SHA1_CH(b, c, d) (d ^ (b & (c ^ d)))
#define GEN_SHA1_PARITY(b, c, d) (b ^ c ^ d)
#define GEN_SHA1_MAJ(b, c, d) ((b & c) | (d & (b | c)))
// One round: the five words rotate by renaming, so no moves are needed.
#define GEN_SHA1_ROUND(a, b, c, d, e, f, k, w) \
  e += rotl(a, 5) + f(b, c, d) + (k) + (w);     \
  b = rotl(b, 30)
#define GEN_SHA1_FIVE(f, k, t)                           \
  GEN_SHA1_ROUND(a, b, c, d, e, f, k, word(W, (t)));     \
  GEN_SHA1_ROUND(e, a, b, c, d, f, k, word(W, (t) + 1)); \
  GEN_SHA1_ROUND(d, e, a, b, c, f, k, word(W, (t) + 2)); \
  GEN_SHA1_ROUND(c, d, e, a, b, f, k, word(W, (t) + 3)); \
  GEN_SHA1_ROUND(b, c, d, e, a, f, k, word(W, (t) + 4))

// Message schedule word t, kept in a ring of 16 words.
inline uint32_t word(uint32_t* W, int t) {
  if (t < 16) return W[t];
  uint32_t w = rotl(W[(t - 3) & 15] ^ W[(t - 8) & 15] ^ W[(t - 14) & 15] ^ W[t & 15], 1);
  W[t & 15] = w;
  return w;
}

void sha1Block(GenSha1Ctx* ctx, const uint32_t* M) {
  uint32_t W[16];
  for (int t = 0; t < 16; ++t) W[t] = M[t];
  uint32_t a = ctx->H0, b = ctx->H1, c = ctx->H2, d = ctx->H3, e = ctx->H4;
  for (int t = 0; t < 20; t += 5) {
    GEN_SHA1_FIVE(GEN_SHA1_CH, 0x5a827999u, t);
  }
  for (int t = 20; t < 40; t += 5) {
    GEN_SHA1_FIVE(GEN_SHA1_PARITY, 0x6ed9eba1u, t);
  }
  for (int t = 40; t < 60; t += 5) {
    GEN_SHA1_FIVE(GEN_SHA1_MAJ, 0x8f1bbcdcu, t);
  }
  for (int t = 60; t < 80; t += 5) {
    GEN_SHA1_FIVE(GEN_SHA1_PARITY, 0xca62c1d6u, t);
  }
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
