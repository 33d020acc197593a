// Test helpers: a temporary folder removed at the end, and a capture of the
// log lines written to a file in it.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "log/ULog.h"
#include "log/ULogState.h"

namespace cfgtest {

using gwtest::exists;
using gwtest::readFile;
using gwtest::writeFile;

struct TempDir : gwtest::TempDir {
  TempDir() : gwtest::TempDir("gwd_") {}
};

// Sends every level of every module to a file; restores the logger state.
// Under a test root (gwSetRoot) give a folder inside the root.
struct LogCapture {
  TempDir own;
  std::string dirPath;
  gwtest::SavedLog saved;
  explicit LogCapture(uint32_t lev = 0x3f1f00u | ulog::FILE, uint32_t mask = 0xffffffffu,
                      const std::string& folder = "")
      : dirPath(folder.empty() ? own.path : folder) {
    saved.redirect(dirPath + "/cap.log", lev, mask);
  }
  ~LogCapture() { saved.restore(); }
  std::string text() const { return readFile(dirPath + "/cap.log"); }
  void reset() const { ::unlink((dirPath + "/cap.log").c_str()); }
};

}  // namespace cfgtest
