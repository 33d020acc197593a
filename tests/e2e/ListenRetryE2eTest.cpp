// A listener of a program whose port another local user holds first: the
// program does not end; its log (LOG_CRIT), its fail file and its standard
// error name the holder's uid; the listener is tried again until it opens,
// what depends on it (a block's connections, the console's thread) starts
// only then, and no fail-file text is left that says it is closed.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "E2eEnv.h"
#include "E2eSquatter.h"
#include "common/GwTestUtil.h"

namespace {

using e2e::Root;
using e2e::Squatter;

constexpr int kWaitMs = 20000;

// A connection to host:port (IPv4), -1 when none is accepted.
int connectAt(const char* host, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (fd < 0 || ::inet_pton(AF_INET, host, &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// What the console answers to one line: the text that came until `until`
// appeared or the wait (scaled) passed.
std::string consoleAnswer(int fd, const std::string& line, const std::string& until) {
  const std::string l = line + "\n";
  if (::send(fd, l.data(), l.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(l.size())) return "<send failed>";
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(gwtest::scaledMs(kWaitMs));
  std::string got;
  while (got.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char b[2048];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  return got;
}

bool logs(const Root& r, const std::string& logFile, const std::string& text) {
  return e2e::waitFor([&] { return r.read(logFile).find(text) != std::string::npos; }, kWaitMs);
}

TEST(ListenRetryE2e, AListenerHeldByAnotherUserIsToldAndTriedAgainUntilItOpens) {
  if (const std::string why = e2e::squatterMissing(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    const char* blk;      // the program's block
    bool console;         // tolv's console (else a block listener of quorb)
    const char* host;     // the address held
    const char* at;       // the listener as its lines name it (host part)
    const char* start;    // what the log line starts with, before the listener's report
  };
  const Case cases[] = {
      {"quorb's localhost listener", "AQUORB", false, "127.0.0.1", "localhost",
       "[initEntity] serverInitialize() Error [Host : localhost][Port : "},
      {"quorb's own-name listener", "AQUORB", false, e2e::kSysName, e2e::kSysName,
       "QuorbMain::initEntity >. serverInitialize() Error [Host: 127.0.0.5][Port : "},
      {"tolv's console", "ATOLV", true, "127.0.0.1", "127.0.0.1", "CLI "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root r;
    const std::string logFile = std::string("GW/log/") + c.blk + "_0.log";
    const std::string prog = c.console ? "tolv" : "quorb";
    const uint16_t port = c.console ? gwtest::freePort() : r.port(c.blk);
    if (c.console) r.setEnv("GW_CLI_PORT", std::to_string(port));
    Squatter squatter(port, r.file("squatter.txt"), e2e::squatterSeconds(), c.host);
    ASSERT_TRUE(e2e::waitFor([&] { return squatter.out().find("listening uid 65534") != std::string::npos; }, kWaitMs))
        << squatter.out();

    const pid_t pid = r.start(c.console ? e2e::tolvPath() : e2e::quorbPath(), {"0"}, prog);
    if (c.console) {  // the console opens once the configuration block answered the link check
      r.startPeer("ACFGB", {"linkack"});
      r.startPeer("ADSPB");
      r.startPeer("ACALLB", {"request", "ATOLV", "0"});
      r.startPeer("APMB", {"startup", "ATOLV", "0"});
    }
    const std::string at = std::string(c.at) + ":" + std::to_string(port);
    const std::string kind = c.console ? "console" : "block listener";
    const std::string held = kind + " (" + at + ") not opened: " +
                             (c.console ? "no operator can connect" : "no block can connect") +
                             " (Address already in use, held by uid 65534); tried again every 2 s";
    const std::string start = c.console ? std::string(c.start) : c.start + std::to_string(port) + "]: ";
    ASSERT_TRUE(logs(r, logFile, start + held)) << r.read(logFile);
    const std::string failFile = std::string("GW/fail/") + c.blk + "_FAIL.log";
    EXPECT_EQ(r.read(failFile), "[" + std::string(c.blk) + ".exe] " + held + "\n");
    const std::string told = prog + ": the " + kind + " did not open: " + at + " not bound (" +
                             (c.console ? "GW_CLI_ADDR, GW_CLI_PORT" : "the own port in the system map") +
                             "), held by uid 65534; " + prog + " tries it again every 2 s\n";
    EXPECT_NE(r.read(prog + ".err").find(told), std::string::npos) << r.read(prog + ".err");
    EXPECT_EQ(e2e::waitExit(pid, 0), -1) << "the program goes on";
    if (c.console) {
      EXPECT_EQ(r.read(logFile).find("CLI waiting connection request"), std::string::npos);
    }

    squatter.leaveSoon();
    ASSERT_TRUE(logs(r, logFile, kind + " (" + at + ") open after ")) << r.read(logFile);
    EXPECT_FALSE(r.exists(failFile)) << r.read(failFile);
    EXPECT_EQ(gwtest::countOf(r.read(logFile), held), 1) << "the retries are quiet";
    // The address is the program's now, and it serves there.
    const int fd = connectAt(c.host, port);
    ASSERT_GE(fd, 0);
    if (c.console) {
      EXPECT_TRUE(logs(r, logFile, "CLI waiting connection request"));
      const std::string help = consoleAnswer(fd, "HELP", "POWERRESET SLOT");
      EXPECT_NE(help.find("POWERRESET SLOT"), std::string::npos) << help;
    } else {
      EXPECT_TRUE(logs(r, logFile, "serverSocket accept newFd(")) << r.read(logFile);
      r.startPeer("APMB", {"startup", "AQUORB", "0"});
      EXPECT_TRUE(logs(r, logFile, "[ceEntityStateChanged] APMB(0) Connected")) << r.read(logFile);
    }
    ::close(fd);
    EXPECT_EQ(squatter.out().find("got "), std::string::npos) << squatter.out();
  }
}

// An IPv6 map names the own system by an IPv4 address, which resolves to
// no IPv6 address: quorb's listener on the own name opens nowhere (not on
// every address at a port the kernel picks, where any host would reach
// it). It is told as a listener whose port is held is (LOG_CRIT, the fail
// file, standard error), with the name and why it does not resolve, and
// tried again, quietly; quorb goes on. Whatever listens of quorb's is at
// the map's port on the loopback address ::1 alone (localhost's listener,
// where the host's localhost has an IPv6 address).
TEST(ListenRetryE2e, AListenerWhoseNameDoesNotResolveIsOpenedNowhere) {
  Root r;
  const std::string mapFile = r.file("GW/config/SYS_INFO.ini");
  std::string map = gwtest::readFile(mapFile);
  const size_t v = map.find("IP_VERSION IPV4");
  ASSERT_NE(v, std::string::npos) << map;
  map.replace(v, 15, "IP_VERSION IPV6");
  {
    std::ofstream out(mapFile, std::ios::trunc);
    out << map;
  }
  const uint16_t port = r.port("AQUORB");
  const std::string logFile = "GW/log/AQUORB_0.log";
  const pid_t pid = r.start(e2e::quorbPath(), {"0"}, "quorb");
  const std::string at = std::string(e2e::kSysName) + ":" + std::to_string(port);
  const std::string why = std::string(e2e::kSysName) + " does not resolve to an IPv6 address: ";
  const std::string text = "block listener (" + at + ") not opened: no block can connect (" + why;
  const std::string line = "QuorbMain::initEntity >. serverInitialize() Error [Host: " + std::string(e2e::kSysName) +
                           "][Port : " + std::to_string(port) + "]: " + text;
  ASSERT_TRUE(logs(r, logFile, line)) << r.read(logFile);
  const std::string log = r.read(logFile);
  const size_t from = log.rfind('\n', log.find(line)) + 1;  // the whole line, its level too
  const std::string told = log.substr(from, log.find('\n', from) - from);
  EXPECT_NE(told.find("); tried again every 2 s"), std::string::npos) << told;
  EXPECT_NE(told.find(" CRI "), std::string::npos) << told;
  const std::string failFile = "GW/fail/AQUORB_FAIL.log";
  const std::string fail = r.read(failFile);
  EXPECT_EQ(fail.rfind("[AQUORB.exe] " + text, 0), 0u) << fail;
  EXPECT_NE(fail.find("); tried again every 2 s\n"), std::string::npos) << fail;
  const std::string err = r.read("quorb.err");
  EXPECT_NE(err.find("quorb: the block listener did not open: " + at + " not bound (the own port in the system map), " +
                     why),
            std::string::npos)
      << err;
  // Tried again, and again nothing bound; the retries are quiet.
  const std::string retry = "ERROR:server " + why;
  ASSERT_TRUE(e2e::waitFor([&] { return gwtest::countOf(r.read(logFile), retry) >= 3; }, kWaitMs))
      << r.read(logFile);
  EXPECT_EQ(e2e::waitExit(pid, 0), -1) << "quorb goes on";
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, "%04X", static_cast<unsigned>(port));
  const std::string loopback6 = std::string("00000000000000000000000001000000:") + portHex;
  for (const std::string& l : gwtest::listeningSocketsOf(pid)) EXPECT_EQ(l, loopback6) << "quorb listens at " << l;
  EXPECT_EQ(gwtest::countOf(r.read(logFile), line), 1) << r.read(logFile);
}

}  // namespace
