// Kesto on the sample map (config/sample/SYS_INFO.ini, with the
// IPC_CONFIG.ini beside it), on each board of it, as its comments start
// kesto: every block kesto looks up at start-up has its record there, and
// the start-up's lookups give no line above INFO.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Kesto.h"
#include "messaging/CmUtil.h"
#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "log/USwc.h"
#include "platform/GwPath.h"

namespace {

// A root with the sample files; the log to a file of it (every level).
class KestoSampleMap : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string sample = std::string(GW_SOURCE_DIR) + "/config/sample/";
    ASSERT_EQ(::mkdir(dir_.file("GW").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir_.file("GW/config").c_str(), 0755), 0);
    for (const char* f : {"SYS_INFO.ini", "IPC_CONFIG.ini"}) {
      const std::string text = gwtest::readFile(sample + f);
      ASSERT_FALSE(text.empty()) << f;
      gwtest::writeFile(dir_.file(std::string("GW/config/") + f), text);
    }
    log_.redirect(logFile(), kAll);
    gwSetRoot(dir_.path);
    setenv("QD_HOME", dir_.path.c_str(), 1);
    ownType_ = g_MySystemType;
  }
  void TearDown() override {
    g_MySystemType = ownType_;
    uSwcReset();
    unsetenv("GW_HOSTNAME");
    gwSetRoot("");
    log_.restore();
  }
  // The map loaded as AKESTO 0 of the board named host.
  void loadAs(const char* host) {
    setenv("GW_HOSTNAME", host, 1);
    uSwcReset();
    ASSERT_EQ(uSwcInit("AKESTO", 0), 1) << logText();
    ASSERT_EQ(uSwcSetSysName(), 1) << logText();
  }
  std::string logFile() const { return dir_.file("kesto.log"); }
  std::string logText() const { return gwtest::readFile(logFile()); }

  static constexpr uint32_t kAll = 0xffffff00u | ulog::FILE;
  gwtest::TempDir dir_{"kestosample_"};
  gwtest::SavedLog log_;
  int32_t ownType_ = 0;
};

TEST_F(KestoSampleMap, EveryBlockOfTheTableHasItsRecord) {
  for (const char* host : {"127.0.0.11", "127.0.0.2"}) {
    SCOPED_TRACE(host);
    loadAs(host);
    EXPECT_EQ(initSysBlkInfo(), 1) << logText();
    for (int i = 0; i < KEST_BLK_COUNT; i++) {
      SCOPED_TRACE(kKestBlkNames[i]);
      EXPECT_STREQ(BlkTable[i].info.blkName, kKestBlkNames[i]);
      EXPECT_STREQ(BlkTable[i].info.hostName, host);
    }
  }
}

// The data of the start (the link times, the ids of the relay's blocks)
// and the NPU and CMU systems that the start-up notification names.
TEST_F(KestoSampleMap, StartUpLookupsLogNothingAboveInfo) {
  for (const char* host : {"127.0.0.11", "127.0.0.2"}) {
    SCOPED_TRACE(host);
    loadAs(host);
    const std::string above = dir_.file(std::string("above_") + host + ".log");
    gwtest::captureLog(above, LOG_WARN | LOG_MIN | LOG_MAJ | LOG_CRIT);
    g_MySystemType = SWC_mySysId;
    EXPECT_EQ(kestoDataInit(), 1);
    EXPECT_STREQ(uSwcSysID2Name(1), "127.0.0.11");
    EXPECT_STRNE(uSwcSysID2Name(200), "");
    EXPECT_EQ(gwtest::readFile(above), "");
    gwtest::captureLog(logFile(), kAll);
  }
}

// What the NPU sends to each sub-board the map names: its answer to the
// board's link-init and its heartbeats (kestoPeerDst), relays to GKESTO and
// GPMB (SetDstBlk). Each lookup finds its record without a line above INFO
// and gives the entity that the board's own kesto and PMB have on the map
// loaded as that board, so that the board takes what is sent as its own.
TEST_F(KestoSampleMap, TheNpuFindsEveryBlockItSendsToOnEachSubBoard) {
  struct SubBoard {
    std::string host;
    int type;
    uint32_t kesto, pmb;  // the board's own AKESTO and APMB
  };
  std::vector<SubBoard> boards;
  loadAs("127.0.0.11");
  SwcSysInfo* systems = nullptr;
  const int count = SWC_sysCount;
  ASSERT_EQ(uSwcGetSysTable(&systems), 1);
  for (int i = 0; i < count; i++)
    for (int type : {SYS_TYPE_ECU, SYS_TYPE_PRU1, SYS_TYPE_PRU2, SYS_TYPE_VPU, SYS_TYPE_VPU2})
      if (systems[i].sysId == type) boards.push_back({systems[i].sysName, type, 0, 0});
  ASSERT_FALSE(boards.empty()) << "the map names no sub-board";
  for (SubBoard& b : boards) {
    loadAs(b.host.c_str());
    b.kesto = cmUtilGetBlkEntID("AKESTO", 0);
    b.pmb = cmUtilGetBlkEntID("APMB", 0);
  }
  loadAs("127.0.0.11");
  g_MySystemType = SWC_mySysId;
  ASSERT_EQ(kestoDataInit(), 1) << logText();
  const uint32_t gkesto = cmUtilGetBlkEntID("GKESTO", 0), gpmb = cmUtilGetBlkEntID("GPMB", 0);
  for (const SubBoard& b : boards) {
    SCOPED_TRACE(b.host);
    const std::string above = dir_.file("above_to_" + b.host + ".log");
    gwtest::captureLog(above, LOG_WARN | LOG_MIN | LOG_MAJ | LOG_CRIT);
    linkInfo link{};
    link.link_num = 1;
    link.systemType = b.type;
    EXPECT_NE(b.kesto, 0u);
    EXPECT_EQ(kestoPeerDst(&link), b.kesto);
    uint32_t dst = gkesto;
    SetDstBlk(&link, &dst);
    EXPECT_EQ(dst, b.kesto);
    dst = gpmb;
    SetDstBlk(&link, &dst);
    EXPECT_EQ(dst, b.pmb);
    EXPECT_EQ(gwtest::readFile(above), "");
    gwtest::captureLog(logFile(), kAll);
  }
}

}  // namespace
