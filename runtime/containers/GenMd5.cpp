/*
 * Computes MD5 digests, either in steps (genMd5Init, any number of genMd5Update calls,
 * genMd5Final) or in one call through genMd5Digest. Updating and finishing go through
 * GenDigestBlock, which is given md5Block as its block function; the running state is A to D in
 * the context.
 */
#include "containers/GenMd5.h"

#include <cstring>

#include "containers/GenDigestBlock.h"

namespace {

// Shared by the calls on this thread that pass no output buffer; the next such call overwrites it.
thread_local unsigned char tMd5Result[kGenMd5Len];

// kT[i] belongs to step i, so the order of the entries is part of the result.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// s must lie in 1 to 31, as a shift by 32 is undefined; the steps use 4 to 23.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Expands to two statements, so it needs braces under an if or a loop. Only the first register
// argument changes.
#define GEN_MD5_STEP(f, a, b, c, d, x, t, s) \
  a += f(b, c, d) + (x) + (t);               \
  a = rotl(a, s) + b
// Bitwise choice: a set bit in x takes y, a clear one takes z. G does the same with z choosing
// between x and y.
#define GEN_MD5_F(x, y, z) (z ^ (x & (y ^ z)))
#define GEN_MD5_G(x, y, z) (y ^ (z & (x ^ y)))
#define GEN_MD5_H(x, y, z) (x ^ y ^ z)
#define GEN_MD5_I(x, y, z) (y ^ (x | ~z))

void md5Block(GenMd5Ctx* ctx, const uint32_t* X) {
  uint32_t a = ctx->A, b = ctx->B, c = ctx->C, d = ctx->D;
  for (int i = 0; i < 16; i += 4) {
    // The register roles rotate, so four steps update a, d, c and b once each and the names line
    // up again for the next pass.
    GEN_MD5_STEP(GEN_MD5_F, a, b, c, d, X[i], kT[i], 7);
    GEN_MD5_STEP(GEN_MD5_F, d, a, b, c, X[i + 1], kT[i + 1], 12);
    GEN_MD5_STEP(GEN_MD5_F, c, d, a, b, X[i + 2], kT[i + 2], 17);
    GEN_MD5_STEP(GEN_MD5_F, b, c, d, a, X[i + 3], kT[i + 3], 22);
  }
  for (int i = 16; i < 32; i += 4) {
    // For i = 16 the four indices are 1, 6, 11 and 0. The mask wraps them within the 16 words, and
    // the round uses each word once.
    GEN_MD5_STEP(GEN_MD5_G, a, b, c, d, X[(5 * i + 1) & 15], kT[i], 5);
    GEN_MD5_STEP(GEN_MD5_G, d, a, b, c, X[(5 * i + 6) & 15], kT[i + 1], 9);
    GEN_MD5_STEP(GEN_MD5_G, c, d, a, b, X[(5 * i + 11) & 15], kT[i + 2], 14);
    GEN_MD5_STEP(GEN_MD5_G, b, c, d, a, X[(5 * i + 16) & 15], kT[i + 3], 20);
  }
  for (int i = 32; i < 48; i += 4) {
    GEN_MD5_STEP(GEN_MD5_H, a, b, c, d, X[(3 * i + 5) & 15], kT[i], 4);
    GEN_MD5_STEP(GEN_MD5_H, d, a, b, c, X[(3 * i + 8) & 15], kT[i + 1], 11);
    GEN_MD5_STEP(GEN_MD5_H, c, d, a, b, X[(3 * i + 11) & 15], kT[i + 2], 16);
    GEN_MD5_STEP(GEN_MD5_H, b, c, d, a, X[(3 * i + 14) & 15], kT[i + 3], 23);
  }
  for (int i = 48; i < 64; i += 4) {
    GEN_MD5_STEP(GEN_MD5_I, a, b, c, d, X[(7 * i) & 15], kT[i], 6);
    GEN_MD5_STEP(GEN_MD5_I, d, a, b, c, X[(7 * i + 7) & 15], kT[i + 1], 10);
    GEN_MD5_STEP(GEN_MD5_I, c, d, a, b, X[(7 * i + 14) & 15], kT[i + 2], 15);
    GEN_MD5_STEP(GEN_MD5_I, b, c, d, a, X[(7 * i + 21) & 15], kT[i + 3], 21);
  }
  // Adding to the incoming state, not replacing it, chains each block to those before it.
  ctx->A += a;
  ctx->B += b;
  ctx->C += c;
  ctx->D += d;
}

using Digest = GenDigestBlock<GenMd5Ctx, false, md5Block>;

}  // namespace

void genMd5Init(GenMd5Ctx* ctx) {
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->A = 0x67452301;
  ctx->B = 0xefcdab89;
  ctx->C = 0x98badcfe;
  ctx->D = 0x10325476;
}

void genMd5Update(GenMd5Ctx* ctx, const void* data, uint32_t len) {
  Digest::update(ctx, data, len);
}

void genMd5Final(unsigned char out[kGenMd5Len], GenMd5Ctx* ctx) {
  Digest::finish(ctx);
  Digest::store(out, ctx->A);
  Digest::store(out + 4, ctx->B);
  Digest::store(out + 8, ctx->C);
  Digest::store(out + 12, ctx->D);
}

// Handles whole 64-byte blocks only and adds no padding: 130 bytes run two blocks and leave the
// last 2 bytes out.
void genMd5Transform(GenMd5Ctx* ctx, const uint32_t* words, uint32_t byteCount) {
  for (uint32_t n = byteCount / 64; n; --n, words += 16) md5Block(ctx, words);
}

unsigned char* genMd5Digest(const void* data, int32_t len, unsigned char* out) {
  unsigned char* dst = out ? out : tMd5Result;
  GenMd5Ctx ctx;
  genMd5Init(&ctx);
  // A zero or negative length never reads data and gives the digest of an empty message.
  if (len > 0) genMd5Update(&ctx, data, static_cast<uint32_t>(len));
  genMd5Final(dst, &ctx);
  genDigestWipe(&ctx, sizeof(ctx));  // leave no message material on the stack
  return dst;
}
