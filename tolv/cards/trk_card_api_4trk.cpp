// The driver of the 4-port trunk card (one SLAC) and its operation table.
#include "trk_card_api_4trk.h"

#include <cstdio>
#include <cstring>

#include "CardCli.h"
#include "CardDrvOps.h"
#include "control/VaMem.h"
#include "log/ULog.h"
#include "platform/GwSleep.h"
#include "spi.h"

TrkCoefSetImage TrkCoefTable[kTrkCoefSets];
uint32_t TrkPcmLaw = 0;
const ChipImage* TrkCoefTableImage = nullptr;

namespace {
constexpr uint8_t kSlots = 4;
constexpr uint8_t kPorts = 4;
constexpr uint32_t kSettleMs = 100;  // after power-on, after the reset pulse, after 0x04

// SLAC commands (write; the register reads back with command + 1).
constexpr uint8_t kCmdReset = 0x04;
constexpr uint8_t kCmdNop = 0x06;
constexpr uint8_t kCmdActivate = 0x0E;
constexpr uint8_t kCmdTxSlot = 0x40;
constexpr uint8_t kCmdRxSlot = 0x42;
constexpr uint8_t kCmdClockSlot = 0x44;
constexpr uint8_t kCmdDeviceConfig = 0x46;
constexpr uint8_t kCmdChannelSelect = 0x4A;
constexpr uint8_t kCmdIoData = 0x52;
constexpr uint8_t kCmdIoStatus = 0x54;
constexpr uint8_t kCmdPcmLaw = 0x60;
constexpr uint8_t kCmdConditions = 0x70;

constexpr uint8_t kIoOnHook = 0xFF, kIoOffHook = 0xFB;
constexpr uint8_t kIoPolarity = 0x08, kIoNoLoopCurrent = 0x02;
constexpr uint8_t kStatusCf = 0x20, kStatusCi = 0x40;
constexpr int kErrTextLen = 50;

uint8_t channelMask(uint8_t port) { return static_cast<uint8_t>(1u << (port & 7)); }

void regWrite(uint8_t slot, uint8_t cmd, uint8_t value) {
  Trk4SpiWrite(slot, cmd);
  Trk4SpiWrite(slot, value);
}

uint8_t regRead(uint8_t slot, uint8_t cmd) {
  Trk4SpiWrite(slot, cmd);
  return Trk4SpiRead(slot);
}

// Writes one register and reads it back: 1 when the byte read differs from
// the one written in the bits of `compare`.
int regCheck(uint8_t slot, uint8_t cmd, uint8_t value, uint8_t compare = 0xFF) {
  regWrite(slot, cmd, value);
  uint8_t got = regRead(slot, static_cast<uint8_t>(cmd + 1));
  return (got & compare) != (value & compare) ? 1 : 0;
}

// One single-register access of the line operations: select the channel
// (not read back), the access, then 0x06.
uint8_t lineRead(uint8_t slot, uint8_t port, uint8_t cmd) {
  regWrite(slot, kCmdChannelSelect, channelMask(port));
  uint8_t v = regRead(slot, cmd);
  Trk4SpiWrite(slot, kCmdNop);
  return v;
}

void lineWrite(uint8_t slot, uint8_t port, uint8_t cmd, uint8_t value) {
  regWrite(slot, kCmdChannelSelect, channelMask(port));
  regWrite(slot, cmd, value);
  Trk4SpiWrite(slot, kCmdNop);
}

// The set write with read-back on the selected channel: each record's
// command and data, then command + 1 and its bytes read; 0x54 compares on
// its low 5 bits. `onRecord` hears each record that had a mismatch. The
// set must have passed TrkCoefSetValid.
template <class F>
int writeSet(uint8_t slot, const TrkCoefSetImage& set, F onRecord) {
  int total = 0;
  for (const TrkCoefRecord& r : set.rec) {
    if (r.length == 0) break;
    Trk4SpiWrite(slot, r.command);
    for (int i = 0; i < r.length; i++) Trk4SpiWrite(slot, r.data[i]);
    Trk4SpiWrite(slot, static_cast<uint8_t>(r.command + 1));
    const uint8_t compare = r.command == kCmdIoStatus ? 0x1F : 0xFF;
    int bad = 0;
    for (int i = 0; i < r.length; i++)
      if ((Trk4SpiRead(slot) & compare) != (r.data[i] & compare)) bad++;
    if (bad) onRecord();
    total += bad;
  }
  return total;
}

const TrkCoefSetImage& tableSet(uint8_t a, uint8_t b, uint8_t c) { return TrkCoefTable[TrkCoefSetNumber(a, b, c)]; }

// A built-in set outside the set format (only a replaced image can hold
// one) is not walked: it counts as one mismatch.
int writeTableSet(uint8_t slot, const TrkCoefSetImage& set, void (*onRecord)()) {
  if (!TrkCoefSetValid(reinterpret_cast<const uint8_t*>(&set))) {
    onRecord();
    return 1;
  }
  return writeSet(slot, set, onRecord);
}

uint8_t pcmLawValue(uint32_t pcmLaw) { return pcmLaw ? 0x7F : 0x3F; }

// Programs port p's channel (steps shared by init and recovery): its
// mismatches.
int programChannel(uint8_t slot, uint8_t p, uint32_t pcmLaw, uint8_t firstTs, bool init) {
  const uint8_t mask = channelMask(p);
  int bad = regCheck(slot, kCmdChannelSelect, mask);
  bad += regCheck(slot, kCmdIoStatus, 0x04, 0x1F);
  if (init) regWrite(slot, kCmdIoData, 0x0F);
  const uint8_t* coef = init ? kTrkInitCoef : kTrkRecoveryCoef;
  bad += Init_trkSLAC(slot, coef[0], coef[1], coef[2]);
  const uint8_t ts = static_cast<uint8_t>(firstTs + 2 * p);
  bad += regCheck(slot, kCmdTxSlot, ts);
  bad += regCheck(slot, kCmdRxSlot, ts);
  bad += regCheck(slot, kCmdClockSlot, 0x40);
  bad += regCheck(slot, kCmdPcmLaw, pcmLawValue(pcmLaw));
  bad += regCheck(slot, kCmdConditions, 0x00);
  Trk4SpiWrite(slot, kCmdActivate);
  return bad;
}

// The mismatches of the four channels, counted in an int: a byte could
// wrap to 0 and report a failed card as programmed.
int programChannels(uint8_t slot, uint32_t pcmLaw, uint8_t firstTs, bool init) {
  int bad = 0;
  for (uint8_t p = 0; p < kPorts; p++) bad += programChannel(slot, p, pcmLaw, firstTs, init);
  return bad;
}

void loadTable(ChipImageId id) {
  const ChipImage& img = ChipImages[id];
  const size_t n = img.size < sizeof TrkCoefTable ? img.size : sizeof TrkCoefTable;
  std::memcpy(TrkCoefTable, img.data, n);
  std::memset(reinterpret_cast<uint8_t*>(TrkCoefTable) + n, 0, sizeof TrkCoefTable - n);
  TrkCoefTableImage = &img;
}

// Whether the working table may be written to the SLAC (a placeholder is
// refused on the real board bus, with its line).
bool tableAllowed() { return !TrkCoefTableImage || ChipImageAllowed(*TrkCoefTableImage); }

// The console's coefficient write: one whole set to one channel. A set
// outside the set format, or a slot or port the card has not, is answered
// as a failure and nothing is written.
void coefSet(uint8_t slot, uint8_t port, const uint8_t* set) {
  if (!set || slot >= kSlots || port >= kPorts || !TrkCoefSetValid(set)) {
    CardCliLine("Trk Coef Set Fail!");
    return;
  }
  TrkCoefSetImage image;
  std::memcpy(&image, set, sizeof image);
  regWrite(slot, kCmdDeviceConfig, 0x92);
  regWrite(slot, kCmdChannelSelect, channelMask(port));
  int bad = writeSet(slot, image, [] {});
  CardCliLine(bad == 0 ? "Trk Coef Set Complete!" : "Trk Coef Set Fail!");
}
}  // namespace

const TrkSlacCommand TrkSlacCommands[21] = {
    {kCmdReset, 0},      {kCmdNop, 0},          {kCmdActivate, 0},          {kCmdTxSlot, 1},  {kCmdRxSlot, 1},
    {kCmdClockSlot, 1},  {kCmdDeviceConfig, 1}, {kCmdChannelSelect, 1},     {kCmdIoData, 1},  {kCmdIoStatus, 1},
    {kCmdPcmLaw, 1},     {kCmdConditions, 1},
    // the coefficient registers, in the order of the console's default set
    // (its 0x54 and 0x60 are the driver's own, above)
    {0x80, 2}, {0x82, 2}, {0x84, 15}, {0x88, 12}, {0x8A, 14}, {0x86, 14}, {0x96, 2}, {0xC8, 1}, {0x50, 1},
};

int TrkSlacDataLength(uint8_t command) {
  for (const TrkSlacCommand& c : TrkSlacCommands)
    if (c.command == command) return c.length;
  return 0;
}

int TrkCoefSetNumber(uint8_t a, uint8_t b, uint8_t c) { return (a % 3) * 81 + (b % 9) * 9 + (c % 9); }

bool TrkCoefSetValid(const uint8_t* set) {
  for (int r = 0; r < kTrkCoefRecords; r++) {
    const uint8_t len = set[r * sizeof(TrkCoefRecord) + 1];
    if (len == 0) return true;
    if (len > kTrkCoefMaxData) return false;
  }
  return false;
}

int TrkPortCount4trk(uint8_t) { return kPorts; }

void TrkHookOn4trk(uint8_t slot, uint8_t port) { lineWrite(slot, port, kCmdIoData, kIoOnHook); }
void TrkHookOff4trk(uint8_t slot, uint8_t port) { lineWrite(slot, port, kCmdIoData, kIoOffHook); }

int TrkPolarityGet4trk(uint8_t slot, uint8_t port) {
  return lineRead(slot, port, kCmdIoData + 1) & kIoPolarity ? 1 : 0;
}

int TrkLoopCurrentGet4trk(uint8_t slot, uint8_t port) {
  return lineRead(slot, port, kCmdIoData + 1) & kIoNoLoopCurrent ? 0 : 1;
}

int TrkRingGet4trk(uint8_t slot, uint8_t port) {
  if (slot >= kSlots || port > 7) return 0;
  return VaMemRead(TrkStatusReg(slot)) >> port & 1;
}

int TrkCardErrCheck4trk(uint8_t slot, char* text) {
  for (uint8_t p = 0; p < kPorts; p++) {
    const uint8_t v = lineRead(slot, p, kCmdIoStatus + 1);
    const char* kind = v & kStatusCf ? "CF" : !(v & kStatusCi) ? "CI" : nullptr;
    if (!kind) continue;
    char line[kErrTextLen];
    snprintf(line, sizeof line, "Slot:%d Port:%d %s", slot, p, kind);
    ULOG(LOG_MIN, APP, "%s", line);
    if (text) memcpy(text, line, strlen(line) + 1);
    return 1;
  }
  return 0;
}

uint8_t Init_trkSLAC(uint8_t slot, uint8_t a, uint8_t b, uint8_t c) {
  // At most 12 records of 15 bytes: a byte holds the count.
  return static_cast<uint8_t>(
      writeTableSet(slot, tableSet(a, b, c), [] { ULOG(LOG_MAJ, APP, "%s(%d) Error.", "Init_trkSLAC", __LINE__); }));
}

int init_4trk(uint8_t slot, uint32_t pcmLaw, uint8_t firstTs) {
  if (slot >= kSlots) return 2;
  if (!tableAllowed()) return 2;
  TrkPcmLaw = pcmLaw;
  VaMemWrite(TrkPowerReg(slot), 0x00);
  gwSleepMs(kSettleMs);
  VaMemWrite(TrkResetReg(slot), 0x00);
  gwSleepMs(kSettleMs);
  VaMemWrite(TrkResetReg(slot), 0xFF);
  Trk4SpiWrite(slot, kCmdReset);
  gwSleepMs(kSettleMs);
  int bad = regCheck(slot, kCmdDeviceConfig, 0x92);
  bad += programChannels(slot, pcmLaw, firstTs, true);
  if (bad) return 2;
  CardLogLine(LOG_INFO, "%s(%d) SLOT%d TRK4 init success.", "init_4trk", __LINE__, slot);
  return 1;
}

int recovery_4trk(uint8_t slot, uint32_t pcmLaw, uint8_t firstTs) {
  if (slot >= kSlots) return 2;
  if (!tableAllowed()) return 2;
  CardCliLine("4TRK Recovery Start");
  regWrite(slot, kCmdDeviceConfig, 0x92);
  const int bad = programChannels(slot, pcmLaw, firstTs, false);
  if (bad == 0) {
    CardLogLine(LOG_INFO, "%s(%d) SLOT%d TRK4 Recovery success.", "recovery_4trk", __LINE__, slot);
    return 1;
  }
  CardLogLine(LOG_MAJ, "%s(%d) SLOT%d TRK4 Recovery fail. fail count:%d", "recovery_4trk", __LINE__, slot, bad);
  return 2;
}

void set_trk_gain_level_4trk(uint8_t slot, uint8_t port, uint8_t a, uint8_t b, uint8_t c) {
  if (!tableAllowed()) return;
  int bad = regCheck(slot, kCmdChannelSelect, channelMask(port));
  bad += writeTableSet(slot, tableSet(a, b, c), [] {});
  (void)regCheck(slot, kCmdPcmLaw, pcmLawValue(TrkPcmLaw));  // read back, not counted
  if (bad) ULOG(LOG_MIN, APP, "%s(%d) Error.", "set_trk_gain_level_4trk", __LINE__);
}

void TrkChipEtcvalInit4trk() {
  TrkPcmLaw = 0;
  loadTable(kImgTrkCoef1And82);
}

void TrkCoefSelect4trk(uint16_t country) {
  loadTable(country == 1 || country == 82 ? kImgTrkCoef1And82 : country == 61 ? kImgTrkCoef61 : kImgTrkCoefOther);
}

extern const TrkDrvOps TrkDrvTable = {
    TrkPortCount4trk,       init_4trk,          recovery_4trk,         TrkHookOn4trk,         TrkHookOff4trk,
    set_trk_gain_level_4trk, TrkRingGet4trk,    TrkPolarityGet4trk,    TrkLoopCurrentGet4trk, TrkCardErrCheck4trk,
    TrkChipEtcvalInit4trk,  TrkCoefSelect4trk,  coefSet,
};
