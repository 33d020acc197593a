// Feeds an arbitrary byte stream, in chunks taken from the input, to the TCP
// read handler of each framing (4-byte header, raw, application header) over
// a socket pair registered as a working connection of a real event world.
//
// Input layout: byte 0 picks the framing (low two bits) and the buffer and
// body limits (the next bits), byte 1 seeds the chunk sizes and how often
// the handler runs per chunk; the rest is the stream. Every delivered
// message is checked against the stream: the bytes must be the next ones
// of the stream (the 4-byte header's total length in host order), a body
// never longer than the limit; a connection that is refused is closed and
// the rest of the stream is not read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzSocketPair.h"
#include "log/ULog.h"
#include "transport/SkTCP.h"
#include "world/SkSensor.h"
#include "world/SkWorld.h"

namespace {

// The application header of type 2: 8 bytes, the body length a big-endian
// signed word at offset 4.
constexpr uint32_t kAppHeadLen = 8;
int appBodyLen(char* h) {
  uint32_t v;
  std::memcpy(&v, h + 4, sizeof v);
  return static_cast<int>(ntohl(v));
}

struct Limits {
  uint32_t readBuf;
  uint32_t maxBody;
};
// Small buffers (below a header too) so that growing is hit, small limits
// so that both fitting and refused bodies are.
constexpr Limits kLimits[] = {{0, 0}, {2, 1}, {8, 16}, {64, 100}, {16, 300}};
constexpr int kTypes = 3;
constexpr int kLimitNum = sizeof(kLimits) / sizeof(kLimits[0]);

SkTCPEntity* gEnt[kTypes][kLimitNum];

// What the current input expects and what the callbacks saw.
const uint8_t* gStream = nullptr;
size_t gStreamLen = 0;  // bytes written to the peer so far
size_t gPos = 0;        // bytes delivered so far
uint32_t gMaxBody = 0;
int gClosed = 0;

void onRead(SkTCPEntity* e, SkTCPConn*, SkTCPMsg* m) {
  uint32_t len = m->mReadLen;
  if (gClosed || len > gStreamLen - gPos) __builtin_trap();
  if (e->mType == skTCPEntityTypeRaw) {
    uint32_t room = m->mReadCap > 1 ? m->mReadCap - 1 : 1;
    if (len == 0 || len > room) __builtin_trap();
  } else {
    if (m->mReadBodyLen < 0 || static_cast<uint32_t>(m->mReadBodyLen) > gMaxBody) __builtin_trap();
    if (len != e->mHeadLen + static_cast<uint32_t>(m->mReadBodyLen)) __builtin_trap();
  }
  const uint8_t* want = gStream + gPos;
  const uint8_t* got = reinterpret_cast<const uint8_t*>(m->mReadBuff);
  if (e->mType == skTCPEntityTypeHead4) {
    uint16_t total;
    std::memcpy(&total, got + 2, sizeof total);
    if (total != (want[2] << 8 | want[3]) || total != len) __builtin_trap();
    if (got[0] != want[0] || got[1] != want[1] || std::memcmp(got + 4, want + 4, len - 4) != 0) __builtin_trap();
  } else if (std::memcmp(got, want, len) != 0) {
    __builtin_trap();
  }
  gPos += len;
}

void onState(SkTCPEntity*, SkTCPConn*, int state) {
  if (state == skTCPStateABORT || state == skTCPStateCLOSE) gClosed = 1;
}

void setUp() {
  static char arg0[] = "/usr/bin/fuzz_tcpframe";
  static char* argv[] = {arg0, nullptr};
  static SkWorld world(1, argv);  // one per process: a later one would do nothing
  (void)world;
  logLev = 0;
  if (SkWorld::init(0, 64, 16, 64, 16, 100, 0, 0, 0) != 1) __builtin_trap();
  for (int t = 0; t < kTypes; t++)
    for (int l = 0; l < kLimitNum; l++)
      gEnt[t][l] = new SkTCPEntity(t, onRead, onState, 0, 2, 2, kLimits[l].readBuf, 1024, 10, appBodyLen,
                                   kAppHeadLen, 0, 0, kLimits[l].maxBody, nullptr, nullptr);
}

// A working connection of the entity on one end of a socket pair: the
// connection, the peer's descriptor in *peer.
SkTCPConn* openConn(SkTCPEntity* ent, int* peer) {
  SkTCPConn* conn = fuzzTakePairSlot(ent, peer);
  if (!ent->mRegisterConn(conn)) __builtin_trap();
  return conn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  static int firstFd = -1;
  if (!ready) {
    setUp();
    ready = true;
  }
  if (size < 2) return 0;
  int type = data[0] & 3;
  if (type >= kTypes) type = skTCPEntityTypeAppHead;
  int limit = (data[0] >> 2) % kLimitNum;
  SkTCPEntity* ent = gEnt[type][limit];
  uint32_t rng = data[1] * 2654435761u + 1;
  gStream = data + 2;
  gStreamLen = 0;
  gPos = 0;
  gMaxBody = kLimits[limit].maxBody;
  gClosed = 0;
  size_t total = size - 2;

  int peer = -1;
  SkTCPConn* conn = openConn(ent, &peer);
  if (firstFd < 0) firstFd = conn->mFd;
  if (conn->mFd > firstFd + 8) __builtin_trap();  // descriptors leak
  uint32_t serial = conn->mSerial;
  bool peerOpen = true;
  // Each step writes a chunk (or, at the end, closes the peer) and runs the
  // read handler a few times; every step moves the stream or the handler on.
  for (int steps = 0; steps < 20000 && !gClosed; ++steps) {
    rng = rng * 1103515245u + 12345u;
    uint32_t r = rng >> 8;
    if (gStreamLen < total) {
      size_t chunk = 1 + r % 13;
      if ((r & 0x300) == 0x300) chunk = total - gStreamLen;
      if (chunk > total - gStreamLen) chunk = total - gStreamLen;
      ssize_t n = ::send(peer, gStream + gStreamLen, chunk, MSG_NOSIGNAL);
      if (n > 0) gStreamLen += static_cast<size_t>(n);
    } else if (peerOpen && (r & 0xF) == 0) {
      ::close(peer);  // end of stream: CLOSE once everything is read
      peerOpen = false;
    }
    int runs = 1 + (r >> 12) % 3;
    for (int i = 0; i < runs && !gClosed; i++) {
      if (conn->mEntity != ent || conn->mSerial != serial || conn->mSensorRdFd == nullptr) __builtin_trap();
      skTCPHandleRdFdFn(conn->mSensorRdFd);
    }
    if (!peerOpen && !gClosed && steps > 0 && gPos == gStreamLen && (r & 0x7000) == 0) break;
  }
  if (gClosed) {
    if (conn->mEntity != nullptr && conn->mSerial == serial) __builtin_trap();  // closed but still held
  } else {
    conn->mCleanHard();
  }
  if (peerOpen) ::close(peer);
  return 0;
}
