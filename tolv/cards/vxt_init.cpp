// VXT card start: the slot's power and the chips' reset lines, the host
// interface, the firmware download with its ready events, the firmware
// version, the BBD download and the per-channel configuration, chip by chip.
#include <cstring>

#include "BbdImage.h"
#include "CardCli.h"
#include "control/Tolv.h"
#include "control/VaMem.h"
#include "data/ChipImages.h"
#include "log/ULog.h"
#include "platform/GwSleep.h"
#include "vxt_drv.h"

// Polls used by the chip's latest wait, 1 to 100; each waitFlag call starts it again from 0.
int VxtWaitCount[kVxtChips];

namespace {
constexpr uint32_t kSlotPowerReg = 0x11C00819;  // + slot
// Chips 0 to 2 use 0x11C00815 to 0x11C00817, below the slot power registers.
constexpr uint32_t kChipResetReg = 0x11C00815;  // + chip
constexpr int kFwPiece = 64;
constexpr int kWaitPolls = 100;
// Both results are nonzero, so a caller must compare the value and not test it for truth.
constexpr int kInitFailed = 2, kInitDone = 1;

// Polls the chips every 1 ms until `flag` is set in the chip's flags, at
// most 100 times; the polls are counted in VxtWaitCount.
bool waitFlag(uint8_t chip, uint32_t flag) {
  VxtWaitCount[chip] = 0;
  for (int i = 0; i < kWaitPolls; i++) {
    gwSleepMs(1);
    VxtWaitCount[chip]++;
    // The flags are set by the event path itself, so the wait has to poll it. This serves the
    // other chips with a low interrupt line too.
    VxtIntPoll();
    if (VxtChips[chip].flags & flag) return true;
  }
  return false;
}

// One chip from reset to configured lines; false after the failure's line.
bool chipInit(uint8_t slot, uint8_t cardType, uint8_t c, uint32_t pcmLaw, uint8_t firstTs, uint32_t hookOn,
              uint32_t hookOff, uint32_t flashMin, uint32_t flashMax) {
  // Logs the step's message, which must take the chip number as its one argument, and yields false
  // for chipInit to return.
  auto fail = [c](const char* text) {
    ULOG(LOG_DEB2, APP, text, c);
    return false;
  };
  (void)slot;
  VaMemWrite(kChipResetReg + c, 0);
  gwSleepMs(100);
  VaMemWrite(kChipResetReg + c, 0xFF);
  gwSleepMs(100);
  // Drops flags, partial events and templates from an earlier start. A ready flag left over would
  // end the first wait before the chip has booted.
  memset(&VxtChips[c], 0, sizeof VxtChips[c]);
  if (VxtRegWrite(c, VXT_HOST_CFG, 0x0002)) return fail("[SP] VXT CHIP 0x%02X RegWrite Error.");
  uint16_t cfg = 0;
  if (VxtRegRead(c, VXT_HOST_CFG, &cfg)) return fail("[SP] VXT CHIP 0x%02X RegRead Error.");
  // The value just written must read back, which shows that the host interface answers before
  // anything else relies on it.
  if (cfg != 2) {
    ULOG(LOG_DEB2, APP, "[VXT] CHIP:0x%02X HOST is not Ready. HOST_CFG Read:0x%02X", c, cfg);
    return false;
  }
  if (VxtRegWrite(c, VXT_IEN1, 0x801F)) return fail("[SP] VXT CHIP 0x%02X IEN1 Set Error.");
  if (VxtRegWrite(c, VXT_IEN2, 0x0003)) return fail("[SP] VXT CHIP 0x%02X IEN2 Set Error.");
  // The waits end with a line of their own: a chip that never answers is
  // told apart from one that answered wrongly.
  if (!waitFlag(c, kVxtFlagReady)) return fail("[SP] VXT CHIP 0x%02X Boot Ready Event Timeout.");
  // Same value as before with bit 7 added. The device reset that follows is seen by
  // VxtHostIntService, which replaces the flags.
  if (VxtRegWrite(c, VXT_HOST_CFG, 0x0082)) return fail("[SP] VXT CHIP 0x%02X CFG Set Error.");
  CardLogLine(LOG_DEB2, "[VXT] CHIP:0x%02X Reset for FW triggered.", c);
  if (!waitFlag(c, kVxtFlagDevReset)) return fail("[SP] VXT CHIP 0x%02X Device Reset Timeout.");
  if (VxtFwDownload(c)) return fail("[SP] VXT CHIP 0x%02X Firmware Download Error.");
  ULOG(LOG_DEB2, APP, "[SP] VXT CHIP 0x%02X Firmware Download Complete.", c);
  // The boot's ready flag was wiped by the device reset, so this wait ends with a ready event that
  // came after it.
  if (!waitFlag(c, kVxtFlagReady)) return fail("[SP] VXT CHIP 0x%02X FW Ready Event Timeout.");
  if (VxtFwVersionRead(c)) return fail("[SP] VXT CHIP 0x%02X FW Version Read Error.");
  gwSleepMs(1);
  if (VxtBbdDownload(c, cardType)) return fail("[SP] VXT CHIP 0x%02X BBD Download Error.");
  ULOG(LOG_DEB2, APP, "[SP] VXT CHIP 0x%02X BBD Download Complete.", c);
  gwSleepMs(1);
  // The templates live in VxtChips, so they are built after the memset above and before the
  // configuration steps below.
  VxtLineTemplatesBuild(c, cardType);
  VxtSigTemplatesBuild(c, cardType);
  VxtPcmTemplatesBuild(c, cardType, pcmLaw);
  if (VxtPcmConfig(c, cardType, firstTs)) return fail("CHIP 0x%02X PCM Configuration Error.");
  if (VxtLineInit(c, cardType, hookOn, hookOff, flashMin, flashMax)) return fail("CHIP 0x%02X Line Init error");
  if (VxtSigInit(c, cardType)) return fail("CHIP 0x%02X SIG Init error");
  if (VxtErrEventEnable(c, cardType)) return fail("CHIP 0x%02X Error Event Enable Set Error.");
  // Set last: from here on VxtEventDispatch passes line and signal events to their decoders, and a
  // further ready event is logged as an unexpected reboot.
  VxtChips[c].flags |= kVxtFlagConfigured;
  CardLogLine(LOG_DEB2, "[SP] VXT CHIP 0x%02X Channel Configuration Complete.", c);
  gwSleepMs(1);
  gwSleepMs(200);
  return true;
}
}  // namespace

const ChipImage& VxtFwImage() { return ChipImages[kImgVxtFw]; }

int VxtFwDownload(uint8_t chip) {
  const ChipImage& fw = VxtFwImage();
  // Sends the image in order in pieces of up to 64 bytes: 150 bytes go out as 64, 64 and 22. A
  // failed piece ends the download, and its own error code is replaced by VXT_ERR_FW_DOWNLOAD.
  for (uint32_t off = 0; off < fw.size;) {
    int piece = fw.size - off < kFwPiece ? static_cast<int>(fw.size - off) : kFwPiece;
    if (VxtInboxWrite(chip, fw.data + off, piece)) return VXT_ERR_FW_DOWNLOAD;
    off += static_cast<uint32_t>(piece);
  }
  return VXT_OK;
}

int VxtFwVersionRead(uint8_t chip) {
  if (chip >= kVxtChips) return VXT_ERR_REPLY;
  // The same array carries the command out and the reply back; the reply's payload word lands in
  // cmd[1].
  uint32_t cmd[2] = {VxtHdr(VXT_CLASS_FW, 7, 6, 0, 0), 0};
  if (int r = VxtCmdSend(chip, cmd, 0, cmd, 4)) return r;
  uint8_t* v = VxtChips[chip].fwVersion;
  v[0] = static_cast<uint8_t>(cmd[1] >> 24);
  v[1] = static_cast<uint8_t>(cmd[1] >> 16);
  // The third and fourth parts are four bits wide, the others eight: 0x01023405 is logged as
  // 01.02.03.04.05.
  v[2] = static_cast<uint8_t>(cmd[1] >> 12 & 0xF);
  v[3] = static_cast<uint8_t>(cmd[1] >> 8 & 0xF);
  v[4] = static_cast<uint8_t>(cmd[1]);
  ULOG(LOG_DEB2, APP, "VXT CHIP %d FW VER. %02X.%02X.%02X.%02X.%02X", chip, v[0], v[1], v[2], v[3], v[4]);
  return VXT_OK;
}

int VxtErrEventEnable(uint8_t chip, uint8_t cardType) {
  for (int j = 0; j < VxtChipChannels(cardType, chip); j++) {
    // Channels without a SLIC are skipped, so a partly equipped card doesn't fail here. The first
    // command that fails ends the loop.
    if (!VxtSlicPresent(chip, j)) continue;
    uint32_t cmd[2] = {VxtHdr(VXT_CLASS_FW, 7, 28, static_cast<uint32_t>(j), 4), 0x00000307};
    if (int r = VxtCmdSend(chip, cmd, 4, nullptr, 0)) {
      ULOG(LOG_DEB2, APP, "[VXT] CHIP:0x%02X Ch:0x%02X General Error Event Enable Setting Error.", chip, j);
      return r;
    }
  }
  return VXT_OK;
}

int SliCardInit40sli(uint8_t slot, uint8_t cardType, uint32_t pcmLaw, uint8_t firstTs, uint32_t hookOnTime,
                     uint32_t hookOffTime, uint32_t hookFlashMin, uint32_t hookFlashMax) {
  const int chips = cardType == 5 ? 3 : cardType == 4 ? 2 : 0;
  // Refuses unknown card types and slots before any register is written; slot is used below as an
  // offset to the power register's address.
  if (chips == 0 || slot >= kTolvSlotCount) {
    ULOG(LOG_MIN, APP, "SLOT:0x%02X card type 0x%02X: no 40-port FXS card to initialise.", slot, cardType);
    return kInitFailed;
  }
  // Every image this start may download, before the card is touched.
  if (!ChipImagesAllowed({&VxtFwImage(), ChipImageOf(VxtBbdImage.data)})) {
    CardLogLine(LOG_MIN, "SLOT:0x%02X 40SLI Initial Fail: chip image refused.", slot);
    return kInitFailed;
  }
  // Done once for the slot, ahead of the separate resets of its chips.
  VaMemWrite(kSlotPowerReg + slot, 0);
  gwSleepMs(100);
  // The chips are started one after another. The first failure ends the start: chips already
  // configured stay so, and later ones are not touched.
  for (int c = 0; c < chips; c++)
    if (!chipInit(slot, cardType, static_cast<uint8_t>(c), pcmLaw, firstTs, hookOnTime, hookOffTime, hookFlashMin,
                  hookFlashMax))
      return kInitFailed;
  CardLogLine(LOG_INFO, "SLOT:0x%02X INITIAL SUCCESS", slot);
  return kInitDone;
}
