// DES (FIPS 46-3) and three-key triple DES (encrypt-decrypt-encrypt, NIST
// SP 800-67), their CBC modes over byte buffers, the key schedule, and the
// odd-parity and weak-key tests.
//
// A block inside the module is two 32-bit words: bytes 0..3 of a buffer read
// little-endian into the first word, bytes 4..7 into the second. With the
// initial and final permutations this gives the standard DES result on the
// eight bytes.
//
// The operations keep no state between calls; they may run on any thread.
#pragma once

#include <cstdint>

constexpr int kSecDESBlockLen = 8;

// The 16 round keys of one DES key, two words per round in round order, in
// the rotated form the round function consumes. Made only by secDESSetKey;
// callers treat it as opaque and wipe it when done (OPENSSL_cleanse).
struct SecDESKeySchedule {
  uint32_t k[32];
};

// Replaces each of the 8 key bytes by its odd-parity form (the lowest bit set
// or cleared so that the byte holds an odd number of one bits).
void secDESSetOddParity(unsigned char key[8]);
// 1 when every key byte already has odd parity, else 0.
int secDESCheckParity(const unsigned char key[8]);
// 1 when the key is one of the 4 weak or 12 semi-weak DES keys (compared as
// 8 bytes, parity bits included), else 0.
int secDESIsWeakKey(const unsigned char key[8]);
// Builds the schedule of the key (parity bits ignored) and gives 0. With a
// non-zero check flag it first gives -1 for a key with a byte of even
// parity and -2 for a weak or semi-weak key, leaving the schedule untouched.
int secDESSetKey(const unsigned char key[8], SecDESKeySchedule* ks, int check);

// One DES block in place: initial permutation, 16 rounds, final
// permutation. A non-zero direction encrypts, 0 decrypts.
void secDESEncryptBlock(uint32_t block[2], const SecDESKeySchedule& ks, int enc);
// The 16 rounds alone, on a block that has been through the initial
// permutation; the result is in the form the final permutation takes.
void secDESRounds(uint32_t block[2], const SecDESKeySchedule& ks, int enc);
// Triple-DES block in place: encrypting gives E_k3(D_k2(E_k1(x))),
// decrypting the inverse.
void secDES3Block(uint32_t block[2], const SecDESKeySchedule& ks1, const SecDESKeySchedule& ks2,
                  const SecDESKeySchedule& ks3, int enc);

// CBC modes. secDES: mode 1 leaves the last cipher block in iv, mode 4
// leaves iv unchanged; modes 0, 2 and 3 are not provided ("under
// construction for secDES"), other modes are refused. sec3DES: mode 5 leaves
// the last cipher block in iv, mode 6 leaves it unchanged, others are
// refused.
//
// Encrypting writes inLen rounded up to a multiple of 8 bytes: a final
// partial block is filled with zero bytes before it is chained. Decrypting
// needs a multiple of 8. No padding is added or removed otherwise.
//
// out may be the input buffer itself. With out null the call allocates the
// rounded length with malloc and gives it to the caller, who frees it with
// free. The result is the output buffer, or null on failure (logged at
// LOG_MIN); a buffer the call allocated is then freed and the caller's
// buffers are left as they were.
//
// secDES accepts inLen 0 (an empty output); sec3DES needs at least 1 byte.
unsigned char* secDES(const unsigned char* in, int inLen, const SecDESKeySchedule& ks, int enc, unsigned char iv[8],
                      unsigned char* out, int mode);
unsigned char* sec3DES(const unsigned char* in, int inLen, const SecDESKeySchedule& ks1,
                       const SecDESKeySchedule& ks2, const SecDESKeySchedule& ks3, int enc, unsigned char iv[8],
                       unsigned char* out, int mode);
