// Servers and closing on loopback: address modes and chosen ports, a port in
// use with and without retry, running out of descriptors in accept (in a
// child process), the owner check of accepted connections, soft close and
// its shortcuts.
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>

#include "SkTCPTestEnv.h"
#include "common/GwOwnerTables.h"
#include "common/GwSiteFlood.h"
#include "log/ULogLimit.h"
#include "platform/GwClock.h"
#include "transport/SkPTm.h"
#include "transport/SkTCPPeerOwner.h"

namespace {

using namespace tcpt;

struct SkTCPServerTest : TcpTest {};

bool haveIPv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  struct sockaddr_in6 a {};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST_F(SkTCPServerTest, ServersInEveryAddressModeListenOnAChosenPort) {
  struct Case {
    const char* name;
    const char* host;
    int mode;
    bool v6;
  } cases[] = {
      {"IPv4 any address", "", kSkTCPIPv4, false},
      {"IPv4 loopback", "127.0.0.1", kSkTCPIPv4, false},
      {"resolver, IPv4 loopback", "127.0.0.1", kSkTCPIPvAny, false},
      {"resolver, IPv6 loopback", "::1", kSkTCPIPv6, true},
      {"resolver, no host (IPv6 first)", "", kSkTCPIPvAny, true},
  };
  bool v6 = haveIPv6Loopback();
  SkTCPEntity* e = entity(skTCPEntityTypeRaw, 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.v6 && !v6) continue;
    gSeen = Seen();
    SkTCPConn* srv = e->mRequestServer(c.host, 0, 1, 0, 0, 0, c.mode);
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(srv->mState, skTCPStateLISTEN);
    EXPECT_EQ(gSeen.count(skTCPStateLISTEN), 1);
    ASSERT_NE(srv->portNum, 0);
    int peer = c.v6 ? connectTo6(srv->portNum) : connectTo(srv->portNum);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(runUntil([&] { return gSeen.count(skTCPStateCONNECTED) == 1; }, 3000));
    SkTCPConn* acc = gSeen.last(skTCPStateCONNECTED);
    EXPECT_EQ(acc->portNum, srv->portNum);
    EXPECT_EQ(acc->mPeerSt.ss_family, c.v6 ? AF_INET6 : AF_INET);
    sendAll(peer, "hi");
    ASSERT_TRUE(runUntil([&] { return !gSeen.msgs.empty(); }, 3000));
    EXPECT_EQ(gSeen.msgs[0].bytes, "hi");
    close(peer);
    ASSERT_TRUE(runUntil([&] { return gSeen.count(skTCPStateCLOSE) == 1; }, 3000));
    e->mReleaseConnection(srv);
  }
  EXPECT_EQ(e->mRequestServer("", 0, 1, 0, 0, 0, 3), nullptr);
  EXPECT_NE(log().find("Invalid IPvMode(3)"), std::string::npos);
}

TEST_F(SkTCPServerTest, PortInUseFailsAtOnceOrIsRetriedUntilFree) {
  SkTCPEntity* e = entity(skTCPEntityTypeRaw, 1024);
  int blocker = listenOn(0);
  struct sockaddr_in a {};
  socklen_t l = sizeof a;
  getsockname(blocker, reinterpret_cast<struct sockaddr*>(&a), &l);
  uint16_t port = ntohs(a.sin_port);
  int held = e->mConnArray->mGetHoldNum();
  EXPECT_EQ(e->mRequestServer("127.0.0.1", port, 1, 0, 0, 0, kSkTCPIPv4), nullptr);
  EXPECT_NE(log().find("ERROR : TCP server socket bind"), std::string::npos);
  EXPECT_EQ(e->mConnArray->mGetHoldNum(), held);
  EXPECT_TRUE(gSeen.states.empty());
  SkTCPConn* srv = e->mRequestServer("127.0.0.1", port, 1, 0, 1, 0, kSkTCPIPv4);
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(srv->mState, skTCPStateINIT);
  runFor(100);
  EXPECT_TRUE(gSeen.states.empty());
  close(blocker);
  ASSERT_TRUE(runUntil([&] { return gSeen.count(skTCPStateLISTEN) == 1; }, 4000));
  EXPECT_EQ(srv->mState, skTCPStateLISTEN);
  EXPECT_EQ(srv->mSensorTimer, nullptr);
  e->mPrintConns();
  EXPECT_NE(log().find("state(skTCPStateLISTEN),choice(Server)"), std::string::npos);
}

// Out of descriptors in accept, in a child process whose descriptor limit
// is lowered: FDMAX is reported, the listener pauses instead of spinning,
// and a peer is accepted once descriptors are free again.
TEST_F(SkTCPServerTest, AcceptOutOfDescriptorsBacksOffAndRecovers) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    logLev = 0;
    SkTCPEntity* e = entity(skTCPEntityTypeRaw, 1024);
    SkTCPConn* srv = server(e);
    if (srv == nullptr) _exit(10);
    // The sanitizer's type checks need descriptors of their own: let them
    // see the read interest calls before the descriptors run out.
    srv->mSensorRdFd->mDisable();
    srv->mSensorRdFd->mEnable();
    runFor(20);
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 128;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(11);
    std::vector<int> fillers;
    for (int i = 0; i < 200; i++) {
      int fd = dup(0);
      if (fd < 0) break;
      fillers.push_back(fd);
    }
    if (fillers.size() < 2) _exit(12);
    close(fillers.back());
    fillers.pop_back();
    int peer = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (peer < 0) _exit(13);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(srv->portNum);
    connect(peer, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
    runUntil([] { return gSeen.count(skTCPStateFDMAX) >= 1; }, 3000);
    runFor(700);  // the time in which a spinning listener would report again and again
    int fdmax = gSeen.count(skTCPStateFDMAX);
    if (fdmax < 1) _exit(14);
    if (fdmax > 10) _exit(15);  // the listener spun
    if (srv->mState != skTCPStateLISTEN) _exit(16);
    for (int i = 0; i < 3; i++) {
      close(fillers.back());
      fillers.pop_back();
    }
    if (!runUntil([&] { return gSeen.count(skTCPStateCONNECTED) == 1; }, 2000)) _exit(17);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct SkTCPSoftCloseTest : TcpTest {
  SkPTmEntity* tm = nullptr;
  SkTCPEntity* e = nullptr;
  SkTCPConn* srv = nullptr;
  void SetUp() override {
    TcpTest::SetUp();
    tm = skPTmOpen(skPTmUnit10MSEC, 10, 0, 0, -1, -1, 0);
    ASSERT_NE(tm, nullptr);
    e = entity(skTCPEntityTypeRaw, 1024, 4096, 0, 0, 0, tm);
    ASSERT_EQ(e->mSoftTick, 200);  // two seconds of 10 ms
    srv = server(e, 1);
    ASSERT_NE(srv, nullptr);
  }
  void TearDown() override {
    TcpTest::TearDown();
    if (tm) skPTmClose(tm);
  }
};

TEST_F(SkTCPSoftCloseTest, ReleaseShutsTheSendingSideThenClosesAbortivelyAfterTheWait) {
  int peer = -1;
  SkTCPConn* c = acceptPeer(srv, &peer);
  ASSERT_NE(c, nullptr);
  size_t reports = gSeen.states.size();
  int64_t t0 = nowMs();
  e->mReleaseConnection(c);
  EXPECT_NE(c->mSoftTmID, 0);
  EXPECT_EQ(c->mEntity, e);
  EXPECT_EQ(peerSees(peer, 1000), 0);  // end of stream at once
  // The connection still reads what the peer sends.
  sendAll(peer, "late");
  ASSERT_TRUE(runUntil([&] { return !gSeen.msgs.empty(); }, 1000));
  EXPECT_EQ(gSeen.msgs[0].bytes, "late");
  ASSERT_TRUE(runUntil([&] { return c->mEntity == nullptr; }, 4000));
  EXPECT_GE(nowMs() - t0, 1500);
  EXPECT_EQ(gSeen.states.size(), reports);  // nothing reported
  // Closed abortively: the peer's socket is reset. Its end of stream is
  // already there (readable since the release), so the wait asks for no
  // event: only the reset's hang-up and error wake it.
  struct pollfd p = {peer, 0, 0};
  ASSERT_EQ(poll(&p, 1, gwtest::scaledMs(2000)), 1);
  EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0) << p.revents;  // the reset arrived
  ::send(peer, "x", 1, MSG_NOSIGNAL);
  errno = 0;
  ssize_t r = ::send(peer, "x", 1, MSG_NOSIGNAL);
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
  close(peer);
}

TEST_F(SkTCPSoftCloseTest, SecondCloseDuringTheWaitClosesAtOnce) {
  struct Case {
    const char* name;
    bool peerCloses;  // else a second release
  } cases[] = {{"second release", false}, {"peer end of stream", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gSeen = Seen();
    logLev = logLev | LOG_INFO;
    int peer = -1;
    SkTCPConn* conn = acceptPeer(srv, &peer);
    ASSERT_NE(conn, nullptr);
    e->mReleaseConnection(conn);
    ASSERT_NE(conn->mSoftTmID, 0);
    if (c.peerCloses) {
      close(peer);
      peer = -1;
      ASSERT_TRUE(runUntil([&] { return conn->mEntity == nullptr; }, 1000));
    } else {
      e->mReleaseConnection(conn);
      EXPECT_EQ(conn->mEntity, nullptr);
    }
    EXPECT_EQ(gSeen.count(skTCPStateCLOSE), 0);
    EXPECT_NE(log().find("skPTmCancel"), std::string::npos);
    if (peer >= 0) close(peer);
  }
}

TEST_F(SkTCPSoftCloseTest, ClientStillConnectingClosesHard) {
  SkTCPConn* c = e->mRequestConnection("127.0.0.1", freePort(), "", 1, 0, 0, 100, 20, 0, 1, kSkTCPIPv4);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->mState, skTCPStateINIT);
  e->mReleaseConnection(c);
  EXPECT_EQ(c->mEntity, nullptr);
  EXPECT_EQ(c->mSoftTmID, 0);
}

TEST_F(SkTCPSoftCloseTest, TimerEntityOfAnUnusableUnitGivesNoSoftClose) {
  SkPTmEntity* ms = skPTmOpen(skPTmUnit1MSEC, 4, 0, 0, -1, -1, 0);
  ASSERT_NE(ms, nullptr);
  int before = skTCPEntityCount();
  SkTCPEntity* bad = entity(skTCPEntityTypeRaw, 1024, 4096, 0, 0, 0, ms);
  EXPECT_NE(log().find("Invalid SkPTmUnit(5)"), std::string::npos);
  EXPECT_EQ(bad->mSoftTm, nullptr);
  EXPECT_EQ(skTCPEntityCount(), before);
  skPTmClose(ms);
}

}  // namespace

namespace {

using namespace tcpt;

// A world whose priority-1 read array holds one sensor: the listener takes
// it, so registering an accepted peer fails. The peer is dropped and the
// layer stops using the released record.
TEST_F(SkTCPServerTest, FailedRegistrationDropsTheConnectionAtOnce) {
  SkWorld::sClose();
  ASSERT_EQ(SkWorld::init(0, 8, 0, 1, 0, 100, 0, 0, 0), 1);
  SkTCPEntity* e = entity(skTCPEntityTypeRaw, 1024);
  SkTCPConn* srv = server(e);
  ASSERT_NE(srv, nullptr);
  int peer = connectTo(srv->portNum);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(runUntil([&] { return gSeen.count(skTCPStateABORT) == 1; }, 2000));
  EXPECT_EQ(gSeen.count(skTCPStateCONNECTED), 0);
  EXPECT_NE(log().find("SkSensorRdFd Register"), std::string::npos);
  EXPECT_EQ(e->mConnArray->mGetHoldNum(), 1);  // only the server is left
  EXPECT_EQ(peerSees(peer, 1000), -1);
  close(peer);
}

// An entity that asks for the owner check of what it accepts: a
// connection from this host whose socket is another user's is closed before
// anything it sent is read (no record, no CONNECTED, no read), the first of
// a run logged with the port, the peer and the uid, the rest counted; the
// count is logged once when a connection is taken, or when the listener
// ends. A socket of this user is taken. An entity that does not ask takes
// every connection.
TEST_F(SkTCPServerTest, AcceptedConnectionsOfAnotherUserAreClosedUnreadWhenTheEntityAsks) {
  struct Case {
    const char* name;
    int check;         // mCheckAcceptedOwners
    const char* host;  // the listener's host
    int mode;
    bool v6;           // the peers connect to [::1]
  } cases[] = {
      {"asks, IPv4 listener", 1, "127.0.0.1", kSkTCPIPv4, false},
      {"asks, IPv6 listener", 1, "::1", kSkTCPIPv6, true},
      {"does not ask", 0, "127.0.0.1", kSkTCPIPv4, false},
  };
  logLev = logLev | LOG_MAJ;
  const bool asNobody = geteuid() == 0;
  const bool v6 = haveIPv6Loopback();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.v6 && !v6) continue;
    gSeen = Seen();
    ASSERT_EQ(truncate(logPath.c_str(), 0), 0);
    gwtest::OwnerRoot owner(asNobody ? gwRoot() : dir);
    if (!asNobody) gwSetPeerOwnerDemanded(geteuid() == 65534 ? 65533 : 65534);
    SkTCPEntity* e = entity(skTCPEntityTypeRaw, 1024);
    e->mCheckAcceptedOwners = c.check;
    SkTCPConn* srv = e->mRequestServer(c.host, 0, 1, 0, 0, 0, c.mode);
    ASSERT_NE(srv, nullptr);
    const std::string who = std::string("[SkTCPConn::peerOwner] accepted on host(") + (*c.host ? c.host : "any") +
                            ") port(" + std::to_string(srv->portNum) + "): ";
    // Three connections of another user, each sending at once.
    std::vector<int> others;
    for (int i = 0; i < 3; i++) {
      int fd = connectAsOther(srv->portNum, c.v6);
      ASSERT_GE(fd, 0);
      sendAll(fd, "secret");
      others.push_back(fd);
    }
    if (!c.check) {
      ASSERT_TRUE(runUntil([&] { return gSeen.msgs.size() >= 3; }, 3000)) << log();
      EXPECT_EQ(gSeen.count(skTCPStateCONNECTED), 3);
      EXPECT_EQ(countOf(log(), "[SkTCPConn::peerOwner]"), 0) << log();
      for (int fd : others) close(fd);
      srv->mCleanHard();
      continue;
    }
    ASSERT_TRUE(runUntil([&] {
      for (int fd : others)
        if (!peerClosedNow(fd)) return false;
      return true;
    }, 3000)) << log();
    EXPECT_EQ(gSeen.count(skTCPStateCONNECTED), 0);
    EXPECT_TRUE(gSeen.msgs.empty());
    EXPECT_EQ(e->mConnArray->mGetHoldNum(), 1);  // only the server
    EXPECT_EQ(countOf(log(), "[SkTCPConn::peerOwner]"), 1) << log();
    EXPECT_NE(log().find(who + "a connection from " + (c.v6 ? "::1/" : "127.0.0.1/")), std::string::npos) << log();
    EXPECT_NE(log().find(" whose socket belongs to uid " + std::to_string(otherUid()) +
                         ", not to root or this user: closed before anything it sent was read"),
              std::string::npos)
        << log();
    for (int fd : others) close(fd);
    others.clear();
    // A socket of this user: taken and read; the count of the run, once.
    if (!asNobody) gwSetPeerOwnerDemanded(geteuid());
    int mine = c.v6 ? connectTo6(srv->portNum) : connectTo(srv->portNum);
    ASSERT_GE(mine, 0);
    sendAll(mine, "mine");
    ASSERT_TRUE(runUntil([&] { return !gSeen.msgs.empty(); }, 3000)) << log();
    EXPECT_EQ(gSeen.msgs[0].bytes, "mine");
    EXPECT_EQ(gSeen.count(skTCPStateCONNECTED), 1);
    const std::string count = who + "accepted connections refused for their owner: ";
    EXPECT_EQ(countOf(log(), count), 0) << log();
    // A new run in the same minute: no first line again; the count of both
    // runs when the listener ends.
    if (!asNobody) gwSetPeerOwnerDemanded(geteuid() == 65534 ? 65533 : 65534);
    for (int i = 0; i < 2; i++) others.push_back(connectAsOther(srv->portNum, c.v6));
    ASSERT_TRUE(runUntil([&] {
      for (int fd : others)
        if (fd < 0 || !peerClosedNow(fd)) return false;
      return true;
    }, 3000)) << log();
    EXPECT_EQ(countOf(log(), "closed before anything it sent was read"), 1) << log();
    e->mReleaseConnection(srv);
    EXPECT_EQ(countOf(log(), count + "4 log lines suppressed until its end"), 1) << log();
    EXPECT_EQ(countOf(log(), "[SkTCPConn::peerOwner]"), 2) << log();
    EXPECT_EQ(gSeen.count(skTCPStateCONNECTED), 1);
    for (int fd : others) close(fd);
    close(mine);
  }
}

}  // namespace

namespace {

struct sockaddr_storage inAddr(const char* ip, uint16_t port) {
  struct sockaddr_storage ss {};
  auto* a = reinterpret_cast<struct sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  inet_pton(AF_INET, ip, &a->sin_addr);
  return ss;
}

}  // namespace

// The owner check of an accepted connection decides "another host" by the
// address accept gave: a connection from another host that reset before
// its owner could be looked up (a socket with no peer stands for it) is
// taken, no refusal and no line; one from this host is refused. A
// listener's refusals give one line a minute, however they alternate with
// connections it takes; their count comes when the minute has run out
// (by the loop), and a single refusal gets no count line.
TEST_F(SkTCPServerTest, AcceptedOwnerRefusalsGiveOneLineAMinutePerListener) {
  logLev = logLev | LOG_MAJ;
  gwSetClock(gwManualClock);
  gwManualClockSet(1700000000, 0);
  uLogLimitSitesReset();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const struct sockaddr_storage other = inAddr("192.0.2.7", 4000), here = inAddr("127.0.0.5", 4000);
  ULogLimit lines{};
  uint32_t refusals = 0;
  const std::string who = "[test] accepted on host(127.0.0.5) port(99): ";
  const std::string first = who + "a connection from 127.0.0.5/";
  const std::string count = who + "accepted connections refused for their owner: ";
  auto accepted = [&](const struct sockaddr_storage& from) {
    return skTCPPeerOwnerAccepted(fd, &from, "[test] accepted on host(127.0.0.5)", 99, &refusals, &lines);
  };
  struct Row {
    const char* what;
    int runs;           // refused from this host, each followed by one taken from another host
    long advanceMs;     // then the clock moves on and the loop passes
    int firstLines;     // first lines in the log after the row
    const char* told;   // the count line the row adds ("" none)
  } rows[] = {
      {"another host only", 0, 0, 0, ""},
      {"refusals alternating with taken connections", 5, kULogLimitIntervalMs, 1, "4 log lines suppressed in 60 s"},
      {"a single refusal in the next minute", 1, 0, 2, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(accepted(other), 1);
    for (int i = 0; i < r.runs; i++) {
      EXPECT_EQ(accepted(here), 0);
      EXPECT_EQ(accepted(other), 1);
    }
    gwManualClockAdvanceMs(r.advanceMs);
    uLogLimitTellDue();
    EXPECT_EQ(countOf(log(), first), r.firstLines) << log();
    if (*r.told) {
      EXPECT_EQ(countOf(log(), count + r.told), 1) << log();
    }
  }
  EXPECT_EQ(refusals, 6u);
  skTCPPeerOwnerListenerEnd(&refusals, &lines);
  EXPECT_EQ(refusals, 0u);
  EXPECT_EQ(countOf(log(), "[test]"), 3) << log();
  EXPECT_EQ(countOf(log(), "suppressed"), 1) << log();
  // An address of no family the check knows is not taken for another host's.
  const struct sockaddr_storage none {};
  ULogLimit otherLines{};
  uint32_t otherRefusals = 0;
  EXPECT_EQ(skTCPPeerOwnerAccepted(fd, &none, "[test none]", 98, &otherRefusals, &otherLines), 0);
  EXPECT_EQ(otherRefusals, 1u);
  skTCPPeerOwnerListenerEnd(&otherRefusals, &otherLines);
  ::close(fd);
  gwSetClock(nullptr);
}

// The information-level lines of a log that are not the test's own (its
// loop's tick timer) nor the frame dumps (a site of their own).
std::vector<std::string> tracesOf(const std::string& log) {
  std::vector<std::string> out;
  for (size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if (line.find(" INF ") == std::string::npos || line.find("SkSensorTimer[") != std::string::npos ||
        line.find("readNoHead:") != std::string::npos)
      continue;
    out.push_back(line);
  }
  return out;
}

// Connections any host may open: each accepted, sent a frame and closed
// (by the peer, or released by the application outside any event of it).
// Every trace of those never bound (the listener's readiness, the
// socket's options, their sensors registered, dispatched and unregistered,
// the slot given back) passes the site "SkTCP traces of connections not
// bound": its burst in all, the rest counted and told when the minute has
// run out. A connection bound when it comes up is traced whole from then
// on. Connections of another user, which the owner check refuses, write
// nothing of their own but the refusal: the listener's readiness is all,
// under the same site.
TEST_F(SkTCPServerTest, TracesOfConnectionsNotBoundShareTheStrangersSite) {
  logLev = logLev | LOG_INFO | LOG_MAJ;
  const bool asNobody = geteuid() == 0;
  const std::string site = "SkTCP traces of connections not bound";
  struct Row {
    const char* name;
    int conns;
    bool bind;     // bound by the application when it comes up
    bool other;    // of another user: refused
    bool release;  // released by the application, outside any event of it
  } rows[] = {
      {"not bound", 30, false, false, false},
      {"not bound, released by the application", 30, false, false, true},
      {"bound when it comes up", 30, true, false, false},
      {"of another user, refused", 80, false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    gSeen = Seen();
    ASSERT_EQ(truncate(logPath.c_str(), 0), 0);
    gwtest::OwnerRoot owner(asNobody ? gwRoot() : dir);
    if (!asNobody) gwSetPeerOwnerDemanded(r.other ? (geteuid() == 65534 ? 65533 : 65534) : geteuid());
    SkTCPEntity* e = entity(skTCPEntityTypeRaw, 1024);
    e->mCheckAcceptedOwners = 1;
    SkTCPConn* srv = server(e);
    ASSERT_NE(srv, nullptr);
    const std::string listener = "fd(" + std::to_string(srv->mFd) + ") Inv[";
    // From here on: the listener's own set-up (its socket, its sensor) is before.
    const size_t mark = log().size();
    uLogLimitSitesReset();
    gOnState = [&](SkTCPEntity*, SkTCPConn* c, int state) {
      if (r.bind && state == skTCPStateCONNECTED) c->mBound = 1;
    };
    for (int i = 0; i < r.conns; i++) {
      int fd = r.other ? connectAsOther(srv->portNum) : connectTo(srv->portNum);
      ASSERT_GE(fd, 0) << i;
      sendAll(fd, "frame");
      if (r.other) {
        ASSERT_TRUE(runUntil([&] { return peerClosedNow(fd); }, 3000)) << i << log();
      } else {
        ASSERT_TRUE(runUntil([&] { return static_cast<int>(gSeen.msgs.size()) > i; }, 3000)) << i << log();
        if (r.release) {
          e->mReleaseConnection(gSeen.msgs.back().conn);
        } else {
          close(fd);
          fd = -1;
          ASSERT_TRUE(runUntil([&] { return gSeen.count(skTCPStateCLOSE) > i; }, 3000)) << i << log();
        }
      }
      if (fd >= 0) close(fd);
    }
    gOnState = nullptr;
    const std::vector<std::string> traces = tracesOf(log().substr(mark));
    int ofListener = 0, released = 0, unregistered = 0;
    for (const std::string& t : traces) {
      ofListener += t.find(listener) != std::string::npos;
      released += t.find("mConnArray->mReset(") != std::string::npos;
      unregistered += t.find("] sUnregister") != std::string::npos;
    }
    if (r.bind) {
      // From its binding on, each connection's lines are all written: its
      // reads, its sensors unregistered, its slot given back.
      EXPECT_EQ(released, r.conns) << log();
      EXPECT_EQ(unregistered, 2 * r.conns) << log();
    } else {
      EXPECT_EQ(static_cast<int>(traces.size()), static_cast<int>(kULogLimitSiteBurst)) << log();
    }
    if (r.other) {
      EXPECT_EQ(ofListener, static_cast<int>(traces.size())) << log();
      EXPECT_EQ(countOf(log(), "[SkTCPConn::peerOwner]"), 1) << log();
      EXPECT_EQ(gSeen.count(skTCPStateCONNECTED), 0);
    }
    // The minute runs out: the site tells what it held back.
    gwtest::tellCountsAfterTheInterval();
    EXPECT_EQ(countOf(log(), "INF " + site + ": "), 1) << log();
    EXPECT_GT(gwtest::suppressedCount(log(), site), 0) << log();
    srv->mCleanHard();
  }
}

// The limiters of an entity's records stay listed while a count is untold:
// the entity's deletion ends them with their memory, so that the loop's
// next pass touches nothing freed (ASan), and their counts are told.
TEST_F(SkTCPServerTest, LimitersOfItsRecordsGoWithTheEntity) {
  logLev = logLev | LOG_MAJ;
  uLogLimitSitesReset();
  SkTCPEntity* e = entity(skTCPEntityTypeRaw, 1024);
  SkTCPConn* srv = server(e);
  ASSERT_NE(srv, nullptr);
  for (uint32_t i = 0; i < kULogLimitBurst + 3; i++)
    ULOG_LIMIT2(&srv->mLogLimit, ULOG_SITE("frames of a record freed"), LOG_MAJ, APP, "frame line");
  srv->mOwnerLog.setName("owner lines of a record freed");
  srv->mOwnerLog.setRate(1, 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(srv->mOwnerLog.admit(LOG_MAJ, APP), i == 0);
  EXPECT_GT(uLogLimitTellDue(), 0);
  entities.erase(std::remove(entities.begin(), entities.end(), e), entities.end());
  delete e;
  EXPECT_EQ(uLogLimitTellDue(), -1);
  EXPECT_EQ(countOf(log(), ": frames of a record freed: 3 log lines suppressed until its end"), 1) << log();
  EXPECT_EQ(countOf(log(), "owner lines of a record freed: 2 log lines suppressed until its end"), 1) << log();
}
