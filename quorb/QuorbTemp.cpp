// Temperature supervision: the thresholds, the sensor sample, the average of
// a cycle of three samples, the alarm machine of the check, and the report
// and alarms sent to CFGB through the local IPC process.
#include "quorb/QuorbTemp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "board/HwI2c.h"
#include "log/CmFuncTrace.h"
#include "log/UCfg.h"
#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "messaging/CeMsg.h"
#include "messaging/CmUtil.h"
#include "platform/GwI2cBus.h"
#include "platform/GwPath.h"
#include "platform/GwSleep.h"
#include "platform/GwTrustedFile.h"
#include "program/IpcMsg.h"
#include "quorb/Quorb.h"
#include "quorb/QuorbState.h"
#include "transport/SkPTm.h"

// All zero until cb_nfStartup loads the defaults; a later sensor info message replaces the whole
// record.
TempSensorInfo g_TempSensorInfo = {};
// Samples of the running cycle. g_TempRingIdx is the next slot to fill, and its return to 0 marks
// a full cycle, so the two must change together.
int g_TempRing[3] = {0, 0, 0};
int g_TempRingIdx = 0;
// 1 while the high temperature alarm is raised, 0 otherwise. It lets cbCheckTemperature send that
// alarm and its recovery once per change, not at each check.
int g_TempState = 0;

namespace {

constexpr const char* kPlovexIni = "/tmp/PLOVEX.ini";
constexpr const char* kCfgDelims = " \t";
constexpr int kSensorTries = 3;
constexpr uint8_t kSensorPointer = 0;

// Writes the high byte first whatever the host's byte order: 0x1234 becomes 0x12, 0x34.
void put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}

// The ten bytes every board message to CFGB begins with.
template <typename T>
void fillHead(T* m, uint16_t len) {
  m->msgFlag = TFI_TEMP_MSG_FLAG;
  m->sysFlag = TFI_TEMP_SYS_FLAG;
  put16(m->portNo, quorbTempBoardAddr());
  // Both callers pass the size of their whole record, so the length includes this head.
  put16(m->msgLen, len);
  m->dstBlk = TFI_BLK_CODE_CFGB;
  m->srcBlk = TFI_BLK_CODE_QUORB;
}

// To CFGB, relayed by the own AKESTO.
int sendToCfgb(const void* msg, int len, const char* fn) {
  // sendMsgtoExt refuses a destination of 0 and a null connection, so either case ends in the
  // failure line below.
  uint32_t dst = cmUtilGetBlkEntID("CFGB", 0);
  if (sendMsgtoExt(BlkTable[QUORB_BLK_AKESTO].conn, msg, len, OAMS_nfTfiMsg, dst)) return 1;
  ULOG(LOG_MAJ, APP, "[%s] Message Send Fail", fn);
  return 0;
}

// Called between the trusted-file test and the read of the value; null, the initial state, means
// no call.
void (*gPlovexChecked)() = nullptr;

// The test-mode value of a [TEMP] key, read only from a trusted
// /tmp/PLOVEX.ini (no link in its place, the process's own, not writable by
// group or others). The value is read through the descriptor the test
// opened, never by the name again: a file put in its place after the test
// is not the one read. 1 read, 0 not.
int plovexInt(const char* key, int* value) {
  std::string path = gwPath(kPlovexIni);
  std::string why;
  int fd = gwOpenTrusted(path.c_str(), 022, &why);
  if (fd < 0) {
    if (errno != ENOENT) ULOG(LOG_WARN, APP, "[%s] %s not used: %s", "ReadTemperature", kPlovexIni, why.c_str());
    return 0;
  }
  if (gPlovexChecked) gPlovexChecked();
  char self[64];
  // This path names the open descriptor, so fd has to stay open until uCfgGetInt has returned.
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  int rc = uCfgGetInt(self, "TEMP", key, value, kCfgDelims);
  ::close(fd);
  return rc;
}

// The sensor's word over I2C, with the sensor branch selected under the bus
// lock: another process may have left the multiplexer on another branch.
int readSensorWord() {
  // Held until the function returns, so that branch selection, pointer and read form one sequence
  // on the bus, on the error paths too.
  GwI2cLock lock;
  if (HwI2cMuxSelect(kHwI2cBranchSensor) < 0) {
    ULOG(LOG_MIN, APP, "i2c Mux Select Error(Temp)");
    return -1;
  }
  gwSleepUs(10);
  if (HwI2cSelectPointer(kSensorPointer) < 0) {
    ULOG(LOG_MIN, APP, "i2c Device Point Select Error.");
    return -1;
  }
  gwSleepUs(10);
  int word = HwI2cReadWord(kHwI2cSensorAddr, 0);
  if (word < 0) {
    ULOG(LOG_MIN, APP, "i2c Device Word Read Error(Temp)");
    return -1;
  }
  return word;
}

}  // namespace

void quorbSetPlovexCheckedHook(void (*fn)()) { gPlovexChecked = fn; }

// The values are given by position, so they have to follow the field order of TempSensorInfo.
void tempSensorInfoDefaults(TempSensorInfo* info) { *info = TempSensorInfo{1, -20, 68, 70, 75, 100, 50, 0}; }

// Reads a full TempSensorInfo without knowing the payload's length: the caller must have checked
// it, as cb_rsTempSensorInfo and the relay dispatch do.
void procTempSensorInfoMessage(const void* payload) {
  CM_FUNC_TRACE();
  if (payload == nullptr) return;
  // A byte copy, since the relay passes a pointer into the message body that need not be aligned
  // for the record.
  std::memcpy(&g_TempSensorInfo, payload, sizeof(g_TempSensorInfo));
  const TempSensorInfo& t = g_TempSensorInfo;
  ULOG(LOG_INFO, APP,
       "[%s] Temperature Sensor Info - check_interval:%d, valid_min:%d, normal_value:%d, high_value:%d, "
       "crit_value:%d, valid_max:%d, valid_threshold:%d",
       "procTempSensorInfoMessage", t.check_interval, t.valid_min, t.normal_value, t.high_value, t.crit_value,
       t.valid_max, t.valid_threshold);
  setTemperatureTimer();
}

void cb_rsTempSensorInfo(CeMsg* msg, CeEntity* entity, CeConn* conn) {
  CM_FUNC_TRACE();
  ULOG(LOG_DEB3, APP, "[cb_rsTempSensorInfo] entity->entId=%d, conn->fd=%d",
       entity ? static_cast<int>(entity->entId) : 0, conn ? conn->fd : -1);
  if (msg == nullptr || msg->body == nullptr || msg->head.bodyLen < sizeof(TempSensorInfo)) {
    if (quorbRefusalLogged(conn, ULOG_SITE("quorb temperature replies refused: length")))
      ULOG(LOG_MAJ, APP, "[cb_rsTempSensorInfo] body too short, dropped");
    return;
  }
  procTempSensorInfoMessage(msg->body);
}

int setTemperatureTimer() {
  CM_FUNC_TRACE();
  ULOG(LOG_DEB0, APP, "[setTemperatureTimer] no temperature check armed");
  return 1;
}

uint16_t quorbTempBoardAddr() {
  switch (g_MySystemType) {
    case SYS_TYPE_ECU:
    case SYS_TYPE_VPU:
      // These boards' own link type names their window.
      return cmUtilGetDestPort(g_MyLinkType, 0);
    case SYS_TYPE_VPU2:
      return kCmNoPort;  // no window of its own
    default:
      // The position is shifted by 6 to get the link type: position 3 asks for the port of 9.
      // Position -1 means the board has none, and its own link type is used instead.
      if (g_MyPosition != -1) return cmUtilGetDestPort(g_MyPosition + 6, 0);
      return cmUtilGetDestPort(g_MyLinkType, 0);
  }
}

// Gives one sample from the test file in test mode, else from the sensor. It returns 0 on success;
// on -1 out is not written.
int ReadTemperature(int16_t* out) {
  static const char kFn[] = "ReadTemperature";
  int8_t sample = 0;
  if (g_PlovexEnabled) {
    int valid = 0;
    int rtn = plovexInt("SENSOR_VALID", &valid);
    // A missing key and any value other than 1 both count as a failed reading, which lets the test
    // file simulate a broken sensor.
    if (rtn == 0 || valid != 1) {
      ULOG(LOG_DEB3, APP, "[%s] PLOVEX::SENSOR_VALID - rtn=%d, valid=%d", kFn, rtn, valid);
      return -1;
    }
    int value = 0;
    rtn = plovexInt("SENSOR_VALUE", &value);
    if (rtn == 0) {
      ULOG(LOG_DEB3, APP, "[%s] PLOVEX::SENSOR_VALUE - rtn=%d, value=%d", kFn, rtn, value);
      return -1;
    }
    sample = static_cast<int8_t>(static_cast<uint8_t>(value & 0xFF));
  } else {
    int word = readSensorWord();
    if (word < 0) return -1;
    // The low byte is the temperature as a signed number and the rest of the word is dropped: 0xF6
    // reads as -10, not 246. The test value above is cut the same way.
    sample = static_cast<int8_t>(static_cast<uint8_t>(word & 0xFF));
  }
  if (out) *out = sample;
  return 0;
}

// Takes one sample per call. The first two calls of a cycle hand back the sample itself; the third
// checks all three for range and spread and hands back their average. -1 means no usable value.
int iGetAverageTemperature(int16_t* out) {
  CM_FUNC_TRACE();
  static const char kFn[] = "iGetAverageTemperature";
  int16_t sample = 0;
  int rc = -1;
  // Stops at the first good reading; the pause comes only before a retry, so three failures wait
  // 200 ms in all.
  for (int i = 0; i < kSensorTries && rc != 0; i++) {
    if (i > 0) gwSleepMs(100);
    rc = ReadTemperature(&sample);
  }
  if (rc != 0) {
    // A sensor that fails three times gives no sample: nothing goes into
    // the ring and the check raises the sensor alarm.
    ULOG(LOG_WARN, APP, "[%s] Temperature Sensor Error", kFn);
    return -1;
  }
  ULOG(LOG_DEB3, APP, "[%s] Temperature[%d] = %d", kFn, g_TempRingIdx, sample);
  g_TempRing[g_TempRingIdx] = sample;
  // Moved on before the checks below, so a rejected cycle is not retried: the index is already 0
  // and the next call starts a new one.
  g_TempRingIdx = (g_TempRingIdx + 1) % 3;
  if (g_TempRingIdx != 0) {
    if (out) *out = sample;
    return 0;
  }
  const TempSensorInfo& t = g_TempSensorInfo;
  int lo = g_TempRing[0], hi = g_TempRing[0], sum = 0;
  for (int v : g_TempRing) {
    if (v < t.valid_min || v > t.valid_max) {
      ULOG(LOG_WARN, APP, "[%s] Temperature Not Valid", kFn);
      return -1;
    }
    if (v < lo) lo = v;
    if (v > hi) hi = v;
    sum += v;
  }
  // Largest against smallest sample: with a threshold of 50, samples 20, 25 and 71 differ by 51
  // and are rejected, while a spread of exactly 50 passes.
  if (hi - lo > t.valid_threshold) {
    ULOG(LOG_WARN, APP, "[%s] Temperature Threshold Over", kFn);
    return -1;
  }
  // 70, 70 and 71 add up to 211 and give 70; -10, -10 and -11 give -10.
  if (out) *out = static_cast<int16_t>(sum / 3);  // C++ division truncates toward zero
  return 0;
}

int cbCheckTemperature(SkPTmInfo* info) {
  CM_FUNC_TRACE();
  static const char kFn[] = "cbCheckTemperature";
  ULOG(LOG_DEB3, APP, "[cbCheckTemperature] skPTm->mTmID=%d", info ? static_cast<int>(info->mTmID) : 0);
  int16_t t = 0;
  // Without a usable value the check ends here, so neither the thresholds nor the temperature
  // report see a stale number.
  if (iGetAverageTemperature(&t) == -1) {
    CfgMsgAlarmTempSensor(1);
    ULOG(LOG_CRIT, APP, "[%s] Temperature Sensor Error. Power will be cut within 3sec", kFn);
    return 1;
  }
  const TempSensorInfo& s = g_TempSensorInfo;
  // Tested first, so it wins over the high level. This branch leaves g_TempState alone, so the
  // critical alarm goes out again at each check that finds such a value.
  if (t >= s.crit_value) {
    CfgMsgAlarmTempWarning(2);
    ULOG(LOG_CRIT, APP, "[%s] Temperature Critical Detect. Power must be cut", kFn);
  } else if (g_TempState == 0 && t >= s.high_value) {
    g_TempState = 1;
    CfgMsgAlarmTempWarning(1);
    ULOG(LOG_MIN, APP, "[%s] Temperature High Detect", kFn);
  } else if (g_TempState == 1 && t < s.normal_value) {
    // The gap between the two limits stops the alarm from flapping: with high_value 70 and
    // normal_value 68, 70 raises it, 69 and 68 change nothing, and 67 clears it.
    g_TempState = 0;
    CfgMsgAlarmTempWarning(0);
    ULOG(LOG_MIN, APP, "[%s] Temerature Normal", kFn);
  }
  CfgMsgReportTempValue(t);
  return 1;
}

int CfgMsgReportTempValue(int16_t temp) {
  CM_FUNC_TRACE();
  static const char kFn[] = "CfgMsgReportTempValue";
  TfiTempReport m;
  std::memset(&m, 0, sizeof(m));
  fillHead(&m, sizeof(m));
  m.msgId = TFI_MSG_TEMP_REPORT;
  // A negative value travels as two's complement: -10 becomes 0xFFF6, sent as 0xFF, 0xF6.
  put16(m.temp, static_cast<uint16_t>(temp));
  ULOG(LOG_DEB3, APP, "[TFI] Board Temperature:%d", temp);
  ULOG(LOG_DEB3, APP, "[%s] Temperature Report (%d)", kFn, temp);
  return sendToCfgb(&m, sizeof(m), kFn);
}

namespace {

int sendAlarm(uint8_t type, uint8_t level, const char* text, const char* fn) {
  TfiAlarm m;
  std::memset(&m, 0, sizeof(m));
  fillHead(&m, sizeof(m));
  m.msgId = TFI_MSG_ALARM;
  m.almType = type;
  m.almLevel = level;
  // At most one byte less than the field is copied, so the zero left by memset ends even a text
  // that had to be cut.
  std::strncpy(m.text, text, sizeof(m.text) - 1);
  if (type == ALARM_HIGH_TEMP)
    ULOG(LOG_CRIT, APP, "[%s] High Temperature Alarm (%d)", fn, level);
  else
    ULOG(LOG_CRIT, APP, "[%s] Temp Sensor Error (%d)", fn, level);
  gwSleepUs(500);
  return sendToCfgb(&m, sizeof(m), fn);
}

}  // namespace

// The level sent is not the argument: 2 (critical) goes out as 1, 1 (major) as 2, and any other
// value as 0, the recovery.
int CfgMsgAlarmTempWarning(int level) {
  CM_FUNC_TRACE();
  uint8_t lv = 0;
  const char* text = "High Temperature Alarm Recovery";
  const char* tfi = "[TFI] ALARM_HIGH_TEMP:NORMAL";
  if (level == 2) {
    lv = 1;
    text = "High Temperature Critical Alarm";
    tfi = "[TFI] ALARM_HIGH_TEMP:CRITICAL!!!";
  } else if (level == 1) {
    lv = 2;
    text = "High Temperature Major Alarm";
    tfi = "[TFI] ALARM_HIGH_TEMP:MAJOR";
  }
  ULOG(LOG_DEB3, APP, "%s", tfi);
  return sendAlarm(ALARM_HIGH_TEMP, lv, text, "CfgMsgAlarmTempWarning");
}

int CfgMsgAlarmTempSensor(int on) {
  CM_FUNC_TRACE();
  // Any nonzero argument becomes level 1, and the same value picks the alarm or the recovery text,
  // so level and text agree.
  uint8_t lv = on != 0 ? 1 : 0;
  ULOG(LOG_DEB3, APP, "[TFI] ALARM_SENSOR_ERR:%s", lv ? "on" : "off");
  return sendAlarm(ALARM_SENSOR_ERR, lv, lv ? "Temp Sensor Error" : "Temp Sensor Error Recovery",
                   "CfgMsgAlarmTempSensor");
}
