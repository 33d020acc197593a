// Client connections on loopback: the request's waits, a peer that accepts,
// refused ports with endless and limited retries, a late listener, the
// in-progress back-off running out, and the owner check of the other end
// (an owner of another user, none found, a connect that ends in EISCONN).
#include <linux/netlink.h>

#include "SkTCPTestEnv.h"
#include "common/GwOwnerTables.h"
#include "platform/GwPath.h"
#include "platform/GwPeerOwner.h"

namespace {

using namespace tcpt;

struct SkTCPClientTest : TcpTest {
  SkTCPEntity* e = nullptr;
  void SetUp() override {
    TcpTest::SetUp();
    e = entity(skTCPEntityTypeAppHead, 4096, 4096);
  }
  SkTCPConn* request(uint16_t port, int retryNum, int retryTout = 100, int inprog = 20, int isSoft = 0) {
    return e->mRequestConnection("127.0.0.1", port, "", 1, 3, retryNum, retryTout, inprog, 0, isSoft, kSkTCPIPv4);
  }
  // The owner-check tests: MAJ lines are logged, and a connection that
  // comes up writes "hello" at once.
  void helloOnConnect() {
    logLev = logLev | LOG_MAJ;
    gOnState = [](SkTCPEntity*, SkTCPConn* c, int st) {
      if (st == skTCPStateCONNECTED) c->mSend("hello", 5);
    };
  }
  // A new case of a table: nothing seen yet, the log empty.
  void freshCase() {
    gSeen = Seen();
    ASSERT_EQ(truncate(logPath.c_str(), 0), 0);
  }
};

TEST_F(SkTCPClientTest, RequestWaitsInTenMillisecondUnits) {
  uint16_t port = freePort();
  struct Case {
    int retryTout, inprog;
    int wantRetryMs, wantInprogMs;
  } cases[] = {
      {0, 0, 1000, 1}, {99, 49, 1000, 490}, {100, 50, 1000, 10}, {250, 200, 2500, 10}, {100, 1, 1000, 10},
  };
  for (const auto& c : cases) {
    SkTCPConn* conn = request(port, 0, c.retryTout, c.inprog);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->mRetryTout, c.wantRetryMs) << c.retryTout;
    EXPECT_EQ(conn->mInprogressRetryTout, c.wantInprogMs) << c.inprog;
    EXPECT_EQ(conn->mInprogressRetryCount, kSkTCPInprogressSteps);
    EXPECT_EQ(conn->mState, skTCPStateINIT);
    e->mReleaseConnection(conn);
    EXPECT_EQ(conn->mEntity, nullptr);
  }
  EXPECT_TRUE(gSeen.states.empty());  // a release reports nothing
  EXPECT_NE(log().find("SkTCPEntity::mRequestConnection> host(127.0.0.1/"), std::string::npos);
}

TEST_F(SkTCPClientTest, PeerThatAcceptsIsReportedConnectedOnce) {
  int lfd = listenOn(0);
  struct sockaddr_in a {};
  socklen_t l = sizeof a;
  getsockname(lfd, reinterpret_cast<struct sockaddr*>(&a), &l);
  SkTCPConn* conn = request(ntohs(a.sin_port), 1);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(runUntil([&] { return gSeen.count(skTCPStateCONNECTED) == 1; }, 3000));
  runFor(50);
  EXPECT_EQ(gSeen.states.size(), 1u);
  EXPECT_EQ(conn->mState, skTCPStateCONNECTED);
  EXPECT_EQ(conn->mSensorTimer, nullptr);  // the retry timer is gone
  EXPECT_EQ(ntohs(conn->mPeer.sin_port), ntohs(a.sin_port));
  EXPECT_NE(conn->mLocal.sin_port, 0);
  EXPECT_NE(std::string(conn->mPrint()).find("choice(Client) state(skTCPStateCONNECTED)"), std::string::npos);
  int pfd = accept(lfd, nullptr, nullptr);
  ASSERT_GE(pfd, 0);
  ASSERT_EQ(conn->mSend("abc", 3), 1);
  EXPECT_EQ(readN(pfd, 3, 2000), "abc");
  close(pfd);
  close(lfd);
}

TEST_F(SkTCPClientTest, RefusedPortRetriesForEverUntilALateListenerAppears) {
  uint16_t port = freePort();
  SkTCPConn* conn = request(port, 0);
  ASSERT_NE(conn, nullptr);
  conn->mRetryTout = 5;  // shorten the wait between refused attempts
  const std::string refused = "connect[Connection refused]";
  // Every refusal is a line or counted by the connection's limit: its burst
  // of a minute written, the rest counted.
  ASSERT_TRUE(runUntil([&] { return countOf(log(), refused) + conn->mLogLimit.suppressed() >= 30; }, 8000));
  EXPECT_EQ(countOf(log(), refused), static_cast<int>(kULogLimitBurst)) << log();
  EXPECT_TRUE(gSeen.states.empty());
  EXPECT_EQ(conn->mState, skTCPStateINIT);
  EXPECT_EQ(log().find("TCP:CANCEL"), std::string::npos);
  // Each new socket's connect reported "in progress" first: more than the
  // back-off steps of one request in all.
  EXPECT_GT(countOf(log(), "EINPROGRESS conn("), kSkTCPInprogressSteps);
  int lfd = listenOn(port);
  ASSERT_GE(lfd, 0);
  ASSERT_TRUE(runUntil([&] { return gSeen.count(skTCPStateCONNECTED) == 1; }, 3000));
  EXPECT_EQ(gSeen.states.size(), 1u);
  close(lfd);
}

TEST_F(SkTCPClientTest, RefusedPortWithLimitedRetriesIsCancelled) {
  uint16_t port = freePort();
  SkTCPConn* conn = request(port, 3);
  ASSERT_NE(conn, nullptr);
  conn->mRetryTout = 5;
  ASSERT_TRUE(runUntil([&] { return gSeen.count(skTCPStateCANCEL) == 1; }, 5000));
  EXPECT_EQ(gSeen.states.size(), 1u);
  EXPECT_EQ(countOf(log(), "connect[Connection refused]"), 3);
  EXPECT_EQ(conn->mEntity, nullptr);  // cleaned
  runFor(30);
  EXPECT_EQ(gSeen.states.size(), 1u);
}

TEST_F(SkTCPClientTest, ConnectThatStaysInProgressRunsOutOfBackOffSteps) {
  // A listener with a full accept queue drops further connection requests,
  // so their connects stay in progress.
  int lfd = listenOn(0, 0);
  struct sockaddr_in a {};
  socklen_t l = sizeof a;
  getsockname(lfd, reinterpret_cast<struct sockaddr*>(&a), &l);
  uint16_t port = ntohs(a.sin_port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  usleep(50000);
  SkTCPConn* conn = request(port, 0);
  ASSERT_NE(conn, nullptr);
  conn->mInprogressRetryCount = 4;  // 2 + 3 + 4 + 5 ms
  bool ended = runUntil([&] { return gSeen.count(skTCPStateCANCEL) + gSeen.count(skTCPStateCONNECTED) > 0; }, 3000);
  for (int fd : fillers) close(fd);
  close(lfd);
  ASSERT_TRUE(ended);
  if (gSeen.count(skTCPStateCONNECTED) > 0) GTEST_SKIP() << "the system completed the connect";
  EXPECT_EQ(gSeen.count(skTCPStateCANCEL), 1);
  EXPECT_NE(log().find("TCP:CANCEL EINPROGRESS"), std::string::npos);
  EXPECT_NE(log().find("inprogress(4:4)"), std::string::npos);
}

TEST_F(SkTCPClientTest, UnresolvableOrInvalidRequestsLeaveNothingBehind) {
  int held = e->mConnArray->mGetHoldNum();
  // A label longer than 63 characters is refused before any query is sent.
  const std::string badName = std::string(70, 'x') + ".example";
  EXPECT_EQ(e->mRequestConnection(badName.c_str(), 1, "", 1, 0, 0, 100, 20, 0, 0, kSkTCPIPv4), nullptr);
  EXPECT_EQ(e->mRequestConnection("127.0.0.1", 1, "", 1, 0, 0, 100, 20, 0, 0, 7), nullptr);
  EXPECT_NE(log().find("Invalid IPvMode(7)"), std::string::npos);
  EXPECT_EQ(e->mConnArray->mGetHoldNum(), held);
  EXPECT_TRUE(gSeen.states.empty());
}

TEST_F(SkTCPClientTest, ResolverPathConnects) {
  int lfd = listenOn(0);
  struct sockaddr_in a {};
  socklen_t l = sizeof a;
  getsockname(lfd, reinterpret_cast<struct sockaddr*>(&a), &l);
  SkTCPConn* conn = e->mRequestConnection("127.0.0.1", ntohs(a.sin_port), "127.0.0.1", 1, 0, 0, 100, 20, 0, 0,
                                          kSkTCPIPvAny);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(runUntil([&] { return gSeen.count(skTCPStateCONNECTED) == 1; }, 3000));
  EXPECT_EQ(conn->mPeerSt.ss_family, AF_INET);
  close(lfd);
}

// A listener on 127.0.0.1 whose sockets belong to another user: as root,
// user nobody's (made and accepted with that effective user, since a socket
// belongs to whoever made or accepted it); otherwise this process's own,
// which the owner demanded under a test root refuses. It accepts what
// comes, keeps the bytes and counts the connections that ended. Made with
// foreign false it is this process's own listener with the same bookkeeping.
struct ForeignListener {
  const bool asNobody;
  int fd = -1;
  uint16_t port = 0;
  std::vector<int> peers;
  std::string got;
  int ended = 0;
  explicit ForeignListener(bool foreign = true) : asNobody(foreign && geteuid() == 0) {
    fd = as([] { return listenOn(0); });
    if (fd < 0) return;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    struct sockaddr_in a {};
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~ForeignListener() { close(); }
  uid_t owner() const { return asNobody ? kNobody : geteuid(); }
  template <typename F>
  int as(F make) {
    return asNobodyIf(asNobody, make);
  }
  void poll() {
    for (int n; fd >= 0 && (n = as([&] { return accept4(fd, nullptr, nullptr, SOCK_NONBLOCK); })) >= 0;)
      peers.push_back(n);
    for (int& p : peers) {
      while (p >= 0) {
        char buf[256];
        ssize_t r = recv(p, buf, sizeof buf, 0);
        if (r > 0) {
          got.append(buf, static_cast<size_t>(r));
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;  // still open
        } else {
          ::close(p);  // ended, or reset
          p = -1;
          ended++;
        }
      }
    }
  }
  void close() {
    for (int p : peers)
      if (p >= 0) ::close(p);
    peers.clear();
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Every client connect to this host passes the owner check once it has
// completed: a listener of another user gets a connection that is closed
// with nothing written, and the connect is retried as after a refusal
// (or given up with the request's retries); a listener of this user (root
// for root) gets the connection, which then writes.
TEST_F(SkTCPClientTest, AConnectionToThisHostIsUsedOnlyWhenTheSocketThereIsTrusted) {
  struct Case {
    const char* name;
    int IPvMode;
    int retryNum;  // 0: for ever
  } cases[] = {
      {"IPv4", kSkTCPIPv4, 0},
      {"resolver path", kSkTCPIPvAny, 0},
      {"limited retries", kSkTCPIPv4, 3},
      {"a single try: its line, no count", kSkTCPIPv4, 1},
  };
  const std::string savedRoot = gwRoot();
  gwtest::OwnerRoot restore(savedRoot);
  helloOnConnect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase();
    ForeignListener l;
    ASSERT_GE(l.fd, 0);
    if (!l.asNobody) {
      gwSetRoot(dir);
      gwSetPeerOwnerDemanded(geteuid() == 65534 ? 65533 : 65534);
    }
    SkTCPConn* conn = e->mRequestConnection("127.0.0.1", l.port, "", 1, 3, c.retryNum, 100, 20, 0, 0, c.IPvMode);
    ASSERT_NE(conn, nullptr);
    conn->mRetryTout = 5;  // shorten the wait between refused attempts
    const std::string first = "[SkTCPConn::peerOwner] host(127.0.0.1) port(" + std::to_string(l.port) +
                              "): the socket there belongs to uid " + std::to_string(l.owner()) + ",";
    const std::string count = "[SkTCPConn::peerOwner] host(127.0.0.1) port(" + std::to_string(l.port) + "): ";
    if (c.retryNum > 0) {
      // Each refusal is a refused connect: given up after the last.
      ASSERT_TRUE(runUntil([&] { l.poll(); return gSeen.count(skTCPStateCANCEL) == 1; }, 8000)) << log();
      l.poll();
      EXPECT_EQ(l.got, "");
      EXPECT_EQ(gSeen.count(skTCPStateCONNECTED), 0);
      EXPECT_EQ(countOf(log(), first), 1) << log();
      if (c.retryNum > 1)
        EXPECT_NE(log().find(count + std::to_string(c.retryNum) + " connects refused for the owner of the socket there"),
                  std::string::npos)
            << log();
      else
        EXPECT_EQ(countOf(log(), "[SkTCPConn::peerOwner]"), 1) << log();
      continue;
    }
    ASSERT_TRUE(runUntil([&] { l.poll(); return l.ended >= 3; }, 8000)) << log();
    EXPECT_EQ(l.got, "");
    EXPECT_EQ(gSeen.count(skTCPStateCONNECTED), 0);
    EXPECT_EQ(conn->mState, skTCPStateINIT);
    EXPECT_EQ(countOf(log(), "[SkTCPConn::peerOwner]"), 1) << log();
    EXPECT_NE(log().find(first), std::string::npos) << log();
    // A trusted socket on the port: connected, and the connection writes.
    int lfd = -1;
    if (l.asNobody) {
      l.close();
      lfd = listenOn(l.port);
      ASSERT_GE(lfd, 0);
    } else {
      gwSetPeerOwnerDemanded(geteuid());
    }
    ASSERT_TRUE(runUntil([&] { return gSeen.count(skTCPStateCONNECTED) == 1; }, 5000)) << log();
    if (lfd >= 0) {
      int pfd = accept(lfd, nullptr, nullptr);
      ASSERT_GE(pfd, 0);
      EXPECT_EQ(readN(pfd, 5, 2000), "hello");
      close(pfd);
      close(lfd);
    } else {
      ASSERT_TRUE(runUntil([&] { l.poll(); return l.got.size() >= 5; }, 2000));
      EXPECT_EQ(l.got, "hello");
    }
    // Taken: the count of the refusals, once; the release adds nothing.
    EXPECT_EQ(countOf(log(), "connects refused for the owner of the socket there"), 1) << log();
    e->mReleaseConnection(conn);
    EXPECT_EQ(countOf(log(), "[SkTCPConn::peerOwner]"), 2) << log();
    gwSetPeerOwnerDemanded(static_cast<uid_t>(-1));
    gwSetRoot(savedRoot);
  }
}

// The owner lookup finds nobody at the other end (the tables cannot be
// asked, or name no such socket): the connection is not used, even to a
// listener of this user; nothing is written, one line tells why, and the
// connect is retried until the tables answer again.
ssize_t diagAnswersAnError(const void*, size_t, void* answer, size_t cap) {
  if (cap < 256) return -1;
  std::memset(answer, 0, cap);
  auto* h = static_cast<struct nlmsghdr*>(answer);
  h->nlmsg_type = NLMSG_ERROR;
  h->nlmsg_len = NLMSG_LENGTH(sizeof(struct nlmsgerr));
  static_cast<struct nlmsgerr*>(NLMSG_DATA(h))->error = -EACCES;
  return h->nlmsg_len;
}
ssize_t diagAnswersNothing(const void*, size_t, void*, size_t) { return -1; }

TEST_F(SkTCPClientTest, AConnectionWhoseOtherEndHasNoOwnerFoundIsNotUsed) {
  struct Case {
    const char* name;
    GwDiagExchange diag;
    bool procTables;     // the /proc stand-ins are there (empty); else they cannot be read
    const char* reason;  // part of the line
  } cases[] = {
      {"diagnostics answer an error, /proc tables empty", diagAnswersAnError, true, "no socket at the other end"},
      {"diagnostics answer nothing, /proc tables empty", diagAnswersNothing, true, "no socket at the other end"},
      {"diagnostics answer an error, /proc tables unreadable", diagAnswersAnError, false,
       "the socket tables cannot be read"},
  };
  helloOnConnect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase();
    ForeignListener l(false);
    ASSERT_GE(l.fd, 0);
    SkTCPConn* conn = nullptr;
    {
      gwtest::MadeTables made("sktcp_owner", c.diag, dir);
      ASSERT_FALSE(made.tmp.path.empty());
      if (c.procTables) {
        gwtest::writeFile(made.tcp, "  sl  local_address rem_address   st\n");
        gwtest::writeFile(made.tcp6, "  sl  local_address rem_address   st\n");
      }
      conn = request(l.port, 0);
      ASSERT_NE(conn, nullptr);
      conn->mRetryTout = 5;
      ASSERT_TRUE(runUntil([&] { l.poll(); return l.ended >= 3; }, 8000)) << log();
      EXPECT_EQ(l.got, "");
      EXPECT_EQ(gSeen.count(skTCPStateCONNECTED), 0);
      EXPECT_EQ(countOf(log(), "[SkTCPConn::peerOwner]"), 1) << log();
      EXPECT_NE(log().find("[SkTCPConn::peerOwner] host(127.0.0.1) port(" + std::to_string(l.port) +
                           "): no owner of the socket there found ("),
                std::string::npos)
          << log();
      EXPECT_NE(log().find(c.reason), std::string::npos) << log();
    }
    // The kernel's tables again: the same listener is this user's, taken.
    ASSERT_TRUE(runUntil([&] { l.poll(); return l.got.size() >= 5; }, 5000)) << log();
    EXPECT_EQ(l.got, "hello");
    EXPECT_EQ(gSeen.count(skTCPStateCONNECTED), 1);
    e->mReleaseConnection(conn);
  }
}

// A connect answered EISCONN (the socket is connected already: here one
// connected by a blocking connect put in the record's place) is a completed
// connect like one answered 0: it passes the same owner check, so a
// listener of another user gets nothing, and one of this user the
// connection.
TEST_F(SkTCPClientTest, AConnectAnsweredEisconnPassesTheOwnerCheck) {
  struct Case {
    const char* name;
    int IPvMode;
    bool foreign;
  } cases[] = {
      {"IPv4, another user", kSkTCPIPv4, true},
      {"resolver path, another user", kSkTCPIPvAny, true},
      {"IPv4, this user", kSkTCPIPv4, false},
  };
  helloOnConnect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase();
    ForeignListener l(c.foreign);
    ASSERT_GE(l.fd, 0);
    gwtest::OwnerRoot owner(dir);  // the log file is in it
    if (c.foreign && !l.asNobody) gwSetPeerOwnerDemanded(geteuid() == 65534 ? 65533 : 65534);
    SkTCPConn* conn = e->mRequestConnection("127.0.0.1", l.port, "", 1, 3, 0, 100, 20, 0, 0, c.IPvMode);
    ASSERT_NE(conn, nullptr);
    ASSERT_GE(conn->mFd, 0);
    conn->mRetryTout = 5;
    // The record's socket becomes one that is connected already, its
    // connect not yet seen to complete: the next connect answers EISCONN.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(l.port);
    ASSERT_EQ(connect(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(dup2(s, conn->mFd), conn->mFd);
    close(s);
    conn->mConnectRc = -1;
    if (c.foreign) {
      ASSERT_TRUE(runUntil([&] { l.poll(); return l.ended >= 3; }, 8000)) << log();
      EXPECT_EQ(l.got, "");
      EXPECT_EQ(gSeen.count(skTCPStateCONNECTED), 0);
      EXPECT_EQ(countOf(log(), "[SkTCPConn::peerOwner]"), 1) << log();
      EXPECT_NE(log().find("): the socket there belongs to uid " + std::to_string(l.owner()) + ","), std::string::npos)
          << log();
    } else {
      ASSERT_TRUE(runUntil([&] { l.poll(); return l.got.size() >= 5; }, 5000)) << log();
      EXPECT_EQ(l.got, "hello");
      EXPECT_EQ(gSeen.count(skTCPStateCONNECTED), 1);
      EXPECT_EQ(countOf(log(), "[SkTCPConn::peerOwner]"), 0) << log();
    }
    // The branch taken was the EISCONN one.
    EXPECT_EQ(countOf(log(), "EISCONN conn("), 1) << log();
    e->mReleaseConnection(conn);
  }
}

}  // namespace
