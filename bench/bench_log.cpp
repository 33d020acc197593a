// The logger's cost: a masked call (two bit tests), an enabled line to the
// log file, and as the baseline a raw write(2) of the same preformatted line
// to a file opened the same way.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/ULog.h"
#include "log/ULogState.h"
#include "platform/GwPath.h"

namespace {

int rmOne(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }

struct Root {
  std::string path;
  Root() {
    char tmpl[] = "/tmp/gwbenchlog_XXXXXX";
    path = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    gwSetRoot(path);
    std::snprintf(destFile, sizeof destFile, "/bench.log");
    std::snprintf(blkName, sizeof blkName, "ABENCH");
    logSize = 1 << 30;  // no rotation during the run
  }
  ~Root() {
    logLev = 0;
    if (logOnceFd >= 0) ::close(logOnceFd);
    logOnceFd = -1;
    gwSetRoot("");
    ::nftw(path.c_str(), rmOne, 16, FTW_DEPTH | FTW_PHYS);
  }
  void truncate() { ::truncate((path + "/bench.log").c_str(), 0); }
};

Root& root() {
  static Root r;
  return r;
}

void BM_MaskedCall(benchmark::State& state) {
  root();
  logLev = ulog::FILE | LOG_INFO;
  int value = 42;
  for (auto _ : state) {
    ULOG(LOG_DEB3, APP, "[bench] value=%d text=%s", value, "masked");
    benchmark::DoNotOptimize(value);
  }
  logLev = 0;
}

void BM_FileLine(benchmark::State& state) {
  root().truncate();
  logLev = ulog::FILE | LOG_INFO | static_cast<uint32_t>(state.range(0));
  int value = 42;
  for (auto _ : state) ULOG(LOG_INFO, APP, "[bench] value=%d text=%s", value, "enabled");
  logLev = 0;
  if (logOnceFd >= 0) ::close(logOnceFd);
  logOnceFd = -1;
  state.SetLabel(state.range(0) ? "ONCEOPEN" : "open per line");
}

void BM_RawWrite(benchmark::State& state) {
  root().truncate();
  const std::string line = "13:45:07.0421 INF [bench] value=42 text=enabled\n";
  const std::string path = root().path + "/bench.log";
  bool perLine = state.range(0) == 0;
  int fd = perLine ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0777);
  for (auto _ : state) {
    if (perLine) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0777);
    ssize_t w = ::write(fd, line.data(), line.size());
    benchmark::DoNotOptimize(w);
    if (perLine) ::close(fd);
  }
  if (!perLine) ::close(fd);
  state.SetLabel(perLine ? "open per line" : "kept open");
}

}  // namespace

BENCHMARK(BM_MaskedCall);
BENCHMARK(BM_FileLine)->Arg(0)->Arg(ulog::ONCEOPEN);
BENCHMARK(BM_RawWrite)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
