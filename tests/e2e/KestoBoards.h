// Boards of the end-to-end tests of the kesto program: the built programs,
// a kesto started on a root with its link listener on the root's own
// address, the two maps of an NPU board and an ECU board whose kestos link
// up with each other (each board in a root of its own), fake blocks driven
// through their FIFO, and a raw link client playing a sub-board.
//
//   TwoBoards b;                       // roots only; nothing runs yet
//   Kesto npu(b.npu, b.npuEnv(cmuPort)), ecu(b.ecu);
//
// The NPU (system 1) runs on 127.0.0.5, the ECU (system 3, ECU number 2,
// so link 2 on the NPU) on 127.0.0.6, the CMU (system 200) on 127.0.0.7.
// Both maps agree on every block id; the ECU's AKESTO has the NPU map's
// EKESTO id, and the ECU map's NKESTO has the NPU's AKESTO port.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kesto/KestoTestEnv.h"
#include "messaging/CmUtilOam.h"
#include "program/IpcMsg.h"

namespace kestoe2e {

using namespace kestotest;

inline const std::string& kestoPath() {
  static const std::string p = std::string(GW_BINARY_DIR) + "/kesto/kesto";
  return p;
}
inline const std::string& linkPeerPath() {
  static const std::string p = std::string(GW_BINARY_DIR) + "/tools/gw_link_peer";
  return p;
}
inline const std::string& blockPeerPath() {
  static const std::string p = std::string(GW_BINARY_DIR) + "/tools/gw_block_peer";
  return p;
}

// IPC_CONFIG.ini with short link times: a silent link is cut after 2 s.
constexpr const char* kSmallLink = "[LINK]\nLINK_WARN_TIME 1\nLINK_DEAD_TIME 2\nLINK_INIT_DEAD 2\nLINK_INIT_TOUT 2\n";
constexpr int kEcuNumber = 2;  // the ECU board's number, its link on the NPU

inline bool logHas(const Root& r, const std::string& text, int ms = 20000) {
  return waitFor([&] { return r.log().find(text) != std::string::npos; }, ms);
}

inline std::string hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

// A 32-bit word as the block peer's record shows it (little-endian hex).
inline std::string leHex(uint32_t v) {
  char b[9];
  std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
  return b;
}

inline std::string toHex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// A kesto on a root, with its link listener on the root's own address.
struct Kesto {
  const Root& root;
  Proc proc;
  std::vector<std::string> extra;
  Kesto(const Root& r, const std::vector<std::string>& more = {}) : root(r), extra(more) { start(); }
  void start() {
    std::vector<std::string> env = root.env();
    env.push_back(std::string("GW_KESTO_LINK_ADDR=") + root.ownHost());
    env.insert(env.end(), extra.begin(), extra.end());
    proc.start({kestoPath(), "0"}, env, root.file("/out.txt"));
  }
  bool up() { return listening(root.port("AKESTO"), 20000); }
};

// The NPU's map: own system 1 on 127.0.0.5, an ECU (3) on 127.0.0.6, the CMU.
inline MapOptions npuMap() {
  MapOptions o;
  o.ownSysId = 1;
  o.peerSysId = 3;
  o.withCmu = true;
  return o;
}

// The ECU's map beside an NPU root: own system 3 on 127.0.0.6, the NPU on
// 127.0.0.5; its AKESTO is the NPU map's EKESTO, NKESTO at the NPU's port.
inline MapOptions ecuMap(const Root& npu) {
  MapOptions o;
  o.ownSysId = 3;
  o.peerSysId = 1;
  o.swapHosts = true;
  o.ownKestoBlkId = 0x0503;
  o.leaveOut = "EKESTO";
  o.ports = {{"NKESTO", npu.port("AKESTO")}};
  return o;
}

// The two roots, each with the short link times; the ECU's board number.
struct TwoBoards {
  Root npu{npuMap()};
  Root ecu{ecuMap(npu)};
  uint16_t cmuPort = gwtest::freePort();
  TwoBoards() {
    for (const Root* r : {&npu, &ecu}) r->write("/GW/config/IPC_CONFIG.ini", kSmallLink);
    ecu.write("/GW/config/ecu_info", std::to_string(kEcuNumber) + "\n");
  }
  // The NPU kesto's extra environment: its CMU link to cmuPort.
  std::vector<std::string> npuEnv() const { return {"GW_CMU_PORT=" + std::to_string(cmuPort)}; }
  // The link peer playing the CMU on 127.0.0.7 at cmuPort: it keeps link 12
  // up with heartbeats to the NPU's kesto and prints every frame.
  void startCmu(Proc& cmu, int seconds = 120) const {
    cmu.start({linkPeerPath(), "listen", kCmuSys, std::to_string(cmuPort), "--heartbeat", "--src",
               hex8(0x64001000), "--dst", hex8(npu.ent("AKESTO")), "--link", "12", "--for",
               std::to_string((gwtest::scaledMs(seconds * 1000) + 999) / 1000)},
              {}, npu.file("/cmu.txt"));
  }
  std::string cmuOut() const { return gwtest::readFile(npu.file("/cmu.txt")); }
};

// A fake block of a root (gw_block_peer): "block NAME 0", the given
// commands, a record file <root>/<name>.rec, a FIFO <root>/<name>.fifo for
// later commands, then "run 0".
struct FakeBlock {
  const Root& root;
  std::string name;
  Proc proc;
  FakeBlock(const Root& r, const std::string& blk, const std::vector<std::string>& cmds = {}) : root(r), name(blk) {
    ::mkfifo(fifo().c_str(), 0600);
    std::vector<std::string> argv = {blockPeerPath(), "block", name, "0", "record", rec(), "commands", fifo()};
    argv.insert(argv.end(), cmds.begin(), cmds.end());
    argv.push_back("run");
    argv.push_back("0");
    proc.start(argv, r.env(), r.file("/" + name + ".out"));
  }
  std::string rec() const { return root.file("/" + name + ".rec"); }
  std::string fifo() const { return root.file("/" + name + ".fifo"); }
  std::string recorded() const { return gwtest::readFile(rec()); }
  // One command line to the running block; false when it cannot be written.
  // The block opens its FIFO once it runs: waits for that (5 s at most).
  bool command(const std::string& line) const {
    int fd = -1;
    waitFor([&] { return (fd = ::open(fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 5000);
    if (fd < 0) return false;
    std::string l = line + "\n";
    bool ok = ::write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    ::close(fd);
    return ok;
  }
  bool recordedWithin(const std::string& text, int ms = 20000) const {
    return waitFor([&] { return recorded().find(text) != std::string::npos; }, ms);
  }
};

// A raw link client: a TCP connection from a chosen loopback address that
// writes and reads link frames.
class LinkClient {
 public:
  LinkClient(const char* from, const char* to, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{}, b{};
    a.sin_family = b.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    inet_pton(AF_INET, to, &b.sin_addr);
    b.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LinkClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Closes the connection with a reset at once (SO_LINGER of 0).
  void reset() {
    if (fd_ < 0) return;
    const linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }
  // A link frame: its six header words in network order, then len bytes.
  static std::string frame(uint32_t src, uint32_t dst, uint32_t seq, uint32_t msgId, uint32_t link, uint32_t len = 0) {
    const uint32_t w[6] = {htonl(src), htonl(dst), htonl(seq), htonl(len), htonl(msgId), htonl(link)};
    std::string f(reinterpret_cast<const char*>(w), sizeof w);
    f.append(len, 'x');
    return f;
  }
  bool send(uint32_t src, uint32_t dst, uint32_t seq, uint32_t msgId, uint32_t link, uint32_t len = 0) {
    return write(frame(src, dst, seq, msgId, link, len));
  }
  // Writes f whole, not waiting for the peer to take it.
  bool write(const std::string& f) {
    size_t off = 0;
    while (off < f.size()) {
      ssize_t n = ::write(fd_, f.data() + off, f.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Writes bytes as they are (a piece of a frame) and waits (10 s at most,
  // scaled) until the other end's kernel has acknowledged them all (this
  // socket's send queue in the kernel's table is empty), so that a later
  // readByPeerWithin sees them; false when they cannot be written or are
  // not taken.
  bool sendRaw(const std::string& bytes) {
    if (!write(bytes)) return false;
    return waitFor([&] {
      Row r;
      return row(false, &r) && r.txQueue == 0;
    }, 10000);
  }
  // Sends the first bytes of frame f and waits until the program has read
  // them (ms, scaled): it then has taken the connection past its owner
  // check, which closes a refused one unread (accepted alone, the check may
  // still be to come). Returns the rest of f, empty when not taken.
  std::string takenWith(const std::string& f, int ms) {
    constexpr size_t kHead = 4;
    if (!sendRaw(f.substr(0, kHead)) || !readByPeerWithin(ms)) return "";
    return f.substr(kHead);
  }
  // True once the program has accepted this connection and read what was
  // sent on it, within ms (scaled): the kernel's table then gives the socket
  // at the other end an inode (a connection still in the listener's queue
  // has none) and nothing left in its receive queue.
  bool readByPeerWithin(int ms) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) return false;
    return waitFor([&] {
      Row r;
      return row(true, &r) && r.inode != 0 && r.rxQueue == 0;
    }, ms);
  }
  // The next frame with msgId within ms (scaled; others skipped); its six words.
  bool read(uint32_t msgId, uint32_t w[6], int ms = 20000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(gwtest::scaledMs(ms));
    while (std::chrono::steady_clock::now() < until) {
      if (!readN(24, until)) return false;
      for (int i = 0; i < 6; i++) {
        uint32_t v;
        std::memcpy(&v, in_.data() + 4 * i, 4);
        w[i] = ntohl(v);
      }
      in_.erase(0, 24);
      if (w[3] > 0 && (!readN(w[3], until))) return false;
      in_.erase(0, w[3]);
      if (w[4] == msgId) return true;
    }
    return false;
  }
  // True when the other side closes within ms (scaled; frames before are skipped).
  bool closedWithin(int ms) { return closedBy(std::chrono::steady_clock::now() + std::chrono::milliseconds(gwtest::scaledMs(ms))); }
  // True when the other side has closed the connection by now (frames that
  // came are skipped); nothing is waited for.
  bool closedNow() {
    char buf[4096];
    for (;;) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return false;
      if (::read(fd_, buf, sizeof buf) <= 0) return true;
    }
  }
  // True when the other side keeps the connection for ms of the system
  // clock (frames are skipped).
  bool openFor(int ms) { return !closedBy(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)); }

 private:
  struct Row {
    unsigned long txQueue = 0, rxQueue = 0, inode = 0;
  };
  // The kernel's table row of this connection's socket (peerSide: of the
  // socket at the other end); false when there is none. /proc/net/tcp
  // writes an address as the hex of its four bytes in the host's order,
  // and a port as hex.
  bool row(bool peerSide, Row* out) const {
    sockaddr_in me{}, peer{};
    socklen_t n = sizeof me, m = sizeof peer;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &n) != 0 ||
        ::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &m) != 0)
      return false;
    const sockaddr_in& loc = peerSide ? peer : me;
    const sockaddr_in& rem = peerSide ? me : peer;
    char want[64];
    std::snprintf(want, sizeof want, "%08X:%04X %08X:%04X", loc.sin_addr.s_addr, ntohs(loc.sin_port),
                  rem.sin_addr.s_addr, ntohs(rem.sin_port));
    FILE* f = std::fopen("/proc/net/tcp", "re");
    if (f == nullptr) return false;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
      char l[64], r[64];
      Row got;
      if (std::sscanf(line, " %*d: %63s %63s %*x %lx:%lx %*s %*s %*u %*u %lu", l, r, &got.txQueue, &got.rxQueue,
                      &got.inode) == 5 &&
          std::string(l) + " " + r == want) {
        *out = got;
        found = true;
      }
    }
    std::fclose(f);
    return found;
  }
  bool closedBy(std::chrono::steady_clock::time_point until) {
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      if (::read(fd_, buf, sizeof buf) <= 0) return true;
    }
    return false;
  }
  bool readN(size_t n, std::chrono::steady_clock::time_point until) {
    char buf[4096];
    while (in_.size() < n) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      ssize_t r = ::read(fd_, buf, sizeof buf);
      if (r <= 0) return false;
      in_.append(buf, static_cast<size_t>(r));
    }
    return true;
  }
  int fd_ = -1;
  std::string in_;
};

// A link-init request from src to dst for link, sent on c, is answered
// for that link.
inline ::testing::AssertionResult linkInitAnswered(LinkClient& c, uint32_t src, uint32_t dst, uint32_t link) {
  if (!c.ok()) return ::testing::AssertionFailure() << "not connected";
  if (!c.send(src, dst, 1, IPCS_rqIpcLinkInit, link)) return ::testing::AssertionFailure() << "not sent";
  uint32_t w[6];
  if (!c.read(IPCS_rsIpcLinkInit, w)) return ::testing::AssertionFailure() << "no IPCS_rsIpcLinkInit";
  if (w[5] != link) return ::testing::AssertionFailure() << "the reply is for link " << w[5];
  return ::testing::AssertionSuccess();
}

// Heartbeats with new sequence numbers every 300 ms on a link client, from
// a thread of its own, until stopped.
class KeepAlive {
 public:
  KeepAlive(LinkClient& c, uint32_t src, uint32_t dst, uint32_t link, uint32_t seq)
      : c_(c), src_(src), dst_(dst), link_(link), seq_(seq) {
    thread_ = std::thread([this] {
      while (run_) {
        send(OAMS_rqHeartbeat, 0, dst_);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    });
  }
  ~KeepAlive() { stop(); }
  void stop() {
    run_ = false;
    if (thread_.joinable()) thread_.join();
  }
  bool send(uint32_t msgId, uint32_t len, uint32_t dst) {
    std::lock_guard<std::mutex> g(mu_);
    return c_.send(src_, dst, seq_++, msgId, link_, len);
  }

 private:
  LinkClient& c_;
  uint32_t src_, dst_, link_, seq_;
  std::mutex mu_;
  std::atomic<bool> run_{true};
  std::thread thread_;
};

}  // namespace kestoe2e
