// The transfer commands with the real tools (quorb's tftp client, busybox
// ftpput, wget, expect and sftp) against loopback servers started on free
// ports, the tftp server in a network namespace: a good transfer, a missing
// file, bad credentials and a stalled server each; and another local user
// racing the tftp server.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/GwCommand.h"
#include "platform/GwTrustedFile.h"
#include "quorb/GwCmd.h"
#include "e2e/E2eSquatter.h"
#include "quorb/QuorbNetns.h"
#include "quorb/QuorbServers.h"
#include "quorb/QuorbTestRoot.h"
#include "quorb/QuorbTftpClient.h"
#include "quorb/QuorbTftpRacer.h"

namespace {

using quorbtest::NetnsPair;
using quorbtest::ServerProcess;
using quorbtest::StalledServer;
using quorbtest::withHostsFile;

const char* const kData = "package-data\n";
const char* const kSftpUser = "gwsftp";
const char* const kSftpPasswordFile = "/var/lib/gw-test/sftp-password";

// The sftp scripts' stand-ins: they take the board scripts' argument
// positions and drive sftp as the board's copies do (password at the prompt).
const char* const kSftpLoginTail = R"(
spawn sftp -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o NumberOfPasswordPrompts=1 -o PreferredAuthentications=password -P [lindex $argv 1] [lindex $argv 2]@[lindex $argv 0]
expect {
  -re "assword: ?$" { send -- "[lindex $argv 3]\r" }
  timeout { exit 2 }
  eof { exit 3 }
}
expect {
  "sftp> " {}
  timeout { exit 2 }
  eof { exit 4 }
}
)";
// The scripts' start: expect's time limit (30 s, scaled), then the login.
std::string sftpLogin() {
  return "set timeout " + std::to_string((gwtest::scaledMs(30000) + 999) / 1000) + kSftpLoginTail;
}
const char* const kSftpEnd = R"(expect {
  -re "not found|Couldn't|denied|rror" { exit 1 }
  "sftp> " { send -- "bye\r" }
  timeout { exit 2 }
}
expect eof
exit 0
)";

// A process below this one, with its command line and environment.
struct Descendant {
  int pid;
  std::string prog;  // base name of argv[0]
  std::string cmdline;
  std::string environ;
};

// Every live process below this one (children, theirs, ...), from /proc.
std::vector<Descendant> descendants() {
  std::map<int, int> parent;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return {};
  while (const struct dirent* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = gwtest::readFile(std::string("/proc/") + e->d_name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    parent[pid] = std::atoi(stat.c_str() + close + 4);  // after ") S "
  }
  ::closedir(d);
  std::vector<Descendant> found;
  for (const auto& p : parent) {
    int up = p.second;
    for (int hops = 0; up > 1 && up != getpid() && hops < 64; ++hops) up = parent.count(up) ? parent[up] : 0;
    if (up != getpid()) continue;
    const std::string dir = "/proc/" + std::to_string(p.first);
    Descendant x{p.first, "", gwtest::readFile(dir + "/cmdline"), gwtest::readFile(dir + "/environ")};
    std::string argv0 = x.cmdline.substr(0, x.cmdline.find('\0'));
    x.prog = argv0.substr(argv0.rfind('/') + 1);
    found.push_back(x);
  }
  return found;
}

// The next connection on a listener (within ms, scaled); -1 when none came.
int acceptWithin(int listener, int ms) {
  struct pollfd p = {listener, POLLIN, 0};
  if (::poll(&p, 1, gwtest::scaledMs(ms)) != 1) return -1;
  return ::accept(listener, nullptr, nullptr);
}

// One line from a peer (within ms, scaled, at most 512 bytes), line end dropped.
std::string readLine(int fd, int ms) {
  std::string line;
  gwtest::Deadline until(ms);
  char c;
  while (line.size() < 512 && !until.passed()) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') break;
    if (c != '\r') line += c;
  }
  return line;
}

class Tools : public quorbtest::QuorbRoot {
 protected:
  // The tests' tftp server (50 ms before each answer) started at addr in
  // the namespace this thread has entered (ns's server one), the thread
  // then back in its own; its port, 0 when it did not start.
  uint16_t startSlowTftpServer(NetnsPair& ns, ServerProcess& srv, const char* addr) {
    const bool started = srv.start({"/usr/bin/python3", std::string(GW_SOURCE_DIR) + "/tests/quorb/tftp_server.py",
                                    "--addr", addr, "--delay-ms", "50", "--dir", at("/srv"), "--port-file",
                                    at("/tftpd.port")},
                                   at("/tftpd.log"));
    ns.leave();
    return started ? static_cast<uint16_t>(std::atoi(quorbtest::waitFile(at("/tftpd.port"), 10000).c_str())) : 0;
  }
  void SetUp() override {
    QuorbRoot::SetUp();
    for (const char* t : {"busybox", "wget", "expect", "sftp", "openssl", "ssh-keygen", "sha512sum"})
      ASSERT_FALSE(gwFindProgram(t).empty()) << t << " is missing: scripts/test installs it";
    for (const char* t : {"/usr/sbin/sshd", "/usr/bin/python3"})
      ASSERT_FALSE(gwFindProgram(t).empty()) << t << " is missing: scripts/test installs it";
    std::string busybox = gwFindProgram("busybox");
    GwCmdResult list;
    ASSERT_TRUE(gwRunCommand({busybox, "--list"}, &list));
    ASSERT_NE(list.output.find("ftpput\n"), std::string::npos);
    ASSERT_EQ(::symlink(busybox.c_str(), at("/bin/ftpput").c_str()), 0);
    ASSERT_TRUE(quorbtest::placeTftpClient(root));
    // The sftp account reads the served files and writes the upload folder.
    ::chmod(root.c_str(), 0755);
    for (const char* d : {"/srv", "/srv/pkg", "/srv/up"}) ASSERT_EQ(::mkdir(at(d).c_str(), 0755), 0);
    ::chmod(at("/srv/up").c_str(), 0777);
    gwtest::writeFile(at("/srv/pkg/jvx.tgz"), kData);
    gwtest::writeFile(at("/srv/pkg/a b.tgz"), kData);
    gwtest::writeFile(at("/GW/download_pkg_sftp.sh"),
                      sftpLogin() + "send -- \"get [lindex $argv 4] " + at("/tmp/") + "\\r\"\n" + kSftpEnd);
    gwtest::writeFile(at("/GW/upload_log_sftp.sh"),
                      sftpLogin() + "set dir [lindex $argv 4]\n" +
                          "if {$dir ne \"\" && [string index $dir end] ne \"/\"} { append dir / }\n" +
                          "send -- \"put " + at("/tmp/") + "[lindex $argv 5] $dir[lindex $argv 5]\\r\"\n" + kSftpEnd);
    // Generous limits for the good cases (scaled); the stall cases shorten them.
    const std::string generous = std::to_string(gwtest::scaledMs(30000));
    setenv("GW_QUORB_DOWNLOAD_TIMEOUT_MS", generous.c_str(), 1);
    setenv("GW_QUORB_UPLOAD_TIMEOUT_MS", generous.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("GW_QUORB_DOWNLOAD_TIMEOUT_MS");
    unsetenv("GW_QUORB_UPLOAD_TIMEOUT_MS");
    unsetenv("GW_CA_FILE");
    QuorbRoot::TearDown();
  }

  // A file of the process's own in /tmp, to upload.
  void makeArchive(const std::string& name) {
    gwtest::writeFile(at("/tmp/" + name), kData);
    ::chmod(at("/tmp/" + name).c_str(), 0600);
  }
  // Checks a download's outcome: the data on success, no file otherwise.
  void expectDownload(int result, int want, const std::string& name = "jvx.tgz") {
    EXPECT_EQ(result, want) << logText();
    if (want == 0)
      EXPECT_EQ(gwtest::readFile(at("/tmp/" + name)), kData);
    else
      EXPECT_FALSE(gwtest::exists(at("/tmp/" + name)));
  }
  // Starts the Basic-challenge server; its port, or 0.
  uint16_t startHttp(ServerProcess* srv, const std::string& user, const std::string& pass, const std::string& tag,
                     bool tls = false) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(GW_SOURCE_DIR) + "/tests/quorb/basic_auth_server.py",
                                     "--dir", at("/srv"), "--user", user, "--password", pass,
                                     "--record", at("/" + tag + ".record"), "--port-file", at("/" + tag + ".port")};
    if (tls) argv.insert(argv.end(), {"--cert", at("/pki/srv.pem"), "--key", at("/pki/srv.key")});
    if (!srv->start(argv, at("/" + tag + ".log"))) return 0;
    return static_cast<uint16_t>(std::atoi(quorbtest::waitFile(at("/" + tag + ".port"), 10000).c_str()));
  }
  std::string record(const std::string& tag) const { return gwtest::readFile(at("/" + tag + ".record")); }
  // A test CA and a server certificate for 127.0.0.1, made with the openssl tool.
  void makePki() {
    ASSERT_EQ(::mkdir(at("/pki").c_str(), 0755), 0);
    std::string d = at("/pki/");
    gwtest::writeFile(d + "ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    std::vector<GwArgv> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "ca.key", "-out", d + "ca.pem", "-days", "2", "-subj", "/CN=gateway test CA"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "srv.key", "-out", d + "srv.csr", "-subj", "/CN=127.0.0.1"},
        {"openssl", "x509", "-req", "-in", d + "srv.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
         "-CAcreateserial", "-out", d + "srv.pem", "-days", "2", "-extfile", d + "ext"},
    };
    for (const auto& s : steps) {
      GwCmdResult r;
      ASSERT_TRUE(gwRunCommand(s, &r)) << r.output;
    }
  }
};

// tftp to a server of another host: the test's own server in a namespace of
// its own at 192.0.2.2, reached from the client namespace. A client repeats
// its request when no answer comes in time, and a forking server
// (tftpd-hpa) starts a second transfer for the repeat, whose open truncates
// an upload the first one may already have written; this one ignores a
// repeated request. A server on this host is refused before the tool runs.
TEST_F(Tools, TftpDownloadUploadAndStall) {
  ServerProcess local;
  ASSERT_TRUE(local.start({"/usr/bin/python3", std::string(GW_SOURCE_DIR) + "/tests/quorb/tftp_server.py", "--dir",
                           at("/srv"), "--port-file", at("/tftpd-local.port")},
                          at("/tftpd-local.log")));
  const uint16_t localPort =
      static_cast<uint16_t>(std::atoi(quorbtest::waitFile(at("/tftpd-local.port"), 10000).c_str()));
  ASSERT_NE(localPort, 0) << gwtest::readFile(at("/tftpd-local.log"));
  expectDownload(GwDownload(0, "127.0.0.1", localPort, "", "", "/pkg/jvx.tgz", "jvx.tgz"), 1);
  EXPECT_NE(logText().find("[GwDownload] refused server 127.0.0.1 port " + std::to_string(localPort) +
                           ": a tftp server on this host"),
            std::string::npos)
      << logText();

  NetnsPair ns;
  if (!ns.why().empty()) GTEST_SKIP() << ns.why();
  ServerProcess srv;
  if (!ns.enterServer()) GTEST_SKIP() << "the test's network namespace cannot be entered here (setns)";
  const bool started = srv.start({"/usr/bin/python3", std::string(GW_SOURCE_DIR) + "/tests/quorb/tftp_server.py",
                                  "--addr", "192.0.2.2", "--dir", at("/srv"), "--port-file", at("/tftpd.port")},
                                 at("/tftpd.log"));
  StalledServer stalled(true, 0xC0000202u);  // 192.0.2.2
  ns.leave();
  ASSERT_TRUE(started);
  uint16_t port = static_cast<uint16_t>(std::atoi(quorbtest::waitFile(at("/tftpd.port"), 10000).c_str()));
  ASSERT_NE(port, 0) << gwtest::readFile(at("/tftpd.log"));
  ASSERT_TRUE(ns.enterClient());
  // The server is ready once a download goes through (within 5 s, scaled).
  int first = 1;
  quorbtest::pollUntil(
      [&] {
        first = GwDownload(0, "192.0.2.2", port, "", "", "/pkg/jvx.tgz", "jvx.tgz");
        return first == 0 || !srv.running();
      },
      5000, 100);
  expectDownload(first, 0);
  expectDownload(GwDownload(0, "192.0.2.2", port, "", "", "pkg/none.tgz", "jvx.tgz"), 1);

  makeArchive("log_NPU.tar.gz");
  EXPECT_EQ(GwUpload(0, "192.0.2.2", port, "", "", "up", "log_NPU.tar.gz"), 0);
  EXPECT_EQ(quorbtest::waitContent(at("/srv/up/log_NPU.tar.gz"), kData, 20000), kData);
  EXPECT_FALSE(gwtest::exists(at("/tmp/log_NPU.tar.gz")));

  setenv("GW_QUORB_DOWNLOAD_TIMEOUT_MS", "1500", 1);
  expectDownload(GwDownload(0, "192.0.2.2", stalled.port(), "", "", "pkg/jvx.tgz", "jvx.tgz"), 1);
  ns.leave();
}

// Another local user (nobody) races a real tftp server of another host,
// which answers 50 ms after each request: it sees the client's new socket
// in the UDP tables and answers first, from 127.0.0.1 and from this host's
// own address (192.0.2.1), and tries to from the server's (192.0.2.2, bound
// with IP_FREEBIND: over IPv4 the kernel sends nothing from an address not
// this host's): a package of its own for each download, the
// acknowledgement of the request for an upload. The client takes none of
// it (each datagram is answered with error 5): every download is the
// server's package and its checksum file, and the upload goes whole to the
// server, none of it to nobody.
TEST_F(Tools, TftpTakesNothingFromAnotherLocalUserRacingTheServer) {
  if (const std::string why = e2e::squatterMissing(); !why.empty()) GTEST_SKIP() << why;
  NetnsPair ns;
  if (!ns.why().empty()) GTEST_SKIP() << ns.why();
  gwtest::writeFile(at("/srv/pkg/jvx.sha"), "digest of the package\n");
  ServerProcess srv;
  if (!ns.enterServer()) GTEST_SKIP() << "the test's network namespace cannot be entered here (setns)";
  const uint16_t port = startSlowTftpServer(ns, srv, "192.0.2.2");
  ASSERT_NE(port, 0) << gwtest::readFile(at("/tftpd.log"));
  ASSERT_TRUE(ns.enterClient());
  // The server is ready once a download goes through (within 5 s, scaled).
  quorbtest::pollUntil([&] { return GwDownload(0, "192.0.2.2", port, "", "", "/pkg/jvx.tgz", "jvx.tgz") == 0; },
                       5000, 100);
  const std::string seconds = std::to_string(e2e::squatterSeconds());
  constexpr int kRounds = 4;
  {
    e2e::AsNobody racer(quorbtest::kTftpRacer, {"get", "nobody's package", seconds, "127.0.0.1,192.0.2.1,192.0.2.2>192.0.2.1"},
                        at("/racer-get.txt"));
    ASSERT_TRUE(quorbtest::pollUntil([&] { return racer.out().find("ready") != std::string::npos; }, 20000))
        << racer.out();
    for (int i = 0; i < kRounds; i++) {
      SCOPED_TRACE(i);
      expectDownload(GwDownload(0, "192.0.2.2", port, "", "", "/pkg/jvx.tgz", "jvx.tgz"), 0);
      EXPECT_EQ(GwDownload(0, "192.0.2.2", port, "", "", "/pkg/jvx.sha", "jvx.sha"), 0) << logText();
      EXPECT_EQ(gwtest::readFile(at("/tmp/jvx.sha")), "digest of the package\n");
    }
    // The racer saw each client's socket and was refused each time, from both addresses.
    const std::string out = racer.out();
    EXPECT_GE(gwtest::countOf(out, "answered "), 2 * kRounds) << out;
    EXPECT_GE(gwtest::countOf(out, "got ERROR 5"), 4 * kRounds) << out;
    EXPECT_EQ(out.find("got DATA"), std::string::npos) << out;
    EXPECT_NE(logText().find("datagram(s) of other senders dropped"), std::string::npos) << logText();
  }
  {
    e2e::AsNobody racer(quorbtest::kTftpRacer, {"put", "", seconds, "127.0.0.1,192.0.2.1,192.0.2.2>192.0.2.1"}, at("/racer-put.txt"));
    ASSERT_TRUE(quorbtest::pollUntil([&] { return racer.out().find("ready") != std::string::npos; }, 20000))
        << racer.out();
    const std::string archive(3000, 'L');
    for (int i = 0; i < 2; i++) {
      SCOPED_TRACE(i);
      const std::string name = "log_NPU" + std::to_string(i) + ".tar.gz";
      gwtest::writeFile(at("/tmp/" + name), archive);
      ASSERT_EQ(::chmod(at("/tmp/" + name).c_str(), 0600), 0);
      EXPECT_EQ(GwUpload(0, "192.0.2.2", port, "", "", "up", name.c_str()), 0) << logText();
      EXPECT_EQ(quorbtest::waitContent(at("/srv/up/" + name), archive, 20000), archive);
    }
    const std::string out = racer.out();
    EXPECT_GE(gwtest::countOf(out, "answered "), 2) << out;
    EXPECT_EQ(out.find("got DATA"), std::string::npos) << "nobody received a part of the upload:\n" << out;
  }
  ns.leave();
}

// Another local user (nobody) poses as a tftp server of another host over
// IPv6: it binds the server's address (fd80::2) with IPV6_FREEBIND, as any
// user may, and answers each new UDP socket from there before the real
// server (which answers 50 ms after each request). Its datagrams come in
// by the very interface the server's do, so nothing a socket sees tells
// them apart, and tftp over IPv6 is refused: by the client itself (status
// 1, the local file untouched) and by quorb before the tool runs (one WARN
// line, no file). Nobody's package is never taken.
TEST_F(Tools, TftpOverIPv6IsRefusedSinceAnotherLocalUserSendsAsTheServer) {
  if (const std::string why = e2e::squatterMissing(); !why.empty()) GTEST_SKIP() << why;
  NetnsPair ns;
  if (!ns.why().empty()) GTEST_SKIP() << ns.why();
  ServerProcess srv;
  if (!ns.enterServer()) GTEST_SKIP() << "the test's network namespace cannot be entered here (setns)";
  const uint16_t port = startSlowTftpServer(ns, srv, "fd80::2");
  ASSERT_NE(port, 0) << gwtest::readFile(at("/tftpd.log"));
  ASSERT_TRUE(ns.enterClient());
  e2e::AsNobody racer(quorbtest::kTftpRacer,
                      {"get", "nobody's package", std::to_string(e2e::squatterSeconds()), "fd80::2>fd80::1"},
                      at("/racer6.txt"));
  ASSERT_TRUE(quorbtest::pollUntil([&] { return racer.out().find("ready") != std::string::npos; }, 20000))
      << racer.out();
  const std::string server = "[fd80::2]:" + std::to_string(port);
  gwtest::writeFile(at("/hosts"), "127.0.0.1 localhost\nfd80::2 gw-six.test\n");
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    {
      SCOPED_TRACE("the client itself");
      const std::string local = at("/tmp/direct.tgz");
      gwtest::writeFile(local, "an older file");
      GwCmdResult r;
      GwCmdOptions opt;
      opt.timeoutMs = gwtest::scaledMs(30000);
      gwRunCommand(gwtest::programArgv(quorbtest::tftpClientBuilt(),
                                       {"-g", "-l", local, "-r", "/pkg/jvx.tgz", "-w", "1000", server}),
                   &r, opt);
      EXPECT_EQ(r.exitStatus, 1) << r.output;
      EXPECT_NE(r.output.find("[fd80::2]:" + std::to_string(port) + " refused: a tftp server over IPv6"),
                std::string::npos)
          << r.output;
      EXPECT_EQ(gwtest::readFile(local), "an older file");
    }
    {
      // quorb takes no IPv6 address in a request, but a name may resolve
      // to one.
      SCOPED_TRACE("quorb's download from a name of the server's IPv6 address");
      const int result = withHostsFile(at("/hosts"), [&] {
        return GwDownload(0, "gw-six.test", port, "", "", "/pkg/jvx.tgz", "jvx.tgz");
      });
      ASSERT_NE(result, -1) << "no mount namespace for the hosts file here";
      expectDownload(result, 1);
      EXPECT_EQ(gwtest::countOf(logText(), "[GwDownload] refused server gw-six.test port " + std::to_string(port) +
                                               ": a tftp server over IPv6"),
                i + 1)
          << logText();
    }
  }
  ns.leave();
}

TEST_F(Tools, HttpSendsTheCredentialsOnlyWhenChallenged) {
  ServerProcess srv;
  uint16_t port = startHttp(&srv, "hu", "p w:#\"x", "http");
  ASSERT_NE(port, 0) << gwtest::readFile(at("/http.log"));
  struct Case {
    const char* pass;
    const char* path;
    const char* name;
    int result;
    const char* record;  // what the server saw
  } cases[] = {
      {"p w:#\"x", "/pkg/jvx.tgz", "jvx.tgz", 0, "-\t-\t/gateway/pkg/jvx.tgz\nhu\tp w:#\"x\t/gateway/pkg/jvx.tgz\n"},
      {"p w:#\"x", "pkg/a b.tgz", "ab.tgz", 0, "-\t-\t/gateway/pkg/a%20b.tgz\nhu\tp w:#\"x\t/gateway/pkg/a%20b.tgz\n"},
      {"p w:#\"x", "pkg/none.tgz", "jvx.tgz", 1, "-\t-\t/gateway/pkg/none.tgz\nhu\tp w:#\"x\t/gateway/pkg/none.tgz\n"},
      {"wrong", "pkg/jvx.tgz", "jvx.tgz", 1, "-\t-\t/gateway/pkg/jvx.tgz\nhu\twrong\t/gateway/pkg/jvx.tgz\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    gwtest::writeFile(at("/http.record"), "");
    expectDownload(GwDownload(1, "127.0.0.1", port, "hu", c.pass, c.path, c.name), c.result, c.name);
    EXPECT_EQ(record("http"), c.record);
  }
  EXPECT_EQ(logText().find("p w:#"), std::string::npos);

  // An anonymous download: no credentials at all.
  ServerProcess open;
  uint16_t openPort = startHttp(&open, "", "", "open");
  ASSERT_NE(openPort, 0);
  expectDownload(GwDownload(1, "127.0.0.1", openPort, "", "", "pkg/jvx.tgz", "jvx.tgz"), 0);
  EXPECT_EQ(record("open"), "-\t-\t/gateway/pkg/jvx.tgz\n");

  StalledServer stalled;
  setenv("GW_QUORB_DOWNLOAD_TIMEOUT_MS", "1500", 1);
  expectDownload(GwDownload(1, "127.0.0.1", stalled.port(), "hu", "x", "pkg/jvx.tgz", "jvx.tgz"), 1);
  EXPECT_NE(logText().find("[GwDownload] download >> time limit of 1500 ms reached"), std::string::npos);
}

TEST_F(Tools, HttpsVerifiesTheServer) {
  makePki();
  ServerProcess srv;
  uint16_t port = startHttp(&srv, "hu", "pw", "https", true);
  ASSERT_NE(port, 0) << gwtest::readFile(at("/https.log"));
  struct Case {
    bool ownCa;
    const char* pass;
    const char* path;
    int result;
  } cases[] = {
      {true, "pw", "pkg/jvx.tgz", 0},
      {false, "pw", "pkg/jvx.tgz", 1},  // the system store does not know the test CA
      {true, "bad", "pkg/jvx.tgz", 1},
      {true, "pw", "pkg/none.tgz", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ownCa ? "own CA " : "system store ") + c.pass + " " + c.path);
    if (c.ownCa)
      setenv("GW_CA_FILE", at("/pki/ca.pem").c_str(), 1);
    else
      unsetenv("GW_CA_FILE");
    expectDownload(GwDownload(2, "127.0.0.1", port, "hu", c.pass, c.path, "jvx.tgz"), c.result);
  }
}

TEST_F(Tools, FtpDownloadAndUpload) {
  ServerProcess srv;
  uint16_t port = gwtest::freePort();
  ASSERT_TRUE(srv.start(quorbtest::ftpServerArgv("127.0.0.1", port, at("/srv"), "fu", "f p#w", at("/ftpd.pass")),
                        at("/ftpd.log")));
  ASSERT_TRUE(quorbtest::waitTcp(port, 10000)) << gwtest::readFile(at("/ftpd.log"));
  struct Down {
    const char* pass;
    const char* path;
    int result;
  } downs[] = {{"f p#w", "/pkg/jvx.tgz", 0}, {"f p#w", "pkg/none.tgz", 1}, {"wrong", "pkg/jvx.tgz", 1}};
  for (const auto& c : downs) {
    SCOPED_TRACE(std::string(c.pass) + " " + c.path);
    expectDownload(GwDownload(3, "127.0.0.1", port, "fu", c.pass, c.path, "jvx.tgz"), c.result);
  }
  struct Up {
    const char* pass;
    const char* dir;
    int result;
  } ups[] = {{"f p#w", "/up/", 0}, {"wrong", "/up/", 1}, {"f p#w", "/missing", 1}};
  for (const auto& c : ups) {
    SCOPED_TRACE(std::string(c.pass) + " " + c.dir);
    ::unlink(at("/srv/up/log_NPU.tar.gz").c_str());
    makeArchive("log_NPU.tar.gz");
    EXPECT_EQ(GwUpload(3, "127.0.0.1", port, "fu", c.pass, c.dir, "log_NPU.tar.gz"), c.result);
    EXPECT_EQ(gwtest::exists(at("/srv/up/log_NPU.tar.gz")), c.result == 0);
    EXPECT_EQ(gwtest::exists(at("/tmp/log_NPU.tar.gz")), c.result != 0);
  }
  EXPECT_EQ(logText().find("f p#w"), std::string::npos);

  StalledServer stalled;
  setenv("GW_QUORB_DOWNLOAD_TIMEOUT_MS", "1500", 1);
  setenv("GW_QUORB_UPLOAD_TIMEOUT_MS", "1500", 1);
  expectDownload(GwDownload(3, "127.0.0.1", stalled.port(), "fu", "x", "pkg/jvx.tgz", "jvx.tgz"), 1);
  makeArchive("log_NPU.tar.gz");
  EXPECT_EQ(GwUpload(3, "127.0.0.1", stalled.port(), "fu", "x", "/up/", "log_NPU.tar.gz"), 1);
  EXPECT_NE(logText().find("[GwUpload] upload >> time limit of 1500 ms reached"), std::string::npos);
}

// While a transfer tool runs, no command line of it or of the processes it
// started (sftp and ssh below expect) holds the password, nor does any of
// their environments: wget reads it from its WGETRC file, the sftp scripts
// from expect's standard input. busybox ftpput takes it only as its -p
// argument: the one case left on a command line (the README's trust rules
// say what a board does about it). The test's server takes the connection,
// looks at the processes while the tool waits for its answer, then sends
// the answer that ends the tool at once: a refused login (the ftp tools
// send the password they got), a 404, or a close before ssh's greeting.
TEST_F(Tools, NoPasswordOnACommandLineWhileATransferRuns) {
  const std::string pass = "pw 7Qx!z";
  enum Answer { Ftp, Http, Close };
  struct Case {
    const char* what;
    bool upload;
    int proto;
    Answer answer;
    std::vector<std::string> tools;  // the processes seen while it runs
    const char* onCommandLine;       // the tool that still gets it there, or null
  } cases[] = {
      {"http download", false, 1, Http, {"wget"}, nullptr},
      {"ftp download", false, 3, Ftp, {"wget"}, nullptr},
      {"sftp download", false, 4, Close, {"expect", "sftp", "ssh"}, nullptr},
      {"sftp upload", true, 4, Close, {"expect", "sftp", "ssh"}, nullptr},
      {"ftp upload", true, 3, Ftp, {"ftpput"}, "ftpput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint16_t port = 0;
    int listener = gwtest::listenLoopback(&port);
    ASSERT_GE(listener, 0);
    if (c.upload) makeArchive("log_NPU.tar.gz");
    int result = -1;
    std::thread run([&] {
      result = c.upload ? GwUpload(c.proto, "127.0.0.1", port, "cu", pass.c_str(), "/up/", "log_NPU.tar.gz")
                        : GwDownload(c.proto, "127.0.0.1", port, "cu", pass.c_str(), "pkg/jvx.tgz", "jvx.tgz");
    });
    int conn = acceptWithin(listener, 20000);
    std::vector<Descendant> seen = conn >= 0 ? descendants() : std::vector<Descendant>();
    std::string sentPass;
    auto send = [conn](const std::string& text) { (void)!::write(conn, text.data(), text.size()); };
    if (conn >= 0 && c.answer == Ftp) {
      send("220 ready\r\n");
      readLine(conn, 10000);  // USER
      send("331 password\r\n");
      sentPass = readLine(conn, 10000);
      send("530 refused\r\n");
    } else if (conn >= 0 && c.answer == Http) {
      for (std::string l = "-"; !l.empty();) l = readLine(conn, 10000);  // the request's head
      send("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
    if (conn >= 0) ::close(conn);
    ::close(listener);
    run.join();
    ASSERT_GE(conn, 0) << "the tool never connected: " << logText();
    EXPECT_EQ(result, 1);
    for (const auto& tool : c.tools) {
      bool there = false;
      for (const auto& p : seen) there = there || p.prog == tool;
      EXPECT_TRUE(there) << tool << " was not seen while the transfer ran";
    }
    for (const auto& p : seen) {
      const bool allowed = c.onCommandLine && p.prog == c.onCommandLine;
      EXPECT_EQ(p.cmdline.find(pass) != std::string::npos, allowed) << p.prog << " (" << p.pid << ")";
      EXPECT_EQ(p.environ.find(pass), std::string::npos) << p.prog << " (" << p.pid << ")";
    }
    if (c.answer == Ftp) {
      EXPECT_EQ(sentPass, "PASS " + pass);
    }
  }
}

// The sftp test account's password, taken as every secret is: only from a
// regular file of this user that nobody else can read or write. "" when
// there is none; a refused file fails the test with its reason.
std::string sftpPassword() {
  std::string why;
  int fd = gwOpenTrusted(kSftpPasswordFile, 077, &why);
  if (fd < 0) {
    if (errno != ENOENT)
      ADD_FAILURE() << kSftpPasswordFile << " refused (" << why
                    << "): it must be a file of this user of mode 0600 or 0400 (scripts/test makes it so)";
    return "";
  }
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  std::string password(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return password;
}

TEST_F(Tools, SftpScriptsAgainstSshd) {
  if (geteuid() != 0) GTEST_SKIP() << "no sftp test account (scripts/test makes it, as root)";
  std::string password = sftpPassword();
  if (password.empty()) GTEST_SKIP() << "no sftp test account (scripts/test makes it, as root)";
  ASSERT_EQ(::mkdir(at("/ssh").c_str(), 0700), 0);
  GwCmdResult r;
  ASSERT_TRUE(gwRunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", at("/ssh/hostkey")}, &r)) << r.output;
  uint16_t port = gwtest::freePort();
  gwtest::writeFile(at("/ssh/sshd_config"),
                    "ListenAddress 127.0.0.1\nPort " + std::to_string(port) + "\nHostKey " + at("/ssh/hostkey") +
                        "\nPidFile none\nUsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                        "PubkeyAuthentication no\nPermitRootLogin no\nAllowUsers " + kSftpUser +
                        "\nStrictModes no\nAuthorizedKeysFile none\nSubsystem sftp internal-sftp\n"
                        "ForceCommand internal-sftp -d /\nLoginGraceTime 30\n"
                        // A root server that connects nowhere a client names:
                        // no port, socket or tunnel forwarding.
                        "DisableForwarding yes\nAllowTcpForwarding no\nAllowStreamLocalForwarding no\n"
                        "PermitTunnel no\nX11Forwarding no\nAllowAgentForwarding no\n");
  ServerProcess sshd;
  ASSERT_TRUE(sshd.start({"/usr/sbin/sshd", "-D", "-e", "-f", at("/ssh/sshd_config")}, at("/sshd.log")));
  ASSERT_TRUE(quorbtest::waitTcp(port, 10000)) << gwtest::readFile(at("/sshd.log"));

  struct Down {
    bool goodPass;
    const char* path;
    int result;
  } downs[] = {{true, "/srv/pkg/jvx.tgz", 0}, {true, "/srv/pkg/none.tgz", 1}, {false, "/srv/pkg/jvx.tgz", 1}};
  for (const auto& c : downs) {
    SCOPED_TRACE(c.path);
    std::string pass = c.goodPass ? password : "wrong";
    expectDownload(GwDownload(4, "127.0.0.1", port, kSftpUser, pass.c_str(), (root + c.path).c_str(), "jvx.tgz"),
                   c.result);
  }
  makeArchive("log_NPU.tar.gz");
  EXPECT_EQ(GwUpload(4, "127.0.0.1", port, kSftpUser, password.c_str(), (root + "/srv/up").c_str(), "log_NPU.tar.gz"), 0)
      << logText();
  EXPECT_EQ(gwtest::readFile(at("/srv/up/log_NPU.tar.gz")), kData);
  EXPECT_FALSE(gwtest::exists(at("/tmp/log_NPU.tar.gz")));
  EXPECT_EQ(logText().find(password), std::string::npos);

  // A server that never greets: the time limit ends expect and every
  // process it started, sftp (in a session of its own, on the terminal
  // expect gives it) and ssh, whatever a hang-up of that terminal does.
  StalledServer stalled;
  std::string stalledPort = std::to_string(stalled.port());
  setenv("GW_QUORB_DOWNLOAD_TIMEOUT_MS", "2000", 1);
  setenv("GW_QUORB_UPLOAD_TIMEOUT_MS", "2000", 1);
  clearLog();
  expectDownload(GwDownload(4, "127.0.0.1", stalled.port(), kSftpUser, "x", "srv/pkg/jvx.tgz", "jvx.tgz"), 1);
  EXPECT_NE(logText().find("[GwDownload] download >> result: spawn sftp"), std::string::npos) << logText();
  EXPECT_TRUE(quorbtest::noneLeft({"expect", "sftp", "ssh"}, stalledPort, 5000));
  makeArchive("log_NPU.tar.gz");
  EXPECT_EQ(GwUpload(4, "127.0.0.1", stalled.port(), kSftpUser, "x", "/up/", "log_NPU.tar.gz"), 1);
  EXPECT_TRUE(quorbtest::noneLeft({"expect", "sftp", "ssh"}, stalledPort, 5000));
  EXPECT_NE(logText().find("[GwDownload] download >> time limit of 2000 ms reached"), std::string::npos);
}

// The ends of the test of a name that answers otherwise when asked again:
// one socket of each kind at 192.0.2.2 in the server's namespace (another
// host) and one on every address of the client's (this host, where another
// local user listens at the same port). Each serves what comes as a server
// that has neither the file nor the account does, and counts it.
enum class SinkKind { Http, Ftp, Ssh, Tftp };
struct Sink {
  SinkKind kind = SinkKind::Http;
  bool remote = false;
  int fd = -1;
  int reached = 0;
  std::vector<std::string> hostLines;  // http: the Host lines of the requests
};

// A socket of the sink's kind bound to addr (host order) at *port (0: one
// of the kernel's choice, written back), listening if TCP; -1 on failure.
int sinkSocket(SinkKind kind, uint32_t addr, uint16_t* port) {
  const bool udp = kind == SinkKind::Tftp;
  const int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(*port);
  socklen_t l = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || (!udp && ::listen(fd, 8) != 0) ||
      ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &l) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Serves what is waiting at a sink: an http request's head read and 404
// answered; an ftp login refused (530 after the password); an ssh
// connection closed before the greeting; a tftp request answered with
// error 1 (file not found) from the server's port.
void serveSink(Sink* s) {
  if (s->kind == SinkKind::Tftp) {
    char buf[1024];
    struct sockaddr_storage from;
    socklen_t fl = sizeof from;
    const ssize_t n = ::recvfrom(s->fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&from), &fl);
    if (n < 0) return;
    s->reached++;
    static const char kNotFound[] = "\0\5\0\1File not found";
    (void)!::sendto(s->fd, kNotFound, sizeof kNotFound, 0, reinterpret_cast<struct sockaddr*>(&from), fl);
    return;
  }
  const int conn = ::accept4(s->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (conn < 0) return;
  s->reached++;
  auto send = [conn](const std::string& text) { (void)!::write(conn, text.data(), text.size()); };
  if (s->kind == SinkKind::Http) {
    for (std::string l = readLine(conn, 10000); !l.empty(); l = readLine(conn, 10000))
      if (l.compare(0, 5, "Host:") == 0) s->hostLines.push_back(l);
    send("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  } else if (s->kind == SinkKind::Ftp) {
    send("220 ready\r\n");
    readLine(conn, 10000);  // USER
    send("331 password\r\n");
    readLine(conn, 10000);  // PASS
    send("530 refused\r\n");
  }
  ::close(conn);
}

// A name that answers a remote address when quorb checks it and this
// host's when the tool would ask again (the hosts file changed in between,
// as a short-lived answer changes): every tool is given the address that
// was checked, as a number, and reaches the remote host; nothing reaches
// this host, where another local user's sockets wait at the same ports.
// http keeps the name in its Host header. Each tool on PATH (and quorb's
// tftp client) is a wrapper that changes the hosts file, records its
// arguments and runs the real tool.
TEST_F(Tools, EachToolGoesToTheCheckedAddressNotWhereTheNameAnswersLater) {
  NetnsPair ns;
  if (!ns.why().empty()) GTEST_SKIP() << ns.why();
  const std::string name = "gw-later.test";
  std::vector<Sink> sinks;
  std::map<SinkKind, uint16_t> ports;
  for (bool remote : {true, false}) {
    ASSERT_TRUE(remote ? ns.enterServer() : ns.enterClient()) << "the test's network namespaces cannot be entered";
    for (SinkKind k : {SinkKind::Http, SinkKind::Ftp, SinkKind::Ssh, SinkKind::Tftp}) {
      Sink s;
      s.kind = k;
      s.remote = remote;
      s.fd = sinkSocket(k, remote ? 0xC0000202u : INADDR_ANY, &ports[k]);  // 192.0.2.2, or any of this host's
      sinks.push_back(s);
    }
    ns.leave();
  }
  for (const Sink& s : sinks) ASSERT_GE(s.fd, 0) << static_cast<int>(s.kind) << (s.remote ? " remote" : " local");

  const std::string checked = "127.0.0.1 localhost\n192.0.2.2 " + name + "\n";
  gwtest::writeFile(at("/hosts.later"), "127.0.0.1 localhost\n127.0.0.1 " + name + "\n");
  auto wrap = [&](const std::string& path, const std::string& real) {
    ::unlink(path.c_str());
    gwtest::writeFile(path, "#!/bin/sh\ncat '" + at("/hosts.later") + "' > '" + at("/hosts") + "'\nprintf '%s\\n' \"$*\" >> '" +
                                at("/argv.log") + "'\nexec " + real + " \"$@\"\n");
    return ::chmod(path.c_str(), 0755) == 0;
  };
  ASSERT_EQ(::rename(at("/GW/quorb_tftp").c_str(), at("/quorb_tftp.real").c_str()), 0);
  ASSERT_TRUE(wrap(at("/GW/quorb_tftp"), "'" + at("/quorb_tftp.real") + "'"));
  ASSERT_TRUE(wrap(at("/bin/ftpput"), "'" + gwFindProgram("busybox") + "' ftpput"));
  for (const char* tool : {"wget", "expect"}) {
    const std::string real = gwFindProgram(tool);
    ASSERT_TRUE(wrap(at(std::string("/bin/") + tool), "'" + real + "'"));
  }
  const std::string limit = std::to_string(gwtest::scaledMs(10000));
  setenv("GW_QUORB_DOWNLOAD_TIMEOUT_MS", limit.c_str(), 1);
  setenv("GW_QUORB_UPLOAD_TIMEOUT_MS", limit.c_str(), 1);

  struct Row {
    const char* what;
    int proto;
    bool upload;
    SinkKind kind;
    const char* host;  // the server as the tool's arguments name it; '#' stands for the port
  } rows[] = {
      {"tftp download", 0, false, SinkKind::Tftp, " 192.0.2.2:#"},
      {"tftp upload", 0, true, SinkKind::Tftp, " 192.0.2.2:#"},
      {"http download", 1, false, SinkKind::Http, " http://192.0.2.2:#/"},
      {"ftp download (wget)", 3, false, SinkKind::Ftp, " ftp://192.0.2.2:#/"},
      {"ftp upload (ftpput)", 3, true, SinkKind::Ftp, " 192.0.2.2 -P # "},
      {"sftp download", 4, false, SinkKind::Ssh, " 192.0.2.2 # "},
      {"sftp upload", 4, true, SinkKind::Ssh, " 192.0.2.2 # "},
  };
  // The child, on this host's side with the hosts file of its own, runs
  // the rows and writes for each its result, where the name answered after
  // the run, and the tool's arguments.
  const pid_t pid = ::fork();
  if (pid == 0) {
    gwtest::writeFile(at("/hosts"), checked);
    if (!ns.enterClient() || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(at("/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(255);
    std::string out;
    for (const Row& r : rows) {
      gwtest::writeFile(at("/hosts"), checked);
      gwtest::writeFile(at("/argv.log"), "");
      if (r.upload) makeArchive("log_NPU.tar.gz");
      const int port = ports[r.kind];
      const int result = r.upload ? GwUpload(r.proto, name.c_str(), port, "fu", "pw", "/up/", "log_NPU.tar.gz")
                                  : GwDownload(r.proto, name.c_str(), port, "fu", "pw", "pkg/jvx.tgz", "jvx.tgz");
      struct addrinfo hints {};
      hints.ai_family = AF_INET;
      struct addrinfo* list = nullptr;
      char later[INET_ADDRSTRLEN] = "";
      if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) == 0) {
        ::inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(list->ai_addr)->sin_addr, later, sizeof later);
        ::freeaddrinfo(list);
      }
      std::string argv = gwtest::readFile(at("/argv.log"));
      std::replace(argv.begin(), argv.end(), '\n', ' ');
      out += std::to_string(result) + "\t" + later + "\t" + argv + "\n";
    }
    gwtest::writeFile(at("/rows.out"), out);
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  // Meanwhile the sinks serve what comes, until the child is done.
  std::vector<struct pollfd> fds;
  for (const Sink& s : sinks) fds.push_back({s.fd, POLLIN, 0});
  int status = 0;
  bool ended = false;
  for (gwtest::Deadline until(180000); !ended && !until.passed();) {
    if (::poll(fds.data(), fds.size(), 50) > 0)
      for (size_t i = 0; i < fds.size(); i++)
        if (fds[i].revents & POLLIN) serveSink(&sinks[i]);
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  for (Sink& s : sinks) ::close(s.fd);
  ASSERT_TRUE(ended) << "the rows did not end in time: " << logText();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 255) GTEST_SKIP() << "no mount namespace here for the hosts file";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string out = gwtest::readFile(at("/rows.out"));
  size_t from = 0;
  std::map<SinkKind, int> runs;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const size_t end = out.find('\n', from);
    ASSERT_NE(end, std::string::npos) << out;
    const std::string line = out.substr(from, end - from);
    from = end + 1;
    runs[r.kind]++;
    const std::string port = std::to_string(ports[r.kind]);
    std::string host = r.host;
    host.replace(host.find('#'), 1, port);
    const size_t tab = line.find('\t'), tab2 = line.find('\t', tab + 1);
    ASSERT_NE(tab2, std::string::npos) << line;
    EXPECT_EQ(line.substr(0, tab), "1");  // neither server has the file or the account
    EXPECT_EQ(line.substr(tab + 1, tab2 - tab - 1), "127.0.0.1") << "the name did not answer otherwise";
    std::string argv = line.substr(tab2 + 1);
    EXPECT_NE(argv.find(host), std::string::npos) << argv;
    const std::string header = "Host: " + name + ":" + port;
    if (r.kind == SinkKind::Http && argv.find(header) != std::string::npos) argv.erase(argv.find(header), header.size());
    EXPECT_EQ(argv.find(name), std::string::npos) << "the tool was given the name: " << argv;
  }
  for (const Sink& s : sinks) {
    SCOPED_TRACE(std::to_string(static_cast<int>(s.kind)) + (s.remote ? " at the remote host" : " on this host"));
    if (s.remote) {
      EXPECT_GE(s.reached, runs[s.kind]);
    } else {
      EXPECT_EQ(s.reached, 0) << "a tool reached this host";
    }
    if (s.kind == SinkKind::Http && s.remote) {
      EXPECT_EQ(s.hostLines, std::vector<std::string>(s.reached, "Host: " + name + ":" + std::to_string(ports[s.kind])));
    }
  }
}

}  // namespace
