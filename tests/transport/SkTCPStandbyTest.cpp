// The stand-by server pool on loopback, with a world whose stand-by arrays
// are enabled: building groups over ranges of free ports, activation and
// the move of the member's sensor between the sets, accepting up to the
// limit and the return to the pool (rebound or kept open), refusals, a
// member that waits for its port, a failing accept, a rebind whose new
// socket gets another descriptor number, and the owner check of accepted
// connections.
#include <fcntl.h>

#include "SkTCPTestEnv.h"
#include "common/GwOwnerTables.h"

namespace {

using namespace tcpt;

// n consecutive ports that can be bound on 127.0.0.1 right now, 0 if none
// was found.
uint16_t freeRange(int n) {
  for (int attempt = 0; attempt < 50; attempt++) {
    uint16_t first = freePort();
    if (first == 0 || first + n - 1 > 65535) continue;
    bool ok = true;
    std::vector<int> fds;
    for (int k = 0; k < n && ok; k++) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      struct sockaddr_in a {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(first + k));
      ok = bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
      fds.push_back(fd);
    }
    for (int fd : fds) close(fd);
    if (ok) return first;
  }
  return 0;
}

bool listening(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on != 0;
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

SkTCPStIdConn* memberAt(SkTCPStIdInfo* g, int index) {
  SkTCPStIdUID::Entry* e = nullptr;
  if (!g->stUID->mFindEntry(index, &e)) return nullptr;
  return reinterpret_cast<SkTCPStIdConn*>(e->mExtra);
}

struct SkTCPStandbyTest : TcpTest {
  std::vector<int> peers;

  void SetUp() override {
    TcpTest::SetUp();
    ASSERT_EQ(SkWorld::init(0, 256, 64, 256, 64, 100, 1, 0, 0), 1);
  }
  void TearDown() override {
    for (int fd : peers) close(fd);
    TcpTest::TearDown();
  }
  SkTCPEntity* stEntity(uint32_t groups = 4) {
    SkTCPEntity* e = new SkTCPEntity(skTCPEntityTypeRaw, onRead, onState, 0, 20, 20, 1024, 1024, 10, nullptr, 0, 0,
                                     groups, 65000, nullptr, nullptr);
    entities.push_back(e);
    return e;
  }
  SkTCPStIdInfo* group(SkTCPEntity* e, uint16_t first, uint16_t last, int isRetry = 0, int isEnable = 0) {
    return e->mInitializeStServers("127.0.0.1", first, last, 1, 42, isRetry, isEnable, 0, kSkTCPIPv4);
  }
  // Connects a peer and runs the loop until the entity saw `state` `count`
  // times in all.
  int connectAndWait(uint16_t port, int state, int count) {
    int fd = connectTo(port);
    if (fd >= 0) peers.push_back(fd);
    runUntil([&] { return gSeen.count(state) >= count; }, 3000);
    return fd;
  }
};

TEST_F(SkTCPStandbyTest, AGroupHasAMemberForEveryPortThatCouldBeBound) {
  struct Case {
    const char* name;
    int ports;
    std::vector<int> blocked;  // offsets held by another listener
    std::vector<int> members;  // offsets of the members, in entry order
  } cases[] = {
      {"every port free", 3, {}, {0, 1, 2}},
      {"second of four in use", 4, {1}, {0, 2, 3}},
      {"last in use", 2, {1}, {0}},
      {"every port in use", 2, {0, 1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gSeen = Seen();
    SkTCPEntity* e = stEntity();
    uint16_t first = freeRange(c.ports);
    ASSERT_NE(first, 0);
    std::vector<int> blockers;
    for (int off : c.blocked) blockers.push_back(listenOn(static_cast<uint16_t>(first + off)));
    SkTCPStIdInfo* g = group(e, first, static_cast<uint16_t>(first + c.ports - 1));
    int n = static_cast<int>(c.members.size());
    EXPECT_EQ(gSeen.count(skTCPStateINIT), n);
    // Only the members hold connection slots.
    EXPECT_EQ(e->mConnArray->mGetHoldNum(), n);
    if (n == 0) {
      EXPECT_EQ(g, nullptr);
      EXPECT_EQ(e->mStConnsArray->mGetHoldNum(), 0);
    } else {
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(g->mEntity, e);
      EXPECT_EQ(g->mServerNum, static_cast<uint32_t>(n));
      EXPECT_EQ(g->stUID->mGetMaxBucketNum(), static_cast<uint32_t>(n));
      EXPECT_EQ(g->stUID->mGetHoldBucket(), 0);
      for (int i = 0; i < n; i++) {
        SkTCPStIdConn* m = memberAt(g, i);
        ASSERT_NE(m, nullptr);
        SkTCPConn* conn = m->conn;
        EXPECT_EQ(m->uid, static_cast<uint32_t>(i));
        EXPECT_EQ(conn->portNum, first + c.members[static_cast<size_t>(i)]);
        EXPECT_EQ(conn->mChoice, skTCPChoiceServer);
        EXPECT_EQ(conn->mState, skTCPStateINIT);
        EXPECT_EQ(conn->mStConn, m);
        ASSERT_NE(conn->mSensorStFd, nullptr);
        EXPECT_EQ(conn->mSensorStFd->mFd, conn->mFd);
        EXPECT_EQ(conn->mSensorStFd->isEnable, 0);
        EXPECT_FALSE(listening(conn->mFd));
        EXPECT_EQ(connectTo(conn->portNum), -1);  // bound, not listening
      }
    }
    for (int fd : blockers) close(fd);
  }
}

TEST_F(SkTCPStandbyTest, AnActiveMemberAcceptsItsPeersThenGoesBackRebound) {
  SkTCPEntity* e = stEntity();
  uint16_t port = freeRange(1);
  SkTCPStIdInfo* g = group(e, port, port);
  ASSERT_NE(g, nullptr);
  SkTCPConn* srv = e->mRequestActiveServerConn(2, 0);
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(srv, memberAt(g, 0)->conn);
  EXPECT_EQ(gSeen.count(skTCPStateLISTEN), 1);
  EXPECT_EQ(srv->mState, skTCPStateLISTEN);
  EXPECT_EQ(srv->mSensorStFd->isEnable, 1);
  EXPECT_EQ(g->stUID->mGetHoldBucket(), 1);
  // The only member is taken.
  EXPECT_EQ(e->mRequestActiveServerConn(1, 0), nullptr);
  EXPECT_NE(log().find("No Available SkTCPStIdInfo hold(1) max(1)"), std::string::npos);

  int first = connectAndWait(port, skTCPStateCONNECTED, 1);
  ASSERT_GE(first, 0);
  EXPECT_EQ(gSeen.count(skTCPStateSTFULL), 0);
  ASSERT_GE(connectAndWait(port, skTCPStateSTFULL, 1), 0);
  EXPECT_EQ(gSeen.count(skTCPStateCONNECTED), 2);
  SkTCPConn* acc = gSeen.last(skTCPStateCONNECTED);
  EXPECT_EQ(acc->mChoice, skTCPChoiceGClient);
  EXPECT_EQ(acc->stOwner, 42);
  EXPECT_EQ(acc->mPeer.sin_family, AF_INET);

  // Back on stand-by: id free, sensor in the disabled set, a fresh socket
  // that refuses late callers.
  EXPECT_EQ(gSeen.last(skTCPStateSTFULL), srv);
  EXPECT_EQ(srv->mState, skTCPStateSTFULL);
  EXPECT_EQ(g->stUID->mGetHoldBucket(), 0);
  EXPECT_EQ(srv->mSensorStFd->isEnable, 0);
  EXPECT_FALSE(listening(srv->mFd));
  EXPECT_EQ(connectTo(port), -1);

  // The accepted peers are ordinary connections and outlive the activation.
  sendAll(first, "ping");
  ASSERT_TRUE(runUntil([&] { return !gSeen.msgs.empty(); }, 3000));
  EXPECT_EQ(gSeen.msgs[0].bytes, "ping");

  // The member serves again.
  ASSERT_EQ(e->mRequestActiveServerConn(1, 0), srv);
  EXPECT_EQ(gSeen.count(skTCPStateLISTEN), 2);
  ASSERT_GE(connectAndWait(port, skTCPStateSTFULL, 2), 0);
  EXPECT_EQ(gSeen.count(skTCPStateCONNECTED), 3);
}

// A member of an entity that checks the owners of what it accepts: a
// connection of another user is closed unread and is not one of the
// member's accepts; the member goes back to the pool after the peer of this
// user that it was activated for.
TEST_F(SkTCPStandbyTest, AConnectionOfAnotherUserIsNotOneOfTheMembersAccepts) {
  logLev = logLev | LOG_MAJ;
  const bool asNobody = geteuid() == 0;
  gwtest::OwnerRoot owner(asNobody ? gwRoot() : dir);
  if (!asNobody) gwSetPeerOwnerDemanded(geteuid() == 65534 ? 65533 : 65534);
  SkTCPEntity* e = stEntity();
  e->mCheckAcceptedOwners = 1;
  uint16_t port = freeRange(1);
  ASSERT_NE(group(e, port, port), nullptr);
  SkTCPConn* srv = e->mRequestActiveServerConn(1, 0);
  ASSERT_NE(srv, nullptr);
  int other = connectAsOther(port);
  ASSERT_GE(other, 0);
  peers.push_back(other);
  sendAll(other, "secret");
  ASSERT_TRUE(runUntil([&] { return peerClosedNow(other); }, 3000)) << log();
  EXPECT_EQ(gSeen.count(skTCPStateCONNECTED), 0);
  EXPECT_EQ(gSeen.count(skTCPStateSTFULL), 0);
  EXPECT_TRUE(gSeen.msgs.empty());
  EXPECT_EQ(srv->mState, skTCPStateLISTEN);
  EXPECT_EQ(countOf(log(), "[SkTCPConn::peerOwner] accepted on host(127.0.0.1) port(" + std::to_string(port) +
                               "): a connection from 127.0.0.1/"),
            1)
      << log();
  if (!asNobody) gwSetPeerOwnerDemanded(geteuid());
  ASSERT_GE(connectAndWait(port, skTCPStateSTFULL, 1), 0);
  EXPECT_EQ(gSeen.count(skTCPStateCONNECTED), 1);
}

TEST_F(SkTCPStandbyTest, AKeptOpenMemberDropsOneLateCallerWhenActivatedAgain) {
  SkTCPEntity* e = stEntity();
  uint16_t port = freeRange(1);
  ASSERT_NE(group(e, port, port), nullptr);
  SkTCPConn* srv = e->mRequestActiveServerConn(1, 1);
  ASSERT_NE(srv, nullptr);
  ASSERT_GE(connectAndWait(port, skTCPStateSTFULL, 1), 0);
  EXPECT_TRUE(listening(srv->mFd));
  EXPECT_EQ(srv->mSensorStFd->isEnable, 0);

  // A late caller lands in the backlog; nothing serves it while on stand-by.
  int late = connectTo(port);
  ASSERT_GE(late, 0);
  peers.push_back(late);
  runFor(100);
  EXPECT_EQ(gSeen.count(skTCPStateCONNECTED), 1);

  ASSERT_EQ(e->mRequestActiveServerConn(1, 1), srv);
  EXPECT_EQ(srv->mState, skTCPStateLISTEN);
  EXPECT_EQ(gSeen.count(skTCPStateLISTEN), 1);  // it was listening already
  EXPECT_EQ(peerSees(late, 2000), -1);          // dropped abortively
  ASSERT_GE(connectAndWait(port, skTCPStateSTFULL, 2), 0);
  EXPECT_EQ(gSeen.count(skTCPStateCONNECTED), 2);
}

TEST_F(SkTCPStandbyTest, RequestsThatCannotBeServedTouchNoMember) {
  SkTCPEntity* e = stEntity();
  uint16_t first = freeRange(3);
  ASSERT_NE(first, 0);
  SkTCPStIdInfo* g1 = group(e, first, first);
  SkTCPStIdInfo* g2 = group(e, static_cast<uint16_t>(first + 1), static_cast<uint16_t>(first + 2));
  ASSERT_NE(g1, nullptr);
  ASSERT_NE(g2, nullptr);
  SkTCPEntity* plain = entity(skTCPEntityTypeRaw, 1024);
  SkTCPEntity* other = stEntity();

  struct Case {
    const char* name;
    std::function<SkTCPConn*()> request;
    const char* line;
  } cases[] = {
      {"no peers to accept", [&] { return e->mRequestActiveServerConn(0, 0); },
       "Invalid 0 input for mRequestActiveServerConn()"},
      {"no peers to accept, one group", [&] { return e->mRequestActiveServerConn(g2, 0, 0); },
       "Invalid 0 input for mRequestActiveServerConn()"},
      {"a group of another entity", [&] { return other->mRequestActiveServerConn(g1, 1, 0); },
       "of entity("},
      {"an entity without groups", [&] { return plain->mRequestActiveServerConn(1, 0); },
       "Invalid NULL for skTCPGetAvailStID()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.request(), nullptr);
    EXPECT_NE(log().find(c.line), std::string::npos);
  }
  EXPECT_EQ(g1->stUID->mGetHoldBucket() + g2->stUID->mGetHoldBucket(), 0);
  EXPECT_EQ(gSeen.count(skTCPStateLISTEN), 0);
  EXPECT_EQ(plain->mInitializeStServers("127.0.0.1", first, first, 1, 0, 0, 0, 0, kSkTCPIPv4), nullptr);
  EXPECT_EQ(e->mInitializeStServers("127.0.0.1", static_cast<uint16_t>(first + 1), first, 1, 0, 0, 0, 0, kSkTCPIPv4),
            nullptr);

  // One group is asked by itself; any group means the first with a free member.
  SkTCPConn* fromG2 = e->mRequestActiveServerConn(g2, 1, 0);
  ASSERT_NE(fromG2, nullptr);
  EXPECT_EQ(fromG2->mStConn->owner, g2->stUID);
  SkTCPConn* any1 = e->mRequestActiveServerConn(1, 0);
  ASSERT_NE(any1, nullptr);
  EXPECT_EQ(any1->portNum, first);
  SkTCPConn* any2 = e->mRequestActiveServerConn(1, 0);
  ASSERT_NE(any2, nullptr);
  EXPECT_EQ(any2->mStConn->owner, g2->stUID);
  EXPECT_NE(any2, fromG2);
  EXPECT_EQ(e->mRequestActiveServerConn(1, 0), nullptr);
  EXPECT_EQ(gSeen.count(skTCPStateLISTEN), 3);
}

TEST_F(SkTCPStandbyTest, AMemberWaitingForItsPortIsBoundByTheRetryTimer) {
  SkTCPEntity* e = stEntity();
  uint16_t port = freeRange(1);
  int blocker = listenOn(port);
  ASSERT_GE(blocker, 0);
  SkTCPStIdInfo* g = group(e, port, port, 1);
  ASSERT_NE(g, nullptr);
  SkTCPConn* conn = memberAt(g, 0)->conn;
  EXPECT_EQ(g->mServerNum, 1u);
  EXPECT_EQ(conn->mSensorStFd, nullptr);
  EXPECT_NE(conn->mSensorTimer, nullptr);
  EXPECT_EQ(gSeen.count(skTCPStateINIT), 0);
  close(blocker);
  ASSERT_TRUE(runUntil([&] { return gSeen.count(skTCPStateINIT) == 1; }, 5000));
  EXPECT_EQ(conn->mSensorTimer, nullptr);
  ASSERT_NE(conn->mSensorStFd, nullptr);
  ASSERT_EQ(e->mRequestActiveServerConn(1, 0), conn);
  ASSERT_GE(connectAndWait(port, skTCPStateSTFULL, 1), 0);
}

TEST_F(SkTCPStandbyTest, AFailingAcceptReportsFdMaxAndMovesTheSensorAside) {
  // Standing by in the enabled set, the bound socket is watched before it
  // listens: its accept fails.
  SkTCPEntity* e = stEntity();
  uint16_t port = freeRange(1);
  SkTCPStIdInfo* g = group(e, port, port, 0, 1);
  ASSERT_NE(g, nullptr);
  SkTCPConn* conn = memberAt(g, 0)->conn;
  EXPECT_EQ(conn->mSensorStFd->isEnable, 1);
  ASSERT_TRUE(runUntil([&] { return gSeen.count(skTCPStateFDMAX) == 1; }, 3000));
  EXPECT_EQ(gSeen.last(skTCPStateFDMAX), conn);
  EXPECT_EQ(conn->mSensorStFd->isEnable, 0);
  EXPECT_EQ(skTCPTraceState, skTCPStateFDMAX);
  EXPECT_NE(log().find("serverSocket xaccept["), std::string::npos);
  runFor(50);
  EXPECT_EQ(gSeen.count(skTCPStateFDMAX), 1);  // no longer watched
  skTCPTraceState = 0;
}

TEST_F(SkTCPStandbyTest, ARebindThatGetsAnotherDescriptorNumberIsStillWatched) {
  // Two members, both active; the first goes back to stand-by, then the
  // second is rebound while a lower descriptor is free, so its new socket
  // is first made on that lower number.
  SkTCPEntity* e = stEntity();
  uint16_t first = freeRange(2);
  int placeholder = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(placeholder, 0);
  SkTCPStIdInfo* g = group(e, first, static_cast<uint16_t>(first + 1));
  ASSERT_NE(g, nullptr);
  SkTCPConn* a = e->mRequestActiveServerConn(1, 0);
  SkTCPConn* b = e->mRequestActiveServerConn(1, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(a, b);
  ASSERT_GE(connectAndWait(a->portNum, skTCPStateSTFULL, 1), 0);
  EXPECT_EQ(a->mSensorStFd->isEnable, 0);

  int oldFd = b->mFd;
  ASSERT_LT(placeholder, oldFd);
  gOnState = [&](SkTCPEntity*, SkTCPConn*, int s) {
    if (s == skTCPStateCONNECTED && placeholder >= 0) {
      close(placeholder);
      placeholder = -1;
    }
  };
  ASSERT_GE(connectAndWait(b->portNum, skTCPStateSTFULL, 2), 0);
  EXPECT_EQ(placeholder, -1);
  ASSERT_NE(b->mSensorStFd, nullptr);
  EXPECT_EQ(b->mSensorStFd->mFd, b->mFd);
  EXPECT_EQ(b->mSensorStFd->isEnable, 0);
  EXPECT_NE(b->mSensorStFd, a->mSensorStFd);
  EXPECT_EQ(g->stUID->mGetHoldBucket(), 0);
  EXPECT_EQ(log().find("SkWorld::sExchange() Fail"), std::string::npos);

  // Both serve again, the rebound one through its new socket.
  SkTCPConn* again[2] = {e->mRequestActiveServerConn(1, 0), e->mRequestActiveServerConn(1, 0)};
  EXPECT_TRUE((again[0] == a && again[1] == b) || (again[0] == b && again[1] == a));
  for (SkTCPConn* m : {b, a}) {
    int before = gSeen.count(skTCPStateSTFULL);
    ASSERT_GE(connectAndWait(m->portNum, skTCPStateSTFULL, before + 1), 0);
    EXPECT_EQ(gSeen.last(skTCPStateSTFULL), m);
  }
  EXPECT_EQ(gSeen.count(skTCPStateCONNECTED), 4);
}

TEST_F(SkTCPStandbyTest, AMemberGoesBackToStandByAfterALaterGroupTookItsPlaceInTheSet) {
  // The first group's member is active; the second group's member then
  // stands by at the place in the disabled set that the first one left.
  SkTCPEntity* e = stEntity();
  uint16_t first = freeRange(2);
  SkTCPStIdInfo* g1 = group(e, first, first);
  ASSERT_NE(g1, nullptr);
  SkTCPConn* a = e->mRequestActiveServerConn(1, 0);
  ASSERT_NE(a, nullptr);
  SkTCPStIdInfo* g2 = group(e, static_cast<uint16_t>(first + 1), static_cast<uint16_t>(first + 1));
  ASSERT_NE(g2, nullptr);
  SkTCPConn* c = memberAt(g2, 0)->conn;
  EXPECT_EQ(c->mSensorStFd->mArrId, a->mSensorStFd->mArrId);

  ASSERT_GE(connectAndWait(first, skTCPStateSTFULL, 1), 0);
  EXPECT_EQ(a->mSensorStFd->isEnable, 0);
  EXPECT_EQ(g1->stUID->mGetHoldBucket(), 0);
  runFor(50);
  EXPECT_EQ(gSeen.count(skTCPStateFDMAX), 0);  // the rebound socket is not watched
  for (SkTCPStIdInfo* g : {g2, g1}) {
    SkTCPConn* srv = e->mRequestActiveServerConn(g, 1, 0);
    ASSERT_NE(srv, nullptr);
    int before = gSeen.count(skTCPStateSTFULL);
    ASSERT_GE(connectAndWait(srv->portNum, skTCPStateSTFULL, before + 1), 0);
    EXPECT_EQ(gSeen.last(skTCPStateSTFULL), srv);
    EXPECT_EQ(srv->mSensorStFd->isEnable, 0);
  }
}

TEST_F(SkTCPStandbyTest, MembersOnAChosenPortKeepItAcrossRebindsInEveryAddressMode) {
  struct Case {
    const char* name;
    const char* host;
    int mode;
  } cases[] = {
      {"IPv4 any address", "", kSkTCPIPv4},
      {"resolver, IPv4 loopback", "127.0.0.1", kSkTCPIPvAny},
      {"resolver, no host", "", kSkTCPIPvAny},
  };
  SkTCPEntity* e = stEntity();
  int stfull = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SkTCPStIdInfo* g = e->mInitializeStServers(c.host, 0, 0, 1, 0, 0, 0, 0, c.mode);
    ASSERT_NE(g, nullptr);
    SkTCPConn* srv = memberAt(g, 0)->conn;
    uint16_t port = srv->portNum;
    ASSERT_NE(port, 0);
    bool v6 = srv->mLocalSt.ss_family == AF_INET6;
    for (int round = 0; round < 2; round++) {
      ASSERT_EQ(e->mRequestActiveServerConn(g, 1, 0), srv);
      int fd = v6 ? connectTo6(port) : connectTo(port);
      ASSERT_GE(fd, 0);
      peers.push_back(fd);
      ASSERT_TRUE(runUntil([&] { return gSeen.count(skTCPStateSTFULL) == stfull + 1; }, 3000));
      stfull++;
      EXPECT_EQ(srv->portNum, port);
    }
  }
}

TEST_F(SkTCPStandbyTest, DeletingTheEntityReleasesItsGroups) {
  SkTCPEntity* e = stEntity();
  entities.pop_back();  // deleted here, not by the fixture
  uint16_t first = freeRange(2);
  SkTCPStIdInfo* g = group(e, first, static_cast<uint16_t>(first + 1));
  ASSERT_NE(g, nullptr);
  SkTCPConn* active = e->mRequestActiveServerConn(1, 0);
  ASSERT_NE(active, nullptr);
  int fds[2] = {memberAt(g, 0)->conn->mFd, memberAt(g, 1)->conn->mFd};
  auto sensors = [] {
    int n = 0;
    for (int p = 0; p < 2; p++) n += SkWorld::sStEnFdArray[p]->mGetHoldNum() + SkWorld::sStDiFdArray[p]->mGetHoldNum();
    return n;
  };
  EXPECT_EQ(sensors(), 2);
  delete e;
  EXPECT_EQ(sensors(), 0);
  for (int fd : fds) EXPECT_FALSE(isOpen(fd));
  runFor(20);  // the loop runs on without the closed descriptors
  EXPECT_EQ(connectTo(first), -1);
}

}  // namespace
