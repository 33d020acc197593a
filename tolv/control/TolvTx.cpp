// Outgoing line messages and DSP commands: the senders, the queues behind
// them and the two 10 ms drains.
//
// Line messages wait in one FIFO per destination block (ACFGB, ACALLB),
// alarms to ACFGB in a queue of their own that drains only once the
// configuration block acknowledged the link check, and before ACFGB's
// other messages. A message leaves at once only when nothing waits ahead of
// it, so each destination receives its messages in the order they were made.
#include <cstring>

#include "control/TolvMain.h"
#include "control/TolvMsg.h"
#include "log/ULog.h"
#include "messaging/CmUtil.h"
#include "transport/SkPTm.h"

TolvTxRing<kMsgTxQueueLen, kMsgTxEntryLen> MsgTxQueue[kTolvTxDestCount];
TolvTxRing<kAlarmTxQueueLen, kMsgTxEntryLen> AlarmTxQueue;
TolvTxRing<kDspTxQueueLen, kDspMsgLen> DspTxQueue;
uint32_t MsgTxFailCount = 0;
uint8_t MsgTxPauseFlag = 0;
uint32_t MsgTxPauseCount = 0;
int (*TolvBlkSend)(uint32_t index, const void* body, int len, uint32_t msgId) = sendMsgtoBlk;

namespace {

struct Dest {
  uint8_t code;       // destination block code of the head
  uint32_t blkIndex;  // BlkTable index
  uint32_t msgId;     // block message id
};
const Dest kDests[kTolvTxDestCount] = {{TFI_BLK_CFGB, TOLV_BLK_ACFGB, CFGB_rqMsg},
                                       {TFI_BLK_CALLB, TOLV_BLK_ACALLB, CALLB_rqMsg}};

int destOf(uint8_t code) {
  for (int d = 0; d < kTolvTxDestCount; d++)
    if (kDests[d].code == code) return d;
  return -1;
}

uint32_t lenOf(const uint8_t* msg) { return tfiLen(*reinterpret_cast<const TfiMsgHead*>(msg)); }

int sendTo(int d, const uint8_t* msg) {
  return TolvBlkSend(kDests[d].blkIndex, msg, static_cast<int>(lenOf(msg)), kDests[d].msgId);
}

template <uint32_t N, uint32_t L>
void push(TolvTxRing<N, L>& q, const uint8_t* msg, uint32_t len, const char* overflow) {
  if (q.full()) {
    ULOG(LOG_MIN, APP, "%s", overflow);
    return;
  }
  std::memcpy(q.entry[q.head], msg, len);
  q.head = (q.head + 1) % N;
}

const char kOverflow[] = "Message Tx Queue Overflow!";

void sendFailed(const char* fn) {
  ULOG(LOG_MIN, APP, "[%s] OAMS_rqSwVer Message Send Fail", fn);
  if (++MsgTxFailCount > 10 && !MsgTxPauseFlag) {
    MsgTxPauseFlag = 1;
    MsgTxPauseCount = 100;
  }
}

// Sends the queue's entries to d in order until one fails (kept for the
// next run). 1 when the queue is empty afterwards.
template <uint32_t N, uint32_t L>
int drain(TolvTxRing<N, L>& q, int d) {
  while (!q.empty()) {
    if (!sendTo(d, q.front())) {
      sendFailed("cbMsgTxSrv");
      return 0;
    }
    MsgTxFailCount = 0;
    q.pop();
  }
  return 1;
}

}  // namespace

void TolvTxQueuesReset() {
  for (auto& q : MsgTxQueue) q.clear();
  DspTxQueue.clear();
  MsgTxFailCount = 0;
  MsgTxPauseFlag = 0;
  MsgTxPauseCount = 0;
}

void SendMsg(uint8_t* msg, const char* name) {
  if (msg == nullptr) return;
  if (name == nullptr) name = "";
  uint32_t len = lenOf(msg);
  if (len < kTfiMsgHeadLen || len > kMsgTxEntryLen) {
    ULOG(LOG_MIN, APP, "[SendMsg] %s Msg length(%u) out of range. Msg dropped.", name, len);
    return;
  }
  TfiMsgHead* head = reinterpret_cast<TfiMsgHead*>(msg);
  if (head->msgId != TFI_TX_CABINET_STATUS) MsgTrace("[MSG TX:%s] %s", name, msg, len, TxMsgTraceFlag);
  tfiSetPort(head, cmUtilGetDestPort(MyLinkType, tfiPort(*head)));
  int d = destOf(head->dstBlk);
  if (d < 0) {
    ULOG(LOG_MIN, APP, "[SendMsg] %s Unknown destination 0x%02X. Msg dropped.", name, head->dstBlk);
    return;
  }
  bool alarm = d == TOLV_TX_CFGB && head->msgId == TFI_TX_ALARM;
  if (alarm && !LinkChkAckFlag) {
    ULOG(LOG_MIN, APP, "[%s] Alarm&Fault will be sent after link is set up", "SendMsg");
  } else if (MsgTxQueue[d].empty() && (!alarm || AlarmTxQueue.empty())) {
    if (sendTo(d, msg)) return;
    ULOG(LOG_MIN, APP, "[%s] OAMS_rqSwVer Message Send Fail", "SendMsg");
  }
  if (alarm)
    push(AlarmTxQueue, msg, len, kOverflow);
  else if (head->msgId == TFI_TX_LINK_CHECK || head->msgId == TFI_TX_CABINET_STATUS)
    return;  // both are sent again periodically by their owners
  else
    push(MsgTxQueue[d], msg, len, kOverflow);
}

void SendDspMsg(const uint8_t* record) {
  if (record == nullptr) return;
  if (DspTxQueue.empty() && TolvBlkSend(TOLV_BLK_ADSPB, record, kDspMsgLen, DSPB_rqMsg)) return;
  push(DspTxQueue, record, kDspMsgLen, "DSP Message Tx Queue Overflow!");
}

int cbMsgTxSrv(SkPTmInfo* info) {
  if (info == nullptr) {
    ULOG(LOG_CRIT, APP, "skPTm is NULL");
    return 0;
  }
  if (MsgTxPauseFlag && --MsgTxPauseCount == 0) {
    MsgTxPauseFlag = 0;
    MsgTxFailCount = 0;
  }
  // ACFGB: the alarms first (once the link check is acknowledged), then
  // the other messages; ACALLB on its own.
  bool cfgbOpen = !LinkChkAckFlag || drain(AlarmTxQueue, TOLV_TX_CFGB);
  if (cfgbOpen) drain(MsgTxQueue[TOLV_TX_CFGB], TOLV_TX_CFGB);
  drain(MsgTxQueue[TOLV_TX_CALLB], TOLV_TX_CALLB);
  return 1;
}

int cbDspMsgTxSrv(SkPTmInfo* info) {
  if (info == nullptr) {
    ULOG(LOG_CRIT, APP, "skPTm is NULL");
    return 0;
  }
  while (!DspTxQueue.empty()) {
    if (!TolvBlkSend(TOLV_BLK_ADSPB, DspTxQueue.front(), kDspMsgLen, DSPB_rqMsg)) return 1;
    DspTxQueue.pop();
  }
  return 1;
}
