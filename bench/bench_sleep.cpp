// The sleeper's short waits as the SPI engines' ready waits use them (10 us
// on the buffered engine, 1 us on the byte engine), beside a raw nanosleep of
// the same length and a spin on the monotonic clock, all in one run.
//
// The real bound: a wait is never shorter than asked, and on Linux a normal
// thread's timer slack (50 us by default) and the wake-up latency come on
// top, so a 10 us or a 1 us sleep takes about 55 us on an idle host and
// 100 us or more on a busy one. 50 ready waits on a stuck engine therefore
// cost some 3 to 6 ms, not the 0.5 ms (or 50 us) the asked times add up
// to. Only the spin keeps to the asked time, at the cost of a busy processor.
#include <benchmark/benchmark.h>
#include <time.h>

#include "platform/GwSleep.h"

namespace {

void BM_GwSleepUs(benchmark::State& state) {
  uint32_t us = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) gwSleepUs(us);
}
BENCHMARK(BM_GwSleepUs)->Arg(10)->Arg(1)->UseRealTime();

void BM_RawNanosleep(benchmark::State& state) {
  struct timespec ts = {0, static_cast<long>(state.range(0)) * 1000};
  for (auto _ : state) nanosleep(&ts, nullptr);
}
BENCHMARK(BM_RawNanosleep)->Arg(10)->Arg(1)->UseRealTime();

uint64_t nowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void BM_ClockSpin(benchmark::State& state) {
  uint64_t ns = static_cast<uint64_t>(state.range(0)) * 1000;
  for (auto _ : state) {
    uint64_t end = nowNs() + ns;
    while (nowNs() < end) {
    }
  }
}
BENCHMARK(BM_ClockSpin)->Arg(10)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
