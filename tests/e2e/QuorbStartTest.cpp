// The quorb program's start-up and block IPC on loopback: early exits with
// their fail files, the reboot marker, the connections of its block table,
// the version reply, the link-status notice, unknown and relayed messages,
// and a repeated start-up notification.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "QuorbBoard.h"

namespace {

using e2e::MapOptions;
using e2e::QuorbBoard;

struct EarlyExit {
  const char* name;
  MapOptions map;
  std::vector<std::string> args;
  const char* stdoutText;  // end of standard output, "" for anything; "%p" is argv[0]
  const char* failBytes;   // GW/fail/AQUORB_FAIL.log, "" for none
  const char* logLine;     // a line of the log, or ""
};

TEST(QuorbStart, EarlyExitsLeaveTheirReason) {
  MapOptions noKesto;
  noKesto.dropBlock = "AKESTO";
  MapOptions fatal;
  fatal.noLoadInfo = true;
  MapOptions noLog;
  noLog.logConfig = false;
  const EarlyExit cases[] = {
      {"version", MapOptions(), {"-Ver"}, "", "[AQUORB.exe] Loading Version Infomation Fail\n", ""},
      {"version before other words", MapOptions(), {"-Ver", "0"}, "", "[AQUORB.exe] Loading Version Infomation Fail\n",
       ""},
      {"no argument", MapOptions(), {}, "[Usage : %p <InstanceID>\n", "", ""},
      {"two arguments", MapOptions(), {"0", "1"}, "[Usage : %p <InstanceID>\n", "", ""},
      {"no log configuration", noLog, {"0"}, "QUORB Main::uLogOpen() >> Log Open Fail\n",
       "[AQUORB.exe] Log Open Fail\n", ""},
      {"instance not in the map", MapOptions(), {"2"}, "", "[AQUORB.exe] SWC Init Fail\n", ""},
      {"unusable map", fatal, {"0"}, "", "[AQUORB.exe] SWC Init Fail\n", "uSwcSetSysName Fail "},
      {"block missing from the map", noKesto, {"0"}, "", "[AQUORB.exe] Init System Block Infomation Fail\n",
       "uSwcGetBlkInfo() Error [BlkName : AKESTO]"},
  };
  for (const EarlyExit& c : cases) {
    SCOPED_TRACE(c.name);
    QuorbBoard b(c.map);
    std::string prog = e2e::quorbPath();
    EXPECT_EQ(b.root.run(prog, c.args, "quorb", 20000), 1);
    std::string out = b.root.read("quorb.out");
    std::string want = c.stdoutText;
    size_t at = want.find("%p");
    if (at != std::string::npos) want.replace(at, 2, prog);
    if (!want.empty()) {
      ASSERT_GE(out.size(), want.size()) << out;
      EXPECT_EQ(out.substr(out.size() - want.size()), want);
    }
    if (*c.failBytes) {
      EXPECT_EQ(b.root.read("GW/fail/AQUORB_FAIL.log"), c.failBytes);
    } else {
      EXPECT_FALSE(b.root.exists("GW/fail/AQUORB_FAIL.log"));
    }
    EXPECT_FALSE(b.root.exists("GW/fail/_FAIL.log"));
    if (*c.logLine) {
      EXPECT_NE(b.log().find(c.logLine), std::string::npos) << b.log();
    }
  }
}

// A map whose own name is localhost's address (the one map of the tests
// that names 127.0.0.1): the listener on it would take the address and port
// the "localhost" listener holds already, which no retry could ever open,
// so the start-up ends at once with the listener's line, not waiting.
TEST(QuorbStart, AMapWhoseOwnNameIsLocalhostsAddressEndsTheStartUp) {
  MapOptions own;
  own.sysName = "127.0.0.1";
  QuorbBoard b(own);
  EXPECT_EQ(b.root.run(e2e::quorbPath(), {"0"}, "quorb", 20000), 1);
  const std::string reason = "QuorbMain::initEntity >. serverInitialize() Error [Host: 127.0.0.1][Port : " +
                             std::to_string(b.root.port("AQUORB")) + "]";
  EXPECT_EQ(b.root.read("GW/fail/AQUORB_FAIL.log"), "[AQUORB.exe] init Entity Fail\n");
  EXPECT_NE(b.log().find(reason), std::string::npos) << b.log();
  EXPECT_EQ(b.log().find("tried again"), std::string::npos) << b.log();
}

TEST(QuorbStart, VersionTextAndBuildDateForm) {
  QuorbBoard b;
  EXPECT_EQ(b.root.run(e2e::quorbPath(), {"-Ver"}, "quorb", 20000), 1);
  // "@(#) 2.4.0.5", then the compile date and time with no blank between.
  EXPECT_TRUE(std::regex_match(b.root.read("quorb.out"),
                               std::regex("@\\(#\\) 2\\.4\\.0\\.5\n[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}[0-9]{2}:[0-9]{2}:[0-9]{2}\n")))
      << b.root.read("quorb.out");
}

// The reboot marker another user may have put in /tmp: only a regular file
// of this user's with one name and no group or other write is taken (and
// removed once honoured); any other is refused with its line and left.
TEST(QuorbStart, RebootMarkerIsHonouredOnceAndOnlyWhenTrusted) {
  enum class Put { Own, Link, GroupWritable, OtherOwner, SecondName, Fifo };
  const struct passwd* pw = ::getpwnam("nobody");
  const bool canGiveAway = ::geteuid() == 0 && pw != nullptr && pw->pw_uid != 0;
  const struct {
    const char* name;
    Put put;
    bool reboots;
  } cases[] = {
      {"own file", Put::Own, true},
      {"link", Put::Link, false},
      {"group-writable", Put::GroupWritable, false},
      {"another user's file", Put::OtherOwner, false},
      {"hard link", Put::SecondName, false},
      {"FIFO", Put::Fifo, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.put == Put::OtherOwner && !canGiveAway) continue;  // only root can give a file away
    QuorbBoard b;
    std::string marker = b.root.file("tmp/need_reboot");
    const std::string elsewhere = b.root.file("elsewhere");
    if (c.put == Put::Link || c.put == Put::SecondName) {
      gwtest::writeFile(elsewhere, "");
      ASSERT_EQ(c.put == Put::Link ? ::symlink(elsewhere.c_str(), marker.c_str()) : ::link(elsewhere.c_str(), marker.c_str()),
                0);
    } else if (c.put == Put::Fifo) {
      ASSERT_EQ(::mkfifo(marker.c_str(), 0644), 0);
    } else {
      gwtest::writeFile(marker, "");
      ::chmod(marker.c_str(), c.put == Put::GroupWritable ? 0666 : 0644);
      if (c.put == Put::OtherOwner) {
        ASSERT_EQ(::chown(marker.c_str(), pw->pw_uid, pw->pw_gid), 0);
      }
    }
    b.start();
    // Quorb goes on starting and serves.
    ASSERT_TRUE(b.logs("[state=CeLISTENING][choice=Server]", 2)) << b.log();
    if (c.reboots) {
      EXPECT_EQ(b.standIns(), "reboot \n");
      EXPECT_EQ(b.count("[main] system(reboot)"), 1);
      EXPECT_FALSE(b.root.exists("tmp/need_reboot"));
    } else {
      EXPECT_EQ(b.standIns(), "");
      EXPECT_EQ(b.count("[main] system(reboot)"), 0);
      EXPECT_NE(b.log().find("/tmp/need_reboot refused"), std::string::npos) << b.log();
      struct stat st;
      EXPECT_EQ(::lstat(marker.c_str(), &st), 0);
    }
  }
}

std::string requested(const QuorbBoard& b, uint32_t blk) {
  char t[64];
  std::snprintf(t, sizeof(t), "INFO:requestConnection remoteEntId=%x ", b.root.ent(blk));
  return t;
}

TEST(QuorbStart, BlocksVersionReplyLinkStatusAndRepeatedStartup) {
  QuorbBoard b;
  ASSERT_TRUE(b.up()) << b.log();
  // The blocks of lower entity id are asked for; the process manager is not.
  EXPECT_EQ(b.count(requested(b, e2e::kBlkCfgb)), 1);
  EXPECT_EQ(b.count(requested(b, e2e::kBlkKesto)), 1);
  EXPECT_EQ(b.count(requested(b, e2e::kBlkPmb)), 0);
  EXPECT_EQ(b.count("[initTimer] skPTmOpen() SUCCESS"), 1);
  // The board back end, once: no GW_SIM_BOARD, so a private simulated board.
  EXPECT_EQ(b.count("board back end: simulated board, private state (GW_SIM_BOARD not set)"), 1) << b.log();

  // The version reply on the connection the request came on.
  b.root.command("ACFGB", "sendhex AQUORB 0 0x01000006 a1b2c3d42a000000");
  ASSERT_TRUE(b.waitRecorded("ACFGB", "0x02000006")) << b.log();
  std::string body = "a1b2c3d42a000000" + e2e::hexOf(std::string("@(#) 2.4.0.5") + std::string(256 - 12, '\0'));
  EXPECT_NE(b.recorded("ACFGB").find(" 520 " + body), std::string::npos) << b.recorded("ACFGB");
  EXPECT_TRUE(b.logs("[procSwVer] Send (@(#) 2.4.0.5)("));

  // Link status: 1 up, 0 down, anything else says nothing.
  struct {
    const char* hex;
    const char* line;
  } links[] = {{"01000000", "IPC Link is connected."}, {"00000000", "IPC Link is disconnected."}};
  for (const auto& l : links) {
    b.root.command("AKESTO", std::string("sendhex AQUORB 0 0x03020012 ") + l.hex + std::string(208, '0'));
    EXPECT_TRUE(b.logs(l.line)) << b.log();
  }
  b.root.command("AKESTO", "sendhex AQUORB 0 0x03020012 02000000" + std::string(208, '0'));
  // An unknown message after it shows the notice was handled and said nothing.
  b.root.command("AKESTO", "sendhex AQUORB 0 0x01000099 00");
  ASSERT_TRUE(b.logs("<QuorbMain::ceEntityHandleUnknownMsg()> Unknown Msg received [msgID = 0x1000099]")) << b.log();
  EXPECT_EQ(b.count("IPC Link is connected."), 1);
  EXPECT_EQ(b.count("IPC Link is disconnected."), 1);

  // A relayed message without a branch, and the direct upgrade id relayed.
  for (uint32_t id : {0x01000015u, 0x01000077u}) {
    b.root.command("AKESTO", "sendhex AQUORB 0 0x0102000f " +
                                 e2e::relayHex(b.root.ent(e2e::kBlkCfgb), b.root.ent(e2e::kBlkQuorb), id, "ab"));
    char line[120];
    std::snprintf(line, sizeof(line), "<QuorbIpc::cb_rqIPCMsgRelay()> Unknown Msg received [msgID = 0x%x]", id);
    EXPECT_TRUE(b.logs(line)) << b.log();
  }

  // Thresholds relayed in: kept and logged.
  e2e::Body t(16);
  t.word(0, 2 | (0xfff6u << 16)).word(4, 60 | (65u << 16)).word(8, 72 | (90u << 16)).word(12, 40);
  b.root.command("AKESTO", "sendhex AQUORB 0 0x0102000f " +
                               e2e::relayHex(b.root.ent(e2e::kBlkGwCfgb), b.root.ent(e2e::kBlkQuorb), 0x02000018, t.bytes()));
  EXPECT_TRUE(b.logs("Temperature Sensor Info - check_interval:2, valid_min:-10, normal_value:60, high_value:65, "
                     "crit_value:72, valid_max:90, valid_threshold:40"))
      << b.log();

  // SIGUSR1 only logs.
  ::kill(b.pid, SIGUSR1);
  EXPECT_TRUE(b.logs("[cbSigUsr1] sensor->mSignal=10")) << b.log();

  // A second start-up notification asks only for what is missing, keeps
  // the one timer set and looks for the test-mode file again.
  EXPECT_EQ(b.count("[cb_nfStartup] PLOVEX Enabled"), 0);
  gwtest::writeFile(b.root.file("tmp/PLOVEX.ini"), "[TEMP]\n");
  ::chmod(b.root.file("tmp/PLOVEX.ini").c_str(), 0644);
  b.root.command("APMB", "sendhex AQUORB 0 0x03000002");
  EXPECT_TRUE(b.logs("[cb_nfStartup] PLOVEX Enabled")) << b.log();
  EXPECT_TRUE(b.logs("[cb_nfStartup] entity->entId=", 2)) << b.log();
  EXPECT_TRUE(b.logs("[setTimer] no USB check armed", 2));
  EXPECT_EQ(b.count(requested(b, e2e::kBlkCfgb)), 1);
  EXPECT_EQ(b.count(requested(b, e2e::kBlkKesto)), 1);
  EXPECT_EQ(b.count("[initTimer] skPTmOpen() SUCCESS"), 1);
  EXPECT_EQ(b.count("Request Connection Error"), 0);
  EXPECT_EQ(b.standIns(), "");
}


// The log's folder may be one another user writes (a destfile in a 1777
// folder): what that user makes first at a name the log needs does not
// silence quorb. A folder at the name the rotation moves the log to: quorb
// (root) moves it aside whole, says once whose it was, and rotates the log
// at its size. That user's file at the log's own name: quorb moves it aside
// whole, says whose it was, and logs into a file of its own.
TEST(QuorbStart, ANameAnotherUserMadeInTheLogFolderDoesNotSilenceTheLog) {
  const struct passwd* pw = ::getpwnam("nobody");
  if (::geteuid() != 0 || pw == nullptr || pw->pw_uid == 0) GTEST_SKIP() << "needs root and the user nobody";
  enum class Put { FolderAtRotationName, FileAtLogName };
  const struct {
    const char* what;
    Put put;
    const char* told;
  } cases[] = {
      {"a folder at the rotation's name", Put::FolderAtRotationName, ".log.0 was a folder of uid "},
      {"a file at the log's name", Put::FileAtLogName, " was a file of uid "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QuorbBoard b;
    const std::string dir = b.root.file("GW/log");
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    const std::string log = dir + "/AQUORB_0.log";
    const std::string theirs = "made first by another user\n";
    if (c.put == Put::FolderAtRotationName) {
      // A log due to rotate at the first line (a rotation threshold of
      // 40,000 bytes), and only then.
      const std::string cfgPath = b.root.file("GW/config/QD_LOG_LEVEL.ini");
      std::string cfg = gwtest::readFile(cfgPath);
      const size_t at = cfg.find("logsize: 50000000", cfg.find("[AQUORB_0]\n"));
      ASSERT_NE(at, std::string::npos) << cfg;
      cfg.replace(at, std::strlen("logsize: 50000000"), "logsize: 50000");
      gwtest::writeFile(cfgPath, cfg);
      gwtest::writeFile(log, std::string(41000, 'x') + "\n");
      ASSERT_EQ(::mkdir((log + ".0").c_str(), 0755), 0);
      ASSERT_EQ(::chown((log + ".0").c_str(), pw->pw_uid, pw->pw_gid), 0);
      gwtest::writeFile(log + ".0/keep", "k");
    } else {
      gwtest::writeFile(log, theirs);
      ASSERT_EQ(::chown(log.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    b.start();
    ASSERT_TRUE(b.logs("[state=CeLISTENING][choice=Server]", 2)) << b.log();
    EXPECT_TRUE(b.logs(c.told)) << b.log();
    EXPECT_EQ(b.count(c.told), 1) << b.log();
    struct stat st;
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The aside name the line tells: "<name>.uid<N>.<random>".
    const std::string key = ": moved aside to ";
    const std::string all = b.log();
    const size_t at = all.find(key, all.find(c.told));
    ASSERT_NE(at, std::string::npos) << all;
    const size_t end = all.find_first_of(",\n", at + key.size());
    const std::string aside = all.substr(at + key.size(), end - at - key.size());
    const std::string name = c.put == Put::FolderAtRotationName ? log + ".0" : log;
    const std::string stem = name + ".uid" + std::to_string(pw->pw_uid) + ".";
    EXPECT_EQ(aside.compare(0, stem.size(), stem), 0) << aside;
    if (c.put == Put::FolderAtRotationName) {
      EXPECT_LT(st.st_size, 40000) << "rotated at its size";
      EXPECT_EQ(gwtest::readFile(aside + "/keep"), "k");
      EXPECT_EQ(b.count("rotation of "), 0) << b.log();
    } else {
      EXPECT_EQ(gwtest::readFile(aside), theirs);
      EXPECT_EQ(b.log().find(theirs), std::string::npos);
    }
  }
}

}  // namespace
