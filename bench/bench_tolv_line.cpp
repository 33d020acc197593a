// The line process under load, in one run:
//
// - line-rt-warn, line-rt-info: the built tolv, started with its local
//   blocks on loopback, answers a slot status request (a 60-byte block
//   message: header and the 12-byte line message) with its slot status (72
//   bytes); this process is the configuration block. Beside it, a raw TCP
//   ping-pong of the same sizes over a blocking socket with TCP_NODELAY.
//   -warn: tolv logs warnings and faults only; -info: its information
//   traces on as well, the level of the sample settings a board runs with.
// - tick10ms: 10 ms ticks while a block floods the ticking process with
//   line messages, 2000 a second (14 every 7 ms on the flooder's own clock,
//   each period's 14 sent after a random delay within the period, so that
//   they fall at every phase of the ticks and of the ticking loop's 2 ms
//   steps alike within a run, not at phases a run keeps: the 7 ms period
//   against the 10 ms tick repeats every 70 ms): gw-ptm-flood, a
//   10 ms timer of the line process's kind (the timer set of a 10 ms unit
//   over the event loop) in this process, each flood message traced to the
//   log file as the received message trace does; gw-tolv-warn and
//   gw-tolv-info, the built tolv's own 10 ms line service tick (its
//   Sli10msTimer, recorded by tolv itself under GW_TOLV_TICK_STATS and
//   reported on SIGUSR2) while the call block floods tolv at the same rate,
//   tolv at the two levels. Each of them ticks at the same moment as a
//   baseline of its own, timerfd-flood: a plain timerfd and epoll loop in a
//   child process on another CPU under the same flood over a loopback TCP
//   connection (TCP_NODELAY, as a block connection) from a flooder beside
//   it, what it reads written to a file with write(2). The
//   two sides (each a ticking process and its flooder) keep their CPUs for
//   the run; --sides-traded puts each side on the other's CPUs (scripts/bench
//   alternates it by round, so that what one CPU suffers falls on both sides
//   over the rounds, and no trade falls inside a run). The counters (the
//   baseline's with the prefix base_): n the ticks counted (the baseline
//   counts its timer's expirations: one it missed counts as a tick, late by
//   the time from its due time to the read that found it), late_p50_ns,
//   late_p99_ns and late_max_ns the lateness of a tick: how long after its
//   due time on its schedule it ran (a 10 ms timer of the loop: the due time
//   of the timer set's step that runs it, on the loop's clock; the timerfd:
//   its start plus 10 ms for each expiration before), ivmin_ns and ivmax_ns
//   the shortest and the longest interval between two ticks,
//   late_over100us_share the share of the ticks more than 0.1 ms late,
//   span_ns how long the ticks ran, flood_msgs the flood's messages the
//   ticking process took, whole 1 when it took nine in ten of the flood and
//   of the ticks its run's span holds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "GwBench.h"
#include "GwBenchBlock.h"
#include "e2e/E2eEnv.h"
#include "log/ULog.h"
#include "log/USwc.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "messaging/CmUtilOam.h"
#include "platform/GwClock.h"
#include "transport/SkPTm.h"
#include "world/SkSensor.h"
#include "world/SkWorld.h"

namespace {

constexpr uint32_t kLineMsgId = 0x06060001;
constexpr uint32_t kHeadLen = 48;
constexpr uint32_t kReqLen = 12, kAnsLen = 24;  // SLOT_STATUS_REQ in, its answer out
// Ticks of one tick iteration (--ticks=N; scripts/bench gives 2000). The
// tick measures give a median and a 99th percentile: four thousand ticks
// put forty ticks above the latter, two thousand twenty.
int gTicks = 4000;
constexpr int kFloodMs = 7;        // the flood's own period
constexpr int kFloodPerPeriod = 14;  // messages per period: 2000 a second
constexpr int kFloodSpreadUs = kFloodMs * 1000;  // each period's messages after a random delay below this
bool gSidesTraded = false;           // --sides-traded
constexpr uint8_t kLinkChkAck = 0x61;  // a line message tolv takes without an answer
constexpr const char* kWarnLevels = "LOG_WARN LOG_MIN LOG_MAJ LOG_CRIT";

e2e::Root* gRoot = nullptr;
CeEntity* gEnt = nullptr;
CeMsgBuf* gBuf = nullptr;
uint32_t gTolvEnt = 0;
int gLastId = -1;  // message id of tolv's last line message to this block
pid_t gTolvPid = -1;
long gFloodIn = 0;
int gRaw = -1;
pid_t gRawPeer = -1;
pid_t gCallbPid = -1, gTestPid = -1;  // the flooders of tolv and of this process

// A line message from the configuration block: port 0, length, destination
// 0x30 (the line process), source 0x20, its id.
void lineMsg(uint8_t* b, uint8_t id, uint32_t len) {
  std::memset(b, 0, len);
  const uint8_t head[] = {0x7e, 0x80, 0, 0, (uint8_t)(len >> 8), (uint8_t)len, 0, 0, 0x30, 0x20, id, 0};
  std::memcpy(b, head, sizeof head);
}

void onMessage(CeMsg* m, CeEntity*, CeConn*) {
  if (m->head.bodyLen <= 10) return;
  if (m->head.src == gTolvEnt) {
    gLastId = (uint8_t)m->body[10];
    SkWorld::sRunning = 0;
  } else if (m->head.msgId == kLineMsgId) {
    // The flood: traced as the received message trace does.
    char hex[3 * 16 + 1] = "";
    for (uint32_t i = 0; i < std::min<uint32_t>(m->head.bodyLen, 16); i++)
      std::snprintf(hex + 3 * i, 4, "%02X ", (uint8_t)m->body[i]);
    ULOG(LOG_DEB1, APP, "[MSG RX:FLOOD] %s", hex);
    ++gFloodIn;
  }
}

// Tolv's connection once it is up (the message buffer's head then set for
// msgId with a body of len bytes), else null.
CeConn* tolvMsg(uint32_t msgId, uint32_t len) {
  CeConn* c = gEnt->findConn(gTolvEnt);
  if (c == nullptr || c->state != CeCONNECTED) return nullptr;
  gBuf->head = CeMsgHead();
  gBuf->head.msgId = msgId;
  gBuf->head.src = gEnt->entId;
  gBuf->head.dest = gTolvEnt;
  gBuf->head.bodyLen = len;
  return c;
}

bool sendToTolv(uint8_t id, uint32_t len) {
  CeConn* c = tolvMsg(kLineMsgId, len);
  if (c == nullptr) return false;
  lineMsg(reinterpret_cast<uint8_t*>(gBuf->body), id, len);
  return c->send(gBuf, 0) >= 0;
}

// Whether a socket listens on the port (from /proc, without connecting).
bool listening(uint16_t port) {
  char want[16];
  std::snprintf(want, sizeof want, ":%04X ", port);
  std::string tcp = gwtest::readFile("/proc/net/tcp");
  for (size_t at = 0; (at = tcp.find(want, at)) != std::string::npos; at++)
    if (tcp.compare(at + 6 + 13, 3, " 0A") == 0) return true;  // local address, remote address, state LISTEN
  return false;
}

// ---- set-up: tolv and its blocks, this process as the configuration block

bool setUp() {
  gRoot = new e2e::Root();
  // Warnings and faults (the -info measures switch tolv's information
  // traces on for their run, as the sample settings have them). This block,
  // the flood's receiver, also traces at debug level, of its own lines only
  // the application's: the flood's trace.
  std::string levels = gRoot->read("GW/config/QD_LOG_LEVEL.ini");
  const std::string key = "loglevel: ";
  for (size_t at = 0; (at = levels.find(key, at)) != std::string::npos;) {
    at += key.size();
    levels.replace(at, levels.find('\n', at) - at, kWarnLevels);
  }
  size_t own = levels.find('\n', levels.find(key, levels.find("[ACFGB_0]")));
  levels.insert(own, " LOG_DEB1\nprocmask: APP");
  gwtest::writeFile(gRoot->file("GW/config/QD_LOG_LEVEL.ini"), levels);
  setenv("GW_ROOT", gRoot->path().c_str(), 1);
  setenv("QD_HOME", gRoot->path().c_str(), 1);
  setenv("GW_HOSTNAME", e2e::kSysName, 1);
  setenv("GW_AUTH_MULT", "0x2545F491", 1);
  gRoot->setEnv("GW_CLI_PORT", std::to_string(gwbench::freePort()));
  gBuf = new CeMsgBuf();
  if (!uLogOpen("ACFGB", 0, nullptr)) return false;  // the flood's trace goes to GW/log/ACFGB_0.log
  gEnt = gwbench::blockStart("ACFGB", onMessage);
  if (!gEnt) return false;
  gTolvEnt = gRoot->ent(e2e::kBlkTolv);
  gRoot->setEnv("GW_TOLV_TICK_STATS", gRoot->file("tick.stats"));
  // Tolv and the blocks are this process's peers and run on their CPU.
  {
    gwbench::OnPeerCpu onPeers;
    gTolvPid = gRoot->start(e2e::tolvPath(), {"0"}, "tolv");
  }
  if (gTolvPid <= 0) return false;
  if (!e2e::waitFor([] { return listening(gRoot->port("ATOLV")); }, 20000)) return false;
  {
    gwbench::OnPeerCpu onPeers;
    gRoot->startPeer("ADSPB");
    gCallbPid = gRoot->startPeer("ACALLB", {"request", "ATOLV", "0"});
    gRoot->startPeer("APMB", {"startup", "ATOLV", "0"});
    // The flooding block, commanded through its FIFO; it connects to this
    // block while tolv comes up.
    gTestPid = gRoot->startPeer("ATEST", {"request", "ACFGB", "0"});
  }
  // The link check's boot-up report, then the console start.
  if (!gwbench::loopUntil([] { return gLastId == 0x41; }, 20000)) return false;
  sendToTolv(0x61, kReqLen);
  if (!gwbench::loopUntil([] { return gLastId == 0x42; }, 20000)) return false;
  return gwbench::loopUntil(
      [] {
        CeConn* c = gEnt->findConn(gRoot->ent(e2e::kBlkTest));
        return c != nullptr && c->state == CeCONNECTED;
      },
      20000);
}

// The raw peer: reads the 60-byte request, answers 72 bytes.
[[noreturn]] void rawEcho(int l) {
  gwbench::pinPeer();
  int fd = accept(l, nullptr, nullptr);
  gwbench::noDelay(fd);
  char in[kHeadLen + kReqLen], out[kHeadLen + kAnsLen] = {};
  while (gwbench::readFull(fd, in, sizeof in) && gwbench::writeFull(fd, out, sizeof out)) {
  }
  _exit(0);
}

bool rawUp() {
  uint16_t port = gwbench::freePort();
  int l = gwbench::listenOn(port);
  if (l < 0) return false;
  gRawPeer = fork();
  if (gRawPeer == 0) rawEcho(l);
  close(l);
  gRaw = gwbench::connectTo(port);
  return gRaw >= 0;
}

void tearDown() {
  if (gRaw >= 0) close(gRaw);
  if (gRawPeer > 0) {
    kill(gRawPeer, SIGKILL);
    waitpid(gRawPeer, nullptr, 0);
  }
  delete gRoot;  // stops tolv and the peers
}

// ---- the round trip

void tolvRoundTrip(benchmark::State& st) {
  for (auto _ : gwbench::measured(st)) {
    gLastId = -1;
    if (!sendToTolv(0x60, kReqLen) || !gwbench::loopUntil([] { return gLastId == 0x40; }, 5000))
      return st.SkipWithError("no slot status answer");
  }
}

// The log command of the OAM change-log-level message to tolv; the
// request after it on the same connection finds it done.
bool tolvLogCommand(const char* cmd) {
  CeConn* c = tolvMsg(OAMS_ctChgLogLev, (uint32_t)std::strlen(cmd) + 1);
  if (c == nullptr) return false;
  std::memcpy(gBuf->body, cmd, gBuf->head.bodyLen);
  return c->send(gBuf, 0) >= 0;
}

// The round trip with tolv's information traces on (the sample settings'
// level): every dispatch, header read, body read and write of its loop
// writes a line to its log file.
void tolvInfoRoundTrip(benchmark::State& st) {
  if (!tolvLogCommand("+INFO")) return st.SkipWithError("no log command");
  tolvRoundTrip(st);
  tolvLogCommand("-INFO");
}

void rawRoundTrip(benchmark::State& st) {
  char out[kHeadLen + kReqLen] = {}, in[kHeadLen + kAnsLen];
  for (auto _ : gwbench::measured(st))
    if (!gwbench::writeFull(gRaw, out, sizeof out) || !gwbench::readFull(gRaw, in, sizeof in))
      return st.SkipWithError("raw peer lost");
}

// ---- the tick under a flood, beside a baseline ticking at the same moment

// What one side of a tick measure counted over its run.
struct TickSummary {
  double n = 0;                      // ticks counted
  double p50 = 0, p99 = 0, max = 0;  // lateness of a tick against its due time, ns
  double ivmin = 0, ivmax = 0;       // the shortest and the longest interval, ns
  double over = 0;                   // share of the ticks more than 0.1 ms late
  double flood = 0;                  // flood messages the ticking process took
  double spanNs = 0;                 // how long its ticks ran
};

// The percentiles of the ticks' lateness (ns after each tick's due time),
// the share of them more than 0.1 ms late and the bounds of the intervals
// (a tick lost shows as an interval near 20 ms, a tick caught up as one
// near 0). GW_BENCH_TICKS=1 also prints every tick on stderr: the name of
// its side, its lateness and its interval from the tick before.
TickSummary summarize(const char* side, std::vector<int64_t> late, const std::vector<int64_t>& intervals) {
  TickSummary s;
  if (getenv("GW_BENCH_TICKS"))
    for (size_t i = 0; i < late.size(); i++)
      fprintf(stderr, "%s tick late %.3f ms interval %.3f ms\n", side, (double)late[i] / 1e6,
              i == 0 || i > intervals.size() ? 0.0 : (double)intervals[i - 1] / 1e6);
  s.n = (double)late.size();
  if (late.empty()) return s;
  std::sort(late.begin(), late.end());
  s.p50 = (double)late[late.size() / 2];
  s.p99 = (double)late[std::min(late.size() - 1, late.size() * 99 / 100)];
  s.max = (double)late.back();
  s.over = (double)(late.end() - std::upper_bound(late.begin(), late.end(), 100000)) / (double)late.size();
  if (!intervals.empty()) {
    s.ivmin = (double)*std::min_element(intervals.begin(), intervals.end());
    s.ivmax = (double)*std::max_element(intervals.begin(), intervals.end());
  }
  return s;
}

// Several runs of one side: counts and times add up, the percentiles and
// bounds are the worst of the runs.
void combine(TickSummary* all, const TickSummary& s) {
  if (s.n == 0) return;
  if (all->n == 0) {
    *all = s;
    return;
  }
  all->over = (all->over * all->n + s.over * s.n) / (all->n + s.n);
  all->n += s.n;
  all->p50 = std::max(all->p50, s.p50);
  all->p99 = std::max(all->p99, s.p99);
  all->max = std::max(all->max, s.max);
  all->ivmin = std::min(all->ivmin, s.ivmin);
  all->ivmax = std::max(all->ivmax, s.ivmax);
  all->flood += s.flood;
  all->spanNs += s.spanNs;
}

// Whether the ticks and the flood happened as meant over the run: nine in
// ten of the ticks its span holds, and of the flood's messages. (Under a
// syscall trace a loop or a flooder can fall far behind; a count per tick
// is then no count of a tick under this flood.)
bool whole(const TickSummary& s) {
  return s.n >= 0.9 * s.spanNs / 1e7 && s.flood >= 0.9 * s.spanNs / 1e6 * kFloodPerPeriod / kFloodMs;
}

void tickCounters(benchmark::State& st, const std::string& prefix, const TickSummary& s) {
  st.counters[prefix + "n"] = s.n;
  st.counters[prefix + "flood_msgs"] = s.flood;
  st.counters[prefix + "span_ns"] = s.spanNs;
  st.counters[prefix + "whole"] = whole(s) ? 1 : 0;
  if (s.n == 0) return;
  st.counters[prefix + "late_p50_ns"] = s.p50;
  st.counters[prefix + "late_p99_ns"] = s.p99;
  st.counters[prefix + "late_max_ns"] = s.max;
  st.counters[prefix + "ivmin_ns"] = s.ivmin;
  st.counters[prefix + "ivmax_ns"] = s.ivmax;
  st.counters[prefix + "late_over100us_share"] = s.over;
}

double nsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}

// The hex of a line message's 12 bytes.
std::string lineHex(uint8_t id) {
  uint8_t m[kReqLen];
  lineMsg(m, id, kReqLen);
  std::string hex;
  for (uint8_t b : m) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    hex += h;
  }
  return hex;
}

// Starts (total > 0) or stops a flood of line messages from the peer block
// `from` to block `to`, on the peer's own clock.
void flood(const char* from, const char* to, uint8_t id, long total) {
  gRoot->command(from, std::string("flood ") + to + " 0 0x06060001 " + lineHex(id) + " " + std::to_string(kFloodMs) +
                           " " + std::to_string(kFloodPerPeriod) + " " + std::to_string(total) + " " +
                           std::to_string(kFloodSpreadUs));
}

// Messages of a flood that lasts `ticks` ticks, and some to spare.
long floodTotal(int ticks) { return (long)(ticks + 50) * 10 * 2000 / 1000; }

// -- gw-ptm-flood: a timer of tolv's kind in this process

// Each tick of this process's timer: ns after its step's due time, and ns
// from the tick before (both on the loop's clock).
std::vector<int64_t> gLate, gIntervals;
int64_t gPrevNs = -1;
int gTicksLeft = 0;
bool gGuardFired = false;
SkPTmEntity* gTickSet = nullptr;

int64_t tvNs(const struct timeval& tv) { return (int64_t)tv.tv_sec * 1000000000 + (int64_t)tv.tv_usec * 1000; }

int onTick(SkPTmInfo* info) {
  struct timeval due, now;
  gwGetTimeOfDay(&now);
  if (!skPTmStepDue(info, &due)) due = now;  // not of the loop's run: cannot be
  int64_t ns = tvNs(now);
  gLate.push_back(std::max<int64_t>(0, ns - tvNs(due)));
  if (gPrevNs >= 0) gIntervals.push_back(ns - gPrevNs);
  gPrevNs = ns;
  if (--gTicksLeft > 0) return 1;
  // The last tick ends its timer: nothing is left in the set, whose sensor
  // then stops until the next run sets a timer again.
  SkWorld::sRunning = 0;
  return 0;
}

// The programs set their timers from a callback of the loop, where the
// event time is the pass's own; so does this one. (A timer set outside the
// loop is armed from the event time of the loop's last pass, which may lie
// far back: the set's steps then run one per pass until they have caught
// up, several ticks at once.)
void startTicks(SkSensorTimer*) {
  gPrevNs = -1;
  if (skPTmSet(gTickSet, 1, 0, nullptr, nullptr, 0, onTick, nullptr) <= 0) SkWorld::sRunning = 0;
}

// One run of gTicks ticks under the test block's flood, each flood message
// traced to the log; go() is called as the run starts. An error text, or
// nullptr.
const char* ptmTicks(TickSummary* s, const std::function<void()>& go) {
  if (gTickSet == nullptr) gTickSet = skPTmOpen(skPTmUnit10MSEC, 100, 0, 0, -1, -1, 0);
  long in0 = gFloodIn;
  go();
  auto t0 = std::chrono::steady_clock::now();
  flood("ATEST", "ACFGB", 0x60, floodTotal(gTicks));
  gTicksLeft = gTicks;
  gGuardFired = false;
  // Only the timer and the flood wake this loop (and now and then a
  // message of tolv, which ends a pass); a guard ends it if the ticks stop.
  SkSensorTimer start(startTicks, 0, 0, nullptr, 1, 3000, 3);
  SkWorld::sRegisterTimer(&start);  // one run, in the next pass
  SkSensorTimer guard(
      [](SkSensorTimer*) {
        gGuardFired = true;
        SkWorld::sRunning = 0;
      },
      (uint32_t)gTicks * 20 + 2000, (uint32_t)gTicks * 20 + 2000, nullptr, 0, 3000, 3);
  SkSensorTimer* g = SkWorld::sRegisterTimer(&guard);
  while (gTicksLeft > 0 && !gGuardFired) SkWorld::sMainLoop();
  SkWorld::sUnregisterTimer(g);
  auto t1 = std::chrono::steady_clock::now();
  flood("ATEST", "ACFGB", 0x60, 0);
  *s = summarize("gw-ptm-flood", gLate, gIntervals);
  gLate.clear();
  gIntervals.clear();
  s->flood = (double)(gFloodIn - in0);
  s->spanNs = nsBetween(t0, t1);
  return gTicksLeft > 0 ? "the ticks stopped" : nullptr;
}

// -- gw-tolv-warn, gw-tolv-info: tolv's own line service tick

// tolv's summary of its ticks since the last one (see TolvTickStats.h),
// asked for with SIGUSR2; false when none comes within 5 s.
bool tolvTickSummary(std::vector<std::pair<std::string, double>>* out) {
  std::string path = gRoot->file("tick.stats");
  ::unlink(path.c_str());
  if (kill(gTolvPid, SIGUSR2) != 0) return false;
  // The file appears without a message to this loop: looked for every 10 ms.
  bool there = false;
  for (int i = 0; i < 500 && !(there = ::access(path.c_str(), F_OK) == 0); i++)
    gwbench::loopUntil([] { return false; }, 10);
  if (!there) return false;
  out->clear();
  std::string text = gwtest::readFile(path), key;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    size_t sp = line.find(' ');
    if (sp != std::string::npos) out->push_back({line.substr(0, sp), std::atof(line.c_str() + sp + 1)});
    at = nl + 1;
  }
  return !out->empty();
}

// The bytes a process has read so far (/proc/PID/io).
double bytesRead(pid_t pid) {
  std::string io = gwtest::readFile("/proc/" + std::to_string(pid) + "/io");
  size_t at = io.find("rchar: ");
  return at == std::string::npos ? 0 : std::atof(io.c_str() + at + 7);
}

// One run of tolv's ticks while the call block floods tolv with line
// messages it takes without an answer; go() is called as the run starts.
// The flood tolv took is what it read (it reads nothing else while it
// ticks), 60 bytes a message.
const char* tolvTicks(TickSummary* s, const std::function<void()>& go) {
  std::vector<std::pair<std::string, double>> sum;
  if (!tolvTickSummary(&sum)) return "no tick summary from tolv";  // starts a new count
  double read0 = bytesRead(gTolvPid);
  auto t0 = std::chrono::steady_clock::now();
  go();
  flood("ACALLB", "ATOLV", kLinkChkAck, floodTotal(gTicks));
  gwbench::loopUntil([] { return false; }, (gTicks + 5) * 10);  // at least gTicks ticks
  bool got = tolvTickSummary(&sum);
  auto t1 = std::chrono::steady_clock::now();
  double read1 = bytesRead(gTolvPid);
  flood("ACALLB", "ATOLV", kLinkChkAck, 0);
  if (!got) return "no tick summary from tolv";
  *s = TickSummary();
  double over = 0;
  for (auto& kv : sum) {
    if (kv.first == "n") s->n = kv.second;
    if (kv.first == "late_p50_ns") s->p50 = kv.second;
    if (kv.first == "late_p99_ns") s->p99 = kv.second;
    if (kv.first == "late_max_ns") s->max = kv.second;
    if (kv.first == "iv_min_ns") s->ivmin = kv.second;
    if (kv.first == "iv_max_ns") s->ivmax = kv.second;
    if (kv.first == "late_over100us_n") over = kv.second;
  }
  if (s->n > 0) s->over = over / s->n;
  s->flood = (read1 - read0) / (kHeadLen + kReqLen);
  s->spanNs = nsBetween(t0, t1);
  return nullptr;
}

// -- timerfd-flood: the baseline, beside each of them

// t + ns.
struct timespec plusNs(struct timespec t, long ns) {
  t.tv_nsec += ns;
  while (t.tv_nsec >= 1000000000L) {
    t.tv_sec++;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// The baseline's flooder: kFloodPerPeriod frames every kFloodMs ms on its
// own clock, each period's after a random delay below kFloodSpreadUs (as
// the block peer's flood), for at most the given number of periods or
// until the socket closes.
[[noreturn]] void rawFlooder(int fd, long periods) {
  char f[kHeadLen + kReqLen] = {};
  lineMsg(reinterpret_cast<uint8_t*>(f) + kHeadLen, 0x60, kReqLen);
  std::minstd_rand phase((unsigned)getpid() ^ (unsigned)std::chrono::steady_clock::now().time_since_epoch().count());
  struct timespec period;
  clock_gettime(CLOCK_MONOTONIC, &period);
  for (long p = 0; p < periods; p++) {
    struct timespec at = plusNs(period, (long)(phase() % kFloodSpreadUs) * 1000);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    for (int i = 0; i < kFloodPerPeriod; i++)
      if (!gwbench::writeFull(fd, f, sizeof f)) _exit(0);
    period = plusNs(period, kFloodMs * 1000000L);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &period, nullptr);
  }
  _exit(0);
}

int64_t tsNs(const struct timespec& t) { return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec; }

// gTicks ticks of a plain timerfd and epoll loop that writes what it reads
// from the flood to a file; false when the ticks stop. The timer runs on an
// absolute schedule: the k-th expiration is due at its start plus k times
// 10 ms. Every expiration counts as a tick, late by the time from its due
// time to the read that found it; a read that finds k of them is one
// interval since the last read and k - 1 intervals of 0 (the ticks it
// missed, caught up at once).
bool timerfdTicks(int in, TickSummary* s) {
  int log = ::open(gRoot->file("GW/log/timerfd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = tfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, tfd, &ev);
  ev.data.fd = in;
  epoll_ctl(ep, EPOLL_CTL_ADD, in, &ev);
  static char buf[65536];
  std::vector<int64_t> late, intervals;
  double bytes = 0;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  start = plusNs(start, 10000000);
  itimerspec its{{0, 10000000}, start};
  timerfd_settime(tfd, TFD_TIMER_ABSTIME, &its, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  int64_t prev = -1;
  int ticks = 0;
  while (ticks < gTicks) {
    epoll_event got[2];
    int n = epoll_wait(ep, got, 2, 1000);
    if (n <= 0) break;
    for (int i = 0; i < n; i++) {
      if (got[i].data.fd == tfd) {
        uint64_t exp;
        if (read(tfd, &exp, sizeof exp) != sizeof exp || exp == 0) continue;
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        int64_t ns = tsNs(t);
        for (uint64_t k = 0; k < exp; k++) late.push_back(ns - tsNs(start) - ((int64_t)ticks + (int64_t)k) * 10000000);
        if (prev >= 0) intervals.push_back(ns - prev);
        intervals.insert(intervals.end(), exp - 1, 0);
        prev = ns;
        ticks += (int)exp;
      } else {
        ssize_t r = read(in, buf, sizeof buf);
        if (r > 0) bytes += (double)r;
        if (r > 0 && log >= 0) {
          ssize_t w = write(log, buf, (size_t)r);
          (void)w;
        }
      }
    }
  }
  *s = summarize("timerfd-flood", late, intervals);
  s->flood = bytes / (kHeadLen + kReqLen);
  s->spanNs = nsBetween(t0, std::chrono::steady_clock::now());
  close(ep);
  close(tfd);
  if (log >= 0) close(log);
  return ticks >= gTicks;
}

// The two sides of a tick measure at the same moment: each a ticking
// process and its flooder.
struct TickSide {
  pid_t ticker, flooder;
  int tickerCpu, flooderCpu;  // where they run while the sides are not traded
};

// Puts a side's processes on the CPUs of `at`.
void placeSide(const TickSide& s, const TickSide& at) {
  gwbench::pinProcess(s.ticker, at.tickerCpu);
  gwbench::pinProcess(s.flooder, at.flooderCpu);
}

// The baseline's ticking process, a child of this process, on `cpu`:
// waits for a byte on `go` (none: it ends), then runs its ticks under the
// flood on `in`, its syscalls counted in the window `name`, and writes its
// summary to `res`.
[[noreturn]] void timerfdSide(int go, int in, int cpu, int res, const std::string& name) {
  gwbench::pinTask(0, cpu);
  char c;
  if (read(go, &c, 1) != 1) _exit(0);
  gwbench::mark("begin", name, {getpid()});
  TickSummary s;
  bool ok = timerfdTicks(in, &s);
  gwbench::mark("end", name);
  ok = ok && write(res, &s, sizeof s) == (ssize_t)sizeof s;
  _exit(ok ? 0 : 1);
}

// Forks a child that closes the descriptors `close` (the ends it has no
// use for) and runs fn; its pid.
pid_t forkWith(const std::vector<int>& close, const std::function<void()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    for (int fd : close) ::close(fd);
    fn();
    _exit(0);
  }
  return pid;
}

// A system contender's ticks (`run`; its ticking process and flooder
// `sys`, on their CPUs) with the timerfd baseline ticking at the same moment
// on CPUs of its own: both start when the contender's run does and both run
// gTicks ticks, so that both see the same moments of the host. With
// --sides-traded the contender runs on the baseline's CPUs and the baseline
// on the contender's. Each side's syscalls count in a window of its ticking
// process alone: NAME for the contender's, NAME/base for the baseline's.
using TickRun = std::function<const char*(TickSummary*, const std::function<void()>&)>;
void tickPair(benchmark::State& st, const std::string& name, TickSide sys, const TickRun& run) {
  st.SetLabel("timerfd-flood");
  const gwbench::Cpus& c = gwbench::cpus();
  TickSide base{-1, -1, c.otherSelf, c.otherPeer};
  const TickSide sysAt = gSidesTraded ? base : sys, baseAt = gSidesTraded ? sys : base;
  bool moved = gSidesTraded && c.self >= 0 && c.otherSelf != c.self;
  if (moved) placeSide(sys, sysAt);
  TickSummary sysAll, baseAll;
  for (auto _ : st) {
    int go[2], res[2], sv[2];
    // The flood comes over loopback TCP, as the system's comes over its
    // block connection.
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(res, O_CLOEXEC) != 0 || !gwbench::loopbackPair(sv))
      return st.SkipWithError("no pipe or no loopback connection");
    base.flooder = forkWith({go[1], res[0], res[1], sv[0]}, [&] {
      gwbench::pinTask(0, baseAt.flooderCpu);
      char b;
      if (read(go[0], &b, 1) == 1) rawFlooder(sv[1], (long)(gTicks + 50) * 10 / kFloodMs);
    });
    base.ticker = forkWith({go[1], res[0], sv[1]},
                           [&] { timerfdSide(go[0], sv[0], baseAt.tickerCpu, res[1], name + "/base"); });
    for (int fd : {go[0], res[1], sv[0], sv[1]}) close(fd);
    TickSummary s, b;
    // The contender's window opens as its run starts (after what it reads
    // to set the run up).
    const char* err = run(&s, [&] {
      gwbench::mark("begin", name, {sys.ticker});
      ssize_t w = write(go[1], "gg", 2);  // one byte each: flooder, ticker
      (void)w;
    });
    gwbench::mark("end", name);
    close(go[1]);  // a side not yet started ends
    int status = 0;
    bool ended =
        e2e::waitFor([&] { return waitpid(base.ticker, &status, WNOHANG) == base.ticker; }, gTicks * 20 + 10000);
    bool got = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
               read(res[0], &b, sizeof b) == (ssize_t)sizeof b;
    close(res[0]);
    for (pid_t p : {ended ? -1 : base.ticker, base.flooder})
      if (p > 0) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
    if (err || !got) {
      if (moved) placeSide(sys, sys);
      return st.SkipWithError(err ? err : "the baseline's ticks stopped");
    }
    combine(&sysAll, s);
    combine(&baseAll, b);
  }
  if (moved) placeSide(sys, sys);
  tickCounters(st, "", sysAll);
  tickCounters(st, "base_", baseAll);
}

void tolvTickPair(benchmark::State& st, bool info) {
  if (info && !tolvLogCommand("+INFO")) return st.SkipWithError("no log command");
  // Tolv and its flooder are both this process's peers.
  int peer = gwbench::cpus().peer;
  tickPair(st, info ? "tick10ms/gw-tolv-info" : "tick10ms/gw-tolv-warn", {gTolvPid, gCallbPid, peer, peer}, tolvTicks);
  if (info) tolvLogCommand("-INFO");
}

// The peer on each round trip's path, for the syscall count.
std::vector<pid_t> gTolvPath, gRawPath;

void registerAll() {
  gTolvPath = {gTolvPid};
  gRawPath = {gRawPeer};
  gwbench::add("line-rt-warn", "gw-tolv", tolvRoundTrip, 1, false, &gTolvPath);
  gwbench::add("line-rt-warn", "raw-tcp", rawRoundTrip, 1, false, &gRawPath);
  gwbench::add("line-rt-info", "gw-tolv", tolvInfoRoundTrip, 1, false, &gTolvPath);
  gwbench::add("line-rt-info", "raw-tcp", rawRoundTrip, 1, false, &gRawPath);
  gwbench::add(
      "tick10ms", "gw-ptm-flood",
      [](benchmark::State& st) {
        tickPair(st, "tick10ms/gw-ptm-flood", {getpid(), gTestPid, gwbench::cpus().self, gwbench::cpus().peer},
                 ptmTicks);
      },
      gTicks, true);
  gwbench::add("tick10ms", "gw-tolv-warn", [](benchmark::State& st) { tolvTickPair(st, false); }, gTicks, true);
  gwbench::add("tick10ms", "gw-tolv-info", [](benchmark::State& st) { tolvTickPair(st, true); }, gTicks, true);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // --ticks=N: the ticks of one tick iteration (default 4000);
  // --sides-traded: each tick side on the other's CPUs.
  int out = 1;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--ticks=", 8) == 0) {
      gTicks = std::atoi(argv[i] + 8);
      if (gTicks < 2) {
        fprintf(stderr, "--ticks takes a count of at least 2\n");
        return 2;
      }
    } else if (std::strcmp(argv[i], "--sides-traded") == 0) {
      gSidesTraded = true;
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  argv[argc] = nullptr;
  if (!gwbench::parseArgs(&argc, argv) || !gwbench::pinSelf()) return 2;
  const gwbench::Cpus& c = gwbench::cpus();
  std::string sys = std::to_string(c.self) + "/" + std::to_string(c.peer);
  std::string base = std::to_string(c.otherSelf) + "/" + std::to_string(c.otherPeer);
  benchmark::AddCustomContext("tick sides", "system side (ticker/flooder) on " + (gSidesTraded ? base : sys) +
                                                ", baseline on " + (gSidesTraded ? sys : base));
  int rc = 0;
  if (!setUp() || !rawUp()) {
    fprintf(stderr, "bench_tolv_line: set-up failed\n");
    if (gRoot) fprintf(stderr, "%s\n", gRoot->tolvLog().c_str());
    rc = 1;
  } else {
    registerAll();
    gwbench::runAll(&argc, argv);
  }
  tearDown();
  return rc;
}
