// Socket options, address texts and host-name resolution.
#include "world/SkUtilNet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "containers/GenHexDump.h"
#include "log/UCfg.h"
#include "log/ULog.h"
#include "world/SkWorld.h"

int bSocketDelay = 0;

namespace {

// The texts the helpers return without a caller's buffer, one set per thread
// (the console thread formats addresses too).
thread_local char gAddrText[SK_ADDR_STR_LEN];
// Each helper has its own buffer, so different helpers can share one log call. Two calls of the
// same helper without a caller's buffer cannot: the second overwrites the first text.
thread_local char gStAddrText[SK_ADDR_STR_LEN];
thread_local char gUnAddrText[40];
thread_local char gIpText[INET_ADDRSTRLEN];

int setInt(int fd, int level, int opt, int value) {
  return setsockopt(fd, level, opt, &value, sizeof(value));
}

// Reads back a buffer size and logs what the system reports (a trace of
// the event being served: a stranger's connection's passes its limit).
void logBufSize(int fd, int opt, const char* name) {
  int v = 0;
  socklen_t len = sizeof(v);
  if (getsockopt(fd, SOL_SOCKET, opt, &v, &len) == 0) {
    SK_TRACE(LOG_INFO, APP, "fd(%d) %s: (%d)", fd, name, v);
  } else {
    // errno is saved first because the logging may change it.
    int e = errno;
    ULOG(LOG_CRIT, APP, "getsockopt(fd(%d) %s) Fail. err(%d,%s)", fd, name, e, strerror(e));
  }
}

// The options of the table in order; withNoDelay adds TCP_NODELAY.
int applyOptions(int fd, int options, bool withNoDelay) {
  // The first option that fails ends the work with 0; those already set stay in force, so the
  // descriptor may be left partly configured.
  unsigned bits = static_cast<unsigned>(options);
  if (bits & SK_FD_NONBLOCK) {
    // The current flags are read and added to, since F_SETFL replaces the whole set of status
    // flags.
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
      ULOG(LOG_CRIT, APP, "ERROR: NonBlocking [%s]", strerror(errno));
      return 0;
    }
  }
  if ((bits & SK_FD_REUSEADDR) && setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1) < 0) {
    ULOG(LOG_CRIT, APP, "ERROR: MakeReusable [%s]", strerror(errno));
    return 0;
  }
  if (bits & SK_FD_LINGER0) {
    // Linger on with zero seconds makes close drop unsent data and reset a TCP connection instead
    // of ending it in the normal way.
    struct linger lg;
    lg.l_onoff = 1;
    lg.l_linger = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) < 0) {
      ULOG(LOG_CRIT, APP, "ERROR: SO_LINGER [%s]", strerror(errno));
      return 0;
    }
  }
  // TCP_NODELAY exists only at the TCP level, so for skUtilSetFd, which may be given other
  // sockets, the bit is ignored without an error.
  if (withNoDelay && (bits & SK_FD_NODELAY) && setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1) < 0) {
    ULOG(LOG_CRIT, APP, "ERROR: TCP_NODELAY [%s]", strerror(errno));
    return 0;
  }
  if (bits & SK_FD_CLOEXEC) {
    int fl = fcntl(fd, F_GETFD, 0);
    if (fl < 0 || fcntl(fd, F_SETFD, fl | FD_CLOEXEC) < 0) {
      ULOG(LOG_CRIT, APP, "ERROR: FD_CLOEXEC [%s]", strerror(errno));
      return 0;
    }
  }
  if (bits & SK_FD_SNDBUF) {
    if (setInt(fd, SOL_SOCKET, SO_SNDBUF, SK_SOCK_BUF_SIZE) < 0) {
      ULOG(LOG_CRIT, APP, "ERROR: SO_SNDBUF [%s]", strerror(errno));
      return 0;
    }
    // The size in force can differ from the one asked for: Linux limits the request and then
    // doubles it. A failed read-back is logged but does not fail the call.
    logBufSize(fd, SO_SNDBUF, "SO_SNDBUF");
  }
  if (bits & SK_FD_RCVBUF) {
    if (setInt(fd, SOL_SOCKET, SO_RCVBUF, SK_SOCK_BUF_SIZE) < 0) {
      ULOG(LOG_CRIT, APP, "ERROR: SO_RCVBUF [%s]", strerror(errno));
      return 0;
    }
    logBufSize(fd, SO_RCVBUF, "SO_RCVBUF");
  }
  return 1;
}

}  // namespace

int skUtilSetTCPFd(int fd, int options, int family) {
  if (!applyOptions(fd, options, true)) return 0;
  // Keeps an IPv6 socket from taking IPv4 traffic, so that an IPv4 socket can bind the same port.
  // It has to be set before bind. A failure is only logged and the result stays 1.
  if (family == AF_INET6 && setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1) < 0) {
    int e = errno;
    ULOG(LOG_INFO, APP, "setsockopt(fd(%d) IPV6_V6ONLY) Fail. err(%d,%s)", fd, e, strerror(e));
  }
  return 1;
}

int skUtilSetFd(int fd, int options) { return applyOptions(fd, options, false); }

int skUtilGetIfIdx(int fd, const char* ifName) {
  struct ifreq req;
  memset(&req, 0, sizeof(req));
  if (ifName) {
    // Copies at most the field size less one; the zeroed last byte stays as the terminator. A null
    // name leaves the field empty.
    size_t n = strnlen(ifName, sizeof(req.ifr_name) - 1);
    memcpy(req.ifr_name, ifName, n);
  }
  if (ioctl(fd, SIOCGIFINDEX, &req) < 0) {
    ULOG(LOG_MIN, APP, "skUtilGetIfIdx> ioctl(%d) Fail. Rsn(%s)", fd, strerror(errno));
    // Interface indexes start at 1, so 0 can stand for failure.
    return 0;
  }
  ULOG(LOG_INFO, APP, "skUtilGetIfIdx> if_index(%d)", req.ifr_ifindex);
  return req.ifr_ifindex;
}

// A failed getsockname also gives 0, so that result does not prove the socket is IPv4.
int skUtilIsIPv6(int fd) {
  struct sockaddr_storage st;
  socklen_t len = sizeof(st);
  memset(&st, 0, sizeof(st));
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&st), &len) < 0) {
    ULOG(LOG_MIN, APP, "skUtilIsIPv6> getsockname(%d) Fail. Rsn(%s)", fd, strerror(errno));
    return 0;
  }
  return st.ss_family == AF_INET6 ? 1 : 0;
}

char* skUtilAddrStr(const struct sockaddr_in* addr, int verbose, char* buf) {
  char* out = buf ? buf : gAddrText;
  out[0] = '\0';
  if (!addr) return out;
  uint32_t a = ntohl(addr->sin_addr.s_addr);
  unsigned port = ntohs(addr->sin_port);
  unsigned o1 = (a >> 24) & 0xFF, o2 = (a >> 16) & 0xFF, o3 = (a >> 8) & 0xFF, o4 = a & 0xFF;
  if (verbose)
    snprintf(out, SK_ADDR_STR_LEN, "%d:(%0x)%u.%u.%u.%u/%u", addr->sin_family, a, o1, o2, o3, o4, port);
  else if (port)
    snprintf(out, SK_ADDR_STR_LEN, "%u.%u.%u.%u/%u", o1, o2, o3, o4, port);
  else
    snprintf(out, SK_ADDR_STR_LEN, "%u.%u.%u.%u", o1, o2, o3, o4);
  return out;
}

char* skUtilStAddrStr(const struct sockaddr_storage* addr, int verbose, char* buf) {
  char* out = buf ? buf : gStAddrText;
  out[0] = '\0';
  if (!addr) return out;
  if (addr->ss_family == AF_INET) {
    struct sockaddr_in in4;
    memcpy(&in4, addr, sizeof(in4));
    // Passing out on keeps the text in this helper's buffer even when the caller gave none.
    return skUtilAddrStr(&in4, verbose, out);
  }
  // Families other than IPv4 and IPv6 give an empty text.
  if (addr->ss_family != AF_INET6) return out;
  struct sockaddr_in6 in6;
  memcpy(&in6, addr, sizeof(in6));
  char text[INET6_ADDRSTRLEN + 1] = "";
  inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text));
  unsigned port = ntohs(in6.sin6_port);
  // Formed in a roomy buffer, then cut to the text size.
  char full[256];
  if (verbose) {
    // The address is also shown as four words in host order; for ::1 they read
    // 00000000.00000000.00000000.00000001.
    uint32_t w[4];
    memcpy(w, &in6.sin6_addr, sizeof(w));
    snprintf(full, sizeof(full), "INET6:%d/Flw:0x%x/%s(%08x.%08x.%08x.%08x)/P:%u/Scp:%u", in6.sin6_family,
             in6.sin6_flowinfo, text, ntohl(w[0]), ntohl(w[1]), ntohl(w[2]), ntohl(w[3]), port,
             in6.sin6_scope_id);
  } else if (port) {
    snprintf(full, sizeof(full), "%s/%u", text, port);
  } else {
    snprintf(full, sizeof(full), "%s", text);
  }
  size_t n = strnlen(full, SK_ADDR_STR_LEN - 1);
  memcpy(out, full, n);
  out[n] = '\0';
  return out;
}

const char* skUtilIpStr(uint32_t addrNetOrder) {
  struct in_addr a;
  a.s_addr = addrNetOrder;
  if (!inet_ntop(AF_INET, &a, gIpText, sizeof(gIpText))) gIpText[0] = '\0';
  return gIpText;
}

// Only sun_path is written; sun_family is left to the caller. The copy stops one byte short of the
// field, so the path stays terminated.
int skUtilSetAddrUn(const char* path, struct sockaddr_un* addr) {
  if (!path || !addr) {
    ULOG(LOG_MIN, APP, "Invalid NULL Input for skUtilSetAddrUn()");
    return 0;
  }
  memset(addr->sun_path, 0, sizeof(addr->sun_path));
  size_t n = strnlen(path, sizeof(addr->sun_path) - 1);
  memcpy(addr->sun_path, path, n);
  return 1;
}

char* skUtilUnAddrStr(const struct sockaddr_un* addr, int verbose, char* buf) {
  char* out = buf ? buf : gUnAddrText;
  // Without a caller's buffer the text is cut to 39 characters; a caller's buffer must hold
  // SK_UN_ADDR_STR_LEN bytes.
  size_t size = buf ? SK_UN_ADDR_STR_LEN : sizeof(gUnAddrText);
  out[0] = '\0';
  if (!addr) return out;
  // A path that fills sun_path has no terminator, so it is copied into an array one byte longer. A
  // Linux abstract name begins with a zero byte and therefore prints as empty.
  char path[sizeof(addr->sun_path) + 1];
  memcpy(path, addr->sun_path, sizeof(addr->sun_path));
  path[sizeof(addr->sun_path)] = '\0';
  if (verbose)
    snprintf(out, size, "%d:%s", addr->sun_family, path);
  else
    snprintf(out, size, "%s", path);
  return out;
}

// Only sin_addr is written, on success; family and port keep the caller's values. A null or empty
// host means all local addresses.
int skUtilSetAddrFromHostName(const char* host, struct sockaddr_in* addr) {
  if (!addr) return 0;
  if (!host || !*host) {
    addr->sin_addr.s_addr = htonl(INADDR_ANY);
    return 1;
  }
  in_addr_t a = inet_addr(host);
  if (a != INADDR_NONE) {
    addr->sin_addr.s_addr = a;
    return 1;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  // Asking for AF_INET alone is what allows the first result to be copied as a sockaddr_in below.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0 || !res) {
    ULOG(LOG_CRIT, APP, "ERROR [%s] gethostbyname : [%s]", host, rc ? gai_strerror(rc) : "no address");
    if (res) freeaddrinfo(res);
    return 0;
  }
  // The address is copied out before freeaddrinfo, which releases the memory that ai_addr points
  // to.
  struct sockaddr_in first;
  memcpy(&first, res->ai_addr, sizeof(first));
  freeaddrinfo(res);
  addr->sin_addr = first.sin_addr;
  return 1;
}

namespace {

int setV6(const char* host, struct sockaddr_storage* st, uint16_t port) {
  auto* in6 = reinterpret_cast<struct sockaddr_in6*>(st);
  if (!host || !*host) {
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_scope_id = 0;
    in6->sin6_port = htons(port);
    return 1;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_RAW;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0) {
    ULOG(LOG_CRIT, APP, "ERROR : getaddrinfo() Error [%s:%s]", host, gai_strerror(rc));
    return 0;
  }
  // The length test guards the copy of a whole sockaddr_in6 below.
  if (!res || !res->ai_addr || res->ai_addrlen < sizeof(struct sockaddr_in6)) {
    ULOG(LOG_CRIT, APP, "ERROR getaddrinfo[%s] Error : Addr None", host);
    if (res) freeaddrinfo(res);
    return 0;
  }
  memcpy(st, res->ai_addr, sizeof(struct sockaddr_in6));
  freeaddrinfo(res);
  // The level is tested first so that the address text is not formatted for nothing. The structure
  // still holds the resolver's port here, not the caller's.
  if (uLogOn(LOG_DEB3, APP)) {
    char text[SK_ADDR_STR_LEN];
    ULOG(LOG_DEB3, APP, "hName,ret,port[%s:%d:%d] V6[%s]", host, 0, in6->sin6_port,
         skUtilStAddrStr(st, 1, text));
    ULOG(LOG_DEB3, APP, "OK gethostbyname2 or getipnodebyname : hName,ret,port[%s:%d:%d]", host, 0, port);
  }
  // Must follow the copy, which overwrites the port: no service was given to getaddrinfo, so it
  // could not fill in the right one.
  in6->sin6_port = htons(port);
  return 1;
}

int setV4(const char* host, struct sockaddr_storage* st, uint16_t port) {
  auto* in4 = reinterpret_cast<struct sockaddr_in*>(st);
  // The port can be set first because the helper touches only sin_addr. After a failed lookup the
  // port has changed but the family has not.
  in4->sin_port = htons(port);
  if (!skUtilSetAddrFromHostName(host, in4)) return 0;
  in4->sin_family = AF_INET;
  return 1;
}

}  // namespace

int skUtilSetStAddrFromHostName(int family, const char* host, struct sockaddr_storage* st, uint16_t port) {
  if (!st) return 0;
  switch (family) {
    case AF_INET:
      return setV4(host, st, port);
    case AF_INET6:
      return setV6(host, st, port);
    case 0:
      return setV6(host, st, port) || setV4(host, st, port);
    default:
      return 0;
  }
}

const char* skUtilHexDump(const void* data, unsigned length, int withHeader) {
  return genHexDump(data, length, withHeader);
}

int skUtilInitParams() {
  std::string path = std::string(uCfgGetEnv("QD_HOME")) + "/BASE/config/COM/SYS_INFO.ini";
  int v = 0;
  // Reading through v keeps the present bSocketDelay when the setting cannot be read; the function
  // returns 1 in either case.
  if (uCfgGetInt(path.c_str(), "OPTIONS", "SocketDelay", &v, " \t")) bSocketDelay = v;
  ULOG(LOG_DEB1, APP, "[skUtilInitParams] [OPTIONS] bSocketDelay = %d", bSocketDelay);
  return 1;
}
