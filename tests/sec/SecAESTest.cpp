/*
 * Tests the AES block functions, CBC through secAES and ECB with PKCS#7 padding, against FIPS-197
 * and SP 800-38A values, openssl fixtures and EVP. A key is prepared in order: secAESetKey expands
 * it for encryption, then secAESetDecKey turns that same schedule into the one for decryption. The
 * secAES calls take the prepared key, while the ECB calls take a key text. Success is reported as
 * 1 by the key and block functions, as the output pointer by secAES and as a length by the ECB
 * calls; the refusal tests expect 0, null and -1 and check that buffers stay as they were.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "log/CfgTestUtil.h"
#include "sec/AesTestUtil.h"
#include "sec/SecAES.h"

using namespace aestest;
using cfgtest::LogCapture;

namespace {

// FIPS-197 Appendix C.1, C.2 and C.3: one plain text under keys of 128, 192
// and 256 bits.
const char* kPlain = "00112233445566778899aabbccddeeff";
// The type runs 0, 1, 2 for keys of 16, 24 and 32 bytes, and the round count is derived from it.
struct KnownAnswer {
  int type;
  const char* key;
  const char* cipher;
} kFips197[] = {
    {SEC_AES_KEY_128, "009e604a6e419cd6a010ed980eea3d8a", "691f40f880bf48bf793a4bd923d220f5"},
    {SEC_AES_KEY_192, "00409c63d0243109bd5b24f2db8e7218a2f4230f377e400e", "dd27950c3f53647dd30b3af6b202a354"},
    {SEC_AES_KEY_256, "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0",
     "8ea2b7ca516745bfeafc49904b496089"},
};

// Builds a ready key by value. The struct is zeroed first because shorter keys leave the tail of
// roundKeys unwritten. EXPECT is used since the ASSERT macros return without a value and cannot
// stand in a function that returns one.
SecAesKey keyOf(const Bytes& key, int type, bool decrypt = false) {
  SecAesKey k;
  std::memset(&k, 0, sizeof k);
  EXPECT_EQ(secAESetKey(key.data(), &k, type), 1);
  if (decrypt) {
    EXPECT_EQ(secAESetDecKey(&k), 1);
  }
  return k;
}

// Maps 16, 24 and 32 bytes to types 0, 1 and 2; for 24 that is 24 / 8 - 2 = 1.
int typeOf(size_t keyLen) { return static_cast<int>(keyLen / 8 - 2); }

TEST(SecAESCore, Fips197AppendixCBothDirections) {
  for (const auto& c : kFips197) {
    SecAesKey k;
    // The pattern makes words that secAESetKey does not write recognizable below.
    std::memset(&k, 0xAB, sizeof k);
    ASSERT_EQ(secAESetKey(hexBytes(c.key).data(), &k, c.type), 1);
    EXPECT_EQ(k.rounds, 10 + 2 * c.type);
    // One round key of four words more than there are rounds: 44, 52 or 60 words. For a 256-bit
    // key the array is full and the loop has nothing to check.
    const int used = 4 * (k.rounds + 1);
    for (int i = used; i < 60; ++i) EXPECT_EQ(k.roundKeys[i], 0xABABABABu) << "word " << i << " left as it was";
    Bytes block = hexBytes(kPlain);
    ASSERT_EQ(secAESEncryptBlock(block.data(), k, block.data()), 1);  // in place
    EXPECT_EQ(toHex(block), c.cipher);
    // The conversion works in place, so from here on k decrypts and can no longer encrypt. That is
    // why the encryption comes first.
    ASSERT_EQ(secAESetDecKey(&k), 1);
    Bytes out(16);
    ASSERT_EQ(secAESDecryptBlock(block.data(), k, out.data()), 1);
    EXPECT_EQ(toHex(out), kPlain);
  }
}

TEST(SecAESCore, RefusedKeysAndBlocks) {
  LogCapture cap;
  Bytes key(32, 1);
  SecAesKey k;
  // The fill lets the check after the loop prove that a refused call wrote no byte of the key
  // struct.
  std::memset(&k, 0x5A, sizeof k);
  struct Case {
    const unsigned char* key;
    SecAesKey* out;
    int type;
    const char* logged;
  } cases[] = {
      {nullptr, &k, 0, "secAESetKey invalid input null"},
      {key.data(), nullptr, 0, "secAESetKey invalid input null"},
      {key.data(), &k, 3, "secAESetKey invalid Key Length"},
      {key.data(), &k, -1, "secAESetKey invalid Key Length"},
  };
  for (const auto& c : cases) {
    cap.reset();
    EXPECT_EQ(secAESetKey(c.key, c.out, c.type), 0) << c.logged;
    EXPECT_NE(cap.text().find(c.logged), std::string::npos) << cap.text();
  }
  for (size_t i = 0; i < sizeof k; ++i) ASSERT_EQ(reinterpret_cast<unsigned char*>(&k)[i], 0x5A) << "unchanged";

  unsigned char block[16] = {};
  EXPECT_EQ(secAESetDecKey(nullptr), 0);
  // Valid round counts are 10, 12 and 14. The values tried lie beside them or are zero or
  // negative, and each of the three functions has to refuse them, since the count decides how many
  // round keys are read.
  for (int32_t rounds : {0, 9, 11, 16, -10}) {
    k.rounds = rounds;
    EXPECT_EQ(secAESetDecKey(&k), 0) << rounds;
    EXPECT_EQ(secAESEncryptBlock(block, k, block), 0) << rounds;
    EXPECT_EQ(secAESDecryptBlock(block, k, block), 0) << rounds;
  }
  // With a valid key, the null pointer is the one reason left for the next calls to fail.
  SecAesKey good = keyOf(key, 0);
  EXPECT_EQ(secAESEncryptBlock(nullptr, good, block), 0);
  EXPECT_EQ(secAESEncryptBlock(block, good, nullptr), 0);
  EXPECT_EQ(secAESDecryptBlock(nullptr, good, block), 0);
  cap.reset();
  EXPECT_EQ(secAESEncryptBlock(block, good, block), 1);
  EXPECT_EQ(cap.text(), "") << "the block functions log nothing";
}

// SP 800-38A F.2.1 (CBC-AES128.Encrypt) and F.2.2 (its decryption).
const char* kCbcKey = "2b7e151628aed2a6abf7158809cf4f3c";
const char* kCbcIv = "009e604a6e419cd6a010ed980eea3d8a";
const char* kCbcPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* kCbcCipher =
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";

TEST(SecAESCbc, Sp80038aF21OneCallAndSplit) {
  const Bytes key = hexBytes(kCbcKey), plain = hexBytes(kCbcPlain), iv0 = hexBytes(kCbcIv);
  // The two directions need separate schedules, because the decryption setup overwrites the
  // encryption round keys.
  const SecAesKey enc = keyOf(key, 0), dec = keyOf(key, 0, true);
  struct Case {
    const char* what;
    int mode;
    int split;  // bytes of the first call
    bool encrypt;
  } cases[] = {
      {"one call, mode 1", SEC_AES_CBC_KEEPIV, 64, true},
      {"one call, mode 0", SEC_AES_CBC, 64, true},
      {"two calls of 32, mode 0", SEC_AES_CBC, 32, true},
      {"three calls, mode 0", SEC_AES_CBC, 16, true},
      {"decrypt, one call", SEC_AES_CBC_KEEPIV, 64, false},
      {"decrypt, two calls of 32, mode 0", SEC_AES_CBC, 32, false},
  };
  for (const auto& c : cases) {
    Bytes iv = iv0;
    const Bytes in = c.encrypt ? plain : hexBytes(kCbcCipher);
    Bytes out(64);
    // In mode 0 the IV buffer carries the chain from one call to the next, so the pieces join into
    // the same text as a single call. A split of 32 makes two calls, and secAES returns the output
    // pointer it was given.
    for (int pos = 0; pos < 64; pos += c.split)
      ASSERT_EQ(secAES(in.data() + pos, c.split, c.encrypt ? enc : dec, c.encrypt, iv.data(), out.data() + pos,
                       c.mode),
                out.data() + pos)
          << c.what;
    EXPECT_EQ(toHex(out), c.encrypt ? kCbcCipher : kCbcPlain) << c.what;
    // Decryption leaves the last block of its input in the IV, encryption the last block of its
    // output; both are the fourth cipher block, which starts at hex digit 96.
    if (c.mode == SEC_AES_CBC)
      EXPECT_EQ(toHex(iv), std::string(kCbcCipher).substr(96)) << c.what << ": IV holds the last cipher block";
    else
      EXPECT_EQ(iv, iv0) << c.what;
  }
  // Mode 1: a second call starts again from the caller's IV.
  Bytes iv = iv0, first(32), second(32);
  secAES(plain.data(), 32, enc, 1, iv.data(), first.data(), SEC_AES_CBC_KEEPIV);
  secAES(plain.data(), 32, enc, 1, iv.data(), second.data(), SEC_AES_CBC_KEEPIV);
  // Chaining would have made the second result differ, as the same text would have followed
  // another block.
  EXPECT_EQ(first, second);
  EXPECT_EQ(toHex(first), std::string(kCbcCipher).substr(0, 64));
}

// Partial last blocks are completed with zero bytes. Fixtures made once with
// the openssl command line over the plain text and its zero fill:
//   (printf 'twenty bytes of text'; head -c 12 /dev/zero) | openssl enc -aes-128-cbc
//     -K 000102030405060708090a0b0c0d0e0f -iv 0f0e0d0c0b0a09080706050403020100 -nopad | xxd -p -c 100
//   ... -aes-192-cbc -K 000102030405060708090a0b0c0d0e0f1011121314151617 ...
//   ... -aes-256-cbc -K 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f ...
TEST(SecAESCbc, PartialBlockWithoutOutputBuffer) {
  // 20 bytes fill one block and four bytes of the next, so 12 zero bytes are added and the result
  // is 32 bytes long.
  const std::string text = "twenty bytes of text";
  struct Case {
    const char* key;
    const char* cipher;
  } cases[] = {
      {"009e604a6e419cd6a010ed980eea3d8a", "9cfd3ae3e08ee4d3095b8f0173f7f83bb95df04114b3b133779490fd92f21877"},
      {"00409c63d0243109bd5b24f2db8e7218a2f4230f377e400e",
       "92217cc9372b078ccf7318922918743b627358f8b05ccb0eb3005ad468fe8562"},
      {"000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0",
       "520880f18a1591d7f35b9383ac3d6b2cf4011d20a89efc70df4d3c602262b8bb"},
  };
  for (const auto& c : cases) {
    const Bytes key = hexBytes(c.key);
    Bytes iv = hexBytes("0f0e0d0c0b0a09080706050403020100");
    // With a null output pointer secAES allocates the result itself. The caller owns it and
    // releases it with std::free.
    unsigned char* out = secAES(reinterpret_cast<const unsigned char*>(text.data()), 20, keyOf(key, typeOf(key.size())),
                                1, iv.data(), nullptr, SEC_AES_CBC);
    ASSERT_NE(out, nullptr) << c.key;
    EXPECT_EQ(toHex(out, 32), c.cipher) << c.key;  // 32 bytes allocated (ASan checks the size)
    // Hex digit 32 starts the second cipher block, which the IV now holds.
    EXPECT_EQ(toHex(iv), std::string(c.cipher).substr(32));
    Bytes back(32);
    // A fresh IV is needed here, because the mode 0 call above replaced the first one.
    Bytes iv2 = hexBytes("0f0e0d0c0b0a09080706050403020100");
    ASSERT_NE(secAES(out, 32, keyOf(key, typeOf(key.size()), true), 0, iv2.data(), back.data(), SEC_AES_CBC_KEEPIV),
              nullptr);
    EXPECT_EQ(std::string(back.begin(), back.begin() + 20), text);
    // The zero fill comes back with the text and its length is stored nowhere, so a caller has to
    // remember the 20 bytes itself.
    EXPECT_EQ(toHex(back.data() + 20, 12), std::string(24, '0'));
    std::free(out);
  }
  // Nothing to encrypt: nothing written, the IV as it was.
  Bytes iv = hexBytes(kCbcIv);
  unsigned char none[1] = {0x77};
  EXPECT_EQ(secAES(none, 0, keyOf(hexBytes(kCbcKey), 0), 1, iv.data(), none, SEC_AES_CBC), none);
  EXPECT_EQ(none[0], 0x77);
  EXPECT_EQ(toHex(iv), kCbcIv);
  // Even with nothing to encrypt, a null output pointer gives a non-null result that has to be
  // freed.
  unsigned char* empty = secAES(none, 0, keyOf(hexBytes(kCbcKey), 0), 1, iv.data(), nullptr, SEC_AES_CBC);
  EXPECT_NE(empty, nullptr);
  std::free(empty);
}

TEST(SecAESCbc, Failures) {
  LogCapture cap;
  const SecAesKey enc = keyOf(hexBytes(kCbcKey), 0);
  SecAesKey bad = enc;
  // 7 is not an AES round count, so secAES has to refuse the key although its round key words are
  // intact.
  bad.rounds = 7;
  unsigned char in[32] = {1, 2, 3};
  struct Case {
    const char* what;
    const unsigned char* in;
    int len;
    const SecAesKey* key;
    int encrypt;
    // The two flags choose between a real buffer and null for the IV and the output.
    bool iv;
    bool out;
    int mode;
    const char* logged;
  } cases[] = {
      {"null input", nullptr, 16, &enc, 1, true, true, 0, "Invalid NULL input for secAES"},
      {"negative length", in, -1, &enc, 1, true, true, 0, "Invalid input inLen for secAES"},
      {"null IV, own buffer", in, 16, &enc, 1, false, true, 0, "Invalid NULL input ivec for secAES CBCmode"},
      {"null IV, allocated buffer", in, 16, &enc, 1, false, false, 1, "Invalid NULL input ivec for secAES CBCmode"},
      {"mode 2", in, 16, &enc, 1, true, false, 2, "Invalid mode(2) for secAES"},
      {"mode -1", in, 16, &enc, 0, true, true, -1, "Invalid mode(-1) for secAES"},
      {"decrypt 20 bytes", in, 20, &enc, 0, true, false, 0, "Invalid input inLen(20) for secAES decryption"},
      {"decrypt 1 byte", in, 1, &enc, 0, true, true, 1, "Invalid input inLen(1) for secAES decryption"},
      {"bad key", in, 16, &bad, 1, true, false, 0, "Invalid key rounds(7) for secAES"},
  };
  for (const auto& c : cases) {
    cap.reset();
    Bytes iv = hexBytes(kCbcIv);
    unsigned char out[32];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(secAES(c.in, c.len, *c.key, c.encrypt, c.iv ? iv.data() : nullptr, c.out ? out : nullptr, c.mode),
              nullptr)
        << c.what;
    EXPECT_NE(cap.text().find(c.logged), std::string::npos) << c.what << "\n" << cap.text();
    // A refused call must leave the IV alone too, or a caller that chains calls in mode 0 would go
    // on from a wrong block.
    EXPECT_EQ(toHex(iv), kCbcIv) << c.what;
    EXPECT_EQ(out[0], 0xEE) << c.what;
  }
}

TEST(SecAESCbc, RandomCrossCheckWithEvp) {
  std::mt19937 rng(1216);
  for (int i = 0; i < 60; ++i) {
    // The key length cycles through 16, 24 and 32 bytes, 20 rounds each.
    const size_t keyLen = 16 + 8 * (i % 3);
    const Bytes key = randomBytes(rng, keyLen), iv0 = randomBytes(rng, 16);
    // One to eight whole blocks, since evp runs without padding.
    const Bytes data = randomBytes(rng, 16 * (1 + rng() % 8));
    const Bytes expect = evp(key, data, true, iv0.data());
    Bytes iv = iv0, out(data.size());
    // Encrypt in place, in one or two chained calls.
    out = data;
    // Cuts at a block boundary anywhere from 0 to the full size. At either end one of the two
    // calls has length zero and must pass the IV through unchanged.
    const int first = static_cast<int>(16 * (rng() % (data.size() / 16 + 1)));
    secAES(out.data(), first, keyOf(key, typeOf(keyLen)), 1, iv.data(), out.data(), SEC_AES_CBC);
    // This call continues with the IV that the first one left behind; with the starting IV the
    // second part would not match.
    secAES(out.data() + first, static_cast<int>(data.size()) - first, keyOf(key, typeOf(keyLen)), 1, iv.data(),
           out.data() + first, SEC_AES_CBC);
    ASSERT_EQ(out, expect) << toHex(key);
    iv = iv0;
    Bytes back(data.size());
    // The input is EVP's cipher text, so decryption is checked without relying on the encryption
    // above.
    secAES(expect.data(), static_cast<int>(expect.size()), keyOf(key, typeOf(keyLen), true), 0, iv.data(), back.data(),
           SEC_AES_CBC_KEEPIV);
    ASSERT_EQ(back, data) << toHex(key);
    ASSERT_EQ(back, evp(key, expect, false, iv0.data()));
  }
}

// ---- AES-128-ECB encryption with PKCS#7 padding ----

// Fixtures made once with the openssl command line (standard padding) and
// the key text "gw-config-key-16":
//   printf '%s' "$plain" | openssl enc -aes-128-ecb -K 67772d636f6e6669672d6b65792d3136 | xxd -p -c 100
TEST(SecAESEncryptEcb, OpensslFixtures) {
  struct Case {
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"hello gateway", "dc9fb89f5ed4d0aefac30a3a02f72c93"},
      {"0123456789abcdef", "b3b42ce6304ec3fc5b9d86c7072bc81236e557142eaaa026cf098caa8d395092"},
      {"a longer plain text of 33 bytes!!",
       "3cd4a238455e99eca60fbc227cf5f7d7fd2c342bd8a30cbe1e11dd0321835aa7b99d237bb6521eb138471e162117437e"},
  };
  for (const auto& c : cases) {
    const size_t n = std::strlen(c.plain);
    unsigned char out[64];
    int len = -1;
    // Padding adds 1 to 16 bytes, so the length is the next multiple of 16 above n: 13 gives 16,
    // 16 gives 32 and 33 gives 48. The same number is returned and stored in len.
    EXPECT_EQ(secAESEncryptEcb(reinterpret_cast<const unsigned char*>(c.plain), static_cast<int>(n),
                               "gw-config-key-16", out, &len),
              static_cast<int>((n / 16 + 1) * 16))
        << c.plain;
    EXPECT_EQ(toHex(out, static_cast<size_t>(len)), c.cipher) << c.plain;
  }
}

TEST(SecAESEncryptEcb, PaddingAndRoundTrips) {
  const std::string key = "0123456789abcdef";
  const Bytes keyBytes(key.begin(), key.end());
  // The lengths lie on and beside block boundaries, where the amount of padding jumps between 1
  // and 16.
  for (int n : {0, 1, 15, 16, 17, 31, 32, 33, 100}) {
    Bytes store(static_cast<size_t>(n) + 1);  // never empty: the input pointer is not null
    for (int i = 0; i < n; ++i) store[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 13 + 5);
    const Bytes plain(store.begin(), store.begin() + n);
    // Padding adds at most 16 bytes, so n + 16 is enough room.
    Bytes out(static_cast<size_t>(n) + 16);
    int len = -1;
    // Empty input gives empty output here, whereas PKCS#7 itself would add a full block. Otherwise
    // whole blocks follow, as 32 bytes for n = 17.
    const int expect = n == 0 ? 0 : (n / 16 + 1) * 16;
    ASSERT_EQ(secAESEncryptEcb(store.data(), n, key.c_str(), out.data(), &len), expect) << n;
    ASSERT_EQ(len, expect);
    out.resize(static_cast<size_t>(len));
    // The padded plain text, as OpenSSL decrypts it without padding.
    Bytes padded = evp(keyBytes, out, false);
    // For n = 0 there is no padded text, and calling back() on an empty vector would be undefined.
    if (n > 0) {
      // The pad value is also the number of bytes added: 15 for n = 17, and 16 for n = 16, where a
      // whole block is added so that the last byte can be read as a pad count.
      const int pad = 16 - n % 16;
      EXPECT_EQ(padded.back(), pad) << n;
      EXPECT_EQ(padded, [&] {
        Bytes p = plain;
        p.insert(p.end(), static_cast<size_t>(pad), static_cast<uint8_t>(pad));
        return p;
      }()) << n;
    }
    // The extra byte keeps the output pointer non-null when there is nothing to decrypt.
    Bytes back(out.size() + 1);
    int backLen = -1;
    EXPECT_EQ(secAESDecryptEcb(out.data(), len, key.c_str(), back.data(), &backLen), n) << n;
    back.resize(static_cast<size_t>(backLen));
    EXPECT_EQ(back, plain) << n;
  }
  // 16 bytes: the second block is the encryption of sixteen bytes of value 16.
  unsigned char out[32];
  int len;
  ASSERT_EQ(secAESEncryptEcb(reinterpret_cast<const unsigned char*>(key.data()), 16, key.c_str(), out, &len), 32);
  EXPECT_EQ(Bytes(out + 16, out + 32), evp(keyBytes, Bytes(16, 16), true));
  // Two key texts that agree in their first 16 characters give the same key.
  unsigned char other[32];
  ASSERT_EQ(secAESEncryptEcb(reinterpret_cast<const unsigned char*>(key.data()), 16, "0123456789abcdefXYZ", other,
                             &len),
            32);
  EXPECT_EQ(std::memcmp(out, other, 32), 0);
}

TEST(SecAESEncryptEcb, RefusedInputs) {
  const unsigned char in[16] = {1};
  struct Case {
    const char* what;
    const unsigned char* in;
    int len;
    const char* key;
    bool out;
    bool outLen;
  } cases[] = {
      {"key text of 15 characters", in, 16, "0123456789abcde", true, true},
      {"empty key text", in, 16, "", true, true},
      {"null key text", in, 16, nullptr, true, true},
      {"null input", nullptr, 16, "0123456789abcdef", true, true},
      {"null output", in, 16, "0123456789abcdef", false, true},
      {"null length", in, 16, "0123456789abcdef", true, false},
      {"negative length", in, -16, "0123456789abcdef", true, true},
  };
  // The refused call must leave both results alone: len keeps 99 and the buffer its fill. The
  // length of -16 is a multiple of the block size, so its sign has to be what refuses it.
  for (const auto& c : cases) {
    unsigned char out[32];
    std::memset(out, 0xEE, sizeof out);
    int len = 99;
    EXPECT_EQ(secAESEncryptEcb(c.in, c.len, c.key, c.out ? out : nullptr, c.outLen ? &len : nullptr), -1) << c.what;
    EXPECT_EQ(len, 99) << c.what;
    EXPECT_EQ(out[0], 0xEE) << c.what;
  }
}

}  // namespace
