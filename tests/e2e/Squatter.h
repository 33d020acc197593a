// A local user who listens on a port of this system before its program
// does: a listener run as user nobody (setpriv) that tells what it gets.
//
//   Squatter s(port, root + "/squatter.txt", squatterSeconds(), "127.0.0.5", 2);
//   waitFor([&] { return s.out().find("listening uid 65534") != npos; }, ...);
//   s.leaveSoon();  // gone 2 s later
#pragma once
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/GwTestUtil.h"

namespace squat {

// The squatter: a listener on host:port that prints "listening",
// then "accepted", "got N" for every N bytes it receives, and "closed" when
// a connection ends; it leaves after the given seconds, or the given
// shorter time after a SIGUSR1, and prints "left".
inline const char* const kSquatter = R"(
import os, select, signal, socket, sys, time
host, port, until = sys.argv[1], int(sys.argv[2]), time.time() + float(sys.argv[3])
leave = float(sys.argv[4])
def soon(*_):
    global until
    until = min(until, time.time() + leave)
signal.signal(signal.SIGUSR1, soon)
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((host, port))
s.listen(8)
print("listening uid", os.geteuid(), flush=True)
conns = []
while time.time() < until:
    ready, _, _ = select.select([s] + conns, [], [], 0.2)
    for x in ready:
        if x is s:
            conns.append(s.accept()[0])
            print("accepted", flush=True)
            continue
        try:
            data = x.recv(4096)
        except OSError:
            data = b""
        if data:
            print("got", len(data), flush=True)
        else:
            print("closed", flush=True)
            conns.remove(x)
            x.close()
print("left", flush=True)
)";

// The squatter run as user nobody (setpriv), its output in a file.
class Squatter {
 public:
  Squatter(uint16_t port, const std::string& out, int seconds, const char* host = "127.0.0.1", int leaveSeconds = 0)
      : out_(out) {
    const std::string p = std::to_string(port), s = std::to_string(seconds), l = std::to_string(leaveSeconds);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      // A host tool, never through an emulator.
      ::execl("/usr/bin/setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
              "/usr/bin/python3", "-I", "-c", kSquatter, host, p.c_str(), s.c_str(), l.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Squatter() { stop(); }
  std::string out() const { return gwtest::readFile(out_); }
  // Leaves after its leaveSeconds from now.
  void leaveSoon() const {
    if (pid_ > 0) ::kill(pid_, SIGUSR1);
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// Why a squatter cannot be started here ("" when it can).
inline std::string squatterMissing() {
  if (::geteuid() != 0) return "needs root: the squatter is started as user nobody with setpriv";
  if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0 ||
      ::getpwnam("nobody") == nullptr)
    return "needs /usr/bin/setpriv, /usr/bin/python3 and the user nobody";
  return "";
}

// The squatter's lifetime: longer than any test waits.
inline int squatterSeconds() { return (gwtest::scaledMs(120000) + 999) / 1000; }

}  // namespace squat
