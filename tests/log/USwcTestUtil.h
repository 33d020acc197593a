// Fixture for the system map tests: a temporary root holding
// GW/config/SYS_INFO.ini (QD_HOME and the system root both point at it), an
// empty working directory, the host name set through GW_HOSTNAME, and the
// log lines captured in a file under the root.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "log/ULog.h"
#include "log/ULogState.h"
#include "log/USwc.h"
#include "platform/GwPath.h"

namespace swctest {

using gwtest::readFile;
using gwtest::writeFile;

// Replaces the first occurrence of `from` (which must be there) by `to`.
inline std::string edit(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A valid map: the own system npu1 loads its blocks from [npu1] and [sub2].
// The first block (APMB) is one that no load section lists.
inline const char* kBaseMap =
    "# test map\n"
    "[SYSTEM]\n"
    "npu1    1   MRU\n"
    "sub2    2\n"
    "lone    3\n"
    "[COMPONENT]\n"
    "GW      ACTSBY   npu1 sub2\n"
    "[TEHV_LOCATION]\n"
    "npu1    rack-A   # front\n"
    "nosys   nowhere\n"
    "[IP_VERSION]\n"
    "IP_VERSION  IPV4\n"
    "[APPL_ENABLE]\n"
    "VYQ_ENABLE  1\n"
    "DWQ_ENABLE  0\n"
    "[BLOCK_INFO]\n"
    "APMB    0x01  pm     9000\n"
    "ATOLV   0x06  tolv   9100 9101\n"
    "AKESTO  02    ipc    9200\n"
    "ADUP    6     dup    9300\n"
    "[SYSLOAD_INFO]\n"
    "npu1    npu1 sub2\n"
    "sub2    sub2\n"
    "[npu1]\n"
    "ATOLV   NORM  1  tolv 1\n"
    "ADUP    CRI   4  dup\n"
    "[sub2]\n"
    "AKESTO  MAJ   2  ipc 3\n";

class SwcFixture : public ::testing::Test {
 protected:
  std::string root;
  std::string savedCwd;
  std::string savedHome;
  bool hadHome = false;
  gwtest::SavedLog savedLog;

  void SetUp() override {
    root = gwtest::makeTempDir("gwswc_");
    ASSERT_FALSE(root.empty());
    ::mkdir((root + "/GW").c_str(), 0755);
    ::mkdir((root + "/GW/config").c_str(), 0755);
    ::mkdir((root + "/cwd").c_str(), 0755);
    char buf[4096];
    savedCwd = ::getcwd(buf, sizeof buf) ? buf : "/";
    ASSERT_EQ(::chdir((root + "/cwd").c_str()), 0);
    const char* home = ::getenv("QD_HOME");
    hadHome = home != nullptr;
    if (home) savedHome = home;
    ::setenv("QD_HOME", root.c_str(), 1);
    ::setenv("GW_HOSTNAME", "npu1", 1);
    gwSetRoot(root);
    savedLog.redirect(root + "/cap.log", 0x0f1f00u | ulog::FILE);
    uSwcReset();
  }

  void TearDown() override {
    uSwcReset();
    savedLog.restore();
    gwSetRoot("");
    ::unsetenv("GW_HOSTNAME");
    if (hadHome) ::setenv("QD_HOME", savedHome.c_str(), 1);
    else ::unsetenv("QD_HOME");
    if (::chdir(savedCwd.c_str()) != 0) ADD_FAILURE() << "chdir back";
    gwtest::removeTree(root);
  }

  void writeMap(const std::string& text) { writeFile(root + "/GW/config/SYS_INFO.ini", text); }
  std::string log() const { return readFile(root + "/cap.log"); }
  void clearLog() const { ::unlink((root + "/cap.log").c_str()); }
  // Writes the map and loads it for a block instance on a host.
  int load(const std::string& text, const char* blk = "ATOLV", int inst = 0, const char* host = "npu1") {
    writeMap(text);
    ::setenv("GW_HOSTNAME", host, 1);
    return uSwcInit(blk, inst);
  }
};

}  // namespace swctest
