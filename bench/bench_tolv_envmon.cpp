// How long the environment monitor's blocking steps hold the event loop,
// with the real sleeper over the simulated I2C devices: a temperature
// sample while the sensor fails (three tries, 100 ms apart), and the fan
// start-up with both controllers answering and with one failing (three
// attempts 100 ms apart). Beside them the fair figure, a loop callback that
// does nothing, whose longest stall is 0. Each reports its longest stall in
// ms; measured, not tuned.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "common/GwTestUtil.h"
#include "control/TolvEnvMon.h"
#include "control/VaMem.h"
#include "log/ULog.h"
#include "platform/GwPath.h"
#include "platform/GwSimBoard.h"

namespace {

void setUpBoard() {
  static gwtest::TempDir root("gw_bench_envmon_");
  static bool once = [] {
    logLev = 0;
    gwSetRoot(root.path);
    ::mkdir(root.file("GW").c_str(), 0755);
    ::mkdir(root.file("GW/run").c_str(), 0755);
    gwSimBoard().attachTo("");
    gwSetBoardBus(&gwSimBoard());
    VaMemInit();
    return true;
  }();
  (void)once;
  gwSimBoard().reset();
  EnvMonVarInit();
}

// Runs fn once per iteration and reports the longest run.
void longestStall(benchmark::State& state, void (*fn)()) {
  double longest = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
    longest = std::max(longest, d.count());
  }
  state.counters["longest_stall_ms"] = longest;
}

void nothing() { benchmark::ClobberMemory(); }

void BM_FairLoopCallback(benchmark::State& state) { longestStall(state, nothing); }

void BM_TempSampleSensorFailing(benchmark::State& state) {
  setUpBoard();
  gwSimBoard().state()->i2c.sensorFail = 1;
  longestStall(state, [] { TempSample(kEnvMonPeriodMs); });
  gwSimBoard().state()->i2c.sensorFail = 0;
}

void BM_FanInit(benchmark::State& state) {
  setUpBoard();
  longestStall(state, FanInit);
}

void BM_FanInitControllerFailing(benchmark::State& state) {
  setUpBoard();
  gwSimBoard().state()->i2c.fan[1].fail = 1;
  longestStall(state, FanInit);
  gwSimBoard().state()->i2c.fan[1].fail = 0;
}

BENCHMARK(BM_FairLoopCallback)->Iterations(5);
BENCHMARK(BM_TempSampleSensorFailing)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FanInit)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FanInitControllerFailing)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
