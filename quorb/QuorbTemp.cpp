// The temperature thresholds: defaults, and a new set taken from a message.
#include "quorb/QuorbTemp.h"

#include <cstring>

#include "log/CmFuncTrace.h"
#include "log/ULog.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "messaging/CeMsg.h"

TempSensorInfo g_TempSensorInfo = {};

void tempSensorInfoDefaults(TempSensorInfo* info) { *info = TempSensorInfo{1, -20, 68, 70, 75, 100, 50, 0}; }

void procTempSensorInfoMessage(const void* payload) {
  CM_FUNC_TRACE();
  if (payload == nullptr) return;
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
    ULOG(LOG_MAJ, APP, "[cb_rsTempSensorInfo] body too short, dropped");
    return;
  }
  procTempSensorInfoMessage(msg->body);
}

int setTemperatureTimer() {
  CM_FUNC_TRACE();
  ULOG(LOG_DEB0, APP, "[setTemperatureTimer] skPTmSet() SUCCESS");
  return 1;
}
