// Test helpers: a temporary folder removed at the end, and a capture of the
// log lines written to a file in it.
#pragma once
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "log/ULog.h"
#include "log/ULogState.h"

namespace cfgtest {

inline int rmOne(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/gwd_XXXXXX";
    const char* p = ::mkdtemp(tmpl);
    path = p ? p : "";
  }
  ~TempDir() {
    if (!path.empty()) ::nftw(path.c_str(), rmOne, 16, FTW_DEPTH | FTW_PHYS);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Sends every level of every module to a file; restores the logger state.
// Under a test root (gwSetRoot) give a folder inside the root.
struct LogCapture {
  TempDir own;
  std::string dirPath;
  uint32_t savedLev = logLev.load();
  uint32_t savedMask = procMask.load();
  char savedFile[kULogPathLen];
  explicit LogCapture(uint32_t lev = 0x3f1f00u | ulog::FILE, uint32_t mask = 0xffffffffu,
                      const std::string& folder = "")
      : dirPath(folder.empty() ? own.path : folder) {
    std::memcpy(savedFile, destFile, sizeof savedFile);
    std::snprintf(destFile, sizeof destFile, "%s/cap.log", dirPath.c_str());
    logLev = lev;
    procMask = mask;
  }
  ~LogCapture() {
    logLev = savedLev;
    procMask = savedMask;
    std::memcpy(destFile, savedFile, sizeof savedFile);
  }
  std::string text() const { return readFile(dirPath + "/cap.log"); }
  void reset() const { ::unlink((dirPath + "/cap.log").c_str()); }
};

}  // namespace cfgtest
