// The measuring process as a runtime block: its world and entity, and a
// bounded run of its loop. Shared by the benchmarks that talk to the
// built programs as one of their blocks.
#pragma once
#include <functional>

#include "log/USwc.h"
#include "messaging/CeEntity.h"
#include "world/SkSensor.h"
#include "world/SkWorld.h"

namespace gwbench {

inline bool& loopTimedOut() {
  static bool timedOut = false;
  return timedOut;
}

// Runs the loop until cond holds or ms pass; false on the time-out. Every
// message ends a pass, so a round trip is timed without a polling tick.
inline bool loopUntil(const std::function<bool()>& cond, int ms) {
  loopTimedOut() = false;
  SkSensorTimer t(
      [](SkSensorTimer*) {
        loopTimedOut() = true;
        SkWorld::sRunning = 0;
      },
      ms, ms, nullptr, 0, 3000, 3);
  SkSensorTimer* st = SkWorld::sRegisterTimer(&t);
  while (!cond() && !loopTimedOut()) SkWorld::sMainLoop();
  SkWorld::sUnregisterTimer(st);
  return cond();
}

// Starts this process as block `name` of the map in the environment: the
// world, one entity whose messages all go to `onMessage`, listening on
// "localhost" and on the system name at the block's port. nullptr on failure.
inline CeEntity* blockStart(const char* name, CeUnknownMsgFn onMessage) {
  if (!uSwcInit(name, 0)) return nullptr;
  uSwcSetSysName();
  new SkWorld(0, nullptr);
  if (!SkWorld::init(0, 64, 16, 64, 16, 100, 0, 0, 0)) return nullptr;
  auto* ent = new CeEntity(SWC_myEntId, (uint32_t)SWC_mySysId, 128000, 3, 40080, 2048);
  static CeMsgHandlerEntry table[] = {{nullptr, 0, 1, nullptr}};
  ent->registerMsgHandler(table);
  ent->unknownMsgCb = onMessage;
  if (!ent->serverInitialize("localhost", SWC_myPort, 0, SWC_IPvMode)) return nullptr;
  ent->serverInitialize(SWC_mySysName, SWC_myPort, 1, SWC_IPvMode);
  return ent;
}

}  // namespace gwbench
