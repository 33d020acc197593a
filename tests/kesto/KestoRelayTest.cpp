// Kesto's relay in process: the NPU's destination mapping per peer type,
// the local relay entry (link choice, mapping, refusals, seq use), the OAM
// fan-out and who may ask for it, the receive routing (translation,
// pass-on, local delivery) and the relay dump. No link here has a socket
// (but the floods' link whose peer never reads), so every send fails and
// the log lines show the choices made.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kesto/KestoUnitEnv.h"
#include "log/ULogLimit.h"
#include "platform/GwClock.h"
#include "transport/SkTCP.h"
#include "messaging/CmUtil.h"

using namespace kestotest;

namespace {

std::string fmt(const char* f, const char* a, uint32_t b, const char* c, uint32_t d, int e) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, a, b, c, d, e);
  return buf;
}

class KestoRelay : public KestoUnit {
 protected:
  KestoRelay() : KestoUnit(npuOptions()) {}
  void SetUp() override {
    KestoUnit::SetUp();
    ASSERT_EQ(kestoDataInit(), 1);
    kestoLinkInfoInit(nullptr);
    if (g_KestSendBuf == nullptr) g_KestSendBuf = new CeMsgBuf();
  }
  // The map's block n as the other board's, and instance i of it.
  uint32_t onPeer(const char* n) const {
    return (root_.ent(n) & 0x00FFFFFFu) | static_cast<uint32_t>(root_.peerSysId()) << 24;
  }
  uint32_t inst(const char* n, uint32_t i) const { return (root_.ent(n) & 0xFFFFFF00u) | i; }
};

// A message from a local block: the connection's authenticated entity (0:
// no connection) and the id its header names; whether it is taken.
struct SenderCase {
  const char* name;
  uint32_t sender;
  uint32_t src;
  bool taken;
};

TEST_F(KestoRelay, DestinationMapFollowsThePeerType) {
  const char* keys[5] = {"GTOLV", "GMGIB", "P1PRIB", "GPMB", "GKESTO"};
  const int types[] = {3, 4, 5, 6, 110, 2, 7};
  // Per key and type: the block it becomes, "" unchanged, or "!" unchanged
  // with the line of a missing block.
  const char* want[5][7] = {
      {"ETOLV", "!", "!", "!", "!", "", ""},
      {"EMGIB", "P1MGIB", "P2MGIB", "!", "!", "", ""},
      {"!", "", "P2PRIB", "!", "!", "!", ""},
      {"EPMB", "P1PMB", "P2PMB", "VPMB", "V2PMB", "", ""},
      {"EKESTO", "P1KESTO", "P2KESTO", "VKESTO", "V2KESTO", "", ""},
  };
  const char* missing[5][5] = {
      {nullptr, "TOLV is not exist in PRU/VPU", "TOLV is not exist in PRU/VPU", "TOLV is not exist in PRU/VPU",
       "TOLV is not exist in PRU/VPU"},
      {nullptr, nullptr, nullptr, "MGIB is not exist in VPU - link_num=4", "MGIB is not exist in VPU2 - link_num=4"},
      {"PRIB is not exist in GWU/ECU/VPU", nullptr, nullptr, "PRIB is not exist in GWU/ECU/VPU",
       "PRIB is not exist in GWU/ECU/VPU"},
      {}, {}};
  linkInfo* l = &g_KestLinkInfo[4];
  for (int k = 0; k < 5; k++)
    for (int t = 0; t < 7; t++) {
      SCOPED_TRACE(std::string(keys[k]) + " peer " + std::to_string(types[t]));
      clearLog();
      l->systemType = types[t];
      const uint32_t key = root_.ent(keys[k]);
      ASSERT_NE(key, 0u);
      uint32_t dst = key;
      SetDstBlk(l, &dst);
      const std::string w = want[k][t];
      if (w.empty() || w == "!") {
        EXPECT_EQ(dst, key);
        if (w == "!") {
          const char* line = t < 5 ? missing[k][t] : "PRIB is not exist in GWU/ECU/VPU - link_num=4";
          EXPECT_TRUE(has(logText(), std::string("[SetDstBlk] ") + line)) << logText();
        } else {
          EXPECT_FALSE(has(logText(), "[SetDstBlk]")) << logText();
        }
      } else {
        EXPECT_EQ(dst, root_.ent(w.c_str()));
        EXPECT_TRUE(has(logText(), "[SetDstBlk] [" + std::string(keys[k]) + "] => peer:" + std::to_string(types[t]) +
                                       ", [" + w + "]"))
            << logText();
      }
    }
  clearLog();
  l->systemType = -1;
  uint32_t dst = root_.ent("GPMB");
  SetDstBlk(l, &dst);
  EXPECT_EQ(dst, root_.ent("GPMB"));
  EXPECT_TRUE(has(logText(), "[SetDstBlk] invalid Peer System Type - link_num=4"));
  l->systemType = 3;
  dst = root_.ent("ACFGB");
  SetDstBlk(l, &dst);
  EXPECT_EQ(dst, root_.ent("ACFGB"));
  EXPECT_EQ(getPeerSysType(l), 3);
}

TEST_F(KestoRelay, EntryChoosesTheLinkAndRefusesBadFrames) {
  struct Case {
    const char* name;
    uint32_t linkNum;
    uint8_t connected;
    int bodyLen;   // -1: 24 + payload
    uint32_t len;  // the header's len
    const char* line;
    bool usesSeq;
  };
  const Case cases[] = {
      {"up link without connection", 3, KEST_LINK_UP, -1, 4,
       "[cb_rqIPCMsgRelay] linkInfo->tcp_conn == NULL - error : link_num=3, linkInfo->connected=1", true},
      {"tcp only", 3, KEST_LINK_TCP_UP, -1, 4,
       "[cb_rqIPCMsgRelay] linkInfo->tcp_conn_fo == NULL - error : link_num=3, linkInfo->connected=0", true},
      {"no connection", 3, KEST_LINK_NO_CONN, -1, 4,
       "[cb_rqIPCMsgRelay] linkInfo->tcp_conn_fo == NULL - error : link_num=3, linkInfo->connected=255", true},
      {"link 14", 14, KEST_LINK_UP, -1, 4, "[cb_rqIPCMsgRelay] link_num(14) error", false},
      {"negative link", 0xFFFFFFFFu, KEST_LINK_UP, -1, 4, "[cb_rqIPCMsgRelay] link_num(-1) error", false},
      {"shorter than a header", 3, KEST_LINK_UP, 20, 4, "[cb_rqIPCMsgRelay] length error (bodyLen=20, len=0)", false},
      {"len disagrees", 3, KEST_LINK_UP, 30, 4, "[cb_rqIPCMsgRelay] length error (bodyLen=30, len=4)", false},
      {"len above the limit", 3, KEST_LINK_UP, 28, 65001, "[cb_rqIPCMsgRelay] length error (bodyLen=28, len=65001)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    linkInfo* l = &g_KestLinkInfo[3];
    l->connected = c.connected;
    l->systemType = 3;
    const uint32_t seq = l->seq_tx;
    KestoMsgHead h{root_.ent("ACFGB"), root_.ent("GPMB"), 77, c.len, 0x01020304, c.linkNum};
    Relay r(h, std::string("\x7e\x80\x01\x02", 4), c.bodyLen);
    Sender from(root_.ent("ACFGB"));
    cb_rqIPCMsgRelay(&r.m, nullptr, from.conn);
    const std::string log = logText();
    EXPECT_TRUE(has(log, c.line)) << log;
    EXPECT_EQ(l->seq_tx, c.usesSeq ? seq + 1 : seq);
    if (c.usesSeq) {
      KestoMsgHead s = r.sent();
      EXPECT_EQ(s.dst, root_.ent("EPMB"));
      EXPECT_EQ(s.seq, seq + 1);
      EXPECT_TRUE(has(log, "[cb_rqIPCMsgRelay] msgFlag=0x7E, sysFlag=0x80"));
      EXPECT_TRUE(has(log, "[dumpKestoMsg] Message OK (Len=28) [ACFGB] -> [EPMB]"));
      EXPECT_TRUE(has(log, "[dumpKestoMsg]  7E 80 01 02"));
    } else {
      EXPECT_FALSE(has(log, "[dumpKestoMsg]"));
    }
  }
}

// A local block relays in its own name, or in that of the gateway-level
// block it stands for; a relay whose src names another block (CFGB from a
// line block, say), the same block of another board or another instance of
// it never reaches the link.
TEST_F(KestoRelay, EntryTakesOnlyTheSendersOwnSource) {
  const SenderCase cases[] = {
      {"ACFGB as itself", root_.ent("ACFGB"), root_.ent("ACFGB"), true},
      {"ACFGB as CFGB", root_.ent("ACFGB"), root_.ent("CFGB"), true},
      {"ACALLB as CALLB", root_.ent("ACALLB"), root_.ent("CALLB"), true},
      {"APMB as GPMB", root_.ent("APMB"), root_.ent("GPMB"), true},
      {"ATOLV as itself", root_.ent("ATOLV"), root_.ent("ATOLV"), true},
      {"ATOLV instance 1 as itself", inst("ATOLV", 1), inst("ATOLV", 1), true},
      {"ATOLV as CFGB", root_.ent("ATOLV"), root_.ent("CFGB"), false},
      {"ATOLV as ACFGB", root_.ent("ATOLV"), root_.ent("ACFGB"), false},
      {"ACALLB as CFGB", root_.ent("ACALLB"), root_.ent("CFGB"), false},
      {"AQUORB as GPMB", root_.ent("AQUORB"), root_.ent("GPMB"), false},
      {"ACALLB as ACFGB", root_.ent("ACALLB"), root_.ent("ACFGB"), false},
      {"ACALLB as the other board's ACALLB", root_.ent("ACALLB"), onPeer("ACALLB"), false},
      {"ACALLB as its instance 7", root_.ent("ACALLB"), inst("ACALLB", 7), false},
      {"ATOLV instance 1 as instance 0", inst("ATOLV", 1), root_.ent("ATOLV"), false},
      {"ACFGB as CFGB of the other board", root_.ent("ACFGB"), onPeer("CFGB"), false},
      {"ACFGB as CFGB instance 1", root_.ent("ACFGB"), inst("CFGB", 1), false},
      {"ACFGB instance 1 as CFGB", inst("ACFGB", 1), root_.ent("CFGB"), false},
      {"ACFGB of the other board as CFGB", onPeer("ACFGB"), root_.ent("CFGB"), false},
      {"no sender", 0, root_.ent("ACFGB"), false},
  };
  linkInfo* l = &g_KestLinkInfo[3];
  l->connected = KEST_LINK_UP;
  l->systemType = 3;
  for (const SenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    const uint32_t seq = l->seq_tx;
    ASSERT_NE(c.src & 0x00FFFF00u, 0u);
    KestoMsgHead h{c.src, root_.ent("AQUORB"), 0, 2, 0x01000016, 3};
    Relay r(h, "up");
    if (c.sender != 0) {
      Sender from(c.sender);
      cb_rqIPCMsgRelay(&r.m, nullptr, from.conn);
    } else {
      cb_rqIPCMsgRelay(&r.m, nullptr, nullptr);
    }
    const std::string log = logText();
    EXPECT_EQ(l->seq_tx, c.taken ? seq + 1 : seq);
    const char* srcName = uSwcBlkID2Name(static_cast<int>((c.src >> 8) & 0xFFFF));
    const char* whoName = c.sender ? uSwcBlkID2Name(static_cast<int>((c.sender >> 8) & 0xFFFF)) : "";
    char line[200];
    std::snprintf(line, sizeof line,
                  "[cb_rqIPCMsgRelay] src [%s:0x%08x] is not the sending block [%s:0x%08x] : msg_id=0x01000016 dropped",
                  srcName, c.src, whoName, c.sender);
    EXPECT_EQ(has(log, line), !c.taken) << log;
    EXPECT_EQ(has(log, "[dumpKestoMsg]"), c.taken) << log;
  }
}

TEST_F(KestoRelay, FanOutReachesTheUpLinksButTheCmu) {
  g_KestLinkInfo[1].connected = KEST_LINK_UP;
  g_KestLinkInfo[1].systemType = 3;
  g_KestLinkInfo[7].connected = KEST_LINK_UP;
  g_KestLinkInfo[7].systemType = 4;
  g_KestLinkInfo[12].connected = KEST_LINK_UP;
  const uint32_t seq1 = g_KestLinkInfo[1].seq_tx, seq7 = g_KestLinkInfo[7].seq_tx, seq12 = g_KestLinkInfo[12].seq_tx;
  CeMsg m;
  m.head.msgId = OAMS_nfTimeChange;
  m.head.src = root_.ent("ACFGB");
  m.head.bodyLen = 3;
  m.body = new char[4]{'a', 'b', 'c', 0};
  clearLog();
  Sender cfgb(root_.ent("ACFGB"));
  sendToSubBoard(&m, nullptr, cfgb.conn);
  std::string log = logText();
  const char* fwd = "[sendToSubBoard] OAMS_nfTimeChange [%s:0x%08x] -> [%s:0x%08x(%d)]";
  EXPECT_TRUE(has(log, fmt(fwd, "ACFGB", root_.ent("ACFGB"), "EPMB", root_.ent("EPMB"), 1))) << log;
  EXPECT_TRUE(has(log, fmt(fwd, "ACFGB", root_.ent("ACFGB"), "P1PMB", root_.ent("P1PMB"), 7))) << log;
  for (int i = 0; i < KEST_MAX_LINK; i++) {
    const std::string nc = "[sendToSubBoard] OAMS_nfTimeChange : not connected (link_num=" + std::to_string(i) +
                           ", conn=-1)";
    EXPECT_EQ(has(log, nc), i != 1 && i != 7 && i != 12) << i;
  }
  EXPECT_EQ(g_KestLinkInfo[1].seq_tx, seq1 + 1);
  EXPECT_EQ(g_KestLinkInfo[7].seq_tx, seq7 + 1);
  EXPECT_EQ(g_KestLinkInfo[12].seq_tx, seq12);

  struct Case {
    const char* name;
    std::string body;
    const char* line;  // null: nothing logged
  };
  auto word = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  const Case restarts[] = {
      {"CMU link", word(12), nullptr},
      {"down link", word(13), "[sendToSubBoard] OAMS_nfNpuRestart : not connected (link_num=13, conn=-1)"},
      {"link 14", word(14), "[sendToSubBoard] link_num(14) error"},
      {"negative", word(-2), "[sendToSubBoard] link_num(-2) error"},
      {"short body", "ab", "[sendToSubBoard] OAMS_nfNpuRestart body length(2) error"},
      {"up link", word(1), "[sendToSubBoard] OAMS_nfNpuRestart [ACFGB:"},
  };
  for (const Case& c : restarts) {
    SCOPED_TRACE(c.name);
    CeMsg r;
    r.head.msgId = OAMS_nfNpuRestart;
    r.head.src = root_.ent("ACFGB");
    r.head.bodyLen = static_cast<uint32_t>(c.body.size());
    r.body = new char[c.body.size() + 1];
    std::memcpy(r.body, c.body.data(), c.body.size());
    // Each on a connection of its own.
    Sender from(root_.ent("ACFGB"));
    clearLog();
    sendToSubBoard(&r, nullptr, from.conn);
    if (c.line)
      EXPECT_TRUE(has(logText(), c.line)) << logText();
    else
      EXPECT_FALSE(has(logText(), "sendToSubBoard")) << logText();
  }
  CeMsg big;
  big.head.msgId = OAMS_setLogLevel;
  big.head.bodyLen = 1001;
  big.body = new char[1002]();
  Sender bigFrom(root_.ent("ACFGB"));
  clearLog();
  sendToSubBoard(&big, nullptr, bigFrom.conn);
  EXPECT_TRUE(has(logText(), "[sendToSubBoard] OAMS_setLogLevel body length(1001) error"));
  EXPECT_FALSE(has(logText(), "not connected"));
}

// The five messages of the fan-out.
struct OamMsg {
  uint32_t id;
  const char* name;
};
const OamMsg kFanOutMsgs[] = {
    {OAMS_rqRequestReboot, "OAMS_rqRequestReboot"}, {OAMS_nfNpuRestart, "OAMS_nfNpuRestart"},
    {OAMS_nfTimeChange, "OAMS_nfTimeChange"},       {OAMS_setLogLevel, "OAMS_setLogLevel"},
    {OAMS_setServiceStatus, "OAMS_setServiceStatus"},
};

// One fan-out request as it reaches the handler: header src and a body
// whose first word names link (what OAMS_nfNpuRestart reads).
struct OamRequest {
  CeMsg m;
  OamRequest(uint32_t id, uint32_t src, int32_t link) {
    m.head.msgId = id;
    m.head.src = src;
    m.head.bodyLen = sizeof link;
    m.body = new char[sizeof link + 1]();
    std::memcpy(m.body, &link, sizeof link);
  }
};

// A fan-out request's sender as its line shows it.
std::string fanOutRefusal(const char* msgName, uint32_t who) {
  char line[200];
  std::snprintf(line, sizeof line, "[sendToSubBoard] %s from [%s:0x%08x] refused: not the board's APMB or ACFGB",
                msgName, who ? uSwcBlkID2Name(static_cast<int>((who >> 8) & 0xFFFF)) : "", who);
  return line;
}

// A block that sends bad relays or fan-out requests by the thousand cannot
// fill the log, and a second, different fault of its connection is not
// hidden: every refusal of the relay entry and the fan-out, row by row on
// a connection of its own, gives its line and the next different refusal
// its own line too; a flood of it then gives the connection's burst of
// lines and a count (logged when the connection ends), never a line a
// message, and nothing reaches a link. A good relay afterwards still goes
// out.
TEST_F(KestoRelay, RefusalsOfOneConnectionGiveABurstThenACount) {
  linkInfo* l = &g_KestLinkInfo[3];
  l->connected = KEST_LINK_UP;
  l->systemType = 3;
  const uint32_t tolv = root_.ent("ATOLV"), cfgb = root_.ent("ACFGB"), gpmb = root_.ent("GPMB");
  const uint32_t pmb = root_.ent("APMB");
  auto word = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto fanOut = [](CeConn* c, uint32_t id, const std::string& body) {
    CeMsg m;
    m.head.msgId = id;
    m.head.bodyLen = static_cast<uint32_t>(body.size());
    m.body = new char[body.size() + 1]();
    std::memcpy(m.body, body.data(), body.size());
    sendToSubBoard(&m, nullptr, c);
  };
  struct Kind {
    const char* name;
    uint32_t sender;   // the connection's entity
    const char* line;  // the refusal's line
    const char* site;  // its kind: the site of the line
    std::function<void(CeConn*)> send;
  };
  const Kind kinds[] = {
      {"relay shorter than its header", tolv, "[cb_rqIPCMsgRelay] length error (bodyLen=20, len=0)", "kesto relay refusals: length",
       [&](CeConn* c) {
         Relay r(KestoMsgHead{tolv, gpmb, 0, 4, 0x01020304, 3}, "abcd", 20);
         cb_rqIPCMsgRelay(&r.m, nullptr, c);
       }},
      {"relay len disagreeing", tolv, "[cb_rqIPCMsgRelay] length error (bodyLen=28, len=9)", "kesto relay refusals: length",
       [&](CeConn* c) {
         Relay r(KestoMsgHead{tolv, gpmb, 0, 9, 0x01020304, 3}, "abcd");
         cb_rqIPCMsgRelay(&r.m, nullptr, c);
       }},
      {"relay in another block's name", tolv, "[cb_rqIPCMsgRelay] src [ACFGB:", "kesto relay refusals: src",
       [&](CeConn* c) {
         Relay r(KestoMsgHead{cfgb, gpmb, 0, 4, 0x01020304, 3}, "abcd");
         cb_rqIPCMsgRelay(&r.m, nullptr, c);
       }},
      {"relay to link 14", tolv, "[cb_rqIPCMsgRelay] link_num(14) error", "kesto relay refusals: link_num",
       [&](CeConn* c) {
         Relay r(KestoMsgHead{tolv, gpmb, 0, 4, 0x01020304, 14}, "abcd");
         cb_rqIPCMsgRelay(&r.m, nullptr, c);
       }},
      {"fan-out not from the OAM blocks", tolv, "[sendToSubBoard] OAMS_setLogLevel from [ATOLV:", "kesto fan-out refusals: sender",
       [&](CeConn* c) {
         OamRequest r(OAMS_setLogLevel, 0, 1);
         sendToSubBoard(&r.m, nullptr, c);
       }},
      {"fan-out body longer than a fan-out frame", pmb, "[sendToSubBoard] OAMS_setLogLevel body length(1001) error", "kesto fan-out refusals: body length",
       [&](CeConn* c) { fanOut(c, OAMS_setLogLevel, std::string(kKestFanOutFrameLen - kKestoMsgHeadLen + 1, 'x')); }},
      {"restart body under 4 bytes", pmb, "[sendToSubBoard] OAMS_nfNpuRestart body length(3) error", "kesto fan-out refusals: restart body length",
       [&](CeConn* c) { fanOut(c, OAMS_nfNpuRestart, "abc"); }},
      {"restart for link 14", pmb, "[sendToSubBoard] link_num(14) error", "kesto fan-out refusals: link_num",
       [&](CeConn* c) { fanOut(c, OAMS_nfNpuRestart, word(14)); }},
      {"restart for link -1", pmb, "[sendToSubBoard] link_num(-1) error", "kesto fan-out refusals: link_num",
       [&](CeConn* c) { fanOut(c, OAMS_nfNpuRestart, word(-1)); }},
  };
  constexpr size_t kKinds = sizeof kinds / sizeof kinds[0];
  constexpr uint32_t kEach = 50;
  const int burst = static_cast<int>(kULogLimitBurst);
  const uint32_t seq = l->seq_tx;
  for (size_t k = 0; k < kKinds; k++) {
    const Kind& a = kinds[k];
    // The next row of the same sender: another fault.
    size_t o = (k + 1) % kKinds;
    while (kinds[o].sender != a.sender) o = (o + 1) % kKinds;
    const Kind& b = kinds[o];
    SCOPED_TRACE(std::string(a.name) + ", then " + b.name);
    Sender from(a.sender);
    clearLog();
    a.send(from.conn);
    b.send(from.conn);
    std::string log = logText();
    EXPECT_EQ(gwtest::countOf(log, "\n"), 2) << log;
    EXPECT_EQ(gwtest::countOf(log, a.line), 1) << log;
    EXPECT_EQ(gwtest::countOf(log, b.line), 1) << log;
    // The flood: the rest of its kind's burst, then only counted; b
    // counts against a's burst only when it is of the same kind (site).
    const bool oneKind = std::string(a.site) == b.site;
    const int aLines = oneKind ? burst - 1 : burst;
    for (uint32_t i = 0; i < kEach; i++) a.send(from.conn);
    log = logText();
    EXPECT_EQ(gwtest::countOf(log, "\n"), aLines + 1) << log;
    EXPECT_EQ(gwtest::countOf(log, a.line), aLines) << log;
    // Another kind after the flood on the same connection is still logged.
    b.send(from.conn);
    log = logText();
    EXPECT_EQ(gwtest::countOf(log, b.line), oneKind ? 1 : 2) << log;
    EXPECT_EQ(from.conn->refusedMsgs, kEach + 3);
    // The connection's end tells the count, naming the connection and the kind.
    from.conn->logLimit.end();
    log = logText();
    char counted[200];
    std::snprintf(counted, sizeof counted, "CeConn entity(%x): %s: %u log lines suppressed until its end", a.sender,
                  a.site, oneKind ? kEach + 3 - kULogLimitBurst : kEach + 1 - kULogLimitBurst);
    EXPECT_EQ(gwtest::countOf(log, counted), 1) << log;
    EXPECT_EQ(gwtest::countOf(log, "suppressed"), 1) << log;
    EXPECT_EQ(gwtest::countOf(log, "\n"), oneKind ? burst + 1 : burst + 3) << log;
  }
  // All kinds of the line block mixed on one connection: the burst, then
  // only counted.
  Sender from(tolv);
  clearLog();
  for (uint32_t i = 0; i < kEach; i++)
    for (const Kind& k : kinds)
      if (k.sender == tolv) k.send(from.conn);
  const std::string log = logText();
  // Each kind (site) its own burst: all of them fit the connection's slots.
  std::map<std::string, int> bySite;
  for (const Kind& k : kinds)
    if (k.sender == tolv) bySite[k.site] += gwtest::countOf(log, k.line);
  ASSERT_LE(bySite.size(), kULogLimitKinds);
  for (const auto& s : bySite) EXPECT_EQ(s.second, burst) << s.first << "\n" << log;
  EXPECT_EQ(gwtest::countOf(log, "\n"), burst * static_cast<int>(bySite.size())) << log;
  EXPECT_EQ(l->seq_tx, seq);
  EXPECT_FALSE(has(log, "[dumpKestoMsg]")) << log;
  // The relay that is its sender's own still goes out.
  clearLog();
  Relay good(KestoMsgHead{tolv, gpmb, 0, 4, 0x01020304, 3}, "abcd");
  cb_rqIPCMsgRelay(&good.m, nullptr, from.conn);
  EXPECT_EQ(l->seq_tx, seq + 1);
  EXPECT_TRUE(has(logText(), "[dumpKestoMsg]")) << logText();
}

// The fan-out reboots, restarts or resets every other board: only the
// board's own APMB and ACFGB, each known by its connection's entity as a
// whole, have it sent, and in that entity's name whatever the header's src
// (0 passes the connection's check). From any other connection each of
// the five messages is dropped with a line naming its entity (five are
// well within the connection's burst).
TEST_F(KestoRelay, FanOutOnlyFromTheBoardsOamBlocksInTheirName) {
  const SenderCase cases[] = {
      {"APMB as itself", root_.ent("APMB"), root_.ent("APMB"), true},
      {"APMB with src 0", root_.ent("APMB"), 0, true},
      {"ACFGB with src 0", root_.ent("ACFGB"), 0, true},
      {"ACALLB with src 0", root_.ent("ACALLB"), 0, false},
      {"ACALLB as itself", root_.ent("ACALLB"), root_.ent("ACALLB"), false},
      {"ATOLV with src 0", root_.ent("ATOLV"), 0, false},
      {"APMB instance 1", inst("APMB", 1), 0, false},
      {"ACFGB of the other board", onPeer("ACFGB"), 0, false},
      {"the gateway-level GPMB", root_.ent("GPMB"), 0, false},
      {"the own AKESTO", root_.ent("AKESTO"), 0, false},
      {"no connection", 0, 0, false},
  };
  linkInfo* l = &g_KestLinkInfo[1];
  l->connected = KEST_LINK_UP;
  l->systemType = 3;
  for (const SenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Sender> from(c.sender ? new Sender(c.sender) : nullptr);
    for (const OamMsg& o : kFanOutMsgs) {
      SCOPED_TRACE(o.name);
      clearLog();
      const uint32_t seq = l->seq_tx;
      OamRequest r(o.id, c.src, 1);
      sendToSubBoard(&r.m, nullptr, from ? from->conn : nullptr);
      const std::string log = logText();
      EXPECT_EQ(l->seq_tx, c.taken ? seq + 1 : seq);
      const std::string fwd = "[sendToSubBoard] " + std::string(o.name) + " [%s:0x%08x] -> [%s:0x%08x(%d)]";
      EXPECT_EQ(has(log, fmt(fwd.c_str(), uSwcBlkID2Name(static_cast<int>((c.sender >> 8) & 0xFFFF)), c.sender,
                             "EPMB", root_.ent("EPMB"), 1)),
                c.taken)
          << log;
      // Refused: a line each.
      const bool line = !c.taken;
      EXPECT_EQ(has(log, fanOutRefusal(o.name, c.sender)), line) << log;
      if (!c.taken) {
        EXPECT_FALSE(has(log, "not connected")) << log;
        EXPECT_EQ(gwtest::countOf(log, "\n"), line ? 1 : 0) << log;
      }
    }
    if (from) {
      EXPECT_EQ(from->conn->refusedMsgs, c.taken ? 0u : 5u);
    }
  }
}

std::vector<char> frame(uint32_t src, uint32_t dst, uint32_t msgId, size_t bodyLen) {
  std::vector<char> f(kKestoMsgHeadLen + bodyLen, 0x01);
  KestoMsgHead h{src, dst, 5, static_cast<uint32_t>(bodyLen), msgId, 1};
  std::memcpy(f.data(), &h, sizeof h);
  return f;
}

// A link connection whose peer never reads, on kesto's transport callbacks:
// a listener on 127.0.0.1 with a small receive buffer that accepts nothing,
// written to until the connection's outgoing queue is full, so that every
// later frame to it overflows. The event loop does not run meanwhile, so
// nothing drains it.
class StuckLink {
 public:
  StuckLink() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    ent_ = new SkTCPEntity(skTCPEntityTypeAppHead, kestoTcpMsgHandler, kestoTcpHandleStateChanged, 0, 4, 4, 81920,
                           81920, 10, kestoTcpHeadHandler, kKestoMsgHeadLen, 0, 0, kKestoMaxBodyLen, nullptr, nullptr);
    conn_ = ent_->mRequestConnection("127.0.0.1", ntohs(a.sin_port), "", 1, 0, 0, 100, 20, 0, 0, kSkTCPIPv4);
    if (conn_ == nullptr || !runUntil([&] { return conn_->mState == skTCPStateCONNECTED; }, 5000)) return;
    // Large writes fill the socket's buffers, small ones the queue's last room.
    for (size_t len : {size_t{60000}, size_t{kKestoMsgHeadLen}}) {
      const std::string bytes(len, 'x');
      full_ = false;
      for (int i = 0; i < 100000 && !full_; i++)
        full_ = conn_->mSend(bytes.data(), static_cast<unsigned>(bytes.size())) == 0;
    }
  }
  ~StuckLink() {
    if (conn_ != nullptr) ent_->mReleaseConnection(conn_);
    delete ent_;
    if (listen_ >= 0) ::close(listen_);
  }
  StuckLink(const StuckLink&) = delete;
  StuckLink& operator=(const StuckLink&) = delete;
  // Its queue is full and the connection stays.
  bool stuck() const { return full_ && conn_->mEntity == ent_ && conn_->mState == skTCPStateCONNECTED; }
  // link as an up link of a VPU on this connection.
  void carry(linkInfo* link) const {
    link->tcp_conn = conn_;
    link->connected = KEST_LINK_UP;
    link->systemType = SYS_TYPE_VPU;
  }
  // link is still up on this connection.
  bool carries(const linkInfo* link) const { return link->tcp_conn == conn_ && link->connected == KEST_LINK_UP; }

 private:
  int listen_ = -1;
  SkTCPEntity* ent_ = nullptr;
  SkTCPConn* conn_ = nullptr;
  bool full_ = false;
};

TEST_F(KestoRelay, RoutingTranslatesPassesOnOrDelivers) {
  struct Case {
    const char* name;
    uint32_t dst;
    uint32_t msgId;
    int upLink;  // a record set up first, -1 none
    int wantRc;
    const char* line;  // null: none looked for
    int seqLink;       // the link whose seq the frame uses, -1 none
    bool dumped;
  };
  const uint32_t nk = root_.ent("NKESTO");
  const Case cases[] = {
      {"gateway block to local", root_.ent("CFGB"), 9, -1, 0, "[kestoUtilProcKestLinkRxMsg] ACFGB Conn is NULL", -1,
       true},
      {"514, CMU link down", entOf(200, 514), 9, -1, 0, nullptr, -1, true},
      {"514, CMU link up", entOf(200, 514), 9, 12, 0, "[kestoUtilProcKestLinkRxMsg] kestoUtilSendMsgToKestLink() [",
       12, true},
      {"8, CMU link up", entOf(200, 8), 9, 12, 0, nullptr, 12, true},
      {"4360, VPU2 link up", entOf(110, 4360), 9, 13, 0, nullptr, 13, true},
      {"9, VPU link up", entOf(6, 9), 9, 11, 0, nullptr, 11, true},
      {"1543, VPU link up", entOf(6, 1543), 9, 11, 0, nullptr, 11, true},
      {"1557, VPU link up", entOf(6, 1557), 9, 11, 0, nullptr, 11, true},
      {"no such block", entOf(1, 0x7777), 9, -1, 0, "[kestoUtilProcKestLinkRxMsg]  Conn is NULL", -1, true},
      {"heartbeat to the IPC block", nk, OAMS_rqHeartbeat, -1, 1, nullptr, -1, false},
      {"other id to the IPC block", nk, 9, -1, 0, nullptr, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestoLinkInfoInit(nullptr);
    if (c.upLink >= 0) g_KestLinkInfo[c.upLink].connected = KEST_LINK_UP;
    uint32_t seqs[KEST_MAX_LINK];
    for (int i = 0; i < KEST_MAX_LINK; i++) seqs[i] = g_KestLinkInfo[i].seq_tx;
    std::vector<char> f = frame(root_.ent("ACFGB"), c.dst, c.msgId, 2);
    clearLog();
    EXPECT_EQ(kestoUtilProcKestLinkRxMsg(&g_KestLinkInfo[1], reinterpret_cast<KestoMsg*>(f.data()),
                                         static_cast<int>(f.size()), nullptr),
              c.wantRc);
    const std::string log = logText();
    if (c.line) {
      EXPECT_TRUE(has(log, c.line)) << log;
    }
    for (int i = 0; i < KEST_MAX_LINK; i++) {
      if (i != 1) {
        EXPECT_EQ(g_KestLinkInfo[i].seq_tx, seqs[i] + (i == c.seqLink ? 1 : 0)) << i;
      }
    }
    EXPECT_EQ(has(log, "[dumpKestoMsg]  01 01"), c.dumped) << log;
  }
  // The translation rewrites the embedded destination and says so.
  std::vector<char> f = frame(root_.ent("ACFGB"), root_.ent("CFGB"), 9, 2);
  clearLog();
  kestoUtilProcKestLinkRxMsg(&g_KestLinkInfo[1], reinterpret_cast<KestoMsg*>(f.data()), static_cast<int>(f.size()),
                             nullptr);
  EXPECT_EQ(reinterpret_cast<KestoMsgHead*>(f.data())->dst, root_.ent("ACFGB"));
  char want[200];
  std::snprintf(want, sizeof want, "Changed Entity ID! [ACFGB:0x%08x(1)] => [CFGB:0x%08x -> ACFGB:0x%08x]",
                root_.ent("ACFGB"), root_.ent("CFGB"), root_.ent("ACFGB"));
  EXPECT_TRUE(has(logText(), want)) << logText();
  // A frame a block message cannot carry is refused before any copy.
  f = frame(root_.ent("ACFGB"), root_.ent("ACFGB"), 9, kKestBlkMsgMax - kCeMsgHeadLen - kKestoMsgHeadLen + 1);
  clearLog();
  EXPECT_EQ(kestoUtilRouteRxMsg(&g_KestLinkInfo[1], reinterpret_cast<KestoMsg*>(f.data()), static_cast<int>(f.size()),
                                nullptr),
            0);
  EXPECT_TRUE(has(logText(), "[kestoUtilProcKestLinkRxMsg] length(40033) error : msg_id=0x00000009 dropped"))
      << logText();
}

// Frames from another board, each on a connection of its own, and relays
// from local blocks, each on a block connection of its own: to a pass-on
// block whose link is down, to a block that is not connected, too long for
// a block message, to a link that is down, to a block whose send fails, and
// passed on to a link whose peer never reads. Each route's line has its
// site's limit (the stuck link's failed writes, all on its one connection,
// that connection's burst): a flood gives the burst and, when the interval
// ends with no further frame, one count; a line of another route inside the
// flood is still written; every line is written or counted. The stuck
// link, carried once before each flood, is still up on the same connection
// after it: a full outgoing queue drops the frame, not the link.
TEST_F(KestoRelay, FloodsOfEveryRouteGiveABurstAndACount) {
  StuckLink stuck;
  ASSERT_TRUE(stuck.stuck());
  // A block connection that is not connected: every send on it fails.
  Sender down(root_.ent("ACFGB"));
  const uint32_t acfgb = root_.ent("ACFGB"), tolv = root_.ent("ATOLV"), gpmb = root_.ent("GPMB");
  auto route = [&](uint32_t dst, size_t bodyLen) {
    std::vector<char> f = frame(acfgb, dst, 9, bodyLen);
    SkTCPConn conn;
    conn.mReset();  // a connection of its own: its limit is fresh
    kestoUtilRouteRxMsg(&g_KestLinkInfo[1], reinterpret_cast<KestoMsg*>(f.data()), static_cast<int>(f.size()),
                        &conn);
    conn.mLogLimit.end();
  };
  struct Row {
    const char* name;
    const char* line;  // the flooded line
    const char* site;  // the count line's level and name (a connection's: its kind's name)
    size_t other;      // the row whose line is looked for inside the flood
    std::function<void()> once;
    uint32_t burst = kULogLimitSiteBurst;  // the lines written of the flood
  };
  const size_t big = kKestBlkMsgMax - kCeMsgHeadLen - kKestoMsgHeadLen + 1;
  // A frame passed on along link 11, whose peer never reads.
  const auto passOnToTheStuckLink = [&] { route(entOf(6, 9), 2); };
  const Row rows[] = {
      {"pass-on along a link that is down", "MAJ [dumpKestoMsg]  01 01", "MAJ kesto relay dumps of frames not sent", 2,
       [&] { route(entOf(200, 514), 2); }},
      {"a block that is not connected", "WAR [kestoUtilProcKestLinkRxMsg] ATOLV Conn is NULL",
       "WAR kesto route: block not connected", 3, [&] { route(tolv, 2); }},
      {"too long for a block message", "MAJ [kestoUtilProcKestLinkRxMsg] length(40033) error",
       "MAJ kesto route: length error", 1, [&] { route(acfgb, big); }},
      {"a relay to a link that is down", "WAR [cb_rqIPCMsgRelay] linkInfo->tcp_conn_fo == NULL",
       "WAR kesto relays to a link that is down", 2,
       [&] {
         Sender from(tolv);
         Relay r(KestoMsgHead{tolv, gpmb, 0, 2, 0x01020304, 3}, "ab");
         cb_rqIPCMsgRelay(&r.m, nullptr, from.conn);
       }},
      {"a local block that is down (a collision's alarm to ACFGB)", "WAR [sendMsgtoBlk] ACFGB Conn is NULL",
       "WAR kesto messages to a local block: not connected", 5,
       [&] {
         BlkTable[KEST_BLK_ACFGB].conn = nullptr;
         sendMsgtoBlk(KEST_BLK_ACFGB, "alarm", 5, kKestCollisionAlarmMsgId);
       }},
      {"a local block whose send fails (a collision's alarm to ACFGB)", "- error(not connected) : msg_id=",
       "MAJ kesto messages to a local block: send failed", 6,
       [&] {
         BlkTable[KEST_BLK_ACFGB].conn = down.conn;
         sendMsgtoBlk(KEST_BLK_ACFGB, "alarm", 5, kKestCollisionAlarmMsgId);
       }},
      {"a pass-on to a link whose peer never reads", "- error(outgoing queue full) : msg_id=0x00000009, len=2",
       "kesto link writes failed", 1,
       passOnToTheStuckLink, kULogLimitBurst},
      {"the transport's line of a send that full queue refuses", "outgoing queue full err(",
       "SkTCP sends refused: outgoing queue full", 1,
       passOnToTheStuckLink, kULogLimitBurst},
  };
  constexpr int kEach = 200;
  gwSetClock(gwManualClock);
  gwManualClockSet(1700000000, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uLogLimitSitesReset();
    kestoLinkInfoInit(nullptr);
    g_KestLinkInfo[3].systemType = 3;
    stuck.carry(&g_KestLinkInfo[11]);
    clearLog();
    gwtest::floodWithOneOther(kEach, row.once, rows[row.other].once);
    EXPECT_TRUE(stuck.carries(&g_KestLinkInfo[11]));
    std::string log = logText();
    const int written = gwtest::countOf(log, row.line);
    EXPECT_EQ(written, static_cast<int>(row.burst)) << log;
    EXPECT_EQ(gwtest::countOf(log, rows[row.other].line), 1) << log;
    EXPECT_FALSE(has(log, "suppressed")) << log;
    // No further frame: the loop's step at the interval's end tells it.
    gwManualClockAdvanceMs(kULogLimitIntervalMs);
    EXPECT_EQ(uLogLimitTellDue(), -1);
    log = logText();
    EXPECT_EQ(gwtest::countOf(log, std::string(row.site) + ":"), 1) << log;
    EXPECT_EQ(written + gwtest::suppressedCount(log, row.site), kEach) << log;
  }
  BlkTable[KEST_BLK_ACFGB].conn = nullptr;
  kestoLinkInfoInit(nullptr);
  EXPECT_TRUE(stuck.stuck());
  gwSetClock(nullptr);
  uLogLimitSitesReset();
}

// The dump of a relayed log backup or upgrade request, sent or not, also
// of one that a local block's relay sends to a link that is down (whose
// header the send has turned to network order before the dump): the
// password bytes are masked, the other fields shown.
TEST_F(KestoRelay, DumpMasksTheSecretFieldsOfTheCarriedRequest) {
  struct Case {
    const char* name;
    uint32_t msgId;
    size_t bodyLen;
    std::vector<uint32_t> secretAt;  // in the body, 64 bytes each
    int ok;
    bool relayed = false;  // through the relay send to link 3, which is down
  };
  const Case cases[] = {
      {"log backup sent", kGenSecretMsgLogBackup, kGenBackupRequestLen, {kGenBackupPasswordAt}, 1},
      {"log backup not sent", kGenSecretMsgLogBackup, kGenBackupRequestLen, {kGenBackupPasswordAt}, 0},
      {"upgrade sent", kGenSecretMsgGwUpgrade, kGenUpgradeRequestLen,
       {kGenUpgradeHttpPasswordAt, kGenUpgradeFtpPasswordAt}, 1},
      {"sub-board upgrade not sent", kGenSecretMsgSubBoardUpgrade, kGenUpgradeRequestLen,
       {kGenUpgradeHttpPasswordAt, kGenUpgradeFtpPasswordAt}, 0},
      {"log backup relayed to a link that is down", kGenSecretMsgLogBackup, kGenBackupRequestLen,
       {kGenBackupPasswordAt}, 0, true},
      {"upgrade relayed to a link that is down", kGenSecretMsgGwUpgrade, kGenUpgradeRequestLen,
       {kGenUpgradeHttpPasswordAt, kGenUpgradeFtpPasswordAt}, 0, true},
  };
  const uint32_t a = root_.ent("ACFGB");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> f = frame(a, a, c.msgId, c.bodyLen);
    std::string want;
    for (size_t i = 0; i < c.bodyLen; i++) {
      bool secret = false;
      for (uint32_t at : c.secretAt) secret = secret || (i >= at && i < at + 64);
      if (secret) f[kKestoMsgHeadLen + i] = 'Q';
      want += secret ? " **" : " 01";
    }
    clearLog();
    if (c.relayed) {
      kestoLinkInfoInit(nullptr);
      EXPECT_EQ(kestoRelaySend(&g_KestLinkInfo[3], reinterpret_cast<KestoMsg*>(f.data()), static_cast<int>(f.size()),
                               "cb_rqIPCMsgRelay"),
                0);
    } else {
      dumpKestoMsg(c.ok, reinterpret_cast<KestoMsg*>(f.data()), static_cast<int>(f.size()), a, a, c.msgId);
    }
    const std::string log = logText();
    EXPECT_TRUE(has(log, "[dumpKestoMsg] " + want + "\n")) << log;
    EXPECT_FALSE(has(log, " 51")) << log;
  }
}

TEST_F(KestoRelay, DumpStopsAt1024Bytes) {
  const uint32_t a = root_.ent("ACFGB");
  std::vector<char> f = frame(a, a, 9, 1000);
  clearLog();
  dumpKestoMsg(1, reinterpret_cast<KestoMsg*>(f.data()), 1024, a, a, 9);
  std::string hex;
  for (int i = 0; i < 1000; i++) hex += " 01";
  EXPECT_TRUE(has(logText(), "[dumpKestoMsg] Message OK (Len=1024) [ACFGB] -> [ACFGB]"));
  EXPECT_TRUE(has(logText(), "[dumpKestoMsg] " + hex + "\n")) << logText();
  f = frame(a, a, 9, 1001);
  clearLog();
  dumpKestoMsg(1, reinterpret_cast<KestoMsg*>(f.data()), 1025, a, a, 9);
  EXPECT_TRUE(has(logText(), "[dumpKestoMsg] Message Length Error (Len=1025 > 1024) [ACFGB] -> [ACFGB]"));
  EXPECT_FALSE(has(logText(), " 01 01"));
}

// The long-time flag reaches the process manager (a block peer recording
// what it gets); the connection lookup by block ignores the system id.
TEST_F(KestoRelay, LongTimeFlagAndConnectionLookup) {
  BlkTable[KEST_BLK_APMB].conn = nullptr;
  clearLog();
  EXPECT_EQ(SendLongTimeProcToPlsmb(1), 0);
  EXPECT_TRUE(has(logText(), "[SendLongTimeProcToPlsmb] Flag[1]"));
  EXPECT_TRUE(has(logText(), "[SendLongTimeProcToPlsmb] PLSMB Conn is NULL"));

  const std::string rec = root_.file("/apmb.rec");
  Proc apmb;
  ASSERT_TRUE(apmb.start({std::string(GW_BINARY_DIR) + "/tools/gw_block_peer", "block", "APMB", "0", "record", rec,
                          "run", "0"},
                         root_.env(), root_.file("/apmb.out")));
  ASSERT_TRUE(listening(root_.port("APMB"), 20000));
  CeEntity* ent = new CeEntity(SWC_myEntId, static_cast<uint32_t>(SWC_mySysId), 128000, 3, 40080, 2048);
  CeConn* c = ent->requestConnection(root_.ent("APMB"), "localhost", root_.port("APMB"), nullptr, 0, 0, SWC_IPvMode);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(runUntil([&] { return c->state == CeCONNECTED; }, 5000));
  BlkTable[KEST_BLK_APMB].conn = c;
  for (int flag : {1, 0}) {
    clearLog();
    EXPECT_EQ(SendLongTimeProcToPlsmb(flag), 1);
    EXPECT_TRUE(has(logText(), "[SendLongTimeProcToPlsmb] OAMS_nfLongTimeProcessing Message Send SUCCESS"));
    char line[64];
    std::snprintf(line, sizeof line, "0x0300000a 0x%08x 4 0%d000000\n", SWC_myEntId, flag);
    EXPECT_TRUE(runUntil([&] { return has(gwtest::readFile(rec), line); }, 3000)) << gwtest::readFile(rec);
  }
  BlkTable[KEST_BLK_APMB].conn = nullptr;

  EXPECT_EQ(kestoUtilFindConnByBlk(ent, root_.ent("APMB")), c);
  EXPECT_EQ(kestoUtilFindConnByBlk(ent, (root_.ent("APMB") & 0x00FFFFFFu) | 0x63000000u), c);
  EXPECT_EQ(kestoUtilFindConnByBlk(ent, root_.ent("APMB") + 1), nullptr);  // another instance
  EXPECT_EQ(kestoUtilFindConnByBlk(ent, root_.ent("ACFGB")), nullptr);
  EXPECT_EQ(kestoUtilFindConnByBlk(nullptr, root_.ent("APMB")), nullptr);
  delete ent;
}

TEST_F(KestoRelay, UtilityHelpers) {
  unsigned char b[2];
  kestoUtilPutU16(0x1234, b);
  EXPECT_EQ(b[0], 0x12);
  EXPECT_EQ(b[1], 0x34);
  EXPECT_EQ(kestoUtilGetU16(b), 0x1234);
  EXPECT_EQ(kestoUtilGetBlkIndex(root_.ent("ACFGB")), KEST_BLK_ACFGB);
  EXPECT_EQ(kestoUtilGetBlkIndex(root_.ent("AKESTO")), KEST_BLK_COUNT);
  EXPECT_EQ(isValidHost("127.0.0.5"), 1);
  EXPECT_EQ(isValidHost("0.0.0.0"), 0);
  EXPECT_EQ(kestoUtilSleepMs(1), 0);
  EXPECT_EQ(kestoUtilSendMsgToEntity(nullptr, 1, nullptr, 0), 0);
  EXPECT_EQ(kestoUtilSendMsgToBlock(9, 1, nullptr, 0), 0);
  EXPECT_TRUE(has(logText(), "[kestoUtilSendMsgToBlock] block(9) error"));
  EXPECT_EQ(kestoUtilSendMsgToBlock(KEST_BLK_ACFGB, 1, nullptr, 0), 0);
  EXPECT_TRUE(has(logText(), "[kestoUtilSendMsgToBlock] ACFGB Conn is NULL"));
}

class KestoRelaySub : public KestoUnit {};

TEST_F(KestoRelaySub, SubBoardRelaysOnRecordZeroAsWritten) {
  ASSERT_EQ(kestoDataInit(), 1);
  linkInfo* l = &g_KestLinkInfo[0];
  l->connected = KEST_LINK_UP;
  const uint32_t seq = l->seq_tx;
  KestoMsgHead h{root_.ent("ACFGB"), root_.ent("GPMB"), 0, 0, 0x01020304, 9};
  Relay r(h, "");
  clearLog();
  Sender from(root_.ent("ACFGB"));
  cb_rqIPCMsgRelay(&r.m, nullptr, from.conn);
  EXPECT_TRUE(has(logText(), "[cb_rqIPCMsgRelay] linkInfo->tcp_conn == NULL - error : link_num=0")) << logText();
  EXPECT_EQ(l->seq_tx, seq + 1);
  EXPECT_EQ(r.sent().dst, root_.ent("GPMB"));
  EXPECT_EQ(r.sent().len, 0u);
}

// A sub-board's fan-out goes on record 0, towards the NPU, under the same
// rule: its own APMB's request with src 0 leaves in APMB's name, its
// ACALLB's in either form never leaves.
TEST_F(KestoRelaySub, SubBoardFansOutOnlyForItsOamBlocks) {
  ASSERT_EQ(kestoDataInit(), 1);
  linkInfo* l = &g_KestLinkInfo[0];
  l->connected = KEST_LINK_UP;
  l->systemType = 1;
  const uint32_t apmb = root_.ent("APMB"), callb = root_.ent("ACALLB");
  const SenderCase cases[] = {
      {"ACALLB with src 0", callb, 0, false},
      {"ACALLB as itself", callb, callb, false},
      {"APMB with src 0", apmb, 0, true},
  };
  for (const SenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t seq = l->seq_tx;
    clearLog();
    Sender from(c.sender);
    OamRequest r(OAMS_rqRequestReboot, c.src, 0);
    sendToSubBoard(&r.m, nullptr, from.conn);
    const std::string log = logText();
    EXPECT_EQ(l->seq_tx, c.taken ? seq + 1 : seq);
    char fwd[120];
    std::snprintf(fwd, sizeof fwd, "[sendToSubBoard] OAMS_rqRequestReboot [APMB:0x%08x] -> [", apmb);
    EXPECT_EQ(has(log, fwd), c.taken) << log;
    EXPECT_EQ(has(log, fanOutRefusal("OAMS_rqRequestReboot", c.sender)), !c.taken) << log;
  }
}

}  // namespace
