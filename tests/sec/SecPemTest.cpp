#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "log/CfgTestUtil.h"
#include "sec/SecPem.h"
#include "sec/SecTestUtil.h"
#include "sec/SecUtil.h"

using cfgtest::LogCapture;
using sectest::Bytes;
using sectest::bytesOf;
using sectest::fromHex;
using sectest::pattern;

namespace {

const char kPassword[] = "gateway-test";  // the fixture's password

// A text in a buffer of exactly its size, without a zero byte after it, so
// that the address checker catches any read past its end.
struct Text {
  std::vector<char> b;
  explicit Text(const std::string& s) : b(s.begin(), s.end()) {}
  const char* data() const { return b.data(); }
  int len() const { return static_cast<int>(b.size()); }
};

std::string base64(const Bytes& b) {
  std::string t(b.size() / 3 * 4 + 5, '\0');
  int n = 0;
  EXPECT_EQ(secUtilBase64Encode(b.data(), static_cast<int>(b.size()), &t[0], &n), 1);
  t.resize(static_cast<size_t>(n));
  return t;
}

// A PEM text whose body is the base64 of the bytes in lines of lineLen
// characters, each ended by eol.
std::string pem(const Bytes& b, size_t lineLen = 64, const std::string& eol = "\n", const std::string& headers = "") {
  std::string t = "-----BEGIN RSA PRIVATE KEY-----" + eol + headers;
  const std::string body = base64(b);
  for (size_t i = 0; i < body.size(); i += lineLen) t += body.substr(i, lineLen) + eol;
  return t + "-----END RSA PRIVATE KEY-----" + eol;
}

// Encrypts bytes (their padding included) the way OpenSSL's traditional key
// files are: DES-EDE3-CBC under the MD5 key of the password salted with the
// IV, and wraps them in the headers.
std::string encryptedPem(const Bytes& padded, const std::string& ivHex, const std::string& algo = "DES-EDE3-CBC",
                         const std::string& password = kPassword) {
  Bytes iv = fromHex(ivHex.substr(0, 16));
  unsigned char key[24];
  EVP_BytesToKey(EVP_des_ede3_cbc(), EVP_md5(), iv.data(), reinterpret_cast<const unsigned char*>(password.data()),
                 static_cast<int>(password.size()), 1, key, nullptr);
  Bytes cipher = sectest::evpRun(EVP_des_ede3_cbc(), Bytes(key, key + 24), iv, padded, 1);
  EXPECT_EQ(cipher.size(), padded.size());
  return pem(cipher, 64, "\n", "Proc-Type: 4,ENCRYPTED\nDEK-Info: " + algo + "," + ivHex + "\n\n");
}

// Password callbacks, chosen by the user data.
enum Cb { kGood, kWrong, kRefuse, kTooLong, kNegative, kSilent, kFull };
void passwordCb(char pw[kSecPemPasswordLen], int* len, int which) {
  switch (which) {
    case kGood:
      std::memcpy(pw, kPassword, sizeof kPassword - 1);
      *len = static_cast<int>(sizeof kPassword - 1);
      break;
    case kWrong:
      std::memcpy(pw, "gateway-tesu", 12);
      *len = 12;
      break;
    case kRefuse:
      *len = -1;
      break;
    case kTooLong:
      *len = kSecPemPasswordLen + 1;
      break;
    case kNegative:
      *len = -2;
      break;
    case kSilent:
      break;
    case kFull:
      std::memset(pw, 'p', kSecPemPasswordLen);
      *len = kSecPemPasswordLen;
      break;
  }
}

std::string fixture(const char* name) { return cfgtest::readFile(std::string(GW_SOURCE_DIR) + "/tests/sec/data/" + name); }

// The log line holding the text, or "".
std::string lineWith(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  if (at == std::string::npos) return "";
  size_t from = log.rfind('\n', at);
  from = from == std::string::npos ? 0 : from + 1;
  return log.substr(from, log.find('\n', at) - from);
}

// ---- searchStr ----

TEST(SecPemSearchStr, Cases) {
  struct Case {
    std::string data;
    std::string pat;
    int found;
    size_t at;
    unsigned left;
  } cases[] = {
      {"aaab", "aab", 1, 1, 0},   // a partial match overlaps the real one
      {"xx--END", "END", 1, 4, 0}, {"abcabc", "ca", 1, 2, 2}, {"abc", "abcd", 0, 0, 0},
      {"abc", "", 0, 0, 0},       {"ab", "c", 0, 0, 0},       {std::string("a\0b", 3), "b", 1, 2, 0},
  };
  for (const auto& c : cases) {
    Text d(c.data);
    const char* start = nullptr;
    const char* after = nullptr;
    unsigned left = 99;
    EXPECT_EQ(searchStr(d.data(), static_cast<unsigned>(d.len()), c.pat.data(), static_cast<int>(c.pat.size()),
                        &start, &after, &left),
              c.found)
        << c.data << " / " << c.pat;
    if (!c.found) {
      EXPECT_EQ(start, nullptr);
      EXPECT_EQ(left, 99u);
      continue;
    }
    EXPECT_EQ(start, d.data() + c.at) << c.data;
    EXPECT_EQ(after, d.data() + c.at + c.pat.size()) << c.data;
    EXPECT_EQ(left, c.left) << c.data;
    EXPECT_EQ(searchStr(d.data(), static_cast<unsigned>(d.len()), c.pat.data(), static_cast<int>(c.pat.size()),
                        nullptr, nullptr, nullptr),
              1);
  }
  // The data length bounds the search, not a zero byte.
  EXPECT_EQ(searchStr("abcdef", 4, "ef", 2, nullptr, nullptr, nullptr), 0);
  LogCapture cap;
  EXPECT_EQ(searchStr(nullptr, 3, "a", 1, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(searchStr("abc", 3, nullptr, 1, nullptr, nullptr, nullptr), 0);
  EXPECT_NE(cap.text().find("searchStr : null input"), std::string::npos);
}

// ---- searchPemInfo ----

const std::string kEncHead =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "Proc-Type: 4,ENCRYPTED\n"
    "DEK-Info: DES-EDE3-CBC,0123456789ABCDEF\n"
    "\n";

TEST(SecPemInfo, EncryptedPlainAndCrlf) {
  {
    Text t(kEncHead + "QUJD\n-----END RSA PRIVATE KEY-----\n");
    SecPemInfo info;
    ASSERT_EQ(searchPemInfo(t.data(), t.len(), &info), 1);
    EXPECT_EQ(info.begin, t.data());
    EXPECT_EQ(std::string(info.label, static_cast<size_t>(info.labelLen)), "RSA PRIVATE KEY");
    EXPECT_EQ(info.encrypted, 1);
    EXPECT_EQ(info.headers, t.data() + 32);
    EXPECT_EQ(info.headersLen, static_cast<int>(kEncHead.size()) - 32);
    EXPECT_EQ(std::string(info.algoName, static_cast<size_t>(info.algoNameLen)), "DES-EDE3-CBC");
    EXPECT_EQ(info.algoNameLen, 12);
    EXPECT_EQ(*info.iv, '0');
    EXPECT_EQ(info.body, t.data() + kEncHead.size());
    EXPECT_EQ(info.bodyLen, 5);  // "QUJD\n"
  }
  // No empty line: a plain body; CRLF line ends never make one.
  for (const std::string& s : {std::string("-----BEGIN X-----\n  QUJD\n-----END X-----"),
                               std::string("-----BEGIN X-----\r\nProc-Type: 4,ENCRYPTED\r\n\r\nQUJD\r\n-----END X-----\r\n")}) {
    Text t(s);
    SecPemInfo info;
    LogCapture cap;
    ASSERT_EQ(searchPemInfo(t.data(), t.len(), &info), 1) << s;
    EXPECT_EQ(info.encrypted, 0);
    EXPECT_EQ(info.headers, nullptr);
    EXPECT_EQ(info.iv, nullptr);
    EXPECT_EQ(info.headersLen, 0);
    EXPECT_NE(lineWith(cap.text(), "searchPemInfo : Need Only Base64 Decoding"), "") << cap.text();
    EXPECT_TRUE(*info.body != ' ' && *info.body != '\r' && *info.body != '\n');
  }
}

TEST(SecPemInfo, Failures) {
  struct Case {
    std::string text;
    const char* logged;
  } cases[] = {
      {"QUJD\n-----END X-----\n", "searchPemInfo : begin(-----BEGIN) search fail"},
      {"-----BEGIN X\nQUJD\n", "searchPemInfo : start bar(-----) search fail"},
      {"-----BEGIN X-----\nQUJD\n", "searchPemInfo : end(-----END) search fiail"},
      {"-----BEGIN X-----\nQUJD\n-----END X", "searchPemInfo : end bar(-----) search fail"},
      {"-----BEGIN X-----\nHello: 1\n\nQUJD\n-----END X-----\n", "searchPemInfo : (Proc-Type: ) search fail"},
      {"-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\n\nQUJD\n-----END X-----\n",
       "searchPemInfo : (DEK-Info: ) search fail"},
      {"-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC\n\nQUJD,\n-----END X-----\n",
       "searchPemInfo : Algo(,)IV search fail"},
  };
  for (const auto& c : cases) {
    Text t(c.text);
    SecPemInfo info;
    LogCapture cap;
    EXPECT_EQ(searchPemInfo(t.data(), t.len(), &info), 0) << c.text;
    EXPECT_NE(lineWith(cap.text(), c.logged).find("CRI"), std::string::npos) << c.logged << "\n" << cap.text();
  }
  // The given length bounds every search: the closing boundary past it is
  // not seen.
  const std::string whole = "-----BEGIN X-----\nQUJD\n-----END X-----\n";
  Text cut(whole.substr(0, 23));
  SecPemInfo info;
  LogCapture cap;
  EXPECT_EQ(searchPemInfo(cut.data(), cut.len(), &info), 0);
  EXPECT_EQ(searchPemInfo(nullptr, 10, &info), 0);
  EXPECT_NE(cap.text().find("searchPemInfo : null input"), std::string::npos);
}

// ---- key derivation ----

TEST(SecPemGenKey, MatchesOpenSslKeyDerivation) {
  Text t(kEncHead + "QUJD\n-----END X-----\n");
  SecPemInfo info;
  ASSERT_EQ(searchPemInfo(t.data(), t.len(), &info), 1);
  const SecPemAlgo* algo = nullptr;
  ASSERT_EQ(searchAlgo(info.algoName, info.algoNameLen, &algo), 1);
  EXPECT_EQ(algo->keyLen, 24);
  EXPECT_EQ(algo->ivLen, 8);
  const Bytes salt = fromHex("0123456789ABCDEF");
  for (const std::string& pw : {std::string(""), std::string(kPassword), std::string(256, 'q')}) {
    for (bool salted : {true, false}) {
      SecPemInfo in = info;
      if (!salted) in.iv = nullptr;
      unsigned char key[24], iv[8], wantKey[24], wantIv[8];
      ASSERT_EQ(genKey(pw.data(), static_cast<int>(pw.size()), &in, algo, key, iv), 1);
      EVP_BytesToKey(EVP_des_ede3_cbc(), EVP_md5(), salted ? salt.data() : nullptr,
                     reinterpret_cast<const unsigned char*>(pw.data()), static_cast<int>(pw.size()), 1, wantKey,
                     wantIv);
      EXPECT_EQ(Bytes(key, key + 24), Bytes(wantKey, wantKey + 24)) << pw.size() << salted;
      EXPECT_EQ(Bytes(iv, iv + 8), Bytes(wantIv, wantIv + 8)) << pw.size() << salted;
      // Without a key output the IV takes the first bytes.
      unsigned char ivOnly[8];
      ASSERT_EQ(genKey(pw.data(), static_cast<int>(pw.size()), &in, algo, nullptr, ivOnly), 1);
      EXPECT_EQ(Bytes(ivOnly, ivOnly + 8), Bytes(wantKey, wantKey + 8));
    }
  }
  LogCapture cap;
  unsigned char key[24];
  EXPECT_EQ(genKey(nullptr, 1, &info, algo, key, nullptr), 0);
  EXPECT_EQ(genKey("p", 1, &info, nullptr, key, nullptr), 0);
  EXPECT_NE(cap.text().find("genKey : null input"), std::string::npos);
  EXPECT_EQ(searchAlgo(info.algoName, 11, &algo), 0);  // "DES-EDE3-CB"
  EXPECT_EQ(searchAlgo("AES-128-CBC", 11, &algo), 0);
}

TEST(SecPemDecrypt, RefusesUnknownAlgorithmAndBadLengths) {
  Text t(kEncHead + "QUJD\n-----END X-----\n");
  SecPemInfo info;
  ASSERT_EQ(searchPemInfo(t.data(), t.len(), &info), 1);
  const SecPemAlgo des3 = {"DES-EDE3-CBC", 12, 1, 24, 8}, other = {"DES-EDE3-CBC", 12, 2, 24, 8};
  struct Case {
    const SecPemAlgo* algo;
    int len;
    const char* logged;
  } cases[] = {
      {&other, 16, "pemDecrypt : unknown algorithm"},
      {&des3, 12, "pemDecrypt : invalid cipher length(12)"},
      {&des3, 0, "pemDecrypt : invalid cipher length(0)"},
      {nullptr, 16, "pemDecrypt : null input"},
  };
  for (const auto& c : cases) {
    LogCapture cap;
    unsigned char key[24] = {}, out[16];
    const Bytes cipher = pattern(16, 1);
    int n = 77;
    EXPECT_EQ(pemDecrypt(c.algo, &info, key, cipher.data(), c.len, out, &n), 0) << c.logged;
    EXPECT_EQ(n, 77);
    EXPECT_NE(cap.text().find(c.logged), std::string::npos) << c.logged << "\n" << cap.text();
  }
}

// ---- secUtilPemDecode ----

TEST(SecUtilPemDecode, PlainBodies) {
  const Bytes der = pattern(200, 3);  // 268 base64 characters: five lines
  struct Case {
    const char* what;
    std::string text;
    int rc;
    const char* logged;
  } cases[] = {
      {"64-character lines", pem(der), 1, nullptr},
      {"CRLF line ends", pem(der, 64, "\r\n"), 1, nullptr},
      {"one unbroken run", pem(der, 10000), 1, nullptr},
      {"leading blank lines", "-----BEGIN K-----\n\n\n" + pem(der).substr(32), 1, nullptr},
      {"76-character lines", pem(der, 76), 0, "secUtilPemDecode : base64 Decode fail"},
      {"no boundary", base64(der), 0, "secUtilPemDecode : searchPemInfo fail"},
  };
  for (const auto& c : cases) {
    Text t(c.text);
    LogCapture cap;
    Bytes out(400, 0xEE);
    int n = -1;
    EXPECT_EQ(secUtilPemDecode(t.data(), t.len(), out.data(), static_cast<unsigned>(out.size()), &n, nullptr, 0), c.rc)
        << c.what;
    if (c.rc) {
      ASSERT_EQ(n, static_cast<int>(der.size())) << c.what;
      EXPECT_EQ(Bytes(out.begin(), out.begin() + n), der) << c.what;
    } else {
      EXPECT_EQ(n, -1) << c.what;
      EXPECT_NE(lineWith(cap.text(), c.logged).find("CRI"), std::string::npos) << c.what << "\n" << cap.text();
    }
  }
}

TEST(SecUtilPemDecode, ShortOutputFailsBeforeDecoding) {
  const Bytes der = pattern(200, 3);
  Text t(pem(der));
  SecPemInfo info;
  ASSERT_EQ(searchPemInfo(t.data(), t.len(), &info), 1);
  const int need = info.bodyLen / 4 * 3;
  Bytes out(static_cast<size_t>(need), 0xEE);
  LogCapture cap;
  int n = -1;
  EXPECT_EQ(secUtilPemDecode(t.data(), t.len(), out.data(), static_cast<unsigned>(need - 1), &n, nullptr, 0), 0);
  EXPECT_EQ(out, Bytes(static_cast<size_t>(need), 0xEE));
  const std::string want = "secUtilPemDecode : buffer short ( " + std::to_string(need) + " > " + std::to_string(need - 1) + ")";
  EXPECT_NE(lineWith(cap.text(), want).find("MIN"), std::string::npos) << cap.text();
  EXPECT_EQ(secUtilPemDecode(t.data(), t.len(), out.data(), static_cast<unsigned>(need), &n, nullptr, 0), 1);
  EXPECT_EQ(secUtilPemDecode(t.data(), t.len(), out.data(), 300, nullptr, nullptr, 0), 0);
  EXPECT_EQ(secUtilPemDecode(nullptr, 3, out.data(), 300, &n, nullptr, 0), 0);
  EXPECT_NE(cap.text().find("secUtilPemDecode : null input"), std::string::npos);
}

TEST(SecUtilPemDecode, OpenSslEncryptedKeyFile) {
  const std::string text = fixture("des3_key.pem");
  const std::string der = fixture("des3_key.der");
  ASSERT_FALSE(text.empty());
  ASSERT_FALSE(der.empty());
  Text t(text);
  std::vector<unsigned char> out(2048, 0);
  int n = -1;
  LogCapture cap;  // every level on: the password must not show
  ASSERT_EQ(secUtilPemDecode(t.data(), t.len(), out.data(), static_cast<unsigned>(out.size()), &n, passwordCb, kGood),
            1)
      << cap.text();
  EXPECT_EQ(std::string(out.begin(), out.begin() + n), der);
  EXPECT_EQ(cap.text().find(kPassword), std::string::npos);
}

TEST(SecUtilPemDecode, EncryptedFailures) {
  const std::string key = fixture("des3_key.pem");
  const Bytes plain = bytesOf("secret key bytes");  // 16 bytes
  auto padded = [&](const Bytes& tail) {
    Bytes b = plain;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  auto withIv = [&](const std::string& iv) {
    std::string s = key;
    size_t at = s.find("DES-EDE3-CBC,") + 13;
    return s.replace(at, s.find('\n', at) - at, iv);
  };
  struct Case {
    const char* what;
    std::string text;
    int cb;  // -1: no callback
    const char* logged;
  } cases[] = {
      {"no callback", key, -1, "secUtilPemDecode : need callback fn"},
      {"refusing callback", key, kRefuse, "secUtilPemDecode : callback fail"},
      {"length above 256", key, kTooLong, "secUtilPemDecode : callback fail"},
      {"length -2", key, kNegative, "secUtilPemDecode : callback fail"},
      {"callback that stores nothing", key, kSilent, "secUtilPemDecode : callback fail"},
      {"wrong password", key, kWrong, "secUtilPemDecode : decrypt fail"},
      {"IV of 15 digits", withIv("0123456789ABCDE"), kGood, "DEK-Info IV is not 16 hexadecimal digits"},
      {"IV of 17 digits", withIv("0123456789ABCDEF0"), kGood, "DEK-Info IV is not 16 hexadecimal digits"},
      {"IV with a letter", withIv("0123456789ABCDEG"), kGood, "DEK-Info IV is not 16 hexadecimal digits"},
      {"empty IV", withIv(""), kGood, "DEK-Info IV is not 16 hexadecimal digits"},
      {"other algorithm", encryptedPem(padded(Bytes(8, 8)), "0011223344556677", "AES-128-CBC"), kGood,
       "secUtilPemDecode : algorithm search fail"},
      {"pad byte 0", encryptedPem(padded(Bytes(8, 0)), "0011223344556677"), kGood, "pemDecrypt : bad padding"},
      {"pad byte 9", encryptedPem(padded(Bytes(8, 9)), "0011223344556677"), kGood, "pemDecrypt : bad padding"},
      {"one pad byte differs", encryptedPem(padded({1, 2, 3, 4, 5, 4, 3, 3}), "0011223344556677"), kGood,
       "pemDecrypt : bad padding"},
      {"cipher of 12 bytes",
       pem(pattern(12, 1), 64, "\n", "Proc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC,0011223344556677\n\n"), kGood,
       "pemDecrypt : invalid cipher length(12)"},
      {"decoded body above 4096 bytes",
       pem(pattern(4104, 1), 64, "\n", "Proc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC,0011223344556677\n\n"), kGood,
       "secUtilPemDecode : decode buffer short"},
  };
  for (const auto& c : cases) {
    Text t(c.text);
    LogCapture cap;
    std::vector<unsigned char> out(8192);
    int n = -1;
    EXPECT_EQ(secUtilPemDecode(t.data(), t.len(), out.data(), static_cast<unsigned>(out.size()), &n,
                               c.cb < 0 ? nullptr : passwordCb, c.cb),
              0)
        << c.what;
    EXPECT_EQ(n, -1) << c.what;
    EXPECT_NE(cap.text().find(c.logged), std::string::npos) << c.what << "\n" << cap.text();
    EXPECT_EQ(cap.text().find(kPassword), std::string::npos) << c.what;
  }
}

TEST(SecUtilPemDecode, EncryptedPaddingsThatHold) {
  for (int pad = 1; pad <= 8; ++pad) {
    Bytes plain = pattern(static_cast<size_t>(24 - pad), static_cast<unsigned>(pad));
    Bytes padded = plain;
    padded.insert(padded.end(), static_cast<size_t>(pad), static_cast<unsigned char>(pad));
    Text t(encryptedPem(padded, "8899AABBCCDDEEFF"));
    std::vector<unsigned char> out(64);
    int n = -1;
    ASSERT_EQ(secUtilPemDecode(t.data(), t.len(), out.data(), static_cast<unsigned>(out.size()), &n, passwordCb, kGood), 1)
        << pad;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), plain) << pad;
  }
  // A password of the full 256 bytes.
  Bytes padded = pattern(16, 1);
  padded.insert(padded.end(), 8, 8);
  Text t(encryptedPem(padded, "8899AABBCCDDEEFF", "DES-EDE3-CBC", std::string(256, 'p')));
  std::vector<unsigned char> out(64);
  int n = -1;
  ASSERT_EQ(secUtilPemDecode(t.data(), t.len(), out.data(), static_cast<unsigned>(out.size()), &n, passwordCb, kFull), 1);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), pattern(16, 1));
}

}  // namespace
