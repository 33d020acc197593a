// In-process block fixtures of the utility process: a small system map
// (AQUORB, APMB, AKESTO, ACFGB on the own board, CFGB the gateway-level
// configuration block), and fake local blocks: each a real loopback TCP
// connection put in the block table, whose far end the test reads frame by
// frame as that block receives them.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QuorbTestRoot.h"
#include "common/GwTestUtil.h"
#include "log/USwc.h"
#include "messaging/CeConn.h"
#include "messaging/CeMsg.h"
#include "program/BlkProgram.h"
#include "quorb/Quorb.h"

namespace quorbtest {

constexpr uint32_t kBlkPmb = 0x0101, kBlkCfgb = 0x0201, kBlkKesto = 0x0501, kBlkQuorb = 0x0801, kBlkGwCfgb = 0x0B01;
constexpr uint32_t kSysId = 1;
inline uint32_t entOf(uint32_t blk, uint32_t inst = 0) { return kSysId << 24 | blk << 8 | inst; }

// Writes the map under the root and loads it as AQUORB 0.
inline void loadQuorbMap(const std::string& root) {
  std::string blocks;
  struct {
    const char* name;
    uint32_t id;
  } b[] = {{"APMB", kBlkPmb}, {"ACFGB", kBlkCfgb}, {"AKESTO", kBlkKesto}, {"AQUORB", kBlkQuorb}, {"CFGB", kBlkGwCfgb}};
  std::string load;
  for (const auto& x : b) {
    char line[96];
    std::snprintf(line, sizeof(line), "%s 0x%04X blk %u\n", x.name, x.id, gwtest::freePort());
    blocks += line;
    load += std::string(x.name) + " NORM 1 blk 0\n";
  }
  gwtest::writeFile(root + "/GW/config/SYS_INFO.ini",
                    "[SYSTEM]\n127.0.0.5 1\n[COMPONENT]\nSUB ALONE 127.0.0.5\n[TEHV_LOCATION]\n127.0.0.5 slot-1\n"
                    "[IP_VERSION]\nIP_VERSION IPV4\n[APPL_ENABLE]\nVYQ_ENABLE 0\nDWQ_ENABLE 0\n[BLOCK_INFO]\n"
                    "AMAPBASE 0x0001 reserved 1\n" + blocks + "[SYSLOAD_INFO]\n127.0.0.5 127.0.0.5\n[127.0.0.5]\n" + load);
  setenv("QD_HOME", root.c_str(), 1);
  setenv("GW_HOSTNAME", "127.0.0.5", 1);
  uSwcReset();
  ASSERT_TRUE(uSwcInit("AQUORB", 0));
}

// One fake block: the block table's connection to it is a real TCP
// connection on loopback; the test reads what the block receives.
class FakeBlock {
 public:
  FakeBlock(int index, uint32_t entId) : index_(index) {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof(a);
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(lfd, 1) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &l) != 0)
      std::abort();
    int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
    far_ = ::accept(lfd, nullptr, nullptr);
    ::close(lfd);
    conn_ = new CeConn(nullptr, entId, "127.0.0.1", ntohs(a.sin_port), CeCLIENT, 0, 0, kBlkBuffLen, 0, 0, kCeIPv4);
    conn_->fd = cfd;
    conn_->state = CeCONNECTED;
    BlkTable[index].conn = conn_;
    BlkTable[index].info.entId = entId;
  }
  ~FakeBlock() {
    BlkTable[index_].conn = nullptr;
    ::close(conn_->fd);
    conn_->fd = -1;
    conn_->state = CeDESTROYED;
    delete conn_;
    ::close(far_);
  }
  FakeBlock(const FakeBlock&) = delete;
  FakeBlock& operator=(const FakeBlock&) = delete;

  // One frame as received: the message id and the body; false when none
  // arrives within maxMs (scaled).
  bool next(uint32_t* msgId, std::string* body, int maxMs = 2000) {
    maxMs = gwtest::scaledMs(maxMs);
    std::string head = readN(kCeMsgHeadLen, maxMs);
    if (head.size() != kCeMsgHeadLen) return false;
    uint32_t w[2];
    std::memcpy(w, head.data(), sizeof(w));
    *body = readN(ntohl(w[0]), maxMs);
    *msgId = ntohl(w[1]);
    return body->size() == ntohl(w[0]);
  }
  // True when nothing (more) arrives within ms.
  bool quiet(int ms = 50) {
    pollfd p{far_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }
  CeConn* conn() { return conn_; }

 private:
  std::string readN(size_t n, int maxMs) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      pollfd p{far_, POLLIN, 0};
      if (::poll(&p, 1, maxMs) <= 0) break;
      ssize_t r = ::read(far_, buf, std::min(sizeof(buf), n - out.size()));
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  int index_;
  int far_ = -1;
  CeConn* conn_ = nullptr;
};

using gwtest::hexOf;

}  // namespace quorbtest
