// The environment monitor of the line process: the board's two power
// supplies, its temperature sensor and two fan controllers, the front alarm
// indications, the alarms and the periodic cabinet status towards the
// configuration block, the power cut on a critical temperature or a failed
// sensor, and the reference clock selection.
//
// The 1000 ms base timer runs EnvMonitor, PowerMonitor, PowerAlarmLedUpdate
// and TempSample in that order; bring-up runs TempMonReset, FanInit,
// PowerAlarmLedUpdate and PowerMonReset at the end of start-up. Devices are
// reached through the board registers (VaMem.h) and the I2C functions
// (HwI2c.h); each multiplexer selection and the transfers that depend on it
// are made under the I2C bus lock, and every wait goes through the sleeper.
//
// Test mode: when /tmp/PLOVEX.ini (under the system root) is there at
// start-up and passes the trusted-file test (a regular file, not a link,
// owned by the process's own user, not writable by group or others), the
// supply status, the temperature and the fan counts come from its POWER,
// TEMP and FAN keys. The test runs again before every read of a key; a file
// that fails it later reads as missing keys (with one log line).
#pragma once
#include <cstdint>

// ---------------------------------------------------------------- settings
constexpr int kEnvMonPeriodMs = 1000;          // period the 1000 ms base timer passes
constexpr uint32_t kSupplyDebounceMs = 3000;
constexpr int kTempSampleIntervalMs = 1000;
constexpr int kTempValidMin = -20;
constexpr int kTempValidMax = 100;
constexpr int kTempMaxSpread = 20;             // largest minus smallest of three samples
constexpr int kTempBeforeRingFull = 40;
constexpr int kTempFailed = -128;              // no trustworthy temperature
constexpr int kTempReadTries = 3;
constexpr uint32_t kTempRetryWaitMs = 100;
constexpr uint32_t kCritRunsTolerated = 5;     // after a sensor failure the sixth run at TempCrit acts
constexpr int kSensorCutDelayMs = 86400000;    // 24 hours
// The delay of the critical, "Sensor Failure & Critical Temp" and "Temp
// Sensor & FAN Failure" cuts: the lines announce the cut within 3 s.
constexpr int kCritCutDelayMs = 3000;
constexpr int kFanCheckPauseMs = 5000;         // after a speed change or the fan start-up
constexpr uint32_t kFanHighRpmMin = 3500, kFanHighRpmMax = 6500;
constexpr uint32_t kFanLowRpmMin = 1400, kFanLowRpmMax = 2700;
constexpr int kFanSpeedTries = 3;
constexpr int kFanInitAttempts = 3;
constexpr uint32_t kFanInitRetryWaitMs = 100;
constexpr int kCabinetStatusPeriodMs = 5000;
constexpr uint32_t kSupplyStatusReg = 0x11C00804;  // bit 0/1 supply 1/2 absent, bit 2/3 supply 1/2 good
constexpr uint32_t kSlotResetReg = 0x11C00815;     // + slot: 0 holds the card in reset, 0xFF releases it
constexpr uint32_t kRefClkCtlReg = 0x11C00871;
constexpr uint32_t kRefClkSrcReg = 0x11C00875;     // low nibble: the clock source
constexpr uint8_t kFanRegCount1 = 0, kFanRegCount2 = 1, kFanRegConfig = 4, kFanRegFive = 5, kFanRegSpeed = 6;
constexpr uint8_t kFanSpeedHighValue = 11, kFanSpeedLowValue = 3;
constexpr uint32_t kFanRpmPerCount = 50;
constexpr uint8_t kPowerCtlResetReg = 0x12;
extern const char* const kPlovexIni;  // "/tmp/PLOVEX.ini"

// ---------------------------------------------------------------- values
// Thresholds, whole degrees (SETTEMP changes them).
extern int TempNormal;   // 68: below it a high temperature ends
extern int TempHigh;     // 70
extern int TempCrit;     // 75
extern int TempFanDown;  // 45 (read by nothing)
extern int TempFanUp;    // 50 (read by nothing)

enum SupplyStateValue : int { SUPPLY_UNKNOWN = 0, SUPPLY_GOOD = 1, SUPPLY_NOT_EXIST = 2, SUPPLY_BAD = 3 };
extern int SupplyState[2];
enum ThermalStateValue : int { THERMAL_NORMAL = 0, THERMAL_HIGH = 1, THERMAL_CRITICAL = 2 };
extern int ThermalState;
enum FanModeValue : int { FAN_MODE_LOW = 0, FAN_MODE_HIGH = 1 };
extern int FanMode;
extern uint8_t EnvMonitorEnabled;  // MONITOR OFF clears it: EnvMonitor does nothing
extern uint8_t PlovexMode;         // 1: the test-mode file was taken at start-up

// The rest of the monitor's state (the functions below keep it).
struct TolvEnvMonState {
  // Power monitor, per supply.
  uint32_t supplyFaultMs[2];  // absent or bad for this long
  uint32_t supplyGoodMs[2];   // present and good for this long
  uint8_t cabinetBlocked;     // all slots blocked after both supplies failed
  // Temperature samples.
  int sample[3];
  int sampleIndex;  // next place, 0..2
  int sampleAccMs;
  uint8_t ringFull;
  // Power-cut policy.
  uint8_t sensorFailed;    // never cleared while the process runs
  uint8_t sensorCutArmed;
  uint8_t cutPending;
  uint32_t critRunCount;
  int cutCountdownMs;
  // Fan supervision.
  int fanFailed;
  uint8_t fanBadCount;
  uint8_t fanGoodCount;
  int fanCheckCountdownMs;
  int cabinetAccMs;
};
extern TolvEnvMonState EnvMon;

// ---------------------------------------------------------------- start-up
// The monitor's start-up defaults: the thresholds, EnvMonitorEnabled 1, the
// sample ring, the failure flags, the run counter and the cut countdown
// cleared.
void EnvMonVarInit();
// PlovexMode from the test-mode file at start-up (the trusted-file test;
// a refused file is logged and leaves the test mode off).
void PlovexModeInit();
// ThermalState normal.
void TempMonReset();
// Both supply states unknown, their accumulators and the cabinet block cleared.
void PowerMonReset();

// ---------------------------------------------------------------- the 1000 ms run
void EnvMonitor(int periodMs);
void PowerMonitor(int periodMs);
void PowerAlarmLedUpdate();
void TempSample(int periodMs);
// The temperature of the three samples: 0, or -1 when they are not trustworthy.
int TempAverage(int8_t* out);
// One sensor reading: 0, or -1.
int TempRead(int8_t* out);

// ---------------------------------------------------------------- fans (fan 0 or 1: controller 1 or 2)
int FanSpeedHigh(uint8_t fan);
int FanSpeedLow(uint8_t fan);
int FanDefaultConfig(uint8_t fan);
int FanConfigReset(uint8_t fan);
int FanReadReg5(uint8_t fan, uint8_t* out);
// The rpm of input 0 or 1 of a controller: 0, or -1.
int FanRpmRead(uint8_t fan, uint8_t input, uint32_t* rpm);
// Fans high, default configuration, supervision from the start.
void FanInit();
// Writes 0xFF to register 0x12 of the power controller: HwI2cWriteByte's result.
int PowerCtlReset();

// ---------------------------------------------------------------- line message
// MIDRX_TOLV_SET_REF_CLK: the clock index is the head's type byte.
void RefClkSetMsgSrv(const uint8_t* msg, uint32_t len);
