// Network namespaces for the transfer tests whose server must be another
// host, and a mount namespace that gives a child its own /etc/hosts.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/GwCommand.h"

namespace quorbtest {

// Two network namespaces joined by a veth pair, made for the time it lives:
// "client" holds 192.0.2.1/24 and fd80::1/64, "server" 192.0.2.2/24 and
// fd80::2/64, so that a server is on another host as the client's
// namespace sees it, over either family. The calling thread
// enters one (the processes it starts meanwhile start in it) and goes back
// to its own. Needs root; why() says why they could not be made.
class NetnsPair {
 public:
  NetnsPair() {
    const std::string tag = std::to_string(::getpid());
    client_ = "gwt" + tag + "c";
    server_ = "gwt" + tag + "s";
    const std::string vc = "gwv" + tag + "c", vs = "gwv" + tag + "s";
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || ::geteuid() != 0) {
      why_ = "needs root to make network namespaces";
      return;
    }
    const std::vector<GwArgv> steps = {
        {kIp, "netns", "add", client_},
        {kIp, "netns", "add", server_},
        {kIp, "link", "add", vc, "netns", client_, "type", "veth", "peer", "name", vs, "netns", server_},
        {kIp, "-n", client_, "addr", "add", "192.0.2.1/24", "dev", vc},
        {kIp, "-n", server_, "addr", "add", "192.0.2.2/24", "dev", vs},
        {kIp, "-n", client_, "addr", "add", "fd80::1/64", "dev", vc, "nodad"},
        {kIp, "-n", server_, "addr", "add", "fd80::2/64", "dev", vs, "nodad"},
        {kIp, "-n", client_, "link", "set", vc, "up"},
        {kIp, "-n", server_, "link", "set", vs, "up"},
        {kIp, "-n", client_, "link", "set", "lo", "up"},
        {kIp, "-n", server_, "link", "set", "lo", "up"},
    };
    for (const GwArgv& step : steps) {
      GwCmdResult r;
      if (!gwRunCommand(step, &r)) {
        why_ = "network namespaces cannot be made here: " + r.output;
        return;
      }
    }
  }
  ~NetnsPair() {
    leave();
    for (const std::string& ns : {client_, server_}) gwRunCommand({kIp, "netns", "del", ns});
    if (home_ >= 0) ::close(home_);
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;
  const std::string& why() const { return why_; }
  bool enterClient() { return enter(client_); }
  bool enterServer() { return enter(server_); }
  void leave() {
    if (home_ >= 0) ::setns(home_, CLONE_NEWNET);
  }

 private:
  static constexpr const char* kIp = "/usr/sbin/ip";
  bool enter(const std::string& ns) {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }
  std::string client_, server_, why_;
  int home_ = -1;
};

// Runs f in a child process that sees hosts as its /etc/hosts (a mount
// namespace of its own, the file bound over the real one); f's value as the
// child's exit status, or -1 when the namespace cannot be made. Needs root.
template <typename F>
int withHostsFile(const std::string& hosts, F f) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(255);
    ::_exit(f());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

}  // namespace quorbtest
