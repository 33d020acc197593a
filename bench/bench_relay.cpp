// Relayed block messages across two boards on loopback: this process is the
// ECU board's line block (ATOLV); it relays to the gateway's configuration
// block through the ECU's kesto, the inter-board link and the NPU's kesto,
// where ACFGB (the block peer in relay-echo mode) answers with a relay that
// comes back the same way. Beside it, the same bytes through three raw TCP
// hops (each socket with a block connection's buffers and linger,
// gwbench::blockBuffers): two small blocking forwarders and an echo peer
// (raw-3hops); and the same three hops in the discipline of a block
// connection (sel-3hops): each hop waits in select, reads a frame's header
// and its body with one read each, and writes it on with one write. What
// gw-kesto costs above sel-3hops is the system's own work; sel-3hops above
// raw-3hops is what that discipline costs on this machine. And beside them
// a well-known peer: the same frames through two ZeroMQ forwarders (zmq_proxy, ROUTER to
// DEALER) to a ROUTER that echoes them (zmq-2fwd), from a DEALER; and the
// sel-3hops discipline in a program loop's shape (loop-3hops): each
// forwarder one thread serving both ways from one select over its sockets
// and six idle descriptors with a 2 ms time-out, as kesto's loop waits.
//
// Measures: one round trip (with its p50 and p99), and a stream of relays
// sent back to back while their echoes come back (messages per second one
// way), with 64-byte, 1 KB and 16 KB carried messages; each with the two
// kestos at warnings and faults (-warn) and with their information traces
// on as well (-info, the level of the sample settings). The counter
// hopcpu_ns is the CPU time (user and system, every thread) that the two
// middle hops (the kestos, the forwarders) spend per message: what a
// relay costs its two boards' processors, apart from the ends.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <dirent.h>
#include <zmq.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GwBench.h"
#include "GwBenchBlock.h"
#include "containers/GenPool.h"
#include "e2e/KestoBoards.h"
#include "log/ULogLimit.h"
#include "log/USwc.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "messaging/CmUtilOam.h"
#include "program/IpcMsg.h"
#include "world/SkSensor.h"
#include "world/SkWorld.h"

using namespace kestoe2e;

namespace {

constexpr uint32_t kRelayMsgId = 0x0700ab01;
constexpr int kStreamCount = 100;
constexpr uint32_t kMaxCarried = 16384;
const std::vector<int> kCarried = {64, 1024, 16384};
// Warnings and faults; the -info measures add the information traces.
constexpr const char* kWarnLevels = "LOG_WARN LOG_MIN LOG_MAJ LOG_CRIT";

// ---- the raw chain (children) ----

// Copies whole frames from one socket to the other until either closes.
void pump(int from, int to) {
  gwbench::FrameReader in(from);
  uint32_t len;
  while (const char* f = in.next(&len))
    if (!gwbench::writeFull(to, f, len)) break;
  shutdown(to, SHUT_WR);
}

// A hop's two sockets: the one client accepted on port, and its
// connection onwards to next; the child ends (status 3) without them.
// Returns the listener, which stays open.
int joinChain(uint16_t port, uint16_t next, int* up, int* down) {
  int l = gwbench::listenOn(port);
  if (l < 0) _exit(3);
  *up = accept(l, nullptr, nullptr);
  gwbench::noDelay(*up);
  *down = gwbench::connectTo(next);
  if (*down < 0) _exit(3);
  return l;
}

// A forwarder: accepts on its port, connects onwards, and copies frames
// both ways with the given pump, one blocking thread per direction (a full
// socket buffer one way never stops the other).
[[noreturn]] void runForwarder(uint16_t port, uint16_t next, void (*copy)(int, int) = pump) {
  int up, down;
  joinChain(port, next, &up, &down);
  std::thread back(copy, down, up);
  copy(up, down);
  back.join();
  _exit(0);
}

// ---- the chain in a block connection's discipline (children) ----

constexpr uint32_t kFrameMax = kCeMsgHeadLen + kKestoMsgHeadLen + kMaxCarried;

// One frame: its header with one read, then its body with one read (a
// short read is completed by more).
bool readFrame(int fd, char* buf, uint32_t* n) {
  if (!gwbench::readFull(fd, buf, kCeMsgHeadLen)) return false;
  uint32_t len;
  std::memcpy(&len, buf, 4);
  len = ntohl(len);
  if (len > kFrameMax - kCeMsgHeadLen) return false;
  if (len > 0 && !gwbench::readFull(fd, buf + kCeMsgHeadLen, len)) return false;
  *n = kCeMsgHeadLen + len;
  return true;
}

// A wait in select until the socket is readable, then one frame.
bool selectReadFrame(int fd, char* buf, uint32_t* n) {
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(fd, &rd);
  return select(fd + 1, &rd, nullptr, nullptr, nullptr) == 1 && readFrame(fd, buf, n);
}

// Each frame read from one socket as above is written whole to the other.
void selectPump(int from, int to) {
  static thread_local char buf[kFrameMax];
  uint32_t n = 0;
  while (selectReadFrame(from, buf, &n) && gwbench::writeFull(to, buf, n)) {
  }
  shutdown(to, SHUT_WR);
}

[[noreturn]] void runSelectEcho(uint16_t port) {
  int l = gwbench::listenOn(port);
  if (l < 0) _exit(3);
  int fd = accept(l, nullptr, nullptr);
  gwbench::noDelay(fd);
  selectPump(fd, fd);
  _exit(0);
}

// ---- the chain in a loop's shape (children) ----

// A forwarder shaped like a program's loop: one thread serves both
// directions, waiting in one select over its two sockets and six idle
// descriptors (the listeners, signal pipe and other connections a program
// also watches) with a 2 ms time-out (a timer's next step), then reads a
// frame from each readable socket (header and body, one read each) and
// writes it on with one write.
[[noreturn]] void runLoopForwarder(uint16_t port, uint16_t next) {
  int up, down;
  const int l = joinChain(port, next, &up, &down);
  int idle[6];
  for (int i = 0; i < 6; i += 2) {
    int p[2];
    if (pipe(p) != 0) _exit(3);
    idle[i] = p[0];
    idle[i + 1] = p[1];
  }
  static char buf[kFrameMax];
  for (;;) {
    fd_set rd;
    FD_ZERO(&rd);
    int top = std::max({l, up, down});
    FD_SET(l, &rd);
    FD_SET(up, &rd);
    FD_SET(down, &rd);
    for (int i = 0; i < 6; i += 2) {
      FD_SET(idle[i], &rd);
      top = std::max(top, idle[i]);
    }
    struct timeval tv = {0, 2000};
    int r = select(top + 1, &rd, nullptr, nullptr, &tv);
    if (r < 0) _exit(3);
    uint32_t n;
    if (FD_ISSET(up, &rd) && (!readFrame(up, buf, &n) || !gwbench::writeFull(down, buf, n))) _exit(0);
    if (FD_ISSET(down, &rd) && (!readFrame(down, buf, &n) || !gwbench::writeFull(up, buf, n))) _exit(0);
  }
}

// ---- the chain through ZeroMQ (children) ----

std::string zmqAddr(uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// A forwarder: a ROUTER bound at its port, a DEALER connected onwards, and
// zmq_proxy between them until the process is killed.
[[noreturn]] void runZmqForwarder(uint16_t port, uint16_t next) {
  void* ctx = zmq_ctx_new();
  void* front = zmq_socket(ctx, ZMQ_ROUTER);
  void* back = zmq_socket(ctx, ZMQ_DEALER);
  if (zmq_bind(front, zmqAddr(port).c_str()) != 0 || zmq_connect(back, zmqAddr(next).c_str()) != 0) _exit(3);
  zmq_proxy(front, back, nullptr);
  _exit(0);
}

// The echo: a ROUTER that sends every message back, its routing frames first.
[[noreturn]] void runZmqEcho(uint16_t port) {
  void* ctx = zmq_ctx_new();
  void* r = zmq_socket(ctx, ZMQ_ROUTER);
  if (zmq_bind(r, zmqAddr(port).c_str()) != 0) _exit(3);
  for (;;) {
    zmq_msg_t m;
    zmq_msg_init(&m);
    if (zmq_msg_recv(&m, r, 0) < 0) _exit(0);
    int more = zmq_msg_more(&m);
    zmq_msg_send(&m, r, more ? ZMQ_SNDMORE : 0);
  }
}

// ---- the CPU time of the middle hops ----

// CPU time (ns) of every thread of a process so far, from /proc/PID/task/*/schedstat.
double cpuNs(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  double sum = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    FILE* f = std::fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
    if (f == nullptr) continue;
    unsigned long long ns = 0;
    if (std::fscanf(f, "%llu", &ns) == 1) sum += (double)ns;
    std::fclose(f);
  }
  closedir(d);
  return sum;
}

double cpuNs(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t p : pids) sum += cpuNs(p);
  return sum;
}

// ---- this process: the ECU's line block ----
CeEntity* gEnt = nullptr;
CeConn* gKesto = nullptr;
CeMsgBuf* gBuf = nullptr;
uint32_t gCfgbEnt = 0;
int gLinkUp = 0;
int gReplies = 0;
int gRaw = -1;
int gSel = -1;  // the client end of the chain in the block discipline
int gLoop = -1;  // the client end of the chain in a loop's shape
void* gZmq = nullptr;
void* gDealer = nullptr;  // the client end of the chain through ZeroMQ

void onMessage(CeMsg* m, CeEntity*, CeConn*) {
  uint32_t status;
  if (m->head.msgId == IPCS_nfIpcStatus && ipcLinkStatusWord(m, &status) && status == IPC_LINK_STS_UP) gLinkUp = 1;
  if (m->head.msgId == IPCS_rqMsgRelay) ++gReplies;
  SkWorld::sRunning = 0;
}

void onState(CeEntity*, CeConn* c, int state) {
  if (state != CeCONNECTED || c != gKesto) return;
  // What the process manager does: tell kesto the block is up, so that it
  // opens the board's links and reports them.
  gBuf->head = CeMsgHead();
  gBuf->head.msgId = OAMS_nfStartup;
  gBuf->head.src = gEnt->entId;
  gBuf->head.dest = c->remoteEntId;
  c->send(gBuf, 0);
}

bool blockUp(const Root& ecu) {
  for (const std::string& e : ecu.env()) putenv(strdup(e.c_str()));
  gBuf = new CeMsgBuf();
  gEnt = gwbench::blockStart("ATOLV", onMessage);
  if (!gEnt) return false;
  gEnt->stateChangedCb = onState;
  gKesto = gEnt->requestConnection(ecu.ent("AKESTO"), "localhost", ecu.port("AKESTO"), nullptr, 0, 0, SWC_IPvMode);
  return gKesto != nullptr && gwbench::loopUntil([] { return gLinkUp == 1; }, 15000);
}

void relaySend(uint32_t len);

// The first relays can come before the NPU's kesto has its connection to
// ACFGB: relays go out until one comes back (20 s at most).
bool relayAnswered() {
  for (int i = 0; i < 40; i++) {
    gReplies = 0;
    relaySend(64);
    if (gwbench::loopUntil([] { return gReplies > 0; }, 500)) {
      gwbench::loopUntil([] { return false; }, 200);  // late answers of earlier tries
      return true;
    }
  }
  return false;
}

void relaySend(uint32_t len) {
  static char carried[kMaxCarried];
  ipcBuildRelay(gBuf, gEnt->entId, gKesto->remoteEntId, gCfgbEnt, kRelayMsgId, carried, (int)len);
  reinterpret_cast<KestoMsgHead*>(gBuf->body)->link_num = kEcuNumber;
  gKesto->send(gBuf, 0);
}

double percentile(std::vector<double>* v, double p) {
  if (v->empty()) return 0;
  size_t k = std::min(v->size() - 1, (size_t)(p * (double)v->size()));
  std::nth_element(v->begin(), v->begin() + (long)k, v->end());
  return (*v)[k];
}

// Round trips, each timed on its own: roundTrip() does one and says whether
// the answer came; the p50 and p99 of the times become counters.
template <class Fn>
void timedRoundTrips(benchmark::State& st, const char* failure, Fn roundTrip) {
  std::vector<double> ns;
  for (auto _ : gwbench::measured(st)) {
    auto t0 = std::chrono::steady_clock::now();
    if (!roundTrip()) {
      st.SkipWithError(failure);
      break;
    }
    ns.push_back((double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                     .count());
  }
  st.counters["p50_ns"] = percentile(&ns, 0.50);
  st.counters["p99_ns"] = percentile(&ns, 0.99);
}

// The round trips made one at a time through a contender's `once` (the
// warm-up's), answers come: what each contender's counter warmup_trips
// reports of its warm-up.
uint64_t gOnceTrips = 0;

// One relay there and back; false when its answer does not come.
bool relayOnce(uint32_t len) {
  gReplies = 0;
  relaySend(len);
  bool answered = gwbench::loopUntil([] { return gReplies > 0; }, 5000);
  gOnceTrips += answered;
  return answered;
}

void relayRoundTrip(benchmark::State& st, uint32_t len) {
  timedRoundTrips(st, "relay answer lost", [len] { return relayOnce(len); });
}

// Before each measure every contender makes this many round trips of the
// measure's size: its warm-up, the same for the system and the baselines.
// For kesto they also spend its log burst: kesto's dump of a relayed
// message over 1024 bytes is a warning line under the rate limit of the
// connection the message came on, a burst of kULogLimitBurst lines, then a
// count line once a minute; the warm-up spends that burst (a few times
// over: a limiter may see a round trip more than once), so that the
// burst's lines fall neither in the timed run nor in the syscall count's
// window; what a relay in service pays for them, a few lines a minute, is
// then left out.
constexpr uint32_t kWarmUpTrips = 3 * kULogLimitBurst;

// The warm-up of one contender (once: one round trip of it); false when an
// answer does not come.
bool warmUp(bool (*once)(uint32_t), uint32_t len) {
  for (uint32_t i = 0; i < kWarmUpTrips; i++)
    if (!once(len)) return false;
  return true;
}

// The two kestos' log files, and the bytes they hold together.
std::vector<std::string> gKestoLogs;
long long kestoLogBytes() {
  long long sum = 0;
  for (const std::string& f : gKestoLogs) {
    struct stat sb;
    if (::stat(f.c_str(), &sb) == 0) sum += (long long)sb.st_size;
  }
  return sum;
}

void relayStream(benchmark::State& st, uint32_t len) {
  for (auto _ : gwbench::measured(st)) {
    gReplies = 0;
    for (int i = 0; i < kStreamCount; i++) {
      relaySend(len);
      // Let the loop write out the queue before it grows long.
      if (gKesto->OutgoingMsgs->mGetCurPCount() > 16)
        gwbench::loopUntil([] { return gKesto->OutgoingMsgs->mGetCurPCount() < 4; }, 5000);
    }
    if (!gwbench::loopUntil([] { return gReplies >= kStreamCount; }, 10000)) {
      st.SkipWithError("relay answers lost");
      break;
    }
  }
}

// The raw chain's frames: the block message as it leaves the line block.
uint32_t rawFrame(char* out, uint32_t len) {
  uint32_t n = kCeMsgHeadLen + kKestoMsgHeadLen + len;
  CeMsgHead h = CeMsgHead();
  h.bodyLen = kKestoMsgHeadLen + len;
  h.msgId = IPCS_rqMsgRelay;
  ceMsgHeadToNet(&h);
  std::memcpy(out, &h, sizeof h);
  std::memset(out + kCeMsgHeadLen, 'r', n - kCeMsgHeadLen);
  return n;
}

// One round trip of a frame through a baseline's chain (pkt: the frame
// of n bytes, which its echo overwrites with the same bytes).
bool rawTrip(char* pkt, uint32_t n) { return gwbench::writeFull(gRaw, pkt, n) && gwbench::readFull(gRaw, pkt, n); }
bool frameChainTrip(int fd, char* pkt, uint32_t n) {
  uint32_t got;
  return gwbench::writeFull(fd, pkt, n) && selectReadFrame(fd, pkt, &got);
}
bool selTrip(char* pkt, uint32_t n) { return frameChainTrip(gSel, pkt, n); }
bool loopTrip(char* pkt, uint32_t n) { return frameChainTrip(gLoop, pkt, n); }
bool zmqTrip(char* pkt, uint32_t n) {
  return zmq_send(gDealer, pkt, n, 0) == (int)n && zmq_recv(gDealer, pkt, kFrameMax, 0) == (int)n;
}

// The frame of a relayed message of len bytes, made once for each length.
char* chainFrame(uint32_t len, uint32_t* n) {
  static char pkt[kFrameMax];
  static uint32_t made = UINT32_MAX, madeN = 0;
  if (made != len) {
    madeN = rawFrame(pkt, len);
    made = len;
  }
  *n = madeN;
  return pkt;
}

// One round trip through a baseline's chain (the warm-up's) and the timed
// round trips of its measure.
template <bool (*Trip)(char*, uint32_t)>
bool chainOnce(uint32_t len) {
  uint32_t n;
  char* pkt = chainFrame(len, &n);
  bool answered = Trip(pkt, n);
  gOnceTrips += answered;
  return answered;
}
template <bool (*Trip)(char*, uint32_t)>
void chainRoundTrip(benchmark::State& st, uint32_t len) {
  uint32_t n;
  char* pkt = chainFrame(len, &n);
  timedRoundTrips(st, "baseline chain gone", [pkt, n] { return Trip(pkt, n); });
}

void rawStream(benchmark::State& st, uint32_t len) {
  static char pkt[kCeMsgHeadLen + kKestoMsgHeadLen + kMaxCarried];
  static char back[(kCeMsgHeadLen + kKestoMsgHeadLen + kMaxCarried) * kStreamCount];
  uint32_t n = rawFrame(pkt, len);
  for (auto _ : gwbench::measured(st)) {
    // The echoes come back while the stream goes out: a reader thread takes
    // them, so that neither side's socket buffer fills and stops the other.
    std::thread reader([n] { gwbench::readFull(gRaw, back, (size_t)n * kStreamCount); });
    for (int i = 0; i < kStreamCount; i++) gwbench::writeFull(gRaw, pkt, n);
    reader.join();
  }
}

// A chain of select-and-read-a-frame forwarders, entered through its client end.
void frameChainStream(benchmark::State& st, uint32_t len, const int& fd) {
  static char pkt[kFrameMax];
  static char back[kFrameMax];
  uint32_t n = rawFrame(pkt, len);
  for (auto _ : gwbench::measured(st)) {
    std::thread reader([&fd] {
      uint32_t got;
      for (int i = 0; i < kStreamCount && selectReadFrame(fd, back, &got); i++) {
      }
    });
    for (int i = 0; i < kStreamCount; i++) gwbench::writeFull(fd, pkt, n);
    reader.join();
  }
}

void selStream(benchmark::State& st, uint32_t len) { frameChainStream(st, len, gSel); }
void loopStream(benchmark::State& st, uint32_t len) { frameChainStream(st, len, gLoop); }

void zmqStream(benchmark::State& st, uint32_t len) {
  static char pkt[kFrameMax];
  uint32_t n = rawFrame(pkt, len);
  for (auto _ : gwbench::measured(st)) {
    // ZeroMQ queues what is sent: the stream goes out whole, then its
    // echoes are taken (a socket is used by one thread only).
    for (int i = 0; i < kStreamCount; i++) zmq_send(gDealer, pkt, n, 0);
    for (int i = 0; i < kStreamCount; i++)
      if (zmq_recv(gDealer, pkt, sizeof pkt, 0) != (int)n) return st.SkipWithError("zmq stream lost messages");
  }
}

// Which processes are the middle hops of each contender, and every process
// on its path but this one (the hops and the far end), whose syscalls count.
std::vector<pid_t> gKestoPids, gRawFwd, gSelFwd, gLoopFwd, gZmqFwd;
std::vector<pid_t> gKestoPath, gRawPath, gSelPath, gLoopPath, gZmqPath;

// A contender run with the CPU time of its middle hops per message as a
// counter. Under a syscall count (--iters) the CPU times are not read: the
// count is the contender's own, not that of the reads of /proc.
void withHopCpu(benchmark::State& st, const std::vector<pid_t>& hops, double msgsPerIter,
                const std::function<void(benchmark::State&)>& fn) {
  bool timed = gwbench::options().iters <= 0;
  double c0 = timed ? cpuNs(hops) : 0;
  fn(st);
  double msgs = (double)st.iterations() * msgsPerIter;
  if (timed && msgs > 0) st.counters["hopcpu_ns"] = (cpuNs(hops) - c0) / msgs;
}

// The kestos' levels: "+INFO" or "-INFO" to both, the ECU's through this
// block's connection, the NPU's through its line block's command FIFO; the
// NPU's kesto has it a moment later, so the loop runs 300 ms before the
// measure starts.
std::string gNpuTolvFifo;
void kestoLevels(const char* cmd) {
  static std::string last;
  if (last == cmd) return;
  last = cmd;
  gBuf->head = CeMsgHead();
  gBuf->head.msgId = OAMS_ctChgLogLev;
  gBuf->head.src = gEnt->entId;
  gBuf->head.dest = gKesto->remoteEntId;
  gBuf->head.bodyLen = (uint32_t)std::strlen(cmd) + 1;
  std::memcpy(gBuf->body, cmd, gBuf->head.bodyLen);
  gKesto->send(gBuf, 0);
  int fd = ::open(gNpuTolvFifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    char line[64];
    int n = std::snprintf(line, sizeof line, "sendto AKESTO 0 0x%08x %s\n", OAMS_ctChgLogLev, cmd);
    ssize_t w = ::write(fd, line, (size_t)n);
    (void)w;
    ::close(fd);
  }
  gwbench::loopUntil([] { return false; }, 300);
}

void registerAll() {
  struct Contender {
    const char* name;
    void (*rt)(benchmark::State&, uint32_t);
    void (*stream)(benchmark::State&, uint32_t);
    bool (*once)(uint32_t);  // one round trip: the warm-up's
    const std::vector<pid_t>* hops;
    const std::vector<pid_t>* path;
  };
  const Contender cs[] = {{"gw-kesto", relayRoundTrip, relayStream, relayOnce, &gKestoPids, &gKestoPath},
                          {"raw-3hops", chainRoundTrip<rawTrip>, rawStream, chainOnce<rawTrip>, &gRawFwd, &gRawPath},
                          {"sel-3hops", chainRoundTrip<selTrip>, selStream, chainOnce<selTrip>, &gSelFwd, &gSelPath},
                          {"loop-3hops", chainRoundTrip<loopTrip>, loopStream, chainOnce<loopTrip>, &gLoopFwd, &gLoopPath},
                          {"zmq-2fwd", chainRoundTrip<zmqTrip>, zmqStream, chainOnce<zmqTrip>, &gZmqFwd, &gZmqPath}};
  for (const char* level : {"warn", "info"}) {
    for (bool stream : {false, true})
      for (int size : kCarried)
        for (const Contender& c : cs) {
          std::string measure = std::string(stream ? "relay-st" : "relay-rt") + std::to_string(size) + "-" + level;
          double msgs = stream ? kStreamCount : 1;
          bool info = std::strcmp(level, "info") == 0;
          Contender k = c;
          // The level's change and the warm-up lie outside the syscall
          // count's window, the timed loop.
          gwbench::add(measure, c.name,
                       [k, stream, size, msgs, info](benchmark::State& st) {
                         if (k.hops == &gKestoPids) kestoLevels(info ? "+INFO" : "-INFO");
                         const uint64_t trips0 = gOnceTrips;
                         if (!warmUp(k.once, (uint32_t)size)) return st.SkipWithError("no answer in the warm-up");
                         // What this contender's warm-up made: the same
                         // count for every contender (bench/tests checks it).
                         st.counters["warmup_trips"] = (double)(gOnceTrips - trips0);
                         // At warnings the kestos write nothing while they
                         // relay once the burst is spent: what they wrote in
                         // the measure (a new minute's burst) is reported
                         // (log_bytes), and the syscall count leaves such a
                         // window out.
                         bool quiet = k.hops == &gKestoPids && !info;
                         long long log0 = quiet ? kestoLogBytes() : 0;
                         withHopCpu(st, *k.hops, msgs, [&](benchmark::State& s) {
                           (stream ? k.stream : k.rt)(s, (uint32_t)size);
                         });
                         if (quiet) st.counters["log_bytes"] = (double)(kestoLogBytes() - log0);
                       },
                       msgs, false, k.path);
        }
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (!gwbench::parseArgs(&argc, argv) || !gwbench::pinSelf()) return 2;
  // The ZeroMQ of the run: the library loaded.
  int zmajor = 0, zminor = 0, zpatch = 0;
  zmq_version(&zmajor, &zminor, &zpatch);
  benchmark::AddCustomContext("libraries", "ZeroMQ " + std::to_string(zmajor) + "." + std::to_string(zminor) + "." +
                                               std::to_string(zpatch) + " (the shared library loaded)");
  // The raw chain: client -> forwarder -> forwarder -> echo, forked first.
  uint16_t p1 = gwbench::freePort(), p2 = gwbench::freePort(), p3 = gwbench::freePort();
  std::vector<pid_t> kids;
  auto fork1 = [&kids](auto fn) {
    pid_t p = fork();
    if (p == 0) {
      gwbench::pinPeer();
      fn();
    }
    kids.push_back(p);
  };
  fork1([p3] {
    gwbench::serveFrames(p3, [](const char* f, uint32_t len, char* out) {
      std::memcpy(out, f, len);
      return len;
    });
  });
  fork1([p2, p3] { runForwarder(p2, p3); });
  fork1([p1, p2] { runForwarder(p1, p2); });
  // The chain in the block discipline: client -> forwarder -> forwarder -> echo.
  uint16_t s1 = gwbench::freePort(), s2 = gwbench::freePort(), s3 = gwbench::freePort();
  fork1([s3] { runSelectEcho(s3); });
  fork1([s2, s3] { runForwarder(s2, s3, selectPump); });
  fork1([s1, s2] { runForwarder(s1, s2, selectPump); });
  // The chain through ZeroMQ: client -> forwarder -> forwarder -> echo.
  uint16_t z1 = gwbench::freePort(), z2 = gwbench::freePort(), z3 = gwbench::freePort();
  fork1([z3] { runZmqEcho(z3); });
  fork1([z2, z3] { runZmqForwarder(z2, z3); });
  fork1([z1, z2] { runZmqForwarder(z1, z2); });
  // The chain in a loop's shape: client -> forwarder -> forwarder -> echo.
  uint16_t o1 = gwbench::freePort(), o2 = gwbench::freePort(), o3 = gwbench::freePort();
  fork1([o3] { runSelectEcho(o3); });
  fork1([o2, o3] { runLoopForwarder(o2, o3); });
  fork1([o1, o2] { runLoopForwarder(o1, o2); });
  gRawFwd = {kids[1], kids[2]};
  gSelFwd = {kids[4], kids[5]};
  gZmqFwd = {kids[7], kids[8]};
  gLoopFwd = {kids[10], kids[11]};
  gRawPath = {kids[0], kids[1], kids[2]};
  gSelPath = {kids[3], kids[4], kids[5]};
  gZmqPath = {kids[6], kids[7], kids[8]};
  gLoopPath = {kids[9], kids[10], kids[11]};
  gZmq = zmq_ctx_new();
  gDealer = zmq_socket(gZmq, ZMQ_DEALER);
  if (zmq_connect(gDealer, zmqAddr(z1).c_str()) != 0) return 1;

  int rc = 0;
  {
    TwoBoards b;
    for (const Root* r : {&b.npu, &b.ecu}) r->writeLogLevels(kWarnLevels);
    Proc cmu, cfgb, ntolv;
    // Everything of the relay but this process (the chain's first end, as
    // each baseline's client is) runs on the peers' CPU, as the baselines'
    // forwarders and echoes do.
    auto peerCpu = std::make_unique<gwbench::OnPeerCpu>();
    b.startCmu(cmu, 600);
    // The NPU's configuration block answers every relay; the NPU's line
    // block starts the NPU's kesto.
    cfgb.start({blockPeerPath(), "block", "ACFGB", "0", "relayecho", "run", "0"}, b.npu.env(),
               b.npu.file("/cfgb.out"));
    gNpuTolvFifo = b.npu.file("/ntolv.fifo");
    gKestoLogs = {b.npu.file("/GW/log/AKESTO_0.log"), b.ecu.file("/GW/log/AKESTO_0.log")};
    ::mkfifo(gNpuTolvFifo.c_str(), 0600);
    ntolv.start({blockPeerPath(), "block", "ATOLV", "0", "startup", "AKESTO", "0", "commands", gNpuTolvFifo, "run", "0"},
                b.npu.env(), b.npu.file("/ntolv.out"));
    Kesto kn(b.npu, b.npuEnv()), ke(b.ecu);
    peerCpu.reset();
    gCfgbEnt = b.ecu.ent("CFGB");
    gKestoPids = {kn.proc.pid(), ke.proc.pid()};
    gKestoPath = {ke.proc.pid(), kn.proc.pid(), cfgb.pid()};
    gRaw = gwbench::connectTo(p1);
    gSel = gwbench::connectTo(s1);
    gLoop = gwbench::connectTo(o1);
    if (!kn.up() || !ke.up() || !listening(b.npu.port("ACFGB"), 5000) || !blockUp(b.ecu) || !relayAnswered() ||
        gRaw < 0 || gSel < 0 || gLoop < 0) {
      fprintf(stderr, "bench_relay: set-up failed\n%s\n%s\n", b.npu.log().c_str(), b.ecu.log().c_str());
      rc = 1;
    } else {
      registerAll();
      gwbench::runAll(&argc, argv);
    }
  }
  if (gRaw >= 0) close(gRaw);
  if (gSel >= 0) close(gSel);
  if (gLoop >= 0) close(gLoop);
  int zero = 0;
  zmq_setsockopt(gDealer, ZMQ_LINGER, &zero, sizeof zero);
  zmq_close(gDealer);
  zmq_ctx_term(gZmq);
  for (pid_t k : kids) kill(k, SIGKILL);
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  return rc;
}
