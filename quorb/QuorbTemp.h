// Temperature thresholds of the board's supervision: the set in force, its
// defaults, and the message that replaces it.
#pragma once
#include <cstdint>

class CeMsg;
class CeEntity;
class CeConn;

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
#pragma pack(pop)
static_assert(sizeof(TempSensorInfo) == 16, "TempSensorInfo is 16 bytes");

// Thresholds in force; all 0 until the start-up notification sets the defaults.
extern TempSensorInfo g_TempSensorInfo;
// check_interval 1, valid_min -20, normal 68, high 70, critical 75,
// valid_max 100, valid_threshold 50.
void tempSensorInfoDefaults(TempSensorInfo* info);
// Takes a new threshold set (16 bytes) and re-arms the check.
void procTempSensorInfoMessage(const void* payload);
void cb_rsTempSensorInfo(CeMsg* msg, CeEntity* entity, CeConn* conn);
// The hook a new threshold set re-arms the periodic check through; the
// check is not armed in this system: 1.
int setTemperatureTimer();
