// The set-up of the end-to-end tests: a temporary system root with a small
// system map and log configuration, the built programs started as child
// processes in it, and bounded waits on their files.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/GwTestUtil.h"

namespace e2e {

// Where the built programs are.
std::string tolvPath();
std::string peerPath();
std::string quorbPath();
std::string boardSimPath();  // tools/gw_board_sim

// Entity ids of the test map: system 6 ("127.0.0.5"), block id, instance.
constexpr uint32_t kSys = 6;
inline uint32_t entOf(uint32_t blk, uint32_t inst = 0) { return kSys << 24 | blk << 8 | inst; }
constexpr uint32_t kBlkPmb = 0x0101, kBlkCfgb = 0x0201, kBlkCallb = 0x0301, kBlkDspb = 0x0401, kBlkKesto = 0x0501,
                   kBlkTolv = 0x0701, kBlkQuorb = 0x0801, kBlkTest = 0x0901, kBlkGwCfgb = 0x0B01;
extern const char* const kSysName;  // "127.0.0.5": the system the programs run as

// How the map of a test differs from the usual one.
struct MapOptions {
  std::string dropBlock;      // a block left out of the map
  bool noLoadInfo = false;    // no SYSLOAD_INFO: the map is unusable
  bool logConfig = true;      // write QD_LOG_LEVEL.ini
  uint32_t sysId = kSys;      // system id (board type) of the own system
  // The own system's name and address (kSysName when empty): "127.0.0.1",
  // localhost's own, for the one test of a map that names it so.
  std::string sysName;
};

// A temporary root: GW/config/SYS_INFO.ini, GW/config/QD_LOG_LEVEL.ini (every
// level to GW/log/<block>_<inst>.log), GW/fail, free ports for the blocks.
class Root {
 public:
  explicit Root(const MapOptions& opt = MapOptions());
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  const std::string& path() const { return root_; }
  std::string file(const std::string& rel) const { return root_ + "/" + rel; }
  std::string read(const std::string& rel) const;
  bool exists(const std::string& rel) const;
  uint16_t port(const std::string& blk) const { return ports_.at(blk); }
  // Entity id of a block of this root's map.
  uint32_t ent(uint32_t blk, uint32_t inst = 0) const { return sysId_ << 24 | blk << 8 | inst; }
  // An environment entry for every program started later ("NAME", "value").
  void setEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  // A variable no program started later has (GW_AUTH_MULT, say: the
  // built-in default multiplier), unless setEnv gives it again.
  void unsetEnv(const std::string& name) {
    env_.erase(name);
    unset_.push_back(name);
  }
  std::string tolvLog() const { return read("GW/log/ATOLV_0.log"); }
  // A FIFO under the root for a peer's commands.
  std::string makeFifo(const std::string& name) const;

  // Starts a program in the root (working directory the root; GW_ROOT,
  // QD_HOME, GW_HOSTNAME, GW_AUTH_MULT set); standard output goes to
  // <outName>.out, standard error to <outName>.err under the root. The child's pid.
  pid_t start(const std::string& program, const std::vector<std::string>& args, const std::string& outName);
  // Runs a program to its end (at most ms, scaled); its exit status, -1 when it did
  // not end in time (it is killed) or did not exit normally.
  int run(const std::string& program, const std::vector<std::string>& args, const std::string& outName, int ms);
  // Starts a fake block of the map: gw_block_peer "block NAME 0 record
  // <name>.rec commands <name>.fifo" followed by extra, then "run 0".
  pid_t startPeer(const std::string& blk, const std::vector<std::string>& extra = {});
  // Writes one command line to a fake block's FIFO.
  void command(const std::string& blk, const std::string& line) const;
  // Stops a child: SIGTERM, then SIGKILL after a while; reaps it.
  void stop(pid_t pid);

 private:
  std::string root_;
  std::map<std::string, uint16_t> ports_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> unset_;
  uint32_t sysId_ = kSys;
  std::string sysName_;
  std::vector<pid_t> children_;
};

using gwtest::hexOf;  // hex text of bytes, lower case

// The multiplier of every program a Root starts (GW_AUTH_MULT).
constexpr uint32_t kAuthMult = 0x2545F491u;
// What a block writes on a block connection it opens: its 16-byte login
// record made with the multiplier mult, and one framed message (header in
// network order, then the body).
std::string loginRecord(uint32_t entId, uint32_t sysId, uint32_t mult = kAuthMult);
std::string blockFrame(uint32_t msgId, uint32_t src, uint32_t dest, const std::string& body);

// Polls until done() is true or ms (stretched by the time scale) pass;
// done()'s last answer.
bool waitFor(const std::function<bool()>& done, int ms);
// Waits for a child's end (at most ms, scaled); its exit status, or -1.
int waitExit(pid_t pid, int ms);

}  // namespace e2e
