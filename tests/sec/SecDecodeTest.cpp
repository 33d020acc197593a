/*
 * Tests two decoders, secUtilBase64Decode for text and secAESDecryptEcb for AES-128-ECB with
 * padding. The base64 tests use literal inputs and check result, log text and output bounds. The
 * AES tests mostly make their ciphertext with OpenSSL, either with its own padding or with padding
 * off, which lets a test choose the exact bytes the decoder sees at the end of a block. Output
 * lengths start at odd values such as 77 or 99, so a failed call that writes them is noticed.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "log/CfgTestUtil.h"
#include "sec/SecAES.h"
#include "sec/SecUtil.h"

using cfgtest::LogCapture;

namespace {

// Reads two digits at a time and drops a single digit left at the end. The test of h[i] comes
// first, so h[i + 1] is not read past the terminator.
std::vector<unsigned char> hex(const char* h) {
  std::vector<unsigned char> out;
  for (size_t i = 0; h[i] && h[i + 1]; i += 2) out.push_back(static_cast<unsigned char>(std::stoi(std::string(h + i, 2), nullptr, 16)));
  return out;
}

// ---- base64 ----

TEST(SecUtilBase64Decode, Rfc4648Vectors) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"},
               {"Zm9vYmFy", "foobar"}};
  for (const auto& c : cases) {
    unsigned char out[16];
    int n = -1;
    ASSERT_EQ(secUtilBase64Decode(c.in, static_cast<int>(std::strlen(c.in)), out, &n), 1) << c.in;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), c.out) << c.in;
  }
}

// Leading spaces and tabs are skipped, but a leading newline is not and still counts towards the
// length. At the end, carriage returns, newlines, dashes, spaces and tabs are cut off. What
// remains must be a non-empty multiple of four. In a bad group the log shows the four looked-up
// values, 0xff for '*' and 0xf0 for a newline, and the position just after that group: 8 for the
// second group.
TEST(SecUtilBase64Decode, TrimmingAndFailures) {
  struct Case {
    std::string in;
    int rc;
    std::string out;     // when rc is 1
    const char* logged;  // when rc is 0
  } cases[] = {
      {" \t Zm9v", 1, "foo", nullptr},
      {"Zm9v\r\n- \t", 1, "foo", nullptr},
      {"Zg==\n", 1, "f", nullptr},
      {"\nZm9v", 0, "", "secUtilBase64Decode invalid length(5)"},
      {"Zm9vY", 0, "", "secUtilBase64Decode invalid length(5)"},
      {"", 0, "", "secUtilBase64Decode invalid length(0)"},
      {"   ", 0, "", "secUtilBase64Decode invalid length(0)"},
      {"Zm9vY*==", 0, "", "secUtilBase64Decode invalid input(0x18 0xff 0x00 0x00) pos(8)"},
      {"Zm\n9", 0, "", "secUtilBase64Decode invalid input(0x19 0x26 0xf0 0x3d) pos(4)"},
      {"\xc1\xc1\xc1\xc1", 1, std::string(3, '\0'), nullptr},  // 0xC1 reads as 'A'
      {"A=A=", 1, std::string(3, '\0').substr(0, 1), nullptr},   // '=' inside a group is 0
  };
  for (const auto& c : cases) {
    LogCapture cap;
    unsigned char out[16];
    int n = 77;
    EXPECT_EQ(secUtilBase64Decode(c.in.data(), static_cast<int>(c.in.size()), out, &n), c.rc) << c.in;
    if (c.rc == 1) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), c.out) << c.in;
    } else {
      EXPECT_EQ(n, 77) << c.in;  // written only on success
      EXPECT_NE(cap.text().find(c.logged), std::string::npos) << c.in << "\n" << cap.text();
    }
  }
  LogCapture cap;
  int n;
  unsigned char out[4];
  EXPECT_EQ(secUtilBase64Decode(nullptr, 4, out, &n), 0);
  EXPECT_EQ(secUtilBase64Decode("Zm9v", 4, out, nullptr), 0);
  EXPECT_NE(cap.text().find("secUtilBase64Decode : null input"), std::string::npos);
}

// The overload with a capacity compares it with three bytes per group, not with the decoded
// length: eight characters need 8 / 4 * 3 = 6 bytes, though "foob" has four. The check comes
// before the first write, so a refused call leaves both out and n alone.
TEST(SecUtilBase64Decode, CapacityIsCheckedBeforeWriting) {
  LogCapture cap;
  unsigned char out[8];
  std::memset(out, 0xAA, sizeof out);
  int n = -1;
  // Two groups write six bytes, even though the last holds padding.
  EXPECT_EQ(secUtilBase64Decode("Zm9vYg==", 8, out, 5, &n), 0);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(n, -1);
  EXPECT_NE(cap.text().find("output too short(6 > 5)"), std::string::npos) << cap.text();
  EXPECT_EQ(secUtilBase64Decode("Zm9vYg==", 8, out, 6, &n), 1);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(out[4], 0);  // third byte of the last group is written too
}

// ---- AES-128-ECB ----

// FIPS-197 Appendix B and SP 800-38A F.1 use this key; its bytes hold no zero,
// so it can be given as a key text.
const char* kVectorKeyHex = "2b7e151628aed2a6abf7158809cf4f3c";

// The result is passed on through c_str(), so a zero byte among the key bytes would end the key
// text early.
std::string keyText(const char* h) {
  auto k = hex(h);
  return std::string(k.begin(), k.end());
}

// The cipher block of sixteen pad bytes of value 16 under the key, made with
// OpenSSL.
std::vector<unsigned char> padBlock(const std::string& key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char in[16], out[32];
  std::memset(in, 16, sizeof in);
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  // With padding off, one update of 16 bytes yields exactly one block, and no final call is
  // needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out, &n, in, 16);
  EVP_CIPHER_CTX_free(ctx);
  return std::vector<unsigned char>(out, out + 16);
}

std::vector<unsigned char> opensslEncrypt(const std::string& key, const std::vector<unsigned char>& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding adds between 1 and 16 bytes, so 16 spare bytes are enough for any length.
  std::vector<unsigned char> out(plain.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
  // The final call writes the padded last block after the n1 bytes already produced; both counts
  // together give the true size.
  EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

TEST(SecAESDecryptEcb, PublishedVectors) {
  std::string key = keyText(kVectorKeyHex);
  struct Case {
    const char* what;
    const char* cipher;
    const char* plain;
  } cases[] = {
      {"FIPS-197 Appendix B", "3925841d02dc09fbdc118597196a0b32", "3243f6a8885a308d313198a2e0370734"},
      {"SP 800-38A F.1.2",
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed030688"
       "7b0c785e27e8ad3f8223207104725dd4",
       "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
       "f69f2445df4f9b17ad2b417be66c3710"},
  };
  for (const auto& c : cases) {
    auto in = hex(c.cipher);
    auto pad = padBlock(key);
    // The published ciphertexts carry no padding, but the decoder requires it. ECB encrypts each
    // block on its own, so a full pad block can simply be appended: 16 bytes become 32, and 16
    // come back.
    in.insert(in.end(), pad.begin(), pad.end());
    std::vector<unsigned char> out(in.size());
    int n = -1;
    ASSERT_EQ(secAESDecryptEcb(in.data(), static_cast<int>(in.size()), key.c_str(), out.data(), &n),
              static_cast<int>(in.size()) - 16)
        << c.what;
    EXPECT_EQ(n, static_cast<int>(in.size()) - 16) << c.what;
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(out, hex(c.plain)) << c.what;
  }
}

TEST(SecAESDecryptEcb, PaddingAndLengths) {
  const std::string key = "0123456789abcdefEXTRA";  // only the first 16 characters count
  // These lengths lie on both sides of the block boundaries. A multiple of 16 still gains a whole
  // pad block, so 0 gives 16 cipher bytes, 15 gives 16, and 16 gives 32.
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
    std::vector<unsigned char> plain(len);
    for (size_t i = 0; i < len; ++i) plain[i] = static_cast<unsigned char>(i * 7 + 1);
    auto cipher = opensslEncrypt(key.substr(0, 16), plain);
    ASSERT_EQ(cipher.size(), (len / 16 + 1) * 16);
    std::vector<unsigned char> out(cipher.size());
    int n = -1;
    ASSERT_EQ(secAESDecryptEcb(cipher.data(), static_cast<int>(cipher.size()), key.c_str(), out.data(), &n),
              static_cast<int>(len));
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(out, plain) << len;
  }
  int n = 5;
  unsigned char out[64];
  // Empty ciphertext succeeds with length 0, although an encrypted empty text would be one full
  // pad block.
  EXPECT_EQ(secAESDecryptEcb(out, 0, key.c_str(), out, &n), 0);
  EXPECT_EQ(n, 0);
}

TEST(SecAESDecryptEcb, RefusedInputs) {
  const std::string key = "0123456789abcdef";
  // Encrypts one block without adding padding, so the last bytes of plain are what the decoder
  // will read as the pad.
  auto block = [&](std::vector<unsigned char> plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> out(16);
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), 16);
    EVP_CIPHER_CTX_free(ctx);
    return out;
  };
  // A pad length must lie between 1 and 16, which rules out 0x11 (17) and 0. The third block ends
  // in 3, so bytes 13 to 15 must all be 3; changing byte 13 tests the one farthest from the end.
  std::vector<unsigned char> last17(16, 0x11), last0(16, 0), mixed(16, 3);
  mixed[13] = 2;  // pad length 3, one pad byte wrong
  auto good = opensslEncrypt(key, {'h', 'i'});
  struct Case {
    const char* what;
    std::vector<unsigned char> in;
    const char* key;
  } cases[] = {
      {"pad byte 0x11", block(last17), key.c_str()},
      {"pad byte 0", block(last0), key.c_str()},
      {"one pad byte differs", block(mixed), key.c_str()},
      {"length not a multiple of 16", std::vector<unsigned char>(20, 1), key.c_str()},
      {"wrong key", good, "fedcba9876543210"},
      {"key text of 15 characters", good, "0123456789abcde"},
  };
  for (const auto& c : cases) {
    unsigned char out[32];
    int n = 99;
    EXPECT_EQ(secAESDecryptEcb(c.in.data(), static_cast<int>(c.in.size()), c.key, out, &n), -1) << c.what;
    // On failure the length keeps its old value, so callers must look at the return value before
    // using n.
    EXPECT_EQ(n, 99) << c.what;
  }
  unsigned char out[32];
  int n;
  EXPECT_EQ(secAESDecryptEcb(good.data(), 16, nullptr, out, &n), -1);
  // The same block decrypts to the two bytes of "hi" under the right key, which shows that the
  // refusals of good above come from the key argument.
  EXPECT_EQ(secAESDecryptEcb(good.data(), 16, key.c_str(), out, &n), 2);
}

}  // namespace
