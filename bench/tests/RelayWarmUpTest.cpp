// The relay benchmark warms every contender up alike: before each measure
// the system's contender and every baseline make the same count of round
// trips of the measure's size (bench_relay's counter warmup_trips), so
// that none of them meets the measure cold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/GwTestUtil.h"

namespace {

// Runs the built bench_relay with args, its output to files in dir; its
// exit status, or -1 when it did not end within the time limit (killed
// then, with what it started).
int runRelay(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> words = gwtest::programArgv(std::string(GW_BINARY_DIR) + "/bench/bench_relay", args);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int out = ::open((dir + "/relay.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  ::setpgid(pid, pid);
  // Its end, as the process descriptor's readiness (without one, as
  // waitpid's return: ctest's time limit bounds that wait).
  int pfd = (int)::syscall(SYS_pidfd_open, pid, 0);
  if (pfd >= 0) {
    gwtest::Deadline limit(120000);
    struct pollfd p = {pfd, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, limit.leftMs())) < 0 && errno == EINTR) {
    }
    ::close(pfd);
    if (r == 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// trips[measure][contender]: the warmup_trips counter of each benchmark of
// a Google Benchmark JSON file (-1: a benchmark without it).
std::map<std::string, std::map<std::string, double>> warmUpTrips(const std::string& json) {
  std::map<std::string, std::map<std::string, double>> trips;
  std::regex name(R"re(^\s*"name": "([^"/]+)/([^"/]+)[^"]*",)re"), counter(R"re(^\s*"warmup_trips": ([0-9.eE+-]+))re");
  std::istringstream in(json);
  std::string line, measure, contender;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, name)) {
      measure = m[1];
      contender = m[2];
      trips[measure][contender] = -1;
    } else if (!measure.empty() && std::regex_search(line, m, counter)) {
      trips[measure][contender] = std::stod(m[1]);
    }
  }
  return trips;
}

TEST(RelayWarmUpTest, EveryContenderMakesTheSameWarmUpTrips) {
  gwtest::TempDir dir("gw_relay_warm_up_");
  ASSERT_FALSE(dir.path.empty());
  // A round trip measure and a stream measure, at the two levels; one
  // iteration each.
  int rc = runRelay(dir.path, {"--benchmark_min_time=0", "--benchmark_filter=^relay-(rt64-warn|st1024-info)/",
                                 "--benchmark_out=" + dir.path + "/out.json", "--benchmark_out_format=json"});
  ASSERT_EQ(rc, 0) << gwtest::readFile(dir.path + "/relay.out");
  auto trips = warmUpTrips(gwtest::readFile(dir.path + "/out.json"));
  ASSERT_EQ(trips.size(), 2u) << gwtest::readFile(dir.path + "/out.json");
  const std::vector<std::string> contenders = {"gw-kesto", "loop-3hops", "raw-3hops", "sel-3hops", "zmq-2fwd"};
  double each = trips.begin()->second.begin()->second;
  EXPECT_GT(each, 0);
  for (const auto& [measure, per] : trips) {
    std::vector<std::string> names;
    for (const auto& [contender, n] : per) {
      names.push_back(contender);
      EXPECT_EQ(n, each) << measure << "/" << contender << " made another count of warm-up trips";
    }
    EXPECT_EQ(names, contenders) << measure;
  }
}

}  // namespace
