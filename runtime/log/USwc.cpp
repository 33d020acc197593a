// Loading of the system map from SYS_INFO.ini: systems, components,
// locations, IP version, application switches, blocks, load sections, and
// the own identity of the calling block.
#include "log/USwc.h"

#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/UCfg.h"
#include "log/UFailReason.h"
#include "log/ULog.h"
#include "platform/GwPath.h"
#include "platform/GwTerm.h"

// Reads the system map into process-wide tables and works out which system, block, instance and
// port the caller is. uSwcInit drives the load: uSwcCurSysInfo fills systems and components, the
// host name picks the own system, and GetBlkInfo_from_INI then stamps that system's id into the
// block records, so this order matters. uSwcSetSysName later searches the own system's load
// sections for the blocks from index 1 on and records the host it finds. Load results sit in one
// shared pair, SWC_loadInfo and SWC_loadTable, which uSwcGetLoadInfo overwrites on each call.
SwcSysInfo* SWC_sysTable = nullptr;
int SWC_sysCount = 0;
SwcCompInfo* SWC_compTable = nullptr;
int SWC_compCount = 0;
SwcBlkInfo* SWC_blkTable = nullptr;
int SWC_blkCount = 0;
SwcLoadInfo SWC_loadInfo;
SwcLoadEntry SWC_loadTable[SWC_MAX_LOAD_SECTIONS][SWC_MAX_LOAD_ENTRIES];

char SWC_mySysName[32];
int SWC_mySysId = 0;
char SWC_myCompName[32];
int SWC_myCompIdx = 0;
char SWC_myBlkName[32];
int SWC_myBlkId = 0;
int SWC_myInstId = 0;
uint32_t SWC_myEntId = 0;
uint16_t SWC_myPort = 0;
int SWC_IPvMode = 0;
int SWC_VYQEnable = 0;
int SWC_DWQEnable = 0;

namespace {

const char* kSysInfoAbs = "/GW/config/SYS_INFO.ini";

void copyBounded(char* dst, size_t size, const char* src) {
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// A value the item does not hold counts as the empty text.
const char* val(const SwcIniItem& it, int i) { return i < it.valCount ? it.values[i] : ""; }

// Decimal value of a text, or `bad` when it is no number that fits an int.
long decimal(const char* s, long bad) {
  // errno tells an overflow apart from a genuine limit value, and strtol does not reset it on
  // success, so it is cleared first.
  errno = 0;
  char* end = nullptr;
  long v = strtol(s, &end, 10);
  if (end == s) return 0;  // no digits: 0, as an empty value
  if (errno == ERANGE || v > 0x7FFFFFFFL || v < -0x7FFFFFFFL) return bad;
  return v;
}

// Releases the systems (and their block arrays).
void freeSysTable(SwcSysInfo* t, int n) {
  if (!t) return;
  for (int i = 0; i < n; ++i) free(t[i].blkArray);
  free(t);
}

// Reads one uCfgGetStr value of /GW/config/SYS_INFO.ini.
int readCfg(const char* section, const char* field, char* buf, unsigned size) {
  std::string path = gwPath(kSysInfoAbs);
  return uCfgGetStr(path.c_str(), section, field, buf, size, 0, " \t");
}

// One 0/1 application switch.
int readSwitch(const char* field, int* out, const char* missing, const char* on, const char* off,
               const char* unknown) {
  char buf[128];
  if (!readCfg("APPL_ENABLE", field, buf, sizeof(buf))) {
    ULOG_REASON(LOG_CRIT, APP, "%s", missing);
    return 0;
  }
  if (strcmp(buf, "1") == 0) {
    *out = 1;
    ULOG(LOG_DEB0, APP, "%s", on);
  } else if (strcmp(buf, "0") == 0) {
    *out = 0;
    ULOG(LOG_DEB0, APP, "%s", off);
  } else {
    ULOG_REASON(LOG_CRIT, APP, unknown, buf);
    return 0;
  }
  return 1;
}

// Previous load entries that were filled, so that a reload clears exactly
// what the last one wrote (the rest of the table is still zero).
int gFilled[SWC_MAX_LOAD_SECTIONS];

void clearLoad() {
  memset(&SWC_loadInfo, 0, sizeof(SWC_loadInfo));
  // Clearing just the filled entries matters because uSwcSetSysName gets here once per block: the
  // full table has 20 * 255 = 5100 entries of over a kilobyte.
  for (int j = 0; j < SWC_MAX_LOAD_SECTIONS; ++j) {
    if (gFilled[j] > 0) memset(SWC_loadTable[j], 0, sizeof(SwcLoadEntry) * gFilled[j]);
    gFilled[j] = 0;
  }
}

// The items of a map section and a zeroed table of one record per item;
// nullptr (logged) when the section is missing or no memory is left.
template <typename T>
SwcIniItem* sectionWithTable(const char* name, T** table, int* count) {
  // IN_GetSection gives null for an empty section too, so calloc is not asked for zero records. On
  // success the caller owns both results: the items go to IN_FreeSection, the table to free.
  SwcIniItem* items = IN_GetSection(name, count);
  if (!items) {
    ULOG_REASON(LOG_CRIT, APP, "IN_GetSection %s err", name);
    return nullptr;
  }
  *table = static_cast<T*>(calloc(*count, sizeof(T)));
  if (!*table) {
    ULOG_REASON(LOG_CRIT, APP, "calloc() err");
    IN_FreeSection(items, *count);
    return nullptr;
  }
  return items;
}

}  // namespace

// SYSTEM comes first because the later sections refer to systems by name. A failure inside SYSTEM
// leaves the former tables in use; a failure after it leaves the new systems in place with
// whatever else was loaded up to then.
int uSwcCurSysInfo() {
  int count = 0;
  // SYSTEM
  SwcSysInfo* sys = nullptr;
  SwcIniItem* items = sectionWithTable("SYSTEM", &sys, &count);
  if (!items) return 0;
  for (int i = 0; i < count; ++i) {
    const SwcIniItem& it = items[i];
    copyBounded(sys[i].sysName, sizeof(sys[i].sysName), it.key);
    long id = decimal(val(it, 0), -1);
    sys[i].sysId = static_cast<int>(id);
    sys[i].mru = strcasecmp(val(it, 1), "MRU") == 0 ? 1 : 0;
    // The id has to fit the top byte of entity ids and the uint8_t sysIds, and 0 is what the name
    // lookup returns for an unknown system, hence 1 to 255. An empty value arrives as 0, an
    // oversized one as -1; both are refused.
    if (id < 1 || id > SWC_MAX_SYS_ID) {
      ULOG_REASON(LOG_CRIT, APP, "SYSTEM %s Cannot Use ID %d", sys[i].sysName, static_cast<int>(id));
      free(sys);
      IN_FreeSection(items, count);
      return 0;
    }
  }
  IN_FreeSection(items, count);
  // The old table goes once the whole section has passed. The new records have no blkArray until
  // uSwcBuildSysBlocks makes one.
  freeSysTable(SWC_sysTable, SWC_sysCount);
  SWC_sysTable = sys;
  SWC_sysCount = count;

  // COMPONENT (names resolve against the new systems only)
  free(SWC_compTable);
  SWC_compTable = nullptr;
  // With the count at 0, uSwcSysName2ID below finds no component to substitute; a system sharing
  // its name with an old component would otherwise resolve to that component's first system.
  SWC_compCount = 0;
  SwcCompInfo* comp = nullptr;
  items = sectionWithTable("COMPONENT", &comp, &count);
  if (!items) return 0;
  for (int i = 0; i < count; ++i) {
    const SwcIniItem& it = items[i];
    copyBounded(comp[i].compName, sizeof(comp[i].compName), it.key);
    const char* kind = val(it, 0);
    comp[i].kind = strcasecmp(kind, "ACTSBY") == 0      ? SWC_ACTSBY
                   : strcasecmp(kind, "LOADSHARE") == 0 ? SWC_LOADSHARE
                                                        : SWC_ALONE;
    int n = it.valCount > 1 ? it.valCount - 1 : 0;
    if (n > SWC_MAX_COMP_SYS) {
      ULOG(LOG_CRIT, APP, "WARNING! Too many systems: (%s) Component (%d), %d read", comp[i].compName, n,
           SWC_MAX_COMP_SYS);
      n = SWC_MAX_COMP_SYS;
    }
    // An unknown name is stored as 0 and keeps its place, so sysCount counts it too.
    for (int k = 0; k < n; ++k) comp[i].sysIds[k] = static_cast<uint8_t>(uSwcSysName2ID(it.values[1 + k]));
    comp[i].sysCount = n;
  }
  IN_FreeSection(items, count);
  SWC_compTable = comp;
  SWC_compCount = count;

  for (int s = 0; s < SWC_sysCount; ++s) {
    SwcSysInfo& si = SWC_sysTable[s];
    copyBounded(si.compName, sizeof(si.compName), si.sysName);
    bool found = false;
    for (int c = 0; c < SWC_compCount && !found; ++c)
      for (int k = 0; k < SWC_compTable[c].sysCount; ++k)
        if (SWC_compTable[c].sysIds[k] == si.sysId) {
          copyBounded(si.compName, sizeof(si.compName), SWC_compTable[c].compName);
          found = true;
          break;
        }
    ULOG(LOG_DEB1, APP, "[SWC] Sys(%s) Comp(%s)", si.sysName, si.compName);
  }

  // TEHV_LOCATION
  items = IN_GetSection("TEHV_LOCATION", &count);
  if (!items) {
    ULOG_REASON(LOG_CRIT, APP, "SWC Init read error: sec(%s)", "TEHV_LOCATION");
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    for (int s = 0; s < SWC_sysCount; ++s)
      if (strcasecmp(SWC_sysTable[s].sysName, items[i].key) == 0) {
        copyBounded(SWC_sysTable[s].location, sizeof(SWC_sysTable[s].location), val(items[i], 0));
        break;
      }
  }
  IN_FreeSection(items, count);

  // IP version
  char buf[128];
  if (!readCfg("IP_VERSION", "IP_VERSION", buf, sizeof(buf))) {
    ULOG_REASON(LOG_CRIT, APP, "Loading IP Version Fail");
    return 0;
  }
  if (strcmp(buf, "IPV4") == 0) {
    SWC_IPvMode = 2;
    ULOG(LOG_DEB0, APP, "IP Version is 4");
  } else if (strcmp(buf, "IPV6") == 0) {
    SWC_IPvMode = 1;
  } else {
    ULOG_REASON(LOG_CRIT, APP, "Unknown IP Version[%s]", buf);
    return 0;
  }

  if (!readSwitch("VYQ_ENABLE", &SWC_VYQEnable, "Loading VYQ_ENABLE Information Fail", "VYQ Enabled",
                  "VYQ Disabled", "Unknown VYQ_ENABLE Value[%s]"))
    return 0;
  if (!readSwitch("DWQ_ENABLE", &SWC_DWQEnable, "Loading DWQ_ENABLE Information Fail", "DWQ Enabled",
                  "DWQ Disabled", "Unknown DWQ_ENABLE Value[%s]"))
    return 0;
  return 1;
}

// SWC_mySysId must be set before the call, as it goes into the entity ids. The table is built
// aside and swapped in at the end, so a bad line leaves the former one in use.
int GetBlkInfo_from_INI() {
  int count = 0;
  SwcIniItem* items = IN_GetSection("BLOCK_INFO", &count);
  if (!items) {
    ULOG_REASON(LOG_CRIT, APP, "Init read error: sec(%s)", "BLOCK_INFO");
    return 0;
  }
  auto* blk = static_cast<SwcBlkInfo*>(calloc(count, sizeof(SwcBlkInfo)));
  if (!blk) {
    ULOG_REASON(LOG_CRIT, APP, "mem alloc() fail");
    IN_FreeSection(items, count);
    return 0;
  }
  int ok = 1;
  for (int i = 0; i < count && ok; ++i) {
    const SwcIniItem& it = items[i];
    SwcBlkInfo& b = blk[i];
    if (it.valCount < 2) {
      ULOG_REASON(LOG_CRIT, APP, "Service/Port is not Defined");
      ok = 0;
      break;
    }
    copyBounded(b.blkName, sizeof(b.blkName), it.key);
    int id = IN_HexToInt(it.values[0]);
    // IN_HexToInt gives -1 for malformed text, caught here; the upper bound keeps the id inside
    // bits 8 to 23 of the entity id.
    if (id < 0 || id > SWC_MAX_BLK_ID) {
      ULOG_REASON(LOG_CRIT, APP, "Init read error: sec(%s)", "BLOCK_INFO");
      ok = 0;
      break;
    }
    b.blkId = id;
    // System 5 and block 0x12 give 0x05000000 | 0x00001200 = 0x05001200. uSwcSetSysName later
    // replaces the system byte with the hosting system's.
    b.entId = (static_cast<uint32_t>(SWC_mySysId & 0xFF) << 24) | (static_cast<uint32_t>(id) << 8);
    copyBounded(b.blkText, sizeof(b.blkText), it.values[1]);
    int nports = 0;
    for (int v = 2; v < it.valCount && nports < SWC_MAX_PORTS; ++v) {
      char tokenBuf[30];
      copyBounded(tokenBuf, sizeof(tokenBuf), it.values[v]);
      long port;
      // The first character decides: a digit means a port number, anything else a service name. A
      // number too large for an int comes back as -1 and fails the same range check.
      if (tokenBuf[0] >= '0' && tokenBuf[0] <= '9') {
        port = decimal(tokenBuf, -1);
        if (port < 0 || port > 65535) {
          ULOG_REASON(LOG_CRIT, APP, "Init read error: sec(%s)", "BLOCK_INFO");
          ok = 0;
          break;
        }
      } else {
        struct servent se;
        struct servent* res = nullptr;
        char sbuf[1024];
        // getservbyname_r can return 0 with a null result when it finds no entry, so both are
        // tested. UDP is tried when TCP has no usable entry.
        if (getservbyname_r(tokenBuf, "tcp", &se, sbuf, sizeof(sbuf), &res) != 0 || !res)
          if (getservbyname_r(tokenBuf, "udp", &se, sbuf, sizeof(sbuf), &res) != 0) res = nullptr;
        if (!res) {
          ULOG_REASON(LOG_CRIT, APP, "%s is not defined in /etc/service", tokenBuf);
          ok = 0;
          break;
        }
        // s_port holds network byte order; without the conversion port 80 would read as 20480 on a
        // little-endian machine.
        port = ntohs(static_cast<uint16_t>(res->s_port));
      }
      b.ports[nports++] = static_cast<uint16_t>(port);
    }
    b.instCount = nports;
    b.hostName[0] = '\0';
    if (ok) ULOG(LOG_DEB0, APP, "[SWC] %dth blkName(%s) ID(%x)", i, b.blkName, b.blkId);
  }
  IN_FreeSection(items, count);
  if (!ok) {
    free(blk);
    return 0;
  }
  free(SWC_blkTable);
  SWC_blkTable = blk;
  SWC_blkCount = count;
  return 1;
}

int uSwcGetCurSysInfo(SwcSysInfo* out) {
  char name[32];
  const char* host = gwHostName();
  if (!host || !*host) {
    ULOG_REASON(LOG_CRIT, APP, "gethostname() fail");
    return 0;
  }
  // The host name is cut to 31 characters just as sysName was on loading, so longer names still
  // match.
  copyBounded(name, sizeof(name), host);
  return uSwcGetSysInfo(name, out);
}

int uSwcInit(const char* blkName, int instId) {
  ULOG(LOG_MIN, APP, "<SWC> GetSysConfigInit");
  if (!blkName) blkName = "";
  int ret = uSwcCurSysInfo();
  if (ret != 1) {
    ULOG(LOG_CRIT, APP, "<SWC> uSwcCurSysInfo() fail: Ret(%d)", ret);
    return 0;
  }
  SwcSysInfo me;
  if (!uSwcGetCurSysInfo(&me)) {
    ULOG(LOG_CRIT, APP, "<SWC> uSwcGetCurSysInfo() fail");
    return 0;
  }
  copyBounded(SWC_mySysName, sizeof(SWC_mySysName), me.sysName);
  SWC_mySysId = me.sysId;
  copyBounded(SWC_myCompName, sizeof(SWC_myCompName), me.compName);
  SWC_myCompIdx = uSwcSysName2CompIndex(SWC_mySysName);
  copyBounded(SWC_myBlkName, sizeof(SWC_myBlkName), blkName);
  SWC_myInstId = instId;

  if (!GetBlkInfo_from_INI()) {
    ULOG(LOG_CRIT, APP, "<SWC> GetBlkInfo_from_INI() fail");
    return 0;
  }
  SwcBlkInfo* own = nullptr;
  for (int i = 0; i < SWC_blkCount; ++i)
    if (strcasecmp(SWC_blkTable[i].blkName, blkName) == 0) {
      own = &SWC_blkTable[i];
      break;
    }
  if (!own) {
    ULOG_REASON(LOG_CRIT, APP, "No BlockInfo: blk(%s)", blkName);
    return 0;
  }
  // The instance comes from the command line: it must name one of the
  // block's ports (and so fits the instance byte of the entity id).
  if (instId < 0 || instId >= own->instCount) {
    ULOG_REASON(LOG_CRIT, APP, "No BlockInfo: blk(%s) inst(%d) instCount(%d)", blkName, instId, own->instCount);
    return 0;
  }
  SWC_myBlkId = own->blkId;
  // The instance check above leaves instId within 0 to 254, so it cannot spill into the block
  // bits: system 5, block 0x12, instance 3 give 0x05001203.
  SWC_myEntId = (static_cast<uint32_t>(SWC_mySysId & 0xFF) << 24) |
                (static_cast<uint32_t>(SWC_myBlkId & 0xFFFF) << 8) | static_cast<uint32_t>(instId);
  SWC_myPort = own->ports[instId];
  return 1;
}

// Resolves a component name to its first system, then reads the SYSLOAD_INFO line and the sections
// it names. BLOCK_INFO must be loaded already, because block names are looked up in the block
// table. After a failure the load tables can hold part of the data until the next call clears
// them.
int uSwcGetLoadInfo(const char* sysName) {
  char name[32];
  copyBounded(name, sizeof(name), sysName ? sysName : "");
  for (int c = 0; c < SWC_compCount; ++c)
    if (strcasecmp(SWC_compTable[c].compName, name) == 0) {
      copyBounded(name, sizeof(name), uSwcSysID2Name(SWC_compTable[c].sysIds[0]));
      break;
    }
  // Happens after the name was copied, so a sysName pointing into SWC_loadInfo still works.
  clearLoad();

  int count = 0;
  SwcIniItem* items = IN_GetSection("SYSLOAD_INFO", &count);
  if (!items) {
    ULOG_REASON(LOG_CRIT, APP, "SYS_INFO read err  (%s)(%s)", "SYSLOAD_INFO", name);
    return SWC_LOAD_FATAL;
  }
  for (int i = 0; i < count; ++i) {
    const SwcIniItem& it = items[i];
    if (strcasecmp(it.key, name) != 0) continue;
    copyBounded(SWC_loadInfo.sysName, sizeof(SWC_loadInfo.sysName), it.key);
    SWC_loadInfo.loadCount = it.valCount;
    if (it.valCount < 1 || it.valCount > SWC_MAX_LOAD_SECTIONS) {
      ULOG_REASON(LOG_CRIT, APP, "Syntax err:numSs(%s)(%d)", it.key, it.valCount);
      // Later loops use loadCount as the bound for loadNames, which has 20 entries; a count beyond
      // that must not stay behind.
      SWC_loadInfo.loadCount = 0;
      IN_FreeSection(items, count);
      return 0;
    }
    for (int j = 0; j < it.valCount; ++j)
      copyBounded(SWC_loadInfo.loadNames[j], sizeof(SWC_loadInfo.loadNames[j]), it.values[j]);
    SWC_loadInfo.sysId = uSwcSysName2ID(it.key);
    break;
  }
  IN_FreeSection(items, count);

  for (int j = 0; j < SWC_loadInfo.loadCount; ++j) {
    const char* secName = SWC_loadInfo.loadNames[j];
    items = IN_GetSection(secName, &count);
    if (!items) {
      ULOG(LOG_CRIT, APP, "WARNING! Not Exist: (%s) Section", secName);
      // The slot stays: loadBlkCount[j] is still 0 from clearLoad, and the next section keeps its
      // own index.
      continue;
    }
    if (count > SWC_MAX_LOAD_ENTRIES) {
      ULOG(LOG_CRIT, APP, "WARNING! Too many blocks: (%s) Section (%d), %d read", secName, count,
           SWC_MAX_LOAD_ENTRIES);
    }
    int taken = count < SWC_MAX_LOAD_ENTRIES ? count : SWC_MAX_LOAD_ENTRIES;
    for (int k = 0; k < taken; ++k) {
      const SwcIniItem& it = items[k];
      SwcLoadEntry& e = SWC_loadTable[j][k];
      // Set before the entry is written, so that after an error return below clearLoad still wipes
      // the partial entry.
      gFilled[j] = k + 1;
      if (!uSwcGetBlkInfo(it.key, &e.blkInfo)) {
        ULOG_REASON(LOG_CRIT, APP, "BLK %s NO EXIST", it.key);
        IN_FreeSection(items, count);
        return SWC_LOAD_FATAL;
      }
      if (it.valCount < 3) {
        ULOG_REASON(LOG_CRIT, APP, "BLK %s Err", it.key);
        IN_FreeSection(items, count);
        return SWC_LOAD_FATAL;
      }
      const char* st = it.values[0];
      e.state = strcmp(st, "MAJ") == 0 ? SWC_MAJ : strcmp(st, "CRI") == 0 ? SWC_CRI
                : strcmp(st, "ONES") == 0 ? SWC_ONES : SWC_NORM;
      e.loadValue = static_cast<int>(decimal(it.values[1], 0));
      size_t used = 0;
      for (int v = 2; v < it.valCount; ++v) {
        size_t n = strlen(it.values[v]);
        // used + n + 1 stays at most 255, leaving the last byte for the terminator. The first
        // value that does not fit ends the text.
        if (used + n + 1 >= sizeof(e.loadText)) break;
        memcpy(e.loadText + used, it.values[v], n);
        e.loadText[used + n] = ' ';
        used += n + 1;
      }
      e.loadText[used] = '\0';
      // The fourth value is the instance number and also part of loadText: "MAJ 10 a 3" gives the
      // text "a 3 " and puts 3 into the low byte of entId. Numbers outside 0 to 255 become 0.
      if (it.valCount > 3) {
        long inst = decimal(it.values[3], 0);
        if (inst < 0 || inst > 255) inst = 0;
        e.blkInfo.entId = (e.blkInfo.entId & ~0xFFu) | static_cast<uint32_t>(inst);
      }
    }
    // Set once the whole section has been read, so a section that failed half-way counts no
    // blocks.
    SWC_loadInfo.loadBlkCount[j] = taken;
    IN_FreeSection(items, count);
  }
  return 1;
}

// Reloads the load tables on each call, so their former content is lost even when the block is not
// found or an argument is null. The first section listing the block wins, in the order of the
// SYSLOAD_INFO line.
int uSwcGetSysNameFromBlk(const SwcBlkInfo* blk, char* out) {
  int r = uSwcGetLoadInfo(SWC_mySysName);
  if (r != 1) {
    ULOG(LOG_MIN, APP, "[uSwcGetSysNameFromBlk] uSwcGetLoadInfo() Fail");
    return r;
  }
  if (!blk || !out) return 0;
  for (int j = 0; j < SWC_loadInfo.loadCount; ++j)
    for (int k = 0; k < SWC_loadInfo.loadBlkCount[j]; ++k)
      if (strcasecmp(SWC_loadTable[j][k].blkInfo.blkName, blk->blkName) == 0) {
        copyBounded(out, 64, SWC_loadInfo.loadNames[j]);
        ULOG(LOG_DEB0, APP, "[uSwcGetSysNameFromBlk] Block Name : %s, System Name : %s [i=%d][k=%d]",
             blk->blkName, out, j, k);
        return 1;
      }
  return 0;
}

// Index 0 is skipped and keeps its hostName and system byte. The file is scanned afresh for each
// block, so the time grows with blocks times load sections.
int uSwcSetSysName() {
  for (int i = 1; i < SWC_blkCount; ++i) {
    SwcBlkInfo& b = SWC_blkTable[i];
    int r = uSwcGetSysNameFromBlk(&b, b.hostName);
    if (r != 1) {
      ULOG_REASON(LOG_CRIT, APP, "[uSwcSetSysName] uSwcGetSysNameFromBlk() Fail : Block name(%s)", b.blkName);
      return r;
    }
    // The section name is looked up as a system or component name; the byte becomes 0 when it is
    // neither. With host id 7, 0x05001200 becomes 0x07001200.
    uint32_t sysId = static_cast<uint32_t>(uSwcSysName2ID(b.hostName)) & 0xFF;
    b.entId = (b.entId & 0x00FFFFFFu) | (sysId << 24);
    ULOG(LOG_DEB0, APP, "[uSwcSetSysName] Block name(%s), System name(%s)", b.blkName, b.hostName);
  }
  return 1;
}

void uSwcReset() {
  freeSysTable(SWC_sysTable, SWC_sysCount);
  SWC_sysTable = nullptr;
  SWC_sysCount = 0;
  free(SWC_compTable);
  SWC_compTable = nullptr;
  SWC_compCount = 0;
  free(SWC_blkTable);
  SWC_blkTable = nullptr;
  SWC_blkCount = 0;
  // This pointer leads into the block table just freed, so it must go too.
  SWC_lastBlkPtr = nullptr;
  clearLoad();
  IN_Close();
  SWC_mySysName[0] = SWC_myCompName[0] = SWC_myBlkName[0] = '\0';
  SWC_mySysId = SWC_myCompIdx = SWC_myBlkId = SWC_myInstId = 0;
  SWC_myEntId = 0;
  SWC_myPort = 0;
  SWC_IPvMode = SWC_VYQEnable = SWC_DWQEnable = 0;
}
