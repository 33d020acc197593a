// quorb's tftp client, the built program, against servers the tests play
// on loopback: whole downloads and uploads, datagrams of any other sender
// (another address, another port of the server's) dropped and answered
// with error 5, retries and the time limits, the exit status and the local
// file a failed download leaves. That no tftp server on this host is used
// at all is quorb's rule (Transfer.*): here the other senders are on
// 127.0.0.2 and at other ports of 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "common/GwTestUtil.h"
#include "platform/GwCommand.h"
#include "quorb/QuorbTftpClient.h"

namespace {

constexpr uint16_t kRrq = 1, kWrq = 2, kData = 3, kAck = 4, kError = 5;

std::string packet(uint16_t op, uint16_t n, const std::string& payload = "") {
  std::string s;
  s += static_cast<char>(op >> 8);
  s += static_cast<char>(op & 0xff);
  s += static_cast<char>(n >> 8);
  s += static_cast<char>(n & 0xff);
  return s + payload;
}
uint16_t opOf(const std::string& d) { return d.size() < 2 ? 0 : static_cast<uint16_t>((uint8_t)d[0] << 8 | (uint8_t)d[1]); }
uint16_t numOf(const std::string& d) {
  return d.size() < 4 ? 0 : static_cast<uint16_t>((uint8_t)d[2] << 8 | (uint8_t)d[3]);
}

// A UDP socket of the test's on a loopback address, at a port of the
// kernel's choice.
class UdpEnd {
 public:
  explicit UdpEnd(const char* addr = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    socklen_t l = sizeof a;
    if (::bind(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<struct sockaddr*>(&a), &l) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~UdpEnd() { ::close(fd_); }
  UdpEnd(const UdpEnd&) = delete;
  UdpEnd& operator=(const UdpEnd&) = delete;
  uint16_t port() const { return port_; }
  // The next datagram within ms (scaled); false when none came.
  bool recv(std::string* data, struct sockaddr_in* from, int ms) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, gwtest::scaledMs(ms)) != 1) return false;
    char buf[1024];
    struct sockaddr_in f {};
    socklen_t l = sizeof f;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&f), &l);
    if (n < 0) return false;
    data->assign(buf, static_cast<size_t>(n));
    if (from) *from = f;
    return true;
  }
  // Nothing comes within ms (not scaled: a short look).
  bool quietFor(int ms) {
    struct pollfd p = {fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }
  void send(const std::string& d, const struct sockaddr_in& to) {
    (void)::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const struct sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// One run of the client in a thread of its own.
class ClientRun {
 public:
  explicit ClientRun(std::vector<std::string> args) {
    thread_ = std::thread([this, args] {
      GwCmdOptions opt;
      opt.timeoutMs = gwtest::scaledMs(60000);
      gwRunCommand(gwtest::programArgv(quorbtest::tftpClientBuilt(), args), &res_, opt);
    });
  }
  ~ClientRun() { join(); }
  ClientRun(const ClientRun&) = delete;
  ClientRun& operator=(const ClientRun&) = delete;
  const GwCmdResult& join() {
    if (thread_.joinable()) thread_.join();
    return res_;
  }

 private:
  std::thread thread_;
  GwCmdResult res_;
};

std::string blockOf(const std::string& file, uint32_t n) {
  size_t at = static_cast<size_t>(n - 1) * 512;
  return at >= file.size() ? "" : file.substr(at, 512);
}

// Bytes that differ from block to block.
std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += static_cast<char>('a' + (i * 7 + i / 512) % 26);
  return s;
}

class TftpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(quorbtest::tftpClientBuilt().c_str(), X_OK), 0) << "build the target quorb_tftp";
    srvAddr.sin_family = AF_INET;
    srvAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    srvAddr.sin_port = htons(server.port());
  }
  std::string local(const std::string& name = "local") const { return tmp.path + "/" + name; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(server.port()); }
  // The client's command line: short waits, so that a lost datagram costs little.
  std::vector<std::string> args(bool get, const std::string& remote = "pkg/f.tgz", int waitMs = 300, int tries = 3) {
    return {get ? "-g" : "-p", "-l", local(), "-r", remote, "-w", std::to_string(gwtest::scaledMs(waitMs)), "-n",
            std::to_string(tries), hostPort()};
  }
  // The request, and the client's address it came from.
  void expectRequest(uint16_t op, const std::string& remote, struct sockaddr_in* client) {
    std::string d;
    ASSERT_TRUE(server.recv(&d, client, 10000)) << "no request";
    EXPECT_EQ(d, packet(op, 0).substr(0, 2) + remote + std::string("\0octet\0", 7));
  }
  // Serves file as the download from the transfer socket xfer, as a
  // server does: each block sent until its acknowledgement comes, an older
  // acknowledgement (the client's own retry while the next block was on
  // its way) passed over and never answered with a second block; false when
  // the acknowledgement due did not come. *repeats (when given) counts the
  // older acknowledgements.
  bool serve(UdpEnd* xfer, const struct sockaddr_in& client, const std::string& file, uint32_t from = 1,
             int* repeats = nullptr) {
    for (uint32_t n = from;; n++) {
      const std::string block = blockOf(file, n);
      xfer->send(packet(kData, static_cast<uint16_t>(n), block), client);
      for (std::string d;;) {
        if (!xfer->recv(&d, nullptr, 10000)) return false;
        if (d == packet(kAck, static_cast<uint16_t>(n))) break;
        if (d != packet(kAck, static_cast<uint16_t>(n - 1))) return false;
        if (repeats) ++*repeats;
      }
      if (block.size() < 512) return true;
    }
  }
  // Takes the upload into *got through xfer, as a server does: each block
  // acknowledged in turn, the block before it when it comes again (its
  // acknowledgement late or lost) acknowledged again and taken once; false
  // on anything else. *repeats (when given) counts the blocks that came
  // again.
  bool take(UdpEnd* xfer, const struct sockaddr_in& client, std::string* got, uint16_t from = 1,
            int* repeats = nullptr) {
    for (uint16_t n = from, first = 1;; n++, first = 0) {
      std::string d;
      for (;;) {
        if (!xfer->recv(&d, nullptr, 10000) || opOf(d) != kData) return false;
        if (numOf(d) == n) break;
        // Only a block taken already comes again (past 65535 the block
        // before 1 is 0).
        if (first || numOf(d) != static_cast<uint16_t>(n - 1)) return false;
        xfer->send(packet(kAck, numOf(d)), client);
        if (repeats) ++*repeats;
      }
      *got += d.substr(4);
      xfer->send(packet(kAck, n), client);
      if (d.size() - 4 < 512) return true;
    }
  }

  gwtest::TempDir tmp{"tftpc_"};
  // The file downloaded, then uploaded, whole: exit 0 and the bytes as
  // sent each way (compared whole, so that a large file's difference is
  // not printed). The client waits waitMs for each answer, tries times.
  void wholeBothWays(const std::string& file, int waitMs = 300, int tries = 3) {
    {
      ::unlink(local().c_str());
      ClientRun run(args(true, "pkg/f.tgz", waitMs, tries));
      struct sockaddr_in client {};
      expectRequest(kRrq, "pkg/f.tgz", &client);
      UdpEnd xfer;
      EXPECT_TRUE(serve(&xfer, client, file));
      const GwCmdResult& r = run.join();
      EXPECT_TRUE(r.ok()) << r.exitStatus << " " << r.output;
      EXPECT_TRUE(gwtest::readFile(local()) == file);
    }
    {
      gwtest::writeFile(local(), file);
      ClientRun run(args(false, "up/x", waitMs, tries));
      struct sockaddr_in client {};
      expectRequest(kWrq, "up/x", &client);
      UdpEnd xfer;
      xfer.send(packet(kAck, 0), client);
      std::string got;
      EXPECT_TRUE(take(&xfer, client, &got));
      const GwCmdResult& r = run.join();
      EXPECT_TRUE(r.ok()) << r.exitStatus << " " << r.output;
      EXPECT_TRUE(got == file);
    }
  }

  UdpEnd server;
  struct sockaddr_in srvAddr {};
};

// Whole files of every size against the block size, both ways: exit 0, the
// bytes as sent (an exact multiple of 512 ends with an empty block).
TEST_F(TftpClient, DownloadsAndUploadsWholeFilesOfEverySize) {
  for (size_t size : {0, 1, 511, 512, 1024, 1500}) {
    SCOPED_TRACE(size);
    const std::string file = pattern(size);
    wholeBothWays(file);
  }
}

// The first answer from the server's address fixes the server's port; a
// datagram of any other sender, before or after, is never taken: it is
// answered with error 5 "unknown transfer ID" (an error is not answered)
// and the transfer goes on with the server's, whole. Only the answer due
// fixes the port: before it, a datagram of another opcode from another
// port of the server's address is a stray too. Downloads and uploads.
TEST_F(TftpClient, TakesDatagramsOnlyFromTheServersAddressAndPort) {
  enum class From { OtherHost, OtherPortOfTheServer };
  struct Case {
    const char* what;
    bool get;
    bool afterFirst;  // the stray comes after the server's first answer
    From from;
    bool strayIsError;
    bool otherOpcode = false;  // the stray sends the opcode not due (an acknowledgement to a download)
  } cases[] = {
      {"download, another host before the server", true, false, From::OtherHost, false},
      {"download, another host after the first block", true, true, From::OtherHost, false},
      {"download, another port of the server's after the first block", true, true, From::OtherPortOfTheServer, false},
      {"download, an error of another host", true, false, From::OtherHost, true},
      {"download, an acknowledgement from another port of the server's before the server", true, false,
       From::OtherPortOfTheServer, false, true},
      {"upload, another host before the server", false, false, From::OtherHost, false},
      {"upload, another host after the first acknowledgement", false, true, From::OtherHost, false},
      {"upload, another port of the server's after the first acknowledgement", false, true,
       From::OtherPortOfTheServer, false},
      {"upload, a data block from another port of the server's before the server", false, false,
       From::OtherPortOfTheServer, false, true},
  };
  const std::string file = pattern(1300), forged = "FORGED by another sender";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.get) ::unlink(local().c_str());
    else gwtest::writeFile(local(), file);
    ClientRun run(args(c.get, c.get ? "pkg/f.tgz" : "up/x", 2000));
    struct sockaddr_in client {};
    expectRequest(c.get ? kRrq : kWrq, c.get ? "pkg/f.tgz" : "up/x", &client);
    UdpEnd stray(c.from == From::OtherHost ? "127.0.0.2" : "127.0.0.1");
    UdpEnd xfer;
    // What the stray sends: the datagram the client waits for next.
    auto strike = [&](uint16_t n) {
      const std::string d = c.strayIsError           ? packet(kError, 0, "stop\0")
                            : c.get != c.otherOpcode ? packet(kData, c.get ? n : 1, forged)
                                                     : packet(kAck, n);
      stray.send(d, client);
      std::string answer;
      if (c.strayIsError) {
        EXPECT_TRUE(stray.quietFor(300)) << "an error was answered";
        return;
      }
      ASSERT_TRUE(stray.recv(&answer, nullptr, 5000)) << "no answer to the stray datagram";
      EXPECT_EQ(answer, packet(kError, 5, std::string("unknown transfer ID\0", 20)));
      EXPECT_TRUE(stray.quietFor(100));
    };
    std::string got;
    if (c.get) {
      if (!c.afterFirst) strike(1);
      if (c.afterFirst) {
        xfer.send(packet(kData, 1, blockOf(file, 1)), client);
        std::string d;
        ASSERT_TRUE(xfer.recv(&d, nullptr, 5000));
        EXPECT_EQ(d, packet(kAck, 1));
        strike(2);
      }
      EXPECT_TRUE(serve(&xfer, client, file, c.afterFirst ? 2 : 1));
    } else {
      if (!c.afterFirst) strike(0);
      xfer.send(packet(kAck, 0), client);
      if (c.afterFirst) {
        std::string d;
        ASSERT_TRUE(xfer.recv(&d, nullptr, 5000));
        EXPECT_EQ(d, packet(kData, 1, blockOf(file, 1)));
        got += d.substr(4);
        strike(1);
        xfer.send(packet(kAck, 1), client);
      }
      EXPECT_TRUE(take(&xfer, client, &got, c.afterFirst ? 2 : 1));
      EXPECT_TRUE(stray.quietFor(100)) << "the stray got some of the upload";
    }
    const GwCmdResult& r = run.join();
    EXPECT_TRUE(r.ok()) << r.exitStatus << " " << r.output;
    EXPECT_EQ(c.get ? gwtest::readFile(local()) : got, file);
    EXPECT_NE(r.output.find("1 datagram(s) of other senders dropped"), std::string::npos) << r.output;
  }
}

// A datagram that gets no answer in time is sent again, at most -n times
// in all; then, or at the limit of the whole transfer (-t), the client
// gives up with status 1 and a download's file left empty. The server's
// repeated block is acknowledged again; an upload's block repeated when its
// acknowledgement is late.
TEST_F(TftpClient, RetriesWithinItsLimitsThenFails) {
  const std::string file = pattern(700);
  {
    SCOPED_TRACE("no answer at all");
    gwtest::writeFile(local(), "an older file");
    ClientRun run(args(true, "pkg/f.tgz", 200, 3));
    int requests = 0;
    for (std::string d; requests < 3 && server.recv(&d, nullptr, 3000);) requests += opOf(d) == kRrq;
    const GwCmdResult& r = run.join();
    EXPECT_TRUE(server.quietFor(100)) << "a request past the tries";
    EXPECT_EQ(r.exitStatus, 1) << r.output;
    EXPECT_EQ(requests, 3);
    EXPECT_NE(r.output.find("no answer from the server after 3 tries"), std::string::npos) << r.output;
    EXPECT_EQ(gwtest::readFile(local()), "");
  }
  {
    SCOPED_TRACE("the first request lost, a block repeated");
    ::unlink(local().c_str());
    ClientRun run(args(true, "pkg/f.tgz", 300, 3));
    struct sockaddr_in client {};
    expectRequest(kRrq, "pkg/f.tgz", &client);
    expectRequest(kRrq, "pkg/f.tgz", &client);  // sent again: the first is taken as lost
    UdpEnd xfer;
    xfer.send(packet(kData, 1, blockOf(file, 1)), client);
    std::string d;
    ASSERT_TRUE(xfer.recv(&d, nullptr, 5000));
    EXPECT_EQ(d, packet(kAck, 1));
    xfer.send(packet(kData, 1, blockOf(file, 1)), client);  // as if the acknowledgement were lost
    ASSERT_TRUE(xfer.recv(&d, nullptr, 5000));
    EXPECT_EQ(d, packet(kAck, 1));
    EXPECT_TRUE(serve(&xfer, client, file, 2));
    const GwCmdResult& r = run.join();
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_EQ(gwtest::readFile(local()), file);
  }
  {
    SCOPED_TRACE("an upload's block sent again");
    gwtest::writeFile(local(), file);
    ClientRun run(args(false, "up/x", 1000, 3));
    struct sockaddr_in client {};
    expectRequest(kWrq, "up/x", &client);
    UdpEnd xfer;
    xfer.send(packet(kAck, 0), client);
    std::string d1, d2, d3;
    ASSERT_TRUE(xfer.recv(&d1, nullptr, 5000));
    ASSERT_TRUE(xfer.recv(&d2, nullptr, 5000));  // not acknowledged: sent again
    EXPECT_EQ(d1, packet(kData, 1, blockOf(file, 1)));
    EXPECT_EQ(d2, d1);
    xfer.send(packet(kAck, 1), client);
    xfer.send(packet(kAck, 1), client);  // a repeated acknowledgement gets no second block 2
    ASSERT_TRUE(xfer.recv(&d3, nullptr, 5000));
    EXPECT_EQ(d3, packet(kData, 2, blockOf(file, 2)));
    // A second block 2 would come at once; the client's own resend only
    // after its wait.
    EXPECT_TRUE(xfer.quietFor(200)) << "block 2 sent again for the repeated acknowledgement";
    xfer.send(packet(kAck, 2), client);  // the last block (700 bytes in all)
    const std::string got = blockOf(file, 1) + d3.substr(4);
    const GwCmdResult& r = run.join();
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_EQ(got, file);
  }
  {
    // With a long wait, only an acknowledgement sent again at once for the
    // repeated block (not the client's own retry) comes within a second.
    SCOPED_TRACE("the server's block repeated, acknowledged again at once");
    ::unlink(local().c_str());
    ClientRun run(args(true, "pkg/f.tgz", 5000, 3));
    struct sockaddr_in client {};
    expectRequest(kRrq, "pkg/f.tgz", &client);
    UdpEnd xfer;
    std::string d;
    for (int i = 0; i < 2; i++) {
      xfer.send(packet(kData, 1, blockOf(file, 1)), client);
      ASSERT_TRUE(xfer.recv(&d, nullptr, 1000)) << "no acknowledgement within 1 s, send " << i;
      EXPECT_EQ(d, packet(kAck, 1));
    }
    EXPECT_TRUE(serve(&xfer, client, file, 2));
    const GwCmdResult& r = run.join();
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_EQ(gwtest::readFile(local()), file);  // block 1 taken once
  }
  {
    // A server that acknowledges block 1 again for block 2 and never block
    // 2: the upload fails, its last block never acknowledged.
    SCOPED_TRACE("an upload whose last block is answered by the older acknowledgement");
    gwtest::writeFile(local(), file);
    ClientRun run(args(false, "up/x", 200, 2));
    struct sockaddr_in client {};
    expectRequest(kWrq, "up/x", &client);
    UdpEnd xfer;
    xfer.send(packet(kAck, 0), client);
    int block2 = 0;
    for (std::string d; xfer.recv(&d, nullptr, 3000);) {
      if (opOf(d) == kData) xfer.send(packet(kAck, 1), client);
      block2 += d == packet(kData, 2, blockOf(file, 2));
    }
    const GwCmdResult& r = run.join();
    EXPECT_EQ(r.exitStatus, 1) << r.output;
    EXPECT_EQ(block2, 2) << "block 2 not sent its tries";
    EXPECT_NE(r.output.find("no answer from the server after 2 tries"), std::string::npos) << r.output;
  }
  {
    // Block 2 as a datagram longer than any of the protocol (600 bytes of
    // data): never taken as a block of 512, the transfer ends.
    SCOPED_TRACE("a datagram longer than a block");
    ::unlink(local().c_str());
    ClientRun run(args(true, "pkg/f.tgz", 300, 3));
    struct sockaddr_in client {};
    expectRequest(kRrq, "pkg/f.tgz", &client);
    UdpEnd xfer;
    const std::string big = pattern(1200);
    xfer.send(packet(kData, 1, blockOf(big, 1)), client);
    std::string d;
    ASSERT_TRUE(xfer.recv(&d, nullptr, 5000));
    EXPECT_EQ(d, packet(kAck, 1));
    xfer.send(packet(kData, 2, big.substr(512, 600)), client);
    std::vector<std::string> after;
    while (xfer.recv(&d, nullptr, 2000)) after.push_back(d);
    const GwCmdResult& r = run.join();
    EXPECT_EQ(r.exitStatus, 1) << r.output;
    for (const std::string& a : after) EXPECT_NE(a, packet(kAck, 2)) << "the long datagram taken as block 2";
    EXPECT_NE(r.output.find("a datagram longer than 516 bytes from the server"), std::string::npos) << r.output;
    EXPECT_EQ(gwtest::readFile(local()), "");
  }
  {
    SCOPED_TRACE("the server stops after the first block");
    ::unlink(local().c_str());
    ClientRun run(args(true, "pkg/f.tgz", 200, 2));
    struct sockaddr_in client {};
    expectRequest(kRrq, "pkg/f.tgz", &client);
    UdpEnd xfer;
    xfer.send(packet(kData, 1, blockOf(file, 1)), client);
    const GwCmdResult& r = run.join();
    EXPECT_EQ(r.exitStatus, 1) << r.output;
    EXPECT_EQ(gwtest::readFile(local()), "") << "a part of the file left as if it were whole";
  }
  {
    SCOPED_TRACE("the limit of the whole transfer");
    ::unlink(local().c_str());
    ClientRun run({"-g", "-l", local(), "-r", "pkg/f.tgz", "-w", "60000", "-n", "100", "-t", "1", hostPort()});
    const GwCmdResult& r = run.join();
    EXPECT_EQ(r.exitStatus, 1) << r.output;
    EXPECT_NE(r.output.find("time limit of 1 s reached"), std::string::npos) << r.output;
  }
}

// The server's error ends the transfer (status 1, its text told with
// anything but printable ASCII as '?', so that it cannot forge or hide a
// line of the output, the file left empty); a wrong command line is
// status 2 and sends nothing; the local file is never a link followed.
TEST_F(TftpClient, ServerErrorsAndWrongCommandLinesFail) {
  const struct {
    uint16_t code;
    std::string text, told;
  } errors[] = {
      {1, "File not found", "server error 1: File not found\n"},
      {2, "denied\x1b[2K\rquorb_tftp: ok\nx", "server error 2: denied?[2K?quorb_tftp: ok?x\n"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.told);
    gwtest::writeFile(local(), "an older file");
    ClientRun run(args(true));
    struct sockaddr_in client {};
    expectRequest(kRrq, "pkg/f.tgz", &client);
    UdpEnd xfer;
    xfer.send(packet(kError, e.code, e.text + std::string(1, '\0')), client);
    const GwCmdResult& r = run.join();
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.output.find(e.told), std::string::npos) << r.output;
    EXPECT_EQ(gwtest::readFile(local()), "");
  }
  const std::string hp = hostPort();
  const std::vector<std::vector<std::string>> wrong = {
      {"-l", local(), "-r", "f", hp},                    // neither -g nor -p
      {"-g", "-p", "-l", local(), "-r", "f", hp},        // both
      {"-g", "-r", "f", hp},                             // no local file
      {"-g", "-l", local(), hp},                         // no remote file
      {"-g", "-l", local(), "-r", "f"},                  // no server
      {"-g", "-l", local(), "-r", "f", "127.0.0.1:0"},   // port 0
      {"-g", "-l", local(), "-r", "f", "-b", "1024", hp}, // no block size but 512
      {"-g", "-l", local(), "-r", "f", "-n", "0", hp},
  };
  for (const auto& a : wrong) {
    ClientRun run(a);
    const GwCmdResult& r = run.join();
    EXPECT_EQ(r.exitStatus, 2) << r.output;
  }
  EXPECT_TRUE(server.quietFor(100)) << "a wrong command line sent a request";
  // A link at the local name: refused, its target untouched.
  const std::string target = local("target");
  gwtest::writeFile(target, "kept");
  ::unlink(local().c_str());
  ASSERT_EQ(::symlink(target.c_str(), local().c_str()), 0);
  ClientRun run(args(true));
  const GwCmdResult& r = run.join();
  EXPECT_EQ(r.exitStatus, 1) << r.output;
  EXPECT_EQ(gwtest::readFile(target), "kept");
  EXPECT_TRUE(server.quietFor(100));
}

}  // namespace

namespace {

// A UDP socket on the loopback address of a family at port (0: the
// kernel's choice); -1 when there is none. *port receives the port.
int loopbackUdp(int family, uint16_t* port) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_storage ss {};
  socklen_t l = family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
  if (family == AF_INET) {
    auto* a = reinterpret_cast<struct sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(*port);
  } else {
    auto* a = reinterpret_cast<struct sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(*port);
  }
  if (fd < 0 || ::bind(fd, reinterpret_cast<struct sockaddr*>(&ss), l) != 0 ||
      ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &l) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(family == AF_INET ? reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port
                                  : reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

// A server of either family, named by an address or a name: [ADDR]:PORT,
// an IPv6 address and the port as the next argument (busybox's form), a
// name and its port (localhost, served on 127.0.0.1 and ::1 at one port,
// whichever address the name gives first).
TEST_F(TftpClient, ServersOfEitherFamilyAndByName) {
  uint16_t port = 0;
  const int s4 = loopbackUdp(AF_INET, &port);
  const int s6 = loopbackUdp(AF_INET6, &port);
  ASSERT_GE(s4, 0);
  if (s6 < 0) {
    ::close(s4);
    GTEST_SKIP() << "no IPv6 loopback here, or its port is taken";
  }
  const std::string p = std::to_string(port), file = pattern(600);
  const std::vector<std::vector<std::string>> cases = {{"[::1]:" + p}, {"::1", p}, {"localhost:" + p}};
  for (const auto& where : cases) {
    SCOPED_TRACE(where[0]);
    ::unlink(local().c_str());
    std::vector<std::string> argv = {"-g", "-l", local(), "-r", "f", "-w", std::to_string(gwtest::scaledMs(2000))};
    argv.insert(argv.end(), where.begin(), where.end());
    ClientRun run(argv);
    // The request on either socket; the blocks from another of its family.
    struct pollfd ps[2] = {{s4, POLLIN, 0}, {s6, POLLIN, 0}};
    ASSERT_GE(::poll(ps, 2, gwtest::scaledMs(10000)), 1);
    const int at = (ps[0].revents & POLLIN) ? s4 : s6;
    char buf[600];
    struct sockaddr_storage client {};
    socklen_t cl = sizeof client;
    ASSERT_GT(::recvfrom(at, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&client), &cl), 0);
    if (where[0][0] == '[' || where[0][0] == ':') {
      EXPECT_EQ(at, s6);
    }
    uint16_t any = 0;
    const int x = loopbackUdp(at == s4 ? AF_INET : AF_INET6, &any);
    ASSERT_GE(x, 0);
    for (uint16_t n = 1; n <= 2; n++) {
      const std::string d = packet(kData, n, blockOf(file, n));
      ::sendto(x, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr*>(&client), cl);
      struct pollfd q = {x, POLLIN, 0};
      ASSERT_EQ(::poll(&q, 1, gwtest::scaledMs(10000)), 1);
      ASSERT_EQ(::recv(x, buf, sizeof buf, 0), 4);
      EXPECT_EQ(std::string(buf, 4), packet(kAck, n));
    }
    ::close(x);
    const GwCmdResult& r = run.join();
    EXPECT_TRUE(r.ok()) << r.exitStatus << " " << r.output;
    EXPECT_EQ(gwtest::readFile(local()), file);
  }
  ::close(s4);
  ::close(s6);
}

// A server over IPv6 but ::1 is refused before anything is sent (a local
// user can send IPv6 datagrams from any address: Tools.TftpOverIPv6...),
// the local file untouched; an IPv4-mapped address is the IPv4 server it
// names, here the test's on 127.0.0.1.
TEST_F(TftpClient, RefusesServersOverIPv6ButLoopback) {
  const std::string p = std::to_string(server.port()), file = pattern(700);
  const struct {
    std::vector<std::string> where;
    const char* refused;  // null: served
  } cases[] = {
      {{"[fd80::2]:" + p}, "[fd80::2]:"},
      {{"2001:db8::5", p}, "[2001:db8::5]:"},
      {{"[fe80::2%lo]:" + p}, "[fe80::2]:"},
      {{"[::ffff:127.0.0.1]:" + p}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where[0]);
    gwtest::writeFile(local(), "an older file");
    std::vector<std::string> argv = {"-g", "-l", local(), "-r", "pkg/f.tgz", "-w", std::to_string(gwtest::scaledMs(2000))};
    argv.insert(argv.end(), c.where.begin(), c.where.end());
    ClientRun run(argv);
    if (c.refused) {
      const GwCmdResult& r = run.join();
      EXPECT_EQ(r.exitStatus, 1) << r.output;
      EXPECT_NE(r.output.find(std::string(c.refused) + p + " refused: a tftp server over IPv6"), std::string::npos)
          << r.output;
      EXPECT_EQ(gwtest::readFile(local()), "an older file");
      continue;
    }
    struct sockaddr_in client {};
    expectRequest(kRrq, "pkg/f.tgz", &client);
    UdpEnd xfer;
    EXPECT_TRUE(serve(&xfer, client, file));
    const GwCmdResult& r = run.join();
    EXPECT_TRUE(r.ok()) << r.exitStatus << " " << r.output;
    EXPECT_EQ(gwtest::readFile(local()), file);
  }
}

// Past block 65535 the numbers go on from 0, as busybox tftp and the
// common servers count: a file of 65537 blocks and more, both ways. The
// client waits and tries as quorb runs it (1 s, 6 tries): over 65537
// exchanges a busy machine is sure to keep the test's server from an
// answer for longer than a short wait now and then, and the blocks and
// acknowledgements sent again for it are taken as a server takes them.
TEST_F(TftpClient, BlockNumbersWrapFrom65535To0) {
  GW_SKIP_UNDER_EMULATOR("65537 exchanges take minutes there");
  const std::string file = pattern(65537 * 512 + 100);
  wholeBothWays(file, 1000, 6);
}

}  // namespace
