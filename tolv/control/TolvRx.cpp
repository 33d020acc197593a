// Messages the line process receives from the local blocks: the check and
// dispatch of line messages (TOLV_rqMsg, and relayed ones), the handlers
// the dispatcher keeps itself (LINK_CHK_ACK, ALI_PARAM), the sender check,
// and the DSP replies' entry.
#include <cstdio>
#include <cstring>

#include "control/CliSrv.h"
#include "control/DspChannel.h"
#include "control/TolvMain.h"
#include "control/TolvMsg.h"
#include "log/CmFuncTrace.h"
#include "log/ULog.h"
#include "log/USwc.h"
#include "messaging/CeConn.h"
#include "messaging/CeMsg.h"
#include "program/IpcMsg.h"

// Takes messages from the other blocks, decides whether sender and shape are acceptable, and runs
// the matching handler. Direct and relayed line messages meet in cb_rqTOLVMsg, which traces the
// message, has TolvLineMsgCheck validate it and then calls the handler of its TolvRxTable row; DSP
// records only pass the sender check. During a dispatch TolvRxFrom keeps the connection in
// gRxConn, so refusals deep in a handler still count against that connection's log limit.
// ALI_PARAM writes the parameter values defined here and then tells the services through
// TolvAliHooks.
const uint8_t PortSlotTable[kLinePortCount] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
// Must agree with PortSlotTable: port 6 lies in slot 1, whose first port is 4, so it is port 2 of
// that slot.
const uint8_t SlotFirstPort[kTolvSlotCount] = {0, 4, 8, 12};

uint16_t StartPortNo = 0x0A00;
int CpuSlotCtlDelayMs = 0;
int CpuSlotCtlEnable = 0;
uint8_t RxMsgTraceFlag = 0;
uint8_t TxMsgTraceFlag = 0;
uint8_t CidRxTraceFlag = 0;
// A trace needs at most 99 * 3 + 1 = 298 bytes of this. The buffer is shared, so its text lasts
// only until the next trace.
char MsgHexText[kMsgHexTextLen];

TolvSliMwParam SliMwParam = SliMwParamDefaults();
TolvTrkTimerParam TrkTimerParam = TrkTimerParamDefaults();
TolvDspToneDetParam DspToneDetParam = DspToneDetParamDefaults();
uint8_t DspEcEnable = 1;
uint8_t DspEcMode = 0;

TolvSliMwParam SliMwParamDefaults() { return TolvSliMwParam{0, 1000, 1000}; }
TolvTrkTimerParam TrkTimerParamDefaults() { return TolvTrkTimerParam{100, 4000, 2000, 500}; }
TolvDspToneDetParam DspToneDetParamDefaults() { return TolvDspToneDetParam{500, 500, 250, 250, 10, 10}; }

// The parameter records and the echo canceller values are not touched here; they keep what
// ALI_PARAM last set.
void TolvMsgValuesSetDefaults() {
  StartPortNo = 0x0A00;
  CpuSlotCtlDelayMs = 0;
  CpuSlotCtlEnable = 0;
  CidRxTraceFlag = 0;
}

void MsgHeaderInit(uint8_t* buf, uint16_t port, uint16_t length) {
  buf[0] = TFI_MSG_FLAG;
  buf[1] = TFI_SYS_FLAG;
  buf[2] = static_cast<uint8_t>(port >> 8);
  buf[3] = static_cast<uint8_t>(port);
  // High byte first: a length of 272 (0x0110) is stored below as 01 10.
  buf[4] = static_cast<uint8_t>(length >> 8);
  buf[5] = static_cast<uint8_t>(length);
  buf[6] = 0;
  buf[7] = 0;
}

int IsAllSpace(const char* buf, uint8_t n) {
  for (uint8_t i = 0; i < n; i++)
    if (buf[i] != ' ') return 0;
  // Length 0 ends here too, which is how CallMsgTrkCid comes to treat an empty number or name as
  // blank.
  return 1;
}

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Country index of ALI_PARAM to the telephone country code.
uint16_t countryOf(uint8_t index) {
  // Index 3 gives 44; an index past the table gives 82, the same as index 0, so an unknown country
  // is never an error.
  static const uint16_t kCodes[] = {82, 82, 1, 44, 39, 49, 82, 82, 61, 27};
  return index < sizeof(kCodes) / sizeof(kCodes[0]) ? kCodes[index] : 82;
}

}  // namespace

void MsgTrace(const char* fmt, const char* name, const uint8_t* msg, uint32_t n, uint8_t toConsole) {
  // Every message in and out passes here: with the debug level masked and
  // the console trace off there is no line to write, and nothing is formatted.
  if (!toConsole && !uLogOn(LOG_DEB0, APP)) return;
  // The limit also protects MsgHexText: every byte takes three characters in the loop below.
  if (n > kMsgTraceMax) n = kMsgTraceMax;
  static const char kHex[] = "0123456789ABCDEF";
  char* out = MsgHexText;
  for (uint32_t i = 0; i < n; i++, out += 3) {
    out[0] = ' ';
    out[1] = kHex[msg[i] >> 4];
    out[2] = kHex[msg[i] & 0x0F];
  }
  *out = '\0';
  ULOG(LOG_DEB0, APP, fmt, name, MsgHexText);
  if (toConsole) {
    std::snprintf(CliLineBuf, sizeof CliLineBuf, fmt, name, MsgHexText);
    CliSendLine(CliLineBuf);
  }
}

TolvRxRow* TolvRxRowFind(uint8_t msgId) {
  // The search stops only at the row with the null name, so that row must stay last. If an id
  // stood in two rows, the first would win.
  for (TolvRxRow* r = TolvRxTable; r->name != nullptr; r++)
    if (r->msgId == msgId) return r;
  return nullptr;
}

namespace {
// The connection being dispatched (TolvRxFrom), null outside a dispatch.
CeConn* gRxConn = nullptr;
}  // namespace

// The former connection is kept rather than assumed null, so a dispatch inside another one gives
// the outer its connection back, also on an early return.
TolvRxFrom::TolvRxFrom(CeConn* conn) : saved_(gRxConn) { gRxConn = conn; }
TolvRxFrom::~TolvRxFrom() { gRxConn = saved_; }

int TolvRxRefusalLogged(uint32_t level, ULogLimit* site) {
  return CeConn::refusalLogged(gRxConn, level, site);
}

uint32_t TolvLineMsgCheck(const uint8_t* msg, uint32_t bodyLen) {
  if (msg == nullptr || bodyLen < kTfiMsgHeadLen) {
    if (TolvRxRefusalLogged(LOG_MIN, ULOG_SITE("tolv line messages refused: short head")))
      ULOG(LOG_MIN, APP, "[cb_rqTOLVMsg] Msg too short for its head. bodyLen(%u)", msg ? bodyLen : 0);
    return 0;
  }
  // The head may be read only now that the body is known to hold all 12 bytes.
  const TfiMsgHead& head = *reinterpret_cast<const TfiMsgHead*>(msg);
  uint32_t len = tfiLen(head);
  // A length below the body's is accepted, and the bytes after it are ignored; 40 claimed in a
  // body of 36 is refused.
  if (len > bodyLen) {
    if (TolvRxRefusalLogged(LOG_MIN, ULOG_SITE("tolv line messages refused: length")))
      ULOG(LOG_MIN, APP, "[cb_rqTOLVMsg] Msg 0x%02X length(%u) exceeds bodyLen(%u)", head.msgId, len, bodyLen);
    return 0;
  }
  uint16_t port = tfiPort(head);
  // The dispatcher indexes PortSlotTable with this port and relies on this test, so LinePortCount
  // must not exceed the table's kLinePortCount entries.
  if (port >= LinePortCount) {
    if (TolvRxRefusalLogged(LOG_MIN, ULOG_SITE("tolv line messages refused: port")))
      ULOG(LOG_MIN, APP, "port Number 0x%04X is wrong!", port);
    return 0;
  }
  uint32_t need = kTfiMsgHeadLen;
  const TolvRxRow* row = TolvRxRowFind(head.msgId);
  // The layout function is called only when the length covers the head. With a length of 8, need
  // stays 12 and the message is refused below. An id without a row needs just the head.
  if (len >= kTfiMsgHeadLen && row != nullptr && row->layout != nullptr) need = row->layout(msg, len);
  if (len < need) {
    if (TolvRxRefusalLogged(LOG_MIN, ULOG_SITE("tolv line messages refused: layout")))
      ULOG(LOG_MIN, APP, "[cb_rqTOLVMsg] Msg 0x%02X type %u too short. length(%u) layout(%u)", head.msgId,
           head.msgType, len, need);
    return 0;
  }
  // At least 12 at this point, so 0 can only mean refused.
  return len;
}

void cb_rqTOLVMsgRx(CeMsg* msg, CeEntity*, CeConn* conn) {
  if (msg == nullptr) {
    ULOG(LOG_DEB2, APP, "%s No message received.", "cb_rqTOLVMsgRx");
    return;
  }
  // The sender is checked before the body is looked at, so a peer that is not permitted cannot
  // reach the trace or a handler.
  if (!TolvSenderCheck(conn, msg->head.msgId, TOLV_FROM_CFG_CALL, "cb_rqTOLVMsgRx")) return;
  TolvRxFrom from(conn);
  cb_rqTOLVMsg(reinterpret_cast<const uint8_t*>(msg->body), msg->body ? msg->head.bodyLen : 0);
}

void cb_rqTOLVMsg(const uint8_t* msg, uint32_t bodyLen) {
  CM_FUNC_TRACE();
  if (msg == nullptr) bodyLen = 0;
  // The trace shows at most 99 bytes, and never more than the message or
  // the body holds.
  uint32_t n = bodyLen;
  const TolvRxRow* row = nullptr;
  if (bodyLen >= kTfiMsgHeadLen) {
    const TfiMsgHead& head = *reinterpret_cast<const TfiMsgHead*>(msg);
    // The trace comes before the check so that refused messages show up too; n therefore has to be
    // limited here, to the smaller of body and claimed length.
    if (tfiLen(head) < n) n = tfiLen(head);
    row = TolvRxRowFind(head.msgId);
  }
  MsgTrace("[MSG RX:%s]%s", row ? row->name : "", msg, n, RxMsgTraceFlag);
  uint32_t len = TolvLineMsgCheck(msg, bodyLen);
  // An unknown id can pass the check, as it has no layout to fail; it ends here, with the trace as
  // its only mark.
  if (len == 0 || row == nullptr) return;
  if (row->flags & TOLV_RX_IN_SERVICE) {
    uint8_t slot = PortSlotTable[tfiPort(*reinterpret_cast<const TfiMsgHead*>(msg))];
    // Leaving here also skips the slot control delay below.
    if (SlotCtl[slot].slotState != SLOT_SERVICE) return;
  }
  if (row->handler != nullptr)
    row->handler(msg, len);
  else
    ULOG(LOG_DEB2, APP, "[cb_rqTOLVMsg] no service takes %s (0x%02X)", row->name, row->msgId);
  // Applies as well when the row has no handler. At 50 ms a tick, 10000 takes 200 ticks to run
  // down.
  if (row->flags & TOLV_RX_SLOT_CTL_DELAY) {
    CpuSlotCtlDelayMs = 10000;
    CpuSlotCtlEnable = 1;
  }
}

void TolvRelayMsgRx(const uint8_t* body, uint32_t bodyLen) {
  if (body == nullptr || bodyLen < kKestoMsgHeadLen + kTfiMsgHeadLen) {
    if (TolvRxRefusalLogged(LOG_MIN, ULOG_SITE("tolv relays refused: length")))
      ULOG(LOG_MIN, APP, "[%s] relay body too short. bodyLen(%u)", "cb_rqIPCMsgRelay", body ? bodyLen : 0);
    return;
  }
  // Only the bytes after the relay header count as body: a relay of 40 bytes leaves 16, and the
  // inner length is checked against those.
  cb_rqTOLVMsg(body + kKestoMsgHeadLen, bodyLen - kKestoMsgHeadLen);
}

// ---------------------------------------------------------------- senders

int TolvSenderAllowed(uint32_t remoteEntId, TolvSender from) {
  // TolvSenderCheck passes 0 when there is no connection; without this line, 0 would match a block
  // whose entity id is still 0.
  if (remoteEntId == 0) return 0;
  switch (from) {
    case TOLV_FROM_CFG_CALL:
      return remoteEntId == BlkTable[TOLV_BLK_ACFGB].info.entId || remoteEntId == BlkTable[TOLV_BLK_ACALLB].info.entId;
    case TOLV_FROM_DSP:
      return remoteEntId == BlkTable[TOLV_BLK_ADSPB].info.entId;
    case TOLV_FROM_IPC: {
      const SwcBlkInfo* kesto = uSwcGetBlkPtr("AKESTO");
      if (kesto == nullptr) return 0;
      // An entity id is the system id in the top byte, the block id in the middle 16 bits and the
      // instance in the low byte. System 1 and block 0x0023 give 0x01002300; with two instances,
      // 0x01002300 and 0x01002301 are accepted.
      uint32_t own = static_cast<uint32_t>(SWC_mySysId) << 24 | (static_cast<uint32_t>(kesto->blkId) & 0xFFFF) << 8;
      uint32_t inst = remoteEntId & 0xFF;
      return (remoteEntId & 0xFFFFFF00u) == own && inst < static_cast<uint32_t>(kesto->instCount);
    }
  }
  return 0;
}

int TolvSenderCheck(CeConn* conn, uint32_t msgId, TolvSender from, const char* handler) {
  uint32_t remote = conn ? conn->remoteEntId : 0;
  if (TolvSenderAllowed(remote, from)) return 1;
  // Logged through the connection's rate limit.
  if (CeConn::refusalLogged(conn, LOG_MIN, ULOG_SITE("tolv messages refused: sender")))
    ULOG(LOG_MIN, APP, "[%s] Msg 0x%08X from 0x%08X refused: not a permitted sender", handler, msgId, remote);
  return 0;
}

// ---------------------------------------------------------------- own handlers

void LinkChkAckMsgSrv(const uint8_t*, uint32_t) { LinkChkAckFlag = 1; }

// Bytes up to 59 are read without looking at the length, so this id's layout function must ask for
// at least 60.
void AliParamMsgSrv(const uint8_t* msg, uint32_t) {
  ULOG(LOG_DEB2, APP, "MIDRX_TOLV_ALI_PARAM msg rcvd");
  StartPortNo = be16(msg + 12);
  ULOG(LOG_INFO, APP, "Start Port No. : 0x%04X", StartPortNo);
  CountryCode = countryOf(msg[15]);
  ULOG(LOG_INFO, APP, "Country Code   : %d", CountryCode);
  if (TolvAliHooks.countryTablesSelect) TolvAliHooks.countryTablesSelect(CountryCode);
  PcmLaw = msg[37];
  // The hook-on time comes first in the record, the hook-off time first in
  // the message.
  SliHookParam.hookOnTime = be16(msg + 26);
  SliHookParam.hookOffTime = be16(msg + 24);
  // Minimum and maximum are swapped in the same way: the message has the maximum first, at 28.
  SliHookParam.hookFlashMin = be16(msg + 30);
  SliHookParam.hookFlashMax = be16(msg + 28);
  SliMwParam.mwType = msg[36];
  SliMwParam.mwOnTime = be16(msg + 32);
  SliMwParam.mwOffTime = be16(msg + 34);
  // Must come after the hook and message-waiting values are stored, because it marks them as ready
  // to be handed to the cards.
  if (TolvAliHooks.sliParamsPending) TolvAliHooks.sliParamsPending();
  DspEcEnable = msg[38] != 0 ? 1 : 0;
  // When the canceller is switched off, the mode in the message is ignored and the old one kept.
  if (DspEcEnable) DspEcMode = msg[39];
  DspToneDetParam.busyOnTime = be16(msg + 50);
  DspToneDetParam.busyOffTime = be16(msg + 52);
  DspToneDetParam.nuCongOnTime = be16(msg + 54);
  DspToneDetParam.nuOffTime = be16(msg + 56);
  DspToneDetParam.busyMargin = msg[58];
  DspToneDetParam.nuCongMargin = msg[59];
  if (TolvAliHooks.cpSetCountryParams) {
    const TolvDspToneDetParam& p = DspToneDetParam;
    if (TolvAliHooks.cpSetCountryParams(p.busyOnTime, p.busyOffTime, p.nuCongOnTime, p.nuOffTime, p.busyMargin,
                                        p.nuCongMargin) < 0) {
      ULOG(LOG_MIN, APP, "mm_cptone_set ERROR!");
      // A DSP failure ends the handler: the trunk timers keep their former values, while
      // everything stored above stays in force.
      return;
    }
    ULOG(LOG_DEB2, APP, "mm_cptone_set Complete!");
  }
  TrkTimerParam.ringDetTime = be16(msg + 40);
  TrkTimerParam.noRingTime = be16(msg + 42);
  TrkTimerParam.coDiscDetTime = be16(msg + 44);
  TrkTimerParam.hookFlashTime = be16(msg + 46);
  ULOG(LOG_DEB2, APP, "MIDRX_TOLV_ALI_PARAM msg rcvd finish!");
}

// ---------------------------------------------------------------- DSP replies

// A DSP record from ADSPB goes to the channel service once its sender is checked.
void cb_APISMsgRx(CeMsg* msg, CeEntity*, CeConn* conn) {
  if (msg == nullptr) {
    ULOG(LOG_DEB2, APP, "%s DSP No message received.", "cb_APISMsgRx");
    return;
  }
  if (!TolvSenderCheck(conn, msg->head.msgId, TOLV_FROM_DSP, "cb_APISMsgRx")) return;
  TolvRxFrom from(conn);
  // TolvLineMsgCheck does not apply to DSP records, so the length is handed on as received, or as
  // 0 without a body, for DspRecordRx to judge.
  DspRecordRx(reinterpret_cast<const uint8_t*>(msg->body), msg->body ? msg->head.bodyLen : 0);
}
