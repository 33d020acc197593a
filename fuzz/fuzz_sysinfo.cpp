// Feeds arbitrary bytes as SYS_INFO.ini to the system map loader: the
// section reader, every table, the own identity, the load sections and the
// lookups must cope with any file without a fault or a leak.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/ULog.h"
#include "log/USwc.h"
#include "platform/GwPath.h"

namespace {

std::string gRoot;

int rmOne(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }

void cleanUp() {
  uSwcReset();
  if (!gRoot.empty()) ::nftw(gRoot.c_str(), rmOne, 16, FTW_DEPTH | FTW_PHYS);
}

bool setUp() {
  char tmpl[] = "/tmp/gwfuzz_sysinfo_XXXXXX";
  if (!::mkdtemp(tmpl)) return false;
  gRoot = tmpl;
  ::mkdir((gRoot + "/GW").c_str(), 0755);
  ::mkdir((gRoot + "/GW/config").c_str(), 0755);
  ::mkdir((gRoot + "/cwd").c_str(), 0755);
  if (::chdir((gRoot + "/cwd").c_str()) != 0) return false;  // no ./SYS_INFO.ini
  ::setenv("QD_HOME", gRoot.c_str(), 1);
  ::setenv("GW_HOSTNAME", "npu1", 1);
  gwSetRoot(gRoot);
  // Every level on, no destination: each line is formatted and dropped.
  logLev = 0x3f1f00u;
  procMask = 0xffffffffu;
  std::atexit(cleanUp);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setUp();
  if (!ready) return 0;
  std::string path = gRoot + "/GW/config/SYS_INFO.ini";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  uSwcReset();
  if (uSwcInit("ATOLV", 0) == 1) {
    uSwcSetSysName();
    uSwcBuildSysBlocks(nullptr);
    SwcBlkInfo b;
    uSwcGetSysBlkInfo(SWC_mySysName, "ATOLV", &b);
    uSwcSysHasBlk(SWC_mySysName, "AKESTO");
    uSwcSysID2PeerID(SWC_mySysId);
    uSwcSysName2Comp(SWC_myCompName);
  }
  int count = 0;
  SwcIniItem* items = IN_GetSection("SYSTEM", &count);
  IN_FreeSection(items, count);
  IN_GetHexValue("BLOCK_INFO", "ATOLV");
  uSwcReset();
  return 0;
}
