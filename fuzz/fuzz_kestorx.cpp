// Feeds an arbitrary byte stream to the receive path of a bound inter-board
// link: the stream goes in chunks over a socket pair whose one end is a
// working connection of Kesto's TCP entity, bound to a link record, and the
// transport's read handler frames it with Kesto's header callback and hands
// every frame to Kesto's read callback (routing, link control, translation,
// pass-on, local delivery, the test mode's drop and hold-back).
//
// Input layout: byte 0 chooses the board (bit 0: the NPU, else an ECU),
// whether the local blocks take messages (bit 1: a loop connection stands
// in for each), whether the pass-on links 11 to 13 are up (bit 2), the test
// mode (bit 3; its receive drop rate is byte 1 modulo 102) and a hold-back
// of one tick (bit 4: the held-back frames' timers then run to their end,
// after the connection may have been closed); bits 5 to 7 and byte 1 choose the link
// the connection is bound to (0 to 13). The rest is the stream, as the
// peer board would write it (headers big-endian).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "FuzzKesto.h"
#include "FuzzReach.h"
#include "FuzzSocketPair.h"
#include "Kesto.h"
#include "transport/SkPTm.h"
#include "transport/SkTCP.h"
#include "world/SkSensor.h"

namespace {

// A working connection of Kesto's entity on one end of a socket pair, bound
// to link record linkNum before it is reported connected; the peer's end
// in *peer.
SkTCPConn* openConn(int linkNum, int* peer) {
  SkTCPConn* conn = fuzzTakePairSlot(g_KestTcpEntity, peer);
  g_KestLinkInfo[linkNum].tcp_conn = conn;
  if (!g_KestTcpEntity->mRegisterConn(conn)) return nullptr;
  return conn;
}

void drain(int fd) {
  char buf[8192];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// Runs the held-back frames' timers to their end: the test mode's timer
// set is ticked by hand until it holds no timer (it then stops its own
// sensor), so an input costs no waiting on the clock.
void expireHeldBack() {
  SkSensorTimer* s = g_pPLOVEXTmEntity->mSensorTimer;
  for (int i = 0; i < 1000 && s != nullptr && s->mEnabled; i++) skPTmUnitTickHandle(s);
}

}  // namespace

#ifdef GW_FUZZ_REPLAY
// The corpus replay counts the frames the transport hands to Kesto's read
// callback (FuzzReach.h).
extern "C" void __real__Z18kestoTcpMsgHandlerP11SkTCPEntityP9SkTCPConnP8SkTCPMsg(SkTCPEntity*, SkTCPConn*, SkTCPMsg*);
extern "C" void __wrap__Z18kestoTcpMsgHandlerP11SkTCPEntityP9SkTCPConnP8SkTCPMsg(SkTCPEntity* e, SkTCPConn* c,
                                                                                SkTCPMsg* m) {
  fuzzReached("kestoTcpMsgHandler");
  __real__Z18kestoTcpMsgHandlerP11SkTCPEntityP9SkTCPConnP8SkTCPMsg(e, c, m);
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    fuzzKestoSetUp("fuzz_kestorx");
    ready = true;
  }
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  g_MySystemType = (mode & 1) ? 1 : 3;
  fuzzKestoLinksReset(mode & 2);
  if (mode & 4)
    for (int l : {11, 12, 13}) g_KestLinkInfo[l].connected = KEST_LINK_UP;
  g_PlovexMode = (mode & 8) ? 1 : 0;
  g_PlovexRxErr = data[1] % 102;
  g_PlovexTxErr = 0;
  g_PlovexDelay = (mode & 16) ? 1 : 0;
  const int linkNum = ((mode >> 5) * 256 + data[1]) % KEST_MAX_LINK;

  int peer = -1;
  SkTCPConn* conn = openConn(linkNum, &peer);
  const uint32_t serial = conn ? conn->mSerial : 0;
  auto open = [&] { return conn && conn->mEntity == g_KestTcpEntity && conn->mSerial == serial; };
  const uint8_t* stream = data + 2;
  const size_t total = size - 2;
  size_t sent = 0;
  uint32_t rng = data[1] * 2654435761u + 1;
  for (int steps = 0; steps < 20000 && open() && conn->mSensorRdFd; ++steps) {
    rng = rng * 1103515245u + 12345u;
    if (sent < total) {
      size_t chunk = 1 + (rng >> 8) % 61;
      if (chunk > total - sent) chunk = total - sent;
      ssize_t n = ::send(peer, stream + sent, chunk, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    skTCPHandleRdFdFn(conn->mSensorRdFd);
    drain(peer);
    if (sent == total && (rng & 0x30000) == 0) break;
  }
  if (open()) {
    g_KestTcpEntity->mReleaseConnection(conn);
    for (auto& l : g_KestLinkInfo)
      if (l.tcp_conn == conn) l.tcp_conn = nullptr;
  }
  ::close(peer);
  // Held-back frames expire now, their connection gone: dropped.
  if (g_PlovexMode && g_PlovexDelay) expireHeldBack();
  g_PlovexMode = 0;
  for (auto& l : g_KestLinkInfo) kestoTimerCancelAll(&l, 0);
  return 0;
}
