// The environment monitor: supplies, temperature, fans, power cut and the
// reference clock. See TolvEnvMon.h.
#include "control/TolvEnvMon.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "board/HwI2c.h"
#include "control/CliSrv.h"
#include "control/Tolv.h"
#include "control/TolvBoard.h"
#include "control/TolvMsg.h"
#include "control/VaMem.h"
#include "log/UCfg.h"
#include "log/ULog.h"
#include "platform/GwI2cBus.h"
#include "platform/GwPath.h"
#include "platform/GwSleep.h"
#include "platform/GwTrustedFile.h"

// Once per base-timer run, debounced supply states, a three-sample temperature ring and fan speeds
// are turned into alarms, slot resets and, at worst, a power cut. TempSample fills the ring that
// EnvMonitor reads through TempAverage on later runs, while PowerMonitor works on its own
// accumulators. SupplyState, ThermalState, FanMode and EnvMon carry all progress between runs, so
// the reset and init functions must have run before the first period. In test mode, keys of an ini
// file stand in for the supply, sensor and fan readings.
const char* const kPlovexIni = "/tmp/PLOVEX.ini";

int TempNormal = 68;
int TempHigh = 70;
int TempCrit = 75;
int TempFanDown = 45;
int TempFanUp = 50;
int SupplyState[2] = {SUPPLY_UNKNOWN, SUPPLY_UNKNOWN};
int ThermalState = THERMAL_NORMAL;
int FanMode = FAN_MODE_HIGH;
uint8_t EnvMonitorEnabled = 1;
uint8_t PlovexMode = 0;
TolvEnvMonState EnvMon{};

namespace {

constexpr const char* kPlovexDelims = " \t";
// Octal mask: mode 0644 has neither bit and can pass, while 0664 has the group write bit (020) and
// is refused.
constexpr unsigned kPlovexRefusedBits = 022;  // group or others may write
constexpr uint32_t kWaitUs = 10;

// ---- test-mode file
// 1 while the last check of the file refused it (one log line per refusal).
bool gPlovexRefused = false;

// Reads one key of the test-mode file, after the trusted-file test. The
// key is read through the descriptor the test opened, so the file read is
// the file checked. 1 with *value, or 0 (missing file, refused file,
// missing key).
int plovexGetInt(const char* section, const char* key, int* value) {
  const std::string path = gwPath(kPlovexIni);
  std::string reason;
  int fd = gwOpenTrusted(path.c_str(), kPlovexRefusedBits, &reason);
  if (fd < 0) {
    if (!gPlovexRefused) {
      ULOG(LOG_MIN, APP, "[Plovex] %s not used: %s", kPlovexIni, errno == ENOENT ? "no such file" : reason.c_str());
      gPlovexRefused = true;
    }
    return 0;
  }
  gPlovexRefused = false;
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  // The /proc/self/fd path exists only while fd is open, so the close has to stay after this call.
  int ok = uCfgGetInt(self, section, key, value, kPlovexDelims);
  ::close(fd);
  return ok == 1;
}

// A key is set when it can be read and its value is 1.
bool plovexSet(const char* section, const char* key) {
  int v = 0;
  return plovexGetInt(section, key, &v) && v == 1;
}

// Turns the config writer's 1-for-success into the 0 or -1 that fanSpeedSet returns for real
// hardware.
int plovexSetInt(const char* section, const char* key, int value) {
  return uCfgSetInt(gwPath(kPlovexIni).c_str(), section, key, value, kPlovexDelims) == 1 ? 0 : -1;
}

// ---- fan controllers
const uint8_t kFanBranch[2] = {kHwI2cBranchFan1, kHwI2cBranchFan2};

// Speed setting of one controller (register 6), tries times; 0 or -1.
int fanSpeedSet(uint8_t fan, bool high) {
  if (fan > 1) return -1;
  if (PlovexMode) {
    // The counts are chosen to land in the supervision windows once FanRpmRead multiplies them by
    // 50: 80 gives 4000 rpm (3500 to 6500), 40 gives 2000 rpm (1400 to 2700).
    int count = high ? 80 : 40;
    // Controller 0 has two supervised inputs, kept under FAN1 and FAN2; the single supervised
    // input of controller 1 is FAN3.
    if (fan == 0) {
      if (plovexSetInt("FAN", "FAN1_VALUE", count) < 0) return -1;
      return plovexSetInt("FAN", "FAN2_VALUE", count);
    }
    return plovexSetInt("FAN", "FAN3_VALUE", count);
  }
  for (int t = 0; t < kFanSpeedTries; t++) {
    // The lock lives for one try only, so other bus users can get in between tries. Within a try
    // it covers both the branch selection and the write, because both controllers are addressed
    // with kHwI2cFanAddr and only the selected branch tells them apart.
    GwI2cLock lock;
    gwSleepUs(kWaitUs);
    if (HwI2cMuxSelect(kFanBranch[fan]) < 0) {
      ULOG(LOG_MIN, APP, "i2c Device Select Error.");
      continue;
    }
    gwSleepUs(kWaitUs);
    if (HwI2cWriteByte(kHwI2cFanAddr, kFanRegSpeed, high ? kFanSpeedHighValue : kFanSpeedLowValue) >= 0) return 0;
    ULOG(LOG_MIN, APP, "FAN Speed Setting Error.");
  }
  return -1;
}

// Selects the controller's branch and reads one register: the byte, or -1
// (logged). The caller holds the bus lock.
int fanSelectRead(uint8_t fan, uint8_t reg) {
  if (HwI2cMuxSelect(kFanBranch[fan]) < 0) {
    ULOG(LOG_MIN, APP, "i2c Device Select Error.");
    return -1;
  }
  int v = HwI2cReadByte(kHwI2cFanAddr, reg);
  if (v < 0) ULOG(LOG_MIN, APP, "i2c Device Read Error.");
  return v;
}

// Writes to whichever branch is selected at the moment, so call it only after fanSelectRead
// succeeded and under the same bus lock.
int fanConfigWrite(uint8_t value) {
  if (HwI2cWriteByte(kHwI2cFanAddr, kFanRegConfig, value) < 0) {
    ULOG(LOG_MIN, APP, "i2c Device write Error.");
    return -1;
  }
  return 0;
}

// Runs fn for fan 0 and fan 1, up to kFanInitAttempts times 100 ms apart,
// until both succeed; false when the last attempt failed too.
bool fanBothWithRetries(int (*fn)(uint8_t)) {
  // FanSpeedHigh already makes three tries of its own, so one fan can see up to nine tries here;
  // FanDefaultConfig makes one per attempt.
  for (int a = 0; a < kFanInitAttempts; a++) {
    if (a > 0) gwSleepMs(kFanInitRetryWaitMs);
    if (fn(0) >= 0 && fn(1) >= 0) return true;
  }
  return false;
}

void fanInitFailed(const char* what) {
  ULOG(LOG_MIN, APP, "%s", what);
  AlarmLedFanOn();
  CfgMsgFanErrAlarm();
  TolvLogLine(LOG_MIN, "FAN Error Detected");
}

// ---- power monitor
struct SupplyTexts {
  const char* good;
  const char* bad;
  const char* absent;
  void (*recovered)();
  void (*error)();
};
const SupplyTexts kSupply[2] = {
    {"Power1 Status is good", "Power1 Status is Bad", "Power1 is not exist", CfgMsgPower1Recovered,
     CfgMsgPower1ErrAlarm},
    {"Power2 Status is good", "Power2 Status is bad", "Power2 is not exist", CfgMsgPower2Recovered,
     CfgMsgPower2ErrAlarm},
};

// Debounces one supply: a condition must add up to 3000 ms, three runs at 1000 ms, before the
// state changes. A good run clears the fault time, so a two-run dropout goes unreported. Messages
// and log lines are produced only on a change of state.
void supplyRun(int n, bool absent, bool good, uint32_t periodMs) {
  const SupplyTexts& tx = kSupply[n];
  uint32_t& fault = EnvMon.supplyFaultMs[n];
  uint32_t& goodMs = EnvMon.supplyGoodMs[n];
  int& state = SupplyState[n];
  if (!absent && good) {
    fault = 0;
    goodMs += periodMs;
    if (goodMs < kSupplyDebounceMs) return;
    goodMs = 0;
    if (state == SUPPLY_GOOD) return;
    // The first good result after start-up is no recovery, so the message is left out while the
    // state is still unknown.
    if (state != SUPPLY_UNKNOWN) tx.recovered();
    state = SUPPLY_GOOD;
    TolvLogLine(LOG_MAJ, "%s", tx.good);
    return;
  }
  if (!absent) goodMs = 0;  // present and not good; an absent supply leaves the good time as it is
  fault += periodMs;
  if (fault < kSupplyDebounceMs) return;
  fault = 0;
  int next = absent ? SUPPLY_NOT_EXIST : SUPPLY_BAD;
  if (state == next) return;
  // A supply that is absent from the start raises no alarm, as the slot may simply be empty; one
  // that is present but bad does, even as the first result.
  if (!absent || state != SUPPLY_UNKNOWN) tx.error();
  state = next;
  TolvLogLine(LOG_MAJ, "%s", absent ? tx.absent : tx.bad);
}

// Builds the same bit layout as the supply register, so PowerMonitor needs no test-mode case. With
// both POWER1 keys at 1 and no POWER2 keys the result is 0x06: supply 1 good, supply 2 absent.
uint8_t supplyStatus() {
  if (!PlovexMode) return static_cast<uint8_t>(VaMemRead(kSupplyStatusReg));
  uint8_t b = 0;
  if (!plovexSet("POWER", "POWER1_EXIST")) b |= 0x01;
  if (plovexSet("POWER", "POWER1_VALUE")) b |= 0x04;
  if (!plovexSet("POWER", "POWER2_EXIST")) b |= 0x02;
  if (plovexSet("POWER", "POWER2_VALUE")) b |= 0x08;
  return b;
}

// ---- power-cut policy
void armCriticalCut() {
  // Overwrites whatever countdown is running, so a 24 hour sensor cut is shortened to 3 seconds.
  EnvMon.cutCountdownMs = kCritCutDelayMs;
  // From the next run on EnvMonitor only counts down; nothing in this policy clears the flag again
  // before the cut.
  EnvMon.cutPending = 1;
}

void criticalTemperature(const char* cutText) {
  CfgMsgCritTempAlarm();
  CfgMsgPowerCutAlarm(cutText);
  TolvLogLine(LOG_CRIT, "Critical Temperature Detected. Power will be cut within 3sec");
  armCriticalCut();
}

// Counts the cut countdown down by one period; at 0 or below the power is cut.
void countDown(int periodMs) {
  // A countdown at or below 0 is idle or already spent. This keeps PowerCut from being called
  // again on each run after it expired.
  if (EnvMon.cutCountdownMs <= 0) return;
  EnvMon.cutCountdownMs -= periodMs;
  if (EnvMon.cutCountdownMs <= 0) {
    PowerCut();
    ULOG(LOG_CRIT, APP, "Power CUT");
  }
}

bool inWindow(uint32_t rpm, uint32_t lo, uint32_t hi) { return rpm >= lo && rpm <= hi; }

}  // namespace

// ---------------------------------------------------------------- start-up
void EnvMonVarInit() {
  TempCrit = 75;
  TempHigh = 70;
  TempNormal = 68;
  TempFanUp = 50;
  TempFanDown = 45;
  EnvMonitorEnabled = 1;
  EnvMon.sampleIndex = 0;
  EnvMon.sampleAccMs = 0;
  EnvMon.ringFull = 0;
  EnvMon.sensorFailed = 0;
  EnvMon.sensorCutArmed = 0;
  EnvMon.cutPending = 0;
  EnvMon.critRunCount = 0;
}

// The mode is decided once here, and a file created later does not switch it on. errno must be
// looked at before any call that could change it, since it separates a missing file, which is not
// logged, from a refused one.
void PlovexModeInit() {
  const std::string path = gwPath(kPlovexIni);
  std::string reason;
  int fd = gwOpenTrusted(path.c_str(), kPlovexRefusedBits, &reason);
  PlovexMode = fd >= 0 ? 1 : 0;
  gPlovexRefused = fd < 0;
  if (fd >= 0) {
    ::close(fd);
    ULOG(LOG_INFO, APP, "[VarInit] %s found: test mode on", kPlovexIni);
  } else if (errno != ENOENT) {
    ULOG(LOG_MIN, APP, "[VarInit] %s not used: %s", kPlovexIni, reason.c_str());
  }
}

void TempMonReset() { ThermalState = THERMAL_NORMAL; }

void PowerMonReset() {
  SupplyState[0] = SupplyState[1] = SUPPLY_UNKNOWN;
  EnvMon.supplyFaultMs[0] = EnvMon.supplyFaultMs[1] = 0;
  EnvMon.supplyGoodMs[0] = EnvMon.supplyGoodMs[1] = 0;
  EnvMon.cabinetBlocked = 0;
}

// ---------------------------------------------------------------- supplies
void PowerAlarmLedUpdate() {
  // The LEDs follow the register at each call without the 3000 ms debounce, so they can change
  // before PowerMonitor reports anything. A value of 0x06 turns the supply 1 alarm off and the
  // supply 2 alarm on.
  unsigned s = VaMemRead(kSupplyStatusReg);
  if ((s & 0x01) || !(s & 0x04))
    AlarmLedPwr1On();
  else
    AlarmLedPwr1Off();
  if ((s & 0x02) || !(s & 0x08))
    AlarmLedPwr2On();
  else
    AlarmLedPwr2Off();
}

void PowerMonitor(int periodMs) {
  uint8_t s = supplyStatus();
  // A negative period counts as 0; cast directly, -1 would become 4294967295 and pass the debounce
  // limit at once.
  uint32_t p = periodMs > 0 ? static_cast<uint32_t>(periodMs) : 0;
  supplyRun(0, s & 0x01, s & 0x04, p);
  supplyRun(1, s & 0x02, s & 0x08, p);
  // Blocking waits until both supplies have a debounced state, so an undecided supply at start-up
  // cannot reset the slots.
  if (SupplyState[0] == SUPPLY_UNKNOWN || SupplyState[1] == SUPPLY_UNKNOWN) return;
  if (SupplyState[0] == SUPPLY_GOOD || SupplyState[1] == SUPPLY_GOOD || EnvMon.cabinetBlocked) return;
  for (int slot = 0; slot < kTolvSlotCount; slot++) {
    SlotCtl[slot].slotState = SLOT_BLOCK;
    VaMemWrite(kSlotResetReg + slot, 0);
  }
  // Keeps the reset writes and the message from being repeated on every run while both supplies
  // are down.
  EnvMon.cabinetBlocked = 1;
  CgfMsgCabinetBlock();
  TolvLogLine(LOG_MAJ, "All Slot Reset Because of Power Failure");
}

// ---------------------------------------------------------------- temperature
int TempRead(int8_t* out) {
  // Held to the end of the function, because the pointer selection and the word read both depend
  // on the branch selected first.
  GwI2cLock lock;
  gwSleepUs(kWaitUs);
  if (HwI2cMuxSelect(kHwI2cBranchSensor) < 0) {
    ULOG(LOG_MIN, APP, "i2c Device Select Error.");
    return -1;
  }
  gwSleepUs(kWaitUs);
  if (HwI2cSelectPointer(0) < 0) {
    ULOG(LOG_MIN, APP, "i2c Device Point Select Error.");
    return -1;
  }
  gwSleepUs(kWaitUs);
  int w = HwI2cReadWord(kHwI2cSensorAddr, 0);
  if (w < 0) {
    ULOG(LOG_MIN, APP, "i2c Device Word Read Error(Temp)");
    return -1;
  }
  // The low byte is a signed count of whole degrees: 0x19 is 25 and 0xF6 is -10.
  if (out) *out = static_cast<int8_t>(w & 0xFF);
  return 0;
}

void TempSample(int periodMs) {
  EnvMon.sampleAccMs += periodMs;
  if (EnvMon.sampleAccMs < kTempSampleIntervalMs) return;
  // Stays at -128 when no reading succeeds. The failed value is stored like any other, so
  // TempAverage rejects the ring until three later samples have replaced it.
  int8_t t = kTempFailed;
  if (PlovexMode) {
    int v = 0;
    if (plovexSet("TEMP", "SENSOR_VALID") && plovexGetInt("TEMP", "SENSOR_VALUE", &v))
      t = static_cast<int8_t>(v & 0xFF);
  } else {
    int8_t r = 0;
    for (int i = 0; i < kTempReadTries; i++) {
      if (TempRead(&r) == 0) {
        t = r;
        break;
      }
      // No wait after the last try, since nothing follows it; a dead sensor costs the timer two
      // waits of 100 ms.
      if (i + 1 < kTempReadTries) gwSleepMs(kTempRetryWaitMs);
    }
  }
  EnvMon.sampleAccMs = 0;
  if (EnvMon.sampleIndex < 0 || EnvMon.sampleIndex > 2) EnvMon.sampleIndex = 0;
  EnvMon.sample[EnvMon.sampleIndex] = t;
  EnvMon.sampleIndex = (EnvMon.sampleIndex + 1) % 3;
  // The index returns to 0 after the third sample, which is the first moment all three places hold
  // real values.
  if (EnvMon.sampleIndex == 0) EnvMon.ringFull = 1;
}

int TempAverage(int8_t* out) {
  // Until three samples exist a harmless 40 degrees is reported, so neither an alarm nor a sensor
  // failure can arise from an unfilled ring.
  if (!EnvMon.ringFull) {
    if (out) *out = kTempBeforeRingFull;
    return 0;
  }
  int lo = EnvMon.sample[0], hi = EnvMon.sample[0], sum = 0;
  for (int v : EnvMon.sample) {
    if (v < kTempValidMin || v > kTempValidMax) return -1;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
    sum += v;
  }
  // Samples 20, 20 and 41 differ by 21 and are rejected, although each is in range.
  if (hi - lo > kTempMaxSpread) return -1;
  // The division drops the fraction: 74, 75 and 75 add up to 224 and give 74, still below a
  // critical threshold of 75.
  if (out) *out = static_cast<int8_t>(sum / 3);
  return 0;
}

// ---------------------------------------------------------------- policy
void EnvMonitor(int periodMs) {
  // Switching the monitor off also freezes a countdown that is already running.
  if (!EnvMonitorEnabled) return;
  if (EnvMon.cutPending) {
    countDown(periodMs);
    return;
  }
  // The 24 hour countdown runs alongside normal supervision. If the fans are also marked as
  // failed, the short cut replaces it and the rest of the run is skipped.
  if (EnvMon.sensorCutArmed) {
    countDown(periodMs);
    if (EnvMon.fanFailed == 1) {
      const char* text = "Power CUT(Temp Sensor & FAN Failure)";
      ULOG(LOG_CRIT, APP, "%s", text);
      CliSendLinef("POWER CUT(Temp Sensor & FAN Failure)");
      CfgMsgPowerCutAlarm(text);
      armCriticalCut();
      return;
    }
  }
  int8_t t = 0;
  if (TempAverage(&t) < 0) {
    TolvLogLine(LOG_MIN, "Temperature Read Error. Check the i2c BUS");
    t = static_cast<int8_t>(kTempFailed);
  }
  // Accepted averages lie between -20 and 100, so -128 can only mean a failure. sensorFailed makes
  // this a one-time step; repeating it would restart the 24 hours on every run.
  if (!EnvMon.sensorFailed && t == kTempFailed) {
    CfgMsgTempSensorErrAlarm();
    CfgMsgPowerCutAlarm("Power CUT(Temp Sensor Failure)");
    FanSpeedHigh(0);
    FanSpeedHigh(1);
    FanMode = FAN_MODE_HIGH;
    TolvLogLine(LOG_MAJ, "Temp Sensor Error. Power will be cut after 24hr");
    EnvMon.sensorFailed = 1;
    EnvMon.cutCountdownMs = kSensorCutDelayMs;
    EnvMon.sensorCutArmed = 1;
  }
  if (EnvMon.sensorFailed) {
    // Readings that return after a sensor failure are trusted less: only the sixth critical run in
    // a row acts. One cooler or failed run, where t is -128, starts the count again.
    if (t >= TempCrit) {
      if (++EnvMon.critRunCount > kCritRunsTolerated) {
        criticalTemperature("Power CUT(Sensor Failure & Critical Temp)");
        return;
      }
    } else {
      EnvMon.critRunCount = 0;
    }
  } else if (ThermalState == THERMAL_NORMAL || ThermalState == THERMAL_HIGH) {
    // The gap between the thresholds prevents alarm flicker: with the defaults, 70 raises the high
    // alarm, 69 and 68 keep it, and 67 ends it. The critical test comes first, so a jump straight
    // to 75 from normal is handled as critical.
    if (t >= TempCrit) {
      criticalTemperature("Power CUT(Critical Temp)");
      ThermalState = THERMAL_CRITICAL;
    } else if (ThermalState == THERMAL_NORMAL && t >= TempHigh) {
      ThermalState = THERMAL_HIGH;
      CfgMsgHighTempAlarm();
      TolvLogLine(LOG_MIN, "High Temperature Detected.");
    } else if (ThermalState == THERMAL_HIGH && t < TempNormal) {
      ThermalState = THERMAL_NORMAL;
      CfgMsgHighTempAlarmEnd();
      TolvLogLine(LOG_MIN, "Temerature is in normal range.");
    }
  }

  if (EnvMon.fanCheckCountdownMs > 0) {
    EnvMon.fanCheckCountdownMs -= periodMs;
    // Leaves out the fan check and the cabinet status while the fans settle. With 5000 ms and 1000
    // ms runs, four runs stop here and the fifth goes on.
    if (EnvMon.fanCheckCountdownMs > 0) return;
  }
  static const uint8_t kFanOf[3] = {0, 0, 1}, kInputOf[3] = {0, 1, 0};
  static const char* const kReadErr[3] = {"FAN1-1 RPM Read Error. Check the i2c BUS",
                                          "FAN1-2 RPM Read Error. Check the i2c BUS",
                                          "FAN2-1 RPM Read Error. Check the i2c BUS"};
  uint32_t rpm[3];
  for (int i = 0; i < 3; i++) {
    if (FanRpmRead(kFanOf[i], kInputOf[i], &rpm[i]) < 0) {
      ULOG(LOG_MIN, APP, "%s", kReadErr[i]);
      // 0 rpm lies outside both windows, so an unreadable input counts as a fan fault.
      rpm[i] = 0;
    }
  }
  if (FanMode == FAN_MODE_LOW || FanMode == FAN_MODE_HIGH) {
    uint32_t lo = FanMode == FAN_MODE_LOW ? kFanLowRpmMin : kFanHighRpmMin;
    uint32_t hi = FanMode == FAN_MODE_LOW ? kFanLowRpmMax : kFanHighRpmMax;
    bool allIn = inWindow(rpm[0], lo, hi) && inWindow(rpm[1], lo, hi) && inWindow(rpm[2], lo, hi);
    if (!allIn) {
      AlarmLedFanOn();
      EnvMon.fanGoodCount = 0;
      // The LED reacts to the first bad run, but the alarm needs three in a row, as any good run
      // clears the count. Recovery below is counted the same way.
      if (++EnvMon.fanBadCount > 2) {
        EnvMon.fanBadCount = 0;
        if (EnvMon.fanFailed == 0) {
          CfgMsgFanErrAlarm();
          TolvLogLine(LOG_MIN, "FAN Error Detected");
          EnvMon.fanFailed = 1;
        }
      }
    } else {
      AlarmLedFanOff();
      EnvMon.fanBadCount = 0;
      if (++EnvMon.fanGoodCount > 2) {
        EnvMon.fanGoodCount = 0;
        if (EnvMon.fanFailed == 1) {
          CfgMsgFanErrAlarmEnd();
          TolvLogLine(LOG_MIN, "FAN Recovered");
          EnvMon.fanFailed = 0;
        }
      }
    }
  }
  EnvMon.cabinetAccMs += periodMs;
  if (EnvMon.cabinetAccMs >= kCabinetStatusPeriodMs) {
    EnvMon.cabinetAccMs = 0;
    // The casts lose nothing: a count is at most 255, so the speed is at most 12750 rpm. t is -128
    // here when the temperature could not be determined.
    CfgMsgCabinetStatus(t, static_cast<uint16_t>(rpm[0]), static_cast<uint16_t>(rpm[1]),
                        static_cast<uint16_t>(rpm[2]));
  }
}

// ---------------------------------------------------------------- fans
int FanSpeedHigh(uint8_t fan) { return fanSpeedSet(fan, true); }
int FanSpeedLow(uint8_t fan) { return fanSpeedSet(fan, false); }

int FanDefaultConfig(uint8_t fan) {
  if (fan > 1) return -1;
  {
    GwI2cLock lock;
    int v = fanSelectRead(fan, kFanRegConfig);
    if (v < 0) return -1;
    // Keeps bits 0 and 5 to 7, clears bits 1 and 3 and sets bits 2 and 4: 0xFF becomes 0xF5 and
    // 0x00 becomes 0x14.
    if (fanConfigWrite(static_cast<uint8_t>((v & 0xE1) | 0x14)) < 0) return -1;
  }
  CliSendLinef("Fan%d Default Config Setting Complete", fan + 1);
  return 0;
}

int FanConfigReset(uint8_t fan) {
  if (fan > 1) return -1;
  {
    GwI2cLock lock;
    int v = fanSelectRead(fan, kFanRegConfig);
    if (v < 0) return -1;
    // Pulses bit 7: a register value of 0x14 is written as 0x94 and then as 0x14 again. If the
    // second write fails, -1 is returned with the bit still set in the controller.
    if (fanConfigWrite(static_cast<uint8_t>((v & 0x7F) | 0x80)) < 0) return -1;
    if (fanConfigWrite(static_cast<uint8_t>(v)) < 0) return -1;
  }
  CliSendLinef("Fan%d Config Reset Complete", fan + 1);
  return 0;
}

int FanReadReg5(uint8_t fan, uint8_t* out) {
  if (fan > 1) return -1;
  GwI2cLock lock;
  int v = fanSelectRead(fan, kFanRegFive);
  if (v < 0) return -1;
  if (out) *out = static_cast<uint8_t>(v);
  return 0;
}

int FanRpmRead(uint8_t fan, uint8_t input, uint32_t* rpm) {
  if (PlovexMode) {
    static const char* const kValid[3] = {"FAN1_VALID", "FAN2_VALID", "FAN3_VALID"};
    static const char* const kValue[3] = {"FAN1_VALUE", "FAN2_VALUE", "FAN3_VALUE"};
    int n = fan == 0 && input == 0 ? 0 : fan == 0 && input == 1 ? 1 : fan == 1 && input == 0 ? 2 : -1;
    if (n < 0) return -1;
    int v = 0;
    if (!plovexSet("FAN", kValid[n]) || !plovexGetInt("FAN", kValue[n], &v)) return -1;
    // The mask limits the key to one byte like the real register: 80 gives 4000 rpm, while 300
    // becomes 44 and gives 2200.
    if (rpm) *rpm = static_cast<uint32_t>(v & 0xFF) * kFanRpmPerCount;
    return 0;
  }
  if (fan > 1) return -1;
  GwI2cLock lock;
  gwSleepUs(kWaitUs);
  if (HwI2cMuxSelect(kFanBranch[fan]) < 0) {
    TolvLogLine(LOG_MIN, "i2c Device Select Error.");
    return -1;
  }
  if (input > 1) return -1;
  gwSleepUs(kWaitUs);
  int v = HwI2cReadByte(kHwI2cFanAddr, input == 0 ? kFanRegCount1 : kFanRegCount2);
  if (v < 0) {
    TolvLogLine(LOG_MIN, "i2c Device Read Error.");
    return -1;
  }
  if (rpm) *rpm = static_cast<uint32_t>(v) * kFanRpmPerCount;
  return 0;
}

void FanInit() {
  AlarmLedFanOff();
  bool failed = false;
  if (!fanBothWithRetries(FanSpeedHigh)) {
    fanInitFailed("FAN Default Speed Setting Error");
    failed = true;
  }
  if (!fanBothWithRetries(FanDefaultConfig)) {
    fanInitFailed("FAN Default Config Setting Error");
    failed = true;
  }
  FanMode = FAN_MODE_HIGH;
  EnvMon.fanBadCount = 0;
  EnvMon.fanGoodCount = 0;
  EnvMon.fanCheckCountdownMs = kFanCheckPauseMs;
  // A failed start counts as an already reported fan fault, so EnvMonitor does not raise it again
  // and sends the end message after three good runs.
  EnvMon.fanFailed = failed ? 1 : 0;
}

int PowerCtlReset() { return HwI2cWriteByte(kHwI2cPowerAddr, kPowerCtlResetReg, 0xFF); }

// ---------------------------------------------------------------- reference clock
void RefClkSetMsgSrv(const uint8_t* msg, uint32_t len) {
  // The length test has to come before the read of byte 11, which lies inside the message head.
  if (msg == nullptr || len < kTfiMsgHeadLen) return;
  uint8_t index = msg[11];
  VaMemWrite(kRefClkCtlReg, index == 0 ? 0x0E : 0x00);
  VaMemWrite(kRefClkSrcReg, index);
  ULOG(LOG_INFO, APP, "Ref Clk Set. Index:%d", index);
}
