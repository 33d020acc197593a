// Line messages of the line process: the head builder, the receive check and
// dispatcher with its handler table, the outgoing queues and senders, and
// the report builders towards the configuration block (ACFGB) and the
// call-control block (ACALLB).
//
// A line message is a TfiMsgHead (control/Tolv.h) and its payload; it
// travels as the body of TOLV_rqMsg (from ACFGB or ACALLB), inside
// IPCS_rqMsgRelay after the 24-byte relay header (from the own system's
// IPC process), and out as CFGB_rqMsg / CALLB_rqMsg.
//
// Everything here runs on the event-loop thread (console commands are run
// there too), so nothing takes a lock.
//
// ---- Adding a receive handler ------------------------------------------
// Every line message id the process knows has one row in TolvRxTable
// (TolvRxTable.cpp), with its trace name, its layout and its flags. A
// service plugs in by putting its handler into the row of its id:
//
//   {0x22, "SLI", SliMsgSrv, TOLV_RX_IN_SERVICE, SliLayout},
//
// and including its own header in TolvRxTable.cpp. A handler gets the
// message and its total length (bytes 4-5 of the head). Before it runs, the
// dispatcher has checked that the total length is within the block
// message's body, that the port is below LinePortCount and that the message
// holds the whole layout of its id and type (the row's layout function), so
// a handler may read any byte below the total length and nothing beyond.
// Index fields inside the payload (slot, entry counts, channels, port
// bytes) are the handler's to check against its own tables. A row whose
// handler is null traces the message and drops it. The console's fake
// messages go through TolvLineMsgCheck before they call a handler.
//
// ALI_PARAM is handled here; what it hands to the FXS and DSP services
// goes through TolvAliHooks (also in TolvRxTable.cpp): each service puts
// its function there.
#pragma once
#include <cstdint>

#include "control/Tolv.h"
#include "log/ULog.h"
#include "log/ULogLimit.h"

class CeConn;
struct SkPTmInfo;

// ---------------------------------------------------------------- message ids
// Received.
constexpr uint8_t TFI_RX_TSW = 0x20;
constexpr uint8_t TFI_RX_TONE = 0x21;
constexpr uint8_t TFI_RX_SLI = 0x22;
constexpr uint8_t TFI_RX_TRUNK = 0x23;
constexpr uint8_t TFI_RX_DTMF_SEND = 0x24;
constexpr uint8_t TFI_RX_DIALPULSE_SEND = 0x25;
constexpr uint8_t TFI_RX_TRK_DIAG = 0x26;
constexpr uint8_t TFI_RX_SLOT_STATUS_REQ = 0x60;
constexpr uint8_t TFI_RX_LINK_CHK_ACK = 0x61;
constexpr uint8_t TFI_RX_CARD_START = 0x62;
constexpr uint8_t TFI_RX_ALI_PARAM = 0x63;
constexpr uint8_t TFI_RX_RING_PARA = 0x64;
constexpr uint8_t TFI_RX_TONE_PARA = 0x65;
constexpr uint8_t TFI_RX_TRK_PORT_PARAM = 0x66;
constexpr uint8_t TFI_RX_SLI_PORT_PARAM = 0x67;
constexpr uint8_t TFI_RX_CALL_CLEAR = 0x69;
constexpr uint8_t TFI_RX_SET_REF_CLK = 0x6A;
constexpr uint8_t TFI_RX_PORT_LED = 0x6B;
constexpr uint8_t TFI_RX_FAN_SPEED = 0x6C;
constexpr uint8_t TFI_RX_SLOT_POWER_STS = 0x6D;
// Sent to the configuration block (the ones the queues treat apart).
constexpr uint8_t TFI_TX_SLOT_STATUS = 0x40;
constexpr uint8_t TFI_TX_LINK_CHECK = 0x41;  // sent again periodically: never queued
constexpr uint8_t TFI_TX_ALARM = 0x45;       // held until the link check is acknowledged
constexpr uint8_t TFI_TX_CABINET_STATUS = 0x49;  // periodic: never queued, never traced

// ---------------------------------------------------------------- head and ports
// Bytes 0-7 of a head: 0x7E, 0x80, port and length (big-endian), 0, 0.
// Bytes 8-11 are the caller's.
void MsgHeaderInit(uint8_t* buf, uint16_t port, uint16_t length);
// 1 when the first n bytes are all blanks (also for n 0), else 0.
int IsAllSpace(const char* buf, uint8_t n);
// Slot of a line port 0..15 (port / 4), and first line port of a slot.
extern const uint8_t PortSlotTable[kLinePortCount];
extern const uint8_t SlotFirstPort[kTolvSlotCount];

// ---------------------------------------------------------------- values
extern uint16_t StartPortNo;       // ALI_PARAM's start port (default 0x0A00); logged only
extern int CpuSlotCtlDelayMs;      // SLOT_STATUS_REQ: 10000, counted down by the 50 ms base timer
extern int CpuSlotCtlEnable;       // SLOT_STATUS_REQ: 1
extern uint8_t RxMsgTraceFlag;     // console trace of received line messages
extern uint8_t TxMsgTraceFlag;     // console trace of sent line messages
extern uint8_t CidRxTraceFlag;     // console lines of the caller-ID report
constexpr int kMsgHexTextLen = 2048;
extern char MsgHexText[kMsgHexTextLen];  // " %02X" per traced byte (receive and send traces)
constexpr uint32_t kMsgTraceMax = 99;    // bytes a trace shows at most
// Fills MsgHexText with the first min(n, 99) bytes of msg, then logs fmt
// (two %s: name, MsgHexText) at LOG_DEB0 and, when toConsole is set, writes
// the same line to the console. With LOG_DEB0 masked and toConsole clear it
// does nothing.
void MsgTrace(const char* fmt, const char* name, const uint8_t* msg, uint32_t n, uint8_t toConsole);

// The parameter records ALI_PARAM overwrites. Their services give them
// their defaults (the functions below) in their start-up defaults.
struct TolvSliMwParam {
  uint8_t mwType;     // 0 ring burst timed by the card, 1 lamp flashing
  uint32_t mwOnTime;  // ms (1000)
  uint32_t mwOffTime; // ms (1000)
};
struct TolvTrkTimerParam {
  uint32_t ringDetTime;    // ms (100)
  uint32_t noRingTime;     // ms (4000)
  uint32_t coDiscDetTime;  // ms (2000)
  uint32_t hookFlashTime;  // ms (500)
};
struct TolvDspToneDetParam {
  uint16_t busyOnTime;    // ms (500)
  uint16_t busyOffTime;   // ms (500)
  uint16_t nuCongOnTime;  // ms (250)
  uint16_t nuOffTime;     // ms (250)
  uint8_t busyMargin;     // percent (10)
  uint8_t nuCongMargin;   // percent (10)
};
extern TolvSliMwParam SliMwParam;
extern TolvTrkTimerParam TrkTimerParam;
extern TolvDspToneDetParam DspToneDetParam;
extern uint8_t DspEcEnable;  // echo canceller on (default 1)
extern uint8_t DspEcMode;    // 0 single-filter, 1 dual-filter (default 0)
TolvSliMwParam SliMwParamDefaults();
TolvTrkTimerParam TrkTimerParamDefaults();
TolvDspToneDetParam DspToneDetParamDefaults();
// StartPortNo, CpuSlotCtlDelayMs, CpuSlotCtlEnable and CidRxTraceFlag to
// their start-up values (the console's Rx/Tx trace switches stay).
void TolvMsgValuesSetDefaults();

// ---------------------------------------------------------------- receiving
// A handler of one line message: the message and its checked total length.
using TolvRxFn = void (*)(const uint8_t* msg, uint32_t len);
// The layout length a message of this id needs, from the bytes below len
// (a layout that depends on a payload byte returns that byte's index + 1
// when len does not reach it). Null: the 12-byte head alone.
using TolvRxLayoutFn = uint32_t (*)(const uint8_t* msg, uint32_t len);
enum TolvRxFlags : uint32_t {
  TOLV_RX_IN_SERVICE = 1,     // dropped silently unless the port's slot is in SERVICE
  TOLV_RX_SLOT_CTL_DELAY = 2, // after the handler: CpuSlotCtlDelayMs 10000, CpuSlotCtlEnable 1
};
struct TolvRxRow {
  uint8_t msgId;
  const char* name;  // the trace's name of the id
  TolvRxFn handler;  // null: no service takes it (traced, dropped)
  uint32_t flags;    // TolvRxFlags
  TolvRxLayoutFn layout;
};
// Every known id; the last row has a null name. Not const, so that tests
// can put their own handler into a row (and put the old one back).
extern TolvRxRow TolvRxTable[];
// The row of an id, or null.
TolvRxRow* TolvRxRowFind(uint8_t msgId);
// The handlers the dispatcher keeps: LINK_CHK_ACK sets LinkChkAckFlag;
// ALI_PARAM takes the board's line parameters (start port, country, PCM
// law, hook, message-waiting, echo canceller, tone detection and trunk
// timer values) and hands them on through TolvAliHooks.
void LinkChkAckMsgSrv(const uint8_t* msg, uint32_t len);
void AliParamMsgSrv(const uint8_t* msg, uint32_t len);

// What ALI_PARAM hands on to the services; a null entry is skipped (an
// absent DSP step counts as a success).
struct TolvAliParamHooks {
  // Selects the trunk coefficient table and the FXS coefficient image of a
  // country (CountryTablesSelect of the FXS slot service).
  void (*countryTablesSelect)(uint16_t countryCode);
  // Marks hookParamPending and mwChangePending on every port of every slot
  // that holds an FXS card (as many ports as SliPortCount gives, at most
  // the 4 the port table holds per slot), so that the port state machine
  // hands the new values to the card at its next idle step.
  void (*sliParamsPending)();
  // The DSP's call-progress cadence windows (mm_cp_set_country_code_params
  // of the DSP channel service); a negative result is a failure.
  int (*cpSetCountryParams)(uint16_t busyOn, uint16_t busyOff, uint16_t nuOn, uint16_t nuOff, uint8_t busyMargin,
                            uint8_t nuMargin);
};
extern TolvAliParamHooks TolvAliHooks;

// The length and port check of one received line message of bodyLen bytes
// (the dispatcher, the relay hand-off and the console's fake messages all
// use it). Refused, with a LOG_MIN line: bodyLen below the head, a total
// length above bodyLen, a port of LinePortCount or more ("port Number
// 0x%04X is wrong!"), a total length below the layout of its id and type.
// The checked total length, or 0.
uint32_t TolvLineMsgCheck(const uint8_t* msg, uint32_t bodyLen);

// Who may send what. TOLV_rqMsg only from ACFGB or ACALLB, DSP replies only
// from ADSPB (entity ids of BlkTable), relayed messages only from the own
// system's AKESTO in the system map.
enum TolvSender : uint32_t { TOLV_FROM_CFG_CALL = 0, TOLV_FROM_DSP = 1, TOLV_FROM_IPC = 2 };
// 1 when a peer of that entity id may send messages of that kind.
int TolvSenderAllowed(uint32_t remoteEntId, TolvSender from);
// The same for the connection a message came on; a refusal logs LOG_MIN
// "[<handler>] Msg 0x%08X from 0x%08X refused: not a permitted sender"
// through the connection's rate limit of that kind (CeConn::refuseMsg: a
// burst of lines, the rest counted and the count logged after the interval
// and when the connection ends).
int TolvSenderCheck(CeConn* conn, uint32_t msgId, TolvSender from, const char* handler);
// The connection whose message the entry handlers (cb_rqTOLVMsgRx,
// cb_APISMsgRx, cb_rqIPCMsgRelay) are dispatching, for the time of the
// dispatch: a malformed message (too short, a length above its body, a
// wrong port) and whatever a handler refuses in it (TOLV_RX_LOG) is then
// logged through the connection's rate limit, as the refusals of a
// connection are (CeConn::refuseMsg). Event-loop thread only.
class TolvRxFrom {
 public:
  explicit TolvRxFrom(CeConn* conn);
  ~TolvRxFrom();
  TolvRxFrom(const TolvRxFrom&) = delete;
  TolvRxFrom& operator=(const TolvRxFrom&) = delete;

 private:
  CeConn* saved_;
};
// 1 when a line of this level about a malformed or refused message is to
// be written now: as the rate limit of the connection being dispatched (if
// any) decides, then that of the line's site (may be null), which a block
// that connects again and again does not reset.
int TolvRxRefusalLogged(uint32_t level = LOG_MIN, ULogLimit* site = nullptr);
// A ULOG line (module APP) about the message being dispatched, through
// TolvRxRefusalLogged with a site of its own, named by its format: the
// handlers' refusals of what a peer sent.
#define TOLV_RX_LOG(level, format, ...)                                   \
  do {                                                                    \
    if (TolvRxRefusalLogged((level), ULOG_SITE("tolv refused: " format))) \
      ULOG((level), APP, format, ##__VA_ARGS__);                          \
  } while (0)
// The carried line message of a relay body (bodyLen bytes: the relay
// header, then the message) to the dispatcher; a body below 36 bytes is
// refused with a LOG_MIN line.
void TolvRelayMsgRx(const uint8_t* body, uint32_t bodyLen);

// ---------------------------------------------------------------- sending
constexpr uint32_t kMsgTxEntryLen = 512;  // longest line message SendMsg takes
constexpr uint32_t kMsgTxQueueLen = 1024;
constexpr uint32_t kAlarmTxQueueLen = 100;
constexpr uint32_t kDspMsgLen = 260;      // a DSP command record
constexpr uint32_t kDspTxQueueLen = 1024;

// A ring of N fixed entries; full when (head + 1) mod N == tail, so it
// holds N - 1 messages and never wraps onto a waiting one.
template <uint32_t N, uint32_t L>
struct TolvTxRing {
  uint8_t entry[N][L];
  uint32_t head = 0;  // next entry to write
  uint32_t tail = 0;  // next entry to send
  bool empty() const { return head == tail; }
  bool full() const { return (head + 1) % N == tail; }
  uint32_t count() const { return (head + N - tail) % N; }
  uint8_t* front() { return entry[tail]; }
  void pop() { tail = (tail + 1) % N; }
  void clear() { head = tail = 0; }
};

// The line message destinations: one queue each, drained apart, so that a
// lost block never holds back the other's messages.
enum TolvTxDest : uint32_t { TOLV_TX_CFGB = 0, TOLV_TX_CALLB = 1 };
constexpr int kTolvTxDestCount = 2;
extern TolvTxRing<kMsgTxQueueLen, kMsgTxEntryLen> MsgTxQueue[kTolvTxDestCount];
extern TolvTxRing<kAlarmTxQueueLen, kMsgTxEntryLen> AlarmTxQueue;  // alarms to ACFGB
extern TolvTxRing<kDspTxQueueLen, kDspMsgLen> DspTxQueue;
// Consecutive failed sends of the drain, and the pause it sets after more
// than 10 (a countdown of 100 runs); nothing holds the drain back for it.
extern uint32_t MsgTxFailCount;
extern uint8_t MsgTxPauseFlag;
extern uint32_t MsgTxPauseCount;
// The block-table sender the queues use (sendMsgtoBlk; tests put their own).
extern int (*TolvBlkSend)(uint32_t index, const void* body, int len, uint32_t msgId);
// MsgTxQueue and DspTxQueue emptied and the drain's failure state cleared
// (start-up defaults); the alarm queue keeps what it holds.
void TolvTxQueuesReset();

// Sends one line message (at most 512 bytes; bytes 2-3 are translated to
// the gateway-wide port in the caller's buffer) at once when nothing waits
// for its destination, else queues it; name is the builder's, for the trace.
void SendMsg(uint8_t* msg, const char* name);
// Sends one 260-byte DSP command record at once when nothing waits, else queues it.
void SendDspMsg(const uint8_t* record);
// The two 10 ms drains (periodic timer callbacks): 1 to stay attached.
int cbMsgTxSrv(SkPTmInfo* info);
int cbDspMsgTxSrv(SkPTmInfo* info);

// ---------------------------------------------------------------- reports
// Each builds one line message and hands it to SendMsg under its own name.
// A slot above 3 or a port above 3 is refused with a log line.
// To the call-control block.
void CallMsgSliHookOff(uint8_t slot, uint8_t port);
void CallMsgSliHookOn(uint8_t slot, uint8_t port);
void CallMsgSliHookFlash(uint8_t slot, uint8_t port);
void CallMsgSliDigit(uint8_t slot, uint8_t port, uint8_t digit);
void CallMsgSliLoopOpenEnd(uint8_t slot, uint8_t port);
void CallMsgTrkRingDetect(uint8_t slot, uint8_t port);
void CallMsgTrkNoRing(uint8_t slot, uint8_t port);
// The received caller ID of a trunk port; the texts are not NUL-terminated
// and are cut at 16 bytes. A reason is the byte given for an absent field.
void CallMsgTrkCid(uint8_t slot, uint8_t port, uint8_t dateValid, uint8_t dateLen, const uint8_t* date,
                   uint8_t numberValid, uint8_t numberLen, const uint8_t* number, uint8_t numberReason,
                   uint8_t nameValid, uint8_t nameLen, const uint8_t* name, uint8_t nameReason);
void CallMsgTrkBusytoneDet(uint8_t slot, uint8_t port);
void CallMsgTrkNutoneDet(uint8_t slot, uint8_t port);
void CallMsgTrkDTMFDet(uint8_t slot, uint8_t port, uint8_t digit);
void CallMsgTrkPrs(uint8_t slot, uint8_t port);
void CallMsgTrkLoopOpen(uint8_t slot, uint8_t port);
void CallMsgTrkLoopRespAck(uint8_t slot, uint8_t port);
void CallMsgTrkLoopRespNack(uint8_t slot, uint8_t port);
void CallMsgTrkLoopRespCollision(uint8_t slot, uint8_t port);
void CallMsgTrkDiagRespAck(uint8_t slot, uint8_t port);
void CallMsgTrkDiagRespNack(uint8_t slot, uint8_t port);
void CallMsgTrkDiagRespCollision(uint8_t slot, uint8_t port);
void CallMsgTrkHookFlashEnd(uint8_t slot, uint8_t port);
void CallMsgDtmfSendEnd(uint8_t slot, uint8_t port);
void CallMsgTrkDialPulseEnd(uint8_t slot, uint8_t port);
// To the configuration block.
void CfgMsgSlotStatusResp();
void CfgMsgLinkCheck();
void CfgMsgTolvBootUp();  // with the first line of /GW/version.ini
extern uint8_t PcbVersion;  // board versions for the boot-up report (read at bring-up)
extern uint8_t PldVersion;
void CgfMsgCardIn(uint8_t slot, uint8_t cardId);
void CfgMsgCardOut(uint8_t slot);
void CfgMsgInitSuccess(uint8_t slot);
void CfgMsgInitFail(uint8_t slot);
void CgfMsgCabinetBlock();
void CfgMsg40Fxs1stHalfServiceBlock();
void CfgMsg40Fxs1stHalfServiceRecovered();
void CfgMsg40Fxs2ndHalfServiceBlock();
void CfgMsg40Fxs2ndHalfServiceRecovered();
void CfgMsgCabinetStatus(int8_t temperature, uint16_t fan1, uint16_t fan2, uint16_t fan3);
// Alarms (id 0x45): the texts are NUL-terminated, at most 255 characters.
void CfgMsgFanErrAlarm();
void CfgMsgFanErrAlarmEnd();
void CfgMsgCritTempAlarm();
void CfgMsgPower1ErrAlarm();
void CfgMsgPower1Recovered();
void CfgMsgPower2ErrAlarm();
void CfgMsgPower2Recovered();
void CfgMsgPowerCutAlarm(const char* text);
void CfgMsgCardErrDetect(uint8_t slot, const char* text);
void CfgMsgCardRecovered(uint8_t slot);
void CfgMsgCardRecoveryFail(uint8_t slot);
void CfgMsgTempSensorErrAlarm();
void CfgMsgHighTempAlarm();
void CfgMsgHighTempAlarmEnd();
