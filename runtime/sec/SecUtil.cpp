/*
 * Converts between base64 text and bytes. The decoder trims the text, checks its length and the
 * caller's capacity, then packs each group of four characters into a 24-bit number and splits that
 * into three bytes; padding is taken off the count at the end. One lookup table, built at compile
 * time, serves both the trimming and the check of the groups. The encoder packs the other way
 * round. Neither keeps state between calls.
 */
#include "sec/SecUtil.h"

#include <cstdint>

#include "log/ULog.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Values of the characters, indexed by their low 7 bits: 0..63 for the
// alphabet ('=' counts as 0), 0xE0 blank and tab, 0xF0 line feed, 0xF1
// carriage return, 0xF2 '-', 0xFF anything else.
struct DecodeTable {
  unsigned char v[128];
  constexpr DecodeTable() : v() {
    // Must come first, as the assignments below overwrite it. The marks for non-digits all have
    // bit 7 set and digit values do not, so the decoder can test four characters with one OR.
    for (int i = 0; i < 128; ++i) v[i] = 0xFF;
    for (int i = 0; i < 26; ++i) {
      v['A' + i] = static_cast<unsigned char>(i);
      v['a' + i] = static_cast<unsigned char>(26 + i);
    }
    for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<unsigned char>(52 + i);
    v[static_cast<unsigned char>('+')] = 62;
    v[static_cast<unsigned char>('/')] = 63;
    v[static_cast<unsigned char>('=')] = 0;
    v[static_cast<unsigned char>(' ')] = 0xE0;
    v[static_cast<unsigned char>('\t')] = 0xE0;
    v[static_cast<unsigned char>('\n')] = 0xF0;
    v[static_cast<unsigned char>('\r')] = 0xF1;
    v[static_cast<unsigned char>('-')] = 0xF2;
  }
};
constexpr DecodeTable kTable;

inline unsigned char valueOf(char c) { return kTable.v[static_cast<unsigned char>(c) & 0x7F]; }
// 'A' and '=' both have the value 0, so padding has to be told by the character itself.
inline bool isPad(char c) { return (static_cast<unsigned char>(c) & 0x7F) == '='; }

}  // namespace

int secUtilBase64Decode(const char* in, int inLen, unsigned char* out, int outCap, int* outLen) {
  if (!in || !out || !outLen) {
    ULOG(LOG_MIN, APP, "secUtilBase64Decode : null input");
    return 0;
  }
  int len = inLen < 0 ? 0 : inLen;
  while (len > 0 && valueOf(*in) == 0xE0) {
    ++in;
    --len;
  }
  while (len > 3) {
    unsigned char v = valueOf(in[len - 1]);
    if (v != 0xE0 && v != 0xF0 && v != 0xF1 && v != 0xF2) break;
    --len;
  }
  if (len == 0 || len % 4 != 0) {
    ULOG(LOG_CRIT, APP, "secUtilBase64Decode invalid length(%d)", len);
    return 0;
  }
  int quads = len / 4;
  // Dividing avoids an overflow of 3 * quads. Padding is not deducted: with outCap 8 two groups
  // pass and three are refused, and a text that yields a single byte still needs room for 3.
  if (outCap >= 0 && quads > outCap / 3) {
    ULOG(LOG_CRIT, APP, "secUtilBase64Decode output too short(%d > %d)", quads * 3, outCap);
    return 0;
  }
  for (int q = 0; q < quads; ++q) {
    const char* g = in + 4 * q;
    unsigned char a = valueOf(g[0]), b = valueOf(g[1]), c = valueOf(g[2]), d = valueOf(g[3]);
    if ((a | b | c | d) & 0x80) {
      ULOG(LOG_CRIT, APP, "secUtilBase64Decode invalid input(0x%02x 0x%02x 0x%02x 0x%02x) pos(%d)", a, b, c, d,
           4 * (q + 1));
      return 0;
    }
    // For "TQ==" the values are 19, 16, 0 and 0, so n is 0x4D0000 and the bytes 4D 00 00 are
    // written; the two pads then bring the count down to 1.
    unsigned long n = (static_cast<unsigned long>(a) << 18) | (static_cast<unsigned long>(b) << 12) |
                      (static_cast<unsigned long>(c) << 6) | d;
    out[3 * q] = static_cast<unsigned char>(n >> 16);
    out[3 * q + 1] = static_cast<unsigned char>(n >> 8);
    out[3 * q + 2] = static_cast<unsigned char>(n);
  }
  int count = 3 * quads;
  const char* last = in + len - 4;
  for (int i = 1; i < 4; ++i)
    if (isPad(last[i])) --count;
  *outLen = count;
  return 1;
}

int secUtilBase64Decode(const char* in, int inLen, unsigned char* out, int* outLen) {
  // A negative capacity turns the size test off.
  return secUtilBase64Decode(in, inLen, out, -1, outLen);
}

int secUtilBase64Encode(const unsigned char* in, int inLen, char* out, int* outLen) {
  if (!in || !out || !outLen) {
    ULOG(LOG_MIN, APP, "secUtilBase64Encode : null input");
    return 0;
  }
  int n = 0;
  for (int i = 0; i < inLen; i += 3) {
    const int left = inLen - i;
    const uint32_t v = (static_cast<uint32_t>(in[i]) << 16) | (left > 1 ? static_cast<uint32_t>(in[i + 1]) << 8 : 0) |
                       (left > 2 ? in[i + 2] : 0);
    out[n++] = kAlphabet[(v >> 18) & 63];
    out[n++] = kAlphabet[(v >> 12) & 63];
    out[n++] = left > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out[n++] = left > 2 ? kAlphabet[v & 63] : '=';
  }
  out[n] = '\0';
  *outLen = n;
  return 1;
}
