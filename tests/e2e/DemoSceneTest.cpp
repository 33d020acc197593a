// The demo scene that scripts/run shows, run on the test build: an NPU and
// an ECU board in their own roots, the CMU link peer and a loopback ftp
// server. Checks what the stand-in blocks, the CMU peer and the server
// received, and that nothing the scene started is left running.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "E2eEnv.h"
#include "E2eSecrets.h"
#include "common/GwTestUtil.h"

namespace {

// Entity ids of the scene's maps: NPU system 1, ECU system 3, CMU 200.
constexpr uint32_t kEcuCallb = 0x03030100, kNpuCallb = 0x01030100, kGwCallb = 0x01120300;
constexpr uint32_t kEcuKesto = 0x03050300, kNpuKesto = 0x01050100, kEcuQuorb = 0x03060100;
constexpr uint32_t kCmuCfg = 0xc8020200, kEcuTolv = 0x03070100;
constexpr uint32_t kRelay = 0x0102000f, kLinkStatus = 0x03020012, kBackupRs = 0x02000019;

struct Rec {
  uint32_t msgId, src;
  std::string body;
};

// The lines a stand-in block recorded: "MSGID SRC LEN HEX".
std::vector<Rec> records(const std::string& path, uint32_t msgId) {
  std::vector<Rec> out;
  std::istringstream in(gwtest::readFile(path));
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string id, src, len, hex;
    if (!(w >> id >> src >> len >> hex) || std::stoul(id, nullptr, 16) != msgId) continue;
    Rec r{msgId, static_cast<uint32_t>(std::stoul(src, nullptr, 16)), ""};
    for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2)
      r.body.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out.push_back(r);
  }
  return out;
}

uint32_t word(const std::string& b, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The relay frames a block got from its kesto: header {src, dst} and the
// carried bytes.
struct Frame {
  uint32_t src, dst, msgId;
  std::string carried;
};
std::vector<Frame> relays(const std::string& rec, uint32_t from) {
  std::vector<Frame> out;
  for (const Rec& r : records(rec, kRelay))
    if (r.src == from && r.body.size() >= 24) out.push_back({word(r.body, 0), word(r.body, 4), word(r.body, 16), r.body.substr(24)});
  return out;
}

// Starts the scene script (--keep, its roots under dir, its output to out,
// env added to its environment); with once, --once within bound seconds,
// else the interactive demo.
pid_t startScene(const std::string& dir, const std::string& out, bool once, int bound,
                 const std::vector<std::pair<std::string, std::string>>& env = {}) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    for (const auto& e : env) ::setenv(e.first.c_str(), e.second.c_str(), 1);
    FILE* f = std::fopen(out.c_str(), "w");
    if (f) {
      ::dup2(fileno(f), 1);
      ::dup2(fileno(f), 2);
    }
    std::string script = std::string(GW_SOURCE_DIR) + "/scripts/demo_scene.py";
    std::string b = std::to_string(bound);
    if (once)
      ::execl("/usr/bin/python3", "python3", script.c_str(), "--bin", GW_BINARY_DIR, "--once", "--keep", "--dir",
              dir.c_str(), "--bound", b.c_str(), static_cast<char*>(nullptr));
    else
      ::execl("/usr/bin/python3", "python3", script.c_str(), "--bin", GW_BINARY_DIR, "--keep", "--dir", dir.c_str(),
              static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Waits for the scene's end (within ms, stretched by the time scale); its exit status, -1 if it did not
// end (it is then stopped).
int endOf(pid_t pid, int ms) {
  int st = e2e::waitExit(pid, ms);
  if (st < 0) {
    ::kill(pid, SIGTERM);
    if (e2e::waitExit(pid, 20000) < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  return st;
}

// Runs the scene script to its end (within ms); its exit status, -1 if it
// did not end.
int runScene(const std::string& dir, const std::string& out, int bound, int ms) {
  return endOf(startScene(dir, out, true, bound), ms);
}

// Every process the scene announced (its " pid N" lines) has ended; the
// number of them.
int expectAllEnded(const std::string& out) {
  std::istringstream lines(out);
  int pids = 0;
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(" pid ");
    if (at == std::string::npos || line.find(" start ") == std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::atoi(line.c_str() + at + 5));
    if (pid <= 0) continue;
    pids++;
    errno = 0;
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << line;
  }
  return pids;
}

// The text of the line that holds what, from what on; "" when none does.
std::string lineFrom(const std::string& out, const std::string& what) {
  size_t at = out.find(what);
  if (at == std::string::npos) return "";
  at += what.size();
  return out.substr(at, out.find('\n', at) - at);
}

// The pid of the last start line that holds what; 0 when none does.
pid_t lastPidOf(const std::string& out, const std::string& what) {
  size_t at = out.rfind(what);
  if (at == std::string::npos) return 0;
  std::string line = out.substr(at, out.find('\n', at) - at);
  size_t pid = line.find(" pid ");
  return pid == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(line.c_str() + pid + 5));
}

// The lines of a program's log above INFO (WAR, MIN, MAJ, CRI) from the
// first line that holds from to the next that holds to; "?" when either is
// missing.
std::string aboveInfo(const std::string& log, const std::string& from, const std::string& to) {
  std::istringstream lines(log);
  std::string found;
  bool in = false;
  for (std::string line; std::getline(lines, line);) {
    in = in || line.find(from) != std::string::npos;
    if (!in) continue;
    std::istringstream w(line);
    std::string time, level;
    if (line[0] != '\t' && w >> time >> level && (level == "WAR" || level == "MIN" || level == "MAJ" || level == "CRI"))
      found += line + "\n";
    if (line.find(to) != std::string::npos) return found;
  }
  return "?";
}

// A failed test keeps the scene's folder (renamed, so that the temporary
// folder's removal passes it by) and names it: its logs show why.
struct KeptOnFailure {
  const gwtest::TempDir& dir;
  ~KeptOnFailure() {
    if (!::testing::Test::HasFailure()) return;
    const std::string kept = dir.path + ".failed";
    if (::rename(dir.path.c_str(), kept.c_str()) == 0)
      std::fprintf(stderr, "the scene's roots and logs are kept in %s\n", kept.c_str());
  }
};

std::string onlyEntry(const std::string& dir) {
  std::string name;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strncmp(e->d_name, "gw-demo.", 8) == 0) name = dir + "/" + e->d_name;
    ::closedir(d);
  }
  return name;
}

// The scene drives the same programs that the other end-to-end tests start
// under emulation; the native run shows the scene itself.
const char* const kNotEmulated =
    "the scene repeats the native run's; the programs are run under emulation by the other end-to-end tests";

TEST(DemoScene, TwoBoardsRelayBackUpLogsAndSurviveAKilledKesto) {
  GW_SKIP_UNDER_EMULATOR(kNotEmulated);
  gwtest::TempDir dir("scene_");
  KeptOnFailure keep{dir};
  // More room than scripts/run's 60 s: the test build is slower and shares the machine.
  const int baseS = 120;
  const int bound = std::max(baseS, gwtest::scaledMs(baseS * 1000) / 1000);  // the scene's own limit, in seconds
  const std::string outFile = dir.file("scene.out");
  ASSERT_EQ(runScene(dir.path, outFile, bound, (baseS + 30) * 1000), 0) << gwtest::readFile(outFile);
  const std::string out = gwtest::readFile(outFile);
  EXPECT_NE(out.find("done    every step of the scene was seen"), std::string::npos) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  const std::string base = onlyEntry(dir.path);
  ASSERT_FALSE(base.empty());
  const std::string npu = base + "/npu/", ecu = base + "/ecu/";

  // The relay: at the NPU's ACALLB with the gateway's CALLB translated to
  // the local block, and its answer back at the ECU's ACALLB.
  bool there = false, back = false;
  for (const Frame& f : relays(npu + "ACALLB.rec", kNpuKesto))
    there |= f.src == kEcuCallb && f.dst == kNpuCallb && f.msgId == 0x0700cafe && f.carried == "hello from the ECU";
  for (const Frame& f : relays(ecu + "ACALLB.rec", kEcuKesto))
    back |= f.src == kNpuCallb && f.dst == kEcuCallb && f.msgId == 0x0700cafe && f.carried == "hello from the ECU";
  EXPECT_TRUE(there) << gwtest::readFile(npu + "ACALLB.rec");
  EXPECT_TRUE(back) << gwtest::readFile(ecu + "ACALLB.rec");
  char translated[64];
  std::snprintf(translated, sizeof translated, "CALLB 0x%08x -> 0x%08x", kGwCallb, kNpuCallb);
  EXPECT_NE(out.find(translated), std::string::npos) << out;
  // The CMU peer: the frame passed on along link 12, and the NPU's heartbeats.
  const std::string cmu = gwtest::readFile(base + "/cmu_link_peer.out");
  char passed[96];
  std::snprintf(passed, sizeof passed, "RX src=0x%08x dst=0x%08x ", kEcuCallb, kCmuCfg);
  EXPECT_NE(cmu.find(passed), std::string::npos) << cmu;
  EXPECT_NE(cmu.find("msg_id=0x01000001 link_num=12"), std::string::npos) << cmu;

  // The log backup: the archive at the server, both responses at the ECU's ACFGB.
  const std::string archive = base + "/ftp/up/log_E02.tar.gz";
  EXPECT_EQ(gwtest::readFile(archive).substr(0, 2), "\x1f\x8b");
  std::string members;
  if (FILE* p = ::popen(("tar -tzf '" + archive + "' 2>&1").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) members += buf;
    ::pclose(p);
  }
  EXPECT_NE(members.find("board.log"), std::string::npos) << members;
  std::vector<Rec> rs = records(ecu + "ACFGB.rec", kBackupRs);
  ASSERT_EQ(rs.size(), 2u) << gwtest::readFile(ecu + "ACFGB.rec");
  for (size_t i = 0; i < rs.size(); i++) {
    EXPECT_EQ(rs[i].src, kEcuQuorb);
    ASSERT_EQ(rs[i].body.size(), 144u);
    EXPECT_EQ(rs[i].body[12], i == 0 ? 2 : 1);
    EXPECT_EQ(std::string(rs[i].body.c_str() + 13), "/up/log_E02.tar.gz");
  }
  // The scene's line gives the final result with what it means.
  EXPECT_NE(out.find("ECU ACFGB got the response, result 1 (success)\n"), std::string::npos) << out;
  // The request carried the ftp password through both kestos, whose frame
  // dumps are on at the information level: no file the programs wrote on
  // either board holds it in any form.
  std::string ftpPass = gwtest::readFile(base + "/ftp.pass");
  while (!ftpPass.empty() && (ftpPass.back() == '\n' || ftpPass.back() == '\r')) ftpPass.pop_back();
  ASSERT_GE(ftpPass.size(), 8u);
  EXPECT_NE(gwtest::readFile(ecu + "GW/log/AKESTO_0.log").find("readBody:fd("), std::string::npos);
  for (const std::string& root : {npu, ecu})
    for (const auto& f : e2esecret::programFiles(root, {}))
      EXPECT_EQ(e2esecret::passwordFound(f.second, ftpPass), "") << f.first << " holds the ftp password";
  // The request names both servers with a protocol the ECU's quorb carries
  // out: nothing of the backup is logged above INFO.
  EXPECT_EQ(aboveInfo(gwtest::readFile(ecu + "GW/log/AQUORB_0.log"), "[procLogBackupMessage] Recv Msg",
                      "[procLogBackupMessage] position="),
            "");

  // Tolv: its link check answered, its boot-up report at the ECU's ACFGB;
  // the trunk's ring reports and the hook reports at the ECU's ACALLB once
  // the cards can give them.
  auto lineMsgs = [](const std::string& rec, uint32_t msgId, uint8_t id) {
    int n = 0;
    for (const Rec& r : records(rec, msgId))
      n += r.src == kEcuTolv && r.body.size() >= 12 && r.body.compare(0, 2, "\x7e\x80") == 0 &&
           static_cast<uint8_t>(r.body[10]) == id;
    return n;
  };
  EXPECT_GE(lineMsgs(ecu + "ACFGB.rec", 0x06010001, 0x42), 1) << gwtest::readFile(ecu + "ACFGB.rec");
  if (out.find("n/a     ring") == std::string::npos) {  // the trunk card in service
    EXPECT_NE(out.find("ok      ring"), std::string::npos) << out;
    EXPECT_GE(lineMsgs(ecu + "ACALLB.rec", 0x06020001, 0x05), 1);  // ring detected
    EXPECT_GE(lineMsgs(ecu + "ACALLB.rec", 0x06020001, 0x06), 1);  // no more ring
  }
  if (out.find("n/a     hook") == std::string::npos) {
    EXPECT_NE(out.find("ok      hook"), std::string::npos) << out;
    EXPECT_GE(lineMsgs(ecu + "ACALLB.rec", 0x06020001, 0x00), 1);  // off-hook
    EXPECT_GE(lineMsgs(ecu + "ACALLB.rec", 0x06020001, 0x01), 1);  // on-hook
  } else {
    EXPECT_EQ(lineMsgs(ecu + "ACALLB.rec", 0x06020001, 0x00), 0);
  }

  // The NPU's blocks were told of link 2 up, down when the ECU's kesto was
  // killed, up again after its restart, and down at the end; and of the
  // CMU link.
  std::string seq;
  bool cmuUp = false;
  for (const Rec& r : records(npu + "ACFGB.rec", kLinkStatus)) {
    if (word(r.body, 4) == 2) seq += word(r.body, 0) ? "U" : "D";
    cmuUp |= word(r.body, 4) == 12 && word(r.body, 0) == 1;
  }
  EXPECT_EQ(seq, "UDUD");
  EXPECT_TRUE(cmuUp);

  // Nothing the scene started runs on, and the stop list names each.
  EXPECT_GE(expectAllEnded(out), 15);
  for (const char* label : {"CMU link peer", "ftp server", "ECU tolv", "NPU kesto", "ECU kesto", "ECU ACALLB"})
    EXPECT_NE(out.find(std::string("stop    ") + label + " (pid "), std::string::npos) << label;
  EXPECT_EQ(out.find(") ended: "), std::string::npos) << out;
  // The ECU's first kesto, killed by the restart step, is told as such and
  // not started again by the demo's process keeping.
  EXPECT_EQ(out.find("manager "), std::string::npos) << out;
  EXPECT_EQ(out.find("had ended"), std::string::npos) << out;
  EXPECT_EQ(gwtest::countOf(out, "): killed by the scene (SIGKILL) in its restart step\n"), 1) << out;
}

// Sends one command line to tolv's console at 127.0.0.12:port and waits
// (bounded, scaled) for the first answer line holding `answer`; true when
// it came.
bool consoleCommand(uint16_t port, const std::string& line, const std::string& answer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.12", &a.sin_addr);
  if (fd < 0 || ::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  const std::string l = line + "\n";
  std::string got;
  bool sent = ::send(fd, l.data(), l.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(l.size());
  gwtest::Deadline until(10000);
  while (sent && got.find(answer) == std::string::npos && !until.passed()) {
    struct pollfd p = {fd, POLLIN, 0};
    char buf[512];
    if (::poll(&p, 1, until.leftMs()) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.find(answer) != std::string::npos;
}

// The environment of a running process ("NAME=value" entries).
std::vector<std::string> environOf(pid_t pid) {
  std::vector<std::string> out;
  std::string all = gwtest::readFile("/proc/" + std::to_string(pid) + "/environ");
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The interactive demo after its scene: it names the simulated board's state
// file, a ready gw_board_sim command line and the console; a handset lifted,
// dialled on and put back with that command is one event line each,
// decoded, the keys * # 0 as such; a card pulled and put back is started
// again by the configuration block's stand-in, and its port reports again;
// the board switched off by tolv's power cut and on again is one line each,
// and tolv is started and brought into service again; a killed process is
// one line; SIGINT stops everything. The caller's settings reach the
// programs, but not those the scene sets itself: no process gets the
// caller's, and one that runs on no board gets none.
TEST(DemoScene, AfterTheSceneEachReportIsOneEventLine) {
  GW_SKIP_UNDER_EMULATOR(kNotEmulated);
  gwtest::TempDir dir("scene_");
  KeptOnFailure keep{dir};
  const int ms = 120000;
  const std::string outFile = dir.file("scene.out");
  // The settings that lay out the boards, each with a value of the caller's
  // that must reach no process.
  const std::vector<std::pair<std::string, std::string>> scenes = {
      {"GW_ROOT", "/nonexistent-root"},   {"QD_HOME", "/nonexistent-home"},   {"GW_HOSTNAME", "127.0.0.99"},
      {"GW_SIM_BOARD", "/nonexistent-sim"}, {"GW_CLI_ADDR", "127.0.0.99"},    {"GW_CLI_PORT", "1"},
      {"GW_KESTO_LINK_ADDR", "127.0.0.99"}, {"GW_CMU_PORT", "1"}};
  std::vector<std::pair<std::string, std::string>> env = scenes;
  env.push_back({"GW_CLI_IDLE_S", "4711"});
  pid_t scene = startScene(dir.path, outFile, false, 0, env);
  std::string out;
  const bool running = e2e::waitFor(
      [&] {
        out = gwtest::readFile(outFile);
        return out.find("from here each line is one event") != std::string::npos ||
               out.find("missing ") != std::string::npos;
      },
      ms);
  const std::string sim = lineFrom(out, "simulated board: GW_SIM_BOARD=");
  const bool hookable = out.find("n/a     hook") == std::string::npos;
  auto pidOf = [&](const std::string& startLine) {
    return static_cast<pid_t>(std::atoi(lineFrom(lineFrom(out, startLine), " pid ").c_str()));
  };
  // Tolv's environment: the caller's idle limit, the scene's console port
  // and root; the CMU link peer's and the ftp server's (no board): the
  // caller's idle limit and none of the board settings.
  const std::string tolv = lineFrom(out, "start   ECU  ATOLV   tolv ");
  const pid_t tolvPid = pidOf("start   ECU  ATOLV   tolv ");
  const std::string console = lineFrom(tolv, "console on 127.0.0.12:");
  const pid_t cmuPid = pidOf("start   CMU  -       link peer ");
  const pid_t ftpPid = pidOf("start   -    -       ftp server ");
  if (running && tolvPid > 0) {
    const std::vector<std::string> env = environOf(tolvPid);
    auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
    EXPECT_TRUE(has("GW_CLI_IDLE_S=4711")) << ::testing::PrintToString(env);
    EXPECT_FALSE(console.empty()) << tolv;
    EXPECT_TRUE(has("GW_CLI_PORT=" + console)) << ::testing::PrintToString(env);
    for (const auto& e : scenes) EXPECT_FALSE(has(e.first + "=" + e.second)) << ::testing::PrintToString(env);
  }
  for (pid_t boardless : {cmuPid, ftpPid}) {
    if (!running || boardless <= 0) continue;
    const std::vector<std::string> env = environOf(boardless);
    EXPECT_NE(std::find(env.begin(), env.end(), "GW_CLI_IDLE_S=4711"), env.end()) << ::testing::PrintToString(env);
    for (const auto& e : scenes)
      for (const std::string& entry : env) EXPECT_NE(entry.rfind(e.first + "=", 0), 0u) << boardless << ": " << entry;
  }
  // The ftp server's password: in a file that only this user can read or
  // write, never on the server's command line, which every local user sees.
  if (running && ftpPid > 0) {
    const std::string passFile = onlyEntry(dir.path) + "/ftp.pass";
    std::string pass = gwtest::readFile(passFile);
    if (!pass.empty() && pass.back() == '\n') pass.pop_back();
    EXPECT_GE(pass.size(), 8u) << passFile;
    struct stat st {};
    EXPECT_EQ(::lstat(passFile.c_str(), &st), 0) << passFile;
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    std::string cmdline = gwtest::readFile("/proc/" + std::to_string(ftpPid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_FALSE(cmdline.empty());
    EXPECT_EQ(pass.empty() ? size_t{0} : cmdline.find(pass), std::string::npos) << cmdline;
    // Its folders: this user's, and nobody else may write them (no link
    // of another user in the place of the next upload).
    for (const char* sub : {"/ftp", "/ftp/up"}) {
      const std::string folder = onlyEntry(dir.path) + sub;
      struct stat fst {};
      EXPECT_EQ(::lstat(folder.c_str(), &fst), 0) << folder;
      EXPECT_TRUE(S_ISDIR(fst.st_mode)) << folder;
      EXPECT_EQ(fst.st_mode & 07777, 0755u) << folder;
      EXPECT_EQ(fst.st_uid, ::geteuid()) << folder;
    }
  }
  e2e::Root root;  // where the tool runs
  auto board = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {"--file", sim});
    return root.run(e2e::boardSimPath(), words, "sim", 20000);
  };
  auto seen = [&](const std::string& line, int times) {
    return e2e::waitFor([&] { return gwtest::countOf(gwtest::readFile(outFile), line) == times; }, 20000);
  };
  if (running && hookable && !sim.empty()) {
    EXPECT_NE(lineFrom(out, "lift a handset: GW_SIM_BOARD=" + sim + " ").find(e2e::boardSimPath() + " hook 0 2 on"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ECU tolv console: 127.0.0.12 port "), std::string::npos) << out;
    const std::string report = "event   ECU ACALLB <- ATOLV: ";
    const std::string off = report + "hook-off report slot 0 port 2\n", on = report + "hook-on report slot 0 port 2\n";
    // Lifted, dialled on, put back.
    EXPECT_EQ(board({"hook", "0", "2", "on"}), 0);
    EXPECT_TRUE(seen(off, 1)) << gwtest::readFile(outFile);
    EXPECT_EQ(board({"digits", "0", "2", "*#07"}), 0);
    EXPECT_TRUE(seen(report + "digit report '7' slot 0 port 2\n", 1)) << gwtest::readFile(outFile);
    std::string dialled;
    std::istringstream lines(gwtest::readFile(outFile));
    for (std::string l; std::getline(lines, l);)
      if (l.find(report + "digit report ") != std::string::npos) dialled += lineFrom(l, "digit report ") + "\n";
    EXPECT_EQ(dialled, "'*' slot 0 port 2\n'#' slot 0 port 2\n'0' slot 0 port 2\n'7' slot 0 port 2\n")
        << gwtest::readFile(outFile);
    EXPECT_EQ(board({"hook", "0", "2", "off"}), 0);
    EXPECT_TRUE(seen(on, 1)) << gwtest::readFile(outFile);
    // The card pulled and put back: the stand-in starts it, and the port
    // reports again.
    EXPECT_EQ(board({"nocard", "0"}), 0);
    EXPECT_TRUE(seen("event   ECU ACFGB <- ATOLV: card out: slot 0\n", 1)) << gwtest::readFile(outFile);
    EXPECT_EQ(board({"card", "0", "0xF8"}), 0);
    EXPECT_TRUE(seen("config  ECU ACFGB starts the card put in slot 0 (CARD_START)\n", 1)) << gwtest::readFile(outFile);
    EXPECT_TRUE(seen("event   ECU ACFGB <- ATOLV: slot start success slot 0\n", 1)) << gwtest::readFile(outFile);
    EXPECT_EQ(board({"hook", "0", "2", "on"}), 0);
    EXPECT_TRUE(seen(off, 2)) << gwtest::readFile(outFile);
    EXPECT_EQ(board({"hook", "0", "2", "off"}), 0);
    EXPECT_TRUE(seen(on, 2)) << gwtest::readFile(outFile);
  }
  // The power cut from tolv's console switches the board off; on again, a
  // new tolv is notified by the process manager's stand-in, its link check
  // answered and its cards started.
  const uint16_t cliPort = static_cast<uint16_t>(std::atoi(console.c_str()));
  if (running && cliPort > 0 && !sim.empty()) {
    EXPECT_TRUE(consoleCommand(cliPort, "POWERCUT", "POWER CUT!!!"));
    EXPECT_TRUE(seen("board   the ECU's simulated board is off: ", 1)) << gwtest::readFile(outFile);
    // The tool's command line, behind the emulator's words in a cross build.
    EXPECT_NE(lineFrom(gwtest::readFile(outFile), "board   bring it back: GW_SIM_BOARD=" + sim + " ")
                  .find(e2e::boardSimPath() + " poweron "),
              std::string::npos)
        << gwtest::readFile(outFile);
    EXPECT_EQ(board({"poweron"}), 0);
    EXPECT_TRUE(seen("board   the ECU's simulated board is on again: ", 1)) << gwtest::readFile(outFile);
    EXPECT_TRUE(seen("event   ECU ACFGB <- ATOLV: boot-up report: ", 1)) << gwtest::readFile(outFile);
    EXPECT_TRUE(seen("event   ECU ACFGB <- ATOLV: slot start success slot 1\n", 1)) << gwtest::readFile(outFile);
    if (hookable) {
      EXPECT_TRUE(seen("event   ECU ACFGB <- ATOLV: slot start success slot 0\n", 2)) << gwtest::readFile(outFile);
    }
  }
  // A kesto killed from outside is started again after its end's line, as
  // the process manager does, and its links come up with nothing typed.
  pid_t kestoPid = 0;
  if (running) {
    out = gwtest::readFile(outFile);
    kestoPid = lastPidOf(out, "start   ECU  AKESTO  kesto ");
    const std::string npuUp = "event   NPU ACFGB <- AKESTO: link 2 up ", ecuUp = "event   ECU ACFGB <- AKESTO: link 0 up ";
    const int npuUps = gwtest::countOf(out, npuUp), ecuUps = gwtest::countOf(out, ecuUp);
    EXPECT_GT(kestoPid, 0) << out;
    if (kestoPid > 0) ::kill(kestoPid, SIGTERM);
    const std::string pid = std::to_string(kestoPid);
    EXPECT_TRUE(seen("exit    ECU kesto (pid " + pid + ") ended: exit status 0", 1)) << gwtest::readFile(outFile);
    EXPECT_TRUE(seen("manager restarts ECU kesto (pid " + pid + " ended: exit status 0)\n", 1))
        << gwtest::readFile(outFile);
    EXPECT_TRUE(e2e::waitFor(
        [&] {
          const std::string now = gwtest::readFile(outFile);
          return gwtest::countOf(now, npuUp) > npuUps && gwtest::countOf(now, ecuUp) > ecuUps;
        },
        30000))
        << gwtest::readFile(outFile);
    EXPECT_NE(lastPidOf(gwtest::readFile(outFile), "start   ECU  AKESTO  kesto "), kestoPid);
  }
  // Any other process that ends without the demo ending it is one line and
  // is not started again; the demo's status is then 1.
  if (running && cmuPid > 0) {
    ::kill(cmuPid, SIGKILL);
    const std::string ended = "exit    CMU link peer (pid " + std::to_string(cmuPid) + ") ended: killed by SIGKILL";
    EXPECT_TRUE(e2e::waitFor([&] { return gwtest::readFile(outFile).find(ended) != std::string::npos; },
                             20000))
        << gwtest::readFile(outFile);
  }
  ::kill(scene, SIGINT);
  EXPECT_EQ(endOf(scene, 60000), 1);
  out = gwtest::readFile(outFile);
  ASSERT_TRUE(running) << out;
  ASSERT_FALSE(sim.empty()) << out;
  ASSERT_GT(cmuPid, 0) << out;
  EXPECT_GT(ftpPid, 0) << out;
  EXPECT_GT(tolvPid, 0) << out;
  // The two ends from outside; only the kesto is started again (the
  // scene's own stops and Ctrl-C are no restarts).
  EXPECT_EQ(gwtest::countOf(out, ") ended: "), 2) << out;
  EXPECT_EQ(gwtest::countOf(out, "manager restarts "), 1) << out;
  EXPECT_GT(kestoPid, 0) << out;
  EXPECT_NE(out.find("stop    ECU kesto (pid " + std::to_string(kestoPid) + "): had ended, exit status 0"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("stop    CMU link peer (pid " + std::to_string(cmuPid) + "): had ended, killed by SIGKILL"),
            std::string::npos)
      << out;
  // The first tolv, which the scene stopped itself, is not taken for one
  // that ended.
  EXPECT_NE(out.find("stop    ECU tolv (pid " + std::to_string(tolvPid) + "): stopped by the scene when the board's "
                     "power came back"),
            std::string::npos)
      << out;
  EXPECT_GE(expectAllEnded(out), 17);
  // The roots kept by --keep are told with the run's status and the two
  // processes that ended on their own, each once.
  EXPECT_NE(out.find("kept    roots and logs in " + onlyEntry(dir.path) +
                     " (the run ends with status 1: ECU kesto, CMU link peer ended without the demo ending them)\n"),
            std::string::npos)
      << out;
  if (!hookable) GTEST_SKIP() << "the 4-port FXS card did not come into service: no hook report";
}

}  // namespace
