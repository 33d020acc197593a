// Shared fixture of the TCP entity tests: the event world on the real clock,
// log lines captured in a temporary file, a bounded loop runner that counts
// passes, free loopback ports and plain blocking peer sockets.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "log/ULog.h"
#include "log/ULogState.h"
#include "platform/GwClock.h"
#include "transport/SkTCP.h"
#include "world/SkSensor.h"
#include "world/SkWorld.h"

namespace tcpt {

inline int64_t nowMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Loop passes, counted by the pre-wait hook.
inline int gPass = 0;
inline std::function<bool()> gDone;
inline int64_t gDeadline = 0;
inline bool gHeld = false;
inline void prePass() {
  ++gPass;
  if (gDone && gDone()) gHeld = true;
  if (gHeld || nowMs() >= gDeadline) SkWorld::sRunning = 0;
}
inline void wake(SkSensorTimer*) {}

// Runs the loop for ms of the system clock (done() stops it earlier); true
// when done() held at a check (the rest of that pass may undo a passing
// state).
inline bool runLoop(std::function<bool()> done, long ms) {
  SkSensorTimer t(wake, 5, 5, nullptr, 0, 3000, 3);
  SkSensorTimer* tick = SkWorld::sRegisterTimer(&t);
  gDone = done;
  gHeld = false;
  gDeadline = nowMs() + ms;
  SkWorld::sSetPreWaitHook(prePass);
  SkWorld::sMainLoop();
  SkWorld::sSetPreWaitHook(nullptr);
  if (tick) SkWorld::sUnregisterTimer(tick);
  bool ok = done ? gHeld || done() : true;
  gDone = nullptr;
  return ok;
}
// Runs the loop until done() holds or maxMs (stretched by the time scale)
// pass; true when done.
inline bool runUntil(std::function<bool()> done, long maxMs) {
  // The limit is taken before done is moved away.
  const long limit = gwtest::scaledMs(static_cast<int>(maxMs));
  return runLoop(std::move(done), limit);
}
// Runs the loop for ms: the time an event must not come in.
inline void runFor(long ms) { runLoop(nullptr, ms); }

using gwtest::connectTo;
using gwtest::connectTo6;
using gwtest::countOf;
using gwtest::freePort;
using gwtest::readFile;

// Runs make() with the effective user nobody when asNobody (as root): a
// socket it makes, or accepts, is nobody's, since a socket belongs to the
// user who made or accepted it.
constexpr uid_t kNobody = 65534;
template <typename F>
int asNobodyIf(bool asNobody, F make) {
  if (asNobody && seteuid(kNobody) != 0) return -1;
  int r = make();
  if (asNobody && seteuid(0) != 0) std::abort();
  return r;
}

// A blocking peer socket of another user connected to 127.0.0.1:port (v6:
// [::1]:port): as root nobody's; otherwise this process's own, which a test
// refuses by demanding another owner under a test root. -1 on failure.
inline int connectAsOther(uint16_t port, bool v6 = false) {
  const bool asNobody = geteuid() == 0;
  int fd = asNobodyIf(asNobody, [v6] { return socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0); });
  struct sockaddr_storage ss {};
  socklen_t len = sizeof(struct sockaddr_in);
  if (v6) {
    auto* a = reinterpret_cast<struct sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<struct sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
  }
  if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&ss), len) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}
// The owner of connectAsOther's sockets.
inline uid_t otherUid() { return geteuid() == 0 ? kNobody : geteuid(); }

// True when the other side of the peer socket fd has closed (or reset) the
// connection by now; nothing is waited for.
inline bool peerClosedNow(int fd) {
  char c;
  ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A plain listening socket on 127.0.0.1:port (port 0: any), -1 on failure.
inline int listenOn(uint16_t port, int backlog = 16) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Reads up to n bytes within maxMs (stretched by the time scale; shorter on
// end of stream, error or time-out).
inline std::string readN(int fd, size_t n, long maxMs) {
  std::string out;
  const gwtest::Deadline end(static_cast<int>(maxMs));
  while (out.size() < n) {
    int left = end.leftMs();
    if (left <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    char buf[65536];
    size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    ssize_t r = ::recv(fd, buf, want, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// What a peer's read sees within maxMs (stretched by the time scale): 1
// data, 0 end of stream, -1 reset or error, -2 nothing.
inline int peerSees(int fd, long maxMs, int* err = nullptr) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, gwtest::scaledMs(static_cast<int>(maxMs))) <= 0) return -2;
  char c;
  ssize_t r = ::recv(fd, &c, 1, MSG_PEEK);
  if (err) *err = errno;
  if (r > 0) return 1;
  return r == 0 ? 0 : -1;
}

// What the entity callbacks saw.
struct Seen {
  struct Msg {
    SkTCPConn* conn;
    std::string bytes;
    int bodyLen;
    int pass;
  };
  std::vector<Msg> msgs;
  std::vector<std::pair<SkTCPConn*, int>> states;
  int count(int state) const {
    int n = 0;
    for (const auto& s : states) n += s.second == state;
    return n;
  }
  SkTCPConn* last(int state) const {
    for (auto it = states.rbegin(); it != states.rend(); ++it)
      if (it->second == state) return it->first;
    return nullptr;
  }
};
inline Seen gSeen;
// Run inside the read callback after recording, when set.
inline std::function<void(SkTCPEntity*, SkTCPConn*, SkTCPMsg*)> gOnRead;
inline std::function<void(SkTCPEntity*, SkTCPConn*, int)> gOnState;

inline void onRead(SkTCPEntity* e, SkTCPConn* c, SkTCPMsg* m) {
  gSeen.msgs.push_back({c, std::string(m->mReadBuff, m->mReadLen), m->mReadBodyLen, gPass});
  if (gOnRead) gOnRead(e, c, m);
}
inline void onState(SkTCPEntity* e, SkTCPConn* c, int s) {
  gSeen.states.push_back({c, s});
  if (gOnState) gOnState(e, c, s);
}

// The 24-byte application header of the type 2 tests: the body length is
// the big-endian word at offset 12.
constexpr uint32_t kAppHeadLen = 24;
inline int appBodyLen(char* h) {
  uint32_t v;
  std::memcpy(&v, h + 12, 4);
  return static_cast<int>(ntohl(v));
}
inline std::string appFrame(uint32_t bodyLen, char fill = 'b', uint32_t claimed = 0xFFFFFFFFu) {
  std::string h(kAppHeadLen, '\0');
  uint32_t be = htonl(claimed == 0xFFFFFFFFu ? bodyLen : claimed);
  std::memcpy(&h[12], &be, 4);
  return h + std::string(bodyLen, fill);
}
inline std::string head4Frame(const std::string& body, int total = -1, char b0 = 3, char b1 = 0) {
  int t = total < 0 ? static_cast<int>(body.size()) + 4 : total;
  std::string h = {b0, b1, static_cast<char>(t >> 8 & 0xFF), static_cast<char>(t & 0xFF)};
  return h + body;
}

struct TcpTest : ::testing::Test {
  std::string dir, logPath;
  std::vector<SkTCPEntity*> entities;

  void SetUp() override {
    static char arg0[] = "/usr/bin/transport_tests";
    static char* argv[] = {arg0, nullptr};
    static SkWorld world(1, argv);  // one per process: a later one would do nothing
    (void)world;
    gwSetClock(nullptr);
    dir = gwtest::makeTempDir("sktcp.");
    ASSERT_FALSE(dir.empty());
    logPath = dir + "/tcp.log";
    gwtest::captureLog(logPath, LOG_CRIT | LOG_MIN | LOG_DEB3);
    ASSERT_EQ(SkWorld::init(0, 256, 64, 256, 64, 100, 0, 0, 0), 1);
    gSeen = Seen();
    gOnRead = nullptr;
    gOnState = nullptr;
    gPass = 0;
  }
  void TearDown() override {
    gOnRead = nullptr;
    gOnState = nullptr;
    for (SkTCPEntity* e : entities) {
      GenArray<SkTCPConn>* a = e->mConnArray;
      for (uint32_t i = 0; a && i < a->mGetMaxEleNum(); i++)
        if (a->mIsUsed(i)) a->mSlot(i)->element.mCleanHard();
      delete e;
    }
    entities.clear();
    SkWorld::sClose();
    logLev = 0;
    gwtest::removeTree(dir);
  }
  std::string log() const { return readFile(logPath); }

  SkTCPEntity* entity(int type, uint32_t readBuf = 81920, uint32_t poolSize = 81920, uint32_t headLen = kAppHeadLen,
                      uint32_t maxBody = 65000, uint32_t poolGrow = 0, SkPTmEntity* softTm = nullptr,
                      uint32_t arraySize = 20, uint32_t arrayGrow = 20) {
    SkTCPEntity* e = new SkTCPEntity(type, onRead, onState, 0, arraySize, arrayGrow, readBuf, poolSize, 10,
                                     appBodyLen, headLen, poolGrow, 0, maxBody, softTm, nullptr);
    entities.push_back(e);
    return e;
  }
  // A server on 127.0.0.1 with a system-chosen port.
  SkTCPConn* server(SkTCPEntity* e, int isSoftClose = 0) {
    return e->mRequestServer("127.0.0.1", 0, 1, 7, 0, isSoftClose, kSkTCPIPv4);
  }
  // Connects a peer to the server and runs the loop until it is accepted.
  SkTCPConn* acceptPeer(SkTCPConn* srv, int* peerFd) {
    size_t before = static_cast<size_t>(gSeen.count(skTCPStateCONNECTED));
    *peerFd = connectTo(srv->portNum);
    if (*peerFd < 0) return nullptr;
    runUntil([&] { return static_cast<size_t>(gSeen.count(skTCPStateCONNECTED)) > before; }, 2000);
    return gSeen.last(skTCPStateCONNECTED);
  }
};

}  // namespace tcpt
