// Software upgrade by the quorb program on loopback: a request from the fake
// ACFGB, the package and its SHA-512 file from a loopback HTTP server, the
// install, sync and reboot stand-ins, the flags to APMB and the responses to
// ACFGB in order; the failure paths with their outcome codes, the refused
// request that stops nothing, and the downgrade rule.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "E2eSquatter.h"
#include "QuorbBoard.h"
#include "quorb/QuorbNetns.h"
#include "quorb/QuorbServers.h"
#include "quorb/QuorbTftpRacer.h"

namespace {

using e2e::Body;
using e2e::QuorbBoard;
using quorbtest::ServerProcess;

const char kUser[] = "hu";
const char kPass[] = "h p#w";
constexpr int kPosition = 2;  // from the VPU's board number file

struct Srv {
  int protocol;
  std::string addr;
  int port;
};

std::string upgradeHex(const Srv& priv, const Srv& pub, const std::string& file) {
  Body b(444);
  b.word(0, 6).text(4, priv.addr).word(24, priv.port).word(28, priv.protocol);
  b.text(32, pub.addr).word(52, pub.port).word(56, pub.protocol);
  b.text(60, kUser).text(124, kPass).text(188, "fu").text(252, "fp").text(316, file);
  return b.hex();
}

std::string responseHex(int result, int errType, const std::string& file) {
  Body b(144);
  b.word(0, 6).word(4, kPosition).word(8, errType).byte(12, static_cast<uint8_t>(result)).text(13, file);
  return b.hex();
}

// One upgrade on a running board: the lines the fake blocks recorded for it.
class Upgrades : public ::testing::Test {
 protected:
  void SetUp() override {
    gwtest::writeFile(b.root.file("GW/config/vpu_info"), "2\n");
    ASSERT_TRUE(b.up()) << b.log();
    ::mkdir(b.root.file("srv/pkg").c_str(), 0755);
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(GW_SOURCE_DIR) + "/tests/quorb/basic_auth_server.py",
                                     "--dir", b.root.file("srv"), "--user", kUser, "--password", kPass,
                                     "--record", b.root.file("http.record"), "--port-file", b.root.file("http.port")};
    ASSERT_TRUE(http.start(argv, b.root.file("http.log")));
    port = std::atoi(quorbtest::waitFile(b.root.file("http.port"), 10000).c_str());
    ASSERT_GT(port, 0);
  }
  // A package under srv/pkg and, unless digest is "none", its checksum file.
  void serve(const std::string& name, const std::string& digest = "") {
    std::string pkg = b.root.file("srv/pkg/" + name);
    gwtest::writeFile(pkg, "package " + name + "\n");
    if (digest == "none") return;
    std::string sha = pkg.substr(0, pkg.size() - 3) + "sha";
    if (digest.empty()) {
      std::string cmd = "sha512sum '" + pkg + "' > '" + sha + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    } else {
      gwtest::writeFile(sha, digest + "  " + name + "\n");
    }
  }
  // Sends one request and waits for its two responses; what ACFGB and APMB
  // recorded and the stand-ins ran for it.
  void request(const std::string& hex) {
    size_t cfgb = b.recorded("ACFGB").size(), pmb = b.recorded("APMB").size();
    ::unlink(b.root.file("standin.log").c_str());
    int n = b.recordedCount("ACFGB", "0x02000015");
    b.root.command("ACFGB", "sendhex AQUORB 0 0x01000015 " + hex);
    ASSERT_TRUE(b.waitRecorded("ACFGB", "0x02000015", n + 2)) << b.log();
    ASSERT_TRUE(e2e::waitFor([&] { return b.recorded("APMB").size() > pmb &&
                                          gwtest::countOf(b.recorded("APMB").substr(pmb), "\n") >= 4; },
                             e2e::kQuorbWaitMs));
    cfgbLines = b.recorded("ACFGB").substr(cfgb);
    pmbLines = b.recorded("APMB").substr(pmb);
  }
  std::string quorbEnt() const {
    char t[16];
    std::snprintf(t, sizeof(t), "0x%08x", b.root.ent(e2e::kBlkQuorb));
    return t;
  }
  // The recorded lines of the flags and of the two responses.
  void expectMessages(int errType, const std::string& file) {
    std::string src = " " + quorbEnt() + " ";
    EXPECT_EQ(pmbLines, "0x0300000a" + src + "4 01000000\n0x03000015" + src + "4 01000000\n0x03000015" + src +
                            "4 00000000\n0x0300000a" + src + "4 00000000\n");
    EXPECT_EQ(cfgbLines, "0x02000015" + src + "144 " + responseHex(2, 0, file) + "\n0x02000015" + src + "144 " +
                             responseHex(errType == 0 ? 1 : 0, errType, file) + "\n");
  }
  std::string rebootRuns() const { return "sync \nsync \nreboot \n"; }
  // The reboot runs after the last message: waits for it.
  bool rebooted() const {
    return e2e::waitFor([&] { return b.standIns().find("reboot \n") != std::string::npos; }, e2e::kQuorbWaitMs);
  }

  QuorbBoard b;
  ServerProcess http;
  int port = 0;
  std::string cfgbLines, pmbLines;
};

TEST_F(Upgrades, OverHttpEndToEnd) {
  serve("jvx-sys-2.4.0.6.tgz");
  std::string file = "/pkg/jvx-sys-2.4.0.6.tgz";  // served under /gateway/
  request(upgradeHex({1, "127.0.0.1", port}, {9, "", 0}, file));
  expectMessages(0, file);
  ASSERT_TRUE(rebooted());
  // What the server was asked, with the credentials once challenged.
  std::string rec = gwtest::readFile(b.root.file("http.record"));
  EXPECT_NE(rec.find(std::string(kUser) + "\t" + kPass + "\t/gateway/pkg/jvx-sys-2.4.0.6.tgz\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find(std::string(kUser) + "\t" + kPass + "\t/gateway/pkg/jvx-sys-2.4.0.6.sha\n"), std::string::npos) << rec;
  EXPECT_EQ(b.standIns(), "pkill dhclient\nrestart_system.sh up\nupgrade " + b.root.file("tmp/jvx-sys-2.4.0.6.tgz") +
                              "\n" + rebootRuns());
  EXPECT_TRUE(b.root.exists("tmp/need_reboot"));
  EXPECT_TRUE(b.logs("[procUpgradeMessage] BoardType=6, position=2 >> UPGRADE SUCCESS (jvx-sys-2.4.0.6.tgz)"));
  EXPECT_TRUE(b.logs("[procUpgradeMessage] binVer[2] fileVer[2]"));
  EXPECT_EQ(b.log().find(kPass), std::string::npos);
  // The reboot stand-in returns: quorb goes on serving.
  b.root.command("ACFGB", "sendhex AQUORB 0 0x01000006 0000000000000000");
  EXPECT_TRUE(b.waitRecorded("ACFGB", "0x02000006"));
}

struct Failure {
  const char* name;
  std::string (*hex)(int port);
  int errType;
  bool stops;             // the system is stopped, marked and rebooted
  const char* logLine;
};

const std::string kPkg = "/pkg/jvx-sys-2.4.0.6.tgz";
const std::string kBadSum = "/pkg/jvx-sys-2.4.0.8.tgz";
const std::string kNoSum = "/pkg/jvx-sys-2.4.0.7.tgz";

TEST_F(Upgrades, FailurePathsAndTheirOutcome) {
  serve("jvx-sys-2.4.0.6.tgz");
  serve("jvx-sys-2.4.0.7.tgz", "none");
  serve("jvx-sys-2.4.0.8.tgz", std::string(128, 'a'));
  static int closedPort = gwtest::freePort();
  const Failure cases[] = {
      {"public after a private failure",
       [](int p) { return upgradeHex({1, "127.0.0.1", closedPort}, {1, "127.0.0.1", p}, kPkg); }, 0, true,
       "[procUpgradeMessage] GwDownload CheckSum(jvx-sys-2.4.0.6.sha) with Public (1 - 127.0.0.1:"},
      {"wrong digest", [](int p) { return upgradeHex({1, "127.0.0.1", p}, {9, "", 0}, kBadSum); }, 5, true,
       "[procUpgradeMessage] GwCheck() >> FAIL"},
      {"no checksum file", [](int p) { return upgradeHex({1, "127.0.0.1", p}, {1, "127.0.0.1", p}, kNoSum); }, 1, true,
       "[procUpgradeMessage] GwCheck() >> SKIP"},
      {"both protocol codes invalid", [](int p) { return upgradeHex({5, "127.0.0.1", p}, {-1, "127.0.0.1", p}, kPkg); },
       6, false, "[procUpgradeMessage] UNKNOWN PUBLIC PROTOCOL (-1)"},
      {"private server unusable, public code invalid",
       [](int p) { return upgradeHex({1, "-x", p}, {7, "127.0.0.1", p}, kPkg); }, 6, false,
       "[procUpgradeMessage] Private server refused: "},
      {"File without '/'", [](int p) { return upgradeHex({1, "127.0.0.1", p}, {9, "", 0}, "jvx-sys-2.4.0.6.tgz"); }, 7,
       false, "[procUpgradeMessage] refused File: no '/'"},
      {"package name under three characters",
       [](int p) { return upgradeHex({1, "127.0.0.1", p}, {9, "", 0}, "/pkg/ab"); }, 7, false,
       "[procUpgradeMessage] refused File: package name under three characters"},
      {"path leaving the folder",
       [](int p) { return upgradeHex({1, "127.0.0.1", p}, {9, "", 0}, "/pkg/../x/jvx-sys-2.4.0.6.tgz"); }, 7, false,
       "[procUpgradeMessage] refused File: "},
      {"package named like the reboot marker",
       [](int p) { return upgradeHex({1, "127.0.0.1", p}, {9, "", 0}, "/pkg/need_reboot"); }, 7, false,
       "[procUpgradeMessage] refused File: "},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(b.root.file("tmp/need_reboot").c_str());
    int lines = b.count(c.logLine);
    std::string hex = c.hex(port);
    request(hex);
    // The responses carry the request's File.
    std::string fileText;
    for (size_t i = 316 * 2; i + 1 < hex.size(); i += 2) {
      int v = std::stoi(hex.substr(i, 2), nullptr, 16);
      if (v == 0) break;
      fileText += static_cast<char>(v);
    }
    expectMessages(c.errType, fileText);
    EXPECT_GT(b.count(c.logLine), lines) << b.log();
    EXPECT_EQ(b.root.exists("tmp/need_reboot"), c.stops);
    if (c.stops) {
      EXPECT_TRUE(rebooted());
    }
    std::string runs = b.standIns();
    if (!c.stops) {
      EXPECT_EQ(runs, "");
    } else {
      EXPECT_EQ(runs.rfind("pkill dhclient\nrestart_system.sh up\n", 0), 0u) << runs;
      EXPECT_EQ(runs.find("upgrade ") != std::string::npos, c.errType == 0) << runs;
      ASSERT_GE(runs.size(), rebootRuns().size());
      EXPECT_EQ(runs.substr(runs.size() - rebootRuns().size()), rebootRuns());
    }
  }
  EXPECT_EQ(b.log().find(kPass), std::string::npos);
}

// The package's and the checksum's names in /tmp follow from the request,
// so any local user can make them first: another user's folder, link or
// file at either holds nothing up (a folder is moved aside whole by quorb,
// root, with one line), and the genuine package is fetched, checked and
// installed.
TEST_F(Upgrades, NamesAnotherUserMadeInTmpAreTakenBack) {
  const struct passwd* pw = ::getpwnam("nobody");
  if (::geteuid() != 0 || pw == nullptr || pw->pw_uid == 0) GTEST_SKIP() << "needs root and the user nobody";
  serve("jvx-sys-2.4.0.6.tgz");
  enum class Put { Folder, Link, File };
  const std::string victim = b.root.file("victim");
  for (const char* name : {"jvx-sys-2.4.0.6.tgz", "jvx-sys-2.4.0.6.sha"}) {
    for (Put put : {Put::Folder, Put::Link, Put::File}) {
      const char* kind = put == Put::Folder ? "a folder" : put == Put::Link ? "a symbolic link" : "a file";
      SCOPED_TRACE(std::string(name) + ", " + kind);
      const std::string at = b.root.file(std::string("tmp/") + name);
      ::unlink(b.root.file("tmp/jvx-sys-2.4.0.6.tgz").c_str());
      ::unlink(b.root.file("tmp/jvx-sys-2.4.0.6.sha").c_str());
      ::unlink(b.root.file("tmp/need_reboot").c_str());
      gwtest::writeFile(victim, "untouched\n");
      if (put == Put::Folder) {
        ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
      } else if (put == Put::Link) {
        ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0);
      } else {
        gwtest::writeFile(at, "theirs\n");
      }
      ASSERT_EQ(::lchown(at.c_str(), pw->pw_uid, pw->pw_gid), 0);
      const std::string told = at + " was " + kind + " of uid " + std::to_string(pw->pw_uid) + ": moved aside to ";
      const int before = b.count(told);
      request(upgradeHex({1, "127.0.0.1", port}, {9, "", 0}, kPkg));
      expectMessages(0, kPkg);
      ASSERT_TRUE(rebooted());
      EXPECT_EQ(b.standIns(), "pkill dhclient\nrestart_system.sh up\nupgrade " +
                                  b.root.file("tmp/jvx-sys-2.4.0.6.tgz") + "\n" + rebootRuns());
      EXPECT_EQ(gwtest::readFile(b.root.file("tmp/jvx-sys-2.4.0.6.tgz")), "package jvx-sys-2.4.0.6.tgz\n");
      EXPECT_EQ(gwtest::readFile(victim), "untouched\n");
      // A link or a file there is removed with the download's old file
      // before the name is made; a folder, which no removal takes, is moved
      // aside.
      EXPECT_EQ(b.count(told), before + (put == Put::Folder ? 1 : 0)) << b.log();
      EXPECT_GT(b.count("UPGRADE SUCCESS (jvx-sys-2.4.0.6.tgz)"), 0);
    }
  }
}

// Request fields holding line ends and terminal controls: each log line
// that shows one shows it escaped, inside that line, and no line of the log
// begins with the text the field tried to forge.
TEST_F(Upgrades, RequestTextStaysInsideItsLogLine) {
  serve("jvx-sys-2.4.0.6.tgz");
  const std::string forged = "14:08:00.0000 CRI";
  struct PeerText {
    const char* name;
    std::string privAddr;
    std::string file;
    int errType;
    bool stops;
    std::string shown;  // the field as the log shows it
  };
  const PeerText cases[] = {
      {"line feed in File", "127.0.0.1", "/x\n" + forged + " [kestoTcpInit] FORGED", 7, false,
       "File: [/x\\n14:08:00.0000 CRI [kestoTcpInit] FORGED]"},
      {"carriage return and line feed in File", "127.0.0.1", "/x\r\n" + forged + " [cb_nfStartup] FORGED", 7, false,
       "File: [/x\\r\\n14:08:00.0000 CRI [cb_nfStartup] FORGED]"},
      {"ESC sequence and carriage return in File", "127.0.0.1", "/pkg/\x1b[2K\r" + forged, 7, false,
       "File: [/pkg/\\x1b[2K\\r14:08:00.0000 CRI]"},
      {"line feed in the private address", "x\n" + forged, kPkg, 0, true,
       "GwDownload(jvx-sys-2.4.0.6.tgz) with Private (1 - x\\n14:08:00.0000 CRI:"},
  };
  for (const PeerText& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(b.root.file("tmp/need_reboot").c_str());
    request(upgradeHex({1, c.privAddr, port}, {1, "127.0.0.1", port}, c.file));
    expectMessages(c.errType, c.file);
    if (c.stops) {
      EXPECT_TRUE(rebooted());
    }
    EXPECT_TRUE(b.logs(c.shown)) << b.log();
    EXPECT_EQ(gwtest::forgedLogLine(b.log(), forged), "") << b.log();
  }
}

TEST_F(Upgrades, FailedInstallAndTheDowngradeRule) {
  serve("jvx-sys-2.4.0.6.tgz");
  serve("jvx-sys-1.2.0.tgz");
  gwtest::writeFile(b.root.file("upgrade.status"), "1\n");
  request(upgradeHex({1, "127.0.0.1", port}, {9, "", 0}, kPkg));
  expectMessages(2, kPkg);
  EXPECT_TRUE(b.root.exists("tmp/need_reboot"));
  EXPECT_TRUE(rebooted());
  ::unlink(b.root.file("upgrade.status").c_str());

  // A V1 package installed by a V2 program removes the log-level file and
  // the files of the log folder before the reboot.
  gwtest::writeFile(b.root.file("mnt/nand0/config/QD_LOG_LEVEL.ini"), "x");
  gwtest::writeFile(b.root.file("mnt/nand1/log/a.log"), "x");
  gwtest::writeFile(b.root.file("mnt/nand1/log/b.txt"), "x");
  request(upgradeHex({1, "127.0.0.1", port}, {9, "", 0}, "/pkg/jvx-sys-1.2.0.tgz"));
  expectMessages(0, "/pkg/jvx-sys-1.2.0.tgz");
  EXPECT_TRUE(rebooted());
  EXPECT_TRUE(b.logs("[procUpgradeMessage] The System was downgraded from V2.x to V1.x. So, the new files will be deleted !!!"));
  EXPECT_FALSE(b.root.exists("mnt/nand0/config/QD_LOG_LEVEL.ini"));
  EXPECT_FALSE(b.root.exists("mnt/nand1/log/a.log"));
  EXPECT_FALSE(b.root.exists("mnt/nand1/log/b.txt"));
}

// An upgrade from tftp servers on this host (root's own server on
// 127.0.0.1 holding the port, the board's own address), with another user
// racing to answer the client: the request is refused before anything is
// stopped, so no tool runs and nothing is downloaded, installed or
// rebooted, whoever answers.
TEST_F(Upgrades, FromATftpServerOnThisHostIsRefusedBeforeAnythingStops) {
  if (const std::string why = e2e::squatterMissing(); !why.empty()) GTEST_SKIP() << why;
  serve("jvx-sys-2.4.0.6.tgz");
  ServerProcess tftp;
  ASSERT_TRUE(tftp.start({"/usr/bin/python3", std::string(GW_SOURCE_DIR) + "/tests/quorb/tftp_server.py", "--dir",
                          b.root.file("srv"), "--port-file", b.root.file("tftpd.port")},
                         b.root.file("tftpd.log")));
  const int tport = std::atoi(quorbtest::waitFile(b.root.file("tftpd.port"), 10000).c_str());
  ASSERT_GT(tport, 0);
  e2e::AsNobody racer(quorbtest::kTftpRacer,
                      {"get", "nobody's package", std::to_string(e2e::squatterSeconds()),
                       std::string("127.0.0.1,") + e2e::kSysName},
                      b.root.file("racer.txt"));
  ASSERT_TRUE(e2e::waitFor([&] { return racer.out().find("ready") != std::string::npos; }, 20000)) << racer.out();
  const int refusals = b.count("server refused: a tftp server on this host, whose answers any local user can send");
  request(upgradeHex({0, "127.0.0.1", tport}, {0, e2e::kSysName, tport}, kPkg));
  expectMessages(6, kPkg);
  EXPECT_EQ(b.count("[procUpgradeMessage] Private server refused: a tftp server on this host"), 1) << b.log();
  EXPECT_EQ(b.count("[procUpgradeMessage] Public server refused: a tftp server on this host"), 1) << b.log();
  EXPECT_EQ(b.count("server refused: a tftp server on this host, whose answers any local user can send"),
            refusals + 2);
  EXPECT_EQ(b.standIns(), "");
  EXPECT_FALSE(b.root.exists("tmp/need_reboot"));
  EXPECT_FALSE(b.root.exists("tmp/jvx-sys-2.4.0.6.tgz"));
  EXPECT_FALSE(b.root.exists("tmp/jvx-sys-2.4.0.6.sha"));
  EXPECT_EQ(b.log().find("[GwDownload]"), std::string::npos) << b.log();
  racer.stop();
}

// Servers no transfer goes to, named by an upgrade: a multicast group or
// a broadcast address, whatever the protocol (a datagram to either reaches
// local users' sockets too), and a port of this host whose listener is not
// root's or this user's (here: none). The request is refused before
// anything is stopped: no tool runs, nothing is downloaded, installed or
// rebooted.
TEST_F(Upgrades, FromAGroupOrBroadcastAddressIsRefusedBeforeAnythingStops) {
  serve("jvx-sys-2.4.0.6.tgz");
  const char* const group = "server refused: a multicast group address, whose answers any member of the group can send";
  const char* const broadcast = "server refused: a broadcast address, whose answers any host of the network can send";
  // A port of this host where nothing listens: no owner of a listener there.
  const char* const noOwner = "server refused: no owner of the socket there found (";
  const int none = gwtest::freePort();
  struct Case {
    Srv priv, pub;
    const char* privWhy;
    const char* pubWhy;
  } cases[] = {
      {{0, "224.0.0.1", 6969}, {1, "224.0.0.1", 80}, group, group},
      {{3, "239.255.255.250", 21}, {4, "255.255.255.255", 22}, group, broadcast},
      {{2, "255.255.255.255", 443}, {0, "255.255.255.255", 69}, broadcast, broadcast},
      {{1, "127.0.0.1", none}, {3, "127.0.0.1", none}, noOwner, noOwner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priv.addr + " and " + c.pub.addr);
    const int priv = b.count(std::string("[procUpgradeMessage] Private ") + c.privWhy);
    const int pub = b.count(std::string("[procUpgradeMessage] Public ") + c.pubWhy);
    request(upgradeHex(c.priv, c.pub, kPkg));
    expectMessages(6, kPkg);
    EXPECT_EQ(b.count(std::string("[procUpgradeMessage] Private ") + c.privWhy), priv + 1) << b.log();
    EXPECT_EQ(b.count(std::string("[procUpgradeMessage] Public ") + c.pubWhy), pub + 1) << b.log();
    EXPECT_EQ(b.standIns(), "");
    EXPECT_FALSE(b.root.exists("tmp/need_reboot"));
    EXPECT_FALSE(b.root.exists("tmp/jvx-sys-2.4.0.6.tgz"));
  }
  EXPECT_EQ(b.log().find("[GwDownload]"), std::string::npos) << b.log();
}

// The board (quorb and its blocks) in a network namespace of its own,
// 192.0.2.1, its tftp server another host at 192.0.2.2 over a veth pair.
class UpgradesFromAnotherHost : public Upgrades {
 protected:
  void SetUp() override {
    if (const std::string why = e2e::squatterMissing(); !why.empty()) GTEST_SKIP() << why;
    if (!ns.why().empty()) GTEST_SKIP() << ns.why();
    if (!ns.enterClient()) GTEST_SKIP() << "the test's network namespace cannot be entered here (setns)";
    Upgrades::SetUp();
  }
  void TearDown() override { ns.leave(); }
  quorbtest::NetnsPair ns;
};

// Upgrades over tftp from a real server of another host that answers 50 ms
// after each request, with another local user (nobody) racing it: it sees
// quorb's tftp client's socket in the UDP tables and answers first, from
// 127.0.0.1 and from the board's own address, with a package of its own,
// for the package and for its checksum file. Every upgrade installs the
// server's package, never nobody's, and nobody's datagrams are refused.
TEST_F(UpgradesFromAnotherHost, OverTftpInstallOnlyTheServersPackage) {
  serve("jvx-sys-2.4.0.6.tgz");
  // The install stand-in also keeps what it was given to install.
  gwtest::writeFile(b.root.file("bin/upgrade"), "#!/bin/sh\necho \"upgrade $*\" >> '" + b.root.file("standin.log") +
                                                    "'\ncat \"$1\" >> '" + b.root.file("installed.log") + "'\n");
  ASSERT_EQ(::chmod(b.root.file("bin/upgrade").c_str(), 0755), 0);
  ServerProcess tftp;
  ASSERT_TRUE(ns.enterServer());
  const bool started = tftp.start({"/usr/bin/python3", std::string(GW_SOURCE_DIR) + "/tests/quorb/tftp_server.py",
                                   "--addr", "192.0.2.2", "--delay-ms", "50", "--dir", b.root.file("srv"),
                                   "--port-file", b.root.file("tftpd.port")},
                                  b.root.file("tftpd.log"));
  ASSERT_TRUE(ns.enterClient());
  ASSERT_TRUE(started);
  const int tport = std::atoi(quorbtest::waitFile(b.root.file("tftpd.port"), 10000).c_str());
  ASSERT_GT(tport, 0);
  e2e::AsNobody racer(quorbtest::kTftpRacer,
                      {"get", "nobody's package", std::to_string(e2e::squatterSeconds()), "127.0.0.1,192.0.2.1"},
                      b.root.file("racer.txt"));
  ASSERT_TRUE(e2e::waitFor([&] { return racer.out().find("ready") != std::string::npos; }, 20000)) << racer.out();
  const std::string genuine = "package jvx-sys-2.4.0.6.tgz\n";
  constexpr int kRounds = 3;
  for (int i = 0; i < kRounds; i++) {
    SCOPED_TRACE(i);
    request(upgradeHex({0, "192.0.2.2", tport}, {9, "", 0}, kPkg));
    expectMessages(0, kPkg);
    ASSERT_TRUE(rebooted());
  }
  EXPECT_EQ(b.root.read("installed.log"), genuine + genuine + genuine);
  EXPECT_EQ(b.count("[procUpgradeMessage] GwCheck() >> SUCCESS"), kRounds) << b.log();
  const std::string out = racer.out();
  EXPECT_GE(gwtest::countOf(out, "answered "), 2 * kRounds) << out;  // the package and its checksum file
  EXPECT_GE(gwtest::countOf(out, "got ERROR 5"), 4 * kRounds) << out;
  EXPECT_EQ(out.find("got DATA"), std::string::npos) << out;
  racer.stop();
}

}  // namespace
