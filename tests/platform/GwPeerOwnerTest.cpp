#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// A test root for the cases (the owner demanded acts only under one), and
// the rule again afterwards.
struct OwnerRoot {
  std::string saved = gwRoot();
  explicit OwnerRoot(const std::string& root) { gwSetRoot(root); }
  ~OwnerRoot() {
    gwSetPeerOwnerDemanded(static_cast<uid_t>(-1));
    gwSetRoot(saved);
  }
};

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

}  // namespace
