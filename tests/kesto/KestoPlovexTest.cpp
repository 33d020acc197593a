// The links' fault-injection test mode in process: the re-read of the
// test-mode file (trusted files only), the drop rates at the three places
// by the fixed sequence of draws, the delay with the seq taken when the
// message leaves, the drop of a held-back frame whose connection closed,
// and a missing or full timer set.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "kesto/KestoUnitEnv.h"
#include "messaging/CmUtilOam.h"
#include "transport/SkTCP.h"

using namespace kestotest;

namespace {

std::vector<char> frame(uint32_t src, uint32_t dst, uint32_t seq, uint32_t msgId, uint32_t link,
                        const std::string& body = "") {
  KestoMsgHead h{src, dst, seq, static_cast<uint32_t>(body.size()), msgId, link};
  std::vector<char> f(sizeof h + body.size());
  memcpy(f.data(), &h, sizeof h);
  if (!body.empty()) memcpy(f.data() + sizeof h, body.data(), body.size());
  return f;
}

class KestoPlovex : public KestoUnit {
 public:
  KestoPlovex() : KestoUnit(npuOptions()) {}
  void SetUp() override {
    KestoUnit::SetUp();
    ASSERT_EQ(kestoDataInit(), 1);
    kestoLinkInfoInit(nullptr);
    if (g_KestSendBuf == nullptr) g_KestSendBuf = new CeMsgBuf();
    static SkPTmEntity* timers = skPTmOpen(skPTmUnit100MSEC, 1000, 0, 0, -1, -1, 0);
    ASSERT_NE(timers, nullptr);
    savedTimers_ = g_pPLOVEXTmEntity;
    g_pPLOVEXTmEntity = timers;
    g_PlovexMode = 1;
    g_PlovexTxErr = g_PlovexRxErr = g_PlovexDelay = 0;
    g_KestRandSeed = 0;
  }
  void TearDown() override {
    runUntil([] { return false; }, 50);  // nothing held back is left for the next test
    g_PlovexMode = 0;
    g_PlovexTxErr = g_PlovexRxErr = g_PlovexDelay = 0;
    g_pPLOVEXTmEntity = savedTimers_;
    for (auto& l : g_KestLinkInfo) l.tcp_conn = nullptr;
    KestoUnit::TearDown();
  }
  std::string at(const std::string& rel) const { return root_.file(rel); }
  std::string plovex() const { return at("/tmp/PLOVEX.ini"); }
  void writePlovex(const std::string& text, mode_t mode = 0644) const {
    ::unlink(plovex().c_str());
    gwtest::writeFile(plovex(), text);
    ::chmod(plovex().c_str(), mode);
  }
  // The draws the next n test steps will make, the generator left as it was.
  std::vector<int> nextDraws(int n) const {
    const uint32_t seed = g_KestRandSeed;
    std::vector<int> d;
    for (int i = 0; i < n; i++) d.push_back(kestoNextRandom() % 101);
    g_KestRandSeed = seed;
    return d;
  }

  SkPTmEntity* savedTimers_ = nullptr;
};

TEST_F(KestoPlovex, ReReadTakesTheIpcKeysOfATrustedFileOnly) {
  struct Case {
    const char* name;
    std::function<void(const KestoPlovex*)> make;
    int tx, rx, delay;
    std::vector<std::string> lines;
  };
  const std::string all = "[IPC]\nIPC_TX_ERR 30\nIPC_RX_ERR\t40\nIPC_DELAY 5\n";
  const std::string refused = "[cbCheckPlovexIni] /tmp/PLOVEX.ini not used: ";
  const Case cases[] = {
      {"no file", [](const KestoPlovex* t) { ::unlink(t->plovex().c_str()); }, 0, 0, 0,
       {"cannot read IPC_TX_ERR : set 0(Default)", "cannot read IPC_RX_ERR : set 0(Default)",
        "cannot read IPC_DELAY : set 0(Default)"}},
      {"all three", [&](const KestoPlovex* t) { t->writePlovex(all); }, 30, 40, 5,
       {"IPC_TX_ERR = 30", "IPC_RX_ERR = 40", "IPC_DELAY = 5"}},
      {"delay only", [](const KestoPlovex* t) { t->writePlovex("[IPC]\nIPC_DELAY 5\n"); }, 0, 0, 5,
       {"cannot read IPC_TX_ERR : set 0(Default)", "cannot read IPC_RX_ERR : set 0(Default)", "IPC_DELAY = 5"}},
      {"negative and large", [](const KestoPlovex* t) { t->writePlovex("[IPC]\nIPC_TX_ERR -3\nIPC_RX_ERR 101\nIPC_DELAY 101\n"); },
       0, 101, 101, {"cannot read IPC_TX_ERR : set 0(Default)", "IPC_RX_ERR = 101", "IPC_DELAY = 101"}},
      {"other section", [](const KestoPlovex* t) { t->writePlovex("[TEMP]\nIPC_TX_ERR 5\n"); }, 0, 0, 0,
       {"cannot read IPC_TX_ERR : set 0(Default)"}},
      {"group-writable", [&](const KestoPlovex* t) { t->writePlovex(all, 0664); }, 0, 0, 0,
       {refused, "cannot read IPC_TX_ERR : set 0(Default)"}},
      {"writable by others", [&](const KestoPlovex* t) { t->writePlovex(all, 0646); }, 0, 0, 0, {refused}},
      {"a link", [&](const KestoPlovex* t) {
         ::unlink(t->plovex().c_str());
         gwtest::writeFile(t->at("/tmp/real.ini"), all);
         ::chmod(t->at("/tmp/real.ini").c_str(), 0644);
         ASSERT_EQ(::symlink(t->at("/tmp/real.ini").c_str(), t->plovex().c_str()), 0);
       }, 0, 0, 0, {refused}},
      {"another owner", [&](const KestoPlovex* t) {
         t->writePlovex(all);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(t->plovex().c_str(), 65534, 65534), 0);
         } else {
           ::chmod(t->plovex().c_str(), 0666);  // refused all the same
         }
       }, 0, 0, 0, {refused}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(this);
    g_PlovexTxErr = g_PlovexRxErr = g_PlovexDelay = 9;
    clearLog();
    EXPECT_EQ(cbCheckPlovexIni(0, nullptr, 0), 1);
    EXPECT_EQ(g_PlovexTxErr, c.tx);
    EXPECT_EQ(g_PlovexRxErr, c.rx);
    EXPECT_EQ(g_PlovexDelay, c.delay);
    const std::string log = logText();
    for (const auto& l : c.lines) EXPECT_TRUE(has(log, l)) << l << "\n" << log;
    // A refused file is reported once, not at every reading.
    clearLog();
    cbCheckPlovexIni(0, nullptr, 0);
    EXPECT_FALSE(has(logText(), refused)) << logText();
  }
}

// One message through one place on an up link without a connection: 1 when
// the test mode dropped it (the place said so and used no seq).
struct PlaceRun {
  const char* name;
  std::function<void(KestoPlovex*, int i)> run;
  const char* dropLine;
  const char* drawLine;
};

TEST_F(KestoPlovex, RatesDropByTheFixedDraws) {
  static SkTCPConn fake;  // a bound connection of link 5; it is never written to
  std::memset(&fake, 0, sizeof fake);
  fake.mFd = -1;
  g_KestLinkInfo[5].tcp_conn = &fake;
  g_KestLinkInfo[5].connected = KEST_LINK_UP;
  for (int l : {3, 4}) {
    g_KestLinkInfo[l].connected = KEST_LINK_UP;
    g_KestLinkInfo[l].systemType = 3;
  }
  const uint32_t own = root_.ent("AKESTO"), ekesto = root_.ent("EKESTO");
  const PlaceRun places[] = {
      {"relay entry",
       [&](KestoPlovex*, int) {
         Relay r(frame(root_.ent("ATOLV"), root_.ent("GPMB"), 0, 0x0700abcd, 3, "xy"));
         cb_rqIPCMsgRelay(&r.m, nullptr, Sender(root_.ent("ATOLV")).conn);
       },
       "[cb_rqIPCMsgRelay] TX Message dropped", "[cb_rqIPCMsgRelay] Tx random value : "},
      {"link send",
       [&](KestoPlovex*, int) {
         std::vector<char> f = frame(own, ekesto, 0, OAMS_rqHeartbeat, 4);
         EXPECT_EQ(kestoUtilSendMsgToKestLink(&g_KestLinkInfo[4], reinterpret_cast<KestoMsg*>(f.data()),
                                              static_cast<int>(f.size()), 0),
                   0);
       },
       "[kestoUtilSendMsgToKestLink] TX Message dropped", "[kestoUtilSendMsgToKestLink] Tx random value : "},
      {"read callback",
       [&](KestoPlovex*, int i) {
         std::vector<char> f = frame(ekesto, own, 100 + i, OAMS_rqHeartbeat, 5);
         SkTCPMsg m(kKestoMsgHeadLen, 1024, 4, 10, 0);
         m.mMsgStart = f.data();
         m.mReadLen = static_cast<uint32_t>(f.size());
         kestoTcpMsgHandler(nullptr, &fake, &m);
       },
       "[kestoTcpMsgHandler] RX Message dropped", "[kestoTcpMsgHandler] Rx random value : "},
  };
  constexpr int kRuns = 303;
  for (const PlaceRun& p : places) {
    for (int rate : {0, 100, 101}) {
      SCOPED_TRACE(std::string(p.name) + " rate " + std::to_string(rate));
      g_PlovexTxErr = g_PlovexRxErr = rate;
      const std::vector<int> draws = nextDraws(kRuns);
      int wantDrops = 0;
      for (int d : draws) wantDrops += d < rate;
      const int wantAtLeast = rate == 101 ? kRuns : 0;
      const int wantAtMost = rate == 0 ? 0 : rate == 100 ? kRuns - 1 : kRuns;  // the draws of 100 pass
      EXPECT_GE(wantDrops, wantAtLeast);
      EXPECT_LE(wantDrops, wantAtMost);
      clearLog();
      const uint32_t seq3 = g_KestLinkInfo[3].seq_tx, seq4 = g_KestLinkInfo[4].seq_tx;
      for (int i = 0; i < kRuns; i++) p.run(this, i);
      const std::string log = logText();
      EXPECT_EQ(gwtest::countOf(log, p.dropLine), wantDrops);
      EXPECT_EQ(gwtest::countOf(log, p.drawLine), kRuns);
      EXPECT_TRUE(has(log, std::string(p.drawLine) + std::to_string(draws[0]) + "\n")) << log.substr(0, 400);
      const uint32_t passed = static_cast<uint32_t>(kRuns - wantDrops);
      EXPECT_EQ(g_KestLinkInfo[3].seq_tx - seq3, std::string(p.name) == "relay entry" ? passed : 0u);
      EXPECT_EQ(g_KestLinkInfo[4].seq_tx - seq4, std::string(p.name) == "link send" ? passed : 0u);
    }
  }
}

// A connected pair on loopback: a transport connection of g_KestTcpEntity
// (bound to a link) and the raw socket at the other end.
class KestoPlovexLink : public KestoPlovex {
 protected:
  void SetUp() override {
    KestoPlovex::SetUp();
    saved_ = g_KestTcpEntity;
    g_KestTcpEntity = new SkTCPEntity(skTCPEntityTypeAppHead, kestoTcpMsgHandler, kestoTcpHandleStateChanged, 0, 20,
                                      20, 81920, 81920, 10, kestoTcpHeadHandler, kKestoMsgHeadLen, 0, 0,
                                      kKestoMaxBodyLen, nullptr, nullptr);
    uint16_t port = 0;
    listenFd_ = gwtest::listenLoopback(&port);
    ASSERT_GE(listenFd_, 0);
    conn_ = g_KestTcpEntity->mRequestConnection("127.0.0.1", port, "", 1, 0, 0, 100, 20, 0, 0, kSkTCPIPv4);
    ASSERT_NE(conn_, nullptr);
    link_ = &g_KestLinkInfo[4];
    link_->tcp_conn = conn_;
    link_->systemType = 3;
    ASSERT_TRUE(runUntil([&] { return conn_->mState == skTCPStateCONNECTED; }, 3000));
    peer_ = ::accept(listenFd_, nullptr, nullptr);
    ASSERT_GE(peer_, 0);
    link_->connected = KEST_LINK_UP;
  }
  void TearDown() override {
    if (peer_ >= 0) ::close(peer_);
    if (listenFd_ >= 0) ::close(listenFd_);
    link_->tcp_conn = nullptr;
    if (conn_ && conn_->mEntity) g_KestTcpEntity->mReleaseConnection(conn_);
    runUntil([] { return false; }, 20);
    delete g_KestTcpEntity;
    g_KestTcpEntity = saved_;
    KestoPlovex::TearDown();
  }
  // The next frame at the raw end within ms (the loop runs meanwhile): its
  // six header words in host order; the time it came.
  bool readFrame(uint32_t w[6], int ms, std::chrono::steady_clock::time_point* when = nullptr) {
    std::string in;
    bool got = runUntil(
        [&] {
          struct pollfd p = {peer_, POLLIN, 0};
          while (poll(&p, 1, 0) > 0) {
            char buf[4096];
            ssize_t r = ::read(peer_, buf, sizeof buf);
            if (r <= 0) return true;
            in.append(buf, static_cast<size_t>(r));
          }
          return in.size() >= 24;
        },
        ms);
    if (!got || in.size() < 24) return false;
    for (int i = 0; i < 6; i++) {
      uint32_t v;
      std::memcpy(&v, in.data() + 4 * i, 4);
      w[i] = ntohl(v);
    }
    if (when) *when = std::chrono::steady_clock::now();
    pending_ = in.substr(24 + w[3]);
    return true;
  }
  // Runs send from a callback of the loop, where the program's sends run: a
  // timer armed there counts from that pass's event time. Armed from the test
  // body instead, it would count from the event time of the last pass the
  // test ran, which may lie long before the send on a loaded machine.
  int sendInLoop(const std::function<int()>& send) {
    int r = -1;
    runUntil(
        [&] {
          r = send();
          return true;
        },
        1000);
    return r;
  }

  SkTCPEntity* saved_ = nullptr;
  SkTCPConn* conn_ = nullptr;
  linkInfo* link_ = nullptr;
  int listenFd_ = -1, peer_ = -1;
  std::string pending_;
};

TEST_F(KestoPlovexLink, DelayedMessagesLeaveLaterWithTheSeqOfThatMoment) {
  const uint32_t own = root_.ent("AKESTO"), ekesto = root_.ent("EKESTO");
  struct Case {
    const char* name;
    std::function<int(uint32_t msgId)> send;
    const char* timer;
  };
  const Case cases[] = {
      {"link send",
       [&](uint32_t id) {
         std::vector<char> f = frame(own, ekesto, 0, id, 4);
         return kestoUtilSendMsgToKestLink(link_, reinterpret_cast<KestoMsg*>(f.data()), static_cast<int>(f.size()),
                                           0);
       },
       "PLOVEXTxManageMsgTimer"},
      {"relay entry",
       [&](uint32_t id) {
         Relay r(frame(root_.ent("ATOLV"), root_.ent("GPMB"), 0, id, 4, "ok"));
         cb_rqIPCMsgRelay(&r.m, nullptr, Sender(root_.ent("ATOLV")).conn);
         return 1;
       },
       "PLOVEXTxCallMsgTimer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    g_PlovexDelay = 5;
    const uint32_t seq = link_->seq_tx;
    // Taken before the pass that arms the timer: the hold-back counts from
    // that pass's event time, which is not earlier.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sendInLoop([&] { return c.send(0x0700aaa1); }), 1);
    EXPECT_EQ(link_->seq_tx, seq);  // no seq yet
    EXPECT_TRUE(has(logText(), std::string(c.timer) + " Attach OK. skPTmSet OK. tmID(")) << logText();
    // Sent at once while the first waits: it takes the next seq.
    g_PlovexDelay = 0;
    EXPECT_EQ(c.send(0x0700aaa2), 1);
    uint32_t w[6];
    ASSERT_TRUE(readFrame(w, 1000));
    EXPECT_EQ(w[4], 0x0700aaa2u);
    EXPECT_EQ(w[2], seq + 1);
    std::chrono::steady_clock::time_point at;
    ASSERT_TRUE(readFrame(w, 3000, &at));
    EXPECT_EQ(w[4], 0x0700aaa1u);
    EXPECT_EQ(w[2], seq + 2);
    EXPECT_EQ(w[5], 4u);
    if (std::string(c.name) == "relay entry") {
      EXPECT_EQ(w[1], root_.ent("EPMB"));  // mapped before it was held back
      EXPECT_TRUE(has(logText(), "[PLOVEXTxCallMsgTimer] conn->mSend() [ATOLV:")) << logText();
    }
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(at - t0).count(), 450);
    // Delays outside 1..100 send at once.
    for (int d : {101, -3}) {
      g_PlovexDelay = d;
      EXPECT_EQ(c.send(0x0700aaa3), 1);
      ASSERT_TRUE(readFrame(w, 1000));
      EXPECT_EQ(w[4], 0x0700aaa3u);
    }
  }
}

TEST_F(KestoPlovexLink, HeldBackFrameOfAClosedConnectionIsDropped) {
  const uint32_t own = root_.ent("AKESTO"), ekesto = root_.ent("EKESTO");
  g_PlovexDelay = 2;
  // A frame of 4000 bytes held back on an open connection reaches the
  // routing whole (the heartbeat's seq is taken).
  std::vector<char> f = frame(ekesto, own, 4321, OAMS_rqHeartbeat, 4, std::string(3976, 'h'));
  SkTCPMsg m(kKestoMsgHeadLen, 8192, 4, 10, 0);
  m.mMsgStart = f.data();
  m.mReadLen = static_cast<uint32_t>(f.size());
  clearLog();
  kestoTcpMsgHandler(g_KestTcpEntity, conn_, &m);
  EXPECT_NE(link_->seq_rx, 4321u);
  EXPECT_TRUE(has(logText(), "PLOVEXRxMsgTimer Attach OK. skPTmSet OK. tmID("));
  EXPECT_TRUE(runUntil([&] { return link_->seq_rx == 4321u; }, 2000)) << logText();

  // Held back, then its connection closes and the slot is taken by another
  // one: the frame is dropped, never routed with the new connection.
  f = frame(ekesto, own, 4322, OAMS_rqHeartbeat, 4);
  m.mMsgStart = f.data();
  m.mReadLen = static_cast<uint32_t>(f.size());
  kestoTcpMsgHandler(g_KestTcpEntity, conn_, &m);
  const int slot = conn_->mArrId;
  const uint32_t serial = conn_->mSerial;
  link_->tcp_conn = nullptr;
  g_KestTcpEntity->mReleaseConnection(conn_);
  uint16_t port = 0;
  int other = gwtest::listenLoopback(&port);
  conn_ = g_KestTcpEntity->mRequestConnection("127.0.0.1", port, "", 1, 0, 0, 100, 20, 0, 0, kSkTCPIPv4);
  ASSERT_NE(conn_, nullptr);
  EXPECT_EQ(conn_->mArrId, slot);
  EXPECT_NE(conn_->mSerial, serial);
  link_->tcp_conn = conn_;
  clearLog();
  EXPECT_TRUE(runUntil([&] { return has(logText(), "[PLOVEXRxMsgTimer] connection closed meanwhile"); }, 2000))
      << logText();
  EXPECT_TRUE(has(logText(), "[PLOVEXRxMsgTimer] connection closed meanwhile : link_num=4, msg_id=0x01000001 dropped"));
  EXPECT_EQ(link_->seq_rx, 4321u);
  ::close(other);
}

TEST_F(KestoPlovexLink, MissingOrFullTimerSetLosesTheMessageWithALine) {
  const uint32_t own = root_.ent("AKESTO"), ekesto = root_.ent("EKESTO");
  g_PlovexDelay = 3;
  auto sendAll = [&]() {
    std::vector<char> f = frame(own, ekesto, 0, 0x0700bbb1, 4);
    int rc = kestoUtilSendMsgToKestLink(link_, reinterpret_cast<KestoMsg*>(f.data()), static_cast<int>(f.size()), 0);
    Relay r(frame(root_.ent("ATOLV"), root_.ent("GPMB"), 0, 0x0700bbb2, 4));
    cb_rqIPCMsgRelay(&r.m, nullptr, Sender(root_.ent("ATOLV")).conn);
    std::vector<char> g = frame(ekesto, own, 999, OAMS_rqHeartbeat, 4);
    SkTCPMsg m(kKestoMsgHeadLen, 1024, 4, 10, 0);
    m.mMsgStart = g.data();
    m.mReadLen = static_cast<uint32_t>(g.size());
    kestoTcpMsgHandler(g_KestTcpEntity, conn_, &m);
    return rc;
  };
  // No timer set at all.
  SkPTmEntity* savedSet = g_pPLOVEXTmEntity;
  g_pPLOVEXTmEntity = nullptr;
  clearLog();
  const uint32_t seq = link_->seq_tx, rx = link_->seq_rx;
  EXPECT_EQ(sendAll(), 0);
  std::string log = logText();
  for (const char* l : {"[kestoUtilSendMsgToKestLink] PLOVEXTxManageMsgTimer not started (no test-mode timer set) : "
                        "link_num=4, msg_id=0x0700bbb1 lost",
                        "[cb_rqIPCMsgRelay] PLOVEXTxCallMsgTimer not started (no test-mode timer set) : link_num=4, "
                        "msg_id=0x0700bbb2 lost",
                        "[kestoTcpMsgHandler] PLOVEXRxMsgTimer not started (no test-mode timer set) : link_num=4, "
                        "msg_id=0x01000001 lost"})
    EXPECT_TRUE(has(log, l)) << l << "\n" << log;
  // A timer set that refuses the timer.
  g_pPLOVEXTmEntity = savedSet;
  const uint32_t valid = savedSet->mValid;
  savedSet->mValid = 0;
  clearLog();
  EXPECT_EQ(sendAll(), 0);
  savedSet->mValid = valid;
  log = logText();
  for (const char* t : {"PLOVEXTxManageMsgTimer", "PLOVEXTxCallMsgTimer", "PLOVEXRxMsgTimer"})
    EXPECT_TRUE(has(log, std::string("skPTmSet() FAIL. ") + t + " Attach Fail.")) << t << "\n" << log;
  EXPECT_EQ(link_->seq_tx, seq);
  EXPECT_EQ(link_->seq_rx, rx);
  // Nothing arrives later.
  uint32_t w[6];
  EXPECT_FALSE(readFrame(w, 400));
}

// The timers' callbacks without their information.
TEST_F(KestoPlovex, TimerWithoutInformationLogsAndEnds) {
  for (auto cb : {PLOVEXTxManageMsgTimer, PLOVEXTxCallMsgTimer, PLOVEXRxMsgTimer}) {
    clearLog();
    EXPECT_EQ(cb(nullptr), 0);
    EXPECT_TRUE(has(logText(), "skPTm is NULL"));
  }
}

}  // namespace
