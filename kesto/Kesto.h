// Kesto, the inter-board IPC process (block AKESTO): its process-wide data
// (the link table, the configuration of IPC_CONFIG.ini, the block and
// entity ids the relay translates), its start-up on the shared frame, its
// local blocks, and the timers that drive every inter-board link.
//
// One record of g_KestLinkInfo per inter-board link; its index is the link
// number: 1..6 the ECU boards, 7..10 the PRU boards, 11 the VPU, 13 the
// VPU2, 12 the NPU's own link to the CMU; on a sub-board record 0 carries
// the outgoing relays. The board is the NPU (the hub) when its system type
// is 1 or 100 (kestoIsNpu), a sub-board otherwise.
//
// Every per-link timer runs on the one delta-list table g_KestTm and
// carries the link number as its 4-byte message, so the callback finds the
// record by index (a message that names no record ends the timer).
//
// Everything here runs on the event-loop thread; nothing is locked.
#pragma once
#include <cstdint>

#include "messaging/CeEntity.h"
#include "messaging/CeMsg.h"
#include "program/BlkProgram.h"
#include "program/BlkTable.h"
#include "program/IpcMsg.h"
#include "transport/SkPTm.h"
#include "transport/SkTm.h"

struct SkTCPConn;
class SkTCPEntity;
class SkTCPMsg;
class SkSensorSig;

// ---- links -------------------------------------------------------------
constexpr int KEST_MAX_LINK = 14;
constexpr int KEST_LINK_CMU = 12;  // the NPU's link to the CMU

// The three timer slots of a link, and the user value of the print cycle.
constexpr int KEST_TIMER_IDX_LINK_SETUP = 0;  // cyclic, 1 s: connect the link
constexpr int KEST_TIMER_IDX_LINK_INIT = 1;   // one-shot: link-init time-out, disconnects
constexpr int KEST_TIMER_IDX_LINK_CHECK = 2;  // cyclic, 1 s: heartbeat and supervision
constexpr int KEST_TIMER_IDX_MAX = 3;
constexpr int KEST_GTIMER_IDX_PRINT_STAT = 3;

// linkInfo::connected.
constexpr uint8_t KEST_LINK_NO_CONN = 255;  // no TCP connection
constexpr uint8_t KEST_LINK_TCP_UP = 0;     // TCP connected, link not initialised
constexpr uint8_t KEST_LINK_UP = 1;         // link initialised

constexpr uint32_t KEST_SEQ_TX_START = 1000;  // seq_tx after a reset (NPU: link 12 only; others 0)
constexpr int kKestPeerIpLen = 64;

struct linkInfo {
  int32_t link_num;      // equal to the record's index
  int32_t systemType;    // NPU: the peer's system type (-1 unknown, 200 on link 12); sub-board: its own
  uint8_t connected;     // KEST_LINK_NO_CONN, KEST_LINK_TCP_UP, KEST_LINK_UP
  SkTCPConn* tcp_conn;   // the link's TCP connection, null when none
  SkTCPConn* tcp_conn_fo;  // failover connection (nothing gives it one)
  char peer_ip[kKestPeerIpLen];  // dotted peer address of the last link-up
  int32_t init_dead;     // setup rounds still skipped before the next connect
  int32_t timer_id[KEST_TIMER_IDX_MAX];  // SkTm ids; only an id above 0 is a running timer
  uint32_t seq_tx;       // last sequence number sent
  uint32_t seq_rx;       // last sequence number received
  uint32_t seq_rx_old;   // the one received before seq_rx
  uint32_t seq_rx_check; // seq_rx as the previous link-check tick saw it
  uint32_t seq_rx_fail_cnt;  // link-check ticks in a row without a new seq_rx
  int32_t fd;            // socket of tcp_conn, -1 for none
  uint8_t told_up;       // the local blocks were told the link is up: its loss is told only then
};

// The values of /GW/config/IPC_CONFIG.ini.
struct KestConfig {
  int32_t LINK_KEEP_ALIVE;     // [LINK], default 1: read and printed only
  uint32_t LINK_WARN_TIME;     // [LINK], default 15: ticks without news from which each tick warns
  uint32_t LINK_DEAD_TIME;     // [LINK], default 30: ticks without news after which the link is cut
  int32_t LINK_INIT_DEAD;      // [LINK], default 10: setup rounds skipped after a link loss
  int32_t LINK_INIT_TOUT;      // [LINK], default 3: link-init and unbound-connection time-out (s)
  int32_t KEST_PRINT_STAT_INT; // [KEST], default 1800: seconds between link-table printouts (NPU)
};

extern linkInfo g_KestLinkInfo[KEST_MAX_LINK];
extern KestConfig g_KestConfig;

// Block and entity ids of the system map (instance 0), 0 for a block the map
// does not have. A block id is bits 8..23 of an entity id.
extern int32_t g_KestNkestoBlkId;     // NKESTO, the NPU's IPC block
extern int32_t g_KestGwBlkId[4];      // CFGB, SIPB, CALLB, GPMB
extern uint32_t g_KestLocalEntId[4];  // ACFGB, ASIPB, ACALLB, APMB (same order)
extern uint32_t g_KestGwEntOf[4];     // CFGB, SIPB, CALLB, GPMB: whole ids, instance 0
extern uint32_t g_KestGwEntId[5];     // GTOLV, GMGIB, P1PRIB, GPMB, GKESTO
extern uint32_t g_KestRandSeed;       // state of kestoNextRandom, 0 at start

// ---- the board ---------------------------------------------------------
extern int32_t g_MySystemType;  // own system id when not 0
extern int32_t g_MyLinkType;    // cmUtilGetLinkType of the own system id
int kestoIsNpu();               // 1 for system type 1 or 100

// ---- local blocks ------------------------------------------------------
enum KestBlkIdx {
  KEST_BLK_AKESTO = 0,  // the own block: its entity id is the connection rule's threshold
  KEST_BLK_APMB = 1,    // process manager: never asked for
  KEST_BLK_ACFGB = 2,
  KEST_BLK_ACALLB = 3,
  KEST_BLK_AQUORB = 4,
  KEST_BLK_ATOLV = 5,
  KEST_BLK_AMGIB = 6,
  KEST_BLK_ABRIB = 7,
  KEST_BLK_AVMAAB = 8,
  KEST_BLK_COUNT = 9,
};
extern BlkTableEntry BlkTable[KEST_BLK_COUNT];
extern const char* const kKestBlkNames[KEST_BLK_COUNT];

extern char NpuHostName[32];  // host of system id 1
extern char CmuHostName[32];  // host of system id 200
extern CeMsgBuf* g_KestSendBuf;  // the send buffer of the link receive side
extern SkTmNode* g_KestTm;       // the delta-list table of every link timer
extern int32_t g_PlovexMode;     // 1: the links' fault-injection test mode is on
extern SkPTmEntity* g_pPLOVEXTmEntity;  // 100 ms timers of the test mode's delays

// OAM messages the NPU forwards to the other boards.
constexpr uint32_t OAMS_rqRequestReboot = 0x0100000b;
constexpr uint32_t OAMS_nfNpuRestart = 0x03000014;
constexpr uint32_t OAMS_nfTimeChange = 0x03000009;
constexpr uint32_t OAMS_setLogLevel = 0x03000020;
constexpr uint32_t OAMS_setServiceStatus = 0x03000022;

// ---- data (KestoData.cpp) ------------------------------------------------
int kestoDataInit();
// Reads IPC_CONFIG.ini into g_KestConfig; a key that cannot be read takes
// its default, a value read is used as it is (0 and negatives too). 1.
int kestoUtilReadConfig();
// null: initialises all 14 records; a record: the reset of a link loss. 1.
int kestoLinkInfoInit(linkInfo* record);
int kestoNextRandom();  // 0..32767
int kestoUtilGetConnFd(linkInfo* record);
SkTCPConn* kestoUtilGetTcpConnFailover(linkInfo* record);
int kestoUtilSetLinkFailover(linkInfo* record);
// The socket of a transport connection, -1 for none.
int kestoConnFd(const SkTCPConn* conn);

// ---- start-up and local blocks (KestoMain.cpp) ----------------------------
extern const BlkProgram kKestoProgram;
extern CeMsgHandlerEntry g_KestMsgHandlerTable[];
int kestoMain(int argc, char** argv);
int initSysBlkInfo();
int initEntity();
int initTimer();
// The frame's step between the entity and the handler table: data, timers
// and the send buffer.
int kestoBeforeRegister();
void cb_nfStartup(CeMsg* msg, CeEntity* entity, CeConn* conn);
void ceEntityStateChanged(CeEntity* entity, CeConn* conn, int state);
void ceEntityHandleUnknownMsg(CeMsg* msg, CeEntity* entity, CeConn* conn);
void procSwVer(CeMsg* msg, CeEntity* entity, CeConn* conn);
void cbSigUsr1(SkSensorSig* sensor);
void cbSigUsr2(SkSensorSig* sensor);
// The test-mode decision of the start-up notification: /tmp/PLOVEX.ini
// switches the mode on only when it is a trusted file (a regular file of
// the process's user that group and others cannot write). 1 on, 0 off.
int kestoPlovexDecide();

// ---- messages to the local blocks (KestoLocal.cpp) ------------------------
// A block message {len bytes of data as msgId} to BlkTable entry index. 1
// accepted by CeConn::send, else 0 (logged).
int sendMsgtoBlk(int index, const void* data, int len, uint32_t msgId);
// IPCS_nfIpcStatus {status, link, peer address} to BlkTable entry block.
int kestoUtilSendKestoLinkStatusToBlk(int block, int status, int link);
// OAMS_nfLongTimeProcessing {flag: 1 a long operation starts, 0 it ends} to
// the process manager (APMB). 1 sent, else 0 (logged).
int SendLongTimeProcToPlsmb(int flag);

// ---- timers and printouts (KestoTimer.cpp, KestoPrint.cpp) -----------------
int kestoTimerInit();                // every slot -1, then the print cycle
int kestoTimerInit(linkInfo* link);  // the link's slots -1
int kestoTimerStart(linkInfo* link, int idx, int seconds);
int kestoTimerCancel(linkInfo* link, int idx);
int kestoTimerCancelAll(linkInfo* link, int keepSetup);
int kestoTimerCallback(int idx, void* msg, int msgSize);
int kestoTimerCallbackPrintStat(int userValue, void* msg, int msgSize);
void kestoUtilPrintKestConfig();
void kestoUtilPrintKestLinkInfo();
void kestoUtilPrintKestNPULinkInfo();

// What the link timers do. The per-link timer callback calls these, so
// that tests can record the actions; by default they are kestoTcpConnect,
// kestoTcpDisconnect and kestoUtilSendHeartbeatToPeerNode.
struct KestoLinkActions {
  int (*connect)(linkInfo* link);    // setup timer, every second
  int (*disconnect)(linkInfo* link); // init time-out, and a dead link
  int (*heartbeat)(linkInfo* link);  // link check, every second
};
extern KestoLinkActions g_KestLinkActions;

// ---- the inter-board transport (KestoTcp.cpp) ------------------------------
// One frame on a link: a KestoMsgHead (big-endian on the wire, host order
// once received) and len body bytes (at most kKestoMaxBodyLen).
struct KestoMsg {
  KestoMsgHead head;
  char body[1];  // len bytes follow the header
};

extern SkTCPEntity* g_KestTcpEntity;

constexpr uint16_t kKestCmuPortDefault = 9096;  // GW_CMU_PORT overrides it
constexpr int kKestLinkInitToutDefault = 3;     // LINK_INIT_TOUT below 1 uses it
constexpr int kKestMaxUnbound = 30;             // accepted connections without a link at once
constexpr int kKestMaxUnboundPerAddr = 4;       // of them from one address
constexpr uint32_t kKestCmuHeartbeatDst = 0x64001000;  // the CMU's IPC block

// The collision alarm the NPU sends ACFGB when a second connection claims
// a bound link.
constexpr uint32_t IPC_LINK_COLLISION = 83030003;
constexpr uint32_t kKestCollisionAlarmMsgId = 0x06020001;
constexpr int kKestCollisionTextLen = 160;
#pragma pack(push, 1)
struct LinkCollisionAlarm {
  uint32_t alarm;     // IPC_LINK_COLLISION
  uint32_t word1;     // 1
  uint32_t word2;     // 2
  uint32_t link_num;  // the link claimed
  char text[kKestCollisionTextLen];  // "LINK COLLISION : LINK[n], IP[a.b.c.d]"
};
#pragma pack(pop)
constexpr uint32_t kLinkCollisionAlarmLen = 176;
static_assert(sizeof(LinkCollisionAlarm) == kLinkCollisionAlarmLen, "LinkCollisionAlarm is 176 bytes");

// The TCP entity, its listener (GW_KESTO_LINK_ADDR, default any address, at
// AKESTO's port + 1) and the setup timers, from the start-up notification.
// A listener whose port is held (by another user, say) is tried again every
// few seconds until it opens: the failure is logged (CRIT, naming the
// holder's uid where the socket tables tell) and filed in the fail file,
// and its opening is logged once with the count of tries.
int kestoTcpInit();
// The setup timer's connect rules: a sub-board connects record 0 to the
// NPU, the NPU record 12 to the CMU. Always 1.
int kestoTcpConnect(linkInfo* link);
// Body-length callback: the header to host order in place, its len.
int kestoTcpHeadHandler(char* head);
// One complete frame (header in host order) on a connection.
void kestoTcpMsgHandler(SkTCPEntity* entity, SkTCPConn* conn, SkTCPMsg* msg);
void kestoTcpHandleStateChanged(SkTCPEntity* entity, SkTCPConn* conn, int state);
// Sends a whole KestoMsg (host order, total length len) on the link: new
// seq, header to network order in place. 1 sent or queued (or held back
// by the test mode's delay), 0 not.
int kestoUtilSendMsgToKestLink(linkInfo* link, KestoMsg* msg, int len, int force);
// The write of a frame on a chosen connection (null: nothing sent): the
// link's next seq, header to network order in place, mSend, then fn's
// success line at okLevel or its error line, which says why (the socket's
// error, a full outgoing queue, no connection) and is rate limited. 1 sent
// or queued.
int kestoLinkWrite(linkInfo* link, SkTCPConn* conn, const char* which, KestoMsg* msg, int len, const char* fn,
                   uint32_t okLevel);
// The hard close of a link's connection, then the link down.
int kestoTcpDisconnect(linkInfo* link);
// The link record whose tcp_conn is conn, or null with the "not found"
// warning through limit (the connection's, null: none) and the line's one
// site limit.
linkInfo* kestoUtilFindLinkInfo(SkTCPConn* conn, ULogLimitSet* limit = nullptr);
int kestoUtilSetSocketTos(int fd, int tos);
// The CMU's port (GW_CMU_PORT, else 9096).
uint16_t kestoCmuPort();
// Accepted connections that no link-init has bound yet.
int kestoUnboundCount();

// ---- link state (KestoLink.cpp) ----------------------------------------------
int kestoUtilProcLinkStateChanged(linkInfo* link, int up);
int kestoUtilProcLinkInit(linkInfo* link, const KestoMsgHead* head);
int kestoUtilSendLinkInitToPeerNode(linkInfo* link);
int kestoUtilSendHeartbeatToPeerNode(linkInfo* link);
int kestoUtilStartLinkCheck(linkInfo* link);
int kestoUtilSendRestartToPMB();
// The NPU's destination for a record's peer (0: none, logged).
uint32_t kestoPeerDst(const linkInfo* link);
// Receive routing of one frame: sequence bookkeeping, link control for the
// own IPC block, then the delivery of everything else (kestoUtilRouteRxMsg).
int kestoUtilProcKestLinkRxMsg(linkInfo* link, KestoMsg* msg, int len, SkTCPConn* conn);
// Delivery of a received frame that is not link control; 1 consumed.
int kestoUtilRouteRxMsg(linkInfo* link, KestoMsg* msg, int len, SkTCPConn* conn);
// The own link number 1..14 and the board numbers of ecu_info / pru_info.
int getLinkNum();
int getEcuNum();
int getPruNum();

// ---- relay and test mode -------------------------------------------------
// Handler of IPCS_rqMsgRelay: a local block's message for another board,
// taken only when the header's src names the sending connection's block
// (or the gateway-level block it stands for); otherwise dropped (MAJ line).
void cb_rqIPCMsgRelay(CeMsg* msg, CeEntity* entity, CeConn* conn);
// The relay entry's send of a frame (host order) on its link: the
// connection by the link state (tcp_conn when up, else tcp_conn_fo), the
// seq used either way, then the dump (its length line through limit). 1 sent.
int kestoRelaySend(linkInfo* link, KestoMsg* msg, int total, const char* fn, ULogLimitSet* limit = nullptr);
// Handler of the OAM messages the NPU forwards to the other boards (and a
// sub-board to the NPU): taken only on the connection of the board's APMB
// or ACFGB, and sent in the name of that connection's entity.
void sendToSubBoard(CeMsg* msg, CeEntity* entity, CeConn* conn);
// ---- the links' fault-injection test mode (KestoPlovex.cpp) -----------------
// While g_PlovexMode is 1, the link send, the relay entry and the read
// callback draw a number 0..100 per message: below the rate of sent
// (IPC_TX_ERR) or received (IPC_RX_ERR) messages the message is dropped;
// otherwise an IPC_DELAY of 1..100 holds it back that many 100 ms ticks.
// The values come from the [IPC] section of /tmp/PLOVEX.ini, read again
// every second (a file that fails the trusted-file test counts as missing).
extern int32_t g_PlovexTxErr;
extern int32_t g_PlovexRxErr;
extern int32_t g_PlovexDelay;
enum KestoPlovexPlace {
  KEST_PLOVEX_LINK_SEND = 0,  // kestoUtilSendMsgToKestLink
  KEST_PLOVEX_RELAY = 1,      // cb_rqIPCMsgRelay
  KEST_PLOVEX_READ = 2,       // kestoTcpMsgHandler
};
// The re-read of the three values, every second; 1.
int cbCheckPlovexIni(int userValue, void* msg, int msgSize);
// The test step of one place for a message (host order, total length len):
// 0 when it goes on at once; 1 when the mode took it (dropped, lost or held
// back), with *rc the place's result (1 held back, 0 otherwise). failover:
// the link send chose tcp_conn_fo; conn: the read callback's connection.
int kestoPlovexStep(int place, const char* fn, linkInfo* link, const KestoMsg* msg, int len, int failover,
                    const SkTCPConn* conn, int* rc);
// The one-shot timers of the held-back messages; 0.
int PLOVEXTxManageMsgTimer(SkPTmInfo* info);
int PLOVEXTxCallMsgTimer(SkPTmInfo* info);
int PLOVEXRxMsgTimer(SkPTmInfo* info);
// The block of the peer's board type for a gateway-level destination (the
// NPU's outgoing relays and fan-out); 1 when it changed.
int SetDstBlk(linkInfo* link, uint32_t* dst);
int getPeerSysType(const linkInfo* link);
constexpr uint32_t kKestFanOutFrameLen = 1024;  // header and at most 1000 body bytes
constexpr uint32_t kKestDumpMax = 1024;         // longer frames dump only their length
constexpr uint32_t kKestBlkMsgMax = 40080;      // a block message with its 48-byte header
// A block message {len bytes as msgId} from this block on conn, through the
// shared send buffer. 1 accepted.
int kestoUtilSendMsgToEntity(CeConn* conn, uint32_t msgId, const void* body, int len);
int kestoUtilSendMsgToBlock(int block, uint32_t msgId, const void* body, int len);
// The relay dump of one frame of total length len (body bytes as hex, the
// secret fields of a message msgId masked: containers/GenSecretMask.h); the
// line of a frame too long to dump goes through limit (null: none), the
// limit of the connection the frame came on.
void dumpKestoMsg(int ok, const KestoMsg* msg, int len, uint32_t src, uint32_t dst, uint32_t msgId,
                  ULogLimitSet* limit = nullptr);
void kestoUtilPutU16(uint16_t value, unsigned char* bytes);
uint16_t kestoUtilGetU16(const unsigned char* bytes);
int kestoUtilGetBlkIndex(uint32_t entId);  // 1..8, 9 for none
// The first connection of the entity whose remote entity id has entId's
// block id and instance (the system id is ignored), or null.
CeConn* kestoUtilFindConnByBlk(CeEntity* entity, uint32_t entId);
int isValidHost(const char* name);
int kestoUtilSleepMs(int ms);  // 0, or the errno of a failed sleep
