// Feeds Kesto's link listener what any host can send before a link-init
// request binds its connection: TCP connections over loopback from a board
// of the map (127.0.0.6, system 3), from this board's own addresses
// (127.0.0.5, 127.0.0.1) and from hosts in no map (127.0.0.9 to 127.0.0.17),
// accepted by a listener of Kesto's TCP entity with the owner check of
// accepted connections on. Each accepted connection is kept unbound with
// its time-out (addUnbound), closing a waiting one for it when its address
// holds its share or the table is full (unboundToClose); on the NPU a
// link-init request binds it to a link record when it comes from the host
// of the system it claims, else it is closed (bindConnection), and what
// follows goes the bound link's way. The connections stay open together,
// their bytes interleaved, and the unbound time-outs can run out.
//
// Input layout: byte 0 chooses the board (bit 0: the NPU, else an ECU) and
// whether the local blocks take messages (bit 1: a loop connection stands
// in for each). Then steps, each a byte: its bits 5 to 7 the kind, bits 0
// to 4 its argument a:
//   0  a client connects from address a (of the twelve above in that
//      order, modulo 12); with kMaxClients open, the oldest is reset first;
//   1  client a (modulo the open ones) sends the next byte's count of the
//      bytes after it (headers big-endian, as a board writes them);
//   2  client a sends a link-init request (header only) claiming the
//      system of the next byte for the link of the byte after it;
//   3  client a resets its connection;
//   4  client a closes its sending side;
//   5  every unbound connection's time-out runs out;
//   6  Kesto closes the connection of link a (modulo the links), if any;
//   7  nothing (the handlers run, as after every step).
// After each step the handlers run until nothing is left to read: the
// listener's accepts, each accepted connection's reads and writes, and the
// clients read what Kesto sent them. Checked after each step: every
// accepted connection is bound to a link or waits in the unbound table
// (at most kKestMaxUnbound, kKestMaxUnboundPerAddr of an address), every
// link's connection is a working one, a new connection is always taken,
// and on the NPU a board of the map that claims its own system for a free
// link (in the link-init request of step 2, as the first bytes of its
// connection) always gets it, whoever holds connections open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "FuzzKesto.h"
#include "FuzzClients.h"
#include "FuzzReach.h"
#include "Kesto.h"
#include "program/IpcMsg.h"
#include "transport/SkTCP.h"
#include "transport/SkTm.h"
#include "world/SkSensor.h"

namespace {

constexpr size_t kMaxClients = 40;  // beyond the unbound table's room
constexpr int kTimerUserUnbound = 100;  // Kesto's user value of the unbound time-outs

const char* const kMapped[3] = {"127.0.0.6", "127.0.0.5", "127.0.0.1"};  // the first three of its addresses

// A client's mark (clean): it sent whole link-init requests only, its
// sending side open.
FuzzClients gClients;

SkTCPConn* gListener = nullptr;

// The accepted connections of Kesto's entity now (the listener is none).
std::vector<SkTCPConn*> accepted() {
  std::vector<SkTCPConn*> out;
  GenArray<SkTCPConn>* arr = g_KestTcpEntity->mConnArray;
  for (uint32_t i = 0; i < arr->mGetScanEnd(); i++) {
    SkTCPConn* c = nullptr;
    if (!arr->mIsUsed(i) || !arr->mFind(i, &c) || c == nullptr) continue;
    if (c->mEntity == g_KestTcpEntity && c->mChoice == skTCPChoiceGClient && c->mFd >= 0) out.push_back(c);
  }
  return out;
}

bool linked(const SkTCPConn* c) {
  for (const auto& l : g_KestLinkInfo)
    if (l.tcp_conn == c) return true;
  return false;
}

// Kesto's side of a client, or null when it has none (closed).
SkTCPConn* serverSide(const FuzzClient& k) {
  for (SkTCPConn* c : accepted())
    if (c->mPeer.sin_port == k.port && c->mPeer.sin_addr.s_addr == k.addr) return c;
  return nullptr;
}

// The accepted connections that no link holds, with their serials.
struct Held {
  SkTCPConn* conn;
  uint32_t serial;
};
std::vector<Held> unboundNow() {
  std::vector<Held> out;
  for (SkTCPConn* c : accepted())
    if (!linked(c)) out.push_back({c, c->mSerial});
  return out;
}
bool stillOpen(const Held& h) {
  return h.conn->mEntity == g_KestTcpEntity && h.conn->mSerial == h.serial && h.conn->mFd >= 0;
}
int closedOf(const std::vector<Held>& before) {
  int n = 0;
  for (const auto& h : before) n += !stillOpen(h);
  return n;
}

// The loop's work, run by hand until nothing is left: the accepts, reads
// and pending writes of Kesto's side that are ready, and the clients' reads
// of what it sent.
void pump() {
  gClients.pump([](FuzzPollRound& round) {
    round.add(gListener->mFd, POLLIN, [](short) {
      gListener->mSensorRdFd->mCallback(gListener->mSensorRdFd);
      return true;
    });
    for (SkTCPConn* c : accepted()) {
      const Held h{c, c->mSerial};
      round.addConn(c, c->mFd, [h] { return stillOpen(h); }, skTCPHandleRdFdFn, skTCPHandleWrFdFn);
    }
  });
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_kestoaccept: %s\n", what);
  __builtin_trap();
}

// The unbound table's rules hold, and no link keeps a connection that is gone.
void check() {
  const std::vector<Held> waiting = unboundNow();
  if (static_cast<int>(waiting.size()) != kestoUnboundCount())
    fail("an accepted connection is neither bound to a link nor waiting in the unbound table");
  if (waiting.size() > static_cast<size_t>(kKestMaxUnbound)) fail("more unbound connections than the table holds");
  for (const auto& h : waiting) {
    int same = 0;
    for (const auto& o : waiting) same += o.conn->mPeer.sin_addr.s_addr == h.conn->mPeer.sin_addr.s_addr;
    if (same > kKestMaxUnboundPerAddr) fail("an address holds more unbound connections than its share");
  }
  for (const auto& l : g_KestLinkInfo)
    if (l.tcp_conn != nullptr && (l.tcp_conn->mEntity != g_KestTcpEntity || l.tcp_conn->mFd < 0))
      fail("a link keeps a connection that is gone");
}

// Runs out every unbound connection's time-out now, as the timer table
// would once LINK_INIT_TOUT passed: each callback with its message, then
// the timer's end.
void expireUnbound() {
  const SkTmTable* t = skTmTable(g_KestTm);
  if (t == nullptr) return;
  struct Due {
    int id;
    uint32_t serial;
  };
  std::vector<Due> due;
  for (uint32_t i = 1; i <= t->mCount; i++) {
    const SkTmNode& n = t->mNodes[i];
    if (t->mUsed[i] && n.mId != 0 && n.mUserValue == kTimerUserUnbound) due.push_back({n.mId, n.mSerial});
  }
  for (const auto& d : due) {
    const SkTmNode& n = t->mNodes[d.id];
    if (!t->mUsed[d.id] || n.mSerial != d.serial) continue;
    n.mCallback(n.mUserValue, t->mMsgSlots[d.id], n.mMsgSize);
    if (t->mUsed[d.id] && n.mSerial == d.serial) skTmCancel(g_KestTm, static_cast<unsigned>(d.id));
  }
}

void setUp() {
  fuzzKestoSetUp("fuzz_kestoaccept");
  g_KestTcpEntity->mCheckAcceptedOwners = 1;
  gListener = g_KestTcpEntity->mRequestServer("127.0.0.1", 0, 0, 0, 0, 0, kSkTCPIPv4);
  if (gListener == nullptr || gListener->mState != skTCPStateLISTEN || gListener->mSensorRdFd == nullptr)
    fail("no link listener");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    setUp();
    ready = true;
  }
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  g_MySystemType = (mode & 1) ? 1 : 3;
  fuzzKestoLinksReset(mode & 2);
  FuzzInput in{data, size, 1};
  gClients.steps(in, [&](int kind, int a, FuzzClient* k) {
    const std::vector<Held> before = unboundNow();
    const int unboundBefore = kestoUnboundCount();
    FuzzClient added{-1, 0, 0, false};  // the client this step connected
    struct {
      int link;
      Held conn;
    } claim{-1, {nullptr, 0}};  // the link a board of the map claims, on its connection
    switch (kind) {
      case 0:
        added = gClients.connect(fuzzFromAddr(a, kMapped), gListener->portNum, kMaxClients, pump);
        break;
      case 1:
        gClients.sendBytes(k, in);
        break;
      case 2: {
        const uint8_t sys = in.next(), link = in.next();
        KestoMsgHead h{};
        h.src = static_cast<uint32_t>(sys) << 24 | 0x050300u;
        h.dst = 0x01050100u;
        h.msg_id = IPCS_rqIpcLinkInit;
        h.link_num = link;
        ipcHeadToNet(&h);
        if (k == nullptr) break;
        // A board of the map claiming its own system for a free link, on a
        // connection that waits for it: the link is its, whoever else
        // holds connections open.
        SkTCPConn* own = serverSide(*k);
        if ((mode & 1) && k->clean && k->addr == inet_addr("127.0.0.6") && sys == 3 && link < KEST_MAX_LINK &&
            g_KestLinkInfo[link].tcp_conn == nullptr && own != nullptr && !linked(own))
          claim = {link, {own, own->mSerial}};
        if (!fuzzSendAll(k->fd, reinterpret_cast<const uint8_t*>(&h), sizeof h)) {
          k->clean = false;
          claim.link = -1;
        }
        break;
      }
      case 3:
        FuzzClients::reset(k);
        break;
      case 4:
        FuzzClients::shutdownSend(k);
        break;
      case 5:
        expireUnbound();
        break;
      case 6: {
        linkInfo* l = &g_KestLinkInfo[a % KEST_MAX_LINK];
        if (l->tcp_conn != nullptr) kestoTcpDisconnect(l);
        break;
      }
      default:
        break;
    }
    pump();
    check();
    // A new connection is always taken, whoever holds the others.
    if (added.fd >= 0) {
      SkTCPConn* c = serverSide(added);
      if (c == nullptr || linked(c)) fail("a new connection was not taken");
    }
    if (claim.link >= 0 && (!stillOpen(claim.conn) || g_KestLinkInfo[claim.link].tcp_conn != claim.conn.conn))
      fail("a board of the map did not get the free link it claimed");
    bool boundNow = false;
    for (const auto& h : before)
      if (stillOpen(h) && linked(h.conn)) boundNow = true;
    // What the step made of the connections waiting for their link-init.
    if (kestoUnboundCount() > unboundBefore) FUZZ_REACHED("addUnbound");
    if (kind == 0 && closedOf(before) > 0) FUZZ_REACHED("unboundToClose");
    if ((kind == 1 || kind == 2) && boundNow) FUZZ_REACHED("bindConnection:bound");
    if (kind == 2 && (mode & 1) && closedOf(before) > 0) FUZZ_REACHED("bindConnection:closed");
    if (kind == 5 && closedOf(before) > 0) FUZZ_REACHED("unboundTimeout");
  });
  // The clients go; what Kesto still holds of them is closed as their
  // resets would close it, and nothing of them stays in its tables.
  gClients.resetAll();
  pump();
  for (SkTCPConn* c : accepted()) g_KestTcpEntity->mCloseConn(c, skTCPStateABORT);
  if (kestoUnboundCount() != 0 || !accepted().empty()) fail("a closed connection stays in the unbound table");
  fuzzKestoLinksReset(false);
  return 0;
}
