// VXT line mode: the line-mode request with its table of accepted chip
// modes, and the two templates it sends (line mode, hook discriminator).
#include "vxt_drv.h"

namespace {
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
constexpr uint16_t kActiveModes = 1u << 1 | 1u << 2 | 1u << 3;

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
    case VXT_LM_DISABLED: *r = {0xFFFF, 0, Clear}; return true;
    case VXT_LM_RING_BURST: *r = {kActiveModes, 1, Keep}; return true;
    case VXT_LM_21: *r = {1u << 0 | 1u << 2 | 1u << 3 | 1u << 9, 9, Clear}; return true;
    default: return false;
  }
}
}  // namespace

int VxtLineModeOf(int chip, int chan) {
  return static_cast<int>((VxtChips[chip].line[chan].lineMode[1] & kModeMask) >> kModeShift);
}

void VxtLineModeCache(int chip, int chan, uint32_t mode) {
  uint32_t& w = VxtChips[chip].line[chan].lineMode[1];
  w = (w & ~kModeMask) | (mode & 0xF) << kModeShift;
}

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

int SliLineModeSet40sli(uint8_t chip, uint8_t chan, uint8_t request) {
  if (chip >= kVxtChips || chan >= kVxtChannels) return VXT_ERR_LINE_MODE;
  VxtChipState& c = VxtChips[chip];
  if (c.gkLow[chan] || c.gkHigh[chan]) return VXT_OK;
  Rule rule;
  int mode = VxtLineModeOf(chip, chan);
  if (!ruleOf(request, &rule) || !(rule.from >> mode & 1)) return VXT_ERR_LINE_MODE;
  VxtLineTemplates& t = c.line[chan];
  // The cached mode and the discriminator's enable follow only what the
  // chip took, so that the next request starts from the chip's real mode.
  const uint32_t oldMode = t.lineMode[1], oldDsc = t.hookDsc[1];
  VxtLineModeCache(chip, chan, rule.mode);
  if (rule.pol == Clear) t.lineMode[1] &= ~kPolarityRev;
  if (rule.pol == Set) t.lineMode[1] |= kPolarityRev;
  int r = VXT_OK;
  if (request != VXT_LM_DISABLED && !(t.hookDsc[1] & kHookDscEnable)) {
    t.hookDsc[1] |= kHookDscEnable;
    r = VxtCmdSend(chip, t.hookDsc, 20, nullptr, 0);
    if (r) t.hookDsc[1] = oldDsc;
  }
  if (!r) r = VxtCmdSend(chip, t.lineMode, 4, nullptr, 0);
  if (r) t.lineMode[1] = oldMode;
  return r;
}
