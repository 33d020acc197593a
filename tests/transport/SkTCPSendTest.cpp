// Sending on loopback: direct writes, the outgoing queue behind a pending
// write under small socket buffers, its order, its overflow and its entry
// limit, and the refusals of mSend.
#include <arpa/inet.h>

#include <algorithm>

#include "SkTCPTestEnv.h"
#include "common/GwSiteFlood.h"
#include "containers/GenPool.h"
#include "log/ULogLimit.h"

namespace {

using namespace tcpt;

struct SkTCPSendTest : TcpTest {
  // A peer with a small receive buffer, connected and accepted; the
  // accepted side gets a small send buffer.
  SkTCPConn* smallPipe(SkTCPEntity* e, int* peer, SkTCPConn* srv = nullptr) {
    if (srv == nullptr) srv = server(e);
    if (srv == nullptr) return nullptr;
    const int before = gSeen.count(skTCPStateCONNECTED);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(srv->portNum);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) return nullptr;
    *peer = fd;
    if (!runUntil([&] { return gSeen.count(skTCPStateCONNECTED) > before; }, 2000)) return nullptr;
    SkTCPConn* c = gSeen.last(skTCPStateCONNECTED);
    setsockopt(c->mFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    return c;
  }
  // Runs the loop and reads the peer until want bytes came or 5 s (stretched
  // by the time scale) passed.
  std::string drain(int peer, size_t want) {
    std::string got;
    fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
    const gwtest::Deadline end(5000);
    while (got.size() < want && !end.passed()) {
      runFor(2);
      char buf[65536];
      ssize_t n;
      while ((n = ::recv(peer, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    }
    fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) & ~O_NONBLOCK);
    return got;
  }
};

std::string numbered(uint32_t seq, uint32_t len) {
  std::string f = appFrame(len, static_cast<char>('a' + seq % 26));
  uint32_t be = htonl(seq);
  std::memcpy(&f[kAppHeadLen], &be, 4);
  return f;
}

TEST_F(SkTCPSendTest, QueuedMessagesLeaveWholeAndInOrder) {
  SkTCPEntity* e = entity(skTCPEntityTypeAppHead, 8192, 1 << 20);
  int peer = -1;
  SkTCPConn* c = smallPipe(e, &peer);
  ASSERT_NE(c, nullptr);
  std::string expect;
  int queuedSeen = 0;
  for (uint32_t i = 0; i < 300; i++) {
    std::string f = numbered(i, 1000 + i % 7);
    ASSERT_EQ(c->mSend(f.data(), static_cast<unsigned>(f.size())), 1) << i;
    expect += f;
    if (c->mMsg->mPool->mGetCurPCount() > 0) queuedSeen++;
  }
  EXPECT_GT(queuedSeen, 0);  // the socket could not take it all at once
  std::string got = drain(peer, expect.size());
  ASSERT_EQ(got.size(), expect.size());
  EXPECT_TRUE(got == expect);
  EXPECT_EQ(c->mMsg->mPool->mGetCurPCount(), 0);
  EXPECT_EQ(c->mMsg->mWritePending, 0);
  EXPECT_EQ(gSeen.count(skTCPStateOVERFLOW), 0);
  close(peer);
}

TEST_F(SkTCPSendTest, FullQueueReportsOverflowAndTheConnectionGoesOn) {
  SkTCPEntity* e = entity(skTCPEntityTypeAppHead, 8192, 4096);
  int peer = -1;
  SkTCPConn* c = smallPipe(e, &peer);
  ASSERT_NE(c, nullptr);
  std::string accepted;
  int refused = 0;
  for (uint32_t i = 0; i < 400 && refused < 3; i++) {
    std::string f = numbered(i, 500);
    if (c->mSend(f.data(), static_cast<unsigned>(f.size())))
      accepted += f;
    else
      refused++;
  }
  ASSERT_EQ(refused, 3);
  EXPECT_EQ(gSeen.count(skTCPStateOVERFLOW), 3);
  EXPECT_EQ(c->mState, skTCPStateCONNECTED);  // reported, not stored
  // Everything accepted arrives whole; then sending works again.
  std::string got = drain(peer, accepted.size());
  ASSERT_EQ(got.size(), accepted.size());
  EXPECT_TRUE(got == accepted);
  std::string more = numbered(999, 10);
  EXPECT_EQ(c->mSend(more.data(), static_cast<unsigned>(more.size())), 1);
  EXPECT_EQ(drain(peer, more.size()), more);
  close(peer);
}

TEST_F(SkTCPSendTest, MessageTooLongToQueueIsRefusedWithoutCorruptingTheQueue) {
  SkTCPEntity* e = entity(skTCPEntityTypeAppHead, 8192, 1 << 20);
  int peer = -1;
  SkTCPConn* c = smallPipe(e, &peer);
  ASSERT_NE(c, nullptr);
  // Nothing waits: a long message is written at once (the rest pending).
  std::string big(70000, 'B');
  ASSERT_EQ(c->mSend(big.data(), static_cast<unsigned>(big.size())), 1);
  ASSERT_TRUE(c->mMsg->mWritePending);
  std::string small = numbered(1, 100);
  ASSERT_EQ(c->mSend(small.data(), static_cast<unsigned>(small.size())), 1);
  // Behind a pending write it would have to be queued: refused.
  std::string big2(70000, 'C');
  EXPECT_EQ(c->mSend(big2.data(), static_cast<unsigned>(big2.size())), 0);
  EXPECT_NE(log().find("sendLen(70000) exceeds the queue limit(65535)"), std::string::npos);
  EXPECT_EQ(gSeen.count(skTCPStateOVERFLOW), 0);
  std::string got = drain(peer, big.size() + small.size());
  EXPECT_TRUE(got == big + small);
  close(peer);
}

TEST_F(SkTCPSendTest, RefusalsOfSend) {
  SkTCPEntity* e = entity(skTCPEntityTypeAppHead);
  SkTCPConn* srv = server(e);
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(srv->mSend("x", 1), 0);  // a listening server is not connected
  EXPECT_NE(log().find("not connected"), std::string::npos);
  int peer = -1;
  SkTCPConn* c = acceptPeer(srv, &peer);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->mSend("x", 0), 0);
  EXPECT_NE(log().find("sendLen is 0"), std::string::npos);
  char buf[4 + 70000];
  EXPECT_EQ(c->mSendHead(buf, 65532), 0);  // the total does not fit 16 bits
  close(peer);
}

TEST_F(SkTCPSendTest, HeadFramedClientAndServerExchangeMessages) {
  SkTCPEntity* se = entity(skTCPEntityTypeHead4, 1024, 8192, 0, 1000);
  SkTCPEntity* ce = entity(skTCPEntityTypeHead4, 1024, 8192, 0, 1000);
  SkTCPConn* srv = server(se);
  ASSERT_NE(srv, nullptr);
  SkTCPConn* cli = ce->mRequestConnection("127.0.0.1", srv->portNum, "", 1, 5, 0, 100, 20, 0, 0, kSkTCPIPv4);
  ASSERT_NE(cli, nullptr);
  ASSERT_TRUE(runUntil([&] { return gSeen.count(skTCPStateCONNECTED) == 2; }, 3000));
  SkTCPConn* acc = nullptr;
  for (const auto& s : gSeen.states)
    if (s.second == skTCPStateCONNECTED && s.first != cli) acc = s.first;
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->mChoice, skTCPChoiceGClient);
  EXPECT_EQ(acc->stOwner, 7);  // copied from the server
  EXPECT_EQ(cli->mChoice, skTCPChoiceClient);
  char buf[4 + 5];
  std::memcpy(buf + 4, "hello", 5);
  ASSERT_EQ(cli->mSendHead(buf, 5), 1);
  ASSERT_TRUE(runUntil([&] { return !gSeen.msgs.empty(); }, 3000));
  ASSERT_EQ(gSeen.msgs[0].conn, acc);
  EXPECT_EQ(gSeen.msgs[0].bodyLen, 5);
  EXPECT_EQ(gSeen.msgs[0].bytes.substr(4), "hello");
  uint16_t total;
  std::memcpy(&total, gSeen.msgs[0].bytes.data() + 2, 2);
  EXPECT_EQ(total, 9);
  // And back, through the read callback.
  gOnRead = [&](SkTCPEntity*, SkTCPConn* c, SkTCPMsg*) {
    if (c == acc) {
      std::string r = head4Frame("pong");
      c->mSend(r.data(), static_cast<unsigned>(r.size()));
    }
  };
  std::memcpy(buf + 4, "ping!", 5);
  ASSERT_EQ(cli->mSendHead(buf, 5), 1);
  ASSERT_TRUE(runUntil([&] { return gSeen.msgs.size() >= 3; }, 3000));
  EXPECT_EQ(gSeen.msgs[2].conn, cli);
  EXPECT_EQ(gSeen.msgs[2].bytes.substr(4), "pong");
}

// Peers that reset as they are written to (a link-init, then a reset at
// once): the failed write, by mSend at once or by the write handler with
// the rest of a frame pending, writes one line a connection, through the
// connection's limit of that kind and the site "SkTCP writes failed": the
// site's burst of a flood, the rest counted and told when the minute has
// run out; each connection is closed.
TEST_F(SkTCPSendTest, WritesToPeersThatResetGiveTheSitesBurstAndACount) {
  struct Row {
    const char* name;
    const char* line;
    bool pending;  // the frame's rest waits for the write handler
  } rows[] = {
      {"written at once", "CRI ERROR: conn(", false},
      {"the rest pending", "CRI ERROR:MsgWrite fd(", true},
  };
  constexpr int kConns = 80;
  const std::string site = "SkTCP writes failed";
  SkTCPEntity* e = entity(skTCPEntityTypeAppHead, 8192, 1 << 20);
  SkTCPConn* srv = server(e);
  ASSERT_NE(srv, nullptr);
  const std::string big = appFrame(200000, 'w');
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    uLogLimitSitesReset();
    const size_t mark = log().size();
    const int aborted = gSeen.count(skTCPStateABORT);
    for (int i = 0; i < kConns; i++) {
      int fd = -1;
      SkTCPConn* c = smallPipe(e, &fd, srv);
      ASSERT_NE(c, nullptr) << i;
      if (r.pending) {
        ASSERT_EQ(c->mSend(big.data(), static_cast<unsigned>(big.size())), 1);
        ASSERT_TRUE(c->mMsg->mWritePending);
      }
      // The peer resets: closed at once with a linger of 0.
      struct linger hard = {1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      close(fd);
      if (!r.pending) {
        EXPECT_EQ(c->mSend(big.data(), static_cast<unsigned>(big.size())), 0) << i;
      } else {
        ASSERT_TRUE(runUntil([&] { return gSeen.count(skTCPStateABORT) > aborted + i; }, 2000)) << i << log();
      }
      ASSERT_EQ(gSeen.count(skTCPStateABORT), aborted + i + 1) << i << log();
    }
    std::string l = log().substr(mark);
    EXPECT_EQ(countOf(l, r.line), static_cast<int>(kULogLimitSiteBurst)) << l;
    gwtest::tellCountsAfterTheInterval();
    l = log().substr(mark);
    EXPECT_EQ(countOf(l, "CRI " + site + ": "), 1) << l;
    EXPECT_EQ(countOf(l, r.line) + gwtest::suppressedCount(l, site), kConns) << l;
  }
}

// Frames with a password, between fillers, through the queue and the
// small socket buffers: many are written in pieces, each dumped at the
// information level. Every piece is masked at its offset in its frame (the
// pending rest's offset kept): no four bytes of the password in a row show
// as hex anywhere in the log, exactly the password fields are marked, and
// the frames leave whole.
TEST_F(SkTCPSendTest, DumpsOfFramesWrittenInPiecesMaskEverySecretPiece) {
  gwtest::TempDir dir("skmask_");
  gwtest::SavedLog saved;
  saved.save();
  gwtest::captureLog(dir.file("log.txt"), LOG_INFO);
  SkTCPEntity* e = entity(skTCPEntityTypeAppHead, 8192, 1 << 20);
  e->mDumpLayout = kGenFrameLink;
  int peer = -1;
  SkTCPConn* c = smallPipe(e, &peer);
  ASSERT_NE(c, nullptr);
  c->mBound = 1;  // every dump written
  const std::string password = "Qz#pw!Kv52^";
  // A request with room behind it (bytes shown as they are), so that the
  // socket takes some of these frames in pieces.
  const uint32_t bodyLen = kGenBackupRequestLen + 2000;
  std::string secret(kAppHeadLen + bodyLen, '\0');
  const uint32_t len = htonl(bodyLen), id = htonl(kGenSecretMsgLogBackup);
  std::memcpy(&secret[12], &len, 4);
  std::memcpy(&secret[kGenRelayMsgIdAt], &id, 4);
  secret.replace(kAppHeadLen + 56, 8, "someuser");
  secret.replace(kAppHeadLen + kGenBackupPasswordAt, password.size(), password);
  secret.replace(kAppHeadLen + kGenBackupRequestLen, 2000, std::string(2000, 'P'));
  std::string expect;
  for (uint32_t i = 0; i < 200; i++) {
    std::string f = i % 2 ? appFrame(37 * i % 1500, 'f') : secret;
    ASSERT_EQ(c->mSend(f.data(), static_cast<unsigned>(f.size())), 1) << i;
    expect += f;
  }
  std::string got = drain(peer, expect.size());
  close(peer);
  saved.restore();
  ASSERT_TRUE(got == expect);
  std::string log = readFile(dir.file("log.txt")), flat;
  for (char ch : log)
    if (ch != ' ' && ch != '\n') flat += ch;
  EXPECT_GT(countOf(log, "write:fd("), 200);
  EXPECT_NE(flat.find(")50505050"), std::string::npos) << "no frame was written in pieces";
  // Exactly the password fields are marked: every frame's 64 bytes once,
  // however it was cut (a piece dumped at a wrong offset marks others).
  EXPECT_EQ(std::count(log.begin(), log.end(), '*'), 100 * 2 * static_cast<long>(kGenBackupPasswordLen));
  EXPECT_NE(flat.find("736f6d6575736572"), std::string::npos);  // the user field shown
  for (size_t at = 0; at + 4 <= password.size(); at++) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", static_cast<unsigned char>(password[at]),
                  static_cast<unsigned char>(password[at + 1]), static_cast<unsigned char>(password[at + 2]),
                  static_cast<unsigned char>(password[at + 3]));
    EXPECT_EQ(flat.find(hex), std::string::npos) << "the password's bytes " << at << ".. as " << hex;
  }
}

}  // namespace
