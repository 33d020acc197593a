// The utility process on loopback: a test root whose machine-changing
// commands (install, sync, reboot, pkill, the restart script and the sftp
// scripts) are stand-ins that record their arguments, the quorb program,
// and the fake local blocks it talks to (ACFGB and AKESTO wait to be asked
// for; APMB connects and sends the start-up notification).
#pragma once
#include <sys/stat.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "E2eEnv.h"
#include "common/GwStandIn.h"
#include "common/GwTestUtil.h"
#include "quorb/QuorbTftpClient.h"

namespace e2e {

constexpr int kQuorbWaitMs = 20000;

class QuorbBoard {
 public:
  explicit QuorbBoard(const MapOptions& opt = MapOptions()) : root(opt) {
    for (const char* d : {"bin", "tmp", "mnt", "mnt/nand0", "mnt/nand0/config", "mnt/nand1", "mnt/nand1/log", "srv"})
      ::mkdir(root.file(d).c_str(), 0755);
    for (const char* s : {"upgrade", "sync", "reboot", "pkill"}) gwtest::writeStandIn(root.file(std::string("bin/") + s), root.path());
    gwtest::writeStandIn(root.file("GW/config/restart_system.sh"), root.path());
    // busybox's ftpput, as the board has it, and quorb's tftp client.
    for (const char* bb : {"/usr/bin/busybox", "/bin/busybox"})
      if (::access(bb, X_OK) == 0) {
        ::symlink(bb, root.file("bin/ftpput").c_str());
        break;
      }
    quorbtest::placeTftpClient(root.path());
    const char* path = std::getenv("PATH");
    root.setEnv("PATH", root.file("bin") + ":" + (path ? path : "/usr/bin:/bin"));
  }

  std::string log() const { return root.read("GW/log/AQUORB_0.log"); }
  int count(const std::string& text) const { return gwtest::countOf(log(), text); }
  // The log holds text at least n times within the wait.
  bool logs(const std::string& text, int n = 1) const {
    return waitFor([&] { return count(text) >= n; }, kQuorbWaitMs);
  }
  std::string standIns() const { return root.read("standin.log"); }

  // Starts quorb and waits for its two servers.
  pid_t start() {
    pid = root.start(quorbPath(), {"0"}, "quorb");
    logs("[state=CeLISTENING][choice=Server]", 2);
    return pid;
  }
  // quorb with its local blocks connected after the start-up notification.
  bool up() {
    start();
    root.startPeer("ACFGB");
    root.startPeer("AKESTO");
    root.startPeer("APMB", {"startup", "AQUORB", "0"});
    for (const char* blk : {"ACFGB", "AKESTO", "APMB"})
      if (!logs(std::string("[ceEntityStateChanged] ") + blk + "(0) Connected")) return false;
    return true;
  }
  // Lines a fake block recorded of a message id ("0x02000015").
  std::string recorded(const std::string& blk) const { return root.read(blk + ".rec"); }
  int recordedCount(const std::string& blk, const std::string& msgId) const {
    return gwtest::countOf(recorded(blk), msgId + " ");
  }
  bool waitRecorded(const std::string& blk, const std::string& msgId, int n = 1) const {
    return waitFor([&] { return recordedCount(blk, msgId) >= n; }, kQuorbWaitMs);
  }

  Root root;
  pid_t pid = -1;
};

// A message body built by offsets: little-endian words and texts in fields.
class Body {
 public:
  explicit Body(size_t n) : bytes_(n, '\0') {}
  Body& word(size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) bytes_[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return *this;
  }
  Body& byte(size_t off, uint8_t v) {
    bytes_[off] = static_cast<char>(v);
    return *this;
  }
  Body& text(size_t off, const std::string& s) {
    std::memcpy(&bytes_[off], s.data(), s.size());
    return *this;
  }
  const std::string& bytes() const { return bytes_; }
  std::string hex() const { return hexOf(bytes_); }

 private:
  std::string bytes_;
};

// An IPCS_rqMsgRelay body: the relay header {src, dst, seq 0, len, msgId,
// link 0} then the payload.
inline std::string relayHex(uint32_t src, uint32_t dst, uint32_t msgId, const std::string& payload,
                            uint32_t len = 0xffffffffu) {
  Body head(24);
  head.word(0, src).word(4, dst).word(12, len == 0xffffffffu ? static_cast<uint32_t>(payload.size()) : len).word(16, msgId);
  return head.hex() + hexOf(payload);
}

}  // namespace e2e
