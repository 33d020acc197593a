// The kesto program on loopback: its command line and start-up failures
// with their fail-file bytes, the connection rule towards its local blocks
// (played by gw_block_peer and raw block sockets), the version reply,
// unknown messages, SIGUSR1, the print cycle and the test-mode decision.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kesto/KestoTestEnv.h"
#include "messaging/CmUtilOam.h"

using namespace kestotest;

namespace {

const std::string kKesto = std::string(GW_BINARY_DIR) + "/kesto/kesto";
const std::string kPeer = std::string(GW_BINARY_DIR) + "/tools/gw_block_peer";
constexpr uint32_t kUnknownId = 0x0999;

bool logHas(const Root& r, const std::string& text, int ms = 20000) {
  return waitFor([&] { return r.log().find(text) != std::string::npos; }, ms);
}

// Runs kesto to its end; its exit status (-1: still running after 15 s).
int runToEnd(const Root& r, const std::vector<std::string>& args, std::string* out) {
  Proc p;
  std::vector<std::string> argv = {kKesto};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!p.start(argv, r.env(), r.file("/out.txt"))) return -1;
  int st = p.waitExit(15000);
  *out = gwtest::readFile(r.file("/out.txt"));
  return st;
}

// A kesto that serves until the test ends (more: extra environment entries).
struct Kesto {
  const Root& root;
  Proc proc;
  explicit Kesto(const Root& r, const std::vector<std::string>& more = {}) : root(r) {
    std::vector<std::string> env = r.env();
    env.insert(env.end(), more.begin(), more.end());
    proc.start({kKesto, "0"}, env, r.file("/out.txt"));
  }
  bool up() { return listening(root.port("AKESTO"), 20000); }
};

// A fake block of the map on the own system or, with host, on another.
struct Peer {
  Proc proc;
  Peer(const Root& r, const char* blk, const char* host = kOwnSys) {
    std::vector<std::string> env = r.env();
    env.back() = std::string("GW_HOSTNAME=") + host;
    proc.start({kPeer, "block", blk, "0", "run", "0"}, env, r.file(std::string("/peer_") + blk + ".txt"));
  }
};

// The messages of the log's lines (each without its time and level), from
// the last SIGUSR1 dump's first line (its configuration title) to the end
// of its link table; empty until that end is logged.
std::vector<std::string> lastDump(const std::string& log) {
  std::vector<std::string> msgs;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
    msgs.push_back(b == std::string::npos ? line : line.substr(b + 1));
  }
  const std::string title = " [kestoUtilPrintKestConfig] g_KestConfig(", eq(63, '=');
  size_t from = msgs.size();
  for (size_t i = 0; i < msgs.size(); i++)
    if (msgs[i].compare(0, title.size(), title) == 0) from = i;
  // The configuration and the link table end with a "=" line each.
  int ends = 0;
  for (size_t i = from; i < msgs.size(); i++)
    if (msgs[i] == eq && ++ends == 3) return std::vector<std::string>(msgs.begin() + from, msgs.begin() + i + 1);
  return {};
}

// What is wrong with a dump: the first of its lines that is not the one
// wanted, in order the configuration's five link times, then all 14 link
// records with every field; empty when the dump is whole.
std::string dumpMismatch(const std::vector<std::string>& dump) {
  const std::string num = "-?[0-9]+", ptr = R"((0x[0-9a-f]+|\(nil\))\()" + num + R"(\))";
  const std::string eq(63, '='), dash(63, '-');
  std::vector<std::string> want = {R"( \[kestoUtilPrintKestConfig\] g_KestConfig\(0x[0-9a-f]+\))", dash};
  for (const char* kv : {"LINK_KEEP_ALIVE        : 1", "LINK_WARN_TIME         : 15", "LINK_DEAD_TIME         : 30",
                         "LINK_INIT_DEAD         : 10", "LINK_INIT_TOUT         : 3"})
    want.push_back(std::string(" LINK->") + kv);
  want.push_back(eq);
  want.push_back(eq);
  want.push_back(R"( \[kestoUtilPrintKestLinkInfo\] g_KestLinkInfo\(0x[0-9a-f]+\))");
  for (int i = 0; i < 14; i++) {
    want.push_back(dash);
    want.push_back(" index               : " + std::to_string(i));
    want.push_back(" connected           : " + num);
    want.push_back(R"( tcp_conn\(fd\)        : )" + ptr);
    want.push_back(R"( tcp_conn_fo\(fd\)     : )" + ptr);
    want.push_back(" init_dead           : " + num);
    for (int t = 0; t < 3; t++) want.push_back(R"( timer_id\[)" + std::to_string(t) + R"(\]        : )" + num);
    for (const char* f : {" seq_tx              : ", " seq_rx              : ", " seq_rx_old          : ",
                          " seq_rx_check        : ", " seq_rx_fail_cnt     : ", " fd                  : "})
      want.push_back(f + num);
  }
  want.push_back(eq);
  for (size_t i = 0; i < want.size(); i++)
    if (i >= dump.size() || !std::regex_match(dump[i], std::regex(want[i])))
      return "line " + std::to_string(i) + " is \"" + (i < dump.size() ? dump[i] : "") + "\", wanted /" + want[i] + "/";
  if (dump.size() != want.size()) return std::to_string(dump.size()) + " lines, wanted " + std::to_string(want.size());
  return "";
}

TEST(KestoE2e, CommandLineFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool version;
  };
  const Case cases[] = {
      {"version", {"-Ver"}, true},
      {"version with more", {"-Ver", "0"}, true},
      {"no argument", {}, false},
      {"two arguments", {"0", "1"}, false},
      {"not a number", {"x1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root r;
    std::string out;
    EXPECT_EQ(runToEnd(r, c.args, &out), 1);
    if (c.version) {
      ASSERT_EQ(out.compare(0, 13, "@(#) 2.4.0.5\n"), 0) << out;
      EXPECT_EQ(gwtest::countOf(out, "\n"), 2);
      EXPECT_GE(out.size(), 13u + 19u + 1u);
      EXPECT_EQ(r.failFile(), "[AKESTO.exe] Loading Version Infomation Fail\n");
    } else {
      EXPECT_EQ(out, "[Usage : " + kKesto + " <InstanceID>\n");
      EXPECT_FALSE(gwtest::exists(r.file("/GW/fail/AKESTO_FAIL.log")));
    }
  }
}

TEST(KestoE2e, StartupFailuresLeaveTheirReason) {
  struct Case {
    const char* name;
    MapOptions map;
    std::function<void(const Root&)> prepare;
    const char* reason;   // fail-file text
    const char* logLine;  // null: none looked for
    const char* out;      // standard output, when checked
  };
  const Case cases[] = {
      {"no log settings", {}, [](const Root& r) { ::unlink(r.file("/GW/config/QD_LOG_LEVEL.ini").c_str()); },
       "Log Open Fail", nullptr, "KESTO Main::uLogOpen() >> Log Open Fail\n"},
      {"no system map", {}, [](const Root& r) { ::unlink(r.file("/GW/config/SYS_INFO.ini").c_str()); },
       "SWC Init Fail", "KestoMain::uSwcInit() >> Error", nullptr},
      {"a load line naming no block",
       {},
       [](const Root& r) {
         std::string map = gwtest::readFile(r.file("/GW/config/SYS_INFO.ini"));
         map.insert(map.find(std::string("[") + kPeerSys + "]"), "AGHOST NORM 1 ghost 0\n");
         r.write("/GW/config/SYS_INFO.ini", map);
       },
       "SWC Init Fail", "KestoMain::uSwcSetSysName() >> Fail ", nullptr},
      {"a table block missing", {6, false, "AVMAAB"}, nullptr, "Init System Block Infomation Fail",
       "initSysBlkInfo::uSwcGetBlkInfo(AVMAAB) >> Error", nullptr},
      {"print interval 0", {},
       [](const Root& r) { r.write("/GW/config/IPC_CONFIG.ini", "[KEST]\nKEST_PRINT_STAT_INT 0\n"); },
       "Timer Initialize Fail", "[kestoTimerInit] skTmCycle(KEST_GTIMER_IDX_PRINT_STAT) - error", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root r(c.map);
    if (c.prepare) c.prepare(r);
    std::string out;
    EXPECT_EQ(runToEnd(r, {"0"}, &out), 1);
    EXPECT_EQ(r.failFile(), std::string("[AKESTO.exe] ") + c.reason + "\n");
    if (c.logLine) {
      EXPECT_NE(r.log().find(c.logLine), std::string::npos) << r.log().substr(0, 4000);
    }
    if (c.out) {  // after the ini reader's own lines
      ASSERT_GE(out.size(), std::strlen(c.out));
      EXPECT_EQ(out.substr(out.size() - std::strlen(c.out)), c.out);
    }
  }
}

// The own port held by another socket on "localhost" when kesto starts:
// kesto does not end, tells the holder (log, fail file, standard error),
// tries the listener again and serves its blocks once the port is free,
// with no fail-file text left that says it is closed.
TEST(KestoE2e, AHeldOwnPortIsTriedAgainUntilItIsFree) {
  Root r;
  const uint16_t port = r.port("AKESTO");
  int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(busy, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(::bind(busy, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(busy, 1), 0);
  Kesto k(r);
  const std::string at = "localhost:" + std::to_string(port), uid = std::to_string(::geteuid());
  const std::string held = "block listener (" + at + ") not opened: no block can connect (Address already in use, held by uid " +
                           uid + "); tried again every 2 s";
  ASSERT_TRUE(logHas(r, "initEntity::serverInitialize() >> Error [Host : localhost][Port : " + std::to_string(port) +
                            "]: " + held))
      << r.log();
  EXPECT_EQ(r.failFile(), "[AKESTO.exe] " + held + "\n");
  EXPECT_NE(gwtest::readFile(r.file("/out.txt"))
                .find("kesto: the block listener did not open: " + at +
                      " not bound (the own port in the system map), held by uid " + uid +
                      "; kesto tries it again every 2 s\n"),
            std::string::npos)
      << gwtest::readFile(r.file("/out.txt"));
  EXPECT_TRUE(k.proc.running());

  ::close(busy);
  ASSERT_TRUE(logHas(r, "block listener (" + at + ") open after ")) << r.log();
  EXPECT_FALSE(gwtest::exists(r.file("/GW/fail/AKESTO_FAIL.log"))) << r.failFile();
  RawBlock tolv(port, r.ent("ATOLV"));
  ASSERT_TRUE(tolv.ok());
  EXPECT_TRUE(logHas(r, "[ceEntityStateChanged] ATOLV Connected")) << r.log();
  EXPECT_EQ(gwtest::countOf(r.log(), held), 1) << r.log();
}

// The own system's id 6 makes this board a sub-board.
TEST(KestoE2e, SubBoardServesItsLocalBlocks) {
  Root r;
  r.write("/GW/config/IPC_CONFIG.ini", "[KEST]\nKEST_PRINT_STAT_INT 1\n");
  Peer cfgb(r, "ACFGB"), pmb(r, "APMB"), mgib(r, "AMGIB", kPeerSys);
  Kesto k(r);
  ASSERT_TRUE(k.up()) << gwtest::readFile(r.file("/out.txt"));
  ASSERT_TRUE(listening(r.port("ACFGB"), 20000));
  ASSERT_TRUE(listening(r.port("APMB"), 20000));

  RawBlock tolv(r.port("AKESTO"), r.ent("ATOLV"));
  ASSERT_TRUE(tolv.ok());
  ASSERT_TRUE(logHas(r, "[ceEntityStateChanged] ATOLV Connected"));
  ASSERT_TRUE(tolv.send(OAMS_nfStartup, ""));

  // Lower ids only, never the process manager; the own host on "localhost",
  // another host by its name.
  EXPECT_TRUE(logHas(r, "[ceEntityStateChanged] ACFGB Connected"));
  EXPECT_TRUE(logHas(r, "[ceEntityStateChanged] AMGIB Connected"));
  EXPECT_TRUE(logHas(r, "[cb_nfStartup] NPU name is [127.0.0.6]"));
  EXPECT_TRUE(logHas(r, "[cb_nfStartup] CMU name is blank"));
  EXPECT_TRUE(logHas(r, "[cb_nfStartup] PLOVEX mode Disable"));
  std::string log = r.log();
  EXPECT_EQ(log.find("APMB Connected"), std::string::npos);
  EXPECT_NE(log.find("[state=CeCONNECTED][choice=Client][L_entID=0x6050100]"), std::string::npos);
  EXPECT_NE(log.find("[R_blk=ACFGB(0)][R_addr=2:(7f000001)127.0.0.1/" + std::to_string(r.port("ACFGB")) + "]"),
            std::string::npos);
  EXPECT_NE(log.find("[R_blk=AMGIB(0)][R_addr=2:(7f000006)127.0.0.6/" + std::to_string(r.port("AMGIB")) + "]"),
            std::string::npos);

  // The version reply.
  std::string req(8, '\0');
  uint32_t w[2] = {7, 9};
  std::memcpy(&req[0], w, 8);
  ASSERT_TRUE(tolv.send(OAMS_rqSwVer, req, r.ent("AKESTO")));
  CeMsgHead h;
  std::string body;
  ASSERT_TRUE(tolv.readId(OAMS_rsSwVer, &h, &body, 20000));
  ASSERT_EQ(body.size(), kCmSwVerReplyLen);
  uint32_t got[2];
  std::memcpy(got, body.data(), 8);
  EXPECT_EQ(got[0], 7u);
  EXPECT_EQ(got[1], 9u);
  EXPECT_STREQ(body.data() + 8, "@(#) 2.4.0.5");
  EXPECT_EQ(std::strlen(body.data() + 8 + 256), std::strlen(__DATE__ __TIME__));

  // An unknown message is only logged; SIGUSR1 prints from the loop; kesto
  // goes on answering.
  ASSERT_TRUE(tolv.send(kUnknownId, "abc"));
  EXPECT_TRUE(logHas(r, "<KestoMain::ceEntityHandleUnknownMsg()> Unknown Msg received [msgID = 0x999][src = 0x" +
                            [&] {
                              char b[16];
                              std::snprintf(b, sizeof b, "%x", r.ent("ATOLV"));
                              return std::string(b);
                            }() +
                            "][dest = 0x0][param1 = 0][param2 = 0][bodyLen = 3]"));
  // The dump's lines are told from the same texts of the start-up by their count.
  const std::string table = " [kestoUtilPrintKestLinkInfo] g_KestLinkInfo(", dead = " LINK->LINK_DEAD_TIME         : 30";
  const int tables = gwtest::countOf(r.log(), table), deads = gwtest::countOf(r.log(), dead);
  k.proc.signal(SIGUSR1);
  EXPECT_TRUE(waitFor([&] { return gwtest::countOf(r.log(), table) > tables; }, 20000)) << r.log();
  EXPECT_TRUE(waitFor([&] { return gwtest::countOf(r.log(), dead) > deads; }, 20000)) << r.log();
  // Every line of the dump, the configuration then each link record, field
  // by field (the default link times; on this board no link is up).
  std::vector<std::string> dump;
  EXPECT_TRUE(waitFor([&] { return !(dump = lastDump(r.log())).empty(); }, 20000)) << r.log();
  EXPECT_EQ(dumpMismatch(dump), "");
  ASSERT_TRUE(tolv.send(OAMS_rqSwVer, req, r.ent("AKESTO")));
  EXPECT_TRUE(tolv.readId(OAMS_rsSwVer, &h, &body, 20000));

  // A lost client connection is asked for again, and comes back.
  cfgb.proc.stop();
  EXPECT_TRUE(logHas(r, "[ceEntityStateChanged] ACFGB Conn DESTROYED "));
  EXPECT_NE(r.log().find("[ceEntityStateChanged] Retry Request Connection"), std::string::npos);
  Peer cfgb2(r, "ACFGB");
  EXPECT_TRUE(waitFor([&] { return gwtest::countOf(r.log(), "[ceEntityStateChanged] ACFGB Connected") == 2; },
                      12000))
      << r.log();

  // A second start-up notification repeats nothing that is there.
  ASSERT_TRUE(tolv.send(OAMS_nfStartup, ""));
  ASSERT_TRUE(tolv.send(OAMS_rqSwVer, req, r.ent("AKESTO")));
  EXPECT_TRUE(tolv.readId(OAMS_rsSwVer, &h, &body, 20000));
  log = r.log();
  EXPECT_EQ(gwtest::countOf(log, "PLOVEX mode"), 1);
  EXPECT_EQ(gwtest::countOf(log, "[cb_nfStartup] NPU name is"), 1);
  EXPECT_EQ(log.find("Request Connection Error"), std::string::npos);

  // The print cycle (every second here) prints nothing on a sub-board.
  EXPECT_EQ(log.find("kestoUtilPrintKestNPULinkInfo"), std::string::npos);
}

// True when a TCP connect to host:port (dotted) is accepted.
bool acceptsOn(const char* host, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  bool ok = fd >= 0 && inet_pton(AF_INET, host, &a.sin_addr) == 1 &&
            ::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// The link listener opens at the start-up notification: "Bind OK" names the
// address it holds, once it holds it; one that cannot bind is logged and
// told on standard error instead. The listener's own state looks up no link.
TEST(KestoE2e, LinkListenerIsReportedAfterItsBind) {
  struct Case {
    const char* name;
    const char* linkAddr;  // GW_KESTO_LINK_ADDR, null: not set
    bool taken;            // another socket holds the port on every address
    const char* bound;     // the address "Bind OK" names, null: none
  };
  const Case cases[] = {
      {"any address", nullptr, false, "0.0.0.0"},
      {"an address of its own", "127.0.0.8", false, "127.0.0.8"},
      {"port taken", nullptr, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root r;
    const uint16_t port = static_cast<uint16_t>(r.port("AKESTO") + 1);
    int busy = -1;
    if (c.taken) {
      busy = ::socket(AF_INET, SOCK_STREAM, 0);
      struct sockaddr_in a {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(port);
      ASSERT_EQ(::bind(busy, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(busy, 1), 0);
    }
    std::vector<std::string> env;
    if (c.linkAddr) env.push_back(std::string("GW_KESTO_LINK_ADDR=") + c.linkAddr);
    Kesto k(r, env);
    ASSERT_TRUE(k.up()) << gwtest::readFile(r.file("/out.txt"));
    RawBlock tolv(r.port("AKESTO"), r.ent("ATOLV"));
    ASSERT_TRUE(tolv.send(OAMS_nfStartup, ""));
    const std::string ok = "[kestoTcpInit] Bind OK (", failed = "[kestoTcpInit] link listener (";
    ASSERT_TRUE(waitFor([&] {
      const std::string log = r.log();
      return log.find(ok) != std::string::npos || log.find(failed) != std::string::npos;
    }, 20000)) << r.log();
    const std::string log = r.log(), out = gwtest::readFile(r.file("/out.txt"));
    const std::string told = "kesto: the link listener did not open: any:" + std::to_string(port) + " not bound";
    if (c.bound) {
      EXPECT_NE(log.find(ok + c.bound + ":" + std::to_string(port) + ")"), std::string::npos) << log;
      EXPECT_TRUE(acceptsOn(c.linkAddr ? c.linkAddr : "127.0.0.5", port));
      EXPECT_EQ(out.find("kesto: the link listener"), std::string::npos) << out;
    } else {
      EXPECT_EQ(log.find(ok), std::string::npos) << log;
      EXPECT_NE(log.find(failed + "any:" + std::to_string(port) + ") not opened: no board can connect"),
                std::string::npos)
          << log;
      EXPECT_EQ(gwtest::countOf(out, told), 1) << out;
    }
    EXPECT_EQ(log.find("[kestoUtilFindLinkInfo] not found link_num"), std::string::npos) << log;
    if (busy >= 0) ::close(busy);
  }
}

TEST(KestoE2e, NpuPrintsItsLinkTableOnTheCycle) {
  Root r(MapOptions{1, true, nullptr});
  r.write("/GW/config/IPC_CONFIG.ini", "[KEST]\nKEST_PRINT_STAT_INT 1\n");
  Kesto k(r);
  ASSERT_TRUE(k.up()) << gwtest::readFile(r.file("/out.txt"));
  EXPECT_TRUE(logHas(r, " [kestoUtilPrintKestNPULinkInfo] g_KestLinkInfo(", 6000));
  RawBlock tolv(r.port("AKESTO"), r.ent("ATOLV"));
  ASSERT_TRUE(tolv.send(OAMS_nfStartup, ""));
  EXPECT_TRUE(logHas(r, "[cb_nfStartup] CMU name is [127.0.0.7]"));
  EXPECT_TRUE(logHas(r, "[cb_nfStartup] NPU name is [127.0.0.5]"));
}

TEST(KestoE2e, TestModeNeedsATrustedFileAtStartup) {
  struct Case {
    const char* name;
    int mode;  // -1: no file
    const char* line;
  };
  const Case cases[] = {
      {"trusted", 0644, "[cb_nfStartup] PLOVEX mode Enable"},
      {"written by others", 0666, "[cb_nfStartup] PLOVEX mode Disable"},
      {"no file", -1, "[cb_nfStartup] PLOVEX mode Disable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root r;
    std::string path = r.file("/tmp/PLOVEX.ini");
    if (c.mode >= 0) {
      gwtest::writeFile(path, "[IPC]\nIPC_TX_ERR 0\n");
      ::chmod(path.c_str(), static_cast<mode_t>(c.mode));
    }
    Kesto k(r);
    ASSERT_TRUE(k.up());
    RawBlock tolv(r.port("AKESTO"), r.ent("ATOLV"));
    ASSERT_TRUE(tolv.send(OAMS_nfStartup, ""));
    EXPECT_TRUE(logHas(r, c.line));
    bool refused = r.log().find("/tmp/PLOVEX.ini not used") != std::string::npos;
    EXPECT_EQ(refused, c.mode >= 0 && c.mode != 0644);
    if (c.mode == 0644) {
      EXPECT_TRUE(logHas(r, "IPC_TX_ERR = 0"));
      continue;
    }
    // The mode stays off: a trusted file written now is never read.
    gwtest::writeFile(path, "[IPC]\nIPC_TX_ERR 101\n");
    ::chmod(path.c_str(), 0644);
    // Nothing can show that a reading did not happen: the log is looked at
    // after more than one reading period (1 s), stretched by the time scale
    // like every late event.
    std::this_thread::sleep_for(std::chrono::milliseconds(gwtest::scaledMs(1500)));
    EXPECT_EQ(r.log().find("IPC_TX_ERR"), std::string::npos);
  }
}

// A multiplier file that is there but refused stops kesto before it opens
// anything: exit status 1, the reason on standard error, in the log and in
// the fail file, no port bound. Only a missing file means the default.
TEST(KestoE2e, RefusedMultiplierFileStopsTheStart) {
  struct Case {
    const char* name;
    bool fifo;
    const char* why;  // what is wrong, as told
  };
  const Case cases[] = {
      {"readable by others", false, "refused (mode 0644 has refused bits 0044"},
      {"a FIFO", true, "refused (not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root r;
    const std::string mult = r.file("/GW/config/auth_mult");
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(mult.c_str(), 0600), 0);
    } else {
      r.write("/GW/config/auth_mult", "0x1234567\n");
      ASSERT_EQ(::chmod(mult.c_str(), 0644), 0);
    }
    std::string out;
    EXPECT_EQ(runToEnd(r, {"0"}, &out), 1);
    const std::string reason = "Authentication Multiplier Refused: " + mult + " " + c.why;
    EXPECT_EQ(r.failFile().rfind("[AKESTO.exe] " + reason, 0), 0u) << r.failFile();
    EXPECT_NE(out.find(std::string(" did not start: Authentication Multiplier Refused: ERROR:") + mult + " " + c.why),
              std::string::npos)
        << out;
    const std::string log = r.log();
    EXPECT_NE(log.find(std::string("CRI ERROR:") + mult + " " + c.why), std::string::npos) << log;
    EXPECT_EQ(log.find("0x1234567"), std::string::npos) << log;
    EXPECT_EQ(out.find("0x1234567"), std::string::npos) << out;
    // It ended before its start line and its servers.
    EXPECT_EQ(log.find("KestoMain >> ("), std::string::npos) << log;
    EXPECT_FALSE(gwtest::acceptsConnect(r.port("AKESTO")));
  }
}

// A FIFO at the log file's name (its folder may be a shared one) does not
// hold kesto at start-up: it serves on its port (a kesto of root takes the
// name back, another refuses the log file).
TEST(KestoE2e, FifoInTheLogsPlaceDoesNotHoldTheStart) {
  Root r;
  ASSERT_EQ(::mkfifo(r.file("/GW/log/AKESTO_0.log").c_str(), 0644), 0);
  Kesto k(r);
  EXPECT_TRUE(k.up()) << gwtest::readFile(r.file("/out.txt"));
  EXPECT_TRUE(k.proc.running());
}

// A crashed kesto with a FIFO at the crash report's name (in /tmp), made
// once it runs (one there at the start a kesto of root takes back), still
// ends by its signal, so that whoever watches it can start it again.
TEST(KestoE2e, CrashEndsWithAFifoAtTheReportsName) {
  Root r;
  // The stack tool's stand-in: with it the report is written.
  std::filesystem::create_directories(r.file("/usr/bin"));
  r.write("/usr/bin/pstack", "#!/bin/sh\necho \"frame of $1\"\n");
  ASSERT_EQ(::chmod(r.file("/usr/bin/pstack").c_str(), 0755), 0);
  Kesto k(r);
  ASSERT_TRUE(k.up()) << gwtest::readFile(r.file("/out.txt"));
  ::unlink(r.file("/tmp/XCRITLOG").c_str());
  ASSERT_EQ(::mkfifo(r.file("/tmp/XCRITLOG").c_str(), 0644), 0);
  k.proc.signal(SIGSEGV);
  EXPECT_EQ(k.proc.waitExit(20000), 128 + SIGSEGV);
  EXPECT_TRUE(logHas(r, "SkWorld::sMakeCore file access error [" + r.file("/tmp/XCRITLOG") + "]")) << r.log();
}

}  // namespace
