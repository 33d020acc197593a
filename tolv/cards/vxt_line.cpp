// VXT line operations: the line-mode request with its table of accepted
// chip modes, the five line-mode operations, ringing with its cadence, the
// hook discriminator times, PCM channels, and the line templates with the
// per-channel line and PCM configuration of card start.
#include <cstring>

#include "CardCli.h"
#include "control/Tolv.h"
#include "log/ULog.h"
#include "platform/GwSleep.h"
#include "vxt_drv.h"

namespace {
// Drives the analogue lines through command templates kept per channel in VxtChips: a header word
// followed by payload words, which are changed in place and sent. The payload doubles as the
// record of the chip's state, so a line-mode request is checked against the mode held in
// lineMode[1] and the old word comes back when the send fails. The templates must be built before
// VxtLineInit or VxtPcmConfig runs. Ring start needs the standby mode that VxtLineInit sets, and
// ring stop undoes what ring start changed.
constexpr uint32_t kModeShift = 16;
constexpr uint32_t kModeMask = 0xFu << kModeShift;  // the chip mode (bits 16..19)
constexpr uint32_t kPolarityRev = 1u << 31;
constexpr uint32_t kHookDscEnable = 1u << 31;

// One row of the request table: the chip modes it is taken from (bit m for
// mode m), the new mode, and what happens to the polarity reversal.
enum Polarity { Clear, Keep, Set };
struct Rule {
  uint16_t from;
  uint8_t mode;
  Polarity pol;
};
// Modes 1, 2 and 3, that is 0xE. Mode 0 is left out, so a channel still in mode 0 is refused the
// active requests and has to pass through standby first.
constexpr uint16_t kActiveModes = 1u << 1 | 1u << 2 | 1u << 3;

// Fills `*r` only when it returns true, so a caller must test the result before reading the rule.
bool ruleOf(uint8_t request, Rule* r) {
  switch (request) {
    case VXT_LM_ACTIVE:
    case VXT_LM_ACTIVE_6:
    case VXT_LM_ACTIVE_13:
    case VXT_LM_ACTIVE_14: *r = {kActiveModes, 3, Clear}; return true;
    case VXT_LM_ACTIVE_KEEP: *r = {kActiveModes, 3, Keep}; return true;
    case VXT_LM_ACTIVE_REV:
    case VXT_LM_PRS: *r = {kActiveModes, 3, Set}; return true;
    case VXT_LM_STANDBY:
    case VXT_LM_STANDBY_17: *r = {1u << 0 | kActiveModes, 2, Clear}; return true;
    // The mask covers the 16 values a four-bit mode can take, so the table accepts a disable from
    // whatever mode is cached.
    case VXT_LM_DISABLED: *r = {0xFFFF, 0, Clear}; return true;
    // The ring burst keeps the polarity as it stands, so a reversed line is still reversed in mode
    // 1.
    case VXT_LM_RING_BURST: *r = {kActiveModes, 1, Keep}; return true;
    // Mode 9 appears in no other row except the disable, so a channel in mode 9 can only stay
    // there or go to mode 0.
    case VXT_LM_21: *r = {1u << 0 | 1u << 2 | 1u << 3 | 1u << 9, 9, Clear}; return true;
    default: return false;
  }
}
}  // namespace

// Reads the cached word and does not ask the chip. The indexes are not checked here; callers check
// them first.
int VxtLineModeOf(int chip, int chan) {
  return static_cast<int>((VxtChips[chip].line[chan].lineMode[1] & kModeMask) >> kModeShift);
}

// Changes the cache without sending anything. Only bits 16..19 move: 0x80020000 with mode 3
// becomes 0x80030000, and the polarity bit stays.
void VxtLineModeCache(int chip, int chan, uint32_t mode) {
  uint32_t& w = VxtChips[chip].line[chan].lineMode[1];
  w = (w & ~kModeMask) | (mode & 0xF) << kModeShift;
}

// The zero payloads stand for mode 0 with the discriminator off, which is the state the first
// request is checked against.
void VxtLineModeTemplatesBuild(uint8_t chip, uint8_t cardType) {
  if (chip >= kVxtChips) return;
  for (int ch = 0; ch < VxtChipChannels(cardType, chip); ch++) {
    VxtLineTemplates& t = VxtChips[chip].line[ch];
    t.lineMode[0] = VxtHdr(VXT_CLASS_CHAN, 0, 7, static_cast<uint32_t>(ch), 4);
    t.lineMode[1] = 0;
    t.hookDsc[0] = VxtHdr(VXT_CLASS_FW, 1, 5, static_cast<uint32_t>(ch), 20);
    for (int i = 1; i < 6; i++) t.hookDsc[i] = 0;
  }
}

// Checks the request against the cached mode, enables the hook discriminator if it is still off,
// then sends the new mode. Returns VXT_ERR_LINE_MODE for a bad index, an unknown request or a mode
// the rule does not accept, otherwise the result of the sends.
int SliLineModeSet40sli(uint8_t chip, uint8_t chan, uint8_t request) {
  if (chip >= kVxtChips || chan >= kVxtChannels) return VXT_ERR_LINE_MODE;
  VxtChipState& c = VxtChips[chip];
  // While either flag is set the request counts as done, but nothing is sent and the cached mode
  // stays as it was.
  if (c.gkLow[chan] || c.gkHigh[chan]) return VXT_OK;
  Rule rule;
  int mode = VxtLineModeOf(chip, chan);
  // ruleOf runs first because `rule` is unset until it succeeds. An active request in mode 0 gives
  // 0xE >> 0 & 1 = 0 and is refused; in mode 2 it gives 0xE >> 2 & 1 = 1 and goes on.
  if (!ruleOf(request, &rule) || !(rule.from >> mode & 1)) return VXT_ERR_LINE_MODE;
  VxtLineTemplates& t = c.line[chan];
  // The cached mode and the discriminator's enable follow only what the
  // chip took, so that the next request starts from the chip's real mode.
  const uint32_t oldMode = t.lineMode[1], oldDsc = t.hookDsc[1];
  VxtLineModeCache(chip, chan, rule.mode);
  if (rule.pol == Clear) t.lineMode[1] &= ~kPolarityRev;
  if (rule.pol == Set) t.lineMode[1] |= kPolarityRev;
  int r = VXT_OK;
  // The discriminator goes out before the line mode, and if it fails the mode is not sent. Once
  // the enable bit is in the template, later requests skip this step.
  if (request != VXT_LM_DISABLED && !(t.hookDsc[1] & kHookDscEnable)) {
    t.hookDsc[1] |= kHookDscEnable;
    r = VxtCmdSend(chip, t.hookDsc, 20, nullptr, 0);
    if (r) t.hookDsc[1] = oldDsc;
  }
  if (!r) r = VxtCmdSend(chip, t.lineMode, 4, nullptr, 0);
  // Puts back mode and polarity together. A discriminator enable the chip has already taken stays
  // recorded, since that send did succeed.
  if (r) t.lineMode[1] = oldMode;
  return r;
}

// ---------------------------------------------------------------- templates

namespace {
constexpr uint32_t kRinging = 1u << 27;
constexpr uint32_t kHookDscInit = 1u << 30;
constexpr uint32_t kPcmOn = 1u << 28;
// Upper halves of the discriminator words. SliHookParamSet40sli reads them back from the template
// as the values its flash limits must exceed.
constexpr uint32_t kDscFlashMinUpper = 30, kDscFlashMaxUpper = 80;
constexpr uint32_t kHookTimeMax = 10000, kFlashMax = 1000, kFlashLeast = 3;

// The channel of a port whose chip and channel exist, else false.
bool channelOf(uint8_t port, int* chip, int* chan) { return VxtPortMap(port, chip, chan); }

int send(int chip, uint32_t* tpl, int len) { return VxtCmdSend(static_cast<uint8_t>(chip), tpl, len, nullptr, 0); }

// Sends the line-mode template with `word` as its payload; the template
// keeps the word only once the chip took it.
int sendLineMode(int chip, int chan, uint32_t word) {
  uint32_t& w = VxtChips[chip].line[chan].lineMode[1];
  const uint32_t old = w;
  w = word;
  int r = send(chip, VxtChips[chip].line[chan].lineMode, 4);
  if (r) w = old;
  return r;
}

// Works on a copy, unlike VxtLineModeCache, so that sendLineMode still finds the old word in the
// template when it has to restore it.
uint32_t withMode(uint32_t word, uint32_t mode) { return (word & ~kModeMask) | (mode & 0xF) << kModeShift; }

// Turns a port into chip and channel and logs a refused or failed request. A port without a
// channel is ignored silently. `text` must take slot and port, in that order.
void lineModeOp(uint8_t slot, uint8_t port, uint8_t request, const char* text) {
  int chip, chan;
  if (!channelOf(port, &chip, &chan)) return;
  if (SliLineModeSet40sli(static_cast<uint8_t>(chip), static_cast<uint8_t>(chan), request))
    CardLogLine(LOG_DEB2, text, slot, port);
}

// The bit is changed in the template even where no SLIC is present; the send is limited to
// channels that have one. The 12 bytes are the payload words t[1] to t[3].
void pcmOnOff(uint8_t port, bool on) {
  int chip, chan;
  if (!channelOf(port, &chip, &chan)) return;
  uint32_t* t = VxtChips[chip].pcmChan[chan];
  if (on)
    t[3] |= kPcmOn;
  else
    t[3] &= ~kPcmOn;
  if (VxtSlicPresent(chip, chan) && send(chip, t, 12))
    ULOG(LOG_DEB2, APP, "CHIP 0x%02X ch 0x%02X PCM CHAN Set Error.", chip, chan);
}
}  // namespace

// Also builds the line-mode and discriminator templates, so one call prepares the line part of a
// chip. It resets the cached mode to 0 without telling the chip.
void VxtLineTemplatesBuild(uint8_t chip, uint8_t cardType) {
  if (chip >= kVxtChips) return;
  VxtLineModeTemplatesBuild(chip, cardType);
  for (int ch = 0; ch < VxtChipChannels(cardType, chip); ch++) {
    VxtLineTemplates& t = VxtChips[chip].line[ch];
    uint32_t c = static_cast<uint32_t>(ch);
    t.evtNotify[0] = VxtHdr(VXT_CLASS_FW, 1, 7, c, 4);
    t.evtNotify[1] = 0;
    t.gain[0] = VxtHdr(VXT_CLASS_CHAN, 0, 14, c, 4);
    t.gain[1] = 0;
    t.ringCfgA[0] = VxtHdr(VXT_CLASS_CHAN, 0, 4, c, 24);
    for (int i = 1; i < 7; i++) t.ringCfgA[i] = 0;
    t.ringCfgB[0] = VxtHdr(VXT_CLASS_CHAN, 0, 5, c, 20);
    for (int i = 1; i < 6; i++) t.ringCfgB[i] = 0;
    // The cadence words come from the BBD download, which runs before the
    // templates are built (the chip record is cleared before both): only
    // the header is set here.
    t.ringCadence[0] = VxtHdr(VXT_CLASS_CHAN, 0, 6, c, 8);
  }
}

void VxtPcmTemplatesBuild(uint8_t chip, uint8_t cardType, uint32_t pcmLaw) {
  if (chip >= kVxtChips) return;
  for (int ch = 0; ch < VxtChipChannels(cardType, chip); ch++) {
    uint32_t* t = VxtChips[chip].pcmChan[ch];
    t[0] = VxtHdr(VXT_CLASS_FW, 0, 1, static_cast<uint32_t>(ch), 12);
    // The top four bits carry the law: 0xB0000000 for pcmLaw 1 and 0xA0000000 for other values.
    // VxtPcmConfig fills the low 16 bits later and must leave these alone.
    t[1] = (pcmLaw == 1 ? 0xBu : 0xAu) << 28;
    t[2] = t[3] = 0;
  }
}

int VxtPcmConfig(uint8_t chip, uint8_t cardType, uint8_t firstTs) {
  if (chip >= kVxtChips) return VXT_OK;
  uint32_t ifCmd[2] = {VxtHdr(VXT_CLASS_FW, 0, 0, 0, 4), 0x89010000};
  int r = send(chip, ifCmd, 4);
  if (r) ULOG(LOG_DEB2, APP, "CHIP 0x%02X PCM Cfg Error.", chip);
  // Time slots run on across the chips of a card. If chip 0 has 8 channels and firstTs is 0,
  // channel 2 of chip 1 gets slot 2 + 8 + 0 = 10.
  int base = 0;
  for (int c = 0; c < chip; c++) base += VxtChipChannels(cardType, c);
  for (int j = 0; j < VxtChipChannels(cardType, chip); j++) {
    uint32_t* t = VxtChips[chip].pcmChan[j];
    uint32_t ts = static_cast<uint32_t>(j + base + firstTs) & 0xFF;
    // The same slot goes into both low bytes, so slot 10 gives 0x0A0A there.
    t[1] = (t[1] & ~0xFFFFu) | ts << 8 | ts;
    // The slot is already stored at this point, so a missing SLIC leaves a gap and does not shift
    // the channels after it.
    if (!VxtSlicPresent(chip, j)) continue;
    r = send(chip, t, 12);
    if (r) ULOG(LOG_DEB2, APP, "CHIP 0x%02X ch 0x%02X PCM CHAN Set Error.", chip, j);
  }
  return r;
}

// Brings the present channels to standby, then sets the event notification, the hook discriminator
// and the DTMF receiver. A failed line mode or discriminator ends the whole run, so later channels
// are then not set up; the other two steps do not stop it.
int VxtLineInit(uint8_t chip, uint8_t cardType, uint32_t hookOnTime, uint32_t hookOffTime, uint32_t hookFlashMin,
                uint32_t hookFlashMax) {
  if (chip >= kVxtChips) return VXT_OK;
  for (int ch = 0; ch < VxtChipChannels(cardType, chip); ch++) {
    if (!VxtSlicPresent(chip, ch)) continue;
    VxtLineTemplates& t = VxtChips[chip].line[ch];
    gwSleepMs(5);
    // Mode 2 is sent directly and not through the request table. It becomes the cached mode on
    // success, which opens the active requests and ring start.
    if (int r = sendLineMode(chip, ch, withMode(t.lineMode[1], 2))) return r;
    t.evtNotify[1] &= ~(1u << 31);
    if (send(chip, t.evtNotify, 4))
      ULOG(LOG_DEB2, APP, "CHIP:0x%02X Ch:0x%02X Event notificator Set Error.", chip, ch);
    // Each time is a 16-bit field of its word.
    t.hookDsc[1] |= kHookDscEnable | kHookDscInit;
    // A flash minimum of 90 gives 30 << 16 | 90 = 0x001E005A. The mask keeps a larger value from
    // running into the upper half.
    t.hookDsc[2] = kDscFlashMinUpper << 16 | (hookFlashMin & 0xFFFF);
    t.hookDsc[3] = kDscFlashMaxUpper << 16 | (hookFlashMax & 0xFFFF);
    t.hookDsc[4] = kDscFlashMinUpper << 16 | kDscFlashMaxUpper;
    // The off time is in the upper half and the on time in the lower: off 200 and on 100 give
    // 0x00C80064.
    t.hookDsc[5] = (hookOffTime & 0xFFFF) << 16 | (hookOnTime & 0xFFFF);
    if (int r = send(chip, t.hookDsc, 20)) {
      ULOG(LOG_DEB2, APP, "CHIP:0x%02X Ch:0x%02X Hook Discriminator Set Error.", chip, ch);
      return r;
    }
    (void)VxtDtmfRcvOn(chip, static_cast<uint8_t>(ch));
  }
  return VXT_OK;
}

// ---------------------------------------------------------------- line operations

void SliLineModeActive40sli(uint8_t slot, uint8_t port) {
  lineModeOp(slot, port, VXT_LM_ACTIVE, "S:%d P:%d Line Mode(Active) Setting Error.");
}
void SliLineModeStandby40sli(uint8_t slot, uint8_t port) {
  lineModeOp(slot, port, VXT_LM_STANDBY, "S:%d P:%d Line Mode(Standby) Setting Error.");
}
void SliLineModeDisabled40sli(uint8_t slot, uint8_t port) {
  lineModeOp(slot, port, VXT_LM_DISABLED, "S:%d P:%d Line Mode(Disabled) Setting Error.");
}
void SliLineModePrs40sli(uint8_t slot, uint8_t port) {
  // PRS ends in mode 3 like the active request, but with the polarity bit set.
  lineModeOp(slot, port, VXT_LM_PRS, "S:%d P:%d Line Mode(PRS) Setting Error.");
}
void SliLineModeRing40sli(uint8_t slot, uint8_t port) {
  lineModeOp(slot, port, VXT_LM_RING_BURST, "S:%d P:%d Line Mode(Ring Burst) Setting Error.");
}

// Starts only from standby, mode 2. The order is ring configuration, cadence, then mode 1 with the
// ringing bit, and a failure on the way gives up before the line mode changes.
void SliRingStart40sli(uint8_t, uint8_t port, uint32_t onMs, uint32_t offMs) {
  int chip, ch;
  if (!channelOf(port, &chip, &ch) || VxtLineModeOf(chip, ch) != 2) return;
  VxtChipState& c = VxtChips[chip];
  VxtLineTemplates& t = c.line[ch];
  const uint8_t cp = static_cast<uint8_t>(chip);
  // Read once per channel. A second read after a ring start would return the altered configuration
  // and lose the values to restore. The flag is set only after both reads succeed, so a failed
  // read is repeated next time.
  if (!c.ringCfgRead[ch]) {
    // The chip's own ring configuration, kept to restore it at ring stop.
    if (VxtCmdSend(cp, t.ringCfgA, 0, t.ringCfgA, 24)) return;
    if (VxtCmdSend(cp, t.ringCfgB, 0, t.ringCfgB, 20)) return;
    c.ringCfgRead[ch] = 1;
  }
  // Header plus payload, 7 and 6 words. The changes go into these copies so that the templates
  // keep the chip's own values.
  uint32_t a[7], b[6];
  memcpy(a, t.ringCfgA, sizeof a);
  memcpy(b, t.ringCfgB, sizeof b);
  a[1] &= ~(1u << 7);
  // Keeps the low 24 bits and bits 28 and 29, sets bit 26 and clears the rest of the top byte:
  // 0xFF123456 becomes 0x34123456.
  b[1] = (b[1] & 0x00FFFFFFu) | (b[1] & 0x30000000u) | 1u << 26;
  if (send(chip, a, 24) || send(chip, b, 20)) return;
  // Division comes before the mask and drops the remainder. Each time has eight bits, so 255 units
  // is the longest and 256 units would come out as 0.
  const uint32_t on = onMs / RingCadenceUnit & 0xFF, off = offMs / RingCadenceUnit & 0xFF;
  // 10 units on and 40 off give 0x0A28; the upper half keeps what the template already held.
  t.ringCadence[2] = (t.ringCadence[2] & ~0xFFFFu) | on << 8 | off;
  if (send(chip, t.ringCadence, 8)) return;
  (void)sendLineMode(chip, ch, withMode(t.lineMode[1], 1) | kRinging);
}

void SliRingStop40sli(uint8_t, uint8_t port) {
  int chip, ch;
  if (!channelOf(port, &chip, &ch)) return;
  VxtChipState& c = VxtChips[chip];
  VxtLineTemplates& t = c.line[ch];
  // The ringing bit is set by ring start alone, so a stop without one does nothing.
  if (!(t.lineMode[1] & kRinging)) return;
  uint32_t w = t.lineMode[1] & ~kRinging;
  // A line made active during ringing is cached as mode 3 with the ringing bit still set, and it
  // must stay active. Otherwise the line returns to standby.
  if (VxtLineModeOf(chip, ch) != 3) w = withMode(w, 2);
  if (sendLineMode(chip, ch, w)) return;
  // The saved configuration goes back only after the chip has taken the word without the ringing
  // bit.
  if (c.ringCfgRead[ch] && !send(chip, t.ringCfgA, 24)) (void)send(chip, t.ringCfgB, 20);
}

// Sends the discriminator twice: first with the old times and the enable bit off, then with the
// new times and the bit on. Out-of-range times are adjusted, not refused.
void SliHookParamSet40sli(uint8_t, uint8_t port, uint32_t hookOnTime, uint32_t hookOffTime, uint32_t hookFlashMin,
                          uint32_t hookFlashMax) {
  int chip, ch;
  if (!channelOf(port, &chip, &ch) || !VxtSlicPresent(chip, ch)) return;
  uint32_t* d = VxtChips[chip].line[ch].hookDsc;
  d[1] &= ~kHookDscEnable;
  if (send(chip, d, 20)) ULOG(LOG_MIN, APP, "CHIP:0x%02X Ch:0x%02X Hook Discriminator Set Error.", chip, ch);
  uint32_t fmin = hookFlashMin, fmax = hookFlashMax;
  // The minimum must lie above the upper half of its word: with 30 there, a request for 20 becomes
  // 31.
  if (d[2] >> 16 >= fmin) fmin = (d[2] >> 16) + 1;
  if (fmin > kFlashMax) fmin = kFlashMax;
  if (fmin <= 2) fmin = kFlashLeast;
  if (d[3] >> 16 >= fmax) fmax = (d[3] >> 16) + 1;
  // The maximum has been raised by now, so the minimum gives way to it. With 80 in d[3]'s upper
  // half, a request of 500 and 60 becomes maximum 81 and minimum 80.
  if (fmin >= fmax) fmin = fmax - 1;
  if (fmax > kFlashMax) fmax = kFlashMax;
  if (fmax < kFlashLeast) fmax = kFlashLeast;
  // The step to maximum - 1 can drop below the least value. With both upper halves and both
  // requests at 0, the maximum becomes 1 and the minimum 0, and these last two tests lift both to
  // 3.
  if (fmin < kFlashLeast) fmin = kFlashLeast;
  // The cap of 10000 also keeps both times within their 16-bit halves of d[5], so no mask is
  // needed there.
  uint32_t on = hookOnTime > kHookTimeMax ? kHookTimeMax : hookOnTime;
  uint32_t off = hookOffTime > kHookTimeMax ? kHookTimeMax : hookOffTime;
  d[2] = (d[2] & 0xFFFF0000u) | fmin;
  d[3] = (d[3] & 0xFFFF0000u) | fmax;
  d[5] = off << 16 | on;
  d[1] |= kHookDscEnable;
  if (send(chip, d, 20)) {
    ULOG(LOG_MIN, APP, "CHIP:0x%02X Ch:0x%02X Hook Discriminator Set Error.", chip, ch);
    // Not enabled until the chip has it: the next line-mode request sends
    // the discriminator again.
    d[1] &= ~kHookDscEnable;
  }
}

void SliPcmOn40sli(uint8_t, uint8_t port) { pcmOnOff(port, true); }
void SliPcmOff40sli(uint8_t, uint8_t port) { pcmOnOff(port, false); }
