// The system map: who this block is and where the other blocks are.
//
// Loaded once at start-up from SYS_INFO.ini (./SYS_INFO.ini, else
// $QD_HOME/GW/config/SYS_INFO.ini; the IP version and the application
// switches always come from /GW/config/SYS_INFO.ini under the system root):
//
//   if (!uSwcInit("ATOLV", inst)) exit(1);          // own identity
//   if (uSwcSetSysName() == SWC_LOAD_FATAL) exit(1); // hosts of the blocks
//
// After loading, the tables are read-only and read through the lookups.
// Names (systems, components, blocks, sections) compare without regard to
// case. No locks: the map serves the event-loop thread.
#pragma once
#include <cstdint>
#include <cstdio>

// Limits of the fixed records.
constexpr int SWC_MAX_PORTS = 255;         // ports per block record
constexpr int SWC_MAX_COMP_SYS = 12;       // systems per component
constexpr int SWC_MAX_LOAD_SECTIONS = 20;  // load sections per system
constexpr int SWC_MAX_LOAD_ENTRIES = 255;  // blocks per load section
constexpr int SWC_MAX_ITEM_VALUES = 254;   // tokens after the key of a line
constexpr int SWC_MAX_SYS_ID = 255;
constexpr int SWC_MAX_BLK_ID = 0xFFFF;

// Result of uSwcGetLoadInfo / uSwcGetSysNameFromBlk / uSwcSetSysName when the
// map itself is unusable (no SYSLOAD_INFO, a load line naming a block missing
// from BLOCK_INFO, or a load line with fewer than three values). The caller
// ends the process with a failure status.
constexpr int SWC_LOAD_FATAL = -1;

// Component kinds.
enum SwcCompKind { SWC_ALONE = 0, SWC_ACTSBY = 1, SWC_LOADSHARE = 2 };
// States of a load line.
enum SwcLoadState { SWC_NORM = 0, SWC_MAJ = 1, SWC_CRI = 2, SWC_ONES = 3 };

// One item of a SYS_INFO.ini section (IN_GetSection).
struct SwcIniItem {
  char secName[64];
  char key[64];
  int valCount;
  char** values;  // valCount heap copies
};

// One block.
struct SwcBlkInfo {
  char blkName[64];
  int blkId;                       // 16 bits used
  uint32_t entId;                  // sysId << 24 | blkId << 8 (instance byte 0)
  char blkText[256];               // first value after the block id
  int instCount;                   // number of ports
  uint16_t ports[SWC_MAX_PORTS];   // host order; unused entries 0
  char hostName[66];               // hosting system; empty until uSwcSetSysName
};

// One system (board host).
struct SwcSysInfo {
  char sysName[32];
  int sysId;
  char compName[36];   // first component listing it, else its own name
  char location[32];   // from TEHV_LOCATION, empty when none
  int blkCount;        // records in blkArray (uSwcBuildSysBlocks)
  SwcBlkInfo* blkArray;
  int mru;             // 1 when the SYSTEM line says MRU
};

// One component (group of systems).
struct SwcCompInfo {
  char compName[32];
  int kind;  // SwcCompKind
  int sysCount;
  uint8_t sysIds[SWC_MAX_COMP_SYS];  // 0 for a name that is no system
};

// The load description of one system (SYSLOAD_INFO line).
struct SwcLoadInfo {
  char sysName[32];
  int sysId;
  int loadCount;
  char loadNames[SWC_MAX_LOAD_SECTIONS][64];
  int loadBlkCount[SWC_MAX_LOAD_SECTIONS];
};

// One block line of a load section.
struct SwcLoadEntry {
  SwcBlkInfo blkInfo;  // low byte of entId: instance number of the line
  int state;           // SwcLoadState
  int loadValue;
  char loadText[256];  // values from the third on, each followed by a blank
};

// ---- Process-wide state ----------------------------------------------------
extern SwcSysInfo* SWC_sysTable;
extern int SWC_sysCount;
extern SwcCompInfo* SWC_compTable;
extern int SWC_compCount;
extern SwcBlkInfo* SWC_blkTable;
extern int SWC_blkCount;
extern SwcLoadInfo SWC_loadInfo;
extern SwcLoadEntry SWC_loadTable[SWC_MAX_LOAD_SECTIONS][SWC_MAX_LOAD_ENTRIES];
extern FILE* SWC_iniFile;
extern SwcBlkInfo* SWC_lastBlkPtr;

extern char SWC_mySysName[32];
extern int SWC_mySysId;
extern char SWC_myCompName[32];
extern int SWC_myCompIdx;
extern char SWC_myBlkName[32];
extern int SWC_myBlkId;
extern int SWC_myInstId;
extern uint32_t SWC_myEntId;
extern uint16_t SWC_myPort;
extern int SWC_IPvMode;  // 2 IPv4, 1 IPv6, 0 before loading
extern int SWC_VYQEnable;
extern int SWC_DWQEnable;

// ---- Loading (1 success, 0 failure unless stated) --------------------------
// Loads the map and sets the own identity (SWC_mySysName .. SWC_myPort).
// Fails also for an instance outside 0 .. instCount-1 of the own block.
int uSwcInit(const char* blkName, int instId);
// Puts the hosting system into hostName and the system byte of entId of
// every block record from index 1 on. 1, 0 (a block in no own load section;
// earlier records keep their values) or SWC_LOAD_FATAL.
int uSwcSetSysName();
// The own system's load section that lists the block (by name) into out
// (at least 64 bytes). 1, 0 or SWC_LOAD_FATAL.
int uSwcGetSysNameFromBlk(const SwcBlkInfo* blk, char* out);
// Fills SWC_loadInfo and SWC_loadTable for a system (or component) name.
// 1 (also when the system has no SYSLOAD_INFO line), 0 for a bad line,
// SWC_LOAD_FATAL for an unusable map.
int uSwcGetLoadInfo(const char* sysName);
// SYSTEM, COMPONENT, TEHV_LOCATION, IP version and application switches.
int uSwcCurSysInfo();
// BLOCK_INFO into the block table.
int GetBlkInfo_from_INI();
// The record of the system named by this machine's host name (gwHostName).
int uSwcGetCurSysInfo(SwcSysInfo* out);

// ---- Section reader of SYS_INFO.ini ----------------------------------------
int IN_Open();
void IN_Close();
// The items of a section (heap array, count items) or null (count 0 when the
// section is missing or empty; untouched for a null or empty name).
SwcIniItem* IN_GetSection(const char* name, int* count);
int IN_FreeSection(SwcIniItem* items, int count);
// First value of a key in a section, read by IN_HexToInt; 0 when missing.
int IN_GetHexValue(const char* section, const char* key);
// Hexadecimal text: leading blanks and an optional 0x prefix, then hex digits,
// then only blanks/CR/LF. -1 for any other trailing character or a value
// above INT32_MAX; 0 for a text without digits.
int IN_HexToInt(const char* text);

// ---- Lookups ---------------------------------------------------------------
int uSwcGetBlkInfo(const char* blkName, SwcBlkInfo* out);
int uSwcGetSysInfo(const char* sysName, SwcSysInfo* out);
const char* uSwcBlkID2Name(int blkId);     // "" when unknown
const char* uSwcSysID2Name(int sysId);     // "" when unknown
int uSwcSysName2ID(const char* name);      // 0 when unknown
int uSwcSysName2Index(const char* name);   // 0 when unknown
int uSwcSysName2CompIndex(const char* name);
const char* uSwcSysName2Comp(const char* name);  // the argument when none
int uSwcGetSysTable(SwcSysInfo** out);
int uSwcGetBlkTable(SwcBlkInfo** out);
SwcBlkInfo* uSwcGetBlkPtr(const char* blkName);  // null when unknown
int uSwcGetBlkInfoInst(const char* blkName, SwcBlkInfo* out, int instCount);
int uSwcBlkName2ID(const char* blkName);
int uSwcSysID2PeerID(int sysId);
int uSwcSysHasBlk(const char* sysName, const char* blkName);
int uSwcGetSysBlkInfo(const char* sysName, const char* blkName, SwcBlkInfo* out);
int uSwcSetLocalEntIds(SwcBlkInfo* a, SwcBlkInfo* b, SwcBlkInfo* c);
int uSwcBuildSysBlocks(const char* sysName);  // null: every system
int uSwcFindBlkById(int count, const SwcBlkInfo* array, int loadIdx, int entryIdx);
int uSwcFreeSysInfo();  // returns 0
int uSwcFreeBlkInfo();  // returns 0
int uSwcNoop();         // returns 0
// Releases every table and clears the own identity: the map as at process
// start. For tests and tools that load several maps in one process.
void uSwcReset();
