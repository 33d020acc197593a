/*
 * Builds a temporary system root with a generated map, runs programs in it as child processes and
 * waits on them by polling. The constructor picks the ports and writes the map and log
 * configuration before start() can fork a child that reads them. start() puts each pid in
 * children_, stop() and run() take it out again, and the destructor stops what is left before the
 * tree goes. waitExit() polls through waitFor(), and both run() and stop() rely on it. The two
 * functions at the end make raw wire bytes and need no root.
 */
#include "E2eEnv.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/GwTestUtil.h"
#include "messaging/CeConn.h"
#include "messaging/CeMsg.h"

namespace e2e {

const char* const kSysName = "127.0.0.5";

std::string tolvPath() { return std::string(GW_BINARY_DIR) + "/tolv/tolv"; }
std::string peerPath() { return std::string(GW_BINARY_DIR) + "/tools/gw_block_peer"; }
std::string quorbPath() { return std::string(GW_BINARY_DIR) + "/quorb/quorb"; }
std::string boardSimPath() { return std::string(GW_BINARY_DIR) + "/tools/gw_board_sim"; }

namespace {

// One block's map entry; ports is both how many port numbers follow it and how many load lines it
// gets.
struct Blk {
  const char* name;
  uint32_t id;
  const char* text;
  int ports;
};
const Blk kBlocks[] = {{"APMB", kBlkPmb, "pm", 1},     {"ACFGB", kBlkCfgb, "cfg", 1},
                       {"ACALLB", kBlkCallb, "call", 1}, {"ADSPB", kBlkDspb, "dsp", 1},
                       {"ATOLV", kBlkTolv, "tolv", 2},  {"ATEST", kBlkTest, "test", 1},
                       {"AKESTO", kBlkKesto, "ipc", 1}, {"AQUORB", kBlkQuorb, "quorb", 1},
                       {"CFGB", kBlkGwCfgb, "gwcfg", 1}};

// Makes each leading part in turn: "GW/log" gives GW, then GW/log. An existing directory is no
// error, so the calls can share GW.
void mkdirs(const std::string& root, const char* rel) {
  std::string p = root;
  std::string r = rel;
  size_t at = 0;
  while (at != std::string::npos) {
    size_t next = r.find('/', at);
    p = root + "/" + r.substr(0, next);
    ::mkdir(p.c_str(), 0755);
    at = next == std::string::npos ? next : next + 1;
  }
}

}  // namespace

Root::Root(const MapOptions& opt) : sysId_(opt.sysId), sysName_(opt.sysName.empty() ? kSysName : opt.sysName) {
  root_ = gwtest::makeTempDir("e2e_");
  // With an empty root, file() would yield paths directly under "/".
  if (root_.empty()) std::abort();
  for (const char* d : {"GW/config", "GW/fail", "GW/log"}) mkdirs(root_, d);
  // The ports a program takes beside the map's (tolv's console, the CMU
  // link of kesto) are this test's own too, so that a second run of the
  // suite beside this one finds them free; a test may set others.
  env_["GW_CLI_PORT"] = std::to_string(gwtest::freePort());
  env_["GW_CMU_PORT"] = std::to_string(gwtest::freePort());
  std::string blocks, load;
  for (const Blk& b : kBlocks) {
    // A dropped block gets no map line, load line or port, so port() throws for it.
    if (opt.dropBlock == b.name) continue;
    char line[160];
    std::snprintf(line, sizeof(line), "%-8s 0x%04X %s", b.name, b.id, b.text);
    blocks += line;
    for (int i = 0; i < b.ports; i++) {
      // Kesto's link listener takes its block's port + 1.
      uint16_t p = b.id == kBlkKesto ? gwtest::freePortPair() : gwtest::freePort();
      // Only instance 0's port is kept: port("ATOLV") gives the first of its two, the second
      // stands in the map alone.
      if (i == 0) ports_[b.name] = p;
      blocks += " " + std::to_string(p);
    }
    blocks += "\n";
    // ATOLV yields "ATOLV NORM 1 tolv 0" and "ATOLV NORM 1 tolv 1".
    for (int i = 0; i < b.ports; i++) load += std::string(b.name) + " NORM 1 " + b.text + " " + std::to_string(i) + "\n";
  }
  std::string map = std::string("[SYSTEM]\n") + sysName_ + " " + std::to_string(opt.sysId) + "\n[COMPONENT]\nSUB ALONE " + sysName_ +
                    "\n[TEHV_LOCATION]\n" + sysName_ +
                    " slot-1\n[IP_VERSION]\nIP_VERSION IPV4\n[APPL_ENABLE]\nVYQ_ENABLE 0\nDWQ_ENABLE 0\n"
                    "[BLOCK_INFO]\n# the first record is looked up by nobody\nAMAPBASE 0x0001 reserved " +
                    std::to_string(gwtest::freePort()) + "\n" + blocks;
  if (!opt.noLoadInfo) map += std::string("[SYSLOAD_INFO]\n") + sysName_ + " " + sysName_ + "\n[" + sysName_ + "]\n" + load;
  gwtest::writeFile(file("GW/config/SYS_INFO.ini"), map);
  if (opt.logConfig) {
    std::string cfg;
    for (const Blk& b : kBlocks)
      for (int i = 0; i < b.ports; i++) {
        std::string sec = std::string(b.name) + "_" + std::to_string(i);
        cfg += "[" + sec + "]\nloglevel: LOG_INFO LOG_WARN LOG_MIN LOG_MAJ LOG_CRIT LOG_DEB0 LOG_DEB1 LOG_DEB2 LOG_DEB3\n"
               "destmask: FILE\nlogsize: 50000000\ndestfile: /GW/log/" + sec + ".log\n";
      }
    gwtest::writeFile(file("GW/config/QD_LOG_LEVEL.ini"), cfg);
  }
}

Root::~Root() {
  // stop() takes each child out of the list, so walk from the back.
  while (!children_.empty()) stop(children_.back());
  // Only now is no listed child left that could still write into the tree.
  gwtest::removeTree(root_);
}

std::string Root::read(const std::string& rel) const { return gwtest::readFile(file(rel)); }
bool Root::exists(const std::string& rel) const { return gwtest::exists(file(rel)); }

std::string Root::makeFifo(const std::string& name) const {
  std::string p = file(name);
  ::mkfifo(p.c_str(), 0600);
  return p;
}

pid_t Root::start(const std::string& program, const std::vector<std::string>& args, const std::string& outName) {
  std::string out = file(outName + ".out"), err = file(outName + ".err");
  pid_t pid = ::fork();
  if (pid == 0) {
    // A child never outlives a test process that dies before its teardown.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::chdir(root_.c_str()) != 0) _exit(127);
    setenv("GW_ROOT", root_.c_str(), 1);
    setenv("QD_HOME", root_.c_str(), 1);
    setenv("GW_HOSTNAME", sysName_.c_str(), 1);
    setenv("GW_AUTH_MULT", std::to_string(kAuthMult).c_str(), 1);
    // The order decides who wins: removals come after the defaults above, so they can drop
    // GW_AUTH_MULT, and setEnv() entries come last, so they override both.
    for (const std::string& name : unset_) unsetenv(name.c_str());
    for (const auto& e : env_) setenv(e.first.c_str(), e.second.c_str(), 1);
    // The dup2 copies on 1 and 2 lack the close-on-exec flag and survive execv, while these
    // descriptors close. Reusing an outName truncates the earlier output.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int efd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::dup2(fd, 1);
    if (efd >= 0) ::dup2(efd, 2);
    std::vector<std::string> words = gwtest::programArgv(program, args);
    // These pointers refer into words, which must stay unchanged until execv.
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process; run() then
    // returns 127.
    _exit(127);
  }
  if (pid > 0) children_.push_back(pid);
  return pid;
}

int Root::run(const std::string& program, const std::vector<std::string>& args, const std::string& outName, int ms) {
  pid_t pid = start(program, args, outName);
  int st = waitExit(pid, ms);
  if (st < 0) stop(pid);
  // waitExit() has reaped a program that ended, so its pid must leave the list before the kernel
  // reuses it. After stop() nothing is found here.
  for (auto it = children_.begin(); it != children_.end(); ++it)
    if (*it == pid) {
      children_.erase(it);
      break;
    }
  return st;
}

pid_t Root::startPeer(const std::string& blk, const std::vector<std::string>& extra) {
  makeFifo(blk + ".fifo");
  std::vector<std::string> args = {"block", blk, "0", "record", file(blk + ".rec"), "commands", file(blk + ".fifo")};
  // The extra commands go before "run 0", so the peer gets them ahead of it.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("run");
  args.push_back("0");
  return start(peerPath(), args, blk);
}

void Root::command(const std::string& blk, const std::string& line) const {
  // Without a reader on the FIFO a non-blocking open fails at once, and the command is dropped
  // silently instead of hanging the test.
  int fd = ::open(file(blk + ".fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  std::string l = line + "\n";
  ssize_t w = ::write(fd, l.data(), l.size());
  (void)w;
  ::close(fd);
}

void Root::stop(pid_t pid) {
  if (pid <= 0) return;
  bool mine = false;
  for (auto it = children_.begin(); it != children_.end(); ++it)
    if (*it == pid) {
      children_.erase(it);
      mine = true;
      break;
    }
  // Unlisted pids are never signalled. SIGCONT goes first because a suspended child would not act
  // on SIGTERM.
  if (!mine) return;
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGTERM);
  // -1 also means death by signal, such as this SIGTERM; the child is then already reaped and the
  // probe with signal 0 fails, so SIGKILL is left for one still there.
  if (waitExit(pid, 5000) < 0 && ::kill(pid, 0) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

bool waitFor(const std::function<bool()>& done, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(gwtest::scaledMs(ms));
  while (!done()) {
    // One last check counts a condition that came true during the final sleep.
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int waitExit(pid_t pid, int ms) {
  int st = 0;
  // Success reaps the child, so its status can be had once; a second call for that pid runs out
  // its time and gives -1.
  bool ended = waitFor([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, ms);
  if (!ended) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string loginRecord(uint32_t entId, uint32_t sysId, uint32_t mult) {
  // The product wraps at 32 bits: entity 0x06090100 with kAuthMult gives 0x450D9100.
  CeAuthRecord r{entId, sysId, 12345, entId * mult};
  uint8_t b[kCeAuthLen];
  ceAuthPack(r, b);
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

std::string blockFrame(uint32_t msgId, uint32_t src, uint32_t dest, const std::string& body) {
  CeMsgHead h;
  // Header fields not set below go out as zero.
  std::memset(&h, 0, sizeof h);
  // Counts the body alone, and is set before the header turns to network order; the body is
  // appended unchanged.
  h.bodyLen = static_cast<uint32_t>(body.size());
  h.msgId = msgId;
  h.src = src;
  h.dest = dest;
  ceMsgHeadToNet(&h);
  return std::string(reinterpret_cast<const char*>(&h), sizeof h) + body;
}

}  // namespace e2e
