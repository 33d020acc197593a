// The in-process fixture of Kesto's unit tests: the map of KestoTestEnv.h
// loaded as AKESTO 0, the log sent to a file of the root, one event world
// and the delta-list table g_KestTm for the whole test binary, and the link
// timers' actions recorded instead of run.
#pragma once
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Kesto.h"
#include "common/GwLogCapture.h"
#include "kesto/KestoTestEnv.h"
#include "log/ULogLimit.h"
#include "log/USwc.h"
#include "messaging/CeConn.h"
#include "program/IpcMsg.h"
#include "platform/GwPath.h"
#include "world/SkSensor.h"
#include "world/SkWorld.h"

namespace kestotest {

// What the link timers asked for, in order: "connect 3", "heartbeat 5", ...
inline std::vector<std::string>& actions() {
  static std::vector<std::string> a;
  return a;
}
inline int recordAction(const char* what, linkInfo* l) {
  actions().push_back(std::string(what) + " " + std::to_string(l ? l->link_num : -1));
  return 1;
}
inline int recConnect(linkInfo* l) { return recordAction("connect", l); }
inline int recDisconnect(linkInfo* l) { return recordAction("disconnect", l); }
inline int recHeartbeat(linkInfo* l) { return recordAction("heartbeat", l); }

// Runs the event loop until cond holds or ms (stretched by the time scale)
// pass; true when cond held at a check (the rest of that pass may undo a
// passing state).
inline bool runUntil(const std::function<bool()>& cond, int ms) {
  static std::function<bool()> sCond;
  static std::chrono::steady_clock::time_point sUntil;
  static bool sHeld;
  sCond = cond;
  sUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(gwtest::scaledMs(ms));
  sHeld = false;
  SkSensorTimer t(
      [](SkSensorTimer*) {
        if (sCond()) sHeld = true;
        if (sHeld || std::chrono::steady_clock::now() >= sUntil) SkWorld::sRunning = 0;
      },
      2, 2, nullptr, 0, 3000, 3);
  SkSensorTimer* stored = SkWorld::sRegisterTimer(&t);
  SkWorld::sMainLoop();
  SkWorld::sUnregisterTimer(stored);
  return sHeld || cond();
}

// The map of an NPU board (system 1).
inline MapOptions npuOptions() {
  MapOptions o;
  o.ownSysId = 1;
  return o;
}

inline bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// A block's IPCS_rqMsgRelay: header and payload as the block wrote them.
struct Relay {
  CeMsg m;
  Relay(const KestoMsgHead& h, const std::string& payload, int bodyLen = -1) {
    m.head.msgId = IPCS_rqMsgRelay;
    m.head.bodyLen = bodyLen >= 0 ? static_cast<uint32_t>(bodyLen) : kKestoMsgHeadLen + payload.size();
    m.body = new char[kKestoMsgHeadLen + payload.size() + 1];
    std::memcpy(m.body, &h, sizeof h);
    std::memcpy(m.body + kKestoMsgHeadLen, payload.data(), payload.size());
  }
  // A whole frame f (header and payload).
  explicit Relay(const std::vector<char>& f)
      : Relay(headOf(f), std::string(f.begin() + kKestoMsgHeadLen, f.end())) {}
  static KestoMsgHead headOf(const std::vector<char>& f) {
    KestoMsgHead h;
    std::memcpy(&h, f.data(), sizeof h);
    return h;
  }
  // The frame's header after the relay (network order) in host order.
  KestoMsgHead sent() const {
    KestoMsgHead h;
    std::memcpy(&h, m.body, sizeof h);
    ipcHeadToHost(&h);
    return h;
  }
};

// The connection a local block's relay arrives on, authenticated as
// entId; nothing is sent on it.
struct Sender {
  CeConn* conn;
  explicit Sender(uint32_t entId)
      : conn(new CeConn(nullptr, entId, "localhost", 0, CeCLIENT, 0, 0, kBlkBuffLen, 0, 0, kCeIPv4)) {}
  ~Sender() {
    conn->state = CeDESTROYED;
    delete conn;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
};

// The log's lines without their time and level words.
inline std::vector<std::string> logLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t a = line.find(' ');
    size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b != std::string::npos) out.push_back(line.substr(b + 1));
  }
  return out;
}

class KestoUnit : public ::testing::Test {
 protected:
  explicit KestoUnit(const MapOptions& o = MapOptions()) : root_(o) {}
  void SetUp() override {
    gwSetRoot(root_.path());
    setenv("QD_HOME", root_.path().c_str(), 1);
    setenv("GW_HOSTNAME", kOwnSys, 1);
    log_.redirect(root_.file("/GW/log/unit.log"), 0xffffff00u | ulog::FILE);
    uSwcReset();
    ASSERT_TRUE(uSwcInit("AKESTO", 0));
    ASSERT_EQ(uSwcSetSysName(), 1);
    ASSERT_EQ(initSysBlkInfo(), 1);
    blkTableClearConns(BlkTable, KEST_BLK_COUNT);
    // Each test begins with fresh line-site limits: a flood of one test
    // does not hide the lines of the next.
    uLogLimitSitesReset();
    static bool made = false;
    if (!made) {
      made = true;
      signal(SIGPIPE, SIG_IGN);
      static SkWorld world(0, nullptr);  // one per process
      (void)world;
      SkWorld::init(0, 64, 16, 64, 16, 100, 0, 0, 0);
      g_KestTm = skTmOpen(10, 10, 100, 1000);
    }
    ASSERT_NE(g_KestTm, nullptr);
    savedActions_ = g_KestLinkActions;
    g_KestLinkActions = {recConnect, recDisconnect, recHeartbeat};
    actions().clear();
    g_MySystemType = root_.ownSysId();
    g_KestConfig = KestConfig{1, 15, 30, 10, 3, 1800};
    kestoLinkInfoInit(nullptr);
  }
  void TearDown() override {
    for (auto& l : g_KestLinkInfo) kestoTimerCancelAll(&l, 0);
    g_KestLinkActions = savedActions_;
    log_.restore();
    uSwcReset();
    gwSetRoot("");
  }
  std::string logText() const { return gwtest::readFile(root_.file("/GW/log/unit.log")); }
  void clearLog() const { gwtest::writeFile(root_.file("/GW/log/unit.log"), ""); }

  Root root_;
  gwtest::SavedLog log_;
  KestoLinkActions savedActions_{};
};

}  // namespace kestotest
