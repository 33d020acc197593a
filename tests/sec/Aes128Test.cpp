/*
 * Checks the AES-128 tables, key schedules and block calls, and the counter, XOR and text helpers,
 * against published values, OpenSSL EVP and hand-written cases. Hex texts become bytes through
 * hexBytes, pass through the cipher calls and come back through toHex for comparison. A schedule
 * serves one direction: what the encrypt setup fills goes to aes128_encrypt, what the decrypt
 * setup fills goes to aes128_decrypt. Schedules from the aes128_new calls are released with
 * aes128_free_schedule, while those on the stack are filled by the aes128_set calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sec/Aes128.h"
#include "sec/AesTables.h"
#include "sec/AesTestUtil.h"

using namespace aestest;

namespace {

// Entries of the S-box (FIPS-197 Figure 7) and the inverse S-box (FIPS-197
// Figure 14); the word tables follow from them.
TEST(AesTables, SboxEntriesAndDerivedWords) {
  const auto& t = secaes::kAesTables;
  struct Case {
    int x, s, si;
  } cases[] = {{0x00, 0x63, 0x52}, {0x01, 0x7c, 0x09}, {0x10, 0xca, 0x7c}, {0x53, 0xed, 0x50},
               {0x63, 0xfb, 0x00}, {0x9a, 0xb8, 0x37}, {0xfe, 0xbb, 0x0c}, {0xff, 0x16, 0x7d}};
  for (const auto& c : cases) {
    EXPECT_EQ(t.s[c.x], c.s) << c.x;
    EXPECT_EQ(t.si[c.x], c.si) << c.x;
  }
  for (int x = 0; x < 256; ++x) {
    // Holding for 256 values, this also proves that no two bytes share an S-box entry. For x =
    // 0x53, s gives 0xed and si[0xed] must give 0x53 back.
    ASSERT_EQ(t.si[t.s[x]], x);
    ASSERT_EQ((t.te[0][x] >> 8) & 0xFFu, t.s[x]);
    // The multiplication repeats one byte in four positions: for x = 0, 0x63 becomes 0x63636363.
    ASSERT_EQ(t.te4[x], 0x01010101u * t.s[x]);
    ASSERT_EQ(t.td4[x], 0x01010101u * t.si[x]);
    for (unsigned k = 1; k < 4; ++k) {
      // Tables 1 to 3 are byte rotations of table 0, so te[1][0] is 0xc66363a5 turned right by 8
      // bits, 0xa5c66363.
      ASSERT_EQ(t.te[k][x], secaes::rotr(t.te[0][x], 8 * k));
      ASSERT_EQ(t.td[k][x], secaes::rotr(t.td[0][x], 8 * k));
    }
  }
  // (2·S, S, S, 3·S) and (14·Si, 9·Si, 13·Si, 11·Si) of x = 0.
  EXPECT_EQ(t.te[0][0], 0xc66363a5u);
  // The products are taken in GF(2^8). Si is 0x52 here, its multiples by 2, 4 and 8 are 0xa4, 0x53
  // and 0xa6, and their XOR is 14·Si = 0x51, the top byte.
  EXPECT_EQ(t.td[0][0], 0x51f4a750u);
  // One constant per AES-128 round, each the GF(2^8) double of the one before; 0x80 doubles to
  // 0x100, which reduces by 0x11b to 0x1b.
  const uint8_t rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
  EXPECT_EQ(std::memcmp(t.rcon, rcon, 10), 0);
}

// FIPS-197 Appendix C.1 (AES-128).
const char* kC1Key = "000102030405060708090a0b0c0d0e0f";
const char* kC1Plain = "00112233445566778899aabbccddeeff";
const char* kC1Cipher = "69c4e0d86a7b0430d8cdb78070b4c55a";

TEST(Aes128, Fips197AppendixC1BothDirections) {
  Bytes key = hexBytes(kC1Key), plain = hexBytes(kC1Plain), out(16);
  aes128_schedule* enc = aes128_new_encrypt_schedule(key.data(), 16);
  aes128_schedule* dec = aes128_new_decrypt_schedule(key.data(), 16);
  ASSERT_NE(enc, nullptr);
  ASSERT_NE(dec, nullptr);
  aes128_encrypt(enc, plain.data(), out.data());
  EXPECT_EQ(toHex(out), kC1Cipher);
  aes128_decrypt(dec, out.data(), out.data());  // in place
  EXPECT_EQ(toHex(out), kC1Plain);
  Bytes block = plain;
  aes128_encrypt(enc, block.data(), block.data());
  EXPECT_EQ(toHex(block), kC1Cipher);
  aes128_free_schedule(enc);
  aes128_free_schedule(dec);
  aes128_free_schedule(nullptr);
}

// FIPS-197 Appendix A.1: the last round key of the expansion of
// 2b7e1516 28aed2a6 abf71588 09cf4f3c.
TEST(Aes128, Fips197AppendixA1KeyExpansion) {
  Bytes key = hexBytes("2b7e151628aed2a6abf7158809cf4f3c");
  aes128_schedule ks;
  aes128_set_encrypt_key(&ks, key.data());
  // The words hold the key bytes in big-endian order, so 2b 7e 15 16 becomes 0x2b7e1516. Eleven
  // round keys of four words make 44 words, and w[40] to w[43] are the last round key.
  EXPECT_EQ(ks.w[0], 0x2b7e1516u);
  EXPECT_EQ(ks.w[4], 0xa0fafe17u);
  EXPECT_EQ(ks.w[40], 0xd014f9a8u);
  EXPECT_EQ(ks.w[41], 0xc9ee2589u);
  EXPECT_EQ(ks.w[42], 0xe13f0cc8u);
  EXPECT_EQ(ks.w[43], 0xb6630ca6u);
  aes128_schedule dec;
  aes128_set_decrypt_key(&dec, key.data());
  // Word order inside a round key is kept, so dec.w[1] is ks.w[41]. The nine round keys between
  // are not compared here; the decryption tests exercise them.
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(dec.w[k], ks.w[40 + k]);  // round keys reversed, the outer two untouched
    EXPECT_EQ(dec.w[40 + k], ks.w[k]);
  }
}

TEST(Aes128, KeyLengths) {
  uint8_t key[32] = {};
  // 24 and 32 are valid AES key lengths but not for this 128-bit schedule, and -16 catches a check
  // that drops the sign. The buffer has 32 bytes, enough for the longest length tried.
  for (int len : {0, 1, 15, 17, 24, 32, -16}) {
    EXPECT_EQ(aes128_new_encrypt_schedule(key, len), nullptr) << len;
    EXPECT_EQ(aes128_new_decrypt_schedule(key, len), nullptr) << len;
  }
  EXPECT_EQ(aes128_new_encrypt_schedule(nullptr, 16), nullptr);
  aes128_schedule* ks = aes128_new_encrypt_schedule(key, 16);
  EXPECT_NE(ks, nullptr);
  aes128_free_schedule(ks);
}

// SP 800-38A F.5.1 CTR-AES128.Encrypt, the counter blocks stepped with
// increment_counter.
TEST(Aes128, Sp80038aCtrThroughCounterOperations) {
  Bytes key = hexBytes("2b7e151628aed2a6abf7158809cf4f3c");
  Bytes counter = hexBytes("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const char* plain[] = {"6bc1bee22e409f96e93d7e117393172a", "ae2d8a571e03ac9c9eb76fac45af8e51",
                         "30c81c46a35ce411e5fbc1191a0a52ef", "f69f2445df4f9b17ad2b417be66c3710"};
  const char* cipher[] = {"874d6191b620e3261bef6864990db6ce", "9806f66b7970fdff8617187bb9fffdff",
                          "5ae4df3edbd5d35e5b4f09020db03eab", "1e031dda2fbe03d1792170a0f3009cee"};
  aes128_schedule ks;
  aes128_set_encrypt_key(&ks, key.data());
  for (int i = 0; i < 4; ++i) {
    Bytes p = hexBytes(plain[i]), stream(16), out(16);
    aes128_encrypt(&ks, counter.data(), stream.data());
    xor_block(p.data(), stream.data(), out.data(), 16);
    EXPECT_EQ(toHex(out), cipher[i]) << i;
    xor_block(out.data(), stream.data(), out.data(), 16);  // output may be an input
    EXPECT_EQ(out, p) << i;
    // Stepping comes after the encryption, because the first block uses the starting counter
    // itself. The first step carries, fe ff to ff 00, and three more give the ff 03 expected
    // below.
    increment_counter(counter.data());
  }
  EXPECT_EQ(toHex(counter), "f0f1f2f3f4f5f6f7f8f9fafbfcfdff03");
  aes128_wipe_schedule(&ks);
  for (uint32_t w : ks.w) EXPECT_EQ(w, 0u);
}

TEST(Aes128, IncrementCounter) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
      {"0102030405060708090a0b0c0d0e00ff", "0102030405060708090a0b0c0d0e0100"},
      {"00000000000000000000000000000000", "00000000000000000000000000000001"},
      {"00000000ffffffffffffffffffffffff", "00000001000000000000000000000000"},
      {"7fffffffffffffffffffffffffffff00", "7fffffffffffffffffffffffffffff01"},
  };
  // The block counts as one 128-bit big-endian number: a carry runs left through as many 0xff
  // bytes as there are, and the largest value wraps to zero.
  for (const auto& c : cases) {
    Bytes b = hexBytes(c.in);
    increment_counter(b.data());
    EXPECT_EQ(toHex(b), c.out) << c.in;
  }
}

TEST(Aes128, XorBlockCounts) {
  const uint8_t a[4] = {0xF0, 0x0F, 0xAA, 0x55}, b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  for (int n : {0, -1, 1, 4}) {
    uint8_t out[4] = {7, 7, 7, 7};
    xor_block(a, b, out, n);
    // A count of zero or less must leave the output alone. With n = 1, out[0] is 0xF0 ^ 0xFF =
    // 0x0F and the other three bytes stay 7.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], i < n ? (a[i] ^ b[i]) : 7) << n << " " << i;
  }
}

TEST(Aes128, RandomCrossCheckWithEvp) {
  std::mt19937 rng(20261216);
  for (int i = 0; i < 200; ++i) {
    Bytes key = randomBytes(rng, 16), block = randomBytes(rng, 16), out(16), back(16);
    aes128_schedule enc, dec;
    aes128_set_encrypt_key(&enc, key.data());
    aes128_set_decrypt_key(&dec, key.data());
    aes128_encrypt(&enc, block.data(), out.data());
    ASSERT_EQ(out, evp(key, block, true)) << toHex(key);
    // Decryption runs on the random block rather than on out, so it is compared with EVP
    // independently of the encryption above.
    aes128_decrypt(&dec, block.data(), back.data());
    ASSERT_EQ(back, evp(key, block, false)) << toHex(key);
  }
}

TEST(Aes128Text, BoolText) {
  struct Case {
    uint32_t v;
    const char* text;
  } cases[] = {{0, "FALSE"}, {1, "TRUE"}, {2, "TRUE"}, {0x80000000u, "TRUE"}, {0xFFFFFFFFu, "TRUE"}};
  for (const auto& c : cases) EXPECT_STREQ(bool_text(c.v), c.text) << c.v;
}

TEST(Aes128Text, HexToBytes) {
  struct Case {
    const char* text;
    int n;
    const char* bytes;  // n + 1 bytes written, the last one zero
  } cases[] = {
      {"0aff", 2, "0aff00"},       {"", 0, "00"},           {"9a", 1, "9a00"},
      {"0123456789abcdef", 8, "0123456789abcdef00"},        {"ffee", 1, "ff00"},
      {"0g", 1, "0000"},  // 'g' read as a letter: 16, kept to four bits
  };
  for (const auto& c : cases) {
    uint8_t out[16];
    std::memset(out, 0xCC, sizeof out);
    // The count is in output bytes, and the buffer needs one more for the closing zero. Text
    // beyond 2 * n digits is ignored, as "ffee" with n = 1 shows.
    hex_to_bytes(c.text, out, c.n);
    EXPECT_EQ(toHex(out, static_cast<size_t>(c.n) + 1), c.bytes) << c.text;
    EXPECT_EQ(out[c.n + 1], 0xCC) << c.text;
  }
  uint8_t out[2] = {0xCC, 0xCC};
  // A negative count acts like zero: the closing zero goes to out[0], not to out[n].
  hex_to_bytes("", out, -3);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0xCC);
}

TEST(Aes128Text, DivisorCode) {
  const int values[] = {1, 2, 3, 4, 5, 6, 8, 10, 12, 15, 20, 24, 30, 7, 0, -1, 60};
  struct Row {
    int base;
    int codes[17];
  } rows[] = {
      {0, {0, 1, 2, 3, 4, 5, 10, 6, 7, 8, 9, 10, 10, 10, 10, 10, 10}},
      {11, {11, 12, 13, 14, 15, 16, 21, 17, 18, 19, 20, 21, 21, 21, 21, 21, 21}},
      {22, {22, 23, 24, 25, 29, 26, 27, 29, 28, 29, 29, 29, 29, 29, 29, 29, 29}},
      {1, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
  };
  // Bases 0 and 11 share one layout, shifted by the base: 10 gives base + 6, and unlisted values
  // such as 7 or 0 give base + 10. Base 22 has a shorter list, where 5 and 10 already fall to its
  // default of 29. Base 1 is unknown and gives -1 for the values tried.
  for (const auto& r : rows)
    for (int i = 0; i < 17; ++i) EXPECT_EQ(divisor_code(r.base, values[i]), r.codes[i]) << r.base << "," << values[i];
}

}  // namespace
