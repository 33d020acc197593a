#include "containers/GenSha1.h"

#include <cstddef>

#include "containers/GenDigestBlock.h"

namespace {

thread_local unsigned char tSha1Result[kGenSha1Len];

inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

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

using Digest = GenDigestBlock<GenSha1Ctx, true, sha1Block>;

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
  Digest::update(ctx, data, len);
}

void genSha1Final(unsigned char out[kGenSha1Len], GenSha1Ctx* ctx) {
  Digest::finish(ctx);
  Digest::store(out, ctx->H0);
  Digest::store(out + 4, ctx->H1);
  Digest::store(out + 8, ctx->H2);
  Digest::store(out + 12, ctx->H3);
  Digest::store(out + 16, ctx->H4);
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
  genDigestWipe(&ctx, sizeof(ctx));  // leave no message material on the stack
  return dst;
}
