// Set and take of one payload through a GenPool, beside a std::deque of
// buffers and a plain memcpy of the same bytes, for three payload sizes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <vector>

#include "containers/GenPool.h"

namespace {

// The queue size given to the pool. The largest payload, 40960 bytes, fits in it three times
// (122880).
constexpr uint32_t kQueue = 128000;

void BM_PoolSetGet(benchmark::State& state) {
  const uint32_t len = static_cast<uint32_t>(state.range(0));
  std::vector<char> src(len, 'p');
  GenPool pool(kQueue, 10, 0);
  char* out = nullptr;
  // The pool returns the length in 16 bits, so a payload size added below must stay under 65536;
  // the largest now is 40960.
  uint16_t outLen = 0;
  for (auto _ : state) {
    pool.mSetPayload(src.data(), len);
    // Each take follows its set, so the pool never holds more than one payload here.
    pool.mGetPayload(&out, &outLen);
    benchmark::DoNotOptimize(out);
  }
  // A payload counts once per iteration, though it is both set and taken, which keeps the rate
  // comparable with the memcpy's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

void BM_DequeSetGet(benchmark::State& state) {
  const uint32_t len = static_cast<uint32_t>(state.range(0));
  std::vector<char> src(len, 'p');
  std::deque<std::vector<char>> q;
  for (auto _ : state) {
    q.emplace_back(src.begin(), src.end());
    // The move takes over the buffer, so the bytes are copied only once, on the way in. Each
    // iteration still pays for one allocation and, when v goes out of scope, one release.
    std::vector<char> v = std::move(q.front());
    q.pop_front();
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

void BM_Memcpy(benchmark::State& state) {
  const uint32_t len = static_cast<uint32_t>(state.range(0));
  std::vector<char> src(len, 'p');
  std::vector<char> dst(len);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), len);
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler treat the copied bytes as read; otherwise it could drop copies whose
    // result nobody uses.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

// A queue that holds several payloads while new ones arrive (the busy
// connection case): 8 sets, then 8 takes.
void BM_PoolBurst(benchmark::State& state) {
  const uint32_t len = static_cast<uint32_t>(state.range(0));
  std::vector<char> src(len, 'p');
  // Eight payloads of 40960 bytes are 327680, more than kQueue but within four times it (512000).
  GenPool pool(kQueue * 4, 10, 0);
  char* out = nullptr;
  uint16_t outLen = 0;
  for (auto _ : state) {
    for (int i = 0; i < 8; i++) pool.mSetPayload(src.data(), len);
    for (int i = 0; i < 8; i++) pool.mGetPayload(&out, &outLen);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len * 8);
}

void BM_DequeBurst(benchmark::State& state) {
  const uint32_t len = static_cast<uint32_t>(state.range(0));
  std::vector<char> src(len, 'p');
  std::deque<std::vector<char>> q;
  for (auto _ : state) {
    // All eight buffers are alive at once before the first is taken, so the allocator cannot hand
    // the same block back each time.
    for (int i = 0; i < 8; i++) q.emplace_back(src.begin(), src.end());
    for (int i = 0; i < 8; i++) {
      std::vector<char> v = std::move(q.front());
      q.pop_front();
      benchmark::DoNotOptimize(v.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len * 8);
}

}  // namespace

// Each Arg becomes state.range(0), the payload length in bytes; all five benchmarks use the same
// three so that their rates can be set side by side.
BENCHMARK(BM_PoolSetGet)->Arg(48)->Arg(1024)->Arg(40 * 1024);
BENCHMARK(BM_DequeSetGet)->Arg(48)->Arg(1024)->Arg(40 * 1024);
BENCHMARK(BM_Memcpy)->Arg(48)->Arg(1024)->Arg(40 * 1024);
BENCHMARK(BM_PoolBurst)->Arg(48)->Arg(1024)->Arg(40 * 1024);
BENCHMARK(BM_DequeBurst)->Arg(48)->Arg(1024)->Arg(40 * 1024);

BENCHMARK_MAIN();
