// Socket options, address texts and host-name resolution. Only loopback
// sockets and the interface lo; no name here needs the name server (a label
// longer than 63 characters is refused before any query is sent).
#include "world/SkUtilNet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/GwLogCapture.h"
#include "common/GwTwoThreads.h"
#include "common/GwTestUtil.h"
#include "log/ULog.h"
#include "log/ULogState.h"
#include "platform/GwPath.h"

namespace {

using gwtest::readFile;

// Starts from -1 so that a query the system refuses does not look like a plain 0 or 1 in an exact
// comparison, such as the one on IPV6_V6ONLY.
int intOpt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof(v);
  getsockopt(fd, level, opt, &v, &len);
  return v;
}

// Log lines captured in a file of a temporary root.
class SkUtilNetTest : public ::testing::Test {
 protected:
  std::string root;
  gwtest::SavedLog savedLog;

  // The root comes first because the log file lives in it. An empty root ends SetUp at the
  // assertion, before gwSetRoot or the redirect can work with an empty path.
  void SetUp() override {
    root = gwtest::makeTempDir("gwsku_");
    ASSERT_FALSE(root.empty());
    gwSetRoot(root);
    savedLog.redirect(root + "/cap.log", 0x0f1f00u | ulog::FILE);
  }
  // The log is put back before the tree is removed, since cap.log lies inside that tree.
  void TearDown() override {
    savedLog.restore();
    gwSetRoot("");
    gwtest::removeTree(root);
  }
  // Reads the whole file again on each call, so it shows what has been written up to that moment.
  // Nothing empties the file during a test: a match in logged() may come from any earlier step of
  // the same test.
  std::string log() const { return readFile(root + "/cap.log"); }
  bool logged(const std::string& s) const { return log().find(s) != std::string::npos; }
};

// The field order is part of the contract: readOpts and the case table fill this struct by
// position, so a reordered field would silently swap expectations.
struct Opts {
  bool nonblock, reuse, linger0, nodelay, cloexec;
};

// Asks the kernel for the state instead of relying on the setter's return value. linger0 needs
// both parts, lingering switched on and a time of 0; a zeroed struct alone has l_onoff 0 and so
// counts as not set. O_NONBLOCK is a file status flag (F_GETFL), FD_CLOEXEC a descriptor flag
// (F_GETFD).
Opts readOpts(int fd) {
  struct linger lg {};
  socklen_t len = sizeof(lg);
  getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &len);
  return Opts{(fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, intOpt(fd, SOL_SOCKET, SO_REUSEADDR) != 0,
              lg.l_onoff != 0 && lg.l_linger == 0, intOpt(fd, IPPROTO_TCP, TCP_NODELAY) != 0,
              (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0};
}

}  // namespace

TEST_F(SkUtilNetTest, AllOptionsOnAnIPv6Socket) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  // A machine without IPv6 is no failure of the code under test, so the test is skipped there.
  if (fd < 0) GTEST_SKIP() << "no IPv6 sockets";
  ASSERT_EQ(skUtilSetTCPFd(fd, SK_FD_ALL, AF_INET6), 1) << log();
  Opts o = readOpts(fd);
  EXPECT_TRUE(o.nonblock && o.reuse && o.linger0 && o.nodelay && o.cloexec);
  EXPECT_EQ(intOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY), 1);
  // The sizes the system reports are logged, whatever it made of 2 MiB.
  EXPECT_TRUE(logged("INF fd(" + std::to_string(fd) + ") SO_SNDBUF: (")) << log();
  EXPECT_TRUE(logged("INF fd(" + std::to_string(fd) + ") SO_RCVBUF: (")) << log();
  close(fd);
}

TEST_F(SkUtilNetTest, EachBitSetsOnlyItsOption) {
  struct Case {
    int bits;
    Opts want;
  } cases[] = {
      {SK_FD_NONBLOCK, {true, false, false, false, false}},
      {SK_FD_REUSEADDR, {false, true, false, false, false}},
      {SK_FD_LINGER0, {false, false, true, false, false}},
      {SK_FD_NODELAY, {false, false, false, true, false}},
      {SK_FD_CLOEXEC, {false, false, false, false, true}},
      {SK_FD_SNDBUF | SK_FD_RCVBUF, {false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    // A new socket for each row, because options stay on a socket: with a shared one the LINGER0
    // row would still show the O_NONBLOCK of the first row. The buffer-size row expects all five
    // flags off, as sizes must not touch them.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(skUtilSetTCPFd(fd, c.bits, AF_INET), 1);
    Opts o = readOpts(fd);
    EXPECT_EQ(o.nonblock, c.want.nonblock);
    EXPECT_EQ(o.reuse, c.want.reuse);
    EXPECT_EQ(o.linger0, c.want.linger0);
    EXPECT_EQ(o.nodelay, c.want.nodelay);
    EXPECT_EQ(o.cloexec, c.want.cloexec);
    close(fd);
  }
  // skUtilSetFd knows no TCP_NODELAY.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(skUtilSetFd(fd, SK_FD_ALL), 1);
  Opts o = readOpts(fd);
  EXPECT_TRUE(o.nonblock && o.reuse && o.linger0 && o.cloexec);
  EXPECT_FALSE(o.nodelay);
  close(fd);
}

// A pipe end is a valid descriptor but no socket: fcntl works on it and setsockopt fails. With all
// bits asked for, this shows the order of the steps: non-blocking is applied, address reuse fails
// and ends the call with 0, and close-on-exec is not reached.
TEST_F(SkUtilNetTest, NoSocketStopsAtTheFirstSocketOption) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(skUtilSetTCPFd(p[0], SK_FD_ALL, AF_INET), 0);
  EXPECT_TRUE(logged("CRI ERROR: MakeReusable [")) << log();
  EXPECT_TRUE(fcntl(p[0], F_GETFL) & O_NONBLOCK);     // applied before
  EXPECT_FALSE(fcntl(p[0], F_GETFD) & FD_CLOEXEC);    // never reached
  EXPECT_EQ(skUtilSetFd(p[1], SK_FD_SNDBUF), 0);
  EXPECT_TRUE(logged("ERROR: SO_SNDBUF [")) << log();
  close(p[0]);
  close(p[1]);
}

TEST_F(SkUtilNetTest, InterfaceIndexAndFamily) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(skUtilGetIfIdx(fd, "lo"), static_cast<int>(if_nametoindex("lo")));
  // 0 can stand for failure because the system gives no interface the index 0.
  EXPECT_EQ(skUtilGetIfIdx(fd, "nosuchif0"), 0);
  EXPECT_TRUE(logged("skUtilGetIfIdx> ioctl(" + std::to_string(fd) + ") Fail. Rsn(")) << log();
  EXPECT_EQ(skUtilIsIPv6(fd), 0);
  int fd6 = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd6 >= 0) {
    EXPECT_EQ(skUtilIsIPv6(fd6), 1);
    close(fd6);
  }
  // A bad descriptor gives the same 0 as an IPv4 socket; the log line is what tells the two apart.
  EXPECT_EQ(skUtilIsIPv6(-1), 0);
  EXPECT_TRUE(logged("skUtilIsIPv6> getsockname(-1) Fail. Rsn(")) << log();
  close(fd);
}

// Addresses are written in host order and converted below, so 0x0a010203 reads as 10.1.2.3. Port 0
// leaves out the "/port" part. The verbose form puts the family number (AF_INET is 2) and the
// address in hex in front.
TEST(SkUtilNetText, IPv4Texts) {
  struct Case {
    uint32_t addr;
    uint16_t port;
    int verbose;
    const char* text;
  } cases[] = {
      {0x0a010203, 0, 0, "10.1.2.3"},
      {0x0a010203, 9096, 0, "10.1.2.3/9096"},
      {0x0a010203, 9096, 1, "2:(a010203)10.1.2.3/9096"},
      {0xffffffff, 65535, 0, "255.255.255.255/65535"},
  };
  for (const Case& c : cases) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(c.addr);
    a.sin_port = htons(c.port);
    char buf[SK_ADDR_STR_LEN];
    EXPECT_STREQ(skUtilAddrStr(&a, c.verbose, buf), c.text);
    // With no buffer given the function returns text in storage of its own; both ways must give
    // the same text.
    EXPECT_STREQ(skUtilAddrStr(&a, c.verbose, nullptr), c.text);
    sockaddr_storage st{};
    memcpy(&st, &a, sizeof(a));
    EXPECT_STREQ(skUtilStAddrStr(&st, c.verbose, buf), c.text);
  }
  // Takes the address in network order, hence the htonl, and adds no port.
  EXPECT_STREQ(skUtilIpStr(htonl(0x7f000001)), "127.0.0.1");
}

// The verbose form repeats the address as four 32-bit words in hex: fe80::1:2 ends in the groups 1
// and 2, which make the last word 00010002. Flow and scope show up in the verbose form, while the
// short one has just address and port.
TEST(SkUtilNetText, IPv6AndOtherFamilies) {
  struct Case {
    const char* addr;
    uint16_t port;
    uint32_t flow, scope;
    int verbose;
    const char* text;
  } cases[] = {
      {"::1", 0, 0, 0, 0, "::1"},
      {"::1", 80, 0, 0, 0, "::1/80"},
      {"::1", 80, 0, 0, 1, "INET6:10/Flw:0x0/::1(00000000.00000000.00000000.00000001)/P:80/Scp:0"},
      {"fe80::1:2", 9, 0, 3, 1, "INET6:10/Flw:0x0/fe80::1:2(fe800000.00000000.00000000.00010002)/P:9/Scp:3"},
  };
  for (const Case& c : cases) {
    sockaddr_storage st{};
    auto* a = reinterpret_cast<sockaddr_in6*>(&st);
    a->sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, c.addr, &a->sin6_addr), 1);
    a->sin6_port = htons(c.port);
    a->sin6_flowinfo = c.flow;
    a->sin6_scope_id = c.scope;
    EXPECT_STREQ(skUtilStAddrStr(&st, c.verbose, nullptr), c.text);
  }
  // The longest verbose text is cut to 109 characters.
  sockaddr_storage st{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&st);
  a->sin6_family = AF_INET6;
  inet_pton(AF_INET6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", &a->sin6_addr);
  // All bits set reads the same in either byte order, so no htons is needed.
  a->sin6_port = 0xffff;
  a->sin6_flowinfo = 0xffffffffu;
  a->sin6_scope_id = 0xffffffffu;
  // The full text would not fit: 24 characters up to the flow, 39 for the address, 37 for the
  // bracketed hex and 8 for the port make 108, and "/Scp:" with its number still follows.
  EXPECT_EQ(strlen(skUtilStAddrStr(&st, 1, nullptr)), static_cast<size_t>(SK_ADDR_STR_LEN - 1));
  sockaddr_storage un{};
  un.ss_family = AF_UNIX;
  // Filled beforehand, so that the empty text expected for an unsupported family cannot come from
  // a buffer that merely began empty.
  char buf[SK_ADDR_STR_LEN] = "junk";
  EXPECT_STREQ(skUtilStAddrStr(&un, 1, buf), "");
}

TEST_F(SkUtilNetTest, LocalSocketTexts) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  ASSERT_EQ(skUtilSetAddrUn("/tmp/gw.sock", &un), 1);
  char buf[SK_UN_ADDR_STR_LEN];
  EXPECT_STREQ(skUtilUnAddrStr(&un, 0, buf), "/tmp/gw.sock");
  // The verbose prefix is the family number; AF_UNIX is 1.
  EXPECT_STREQ(skUtilUnAddrStr(&un, 1, buf), "1:/tmp/gw.sock");
  std::string longPath(200, 'p');
  ASSERT_EQ(skUtilSetAddrUn(longPath.c_str(), &un), 1);
  // A path that is too long is cut, not refused: the call above still returns 1, and one byte of
  // sun_path is kept for the terminator.
  EXPECT_EQ(std::string(skUtilUnAddrStr(&un, 0, buf)), longPath.substr(0, sizeof(un.sun_path) - 1));
  // Without a caller's buffer the text is cut much earlier, at 39 characters, so long paths need a
  // buffer of SK_UN_ADDR_STR_LEN.
  EXPECT_EQ(strlen(skUtilUnAddrStr(&un, 0, nullptr)), 39u);
  EXPECT_EQ(skUtilSetAddrUn(nullptr, &un), 0);
  EXPECT_EQ(skUtilSetAddrUn("x", nullptr), 0);
  EXPECT_TRUE(logged("Invalid NULL Input for skUtilSetAddrUn()"));
}

TEST_F(SkUtilNetTest, IPv4FromHostName) {
  std::string tooLong = std::string(64, 'x') + ".invalid";
  struct Case {
    const char* host;
    int ok;
    uint32_t addr;
  } cases[] = {
      {nullptr, 1, 0},
      {"", 1, 0},
      {"127.0.0.5", 1, 0x7f000005},
      {"localhost", 1, 0x7f000001},
      {"255.255.255.255", 1, 0xffffffff},  // the failure value: looked up as a name
      {tooLong.c_str(), 0, 0x01020304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host ? c.host : "(null)");
    sockaddr_in a{};
    a.sin_addr.s_addr = htonl(0x01020304);
    a.sin_port = htons(7);
    EXPECT_EQ(skUtilSetAddrFromHostName(c.host, &a), c.ok);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), c.addr);
    EXPECT_EQ(ntohs(a.sin_port), 7);  // only the address is written
    // The family stays 0 as well, so a caller has to set it before using the address.
    EXPECT_EQ(a.sin_family, 0);
  }
  EXPECT_TRUE(logged("ERROR [" + tooLong + "] gethostbyname : [")) << log();
}

TEST_F(SkUtilNetTest, StorageFromHostName) {
  sockaddr_storage st{};
  auto* in4 = reinterpret_cast<sockaddr_in*>(&st);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&st);
  char buf[SK_ADDR_STR_LEN];

  ASSERT_EQ(skUtilSetStAddrFromHostName(AF_INET, "127.0.0.1", &st, 9096), 1);
  EXPECT_EQ(st.ss_family, AF_INET);
  EXPECT_STREQ(skUtilStAddrStr(&st, 0, buf), "127.0.0.1/9096");

  // Cleared before each new lookup, so that a family or port left by the previous one cannot
  // satisfy the checks.
  st = sockaddr_storage{};
  ASSERT_EQ(skUtilSetStAddrFromHostName(AF_INET6, nullptr, &st, 20002), 1);
  EXPECT_STREQ(skUtilStAddrStr(&st, 0, buf), "::/20002");

  st = sockaddr_storage{};
  ASSERT_EQ(skUtilSetStAddrFromHostName(AF_INET6, "::1", &st, 80), 1);
  EXPECT_EQ(in6->sin6_family, AF_INET6);
  EXPECT_STREQ(skUtilStAddrStr(&st, 0, buf), "::1/80");

  // Family 0 tries IPv6 first: a dotted IPv4 text fails there (logged) and
  // succeeds as IPv4.
  st = sockaddr_storage{};
  ASSERT_EQ(skUtilSetStAddrFromHostName(0, "127.0.0.1", &st, 1), 1);
  EXPECT_EQ(in4->sin_family, AF_INET);
  EXPECT_TRUE(logged("ERROR : getaddrinfo() Error [127.0.0.1:")) << log();

  // The address text is good here; the family alone makes the call fail.
  EXPECT_EQ(skUtilSetStAddrFromHostName(AF_UNIX, "127.0.0.1", &st, 1), 0);
  EXPECT_EQ(skUtilSetStAddrFromHostName(AF_INET, std::string(64, 'y').append(".invalid").c_str(), &st, 1), 0);
}

TEST(SkUtilNetText, HexDump) {
  const unsigned char bytes[] = {1, 2, 3, 4, 5};
  // Bytes are grouped in fours: eight hex digits, a space, then the fifth byte.
  EXPECT_STREQ(skUtilHexDump(bytes, sizeof(bytes), 0), "01020304 05");
  // rfind with position 0 is a prefix test: the heading is checked and the layout after it is left
  // open.
  EXPECT_EQ(std::string(skUtilHexDump(bytes, sizeof(bytes), 1)).rfind("Hex Len (5)\n", 0), 0u);
}

TEST_F(SkUtilNetTest, SocketDelaySetting) {
  const char* old = getenv("QD_HOME");
  // Copied now, because setenv may invalidate the pointer from getenv. Later the old pointer just
  // tells whether the variable was set at all.
  std::string saved = old ? old : "";
  setenv("QD_HOME", root.c_str(), 1);
  bSocketDelay = 0;
  EXPECT_EQ(skUtilInitParams(), 1);  // no file: unchanged
  EXPECT_EQ(bSocketDelay, 0);
  mkdir((root + "/BASE").c_str(), 0755);
  mkdir((root + "/BASE/config").c_str(), 0755);
  mkdir((root + "/BASE/config/COM").c_str(), 0755);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before skUtilInitParams reads it.
  std::ofstream(root + "/BASE/config/COM/SYS_INFO.ini") << "[OPTIONS]\nSocketDelay 7\n";
  EXPECT_EQ(skUtilInitParams(), 1);
  EXPECT_EQ(bSocketDelay, 7);
  EXPECT_TRUE(logged("[skUtilInitParams] [OPTIONS] bSocketDelay = 7"));
  // The setting and the environment belong to the whole process, so both are put back for the
  // tests that follow.
  bSocketDelay = 0;
  if (old) setenv("QD_HOME", saved.c_str(), 1);
  else unsetenv("QD_HOME");
}

// The address texts returned without a caller's buffer are the calling
// thread's own (the console thread formats addresses too).
TEST(TwoThreads, AddressTextsAreTheThreadsOwn) {
  struct sockaddr_in a[2];
  struct sockaddr_storage st[2];
  struct sockaddr_un un[2];
  std::string want[2][4];
  for (int t = 0; t < 2; ++t) {
    std::memset(&a[t], 0, sizeof a[t]);
    a[t].sin_family = AF_INET;
    a[t].sin_addr.s_addr = htonl(t == 0 ? 0x7f000002u : 0x0a0b0c0du);
    a[t].sin_port = htons(t == 0 ? 1111 : 2222);
    std::memset(&st[t], 0, sizeof st[t]);
    std::memcpy(&st[t], &a[t], sizeof a[t]);
    std::memset(&un[t], 0, sizeof un[t]);
    skUtilSetAddrUn(t == 0 ? "/tmp/one.sock" : "/var/two.sock", &un[t]);
    // Stored as std::string copies: the returned pointer leads to a buffer that the next call on
    // this thread may overwrite.
    want[t][0] = skUtilAddrStr(&a[t], 1, nullptr);
    want[t][1] = skUtilStAddrStr(&st[t], 0, nullptr);
    want[t][2] = skUtilIpStr(a[t].sin_addr.s_addr);
    want[t][3] = skUtilUnAddrStr(&un[t], 0, nullptr);
  }
  // The two threads must expect different texts, or a shared buffer would go unnoticed.
  ASSERT_NE(want[0][2], want[1][2]);
  EXPECT_EQ(gwtest::twoThreadMismatches(3000,
                                        [&](int t, int) {
                                          return want[t][0] == skUtilAddrStr(&a[t], 1, nullptr) &&
                                                 want[t][1] == skUtilStAddrStr(&st[t], 0, nullptr) &&
                                                 want[t][2] == skUtilIpStr(a[t].sin_addr.s_addr) &&
                                                 want[t][3] == skUtilUnAddrStr(&un[t], 0, nullptr);
                                        }),
            0);
}
