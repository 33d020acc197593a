// Feeds a block server what any host can send before it is logged in: TCP
// connections over loopback to a block entity's server (block ACFGB of this
// board, system 1 of the map of FuzzBoardMap.h), from this board's own
// addresses (127.0.0.5, 127.0.0.1), from the peer board of the map
// (127.0.0.6, system 3) and from hosts in no map (127.0.0.9 to 127.0.0.17).
// Each accepted socket passes the owner check and waits for its login
// record in the table of sockets waiting (the oldest closed when it is
// full), which the record reader (ceConnHandleAuthRdFd) takes in whatever
// pieces it comes and checks: the access id, the system, block and
// instance in the map, the peer's address for that system. A record taken
// makes the connection the entity's (one a block: an older one of the same
// entity is ended), and what follows is read as block messages; a refused
// one, or a socket that waits too long, is closed.
//
// Input layout: byte 0 chooses the server (bit 0: the one of address mode
// "any", else the IPv4 one). Then steps, each a byte: its bits 5 to 7 the kind, bits 0 to 4 its
// argument a:
//   0  a client connects from address a (of the twelve above, 127.0.0.5,
//      127.0.0.1, 127.0.0.6, then 127.0.0.9 up, modulo 12); with kMaxClients
//      open, the oldest is reset first;
//   1  client a (modulo the open ones) sends the next byte's count of the
//      bytes after it;
//   2  client a sends a login record with the right access id for the
//      entity id of the next four bytes (big-endian), its system word the
//      byte after (the access id is the secret no fuzzer finds; a record
//      with a wrong one comes with kind 1);
//   3  client a resets its connection;
//   4  client a closes its sending side;
//   5  every waiting socket's time-out runs out;
//   6, 7  nothing (the handlers run, as after every step).
// After each step the handlers run until nothing is left to read: the
// listener's accepts, the waiting sockets' record reads, the logged-in
// connections' reads and writes, and the clients read what was sent them.
// Checked after each step: at most kCeAuthMaxPending sockets wait, no two
// logged-in connections stand for one entity, a new connection always
// waits for its record, and the record of a block of this board, sent from
// an address of this board as a socket's first bytes, is always taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "FuzzBoardMap.h"
#include "FuzzClients.h"
#include "FuzzReach.h"
#include "log/USwc.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "messaging/CeMsg.h"
#include "world/SkSensor.h"

namespace {

constexpr size_t kMaxClients = 40;  // beyond the waiting table's room
constexpr uint32_t kAtolv = 0x01070100, kApmb = 0x01010100;  // blocks of this board (instance 0)

const char* const kMapped[3] = {"127.0.0.5", "127.0.0.1", "127.0.0.6"};  // the first three of its addresses

// A client's mark (clean): it sent nothing yet, its sending side open.
FuzzClients gClients;

CeEntity* gEnt = nullptr;
CeConn* gServers[2] = {};  // the IPv4 one, the one of mode "any"
CeConn* gServer = nullptr;  // the input's
long gLoggedIn = 0;  // connections the record reader made the entity's

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_celogin: %s\n", what);
  __builtin_trap();
}

// Block messages of a logged-in connection: one handler, and copies of the
// others to the unknown-message callback.
void onDirect(CeMsg* m, CeEntity*, CeConn*) {
  FUZZ_REACHED("ceMsgDecode:afterLogin");
  if (m->head.bodyLen && m->body[m->head.bodyLen] != 0) fail("a message body without its end");
}
void onCopy(CeMsg* m, CeEntity*, CeConn*) { delete m; }
CeMsgHandlerEntry gTable[] = {
    {"F_direct", 0x06060001, 1, onDirect},
    {nullptr, 0, 0, nullptr},
};

void onState(CeEntity*, CeConn* c, int state) {
  if (state == CeCONNECTED && c->choice == CeGSERVER) ++gLoggedIn;
}

// The sockets waiting for their record, by their descriptors.
std::vector<AuthConn*> waiting() {
  std::vector<AuthConn*> out;
  GenArray<AuthConn>* arr = gEnt->authConnArray;
  for (uint32_t i = 0; i < arr->mGetScanEnd(); i++) {
    AuthConn* a = nullptr;
    if (arr->mIsUsed(i) && arr->mFind(i, &a) && a != nullptr && a->fd >= 0) out.push_back(a);
  }
  return out;
}
bool stillWaiting(const AuthConn* a, int fd) {
  for (AuthConn* w : waiting())
    if (w == a && w->fd == fd) return true;
  return false;
}

// The logged-in connections that are not ended.
std::vector<CeConn*> loggedIn() {
  std::vector<CeConn*> out;
  for (CeConnList::Node* n = gEnt->connList->mHead; n; n = n->mNext) {
    CeConn* c = n->mElement();
    if (c && c->choice == CeGSERVER && c->state != CeDESTROYED) out.push_back(c);
  }
  return out;
}

// The loop's work, run by hand until nothing is left (the frees of ended
// connections held until each round is done): the accepts, record reads,
// the logged-in connections' reads and pending writes of those ready, and
// the clients' reads.
void pump() {
  gClients.pump<CeConnGuard>([](FuzzPollRound& round) {
    round.add(gServer->fd, POLLIN, [](short) {
      ceConnHandleAccept(gServer->mSensorRdFd);
      return true;
    });
    for (AuthConn* a : waiting()) {
      const int fd = a->fd;
      round.add(fd, POLLIN, [a, fd](short) {
        if (!stillWaiting(a, fd) || a->mSensorRdFd == nullptr) return false;
        a->mSensorRdFd->mCallback(a->mSensorRdFd);
        return true;
      });
    }
    const auto runRd = [](SkSensorRdFd* s) { s->mCallback(s); };
    const auto runWr = [](SkSensorWrFd* s) { s->mCallback(s); };
    for (CeConn* c : loggedIn()) {
      if (c->state != CeCONNECTED) continue;
      const int fd = c->fd;
      round.addConn(c, fd, [c, fd] { return c->state == CeCONNECTED && c->fd == fd; }, runRd, runWr);
    }
  });
}

void check() {
  if (waiting().size() > kCeAuthMaxPending) fail("more sockets wait for their record than the table holds");
  std::set<uint32_t> ents;
  for (CeConn* c : loggedIn())
    if (!ents.insert(c->remoteEntId).second) fail("two logged-in connections stand for one entity");
}

// The waiting socket of a client, if it still waits.
AuthConn* waitingOf(const FuzzClient& k) {
  for (AuthConn* a : waiting()) {
    struct sockaddr_in p;
    std::memcpy(&p, &a->mPeerStAddr, sizeof p);
    if (p.sin_family == AF_INET && p.sin_port == k.port && p.sin_addr.s_addr == k.addr) return a;
  }
  return nullptr;
}

// The logged-in connection of a client, if it has one.
CeConn* loggedInOf(const FuzzClient& k) {
  for (CeConn* c : loggedIn()) {
    struct sockaddr_in p;
    std::memcpy(&p, &c->mPeerStAddr, sizeof p);
    if (c->state == CeCONNECTED && p.sin_family == AF_INET && p.sin_port == k.port && p.sin_addr.s_addr == k.addr)
      return c;
  }
  return nullptr;
}

void setUp() {
  // The multiplier of the root folder's (none there: the built-in default),
  // whatever the environment says, so that a corpus record holds its id.
  unsetenv("GW_AUTH_MULT");
  fuzzBoardMapSetUp("fuzz_celogin", "ACFGB");
  // A short queue: each logged-in connection makes its own.
  gEnt = new CeEntity(SWC_myEntId, static_cast<uint32_t>(SWC_mySysId), 64, 3, 40080, 2048);
  gEnt->registerMsgHandler(gTable);
  gEnt->unknownMsgCb = onCopy;
  gEnt->stateChangedCb = onState;
  const uint32_t modes[2] = {kCeIPv4, kCeIPvAny};
  for (int i = 0; i < 2; i++) {
    CeConn* s = gEnt->serverInitialize("127.0.0.1", 0, 0, static_cast<int>(modes[i]));
    if (s == nullptr || s->state != CeLISTENING || s->mSensorRdFd == nullptr) fail("no server");
    gServers[i] = s;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    setUp();
    ready = true;
  }
  if (size < 1) return 0;
  gServer = gServers[data[0] & 1];
  FuzzInput in{data, size, 1};
  gClients.steps(in, [&](int kind, int a, FuzzClient* k) {
    const size_t waitingBefore = waiting().size();
    const long loggedBefore = gLoggedIn;
    AuthConn* before = k ? waitingOf(*k) : nullptr;
    const int beforeFd = before ? before->fd : -1;
    size_t sent = 0;
    FuzzClient added{-1, 0, 0, false};  // the client this step connected
    FuzzClient* blockOfThisBoard = nullptr;  // the client whose record is a block's of this board
    switch (kind) {
      case 0:
        added = gClients.connect(fuzzFromAddr(a, kMapped), gServer->portNum, kMaxClients, pump);
        break;
      case 1:
        sent = gClients.sendBytes(k, in);
        break;
      case 2: {
        CeAuthRecord rec{};
        for (int i = 0; i < 4; i++) rec.entId = rec.entId << 8 | in.next();
        rec.sysId = in.next();
        rec.accessId = ceAuthAccessId(rec.entId);
        uint8_t wire[kCeAuthLen];
        ceAuthPack(rec, wire);
        sent = sizeof wire;
        if (k == nullptr) break;
        // The record of a block of this board, from an address of this
        // board, as the socket's first bytes: it is taken, however many
        // other sockets wait.
        const bool own = (rec.entId == kAtolv || rec.entId == kApmb) &&
                         (k->addr == inet_addr("127.0.0.5") || k->addr == inet_addr("127.0.0.1"));
        if (own && k->clean && before != nullptr) blockOfThisBoard = k;
        if (!fuzzSendAll(k->fd, wire, sent)) blockOfThisBoard = nullptr;
        k->clean = false;
        break;
      }
      case 3:
        FuzzClients::reset(k);
        break;
      case 4:
        FuzzClients::shutdownSend(k);
        break;
      case 5:
        for (AuthConn* w : waiting())
          if (w->mSensorTimer) w->mSensorTimer->mCallback(w->mSensorTimer);
        break;
      default:
        break;
    }
    const FuzzClient blockClient = blockOfThisBoard ? *blockOfThisBoard : FuzzClient{-1, 0, 0, false};
    pump();
    check();
    // A new socket always waits for its record, whoever holds the others.
    if (added.fd >= 0 && waitingOf(added) == nullptr) fail("a new connection was not taken");
    if (blockClient.fd >= 0 && loggedInOf(blockClient) == nullptr) fail("a block of this board was not logged in");
    // What the step made of the sockets waiting for their record.
    if (added.fd >= 0 && waitingBefore == kCeAuthMaxPending && waiting().size() == kCeAuthMaxPending &&
        waitingOf(added) != nullptr)
      FUZZ_REACHED("evictOldestAuth");
    if (gLoggedIn > loggedBefore) FUZZ_REACHED("ceConnHandleAuthRdFd:taken");
    if ((kind == 1 || kind == 2) && sent > 0 && before != nullptr && gLoggedIn == loggedBefore &&
        !stillWaiting(before, beforeFd))
      FUZZ_REACHED("ceConnHandleAuthRdFd:closed");
    if (kind == 5 && waitingBefore > 0 && waiting().empty()) FUZZ_REACHED("ceConnHandleAuthTimeout");
  });
  // The clients go; what the entity still holds of them is closed as their
  // resets would close it, and nothing of them stays in its tables.
  gClients.resetAll();
  pump();
  {
    CeConnGuard guard;
    for (AuthConn* w : waiting()) w->close();
    for (CeConn* c : loggedIn()) ceConnDelete(c);
  }
  if (!waiting().empty() || !loggedIn().empty()) fail("a socket of a client gone stays with the entity");
  return 0;
}
