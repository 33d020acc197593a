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
std::atomic<uid_t> gEuid{kNoOwner};
static_assert(std::atomic<uid_t>::is_always_lock_free, "the user id is read in signal handlers");

// The user a trusted file must belong to: the effective user, or under a
// test root the one a test demands instead.
uid_t trustedOwner() {
  uid_t test = gTestOwner.load();
  return test != kNoOwner && !gwRoot().empty() ? test : gwEffectiveUid();
}

// The opener of gwOpenShared and gwOpenTrusted: checks the descriptor with
// gwCheckTrustedFd(owner, refusedModeBits), or only for a regular file when
// anyOwner is set.
int openChecked(const char* path, int flags, mode_t mode, bool anyOwner, uid_t owner, unsigned refusedModeBits,
                struct stat* st, GwTrustFault* fault) {
  *fault = GwTrustFault::Ok;
  // O_TRUNC waits for the check: a refused file is left as it was.
  const bool truncate = (flags & O_TRUNC) != 0;
  int fd = ::open(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  if (anyOwner)
    *fault = ::fstat(fd, st) != 0 ? GwTrustFault::NoStatus
             : S_ISREG(st->st_mode) ? GwTrustFault::Ok
                                    : GwTrustFault::NotRegular;
  else
    *fault = gwCheckTrustedFd(fd, owner, refusedModeBits, st);
  if (*fault != GwTrustFault::Ok) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  // Blocking again, unless the caller asked for O_NONBLOCK itself: F_SETFL
  // sets the status flags it can change to exactly these (the access mode
  // and the creation flags are not among them).
  const bool keepNonBlocking = (flags & O_NONBLOCK) != 0;
  if ((!keepNonBlocking && ::fcntl(fd, F_SETFL, flags & ~(O_NONBLOCK | O_TRUNC)) != 0) ||
      (truncate && ::ftruncate(fd, 0) != 0)) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (truncate) st->st_size = 0;
  return fd;
}

}  // namespace

void gwSetTrustedOwner(uid_t uid) { gTestOwner.store(uid); }

uid_t gwEffectiveUid() {
  uid_t uid = gEuid.load(std::memory_order_relaxed);
  if (uid == kNoOwner) {
    uid = ::geteuid();
    gEuid.store(uid, std::memory_order_relaxed);
  }
  return uid;
}

int gwOpenShared(const char* path, int flags, mode_t mode, GwSharedNeed need, struct stat* st, GwTrustFault* fault) {
  struct stat own;
  GwTrustFault f;
  const unsigned refused = need == GwSharedNeed::OwnUnshared ? 022u : 0u;
  int fd = openChecked(path, flags, mode, need == GwSharedNeed::Regular, gwEffectiveUid(), refused, st ? st : &own, &f);
  if (fault) *fault = f;
  return fd;
}

int gwOpenSharedTakingBack(const char* path, int flags, mode_t mode, struct stat* st, std::string* told) {
  if (told) told->clear();
  struct stat own;
  if (!st) st = &own;
  GwTrustFault fault = GwTrustFault::Ok;
  int fd = gwOpenShared(path, flags, mode, GwSharedNeed::Own, st, &fault);
  if (fd >= 0 || fault != GwTrustFault::OtherOwner || gwEffectiveUid() != 0 || (flags & O_CREAT) == 0) return fd;
  const unsigned long uid = static_cast<unsigned long>(st->st_uid);
  std::string aside;
  int rc = -1;
  for (int k = 0; k < 10 && rc != 0; ++k) {
    aside = std::string(path) + ".uid" + std::to_string(uid) + (k ? "." + std::to_string(k) : "");
    rc = ::renameat2(AT_FDCWD, path, AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == ENOSYS || errno == EINVAL)) {
      // Without the exclusive move (an emulator, a file system without it):
      // a second name made exclusively, then the first one removed.
      rc = ::link(path, aside.c_str());
      if (rc == 0) rc = ::unlink(path);
    }
    if (rc != 0 && errno != EEXIST) break;
  }
  if (rc != 0) {
    const int err = errno;
    if (told) *told = std::string(path) + " of uid " + std::to_string(uid) + " not moved aside: " + std::strerror(err);
    errno = EPERM;
    return -1;
  }
  fd = gwOpenShared(path, flags | O_EXCL, mode, GwSharedNeed::Own, st, &fault);
  const int err = errno;
  if (told)
    *told = std::string(path) + " was a file of uid " + std::to_string(uid) + ": moved aside to " + aside +
            (fd >= 0 ? ", the name made afresh" : std::string(", the name not made afresh: ") + std::strerror(err));
  errno = err;
  return fd;
}

int gwCreateShared(const char* path, mode_t mode) {
  if (::unlink(path) != 0 && errno != ENOENT) return -1;
  return gwOpenShared(path, O_WRONLY | O_CREAT | O_EXCL, mode, GwSharedNeed::Own);
}

int gwOpenTrusted(const char* path, unsigned refusedModeBits, std::string* reason) {
  auto refuse = [reason](const std::string& why, int err) {
    if (reason) *reason = why;
    errno = err;
    return -1;
  };
  if (!path || !*path) return refuse("no file name", ENOENT);
  // A FIFO in the file's place cannot stall the open (gwOpenShared's rule).
  struct stat st;
  GwTrustFault fault;
  int fd = openChecked(path, O_RDONLY, 0, false, trustedOwner(), refusedModeBits, &st, &fault);
  if (fd >= 0) {
    if (reason) reason->clear();
    return fd;
  }
  int err = errno;
  std::string why = gwTrustFaultText(fault, st, err, refusedModeBits);
  return refuse(why, err);
}

std::string gwTrustFaultText(GwTrustFault fault, const struct stat& st, int err, unsigned refusedModeBits) {
  switch (fault) {
    case GwTrustFault::Ok:  // the open failed
      // O_NOFOLLOW answers ELOOP for a link in the file's place.
      return err == ELOOP ? "a symbolic link" : std::strerror(err);
    case GwTrustFault::NoStatus:
      return "its status cannot be read";
    case GwTrustFault::NotRegular:
      return "not a regular file";
    case GwTrustFault::HardLinks:
      return "has " + std::to_string(static_cast<unsigned long>(st.st_nlink)) + " hard links";
    case GwTrustFault::OtherOwner:
      return "owned by uid " + std::to_string(st.st_uid) + ", not by this user";
    case GwTrustFault::RefusedMode: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "mode %04o has refused bits %04o", static_cast<unsigned>(st.st_mode & 07777),
                    static_cast<unsigned>(st.st_mode & refusedModeBits & 07777));
      return buf;
    }
  }
  return "refused";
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
