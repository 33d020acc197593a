// Helpers of the cipher tests: hexadecimal texts, OpenSSL EVP as the
// reference cipher, and a seeded byte source.
#pragma once
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace aestest {

using Bytes = std::vector<uint8_t>;

inline Bytes hexBytes(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string toHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

// AES-ECB or -CBC of a key of 16, 24 or 32 bytes through OpenSSL EVP,
// without padding (data is a whole number of blocks).
inline Bytes evp(const Bytes& key, const Bytes& data, bool encrypt, const uint8_t* cbcIv = nullptr) {
  const EVP_CIPHER* c = nullptr;
  switch (key.size()) {
    case 16: c = cbcIv ? EVP_aes_128_cbc() : EVP_aes_128_ecb(); break;
    case 24: c = cbcIv ? EVP_aes_192_cbc() : EVP_aes_192_ecb(); break;
    default: c = cbcIv ? EVP_aes_256_cbc() : EVP_aes_256_ecb(); break;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(data.size() + 16);
  int n = 0;
  EVP_CipherInit_ex(ctx, c, nullptr, key.data(), cbcIv, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n));
  return out;
}

inline Bytes randomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

}  // namespace aestest
