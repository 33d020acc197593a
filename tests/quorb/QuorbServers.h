// Loopback servers for the tests that run the real transfer tools: a child
// process in its own process group, stopped with its children at the end;
// free ports; and stalled servers that take a connection and never answer.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/GwTestUtil.h"

namespace quorbtest {

inline void sleepMs(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Polls done() every stepMs until it holds or ms (stretched by the time
// scale) pass; done()'s last answer.
template <class Done>
inline bool pollUntil(Done done, int ms, int stepMs = 20) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long end = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + gwtest::scaledMs(ms);
  for (;;) {
    if (done()) return true;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec * 1000LL + now.tv_nsec / 1000000 >= end) return done();
    sleepMs(stepMs);
  }
}

// A server started for a test; stop() (or the destructor) ends its whole
// process group: SIGTERM, then SIGKILL after two seconds.
class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { stop(); }

  // Starts argv[0] (a full path) with its output in logFile.
  bool start(const std::vector<std::string>& argv, const std::string& logFile) {
    std::vector<std::string> store = argv;
    std::vector<char*> ptrs;
    for (auto& s : store) ptrs.push_back(&s[0]);
    ptrs.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      setpgid(0, 0);
      int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      if (in >= 0) dup2(in, 0);
      execv(ptrs[0], ptrs.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    return true;
  }
  // True while the process has not ended.
  bool running() {
    if (pid_ <= 0) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        kill(-pid_, SIGKILL);  // what the server left of its group
        pid_ = -1;
        return;
      }
      sleepMs(10);
    }
    kill(-pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The ftp server the demo runs (tools/gw_ftp_server.py: pyftpdlib, passive
// mode only) for one user with full access to folder: its command line,
// the password written to passFile (0600) first. Empty when that fails.
inline std::vector<std::string> ftpServerArgv(const std::string& addr, uint16_t port, const std::string& folder,
                                              const std::string& user, const std::string& password,
                                              const std::string& passFile) {
  gwtest::writeFile(passFile, password + "\n");
  if (::chmod(passFile.c_str(), 0600) != 0) return {};
  return {"/usr/bin/python3", std::string(GW_SOURCE_DIR) + "/tools/gw_ftp_server.py", addr, std::to_string(port),
          folder, user, passFile};
}

// True once a TCP connect to 127.0.0.1:port succeeds (within ms, scaled).
inline bool waitTcp(uint16_t port, int ms) {
  return pollUntil([port] { return gwtest::acceptsConnect(port); }, ms);
}

// The content of a file once it is there (within ms, scaled), "" otherwise.
inline std::string waitFile(const std::string& path, int ms) {
  return pollUntil([&] { return gwtest::exists(path); }, ms) ? gwtest::readFile(path) : "";
}

// The file's content once it reads `want`, or what it holds after `ms`. A
// server may close an uploaded file a little after the client's last
// exchange (a tftp server may acknowledge the last block before it closes
// the file).
inline std::string waitContent(const std::string& path, const std::string& want, int ms) {
  std::string got;
  pollUntil(
      [&] {
        got = gwtest::exists(path) ? gwtest::readFile(path) : std::string();
        return got == want;
      },
      ms);
  return got;
}

// A server that never answers: a TCP listener that accepts nothing (the
// kernel completes the connection, the client waits for a greeting) or a
// UDP socket that reads nothing; on 127.0.0.1 or the IPv4 address given
// (host order).
class StalledServer {
 public:
  explicit StalledServer(bool udp = false, uint32_t addr = INADDR_LOOPBACK) {
    fd_ = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    bind(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
    if (!udp) listen(fd_, 8);
    socklen_t l = sizeof a;
    getsockname(fd_, reinterpret_cast<struct sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
  }
  ~StalledServer() { ::close(fd_); }
  StalledServer(const StalledServer&) = delete;
  StalledServer& operator=(const StalledServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Processes named one of `names` (their program's base name) whose command
// line holds `needle`.
inline std::vector<int> processesWith(const std::vector<std::string>& names, const std::string& needle) {
  std::vector<int> found;
  DIR* d = opendir("/proc");
  if (d == nullptr) return found;
  while (struct dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string cmd = gwtest::readFile(std::string("/proc/") + e->d_name + "/cmdline");
    if (cmd.empty()) continue;
    std::string prog = cmd.substr(0, cmd.find('\0'));
    prog = prog.substr(prog.rfind('/') + 1);
    bool named = false;
    for (const auto& n : names) named = named || prog == n;
    if (named && cmd.find(needle) != std::string::npos) found.push_back(pid);
  }
  closedir(d);
  return found;
}

// True once no such process is left (within ms, scaled).
inline bool noneLeft(const std::vector<std::string>& names, const std::string& needle, int ms) {
  return pollUntil([&] { return processesWith(names, needle).empty(); }, ms, 50);
}

}  // namespace quorbtest
