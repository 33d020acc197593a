#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/GwOwnerTables.h"
#include "common/GwTestUtil.h"
#include "platform/GwPath.h"
#include "platform/GwPeerOwner.h"

namespace {

// A socket address of a numeric host (IPv4 or IPv6) and a port.
struct sockaddr_storage addrOf(const char* host, uint16_t port) {
  struct sockaddr_storage ss;
  std::memset(&ss, 0, sizeof ss);
  auto* in = reinterpret_cast<struct sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
  } else if (inet_pton(AF_INET6, host, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
  }
  return ss;
}

socklen_t lenOf(const struct sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
}

// The user a socket made by this process belongs to: as root the test
// makes and accepts its listeners' sockets as user nobody (a socket's owner
// is the user that made or accepted it), so that root's uid 0, which the kernel also gives sockets that
// have no owner any more, is not what the lookup is to find.
constexpr uid_t kNobody = 65534;
uid_t listenerOwner() { return ::geteuid() == 0 ? kNobody : ::geteuid(); }

// Runs make() as listenerOwner(): the socket it makes (socket() or
// accept(), which gives the accepted socket to the user who accepts) is
// that user's.
template <typename F>
int asListenerOwner(F make) {
  const bool asNobody = ::geteuid() == 0;
  if (asNobody && ::seteuid(kNobody) != 0) return -1;
  int fd = make();
  if (asNobody && ::seteuid(0) != 0) std::abort();
  return fd;
}

// A listener on host (a free port), made as listenerOwner(), and a client
// connected to it from the family the client is given.
struct Pair {
  int listener = -1, client = -1, accepted = -1;
  bool ok = false;
  Pair(const char* listenHost, const char* connectHost) {
    const uint16_t port = gwtest::freePort();
    struct sockaddr_storage l = addrOf(listenHost, port), c = addrOf(connectHost, port);
    listener = asListenerOwner([&] { return ::socket(l.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    client = ::socket(c.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || client < 0) return;
    if (l.ss_family == AF_INET6) {
      int off = 0;  // a listener of both families: it takes v4-mapped connections too
      ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    ok = ::bind(listener, reinterpret_cast<struct sockaddr*>(&l), lenOf(l)) == 0 && ::listen(listener, 4) == 0 &&
         ::connect(client, reinterpret_cast<struct sockaddr*>(&c), lenOf(c)) == 0;
  }
  bool accept() {
    accepted = asListenerOwner([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
    return accepted >= 0;
  }
  ~Pair() {
    for (int fd : {listener, client, accepted})
      if (fd >= 0) ::close(fd);
  }
};

// The IPv6 loopback may be missing where the tests run (a container
// without it); the IPv6 cases are then left out, said on the output.
bool haveV6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_storage a = addrOf("::1", 0);
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<struct sockaddr*>(&a), lenOf(a)) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// The tables a case asks: the socket diagnostics are not there under
// user-mode emulation (its netlink takes only a few protocols).
std::vector<GwOwnerTable> tables() {
  if (gwtest::underEmulator()) {
    std::printf("left out under emulation: the socket diagnostics alone\n");
    return {GwOwnerTable::kAny, GwOwnerTable::kProc};
  }
  return {GwOwnerTable::kAny, GwOwnerTable::kDiag, GwOwnerTable::kProc};
}

const char* tableName(GwOwnerTable t) {
  return t == GwOwnerTable::kDiag ? "diag" : t == GwOwnerTable::kProc ? "proc" : "any";
}

TEST(GwPeerOwner, TheListenersOwnerIsFound) {
  struct Case {
    const char* name;
    const char* listenHost;
    const char* connectHost;
    bool v6;
  } cases[] = {
      {"IPv4", "127.0.0.4", "127.0.0.4", false},
      {"IPv6", "::1", "::1", true},
      {"v4-mapped client to an IPv4 listener", "127.0.0.4", "::ffff:127.0.0.4", true},
      {"IPv4 client to a listener of both families", "::", "127.0.0.4", true},
  };
  const bool v6 = haveV6Loopback();
  for (const auto& c : cases) {
    if (c.v6 && !v6) {
      std::printf("left out (no IPv6 loopback): %s\n", c.name);
      continue;
    }
    for (GwOwnerTable t : tables()) {
      SCOPED_TRACE(std::string(c.name) + " from " + tableName(t));
      Pair p(c.listenHost, c.connectHost);
      ASSERT_TRUE(p.ok) << std::strerror(errno);
      // In the listener's queue, then accepted: both are the listener's.
      for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "queued" : "accepted");
        if (round == 1) {
          ASSERT_TRUE(p.accept());
        }
        uid_t uid = 12345;
        std::string why;
        EXPECT_EQ(gwPeerOwner(p.client, &uid, &why, t), 1) << why;
        EXPECT_EQ(uid, listenerOwner());
        EXPECT_EQ(why, "");
      }
    }
  }
}

TEST(GwPeerOwner, NoOwnedSocketAtTheOtherEndGivesNoOwner) {
  for (GwOwnerTable t : tables()) {
    SCOPED_TRACE(tableName(t));
    {
      // Nothing at all has these two addresses.
      struct sockaddr_storage local = addrOf("127.0.0.4", gwtest::freePort()),
                              peer = addrOf("127.0.0.4", gwtest::freePort());
      uid_t uid = 12345;
      std::string why;
      EXPECT_EQ(gwPeerOwnerOf(&local, &peer, &uid, &why, t), 0);
      EXPECT_EQ(why, "no socket at the other end");
      EXPECT_EQ(uid, 12345u);
    }
    {
      // The other end was accepted and closed: the kernel keeps a socket
      // there for a while, one it reports as root's, and it is nobody's.
      Pair p("127.0.0.4", "127.0.0.4");
      ASSERT_TRUE(p.ok);
      ASSERT_TRUE(p.accept());
      ::close(p.accepted);
      p.accepted = -1;
      char byte;
      ASSERT_EQ(::read(p.client, &byte, 1), 0);  // its close has arrived
      uid_t uid = 12345;
      std::string why;
      EXPECT_EQ(gwPeerOwner(p.client, &uid, &why, t), 0);
      EXPECT_NE(why.find("the socket at the other end is closed"), std::string::npos) << why;
    }
  }
  // Not a connected socket.
  uid_t uid = 12345;
  std::string why;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(gwPeerOwner(fd, &uid, &why), 0);
  EXPECT_NE(why.find("no connected socket"), std::string::npos) << why;
  ::close(fd);
}

TEST(GwPeerOwner, AddressesOfThisHost) {
  struct Case {
    const char* host;
    int own;
  } cases[] = {
      {"127.0.0.1", 1}, {"127.0.0.4", 1}, {"0.0.0.0", 1},     {"::1", 1},        {"::", 1},
      {"::ffff:127.0.0.2", 1},         {"192.0.2.1", 0}, {"2001:db8::1", 0}, {"::ffff:192.0.2.1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    struct sockaddr_storage a = addrOf(c.host, 80);
    EXPECT_EQ(gwAddrIsThisHost(&a), c.own);
  }
  struct sockaddr_storage none;
  std::memset(&none, 0, sizeof none);
  none.ss_family = AF_UNIX;
  EXPECT_EQ(gwAddrIsThisHost(&none), 0);
}

using gwtest::MadeTables;
using gwtest::OwnerRoot;

TEST(GwPeerOwner, RootOrThisUserOrUnderATestRootTheOwnerDemanded) {
  const uid_t me = ::geteuid();
  const uid_t other = me == 65534 ? 65533 : 65534;
  struct Case {
    const char* name;
    bool testRoot;
    uid_t demanded;  // (uid_t)-1: none
    uid_t owner;
    int trusted;
  } cases[] = {
      {"root", false, static_cast<uid_t>(-1), 0, 1},
      {"this user", false, static_cast<uid_t>(-1), me, 1},
      {"another user", false, static_cast<uid_t>(-1), other, 0},
      {"a demand without a test root is no demand", false, other, other, 0},
      {"the owner demanded", true, other, other, 1},
      {"this user when another is demanded", true, other, me, 0},
      {"root when another is demanded", true, other, 0, 0},
      {"nothing demanded under a test root", true, static_cast<uid_t>(-1), me, 1},
  };
  gwtest::TempDir tmp("gwowner");
  ASSERT_FALSE(tmp.path.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnerRoot root(c.testRoot ? tmp.path : "");
    gwSetPeerOwnerDemanded(c.demanded);
    EXPECT_EQ(gwPeerOwnerTrusted(c.owner), c.trusted);
  }
}

// ---------------------------------------------------------------------------
// Socket tables made by the test: the rows a kernel gives in cases this
// machine's kernel may not show (a connection still in its listener's
// queue as kernels before about 6.17 report it, a request in SYN_RECV).

constexpr uid_t kTableListenerUid = 4242;

// An address as /proc/net/tcp prints it: the words of the address in
// memory order in hex, then the port.
std::string procText(const struct sockaddr_storage& ss, bool asV6) {
  uint8_t bytes[16] = {};
  size_t n = 4;
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const struct sockaddr_in&>(ss);
    port = ntohs(in.sin_port);
    if (asV6) {
      bytes[10] = bytes[11] = 0xff;
      std::memcpy(bytes + 12, &in.sin_addr, 4);
      n = 16;
    } else {
      std::memcpy(bytes, &in.sin_addr, 4);
    }
  } else {
    const auto& in6 = reinterpret_cast<const struct sockaddr_in6&>(ss);
    port = ntohs(in6.sin6_port);
    std::memcpy(bytes, &in6.sin6_addr, 16);
    n = 16;
  }
  std::string out;
  char w[16];
  for (size_t i = 0; i < n; i += 4) {
    uint32_t word;
    std::memcpy(&word, bytes + i, 4);
    std::snprintf(w, sizeof w, "%08X", word);
    out += w;
  }
  std::snprintf(w, sizeof w, ":%04X", port);
  return out + w;
}

std::string procRow(int sl, const std::string& loc, const std::string& rem, int state, unsigned uid,
                    unsigned long inode) {
  char line[256];
  std::snprintf(line, sizeof line, "%4d: %s %s %02X 00000000:00000000 00:00000000 00000000 %5u        0 %lu 1 "
                "0000000000000000 20 4 30 10 -1\n", sl, loc.c_str(), rem.c_str(), state, uid, inode);
  return line;
}

const char* const kProcHead =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// The other end of the connection local -> peer as the tables tell it.
struct TableCase {
  const char* name;
  int state;            // its state (1 ESTABLISHED, 3 SYN_RECV, ...)
  unsigned uid;         // its uid as the table gives it
  unsigned long inode;  // its socket file, 0 none
  bool listener;        // a listener of kTableListenerUid is at the peer's address
  bool listenerAnyAddr; // that listener on the unspecified address
  bool v6Table;         // the sockets are IPv6 ones with v4-mapped addresses
  int found;
  uid_t owner;
  const char* reason;   // part of the reason when none is found
};

// The stand-in socket diagnostics: answers the request for the other end's
// socket with the case's row, and the request for the listener at the
// peer's address with the listener, recording what was asked.
struct DiagStandIn {
  const TableCase* c = nullptr;
  struct sockaddr_in local{}, peer{};
  std::vector<std::string> asked;
};
DiagStandIn gDiag;

ssize_t diagAnswer(const void* request, size_t len, void* answer, size_t cap) {
  struct Req {
    struct nlmsghdr nlh;
    struct inet_diag_req_v2 req;
  };
  if (len < sizeof(Req) || cap < 256 || gDiag.c == nullptr) return -1;
  Req q;
  std::memcpy(&q, request, sizeof q);
  const auto& id = q.req.id;
  const bool forListener = id.idiag_dport == 0 && id.idiag_dst[0] == 0;
  const bool fromPeer = q.req.sdiag_family == AF_INET && id.idiag_sport == gDiag.peer.sin_port &&
                        id.idiag_src[0] == gDiag.peer.sin_addr.s_addr;
  const bool toLocal = id.idiag_dport == gDiag.local.sin_port && id.idiag_dst[0] == gDiag.local.sin_addr.s_addr;
  gDiag.asked.push_back(!fromPeer ? "other" : forListener ? "listener" : toLocal ? "socket" : "other");
  std::memset(answer, 0, cap);
  auto* h = static_cast<struct nlmsghdr*>(answer);
  h->nlmsg_seq = q.nlh.nlmsg_seq;
  if (!fromPeer || (forListener && !gDiag.c->listener) || (!forListener && !toLocal)) {
    h->nlmsg_type = NLMSG_ERROR;
    h->nlmsg_len = NLMSG_LENGTH(sizeof(struct nlmsgerr));
    static_cast<struct nlmsgerr*>(NLMSG_DATA(h))->error = -ENOENT;
    return h->nlmsg_len;
  }
  h->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  h->nlmsg_len = NLMSG_LENGTH(sizeof(struct inet_diag_msg));
  auto* m = static_cast<struct inet_diag_msg*>(NLMSG_DATA(h));
  m->idiag_family = AF_INET;
  m->idiag_state = static_cast<uint8_t>(forListener ? 10 : gDiag.c->state);
  m->idiag_uid = forListener ? kTableListenerUid : gDiag.c->uid;
  m->idiag_inode = forListener ? 9001 : static_cast<uint32_t>(gDiag.c->inode);
  return h->nlmsg_len;
}

TEST(GwPeerOwner, AQueuedConnectionIsItsListenersInEitherTable) {
  const TableCase cases[] = {
      {"queued as an old kernel tells it: established, no socket file, uid 0", 1, 0, 0, true, false, false, 1,
       kTableListenerUid, ""},
      {"queued, its listener on the unspecified address", 1, 0, 0, true, true, false, 1, kTableListenerUid, ""},
      {"queued at a listener of both families", 1, 0, 0, true, true, true, 1, kTableListenerUid, ""},
      {"a request in the queue (SYN_RECV)", 3, 0, 0, true, false, false, 1, kTableListenerUid, ""},
      {"accepted: its own owner", 1, 1234, 777, true, false, false, 1, 1234, ""},
      {"accepted by root", 1, 0, 778, true, false, false, 1, 0, ""},
      {"queued at a listener that is gone", 1, 0, 0, false, false, false, 0, 0, "closed"},
      {"a request at a listener that is gone", 3, 0, 0, false, false, false, 0, 0, "closed"},
      {"closed by its owner (FIN_WAIT2)", 5, 0, 0, true, false, false, 0, 0, "closed (state 5)"},
      {"time-wait", 6, 0, 0, true, false, false, 0, 0, "closed (state 6)"},
  };
  MadeTables made("gwowner_rows", diagAnswer);
  ASSERT_FALSE(made.tmp.path.empty());
  const std::string &tcp = made.tcp, &tcp6 = made.tcp6;
  const struct sockaddr_storage local = addrOf("127.0.0.4", 50001), peer = addrOf("127.0.0.4", 20011);
  std::memcpy(&gDiag.local, &local, sizeof gDiag.local);
  std::memcpy(&gDiag.peer, &peer, sizeof gDiag.peer);
  for (const TableCase& c : cases) {
    // The rows: a socket of another connection, the listener, the other end.
    const bool v6 = c.v6Table;
    std::string rows = kProcHead;
    rows += procRow(0, procText(addrOf("127.0.0.4", 20011), v6), procText(addrOf("127.0.0.9", 40000), v6), 1, 999,
                    555);
    if (c.listener) {
      const std::string at = c.listenerAnyAddr ? procText(addrOf(v6 ? "::" : "0.0.0.0", 20011), v6)
                                               : procText(addrOf("127.0.0.4", 20011), v6);
      rows += procRow(1, at, procText(addrOf(v6 ? "::" : "0.0.0.0", 0), v6), 10, kTableListenerUid, 9001);
    }
    rows += procRow(2, procText(peer, v6), procText(local, v6), c.state, c.uid, c.inode);
    gwtest::writeFile(v6 ? tcp6 : tcp, rows);
    gwtest::writeFile(v6 ? tcp : tcp6, kProcHead);
    const bool queued = c.state == 3 || (c.state == 1 && c.inode == 0);
    for (GwOwnerTable t : {GwOwnerTable::kDiag, GwOwnerTable::kProc}) {
      SCOPED_TRACE(std::string(c.name) + " from " + tableName(t));
      if (t == GwOwnerTable::kDiag && v6) continue;  // the diagnostics answer the same for either family
      gDiag.c = &c;
      gDiag.asked.clear();
      uid_t uid = 12345;
      std::string why;
      EXPECT_EQ(gwPeerOwnerOf(&local, &peer, &uid, &why, t), c.found) << why;
      if (c.found) {
        EXPECT_EQ(uid, c.owner);
        EXPECT_EQ(why, "");
      } else {
        EXPECT_EQ(uid, 12345u);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
      }
      if (t == GwOwnerTable::kDiag) {
        // The listener is asked for exactly when the connection is queued.
        std::vector<std::string> want = {"socket"};
        if (queued) want.push_back("listener");
        EXPECT_EQ(gDiag.asked, want);
      }
    }
  }
  gDiag.c = nullptr;
}

TEST(GwPeerOwner, AListenersOwnerIsFoundByItsAddressAndPort) {
  // Rows made by the test: which listener an address and port name.
  struct Case {
    const char* name;
    const char* at;        // the address looked up (port 20011)
    const char* row;       // the listener row's address (port 20011), null: none
    bool v6Table;
    int state;             // the row's state
    int found;
  } cases[] = {
      {"its own address", "127.0.0.5", "127.0.0.5", false, 10, 1},
      {"the unspecified address", "127.0.0.5", "0.0.0.0", false, 10, 1},
      {"a listener of both families", "127.0.0.5", "::", true, 10, 1},
      {"another address", "127.0.0.5", "127.0.0.6", false, 10, 0},
      {"any listener of the port for the unspecified address", "0.0.0.0", "127.0.0.6", false, 10, 1},
      {"a connection, no listener", "127.0.0.5", "127.0.0.5", false, 1, 0},
      {"nothing", "127.0.0.5", nullptr, false, 10, 0},
  };
  MadeTables made("gwowner_listen", nullptr);
  ASSERT_FALSE(made.tmp.path.empty());
  const std::string &tcp = made.tcp, &tcp6 = made.tcp6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rows = kProcHead;
    if (c.row)
      rows += procRow(0, procText(addrOf(c.row, 20011), c.v6Table),
                      procText(addrOf(c.v6Table ? "::" : "0.0.0.0", c.state == 10 ? 0 : 40000), c.v6Table), c.state,
                      65534, 31337);
    gwtest::writeFile(c.v6Table ? tcp6 : tcp, rows);
    gwtest::writeFile(c.v6Table ? tcp : tcp6, kProcHead);
    const struct sockaddr_storage at = addrOf(c.at, 20011);
    uid_t uid = 12345;
    std::string why;
    EXPECT_EQ(gwListenerOwnerOf(&at, &uid, &why, GwOwnerTable::kProc), c.found) << why;
    EXPECT_EQ(uid, c.found ? 65534u : 12345u);
    EXPECT_EQ(why, c.found ? "" : "no listener there");
  }
}

TEST(GwPeerOwner, TheOwnerOfARealListenerIsFound) {
  for (GwOwnerTable t : tables()) {
    SCOPED_TRACE(tableName(t));
    Pair p("127.0.0.4", "127.0.0.4");
    ASSERT_TRUE(p.ok);
    struct sockaddr_storage at;
    socklen_t len = sizeof at;
    ASSERT_EQ(::getsockname(p.listener, reinterpret_cast<struct sockaddr*>(&at), &len), 0);
    uid_t uid = 12345;
    std::string why;
    EXPECT_EQ(gwListenerOwnerOf(&at, &uid, &why, t), 1) << why;
    EXPECT_EQ(uid, listenerOwner());
    ::close(p.listener);
    p.listener = -1;
    EXPECT_EQ(gwListenerOwnerOf(&at, &uid, &why, t), 0);
    EXPECT_EQ(why, "no listener there");
  }
}

// The owner of a bound UDP socket, made as listenerOwner(), is found for a
// datagram to its address and port: bound to that address, or to the
// unspecified address of IPv4 or of IPv6 (which takes IPv4 too); once it
// is closed, none is. Where sockets of different owners share the port, the
// one not trusted is told.
TEST(GwPeerOwner, TheOwnerOfABoundUdpSocketIsFound) {
  struct Case {
    const char* bindHost;
    const char* askHost;
  } cases[] = {{"127.0.0.4", "127.0.0.4"}, {"0.0.0.0", "127.0.0.4"}, {"::", "127.0.0.4"}, {"::1", "::1"}};
  const bool v6 = haveV6Loopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bindHost);
    if (!v6 && std::strchr(c.bindHost, ':')) {
      std::printf("left out without the IPv6 loopback: %s\n", c.bindHost);
      continue;
    }
    const uint16_t port = gwtest::freePort(SOCK_DGRAM);
    struct sockaddr_storage b = addrOf(c.bindHost, port), at = addrOf(c.askHost, port);
    int fd = asListenerOwner([&] { return ::socket(b.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    ASSERT_GE(fd, 0);
    if (b.ss_family == AF_INET6) {
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&b), lenOf(b)), 0) << std::strerror(errno);
    uid_t uid = 12345;
    std::string why;
    EXPECT_EQ(gwUdpOwnerOf(&at, &uid, &why), 1) << why;
    EXPECT_EQ(uid, listenerOwner());
    // Root's socket beside nobody's on the port (SO_REUSEADDR on both),
    // bound before it or after it, does not hide nobody's.
    if (::geteuid() == 0 && std::strcmp(c.bindHost, "127.0.0.4") == 0) {
      ::close(fd);
      fd = -1;
      for (bool rootFirst : {true, false}) {
        SCOPED_TRACE(rootFirst ? "root's bound first" : "nobody's bound first");
        int one = 1;
        int mine = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int theirs = asListenerOwner([&] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
        ASSERT_GE(mine, 0);
        ASSERT_GE(theirs, 0);
        ::setsockopt(mine, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(theirs, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        for (int s : rootFirst ? std::vector<int>{mine, theirs} : std::vector<int>{theirs, mine})
          ASSERT_EQ(::bind(s, reinterpret_cast<struct sockaddr*>(&b), lenOf(b)), 0) << std::strerror(errno);
        EXPECT_EQ(gwUdpOwnerOf(&at, &uid, &why), 1) << why;
        EXPECT_EQ(uid, listenerOwner());
        ::close(mine);
        ::close(theirs);
      }
    }
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(gwUdpOwnerOf(&at, &uid, &why), 0);
    EXPECT_EQ(why, "no socket there");
  }
}

}  // namespace
