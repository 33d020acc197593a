// Shared fixtures of the messaging tests: a temporary system root with a
// small SYS_INFO.ini, the process's event world, and a bounded loop runner.
#pragma once
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/GwTestUtil.h"

// Entity ids of the fixture map (system 1, host 127.0.0.3, is the own
// system; system 2 is a second board whose host name is 127.0.0.2).
constexpr const char* kOwnHost = "127.0.0.3";
constexpr uint32_t kSys1 = 1;
constexpr uint32_t kSys2 = 2;
constexpr uint32_t kBlkTolv = 0x0606;
constexpr uint32_t kBlkCallb = 0x0602;
constexpr uint32_t kBlkCfgb = 0x0601;
constexpr uint32_t kBlkKesto = 0x0205;
inline uint32_t entOf(uint32_t sys, uint32_t blk, uint32_t inst) { return sys << 24 | blk << 8 | inst; }

// A temporary root (gwSetRoot, QD_HOME, GW_HOSTNAME=127.0.0.3) holding
// GW/config/SYS_INFO.ini; the system map is loaded as block ATOLV 0.
class CeTestRoot {
 public:
  explicit CeTestRoot(const char* ipVersion = "IPV4");
  ~CeTestRoot();
  const std::string& path() const { return root_; }
  // Free ports chosen for the fixture's blocks (ATOLV has two instances).
  uint16_t tolvPort0 = 0, tolvPort1 = 0, callbPort = 0, cfgbPort = 0, kestoPort = 0;
  void writeFile(const std::string& rel, const std::string& text);

 private:
  std::string root_;
};

// Makes the event world once per process.
void ceTestWorld();
// Runs the event loop until done() is true or maxMs (stretched by the time
// scale) pass; true when done() was seen true (a passing state counts).
bool ceRunUntil(const std::function<bool()>& done, int maxMs);
// Runs the loop for about ms milliseconds of the system clock (a time in
// which something must not happen).
void ceRunFor(int ms);

// A blocking IPv4 client socket connected to 127.0.0.1:port from the given
// local address ("" for any); -1 on failure.
int ceConnectTo(uint16_t port, const char* localAddr = "");
// The 16-byte authentication record of entId with the current multiplier.
std::string ceAuthBytes(uint32_t entId, uint32_t sysId = kSys1);
// One framed message: header words 0-5 big-endian, 6-11 given raw, body.
std::string ceFrame(uint32_t msgId, const std::string& body, uint32_t src = 0, uint32_t dest = 0,
                    uint32_t p1 = 0, uint32_t p2 = 0, uint32_t raw6 = 0);
// Reads exactly n bytes within maxMs (scaled); the bytes read (shorter on EOF/time-out).
std::string ceReadN(int fd, size_t n, int maxMs);
// True when the peer has closed fd (EOF or reset) within maxMs (scaled).
bool ceSeesClose(int fd, int maxMs);
