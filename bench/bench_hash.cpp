// GenHash lookups against std::unordered_map, and the MD5 / SHA-1 digests
// against OpenSSL, in one run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "containers/GenHash.h"
#include "containers/GenMd5.h"
#include "containers/GenSha1.h"

namespace {

// Pairs each of the runtime's routines with a counterpart on identical input, so the two rows
// differ by implementation. The generator's seed is constant, so both maps receive the same
// integers in the same order, and both are filled before timing starts. The lookups then walk that
// same vector, so they ask only for keys that were inserted. The digests share a fixed byte
// pattern instead, and each iteration hashes the whole message afresh.
std::vector<int> keys(size_t n) {
  std::vector<int> k(n);
  std::mt19937 rng(42);
  for (auto& x : k) x = static_cast<int>(rng());
  return k;
}

void BM_GenHashFind(benchmark::State& state) {
  const auto k = keys(static_cast<size_t>(state.range(0)));
  GenHash<int, int, GenForm::Value> h;  // the runtime's defaults
  for (int x : k) h.mInsert(x, x, 0);
  size_t i = 0;
  for (auto _ : state) {
    int* v = nullptr;
    benchmark::DoNotOptimize(h.mFind(k[i], &v));
    benchmark::DoNotOptimize(v);
    // Wrapping by comparison keeps a division out of the timed loop. It relies on k not being
    // empty; the smallest registered size is 100.
    if (++i == k.size()) i = 0;
  }
  state.counters["buckets"] = h.mBucketNum;
}

void BM_StdUnorderedMapFind(benchmark::State& state) {
  const auto k = keys(static_cast<size_t>(state.range(0)));
  std::unordered_map<int, int> m;
  // emplace ignores a repeated key, which does no harm because equal keys carry equal values here.
  for (int x : k) m.emplace(x, x);
  size_t i = 0;
  for (auto _ : state) {
    auto it = m.find(k[i]);
    benchmark::DoNotOptimize(it);
    if (++i == k.size()) i = 0;
  }
}

std::vector<unsigned char> message(size_t n) {
  std::vector<unsigned char> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i * 31);
  return m;
}

void BM_GenMd5(benchmark::State& state) {
  const auto m = message(static_cast<size_t>(state.range(0)));
  unsigned char out[kGenMd5Len];
  for (auto _ : state) benchmark::DoNotOptimize(genMd5Digest(m.data(), static_cast<int32_t>(m.size()), out));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_GenSha1(benchmark::State& state) {
  const auto m = message(static_cast<size_t>(state.range(0)));
  unsigned char out[kGenSha1Len];
  for (auto _ : state) benchmark::DoNotOptimize(genSha1Digest(m.data(), static_cast<int32_t>(m.size()), out));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// EVP_Digest does set-up, update and finish in one call, so that fixed cost weighs more on 64
// bytes than on 4096. The buffer fits either digest: 16 bytes for MD5, 20 for SHA-1.
void opensslDigest(benchmark::State& state, const EVP_MD* md) {
  const auto m = message(static_cast<size_t>(state.range(0)));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(EVP_Digest(m.data(), m.size(), out, &n, md, nullptr));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
void BM_OpenSslMd5(benchmark::State& state) { opensslDigest(state, EVP_md5()); }
void BM_OpenSslSha1(benchmark::State& state) { opensslDigest(state, EVP_sha1()); }

}  // namespace

BENCHMARK(BM_GenHashFind)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_StdUnorderedMapFind)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_GenMd5)->Arg(64)->Arg(4096);
BENCHMARK(BM_OpenSslMd5)->Arg(64)->Arg(4096);
BENCHMARK(BM_GenSha1)->Arg(64)->Arg(4096);
BENCHMARK(BM_OpenSslSha1)->Arg(64)->Arg(4096);

BENCHMARK_MAIN();
