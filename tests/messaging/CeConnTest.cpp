// Block connections on loopback: authentication, framing, dispatch,
// loopback, outgoing queue, teardown from inside handlers.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "CeTestEnv.h"
#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "common/GwSiteFlood.h"
#include "log/ULogLimit.h"
#include "log/USwc.h"
#include "platform/GwClock.h"
#include "messaging/CeAuthHost.h"
#include "messaging/CeConn.h"
#include "containers/GenPool.h"
#include "containers/GenZeroMem.h"
#include "messaging/CeEntity.h"
#include "platform/GwPeerOwner.h"
#include "platform/GwTrustedFile.h"
#include "world/SkSensor.h"
#include "world/SkWorld.h"

namespace {

struct Event {
  CeConn* conn;
  int state;
  uint32_t remoteEntId;
  int choice;
};

struct Got {
  uint32_t msgId, bodyLen, src, param1, rsv0;
  std::string body;
  bool copy;
  CeConn* conn;
};

std::vector<Event> gEvents;
std::vector<Got> gGot;
CeMsg* gLastLent = nullptr;

void onState(CeEntity*, CeConn* c, int state) { gEvents.push_back({c, state, c->remoteEntId, (int)c->choice}); }

void record(CeMsg* m, CeConn* c, bool copy) {
  gGot.push_back({m->head.msgId, m->head.bodyLen, m->head.src, m->head.param1, m->head.rsv[0],
                  m->body ? std::string(m->body, m->head.bodyLen) : std::string(), copy, c});
}
void hDirect(CeMsg* m, CeEntity*, CeConn* c) {
  gLastLent = m;
  record(m, c, false);
}
void hCopy(CeMsg* m, CeEntity*, CeConn* c) {
  record(m, c, true);
  if (m->body) {
    EXPECT_EQ(m->body[m->head.bodyLen], 0);
  }
  delete m;
}
// Replies to the sender on the same connection with msgId + 0x01000000.
void hEcho(CeMsg* m, CeEntity* e, CeConn* c) {
  record(m, c, false);
  CeMsgBuf* b = new CeMsgBuf();
  b->head.src = e->entId;
  b->head.dest = c->remoteEntId;
  b->head.bodyLen = m->head.bodyLen;
  b->head.msgId = m->head.msgId + 0x01000000;
  b->head.param1 = m->head.param1;
  std::memcpy(b->body, m->body, m->head.bodyLen);
  c->send(b, 0);
  delete b;
}
// Ends the connection it was called for.
void hKill(CeMsg* m, CeEntity*, CeConn* c) {
  record(m, c, false);
  ceConnDelete(c);
}
// Replies on a connection whose sending side is already shut, so the reply
// fails and ends the connection; then goes on reading the lent message.
void hReplyFails(CeMsg* m, CeEntity*, CeConn* c) {
  shutdown(c->fd, SHUT_WR);
  CeMsgBuf* b = new CeMsgBuf();
  b->head.bodyLen = 2;
  b->head.msgId = 0x07060009;
  std::memcpy(b->body, "no", 2);
  EXPECT_EQ(c->send(b, 0), 0);
  delete b;
  EXPECT_EQ(c->state, CeDESTROYED);
  record(m, c, false);  // the message stays valid for the whole call
}
void hUnknown(CeMsg* m, CeEntity*, CeConn* c) {
  record(m, c, false);
  gGot.back().msgId |= 0x80000000u;  // marks the unknown-message callback
}
void hUnknownCopy(CeMsg* m, CeEntity*, CeConn* c) {
  record(m, c, true);
  gGot.back().msgId |= 0x80000000u;
  delete m;
}

CeMsgHandlerEntry gTable[] = {
    {"T_direct", 0x06060001, 1, hDirect},
    {"T_copy", 0x06060002, 0, hCopy},
    {"T_echo", 0x01000001, 1, hEcho},
    {"T_echoReply", 0x02000001, 1, hDirect},
    {"T_kill", 0x04000005, 1, hKill},
    {"T_null", 0x01000007, 1, nullptr},
    {"T_replyFails", 0x06060009, 1, hReplyFails},
    {nullptr, 0, 1, nullptr},
};

const uint32_t kTolv0 = entOf(kSys1, kBlkTolv, 0);
const uint32_t kCallb0 = entOf(kSys1, kBlkCallb, 0);

class CeConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ceTestWorld();
    root = new CeTestRoot();
    gEvents.clear();
    gGot.clear();
    ent = new CeEntity(kTolv0, kSys1, 128000, 3, 40080, 2048);
    ent->stateChangedCb = onState;
    ent->registerMsgHandler(gTable);
  }
  void TearDown() override {
    for (int fd : fds) close(fd);
    if (server) ceConnDelete(server);
    delete ent;
    ceRunFor(5);  // let the loop drop closed descriptors
    delete root;
  }
  uint16_t listen() {
    server = ent->serverInitialize("127.0.0.1", 0, 0, 2);
    EXPECT_NE(server, nullptr);
    return server ? server->portNum : 0;
  }
  int client(uint16_t port, const char* local = "") {
    int fd = ceConnectTo(port, local);
    EXPECT_GE(fd, 0);
    fds.push_back(fd);
    return fd;
  }
  int countState(int st) {
    int n = 0;
    for (auto& e : gEvents) n += e.state == st;
    return n;
  }
  bool waitState(int st, int n, int ms = 2000) {
    return ceRunUntil([&] { return countState(st) >= n; }, ms);
  }
  bool waitGot(size_t n, int ms = 2000) {
    return ceRunUntil([&] { return gGot.size() >= n; }, ms);
  }
  CeTestRoot* root = nullptr;
  CeEntity* ent = nullptr;
  CeConn* server = nullptr;
  std::vector<int> fds;
};

void writeAll(int fd, const std::string& s) { ASSERT_EQ(write(fd, s.data(), s.size()), (ssize_t)s.size()); }

}  // namespace

TEST_F(CeConnTest, AuthenticationTable) {
  uint16_t port = listen();
  ASSERT_NE(port, 0);
  EXPECT_EQ(countState(CeLISTENING), 1);
  struct Case {
    const char* name;
    uint32_t entId;
    const char* local;   // source address
    int corrupt;         // 1: wrong accessId
    std::vector<size_t> pieces;
    bool accepted;
  } cases[] = {
      {"one write", kCallb0, "", 0, {16}, true},
      {"split writes", entOf(kSys1, kBlkCfgb, 0), "", 0, {3, 9, 4}, true},
      {"wrong accessId", entOf(kSys1, kBlkKesto, 0), "", 1, {16}, false},
      {"unknown block id", entOf(kSys1, 0x0777, 0), "", 0, {16}, false},
      {"unknown system id", entOf(9, kBlkCallb, 0), "", 0, {16}, false},
      {"instance not in map", entOf(kSys1, kBlkCallb, 1), "", 0, {16}, false},
      {"other system from its host", entOf(kSys2, kBlkKesto, 0), "127.0.0.2", 0, {16}, true},
      {"other system from a wrong host", entOf(kSys2, kBlkCallb, 0), "127.0.0.1", 0, {16}, false},
      {"own system from another loopback", entOf(kSys1, kBlkTolv, 1), "127.0.0.3", 0, {16}, true},
  };
  int connected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = client(port, c.local);
    std::string rec = ceAuthBytes(c.entId);
    if (c.corrupt) rec[15] ^= 0x5A;
    size_t off = 0;
    for (size_t p : c.pieces) {
      writeAll(fd, rec.substr(off, p));
      off += p;
      ceRunFor(15);
    }
    if (c.accepted) {
      ASSERT_TRUE(waitState(CeCONNECTED, connected + 1));
      ++connected;
      const Event& e = gEvents.back();
      EXPECT_EQ(e.remoteEntId, c.entId);
      EXPECT_EQ(e.choice, CeGSERVER);
      CeConn* gc = ent->findConn(c.entId);
      ASSERT_EQ(gc, e.conn);
      EXPECT_EQ(gc->remoteSysId, 0u);
      EXPECT_STREQ(gc->hostName, *c.local ? c.local : "127.0.0.1");
      struct sockaddr_in a;
      socklen_t l = sizeof(a);
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &l);
      EXPECT_EQ(gc->portNum, ntohs(a.sin_port));
      // The connection carries messages at once.
      writeAll(fd, ceFrame(0x06060001, "after auth", c.entId));
      ASSERT_TRUE(waitGot(1));
      EXPECT_EQ(gGot.back().body, "after auth");
      gGot.clear();
    } else {
      EXPECT_TRUE(ceRunUntil([&] { return ceSeesClose(fd, 1); }, 1000));
      EXPECT_EQ(ent->findConn(c.entId), nullptr);
    }
  }
  EXPECT_EQ(countState(CeCONNECTED), connected);
  EXPECT_EQ(ent->authConnArray->mGetHoldNum(), 0);
}

TEST_F(CeConnTest, SilentClientClosedAfterTenSeconds) {
  uint16_t port = listen();
  int fd = client(port);
  writeAll(fd, ceAuthBytes(kCallb0).substr(0, 10));  // part of a record, then silence
  ceRunFor(9000);
  EXPECT_FALSE(ceSeesClose(fd, 1));
  EXPECT_TRUE(ceRunUntil([&] { return ceSeesClose(fd, 1); }, 3000));
  EXPECT_EQ(countState(CeCONNECTED), 0);
  EXPECT_EQ(ent->authConnArray->mGetHoldNum(), 0);
}

TEST_F(CeConnTest, SilentSocketsFillingTheTableDoNotLockARealBlockOut) {
  uint16_t port = listen();
  std::vector<int> silent;
  for (uint32_t i = 0; i < kCeAuthMaxPending; ++i) {
    silent.push_back(client(port));
    // One at a time, so that the table knows which one waited longest.
    ASSERT_TRUE(ceRunUntil([&] { return ent->authConnArray->mGetHoldNum() == (int)i + 1; }, 2000));
  }
  // A real block connects while 30 silent sockets hold the table: it is
  // served at once, long before the silent ones time out.
  CeEntity* peer = new CeEntity(kCallb0, kSys1, 128000, 3, 40080, 2048);
  peer->stateChangedCb = onState;
  ASSERT_NE(peer->requestConnection(kTolv0, "127.0.0.1", port, nullptr, 0, 0, 2), nullptr);
  auto served = [&] {
    for (auto& e : gEvents)
      if (e.state == CeCONNECTED && e.choice == CeGSERVER && e.remoteEntId == kCallb0) return true;
    return false;
  };
  ASSERT_TRUE(ceRunUntil(served, 3000));
  // The one that had waited longest made room; the others still wait.
  EXPECT_TRUE(ceSeesClose(silent[0], 1000));
  for (size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(ceSeesClose(silent[i], 1)) << i;
  EXPECT_EQ(ent->authConnArray->mGetHoldNum(), (int)kCeAuthMaxPending - 1);
  delete peer;
}

// Anybody can open sockets that never log in: the evictions of the ones
// that waited longest and the refused records each have a rate limit of
// the entity's, a burst of lines and the rest counted, not a line a
// socket; a flood of refused records does not hide the evictions.
TEST_F(CeConnTest, SocketsThatNeverLogInGiveABurstOfLinesThenACount) {
  const std::string logPath = root->path() + "/pending.log";
  gwtest::SavedLog savedLog;
  savedLog.redirect(logPath, LOG_MAJ | LOG_CRIT | ulog::FILE);
  uint16_t port = listen();
  std::vector<int> fds;
  // Records with a wrong access id are refused, each on a socket of its own.
  constexpr int kMore = 20;
  std::string bad = ceAuthBytes(kCallb0);
  bad[15] = static_cast<char>(bad[15] ^ 1);
  for (int i = 0; i < kMore; ++i) {
    int fd = client(port);
    fds.push_back(fd);
    writeAll(fd, bad);
    ASSERT_TRUE(ceRunUntil([&] { return ceSeesClose(fd, 1); }, 2000)) << i;
  }
  std::string log = gwtest::readFile(logPath);
  EXPECT_EQ(gwtest::countOf(log, "ERROR: Auth check(net:host)"), (int)kULogLimitBurst) << log;
  // Silent sockets fill the table; each one more evicts the oldest, with
  // a line of its own kind while the refusals are only counted.
  std::vector<int> silent;
  for (uint32_t i = 0; i < kCeAuthMaxPending; ++i) {
    silent.push_back(client(port));
    ASSERT_TRUE(ceRunUntil([&] { return ent->authConnArray->mGetHoldNum() == (int)i + 1; }, 2000));
  }
  for (int i = 0; i < kMore; ++i) {
    silent.push_back(client(port));
    ASSERT_TRUE(ceRunUntil([&] { return ceSeesClose(silent[i], 1); }, 2000)) << i;
  }
  log = gwtest::readFile(logPath);
  EXPECT_EQ(gwtest::countOf(log, "sockets wait for their record: the oldest"), (int)kULogLimitBurst) << log;
  EXPECT_EQ(gwtest::countOf(log, "\n"), 2 * (int)kULogLimitBurst) << log;
  EXPECT_EQ(ent->refusedRecordLog.suppressed(), kMore - kULogLimitBurst);
  EXPECT_EQ(ent->evictionLog.suppressed(), kMore - kULogLimitBurst);
  // Each count is told under its own name.
  ent->refusedRecordLog.end();
  ent->evictionLog.end();
  log = gwtest::readFile(logPath);
  const std::string counted = ": " + std::to_string(kMore - kULogLimitBurst) + " log lines suppressed until its end";
  EXPECT_EQ(gwtest::countOf(log, "sockets waiting for their record: refused records" + counted), 1) << log;
  EXPECT_EQ(gwtest::countOf(log, "sockets waiting for their record: evictions" + counted), 1) << log;
  for (int fd : fds) ::close(fd);
  for (int fd : silent) ::close(fd);
  savedLog.restore();
}

// Sockets that never log in are a stranger's to their end: every trace of
// theirs (the listener's readiness, their sensors registered, and
// unregistered when their wait runs out) passes the site "CeConn traces
// of connections not logged in". Once a flood of them has taken its
// burst, their time-outs write nothing; the site tells the count when the
// minute has run out.
TEST_F(CeConnTest, TracesOfSocketsThatNeverLogInPassTheStrangersSite) {
  const std::string logPath = root->path() + "/traces.log";
  gwtest::SavedLog savedLog;
  savedLog.redirect(logPath, LOG_INFO | ulog::FILE);
  uLogLimitSitesReset();
  const std::string site = "CeConn traces of connections not logged in";
  uint16_t port = listen();
  constexpr int kSilent = 25;  // three lines each as they are taken: more than the site's burst
  for (int i = 0; i < kSilent; ++i) {
    client(port);
    ASSERT_TRUE(ceRunUntil([&] { return ent->authConnArray->mGetHoldNum() == i + 1; }, 2000)) << i;
  }
  std::vector<SkSensorTimer*> waits;
  GenArray<AuthConn>* arr = ent->authConnArray;
  for (uint32_t i = 0; i < arr->mGetScanEnd(); ++i) {
    AuthConn* a = nullptr;
    if (arr->mIsUsed(i) && arr->mFind(i, &a)) waits.push_back(a->mSensorTimer);
  }
  ASSERT_EQ(static_cast<int>(waits.size()), kSilent);
  // Each wait runs out, as the loop runs its timer.
  const size_t mark = gwtest::readFile(logPath).size();
  for (SkSensorTimer* t : waits) ceConnHandleAuthTimeout(t);
  EXPECT_EQ(ent->authConnArray->mGetHoldNum(), 0);
  std::string log = gwtest::readFile(logPath).substr(mark);
  EXPECT_EQ(gwtest::countOf(log, " INF "), 0) << log;
  gwtest::tellCountsAfterTheInterval();
  log = gwtest::readFile(logPath);
  EXPECT_EQ(gwtest::countOf(log, "INF " + site + ": "), 1) << log;
  EXPECT_GE(gwtest::suppressedCount(log, site), 3 * kSilent - static_cast<int>(kULogLimitSiteBurst)) << log;
  savedLog.restore();
}

// A block that logs in again and again, each time on a new connection,
// makes the "authenticated again" line each time: its line site's limit,
// which new connections do not reset, writes its burst and counts the rest.
TEST_F(CeConnTest, LoginsAgainOnNewConnectionsGiveTheSitesBurst) {
  uLogLimitSitesReset();
  const std::string logPath = root->path() + "/again.log";
  gwtest::SavedLog savedLog;
  savedLog.redirect(logPath, LOG_MAJ | LOG_CRIT | ulog::FILE);
  uint16_t port = listen();
  constexpr int kMore = 10;
  std::vector<int> fds;
  for (int i = 0; i <= (int)kULogLimitSiteBurst + kMore; ++i) {
    int fd = client(port);
    fds.push_back(fd);
    writeAll(fd, ceAuthBytes(kCallb0));
    ASSERT_TRUE(waitState(CeCONNECTED, i + 1)) << i;
  }
  std::string log = gwtest::readFile(logPath);
  EXPECT_EQ(gwtest::countOf(log, "authenticated again: its older connection"), (int)kULogLimitSiteBurst) << log;
  for (int fd : fds) ::close(fd);
  savedLog.restore();
  uLogLimitSitesReset();
}

TEST_F(CeConnTest, ReconnectWithTheSameEntityIdReplacesTheOlderConnection) {
  uint16_t port = listen();
  int first = client(port);
  writeAll(first, ceAuthBytes(kCallb0));
  ASSERT_TRUE(waitState(CeCONNECTED, 1));
  CeConn* older = gEvents.back().conn;
  gEvents.clear();
  // The peer restarted and connects again while its old socket is still up.
  int second = client(port);
  writeAll(second, ceAuthBytes(kCallb0));
  ASSERT_TRUE(waitState(CeCONNECTED, 1));
  // The older is reported gone before the newer is reported connected.
  ASSERT_EQ(gEvents.size(), 2u);
  EXPECT_EQ(gEvents[0].state, CeDESTROYED);
  EXPECT_EQ(gEvents[0].conn, older);
  EXPECT_EQ(gEvents[1].state, CeCONNECTED);
  CeConn* newer = gEvents[1].conn;
  EXPECT_EQ(ent->findConn(kCallb0), newer);
  int withId = 0;
  for (CeConnList::Node* n = ent->connList->mHead; n; n = n->mNext) withId += n->mElement()->remoteEntId == kCallb0;
  EXPECT_EQ(withId, 1);
  EXPECT_TRUE(ceSeesClose(first, 1000));
  // The new connection is served: the echo row answers on it.
  writeAll(second, ceFrame(0x01000001, "ping", kCallb0));
  ASSERT_TRUE(waitGot(1));
  EXPECT_EQ(gGot.back().conn, newer);
  std::string reply = ceReadN(second, kCeMsgHeadLen + 4, 2000);
  ASSERT_EQ(reply.size(), kCeMsgHeadLen + 4);
  EXPECT_EQ(reply.substr(kCeMsgHeadLen), "ping");
}

namespace {
// Ends the connection it is told about when the state is gKillOn.
int gKillOn = -1;
void onStateKill(CeEntity* e, CeConn* c, int state) {
  onState(e, c, state);
  if (state == gKillOn) ceConnDelete(c);
}
}  // namespace

TEST_F(CeConnTest, StateCallbackEndingTheConnectionItIsToldAbout) {
  struct Case {
    const char* name;
    int killOn;
  } cases[] = {
      {"listening server ended when reported", CeLISTENING},
      {"loopback ended again after an outside delete", CeDESTROYED},
      {"loopback ended when connected", CeCONNECTED},
  };
  ent->stateChangedCb = onStateKill;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gEvents.clear();
    gKillOn = c.killOn;
    if (c.killOn == CeLISTENING) {
      uint32_t servers = ceServerCount;
      EXPECT_EQ(ent->serverInitialize("127.0.0.1", 0, 0, 2), nullptr);
      EXPECT_EQ(ceServerCount, servers);
      EXPECT_EQ(countState(CeLISTENING), 1);
      continue;
    }
    CeConn* loop = ent->requestLoopConn(0, 2);
    ASSERT_NE(loop, nullptr);
    ASSERT_TRUE(waitState(CeCONNECTED, 1));
    if (c.killOn == CeDESTROYED) {
      ceConnDelete(loop);  // from outside any callback; the callback deletes again
    }
    EXPECT_EQ(countState(CeDESTROYED), 1);
    EXPECT_EQ(ent->findConn(kTolv0), nullptr);
    ceRunFor(20);  // no timer of the ended loopback runs
  }
  gKillOn = -1;
  ent->stateChangedCb = onState;
}

TEST_F(CeConnTest, FramingAndLimits) {
  uint16_t port = listen();
  int fd = client(port);
  writeAll(fd, ceAuthBytes(kCallb0));
  ASSERT_TRUE(waitState(CeCONNECTED, 1));

  // A header trickled byte by byte.
  std::string f = ceFrame(0x06060001, "trickle", kCallb0, kTolv0, 5, 6, 0xCAFEBABE);
  for (char ch : f) {
    writeAll(fd, std::string(1, ch));
    ceRunFor(2);
  }
  ASSERT_TRUE(waitGot(1));
  EXPECT_EQ(gGot[0].body, "trickle");
  EXPECT_EQ(gGot[0].src, kCallb0);
  EXPECT_EQ(gGot[0].param1, 5u);
  EXPECT_EQ(gGot[0].rsv0, 0xCAFEBABEu);

  // Many messages in one write, taken in order; copies for the copy row.
  std::string many;
  for (uint32_t i = 0; i < 50; ++i) many += ceFrame(i % 2 ? 0x06060002 : 0x06060001, std::to_string(i), kCallb0, 0, i);
  writeAll(fd, many);
  ASSERT_TRUE(waitGot(51));
  for (uint32_t i = 0; i < 50; ++i) {
    EXPECT_EQ(gGot[1 + i].param1, i);
    EXPECT_EQ(gGot[1 + i].body, std::to_string(i));
    EXPECT_EQ(gGot[1 + i].copy, i % 2 == 1);
  }

  // The largest body is taken.
  gGot.clear();
  std::string big(40080, 'z');
  writeAll(fd, ceFrame(0x06060001, big, kCallb0));
  ASSERT_TRUE(waitGot(1));
  EXPECT_EQ(gGot[0].bodyLen, 40080u);
  EXPECT_EQ(gGot[0].body, big);

  // One byte more ends the connection.
  std::string head = ceFrame(0x06060001, "");
  uint32_t n = htonl(40081);
  std::memcpy(&head[0], &n, 4);
  writeAll(fd, head);
  ASSERT_TRUE(waitState(CeDESTROYED, 1));
  EXPECT_EQ(ent->findConn(kCallb0), nullptr);
  EXPECT_TRUE(ceSeesClose(fd, 1000));
}

TEST_F(CeConnTest, DispatchRowsAndUnknownMessages) {
  uint16_t port = listen();
  int fd = client(port);
  writeAll(fd, ceAuthBytes(kCallb0));
  ASSERT_TRUE(waitState(CeCONNECTED, 1));
  // No unknown-message callback: dropped, connection stays. A row without
  // handler counts as absent.
  writeAll(fd, ceFrame(0x0BADBAD0, "x", kCallb0) + ceFrame(0x01000007, "y", kCallb0) + ceFrame(0x06060001, "ok", kCallb0));
  ASSERT_TRUE(waitGot(1));
  EXPECT_EQ(gGot[0].body, "ok");
  EXPECT_EQ(countState(CeDESTROYED), 0);
  // With a callback, direct (end row direct 1).
  ent->unknownMsgCb = hUnknown;
  writeAll(fd, ceFrame(0x0BADBAD1, "u1", kCallb0));
  ASSERT_TRUE(waitGot(2));
  EXPECT_EQ(gGot[1].msgId, 0x8BADBAD1u);
  EXPECT_FALSE(gGot[1].copy);
  // A second table whose end row has direct 0: copies.
  static CeMsgHandlerEntry more[] = {{"T_more", 0x06060003, 1, hDirect}, {nullptr, 0, 0, nullptr}};
  ent->registerMsgHandler(more);
  EXPECT_EQ(ent->unknownMsgDirect, 0u);
  ent->unknownMsgCb = hUnknownCopy;
  writeAll(fd, ceFrame(0x0BADBAD2, "u2", kCallb0) + ceFrame(0x06060003, "more", kCallb0));
  ASSERT_TRUE(waitGot(4));
  EXPECT_EQ(gGot[2].msgId, 0x8BADBAD2u);
  EXPECT_TRUE(gGot[2].copy);
  EXPECT_EQ(gGot[3].body, "more");
}

TEST(CeEntityTable, DuplicateIdEndsTheProcess) {
  CeMsgHandlerEntry dup[] = {
      {"A", 0x100, 1, hDirect}, {"B", 0x200, 1, hDirect}, {"B_again", 0x200, 1, hDirect}, {nullptr, 0, 1, nullptr}};
  EXPECT_EXIT(
      {
        CeEntity e(1, 1, 1000, 3, 100, 0);
        e.registerMsgHandler(dup);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(CeEntityTable, ExceptOnlyAndTexts) {
  CeMsgHandlerEntry t[] = {{"A", 0x100, 1, hDirect},
                           {"B", 0x200, 1, hDirect},
                           {"F", kCeAlwaysRegisteredId, 1, hDirect},
                           {nullptr, 0, 0, nullptr}};
  CeEntity e1(1, 1, 1000, 3, 100, 0), e2(1, 1, 1000, 3, 100, 0);
  EXPECT_EQ(e1.registerMsgHandlerExcept(0x100, t), 1);
  CeMsgHandlerEntry** r = nullptr;
  EXPECT_FALSE(e1.msgHandlerMap->mFind(0x100, &r));
  EXPECT_TRUE(e1.msgHandlerMap->mFind(0x200, &r));
  EXPECT_FALSE(e1.msgHandlerMap->mFind((int)kCeAlwaysRegisteredId, &r));
  EXPECT_EQ(e1.registerMsgHandlerExcept(0x999, t), 0);  // 0x200 again: refused, no exit
  EXPECT_EQ(e2.registerMsgHandlerOnly(0x100, t), 1);
  EXPECT_TRUE(e2.msgHandlerMap->mFind(0x100, &r));
  EXPECT_FALSE(e2.msgHandlerMap->mFind(0x200, &r));
  EXPECT_TRUE(e2.msgHandlerMap->mFind((int)kCeAlwaysRegisteredId, &r));
  EXPECT_EQ(e2.unknownMsgDirect, 0u);
  char b[16];
  const char* states[] = {"CeINITIALIZED", "CeOVER_FLOW", "CeCONNECTED", "CeLISTENING", "CeDESTROYED", "Unknown"};
  for (uint32_t i = 0; i < 6; ++i) {
    CeEntity::stateStr(i, b);
    EXPECT_STREQ(b, states[i]);
  }
  const char* choices[] = {"Server", "GServer", "Client", "LoopBack", "Unknown"};
  for (uint32_t i = 0; i < 5; ++i) {
    CeEntity::choiceStr(i, b);
    EXPECT_STREQ(b, choices[i]);
  }
}

TEST_F(CeConnTest, HandlerEndingItsConnectionIsSafe) {
  uint16_t port = listen();
  int fd = client(port);
  writeAll(fd, ceAuthBytes(kCallb0));
  ASSERT_TRUE(waitState(CeCONNECTED, 1));
  // The kill row ends the connection inside the handler; the message after
  // it in the same write is never dispatched.
  writeAll(fd, ceFrame(0x04000005, "bye", kCallb0) + ceFrame(0x06060001, "late", kCallb0));
  ASSERT_TRUE(waitState(CeDESTROYED, 1));
  ceRunFor(30);
  ASSERT_EQ(gGot.size(), 1u);
  EXPECT_EQ(gGot[0].body, "bye");
  EXPECT_EQ(ent->findConn(kCallb0), nullptr);
  EXPECT_TRUE(ceSeesClose(fd, 1000));
}

TEST_F(CeConnTest, ReplyThatFailsDestroysTheConnectionOnce) {
  uint16_t port = listen();
  int fd = client(port);
  writeAll(fd, ceAuthBytes(kCallb0));
  ASSERT_TRUE(waitState(CeCONNECTED, 1));
  // The peer sends a request and resets at once: the echo handler's reply
  // fails inside the read callback, which must not touch the freed
  // connection afterwards.
  writeAll(fd, ceFrame(0x01000001, "ping", kCallb0));
  struct linger lg = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  close(fd);
  fds.clear();
  ASSERT_TRUE(waitState(CeDESTROYED, 1));
  ceRunFor(20);
  EXPECT_EQ(countState(CeDESTROYED), 1);
  EXPECT_EQ(ent->findConn(kCallb0), nullptr);
}

TEST_F(CeConnTest, MessageStaysValidWhenTheHandlersReplyEndsTheConnection) {
  uint16_t port = listen();
  int fd = client(port);
  writeAll(fd, ceAuthBytes(kCallb0));
  ASSERT_TRUE(waitState(CeCONNECTED, 1));
  writeAll(fd, ceFrame(0x06060009, "still here", kCallb0, kTolv0, 77));
  ASSERT_TRUE(waitState(CeDESTROYED, 1));
  ceRunFor(20);
  ASSERT_EQ(gGot.size(), 1u);
  EXPECT_EQ(gGot[0].msgId, 0x06060009u);
  EXPECT_EQ(gGot[0].param1, 77u);
  EXPECT_EQ(gGot[0].body, "still here");
  EXPECT_EQ(countState(CeDESTROYED), 1);
  EXPECT_EQ(ent->findConn(kCallb0), nullptr);
}

TEST_F(CeConnTest, ClientAndServerInOneProcess) {
  uint16_t port = listen();
  CeEntity* peer = new CeEntity(kCallb0, kSys1, 128000, 3, 40080, 2048);
  peer->stateChangedCb = onState;
  peer->registerMsgHandler(gTable);
  CeConn* cli = peer->requestConnection(kTolv0, "127.0.0.1", port, nullptr, 0, 0, 2);
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(cli->state, CeINITIALIZED);
  CeMsgBuf* b = new CeMsgBuf();
  b->head.bodyLen = 2;
  EXPECT_EQ(cli->send(b, 0), 0);  // not connected yet
  ASSERT_TRUE(waitState(CeCONNECTED, 2));
  EXPECT_EQ(cli->state, CeCONNECTED);
  EXPECT_EQ(peer->accessId, ceAuthAccessId(kCallb0));
  CeConn* acc = ent->findConn(kCallb0);
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->choice, CeGSERVER);
  // A second request for the same peer is refused.
  EXPECT_EQ(peer->requestConnection(kTolv0, "127.0.0.1", port, nullptr, 0, 0, 2), nullptr);
  EXPECT_EQ(peer->requestConnection(entOf(kSys1, kBlkCfgb, 0), "127.0.0.1", 0, nullptr, 0, 0, 2), nullptr);
  // Echo round trip: client -> server handler -> reply -> client handler.
  b->head.bodyLen = 5;
  b->head.msgId = 0x01000001;
  b->head.src = kCallb0;
  b->head.param1 = 77;
  b->head.rsv[0] = 0x01020304;
  std::memcpy(b->body, "hello", 5);
  EXPECT_EQ(cli->send(b, 0), 1);
  EXPECT_EQ(b->head.msgId, htonl(0x01000001));  // words 0-5 now network order
  EXPECT_EQ(b->head.rsv[0], 0x01020304u);
  ASSERT_TRUE(ceRunUntil([&] { return gGot.size() >= 2; }, 2000));
  EXPECT_EQ(gGot[0].conn, acc);
  EXPECT_EQ(gGot[0].rsv0, 0x01020304u);
  EXPECT_EQ(gGot[1].conn, cli);
  EXPECT_EQ(gGot[1].msgId, 0x02000001u);
  EXPECT_EQ(gGot[1].param1, 77u);
  EXPECT_EQ(gGot[1].body, "hello");
  // Send limits: buffLen - 48 goes, one more byte is refused untouched.
  b->head.bodyLen = 40080 - 48;
  b->head.msgId = 0x06060001;
  b->head.src = kCallb0;
  EXPECT_EQ(cli->send(b, 0), 1);
  b->head.bodyLen = 40080 - 47;
  b->head.msgId = 0x06060001;
  EXPECT_EQ(cli->send(b, 0), 0);
  EXPECT_EQ(b->head.msgId, 0x06060001u);
  ASSERT_TRUE(ceRunUntil([&] { return gGot.size() >= 3; }, 2000));
  EXPECT_EQ(gGot[2].bodyLen, 40080u - 48);
  // The accepted side goes away: the client sees CeDESTROYED.
  int destroyed = countState(CeDESTROYED);
  ceConnDelete(acc);
  ASSERT_TRUE(waitState(CeDESTROYED, destroyed + 2));
  EXPECT_EQ(peer->findConn(kTolv0), nullptr);
  delete b;
  delete peer;
}

TEST_F(CeConnTest, ClientRetriesUntilThePeerListens) {
  uint16_t port = gwtest::freePort();
  CeEntity* peer = new CeEntity(kCallb0, kSys1, 128000, 3, 40080, 2048);
  peer->stateChangedCb = onState;
  CeConn* cli = peer->requestConnection(kTolv0, "127.0.0.1", port, nullptr, 0, 0, 2);
  ASSERT_NE(cli, nullptr);
  EXPECT_TRUE(ceRunUntil([&] { return cli->retryCount >= 1u; }, 2000));  // first attempt refused
  EXPECT_EQ(cli->state, CeINITIALIZED);
  server = ent->serverInitialize("127.0.0.1", port, 0, 2);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(waitState(CeCONNECTED, 2, 5000));
  EXPECT_EQ(cli->state, CeCONNECTED);
  delete peer;
}

TEST_F(CeConnTest, LoopbackDeliversInOrderOnLaterPasses) {
  CeConn* loop = ent->requestConnection(kTolv0, "ignored", 1234, nullptr, 0, 0, 2);
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->choice, CeLOOPBACK);
  EXPECT_EQ(ent->requestConnection(kTolv0, "x", 1, nullptr, 0, 0, 2), nullptr);
  ASSERT_TRUE(waitState(CeCONNECTED, 1));
  CeMsgBuf* b = new CeMsgBuf();
  for (uint32_t i = 0; i < 3; ++i) {
    b->head.bodyLen = 3;
    b->head.msgId = 0x06060001;
    b->head.src = kTolv0;
    b->head.param1 = i;
    b->head.rsv[0] = 0xABCD0000 + i;
    std::memcpy(b->body, "lp", 3);
    EXPECT_EQ(loop->send(b, 0), 1);
    EXPECT_EQ(b->head.msgId, 0x06060001u);  // nothing converted
  }
  EXPECT_TRUE(gGot.empty());  // delivered by the loop, not by send
  ASSERT_TRUE(waitGot(3));
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(gGot[i].param1, i);
    EXPECT_EQ(gGot[i].rsv0, 0xABCD0000 + i);
    EXPECT_EQ(gGot[i].conn, loop);
  }
  b->head.bodyLen = 40080 - 47;
  EXPECT_EQ(loop->send(b, 0), 0);
  delete b;
}

TEST_F(CeConnTest, StalledReaderReachesTheQueueLimitAndGetsEverythingInOrder) {
  // A raw peer that accepts and does not read, with small buffers.
  uint16_t peerPort = 0;
  int l = gwtest::listenLoopback(&peerPort, 4096);
  ASSERT_GE(l, 0);
  fds.push_back(l);
  // The programs' own pool settings.
  CeEntity* snd = new CeEntity(kCallb0, kSys1, 128000, 3, 40080, 2048);
  snd->stateChangedCb = onState;
  CeConn* cli = snd->requestConnection(kTolv0, "127.0.0.1", peerPort, nullptr, 0, 0, 2);
  ASSERT_NE(cli, nullptr);
  ASSERT_TRUE(waitState(CeCONNECTED, 1));
  EXPECT_EQ(cli->queueMax, kCeConnQueueMaxDefault);
  int peer = accept(l, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  fds.push_back(peer);
  ASSERT_EQ(ceReadN(peer, kCeAuthLen, 1000).size(), kCeAuthLen);
  CeMsgBuf* b = new CeMsgBuf();
  const uint32_t kBody = 40000;
  auto fill = [&](uint32_t i) {
    b->head.bodyLen = kBody;
    b->head.msgId = 0x06020001;
    b->head.param1 = i;
    std::memset(b->body, 'a' + i % 26, kBody);
  };
  uint32_t accepted = 0;
  std::vector<uint32_t> ringSizes;
  for (uint32_t i = 0; i < 2000; ++i) {
    fill(i);
    if (!cli->send(b, 0)) break;
    ++accepted;
    uint32_t q = cli->OutgoingMsgs->mGetQueueSize();
    if (ringSizes.empty() || ringSizes.back() != q) ringSizes.push_back(q);
  }
  ASSERT_LT(accepted, 2000u);
  EXPECT_EQ(countState(CeOVER_FLOW), 1);
  EXPECT_EQ(cli->state, CeCONNECTED);
  // Refused at the limit, not at the pool's maximum size; the ring grew a
  // few times (doubling), not once per grow step.
  GenPoolStats st = cli->OutgoingMsgs->mGetStats();
  EXPECT_LE((uint32_t)st.cps, kCeConnQueueMaxDefault);
  EXPECT_GT((uint32_t)st.cps + GenPool::sEntrySize(kBody + kCeMsgHeadLen, 0, false), kCeConnQueueMaxDefault);
  EXPECT_LE(ringSizes.size(), 8u);
  // Past the limit every send is refused at once; the queue stays as it is.
  int32_t queued = cli->OutgoingMsgs->mGetCurPCount();
  fill(accepted);
  EXPECT_EQ(cli->send(b, 0), 0);
  EXPECT_EQ(countState(CeOVER_FLOW), 2);
  EXPECT_EQ(cli->OutgoingMsgs->mGetCurPCount(), queued);
  // The reader wakes up: everything accepted arrives, in order.
  uint32_t seen = 0;
  bool ok = ceRunUntil(
      [&] {
        if (seen == accepted) return true;
        std::string h = ceReadN(peer, kCeMsgHeadLen, 1);
        if (h.empty()) return false;
        if (h.size() < kCeMsgHeadLen) h += ceReadN(peer, kCeMsgHeadLen - h.size(), 2000);
        uint32_t w[6];
        std::memcpy(w, h.data(), sizeof(w));
        std::string body = ceReadN(peer, ntohl(w[0]), 2000);
        EXPECT_EQ(ntohl(w[4]), seen);
        EXPECT_EQ(body, std::string(kBody, (char)('a' + seen % 26)));
        ++seen;
        return seen == accepted;
      },
      20000);
  EXPECT_TRUE(ok);
  EXPECT_EQ(seen, accepted);
  ceRunFor(20);
  EXPECT_EQ(cli->OutgoingMsgs->mGetCurPCount(), 0);
  EXPECT_EQ(cli->mWrMsg->doingWrite, 0u);
  // Drained, the connection takes messages again.
  fill(0);
  EXPECT_EQ(cli->send(b, 0), 1);
  delete b;
  delete snd;
}

TEST(CeConnQueueLimit, Setting) {
  struct Case {
    const char* env;  // nullptr: unset
    uint32_t want;
  } cases[] = {
      {nullptr, kCeConnQueueMaxDefault},
      {"1000000", 1000000},
      {"0", kCeConnQueueMaxDefault},
      {"4MB", kCeConnQueueMaxDefault},
      {"-5", kCeConnQueueMaxDefault},
      {"99999999999", GenPool::kMaxQueueSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    if (c.env)
      setenv("GW_CONN_QUEUE_MAX", c.env, 1);
    else
      unsetenv("GW_CONN_QUEUE_MAX");
    EXPECT_EQ(ceConnQueueMax(), c.want);
  }
  unsetenv("GW_CONN_QUEUE_MAX");
}

TEST_F(CeConnTest, AcceptBacksOffWhenOutOfDescriptors) {
  uint16_t port = listen();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The sanitizer's type checks need descriptors of their own on a miss
    // of their cache: let them see the loop's and the pause's calls before
    // a peer is there and the descriptors run out.
    server->mSensorRdFd->mDisable();
    server->mSensorRdFd->mEnable();
    ceRunFor(5);
    int fd = ceConnectTo(port);
    if (fd < 0) _exit(10);
    struct rlimit old, tight;
    getrlimit(RLIMIT_NOFILE, &old);
    int probe = dup(0);
    close(probe);
    tight = old;
    tight.rlim_cur = (rlim_t)probe;  // the next descriptor is refused
    setrlimit(RLIMIT_NOFILE, &tight);
    // The refused accept pauses the listener (read interest off, a timer to
    // try again) for a while, again each time descriptors are still short:
    // waited for, not sampled after a fixed time.
    int paused = ceRunUntil([&] { return server->mSensorTimer != nullptr && server->mSensorRdFd->mEnabled == 0; }, 2000);
    setrlimit(RLIMIT_NOFILE, &old);
    bool taken = ceRunUntil([&] { return ent->authConnArray->mGetHoldNum() == 1; }, 2000);
    _exit(paused && taken ? 0 : 11 + paused);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CeAuth, RecordLayout) {
  CeAuthRecord r{0x01060200, 1, 0x12345678, 0xDEADBEEF};
  uint8_t b[kCeAuthLen];
  ceAuthPack(r, b);
  const uint8_t want[kCeAuthLen] = {1, 6, 2, 0, 0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78, 0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(std::memcmp(b, want, sizeof(want)), 0);
  CeAuthRecord back;
  ceAuthUnpack(b, &back);
  EXPECT_EQ(std::memcmp(&back, &r, sizeof(r)), 0);
}

// How a case lays out the multiplier file.
enum class MultFile { None, Plain, Link, SecondName, Fifo, OtherOwner, Folder };

// Lays out /GW/config/auth_mult of root as `put` says, with text and mode.
void putMultFile(CeTestRoot& root, MultFile put, const char* text, mode_t mode) {
  const std::string path = root.path() + "/GW/config/auth_mult";
  const std::string real = root.path() + "/GW/config/real_mult";
  ::rmdir(path.c_str());
  for (const std::string& f : {path, real}) ::unlink(f.c_str());
  gwSetTrustedOwner(static_cast<uid_t>(-1));
  switch (put) {
    case MultFile::None:
      return;
    case MultFile::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), mode), 0);
      return;
    case MultFile::Folder:
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      return;
    case MultFile::Link:
    case MultFile::SecondName:
      root.writeFile("GW/config/real_mult", text);
      ASSERT_EQ(::chmod(real.c_str(), mode), 0);
      ASSERT_EQ(put == MultFile::Link ? ::symlink(real.c_str(), path.c_str()) : ::link(real.c_str(), path.c_str()), 0);
      return;
    case MultFile::Plain:
    case MultFile::OtherOwner:
      root.writeFile("GW/config/auth_mult", text);
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
      if (put == MultFile::OtherOwner) {
        // Only root can give a file away; another user demands an owner
        // other than itself instead (the seam acts under a test root).
        if (::geteuid() == 0)
          ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        else
          gwSetTrustedOwner(::geteuid() == 65534 ? 65533 : 65534);
      }
      return;
  }
}

// Runs fn with standard error in the file errPath; what it wrote there.
std::string stderrOf(const std::string& errPath, const std::function<void()>& fn) {
  std::fflush(stderr);
  int saved = ::dup(2);
  int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (saved < 0 || fd < 0) {
    ADD_FAILURE() << "standard error not redirected";
    return "";
  }
  ::dup2(fd, 2);
  ::close(fd);
  fn();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return gwtest::readFile(errPath);
}

// Where the multiplier comes from, and that only a missing file lets the
// built-in default be used: a setting that is there but cannot be used
// leaves no multiplier in force (every received record refused), logged and
// told on standard error with what is wrong, never with the value.
TEST(CeAuth, MultiplierIsTakenOnlyFromAUsableSetting) {
  CeTestRoot root;
  const std::string logPath = root.path() + "/auth.log";
  const std::string errPath = root.path() + "/auth.err";
  gwtest::SavedLog savedLog;
  savedLog.redirect(logPath, LOG_CRIT | LOG_WARN | ulog::FILE);
  const char* kWarn = "built-in default in use";
  const char* kNone = "no authentication multiplier in force";
  struct Case {
    const char* what;
    const char* env;  // null: unset
    MultFile put;
    const char* file;
    mode_t mode;
    CeAuthMultFrom from;
    uint32_t mult;     // in force (Refused: none)
    const char* why;   // part of the reason of a refusal
  } cases[] = {
      {"nothing set", nullptr, MultFile::None, nullptr, 0600, CeAuthMultFrom::Default, kCeAuthDefaultMult, nullptr},
      {"variable", "12345", MultFile::None, nullptr, 0600, CeAuthMultFrom::Env, 12345, nullptr},
      {"variable before the file", "0x10001", MultFile::Plain, "77", 0600, CeAuthMultFrom::Env, 0x10001, nullptr},
      {"file 0600", nullptr, MultFile::Plain, "0x2f\n", 0600, CeAuthMultFrom::File, 0x2f, nullptr},
      {"file 0400", nullptr, MultFile::Plain, "0x2f\n", 0400, CeAuthMultFrom::File, 0x2f, nullptr},
      {"variable 0", "0", MultFile::None, nullptr, 0600, CeAuthMultFrom::Refused, 0,
       "GW_AUTH_MULT is not a valid multiplier"},
      {"variable not a number", "12x", MultFile::None, nullptr, 0600, CeAuthMultFrom::Refused, 0,
       "GW_AUTH_MULT is not a valid multiplier"},
      {"file not a number", nullptr, MultFile::Plain, "junk4242", 0600, CeAuthMultFrom::Refused, 0,
       "auth_mult holds no valid multiplier"},
      {"group may write", nullptr, MultFile::Plain, "4242", 0620, CeAuthMultFrom::Refused, 0,
       "auth_mult refused (mode 0620"},
      {"others may write", nullptr, MultFile::Plain, "4242", 0602, CeAuthMultFrom::Refused, 0,
       "auth_mult refused (mode 0602"},
      {"group may read", nullptr, MultFile::Plain, "4242", 0640, CeAuthMultFrom::Refused, 0,
       "auth_mult refused (mode 0640"},
      {"others may read", nullptr, MultFile::Plain, "4242", 0604, CeAuthMultFrom::Refused, 0,
       "auth_mult refused (mode 0604"},
      {"mode 0644", nullptr, MultFile::Plain, "4242", 0644, CeAuthMultFrom::Refused, 0, "auth_mult refused (mode 0644"},
      {"a symbolic link", nullptr, MultFile::Link, "4242", 0600, CeAuthMultFrom::Refused, 0,
       "auth_mult refused (a symbolic link"},
      {"a second name", nullptr, MultFile::SecondName, "4242", 0600, CeAuthMultFrom::Refused, 0,
       "auth_mult refused (has 2 hard links"},
      {"another user's", nullptr, MultFile::OtherOwner, "4242", 0600, CeAuthMultFrom::Refused, 0,
       "auth_mult refused (owned by uid"},
      {"a FIFO", nullptr, MultFile::Fifo, nullptr, 0600, CeAuthMultFrom::Refused, 0,
       "auth_mult refused (not a regular file"},
      {"a folder", nullptr, MultFile::Folder, nullptr, 0700, CeAuthMultFrom::Refused, 0,
       "auth_mult refused (not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.env)
      setenv("GW_AUTH_MULT", c.env, 1);
    else
      unsetenv("GW_AUTH_MULT");
    putMultFile(root, c.put, c.file, c.mode);
    const bool refused = c.from == CeAuthMultFrom::Refused;

    // The reading itself: changes and logs nothing.
    ASSERT_TRUE(truncate(logPath.c_str(), 0) == 0 || errno == ENOENT);
    CeAuthMultLoad load = ceAuthLoadMultiplier();
    EXPECT_EQ(load.from, c.from);
    EXPECT_EQ(load.mult, c.mult);
    if (refused) {
      EXPECT_NE(load.why.find(c.why), std::string::npos) << load.why;
    } else {
      EXPECT_EQ(load.why, "");
    }
    EXPECT_EQ(load.why.find("4242"), std::string::npos) << load.why;
    EXPECT_EQ(gwtest::readFile(logPath), "");

    // The first reading of a process: in force, or none.
    ceAuthForgetMultiplier();
    std::string why = "stale";
    const std::string err = stderrOf(errPath, [&] { EXPECT_EQ(ceAuthInitMultiplier(&why), refused ? 0 : 1); });
    EXPECT_EQ(ceAuthMultiplierInForce(), refused ? 0 : 1);
    EXPECT_EQ(why, load.why);
    EXPECT_EQ(err, "");  // the start-up frame tells it
    std::string log = gwtest::readFile(logPath);
    EXPECT_EQ(gwtest::countOf(log, kWarn), c.from == CeAuthMultFrom::Default ? 1 : 0) << log;
    EXPECT_EQ(gwtest::countOf(log, kNone), refused ? 1 : 0) << log;
    if (refused) {
      EXPECT_NE(log.find(c.why), std::string::npos) << log;
      // No record is accepted, not even one made with the public default.
      CeAuthRecord rec{0x01060200, 1, 0, 0x01060200u * kCeAuthDefaultMult};
      struct sockaddr_storage peer {};
      peer.ss_family = AF_INET;
      char reason[160] = "";
      EXPECT_EQ(ceAuthCheck(rec, &peer, reason, sizeof reason), 0);
      EXPECT_STREQ(reason, kNone);
    } else {
      EXPECT_EQ(ceAuthMultiplier(), c.mult);
      EXPECT_EQ(ceAuthAccessId(3), 3u * c.mult);
    }
    // The value nowhere in the lines' texts (a time stamp's fraction may
    // hold the same digits).
    std::string texts;
    for (size_t at = 0; at < log.size();) {
      const size_t nl = std::min(log.find('\n', at), log.size());
      const size_t sp = log.find(' ', at);
      if (sp != std::string::npos && sp < nl) texts += log.substr(sp, nl - sp) + "\n";
      at = nl + 1;
    }
    EXPECT_EQ(texts.find("4242"), std::string::npos) << log;

    // A process that reads it on first use tells a refusal on standard error.
    ceAuthForgetMultiplier();
    const std::string lazyErr = stderrOf(errPath, [] { ceAuthMultiplier(); });
    if (refused) {
      EXPECT_NE(lazyErr.find(c.why), std::string::npos) << lazyErr;
      EXPECT_NE(lazyErr.find("no block record is accepted"), std::string::npos) << lazyErr;
    } else {
      EXPECT_EQ(lazyErr, "");
    }
    EXPECT_EQ(lazyErr.find("4242"), std::string::npos) << lazyErr;
  }
  putMultFile(root, MultFile::None, nullptr, 0);
  savedLog.restore();
  unsetenv("GW_AUTH_MULT");
  ceAuthForgetMultiplier();
  ceAuthReloadMultiplier();
}

// A reading again replaces the value in force only with a usable one: a
// refused setting keeps it and says why; a missing file means the default.
TEST(CeAuth, ReloadKeepsTheMultiplierInForceWhenRefused) {
  CeTestRoot root;
  const std::string logPath = root.path() + "/auth.log";
  gwtest::SavedLog savedLog;
  savedLog.redirect(logPath, LOG_CRIT | LOG_WARN | ulog::FILE);
  unsetenv("GW_AUTH_MULT");
  putMultFile(root, MultFile::Plain, "0x2f\n", 0600);
  ASSERT_EQ(ceAuthReloadMultiplier(), 1);
  ASSERT_EQ(ceAuthMultiplier(), 0x2fu);
  struct Step {
    const char* what;
    const char* env;
    MultFile put;
    const char* file;
    mode_t mode;
    int taken;
    uint32_t mult;      // in force afterwards
    const char* logged;
  } steps[] = {
      {"mode 0644", nullptr, MultFile::Plain, "0x99", 0644, 0, 0x2f, "auth_mult refused (mode 0644"},
      {"a symbolic link", nullptr, MultFile::Link, "0x99", 0600, 0, 0x2f, "auth_mult refused (a symbolic link"},
      {"a FIFO", nullptr, MultFile::Fifo, nullptr, 0600, 0, 0x2f, "auth_mult refused (not a regular file"},
      {"variable not a number", "12x", MultFile::None, nullptr, 0600, 0, 0x2f, "GW_AUTH_MULT is not a valid"},
      {"a new usable file", nullptr, MultFile::Plain, "0x31", 0600, 1, 0x31, nullptr},
      {"no file", nullptr, MultFile::None, nullptr, 0600, 1, kCeAuthDefaultMult, "built-in default in use"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.env)
      setenv("GW_AUTH_MULT", s.env, 1);
    else
      unsetenv("GW_AUTH_MULT");
    putMultFile(root, s.put, s.file, s.mode);
    ASSERT_TRUE(truncate(logPath.c_str(), 0) == 0 || errno == ENOENT);
    EXPECT_EQ(ceAuthReloadMultiplier(), s.taken);
    EXPECT_EQ(ceAuthMultiplierInForce(), 1);
    EXPECT_EQ(ceAuthMultiplier(), s.mult);
    const std::string log = gwtest::readFile(logPath);
    if (s.logged) {
      EXPECT_NE(log.find(s.logged), std::string::npos) << log;
    }
    EXPECT_EQ(gwtest::countOf(log, "the authentication multiplier in force is kept"), s.taken ? 0 : 1) << log;
  }
  savedLog.restore();
  unsetenv("GW_AUTH_MULT");
  ceAuthReloadMultiplier();
}

TEST_F(CeConnTest, AcceptedConnectionIsFoundFirstAndQuietDeletion) {
  uint16_t port = listen();
  CeEntity* peer = new CeEntity(kCallb0, kSys1, 128000, 3, 40080, 2048);
  peer->stateChangedCb = onState;
  CeConn* peerServer = peer->serverInitialize("127.0.0.1", 0, 0, 2);
  ASSERT_NE(peerServer, nullptr);
  // Both sides request a connection to each other before either has
  // accepted the other's (once the peer holds the accepted connection from
  // this entity it would refuse to request one of its own).
  CeConn* mine = ent->requestConnection(kCallb0, "127.0.0.1", peerServer->portNum, nullptr, 0, 0, 2);
  ASSERT_NE(mine, nullptr);
  CeConn* back = peer->requestConnection(kTolv0, "127.0.0.1", port, nullptr, 0, 0, 2);
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(ceRunUntil([&] { return mine->state == CeCONNECTED && ent->findConn(kCallb0) != mine; }, 2000));
  CeConn* found = ent->findConn(kCallb0);
  EXPECT_EQ(found->choice, CeGSERVER);
  EXPECT_EQ(ent->findConn(kCallb0, 0), found);
  // A quiet deletion (notify 0) is not reported to the state callback.
  int destroyedBefore = 0;
  for (auto& e : gEvents) destroyedBefore += e.state == CeDESTROYED && e.conn == mine;
  ent->requestDisConn(mine);
  int destroyedAfter = 0;
  for (auto& e : gEvents) destroyedAfter += e.state == CeDESTROYED && e.conn == mine;
  EXPECT_EQ(destroyedAfter, destroyedBefore);
  EXPECT_EQ(ent->findConn(kCallb0), found);
  ceConnDelete(peerServer);
  delete peer;
}

namespace {
// A program's usual state callback: a lost connection is requested again at
// once. During the entity's own teardown every such request must fail.
int gReRequests = 0;
std::vector<CeConn*> gReRequested;
uint16_t gReRequestPort = 0;
void reRequestOnDestroy(CeEntity* e, CeConn* c, int state) {
  if (state != CeDESTROYED || ++gReRequests > 5) return;  // bounded even when refused never
  gReRequested.push_back(e->requestConnection(c->remoteEntId, "127.0.0.1", gReRequestPort, nullptr, 0, 0, 2));
}
}  // namespace

TEST_F(CeConnTest, EntityTeardownEndsWhenTheCallbackRequestsAgain) {
  gReRequests = 0;
  gReRequested.clear();
  gReRequestPort = gwtest::freePort();  // nobody listens: clients stay connecting
  CeEntity* e = new CeEntity(kCallb0, kSys1, 128000, 3, 40080, 2048);
  e->stateChangedCb = reRequestOnDestroy;
  ASSERT_NE(e->requestConnection(kTolv0, "127.0.0.1", gReRequestPort, nullptr, 0, 0, 2), nullptr);
  ASSERT_NE(e->requestConnection(kCallb0, "", 0, nullptr, 0, 0, 2), nullptr);  // the loopback
  ceRunFor(30);
  delete e;
  // Both connections were reported destroyed and neither came back.
  EXPECT_EQ(gReRequests, 2);
  ASSERT_EQ(gReRequested.size(), 2u);
  for (CeConn* c : gReRequested) EXPECT_EQ(c, nullptr);
  ceRunFor(20);  // no timer of a vanished connection runs
}

namespace {
// A stand-in name lookup that counts its calls and answers 127.0.0.2 for the
// fixture's second system, or fails every lookup.
int gLookups = 0;
bool gLookupFails = false;
int countingResolver(const char* host, std::vector<struct sockaddr_storage>* out) {
  ++gLookups;
  if (gLookupFails || std::string(host) != "127.0.0.2") return 0;
  struct sockaddr_storage ss;
  std::memset(&ss, 0, sizeof(ss));
  struct sockaddr_in* a = reinterpret_cast<struct sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(0x7F000002);
  out->push_back(ss);
  return 1;
}
struct sockaddr_storage peerAt(const char* ip) {
  struct sockaddr_storage ss;
  std::memset(&ss, 0, sizeof(ss));
  struct sockaddr_in* a = reinterpret_cast<struct sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a->sin_addr);
  return ss;
}
}  // namespace

TEST(CeAuthHost, RecordsAreCheckedFromTheCacheWithoutLookups) {
  struct Case {
    const char* name;
    bool lookupFails;
    bool accepted;  // a block of system 2 from 127.0.0.2
  } cases[] = {
      {"host resolves", false, true},
      {"host cannot be resolved", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CeTestRoot root;
    gLookups = 0;
    gLookupFails = c.lookupFails;
    ceAuthHostSetResolver(countingResolver);
    gwSetClock(gwManualClock);
    gwManualClockSet(100000, 0);
    {
      // Making the entity resolves the map's other system once.
      CeEntity e(entOf(kSys1, kBlkTolv, 0), kSys1, 128000, 3, 40080, 2048);
      EXPECT_EQ(gLookups, 1);
      uint32_t kesto2 = entOf(kSys2, kBlkKesto, 0);
      CeAuthRecord rec{kesto2, kSys2, 0, ceAuthAccessId(kesto2)};
      struct sockaddr_storage fromHost = peerAt("127.0.0.2");
      struct sockaddr_storage fromOther = peerAt("127.0.0.9");
      char why[160];
      for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(ceAuthCheck(rec, &fromHost, why, sizeof(why)), c.accepted ? 1 : 0);
        EXPECT_EQ(ceAuthCheck(rec, &fromOther, why, sizeof(why)), 0);
      }
      EXPECT_EQ(gLookups, 1);
      // Own-system blocks are checked against loopback and the local
      // addresses, never by name.
      uint32_t callb = entOf(kSys1, kBlkCallb, 0);
      CeAuthRecord own{callb, kSys1, 0, ceAuthAccessId(callb)};
      struct sockaddr_storage lo = peerAt("127.0.0.1");
      EXPECT_EQ(ceAuthCheck(own, &lo, why, sizeof(why)), 1);
      EXPECT_EQ(gLookups, 1);
      // Once the cache is old, the next check looks the name up once more.
      gwManualClockAdvanceMs((kCeAuthHostRefreshSec + 1) * 1000);
      gLookupFails = false;
      EXPECT_EQ(ceAuthCheck(rec, &fromHost, why, sizeof(why)), 1);
      EXPECT_EQ(ceAuthCheck(rec, &fromHost, why, sizeof(why)), 1);
      EXPECT_EQ(gLookups, 2);
    }
    gwSetClock(nullptr);
    ceAuthHostSetResolver(nullptr);
    ceAuthHostReset();
  }
}

// Every block writes its own entity id into a message's src: on each kind of
// connection a message that names anybody but the connection's entity (the
// authenticated client, the block asked for, the own entity on the
// loopback) never reaches a handler. The connection's burst of them is
// logged, a flood adds no line until the connection ends, which logs the
// count, and the connection and the messages that name the right sender go
// on.
TEST_F(CeConnTest, MessageNamingAnotherSenderIsDroppedBeforeItsHandler) {
  const std::string logPath = root->path() + "/src.log";
  gwtest::SavedLog savedLog;
  savedLog.redirect(logPath, LOG_MAJ | ulog::FILE);
  const std::string kLine = "[CeConn::srcIsPeer]";
  enum Kind { kAccepted, kClient, kLoop };
  struct Case {
    const char* name;
    Kind kind;
    uint32_t peer;
  };
  const Case cases[] = {{"accepted", kAccepted, kCallb0}, {"client", kClient, kCallb0}, {"loopback", kLoop, kTolv0}};
  uint16_t port = listen();
  ASSERT_NE(port, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gGot.clear();
    gEvents.clear();
    ASSERT_TRUE(truncate(logPath.c_str(), 0) == 0 || errno == ENOENT);
    CeConn* conn = nullptr;
    int raw = -1;
    if (c.kind == kAccepted) {
      raw = client(port);
      writeAll(raw, ceAuthBytes(c.peer));
      ASSERT_TRUE(waitState(CeCONNECTED, 1));
      conn = ent->findConn(c.peer);
    } else if (c.kind == kClient) {
      uint16_t peerPort = 0;
      int l = gwtest::listenLoopback(&peerPort);
      ASSERT_GE(l, 0);
      fds.push_back(l);
      conn = ent->requestConnection(c.peer, "127.0.0.1", peerPort, nullptr, 0, 0, 2);
      ASSERT_NE(conn, nullptr);
      ASSERT_TRUE(waitState(CeCONNECTED, 1));
      raw = accept(l, nullptr, nullptr);
      ASSERT_GE(raw, 0);
      fds.push_back(raw);
      ASSERT_EQ(ceReadN(raw, kCeAuthLen, 1000).size(), kCeAuthLen);
    } else {
      conn = ent->requestLoopConn(0, 2);
      ASSERT_NE(conn, nullptr);
      ASSERT_TRUE(waitState(CeCONNECTED, 1));
    }
    ASSERT_NE(conn, nullptr);
    std::unique_ptr<CeMsgBuf> b(new CeMsgBuf());
    auto sendAs = [&](uint32_t src, const std::string& body) {
      if (raw >= 0) {
        writeAll(raw, ceFrame(0x06060001, body, src, kTolv0));
        return;
      }
      b->head = CeMsgHead();
      b->head.bodyLen = (uint32_t)body.size();
      b->head.msgId = 0x06060001;
      b->head.src = src;
      b->head.dest = kTolv0;
      std::memcpy(b->body, body.data(), body.size());
      EXPECT_EQ(conn->send(b.get(), 0), 1);
    };
    // Another block, the same block of another system, another instance of
    // it; src 0 (a cleared header, as the OAM replies have) names nobody
    // and is let through.
    const uint32_t forged[] = {entOf(kSys1, kBlkCfgb, 0), (c.peer & 0x00FFFFFFu) | kSys2 << 24, c.peer ^ 1,
                               c.peer ^ 0x100};
    sendAs(c.peer, "good 1");
    for (int i = 0; i < 25; ++i)
      for (uint32_t f : forged) sendAs(f, "forged");
    sendAs(0, "no src");
    sendAs(c.peer, "good 2");
    ASSERT_TRUE(waitGot(3));
    ceRunFor(20);
    ASSERT_EQ(gGot.size(), 3u);
    EXPECT_EQ(gGot[0].body, "good 1");
    EXPECT_EQ(gGot[1].body, "no src");
    EXPECT_EQ(gGot[2].body, "good 2");
    EXPECT_EQ(gGot[2].conn, conn);
    EXPECT_EQ(conn->state, CeCONNECTED);
    EXPECT_EQ(conn->foreignSrcDrops, 100u);
    std::string log = gwtest::readFile(logPath);
    EXPECT_EQ(gwtest::countOf(log, kLine), (int)kULogLimitBurst) << log;
    EXPECT_EQ(gwtest::countOf(log, "\n"), (int)kULogLimitBurst) << log;
    char first[160];
    std::snprintf(first, sizeof(first), "msgId(6060001) src(%x) is not the connection's entity(%x)", forged[0],
                  c.peer);
    EXPECT_NE(log.find(first), std::string::npos) << log;
    // Another kind after the flood on the same connection (a handler's
    // refusal) has a burst of its own.
    EXPECT_EQ(conn->refuseMsg(LOG_MAJ, ULOG_SITE("CeConn test: refusals after a flood of drops")), 1);
    EXPECT_EQ(conn->logLimit.kinds(), 2u);
    // The end of the connection gives the count, once.
    ceConnDelete(conn);
    log = gwtest::readFile(logPath);
    char counted[120];
    std::snprintf(counted, sizeof counted, "CeConn entity(%x)", c.peer);
    EXPECT_EQ(gwtest::countOf(log, std::string(": ") + std::to_string(100 - kULogLimitBurst) +
                                       " log lines suppressed until its end"),
              1)
        << log;
    EXPECT_EQ(gwtest::countOf(log, counted), 1) << log;
    EXPECT_EQ(gwtest::countOf(log, "\n"), (int)kULogLimitBurst + 1) << log;
  }
  savedLog.restore();
}

// A connection whose queue or buffers cannot all be had is not made, and
// what it had taken is given back: the test build's leak checker fails the
// run on any rest.
TEST(CeConnInit, FailedAllocationGivesBackWhatWasTaken) {
  ceTestWorld();
  // The zero-filled allocations in their order: the queue's ring (when
  // there is a queue), then the write and the read body.
  struct Case {
    uint32_t queueLen;
    int skip;  // successful zero-filled allocations before the failing one
  } cases[] = {{0, 0}, {0, 1}, {4096, 0}, {4096, 1}, {4096, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.queueLen) + "/" + std::to_string(c.skip));
    genZeroFailAfter(c.skip);
    EXPECT_THROW(new CeConn(nullptr, kCallb0, "127.0.0.1", 0, CeCLIENT, c.queueLen, 3, 1024, 1024, 0, kCeIPv4),
                 std::bad_alloc);
    genZeroFailAfter(-1);
  }
  // Without a failure the same connection is made.
  CeConn* ok = new CeConn(nullptr, kCallb0, "127.0.0.1", 0, CeCLIENT, 4096, 3, 1024, 1024, 0, kCeIPv4);
  ASSERT_NE(ok->mRdMsg, nullptr);
  ASSERT_NE(ok->OutgoingMsgs, nullptr);
  ceConnDelete(ok);
}

// A listener of the test, on an IPv4 or IPv6 loopback address, whose
// accepted sockets are watched from the loop: the bytes each received and
// whether it has been closed.
struct WatchedListener {
  struct Peer {
    int fd;
    std::string got;
    bool closed;
  };
  int fd = -1;
  uint16_t port = 0;
  std::vector<Peer> peers;
  explicit WatchedListener(const char* host) {
    struct sockaddr_storage a;
    std::memset(&a, 0, sizeof a);
    socklen_t len = sizeof(struct sockaddr_in);
    auto* in = reinterpret_cast<struct sockaddr_in*>(&a);
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&a);
    if (inet_pton(AF_INET, host, &in->sin_addr) == 1) {
      in->sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, host, &in6->sin6_addr) == 1) {
      in6->sin6_family = AF_INET6;
      len = sizeof(struct sockaddr_in6);
    } else {
      return;
    }
    fd = socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len) != 0) {
      if (fd >= 0) close(fd);
      fd = -1;
      return;
    }
    port = ntohs(a.ss_family == AF_INET ? in->sin_port : in6->sin6_port);
  }
  ~WatchedListener() {
    for (auto& p : peers) close(p.fd);
    if (fd >= 0) close(fd);
  }
  // Takes what is there now: new connections, bytes, closes.
  void poll() {
    for (int s; (s = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
      peers.push_back(Peer{s, "", false});
    for (auto& p : peers) {
      while (!p.closed) {
        char buf[256];
        ssize_t n = read(p.fd, buf, sizeof buf);
        if (n > 0) {
          p.got.append(buf, (size_t)n);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        p.closed = true;  // end of stream or reset
      }
    }
  }
  int closedUnwritten() const {
    int k = 0;
    for (const auto& p : peers) k += p.closed && p.got.empty();
    return k;
  }
};

namespace {

// The owner a test demands, back to the rule when the test ends.
struct OwnerDemand {
  ~OwnerDemand() { gwSetPeerOwnerDemanded(static_cast<uid_t>(-1)); }
};

}  // namespace

// Under the test root, a listener of this process stands for a user other
// than the one demanded: the client writes nothing to it, logs the refusal
// once, and retries until the owner demanded is the listener's.
TEST_F(CeConnTest, ClientWritesItsRecordOnlyToASocketOfTheOwnerDemanded) {
  const std::string logPath = root->path() + "/owner.log";
  gwtest::SavedLog savedLog;
  savedLog.redirect(logPath, LOG_MAJ | ulog::FILE);
  OwnerDemand demand;
  const uid_t me = geteuid(), other = me == 65534 ? 65533 : 65534;
  const std::string kLine = "[CeConn::peerOwner]";
  struct Case {
    const char* name;
    const char* host;
    uint32_t mode;
  } cases[] = {{"IPv4", "127.0.0.1", kCeIPv4}, {"IPv6", "::1", kCeIPv6}, {"either family", "127.0.0.1", kCeIPvAny}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedListener l(c.host);
    if (l.fd < 0 && c.mode == kCeIPv6) {
      std::printf("left out (no IPv6 loopback): %s\n", c.name);
      continue;
    }
    ASSERT_GE(l.fd, 0);
    ASSERT_TRUE(truncate(logPath.c_str(), 0) == 0 || errno == ENOENT);
    gEvents.clear();
    gwSetPeerOwnerDemanded(other);
    CeConn* conn = ent->requestConnection(kCallb0, c.host, l.port, nullptr, 0, 0, c.mode);
    ASSERT_NE(conn, nullptr);
    // Closed unwritten, and tried again (after the refused connect's pause).
    ASSERT_TRUE(ceRunUntil(
        [&] {
          l.poll();
          return l.closedUnwritten() >= 2;
        },
        15000));
    for (const auto& p : l.peers) EXPECT_EQ(gwtest::hexOf(p.got), "");
    EXPECT_EQ(countState(CeCONNECTED), 0);
    EXPECT_EQ(conn->state, CeINITIALIZED);
    std::string log = gwtest::readFile(logPath);
    EXPECT_EQ(gwtest::countOf(log, kLine), 1) << log;
    const std::string first = "entity(" + [] {
      char b[16];
      std::snprintf(b, sizeof b, "%x", kCallb0);
      return std::string(b);
    }() + ") port(" + std::to_string(l.port) + "): the socket there belongs to uid " + std::to_string(me) + ",";
    EXPECT_NE(log.find(first), std::string::npos) << log;
    // The owner demanded is the listener's: the record is written to it.
    gwSetPeerOwnerDemanded(me);
    ASSERT_TRUE(waitState(CeCONNECTED, 1, 15000));
    ASSERT_TRUE(ceRunUntil(
        [&] {
          l.poll();
          return !l.peers.empty() && l.peers.back().got.size() >= kCeAuthLen;
        },
        5000));
    CeAuthRecord rec;
    ceAuthUnpack(reinterpret_cast<const uint8_t*>(l.peers.back().got.data()), &rec);
    EXPECT_EQ(rec.entId, kTolv0);
    EXPECT_EQ(rec.accessId, ceAuthAccessId(kTolv0));
    // Taken: the count of the refusals, once; the end adds nothing.
    log = gwtest::readFile(logPath);
    EXPECT_EQ(gwtest::countOf(log, kLine), 2) << log;
    EXPECT_NE(log.find("connects refused for the owner of the socket there"), std::string::npos) << log;
    ceConnDelete(conn);
    EXPECT_EQ(gwtest::countOf(gwtest::readFile(logPath), kLine), 2);
  }
  savedLog.restore();
}

namespace {

// A blocking IPv4 socket connected to host:port from the address local; -1
// on failure.
int connectFrom(const char* host, uint16_t port, const char* local) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in l {}, a {};
  l.sin_family = a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (s < 0 || inet_pton(AF_INET, local, &l.sin_addr) != 1 || inet_pton(AF_INET, host, &a.sin_addr) != 1 ||
      bind(s, reinterpret_cast<struct sockaddr*>(&l), sizeof l) != 0 ||
      connect(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

}  // namespace

// Under the test root, a peer socket of this process stands for a user
// other than the one demanded: each block listener (on "localhost" and on
// the own system's name) closes such a connection before its login record
// is read, though the record and the message after it are valid: no
// connection, no handler, no slot among those waiting for their record.
// The first refusal of a minute is logged with the port, the peer and the
// uid, the rest counted, also across a connection of the owner demanded
// that is taken; the count is logged once when the minute has run out or
// the listener ends. A connection gone before it is accepted has no owner
// found and is closed unread too.
TEST_F(CeConnTest, ListenersCloseConnectionsOfAnotherUserBeforeReadingTheirRecord) {
  const std::string logPath = root->path() + "/accepted.log";
  gwtest::SavedLog savedLog;
  savedLog.redirect(logPath, LOG_MAJ | ulog::FILE);
  OwnerDemand demand;
  const uid_t me = geteuid(), other = me == 65534 ? 65533 : 65534;
  struct Case {
    const char* name;
    const char* listenOn;  // the listener's host name
    const char* connectTo;
    const char* from;      // the peers' source address
  } cases[] = {
      {"localhost", "localhost", "127.0.0.1", "127.0.0.1"},
      {"the own system's name, from its address", kOwnHost, kOwnHost, kOwnHost},
  };
  const std::string login = ceAuthBytes(kCallb0) + ceFrame(0x06060001, "as CALLB", kCallb0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(truncate(logPath.c_str(), 0) == 0 || errno == ENOENT);
    gEvents.clear();
    gGot.clear();
    CeConn* srv = ent->serverInitialize(c.listenOn, 0, 0, kCeIPv4);
    ASSERT_NE(srv, nullptr);
    const std::string who =
        std::string("[CeConn::peerOwner] accepted on host(") + c.listenOn + ") port(" + std::to_string(srv->portNum) + "): ";
    auto refusedRun = [&](int n) {
      gwSetPeerOwnerDemanded(other);
      std::vector<int> peers;
      for (int i = 0; i < n; ++i) {
        int fd = connectFrom(c.connectTo, srv->portNum, c.from);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        writeAll(fd, login);
        peers.push_back(fd);
      }
      ASSERT_TRUE(ceRunUntil(
          [&] {
            for (int fd : peers)
              if (!ceSeesClose(fd, 1)) return false;
            return true;
          },
          3000));
    };
    refusedRun(3);
    EXPECT_EQ(countState(CeCONNECTED), 0);
    EXPECT_TRUE(gGot.empty());
    EXPECT_EQ(ent->findConn(kCallb0), nullptr);
    EXPECT_EQ(ent->authConnArray->mGetHoldNum(), 0);
    std::string log = gwtest::readFile(logPath);
    EXPECT_EQ(gwtest::countOf(log, "[CeConn::peerOwner]"), 1) << log;
    EXPECT_NE(log.find(who + "a connection from " + c.from + "/"), std::string::npos) << log;
    EXPECT_NE(log.find(" whose socket belongs to uid " + std::to_string(me) +
                       ", not to root or this user: closed before anything it sent was read"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Auth"), std::string::npos) << log;
    // A connection of the owner demanded logs in and is served; the run's
    // count, once.
    gwSetPeerOwnerDemanded(me);
    int mine = connectFrom(c.connectTo, srv->portNum, c.from);
    ASSERT_GE(mine, 0);
    fds.push_back(mine);
    writeAll(mine, login);
    ASSERT_TRUE(waitGot(1)) << gwtest::readFile(logPath);
    EXPECT_EQ(gGot[0].body, "as CALLB");
    EXPECT_EQ(countState(CeCONNECTED), 1);
    log = gwtest::readFile(logPath);
    const std::string count = who + "accepted connections refused for their owner: ";
    EXPECT_EQ(gwtest::countOf(log, count), 0) << log;
    // A new run in the same minute: no first line again; the count of
    // both runs when the listener ends.
    refusedRun(2);
    EXPECT_EQ(gwtest::countOf(gwtest::readFile(logPath), "closed before anything it sent was read"), 1);
    ceConnDelete(srv);
    log = gwtest::readFile(logPath);
    EXPECT_EQ(gwtest::countOf(log, count + "4 log lines suppressed until its end"), 1) << log;
    EXPECT_EQ(gwtest::countOf(log, "[CeConn::peerOwner]"), 2) << log;
    EXPECT_EQ(gGot.size(), 1u);
    ceConnDelete(ent->findConn(kCallb0));
  }
  // A connection whose record came with its close, or with a reset, before
  // it was accepted: nobody is left at the other end to ask about, and
  // nothing it sent is read.
  gwSetPeerOwnerDemanded(me);
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    ASSERT_EQ(truncate(logPath.c_str(), 0), 0);
    gEvents.clear();
    gGot.clear();
    CeConn* srv = ent->serverInitialize("localhost", 0, 0, kCeIPv4);
    ASSERT_NE(srv, nullptr);
    int fd = connectFrom("127.0.0.1", srv->portNum, "127.0.0.1");
    ASSERT_GE(fd, 0);
    writeAll(fd, login);
    struct linger now = {1, 0};
    if (reset) {
      ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
    }
    close(fd);
    ASSERT_TRUE(ceRunUntil(
        [&] { return gwtest::readFile(logPath).find("whose socket has no owner found") != std::string::npos; }, 3000))
        << gwtest::readFile(logPath);
    EXPECT_EQ(gwtest::countOf(gwtest::readFile(logPath), "closed before anything it sent was read"), 1);
    EXPECT_EQ(countState(CeCONNECTED), 0);
    EXPECT_TRUE(gGot.empty());
    EXPECT_EQ(ent->authConnArray->mGetHoldNum(), 0);
    ceConnDelete(srv);
  }
  savedLog.restore();
}

// A connection's limiters stay listed while a count is untold, also for
// lines after it was destroyed (a send refused as not connected): the
// object's deletion ends them, so that the loop's next pass touches no
// freed memory (ASan). A listener's limiter of owner refusals the same.
TEST_F(CeConnTest, LimitersListedAfterTheEndGoWithTheConnection) {
  uLogLimitSitesReset();
  const std::string logPath = root->path() + "/freed.log";
  gwtest::SavedLog savedLog;
  savedLog.redirect(logPath, LOG_MAJ | ulog::FILE);
  {
    CeConnGuard guard;  // the connection is freed when it ends
    CeConn* c = ent->requestConnection(kCallb0, "127.0.0.1", 1, nullptr, 0, 0, 2);
    ASSERT_NE(c, nullptr);
    ceConnDelete(c);
    ASSERT_EQ(c->state, CeDESTROYED);
    static CeMsgBuf buf;
    std::memset(&buf.head, 0, sizeof buf.head);
    for (uint32_t i = 0; i < kULogLimitBurst + 3; i++) EXPECT_EQ(c->send(&buf, 0), 0);
    EXPECT_EQ(c->logLimit.suppressed(), 3u);
    c->ownerLog.setRate(1, 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(c->ownerLog.admit(LOG_MAJ, APP), i == 0);
    EXPECT_GT(uLogLimitTellDue(), 0);
  }
  EXPECT_EQ(uLogLimitTellDue(), -1);
  EXPECT_EQ(gwtest::countOf(gwtest::readFile(logPath), "ERROR:not CONNECTED"), (int)kULogLimitBurst);
  savedLog.restore();
}

namespace {

}  // namespace

// A listener whose name does not resolve (in its map's IP version) is
// opened nowhere: not on the unspecified address at a port the kernel
// picks, which would let any host reach it. The connection stays, not
// listening, with the reason its report gives; each try looks the name up
// again and fails the same way. A name that resolves, and the empty name
// (every address, asked for as such), still listen.
TEST_F(CeConnTest, AListenerWhoseNameDoesNotResolveIsOpenedNowhere) {
  struct Case {
    const char* name;
    const char* host;
    uint32_t mode;
    const char* why;  // null: it listens
  } cases[] = {
      {"no such name, IPv4", "no-such-host.invalid", kCeIPv4,
       "no-such-host.invalid does not resolve to an IPv4 address: "},
      {"no such name, IPv6", "no-such-host.invalid", kCeIPv6,
       "no-such-host.invalid does not resolve to an IPv6 address: "},
      {"no such name, either version", "no-such-host.invalid", kCeIPvAny,
       "no-such-host.invalid does not resolve to an address: "},
      {"an IPv4 address in an IPv6 map", "127.0.0.1", kCeIPv6, "127.0.0.1 does not resolve to an IPv6 address: "},
      {"an IPv4 address, IPv4", "127.0.0.1", kCeIPv4, nullptr},
      {"an IPv4 address, either version", "127.0.0.1", kCeIPvAny, nullptr},
      {"the empty name, IPv4", "", kCeIPv4, nullptr},
  };
  const std::vector<std::string> before = gwtest::listeningSocketsOf(::getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CeConn* srv = ent->serverInitializeKept(c.host, 0, static_cast<int>(c.mode));
    ASSERT_NE(srv, nullptr);
    const std::vector<std::string> now = gwtest::listeningSocketsOf(::getpid());
    if (c.why == nullptr) {
      EXPECT_EQ(srv->state, CeLISTENING);
      EXPECT_EQ(now.size(), before.size() + 1);
      EXPECT_STREQ(srv->openWhy, "");
      const int fd = ceConnectTo(srv->portNum);
      EXPECT_GE(fd, 0);
      if (fd >= 0) close(fd);
    } else {
      for (int attempt = 0; attempt < 2; attempt++) {  // the first try, then one again
        SCOPED_TRACE(attempt);
        if (attempt == 1) {
          EXPECT_EQ(srv->serverEstablish(), 0);
        }
        EXPECT_NE(srv->state, CeLISTENING);
        EXPECT_EQ(srv->fd, -1);
        EXPECT_EQ(srv->portNum, 0);
        EXPECT_EQ(srv->openErr, EADDRNOTAVAIL);
        EXPECT_EQ(std::string(srv->openWhy).rfind(c.why, 0), 0u) << srv->openWhy;
        EXPECT_EQ(gwtest::listeningSocketsOf(::getpid()), before);
      }
    }
    ceConnDelete(srv);
  }
}
