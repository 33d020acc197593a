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
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzReach.h"
#include "FuzzSocketPair.h"
#include "Kesto.h"
#include "log/ULog.h"
#include "log/USwc.h"
#include "messaging/CeConn.h"
#include "platform/GwPath.h"
#include "transport/SkPTm.h"
#include "transport/SkTCP.h"
#include "world/SkSensor.h"
#include "world/SkWorld.h"

namespace {

// A small map: the blocks Kesto looks up on its own board (127.0.0.5) and
// the peer board (127.0.0.6), the gateway-level blocks and stand-ins of
// the passed-on block numbers 514 (CMU), 1543 (VPU) and 4360 (VPU2).
const char* const kBlocks[][2] = {
    {"AMAPBASE", "0x0001"}, {"APMB", "0x0101"},  {"ACFGB", "0x0201"},  {"ACALLB", "0x0301"}, {"AMGIB", "0x0401"},
    {"AKESTO", "0x0501"},   {"NKESTO", "0x0502"}, {"AQUORB", "0x0601"}, {"ATOLV", "0x0701"},  {"ABRIB", "0x0801"},
    {"AVMAAB", "0x0901"},   {"CFGB", "0x1201"},  {"CALLB", "0x1203"},  {"GPMB", "0x1204"},   {"GTOLV", "0x1301"},
    {"GKESTO", "0x1305"},   {"ASIPB", "0x0a01"}, {"EKESTO", "0x0503"}, {"GMGIB", "0x1302"},  {"P1PRIB", "0x1303"},
    {"ETOLV", "0x0702"},    {"EPMB", "0x0102"},  {"CMUB", "0x0202"},   {"VPUB", "0x0607"},   {"V2A", "0x1108"},
};
constexpr size_t kBlockNum = sizeof(kBlocks) / sizeof(kBlocks[0]);

void writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) __builtin_trap();
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

std::string gRoot;
void removeRoot() {
  for (const char* f : {"/GW/config/SYS_INFO.ini", "/GW/config/ecu_info"}) ::unlink((gRoot + f).c_str());
  for (const char* d : {"/GW/config", "/GW/log", "/GW", "/tmp", ""}) ::rmdir((gRoot + d).c_str());
}

CeEntity* gBlocks = nullptr;
CeConn* gLoop = nullptr;  // stands in for every local block's connection

void setUp() {
  char tmpl[] = "/tmp/fuzz_kestorx_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) __builtin_trap();
  gRoot = tmpl;
  for (const char* d : {"/GW", "/GW/config", "/GW/log", "/tmp"}) ::mkdir((gRoot + d).c_str(), 0755);
  std::string blocks, own, peer;
  for (size_t i = 0; i < kBlockNum; i++) {
    blocks += std::string(kBlocks[i][0]) + " " + kBlocks[i][1] + " text" + std::to_string(i) + " " +
              std::to_string(30000 + i) + "\n";
    if (i == 0) continue;
    const bool onPeer = std::strcmp(kBlocks[i][0], "NKESTO") == 0 || kBlocks[i][0][0] == 'E';
    (onPeer ? peer : own) += std::string(kBlocks[i][0]) + " NORM 1 text" + std::to_string(i) + " 0\n";
  }
  writeFile(gRoot + "/GW/config/SYS_INFO.ini",
            "[SYSTEM]\n127.0.0.5 1\n127.0.0.6 3\n[COMPONENT]\nB1 ALONE 127.0.0.5\nB2 ALONE 127.0.0.6\n"
            "[TEHV_LOCATION]\n127.0.0.5 slot-1\n127.0.0.6 slot-2\n[IP_VERSION]\nIP_VERSION IPV4\n"
            "[APPL_ENABLE]\nVYQ_ENABLE 0\nDWQ_ENABLE 0\n[BLOCK_INFO]\n" +
                blocks + "[SYSLOAD_INFO]\n127.0.0.5 127.0.0.5 127.0.0.6\n127.0.0.6 127.0.0.6\n[127.0.0.5]\n" + own +
                "[127.0.0.6]\n" + peer);
  writeFile(gRoot + "/GW/config/ecu_info", "2\n");
  std::atexit(removeRoot);
  gwSetRoot(gRoot);
  setenv("QD_HOME", gRoot.c_str(), 1);
  setenv("GW_HOSTNAME", "127.0.0.5", 1);
  logLev = 0;
  static char arg0[] = "/usr/bin/fuzz_kestorx";
  static char* argv[] = {arg0, nullptr};
  static SkWorld world(1, argv);  // one per process: a later one would do nothing
  (void)world;
  if (SkWorld::init(0, 64, 16, 64, 16, 100, 0, 0, 0) != 1) __builtin_trap();
  if (!uSwcInit("AKESTO", 0)) __builtin_trap();
  uSwcSetSysName();
  if (initSysBlkInfo() != 1) __builtin_trap();
  g_MySystemType = 1;
  g_KestTm = skTmOpen(10, 10, 100, 1000);
  g_pPLOVEXTmEntity = skPTmOpen(skPTmUnit100MSEC, 1000, 0, 0, -1, -1, 0);
  g_KestSendBuf = new CeMsgBuf();
  if (g_KestTm == nullptr || g_pPLOVEXTmEntity == nullptr || !kestoDataInit()) __builtin_trap();
  g_KestTcpEntity = new SkTCPEntity(skTCPEntityTypeAppHead, kestoTcpMsgHandler, kestoTcpHandleStateChanged, 0, 20,
                                    20, 81920, 81920, 10, kestoTcpHeadHandler, kKestoMsgHeadLen, 0, 0,
                                    kKestoMaxBodyLen, nullptr, nullptr);
  g_KestTcpEntity->mDumpLayout = kGenFrameLink;
  gBlocks = new CeEntity(SWC_myEntId, static_cast<uint32_t>(SWC_mySysId), 4096, 3, 40080, 2048);
  gLoop = gBlocks->requestLoopConn(16, SWC_IPvMode);
}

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
    setUp();
    ready = true;
  }
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  g_MySystemType = (mode & 1) ? 1 : 3;
  for (auto& l : g_KestLinkInfo) kestoTimerCancelAll(&l, 0);
  kestoLinkInfoInit(nullptr);
  for (int i = 1; i < KEST_BLK_COUNT; i++) BlkTable[i].conn = (mode & 2) ? gLoop : nullptr;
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
