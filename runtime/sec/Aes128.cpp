/*
 * Encrypts and decrypts single 16-byte blocks with AES-128 by table lookup, and adds small helpers
 * for XOR, counters, hex text and code lookup. A key is first expanded into a schedule for one
 * direction, and the block functions only read it, so one schedule serves many blocks. The
 * direction must match the block function: a decryption schedule holds reversed and transformed
 * round keys, and nothing here checks for a mix-up. Schedules from the two allocating functions go
 * back through aes128_free_schedule.
 */
#include "sec/Aes128.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "sec/AesTables.h"

using secaes::kAesTables;
using secaes::load32be;
using secaes::rotr;
using secaes::store32be;

namespace {

constexpr int kKeyLen = 16;
constexpr int kRounds = 10;

// Only the first table of each set is used; the other three byte positions come from rotating its
// entries by 8, 16 and 24 bits.
const uint32_t* const Te = kAesTables.te[0];
const uint32_t* const Td = kAesTables.td[0];
const uint8_t* const Si = kAesTables.si;

inline uint32_t b3(uint32_t w) { return w >> 24; }
inline uint32_t b2(uint32_t w) { return (w >> 16) & 0xFFu; }
inline uint32_t b1(uint32_t w) { return (w >> 8) & 0xFFu; }
inline uint32_t b0(uint32_t w) { return w & 0xFFu; }
// The S-box byte sits in bits 8-15 of Te.
inline uint32_t sbox(uint32_t x) { return (Te[x] >> 8) & 0xFFu; }

inline uint32_t subWord(uint32_t w) {
  return (sbox(b3(w)) << 24) | (sbox(b2(w)) << 16) | (sbox(b1(w)) << 8) | sbox(b0(w));
}

inline uint32_t invMixColumns(uint32_t w) {
  // Td has the inverse S-box built in, so going through sbox first cancels it and leaves the
  // column mixing alone.
  return Td[sbox(b3(w))] ^ rotr(Td[sbox(b2(w))], 8) ^ rotr(Td[sbox(b1(w))], 16) ^ rotr(Td[sbox(b0(w))], 24);
}

aes128_schedule* newSchedule(const uint8_t* key, int keyLen, void (*fill)(aes128_schedule*, const uint8_t*)) {
  // Null stands for a missing key, a wrong length or failed allocation alike.
  if (!key || keyLen != kKeyLen) return nullptr;
  auto* ks = static_cast<aes128_schedule*>(std::malloc(sizeof(aes128_schedule)));
  if (!ks) return nullptr;
  fill(ks, key);
  return ks;
}

}  // namespace

void aes128_set_encrypt_key(aes128_schedule* ks, const uint8_t key[16]) {
  uint32_t* w = ks->w;
  for (int i = 0; i < 4; ++i) w[i] = load32be(key + 4 * i);
  for (int i = 4; i < 44; ++i) {
    uint32_t t = w[i - 1];
    // Every fourth word is rotated left by one byte, substituted and given a round constant in its
    // top byte: i = 4 takes rcon[0], i = 40 takes rcon[9].
    if (i % 4 == 0) t = subWord(rotr(t, 24)) ^ (static_cast<uint32_t>(kAesTables.rcon[i / 4 - 1]) << 24);
    w[i] = w[i - 4] ^ t;
  }
}

void aes128_set_decrypt_key(aes128_schedule* ks, const uint8_t key[16]) {
  aes128_set_encrypt_key(ks, key);
  uint32_t* w = ks->w;
  // Swaps round key 0 with 10, 1 with 9, and so on; key 5 stays in the middle.
  for (int i = 0, j = 4 * kRounds; i < j; i += 4, j -= 4)
    for (int k = 0; k < 4; ++k) {
      uint32_t t = w[i + k];
      w[i + k] = w[j + k];
      w[j + k] = t;
    }
  // The first and last round keys are left out because no column mixing lies next to them.
  // Transforming the rest lets decryption run its steps in the same order as encryption.
  for (int i = 4; i < 4 * kRounds; ++i) w[i] = invMixColumns(w[i]);
}

// OPENSSL_cleanse is used because a plain memset just before free may be optimised away.
void aes128_wipe_schedule(aes128_schedule* ks) { OPENSSL_cleanse(ks, sizeof(*ks)); }

aes128_schedule* aes128_new_encrypt_schedule(const uint8_t* key, int keyLen) {
  return newSchedule(key, keyLen, aes128_set_encrypt_key);
}

aes128_schedule* aes128_new_decrypt_schedule(const uint8_t* key, int keyLen) {
  return newSchedule(key, keyLen, aes128_set_decrypt_key);
}

void aes128_free_schedule(aes128_schedule* ks) {
  if (!ks) return;
  aes128_wipe_schedule(ks);
  std::free(ks);
}

void aes128_encrypt(const aes128_schedule* ks, const uint8_t in[16], uint8_t out[16]) {
  const uint32_t* rk = ks->w;
  uint32_t s0 = load32be(in) ^ rk[0], s1 = load32be(in + 4) ^ rk[1], s2 = load32be(in + 8) ^ rk[2],
           s3 = load32be(in + 12) ^ rk[3];
  // Nine full rounds. A table entry combines substitution and column mixing, and the staggered s
  // indices do the row shift. Each new word reads all four old ones, hence the t copies.
  for (int r = 1; r < kRounds; ++r) {
    rk += 4;
    uint32_t t0 = Te[b3(s0)] ^ rotr(Te[b2(s1)], 8) ^ rotr(Te[b1(s2)], 16) ^ rotr(Te[b0(s3)], 24) ^ rk[0];
    uint32_t t1 = Te[b3(s1)] ^ rotr(Te[b2(s2)], 8) ^ rotr(Te[b1(s3)], 16) ^ rotr(Te[b0(s0)], 24) ^ rk[1];
    uint32_t t2 = Te[b3(s2)] ^ rotr(Te[b2(s3)], 8) ^ rotr(Te[b1(s0)], 16) ^ rotr(Te[b0(s1)], 24) ^ rk[2];
    uint32_t t3 = Te[b3(s3)] ^ rotr(Te[b2(s0)], 8) ^ rotr(Te[b1(s1)], 16) ^ rotr(Te[b0(s2)], 24) ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  // The final round has no column mixing, so it assembles plain S-box bytes.
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return ((sbox(b3(a)) << 24) | (sbox(b2(b)) << 16) | (sbox(b1(c)) << 8) | sbox(b0(d))) ^ k;
  };
  uint32_t o0 = last(s0, s1, s2, s3, rk[0]), o1 = last(s1, s2, s3, s0, rk[1]), o2 = last(s2, s3, s0, s1, rk[2]),
           o3 = last(s3, s0, s1, s2, rk[3]);
  // The input was fully loaded at the start, so in and out may be the same buffer.
  store32be(out, o0);
  store32be(out + 4, o1);
  store32be(out + 8, o2);
  store32be(out + 12, o3);
}

void aes128_decrypt(const aes128_schedule* ks, const uint8_t in[16], uint8_t out[16]) {
  const uint32_t* rk = ks->w;
  uint32_t s0 = load32be(in) ^ rk[0], s1 = load32be(in + 4) ^ rk[1], s2 = load32be(in + 8) ^ rk[2],
           s3 = load32be(in + 12) ^ rk[3];
  for (int r = 1; r < kRounds; ++r) {
    rk += 4;
    // The state words are taken in the opposite stagger to encryption, which undoes its row shift.
    uint32_t t0 = Td[b3(s0)] ^ rotr(Td[b2(s3)], 8) ^ rotr(Td[b1(s2)], 16) ^ rotr(Td[b0(s1)], 24) ^ rk[0];
    uint32_t t1 = Td[b3(s1)] ^ rotr(Td[b2(s0)], 8) ^ rotr(Td[b1(s3)], 16) ^ rotr(Td[b0(s2)], 24) ^ rk[1];
    uint32_t t2 = Td[b3(s2)] ^ rotr(Td[b2(s1)], 8) ^ rotr(Td[b1(s0)], 16) ^ rotr(Td[b0(s3)], 24) ^ rk[2];
    uint32_t t3 = Td[b3(s3)] ^ rotr(Td[b2(s2)], 8) ^ rotr(Td[b1(s1)], 16) ^ rotr(Td[b0(s0)], 24) ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return ((static_cast<uint32_t>(Si[b3(a)]) << 24) | (static_cast<uint32_t>(Si[b2(b)]) << 16) |
            (static_cast<uint32_t>(Si[b1(c)]) << 8) | Si[b0(d)]) ^
           k;
  };
  uint32_t o0 = last(s0, s3, s2, s1, rk[0]), o1 = last(s1, s0, s3, s2, rk[1]), o2 = last(s2, s1, s0, s3, rk[2]),
           o3 = last(s3, s2, s1, s0, rk[3]);
  store32be(out, o0);
  store32be(out + 4, o1);
  store32be(out + 8, o2);
  store32be(out + 12, o3);
}

void xor_block(const uint8_t* a, const uint8_t* b, uint8_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
}

void increment_counter(uint8_t block[16]) {
  // Big-endian increment: a tail of 01 FF becomes 02 00. The loop goes on only while a byte wraps
  // to 0, and a block of all FF ends as all zero.
  for (int i = 15; i >= 0; --i)
    if (++block[i] != 0) break;
}

const char* bool_text(uint32_t value) { return value ? "TRUE" : "FALSE"; }

void hex_to_bytes(const char* text, uint8_t* out, int n) {
  auto digit = [](char c) {
    unsigned v = static_cast<unsigned char>(c);
    // Upper case works too: 'A' lies 32 below 'a', and the mask removes that difference. Other
    // characters are not rejected but still yield some nibble.
    return static_cast<uint8_t>((v >= '0' && v <= '9' ? v - '0' : v - 'a' + 10u) & 0x0Fu);
  };
  if (n < 0) n = 0;
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((digit(text[2 * i]) << 4) | digit(text[2 * i + 1]));
  // The terminator means out needs n + 1 bytes; with n of 0 or less it is the only byte written.
  out[n] = 0;
}

int divisor_code(int base, int value) {
  static const int kValues[] = {1, 2, 3, 4, 5, 6, 8, 10, 12, 15, 20, 24, 30};
  static const uint8_t kCodes[3][14] = {
      {0, 1, 2, 3, 4, 5, 10, 6, 7, 8, 9, 10, 10, 10},
      {11, 12, 13, 14, 15, 16, 21, 17, 18, 19, 20, 21, 21, 21},
      {22, 23, 24, 25, 29, 26, 27, 29, 28, 29, 29, 29, 29, 29},
  };
  int row = base == 0 ? 0 : base == 11 ? 1 : base == 22 ? 2 : -1;
  if (row < 0) return -1;
  // Column 13 is the fallback for unlisted values. Base 11 with value 10 finds column 7 and
  // returns 17; value 7 is not listed and returns 21, a code that value 8 also gets.
  int col = 13;
  for (int i = 0; i < 13; ++i)
    if (kValues[i] == value) col = i;
  return kCodes[row][col];
}
