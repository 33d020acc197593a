// One byte bounced between the two ends of a socket pair: through the event
// world's loop (two read sensors) in each of its wait modes (select, poll,
// epoll), beside a raw epoll loop, libevent and plain blocking read/write,
// in one run. One iteration is one round trip.
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "GwBench.h"
#include "world/SkWorld.h"

namespace {

// Owns both ends of the socket pair. Each benchmark declares its Pair before the sensors, events
// or epoll descriptor that watch it, so its destructor closes the ends last.
struct Pair {
  int fd[2] = {-1, -1};
  explicit Pair(int flags) {
    // A failed call leaves -1 in both ends, so the first write of a round fails and the timed loop
    // breaks.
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
  // A successful answer leaves the loop running, for B still has to take the byte. Only a failed
  // write stops it here, since B would then wait for a byte that never comes.
  if (read(s->mFd, &c, 1) == 1 && write(s->mFd, &c, 1) != 1) SkWorld::sRunning = 0;
}
void takeAnswer(SkSensorRdFd* s) {
  char c;
  if (read(s->mFd, &c, 1) == 1) SkWorld::sRunning = 0;
}

enum class Mode { Select, Poll, Epoll };

void worldLoopPingPong(benchmark::State& state, Mode mode) {
  static char arg0[] = "bench_loop";
  static char* argv[] = {arg0, nullptr};
  // Built on the first call and kept for the whole process: the three modes share this one world,
  // and each call opens it with its own init and ends with sClose.
  static SkWorld* world = new SkWorld(1, argv);
  (void)world;
  // Poll has an init of its own; for the other two the last argument chooses the wait, 1023 for
  // epoll and 0 for select.
  int ok = mode == Mode::Poll ? SkWorld::initPoll(0, 2050, 10, 2050, 10, 100, 0, 0, 1023, nullptr)
                              : SkWorld::init(0, 2050, 10, 2050, 10, 100, 0, 0, mode == Mode::Epoll ? 1023 : 0);
  if (ok != 1) {
    state.SkipWithError("init failed");
    return;
  }
  Pair p(SOCK_NONBLOCK);
  SkSensorRdFd a(answer, p.fd[0], 0, nullptr, nullptr);
  SkSensorRdFd b(takeAnswer, p.fd[1], 0, nullptr, nullptr);
  SkSensorRdFd* sa = SkWorld::sRegisterRd(&a);
  SkSensorRdFd* sb = SkWorld::sRegisterRd(&b);
  for (auto _ : gwbench::measured(state)) {
    if (write(p.fd[1], "x", 1) != 1) break;
    // Returns when B has the answer.
    if (mode == Mode::Poll)
      SkWorld::sMainLoopPoll();
    else
      SkWorld::sMainLoop();
  }
  // Unregistering goes by the pointers that sRegisterRd returned, and comes before sClose and
  // while the sockets are still open.
  SkWorld::sUnregisterRd(sa);
  SkWorld::sUnregisterRd(sb);
  SkWorld::sClose();
  state.SetItemsProcessed(state.iterations());
}

void BM_BlockingPingPong(benchmark::State& state) {
  Pair p(0);
  char c = 'x';
  for (auto _ : gwbench::measured(state)) {
    // One thread plays both ends, in an order where each read follows the write that feeds it. The
    // reads thus find their byte waiting, and the round costs four system calls with no wait for
    // readiness.
    if (write(p.fd[1], &c, 1) != 1 || read(p.fd[0], &c, 1) != 1 || write(p.fd[0], &c, 1) != 1 ||
        read(p.fd[1], &c, 1) != 1)
      break;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawEpollPingPong(benchmark::State& state) {
  Pair p(SOCK_NONBLOCK);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < 2; i++) {
    struct epoll_event ev = {};
    // Level-triggered, as EPOLLET is not set: a byte left unread is reported again by the next
    // wait.
    ev.events = EPOLLIN;
    ev.data.fd = p.fd[i];
    epoll_ctl(ep, EPOLL_CTL_ADD, p.fd[i], &ev);
  }
  char c = 'x';
  for (auto _ : gwbench::measured(state)) {
    if (write(p.fd[1], &c, 1) != 1) break;
    bool done = false;
    // A round takes two waits: the first reports p.fd[0], whose byte is written back, and the
    // second reports p.fd[1], which ends the round.
    while (!done) {
      struct epoll_event evs[2];
      int n = epoll_wait(ep, evs, 2, -1);
      for (int i = 0; i < n; i++) {
        int fd = evs[i].data.fd;
        if (read(fd, &c, 1) != 1) continue;
        if (fd == p.fd[0]) {
          // With no answer on its way the next wait, which has no time-out, would block for good,
          // so a failed write ends the round too.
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

// libevent: the same two read callbacks on one event base.
void evAnswer(evutil_socket_t fd, short, void* arg) {
  char c;
  if (read(fd, &c, 1) == 1 && write(fd, &c, 1) != 1) event_base_loopbreak(static_cast<event_base*>(arg));
}
void evTakeAnswer(evutil_socket_t fd, short, void* arg) {
  char c;
  if (read(fd, &c, 1) == 1) event_base_loopbreak(static_cast<event_base*>(arg));
}

void BM_LibeventPingPong(benchmark::State& state) {
  Pair p(SOCK_NONBLOCK);
  event_base* base = event_base_new();
  // EV_PERSIST keeps the event added after it fires; without it each round would need a new
  // event_add. The base is passed as the argument so that the callbacks can break its loop.
  event* a = event_new(base, p.fd[0], EV_READ | EV_PERSIST, evAnswer, base);
  event* b = event_new(base, p.fd[1], EV_READ | EV_PERSIST, evTakeAnswer, base);
  event_add(a, nullptr);
  event_add(b, nullptr);
  // The label names the kernel interface libevent picked, which tells which world mode to compare
  // it with.
  state.SetLabel(event_base_get_method(base));
  for (auto _ : gwbench::measured(state)) {
    if (write(p.fd[1], "x", 1) != 1) break;
    event_base_dispatch(base);
  }
  // Events are freed before their base, since event_free still has to remove them from it.
  event_free(a);
  event_free(b);
  event_base_free(base);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  if (!gwbench::parseArgs(&argc, argv) || !gwbench::pinSelf()) return 2;
  // The libevent of the run: the library loaded.
  benchmark::AddCustomContext("libraries", std::string("libevent ") + event_get_version() +
                                               " (the shared library loaded)");
  gwbench::add("loop", "gw-world-select", [](benchmark::State& st) { worldLoopPingPong(st, Mode::Select); }, 1);
  gwbench::add("loop", "gw-world-poll", [](benchmark::State& st) { worldLoopPingPong(st, Mode::Poll); }, 1);
  gwbench::add("loop", "gw-world-epoll", [](benchmark::State& st) { worldLoopPingPong(st, Mode::Epoll); }, 1);
  gwbench::add("loop", "raw-epoll", BM_RawEpollPingPong, 1);
  gwbench::add("loop", "libevent", BM_LibeventPingPong, 1);
  gwbench::add("loop", "blocking", BM_BlockingPingPong, 1);
  gwbench::runAll(&argc, argv);
  return 0;
}
