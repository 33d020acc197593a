// DXT channel operations: line modes and line type, ringing with the chip's
// own cadence, the tone generator, gains, the DTMF receiver and the PCM
// channel and interface.
#include <cmath>
#include <cstring>

#include "CardCli.h"
#include "control/Tolv.h"
#include "dxt.h"
#include "log/ULog.h"

// Keeps a set of command templates for each DXT channel and turns port-level requests into edits
// of those templates, which are then written to the chip. A call by slot and port is
// range-checked, mapped to chip and channel, and passed to a DXT_ function that edits the record
// in DxtSlotState and sends it. As the templates also serve as the remembered state, later calls
// decide from them what is allowed or can be skipped. DXT_TemplatesBuild must therefore run before
// the other operations, and DXT_PcmIfConfig must succeed before a PCM channel can be switched.
const uint8_t DxtDtmfRcvCode[13] = {228, 181, 143, 114, 90, 72, 57, 45, 36, 28, 22, 18, 14};

namespace {
// Gains are in tenths of a dB, and both limits are inclusive. They size the tables below and bound
// the checks in DXT_GainSet, so a change here moves all of these together. The limits are also
// spelled out in the text that DxtGainCmd prints.
constexpr int kTxMin = -40, kTxMax = 240, kRxMin = -240, kRxMax = 10;
constexpr int kDefaultTx = -4, kDefaultRx = -38;

// Coefficients worked out once, indexed by gain minus the lower limit. The two directions run
// opposite ways: a larger tx gain value gives a smaller coefficient, a larger rx value a bigger
// one. Tx 0 gives 20224 and tx -40 gives 20224 * 10^0.2 = 32053; rx 10 gives 30720 * 10^0.05 =
// 34468, which still fits 16 bits but not a signed word.
struct GainCoefs {
  uint16_t tx[kTxMax - kTxMin + 1];
  uint16_t rx[kRxMax - kRxMin + 1];
  GainCoefs() {
    for (int g = kTxMin; g <= kTxMax; g++) tx[g - kTxMin] = static_cast<uint16_t>(std::lround(20224.0 * std::pow(10.0, -g / 200.0)));
    for (int g = kRxMin; g <= kRxMax; g++) rx[g - kRxMin] = static_cast<uint16_t>(std::lround(30720.0 * std::pow(10.0, g / 200.0)));
  }
};
const GainCoefs& coefs() {
  // Built on the first call, so the order in which static objects are initialised does not matter.
  static const GainCoefs c;
  return c;
}

// The channel record of a slot's port; nullptr (logged) for a slot or port
// the card does not have.
DxtChanRec* portChan(uint8_t slot, uint8_t port, const char* op) {
  if (slot >= kDxtSlots || port > 3) {
    ULOG(LOG_MIN, APP, "[DXT] %s: SLOT:%d PORT:%d out of range", op, slot, port);
    return nullptr;
  }
  return &DxtSlotState[slot][DxtPortChip(port)].chan[DxtPortChan(port)];
}
// Unlike portChan this checks neither slot nor chip, so callers must pass valid ones; the mask
// only keeps the channel index at 0 or 1.
DxtChanRec& chanRec(uint8_t slot, uint8_t chip, uint8_t chan) { return DxtSlotState[slot][chip].chan[chan & 1]; }

uint16_t mode(const DxtChanRec& c) { return c.lineMode[2] & kDxtModeMask; }
// m is not masked, so it must lie within kDxtModeMask. The polarity and message-waiting flags in
// the same word are carried over.
void setMode(DxtChanRec& c, uint16_t m) { c.lineMode[2] = static_cast<uint16_t>((c.lineMode[2] & ~kDxtModeMask) | m); }
void clearRead(uint16_t* cmd) { cmd[0] &= static_cast<uint16_t>(~DXT_CMD1_READ); }

// Sends a template with the length its own header gives. The read bit is cleared in the caller's
// buffer, not in a copy, so the template stays a write command afterwards.
int write(uint8_t slot, uint8_t chip, uint16_t* cmd) {
  clearRead(cmd);
  return DXT_CmdWrite(slot, chip, cmd, DxtLen(cmd));
}

// Shared body of the void line-mode calls. A refused mode change and a failed write both end as
// the same log line, as the callers have no result to return.
void lineModeReq(uint8_t slot, uint8_t port, uint8_t request, const char* op) {
  if (!portChan(slot, port, op)) return;
  uint8_t chip = DxtPortChip(port), chan = DxtPortChan(port);
  if (DXT_LineModeSet(slot, chip, chan, request) != DXT_OK)
    ULOG(LOG_DEB2, APP, "[DXT] SLOT:%02X CHIP:%02X CH:%02X ALM Line Mode Setting Error.", slot, chip, chan);
}

// A copy of the saved ring configuration as a write of 18 payload bytes.
void ringCfgCopy(const DxtChanRec& c, uint16_t* cmd) {
  // Copies the whole saved configuration, so cmd must have room for all of ringCfg. Callers can
  // then alter the copy while the saved one stays as the source for restoring.
  memcpy(cmd, c.ringCfg, sizeof c.ringCfg);
  clearRead(cmd);
  // The low byte of the second header word is the payload length in bytes; the high byte is kept.
  cmd[1] = static_cast<uint16_t>((cmd[1] & 0xFF00) | 18);
}
}  // namespace

// Outside the range the result is 0, which cannot be mistaken for a table value: the smallest tx
// entry is 1276, at gain 240.
uint16_t DxtTxGainCoef(int g) { return g < kTxMin || g > kTxMax ? 0 : coefs().tx[g - kTxMin]; }
uint16_t DxtRxGainCoef(int g) { return g < kRxMin || g > kRxMax ? 0 : coefs().rx[g - kRxMin]; }

// Fills in the headers and default payloads of a channel's templates in memory only; nothing is
// sent to the chip here. Later calls change single bits in these words and rely on the rest being
// set.
void DXT_TemplatesBuild(uint8_t slot, uint8_t chip, uint32_t pcmLaw, uint8_t firstTs) {
  for (uint8_t ch = 0; ch < kDxtChans; ch++) {
    DxtChanRec& c = chanRec(slot, chip, ch);
    // len counts bytes, while t is indexed in words: a length of 4 clears t[2] and t[3].
    auto set = [&](uint16_t* t, unsigned cls, unsigned module, unsigned id, unsigned len) {
      t[0] = DxtCmd1(cls, ch);
      t[1] = DxtCmd2(module, id, len);
      memset(t + 2, 0, len);
    };
    set(c.lineMode, 1, 0, 7, 2);
    set(c.gain, 1, 0, 14, 4);
    set(c.pcmChan, 6, 0, 1, 4);
    // Channels lie two timeslots apart and wrap within 0 to 127. With firstTs 126 and a
    // DxtChanPort of 1 the sum is 128, which becomes slot 0.
    uint16_t ts = static_cast<uint16_t>((firstTs + 2 * DxtChanPort(chip, ch)) & 0x7F);
    // Bit 15, the on bit used by DXT_PcmChannelCtrl, is left clear, so the channel starts switched
    // off.
    c.pcmChan[2] = static_cast<uint16_t>(1u << 13 | (pcmLaw ? 1u << 12 : 0));
    // The same timeslot goes into both bytes: slot 4 gives 0x0404.
    c.pcmChan[3] = static_cast<uint16_t>(ts << 8 | ts);
    set(c.toneData, 6, 3, 11, 4);
    set(c.toneCoef, 6, 3, 10, 2);
    c.toneCoef[2] = 0x0D0D;
    set(c.toneCtrl, 6, 3, 3, 2);
    set(c.dtmfCtrl, 6, 6, 4, 2);
    set(c.dtmfCoef, 6, 6, 12, 2);
    uint16_t* cid = c.cidTemplates[kDxtCidCtrl];
    set(cid, 6, 3, 2, 2);
    cid[2] = kDxtCidCtrlBit12;
    set(c.cidTemplates[kDxtCidData], 6, 3, 9, 2);
    set(c.cidTemplates[kDxtCidCoef], 6, 3, 8, 6);
    // Full level, the same value DxtCidLevelCoef returns for 0.
    c.cidTemplates[kDxtCidCoef][2] = 0x7FFF;
    c.cidState = 0;
  }
}

// Applies a numbered request to the saved line-mode word and writes it. Whether a request is
// allowed depends on the mode in the template, not on a fresh read of the chip. A refused or
// unknown request changes no mode or polarity bit and sends nothing.
int DXT_LineModeSet(uint8_t slot, uint8_t chip, uint8_t chan, uint8_t request) {
  DxtChanRec& c = chanRec(slot, chip, chan);
  clearRead(c.lineMode);
  uint16_t cur = mode(c);
  // The modes from which a line may go active or ring. A disabled line is not among them, so it
  // has to pass through standby first: request 0 on it is refused, but request 2 and then 0 works.
  bool live = cur == DXT_MODE_RING_BURST || cur == DXT_MODE_STANDBY || cur == DXT_MODE_ACTIVE;
  uint16_t& w = c.lineMode[2];
  switch (request) {
    case 0: case 6: case 11: case 13: case 14:
      if (!live) return DXT_ERR_MODE_NOT_ALLOWED;
      setMode(c, DXT_MODE_ACTIVE);
      // Request 11 goes active with the polarity left as it was; the others in this group return
      // to normal polarity.
      if (request != 11) w = static_cast<uint16_t>(w & ~kDxtModeRevPol);
      break;
    case 1: case 7:
      if (!live) return DXT_ERR_MODE_NOT_ALLOWED;
      setMode(c, DXT_MODE_ACTIVE);
      w = static_cast<uint16_t>(w | kDxtModeRevPol);
      break;
    case 2: case 17:
      // Standby is the one request besides disable that a disabled line accepts.
      if (!live && cur != DXT_MODE_DISABLED) return DXT_ERR_MODE_NOT_ALLOWED;
      setMode(c, DXT_MODE_STANDBY);
      w = static_cast<uint16_t>(w & ~kDxtModeRevPol);
      break;
    case 4:
      // No check of the current mode, so a line can be disabled from any state.
      setMode(c, DXT_MODE_DISABLED);
      w = static_cast<uint16_t>(w & ~kDxtModeRevPol);
      break;
    case 10:
      if (!live) return DXT_ERR_MODE_NOT_ALLOWED;
      // Polarity is not touched, so a reversed line rings with the reversal flag still set.
      setMode(c, DXT_MODE_RING_BURST);
      break;
    default: return DXT_ERR_MODE_UNKNOWN;
  }
  return DXT_CmdWrite(slot, chip, c.lineMode, DxtLen(c.lineMode));
}

// Type 0 leaves the line disabled; type 3 disables it first and then selects the FXO mode. If the
// disabling write fails, type 3 gives DXT_ERR_TYPE_STEP without trying the second write, while
// type 0 returns the write's own result.
int DXT_LineTypeSet(uint8_t slot, uint8_t chip, uint8_t chan, uint8_t type) {
  DxtChanRec& c = chanRec(slot, chip, chan);
  clearRead(c.lineMode);
  if (type != 0 && type != 3) return DXT_ERR_TYPE_UNKNOWN;
  setMode(c, DXT_MODE_DISABLED);
  int r = DXT_CmdWrite(slot, chip, c.lineMode, 2);
  if (type == 0) return r;
  if (r != DXT_OK) return DXT_ERR_TYPE_STEP;
  setMode(c, DXT_MODE_FXO);
  return DXT_CmdWrite(slot, chip, c.lineMode, 2);
}

void SliLineModeActive4sli(uint8_t slot, uint8_t port) { lineModeReq(slot, port, 0, "SliLineModeActive4sli"); }
void SliLineModeStandby4sli(uint8_t slot, uint8_t port) { lineModeReq(slot, port, 2, "SliLineModeStandby4sli"); }
void SliLineModeDisabled4sli(uint8_t slot, uint8_t port) { lineModeReq(slot, port, 4, "SliLineModeDisabled4sli"); }
// Request 7 is active mode with reversed polarity.
void SliLineModePrs4sli(uint8_t slot, uint8_t port) { lineModeReq(slot, port, 7, "SliLineModePrs4sli"); }
void SliLineModeRing4sli(uint8_t slot, uint8_t port) { lineModeReq(slot, port, 10, "SliLineModeRing4sli"); }

// Starts message waiting by running the chip's ring burst with the message-waiting flag set. The
// cadence is written first, then a changed ring configuration, and the mode last, so the burst
// starts with both in place. A failed step ends the sequence before the mode is changed.
void SliNormalMwStart4sli(uint8_t slot, uint8_t port, uint32_t onMs, uint32_t offMs) {
  DxtChanRec* c = portChan(slot, port, "SliNormalMwStart4sli");
  if (!c) return;
  uint8_t chip = DxtPortChip(port), ch = DxtPortChan(port);
  ULOG(LOG_DEB2, APP, "[DXT] SLOT:%d CHIP:%d CH:%d %s called.", slot, chip, ch, "SliNormalMwStart4sli");
  uint16_t ring[kDxtCmdWords] = {};
  ringCfgCopy(*c, ring);
  // An active or already ringing line is left alone, as the writes below would change its ring
  // settings and mode.
  if (mode(*c) == DXT_MODE_ACTIVE || mode(*c) == DXT_MODE_RING_BURST) {
    ULOG(LOG_DEB2, APP, "[DXT] SLOT:%d CHIP:%d CH:%d Target Port is BUSY or ringing.", slot, chip, ch);
    return;
  }
  // On and off times go into one byte each, in steps of 25 ms: 500 ms on and 1500 ms off give 20
  // and 60, so 0x143C. The remainder of the division is dropped, and from 6400 ms the byte wraps,
  // as 6400 / 25 = 256 becomes 0.
  uint16_t mwi[6] = {DxtCmd1(1, ch), DxtCmd2(0, 6, 8), 0x6FFF, 0x3333, 0x001B,
                     static_cast<uint16_t>(((onMs / 25) & 0xFF) << 8 | ((offMs / 25) & 0xFF))};
  if (DXT_CmdWrite(slot, chip, mwi, 8) != DXT_OK) {
    ULOG(LOG_DEB2, APP, "[DXT] SLOT:%d CHIP:%d CH:%d Cannot Set MWI Configuration", slot, chip, ch);
    return;
  }
  ULOG(LOG_DEB2, APP, "[DXT] SLOT:%d CHIP:%d CH:%d MWI Configuration Complete.", slot, chip, ch);
  // Only the local copy is changed. The saved ring configuration keeps its values, and
  // SliRingStop4sli writes them back.
  ring[2] = static_cast<uint16_t>(ring[2] & ~(1u << 11));
  ring[6] = 0;
  if (DXT_CmdWrite(slot, chip, ring, 18) != DXT_OK) {
    ULOG(LOG_DEB2, APP, "[DXT] SLOT:%d CHIP:%d CH:%d Cannot Set Ring Config", slot, chip, ch);
    return;
  }
  ULOG(LOG_DEB2, APP, "[DXT] SLOT:%d CHIP:%d CH:%d Ring Configuration Complete.", slot, chip, ch);
  clearRead(c->lineMode);
  // The flag is what later tells this burst from real ringing; see SliRingStop4sli.
  c->lineMode[2] |= kDxtModeMwi;
  setMode(*c, DXT_MODE_RING_BURST);
  if (DXT_CmdWrite(slot, chip, c->lineMode, 2) != DXT_OK)
    ULOG(LOG_DEB2, APP, "[DXT] SLOT:%d CHIP:%d CH:%d Cannot Set OPMODE", slot, chip, ch);
  else
    ULOG(LOG_DEB2, APP, "[DXT] SLOT:%d CHIP:%d CH:%d Line Mode Set to Ring Burst with MWI.", slot, chip, ch);
}

// Ends message waiting, not a call's ringing. It takes the line out of the burst, clears the flag
// and then puts back the ring configuration that SliNormalMwStart4sli had altered.
void SliRingStop4sli(uint8_t slot, uint8_t port) {
  DxtChanRec* c = portChan(slot, port, "SliRingStop4sli");
  if (!c) return;
  uint8_t chip = DxtPortChip(port), ch = DxtPortChan(port);
  clearRead(c->lineMode);
  uint16_t cur = mode(*c);
  bool mwi = c->lineMode[2] & kDxtModeMwi;
  // Ring burst without the message-waiting flag is a real ring, which must go on undisturbed.
  if (cur == DXT_MODE_RING_BURST && !mwi) {
    ULOG(LOG_DEB2, APP, "[DXT] SLOT:%d HIP:%d CH:%d Target Port is Ringing.", slot, chip, ch);
    return;
  }
  // An active line stays active, so that a call in progress is not dropped; any other mode that
  // gets here becomes standby.
  if (cur != DXT_MODE_ACTIVE) setMode(*c, DXT_MODE_STANDBY);
  c->lineMode[2] = static_cast<uint16_t>(c->lineMode[2] & ~kDxtModeMwi);
  if (DXT_CmdWrite(slot, chip, c->lineMode, 2) != DXT_OK) {
    ULOG(LOG_DEB2, APP, "[DXT] SLOT:%d HIP:%d CH:%d Cannot Set OPMODE", slot, chip, ch);
    return;
  }
  ULOG(LOG_DEB2, APP, "[DXT] SLOT:%d CHIP:%d CH:%d Line Mode set to %d", slot, chip, ch, mode(*c));
  uint16_t ring[kDxtCmdWords] = {};
  // Restored after the mode write, so the normal ring settings do not reach a line still in the
  // message-waiting burst.
  ringCfgCopy(*c, ring);
  if (DXT_CmdWrite(slot, chip, ring, 18) != DXT_OK)
    ULOG(LOG_DEB2, APP, "[DXT] SLOT:%d CHIP:%d CH:%d Cannot Set Ring Config", slot, chip, ch);
  else
    ULOG(LOG_DEB2, APP, "[DXT] SLOT:%d CHIP:%d CH:%d Ring Configuration Complete.", slot, chip, ch);
}

// Loads two frequencies if they differ from the last ones and then switches the generator on. The
// last argument is ignored, so the tone runs until SliToneGenStop4sli.
void SliToneGenStart4sli(uint8_t slot, uint8_t port, uint32_t freq1, uint32_t freq2, int) {
  DxtChanRec* c = portChan(slot, port, "SliToneGenStart4sli");
  if (!c) return;
  uint8_t chip = DxtPortChip(port);
  // Scales Hz so that 4000 Hz would be 32768: 1000 Hz gives 8192, and 440 Hz gives 3604.48, cut to
  // 3604.
  uint16_t c1 = static_cast<uint16_t>(freq1 * 32768u / 4000u), c2 = static_cast<uint16_t>(freq2 * 32768u / 4000u);
  if (c1 != c->toneData[2] || c2 != c->toneData[3]) {
    // The template takes the new words only once the chip has them, so that
    // a failed write is tried again by the next start.
    uint16_t data[4];
    // Two header words and two frequency words, 8 bytes in all.
    memcpy(data, c->toneData, sizeof data);
    data[2] = c1;
    data[3] = c2;
    if (write(slot, chip, data) != DXT_OK) {
      ULOG(LOG_DEB2, APP, "DXT Tone DtmfAtGenData Setting Error");
      return;
    }
    memcpy(c->toneData, data, sizeof data);
  }
  // Bits 6 and 7 are cleared together before bit 7 is set, so a leftover bit 6 does not survive. A
  // control word of 0 becomes 0x8080.
  c->toneCtrl[2] = static_cast<uint16_t>((c->toneCtrl[2] & ~0x00C0u) | 0x8000u | 0x0080u);
  if (write(slot, chip, c->toneCtrl) != DXT_OK) ULOG(LOG_DEB2, APP, "DXT Tone DtmfAtGenCtrl Setting Error");
}

void SliToneGenStop4sli(uint8_t slot, uint8_t port) {
  DxtChanRec* c = portChan(slot, port, "SliToneGenStop4sli");
  if (!c) return;
  // Clears the on bit and bits 6 and 7. The frequencies stay in toneData, so starting the same
  // tone again needs only the control write.
  c->toneCtrl[2] = static_cast<uint16_t>(c->toneCtrl[2] & ~0x80C0u);
  if (write(slot, DxtPortChip(port), c->toneCtrl) != DXT_OK) ULOG(LOG_DEB2, APP, "DXT Tone DtmfAtGenCtrl Setting Error");
}

// Sends the three tone templates in order and stops at the first failure. This brings the chip in
// line with toneData, which SliToneGenStart4sli depends on when it skips the write of unchanged
// frequencies.
int DXT_ToneGenSetup(uint8_t slot, uint8_t chip, uint8_t chan) {
  DxtChanRec& c = chanRec(slot, chip, chan);
  struct {
    uint16_t* t;
    const char* name;
  } steps[] = {{c.toneData, "pDtmfAtGenData"}, {c.toneCoef, "pDtmfAtGenCoef"}, {c.toneCtrl, "pDtmfAtGenCtrl"}};
  for (const auto& s : steps) {
    int r = write(slot, chip, s.t);
    if (r != DXT_OK) {
      ULOG(LOG_DEB2, APP, "[DXT] SLOT:%02X, CHIP:%02X, CH:%02X %s SETTING ERROR.", slot, chip, chan, s.name);
      return r;
    }
  }
  return DXT_OK;
}

// Both gains are checked before the template is touched, so a bad value leaves the old pair in
// place. Mind the order: rx comes before tx in the arguments, but tx comes first in the command.
int DXT_GainSet(uint8_t slot, uint8_t chip, uint8_t chan, int rxGain, int txGain) {
  if (rxGain < kRxMin || rxGain > kRxMax) return DXT_ERR_RX_GAIN;
  if (txGain < kTxMin || txGain > kTxMax) return DXT_ERR_TX_GAIN;
  DxtChanRec& c = chanRec(slot, chip, chan);
  c.gain[2] = DxtTxGainCoef(txGain);
  c.gain[3] = DxtRxGainCoef(rxGain);
  return write(slot, chip, c.gain);
}

void SliGainSet4sli(uint8_t slot, uint8_t port, uint8_t txIndex, uint8_t rxIndex) {
  if (!portChan(slot, port, "SliGainSet4sli")) return;
  int tx = kDefaultTx, rx = kDefaultRx;
  // One bad index, or no gain table selected, replaces both gains by the defaults; a valid index
  // is not used on its own.
  if (txIndex > 8 || rxIndex > 8 || !DxtGainSel) {
    ULOG(LOG_DEB2, APP, "[SP] Gain Level Parameter Error. Default Gain Level Set.");
  } else {
    tx = DxtGainSel->tx[txIndex];
    rx = DxtGainSel->rx[rxIndex];
  }
  uint8_t chip = DxtPortChip(port), ch = DxtPortChan(port);
  if (DXT_GainSet(slot, chip, ch, rx, tx) != DXT_OK)
    ULOG(LOG_MIN, APP, "SLOT:%d CHIP:%d CH:%d DXT Vol Set Err", slot, chip, ch);
}

void DxtGainCmd(uint8_t slot, uint8_t port, int txGain, int rxGain) {
  // Only the chip records of a 4-port FXS card exist.
  if (slot >= kDxtSlots || SlotCardType[slot] != kDxtCardType) {
    CardCliLine("Slot input error");
    return;
  }
  if (port > 3) {
    CardCliLine("Port input error");
    return;
  }
  // The operator gives tx first, while DXT_GainSet takes rx first, hence the swap.
  int r = DXT_GainSet(slot, DxtPortChip(port), DxtPortChan(port), rxGain, txGain);
  if (r == DXT_OK) {
    CardCliLine("SLOT:%d PORT:%d Gain Set Success", slot, port);
  } else if (r == DXT_ERR_RX_GAIN || r == DXT_ERR_TX_GAIN) {
    CardCliLine("Gain Input Error. -40 <= txGain <= 240, -240 <= rxGain <= 10");
  } else {
    CardLogLine(LOG_MIN, "SLOT:%d PORT:%d DXT Vol Set Err", slot, port);
  }
}

// Bit 15 is the receiver's on switch. It stays in the template, where DXT_DtmfRcvCoefSet looks it
// up.
int DXT_DtmfRcvCtrl(uint8_t slot, uint8_t chip, uint8_t chan, int on) {
  DxtChanRec& c = chanRec(slot, chip, chan);
  c.dtmfCtrl[2] = static_cast<uint16_t>(on ? c.dtmfCtrl[2] | 0x8000u : c.dtmfCtrl[2] & ~0x8000u);
  return write(slot, chip, c.dtmfCtrl);
}

// Changes the receiver's coefficients with the receiver switched off, and switches it on again
// only if it was on before. Level and index are clamped instead of refused: level to -40 to 0,
// index to the 13 entries of DxtDtmfRcvCode.
int DXT_DtmfRcvCoefSet(uint8_t slot, uint8_t chip, uint8_t chan, int level, int index) {
  level = level < -40 ? -40 : level > 0 ? 0 : level;
  index = index < 0 ? 0 : index > 12 ? 12 : index;
  DxtChanRec& c = chanRec(slot, chip, chan);
  // Read before the switch-off, which clears this bit in the template.
  bool wasOn = c.dtmfCtrl[2] & 0x8000;
  int r;
  if (wasOn && (r = DXT_DtmfRcvCtrl(slot, chip, chan, 0)) != DXT_OK) {
    ULOG(LOG_DEB2, APP, "[DXT COEF CONTROL] SLOT:%02X, CHIP:%02X, CH:%02X REC CTRL Phase 1 ERROR.", slot, chip, chan);
    return r;
  }
  // The level goes into the high byte as a signed 8-bit value: -40 is 0xD8, so with index 0 (code
  // 228, 0xE4) the word is 0xD8E4.
  c.dtmfCoef[2] = static_cast<uint16_t>((static_cast<uint8_t>(level) << 8) | DxtDtmfRcvCode[index]);
  if ((r = write(slot, chip, c.dtmfCoef)) != DXT_OK) {
    ULOG(LOG_DEB2, APP, "[DXT COEF CONTROL] SLOT:%02X, CHIP:%02X, CH:%02X COEF SETTING ERROR.", slot, chip, chan);
    return r;
  }
  if (wasOn && (r = DXT_DtmfRcvCtrl(slot, chip, chan, 1)) != DXT_OK)
    ULOG(LOG_DEB2, APP, "[DXT COEF CONTROL] SLOT:%02X, CHIP:%02X, CH:%02X REC CTRL Phase 2 ERROR.", slot, chip, chan);
  return r;
}

namespace {
void dtmfRcv(uint8_t slot, uint8_t port, int on, const char* op) {
  if (!portChan(slot, port, op)) return;
  uint8_t chip = DxtPortChip(port), ch = DxtPortChan(port);
  if (DXT_DtmfRcvCtrl(slot, chip, ch, on) != DXT_OK)
    CardLogLine(LOG_DEB2, "[DXT] SLOT:%02X CHIP:%02X CH:%02X DTMF RECEIVER CONTROL ERROR..", slot, chip, ch);
}
void pcm(uint8_t slot, uint8_t port, int on, const char* op) {
  if (!portChan(slot, port, op)) return;
  uint8_t chip = DxtPortChip(port), ch = DxtPortChan(port);
  if (DXT_PcmChannelCtrl(slot, chip, ch, on) != DXT_OK)
    ULOG(LOG_DEB2, APP, "[DXT] SLOT:%02X, CHIP:%02X, CH:%02X PCM MODE Setting Error", slot, chip, ch);
}
}  // namespace

void SliDtmfRcvOn4sli(uint8_t slot, uint8_t port) { dtmfRcv(slot, port, 1, "SliDtmfRcvOn4sli"); }
void SliDtmfRcvOff4sli(uint8_t slot, uint8_t port) { dtmfRcv(slot, port, 0, "SliDtmfRcvOff4sli"); }
void SliPcmOn4sli(uint8_t slot, uint8_t port) { pcm(slot, port, 1, "SliPcmOn4sli"); }
void SliPcmOff4sli(uint8_t slot, uint8_t port) { pcm(slot, port, 0, "SliPcmOff4sli"); }

// Switches one channel's PCM on or off by bit 15, keeping its timeslots. The chip's PCM interface
// must have been configured, as kDxtFlagPcmIf records. Callers see just DXT_OK or -1; the specific
// error does not leave this function.
int DXT_PcmChannelCtrl(uint8_t slot, uint8_t chip, uint8_t chan, int on) {
  int r;
  if (!(DxtSlotState[slot][chip].flags & kDxtFlagPcmIf)) {
    ULOG(LOG_DEB2, APP, "DRV_ERROR: PCM Module not enabled!");
    r = DXT_ERR_PCM_NOT_SET;
  } else {
    DxtChanRec& c = chanRec(slot, chip, chan);
    c.pcmChan[2] = static_cast<uint16_t>(on ? c.pcmChan[2] | 0x8000u : c.pcmChan[2] & ~0x8000u);
    clearRead(c.pcmChan);
    r = DXT_CmdWrite(slot, chip, c.pcmChan, 4);
  }
  if (r != DXT_OK) {
    ULOG(LOG_DEB2, APP, "DRV_ERROR: Error in (de)activating PCM Module!");
    return -1;
  }
  return DXT_OK;
}

// Configures the PCM interface of a whole chip, once: a second call gives DXT_ERR_STATE as long as
// the flag is set.
int DXT_PcmIfConfig(uint8_t slot, uint8_t chip, const uint32_t w[9]) {
  if (w[0] == 2) return DXT_ERR_PCM_REFUSED;
  DxtChipRec& rec = DxtSlotState[slot][chip];
  if (rec.flags & kDxtFlagPcmIf) return DXT_ERR_STATE;
  // Packs the options into one word, masking each to its field. w[4] works the other way round
  // from the rest: bit 5 is set when it is 0.
  uint16_t p = static_cast<uint16_t>(0x8000u | (w[5] & 7) << 8 | (w[2] & 1) << 7 | (w[3] & 1) << 6 |
                                     (w[4] == 0 ? 1u << 5 : 0) | (w[7] & 1) << 4 | (w[8] & 1) << 3 | (w[6] & 7));
  if (w[1] == 6) {
    ULOG(LOG_DEB2, APP, "Unsupported PCM clock");
    return DXT_ERR_PCM_REFUSED;
  }
  uint16_t cmd[3] = {DxtCmd1(6, 0), DxtCmd2(0, 0, 2), p};
  int r = DXT_CmdWrite(slot, chip, cmd, 2);
  // Set only after a successful write, so a failed configuration can be tried again and the
  // channels stay locked until then.
  if (r == DXT_OK) rec.flags |= kDxtFlagPcmIf;
  return r;
}

int DXT_PcmIfInit(uint8_t slot, uint8_t chip) {
  // These options pack to 0x8101: bit 15, w[5] = 1 in bits 8 to 10 and w[6] = 1 in bits 0 to 2. As
  // w[4] is 1, bit 5 stays clear.
  static const uint32_t w[9] = {0, 3, 0, 0, 1, 1, 1, 0, 0};
  return DXT_PcmIfConfig(slot, chip, w);
}
