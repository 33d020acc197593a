#include "platform/GwPeerOwner.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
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
#include <cstring>

#include "platform/GwPath.h"

namespace {

constexpr uid_t kNoUid = static_cast<uid_t>(-1);
std::atomic<uid_t> gDemanded{kNoUid};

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
  std::string detail;  // why kUnknown
};

// ---------------------------------------------------------------------------
// Socket diagnostics: one exact request, answered while the request is sent.

Answer diagAsk(const End& src, const End& dst) {
  Answer a;
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) {
    a.detail = std::string("sock_diag: ") + std::strerror(errno);
    return a;
  }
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
  // The socket asked for, in its own view: its local side is src.
  msg.req.id.idiag_sport = src.port;
  msg.req.id.idiag_dport = dst.port;
  std::memcpy(msg.req.id.idiag_src, src.addr, addrLen(src));
  std::memcpy(msg.req.id.idiag_dst, dst.addr, addrLen(dst));
  msg.req.id.idiag_if = src.scope;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  struct sockaddr_nl kernel;
  std::memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<struct sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg)) {
    a.detail = std::string("sock_diag send: ") + std::strerror(errno);
    ::close(nl);
    return a;
  }
  alignas(struct nlmsghdr) char buf[8192];
  ssize_t n = ::recv(nl, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // The kernel answers within the send; a short wait covers any delay
    // without holding the caller's loop for long.
    struct pollfd p = {nl, POLLIN, 0};
    if (::poll(&p, 1, 200) == 1) n = ::recv(nl, buf, sizeof buf, MSG_DONTWAIT);
  }
  int err = errno;
  ::close(nl);
  if (n <= 0) {
    a.detail = std::string("sock_diag answer: ") + (n == 0 ? "empty" : std::strerror(err));
    return a;
  }
  int len = static_cast<int>(n);
  for (auto* h = reinterpret_cast<struct nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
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
      a.look = Look::kOwner;
      return a;
    }
  }
  a.detail = "sock_diag: no answer to the request";
  return a;
}

Answer diagLook(const End& peer, const End& local) {
  Answer a = diagAsk(peer, local);
  if (a.look != Look::kOwner) return a;
  if (a.state == kTcpEstablished) return a;
  if (a.state == kTcpSynRecv) {
    // A connection still in its listener's queue is told without an owner;
    // the socket it becomes is the listener's: ask for the listener at the
    // same address (no remote side given).
    End any;
    any.family = peer.family;
    Answer l = diagAsk(peer, any);
    if (l.look == Look::kOwner && l.state == kTcpListen) {
      a.uid = l.uid;
      return a;
    }
  }
  // Closed already (a time-wait or orphaned socket is told as root's).
  a.look = Look::kClosed;
  return a;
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

// Looks the pair up in one table file.
Answer procLookFile(const char* path, const End& peer, const End& local, bool asV6) {
  Answer a;
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) {
    a.detail = std::string(path) + ": " + std::strerror(errno);
    return a;
  }
  const std::string want = procAddrText(peer, asV6), with = procAddrText(local, asV6);
  a.look = Look::kMissing;
  char line[512];
  // Bounded: a table of more sockets than this is not read to its end.
  for (long lines = 0; lines < 2000000 && std::fgets(line, sizeof line, f) != nullptr; lines++) {
    char loc[64], rem[64];
    unsigned st = 0, uid = 0;
    if (std::sscanf(line, " %*d: %63s %63s %x %*s %*s %*s %u", loc, rem, &st, &uid) != 4) continue;
    if (strcasecmp(loc, want.c_str()) != 0 || strcasecmp(rem, with.c_str()) != 0) continue;
    a.state = static_cast<int>(st);
    // A connection waiting in its listener's queue is printed with the
    // listener's owner.
    if (a.state == kTcpEstablished || a.state == kTcpSynRecv) {
      a.look = Look::kOwner;
      a.uid = static_cast<uid_t>(uid);
    } else {
      a.look = Look::kClosed;
    }
    break;
  }
  std::fclose(f);
  return a;
}

Answer procLook(const End& peer, const End& local) {
  // An IPv4 connection's other end is an IPv4 socket or, accepted by a
  // listener of both families, an IPv6 one with v4-mapped addresses.
  Answer v6 = procLookFile("/proc/net/tcp6", peer, local, true);
  if (v6.look == Look::kOwner || v6.look == Look::kClosed || peer.family == AF_INET6) return v6;
  Answer v4 = procLookFile("/proc/net/tcp", peer, local, false);
  if (v4.look == Look::kUnknown && v6.look == Look::kMissing) return v6;
  return v4;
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
