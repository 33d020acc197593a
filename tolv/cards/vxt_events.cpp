// VXT events: the board's interrupt lines, the chips' interrupt status
// registers, the event outbox read into the chip's event buffer, the three
// decoders and what they change, and the query operations of the FXS
// service.
#include <cstdio>
#include <cstring>

#include "CardCli.h"
#include "CardDrv.h"
#include "control/Tolv.h"
#include "control/VaMem.h"
#include "data/ChipImages.h"
#include "log/ULog.h"
#include "transport/SkPTm.h"
#include "vxt_drv.h"

namespace {
constexpr int kEvtReadMax = 64;     // bytes one event read moves
constexpr int kEvtBufLen = 128;
// LENGTH excludes the 4 header bytes, so the largest accepted event takes 127 bytes and fits the
// 128-byte buffer whole.
constexpr int kEvtLengthMax = 123;  // a larger LENGTH cannot be an event
constexpr int kMsgWords = kEvtBufLen / 4;

// Module numbers of the events.
constexpr uint8_t kModLine = 1, kModSig = 2, kModSys = 7;

// The first message of the buffer in host order (zeros past its end).
void messageAt(const uint8_t* buf, int bytes, uint32_t* msg) {
  // Words past the message's end read as zero, so the decoders may use msg[1] and msg[2] even when
  // the message is a bare header.
  memset(msg, 0, sizeof(uint32_t) * kMsgWords);
  // A message whose size is not a multiple of four has its last word completed with zero bytes
  // instead of bytes of the next message: 6 bytes give (6 + 3) / 4 = 2 words, the second holding
  // two payload bytes and two zeros.
  uint8_t padded[kEvtBufLen + 4] = {};
  memcpy(padded, buf, static_cast<size_t>(bytes));
  for (int i = 0; i < (bytes + 3) / 4; i++) msg[i] = ChipBe32(padded + 4 * i);
}

// Does no range check; chip and chan must have been checked or mapped by the caller.
VxtLineStatus& statusOf(int chip, int chan) { return VxtChips[chip].status[chan]; }

// Off-hook as the chip's discriminator reports it: caller ID is over and
// the line is active (the cached mode follows without a command).
void offHook(int chip, int chan) {
  // Reached from the line module (ID 2, value 10) and from the caller ID events (ID 10, value 1).
  VxtChipState& c = VxtChips[chip];
  if (c.cidBusy[chan] == 1) c.cidBusy[chan] = 0;
  c.status[chan].hookState = 1;
  VxtLineModeCache(chip, chan, 3);
}

// A raw hook change during caller ID stops the transmission.
int cidStopOnHook(uint8_t chip, int chan) {
  VxtChipState& c = VxtChips[chip];
  VxtSigTemplates& s = c.sig[chan];
  // Bits 29 and 31 are cleared for this one command. Bit 29 is set again in the template right
  // after it, while bit 31 stays clear.
  s.cidsCtl[1] &= ~(1u << 29 | 1u << 31);
  if (VxtCmdSend(chip, s.cidsCtl, 4, nullptr, 0))
    ULOG(LOG_DEB2, APP, "SLOT:0x%02X Ch:0x%02X CIDS CTRL Set Error.", chip, chan);
  s.cidsCtl[1] |= 1u << 29;
  s.cidsmCtl[1] &= ~(1u << 31);
  int r = VxtCmdSend(chip, s.cidsmCtl, 4, nullptr, 0);
  if (r) ULOG(LOG_DEB2, APP, "SLOT:0x%02X Ch:0x%02X CIDSM CTRL Error.", chip, chan);
  // The line stops counting as busy even if either command failed; a failure of the first is
  // logged, and the result returned is the second's.
  c.cidBusy[chan] = 0;
  return r;
}

// Returns the line to standby once neither ground key flag is set; the callers check the opposite
// flag first.
void groundKeyEnd(uint8_t chip, int chan) {
  if (SliLineModeSet40sli(chip, static_cast<uint8_t>(chan), VXT_LM_STANDBY))
    ULOG(LOG_DEB2, APP, "[VXT] CHIP:0x%02X CH:0x%02X Line Setting Error.", chip, chan);
}

// Decodes by event ID and, for IDs 0 and 2, by the low four payload bits. Just the raw hook event
// (ID 1) can return an error, that of the caller ID stop.
int lineEvent(uint8_t chip, const uint32_t* msg) {
  VxtChipState& c = VxtChips[chip];
  int chan = VxtHdrChan(msg[0]);
  uint32_t pay = msg[1];
  uint32_t sub = pay & 0xF;
  VxtLineStatus& st = statusOf(chip, chan);
  switch (VxtHdrId(msg[0])) {
    case 0:
      switch (sub) {
        case 0:
          ULOG(LOG_MIN, APP, "VXT CHIP 0x%02X PORT 0x%02X OVERTEMP!", chip, chan);
          st.overTemp = 1;
          break;
        case 3:
          ULOG(LOG_MIN, APP, "VXT CHIP 0x%02X PORT 0x%02X GK_HIGH!", chip, chan);
          c.gkHigh[chan] = 1;
          break;
        case 4:
          ULOG(LOG_MIN, APP, "VXT CHIP 0x%02X PORT 0x%02X GK_LOW!", chip, chan);
          c.gkLow[chan] = 1;
          break;
        case 5: {
          // Mode 6 marks a change under way, and the next other mode is cached as its outcome.
          // Payload 0x605 sets the pending mark, then 0x305 clears it and caches mode 3; 0x305
          // without a pending mark changes nothing.
          uint32_t mode = pay >> 8 & 0xF;
          VxtLineTemplates& t = c.line[chan];
          if (mode == 6) {
            t.modeChangePending = 1;
          } else if (t.modeChangePending) {
            t.modeChangePending = 0;
            VxtLineModeCache(chip, chan, mode);
          }
          break;
        }
        case 12:
          ULOG(LOG_MIN, APP, "VXT CHIP 0x%02X PORT 0x%02X GK_HIGH_END!", chip, chan);
          c.gkHigh[chan] = 0;
          // The two ground key conditions may overlap, so the line goes to standby when the later
          // of them ends.
          if (!c.gkLow[chan]) groundKeyEnd(chip, chan);
          break;
        case 13:
          ULOG(LOG_MIN, APP, "VXT CHIP 0x%02X PORT 0x%02X GK_LOW_END!", chip, chan);
          c.gkLow[chan] = 0;
          if (!c.gkHigh[chan]) groundKeyEnd(chip, chan);
          break;
        // The end of the condition does not clear overTemp: it stays set until
        // SliPortEventPoll40sli has reported it, so a short overheating is not lost between two
        // polls.
        case 14:
          ULOG(LOG_MIN, APP, "VXT CHIP 0x%02X PORT 0x%02X OVERTEMP_END!", chip, chan);
          break;
        default: break;
      }
      return VXT_OK;
    case 1: {
      int r = VXT_OK;
      // Any raw hook report, whichever state it carries, stops a running caller ID before the new
      // state is stored.
      if (c.cidBusy[chan] == 1) r = cidStopOnHook(chip, chan);
      st.rawOffHook = static_cast<uint8_t>(pay & 1);
      return r;
    }
    case 2:
      // Values 0 to 9 go into the digit ring as they are, and 13 is stored as digit 1. They share
      // the ring with the digits sigEvent pushes.
      if (sub <= 9)
        VxtDigitPush(chip, chan, static_cast<int32_t>(sub));
      else if (sub == 10)
        offHook(chip, chan);
      else if (sub == 11)
        st.hookState = 0;
      else if (sub == 12)
        st.flash = 1;
      else if (sub == 13)
        VxtDigitPush(chip, chan, 1);
      return VXT_OK;
    default: return VXT_OK;
  }
}

int sigEvent(uint8_t chip, const uint32_t* msg) {
  int chan = VxtHdrChan(msg[0]);
  switch (VxtHdrId(msg[0])) {
    case 0:
      // Bit 4 must be set for the low four bits to count as a digit: 0x15 pushes 5, while 0x05 is
      // ignored.
      if (msg[1] & 0x10) VxtDigitPush(chip, chan, static_cast<int32_t>(msg[1] & 0xF));
      break;
    case 3: break;
    default: ULOG(LOG_DEB2, APP, "CHIP 0x%02X Ch0x%02X Not defined SIG Event", chip, chan); break;
  }
  return VXT_OK;
}

// Error status: each bit logged (bit 9 down to 0); all but the SSI error
// are acknowledged at their own positions.
int errorStatus(uint8_t chip, int chan, uint32_t bits) {
  static const struct {
    int bit;
    const char* text;
  } kBits[] = {
      {9, "[VXT] SSI Comunication Error. CHIP 0x%02X Smart SLIC 0x%02X"},
      {8, "[VXT] SYNC_FAIL. SLOT:0x%02X Ch:0x%02X"},
      {7, "[VXT] PCM_FRAME_FAIL_B. CHIP:0x%02X Ch:0x%02X"},
      {6, "[VXT] PCM_FRAME_FAIL_A. CHIP:0x%02X Ch:0x%02X"},
      {5, "[VXT] TX_LATE. CHIP:0x%02X Ch:0x%02X"},
      {4, "[VXT] RX_LATE. CHIP:0x%02X Ch:0x%02X"},
      {3, "[VXT] RX_IR_OVL. CHIP:0x%02X Ch:0x%02X"},
      {2, "[VXT] MIPS_OVL. CHIP:0x%02X Ch:0x%02X"},
      {1, "[VXT] TX_CRASH_B. CHIP:0x%02X HW:0x%02X"},
      {0, "[VXT] TX_CRASH_A. CHIP:0x%02X HW:0x%02X"},
  };
  // ack collects the bits to acknowledge. The table runs downwards, so bit 0 has the last word on
  // ackChan: it ends as 1 when bit 1 is set without bit 0, and as 0 otherwise.
  uint32_t ack = 0;
  uint32_t ackChan = 0;
  for (const auto& b : kBits) {
    if (!(bits >> b.bit & 1)) continue;
    ULOG(LOG_MIN, APP, b.text, chip, chan);
    if (b.bit == 9) {
      // Latched until SliCardErrCheck40sli reports it; the continue keeps bit 9 out of the
      // acknowledgement.
      statusOf(chip, chan).ssiError = 1;
      continue;
    }
    ack |= 1u << b.bit;
    if (b.bit == 1) ackChan = 1;
    if (b.bit == 0) ackChan = 0;
  }
  uint32_t cmd[2] = {VxtHdr(VXT_CLASS_FW, kModSys, 1, ackChan, 4), ack};
  return VxtCmdSend(chip, cmd, 4, nullptr, 0);
}

int sysEvent(uint8_t chip, const uint32_t* msg) {
  VxtChipState& c = VxtChips[chip];
  int chan = VxtHdrChan(msg[0]);
  switch (VxtHdrId(msg[0])) {
    case 2:
      ULOG(LOG_DEB2, APP, "CHIP:0x%02X CMD Error! CMDERR:0x%08X, CMDHDR:0x%08X", chip, msg[1], msg[2]);
      return VXT_OK;
    // chipInit waits for this flag twice, after the chip's reset and after the firmware download,
    // so system events must be decoded before the chip is configured.
    case 8: c.flags |= kVxtFlagReady; return VXT_OK;
    case 10:
      switch (msg[1] & 0xFF) {
        case 0: c.cidBusy[chan] = 0; break;
        case 1:
          // Cleared here whatever its value, since offHook clears it just when it is 1.
          c.cidBusy[chan] = 0;
          offHook(chip, chan);
          break;
        // This and the other progress and no-answer codes below are logged and leave cidBusy as it
        // is.
        case 2: ULOG(LOG_DEB2, APP, "CHIP:0x%02X Ch:0x%02X EVT_SYS_CIDSM_EVT_CID_ON", chip, chan); break;
        case 5: ULOG(LOG_DEB2, APP, "CHIP:0x%02X Ch:0x%02X EVT_SYS_CIDSM_EVT_CID_TX_SEQ_END", chip, chan); break;
        case 6: ULOG(LOG_DEB2, APP, "CHIP:0x%02X Ch:0x%02X EVT_SYS_CIDSM_EVT_CID_TX_INFO_END", chip, chan); break;
        case 7: ULOG(LOG_DEB2, APP, "CHIP:0x%02X Ch:0x%02X EVT_SYS_CIDSM_EVT_CID_NOACK_ERR", chip, chan); break;
        case 8: ULOG(LOG_DEB2, APP, "CHIP:0x%02X Ch:0x%02X EVT_SYS_CIDSM_EVT_CID_NOACK2_ERR", chip, chan); break;
        default: break;
      }
      return VXT_OK;
    case 11: return errorStatus(chip, chan, msg[1]);
    case 12:
      ULOG(LOG_DEB2, APP, "CHIP:0x%02X CIDSM_CMD_ERR event. CMDERR:0x%08X CMDHDR:0x%08X", chip, msg[1], msg[2]);
      return VXT_OK;
    default: return VXT_OK;
  }
}

// The line's status record, or nullptr for a port beyond the card.
VxtLineStatus* portStatus(uint8_t port) {
  int chip, chan;
  return VxtPortMap(port, &chip, &chan) ? &statusOf(chip, chan) : nullptr;
}
}  // namespace

void VxtDigitPush(int chip, int chan, int32_t digit) {
  VxtLineStatus& st = statusOf(chip, chan);
  // One place of the ring stays empty, so that equal indexes mean an empty ring; it holds at most
  // kVxtDigitRing - 1 digits. When full, the new digit is dropped and the older ones are kept in
  // order.
  int32_t next = (st.digitWr + 1) % kVxtDigitRing;
  if (next == st.digitRd) {
    ULOG(LOG_MIN, APP, "VXT CHIP %d Ch %d digit ring full. Digit %d dropped.", chip, chan, digit);
    return;
  }
  st.digit[st.digitWr] = digit;
  st.digitWr = next;
}

// ---------------------------------------------------------------- interrupts

void VxtIntPoll() {
  // The lines are active low. A reading of 5 has bit 1 clear, so chip 1 is served; 7 means that no
  // chip is waiting. Errors of a read are not passed on, and a chip whose line stays low is served
  // again at the next poll.
  unsigned lines = VaMemRead(kVxtIntReg);
  if ((lines & 7) == 7) return;
  for (uint8_t chip = 0; chip < kVxtChips; chip++)
    if (!(lines >> chip & 1)) (void)VxtEventRead(chip);
}

int vxt_10ms_timer(SkPTmInfo* info) {
  if (!info) {
    ULOG(LOG_CRIT, APP, "skPTm is NULL");
    return 0;
  }
  // The interrupt register also carries the 4-port card's slot bits: its
  // chips are served only while a slot holds the 40-port card.
  for (int s = 0; s < kTolvSlotCount; s++) {
    if (SlotCardType[s] == CARD_40SLI || SlotCardType[s] == CARD_40SLI_20) {
      VxtIntPoll();
      // One matching slot is enough, as VxtIntPoll looks at the chips of all lines and a second
      // call would repeat the work.
      break;
    }
  }
  return 1;
}

// Without TolvTimerSet no timer is attached and nothing is logged. A positive ID from skPTmSet
// counts as success.
void SliDrvTimerStart40sli() {
  if (!TolvTimerSet) return;
  int id = skPTmSet(TolvTimerSet, 1, 0, nullptr, nullptr, 0, vxt_10ms_timer, nullptr);
  if (id > 0)
    ULOG(LOG_DEB2, APP, "vxt_10ms_timer Attach OK. tmID(%d)", id);
  else
    ULOG(LOG_CRIT, APP, "skPTmSet() FAIL. vxt_10ms_timer Attach Fail.");
}

// Reads and acknowledges the chip's interrupt status before VxtEventRead takes the outbox.
// *nothing is written just when no status is pending, so the caller must set it to 0 first.
int VxtHostIntService(uint8_t chip, int* nothing) {
  uint16_t int1;
  if (int r = VxtRegRead(chip, VXT_HOST_INT1, &int1)) return r;
  if (int1 == 0) {
    *nothing = 1;
    return VXT_OK;
  }
  if (int1 & 1) {
    ULOG(LOG_DEB2, APP, "HOST_INT1 -> 0x%04X", int1);
    uint16_t int2;
    if (int r = VxtRegRead(chip, VXT_HOST_INT2, &int2)) return r;
    ULOG(LOG_DEB2, APP, "HOST_INT2 -> 0x%04X", int2);
    if (int2 & 1) {
      if (int r = VxtRegWrite(chip, VXT_HOST_ACK, 0x0010)) return r;
    }
    // An overflow is reported and written back like any other status, so
    // that the chip raises the next one and the events go on being read.
    if (int2 & 2) ULOG(LOG_DEB2, APP, "CHIP 0x%02X Event Mailbox Out Overflow", chip);
    // Writes back exactly the value read above.
    if (int r = VxtRegWrite(chip, VXT_HOST_INT2, int2)) return r;
  }
  if (int1 & 8) {
    // Assigned, not ORed: the reset also drops the ready and configured flags. Line and signal
    // events are then ignored until the chip is configured again, and chipInit's next wait needs a
    // new ready event.
    VxtChips[chip].flags = kVxtFlagDevReset;
    CardCliLine("VXT_DS_DEV_RESET RCVD");
  }
  return VXT_OK;
}

// Appends the outbox to the chip's buffer, then decodes the complete messages at its front. The
// buffer outlives the call, because one message may arrive spread over several reads.
int VxtEventRead(uint8_t chip) {
  if (chip >= kVxtChips) return VXT_OK;
  VxtChipState& c = VxtChips[chip];
  int nothing = 0;
  if (int r = VxtHostIntService(chip, &nothing)) return r;
  if (nothing) return VXT_OK;
  uint16_t evtLen;
  if (int r = VxtRegRead(chip, VXT_EVT_LEN, &evtLen)) return r;
  // The high byte counts 16-bit words: 0x0600 means 6 words, 12 bytes.
  int count = (evtLen >> 8) * 2;
  if (count == 0) return VXT_ERR_EVT_EMPTY;
  if (count > kEvtReadMax) {
    ULOG(LOG_DEB2, APP, "CHIP %02d Event Out Box Overflow.", chip);
    c.eventFill = 0;
    // What the outbox holds cannot be taken apart any more; left there it
    // would be refused at every poll and no later event would be read.
    VxtPortDrain(chip, VXT_EVT_BOX, count);
    return VXT_ERR_EVT_OVERFLOW;
  }
  if (c.eventFill + count >= kEvtBufLen) {
    // Beside the partial message only part fits: read that much now and
    // the rest at the next poll (the chip keeps it).
    ULOG(LOG_DEB2, APP, "CHIP %02d Event Data Buffer Overflow.", chip);
    // With 100 bytes held and 40 waiting, 28 are read now. When the sum is exactly 128 this leaves
    // count unchanged.
    count = kEvtBufLen - c.eventFill;
  }
  VxtPortRead(chip, VXT_EVT_BOX, c.eventBuf + c.eventFill, count);
  c.eventFill = static_cast<uint16_t>(c.eventFill + count);

  // Looks at the front header alone. A bad LENGTH further back makes the loop below stop as if the
  // message were incomplete, and is caught here at the next read, when it has moved to the front.
  if (c.eventFill >= 4 && VxtHdrLen(ChipBe32(c.eventBuf)) > kEvtLengthMax) {
    ULOG(LOG_DEB2, APP, "CHIP %02d Event Message Incorrect. Event Buffer Cleared. pMsg->cmd.LENGTH:0x%02X", chip,
         VxtHdrLen(ChipBe32(c.eventBuf)));
    c.eventFill = 0;
  }
  int result = VXT_OK;
  // With 20 bytes held and two headers of LENGTH 8, the first message takes 12 bytes; the
  // remaining 8 are less than the second's 12 and stay for the next read.
  while (c.eventFill >= 4) {
    int size = VxtHdrLen(ChipBe32(c.eventBuf)) + 4;
    if (c.eventFill < size) break;
    uint32_t msg[kMsgWords];
    messageAt(c.eventBuf, size, msg);
    VxtFwRebootCheck(chip, msg);
    result = VxtEventDispatch(chip, msg);
    // After something that is no event the message boundaries can't be relied on, so the rest is
    // dropped. Other errors don't stop the loop, and the function returns the result of the last
    // message decoded.
    if (result == VXT_ERR_NOT_EVENT) {
      c.eventFill = 0;
      break;
    }
    c.eventFill = static_cast<uint16_t>(c.eventFill - size);
    // The ranges may overlap, hence memmove; eventFill already holds the remaining length.
    memmove(c.eventBuf, c.eventBuf + size, c.eventFill);
  }
  return result;
}

// A ready event from a configured chip means its firmware started again. This just logs it; no
// flag changes and no new start is triggered.
void VxtFwRebootCheck(uint8_t chip, const uint32_t* msg) {
  uint32_t h = msg[0];
  if (VxtHdrClass(h) == VXT_CLASS_EVENT && VxtHdrModule(h) == kModSys && VxtHdrId(h) == 8 &&
      (VxtChips[chip].flags & kVxtFlagConfigured))
    ULOG(LOG_DEB2, APP, "CHIP 0x%02X Unexpected FW reboot accrued.", chip);
}

int VxtEventDispatch(uint8_t chip, const uint32_t* msg) {
  uint32_t h = msg[0];
  // Returns VXT_OK so that VxtEventRead skips this one message and goes on with those behind it.
  if (VxtHdrChan(h) > 15) {
    ULOG(LOG_DEB2, APP, "VXT CHIP %d ERROR: Received event for incorrect channel", chip);
    return VXT_OK;
  }
  if (VxtHdrClass(h) != VXT_CLASS_EVENT) {
    ULOG(LOG_DEB2, APP, "VXT CHIP %d: Incorrect message passed for serving [msg: 0x%08X]", chip, h);
    int len = VxtHdrLen(h);
    // Logs whole payload words, so a LENGTH of 10 shows two; the second bound keeps the index
    // inside msg.
    if (len > 3)
      for (int i = 1; i <= len / 4 && i < kMsgWords; i++) ULOG(LOG_DEB2, APP, " %08X", msg[i]);
    return VXT_ERR_NOT_EVENT;
  }
  // Line and signal events that arrive before configuration are consumed without effect, as their
  // handlers use templates chipInit has yet to build.
  bool configured = VxtChips[chip].flags & kVxtFlagConfigured;
  switch (VxtHdrModule(h)) {
    case kModSig: return configured ? sigEvent(chip, msg) : VXT_OK;
    case kModSys: return sysEvent(chip, msg);
    case kModLine: return configured ? lineEvent(chip, msg) : VXT_OK;
    default:
      ULOG(LOG_DEB2, APP, "VXT CHIP %d: Unsupported module used for event [msg: 0x%08X]", chip, h);
      return VXT_ERR_NOT_EVENT;
  }
}

// ---------------------------------------------------------------- queries

int SliHookStateGet40sli(uint8_t, uint8_t port) {
  VxtLineStatus* st = portStatus(port);
  return st ? st->hookState : 0;
}

// Reading clears the mark, so several flashes between two calls are reported as one.
int SliHookFlashGet40sli(uint8_t, uint8_t port) {
  VxtLineStatus* st = portStatus(port);
  if (!st) return 0;
  int f = st->flash;
  st->flash = 0;
  return f;
}

int SliOffHookGet40sli(uint8_t, uint8_t port) {
  VxtLineStatus* st = portStatus(port);
  return st && st->rawOffHook == 1 ? 1 : 0;
}

// Takes the oldest digit from the ring. On 0, for an empty ring or an unknown port, *digit is left
// untouched.
int SliDigitGet40sli(uint8_t, uint8_t port, uint8_t* digit) {
  VxtLineStatus* st = portStatus(port);
  if (!st || st->digitRd == st->digitWr) return 0;
  *digit = static_cast<uint8_t>(st->digit[st->digitRd]);
  st->digitRd = (st->digitRd + 1) % kVxtDigitRing;
  return 1;
}

// Reports an overtemperature once per event, by clearing the latch that lineEvent sets.
int SliPortEventPoll40sli(uint8_t, uint8_t port) {
  VxtLineStatus* st = portStatus(port);
  if (!st || !st->overTemp) return 0;
  st->overTemp = 0;
  return 1;
}

int SliCidBusyGet40sli(uint8_t, uint8_t port) {
  int chip, chan;
  return VxtPortMap(port, &chip, &chan) ? VxtChips[chip].cidBusy[chan] : 0;
}

// Reports and clears one latched error per call, lowest chip and channel first; further ones come
// out on later calls. text is written just when 1 is returned, and card types other than 4 and 5
// have no chips to check.
int SliCardErrCheck40sli(uint8_t, uint8_t cardType, char* text) {
  int chips = cardType == 5 ? 3 : cardType == 4 ? 2 : 0;
  for (int chip = 0; chip < chips; chip++) {
    for (int chan = 0; chan < VxtChipChannels(cardType, chip); chan++) {
      VxtLineStatus& st = statusOf(chip, chan);
      if (!st.ssiError) continue;
      st.ssiError = 0;
      snprintf(text, kCardErrTextLen, "Chip %d Ch %d SSI comm error detected", static_cast<uint8_t>(chip),
               static_cast<uint8_t>(chan));
      return 1;
    }
  }
  return 0;
}
