// Helpers of the cipher tests: hex texts, byte patterns, and OpenSSL's EVP
// ciphers as the reference the runtime's ciphers are checked against.
#pragma once

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>
#include <vector>

namespace sectest {

using Bytes = std::vector<unsigned char>;

inline Bytes fromHex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string toHex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// n bytes of a fixed pattern that differs with the seed.
inline Bytes pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 31 + seed * 17 + 7);
  return b;
}

// Runs an EVP cipher without padding over data (a multiple of its block
// size). Returns an empty vector when OpenSSL refuses.
inline Bytes evpRun(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data, int enc) {
  Bytes out(data.size() + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  bool ok = cipher && ctx &&
            EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n1, data.data(), static_cast<int>(data.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// Single DES lives in OpenSSL's legacy provider; loading it explicitly needs
// the default provider beside it. False when the legacy provider is absent.
// Both stay loaded until the test program ends.
inline bool loadLegacyProvider() {
  struct Providers {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    ~Providers() {
      if (legacy) OSSL_PROVIDER_unload(legacy);
      if (deflt) OSSL_PROVIDER_unload(deflt);
    }
  };
  static const Providers loaded;
  return loaded.legacy != nullptr;
}

}  // namespace sectest
