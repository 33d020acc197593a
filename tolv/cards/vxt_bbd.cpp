// VXT BBD coefficient images: the selection per country with the gain
// level tables, and the download of the selected image into each channel
// whose Smart SLIC is present, block by block.
#include <cstring>

#include "BbdImage.h"
#include "data/ChipImages.h"
#include "log/ULog.h"
#include "vxt_drv.h"

BbdImage VxtBbdImage = {nullptr, 0};
const int32_t* VxtGainTx = nullptr;
const int32_t* VxtGainRx = nullptr;
const uint16_t VxtBbdTagOrder[9] = {0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1010, 0x1200};

namespace {
// Gain levels 0..8 in tenths of a dB, transmit and receive. PLACEHOLDERS:
// the chip maker's level tables for this card are not here; these stand in
// for them (AUS its own, the other variants those of KOR/USA), each within
// the chip's range (receive at most 0 dB, transmit at least -4 dB).
struct GainTables {
  int32_t tx[kVxtGainLevels];
  int32_t rx[kVxtGainLevels];
};
constexpr GainTables kKorUsaGains = {{40, 30, 20, 10, 0, -10, -20, -30, -40}, {-80, -70, -60, -50, -40, -30, -20, -10, 0}};
constexpr GainTables kAusGains = {{80, 70, 60, 50, 40, 30, 20, 10, 0},
                                  {-120, -110, -100, -90, -80, -70, -60, -50, -40}};
constexpr GainTables kComplexGains = kKorUsaGains;
constexpr GainTables kSouthAfricaGains = kKorUsaGains;

constexpr uint32_t kBbdInstances = 10;
constexpr uint32_t kCoefPieceWords = 27;  // data words of one 1/0/13 command
constexpr uint32_t kListEntryMax = 120;   // bytes of one 0x1010 command
constexpr uint32_t kRawLengthMax = 116;   // LENGTH of a 0x1200 command

void select(ChipImageId id, const GainTables* g) {
  VxtBbdImage = {ChipImages[id].data, ChipImages[id].size};
  VxtGainTx = g->tx;
  VxtGainRx = g->rx;
}

bool tooShort(uint8_t chip, const BbdQuery* b, uint32_t need) {
  if (b->length >= need) return false;
  ULOG(LOG_DEB2, APP, "VXT CHIP %d BBD block 0x%04X too short: %u bytes, %u needed", chip, b->tag, b->length, need);
  return true;
}

// A block whose payload is `len` bytes of big-endian words, sent as the
// channel's command cls/0/id with that LENGTH.
int wordsCommand(uint8_t chip, uint8_t chan, const BbdQuery* b, uint32_t id, uint32_t len) {
  if (tooShort(chip, b, len)) return VXT_ERR_BBD_SHORT;
  uint32_t cmd[1 + 6];
  cmd[0] = VxtHdr(VXT_CLASS_CHAN, 0, id, chan, len);
  for (uint32_t i = 0; i < len / 4; i++) cmd[1 + i] = ChipBe32(b->payload + 4 * i);
  return VxtCmdSend(chip, cmd, static_cast<int>(len), nullptr, 0);
}
}  // namespace

void SliBbdSelect40sli(uint16_t country) {
  if (country == 1 || country == 82) {
    select(kImgVxtBbdKorUsa, &kKorUsaGains);
    ULOG(LOG_INFO, APP, "40FXS BBD was set to KOR/USA");
  } else if (country == 27) {
    select(kImgVxtBbdSouthAfrica, &kSouthAfricaGains);
    ULOG(LOG_INFO, APP, "40FXS BBD was set to SOUTH AFRICA");
  } else if (country == 61) {
    select(kImgVxtBbdAus, &kAusGains);
    ULOG(LOG_INFO, APP, "40FXS BBD was set to AUS");
  } else {
    select(kImgVxtBbdComplex, &kComplexGains);
    ULOG(LOG_INFO, APP, "40FXS BBD was set to COMPLEX");
  }
}

void SliDrvReset40sli() { select(kImgVxtBbdKorUsa, &kKorUsaGains); }

int VxtBbdDownload(uint8_t chip, uint8_t cardType) {
  if (chip >= kVxtChips) return VXT_ERR_BBD_NONE;
  // The whole image is checked before anything goes to the chip: a cut or
  // damaged image would otherwise be sent in part and the start succeed.
  if (VxtBbdImage.data && VxtBbdImage.size != 0) {
    const int check = BbdImageCheck(VxtBbdImage, kBbdDeviceVxt);
    if (check != BBD_CHECK_GOOD) {
      ULOG(LOG_MIN, APP, "VXT CHIP %d: BBD image check failed (%d). BBD download not done.", chip, check);
      return VXT_ERR_BBD_IMAGE;
    }
  }
  VxtChipState& c = VxtChips[chip];
  c.slstCmd[0] = VxtHdr(VXT_CLASS_FW, 7, 14, 0, 0);
  if (int r = VxtCmdSend(chip, c.slstCmd, 0, c.slstCmd, 4)) {
    ULOG(LOG_DEB2, APP, "[SP] VXT CHIP %d CmdRead Error. before BBD download", chip);
    return r;
  }
  ULOG(LOG_DEB2, APP, "[SLI3] CHIP:0x%02X SLST : 0x%02X", chip, c.slstCmd[1] & 0xFF);
  // Without coefficients the lines cannot work: no image is a failure, not
  // a download of nothing.
  if (!VxtBbdImage.data || VxtBbdImage.size == 0) {
    ULOG(LOG_MIN, APP, "VXT CHIP %d: no BBD image selected. BBD download not done.", chip);
    return VXT_ERR_BBD_NONE;
  }
  int found = 0;
  for (uint16_t tag : VxtBbdTagOrder) {
    for (uint32_t i = 0; i < kBbdInstances; i++) {
      BbdQuery q{kBbdDeviceVxt, tag, i, 0, nullptr, 0};
      BbdBlockFind(&VxtBbdImage, &q);
      if (!q.payload || q.length == 0) break;
      found++;
      for (int k = 0; k < VxtChipChannels(cardType, chip); k++) {
        if (!VxtSlicPresent(chip, k)) continue;
        if (int r = VxtBbdBlockLoad(chip, static_cast<uint8_t>(k), &q)) return r;
      }
    }
  }
  if (!found) {
    ULOG(LOG_MIN, APP, "VXT CHIP %d: the BBD image holds no VXT coefficient block. BBD download not done.", chip);
    return VXT_ERR_BBD_NONE;
  }
  return VXT_OK;
}

int VxtBbdBlockLoad(uint8_t chip, uint8_t chan, const BbdQuery* block) {
  switch (block->tag) {
    case 0x1001: return VxtBbdTag1001(chip, chan, block);
    case 0x1002:
    case 0x1004: return VXT_OK;
    case 0x1003: return wordsCommand(chip, chan, block, 5, 20);
    case 0x1005: return wordsCommand(chip, chan, block, 4, 24);
    case 0x1006: return wordsCommand(chip, chan, block, 29, 12);
    case 0x1007: ULOG(LOG_DEB2, APP, "BBD_VMMC_UTD_BLOCK was not supported."); return VXT_OK;
    case 0x1010: (void)VxtBbdTag1010(chip, chan, block); return VXT_OK;
    case 0x1200: return VxtBbdTag1200(chip, chan, block);
    default:
      ULOG(LOG_DEB2, APP, "VXT CHIP %d WARNING: unsupported block tag 0x%04X", chip, block->tag);
      return VXT_OK;
  }
}

// A start address and coefficient words (the last two bytes not counted),
// sent as 1/0/13 commands of up to 27 words, each led by its address and
// count; a piece of an even count carries one more word to make it odd.
int VxtBbdTag1001(uint8_t chip, uint8_t chan, const BbdQuery* block) {
  if (block->length < 6) {
    (void)tooShort(chip, block, 6);
    return VXT_ERR_BBD_NO_WORDS;
  }
  const uint8_t* p = block->payload;
  uint32_t addr = ChipBe16(p);
  const uint8_t* data = p + 2;
  uint32_t left = (block->length - 4) / 2;
  while (left > 0) {
    uint32_t count = left > kCoefPieceWords - 1 ? kCoefPieceWords : left;
    uint32_t sent = count > kCoefPieceWords - 1 || count % 2 ? count : count + 1;
    uint32_t cmd[1 + 14] = {};
    cmd[0] = VxtHdr(VXT_CLASS_CHAN, 0, 13, chan, 0);
    cmd[1] = (addr & 0x7FF) << 21 | (count & 0x1F) << 16 | ChipBe16(data);
    for (uint32_t i = 1; i < sent; i++) {
      uint32_t w = ChipBe16(data + 2 * i);
      cmd[1 + (i + 1) / 2] |= i % 2 ? w << 16 : w;
    }
    if (VxtCmdSend(chip, cmd, static_cast<int>(2 * sent + 2), nullptr, 0)) return VXT_ERR_BBD_COEF;
    addr += sent;
    data += 2 * sent;
    left -= count;
  }
  return VXT_OK;
}

// A list of complete commands of module 6, each sent unchanged.
int VxtBbdTag1010(uint8_t chip, uint8_t, const BbdQuery* block) {
  const uint8_t* p = block->payload;
  for (uint32_t pos = 0; pos < block->length && block->length - pos >= 4;) {
    const uint32_t hdr = ChipBe32(p + pos);
    const uint32_t size = 4 + VxtHdrLen(hdr);
    if (size > block->length - pos) return VXT_OK;
    if (size > kListEntryMax) {
      ULOG(LOG_DEB2, APP, "VXT CHIP %d BBD command list: entry of %u bytes skipped", chip, size);
      pos += size;
      continue;
    }
    if (VxtHdrModule(hdr) != 6) return VXT_ERR_BBD_MODULE;
    uint32_t cmd[kListEntryMax / 4 + 1] = {};
    for (uint32_t i = 0; i < size; i++) cmd[i / 4] |= static_cast<uint32_t>(p[pos + i]) << (24 - 8 * (i % 4));
    if (int r = VxtCmdSend(chip, cmd, VxtHdrLen(hdr), nullptr, 0)) return r;
    pos += size;
  }
  return VXT_OK;
}

// One complete command: a ring cadence (1/0/6) fills the channel's cadence
// template; anything else is logged and dropped.
int VxtBbdTag1200(uint8_t chip, uint8_t chan, const BbdQuery* block) {
  const uint8_t* p = block->payload;
  const uint32_t len = block->length >= 4 ? VxtHdrLen(ChipBe32(p)) : 0;
  if (block->length < 4 || len > kRawLengthMax || 4 + len > block->length) {
    ULOG(LOG_DEB2, APP, "VXT CHIP %d BBD block 0x1200 ignored: its command does not fit the block (%u bytes)", chip,
         block->length);
    return VXT_OK;
  }
  const uint32_t hdr = ChipBe32(p);
  uint32_t words[1 + kRawLengthMax / 4] = {};
  for (uint32_t i = 0; i < 4 + len; i++) words[i / 4] |= static_cast<uint32_t>(p[i]) << (24 - 8 * (i % 4));
  if (VxtHdrClass(hdr) == VXT_CLASS_CHAN && VxtHdrModule(hdr) == 0 && VxtHdrId(hdr) == 6) {
    uint32_t* cad = VxtChips[chip].line[chan].ringCadence;
    for (uint32_t i = 1; i <= 2 && 4 * i <= len; i++) cad[i] = words[i];
    return VXT_OK;
  }
  ULOG(LOG_DEB2, APP, "VXT BBD ignoring non whitelisted block:");
  for (uint32_t i = 0; i < 1 + (len + 3) / 4; i++) ULOG(LOG_DEB2, APP, "VXT BBD %% %08X", words[i]);
  return VXT_OK;
}
