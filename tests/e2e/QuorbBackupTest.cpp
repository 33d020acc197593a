// Log backup by the quorb program on loopback: the /tmp logs packed into a
// gzip tar archive named after the board, uploaded by ftp to a loopback FTP
// server or by the sftp script (a stand-in that records its arguments and
// keeps the file), both responses and the flags; and the sender checks of
// the upgrade and backup requests, direct and relayed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "E2eSquatter.h"
#include "QuorbBoard.h"
#include "quorb/QuorbServers.h"

namespace {

using e2e::Body;
using e2e::MapOptions;
using e2e::QuorbBoard;

const char kPass[] = "b p#w";

struct Srv {
  int protocol;
  std::string addr;
  int port;
};

std::string backupBody(const Srv& priv, const Srv& pub, const std::string& user, const std::string& file) {
  Body b(312);
  b.text(0, priv.addr).word(20, priv.port).word(24, priv.protocol);
  b.text(28, pub.addr).word(48, pub.port).word(52, pub.protocol);
  b.text(56, user).text(120, kPass).text(184, file);
  return b.bytes();
}

std::string responseHex(int sysType, int position, int result, int errType, const std::string& file) {
  Body b(144);
  b.word(0, sysType).word(4, position).word(8, errType).byte(12, static_cast<uint8_t>(result)).text(13, file);
  return b.hex();
}

// A board of a system type with its board number file, its logs in /tmp and
// the stand-in sftp upload script. The sftp cases hold a listener of this
// test's user at each address and port they give the script: quorb runs a
// transfer tool to this host only when the socket at the server's port is
// root's or its own user's.
class Backups : public ::testing::Test {
 protected:
  ~Backups() override {
    for (int fd : servers) ::close(fd);
  }
  // Listens on addr:port; false when the port cannot be taken (*err: errno).
  // The port is shared with other tests of this user that run beside this
  // one (SO_REUSEPORT: only sockets of one user may share it).
  bool holdServer(const char* addr, uint16_t port, int* err) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    int one = 1;
    if (fd < 0 || ::inet_pton(AF_INET, addr, &a.sin_addr) != 1 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      *err = errno;
      if (fd >= 0) ::close(fd);
      return false;
    }
    servers.push_back(fd);
    return true;
  }
  // The sftp servers of the cases, each a listener of this test's user.
  void holdSftpServers() {
    const struct {
      const char* addr;
      uint16_t port;
    } sftpServers[] = {{"127.0.0.1", 2222}, {"127.0.0.1", 2223}, {"127.0.0.3", 22}, {"127.0.0.4", 22}, {"127.0.0.4", 2223}};
    for (const auto& srv : sftpServers) {
      int err = 0;
      if (holdServer(srv.addr, srv.port, &err)) continue;
      if (err == EACCES) GTEST_SKIP() << "needs root to stand for the sftp servers on port 22";
      FAIL() << srv.addr << ":" << srv.port << " cannot be listened on: " << std::strerror(err);
    }
  }
  void boot(uint32_t sysType, const char* infoFile, const char* number) {
    MapOptions opt;
    opt.sysId = sysType;
    b.reset(new QuorbBoard(opt));
    if (infoFile) gwtest::writeFile(b->root.file(std::string("GW/config/") + infoFile), number);
    gwtest::writeFile(b->root.file("tmp/a.log"), "first log\n");
    gwtest::writeFile(b->root.file("tmp/b.log"), "second log\n");
    ::mkdir(b->root.file("srv/up").c_str(), 0777);
    ::mkdir(b->root.file("srv/sftp").c_str(), 0755);
    std::string r = b->root.path();
    gwtest::writeFile(b->root.file("GW/upload_log_sftp.sh"),
                      "set f [open \"" + r + "/sftp.log\" a]\nputs $f [join $argv \",\"]\nclose $f\n"
                      "if {[file exists \"" + r + "/sftp.status\"]} { exit 1 }\n"
                      "file copy -force \"" + r + "/tmp/[lindex $argv 5]\" \"" + r + "/srv/sftp/[lindex $argv 5]\"\n"
                      "exit 0\n");
    ASSERT_TRUE(b->up()) << b->log();
  }
  // Sends a backup request (directly from ACFGB) and waits for both responses.
  std::string backup(const std::string& body) {
    size_t at = b->recorded("ACFGB").size();
    int n = b->recordedCount("ACFGB", "0x02000019");
    b->root.command("ACFGB", "sendhex AQUORB 0 0x01000019 " + e2e::hexOf(body));
    EXPECT_TRUE(b->waitRecorded("ACFGB", "0x02000019", n + 2)) << b->log();
    return b->recorded("ACFGB").substr(at);
  }
  std::string src() const {
    char t[16];
    std::snprintf(t, sizeof(t), "0x%08x", b->root.ent(e2e::kBlkQuorb));
    return t;
  }
  std::string responses(int sysType, int position, int errType, const std::string& file) const {
    return "0x02000019 " + src() + " 144 " + responseHex(sysType, position, 2, 0, file) + "\n0x02000019 " + src() +
           " 144 " + responseHex(sysType, position, errType == 0 ? 1 : 0, errType, file) + "\n";
  }
  // The members of a gzip tar archive.
  static std::string members(const std::string& path) {
    std::string out;
    FILE* p = ::popen(("tar -tzf '" + path + "' 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof(buf), p)) out += buf;
    ::pclose(p);
    return out;
  }
  std::unique_ptr<QuorbBoard> b;
  std::vector<int> servers;
};

TEST_F(Backups, OverFtpFromAnEcu) {
  boot(3, "ecu_info", "2\n");  // ECU number 2: position 6
  quorbtest::ServerProcess ftp;
  uint16_t port = gwtest::freePort();
  ASSERT_TRUE(ftp.start(quorbtest::ftpServerArgv("127.0.0.1", port, b->root.file("srv"), "fu", kPass,
                                                 b->root.file("ftpd.pass")),
                        b->root.file("ftpd.log")));
  ASSERT_TRUE(quorbtest::waitTcp(port, 10000));
  size_t pmb = b->recorded("APMB").size();
  std::string got = backup(backupBody({3, "127.0.0.1", port}, {9, "", 0}, "fu", "/up/log_"));
  EXPECT_EQ(got, responses(3, 6, 0, "/up/log_E02.tar.gz")) << b->log();
  std::string up = b->root.file("srv/up/log_E02.tar.gz");
  EXPECT_EQ(gwtest::readFile(up).substr(0, 2), "\x1f\x8b");
  std::string m = members(up);
  EXPECT_NE(m.find("a.log"), std::string::npos) << m;
  EXPECT_NE(m.find("b.log"), std::string::npos) << m;
  // The members carry the board's own paths, not the test root's.
  std::istringstream lines(m);
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("tmp/", 0), 0u) << m;
  EXPECT_FALSE(b->root.exists("tmp/log_E02.tar.gz"));
  EXPECT_TRUE(b->root.exists("tmp/a.log"));
  EXPECT_TRUE(e2e::waitFor([&] { return gwtest::countOf(b->recorded("APMB").substr(pmb), "\n") >= 2; }, 20000));
  EXPECT_EQ(b->recorded("APMB").substr(pmb),
            "0x0300000a " + src() + " 4 01000000\n0x0300000a " + src() + " 4 00000000\n");
  EXPECT_TRUE(b->logs("[procLogBackupMessage] position=6 >> LOG BACKUP SUCCESS (log_E02.tar.gz)"));
  EXPECT_EQ(b->log().find(kPass), std::string::npos);
}

// The private ftp server's port held by another local user before the
// server starts: quorb gives the ftp tool neither the user and password nor
// the archive, logs one line naming the holder, and uploads to the public
// server, a real one of its own user.
TEST_F(Backups, AnFtpPortHeldByAnotherUserIsGivenNothing) {
  if (const std::string why = e2e::squatterMissing(); !why.empty()) GTEST_SKIP() << why;
  boot(3, "ecu_info", "2\n");  // ECU number 2: position 6
  const uint16_t held = gwtest::freePort();
  e2e::Squatter squatter(held, b->root.file("squatter.txt"), e2e::squatterSeconds());
  ASSERT_TRUE(e2e::waitFor([&] { return squatter.out().find("listening uid 65534") != std::string::npos; }, 20000))
      << squatter.out();
  quorbtest::ServerProcess ftp;
  const uint16_t port = gwtest::freePort();
  ASSERT_TRUE(ftp.start(quorbtest::ftpServerArgv("127.0.0.1", port, b->root.file("srv"), "fu", kPass,
                                                 b->root.file("ftpd.pass")),
                        b->root.file("ftpd.log")));
  ASSERT_TRUE(quorbtest::waitTcp(port, 10000));
  std::string got = backup(backupBody({3, "127.0.0.1", held}, {3, "127.0.0.1", port}, "fu", "/up/log_"));
  EXPECT_EQ(got, responses(3, 6, 0, "/up/log_E02.tar.gz")) << b->log();
  EXPECT_NE(members(b->root.file("srv/up/log_E02.tar.gz")).find("a.log"), std::string::npos);
  EXPECT_EQ(b->count("[GwUpload] refused server 127.0.0.1 port " + std::to_string(held) +
                     ": the socket there belongs to uid 65534, not to root or this user"),
            1)
      << b->log();
  EXPECT_TRUE(b->logs("[procLogBackupMessage] GwUpload() with Public >> SUCCESS"));
  squatter.stop();
  EXPECT_EQ(squatter.out().find("accepted"), std::string::npos) << squatter.out();
  EXPECT_EQ(b->log().find(kPass), std::string::npos);
}

struct Sftp {
  const char* name;
  Srv priv, pub;
  const char* file;
  bool fails;           // the script fails
  int errType;
  const char* argv;     // the script's arguments, "" when it is not run
  const char* path;     // the responses' File
};

TEST_F(Backups, BySftpScriptAndProtocolsTurnedIntoSftpOn22) {
  ASSERT_NO_FATAL_FAILURE(holdSftpServers());
  if (IsSkipped()) return;
  boot(6, "vpu_info", "2\n");
  const Sftp cases[] = {
      {"sftp as asked", {4, "127.0.0.1", 2222}, {9, "", 0}, "/bk/log_", false, 0,
       "127.0.0.1,2222,su,b p#w,/bk/,log_S02.tar.gz", "/bk/log_S02.tar.gz"},
      {"tftp", {0, "127.0.0.3", 69}, {9, "", 0}, "/bk/log_", false, 0, "127.0.0.3,22,su,b p#w,/bk/,log_S02.tar.gz",
       "/bk/log_S02.tar.gz"},
      {"http", {1, "127.0.0.3", 80}, {9, "", 0}, "/bk/log_", false, 0, "127.0.0.3,22,su,b p#w,/bk/,log_S02.tar.gz",
       "/bk/log_S02.tar.gz"},
      {"https public after an unknown private code", {9, "127.0.0.3", 21}, {2, "127.0.0.4", 443}, "/bk/log_", false, 0,
       "127.0.0.4,22,su,b p#w,/bk/,log_S02.tar.gz", "/bk/log_S02.tar.gz"},
      {"no '/': the login folder", {4, "127.0.0.1", 2222}, {9, "", 0}, "log_", false, 0,
       "127.0.0.1,2222,su,b p#w,,log_S02.tar.gz", "log_S02.tar.gz"},
      {"both servers fail", {4, "127.0.0.1", 2222}, {4, "127.0.0.4", 2223}, "/bk/log_", true, 1,
       "127.0.0.1,2222,su,b p#w,/bk/,log_S02.tar.gz\n127.0.0.4,2223,su,b p#w,/bk/,log_S02.tar.gz",
       "/bk/log_S02.tar.gz"},
      {"both codes invalid", {7, "127.0.0.1", 2222}, {-3, "127.0.0.4", 2223}, "/bk/log_", false, 6, "",
       "/bk/log_S02.tar.gz"},
  };
  for (const Sftp& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(b->root.file("sftp.log").c_str());
    ::unlink(b->root.file("srv/sftp/log_S02.tar.gz").c_str());
    ::unlink(b->root.file("tmp/log_S02.tar.gz").c_str());
    if (c.fails) gwtest::writeFile(b->root.file("sftp.status"), "1");
    EXPECT_EQ(backup(backupBody(c.priv, c.pub, "su", c.file)), responses(6, 2, c.errType, c.path));
    ::unlink(b->root.file("sftp.status").c_str());
    std::string argv = gwtest::readFile(b->root.file("sftp.log"));
    EXPECT_EQ(argv, *c.argv ? std::string(c.argv) + "\n" : "");
    // The archive is removed after an upload and stays after a failure.
    EXPECT_EQ(b->root.exists("tmp/log_S02.tar.gz"), c.errType != 0);
    if (c.errType == 0) {
      std::string m = members(b->root.file("srv/sftp/log_S02.tar.gz"));
      EXPECT_NE(m.find("a.log"), std::string::npos) << m;
    }
  }
  EXPECT_TRUE(b->logs("[procLogBackupMessage] UNSUPPORTED PROTOCOL (0)"));
  EXPECT_TRUE(b->logs("[procLogBackupMessage] UNSUPPORTED PUBLIC PROTOCOL (2)"));
  EXPECT_TRUE(b->logs("[procLogBackupMessage] UNKNOWN PROTOCOL (9)"));
  EXPECT_TRUE(b->logs("[procLogBackupMessage] UNKNOWN PUBLIC PROTOCOL (-3)"));
  EXPECT_EQ(b->log().find(kPass), std::string::npos);
}

// Request fields holding line ends and terminal controls: the log shows
// them escaped inside their lines (the request line keeps its own line
// break before the File), and no line of the log begins with the text a
// field tried to forge.
TEST_F(Backups, RequestTextStaysInsideItsLogLine) {
  ASSERT_NO_FATAL_FAILURE(holdSftpServers());
  if (IsSkipped()) return;
  boot(6, "vpu_info", "2\n");
  const std::string forged = "14:08:00.0000 CRI";
  // The private server is sftp (4) at port 2222 in every case: its address
  // alone varies.
  struct PeerText {
    const char* name;
    std::string privAddr;
    std::string file;
    int errType;
    std::string path;   // the response's File
    std::string shown;  // the field as the log shows it
  };
  const PeerText cases[] = {
      {"line feed in File", "127.0.0.1", "/bk/x\n" + forged + " FORGED_", 2, "/bk/x\n" + forged + " FORGED_S02.tar.gz",
       "\tFile: /bk/x\\n14:08:00.0000 CRI FORGED_\n"},
      {"ESC sequence and carriage return in File", "127.0.0.1", "/bk/\x1b[2K\r" + forged, 2,
       "/bk/\x1b[2K\r" + forged + "S02.tar.gz", "GwCompress(\\x1b[2K\\r14:08:00.0000 CRIS02.tar.gz)"},
      {"line feed in the private address", "x\n" + forged, "/bk/log_", 0, "/bk/log_S02.tar.gz",
       "GwUpload(log_S02.tar.gz) with Private (4 - x\\n14:08:00.0000 CRI:2222)"},
  };
  for (const PeerText& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(b->root.file("tmp/log_S02.tar.gz").c_str());
    const Srv priv{4, c.privAddr, 2222};
    EXPECT_EQ(backup(backupBody(priv, {4, "127.0.0.1", 2223}, "su", c.file)), responses(6, 2, c.errType, c.path));
    EXPECT_TRUE(b->logs(c.shown)) << b->log();
    EXPECT_EQ(gwtest::forgedLogLine(b->log(), forged), "") << b->log();
  }
}

// The stand-in configuration block's output, a file the demo keeps, shows
// no line that begins with no command word (the tail of a request's hex,
// a password among it, when a writer's line came in pieces): a bad command
// word is named, anything else only counted; the next line is still read.
TEST_F(Backups, TheStandInEchoesNoLineThatBeginsWithNoCommandWord) {
  boot(7, nullptr, nullptr);
  b->root.command("ACFGB", "5365637265745077 0102");
  b->root.command("ACFGB", "sendhex");
  const std::string err = b->root.file("ACFGB.err");
  ASSERT_TRUE(e2e::waitFor([&] { return gwtest::readFile(err).find("bad command 'sendhex'") != std::string::npos; },
                           5000))
      << gwtest::readFile(err);
  const std::string out = gwtest::readFile(err);
  EXPECT_NE(out.find("a line of 2 words that begins with no command word"), std::string::npos) << out;
  EXPECT_EQ(out.find("5365637265745077"), std::string::npos) << out;
}

TEST_F(Backups, ASystemTypeWithoutAnArchiveName) {
  boot(7, nullptr, nullptr);
  EXPECT_EQ(backup(backupBody({4, "127.0.0.1", 2222}, {9, "", 0}, "su", "/bk/log_")),
            responses(7, -1, 2, "/bk/"));
  EXPECT_EQ(gwtest::readFile(b->root.file("sftp.log")), "");
}

TEST_F(Backups, OnlyTheConfigurationBlockIsHeardDirectOrRelayed) {
  ASSERT_NO_FATAL_FAILURE(holdSftpServers());
  if (IsSkipped()) return;
  boot(6, "vpu_info", "2\n");
  b->root.startPeer("ATEST", {"request", "AQUORB", "0"});
  ASSERT_TRUE(b->logs("[R_blk=ATEST(0)]")) << b->log();
  std::string body = backupBody({4, "127.0.0.1", 2222}, {9, "", 0}, "su", "/bk/log_");
  uint32_t me = b->root.ent(e2e::kBlkQuorb);
  auto relay = [&](const char* from, uint32_t srcBlk, uint32_t msgId, const std::string& payload, uint32_t len) {
    b->root.command(from, "sendhex AQUORB 0 0x0102000f " + e2e::relayHex(b->root.ent(srcBlk), me, msgId, payload, len));
  };
  uint32_t full = 0xffffffffu;
  // Refused or dropped, each with its line: also the later, different
  // faults of one connection, far fewer than its burst.
  struct {
    const char* from;
    uint32_t fromBlk;
    std::function<void()> send;
    const char* line;
  } refused[] = {
      {"ATEST", e2e::kBlkTest,
       [&] { b->root.command("ATEST", "sendhex AQUORB 0 0x01000019 " + e2e::hexOf(body)); },
       "[cb_rqLogBackup] request from 0x"},
      {"ATEST", e2e::kBlkTest,
       [&] { b->root.command("ATEST", "sendhex AQUORB 0 0x01000015 " + e2e::hexOf(std::string(444, '\0'))); },
       "[cb_rqGwUpgrade] request from 0x"},
      {"ACFGB", e2e::kBlkCfgb,
       [&] { b->root.command("ACFGB", "sendhex AQUORB 0 0x01000019 " + e2e::hexOf(body.substr(0, 311))); },
       "[cb_rqLogBackup] body too short (311 of 312 bytes)"},
      {"ACFGB", e2e::kBlkCfgb,
       [&] { b->root.command("ACFGB", "sendhex AQUORB 0 0x01000015 " + e2e::hexOf(std::string(443, '\0'))); },
       "[cb_rqGwUpgrade] body too short (443 of 444 bytes)"},
      {"ATEST", e2e::kBlkTest, [&] { relay("ATEST", e2e::kBlkCfgb, 0x01000019, body, full); }, "relay from 0x"},
      {"AKESTO", e2e::kBlkKesto, [&] { relay("AKESTO", e2e::kBlkTest, 0x01000019, body, full); },
       "msg_id 0x1000019 from src 0x"},
      {"AKESTO", e2e::kBlkKesto, [&] { relay("AKESTO", e2e::kBlkTest, 0x01000016, std::string(444, '\0'), full); },
       "msg_id 0x1000016 from src 0x"},
      {"AKESTO", e2e::kBlkKesto, [&] { relay("AKESTO", e2e::kBlkCfgb, 0x01000019, body.substr(0, 300), 312); },
       "relay len 312 above the body's 300"},
      {"AKESTO", e2e::kBlkKesto, [&] { relay("AKESTO", e2e::kBlkCfgb, 0x01000019, body.substr(0, 300), full); },
       "msg_id 0x1000019 payload too short (300 of 312 bytes)"},
      {"AKESTO", e2e::kBlkKesto, [&] { relay("AKESTO", e2e::kBlkCfgb, 0x02000018, std::string(15, '\0'), full); },
       "msg_id 0x2000018 payload too short (15 of 16 bytes)"},
      {"AKESTO", e2e::kBlkKesto, [&] { b->root.command("AKESTO", "sendhex AQUORB 0 0x0102000f 0000"); },
       "body too short for the relay header"},
  };
  for (auto& r : refused) {
    SCOPED_TRACE(r.line);
    int n = b->count(r.line);
    r.send();
    EXPECT_TRUE(b->logs(r.line, n + 1)) << b->log();
  }
  EXPECT_EQ(b->recordedCount("ACFGB", "0x02000019"), 0);
  EXPECT_EQ(b->recordedCount("ACFGB", "0x02000015"), 0);
  EXPECT_EQ(b->standIns(), "");
  EXPECT_EQ(gwtest::readFile(b->root.file("sftp.log")), "");

  // Relayed by the own AKESTO from CFGB and from ACFGB: both taken.
  for (uint32_t blk : {e2e::kBlkGwCfgb, e2e::kBlkCfgb}) {
    int n = b->recordedCount("ACFGB", "0x02000019");
    relay("AKESTO", blk, 0x01000019, body, full);
    EXPECT_TRUE(b->waitRecorded("ACFGB", "0x02000019", n + 2)) << b->log();
  }
  EXPECT_EQ(gwtest::countOf(gwtest::readFile(b->root.file("sftp.log")), "\n"), 2);
  // A relayed sub-board upgrade from CFGB is taken too; this one is refused
  // (no server, no File) and stops nothing.
  relay("AKESTO", e2e::kBlkGwCfgb, 0x01000016, std::string(444, '\0'), full);
  EXPECT_TRUE(b->waitRecorded("ACFGB", "0x02000015", 2)) << b->log();
  EXPECT_NE(b->recorded("ACFGB").find(" 144 " + responseHex(6, 2, 0, 7, "")), std::string::npos);
  EXPECT_EQ(b->standIns(), "");
  EXPECT_EQ(b->log().find(kPass), std::string::npos);
}

}  // namespace
