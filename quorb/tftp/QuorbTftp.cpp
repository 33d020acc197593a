// quorb_tftp: the tftp client quorb runs for its tftp downloads and uploads
// (RFC 1350, octet mode, blocks of 512 bytes, no options).
//
//   quorb_tftp -g|-p -l LOCAL -r REMOTE [-w MS] [-n TRIES] [-t SECONDS] HOST[:PORT] [PORT]
//
// -g gets REMOTE from the server into LOCAL, -p puts LOCAL there as REMOTE
// (the command line of busybox tftp that quorb passes). HOST is a name, an
// IPv4 address or an IPv6 address ([ADDR]:PORT with a port); the port is 69
// unless given. -w is the wait for each answer in ms (default 1000), -n the
// tries of each datagram before the transfer fails (default 6), -t the
// limit of the whole transfer in seconds (default 1800).
//
// Whose datagrams count: the request goes to HOST's address and port; the
// first answer from that address fixes the port the server answers from
// (the server's transfer id). From then on only datagrams from that address
// and port are the transfer's; any other (another port of the server's
// host, or any other host, such as a user of this one sending from a
// loopback address to the client's port) is dropped, never taken as data
// or an acknowledgement, and answered with error 5 "unknown transfer ID".
// Before the first answer, a datagram from another address is dropped the
// same way. Block numbers wrap from 65535 to 0, as busybox tftp and the
// common servers count. tftp has no authentication: a host on the path to
// the server can still answer in the server's name.
//
// Servers over IPv6 are refused (but ::1): there a local user can send
// datagrams with any source address (IPV6_FREEBIND), the server's among
// them, and the kernel tells them from the server's by nothing a socket
// sees (they even arrive on the interface the server's route leaves by),
// so the address proves nothing. An IPv4-mapped address is taken as the
// IPv4 address it is. A server on this host is the caller's to refuse
// (quorb does); loopback servers of either family stay usable here.
//
// Exit status 0 only for a whole transfer: the last (short) block of a
// download written, the last block of an upload acknowledged. Otherwise 1
// (2 for a wrong command line), with the reason on standard error, and a
// download's local file is left empty, never partly written as if whole.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kProg[] = "quorb_tftp";
constexpr uint16_t kRrq = 1, kWrq = 2, kData = 3, kAck = 4, kError = 5;
constexpr size_t kBlock = 512;
constexpr int kExitFailed = 1, kExitUsage = 2;

struct Options {
  bool get = false, put = false;
  std::string local, remote, host, port = "69";
  int waitMs = 1000;
  int tries = 6;
  long limitS = 1800;
};

long long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v >> 8));
  s->push_back(static_cast<char>(v & 0xff));
}

std::string packet(uint16_t op, uint16_t n) {
  std::string s;
  put16(&s, op);
  put16(&s, n);
  return s;
}

std::string errorPacket(uint16_t code, const char* text) {
  std::string s = packet(kError, code);
  s += text;
  s.push_back('\0');
  return s;
}

// A peer's text (an error message) as printable ASCII, at most 200 bytes.
std::string printable(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && p[i] != '\0' && out.size() < 200; i++)
    out += p[i] >= 0x20 && p[i] < 0x7f ? static_cast<char>(p[i]) : '?';
  return out;
}

std::string addrText(const struct sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&a);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

uint16_t portOf(const struct sockaddr_storage& a) {
  return a.ss_family == AF_INET ? ntohs(reinterpret_cast<const struct sockaddr_in*>(&a)->sin_port)
                                : ntohs(reinterpret_cast<const struct sockaddr_in6*>(&a)->sin6_port);
}

void setPort(struct sockaddr_storage* a, uint16_t port) {
  if (a->ss_family == AF_INET)
    reinterpret_cast<struct sockaddr_in*>(a)->sin_port = htons(port);
  else
    reinterpret_cast<struct sockaddr_in6*>(a)->sin6_port = htons(port);
}

// The same host address (the port not looked at).
bool sameHost(const struct sockaddr_storage& a, const struct sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const struct sockaddr_in*>(&a)->sin_addr.s_addr ==
           reinterpret_cast<const struct sockaddr_in*>(&b)->sin_addr.s_addr;
  const auto* x = reinterpret_cast<const struct sockaddr_in6*>(&a);
  const auto* y = reinterpret_cast<const struct sockaddr_in6*>(&b);
  return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 && x->sin6_scope_id == y->sin6_scope_id;
}

socklen_t lenOf(const struct sockaddr_storage& a) {
  return a.ss_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
}

// One transfer's socket and its peer: the server's address, the request's
// port, and the server's port once its first answer has fixed it.
class Exchange {
 public:
  Exchange(const Options& o, const struct sockaddr_storage& server)
      : mOpt(o), mServer(server), mEnd(nowMs() + o.limitS * 1000) {}
  ~Exchange() {
    if (mFd >= 0) ::close(mFd);
  }
  bool open() {
    mFd = ::socket(mServer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) return fail(std::string("socket: ") + std::strerror(errno));
    return true;
  }
  // What a wait for the server's next datagram gave.
  enum class Got { Datagram, Timeout, Failed };
  // Sends the datagram to the server (its request port until the transfer
  // id is fixed).
  bool send(const std::string& d) {
    if (::sendto(mFd, d.data(), d.size(), 0, reinterpret_cast<const struct sockaddr*>(&mServer), lenOf(mServer)) !=
        static_cast<ssize_t>(d.size()))
      return fail(std::string("send to ") + addrText(mServer) + ": " + std::strerror(errno));
    return true;
  }
  // Waits up to the try's wait for a datagram of the transfer. first(op,
  // block) says whether a datagram from the server's address is the first
  // answer that fixes its port (asked only until it is fixed). Datagrams
  // of any other sender are dropped and answered with error 5.
  Got receive(unsigned char* buf, size_t cap, size_t* len, bool (*first)(uint16_t op, uint16_t n)) {
    const long long until = std::min(nowMs() + mOpt.waitMs, mEnd);
    for (;;) {
      const long long left = until - nowMs();
      if (left <= 0) {
        if (nowMs() >= mEnd) {
          fail("time limit of " + std::to_string(mOpt.limitS) + " s reached");
          return Got::Failed;
        }
        return Got::Timeout;
      }
      struct pollfd p = {mFd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        fail(std::string("poll: ") + std::strerror(errno));
        return Got::Failed;
      }
      if (n == 0) continue;
      struct sockaddr_storage from;
      socklen_t fl = sizeof from;
      std::memset(&from, 0, sizeof from);
      ssize_t got = ::recvfrom(mFd, buf, cap, MSG_TRUNC, reinterpret_cast<struct sockaddr*>(&from), &fl);
      if (got < 0) {
        // An ICMP error of an earlier send (port unreachable): the next try
        // or the time limit decides.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED || errno == EHOSTUNREACH ||
            errno == ENETUNREACH)
          continue;
        fail(std::string("receive: ") + std::strerror(errno));
        return Got::Failed;
      }
      const size_t size = static_cast<size_t>(got);
      const bool fromServer = sameHost(from, mServer);
      if (fromServer && mFixed && portOf(from) == portOf(mServer)) {
        // One longer than the buffer (longer than any datagram of the
        // protocol) is told as cap + 1 bytes, never taken cut to cap.
        *len = size > cap ? cap + 1 : size;
        return Got::Datagram;
      }
      if (fromServer && !mFixed && size >= 4 && size <= cap && first(get16(buf), get16(buf + 2))) {
        setPort(&mServer, portOf(from));
        mFixed = true;
        *len = size;
        return Got::Datagram;
      }
      stray(from, buf, size);
    }
  }
  // Tells the server why the transfer ends (no answer is awaited).
  void abort(uint16_t code, const char* text) {
    if (mFixed) send(errorPacket(code, text));
  }
  bool fail(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", kProg, why.c_str());
    return false;
  }
  // One line for the datagrams dropped, if any.
  void report() const {
    if (mStrays == 0) return;
    std::fprintf(stderr, "%s: %lu datagram(s) of other senders dropped and answered with error 5 (the first from %s)\n",
                 kProg, mStrays, mFirstStray.c_str());
  }
  const Options& opt() const { return mOpt; }

 private:
  // A datagram that is not the transfer's: never taken; answered with
  // error 5 unless it is an error itself (errors are not answered, so two
  // clients never keep answering each other).
  void stray(const struct sockaddr_storage& from, const unsigned char* buf, size_t size) {
    if (mStrays++ == 0) mFirstStray = addrText(from);
    if (size >= 2 && get16(buf) == kError) return;
    const std::string e = errorPacket(5, "unknown transfer ID");
    (void)::sendto(mFd, e.data(), e.size(), 0, reinterpret_cast<const struct sockaddr*>(&from), lenOf(from));
  }

  const Options& mOpt;
  struct sockaddr_storage mServer;
  bool mFixed = false;
  int mFd = -1;
  long long mEnd;
  unsigned long mStrays = 0;
  std::string mFirstStray;
};

std::string request(uint16_t op, const std::string& remote) {
  std::string s;
  put16(&s, op);
  s += remote;
  s.push_back('\0');
  s += "octet";
  s.push_back('\0');
  return s;
}

// An error the server sent: its code and text, for the failure line.
void serverError(Exchange* x, const unsigned char* buf, size_t len) {
  x->fail("server error " + std::to_string(get16(buf + 2)) + ": " + printable(buf + 4, len - 4));
}

bool firstOfGet(uint16_t op, uint16_t n) { return (op == kData && n == 1) || op == kError; }
bool firstOfPut(uint16_t op, uint16_t n) { return (op == kAck && n == 0) || op == kError; }

// Writes all of data; false on a write error.
bool writeAll(int fd, const unsigned char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads up to kBlock bytes (fewer only at the end of the file); -1 on error.
ssize_t readBlock(int fd, unsigned char* buf) {
  size_t have = 0;
  while (have < kBlock) {
    ssize_t r = ::read(fd, buf + have, kBlock - have);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    have += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(have);
}

// Opens the local file as a regular file, never following a link nor
// waiting on a FIFO; a download's is emptied.
int openLocal(const std::string& path, bool forWrite, std::string* why) {
  int flags = (forWrite ? O_WRONLY : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0 && forWrite && errno == ENOENT) fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    ::close(fd);
    return -1;
  }
  if (forWrite && ::ftruncate(fd, 0) != 0) {
    *why = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Sends out until the server's answer passes take(), retrying on timeout.
// take() returns 1 (the answer moves the transfer on), 0 (an old
// duplicate: wait on), or -1 (the transfer fails).
template <typename Take>
bool exchange(Exchange* x, const std::string& out, bool (*first)(uint16_t, uint16_t), Take take) {
  unsigned char buf[4 + kBlock];
  for (int attempt = 0; attempt < x->opt().tries; attempt++) {
    if (!x->send(out)) return false;
    for (;;) {
      size_t len = 0;
      Exchange::Got g = x->receive(buf, sizeof buf, &len, first);
      if (g == Exchange::Got::Failed) return false;
      if (g == Exchange::Got::Timeout) break;
      int t = take(buf, len);
      if (t != 0) return t > 0;
    }
  }
  return x->fail("no answer from the server after " + std::to_string(x->opt().tries) + " tries");
}

// Whether the server's answer is a datagram of the opcode due; a datagram
// of no such length, the server's error or another opcode ends the
// transfer (said on the output, the server told where it is not its error).
bool answerIs(Exchange* x, const unsigned char* buf, size_t len, uint16_t due, const char* what) {
  if (len < 4 || len > 4 + kBlock) {
    x->abort(4, "illegal TFTP operation");
    return x->fail(len < 4 ? "a datagram of " + std::to_string(len) + " bytes from the server"
                           : "a datagram longer than " + std::to_string(4 + kBlock) + " bytes from the server");
  }
  const uint16_t op = get16(buf);
  if (op == kError) {
    serverError(x, buf, len);
    return false;
  }
  if (op != due) {
    x->abort(4, "illegal TFTP operation");
    return x->fail("opcode " + std::to_string(op) + " from the server where " + what + " was due");
  }
  return true;
}

bool download(Exchange* x, int fd) {
  std::string out = request(kRrq, x->opt().remote);
  uint16_t want = 1;
  bool done = false;
  while (!done) {
    bool ok = exchange(x, out, firstOfGet, [&](const unsigned char* buf, size_t len) -> int {
      if (!answerIs(x, buf, len, kData, "data")) return -1;
      const uint16_t n = get16(buf + 2);
      if (n != want) {
        // The block before: the server missed its acknowledgement.
        if (n == static_cast<uint16_t>(want - 1)) x->send(packet(kAck, n));
        return 0;
      }
      if (!writeAll(fd, buf + 4, len - 4)) {
        const int e = errno;
        x->abort(e == ENOSPC ? 3 : 0, e == ENOSPC ? "disk full" : "write failed");
        x->fail("write " + x->opt().local + ": " + std::strerror(e));
        return -1;
      }
      out = packet(kAck, n);
      want = static_cast<uint16_t>(want + 1);
      if (len - 4 < kBlock) {
        done = true;
        x->send(out);  // the last acknowledgement; a lost one leaves the server to time out
      }
      return 1;
    });
    if (!ok) return false;
  }
  return true;
}

bool upload(Exchange* x, int fd) {
  std::string out = request(kWrq, x->opt().remote);
  uint16_t acked = 0;  // the block whose acknowledgement is due
  bool last = false;
  unsigned char data[kBlock];
  for (;;) {
    bool ok = exchange(x, out, firstOfPut, [&](const unsigned char* buf, size_t len) -> int {
      if (!answerIs(x, buf, len, kAck, "an acknowledgement")) return -1;
      const uint16_t n = get16(buf + 2);
      // An older acknowledgement repeated: never answered with the data
      // again (each would double the datagrams from then on).
      return n == acked ? 1 : 0;
    });
    if (!ok) return false;
    if (last) return true;
    const ssize_t got = readBlock(fd, data);
    if (got < 0) {
      const int e = errno;
      x->abort(0, "read failed");
      return x->fail("read " + x->opt().local + ": " + std::strerror(e));
    }
    acked = static_cast<uint16_t>(acked + 1);
    out = packet(kData, acked);
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(got));
    last = static_cast<size_t>(got) < kBlock;
  }
}

int usage(const char* why) {
  std::fprintf(stderr,
               "%s: %s\nusage: %s -g|-p -l LOCAL -r REMOTE [-w MS] [-n TRIES] [-t SECONDS] HOST[:PORT] [PORT]\n",
               kProg, why, kProg);
  return kExitUsage;
}

bool number(const char* text, long lo, long hi, long* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// HOST[:PORT], [ADDR]:PORT, or an IPv6 address alone.
bool splitHost(const std::string& arg, Options* o) {
  if (!arg.empty() && arg[0] == '[') {
    const size_t close = arg.find(']');
    if (close == std::string::npos) return false;
    o->host = arg.substr(1, close - 1);
    if (close + 1 == arg.size()) return true;
    if (arg[close + 1] != ':') return false;
    o->port = arg.substr(close + 2);
    return true;
  }
  const size_t colon = arg.find(':');
  if (colon != std::string::npos && arg.find(':', colon + 1) == std::string::npos) {
    o->host = arg.substr(0, colon);
    o->port = arg.substr(colon + 1);
  } else {
    o->host = arg;
  }
  return true;
}

// Makes an IPv4-mapped IPv6 address the IPv4 address it is; false for any
// other IPv6 address but the loopback one (see the top of the file).
bool ipv4Unless6(struct sockaddr_storage* a) {
  if (a->ss_family != AF_INET6) return true;
  const struct sockaddr_in6 in6 = *reinterpret_cast<const struct sockaddr_in6*>(a);
  if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return false;
  struct sockaddr_in in {};
  in.sin_family = AF_INET;
  in.sin_port = in6.sin6_port;
  std::memcpy(&in.sin_addr, &in6.sin6_addr.s6_addr[12], 4);
  std::memset(a, 0, sizeof *a);
  std::memcpy(a, &in, sizeof in);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int c;
  long v;
  opterr = 0;
  while ((c = ::getopt(argc, argv, "gpl:r:w:n:t:")) != -1) {
    switch (c) {
      case 'g': o.get = true; break;
      case 'p': o.put = true; break;
      case 'l': o.local = optarg; break;
      case 'r': o.remote = optarg; break;
      case 'w':
        if (!number(optarg, 1, 60000, &v)) return usage("-w takes 1 to 60000 ms");
        o.waitMs = static_cast<int>(v);
        break;
      case 'n':
        if (!number(optarg, 1, 100, &v)) return usage("-n takes 1 to 100 tries");
        o.tries = static_cast<int>(v);
        break;
      case 't':
        if (!number(optarg, 1, 86400, &v)) return usage("-t takes 1 to 86400 s");
        o.limitS = v;
        break;
      default:
        return usage("unknown option or missing value");
    }
  }
  if (o.get == o.put) return usage("one of -g and -p");
  if (o.local.empty() || o.remote.empty()) return usage("-l and -r are needed");
  if (o.remote.find('\0') != std::string::npos || o.remote.size() > 400) return usage("-r too long");
  if (optind >= argc || argc - optind > 2) return usage("one HOST[:PORT] (and a PORT)");
  if (!splitHost(argv[optind], &o) || o.host.empty()) return usage("bad HOST[:PORT]");
  if (optind + 1 < argc) o.port = argv[optind + 1];
  if (!number(o.port.c_str(), 1, 65535, &v)) return usage("the port is 1 to 65535");

  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &list);
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s: %s\n", kProg, o.host.c_str(), gai_strerror(rc));
    return kExitFailed;
  }
  struct sockaddr_storage server;
  std::memset(&server, 0, sizeof server);
  bool found = false;
  std::string refused;  // the first IPv6 address refused, if any
  for (struct addrinfo* a = list; a != nullptr && !found; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof server) continue;
    std::memset(&server, 0, sizeof server);
    std::memcpy(&server, a->ai_addr, a->ai_addrlen);
    found = ipv4Unless6(&server);
    if (!found && refused.empty()) refused = addrText(server);
  }
  ::freeaddrinfo(list);
  if (!found && !refused.empty()) {
    std::fprintf(stderr, "%s: %s refused: a tftp server over IPv6, whose answers any local user can send with its address\n",
                 kProg, refused.c_str());
    return kExitFailed;
  }
  if (!found) {
    std::fprintf(stderr, "%s: %s: no IPv4 or IPv6 address\n", kProg, o.host.c_str());
    return kExitFailed;
  }

  std::string why;
  const int fd = openLocal(o.local, o.get, &why);
  if (fd < 0) {
    std::fprintf(stderr, "%s: %s: %s\n", kProg, o.local.c_str(), why.c_str());
    return kExitFailed;
  }
  Exchange x(o, server);
  bool ok = x.open() && (o.get ? download(&x, fd) : upload(&x, fd));
  if (ok && o.get && ::fsync(fd) != 0 && errno != EINVAL) ok = x.fail("write " + o.local + ": " + std::strerror(errno));
  // A download that did not end leaves nothing that could pass for the file.
  if (!ok && o.get && ::ftruncate(fd, 0) != 0) x.fail("empty " + o.local + ": " + std::strerror(errno));
  if (::close(fd) != 0 && ok && o.get) ok = x.fail("close " + o.local + ": " + std::strerror(errno));
  x.report();
  return ok ? 0 : kExitFailed;
}
