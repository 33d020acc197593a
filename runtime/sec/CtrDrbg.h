// The runtime's deterministic random bit generator: CTR_DRBG with AES-128
// and the block-cipher derivation function, without prediction resistance,
// nonce, personalization string or additional input.
//
// NOT FOR KEY MATERIAL. Its entropy input is five numbers that anyone on
// the board can read or guess closely: MemFree, Active and Slab of
// /proc/meminfo, the microseconds of the time of day and the processor time.
// Nothing in the system calls it; it offers statistically good bytes, not
// secret ones.
//
// The state is process-wide and unlocked: use it from the event-loop thread
// only.
#pragma once
#include <cstddef>
#include <cstdint>

// Generator state, zero at process start.
extern uint8_t g_DrbgKey[16];      // key K
extern uint8_t g_DrbgV[16];        // counter block V (big-endian)
extern uint16_t g_DrbgReseedCtr;   // 1 after instantiation, 0 after a reseed, +1 per generate (wraps)

constexpr int kDrbgEntropyWords = 5;
constexpr int kDrbgEntropyLen = 4 * kDrbgEntropyWords;  // 20 bytes, host order
constexpr int kDrbgSeedLen = 32;                        // key length + block length

// Fills entropy with MemFree, Active and Slab (kB, as printed), the
// microseconds of the time of day and clock(). A counter that no line names
// stays 0. Returns 0, or -1 when the meminfo file cannot be opened (entropy
// is then untouched).
int create_entropy_input(int32_t entropy[kDrbgEntropyWords]);

// The generator takes its entropy from one source: create_entropy_input
// unless replaced here (nullptr restores it). Tests give fixed bytes.
using DrbgEntropySource = int (*)(int32_t entropy[kDrbgEntropyWords]);
void drbg_set_entropy_source(DrbgEntropySource source);
// The file create_entropy_input reads; nullptr restores /proc/meminfo.
void drbg_set_meminfo_path(const char* path);

// Instantiates from the entropy source: 0, or -1 when the source fails; the
// generator is then left unseeded (state cleared) and the next draw tries
// to instantiate again.
int drbg_initial();
// Instantiates from seed input of any length (entropy input, then nonce and
// personalization string when a caller has them).
void drbg_instantiate(const uint8_t* seedInput, size_t len);

// Writes n random bytes to out (n <= 0 writes nothing but still steps the
// state). Instantiates first when the generator is unseeded, and reseeds
// first when the low 16 bits of limit, unsigned, are below g_DrbgReseedCtr.
// Returns 0, or -1 with nothing written when no entropy could be had or out
// is missing.
int generate_random_bits(uint8_t* out, int n, int limit);

// The CTR_DRBG update step with 32 bytes of provided data; K and V in and out.
void drbg_update(const uint8_t provided[kDrbgSeedLen], uint8_t K[16], uint8_t V[16]);
// BCC over the chaining block X (overwritten) followed by 32 data bytes.
void drbg_bcc(const uint8_t key[16], uint8_t X[16], const uint8_t data[32], uint8_t out[16]);
// The derivation function giving 32 bytes, over any input length ...
void drbg_df(const uint8_t* input, size_t len, uint8_t output[kDrbgSeedLen]);
// ... and over the generator's 20-byte entropy input.
void drbg_block_cipher_df(const uint8_t input[kDrbgEntropyLen], uint8_t output[kDrbgSeedLen]);
