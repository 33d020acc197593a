// Fixtures shared by Kesto's unit and process tests: a temporary system
// root with a small map of every block Kesto looks up, its log settings,
// and a raw block client that authenticates and exchanges framed messages.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "common/GwTestUtil.h"
#include "messaging/CeConn.h"
#include "messaging/CeMsg.h"

namespace kestotest {

// Blocks of the map, in BLOCK_INFO order. The first record is looked up by
// nobody. The blocks marked onPeer live on the second system (127.0.0.6
// unless the hosts are swapped); every other block on the own system.
struct MapBlock {
  const char* name;
  uint32_t blkId;
  bool onPeer;
};
inline const std::vector<MapBlock>& mapBlocks() {
  static const std::vector<MapBlock> b = {
      {"AMAPBASE", 0x0001, false}, {"APMB", 0x0101, false},   {"ACFGB", 0x0201, false}, {"ACALLB", 0x0301, false},
      {"AMGIB", 0x0401, true},     {"AKESTO", 0x0501, false}, {"NKESTO", 0x0502, true}, {"AQUORB", 0x0601, false},
      {"ATOLV", 0x0701, false},    {"ABRIB", 0x0801, false},  {"AVMAAB", 0x0901, false}, {"CFGB", 0x1201, false},
      {"CALLB", 0x1203, false},    {"GPMB", 0x1204, false},   {"GTOLV", 0x1301, false}, {"GKESTO", 0x1305, false},
      {"ASIPB", 0x0a01, false},    {"EKESTO", 0x0503, true},
      {"GMGIB", 0x1302, false},    {"P1PRIB", 0x1303, false}, {"ETOLV", 0x0702, true},  {"EMGIB", 0x0402, true},
      {"P1MGIB", 0x0403, true},    {"P2MGIB", 0x0404, true},  {"P2PRIB", 0x0b02, true}, {"EPMB", 0x0102, true},
      {"P1PMB", 0x0103, true},     {"P2PMB", 0x0104, true},   {"VPMB", 0x0105, true},   {"V2PMB", 0x0106, true},
      {"P1KESTO", 0x0504, true},   {"P2KESTO", 0x0505, true}, {"VKESTO", 0x0506, true}, {"V2KESTO", 0x0507, true},
      // Stand-ins of the blocks whose numbers are passed on: 8 and 514
      // towards the CMU, 4360 the VPU2, 9, 1543 and 1557 the VPU.
      {"CMUA", 0x0008, true},      {"CMUB", 0x0202, true},    {"V2A", 0x1108, true},    {"VPUA", 0x0009, true},
      {"VPUB", 0x0607, true},      {"VPUC", 0x0615, true},
  };
  return b;
}

constexpr const char* kOwnSys = "127.0.0.5";
constexpr const char* kPeerSys = "127.0.0.6";
constexpr const char* kCmuSys = "127.0.0.7";

inline uint32_t entOf(uint32_t sys, uint32_t blk, uint32_t inst = 0) { return sys << 24 | blk << 8 | inst; }

struct MapOptions {
  int ownSysId = 6;      // 1 or 100: the NPU
  bool withCmu = false;  // a system 200
  const char* leaveOut = nullptr;  // a block left out of the map
  int peerSysId = 0;               // 0: 6 beside an NPU, else 1
  uint32_t ownKestoBlkId = 0;      // AKESTO's block id (0: its table value)
  bool swapHosts = false;          // own system on 127.0.0.6, the peer on 127.0.0.5
  std::vector<std::pair<std::string, uint16_t>> ports = {};  // fixed ports of some blocks
  const char* twoInstances = nullptr;  // a block with a second port: instance 1
};

// A temporary root: GW/config (SYS_INFO.ini, QD_LOG_LEVEL.ini), GW/fail,
// GW/log and tmp, with a free port for every block.
class Root {
 public:
  explicit Root(const MapOptions& o = MapOptions()) : opt_(o) {
    for (size_t i = 0; i < mapBlocks().size(); i++) {
      uint16_t port = 0;
      for (const auto& p : o.ports)
        if (p.first == mapBlocks()[i].name) port = p.second;
      ports_.push_back(port ? port : gwtest::freePort());
    }
    for (const char* d : {"/GW/config", "/GW/fail", "/GW/log", "/tmp"})
      std::filesystem::create_directories(dir_.path + d);
    writeMap();
    writeLogLevels("LOG_INFO LOG_WARN LOG_MIN LOG_MAJ LOG_CRIT LOG_DEB0 LOG_DEB2");
  }
  const std::string& path() const { return dir_.path; }
  std::string file(const std::string& rel) const { return dir_.path + rel; }
  uint16_t port(const char* name) const {
    for (size_t i = 0; i < mapBlocks().size(); i++)
      if (std::strcmp(mapBlocks()[i].name, name) == 0) return ports_[i];
    return 0;
  }
  int ownSysId() const { return opt_.ownSysId; }
  int peerSysId() const { return opt_.peerSysId ? opt_.peerSysId : opt_.ownSysId == 1 ? 6 : 1; }
  const char* ownHost() const { return opt_.swapHosts ? kPeerSys : kOwnSys; }
  const char* peerHost() const { return opt_.swapHosts ? kOwnSys : kPeerSys; }
  uint32_t ent(const char* name) const {
    for (const auto& b : mapBlocks())
      if (std::strcmp(b.name, name) == 0)
        return entOf(static_cast<uint32_t>(b.onPeer ? peerSysId() : ownSysId()), blkIdOf(b));
    return 0;
  }
  void write(const std::string& rel, const std::string& text) const { gwtest::writeFile(file(rel), text); }
  void writeLogLevels(const std::string& levels) const {
    write("/GW/config/QD_LOG_LEVEL.ini", "[AKESTO_0]\nloglevel: " + levels + "\ndestmask: FILE\ndestfile: " +
                                             file("/GW/log/AKESTO_0.log") + "\n");
  }
  std::string log() const { return gwtest::readFile(file("/GW/log/AKESTO_0.log")); }
  std::string failFile() const { return gwtest::readFile(file("/GW/fail/AKESTO_FAIL.log")); }
  // The environment of a Kesto process on this root (GW_HOSTNAME last).
  std::vector<std::string> env() const {
    return {"GW_ROOT=" + path(), "QD_HOME=" + path(), std::string("GW_HOSTNAME=") + ownHost()};
  }

 private:
  uint32_t blkIdOf(const MapBlock& b) const {
    return opt_.ownKestoBlkId && std::strcmp(b.name, "AKESTO") == 0 ? opt_.ownKestoBlkId : b.blkId;
  }
  void writeMap() {
    std::string own, peer, blocks;
    for (size_t i = 0; i < mapBlocks().size(); i++) {
      const MapBlock& b = mapBlocks()[i];
      if (opt_.leaveOut && std::strcmp(opt_.leaveOut, b.name) == 0) continue;
      char line[128];
      std::snprintf(line, sizeof line, "%s 0x%04x text%zu %u", b.name, blkIdOf(b), i, ports_[i]);
      blocks += line;
      if (opt_.twoInstances && std::strcmp(opt_.twoInstances, b.name) == 0)
        blocks += " " + std::to_string(gwtest::freePort());
      blocks += "\n";
      if (i == 0) continue;
      std::snprintf(line, sizeof line, "%s NORM 1 text%zu 0\n", b.name, i);
      (b.onPeer ? peer : own) += line;
    }
    const std::string ownH = ownHost(), peerH = peerHost();
    std::string systems = ownH + " " + std::to_string(ownSysId()) + "\n" + peerH + " " +
                          std::to_string(peerSysId()) + "\n";
    std::string comps = "B1 ALONE " + ownH + "\nB2 ALONE " + peerH + "\n";
    std::string locs = ownH + " slot-1\n" + peerH + " slot-2\n";
    if (opt_.withCmu) {
      systems += std::string(kCmuSys) + " 200\n";
      comps += std::string("B3 ALONE ") + kCmuSys + "\n";
      locs += std::string(kCmuSys) + " slot-3\n";
    }
    std::string text = "[SYSTEM]\n" + systems + "[COMPONENT]\n" + comps + "[TEHV_LOCATION]\n" + locs +
                       "[IP_VERSION]\nIP_VERSION IPV4\n[APPL_ENABLE]\nVYQ_ENABLE 0\nDWQ_ENABLE 0\n[BLOCK_INFO]\n" +
                       blocks + "[SYSLOAD_INFO]\n" + ownH + " " + ownH + " " + peerH + "\n" + peerH +
                       " " + peerH + "\n[" + ownH + "]\n" + own + "[" + peerH + "]\n" + peer;
    write("/GW/config/SYS_INFO.ini", text);
  }

  MapOptions opt_;
  gwtest::TempDir dir_{"kesto_"};
  std::vector<uint16_t> ports_;
};

// Polls cond every 20 ms for at most ms (stretched by the time scale); true
// once it holds.
inline bool waitFor(const std::function<bool()>& cond, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(gwtest::scaledMs(ms));
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A raw block: a blocking socket to 127.0.0.1 (from the dotted loopback
// address from, when given) that has sent its authentication record.
class RawBlock {
 public:
  RawBlock(uint16_t port, uint32_t entId, const char* from = nullptr) : entId_(entId) {
    fd_ = gwtest::connectTo(port, from);
    if (fd_ < 0) return;
    CeAuthRecord r{entId, entId >> 24, static_cast<uint32_t>(time(nullptr)), ceAuthAccessId(entId)};
    uint8_t b[kCeAuthLen];
    ceAuthPack(r, b);
    if (::write(fd_, b, sizeof b) != static_cast<ssize_t>(sizeof b)) close();
  }
  ~RawBlock() { close(); }
  RawBlock(const RawBlock&) = delete;
  RawBlock& operator=(const RawBlock&) = delete;
  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(uint32_t msgId, const std::string& body, uint32_t dest = 0) {
    CeMsgHead h;
    std::memset(&h, 0, sizeof h);
    h.bodyLen = static_cast<uint32_t>(body.size());
    h.msgId = msgId;
    h.src = entId_;
    h.dest = dest;
    ceMsgHeadToNet(&h);
    std::string f(reinterpret_cast<const char*>(&h), sizeof h);
    f += body;
    return ::write(fd_, f.data(), f.size()) == static_cast<ssize_t>(f.size());
  }

  // One message within ms (scaled): header in host order and body.
  bool read(CeMsgHead* head, std::string* body, int ms) {
    return readMsg(head, body, std::chrono::steady_clock::now() + std::chrono::milliseconds(gwtest::scaledMs(ms)));
  }
  // The next message with that id within ms (scaled; others are skipped).
  bool readId(uint32_t msgId, CeMsgHead* head, std::string* body, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(gwtest::scaledMs(ms));
    while (std::chrono::steady_clock::now() < until) {
      if (!readMsg(head, body, until)) return false;
      if (head->msgId == msgId) return true;
    }
    return false;
  }

 private:
  // What was read stays in in_ until a whole message is there: a limit
  // that runs out inside a message loses none of its bytes, so the next
  // read starts at the same message.
  bool readMsg(CeMsgHead* head, std::string* body, std::chrono::steady_clock::time_point until) {
    if (!fill(kCeMsgHeadLen, until)) return false;
    CeMsgHead h;
    std::memcpy(&h, in_.data(), sizeof h);
    ceMsgHeadToHost(&h);
    if (!fill(kCeMsgHeadLen + h.bodyLen, until)) return false;
    *head = h;
    body->assign(in_, kCeMsgHeadLen, h.bodyLen);
    in_.erase(0, kCeMsgHeadLen + h.bodyLen);
    return true;
  }
  bool fill(size_t n, std::chrono::steady_clock::time_point until) {
    while (in_.size() < n) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[4096];
      ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - in_.size()));
      if (r <= 0) return false;
      in_.append(buf, static_cast<size_t>(r));
    }
    return true;
  }

  std::string in_;  // bytes read of the next message
  int fd_ = -1;
  uint32_t entId_;
};

// A child process: argv and extra environment entries (NAME=value, which
// replace the inherited ones), standard output and error to a file.
class Proc {
 public:
  Proc() = default;
  ~Proc() { stop(); }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outFile) {
    if (argv.empty()) return false;
    std::vector<std::string> envs = env;
    for (char** e = environ; *e; e++) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      bool replaced = false;
      for (const auto& o : env) replaced |= o.compare(0, key.size() + 1, key + "=") == 0;
      if (!replaced) envs.push_back(kv);
    }
    // Built programs only (kesto, the block peer, this test binary): through
    // the emulator in a cross build.
    std::vector<std::string> words =
        gwtest::programArgv(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    std::vector<char*> av, ev;
    for (const auto& a : words) av.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
    av.push_back(nullptr);
    ev.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execve(av[0], av.data(), ev.data());
      _exit(127);
    }
    return pid_ > 0;
  }
  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      pid_ = -1;
      return false;
    }
    return true;
  }
  // The exit status once the process has ended within ms (scaled); -1 otherwise.
  int waitExit(int ms) {
    if (!waitFor([this] { return !running(); }, ms)) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (waitExit(5000) < 0 && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitExit(5000);
    }
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// True once something listens on 127.0.0.1:port (within ms, scaled), as
// the socket tables show it: no connection of the test's reaches the
// program, so a program under load that accepts it late counts no refusal.
inline bool listening(uint16_t port, int ms) {
  return waitFor([port] { return gwtest::listensOn(port); }, ms);
}

}  // namespace kestotest
