// Transaction layer: session ids and lifetimes, connection notices, and the
// decoder's dispatch to providers and invokers on the wire.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "CeTestEnv.h"
#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "log/ULog.h"
#include "log/ULogState.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "messaging/CeMsg.h"
#include "messaging/CeTrs.h"
#include "world/SkWorld.h"

namespace {

// entOf packs system, block and instance: 1 << 24 | 0x0606 << 8 | 0 is 0x01060600. The two peers
// differ from it only in the block part.
const uint32_t kTolv0 = entOf(kSys1, kBlkTolv, 0);
const uint32_t kCallb0 = entOf(kSys1, kBlkCallb, 0);
const uint32_t kCfgb0 = entOf(kSys1, kBlkCfgb, 0);
const uint32_t kRqThing = 0x010A0001;
const uint32_t kRsThing = 0x020A0001;
const uint32_t kRowId = 0x06060001;

// One dispatched message as its handler saw it. conn is only compared, while the body is a copy
// and can be read after the loop has returned.
struct Hit {
  const char* who;
  CeConn* conn;
  uint32_t msgId, param1;
  std::string body;
};
std::vector<Hit> gHits;
int gDestroyed = 0;

void note(const char* who, CeConn* c, CeMsg* m) {
  // The length comes from the header rather than from a terminator, so zero bytes inside a body
  // are kept. A message without a body is recorded as an empty string.
  gHits.push_back({who, c, m->head.msgId, m->head.param1, m->body ? std::string(m->body, m->head.bodyLen) : ""});
}

// The base constructor enters the object in the entity's catalog and valid tells whether that
// worked. An entered provider belongs to the catalog and must be on the heap; a refused one stays
// with its creator.
class Prv : public CeTrsPrv {
 public:
  Prv(CeEntity* e, uint32_t id, const char* n) : CeTrsPrv(e, id), name(n) {}
  ~Prv() override { gDestroyed++; }
  void handleMsg(CeConn* conn, CeMsg* msg) override { note(name, conn, msg); }
  const char* name;
};

// Follows the same ownership rule as Prv, but is found by message id together with the peer, so
// the same id can be awaited from several peers.
class Inv : public CeTrsInv {
 public:
  Inv(CeEntity* e, uint32_t res, uint32_t pe, const char* n) : CeTrsInv(e, 0, res, 0, 0, pe), name(n) {}
  ~Inv() override { gDestroyed++; }
  void handleMsg(CeConn* conn, CeMsg* msg) override { note(name, conn, msg); }
  const char* name;
};

class Sess : public CeTrsSess {
 public:
  Sess(CeConn* c, uint32_t timeout) : CeTrsSess(c, 1, 2, timeout) {}
  ~Sess() override { gDestroyed++; }
  void notify(CeConn* c, int value) override {
    notified.push_back(value);
    // Passing the value on keeps the base class's own handling of a notice in play; the override
    // only records it first.
    CeTrsSess::notify(c, value);
  }
  std::vector<int> notified;
};

void onRow(CeMsg* m, CeEntity*, CeConn* c) { note("row", c, m); }
void onUnknown(CeMsg* m, CeEntity*, CeConn* c) { note("unknown", c, m); }

// registerMsgHandler is given no count, so the row with the null name and handler marks the end
// and has to stay last.
CeMsgHandlerEntry gTable[] = {
    {"ROW", kRowId, 1, onRow},
    {nullptr, 0, 1, nullptr},
};

// The table pointer may still be null, which counts as no sessions.
size_t tableSize() { return CeTrsSessTable ? CeTrsSessTable->mItemNum : 0; }

class CeTrsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ceTestWorld();
    root = new CeTestRoot();
    logPath = root->path() + "/trs.log";
    // The logging state is saved before captureLog changes it, so that TearDown can put it back.
    savedLog.save();
    gwtest::captureLog(logPath, LOG_CRIT | LOG_DEB0);
    gHits.clear();
    gDestroyed = 0;
    // With the counter at 0 and an empty table the first session gets id 1, which the tests rely
    // on. The check below guards the second half of that.
    ceTrsSessIdCounter = 0;
    ASSERT_EQ(tableSize(), 0u);
  }
  void TearDown() override {
    // The client sockets go first, then the listening connection, then the entity. Logging is
    // restored before the root is deleted, because the log file lies inside it.
    for (int fd : fds) close(fd);
    if (server) ceConnDelete(server);
    delete ent;
    ceRunFor(5);
    savedLog.restore();
    delete root;
    EXPECT_EQ(tableSize(), 0u) << "a test left sessions behind";
  }
  std::string log() { return gwtest::readFile(logPath); }

  // The entity ATOLV 0 with peers ACALLB 0 and ACFGB 0 connected to it.
  void connectPeers() {
    ent = new CeEntity(kTolv0, kSys1, 128000, 3, 40080, 2048);
    ent->unknownMsgCb = onUnknown;
    ASSERT_EQ(ent->registerMsgHandler(gTable), 1);
    server = ent->serverInitialize("127.0.0.1", 0, 0, 2);
    ASSERT_NE(server, nullptr);
    // The order fixes the indexes that sendFrom uses: fds[0] is ACALLB and fds[1] is ACFGB.
    for (uint32_t peer : {kCallb0, kCfgb0}) {
      int fd = ceConnectTo(server->portNum);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      std::string auth = ceAuthBytes(peer);
      ASSERT_EQ(write(fd, auth.data(), auth.size()), (ssize_t)auth.size());
      // The entity can find a peer only after the loop has handled its authentication record, so
      // each peer is waited for before the next one connects.
      ASSERT_TRUE(ceRunUntil([&] { return ent->findConn(peer) != nullptr; }, 2000));
    }
  }
  // Sends from a peer (0: ACALLB, 1: ACFGB) and runs the loop until the
  // message was dispatched somewhere.
  void sendFrom(int peer, uint32_t msgId, const std::string& body, uint32_t src, uint32_t p1) {
    std::string f = ceFrame(msgId, body, src, kTolv0, p1);
    ASSERT_EQ(write(fds[peer], f.data(), f.size()), (ssize_t)f.size());
    // Handlers run only inside the loop on this same thread, so taking the count after the write
    // cannot miss a hit.
    size_t n = gHits.size();
    ASSERT_TRUE(ceRunUntil([&] { return gHits.size() > n; }, 2000));
  }

  CeTestRoot* root = nullptr;
  CeEntity* ent = nullptr;
  CeConn* server = nullptr;
  std::vector<int> fds;
  std::string logPath;
  gwtest::SavedLog savedLog;
};

}  // namespace

TEST_F(CeTrsTest, SessionIdsSkipZeroAndIdsInUse) {
  // Sessions take their creation time from the event clock, so a fixed value makes createTime
  // predictable.
  SkWorld::sEventTime.tv_sec = 100;
  Sess* a = new Sess(nullptr, 0);
  Sess* b = new Sess(nullptr, 0);
  EXPECT_EQ(a->id, 1u);
  EXPECT_EQ(b->id, 2u);
  EXPECT_EQ(a->active, 1u);
  EXPECT_EQ(a->createTime, 100u);
  EXPECT_EQ(a->entity, nullptr);
  CeTrsSess* found = nullptr;
  ASSERT_EQ(ceTrsSessLookup(2, &found), 1);
  EXPECT_EQ(found, b);
  EXPECT_EQ(ceTrsSessLookup(0, &found), 0);

  // After the last id the counter wraps to 1, skipping ids in use.
  ceTrsSessIdCounter = 0xFFFFFFFEu;
  // From 0xFFFFFFFE the next id is 0xFFFFFFFF. The one after wraps to 0, which is skipped, and 1
  // and 2 belong to a and b, so d gets 3.
  Sess* c = new Sess(nullptr, 0);
  Sess* d = new Sess(nullptr, 0);
  EXPECT_EQ(c->id, 0xFFFFFFFFu);
  EXPECT_EQ(d->id, 3u);  // 1 and 2 are taken
  delete a;
  ceTrsSessIdCounter = 0xFFFFFFFFu;
  // Session a is gone, so 1 is free again. The call only hands out a number and enters nothing in
  // the table.
  EXPECT_EQ(ceTrsSessNewId(), 1u);

  // A session removes itself: a later lookup of its id misses.
  delete b;
  EXPECT_EQ(ceTrsSessLookup(2, &found), 0);
  char line[64];
  std::snprintf(line, sizeof(line), "Destruct CeTrsSess id %d conn(?\?-?\?)", 2);
  EXPECT_NE(log().find(line), std::string::npos);
  EXPECT_NE(log().find("Sess Create Time : "), std::string::npos);
  delete c;
  delete d;
}

TEST_F(CeTrsTest, RefusedInsertLeavesTheOtherSessionAlone) {
  Sess* a = new Sess(nullptr, 0);
  // A second session under a taken id (as if the counter had been moved
  // behind the table's back): inactive, and its end keeps the first one.
  ceTrsSessIdCounter = 0;
  CeTrsSess* found = nullptr;
  Sess dup(nullptr, 0);
  EXPECT_EQ(dup.id, 2u);  // the new id skips the taken 1
  // Changing the field does not move the table entry, which stays under 2. That is why the id is
  // set back to 2 before the removal that has to succeed.
  dup.id = a->id;
  EXPECT_EQ(ceTrsSessInsert(&dup), 0);
  dup.id = 2;
  EXPECT_EQ(ceTrsSessRemove(&dup), 1);
  dup.id = a->id;
  // Removal checks the session itself and not just its id: id 1 is in the table but belongs to a,
  // so nothing is removed.
  EXPECT_EQ(ceTrsSessRemove(&dup), 0);
  ASSERT_EQ(ceTrsSessLookup(a->id, &found), 1);
  EXPECT_EQ(found, a);
  delete a;
  dup.id = 99;  // not in the table: its destructor removes nothing
}

TEST_F(CeTrsTest, TimeOutExpiresOnlyPastTheLifetime) {
  struct Case {
    // A session expires when its age is greater than the lifetime: created at 100 with lifetime
    // 10, it lives at 110 and ends at 111. Lifetime 0 never expires. At time 50 the age is -50,
    // which as an unsigned number would be huge and end the session wrongly.
    uint32_t timeout;
    int now;
    bool expires;
  } cases[] = {
      {10, 110, false}, {10, 111, true}, {0, 1000000, false}, {1, 101, false}, {1, 102, true}, {10, 50, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.timeout << " at " << c.now);
    SkWorld::sEventTime.tv_sec = 100;
    gDestroyed = 0;
    Sess* s = new Sess(nullptr, c.timeout);
    // Saved beforehand, because an expired session is deleted inside the call and s must not be
    // read after it.
    uint32_t id = s->id;
    NotifySessionsOfTimeOut(c.now);
    EXPECT_EQ(gDestroyed, c.expires ? 1 : 0);
    EXPECT_EQ(ceTrsSessLookup(id, nullptr), c.expires ? 0 : 1);
    if (!c.expires) delete s;
  }

  SkWorld::sEventTime.tv_sec = 100;
  Sess* keep = new Sess(nullptr, 100);
  // No pointer is kept, since the time-out deletes both: at 107 their age is 7, past 5 and 6 but
  // not past 100. The logged total of 3 counts the sessions before the deletions.
  new Sess(nullptr, 5);
  new Sess(nullptr, 6);
  gDestroyed = 0;
  NotifySessionsOfTimeOut(107);
  EXPECT_EQ(gDestroyed, 2);
  EXPECT_EQ(tableSize(), 1u);
  EXPECT_NE(log().find("NotifySessionsOfTimeOut totalNum [3] timeOutNum[2]"), std::string::npos);
  delete keep;
}

TEST_F(CeTrsTest, ConnectionNoticesReachOnlyThatConnectionsSessions) {
  NotifySessionsOfConn(nullptr, 1);  // nothing there: nothing happens
  connectPeers();
  CeConn* callb = ent->findConn(kCallb0);
  CeConn* cfgb = ent->findConn(kCfgb0);
  // A failed assertion in connectPeers returns only from that helper, so both connections are
  // checked again before use.
  ASSERT_TRUE(callb && cfgb);
  Sess* s1 = new Sess(callb, 0);
  Sess* s2 = new Sess(callb, 0);
  Sess* s3 = new Sess(cfgb, 0);
  EXPECT_EQ(s1->entity, ent);
  NotifySessionsOfConn(callb, 7);
  EXPECT_EQ(s1->notified, std::vector<int>{7});
  EXPECT_EQ(s2->notified, std::vector<int>{7});
  EXPECT_TRUE(s3->notified.empty());
  EXPECT_EQ(s1->active, 0u);
  EXPECT_EQ(s3->active, 1u);
  // Inactive sessions stay in the table.
  EXPECT_EQ(ceTrsSessLookup(s1->id, nullptr), 1);
  delete s1;
  delete s2;
  delete s3;
}

TEST_F(CeTrsTest, DecoderDispatchesToProvidersAndInvokers) {
  connectPeers();
  CeConn* callb = ent->findConn(kCallb0);
  Prv* prv = new Prv(ent, kRqThing, "prv");
  EXPECT_EQ(prv->valid, 1u);
  // Lives on the stack, which works only because the duplicate is refused and the catalog never
  // deletes it. The same holds for dupInv.
  Prv second(ent, kRqThing, "second");
  EXPECT_EQ(second.valid, 0u);
  char line[128];
  // Both ids are logged as signed decimals: 0x01060600 appears as 17171968 and 0x010A0001 as
  // 17432577.
  std::snprintf(line, sizeof(line), "ERROR: CeTrsPrv.endtiy %d already has providedservice with same id %d",
                (int)kTolv0, (int)kRqThing);
  EXPECT_NE(log().find(line), std::string::npos);
  Inv* inv = new Inv(ent, kRsThing, kCallb0, "inv");
  EXPECT_EQ(inv->valid, 1u);
  Inv dupInv(ent, kRsThing, kCallb0, "dup");
  EXPECT_EQ(dupInv.valid, 0u);
  Sess* live = new Sess(callb, 0);
  Sess* gone = new Sess(callb, 0);
  // An id that was valid once and is now missing from the table. No session is created after this,
  // so it is not given out again.
  uint32_t goneId = gone->id;
  delete gone;

  struct Case {
    const char* name;
    int peer;
    uint32_t msgId, src, param1;
    const char* who;
  } cases[] = {
      {"handler row first", 0, kRowId, kCallb0, 0, "row"},
      {"provider, any peer", 1, kRqThing, kCfgb0, 0, "prv"},
      {"provider", 0, kRqThing, kCallb0, live->id, "prv"},
      {"invoker with a live session", 0, kRsThing, kCallb0, live->id, "inv"},
      {"param1 0 is never a session", 0, kRsThing, kCallb0, 0, "unknown"},
      {"destroyed session", 0, kRsThing, kCallb0, goneId, "unknown"},
      {"no provider or invoker", 0, 0x07770001, kCallb0, live->id, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sendFrom(c.peer, c.msgId, c.name, c.src, c.param1);
    // Exactly one hit per message, which also shows that no second handler saw it. The list is
    // emptied each round for this check.
    ASSERT_EQ(gHits.size(), 1u);
    EXPECT_STREQ(gHits[0].who, c.who);
    EXPECT_EQ(gHits[0].conn, ent->findConn(c.peer == 0 ? kCallb0 : kCfgb0));
    EXPECT_EQ(gHits[0].msgId, c.msgId);
    EXPECT_EQ(gHits[0].param1, c.param1);
    EXPECT_EQ(gHits[0].body, c.name);
    gHits.clear();
  }
  // Another peer claiming the invoker's peer as src reaches neither the
  // invoker nor anybody else: the connection drops it; what that peer sends
  // in its own name after it is dispatched.
  std::string forged = ceFrame(kRsThing, "claims callb", kCallb0, kTolv0, live->id);
  // Both messages travel on one stream, so the forged one is handled first. When the second
  // arrives as the only hit, the first was dropped and the connection survived.
  ASSERT_EQ(write(fds[1], forged.data(), forged.size()), (ssize_t)forged.size());
  sendFrom(1, 0x07770001, "own name", kCfgb0, 0);
  ASSERT_EQ(gHits.size(), 1u);
  EXPECT_STREQ(gHits[0].who, "unknown");
  EXPECT_EQ(gHits[0].body, "own name");
  gHits.clear();
  delete live;

  // Removing entries deletes their objects; the peer's emptied map stays
  // and is used again.
  CeTrsInvMap** peerMap = nullptr;
  ASSERT_EQ(ent->trsInvCatalog->mFind((int)kCallb0, &peerMap), 1);
  // Kept to show later that the new invoker goes into the same inner map and not into a fresh one.
  CeTrsInvMap* before = *peerMap;
  gDestroyed = 0;
  EXPECT_EQ(ent->CeTrsInvCatalogDelete(kRsThing, kCallb0), 1);
  EXPECT_EQ(ent->CeTrsPrvCatalogDelete(kRqThing), 1);
  // The two are prv and inv; both pointers are dead from here on.
  EXPECT_EQ(gDestroyed, 2);
  EXPECT_EQ(ent->CeTrsPrvCatalogDelete(kRqThing), 0);
  ASSERT_EQ(ent->trsInvCatalog->mFind((int)kCallb0, &peerMap), 1);
  EXPECT_EQ((*peerMap)->mItemNum, 0u);
  Inv* again = new Inv(ent, kRsThing, kCallb0, "again");
  EXPECT_EQ(again->valid, 1u);
  ASSERT_EQ(ent->trsInvCatalog->mFind((int)kCallb0, &peerMap), 1);
  EXPECT_EQ(*peerMap, before);
  sendFrom(0, kRqThing, "nobody provides", kCallb0, 0);
  EXPECT_STREQ(gHits.back().who, "unknown");
  // The entity deletes what its catalogs still hold (again) when it goes.
  gDestroyed = 0;
  for (int fd : fds) close(fd);
  // Cleared, like server and ent below, so that TearDown does not close or delete the same things
  // a second time.
  fds.clear();
  ceConnDelete(server);
  server = nullptr;
  delete ent;
  ent = nullptr;
  // Only again was still in a catalog. The refused second and dupInv are destroyed at the end of
  // the test, after this count.
  EXPECT_EQ(gDestroyed, 1);
  gDestroyed = 0;
}
