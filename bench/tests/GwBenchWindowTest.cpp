// The syscall count's window of a contender (gwbench::measured): under a
// fixed count (--iters) it opens just before the first timed iteration and
// closes just after the last, so that neither the set-up nor the tear-down
// around the loop falls into the count; a loop left early closes it all
// the same, a contender without a measured loop ends with an error, and a
// contender that sets its windows itself keeps only its own marks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GwBench.h"

namespace {

// What happened, in order: the contenders' own steps and the marks.
std::vector<std::string>& seen() {
  static std::vector<std::string> s;
  return s;
}
void record(const std::string& what) { seen().push_back(what); }
void onMark(const char* which, const std::string& name) { record(std::string(which) + " " + name); }

// Takes each run's error (empty: none) and prints nothing.
class Quiet : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) errors.push_back(r.error_occurred ? r.error_message : "");
  }
  std::vector<std::string> errors;
};

struct Case {
  const char* what;
  bool ownMarks;
  void (*body)(benchmark::State&);
  std::vector<std::string> events;  // "M/c" stands in the marks as the contender's name
  const char* error;                // a part of the run's error; nullptr: none
};

void wholeLoop(benchmark::State& st) {
  record("set up");
  for (auto _ : gwbench::measured(st)) record("iteration");
  record("torn down");
}

void loopLeftOnAnError(benchmark::State& st) {
  record("set up");
  int n = 0;
  for (auto _ : gwbench::measured(st)) {
    record("iteration");
    if (++n == 2) {
      st.SkipWithError("the peer is gone");
      break;
    }
  }
  record("torn down");
}

void plainLoop(benchmark::State& st) {
  record("set up");
  for (auto _ : st) record("iteration");
  record("torn down");
}

void ownWindow(benchmark::State& st) {
  record("set up");
  gwbench::mark("begin", "M/c/own");
  for (auto _ : gwbench::measured(st)) record("iteration");
  gwbench::mark("end", "M/c/own");
  record("torn down");
}

TEST(BenchWindowTest, TheCountsWindowIsTheTimedLoop) {
  const std::vector<Case> cases = {
      {"a whole loop", false, wholeLoop,
       {"set up", "begin M/c", "iteration", "iteration", "iteration", "end M/c", "torn down"}, nullptr},
      {"a loop left on an error", false, loopLeftOnAnError,
       {"set up", "begin M/c", "iteration", "iteration", "torn down", "end M/c"}, "the peer is gone"},
      {"a loop that is not measured", false, plainLoop,
       {"set up", "iteration", "iteration", "iteration", "torn down"}, "not gwbench::measured"},
      {"a contender with windows of its own", true, ownWindow,
       {"set up", "begin M/c/own", "iteration", "iteration", "iteration", "end M/c/own", "torn down"}, nullptr},
  };
  const long iters = gwbench::options().iters;
  gwbench::options().iters = 3;  // a fixed count: three iterations
  gwbench::markSeen = onMark;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen().clear();
    benchmark::ClearRegisteredBenchmarks();
    gwbench::registerOne({"M", "c", c.body, 1, c.ownMarks, nullptr});
    Quiet quiet;
    ASSERT_EQ(benchmark::RunSpecifiedBenchmarks(&quiet), 1u);
    EXPECT_EQ(seen(), c.events);
    ASSERT_EQ(quiet.errors.size(), 1u);
    if (c.error == nullptr)
      EXPECT_EQ(quiet.errors[0], "");
    else
      EXPECT_NE(quiet.errors[0].find(c.error), std::string::npos) << quiet.errors[0];
  }
  gwbench::markSeen = nullptr;
  gwbench::options().iters = iters;
  benchmark::ClearRegisteredBenchmarks();
}

}  // namespace
