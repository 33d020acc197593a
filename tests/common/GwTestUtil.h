// Helpers shared by the test folders: whole-file reads and writes, a
// temporary folder removed at the end, loopback sockets, a capture of
// standard output, and the start of built programs (through the emulator
// when the tests run under one).
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "GwTestPorts.h"

namespace gwtest {

// The emulator that runs the programs of a cross build, as its words
// (program and options), from GW_TEST_EMULATOR; empty for a native build.
// The build sets the variable for every test it registers.
inline std::vector<std::string> emulatorWords() {
  std::vector<std::string> words;
  const char* e = std::getenv("GW_TEST_EMULATOR");
  std::istringstream in(e ? e : "");
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The factor every test time limit is stretched by: GW_TEST_TIME_SCALE
// (a positive number, default 1), set for the emulator or a slow machine.
inline double timeScale() {
  const char* e = std::getenv("GW_TEST_TIME_SCALE");
  if (!e || !*e) return 1.0;
  char* end = nullptr;
  double v = std::strtod(e, &end);
  return (end && *end == '\0' && v > 0.0 && v <= 1000.0) ? v : 1.0;
}

// A time limit of `ms` milliseconds, stretched by the time scale.
inline int scaledMs(int ms) { return static_cast<int>(ms * timeScale() + 0.5); }

// The end of a wait on the steady clock: the base limit `ms` (as the test
// states it) stretched by the time scale here, once. The way a test's own
// wait loop bounds itself.
struct Deadline {
  std::chrono::steady_clock::time_point end;
  explicit Deadline(int ms) : end(std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(ms))) {}
  bool passed() const { return std::chrono::steady_clock::now() >= end; }
  // Milliseconds left (0 once passed), for a poll() in the loop.
  int leftMs() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }
};

// True when the tests run under user-mode emulation.
inline bool underEmulator() { return !emulatorWords().empty(); }

// Skips the current test under user-mode emulation, with the reason printed.
#define GW_SKIP_UNDER_EMULATOR(reason) \
  if (::gwtest::underEmulator()) GTEST_SKIP() << "not run under emulation: " << (reason)

// The argument vector that starts a built program with args: the program
// itself natively, behind the emulator's words in a cross build. Host tools
// (sh, python3, ...) are started directly, never through this.
// "/proc/self/exe" (a test starting its own binary) is named by its path
// there: the kernel would give the emulator itself.
inline std::vector<std::string> programArgv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> av = emulatorWords();
  std::string path = program;
  if (!av.empty() && program == "/proc/self/exe") {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) path.assign(self, static_cast<size_t>(n));
  }
  av.push_back(path);
  av.insert(av.end(), args.begin(), args.end());
  return av;
}

// The whole content of a file ("" when it cannot be read).
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file's content with the given bytes.
inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// True when an entry of that name is there (a link is not followed).
inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Hex text of bytes, lower case.
inline std::string hexOf(const std::string& bytes) {
  std::string out;
  char b[3];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof(b), "%02x", c);
    out += b;
  }
  return out;
}

// How many times `what` stands in `text`, without overlaps.
inline int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

// The first line of a log that begins with `prefix` or holds a carriage
// return or an ESC (a line a text from outside has forged or reaches a
// terminal with); "" when there is none.
inline std::string forgedLogLine(const std::string& log, const std::string& prefix) {
  for (size_t at = 0; at < log.size();) {
    size_t nl = log.find('\n', at);
    std::string line = log.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.compare(0, prefix.size(), prefix) == 0 || line.find_first_of("\r\x1b") != std::string::npos) return line;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return "";
}

// The lines the log's count lines of this name (with its level, "MAJ
// site") say were suppressed, summed ("<name>: N log lines suppressed ...").
inline int suppressedCount(const std::string& log, const std::string& name) {
  int sum = 0;
  const std::string key = name + ": ";
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
    sum += std::atoi(log.c_str() + at + key.size());
  return sum;
}

// A flood of n of one input with one of another in its middle (the line
// of another kind a rate limit must still let through).
inline void floodWithOneOther(int n, const std::function<void()>& each, const std::function<void()>& other) {
  for (int i = 0; i < n; i++) {
    each();
    if (i == n / 2) other();
  }
}

inline int rmOne(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }

// Removes a folder and everything below it (links are removed, not followed).
inline void removeTree(const std::string& path) {
  if (!path.empty()) ::nftw(path.c_str(), rmOne, 16, FTW_DEPTH | FTW_PHYS);
}

// A fresh folder /tmp/<prefix>XXXXXX; "" on failure.
inline std::string makeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  const char* p = ::mkdtemp(&tmpl[0]);
  return p ? std::string(p) : std::string();
}

// A temporary folder removed with its content at the end.
struct TempDir {
  std::string path;
  explicit TempDir(const std::string& prefix = "gwtest_") : path(makeTempDir(prefix)) {}
  ~TempDir() { removeTree(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// An element that counts its live instances, for the ownership rules of
// the containers' pointer forms (tests set sLive to 0 before they start).
struct Counted {
  static inline int sLive = 0;
  int v;
  explicit Counted(int x) : v(x) { ++sLive; }
  ~Counted() { --sLive; }
};


// A listening socket on 127.0.0.1 with a free port (in *port); rcvBuf > 0
// sets the receive buffer its accepted sockets inherit (a small one makes a
// peer that stops reading fill up quickly). -1 on failure.
inline int listenLoopback(uint16_t* port, int rcvBuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (rcvBuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &l) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A plain blocking peer socket connected to 127.0.0.1:port, from the
// dotted loopback address from when one is given; -1 on failure.
inline int connectTo(uint16_t port, const char* from = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  if (from != nullptr) {
    a.sin_addr.s_addr = inet_addr(from);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
  }
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// True when something accepts a TCP connect on 127.0.0.1:port now.
inline bool acceptsConnect(uint16_t port) {
  int fd = connectTo(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// True when the kernel's socket tables hold a TCP listener that takes
// connections to 127.0.0.1:port (bound there, to any address, or to the
// IPv6 forms of either). Unlike a connect, it leaves the listener nothing
// to accept: a probe the program accepts only after it has closed again
// has no owner left to find, and would be the program's first refusal.
inline bool listensOn(uint16_t port) {
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state;
      if (!(row >> slot >> local >> remote >> state) || state != "0A") continue;
      const size_t colon = local.find(':');
      if (colon == std::string::npos || local.compare(colon, std::string::npos, want) != 0) continue;
      const std::string addr = local.substr(0, colon);
      if (addr == "0100007F" || addr == "00000000" || addr == std::string(32, '0') ||
          addr == "0000000000000000FFFF00000100007F")
        return true;
    }
  }
  return false;
}

// A plain blocking peer socket connected to [::1]:port, -1 on failure.
inline int connectTo6(uint16_t port) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  struct sockaddr_in6 a {};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(port);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Runs fn in a child process and waits for its end: fn's result (0..255) as
// the child's exit status, or -1 when the child did not end within ms
// (stretched by the time scale; it is then killed) or ended otherwise. The
// end is seen on a pipe the child holds open: no polling of the process.
// For a call that must return promptly (never block on a FIFO, ...).
inline int runInChild(const std::function<int()>& fn, int ms) {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(ends[0]);
    int rc = fn();
    std::fflush(nullptr);
    ::_exit(rc & 0xff);
  }
  ::close(ends[1]);
  const Deadline until(ms);
  bool ended = false;
  while (!ended && !until.passed()) {
    struct pollfd p = {ends[0], POLLIN, 0};
    int r = ::poll(&p, 1, until.leftMs());
    if (r > 0) {
      char b;
      ended = ::read(ends[0], &b, 1) <= 0;  // nothing is written: end of file once the child is gone
    }
  }
  ::close(ends[0]);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs fn with standard output sent to the scratch file `out`; returns what
// it wrote and removes the file.
inline std::string captureStdout(const std::string& out, const std::function<void()>& fn) {
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  fn();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string text = readFile(out);
  ::unlink(out.c_str());
  return text;
}

// The names in a folder, sorted.
inline std::vector<std::string> entriesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The TCP sockets of process pid that listen, as "address:port" of the
// kernel's tables (hex, as /proc/net/tcp and tcp6 write them).
inline std::vector<std::string> listeningSocketsOf(pid_t pid) {
  std::vector<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fds.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      char link[64];
      const std::string p = fds + "/" + e->d_name;
      const ssize_t n = ::readlink(p.c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      link[n] = '\0';
      if (std::strncmp(link, "socket:[", 8) == 0) inodes.emplace_back(link + 8, std::strlen(link + 8) - 1);
    }
    ::closedir(d);
  }
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(gwtest::readFile(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (st == "0A" && std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) out.push_back(local);
    }
  }
  return out;
}

}  // namespace gwtest
