// The logger's cost: a masked call (two bit tests), an enabled line to the
// log file kept open and opened per line; as the baselines a raw write(2) of
// the same preformatted line to a file opened the same way (with and
// without the fstat the logger makes before every line), and spdlog in
// both ways: its basic file sink flushed after every line (the file kept
// open), a sink of its own that opens and closes the file for every line
// (the logger's mode in service), and its masked call. spdlog and fmt are
// built header-only into this program, as their users build them for
// speed (the run names their versions: the context "libraries").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "GwBench.h"

#include "log/ULog.h"
#include "log/ULogState.h"
#include "platform/GwPath.h"

// spdlog as its users build it for speed: its code and fmt's compiled into
// this program (bench/CMakeLists.txt), not calls into their shared
// libraries.
#if defined(SPDLOG_COMPILED_LIB) || defined(SPDLOG_SHARED_LIB)
#error "bench_log measures spdlog header-only: SPDLOG_COMPILED_LIB must not be set"
#endif
#if !defined(FMT_HEADER_ONLY)
#error "bench_log measures fmt header-only: FMT_HEADER_ONLY must be set"
#endif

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
  for (auto _ : gwbench::measured(state)) {
    ULOG(LOG_DEB3, APP, "[bench] value=%d text=%s", value, "masked");
    benchmark::DoNotOptimize(value);
  }
  logLev = 0;
}

void fileLine(benchmark::State& state, bool onceOpen) {
  root().truncate();
  logLev = ulog::FILE | LOG_INFO | (onceOpen ? ulog::ONCEOPEN : 0u);
  int value = 42;
  for (auto _ : gwbench::measured(state)) ULOG(LOG_INFO, APP, "[bench] value=%d text=%s", value, "enabled");
  logLev = 0;
  if (logOnceFd >= 0) ::close(logOnceFd);
  logOnceFd = -1;
}

void rawWrite(benchmark::State& state, bool perLine, bool sizeCheck = false) {
  root().truncate();
  const std::string line = "13:45:07.0421 INF [bench] value=42 text=enabled\n";
  const std::string path = root().path + "/bench.log";
  int fd = perLine ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0777);
  for (auto _ : gwbench::measured(state)) {
    if (perLine) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0777);
    struct stat st;
    if (sizeCheck && ::fstat(fd, &st) == 0) benchmark::DoNotOptimize(st.st_size);
    ssize_t w = ::write(fd, line.data(), line.size());
    benchmark::DoNotOptimize(w);
    if (perLine) ::close(fd);
  }
  if (!perLine) ::close(fd);
}

// spdlog's file sink on the same file, flushed after every line as the
// logger's line is written at once; the pattern gives a line of the same shape.
std::shared_ptr<spdlog::logger> spdFile() {
  static std::shared_ptr<spdlog::logger> l = [] {
    auto lg = spdlog::basic_logger_mt("bench", root().path + "/spd.log", true);
    lg->set_pattern("%H:%M:%S.%f %L %v");
    lg->set_level(spdlog::level::info);
    lg->flush_on(spdlog::level::trace);
    return lg;
  }();
  return l;
}

// A spdlog sink that writes each line as the logger does when it opens the
// file per line: spdlog's formatting (the same pattern), then open, one
// write, close. No size check: spdlog's basic sink has none.
class OpenPerLineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit OpenPerLineSink(std::string path) : path_(std::move(path)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0777);
    if (fd < 0) return;
    ssize_t w = ::write(fd, line.data(), line.size());
    benchmark::DoNotOptimize(w);
    ::close(fd);
  }
  void flush_() override {}

 private:
  std::string path_;
};

std::shared_ptr<spdlog::logger> spdPerLine() {
  static std::shared_ptr<spdlog::logger> l = [] {
    auto lg = std::make_shared<spdlog::logger>("bench-per-line",
                                               std::make_shared<OpenPerLineSink>(root().path + "/spd-per-line.log"));
    lg->set_pattern("%H:%M:%S.%f %L %v");
    lg->set_level(spdlog::level::info);
    return lg;
  }();
  return l;
}

void BM_SpdlogMasked(benchmark::State& state) {
  auto lg = spdFile();
  int value = 42;
  for (auto _ : gwbench::measured(state)) {
    lg->debug("[bench] value={} text={}", value, "masked");
    benchmark::DoNotOptimize(value);
  }
}

void BM_SpdlogLine(benchmark::State& state) {
  auto lg = spdFile();
  ::truncate((root().path + "/spd.log").c_str(), 0);
  int value = 42;
  for (auto _ : gwbench::measured(state)) lg->info("[bench] value={} text={}", value, "enabled");
}

void BM_SpdlogPerLine(benchmark::State& state) {
  auto lg = spdPerLine();
  ::truncate((root().path + "/spd-per-line.log").c_str(), 0);
  int value = 42;
  for (auto _ : gwbench::measured(state)) lg->info("[bench] value={} text={}", value, "enabled");
}

}  // namespace

int main(int argc, char** argv) {
  if (!gwbench::parseArgs(&argc, argv) || !gwbench::pinSelf()) return 2;
  benchmark::AddCustomContext("libraries", "spdlog " + std::to_string(SPDLOG_VER_MAJOR) + "." +
                                               std::to_string(SPDLOG_VER_MINOR) + "." + std::to_string(SPDLOG_VER_PATCH) +
                                               " and fmt " + std::to_string(FMT_VERSION / 10000) + "." +
                                               std::to_string(FMT_VERSION / 100 % 100) + "." +
                                               std::to_string(FMT_VERSION % 100) + ", both header-only");
  gwbench::add("log-masked", "gw-ulog", BM_MaskedCall, 1);
  gwbench::add("log-masked", "spdlog", BM_SpdlogMasked, 1);
  gwbench::add("log-kept-open", "gw-ulog", [](benchmark::State& st) { fileLine(st, true); }, 1);
  gwbench::add("log-kept-open", "write", [](benchmark::State& st) { rawWrite(st, false); }, 1);
  gwbench::add("log-kept-open", "fstat-write", [](benchmark::State& st) { rawWrite(st, false, true); }, 1);
  gwbench::add("log-kept-open", "spdlog", BM_SpdlogLine, 1);
  gwbench::add("log-open-per-line", "gw-ulog", [](benchmark::State& st) { fileLine(st, false); }, 1);
  gwbench::add("log-open-per-line", "write", [](benchmark::State& st) { rawWrite(st, true); }, 1);
  gwbench::add("log-open-per-line", "fstat-write", [](benchmark::State& st) { rawWrite(st, true, true); }, 1);
  gwbench::add("log-open-per-line", "spdlog", BM_SpdlogPerLine, 1);
  gwbench::runAll(&argc, argv);
  spdlog::shutdown();
  return 0;
}
