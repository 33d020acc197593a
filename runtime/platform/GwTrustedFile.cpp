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
  switch (gwCheckTrustedFd(fd, trustedOwner(), refusedModeBits, &st)) {
    case GwTrustFault::NoStatus:
      why = std::strerror(errno);
      break;
    case GwTrustFault::NotRegular:
      why = "not a regular file";
      break;
    case GwTrustFault::HardLinks:
      why = "has " + std::to_string(static_cast<unsigned long>(st.st_nlink)) + " hard links";
      break;
    case GwTrustFault::OtherOwner:
      why = "owned by uid " + std::to_string(st.st_uid) + ", not by this user";
      break;
    case GwTrustFault::RefusedMode: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "mode %04o has refused bits %04o", static_cast<unsigned>(st.st_mode & 07777),
                    static_cast<unsigned>(st.st_mode & refusedModeBits & 07777));
      why = buf;
      break;
    }
    case GwTrustFault::Ok:
      break;
  }
  if (why.empty()) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (reason) reason->clear();
    return fd;
  }
  ::close(fd);
  return refuse(why, EPERM);
}

GwTrustFault gwCheckTrustedFd(int fd, uid_t owner, unsigned refusedModeBits, struct stat* st) {
  if (::fstat(fd, st) != 0) return GwTrustFault::NoStatus;
  if (!S_ISREG(st->st_mode)) return GwTrustFault::NotRegular;
  // Where the kernel lets anyone link to a file they do not own, a name of
  // this user's file may be one that another user chose.
  if (st->st_nlink != 1) return GwTrustFault::HardLinks;
  if (st->st_uid != owner) return GwTrustFault::OtherOwner;
  if ((st->st_mode & refusedModeBits & 07777) != 0) return GwTrustFault::RefusedMode;
  return GwTrustFault::Ok;
}
