// Feeds arbitrary console lines to the line process's command interpreter,
// with every card type in the slots, and lets the line services' timers run
// on what the commands left.
//
// Input layout: byte 0 holds the slots in service (bits 0-3) and the card
// in every slot (bits 4-5: the 4-port FXS card, the 40-port FXS card, the
// trunk card, none); the rest is the line, cut at the console's receive
// buffer and copied with its NUL into a buffer of exactly its size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "control/CliCmd.h"
#include "control/CliSrv.h"
#include "control/Sli.h"
#include "control/Tolv.h"
#include "control/TolvMsg.h"
#include "log/ULog.h"
#include "platform/GwSleep.h"
#include "transport/SkPTm.h"

namespace {
int send(uint32_t, const void* body, int len, uint32_t) { return body && len >= 0 ? 1 : 0; }
void drop(const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static GwVirtualSleepScope sleep;
  static bool once = [] {
    logLev = 0;
    TolvBlkSend = send;
    CliSetOutput(drop);
    return true;
  }();
  (void)once;
  sleep.clock.clear();
  if (size < 1) return 0;
  static const uint8_t cards[4] = {CARD_4SLU, CARD_40SLI, CARD_4TRU, CARD_NONE};
  for (int s = 0; s < kTolvSlotCount; s++) {
    SlotCtl[s].slotState = (data[0] >> s & 1) ? SLOT_SERVICE : SLOT_BLOCK;
    SlotCardType[s] = cards[data[0] >> 4 & 3];
  }
  size_t n = size - 1;
  if (n > kCliRecvBufLen - 1) n = kCliRecvBufLen - 1;
  std::unique_ptr<char[]> line(new char[n + 1]);
  std::memcpy(line.get(), data + 1, n);
  line[n] = '\0';
  CliCmdProc(line.get());
  SkPTmInfo info{};
  for (int i = 0; i < 4; i++) {
    Sli10msTimer(&info);
    Sli50msTimer(&info);
  }
  return 0;
}
