// AES-128-ECB with PKCS#7 padding, keyed by a text whose first 16
// characters are the key bytes.
#pragma once

// Decrypts inLen bytes (a multiple of 16) into out and removes the PKCS#7
// padding of the last block. Returns the plain length (also stored in
// *outLen), 0 for an empty input, or -1 for a null argument, a key text of
// fewer than 16 characters, a length that is not a multiple of 16, or a
// padding that is not 1 to 16 bytes all holding the pad length (a wrong key
// almost always ends here). On -1 *outLen is left alone; blocks before the
// last may already be in out. out must hold inLen - 1 bytes; no terminator
// is written.
int secAESDecryptEcb(const unsigned char* in, int inLen, const char* keyText, unsigned char* out, int* outLen);
