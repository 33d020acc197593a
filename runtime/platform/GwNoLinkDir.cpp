#include "platform/GwNoLinkDir.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__has_include)
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define GW_HAVE_OPENAT2_HEADER 1
#endif
#endif

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::atomic<bool> gByComponents{false};  // set by a test
std::atomic<bool> gNoOpenat2{false};     // the kernel answered ENOSYS once

// openat2 with RESOLVE_NO_SYMLINKS; -1 with ENOSYS where the system has no
// such call (the C library may have no wrapper: the call is made directly).
int openNoSymlinks(const char* path) {
#if defined(GW_HAVE_OPENAT2_HEADER) && defined(SYS_openat2)
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(kDirFlags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
#else
  (void)path;
  errno = ENOSYS;
  return -1;
#endif
}

// The process's root folder. Through /proc/self/root first: a user-mode
// emulator that serves a sysroot (qemu's -L) takes an absolute "/" for the
// sysroot's, while that link leads to the root the process really has.
int openRoot() {
  int fd = ::open("/proc/self/root", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 ? fd : ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The same walk by hand: each component opened below the last one's
// descriptor, none of them followed when it is a link.
int openByComponents(const char* path) {
  const std::string p(path);
  int dfd = p[0] == '/' ? openRoot() : ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  size_t at = 0;
  while (at < p.size()) {
    size_t end = p.find('/', at);
    if (end == std::string::npos) end = p.size();
    const std::string name = p.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    int next = ::openat(dfd, name.c_str(), kDirFlags);
    int err = errno;
    ::close(dfd);
    if (next < 0) {
      errno = err;
      return -1;
    }
    dfd = next;
  }
  return dfd;
}

}  // namespace

void gwSetOpenDirByComponents(bool on) { gByComponents.store(on); }

int gwOpenDirNoLinks(const char* path) {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return -1;
  }
  if (!gByComponents.load() && !gNoOpenat2.load()) {
    int fd = openNoSymlinks(path);
    if (fd >= 0) return fd;
    // ENOSYS: a kernel before openat2; EPERM: a system-call filter that
    // refuses calls it does not know. The walk below gives the same answer.
    if (errno != ENOSYS && errno != EPERM) return -1;
    if (errno == ENOSYS) gNoOpenat2.store(true);
  }
  return openByComponents(path);
}
