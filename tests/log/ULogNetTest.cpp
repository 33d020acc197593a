// The network log against a UDP collector on 127.0.0.1: exact datagram
// bytes, the datagram cap, the send-failure record, set-up and receive.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "ULogTestUtil.h"

using namespace ulogtest;

namespace {

// Runs the network log against a real UDP socket on loopback: SetUp binds a collector on a port
// the kernel picks, a test points the log at that port, and receive() hands back one datagram for
// comparison byte by byte. Datagrams wait in the collector's socket buffer, so one thread can log
// first and read afterwards. What the log writes to its file is compared beside the datagrams,
// through logText().
class NetLog : public LogFixture {
 protected:
  // Stays -1 until socket() succeeds. GoogleTest runs TearDown even after a failed ASSERT in
  // SetUp, so TearDown tests for it before closing.
  int collector = -1;
  int port = 0;

  void SetUp() override {
    LogFixture::SetUp();
    collector = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(collector, 0);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(collector, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // The address was bound with port 0, so the real port is known only after this call.
    ASSERT_EQ(::getsockname(collector, reinterpret_cast<struct sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    int big = 1 << 20;
    ::setsockopt(collector, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  void TearDown() override {
    if (collector >= 0) ::close(collector);
    LogFixture::TearDown();
  }
  // One datagram, or "" after a bounded wait (waitMs, scaled).
  std::string receive(int fd = -1, int waitMs = 2000) {
    if (fd < 0) fd = collector;
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, gwtest::scaledMs(waitMs)) != 1) return "";
    // Larger than any UDP payload over IPv4 (65507 bytes), so recv cannot cut a datagram and the
    // size a test sees is the size that was sent.
    std::vector<char> buf(200000);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : "";
  }
  // Expected name field: the text, then NULs up to kULogNameField bytes. The text must not be
  // longer than the field, or the result would grow past it.
  static std::string nameField(const std::string& text) {
    std::string f(kULogNameField, '\0');
    f.replace(0, text.size(), text);
    return f;
  }
};

TEST_F(NetLog, DatagramCarriesNameFieldAndLine) {
  logNetSock = uLogNetEstablishClient("127.0.0.1", port);
  ASSERT_GT(logNetSock, 0);
  logLev = LOG_INFO | ulog::NET | ulog::SEQNO;
  EXPECT_EQ(uLogGen(LOG_INFO, __FILE__, __LINE__, "[main] hello %d", 7), 1);
  EXPECT_EQ(receive(), nameField("log/AKESTO0.netlog") + "[1] 13:45:07.0421 INF [main] hello 7\n");

  // A long block name is cut to 79 characters; byte 79 is NUL.
  std::string longName(200, 'B');
  std::snprintf(blkName, sizeof blkName, "%s", longName.c_str());
  uLogGen(LOG_WARN, __FILE__, __LINE__, "x");
  std::string d = receive();
  ASSERT_GE(d.size(), static_cast<size_t>(kULogNameField));
  // "log/" and the first B's fill all but the last byte of the field; the ".netlog" ending seen
  // above is lost to the cut.
  EXPECT_EQ(d.substr(0, kULogNameField), ("log/" + longName).substr(0, kULogNameField - 1) + '\0');
  EXPECT_EQ(d.substr(kULogNameField), "[2] 13:45:07.0421 WAR x\n");
}

TEST_F(NetLog, LongLineIsCappedToOneDatagramWhileTheFileKeepsItWhole) {
  logNetSock = uLogNetEstablishClient("127.0.0.1", port);
  ASSERT_GT(logNetSock, 0);
  // The NET bit is not set here, yet a datagram is expected: an open logNetSock is enough for the
  // line to be sent.
  logLev = LOG_INFO | ulog::FILE;
  std::string big(200000, 'q');
  EXPECT_EQ(uLogGen(LOG_INFO, __FILE__, __LINE__, "%s", big.c_str()), 1);
  std::string d = receive();
  ASSERT_EQ(d.size(), static_cast<size_t>(kULogMaxDatagram));
  std::string line = logText();
  // The file's line has a bound too, set by the log's buffer and not by the 200000 characters
  // passed in. The datagram is the name field followed by the start of this same line, so its end,
  // newline included, is missing.
  EXPECT_EQ(line.size(), static_cast<size_t>(kULogBufLen - 3 - kULogNameField));
  EXPECT_EQ(d, nameField("log/AKESTO0.netlog") + line.substr(0, kULogMaxDatagram - kULogNameField));
}

TEST_F(NetLog, SendFailureIsRecordedInTheLogFile) {
  const std::string name = "13:45:07.0421 CRI log/AKESTO0.netlog\n";
  const std::string err = "13:45:07.0421 CRI ERROR sendto : Socket operation on non-socket\n";
  struct Case {
    uint32_t lev;
    std::string file;
    // The error line is expected twice on an output whose own bit is set. With FILE off, the file
    // still gets the name and the error once, but not the line itself.
    std::string tty;
  } cases[] = {
      {LOG_INFO | ulog::NET, name + err, ""},
      {LOG_INFO | ulog::NET | ulog::TTY, name + err, "13:45:07.0421 INF line\n" + name + err + err},
      {LOG_INFO | ulog::NET | ulog::FILE, "13:45:07.0421 INF line\n" + name + err + err, ""},
  };
  // A valid descriptor that is no socket makes sendto fail with ENOTSOCK each time, whatever the
  // state of the network.
  int notSocket = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(notSocket, 0);
  for (const auto& c : cases) {
    ::unlink(logPath().c_str());
    logLev = c.lev;
    logNetSock = notSocket;
    std::string out = captureStdout([] { EXPECT_EQ(uLogGen(LOG_INFO, __FILE__, __LINE__, "line"), 1); });
    EXPECT_EQ(logText(), c.file);
    EXPECT_EQ(out, c.tty);
    EXPECT_EQ(logLev.load(), c.lev);  // FILE back to what it was
    // A failed send neither closes nor clears the socket, so later lines would try it again.
    EXPECT_EQ(logNetSock, notSocket);
  }
  // Cleared before the descriptor is closed, so that no later log line is sent to a closed or
  // reused number.
  logNetSock = 0;
  ::close(notSocket);
}

TEST_F(NetLog, FailedSendOfAShortRecordReadsOnlyItsBytes) {
  int notSocket = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(notSocket, 0);
  logLev = LOG_INFO | ulog::FILE;
  // Exactly 4 bytes on the heap, so that a read past them is one a memory checker such as ASan can
  // report.
  std::unique_ptr<char[]> rec(new char[4]);
  std::memcpy(rec.get(), "pong", 4);  // no terminator, shorter than the name field
  EXPECT_EQ(uLogNetSend(notSocket, rec.get(), 4), 1);
  EXPECT_EQ(logText(), "13:45:07.0421 CRI pong\n"
                       "13:45:07.0421 CRI ERROR sendto : Socket operation on non-socket\n"
                       "13:45:07.0421 CRI ERROR sendto : Socket operation on non-socket\n");
  ::close(notSocket);
}

TEST_F(NetLog, ClientSetUp) {
  logLev = LOG_INFO | LOG_CRIT | ulog::FILE;
  // A dotted address is used as it is, with or without a host entry.
  int fd = uLogNetEstablishClient("127.1.2.3", port);
  EXPECT_GT(fd, 0);
  if (fd > 0) ::close(fd);
  // A name is resolved.
  fd = uLogNetEstablishClient("localhost", port);
  ASSERT_GT(fd, 0);
  logNetSock = fd;
  uLogGen(LOG_INFO, __FILE__, __LINE__, "via name");
  EXPECT_NE(receive().find("INF via name\n"), std::string::npos);
  logNetSock = 0;
  ::close(fd);
  // No host, or one that does not resolve: -1 and a line.
  EXPECT_EQ(uLogNetEstablishClient("", port), -1);
  // The two dots make an empty label, which no valid host name has, so the lookup fails without
  // depending on a name server.
  EXPECT_EQ(uLogNetEstablishClient("no..such.host", port), -1);
  std::string text = logText();
  EXPECT_NE(text.find(" INF uLogNetEstablishClient(remotePort=" + std::to_string(port) + ") Ok\n"),
            std::string::npos);
  EXPECT_NE(text.find(" CRI ERROR [] gethostbyname : ["), std::string::npos) << text;
  EXPECT_NE(text.find(" CRI ERROR [no..such.host] gethostbyname : ["), std::string::npos) << text;
}

TEST_F(NetLog, ReceiveTakesOnlyTheConfiguredCollectorAsDestination) {
  std::snprintf(destAddr, sizeof destAddr, "127.0.0.1");
  logLev = LOG_INFO | ulog::FILE;
  ::setenv("GW_HOSTNAME", "localhost", 1);
  // Port 0 again: the kernel picks it and getsockname below reads it. GW_HOSTNAME is set just for
  // this call.
  int server = uLogNetEstablishServer(0);
  ::unsetenv("GW_HOSTNAME");
  ASSERT_GT(server, 0);
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(server, reinterpret_cast<struct sockaddr*>(&a), &len), 0);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Another sender on the loopback network, not the collector's address.
  int stranger = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(stranger, 0);
  struct sockaddr_in s;
  std::memset(&s, 0, sizeof s);
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
  ASSERT_EQ(::bind(stranger, reinterpret_cast<struct sockaddr*>(&s), sizeof s), 0);
  struct Step {
    int from;
    const char* text;
    const char* taken;  // what the buffer holds afterwards
  } steps[] = {
      {collector, "ping", "ping"},
      {stranger, "evil", ""},
  };
  // The order matters: the collector's ping comes first, then the stranger's datagram, which must
  // not displace it as the destination of the pong sent after the loop.
  for (const auto& st : steps) {
    SCOPED_TRACE(st.text);
    ASSERT_EQ(::sendto(st.from, st.text, 4, 0, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 4);
    char buf[64] = {0};
    struct pollfd p = {server, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, gwtest::scaledMs(2000)), 1);
    // The result is 1 for the refused datagram as well, so only the buffer tells the two cases
    // apart.
    EXPECT_EQ(uLogNetRecv(server, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, st.taken);
  }
  // The destination is still the collector.
  EXPECT_EQ(uLogNetSend(server, "pong", 4), 1);
  EXPECT_EQ(receive(), "pong");
  // Silence is the expected result, so the wait is short; the full one would be spent on each run.
  EXPECT_EQ(receive(stranger, 200), "");
  EXPECT_NE(logText().find("ERROR recvfrom : datagram from 127.0.0.2:"), std::string::npos) << logText();
  // Nothing to receive: still 1.
  char buf[64];
  EXPECT_EQ(uLogNetRecv(server, buf, sizeof buf), 1);
  ::close(stranger);
  ::close(server);
}

TEST_F(NetLog, NetworkOnlyLines) {
  std::snprintf(destAddr, sizeof destAddr, "127.0.0.1");
  destPort = port;
  logLev = LOG_INFO | ulog::FILE;
  instId = 3;
  EXPECT_EQ(uLogNetGen("mylog", "value=%d", 5), 1);  // sets up the client itself
  EXPECT_GT(logNetSock, 0);
  EXPECT_EQ(uLogNetGen("mylog", "again"), 1);
  std::string d1 = receive(), d2 = receive();
  ASSERT_GT(d1.size(), static_cast<size_t>(kULogNameField));
  EXPECT_EQ(d1.substr(0, kULogNameField), nameField("mylog"));
  unsigned s1 = 0, s2 = 0;
  char rest1[64] = {0}, rest2[64] = {0};
  // The scan starts behind the name field because its NULs would end the string. A result of 2
  // means the fixed text between number and message matched too; %63 leaves room for the
  // terminator in 64 bytes.
  ASSERT_EQ(std::sscanf(d1.c_str() + kULogNameField, "[%u] 0305 13:45:07.0421 AKESTO 3 %63[^\n]", &s1, rest1), 2) << d1;
  ASSERT_EQ(std::sscanf(d2.c_str() + kULogNameField, "[%u] 0305 13:45:07.0421 AKESTO 3 %63[^\n]", &s2, rest2), 2) << d2;
  EXPECT_STREQ(rest1, "value=5");
  EXPECT_STREQ(rest2, "again");
  // Only the step between the two lines is checked, so the test does not depend on where the
  // numbering starts.
  EXPECT_EQ(s2, s1 + 1);
  EXPECT_EQ(d2.back(), '\n');
  // Nothing went to the file but the set-up line.
  EXPECT_EQ(logText(), "13:45:07.0421 INF uLogNetEstablishClient(remotePort=" + std::to_string(port) + ") Ok\n");
}

}  // namespace
