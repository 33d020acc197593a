// Runs the world's real loop from a test until a condition holds or a time
// passes (a 5 ms tick keeps the loop waking). The world must be set up.
#pragma once
#include <chrono>
#include <functional>

#include "common/GwTestUtil.h"
#include "world/SkSensor.h"
#include "world/SkWorld.h"

namespace gwtest {

// true when pred() held before timeoutMs (stretched by the time scale) passed.
inline bool runLoopUntil(const std::function<bool()>& pred, int timeoutMs = 5000) {
  static std::function<bool()> sPred;
  static std::chrono::steady_clock::time_point sEnd;
  static bool sHeld;
  sPred = pred;
  sEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(timeoutMs));
  sHeld = false;
  SkSensorTimer tick([](SkSensorTimer*) {}, 5, 5, nullptr, 0, 3000, 3);
  SkSensorTimer* t = SkWorld::sRegisterTimer(&tick);
  SkWorld::sSetPreWaitHook([] {
    if (sPred()) sHeld = true;
    if (sHeld || std::chrono::steady_clock::now() > sEnd) SkWorld::sRunning = 0;
  });
  SkWorld::sRunning = 1;
  SkWorld::sMainLoop();
  SkWorld::sSetPreWaitHook(nullptr);
  if (t) SkWorld::sUnregisterTimer(t);
  return sHeld;
}

}  // namespace gwtest
