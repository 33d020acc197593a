// The block table: loading with instance renumbering, the connection rule
// of the start-up notification and the upkeep of the state callback.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <functional>
#include <filesystem>
#include <vector>
#include <fstream>
#include <string>

#include "common/GwLogCapture.h"
#include "common/GwSiteFlood.h"
#include "common/GwTestUtil.h"
#include "log/ULogLimit.h"
#include "log/USwc.h"
#include "messaging/CeMsg.h"
#include "platform/GwClock.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "platform/GwPath.h"
#include "program/BlkProgram.h"
#include "program/BlkTable.h"
#include "world/SkWorld.h"

namespace {

// Own system "127.0.0.3" (id 2); "127.0.0.2" is another system (id 1). AMULTI
// has two instances, ADUP is a second record of the same block id.
const char* kMap =
    "[SYSTEM]\n127.0.0.3 2\n127.0.0.2 1\n"
    "[COMPONENT]\ncomp1 ALONE 127.0.0.3 127.0.0.2\n[TEHV_LOCATION]\n127.0.0.3 loc1\n127.0.0.2 loc2\n"
    "[IP_VERSION]\nIP_VERSION IPV4\n"
    "[APPL_ENABLE]\nVYQ_ENABLE 0\nDWQ_ENABLE 0\n"
    "[BLOCK_INFO]\n"
    "AUNUSED 0001 unused 30000\n"
    "AOWN 0500 own %u\n"
    "ALOW 0100 low %u\n"
    "AHIGH 0900 high %u\n"
    "AFAR 0200 far %u\n"
    "APM 0300 pm %u\n"
    "AMULTI 0700 multi %u %u\n"
    "[SYSLOAD_INFO]\n127.0.0.3 127.0.0.3 127.0.0.2\n127.0.0.2 127.0.0.2\n"
    "[127.0.0.3]\nAOWN NORM 0 own\nALOW NORM 0 low\nAHIGH NORM 0 high\nAPM NORM 0 pm\nAMULTI NORM 0 multi\n"
    "[127.0.0.2]\nAFAR NORM 0 far\n";

class BlkTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = gwtest::makeTempDir("blk_table_");
    ASSERT_FALSE(root_.empty());
    gwSetRoot(root_);
    setenv("QD_HOME", root_.c_str(), 1);
    setenv("GW_HOSTNAME", "127.0.0.3", 1);
    for (auto& p : ports_) p = gwtest::freePort();
    char text[2048];
    std::snprintf(text, sizeof(text), kMap, ports_[0], ports_[1], ports_[2], ports_[3], ports_[4], ports_[5],
                  ports_[6]);
    std::filesystem::create_directories(root_ + "/GW/config");
    std::ofstream(root_ + "/GW/config/SYS_INFO.ini") << text;
    log_.redirect(root_ + "/log.txt", 0xffffff00u | ulog::FILE);
    uSwcReset();
    ASSERT_TRUE(uSwcInit("AOWN", 0)) << logText();
    ASSERT_EQ(uSwcSetSysName(), 1) << logText();
    static bool world = false;
    if (!world) {
      world = true;
      signal(SIGPIPE, SIG_IGN);
      static SkWorld world(0, nullptr);  // one per process
      (void)world;
      SkWorld::init(0, 64, 16, 64, 16, 100, 0, 0, 0);
    }
  }
  void TearDown() override {
    log_.restore();
    uSwcReset();
    gwtest::removeTree(root_);
    gwSetRoot("");
  }
  std::string logText() const { return gwtest::readFile(root_ + "/log.txt"); }
  // blkTableLoad with the usual texts; the own records go to sys_ and blk_.
  template <int N>
  int load(BlkTableEntry (&table)[N], const char* const (&names)[N]) {
    return blkTableLoad(table, names, N, &sys_, &blk_, kBlkLoadTextsDefault);
  }
  // The own block's entity.
  static CeEntity* newEntity() { return new CeEntity(SWC_myEntId, SWC_mySysId, 1000, 3, 40080, 2048); }
  // A connection of e to the block id: accepted, or a client's to port.
  static CeConn* newConn(CeEntity* e, uint32_t id, CeConnChoice ch = CeGSERVER, uint16_t port = 0) {
    return new CeConn(e, id, "localhost", port, ch, 1000, 3, 40080, 2048, 0, kCeIPv4);
  }
  // Deletes a connection a test made, with no state callback and nothing
  // asked of its entity.
  static void dropConn(CeConn* c) {
    c->notify = 0;
    c->entity = nullptr;
    delete c;
  }
  SwcSysInfo sys_;
  SwcBlkInfo blk_;

  std::string root_;
  uint16_t ports_[7] = {};
  gwtest::SavedLog log_;
};

uint32_t ent(uint32_t sys, uint32_t blk, uint32_t inst) { return sys << 24 | blk << 8 | inst; }

// Serves the loop until done() or maxMs (scaled); true when done() held at
// a check (the rest of that pass may undo a passing state).
bool runUntil(bool (*done)(), int maxMs) {
  static auto until = std::chrono::steady_clock::now();
  static bool (*check)() = nullptr;
  static bool held = false;
  until = std::chrono::steady_clock::now() + std::chrono::milliseconds(gwtest::scaledMs(maxMs));
  check = done;
  held = false;
  SkSensorTimer t([](SkSensorTimer*) {
    if (check()) held = true;
    if (held || std::chrono::steady_clock::now() >= until) SkWorld::sRunning = 0;
  }, 2, 2, nullptr, 0, 3000, 3);
  SkSensorTimer* stored = SkWorld::sRegisterTimer(&t);
  SkWorld::sRunning = 1;
  SkWorld::sMainLoop();
  SkWorld::sUnregisterTimer(stored);
  return held || done();
}

CeConn* gLoop = nullptr;
int gGot = 0, gWant = 0;
CeMsgHead gHead;

TEST_F(BlkTableTest, LoadRenumbersRepeatedMultiInstanceBlocks) {
  const char* names[] = {"AOWN", "AMULTI", "AMULTI", "ALOW", "AMULTI"};
  BlkTableEntry table[5] = {};
  ASSERT_EQ(load(table, names), 1);
  EXPECT_STREQ(sys_.sysName, "127.0.0.3");
  EXPECT_STREQ(blk_.blkName, "AOWN");
  const uint32_t want[] = {ent(2, 0x500, 0), ent(2, 0x700, 0), ent(2, 0x700, 1), ent(2, 0x100, 0),
                           ent(2, 0x700, 0)};
  for (int i = 0; i < 5; i++) EXPECT_EQ(table[i].info.entId, want[i]) << i;
  std::string log = logText();
  EXPECT_NE(log.find("uSwcGetBlkInfo() [BlkName : AMULTI] endID : " + std::to_string(ent(2, 0x700, 1))),
            std::string::npos);
  EXPECT_EQ(gwtest::countOf(log, "[BlkName : AMULTI] endID"), 3);
}

TEST_F(BlkTableTest, LoadStopsAtTheFirstMissingBlock) {
  const char* names[] = {"AOWN", "ALOW", "ANONE", "AHIGH"};
  BlkTableEntry table[4] = {};
  EXPECT_EQ(load(table, names), 0);
  EXPECT_STREQ(table[1].info.blkName, "ALOW");
  EXPECT_EQ(table[3].info.entId, 0u);
  EXPECT_NE(logText().find("uSwcGetBlkInfo() Error [BlkName : ANONE]"), std::string::npos);
}

TEST_F(BlkTableTest, RequestRuleAsksOnlyForLowerLocalBlocksExceptTheManager) {
  const char* names[] = {"AOWN", "ALOW", "AHIGH", "AFAR", "APM"};
  BlkTableEntry table[5] = {};
  ASSERT_EQ(load(table, names), 1);
  CeEntity* e = newEntity();
  struct Case {
    int otherHosts;
    bool low, high, far, pm;
  } cases[] = {{0, true, false, false, false}, {1, true, false, true, false}};
  for (const Case& c : cases) {
    BlkRequestRule rule{1, 4, c.otherHosts, LOG_CRIT, "[cb_nfStartup] Request Connection Error (%s)"};
    int asked = blkTableRequestLower(e, table, 5, rule);
    EXPECT_EQ(asked, (int)c.low + (int)c.far) << c.otherHosts;
    EXPECT_EQ(e->findConn(table[1].info.entId) != nullptr, c.low);
    EXPECT_EQ(e->findConn(table[2].info.entId) != nullptr, c.high);
    EXPECT_EQ(e->findConn(table[3].info.entId) != nullptr, c.far);
    EXPECT_EQ(e->findConn(table[4].info.entId) != nullptr, c.pm);
    // Asked again: what is there or on its way is left alone.
    EXPECT_EQ(blkTableRequestLower(e, table, 5, rule), 0);
    for (uint32_t id : {table[1].info.entId, table[3].info.entId})
      if (CeConn* conn = e->findConn(id)) {
        conn->notify = 0;
        ceConnDelete(conn);
      }
  }
  EXPECT_EQ(logText().find("Request Connection Error"), std::string::npos) << logText();
  // Loopback: entry 0 carries the own entity id.
  EXPECT_EQ(blkTableRequestLoopback(e, table, LOG_CRIT, "loop %s"), 1);
  EXPECT_NE(e->findConn(SWC_myEntId), nullptr);
  EXPECT_EQ(blkTableRequestLoopback(e, table, LOG_CRIT, "loop %s"), 0);
  delete e;
}

TEST_F(BlkTableTest, StateUpkeepKeepsTheTableCurrent) {
  const char* names[] = {"AOWN", "ALOW", "AHIGH"};
  BlkTableEntry table[3] = {};
  ASSERT_EQ(load(table, names), 1);
  CeEntity* e = newEntity();
  uint32_t low = table[1].info.entId, high = table[2].info.entId;
  CeConn* accepted = newConn(e, high);
  CeConn* client = newConn(e, low, CeCLIENT, ports_[1]);
  CeConn* newer = newConn(e, high);

  EXPECT_EQ(blkTableStateChanged(e, accepted, CeCONNECTED, table, 3, kBlkStateTextsDefault), 2);
  EXPECT_EQ(table[2].conn, accepted);
  EXPECT_EQ(blkTableStateChanged(e, client, CeCONNECTED, table, 3, kBlkStateTextsDefault), 1);
  EXPECT_EQ(table[1].conn, client);
  // A second accepted connection of the same block takes the entry; the
  // older one's end leaves it alone.
  blkTableStateChanged(e, newer, CeCONNECTED, table, 3, kBlkStateTextsDefault);
  blkTableStateChanged(e, accepted, CeDESTROYED, table, 3, kBlkStateTextsDefault);
  EXPECT_EQ(table[2].conn, newer);
  EXPECT_EQ(e->findConn(high), nullptr);  // accepted connections are not asked for again
  blkTableStateChanged(e, newer, CeDESTROYED, table, 3, kBlkStateTextsDefault);
  EXPECT_EQ(table[2].conn, nullptr);
  // A lost client connection is asked for again at once.
  blkTableStateChanged(e, client, CeDESTROYED, table, 3, kBlkStateTextsDefault);
  EXPECT_EQ(table[1].conn, nullptr);
  CeConn* again = e->findConn(low);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->choice, CeCLIENT);
  EXPECT_EQ(again->portNum, ports_[1]);

  EXPECT_EQ(blkTableStateChanged(e, nullptr, CeCONNECTED, table, 3, kBlkStateTextsDefault), -1);
  blkTableStateChanged(e, client, 9, table, 3, kBlkStateTextsDefault);
  std::string log = logText();
  struct {
    const char* text;
    int count;
  } lines[] = {
      {"CeConn STATE CHANGED [state=CeCONNECTED][choice=GServer]", 2},
      {"[ceEntityStateChanged] ALOW(0) Connected", 1},
      {"[ceEntityStateChanged] AHIGH(0) Conn DESTROYED ", 1},
      {"[ceEntityStateChanged] Retry Request Connection", 1},
      {"[ceEntityStateChanged] Conn is NULL", 1},
      {"[ceEntityStateChanged] Invalid CeConn State Changed [State = 9]", 1},
  };
  for (const auto& l : lines) EXPECT_EQ(gwtest::countOf(log, l.text), l.count) << l.text;
  for (CeConn* c : {accepted, client, newer}) dropConn(c);
  delete e;
}

// An entry is the connection of its block's whole entity id: a login of
// the same block of another system, or of another instance, finds no
// entry, neither when it comes nor when it ends, and the table block's
// connection stays.
TEST_F(BlkTableTest, ALoginOfAnotherSystemOrInstanceTakesNoEntry) {
  const char* names[] = {"AOWN", "AHIGH", "AMULTI"};
  BlkTableEntry table[3] = {};
  ASSERT_EQ(load(table, names), 1);
  CeEntity* e = newEntity();
  struct Case {
    const char* name;
    int index;       // the table block's entry
    uint32_t other;  // the other login's entity id
  } cases[] = {
      {"the block of another system", 1, ent(1, 0x0900, 0)},
      {"another instance", 2, ent(2, 0x0700, 1)},
  };
  std::vector<CeConn*> made;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CeConn* local = newConn(e, table[c.index].info.entId);
    CeConn* other = newConn(e, c.other);
    made.insert(made.end(), {local, other});
    EXPECT_EQ(blkTableStateChanged(e, local, CeCONNECTED, table, 3, kBlkStateTextsDefault), c.index);
    EXPECT_EQ(blkTableStateChanged(e, other, CeCONNECTED, table, 3, kBlkStateTextsDefault), -1);
    EXPECT_EQ(table[c.index].conn, local);
    EXPECT_EQ(blkTableStateChanged(e, other, CeDESTROYED, table, 3, kBlkStateTextsDefault), -1);
    EXPECT_EQ(table[c.index].conn, local);
  }
  for (CeConn* c : made) dropConn(c);
  delete e;
}

// Lines a block causes once a connection, as often as it connects again:
// its connection ending, a read that fails (a reset), a message naming
// another sender, a send on a connection that is no longer connected or
// whose peer reset. A
// new connection's own limit never fills; each kind's site does: a flood
// gives the site's burst, a line of another kind inside it is still
// written, and the count comes once when the minute has run out, with no
// further line; every line is written or counted.
TEST_F(BlkTableTest, LinesOfANewConnectionEachGiveTheSitesBurstPerKind) {
  const char* names[] = {"AOWN", "ALOW", "AHIGH"};
  BlkTableEntry table[3] = {};
  ASSERT_EQ(load(table, names), 1);
  CeEntity* e = newEntity();
  const uint32_t high = table[2].info.entId;
  // A connection of AHIGH of its own, gone after its one line.
  auto withConn = [&](const std::function<void(CeConn*)>& use) {
    CeConn* c = newConn(e, high);
    use(c);
    dropConn(c);
  };
  const gwtest::SiteFloodRow rows[] = {
      {"a block's connection ends", "[ceEntityStateChanged] AHIGH(0) Conn DESTROYED", "block connections ended",
       [&] {
         withConn([&](CeConn* c) {
           blkTableStateChanged(e, c, CeCONNECTED, table, 3, kBlkStateTextsDefault);
           blkTableStateChanged(e, c, CeDESTROYED, table, 3, kBlkStateTextsDefault);
         });
       }},
      {"a read that fails", "readLen is -1", "block message reads failed",
       [] {
         CeMsg m;
         m.readWith([](void*, void*, size_t) -> ssize_t {
           errno = ECONNRESET;
           return -1;
         }, nullptr, 99, 1000);
       }},
      {"a message naming another sender", "is not the connection's entity",
       "CeConn messages dropped: src not the connection's entity",
       [&] {
         withConn([&](CeConn* c) {
           CeMsgHead h{};
           h.src = high + 1;
           c->srcIsPeer(h);
         });
       }},
      {"a send on a connection no longer connected", "ERROR:not CONNECTED", "CeConn sends failed: not connected",
       [&] {
         withConn([&](CeConn* c) {
           static CeMsgBuf buf;
           std::memset(&buf.head, 0, sizeof buf.head);
           c->send(&buf, 0);
         });
       }},
      {"a send on a connection that reset", "[Ceconn::send() Fail[", "CeConn sends failed: write",
       [&] {
         int sv[2];
         ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
         ::close(sv[1]);
         CeConn* c = newConn(e, high);
         c->notify = 0;
         c->fd = sv[0];
         c->state = CeCONNECTED;
         static CeMsgBuf buf;
         std::memset(&buf.head, 0, sizeof buf.head);
         // The failed write ends the connection, which goes with the send.
         EXPECT_EQ(c->send(&buf, 0), 0);
       }},
  };
  constexpr int kEach = 200;
  const size_t n = sizeof rows / sizeof rows[0];
  const auto savedPipe = std::signal(SIGPIPE, SIG_IGN);
  gwSetClock(gwManualClock);
  gwManualClockSet(1700000000, 0);
  gwtest::expectEachSiteGivesItsBurstAndACount(rows, n, kEach, [&] { return logText(); });
  gwSetClock(nullptr);
  std::signal(SIGPIPE, savedPipe);
  uLogLimitSitesReset();
  blkTableClearConns(table, 3);
  delete e;
}

TEST_F(BlkTableTest, SendFillsTheHeaderAndMaySendNoBody) {
  CeEntity* e = newEntity();
  gLoop = nullptr;
  gGot = 0;
  e->stateChangedCb = [](CeEntity*, CeConn* c, int state) {
    if (state == CeCONNECTED) gLoop = c;
  };
  e->unknownMsgCb = [](CeMsg* m, CeEntity*, CeConn*) {
    gGot++;
    gHead = m->head;
  };
  static CeMsgHandlerEntry none[] = {{nullptr, 0, 1, nullptr}};
  e->registerMsgHandler(none);
  ASSERT_NE(e->requestConnection(SWC_myEntId, "localhost", ports_[0], nullptr, 0, 0, kCeIPv4), nullptr);
  ASSERT_TRUE(runUntil([] { return gLoop != nullptr; }, 5000));
  struct {
    const void* body;
    int len;
    int sent;
  } cases[] = {{nullptr, 0, 1}, {"abc", 3, 1}, {nullptr, 3, 0}, {"abc", -1, 0},
               {"abc", static_cast<int>(kCeMsgBufBodyLen) + 1, 0}};
  for (const auto& c : cases) {
    gWant = gGot + 1;
    EXPECT_EQ(blkSendMsg(gLoop, 0x06010001, c.body, c.len), c.sent) << c.len;
    if (!c.sent) continue;
    ASSERT_TRUE(runUntil([] { return gGot >= gWant; }, 5000));
    EXPECT_EQ(gGot, gWant);
    EXPECT_EQ(gHead.bodyLen, static_cast<uint32_t>(c.len));
    EXPECT_EQ(gHead.msgId, 0x06010001u);
    EXPECT_EQ(gHead.src, SWC_myEntId);
    EXPECT_EQ(gHead.dest, SWC_myEntId);
    EXPECT_EQ(gHead.param1 | gHead.param2, 0u);
  }
  EXPECT_EQ(blkSendMsg(nullptr, 1, nullptr, 0), 0);
  delete e;
}

}  // namespace
