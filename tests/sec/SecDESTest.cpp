/*
 * Checks single and triple DES against published vectors, OpenSSL and properties of the cipher,
 * along with key parity, weak keys and refused arguments. Keys become schedules first; the block
 * functions then work in place on two 32-bit words, while secDES and sec3DES take byte buffers, an
 * IV and a mode. The helpers ecb, runDes and run3Des give both levels the same bytes-in, bytes-out
 * form, so results compare directly. Modes 1 and 5 write the last cipher block back into the
 * caller's IV, modes 4 and 6 leave it alone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "log/CfgTestUtil.h"
#include "sec/SecDES.h"
#include "sec/SecTestUtil.h"

using cfgtest::LogCapture;
using sectest::Bytes;
using sectest::fromHex;
using sectest::pattern;
using sectest::toHex;

namespace {

// Passes 0 as the last argument to switch off the parity and weak-key checks, so the tests can
// build schedules from arbitrary patterns and from the weak keys themselves.
SecDESKeySchedule schedule(const Bytes& key) {
  SecDESKeySchedule ks;
  EXPECT_EQ(secDESSetKey(key.data(), &ks, 0), 0);
  return ks;
}

// Loads eight bytes as two little-endian words, the order the block functions expect: 01 23 45 67
// becomes 0x67452301. The casts come before the shifts because a promoted byte is a signed int,
// and a shift by 24 could reach its sign bit.
void toWords(const unsigned char* p, uint32_t b[2]) {
  b[0] = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  b[1] = p[4] | (uint32_t{p[5]} << 8) | (uint32_t{p[6]} << 16) | (uint32_t{p[7]} << 24);
}
// Inverse of toWords: byte i of each word is its bits 8 * i to 8 * i + 7, so the lowest byte goes
// out first.
void fromWords(const uint32_t b[2], unsigned char* p) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<unsigned char>(b[0] >> (8 * i));
    p[4 + i] = static_cast<unsigned char>(b[1] >> (8 * i));
  }
}

// ECB over whole blocks with the block operations.
Bytes ecb(const Bytes& in, const SecDESKeySchedule* ks, int keys, int enc) {
  // The input length must be a multiple of 8, since each pass reads and writes a full block at
  // off.
  Bytes out(in.size());
  for (size_t off = 0; off < in.size(); off += 8) {
    uint32_t b[2];
    toWords(in.data() + off, b);
    // With keys equal to 1 just ks[0] is read, so a caller may pass the address of a single
    // schedule; any other value needs an array of three.
    if (keys == 1)
      secDESEncryptBlock(b, ks[0], enc);
    else
      secDES3Block(b, ks[0], ks[1], ks[2], enc);
    fromWords(b, out.data() + off);
  }
  return out;
}

// Takes the IV by value, so a mode that writes it back changes this copy and the caller can use
// the same IV again. The output is rounded up to whole blocks, 20 bytes to 27 / 8 * 8 = 24,
// because encryption zero-fills a partial block. The call must return the very buffer it was
// given.
Bytes runDes(const Bytes& in, const SecDESKeySchedule& ks, int enc, Bytes iv, int mode) {
  Bytes out((in.size() + 7) / 8 * 8);
  EXPECT_EQ(secDES(in.data(), static_cast<int>(in.size()), ks, enc, iv.data(), out.data(), mode), out.data());
  return out;
}
// Triple DES counterpart of runDes, with the same rounding and the same private IV copy; ks must
// point to three schedules.
Bytes run3Des(const Bytes& in, const SecDESKeySchedule ks[3], int enc, Bytes iv, int mode) {
  Bytes out((in.size() + 7) / 8 * 8);
  EXPECT_EQ(sec3DES(in.data(), static_cast<int>(in.size()), ks[0], ks[1], ks[2], enc, iv.data(), out.data(), mode),
            out.data());
  return out;
}

const std::string kNowIsTheTime = "4e6f77206973207468652074696d6520666f7220616c6c20";  // "Now is the time for all "

TEST(SecDES, KnownAnswers) {
  struct Case {
    const char* source;
    const char* keys;  // one or three 8-byte keys
    const char* iv;    // empty: ECB
    std::string plain;
    const char* cipher;
  } cases[] = {
      {"FIPS 81 Appendix C, DES-CBC", "0123456789abcdef", "1234567890abcdef", kNowIsTheTime,
       "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
      {"FIPS 81 Appendix B, DES-ECB", "0123456789abcdef", "", kNowIsTheTime,
       "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
      {"SP 800-67 Appendix B, TDEA-ECB", "0123456789abcdef23456789abcdef01456789abcdef0123", "",
       "54686520717566636b2062726f776e20666f78206a756d70",  // "The qufck brown fox jump"
       "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
  };
  for (const auto& c : cases) {
    Bytes keys = fromHex(c.keys), iv = fromHex(c.iv), plain = fromHex(c.plain), cipher = fromHex(c.cipher);
    // One key gives n = 1 and three keys give n = 3; with one key the other two schedules stay
    // unset and ecb does not read them.
    const int n = static_cast<int>(keys.size() / 8);
    SecDESKeySchedule ks[3];
    for (int i = 0; i < n; ++i) ks[i] = schedule(Bytes(keys.begin() + 8 * i, keys.begin() + 8 * i + 8));
    // An empty IV selects the block functions through ecb; otherwise the CBC path runs with modes
    // 4 and 6, the ones that leave the IV unchanged.
    if (iv.empty()) {
      EXPECT_EQ(toHex(ecb(plain, ks, n, 1)), c.cipher) << c.source;
      EXPECT_EQ(ecb(cipher, ks, n, 0), plain) << c.source;
    } else {
      EXPECT_EQ(toHex(runDes(plain, ks[0], 1, iv, 4)), c.cipher) << c.source;
      EXPECT_EQ(runDes(cipher, ks[0], 0, iv, 4), plain) << c.source;
      // Triple DES with three equal schedules is single DES.
      SecDESKeySchedule same[3] = {ks[0], ks[0], ks[0]};
      // Encrypting, decrypting and encrypting under one key cancels the first two steps, so the
      // single-DES vector must come out of sec3DES too.
      EXPECT_EQ(toHex(run3Des(plain, same, 1, iv, 6)), c.cipher) << c.source;
      EXPECT_EQ(run3Des(cipher, same, 0, iv, 6), plain) << c.source;
    }
  }
}

TEST(SecDES, TripleBlockIsEncryptDecryptEncrypt) {
  SecDESKeySchedule ks[3] = {schedule(pattern(8, 1)), schedule(pattern(8, 2)), schedule(pattern(8, 3))};
  for (unsigned seed = 0; seed < 4; ++seed) {
    uint32_t x[2], y[2];
    toWords(pattern(8, 10 + seed).data(), x);
    std::memcpy(y, x, sizeof x);
    secDES3Block(x, ks[0], ks[1], ks[2], 1);
    // The middle step runs in the decrypt direction, and each step uses its own schedule, so
    // swapped keys or a wrong direction would make x and y differ.
    secDESEncryptBlock(y, ks[0], 1);
    secDESEncryptBlock(y, ks[1], 0);
    secDESEncryptBlock(y, ks[2], 1);
    EXPECT_EQ(x[0], y[0]);
    EXPECT_EQ(x[1], y[1]);
    // Decryption takes the schedules in the same argument order as encryption; secDES3Block does
    // the reversing itself.
    secDES3Block(x, ks[0], ks[1], ks[2], 0);
    uint32_t back[2];
    toWords(pattern(8, 10 + seed).data(), back);
    EXPECT_EQ(x[0], back[0]);
    EXPECT_EQ(x[1], back[1]);
    // The rounds alone are undone by the rounds in the other direction.
    secDESRounds(x, ks[1], 1);
    // x already equals the starting block here, so back also serves as the reference for the
    // rounds.
    secDESRounds(x, ks[1], 0);
    EXPECT_EQ(x[0], back[0]);
    EXPECT_EQ(x[1], back[1]);
  }
}

// Odd parity means an odd number of one bits in each byte, with the lowest bit adjusted to get
// there. 0x03 has two ones and becomes 0x02, 0xff has eight and becomes 0xfe, while 0x7f has seven
// and stays. Setting the parity must leave a key that passes the check.
TEST(SecDES, Parity) {
  struct Case {
    const char* key;
    const char* odd;  // after secDESSetOddParity
    int wasOdd;
  } cases[] = {
      {"00fe0102037f80ff", "01fe0102027f80fe", 0},
      {"0123456789abcdef", "0123456789abcdef", 1},
      {"0123456789abcdee", "0123456789abcdef", 0},
      {"fefefefefefefefe", "fefefefefefefefe", 1},
      {"0000000000000000", "0101010101010101", 0},
  };
  for (const auto& c : cases) {
    Bytes k = fromHex(c.key);
    EXPECT_EQ(secDESCheckParity(k.data()), c.wasOdd) << c.key;
    secDESSetOddParity(k.data());
    EXPECT_EQ(toHex(k), c.odd) << c.key;
    EXPECT_EQ(secDESCheckParity(k.data()), 1) << c.key;
  }
}

// The weak and semi-weak keys of FIPS 74 and SP 800-67: the weak keys in
// their own pair, the semi-weak keys beside their partners.
const char* kWeak[16][2] = {
    {"0101010101010101", "0101010101010101"}, {"fefefefefefefefe", "fefefefefefefefe"},
    {"1f1f1f1f0e0e0e0e", "1f1f1f1f0e0e0e0e"}, {"e0e0e0e0f1f1f1f1", "e0e0e0e0f1f1f1f1"},
    {"01fe01fe01fe01fe", "fe01fe01fe01fe01"}, {"fe01fe01fe01fe01", "01fe01fe01fe01fe"},
    {"1fe01fe00ef10ef1", "e01fe01ff10ef10e"}, {"e01fe01ff10ef10e", "1fe01fe00ef10ef1"},
    {"01e001e001f101f1", "e001e001f101f101"}, {"e001e001f101f101", "01e001e001f101f1"},
    {"1ffe1ffe0efe0efe", "fe1ffe1ffe0efe0e"}, {"fe1ffe1ffe0efe0e", "1ffe1ffe0efe0efe"},
    {"011f011f010e010e", "1f011f010e010e01"}, {"1f011f010e010e01", "011f011f010e010e"},
    {"e0fee0fef1fef1fe", "fee0fee0fef1fef1"}, {"fee0fee0fef1fef1", "e0fee0fef1fef1fe"},
};

TEST(SecDES, WeakKeys) {
  for (const auto& w : kWeak) {
    Bytes k = fromHex(w[0]);
    EXPECT_EQ(secDESIsWeakKey(k.data()), 1) << w[0];
    SecDESKeySchedule ks, untouched;
    // Filling the whole struct with a known pattern lets memcmp show that a refused key leaves the
    // schedule unwritten.
    std::memset(&ks, 0xAB, sizeof ks);
    std::memcpy(&untouched, &ks, sizeof ks);
    EXPECT_EQ(secDESSetKey(k.data(), &ks, 1), -2) << w[0];
    EXPECT_EQ(std::memcmp(&ks, &untouched, sizeof ks), 0) << w[0];
    // Encrypting under the key and then under its partner gives the block back.
    SecDESKeySchedule a = schedule(k), b = schedule(fromHex(w[1]));
    uint32_t x[2] = {0x01234567u, 0x89abcdefu};
    secDESEncryptBlock(x, a, 1);
    // A weak key is its own partner, so encrypting twice under it restores the block; a semi-weak
    // key needs the other key of its pair. This also checks that the table rows are paired
    // correctly.
    secDESEncryptBlock(x, b, 1);
    EXPECT_EQ(x[0], 0x01234567u) << w[0];
    EXPECT_EQ(x[1], 0x89abcdefu) << w[0];
  }
  // Compared with the parity bits: a weak key with one parity bit changed is
  // not in the list (and now fails the parity check).
  Bytes k = fromHex("0001010101010101");
  EXPECT_EQ(secDESIsWeakKey(k.data()), 0);
  EXPECT_EQ(secDESIsWeakKey(fromHex("0123456789abcdef").data()), 0);
}

// With the check on, -1 reports bad parity and -2 a weak key; with it off, both kinds are accepted
// and return 0. The listed weak keys all have odd parity, so no key can earn both codes.
TEST(SecDES, SetKeyChecks) {
  struct Case {
    const char* key;
    int check;
    int rc;
  } cases[] = {
      {"0101010101010101", 1, -2}, {"0101010101010101", 0, 0}, {"0001010101010101", 1, -1},
      {"0001010101010101", 0, 0},  {"0123456789abcdef", 1, 0}, {"0123456789abcdee", 1, -1},
  };
  for (const auto& c : cases) {
    SecDESKeySchedule ks;
    std::memset(&ks, 0xAB, sizeof ks);
    EXPECT_EQ(secDESSetKey(fromHex(c.key).data(), &ks, c.check), c.rc) << c.key << " " << c.check;
  }
  // Parity bits do not change the schedule.
  SecDESKeySchedule a = schedule(fromHex("0123456789abcdef")), b = schedule(fromHex("0022446688aaccee"));
  // The second key is the first with the lowest bit of each byte cleared, 0x23 to 0x22 for
  // instance, and those bits take no part in the schedule.
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

TEST(SecDES, CbcModesAndIvWriteBack) {
  const Bytes key = fromHex("0123456789abcdef23456789abcdef01456789abcdef0123");
  const SecDESKeySchedule ks[3] = {schedule(Bytes(key.begin(), key.begin() + 8)),
                                   schedule(Bytes(key.begin() + 8, key.begin() + 16)),
                                   schedule(Bytes(key.begin() + 16, key.end()))};
  const Bytes iv0 = fromHex("1234567890abcdef");
  // Forty bytes are five whole blocks, so neither side has to pad and the two outputs can be
  // compared in full.
  const Bytes plain = pattern(40, 5);
  const Bytes cipher = sectest::evpRun(EVP_des_ede3_cbc(), key, iv0, plain, 1);
  ASSERT_EQ(cipher.size(), plain.size());
  struct Case {
    int mode;
    int enc;
    bool writesBack;
  } cases[] = {{5, 1, true}, {5, 0, true}, {6, 1, false}, {6, 0, false}};
  for (const auto& c : cases) {
    // Each row needs its own copy, because mode 5 overwrites the IV and would otherwise change the
    // starting point of the next row.
    Bytes iv = iv0;
    const Bytes& in = c.enc ? plain : cipher;
    const Bytes& want = c.enc ? cipher : plain;
    Bytes out(in.size());
    ASSERT_EQ(sec3DES(in.data(), static_cast<int>(in.size()), ks[0], ks[1], ks[2], c.enc, iv.data(), out.data(),
                      c.mode),
              out.data());
    EXPECT_EQ(out, want) << c.mode << " " << c.enc;
    // The last cipher block: the last output block when encrypting, the last
    // input block when decrypting.
    EXPECT_EQ(iv, c.writesBack ? Bytes(cipher.end() - 8, cipher.end()) : iv0) << c.mode << " " << c.enc;
  }
  // Single DES: mode 1 writes back, mode 4 does not; in place as well.
  for (int mode : {1, 4}) {
    Bytes iv = iv0, buf = plain;
    ASSERT_EQ(secDES(buf.data(), static_cast<int>(buf.size()), ks[0], 1, iv.data(), buf.data(), mode), buf.data());
    // Must run before the decryption below: buf holds the ciphertext just now and is overwritten
    // in place afterwards.
    EXPECT_EQ(iv, mode == 1 ? Bytes(buf.end() - 8, buf.end()) : iv0);
    // Decryption has to start from the original IV, and after mode 1 the first copy holds the last
    // cipher block instead. Working in place also requires secDES to keep each cipher block until
    // the next one has been decrypted.
    Bytes iv2 = iv0;
    ASSERT_EQ(secDES(buf.data(), static_cast<int>(buf.size()), ks[0], 0, iv2.data(), buf.data(), mode), buf.data());
    EXPECT_EQ(buf, plain);
  }
}

// OpenSSL 3 keeps single DES in its legacy provider, so this comparison depends on loading it,
// while the triple DES test above does not.
TEST(SecDES, SingleDesMatchesOpenSsl) {
  if (!sectest::loadLegacyProvider())
    GTEST_SKIP() << "OpenSSL's legacy provider cannot be loaded: the single-DES cross-check is skipped";
  const Bytes key = fromHex("133457799bbcdff1"), iv = pattern(8, 9), plain = pattern(64, 4);
  const SecDESKeySchedule ks = schedule(key);
  EXPECT_EQ(runDes(plain, ks, 1, iv, 4), sectest::evpRun(EVP_des_cbc(), key, iv, plain, 1));
  EXPECT_EQ(ecb(plain, &ks, 1, 1), sectest::evpRun(EVP_des_ecb(), key, {}, plain, 1));
}

TEST(SecDES, PartialBlockIsZeroFilledAndLengthZero) {
  const SecDESKeySchedule ks[3] = {schedule(pattern(8, 1)), schedule(pattern(8, 2)), schedule(pattern(8, 3))};
  const Bytes iv = pattern(8, 4);
  Bytes in20 = pattern(20, 6), padded = in20;
  // Four zero bytes bring 20 up to 24, so encrypting the short input must match encrypting this
  // explicit padding.
  padded.resize(24, 0);
  EXPECT_EQ(run3Des(in20, ks, 1, iv, 6), run3Des(padded, ks, 1, iv, 6));
  EXPECT_EQ(runDes(in20, ks[0], 1, iv, 4), runDes(padded, ks[0], 1, iv, 4));
  // An output the call allocates has the rounded length.
  Bytes ivc = iv;
  // A null output makes the call allocate the buffer with malloc; the caller then owns it and must
  // free it.
  unsigned char* own = sec3DES(in20.data(), 20, ks[0], ks[1], ks[2], 1, ivc.data(), nullptr, 6);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(Bytes(own, own + 24), run3Des(padded, ks, 1, iv, 6));
  std::free(own);

  // Length 0: single DES gives an empty output, allocated when none is given.
  unsigned char mine[8];
  Bytes ivz = iv;
  EXPECT_EQ(secDES(in20.data(), 0, ks[0], 1, ivz.data(), mine, 1), mine);
  // Mode 1 normally writes the IV back, but with length 0 there is no cipher block to store, so it
  // stays as it was.
  EXPECT_EQ(ivz, iv);
  unsigned char* empty = secDES(in20.data(), 0, ks[0], 1, ivz.data(), nullptr, 1);
  // Failure is reported as null, so an empty success still has to return a real pointer.
  EXPECT_NE(empty, nullptr);
  std::free(empty);
}

// Each row has one reason for refusal and the log text that names it. The two functions differ in
// places: secDES accepts length 0 and refuses -1, while sec3DES refuses 0 as well. A length that
// is not a multiple of 8 is refused for decryption only, since encryption fills the last block
// with zeros.
TEST(SecDES, RefusedArguments) {
  const SecDESKeySchedule ks = schedule(pattern(8, 1));
  const Bytes in = pattern(24, 2);
  struct Case {
    bool triple;
    bool nullIn;
    int len;
    int enc;
    bool nullIv;
    int mode;
    const char* logged;
  } cases[] = {
      {false, false, 24, 1, false, 0, "under construction for secDES"},
      {false, false, 24, 1, false, 2, "under construction for secDES"},
      {false, false, 24, 1, false, 3, "under construction for secDES"},
      {false, false, 24, 1, false, 5, "Invalid Mode input for secDES"},
      {false, false, 24, 1, false, -1, "Invalid Mode input for secDES"},
      {false, true, 24, 1, false, 1, "Invalid NULL input for secDES"},
      {false, false, -1, 1, false, 1, "Invalid input inLen for secDES"},
      {false, false, 24, 1, true, 1, "Invalid NULL input ivec for secDES CBCmode"},
      {false, false, 12, 0, false, 1, "secDES : decrypt length(12) not a multiple of 8"},
      {true, false, 24, 1, false, 1, "Invalid input mode for sec3DES"},
      {true, false, 24, 1, false, 4, "Invalid input mode for sec3DES"},
      {true, false, 24, 1, false, 7, "Invalid input mode for sec3DES"},
      {true, true, 24, 1, false, 5, "Invalid NULL input for sec3DES"},
      {true, false, 0, 1, false, 5, "Invalid input inLen for sec3DES"},
      {true, false, 24, 1, true, 5, "Invalid input ivec for sec3DES"},
      {true, false, 20, 0, false, 5, "sec3DES : decrypt length(20) not a multiple of 8"},
  };
  for (const auto& c : cases) {
    // Once with the caller's output (left untouched), once with an output
    // the call allocates (freed again: the leak checker watches).
    for (bool given : {true, false}) {
      LogCapture cap;
      // The IV and output are rebuilt for each call, so the comparisons below show whether that
      // one call touched them before refusing.
      Bytes iv = pattern(8, 3), out(24, 0x5A);
      const unsigned char* src = c.nullIn ? nullptr : in.data();
      unsigned char* ivp = c.nullIv ? nullptr : iv.data();
      unsigned char* dst = given ? out.data() : nullptr;
      unsigned char* r = c.triple ? sec3DES(src, c.len, ks, ks, ks, c.enc, ivp, dst, c.mode)
                                  : secDES(src, c.len, ks, c.enc, ivp, dst, c.mode);
      EXPECT_EQ(r, nullptr) << c.logged;
      EXPECT_EQ(out, Bytes(24, 0x5A)) << c.logged;
      EXPECT_EQ(iv, pattern(8, 3)) << c.logged;
      EXPECT_NE(cap.text().find(c.logged), std::string::npos) << c.logged << "\n" << cap.text();
      EXPECT_NE(cap.text().find("MIN"), std::string::npos) << cap.text();
    }
  }
}

}  // namespace
