// Constant tables of the two AES cores of the runtime, generated once at
// compile time from the AES S-box (itself computed from the multiplicative
// inverse in GF(2^8) and the affine map). Internal to runtime/sec: no table
// crosses the interface of either core.
#pragma once
#include <cstdint>

namespace secaes {

constexpr uint32_t rotr(uint32_t x, unsigned n) { return n == 0 ? x : (x >> n) | (x << (32u - n)); }

inline uint32_t load32be(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void store32be(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

struct AesTables {
  uint8_t s[256];       // S-box
  uint8_t si[256];      // inverse S-box
  uint32_t te[4][256];  // te[0][x] = (2·S[x], S[x], S[x], 3·S[x]); te[k] = rotr(te[0], 8k)
  uint32_t td[4][256];  // td[0][x] = (14·Si[x], 9·Si[x], 13·Si[x], 11·Si[x]); td[k] = rotr(td[0], 8k)
  uint32_t te4[256];    // S[x] in all four bytes
  uint32_t td4[256];    // Si[x] in all four bytes
  uint8_t rcon[10];     // 0x01, 0x02, ..., 0x1B, 0x36

  static constexpr uint8_t xtime(uint8_t a) {
    return static_cast<uint8_t>((a << 1) ^ ((a & 0x80u) ? 0x1Bu : 0x00u));
  }
  static constexpr uint8_t mul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
      if (b & 1u) r = static_cast<uint8_t>(r ^ a);
      a = xtime(a);
      b = static_cast<uint8_t>(b >> 1);
    }
    return r;
  }
  static constexpr uint32_t word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return (static_cast<uint32_t>(b0) << 24) | (static_cast<uint32_t>(b1) << 16) | (static_cast<uint32_t>(b2) << 8) |
           b3;
  }

  constexpr AesTables() : s(), si(), te(), td(), te4(), td4(), rcon() {
    // Powers of the generator 3 give the logarithms, and with them the inverses.
    uint8_t expo[256] = {};
    uint8_t logt[256] = {};
    uint8_t p = 1;
    for (int i = 0; i < 255; ++i) {
      expo[i] = p;
      logt[p] = static_cast<uint8_t>(i);
      p = static_cast<uint8_t>(p ^ xtime(p));  // p·3
    }
    for (int x = 0; x < 256; ++x) {
      uint8_t inv = x == 0 ? 0 : expo[(255 - logt[x]) % 255];
      uint8_t b = inv;
      uint8_t r = b;
      for (int k = 0; k < 4; ++k) {
        b = static_cast<uint8_t>((b << 1) | (b >> 7));
        r = static_cast<uint8_t>(r ^ b);
      }
      s[x] = static_cast<uint8_t>(r ^ 0x63u);
    }
    for (int x = 0; x < 256; ++x) si[s[x]] = static_cast<uint8_t>(x);
    for (int x = 0; x < 256; ++x) {
      uint8_t a = s[x], b = si[x];
      te[0][x] = word(mul(a, 2), a, a, mul(a, 3));
      td[0][x] = word(mul(b, 14), mul(b, 9), mul(b, 13), mul(b, 11));
      for (unsigned k = 1; k < 4; ++k) {
        te[k][x] = rotr(te[0][x], 8 * k);
        td[k][x] = rotr(td[0][x], 8 * k);
      }
      te4[x] = word(a, a, a, a);
      td4[x] = word(b, b, b, b);
    }
    uint8_t c = 1;
    for (int i = 0; i < 10; ++i) {
      rcon[i] = c;
      c = xtime(c);
    }
  }
};

// The one instance, built by the compiler.
inline constexpr AesTables kAesTables{};

}  // namespace secaes
