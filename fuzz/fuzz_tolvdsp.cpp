// Feeds arbitrary bodies to the line process's DSP reply handler
// (cb_APISMsgRx), as ADSPB's connection delivers them, so that every body
// passes the sender check and reaches the record parser (DspRecordRx), and
// runs the channel service over what they set.
//
// Input layout: byte 0 sets channel requests before the record (bit 0 tone
// indication on channel byte 1, bit 1 caller-ID detection, bit 2 a burst
// in flight); byte 1 the channel; the rest is the block message body,
// copied into a buffer of exactly its size so that any read beyond it is
// caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzReach.h"
#include "control/DspChannel.h"
#include "control/TolvMain.h"
#include "control/TolvMsg.h"
#include "log/ULog.h"
#include "messaging/CeConn.h"
#include "messaging/CeMsg.h"
#include "transport/SkPTm.h"

namespace {

// ADSPB's entity id in the line process's block table, and the connection
// its records come over (accepted by the line process's server): the
// sender check compares the one with the other's remote entity id.
constexpr uint32_t kDspbEntId = 0x06040100;

int send(uint32_t, const void*, int len, uint32_t) { return len >= 0 ? 1 : 0; }

}  // namespace

#ifdef GW_FUZZ_REPLAY
// The corpus replay counts the records that reach the parser (FuzzReach.h).
extern "C" void __real__Z11DspRecordRxPKhj(const uint8_t* rec, uint32_t bodyLen);
extern "C" void __wrap__Z11DspRecordRxPKhj(const uint8_t* rec, uint32_t bodyLen) {
  fuzzReached("DspRecordRx");
  __real__Z11DspRecordRxPKhj(rec, bodyLen);
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CeConn* dspb = [] {
    logLev = 0;
    TolvBlkSend = send;
    BlkTable[TOLV_BLK_ADSPB].info.entId = kDspbEntId;
    // Never connected: only its remote entity id is looked at.
    return new CeConn(nullptr, kDspbEntId, "", 0, CeGSERVER, 0, 0, 0, 0, 0, kCeIPv4);
  }();
  if (size < 2) return 0;
  DspServiceInit();
  uint8_t ch = static_cast<uint8_t>(data[1] % kDspChannelCount);
  if (data[0] & 1) StartToneDetection(ch, static_cast<uint8_t>(data[1] % kLinePortCount));
  if (data[0] & 2) StartCIDDetection(ch, static_cast<uint8_t>(data[1] % kLinePortCount));
  if (data[0] & 4) DspChannel[ch].burstBusy = 1;
  size_t n = size - 2;
  std::unique_ptr<CeMsg> msg(new CeMsg());
  std::unique_ptr<char[]> body(new char[n ? n : 1]);
  if (n) std::memcpy(body.get(), data + 2, n);
  msg->head.bodyLen = static_cast<uint32_t>(n);
  msg->head.msgId = TOLV_rqMsg_FromAPISB;
  msg->body = body.get();
  cb_APISMsgRx(msg.get(), nullptr, dspb);
  DspChannelSrv(10);
  DspChannelSrv(10);
  SkPTmInfo info{};
  cbMsgTxSrv(&info);
  cbDspMsgTxSrv(&info);
  msg->body = nullptr;
  return 0;
}
