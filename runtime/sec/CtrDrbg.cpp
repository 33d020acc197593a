/*
 * Runs a CTR_DRBG over one process-wide state: key, counter block, reseed counter and a seeded
 * flag. Entropy input passes through drbg_df, which condenses it to 32 bytes, and drbg_update
 * folds those into key and counter block. generate_random_bits seeds on first use, reseeds when
 * its limit calls for it, encrypts successive counter values as output and finally replaces key
 * and counter block. Instantiation and reseeding share reseedFrom and differ in that instantiation
 * zeroes the state first.
 */
#include "sec/CtrDrbg.h"

#include <openssl/crypto.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "log/ULog.h"
#include "sec/Aes128.h"

uint8_t g_DrbgKey[16];
uint8_t g_DrbgV[16];
uint16_t g_DrbgReseedCtr;

namespace {

constexpr int kBlock = 16;
constexpr const char* kMeminfo = "/proc/meminfo";

DrbgEntropySource s_source = nullptr;
std::string s_meminfoPath;
// Kept apart from g_DrbgReseedCtr because that counter can wrap to 0 while the generator is still
// seeded.
bool s_seeded = false;

// A key schedule on the stack for one encrypting step, wiped when the step ends.
class StepKey {
 public:
  explicit StepKey(const uint8_t key[16]) { aes128_set_encrypt_key(&ks_, key); }
  ~StepKey() { aes128_wipe_schedule(&ks_); }
  StepKey(const StepKey&) = delete;
  StepKey& operator=(const StepKey&) = delete;
  void encrypt(const uint8_t in[16], uint8_t out[16]) const { aes128_encrypt(&ks_, in, out); }

 private:
  aes128_schedule ks_;
};

// BCC (CBC-MAC with a zero chaining value) fed byte by byte; the caller
// feeds a whole number of blocks.
class Bcc {
 public:
  explicit Bcc(const StepKey& key) : key_(key) {}
  ~Bcc() {
    OPENSSL_cleanse(chain_, sizeof chain_);
    OPENSSL_cleanse(buf_, sizeof buf_);
  }
  Bcc(const Bcc&) = delete;
  Bcc& operator=(const Bcc&) = delete;
  // Between calls fill_ stays in 0..15: the sixteenth byte triggers the XOR into chain_ and the
  // encryption in place. Bytes still waiting in buf_ are not part of result(), which is why the
  // caller pads until fill() is 0.
  void feed(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      buf_[fill_++] = p[i];
      if (fill_ == kBlock) {
        xor_block(chain_, buf_, chain_, kBlock);
        key_.encrypt(chain_, chain_);
        fill_ = 0;
      }
    }
  }
  void feedByte(uint8_t b) { feed(&b, 1); }
  void feedWord(uint32_t w) {
    const uint8_t be[4] = {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 8),
                           static_cast<uint8_t>(w)};
    feed(be, 4);
  }
  int fill() const { return fill_; }
  void result(uint8_t out[16]) const { std::memcpy(out, chain_, kBlock); }

 private:
  const StepKey& key_;
  uint8_t chain_[kBlock] = {};
  uint8_t buf_[kBlock] = {};
  int fill_ = 0;
};

// Copies the words out only on success, so a failing source leaves out untouched; any non-zero
// source result becomes -1.
int readEntropy(uint8_t out[kDrbgEntropyLen]) {
  int32_t words[kDrbgEntropyWords] = {};
  int rc = s_source ? s_source(words) : create_entropy_input(words);
  if (rc == 0) std::memcpy(out, words, kDrbgEntropyLen);
  OPENSSL_cleanse(words, sizeof words);
  return rc == 0 ? 0 : -1;
}

void clearState() {
  OPENSSL_cleanse(g_DrbgKey, sizeof g_DrbgKey);
  OPENSSL_cleanse(g_DrbgV, sizeof g_DrbgV);
  g_DrbgReseedCtr = 0;
  s_seeded = false;
}

// Mixes the input into the key and counter block in force. A reseed therefore still depends on the
// earlier state, while drbg_instantiate clears both first to depend on its input alone.
void reseedFrom(const uint8_t* input, size_t len) {
  uint8_t seed[kDrbgSeedLen];
  drbg_df(input, len, seed);
  drbg_update(seed, g_DrbgKey, g_DrbgV);
  OPENSSL_cleanse(seed, sizeof seed);
}

}  // namespace

void drbg_set_entropy_source(DrbgEntropySource source) { s_source = source; }

// The path is copied into a std::string, so the caller's text need not outlive the call.
void drbg_set_meminfo_path(const char* path) { s_meminfoPath = path ? path : ""; }

int create_entropy_input(int32_t entropy[kDrbgEntropyWords]) {
  ULOG(LOG_DEB3, APP, "[create_entropy_input]");
  const char* path = s_meminfoPath.empty() ? kMeminfo : s_meminfoPath.c_str();
  FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  struct timeval tv = {};
  gettimeofday(&tv, nullptr);
  clock_t cpu = clock();
  int32_t memFree = 0, active = 0, slab = 0;
  char line[128];
  while (std::fgets(line, sizeof line, f)) {
    char* save = nullptr;
    const char* name = strtok_r(line, " \t\r\n", &save);
    const char* value = name ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
    if (!value) continue;
    // Keeps the low 32 bits of the number; text that is not a number gives 0.
    int32_t v = static_cast<int32_t>(static_cast<uint32_t>(std::strtoull(value, nullptr, 10)));
    // The colon belongs to the token and the whole token must match, so a line such as
    // "Active(anon):" is not taken for "Active:".
    if (std::strcmp(name, "MemFree:") == 0)
      memFree = v;
    else if (std::strcmp(name, "Active:") == 0)
      active = v;
    else if (std::strcmp(name, "Slab:") == 0)
      slab = v;
  }
  std::fclose(f);
  entropy[0] = memFree;
  entropy[1] = active;
  entropy[2] = slab;
  entropy[3] = static_cast<int32_t>(tv.tv_usec);
  entropy[4] = static_cast<int32_t>(static_cast<uint32_t>(cpu));
  return 0;
}

// Three chained encryptions, of X and then of each data half XORed with the previous result. X
// ends as the input of the last encryption, not its result. out is written before data is read, so
// the two must not overlap.
void drbg_bcc(const uint8_t key[16], uint8_t X[16], const uint8_t data[32], uint8_t out[16]) {
  StepKey k(key);
  k.encrypt(X, out);
  xor_block(data, out, X, kBlock);
  k.encrypt(X, out);
  xor_block(data + kBlock, out, X, kBlock);
  k.encrypt(X, out);
}

void drbg_df(const uint8_t* input, size_t len, uint8_t output[kDrbgSeedLen]) {
  static const uint8_t kDfKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  uint8_t temp[kDrbgSeedLen];
  {
    StepKey dfKey(kDfKey);
    // T_i = BCC(df key, IV_i || S), S = L || N || input || 0x80 || zeros.
    for (uint32_t i = 0; i < 2; ++i) {
      Bcc bcc(dfKey);
      // The block counter i, big-endian and filled up with zeros to 16 bytes, makes the two passes
      // differ over the same S.
      bcc.feedWord(i);
      for (int z = 4; z < kBlock; ++z) bcc.feedByte(0);
      bcc.feedWord(static_cast<uint32_t>(len));
      bcc.feedWord(kDrbgSeedLen);
      bcc.feed(input, len);
      // For the 20-byte entropy input, 16 + 4 + 4 + 20 + 1 = 45 bytes have been fed here, so three
      // zeros complete the third block.
      bcc.feedByte(0x80);
      while (bcc.fill() != 0) bcc.feedByte(0);
      bcc.result(temp + kBlock * i);
    }
  }
  // The first half of temp now serves as key and the second as starting block; each output half is
  // the encryption of the block before it.
  StepKey k(temp);
  k.encrypt(temp + kBlock, output);
  k.encrypt(output, output + kBlock);
  OPENSSL_cleanse(temp, sizeof temp);
}

void drbg_block_cipher_df(const uint8_t input[kDrbgEntropyLen], uint8_t output[kDrbgSeedLen]) {
  drbg_df(input, kDrbgEntropyLen, output);
}

void drbg_update(const uint8_t provided[kDrbgSeedLen], uint8_t K[16], uint8_t V[16]) {
  uint8_t temp[kDrbgSeedLen];
  {
    StepKey k(K);  // both encryptions under the key in force at entry
    increment_counter(V);
    k.encrypt(V, temp);
    increment_counter(V);
    k.encrypt(V, temp + kBlock);
  }
  // K can be overwritten now because the schedule made from its old value has done both
  // encryptions.
  xor_block(provided, temp, K, kBlock);
  xor_block(provided + kBlock, temp + kBlock, V, kBlock);
  OPENSSL_cleanse(temp, sizeof temp);
}

void drbg_instantiate(const uint8_t* seedInput, size_t len) {
  std::memset(g_DrbgKey, 0, sizeof g_DrbgKey);
  std::memset(g_DrbgV, 0, sizeof g_DrbgV);
  reseedFrom(seedInput, len);
  g_DrbgReseedCtr = 1;
  s_seeded = true;
}

int drbg_initial() {
  ULOG(LOG_DEB3, APP, "drbg_initial()");
  uint8_t entropy[kDrbgEntropyLen] = {};
  // On failure the state is wiped and marked unseeded, so nothing from an earlier seeding remains
  // in use.
  if (readEntropy(entropy) != 0) {
    ULOG(LOG_MIN, APP, "drbg_initial() entropy input failed, generator left unseeded");
    clearState();
    return -1;
  }
  drbg_instantiate(entropy, sizeof entropy);
  OPENSSL_cleanse(entropy, sizeof entropy);
  return 0;
}

int generate_random_bits(uint8_t* out, int n, int limit) {
  ULOG(LOG_DEB3, APP, "generate_random_bits() >> g_DrbgReseedCtr=%d", g_DrbgReseedCtr);
  if (!out && n > 0) {
    ULOG(LOG_MIN, APP, "generate_random_bits() null output");
    return -1;
  }
  if (!s_seeded && drbg_initial() != 0) return -1;
  // With limit 0 each call reseeds: the counter is 1 after instantiation, drops to 0 here and is
  // back at 1 on return. A limit of -1 becomes 65535, which no counter value exceeds, so no reseed
  // happens.
  if (static_cast<uint16_t>(limit) < g_DrbgReseedCtr) {
    uint8_t entropy[kDrbgEntropyLen] = {};
    // Failing here leaves key, counter block and reseed counter as they were, so a later call with
    // the same limit tries the reseed again.
    if (readEntropy(entropy) != 0) {
      ULOG(LOG_MIN, APP, "generate_random_bits() reseed entropy input failed");
      return -1;
    }
    reseedFrom(entropy, sizeof entropy);
    OPENSSL_cleanse(entropy, sizeof entropy);
    g_DrbgReseedCtr = 0;
  }
  {
    StepKey k(g_DrbgKey);
    uint8_t block[kBlock];
    for (int off = 0; off < n; off += kBlock) {
      increment_counter(g_DrbgV);
      k.encrypt(g_DrbgV, block);
      // The last block may be cut: n = 20 copies 16 bytes, then 4, and the other 12 are dropped.
      std::memcpy(out + off, block, static_cast<size_t>(n - off < kBlock ? n - off : kBlock));
    }
    OPENSSL_cleanse(block, sizeof block);
  }
  static const uint8_t kZeros[kDrbgSeedLen] = {};
  // Replaces key and counter block even when n <= 0, so the key that produced this output is no
  // longer in the state on return.
  drbg_update(kZeros, g_DrbgKey, g_DrbgV);
  g_DrbgReseedCtr = static_cast<uint16_t>(g_DrbgReseedCtr + 1);
  return 0;
}
