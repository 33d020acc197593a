#include "sec/SecDES.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "log/ULog.h"

namespace {

// ---- FIPS 46-3 tables (bit numbers count from 1, bit 1 the most
// significant bit of the first byte) ----

constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// S-boxes, 4 rows of 16 columns each.
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3, 4, 9,  7,  2,  13, 12, 0,  5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6, 9, 11, 5,  0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7, 0, 9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5, 2, 12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6, 15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3, 14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8, 5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4, 7,
     13, 1,  5,  0,  15, 10, 3,  9, 8, 6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1, 14, 2,  13, 6,  15, 0,  9, 10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0, 13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3,  8, 9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9,  5, 15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7,  5,  10, 6, 1, 13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7,  9,  5,  0,  15, 14, 2, 3,  12},
    {13, 2,  8, 4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5, 6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8, 2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Rotation of the key schedule per round: 0 rotates by one bit, 1 by two.
constexpr uint8_t kRotation[16] = {0, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 0};

// The weak keys (first four) and the six pairs of semi-weak keys.
constexpr unsigned char kWeakKeys[16][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E}, {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE}, {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1}, {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1}, {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE}, {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E}, {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}, {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

// ---- Derived tables ----
//
// Inside the rounds a 32-bit half holds its DES bit k (1..32) at word bit
// (k + 2) mod 32. Then the six bits that feed S-box j (the expansion's
// window, half bits 4j-4 .. 4j+1) sit at word bits 4j-2 .. 4j+3: the odd
// boxes at 2, 10, 18, 26 and, after a rotation right by 4, the even boxes at
// the same places. Bit m of a 6-bit index is window bit m + 1.

// Odd-parity form of every byte.
struct ParityTable {
  unsigned char v[256];
  constexpr ParityTable() : v() {
    for (int x = 0; x < 256; ++x) {
      int ones = 0;
      for (int b = 1; b < 8; ++b) ones += (x >> b) & 1;
      v[x] = static_cast<unsigned char>((x & 0xFE) | ((ones & 1) ? 0 : 1));
    }
  }
};
constexpr ParityTable kParity;

// The S-boxes merged with the P permutation: entry v of table j is the f
// output (in the word layout above) of box j + 1 for the 6-bit index v.
struct SpTables {
  uint32_t t[8][64];
  constexpr SpTables() : t() {
    int dest[32] = {};  // f output bit (0-based) of each bit before P
    for (int i = 0; i < 32; ++i) dest[kP[i] - 1] = i;
    for (int j = 0; j < 8; ++j) {
      for (int v = 0; v < 64; ++v) {
        int row = ((v & 1) << 1) | ((v >> 5) & 1);
        int col = (((v >> 1) & 1) << 3) | (((v >> 2) & 1) << 2) | (((v >> 3) & 1) << 1) | ((v >> 4) & 1);
        int s = kS[j][row * 16 + col];
        uint32_t w = 0;
        for (int q = 0; q < 4; ++q)
          if ((s >> (3 - q)) & 1) w |= 1u << ((dest[4 * j + q] + 3) % 32);
        t[j][v] = w;
      }
    }
  }
};
constexpr SpTables kSP;

// PC-2 as 8 tables of 64 words. The key halves C and D (28 bits each, bit i
// of the half at word bit i - 1) each give 24 bits to PC-2; group g takes
// six of them (tables 0-3 from C, 4-7 from D). An entry gives the round-key
// bits of its group in a staging layout: per half, box 1 (or 5) at bits
// 0..5, box 3 (7) at 8..13, box 2 (6) at 16..21, box 4 (8) at 24..29.
struct Pc2Tables {
  uint8_t group[8][6];
  uint32_t t[8][64];
  constexpr Pc2Tables() : group(), t() {
    int roundKeyBit[56] = {};  // 0-based round-key bit of each C/D bit, or -1
    for (int b = 0; b < 56; ++b) roundKeyBit[b] = -1;
    for (int i = 0; i < 48; ++i) roundKeyBit[kPC2[i] - 1] = i;
    for (int half = 0; half < 2; ++half) {
      int n = 0;
      for (int pos = 0; pos < 28; ++pos) {
        if (roundKeyBit[28 * half + pos] < 0) continue;
        group[4 * half + n / 6][n % 6] = static_cast<uint8_t>(pos);
        ++n;
      }
    }
    for (int g = 0; g < 8; ++g) {
      for (int v = 0; v < 64; ++v) {
        uint32_t w = 0;
        for (int m = 0; m < 6; ++m) {
          if (!((v >> m) & 1)) continue;
          int i = roundKeyBit[group[g][m] + (g < 4 ? 0 : 28)];
          int box = (i / 6) & 3;
          int offset = ((box & 1) ? 16 : 0) + ((box & 2) ? 8 : 0);
          w |= 1u << (offset + i % 6);
        }
        t[g][v] = w;
      }
    }
  }
};
constexpr Pc2Tables kPC2T;

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void store32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

inline int keyBit(const unsigned char key[8], int n) { return (key[(n - 1) >> 3] >> (7 - ((n - 1) & 7))) & 1; }

inline uint32_t pc2Index(uint32_t half, const uint8_t* group) {
  uint32_t v = 0;
  for (int m = 0; m < 6; ++m) v |= ((half >> group[m]) & 1u) << m;
  return v;
}

// Swaps the bits of a at (mask << n) with the bits of b at mask.
inline void swapBits(uint32_t& a, uint32_t& b, int n, uint32_t mask) {
  uint32_t t = ((a >> n) ^ b) & mask;
  b ^= t;
  a ^= t << n;
}

// Initial permutation: afterwards block[0] holds L0 and block[1] R0, in the
// rotated layout of the rounds.
inline void initialPermutation(uint32_t block[2]) {
  uint32_t l = block[0], r = block[1];
  swapBits(r, l, 4, 0x0f0f0f0fu);
  swapBits(l, r, 16, 0x0000ffffu);
  swapBits(r, l, 2, 0x33333333u);
  swapBits(l, r, 8, 0x00ff00ffu);
  swapBits(r, l, 1, 0x55555555u);
  block[0] = rotl(r, 3);
  block[1] = rotl(l, 3);
}

// Final permutation, the inverse of the one above.
inline void finalPermutation(uint32_t block[2]) {
  uint32_t r = rotr(block[0], 3), l = rotr(block[1], 3);
  swapBits(r, l, 1, 0x55555555u);
  swapBits(l, r, 8, 0x00ff00ffu);
  swapBits(r, l, 2, 0x33333333u);
  swapBits(l, r, 16, 0x0000ffffu);
  swapBits(r, l, 4, 0x0f0f0f0fu);
  block[0] = l;
  block[1] = r;
}

inline uint32_t feistel(uint32_t r, const uint32_t* k) {
  uint32_t u = r ^ k[0];
  uint32_t t = rotr(r, 4) ^ k[1];
  return kSP.t[0][(u >> 2) & 63] ^ kSP.t[2][(u >> 10) & 63] ^ kSP.t[4][(u >> 18) & 63] ^ kSP.t[6][(u >> 26) & 63] ^
         kSP.t[1][(t >> 2) & 63] ^ kSP.t[3][(t >> 10) & 63] ^ kSP.t[5][(t >> 18) & 63] ^ kSP.t[7][(t >> 26) & 63];
}

// ---- CBC ----

struct CbcTexts {
  const char* name;      // for the messages this module adds
  const char* nullInput;
  const char* badLength;
  const char* badIv;
};
constexpr CbcTexts kDesTexts = {"secDES", "Invalid NULL input for secDES", "Invalid input inLen for secDES",
                                "Invalid NULL input ivec for secDES CBCmode"};
constexpr CbcTexts k3DesTexts = {"sec3DES", "Invalid NULL input for sec3DES", "Invalid input inLen for sec3DES",
                                 "Invalid input ivec for sec3DES"};

// Checks the arguments in their fixed order (input, length, output, mode,
// IV) and runs the chain with the block function. modeOk tells a mode this
// operation provides; modeText gives the refusal of any other.
template <class Block>
unsigned char* cbc(const CbcTexts& tx, const unsigned char* in, int inLen, int minLen, int enc, unsigned char iv[8],
                   unsigned char* out, bool modeOk, const char* modeText, bool writeBack, Block block) {
  if (!in) {
    ULOG(LOG_MIN, APP, "%s", tx.nullInput);
    return nullptr;
  }
  if (inLen < minLen) {
    ULOG(LOG_MIN, APP, "%s", tx.badLength);
    return nullptr;
  }
  const size_t outLen = (static_cast<size_t>(inLen) + 7) / 8 * 8;
  unsigned char* own = nullptr;
  if (!out) {
    own = static_cast<unsigned char*>(std::malloc(outLen ? outLen : 1));
    if (!own) {
      ULOG(LOG_MIN, APP, "%s : out of memory(%zu)", tx.name, outLen);
      return nullptr;
    }
  }
  auto refuse = [own](const char* text) -> unsigned char* {
    std::free(own);
    ULOG(LOG_MIN, APP, "%s", text);
    return nullptr;
  };
  if (!modeOk) return refuse(modeText);
  if (!iv) return refuse(tx.badIv);
  if (!enc && inLen % 8 != 0) {
    std::free(own);
    ULOG(LOG_MIN, APP, "%s : decrypt length(%d) not a multiple of 8", tx.name, inLen);
    return nullptr;
  }
  unsigned char* dst = own ? own : out;
  uint32_t v0 = load32(iv), v1 = load32(iv + 4);
  const size_t total = static_cast<size_t>(inLen);
  for (size_t off = 0; off < total; off += 8) {
    uint32_t b[2];
    if (enc) {
      unsigned char p[8] = {};
      std::memcpy(p, in + off, total - off < 8 ? total - off : 8);
      b[0] = load32(p) ^ v0;
      b[1] = load32(p + 4) ^ v1;
      block(b);
      v0 = b[0];
      v1 = b[1];
    } else {
      uint32_t c0 = load32(in + off), c1 = load32(in + off + 4);
      b[0] = c0;
      b[1] = c1;
      block(b);
      b[0] ^= v0;
      b[1] ^= v1;
      v0 = c0;
      v1 = c1;
    }
    store32(dst + off, b[0]);
    store32(dst + off + 4, b[1]);
  }
  if (writeBack) {
    store32(iv, v0);
    store32(iv + 4, v1);
  }
  return dst;
}

}  // namespace

void secDESSetOddParity(unsigned char key[8]) {
  for (int i = 0; i < 8; ++i) key[i] = kParity.v[key[i]];
}

int secDESCheckParity(const unsigned char key[8]) {
  for (int i = 0; i < 8; ++i)
    if (key[i] != kParity.v[key[i]]) return 0;
  return 1;
}

int secDESIsWeakKey(const unsigned char key[8]) {
  for (const auto& w : kWeakKeys)
    if (std::memcmp(w, key, 8) == 0) return 1;
  return 0;
}

int secDESSetKey(const unsigned char key[8], SecDESKeySchedule* ks, int check) {
  if (check) {
    if (!secDESCheckParity(key)) return -1;
    if (secDESIsWeakKey(key)) return -2;
  }
  uint32_t c = 0, d = 0;
  for (int i = 0; i < 28; ++i) {
    c |= static_cast<uint32_t>(keyBit(key, kPC1[i])) << i;
    d |= static_cast<uint32_t>(keyBit(key, kPC1[28 + i])) << i;
  }
  for (int r = 0; r < 16; ++r) {
    const int n = kRotation[r] ? 2 : 1;
    c = ((c >> n) | (c << (28 - n))) & 0x0fffffffu;
    d = ((d >> n) | (d << (28 - n))) & 0x0fffffffu;
    uint32_t cw = 0, dw = 0;
    for (int g = 0; g < 4; ++g) {
      cw |= kPC2T.t[g][pc2Index(c, kPC2T.group[g])];
      dw |= kPC2T.t[4 + g][pc2Index(d, kPC2T.group[4 + g])];
    }
    ks->k[2 * r] = ((cw & 0x3f3fu) << 2) | ((dw & 0x3f3fu) << 18);
    ks->k[2 * r + 1] = (((cw >> 16) & 0x3f3fu) << 2) | (((dw >> 16) & 0x3f3fu) << 18);
  }
  OPENSSL_cleanse(&c, sizeof c);
  OPENSSL_cleanse(&d, sizeof d);
  return 0;
}

void secDESRounds(uint32_t block[2], const SecDESKeySchedule& ks, int enc) {
  uint32_t l = block[0], r = block[1];
  for (int i = 0; i < 16; ++i) {
    const int round = enc ? i : 15 - i;
    l ^= feistel(r, &ks.k[2 * round]);
    uint32_t t = l;
    l = r;
    r = t;
  }
  block[0] = r;
  block[1] = l;
}

void secDESEncryptBlock(uint32_t block[2], const SecDESKeySchedule& ks, int enc) {
  initialPermutation(block);
  secDESRounds(block, ks, enc);
  finalPermutation(block);
}

void secDES3Block(uint32_t block[2], const SecDESKeySchedule& ks1, const SecDESKeySchedule& ks2,
                  const SecDESKeySchedule& ks3, int enc) {
  initialPermutation(block);
  if (enc) {
    secDESRounds(block, ks1, 1);
    secDESRounds(block, ks2, 0);
    secDESRounds(block, ks3, 1);
  } else {
    secDESRounds(block, ks3, 0);
    secDESRounds(block, ks2, 1);
    secDESRounds(block, ks1, 0);
  }
  finalPermutation(block);
}

unsigned char* secDES(const unsigned char* in, int inLen, const SecDESKeySchedule& ks, int enc, unsigned char iv[8],
                      unsigned char* out, int mode) {
  const bool ok = mode == 1 || mode == 4;
  const char* refusal = (mode >= 0 && mode <= 4) ? "under construction for secDES" : "Invalid Mode input for secDES";
  return cbc(kDesTexts, in, inLen, 0, enc, iv, out, ok, refusal, mode == 1,
             [&](uint32_t b[2]) { secDESEncryptBlock(b, ks, enc); });
}

unsigned char* sec3DES(const unsigned char* in, int inLen, const SecDESKeySchedule& ks1,
                       const SecDESKeySchedule& ks2, const SecDESKeySchedule& ks3, int enc, unsigned char iv[8],
                       unsigned char* out, int mode) {
  const bool ok = mode == 5 || mode == 6;
  return cbc(k3DesTexts, in, inLen, 1, enc, iv, out, ok, "Invalid input mode for sec3DES", mode == 5,
             [&](uint32_t b[2]) { secDES3Block(b, ks1, ks2, ks3, enc); });
}
