// Block message round trips and one-way throughput between two block
// processes, beside a raw TCP ping-pong and stream of the same bytes and
// beside ZeroMQ (REQ/REP round trips, PUSH/PULL one way) over loopback TCP.
//
// Children, forked before anything else is set up:
//   - the peer block (ACALLB), authenticated as in service: it echoes every
//     message with msgId + 0x01000000 and counts the stream messages,
//     answering a flush with the count;
//   - the raw peer: the same framing over a plain blocking socket (with a
//     block connection's socket buffers and linger, gwbench::blockBuffers),
//     one read for whatever has arrived (a frame that arrives whole costs
//     one read) and one write of each whole reply frame;
//   - the ZeroMQ peers, each the plain blocking loop of its pattern: the
//     REP peer echoes every request on its REP socket; the stream peer
//     counts what its PULL socket gets and answers a flush with the count
//     on its PUSH socket. Each ends on a stop message of its own socket.
// Every ZeroMQ context's I/O thread runs on the CPU of the process that
// made it: with --cpus=2 this process's on the measuring CPU and the peers'
// on the peers' CPU, so that ZeroMQ has the same two CPUs as the block
// contender and raw TCP, and a round trip crosses between the two CPUs as
// often as theirs does; with --cpus=1 everything shares the one CPU.
// Every contender sends the same bytes: the 48-byte header and the body.
// The streams have a fourth contender, raw-batch: the raw peer's reader
// with the frames gathered into writes of up to 64 KB, the floor of a
// stream. The counter peerwake_per_msg is the times the receiving peer went
// to sleep and was woken again (its voluntary context switches) per
// message.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "GwBench.h"
#include "containers/GenPool.h"
#include "log/USwc.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "platform/GwPath.h"
#include "world/SkSensor.h"
#include "world/SkWorld.h"

namespace {

constexpr uint32_t kEchoId = 0x06020001;
constexpr uint32_t kStreamId = 0x06020002;
constexpr uint32_t kFlushId = 0x06020003;
constexpr uint32_t kStopId = 0x06020004;  // ends a ZeroMQ peer
constexpr uint32_t kReply = 0x01000000;
constexpr int kStreamCount = 500;
constexpr uint32_t kMaxBody = 16384;

std::string gRoot;
uint16_t gTolvPort, gCallbPort, gRawPort, gZmqRepPort, gZmqPullPort, gZmqPushPort;
pid_t gKids[4] = {-1, -1, -1, -1};  // the peer block, the raw peer, the ZeroMQ REP peer and stream peer
// The peer on each contender's path, for the syscall count and its wake-ups.
std::vector<pid_t> gBlockPath, gRawPath, gZmqRtPath, gZmqStPath;

void makeRoot() {
  char tmpl[] = "/tmp/bench_cemsg_XXXXXX";
  gRoot = mkdtemp(tmpl);
  gTolvPort = gwbench::freePort();
  gCallbPort = gwbench::freePort();
  gRawPort = gwbench::freePort();
  gZmqRepPort = gwbench::freePort();
  gZmqPullPort = gwbench::freePort();
  gZmqPushPort = gwbench::freePort();
  std::filesystem::create_directories(gRoot + "/GW/config");
  std::ofstream f(gRoot + "/GW/config/SYS_INFO.ini");
  f << "[SYSTEM]\n127.0.0.2 1\n[COMPONENT]\n127.0.0.4 ALONE 127.0.0.2\n[TEHV_LOCATION]\n127.0.0.2 here\n"
       "[IP_VERSION]\nIP_VERSION IPV4\n[APPL_ENABLE]\nVYQ_ENABLE 0\nDWQ_ENABLE 0\n"
       "[BLOCK_INFO]\nAMAPBASE 0001 reserved 1\nATOLV 0606 tolv "
    << gTolvPort << "\nACALLB 0602 callb " << gCallbPort
    << "\n[SYSLOAD_INFO]\n127.0.0.2 127.0.0.2\n[127.0.0.2]\nATOLV NORM 0 tolv\nACALLB NORM 0 callb\n";
  f.close();
  gwSetRoot(gRoot);
  setenv("GW_ROOT", gRoot.c_str(), 1);
  setenv("QD_HOME", gRoot.c_str(), 1);
  setenv("GW_HOSTNAME", "127.0.0.2", 1);  // no name of the map goes to a resolver
}

// The msgId word of a frame in network order.
uint32_t frameId(const char* frame) {
  uint32_t id;
  std::memcpy(&id, frame + 4, 4);
  return ntohl(id);
}
void setFrameId(char* frame, uint32_t id) {
  id = htonl(id);
  std::memcpy(frame + 4, &id, 4);
}
// A frame: header in network order, body of len bytes.
uint32_t makeFrame(char* out, uint32_t msgId, uint32_t len, char fill) {
  CeMsgHead h = CeMsgHead();
  h.bodyLen = len;
  h.msgId = msgId;
  ceMsgHeadToNet(&h);
  std::memcpy(out, &h, sizeof h);
  std::memset(out + kCeMsgHeadLen, fill, len);
  return kCeMsgHeadLen + len;
}
// The flush answer: a header with a 4-byte body holding the count.
uint32_t makeCount(char* out, uint32_t count) {
  uint32_t n = makeFrame(out, kFlushId + kReply, 4, 0);
  std::memcpy(out + kCeMsgHeadLen, &count, 4);
  return n;
}

// ---- the peer block (child) ----
uint32_t gSunk = 0;
void peerMsg(CeMsg* m, CeEntity*, CeConn* c) {
  static CeMsgBuf* b = new CeMsgBuf();
  if (m->head.msgId == kStreamId) {
    ++gSunk;
    return;
  }
  b->head = CeMsgHead();
  b->head.src = SWC_myEntId;  // a receiver drops a message that names another sender
  b->head.dest = m->head.src;
  if (m->head.msgId == kFlushId) {
    b->head.bodyLen = 4;
    b->head.msgId = kFlushId + kReply;
    std::memcpy(b->body, &gSunk, 4);
    gSunk = 0;
  } else {
    b->head.bodyLen = m->head.bodyLen;
    b->head.msgId = m->head.msgId + kReply;
    if (m->head.bodyLen) std::memcpy(b->body, m->body, m->head.bodyLen);
  }
  c->send(b, 0);
}

[[noreturn]] void runPeerBlock() {
  if (!uSwcInit("ACALLB", 0)) _exit(2);
  new SkWorld(0, nullptr);
  SkWorld::init(0, 64, 16, 64, 16, 100, 0, 0, 0);
  CeEntity* e = new CeEntity(SWC_myEntId, (uint32_t)SWC_mySysId, 128000, 3, 40080, 2048);
  static CeMsgHandlerEntry table[] = {{nullptr, 0, 1, nullptr}};
  e->registerMsgHandler(table);
  e->unknownMsgCb = peerMsg;
  if (!e->serverInitialize("127.0.0.1", gCallbPort, 0, 2)) _exit(3);
  SkWorld::sMainLoop();
  _exit(0);
}

// ---- the raw peer (child) ----
[[noreturn]] void runRawPeer() {
  static uint32_t sunk = 0;
  gwbench::serveFrames(gRawPort, [](const char* f, uint32_t len, char* out) -> uint32_t {
    uint32_t id = frameId(f);
    if (id == kStreamId) {
      ++sunk;
      return 0;
    }
    if (id == kFlushId) {
      uint32_t n = makeCount(out, sunk);
      sunk = 0;
      return n;
    }
    std::memcpy(out, f, len);
    setFrameId(out, id + kReply);
    return len;
  });
}

// ---- the ZeroMQ peer (child) ----
std::string zmqAddr(uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// A ZeroMQ context whose I/O thread runs on `cpu` (with --cpus=1 or 2),
// the CPU of the process that makes it; set before its first socket, when
// the I/O thread starts.
void* zmqContext(int cpu) {
  void* ctx = zmq_ctx_new();
  if (ctx != nullptr && gwbench::options().cpus > 0 && cpu >= 0) zmq_ctx_set(ctx, ZMQ_THREAD_AFFINITY_CPU_ADD, cpu);
  return ctx;
}

// The CPU of the I/O thread of this process's context or of a peer's: the
// CPU its application thread runs on.
int zmqIoCpu(bool peer) { return peer ? gwbench::cpus().peer : gwbench::cpus().self; }

[[noreturn]] void runZmqRepPeer() {
  void* ctx = zmqContext(zmqIoCpu(true));
  void* rep = zmq_socket(ctx, ZMQ_REP);
  if (zmq_bind(rep, zmqAddr(gZmqRepPort).c_str()) != 0) _exit(3);
  static char buf[kCeMsgHeadLen + kMaxBody];
  for (;;) {
    int n = zmq_recv(rep, buf, sizeof buf, 0);
    if (n < (int)kCeMsgHeadLen) _exit(n < 0 ? 0 : 4);
    uint32_t id = frameId(buf);
    setFrameId(buf, id + kReply);
    if (zmq_send(rep, buf, (size_t)n, 0) != n || id == kStopId) break;
  }
  zmq_close(rep);
  zmq_ctx_term(ctx);
  _exit(0);
}

[[noreturn]] void runZmqStreamPeer() {
  void* ctx = zmqContext(zmqIoCpu(true));
  void* pull = zmq_socket(ctx, ZMQ_PULL);
  void* push = zmq_socket(ctx, ZMQ_PUSH);
  if (zmq_bind(pull, zmqAddr(gZmqPullPort).c_str()) != 0 || zmq_bind(push, zmqAddr(gZmqPushPort).c_str()) != 0)
    _exit(3);
  static char buf[kCeMsgHeadLen + kMaxBody];
  uint32_t sunk = 0;
  for (;;) {
    int n = zmq_recv(pull, buf, sizeof buf, 0);
    if (n < (int)kCeMsgHeadLen) _exit(n < 0 ? 0 : 4);
    uint32_t id = frameId(buf);
    if (id == kStreamId) {
      ++sunk;
    } else if (id == kStopId) {
      break;
    } else {
      zmq_send(push, buf, makeCount(buf, sunk), 0);
      sunk = 0;
    }
  }
  for (void* s : {pull, push}) zmq_close(s);
  zmq_ctx_term(ctx);
  _exit(0);
}

// ---- this process: the client block and the baselines' clients ----
CeEntity* gEnt = nullptr;
CeConn* gConn = nullptr;
CeMsgBuf* gBuf = nullptr;
int gRaw = -1;
void* gZmq = nullptr;
void *gReq = nullptr, *gPush = nullptr, *gPull = nullptr;
bool gGotReply = false;
uint32_t gFlushCount = 0;

void onReply(CeMsg* m, CeEntity*, CeConn*) {
  if (m->head.msgId == kFlushId + kReply) std::memcpy(&gFlushCount, m->body, 4);
  gGotReply = true;
  SkWorld::sRunning = 0;
}

void stopSoon(SkSensorTimer*) {
  if (gConn && gConn->state == CeCONNECTED) SkWorld::sRunning = 0;
}

pid_t forkPeer(void (*run)()) {
  pid_t p = fork();
  if (p == 0) {
    gwbench::pinPeer();
    run();
  }
  return p;
}

bool setUp() {
  if (!uSwcInit("ATOLV", 0)) return false;
  gKids[0] = forkPeer(runPeerBlock);
  gKids[1] = forkPeer(runRawPeer);
  gKids[2] = forkPeer(runZmqRepPeer);
  gKids[3] = forkPeer(runZmqStreamPeer);
  gBlockPath = {gKids[0]};
  gRawPath = {gKids[1]};
  gZmqRtPath = {gKids[2]};
  gZmqStPath = {gKids[3]};
  new SkWorld(0, nullptr);
  SkWorld::init(0, 64, 16, 64, 16, 100, 0, 0, 0);
  gEnt = new CeEntity(SWC_myEntId, (uint32_t)SWC_mySysId, 128000, 3, 40080, 2048);
  static CeMsgHandlerEntry table[] = {{nullptr, 0, 1, nullptr}};
  gEnt->registerMsgHandler(table);
  gEnt->unknownMsgCb = onReply;
  usleep(200000);  // the peer block listening
  gConn = gEnt->requestConnection(((uint32_t)SWC_mySysId << 24) | (0x0602u << 8), "127.0.0.1", gCallbPort, nullptr, 0, 0, 2);
  SkSensorTimer t(stopSoon, 5, 5, nullptr, 0, 3000, 3);
  SkSensorTimer* st = SkWorld::sRegisterTimer(&t);
  SkWorld::sMainLoop();
  SkWorld::sUnregisterTimer(st);
  gRaw = gwbench::connectTo(gRawPort);
  gZmq = zmqContext(zmqIoCpu(false));
  gReq = zmq_socket(gZmq, ZMQ_REQ);
  gPush = zmq_socket(gZmq, ZMQ_PUSH);
  gPull = zmq_socket(gZmq, ZMQ_PULL);
  if (zmq_connect(gReq, zmqAddr(gZmqRepPort).c_str()) != 0 || zmq_connect(gPush, zmqAddr(gZmqPullPort).c_str()) != 0 ||
      zmq_connect(gPull, zmqAddr(gZmqPushPort).c_str()) != 0)
    return false;
  gBuf = new CeMsgBuf();
  // ZeroMQ connects in the background: one round trip and one flushed
  // message each way, so that no benchmark meets a connection still being made.
  char f[kCeMsgHeadLen + 4];
  uint32_t n = makeFrame(f, kEchoId, 0, 0);
  if (zmq_send(gReq, f, n, 0) != (int)n || zmq_recv(gReq, f, sizeof f, 0) != (int)n) return false;
  n = makeFrame(f, kFlushId, 0, 0);
  if (zmq_send(gPush, f, n, 0) != (int)n || zmq_recv(gPull, f, sizeof f, 0) != (int)sizeof f) return false;
  return gRaw >= 0 && gConn && gConn->state == CeCONNECTED;
}

void tearDown() {
  // The ZeroMQ peers end on their stop messages (and are killed below if
  // they have not).
  char stop[kCeMsgHeadLen];
  uint32_t n = makeFrame(stop, kStopId, 0, 0);
  int wait = 2000;  // ms for the REP peer's answer
  if (gReq) zmq_setsockopt(gReq, ZMQ_RCVTIMEO, &wait, sizeof wait);
  char answer[kCeMsgHeadLen];
  if (gReq && zmq_send(gReq, stop, n, 0) == (int)n) zmq_recv(gReq, answer, sizeof answer, 0);
  if (gPush) zmq_send(gPush, stop, n, 0);
  for (void* s : {gReq, gPush, gPull}) {
    if (!s) continue;
    // The stop on the PUSH socket still goes out when it is closed (for up
    // to a second, while the context ends); nothing else waits.
    int linger = s == gPush ? 1000 : 0;
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(s);
  }
  if (gZmq) zmq_ctx_term(gZmq);
  if (gRaw >= 0) close(gRaw);
  // The ZeroMQ peers have a second to end on their own.
  for (int i = 0; i < 100; i++) {
    bool left = false;
    for (int k = 2; k < 4; k++)
      if (gKids[k] > 0 && waitpid(gKids[k], nullptr, WNOHANG) == gKids[k]) gKids[k] = -1;
    for (int k = 2; k < 4; k++) left = left || gKids[k] > 0;
    if (!left) break;
    usleep(10000);
  }
  for (pid_t k : gKids)
    if (k > 0) kill(k, SIGKILL);
  for (pid_t k : gKids)
    if (k > 0) waitpid(k, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(gRoot, ec);
}

void ceSend(uint32_t msgId, uint32_t len) {
  gBuf->head = CeMsgHead();
  gBuf->head.src = gEnt->entId;
  gBuf->head.dest = gConn->remoteEntId;
  gBuf->head.msgId = msgId;
  gBuf->head.bodyLen = len;
  gConn->send(gBuf, 0);
}

void waitReply() {
  gGotReply = false;
  while (!gGotReply) SkWorld::sMainLoop();
}

void blockRoundTrip(benchmark::State& st, uint32_t len) {
  std::memset(gBuf->body, 'b', len);
  for (auto _ : gwbench::measured(st)) {
    ceSend(kEchoId, len);
    waitReply();
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (kCeMsgHeadLen + len) * 2);
}

void rawRoundTrip(benchmark::State& st, uint32_t len) {
  static char pkt[kCeMsgHeadLen + kMaxBody];
  uint32_t n = makeFrame(pkt, kEchoId, len, 'b');
  for (auto _ : gwbench::measured(st)) {
    if (!gwbench::writeFull(gRaw, pkt, n) || !gwbench::readFull(gRaw, pkt, n)) {
      st.SkipWithError("raw peer gone");
      break;
    }
  }
  st.SetBytesProcessed((int64_t)st.iterations() * n * 2);
}

void zmqRoundTrip(benchmark::State& st, uint32_t len) {
  static char pkt[kCeMsgHeadLen + kMaxBody];
  uint32_t n = makeFrame(pkt, kEchoId, len, 'b');
  for (auto _ : gwbench::measured(st)) {
    if (zmq_send(gReq, pkt, n, 0) != (int)n || zmq_recv(gReq, pkt, sizeof pkt, 0) != (int)n) {
      st.SkipWithError("zmq peer gone");
      break;
    }
  }
  st.SetBytesProcessed((int64_t)st.iterations() * n * 2);
}

// Lets the loop write out the queue before it passes its limit.
void drainBelow(int packets) {
  while (gConn->OutgoingMsgs->mGetCurPCount() > packets) {
    SkSensorTimer t([](SkSensorTimer*) { SkWorld::sRunning = 0; }, 0, 0, nullptr, 0, 3000, 3);
    SkSensorTimer* s = SkWorld::sRegisterTimer(&t);
    SkWorld::sMainLoop();
    SkWorld::sUnregisterTimer(s);
  }
}

// Voluntary context switches of a process (every thread) so far, from
// /proc/PID/task/*/status.
double sleeps(pid_t pid) {
  double sum = 0;
  for (pid_t tid : gwbench::threadsOf(pid)) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sum += std::atof(line.c_str() + 24);
  }
  return sum;
}

// Counts the wake-ups of a stream's receiving peer per message; not under
// a syscall count (--iters), whose count is then the contender's own, not
// that of the reads of /proc.
class PeerWakes {
 public:
  PeerWakes(benchmark::State& st, pid_t peer)
      : st_(st), peer_(peer), on_(gwbench::options().iters <= 0), at_(on_ ? sleeps(peer) : 0) {}
  ~PeerWakes() {
    double msgs = (double)st_.iterations() * kStreamCount;
    if (on_ && msgs > 0) st_.counters["peerwake_per_msg"] = (sleeps(peer_) - at_) / msgs;
  }

 private:
  benchmark::State& st_;
  pid_t peer_;
  bool on_;
  double at_;
};

void blockStream(benchmark::State& st, uint32_t len) {
  std::memset(gBuf->body, 's', len);
  PeerWakes wakes(st, gKids[0]);
  for (auto _ : gwbench::measured(st)) {
    for (int i = 0; i < kStreamCount; ++i) {
      ceSend(kStreamId, len);
      if (gConn->OutgoingMsgs->mGetCurPCount() > 64) drainBelow(8);
    }
    ceSend(kFlushId, 0);
    waitReply();
    if (gFlushCount != (uint32_t)kStreamCount) st.SkipWithError("stream lost messages");
  }
  st.SetBytesProcessed((int64_t)st.iterations() * kStreamCount * (kCeMsgHeadLen + len));
}

void rawStream(benchmark::State& st, uint32_t len) {
  static char pkt[kCeMsgHeadLen + kMaxBody];
  static char flush[kCeMsgHeadLen];
  uint32_t n = makeFrame(pkt, kStreamId, len, 's');
  makeFrame(flush, kFlushId, 0, 0);
  PeerWakes wakes(st, gKids[1]);
  for (auto _ : gwbench::measured(st)) {
    for (int i = 0; i < kStreamCount; ++i) gwbench::writeFull(gRaw, pkt, n);
    gwbench::writeFull(gRaw, flush, kCeMsgHeadLen);
    char reply[kCeMsgHeadLen + 4];
    uint32_t count = 0;
    if (gwbench::readFull(gRaw, reply, sizeof reply)) std::memcpy(&count, reply + kCeMsgHeadLen, 4);
    if (count != (uint32_t)kStreamCount) st.SkipWithError("raw stream lost messages");
  }
  st.SetBytesProcessed((int64_t)st.iterations() * kStreamCount * n);
}

// The raw stream with its frames gathered into writes of up to 64 KB (a
// frame larger than the rest of a write goes whole into the next one).
void rawBatchStream(benchmark::State& st, uint32_t len) {
  static char pkt[kCeMsgHeadLen + kMaxBody];
  static char flush[kCeMsgHeadLen];
  static char out[(kCeMsgHeadLen + kMaxBody) * 4];
  constexpr size_t kBatch = 65536;
  uint32_t n = makeFrame(pkt, kStreamId, len, 's');
  makeFrame(flush, kFlushId, 0, 0);
  PeerWakes wakes(st, gKids[1]);
  for (auto _ : gwbench::measured(st)) {
    size_t have = 0;
    bool ok = true;
    auto put = [&](const char* f, uint32_t m) {
      if (have + m > kBatch) {
        ok = ok && gwbench::writeFull(gRaw, out, have);
        have = 0;
      }
      std::memcpy(out + have, f, m);
      have += m;
    };
    for (int i = 0; i < kStreamCount; ++i) put(pkt, n);
    put(flush, kCeMsgHeadLen);
    ok = ok && gwbench::writeFull(gRaw, out, have);
    char reply[kCeMsgHeadLen + 4];
    uint32_t count = 0;
    if (ok && gwbench::readFull(gRaw, reply, sizeof reply)) std::memcpy(&count, reply + kCeMsgHeadLen, 4);
    if (count != (uint32_t)kStreamCount) st.SkipWithError("raw stream lost messages");
  }
  st.SetBytesProcessed((int64_t)st.iterations() * kStreamCount * n);
}

void zmqStream(benchmark::State& st, uint32_t len) {
  static char pkt[kCeMsgHeadLen + kMaxBody];
  static char flush[kCeMsgHeadLen];
  uint32_t n = makeFrame(pkt, kStreamId, len, 's');
  makeFrame(flush, kFlushId, 0, 0);
  PeerWakes wakes(st, gKids[3]);
  for (auto _ : gwbench::measured(st)) {
    for (int i = 0; i < kStreamCount; ++i) zmq_send(gPush, pkt, n, 0);
    zmq_send(gPush, flush, kCeMsgHeadLen, 0);
    char reply[kCeMsgHeadLen + 4];
    uint32_t count = 0;
    if (zmq_recv(gPull, reply, sizeof reply, 0) == (int)sizeof reply) std::memcpy(&count, reply + kCeMsgHeadLen, 4);
    if (count != (uint32_t)kStreamCount) st.SkipWithError("zmq stream lost messages");
  }
  st.SetBytesProcessed((int64_t)st.iterations() * kStreamCount * n);
}

void registerAll() {
  const std::vector<int> bodies = {0, 64, 1024, 16384};
  gwbench::addSized("rt", bodies,
                    {{"gw-block", blockRoundTrip, &gBlockPath},
                     {"raw-tcp", rawRoundTrip, &gRawPath},
                     {"zmq", zmqRoundTrip, &gZmqRtPath}},
                    1);
  gwbench::addSized("st", bodies,
                    {{"gw-block", blockStream, &gBlockPath},
                     {"raw-tcp", rawStream, &gRawPath},
                     {"raw-batch", rawBatchStream, &gRawPath},
                     {"zmq", zmqStream, &gZmqStPath}},
                    kStreamCount);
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
  if (gwbench::options().cpus > 0)
    benchmark::AddCustomContext("zmq I/O threads", "this process's on " + std::to_string(zmqIoCpu(false)) +
                                                       ", the peers' on " + std::to_string(zmqIoCpu(true)));
  makeRoot();
  int rc = 0;
  if (!setUp()) {
    fprintf(stderr, "bench_cemsg: set-up failed\n");
    rc = 1;
  } else {
    registerAll();
    gwbench::runAll(&argc, argv);
  }
  tearDown();
  return rc;
}
