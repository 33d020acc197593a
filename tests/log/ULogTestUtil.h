// Fixture for the logger tests: a temporary root with /GW/log in it, the
// manual clock in UTC, the logger state reset before and after each test.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "common/GwTestUtil.h"
#include "log/ULog.h"
#include "log/ULogState.h"
#include "platform/GwClock.h"
#include "platform/GwCommand.h"
#include "platform/GwPath.h"
#include "platform/GwTerm.h"

namespace ulogtest {

using gwtest::exists;
using gwtest::readFile;
using gwtest::writeFile;

// 2024-03-05 13:45:07 UTC.
inline long kStamp() {
  struct tm t;
  std::memset(&t, 0, sizeof t);
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 13;
  t.tm_min = 45;
  t.tm_sec = 7;
  return static_cast<long>(timegm(&t));
}

inline void resetLogger() {
  logLev = 0;
  procMask = 0xffffffffu;
  std::snprintf(blkName, sizeof blkName, "AKESTO");
  instId = 0;
  std::snprintf(destFile, sizeof destFile, "/GW/log/AKESTO_0.log");
  std::snprintf(destDir, sizeof destDir, "/GW/log/");
  std::snprintf(destBase, sizeof destBase, "AKESTO_0.log");
  std::snprintf(archivePath, sizeof archivePath, "/GW/log/AKESTO0.log");
  logSize = 4000000;
  gzBudget = 1000000;
  oldCount = 1;
  logSeqNo = 0;
  if (logOnceFd >= 0) ::close(logOnceFd);
  logOnceFd = -1;
  destAddr[0] = '\0';
  destPort = 0;
  if (logNetSock > 0) ::close(logNetSock);
  logNetSock = 0;
}

class LogFixture : public ::testing::Test {
 protected:
  std::string root;
  std::string savedPath;

  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    root = gwtest::makeTempDir("gwlog_");
    ASSERT_FALSE(root.empty());
    gwSetRoot(root);
    ::mkdir((root + "/GW").c_str(), 0755);
    ::mkdir((root + "/GW/log").c_str(), 0755);
    // nice as a stand-in that leaves the rotation's tools at the test's
    // priority: the tests wait for each rotation's run, which at the lowest
    // priority beside busy processes would wait on them for most of its
    // time (what the run makes is what they check, not its priority).
    const std::string bin = root + "/bin";
    ::mkdir(bin.c_str(), 0755);
    writeFile(bin + "/nice", "#!/bin/sh\nif [ \"$1\" = -n ]; then shift 2; fi\nexec \"$@\"\n");
    ::chmod((bin + "/nice").c_str(), 0755);
    const char* path = std::getenv("PATH");
    savedPath = path ? path : "";
    ::setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
    gwSetClock(gwManualClock);
    gwManualClockSet(kStamp(), 42100);
    gwForceStdoutTerminal(0);
    resetLogger();
  }

  void TearDown() override {
    gwWaitBackground(gwtest::scaledMs(20000));
    ::setenv("PATH", savedPath.c_str(), 1);
    resetLogger();
    logLev = 0;
    gwForceStdoutTerminal(-1);
    gwSetClock(nullptr);
    gwSetRoot("");
    gwtest::removeTree(root);
  }

  // The log file under the root.
  std::string logPath() const { return root + "/GW/log/AKESTO_0.log"; }
  std::string logText() const { return readFile(logPath()); }

  // Runs fn with standard output sent to a file; returns what it wrote.
  std::string captureStdout(const std::function<void()>& fn) {
    return gwtest::captureStdout(root + "/stdout.txt", fn);
  }
};

}  // namespace ulogtest
