// Feeds arbitrary bodies to the line process's receive dispatcher and to
// its relay hand-off, with every service handler its table holds, and
// lets the replies run through the outgoing queues.
//
// Input layout: byte 0 chooses the entry (bit 0: relay body, else a
// TOLV_rqMsg body), whether the link check was acknowledged (bit 1) and
// whether the local blocks take messages (bit 2); byte 1 holds the slots
// in service (bits 0-3) and the card in every slot (bits 4-5: the 4-port
// FXS card, the 40-port FXS card, the trunk card, none); the rest is the
// body, copied into a buffer of exactly its size so that any read beyond it
// is caught. After the message the line services' timers run a few times,
// so that the state a message left is driven on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "control/Sli.h"
#include "control/Tolv.h"
#include "control/TolvMain.h"
#include "control/TolvMsg.h"
#include "log/ULog.h"
#include "transport/SkPTm.h"

namespace {

bool gUp = true;
int send(uint32_t, const void*, int len, uint32_t) { return gUp && len >= 0 ? 1 : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    logLev = 0;
    TolvBlkSend = send;
    return true;
  }();
  (void)once;
  if (size < 2) return 0;
  uint8_t mode = data[0];
  gUp = (mode & 4) != 0;
  LinkChkAckFlag = (mode & 2) ? 1 : 0;
  static const uint8_t cards[4] = {CARD_4SLU, CARD_40SLI, CARD_4TRU, CARD_NONE};
  for (int s = 0; s < kTolvSlotCount; s++) {
    SlotCtl[s].slotState = (data[1] >> s & 1) ? SLOT_SERVICE : SLOT_BLOCK;
    SlotCardType[s] = cards[data[1] >> 4 & 3];
  }
  size_t n = size - 2;
  std::unique_ptr<uint8_t[]> body(new uint8_t[n ? n : 1]);
  if (n) std::memcpy(body.get(), data + 2, n);
  if (mode & 1)
    TolvRelayMsgRx(body.get(), static_cast<uint32_t>(n));
  else
    cb_rqTOLVMsg(body.get(), static_cast<uint32_t>(n));
  SkPTmInfo info{};
  for (int i = 0; i < 4; i++) {
    Sli10msTimer(&info);
    Sli50msTimer(&info);
  }
  Sli1000msTimer(&info);
  gUp = true;
  cbMsgTxSrv(&info);
  cbDspMsgTxSrv(&info);
  return 0;
}
