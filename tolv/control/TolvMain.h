// The frame of the line process: its local blocks, the handler table, the
// start-up steps and the senders towards the local blocks. Only the control
// code includes this (the card drivers see control/Tolv.h alone).
#pragma once
#include <cstdint>

#include "control/Tolv.h"
#include "messaging/CeMsg.h"
#include "program/BlkTable.h"

class CeEntity;
class CeConn;
class SkSensorSig;

// ---------------------------------------------------------------- blocks
// Index of a block in TolvBlockNames and BlkTable.
enum TolvBlkIndex : uint32_t {
  TOLV_BLK_ATOLV = 0,   // this process
  TOLV_BLK_ACFGB = 1,   // configuration block: configuration and alarm messages
  TOLV_BLK_ACALLB = 2,  // call-control block: line events
  TOLV_BLK_ADSPB = 3,   // DSP block: DSP commands
  TOLV_BLK_APMB = 4,    // process manager (never asked for a connection)
};
constexpr int kTolvBlkCount = 5;
extern const char* const TolvBlockNames[kTolvBlkCount];  // "ATOLV", "ACFGB", "ACALLB", "ADSPB", "APMB"
// The five local blocks: the map's record and the connection while it is
// connected (NULL otherwise). Only the state callback writes conn.
extern BlkTableEntry BlkTable[kTolvBlkCount];

// Block message ids of the line process.
constexpr uint32_t TOLV_rqMsg = 0x06060001;            // line message to the line process
constexpr uint32_t TOLV_rqMsg_FromAPISB = 0x06060002;  // DSP reply to the line process
constexpr uint32_t CFGB_rqMsg = 0x06010001;            // line message to the configuration block
constexpr uint32_t CALLB_rqMsg = 0x06020001;           // line message to the call-control block
constexpr uint32_t DSPB_rqMsg = 0x06050002;            // DSP command to the DSP block

// ---------------------------------------------------------------- frame
namespace ATolvMain {
// The program: the shared start-up frame with the line process's names,
// texts, tables and handlers; the process's exit status.
int main(int argc, char** argv);
// Messages without a handler row: logged at LOG_DEB0 and dropped.
void ceEntityHandleUnknownMsg(CeMsg* msg, CeEntity* entity, CeConn* conn);
}  // namespace ATolvMain

int initSysBlkInfo();
int initEntity();
void ceEntityStateChanged(CeEntity* entity, CeConn* conn, int state);
// Handlers of the handler table.
void cb_nfStartup(CeMsg* msg, CeEntity* entity, CeConn* conn);
void procSwVer(CeMsg* msg, CeEntity* entity, CeConn* conn);
void cb_rqMsgRelay(CeMsg* msg, CeEntity* entity, CeConn* conn);
void cb_nfIpcStatus(CeMsg* msg, CeEntity* entity, CeConn* conn);  // in no table
void cb_APISMsgRx(CeMsg* msg, CeEntity* entity, CeConn* conn);
void cb_rqTOLVMsgRx(CeMsg* msg, CeEntity* entity, CeConn* conn);
// The receive dispatcher of one line message of len bytes (a TfiMsgHead and
// its payload), from TOLV_rqMsg or carried in IPCS_rqMsgRelay.
void cb_rqTOLVMsg(const uint8_t* msg, uint32_t len);
// Board bring-up, run once by the first start-up notification after the
// connections are asked for.
void ModuleInit();
void cbSigUsr1(SkSensorSig* sensor);
void cbSigUsr2(SkSensorSig* sensor);
// The handler table (every row of the line process, ended by a null row).
extern CeMsgHandlerEntry TolvMsgHandlerTable[];

// 1 when entries 1..4 of BlkTable are all connected.
int AllBlocksConnected();
// The one way the line process sends a block message to a local block:
// index 0..4 of BlkTable, len bytes of body (may be null with len 0). 1
// sent or queued, 0 not (logged).
int sendMsgtoBlk(uint32_t index, const void* body, int len, uint32_t msgId);
// A relay request to a block dst on another board through conn (the local
// IPC process). 1 or 0.
int sendMsgtoExt(CeConn* conn, const void* body, int len, uint32_t msgId, uint32_t dst);
// OAMS_nfLongTimeProcessing {flag} to the process manager. 1 or 0.
int SendLongTimeProcToPlsmb(int flag);
