#include "sec/SecAES.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace {
constexpr int kBlock = 16;
constexpr int kKeyLen = 16;
}  // namespace

int secAESDecryptEcb(const unsigned char* in, int inLen, const char* keyText, unsigned char* out, int* outLen) {
  if (!in || !keyText || !out || !outLen || inLen < 0) return -1;
  if (strnlen(keyText, kKeyLen) < static_cast<size_t>(kKeyLen)) return -1;
  if (inLen % kBlock != 0) return -1;
  if (inLen == 0) {
    *outLen = 0;
    return 0;
  }

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return -1;
  int result = -1;
  unsigned char plain[kBlock];
  int total = 0;
  if (EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(keyText),
                         nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1) {
    bool ok = true;
    for (int pos = 0; ok && pos < inLen; pos += kBlock) {
      int n = 0;
      if (EVP_DecryptUpdate(ctx, plain, &n, in + pos, kBlock) != 1 || n != kBlock) {
        ok = false;
        break;
      }
      if (pos + kBlock < inLen) {
        std::memcpy(out + total, plain, kBlock);
        total += kBlock;
        continue;
      }
      // Last block: every pad byte must hold the pad length.
      int pad = plain[kBlock - 1];
      if (pad < 1 || pad > kBlock) {
        ok = false;
        break;
      }
      unsigned char diff = 0;
      for (int i = kBlock - pad; i < kBlock; ++i) diff |= static_cast<unsigned char>(plain[i] ^ pad);
      if (diff != 0) {
        ok = false;
        break;
      }
      std::memcpy(out + total, plain, static_cast<size_t>(kBlock - pad));
      total += kBlock - pad;
    }
    if (ok) {
      *outLen = total;
      result = total;
    }
  }
  OPENSSL_cleanse(plain, sizeof(plain));
  EVP_CIPHER_CTX_free(ctx);
  return result;
}
