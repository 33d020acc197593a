// The runtime's AES cores and random bit generator beside OpenSSL in one run:
// aes128_encrypt, secAESEncryptBlock and secAES CBC against EVP AES-128 ECB
// and CBC on the same buffers, generate_random_bits against OpenSSL's
// CTR-DRBG.
//
// OpenSSL's AES is measured twice. The program first runs itself again with
// AES-NI and SSSE3 masked through OPENSSL_ia32cap (read by libcrypto when it
// loads), so that EVP falls back to its table-driven code: the like-for-like
// comparison (names ending "_NoAesNi"). The first process then measures EVP
// with AES-NI as the ceiling (names ending "_AesNi") beside the runtime's own
// code.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sec/Aes128.h"
#include "sec/CtrDrbg.h"
#include "sec/SecAES.h"

namespace {

constexpr const char* kMaskedFlag = "--aes-ni-masked";
// Capability bits 57 (AES-NI) and 41 (SSSE3, used by OpenSSL's vector-permute AES).
constexpr const char* kMask = "~0x200020000000000";

const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8_t kIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::vector<uint8_t> buffer(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

void bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// One block function over the whole buffer, block by block.
template <class Encrypt>
void blockLoop(benchmark::State& state, Encrypt encrypt) {
  auto in = buffer(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    for (size_t i = 0; i < in.size(); i += 16) encrypt(in.data() + i, out.data() + i);
    benchmark::DoNotOptimize(out.data());
  }
  bytes(state);
}

void BM_Aes128Encrypt(benchmark::State& state) {
  aes128_schedule* ks = aes128_new_encrypt_schedule(kKey, 16);
  blockLoop(state, [ks](const uint8_t* in, uint8_t* out) { aes128_encrypt(ks, in, out); });
  aes128_free_schedule(ks);
}

void BM_SecAESEncryptBlock(benchmark::State& state) {
  SecAesKey key;
  secAESetKey(kKey, &key, SEC_AES_KEY_128);
  blockLoop(state, [&key](const uint8_t* in, uint8_t* out) { secAESEncryptBlock(in, key, out); });
}

void BM_SecAESCbc(benchmark::State& state) {
  auto in = buffer(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out(in.size());
  SecAesKey key;
  secAESetKey(kKey, &key, SEC_AES_KEY_128);
  uint8_t iv[16];
  std::memcpy(iv, kIv, 16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        secAES(in.data(), static_cast<int>(in.size()), key, 1, iv, out.data(), SEC_AES_CBC_KEEPIV));
  }
  bytes(state);
}

void evpAes(benchmark::State& state, const EVP_CIPHER* cipher, const uint8_t* iv) {
  auto in = buffer(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out(in.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey, iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    if (iv) EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);  // each pass starts the chain anew, as secAES
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  bytes(state);
}

void BM_EvpAes128Ecb(benchmark::State& state) { evpAes(state, EVP_aes_128_ecb(), nullptr); }
void BM_EvpAes128Cbc(benchmark::State& state) { evpAes(state, EVP_aes_128_cbc(), kIv); }

void BM_GenerateRandomBits(benchmark::State& state) {
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)));
  if (drbg_initial() != 0) {
    state.SkipWithError("no entropy input");
    return;
  }
  for (auto _ : state) {
    generate_random_bits(out.data(), static_cast<int>(out.size()), 65535);  // never reseeds
    benchmark::DoNotOptimize(out.data());
  }
  bytes(state);
}

void BM_EvpCtrDrbg(benchmark::State& state) {
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)));
  EVP_RAND* rand = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
  EVP_RAND_CTX* ctx = EVP_RAND_CTX_new(rand, nullptr);
  int useDf = 1;
  char cipher[] = "AES-128-CTR";
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
                    OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &useDf), OSSL_PARAM_construct_end()};
  if (!ctx || EVP_RAND_CTX_set_params(ctx, p) != 1 || EVP_RAND_instantiate(ctx, 128, 0, nullptr, 0, nullptr) != 1) {
    state.SkipWithError("CTR-DRBG not available");
  } else {
    for (auto _ : state) {
      EVP_RAND_generate(ctx, out.data(), out.size(), 128, 0, nullptr, 0);
      benchmark::DoNotOptimize(out.data());
    }
    bytes(state);
  }
  EVP_RAND_CTX_free(ctx);
  EVP_RAND_free(rand);
}

void registerAll(bool masked) {
  const std::string evpSuffix = masked ? "_NoAesNi" : "_AesNi";
  auto sizes = [](benchmark::internal::Benchmark* b) { b->Arg(16)->Arg(1024)->Arg(16384); };
  sizes(benchmark::RegisterBenchmark(("BM_EvpAes128Ecb" + evpSuffix).c_str(), BM_EvpAes128Ecb));
  sizes(benchmark::RegisterBenchmark(("BM_EvpAes128Cbc" + evpSuffix).c_str(), BM_EvpAes128Cbc));
  if (masked) return;
  sizes(benchmark::RegisterBenchmark("BM_Aes128Encrypt", BM_Aes128Encrypt));
  sizes(benchmark::RegisterBenchmark("BM_SecAESEncryptBlock", BM_SecAESEncryptBlock));
  sizes(benchmark::RegisterBenchmark("BM_SecAESCbc", BM_SecAESCbc));
  benchmark::RegisterBenchmark("BM_GenerateRandomBits", BM_GenerateRandomBits)->Arg(16)->Arg(256)->Arg(4096);
  benchmark::RegisterBenchmark("BM_EvpCtrDrbg", BM_EvpCtrDrbg)->Arg(16)->Arg(256)->Arg(4096);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  bool masked = false;
  for (size_t i = 1; i < args.size(); ++i)
    if (std::strcmp(args[i], kMaskedFlag) == 0) {
      masked = true;
      args.erase(args.begin() + static_cast<long>(i));
      break;
    }
  if (!masked) {
    // The masked half first, in a fresh image of this program.
    std::vector<char*> childArgs(args);
    childArgs.push_back(const_cast<char*>(kMaskedFlag));
    childArgs.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      setenv("OPENSSL_ia32cap", kMask, 1);
      execv("/proc/self/exe", childArgs.data());
      _exit(127);
    }
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
  }
  registerAll(masked);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
