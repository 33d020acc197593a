/*
 * Passes a register access to the board bus only when its address lies in a window that VaMemInit
 * has mapped. Reads and writes both ask busFor first, and the alarm functions change one shadow
 * bit, then write the whole byte the same way.
 */
#include "control/VaMem.h"

#include <atomic>
#include <cstdio>

#include "control/CliSrv.h"
#include "log/ULog.h"
#include "platform/GwBoardBus.h"

uint8_t AlarmLedShadow = 0xFF;

namespace {
// The mapping record: kept for the life of the process once set.
std::atomic<GwBoardBus*> gBus{nullptr};
std::atomic<bool> gTswMapped{false};
std::atomic<bool> gBoardMapped{false};

// The bus when `addr` lies in a mapped window, else nullptr.
GwBoardBus* busFor(uint32_t addr) {
  // Unsigned subtraction checks both ends at once, as an address below the window wraps to a huge
  // offset. 0x11C00860 is 0x400860 past the first window, so it fails there and matches the second
  // at 0x860.
  bool mapped = addr - kTswRegWindow < kRegWindowLen     ? gTswMapped.load(std::memory_order_relaxed)
                : addr - kBoardRegWindow < kRegWindowLen ? gBoardMapped.load(std::memory_order_relaxed)
                                                         : false;
  return mapped ? gBus.load(std::memory_order_relaxed) : nullptr;
}

// The other bits go out as the shadow holds them: AlarmLedFanOff as the first call writes 0xFE,
// leaving the other faults shown.
void alarmBit(uint8_t bit, bool on) {
  if (on)
    AlarmLedShadow = static_cast<uint8_t>(AlarmLedShadow | bit);
  else
    AlarmLedShadow = static_cast<uint8_t>(AlarmLedShadow & ~bit);
  VaMemWrite(kAlarmLedReg, AlarmLedShadow);
}
}  // namespace

void VaMemInit() {
  GwBoardBus& bus = gwBoardBus();
  if (bus.open() < 0) {
    ULOG(LOG_MAJ, APP, "VA Memory Open Error");
    return;
  }
  gBus.store(&bus);
  if (!bus.map(kTswRegWindow, kRegWindowLen)) {
    bus.close();
    ULOG(LOG_MAJ, APP, "VA Memory mmap Error(0x11800000)");
    return;
  }
  gTswMapped.store(true);
  if (!bus.map(kBoardRegWindow, kRegWindowLen)) {
    bus.close();
    ULOG(LOG_MAJ, APP, "VA Memory mmap Error(0x11C00000)");
    return;
  }
  gBoardMapped.store(true);
  snprintf(CliLineBuf, sizeof CliLineBuf, "Physical-Logical Memory Mapping Complete.");
  CliSendLine(CliLineBuf);
}

unsigned int VaMemRead(uint32_t addr) {
  GwBoardBus* bus = busFor(addr);
  // A register that really holds 0xFF reads the same, so callers cannot tell the two cases apart.
  return bus ? bus->read8(addr) : 0xFFu;
}

void VaMemWrite(uint32_t addr, uint8_t value) {
  if (GwBoardBus* bus = busFor(addr)) bus->write8(addr, value);
}

void AlarmLedFanOn() { alarmBit(0x01, true); }
void AlarmLedFanOff() { alarmBit(0x01, false); }
void AlarmLedSpareOn() { alarmBit(0x02, true); }
void AlarmLedSpareOff() { alarmBit(0x02, false); }
void AlarmLedPwr1On() { alarmBit(0x04, true); }
void AlarmLedPwr1Off() { alarmBit(0x04, false); }
void AlarmLedPwr2On() { alarmBit(0x08, true); }
void AlarmLedPwr2Off() { alarmBit(0x08, false); }

// Has no effect while the board control window is not mapped.
void PowerCut() { VaMemWrite(kPowerCutReg, 0); }

void VaMemUnmapForTest() {
  gTswMapped.store(false);
  gBoardMapped.store(false);
  gBus.store(nullptr);
}
