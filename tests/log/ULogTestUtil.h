// Fixture for the logger tests: a temporary root with /GW/log in it, the
// manual clock in UTC, the logger state reset before and after each test.
#pragma once
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "log/ULog.h"
#include "log/ULogState.h"
#include "platform/GwClock.h"
#include "platform/GwCommand.h"
#include "platform/GwPath.h"
#include "platform/GwTerm.h"

namespace ulogtest {

inline int rmOne(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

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

  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    char tmpl[] = "/tmp/gwlog_XXXXXX";
    const char* p = ::mkdtemp(tmpl);
    ASSERT_NE(p, nullptr);
    root = p;
    gwSetRoot(root);
    ::mkdir((root + "/GW").c_str(), 0755);
    ::mkdir((root + "/GW/log").c_str(), 0755);
    gwSetClock(gwManualClock);
    gwManualClockSet(kStamp(), 42100);
    gwForceStdoutTerminal(0);
    resetLogger();
  }

  void TearDown() override {
    gwWaitBackground(20000);
    resetLogger();
    logLev = 0;
    gwForceStdoutTerminal(-1);
    gwSetClock(nullptr);
    gwSetRoot("");
    if (!root.empty()) ::nftw(root.c_str(), rmOne, 16, FTW_DEPTH | FTW_PHYS);
  }

  // The log file under the root.
  std::string logPath() const { return root + "/GW/log/AKESTO_0.log"; }
  std::string logText() const { return readFile(logPath()); }

  // Runs fn with standard output sent to a file; returns what it wrote.
  std::string captureStdout(const std::function<void()>& fn) {
    std::string out = root + "/stdout.txt";
    std::fflush(stdout);
    int saved = ::dup(STDOUT_FILENO);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    fn();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string text = readFile(out);
    ::unlink(out.c_str());
    return text;
  }
};

}  // namespace ulogtest
