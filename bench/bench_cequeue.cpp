// Sending to a block that has stopped reading: the cost of each send while
// the connection's outgoing queue fills up to its limit, beside appending
// the same bytes to a std::vector (the cheapest possible queue).
//
// The peer is a raw socket in this process that accepts and never reads,
// with a small receive buffer; the sender is a block entity with the
// programs' own pool settings (128000, 3, 40080, 2048). One benchmark
// iteration is one send; when the queue refuses (the limit is reached) the
// connection is replaced with the clock stopped, so the figure is the mean
// cost of a send over a whole fill from empty to the limit.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "common/GwTestUtil.h"
#include "containers/GenPool.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "world/SkSensor.h"
#include "world/SkWorld.h"

namespace {

std::function<bool()>* gDone = nullptr;
std::chrono::steady_clock::time_point gUntil;

void stopCheck(SkSensorTimer*) {
  if ((*gDone)() || std::chrono::steady_clock::now() >= gUntil) SkWorld::sRunning = 0;
}

// Runs the event loop until done() or maxMs pass.
bool runUntil(std::function<bool()> done, int maxMs) {
  if (done()) return true;
  gDone = &done;
  gUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  SkSensorTimer t(stopCheck, 1, 1, nullptr, 0, 3000, 3);
  SkSensorTimer* stored = SkWorld::sRegisterTimer(&t);
  SkWorld::sMainLoop();
  SkWorld::sUnregisterTimer(stored);
  gDone = nullptr;
  return done();
}

struct StalledPeer {
  int listener = -1;
  int peer = -1;
  uint16_t port = 0;
  CeEntity* entity = nullptr;
  CeConn* conn = nullptr;

  bool start() {
    listener = gwtest::listenLoopback(&port, 4096);
    if (listener < 0) return false;
    entity = new CeEntity(0x01060200, 1, 128000, 3, 40080, 2048);
    return connect();
  }
  // A new connection to the peer (the old one, if any, ended).
  bool connect() {
    if (conn != nullptr) ceConnDelete(conn);
    if (peer >= 0) close(peer);
    peer = -1;
    conn = entity->requestConnection(0x01060600, "127.0.0.1", port, nullptr, 0, 0, kCeIPv4);
    if (conn == nullptr || !runUntil([&] { return conn->state == CeCONNECTED; }, 3000)) return false;
    peer = accept(listener, nullptr, nullptr);
    return peer >= 0;
  }
  void stop() {
    if (conn != nullptr) ceConnDelete(conn);
    conn = nullptr;
    delete entity;
    entity = nullptr;
    if (peer >= 0) close(peer);
    if (listener >= 0) close(listener);
    peer = listener = -1;
  }
};

void BM_StalledReaderSend(benchmark::State& state) {
  const uint32_t body = static_cast<uint32_t>(state.range(0));
  StalledPeer p;
  if (!p.start()) {
    state.SkipWithError("no connection to the stalled peer");
    return;
  }
  CeMsgBuf* b = new CeMsgBuf();
  std::memset(b->body, 'q', body);
  int64_t fills = 0, growths = 0;
  uint32_t ring = p.conn->OutgoingMsgs->mGetQueueSize();
  for (auto _ : state) {
    b->head.bodyLen = body;
    b->head.msgId = 0x06060001;
    if (p.conn->send(b, 0) == 1) {
      uint32_t q = p.conn->OutgoingMsgs->mGetQueueSize();
      growths += q != ring;
      ring = q;
      continue;
    }
    state.PauseTiming();
    ++fills;
    if (!p.connect()) {
      state.ResumeTiming();
      state.SkipWithError("reconnect failed");
      break;
    }
    ring = p.conn->OutgoingMsgs->mGetQueueSize();
    state.ResumeTiming();
  }
  state.counters["fills"] = static_cast<double>(fills);
  state.counters["ring_growths"] = static_cast<double>(growths);
  state.SetBytesProcessed(state.iterations() * (int64_t)(body + kCeMsgHeadLen));
  delete b;
  p.stop();
}

void BM_VectorAppend(benchmark::State& state) {
  const uint32_t len = static_cast<uint32_t>(state.range(0)) + kCeMsgHeadLen;
  std::vector<char> packet(len, 'q');
  std::vector<char> queue;
  const uint32_t limit = ceConnQueueMax();
  for (auto _ : state) {
    if (queue.size() + len > limit) {
      state.PauseTiming();
      std::vector<char>().swap(queue);
      state.ResumeTiming();
    }
    queue.insert(queue.end(), packet.begin(), packet.end());
    benchmark::DoNotOptimize(queue.data());
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)len);
}

}  // namespace

BENCHMARK(BM_StalledReaderSend)->Arg(1024)->Arg(40000);
BENCHMARK(BM_VectorAppend)->Arg(1024)->Arg(40000);

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  new SkWorld(0, nullptr);
  if (!SkWorld::init(0, 64, 16, 64, 16, 100, 0, 0, 0)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
