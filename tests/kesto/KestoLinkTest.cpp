// Kesto's link helpers in process: the own link number from the board
// number files, the NPU's destination per peer type, the collision alarm's
// layout, the link send's choice of connection and the heartbeat's refusals.
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "kesto/KestoUnitEnv.h"
#include "messaging/CmUtil.h"
#include "messaging/CmUtilOam.h"
#include "transport/SkTCP.h"

using namespace kestotest;

namespace {

// Checks helpers that decide from a link record, the system type and small files under the
// fixture's root. The sends and heartbeats tried here end in a refusal, so the log line shows
// which branch the call took; table-driven tests therefore clear the log before a case runs. The
// last tests enter through the transport callbacks and the TCP init, which use the same global
// link table and configuration.
class KestoLink : public KestoUnit {};

// Board numbers share one range of link numbers: an ECU keeps its own number, a PRU is shifted by
// 6 (PRU 1 gives 7, PRU2 number 4 gives 10), and types 6 and 110 get 11 and 13 without a number
// file. The failures here give 14, which kestoUtilSetLinkFailover refuses as a link number.
TEST_F(KestoLink, LinkNumberFollowsTheBoardTypeAndNumberFile) {
  struct Case {
    const char* name;
    int sysType;
    const char* file;  // ecu_info or pru_info
    const char* text;  // null: no file
    int want;
    const char* line;  // null: none looked for
  };
  const Case cases[] = {
      {"ECU 1", 3, "ecu_info", "1\n", 1, nullptr},
      {"ECU 6", 3, "ecu_info", "6", 6, nullptr},
      {"ECU 7", 3, "ecu_info", "7\n", 14, "[getLinkNum] invalid ECU Number  : 7"},
      {"ECU without file", 3, "ecu_info", nullptr, 14, "Error : Cannot open ECU information"},
      {"ECU empty file", 3, "ecu_info", "", 14, "Error : Cannot read ECU information"},
      {"PRU 1", 4, "pru_info", "1\n", 7, nullptr},
      {"PRU2 4", 5, "pru_info", "4\n", 10, nullptr},
      {"PRU 0", 4, "pru_info", "0\n", 14, "[getLinkNum] invalid PRU Number  : 0"},
      {"PRU without file", 5, "pru_info", nullptr, 14, "Error : Cannot open PRU information"},
      {"VPU", 6, "ecu_info", nullptr, 11, nullptr},
      {"VPU2", 110, "ecu_info", nullptr, 13, nullptr},
      {"GWU", 2, "ecu_info", nullptr, 14, "[getLinkNum] unknown Link Num  : 14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"/GW/config/ecu_info", "/GW/config/pru_info"}) ::unlink(root_.file(f).c_str());
    if (c.text) root_.write(std::string("/GW/config/") + c.file, c.text);
    clearLog();
    g_MySystemType = c.sysType;
    EXPECT_EQ(getLinkNum(), c.want);
    if (c.line) {
      EXPECT_NE(logText().find(c.line), std::string::npos) << logText();
    }
  }
}

// Message heads are handed on as raw bytes cast to a struct, so a moved field or added padding
// would change the message without a compile error.
TEST_F(KestoLink, CollisionAlarmLayout) {
  EXPECT_EQ(sizeof(LinkCollisionAlarm), kLinkCollisionAlarmLen);
  EXPECT_EQ(offsetof(LinkCollisionAlarm, link_num), 12u);
  EXPECT_EQ(offsetof(LinkCollisionAlarm, text), 16u);
  EXPECT_EQ(sizeof(KestoMsgHead), kKestoMsgHeadLen);
}

// In state KEST_LINK_TCP_UP an unforced send takes the failover connection, and force makes it use
// the ordinary one. In state KEST_LINK_NO_CONN the ordinary one is taken even without force.
TEST_F(KestoLink, SendChoosesTheConnectionByState) {
  struct Case {
    const char* name;
    uint8_t connected;
    int force;
    const char* line;
  };
  // No record here has a connection, so every send fails; the line shows
  // which connection was chosen.
  const Case cases[] = {
      {"tcp up, unforced", KEST_LINK_TCP_UP, 0, "[kestoUtilSendMsgToKestLink] link_num=3, linkInfo->tcp_conn_fo == NULL"},
      {"tcp up, forced", KEST_LINK_TCP_UP, 1, "[kestoUtilSendMsgToKestLink] conn->mSend()"},
      {"no connection", KEST_LINK_NO_CONN, 0, "[kestoUtilSendMsgToKestLink] conn->mSend()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    linkInfo* l = &g_KestLinkInfo[3];
    l->connected = c.connected;
    KestoMsgHead h{1, 2, 0, 0, 3, 3};
    EXPECT_EQ(kestoUtilSendMsgToKestLink(l, reinterpret_cast<KestoMsg*>(&h), kKestoMsgHeadLen, c.force), 0);
    EXPECT_NE(logText().find(c.line), std::string::npos) << logText();
  }
  EXPECT_EQ(kestoUtilSendMsgToKestLink(nullptr, nullptr, 24, 0), 0);
  KestoMsgHead h{};
  EXPECT_EQ(kestoUtilSendMsgToKestLink(&g_KestLinkInfo[3], reinterpret_cast<KestoMsg*>(&h), 23, 1), 0);
}

// A TCP connection alone is not enough: the state must be KEST_LINK_UP, and the peer type must map
// to a destination. On the NPU, type 7 maps to none and type 3 to EKESTO.
TEST_F(KestoLink, HeartbeatNeedsAnUpLinkAndAKnownPeer) {
  clearLog();
  EXPECT_EQ(kestoUtilSendHeartbeatToPeerNode(nullptr), 0);
  g_KestLinkInfo[4].connected = KEST_LINK_TCP_UP;
  EXPECT_EQ(kestoUtilSendHeartbeatToPeerNode(&g_KestLinkInfo[4]), 0);
  EXPECT_NE(logText().find("[kestoUtilSendHeartbeatToPeerNode] linkInfo->connected != 1"), std::string::npos);
  g_MySystemType = 1;
  g_KestLinkInfo[4].connected = KEST_LINK_UP;
  g_KestLinkInfo[4].systemType = 7;
  EXPECT_EQ(kestoUtilSendHeartbeatToPeerNode(&g_KestLinkInfo[4]), 0);
  EXPECT_NE(logText().find("Invalid Peer System Type (7)"), std::string::npos);
  g_KestLinkInfo[4].systemType = 3;
  EXPECT_EQ(kestoPeerDst(&g_KestLinkInfo[4]), root_.ent("EKESTO"));
  EXPECT_EQ(kestoPeerDst(&g_KestLinkInfo[KEST_LINK_CMU]), kKestCmuHeartbeatDst);
}

}  // namespace

namespace {

// A frame or a state change on a connection no record holds: the link
// lookup warns first, then the path's own line follows.
TEST_F(KestoLink, UnknownConnectionWarnsOnTheReceiveAndStatePaths) {
  static SkTCPConn fake;  // bound to no record; it is never written to
  std::memset(&fake, 0, sizeof fake);
  // Zeroed memory would leave descriptor 0, which is a valid one, so -1 marks that there is none.
  fake.mFd = -1;
  char conn[32];
  std::snprintf(conn, sizeof conn, "conn=%p", static_cast<void*>(&fake));
  const std::string notFound = std::string("[kestoUtilFindLinkInfo] not found link_num - ") + conn;
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* then;  // the path's own line
  };
  const Case cases[] = {
      {"frame",
       [] {
         // The head names link 4, but the record is looked up by connection, so the frame still
         // counts as unknown.
         KestoMsgHead h{1, 2, 3, 0, OAMS_rqHeartbeat, 4};
         SkTCPMsg m(kKestoMsgHeadLen, 1024, 4, 10, 0);
         m.mMsgStart = reinterpret_cast<char*>(&h);
         m.mReadLen = kKestoMsgHeadLen;
         kestoTcpMsgHandler(nullptr, &fake, &m);
         m.mMsgStart = nullptr;
       },
       "linkInfo == NULL, rx_msg->head.link_num=4"},
      {"close", [] { kestoTcpHandleStateChanged(nullptr, &fake, skTCPStateCLOSE); },
       "kestoUtilFindLinkInfo() fail : linkInfo == NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    c.run();
    const std::string log = logText();
    const size_t at = log.find(notFound);
    EXPECT_NE(at, std::string::npos) << log;
    // Needed besides the order check below: a missing line gives npos, the largest value, and
    // would pass that check.
    EXPECT_NE(log.find(c.then), std::string::npos) << log;
    EXPECT_LT(at, log.find(c.then)) << log;
  }
}

// The config reader keeps a LINK_INIT_TOUT of 0 as read, so the lower bound is applied in
// kestoTcpInit: 0 and -4 become 3 with a warning, while 1 and 5 stay.
TEST_F(KestoLink, InitTimeoutBelowOneUsesTheDefault) {
  struct Case {
    int value, want;
    bool warned;
  };
  const Case cases[] = {{0, 3, true}, {-4, 3, true}, {1, 1, false}, {5, 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    clearLog();
    g_KestConfig.LINK_INIT_TOUT = c.value;
    EXPECT_EQ(kestoTcpInit(), 1);
    EXPECT_EQ(g_KestConfig.LINK_INIT_TOUT, c.want);
    EXPECT_EQ(logText().find("[kestoTcpInit] LINK_INIT_TOUT(") != std::string::npos, c.warned) << logText();
    // Cancels the links' timers so that none is carried into the next case.
    for (auto& l : g_KestLinkInfo) kestoTimerCancelAll(&l, 0);
  }
}

}  // namespace
