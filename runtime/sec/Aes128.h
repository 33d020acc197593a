// A small AES-128 block cipher (128-bit key, 10 rounds) built on one 32-bit
// lookup table per direction, with heap-allocated key schedules, and the
// counter-block operations the random bit generator needs. The same unit
// keeps three small text helpers (boolean text, hexadecimal reader, divisor
// code).
//
// The operations check nothing beyond what is stated: callers pass valid
// schedules and buffers of the stated sizes. Nothing here holds state, so
// every operation may run on any thread.
#pragma once
#include <cstdint>

// The expanded key: round keys 0 to 10, four words each. Words of round key
// 0 are the key bytes read big-endian.
struct aes128_schedule {
  uint32_t w[44];
};

// A new encryption (or decryption) schedule for a 16-byte key, or nullptr
// when keyLen is not 16 or memory is exhausted. Release it with
// aes128_free_schedule.
aes128_schedule* aes128_new_encrypt_schedule(const uint8_t* key, int keyLen);
aes128_schedule* aes128_new_decrypt_schedule(const uint8_t* key, int keyLen);
// Wipes all 44 words, then frees the memory. nullptr is ignored.
void aes128_free_schedule(aes128_schedule* ks);

// Fills a schedule in place: the key expansion for encryption, or for the
// equivalent inverse cipher (round keys reversed, InvMixColumns applied to
// round keys 1 to 9). Callers that keep a schedule on the stack wipe it with
// aes128_wipe_schedule when done.
void aes128_set_encrypt_key(aes128_schedule* ks, const uint8_t key[16]);
void aes128_set_decrypt_key(aes128_schedule* ks, const uint8_t key[16]);
void aes128_wipe_schedule(aes128_schedule* ks);

// One block; in and out may be the same block.
void aes128_encrypt(const aes128_schedule* ks, const uint8_t in[16], uint8_t out[16]);
void aes128_decrypt(const aes128_schedule* ks, const uint8_t in[16], uint8_t out[16]);

// out[i] = a[i] ^ b[i] for i in 0..n-1; out may be a or b. n <= 0 writes nothing.
void xor_block(const uint8_t* a, const uint8_t* b, uint8_t* out, int n);
// Adds 1 to the block read as a big-endian 128-bit number, modulo 2^128.
void increment_counter(uint8_t block[16]);

// "TRUE" for a non-zero value, else "FALSE" (static texts).
const char* bool_text(uint32_t value);
// Reads 2n characters into n bytes, high four bits first, then writes a zero
// byte at out[n] (out holds n + 1 bytes). '0'..'9' are 0..9; any other
// character is taken as a lower-case 'a'..'f'. Characters are not checked;
// each digit's value is kept to four bits so a stray character never spills
// into the other half of the byte. n < 0 counts as 0.
void hex_to_bytes(const char* text, uint8_t* out, int n);
// Code 0..29 for a base (0, 11 or 22) and a value; a value outside the
// known divisors gives the base's last code. Another base gives -1.
int divisor_code(int base, int value);
