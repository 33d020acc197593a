// Two block processes on one host (the scriptable block peer), and the
// address families of client connections.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "CeTestEnv.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "world/SkWorld.h"

namespace {

// These tests run a CeEntity in this process against child processes of gw_block_peer, then
// connect entities within the process over IPv4 and IPv6. The callbacks only note what happened,
// messages in gSeen and completed connections in gConnected, and the test bodies check those
// globals. This process serves its own connections, so a test must wait with ceRunUntil, which
// keeps the loop running; a plain blocking wait would stall the peer as well. Both globals outlive
// a test and are reset where they are used.
struct Seen {
  uint32_t msgId;
  std::string body;
  uint32_t remoteEntId;
  int choice;
};
std::vector<Seen> gSeen;
int gConnected = 0;

// Counts arrivals in the connected state and never goes down, so tests compare it with an earlier
// value.
void onState(CeEntity*, CeConn*, int state) { gConnected += state == CeCONNECTED; }
void record(CeMsg* m, CeEntity*, CeConn* c) {
  gSeen.push_back({m->head.msgId, std::string(m->body ? m->body : "", m->head.bodyLen), c->remoteEntId,
                   (int)c->choice});
}
// Notes the message like record(), then sends the body back with source and destination swapped.
// The reply's id is the request's plus 0x01000000, so 0x01000001 is answered with 0x02000001, the
// id the peer script expects.
void echo(CeMsg* m, CeEntity*, CeConn* c) {
  record(m, nullptr, c);
  CeMsgBuf* b = new CeMsgBuf();
  b->head.bodyLen = m->head.bodyLen;
  b->head.msgId = m->head.msgId + 0x01000000;
  b->head.src = c->entity ? c->entity->entId : 0;
  b->head.dest = c->remoteEntId;
  std::memcpy(b->body, m->body, m->head.bodyLen);
  c->send(b, 0);
  delete b;
}
// Only 0x01000001 reaches echo; other ids go to the entity's unknownMsgCb. registerMsgHandler is
// given no length, so the null entry marks the end.
CeMsgHandlerEntry gTable[] = {{"T_echo", 0x01000001, 1, echo}, {nullptr, 0, 1, nullptr}};

const uint32_t kTolv0 = entOf(kSys1, kBlkTolv, 0);
const uint32_t kCallb0 = entOf(kSys1, kBlkCallb, 0);
const uint32_t kCfgb0 = entOf(kSys1, kBlkCfgb, 0);

std::string peerTool() { return std::string(GW_BINARY_DIR) + "/tools/gw_block_peer"; }

// Starts the peer tool with the test's root as GW_ROOT and working directory. The child leaves
// with 120 if it cannot change directory and 121 if execv fails, so a broken start differs from
// the statuses the cases expect.
pid_t spawn(const std::string& root, const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("GW_ROOT", root.c_str(), 1);
    if (chdir(root.c_str()) != 0) _exit(120);
    std::vector<std::string> words = gwtest::programArgv(peerTool(), args);
    std::vector<char*> av;
    // These pointers lead into words, which must stay alive and unchanged until execv.
    for (auto& w : words) av.push_back(const_cast<char*>(w.c_str()));
    av.push_back(nullptr);
    execv(av[0], av.data());
    _exit(121);
  }
  return pid;
}

// Serves the loop until the child ends (or maxMs); its exit status, or -1.
int serveUntilExit(pid_t pid, int maxMs) {
  int status = 0;
  bool reaped = false;
  bool done = ceRunUntil(
      [&] {
        // WNOHANG keeps the loop serving while the child runs. Once the child is reaped, waitpid
        // must not be called again, as it would fail and hide the result.
        if (!reaped) reaped = waitpid(pid, &status, WNOHANG) == pid;
        return reaped;
      },
      maxMs);
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  // Death by a signal gives -2, distinct from a timeout (-1) and from any exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

class CeBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ceTestWorld();
    // A skip here leaves root, ent and server null, and TearDown still runs; that is why the
    // members have null defaults.
    if (access(peerTool().c_str(), X_OK) != 0) GTEST_SKIP() << "gw_block_peer not built";
    root = new CeTestRoot();
    gSeen.clear();
    gConnected = 0;
    ent = new CeEntity(kTolv0, kSys1, 128000, 3, 40080, 2048);
    ent->stateChangedCb = onState;
    ent->unknownMsgCb = record;
    ent->registerMsgHandler(gTable);
    server = ent->serverInitialize("localhost", root->tolvPort0, 0, 2);
    ASSERT_NE(server, nullptr);
  }
  // The children go first, so no peer is still talking to a server being taken down. The loop then
  // gets a short run before the root is removed.
  void TearDown() override {
    for (pid_t p : kids) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    if (server) ceConnDelete(server);
    delete ent;
    ceRunFor(5);
    delete root;
  }
  CeTestRoot* root = nullptr;
  CeEntity* ent = nullptr;
  CeConn* server = nullptr;
  std::vector<pid_t> kids;
};

}  // namespace

TEST_F(CeBlocksTest, RawPeerScripts) {
  std::string port = std::to_string(root->tolvPort0);
  // This text form of ACALLB's id hides the fixture's entity of the same name within this test.
  char ent[16];
  snprintf(ent, sizeof(ent), "0x%x", kCallb0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"authenticated echo", {"connect", port, "auth", ent, "send", "0x01000001", "ping", "expect", "0x02000001", "ping"}, 0},
      {"wrong accessId is closed", {"connect", port, "authbad", ent, "expectclose", "3000"}, 0},
      {"a peer with another multiplier is closed", {"connect", port, "auth", ent, "expectclose", "3000"}, 0},
      {"a host off the loopback network is refused", {"connect", port, "192.0.2.1"}, 2},
      {"a local address off the loopback network is refused", {"connect", port, "127.0.0.1", "0.0.0.0"}, 2},
      {"a host that is not a dotted address is refused", {"connect", port, "localhost.invalid"}, 2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child inherits the variable at fork, so it can be unset right after spawn without
    // affecting that child, and the next case starts without it.
    if (std::string(c.name).find("multiplier") != std::string::npos) setenv("GW_AUTH_MULT", "0x1234567", 1);
    pid_t pid = spawn(root->path(), c.args);
    unsetenv("GW_AUTH_MULT");
    // The limit must stay above the 3000 that the expectclose scripts are given, or a slow close
    // would be reported as a timeout.
    EXPECT_EQ(serveUntilExit(pid, 8000), c.status);
  }
  // One message in all six cases: the peers that failed authentication never got anything through
  // to a handler.
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].body, "ping");
  EXPECT_EQ(gSeen[0].remoteEntId, kCallb0);
}

TEST_F(CeBlocksTest, TwoBlockProcessesConnectAndTalk) {
  // ACALLB serves and echoes; this process (ATOLV) connects to it.
  kids.push_back(spawn(root->path(), {"block", "ACALLB", "0", "run", "0"}));
  // The child needs time to start listening, so the port is probed until a connection succeeds;
  // each probe is closed at once.
  ASSERT_TRUE(ceRunUntil(
      [&] {
        int fd = ceConnectTo(root->callbPort);
        if (fd >= 0) close(fd);
        return fd >= 0;
      },
      5000));
  CeConn* c = ent->requestConnection(kCallb0, "localhost", root->callbPort, nullptr, 0, 0, 2);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(ceRunUntil([&] { return c->state == CeCONNECTED; }, 3000));
  CeMsgBuf* b = new CeMsgBuf();
  b->head.bodyLen = 5;
  b->head.msgId = 0x06020001;
  b->head.src = ent->entId;  // the peer drops a message that names another sender
  b->head.dest = kCallb0;
  std::memcpy(b->body, "hello", 5);
  ASSERT_EQ(c->send(b, 0), 1);
  delete b;
  ASSERT_TRUE(ceRunUntil([&] { return !gSeen.empty(); }, 3000));
  // The peer echoes with the id raised by 0x01000000. The reply is not in gTable, so it arrives
  // through unknownMsgCb.
  EXPECT_EQ(gSeen[0].msgId, 0x07020001u);
  EXPECT_EQ(gSeen[0].body, "hello");
  EXPECT_EQ(gSeen[0].remoteEntId, kCallb0);
  // The choice tells who opened the connection: CeCLIENT here, as this process asked for it, and
  // CeGSERVER below, where ACFGB did.
  EXPECT_EQ(gSeen[0].choice, CeCLIENT);

  // ACFGB connects to this process and sends first.
  pid_t cfgb = spawn(root->path(), {"block", "ACFGB", "0", "request", "ATOLV", "0", "sendto", "ATOLV", "0",
                                    "0x06060001", "from-cfgb", "run",
                                    std::to_string(gwtest::scaledMs(3000))});
  // It stays in kids after the kill below, since nothing reaps it there; until TearDown does, its
  // pid cannot be reused.
  kids.push_back(cfgb);
  ASSERT_TRUE(ceRunUntil([&] { return gSeen.size() >= 2; }, 5000));
  EXPECT_EQ(gSeen[1].msgId, 0x06060001u);
  EXPECT_EQ(gSeen[1].body, "from-cfgb");
  EXPECT_EQ(gSeen[1].remoteEntId, kCfgb0);
  EXPECT_EQ(gSeen[1].choice, CeGSERVER);
  // The block going away ends its connection here.
  kill(cfgb, SIGKILL);
  ASSERT_TRUE(ceRunUntil([&] { return ent->findConn(kCfgb0) == nullptr; }, 3000));
}

TEST(CeFamilies, ClientsFollowThePeersFamily) {
  ceTestWorld();
  CeTestRoot root;
  gConnected = 0;
  CeEntity* srv = new CeEntity(kTolv0, kSys1, 128000, 3, 40080, 2048);
  srv->stateChangedCb = onState;
  struct Case {
    const char* name;
    const char* serverHost;
    int serverMode;
    const char* peerHost;
    const char* localHost;
    int clientMode;
  } cases[] = {
      {"IPv6 mode", "::1", 1, "::1", nullptr, 1},
      {"IPv6 mode with a local address", "::1", 1, "::1", "::1", 1},
      {"either family, IPv4 peer", "127.0.0.1", 2, "127.0.0.1", nullptr, 0},
      {"either family, IPv6 peer", "::1", 1, "::1", "::1", 0},
  };
  uint32_t inst = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 0 lets the system pick a free port, which the client then reads from portNum.
    CeConn* s = srv->serverInitialize(c.serverHost, 0, 0, c.serverMode);
    ASSERT_NE(s, nullptr);
    CeEntity* cli = new CeEntity(entOf(kSys1, kBlkCallb, 0), kSys1, 128000, 3, 40080, 2048);
    cli->stateChangedCb = onState;
    int before = gConnected;
    CeConn* cc = cli->requestConnection(kTolv0, c.peerHost, s->portNum, c.localHost, 0, 0, c.clientMode);
    ASSERT_NE(cc, nullptr);
    // Both ends live in this process and report to onState, so one connection adds 2.
    EXPECT_TRUE(ceRunUntil([&] { return gConnected >= before + 2; }, 3000));
    EXPECT_EQ(cc->state, CeCONNECTED);
    // Only IPv6 addresses contain a colon, so the peer's text decides the expected family.
    EXPECT_EQ(cc->mPeerStAddr.ss_family, strchr(c.peerHost, ':') ? AF_INET6 : AF_INET);
    delete cli;
    ceConnDelete(s);
    ceRunFor(5);
    // Accepted connections belong to srv and can outlast both the client and the listening server.
    // The next case uses the same ACALLB id, so leftovers must go first.
    CeConn* acc = nullptr;
    while ((acc = srv->findConn(entOf(kSys1, kBlkCallb, 0))) != nullptr) ceConnDelete(acc);
    ++inst;
  }
  delete srv;
}

TEST(CeEntityServers, CountersAndDefaultStateHandler) {
  ceTestWorld();
  CeTestRoot root;
  CeEntity e(kTolv0, kSys1, 1000, 3, 100, 0);
  uint32_t first = ceServerCount;
  CeConn* a = e.serverInitialize("127.0.0.1", 0, 0, 2);
  ASSERT_NE(a, nullptr);
  // A listening server has no peer, so its remoteEntId takes the running server number instead.
  EXPECT_EQ(a->remoteEntId, first);
  EXPECT_EQ(e.serverInitialize("127.0.0.1", a->portNum, 0, 2), nullptr);  // port taken: no number used
  CeConn* b = e.serverInitialize("127.0.0.1", 0, 0, 2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->remoteEntId, first + 1);
  EXPECT_EQ(e.findConn(first), nullptr);  // servers are not in the list
  long before = ceOverflowCount;
  for (int i = 0; i < 250; ++i) e.printConn(a, CeOVER_FLOW);
  EXPECT_EQ(ceOverflowCount, before + 250);
  // The servers are not in the entity's list, so the test deletes them itself while e still
  // exists.
  ceConnDelete(a);
  ceConnDelete(b);
}
