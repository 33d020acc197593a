/*
 * Holds two separate AES paths. The table-driven core expands a key with secAESetKey, turns it
 * into a decryption key with secAESetDecKey if needed, and then runs single blocks or CBC through
 * encryptBlock and decryptBlock. The ECB pair instead takes a key text, builds an OpenSSL context
 * for each call and handles the padding itself. The core's public functions take the expanded key
 * by value and wipe their copy before returning, so the caller's key stays usable and remains the
 * caller's to wipe.
 */
#include "sec/SecAES.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "log/ULog.h"
#include "sec/AesTables.h"

using secaes::kAesTables;
using secaes::load32be;
using secaes::store32be;

namespace {

constexpr int kBlock = 16;
constexpr int kKeyLen = 16;

const auto& Te0 = kAesTables.te[0];
const auto& Te1 = kAesTables.te[1];
const auto& Te2 = kAesTables.te[2];
const auto& Te3 = kAesTables.te[3];
const auto& Te4 = kAesTables.te4;
const auto& Td0 = kAesTables.td[0];
const auto& Td1 = kAesTables.td[1];
const auto& Td2 = kAesTables.td[2];
const auto& Td3 = kAesTables.td[3];
const auto& Td4 = kAesTables.td4;

// b3 is the most significant byte of a word, which is the first byte in memory after load32be; b0
// is the last.
inline uint32_t b3(uint32_t w) { return w >> 24; }
inline uint32_t b2(uint32_t w) { return (w >> 16) & 0xFFu; }
inline uint32_t b1(uint32_t w) { return (w >> 8) & 0xFFu; }
inline uint32_t b0(uint32_t w) { return w & 0xFFu; }

// Callers check this before using the schedule, because the block functions read up to word 4 *
// rounds + 3; for 14 rounds that is 59, the last word of roundKeys.
bool validRounds(int32_t r) { return r == 10 || r == 12 || r == 14; }

// One block through the four T-tables; the key holds a valid round count.
void encryptBlock(const SecAesKey& key, const unsigned char* in, unsigned char* out) {
  const uint32_t* rk = key.roundKeys;
  uint32_t s0 = load32be(in) ^ rk[0], s1 = load32be(in + 4) ^ rk[1], s2 = load32be(in + 8) ^ rk[2],
           s3 = load32be(in + 12) ^ rk[3];
  for (int r = 1; r < key.rounds; ++r) {
    rk += 4;
    // Each table lookup does the S-box and column mixing for one byte. Taking the four bytes from
    // s0, s1, s2 and s3 in turn is the row shift, so the new words go to t0..t3 until all four old
    // ones have been read.
    uint32_t t0 = Te0[b3(s0)] ^ Te1[b2(s1)] ^ Te2[b1(s2)] ^ Te3[b0(s3)] ^ rk[0];
    uint32_t t1 = Te0[b3(s1)] ^ Te1[b2(s2)] ^ Te2[b1(s3)] ^ Te3[b0(s0)] ^ rk[1];
    uint32_t t2 = Te0[b3(s2)] ^ Te1[b2(s3)] ^ Te2[b1(s0)] ^ Te3[b0(s1)] ^ rk[2];
    uint32_t t3 = Te0[b3(s3)] ^ Te1[b2(s0)] ^ Te2[b1(s1)] ^ Te3[b0(s2)] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  // The loop ran rounds - 1 times; this steps to the last round key, words 40..43 for 10 rounds.
  rk += 4;
  // The last round has no column mixing, so it uses the plain S-box table and masks out one byte
  // per position.
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return (Te4[b3(a)] & 0xFF000000u) ^ (Te4[b2(b)] & 0x00FF0000u) ^ (Te4[b1(c)] & 0x0000FF00u) ^
           (Te4[b0(d)] & 0x000000FFu) ^ k;
  };
  uint32_t o0 = last(s0, s1, s2, s3, rk[0]), o1 = last(s1, s2, s3, s0, rk[1]), o2 = last(s2, s3, s0, s1, rk[2]),
           o3 = last(s3, s0, s1, s2, rk[3]);
  // The input was fully loaded into s0..s3 before this first write, which is what allows out to be
  // in.
  store32be(out, o0);
  store32be(out + 4, o1);
  store32be(out + 8, o2);
  store32be(out + 12, o3);
}

// Expects a schedule already converted by secAESetDecKey: the rounds have the same shape as in
// encryption and take the round keys from word 0 upwards, but use the inverse tables.
void decryptBlock(const SecAesKey& key, const unsigned char* in, unsigned char* out) {
  const uint32_t* rk = key.roundKeys;
  uint32_t s0 = load32be(in) ^ rk[0], s1 = load32be(in + 4) ^ rk[1], s2 = load32be(in + 8) ^ rk[2],
           s3 = load32be(in + 12) ^ rk[3];
  for (int r = 1; r < key.rounds; ++r) {
    rk += 4;
    // The source words step backwards (s0, s3, s2, s1), undoing the row shift of encryptBlock.
    uint32_t t0 = Td0[b3(s0)] ^ Td1[b2(s3)] ^ Td2[b1(s2)] ^ Td3[b0(s1)] ^ rk[0];
    uint32_t t1 = Td0[b3(s1)] ^ Td1[b2(s0)] ^ Td2[b1(s3)] ^ Td3[b0(s2)] ^ rk[1];
    uint32_t t2 = Td0[b3(s2)] ^ Td1[b2(s1)] ^ Td2[b1(s0)] ^ Td3[b0(s3)] ^ rk[2];
    uint32_t t3 = Td0[b3(s3)] ^ Td1[b2(s2)] ^ Td2[b1(s1)] ^ Td3[b0(s0)] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return (Td4[b3(a)] & 0xFF000000u) ^ (Td4[b2(b)] & 0x00FF0000u) ^ (Td4[b1(c)] & 0x0000FF00u) ^
           (Td4[b0(d)] & 0x000000FFu) ^ k;
  };
  uint32_t o0 = last(s0, s3, s2, s1, rk[0]), o1 = last(s1, s0, s3, s2, rk[1]), o2 = last(s2, s1, s0, s3, rk[2]),
           o3 = last(s3, s2, s1, s0, rk[3]);
  store32be(out, o0);
  store32be(out + 4, o1);
  store32be(out + 8, o2);
  store32be(out + 12, o3);
}

// An EVP AES-128-ECB context without padding, keyed by the first 16
// characters of a key text; the padding is done by the callers.
class EcbCipher {
 public:
  EcbCipher(const char* keyText, bool encrypt) {
    // strnlen looks at no more than 16 characters, so a longer text needs no terminator within
    // reach. A shorter one leaves ctx_ null, which ok() reports.
    if (strnlen(keyText, kKeyLen) < static_cast<size_t>(kKeyLen)) return;
    ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_) return;
    const auto* key = reinterpret_cast<const unsigned char*>(keyText);
    // With OpenSSL's own padding left on, decryption would hold back the latest block; turning it
    // off makes each 16-byte update return 16 bytes at once, as block() requires.
    if (EVP_CipherInit_ex(ctx_, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1) {
      EVP_CIPHER_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~EcbCipher() { EVP_CIPHER_CTX_free(ctx_); }
  EcbCipher(const EcbCipher&) = delete;
  EcbCipher& operator=(const EcbCipher&) = delete;
  bool ok() const { return ctx_ != nullptr; }
  bool block(const unsigned char* in, unsigned char* out) {
    int n = 0;
    return EVP_CipherUpdate(ctx_, out, &n, in, kBlock) == 1 && n == kBlock;
  }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

}  // namespace

int secAESetKey(const unsigned char* key, SecAesKey* aesKey, int keyType) {
  if (!key || !aesKey) {
    ULOG(LOG_MIN, APP, "secAESetKey invalid input null");
    return 0;
  }
  if (keyType < SEC_AES_KEY_128 || keyType > SEC_AES_KEY_256) {
    ULOG(LOG_MIN, APP, "secAESetKey invalid Key Length");
    return 0;
  }
  // Types 0, 1 and 2 give nk = 4, 6 and 8 key words, 10, 12 and 14 rounds, and 44, 52 and 60
  // schedule words.
  const int nk = 4 + 2 * keyType;
  const int rounds = nk + 6;
  const int words = 4 * (rounds + 1);
  uint32_t* w = aesKey->roundKeys;
  for (int i = 0; i < nk; ++i) w[i] = load32be(key + 4 * i);
  for (int i = nk; i < words; ++i) {
    uint32_t t = w[i - 1];
    // The round constant index i / nk - 1 stays within the ten entries: a 128-bit key reaches its
    // highest at i = 40, giving 9.
    if (i % nk == 0) {
      // SubWord(RotWord(t)) xor rcon
      t = (Te4[b2(t)] & 0xFF000000u) ^ (Te4[b1(t)] & 0x00FF0000u) ^ (Te4[b0(t)] & 0x0000FF00u) ^
          (Te4[b3(t)] & 0x000000FFu) ^ (static_cast<uint32_t>(kAesTables.rcon[i / nk - 1]) << 24);
    } else if (nk == 8 && i % nk == 4) {
      // Only 256-bit keys get this extra substitution, without rotation or constant, halfway
      // between two rotated words: i = 12, 20 and so on up to 52.
      t = (Te4[b3(t)] & 0xFF000000u) ^ (Te4[b2(t)] & 0x00FF0000u) ^ (Te4[b1(t)] & 0x0000FF00u) ^
          (Te4[b0(t)] & 0x000000FFu);
    }
    w[i] = w[i - nk] ^ t;
  }
  aesKey->rounds = rounds;
  return 1;
}

// Run it once per expanded key. Nothing in the struct records the direction, and a second run
// would restore the order but mix the inner round keys again instead of giving back the encryption
// key.
int secAESetDecKey(SecAesKey* aesKey) {
  if (!aesKey || !validRounds(aesKey->rounds)) return 0;
  uint32_t* w = aesKey->roundKeys;
  const int rounds = aesKey->rounds;
  // Swaps whole round keys from both ends. With 10 rounds, words 0..3 trade with 40..43, and round
  // key 5 in the middle stays in place.
  for (int i = 0, j = 4 * rounds; i < j; i += 4, j -= 4)
    for (int k = 0; k < 4; ++k) {
      uint32_t t = w[i + k];
      w[i + k] = w[j + k];
      w[j + k] = t;
    }
  // The Td tables apply the inverse S-box first; feeding them S[x] cancels that and leaves just
  // the inverse column mixing.
  auto s = [](uint32_t x) { return Te4[x] & 0xFFu; };
  // The first and last round keys are skipped, since the cipher XORs them in where no column
  // mixing takes place.
  for (int i = 4; i < 4 * rounds; ++i) {
    uint32_t x = w[i];
    w[i] = Td0[s(b3(x))] ^ Td1[s(b2(x))] ^ Td2[s(b1(x))] ^ Td3[s(b0(x))];
  }
  return 1;
}

// Buffers and round count are checked before the block is touched; the by-value key is wiped on
// the failing path too.
int secAESEncryptBlock(const unsigned char* in, SecAesKey key, unsigned char* out) {
  int ok = in && out && validRounds(key.rounds);
  if (ok) encryptBlock(key, in, out);
  OPENSSL_cleanse(&key, sizeof key);
  return ok;
}

int secAESDecryptBlock(const unsigned char* in, SecAesKey key, unsigned char* out) {
  int ok = in && out && validRounds(key.rounds);
  if (ok) decryptBlock(key, in, out);
  OPENSSL_cleanse(&key, sizeof key);
  return ok;
}

// The checks form one chain so that success and failure both end at the wipes below. When
// encrypting in place, the buffer needs room for the rounded length, not just inLen bytes.
unsigned char* secAES(const unsigned char* in, int inLen, SecAesKey key, int encrypt, unsigned char* ivec,
                      unsigned char* out, int mode) {
  unsigned char* result = nullptr;
  unsigned char* allocated = nullptr;
  unsigned char chain[kBlock], block[kBlock];
  if (!in) {
    ULOG(LOG_MIN, APP, "Invalid NULL input for secAES");
  } else if (inLen < 0) {
    ULOG(LOG_MIN, APP, "Invalid input inLen for secAES");
  } else if (mode != SEC_AES_CBC && mode != SEC_AES_CBC_KEEPIV) {
    ULOG(LOG_MIN, APP, "Invalid mode(%d) for secAES", mode);
  } else if (!encrypt && inLen % kBlock != 0) {
    ULOG(LOG_MIN, APP, "Invalid input inLen(%d) for secAES decryption, not a multiple of 16", inLen);
  } else if (!validRounds(key.rounds)) {
    ULOG(LOG_MIN, APP, "Invalid key rounds(%d) for secAES", key.rounds);
  } else {
    // Rounds up in size_t, where adding 15 to a large int cannot overflow: 20 gives 35 / 16 * 16 =
    // 32.
    const size_t rounded = (static_cast<size_t>(inLen) + kBlock - 1) / kBlock * kBlock;
    if (!out) {
      // Asks for at least one byte so that an empty input still returns a buffer, distinct from
      // the nullptr that means failure.
      out = allocated = static_cast<unsigned char*>(std::malloc(rounded ? rounded : 1));
      if (!out) ULOG(LOG_MIN, APP, "secAES malloc fail");
    }
    // The IV is checked after the allocation, so a buffer made here must be released again; a
    // caller's own buffer leaves allocated null, and free ignores that.
    if (out && !ivec) {
      ULOG(LOG_MIN, APP, "Invalid NULL input ivec for secAES CBCmode");
      std::free(allocated);
      out = allocated = nullptr;
    }
    if (out) {
      std::memcpy(chain, ivec, kBlock);
      for (int pos = 0; pos < inLen; pos += kBlock) {
        const int k = inLen - pos < kBlock ? inLen - pos : kBlock;
        if (encrypt) {
          // Clearing first supplies the zero fill of a partial last block. The fill is not marked
          // in the output, so the caller must keep the true length to strip it after decryption.
          std::memset(block, 0, kBlock);
          std::memcpy(block, in + pos, static_cast<size_t>(k));
          for (int i = 0; i < kBlock; ++i) block[i] ^= chain[i];
          // The cipher block lands in chain, so it is at once the output and the value XORed into
          // the next plain block.
          encryptBlock(key, block, chain);
          std::memcpy(out + pos, chain, kBlock);
        } else {
          // Q is kept before the output is written, so out may be in.
          std::memcpy(block, in + pos, kBlock);
          unsigned char plain[kBlock];
          decryptBlock(key, block, plain);
          for (int i = 0; i < kBlock; ++i) out[pos + i] = static_cast<unsigned char>(plain[i] ^ chain[i]);
          std::memcpy(chain, block, kBlock);
          OPENSSL_cleanse(plain, sizeof plain);
        }
      }
      // With the last cipher block stored in ivec, a following call can continue the same chain.
      // For an empty input this writes back the same IV.
      if (mode == SEC_AES_CBC) std::memcpy(ivec, chain, kBlock);
      result = out;
    }
  }
  OPENSSL_cleanse(chain, sizeof chain);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(&key, sizeof key);
  return result;
}

int secAESEncryptEcb(const unsigned char* in, int inLen, const char* keyText, unsigned char* out, int* outLen) {
  if (!in || !keyText || !out || !outLen || inLen < 0) return -1;
  EcbCipher cipher(keyText, true);
  if (!cipher.ok()) return -1;
  unsigned char block[kBlock];
  int total = 0;
  bool ok = true;
  for (int pos = 0; ok && pos < inLen; pos += kBlock) {
    const int k = inLen - pos < kBlock ? inLen - pos : kBlock;
    std::memcpy(block, in + pos, static_cast<size_t>(k));
    // Fills the rest of the block with its own count: 20 input bytes leave 4 in the second block,
    // followed by 12 bytes of value 12. A whole block fills nothing here.
    std::memset(block + k, kBlock - k, static_cast<size_t>(kBlock - k));
    ok = cipher.block(block, out + total);
    total += kBlock;
    // Without the extra block, the decrypter would read the last data byte as a pad length. 16
    // input bytes therefore give 32; an empty input never enters the loop and gives 0.
    if (ok && k == kBlock && pos + kBlock == inLen) {
      // A whole last block is followed by a block of padding alone.
      std::memset(block, kBlock, kBlock);
      ok = cipher.block(block, out + total);
      total += kBlock;
    }
  }
  OPENSSL_cleanse(block, sizeof block);
  if (!ok) return -1;
  *outLen = total;
  return total;
}

int secAESDecryptEcb(const unsigned char* in, int inLen, const char* keyText, unsigned char* out, int* outLen) {
  if (!in || !keyText || !out || !outLen || inLen < 0) return -1;
  // Checked ahead of the empty-input return, so a short key text is refused even when there is
  // nothing to decrypt.
  if (strnlen(keyText, kKeyLen) < static_cast<size_t>(kKeyLen)) return -1;
  if (inLen % kBlock != 0) return -1;
  if (inLen == 0) {
    *outLen = 0;
    return 0;
  }
  EcbCipher cipher(keyText, false);
  if (!cipher.ok()) return -1;
  unsigned char plain[kBlock];
  int total = 0;
  bool ok = true;
  for (int pos = 0; ok && pos < inLen; pos += kBlock) {
    if (!cipher.block(in + pos, plain)) {
      ok = false;
      break;
    }
    // Blocks before the last carry no padding and go straight to out.
    if (pos + kBlock < inLen) {
      std::memcpy(out + total, plain, kBlock);
      total += kBlock;
      continue;
    }
    // Last block: every pad byte must hold the pad length.
    int pad = plain[kBlock - 1];
    // The range must be settled before pad is used: 0 would make the comparison loop below empty
    // and pass, and more than 16 would start it at a negative index.
    if (pad < 1 || pad > kBlock) {
      ok = false;
      break;
    }
    unsigned char diff = 0;
    // Differences are gathered over the whole padding instead of stopping at the first mismatch.
    for (int i = kBlock - pad; i < kBlock; ++i) diff |= static_cast<unsigned char>(plain[i] ^ pad);
    if (diff != 0) {
      ok = false;
      break;
    }
    // A pad of 12 in the second of two blocks leaves 4 bytes, for a total of 20; a pad of 16
    // copies nothing.
    std::memcpy(out + total, plain, static_cast<size_t>(kBlock - pad));
    total += kBlock - pad;
  }
  OPENSSL_cleanse(plain, sizeof plain);
  if (!ok) return -1;
  *outLen = total;
  return total;
}
