/*
 * Tests the CTR-DRBG by swapping its entropy source for a fixed, counted one and comparing output
 * and state with a CAVP vector, OpenSSL's generator and the same steps rebuilt from EVP
 * encryptions. Seed bytes pass through the derivation function and the update into the key and V;
 * a draw encrypts successive values of V and ends with another update. Key, V and reseed counter
 * are globals that outlive a test, and the fixture resets the source but not them, so a test seeds
 * the generator before it draws. The meminfo cases stand outside the fixture and call
 * create_entropy_input on files they write.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "log/CfgTestUtil.h"
#include "sec/AesTestUtil.h"
#include "sec/CtrDrbg.h"

using namespace aestest;
using cfgtest::LogCapture;
using cfgtest::TempDir;

namespace {

// A fixed entropy source; each call adds its call number to the last word,
// so successive seeds differ.
struct FixedSource {
  // The source is installed as a plain function pointer without a context argument, so its state
  // has to be static.
  static inline int32_t words[kDrbgEntropyWords] = {};
  // Failed calls count too, since the increment comes before the failure check.
  static inline int calls = 0;
  static inline bool fail = false;
  // Returns 0 on success, or -1 with e left unwritten. The call number is added to the copy, so
  // words stays the same: with a last word of 3100, the first call gives 3101 and the second 3102.
  static int read(int32_t e[kDrbgEntropyWords]) {
    ++calls;
    if (fail) return -1;
    std::memcpy(e, words, sizeof words);
    e[4] += calls;
    return 0;
  }
  // Predicts the bytes that the given call hands out, without counting as a call itself. The words
  // are copied in host byte order, as the generator is expected to take them.
  static Bytes bytesOfCall(int call) {
    int32_t w[kDrbgEntropyWords];
    std::memcpy(w, words, sizeof w);
    w[4] += call;
    Bytes b(kDrbgEntropyLen);
    std::memcpy(b.data(), w, sizeof w);
    return b;
  }
};

class CtrDrbg : public ::testing::Test {
 protected:
  // The call count goes back to zero so that bytesOfCall(1) describes the first read of the test.
  void SetUp() override {
    const int32_t w[kDrbgEntropyWords] = {812345, 1203344, 98765, 424242, 3100};
    std::memcpy(FixedSource::words, w, sizeof w);
    FixedSource::calls = 0;
    FixedSource::fail = false;
    drbg_set_entropy_source(&FixedSource::read);
  }
  // Clears both overrides, so that neither leaks into a later test.
  void TearDown() override {
    drbg_set_entropy_source(nullptr);
    drbg_set_meminfo_path(nullptr);
  }
  // K then V, copied into place (GCC 12 at -O3 misreads a growing insert
  // of these arrays as a read past their end).
  static Bytes state() {
    // The snapshot is a copy of 32 bytes, key first, and stays comparable after the globals have
    // moved on.
    Bytes s(sizeof g_DrbgKey + sizeof g_DrbgV);
    std::copy(std::begin(g_DrbgKey), std::end(g_DrbgKey), s.begin());
    std::copy(std::begin(g_DrbgV), std::end(g_DrbgV), s.begin() + sizeof g_DrbgKey);
    return s;
  }
  // The default limit of 65535 is the highest the 16-bit reseed counter can hold, so a draw with
  // it does not reseed a seeded generator.
  static Bytes draw(int n, int limit = 65535) {
    Bytes out(static_cast<size_t>(n));
    EXPECT_EQ(generate_random_bits(out.data(), n, limit), 0);
    return out;
  }
};

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Adds one to a 16-byte big-endian number. A byte that wraps to zero passes the carry to its left
// neighbour, the first nonzero result stops the loop, and sixteen 0xFF bytes become zeros.
Bytes plusOne(Bytes v) {
  for (int i = 15; i >= 0; --i)
    if (++v[static_cast<size_t>(i)] != 0) break;
  return v;
}

// OpenSSL's CTR-DRBG (AES-128, derivation function) over a test source that
// hands out the given entropy and nonce; no personalization string.
std::vector<Bytes> opensslDrbg(const Bytes& entropy, const Bytes& nonce, const std::vector<int>& draws) {
  std::vector<Bytes> outs;
  EVP_RAND* testRand = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
  EVP_RAND_CTX* parent = EVP_RAND_CTX_new(testRand, nullptr);
  // The child generator cannot ask for more strength than its parent offers, so one value serves
  // both.
  unsigned int strength = 128;
  OSSL_PARAM p[] = {OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength),
                    OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, const_cast<uint8_t*>(entropy.data()),
                                                      entropy.size()),
                    OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE, const_cast<uint8_t*>(nonce.data()),
                                                      nonce.size()),
                    OSSL_PARAM_construct_end()};
  EVP_RAND* ctr = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
  EVP_RAND_CTX* drbg = nullptr;
  // The derivation function condenses entropy and nonce of varying length to the seed length. With
  // it off, the same input would give other output.
  int useDf = 1;
  char cipher[] = "AES-128-CTR";
  OSSL_PARAM q[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
                    OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &useDf), OSSL_PARAM_construct_end()};
  static const unsigned char kNoPers[1] = {0};  // a zero-length string, not OpenSSL's default one
  // Each step needs the ones before it: the parent has its entropy set and is instantiated before
  // the child is created and seeded from it. The first failure ends the chain and leaves outs
  // empty, which the callers catch by checking its size.
  if (EVP_RAND_CTX_set_params(parent, p) == 1 && EVP_RAND_instantiate(parent, strength, 0, nullptr, 0, nullptr) == 1 &&
      (drbg = EVP_RAND_CTX_new(ctr, parent)) != nullptr && EVP_RAND_CTX_set_params(drbg, q) == 1 &&
      EVP_RAND_instantiate(drbg, strength, 0, kNoPers, 0, nullptr) == 1) {
    // One generate call per entry, because a call ends with an update of key and V. Drawing 64
    // bytes twice therefore differs from drawing 128 once.
    for (int n : draws) {
      Bytes out(static_cast<size_t>(n));
      EVP_RAND_generate(drbg, out.data(), out.size(), strength, 0, nullptr, 0);
      outs.push_back(out);
    }
  }
  // If the chain above stopped early, drbg is still null, which EVP_RAND_CTX_free accepts.
  EVP_RAND_CTX_free(drbg);
  EVP_RAND_CTX_free(parent);
  EVP_RAND_free(ctr);
  EVP_RAND_free(testRand);
  return outs;
}

// CAVP CTR_DRBG test vectors (drbgvectors_no_reseed, CTR_DRBG.rsp),
// [AES-128 use df], [PredictionResistance = False], EntropyInputLen 128,
// NonceLen 64, PersonalizationStringLen 0, AdditionalInputLen 0,
// ReturnedBitsLen 512, COUNT = 0: instantiate, generate twice, the second
// output is ReturnedBits.
TEST_F(CtrDrbg, CavpKnownAnswer) {
  const Bytes entropy = hexBytes("890eb067acf7382eff80b0c73bc872c6");
  const Bytes nonce = hexBytes("aad471ef3ef1d203");
  const char* returned =
      "a5514ed7095f64f3d0d3a5760394ab42062f373a25072a6ea6bcfd8489e94af6"
      "cf18659fea22ed1ca0a9e33f718b115ee536b12809c31b72b08ddd8be1910fa3";
  const Bytes seedInput = cat(entropy, nonce);
  drbg_instantiate(seedInput.data(), seedInput.size());
  EXPECT_EQ(g_DrbgReseedCtr, 1);
  // The vector gives the second output, so the first 64 bytes are dropped. They still advance the
  // state, and the two draws take the counter from 1 to 3.
  draw(64);
  EXPECT_EQ(toHex(draw(64)), returned);
  EXPECT_EQ(g_DrbgReseedCtr, 3);
  // drbg_instantiate gets its seed from the caller and must not read the entropy source.
  EXPECT_EQ(FixedSource::calls, 0);
  // The same vector through OpenSSL, which the random cross-check relies on.
  auto ref = opensslDrbg(entropy, nonce, {64, 64});
  ASSERT_EQ(ref.size(), 2u);
  EXPECT_EQ(toHex(ref[1]), returned);
}

TEST_F(CtrDrbg, RandomCrossCheckWithOpensslDrbg) {
  std::mt19937 rng(90);
  // Lengths of 1, 20, 100 and 15 end inside a block, so the draws after them show whether the
  // leftover bytes are discarded as OpenSSL does.
  const std::vector<int> draws = {1, 16, 20, 64, 100, 15};
  for (int i = 0; i < 12; ++i) {
    // Entropy is 16 to 32 bytes long and the nonce 8 to 16, so the derivation function sees inputs
    // of 24 to 48 bytes and varying padding.
    const Bytes entropy = randomBytes(rng, 16 + rng() % 17), nonce = randomBytes(rng, 8 + rng() % 9);
    const auto ref = opensslDrbg(entropy, nonce, draws);
    ASSERT_EQ(ref.size(), draws.size());
    const Bytes seedInput = cat(entropy, nonce);
    drbg_instantiate(seedInput.data(), seedInput.size());
    for (size_t d = 0; d < draws.size(); ++d) ASSERT_EQ(draw(draws[d]), ref[d]) << i << " draw " << d;
  }
}

// BCC is the last block of a CBC encryption with a zero IV; the derivation
// function is built from two of them and two block encryptions.
TEST_F(CtrDrbg, DerivationFunctionAgainstEvp) {
  const Bytes dfKey = hexBytes("000102030405060708090a0b0c0d0e0f");
  const Bytes zeroIv(16, 0);
  // evp adds no padding, so data has to be a whole number of blocks. The last 16 bytes of the
  // result are the BCC value.
  auto bcc = [&](const Bytes& key, const Bytes& data) {
    Bytes c = evp(key, data, true, zeroIv.data());
    return Bytes(c.end() - 16, c.end());
  };
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    const Bytes input = randomBytes(rng, kDrbgEntropyLen);
    // S = L || N || input || 0x80 || zeros, 32 bytes.
    Bytes s = hexBytes("0000001400000020");
    // The prefix holds two big-endian words: 0x14 = 20 input bytes and 0x20 = 32 output bytes.
    // With the input and the 0x80 mark that makes 8 + 20 + 1 = 29 bytes, so three zeros complete
    // the second block.
    s = cat(s, input);
    s.push_back(0x80);
    s.resize(32, 0);
    Bytes iv0(16, 0), iv1(16, 0);
    // The leading block carries a 32-bit big-endian counter, 0 for the first pass and 1 for the
    // second, followed by zeros.
    iv1[3] = 1;
    const Bytes t1 = bcc(dfKey, cat(iv0, s)), t2 = bcc(dfKey, cat(iv1, s));
    // t1 serves as the key and t2 as the starting block; each output block is the encryption of
    // the one before it.
    const Bytes x1 = evp(t1, t2, true), x2 = evp(t1, x1, true);
    Bytes out(kDrbgSeedLen);
    drbg_block_cipher_df(input.data(), out.data());
    ASSERT_EQ(out, cat(x1, x2)) << toHex(input);
    Bytes general(kDrbgSeedLen);
    // The general form takes a length and must agree with the fixed one for 20 bytes.
    drbg_df(input.data(), input.size(), general.data());
    EXPECT_EQ(general, out);

    const Bytes key = randomBytes(rng, 16), data = randomBytes(rng, 32);
    Bytes x = randomBytes(rng, 16), mac(16);
    // x takes the place of the first block and data adds two more, so the expected value is a CBC
    // run over 48 bytes.
    const Bytes expect = bcc(key, cat(x, data));
    drbg_bcc(key.data(), x.data(), data.data(), mac.data());
    EXPECT_EQ(mac, expect);
  }
}

TEST_F(CtrDrbg, UpdateAgainstEvp) {
  std::mt19937 rng(8);
  for (int i = 0; i < 20; ++i) {
    Bytes k = randomBytes(rng, 16), v = randomBytes(rng, 16);
    const Bytes provided = randomBytes(rng, 32);
    if (i == 0) v.assign(16, 0xFF);  // V wraps
    // V is incremented before each encryption. In the first round sixteen 0xFF bytes wrap, so v1
    // is zero and v2 is one.
    const Bytes v1 = plusOne(v), v2 = plusOne(v1);
    // Both blocks are encrypted under the old key. The first, XORed with the front half of
    // provided, becomes the new key, and the second, with the back half, the new V. Storing the
    // key before the second encryption would give a wrong V.
    Bytes ek = evp(k, v1, true), ev = evp(k, v2, true);
    for (int j = 0; j < 16; ++j) {
      ek[static_cast<size_t>(j)] ^= provided[static_cast<size_t>(j)];
      ev[static_cast<size_t>(j)] ^= provided[static_cast<size_t>(16 + j)];
    }
    drbg_update(provided.data(), k.data(), v.data());
    EXPECT_EQ(k, ek);
    EXPECT_EQ(v, ev);
  }
}

TEST_F(CtrDrbg, InitialSeedsFromTheSourceAndLogs) {
  LogCapture cap;
  ASSERT_EQ(drbg_initial(), 0);
  EXPECT_EQ(FixedSource::calls, 1);
  EXPECT_EQ(g_DrbgReseedCtr, 1);
  const Bytes seeded = state();
  const Bytes first = FixedSource::bytesOfCall(1);
  drbg_instantiate(first.data(), first.size());
  EXPECT_EQ(state(), seeded) << "the 20 entropy bytes in host order are the seed input";
  draw(4);
  EXPECT_NE(cap.text().find("drbg_initial()"), std::string::npos) << cap.text();
  // The log shows the counter as it stood before the draw, hence 1 right after seeding.
  EXPECT_NE(cap.text().find("generate_random_bits() >> g_DrbgReseedCtr=1"), std::string::npos) << cap.text();
}

// A count that is not a multiple of 16 cuts the last block; V moves by the
// blocks drawn plus the two increments of the update.
TEST_F(CtrDrbg, PartialBlocksAndCounterAdvance) {
  ASSERT_EQ(drbg_initial(), 0);
  const Bytes k(g_DrbgKey, g_DrbgKey + 16), v(g_DrbgV, g_DrbgV + 16);
  const Bytes v1 = plusOne(v), v2 = plusOne(v1), v3 = plusOne(v2), v4 = plusOne(v3);
  // One byte more than is drawn, as a guard against writing the whole second block.
  Bytes out(21, 0xCC);
  ASSERT_EQ(generate_random_bits(out.data(), 20, 65535), 0);
  EXPECT_EQ(out[20], 0xCC);
  out.resize(20);
  Bytes blocks = cat(evp(k, v1, true), evp(k, v2, true));
  blocks.resize(20);
  EXPECT_EQ(out, blocks);
  // The final update has no additional input to mix in, so the new key and V are the bare
  // encryptions of the next two counter values.
  EXPECT_EQ(Bytes(g_DrbgKey, g_DrbgKey + 16), evp(k, v3, true));
  EXPECT_EQ(Bytes(g_DrbgV, g_DrbgV + 16), evp(k, v4, true));
  EXPECT_EQ(g_DrbgReseedCtr, 2);
}

TEST_F(CtrDrbg, NothingToDrawStillSteps) {
  ASSERT_EQ(drbg_initial(), 0);
  for (int n : {0, -1, -100}) {
    const Bytes before = state();
    const uint16_t ctr = g_DrbgReseedCtr;
    unsigned char canary[4] = {1, 2, 3, 4};
    EXPECT_EQ(generate_random_bits(canary, n, 65535), 0) << n;
    EXPECT_EQ(canary[0], 1);
    // With no block to produce, the closing update still runs, so key, V and counter move although
    // the buffer does not change.
    EXPECT_NE(state(), before) << n;
    EXPECT_EQ(g_DrbgReseedCtr, ctr + 1) << n;
  }
}

TEST_F(CtrDrbg, ReseedLimits) {
  struct Case {
    int limit;
    std::vector<int> reseeds;  // per draw: 1 when that draw reseeds
  } cases[] = {
      {0, {1, 1, 1, 1}},
      {1, {0, 1, 0, 1, 0}},
      {3, {0, 0, 0, 1, 0, 0, 0, 1}},
      {65535, {0, 0, 0, 0, 0}},
      {-1, {0, 0, 0}},      // low 16 bits: 65535
      {65536, {1, 1, 1}},   // low 16 bits: 0
      {0x10003, {0, 0, 0, 1}},
  };
  // A draw reseeds when the counter is above the low 16 bits of the limit. With limit 3 the draws
  // see 1, 2 and 3 and go on; the fourth sees 4, reseeds to 0 and leaves 1, so the pattern repeats
  // every four draws. With limit 0 the counter of 1 is already above it.
  for (const auto& c : cases) {
    FixedSource::calls = 0;
    ASSERT_EQ(drbg_initial(), 0);
    for (size_t d = 0; d < c.reseeds.size(); ++d) {
      const int callsBefore = FixedSource::calls;
      // What a reseed from the next entropy bytes would give.
      Bytes k(g_DrbgKey, g_DrbgKey + 16), v(g_DrbgV, g_DrbgV + 16), seed(kDrbgSeedLen);
      const Bytes next = FixedSource::bytesOfCall(callsBefore + 1);
      drbg_block_cipher_df(next.data(), seed.data());
      // A reseed mixes the new seed into the current key and V, so the prediction starts from
      // copies taken before the draw.
      drbg_update(seed.data(), k.data(), v.data());
      const Bytes out = draw(16, c.limit);
      EXPECT_EQ(FixedSource::calls - callsBefore, c.reseeds[d]) << c.limit << " draw " << d;
      if (c.reseeds[d]) {
        EXPECT_EQ(out, evp(k, plusOne(v), true)) << c.limit << " draw " << d;
        EXPECT_EQ(g_DrbgReseedCtr, 1) << "a reseed sets the counter to 0 before the draw counts";
      }
    }
  }
}

TEST_F(CtrDrbg, CounterWraps) {
  ASSERT_EQ(drbg_initial(), 0);
  // The counter has 16 bits. 65535 is not above a limit of 65535, so the draw goes through without
  // a reseed and the count wraps to 0; the next one brings it to 1.
  g_DrbgReseedCtr = 65535;
  draw(16, 65535);
  EXPECT_EQ(g_DrbgReseedCtr, 0);
  draw(16, 65535);
  EXPECT_EQ(g_DrbgReseedCtr, 1);
  EXPECT_EQ(FixedSource::calls, 1);
  g_DrbgReseedCtr = 65535;
  // 65535 is above 65534, so this draw reads the source a second time, after the read by
  // drbg_initial.
  draw(16, 65534);
  EXPECT_EQ(FixedSource::calls, 2);
  EXPECT_EQ(g_DrbgReseedCtr, 1);
}

TEST_F(CtrDrbg, FailedEntropyWritesNothing) {
  LogCapture cap;
  ASSERT_EQ(drbg_initial(), 0);
  FixedSource::fail = true;
  EXPECT_EQ(drbg_initial(), -1);
  EXPECT_EQ(state(), Bytes(32, 0)) << "left unseeded";
  EXPECT_EQ(g_DrbgReseedCtr, 0);
  EXPECT_NE(cap.text().find("drbg_initial() entropy input failed"), std::string::npos) << cap.text();
  Bytes out(16, 0xCC);
  // The counter of 0 cannot by itself mean unseeded, since CounterWraps draws at 0 without reading
  // the source. Here the draw tries to seed first, and the source still fails.
  EXPECT_EQ(generate_random_bits(out.data(), 16, 65535), -1) << "no draw from the zero state";
  EXPECT_EQ(out, Bytes(16, 0xCC));

  // The next draw with a working source instantiates first.
  FixedSource::fail = false;
  // Restarting the call count gives both seedings the entropy of call 1, so the implicit and the
  // explicit start must yield the same bytes.
  FixedSource::calls = 0;
  const Bytes got = draw(16);
  EXPECT_EQ(FixedSource::calls, 1);
  FixedSource::calls = 0;
  ASSERT_EQ(drbg_initial(), 0);
  EXPECT_EQ(draw(16), got);

  // A failed reseed leaves output and state alone; the next call reseeds.
  const Bytes before = state();
  const uint16_t ctr = g_DrbgReseedCtr;
  FixedSource::fail = true;
  cap.reset();
  // A limit of 0 forces the reseed, which has to fail before output, key, V or counter change.
  EXPECT_EQ(generate_random_bits(out.data(), 16, 0), -1);
  EXPECT_EQ(out, Bytes(16, 0xCC));
  EXPECT_EQ(state(), before);
  EXPECT_EQ(g_DrbgReseedCtr, ctr);
  EXPECT_NE(cap.text().find("generate_random_bits() reseed entropy input failed"), std::string::npos) << cap.text();
  FixedSource::fail = false;
  EXPECT_EQ(generate_random_bits(out.data(), 16, 0), 0);
  EXPECT_EQ(g_DrbgReseedCtr, 1);
  EXPECT_EQ(generate_random_bits(nullptr, 16, 65535), -1);
  // A null buffer is accepted when no bytes are asked for.
  EXPECT_EQ(generate_random_bits(nullptr, 0, 65535), 0);
}

TEST(CreateEntropyInput, MeminfoFixtures) {
  TempDir dir;
  const std::string path = dir.path + "/meminfo";
  struct Case {
    const char* what;
    const char* text;
    int32_t memFree, active, slab;
  } cases[] = {
      {"all three",
       "MemTotal:        2048000 kB\nMemFree:          812345 kB\nActive:          1203344 kB\n"
       "Active(file):     200000 kB\nSlab:              98765 kB\n",
       812345, 1203344, 98765},
      {"no Slab line", "MemFree: 10 kB\nActive: 20 kB\n", 10, 20, 0},
      {"Active(file): is not Active", "Active(anon): 5 kB\nActive(file): 6 kB\n", 0, 0, 0},
      {"a later line overwrites", "MemFree: 1 kB\nMemFree: 2 kB\nSlab: 3\n", 2, 0, 3},
      {"no second token", "MemFree:\nActive: 7 kB\nSlab:   \n", 0, 7, 0},
      {"tabs", "Slab:\t\t42\tkB\n", 0, 0, 42},
      {"names are exact", "memfree: 5 kB\nMemFree 6 kB\n MemFree: 7 kB\n", 7, 0, 0},
      {"empty file", "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    cfgtest::writeFile(path, c.text);
    drbg_set_meminfo_path(path.c_str());
    // Starting from -1 shows that a missing line is stored as 0 rather than skipped.
    int32_t w[kDrbgEntropyWords] = {-1, -1, -1, -1, -1};
    ASSERT_EQ(create_entropy_input(w), 0) << c.what;
    EXPECT_EQ(w[0], c.memFree) << c.what;
    EXPECT_EQ(w[1], c.active) << c.what;
    EXPECT_EQ(w[2], c.slab) << c.what;
    // w[3] differs between runs, so its range is checked and not its value; w[4] is left
    // unchecked.
    EXPECT_GE(w[3], 0) << c.what;
    EXPECT_LT(w[3], 1000000) << c.what;
  }
  drbg_set_meminfo_path((dir.path + "/missing").c_str());
  int32_t w[kDrbgEntropyWords] = {9, 9, 9, 9, 9};
  // A file that cannot be opened fails the call before it writes a word, so the 9s stay.
  EXPECT_EQ(create_entropy_input(w), -1);
  for (int32_t x : w) EXPECT_EQ(x, 9);
  drbg_set_meminfo_path(nullptr);
  // A null path goes back to the system's own figures, so this part needs a host that reports
  // MemFree.
  ASSERT_EQ(create_entropy_input(w), 0);
  EXPECT_GT(w[0], 0) << "MemFree of this machine";
}

}  // namespace
