// The environment monitor, driven run by run as the 1000 ms base timer
// drives it, over the simulated board and I2C devices and the virtual
// sleeper.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "EnvMonTestUtil.h"
#include "control/TolvEnvMon.h"
#include "control/TolvMsg.h"
#include "control/VaMem.h"
#include "log/UCfg.h"

namespace {

using tolvtest::BoardFixture;
using tolvtest::Bytes;
using tolvtest::SendRecorder;
using Texts = std::vector<std::string>;

// Drives the steps of the environment monitor by hand, one simulated second at a time, and checks
// the alarms sent, the monitor's state, the device registers and the log. A test sets the
// simulated inputs (supply register, sensor, fan counts or the test-mode file), calls the monitor,
// then reads the recorder through takeSent, which also empties it, so an expectation covers just
// the messages since the previous call. The monitor's state is global, so tests with several cases
// reset it, or the part they use, before each case. The log runs on through a whole test, which is
// why repeated cases check a lower bound or a difference of its counts.
struct EnvMonRuns : BoardFixture {
  // One run of the 1000 ms base timer's monitor steps.
  void run() {
    // The order matters for the run counts below: TempSample comes last, so a sample is first
    // judged by EnvMonitor in the next run. Three runs fill the ring, and the fourth is the first
    // to act on a measured value.
    EnvMonitor(kEnvMonPeriodMs);
    PowerMonitor(kEnvMonPeriodMs);
    PowerAlarmLedUpdate();
    TempSample(kEnvMonPeriodMs);
  }
  void runs(int n) {
    for (int i = 0; i < n; i++) run();
  }
  // EnvMonitor alone, n runs, with all three samples at t.
  void monitorAt(int t, int n) {
    for (int i = 0; i < n; i++) {
      // Fills the ring directly, bypassing the sensor and TempSample. The average is t from the
      // first run on, so n is exactly the number of runs the policy sees. With kTempFailed as t,
      // one run is enough to report a sensor failure.
      for (int& v : EnvMon.sample) v = t;
      EnvMon.ringFull = 1;
      EnvMonitor(kEnvMonPeriodMs);
    }
  }
  // As the cases below use it, bits 2 and 3 say that supply 1 and 2 are good, and bits 0 and 1
  // that supply 1 and 2 are absent. So 0x0C is both good, 0x0D is supply 1 absent, and 0x08 is
  // supply 1 present but bad.
  void setSupply(uint8_t v) { gwSimBoard().poke(kSupplyStatusReg, v); }
  void setTemp(int8_t t) { i2c().temperature = t; }
  std::string plovex() { return dir.file("tmp/PLOVEX.ini"); }
  // The old name is unlinked first because it may be a symbolic link: chmod would follow it, and
  // the link would stay in place of a regular file. The explicit chmod makes the mode exact
  // whatever the umask is.
  void writePlovex(const std::string& text, mode_t mode = 0644) {
    std::string p = plovex();
    ::unlink(p.c_str());
    gwtest::writeFile(p, text);
    ::chmod(p.c_str(), mode);
  }
};

// ---------------------------------------------------------------- supplies

TEST_F(EnvMonRuns, SupplyDebounceAndTheFirstDecision) {
  // A state is decided after three equal readings in a row. In the flipping row bit 3 is set in
  // both 0x0C and 0x08, so supply 2 becomes good while supply 1 stays unknown. A first decision of
  // good or absent sends nothing, but a supply that was good and then goes absent raises the
  // alarm.
  struct Case {
    const char* name;
    std::vector<uint8_t> status;  // supply register, one value per run
    int state1, state2;
    Texts sent;
    const char* logged;
  } cases[] = {
      {"good at start: no alarm", {0x0C, 0x0C, 0x0C}, SUPPLY_GOOD, SUPPLY_GOOD, {}, "Power1 Status is good"},
      {"two runs decide nothing", {0x0C, 0x0C}, SUPPLY_UNKNOWN, SUPPLY_UNKNOWN, {}, nullptr},
      {"absent at start: no alarm", {0x0D, 0x0D, 0x0D}, SUPPLY_NOT_EXIST, SUPPLY_GOOD, {}, "Power1 is not exist"},
      {"bad at start raises", {0x08, 0x08, 0x08}, SUPPLY_BAD, SUPPLY_GOOD, {"45/2/1 POWER1 ERROR DETECT"},
       "Power1 Status is Bad"},
      {"flipping good and bad never decides", {0x0C, 0x08, 0x0C, 0x08, 0x0C, 0x08}, SUPPLY_UNKNOWN, SUPPLY_GOOD, {},
       nullptr},
      {"good, bad, good", {0x0C, 0x0C, 0x0C, 0x08, 0x08, 0x08, 0x0C, 0x0C, 0x0C}, SUPPLY_GOOD, SUPPLY_GOOD,
       {"45/2/1 POWER1 ERROR DETECT", "45/2/0 POWER1 RECOVERED"}, "Power1 Status is good"},
      {"supply 2 good, then gone", {0x0C, 0x0C, 0x0C, 0x0E, 0x0E, 0x0E}, SUPPLY_GOOD, SUPPLY_NOT_EXIST,
       {"45/3/1 POWER2 ERROR DETECT"}, "Power2 is not exist"},
      {"supply 2 bad at start", {0x04, 0x04, 0x04}, SUPPLY_GOOD, SUPPLY_BAD, {"45/3/1 POWER2 ERROR DETECT"},
       "Power2 Status is bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts both supplies back to unknown, so that each row begins with a first decision, which has
    // rules of its own.
    PowerMonReset();
    SendRecorder::sent.clear();
    for (uint8_t s : c.status) {
      setSupply(s);
      PowerMonitor(kEnvMonPeriodMs);
    }
    EXPECT_EQ(SupplyState[0], c.state1);
    EXPECT_EQ(SupplyState[1], c.state2);
    EXPECT_EQ(takeSent(), c.sent);
    if (c.logged) {
      EXPECT_GE(logCount(c.logged), 1);
    }
  }
}

TEST_F(EnvMonRuns, BothSuppliesFailedBlockTheCabinetOnce) {
  // Starts every slot in a state other than SLOT_BLOCK, so that the change made by the power
  // failure can be seen.
  for (int s = 0; s < kTolvSlotCount; s++) SlotCtl[s].slotState = SLOT_SERVICE;
  setSupply(0x00);  // both present, neither good
  // The third run decides; the three after it show that the alarms, the block and the log line are
  // not repeated while the failure lasts.
  for (int i = 0; i < 6; i++) PowerMonitor(kEnvMonPeriodMs);
  EXPECT_EQ(takeSent(), (Texts{"45/2/1 POWER1 ERROR DETECT", "45/3/1 POWER2 ERROR DETECT", "47"}));
  EXPECT_EQ(EnvMon.cabinetBlocked, 1);
  for (int s = 0; s < kTolvSlotCount; s++) {
    EXPECT_EQ(SlotCtl[s].slotState, SLOT_BLOCK) << s;
    // The whole list of writes is compared, so a second write to a slot's reset register would
    // fail here as well as a wrong value.
    EXPECT_EQ(writesTo(kSlotResetReg + s), std::vector<uint32_t>{0}) << s;
  }
  EXPECT_EQ(logCount("All Slot Reset Because of Power Failure"), 1);
  setSupply(0x04);  // supply 1 recovers: the slots stay blocked
  for (int i = 0; i < 3; i++) PowerMonitor(kEnvMonPeriodMs);
  EXPECT_EQ(takeSent(), Texts{"45/2/0 POWER1 RECOVERED"});
  EXPECT_EQ(EnvMon.cabinetBlocked, 1);
  PowerMonReset();
  EXPECT_EQ(EnvMon.cabinetBlocked, 0);
}

TEST_F(EnvMonRuns, SupplyIndicationFollowsTheRegister) {
  struct {
    uint8_t status;
    uint8_t ledBits;  // bit 2 supply 1, bit 3 supply 2
  } cases[] = {{0x0C, 0x00}, {0x0D, 0x04}, {0x08, 0x04}, {0x0E, 0x08}, {0x04, 0x08}, {0x00, 0x0C}};
  // A supply's bit is lit both when it is absent and when it is bad. A single update per status is
  // enough, as the indication has no debounce, unlike PowerMonitor.
  for (const auto& c : cases) {
    setSupply(c.status);
    PowerAlarmLedUpdate();
    EXPECT_EQ(AlarmLedShadow & 0x0C, c.ledBits) << int(c.status);
    EXPECT_EQ(gwSimBoard().peek(kAlarmLedReg), AlarmLedShadow);
  }
}

// ---------------------------------------------------------------- temperature

TEST_F(EnvMonRuns, SampleRingAndItsValue) {
  // The mean is cut, not rounded: -5, -6 and -8 add up to -19, and -19 / 3 gives -6. The limits
  // hold for single samples: 100, 100 and 101 have the cut mean 100 and are still refused. In the
  // last row 42 overwrites 90, leaving (42 + 40 + 41) / 3 = 41. Until three samples are in, the
  // result is the default of 40.
  struct Case {
    const char* name;
    std::vector<int> samples;  // sensor values, -999: the sensor fails
    int result;
    int value;
  } cases[] = {
      {"before the ring is full", {30, 31}, 0, 40},
      {"three samples", {30, 31, 32}, 0, 31},
      {"truncates toward zero", {-5, -6, -8}, 0, -6},
      {"spread 20 is trusted", {20, 30, 40}, 0, 30},
      {"spread 22 is not", {30, 31, 52}, -1, 0},
      {"below -20", {-21, -20, -20}, -1, 0},
      {"above 100", {100, 100, 101}, -1, 0},
      {"a failed read", {40, -999, 40}, -1, 0},
      {"the oldest is replaced", {90, 40, 41, 42}, 0, 41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvMonVarInit();
    for (int v : c.samples) {
      // The marker -999 does not fit in an int8_t, so it can't be mistaken for a reading, and it
      // must not reach setTemp.
      i2c().sensorFail = v == -999;
      if (v != -999) setTemp(static_cast<int8_t>(v));
      // Passing a whole interval as the elapsed time makes each call take one sample.
      TempSample(kTempSampleIntervalMs);
    }
    i2c().sensorFail = 0;
    int8_t t = 0;
    EXPECT_EQ(TempAverage(&t), c.result);
    if (c.result == 0) {
      EXPECT_EQ(t, c.value);
    }
  }
}

TEST_F(EnvMonRuns, SampleIntervalAndRetriesThroughTheSleeper) {
  TempSample(500);
  EXPECT_EQ(EnvMon.sampleIndex, 0) << "half an interval takes no sample";
  EXPECT_TRUE(sleep.clock.sleeps().empty());
  // Elapsed time adds up over the calls: 500 + 500 reaches the interval of 1000 ms.
  TempSample(500);
  EXPECT_EQ(EnvMon.sampleIndex, 1);
  // The sleeps are in microseconds. A good read makes three short pauses; a failing try, further
  // down, ends after two.
  EXPECT_EQ(sleep.clock.sleeps(), (std::vector<uint32_t>{10, 10, 10}));
  sleep.clock.clear();
  i2c().sensorFail = 1;
  TempSample(1000);
  // A failed read still takes up its place in the ring, so it spoils the average until later
  // samples replace it.
  EXPECT_EQ(EnvMon.sample[1], kTempFailed);
  // Three tries, 100 ms after each failed one but the last.
  EXPECT_EQ(sleep.clock.sleeps(), (std::vector<uint32_t>{10, 10, 100000, 10, 10, 100000, 10, 10}));
  EXPECT_EQ(logCount("i2c Device Point Select Error."), 3);
  i2c().sensorFail = 0;
  i2c().muxFail = 1;
  int8_t t = 0;
  EXPECT_EQ(TempRead(&t), -1);
  EXPECT_GE(logCount("i2c Device Select Error."), 1);
}

// The policy, run by run. Each step sets the sensor (or fails it), runs n
// times, then checks what was sent and the state.
struct Step {
  int temp;  // -999: the sensor fails
  int n;
  // Messages of this step alone, as the recorder is emptied after every step.
  Texts sent;
  int thermal;
  int cutPending;
  bool boardOff;
};

TEST_F(EnvMonRuns, ThermalPolicy) {
  const std::string crit = "45/1/1 CRITICAL TEMPERATURE";
  // The ring makes the average lag behind the sensor. After 72, the three runs at 68 judge 72, 70
  // and 69, which keeps the state high; the three at 60 judge 68, 65 and 62, which ends it. In the
  // last case the step from 71 to 90 is a spread of 19, still within the 20 allowed, so it counts
  // as heat and not as a failed sensor.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"three default runs, then the measured value",
       {{72, 3, {}, THERMAL_NORMAL, 0, false}, {72, 1, {"45/9/1 HIGH TEMPERATURE"}, THERMAL_HIGH, 0, false}}},
      {"high, then normal below TempNormal",
       {{72, 4, {"45/9/1 HIGH TEMPERATURE"}, THERMAL_HIGH, 0, false},
        {68, 3, {}, THERMAL_HIGH, 0, false},
        {60, 3, {"45/9/0 HIGH TEMPERATURE END"}, THERMAL_NORMAL, 0, false}}},
      {"critical cuts after the 3 s it announces",
       {{80, 4, {crit, "45/4/1 Power CUT(Critical Temp)"}, THERMAL_CRITICAL, 1, false},
        {80, 2, {}, THERMAL_CRITICAL, 1, false},
        {80, 1, {}, THERMAL_CRITICAL, 1, true}}},
      {"high, then critical",
       {{71, 4, {"45/9/1 HIGH TEMPERATURE"}, THERMAL_HIGH, 0, false},
        {90, 3, {crit, "45/4/1 Power CUT(Critical Temp)"}, THERMAL_CRITICAL, 1, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetBoard();
    // Sets the fans to high speed and starts the pause before the first fan check. The recorder is
    // emptied afterwards so that the first step sees just its own messages.
    FanInit();
    takeSent();
    int i = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(i++);
      setTemp(static_cast<int8_t>(s.temp));
      runs(s.n);
      // The cabinet status is left out because it goes out on its own schedule, whatever the
      // temperature.
      EXPECT_EQ(takeSent(false), s.sent);
      EXPECT_EQ(ThermalState, s.thermal);
      EXPECT_EQ(EnvMon.cutPending, s.cutPending);
      EXPECT_EQ(gwSimBoard().boardOff(), s.boardOff);
    }
  }
  EXPECT_GE(logCount("Critical Temperature Detected. Power will be cut within 3sec"), 1);
}

TEST_F(EnvMonRuns, SensorFailureArmsADayLongCutThatStaysArmed) {
  FanInit();
  takeSent();
  // Low speed is set in both the mode and the register, so that the switch to high on a sensor
  // failure shows in each.
  FanMode = FAN_MODE_LOW;
  i2c().fan[0].regs[6] = kFanSpeedLowValue;
  // Samples 30, 31 and 52: a spread of 22 counts as a failed sensor.
  for (int v : {30, 31, 52}) {
    setTemp(static_cast<int8_t>(v));
    run();
  }
  EXPECT_EQ(EnvMon.sensorFailed, 0);
  // The third run took the sample that filled the ring; this fourth one is the first to judge the
  // spread.
  run();
  EXPECT_EQ(takeSent(), (Texts{"45/8/1 Temperature Seneor Failure", "45/4/1 Power CUT(Temp Sensor Failure)"}));
  EXPECT_EQ(EnvMon.sensorFailed, 1);
  EXPECT_EQ(EnvMon.sensorCutArmed, 1);
  // The arming run itself takes nothing off the countdown; the next run is the first to do so.
  EXPECT_EQ(EnvMon.cutCountdownMs, kSensorCutDelayMs);
  EXPECT_EQ(FanMode, FAN_MODE_HIGH);
  EXPECT_EQ(i2c().fan[0].regs[6], kFanSpeedHighValue);
  EXPECT_EQ(logCount("Temp Sensor Error. Power will be cut after 24hr"), 1);
  // The sensor reads well again: nothing is taken back, the countdown runs on.
  setTemp(40);
  runs(5);
  EXPECT_EQ(EnvMon.sensorFailed, 1);
  EXPECT_EQ(EnvMon.cutCountdownMs, kSensorCutDelayMs - 5 * kEnvMonPeriodMs);
  EXPECT_EQ(takeSent(false), Texts{});
  // Shortened by hand, as the full delay would take 86,400 runs. From 2000 ms the first run leaves
  // 1000 and the second reaches the cut.
  EnvMon.cutCountdownMs = 2000;
  run();
  EXPECT_FALSE(gwSimBoard().boardOff());
  run();
  EXPECT_TRUE(gwSimBoard().boardOff());
}

TEST_F(EnvMonRuns, AfterASensorFailure) {
  // The count needs six critical runs without a break, so 5, then one at 74, then 5 more never
  // reach it. With a failed fan the cut is announced in the first run, even at 40 degrees, but the
  // power goes off three runs later, as with the other announced cuts.
  struct Case {
    const char* name;
    int fanFailed;
    std::vector<Step> steps;
  } cases[] = {
      {"six critical runs in a row cut", 0,
       {{80, 5, {}, 0, 0, false},
        {80, 1, {"45/1/1 CRITICAL TEMPERATURE", "45/4/1 Power CUT(Sensor Failure & Critical Temp)"}, 0, 1, false},
        {80, 2, {}, 0, 1, false},
        {80, 1, {}, 0, 1, true}}},
      {"a cooler run starts the count again", 0,
       {{80, 5, {}, 0, 0, false}, {74, 1, {}, 0, 0, false}, {80, 5, {}, 0, 0, false}}},
      {"a failed fan cuts at once", 1,
       {{40, 1, {"45/4/1 Power CUT(Temp Sensor & FAN Failure)"}, 0, 1, false},
        {40, 2, {}, 0, 1, false},
        {40, 1, {}, 0, 1, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetBoard();
    // One run on a ring of failed samples brings the monitor into the sensor-failed state; the
    // alarms it sends are dropped before the steps begin.
    monitorAt(kTempFailed, 1);
    ASSERT_EQ(EnvMon.sensorFailed, 1);
    takeSent();
    EnvMon.fanCheckCountdownMs = 1000000;  // keep the fan check out of it
    EnvMon.fanFailed = c.fanFailed;
    int i = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(i++);
      monitorAt(s.temp, s.n);
      EXPECT_EQ(takeSent(), s.sent);
      EXPECT_EQ(EnvMon.cutPending, s.cutPending);
      EXPECT_EQ(gwSimBoard().boardOff(), s.boardOff);
    }
  }
}

TEST_F(EnvMonRuns, MonitorOffFreezesTheCountdown) {
  setTemp(80);
  // Three runs fill the ring and the fourth announces the cut and loads the countdown.
  runs(4);
  ASSERT_EQ(EnvMon.cutPending, 1);
  ASSERT_EQ(EnvMon.cutCountdownMs, kCritCutDelayMs);
  run();
  EXPECT_EQ(EnvMon.cutCountdownMs, kCritCutDelayMs - 1000);
  EnvMonitorEnabled = 0;
  // Ten runs are far more than the two left on the countdown, so the power would go off here if
  // time still counted. After the monitor is enabled again, exactly those two runs remain.
  runs(10);
  EXPECT_EQ(EnvMon.cutCountdownMs, kCritCutDelayMs - 1000);
  EXPECT_FALSE(gwSimBoard().boardOff());
  EnvMonitorEnabled = 1;
  run();
  EXPECT_FALSE(gwSimBoard().boardOff());
  run();
  EXPECT_TRUE(gwSimBoard().boardOff());
}

// ---------------------------------------------------------------- fans

TEST_F(EnvMonRuns, FanWindowsAndTheirCounters) {
  // The window includes its ends: at high speed 70 x 50 = 3500 and 130 x 50 = 6500 pass, while 69
  // (3450) and 131 (6550) do not; at low speed 28 (1400) and 54 (2700) pass. One fan outside is
  // enough. The indication lights on the first bad check, the alarm needs three, and the row with
  // six runs shows that it is sent once.
  struct Case {
    const char* name;
    int mode;
    uint8_t counts[3];  // RPM / 50 of fans 1-1, 1-2, 2-1
    int runs;
    uint8_t ledFan;     // bit 0 of the alarm indication afterwards
    Texts sent;
  } cases[] = {
      {"high: 3500 and 6500 inside", FAN_MODE_HIGH, {70, 130, 80}, 3, 0, {}},
      {"high: 3450 outside, lit at once", FAN_MODE_HIGH, {69, 80, 80}, 1, 1, {}},
      {"high: 6550 outside, alarm on the third", FAN_MODE_HIGH, {80, 80, 131}, 3, 1, {"45/0/1 FAN ERROR"}},
      {"two bad checks raise nothing", FAN_MODE_HIGH, {0, 80, 80}, 2, 1, {}},
      {"low: 1400 and 2700 inside", FAN_MODE_LOW, {28, 54, 40}, 3, 0, {}},
      {"low: high speed is outside", FAN_MODE_LOW, {80, 80, 80}, 6, 1, {"45/0/1 FAN ERROR"}},
      {"another mode checks nothing", 7, {0, 0, 0}, 3, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state has no fan check pause running, so the first EnvMonitor call already checks
    // the fans.
    EnvMon = TolvEnvMonState{};
    AlarmLedFanOff();
    FanMode = c.mode;
    // Maps i = 0, 1, 2 to (controller, input) = (0,0), (0,1), (1,0), which are fans 1-1, 1-2 and
    // 2-1.
    for (int i = 0; i < 3; i++) fanCount(i == 2 ? 1 : 0, i == 1 ? 1 : 0, c.counts[i]);
    SendRecorder::sent.clear();
    for (int i = 0; i < c.runs; i++) EnvMonitor(kEnvMonPeriodMs);
    EXPECT_EQ(AlarmLedShadow & 0x01, c.ledFan);
    EXPECT_EQ(takeSent(false), c.sent);
  }
}

TEST_F(EnvMonRuns, FanAlarmEndsAfterThreeGoodChecksAndReadFailuresCountAsZero) {
  FanMode = FAN_MODE_HIGH;
  // A fan that can't be read counts as 0 RPM, which is outside the window, so a silent controller
  // ends in the same alarm as a stopped fan.
  i2c().fan[1].fail = 1;
  for (int i = 0; i < 3; i++) EnvMonitor(kEnvMonPeriodMs);
  EXPECT_EQ(takeSent(), Texts{"45/0/1 FAN ERROR"});
  EXPECT_EQ(EnvMon.fanFailed, 1);
  EXPECT_EQ(logCount("FAN2-1 RPM Read Error. Check the i2c BUS"), 3);
  EXPECT_EQ(logCount("i2c Device Read Error."), 3);
  i2c().fan[1].fail = 0;
  EnvMonitor(kEnvMonPeriodMs);
  EXPECT_EQ(AlarmLedShadow & 0x01, 0) << "a good check darkens the indication at once";
  // This is the second good check: the indication is already dark, but the end of the alarm is not
  // sent before the third.
  EnvMonitor(kEnvMonPeriodMs);
  EXPECT_EQ(takeSent(false), Texts{});
  EnvMonitor(kEnvMonPeriodMs);
  EXPECT_EQ(takeSent(false), Texts{"45/0/0 FAN ERROR END"});
  EXPECT_EQ(EnvMon.fanFailed, 0);
}

TEST_F(EnvMonRuns, CabinetStatusEveryFiveSecondsAfterTheFanPause) {
  FanInit();
  ASSERT_EQ(EnvMon.fanCheckCountdownMs, kFanCheckPauseMs);
  takeSent();
  // 100 counts are 5000 RPM for fan 1-2; the other two keep the simulated 80 counts of high speed,
  // 4000 RPM.
  fanCount(0, 1, 100);
  setTemp(33);
  std::vector<int> statusAt;
  for (int i = 1; i <= 15; i++) {
    run();
    // The recorder is emptied in every run, so that a status can be tied to the run that sent it.
    // Checks start in run 5, so the fifth falls in run 9 and the tenth in run 14.
    for (const std::string& s : takeSent())
      if (s.rfind("49 ", 0) == 0) statusAt.push_back(i);
  }
  // Runs 1-4 skip the fan check and the status; the fifth checks and the
  // status follows every five checks.
  EXPECT_EQ(statusAt, (std::vector<int>{9, 14}));
  // Run 15 was the first check after the last status; this call and the three that follow are
  // checks two to five, so exactly one more status is due.
  EnvMonitor(kEnvMonPeriodMs);
  for (int i = 0; i < 3; i++) EnvMonitor(kEnvMonPeriodMs);
  auto sent = takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "49 33 4000 5000 4000");
}

TEST_F(EnvMonRuns, FanStartUp) {
  struct Case {
    const char* name;
    uint8_t fail1, fail2, muxFail;
    int fanFailed;
    Texts sent;
    const char* logged;
  } cases[] = {
      {"both answer", 0, 0, 0, 0, {}, nullptr},
      {"controller 2 silent", 0, 1, 0, 1, {"45/0/1 FAN ERROR", "45/0/1 FAN ERROR"}, "FAN Default Config Setting Error"},
      {"no multiplexer", 0, 0, 1, 1, {"45/0/1 FAN ERROR", "45/0/1 FAN ERROR"}, "FAN Default Speed Setting Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetBoard();
    // Sets bits that the default configuration has to clear, so that the result shows which bits
    // are replaced and which are kept.
    i2c().fan[0].regs[4] = 0x0A;
    i2c().fan[0].fail = c.fail1;
    i2c().fan[1].fail = c.fail2;
    i2c().muxFail = c.muxFail;
    FanMode = FAN_MODE_LOW;
    FanInit();
    EXPECT_EQ(EnvMon.fanFailed, c.fanFailed);
    EXPECT_EQ(FanMode, FAN_MODE_HIGH);
    EXPECT_EQ(EnvMon.fanCheckCountdownMs, kFanCheckPauseMs);
    EXPECT_EQ(AlarmLedShadow & 0x01, c.fanFailed);
    EXPECT_EQ(takeSent(), c.sent);
    if (c.logged) {
      EXPECT_GE(logCount(c.logged), 1);
    }
    if (!c.fanFailed) {
      // Bits 1 to 4 are replaced and the others kept: 0x0A & 0xE1 is 0x00, and with 0x14 added the
      // register reads 0x14.
      EXPECT_EQ(i2c().fan[0].regs[4], (0x0A & 0xE1) | 0x14);
      EXPECT_EQ(i2c().fan[1].regs[6], kFanSpeedHighValue);
    } else {
      // Three attempts 100 ms apart for each step that failed.
      int pauses = 0;
      // Counts just the 100 ms pauses between attempts, not the short device waits. Two steps
      // fail, configuration and speed, and three attempts have two pauses between them: 2 x 2 = 4.
      for (uint32_t us : sleep.clock.sleeps()) pauses += us == 100000;
      EXPECT_EQ(pauses, 4);
    }
  }
}

TEST_F(EnvMonRuns, FanRegisterFunctions) {
  i2c().fan[1].regs[4] = 0x21;
  i2c().fan[1].regs[5] = 0x5A;
  EXPECT_EQ(FanConfigReset(1), 0);
  EXPECT_EQ(i2c().fan[1].regs[4], 0x21) << "the reset bit is written, then the value back";
  uint8_t v = 0;
  EXPECT_EQ(FanReadReg5(1, &v), 0);
  EXPECT_EQ(v, 0x5A);
  EXPECT_EQ(FanSpeedLow(0), 0);
  EXPECT_EQ(i2c().fan[0].regs[6], kFanSpeedLowValue);
  uint32_t rpm = 0;
  EXPECT_EQ(FanRpmRead(0, 0, &rpm), 0);
  // FanSpeedLow was called just before, and the simulated fan turns at 40 counts at low speed.
  EXPECT_EQ(rpm, 40u * kFanRpmPerCount);
  // Inputs 0 and 1 and controllers 0 and 1 exist; an index beyond them is answered with -1.
  EXPECT_EQ(FanRpmRead(0, 2, &rpm), -1);
  EXPECT_EQ(FanRpmRead(2, 0, &rpm), -1);
  EXPECT_EQ(FanSpeedHigh(2), -1);
  EXPECT_EQ(FanDefaultConfig(2), -1);
  EXPECT_EQ(PowerCtlReset(), 0);
  EXPECT_EQ(i2c().power[0x12], 0xFF);
  i2c().fan[0].fail = 1;
  EXPECT_EQ(FanSpeedHigh(0), -1);
  EXPECT_EQ(logCount("FAN Speed Setting Error."), 3);
}

// ---------------------------------------------------------------- test-mode file

TEST_F(EnvMonRuns, PlovexKeysReplaceTheDevices) {
  writePlovex(
      "[POWER]\nPOWER1_EXIST 1\nPOWER1_VALUE 1\nPOWER2_EXIST 0\nPOWER2_VALUE 1\n"
      "[TEMP]\nSENSOR_VALID 1\nSENSOR_VALUE 300\n"
      "[FAN]\nFAN1_VALID 1\nFAN1_VALUE 336\nFAN2_VALID 1\nFAN2_VALUE 70\nFAN3_VALID 0\nFAN3_VALUE 80\n");
  // The mode is decided here from the file as it stands, so the file has to be written before this
  // call.
  PlovexModeInit();
  ASSERT_EQ(PlovexMode, 1);
  setSupply(0x00);  // the register is not used by the monitor in test mode
  for (int i = 0; i < 3; i++) PowerMonitor(kEnvMonPeriodMs);
  EXPECT_EQ(SupplyState[0], SUPPLY_GOOD);
  // POWER2_EXIST 0 wins over POWER2_VALUE 1: an absent supply is not judged by its value.
  EXPECT_EQ(SupplyState[1], SUPPLY_NOT_EXIST);
  PowerAlarmLedUpdate();
  EXPECT_EQ(AlarmLedShadow & 0x0C, 0x0C) << "the indication reads the real register";
  TempSample(1000);
  EXPECT_EQ(EnvMon.sample[0], 44) << "the low byte of 300";
  uint32_t rpm = 0;
  EXPECT_EQ(FanRpmRead(0, 0, &rpm), 0);
  // Like the temperature, the count keeps just its low byte: 336 - 256 = 80.
  EXPECT_EQ(rpm, 80u * 50);
  EXPECT_EQ(FanRpmRead(0, 1, &rpm), 0);
  EXPECT_EQ(rpm, 70u * 50);
  EXPECT_EQ(FanRpmRead(1, 0, &rpm), -1) << "FAN3_VALID is not 1";
  EXPECT_EQ(FanRpmRead(1, 1, &rpm), -1);
  EXPECT_EQ(FanSpeedLow(0), 0);
  EXPECT_EQ(FanRpmRead(0, 1, &rpm), 0);
  // The file said 70 for this fan. In test mode FanSpeedLow writes the count of low speed, 40,
  // into the file, and the next read finds it there.
  EXPECT_EQ(rpm, 40u * 50);
  EXPECT_EQ(FanSpeedHigh(1), 0);
  int v = 0;
  // Read straight from the file, because FAN3_VALID 0 makes FanRpmRead refuse this fan whatever
  // its value is.
  EXPECT_EQ(uCfgGetInt(plovex().c_str(), "FAN", "FAN3_VALUE", &v, " \t"), 1);
  EXPECT_EQ(v, 80);
  EXPECT_EQ(i2c().transfers, 0u) << "no device is touched in test mode";
  // Missing keys: an absent supply, a failed sensor, a failed speed write.
  writePlovex("[POWER]\nPOWER1_EXIST 1\n[TEMP]\nSENSOR_VALID 1\n");
  TempSample(1000);
  EXPECT_EQ(EnvMon.sample[1], kTempFailed);
  // The file has no [FAN] section now, so there is no key for the speed write to change.
  EXPECT_EQ(FanSpeedHigh(0), -1);
}

TEST_F(EnvMonRuns, PlovexFileIsTakenOnlyWhenTrusted) {
  const std::string good = "[TEMP]\nSENSOR_VALID 1\nSENSOR_VALUE 55\n";
  struct Case {
    const char* name;
    void (*make)(EnvMonRuns* t, const std::string& text);
    int mode;
  } cases[] = {
      {"regular file of the own user", [](EnvMonRuns* t, const std::string& s) { t->writePlovex(s); }, 1},
      {"no file", [](EnvMonRuns*, const std::string&) {}, 0},
      {"a symbolic link",
       [](EnvMonRuns* t, const std::string& s) {
         gwtest::writeFile(t->dir.file("real.ini"), s);
         ::chmod(t->dir.file("real.ini").c_str(), 0644);
         // The link's target has a sound owner, mode and content, so being a link is the one
         // ground for refusing it.
         ASSERT_EQ(::symlink(t->dir.file("real.ini").c_str(), t->plovex().c_str()), 0);
       },
       0},
      {"another owner",
       [](EnvMonRuns* t, const std::string& s) {
         t->writePlovex(s);
         // Giving a file away takes root; any other user keeps the file, and the loop below passes
         // over this case.
         uid_t other = geteuid() == 0 ? 65534 : geteuid();
         ASSERT_EQ(::chown(t->plovex().c_str(), other, static_cast<gid_t>(-1)), 0);
       },
       -1},  // -1: refused when the test can give the file away (root), else not run
      {"group-writable", [](EnvMonRuns* t, const std::string& s) { t->writePlovex(s, 0664); }, 0},
      {"writable by others", [](EnvMonRuns* t, const std::string& s) { t->writePlovex(s, 0646); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode < 0 && geteuid() != 0) continue;
    // Removes the test-mode file and turns the mode off. Where the case left a link, just the link
    // goes, so its target real.ini is unlinked separately.
    resetBoard();
    ::unlink(dir.file("real.ini").c_str());
    c.make(this, good);
    // The log is shared by all the cases, so each one is judged by how many lines it adds.
    int before = logCount("/tmp/PLOVEX.ini not used");
    PlovexModeInit();
    EXPECT_EQ(PlovexMode, c.mode < 0 ? 0 : c.mode);
    // A missing file is the normal state and is not logged; a file that is present but refused
    // adds one line.
    bool refused = c.mode != 1 && std::string(c.name) != "no file";
    EXPECT_EQ(logCount("/tmp/PLOVEX.ini not used") - before, refused ? 1 : 0);
  }
}

TEST_F(EnvMonRuns, PlovexFileSwappedAfterStartUpReadsAsMissingKeys) {
  writePlovex("[TEMP]\nSENSOR_VALID 1\nSENSOR_VALUE 55\n");
  PlovexModeInit();
  ASSERT_EQ(PlovexMode, 1);
  TempSample(1000);
  EXPECT_EQ(EnvMon.sample[0], 55);
  // Another user's link now stands in its place, pointing at a file that says 20.
  gwtest::writeFile(dir.file("other.ini"), "[TEMP]\nSENSOR_VALID 1\nSENSOR_VALUE 20\n");
  ::chmod(dir.file("other.ini").c_str(), 0644);
  ::unlink(plovex().c_str());
  ASSERT_EQ(::symlink(dir.file("other.ini").c_str(), plovex().c_str()), 0);
  // Three reads through the link fill places 1, 2 and 0 of the ring. They count as failed, and the
  // 20 in the linked file is never taken: the file is checked on every read and not just at
  // start-up.
  for (int i = 0; i < 3; i++) TempSample(1000);
  EXPECT_EQ(EnvMon.sample[1], kTempFailed);
  EXPECT_EQ(EnvMon.sample[2], kTempFailed);
  EXPECT_EQ(logCount("/tmp/PLOVEX.ini not used"), 1) << "one line for the refused file";
  // Group-writable now: refused as well; a sound file again is used again.
  writePlovex("[TEMP]\nSENSOR_VALID 1\nSENSOR_VALUE 57\n", 0620);
  TempSample(1000);
  EXPECT_EQ(EnvMon.sample[1], kTempFailed);
  writePlovex("[TEMP]\nSENSOR_VALID 1\nSENSOR_VALUE 57\n");
  TempSample(1000);
  // The next places in turn were 1 for the refused group-writable file and 2 for the sound one,
  // which is used without another PlovexModeInit.
  EXPECT_EQ(EnvMon.sample[2], 57);
}

// ---------------------------------------------------------------- reference clock

TEST_F(EnvMonRuns, ReferenceClockThroughTheDispatcher) {
  struct {
    uint8_t index;
    uint32_t ctl;
  } cases[] = {{0, 0x0E}, {3, 0x00}, {0x12, 0x00}};
  for (const auto& c : cases) {
    Bytes m = tolvtest::lineMsg(TFI_RX_SET_REF_CLK, 0, 12, c.index);
    // Goes in as raw message bytes, so the dispatcher's choice of handler and the position of the
    // index in the message are tested too.
    cb_rqTOLVMsg(m.data(), static_cast<uint32_t>(m.size()));
    EXPECT_EQ(gwSimBoard().peek(kRefClkCtlReg), c.ctl) << int(c.index);
    // The source register takes the index unchanged, even 0x12, while the control register differs
    // just between index 0 (0x0E) and the other two (0x00).
    EXPECT_EQ(gwSimBoard().peek(kRefClkSrcReg), c.index);
  }
  EXPECT_EQ(logCount("Ref Clk Set. Index:3"), 1);
  EXPECT_EQ(takeSent(), Texts{}) << "no reply";
}

}  // namespace
