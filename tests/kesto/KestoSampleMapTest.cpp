// Kesto's block table from the sample map (config/sample/SYS_INFO.ini), on
// each board of it, as its comments start kesto: every block kesto looks
// up at start-up has its record there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Kesto.h"
#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "log/USwc.h"
#include "platform/GwPath.h"

namespace {

TEST(KestoSampleMap, EveryBlockOfTheTableHasItsRecord) {
  const std::string sample = gwtest::readFile(std::string(GW_SOURCE_DIR) + "/config/sample/SYS_INFO.ini");
  ASSERT_FALSE(sample.empty());
  gwtest::TempDir dir("kestosample_");
  ASSERT_EQ(::mkdir(dir.file("GW").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("GW/config").c_str(), 0755), 0);
  gwtest::writeFile(dir.file("GW/config/SYS_INFO.ini"), sample);
  gwtest::SavedLog log;
  log.redirect(dir.file("kesto.log"), 0xffffff00u | ulog::FILE);
  gwSetRoot(dir.path);
  setenv("QD_HOME", dir.path.c_str(), 1);
  for (const char* host : {"127.0.0.11", "127.0.0.2"}) {
    SCOPED_TRACE(host);
    setenv("GW_HOSTNAME", host, 1);
    uSwcReset();
    ASSERT_EQ(uSwcInit("AKESTO", 0), 1) << gwtest::readFile(dir.file("kesto.log"));
    ASSERT_EQ(uSwcSetSysName(), 1) << gwtest::readFile(dir.file("kesto.log"));
    EXPECT_EQ(initSysBlkInfo(), 1) << gwtest::readFile(dir.file("kesto.log"));
    for (int i = 0; i < KEST_BLK_COUNT; i++) {
      SCOPED_TRACE(kKestBlkNames[i]);
      EXPECT_STREQ(BlkTable[i].info.blkName, kKestBlkNames[i]);
      EXPECT_STREQ(BlkTable[i].info.hostName, host);
    }
  }
  uSwcReset();
  unsetenv("GW_HOSTNAME");
  gwSetRoot("");
  log.restore();
}

}  // namespace
