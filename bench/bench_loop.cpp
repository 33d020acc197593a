// One byte bounced between the two ends of a socket pair: through the event
// world's loop (two read sensors), by hand with blocking read/write, and by a
// raw epoll loop, in one run.
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "world/SkWorld.h"

namespace {

struct Pair {
  int fd[2] = {-1, -1};
  explicit Pair(int flags) {
    if (socketpair(AF_UNIX, SOCK_STREAM | flags, 0, fd) != 0) fd[0] = fd[1] = -1;
  }
  ~Pair() {
    close(fd[0]);
    close(fd[1]);
  }
};

// Sensor A answers every byte; sensor B takes the answer and ends the round.
void answer(SkSensorRdFd* s) {
  char c;
  if (read(s->mFd, &c, 1) == 1 && write(s->mFd, &c, 1) != 1) SkWorld::sRunning = 0;
}
void takeAnswer(SkSensorRdFd* s) {
  char c;
  if (read(s->mFd, &c, 1) == 1) SkWorld::sRunning = 0;
}

void BM_WorldLoopPingPong(benchmark::State& state) {
  static char arg0[] = "bench_loop";
  static char* argv[] = {arg0, nullptr};
  static SkWorld* world = new SkWorld(1, argv);
  (void)world;
  if (SkWorld::init(0, 2050, 10, 2050, 10, 100, 0, 0, 0) != 1) {
    state.SkipWithError("init failed");
    return;
  }
  Pair p(SOCK_NONBLOCK);
  SkSensorRdFd a(answer, p.fd[0], 0, nullptr, nullptr);
  SkSensorRdFd b(takeAnswer, p.fd[1], 0, nullptr, nullptr);
  SkSensorRdFd* sa = SkWorld::sRegisterRd(&a);
  SkSensorRdFd* sb = SkWorld::sRegisterRd(&b);
  for (auto _ : state) {
    if (write(p.fd[1], "x", 1) != 1) break;
    SkWorld::sMainLoop();  // returns when B has the answer
  }
  SkWorld::sUnregisterRd(sa);
  SkWorld::sUnregisterRd(sb);
  SkWorld::sClose();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorldLoopPingPong);

void BM_BlockingPingPong(benchmark::State& state) {
  Pair p(0);
  char c = 'x';
  for (auto _ : state) {
    if (write(p.fd[1], &c, 1) != 1 || read(p.fd[0], &c, 1) != 1 || write(p.fd[0], &c, 1) != 1 ||
        read(p.fd[1], &c, 1) != 1)
      break;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockingPingPong);

void BM_RawEpollPingPong(benchmark::State& state) {
  Pair p(SOCK_NONBLOCK);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < 2; i++) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = p.fd[i];
    epoll_ctl(ep, EPOLL_CTL_ADD, p.fd[i], &ev);
  }
  char c = 'x';
  for (auto _ : state) {
    if (write(p.fd[1], &c, 1) != 1) break;
    bool done = false;
    while (!done) {
      struct epoll_event evs[2];
      int n = epoll_wait(ep, evs, 2, -1);
      for (int i = 0; i < n; i++) {
        int fd = evs[i].data.fd;
        if (read(fd, &c, 1) != 1) continue;
        if (fd == p.fd[0]) {
          if (write(fd, &c, 1) != 1) done = true;
        } else {
          done = true;
        }
      }
    }
  }
  close(ep);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawEpollPingPong);

}  // namespace

BENCHMARK_MAIN();
