// Temperature supervision: the sample (test mode and the simulated sensor),
// the average of a cycle, the alarm machine of the check, and the report and
// alarms as the fake AKESTO receives them in the relay.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include "QuorbBlocks.h"
#include "board/HwI2c.h"
#include "messaging/CmUtil.h"
#include "platform/GwI2cBus.h"
#include "platform/GwSimBoard.h"
#include "platform/GwSleep.h"
#include "program/IpcMsg.h"
#include "quorb/Quorb.h"
#include "quorb/QuorbState.h"
#include "quorb/QuorbTemp.h"
#include "transport/SkPTm.h"

namespace {

using quorbtest::FakeBlock;
using quorbtest::entOf;
using quorbtest::hexOf;

class QuorbTemp : public quorbtest::QuorbRoot {
 protected:
  // The base fixture comes first because at() and root are needed by the steps after it. The g_
  // variables belong to the process, not to the fixture, so each test sets them anew: an empty
  // averaging cycle, the normal alarm state, test mode off, and an NPU board at position 0, whose
  // address in the messages is 0x0B80.
  void SetUp() override {
    QuorbRoot::SetUp();
    ASSERT_EQ(::mkdir(at("/GW/run").c_str(), 0755), 0);
    quorbtest::loadQuorbMap(root);
    ASSERT_TRUE(gwSimBoard().attachTo(at("/board")));
    HwI2cSetTexts(HwI2cTexts::Quorb);
    tempSensorInfoDefaults(&g_TempSensorInfo);
    g_TempRing[0] = g_TempRing[1] = g_TempRing[2] = 0;
    g_TempRingIdx = 0;
    g_TempState = 0;
    g_PlovexEnabled = 0;
    g_MySystemType = SYS_TYPE_NPU;
    g_MyLinkType = LINK_NPU;
    g_MyPosition = 0;
    kesto = new FakeBlock(QUORB_BLK_AKESTO, entOf(quorbtest::kBlkKesto));
  }
  // The fake block goes before the base fixture is torn down, and the log texts chosen in SetUp
  // are switched back, since that choice also outlives the test.
  void TearDown() override {
    delete kesto;
    HwI2cSetTexts(HwI2cTexts::Tolv);
    gwSimBoard().attachTo("");
    QuorbRoot::TearDown();
  }
  GwSimI2c& dev() { return gwSimBoard().state()->i2c; }
  // Besides writing the file this turns test mode on, and it stays on until the next SetUp; a test
  // that wants the simulated sensor must not call it first.
  void plovex(const std::string& text, mode_t mode = 0600) {
    gwtest::writeFile(at("/tmp/PLOVEX.ini"), text);
    ::chmod(at("/tmp/PLOVEX.ini").c_str(), mode);
    g_PlovexEnabled = 1;
  }
  // The next message to CFGB: the board message itself; the relay head is
  // checked on the way.
  std::string nextToCfgb() {
    uint32_t id = 0;
    std::string body;
    // Each call takes one message off the fake block, so a test has to call this in the order of
    // sending: an alarm comes before the report of the same check. The words returned for a
    // missing or short message match no expected bytes, so the caller's comparison fails instead
    // of reading past the end.
    if (!kesto->next(&id, &body)) return "none";
    EXPECT_EQ(id, IPCS_rqMsgRelay);
    if (body.size() < kKestoMsgHeadLen) return "short";
    KestoMsgHead h;
    std::memcpy(&h, body.data(), sizeof(h));
    EXPECT_EQ(h.src, SWC_myEntId);
    // The connection is AKESTO's, but the header names the gateway's CFGB as the destination:
    // AKESTO only passes the message on.
    EXPECT_EQ(h.dst, entOf(quorbtest::kBlkGwCfgb));
    EXPECT_EQ(h.msg_id, OAMS_nfTfiMsg);
    EXPECT_EQ(h.seq, 0u);
    EXPECT_EQ(h.link_num, 0u);
    EXPECT_EQ(h.len, body.size() - kKestoMsgHeadLen);
    return body.substr(kKestoMsgHeadLen);
  }

  // Records the waits the code under test asks for, as a list that tests compare entry by entry; a
  // loop that checks them per row has to clear it first.
  GwVirtualSleepScope sleep;
  FakeBlock* kesto = nullptr;
};

TEST_F(QuorbTemp, TestModeSampleIsTheSignedLowByte) {
  struct {
    const char* ini;
    int rc;
    // The value is cut to its low byte and read as signed: 300 is 256 + 44 and gives 44, 200 gives
    // 200 - 256 = -56, and 128 is the first to turn negative, at -128. In rows with rc -1 this
    // column is not compared.
    int sample;
    // In these lines rtn tells whether the key was found: rtn=1, valid=0 is a key that says 0,
    // while rtn=0 is a key that is missing or stands under another section, as in the [IPC] row.
    const char* line;
  } cases[] = {
      {"[TEMP]\nSENSOR_VALID 1\nSENSOR_VALUE 300\n", 0, 44, ""},
      {"[TEMP]\nSENSOR_VALID\t1\nSENSOR_VALUE\t200\n", 0, -56, ""},
      {"[TEMP]\nSENSOR_VALID 1\nSENSOR_VALUE -20\n", 0, -20, ""},
      {"[TEMP]\nSENSOR_VALID 1\nSENSOR_VALUE 127\n", 0, 127, ""},
      {"[TEMP]\nSENSOR_VALID 1\nSENSOR_VALUE 128\n", 0, -128, ""},
      {"[TEMP]\nSENSOR_VALID 0\nSENSOR_VALUE 30\n", -1, 0, "[ReadTemperature] PLOVEX::SENSOR_VALID - rtn=1, valid=0"},
      {"[TEMP]\nSENSOR_VALUE 30\n", -1, 0, "[ReadTemperature] PLOVEX::SENSOR_VALID - rtn=0, valid=0"},
      {"[TEMP]\nSENSOR_VALID 1\n", -1, 0, "[ReadTemperature] PLOVEX::SENSOR_VALUE - rtn=0, value=0"},
      {"[IPC]\nSENSOR_VALID 1\nSENSOR_VALUE 30\n", -1, 0, "PLOVEX::SENSOR_VALID - rtn=0"},
  };
  dev().temperature = 99;  // the sensor is not read in test mode
  for (const auto& c : cases) {
    plovex(c.ini);
    clearLog();
    int16_t t = 12345;
    EXPECT_EQ(ReadTemperature(&t), c.rc) << c.ini;
    if (c.rc == 0) {
      EXPECT_EQ(t, c.sample) << c.ini;
    }
    EXPECT_NE(logText().find(c.line), std::string::npos) << c.ini << logText();
  }
  // A sensor read leaves two waits behind, so an empty list shows that no row went to the bus, not
  // even after a refused file.
  EXPECT_TRUE(sleep.clock.sleeps().empty());

  // A file others may write is not used.
  plovex("[TEMP]\nSENSOR_VALID 1\nSENSOR_VALUE 30\n", 0666);
  // The same content would give 30 with mode 0600, so the refusal here can come only from the
  // mode.
  int16_t t = 0;
  EXPECT_EQ(ReadTemperature(&t), -1);
  EXPECT_NE(logText().find("/tmp/PLOVEX.ini not used"), std::string::npos) << logText();
}

// The test-mode values come from the file that passed the trusted-file
// test: one that others may write, put in its place right after the test,
// is not what is read.
std::string gSwapIn;  // the file renamed over /tmp/PLOVEX.ini, once
// The hook takes no arguments, so the path of the file to move in is handed over through gSwapIn.
void swapPlovex() {
  if (gSwapIn.empty()) return;
  std::string from = gSwapIn;
  // Emptied before the rename, so that a further call returns at once instead of moving a file
  // that is already gone. The test also reads the empty string as the sign that the hook ran.
  gSwapIn.clear();
  std::string to = from.substr(0, from.rfind('/')) + "/PLOVEX.ini";
  ::rename(from.c_str(), to.c_str());
}

TEST_F(QuorbTemp, TestModeReadsTheFileThatPassedTheTest) {
  // The two files differ in SENSOR_VALID so that the result tells which one was read: the first
  // gives -1 with valid=0, the one moved in would give 0 and a sample of 99.
  plovex("[TEMP]\nSENSOR_VALID 0\nSENSOR_VALUE 30\n");
  gwtest::writeFile(at("/tmp/PLOVEX.planted"), "[TEMP]\nSENSOR_VALID 1\nSENSOR_VALUE 99\n");
  ::chmod(at("/tmp/PLOVEX.planted").c_str(), 0666);
  gSwapIn = at("/tmp/PLOVEX.planted");
  quorbSetPlovexCheckedHook(swapPlovex);
  clearLog();
  int16_t t = 12345;
  EXPECT_EQ(ReadTemperature(&t), -1);
  quorbSetPlovexCheckedHook(nullptr);
  EXPECT_TRUE(gSwapIn.empty());  // the swap happened
  EXPECT_EQ(gwtest::readFile(at("/tmp/PLOVEX.ini")), "[TEMP]\nSENSOR_VALID 1\nSENSOR_VALUE 99\n");
  EXPECT_NE(logText().find("[ReadTemperature] PLOVEX::SENSOR_VALID - rtn=1, valid=0"), std::string::npos)
      << logText();
  // The reader stops at SENSOR_VALID 0 and never gets to the value, so there is no line about it
  // and the caller's variable keeps its 12345.
  EXPECT_EQ(logText().find("PLOVEX::SENSOR_VALUE"), std::string::npos) << logText();
  EXPECT_EQ(t, 12345);
}

TEST_F(QuorbTemp, SensorIsReadOnItsOwnBranchWithTheWaits) {
  for (int v : {44, -56, -20, 0, 127, -128}) {
    // The mux starts on a fan branch, so a read that relied on the branch it found would fail
    // here; the sensor's branch must be selected on each read.
    dev().mux = kHwI2cBranchFan1;  // left by the other program
    dev().temperature = static_cast<int8_t>(v);
    sleep.clock.clear();
    int16_t t = 0;
    ASSERT_EQ(ReadTemperature(&t), 0) << v;
    EXPECT_EQ(t, v);
    EXPECT_EQ(dev().mux, kHwI2cBranchSensor);
    // One good read makes exactly two waits of 10. A read that fails at the sensor makes only the
    // first, which the retry test below counts on.
    EXPECT_EQ(sleep.clock.sleeps(), (std::vector<uint32_t>{10, 10}));
  }
  struct {
    const char* what;
    // A pointer to member names the failure switch of the simulated bus, so one loop can set and
    // clear a different switch for each row. A bus that cannot be opened is logged with the same
    // line as a mux that fails.
    uint8_t GwSimI2c::*sw;
    const char* line;
  } fails[] = {
      {"mux", &GwSimI2c::muxFail, "i2c Mux Select Error(Temp)"},
      {"sensor", &GwSimI2c::sensorFail, "i2c Device Point Select Error."},
      {"bus", &GwSimI2c::openFail, "i2c Mux Select Error(Temp)"},
  };
  for (const auto& f : fails) {
    clearLog();
    dev().*f.sw = 1;
    int16_t t = 7;
    EXPECT_EQ(ReadTemperature(&t), -1) << f.what;
    EXPECT_EQ(t, 7);
    EXPECT_NE(logText().find(f.line), std::string::npos) << f.what << logText();
    // Cleared before the next row, or an earlier failure would hide the one that row is about.
    dev().*f.sw = 0;
  }
}

TEST_F(QuorbTemp, BranchIsSelectedUnderTheBusLock) {
  // Another process holds the lock, and switches to a fan branch just
  // before it lets go: the sample must still come from the sensor.
  dev().temperature = 33;
  // ready tells the parent that the child holds the lock, go lets the child carry on. Without the
  // first the parent might take the lock before the child and the test would prove nothing.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    {
      // The inner block ends the lock's lifetime before _exit, which runs no destructors.
      GwI2cLock lock;
      char c = lock.held() ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(go[0], &c, 1);
      ::usleep(100000);
      // The pause before this gives the parent time to reach the lock and wait there. If the
      // parent selected its branch before taking the lock, this call would undo the selection and
      // the sample would not come from the sensor.
      HwI2cMuxSelect(kHwI2cBranchFan2);
    }
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  (void)!::write(go[1], "g", 1);
  int16_t t = 0;
  EXPECT_EQ(ReadTemperature(&t), 0);
  EXPECT_EQ(t, 33);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  // The sensor's branch is the last one set, so the parent selected it after the child had
  // switched to the fan and let go.
  EXPECT_EQ(dev().mux, kHwI2cBranchSensor);
}

TEST_F(QuorbTemp, AverageOfACycle) {
  struct Step {
    int sample;
    int rc;
    int out;
  };
  // The first two samples of a cycle pass through as they are, even -30 and 101, which are out of
  // range; the third call judges all three and returns their mean. 30, 80, 40 have a spread of 50,
  // just allowed, and give 150 / 3 = 50. Integer division drops the fraction toward zero: -4 / 3
  // is -1 and -2 / 3 is 0. The row 50, 101, 60 also has a spread of 51, yet must be logged as out
  // of range.
  struct {
    const char* name;
    std::vector<Step> steps;
    const char* line;
  } cases[] = {
      {"averaged", {{70, 0, 70}, {71, 0, 71}, {72, 0, 71}}, ""},
      {"spread 60", {{30, 0, 30}, {31, 0, 31}, {90, -1, 0}}, "[iGetAverageTemperature] Temperature Threshold Over"},
      {"spread 50 allowed", {{30, 0, 30}, {80, 0, 80}, {40, 0, 50}}, ""},
      {"below range", {{-30, 0, -30}, {20, 0, 20}, {20, -1, 0}}, "[iGetAverageTemperature] Temperature Not Valid"},
      {"above range", {{50, 0, 50}, {101, 0, 101}, {60, -1, 0}}, "[iGetAverageTemperature] Temperature Not Valid"},
      {"range ends", {{-20, 0, -20}, {30, 0, 30}, {0, 0, 3}}, ""},
      {"toward zero", {{-1, 0, -1}, {-1, 0, -1}, {0, 0, 0}}, ""},
      {"toward zero 2", {{-2, 0, -2}, {-2, 0, -2}, {0, 0, -1}}, ""},
  };
  g_TempSensorInfo.valid_max = 100;
  for (const auto& c : cases) {
    g_TempRingIdx = 0;
    clearLog();
    for (size_t i = 0; i < c.steps.size(); i++) {
      dev().temperature = static_cast<int8_t>(c.steps[i].sample);
      int16_t t = -999;
      EXPECT_EQ(iGetAverageTemperature(&t), c.steps[i].rc) << c.name << " " << i;
      if (c.steps[i].rc == 0) {
        EXPECT_EQ(t, c.steps[i].out) << c.name << " " << i;
      }
    }
    // The third call ends the cycle whether or not its samples were accepted, so a rejected cycle
    // does not spoil the next one.
    EXPECT_EQ(g_TempRingIdx, 0) << c.name;
    EXPECT_NE(logText().find(c.line), std::string::npos) << c.name;
  }
  // The ring holds the last cycle's samples.
  EXPECT_EQ(g_TempRing[0], -2);
  EXPECT_EQ(g_TempRing[2], 0);
  EXPECT_NE(logText().find("[iGetAverageTemperature] Temperature[2] = 0"), std::string::npos);
}

TEST_F(QuorbTemp, ThreeFailedReadsGiveNoSample) {
  // Starts in mid-cycle with a known value in the slot that is next, to show that a failed read
  // neither advances the index nor overwrites the slot.
  g_TempRingIdx = 1;
  g_TempRing[1] = 55;
  dev().sensorFail = 1;
  int16_t t = 77;
  EXPECT_EQ(iGetAverageTemperature(&t), -1);
  EXPECT_EQ(t, 77);
  EXPECT_EQ(g_TempRingIdx, 1);
  EXPECT_EQ(g_TempRing[1], 55);
  // Three attempts, each stopping after its first wait of 10, with a pause of 100000 between them
  // and none after the last.
  EXPECT_EQ(sleep.clock.sleeps(), (std::vector<uint32_t>{10, 100000, 10, 100000, 10}));
  EXPECT_EQ(gwtest::countOf(logText(), "i2c Device Point Select Error."), 3);
  EXPECT_NE(logText().find("[iGetAverageTemperature] Temperature Sensor Error"), std::string::npos);
}

// A board message to CFGB as hex, built from its bytes.
std::string reportHex(uint16_t addr, int16_t temp) {
  // Bytes 4 and 5 hold the whole length, high byte first: 0 and 20 here, 1 and 16 in the alarm,
  // which is 256 + 16 = 272. The temperature is made unsigned before the shift so that a negative
  // one splits cleanly: -56 is 0xFFC8 and gives ff, c8.
  std::string m(20, '\0');
  m[0] = '\x7e', m[1] = '\x80', m[2] = static_cast<char>(addr >> 8), m[3] = static_cast<char>(addr);
  m[5] = 20, m[8] = 0x20, m[9] = 0x24, m[10] = 1;
  m[12] = static_cast<char>(static_cast<uint16_t>(temp) >> 8), m[13] = static_cast<char>(temp);
  return hexOf(m);
}
std::string alarmHex(uint16_t addr, int type, int level, const std::string& text) {
  std::string m(272, '\0');
  m[0] = '\x7e', m[1] = '\x80', m[2] = static_cast<char>(addr >> 8), m[3] = static_cast<char>(addr);
  m[4] = 1, m[5] = 16, m[8] = 0x20, m[9] = 0x24, m[10] = 0, m[11] = static_cast<char>(type);
  m[12] = static_cast<char>(level);
  // Replaces as many zeros as the text is long, so the message stays 272 bytes and the rest of the
  // text field stays zero.
  m.replace(14, text.size(), text);
  return hexOf(m);
}

TEST_F(QuorbTemp, ReportAndAlarmBytesPerBoard) {
  struct {
    int sysType;
    int linkType;
    int position;
    // Neighbouring positions of one board type lie 0x40 apart: PRU positions 1, 2 and 4 give
    // 0x0900, 0x0940 and 0x09C0. A board without an address of its own still sends, with 0xFFFF.
    uint16_t addr;
  } boards[] = {
      {SYS_TYPE_NPU, LINK_NPU, 0, 0x0B80},  {SYS_TYPE_GWU, 0, 0, 0x0B80},    {SYS_TYPE_NPU_ALL, LINK_ALL, 0, 0x0B80},
      {SYS_TYPE_PRU1, 7, 1, 0x0900},        {SYS_TYPE_PRU2, 8, 2, 0x0940},   {SYS_TYPE_PRU1, 10, 4, 0x09C0},
      {SYS_TYPE_ECU, 1, 5, 0x0A40},         {SYS_TYPE_ECU, 2, 6, 0x0A80},    {SYS_TYPE_ECU, 5, 9, 0x0B40},
      {SYS_TYPE_VPU, 11, 1, 0x0CC0},        {SYS_TYPE_VPU2, 12, 1, 0xFFFF},  {SYS_TYPE_CMU, 200, -1, 0xFFFF},
  };
  for (const auto& b : boards) {
    g_MySystemType = b.sysType;
    g_MyLinkType = b.linkType;
    g_MyPosition = b.position;
    SCOPED_TRACE(b.sysType * 100 + b.position);
    EXPECT_EQ(CfgMsgReportTempValue(-56), 1);
    EXPECT_EQ(hexOf(nextToCfgb()), reportHex(b.addr, -56));
    EXPECT_EQ(CfgMsgAlarmTempSensor(1), 1);
    EXPECT_EQ(hexOf(nextToCfgb()), alarmHex(b.addr, 8, 1, "Temp Sensor Error"));
  }
  g_MySystemType = SYS_TYPE_NPU, g_MyLinkType = LINK_NPU, g_MyPosition = 0;
  struct {
    int level;
    // The level byte sent is not the argument: 2 asks for critical and sends 1, 1 asks for major
    // and sends 2. Other values, such as 7, count as recovery and send 0.
    int got;
    const char* text;
    const char* tfi;
  } warnings[] = {
      {2, 1, "High Temperature Critical Alarm", "[TFI] ALARM_HIGH_TEMP:CRITICAL!!!"},
      {1, 2, "High Temperature Major Alarm", "[TFI] ALARM_HIGH_TEMP:MAJOR"},
      {0, 0, "High Temperature Alarm Recovery", "[TFI] ALARM_HIGH_TEMP:NORMAL"},
      {7, 0, "High Temperature Alarm Recovery", "[TFI] ALARM_HIGH_TEMP:NORMAL"},
  };
  for (const auto& w : warnings) {
    clearLog();
    sleep.clock.clear();
    EXPECT_EQ(CfgMsgAlarmTempWarning(w.level), 1);
    EXPECT_EQ(hexOf(nextToCfgb()), alarmHex(0x0B80, 1, w.got, w.text)) << w.level;
    EXPECT_NE(logText().find(w.tfi), std::string::npos);
    EXPECT_NE(logText().find("[CfgMsgAlarmTempWarning] High Temperature Alarm (" + std::to_string(w.got) + ")"),
              std::string::npos);
    EXPECT_EQ(sleep.clock.sleeps(), (std::vector<uint32_t>{500}));
  }
  EXPECT_EQ(CfgMsgAlarmTempSensor(0), 1);
  EXPECT_EQ(hexOf(nextToCfgb()), alarmHex(0x0B80, 8, 0, "Temp Sensor Error Recovery"));
  EXPECT_NE(logText().find("[TFI] ALARM_SENSOR_ERR:off"), std::string::npos);
  // The report carries 16 bits, so 300 arrives whole as 0x012C, although a sample from the sensor
  // has only 8.
  EXPECT_EQ(CfgMsgReportTempValue(300), 1);
  EXPECT_EQ(hexOf(nextToCfgb()), reportHex(0x0B80, 300));
  EXPECT_NE(logText().find("[TFI] Board Temperature:300"), std::string::npos);
  EXPECT_NE(logText().find("[CfgMsgReportTempValue] Temperature Report (300)"), std::string::npos);

  // Without the IPC process's connection nothing is sent.
  CeConn* saved = BlkTable[QUORB_BLK_AKESTO].conn;
  // The pointer is only taken out of the table while the fake block keeps the connection; it goes
  // back below so that the fixture ends with the table as it found it.
  BlkTable[QUORB_BLK_AKESTO].conn = nullptr;
  clearLog();
  EXPECT_EQ(CfgMsgReportTempValue(20), 0);
  EXPECT_EQ(CfgMsgAlarmTempSensor(1), 0);
  EXPECT_NE(logText().find("[CfgMsgReportTempValue] Message Send Fail"), std::string::npos);
  EXPECT_NE(logText().find("[CfgMsgAlarmTempSensor] Message Send Fail"), std::string::npos);
  BlkTable[QUORB_BLK_AKESTO].conn = saved;
  EXPECT_TRUE(kesto->quiet());
}

TEST_F(QuorbTemp, AlarmMachineOfTheCheck) {
  struct {
    int state;
    int t;
    // With the default thresholds, 70 raises the major alarm (level 2) and sets state 1. That
    // state holds at 69 and 68 and ends only below 68, so a temperature wavering around 70 does
    // not repeat the alarm. From 75 the critical alarm (level 1) is sent in either state and
    // leaves the state alone, which is why 75 from state 0 stays at 0.
    int alarmLevel;  // level byte of the high-temperature alarm; -1 none
    int newState;
    const char* line;
  } cases[] = {
      {0, 75, 1, 0, "[cbCheckTemperature] Temperature Critical Detect. Power must be cut"},
      {0, 70, 2, 1, "[cbCheckTemperature] Temperature High Detect"},
      {0, 69, -1, 0, ""},
      {1, 69, -1, 1, ""},
      {1, 68, -1, 1, ""},
      {1, 67, 0, 0, "[cbCheckTemperature] Temerature Normal"},
      {1, 80, 1, 1, "[cbCheckTemperature] Temperature Critical Detect. Power must be cut"},
      {0, -20, -1, 0, ""},
  };
  SkPTmInfo info{};
  info.mTmID = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + "/" + std::to_string(c.t));
    g_TempRingIdx = 0;  // the first sample of a cycle passes through
    g_TempState = c.state;
    dev().temperature = static_cast<int8_t>(c.t);
    clearLog();
    EXPECT_EQ(cbCheckTemperature(&info), 1);
    // The alarm goes out before the report of the same check, so it must be taken first; rows with
    // -1 expect the report alone.
    if (c.alarmLevel >= 0) {
      std::string a = nextToCfgb();
      EXPECT_EQ(a.size(), 272u);
      if (a.size() == 272) {
        EXPECT_EQ(a[11], ALARM_HIGH_TEMP);
        EXPECT_EQ(a[12], c.alarmLevel);
      }
    }
    EXPECT_EQ(hexOf(nextToCfgb()), reportHex(0x0B80, static_cast<int16_t>(c.t)));
    EXPECT_TRUE(kesto->quiet(10));
    EXPECT_EQ(g_TempState, c.newState);
    EXPECT_NE(logText().find(c.line), std::string::npos) << logText();
    EXPECT_NE(logText().find("[cbCheckTemperature] skPTm->mTmID=7"), std::string::npos);
  }

  // A failing sensor: the sensor alarm, no report, the state kept.
  for (int state : {0, 1}) {
    g_TempState = state;
    dev().sensorFail = 1;
    clearLog();
    // The callback returns 1 on a failed read as well, and the power cut is only announced in the
    // log.
    EXPECT_EQ(cbCheckTemperature(&info), 1);
    EXPECT_EQ(hexOf(nextToCfgb()), alarmHex(0x0B80, 8, 1, "Temp Sensor Error"));
    EXPECT_TRUE(kesto->quiet(10));
    EXPECT_EQ(g_TempState, state);
    EXPECT_NE(logText().find("[cbCheckTemperature] Temperature Sensor Error. Power will be cut within 3sec"),
              std::string::npos);
    dev().sensorFail = 0;
  }
}

TEST_F(QuorbTemp, RelayedThresholdsAreTakenWholeAndKeepTheRing) {
  g_TempRing[0] = 50, g_TempRing[1] = 51, g_TempRingIdx = 2, g_TempState = 0;
  // Each value differs from its default, so a field left out of the copy would show. The last one
  // is not in the log line; only the byte comparison covers it.
  TempSensorInfo t{9, -40, 55, 60, 90, 120, 10, 0x1234};
  CeMsgBuf* buf = new CeMsgBuf();
  ASSERT_TRUE(ipcBuildRelay(buf, entOf(quorbtest::kBlkGwCfgb), SWC_myEntId, SWC_myEntId, OAMS_rsTempSensorInfo, &t,
                            sizeof(t)));
  CeMsg msg;
  // msg points into buf and holds no copy, so buf has to outlive both handler calls. The shorter
  // relay is built in the same buffer, and only the head is copied again.
  msg.head = buf->head;
  msg.body = buf->body;
  // Handed over on AKESTO's connection, since a relay from another entity is refused before its
  // payload is looked at.
  cb_rqIPCMsgRelay(&msg, nullptr, kesto->conn());
  EXPECT_EQ(std::memcmp(&g_TempSensorInfo, &t, sizeof(t)), 0);
  EXPECT_EQ(g_TempRingIdx, 2);
  EXPECT_EQ(g_TempRing[1], 51);
  EXPECT_NE(logText().find("[procTempSensorInfoMessage] Temperature Sensor Info - check_interval:9, valid_min:-40, "
                           "normal_value:55, high_value:60, crit_value:90, valid_max:120, valid_threshold:10"),
            std::string::npos);
  EXPECT_NE(logText().find("[setTemperatureTimer] no temperature check armed"), std::string::npos);

  // A short payload changes nothing.
  TempSensorInfo before = g_TempSensorInfo;
  ASSERT_TRUE(ipcBuildRelay(buf, entOf(quorbtest::kBlkGwCfgb), SWC_myEntId, SWC_myEntId, OAMS_rsTempSensorInfo, &t, 15));
  msg.head = buf->head;
  cb_rqIPCMsgRelay(&msg, nullptr, kesto->conn());
  EXPECT_EQ(std::memcmp(&g_TempSensorInfo, &before, sizeof(t)), 0);
  delete buf;
  // msg lives on to the end of the test, so it must not keep its pointer into the deleted buffer.
  msg.body = nullptr;

  // The new high threshold raises the major alarm at the next check, made
  // of the third sample of the kept cycle.
  dev().temperature = 65;
  // The index is still 2, so 65 becomes the third sample: (65 + 64 + 65) / 3 is 194 / 3, cut to
  // 64. That is above the new high threshold of 60 but below the default 70, so the alarm proves
  // that the relayed value is in use.
  g_TempRing[0] = 65, g_TempRing[1] = 64;
  SkPTmInfo info{};
  EXPECT_EQ(cbCheckTemperature(&info), 1);
  std::string a = nextToCfgb();
  ASSERT_EQ(a.size(), 272u);
  EXPECT_EQ(a[12], 2);
  EXPECT_EQ(g_TempState, 1);
  EXPECT_EQ(hexOf(nextToCfgb()), reportHex(0x0B80, 64));

  // A further start-up notification puts the defaults back; the timer set
  // already open is kept (a stand-in pointer here: nothing is armed on it).
  SkPTmEntity* savedSet = g_pTmEntity;
  g_pTmEntity = reinterpret_cast<SkPTmEntity*>(&info);
  cb_nfStartup(nullptr, nullptr, nullptr);
  g_pTmEntity = savedSet;
  TempSensorInfo defaults{1, -20, 68, 70, 75, 100, 50, 0};
  EXPECT_EQ(std::memcmp(&g_TempSensorInfo, &defaults, sizeof(defaults)), 0);
  // The start-up notification resets the thresholds but not the alarm state, which stays at 1 from
  // the check above.
  EXPECT_EQ(g_TempState, 1);
  EXPECT_NE(logText().find("[setTimer] no USB check armed"), std::string::npos);
}

// A block that sends bad or refused messages by the thousand cannot fill
// the log, and a second, different fault of its connection is not hidden:
// per handler, a refused message of a connection has its line and the next
// different one (other) its own; a flood of it then gives the connection's
// burst of lines, the later ones only counted on the connection (their
// count logged when it ends), and nothing is taken.
TEST_F(QuorbTemp, RefusalsOfOneConnectionGiveABurstThenACount) {
  const uint32_t kestoEnt = entOf(quorbtest::kBlkKesto), cfgbEnt = entOf(quorbtest::kBlkCfgb);
  const uint32_t pmbEnt = entOf(quorbtest::kBlkPmb);
  const uint32_t savedCfgb = BlkTable[QUORB_BLK_ACFGB].info.entId;
  // The handlers tell the configuration block by the entity in this table, so it is set to the one
  // the cfgbEnt rows send from and put back at the end.
  BlkTable[QUORB_BLK_ACFGB].info.entId = cfgbEnt;
  const TempSensorInfo t{9, -40, 55, 60, 90, 120, 10, 0x1234};
  // Full length, so that in the sender rows only the sender can be the reason for the refusal.
  const std::string backup(sizeof(GwBackupRequest), '\0');
  // A relay of len payload bytes from src, carried as msgId.
  auto relay = [](uint32_t src, uint32_t msgId, const void* payload, int len) {
    CeMsgBuf buf;
    EXPECT_TRUE(ipcBuildRelay(&buf, src, SWC_myEntId, SWC_myEntId, msgId, payload, len));
    return std::string(buf.body, buf.head.bodyLen);
  };
  // A message of that id and body.
  struct Msg {
    CeMsg m;
    Msg(uint32_t id, const std::string& body) {
      m.head.msgId = id;
      m.head.bodyLen = static_cast<uint32_t>(body.size());
      // One zero byte more than the body, not counted in bodyLen.
      m.body = new char[body.size() + 1]();
      std::memcpy(m.body, body.data(), body.size());
    }
  };
  using Handler = void (*)(CeMsg*, CeEntity*, CeConn*);
  struct Case {
    const char* what;
    Handler handler;
    uint32_t from;  // the connection's entity
    uint32_t msgId;
    std::string body;
    const char* line;
    size_t other;  // the row sent second on the same connection (same entity)
    const char* site;  // its kind: the site of the line
  };
  // Each body misses its rule narrowly: 15 of 16 bytes, 311 of 312, 443 of 444. The relay cut to
  // 30 bytes has 6 left after its 24-byte header while that header still says 16. A new row needs
  // an other with the same entity; only the too short backup is paired with one of its own kind,
  // the too short upgrade.
  const Case cases[] = {
      {"relay not from the own AKESTO", cb_rqIPCMsgRelay, pmbEnt, IPCS_rqMsgRelay,
       relay(entOf(quorbtest::kBlkGwCfgb), OAMS_rsTempSensorInfo, &t, sizeof t), "refused: not the own AKESTO", 7, "quorb relay refusals: not the own AKESTO"},
      {"relay shorter than its header", cb_rqIPCMsgRelay, kestoEnt, IPCS_rqMsgRelay, std::string(10, '\0'),
       "[cb_rqIPCMsgRelay] body too short for the relay header (10), dropped", 2, "quorb relay refusals: header length"},
      {"relay len above the body", cb_rqIPCMsgRelay, kestoEnt, IPCS_rqMsgRelay,
       relay(entOf(quorbtest::kBlkGwCfgb), OAMS_rsTempSensorInfo, &t, sizeof t).substr(0, 30),
       "[cb_rqIPCMsgRelay] relay len 16 above the body's 6 bytes, dropped", 3, "quorb relay refusals: len"},
      {"relayed thresholds too short", cb_rqIPCMsgRelay, kestoEnt, IPCS_rqMsgRelay,
       relay(entOf(quorbtest::kBlkGwCfgb), OAMS_rsTempSensorInfo, &t, 15),
       "payload too short (15 of 16 bytes), dropped", 4, "quorb relay refusals: payload length"},
      {"relayed backup not from the configuration block", cb_rqIPCMsgRelay, kestoEnt, IPCS_rqMsgRelay,
       relay(pmbEnt, OAMS_rqLogBackup, backup.data(), static_cast<int>(backup.size())),
       "refused: not the configuration block", 6, "quorb relay refusals: sender"},
      {"thresholds too short", cb_rsTempSensorInfo, cfgbEnt, OAMS_rsTempSensorInfo, std::string(15, '\0'),
       "[cb_rsTempSensorInfo] body too short, dropped", 8, "quorb temperature replies refused: length"},
      {"link status too short", cb_nfIpcStatus, kestoEnt, IPCS_nfIpcStatus, std::string(2, '\0'),
       "[cb_nfIpcStatus] body too short (2), dropped", 1, "quorb link status refusals: length"},
      {"backup not from the configuration block", cb_rqLogBackup, pmbEnt, OAMS_rqLogBackup, backup,
       "[cb_rqLogBackup] request from 0x", 0, "quorb request refusals: sender"},
      {"backup too short", cb_rqLogBackup, cfgbEnt, OAMS_rqLogBackup, backup.substr(1),
       "[cb_rqLogBackup] body too short (311 of 312 bytes), dropped", 9, "quorb request refusals: length"},
      {"upgrade too short", cb_rqGwUpgrade, cfgbEnt, OAMS_rqGwUpgrade, std::string(443, '\0'),
       "[cb_rqGwUpgrade] body too short (443 of 444 bytes), dropped", 5, "quorb request refusals: length"},
  };
  constexpr uint32_t kSent = 50;
  const int burst = static_cast<int>(kULogLimitBurst);
  auto send = [&](const Case& c, CeConn* conn) {
    Msg m(c.msgId, c.body);
    c.handler(&m.m, nullptr, conn);
  };
  for (const auto& c : cases) {
    const Case& o = cases[c.other];
    SCOPED_TRACE(std::string(c.what) + ", then " + o.what);
    ASSERT_EQ(c.from, o.from);
    // The limits count per connection, so each row gets a fresh one and starts with a full burst.
    CeConn* conn = new CeConn(nullptr, c.from, "127.0.0.1", 0, CeCLIENT, 0, 0, kBlkBuffLen, 0, 0, kCeIPv4);
    const TempSensorInfo before = g_TempSensorInfo;
    // The log is not cleared between rows and a line turns up in more than one of them, so the
    // checks compare with the counts taken here.
    const int lines = gwtest::countOf(logText(), c.line), otherLines = gwtest::countOf(logText(), o.line);
    send(c, conn);
    send(o, conn);
    EXPECT_EQ(gwtest::countOf(logText(), c.line), lines + 1) << logText();
    EXPECT_EQ(gwtest::countOf(logText(), o.line), otherLines + 1) << logText();
    // The flood: the rest of its kind's burst; the other row takes from it
    // only when it is of the same kind (site).
    const bool oneKind = std::string(c.site) == o.site;
    for (uint32_t i = 0; i < kSent; i++) send(c, conn);
    // The burst includes the line from before the flood. If both rows are of one kind, the other
    // row's line used up one of it, which leaves burst - 1 for this row.
    EXPECT_EQ(gwtest::countOf(logText(), c.line), lines + (oneKind ? burst - 1 : burst)) << logText();
    EXPECT_EQ(gwtest::countOf(logText(), o.line), otherLines + 1) << logText();
    // Another kind after the flood on the same connection is still logged.
    send(o, conn);
    EXPECT_EQ(gwtest::countOf(logText(), o.line), otherLines + (oneKind ? 1 : 2)) << logText();
    // Every refusal is counted, logged or not: one of each row, 50 in the flood and one more of
    // the other row make 53.
    EXPECT_EQ(conn->refusedMsgs, kSent + 3);
    char counted[200];
    // The count covers one kind. If the rows share it, all 53 messages drew on one burst;
    // otherwise only this row's 51 did, the first one and the flood.
    std::snprintf(counted, sizeof counted, "CeConn entity(%x): %s: %u log lines suppressed until its end", c.from,
                  c.site, oneKind ? kSent + 3 - kULogLimitBurst : kSent + 1 - kULogLimitBurst);
    const int countedBefore = gwtest::countOf(logText(), counted);
    // Ends the limiter directly, since the suppressed lines are reported only at that point and
    // the count has to be in the log for the next check.
    conn->logLimit.end();
    EXPECT_EQ(gwtest::countOf(logText(), counted), countedBefore + 1) << logText();
    EXPECT_EQ(std::memcmp(&g_TempSensorInfo, &before, sizeof before), 0);
    EXPECT_TRUE(kesto->quiet());
    conn->state = CeDESTROYED;
    delete conn;
  }
  BlkTable[QUORB_BLK_ACFGB].info.entId = savedCfgb;
}

}  // namespace
