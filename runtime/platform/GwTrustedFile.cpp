#include "platform/GwTrustedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/GwPath.h"

namespace {

constexpr uid_t kNoOwner = static_cast<uid_t>(-1);
std::atomic<uid_t> gTestOwner{kNoOwner};

// The user a trusted file must belong to: the effective user, or under a
// test root the one a test demands instead.
uid_t trustedOwner() {
  uid_t test = gTestOwner.load();
  return test != kNoOwner && !gwRoot().empty() ? test : ::geteuid();
}

}  // namespace

void gwSetTrustedOwner(uid_t uid) { gTestOwner.store(uid); }

int gwOpenTrusted(const char* path, unsigned refusedModeBits, std::string* reason) {
  auto refuse = [reason](const std::string& why, int err) {
    if (reason) *reason = why;
    errno = err;
    return -1;
  };
  if (!path || !*path) return refuse("no file name", ENOENT);
  // O_NONBLOCK keeps a FIFO in the file's place from stalling the open; it is
  // cleared again once the file is known to be regular.
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    // O_NOFOLLOW answers ELOOP for a link in the file's place.
    if (err == ELOOP) return refuse("a symbolic link", err);
    return refuse(std::strerror(err), err);
  }
  struct stat st;
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_nlink != 1) {
    // Where the kernel lets anyone link to a file they do not own, a name
    // of this user's file may be one that another user chose.
    why = "has " + std::to_string(static_cast<unsigned long>(st.st_nlink)) + " hard links";
  } else if (st.st_uid != trustedOwner()) {
    why = "owned by uid " + std::to_string(st.st_uid) + ", not by this user";
  } else if ((st.st_mode & refusedModeBits & 07777) != 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "mode %04o has refused bits %04o", static_cast<unsigned>(st.st_mode & 07777),
                  static_cast<unsigned>(st.st_mode & refusedModeBits & 07777));
    why = buf;
  } else {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (reason) reason->clear();
    return fd;
  }
  ::close(fd);
  return refuse(why, EPERM);
}
