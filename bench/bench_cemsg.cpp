// Block message round trips and one-way throughput between two block
// processes, beside a raw TCP ping-pong and stream of the same bytes.
//
// A child process is the peer block (ACALLB): it echoes every message with
// msgId + 0x01000000 and counts the stream messages, answering a flush with
// the count. A second child is the raw baseline: the same framing handled
// with blocking reads and writes. After the runs the ratios are printed
// (block messaging time / raw time: 1.0 means no overhead).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "containers/GenPool.h"
#include "log/USwc.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "platform/GwPath.h"
#include "world/SkSensor.h"
#include "world/SkWorld.h"

namespace {

constexpr uint32_t kStreamId = 0x06020002;
constexpr uint32_t kFlushId = 0x06020003;
constexpr int kStreamCount = 500;

uint16_t freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof(a));
  socklen_t l = sizeof(a);
  getsockname(s, reinterpret_cast<struct sockaddr*>(&a), &l);
  close(s);
  return ntohs(a.sin_port);
}

std::string gRoot;
uint16_t gTolvPort, gCallbPort, gRawPort;
pid_t gBlockKid = -1, gRawKid = -1;

void makeRoot() {
  char tmpl[] = "/tmp/bench_cemsg_XXXXXX";
  gRoot = mkdtemp(tmpl);
  gTolvPort = freePort();
  gCallbPort = freePort();
  gRawPort = freePort();
  std::filesystem::create_directories(gRoot + "/GW/config");
  std::ofstream f(gRoot + "/GW/config/SYS_INFO.ini");
  f << "[SYSTEM]\nbench 1\n[COMPONENT]\nc ALONE bench\n[TEHV_LOCATION]\nbench here\n"
       "[IP_VERSION]\nIP_VERSION IPV4\n[APPL_ENABLE]\nVYQ_ENABLE 0\nDWQ_ENABLE 0\n"
       "[BLOCK_INFO]\nATOLV 0606 tolv "
    << gTolvPort << "\nACALLB 0602 callb " << gCallbPort
    << "\n[SYSLOAD_INFO]\nbench bench\n[bench]\nATOLV NORM 0 tolv\nACALLB NORM 0 callb\n";
  f.close();
  gwSetRoot(gRoot);
  setenv("GW_ROOT", gRoot.c_str(), 1);
  setenv("QD_HOME", gRoot.c_str(), 1);
  setenv("GW_HOSTNAME", "bench", 1);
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
  if (m->head.msgId == kFlushId) {
    b->head.bodyLen = 4;
    b->head.msgId = kFlushId + 0x01000000;
    std::memcpy(b->body, &gSunk, 4);
    gSunk = 0;
  } else {
    b->head.bodyLen = m->head.bodyLen;
    b->head.msgId = m->head.msgId + 0x01000000;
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

// ---- the raw baseline (child) ----
bool readFull(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}
bool writeFull(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n) {
    ssize_t r = write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

[[noreturn]] void runRawPeer() {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(gRawPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(l, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) != 0 || listen(l, 4) != 0) _exit(3);
  int fd = accept(l, nullptr, nullptr);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  static char body[40080];
  uint32_t sunk = 0;
  for (;;) {
    CeMsgHead h;
    if (!readFull(fd, &h, sizeof(h))) _exit(0);
    uint32_t len = ntohl(h.bodyLen), id = ntohl(h.msgId);
    if (len > sizeof(body) || !readFull(fd, body, len)) _exit(0);
    if (id == kStreamId) {
      ++sunk;
      continue;
    }
    if (id == kFlushId) {
      h.bodyLen = htonl(4);
      std::memcpy(body, &sunk, 4);
      len = 4;
      sunk = 0;
    }
    h.msgId = htonl(id + 0x01000000);
    if (!writeFull(fd, &h, sizeof(h)) || !writeFull(fd, body, len)) _exit(0);
  }
}

// ---- this process: the client block ----
CeEntity* gEnt = nullptr;
CeConn* gConn = nullptr;
CeMsgBuf* gBuf = nullptr;
int gRaw = -1;
bool gGotReply = false;
uint32_t gFlushCount = 0;

void onReply(CeMsg* m, CeEntity*, CeConn*) {
  if (m->head.msgId == kFlushId + 0x01000000) std::memcpy(&gFlushCount, m->body, 4);
  gGotReply = true;
  SkWorld::sRunning = 0;
}

void stopSoon(SkSensorTimer*) {
  if (gConn && gConn->state == CeCONNECTED) SkWorld::sRunning = 0;
}

bool setUp() {
  if (!uSwcInit("ATOLV", 0)) return false;
  gBlockKid = fork();
  if (gBlockKid == 0) runPeerBlock();
  gRawKid = fork();
  if (gRawKid == 0) runRawPeer();
  new SkWorld(0, nullptr);
  SkWorld::init(0, 64, 16, 64, 16, 100, 0, 0, 0);
  gEnt = new CeEntity(SWC_myEntId, (uint32_t)SWC_mySysId, 128000, 3, 40080, 2048);
  static CeMsgHandlerEntry table[] = {{nullptr, 0, 1, nullptr}};
  gEnt->registerMsgHandler(table);
  gEnt->unknownMsgCb = onReply;
  usleep(200000);  // both peers listening
  gConn = gEnt->requestConnection(((uint32_t)SWC_mySysId << 24) | (0x0602u << 8), "127.0.0.1", gCallbPort, nullptr, 0, 0, 2);
  SkSensorTimer t(stopSoon, 5, 5, nullptr, 0, 3000, 3);
  SkSensorTimer* st = SkWorld::sRegisterTimer(&t);
  SkWorld::sMainLoop();
  SkWorld::sUnregisterTimer(st);
  gRaw = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(gRawPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(gRaw, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) != 0) return false;
  int one = 1;
  setsockopt(gRaw, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  gBuf = new CeMsgBuf();
  return gConn && gConn->state == CeCONNECTED;
}

std::map<std::string, double> gNsPerIter;

void record(benchmark::State& st, const std::string& name, std::chrono::steady_clock::duration d) {
  if (st.iterations() > 0)
    gNsPerIter[name] = (double)std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / (double)st.iterations();
}

void ceSend(uint32_t msgId, uint32_t len) {
  gBuf->head = CeMsgHead();
  gBuf->head.msgId = msgId;
  gBuf->head.bodyLen = len;
  gConn->send(gBuf, 0);
}

void waitReply() {
  gGotReply = false;
  while (!gGotReply) SkWorld::sMainLoop();
}

void BM_BlockRoundTrip(benchmark::State& st) {
  uint32_t len = (uint32_t)st.range(0);
  std::memset(gBuf->body, 'b', len);
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : st) {
    ceSend(0x06020001, len);
    waitReply();
  }
  record(st, "rt" + std::to_string(len) + ".block", std::chrono::steady_clock::now() - t0);
  st.SetBytesProcessed((int64_t)st.iterations() * (kCeMsgHeadLen + len) * 2);
}

void BM_RawRoundTrip(benchmark::State& st) {
  uint32_t len = (uint32_t)st.range(0);
  static char pkt[kCeMsgHeadLen + 40080];
  CeMsgHead h = CeMsgHead();
  h.bodyLen = len;
  h.msgId = 0x06020001;
  ceMsgHeadToNet(&h);
  std::memcpy(pkt, &h, sizeof(h));
  std::memset(pkt + kCeMsgHeadLen, 'b', len);
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : st) {
    writeFull(gRaw, pkt, kCeMsgHeadLen + len);
    readFull(gRaw, pkt, kCeMsgHeadLen + len);
  }
  record(st, "rt" + std::to_string(len) + ".raw", std::chrono::steady_clock::now() - t0);
  st.SetBytesProcessed((int64_t)st.iterations() * (kCeMsgHeadLen + len) * 2);
}

void BM_BlockStream(benchmark::State& st) {
  uint32_t len = (uint32_t)st.range(0);
  std::memset(gBuf->body, 's', len);
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : st) {
    for (int i = 0; i < kStreamCount; ++i) {
      ceSend(kStreamId, len);
      if (gConn->OutgoingMsgs->mGetCurPCount() > 64) {
        // Let the loop drain the queue before it overflows.
        while (gConn->OutgoingMsgs->mGetCurPCount() > 8) {
          SkSensorTimer t([](SkSensorTimer*) { SkWorld::sRunning = 0; }, 0, 0, nullptr, 0, 3000, 3);
          SkSensorTimer* s = SkWorld::sRegisterTimer(&t);
          SkWorld::sMainLoop();
          SkWorld::sUnregisterTimer(s);
        }
      }
    }
    ceSend(kFlushId, 0);
    waitReply();
    if (gFlushCount != (uint32_t)kStreamCount) st.SkipWithError("stream lost messages");
  }
  record(st, "st" + std::to_string(len) + ".block", std::chrono::steady_clock::now() - t0);
  st.SetBytesProcessed((int64_t)st.iterations() * kStreamCount * (kCeMsgHeadLen + len));
}

void BM_RawStream(benchmark::State& st) {
  uint32_t len = (uint32_t)st.range(0);
  static char pkt[kCeMsgHeadLen + 40080];
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : st) {
    for (int i = 0; i < kStreamCount; ++i) {
      CeMsgHead h = CeMsgHead();
      h.bodyLen = len;
      h.msgId = kStreamId;
      ceMsgHeadToNet(&h);
      std::memcpy(pkt, &h, sizeof(h));
      writeFull(gRaw, pkt, kCeMsgHeadLen + len);
    }
    CeMsgHead h = CeMsgHead();
    h.msgId = kFlushId;
    ceMsgHeadToNet(&h);
    writeFull(gRaw, &h, sizeof(h));
    readFull(gRaw, pkt, kCeMsgHeadLen + 4);
    uint32_t n;
    std::memcpy(&n, pkt + kCeMsgHeadLen, 4);
    if (n != (uint32_t)kStreamCount) st.SkipWithError("raw stream lost messages");
  }
  record(st, "st" + std::to_string(len) + ".raw", std::chrono::steady_clock::now() - t0);
  st.SetBytesProcessed((int64_t)st.iterations() * kStreamCount * (kCeMsgHeadLen + len));
}

}  // namespace

BENCHMARK(BM_BlockRoundTrip)->Arg(0)->Arg(64)->Arg(1024);
BENCHMARK(BM_RawRoundTrip)->Arg(0)->Arg(64)->Arg(1024);
BENCHMARK(BM_BlockStream)->Arg(64)->Arg(1024);
BENCHMARK(BM_RawStream)->Arg(64)->Arg(1024);

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  makeRoot();
  int rc = 0;
  if (!setUp()) {
    fprintf(stderr, "bench_cemsg: set-up failed\n");
    rc = 1;
  } else {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printf("\nblock messaging / raw TCP (time per operation):\n");
    const char* ops[] = {"rt0", "rt64", "rt1024", "st64", "st1024"};
    for (const char* op : ops) {
      std::string o = op;
      auto b = gNsPerIter.find(o + ".block"), r = gNsPerIter.find(o + ".raw");
      if (b != gNsPerIter.end() && r != gNsPerIter.end() && r->second > 0)
        printf("  %-7s %s  ratio %.2f\n", op, o[0] == 'r' ? "round trip" : "stream x500", b->second / r->second);
    }
  }
  if (gBlockKid > 0) kill(gBlockKid, SIGKILL);
  if (gRawKid > 0) kill(gRawKid, SIGKILL);
  waitpid(gBlockKid, nullptr, 0);
  waitpid(gRawKid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(gRoot, ec);
  return rc;
}
