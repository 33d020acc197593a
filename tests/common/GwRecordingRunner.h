// A recording command runner for the tests of every program: while one
// lives, the command runner starts nothing; each run is recorded (argument
// vector, the run's own environment entries, options) and answered with a
// scripted result. A reply's action runs during the run, so it can look at
// or write the files a real tool would (a file that lives only while the
// tool runs, an output file).
//
//   gwtest::RecordingRunner rr;
//   rr.reply("wget", gwtest::Reply(8, "404 Not Found\n"));
//   ... code under test ...
//   ASSERT_EQ(rr.runs.size(), 1u);
//   EXPECT_EQ(rr.runs[0].argv[0], "wget");
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "platform/GwCommand.h"

namespace gwtest {

struct RecordedRun {
  GwArgv argv;
  std::vector<std::string> env;  // GwCmdOptions::env of the run
  GwCmdOptions opt;
  // Value of one of the run's own environment entries ("" when not given).
  std::string envValue(const std::string& name) const {
    for (const auto& e : env)
      if (e.compare(0, name.size() + 1, name + "=") == 0) return e.substr(name.size() + 1);
    return "";
  }
};

struct Reply {
  using Action = std::function<void(const RecordedRun&)>;
  explicit Reply(int status = 0, std::string out = "", Action act = nullptr)
      : exitStatus(status), output(std::move(out)), action(std::move(act)) {}
  // A run killed at its time limit, and a program that could not be started.
  static Reply timeout() {
    Reply r;
    r.timedOut = true;
    return r;
  }
  static Reply notStarted() {
    Reply r;
    r.started = false;
    return r;
  }
  int exitStatus;
  std::string output;
  Action action;  // runs while the "tool" runs
  bool started = true;
  bool timedOut = false;
};

class RecordingRunner {
 public:
  RecordingRunner() {
    gwSetCommandHook([this](const GwArgv& argv, const GwCmdOptions& opt, GwCmdResult* res) { run(argv, opt, res); });
  }
  ~RecordingRunner() { gwSetCommandHook(nullptr); }
  RecordingRunner(const RecordingRunner&) = delete;
  RecordingRunner& operator=(const RecordingRunner&) = delete;

  // Replies for runs of a program (argv[0]), used in turn; the last one
  // stays for every later run. Programs without a reply exit with 0.
  void reply(const std::string& prog, const Reply& r) { mReplies[prog].push_back(r); }

  // The argument vectors of the runs, each joined by blanks (for tables).
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : runs) {
      std::string l;
      for (const auto& a : r.argv) l += (l.empty() ? "" : " ") + a;
      out.push_back(l);
    }
    return out;
  }

  std::vector<RecordedRun> runs;

 private:
  void run(const GwArgv& argv, const GwCmdOptions& opt, GwCmdResult* res) {
    runs.push_back(RecordedRun{argv, opt.env, opt});
    Reply r;
    auto it = mReplies.find(argv[0]);
    if (it != mReplies.end() && !it->second.empty()) {
      r = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
    }
    if (r.action) r.action(runs.back());
    res->started = r.started;
    res->timedOut = r.timedOut;
    res->exitStatus = r.started && !r.timedOut ? r.exitStatus : -1;
    res->termSignal = r.timedOut ? 9 : 0;
    res->output = r.output.substr(0, opt.maxOutput);
  }
  std::map<std::string, std::deque<Reply>> mReplies;
};

}  // namespace gwtest
