// The start-up frame every block program shares (tolv, kesto, quorb): the
// steps of main from the command line to the event loop, the process
// entity with its two servers, the version reply, and the log line of a
// message nobody handles. A program describes itself in one BlkProgram and
// keeps in its own files only what is its own:
//
//   static BlkTableEntry BlkTable[5];
//   static int initSysBlkInfo() { ... blkTableLoad(...) ... }
//   static int initEntity() {
//     return blkEntityInit(ceEntityStateChanged, ceEntityHandleUnknownMsg,
//                          "[initEntity] serverInitialize() Error [Host : localhost][Port : %d]",
//                          "...Error [Host: %s][Port : %d]") != nullptr;
//   }
//   static CeMsgHandlerEntry Table[] = {..., {"OAMS_rqSwVer", OAMS_rqSwVer, 1, blkProcSwVer}, {nullptr, 0, 1, nullptr}};
//   int main(int argc, char** argv) { return blkProgramMain(kMyProgram, argc, argv); }
//
// blkProgramMain runs these steps; every failure returns exit status 1,
// after leaving the reason (quoted) in the fail file /GW/fail/<block>_FAIL.log
// where one is named:
//   1. argv[1] "-Ver": version text and build stamp on standard output
//      ("%s\n%s\n"); "Loading Version Infomation Fail". The block name is
//      not recorded yet, so this reason goes to /GW/fail/_FAIL.log.
//   2. Not exactly one argument, or one that is not an instance number
//      (decimal 0..255): "[Usage : %s <InstanceID>\n" with argv[0]; no fail
//      file. Then the block name is recorded for the fail file
//      (cmUtilSetFailBlkName), so every later failure lands in
//      <block>_FAIL.log.
//   3. The table's conns are cleared.
//   4. uLogOpen(block, instance): logOpenFail on standard output; "Log Open Fail".
//      Then the authentication multiplier (ceAuthInitMultiplier): a setting
//      that is there but refused (a multiplier file others may read, a
//      link, ...) is logged at LOG_CRIT and ends start-up with
//      "Authentication Multiplier Refused: <what is wrong>"; only a missing
//      file lets the built-in default be used.
//   5. uSwcInit(block, instance): swcInitFail; "SWC Init Fail".
//   6. startText; afterSwcInit().
//   7. uSwcSetSysName: 1 logs sysNameOk, 0 logs sysNameFail and start-up
//      goes on, SWC_LOAD_FATAL (an unusable map) logs sysNameFail and ends
//      start-up with "SWC Init Fail".
//   8. afterSetSysName() (0 ends start-up; the program logs and files its reason).
//   9. initSysBlkInfo(): sysBlkFail; "Init System Block Infomation Fail".
//  10. new SkWorld(argc, argv), SkWorld::init(1, 2050, 10, 2050, 10, 100, 0, 0, 0):
//      worldFail; no fail file.
//  11. initEntity(): entityFail; "init Entity Fail". blkEntityInit opens
//      the two listeners in the listeners' one way (BlkListen.h): one whose
//      port another program holds does not fail the start-up; it logs the
//      program's text with the listener's report (the holder's uid), files
//      it in the fail file, tells it on standard error and is tried again
//      every 2 s until it opens.
//  12. beforeRegister() (0 ends start-up; the program logs and files its reason).
//  13. registerMsgHandler(handlers): 0 logs registerFail; "Register Message
//      Handler Fail" (a duplicate id ends the process inside the entity).
//  14. Signal sensors: sigUsr1 on SIGUSR1, then sigUsr2 on SIGUSR2; their
//      callbacks run from the loop on the pass after the signal.
//  15. SkWorld::sMainLoop; when it returns: SkWorld::sClose, uLogClose, 0.
// A failure from step 4 on also writes one line on standard error: the
// program, block and instance, the step's reason with the cause the step
// logged (the first ULOG_REASON line of the step: "No BlockInfo:
// blk(ATOLV)", the log settings file and its missing section, ...), the own
// system and the map, the start-up files and folders that are missing, the
// log file and the fail file.
// Log lines of the frame are written with module APP at LOG_CRIT (failures)
// and LOG_INFO (startText) unless a level is given. Hooks that are null are
// skipped. Texts are printf formats with the arguments named.
#pragma once
#include <cstdint>

#include "log/ULog.h"
#include "messaging/CeEntity.h"
#include "messaging/CmUtilOam.h"
#include "program/BlkTable.h"
#include "world/SkSensor.h"

struct BlkProgram {
  const char* blkName;     // block name of the log, the system map and the fail file ("ATOLV")
  CmSwVerReply swVer;      // version pair (also printed by -Ver) and the reply's texts
  BlkTableEntry* table;    // the program's block table (may be null)
  int tableCount;

  const char* logOpenFail;  // standard output; %s block name
  const char* swcInitFail;  // %s block name
  const char* startText;    // %s argv[0], %08x own entity id, %d own port
  uint32_t sysNameOkLevel;
  const char* sysNameOk;
  uint32_t sysNameFailLevel;
  const char* sysNameFail;
  const char* sysBlkFail;
  const char* worldFail;
  const char* entityFail;
  const char* registerFail;  // may be null: nothing logged

  void (*afterSwcInit)();
  int (*afterSetSysName)();
  int (*initSysBlkInfo)();
  int (*initEntity)();
  int (*beforeRegister)();
  CeMsgHandlerEntry* handlers;
  SkSensorSigFn sigUsr1;
  SkSensorSigFn sigUsr2;
};

// Fail-file reasons of the frame's steps.
extern const char* const kBlkFailVersion;    // "Loading Version Infomation Fail"
extern const char* const kBlkFailLogOpen;    // "Log Open Fail"
extern const char* const kBlkFailSwcInit;    // "SWC Init Fail"
extern const char* const kBlkFailSysBlk;     // "Init System Block Infomation Fail"
extern const char* const kBlkFailEntity;     // "init Entity Fail"
extern const char* const kBlkFailRegister;   // "Register Message Handler Fail"
extern const char* const kBlkFailAuthMult;   // "Authentication Multiplier Refused" (": " and the cause follow)

// Runs the steps above; the process's exit status (in this system the loop
// never returns: a HUP, INT or TERM ends the process from the loop).
int blkProgramMain(const BlkProgram& prog, int argc, char** argv);
// The program blkProgramMain runs (null before).
const BlkProgram* blkProgram();
// The instance number of the command line (-1 before step 2).
int blkProgramInstance();

// ---- the process entity ---------------------------------------------------
// Queue length, pool time-to-live, buffer length and grow size of the
// entity of every block program.
constexpr uint32_t kBlkQueueLen = 128000;
constexpr uint16_t kBlkPoolTtl = 3;
constexpr uint32_t kBlkBuffLen = 40080;
constexpr uint32_t kBlkGrowSize = 2048;

// Makes the process entity (SWC_myEntId, SWC_mySysId and the values above),
// sets its two callbacks and opens its servers on "localhost" and on the own
// system name, both at the own port (no retry, SWC_IPvMode). A failed server
// logs localhostFail (%d port) or sysNameFail (%s system name, %d port) at
// LOG_CRIT: null. The entity lives for the process; blkEntity() returns it.
CeEntity* blkEntityInit(CeStateChangedFn stateCb, CeUnknownMsgFn unknownCb, const char* localhostFail,
                        const char* sysNameFail);
CeEntity* blkEntity();

// ---- sending -------------------------------------------------------------
// Sends one block message on conn: header cleared, bodyLen len, msgId, src
// the own entity id (SWC_myEntId), dest the connection's remote entity id,
// then len bytes of body. 1 written or queued; 0 when conn is null, body is
// null with len not 0, len is negative or above the send buffer's body, or
// CeConn::send refuses (errno then tells why, when the socket failed). The
// callers log their own lines. Loop thread only (one shared buffer).
int blkSendMsg(CeConn* conn, uint32_t msgId, const void* body, int len);
// Why a send on conn failed, for the caller's line: no connection, not
// connected, the socket's error err (errno after the send), or, when the
// connection refused it without one (its queue full, too long), "not sent".
// Never the text of errno 0 ("Success").
const char* blkSendFailure(const CeConn* conn, int err);
// OAMS_nfLongTimeProcessing with the 32-bit flag (1 a long operation
// starts, 0 it ends) to the process manager on conn, with the log lines of
// SendLongTimeProcToPlsmb: INF "[SendLongTimeProcToPlsmb] Flag[%d]", then MAJ
// "... PLSMB Conn is NULL" or "... Message Send Fail", or INF "... SUCCESS".
// infoLevel replaces INF, noConnLevel the level of the missing connection.
// 1 sent, else 0.
int blkSendLongTimeProc(CeConn* conn, int flag, uint32_t infoLevel = LOG_INFO, uint32_t noConnLevel = LOG_MAJ);

// ---- handlers and log lines shared by the programs -----------------------
// OAMS_rqSwVer handler: the running program's version reply (its swVer).
void blkProcSwVer(CeMsg* msg, CeEntity* entity, CeConn* conn);

// "<prefix> Unknown Msg received [msgID = 0x%x][src = 0x%x][dest = 0x%x]
// [param1 = %d][param2 = %d][bodyLen = %d][peerSys = %s(%d)][peerBlk =
// %s(%d)][peerAddr = %s]" (one line) with the header's words, the
// connection's remote system name and id, the name and id of the block id in
// bits 8-23 of its remote entity id, and its peer address. The message is
// not touched.
void blkLogUnknownMsg(uint32_t level, const char* prefix, const CeMsg* msg, const CeConn* conn);
