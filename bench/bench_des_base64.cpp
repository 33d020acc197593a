// The runtime's triple-DES CBC and base64 decoder beside OpenSSL in one run:
// sec3DES against EVP DES-EDE3-CBC (both directions, same key, IV and
// buffers), secUtilBase64Decode against EVP_DecodeBlock on the same text.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "sec/SecDES.h"
#include "sec/SecUtil.h"

namespace {

// Times two pairs of routines on reproducible bytes, so the figures within a pair can be compared.
// Each DES wrapper passes only a direction flag to one shared body per library, which prepares its
// key schedules and buffers before the timed loop. The base64 pair encodes the same bytes first
// and times only the decoding. Throughput goes through bytes() in all of them.
const unsigned char kKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x23, 0x45, 0x67, 0x89,
                                0xab, 0xcd, 0xef, 0x01, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23};
const unsigned char kIv[8] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xcd, 0xef};

std::vector<unsigned char> buffer(size_t n) {
  std::vector<unsigned char> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 31 + 7);
  return b;
}

// range(0) is the binary size, so the decoders are credited with decoded bytes, not text length:
// 48 for 64 characters.
void bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void sec3DesCbc(benchmark::State& state, int enc) {
  SecDESKeySchedule ks[3];
  for (int i = 0; i < 3; ++i) secDESSetKey(kKey + 8 * i, &ks[i], 0);
  auto in = buffer(static_cast<size_t>(state.range(0)));
  std::vector<unsigned char> out(in.size());
  for (auto _ : state) {
    unsigned char iv[8];
    // A fresh copy each pass starts the CBC chain from kIv, whatever the call leaves in iv.
    std::memcpy(iv, kIv, sizeof iv);
    benchmark::DoNotOptimize(
        sec3DES(in.data(), static_cast<int>(in.size()), ks[0], ks[1], ks[2], enc, iv, out.data(), 6));
  }
  bytes(state);
}

void openSslDesEde3Cbc(benchmark::State& state, int enc) {
  auto in = buffer(static_cast<size_t>(state.range(0)));
  // EVP_CipherUpdate may write up to one block beyond its input length, hence 8 spare bytes.
  std::vector<unsigned char> out(in.size() + 8);
  // The key schedule is made once, as for sec3DES; each pass sets the IV again.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, kKey, kIv, enc);
  // With padding on, decryption would hold back the last block for a final call, which the loop
  // does not make. With it off, 64 bytes in give 64 out, but sizes must be multiples of 8.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int n = 0;
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, kIv, enc);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  bytes(state);
}

void BM_Sec3DesCbcDecrypt(benchmark::State& state) { sec3DesCbc(state, 0); }
void BM_OpenSslDesEde3CbcDecrypt(benchmark::State& state) { openSslDesEde3Cbc(state, 0); }
void BM_Sec3DesCbcEncrypt(benchmark::State& state) { sec3DesCbc(state, 1); }
void BM_OpenSslDesEde3CbcEncrypt(benchmark::State& state) { openSslDesEde3Cbc(state, 1); }

// Base64 text of range(0) bytes (no line breaks).
std::vector<char> text(benchmark::State& state) {
  auto in = buffer(static_cast<size_t>(state.range(0)));
  // Four characters for every three bytes, plus slack: 48 bytes make 64 characters in a buffer of
  // 72, and the resize below drops the rest.
  std::vector<char> t(in.size() / 3 * 4 + 8);
  int n = 0;
  secUtilBase64Encode(in.data(), static_cast<int>(in.size()), t.data(), &n);
  t.resize(static_cast<size_t>(n));
  return t;
}

void BM_SecBase64Decode(benchmark::State& state) {
  auto t = text(state);
  std::vector<unsigned char> out(t.size());
  for (auto _ : state) {
    int n = 0;
    benchmark::DoNotOptimize(secUtilBase64Decode(t.data(), static_cast<int>(t.size()), out.data(), &n));
  }
  bytes(state);
}

void BM_OpenSslDecodeBlock(benchmark::State& state) {
  auto t = text(state);
  std::vector<unsigned char> out(t.size());
  for (auto _ : state)
    benchmark::DoNotOptimize(
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size())));
  bytes(state);
}

}  // namespace

BENCHMARK(BM_Sec3DesCbcDecrypt)->Arg(64)->Arg(4096);
BENCHMARK(BM_OpenSslDesEde3CbcDecrypt)->Arg(64)->Arg(4096);
BENCHMARK(BM_Sec3DesCbcEncrypt)->Arg(64)->Arg(4096);
BENCHMARK(BM_OpenSslDesEde3CbcEncrypt)->Arg(64)->Arg(4096);
// Both sizes are multiples of 3, so the text has no '=' padding, which EVP_DecodeBlock would
// decode into extra zero bytes.
BENCHMARK(BM_SecBase64Decode)->Arg(48)->Arg(3072);
BENCHMARK(BM_OpenSslDecodeBlock)->Arg(48)->Arg(3072);

BENCHMARK_MAIN();
