// Common block services: the own board's link type, the translation of line
// port numbers between a board's own numbering and the gateway-wide one, the
// entity id of a named block instance, and small address, text and file
// helpers.
//
//   int myLink = cmUtilGetLinkType(SWC_mySysId);            // once, at start-up
//   uint16_t gwPort = cmUtilGetDestPort(myLink, localPort); // 0xFFFF: no window
//   uint32_t ent = cmUtilGetBlkEntID("AKESTO", 0);          // 0: unknown block
//
// Every file path of the system goes through gwPath. The three functions that
// return a static text (cmUtilGetSockAddr, cmUtilGetAddrStrFromHost,
// cmUtilGetInAddrStr) each own one 46-byte buffer that the next call of the
// same function overwrites. Nothing here is thread-safe beyond that.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

struct SwcBlkInfo;

// ---- link types and port windows ----
constexpr int LINK_NPU = -1;  // the NPU board (and every unknown board)
constexpr int LINK_ALL = 100;
constexpr int kCmLinkWindowCount = 12;          // link types 0..11 own a window
constexpr uint16_t kCmLinkWindowLen = 64;       // ports per window
constexpr uint16_t kCmNoPort = 0xFFFF;          // "no such port"

// Link type of the own board from the system type (SWC_mySysId); -1 for an
// unknown type or an unreadable/invalid board number file.
int cmUtilGetLinkType(int sysType);
// First gateway-wide port of a link type's window, or -1 when it has none.
int cmUtilLinkFirstPort(int linkType);
// Link types 0..11: board-local port (0..63) -> gateway-wide port; LINK_NPU
// and LINK_ALL: gateway-wide port -> board-local port (LINK_ALL also maps
// 0..0x3F into link type 0's window). 0xFFFF when there is no answer.
uint16_t cmUtilGetDestPort(int linkType, uint16_t port);
// Link type whose window holds a gateway-wide port; 0 when none does.
int cmUtilGetDestLink(uint16_t port);

// The decimal value of the first line of a board number file (absolute
// system path; at most 126 characters are read); 0 after logging openErr
// when it cannot be opened or readErr when it holds nothing, at `level`
// (a LOG_* level of the APP module).
int readNumberFile(const char* absPath, const char* openErr, const char* readErr, uint32_t level);
// Board number files /GW/config/pru_info and /GW/config/ecu_info (first line,
// decimal); 0 when missing or empty.
int cmUtilGetPruNum();
int cmUtilGetEcuNum();
// Capacity class 1..5 from /var/TLK/db_init_info; 0 on any failure.
int cmUtilGetCapacity();

// ---- block ids ----
// Copies the named block's record from the system map; 1 found, 0 not found
// or a null record.
int cmUtilLoadBlkInfo(const char* blkName, SwcBlkInfo* blkInfo);
// Entity id of one instance (0..255) of the named block; 0 for an unknown
// block or an instance outside 0..255.
uint32_t cmUtilGetBlkEntID(const char* blkName, int instance);
// Shared-memory key of a name from [SHM_KEY] of /GW/config/SYS_INFO.ini
// (hexadecimal); 0 when not configured.
int GetShmKey(const char* name);

// ---- address texts (IPv4 as "%d.%d.%d.%d") ----
constexpr int kCmAddrStrLen = 46;
// Dotted text of a host name or dotted address into out (at least 16 bytes);
// out is left alone for a null host or a failed lookup; "" gives 0.0.0.0.
void cmUtilGetIpStrFromHost(const char* host, char* out);
// Text of an IPv4 or IPv6 socket address ("" for other families).
char* cmUtilGetSockAddr(const struct sockaddr_storage* addr);
// Dotted text of the address (the port is ignored).
char* cmUtilGetInAddrStr(const struct sockaddr_in* addr);
// Address text of a host; ipvMode 1 IPv6, 2 IPv4, other: either. "" when
// the host does not resolve.
char* cmUtilGetAddrStrFromHost(const char* host, int ipvMode);
// 1 when the host resolves to an address of that family (AF_INET, AF_INET6).
int cmUtil_IsValidAddr(uint16_t family, const char* host);
// Netmask text (at most 45 characters) of the interface that carries the own
// component's address into out (at least 46 bytes); untouched when none.
void cmUtilGetNetmaskStr(char* out);
// 1 when addr lies in the own component's subnet under mask.
int cmUtilIsSameSubnet(const char* addr, const char* mask);
// a.b.c.d -> a << 24 | b << 16 | c << 8 | d; -1000 for a null text.
int cmUtilIpStrToInt(const char* text);
// 1 when the text is a dotted IPv4 address: four non-empty decimal fields of
// 0..255 and nothing else.
int cmUtilIsIpv4Str(const char* text);

// ---- texts and files ----
// Buffer length that cmUtilStrReplace needs for these texts.
int cmUtilStrReplaceLen(const char* text, const char* search, const char* repl);
// Copy of text into out with every search text replaced; returns out.
char* cmUtilStrReplace(char* out, const char* text, const char* search, const char* repl);
// Two lower-case hex digits per byte and a NUL (out: 2 * count + 1 bytes);
// a count of 0 leaves out untouched.
void cmUtilToHexStr(const unsigned char* bytes, char* out, int count);
// Text encoding named by /var/TLK/lang_encoding: 0 UTF-8, 1 EUC-KR, 2 other.
int GetLangEncoding();

// ---- time zone ----
struct RelativeTime {
  const char* offset;   // UTC offset as the date command prints it
  const char* minutes;  // minutes east of UTC
  const char* region;
};
constexpr int kCmRelativeTimeRows = 31;
extern const RelativeTime RelativeTimeTable[kCmRelativeTimeRows];
// Row of the last successful GetTimeZoneInfo, -1 before.
extern int RelativeTimeIdx;
// Finds the current UTC offset (from "date -R") in RelativeTimeTable and
// stores its row in RelativeTimeIdx; 1 found, 0 not.
int GetTimeZoneInfo();
