// DXT BBD coefficient images: the selection per country with the gain
// level tables, the image check, and the download with its block handlers.
#include <cstdint>
#include <cstring>

#include "dxt.h"
#include "control/Tolv.h"
#include "data/ChipImages.h"
#include "log/ULog.h"

const uint8_t* const kDxtBbdNotFound = reinterpret_cast<const uint8_t*>(UINTPTR_MAX);
const DxtGainTable* DxtGainSel = nullptr;

namespace {
// Gain levels in 0.1 dB (each country its own copy).
constexpr DxtGainTable kKorUsaGains = {{42, 32, 22, 12, 2, -8, -18, -28, -38}, {-72, -62, -52, -42, -32, -22, -12, -2, 5}};
constexpr DxtGainTable kAusGains = {{88, 78, 68, 58, 48, 38, 28, 18, 8},
                                    {-138, -128, -118, -108, -98, -88, -78, -68, -58}};
constexpr DxtGainTable kSouthAfricaGains = kKorUsaGains;
constexpr DxtGainTable kComplexGains = kKorUsaGains;

constexpr uint16_t kDownloadOrder[] = {0x1001, 0x1002, 0x1003, 0x1005, 0x1200};
constexpr int kBlockInstances = 10;
constexpr uint32_t kCoefRamChunk = 29;  // data words per 1/0/13 command

void select(ChipImageId id, const DxtGainTable* gains) {
  DxtBbdImage = ChipImages[id].data;
  DxtBbdImageSize = ChipImages[id].size;
  DxtGainSel = gains;
}

// A block's payload in wire order over host-order payload words.
void toBytes(const uint16_t* words, uint8_t* bytes, int n) {
  for (int i = 0; i < n; i++) bytes[i] = static_cast<uint8_t>(i & 1 ? words[i / 2] : words[i / 2] >> 8);
}
void toWords(const uint8_t* bytes, uint16_t* words, int n) {
  for (int i = 0; i < n / 2; i++) words[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
}

// Reads the channel's current value of command 1/0/id (`len` payload bytes)
// into cmd, ready to be merged and written back: readFlag cleared, and the
// LENGTH the one asked for, whatever the chip's reply header says (a longer
// one would send bytes from beyond the buffer).
int readCurrent(uint8_t slot, uint8_t chip, uint8_t chan, unsigned id, uint8_t len, uint16_t* cmd) {
  cmd[0] = DxtCmd1(1, chan);
  cmd[1] = DxtCmd2(0, id, len);
  int r = DXT_CmdRead(slot, chip, cmd, cmd, len);
  cmd[0] &= static_cast<uint16_t>(~DXT_CMD1_READ);
  cmd[1] = static_cast<uint16_t>((cmd[1] & 0xFF00) | len);
  return r;
}
}  // namespace

void DxtBbdBlockFind(const BbdImage* image, DxtBbdQuery* q) {
  q->payload = kDxtBbdNotFound;
  q->version = 0;
  q->length = 0;
  if (!image || image->data == kDxtBbdNotFound) return;
  BbdQuery g{q->device, q->tag, q->index, 0, nullptr, 0};
  BbdBlockFind(image, &g);
  if (!g.payload) return;
  q->payload = g.payload;
  q->version = g.version;
  q->length = g.length;
}

int DxtBbdCheck(const BbdImage* image, uint32_t device) {
  if (!image || image == reinterpret_cast<const BbdImage*>(kDxtBbdNotFound) || image->data == kDxtBbdNotFound)
    return DXT_BBD_EMPTY;
  return BbdImageCheck(*image, device);
}

int DxtBbdImageCheck(const uint8_t* image, uint32_t size) {
  BbdImage img{image, size};
  return DxtBbdCheck(&img, kBbdDeviceDxt);
}

void DxtBbdSelectDefault() { select(kImgDxtBbdKorUsa, &kKorUsaGains); }

void SliBbdSelect4sli(uint16_t country) {
  if (country == 1 || country == 82) {
    select(kImgDxtBbdKorUsa, &kKorUsaGains);
    ULOG(LOG_INFO, APP, "4FXS BBD was set to KOR/USA");
  } else if (country == 61) {
    select(kImgDxtBbdAus, &kAusGains);
    ULOG(LOG_INFO, APP, "4FXS BBD was set to AUS");
  } else if (country == 27) {
    select(kImgDxtBbdSouthAfrica, &kSouthAfricaGains);
    ULOG(LOG_INFO, APP, "4FXS BBD was set to SOUTH AFRICA");
  } else {
    select(kImgDxtBbdComplex, &kComplexGains);
    ULOG(LOG_INFO, APP, "4FXS BBD was set to COMPLEX");
  }
}

int DXT_BbdDownload(uint8_t slot, uint8_t chip, const BbdImage* image) {
  // No image at all (all-ones, null, empty) fails the check like a bad one.
  if (DxtBbdCheck(image, kBbdDeviceDxt) != DXT_BBD_GOOD) return DXT_ERR_BBD_CHECK;
  for (uint16_t tag : kDownloadOrder) {
    for (uint16_t i = 0; i < kBlockInstances; i++) {
      DxtBbdQuery q{kBbdDeviceDxt, tag, 0, i, nullptr, 0};
      DxtBbdBlockFind(image, &q);
      if (q.payload == kDxtBbdNotFound || q.length == 0) break;
      if (DXT_BbdBlockLoad(slot, chip, 0, &q) != DXT_OK || DXT_BbdBlockLoad(slot, chip, 1, &q) != DXT_OK)
        return DXT_ERR_BBD_BLOCK;
    }
  }
  return DXT_OK;
}

int DXT_BbdBlockLoad(uint8_t slot, uint8_t chip, uint8_t chan, const DxtBbdQuery* block) {
  switch (block->tag) {
    case 0x1001: return DXT_BbdCoefRam(slot, chip, chan, block);
    case 0x1002: return DXT_OK;
    case 0x1003: return DXT_BbdRingCfg(slot, chip, chan, block);
    case 0x1005: return DXT_BbdBasicCfg(slot, chip, chan, block);
    case 0x1200: return DXT_BbdRawCmd(slot, chip, chan, block);
    default:
      ULOG(LOG_DEB2, APP, "DXT device driver WARNING: unsupported block tag 0x%04X", block->tag);
      return DXT_OK;
  }
}

// 0x1001: a start address, data words, one last word not downloaded; sent
// as 1/0/13 commands of up to 29 words, each led by its address and count.
int DXT_BbdCoefRam(uint8_t slot, uint8_t chip, uint8_t chan, const DxtBbdQuery* block) {
  if (block->length < 6) return DXT_ERR_NO_DATA;
  const uint8_t* b = block->payload;
  uint32_t words = (block->length - 4) / 2;
  uint32_t addr = ChipBe16(b);
  uint16_t cmd[kDxtCmdWords];
  for (uint32_t sent = 0; sent < words;) {
    uint32_t k = words - sent < kCoefRamChunk ? words - sent : kCoefRamChunk;
    cmd[0] = DxtCmd1(1, chan);
    cmd[1] = DxtCmd2(0, 13, 0);
    cmd[2] = static_cast<uint16_t>(((addr + sent) % 2048) * 32 + k);
    for (uint32_t i = 0; i < k; i++) cmd[3 + i] = ChipBe16(b + 2 + 2 * (sent + i));
    int r = DXT_CmdWrite(slot, chip, cmd, static_cast<uint8_t>(2 * (k + 1)));
    if (r != DXT_OK) return r;
    sent += k;
  }
  return DXT_OK;
}

// 0x1003: merged into the channel's ring configuration (1/0/5), which is
// kept for the ring operations.
int DXT_BbdRingCfg(uint8_t slot, uint8_t chip, uint8_t chan, const DxtBbdQuery* block) {
  if (block->length < 18) return DXT_ERR_NO_DATA;
  const uint8_t* B = block->payload;
  uint16_t cmd[kDxtCmdWords] = {};
  int r = readCurrent(slot, chip, chan, 5, 18, cmd);
  if (r != DXT_OK) return r;
  uint8_t W[18];
  toBytes(cmd + 2, W, 18);
  W[0] = static_cast<uint8_t>((B[0] & 0x3F) | (W[0] & 0xC0));
  memcpy(W + 2, B + 2, 14);
  W[16] = W[17] = 0;
  toWords(W, cmd + 2, 18);
  memcpy(DxtSlotState[slot][chip].chan[chan].ringCfg, cmd, sizeof(DxtChanRec::ringCfg));
  return DXT_CmdWrite(slot, chip, cmd, DxtLen(cmd));
}

// 0x1005: merged into the channel's basic configuration (1/0/4).
int DXT_BbdBasicCfg(uint8_t slot, uint8_t chip, uint8_t chan, const DxtBbdQuery* block) {
  if (block->length < 24) return DXT_ERR_NO_DATA;
  const uint8_t* B = block->payload;
  uint16_t cmd[kDxtCmdWords] = {};
  int r = readCurrent(slot, chip, chan, 4, 24, cmd);
  if (r != DXT_OK) return r;
  uint8_t W[24];
  toBytes(cmd + 2, W, 24);
  W[0] = B[0];
  W[1] = static_cast<uint8_t>((B[1] & 0xF0) | (W[1] & 0x0F));
  W[2] = B[2];
  if (block->version == 3) {
    W[3] = static_cast<uint8_t>((B[3] & 0xE8) | (W[3] & 0x17));
    W[4] = B[4];
    W[5] = static_cast<uint8_t>((B[5] & 0xF1) | ((B[5] >> 1) & 0x08));
  } else {
    if (block->version == 1) {
      W[3] = static_cast<uint8_t>((B[3] & 0xC0) | 0x08 | (W[3] & 0x17));
    } else {
      ULOG(LOG_DEB2, APP, "DXT BBD Dwld: unknown Basic Cfg block version");
      W[3] = static_cast<uint8_t>((B[3] & 0xC0) | (W[3] & 0x17));
    }
    W[4] = static_cast<uint8_t>(B[4] & 0x0F);
    W[5] = static_cast<uint8_t>(B[5] & 0xF0);
  }
  memcpy(W + 6, B + 6, 18);
  toWords(W, cmd + 2, 24);
  return DXT_CmdWrite(slot, chip, cmd, DxtLen(cmd));
}

// 0x1200: one complete message, sent on the channel as a write command. The
// command buffer holds 64 bytes: a LENGTH above 60, or one running past the
// block, fails the block.
int DXT_BbdRawCmd(uint8_t slot, uint8_t chip, uint8_t chan, const DxtBbdQuery* block) {
  if (block->length < 4) return DXT_ERR_NO_DATA;
  const uint8_t* B = block->payload;
  uint8_t len = B[3];
  if (len > 60 || 4u + len > block->length) return DXT_ERR_NO_DATA;
  uint16_t cmd[kDxtCmdWords] = {};
  cmd[0] = static_cast<uint16_t>((ChipBe16(B) & ~(DXT_CMD1_READ | 0x000F)) | (chan & 0xF));
  cmd[1] = ChipBe16(B + 2);
  for (int i = 0; i < len; i++) {
    uint16_t& w = cmd[2 + i / 2];
    w = static_cast<uint16_t>(i & 1 ? (w | B[4 + i]) : B[4 + i] << 8);
  }
  return DXT_CmdWrite(slot, chip, cmd, len);
}
