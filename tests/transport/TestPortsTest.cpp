// The loopback ports the tests hand to their programs: below the kernel's
// ephemeral range, free, never handed twice by one process while it holds
// them, and never the same in two test processes running side by side.
#include <pwd.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "common/GwTestPorts.h"
#include "common/GwTestUtil.h"

namespace {

using gwtest::ports::kBlockSize;
using gwtest::ports::kFirst;

unsigned blockOf(unsigned port) { return (port - kFirst) / kBlockSize; }

mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The locks' folder is taken only when it is a folder of root or of this
// user, and what stands at its path is never followed or changed: a root
// run given another user's link there leaves the folder linked to as it
// was.
TEST(TestPorts, TheLocksFolderIsTakenOnlyWhenItIsASharedFolderOfRootOrOfThisUser) {
  const passwd* nobody = ::getpwnam("nobody");
  const bool asOther = ::geteuid() == 0 && nobody != nullptr;
  gwtest::TempDir base("gw-ports-dir");
  const std::string dir = base.file("ports"), secret = base.file("secret");
  struct Case {
    const char* what;
    bool needsOther;  // made as another user: root and the user nobody
    std::function<void()> make;
    bool taken;
  };
  const Case cases[] = {
      {"none yet", false, [] {}, true},
      {"this user's folder, mode cut by the umask", false, [&] { ::mkdir(dir.c_str(), 0755); }, true},
      {"another user's link to a root 0700 folder", true,
       [&] {
         ASSERT_EQ(::symlink(secret.c_str(), dir.c_str()), 0);
         ASSERT_EQ(::lchown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
       },
       false},
      {"another user's folder of mode 1777", true,
       [&] {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
         ASSERT_EQ(::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
       },
       false},
      {"a file", false, [&] { gwtest::writeFile(dir, ""); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsOther && !asOther) continue;  // needs root and the user nobody
    ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
    c.make();
    const char* why = "";
    int fd = gwtest::ports::openSharedDir(dir.c_str(), &why);
    EXPECT_EQ(fd >= 0, c.taken) << why;
    EXPECT_EQ(modeOf(secret), 0700u);
    if (c.taken) {
      EXPECT_EQ(modeOf(dir), 01777u);
      // A link in the place of a block's file is not followed either.
      ASSERT_EQ(::symlink(secret.c_str(), (dir + "/7").c_str()), 0);
      EXPECT_LT(gwtest::ports::lockBlock(fd, 7), 0);
      int lock = gwtest::ports::lockBlock(fd, 8);
      EXPECT_GE(lock, 0);
      if (lock >= 0) ::close(lock);
    }
    if (fd >= 0) ::close(fd);
    gwtest::removeTree(dir);
    gwtest::removeTree(secret);
  }
}

// A block's lock file is taken only as a regular file of root or of this
// user with one name that nobody else may open; whatever else stands at its
// name leaves the block unused, at once: a FIFO there never blocks the
// open (each try runs in a child bounded by a time limit), and another user
// can neither hold the lock of a block through a file he may open nor make
// a pool take his own file.
TEST(TestPorts, ABlockIsLockedOnlyThroughAPrivateFileOfRootOrOfThisUser) {
  const passwd* nobody = ::getpwnam("nobody");
  const bool asOther = ::geteuid() == 0 && nobody != nullptr;
  gwtest::TempDir base("gw-ports-files");
  ASSERT_EQ(::chmod(base.path.c_str(), 0755), 0);  // the other user reaches the folder, as in /tmp
  const std::string dir = base.file("ports");
  const std::string lock = dir + "/5";
  auto ownedByNobody = [&] { ASSERT_EQ(::lchown(lock.c_str(), nobody->pw_uid, nobody->pw_gid), 0); };
  struct Case {
    const char* what;
    bool needsOther;  // made as another user: root and the user nobody
    std::function<void()> make;
    bool taken;
  };
  const Case cases[] = {
      {"none yet", false, [] {}, true},
      {"this user's old file that others may read (mode 0644): made 0600", false,
       [&] {
         gwtest::writeFile(lock, "");
         ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
       },
       true},
      {"a FIFO", false, [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0); }, false},
      {"another user's FIFO", true,
       [&] {
         ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0);
         ownedByNobody();
       },
       false},
      {"another user's file of mode 0600", true,
       [&] {
         gwtest::writeFile(lock, "");
         ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
         ownedByNobody();
       },
       false},
      {"this user's file with a second name", false,
       [&] {
         gwtest::writeFile(dir + "/other", "");
         ASSERT_EQ(::chmod((dir + "/other").c_str(), 0600), 0);
         ASSERT_EQ(::link((dir + "/other").c_str(), lock.c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsOther && !asOther) continue;  // needs root and the user nobody
    ASSERT_EQ(::mkdir(dir.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    c.make();
    struct stat before{};
    ASSERT_EQ(::lstat(lock.c_str(), &before) == 0, std::string(c.what) != "none yet");
    const char* why = "";
    int fd = gwtest::ports::openSharedDir(dir.c_str(), &why);
    ASSERT_GE(fd, 0) << why;
    // 1: taken; 2: refused with the reason said; else neither, or no end in time.
    const int got = gwtest::runInChild(
        [&] {
          const char* fault = nullptr;
          int l = gwtest::ports::lockBlock(fd, 5, &fault);
          return l >= 0 ? 1 : fault ? 2 : 0;
        },
        5000);
    EXPECT_EQ(got, c.taken ? 1 : 2);
    struct stat after{};
    ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
    if (c.taken) {
      EXPECT_TRUE(S_ISREG(after.st_mode));
      EXPECT_EQ(after.st_mode & 07777, 0600u);
      EXPECT_EQ(after.st_uid, ::geteuid());
      if (asOther) {  // nobody else can open it now, to hold its lock
        EXPECT_EQ(gwtest::runInChild(
                      [&] {
                        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) return 2;
                        return ::open(lock.c_str(), O_RDONLY | O_NONBLOCK) < 0 && errno == EACCES ? 0 : 1;
                      },
                      5000),
                  0);
      }
    } else {  // left as it was
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
    }
    ::close(fd);
    gwtest::removeTree(dir);
  }
}

// Why the pools take no blocks here ("" when they do).
std::string noBlocks() {
  unsigned low = gwtest::ports::ephemeralLow();
  if (low < kFirst + kBlockSize) return "ephemeral range starts at " + std::to_string(low);
  const char* why = "";
  if (gwtest::ports::sharedDir(&why) < 0) return std::string(gwtest::ports::kDir) + " is " + why;
  // Every lock file there may be another user's that this one cannot open
  // (root's, when this is another user).
  gwtest::ports::Pool probe;
  if (probe.next(SOCK_STREAM) >= low) return std::string("no block to lock in ") + gwtest::ports::kDir;
  return "";
}

TEST(TestPorts, FreeDistinctAndBelowTheEphemeralRange) {
  if (const std::string why = noBlocks(); !why.empty()) GTEST_SKIP() << why;
  unsigned low = gwtest::ports::ephemeralLow();
  std::set<unsigned> seen;
  // Past one block, so that the pool takes a second one.
  for (unsigned i = 0; i < kBlockSize + 10; i++) {
    unsigned p = gwtest::freePort();
    EXPECT_GE(p, kFirst);
    EXPECT_LT(p, low);
    EXPECT_TRUE(seen.insert(p).second) << p;
  }
  // A port in use (here a listener on it) is passed over.
  gwtest::ports::Pool pool;
  unsigned next = pool.next(SOCK_STREAM);
  for (unsigned p : seen) ASSERT_NE(blockOf(next), blockOf(p));  // the blocks of one pool are its own
  if ((next - kFirst) % kBlockSize > kBlockSize - 4) GTEST_SKIP() << "at the end of a block: " << next;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(next + 1));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_FALSE(gwtest::ports::bindable(next + 1, SOCK_STREAM));
  EXPECT_EQ(pool.next(SOCK_STREAM), next + 2);
  ::close(fd);
  EXPECT_EQ(pool.next(SOCK_DGRAM), next + 3);
}

TEST(TestPorts, AnotherProcessGetsOtherBlocks) {
  if (const std::string why = noBlocks(); !why.empty()) GTEST_SKIP() << why;
  unsigned low = gwtest::ports::ephemeralLow();
  unsigned mine = blockOf(gwtest::freePort());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A pool of its own, as a new test process has: the parent's blocks
    // are locked.
    gwtest::ports::Pool p;
    unsigned port = p.next(SOCK_STREAM);
    ::_exit(port >= kFirst && port < low && blockOf(port) != mine ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}  // namespace
