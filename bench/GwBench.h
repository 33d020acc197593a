// What the comparison benchmarks share: their own command-line options, CPU
// pinning of the measuring process and its peers, registration of the
// contenders of one measure side by side, and whole-frame socket I/O on
// loopback.
//
// Options (taken out of argv before Google Benchmark sees it):
//   --cpus=1     this process and every peer it starts on one CPU
//   --cpus=2     this process on one CPU, its peers on another
//                (the quietest allowed CPUs: see Cpus below)
//   --iters=N    every benchmark runs for N messages (at least one
//                iteration), a fixed count for syscall counting
//   --round=N    the round of the run (1 when not given): the order in
//                which each measure's contenders run (see inTurn)
//
// Benchmark names are "MEASURE/CONTENDER"; the system's own contenders are
// named "gw-..." and every other contender of the same measure is a baseline
// run in the same process. A measure whose contenders must see the same
// moment of the host runs a baseline beside each system contender, at the
// same time on CPUs of its own; such a benchmark reports the baseline's
// counters with a "base_" prefix and names the baseline in its label. Each
// benchmark reports the counter "msgs", the messages (or lines, or round
// trips) that one iteration stands for.
#pragma once
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/GwTestPorts.h"
#include "world/SkUtilNet.h"

namespace gwbench {

struct Options {
  int cpus = 0;    // 0: no pinning
  long iters = 0;  // 0: Google Benchmark chooses
  int round = 1;   // the run's round, from 1
};

inline Options& options() {
  static Options o;
  return o;
}

// Takes this file's options out of argv; false (with a message) on a bad one.
inline bool parseArgs(int* argc, char** argv) {
  int out = 1;
  for (int i = 1; i < *argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--cpus=", 0) == 0) {
      options().cpus = std::atoi(a.c_str() + 7);
      if (options().cpus != 1 && options().cpus != 2) {
        fprintf(stderr, "--cpus takes 1 or 2\n");
        return false;
      }
    } else if (a.rfind("--iters=", 0) == 0) {
      options().iters = std::atol(a.c_str() + 8);
      if (options().iters <= 0) {
        fprintf(stderr, "--iters takes a positive count\n");
        return false;
      }
    } else if (a.rfind("--round=", 0) == 0) {
      options().round = std::atoi(a.c_str() + 8);
      if (options().round <= 0) {
        fprintf(stderr, "--round takes a count of at least 1\n");
        return false;
      }
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
  argv[out] = nullptr;
  return true;
}

// The CPUs this process may run on, in ascending order.
inline std::vector<int> allowedCpus() {
  std::vector<int> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

// The CPUs of the measuring process and of its peers, chosen once at start
// (before any fork) from what the process may use, and those of a second
// side that runs at the same moment as the first (a baseline measured
// beside the system's contender: its own process and its peers). They are
// the CPUs that have taken the fewest device interrupts since boot (the
// numbered lines of /proc/interrupts: disks, network queues), so that no
// measure runs where a device's interrupts land when a quieter CPU is
// there; where the set is smaller than what is asked, the second side
// shares the first side's CPUs.
struct Cpus {
  int self = -1, peer = -1;            // the measuring side
  int otherSelf = -1, otherPeer = -1;  // the side beside it
  std::vector<int> allowed;            // what the process may use, at start
  std::string why;                     // the interrupt counts they were chosen by
};
inline Cpus& cpus() {
  static Cpus c;
  return c;
}

// Device interrupts taken by each CPU since boot, from /proc/interrupts
// (empty when it cannot be read).
inline std::vector<unsigned long long> deviceInterrupts() {
  std::vector<unsigned long long> per;
  FILE* f = std::fopen("/proc/interrupts", "r");
  if (f == nullptr) return per;
  char line[4096];
  int columns = 0;
  if (std::fgets(line, sizeof line, f))
    for (char* t = std::strtok(line, " \t\n"); t; t = std::strtok(nullptr, " \t\n"))
      columns += std::strncmp(t, "CPU", 3) == 0;
  per.assign((size_t)columns, 0);
  while (std::fgets(line, sizeof line, f)) {
    char* p = line;
    while (*p == ' ') p++;
    char* end = nullptr;
    std::strtoul(p, &end, 10);
    if (end == p || *end != ':') continue;  // a named line: timers, IPIs, errors
    p = end + 1;
    for (int c = 0; c < columns; c++) {
      unsigned long long n = std::strtoull(p, &end, 10);
      if (end == p) break;
      per[(size_t)c] += n;
      p = end;
    }
  }
  std::fclose(f);
  return per;
}

// Sets one thread's CPU (0: the calling thread's); false when it cannot.
inline bool pinTask(pid_t tid, int cpu) {
  if (cpu < 0) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(tid, sizeof set, &set) == 0;
}

// The threads of a process (from /proc/PID/task).
inline std::vector<pid_t> threadsOf(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') out.push_back((pid_t)std::atoi(e->d_name));
  closedir(d);
  return out;
}

// Sets the CPU of every thread of a process.
inline void pinProcess(pid_t pid, int cpu) {
  for (pid_t tid : threadsOf(pid)) pinTask(tid, cpu);
}

// Pins this process (the measuring one) as --cpus asks; false when two CPUs
// are asked for and fewer are there. The choice is reported in the
// benchmark's context ("cpus").
inline bool pinSelf() {
  if (options().cpus == 0) return true;
  std::vector<int> all = allowedCpus();
  cpus().allowed = all;
  int want = options().cpus;
  if ((int)all.size() < want) {
    fprintf(stderr, "--cpus=%d: not enough CPUs\n", want);
    return false;
  }
  // The quietest first; of two alike, the higher number.
  std::vector<unsigned long long> irq = deviceInterrupts();
  auto count = [&irq](int c) { return (size_t)c < irq.size() ? irq[(size_t)c] : 0ULL; };
  std::vector<int> order = all;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return count(a) != count(b) ? count(a) < count(b) : a > b;
  });
  cpus().self = order[0];
  cpus().peer = order[(size_t)want - 1];
  bool room = order.size() >= 2 * (size_t)want;
  cpus().otherSelf = room ? order[(size_t)want] : cpus().self;
  cpus().otherPeer = room ? order[2 * (size_t)want - 1] : cpus().peer;
  std::string why;
  for (int c : all) why += (why.empty() ? "" : " ") + std::to_string(c) + ":" + std::to_string(count(c));
  cpus().why = why;
  benchmark::AddCustomContext("cpus", "measuring " + std::to_string(cpus().self) + ", peers " +
                                          std::to_string(cpus().peer) + ", beside it " +
                                          std::to_string(cpus().otherSelf) + " and " + std::to_string(cpus().otherPeer) +
                                          " (device interrupts since boot, CPU:count: " + why + ")");
  return pinTask(0, cpus().self);
}

// Moves a peer (0: this process, a forked peer) to the peers' CPU.
inline void pinPeer(pid_t pid = 0) { pinTask(pid, cpus().peer); }

// While one lives, the calling thread runs on the peers' CPU, so that the
// programs it starts (and their threads) run there from their first
// instruction; at its end the thread is back on its own CPU.
class OnPeerCpu {
 public:
  OnPeerCpu() { pinTask(0, cpus().peer); }
  ~OnPeerCpu() { pinTask(0, cpus().self); }
  OnPeerCpu(const OnPeerCpu&) = delete;
  OnPeerCpu& operator=(const OnPeerCpu&) = delete;
};

// With a fixed count, each benchmark's timed loop is framed by two marks a
// syscall trace can find: access() of "/gw-bench-mark-begin/NAME|TID,TID,..."
// and of "/gw-bench-mark-end/NAME" (neither exists). The calls between them
// of the threads the begin mark names (the processes on the contender's own
// path: this process and the peers its messages pass through), and of the
// threads and processes those start inside the window, are the benchmark's
// own, without its set-up and tear-down and without what the other
// contenders' idle peers do meanwhile. markSeen, when set (a test), is told
// of every mark as it is made.
inline void (*markSeen)(const char* which, const std::string& name) = nullptr;
inline void mark(const char* which, const std::string& name, const std::vector<pid_t>& pids = {}) {
  if (markSeen != nullptr) markSeen(which, name);
  if (options().iters <= 0) return;
  std::string path = std::string("/gw-bench-mark-") + which + "/" + name;
  char sep = '|';
  for (pid_t pid : pids)
    for (pid_t tid : threadsOf(pid)) {
      path += sep + std::to_string(tid);
      sep = ',';
    }
  (void)access(path.c_str(), F_OK);
}

// The syscall count's window of the benchmark that runs: its name and the
// processes on its path (registerOne sets them; none for a benchmark that
// sets its windows itself), whether its timed loop opened it and whether it
// is open.
struct Window {
  std::string name;
  std::vector<pid_t> pids;
  bool opened = false, open = false;
};
inline Window& window() {
  static Window w;
  return w;
}
inline void openWindow() {
  Window& w = window();
  if (w.name.empty() || w.opened) return;
  w.opened = w.open = true;
  mark("begin", w.name, w.pids);
}
inline void closeWindow() {
  Window& w = window();
  if (!w.open) return;
  w.open = false;
  mark("end", w.name);
}

// A benchmark's timed loop, `for (auto _ : gwbench::measured(st))` in place
// of `for (auto _ : st)`: the syscall count's window opens once the clock
// has started, before the first iteration, and closes after the last
// iteration, before the clock stops. So the count holds what the timed
// iterations do and nothing of the set-up and tear-down around them, which
// the times leave out as well (nor the clock's own reads of the CPU time:
// the marks lie inside the clock's span, and they make no call unless the
// count runs, --iters).
class Measured {
 public:
  class Iter {
   public:
    Iter(benchmark::State::StateIterator it, benchmark::IterationCount left) : it_(it), left_(left) {}
    bool operator!=(const Iter& end) {
      if (left_ == 0) closeWindow();  // the clock stops in the next call
      return it_ != end.it_;
    }
    Iter& operator++() {
      ++it_;
      --left_;
      return *this;
    }
    benchmark::State::StateIterator::Value operator*() const { return *it_; }

   private:
    benchmark::State::StateIterator it_;
    benchmark::IterationCount left_;
  };
  explicit Measured(benchmark::State& st) : st_(st) {}
  Iter begin() { return Iter(st_.begin(), st_.error_occurred() ? 0 : st_.max_iterations); }
  Iter end() {
    benchmark::State::StateIterator e = st_.end();  // starts the clock
    openWindow();
    return Iter(e, 0);
  }

 private:
  benchmark::State& st_;
};
inline Measured measured(benchmark::State& st) { return Measured(st); }

// The order of a measure's n contenders in a round (from 1), as indexes
// into the order they were added in (the system's contender first). The
// rounds go in pairs: round 2k-1 takes the contenders rotated by 2(k-1)
// places, round 2k the same order reversed.
//
// Within a pair each contender's place in one round is the mirror of its
// place in the other, so that over every pair it stands on average in the
// middle: a cost that grows or falls evenly with the place (a CPU clock
// that ramps up, caches that warm) favours no contender over the pair.
// A cost tied to one place is not linear in it (what the measure before
// left behind falls on the first place; the last runs before the next
// measure): in a pair the first and the last place go to the two
// contenders at the rotation's seam, each first in one round and last in
// the other, and the middle to the contender halfway round. The rotation
// by two places a pair hands the seam on to the next two contenders and
// the middle on by two: over a run's pairs every contender, the system's
// included, takes the first, the last and the middle place as evenly as
// the count of pairs allows (the counts of any two contenders differ by
// one pair at most), and from two pairs on no contender keeps one place in
// every round (within one pair the middle contender of an odd count keeps
// the middle, the mirror of itself).
inline std::vector<size_t> inTurn(size_t n, int round) {
  std::vector<size_t> order;
  if (n == 0) return order;
  size_t shift = (size_t)(2 * ((round - 1) / 2)) % n;
  for (size_t i = 0; i < n; i++) order.push_back((i + shift) % n);
  if (round % 2 == 0) std::reverse(order.begin(), order.end());
  return order;
}

// A contender added but not yet registered (see add and registerInTurn).
struct Pending {
  std::string measure, contender;
  std::function<void(benchmark::State&)> fn;
  double msgsPerIter;
  bool ownMarks;
  const std::vector<pid_t>* path;
};
inline std::vector<Pending>& pending() {
  static std::vector<Pending> p;
  return p;
}

// Adds one contender of a measure; msgsPerIter is what one iteration
// stands for. With --iters=N it runs for N messages (at least one iteration).
// Unless ownMarks, the benchmark's timed loop (gwbench::measured) is its
// window of the syscall count, of this process and the processes of `path`
// (the peers on the contender's own path; a reference, read when the
// benchmark runs), and a benchmark without such a loop ends with an error;
// with it, the benchmark sets its windows itself. The contenders are registered
// by registerInTurn (runAll).
inline void add(const std::string& measure, const std::string& contender, std::function<void(benchmark::State&)> fn,
                double msgsPerIter, bool ownMarks = false, const std::vector<pid_t>* path = nullptr) {
  pending().push_back({measure, contender, std::move(fn), msgsPerIter, ownMarks, path});
}

inline void registerOne(const Pending& p) {
  std::string name = p.measure + "/" + p.contender;
  auto fn = p.fn;
  double msgsPerIter = p.msgsPerIter;
  bool ownMarks = p.ownMarks;
  const std::vector<pid_t>* path = p.path;
  auto* b = benchmark::RegisterBenchmark(name.c_str(), [fn, msgsPerIter, name, ownMarks, path](benchmark::State& st) {
    Window& w = window();
    w = Window();
    if (!ownMarks) {
      w.name = name;
      w.pids = {getpid()};
      if (path) w.pids.insert(w.pids.end(), path->begin(), path->end());
    }
    fn(st);
    closeWindow();  // a loop left early (an error) closes it here
    if (!ownMarks && !w.opened && !st.error_occurred())
      st.SkipWithError("its timed loop is not gwbench::measured: no window for the syscall count");
    w = Window();
    st.counters["msgs"] = msgsPerIter;
  });
  b->UseRealTime();  // the peers' work and the waits count: the run lasts by the clock
  if (options().iters > 0) b->Iterations(std::max(1L, (long)((double)options().iters / msgsPerIter)));
}

// Registers what add took: the measures in the order they were added, the
// contenders of each in this round's order (inTurn), which the run's
// context names ("contender order").
inline void registerInTurn() {
  std::vector<std::string> measures;
  for (const Pending& p : pending())
    if (std::find(measures.begin(), measures.end(), p.measure) == measures.end()) measures.push_back(p.measure);
  for (const std::string& m : measures) {
    std::vector<const Pending*> cs;
    for (const Pending& p : pending())
      if (p.measure == m) cs.push_back(&p);
    for (size_t i : inTurn(cs.size(), options().round)) registerOne(*cs[i]);
  }
  int r = options().round;
  benchmark::AddCustomContext("contender order", "round " + std::to_string(r) +
                                                     ": each measure's contenders in the order added, rotated by " +
                                                     std::to_string(2 * ((r - 1) / 2)) + " places" +
                                                     (r % 2 ? "" : ", then reversed"));
  pending().clear();
}

// Registers the contenders in this round's order and runs them.
inline void runAll(int* argc, char** argv) {
  registerInTurn();
  benchmark::Initialize(argc, argv);
  benchmark::RunSpecifiedBenchmarks();
}

// One contender of measures that differ by a message size.
struct Sized {
  const char* name;
  void (*run)(benchmark::State&, uint32_t size);
  const std::vector<pid_t>* path;  // the peers on its path (see add)
};
// Adds the measures PREFIX<size>, one per size, each with its contenders.
inline void addSized(const std::string& prefix, const std::vector<int>& sizes, const std::vector<Sized>& contenders,
                     double msgsPerIter) {
  for (int size : sizes)
    for (const Sized& c : contenders)
      add(prefix + std::to_string(size), c.name, [c, size](benchmark::State& st) { c.run(st, (uint32_t)size); },
          msgsPerIter, false, c.path);
}

// ---- loopback TCP ----

using gwtest::freePort;

inline void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// The socket options of a block connection (skUtilSetTCPFd's, SkUtilNet):
// send and receive buffers of SK_SOCK_BUF_SIZE bytes each, which also takes
// the kernel's buffer autotuning off, and SO_LINGER on with time 0. Every
// raw baseline's sockets get them, set before a listen or a connect as the
// block's are (an accepted socket has its listener's), so that a raw
// stream buffers as much as a block stream does; TCP_NODELAY is set on
// each connected end.
inline void blockBuffers(int fd) {
  int size = SK_SOCK_BUF_SIZE;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  struct linger lg;
  lg.l_onoff = 1;
  lg.l_linger = 0;
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
}

// A listening socket on 127.0.0.1:port (-1 on failure), with a block
// connection's buffers and linger (blockBuffers), which the connections it
// accepts take on.
inline int listenOn(uint16_t port) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  blockBuffers(l);
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(l, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) != 0 || listen(l, 4) != 0) {
    close(l);
    return -1;
  }
  return l;
}

// A blocking connection to 127.0.0.1:port with a block connection's
// buffers and linger (blockBuffers) and TCP_NODELAY, retried for up to two
// seconds while the peer starts (-1 on failure).
inline int connectTo(uint16_t port) {
  for (int tries = 0; tries < 200; tries++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    blockBuffers(fd);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) == 0) {
      noDelay(fd);
      return fd;
    }
    close(fd);
    usleep(10000);
  }
  return -1;
}

// A connected pair of blocking loopback TCP sockets with TCP_NODELAY and a
// block connection's buffers and linger, as a block connection is: out[0] the accepted end, out[1] the connecting end
// (close-on-exec both); false when none can be made.
inline bool loopbackPair(int out[2]) {
  int l = listenOn(0);  // a port the kernel picks
  struct sockaddr_in a;
  socklen_t alen = sizeof a;
  if (l < 0 || getsockname(l, reinterpret_cast<struct sockaddr*>(&a), &alen) != 0) {
    if (l >= 0) close(l);
    return false;
  }
  // The kernel completes the connection against the backlog: no thread waits.
  int c = connectTo(ntohs(a.sin_port));
  int s = c >= 0 ? accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(l);
  if (s < 0) {
    if (c >= 0) close(c);
    return false;
  }
  noDelay(s);
  out[0] = s;
  out[1] = c;
  return true;
}

inline bool writeFull(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n) {
    ssize_t r = write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

inline bool readFull(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

// Reads 48-byte-header frames (the body length big-endian in the first
// word) from a blocking socket with as few reads as the stream allows: one
// read takes whatever is there, and every whole frame in the buffer is
// handed on before the next read. A frame that arrives in one piece costs
// one read.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  // The next whole frame (its bytes stay valid until the next call), or
  // nullptr when the peer closed, a read failed or a frame is too long.
  const char* next(uint32_t* frameLen) {
    for (;;) {
      size_t have = end_ - start_;
      if (have >= 48) {
        uint32_t len;
        std::memcpy(&len, buf_ + start_, 4);
        len = ntohl(len) + 48;
        if (len > sizeof buf_) return nullptr;
        if (have >= len) {
          const char* f = buf_ + start_;
          start_ += len;
          *frameLen = len;
          return f;
        }
        if (start_ + len > sizeof buf_) compact();
      } else if (start_ + 48 > sizeof buf_) {
        compact();
      }
      if (start_ == end_) start_ = end_ = 0;
      ssize_t r = read(fd_, buf_ + end_, sizeof buf_ - end_);
      if (r <= 0) return nullptr;
      end_ += (size_t)r;
    }
  }

 private:
  void compact() {
    std::memmove(buf_, buf_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  int fd_;
  size_t start_ = 0, end_ = 0;
  char buf_[1 << 17];
};

// A raw peer: accepts one connection on 127.0.0.1:port and answers its
// frames, each with one write of what reply(frame, frameLen, out) puts in
// out (nothing when it gives 0), until the connection closes; then exits.
template <class Reply>
[[noreturn]] void serveFrames(uint16_t port, Reply reply) {
  int l = listenOn(port);
  if (l < 0) _exit(3);
  int fd = accept(l, nullptr, nullptr);
  noDelay(fd);
  static FrameReader in(fd);
  static char out[1 << 17];
  uint32_t len;
  while (const char* f = in.next(&len)) {
    uint32_t n = reply(f, len, out);
    if (n && !writeFull(fd, out, n)) break;
  }
  _exit(0);
}

}  // namespace gwbench
