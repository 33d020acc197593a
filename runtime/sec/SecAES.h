// The runtime's general AES module:
//  - an AES core for 128-, 192- and 256-bit keys with single-block
//    encryption and decryption and CBC over a buffer (secAES);
//  - AES-128-ECB with PKCS#7 padding keyed by a text whose first 16
//    characters are the key bytes, on OpenSSL.
// No state is shared: keys and buffers belong to the caller.
#pragma once
#include <cstdint>

// The expanded key of the AES core: round key r in words 4r..4r+3, words
// loaded from the key bytes big-endian; rounds is 10, 12 or 14. A 128-bit
// key fills 44 words, a 192-bit key 52, a 256-bit key 60.
struct SecAesKey {
  uint32_t roundKeys[60];
  int32_t rounds;
};

// Key types of secAESetKey.
constexpr int SEC_AES_KEY_128 = 0;
constexpr int SEC_AES_KEY_192 = 1;
constexpr int SEC_AES_KEY_256 = 2;

// Expands a 16-, 24- or 32-byte key (type 0, 1 or 2) into aesKey. 1, or 0
// (logged, aesKey unchanged) for a missing argument or another type.
int secAESetKey(const unsigned char* key, SecAesKey* aesKey, int keyType);
// Turns an encryption key in place into the decryption key of the same
// cipher key (equivalent inverse cipher). 1, or 0 for a missing key or a
// round count other than 10, 12 and 14.
int secAESetDecKey(SecAesKey* aesKey);
// One 16-byte block; in and out may be the same. 1, or 0 when a buffer is
// missing or rounds is not 10, 12 or 14.
int secAESEncryptBlock(const unsigned char* in, SecAesKey key, unsigned char* out);
int secAESDecryptBlock(const unsigned char* in, SecAesKey key, unsigned char* out);

// Modes of secAES.
constexpr int SEC_AES_CBC = 0;        // the last cipher block is written back into ivec
constexpr int SEC_AES_CBC_KEEPIV = 1; // ivec is left unchanged

// CBC over inLen bytes with an encryption key (encrypt non-zero) or a
// decryption key (encrypt 0). Encryption completes a partial last block
// with zero bytes, so the output has inLen rounded up to 16 bytes;
// decryption needs a multiple of 16. out may be in; out nullptr: a new heap
// buffer (std::free) of the rounded length. Returns the output buffer, or
// nullptr (logged; ivec unchanged, nothing allocated kept) for a null input
// or IV, a negative or, when decrypting, partial length, another mode or a
// bad key.
unsigned char* secAES(const unsigned char* in, int inLen, SecAesKey key, int encrypt, unsigned char* ivec,
                      unsigned char* out, int mode);

// Encrypts inLen bytes with PKCS#7 padding: n > 0 bytes give
// (n / 16 + 1) * 16 bytes, 0 bytes give 0. Returns the cipher length (also
// stored in *outLen), or -1 for a null argument, a negative length or a key
// text of fewer than 16 characters (*outLen then left alone). out must hold
// the padded length.
int secAESEncryptEcb(const unsigned char* in, int inLen, const char* keyText, unsigned char* out, int* outLen);

// Decrypts inLen bytes (a multiple of 16) into out and removes the PKCS#7
// padding of the last block. Returns the plain length (also stored in
// *outLen), 0 for an empty input, or -1 for a null argument, a key text of
// fewer than 16 characters, a length that is not a multiple of 16, or a
// padding that is not 1 to 16 bytes all holding the pad length (a wrong key
// almost always ends here). On -1 *outLen is left alone; blocks before the
// last may already be in out. out must hold inLen - 1 bytes; no terminator
// is written.
int secAESDecryptEcb(const unsigned char* in, int inLen, const char* keyText, unsigned char* out, int* outLen);
