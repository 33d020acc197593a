// The table of local blocks a block process works with, and the two rules
// every block process applies to it: the connection rule of the start-up
// notification and the upkeep of the state callback.
//
//   static BlkTableEntry BlkTable[5];                 // the program's own table
//   static const char* const kNames[5] = {"ATOLV", "ACFGB", ...};
//
//   // initSysBlkInfo: entries filled from the system map
//   blkTableLoad(BlkTable, kNames, 5, &ownSys, &ownBlk, kBlkLoadTexts);
//   // OAMS_nfStartup: ask for the blocks of lower entity id on this system
//   blkTableRequestLower(entity, BlkTable, 5, rule);
//   // state callback: keep conn current, ask again for lost client connections
//   int idx = blkTableStateChanged(entity, conn, state, BlkTable, 5, kBlkStateTexts);
//
// Index 0 is the program's own block: its entity id is the threshold of the
// connection rule. An entry's conn is the block's connection while it is
// CeCONNECTED, else NULL; only blkTableStateChanged writes it once the
// process serves (blkTableClearConns at start-up). A kept CeConn pointer is
// valid until the state callback reports CeDESTROYED for it.
//
// Every text below is a printf format written through the guarded log call
// with module APP; each names the arguments it is given.
#pragma once
#include <cstdint>

#include "log/USwc.h"

class CeEntity;
class CeConn;

struct BlkTableEntry {
  SwcBlkInfo info;  // the system map's record of the block
  CeConn* conn;     // its connection while connected, else NULL
};

void blkTableClearConns(BlkTableEntry* table, int count);

// ---- loading the table ------------------------------------------------------
struct BlkLoadTexts {
  uint32_t level;          // level of every line below
  const char* sysFail;     // own system record not found; %s system name
  const char* ownBlkFail;  // own block record not found; %s block name
  const char* blkFail;     // a table block not found; %s block name
  int renumber;            // 1: instance renumbering (below)
  const char* renumbered;  // %s block name, %d its new entity id
};
// Tolv's and Quorb's texts (level LOG_CRIT, renumbering on).
extern const BlkLoadTexts kBlkLoadTextsDefault;

// Clears *ownSys and fills it with the own system's record
// (SWC_mySysName), fills *ownBlk with the own block's (SWC_myBlkName), then
// each entry's info in index order. Stops at the first record not found
// (logged; entries already filled stay filled): 0. Else 1.
//
// Instance renumbering, in the same pass: an entry whose block has more
// than one instance gets the instance byte of its entity id replaced by a
// counter that goes up by one when the previous entry (as the map gave it)
// has the same block id and starts at 0 otherwise; the change is logged.
// Single-instance entries keep the map's entity id.
int blkTableLoad(BlkTableEntry* table, const char* const* names, int count, SwcSysInfo* ownSys, SwcBlkInfo* ownBlk,
                 const BlkLoadTexts& texts);

// ---- the connection rule ----------------------------------------------------
struct BlkRequestRule {
  int firstIndex;       // first entry looked at (entries before it are never asked for)
  int neverIndex;       // the process manager's entry, never asked for; -1 none
  int otherHosts;       // 1: a block on another system is asked for on its host name; 0: not at all
  uint32_t failLevel;   // a request the entity refused
  const char* failText; // %s block name
};

// Asks for a connection to each entry from firstIndex on whose entity id is
// below entry 0's (unsigned), except neverIndex: on "localhost" when its
// host system is the own system (names compared without case), else on its
// host name when otherHosts is 1; at its first port, with the own system
// name as local host, IPv4. An entry that has a connection already (conn
// set, or one in the entity's list, e.g. still connecting) is left alone,
// so a repeated start-up notification asks only for what is missing.
// Returns the number of requests the entity took.
int blkTableRequestLower(CeEntity* entity, BlkTableEntry* table, int count, const BlkRequestRule& rule);

// The loopback connection of a process whose entry 0 carries its own entity
// id (SWC_myEntId), asked for on "localhost" at entry 0's first port unless
// entry 0 is connected or the entity has it already. 1 asked for; 0 not
// needed, present, or refused (refusals logged with failText, %s entry 0's
// block name).
int blkTableRequestLoopback(CeEntity* entity, BlkTableEntry* table, uint32_t failLevel, const char* failText);

// ---- the state callback's upkeep ------------------------------------------
struct BlkStateTexts {
  uint32_t nullLevel;
  const char* nullText;        // conn NULL; no arguments
  uint32_t changedLevel;
  const char* changedText;     // the state line, arguments as kBlkStateChangedText
  uint32_t connectedLevel;
  const char* connectedText;   // %s block name, %d instance byte of its entity id
  uint32_t retryLevel;
  const char* retryText;       // a lost client connection asked for again; no arguments
  uint32_t destroyedLevel;
  const char* destroyedText;   // %s block name, %d instance byte
  uint32_t invalidLevel;
  const char* invalidText;     // %d the state
};
// "CeConn STATE CHANGED [state=%s][choice=%s][L_entID=0x%x][L_sys=%s(%d)]
// [L_addr=%s][R_entID=0x%x][R_sys=%s(%d)][R_blk=%s(%d)][R_addr=%s]" (one
// line) with the state and choice texts, the entity's id, its system's
// name and id, the local address, the remote entity id, the remote system's
// name and id, the remote block's name and the instance byte, the peer
// address.
extern const char* const kBlkStateChangedText;
// Tolv's and Quorb's texts.
extern const BlkStateTexts kBlkStateTextsDefault;

// The upkeep for one state report, on the entry whose entity id is the
// connection's remote entity id as a whole (system, block and instance: for
// an accepted connection the id its login record proved), so that a login
// of another system's block or of another instance of a block never takes
// the place of a table block; a second connection of the same id replaces
// the first:
//   CeCONNECTED: the matching entry's conn = conn.
//   CeDESTROYED: a Client connection is asked for again at once (same
//     remote entity id, host, port and local host; SWC_IPvMode), whatever
//     the request answers; then the matching entry's conn is cleared
//     (logged), unless it holds another, live connection of the same block,
//     which it keeps.
//   CeINITIALIZED, CeOVER_FLOW, CeLISTENING: nothing; other values logged.
// Returns the matching entry's index, or -1 (no entry, or conn NULL).
int blkTableStateChanged(CeEntity* entity, CeConn* conn, int state, BlkTableEntry* table, int count,
                         const BlkStateTexts& texts);

// The first entry whose entity id is entId, -1 when none.
int blkTableFindEnt(const BlkTableEntry* table, int count, uint32_t entId);
