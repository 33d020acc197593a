/*
 * Decides whether a peer's socket address belongs to the host of a named system. Addresses are
 * reduced to 16-byte keys and compared with one process-wide cache, which holds the resolved keys
 * per system name and the keys of the local interfaces. ceAuthPeerIsSystemHost picks the side by
 * comparing the name with the own system's, refreshes it if it has aged, then scans for a match.
 * ceAuthHostLoad fills both sides ahead of the checks.
 */
#include "messaging/CeAuthHost.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/time.h>

#include <cstring>

#include "log/ULog.h"
#include "log/USwc.h"
#include "platform/GwClock.h"

namespace {

// An address as 16 bytes (IPv4 as v4-mapped IPv6).
struct AddrKey {
  uint8_t b[16];
  bool operator==(const AddrKey& o) const { return std::memcmp(b, o.b, 16) == 0; }
};

int addrKey(const struct sockaddr* sa, AddrKey* key) {
  if (sa->sa_family == AF_INET) {
    std::memset(key->b, 0, 10);
    key->b[10] = key->b[11] = 0xFF;
    std::memcpy(key->b + 12, &reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr, 4);
    return 1;
  }
  if (sa->sa_family == AF_INET6) {
    std::memcpy(key->b, &reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_addr, 16);
    return 1;
  }
  return 0;
}

bool keyIsLoopback(const AddrKey& key) {
  static const uint8_t v6lo[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(key.b, v6lo, 16) == 0) return true;
  return std::memcmp(key.b, mapped, 12) == 0 && key.b[12] == 127;
}

int resolveByGetaddrinfo(const char* host, std::vector<struct sockaddr_storage>* out) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (host == nullptr || *host == 0 || getaddrinfo(host, nullptr, &hints, &res) != 0) return 0;
  for (struct addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_addr == nullptr || a->ai_addrlen > sizeof(struct sockaddr_storage)) continue;
    struct sockaddr_storage ss;
    std::memset(&ss, 0, sizeof(ss));
    std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
    out->push_back(ss);
  }
  freeaddrinfo(res);
  return 1;
}

struct HostEntry {
  std::string name;
  std::vector<AddrKey> addrs;
  bool ok = false;
  long at = 0;  // seconds of the lookup
};

struct Cache {
  std::vector<HostEntry> hosts;
  std::vector<AddrKey> local;
  bool localRead = false;
  long localAt = 0;
  CeHostResolveFn resolve = resolveByGetaddrinfo;
};

Cache& cache() {
  static Cache c;
  return c;
}

long nowSec() {
  struct timeval tv;
  gwGetTimeOfDay(&tv);
  return (long)tv.tv_sec;
}

// A clock set back also makes an entry stale; otherwise it would outlive its period. Read at 1000,
// an entry serves through 1059 and is renewed at 1060.
bool stale(long at, long now) { return now < at || now - at >= kCeAuthHostRefreshSec; }

void lookUp(HostEntry* e, long now) {
  std::vector<struct sockaddr_storage> found;
  // The old addresses go before the lookup, so a failed refresh does not fall back on them.
  e->addrs.clear();
  e->at = now;
  e->ok = cache().resolve(e->name.c_str(), &found) != 0;
  for (const struct sockaddr_storage& ss : found) {
    AddrKey k;
    if (addrKey(reinterpret_cast<const struct sockaddr*>(&ss), &k)) e->addrs.push_back(k);
  }
  if (!e->ok)
    ULOG(LOG_MAJ, APP, "ERROR:host of system %s cannot be resolved; its blocks are refused until the retry in %ld s",
         e->name.c_str(), kCeAuthHostRefreshSec);
}

void readLocal(long now) {
  Cache& c = cache();
  c.local.clear();
  // Set before getifaddrs can fail, so a failure also waits out the period; until then the own
  // system matches by loopback alone.
  c.localRead = true;
  c.localAt = now;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    ULOG(LOG_MAJ, APP, "ERROR:local interface addresses cannot be read; retried in %ld s", kCeAuthHostRefreshSec);
    return;
  }
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    AddrKey k;
    // An interface may have no address, and link-layer entries are turned away by addrKey.
    if (i->ifa_addr && addrKey(i->ifa_addr, &k)) c.local.push_back(k);
  }
  freeifaddrs(list);
}

// The pointer aims into the hosts vector: a later call that adds an entry may move it. Names match
// without regard to case.
HostEntry* entryFor(const char* name, long now) {
  for (HostEntry& e : cache().hosts) {
    if (strcasecmp(e.name.c_str(), name) != 0) continue;
    if (stale(e.at, now)) lookUp(&e, now);
    return &e;
  }
  cache().hosts.emplace_back();
  HostEntry* e = &cache().hosts.back();
  e->name = name;
  lookUp(e, now);
  return e;
}

bool isOwnSystem(const char* sysName) {
  const char* own = uSwcSysID2Name(SWC_mySysId);
  return own != nullptr && *own != 0 && strcasecmp(own, sysName) == 0;
}

}  // namespace

int ceAuthPeerIsSystemHost(const char* sysName, const struct sockaddr_storage* peer) {
  AddrKey key;
  if (sysName == nullptr || *sysName == 0 || peer == nullptr ||
      !addrKey(reinterpret_cast<const struct sockaddr*>(peer), &key))
    return 0;
  long now = nowSec();
  if (isOwnSystem(sysName)) {
    if (keyIsLoopback(key)) return 1;
    Cache& c = cache();
    if (!c.localRead || stale(c.localAt, now)) readLocal(now);
    for (const AddrKey& k : c.local)
      if (k == key) return 1;
    return 0;
  }
  HostEntry* e = entryFor(sysName, now);
  for (const AddrKey& k : e->addrs)
    if (k == key) return 1;
  return 0;
}

void ceAuthHostLoad() {
  Cache& c = cache();
  c.hosts.clear();
  long now = nowSec();
  readLocal(now);
  SwcSysInfo* tbl = nullptr;
  // Without a table the hosts stay empty and are resolved on their first check.
  if (!uSwcGetSysTable(&tbl)) return;
  for (int i = 0; i < SWC_sysCount; ++i) {
    const char* name = tbl[i].sysName;
    if (*name == 0 || isOwnSystem(name)) continue;
    entryFor(name, now);
  }
}

void ceAuthHostReset() {
  Cache& c = cache();
  c.hosts.clear();
  c.local.clear();
  c.localRead = false;
  c.localAt = 0;
}

// Entries already cached stay until they age or are cleared by ceAuthHostReset or ceAuthHostLoad.
void ceAuthHostSetResolver(CeHostResolveFn fn) { cache().resolve = fn != nullptr ? fn : resolveByGetaddrinfo; }
