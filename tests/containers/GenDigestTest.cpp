/*
 * Checks the MD5 and SHA-1 routines and the bucket hash functions against known answers, with
 * OpenSSL's EVP digests as an independent reference. One-shot results are turned into lowercase
 * hex so they compare as text, while streamed digests run in the order init, updates, final on a
 * context the caller owns. Two tests reach inside the context, presetting its bit counter or
 * feeding hand-padded words. The later tests pin exact bucket numbers, so a change to a hash
 * formula shows up as a failed row.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "containers/GenHashFn.h"
#include "containers/GenMd5.h"
#include "containers/GenSha1.h"

namespace {

std::string hex(const unsigned char* d, int n) {
  std::string s;
  char b[3];
  for (int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

std::string md5Hex(const std::string& m) {
  unsigned char out[kGenMd5Len];
  // The pointer returned by the digest call is what gets printed, so a wrong return value fails
  // here even if the buffer is right.
  return hex(genMd5Digest(m.data(), static_cast<int32_t>(m.size()), out), kGenMd5Len);
}
std::string sha1Hex(const std::string& m) {
  unsigned char out[kGenSha1Len];
  return hex(genSha1Digest(m.data(), static_cast<int32_t>(m.size()), out), kGenSha1Len);
}

std::string oracle(const EVP_MD* md, const std::string& m) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // EVP_Digest sets n to the digest's own length, 16 for MD5 and 20 for SHA-1, so one helper
  // serves both.
  EXPECT_EQ(EVP_Digest(m.data(), m.size(), out, &n, md, nullptr), 1);
  return hex(out, static_cast<int>(n));
}

TEST(GenDigest, PublishedVectors) {
  // 1000000 bytes are exactly 15625 blocks of 64, so the padding needs a block of its own.
  const std::string million(1000000, 'a');
  struct {
    std::string msg;
    const char* md5;
    const char* sha1;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"a", "0cc175b9c0f1b6a831c399e269772661", "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "c12252ceda8be8994d5fa0290a47231c1d16aae3"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b",
       "32d10c7b8cf96570ca04ce37f2a19d84240d3a89"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f",
       "761c457bf73b14d27e9e9265c46f4b4dda11f940"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a", "50abf5706a150990a08b2c5ea40fa0e585554732"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {million, "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(md5Hex(c.msg), c.md5) << c.msg.substr(0, 64);
    EXPECT_EQ(sha1Hex(c.msg), c.sha1) << c.msg.substr(0, 64);
  }
}

TEST(GenDigest, PaddingBoundariesMatchOpenSsl) {
  // Padding adds one 0x80 byte and an 8-byte length. 55 bytes fill a block exactly (55 + 1 + 8 =
  // 64), while 56 spill into a second one; 119 and 120 repeat that edge one block later.
  for (size_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u, 1000u}) {
    std::string m;
    for (size_t i = 0; i < n; ++i) m += static_cast<char>(i * 37 + 11);
    EXPECT_EQ(md5Hex(m), oracle(EVP_md5(), m)) << n;
    EXPECT_EQ(sha1Hex(m), oracle(EVP_sha1(), m)) << n;
  }
}

TEST(GenDigest, PiecesAtAnyAlignmentGiveTheSameDigest) {
  std::mt19937 rng(7);
  // The offset is at most 7 and the length at most 1199, so a message ends by byte 1206 of the
  // 1208.
  std::vector<unsigned char> buf(1200 + 8);
  for (auto& b : buf) b = static_cast<unsigned char>(rng());
  for (int round = 0; round < 60; ++round) {
    size_t off = rng() % 8;  // unaligned starts
    size_t len = rng() % 1200;
    const unsigned char* msg = buf.data() + off;
    unsigned char whole5[kGenMd5Len], whole1[kGenSha1Len];
    genMd5Digest(msg, static_cast<int32_t>(len), whole5);
    genSha1Digest(msg, static_cast<int32_t>(len), whole1);

    GenMd5Ctx m;
    GenSha1Ctx s;
    genMd5Init(&m);
    genSha1Init(&s);
    // A zero-length piece leaves pos where it is and the loop draws again, so an empty update must
    // not disturb either context.
    for (size_t pos = 0; pos < len;) {
      size_t piece = std::min<size_t>(len - pos, rng() % 150);  // 0-length pieces too
      genMd5Update(&m, msg + pos, static_cast<uint32_t>(piece));
      genSha1Update(&s, msg + pos, static_cast<uint32_t>(piece));
      pos += piece;
    }
    unsigned char got5[kGenMd5Len], got1[kGenSha1Len];
    genMd5Final(got5, &m);
    genSha1Final(got1, &s);
    EXPECT_EQ(hex(got5, kGenMd5Len), hex(whole5, kGenMd5Len)) << len;
    EXPECT_EQ(hex(got1, kGenSha1Len), hex(whole1, kGenSha1Len)) << len;
    std::string str(reinterpret_cast<const char*>(msg), len);
    EXPECT_EQ(hex(whole5, kGenMd5Len), oracle(EVP_md5(), str));
    EXPECT_EQ(hex(whole1, kGenSha1Len), oracle(EVP_sha1(), str));
  }
}

TEST(GenDigest, BitCountCarriesIntoTheHighWord) {
  GenMd5Ctx m;
  genMd5Init(&m);
  // The counter holds bits, not bytes. Two more bytes add 16, and 0xfffffff8 + 16 = 0x100000008,
  // which leaves 8 in the low word and carries 1 into the high word.
  m.bitCountLow = 0xfffffff8u;
  genMd5Update(&m, "ab", 2);
  EXPECT_EQ(m.bitCountLow, 8u);
  EXPECT_EQ(m.bitCountHigh, 1u);
  GenSha1Ctx s;
  genSha1Init(&s);
  s.bitCountLow = 0xfffffff8u;
  genSha1Update(&s, "ab", 2);
  EXPECT_EQ(s.bitCountLow, 8u);
  EXPECT_EQ(s.bitCountHigh, 1u);
}

TEST(GenDigest, TransformRunsWholeBlocksOfWords) {
  // "abc" padded by hand into one block of message words.
  uint32_t md5Words[16] = {0x80636261u};
  // MD5 packs words little-endian, so 61 62 63 80 becomes 0x80636261 and the 24-bit length goes in
  // word 14. SHA-1 packs big-endian, giving 0x61626380 with the length's low half in word 15.
  md5Words[14] = 24;
  GenMd5Ctx m;
  genMd5Init(&m);
  // The array holds just 64 bytes. The transform has to round 127 down to one block, or it would
  // read past the end.
  genMd5Transform(&m, md5Words, 64 + 63);  // one whole block only
  unsigned char ref[kGenMd5Len];
  genMd5Digest("abc", 3, ref);
  // MD5 writes A first, low byte first, so the leading digest bytes 90 01 50 98 rebuild A as
  // 0x98500190.
  EXPECT_EQ(m.A, uint32_t(ref[0]) | uint32_t(ref[1]) << 8 | uint32_t(ref[2]) << 16 | uint32_t(ref[3]) << 24);

  uint32_t shaWords[16] = {0x61626380u};
  shaWords[15] = 24;
  GenSha1Ctx s;
  genSha1Init(&s);
  genSha1Transform(&s, shaWords, 64);
  EXPECT_EQ(s.H0, 0xa9993e36u);
  EXPECT_EQ(s.H4, 0x9cd0d89du);
}

TEST(GenDigest, OneShotWithoutBufferSharesTheResult) {
  unsigned char* first = genMd5Digest("abc", 3, nullptr);
  unsigned char* second = genMd5Digest("", 0, nullptr);
  // With a null buffer both calls return the same storage, so the second overwrites the first
  // result. A caller must copy the digest before asking for another.
  EXPECT_EQ(first, second);
  EXPECT_EQ(hex(first, kGenMd5Len), "d41d8cd98f00b204e9800998ecf8427e");
  unsigned char* s1 = genSha1Digest("abc", 3, nullptr);
  EXPECT_EQ(s1, genSha1Digest("abc", 3, nullptr));
  EXPECT_EQ(hex(s1, kGenSha1Len), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // A negative length digests nothing.
  unsigned char out[kGenMd5Len];
  EXPECT_EQ(hex(genMd5Digest("abc", -1, out), kGenMd5Len), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(GenHashFn, KnownBuckets) {
  const unsigned char one[4] = {1, 0, 0, 0};
  struct {
    const char* name;
    GenHashFn fn;
    const void* key;
    int32_t len;
    uint32_t buckets;
    // The digest rows fit the first four digest bytes read little-endian, modulo the bucket count.
    // For the MD5 of "abc" that is 0x98500190, giving 16 for 128 buckets and 31 for 127.
    uint32_t want;
  } cases[] = {
      {"bytes int 1", genHashBytes, one, 4, 128, 8},
      {"jenkins int 1", genHashJenkins, one, 4, 128, 66},
      {"jenkins int 1 256", genHashJenkins, one, 4, 256, 66},
      {"jenkins abc", genHashJenkins, "abc", 3, 128, 74},
      {"bytes abc", genHashBytes, "abc", 3, 128, 35},
      {"str abc", genHashStr, "abc", 3, 128, 51},
      {"md5 abc", genHashMd5, "abc", 3, 128, 16},
      {"sha1 abc", genHashSha1, "abc", 3, 128, 41},
      {"jenkins abc 127", genHashJenkins, "abc", 3, 127, 93},
      {"bytes abc 127", genHashBytes, "abc", 3, 127, 37},
      {"str abc 127", genHashStr, "abc", 3, 127, 52},
      {"md5 abc 127", genHashMd5, "abc", 3, 127, 31},
      {"sha1 abc 127", genHashSha1, "abc", 3, 127, 12},
      {"bytes empty", genHashBytes, "", 0, 128, 0},
      {"bytes negative length", genHashBytes, "abc", -3, 128, 0},
      {"one bucket", genHashJenkins, "abc", 3, 1, 0},
  };
  for (auto& c : cases) EXPECT_EQ(c.fn(c.key, c.len, c.buckets), c.want) << c.name;

  // The text hash looks past a NUL byte; the byte hash keeps only 32 bytes.
  EXPECT_NE(genStrHash("a\0b", 3, 1000), genStrHash("a\0c", 3, 1000));
  // The two 33-byte keys differ in their first byte alone, so equal hashes show that this byte is
  // dropped. The huge bucket count keeps the modulo from hiding a difference.
  std::string longA = "x" + std::string(32, 'k'), longB = "y" + std::string(32, 'k');
  EXPECT_EQ(genBytesHash(longA.data(), 33, 1u << 31), genBytesHash(longB.data(), 33, 1u << 31));
  EXPECT_NE(genBytesHash(longA.data() + 1, 32, 1u << 31), genBytesHash("z", 1, 1u << 31));
}

TEST(GenHashFn, EveryBucketFunctionStaysBelowTheCount) {
  GenHashFn fns[] = {genHashJenkins, genHashBytes, genHashStr, genHashMd5, genHashSha1};
  std::mt19937 rng(3);
  unsigned char key[40];
  for (int i = 0; i < 300; ++i) {
    for (auto& b : key) b = static_cast<unsigned char>(rng());
    // Lengths run from 0 to 39, so empty keys are covered; the bucket count starts at 1 because a
    // modulo by zero is undefined.
    int32_t len = static_cast<int32_t>(rng() % sizeof key);
    uint32_t buckets = 1 + rng() % 1000;
    for (auto fn : fns) EXPECT_LT(fn(key, len, buckets), buckets);
  }
}

TEST(GenHashFn, Primes) {
  struct {
    uint32_t n;
    int prime;
  } isPrime[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 0}, {9, 0}, {25, 0}, {127, 1},
                 {131, 1}, {65521, 1}, {65535, 0}, {4294967291u, 1}, {4294967295u, 0}};
  for (auto& c : isPrime) EXPECT_EQ(genIsPrime(c.n), c.prime) << c.n;

  struct {
    uint32_t start;
    // The search includes its start, so 131 gives 131 while 132 gives 137. The last row returns an
    // even number, so callers can't assume the result is prime.
    uint32_t next;
  } nextPrime[] = {{0, 2}, {1, 2}, {2, 2}, {128, 131}, {131, 131}, {132, 137}, {1000, 1009},
                   {4294967280u, 4294967280u}};  // the window wraps: start is returned
  for (auto& c : nextPrime) EXPECT_EQ(genNextPrime(c.start), c.next) << c.start;
}

TEST(GenHashFn, Comparisons) {
  int32_t a = -1, b = 1, c = -1;
  EXPECT_EQ(genIntEqual(&a, &c), 1);
  EXPECT_EQ(genIntEqual(&a, &b), 0);
  EXPECT_EQ(genUIntLess(&b, &a), 1);  // 0xffffffff is large unsigned
  EXPECT_EQ(genUIntLess(&a, &b), 0);
  EXPECT_EQ(genUIntLess(&b, &b), 0);
}

}  // namespace
