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
#include "FuzzLoopback.h"
#include "FuzzReach.h"
#include "log/USwc.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "messaging/CeMsg.h"
#include "world/SkSensor.h"

namespace {

constexpr size_t kMaxClients = 40;  // beyond the waiting table's room
constexpr uint32_t kAtolv = 0x01070100, kApmb = 0x01010100;  // blocks of this board (instance 0)

const char* const kFrom[] = {"127.0.0.5",  "127.0.0.1",  "127.0.0.6",  "127.0.0.9",
                             "127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13",
                             "127.0.0.14", "127.0.0.15", "127.0.0.16", "127.0.0.17"};
constexpr size_t kFromNum = sizeof kFrom / sizeof kFrom[0];

struct Client {
  int fd;
  uint32_t addr;  // network order
  uint16_t port;  // network order
  bool fresh;     // it sent nothing yet, its sending side open
};
std::vector<Client> gClients;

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
// connections held until each round is done): one poll of every socket a
// round, then the accepts, record reads, the logged-in connections' reads
// and pending writes of those ready, and the clients' reads.
void pump() {
  enum What { kListener, kWaiting, kLoggedIn, kClient };
  struct Item {
    What what;
    void* ptr;
    int fd;
    size_t client;
  };
  for (int round = 0; round < 200; round++) {
    CeConnGuard guard;
    std::vector<struct pollfd> fds;
    std::vector<Item> items;
    auto add = [&](What w, void* p, int fd, short events, size_t client = 0) {
      fds.push_back({fd, events, 0});
      items.push_back({w, p, fd, client});
    };
    add(kListener, gServer, gServer->fd, POLLIN);
    for (AuthConn* a : waiting()) add(kWaiting, a, a->fd, POLLIN);
    for (CeConn* c : loggedIn()) {
      if (c->state != CeCONNECTED) continue;
      short ev = 0;
      if (c->mSensorRdFd != nullptr && c->mSensorRdFd->mEnabled) ev |= POLLIN;
      if (c->mSensorWrFd != nullptr && c->mSensorWrFd->mEnabled) ev |= POLLOUT;
      if (ev) add(kLoggedIn, c, c->fd, ev);
    }
    for (size_t i = 0; i < gClients.size(); i++) add(kClient, nullptr, gClients[i].fd, POLLIN, i);
    if (::poll(fds.data(), fds.size(), 0) <= 0) break;
    bool any = false;
    for (size_t i = 0; i < fds.size(); i++) {
      const short re = fds[i].revents;
      if (re == 0) continue;
      const Item& it = items[i];
      switch (it.what) {
        case kListener:
          ceConnHandleAccept(gServer->mSensorRdFd);
          any = true;
          break;
        case kWaiting: {
          AuthConn* a = static_cast<AuthConn*>(it.ptr);
          if (!stillWaiting(a, it.fd) || a->mSensorRdFd == nullptr) break;
          a->mSensorRdFd->mCallback(a->mSensorRdFd);
          any = true;
          break;
        }
        case kLoggedIn: {
          CeConn* c = static_cast<CeConn*>(it.ptr);
          if ((re & (POLLIN | POLLHUP | POLLERR)) && c->state == CeCONNECTED && c->fd == it.fd &&
              c->mSensorRdFd != nullptr && c->mSensorRdFd->mEnabled) {
            c->mSensorRdFd->mCallback(c->mSensorRdFd);
            any = true;
          }
          if ((re & POLLOUT) && c->state == CeCONNECTED && c->fd == it.fd && c->mSensorWrFd != nullptr &&
              c->mSensorWrFd->mEnabled) {
            c->mSensorWrFd->mCallback(c->mSensorWrFd);
            any = true;
          }
          break;
        }
        case kClient: {
          Client& k = gClients[it.client];
          if (k.fd >= 0 && !fuzzDrain(k.fd)) {
            ::close(k.fd);
            k.fd = -1;
          }
          break;
        }
      }
    }
    if (!any) break;
  }
  size_t keep = 0;
  for (const auto& k : gClients)
    if (k.fd >= 0) gClients[keep++] = k;
  gClients.resize(keep);
}

void check() {
  if (waiting().size() > kCeAuthMaxPending) fail("more sockets wait for their record than the table holds");
  std::set<uint32_t> ents;
  for (CeConn* c : loggedIn())
    if (!ents.insert(c->remoteEntId).second) fail("two logged-in connections stand for one entity");
}

// The waiting socket of a client, if it still waits.
AuthConn* waitingOf(const Client& k) {
  for (AuthConn* a : waiting()) {
    struct sockaddr_in p;
    std::memcpy(&p, &a->mPeerStAddr, sizeof p);
    if (p.sin_family == AF_INET && p.sin_port == k.port && p.sin_addr.s_addr == k.addr) return a;
  }
  return nullptr;
}

// The logged-in connection of a client, if it has one.
CeConn* loggedInOf(const Client& k) {
  for (CeConn* c : loggedIn()) {
    struct sockaddr_in p;
    std::memcpy(&p, &c->mPeerStAddr, sizeof p);
    if (c->state == CeCONNECTED && p.sin_family == AF_INET && p.sin_port == k.port && p.sin_addr.s_addr == k.addr)
      return c;
  }
  return nullptr;
}

// False when not all of it went (a full buffer or a connection gone).
bool sendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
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
  size_t at = 1;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  for (int steps = 0; at < size && steps < 400; steps++) {
    const uint8_t step = next();
    const int kind = step >> 5, a = step & 31;
    Client* k = gClients.empty() ? nullptr : &gClients[static_cast<size_t>(a) % gClients.size()];
    const size_t waitingBefore = waiting().size();
    const long loggedBefore = gLoggedIn;
    AuthConn* before = k ? waitingOf(*k) : nullptr;
    const int beforeFd = before ? before->fd : -1;
    size_t sent = 0;
    Client added{-1, 0, 0, false};  // the client this step connected
    Client* blockOfThisBoard = nullptr;  // the client whose record is a block's of this board
    switch (kind) {
      case 0: {
        if (gClients.size() >= kMaxClients) {
          ::close(gClients.front().fd);
          gClients.erase(gClients.begin());
          pump();
        }
        Client c{-1, inet_addr(kFrom[static_cast<size_t>(a) % kFromNum]), 0, true};
        c.fd = fuzzConnectFrom(c.addr, gServer->portNum, &c.port);
        if (c.fd >= 0) {
          gClients.push_back(c);
          added = c;
        }
        break;
      }
      case 1: {
        const size_t n = next();
        sent = n < size - at ? n : size - at;
        if (k) {
          sendAll(k->fd, data + at, sent);
          k->fresh = false;
        }
        at += sent;
        break;
      }
      case 2: {
        CeAuthRecord rec{};
        for (int i = 0; i < 4; i++) rec.entId = rec.entId << 8 | next();
        rec.sysId = next();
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
        if (own && k->fresh && before != nullptr) blockOfThisBoard = k;
        if (!sendAll(k->fd, wire, sent)) blockOfThisBoard = nullptr;
        k->fresh = false;
        break;
      }
      case 3:
        if (k) {
          ::close(k->fd);
          k->fd = -1;
        }
        break;
      case 4:
        if (k) {
          ::shutdown(k->fd, SHUT_WR);
          k->fresh = false;
        }
        break;
      case 5:
        for (AuthConn* w : waiting())
          if (w->mSensorTimer) w->mSensorTimer->mCallback(w->mSensorTimer);
        break;
      default:
        break;
    }
    const Client blockClient = blockOfThisBoard ? *blockOfThisBoard : Client{-1, 0, 0, false};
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
  }
  // The clients go; what the entity still holds of them is closed as their
  // resets would close it, and nothing of them stays in its tables.
  for (auto& k : gClients) ::close(k.fd);
  gClients.clear();
  pump();
  {
    CeConnGuard guard;
    for (AuthConn* w : waiting()) w->close();
    for (CeConn* c : loggedIn()) ceConnDelete(c);
  }
  if (!waiting().empty() || !loggedIn().empty()) fail("a socket of a client gone stays with the entity");
  return 0;
}
