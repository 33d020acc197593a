// The kesto program's inter-board links on loopback: the NPU against raw
// link clients playing sub-boards, a sub-board and the NPU's CMU link
// against gw_link_peer, and two kesto programs, each in its own root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KestoBoards.h"
#include "log/ULogLimit.h"
#include "messaging/CmUtilOam.h"
#include "program/IpcMsg.h"

using namespace kestoe2e;

namespace {

const std::string& kKesto = kestoPath();
const std::string& kLinkPeer = linkPeerPath();
const std::string& kBlockPeer = blockPeerPath();
constexpr int kCmuLink = 12;
// kesto's line for a link lost before the blocks were told it is up.
const char* const kLostBeforeUp = "lost before it came up: the blocks are told nothing";
constexpr uint32_t kLinks = 14;  // the link table's records

// A peer's lifetime for --for: s seconds, stretched by the time scale.
std::string seconds(int s) { return std::to_string((gwtest::scaledMs(s * 1000) + 999) / 1000); }

// ATOLV as a raw block that has sent the start-up notification.
struct Tolv {
  RawBlock block;
  bool started = false;  // kesto took the block and was told it started
  explicit Tolv(const Root& r) : block(r.port("AKESTO"), r.ent("ATOLV")) {
    started = block.ok() && logHas(r, "[ceEntityStateChanged] ATOLV Connected") && block.send(OAMS_nfStartup, "");
  }
  // The next link status for link within ms (scaled); its status and address.
  bool status(int link, uint32_t* st, std::string* ip, int ms = 20000) { return statusBy(link, st, ip, deadline(ms)); }
  // The next status for link is `want` (within ms, scaled). After a loss
  // nothing may come between: a link that is lost is reported down next.
  bool nextStatusIs(int link, uint32_t want, std::string* ip, int ms = 20000) {
    uint32_t st = ~want;
    return status(link, &st, ip, ms) && st == want;
  }
  // Link statuses for link until one reports `want` (within ms, scaled):
  // only on the way up, since a block that starts before a link is up is
  // told it is down first.
  bool statusBecomes(int link, uint32_t want, std::string* ip, int ms = 20000) {
    const auto until = deadline(ms);
    uint32_t st = ~want;
    while (st != want)
      if (!statusBy(link, &st, ip, until)) return false;
    return true;
  }

 private:
  static std::chrono::steady_clock::time_point deadline(int ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(gwtest::scaledMs(ms));
  }
  bool statusBy(int link, uint32_t* st, std::string* ip, std::chrono::steady_clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // The block's read stretches its limit: the time left is given unstretched.
      const int slice = std::min(500, std::max(1, static_cast<int>(left.count() / gwtest::timeScale())));
      CeMsgHead h;
      std::string body;
      if (!block.readId(IPCS_nfIpcStatus, &h, &body, slice)) continue;
      if (body.size() != kIpcLinkStatusLen) return false;
      IpcLinkStatus s;
      std::memcpy(&s, body.data(), sizeof s);
      if (static_cast<int>(s.link_num) != link) continue;
      *st = s.status;
      *ip = std::string(s.peer_ip, strnlen(s.peer_ip, sizeof s.peer_ip));
      return true;
    }
  }
};

// An NPU's kesto on a root of its own, its CMU link pointed at a free
// port, and ATOLV, whose start-up notification opens the link listener on
// the NPU's address: the listener's port, the NPU kesto's id and the ECU's.
struct Npu {
  Root r{npuMap()};
  std::unique_ptr<Kesto> k;
  std::unique_ptr<Tolv> tolv;
  const uint16_t port = static_cast<uint16_t>(r.port("AKESTO") + 1);
  const uint32_t own = r.ent("AKESTO"), ekesto = r.ent("EKESTO");
  // Writes ipcConfig (when given) as IPC_CONFIG.ini, starts kesto and
  // ATOLV and waits for the listener's bind.
  void start(const char* ipcConfig = nullptr) {
    if (ipcConfig != nullptr) r.write("/GW/config/IPC_CONFIG.ini", ipcConfig);
    k = std::make_unique<Kesto>(r, std::vector<std::string>{"GW_CMU_PORT=" + std::to_string(gwtest::freePort())});
    ASSERT_TRUE(k->up());
    tolv = std::make_unique<Tolv>(r);
    ASSERT_TRUE(tolv->started) << r.log();
    ASSERT_TRUE(logHas(r, "[kestoTcpInit] Bind OK (127.0.0.5:" + std::to_string(port) + ")")) << r.log();
  }
  // The ECU's link-init request for link on c is answered for that link.
  ::testing::AssertionResult bindsLink(LinkClient& c, uint32_t link) const {
    return linkInitAnswered(c, ekesto, own, link);
  }
};

// The collision alarm's 176 bytes as lower-case hex: four host-order words
// and the NUL-padded text.
std::string alarmHex(uint32_t link, const std::string& text) {
  std::string bytes(176, '\0');
  const uint32_t w[4] = {83030003u, 1u, 2u, link};
  std::memcpy(&bytes[0], w, sizeof w);
  std::memcpy(&bytes[16], text.data(), text.size());
  return toHex(bytes);
}

// 31 connections that never bind from one address, the oldest first: the
// address holds 4 at most waiting at once, so each newcomer past them
// closes the oldest of its own at once, while the newest waits for its
// time-out (2 s), which then closes it too; both say so in the log.
void expectTheOldestClosedBeforeTheNewest(const Root& r, std::vector<std::unique_ptr<LinkClient>>& idle) {
  ASSERT_EQ(idle.size(), 31u);
  EXPECT_TRUE(idle.front()->closedWithin(10000));
  EXPECT_FALSE(idle.back()->closedNow()) << "the newest was closed before the oldest";
  EXPECT_TRUE(logHas(r, "[kestoTcpHandleStateChanged] 4 connections without IPCS_rqIpcLinkInit from IP[127.0.0.6] - "
                        "the oldest closed")) << r.log();
  EXPECT_TRUE(idle.back()->closedWithin(10000));
  EXPECT_TRUE(logHas(r, "no IPCS_rqIpcLinkInit within 2 s - closed"));
}

TEST(KestoLinkE2e, NpuBindsAndSupervisesSubBoardLinks) {
  Root r(npuMap());
  r.write("/GW/config/IPC_CONFIG.ini", kSmallLink);
  const std::string cfgbRec = r.file("/cfgb.txt");
  Proc cfgb;
  {
    std::vector<std::string> env = r.env();
    cfgb.start({kBlockPeer, "block", "ACFGB", "0", "record", cfgbRec, "run", "0"}, env, r.file("/cfgb_out.txt"));
  }
  ASSERT_TRUE(listening(r.port("ACFGB"), 20000));
  Kesto k(r, {"GW_CMU_PORT=" + std::to_string(gwtest::freePort())});
  ASSERT_TRUE(k.up()) << gwtest::readFile(r.file("/out.txt"));
  Tolv tolv(r);
  ASSERT_TRUE(tolv.started) << r.log();
  ASSERT_TRUE(logHas(r, "[ceEntityStateChanged] ACFGB Connected")) << r.log();
  const uint16_t port = static_cast<uint16_t>(r.port("AKESTO") + 1);
  ASSERT_TRUE(logHas(r, "[kestoTcpInit] Bind OK (127.0.0.5:" + std::to_string(port) + ")"));
  const uint32_t own = r.ent("AKESTO"), ekesto = r.ent("EKESTO");

  // Handshake: the reply carries seq 1, the link and the ECU's Kesto; the
  // blocks hear of the link; heartbeats follow every second.
  LinkClient a("127.0.0.6", "127.0.0.5", port);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(a.send(ekesto, own, 1, IPCS_rqIpcLinkInit, 5));
  uint32_t w[6];
  ASSERT_TRUE(a.read(IPCS_rsIpcLinkInit, w));
  EXPECT_EQ(w[0], own);
  EXPECT_EQ(w[1], ekesto);
  EXPECT_EQ(w[2], 1u);
  EXPECT_EQ(w[3], 0u);
  EXPECT_EQ(w[5], 5u);
  std::string ip;
  ASSERT_TRUE(tolv.statusBecomes(5, 1, &ip));
  EXPECT_EQ(ip, "127.0.0.6");
  ASSERT_TRUE(a.read(OAMS_rqHeartbeat, w));
  EXPECT_EQ(w[1], ekesto);
  EXPECT_EQ(w[2], 2u);
  EXPECT_EQ(w[5], 5u);
  KeepAlive alive(a, ekesto, own, 5, 2);

  // A second claim of link 5: alarm to ACFGB, the newcomer closed, the
  // first link kept.
  {
    LinkClient b("127.0.0.6", "127.0.0.5", port);
    ASSERT_TRUE(b.send(ekesto, own, 1, IPCS_rqIpcLinkInit, 5));
    EXPECT_TRUE(b.closedWithin(3000));
  }
  const std::string alarm = alarmHex(5, "LINK COLLISION : LINK[5], IP[127.0.0.6]");
  EXPECT_TRUE(waitFor([&] { return gwtest::readFile(cfgbRec).find("0x06020001 " + hex8(own) + " 176 " + alarm) !=
                                   std::string::npos; },
                      5000))
      << gwtest::readFile(cfgbRec);
  EXPECT_TRUE(a.read(OAMS_rqHeartbeat, w));

  // Link numbers out of range are ignored on a connection that stays open;
  // 13 binds; frames on an unbound connection are ignored.
  {
    LinkClient c("127.0.0.6", "127.0.0.5", port);
    ASSERT_TRUE(c.send(ekesto, own, 1, IPCS_rqIpcLinkInit, 14));
    ASSERT_TRUE(c.send(ekesto, own, 1, IPCS_rqIpcLinkInit, 0xFFFFFFFFu));
    ASSERT_TRUE(c.send(ekesto, own, 1, OAMS_rqHeartbeat, 3));
    EXPECT_TRUE(logHas(r, "[kestoTcpMsgHandler] link_num(14) error"));
    EXPECT_TRUE(logHas(r, "[kestoTcpMsgHandler] link_num(-1) error"));
    EXPECT_TRUE(logHas(r, "linkInfo == NULL, rx_msg->head.link_num=3, conn="));
    EXPECT_TRUE(c.openFor(300));
    ASSERT_TRUE(c.send(ekesto, own, 2, IPCS_rqIpcLinkInit, 13));
    EXPECT_TRUE(c.read(IPCS_rsIpcLinkInit, w));
    EXPECT_EQ(w[5], 13u);
  }

  // The host check: a claim of system 3 from another address is closed.
  {
    LinkClient d("127.0.0.8", "127.0.0.5", port);
    ASSERT_TRUE(d.send(ekesto, own, 1, IPCS_rqIpcLinkInit, 6));
    EXPECT_TRUE(d.closedWithin(3000));
    EXPECT_TRUE(logHas(r, "IPCS_rqIpcLinkInit refused : system 3 (127.0.0.6) claimed from IP[127.0.0.8]"));
  }

  // Unbound connections: closed after LINK_INIT_TOUT, at most 4 of one address at once.
  {
    std::vector<std::unique_ptr<LinkClient>> idle;
    for (int i = 0; i < 31; i++) {
      idle.push_back(std::make_unique<LinkClient>("127.0.0.6", "127.0.0.5", port));
      ASSERT_TRUE(idle.back()->ok());
    }
    expectTheOldestClosedBeforeTheNewest(r, idle);
  }

  // A frame for the gateway's CFGB reaches ACFGB as a relay whose header
  // (host order) now names ACFGB, followed by the carried bytes.
  ASSERT_TRUE(alive.send(0x0700abcc, 3, r.ent("CFGB")));

  const std::string relayed = "0x0102000f " + hex8(own) + " 27 " + leHex(ekesto) + leHex(r.ent("ACFGB"));
  EXPECT_TRUE(waitFor([&] { return gwtest::readFile(cfgbRec).find(relayed) != std::string::npos; }, 5000))
      << gwtest::readFile(cfgbRec);
  EXPECT_NE(gwtest::readFile(cfgbRec).find(leHex(0x0700abcc) + leHex(5) + "787878"), std::string::npos);
  // A local block's relay for link 5 leaves with the ECU's process manager
  // as its destination and the link's next seq.
  {
    KestoMsgHead h{r.ent("ATOLV"), r.ent("GPMB"), 0, 2, 0x0700abcb, 5};
    std::string body(reinterpret_cast<const char*>(&h), sizeof h);
    body += "ok";
    ASSERT_TRUE(tolv.block.send(IPCS_rqMsgRelay, body, own));
    ASSERT_TRUE(a.read(0x0700abcb, w));
    EXPECT_EQ(w[0], r.ent("ATOLV"));
    EXPECT_EQ(w[1], r.ent("EPMB"));
    EXPECT_EQ(w[3], 2u);
    EXPECT_EQ(w[5], 5u);
  }
  // A body of 65000 bytes is taken by the link, but no block message can
  // carry it; 65001 aborts the link.
  ASSERT_TRUE(alive.send(0x0700abcd, 65000, r.ent("ACFGB")));
  EXPECT_TRUE(logHas(r, "[kestoUtilProcKestLinkRxMsg] length(65024) error : msg_id=0x0700abcd dropped"));
  ASSERT_TRUE(alive.send(0x0700abce, 65001, r.ent("ACFGB")));
  alive.stop();
  EXPECT_TRUE(a.closedWithin(5000));
  ASSERT_TRUE(tolv.nextStatusIs(5, 0, &ip));
  EXPECT_EQ(ip, "127.0.0.6");

  // Silence: warnings, then the cut; a peer repeating one seq is silent too.
  struct Case {
    const char* name;
    bool repeat;
  };
  for (const Case& c : {Case{"silent", false}, Case{"one seq", true}}) {
    SCOPED_TRACE(c.name);
    LinkClient e("127.0.0.6", "127.0.0.5", port);
    ASSERT_TRUE(e.send(ekesto, own, 7, IPCS_rqIpcLinkInit, 6));
    ASSERT_TRUE(e.read(IPCS_rsIpcLinkInit, w));
    bool closed = false;
    for (int i = 0; i < 12 && !closed; i++) {
      if (c.repeat) e.send(ekesto, own, 7, OAMS_rqHeartbeat, 6);
      closed = e.closedWithin(500);
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(logHas(r, "[kestoTimerCallback] RX OAMS_rqHeartbeat - warn : link_num=6"));
    EXPECT_TRUE(logHas(r, "[kestoTimerCallback] RX OAMS_rqHeartbeat - error : link_num=6"));
  }
  EXPECT_TRUE(logHas(r, "[kestoUtilProcKestLinkRxMsg] RX MSG SEQ - error : link_num=6, new=7, old=7"));
  EXPECT_TRUE(k.proc.running());
}

// The link numbers a sub-board may bind: every record but the CMU's.
std::vector<uint32_t> linksButTheCmus() {
  std::vector<uint32_t> links;
  for (uint32_t l = 0; l < kLinks; l++)
    if (l != kCmuLink) links.push_back(l);
  return links;
}

// The lines of a log above INFO ("HH:MM:SS.ffff LVL text").
int linesAboveInfo(const std::string& log) {
  int n = 0;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    size_t sp = line.find(' ');
    if (sp != std::string::npos) {
      const std::string level = line.substr(sp + 1, 3);
      if (level == "WAR" || level == "MIN" || level == "MAJ" || level == "CRI") n++;
    }
    at = end + 1;
  }
  return n;
}

// Link connections that never bind may send frames by the thousand: on
// each connection every kind of line its bad frames cause (the lookup that
// finds no link, a heartbeat on no link, a link-init request for link 99)
// has the connection's burst of its own, so that a flood of one kind hides
// no other; its end logs the count of each kind. What the accepted
// connections cause themselves (coming up, going away) has one limit a
// line site. So the log grows by at most a burst and a count per
// connection and per such site, not by lines a frame, and kesto goes on
// serving.
TEST(KestoLinkE2e, FramesOnUnboundConnectionsGiveABurstAndACountPerConnection) {
  Npu npu;
  ASSERT_NO_FATAL_FAILURE(npu.start());
  const size_t mark = npu.r.log().size();
  constexpr int kConns = 3, kFrames = 200;
  const int burst = static_cast<int>(kULogLimitBurst);
  {
    std::vector<std::unique_ptr<LinkClient>> conns;
    for (int c = 0; c < kConns; c++) {
      conns.emplace_back(new LinkClient("127.0.0.6", "127.0.0.5", npu.port));
      ASSERT_TRUE(conns.back()->ok());
    }
    for (int i = 0; i < kFrames; i++)
      for (auto& c : conns)
        ASSERT_TRUE(i % 2 ? c->send(npu.ekesto, npu.own, 1, IPCS_rqIpcLinkInit, 99)
                          : c->send(npu.ekesto, npu.own, 1, OAMS_rqHeartbeat, 5));
    // Kept open until kesto has taken them: a connection from this host
    // whose socket is closed before it is accepted has no owner left to
    // check and is refused unread.
    ASSERT_TRUE(waitFor([&] {
      return gwtest::countOf(npu.r.log().substr(mark), "skTCPStateCONNECTED - kestoUtilFindLinkInfo() fail") == kConns;
    }, 20000)) << npu.r.log().substr(mark);
  }
  // Closed: each connection's end tells its counts, a kind each, once its
  // frames are read: the lookup's of every frame, the heartbeats' and the
  // link-init requests' of every other one.
  const std::string until = " log lines suppressed until its end";
  const std::string counted[] = {
      ": kesto link lookups: not found: " + std::to_string(kFrames - burst) + until,
      ": kesto link frames without a link: " + std::to_string(kFrames / 2 - burst) + until,
      ": kesto link frames without a link: link_num error: " + std::to_string(kFrames / 2 - burst) + until,
  };
  constexpr int kKinds = sizeof counted / sizeof counted[0];
  ASSERT_TRUE(waitFor([&] {
    const std::string log = npu.r.log();
    for (const std::string& c : counted)
      if (gwtest::countOf(log, c) != kConns) return false;
    return true;
  }, 20000)) << npu.r.log().substr(mark);
  const std::string log = npu.r.log().substr(mark);
  // The lookups of the frames, and each connection's at its coming up and
  // at its end.
  EXPECT_EQ(gwtest::countOf(log, "[kestoUtilFindLinkInfo] not found link_num"), kConns * (burst + 2)) << log;
  EXPECT_EQ(gwtest::countOf(log, "[kestoTcpMsgHandler] g_MySystemType="), kConns * burst) << log;
  EXPECT_EQ(gwtest::countOf(log, "[kestoTcpMsgHandler] link_num(99) error"), kConns * burst) << log;
  EXPECT_LE(linesAboveInfo(log), (kKinds * kConns + 2) * (burst + 1)) << log;
  // Still serving: a real link-init request binds its link.
  LinkClient a("127.0.0.6", "127.0.0.5", npu.port);
  EXPECT_TRUE(npu.bindsLink(a, 5)) << npu.r.log().substr(mark);
  EXPECT_TRUE(npu.k->proc.running());
}

// A peer that opens a new connection for every bad frame (a heartbeat on
// no link, a link-init request for link 99), each one frame and closed:
// every connection's own limit stays below its burst, but each line site
// has its limit too, which new connections do not reset. So each kind of
// line gives at most the site's burst, not a line a connection; a refused
// claim inside the flood has its own site and is still logged; kesto goes
// on serving.
TEST(KestoLinkE2e, ANewConnectionForEveryBadFrameGivesAtMostTheSitesBurst) {
  Npu npu;
  ASSERT_NO_FATAL_FAILURE(npu.start());
  const size_t mark = npu.r.log().size();
  constexpr int kConns = 300;
  const int burst = static_cast<int>(kULogLimitSiteBurst);
  for (int i = 0; i < kConns; i++) {
    LinkClient c("127.0.0.6", "127.0.0.5", npu.port);
    ASSERT_TRUE(c.ok()) << i;
    ASSERT_TRUE(i % 2 ? c.send(npu.ekesto, npu.own, 1, IPCS_rqIpcLinkInit, 99)
                      : c.send(npu.ekesto, npu.own, 1, OAMS_rqHeartbeat, 5));
    // Closed only once kesto has accepted it and read its frame: a socket
    // gone before kesto looked up its owner has none to show and is
    // refused unread.
    ASSERT_TRUE(c.readByPeerWithin(5000)) << i;
    if (i == kConns / 2) {
      LinkClient d("127.0.0.8", "127.0.0.5", npu.port);  // system 3 is 127.0.0.6
      ASSERT_TRUE(d.send(npu.ekesto, npu.own, 1, IPCS_rqIpcLinkInit, 6));
      EXPECT_TRUE(d.closedWithin(5000));
    }
  }
  // Still serving: a real link-init request binds its link, after the flood.
  LinkClient a("127.0.0.6", "127.0.0.5", npu.port);
  EXPECT_TRUE(npu.bindsLink(a, 5)) << npu.r.log().substr(mark);
  const std::string log = npu.r.log().substr(mark);
  struct Kind {
    const char* line;
    int atLeast;  // what the flood surely brought, up to the burst
  } kinds[] = {
      {"[kestoTcpMsgHandler] link_num(99) error", burst},
      {"linkInfo == NULL, rx_msg->head.link_num=5", burst},
      {"[kestoUtilFindLinkInfo] not found link_num", burst},
      {"[kestoTcpHandleStateChanged] skTCPStateCONNECTED - kestoUtilFindLinkInfo() fail", burst},
      {"IPCS_rqIpcLinkInit refused : system 3 (127.0.0.6) claimed from IP[127.0.0.8]", 1},
      {"[kestoTcpHandleStateChanged] state=", burst},  // the end of an unbound connection
  };
  // The lookup's line is one site, whichever lookup writes it (a frame's, a
  // connection's coming up or its end).
  for (const Kind& kd : kinds) {
    SCOPED_TRACE(kd.line);
    EXPECT_GE(gwtest::countOf(log, kd.line), kd.atLeast) << log;
    EXPECT_LE(gwtest::countOf(log, kd.line), burst) << log;
  }
  EXPECT_LE(linesAboveInfo(log), 12 * (burst + 1)) << log;
  EXPECT_TRUE(npu.k->proc.running());
}

// A host not in the map opens 300 link connections of a burst and one bad
// frame more each: every connection ends with a count of each kind, and
// those count lines pass their kind's site as the frames' lines do, so the
// log holds at most a site's burst of lines and count lines together a
// kind, and one count of the site when the minute has run out; kesto goes
// on serving.
TEST(KestoLinkE2e, ConnectionsOfABurstAndOneBadFrameMoreGiveNoCountLineEach) {
  Npu npu;
  ASSERT_NO_FATAL_FAILURE(npu.start());
  const size_t mark = npu.r.log().size();
  constexpr int kConns = 300;
  const int frames = static_cast<int>(kULogLimitBurst) + 1, burst = static_cast<int>(kULogLimitSiteBurst);
  for (int i = 0; i < kConns; i++) {
    LinkClient c("127.0.0.9", "127.0.0.5", npu.port);  // no system of the map
    ASSERT_TRUE(c.ok()) << i;
    for (int f = 0; f < frames; f++) ASSERT_TRUE(c.send(npu.ekesto, npu.own, 1, OAMS_rqHeartbeat, 5));
    ASSERT_TRUE(c.readByPeerWithin(5000)) << i;
  }
  LinkClient a("127.0.0.6", "127.0.0.5", npu.port);
  EXPECT_TRUE(npu.bindsLink(a, 5)) << npu.r.log().substr(mark);
  const std::string log = npu.r.log().substr(mark);
  // Two kinds on every connection: the lookup, and the heartbeat on no link,
  // whose site holds its lines and its count lines together.
  EXPECT_LE(gwtest::countOf(log, "log lines suppressed until its end"), 2 * burst) << log;
  EXPECT_LE(gwtest::countOf(log, "linkInfo == NULL, rx_msg->head.link_num=5") +
                gwtest::countOf(log, "kesto link frames without a link: 1 log lines suppressed"),
            burst + 1)
      << log;
  EXPECT_LE(linesAboveInfo(log), 8 * (burst + 1)) << log;
  EXPECT_TRUE(npu.k->proc.running());
}

// A board of the map binds its links again and again and ends each binding
// in one of the ways a peer may, each row on a kesto of its own: the
// link closed while a second connection of it claims the link (a
// collision, whose alarm finds ACFGB down); the connection reset at once
// after its link-init (the reply's write fails); the link left silent
// until the link check cuts it, on every link of the table (warn and cut
// at the first silent tick). Each kind of line the peer so causes gives at
// most its site's burst a minute, the flood's surely reaching it; the
// link-status notices to the blocks stay (they are the link's state); a
// link-init repeated on a link that is up is answered every time but tells
// the blocks nothing new; kesto goes on serving. A flood that a slow
// machine stretches past a minute meets each site's next interval, and
// the bound of a limited kind is its burst for each interval begun.
TEST(KestoLinkE2e, ALinkBoundAndClosedAgainAndAgainGivesAtMostTheSitesBurst) {
  const int burst = static_cast<int>(kULogLimitSiteBurst);
  struct Kind {
    const char* line;
    int atLeast, atMost;
    bool limited = true;  // atMost a limiter's interval, not in all
  };
  struct Row {
    const char* name;
    const char* ipcConfig;  // null: the defaults
    std::function<void(Npu&, size_t)> run;  // the kesto and its log's size before
    std::vector<Kind> kinds;
  };
  // Waits until the log since mark holds more than n link downs.
  auto downs = [](const Npu& npu, size_t mark, int n) {
    return waitFor([&] { return gwtest::countOf(npu.r.log().substr(mark), "IPC_LINK_STS_DOWN") > n; }, 10000);
  };
  // Waits until more than n links were lost since mark, whether the blocks
  // had been told they were up (a down) or not.
  auto ends = [](const Npu& npu, size_t mark, int n) {
    return waitFor([&] {
      const std::string log = npu.r.log().substr(mark);
      return gwtest::countOf(log, "IPC_LINK_STS_DOWN") + gwtest::countOf(log, kLostBeforeUp) > n;
    }, 10000);
  };
  const Row rows[] = {
      {"bound, claimed again and closed", nullptr,
       [&](Npu& npu, size_t mark) {
         for (int i = 0; i < 300; i++) {
           {
             LinkClient a("127.0.0.6", "127.0.0.5", npu.port);
             ASSERT_TRUE(npu.bindsLink(a, 5)) << i << npu.r.log().substr(mark);
             LinkClient b("127.0.0.6", "127.0.0.5", npu.port);
             ASSERT_TRUE(b.send(npu.ekesto, npu.own, 1, IPCS_rqIpcLinkInit, 5));
             ASSERT_TRUE(b.closedWithin(5000)) << i;
           }  // a closes: its link goes down
           ASSERT_TRUE(downs(npu, mark, i)) << i;
         }
       },
       {{"linkInfo->systemType=3, conn=", burst, burst},
        {"Collision. IP[127.0.0.6]", burst, burst},
        {"[sendMsgtoBlk] ACFGB Conn is NULL", burst, burst}}},
      {"bound, then reset at once", nullptr,
       [&](Npu& npu, size_t mark) {
         // Four links at once (the most connections one address may hold
         // before their link-init), 60 times: each connection is taken by
         // kesto first, past its owner check (a socket gone before its
         // owner was looked up would be refused unread), then the four send
         // the rest of their link-init and are reset, faster than kesto
         // answers them all.
         const std::vector<uint32_t> links = linksButTheCmus();
         constexpr int kAtOnce = 4;
         for (int round = 0; round < 60; round++) {
           std::vector<std::unique_ptr<LinkClient>> peers;
           std::vector<std::string> rests;
           for (int i = 0; i < kAtOnce; i++) {
             peers.push_back(std::make_unique<LinkClient>("127.0.0.6", "127.0.0.5", npu.port));
             rests.push_back(peers.back()->takenWith(
                 LinkClient::frame(npu.ekesto, npu.own, 1, IPCS_rqIpcLinkInit,
                                   links[static_cast<size_t>(round * kAtOnce + i) % links.size()]),
                 5000));
             ASSERT_FALSE(rests.back().empty()) << round;
           }
           for (int i = 0; i < kAtOnce; i++) {
             ASSERT_TRUE(peers[i]->write(rests[static_cast<size_t>(i)]));
             peers[i]->reset();
           }
           ASSERT_TRUE(ends(npu, mark, (round + 1) * kAtOnce - 1)) << round << npu.r.log().substr(mark);
         }
       },
       {{"[kestoUtilSendMsgToKestLink] conn->mSend() [", burst, burst},
        {"- error(Connection reset by peer) : msg_id=0x02020010, len=0", burst, burst}}},
      {"bound and silent on every link", "[LINK]\nLINK_WARN_TIME 0\nLINK_DEAD_TIME 0\nLINK_INIT_TOUT 2\n",
       [&](Npu& npu, size_t mark) {
         // Every link but the CMU's, bound six times over; each link-init
         // carries the seq the link check starts from, so that its first
         // tick is a silent one.
         const std::vector<uint32_t> links = linksButTheCmus();
         for (int round = 0; round < 6; round++) {
           std::vector<std::unique_ptr<LinkClient>> peers;
           for (uint32_t l : links) {
             peers.push_back(std::make_unique<LinkClient>("127.0.0.6", "127.0.0.5", npu.port));
             ASSERT_TRUE(peers.back()->send(npu.ekesto, npu.own, 0xFFFFFFFFu, IPCS_rqIpcLinkInit, l));
             uint32_t w[6];
             ASSERT_TRUE(peers.back()->read(IPCS_rsIpcLinkInit, w)) << round << " " << l << npu.r.log().substr(mark);
           }
           for (auto& p : peers) ASSERT_TRUE(p->closedWithin(10000)) << round << npu.r.log().substr(mark);
         }
       },
       {{"[kestoTimerCallback] RX OAMS_rqHeartbeat - warn", burst, burst},
        {"[kestoTimerCallback] RX OAMS_rqHeartbeat - error", burst, burst}}},
      {"bound and its link-init repeated", nullptr,
       [&](Npu& npu, size_t mark) {
         {
           LinkClient a("127.0.0.6", "127.0.0.5", npu.port);
           for (int i = 0; i < 200; i++) ASSERT_TRUE(npu.bindsLink(a, 5)) << i << npu.r.log().substr(mark);
           std::string ip;
           ASSERT_TRUE(npu.tolv->statusBecomes(5, 1, &ip));
           EXPECT_EQ(ip, "127.0.0.6");
         }  // closed: the next notice is the link's going down
         std::string ip;
         EXPECT_TRUE(npu.tolv->nextStatusIs(5, 0, &ip));
       },
       {{"[link_num=5] IPC_LINK_STS_UP", 1, 1, false}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Npu npu;
    ASSERT_NO_FATAL_FAILURE(npu.start(row.ipcConfig));
    const size_t mark = npu.r.log().size();
    const auto began = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(row.run(npu, mark));
    const std::string log = npu.r.log().substr(mark);
    const long tookMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
    const int intervals = 1 + static_cast<int>(tookMs / kULogLimitIntervalMs);
    LinkClient last("127.0.0.6", "127.0.0.5", npu.port);
    EXPECT_TRUE(npu.bindsLink(last, 5));
    for (const Kind& kd : row.kinds) {
      SCOPED_TRACE(kd.line);
      EXPECT_GE(gwtest::countOf(log, kd.line), kd.atLeast) << log;
      EXPECT_LE(gwtest::countOf(log, kd.line), kd.limited ? kd.atMost * intervals : kd.atMost)
          << intervals << " interval(s)\n" << log;
    }
    EXPECT_LE(linesAboveInfo(log), 10 * (burst + 1) * intervals) << log;
    EXPECT_TRUE(npu.k->proc.running());
  }
}

// The state letter of a process in /proc/<pid>/stat ('T' stopped).
char procState(pid_t pid) {
  const std::string stat = gwtest::readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// A board of the map binds its link and resets the connection at once,
// 300 times (kesto held stopped meanwhile, so that it reads the link-init
// request only after the reset came): its answer's write fails, once a
// connection ("errMsg[Connection reset by peer]", or the write handler's
// "ERROR:MsgWrite", CRIT), and those lines give at most their site's burst
// a minute; kesto goes on serving. None of those links came up, so the
// blocks are told of no loss: not even after the link was up and lost once
// before them, whose loss they were told of once.
TEST(KestoLinkE2e, ALinkBoundThenResetAtOnceGivesItsFailedWritesAtMostTheSitesBurst) {
  struct Row {
    const char* name;
    bool upFirst;  // the link bound and closed once before the resets
  };
  const Row rows[] = {{"never up before", false}, {"up and lost once before", true}};
  constexpr int kRuns = 300;
  const int burst = static_cast<int>(kULogLimitSiteBurst);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Npu npu;
    ASSERT_NO_FATAL_FAILURE(npu.start());
    const size_t start = npu.r.log().size();
    if (row.upFirst) {
      std::string ip;
      {
        LinkClient a("127.0.0.6", "127.0.0.5", npu.port);
        ASSERT_TRUE(npu.bindsLink(a, 5)) << npu.r.log().substr(start);
        ASSERT_TRUE(npu.tolv->statusBecomes(5, 1, &ip));
      }  // closed: the link goes down, and the blocks are told so
      ASSERT_TRUE(npu.tolv->nextStatusIs(5, 0, &ip));
    }
    const size_t mark = npu.r.log().size();
    const pid_t pid = npu.k->proc.pid();
    for (int i = 0; i < kRuns; i++) {
      LinkClient a("127.0.0.6", "127.0.0.5", npu.port);
      // Taken by kesto past its owner check before the rest is sent.
      const std::string rest = a.takenWith(LinkClient::frame(npu.ekesto, npu.own, 1, IPCS_rqIpcLinkInit, 5), 5000);
      ASSERT_FALSE(rest.empty()) << i;
      ASSERT_EQ(::kill(pid, SIGSTOP), 0);
      ASSERT_TRUE(waitFor([&] { return procState(pid) == 'T'; }, 5000)) << i;
      ASSERT_TRUE(a.sendRaw(rest));
      a.reset();
      ASSERT_EQ(::kill(pid, SIGCONT), 0);
      ASSERT_TRUE(waitFor([&] { return gwtest::countOf(npu.r.log().substr(mark), kLostBeforeUp) > i; }, 5000))
          << i << npu.r.log().substr(mark);
    }
    LinkClient last("127.0.0.6", "127.0.0.5", npu.port);
    EXPECT_TRUE(npu.bindsLink(last, 5));
    // The blocks' next notice of the link is its coming up: no loss between.
    std::string ip;
    EXPECT_TRUE(npu.tolv->nextStatusIs(5, 1, &ip));
    const std::string log = npu.r.log().substr(mark);
    const int failed = gwtest::countOf(log, "CRI ERROR: conn(") + gwtest::countOf(log, "CRI ERROR:MsgWrite");
    EXPECT_GE(gwtest::countOf(log, "errMsg[Connection reset by peer]"), 1) << log;
    EXPECT_EQ(failed, burst) << log;
    EXPECT_EQ(gwtest::countOf(npu.r.log().substr(start), "IPC_LINK_STS_DOWN"), row.upFirst ? 1 : 0) << log;
    EXPECT_TRUE(npu.k->proc.running());
  }
}

TEST(KestoLinkE2e, NpuLinkToTheCmuComesUpAtOnce) {
  Root r(npuMap());
  r.write("/GW/config/IPC_CONFIG.ini", kSmallLink);
  const uint16_t cmuPort = gwtest::freePort();
  Proc cmu;
  cmu.start({kLinkPeer, "listen", kCmuSys, std::to_string(cmuPort), "--for", seconds(60)}, {}, r.file("/cmu.txt"));
  Kesto k(r, {"GW_CMU_PORT=" + std::to_string(cmuPort)});
  ASSERT_TRUE(k.up());
  Tolv tolv(r);
  std::string ip;
  ASSERT_TRUE(tolv.statusBecomes(kCmuLink, 1, &ip));
  EXPECT_EQ(ip, kCmuSys);
  auto cmuOut = [&] { return gwtest::readFile(r.file("/cmu.txt")); };
  const std::string hb = "dst=0x64001000 seq=1001 len=0 msg_id=0x01000001 link_num=12";
  EXPECT_TRUE(waitFor([&] { return cmuOut().find("src=" + hex8(r.ent("AKESTO")) + " " + hb) != std::string::npos; },
                      5000))
      << cmuOut();
  // The CMU says nothing: the link is cut and set up again after
  // LINK_INIT_DEAD setup rounds.
  ASSERT_TRUE(tolv.nextStatusIs(kCmuLink, 0, &ip, 12000));
  EXPECT_TRUE(logHas(r, "[kestoTcpConnect] linkInfo->link_num=12, linkInfo->init_dead = 0"));
  EXPECT_TRUE(waitFor([&] { return gwtest::countOf(cmuOut(), "ACCEPT 127.0.0.5") == 2; }, 8000)) << cmuOut();
}

TEST(KestoLinkE2e, SubBoardStartsTheHandshake) {
  Root r;  // a VPU (6) on 127.0.0.5, the NPU on 127.0.0.6
  r.write("/GW/config/IPC_CONFIG.ini", kSmallLink);
  const std::string npuPort = std::to_string(r.port("NKESTO") + 1);
  const std::string nkesto = hex8(r.ent("NKESTO"));
  Proc npu;
  npu.start({kLinkPeer, "listen", kPeerSys, npuPort, "--reply", "--heartbeat", "--src", nkesto, "--dst",
             hex8(r.ent("AKESTO")), "--link", "11", "--for", seconds(20)},
            {}, r.file("/npu.txt"));
  Kesto k(r);
  ASSERT_TRUE(k.up());
  Tolv tolv(r);
  std::string ip;
  ASSERT_TRUE(tolv.statusBecomes(0, 1, &ip));
  EXPECT_EQ(ip, kPeerSys);
  auto out = [&] { return gwtest::readFile(r.file("/npu.txt")); };
  EXPECT_TRUE(waitFor([&] { return out().find("RX src=" + hex8(r.ent("AKESTO")) + " dst=" + nkesto +
                                              " seq=1001 len=0 msg_id=0x01020010 link_num=11") != std::string::npos; },
                      5000))
      << out();
  EXPECT_TRUE(waitFor([&] { return out().find("msg_id=0x01000001 link_num=11") != std::string::npos; }, 5000));
  EXPECT_EQ(gwtest::countOf(out(), "ACCEPT"), 1);  // record 0 only

  // A peer that never replies: the link is cut after LINK_INIT_TOUT.
  npu.stop();
  ASSERT_TRUE(tolv.nextStatusIs(0, 0, &ip));
  Proc mute;
  mute.start({kLinkPeer, "listen", kPeerSys, npuPort, "--for", seconds(20)}, {}, r.file("/mute.txt"));
  EXPECT_TRUE(waitFor([&] { return gwtest::readFile(r.file("/mute.txt")).find("msg_id=0x01020010") != std::string::npos; },
                      10000));
  EXPECT_TRUE(waitFor([&] { return gwtest::countOf(gwtest::readFile(r.file("/mute.txt")), "CLOSED") >= 1; }, 6000))
      << gwtest::readFile(r.file("/mute.txt"));
  EXPECT_TRUE(logHas(r, "[kestoUtilProcLinkStateChanged] [link_num=0] IPC_LINK_STS_DOWN"));
}

// A sub-board's listener binds no link, so nothing it accepts ever leaves
// the unbound state: the same cap and time-out as on the NPU hold there.
TEST(KestoLinkE2e, SubBoardClosesConnectionsThatNeverBind) {
  Root r;  // a VPU (6) on 127.0.0.5, the NPU on 127.0.0.6 (nobody there)
  r.write("/GW/config/IPC_CONFIG.ini", kSmallLink);  // LINK_INIT_TOUT 2
  Kesto k(r);
  ASSERT_TRUE(k.up());
  Tolv tolv(r);
  const uint16_t port = static_cast<uint16_t>(r.port("AKESTO") + 1);
  ASSERT_TRUE(waitFor([&] { return LinkClient("127.0.0.6", "127.0.0.5", port).ok(); }, 8000))
      << r.log();
  std::vector<std::unique_ptr<LinkClient>> idle;
  for (int i = 0; i < 31; i++) {  // far above one address's 4
    idle.push_back(std::make_unique<LinkClient>("127.0.0.6", "127.0.0.5", port));
    ASSERT_TRUE(idle.back()->ok());
  }
  expectTheOldestClosedBeforeTheNewest(r, idle);
  EXPECT_TRUE(k.proc.running());
}

// Link connections that a host not in the map holds open, without a
// link-init request, never keep a board of the map from linking: one
// address holds 4 of the 30 waiting places at most (its oldest closed for
// a newcomer), and when the table is full a newcomer closes a waiting
// connection of the address that holds most (of a host not in the map
// before one of a board of the map, the oldest first), never itself. So
// the ECU's link-init binds its link at once, whether it connects after
// the flood or before it.
TEST(KestoLinkE2e, ConnectionsHeldOpenByOtherHostsNeverKeepABoardFromLinking) {
  struct Case {
    const char* name;
    int addrs;        // addresses of the flood, 127.0.0.50 on, not in the map
    int each;         // connections from each, one address after the other in turn
    bool boardFirst;  // the ECU's connection is made before the flood
    int closed;       // flood connections closed at once
    int newcomerFrom = -1;  // the address (its index) of one more after the flood, -1 none
    int closedOne = -1;     // the flood connection (its index) that one closes, -1 none
  } cases[] = {
      {"40 from one address", 1, 40, false, 36},
      {"40 from ten addresses: the table full", 10, 4, false, 10},
      {"30 from thirty addresses after the board's connect", 30, 1, true, 1},
      // The table full, every address holding 3, the first address's
      // the oldest: a newcomer of the last address makes it hold most, so
      // its own oldest is closed.
      {"a newcomer to a full table counts for its own address", 10, 3, false, 1, 9, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Npu npu;
    ASSERT_NO_FATAL_FAILURE(npu.start("[LINK]\nLINK_INIT_TOUT 60\n"));  // no time-out during the test
    std::unique_ptr<LinkClient> board;
    if (c.boardFirst) {
      board = std::make_unique<LinkClient>(kPeerSys, kOwnSys, npu.port);
      ASSERT_TRUE(board->readByPeerWithin(5000));
    }
    std::vector<std::unique_ptr<LinkClient>> flood;
    for (int i = 0; i < c.each; i++)
      for (int a = 0; a < c.addrs; a++) {
        const std::string from = "127.0.0." + std::to_string(50 + a);
        flood.push_back(std::make_unique<LinkClient>(from.c_str(), kOwnSys, npu.port));
        ASSERT_TRUE(flood.back()->ok()) << from;
      }
    if (c.newcomerFrom >= 0) {
      // After every connection of the flood is waiting, in the order made.
      for (auto& f : flood) ASSERT_TRUE(f->readByPeerWithin(10000));
      const std::string from = "127.0.0." + std::to_string(50 + c.newcomerFrom);
      flood.push_back(std::make_unique<LinkClient>(from.c_str(), kOwnSys, npu.port));
      ASSERT_TRUE(flood.back()->ok()) << from;
    }
    auto closedNow = [&] {
      int n = 0;
      for (auto& f : flood) n += f->closedNow();
      return n;
    };
    ASSERT_TRUE(waitFor([&] { return closedNow() >= c.closed; }, 20000)) << closedNow() << "\n" << npu.r.log();
    EXPECT_EQ(closedNow(), c.closed);
    if (c.closedOne >= 0) {
      EXPECT_TRUE(flood[static_cast<size_t>(c.closedOne)]->closedNow()) << npu.r.log();
    }
    // One address's four newest stay.
    if (c.addrs == 1) {
      for (size_t i = flood.size() - 4; i < flood.size(); i++) EXPECT_FALSE(flood[i]->closedNow()) << i;
    }
    if (board == nullptr) board = std::make_unique<LinkClient>(kPeerSys, kOwnSys, npu.port);
    EXPECT_TRUE(npu.bindsLink(*board, kEcuNumber)) << npu.r.log();
    std::string ip;
    EXPECT_TRUE(npu.tolv->statusBecomes(kEcuNumber, 1, &ip));
    EXPECT_EQ(ip, kPeerSys);
    const std::string log = npu.r.log();
    EXPECT_EQ(gwtest::countOf(log, "closed : IP[127.0.0.6]"), 0) << log;
    EXPECT_EQ(gwtest::countOf(log, "from IP[127.0.0.6] - the oldest closed"), 0) << log;
    EXPECT_TRUE(npu.k->proc.running());
  }
}

// No sub-board is the NPU's own system: a link-init request whose source is
// a block of the NPU's system is refused and its connection closed, from
// whatever address of this host it comes (any local program may connect
// from 127.0.0.1 or the board's own address), for whatever link it names;
// it binds nothing, so the real sub-board's request for that link binds it
// afterwards, without a collision.
TEST(KestoLinkE2e, ALinkInitClaimingTheNpusOwnSystemBindsNothing) {
  struct Case {
    const char* name;
    const char* from;
    const char* block;  // a block of the NPU's own system, the request's source
    int link;
  } cases[] = {
      {"from 127.0.0.1 as the NPU's kesto", "127.0.0.1", "AKESTO", kEcuNumber},
      {"from the NPU's own address as its ACFGB", "127.0.0.5", "ACFGB", 5},
      {"from 127.0.0.1 for the CMU's link", "127.0.0.1", "AKESTO", kCmuLink},
  };
  Npu npu;
  ASSERT_NO_FATAL_FAILURE(npu.start(kSmallLink));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkClient claim(c.from, "127.0.0.5", npu.port);
    ASSERT_TRUE(claim.ok());
    ASSERT_TRUE(claim.send(npu.r.ent(c.block), npu.own, 1, IPCS_rqIpcLinkInit, static_cast<uint32_t>(c.link)));
    EXPECT_TRUE(claim.closedWithin(3000));
    const std::string refused = std::string("IPCS_rqIpcLinkInit refused : system 1 (127.0.0.5) claimed from IP[") +
                                c.from + "] (the system of this board itself), link_num=" + std::to_string(c.link) +
                                " - closed";
    EXPECT_TRUE(logHas(npu.r, refused)) << npu.r.log();
    EXPECT_EQ(gwtest::countOf(npu.r.log(), refused), 1) << npu.r.log();
  }
  std::string log = npu.r.log();
  EXPECT_EQ(log.find("linkInfo->systemType=1,"), std::string::npos) << log;
  EXPECT_EQ(log.find("IPC_LINK_STS_UP"), std::string::npos) << log;
  // The ECU's own request for its link binds it: nothing held it.
  LinkClient ecu("127.0.0.6", "127.0.0.5", npu.port);
  ASSERT_TRUE(npu.bindsLink(ecu, kEcuNumber)) << npu.r.log();
  std::string ip;
  EXPECT_TRUE(npu.tolv->statusBecomes(kEcuNumber, 1, &ip));
  EXPECT_EQ(ip, "127.0.0.6");
  EXPECT_EQ(npu.r.log().find("Collision"), std::string::npos) << npu.r.log();
}

TEST(KestoLinkE2e, TwoKestosLinkUpAndReportALoss) {
  TwoBoards b;
  const Root& npu = b.npu;
  const Root& ecu = b.ecu;
  Kesto kn(npu, b.npuEnv());
  Kesto ke(ecu);
  ASSERT_TRUE(kn.up());
  ASSERT_TRUE(ke.up());
  Tolv tn(npu), te(ecu);
  std::string ip;
  ASSERT_TRUE(tn.statusBecomes(2, 1, &ip, 30000)) << npu.log();
  EXPECT_EQ(ip, "127.0.0.6");
  ASSERT_TRUE(te.statusBecomes(0, 1, &ip, 30000)) << ecu.log();
  EXPECT_EQ(ip, "127.0.0.5");
  ke.proc.signal(SIGKILL);
  ASSERT_TRUE(tn.nextStatusIs(2, 0, &ip, 30000));
  EXPECT_EQ(ip, "127.0.0.6");
}

}  // namespace
