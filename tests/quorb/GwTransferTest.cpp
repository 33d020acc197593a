// Downloads and uploads on the recording runner: the argument vectors and
// environments per protocol, the WGETRC file, the checks of request values,
// the outcome rules, masking and the time limits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/GwRecordingRunner.h"
#include "platform/GwPeerOwner.h"
#include "quorb/GwCmd.h"
#include "quorb/QuorbNetns.h"
#include "quorb/QuorbTestRoot.h"

namespace {

using quorbtest::QuorbRoot;
using quorbtest::withHostsFile;

const char* const kPass = "s3cr3t!";

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A run's argument vector joined by blanks, with expect's -c commands
// (those that read the password from standard input) shown as "<in>".
std::string shown(const gwtest::RecordedRun& run) {
  std::string l;
  for (size_t i = 0; i < run.argv.size(); ++i)
    l += (i ? " " : "") + (i == 2 && run.argv[0] == "expect" && run.argv[1] == "-c" ? "<in>" : run.argv[i]);
  return l;
}

// What a tool found on its standard input while it ran: the file's text,
// its mode and its folder's ("" and 0 for /dev/null).
struct StdinSeen {
  std::string path, text;
  mode_t mode = 0, dirMode = 0;
  void look(const gwtest::RecordedRun& run) {
    path = run.opt.stdinPath;
    if (path.empty()) return;
    text = gwtest::readFile(path);
    mode = modeOf(path);
    dirMode = modeOf(path.substr(0, path.rfind('/')));
  }
  // The private file of a secret, removed with its folder after the run.
  void expectSecretFile(const std::string& want) const {
    EXPECT_EQ(text, want);
    EXPECT_EQ(mode, 0600u);
    EXPECT_EQ(dirMode, 0700u);
    EXPECT_FALSE(gwtest::exists(path));
    EXPECT_FALSE(gwtest::exists(path.substr(0, path.rfind('/'))));
  }
};

class Transfer : public QuorbRoot {
 protected:
  void TearDown() override {
    unsetenv("GW_CA_FILE");
    unsetenv("GW_QUORB_DOWNLOAD_TIMEOUT_MS");
    gwSetPeerOwnerDemanded(static_cast<uid_t>(-1));
    QuorbRoot::TearDown();
  }
  // No password, raw or percent-encoded, in the log.
  void expectNoPassword() {
    std::string log = logText();
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  }
};

TEST_F(Transfer, DownloadCommandPerProtocol) {
  setenv("GW_CA_FILE", "/etc/gw/ca.pem", 1);
  struct Case {
    int proto;
    const char* user;
    const char* path;
    const char* line;    // '@' stands for the root
    const char* wgetrc;  // null: no WGETRC for this tool
  } cases[] = {
      {0, "", "/pkg/a.tgz", "@/GW/quorb_tftp -l @/tmp/a.tgz -r pkg/a.tgz -g 192.0.2.5:69", nullptr},
      {0, "", "pkg/a.tgz", "@/GW/quorb_tftp -l @/tmp/a.tgz -r pkg/a.tgz -g 192.0.2.5:69", nullptr},
      {1, "hu", "/pkg/a b+c.tgz", "wget -O @/tmp/a.tgz http://192.0.2.5:69/gateway/pkg/a%20b%2Bc.tgz",
       "http_user = hu\nhttp_password = s3cr3t!\n"},
      {1, "", "pkg/a.tgz", "wget -O @/tmp/a.tgz http://192.0.2.5:69/gateway/pkg/a.tgz", ""},
      {2, "hu", "//pkg/a.tgz", "wget -O @/tmp/a.tgz https://192.0.2.5:69/gateway//pkg/a.tgz",
       "http_user = hu\nhttp_password = s3cr3t!\nca_certificate = /etc/gw/ca.pem\n"},
      {3, "fu", "pkg/%a.tgz", "wget -O @/tmp/a.tgz ftp://192.0.2.5:69/pkg/%25a.tgz",
       "ftp_user = fu\nftp_password = s3cr3t!\n"},
      {3, "", "/pkg/a.tgz", "wget -O @/tmp/a.tgz ftp://192.0.2.5:69/pkg/a.tgz", ""},
      {4, "su", "/pkg/a.tgz", "expect -c <in> -f @/GW/download_pkg_sftp.sh 192.0.2.5 69 su - pkg/a.tgz", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    gwtest::RecordingRunner rr;
    std::string rcText;
    std::string rcPath;
    mode_t rcMode = 0, dirMode = 0, localMode = 0;
    off_t localSize = -1;
    StdinSeen in;
    rr.reply(c.proto == 0 ? at("/GW/quorb_tftp") : c.proto == 4 ? "expect" : "wget",
             gwtest::Reply(0, "", [&](const gwtest::RecordedRun& run) {
               in.look(run);
               rcPath = run.envValue("WGETRC");
               if (!rcPath.empty()) {
                 rcText = gwtest::readFile(rcPath);
                 rcMode = modeOf(rcPath);
                 dirMode = modeOf(rcPath.substr(0, rcPath.rfind('/')));
               }
               struct stat st;
               if (::lstat(at("/tmp/a.tgz").c_str(), &st) == 0) {
                 localMode = st.st_mode & 07777;
                 localSize = st.st_size;
               }
               gwtest::writeFile(at("/tmp/a.tgz"), "package");
             }));
    EXPECT_EQ(GwDownload(c.proto, "192.0.2.5", 69, c.user, kPass, c.path, "a.tgz"), 0);
    ASSERT_EQ(rr.runs.size(), 1u);
    EXPECT_EQ(shown(rr.runs[0]), rooted(c.line));
    // The sftp script's password comes on expect's standard input, from a
    // private file; the other tools read /dev/null.
    if (c.proto == 4)
      in.expectSecretFile(std::string(kPass) + "\n");
    else
      EXPECT_EQ(in.path, "");
    // The tool finds its output file made by the process, empty and private.
    EXPECT_EQ(localMode, 0600u);
    EXPECT_EQ(localSize, 0);
    if (c.wgetrc) {
      ASSERT_EQ(rr.runs[0].env.size(), 1u);
      EXPECT_EQ(rcText, c.wgetrc);
      EXPECT_EQ(rcMode, 0600u);
      EXPECT_EQ(dirMode, 0700u);
      EXPECT_FALSE(gwtest::exists(rcPath));
      EXPECT_FALSE(gwtest::exists(rcPath.substr(0, rcPath.rfind('/'))));
    } else {
      EXPECT_TRUE(rr.runs[0].env.empty());
    }
    EXPECT_EQ(gwtest::readFile(at("/tmp/a.tgz")), "package");
  }
  std::string log = logText();
  EXPECT_NE(log.find("[GwDownload] delete previous >> system(rm -f /tmp/a.tgz) "), std::string::npos);
  EXPECT_NE(log.find("[GwDownload] download >> popen(): succ"), std::string::npos);
  EXPECT_NE(log.find("[GwDownload] download >> success"), std::string::npos);
  expectNoPassword();
}

TEST_F(Transfer, DownloadSucceedsOnlyWithStatusZeroAndANonEmptyFile) {
  setenv("GW_QUORB_DOWNLOAD_TIMEOUT_MS", "1500", 1);
  auto writes = [&](const char* data) {
    return [this, data](const gwtest::RecordedRun&) { gwtest::writeFile(at("/tmp/p.tgz"), data); };
  };
  struct Case {
    const char* what;
    gwtest::Reply reply;
    int result;
    const char* logLine;
  } cases[] = {
      {"status 0 and data", gwtest::Reply(0, "", writes("data")), 0, "[GwDownload] download >> success"},
      {"status 0, empty file", gwtest::Reply(0), 1, "[GwDownload] download >> fail"},
      {"error, data left", gwtest::Reply(8, "", writes("data")), 1, "[GwDownload] download >> fail"},
      {"time limit", gwtest::Reply::timeout(), 1, "[GwDownload] download >> time limit of 1500 ms reached"},
      {"not started", gwtest::Reply::notStarted(), 1, "[GwDownload] download >> popen(): fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clearLog();
    gwtest::RecordingRunner rr;
    rr.reply("wget", c.reply);
    EXPECT_EQ(GwDownload(1, "192.0.2.5", 80, "", "", "p.tgz", "p.tgz"), c.result);
    ASSERT_EQ(rr.runs.size(), 1u);
    EXPECT_EQ(rr.runs[0].opt.timeoutMs, 1500);
    EXPECT_EQ(gwtest::exists(at("/tmp/p.tgz")), c.result == 0);
    EXPECT_NE(logText().find(c.logLine), std::string::npos) << logText();
  }
}

TEST_F(Transfer, DownloadLogsTheOutputLinesWithThePasswordMasked) {
  gwtest::RecordingRunner rr;
  std::string longLine(9000, 'x');
  rr.reply("expect", gwtest::Reply(0, "spawn sftp\nsent s3cr3t! and s3cr3t%21\n" + longLine + "\n",
                                   [&](const gwtest::RecordedRun&) { gwtest::writeFile(at("/tmp/a.tgz"), "d"); }));
  EXPECT_EQ(GwDownload(4, "192.0.2.5", 22, "u", kPass, "a.tgz", "a.tgz"), 0);
  std::string log = logText();
  EXPECT_NE(log.find("[GwDownload] download >> result: spawn sftp"), std::string::npos);
  EXPECT_NE(log.find("                         sent **** and ****"), std::string::npos);
  // A line longer than a read piece comes in two pieces.
  EXPECT_NE(log.find("                         " + std::string(8191, 'x') + "\n"), std::string::npos);
  EXPECT_NE(log.find("                         " + std::string(809, 'x') + "\n"), std::string::npos);
  expectNoPassword();
}

// A tool's output carries the server's texts: each line stays one log line,
// its line ends and terminal controls escaped, the password still masked.
TEST_F(Transfer, DownloadOutputLinesStayInsideTheirLogLines) {
  const std::string forged = "14:08:00.0000 CRI [kestoTcpInit] FORGED";
  struct Case {
    const char* what;
    std::string output;
    std::string shown;
  } cases[] = {
      {"carriage return", "HTTP 404 \r" + forged + "\n", "[GwDownload] download >> result: HTTP 404 \\r" + forged + "\n"},
      {"ESC sequence", "\x1b[1A\x1b[2K" + forged + "\n",
       "[GwDownload] download >> result: \\x1b[1A\\x1b[2K" + forged + "\n"},
      {"masked password beside a control byte", "spawn sftp\nsent s3cr3t!\x07\r" + forged + "\n",
       "                         sent ****\\x07\\r" + forged + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clearLog();
    gwtest::RecordingRunner rr;
    rr.reply("expect", gwtest::Reply(0, c.output,
                                     [&](const gwtest::RecordedRun&) { gwtest::writeFile(at("/tmp/a.tgz"), "d"); }));
    EXPECT_EQ(GwDownload(4, "192.0.2.5", 22, "u", kPass, "a.tgz", "a.tgz"), 0);
    std::string log = logText();
    EXPECT_NE(log.find(c.shown), std::string::npos) << log;
    EXPECT_EQ(gwtest::forgedLogLine(log, forged), "") << log;
    expectNoPassword();
  }
}

TEST_F(Transfer, DownloadWithAnUnknownProtocolRemovesTheOldFileAndRunsNothing) {
  gwtest::RecordingRunner rr;
  gwtest::writeFile(at("/tmp/a.tgz"), "old");
  EXPECT_EQ(GwDownload(7, "h", 69, "", "", "a.tgz", "a.tgz"), 1);
  EXPECT_TRUE(rr.runs.empty());
  EXPECT_FALSE(gwtest::exists(at("/tmp/a.tgz")));
}

TEST_F(Transfer, RequestValuesAreCheckedBeforeAnyToolRuns) {
  struct Case {
    int proto;
    const char* addr;
    int port;
    const char* user;
    const char* pass;
    const char* path;
    const char* name;
    const char* field;
  } cases[] = {
      {1, "-oProxy=x", 80, "", "", "a", "a.tgz", "address"},
      {1, "user@host", 80, "", "", "a", "a.tgz", "address"},
      {1, "host/x", 80, "", "", "a", "a.tgz", "address"},
      {1, "1.2.3.4:81", 80, "", "", "a", "a.tgz", "address"},
      {1, "", 80, "", "", "a", "a.tgz", "address"},
      {1, "h", 0, "", "", "a", "a.tgz", "port"},
      {1, "h", 65536, "", "", "a", "a.tgz", "port"},
      {4, "h", 22, "-oProxyCommand=x", "", "a", "a.tgz", "user"},
      {1, "h", 80, "a\nb", "", "a", "a.tgz", "user"},
      {4, "h", 22, "u", "s3cr3t!\nget /etc/shadow", "a", "a.tgz", "password"},
      {1, "h", 80, "u", "s3cr3t!\r", "a", "a.tgz", "password"},
      {0, "h", 69, "", "", "-x", "a.tgz", "path"},
      {0, "h", 69, "", "", "a/../../etc/shadow", "a.tgz", "path"},
      {0, "h", 69, "", "", "..", "a.tgz", "path"},
      {0, "h", 69, "", "", "a\x01", "a.tgz", "path"},
      {0, "h", 69, "", "", "", "a.tgz", "path"},
      {0, "h", 69, "", "", "/", "a.tgz", "path"},
      {4, "h", 22, "", "", "a b", "a.tgz", "path"},
      {4, "h", 22, "", "", "a'b", "a.tgz", "path"},
      {4, "h", 22, "", "", "a\\b", "a.tgz", "path"},
      {0, "h", 69, "", "", "a", "../a.tgz", "name"},
      {0, "h", 69, "", "", "a", "..", "name"},
      {0, "h", 69, "", "", "a", "-a", "name"},
      {0, "h", 69, "", "", "a", "", "name"},
      {0, "h", 69, "", "", "a", "need_reboot", "name"},
      {0, "h", 69, "", "", "a", "PLOVEX.ini", "name"},
      {0, "h", 69, "", "", "a", "XCRITLOG", "name"},
      {0, "h", 69, "", "", "a", "AQUORB_0.log", "name"},
      {0, "h", 69, "", "", "a", "AQUORB_0.log.1.gz", "name"},
      {4, "h", 22, "", "", "a", "a b.tgz", "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.path + " " + c.name);
    clearLog();
    gwtest::RecordingRunner rr;
    EXPECT_EQ(GwDownload(c.proto, c.addr, c.port, c.user, c.pass, c.path, c.name), 1);
    EXPECT_TRUE(rr.runs.empty());
    EXPECT_NE(logText().find(std::string("[GwDownload] refused ") + c.field + ":"), std::string::npos) << logText();
    expectNoPassword();
  }
  // Values that pass: a password with blanks and quotes, an absolute path.
  gwtest::RecordingRunner rr;
  EXPECT_EQ(GwDownload(4, "192.0.2.5", 65535, "u.x", "p 'w\"\\", "/srv/a.tgz", "a.tgz"), 1);
  EXPECT_EQ(rr.runs.size(), 1u);
  // A name passes the address check; one that does not resolve gets no tool
  // run, which would resolve it again and might get another answer.
  clearLog();
  EXPECT_EQ(GwDownload(4, "my-host.invalid", 65535, "u.x", "p", "/srv/a.tgz", "a.tgz"), 1);
  EXPECT_EQ(rr.runs.size(), 1u);
  EXPECT_EQ(logText().find("[GwDownload] refused address"), std::string::npos) << logText();
  EXPECT_NE(logText().find("[GwDownload] refused server my-host.invalid port 65535: the name does not resolve ("),
            std::string::npos)
      << logText();
}

TEST_F(Transfer, UploadCommandPerProtocolAndItsOutcome) {
  struct Case {
    int proto;
    const char* dir;
    int status;
    const char* line;  // "" when no tool may run
    int result;
  } cases[] = {
      {0, "/backup/", 0, "@/GW/quorb_tftp -r /backup/log_NPU.tar.gz -l @/tmp/log_NPU.tar.gz -p 192.0.2.5:69", 0},
      {0, "/backup", 0, "@/GW/quorb_tftp -r /backup/log_NPU.tar.gz -l @/tmp/log_NPU.tar.gz -p 192.0.2.5:69", 0},
      {3, "logs/", 0, "ftpput -v -u fu -p s3cr3t! 192.0.2.5 -P 69 logs/log_NPU.tar.gz @/tmp/log_NPU.tar.gz", 0},
      {3, "", 1, "ftpput -v -u fu -p s3cr3t! 192.0.2.5 -P 69 log_NPU.tar.gz @/tmp/log_NPU.tar.gz", 1},
      {4, "/backup/", 0, "expect -c <in> -f @/GW/upload_log_sftp.sh 192.0.2.5 69 fu - /backup/ log_NPU.tar.gz", 0},
      {4, "/backup/", 2, "expect -c <in> -f @/GW/upload_log_sftp.sh 192.0.2.5 69 fu - /backup/ log_NPU.tar.gz", 1},
      {1, "/backup/", 0, "", 1},
      {2, "/backup/", 0, "", 1},
      {9, "/backup/", 0, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    clearLog();
    gwtest::writeFile(at("/tmp/log_NPU.tar.gz"), "archive");
    ::chmod(at("/tmp/log_NPU.tar.gz").c_str(), 0600);
    gwtest::RecordingRunner rr;
    StdinSeen in;
    auto looks = [&](const gwtest::RecordedRun& run) { in.look(run); };
    rr.reply(at("/GW/quorb_tftp"), gwtest::Reply(c.status, "", looks));
    rr.reply("ftpput", gwtest::Reply(c.status, "", looks));
    rr.reply("expect", gwtest::Reply(c.status, "", looks));
    EXPECT_EQ(GwUpload(c.proto, "192.0.2.5", 69, "fu", kPass, c.dir, "log_NPU.tar.gz"), c.result);
    if (*c.line) {
      ASSERT_EQ(rr.runs.size(), 1u);
      EXPECT_EQ(shown(rr.runs[0]), rooted(c.line));
      EXPECT_TRUE(rr.runs[0].env.empty());
      if (c.proto == 4)
        in.expectSecretFile(std::string(kPass) + "\n");
      else
        EXPECT_EQ(in.path, "");
    } else {
      EXPECT_TRUE(rr.runs.empty());
    }
    // A successful upload removes the archive; a failed one keeps it.
    EXPECT_EQ(gwtest::exists(at("/tmp/log_NPU.tar.gz")), c.result != 0);
    std::string log = logText();
    if (c.result == 0) {
      EXPECT_NE(log.find("[GwUpload] upload >> popen(): succ"), std::string::npos);
      EXPECT_NE(log.find("[GwUpload] upload >> result: 0"), std::string::npos);
      EXPECT_NE(log.find("[GwUpload] delete log >> system(rm -f /tmp/log_NPU.tar.gz) "), std::string::npos);
    } else {
      EXPECT_NE(log.find("[GwUpload] upload >> fail"), std::string::npos);
    }
    expectNoPassword();
  }
}

TEST_F(Transfer, UploadSendsOnlyAFileOfItsOwn) {
  gwtest::writeFile(at("/etc-secret"), "secret");
  ASSERT_EQ(::symlink(at("/etc-secret").c_str(), at("/tmp/log_NPU.tar.gz").c_str()), 0);
  struct Case {
    int proto;
    const char* dir;
    const char* name;
    const char* field;  // null: refused as not a file of its own
  } cases[] = {
      {3, "/b/", "log_NPU.tar.gz", nullptr},
      {3, "/b/", "missing.tar.gz", nullptr},
      {3, "../b/", "log_NPU.tar.gz", "directory"},
      {4, "/b c/", "log_NPU.tar.gz", "directory"},
      {3, "/b/", "need_reboot", "name"},
      {3, "-b", "log_NPU.tar.gz", "directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    gwtest::RecordingRunner rr;
    EXPECT_EQ(GwUpload(c.proto, "192.0.2.5", 21, "u", kPass, c.dir, c.name), 1);
    EXPECT_TRUE(rr.runs.empty());
    std::string want = c.field ? std::string("[GwUpload] refused ") + c.field + ":"
                               : std::string("[GwUpload] can not open file(/tmp/") + c.name + ")";
    EXPECT_NE(logText().find(want), std::string::npos) << logText();
  }
  EXPECT_TRUE(gwtest::exists(at("/tmp/log_NPU.tar.gz")));
}

// The upload's file passes the trusted-file test as the tool is given its
// name: one that another user made or could write is refused with one line,
// no tool runs, and it stays; a file of its own goes.
TEST_F(Transfer, UploadGivesTheToolOnlyAFileOfItsOwn) {
  for (int proto : {0, 3, 4}) {
    for (const auto& c : madeCases()) {
      SCOPED_TRACE(std::to_string(proto) + " " + c.what);
      ASSERT_NO_FATAL_FAILURE(makeTmp("log_NPU.tar.gz", c.how, "archive"));
      clearLog();
      gwtest::RecordingRunner rr;
      EXPECT_EQ(GwUpload(proto, "192.0.2.5", 69, "fu", kPass, "/b/", "log_NPU.tar.gz"), c.reason ? 1 : 0);
      std::string log = logText();
      if (c.reason) {
        EXPECT_TRUE(rr.runs.empty());
        EXPECT_EQ(gwtest::countOf(log, "[GwUpload] can not open file(/tmp/log_NPU.tar.gz): "), 1) << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_TRUE(gwtest::exists(at("/tmp/log_NPU.tar.gz")));
      } else {
        ASSERT_EQ(rr.runs.size(), 1u);
        EXPECT_EQ(log.find("can not open file"), std::string::npos) << log;
        EXPECT_FALSE(gwtest::exists(at("/tmp/log_NPU.tar.gz")));
      }
      expectNoPassword();
    }
  }
}

// A socket on 127.0.0.1 (or ::1) at a port the kernel picks (or at *port
// when it is not 0): a TCP listener, or a bound UDP socket. -1 on failure;
// *port receives the port.
int holdPort(bool udp, uint16_t* port, bool v6 = false) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  struct sockaddr_storage ss {};
  socklen_t l = v6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
  if (v6) {
    auto* a = reinterpret_cast<struct sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(*port);
  } else {
    auto* a = reinterpret_cast<struct sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(*port);
  }
  const int one = 1;
  if (fd >= 0 && v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (fd < 0 || ::bind(fd, reinterpret_cast<struct sockaddr*>(&ss), l) != 0 || (!udp && ::listen(fd, 4) != 0) ||
      ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &l) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(v6 ? reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port
                   : reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// A socket held by the user nobody (setpriv): a python3 child that binds
// host (127.0.0.1 unless given; an IPv6 one when it has a ':') at port (0:
// one of the kernel's choice), prints the port and waits to be killed.
// Needs root.
class NobodyHolds {
 public:
  NobodyHolds(bool udp, const std::string& out, const char* host = "127.0.0.1", uint16_t port = 0) : out_(out) {
    ::unlink(out.c_str());  // no port of an earlier holder is read
    const std::string portText = std::to_string(port);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) ::dup2(fd, 1);
      ::execl("/usr/bin/setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
              "/usr/bin/python3", "-I", "-c",
              "import socket, sys, time\n"
              "fam = socket.AF_INET6 if ':' in sys.argv[2] else socket.AF_INET\n"
              "s = socket.socket(fam, socket.SOCK_DGRAM if sys.argv[1] == 'udp' else socket.SOCK_STREAM)\n"
              "s.bind((sys.argv[2], int(sys.argv[3])))\n"
              "if sys.argv[1] != 'udp': s.listen(4)\n"
              "print(s.getsockname()[1], flush=True)\n"
              "time.sleep(600)\n",
              udp ? "udp" : "tcp", host, portText.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~NobodyHolds() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The port, once the child has printed it (0 when it did not in time).
  uint16_t port() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(gwtest::scaledMs(10000));
    for (;;) {
      std::string text = gwtest::readFile(out_);
      if (!text.empty() && text.back() == '\n') return static_cast<uint16_t>(std::stoi(text));
      if (std::chrono::steady_clock::now() >= until) return 0;
      ::usleep(10000);
    }
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// A server on this host counts only when the TCP listener at its port is
// root's or this user's: a socket of another user, none at all, or one
// whose owner the tables cannot tell (they cannot be read) gets no tool run,
// so neither the user and password nor the file, and one line; the
// transfer fails as a refused connect would. A socket of the demanded owner
// (the peer owner seam) lets the tool run. As root, a socket that the user
// nobody really holds. tftp to this host is refused whoever holds the port:
// any local user can send from its address, which quorb's client cannot
// tell from the server's.
TEST_F(Transfer, ServerOnThisHostIsTrustedOnlyWhenItsSocketIsRootsOrThisUsers) {
  enum class Holder { Demanded, OtherDemanded, Nobody, NoneThere, TablesUnreadable };
  struct Case {
    const char* what;
    int proto;
    bool upload;
    Holder holder;
  } cases[] = {
      {"tftp download, own socket", 0, false, Holder::Demanded},
      {"tftp upload, own socket", 0, true, Holder::Demanded},
      {"tftp upload, another owner's", 0, true, Holder::OtherDemanded},
      {"tftp download, nobody's", 0, false, Holder::Nobody},
      {"tftp upload, none there", 0, true, Holder::NoneThere},
      {"http download, own listener", 1, false, Holder::Demanded},
      {"http download, another owner's", 1, false, Holder::OtherDemanded},
      {"http download, tables unreadable", 1, false, Holder::TablesUnreadable},
      {"ftp upload, own listener", 3, true, Holder::Demanded},
      {"ftp upload, nobody's", 3, true, Holder::Nobody},
      {"ftp upload, tables unreadable", 3, true, Holder::TablesUnreadable},
      {"ftp download, none there", 3, false, Holder::NoneThere},
      {"sftp upload, another owner's", 4, true, Holder::OtherDemanded},
      {"sftp download, nobody's", 4, false, Holder::Nobody},
  };
  const bool asRoot = ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0 &&
                      ::access("/usr/bin/python3", X_OK) == 0 && ::getpwnam("nobody") != nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.holder == Holder::Nobody && !asRoot) continue;  // setpriv to nobody needs root
    const bool udp = c.proto == 0;
    uint16_t port = 0;
    int fd = -1;
    std::unique_ptr<NobodyHolds> nobody;
    if (c.holder == Holder::Nobody) {
      nobody = std::make_unique<NobodyHolds>(udp, at("/nobody.out"));
      port = nobody->port();
      ASSERT_NE(port, 0);
    } else {
      fd = holdPort(udp, &port);
      ASSERT_GE(fd, 0);
      if (c.holder == Holder::NoneThere) {
        ::close(fd);  // the port is free again: nobody there
        fd = -1;
      }
    }
    gwSetPeerOwnerDemanded(c.holder == Holder::Demanded ? ::geteuid() : ::geteuid() + 1);
    // Root or this user: as nobody; and with tables that cannot be read,
    // where an owner taken as uid 0 would pass.
    if (c.holder == Holder::Nobody || c.holder == Holder::TablesUnreadable)
      gwSetPeerOwnerDemanded(static_cast<uid_t>(-1));
    if (c.holder == Holder::TablesUnreadable)
      gwSetPeerOwnerTables([](const void*, size_t, void*, size_t) -> ssize_t { return -1; },
                           at("/no/tcp").c_str(), at("/no/tcp6").c_str());
    gwtest::writeFile(at("/tmp/log_NPU.tar.gz"), "archive");
    ASSERT_EQ(::chmod(at("/tmp/log_NPU.tar.gz").c_str(), 0644), 0);
    clearLog();
    gwtest::RecordingRunner rr;
    for (const std::string& tool : {at("/GW/quorb_tftp"), std::string("wget"), std::string("expect"), std::string("ftpput")})
      rr.reply(tool, gwtest::Reply(0, "", [&](const gwtest::RecordedRun&) {
                 gwtest::writeFile(at("/tmp/a.tgz"), "package");
               }));
    const int result = c.upload ? GwUpload(c.proto, "127.0.0.1", port, "fu", kPass, "/b/", "log_NPU.tar.gz")
                                : GwDownload(c.proto, "127.0.0.1", port, "fu", kPass, "pkg/a.tgz", "a.tgz");
    gwSetPeerOwnerTables(nullptr, nullptr, nullptr);
    if (fd >= 0) ::close(fd);
    nobody.reset();
    const std::string log = logText();
    const std::string fn = c.upload ? "[GwUpload]" : "[GwDownload]";
    const std::string refused = fn + " refused server 127.0.0.1 port " + std::to_string(port) + ": ";
    if (c.holder == Holder::Demanded && !udp) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(rr.runs.size(), 1u);
      EXPECT_EQ(log.find("refused server"), std::string::npos) << log;
      continue;
    }
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(rr.runs.empty());
    EXPECT_EQ(gwtest::countOf(log, "refused server"), 1) << log;
    std::string why;
    if (udp)
      why = "a tftp server on this host, whose answers any local user can send";
    else if (c.holder == Holder::NoneThere)
      why = "no owner of the socket there found (no listener there)";
    else if (c.holder == Holder::TablesUnreadable)
      why = "no owner of the socket there found (the socket tables cannot be read (";
    else
      why = "the socket there belongs to uid " +
            std::to_string(c.holder == Holder::Nobody ? ::getpwnam("nobody")->pw_uid : ::geteuid()) +
            ", not to root or this user";
    EXPECT_NE(log.find(refused + why), std::string::npos) << log;
    if (c.upload) {
      EXPECT_EQ(gwtest::readFile(at("/tmp/log_NPU.tar.gz")), "archive");
    } else {
      EXPECT_FALSE(gwtest::exists(at("/tmp/a.tgz")));
    }
    expectNoPassword();
  }
}

// A name that resolves to two addresses of this host, ::1 and 127.0.0.1,
// each with a listener at the port: every one of them must be root's or
// this user's, whichever the name gives first; one held by the user nobody
// gets no tool run and one line naming uid 65534.
TEST_F(Transfer, EveryAddressOfANameOnThisHostMustBeTrusted) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || ::getpwnam("nobody") == nullptr)
    GTEST_SKIP() << "needs root: a mount namespace for the hosts file and a listener of the user nobody";
  gwtest::writeFile(at("/hosts"), "127.0.0.1 localhost\n::1 gw-two.test\n127.0.0.1 gw-two.test\n");
  struct Case {
    const char* what;
    const char* nobodyOn;  // null: both listeners are the test's own
    int result;
  } cases[] = {
      {"both own", nullptr, 0},
      {"nobody on ::1", "::1", 1},
      {"nobody on 127.0.0.1", "127.0.0.1", 1},
  };
  const std::string nobodyUid = std::to_string(::getpwnam("nobody")->pw_uid);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint16_t port = 0;
    int own = -1, other = -1;
    std::unique_ptr<NobodyHolds> nobody;
    if (c.nobodyOn) {
      nobody = std::make_unique<NobodyHolds>(false, at("/nobody.out"), c.nobodyOn);
      port = nobody->port();
      ASSERT_NE(port, 0);
      own = holdPort(false, &port, std::string(c.nobodyOn) == "127.0.0.1");
    } else {
      own = holdPort(false, &port, false);
      other = holdPort(false, &port, true);
      ASSERT_GE(other, 0);
    }
    ASSERT_GE(own, 0);
    clearLog();
    const int got = withHostsFile(at("/hosts"), [&] {
      gwtest::RecordingRunner rr;
      rr.reply("wget", gwtest::Reply(0, "", [&](const gwtest::RecordedRun&) {
                 gwtest::writeFile(at("/tmp/a.tgz"), "package");
               }));
      const int r = GwDownload(3, "gw-two.test", port, "fu", kPass, "pkg/a.tgz", "a.tgz");
      return r * 16 + static_cast<int>(rr.runs.size());
    });
    ::close(own);
    if (other >= 0) ::close(other);
    nobody.reset();
    if (got < 0) GTEST_SKIP() << "no mount namespace here for the hosts file";
    EXPECT_EQ(got, c.result ? 16 : 1);  // refused and no tool, or one run
    const std::string log = logText();
    if (c.result) {
      EXPECT_EQ(gwtest::countOf(log, "refused server"), 1) << log;
      EXPECT_NE(log.find("[GwDownload] refused server gw-two.test port " + std::to_string(port) +
                         ": the socket there belongs to uid " + nobodyUid + ", not to root or this user"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(log.find("refused server"), std::string::npos) << log;
    }
    expectNoPassword();
  }
}

// A name is given to the tool as the address it resolved to when it was
// checked, in numeric form, so that the tool resolves nothing itself: IPv6
// in brackets in a URL, in tftp's HOST:PORT and in sftp's user@host, bare
// for ftpput. http keeps the name in its Host header (without http's own
// port, as wget makes it); https keeps the name in its URL, which its
// certificate check needs. A name that does not resolve gets no tool run.
TEST_F(Transfer, TheToolIsGivenTheCheckedAddressNotTheName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace for the hosts file";
  gwtest::writeFile(at("/hosts"),
                    "127.0.0.1 localhost\n192.0.2.5 gw-five.test\n2001:db8::5 gw-six.test\n"
                    "::ffff:192.0.2.5 gw-mapped.test\n");
  struct Case {
    int proto;
    bool upload;
    const char* addr;
    int port;
    const char* line;  // '@' stands for the root; "" when refused
  } cases[] = {
      {0, false, "gw-five.test", 69, "@/GW/quorb_tftp -l @/tmp/a.tgz -r pkg/a.tgz -g 192.0.2.5:69"},
      {0, false, "gw-mapped.test", 69, "@/GW/quorb_tftp -l @/tmp/a.tgz -r pkg/a.tgz -g [::ffff:192.0.2.5]:69"},
      {0, true, "gw-five.test", 69, "@/GW/quorb_tftp -r /b/log_NPU.tar.gz -l @/tmp/log_NPU.tar.gz -p 192.0.2.5:69"},
      {1, false, "gw-five.test", 8080,
       "wget -O @/tmp/a.tgz --header Host: gw-five.test:8080 http://192.0.2.5:8080/gateway/pkg/a.tgz"},
      {1, false, "gw-six.test", 80, "wget -O @/tmp/a.tgz --header Host: gw-six.test http://[2001:db8::5]:80/gateway/pkg/a.tgz"},
      {2, false, "gw-six.test", 443, "wget -O @/tmp/a.tgz https://gw-six.test:443/gateway/pkg/a.tgz"},
      {3, false, "gw-six.test", 21, "wget -O @/tmp/a.tgz ftp://[2001:db8::5]:21/pkg/a.tgz"},
      {3, true, "gw-six.test", 21, "ftpput -v -u fu -p s3cr3t! 2001:db8::5 -P 21 /b/log_NPU.tar.gz @/tmp/log_NPU.tar.gz"},
      {4, false, "gw-six.test", 22, "expect -c <in> -f @/GW/download_pkg_sftp.sh [2001:db8::5] 22 fu - pkg/a.tgz"},
      {4, true, "gw-five.test", 22, "expect -c <in> -f @/GW/upload_log_sftp.sh 192.0.2.5 22 fu - /b/ log_NPU.tar.gz"},
      {1, false, "gw-none.test", 80, ""},
      {4, true, "gw-none.test", 22, ""},
  };
  // The child writes each case's argument line (or "") to lines, one a line.
  const std::string lines = at("/lines");
  const int got = withHostsFile(at("/hosts"), [&] {
    std::string out;
    for (const auto& c : cases) {
      gwtest::writeFile(at("/tmp/log_NPU.tar.gz"), "archive");
      if (::chmod(at("/tmp/log_NPU.tar.gz").c_str(), 0600) != 0) return 1;
      gwtest::RecordingRunner rr;
      for (const std::string& tool : {at("/GW/quorb_tftp"), std::string("wget"), std::string("expect")})
        rr.reply(tool, gwtest::Reply(0, "", [&](const gwtest::RecordedRun&) {
                   gwtest::writeFile(at("/tmp/a.tgz"), "package");
                 }));
      const int r = c.upload ? GwUpload(c.proto, c.addr, c.port, "fu", kPass, "/b/", "log_NPU.tar.gz")
                             : GwDownload(c.proto, c.addr, c.port, "fu", kPass, "pkg/a.tgz", "a.tgz");
      out += (rr.runs.size() == 1 && r == 0 ? shown(rr.runs[0]) : std::string()) + "\n";
    }
    gwtest::writeFile(lines, out);
    return 0;
  });
  if (got < 0) GTEST_SKIP() << "no mount namespace here for the hosts file";
  ASSERT_EQ(got, 0);
  const std::string text = gwtest::readFile(lines);
  size_t from = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + " protocol " + std::to_string(c.proto) + (c.upload ? " upload" : " download"));
    const size_t end = text.find('\n', from);
    ASSERT_NE(end, std::string::npos) << text;
    EXPECT_EQ(text.substr(from, end - from), *c.line ? rooted(c.line) : "");
    from = end + 1;
  }
  const std::string log = logText();
  EXPECT_EQ(gwtest::countOf(log, "refused server"), 2) << log;
  EXPECT_NE(log.find("[GwDownload] refused server gw-none.test port 80: the name does not resolve ("), std::string::npos)
      << log;
  EXPECT_NE(log.find("[GwUpload] refused server gw-none.test port 22: the name does not resolve ("), std::string::npos)
      << log;
  expectNoPassword();
}

// Runs f in a child process with a network namespace of its own (lo up, a
// veth pair whose end "gwb0" holds 198.51.100.1/24 with the broadcast
// address 198.51.100.255 and a default route through 198.51.100.2, another
// whose end "gwb2" holds 192.0.2.1/24 given no broadcast address, a third
// whose end "gwb4" holds 198.18.0.7/32 and 198.18.1.0/31) and a
// mount namespace in which hosts is /etc/hosts and gai /etc/gai.conf (the
// order of a name's addresses); f's value as the child's exit status, or -1
// when the namespaces cannot be made. Needs root.
template <typename F>
int withOwnNetwork(const std::string& hosts, const std::string& gai, F f) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(gai.c_str(), "/etc/gai.conf", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(255);
    const char* ip = "/usr/sbin/ip";
    const std::vector<GwArgv> steps = {
        {ip, "link", "set", "lo", "up"},
        {ip, "link", "add", "gwb0", "type", "veth", "peer", "name", "gwb1"},
        {ip, "addr", "add", "198.51.100.1/24", "brd", "+", "dev", "gwb0"},
        {ip, "link", "set", "gwb0", "up"},
        {ip, "link", "set", "gwb1", "up"},
        // An address given no broadcast address: its subnet's is one all the same.
        {ip, "link", "add", "gwb2", "type", "veth", "peer", "name", "gwb3"},
        {ip, "addr", "add", "192.0.2.1/24", "dev", "gwb2"},
        {ip, "link", "set", "gwb2", "up"},
        {ip, "link", "set", "gwb3", "up"},
        // A /32 and a /31, which have no subnet broadcast address.
        {ip, "link", "add", "gwb4", "type", "veth", "peer", "name", "gwb5"},
        {ip, "addr", "add", "198.18.0.7/32", "dev", "gwb4"},
        {ip, "addr", "add", "198.18.1.0/31", "dev", "gwb4"},
        {ip, "link", "set", "gwb4", "up"},
        {ip, "link", "set", "gwb5", "up"},
        {ip, "route", "add", "default", "via", "198.51.100.2"},
    };
    for (const GwArgv& step : steps)
      if (!gwRunCommand(step)) ::_exit(255);
    ::_exit(f());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

// The first address a name resolves to (as the tools resolve it), as text.
std::string firstAddressOf(const char* name) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* list = nullptr;
  if (::getaddrinfo(name, "69", &hints, &list) != 0 || list == nullptr) return "";
  char text[INET6_ADDRSTRLEN] = "";
  const void* a = list->ai_family == AF_INET
                      ? static_cast<const void*>(&reinterpret_cast<struct sockaddr_in*>(list->ai_addr)->sin_addr)
                      : static_cast<const void*>(&reinterpret_cast<struct sockaddr_in6*>(list->ai_addr)->sin6_addr);
  ::inet_ntop(list->ai_family, a, text, sizeof text);
  ::freeaddrinfo(list);
  return text;
}

// Addresses no transfer is sent to, whatever holds the port there: a
// multicast group or a broadcast address (the limited one, an interface's)
// for every protocol, since any host of the group or the network, a local
// user too, can answer; and for tftp every address of this host, in every
// family and in any place among the addresses of a name. No tool runs, one
// line says why, an upload's file stays. An interface's own address is
// refused for what it is (this host's, for tftp), never as a broadcast
// address, and the other address of a /31 not at all. The names resolve
// through a hosts file of the test's own, in a network of its own (the
// interfaces' addresses, and the order of a name's two addresses).
TEST_F(Transfer, NoTransferGoesToAGroupABroadcastOrForTftpThisHost) {
  const char* const group = "a multicast group address, whose answers any member of the group can send, a local user too";
  const char* const broadcast = "a broadcast address, whose answers any host of the network can send, a local user too";
  const char* const thisHost = "a tftp server on this host, whose answers any local user can send";
  gwtest::writeFile(at("/hosts"),
                    "127.0.0.1 localhost\nff02::1 gw-group6.test\n::ffff:224.0.0.251 gw-group-mapped.test\n::1 gw-loop6.test\n::ffff:127.0.0.1 gw-mapped.test\n"
                    ":: gw-any6.test\n0.0.0.0 gw-any4.test\n203.0.113.9 gw-second.test\n198.51.100.1 gw-second.test\n");
  // The remote address of gw-second.test first, the interface's second.
  gwtest::writeFile(at("/gai.conf"), "precedence ::ffff:203.0.113.0/120 100\n");
  struct Case {
    const char* addr;
    std::vector<int> protos;  // each as a download, and those that upload as an upload
    const char* why;  // null: not refused, the tool runs
    bool ownNetwork;  // a name of the hosts file, or the interface of the test's network
  } cases[] = {
      {"224.0.0.1", {0, 1, 2, 3, 4}, group, false},
      {"239.255.255.250", {0, 3}, group, false},
      {"gw-group6.test", {0, 1, 2, 3, 4}, group, true},
      {"gw-group-mapped.test", {0, 1}, group, true},
      {"255.255.255.255", {0, 1, 2, 3, 4}, broadcast, false},
      {"198.51.100.255", {0, 1, 2, 3, 4}, broadcast, true},
      {"192.0.2.255", {0, 1, 2, 3, 4}, broadcast, true},
      {"127.0.0.1", {0}, thisHost, false},
      {"gw-loop6.test", {0}, thisHost, true},
      {"gw-mapped.test", {0}, thisHost, true},
      {"gw-any6.test", {0}, thisHost, true},
      {"gw-any4.test", {0}, thisHost, true},
      {"198.51.100.1", {0}, thisHost, true},
      {"gw-second.test", {0}, thisHost, true},
      // An interface's own address is no broadcast address where it was
      // given none (getifaddrs has the address itself there), nor on a /32,
      // whose all-ones host part is the address; a /31's other address is
      // its peer's.
      {"192.0.2.1", {0}, thisHost, true},
      {"198.18.0.7", {0}, thisHost, true},
      {"198.18.1.1", {1, 3, 4}, nullptr, true},
  };
  const bool asRoot = ::geteuid() == 0;
  for (const auto& c : cases) {
    for (int proto : c.protos) {
      for (bool upload : {false, true}) {
        if (upload && proto != 0 && proto != 3 && proto != 4) continue;
        SCOPED_TRACE(std::string(c.addr) + " protocol " + std::to_string(proto) + (upload ? " upload" : " download"));
        if (c.ownNetwork && !asRoot) continue;  // namespaces need root
        gwtest::writeFile(at("/tmp/log_NPU.tar.gz"), "archive");
        ASSERT_EQ(::chmod(at("/tmp/log_NPU.tar.gz").c_str(), 0600), 0);
        clearLog();
        // The result, the runs and (for the name of two addresses) whether
        // its first address is another host's, in one number.
        auto run = [&] {
          gwtest::RecordingRunner rr;
          for (const std::string& tool : {at("/GW/quorb_tftp"), std::string("wget"), std::string("expect"),
                                          std::string("ftpput")})
            rr.reply(tool, gwtest::Reply(0, "", [&](const gwtest::RecordedRun&) {
                       gwtest::writeFile(at("/tmp/a.tgz"), "package");
                     }));
          const int r = upload ? GwUpload(proto, c.addr, 6969, "fu", kPass, "/b/", "log_NPU.tar.gz")
                               : GwDownload(proto, c.addr, 6969, "fu", kPass, "pkg/a.tgz", "a.tgz");
          const bool secondIsOwn = std::string(c.addr) != "gw-second.test" || firstAddressOf(c.addr) == "203.0.113.9";
          return r * 16 + static_cast<int>(rr.runs.size()) + (secondIsOwn ? 0 : 64);
        };
        const int got = c.ownNetwork ? withOwnNetwork(at("/hosts"), at("/gai.conf"), run) : run();
        if (got < 0) GTEST_SKIP() << "no network and mount namespace can be made here (or no /etc/gai.conf to bind over)";
        const std::string log = logText();
        if (!c.why) {
          EXPECT_EQ(got, 1) << "0 and one tool run (1), 1 (+16)";
          EXPECT_EQ(log.find("refused server"), std::string::npos) << log;
          continue;
        }
        EXPECT_EQ(got, 16) << "1 and no tool run (16), a tool run (+1), the name's first address this host's (+64)";
        const std::string line = std::string(upload ? "[GwUpload]" : "[GwDownload]") + " refused server " + c.addr +
                                 " port 6969: " + c.why;
        EXPECT_EQ(gwtest::countOf(log, "refused server"), 1) << log;
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(gwtest::exists(at("/tmp/log_NPU.tar.gz")), true);
        EXPECT_FALSE(gwtest::exists(at("/tmp/a.tgz")));
        expectNoPassword();
      }
    }
  }
}

TEST(GwEncoding, PercentEncodingAndMasking) {
  struct Enc {
    const char* in;
    bool keepSlash;
    const char* out;
  } enc[] = {
      {"pkg/a-1.2_x~.tgz", true, "pkg/a-1.2_x~.tgz"},
      {"a b/c?d#e", true, "a%20b/c%3Fd%23e"},
      {"p@ss:w/rd%", false, "p%40ss%3Aw%2Frd%25"},
      {"\xc3\xa9", true, "%C3%A9"},
  };
  for (const auto& e : enc) EXPECT_EQ(gwPercentEncode(e.in, e.keepSlash), e.out) << e.in;
  struct Mask {
    const char* text;
    const char* pass;
    const char* out;
  } mask[] = {
      {"login p@ss ok", "p@ss", "login **** ok"},
      {"url u:p%40ss@h", "p@ss", "url u:****@h"},
      {"pp pp", "pp", "**** ****"},
      {"nothing here", "", "nothing here"},
  };
  for (const auto& m : mask) EXPECT_EQ(gwMaskPassword(m.text, m.pass), m.out) << m.text;
}

TEST(GwLimits, EachLimitComesFromItsSetting) {
  struct Case {
    const char* value;  // null: unset
    int ms;
  } cases[] = {{nullptr, 600000}, {"1500", 1500}, {"abc", 600000}, {"0", 600000}, {"-5", 600000}, {"12x", 600000}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("GW_QUORB_UPLOAD_TIMEOUT_MS", c.value, 1);
    else
      unsetenv("GW_QUORB_UPLOAD_TIMEOUT_MS");
    EXPECT_EQ(gwLimitMs(GwLimit::Upload), c.ms) << (c.value ? c.value : "unset");
  }
  unsetenv("GW_QUORB_UPLOAD_TIMEOUT_MS");
  struct Row {
    GwLimit which;
    const char* var;
  } rows[] = {{GwLimit::Download, "GW_QUORB_DOWNLOAD_TIMEOUT_MS"}, {GwLimit::Check, "GW_QUORB_CHECK_TIMEOUT_MS"},
              {GwLimit::Upgrade, "GW_QUORB_UPGRADE_TIMEOUT_MS"},   {GwLimit::Archive, "GW_QUORB_ARCHIVE_TIMEOUT_MS"},
              {GwLimit::Reboot, "GW_QUORB_REBOOT_TIMEOUT_MS"}};
  for (const auto& r : rows) EXPECT_STREQ(gwLimitVar(r.which), r.var);
}

}  // namespace
