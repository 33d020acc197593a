#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <cctype>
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
enum class Put { File, Missing, Link, SecondName, OtherOwner, Fifo, FifoWithReader, Dir, Socket, Device };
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
      gwtest::writeFile(f + "/inside", "kept\n");
      break;
    case Put::Socket: {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_un a {};
      a.sun_family = AF_UNIX;
      ASSERT_LT(f.size(), sizeof a.sun_path);
      std::memcpy(a.sun_path, f.c_str(), f.size());
      ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
      ::close(fd);
      break;
    }
    case Put::Device:  // the null device's numbers
      ASSERT_EQ(::mknod(f.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << std::strerror(errno);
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


// The aside names a take-back's line tells, in order.
std::vector<std::string> asideNames(const std::string& told) {
  std::vector<std::string> names;
  const std::string key = ": moved aside to ";
  for (size_t at = told.find(key); at != std::string::npos; at = told.find(key, at + 1)) {
    const size_t from = at + key.size();
    const size_t to = told.find_first_of(",;", from);
    names.push_back(told.substr(from, to == std::string::npos ? std::string::npos : to - from));
  }
  return names;
}

// What an entry is, by its kind and owner ("FIFO 65534", "file 0 2": a
// regular file with its count of names), for comparing an aside entry with
// what was put.
std::string entryOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  const std::string uid = " " + std::to_string(st.st_uid);
  if (S_ISLNK(st.st_mode)) return "link" + uid;
  if (S_ISDIR(st.st_mode)) return "folder" + uid;
  if (S_ISFIFO(st.st_mode)) return "FIFO" + uid;
  if (S_ISSOCK(st.st_mode)) return "socket" + uid;
  if (S_ISCHR(st.st_mode)) return "device" + uid;
  return "file" + uid + " " + std::to_string(static_cast<unsigned long>(st.st_nlink));
}

// The racer a case plays between the move aside and the open (the seam):
// what it puts at the name, how many times.
struct Racer {
  Put put = Put::Missing;
  int times = 0;
  const struct passwd* pw = nullptr;
  std::string victim;
  int done = 0;
};
Racer gRacer;
void raceBetween(const char* path, const char*) {
  if (gRacer.done >= gRacer.times) return;
  ++gRacer.done;
  int reader = -1;
  putAt(gRacer.put, path, gRacer.victim, gRacer.pw, &reader);
  if (reader >= 0) ::close(reader);
}
// The aside names' random parts, in turn: "clash0", "clash1", ...
int gPart = 0;
std::string clashPart() { return "clash" + std::to_string(gPart++); }

// A name another user made first in a shared folder is taken back by a
// process of root from whatever holds it but a regular file of its own with
// one name: another user's file (also with the old predictable aside names
// taken), a link (moved itself, its target untouched), a folder (moved
// whole), a name of another file, a FIFO with or without a reader, a
// socket, a device. The entry goes to "<name>.uid<N>.<random>" with the
// exclusive move, and the name is made afresh as this process's own file,
// with one line saying whose entry of which kind went where. An aside name
// that is taken is passed over for a new random part, 10 in all; whatever
// comes to the name again between the move and the open (another user
// racing) is moved aside in turn, three moves in all; past either limit
// nothing of the other user's is opened, and the line says so.
TEST(GwSharedFile, TakesTheNameBackFromWhateverHoldsItAndSaysWhose) {
  const struct passwd* pw = ::getpwnam("nobody");
  if (::geteuid() != 0 || pw == nullptr || pw->pw_uid == 0) GTEST_SKIP() << "needs root and the user nobody";
  const std::string uid = std::to_string(pw->pw_uid);
  struct Case {
    const char* what;
    Put put;
    const char* kind;       // the kind the line names, "" for no line
    const char* entry;      // what the aside entry is (entryOf), uid N for nobody's
    int oldNamesTaken;      // the old predictable aside names made first by nobody
    int clashes;            // aside names of the first random parts made first
    Put racerPut;           // what the racer puts back between the move and the open
    int racerTimes;
    bool opened;
  } cases[] = {
      {"own file", Put::File, "", "", 0, 0, Put::Missing, 0, true},
      {"nothing there", Put::Missing, "", "", 0, 0, Put::Missing, 0, true},
      {"another owner's file", Put::OtherOwner, "a file", "file N 1", 0, 0, Put::Missing, 0, true},
      {"another owner's file, the ten old aside names taken", Put::OtherOwner, "a file", "file N 1", 10, 0,
       Put::Missing, 0, true},
      {"symbolic link", Put::Link, "a symbolic link", "link N", 0, 0, Put::Missing, 0, true},
      {"folder", Put::Dir, "a folder", "folder N", 0, 0, Put::Missing, 0, true},
      {"name of another file", Put::SecondName, "a name of a file with 2 names", "file 0 2", 0, 0, Put::Missing, 0,
       true},
      {"FIFO nobody reads", Put::Fifo, "a FIFO", "FIFO N", 0, 0, Put::Missing, 0, true},
      {"FIFO with a reader", Put::FifoWithReader, "a FIFO", "FIFO N", 0, 0, Put::Missing, 0, true},
      {"socket", Put::Socket, "a socket", "socket N", 0, 0, Put::Missing, 0, true},
      {"device", Put::Device, "a device", "device N", 0, 0, Put::Missing, 0, true},
      {"aside names clash 9 times", Put::OtherOwner, "a file", "file N 1", 0, 9, Put::Missing, 0, true},
      {"aside names clash 10 times", Put::OtherOwner, "a file", "", 0, 10, Put::Missing, 0, false},
      {"a file put back once between the move and the open", Put::OtherOwner, "a file", "file N 1", 0, 0,
       Put::OtherOwner, 1, true},
      {"a link put back twice", Put::OtherOwner, "a file", "file N 1", 0, 0, Put::Link, 2, true},
      {"a FIFO put back each time", Put::OtherOwner, "a file", "file N 1", 0, 0, Put::Fifo, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SharedName s("gwtakeback");
    ASSERT_NO_FATAL_FAILURE(s.put(c.put, pw, true));
    // What the other user made is nobody's (a second name's file stays root's).
    if (c.put != Put::SecondName && c.put != Put::Missing && c.put != Put::File) {
      ASSERT_EQ(::lchown(s.f.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    const std::string entryUid = c.put == Put::SecondName ? "0" : uid;
    for (int k = 0; k < c.oldNamesTaken; ++k)
      gwtest::writeFile(s.f + ".uid" + uid + (k ? "." + std::to_string(k) : ""), "earlier\n");
    for (int k = 0; k < c.clashes; ++k) gwtest::writeFile(s.f + ".uid" + uid + ".clash" + std::to_string(k), "earlier\n");
    gRacer = Racer{c.racerPut, c.racerTimes, pw, s.victim, 0};
    gPart = 0;
    gwSetTakeBackSeams(raceBetween, c.clashes ? clashPart : nullptr);
    std::string told = "x";
    int fd = gwtest::runInChild(
        [&]() -> int {
          std::string t;
          int f = gwOpenSharedTakingBack(s.f.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644, nullptr, &t);
          gwtest::writeFile(s.tmp.file("told"), t);
          if (f < 0) return 1;
          return ::write(f, "new", 3) == 3 ? 0 : 2;
        },
        5000);
    gwSetTakeBackSeams(nullptr, nullptr);
    told = gwtest::readFile(s.tmp.file("told"));
    ::unlink(s.tmp.file("told").c_str());
    EXPECT_EQ(fd, c.opened ? 0 : 1) << told;
    EXPECT_EQ(gwtest::readFile(s.victim), "old\n");
    if (s.reader >= 0) ::close(s.reader);
    for (int k = 0; k < c.oldNamesTaken; ++k)
      EXPECT_EQ(gwtest::readFile(s.f + ".uid" + uid + (k ? "." + std::to_string(k) : "")), "earlier\n");
    for (int k = 0; k < c.clashes; ++k)
      EXPECT_EQ(gwtest::readFile(s.f + ".uid" + uid + ".clash" + std::to_string(k)), "earlier\n");
    if (!*c.kind) {
      EXPECT_EQ(told, "");
      EXPECT_EQ(gwtest::readFile(s.f), c.put == Put::File ? "old\nnew" : "new");
      continue;
    }
    if (!*c.entry) {
      // Nowhere to move it: it stays, told once, and is not written.
      EXPECT_EQ(told, s.f + " (" + c.kind + " of uid " + uid + ") not moved aside: File exists");
      EXPECT_EQ(gwtest::readFile(s.f), "old\n");
      continue;
    }
    const std::vector<std::string> asides = asideNames(told);
    ASSERT_EQ(asides.size(), static_cast<size_t>(1 + std::min(c.racerTimes, 2))) << told;
    // The first: what was put, moved whole, its line naming kind and owner.
    std::string want = s.f + " was " + c.kind + " of uid " + entryUid + ": moved aside to " + asides[0];
    const std::string stem = s.f + ".uid" + entryUid + ".";
    // Each aside name: "<name>.uid<N>." and a random part of eight letters
    // and digits (the seam's parts where aside names clash).
    for (const std::string& a : asides) {
      EXPECT_EQ(a.compare(0, s.f.size() + 4, s.f + ".uid"), 0) << a;
      const std::string part = a.substr(a.rfind('.') + 1);
      if (!c.clashes) {
        EXPECT_EQ(part.size(), 8u) << a;
        EXPECT_TRUE(std::all_of(part.begin(), part.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); }))
            << a;
      }
    }
    std::string entry = c.entry;
    if (entry.find(" N") != std::string::npos) entry.replace(entry.find(" N"), 2, " " + uid);
    EXPECT_EQ(entryOf(asides[0]), entry) << asides[0];
    if (c.clashes) {
      EXPECT_EQ(asides[0], stem + "clash" + std::to_string(c.clashes));
    }
    if (c.put == Put::OtherOwner) {
      EXPECT_EQ(gwtest::readFile(asides[0]), "old\n");
    }
    if (c.put == Put::Dir) {
      EXPECT_EQ(gwtest::readFile(asides[0] + "/inside"), "kept\n");
    }
    if (c.put == Put::Link) {
      char target[512] = {};
      EXPECT_GT(::readlink(asides[0].c_str(), target, sizeof target - 1), 0);
      EXPECT_EQ(std::string(target), s.victim);
    }
    EXPECT_EQ(told.compare(0, want.size(), want), 0) << told;
    if (c.opened) {
      EXPECT_EQ(told.substr(told.size() - std::strlen(", the name made afresh")), ", the name made afresh") << told;
      EXPECT_EQ(entryOf(s.f), "file 0 1");
      struct stat st;
      ASSERT_EQ(::lstat(s.f.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_EQ(gwtest::readFile(s.f), "new");
    } else {
      EXPECT_NE(told.find(", the name not made afresh: taken again each time"), std::string::npos) << told;
      EXPECT_EQ(entryOf(s.f), "FIFO 0");  // the racer's last, left as it is
    }
    // Each thing the racer put back went aside too, whole.
    for (size_t k = 1; k < asides.size(); ++k) {
      EXPECT_NE(told.find("; " + s.f + " was "), std::string::npos) << told;
      EXPECT_EQ(entryOf(asides[k]).compare(0, 4, c.racerPut == Put::Link ? "link" : c.racerPut == Put::Fifo ? "FIFO" : "file"), 0)
          << asides[k];
    }
  }
}

// With fs.protected_regular set (the default of many distributions), the
// kernel refuses even root an O_CREAT open of another user's file in a
// sticky folder with EACCES before any check could see whose it is. The
// opener of shared files opens an existing name without O_CREAT (and
// creates a missing one only with O_EXCL), so such a file is refused as
// another owner's, and a process of root takes the name back. Played
// through the open seam with the kernel's rule; on a host that has the
// setting on, against the kernel too.
int protectedRegularOpen(const char* path, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0 && (flags & O_EXCL) == 0) {
    std::string dir = path;
    dir = dir.substr(0, dir.rfind('/'));
    struct stat f, d;
    if (::lstat(path, &f) == 0 && S_ISREG(f.st_mode) && ::stat(dir.c_str(), &d) == 0 && (d.st_mode & S_ISVTX) &&
        (d.st_mode & S_IWOTH) && f.st_uid != ::geteuid() && f.st_uid != d.st_uid) {
      errno = EACCES;
      return -1;
    }
  }
  return ::open(path, flags, mode);
}

TEST(GwSharedFile, AnotherUsersFileUnderProtectedRegularIsRefusedAsTheirsAndTakenBack) {
  const struct passwd* pw = ::getpwnam("nobody");
  if (::geteuid() != 0 || pw == nullptr || pw->pw_uid == 0) GTEST_SKIP() << "needs root and the user nobody";
  const std::string setting = gwtest::readFile("/proc/sys/fs/protected_regular");
  for (bool kernel : {false, true}) {
    SCOPED_TRACE(kernel ? "the kernel's own setting" : "the rule played through the seam");
    if (kernel && (setting.empty() || setting[0] == '0')) continue;  // the host has it off
    SharedName s("gwprotected");
    ASSERT_NO_FATAL_FAILURE(s.put(Put::OtherOwner, pw, true));
    TrustRoot root(s.tmp.path);  // the seam acts only under a test root
    if (!kernel) gwSetSharedOpenSeam(protectedRegularOpen);
    GwTrustFault fault = GwTrustFault::Ok;
    errno = 0;
    int fd = gwOpenShared(s.f.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644, GwSharedNeed::Own, nullptr, &fault);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(fault, GwTrustFault::OtherOwner);
    std::string told;
    fd = gwOpenSharedTakingBack(s.f.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644, nullptr, &told);
    gwSetSharedOpenSeam(nullptr);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, "new", 3), 3);
    ::close(fd);
    EXPECT_EQ(told.find(s.f + " was a file of uid " + std::to_string(pw->pw_uid) + ": moved aside to "), 0u) << told;
    EXPECT_EQ(gwtest::readFile(s.f), "new");
    const std::vector<std::string> asides = asideNames(told);
    ASSERT_EQ(asides.size(), 1u);
    EXPECT_EQ(gwtest::readFile(asides[0]), "old\n");
  }
}

// An entry that goes between the failed open and the look (its owner
// removing it at that moment, played through the open seam: the real open,
// then the entry removed) leaves the name free: it is made afresh at once,
// nothing moved aside and no line.
std::string gGoneAt;  // the name whose entry the seam removes, once
int openThenRemove(const char* path, int flags, mode_t mode) {
  const int fd = ::open(path, flags, mode);
  const int err = errno;
  if (!gGoneAt.empty() && gGoneAt == path) {
    gGoneAt.clear();
    if (::unlink(path) != 0) {
      ::unlink((std::string(path) + "/inside").c_str());  // a folder goes with what it holds
      ::rmdir(path);
    }
  }
  errno = err;
  return fd;
}

TEST(GwSharedFile, AnEntryGoneBetweenTheFailedOpenAndTheLookIsMadeAfresh) {
  const struct passwd* pw = ::getpwnam("nobody");
  if (::geteuid() != 0 || pw == nullptr || pw->pw_uid == 0) GTEST_SKIP() << "needs root and the user nobody";
  for (Put put : {Put::OtherOwner, Put::Link, Put::Dir, Put::Fifo}) {
    SCOPED_TRACE(static_cast<int>(put));
    SharedName s("gwgone");
    ASSERT_NO_FATAL_FAILURE(s.put(put, pw, true));
    ASSERT_EQ(::lchown(s.f.c_str(), pw->pw_uid, pw->pw_gid), 0);
    TrustRoot root(s.tmp.path);  // the seam acts only under a test root
    gGoneAt = s.f;
    gwSetSharedOpenSeam(openThenRemove);
    std::string told = "x";
    const int fd = gwOpenSharedTakingBack(s.f.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644, nullptr, &told);
    gwSetSharedOpenSeam(nullptr);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(gGoneAt.empty());  // the seam removed it
    EXPECT_EQ(::write(fd, "new", 3), 3);
    ::close(fd);
    EXPECT_EQ(told, "");
    EXPECT_EQ(entryOf(s.f), "file 0 1");
    EXPECT_EQ(gwtest::readFile(s.f), "new");
    EXPECT_EQ(gwtest::entriesIn(s.tmp.path), (std::vector<std::string>{"f", "victim"}));
  }
}

// Another user who links each new file that a process of root opens at a
// name in a shared folder (where the kernel lets it: a file others may
// write, or fs.protected_hardlinks off) leaves no entry there: the
// process's own file, found with a second name, is put back afresh by a
// rename, holding what it held, and the old file is left to the other
// user's name alone; one line each time. A file at the name that the
// process did not open there (a second name of another of its files) is
// still moved aside whole.
TEST(GwSharedFile, ItsOwnFileLinkedByAnotherUserIsMadeAfreshWithWhatItHeld) {
  const struct passwd* pw = ::getpwnam("nobody");
  if (::geteuid() != 0 || pw == nullptr || pw->pw_uid == 0) GTEST_SKIP() << "needs root and the user nobody";
  SharedName s("gwrelinked");
  ASSERT_NO_FATAL_FAILURE(s.put(Put::Missing, pw, true));
  const std::string theirs = s.tmp.file("theirs");
  ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
  ASSERT_EQ(::chown(theirs.c_str(), pw->pw_uid, pw->pw_gid), 0);
  constexpr int kLinks = 20;
  std::string want;
  for (int k = 0; k <= kLinks; ++k) {
    SCOPED_TRACE(k);
    std::string told;
    const int fd = gwOpenSharedTakingBack(s.f.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666, nullptr, &told);
    ASSERT_GE(fd, 0) << std::strerror(errno) << " " << told;
    if (k == 0) {
      EXPECT_EQ(told, "");
    } else {
      EXPECT_EQ(told, s.f + " was this program's file given 2 names: its " + std::to_string(want.size()) +
                          " bytes copied into a file put in its place, nothing kept aside, the name made afresh");
    }
    const std::string line = "line " + std::to_string(k) + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
    want += line;
    ASSERT_EQ(::chmod(s.f.c_str(), 0666), 0);  // a file nobody may link under the kernel's rule
    // nobody links it, in a folder of its own, its last link replaced.
    const int linked = gwtest::runInChild(
        [&]() -> int {
          if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) return 3;
          ::unlink((theirs + "/grab").c_str());
          return ::link(s.f.c_str(), (theirs + "/grab").c_str()) == 0 ? 0 : 1;
        },
        5000);
    ASSERT_EQ(linked, 0);
    EXPECT_EQ(gwtest::readFile(s.f), want);  // no line lost
    EXPECT_EQ(gwtest::entriesIn(s.tmp.path), (std::vector<std::string>{"f", "theirs", "victim"}));  // nothing aside
  }
  // nobody's name keeps only the file it linked: the line of before.
  EXPECT_EQ(gwtest::readFile(theirs + "/grab"), want);

  // A second name of another file of root's at the name: moved aside.
  ASSERT_EQ(::unlink(s.f.c_str()), 0);
  ASSERT_EQ(::link(s.victim.c_str(), s.f.c_str()), 0);
  std::string told;
  const int fd = gwOpenSharedTakingBack(s.f.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666, nullptr, &told);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(told.find(s.f + " was a name of a file with 2 names of uid 0: moved aside to "), 0u) << told;
  EXPECT_EQ(gwtest::readFile(s.victim), "old\n");
}

// A process of root makes a name in a shared folder its own for a tool
// that writes it by name (a download's /tmp/<package> and its .sha, the
// backup's archive): another user's folder, link or file there is moved
// aside whole, with a line, and the name made, also when another comes
// back between the move and the create; its own folder still stays.
void raceBetweenAsNobody(const char* path, const char* aside) {
  const int before = gRacer.done;
  raceBetween(path, aside);
  if (gRacer.done != before) (void)::lchown(path, gRacer.pw->pw_uid, gRacer.pw->pw_gid);
}

TEST(GwSharedFile, CreateTakesTheNameBackFromAnotherUsersEntry) {
  const struct passwd* pw = ::getpwnam("nobody");
  if (::geteuid() != 0 || pw == nullptr || pw->pw_uid == 0) GTEST_SKIP() << "needs root and the user nobody";
  const std::string uid = std::to_string(pw->pw_uid);
  struct Case {
    const char* what;
    Put put;
    const char* kind;
    Put racerPut;
    int racerTimes;
    size_t asides;  // 0: not made
  } cases[] = {
      {"folder", Put::Dir, "a folder", Put::Missing, 0, 1},
      {"link", Put::Link, "a symbolic link", Put::Missing, 0, 1},
      {"file", Put::OtherOwner, "a file", Put::Missing, 0, 1},
      {"FIFO", Put::Fifo, "a FIFO", Put::Missing, 0, 1},
      {"folder, a folder put back once", Put::Dir, "a folder", Put::Dir, 1, 2},
      {"file, a folder put back each time", Put::OtherOwner, "a file", Put::Dir, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SharedName s("gwcreateback");
    ASSERT_NO_FATAL_FAILURE(s.put(c.put, pw, true));
    ASSERT_EQ(::lchown(s.f.c_str(), pw->pw_uid, pw->pw_gid), 0);
    gRacer = Racer{c.racerPut, c.racerTimes, pw, s.victim, 0};
    gwSetTakeBackSeams(raceBetweenAsNobody, nullptr);
    std::string told;
    const int fd = gwCreateSharedTakingBack(s.f.c_str(), 0600, &told);
    gwSetTakeBackSeams(nullptr, nullptr);
    EXPECT_EQ(gwtest::readFile(s.victim), "old\n");
    const std::vector<std::string> asides = asideNames(told);
    EXPECT_EQ(told.find(s.f + " was " + c.kind + " of uid " + uid + ": moved aside to "), 0u) << told;
    if (c.asides == 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_NE(told.find(", the name not made afresh: taken again each time"), std::string::npos) << told;
      continue;
    }
    ASSERT_GE(fd, 0) << std::strerror(errno) << " " << told;
    EXPECT_EQ(::write(fd, "new", 3), 3);
    ::close(fd);
    EXPECT_EQ(asides.size(), c.asides) << told;
    EXPECT_EQ(told.substr(told.size() - std::strlen(", the name made afresh")), ", the name made afresh") << told;
    EXPECT_EQ(entryOf(s.f), "file 0 1");
    EXPECT_EQ(gwtest::readFile(s.f), "new");
    ASSERT_FALSE(asides.empty());
    if (c.put == Put::Dir) {
      EXPECT_EQ(gwtest::readFile(asides[0] + "/inside"), "kept\n");
    }
    if (c.put == Put::OtherOwner) {
      EXPECT_EQ(gwtest::readFile(asides[0]), "old\n");
    }
    if (c.put == Put::Link) {
      EXPECT_EQ(entryOf(asides[0]), "link " + uid);
    }
  }
  // Its own folder: not removed, not moved, the create fails.
  SharedName s("gwcreateown");
  ASSERT_NO_FATAL_FAILURE(s.put(Put::Dir, pw, true));
  std::string told;
  EXPECT_EQ(gwCreateSharedTakingBack(s.f.c_str(), 0600, &told), -1);
  EXPECT_EQ(told, "");
  EXPECT_EQ(entryOf(s.f), "folder 0");
}

}  // namespace
