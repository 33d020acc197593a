/*
 * Collects helpers for the messaging layer: mapping ports between boards, reading small
 * configuration files, building entity ids, turning addresses into text, and replacing or encoding
 * strings. The port functions share the kWindowFirst table, in which every link type has a window
 * of 64 ports. File readers go through gwPath and report failure as a fallback value, mostly 0, so
 * callers have to treat that value as unknown. Several address functions return static buffers
 * that their next call overwrites, so copy the text if it must last.
 */
#include "messaging/CmUtil.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/UCfg.h"
#include "log/UCfgStr.h"
#include "log/ULog.h"
#include "log/USwc.h"
#include "platform/GwCommand.h"
#include "platform/GwPath.h"
#include "world/SkUtilNet.h"

// ---------------------------------------------------------------- link map

namespace {

// First port of the window of link types 0..11.
const uint16_t kWindowFirst[kCmLinkWindowCount] = {0xA00, 0xA40, 0xA80, 0xAC0, 0xB00, 0xB40,
                                                  0xB80, 0x900, 0x940, 0x980, 0x9C0, 0xCC0};

// Link type whose window holds the port, or -1.
int windowOf(uint16_t port) {
  // The windows are not in ascending order (link 7 starts at 0x900, below link 0 at 0xA00), so
  // each one is tested. For example 0xAC5 lies in 0xAC0..0xAFF and gives 3.
  for (int i = 0; i < kCmLinkWindowCount; i++) {
    if (port >= kWindowFirst[i] && port < kWindowFirst[i] + kCmLinkWindowLen) return i;
  }
  return -1;
}

// First line of a small text file (at most 126 characters) into buf.
// 1 read, 0 empty, -1 cannot open.
int readFirstLine(const char* absPath, char* buf, int size) {
  // gwPath turns the fixed path into the one really opened, so callers pass the plain absolute
  // path.
  std::string path = gwPath(absPath);
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  // fgets keeps the newline, so a line that fits ends in one. The number readers are not affected
  // because atoi stops there.
  int ok = std::fgets(buf, size, f) != nullptr;
  std::fclose(f);
  return ok ? 1 : 0;
}

// The first line as readFirstLine takes it; 1 when read, else 0 after
// logging openErr (no file) or readErr (nothing in it) at `level`.
int readFirstLineLogged(const char* absPath, char* buf, int size, const char* openErr, const char* readErr,
                        uint32_t level = LOG_CRIT) {
  int r = readFirstLine(absPath, buf, size);
  if (r < 0) {
    ULOG(level, APP, "%s", openErr);
    return 0;
  }
  if (r == 0) {
    ULOG(level, APP, "%s", readErr);
    return 0;
  }
  return 1;
}

}  // namespace

// A result of 0 can mean no file, an empty file, text that is not a number, or a real 0. Callers
// that need to tell these apart must use a range that starts at 1.
int readNumberFile(const char* absPath, const char* openErr, const char* readErr, uint32_t level) {
  char line[127];
  if (!readFirstLineLogged(absPath, line, sizeof(line), openErr, readErr, level)) return 0;
  return std::atoi(line);
}

// Maps a system type to the link type that the port functions take. ECU boards 1..6 become links
// 1..6 and PRU boards 1..4 become links 7..10, so PRU 3 gives 9, whose window starts at 0x980. For
// types 3, 4 and 5 the board number is read from its file on every call.
int cmUtilGetLinkType(int sysType) {
  static const char* kFn = "cmUtilGetLinkType";
  int link = -1;
  switch (sysType) {
    case 1:
      link = LINK_NPU;
      break;
    case 2:
      link = 0;
      break;
    case 3: {
      int n = cmUtilGetEcuNum();
      // Also catches the 0 that an unreadable file gives, so a board without its number does not
      // pass as link 0.
      if (n < 1 || n > 6) {
        ULOG(LOG_MAJ, APP, "[%s] invalid ECU Number  : %d", kFn, n);
        return -1;
      }
      link = n;
      break;
    }
    case 4:
    // Both types take their number from the PRU file and share links 7..10.
    case 5: {
      int n = cmUtilGetPruNum();
      if (n < 1 || n > 4) {
        ULOG(LOG_MAJ, APP, "[%s] invalid PRU Number  : %d", kFn, n);
        return -1;
      }
      link = n + 6;
      break;
    }
    case 6:
      link = 11;
      break;
    case 100:
      link = LINK_ALL;
      break;
    case 110:
      link = 12;
      break;
    case 200:
      link = 200;
      break;
    default:
      ULOG(LOG_MAJ, APP, "[%s] unknown Link Num : %d", kFn, -1);
      return -1;
  }
  ULOG(LOG_DEB3, APP, "[%s] mySystemType: %d, LinkType: %d", kFn, sysType, link);
  return link;
}

// Returns -1 for link types without a window, such as 12, 200 or the LINK_ constants when they lie
// outside the table.
int cmUtilLinkFirstPort(int linkType) {
  if (linkType < 0 || linkType >= kCmLinkWindowCount) return -1;
  return kWindowFirst[linkType];
}

// Converts in both directions. With a board's link type a local port becomes a window port: link 3
// and port 5 give 0xAC5. With LINK_NPU or LINK_ALL a window port goes back to its local number:
// 0xAC5 gives 5. Failures return kCmNoPort, which must be checked before the result is used as a
// port.
uint16_t cmUtilGetDestPort(int linkType, uint16_t port) {
  static const char* kFn = "cmUtilGetDestPort";
  uint16_t out;
  if (linkType >= 0 && linkType < kCmLinkWindowCount) {
    // A board-local port is 0..63; anything above would land in the window
    // of another board.
    if (port >= kCmLinkWindowLen) {
      ULOG(LOG_MAJ, APP, "[%s] Port(0x%04X) out of Link(%d) range", kFn, port, linkType);
      return kCmNoPort;
    }
    out = static_cast<uint16_t>(port + kWindowFirst[linkType]);
  } else if (linkType == LINK_NPU || linkType == LINK_ALL) {
    // The window test comes first, so a port inside a window is always reduced to its local
    // number, and the LINK_ALL case below sees only ports outside every window.
    int w = windowOf(port);
    if (w >= 0) {
      out = static_cast<uint16_t>(port - kWindowFirst[w]);
    } else if (linkType == LINK_NPU) {
      ULOG(LOG_MAJ, APP, "[%s] Unknown LINK_NPU Port(0x%04X)", kFn, port);
      return kCmNoPort;
    } else if (port < kCmLinkWindowLen) {
      // With LINK_ALL a local port is moved into the window of link 0, so port 5 gives 0xA05.
      out = static_cast<uint16_t>(port + kWindowFirst[0]);
    } else {
      ULOG(LOG_MAJ, APP, "[%s] Unknown LINK_ALL Port(0x%04X)", kFn, port);
      return kCmNoPort;
    }
  } else {
    ULOG(LOG_MAJ, APP, "[%s] Unknown Destination Link(%d)", kFn, linkType);
    out = kCmNoPort;
  }
  ULOG(LOG_DEB3, APP, "[%s] myLinkType(%d), Port(0x%04X -> 0x%04X)", kFn, linkType, port, out);
  return out;
}

// The reverse lookup of cmUtilGetDestPort: 0x945 lies in the window at 0x940 and gives 8. A port
// outside every window gives 0, the same value as a port of link 0, and differs only by the log
// line.
int cmUtilGetDestLink(uint16_t port) {
  static const char* kFn = "cmUtilGetDestLink";
  int w = windowOf(port);
  if (w < 0) {
    ULOG(LOG_MAJ, APP, "[%s] unknown dstPort(0x%04X)", kFn, port);
    return 0;
  }
  ULOG(LOG_DEB3, APP, "[%s] dstPort(0x%4x), LinkType(%d)", kFn, port, w);
  return w;
}

int cmUtilGetPruNum() {
  return readNumberFile("/GW/config/pru_info", "Error :Cannot open PRU information",
                        "Error : Cannot read PRU information", LOG_CRIT);
}

int cmUtilGetEcuNum() {
  return readNumberFile("/GW/config/ecu_info", "Error :Cannot open ECU information",
                        "Error : Cannot read ECU information", LOG_CRIT);
}

// Accepts 1..5. A missing file, an empty one and a value out of range all give 0, so 0 means the
// capacity is not known.
int cmUtilGetCapacity() {
  char line[127];
  if (!readFirstLineLogged("/var/TLK/db_init_info", line, sizeof(line), "Error :Cannot open capacity information",
                           "Error : Cannot read capacity information"))
    return 0;
  int c = std::atoi(line);
  if (c < 1 || c > 5) {
    ULOG(LOG_CRIT, APP, "Error : Invalide Capacity Information [%d]", c);
    return 0;
  }
  return c;
}

// ---------------------------------------------------------------- block ids

int cmUtilLoadBlkInfo(const char* blkName, SwcBlkInfo* blkInfo) {
  ULOG(LOG_DEB3, APP, "cmUtilLoadBlkInfo() >> BlkName=%s", blkName ? blkName : "");
  if (blkInfo == nullptr || blkName == nullptr) return 0;
  if (uSwcGetBlkInfo(blkName, blkInfo)) {
    ULOG(LOG_DEB3, APP, "cmUtilLoadBlkInfo() >> SUCCESS uSwcGetBlkInfo(%s)", blkName);
    return 1;
  }
  ULOG(LOG_CRIT, APP, "cmUtilLoadBlkInfo() >> Fail at uSwcGetBlkInfo(%s)", blkName);
  return 0;
}

// Takes the block's configured entity id and puts the instance into its low byte: an entId of
// 0x01050300 with instance 2 gives 0x01050302. Returns 0 for an invalid instance or an unknown
// block.
uint32_t cmUtilGetBlkEntID(const char* blkName, int instance) {
  // The instance is the low byte of an entity id; a larger one would change
  // the block id.
  if (instance < 0 || instance > 0xFF) {
    ULOG(LOG_MAJ, APP, "cmUtilGetBlkEntID() >> %s invalid instance(%d)", blkName ? blkName : "", instance);
    return 0;
  }
  SwcBlkInfo info;
  std::memset(&info, 0, sizeof(info));
  if (!cmUtilLoadBlkInfo(blkName, &info)) return 0;
  // The low byte is cleared first, so an instance number already in the configured id does not mix
  // with the requested one.
  uint32_t ent = (info.entId & 0xFFFFFF00u) | static_cast<uint32_t>(instance);
  ULOG(LOG_DEB3, APP, "cmUtilGetBlkEntID() >> %s[%d of %d]'s EntID=0x%08X", blkName, instance, info.instCount, ent);
  return ent;
}

// Looks the name up in the SHM_KEY section and reads its value as hexadecimal, with or without a
// 0x prefix: "1a2b" gives 6699. A missing entry gives 0, as does a value that does not start with
// a hex digit.
int GetShmKey(const char* name) {
  std::string path = gwPath("/GW/config/SYS_INFO.ini");
  ULOG(LOG_DEB3, APP, "GetShmKey()");
  ULOG(LOG_DEB3, APP, "GetShmKey() : SYS_INFO.INI File Path = %s", path.c_str());
  char value[128];
  std::memset(value, 0, sizeof(value));
  if (name == nullptr || !uCfgGetStr(path.c_str(), "SHM_KEY", name, value, sizeof(value), 0, " \t")) {
    ULOG(LOG_CRIT, APP, "GetShmKey() : Read Error ShmName=%s", name ? name : "");
    return 0;
  }
  int key = static_cast<int>(std::strtol(value, nullptr, 16));
  ULOG(LOG_DEB0, APP, "GetShmKey() : %s key = 0x%08x", name, key);
  return key;
}

// ---------------------------------------------------------------- addresses

namespace {

void dotted(uint32_t netAddr, char* out, size_t len) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&netAddr);
  std::snprintf(out, len, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

}  // namespace

void cmUtilGetIpStrFromHost(const char* host, char* out) {
  if (host == nullptr || out == nullptr) return;
  uint32_t addr = 0;
  if (*host != '\0') {
    struct in_addr in;
    // A dotted address is taken as it is, which spares a resolver call.
    if (inet_pton(AF_INET, host, &in) == 1) {
      addr = in.s_addr;
    } else {
      struct addrinfo hints;
      std::memset(&hints, 0, sizeof(hints));
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      struct addrinfo* res = nullptr;
      int rc = getaddrinfo(host, nullptr, &hints, &res);
      if (rc != 0 || res == nullptr) {
        // For EAI_SYSTEM the cause is in errno; the other codes have their text in gai_strerror.
        ULOG(LOG_CRIT, APP, "[cmUtilGetIpStrFromHost] gethostbyname(%s) Fail: [%s]", host,
             rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
        if (res) freeaddrinfo(res);
        return;
      }
      // hints asked for AF_INET, so the first result can be read as a sockaddr_in.
      addr = reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
      freeaddrinfo(res);
    }
  }
  dotted(addr, out, 16);
}

// Returns a static buffer that the next call overwrites: two calls in one log statement would show
// the same address twice. A null pointer or a family other than IPv4 and IPv6 gives an empty
// string.
char* cmUtilGetSockAddr(const struct sockaddr_storage* addr) {
  static char text[kCmAddrStrLen];
  std::memset(text, 0, sizeof(text));
  if (addr == nullptr) {
    ULOG(LOG_WARN, APP, "[cmUtilGetSockAddr] addr is NULL!!!");
    return text;
  }
  if (addr->ss_family == AF_INET) {
    dotted(reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr.s_addr, text, sizeof(text));
  } else if (addr->ss_family == AF_INET6) {
    if (inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr, text, sizeof(text)) ==
        nullptr)
      text[0] = '\0';
  }
  return text;
}

// Has its own static buffer, separate from that of cmUtilGetSockAddr, so one result of each can be
// used side by side. A null pointer gives an empty string.
char* cmUtilGetInAddrStr(const struct sockaddr_in* addr) {
  static char text[kCmAddrStrLen];
  std::memset(text, 0, sizeof(text));
  if (addr != nullptr) dotted(addr->sin_addr.s_addr, text, sizeof(text));
  return text;
}

char* cmUtilGetAddrStrFromHost(const char* host, int ipvMode) {
  static char text[kCmAddrStrLen];
  std::memset(text, 0, sizeof(text));
  if (host == nullptr || *host == '\0') {
    ULOG(LOG_WARN, APP, "[cmUtil_IsValidAddr] Invalid hostname!!!");
    return text;
  }
  // Mode 1 asks for IPv6 and mode 2 for IPv4; any other value leaves the family to the resolver.
  int family = ipvMode == 1 ? AF_INET6 : ipvMode == 2 ? AF_INET : AF_UNSPEC;
  struct sockaddr_storage st;
  std::memset(&st, 0, sizeof(st));
  if (skUtilSetStAddrFromHostName(family, host, &st, 0)) {
    // Copied into this function's own buffer, so a later cmUtilGetSockAddr call does not change
    // the text returned here.
    std::snprintf(text, sizeof(text), "%s", cmUtilGetSockAddr(&st));
  }
  return text;
}

// Returns 1 when the host, a name or a literal address, resolves to an address of exactly the
// given family. AF_UNSPEC is refused, so the caller has to choose one.
int cmUtil_IsValidAddr(uint16_t family, const char* host) {
  if (host == nullptr || *host == '\0') {
    ULOG(LOG_WARN, APP, "[cmUtil_IsValidAddr] Invalid hostname!!!");
    return 0;
  }
  if (family != AF_INET && family != AF_INET6) return 0;
  struct sockaddr_storage st;
  std::memset(&st, 0, sizeof(st));
  if (!skUtilSetStAddrFromHostName(family, host, &st, 0)) return 0;
  return st.ss_family == family ? 1 : 0;
}

// Finds this host's own address among the network interfaces and writes the netmask of the
// matching one. out must hold kCmAddrStrLen bytes and stays unchanged when the host name does not
// resolve, no interface matches or a system call fails, so set a default first.
void cmUtilGetNetmaskStr(char* out) {
  if (out == nullptr) return;
  char own[16] = {0};
  cmUtilGetIpStrFromHost(SWC_myCompName, own);
  // own is still empty if the lookup failed, and there is then nothing to compare the interfaces
  // with.
  if (own[0] == '\0') return;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    ULOG(LOG_MAJ, APP, "[cmUtilGetIpStrFromHost] Cannot open socket");
    return;
  }
  const int kRecords = 30;
  struct ifreq* recs = new struct ifreq[kRecords];
  std::memset(recs, 0, sizeof(struct ifreq) * kRecords);
  struct ifconf ifc;
  std::memset(&ifc, 0, sizeof(ifc));
  // On input ifc_len is the room in bytes; the ioctl replaces it with the bytes it filled, from
  // which the record count is taken below.
  ifc.ifc_len = static_cast<int>(sizeof(struct ifreq) * kRecords);
  ifc.ifc_req = recs;
  if (ioctl(s, SIOCGIFCONF, &ifc) < 0) {
    std::perror("SIOCGIFCONF ");
    // Makes the count 0, so the loop is skipped while the array and the socket are still released.
    ifc.ifc_len = 0;
  }
  int n = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
  for (int i = 0; i < n && i < kRecords; i++) {
    const struct sockaddr_in* a = reinterpret_cast<const struct sockaddr_in*>(&recs[i].ifr_addr);
    char text[16];
    dotted(a->sin_addr.s_addr, text, sizeof(text));
    if (std::strcmp(text, own) != 0) continue;
    // The netmask request finds the interface by name and writes its answer over the address in
    // the same structure, so a separate one is used and recs stays intact.
    struct ifreq q;
    std::memset(&q, 0, sizeof(q));
    std::memcpy(q.ifr_name, recs[i].ifr_name, sizeof(q.ifr_name));
    if (ioctl(s, SIOCGIFNETMASK, &q) < 0) continue;
    char mask[16];
    dotted(reinterpret_cast<const struct sockaddr_in*>(&q.ifr_netmask)->sin_addr.s_addr, mask, sizeof(mask));
    // The loop goes on after a match, so if several records carry the own address the last one
    // with a readable mask decides.
    std::snprintf(out, kCmAddrStrLen, "%s", mask);
  }
  delete[] recs;
  close(s);
}

int cmUtilIsSameSubnet(const char* addr, const char* mask) {
  char own[16] = "0.0.0.0";
  cmUtilGetIpStrFromHost(SWC_myCompName, own);
  uint32_t a = static_cast<uint32_t>(cmUtilIpStrToInt(addr));
  uint32_t o = static_cast<uint32_t>(cmUtilIpStrToInt(own));
  uint32_t m = static_cast<uint32_t>(cmUtilIpStrToInt(mask));
  return ((o ^ a) & m) == 0 ? 1 : 0;
}

int cmUtilIpStrToInt(const char* text) {
  if (text == nullptr) return -1000;
  int a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d) < 1) return 0;
  uint32_t v = (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) |
               (static_cast<uint32_t>(c) << 8) | static_cast<uint32_t>(d);
  return static_cast<int>(v);
}

// Accepts exactly four decimal fields of 0..255 separated by single dots, with no blanks or signs.
// "1.2.3" fails on the final count, "1.2.3." on the empty last field and "1.2.3.4.5" on the fifth.
// Leading zeros pass and are read as decimal.
int cmUtilIsIpv4Str(const char* text) {
  if (text == nullptr) return 0;
  // Longer than any dotted address: refused before it is split.
  size_t len = strnlen(text, kCmAddrStrLen);
  // 15 characters is the longest dotted form, so the text and its terminator fit into copy.
  if (len == 0 || len >= 16) return 0;
  char copy[16];
  std::memcpy(copy, text, len);
  copy[len] = '\0';
  int fields = 0;
  const char* p = copy;
  while (true) {
    const char* start = p;
    int value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + (*p - '0');
      // Tested after every digit, so a long run of digits cannot overflow value.
      if (value > 255) return 0;
      p++;
    }
    if (p == start) return 0;  // empty field or a non-digit
    if (++fields > 4) return 0;
    if (*p == '\0') break;
    if (*p != '.') return 0;
    p++;
  }
  return fields == 4 ? 1 : 0;
}

// ---------------------------------------------------------------- texts

int cmUtilStrReplaceLen(const char* text, const char* search, const char* repl) {
  if (text == nullptr) return 1;
  int tlen = static_cast<int>(std::strlen(text));
  int slen = search ? static_cast<int>(std::strlen(search)) : 0;
  int rlen = repl ? static_cast<int>(std::strlen(repl)) : 0;
  if (slen == rlen) return tlen + 1;
  int count = 0;
  if (slen > 0) {
    for (const char* p = text; *p;) {
      if (std::strncmp(p, search, slen) == 0) {
        count++;
        // Skips the whole match, so matches do not overlap. cmUtilStrReplace steps the same way;
        // change both together or the size will no longer fit the result.
        p += slen;
      } else {
        p++;
      }
    }
  }
  int diff = rlen > slen ? rlen - slen : slen - rlen;
  return tlen + diff * count + 1;
}

// Does not check the size of out; get it from cmUtilStrReplaceLen with the same arguments. The
// inserted text is not searched again, so a replacement that contains the search text does not
// loop. When repl is longer than search, out must not be the text itself, since writing would
// overtake reading.
char* cmUtilStrReplace(char* out, const char* text, const char* search, const char* repl) {
  if (out == nullptr) return out;
  if (text == nullptr) {
    out[0] = '\0';
    return out;
  }
  size_t slen = search ? std::strlen(search) : 0;
  size_t rlen = repl ? std::strlen(repl) : 0;
  char* w = out;
  for (const char* p = text; *p;) {
    // An empty or null search matches nothing, and the text is copied as it is.
    if (slen > 0 && std::strncmp(p, search, slen) == 0) {
      std::memcpy(w, repl, rlen);
      w += rlen;
      p += slen;
    } else {
      *w++ = *p++;
    }
  }
  *w = '\0';
  return out;
}

// Writes two lowercase digits per byte, high half first, so 0x3F becomes "3f". out needs 2 * count
// + 1 bytes; with a count of 0 or less it is left untouched, without even a terminator.
void cmUtilToHexStr(const unsigned char* bytes, char* out, int count) {
  if (bytes == nullptr || out == nullptr || count <= 0) return;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < count; i++) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  out[2 * count] = '\0';
}

// Returns 0 for UTF-8, 1 for EUC-KR and 2 for anything else, including a file that cannot be read.
// The names are matched anywhere in the first line and are case-sensitive.
int GetLangEncoding() {
  char line[127];
  if (!readFirstLineLogged("/var/TLK/lang_encoding", line, sizeof(line),
                           "Error : Cannot open language encoding information",
                           "Error : Cannot read language encoding information"))
    return 2;
  ULOG(LOG_DEB3, APP, "[GetLangEncoding] Get Value [%s]", line);
  if (std::strstr(line, "UTF-8")) {
    ULOG(LOG_DEB2, APP, "[GetLangEncoding] Language Encoding UTF-8");
    return 0;
  }
  if (std::strstr(line, "EUC-KR")) {
    ULOG(LOG_DEB2, APP, "[GetLangEncoding] Language Encoding EUC-KR");
    return 1;
  }
  ULOG(LOG_DEB2, APP, "[GetLangEncoding] Unknown Language Encoding");
  return 2;
}

// ---------------------------------------------------------------- time zone

const RelativeTime RelativeTimeTable[kCmRelativeTimeRows] = {
    {"+0000", "0", "London"},
    {"+0100", "60", "Milan, Frankfurt"},
    {"+0200", "120", "Istanbul, Pretoria"},
    {"+0300", "180", "Moscow"},
    {"+0400", "240", "Dubai"},
    {"+0500", "300", "Tashkent"},
    {"+0600", "360", "Novosibirsk"},
    {"+0700", "420", "Bangkok, Jakarta"},
    {"+0800", "480", "Beijing, Perth"},
    {"+0900", "540", "Seoul, Tokyo"},
    {"+1000", "600", "Sydney"},
    {"+1100", "660", "none"},
    {"+1200", "720", "Auckland"},
    {"-1100", "-660", "none"},
    {"-1000", "-600", "Hawaii"},
    {"-0900", "-540", "Alaska"},
    {"-0800", "-480", "US Pacific  Time"},
    {"-0700", "-420", "US Mountain Time"},
    {"-0600", "-360", "US Central  Time"},
    {"-0500", "-300", "US Eastern  Time"},
    {"-0400", "-240", "US Atlantic Time"},
    {"-0300", "-180", "Brasilia"},
    {"-0200", "-120", "none"},
    {"-0100", "-60", "none"},
    {"+0330", "210", "Iran"},
    {"+0430", "270", "Afghanistan"},
    {"+0530", "330", "India"},
    {"+0630", "390", "Myanmar"},
    {"+0930", "570", "Adelaide, Darwin"},
    {"-0430", "-270", "Venezuela"},
    {"-0330", "-210", "Newfoundland"},
};

// Row of RelativeTimeTable that matches the system's offset, or -1 until GetTimeZoneInfo has found
// one. Check for -1 before using it as an index.
int RelativeTimeIdx = -1;

// Runs the date command and looks its offset up in RelativeTimeTable. "+0900" matches row 9, so
// RelativeTimeIdx becomes 9 and the result is 1. On failure the result is 0 and RelativeTimeIdx
// keeps its earlier value.
int GetTimeZoneInfo() {
  // The offset is the sixth blank-separated field of "date -R"
  // ("Tue, 15 Dec 2026 21:13:48 +0900").
  const GwArgv argv = {"date", "-R"};
  ULOG(LOG_INFO, APP, "[GetTimeZoneInfo] Command is [%s]", "date -R");
  GwCmdResult res;
  GwCmdOptions opt;
  // The call waits for the command, so the limit bounds how long the calling thread can be held
  // up.
  opt.timeoutMs = 5000;
  opt.maxOutput = 4096;
  gwRunCommand(argv, &res, opt);
  if (!res.started || res.timedOut) {
    ULOG(LOG_CRIT, APP, "[GetTimeZoneInfo] Cannot Get Time Zone Information");
    return 0;
  }
  // Without a newline find returns npos, and substr then takes the whole output.
  std::string first = res.output.substr(0, res.output.find('\n'));
  if (!res.ok() || first.empty()) {
    ULOG(LOG_CRIT, APP, "[GetTimeZoneInfo] Cannot Get Time Zone Information Data");
    return 0;
  }
  if (first.size() > 127) first.resize(127);
  std::string field;
  {
    int n = 0;
    size_t i = 0;
    while (i < first.size()) {
      while (i < first.size() && (first[i] == ' ' || first[i] == '\t')) i++;
      size_t start = i;
      while (i < first.size() && first[i] != ' ' && first[i] != '\t') i++;
      // Counts only non-empty fields, so repeated blanks between them do not shift the position of
      // the offset.
      if (i > start && ++n == 6) {
        field = first.substr(start, i - start);
        break;
      }
    }
  }
  size_t cut = field.find_first_of("\r\n");
  if (cut != std::string::npos) field.resize(cut);
  ULOG(LOG_CRIT, APP, "[GetTimeZoneInfo] Relative Time : [%s]", field.c_str());
  for (int i = 0; i < kCmRelativeTimeRows; i++) {
    // The text has to match exactly, sign and leading zeros included. An offset without a row,
    // such as "+0545", ends in the failure below.
    if (field == RelativeTimeTable[i].offset) {
      RelativeTimeIdx = i;
      ULOG(LOG_CRIT, APP, "[GetTimeZoneInfo] RelativeTime[%s] Country[%s]", RelativeTimeTable[i].offset,
           RelativeTimeTable[i].region);
      return 1;
    }
  }
  ULOG(LOG_CRIT, APP, "[GetTimeZoneInfo] Cannot Get TimeZone Information");
  return 0;
}
