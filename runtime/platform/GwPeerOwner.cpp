#include "platform/GwPeerOwner.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/GwPath.h"

namespace {

constexpr uid_t kNoUid = static_cast<uid_t>(-1);
std::atomic<uid_t> gDemanded{kNoUid};

// Tests' stand-ins for the kernel's tables (set while no lookup runs; they
// act only under a test root).
GwDiagExchange gDiagExchange = nullptr;
std::string gProcTcp, gProcTcp6;

bool underTestRoot() { return !gwRoot().empty(); }

// The kernel's TCP states as the tables give them.
constexpr int kTcpEstablished = 1;
constexpr int kTcpSynRecv = 3;
constexpr int kTcpListen = 10;

// One endpoint in the family the tables use: IPv4 (a v4-mapped IPv6
// address counts as its IPv4 form) or IPv6.
struct End {
  int family = AF_UNSPEC;
  uint8_t addr[16] = {};  // 4 bytes for IPv4
  uint16_t port = 0;      // network order
  uint32_t scope = 0;
};

bool isV4Mapped(const struct in6_addr& a) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, prefix, sizeof prefix) == 0;
}

bool endOf(const struct sockaddr_storage* ss, End* e) {
  if (ss == nullptr) return false;
  if (ss->ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(ss);
    e->family = AF_INET;
    std::memcpy(e->addr, &in->sin_addr, 4);
    e->port = in->sin_port;
    return true;
  }
  if (ss->ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(ss);
    e->port = in6->sin6_port;
    if (isV4Mapped(in6->sin6_addr)) {
      e->family = AF_INET;
      std::memcpy(e->addr, in6->sin6_addr.s6_addr + 12, 4);
    } else {
      e->family = AF_INET6;
      std::memcpy(e->addr, in6->sin6_addr.s6_addr, 16);
      e->scope = in6->sin6_scope_id;
    }
    return true;
  }
  return false;
}

size_t addrLen(const End& e) { return e.family == AF_INET ? 4 : 16; }

// What one table says about the other end.
enum class Look {
  kOwner,    // an owned socket: uid
  kClosed,   // a socket there, but one without an owner (closed, or a listener's state)
  kMissing,  // no socket there
  kUnknown,  // the table could not be asked
};

struct Answer {
  Look look = Look::kUnknown;
  uid_t uid = 0;
  int state = 0;
  unsigned long inode = 0;  // the socket's inode; 0: no socket file yet
  std::string detail;       // why kUnknown
};

// A connection still in its listener's accept queue: a request (SYN_RECV),
// or a connection that is established but has no socket file (inode 0)
// since nobody has accepted it yet. Neither has an owner of its own (older
// kernels report the latter as root's); the socket it becomes is the
// listener's, so the listener's owner is taken.
bool queued(const Answer& a) {
  return a.state == kTcpSynRecv || (a.state == kTcpEstablished && a.inode == 0);
}

// ---------------------------------------------------------------------------
// Socket diagnostics: one exact request, answered while the request is sent.

// Sends the request to the kernel and reads its answer: the length read,
// or -1 with *detail set.
ssize_t diagKernel(const void* request, size_t len, void* answer, size_t cap, std::string* detail) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) {
    *detail = std::string("sock_diag: ") + std::strerror(errno);
    return -1;
  }
  struct sockaddr_nl kernel;
  std::memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, request, len, 0, reinterpret_cast<struct sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(len)) {
    *detail = std::string("sock_diag send: ") + std::strerror(errno);
    ::close(nl);
    return -1;
  }
  ssize_t n = ::recv(nl, answer, cap, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // The kernel answers within the send; a short wait covers any delay
    // without holding the caller's loop for long.
    struct pollfd p = {nl, POLLIN, 0};
    if (::poll(&p, 1, 200) == 1) n = ::recv(nl, answer, cap, MSG_DONTWAIT);
  }
  int err = errno;
  ::close(nl);
  if (n <= 0) {
    *detail = std::string("sock_diag answer: ") + (n == 0 ? "empty" : std::strerror(err));
    return -1;
  }
  return n;
}

// What the kernel's answer of len bytes says about the one socket asked for.
Answer diagParse(const char* buf, ssize_t n) {
  Answer a;
  int len = static_cast<int>(n);
  // NLMSG_OK's test, its comparisons of signed and unsigned made explicit.
  for (auto* h = reinterpret_cast<const struct nlmsghdr*>(buf);
       len >= static_cast<int>(sizeof *h) && h->nlmsg_len >= sizeof *h && h->nlmsg_len <= static_cast<unsigned>(len);
       h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr))) break;
      const auto* e = static_cast<const struct nlmsgerr*>(NLMSG_DATA(h));
      // ENOENT: no such socket, or no TCP diagnostics in this kernel (the
      // /proc tables tell the two apart).
      if (e->error == -ENOENT) {
        a.look = Look::kMissing;
      } else {
        a.detail = std::string("sock_diag: ") + std::strerror(-e->error);
      }
      return a;
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg))) break;
      const auto* m = static_cast<const struct inet_diag_msg*>(NLMSG_DATA(h));
      a.state = m->idiag_state;
      a.uid = m->idiag_uid;
      a.inode = m->idiag_inode;
      a.look = Look::kOwner;
      return a;
    }
  }
  a.detail = "sock_diag: no answer to the request";
  return a;
}

// Socket diagnostics: one exact request for the socket whose own side is
// src and whose other side is dst (dst all zero: the listener at src),
// answered while the request is sent.
Answer diagAsk(const End& src, const End& dst) {
  struct {
    struct nlmsghdr nlh;
    struct inet_diag_req_v2 req;
  } msg;
  std::memset(&msg, 0, sizeof msg);
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(src.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = src.port;
  msg.req.id.idiag_dport = dst.port;
  std::memcpy(msg.req.id.idiag_src, src.addr, addrLen(src));
  std::memcpy(msg.req.id.idiag_dst, dst.addr, addrLen(dst));
  msg.req.id.idiag_if = src.scope;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  alignas(struct nlmsghdr) char buf[8192];
  Answer a;
  const GwDiagExchange stand = underTestRoot() ? gDiagExchange : nullptr;
  ssize_t n =
      stand ? stand(&msg, sizeof msg, buf, sizeof buf) : diagKernel(&msg, sizeof msg, buf, sizeof buf, &a.detail);
  if (n <= 0) {
    if (a.detail.empty()) a.detail = "sock_diag answer: empty";
    return a;
  }
  return diagParse(buf, n);
}

// The owner of the listener at `at` (its address or the unspecified one, and
// its port), as the kernel would pick it for a connection to `at`.
Answer diagListener(const End& at) {
  End any;
  any.family = at.family;
  Answer l = diagAsk(at, any);
  if (l.look == Look::kOwner && l.state != kTcpListen) l.look = Look::kMissing;
  return l;
}

// ---------------------------------------------------------------------------
// /proc/net/tcp and /proc/net/tcp6: one line per socket, the addresses as
// the words of the address in memory order, printed in hex.

std::string procAddrText(const End& e, bool asV6) {
  uint8_t bytes[16];
  size_t n = 16;
  if (e.family == AF_INET && asV6) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(bytes, prefix, 12);
    std::memcpy(bytes + 12, e.addr, 4);
  } else {
    n = addrLen(e);
    std::memcpy(bytes, e.addr, n);
  }
  std::string out;
  char w[16];
  for (size_t i = 0; i < n; i += 4) {
    uint32_t word;
    std::memcpy(&word, bytes + i, 4);
    std::snprintf(w, sizeof w, "%08X", word);
    out += w;
  }
  char p[8];
  std::snprintf(p, sizeof p, ":%04X", static_cast<unsigned>(ntohs(e.port)));
  return out + p;
}

// One row of a table: the two addresses as printed, the state, the owner
// and the inode of the socket's file.
struct Row {
  char loc[64], rem[64];
  unsigned st = 0, uid = 0;
  unsigned long inode = 0;
};

bool parseRow(const char* line, Row* r) {
  return std::sscanf(line, " %*d: %63s %63s %x %*s %*s %*s %u %*d %lu", r->loc, r->rem, &r->st, &r->uid,
                     &r->inode) == 5;
}

const char* procPath(bool v6) {
  const std::string& stand = v6 ? gProcTcp6 : gProcTcp;
  if (!stand.empty() && underTestRoot()) return stand.c_str();
  return v6 ? "/proc/net/tcp6" : "/proc/net/tcp";
}

// Reads one table (v6: /proc/net/tcp6) row by row until match(row) says it
// is done, filling the answer from that row: kOwner (a row found: its state,
// uid and inode), kMissing (none), kUnknown (the table cannot be read).
template <typename Match>
Answer procScan(bool v6, Match match) {
  Answer a;
  const char* path = procPath(v6);
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) {
    a.detail = std::string(path) + ": " + std::strerror(errno);
    return a;
  }
  a.look = Look::kMissing;
  char line[512];
  // Bounded: a table of more sockets than this is not read to its end.
  for (long lines = 0; lines < 2000000 && std::fgets(line, sizeof line, f) != nullptr; lines++) {
    Row r;
    if (!parseRow(line, &r) || !match(r)) continue;
    a.look = Look::kOwner;
    a.state = static_cast<int>(r.st);
    a.uid = static_cast<uid_t>(r.uid);
    a.inode = r.inode;
    break;
  }
  std::fclose(f);
  return a;
}

// An address as printed ("ADDR:PORT"): 1 when its port is port (host
// order) and its address is want's address part, or either is all zero.
bool procAddrMatches(const char* text, const std::string& want, unsigned port) {
  const char* colon = std::strchr(text, ':');
  const size_t wantColon = want.find(':');
  if (colon == nullptr || wantColon == std::string::npos) return false;
  if (std::strtoul(colon + 1, nullptr, 16) != port) return false;
  const size_t n = static_cast<size_t>(colon - text);
  auto zero = [](const char* p, size_t len) {
    for (size_t i = 0; i < len; i++)
      if (p[i] != '0') return false;
    return len > 0;
  };
  if (zero(text, n) || zero(want.data(), wantColon)) return true;
  return n == wantColon && strncasecmp(text, want.data(), n) == 0;
}

// The listener at `at` in one table (see procAddrMatches).
Answer procListenerIn(bool v6, const End& at) {
  const std::string want = procAddrText(at, v6);
  const unsigned port = ntohs(at.port);
  Answer l = procScan(v6, [&](const Row& r) {
    return r.st == static_cast<unsigned>(kTcpListen) && procAddrMatches(r.loc, want, port);
  });
  return l;
}

// What the tables say of the socket at `at`: an IPv4 one is in the IPv4
// table, or, a v6 socket with a v4-mapped address, in the IPv6 table.
template <typename Look1>
Answer procEither(const End& at, Look1 look) {
  Answer v6 = look(true);
  if (v6.look == Look::kOwner || at.family == AF_INET6) return v6;
  Answer v4 = look(false);
  if (v4.look == Look::kUnknown && v6.look == Look::kMissing) return v6;
  return v4;
}

// Settles what a table found of the other end's socket by its state: an
// established socket with a file is its owner's; a queued one is its
// listener's (listener() finds it); any other is closed.
template <typename Listener>
Answer settle(Answer a, Listener listener) {
  if (a.look != Look::kOwner) return a;
  if (a.state == kTcpEstablished && !queued(a)) return a;
  if (queued(a)) {
    Answer l = listener();
    if (l.look == Look::kOwner) {
      a.uid = l.uid;
      return a;
    }
  }
  // Closed already (a time-wait or orphaned socket is told as root's), or
  // queued at a listener that is gone.
  a.look = Look::kClosed;
  return a;
}

Answer diagLook(const End& peer, const End& local) {
  return settle(diagAsk(peer, local), [&] { return diagListener(peer); });
}

Answer procLook(const End& peer, const End& local) {
  bool inV6 = true;
  Answer a = procEither(peer, [&](bool v6) {
    inV6 = v6;
    const std::string want = procAddrText(peer, v6), with = procAddrText(local, v6);
    return procScan(v6, [&](const Row& r) {
      return strcasecmp(r.loc, want.c_str()) == 0 && strcasecmp(r.rem, with.c_str()) == 0;
    });
  });
  // A queued connection's listener is a socket of the connection's own
  // family, in the same table.
  const bool listenerV6 = inV6;
  return settle(a, [&] { return procListenerIn(listenerV6, peer); });
}

int answerToResult(const Answer& a, uid_t* uid, std::string* reason) {
  auto why = [reason](const std::string& text) {
    if (reason) *reason = text;
    return 0;
  };
  switch (a.look) {
    case Look::kOwner:
      if (uid) *uid = a.uid;
      if (reason) reason->clear();
      return 1;
    case Look::kClosed:
      return why("the socket at the other end is closed (state " + std::to_string(a.state) + ")");
    case Look::kMissing:
      return why("no socket at the other end");
    case Look::kUnknown:
      break;
  }
  return why("the socket tables cannot be read (" + a.detail + ")");
}

}  // namespace

int gwAddrIsThisHost(const struct sockaddr_storage* addr) {
  End e;
  if (!endOf(addr, &e)) return 0;
  static const uint8_t zero[16] = {};
  if (std::memcmp(e.addr, zero, addrLen(e)) == 0) return 1;  // the unspecified address reaches this host
  if (e.family == AF_INET && e.addr[0] == 127) return 1;
  if (e.family == AF_INET6) {
    static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(e.addr, one, 16) == 0) return 1;
  }
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  int own = 0;
  for (struct ifaddrs* i = list; i != nullptr && !own; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    struct sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    if (i->ifa_addr->sa_family == AF_INET)
      std::memcpy(&ss, i->ifa_addr, sizeof(struct sockaddr_in));
    else if (i->ifa_addr->sa_family == AF_INET6)
      std::memcpy(&ss, i->ifa_addr, sizeof(struct sockaddr_in6));
    else
      continue;
    End o;
    own = endOf(&ss, &o) && o.family == e.family && std::memcmp(o.addr, e.addr, addrLen(e)) == 0;
  }
  ::freeifaddrs(list);
  return own;
}

GwAddrReach gwAddrReach(const struct sockaddr_storage* addr) {
  End e;
  if (!endOf(addr, &e)) return GwAddrReach::kOne;
  if (e.family == AF_INET6) return e.addr[0] == 0xff ? GwAddrReach::kGroup : GwAddrReach::kOne;
  if ((e.addr[0] & 0xf0) == 0xe0) return GwAddrReach::kGroup;  // 224.0.0.0/4
  static const uint8_t all[4] = {0xff, 0xff, 0xff, 0xff};
  if (std::memcmp(e.addr, all, 4) == 0) return GwAddrReach::kBroadcast;
  // The broadcast address of an interface that broadcasts: the one it was
  // given, and the all-ones host part of its subnet, which the kernel
  // takes as broadcast as well, also where the address was given none (then
  // getifaddrs has the address itself, or 0, in that field; a
  // point-to-point interface its peer's, which is no broadcast address).
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return GwAddrReach::kOne;
  uint32_t want;
  std::memcpy(&want, e.addr, 4);
  bool broadcast = false;
  for (struct ifaddrs* i = list; i != nullptr && !broadcast; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_BROADCAST) ||
        (i->ifa_flags & IFF_POINTOPOINT))
      continue;
    const uint32_t own = reinterpret_cast<const struct sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (i->ifa_broadaddr != nullptr && i->ifa_broadaddr->sa_family == AF_INET) {
      const uint32_t b = reinterpret_cast<const struct sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr;
      if (b != 0 && b != own && b == want) broadcast = true;
    }
    if (i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == AF_INET) {
      // A /31 or /32 has no broadcast address.
      const uint32_t mask = ntohl(reinterpret_cast<const struct sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
      if (mask < 0xfffffffeu && htonl(ntohl(own) | ~mask) == want) broadcast = true;
    }
  }
  ::freeifaddrs(list);
  return broadcast ? GwAddrReach::kBroadcast : GwAddrReach::kOne;
}

int gwPeerOwnerOf(const struct sockaddr_storage* local, const struct sockaddr_storage* peer, uid_t* uid,
                  std::string* reason, GwOwnerTable table) {
  End l, p;
  if (!endOf(local, &l) || !endOf(peer, &p) || l.family != p.family) {
    if (reason) *reason = "not a TCP connection of IPv4 or IPv6";
    return 0;
  }
  Answer a;
  if (table != GwOwnerTable::kProc) a = diagLook(p, l);
  if (table == GwOwnerTable::kProc || (table == GwOwnerTable::kAny && a.look != Look::kOwner &&
                                       a.look != Look::kClosed)) {
    Answer b = procLook(p, l);
    // A table that cannot be read says nothing; keep what the other found.
    if (b.look != Look::kUnknown || table == GwOwnerTable::kProc || a.look == Look::kUnknown) a = b;
  }
  return answerToResult(a, uid, reason);
}

int gwListenerOwnerOf(const struct sockaddr_storage* at, uid_t* uid, std::string* reason, GwOwnerTable table) {
  End e;
  if (!endOf(at, &e)) {
    if (reason) *reason = "not an address of IPv4 or IPv6";
    return 0;
  }
  static const uint8_t zero[16] = {};
  // The kernel picks a listener for a connection to an address; for the
  // unspecified address only the tables name every listener of the port.
  const bool anyAddr = std::memcmp(e.addr, zero, addrLen(e)) == 0;
  Answer a;
  if (table != GwOwnerTable::kProc && !anyAddr) a = diagListener(e);
  if (table == GwOwnerTable::kProc || (table == GwOwnerTable::kAny && a.look != Look::kOwner)) {
    Answer b = procEither(e, [&](bool v6) { return procListenerIn(v6, e); });
    if (b.look != Look::kUnknown || table == GwOwnerTable::kProc || a.look == Look::kUnknown) a = b;
  }
  if (a.look == Look::kOwner) {
    if (uid) *uid = a.uid;
    if (reason) reason->clear();
    return 1;
  }
  if (reason)
    *reason = a.look == Look::kUnknown ? "the socket tables cannot be read (" + a.detail + ")" : "no listener there";
  return 0;
}

int gwUdpOwnerOf(const struct sockaddr_storage* at, uid_t* uid, std::string* reason) {
  End e;
  if (!endOf(at, &e)) {
    if (reason) *reason = "not an address of IPv4 or IPv6";
    return 0;
  }
  bool found = false, readable = false;
  uid_t owner = 0;
  std::string detail;
  // An IPv6 socket on the unspecified address takes IPv4 datagrams too.
  for (bool v6 : {false, true}) {
    if (e.family == AF_INET6 && !v6) continue;
    const char* path = v6 ? "/proc/net/udp6" : "/proc/net/udp";
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) {
      detail = std::string(path) + ": " + std::strerror(errno);
      continue;
    }
    readable = true;
    const std::string want = procAddrText(e, v6);
    const unsigned port = ntohs(e.port);
    char line[512];
    // Bounded as the TCP tables' reading.
    for (long lines = 0; lines < 2000000 && std::fgets(line, sizeof line, f) != nullptr; lines++) {
      Row r;
      if (!parseRow(line, &r) || !procAddrMatches(r.loc, want, port)) continue;
      const uid_t u = static_cast<uid_t>(r.uid);
      if (!found || (gwPeerOwnerTrusted(owner) && !gwPeerOwnerTrusted(u))) owner = u;
      found = true;
    }
    std::fclose(f);
  }
  if (found) {
    if (uid) *uid = owner;
    if (reason) reason->clear();
    return 1;
  }
  if (reason) *reason = readable ? "no socket there" : "the socket tables cannot be read (" + detail + ")";
  return 0;
}

const char* gwListenerHolderText(const struct sockaddr_storage* at, int err, char* buf, size_t len) {
  if (buf == nullptr || len == 0) return "";
  buf[0] = '\0';
  if (err != EADDRINUSE || at == nullptr) return buf;
  uid_t uid = 0;
  std::string why;
  if (gwListenerOwnerOf(at, &uid, &why))
    std::snprintf(buf, len, ", held by uid %u", static_cast<unsigned>(uid));
  else
    std::snprintf(buf, len, ", its holder not found (%s)", why.c_str());
  return buf;
}

int gwPeerOwner(int fd, uid_t* uid, std::string* reason, GwOwnerTable table) {
  struct sockaddr_storage local, peer;
  socklen_t ll = sizeof local, pl = sizeof peer;
  std::memset(&local, 0, sizeof local);
  std::memset(&peer, 0, sizeof peer);
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &pl) != 0) {
    if (reason) *reason = std::string("no connected socket: ") + std::strerror(errno);
    return 0;
  }
  return gwPeerOwnerOf(&local, &peer, uid, reason, table);
}

int gwPeerOwnerTrusted(uid_t uid) {
  uid_t demanded = gDemanded.load();
  if (demanded != kNoUid && !gwRoot().empty()) return uid == demanded;
  return uid == 0 || uid == ::geteuid();
}

void gwSetPeerOwnerDemanded(uid_t uid) { gDemanded.store(uid); }

void gwSetPeerOwnerTables(GwDiagExchange diag, const char* tcp, const char* tcp6) {
  gDiagExchange = diag;
  gProcTcp = tcp ? tcp : "";
  gProcTcp6 = tcp6 ? tcp6 : "";
}
