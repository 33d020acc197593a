/*
 * Turns key bytes into bucket numbers for chained hash tables, with helpers for prime numbers and
 * integer comparison. Each bucket function computes a 32-bit value and reduces it modulo the
 * bucket count, which must not be zero. Equal bytes and length have to give equal results, because
 * a lookup searches just the bucket that the insertion chose.
 */
#include "containers/GenHashFn.h"

#include "containers/GenMd5.h"
#include "containers/GenSha1.h"

namespace {

// A negative length counts as an empty key instead of wrapping to a huge unsigned one.
inline uint32_t keyLen(int32_t len) { return len > 0 ? static_cast<uint32_t>(len) : 0; }

inline uint32_t firstWordLe(const unsigned char* d) {
  return uint32_t(d[0]) | (uint32_t(d[1]) << 8) | (uint32_t(d[2]) << 16) | (uint32_t(d[3]) << 24);
}

// Each step can be undone, so distinct triples stay distinct; reordering steps changes the hashes.
inline void mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= b; a -= c; a ^= (c >> 13);
  b -= c; b -= a; b ^= (a << 8);
  c -= a; c -= b; c ^= (b >> 13);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 16);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 3);
  b -= c; b -= a; b ^= (a << 10);
  c -= a; c -= b; c ^= (b >> 15);
}

}  // namespace

uint32_t genJenkinsLookup2(const void* key, uint32_t len, uint32_t initVal) {
  const unsigned char* k = static_cast<const unsigned char*>(key);
  uint32_t a = 0x9e3779b9, b = 0x9e3779b9, c = initVal;
  uint32_t left = len;
  while (left >= 12) {
    a += uint32_t(k[0]) | (uint32_t(k[1]) << 8) | (uint32_t(k[2]) << 16) | (uint32_t(k[3]) << 24);
    b += uint32_t(k[4]) | (uint32_t(k[5]) << 8) | (uint32_t(k[6]) << 16) | (uint32_t(k[7]) << 24);
    c += uint32_t(k[8]) | (uint32_t(k[9]) << 8) | (uint32_t(k[10]) << 16) | (uint32_t(k[11]) << 24);
    mix(a, b, c);
    k += 12;
    left -= 12;
  }
  // Adding the length separates keys that differ only in trailing zero bytes. A 15-byte key takes
  // one 12-byte round, then cases 3 to 1 add the rest to a.
  c += len;
  switch (left) {  // the lowest byte of c is taken by the length
    case 11: c += uint32_t(k[10]) << 24; [[fallthrough]];
    case 10: c += uint32_t(k[9]) << 16; [[fallthrough]];
    case 9: c += uint32_t(k[8]) << 8; [[fallthrough]];
    case 8: b += uint32_t(k[7]) << 24; [[fallthrough]];
    case 7: b += uint32_t(k[6]) << 16; [[fallthrough]];
    case 6: b += uint32_t(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += uint32_t(k[3]) << 24; [[fallthrough]];
    case 3: a += uint32_t(k[2]) << 16; [[fallthrough]];
    case 2: a += uint32_t(k[1]) << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    default: break;
  }
  mix(a, b, c);
  return c;
}

uint32_t genBytesHash(const void* key, int32_t len, uint32_t bucketCount) {
  const unsigned char* k = static_cast<const unsigned char*>(key);
  uint32_t h = 0;
  // Bytes 97, 98 give 97, then 194 ^ 98 = 160, bucket 32 of 128. Older bits shift out, so only the
  // last 32 bytes count.
  for (uint32_t i = 0, n = keyLen(len); i < n; ++i) h = (h << 1) ^ k[i];
  return h % bucketCount;
}

uint32_t genStrHash(const void* key, int32_t len, uint32_t bucketCount) {
  const unsigned char* k = static_cast<const unsigned char*>(key);
  uint32_t h = 0;
  for (uint32_t i = 0, n = keyLen(len); i < n; ++i) {
    uint32_t c = k[i];
    // Multiplying by a zero byte would wipe out the hash of everything before it.
    if (c != 0) h *= c;
    h = c + (h >> 1);
  }
  // Bytes 97, 98 give h = 4851; with 128 buckets, (4851 + 37) % 128 = 24.
  return (h + h / bucketCount) % bucketCount;
}

uint32_t genHashJenkins(const void* key, int32_t len, uint32_t bucketCount) {
  return genJenkinsLookup2(key, keyLen(len), 0x12345678) % bucketCount;
}

uint32_t genHashBytes(const void* key, int32_t len, uint32_t bucketCount) {
  return genBytesHash(key, len, bucketCount);
}

uint32_t genHashStr(const void* key, int32_t len, uint32_t bucketCount) {
  return genStrHash(key, len, bucketCount);
}

uint32_t genHashMd5(const void* key, int32_t len, uint32_t bucketCount) {
  return firstWordLe(genMd5Digest(key, len, nullptr)) % bucketCount;
}

uint32_t genHashSha1(const void* key, int32_t len, uint32_t bucketCount) {
  return firstWordLe(genSha1Digest(key, len, nullptr)) % bucketCount;
}

// The divisor is 64-bit because 65536 squared would wrap to 0 in 32 bits.
int genIsPrime(uint32_t n) {
  if (n < 2) return 0;
  // Trial division up to the square root finds the same divisors as a
  // division by every number below n.
  for (uint64_t d = 2; d * d <= n; ++d)
    if (n % d == 0) return 0;
  return 1;
}

// A prime start is returned itself; 128 gives 131.
uint32_t genNextPrime(uint32_t start) {
  if (start < 2) return 2;
  const uint32_t end = start + 100000000u;  // an empty window when this wraps
  for (uint32_t i = start; i < end; ++i)
    if (genIsPrime(i)) return i;
  return start;
}

int genIntEqual(const void* a, const void* b) {
  return *static_cast<const int32_t*>(a) == *static_cast<const int32_t*>(b) ? 1 : 0;
}

// Compares as unsigned, so the bits of -1 rank above 1.
int genUIntLess(const void* a, const void* b) {
  return *static_cast<const uint32_t*>(a) < *static_cast<const uint32_t*>(b) ? 1 : 0;
}
