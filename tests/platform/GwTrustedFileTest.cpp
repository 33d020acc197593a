#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/GwTestUtil.h"
#include "platform/GwPath.h"
#include "platform/GwTrustedFile.h"

namespace {

// How each case lays out the entry at "f" before the check.
enum class Layout { File, Link, HardLink, Dir, Fifo, Missing, OtherOwner };

// A test root for the cases (the trusted owner's seam acts only under one),
// and the effective user as the owner again afterwards.
struct TrustRoot {
  std::string saved = gwRoot();
  explicit TrustRoot(const std::string& root) { gwSetRoot(root); }
  ~TrustRoot() {
    gwSetTrustedOwner(static_cast<uid_t>(-1));
    gwSetRoot(saved);
  }
};

TEST(GwTrustedFile, AcceptsOnlyARegularFileOfThisUserWithoutRefusedBits) {
  struct Case {
    const char* name;
    Layout layout;
    mode_t mode;
    unsigned refused;
    bool accepted;
    const char* reasonPart;
  } cases[] = {
      {"good 0600", Layout::File, 0600, 077, true, ""},
      {"good 0400", Layout::File, 0400, 077, true, ""},
      {"owner exec allowed", Layout::File, 0700, 077, true, ""},
      {"group read", Layout::File, 0640, 077, false, "refused bits 0040"},
      {"group write", Layout::File, 0620, 077, false, "refused bits 0020"},
      {"group exec", Layout::File, 0610, 077, false, "refused bits 0010"},
      {"other read", Layout::File, 0604, 077, false, "refused bits 0004"},
      {"other write", Layout::File, 0602, 077, false, "refused bits 0002"},
      {"other exec", Layout::File, 0601, 077, false, "refused bits 0001"},
      {"read bits allowed by 022", Layout::File, 0644, 022, true, ""},
      {"group write refused by 022", Layout::File, 0664, 022, false, "refused bits 0020"},
      {"other write refused by 022", Layout::File, 0646, 022, false, "refused bits 0002"},
      {"symbolic link to a good file", Layout::Link, 0600, 077, false, "symbolic link"},
      {"second name of a good file", Layout::HardLink, 0600, 077, false, "has 2 hard links"},
      {"directory", Layout::Dir, 0700, 077, false, "not a regular file"},
      {"fifo does not stall", Layout::Fifo, 0600, 077, false, "not a regular file"},
      {"missing", Layout::Missing, 0600, 077, false, "No such file"},
      {"another owner", Layout::OtherOwner, 0600, 077, false, "not by this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gwtest::TempDir tmp("gwtrust");
    ASSERT_FALSE(tmp.path.empty());
    TrustRoot root(tmp.path);
    const std::string f = tmp.file("f");
    const std::string target = tmp.file("target");
    switch (c.layout) {
      case Layout::File:
      case Layout::OtherOwner:
        gwtest::writeFile(f, "content-never-shown");
        ASSERT_EQ(::chmod(f.c_str(), c.mode), 0);
        if (c.layout == Layout::OtherOwner) {
          // Only root can give a file away; another user demands an owner
          // other than itself instead.
          if (::geteuid() == 0)
            ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
          else
            gwSetTrustedOwner(::geteuid() == 65534 ? 65533 : 65534);
        }
        break;
      case Layout::Link:
        gwtest::writeFile(target, "content-never-shown");
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        ASSERT_EQ(::symlink(target.c_str(), f.c_str()), 0);
        break;
      case Layout::HardLink:
        // Made by this user: where the kernel protects no links, another
        // user could have made it just as well.
        gwtest::writeFile(target, "content-never-shown");
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        ASSERT_EQ(::link(target.c_str(), f.c_str()), 0);
        break;
      case Layout::Dir:
        ASSERT_EQ(::mkdir(f.c_str(), c.mode), 0);
        break;
      case Layout::Fifo:
        ASSERT_EQ(::mkfifo(f.c_str(), c.mode), 0);
        break;
      case Layout::Missing:
        break;
    }
    std::string reason = "stale";
    int fd = gwOpenTrusted(f.c_str(), c.refused, &reason);
    if (c.accepted) {
      ASSERT_GE(fd, 0) << reason;
      EXPECT_TRUE(reason.empty());
      char buf[32] = {};
      EXPECT_EQ(::read(fd, buf, sizeof buf - 1), 19);
      EXPECT_STREQ(buf, "content-never-shown");
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << reason;
      EXPECT_EQ(reason.find("content-never-shown"), std::string::npos);
    }
  }
}

// The owner a test demands counts only under a test root: on the board
// (no root) the effective user's file is the one accepted, whatever was set.
TEST(GwTrustedFile, TheDemandedOwnerCountsOnlyUnderATestRoot) {
  gwtest::TempDir tmp("gwtrust");
  ASSERT_FALSE(tmp.path.empty());
  const std::string f = tmp.file("f");
  gwtest::writeFile(f, "x");
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  struct {
    const char* root;
    bool accepted;
  } cases[] = {{"", true}, {"under the test root", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.root ? c.root : "no root");
    TrustRoot root(*c.root ? tmp.path : "");
    gwSetTrustedOwner(other);
    std::string reason;
    int fd = gwOpenTrusted(f.c_str(), 077, &reason);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(fd >= 0, c.accepted) << reason;
  }
}

TEST(GwTrustedFile, ANullReasonIsAllowed) {
  gwtest::TempDir tmp("gwtrust");
  ASSERT_FALSE(tmp.path.empty());
  EXPECT_EQ(gwOpenTrusted(tmp.path.c_str(), 077, nullptr), -1);
  EXPECT_EQ(gwOpenTrusted(nullptr, 077, nullptr), -1);
}

// What a case puts at the name f in a shared folder: a file of ours or of
// another owner (nobody) holding "old\n", a link to victim or a second name
// of it, a FIFO (with a reader, whose descriptor goes to *reader), a folder,
// or nothing.
enum class Put { File, Missing, Link, SecondName, OtherOwner, Fifo, FifoWithReader, Dir };
void putAt(Put put, const std::string& f, const std::string& victim, const struct passwd* pw, int* reader) {
  switch (put) {
    case Put::File:
    case Put::OtherOwner:
      gwtest::writeFile(f, "old\n");
      if (put == Put::OtherOwner) {
        ASSERT_EQ(::chown(f.c_str(), pw->pw_uid, pw->pw_gid), 0);
      }
      break;
    case Put::Link:
      ASSERT_EQ(::symlink(victim.c_str(), f.c_str()), 0);
      break;
    case Put::SecondName:
      ASSERT_EQ(::link(victim.c_str(), f.c_str()), 0);
      break;
    case Put::Fifo:
    case Put::FifoWithReader:
      ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
      if (put == Put::FifoWithReader) *reader = ::open(f.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      break;
    case Put::Dir:
      ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
      break;
    case Put::Missing:
      break;
  }
}

// A case's folder: the name f, and victim, which holds "old\n" (the target
// of a link at f, the file of a second name).
struct SharedName {
  gwtest::TempDir tmp;
  const std::string f = tmp.file("f");
  const std::string victim = tmp.file("victim");
  int reader = -1;  // a FIFO's reader, when the case put one
  explicit SharedName(const char* prefix) : tmp(prefix) {}
  // Fills victim and puts at f what the case puts there; a shared folder
  // (anyone may write, only owners remove) first, when asked.
  void put(Put what, const struct passwd* pw, bool sharedFolder) {
    ASSERT_FALSE(tmp.path.empty());
    if (sharedFolder) {
      ASSERT_EQ(::chmod(tmp.path.c_str(), 01777), 0);
    }
    gwtest::writeFile(victim, "old\n");
    putAt(what, f, victim, pw, &reader);
  }
};

// The opener of files in shared folders: what each need takes, that a
// refused file is left as it was (even when truncation was asked for), and
// that no open waits: each case runs in a child that must end within a
// scaled limit, since a blocking open of a FIFO nobody opens would never
// return. An opened file is blocking and close-on-exec.
TEST(GwSharedFile, TakesOnlyWhatItNeedsAndNeverWaits) {
  enum Outcome { kOpened = 0, kRefused = 1, kOpenFailed = 2, kBadFlags = 3, kBadContent = 4 };
  const struct passwd* pw = ::getpwnam("nobody");
  const bool canGiveAway = ::geteuid() == 0 && pw != nullptr && pw->pw_uid != 0;
  constexpr int kAppend = O_WRONLY | O_CREAT | O_APPEND;
  constexpr int kTruncate = O_WRONLY | O_CREAT | O_TRUNC;
  struct Case {
    const char* what;
    Put put;
    int flags;
    GwSharedNeed need;
    int outcome;
    const char* after;  // the file's (or the victim's) text afterwards
  } cases[] = {
      {"own file, appended", Put::File, kAppend, GwSharedNeed::Own, kOpened, "old\nnew"},
      {"own file, appended and kept non-blocking", Put::File, kAppend | O_NONBLOCK, GwSharedNeed::Own, kOpened,
       "old\nnew"},
      {"FIFO with a reader, appended and kept non-blocking", Put::FifoWithReader, kAppend | O_NONBLOCK,
       GwSharedNeed::Own, kRefused, nullptr},
      {"own file, truncated", Put::File, kTruncate, GwSharedNeed::Own, kOpened, "new"},
      {"own file, read", Put::File, O_RDONLY, GwSharedNeed::Regular, kOpened, "old\n"},
      {"missing file, created", Put::Missing, kAppend, GwSharedNeed::Own, kOpened, "new"},
      {"missing file, read", Put::Missing, O_RDONLY, GwSharedNeed::Regular, kOpenFailed, nullptr},
      {"link, appended", Put::Link, kAppend, GwSharedNeed::Own, kOpenFailed, "old\n"},
      {"link, read", Put::Link, O_RDONLY, GwSharedNeed::Regular, kOpenFailed, "old\n"},
      {"second name, appended", Put::SecondName, kAppend, GwSharedNeed::Own, kRefused, "old\n"},
      {"second name, truncated", Put::SecondName, kTruncate, GwSharedNeed::Own, kRefused, "old\n"},
      {"second name, read", Put::SecondName, O_RDONLY, GwSharedNeed::Regular, kOpened, "old\n"},
      {"another owner's, truncated", Put::OtherOwner, kTruncate, GwSharedNeed::Own, kRefused, "old\n"},
      {"another owner's, read", Put::OtherOwner, O_RDONLY, GwSharedNeed::Regular, kOpened, "old\n"},
      {"FIFO nobody reads, appended", Put::Fifo, kAppend, GwSharedNeed::Own, kOpenFailed, nullptr},
      {"FIFO nobody reads, truncated", Put::Fifo, kTruncate, GwSharedNeed::Own, kOpenFailed, nullptr},
      {"FIFO nobody writes, read", Put::Fifo, O_RDONLY, GwSharedNeed::Regular, kRefused, nullptr},
      {"FIFO with a reader, appended", Put::FifoWithReader, kAppend, GwSharedNeed::Own, kRefused, nullptr},
      {"folder, read", Put::Dir, O_RDONLY, GwSharedNeed::Regular, kRefused, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.put == Put::OtherOwner && !canGiveAway) continue;  // only root can give a file away
    SharedName s("gwshared");
    ASSERT_NO_FATAL_FAILURE(s.put(c.put, pw, false));
    const int outcome = gwtest::runInChild(
        [&]() -> int {
          struct stat st;
          GwTrustFault fault = GwTrustFault::Ok;
          int fd = gwOpenShared(s.f.c_str(), c.flags, 0644, c.need, &st, &fault);
          if (fd < 0) return errno == EPERM && fault != GwTrustFault::Ok ? kRefused : kOpenFailed;
          // Blocking again once checked, unless the caller asked for O_NONBLOCK.
          if ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != (c.flags & O_NONBLOCK) ||
              (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
            return kBadFlags;
          if (!S_ISREG(st.st_mode)) return kBadContent;
          if ((c.flags & O_ACCMODE) == O_RDONLY) {
            char buf[16] = {};
            return ::read(fd, buf, sizeof buf - 1) == 4 && std::string(buf) == "old\n" ? kOpened : kBadContent;
          }
          return ::write(fd, "new", 3) == 3 ? kOpened : kBadContent;
        },
        5000);
    EXPECT_EQ(outcome, c.outcome);
    if (c.after) {
      const bool inPlace = c.put == Put::File || c.put == Put::Missing || c.put == Put::OtherOwner;
      EXPECT_EQ(gwtest::readFile(inPlace ? s.f : s.victim), c.after);
    }
    if (s.reader >= 0) {
      char b[8];
      EXPECT_LE(::read(s.reader, b, sizeof b), 0);  // nothing came through the FIFO
      ::close(s.reader);
    }
  }
}

// A name made the program's own for a tool that writes it by name: whatever
// stands there goes (a link itself, never its target; a second name, never
// the other name's file; another user's file) and a new empty file of this
// user with one name takes its place. A folder there cannot go: -1, and it
// stays.
TEST(GwSharedFile, CreatesTheNameAfreshAsItsOwn) {
  const struct passwd* pw = ::getpwnam("nobody");
  const bool canGiveAway = ::geteuid() == 0 && pw != nullptr && pw->pw_uid != 0;
  struct Case {
    const char* what;
    Put put;
    bool made;
  } cases[] = {
      {"nothing there", Put::Missing, true},         {"own file with text", Put::File, true},
      {"link", Put::Link, true},                     {"second name", Put::SecondName, true},
      {"another owner's file", Put::OtherOwner, true}, {"folder", Put::Dir, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.put == Put::OtherOwner && !canGiveAway) continue;  // only root can give a file away
    SharedName s("gwcreate");
    ASSERT_NO_FATAL_FAILURE(s.put(c.put, pw, true));
    int fd = gwCreateShared(s.f.c_str(), 0600);
    struct stat st;
    if (c.made) {
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(::fstat(fd, &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_size, 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(::write(fd, "new", 3), 3);
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      ::close(fd);
      EXPECT_EQ(gwtest::readFile(s.f), "new");
    } else {
      EXPECT_EQ(fd, -1);
      ASSERT_EQ(::lstat(s.f.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    EXPECT_EQ(gwtest::readFile(s.victim), "old\n");
    ASSERT_EQ(::stat(s.victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
  }
}


// A name another user made first in a shared folder is taken back by a
// process of root only when it holds a regular file of another owner: that
// file is moved aside whole (a name beside it that is taken is passed over,
// and when every such name is taken nothing moves), the name made afresh,
// one line telling whose it was; any other refusal (a link, a second name, a
// FIFO) stays a refusal with nothing told, and a file of ours is opened.
TEST(GwSharedFile, TakesBackOnlyAnotherOwnersFileAndSaysWhose) {
  const struct passwd* pw = ::getpwnam("nobody");
  if (::geteuid() != 0 || pw == nullptr || pw->pw_uid == 0) GTEST_SKIP() << "needs root and the user nobody";
  const std::string uid = std::to_string(pw->pw_uid);
  struct Case {
    const char* what;
    Put put;
    int asideTaken;  // aside names already standing
    bool opened;
    const char* told;  // part of the line told, "" for none
  } cases[] = {
      {"own file", Put::File, 0, true, ""},
      {"another owner's file", Put::OtherOwner, 0, true, ": moved aside to "},
      {"another owner's file, an aside name taken", Put::OtherOwner, 1, true, ": moved aside to "},
      {"another owner's file, every aside name taken", Put::OtherOwner, 10, false, " not moved aside: "},
      {"link", Put::Link, 0, false, ""},
      {"second name", Put::SecondName, 0, false, ""},
      {"FIFO", Put::Fifo, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SharedName s("gwtakeback");
    ASSERT_NO_FATAL_FAILURE(s.put(c.put, pw, true));
    auto asideName = [&](int k) { return s.f + ".uid" + uid + (k ? "." + std::to_string(k) : ""); };
    for (int k = 0; k < c.asideTaken; ++k) gwtest::writeFile(asideName(k), "earlier\n");
    std::string told = "x";
    int fd = gwOpenSharedTakingBack(s.f.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644, nullptr, &told);
    EXPECT_EQ(fd >= 0, c.opened) << std::strerror(errno);
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, "new", 3), 3);
      ::close(fd);
    }
    if (!*c.told) {
      EXPECT_EQ(told, "");
    } else {
      EXPECT_EQ(told.find(s.f + (c.opened ? " was a file of uid " + uid : " of uid " + uid) + c.told), 0u) << told;
    }
    for (int k = 0; k < c.asideTaken; ++k) EXPECT_EQ(gwtest::readFile(asideName(k)), "earlier\n");
    EXPECT_EQ(gwtest::readFile(s.victim), "old\n");
    if (c.put == Put::OtherOwner && c.opened) {
      const std::string aside = asideName(c.asideTaken);
      EXPECT_NE(told.find(aside + ", the name made afresh"), std::string::npos) << told;
      struct stat st;
      ASSERT_EQ(::stat(aside.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, pw->pw_uid);
      EXPECT_EQ(gwtest::readFile(aside), "old\n");
      ASSERT_EQ(::stat(s.f.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(gwtest::readFile(s.f), "new");
    } else if (c.put == Put::OtherOwner) {
      EXPECT_EQ(gwtest::readFile(s.f), "old\n");
    }
    if (s.reader >= 0) ::close(s.reader);
  }
}

}  // namespace
