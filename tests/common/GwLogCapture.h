// Log helpers shared by the test folders that link the logger: send the log
// lines to a file of the test, and put the logger's state back afterwards.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "log/ULog.h"
#include "log/ULogState.h"

namespace gwtest {

// Sends the log lines of the given levels (all modules) to a file, with a
// size limit no test reaches.
inline void captureLog(const std::string& file, uint32_t levels) {
  std::snprintf(destFile, sizeof(destFile), "%s", file.c_str());
  logSize = 100000000;
  logLev = levels | ulog::FILE;
  procMask = 0xffffffffu;
}

// The logger's levels, module mask and file, kept to be put back after a test.
struct SavedLog {
  uint32_t lev = 0;
  uint32_t mask = 0;
  char file[kULogPathLen] = {};
  void save() {
    lev = logLev.load();
    mask = procMask.load();
    std::memcpy(file, destFile, sizeof file);
  }
  void restore() const {
    logLev = lev;
    procMask = mask;
    std::memcpy(destFile, file, sizeof file);
  }
  // Saves the state, then sends the lines of `levels` (of the modules in
  // `modules`) to `path`.
  void redirect(const std::string& path, uint32_t levels, uint32_t modules = 0xffffffffu) {
    save();
    std::snprintf(destFile, sizeof destFile, "%s", path.c_str());
    logLev = levels;
    procMask = modules;
  }
};

}  // namespace gwtest
