// Register access through the board bus seam (VaMemRead / VaMemWrite over
// the /dev/mem back end on a memory file, and over the simulated board)
// beside a raw volatile pointer into an anonymous mapping; and a console
// line through CliSendLine beside a raw send on a loopback connection. All
// in one run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/GwTestUtil.h"
#include "control/CliSrv.h"
#include "control/VaMem.h"
#include "platform/GwBoardBus.h"
#include "platform/GwSimBoard.h"
#include "world/SkWorld.h"

namespace {

constexpr uint32_t kReg = 0x11C00860;

// A memory file as large as the physical range, mapped like /dev/mem.
GwDevMemBus* memFileBus() {
  static GwDevMemBus* bus = [] {
    int fd = memfd_create("bench_board", 0);
    if (fd < 0 || ftruncate(fd, 0x11C80000) != 0) return static_cast<GwDevMemBus*>(nullptr);
    auto* b = new GwDevMemBus("/proc/self/fd/" + std::to_string(fd));
    return b;
  }();
  return bus;
}

// A write and a read of one register per round, over `bus`.
void runVaMem(benchmark::State& state, GwBoardBus* bus) {
  VaMemUnmapForTest();
  gwSetBoardBus(bus);
  VaMemInit();
  uint8_t v = 0;
  for (auto _ : state) {
    VaMemWrite(kReg, v);
    v = static_cast<uint8_t>(VaMemRead(kReg) + 1);
  }
  benchmark::DoNotOptimize(v);
}

void BM_VaMemDevMem(benchmark::State& state) {
  GwDevMemBus* bus = memFileBus();
  if (!bus) return state.SkipWithError("no memory file");
  runVaMem(state, bus);
}
BENCHMARK(BM_VaMemDevMem);

void BM_VaMemSimulated(benchmark::State& state) {
  static GwSimBoard* sim = [] {
    auto* b = new GwSimBoard();
    b->attachTo("");
    return b;
  }();
  runVaMem(state, sim);
}
BENCHMARK(BM_VaMemSimulated);

void BM_RawVolatilePointer(benchmark::State& state) {
  void* p = mmap(nullptr, 0x80000, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return state.SkipWithError("mmap failed");
  volatile uint8_t* reg = static_cast<volatile uint8_t*>(p) + (kReg - 0x11C00000);
  uint8_t v = 0;
  for (auto _ : state) {
    *reg = v;
    v = static_cast<uint8_t>(*reg + 1);
  }
  benchmark::DoNotOptimize(v);
  munmap(p, 0x80000);
}
BENCHMARK(BM_RawVolatilePointer);

// A reader that drains a socket until it closes.
struct Drain {
  std::thread t;
  explicit Drain(int fd) {
    t = std::thread([fd] {
      char buf[65536];
      while (recv(fd, buf, sizeof buf, 0) > 0) {
      }
    });
  }
  ~Drain() { t.join(); }
};

const char kLine[] = "[TSWConnect] TS 0x00 <- 0x02 Connect";

void BM_CliSendLine(benchmark::State& state) {
  static bool started = [] {
    static char arg0[] = "bench_tolv_board";
    static char* argv[] = {arg0, nullptr};
    new SkWorld(1, argv);
    if (SkWorld::init(0, 64, 10, 64, 10, 100, 0, 0, 0) != 1) return false;
    setenv("GW_CLI_PORT", std::to_string(gwtest::freePort()).c_str(), 1);
    CliSrvStart();
    return CliListenPort() != 0;
  }();
  if (!started) return state.SkipWithError("console did not start");
  int fd = gwtest::connectTo(CliListenPort());
  if (fd < 0) return state.SkipWithError("connect failed");
  for (int i = 0; i < 5000 && CliConnected != 1; i++) usleep(1000);
  if (CliConnected != 1) return state.SkipWithError("not accepted");
  {
    Drain drain(fd);
    for (auto _ : state) {
      memcpy(CliLineBuf, kLine, sizeof kLine);
      CliSendLine(CliLineBuf);
    }
    shutdown(fd, SHUT_RDWR);
  }
  close(fd);
  for (int i = 0; i < 5000 && CliConnected != 0; i++) usleep(1000);
}
BENCHMARK(BM_CliSendLine);

void BM_RawSend(benchmark::State& state) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(ls, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
  listen(ls, 1);
  socklen_t l = sizeof a;
  getsockname(ls, reinterpret_cast<struct sockaddr*>(&a), &l);
  int fd = gwtest::connectTo(ntohs(a.sin_port));
  int srv = accept(ls, nullptr, nullptr);
  {
    Drain drain(fd);
    char line[sizeof kLine + 1];
    for (auto _ : state) {
      memcpy(line, kLine, sizeof kLine);
      line[sizeof kLine - 1] = '\n';
      if (send(srv, line, sizeof kLine, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kLine)) break;
    }
    shutdown(srv, SHUT_RDWR);
  }
  close(srv);
  close(fd);
  close(ls);
}
BENCHMARK(BM_RawSend);

}  // namespace

BENCHMARK_MAIN();
