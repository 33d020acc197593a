// A peer of the inter-board links, for tests and the demo on loopback. It
// plays the NPU or the CMU (listen) or a sub-board (connect) and speaks the
// link frame: a 24-byte header of six big-endian 32-bit words {src, dst,
// seq, len, msg_id, link_num} followed by len body bytes.
//
//   gw_link_peer listen ADDR PORT [options]        the NPU or the CMU
//   gw_link_peer connect HOST PORT BIND [options]  a sub-board (BIND: local address)
//
// Options:
//   --src HEX       own entity id (default 0)
//   --dst HEX       destination of the request and the heartbeats (default 0)
//   --link N        link_num of the request and the heartbeats (default 0)
//   --request       send the link-init request once connected
//   --reply         answer a link-init request with the reply (dst the
//                   request's src, link_num the request's)
//   --heartbeat     send a heartbeat every second once connected
//   --seq N         first sequence number sent (default 1)
//   --same-seq      every frame carries the first sequence number
//   --for SECONDS   end after that long (default 60); 0: run until stopped
//                   (a signal: SIGTERM or SIGINT end it with "CLOSED"
//                   for a connection being served, status 0)
//
// Every event is one line on standard output: "LISTEN port", "ACCEPT addr",
// "CONNECTED", "RX src=0x%08x dst=0x%08x seq=%u len=%u msg_id=0x%08x
// link_num=%d", "TX msg_id=0x%08x seq=%u", "CLOSED". One connection is
// served at a time; a listener takes the next one after a close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t kRqLinkInit = 0x01020010;
constexpr uint32_t kRsLinkInit = 0x02020010;
constexpr uint32_t kHeartbeat = 0x01000001;
constexpr size_t kHead = 24;
constexpr uint32_t kMaxBody = 65000;

// The longest --for taken (30 days); more is refused as a mistake.
constexpr long kMaxSeconds = 30L * 24 * 3600;

struct Options {
  uint32_t src = 0, dst = 0;
  int link = 0;
  bool request = false, reply = false, heartbeat = false, sameSeq = false;
  uint32_t seq = 1;
  long seconds = 60;  // 0: until stopped
};

// Set by SIGTERM and SIGINT: the peer closes what it serves and ends.
volatile sig_atomic_t gStop = 0;
void onStop(int) { gStop = 1; }

// The end of the run: a time, or never (--for 0).
struct Deadline {
  bool forever = false;
  std::chrono::steady_clock::time_point at;
  bool passed() const { return gStop || (!forever && std::chrono::steady_clock::now() >= at); }
};

uint32_t getWord(const unsigned char* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}
void putWord(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

class Link {
 public:
  Link(int fd, const Options& o) : fd_(fd), o_(o), seq_(o.seq) {}
  ~Link() { ::close(fd_); }

  bool send(uint32_t dst, uint32_t msgId, int link) {
    unsigned char h[kHead];
    const uint32_t seq = o_.sameSeq ? o_.seq : seq_++;
    const uint32_t words[6] = {o_.src, dst, seq, 0, msgId, (uint32_t)link};
    for (int i = 0; i < 6; i++) putWord(h + 4 * i, words[i]);
    if (::write(fd_, h, sizeof h) != (ssize_t)sizeof h) return false;
    std::printf("TX msg_id=0x%08x seq=%u\n", msgId, seq);
    return true;
  }

  // Reads what is there; false once the peer has closed or sent a frame
  // longer than a link allows.
  bool readSome() {
    char buf[8192];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    in_.append(buf, (size_t)n);
    while (in_.size() >= kHead) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(in_.data());
      uint32_t w[6];
      for (int i = 0; i < 6; i++) w[i] = getWord(p + 4 * i);
      if (w[3] > kMaxBody) {
        std::printf("BADLEN %u\n", w[3]);
        return false;
      }
      if (in_.size() < kHead + w[3]) break;
      std::printf("RX src=0x%08x dst=0x%08x seq=%u len=%u msg_id=0x%08x link_num=%d\n", w[0], w[1], w[2], w[3], w[4],
                  (int)w[5]);
      in_.erase(0, kHead + w[3]);
      if (o_.reply && w[4] == kRqLinkInit && !send(w[0], kRsLinkInit, (int)w[5])) return false;
    }
    return true;
  }

  // Serves the connection until it closes or the deadline passes.
  void serve(const Deadline& until) {
    if (o_.request && !send(o_.dst, kRqLinkInit, o_.link)) return;
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!until.passed()) {
      struct pollfd p = {fd_, POLLIN, 0};
      std::fflush(stdout);
      if (poll(&p, 1, 100) > 0 && !readSome()) return;
      if (o_.heartbeat && std::chrono::steady_clock::now() >= next) {
        next += std::chrono::seconds(1);
        if (!send(o_.dst, kHeartbeat, o_.link)) return;
      }
    }
  }

 private:
  int fd_;
  Options o_;
  uint32_t seq_;
  std::string in_;
};

bool parseAddr(const char* host, int port, sockaddr_in* a) {
  std::memset(a, 0, sizeof *a);
  a->sin_family = AF_INET;
  a->sin_port = htons((uint16_t)port);
  return inet_pton(AF_INET, host, &a->sin_addr) == 1;
}

int usage() {
  std::fprintf(stderr, "usage: gw_link_peer listen ADDR PORT [options] | connect HOST PORT BIND [options]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 4) return usage();
  const std::string mode = argv[1];
  const bool listenMode = mode == "listen";
  if (!listenMode && mode != "connect") return usage();
  int first = listenMode ? 4 : 5;
  if (argc < first) return usage();
  Options o;
  for (int i = first; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](void) -> const char* { return i + 1 < argc ? argv[++i] : "0"; };
    if (a == "--src") o.src = (uint32_t)std::strtoul(value(), nullptr, 16);
    else if (a == "--dst") o.dst = (uint32_t)std::strtoul(value(), nullptr, 16);
    else if (a == "--link") o.link = std::atoi(value());
    else if (a == "--seq") o.seq = (uint32_t)std::strtoul(value(), nullptr, 10);
    else if (a == "--for") {
      char* end = nullptr;
      const char* text = value();
      o.seconds = std::strtol(text, &end, 10);
      if (end == text || *end || o.seconds < 0 || o.seconds > kMaxSeconds) {
        std::fprintf(stderr, "gw_link_peer: --for takes 0 (until stopped) to %ld seconds: %s\n", kMaxSeconds, text);
        return 2;
      }
    }
    else if (a == "--request") o.request = true;
    else if (a == "--reply") o.reply = true;
    else if (a == "--heartbeat") o.heartbeat = true;
    else if (a == "--same-seq") o.sameSeq = true;
    else return usage();
  }
  Deadline until;
  until.forever = o.seconds == 0;
  until.at = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
  struct sigaction sa {};
  sa.sa_handler = onStop;  // no SA_RESTART: a blocked call returns at once
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sockaddr_in addr;
  if (!parseAddr(argv[2], std::atoi(argv[3]), &addr)) return usage();

  if (listenMode) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (s < 0 || bind(s, (sockaddr*)&addr, sizeof addr) != 0 || listen(s, 8) != 0) {
      std::perror("listen");
      return 1;
    }
    std::printf("LISTEN %d\n", std::atoi(argv[3]));
    while (!until.passed()) {
      struct pollfd p = {s, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      sockaddr_in peer;
      socklen_t len = sizeof peer;
      int fd = accept(s, (sockaddr*)&peer, &len);
      if (fd < 0) continue;
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      std::printf("ACCEPT %s\n", text);
      {
        Link l(fd, o);
        l.serve(until);
      }
      std::printf("CLOSED\n");
    }
    ::close(s);
    return 0;
  }

  sockaddr_in local;
  if (!parseAddr(argv[4], 0, &local)) return usage();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || bind(fd, (sockaddr*)&local, sizeof local) != 0 || connect(fd, (sockaddr*)&addr, sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  std::printf("CONNECTED\n");
  {
    Link l(fd, o);
    l.serve(until);
  }
  std::printf("CLOSED\n");
  return 0;
}
