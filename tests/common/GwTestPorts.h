// Loopback ports for the tests' programs and servers.
//
// A test names ports in a system map long before the programs that listen
// on them are up. A port the kernel hands out (bind to port 0, then close)
// is in the ephemeral range, where it may meanwhile become the local end
// of any outgoing connection, or be handed again to a test running beside
// this one; a block then connects to a stranger, or to itself, and reports
// the link up while its messages go nowhere. So the ports come from below
// the ephemeral range, where the kernel never picks one by itself, and
// each test process takes blocks of them for its own: a block is held by
// an flock on its file under /tmp, which ends with the process. A port
// that is still in use (a listener, a connection, a closing socket) is
// skipped.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

namespace gwtest {

namespace ports {

constexpr unsigned kFirst = 21000;  // above the sample map's and the console's defaults
constexpr unsigned kBlockSize = 128;
constexpr size_t kMaxBlocks = 8;  // then a process goes round its own blocks again
constexpr const char* kDir = "/tmp/gw-test-ports";

// The lowest port the kernel picks by itself for an unbound socket.
inline unsigned ephemeralLow() {
  unsigned lo = 32768, hi = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &lo, &hi) != 2) lo = 32768;
    std::fclose(f);
  }
  return lo;
}

// True when nothing on this machine has the port: it can be bound on every
// address without SO_REUSEADDR.
inline bool bindable(unsigned port, int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The locks' folder, shared by every user that runs tests and so made like
// /tmp itself (mode 1777): its descriptor, or -1 with the reason in *why.
// What stands at the path is never followed: another user's link there
// would otherwise have a root run change the mode of whatever it points
// to. Taken only when it is a folder of root or of this user; one of this
// user's own whose mode the umask cut is given its mode by descriptor.
inline int openSharedDir(const char* path, const char** why) {
  ::mkdir(path, 0700);  // never follows a link; its mode is set below
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    *why = "not a folder (a link, a file, or none could be made)";
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    *why = "a folder of another user";
  } else if ((st.st_mode & 07777) != 01777 && (st.st_uid != ::geteuid() || ::fchmod(fd, 01777) != 0)) {
    *why = "a folder whose mode is not 1777 and cannot be made so";
  } else {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// The locks' folder of this process, opened once: its descriptor, or -1
// with the reason in *why (said once on standard error).
inline int sharedDir(const char** why) {
  static const char* reason = "";
  static const int fd = [] {
    int d = openSharedDir(kDir, &reason);
    if (d < 0) std::fprintf(stderr, "test ports: %s is %s: not used, ports from the kernel\n", kDir, reason);
    return d;
  }();
  *why = reason;
  return fd;
}

// Takes the lock of block n in the folder dir: its descriptor, which holds
// the lock while it is open; -1 when another pool has the block, or when
// its file is not one to use (then *why, if given, says what it is).
// The folder is every user's: what stands at a block's name may be another
// user's. So the name is never followed (a link), the open never waits (a
// FIFO there would block it for good), and the file is taken only as a
// regular file of root or of this user with one name that nobody else may
// open: another user who could open it could hold its lock, and so the
// block, for as long as he likes. A file is created mode 0600; one of this
// user's own that others may open (made before that rule) is given mode
// 0600 by descriptor, so the lock stays on the one file every pool opens.
inline int lockBlock(int dir, unsigned n, const char** why = nullptr) {
  char name[16];
  std::snprintf(name, sizeof name, "%u", n);
  const char* fault = nullptr;
  struct stat st{};
  // The files are only locked, never written, so reading them is all it
  // takes. A name already there is opened without O_CREAT, which some
  // kernels refuse on another user's file in a sticky folder before it can
  // be looked at.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(dir, name, flags);
  if (fd < 0 && errno == ENOENT) {
    fd = ::openat(dir, name, flags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) fd = ::openat(dir, name, flags);
  }
  if (fd < 0) {
    if (errno == ELOOP) fault = "a symbolic link";
    // else: a file of another user that only he may open, or none could be made
  } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    fault = "not a regular file";
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    fault = "a file of another user";
  } else if (st.st_nlink != 1) {
    fault = "a file with a second name";
  } else if ((st.st_mode & 077) != 0 && (st.st_uid != ::geteuid() || ::fchmod(fd, 0600) != 0)) {
    fault = "a file others may open, whose mode cannot be made 0600";
  } else if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  if (why) *why = fault;
  return -1;
}

// The kernel's choice, for a machine whose ephemeral range leaves no room.
inline uint16_t kernelPort(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0)
    a.sin_port = 0;
  if (fd >= 0) ::close(fd);
  return ntohs(a.sin_port);
}

class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (int fd : fds_) ::close(fd);
  }
  uint16_t next(int type) {
    std::lock_guard<std::mutex> g(mu_);
    // Each try moves on by one port; two full rounds of what is held (and
    // of one more block) end the search.
    for (size_t tries = 0; tries < 2 * (kMaxBlocks + 1) * kBlockSize; tries++) {
      if (at_ == kBlockSize) {
        at_ = 0;
        if (!grow() && !blocks_.empty()) cur_ = (cur_ + 1) % blocks_.size();
      }
      if (blocks_.empty() && !grow()) break;
      unsigned port = kFirst + blocks_[cur_] * kBlockSize + at_++;
      if (bindable(port, type)) return static_cast<uint16_t>(port);
    }
    return kernelPort(type);
  }

 private:
  // One more block for this process, if there is one free and the process
  // holds fewer than kMaxBlocks.
  bool grow() {
    unsigned low = ephemeralLow();
    if (blocks_.size() >= kMaxBlocks || low < kFirst + kBlockSize) return false;
    unsigned count = (low - kFirst) / kBlockSize;
    const char* why = "";
    const int dir = sharedDir(&why);
    if (dir < 0) return false;
    unsigned start = static_cast<unsigned>(::getpid()) % count;
    for (unsigned i = 0; i < count; i++) {
      unsigned n = (start + i) % count;
      bool mine = false;
      for (unsigned b : blocks_) mine = mine || b == n;
      if (mine) continue;
      const char* fault = nullptr;
      int fd = lockBlock(dir, n, &fault);
      if (fault && !said_) {  // the first such file: the others are alike
        std::fprintf(stderr, "test ports: %s/%u is %s: not used\n", kDir, n, fault);
        said_ = true;
      }
      if (fd >= 0) {
        fds_.push_back(fd);
        blocks_.push_back(n);
        cur_ = blocks_.size() - 1;
        return true;
      }
    }
    return false;
  }

  std::mutex mu_;
  std::vector<unsigned> blocks_;
  std::vector<int> fds_;  // the blocks' locks
  bool said_ = false;  // a block's file was refused and said so
  size_t cur_ = 0;
  unsigned at_ = kBlockSize;  // take a block at the first call
};

inline Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace ports

// A port on this machine that nothing uses and that no other test process
// is handed.
inline uint16_t freePort(int type = SOCK_STREAM) { return ports::pool().next(type); }

// A free port whose next one is free and this test's too: for a program
// that listens on its block's port + 1 as well (kesto's link listener).
// The pool hands a block's ports in order, so two in a row from one block
// are taken until they are neighbours.
inline uint16_t freePortPair(int type = SOCK_STREAM) {
  uint16_t a = freePort(type);
  for (unsigned tries = 0; tries < ports::kMaxBlocks * ports::kBlockSize; tries++) {
    uint16_t b = freePort(type);
    if (b == a + 1) return a;
    a = b;
  }
  return a;
}

}  // namespace gwtest
