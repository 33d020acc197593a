// DXT interrupt poll and events: the 10 ms poll on the line process's
// periodic timer set, the chips' event messages and what the FXS service
// asks of them (hook state, digits, fault flag, card errors).
#include <cstdio>
#include <cstring>

#include "CardCli.h"
#include "CardDrv.h"
#include "control/Tolv.h"
#include "control/VaMem.h"
#include "dxt.h"
#include "log/ULog.h"
#include "transport/SkPTm.h"

namespace {
// One bit per slot, active low: DXT_IrqPoll skips a slot whose bit is 1, so a value of 0xFF means
// that no slot wants service.
constexpr uint32_t kIntSummary = 0x11C00820;
// Active low as well: bit 0 stands for chip 0 of the slot and bit 1 for chip 1.
constexpr uint32_t kIntLines = 0x11C00821;  // + slot
constexpr uint32_t kCardId = 0x11C00811;    // + slot
// Holds 32 words, so a message fits when its payload, rounded up to whole words, is at most 60
// bytes beside the 4 header bytes.
constexpr int kEvtBufBytes = 64;
// Upper bound on the reads that wait for the acknowledge bit to clear. There is no sleep between
// them, so the bound is a count and not a time.
constexpr int kAckReads = 100000;

// Event ids (cmdId of word 1).
enum : uint8_t { EVT_LINE = 1, EVT_SYSTEM = 2, EVT_IGNORED = 3, EVT_CIS = 4, EVT_DIGIT = 5 };
// The three lengths DXT_SystemEvent accepts without a complaint. The longest, 10, gives 4 + 10 =
// 14 bytes, just what the decoder reads for a command error.
constexpr uint8_t Sys_Event_LENGTH_READ_UP_0 = 4;
constexpr uint8_t Sys_Event_LENGTH_READ_UP_1 = 6;
constexpr uint8_t Sys_Event_LENGTH_READ_CERR = 10;

// Payload word 1 bits.
constexpr uint16_t kLineThermal = 1u << 7, kLineOvercurrent = 1u << 6, kLineGroundFault = 1u << 5,
                   kLineGroundKey = 1u << 15, kLineOffHook = 1u << 1, kLineOnHook = 1u << 0, kLineGr909 = 1u << 8;
constexpr uint16_t kSysCmdError = 1u << 1, kSysClockFail = 1u << 0, kSysSleep = 1u << 2;
constexpr uint16_t kCisReq = 1u << 1, kCisBuf = 1u << 0;

// An event message's channel (the low byte of word 0), checked.
uint8_t eventChan(const uint16_t* msg, int line) {
  // The assertion only prints. The mask below is what keeps the result a valid index into chan[]:
  // a low byte of 0x03 is reported and then handled as channel 1.
  if ((msg[0] & 0xFF) > 1) CardCliLine("sli_card_api_4sli:%d: Assertion pEvent->CHAN <= 1 failed!", line);
  return static_cast<uint8_t>(msg[0] & 1);
}

// Only reports a wrong length; the calling decoder carries on with the message.
void checkLength4(const uint16_t* msg, int line) {
  if (DxtLen(msg) != 0x04) CardCliLine("sli_card_api_4sli:%d: Assertion pEvent->LENGTH == 0x04 failed!", line);
}

// Replaces the mode bits in the cached word and keeps the others. Nothing is written to the chip
// here, so the cache follows what the event reported.
void setCachedMode(DxtChanRec& c, uint16_t mode) {
  c.lineMode[2] = static_cast<uint16_t>((c.lineMode[2] & ~kDxtModeMask) | mode);
}

// Bytes of a message (from its start) that its decoder reads: the header,
// and for the decoded ids payload word 1, a command error also words 2..4.
uint32_t decoderBytes(const uint16_t* head, uint16_t word3) {
  // The id is the low five bits of word 1's high byte. 8 bytes cover msg[0] to msg[3], and 14
  // bytes cover msg[0] to msg[6], which DXT_SystemEvent prints for a command error.
  switch ((head[1] >> 8) & 0x1F) {
    case EVT_LINE:
    case EVT_CIS:
    case EVT_DIGIT: return 8;
    case EVT_SYSTEM: return (word3 & kSysCmdError) ? 14 : 8;
    default: return 4;
  }
}
}  // namespace

// ---------------------------------------------------------------- the poll

int dxt_10ms_timer(SkPTmInfo* info) { return TolvTimerRun(info, DXT_IrqPoll); }

// Returns 1 when the timer is attached and 0 otherwise. The timer set must exist before this is
// called: with a null TolvTimerSet it returns 0 without logging.
int SliDrvTimerStart4sli() {
  if (TolvTimerSet == nullptr) return 0;
  int id = skPTmSet(TolvTimerSet, 1, 0, nullptr, nullptr, 0, dxt_10ms_timer, nullptr);
  if (id <= 0) {
    ULOG(LOG_CRIT, APP, "skPTmSet() FAIL. dxt_10ms_timer Attach Fail.");
    return 0;
  }
  ULOG(LOG_DEB2, APP, "dxt_10ms_timer Attach OK. tmID(%d)", id);
  return 1;
}

// Goes from the summary to the slot to the chip, so an idle system costs one read per poll. The
// summary is read once; a slot that raises its line after that read waits for the next poll.
void DXT_IrqPoll() {
  unsigned summary = VaMemRead(kIntSummary);
  if (summary == 0xFF) return;
  for (uint8_t slot = 0; slot < kDxtSlots; slot++) {
    // The card id is checked too, so the summary bit of a slot holding another card type, or none,
    // does not lead to DXT register accesses.
    if (VaMemRead(kCardId + slot) != kDxtCardType || (summary >> slot & 1)) continue;
    unsigned lines = VaMemRead(kIntLines + slot);
    if (!(lines & 1)) DXT_ChipIrqService(slot, 0);
    if (!(lines & 2)) DXT_ChipIrqService(slot, 1);
  }
}

// Serves one chip: a check that it answers, then the mailbox errors, then the waiting events.
void DXT_ChipIrqService(uint8_t slot, uint8_t chip) {
  uint16_t boxLen = DXT_RegRead(slot, chip, DXT_BOX_LEN);
  // All ones or all zeros is taken as a chip that does not answer properly. The interrupt
  // registers are then left alone, since their values would be read as errors and events.
  if (boxLen == 0xFFFF || boxLen == 0x0000) {
    CardLogLine(LOG_DEB2, "DXT slot:%02X chip:%02X chip is in fault state. value:0x%04X", slot, chip, boxLen);
    return;
  }
  uint16_t int1 = DXT_RegRead(slot, chip, DXT_HOST_INT1);
  // Bit 0 of the first interrupt word says that the second one has something to report, so the
  // second is read only then.
  if (int1 & 1) {
    uint16_t int2 = DXT_RegRead(slot, chip, DXT_HOST_INT2);
    // Each entry is a bit number in the second interrupt word. Every set bit is printed on the
    // console; `logged` adds a line in the log.
    static const struct {
      int bit;
      bool logged;
      const char* text;
    } kErrors[] = {
        {11, false, "[DXT EVENT] SLOT:%02X, CHIP:%02X  Event Mailbox Out Underflow."},
        {1, false, "[DXT EVENT] SLOT:%02X, CHIP:%02X  Event Mailbox Out Overflow."},
        {9, true, "[DXT EVENT] SLOT:%02X, CHIP:%02X  Command Mailbox Out Underflow."},
        {0, true, "[DXT EVENT] SLOT:%02X, CHIP:%02X  Command Mailbox Out Overflow."},
        {8, true, "[DXT EVENT] SLOT:%02X, CHIP:%02X  Command Mailbox In Overflow."},
    };
    for (const auto& e : kErrors) {
      if (!(int2 >> e.bit & 1)) continue;
      char text[128];
      snprintf(text, sizeof text, e.text, slot, chip);
      if (e.logged) ULOG(LOG_DEB2, APP, "%s", text);
      CardCliLine("%s", text);
    }
    // The value written back is the one read above, so a bit that came up in between is not part
    // of it.
    DXT_RegWrite(slot, chip, DXT_HOST_INT2, int2);
  }
  // Either bit starts the same read, and DXT_EventRead takes what the outbox holds, so the two
  // need not be told apart.
  if (int1 & (1u << 14 | 1u << 15)) DXT_EventRead(slot, chip);
}

namespace {
// Walks `n` bytes of event messages as they came (wire order), so that a
// message may start at any byte a LENGTH leads to, and decodes each.
void eventWalk(uint8_t slot, uint8_t chip, const uint8_t* raw, uint32_t n) {
  // Puts a big-endian word together from two bytes. `at` may be odd, which is why the walk works
  // on bytes and not on the word buffer.
  auto word = [&](uint32_t at) { return static_cast<uint16_t>(raw[at] << 8 | raw[at + 1]); };
  // Fewer than 4 bytes left cannot hold a header. The unsigned n - off cannot wrap, because off
  // only grows by a size that was checked against n.
  for (uint32_t off = 0; n - off > 3;) {
    // The header and, as far as they lie in the bytes read, the words a
    // decoder reads (seven at most).
    uint16_t msg[7] = {};
    // Words beyond the bytes read stay zero. With 8 bytes left, msg[0] to msg[3] are filled and
    // msg[4] to msg[6] are 0.
    for (uint32_t k = 0; k < 7 && off + 2 * k + 1 < n; k++) msg[k] = word(off + 2 * k);
    // LENGTH counts the payload without the header, so a LENGTH of 4 makes a message of 8 bytes.
    uint32_t size = 4u + DxtLen(msg);
    uint32_t reads = decoderBytes(msg, msg[3]);
    // Both tests are needed: a last message with LENGTH 0 ends inside the data, yet a line decoder
    // would still read up to byte 8. Once a length cannot be trusted the start of the next message
    // is unknown, so the walk stops.
    if (off + size > n || off + reads > n) {
      ULOG(LOG_MIN, APP, "[DXT] SLOT:%02X CHIP:%02X event at byte %u (length %u) runs past the %u bytes read",
           slot, chip, off, DxtLen(msg), n);
      break;
    }
    // A wrong type is logged only; the message is still decoded by its id.
    if (((msg[0] >> 8) & 0x1F) != 7)
      ULOG(LOG_DEB2, APP, "DXT slot:%02X chip:%02X this is not an event message.", slot, chip);
    switch ((msg[1] >> 8) & 0x1F) {
      case EVT_LINE: DXT_LineEvent(slot, chip, msg); break;
      case EVT_SYSTEM: DXT_SystemEvent(slot, chip, msg); break;
      case EVT_IGNORED: break;
      case EVT_CIS: DXT_CisEvent(slot, chip, msg); break;
      case EVT_DIGIT: DXT_DigitEvent(slot, chip, msg); break;
      default: CardCliLine("sli_card_api_4sli:%d: Assertion FALSE failed!", __LINE__);
    }
    // Not rounded up: a LENGTH of 5 moves on by 9 bytes, and the next message then starts at an
    // odd byte.
    off += size;
  }
}

// Writes each word high byte first, the order that eventWalk's word() expects.
void toRaw(const uint16_t* words, uint32_t bytes, uint8_t* raw) {
  for (uint32_t i = 0; i < bytes / 2; i++) {
    raw[2 * i] = static_cast<uint8_t>(words[i] >> 8);
    raw[2 * i + 1] = static_cast<uint8_t>(words[i]);
  }
}

// An event outbox holding more than one buffer's worth: left as it is it
// would be refused at every poll and its events never read. It is read one
// message at a time instead (its header, then its payload), as many bytes
// as the outbox held at the start, each message decoded as it comes. A
// message too long for the buffer is read and dropped with a line.
void eventReadByMessage(uint8_t slot, uint8_t chip) {
  // The high byte of the register counts words: 0x2800 means 0x28 = 40 words, hence 80 bytes.
  // Messages that arrive during the loop are left for a later poll.
  uint32_t left = static_cast<uint32_t>(DXT_RegRead(slot, chip, DXT_EVT_LEN) >> 8) * 2;
  while (left >= 4) {
    uint16_t buf[kEvtBufBytes / 2] = {};
    DXT_SpiRead(slot, chip, DXT_EVT_BOX, buf, 4);
    // The box is read in words, so a LENGTH of 5 takes 6 bytes. Reading fewer would leave a byte
    // in front of the next header.
    const uint32_t payload = (DxtLen(buf) + 1u) & ~1u;  // whole words
    left -= 4;
    // The claimed length exceeds what was waiting, so no later header can be located and the rest
    // is not read. The log adds back the 4 header bytes already subtracted.
    if (payload > left) {
      ULOG(LOG_MIN, APP, "[DXT] SLOT:%02X CHIP:%02X event of length %u runs past the %u bytes waiting", slot, chip,
           DxtLen(buf), left + 4);
      return;
    }
    left -= payload;
    if (4 + payload > kEvtBufBytes) {
      ULOG(LOG_MIN, APP, "[DXT] SLOT:%02X CHIP:%02X event of length %u dropped: longer than the event buffer", slot,
           chip, DxtLen(buf));
      // The payload must still be taken out of the outbox, or the next read would take its words
      // for a header. A payload of 100 bytes goes in pieces of 64 and 36.
      for (uint32_t gone = 0; gone < payload;) {
        uint16_t skip[kEvtBufBytes / 2];
        const uint32_t piece = payload - gone < kEvtBufBytes ? payload - gone : kEvtBufBytes;
        DXT_SpiRead(slot, chip, DXT_EVT_BOX, skip, piece);
        gone += piece;
      }
      continue;
    }
    // The payload lands behind the two header words, so buf holds the message in one run. A
    // message without payload needs no second read.
    if (payload) DXT_SpiRead(slot, chip, DXT_EVT_BOX, buf + 2, payload);
    uint8_t raw[kEvtBufBytes];
    toRaw(buf, 4 + payload, raw);
    // The walk gets one message at a time. For a LENGTH of 5 it is given 10 bytes, decodes 9 and
    // stops at the padding byte, too short for a header.
    eventWalk(slot, chip, raw, 4 + payload);
  }
}
}  // namespace

int DXT_EventRead(uint8_t slot, uint8_t chip) {
  uint16_t buf[kEvtBufBytes / 2] = {};
  uint16_t n = kEvtBufBytes;
  // n goes in as the room in buf and comes back as the number of bytes to decode.
  int r = DXT_EventMailboxRead(slot, chip, buf, &n);
  // The fallback logs its own trouble and returns nothing, so the result is DXT_OK even if it
  // stopped early.
  if (r == DXT_ERR_EVT_LONG) {
    eventReadByMessage(slot, chip);
    return DXT_OK;
  }
  if (r != DXT_OK) return r;
  uint8_t raw[kEvtBufBytes];
  toRaw(buf, n, raw);
  eventWalk(slot, chip, raw, n);
  return DXT_OK;
}

// ---------------------------------------------------------------- decoders

void DXT_LineEvent(uint8_t slot, uint8_t chip, const uint16_t* msg) {
  checkLength4(msg, __LINE__);
  uint8_t ch = eventChan(msg, __LINE__);
  DxtChanRec& c = DxtSlotState[slot][chip].chan[ch];
  uint16_t bits = msg[3];
  // The only bit here that raises faultEvent, which SliPortEventPoll4sli later hands out once.
  if (bits & kLineThermal) {
    CardLogLine(LOG_MIN, "[DXT EVENT] SLOT:%02X, CHIP:%02X Thermal Fault.", slot, chip);
    setCachedMode(c, DXT_MODE_DISABLED);
    c.faultEvent = 1;
  }
  if (bits & kLineOvercurrent) CardLogLine(LOG_MIN, "[DXT EVENT] SLOT:%02X, CHIP:%02X Overcurrent.", slot, chip);
  if (bits & kLineGroundFault) {
    setCachedMode(c, DXT_MODE_DISABLED);
    CardLogLine(LOG_MIN, "[DXT EVENT] SLOT:%02X, CHIP:%02X Ground Fault.", slot, chip);
  }
  if (bits & kLineGroundKey) CardLogLine(LOG_MIN, "[DXT EVENT] SLOT:%02X, CHIP:%02X Ground Key.", slot, chip);
  if (bits & kLineOffHook) {
    c.hookState = 1;
    ULOG(LOG_DEB2, APP, "[DXT EVENT] SLOT:%02X, CHIP:%02X Offhook Detected. Ch:%02X", slot, chip, ch);
    // A caller ID transfer in progress is told of the off-hook before the cached mode turns to
    // active.
    if (c.cidBusy == 1) DXT_CidEvent(slot, chip, ch, DXT_CID_EVT_OFFHOOK);
    setCachedMode(c, DXT_MODE_ACTIVE);
  }
  // Tested after off-hook, so a message with both bits leaves hookState at 0. The cached mode is
  // not changed here.
  if (bits & kLineOnHook) {
    c.hookState = 0;
    ULOG(LOG_DEB2, APP, "[DXT EVENT] SLOT:%02X, CHIP:%02X Onhook Detected. Ch:%02X", slot, chip, ch);
  }
  if (bits & kLineGr909) {
    setCachedMode(c, DXT_MODE_DISABLED);
    ULOG(LOG_MIN, APP, "[DXT EVENT] SLOT:%02X, CHIP:%02X GR909 Indication.", slot, chip);
  }
}

void DXT_SystemEvent(uint8_t slot, uint8_t chip, const uint16_t* msg) {
  uint8_t len = DxtLen(msg);
  if (len != Sys_Event_LENGTH_READ_UP_0 && len != Sys_Event_LENGTH_READ_UP_1 && len != Sys_Event_LENGTH_READ_CERR)
    CardCliLine("sli_card_api_4sli:%d: Assertion (pEvent->LENGTH == Sys_Event_LENGTH_READ_UP_0) || (pEvent->LENGTH "
                "== Sys_Event_LENGTH_READ_UP_1) || (pEvent->LENGTH == Sys_Event_LENGTH_READ_CERR) failed!",
                __LINE__);
  DxtChipRec& rec = DxtSlotState[slot][chip];
  uint16_t bits = msg[3];
  if (bits & kSysCmdError) {
    CardLogLine(LOG_DEB2, "[DXT CERR] %04X %04X %04X", msg[4], msg[5], msg[6]);
    // Acknowledges the error and waits for bit 0 to read 0. Decoding goes on even when the bit is
    // still set after kAckReads reads.
    DXT_RegWrite(slot, chip, DXT_HOST_ACK, 0x0001);
    CardLogLine(LOG_MIN, "[DXT EVENT] SLOT:%02X, CHIP:%02X Command Error.", slot, chip);
    for (int i = 0; i < kAckReads; i++)
      if (!(DXT_RegRead(slot, chip, DXT_HOST_ACK) & 1)) break;
  }
  if (bits & kSysClockFail) CardLogLine(LOG_DEB2, "[DXT EVENT] SLOT:%02X, CHIP:%02X Clock Fail.", slot, chip);
  if (bits & kSysSleep) {
    // The flag is cleared by DXT_DwldFirmware and by the memset in DXT_InitChip, so each download
    // allows one sleep event without a fault. A later one sets sleepFault for SliCardErrCheck4sli.
    if (!(rec.flags & kDxtFlagSleepSeen)) {
      rec.flags |= kDxtFlagSleepSeen;  // the one expected after a firmware download
    } else {
      ULOG(LOG_DEB2, APP, "[DXT EVENT] SLOT:%02X, CHIP:%02X SLEEP!!", slot, chip);
      CardCliLine("[DXT EVENT] SLOT:%02X, CHIP:%02X Chip SLEEP!!", slot, chip);
      rec.sleepFault = 1;
    }
  }
}

void DXT_CisEvent(uint8_t slot, uint8_t chip, const uint16_t* msg) {
  checkLength4(msg, __LINE__);
  uint8_t ch = eventChan(msg, __LINE__);
  // Both bits may be set in one message; the request for data is passed on before the empty
  // indication.
  if (msg[3] & kCisReq) {
    DXT_CidEvent(slot, chip, ch, DXT_CID_EVT_DATA);
    ULOG(LOG_DEB2, APP, "[DXT EVENT] SLOT:%02X, CHIP:%02X, CH:%02X  CIS_REQ.", slot, chip, ch);
  }
  if (msg[3] & kCisBuf) {
    DXT_CidEvent(slot, chip, ch, DXT_CID_EVT_EMPTY);
    ULOG(LOG_DEB2, APP, "[DXT EVENT] SLOT:%02X, CHIP:%02X, CH:%02X  CIS_BUF.", slot, chip, ch);
  }
}

void DXT_DigitEvent(uint8_t slot, uint8_t chip, const uint16_t* msg) {
  checkLength4(msg, __LINE__);
  uint8_t ch = eventChan(msg, __LINE__);
  DxtChanRec& c = DxtSlotState[slot][chip].chan[ch];
  int digit = msg[3] & 0xFF;
  // Port number across all slots, for the log only: slot 2, chip 1, channel 1 gives 8 + 2 + 1 =
  // 11, printed as 000B.
  int port = slot * 4 + chip * 2 + ch;
  // digitWr is the next cell to fill and digitRd the oldest unread one. Equal indices mean empty,
  // so one cell is kept free and a digit that would use it is dropped.
  int next = (c.digitWr + 1) % kDxtDigitRing;
  if (next == c.digitRd) {
    // A tenth unread digit would make the ring read as empty.
    ULOG(LOG_MIN, APP, "[DXT EVENT] SLOT:%02X, CHIP:%02X, PORT:%04X digit ring full. DGT:%02X dropped.", slot, chip,
         port, digit);
    return;
  }
  c.digits[c.digitWr % kDxtDigitRing] = digit;
  c.digitWr = next;
  ULOG(LOG_DEB2, APP, "[DXT EVENT] SLOT:%02X, CHIP:%02X, PORT:%04X, DGT:%02X", slot, chip, port, digit);
}

// ---------------------------------------------------------------- queries

namespace {
// The channel record of a port; nullptr (logged) for a slot or port out of range.
DxtChanRec* portChan(uint8_t slot, uint8_t port, const char* op) {
  if (slot >= kDxtSlots || port > 3) {
    ULOG(LOG_MIN, APP, "[DXT] %s: SLOT:%d PORT:%d out of range", op, slot, port);
    return nullptr;
  }
  return &DxtSlotState[slot][DxtPortChip(port)].chan[DxtPortChan(port)];
}
}  // namespace

// A port out of range reads as on-hook.
int SliOffHookGet4sli(uint8_t slot, uint8_t port) {
  DxtChanRec* c = portChan(slot, port, "SliOffHookGet4sli");
  return c && c->hookState == 1 ? 1 : 0;
}

// Takes the oldest digit out of the ring. Returns 0 when there is none; a null `digit` still
// consumes one.
int SliDigitGet4sli(uint8_t slot, uint8_t port, uint8_t* digit) {
  DxtChanRec* c = portChan(slot, port, "SliDigitGet4sli");
  if (!c || c->digitWr == c->digitRd) return 0;
  int rd = c->digitRd % kDxtDigitRing;
  // In C++ the remainder keeps the sign of the dividend, so an index of -1 gives -1 and is moved
  // to the last cell.
  if (rd < 0) rd += kDxtDigitRing;
  if (digit) *digit = static_cast<uint8_t>(c->digits[rd]);
  c->digitRd = (rd + 1) % kDxtDigitRing;
  return 1;
}

// Reading clears the event: one thermal fault yields a single 1, however often it was raised
// before the call.
int SliPortEventPoll4sli(uint8_t slot, uint8_t port) {
  DxtChanRec* c = portChan(slot, port, "SliPortEventPoll4sli");
  if (!c || !c->faultEvent) return 0;
  c->faultEvent = 0;
  return 1;
}

// Returns 1 with the first trouble found, else 0. `text` may be null; otherwise it needs room for
// kCardErrTextLen bytes.
int SliCardErrCheck4sli(uint8_t slot, char* text) {
  if (slot >= kDxtSlots) {
    ULOG(LOG_MIN, APP, "[DXT] %s: SLOT:%d PORT:%d out of range", "SliCardErrCheck4sli", slot, 0);
    return 0;
  }
  // Recorded sleep faults go first and are cleared when reported. If both chips slept, this call
  // names chip 0 and the next one chip 1.
  for (uint8_t chip = 0; chip < kDxtChips; chip++) {
    DxtChipRec& rec = DxtSlotState[slot][chip];
    if (rec.sleepFault == 1) {
      rec.sleepFault = 0;
      if (text) snprintf(text, kCardErrTextLen, "Chip %d Slip Detected", chip);
      return 1;
    }
  }
  // This state is read from the chip and not stored, so it is reported again at each call while
  // the register reads 0xFFFF.
  for (uint8_t chip = 0; chip < kDxtChips; chip++) {
    if (DXT_RegRead(slot, chip, DXT_BOOT_CTRL) == 0xFFFF) {
      ULOG(LOG_DEB2, APP, "[DXT EVENT] SLOT:%02X, CHIP:%02X Chip is in Fault State.", slot, chip);
      CardCliLine("[DXT EVENT] SLOT:%02X, CHIP:%02X Chip in in Fault State.", slot, chip);
      if (text) snprintf(text, kCardErrTextLen, "Chip %d is in faulty state", chip);
      return 1;
    }
  }
  return 0;
}
