// Bucket functions, hash primitives and the prime search of the containers.
//
// Every bucket function maps (key bytes, key length, bucket count) to a
// bucket index below the bucket count, so a table keeps one GenHashFn chosen
// when it is built. All arithmetic is unsigned modulo 2^32; the bucket count
// must be at least 1. A negative key length hashes as an empty key. Nothing
// here logs, writes genErrBuff or allocates.
#pragma once

#include <cstdint>

using GenHashFn = uint32_t (*)(const void* key, int32_t len, uint32_t bucketCount);

// genJenkinsLookup2(key, len, 0x12345678) mod bucketCount.
uint32_t genHashJenkins(const void* key, int32_t len, uint32_t bucketCount);
// genBytesHash(key, len, bucketCount).
uint32_t genHashBytes(const void* key, int32_t len, uint32_t bucketCount);
// genStrHash(key, len, bucketCount).
uint32_t genHashStr(const void* key, int32_t len, uint32_t bucketCount);
// First four bytes of the MD5 digest of the key, read little-endian, mod
// bucketCount. Overwrites this thread's one-shot MD5 result buffer.
uint32_t genHashMd5(const void* key, int32_t len, uint32_t bucketCount);
// As genHashMd5, with the SHA-1 digest and its result buffer.
uint32_t genHashSha1(const void* key, int32_t len, uint32_t bucketCount);

// Bob Jenkins' lookup2 hash (1996).
uint32_t genJenkinsLookup2(const void* key, uint32_t len, uint32_t initVal);
// h = (h << 1) ^ byte over the key; h mod bucketCount. On keys longer than 32
// bytes only the last 32 bytes count.
uint32_t genBytesHash(const void* key, int32_t len, uint32_t bucketCount);
// Multiplicative string hash over exactly len bytes (it does not stop at a
// NUL byte: pass strlen for a text).
uint32_t genStrHash(const void* key, int32_t len, uint32_t bucketCount);

// 1 when n is a prime, else 0 (0 and 1 are not primes).
int genIsPrime(uint32_t n);
// 2 for start < 2; else the first prime in [start, start + 100,000,000), or
// start itself when there is none (or the window wraps past 2^32).
uint32_t genNextPrime(uint32_t start);

// 1 when the two 32-bit integers are equal, else 0.
int genIntEqual(const void* a, const void* b);
// 1 when *a < *b as unsigned 32-bit numbers, else 0.
int genUIntLess(const void* a, const void* b);
