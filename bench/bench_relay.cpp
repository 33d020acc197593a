// Relayed block messages across two boards on loopback: this process is the
// ECU board's line block (ATOLV); it relays to the gateway's configuration
// block through the ECU's kesto, the inter-board link and the NPU's kesto,
// where ACFGB (the block peer in relay-echo mode) answers with a relay that
// comes back the same way. Beside it, the same bytes through three raw TCP
// hops: two small blocking forwarders and an echo peer (raw-3hops); and the
// same three hops in the discipline of a block connection (sel-3hops): each
// hop waits in select, reads a frame's header and its body with one read
// each, and writes it on with one write. What gw-kesto costs above
// sel-3hops is the system's own work; sel-3hops above raw-3hops is what
// that discipline costs on this machine.
//
// Measures: one round trip (with its p50 and p99), and a stream of relays
// sent back to back while their echoes come back (messages per second one
// way), with 64-byte, 1 KB and 16 KB carried messages.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "GwBench.h"
#include "GwBenchBlock.h"
#include "containers/GenPool.h"
#include "e2e/KestoBoards.h"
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
// The levels a board runs with in service: warnings and faults.
constexpr const char* kServiceLevels = "LOG_WARN LOG_MIN LOG_MAJ LOG_CRIT";

// ---- the raw chain (children) ----

// Copies whole frames from one socket to the other until either closes.
void pump(int from, int to) {
  gwbench::FrameReader in(from);
  uint32_t len;
  while (const char* f = in.next(&len))
    if (!gwbench::writeFull(to, f, len)) break;
  shutdown(to, SHUT_WR);
}

// A forwarder: accepts on its port, connects onwards, and copies frames
// both ways with the given pump, one blocking thread per direction (a full
// socket buffer one way never stops the other).
[[noreturn]] void runForwarder(uint16_t port, uint16_t next, void (*copy)(int, int) = pump) {
  int l = gwbench::listenOn(port);
  if (l < 0) _exit(3);
  int up = accept(l, nullptr, nullptr);
  gwbench::noDelay(up);
  int down = gwbench::connectTo(next);
  if (down < 0) _exit(3);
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

// ---- this process: the ECU's line block ----
CeEntity* gEnt = nullptr;
CeConn* gKesto = nullptr;
CeMsgBuf* gBuf = nullptr;
uint32_t gCfgbEnt = 0;
int gLinkUp = 0;
int gReplies = 0;
int gRaw = -1;
int gSel = -1;  // the client end of the chain in the block discipline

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
  for (auto _ : st) {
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

void relayRoundTrip(benchmark::State& st, uint32_t len) {
  timedRoundTrips(st, "relay answer lost", [len] {
    gReplies = 0;
    relaySend(len);
    return gwbench::loopUntil([] { return gReplies > 0; }, 5000);
  });
}

void relayStream(benchmark::State& st, uint32_t len) {
  for (auto _ : st) {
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

void rawRoundTrip(benchmark::State& st, uint32_t len) {
  static char pkt[kCeMsgHeadLen + kKestoMsgHeadLen + kMaxCarried];
  uint32_t n = rawFrame(pkt, len);
  timedRoundTrips(st, "raw chain gone",
                  [n] { return gwbench::writeFull(gRaw, pkt, n) && gwbench::readFull(gRaw, pkt, n); });
}

void rawStream(benchmark::State& st, uint32_t len) {
  static char pkt[kCeMsgHeadLen + kKestoMsgHeadLen + kMaxCarried];
  static char back[(kCeMsgHeadLen + kKestoMsgHeadLen + kMaxCarried) * kStreamCount];
  uint32_t n = rawFrame(pkt, len);
  for (auto _ : st) {
    // The echoes come back while the stream goes out: a reader thread takes
    // them, so that neither side's socket buffer fills and stops the other.
    std::thread reader([n] { gwbench::readFull(gRaw, back, (size_t)n * kStreamCount); });
    for (int i = 0; i < kStreamCount; i++) gwbench::writeFull(gRaw, pkt, n);
    reader.join();
  }
}

void selRoundTrip(benchmark::State& st, uint32_t len) {
  static char pkt[kFrameMax];
  uint32_t n = rawFrame(pkt, len);
  timedRoundTrips(st, "select chain gone",
                  [n] {
                    uint32_t got;
                    return gwbench::writeFull(gSel, pkt, n) && selectReadFrame(gSel, pkt, &got);
                  });
}

void selStream(benchmark::State& st, uint32_t len) {
  static char pkt[kFrameMax];
  static char back[kFrameMax];
  uint32_t n = rawFrame(pkt, len);
  for (auto _ : st) {
    std::thread reader([] {
      uint32_t got;
      for (int i = 0; i < kStreamCount && selectReadFrame(gSel, back, &got); i++) {
      }
    });
    for (int i = 0; i < kStreamCount; i++) gwbench::writeFull(gSel, pkt, n);
    reader.join();
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (!gwbench::parseArgs(&argc, argv) || !gwbench::pinSelf()) return 2;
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

  int rc = 0;
  {
    TwoBoards b;
    for (const Root* r : {&b.npu, &b.ecu}) r->writeLogLevels(kServiceLevels);
    Proc cmu, cfgb, ntolv;
    b.startCmu(cmu, 600);
    // The NPU's configuration block answers every relay; the NPU's line
    // block starts the NPU's kesto.
    cfgb.start({blockPeerPath(), "block", "ACFGB", "0", "relayecho", "run", "0"}, b.npu.env(),
               b.npu.file("/cfgb.out"));
    ntolv.start({blockPeerPath(), "block", "ATOLV", "0", "startup", "AKESTO", "0", "run", "0"}, b.npu.env(),
                b.npu.file("/ntolv.out"));
    Kesto kn(b.npu, b.npuEnv()), ke(b.ecu);
    gCfgbEnt = b.ecu.ent("CFGB");
    for (Kesto* k : {&kn, &ke}) gwbench::pinPeer(k->proc.pid());
    gRaw = gwbench::connectTo(p1);
    gSel = gwbench::connectTo(s1);
    if (!kn.up() || !ke.up() || !listening(b.npu.port("ACFGB"), 5000) || !blockUp(b.ecu) || !relayAnswered() ||
        gRaw < 0 || gSel < 0) {
      fprintf(stderr, "bench_relay: set-up failed\n%s\n%s\n", b.npu.log().c_str(), b.ecu.log().c_str());
      rc = 1;
    } else {
      gwbench::addSized("relay-rt", kCarried, {{"gw-kesto", relayRoundTrip}, {"raw-3hops", rawRoundTrip}, {"sel-3hops", selRoundTrip}}, 1);
      gwbench::addSized("relay-st", kCarried, {{"gw-kesto", relayStream}, {"raw-3hops", rawStream}, {"sel-3hops", selStream}},
                        kStreamCount);
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
    }
  }
  if (gRaw >= 0) close(gRaw);
  if (gSel >= 0) close(gSel);
  for (pid_t k : kids) kill(k, SIGKILL);
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  return rc;
}
