// DXT firmware download, chip initialisation and slot initialisation.
#include <cstring>

#include "CardCli.h"
#include "control/Tolv.h"
#include "control/VaMem.h"
#include "data/ChipImages.h"
#include "dxt.h"
#include "log/ULog.h"
#include "platform/GwSleep.h"

namespace {
constexpr uint32_t kSlotPower = 0x11C00819;  // + slot: 0x00 powers the slot
constexpr uint32_t kSlotReset = 0x11C00815;  // + slot: 0x00 holds the card in reset, 0xFF releases it
constexpr uint32_t kPowerResetMs = 100;
// At most 5 x 2 ms = 10 ms for the boot bit.
constexpr int kBootReadyPolls = 5;    // 2 ms apart
// At most about 200 ms of sleeping for the firmware to start.
constexpr int kFwStartPolls = 100;    // 2 ms apart
constexpr uint32_t kFwPiece = 64;
// Ten entries of three words each, since DXT_PatchDownload puts an address and two data words per
// element.
constexpr int kPatchWords = 30;       // 60 bytes per patch write
constexpr uint8_t kRegAfterPatch = 42;

// The records are static so that the returned reference outlives the call. Each image id has its
// own record, filled again at every call.
const BbdImage& imageOf(ChipImageId id) {
  static BbdImage images[kChipImageCount];
  BbdImage& i = images[id];
  i.data = ChipImages[id].data;
  i.size = ChipImages[id].size;
  return i;
}

// A piece of the firmware as the inbox takes it: each group of four bytes
// a b c d goes out as c d a b, i.e. as the words (c d) (a b).
void fwPiece(const uint8_t* p, uint32_t n, uint16_t* words) {
  // For the bytes 11 22 33 44, i = 0 takes src 2 and gives 0x3344, then i = 2 takes src 0 and
  // gives 0x1122.
  for (uint32_t i = 0; i < n; i += 2) {
    uint32_t src = (i % 4 == 0) ? i + 2 : i - 2;
    // A last group shorter than four bytes keeps its order.
    if (src + 1 >= n) src = i;
    uint8_t hi = p[src];
    uint8_t lo = src + 1 < n ? p[src + 1] : 0;
    words[i / 2] = static_cast<uint16_t>(hi << 8 | lo);
  }
}
}  // namespace

const BbdImage& DxtFwImageRev3() { return imageOf(kImgDxtFwRev3); }
const BbdImage& DxtFwImage() { return imageOf(kImgDxtFw); }
const BbdImage& DxtPatchImage() { return imageOf(kImgDxtPatch); }

// Returns 1 on success and 2 on any failure. It sleeps 300 ms for power and reset alone, so the
// caller must be able to wait.
int SliCardInit4sli(uint8_t slot, uint32_t pcmLaw, uint8_t firstTs) {
  if (slot >= kDxtSlots) {
    ULOG(LOG_MIN, APP, "[DXT] %s: SLOT:%d PORT:%d out of range", "SliCardInit4sli", slot, 0);
    return 2;
  }
  CardCliLine("SLOT:0x%02X 4SLI Initial Start.", slot);
  // Every image this start may download, before the card is touched.
  if (!ChipImagesAllowed({&ChipImages[kImgDxtFwRev3], &ChipImages[kImgDxtFw], &ChipImages[kImgDxtPatch],
                          ChipImageOf(DxtBbdImage)})) {
    CardLogLine(LOG_MIN, "SLOT:0x%02X 4SLI Initial Fail: chip image refused.", slot);
    return 2;
  }
  // The order matters: power first, then reset held, then released, each with time to settle
  // before the chips are addressed.
  VaMemWrite(kSlotPower + slot, 0x00);
  gwSleepMs(kPowerResetMs);
  VaMemWrite(kSlotReset + slot, 0x00);
  gwSleepMs(kPowerResetMs);
  VaMemWrite(kSlotReset + slot, 0xFF);
  gwSleepMs(kPowerResetMs);
  // The first failure ends the whole start. Chip 0 may then be fully set up while chip 1 is not;
  // nothing is undone.
  for (uint8_t chip = 0; chip < kDxtChips; chip++) {
    int r = DXT_InitChip(slot, chip, pcmLaw, firstTs);
    if (r != DXT_OK) {
      CardLogLine(LOG_MIN, "SLOT:0x%02X CHIP:0x%02X Chip Basic Initial Fail. Error Type:0x%02X", slot, chip, r);
      return 2;
    }
    r = DXT_PcmIfInit(slot, chip);
    if (r != DXT_OK) {
      CardLogLine(LOG_MIN, "SLOT:0x%02X CHIP:0x%02X PCM Configuration Setting Fail. Error Type:0x%02X", slot, chip,
                  r);
      return 2;
    }
    for (uint8_t ch = 0; ch < kDxtChans; ch++) {
      if (DXT_ChannelInit(slot, chip, ch) != DXT_OK) return 2;
      // DXT_InitChip has cleared the record already, but it also enabled the interrupts. This
      // discards any digit stored since then.
      DxtSlotState[slot][chip].chan[ch].digitWr = 0;
      DxtSlotState[slot][chip].chan[ch].digitRd = 0;
    }
  }
  CardLogLine(LOG_INFO, "SLOT:0x%02X INITIAL SUCCESS", slot);
  return 1;
}

// Runs the steps in a fixed order, each only while r is still DXT_OK, so the first error code is
// the one logged and returned.
int DXT_InitChip(uint8_t slot, uint8_t chip, uint32_t pcmLaw, uint8_t firstTs) {
  DxtChipRec& rec = DxtSlotState[slot][chip];
  // Drops all that was known of the chip, including flags, cached modes and pending faults, so a
  // repeated start begins from zero.
  memset(&rec, 0, sizeof rec);
  // Running out of polls is not an error by itself; the revision read that follows shows whether
  // the chip answers.
  for (int i = 0; i < kBootReadyPolls; i++) {
    if (DXT_RegRead(slot, chip, DXT_BOOT_CTRL) & (1u << 4)) break;
    gwSleepMs(2);
  }
  int r = DXT_OK;
  // The revision must be known before the download, because it selects the firmware image.
  if (DXT_RevisionRead(slot, chip) != DXT_OK) {
    r = DXT_ERR_REVISION;
  } else {
    const BbdImage& fw = rec.revision == 3 ? DxtFwImageRev3() : DxtFwImage();
    if (DXT_DwldFirmware(slot, chip, fw.data, fw.size) != DXT_OK) r = DXT_ERR_FW;
  }
  // Read again with the new firmware running, since the patch decision below uses the revision and
  // patchFlag it reports.
  if (r == DXT_OK && (rec.flags & kDxtFlagFirmware) && DXT_RevisionRead(slot, chip) != DXT_OK) r = DXT_ERR_REVISION;
  if (r == DXT_OK && rec.revision == 2 && rec.patchFlag) {
    const BbdImage& patch = DxtPatchImage();
    r = DXT_PatchDownload(slot, chip, patch.data, patch.size);
  }
  if (r == DXT_OK) {
    // DXT_DwldFirmware wrote 0x0080 to this register without keeping it in rec.hostCfg, so this
    // write replaces that value by the cached one.
    rec.hostCfg = static_cast<uint16_t>(rec.hostCfg | 0x0002);
    DXT_RegWrite(slot, chip, DXT_HOST_CFG, rec.hostCfg);
    DXT_TemplatesBuild(slot, chip, pcmLaw, firstTs);
    DXT_IrqEnable(slot, chip);
    BbdImage bbd{DxtBbdImage, DxtBbdImageSize};
    if (DXT_BbdDownload(slot, chip, &bbd) != DXT_OK) r = DXT_ERR_BBD;
  }
  if (r == DXT_OK && DXT_BasicConfig(slot, chip) != DXT_OK) r = DXT_ERR_BASIC_CFG;
  if (r != DXT_OK) {
    CardLogLine(LOG_MIN, "[DXT] SLOT:%02X CHIP:%02X DXT_InitChip Fail. Error Code:%02X", slot, chip, r);
    return r;
  }
  // Set only after every step has passed, so the flag marks a completely initialised chip.
  rec.flags |= kDxtFlagInit;
  DXT_RegWrite(slot, chip, DXT_BOOT_CTRL, 0x0000);
  return DXT_OK;
}

int DXT_RevisionRead(uint8_t slot, uint8_t chip) {
  // Two command words plus three payload words (6 bytes). The same array serves as command and
  // reply.
  uint16_t cmd[2 + 3] = {DxtCmd1(1, 0), DxtCmd2(0, 0, 6)};
  int r = DXT_CmdRead(slot, chip, cmd, cmd, 6);
  if (r != DXT_OK) {
    CardLogLine(LOG_MIN, "[DXT] SLOT:%02X CHIP:%02X Revision Read Error. Error Code:%02X", slot, chip, r);
    return r;
  }
  DxtChipRec& rec = DxtSlotState[slot][chip];
  // The upper six bits hold the revision: 0x0C00 >> 10 = 3, the value that selects the Rev3 image.
  rec.revision = static_cast<uint8_t>(cmd[2] >> 10);
  rec.patchFlag = static_cast<uint8_t>(cmd[4] >> 3 & 1);
  return DXT_OK;
}

int DXT_DwldFirmware(uint8_t slot, uint8_t chip, const uint8_t* image, uint32_t size) {
  DxtChipRec& rec = DxtSlotState[slot][chip];
  DXT_RegWrite(slot, chip, DXT_BOOT_CTRL, 0x0003);
  DXT_RegWrite(slot, chip, DXT_HOST_CFG, 0x0080);
  // Cleared before the image goes in, so that the sleep event following the download counts as the
  // expected one in DXT_SystemEvent.
  rec.flags &= ~kDxtFlagSleepSeen;
  int r = DXT_OK;
  if (DXT_FwWrite(slot, chip, image, size) != DXT_OK) {
    r = DXT_ERR_FW_WRITE;
  } else {
    // Timeout is assumed until a poll sees the start state.
    r = DXT_ERR_FW_START;
    for (int i = 0; i < kFwStartPolls; i++) {
      uint16_t st = DXT_RegRead(slot, chip, DXT_BOOT_STATUS);
      gwSleepMs(2);
      // Bits 4 to 7 must hold 4; the other bits do not count, so 0x0040 and 0x1243 both pass.
      if ((st >> 4 & 0xF) == 4) {
        r = DXT_OK;
        break;
      }
    }
    if (r != DXT_OK) CardLogLine(LOG_DEB2, "Start FW Dwld Timeout");
  }
  if (r != DXT_OK) {
    CardLogLine(LOG_MIN, "DXT slot:%02X, chip:%02X INFO: DXT_DwldFirmware returned an error", slot, chip);
    return r;
  }
  rec.flags |= kDxtFlagFirmware;
  return DXT_OK;
}

// Waits for room for a full piece before the first write and after each one. A size of 150 goes
// out as 64, 64 and 22 bytes, and a chip that stops taking data ends the download.
int DXT_FwWrite(uint8_t slot, uint8_t chip, const uint8_t* image, uint32_t size) {
  if (DXT_InboxWait(slot, chip, kFwPiece) != DXT_OK) return DXT_ERR_FW_ROOM;
  uint16_t words[kFwPiece / 2];
  for (uint32_t done = 0; done < size;) {
    uint32_t n = size - done < kFwPiece ? size - done : kFwPiece;
    fwPiece(image + done, n, words);
    DXT_SpiWrite(slot, chip, DXT_CMD_BOX, words, n);
    done += n;
    if (DXT_InboxWait(slot, chip, kFwPiece) != DXT_OK) return DXT_ERR_FW_ROOM;
  }
  return DXT_OK;
}

// Turns the patch stream into three-word entries and compares the chip's checksum with its own. A
// record is count, type and a big-endian address, followed by its elements; a count of 0 ends the
// stream.
int DXT_PatchDownload(uint8_t slot, uint8_t chip, const uint8_t* stream, uint32_t size) {
  DXT_RegWrite(slot, chip, DXT_BOOT_CTRL, 0x0006);
  uint16_t sum = 0;
  uint16_t buf[kPatchWords + 3];
  int n = 0;
  // Sends what has been collected and empties the buffer. It asks for 64 bytes of room, enough for
  // the 60 bytes of a full buffer.
  auto flush = [&]() {
    if (DXT_InboxWait(slot, chip, 64) != DXT_OK) return false;
    if (n) DXT_SpiWrite(slot, chip, DXT_CMD_BOX, buf, static_cast<uint32_t>(2 * n));
    n = 0;
    return true;
  };
  // Every word sent passes through here, so the sum, which wraps at 16 bits, covers addresses and
  // padding zeros too.
  auto put = [&](uint16_t w) {
    buf[n++] = w;
    sum = static_cast<uint16_t>(sum + w);
  };
  // The records start behind the first two bytes of the stream.
  uint32_t at = 2;
  bool cut = false;
  while (at < size && stream[at] != 0) {
    if (size - at < 4) {
      cut = true;
      break;
    }
    uint8_t count = stream[at], type = stream[at + 1];
    uint16_t addr = static_cast<uint16_t>(stream[at + 2] << 8 | stream[at + 3]);
    at += 4;
    // Stream bytes per element: type 2 has none and is sent as zeros, type 0 has three, other
    // types have two. For type 0, the bytes 12 34 56 become the words 0x1234 and 0x5600.
    uint32_t elemBytes = type == 2 ? 0 : type == 0 ? 3 : 2;
    for (uint8_t e = 0; e < count; e++) {
      if (size - at < elemBytes) {
        cut = true;
        break;
      }
      // Elements of a record go to consecutive addresses: count 3 at 0x0100 covers 0x0100 to
      // 0x0102.
      put(static_cast<uint16_t>(addr + e));
      if (type == 2) {
        put(0);
        put(0);
      } else {
        put(static_cast<uint16_t>(stream[at] << 8 | stream[at + 1]));
        put(type == 0 ? static_cast<uint16_t>(stream[at + 2] << 8) : 0);
      }
      at += elemBytes;
      if (n >= kPatchWords && !flush()) return DXT_ERR_FW_ROOM;
    }
    if (cut) break;
  }
  // A stream that ends inside a record is sent as far as it goes; the
  // chip's checksum then tells whether it took it.
  if (cut) ULOG(LOG_MIN, APP, "[DXT] SLOT:%02X CHIP:%02X patch stream ends inside a record at byte %u", slot, chip, at);
  if (n && !flush()) return DXT_ERR_FW_ROOM;
  if (DXT_InboxWait(slot, chip, 64) != DXT_OK) return DXT_ERR_FW_ROOM;
  DXT_RegWrite(slot, chip, DXT_BOOT_CTRL, 0x0007);
  // The checksum has to be read before the next line sets it to zero. The comparison comes last,
  // so the register is cleared on a mismatch too.
  uint16_t chip_sum = DXT_RegRead(slot, chip, DXT_BOOT_CHKSUM);
  DXT_RegWrite(slot, chip, DXT_BOOT_CHKSUM, 0x0000);
  DXT_RegRead(slot, chip, kRegAfterPatch);
  return chip_sum != sum ? DXT_ERR_PATCH_CHKSUM : DXT_OK;
}

int DXT_IrqEnable(uint8_t slot, uint8_t chip) {
  DxtChipRec& rec = DxtSlotState[slot][chip];
  // Bits are added to the cached masks, so those already enabled stay. 0x8001 has bits 15 and 0,
  // both tested by DXT_ChipIrqService.
  rec.ien1 = static_cast<uint16_t>(rec.ien1 | 0x8001);
  // 0x0B03 has bits 0, 1, 8, 9 and 11, the same five positions as in the error table of
  // DXT_ChipIrqService.
  rec.ien2 = static_cast<uint16_t>(rec.ien2 | 0x0B03);
  DXT_RegWrite(slot, chip, DXT_IEN1, rec.ien1);
  DXT_RegWrite(slot, chip, DXT_IEN2, rec.ien2);
  return DXT_OK;
}

// Sends the per-channel settings for each channel first, then the chip-wide ones with channel 0.
// The first command that fails ends it, and its error code is returned.
int DXT_BasicConfig(uint8_t slot, uint8_t chip) {
  struct Step {
    uint8_t id;
    uint16_t payload;
    bool perChan;
  };
  static const Step kSteps[] = {{15, 0x025C, true}, {14, 0x0000, true}};
  for (uint8_t ch = 0; ch < kDxtChans; ch++) {
    for (const Step& s : kSteps) {
      uint16_t cmd[3] = {DxtCmd1(6, ch), DxtCmd2(0, s.id, 2), s.payload};
      if (int r = DXT_CmdWrite(slot, chip, cmd, 2)) return r;
    }
  }
  static const Step kChip[] = {{13, 0x0000, false}, {12, 0xF8F8, false}};
  for (const Step& s : kChip) {
    uint16_t cmd[3] = {DxtCmd1(6, 0), DxtCmd2(0, s.id, 2), s.payload};
    if (int r = DXT_CmdWrite(slot, chip, cmd, 2)) return r;
  }
  return DXT_OK;
}

// Sets the line up step by step and stops at the first error. The line mode comes last, so it is
// only set once PCM and the DTMF receiver are configured.
int DXT_ChannelInit(uint8_t slot, uint8_t chip, uint8_t chan) {
  int r = DXT_LineTypeSet(slot, chip, chan, 0);
  if (r != DXT_OK) {
    ULOG(LOG_DEB2, APP, "[DXT] SLOT:%02X CHIP:%02X CH:%02X ALM Line Type Setting Error Fail.", slot, chip, chan);
    return r;
  }
  if ((r = DXT_PcmChannelCtrl(slot, chip, chan, 1)) != DXT_OK) {
    CardLogLine(LOG_DEB2, "[DXT] SLOT:%02X, CHIP:%02X, CH:%02X PCM MODE Setting Error", slot, chip, chan);
    return r;
  }
  if ((r = DXT_DtmfRcvCoefSet(slot, chip, chan, -40, 9)) != DXT_OK) {
    CardLogLine(LOG_DEB2, "[DXT] SLOT:%02X CHIP:%02X CH:%02X COEF Setting Error.", slot, chip, chan);
    return r;
  }
  if ((r = DXT_DtmfRcvCtrl(slot, chip, chan, 1)) != DXT_OK) {
    CardLogLine(LOG_DEB2, "[DXT] SLOT:%02X CHIP:%02X CH:%02X DTMF RECEIVER CONTROL ERROR..", slot, chip, chan);
    return r;
  }
  if ((r = DXT_LineModeSet(slot, chip, chan, 2)) != DXT_OK) {
    CardLogLine(LOG_DEB2, "[DXT] SLOT:%02X CHIP:%02X CH:%02X ALM Line Mode Setting Error.", slot, chip, chan);
    return r;
  }
  return DXT_OK;
}
