#include "platform/GwTrustedFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/GwPath.h"

namespace {

constexpr uid_t kNoOwner = static_cast<uid_t>(-1);
std::atomic<uid_t> gTestOwner{kNoOwner};
std::atomic<uid_t> gEuid{kNoOwner};
static_assert(std::atomic<uid_t>::is_always_lock_free, "the user id is read in signal handlers");

// Tests' seams (set while no open runs).
std::atomic<GwOpenFn> gOpenFn{nullptr};  // in place of open(2), under a test root only
GwTakeBackHook gBetween = nullptr;
GwAsidePartFn gAsidePart = nullptr;

int sysOpen(const char* path, int flags, mode_t mode) {
  GwOpenFn fn = gOpenFn.load();
  return fn && !gwRoot().empty() ? fn(path, flags, mode) : ::open(path, flags, mode);
}

// An open that may create the file, made so that it never opens an existing
// file with O_CREAT: an existing name is opened without it, and a missing
// one created only exclusively (O_EXCL), tried again when a name came in
// between or went. With fs.protected_regular set (the default of many
// distributions), the kernel refuses even root an O_CREAT open of another
// user's file in a sticky folder (EACCES) before any check could see whose
// it is; without O_CREAT the file is opened, checked and, where the caller
// takes names back, moved aside. Only open: safe in a signal handler.
int openMaybeCreating(const char* path, int flags, mode_t mode) {
  if ((flags & O_CREAT) == 0 || (flags & O_EXCL) != 0) return sysOpen(path, flags, mode);
  int fd = -1;
  for (int k = 0; k < 8; ++k) {
    fd = sysOpen(path, flags & ~O_CREAT, mode);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = sysOpen(path, flags | O_EXCL, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return fd;
}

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
  int fd = openMaybeCreating(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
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

namespace {

// How many names with a fresh random part a take-back tries before it gives
// up, and how many times it takes the name back when something came to it
// again between the move and the open.
constexpr int kAsideTries = 10;
constexpr int kTakeBackRounds = 3;

// Eight letters and digits from the kernel's random source (its clock and
// the process id where that source is missing).
std::string randomPart() {
  if (gAsidePart) return gAsidePart();
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char b[8];
  if (::getrandom(b, sizeof b, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof b)) {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    unsigned long long x = static_cast<unsigned long long>(ts.tv_nsec) * 0x9E3779B97F4A7C15ull ^
                           static_cast<unsigned long long>(ts.tv_sec) ^
                           (static_cast<unsigned long long>(::getpid()) << 32);
    for (unsigned char& c : b) {
      x ^= x >> 29;
      x *= 0xBF58476D1CE4E5B9ull;
      c = static_cast<unsigned char>(x >> 56);
    }
  }
  std::string out;
  for (unsigned char c : b) out += kChars[c % (sizeof kChars - 1)];
  return out;
}

// The kind of entry st describes, as a line names it.
std::string entryKind(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISREG(st.st_mode) && st.st_nlink != 1)
    return "a name of a file with " + std::to_string(static_cast<unsigned long>(st.st_nlink)) + " names";
  if (S_ISREG(st.st_mode)) return "a file";
  return "an entry";
}

// Moves the entry at path itself (a rename follows no link and opens
// nothing) to "<path>.uid<N>.<random>", never over a name that is there: the
// exclusive move, a fresh random part on a clash. Where the file system or
// an emulator has no exclusive move, a second name made exclusively and the
// first removed; for a folder, which takes no second name, a plain rename
// to a random name found free just before. 0 with *aside set, or -1
// (errno).
int moveAside(const char* path, uid_t uid, std::string* aside) {
  const std::string stem = std::string(path) + ".uid" + std::to_string(static_cast<unsigned long>(uid)) + ".";
  int err = EEXIST;
  for (int k = 0; k < kAsideTries; ++k) {
    *aside = stem + randomPart();
    int rc = ::renameat2(AT_FDCWD, path, AT_FDCWD, aside->c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == ENOSYS || errno == EINVAL)) {
      rc = ::link(path, aside->c_str());
      if (rc == 0) {
        rc = ::unlink(path);
        if (rc != 0) {
          err = errno;
          ::unlink(aside->c_str());
          errno = err;
        }
      } else if (errno == EPERM) {
        struct stat there;
        if (::lstat(aside->c_str(), &there) == 0) {
          errno = EEXIST;
        } else {
          rc = ::rename(path, aside->c_str());
        }
      }
    }
    if (rc == 0) return 0;
    err = errno;
    if (err != EEXIST) break;
  }
  errno = err;
  return -1;
}

}  // namespace

void gwSetTakeBackSeams(GwTakeBackHook between, GwAsidePartFn asidePart) {
  gBetween = between;
  gAsidePart = asidePart;
}

void gwSetSharedOpenSeam(GwOpenFn fn) { gOpenFn.store(fn); }

namespace {

// The files this process has opened at the names it takes back (the last
// one at each name): a regular file of its own with one name when opened.
// A file of these found later with a second name is still the process's
// own file, which another user gave a name of their choosing; it is made
// afresh, never moved aside, so that a user who links each new file makes
// no entry that stays.
constexpr size_t kMadeFiles = 16;
struct MadeFile {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};
std::mutex gMadeLock;
MadeFile gMade[kMadeFiles];
size_t gMadeNext = 0;

void noteMade(const char* path, const struct stat& st) {
  std::lock_guard<std::mutex> g(gMadeLock);
  for (MadeFile& m : gMade) {
    if (m.path == path) {
      m.dev = st.st_dev;
      m.ino = st.st_ino;
      return;
    }
  }
  MadeFile& m = gMade[gMadeNext];
  gMadeNext = (gMadeNext + 1) % kMadeFiles;
  m.path = path;
  m.dev = st.st_dev;
  m.ino = st.st_ino;
}

bool wasMade(const char* path, const struct stat& st) {
  std::lock_guard<std::mutex> g(gMadeLock);
  for (const MadeFile& m : gMade)
    if (m.path == path) return m.dev == st.st_dev && m.ino == st.st_ino;
  return false;
}

// Puts a new file of this process with one name at path in place of the
// process's own file there that has more names (seen as there): its first
// there.st_size bytes copied (none when the caller truncates), so that no
// line written to it is lost, then the new file renamed over the name. The
// old file is left to its other names: nothing is kept aside. 0 with
// *copied set, or -1 (errno; EAGAIN: another file stands there now).
int remakeOwn(const char* path, const struct stat& there, mode_t mode, bool truncate, off_t* copied) {
  *copied = 0;
  int old = sysOpen(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (old < 0) return -1;
  struct stat os;
  if (::fstat(old, &os) != 0 || !S_ISREG(os.st_mode) || os.st_dev != there.st_dev || os.st_ino != there.st_ino) {
    ::close(old);
    errno = EAGAIN;
    return -1;
  }
  std::string fresh;
  int fd = -1;
  for (int k = 0; k < kAsideTries && fd < 0; ++k) {
    fresh = std::string(path) + ".new." + randomPart();
    fd = sysOpen(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int err = errno;
    ::close(old);
    errno = err;
    return -1;
  }
  int err = 0;
  char buf[16384];
  const off_t size = truncate ? 0 : os.st_size;
  while (err == 0 && *copied < size) {
    const size_t want = static_cast<size_t>(std::min<off_t>(size - *copied, static_cast<off_t>(sizeof buf)));
    const ssize_t n = ::pread(old, buf, want, *copied);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the file got shorter: what was there is copied
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err = w < 0 ? errno : EIO;
        break;
      }
      done += w;
    }
    if (err == 0) *copied += n;
  }
  ::close(old);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(fresh.c_str(), path) != 0) err = errno;
  if (err != 0) {
    ::unlink(fresh.c_str());
    errno = err;
    return -1;
  }
  return 0;
}

// The line's part for an entry moved aside: whose entry of which kind went
// where (what stands at the aside name now, which may have changed between
// the look and the move).
std::string movedText(const char* path, const std::string& aside, const struct stat& there) {
  struct stat moved;
  if (::lstat(aside.c_str(), &moved) != 0) moved = there;
  return std::string(path) + " was " + entryKind(moved) + " of uid " +
         std::to_string(static_cast<unsigned long>(moved.st_uid)) + ": moved aside to " + aside;
}

std::string notMovedText(const char* path, const struct stat& there, int err) {
  return std::string(path) + " (" + entryKind(there) + " of uid " +
         std::to_string(static_cast<unsigned long>(there.st_uid)) + ") not moved aside: " + std::strerror(err);
}

// Moves the entry at path (seen as there) aside, adding what was done to
// *said; -1 (errno EPERM, *told saying what was done and why it stopped)
// when it could not be moved.
int moveAsideTelling(const char* path, const struct stat& there, std::string* said, std::string* told) {
  std::string aside;
  if (moveAside(path, there.st_uid, &aside) != 0) {
    const int err = errno;
    if (told) *told = *said + (said->empty() ? "" : "; ") + notMovedText(path, there, err);
    errno = EPERM;
    return -1;
  }
  *said += std::string(said->empty() ? "" : "; ") + movedText(path, aside, there);
  if (gBetween) gBetween(path, aside.c_str());
  return 0;
}

}  // namespace

int gwOpenSharedTakingBack(const char* path, int flags, mode_t mode, struct stat* st, std::string* told) {
  if (told) told->clear();
  struct stat own;
  if (!st) st = &own;
  std::string said;  // what was moved aside or made afresh so far
  auto tell = [&](const std::string& end) {
    if (told) *told = said + end;
  };
  for (int round = 0;; ++round) {
    GwTrustFault fault = GwTrustFault::Ok;
    int fd = gwOpenShared(path, flags, mode, GwSharedNeed::Own, st, &fault);
    if (fd >= 0) {
      if (gwEffectiveUid() == 0 && (flags & O_CREAT) != 0) noteMade(path, *st);
      if (!said.empty()) tell(", the name made afresh");
      return fd;
    }
    const int openErr = errno;
    auto fail = [&](const std::string& why, int err) {
      if (!said.empty()) tell(", the name not made afresh: " + why);
      errno = err;
      return -1;
    };
    // Only root takes a name back, and only for a file it would create.
    if (gwEffectiveUid() != 0 || (flags & O_CREAT) == 0) return fail(std::strerror(openErr), openErr);
    struct stat there;
    if (::lstat(path, &there) != 0) {
      if (errno == ENOENT && round < kTakeBackRounds) continue;  // gone meanwhile: made afresh now
      return fail(std::strerror(openErr), openErr);
    }
    // A regular file of its own with one name failed for another reason
    // (no descriptor left, a full disk): not taken back.
    if (S_ISREG(there.st_mode) && there.st_nlink == 1 && there.st_uid == gwEffectiveUid())
      return fail(std::strerror(openErr), openErr);
    if (round >= kTakeBackRounds) return fail("taken again each time", EEXIST);
    // The process's own file, given another name since it was opened: made
    // afresh with what it holds, the old file left to its other names.
    if (S_ISREG(there.st_mode) && there.st_uid == gwEffectiveUid() && wasMade(path, there)) {
      off_t copied = 0;
      if (remakeOwn(path, there, mode, (flags & O_TRUNC) != 0, &copied) == 0) {
        said += std::string(said.empty() ? "" : "; ") + path + " was this program's file given " +
                std::to_string(static_cast<unsigned long>(there.st_nlink)) + " names: its " +
                std::to_string(static_cast<long long>(copied)) +
                " bytes copied into a file put in its place, nothing kept aside";
        if (gBetween) gBetween(path, path);
        continue;
      }
      if (errno == EAGAIN) continue;  // another entry there now: looked at again
      const int err = errno;
      if (told)
        *told = said + (said.empty() ? "" : "; ") + path + " (this program's file given " +
                std::to_string(static_cast<unsigned long>(there.st_nlink)) +
                " names) not made afresh: " + std::strerror(err);
      errno = EPERM;
      return -1;
    }
    if (moveAsideTelling(path, there, &said, told) != 0) return -1;
  }
}

GwNameHeld gwTakeBackName(const char* path, struct stat* st, std::string* told) {
  if (told) told->clear();
  struct stat own;
  if (!st) st = &own;
  std::string said;  // what was moved aside so far
  for (int round = 0;; ++round) {
    if (::lstat(path, st) != 0) {
      if (told) *told = said;
      return GwNameHeld::Nothing;
    }
    if (S_ISREG(st->st_mode) && st->st_nlink == 1 && st->st_uid == gwEffectiveUid()) {
      if (told) *told = said;
      return GwNameHeld::OwnFile;
    }
    // Only root takes a name back.
    if (gwEffectiveUid() != 0) {
      if (told) *told = said;
      return GwNameHeld::Other;
    }
    const std::string whose = " (" + entryKind(*st) + " of uid " +
                              std::to_string(static_cast<unsigned long>(st->st_uid)) + ")";
    std::string aside;
    int err = EEXIST;
    if (round < kTakeBackRounds && moveAside(path, st->st_uid, &aside) == 0) {
      struct stat moved;
      if (::lstat(aside.c_str(), &moved) != 0) moved = *st;
      said += std::string(said.empty() ? "" : "; ") + path + " was " + entryKind(moved) + " of uid " +
              std::to_string(static_cast<unsigned long>(moved.st_uid)) + ": moved aside to " + aside;
      if (gBetween) gBetween(path, aside.c_str());
      continue;
    }
    if (round < kTakeBackRounds) err = errno;
    if (told)
      *told = said + (said.empty() ? "" : "; ") + path + whose + " not moved aside: " +
              (round < kTakeBackRounds ? std::strerror(err) : "taken again each time");
    return GwNameHeld::Other;
  }
}

int gwCreateSharedTakingBack(const char* path, mode_t mode, std::string* told) {
  if (told) told->clear();
  std::string said;  // what was moved aside so far
  auto fail = [&](const std::string& why, int err) {
    if (told && !said.empty()) *told = said + ", the name not made afresh: " + why;
    errno = err;
    return -1;
  };
  const bool root = gwEffectiveUid() == 0;
  for (int round = 0;; ++round) {
    struct stat there;
    if (::lstat(path, &there) == 0) {
      if (!root || there.st_uid == gwEffectiveUid()) {
        // An entry of its own (or any, where this user may remove it) goes:
        // a link itself, never its target; a second name, never the file.
        if (::unlink(path) != 0 && errno != ENOENT) return fail(std::strerror(errno), errno);
      } else {
        // Another user's entry, whatever it is, is taken back whole.
        if (round >= kTakeBackRounds) return fail("taken again each time", EEXIST);
        if (moveAsideTelling(path, there, &said, told) != 0) return -1;
      }
    } else if (errno != ENOENT) {
      return fail(std::strerror(errno), errno);
    }
    int fd = gwOpenShared(path, O_WRONLY | O_CREAT | O_EXCL, mode, GwSharedNeed::Own);
    if (fd >= 0) {
      if (told && !said.empty()) *told = said + ", the name made afresh";
      return fd;
    }
    // A name put back between the removal and the create: as root, taken
    // back in turn.
    if (errno != EEXIST || !root || round >= kTakeBackRounds) return fail(std::strerror(errno), errno);
  }
}

int gwCreateShared(const char* path, mode_t mode) { return gwCreateSharedTakingBack(path, mode, nullptr); }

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
