#include "CeTestEnv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "log/USwc.h"
#include "messaging/CeConn.h"
#include "platform/GwPath.h"
#include "world/SkSensor.h"
#include "world/SkWorld.h"

namespace {
// System 1 is this host; the systems and the component are named by
// loopback addresses other than 127.0.0.1, so that no name of the map goes
// to a resolver (a test machine's may answer slowly, or never). Nobody
// looks up the map's first block record.
const char* kSysInfo =
    "[SYSTEM]\n"
    "127.0.0.3 1\n"
    "127.0.0.2 2\n"
    "[COMPONENT]\n"
    "127.0.0.4 ALONE 127.0.0.3 127.0.0.2\n"
    "[TEHV_LOCATION]\n"
    "127.0.0.3 loc1\n"
    "127.0.0.2 loc2\n"
    "[IP_VERSION]\n"
    "IP_VERSION %s\n"
    "[APPL_ENABLE]\n"
    "VYQ_ENABLE 0\n"
    "DWQ_ENABLE 0\n"
    "[BLOCK_INFO]\n"
    "AMAPBASE 0001 reserved %u\n"
    "ATOLV 0606 tolv %u %u\n"
    "ACALLB 0602 callb %u\n"
    "ACFGB 0601 cfgb %u\n"
    "AKESTO 0205 kesto %u\n"
    "[SYSLOAD_INFO]\n"
    "127.0.0.3 127.0.0.3\n"
    "[127.0.0.3]\n"
    "ATOLV NORM 0 tolv\n"
    "ACALLB NORM 0 callb\n"
    "ACFGB NORM 0 cfgb\n"
    "AKESTO NORM 0 kesto\n";
}  // namespace

CeTestRoot::CeTestRoot(const char* ipVersion) {
  root_ = gwtest::makeTempDir("ce_test_");
  if (root_.empty()) abort();
  gwSetRoot(root_);
  setenv("QD_HOME", root_.c_str(), 1);
  setenv("GW_HOSTNAME", kOwnHost, 1);
  unsetenv("GW_AUTH_MULT");
  tolvPort0 = gwtest::freePort();
  tolvPort1 = gwtest::freePort();
  callbPort = gwtest::freePort();
  cfgbPort = gwtest::freePort();
  kestoPort = gwtest::freePort();
  char text[2048];
  snprintf(text, sizeof(text), kSysInfo, ipVersion, (unsigned)gwtest::freePort(), tolvPort0, tolvPort1, callbPort,
           cfgbPort, kestoPort);
  writeFile("GW/config/SYS_INFO.ini", text);
  ceAuthReloadMultiplier();
  uSwcReset();
  if (!uSwcInit("ATOLV", 0)) ADD_FAILURE() << "uSwcInit failed on the fixture map";
  uSwcSetSysName();
}

CeTestRoot::~CeTestRoot() {
  uSwcReset();
  gwtest::removeTree(root_);
  gwSetRoot("");
}

void CeTestRoot::writeFile(const std::string& rel, const std::string& text) {
  std::filesystem::path p = std::filesystem::path(root_) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void ceTestWorld() {
  static bool made = false;
  if (made) return;
  made = true;
  signal(SIGPIPE, SIG_IGN);  // a write to a reset peer fails with EPIPE
  static SkWorld world(0, nullptr);  // one per process
  (void)world;
  SkWorld::init(0, 64, 16, 64, 16, 100, 0, 0, 0);
}

namespace {
std::function<bool()>* gDone = nullptr;
std::chrono::steady_clock::time_point gUntil;
bool gHeld = false;

void stopCheck(SkSensorTimer*) {
  if (gDone && (*gDone)()) gHeld = true;
  if (gHeld || std::chrono::steady_clock::now() >= gUntil) SkWorld::sRunning = 0;
}

// Runs the loop until done() or for ms of the system clock; true when
// done() held at a check. The pass that saw it goes on to its end, and its
// later events may undo a passing state (a listener's pause ends when its
// timer is served after the check, as a late loop serves both at once), so
// what was seen counts, not a look after the pass.
bool runLoop(const std::function<bool()>& done, int ms) {
  ceTestWorld();
  if (done()) return true;
  std::function<bool()> copy = done;
  gDone = &copy;
  gHeld = false;
  gUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  SkSensorTimer t(stopCheck, 2, 2, nullptr, 0, 3000, 3);
  SkSensorTimer* stored = SkWorld::sRegisterTimer(&t);
  SkWorld::sMainLoop();
  SkWorld::sUnregisterTimer(stored);
  gDone = nullptr;
  return gHeld || done();
}

}  // namespace

bool ceRunUntil(const std::function<bool()>& done, int maxMs) { return runLoop(done, gwtest::scaledMs(maxMs)); }

void ceRunFor(int ms) {
  runLoop([] { return false; }, ms);
}

int ceConnectTo(uint16_t port, const char* localAddr) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  if (localAddr && *localAddr) {
    struct sockaddr_in l;
    std::memset(&l, 0, sizeof(l));
    l.sin_family = AF_INET;
    inet_pton(AF_INET, localAddr, &l.sin_addr);
    if (bind(s, reinterpret_cast<struct sockaddr*>(&l), sizeof(l)) != 0) {
      close(s);
      return -1;
    }
  }
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) != 0) {
    close(s);
    return -1;
  }
  return s;
}

std::string ceAuthBytes(uint32_t entId, uint32_t sysId) {
  CeAuthRecord r{entId, sysId, 12345, ceAuthAccessId(entId)};
  uint8_t b[kCeAuthLen];
  ceAuthPack(r, b);
  return std::string(reinterpret_cast<char*>(b), sizeof(b));
}

static void put32(std::string* s, uint32_t v) {
  uint32_t n = htonl(v);
  s->append(reinterpret_cast<char*>(&n), 4);
}

std::string ceFrame(uint32_t msgId, const std::string& body, uint32_t src, uint32_t dest, uint32_t p1, uint32_t p2,
                    uint32_t raw6) {
  std::string s;
  put32(&s, (uint32_t)body.size());
  put32(&s, msgId);
  put32(&s, src);
  put32(&s, dest);
  put32(&s, p1);
  put32(&s, p2);
  s.append(reinterpret_cast<char*>(&raw6), 4);
  s.append(20, '\0');
  return s + body;
}

std::string ceReadN(int fd, size_t n, int maxMs) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(gwtest::scaledMs(maxMs));
  while (out.size() < n) {
    long left = (long)std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                    .count();
    if (left < 0) left = 0;
    struct pollfd p = {fd, POLLIN, 0};
    int pr = poll(&p, 1, (int)left);
    if (pr <= 0) {
      if (left == 0) break;
      continue;
    }
    char buf[65536];
    ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - out.size()), MSG_DONTWAIT);
    if (r <= 0) {
      if (r < 0 && errno == EAGAIN) continue;
      break;
    }
    out.append(buf, (size_t)r);
  }
  return out;
}

bool ceSeesClose(int fd, int maxMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(gwtest::scaledMs(maxMs));
  while (std::chrono::steady_clock::now() < until) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[256];
    ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN)) return true;
  }
  return false;
}
