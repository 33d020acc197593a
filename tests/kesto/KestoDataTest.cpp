// Kesto's data: IPC_CONFIG.ini, the start values and the reset of the link
// table, the entity tables of the map, the generator, the connection and
// failover helpers.
#include <string>

#include "kesto/KestoUnitEnv.h"
#include "messaging/CmUtil.h"

using namespace kestotest;

namespace {

// Calls Kesto's set-up and helper functions directly and judges them by return value, by the
// globals they leave and by their log lines. Input comes from files under the fixture's root and
// from globals such as g_MySystemType, which selects the board role and must be set before the
// call that reads it. The link table g_KestLinkInfo is shared state, so tests put odd values in
// its records before checking what a call overwrites or keeps.
class KestoData : public KestoUnit {};

// A key that is present counts whatever its value; a default fills in for one that is absent or
// stands in the wrong section. Text that is no number reads as 0, as abc does for LINK_INIT_DEAD.
// Negative input wraps in the unsigned fields, so -5 becomes 0xFFFFFFFB, while the signed
// KEST_PRINT_STAT_INT stays -20.
TEST_F(KestoData, ReadConfigTakesReadValuesAsTheyAreAndDefaultsOtherwise) {
  struct Case {
    const char* name;
    const char* file;  // null: no file
    KestConfig want;
  };
  const Case cases[] = {
      {"no file", nullptr, {1, 15, 30, 10, 3, 1800}},
      {"zeros", "[LINK]\nLINK_KEEP_ALIVE 0\nLINK_WARN_TIME 0\nLINK_DEAD_TIME 0\nLINK_INIT_DEAD 0\n"
                "LINK_INIT_TOUT 0\n[KEST]\nKEST_PRINT_STAT_INT 0\n",
       {0, 0, 0, 0, 0, 0}},
      {"negatives and text", "[LINK]\nLINK_WARN_TIME -5\nLINK_DEAD_TIME\t-1\nLINK_INIT_DEAD abc\n[KEST]\n"
                             "KEST_PRINT_STAT_INT -20\n",
       {1, 0xFFFFFFFBu, 0xFFFFFFFFu, 0, 3, -20}},
      {"key in the wrong section", "[KEST]\nLINK_DEAD_TIME 7\n[LINK]\nKEST_PRINT_STAT_INT 9\nLINK_WARN_TIME 4\n",
       {1, 4, 30, 10, 3, 1800}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = root_.file("/GW/config/IPC_CONFIG.ini");
    ::unlink(path.c_str());
    if (c.file) root_.write("/GW/config/IPC_CONFIG.ini", c.file);
    // Cleared so that values left by the previous case cannot pass as freshly read ones.
    g_KestConfig = KestConfig{};
    EXPECT_EQ(kestoUtilReadConfig(), 1);
    EXPECT_EQ(g_KestConfig.LINK_KEEP_ALIVE, c.want.LINK_KEEP_ALIVE);
    EXPECT_EQ(g_KestConfig.LINK_WARN_TIME, c.want.LINK_WARN_TIME);
    EXPECT_EQ(g_KestConfig.LINK_DEAD_TIME, c.want.LINK_DEAD_TIME);
    EXPECT_EQ(g_KestConfig.LINK_INIT_DEAD, c.want.LINK_INIT_DEAD);
    EXPECT_EQ(g_KestConfig.LINK_INIT_TOUT, c.want.LINK_INIT_TOUT);
    EXPECT_EQ(g_KestConfig.KEST_PRINT_STAT_INT, c.want.KEST_PRINT_STAT_INT);
  }
  // The log was not cleared between cases, so lines from different cases are found here. The -1
  // shows that the unsigned dead time is printed as a signed number.
  std::string log = logText();
  EXPECT_NE(log.find("[kestoUtilReadConfig] LINK->LINK_DEAD_TIME         : -1"), std::string::npos);
  EXPECT_NE(log.find("[kestoUtilReadConfig] KEST->KEST_PRINT_STAT_INT    : 1800"), std::string::npos);
}

// On types 1 and 100, link 12 alone gets a peer type (200) and the start seq 1000; the other
// records get -1 and 0. On the other roles tried, the whole table carries the board's own type and
// starts at 1000, so type 6 gives 6 and 1000 throughout.
TEST_F(KestoData, StartValuesFollowTheBoardRole) {
  struct Case {
    int sysType;
    bool npu;
  };
  for (const Case& c : {Case{1, true}, Case{100, true}, Case{6, false}, Case{0, false}, Case{200, false}}) {
    SCOPED_TRACE(c.sysType);
    g_MySystemType = c.sysType;
    // Stale values go in first, so the start values must come from kestoDataInit itself.
    for (auto& r : g_KestLinkInfo) {
      r.systemType = 77;
      r.seq_tx = 5;
      r.fd = 9;
      r.timer_id[1] = 4;
    }
    ASSERT_EQ(kestoDataInit(), 1);
    EXPECT_EQ(kestoIsNpu(), c.npu ? 1 : 0);
    for (int i = 0; i < KEST_MAX_LINK; i++) {
      const linkInfo& r = g_KestLinkInfo[i];
      EXPECT_EQ(r.link_num, i);
      int wantType = c.npu ? (i == 12 ? 200 : -1) : c.sysType;
      EXPECT_EQ(r.systemType, wantType) << i;
      EXPECT_EQ(r.seq_tx, (!c.npu || i == 12) ? 1000u : 0u) << i;
      EXPECT_EQ(r.connected, 255);
      EXPECT_EQ(r.fd, -1);
      EXPECT_EQ(r.tcp_conn, nullptr);
      EXPECT_EQ(r.tcp_conn_fo, nullptr);
      EXPECT_EQ(r.init_dead, 0);
      for (int t = 0; t < 3; t++) EXPECT_EQ(r.timer_id[t], -1);
      EXPECT_EQ(r.seq_rx + r.seq_rx_old + r.seq_rx_check + r.seq_rx_fail_cnt, 0u);
    }
  }
}

// Resetting one record is narrower than kestoDataInit: the state returns to 255 and the sequence
// counters restart, but descriptor, timer ids, init_dead and peer data stay. On the NPU the send
// counter restarts at 1000 for link 12 and at 0 for link 5.
TEST_F(KestoData, ResetKeepsTheLearnedPeerAndRestartsTheCounters) {
  g_MySystemType = 1;
  kestoLinkInfoInit(nullptr);
  linkInfo& r = g_KestLinkInfo[5];
  r.systemType = 3;
  r.connected = 1;
  r.seq_tx = 44;
  r.seq_rx = 7;
  r.seq_rx_old = 6;
  r.seq_rx_check = 7;
  r.seq_rx_fail_cnt = 2;
  r.init_dead = 10;
  r.fd = 12;
  r.timer_id[2] = 8;
  std::strcpy(r.peer_ip, "127.0.0.9");
  EXPECT_EQ(kestoLinkInfoInit(&r), 1);
  EXPECT_EQ(r.connected, 255);
  EXPECT_EQ(r.seq_tx, 0u);
  EXPECT_EQ(r.seq_rx + r.seq_rx_old + r.seq_rx_check + r.seq_rx_fail_cnt, 0u);
  EXPECT_EQ(r.systemType, 3);
  EXPECT_EQ(r.init_dead, 10);
  EXPECT_EQ(r.fd, 12);
  EXPECT_EQ(r.timer_id[2], 8);
  EXPECT_STREQ(r.peer_ip, "127.0.0.9");
  g_KestLinkInfo[12].seq_tx = 1;
  kestoLinkInfoInit(&g_KestLinkInfo[12]);
  EXPECT_EQ(g_KestLinkInfo[12].seq_tx, 1000u);
  EXPECT_NE(logText().find("[kestoLinkInfoInit] link_num=5, systemType=3 - init"), std::string::npos);
}

TEST_F(KestoData, EntityTablesComeFromTheMap) {
  ASSERT_EQ(kestoDataInit(), 1);
  EXPECT_EQ(g_KestNkestoBlkId, 0x0502);
  // SIPB is not in the map: 0.
  const int32_t gwBlk[4] = {0x1201, 0, 0x1203, 0x1204};
  // Same index order as the block ids above. A block id of 0 does not suppress the entity id:
  // ASIPB is still expected at index 1.
  const uint32_t local[4] = {root_.ent("ACFGB"), root_.ent("ASIPB"), root_.ent("ACALLB"), root_.ent("APMB")};
  for (int k = 0; k < 4; k++) {
    EXPECT_EQ(g_KestGwBlkId[k], gwBlk[k]) << k;
    EXPECT_EQ(g_KestLocalEntId[k], local[k]) << k;
  }
  const uint32_t gwEnt[5] = {root_.ent("GTOLV"), root_.ent("GMGIB"), root_.ent("P1PRIB"), root_.ent("GPMB"),
                             root_.ent("GKESTO")};
  for (int k = 0; k < 5; k++) EXPECT_EQ(g_KestGwEntId[k], gwEnt[k]) << k;
  std::string log = logText();
  EXPECT_NE(log.find("[kestoDataInit] Block ID >> NKESTO [1282]"), std::string::npos);
  char want[160];
  std::snprintf(want, sizeof want, "[kestoDataInit] Block ID -> Entity ID >> CFGB [%d] -> [%d], SIPB [0] -> [%d]",
                0x1201, static_cast<int>(local[0]), static_cast<int>(local[1]));
  EXPECT_NE(log.find(want), std::string::npos) << want;
  EXPECT_NE(log.find("[kestoDataInit] Block ID >> VYQMB [0], MCSMB [0], EXTMB [0] "), std::string::npos);
}

// The exact numbers matter because the test mode decides its message drops from this generator,
// modulo 101. Setting the seed back repeats the sequence, which lets a test predict the drops.
TEST_F(KestoData, RandomSequenceStartsFromASeedOfZero) {
  g_KestRandSeed = 0;
  const int want[] = {0, 21468, 9988, 22117, 3498};
  for (int w : want) EXPECT_EQ(kestoNextRandom(), w);
  for (int i = 0; i < 1000; i++) {
    int v = kestoNextRandom();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 32767);
  }
}

TEST_F(KestoData, ConnectionHelpersRefuseMissingRecordsAndConnections) {
  EXPECT_EQ(kestoUtilGetConnFd(nullptr), -1);
  EXPECT_EQ(kestoUtilGetConnFd(&g_KestLinkInfo[3]), -1);
  std::string log = logText();
  EXPECT_NE(log.find("[kestoUtilGetConnFd] linkInfo == NULL"), std::string::npos);
  EXPECT_NE(log.find("[kestoUtilGetConnFd] linkInfo->tcp_conn == NULL"), std::string::npos);
  EXPECT_EQ(kestoUtilGetTcpConnFailover(&g_KestLinkInfo[3]), nullptr);

  g_MySystemType = 1;
  linkInfo stray{};
  stray.link_num = 14;
  EXPECT_EQ(kestoUtilSetLinkFailover(&stray), 0);
  EXPECT_NE(logText().find("[kestoUtilSetLinkFailover] link_num(14) error"), std::string::npos);
  EXPECT_EQ(kestoUtilSetLinkFailover(nullptr), 0);
  // Failover returns 1 and moves connected from 1 to 0 even though this record holds no
  // connection. Type 6 below repeats this for a board that is not the NPU.
  g_KestLinkInfo[4].connected = 1;
  EXPECT_EQ(kestoUtilSetLinkFailover(&g_KestLinkInfo[4]), 1);
  EXPECT_EQ(g_KestLinkInfo[4].connected, 0);
  g_MySystemType = 6;
  g_KestLinkInfo[7].connected = 1;
  EXPECT_EQ(kestoUtilSetLinkFailover(&g_KestLinkInfo[7]), 1);
  EXPECT_EQ(g_KestLinkInfo[7].connected, 0);
  EXPECT_EQ(g_KestLinkInfo[0].tcp_conn_fo, nullptr);
}

// The refusals here return 0, so the log has to tell them apart. A bad index writes a line; a
// block that is merely not connected is passed over silently.
TEST_F(KestoData, LocalSendersRefuseBadIndexesAndMissingConnections) {
  struct Case {
    int block, link;
    const char* line;
  };
  const Case cases[] = {
      {9, 1, "[kestoUtilSendKestoLinkStatusToBlk] blknum(9) error"},
      {-1, 1, "[kestoUtilSendKestoLinkStatusToBlk] blknum(-1) error"},
      {2, 14, "[kestoUtilSendKestoLinkStatusToBlk] link_num(14) error"},
      {2, 3, nullptr},  // ACFGB not connected: nothing, no line
  };
  blkTableClearConns(BlkTable, KEST_BLK_COUNT);
  for (const Case& c : cases) {
    clearLog();
    EXPECT_EQ(kestoUtilSendKestoLinkStatusToBlk(c.block, 1, c.link), 0);
    if (c.line) {
      EXPECT_NE(logText().find(c.line), std::string::npos) << c.line;
    } else {
      EXPECT_EQ(logText().find("kestoUtilSendKestoLinkStatusToBlk"), std::string::npos);
    }
  }
  EXPECT_EQ(sendMsgtoBlk(9, nullptr, 0, 1), 0);
  EXPECT_EQ(sendMsgtoBlk(2, nullptr, 4, 1), 0);
  EXPECT_EQ(sendMsgtoBlk(2, "x", -1, 1), 0);
  // A null message with length 0 gets past the argument checks and ends at the missing connection
  // of block 2. With length 4, the same null pointer is refused as a null message.
  EXPECT_EQ(sendMsgtoBlk(2, nullptr, 0, 1), 0);
  std::string log = logText();
  EXPECT_NE(log.find("[sendMsgtoBlk] Block ID(9) is ERROR!!"), std::string::npos);
  EXPECT_NE(log.find("[sendMsgtoBlk] msg is null"), std::string::npos);
  EXPECT_NE(log.find("[sendMsgtoBlk] length(-1) error"), std::string::npos);
  EXPECT_NE(log.find("[sendMsgtoBlk] ACFGB Conn is NULL"), std::string::npos);
}

TEST_F(KestoData, TestModeNeedsATrustedFile) {
  std::string path = root_.file("/tmp/PLOVEX.ini");
  struct Case {
    const char* name;
    int mode;  // -1: no file; -2: a symbolic link to a good file
    int want;
  };
  const Case cases[] = {
      {"own file", 0644, 1}, {"written by others", 0666, 0}, {"group-writable", 0664, 0},
      {"none", -1, 0},       {"link", -2, 0},
  };
  std::string target = root_.file("/GW/config/plovex_target.ini");
  gwtest::writeFile(target, "[IPC]\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    if (c.mode >= 0) {
      // The mode is set by chmod after writing, because the umask can strip write bits from a new
      // file and 0666 would then not be reached.
      gwtest::writeFile(path, "[IPC]\nIPC_TX_ERR 0\n");
      ::chmod(path.c_str(), static_cast<mode_t>(c.mode));
    } else if (c.mode == -2) {
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    }
    clearLog();
    EXPECT_EQ(kestoPlovexDecide(), c.want);
    bool warned = logText().find("[cb_nfStartup] /tmp/PLOVEX.ini not used: ") != std::string::npos;
    // The warning belongs to a file that exists but is refused. With no file (mode -1) the result
    // is also 0, but without this line.
    EXPECT_EQ(warned, c.want == 0 && c.mode != -1);
  }
}

}  // namespace
