// Temperature supervision of the board: the thresholds in force, their
// defaults and the message that replaces them; the sample of the board's
// sensor (over I2C, or the test-mode value of /tmp/PLOVEX.ini), its
// three-sample average and the two-state alarm machine of the periodic
// check; and the temperature report and the alarms sent to the gateway-level
// configuration block CFGB, relayed by the local IPC process.
//
//   procTempSensorInfoMessage(payload);  // a new threshold set, taken whole
//   cbCheckTemperature(&info);           // one check (no timer arms it)
//
// Nothing in the running process arms the periodic check: the thresholds are
// received, kept and logged, and cbCheckTemperature is reached only by a
// direct call. Everything runs on the event-loop thread.
#pragma once
#include <cstddef>
#include <cstdint>

class CeMsg;
class CeEntity;
class CeConn;
struct SkPTmInfo;

#pragma pack(push, 1)
struct TempSensorInfo {
  int16_t check_interval;  // ticks of the SEC timer set
  int16_t valid_min;
  int16_t normal_value;
  int16_t high_value;
  int16_t crit_value;
  int16_t valid_max;
  int16_t valid_threshold;
  int16_t reserved;
};

// The board messages to CFGB. Multi-byte fields are big-endian.
struct TfiTempReport {
  uint8_t msgFlag;      // 0x7E
  uint8_t sysFlag;      // 0x80
  uint8_t portNo[2];    // board address
  uint8_t msgLen[2];    // 20
  uint8_t reserved[2];
  uint8_t dstBlk;       // CFGB
  uint8_t srcBlk;       // Quorb
  uint8_t msgId;        // 1: temperature report
  uint8_t msgType;      // 0
  uint8_t temp[2];      // signed whole degrees
  uint8_t pad[6];
};
struct TfiAlarm {
  uint8_t msgFlag;
  uint8_t sysFlag;
  uint8_t portNo[2];
  uint8_t msgLen[2];    // 272
  uint8_t reserved[2];
  uint8_t dstBlk;
  uint8_t srcBlk;
  uint8_t msgId;        // 0: alarm
  uint8_t almType;      // ALARM_HIGH_TEMP, ALARM_SENSOR_ERR
  uint8_t almLevel;
  uint8_t pad;
  char text[258];       // NUL-terminated, the rest 0
};
#pragma pack(pop)
static_assert(sizeof(TempSensorInfo) == 16, "TempSensorInfo is 16 bytes");
static_assert(sizeof(TfiTempReport) == 20, "TfiTempReport is 20 bytes");
static_assert(offsetof(TfiTempReport, temp) == 12, "TfiTempReport layout");
static_assert(sizeof(TfiAlarm) == 272, "TfiAlarm is 272 bytes");
static_assert(offsetof(TfiAlarm, text) == 14, "TfiAlarm layout");

constexpr uint32_t OAMS_nfTfiMsg = 0x03000017;
constexpr uint8_t TFI_TEMP_MSG_FLAG = 0x7E;
constexpr uint8_t TFI_TEMP_SYS_FLAG = 0x80;
constexpr uint8_t TFI_BLK_CODE_CFGB = 0x20;
constexpr uint8_t TFI_BLK_CODE_QUORB = 0x24;
constexpr uint8_t TFI_MSG_ALARM = 0;
constexpr uint8_t TFI_MSG_TEMP_REPORT = 1;
constexpr uint8_t ALARM_HIGH_TEMP = 1;
constexpr uint8_t ALARM_SENSOR_ERR = 8;

// Thresholds in force; all 0 until the start-up notification sets the defaults.
extern TempSensorInfo g_TempSensorInfo;
// The last three samples, the slot of the next one (0..2), and the alarm
// state (0 normal, 1 high).
extern int g_TempRing[3];
extern int g_TempRingIdx;
extern int g_TempState;

// check_interval 1, valid_min -20, normal 68, high 70, critical 75,
// valid_max 100, valid_threshold 50.
void tempSensorInfoDefaults(TempSensorInfo* info);
// Takes a new threshold set (16 bytes) whole; ring and state stay.
void procTempSensorInfoMessage(const void* payload);
void cb_rsTempSensorInfo(CeMsg* msg, CeEntity* entity, CeConn* conn);
// The hook a new threshold set would re-arm the periodic check through; no
// check is armed in this system: logs so and gives 1.
int setTemperatureTimer();

// One sample: 0 with the sensor's whole degrees in *out, or -1.
int ReadTemperature(int16_t* out);
// Test seam: fn (nullptr: none) runs each time /tmp/PLOVEX.ini has passed
// the trusted-file test, before a value is read from it.
void quorbSetPlovexCheckedHook(void (*fn)());
// The temperature to use: 0 with *out, or -1 (sensor failed, a sample out
// of range, or the spread of a cycle too wide).
int iGetAverageTemperature(int16_t* out);
// The periodic check: alarms and the report; always 1.
int cbCheckTemperature(SkPTmInfo* info);
// Senders of the report and the alarms: 1 sent, 0 not (logged).
int CfgMsgReportTempValue(int16_t temp);
int CfgMsgAlarmTempWarning(int level);
int CfgMsgAlarmTempSensor(int on);
// The board address the messages carry, from the own system type, link
// type and position.
uint16_t quorbTempBoardAddr();
