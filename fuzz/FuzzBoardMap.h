// The board of the targets that run a program's set-up: a root folder of
// their own (removed at exit) with a small system map, the event world and
// the block's own identity from the map.
//
// The map: this board is 127.0.0.5 (system 1, the NPU), the peer board
// 127.0.0.6 (system 3, an ECU); the blocks Kesto looks up on each, the
// gateway-level blocks and stand-ins of the passed-on block numbers 514
// (CMU), 1543 (VPU) and 4360 (VPU2). A host not in the map is any other
// address (the targets use 127.0.0.9 and up, which reach this host over
// loopback like any other).
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/ULog.h"
#include "log/USwc.h"
#include "platform/GwPath.h"
#include "world/SkWorld.h"

namespace fuzzmap {

inline const char* const kBlocks[][2] = {
    {"AMAPBASE", "0x0001"}, {"APMB", "0x0101"},  {"ACFGB", "0x0201"},  {"ACALLB", "0x0301"}, {"AMGIB", "0x0401"},
    {"AKESTO", "0x0501"},   {"NKESTO", "0x0502"}, {"AQUORB", "0x0601"}, {"ATOLV", "0x0701"},  {"ABRIB", "0x0801"},
    {"AVMAAB", "0x0901"},   {"CFGB", "0x1201"},  {"CALLB", "0x1203"},  {"GPMB", "0x1204"},   {"GTOLV", "0x1301"},
    {"GKESTO", "0x1305"},   {"ASIPB", "0x0a01"}, {"EKESTO", "0x0503"}, {"GMGIB", "0x1302"},  {"P1PRIB", "0x1303"},
    {"ETOLV", "0x0702"},    {"EPMB", "0x0102"},  {"CMUB", "0x0202"},   {"VPUB", "0x0607"},   {"V2A", "0x1108"},
};
constexpr size_t kBlockNum = sizeof(kBlocks) / sizeof(kBlocks[0]);

inline void writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) __builtin_trap();
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

inline std::string& root() {
  static std::string r;
  return r;
}

inline void removeRoot() {
  for (const char* f : {"/GW/config/SYS_INFO.ini", "/GW/config/ecu_info"}) ::unlink((root() + f).c_str());
  for (const char* d : {"/GW/config", "/GW/log", "/GW", "/tmp", ""}) ::rmdir((root() + d).c_str());
}

}  // namespace fuzzmap

// Makes the root folder /tmp/<name>_XXXXXX with the map, starts the event
// world and loads the map as block `block` of this board; logging off.
inline void fuzzBoardMapSetUp(const char* name, const char* block) {
  using namespace fuzzmap;
  std::string tmpl = std::string("/tmp/") + name + "_XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) __builtin_trap();
  root() = tmpl;
  const std::string& r = root();
  for (const char* d : {"/GW", "/GW/config", "/GW/log", "/tmp"}) ::mkdir((r + d).c_str(), 0755);
  std::string blocks, own, peer;
  for (size_t i = 0; i < kBlockNum; i++) {
    blocks += std::string(kBlocks[i][0]) + " " + kBlocks[i][1] + " text" + std::to_string(i) + " " +
              std::to_string(30000 + i) + "\n";
    if (i == 0) continue;
    const bool onPeer = std::strcmp(kBlocks[i][0], "NKESTO") == 0 || kBlocks[i][0][0] == 'E';
    (onPeer ? peer : own) += std::string(kBlocks[i][0]) + " NORM 1 text" + std::to_string(i) + " 0\n";
  }
  writeFile(r + "/GW/config/SYS_INFO.ini",
            "[SYSTEM]\n127.0.0.5 1\n127.0.0.6 3\n[COMPONENT]\nB1 ALONE 127.0.0.5\nB2 ALONE 127.0.0.6\n"
            "[TEHV_LOCATION]\n127.0.0.5 slot-1\n127.0.0.6 slot-2\n[IP_VERSION]\nIP_VERSION IPV4\n"
            "[APPL_ENABLE]\nVYQ_ENABLE 0\nDWQ_ENABLE 0\n[BLOCK_INFO]\n" +
                blocks + "[SYSLOAD_INFO]\n127.0.0.5 127.0.0.5 127.0.0.6\n127.0.0.6 127.0.0.6\n[127.0.0.5]\n" + own +
                "[127.0.0.6]\n" + peer);
  writeFile(r + "/GW/config/ecu_info", "2\n");
  std::atexit(removeRoot);
  gwSetRoot(r);
  setenv("QD_HOME", r.c_str(), 1);
  setenv("GW_HOSTNAME", "127.0.0.5", 1);
  logLev = 0;
  static std::string arg0 = std::string("/usr/bin/") + name;
  static char* argv[] = {&arg0[0], nullptr};
  static SkWorld world(1, argv);  // one per process: a later one would do nothing
  (void)world;
  if (SkWorld::init(0, 64, 16, 64, 16, 100, 0, 0, 0) != 1) __builtin_trap();
  if (!uSwcInit(block, 0)) __builtin_trap();
  uSwcSetSysName();
}
