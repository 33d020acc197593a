// Log backup by the quorb program on loopback: the /tmp logs packed into a
// gzip tar archive named after the board, uploaded by ftp to a loopback FTP
// server or by the sftp script (a stand-in that records its arguments and
// keeps the file), both responses and the flags; and the sender checks of
// the upgrade and backup requests, direct and relayed.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "E2eSquatter.h"
#include "QuorbBoard.h"
#include "platform/GwCommand.h"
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

// A backup over ftp: the archive reaches the server whole; a second backup
// of the same board cannot replace it there.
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
  // The demo's server replaces no stored file: the same board's next backup
  // to it is refused at both servers, and the first archive stays whole.
  const std::string first = gwtest::readFile(up);
  gwtest::writeFile(b->root.file("tmp/a.log"), "first log, grown\n");
  got = backup(backupBody({3, "127.0.0.1", port}, {3, "127.0.0.1", port}, "fu", "/up/log_"));
  EXPECT_EQ(got, responses(3, 6, 1, "/up/log_E02.tar.gz")) << b->log();
  EXPECT_TRUE(b->logs("[procLogBackupMessage] position=6 >> LOG BACKUP FAIL (log_E02.tar.gz)")) << b->log();
  EXPECT_EQ(gwtest::readFile(up), first);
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

// Another user racing the ftp server's passive data connections: it
// watches the socket tables for a listener of root's on 127.0.0.1 that was
// not there before (the server's data listener) and connects to it first,
// sends its own bytes a moment later (once a store may have taken the
// connection) and holds the connection for a second. Prints "ready",
// "raced PORT" or "missed PORT" for each such listener, "left" at the end.
const char* const kFtpRacer = R"py(
import socket, sys, time
data, until, skip = sys.argv[1].encode(), time.time() + float(sys.argv[2]), int(sys.argv[3])
LOOPBACK = ("0100007F", "0000000000000000FFFF00000100007F")
def listeners():
    found = set()
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                for line in f.readlines()[1:]:
                    w = line.split()
                    addr, port = w[1].rsplit(":", 1)
                    if w[3] == "0A" and w[7] == "0" and addr in LOOPBACK:
                        found.add(int(port, 16))
        except (OSError, IndexError, ValueError):
            pass
    return found
held = []
seen = listeners() | {skip}
print("ready", flush=True)
while time.time() < until:
    for p in listeners() - seen:
        seen.add(p)
        c = socket.socket()
        try:
            c.connect(("127.0.0.1", p))
            held.append([time.time() + 0.05, time.time() + 1, c])
            print("raced", p, flush=True)
        except OSError:
            c.close()
            print("missed", p, flush=True)
    now = time.time()
    for h in held:
        if h[0] is not None and h[0] < now:
            h[0] = None
            try:
                h[2].send(data)
            except OSError:
                pass
        if h[1] < now:
            h[2].close()
    held = [h for h in held if h[1] >= now]
print("left", flush=True)
)py";

// A client of root's that stores a file in passive mode, but between the
// server's passive reply and its own data connection waits until the racer
// has connected to that listener (its output names the port): the racer is
// first every time. Prints "racer first" or "racer late", then the store's
// replies (the store is asked for even when its own data connection was
// refused, as the listener took another).
const char* const kFtpWaitingClient = R"py(
import re, socket, sys, time
port, user, password, raced, name, content = sys.argv[1:7]
c = socket.create_connection(("127.0.0.1", int(port)), timeout=20)
f = c.makefile("rb")
def reply():
    line = f.readline().decode()
    while line[3:4] == "-":
        line = f.readline().decode()
    return line.strip()
def cmd(s):
    c.sendall((s + "\r\n").encode())
    return reply()
reply()
cmd("USER " + user); cmd("PASS " + password); cmd("TYPE I")
m = re.search(r"\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", cmd("PASV"))
want = "raced %d\n" % (int(m.group(5)) * 256 + int(m.group(6)))
end = time.time() + 20
while time.time() < end and want not in open(raced).read():
    time.sleep(0.002)
print("racer first" if want in open(raced).read() else "racer late", flush=True)
try:
    d = socket.create_connection(("127.0.0.1", int(m.group(5)) * 256 + int(m.group(6))), timeout=20)
except OSError as e:
    print("data connection refused:", e, flush=True)
    d = None
print(cmd("STOR " + name), flush=True)
if d:
    d.sendall(content.encode())
    d.close()
print(reply(), flush=True)
cmd("QUIT")
)py";

// A network namespace of the test's own with its loopback up, entered by
// the calling thread (the processes it starts meanwhile run in it): its
// socket tables hold only the sockets of the test, so that a racer there
// meets no listener of another test. Needs root; why() says why it could
// not be made.
class OwnNetns {
 public:
  OwnNetns() : name_("gwf" + std::to_string(::getpid()) + "n") {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || ::geteuid() != 0) {
      why_ = "needs root to make a network namespace";
      return;
    }
    for (const GwArgv& step : {GwArgv{kIp, "netns", "add", name_}, GwArgv{kIp, "-n", name_, "link", "set", "lo", "up"}}) {
      GwCmdResult r;
      if (!gwRunCommand(step, &r)) {
        why_ = "a network namespace cannot be made here: " + r.output;
        return;
      }
    }
    made_ = true;
  }
  ~OwnNetns() {
    leave();
    if (made_) gwRunCommand({kIp, "netns", "del", name_});
    if (home_ >= 0) ::close(home_);
  }
  OwnNetns(const OwnNetns&) = delete;
  OwnNetns& operator=(const OwnNetns&) = delete;
  const std::string& why() const { return why_; }
  bool enter() {
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }
  void leave() {
    if (home_ >= 0) ::setns(home_, CLONE_NEWNET);
  }

 private:
  static constexpr const char* kIp = "/usr/sbin/ip";
  std::string name_, why_;
  int home_ = -1;
  bool made_ = false;
};

// busybox ftpput with the command line quorb gives it (GwUpload): 0 for a
// whole upload.
int ftpput(uint16_t port, const std::string& remote, const std::string& local) {
  GwCmdResult r;
  GwCmdOptions o;
  o.timeoutMs = gwtest::scaledMs(20000);
  gwRunCommand({"busybox", "ftpput", "-v", "-u", "fu", "-p", kPass, "127.0.0.1", "-P", std::to_string(port), remote,
                local},
               &r, o);
  return r.ok() ? 0 : 1;
}

// Another local user racing the demo's ftp server (root's) for its passive
// data connections, as the socket tables let anyone see a new listener:
// the server takes a data connection only from a socket of the control
// connection's owner and closes the others unread, so none of the uploads
// stores the racer's bytes: neither those of a client that lets the racer
// connect first every time, nor those of 60 uploads by busybox ftpput with
// quorb's command line, each whole.
TEST_F(Backups, AnotherUserRacingTheFtpDataConnectionsStoresNothing) {
  if (const std::string why = e2e::squatterMissing(); !why.empty()) GTEST_SKIP() << why;
  OwnNetns ns;
  if (!ns.why().empty()) GTEST_SKIP() << ns.why();
  gwtest::TempDir dir("gwftprace");
  ASSERT_EQ(::mkdir(dir.file("srv").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("srv/up").c_str(), 0755), 0);
  if (!ns.enter()) GTEST_SKIP() << "the test's network namespace cannot be entered here (setns)";
  const uint16_t port = 2121;  // the namespace's own
  quorbtest::ServerProcess ftp;
  const bool started =
      ftp.start(quorbtest::ftpServerArgv("127.0.0.1", port, dir.file("srv"), "fu", kPass, dir.file("ftpd.pass")),
                dir.file("ftpd.log"));
  const bool ready = started && quorbtest::waitTcp(port, 10000);
  e2e::AsNobody racer(kFtpRacer, {"FORGED BY uid nobody", std::to_string(e2e::squatterSeconds()), std::to_string(port)},
                      dir.file("racer.txt"));
  auto finish = [&] {
    racer.stop();
    ftp.stop();
    ns.leave();
  };
  if (!ready || !e2e::waitFor([&] { return racer.out().find("ready") != std::string::npos; }, 20000)) {
    finish();
    FAIL() << gwtest::readFile(dir.file("ftpd.log")) << racer.out();
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("the racer first, upload " + std::to_string(i));
    const std::string name = "up/first_" + std::to_string(i) + ".tar.gz";
    const std::string genuine = "the board's archive " + std::to_string(i);
    GwCmdResult r;
    GwCmdOptions o;
    o.timeoutMs = gwtest::scaledMs(30000);
    gwRunCommand({"/usr/bin/python3", "-I", "-c", kFtpWaitingClient, std::to_string(port), "fu", kPass,
                  dir.file("racer.txt"), name, genuine},
                 &r, o);
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find("racer first"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("226 "), std::string::npos) << r.output;
    EXPECT_EQ(quorbtest::waitContent(dir.file("srv/" + name), genuine, 5000), genuine);
  }
  const int kUploads = 60;
  int whole = 0;
  for (int i = 0; i < kUploads; ++i) {
    const std::string local = dir.file("archive.tar.gz");
    const std::string genuine = "upload " + std::to_string(i) + " of the board\n";
    gwtest::writeFile(local, genuine);
    const std::string name = "up/log_" + std::to_string(i) + ".tar.gz";
    if (ftpput(port, name, local) != 0 || gwtest::readFile(dir.file("srv/" + name)) != genuine) break;
    ++whole;
  }
  finish();
  EXPECT_EQ(whole, kUploads);
  const std::string log = gwtest::readFile(dir.file("ftpd.log"));
  EXPECT_GE(gwtest::countOf(log, "closed unread: its socket belongs to uid 65534, the control connection's to uid 0"),
            3)
      << log;
  EXPECT_EQ(log.find("Traceback"), std::string::npos) << log;
  DIR* d = ::opendir(dir.file("srv/up").c_str());
  ASSERT_NE(d, nullptr);
  int files = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ++files;
    EXPECT_EQ(gwtest::readFile(dir.file(std::string("srv/up/") + e->d_name)).find("FORGED"), std::string::npos)
        << e->d_name;
  }
  ::closedir(d);
  EXPECT_GE(files, 3 + whole);
}

// What an account whose password another user learns (from ftpput's command
// line, the exposure a board without hidepid keeps) can do to an upload on
// the demo's ftp server: nothing. A second STOR to a stored name is refused,
// by quorb's tool as by that user, and so are an APPE and a STOR after a
// REST; the first upload's bytes stay. A new name is stored as before.
TEST_F(Backups, AStoredFtpUploadIsNeverReplaced) {
  if (const std::string why = e2e::squatterMissing(); !why.empty()) GTEST_SKIP() << why;
  gwtest::TempDir dir("gwftpkeep");
  ASSERT_EQ(::mkdir(dir.file("srv").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("srv/up").c_str(), 0755), 0);
  quorbtest::ServerProcess ftp;
  const uint16_t port = gwtest::freePort();
  ASSERT_TRUE(
      ftp.start(quorbtest::ftpServerArgv("127.0.0.1", port, dir.file("srv"), "fu", kPass, dir.file("ftpd.pass")),
                dir.file("ftpd.log")));
  ASSERT_TRUE(quorbtest::waitTcp(port, 10000));
  const std::string stored = dir.file("srv/up/log_E02.tar.gz");
  gwtest::writeFile(dir.file("first"), "the first upload\n");
  gwtest::writeFile(dir.file("second"), "a second upload\n");
  EXPECT_EQ(ftpput(port, "up/log_E02.tar.gz", dir.file("first")), 0);
  EXPECT_EQ(gwtest::readFile(stored), "the first upload\n");
  EXPECT_EQ(ftpput(port, "up/log_E02.tar.gz", dir.file("second")), 1);
  EXPECT_EQ(gwtest::readFile(stored), "the first upload\n");
  const char* const kForger = R"py(
import ftplib, io, sys
port, user, password = sys.argv[1:4]
f = ftplib.FTP()
f.connect("127.0.0.1", int(port), timeout=20)
f.login(user, password)
def tell(what, do):
    try:
        print(what, "took", do(), flush=True)
    except ftplib.all_errors as e:
        print(what, "refused", str(e).split()[0], flush=True)
forged = lambda: io.BytesIO(b"FORGED BY uid nobody\n")
tell("STOR", lambda: f.storbinary("STOR up/log_E02.tar.gz", forged()))
tell("APPE", lambda: f.storbinary("APPE up/log_E02.tar.gz", forged()))
tell("REST", lambda: f.storbinary("STOR up/log_E02.tar.gz", forged(), rest=4))
tell("new name", lambda: f.storbinary("STOR up/nobodys.txt", forged()))
f.quit()
print("done", flush=True)
)py";
  e2e::AsNobody forger(kForger, {std::to_string(port), "fu", kPass}, dir.file("forger.txt"));
  ASSERT_TRUE(e2e::waitFor([&] { return forger.out().find("done") != std::string::npos; }, 20000)) << forger.out();
  const std::string out = forger.out();
  EXPECT_NE(out.find("STOR refused 550"), std::string::npos) << out;
  EXPECT_NE(out.find("APPE refused 550"), std::string::npos) << out;
  EXPECT_NE(out.find("REST refused 550"), std::string::npos) << out;
  EXPECT_NE(out.find("new name took 226"), std::string::npos) << out;
  EXPECT_EQ(gwtest::readFile(stored), "the first upload\n");
  EXPECT_EQ(gwtest::readFile(dir.file("srv/up/nobodys.txt")), "FORGED BY uid nobody\n");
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

// The archive's name in /tmp follows from the request and the board, so
// any local user can make it first: another user's folder, link or file
// there is moved aside whole by quorb (root), with one line, and the backup
// is made. A log that grows while tar packs it (GNU tar's status 1, "file
// changed as we read it") is packed as read, and the backup is made too:
// the test appends to it at tar's first read (inotify), while tar still
// reads the rest.
TEST_F(Backups, ANameAnotherUserMadeOrALogGrowingWhilePackedFailsNoBackup) {
  const struct passwd* pw = ::getpwnam("nobody");
  if (::geteuid() != 0 || pw == nullptr || pw->pw_uid == 0) GTEST_SKIP() << "needs root and the user nobody";
  ASSERT_NO_FATAL_FAILURE(holdSftpServers());
  if (IsSkipped()) return;
  boot(6, "vpu_info", "2\n");
  enum class Put { Folder, Link, File, GrowingLog };
  const std::string archive = b->root.file("tmp/log_S02.tar.gz");
  const std::string victim = b->root.file("victim");
  const std::string grows = b->root.file("tmp/grows.log");
  for (Put put : {Put::Folder, Put::Link, Put::File, Put::GrowingLog}) {
    const char* kind = put == Put::Folder ? "a folder" : put == Put::Link ? "a symbolic link" : "a file";
    SCOPED_TRACE(put == Put::GrowingLog ? "a log growing while packed" : kind);
    ::unlink(b->root.file("srv/sftp/log_S02.tar.gz").c_str());
    gwtest::writeFile(victim, "untouched\n");
    std::string told;
    int in = -1;
    if (put == Put::Folder) {
      ASSERT_EQ(::mkdir(archive.c_str(), 0755), 0);
    } else if (put == Put::Link) {
      ASSERT_EQ(::symlink(victim.c_str(), archive.c_str()), 0);
    } else if (put == Put::File) {
      gwtest::writeFile(archive, "theirs\n");
    } else {
      std::string text;
      for (int k = 0; text.size() < (8u << 20); ++k) text += "line " + std::to_string(k * 2654435761u) + "\n";
      gwtest::writeFile(grows, text);
      in = ::inotify_init1(IN_CLOEXEC);
      ASSERT_GE(in, 0);
      ASSERT_GE(::inotify_add_watch(in, grows.c_str(), IN_ACCESS), 0);
    }
    if (put != Put::GrowingLog) {
      ASSERT_EQ(::lchown(archive.c_str(), pw->pw_uid, pw->pw_gid), 0);
      told = "[gwCreateTmpFile] " + archive + " was " + kind + " of uid " + std::to_string(pw->pw_uid) +
             ": moved aside to ";
    }
    bool appended = false;
    std::thread writer([&] {
      if (in < 0) return;
      struct pollfd p = {in, POLLIN, 0};
      if (::poll(&p, 1, gwtest::scaledMs(20000)) != 1) return;
      int fd = ::open(grows.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      appended = fd >= 0 && ::write(fd, "grown\n", 6) == 6;
      if (fd >= 0) ::close(fd);
    });
    const int before = told.empty() ? 0 : b->count(told);
    EXPECT_EQ(backup(backupBody({4, "127.0.0.1", 2222}, {9, "", 0}, "su", "/bk/log_")),
              responses(6, 2, 0, "/bk/log_S02.tar.gz"))
        << b->log();
    writer.join();
    if (in >= 0) ::close(in);
    const std::string m = members(b->root.file("srv/sftp/log_S02.tar.gz"));
    EXPECT_NE(m.find("tmp/a.log"), std::string::npos) << m;
    EXPECT_EQ(gwtest::readFile(victim), "untouched\n");
    if (put == Put::GrowingLog) {
      EXPECT_TRUE(appended);
      EXPECT_NE(m.find("tmp/grows.log"), std::string::npos) << m;
      EXPECT_TRUE(b->logs("[GwCompress] compress >> logs changed while packed, packed as read")) << b->log();
      ::unlink(grows.c_str());
    } else {
      EXPECT_EQ(b->count(told), before + 1) << b->log();
    }
  }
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
