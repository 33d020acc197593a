// Command runner: every external tool runs through here, as an argument
// vector (never a shell line built from data), with its exit status and
// output captured and a time limit. Background runs are reaped. Children
// get the process's environment without the secret settings (GW_CFG_KEY,
// GW_AUTH_MULT), and hold no descriptor of the program but their three
// standard ones: the rest, close-on-exec or not, is closed as they start.
//
// Under a test root (GW_ROOT set) the commands that change the machine
// (reboot, sync, pkill, the package install and restart commands, ...) must
// resolve on PATH to a stand-in under the root; anything else is refused.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

using GwArgv = std::vector<std::string>;

struct GwCmdResult {
  bool started = false;    // the program could be executed
  bool timedOut = false;   // killed at the time limit
  int exitStatus = -1;     // exit status when it exited normally, else -1
  int termSignal = 0;      // signal that ended it, else 0
  std::string output;      // standard output and standard error, interleaved
  bool ok() const { return started && !timedOut && exitStatus == 0; }
};

struct GwCmdOptions {
  // Limit of the tool's run: when the tool itself still runs at it, the
  // tool, every process it started (in whatever group or session) and its
  // process group are killed (SIGKILL), the output given up and the run
  // timed out. Once the tool has exited, its output is read
  // for about a second more at most: a process it left behind (in its
  // group or out of it) may hold the output open. The run then ends with
  // the tool's own status, a line names the tool, and the process it left
  // is not killed.
  int timeoutMs = 60000;
  size_t maxOutput = 1 << 20;   // output kept at the most; the rest is read and dropped
  std::string stdinPath;        // file for standard input ("" = /dev/null)
  std::string stdoutPath;       // when set, standard output goes to this file instead
  bool appendStdout = false;    // append to stdoutPath rather than truncate
  // "NAME=value" entries for this child only: added to the environment it
  // inherits (an entry replaces one of the same name), never to the caller's.
  std::vector<std::string> env;
};

// Runs argv[0] (looked up on PATH) and waits for it. Returns res.ok().
bool gwRunCommand(const GwArgv& argv, GwCmdResult* res = nullptr, const GwCmdOptions& opt = GwCmdOptions());

// Test hook: while one is set, gwRunCommand starts nothing and hands each
// run to it instead (before the test-root rule, as nothing runs); the hook
// fills the result and gwRunCommand returns res.ok(). Background runs are
// not handed to it. An empty hook runs commands for real again.
using GwCommandHook = std::function<void(const GwArgv& argv, const GwCmdOptions& opt, GwCmdResult* res)>;
void gwSetCommandHook(GwCommandHook hook);

// Test watch: called with (target, signal) just before each signal
// gwRunCommand sends at a time limit to the tool (its SIGSTOP and SIGKILL)
// or its process group (target -pid); the signal is sent as well. The tool
// is not reaped before its last signal. The signals to the processes the
// tool started (stopped before they are killed) are not passed to it. An
// empty watch removes it.
using GwSignalWatch = std::function<void(pid_t target, int sig)>;
void gwSetCommandSignalWatch(GwSignalWatch watch);

// Starts the steps one after the other in a background child process and
// returns its pid at once (-1 when it could not start). With stopOnFailure,
// a failing step ends the run with that step's status. A process a step
// leaves behind belongs to the run as well, in whatever group or session:
// the run ends once the last of them has ended, with the status of the last
// step run. At timeoutMs (rounded up to the next whole second; 0 or less: no
// limit) every process of the run still running is killed, the running step
// with it: the run's status is then 137. The child is reaped by
// gwReapBackground(), which every gwRun* call also does.
pid_t gwRunBackground(const std::vector<GwArgv>& steps, bool stopOnFailure = true, int timeoutMs = 300000);
// The background limit in whole seconds: timeoutMs rounded up (1000 -> 1,
// 1001 -> 2); 0 (no limit) for 0 or less.
unsigned gwLimitSeconds(int timeoutMs);
// Reaps finished background runs; returns how many are still running.
int gwReapBackground();
// Waits up to timeoutMs for every background run to end; true when none is left.
bool gwWaitBackground(int timeoutMs);
// Exit status of a reaped background run (-1 unknown or not ended yet). The
// statuses of the last 16 reaped runs are kept.
int gwBackgroundStatus(pid_t pid);
// Background runs the runner keeps a record of (running and recently ended).
size_t gwBackgroundRecordSize();

// True when the runner would accept argv[0] (see the test-root rule above).
bool gwCommandAllowed(const std::string& prog, std::string* why = nullptr);
// Full path of prog on PATH ("" when not found). A name with '/' is checked as is.
std::string gwFindProgram(const std::string& prog);
