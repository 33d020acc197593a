// Board register windows: byte access to the board FPGA's registers by
// physical address, for Tolv and the card drivers, over the board bus seam.
// Also the front alarm indication (written from a shadow byte) and the
// power cut.
#pragma once
#include <cstdint>

// The time-switch window and the board control window.
constexpr uint32_t kTswRegWindow = 0x11800000;
constexpr uint32_t kBoardRegWindow = 0x11C00000;
constexpr uint32_t kRegWindowLen = 0x80000;
constexpr uint32_t kAlarmLedReg = 0x11C00860;
constexpr uint32_t kPowerCutReg = 0x11C00840;

// Opens the bus and maps both windows, once, at start-up. A failure is
// logged and start-up goes on: a window that is not mapped reads 0xFF and
// drops writes, like an address outside both windows.
void VaMemInit();
// The register byte at `addr` (0..255); 0xFF outside the mapped windows.
unsigned int VaMemRead(uint32_t addr);
// Writes the register byte at `addr`; ignored outside the mapped windows.
void VaMemWrite(uint32_t addr, uint8_t value);

// The last value written to the front alarm indication register (bit 0 fan,
// bit 1 spare, bit 2 supply 1, bit 3 supply 2; 1 = fault shown). Starts at 0xFF.
extern uint8_t AlarmLedShadow;
void AlarmLedFanOn();
void AlarmLedFanOff();
void AlarmLedSpareOn();
void AlarmLedSpareOff();
void AlarmLedPwr1On();
void AlarmLedPwr1Off();
void AlarmLedPwr2On();
void AlarmLedPwr2Off();
// Cuts the board's power (0 to the power-cut register).
void PowerCut();

// Tests: forgets the mappings, so that VaMemInit can run again.
void VaMemUnmapForTest();
