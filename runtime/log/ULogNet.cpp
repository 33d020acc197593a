// The network log: every log line as one UDP datagram (an 80-byte name field
// and the line) to a log collector.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "log/ULog.h"
#include "log/ULogState.h"
#include "platform/GwClock.h"
#include "platform/GwTerm.h"

namespace {

// The destination of uLogNetSend, set by the client set-up and by uLogNetRecv
// (from the configured collector only).
struct sockaddr_in gNetDest;
unsigned gNetGenSeq = 0;

#define NETLOG(level, ...) uLogGen((level), __FILE__, __LINE__, __VA_ARGS__)

// Resolves host to an IPv4 address: dotted text is taken as it is, any other
// text is looked up by name. On failure *err holds the resolver's text.
bool resolveIPv4(const char* host, struct in_addr* out, const char** err) {
  if (host && inet_pton(AF_INET, host, out) == 1) return true;
  if (!host || !*host) {
    *err = gai_strerror(EAI_NONAME);
    return false;
  }
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0 || !res) {
    *err = gai_strerror(rc != 0 ? rc : EAI_NONAME);
    if (res) freeaddrinfo(res);
    return false;
  }
  *out = reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}

int openUdp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    NETLOG(LOG_CRIT, "ERROR socket open : %s", std::strerror(errno));
    return -1;
  }
  if (!uLogNetMakeNonBlocking(fd)) {
    NETLOG(LOG_CRIT, "ERROR : uLogNetMakeNonBlocking %s", std::strerror(errno));
    ::close(fd);
    return -1;
  }
  if (!uLogNetMakeReusable(fd)) {
    NETLOG(LOG_CRIT, "ERROR : uLogNetMakeReusable %s", std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

bool bindAny(int fd, int port) {
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    NETLOG(LOG_CRIT, "ERROR bind : %s", std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int uLogNetMakeNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL, 0);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return 0;
  return 1;
}

int uLogNetMakeReusable(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 1 : 0;
}

int uLogNetEstablishClient(const char* host, int port) {
  std::lock_guard<std::recursive_mutex> lock(uLogMutex());
  int fd = openUdp();
  if (fd < 0) return -1;
  struct in_addr addr;
  const char* err = "";
  if (!resolveIPv4(host, &addr, &err)) {
    NETLOG(LOG_CRIT, "ERROR [%s] gethostbyname : [%s]", host ? host : "", err);
    ::close(fd);
    return -1;
  }
  std::memset(&gNetDest, 0, sizeof gNetDest);
  gNetDest.sin_family = AF_INET;
  gNetDest.sin_port = htons(static_cast<uint16_t>(port));
  gNetDest.sin_addr = addr;
  if (!bindAny(fd, 0)) {
    ::close(fd);
    return -1;
  }
  NETLOG(LOG_INFO, "uLogNetEstablishClient(remotePort=%d) Ok", port);
  return fd;
}

int uLogNetEstablishServer(int port) {
  std::lock_guard<std::recursive_mutex> lock(uLogMutex());
  int fd = openUdp();
  if (fd < 0) return -1;
  std::memset(&gNetDest, 0, sizeof gNetDest);
  // The own host name is resolved only to check it.
  char host[256];
  std::snprintf(host, sizeof host, "%s", gwHostName());
  struct in_addr addr;
  const char* err = "";
  if (!resolveIPv4(host, &addr, &err)) {
    NETLOG(LOG_CRIT, "ERROR [%s] gethostbyname : [%s]", host, err);
    ::close(fd);
    return -1;
  }
  if (!bindAny(fd, port)) {
    ::close(fd);
    return -1;
  }
  NETLOG(LOG_INFO, "uLogNetEstablishServer(listenPort=%d) Ok", port);
  return fd;
}

int uLogNetSend(int sock, const char* record, int len) {
  std::lock_guard<std::recursive_mutex> lock(uLogMutex());
  // A datagram carries at most the largest IPv4 UDP payload; a longer line
  // reaches the collector cut (the file and terminal keep it whole).
  size_t n = len < 0 ? 0 : static_cast<size_t>(len);
  if (n > static_cast<size_t>(kULogMaxDatagram)) n = kULogMaxDatagram;
  ssize_t sent = ::sendto(sock, record, n, MSG_NOSIGNAL, reinterpret_cast<const struct sockaddr*>(&gNetDest),
                          sizeof gNetDest);
  if (sent >= 0) return 1;
  int err = errno;
  // Record the failure in the log file, with the network destination off so
  // that these lines cannot fail again.
  int saved = logNetSock;
  logNetSock = -1;
  bool hadFile = logLev.fetch_or(ulog::FILE) & ulog::FILE;
  // The record starts with the NUL-terminated name field: this writes its
  // text. A record shorter than the field gives only the bytes it has.
  char name[kULogNameField];
  size_t nameLen = n < sizeof name - 1 ? n : sizeof name - 1;
  if (record && nameLen > 0) std::memcpy(name, record, nameLen);
  name[nameLen] = '\0';
  NETLOG(LOG_CRIT, "%s", name);
  NETLOG(LOG_CRIT, "ERROR sendto : %s", std::strerror(err));
  if (!hadFile) logLev.fetch_and(~ulog::FILE);
  NETLOG(LOG_CRIT, "ERROR sendto : %s", std::strerror(err));
  logNetSock = saved;
  return 1;
}

int uLogNetRecv(int sock, char* buf, int size) {
  struct sockaddr_in from;
  socklen_t flen = sizeof from;
  std::memset(&from, 0, sizeof from);
  ssize_t n = ::recvfrom(sock, buf, size < 0 ? 0 : static_cast<size_t>(size), 0,
                         reinterpret_cast<struct sockaddr*>(&from), &flen);
  if (n <= 0) {
    NETLOG(LOG_DEB1, "ERROR recvfrom : %s", std::strerror(errno));
    return 1;
  }
  // Only the configured collector (destAddr) may become the destination of
  // the log copy: a datagram from any other sender is dropped, its bytes
  // cleared from the buffer.
  std::lock_guard<std::recursive_mutex> lock(uLogMutex());
  struct in_addr collector;
  const char* err = "";
  bool known = resolveIPv4(destAddr, &collector, &err);
  if (from.sin_family == AF_INET && known && from.sin_addr.s_addr == collector.s_addr) {
    gNetDest = from;
    return 1;
  }
  std::memset(buf, 0, static_cast<size_t>(n));
  char text[INET_ADDRSTRLEN] = "?";
  if (from.sin_family == AF_INET) inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  NETLOG(LOG_MIN, "ERROR recvfrom : datagram from %s:%d dropped, not the log collector [%s]", text,
         ntohs(from.sin_port), destAddr);
  return 1;
}

int uLogNetGen(const char* name, const char* format, ...) {
  std::lock_guard<std::recursive_mutex> lock(uLogMutex());
  if (logNetSock <= 0) logNetSock = uLogNetEstablishClient(destAddr, destPort);
  std::unique_ptr<char[]> rec(new char[kULogBufLen]);
  std::memset(rec.get(), 0, kULogNameField);
  std::snprintf(rec.get(), kULogNameField, "%s", name ? name : "");
  struct timeval tv;
  gwGetTimeOfDay(&tv);
  struct tm tmv;
  long usec = 0;
  uLogLocalTime(tv, &tmv, &usec);
  int pos = kULogNameField;
  pos += std::snprintf(rec.get() + pos, 32, "[%u] ", ++gNetGenSeq);
  pos += std::snprintf(rec.get() + pos, 16, "%02d%02d ", tmv.tm_mon + 1, tmv.tm_mday);
  pos += std::snprintf(rec.get() + pos, kULogBlkNameLen + 64, "%02d:%02d:%02d.%04ld %3s %d ", tmv.tm_hour, tmv.tm_min,
                       tmv.tm_sec, usec / 100, blkName, instId);
  va_list ap;
  va_start(ap, format);
  pos = uLogAppendText(rec.get(), pos, format, ap);
  va_end(ap);
  rec[pos++] = '\n';
  if (logNetSock > 0) uLogNetSend(logNetSock, rec.get(), pos);
  return 1;
}
