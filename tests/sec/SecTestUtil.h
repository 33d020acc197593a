// Helpers of the DES and PEM tests: byte patterns, any EVP cipher as the
// reference the runtime's ciphers are checked against, and OpenSSL's legacy
// provider for single DES.
#pragma once

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>
#include <vector>

#include "sec/AesTestUtil.h"

namespace sectest {

// Hexadecimal texts and byte vectors come from the AES tests' helpers.
using aestest::Bytes;
using aestest::toHex;
inline Bytes fromHex(const std::string& h) { return aestest::hexBytes(h); }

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
