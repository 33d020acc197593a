#include "control/CliSrv.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/GwLogCapture.h"
#include "common/GwLoopRun.h"
#include "common/GwTestUtil.h"
#include "common/GwSiteFlood.h"
#include "control/CliCmd.h"
#include "control/Tolv.h"
#include "control/TolvMain.h"
#include "control/TolvMsg.h"
#include "control/Trk.h"
#include "control/Tsw.h"
#include "fake/CardDrvFake.h"
#include "log/ULogLimit.h"
#include "platform/GwClock.h"
#include "world/SkSensor.h"
#include "world/SkWorld.h"

namespace {

// What the test interpreter saw: each line and whether it ran on the loop thread.
std::vector<std::string> gLines;
bool gOffLoop = false;
pthread_t gLoopThread;
int gFloodSent = 0;
uint32_t gTicket = 0;  // the ticket LATER took

void interp(char* line) {
  if (!pthread_equal(pthread_self(), gLoopThread)) gOffLoop = true;
  gLines.push_back(line);
  std::string l = line;
  if (l.rfind("ECHO ", 0) == 0) {
    snprintf(CliLineBuf, sizeof CliLineBuf, "%s", line + 5);
    CliSendLine(CliLineBuf);
  } else if (l == "TSW") {
    TswTrace = 1;
    TSWConnect(0, 2);
    TSWDisconnect(1);
    TswTrace = 0;
  } else if (l == "LATER") {
    // An answer still to come, written by the test from the loop later.
    gTicket = CliAnswerLater();
  } else if (l == "FLOOD") {
    // Far more than the socket buffers hold; ends once the client is dropped.
    for (gFloodSent = 0; gFloodSent < 100000 && CliConnected == 1; gFloodSent++) {
      memset(CliLineBuf, 'x', 2000);
      CliLineBuf[2000] = '\0';
      CliSendLine(CliLineBuf);
    }
  }
}

std::string gLogPath;
std::string logText() { return gwtest::readFile(gLogPath); }

// The world, the log and the console, once for the whole binary (the console
// thread lives as long as the process).
class ConsoleEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    static char arg0[] = "/usr/bin/tolv_control_tests";
    static char* argv[] = {arg0, nullptr};
    static SkWorld world(1, argv);  // one per process: a later one would do nothing
    (void)world;
    ASSERT_EQ(SkWorld::init(0, 64, 10, 64, 10, 100, 0, 0, 0), 1);
    gLogPath = dir.file("log");
    log.redirect(gLogPath, LOG_INFO | LOG_MIN | ulog::FILE);
    gLoopThread = pthread_self();
    port = gwtest::freePort();
    setenv("GW_CLI_PORT", std::to_string(port).c_str(), 1);
    unsetenv("GW_CLI_ADDR");
    CliSetInterpreter(interp);
    CliSrvStart();
    ASSERT_EQ(CliListenPort(), port);
  }
  void TearDown() override { log.restore(); }
  gwtest::TempDir dir;
  gwtest::SavedLog log;
  static inline uint16_t port = 0;
};
::testing::Environment* const gEnv = ::testing::AddGlobalTestEnvironment(new ConsoleEnv);

// Runs the loop until pred() holds or timeoutMs (scaled) passed; true when it held.
bool runUntil(const std::function<bool()>& pred, int timeoutMs = 5000) { return gwtest::runLoopUntil(pred, timeoutMs); }

void runFor(int ms) { runUntil([] { return false; }, ms); }

struct Client {
  int fd = -1;
  explicit Client(int rcvBuf = 0) {
    if (rcvBuf) {
      fd = socket(AF_INET, SOCK_STREAM, 0);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
      struct sockaddr_in a {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(ConsoleEnv::port);
      if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) fd = -1;
    } else {
      fd = gwtest::connectTo(ConsoleEnv::port);
    }
  }
  ~Client() { closeNow(); }
  void closeNow() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  void send(const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size())); }
  // true when the console closed the connection within timeoutMs, scaled
  // (what arrives before the end is skipped).
  bool endsWithin(int timeoutMs) {
    struct pollfd p = {fd, POLLIN, 0};
    char c;
    while (poll(&p, 1, gwtest::scaledMs(timeoutMs)) == 1)
      if (recv(fd, &c, 1, 0) <= 0) return true;
    return false;
  }
  // What arrived within timeoutMs, scaled (stops at a line feed).
  std::string readLine(int timeoutMs = 2000) {
    std::string out;
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, gwtest::scaledMs(timeoutMs)) == 1) {
      char c;
      if (recv(fd, &c, 1, 0) != 1) break;
      out += c;
      if (c == '\n') break;
    }
    return out;
  }
};

// Waits until the console has no client and the thread has closed it.
void settle(int recvErrorsBefore) {
  // The line is written before the thread closes the client: wait for both.
  EXPECT_TRUE(runUntil([&] { return gwtest::countOf(logText(), "CLI Recv Error") > recvErrorsBefore; }));
  EXPECT_TRUE(runUntil([] { return CliConnected.load() == 0; }));
}

struct CliSrvTwoThreads : ::testing::Test {
  void SetUp() override {
    gLines.clear();
    gOffLoop = false;
  }
};

TEST_F(CliSrvTwoThreads, EachReceiveIsOneLineRunOnTheLoop) {
  int errs = gwtest::countOf(logText(), "CLI Recv Error");
  Client c;
  ASSERT_GE(c.fd, 0);
  ASSERT_TRUE(runUntil([] { return CliConnected == 1; }));
  struct {
    std::string sent;
    const char* line;  // nullptr: nothing runs
  } cases[] = {
      {"HELP\n", "HELP"},
      {"HELP\r\n", "HELP"},
      {"\r\n", nullptr},
      {"\n", nullptr},
      {std::string(510, 'A') + "\n", nullptr},
      {"ECHO hi\n", "ECHO hi"},
  };
  for (const auto& k : cases) {
    size_t before = gLines.size();
    c.send(k.sent);
    if (!k.line && k.sent.size() <= 2) {
      runFor(100);  // a bare line end runs nothing
      EXPECT_EQ(gLines.size(), before);
      continue;
    }
    ASSERT_TRUE(runUntil([&] { return gLines.size() > before; })) << k.sent;
    EXPECT_EQ(gLines.back(), k.line ? std::string(k.line) : std::string(510, 'A'));
  }
  EXPECT_EQ(c.readLine(), "hi\n");
  EXPECT_FALSE(gOffLoop) << "every line ran on the loop thread";
  c.closeNow();
  settle(errs);
}

TEST_F(CliSrvTwoThreads, TraceLinesReachTheClient) {
  int errs = gwtest::countOf(logText(), "CLI Recv Error");
  Client c;
  ASSERT_TRUE(runUntil([] { return CliConnected == 1; }));
  c.send("TSW\n");
  ASSERT_TRUE(runUntil([] { return !gLines.empty(); }));
  EXPECT_EQ(c.readLine(), "[TSWConnect] TS 0x00 <- 0x02 Connect\n");
  EXPECT_EQ(c.readLine(), "[TSWDisconnect] TS 0x01 Disconnect\n");
  c.closeNow();
  settle(errs);
  // With no client, output vanishes without error.
  snprintf(CliLineBuf, sizeof CliLineBuf, "nobody");
  CliSendLine(CliLineBuf);
}

// The console commands behind the real server: each line runs on the loop
// and its answer reaches the client.
TEST_F(CliSrvTwoThreads, ConsoleCommandsAnswerTheClient) {
  int errs = gwtest::countOf(logText(), "CLI Recv Error");
  CliSetInterpreter(CliCmdProc);
  Client c;
  ASSERT_TRUE(runUntil([] { return CliConnected == 1; }));
  c.send("tswt\n");
  ASSERT_TRUE(runUntil([] { return TswTrace == 1; }));
  EXPECT_EQ(c.readLine(), "TSW Trace Enabled.\n");
  c.send("TSWO\n");
  ASSERT_TRUE(runUntil([] { return TswTrace == 0; }));
  EXPECT_EQ(c.readLine(), "TSW Trace Disabled.\n");
  CliSetInterpreter(interp);
  c.closeNow();
  settle(errs);
}

TEST_F(CliSrvTwoThreads, LineMessageTracesReachTheClientWhileSwitchedOn) {
  int errs = gwtest::countOf(logText(), "CLI Recv Error");
  Client c;
  ASSERT_TRUE(runUntil([] { return CliConnected == 1; }));
  const uint8_t ack[12] = {0x7E, 0x80, 0, 0, 0, 12, 0, 0, 0x30, 0x22, 0x61, 0};
  const uint8_t date[] = "0605";
  auto traffic = [&] {
    cb_rqTOLVMsg(ack, sizeof ack);
    CallMsgSliHookOff(0, 1);
    CallMsgTrkCid(0, 2, 1, 4, date, 0, 0, nullptr, 'P', 0, 0, nullptr, 'O');
  };
  traffic();  // every switch off: nothing on the console
  RxMsgTraceFlag = TxMsgTraceFlag = CidRxTraceFlag = 1;
  traffic();
  RxMsgTraceFlag = TxMsgTraceFlag = CidRxTraceFlag = 0;
  TolvTxQueuesReset();  // no block is connected here: the reports queued
  LinkChkAckFlag = 0;
  EXPECT_EQ(c.readLine(), "[MSG RX:LINK_CHK_ACK] 7E 80 00 00 00 0C 00 00 30 22 61 00\n");
  EXPECT_EQ(c.readLine(), "[MSG TX:CallMsgSliHookOff]  7E 80 00 01 00 0C 00 00 22 30 00 00\n");
  EXPECT_EQ(c.readLine(), "date : 0605\n");
  EXPECT_EQ(c.readLine().substr(0, 48), "[MSG TX:CallMsgTrkCid]  7E 80 00 02 00 44 00 00 ");
  EXPECT_EQ(c.readLine(200), "");
  c.closeNow();
  settle(errs);
}

TEST_F(CliSrvTwoThreads, ASecondClientWaitsForTheFirst) {
  int errs = gwtest::countOf(logText(), "CLI Recv Error");
  Client a;
  ASSERT_TRUE(runUntil([] { return CliConnected == 1; }));
  a.send("ECHO a\n");
  ASSERT_TRUE(runUntil([] { return gLines.size() == 1; }));
  Client b;
  ASSERT_GE(b.fd, 0) << "waits in the backlog";
  b.send("ECHO b\n");
  runFor(300);
  EXPECT_EQ(gLines.size(), 1u) << "the second client is not served yet";
  a.closeNow();
  ASSERT_TRUE(runUntil([] { return gLines.size() == 2; }));
  EXPECT_EQ(gLines[1], "ECHO b");
  EXPECT_EQ(b.readLine(), "b\n");
  b.closeNow();
  settle(errs + 1);
}

// A slot start answers from the loop's later steps of the slot: its lines
// go to the client that sent the command, which is kept until they are
// written when it closes its sending side at once (as `nc -N` does), and
// never to the client that comes next. The trunk card's steps run as its
// 50 ms service would, until the second client's own line has run.
TEST_F(CliSrvTwoThreads, LateAnswersGoToTheirClientOnly) {
  struct {
    const char* name;
    int waitMs;         // the longest wait for a leaving client's answers
    const char* first;  // what the first client reads
  } cases[] = {
      {"kept until answered", kCliAnswerWaitMs, "SLOT:1 TRK INIT SUCCESS.\n"},
      {"gone before its answer", 0, ""},
  };
  constexpr uint8_t kSlot = 1;
  CliSetInterpreter(CliCmdProc);
  CardDrvFakeReset();
  SlotCardType[kSlot] = CARD_4TRU;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    int errs = gwtest::countOf(logText(), "CLI Recv Error");
    CliSetAnswerWait(k.waitMs);
    SlotCtl[kSlot].slotState = SLOT_SERVICE;
    Client a;
    ASSERT_TRUE(runUntil([] { return CliConnected == 1; }));
    a.send("SLOT START 1\n");
    ASSERT_EQ(shutdown(a.fd, SHUT_WR), 0);
    ASSERT_TRUE(runUntil([] { return SlotCtl[kSlot].slotState == SLOT_INIT_TRIGGER; }));
    // The console has seen the first client's end before the slot takes a
    // step: without a wait it is closed then, with one it is kept.
    if (k.waitMs == 0) {
      settle(errs);
    } else {
      ASSERT_TRUE(runUntil([&] { return gwtest::countOf(logText(), "CLI Recv Error") > errs; }));
      EXPECT_EQ(CliConnected.load(), 1) << "kept while its answer is due";
    }
    Client b;
    b.send("TSWT\n");
    ASSERT_TRUE(runUntil([] {
      TrkService(50);
      return TswTrace == 1;
    }));
    ASSERT_TRUE(runUntil([] {
      TrkService(50);
      return SlotCtl[kSlot].slotState == SLOT_SERVICE;
    }));
    std::string got;
    for (std::string l; !(l = a.readLine()).empty();) got += l;
    EXPECT_EQ(got, k.first);
    EXPECT_EQ(b.readLine(), "TSW Trace Enabled.\n");
    EXPECT_EQ(b.readLine(200), "") << "the second client gets its own answer only";
    TswTrace = 0;
    b.closeNow();
    settle(errs + 1);
  }
  TolvTxQueuesReset();  // the slot's reports to a block that is not here
  SlotCardTypeSetDefaults();
  SlotCtl[kSlot].slotState = SLOT_BLOCK;
  CliSetAnswerWait(kCliAnswerWaitMs);
  CliSetInterpreter(interp);
}

// A client that is gone while an answer to it is still due neither holds
// the console nor spends the next client's answers: one that closes its
// sending side and stops reading is dropped by that answer, and the next
// client is served at once, long before the answer wait's limit; the late
// answer of one that left is done after the next client took its own, which
// still keeps that client until its own answer is written.
TEST_F(CliSrvTwoThreads, AClientGoneWithAnAnswerDueHoldsNoOtherClient) {
  const int longWaitMs = gwtest::scaledMs(60000);  // far beyond each wait below
  struct Row {
    const char* name;
    std::function<void(int errs)> run;
  };
  const Row rows[] = {
      {"half-closed, stops reading, dropped by its answer",
       [&](int errs) {
         CliSetAnswerWait(longWaitMs);
         Client a(4096);
         ASSERT_GE(a.fd, 0);
         ASSERT_TRUE(runUntil([] { return CliConnected == 1; }));
         a.send("LATER\n");
         ASSERT_TRUE(runUntil([] { return gTicket != 0; }));
         const uint32_t ticket = gTicket;
         ASSERT_EQ(shutdown(a.fd, SHUT_WR), 0);
         ASSERT_TRUE(runUntil([&] { return gwtest::countOf(logText(), "CLI Recv Error") > errs; }));
         EXPECT_EQ(CliConnected.load(), 1) << "kept while its answer is due";
         {
           // Its answer, far more than it reads: the client is dropped, the
           // rest of the answer still due.
           CliAnswerScope to(ticket);
           for (gFloodSent = 0; gFloodSent < 100000 && CliConnected == 1; gFloodSent++) {
             memset(CliLineBuf, 'y', 2000);
             CliLineBuf[2000] = '\0';
             CliSendLine(CliLineBuf);
           }
         }
         EXPECT_EQ(CliConnected.load(), 0) << "dropped after " << gFloodSent << " lines";
         Client b;
         ASSERT_GE(b.fd, 0);
         b.send("ECHO b\n");
         EXPECT_TRUE(runUntil([] { return !gLines.empty() && gLines.back() == "ECHO b"; }))
             << "the next client waits for an answer to a client that is gone";
         CliAnswerDone(ticket);  // the answer ends: a ticket of a client gone, nothing
         ASSERT_TRUE(runUntil([] { return !gLines.empty() && gLines.back() == "ECHO b"; }));
         EXPECT_EQ(b.readLine(), "b\n");
         b.closeNow();
         settle(errs + 1);
       }},
      {"left with an answer due, done after the next took its own",
       [&](int errs) {
         CliSetAnswerWait(0);  // the first client is closed at its end
         Client a;
         ASSERT_TRUE(runUntil([] { return CliConnected == 1; }));
         a.send("LATER\n");
         ASSERT_TRUE(runUntil([] { return gTicket != 0; }));
         const uint32_t ticketA = gTicket;
         a.closeNow();
         settle(errs);
         CliSetAnswerWait(longWaitMs);
         gTicket = 0;
         Client b;
         ASSERT_TRUE(runUntil([] { return CliConnected == 1; }));
         b.send("LATER\n");
         ASSERT_TRUE(runUntil([] { return gTicket != 0; }));
         const uint32_t ticketB = gTicket;
         EXPECT_NE(ticketB, ticketA);
         CliAnswerDone(ticketA);  // the gone client's answer is done late
         ASSERT_EQ(shutdown(b.fd, SHUT_WR), 0);
         ASSERT_TRUE(runUntil([&] { return gwtest::countOf(logText(), "CLI Recv Error") > errs + 1; }));
         EXPECT_EQ(CliConnected.load(), 1) << "kept while its own answer is due";
         EXPECT_FALSE(b.endsWithin(200)) << "closed before its own answer";
         {
           CliAnswerScope to(ticketB);
           snprintf(CliLineBuf, sizeof CliLineBuf, "answer b");
           CliSendLine(CliLineBuf);
         }
         CliAnswerDone(ticketB);
         EXPECT_EQ(b.readLine(), "answer b\n");
         EXPECT_TRUE(b.endsWithin(2000)) << "closed once its answer is written";
         EXPECT_TRUE(runUntil([] { return CliConnected == 0; }));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    gLines.clear();
    gTicket = 0;
    row.run(gwtest::countOf(logText(), "CLI Recv Error"));
  }
  CliSetAnswerWait(kCliAnswerWaitMs);
}

TEST_F(CliSrvTwoThreads, AClientThatStopsReadingIsDroppedAndClosedOnce) {
  int errs = gwtest::countOf(logText(), "CLI Recv Error");
  Client slow(4096);
  ASSERT_GE(slow.fd, 0);
  ASSERT_TRUE(runUntil([] { return CliConnected == 1; }));
  slow.send("FLOOD\n");
  ASSERT_TRUE(runUntil([] { return !gLines.empty(); }));
  EXPECT_EQ(CliConnected.load(), 0) << "dropped after " << gFloodSent << " lines";
  EXPECT_LT(gFloodSent, 100000);
  settle(errs);
  runFor(100);
  EXPECT_EQ(gwtest::countOf(logText(), "CLI Recv Error"), errs + 1) << "closed once";
  // Later lines go nowhere until a new client comes, which is served.
  snprintf(CliLineBuf, sizeof CliLineBuf, "lost");
  CliSendLine(CliLineBuf);
  Client next;
  ASSERT_TRUE(runUntil([] { return CliConnected == 1; }));
  next.send("ECHO again\n");
  ASSERT_TRUE(runUntil([] { return gLines.size() == 2; }));
  EXPECT_EQ(next.readLine(), "again\n");
  next.closeNow();
  settle(errs + 1);
}

// A client that sends nothing for the idle limit is dropped with one log
// line, and the client waiting in the backlog behind it is served.
TEST_F(CliSrvTwoThreads, AnIdleClientIsDroppedAndTheNextOneServed) {
  const std::string dropped = "CLI Server : 127.0.0.1 client sent nothing for 1 s, dropped";
  int errs = gwtest::countOf(logText(), "CLI Recv Error");
  int drops = gwtest::countOf(logText(), dropped);
  CliSetIdleLimit(1);
  Client idle;
  ASSERT_GE(idle.fd, 0);
  ASSERT_TRUE(runUntil([] { return CliConnected == 1; }, 5000));
  // The limit counts from the last line as well.
  idle.send("ECHO first\n");
  ASSERT_TRUE(runUntil([] { return gLines.size() == 1; }, 5000));
  EXPECT_EQ(idle.readLine(2000), "first\n");
  Client next;
  ASSERT_GE(next.fd, 0);
  next.send("ECHO next\n");
  ASSERT_TRUE(runUntil([] { return gLines.size() == 2; }, 10000)) << logText();
  EXPECT_EQ(gLines[1], "ECHO next");
  EXPECT_EQ(next.readLine(2000), "next\n");
  EXPECT_EQ(gwtest::countOf(logText(), dropped), drops + 1) << logText();
  EXPECT_EQ(gwtest::countOf(logText(), "CLI Recv Error"), errs) << "the drop is its own line";
  // The dropped client reads the end of the stream.
  char c;
  struct pollfd p = {idle.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, gwtest::scaledMs(2000)), 1);
  EXPECT_EQ(recv(idle.fd, &c, 1, 0), 0);
  CliSetIdleLimit(0);
  next.closeNow();
  settle(errs);
}

TEST(CliSrvIdleLimit, SettingText) {
  struct {
    const char* text;
    int seconds;
  } cases[] = {
      {nullptr, kCliDefaultIdleS}, {"", kCliDefaultIdleS}, {"0", 0},     {"1", 1},     {"300", 300},
      {"2000000", 2000000},        {"2000001", -1},        {"-1", -1},   {"1s", -1},   {" 5", -1},
      {"99999999999999999999", -1},
  };
  for (const auto& k : cases) EXPECT_EQ(CliParseIdleLimit(k.text), k.seconds) << (k.text ? k.text : "(unset)");
}

void onUsr2(int) {}

TEST_F(CliSrvTwoThreads, AcceptSurvivesSignals) {
  int errs = gwtest::countOf(logText(), "CLI Recv Error");
  struct sigaction sa {};
  sa.sa_handler = onUsr2;
  struct sigaction old {};
  sigaction(SIGUSR2, &sa, &old);
  for (int i = 0; i < 20; i++) kill(getpid(), SIGUSR2);
  runFor(50);
  sigaction(SIGUSR2, &old, nullptr);
  Client c;
  ASSERT_TRUE(runUntil([] { return CliConnected == 1; }));
  c.send("ECHO still\n");
  ASSERT_TRUE(runUntil([] { return !gLines.empty(); }));
  EXPECT_EQ(c.readLine(), "still\n");
  EXPECT_EQ(gwtest::countOf(logText(), "CLI Server : accept failed"), 0);
  c.closeNow();
  settle(errs);
}

// What fn writes on standard error (through a file).
std::string stderrOf(const std::function<void()>& fn) {
  gwtest::TempDir dir;
  const std::string path = dir.file("stderr");
  fflush(stderr);
  int saved = dup(2);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (saved < 0 || fd < 0) {
    ADD_FAILURE() << "standard error not redirected";
    if (saved >= 0) close(saved);
    if (fd >= 0) close(fd);
    return "";
  }
  dup2(fd, 2);
  close(fd);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return gwtest::readFile(path);
}

TEST_F(CliSrvTwoThreads, BadSettingsOrASecondStartLeaveTheConsoleAsItIs) {
  // A port another socket holds, while this process's console runs.
  const uint16_t busy = gwtest::freePort();
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000001);
  a.sin_port = htons(busy);
  ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  ASSERT_EQ(listen(holder, 1), 0);
  const std::string runningAt = "127.0.0.1:" + std::to_string(ConsoleEnv::port);
  struct {
    const char* addr;
    std::string port;
    std::string line;
    std::string err;
  } cases[] = {
      {"localhost", "", "CLI GW_CLI_ADDR is not an IPv4 address: localhost",
       "tolv: the console did not open: GW_CLI_ADDR is not an IPv4 address: localhost; tolv runs without it\n"},
      {"", "70000", "CLI GW_CLI_PORT is not a port number: 70000",
       "tolv: the console did not open: GW_CLI_PORT is not a port number: 70000; tolv runs without it\n"},
      {"", "12ab", "CLI GW_CLI_PORT is not a port number: 12ab",
       "tolv: the console did not open: GW_CLI_PORT is not a port number: 12ab; tolv runs without it\n"},
      // A process has one console: a second start, on a port another
      // socket holds or on the running console's own, changes nothing
      // (no retry of a second listener; the e2e tests show the retry).
      {"", std::to_string(busy), "CLI Service already started (" + runningAt + ")", ""},
      {"127.0.0.1", std::to_string(ConsoleEnv::port), "CLI Service already started (" + runningAt + ")", ""},
  };
  // The running console's limit, set apart from the default that a bad
  // setting falls back to: a start that did not open must leave it.
  const int idle = CliIdleLimit();
  constexpr int kRunningIdleS = 4321;
  CliSetIdleLimit(kRunningIdleS);
  setenv("GW_CLI_IDLE_S", "5m", 1);  // logged, the default taken
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    setenv("GW_CLI_ADDR", c.addr, 1);
    setenv("GW_CLI_PORT", c.port.c_str(), 1);
    const std::string err = stderrOf([] { CliSrvStart(); });
    EXPECT_NE(logText().find(c.line), std::string::npos) << logText();
    EXPECT_EQ(err, c.err);
  }
  close(holder);
  EXPECT_NE(logText().find("CLI GW_CLI_IDLE_S is not a number of seconds (0..2000000): 5m; 300 taken"),
            std::string::npos);
  EXPECT_EQ(CliIdleLimit(), kRunningIdleS) << "a console that did not open leaves the running one's limit";
  CliSetIdleLimit(idle);
  unsetenv("GW_CLI_IDLE_S");
  unsetenv("GW_CLI_ADDR");
  setenv("GW_CLI_PORT", std::to_string(ConsoleEnv::port).c_str(), 1);
  EXPECT_EQ(CliListenPort(), ConsoleEnv::port) << "the running console is untouched";
}

}  // namespace

namespace {

// Any local user may connect to the console and leave again, or ask for a
// file that is not there, as often as it likes: each such line has its
// site's limit, whoever the client, so a flood of one gives a burst and a
// count, and a line of another kind inside it is still written. The count
// comes when the interval ends with no further input (the loop's step is
// run here with the clock moved on).
TEST_F(CliSrvTwoThreads, FloodsOfTheConsoleGiveABurstAndACount) {
  struct Row {
    const char* name;
    const char* line;   // the flooded line
    const char* count;  // its count line's name
    std::function<void()> once;
  };
  const Row rows[] = {
      {"reconnects", "CLI Recv Error", "MIN CLI clients gone",
       [] {
         // Served, then gone: the listener's short queue never holds it.
         Client c;
         ASSERT_GE(c.fd, 0);
         const size_t seen = gLines.size();
         c.send("ECHO x\n");
         ASSERT_TRUE(runUntil([&] { return gLines.size() > seen; }));
         EXPECT_EQ(c.readLine(), "x\n");
       }},
      {"UPDATEBBD without its file", "dxt_bbd not opened", "MIN CLI files not opened",
       [] { CliUpdateBbd(); }},
  };
  constexpr int kEach = 150;
  for (size_t r = 0; r < sizeof rows / sizeof rows[0]; r++) {
    const Row& row = rows[r];
    const Row& other = rows[(r + 1) % 2];
    SCOPED_TRACE(row.name);
    uLogLimitSitesReset();
    const size_t mark = logText().size();
    gwtest::floodWithOneOther(kEach, row.once, other.once);
    // The console serves one client at a time, in order: once a last one
    // is answered and gone, every one before it has been served.
    {
      Client last;
      ASSERT_GE(last.fd, 0);
      last.send("ECHO last\n");
      ASSERT_TRUE(runUntil([] { return !gLines.empty() && gLines.back() == "ECHO last"; }, 20000)) << logText();
      EXPECT_EQ(last.readLine(), "last\n");
    }
    ASSERT_TRUE(runUntil([] { return CliConnected == 0; }));
    // Every line of the flood: the reconnects' with the last client's.
    const int total = std::string(row.line) == "CLI Recv Error" ? kEach + 1 : kEach;
    std::string log = logText().substr(mark);
    const int written = gwtest::countOf(log, row.line);
    EXPECT_EQ(written, static_cast<int>(kULogLimitSiteBurst)) << log;
    EXPECT_GE(gwtest::countOf(log, other.line), 1) << log;
    EXPECT_EQ(gwtest::countOf(log, "suppressed"), 0) << log;
    // The interval ends with no further input: the loop tells the count.
    gwtest::tellCountsAfterTheInterval();
    log = logText().substr(mark);
    EXPECT_EQ(gwtest::countOf(log, std::string(row.count) + ":"), 1) << log;
    EXPECT_EQ(written + gwtest::suppressedCount(log, row.count), total) << log;
    if (r == 0) {
      // Each reconnect's arrival line and the console's loop traces of its
      // line: a site each too.
      const int connected = gwtest::countOf(log, "client connected");
      EXPECT_EQ(connected, static_cast<int>(kULogLimitSiteBurst)) << log;
      EXPECT_EQ(connected + gwtest::suppressedCount(log, "INF CLI clients connected"), total) << log;
      EXPECT_LE(gwtest::countOf(log, "RdF["), static_cast<int>(kULogLimitSiteBurst)) << log;
    }
  }
  uLogLimitSitesReset();
}

}  // namespace
