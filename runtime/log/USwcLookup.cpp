// Lookups in the loaded system map. Name lookups ignore case and take the
// first record in file order; id lookups compare exactly. Text results
// point into the tables or to a constant empty text, never null.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "log/UFailReason.h"
#include "log/ULog.h"
#include "log/USwc.h"

// Answers questions about the loaded tables by linear search, going between names, ids, components
// and block records. Where a system name is resolved through sysIndexOf, a component name is
// accepted too and stands for its first system; findSys takes system names alone.
// uSwcBuildSysBlocks adds data: it runs uSwcGetLoadInfo for the chosen systems and condenses the
// load table into blkArray, which uSwcSysHasBlk and uSwcGetSysBlkInfo then search. Pointers into
// the tables lapse when those are reloaded or freed.
SwcBlkInfo* SWC_lastBlkPtr = nullptr;

namespace {

const char kEmpty[] = "";

void copyBounded(char* dst, size_t size, const char* src) {
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

SwcBlkInfo* findBlk(const char* name) {
  if (!name) return nullptr;
  for (int i = 0; i < SWC_blkCount; ++i)
    if (strcasecmp(SWC_blkTable[i].blkName, name) == 0) return &SWC_blkTable[i];
  return nullptr;
}

SwcSysInfo* findSys(const char* name) {
  if (!name) return nullptr;
  for (int i = 0; i < SWC_sysCount; ++i)
    if (strcasecmp(SWC_sysTable[i].sysName, name) == 0) return &SWC_sysTable[i];
  return nullptr;
}

bool compHolds(const SwcCompInfo& c, int sysId) {
  if (sysId == 0) return false;  // 0 marks a listed name that is no system
  for (int k = 0; k < c.sysCount && k < SWC_MAX_COMP_SYS; ++k)
    if (c.sysIds[k] == sysId) return true;
  return false;
}

// The name with a component name replaced by its first system's name.
// Returns the index of the system, or -1.
int sysIndexOf(const char* name, const char* who) {
  char work[32];
  copyBounded(work, sizeof(work), name ? name : "");
  for (int c = 0; c < SWC_compCount; ++c)
    if (strcasecmp(SWC_compTable[c].compName, work) == 0) {
      // A component sharing its name with a system takes precedence over it. A first system stored
      // as 0 gives an empty text, which matches no system, so the result is then -1.
      copyBounded(work, sizeof(work), uSwcSysID2Name(SWC_compTable[c].sysIds[0]));
      ULOG(LOG_DEB3, APP, "[%s] SysNamePara %s is COMPONENT", who, name);
      break;
    }
  for (int i = 0; i < SWC_sysCount; ++i)
    if (strcasecmp(SWC_sysTable[i].sysName, work) == 0) {
      ULOG(LOG_DEB1, APP, "[%s] SysNamePara %s SysName %s %d", who, name, SWC_sysTable[i].sysName,
           SWC_sysTable[i].sysId);
      return i;
    }
  return -1;
}

}  // namespace

int uSwcGetBlkInfo(const char* blkName, SwcBlkInfo* out) {
  if (SWC_blkCount <= 0 || !SWC_blkTable) return 0;
  SwcBlkInfo* b = findBlk(blkName);
  if (!b) {
    ULOG_REASON(LOG_CRIT, APP, "<SWC CFG> No such blkInfo: blkName(%s)", blkName ? blkName : "");
    return 0;
  }
  if (out) *out = *b;
  return 1;
}

// `out` gets a shallow copy: its blkArray still belongs to the table, must not be freed by the
// caller and goes away when uSwcBuildSysBlocks rebuilds that system.
int uSwcGetSysInfo(const char* sysName, SwcSysInfo* out) {
  if (SWC_sysCount <= 0 || !SWC_sysTable) return 0;
  SwcSysInfo* s = findSys(sysName);
  if (!s) {
    ULOG_REASON(LOG_CRIT, APP, "<SWC CFG> No such sysInfo: sysName(%s)", sysName ? sysName : "");
    return 0;
  }
  if (out) *out = *s;
  return 1;
}

const char* uSwcBlkID2Name(int blkId) {
  for (int i = 0; i < SWC_blkCount; ++i)
    if (SWC_blkTable[i].blkId == blkId) return SWC_blkTable[i].blkName;
  return kEmpty;
}

const char* uSwcSysID2Name(int sysId) {
  if (SWC_sysCount <= 0 || !SWC_sysTable) {
    ULOG(LOG_CRIT, APP, "<SWC> Library is not initialized");
    return kEmpty;
  }
  for (int i = 0; i < SWC_sysCount; ++i)
    if (SWC_sysTable[i].sysId == sysId) return SWC_sysTable[i].sysName;
  return kEmpty;
}

int uSwcSysName2ID(const char* name) {
  if (SWC_sysCount <= 0 || !SWC_sysTable) {
    ULOG(LOG_CRIT, APP, "<SWC> Library is not initialized");
    return 0;
  }
  int i = sysIndexOf(name, "uSwcSysName2ID");
  return i < 0 ? 0 : SWC_sysTable[i].sysId;
}

// 0 is also the index of the first system, so an unknown name cannot be told from it.
int uSwcSysName2Index(const char* name) {
  if (SWC_sysCount <= 0 || !SWC_sysTable) {
    ULOG(LOG_CRIT, APP, "<SWC> Library is not initialized");
    return 0;
  }
  int i = sysIndexOf(name, "uSwcSysName2Index");
  return i < 0 ? 0 : i;
}

int uSwcSysName2CompIndex(const char* name) {
  int id = uSwcSysName2ID(name);
  for (int c = 0; c < SWC_compCount; ++c)
    if (compHolds(SWC_compTable[c], id)) return c;
  return 0;
}

const char* uSwcSysName2Comp(const char* name) {
  int id = uSwcSysName2ID(name);
  for (int c = 0; c < SWC_compCount; ++c)
    if (compHolds(SWC_compTable[c], id)) return SWC_compTable[c].compName;
  // Hands back the caller's own pointer, whose lifetime the result then shares.
  return name ? name : kEmpty;
}

int uSwcGetSysTable(SwcSysInfo** out) {
  if (SWC_sysCount <= 0 || !SWC_sysTable) return 0;
  if (out) *out = SWC_sysTable;
  return 1;
}

int uSwcGetBlkTable(SwcBlkInfo** out) {
  if (SWC_blkCount <= 0 || !SWC_blkTable) return 0;
  if (out) *out = SWC_blkTable;
  return 1;
}

SwcBlkInfo* uSwcGetBlkPtr(const char* blkName) {
  if (SWC_blkCount <= 0 || !SWC_blkTable) return nullptr;
  SwcBlkInfo* b = findBlk(blkName);
  if (!b) {
    ULOG_REASON(LOG_CRIT, APP, "<SWC CFG> No such blkInfo: blkName(%s)", blkName ? blkName : "");
    return nullptr;
  }
  SWC_lastBlkPtr = b;
  ULOG(LOG_DEB1, APP, "<uSwcGetBlkPtr> blkName(%s)", b->blkName);
  return b;
}

// instCount is compared with the record's number of ports, not taken as an instance number; this
// separates records that share a name.
int uSwcGetBlkInfoInst(const char* blkName, SwcBlkInfo* out, int instCount) {
  if (SWC_blkCount <= 0 || !SWC_blkTable) return 0;
  for (int i = 0; i < SWC_blkCount; ++i)
    if (blkName && strcasecmp(SWC_blkTable[i].blkName, blkName) == 0 && SWC_blkTable[i].instCount == instCount) {
      if (out) *out = SWC_blkTable[i];
      return 1;
    }
  ULOG_REASON(LOG_CRIT, APP, "<SWC CFG> No such blkInfo: blkName(%s), instID(%d)", blkName ? blkName : "", instCount);
  return 0;
}

int uSwcBlkName2ID(const char* blkName) {
  SwcBlkInfo* b = findBlk(blkName);
  return b ? (b->blkId & 0xFFFF) : 0;
}

// Takes the first component holding the system and returns the first other valid id in it: with
// ids 3, 7 and 9, system 3 gets 7 and system 9 gets 3. Without a partner there the result is 0;
// later components are not tried.
int uSwcSysID2PeerID(int sysId) {
  for (int c = 0; c < SWC_compCount; ++c) {
    const SwcCompInfo& comp = SWC_compTable[c];
    if (!compHolds(comp, sysId)) continue;
    for (int k = 0; k < comp.sysCount && k < SWC_MAX_COMP_SYS; ++k)
      if (comp.sysIds[k] != sysId && comp.sysIds[k] != 0) return comp.sysIds[k];
    return 0;
  }
  return 0;
}

// Needs uSwcBuildSysBlocks to have run for the system, since blkCount is 0 before that and no
// block is found.
int uSwcSysHasBlk(const char* sysName, const char* blkName) {
  SwcBlkInfo* b = findBlk(blkName);
  SwcSysInfo* s = findSys(sysName);
  if (!b || !s) return 0;
  for (int i = 0; i < s->blkCount; ++i)
    if (s->blkArray[i].blkId == b->blkId) {
      ULOG(LOG_DEB1, APP, "OSys %s sysID(%d), sysName(%s), blkName(%s)", sysName, s->sysId, s->sysName, blkName);
      return 1;
    }
  return 0;
}

int uSwcGetSysBlkInfo(const char* sysName, const char* blkName, SwcBlkInfo* out) {
  SwcBlkInfo* b = findBlk(blkName);
  SwcSysInfo* s = findSys(sysName);
  if (!b || !s || !out) return 0;
  for (int i = 0; i < s->blkCount; ++i)
    if (s->blkArray[i].blkId == b->blkId) {
      *out = s->blkArray[i];
      // The stored record can carry another system's byte, so the requested system's is put in:
      // for system 7, 0x05001203 becomes 0x07001203.
      out->entId = (out->entId & 0x00FFFFFFu) | (static_cast<uint32_t>(s->sysId & 0xFF) << 24);
      return 1;
    }
  return 0;
}

int uSwcSetLocalEntIds(SwcBlkInfo* a, SwcBlkInfo* b, SwcBlkInfo* c) {
  if (SWC_sysCount <= 0 || !SWC_sysTable) {
    ULOG(LOG_CRIT, APP, "<SWC> Library is not initialized");
    return 0;
  }
  // Leaves just the block bits: block 0x12 gives 0x00001200, with system and instance 0. Null
  // arguments are skipped.
  for (SwcBlkInfo* r : {a, b, c})
    if (r) r->entId = static_cast<uint32_t>(r->blkId & 0xFFFF) << 8;
  return 1;
}

int uSwcFindBlkById(int count, const SwcBlkInfo* array, int loadIdx, int entryIdx) {
  if (!array || loadIdx < 0 || loadIdx >= SWC_MAX_LOAD_SECTIONS || entryIdx < 0 ||
      entryIdx >= SWC_MAX_LOAD_ENTRIES)
    return -1;
  int id = SWC_loadTable[loadIdx][entryIdx].blkInfo.blkId;
  // An id of 0 is not matched, so uSwcBuildSysBlocks does not merge load lines of a block with
  // that id.
  for (int i = 0; i < count; ++i)
    if (array[i].blkId != 0 && array[i].blkId == id) return i;
  return -1;
}

// Merges a system's load lines into one record per non-zero block id. Each pass overwrites
// SWC_loadInfo and SWC_loadTable, so afterwards they describe the last system handled, not the one
// loaded before. A system whose load fails keeps its old blkArray.
int uSwcBuildSysBlocks(const char* sysName) {
  constexpr int kWork = 1000;
  int id = sysName ? uSwcSysName2ID(sysName) : 0;
  ULOG(LOG_DEB1, APP, "calloc sysID(%d)", id);
  auto* work = static_cast<SwcBlkInfo*>(calloc(kWork, sizeof(SwcBlkInfo)));
  if (!work) return 0;
  for (int s = 0; s < SWC_sysCount; ++s) {
    SwcSysInfo& sys = SWC_sysTable[s];
    if (id != 0 && sys.sysId != id) continue;
    if (uSwcGetLoadInfo(sys.sysName) != 1) continue;
    memset(work, 0, sizeof(SwcBlkInfo) * kWork);
    free(sys.blkArray);
    sys.blkArray = nullptr;
    sys.blkCount = 0;
    int n = 0;
    // Running over all 20 sections works because clearLoad left the unused counts at 0.
    for (int j = 0; j < SWC_MAX_LOAD_SECTIONS; ++j)
      for (int k = 0; k < SWC_loadInfo.loadBlkCount[j]; ++k) {
        const SwcLoadEntry& e = SWC_loadTable[j][k];
        // Instances count from 0, so the number plus 1 is the smallest count that includes it:
        // lines with instances 0 and 2 end with instCount 3. In blkArray, instCount therefore no
        // longer means the number of ports.
        int inst = static_cast<int>(e.blkInfo.entId & 0xFF) + 1;
        int at = uSwcFindBlkById(n, work, j, k);
        if (at < 0) {
          // Going on instead of stopping lets later lines still raise instCount of blocks already
          // recorded.
          if (n >= kWork) continue;  // the work array is full
          work[n] = e.blkInfo;
          work[n].instCount = inst;
          ++n;
        } else if (work[at].instCount < inst) {
          work[at].instCount = inst;
        }
      }
    if (n > 0) {
      sys.blkArray = static_cast<SwcBlkInfo*>(malloc(sizeof(SwcBlkInfo) * n));
      // blkCount is raised only with an array behind it, so a failed malloc leaves the system with
      // no blocks.
      if (sys.blkArray) {
        memcpy(sys.blkArray, work, sizeof(SwcBlkInfo) * n);
        sys.blkCount = n;
      }
    }
  }
  free(work);
  ULOG(LOG_DEB1, APP, "End sysID(%d)", id);
  return 1;
}

int uSwcFreeSysInfo() {
  if (SWC_sysTable)
    for (int i = 0; i < SWC_sysCount; ++i) free(SWC_sysTable[i].blkArray);
  free(SWC_sysTable);
  SWC_sysTable = nullptr;
  SWC_sysCount = 0;
  return 0;
}

int uSwcFreeBlkInfo() {
  free(SWC_blkTable);
  SWC_blkTable = nullptr;
  SWC_blkCount = 0;
  // The pointer remembered by uSwcGetBlkPtr leads into the freed table, so it is cleared with it.
  SWC_lastBlkPtr = nullptr;
  return 0;
}

int uSwcNoop() { return 0; }
