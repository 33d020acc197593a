// The log's take-back against another user who links each new log file.
#include <dirent.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "log/ULogLimit.h"
#include "log/ULogTestUtil.h"

namespace {

using namespace ulogtest;

// A process of another user that, each time it is asked, makes a hard link
// to the log file in a folder of its own on the same file system (its last
// link replaced), and answers '1' when it has, '0' when the kernel refused.
class Linker {
 public:
  Linker(const struct passwd* pw, const std::string& log, const std::string& dir) {
    if (::pipe(ask_) != 0 || ::pipe(done_) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ask_[1]);
      ::close(done_[0]);
      if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(3);
      const std::string grab = dir + "/grab";
      char c;
      while (::read(ask_[0], &c, 1) == 1) {
        ::unlink(grab.c_str());
        const char r = ::link(log.c_str(), grab.c_str()) == 0 ? '1' : '0';
        if (::write(done_[1], &r, 1) != 1) break;
      }
      ::_exit(0);
    }
    ::close(ask_[0]);
    ::close(done_[1]);
  }
  ~Linker() {
    if (pid_ <= 0) return;
    ::close(ask_[1]);
    ::close(done_[0]);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  // One link made, waited for (a scaled limit).
  bool linkOnce() {
    const char c = 'l';
    if (pid_ <= 0 || ::write(ask_[1], &c, 1) != 1) return false;
    struct pollfd p = {done_[0], POLLIN, 0};
    char r = '0';
    return ::poll(&p, 1, gwtest::scaledMs(5000)) == 1 && ::read(done_[0], &r, 1) == 1 && r == '1';
  }

 private:
  pid_t pid_ = -1;
  int ask_[2] = {-1, -1};
  int done_[2] = {-1, -1};
};

class LogTakeBack : public LogFixture {};

// A log in a folder every user may write, opened for each line by a writer
// of root, whose file others may write (log files are 0777 less the umask;
// here no umask), so that the kernel lets another user link it: nobody
// links each new log file as soon as a line is in it, as often as the
// writer makes one. Each line finds its file with a second name and puts
// it back afresh holding what it held: no line is lost, no entry is left
// beside the log, and the take-back's lines pass a site limit: a burst,
// then one count line once the interval has run out.
TEST_F(LogTakeBack, AnotherUserLinkingEachNewLogGetsABurstOfLinesAndLeavesNoEntry) {
  const struct passwd* pw = ::getpwnam("nobody");
  if (::geteuid() != 0 || pw == nullptr || pw->pw_uid == 0) GTEST_SKIP() << "needs root and the user nobody";
  const std::string dir = root + "/GW/log";
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  const std::string theirs = root + "/theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), pw->pw_uid, pw->pw_gid), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  // More links than a burst: each one a take-back at the next line.
  constexpr int kLinks = static_cast<int>(kULogLimitSiteBurst) + 60;
  Linker linker(pw, logPath(), theirs);
  const int ended = gwtest::runInChild(
      [&]() -> int {
        ::umask(0);
        logLev = ulog::FILE | LOG_INFO | LOG_MAJ;
        for (int k = 0; k < kLinks; ++k) {
          uLogGen(LOG_INFO, __FILE__, __LINE__, "line %d", k);
          if (!linker.linkOnce()) return 10;
        }
        uLogGen(LOG_INFO, __FILE__, __LINE__, "last line");
        // The interval over: the next line tells the count.
        gwManualClockSet(kStamp() + kULogLimitIntervalMs / 1000 + 1, 42100);
        uLogGen(LOG_INFO, __FILE__, __LINE__, "after the interval");
        return 0;
      },
      gwtest::scaledMs(60000));
  ASSERT_EQ(ended, 0);
  EXPECT_EQ(gwtest::entriesIn(dir), std::vector<std::string>{"AKESTO_0.log"});
  std::istringstream in(logText());
  std::string line;
  std::vector<std::string> info;
  int taken = 0, counts = 0;
  const std::string told = "MAJ [uLogGen] " + logPath() + " was this program's file given 2 names: its ";
  while (std::getline(in, line)) {
    if (line.find(" INF ") != std::string::npos) info.push_back(line.substr(line.find(" INF ") + 5));
    if (line.find(told) != std::string::npos) ++taken;
    if (line.find("MAJ [uLogGen] log names taken back: " + std::to_string(kLinks - static_cast<int>(kULogLimitSiteBurst)) +
                  " log lines suppressed in 61 s") != std::string::npos)
      ++counts;
  }
  EXPECT_EQ(taken, static_cast<int>(kULogLimitSiteBurst)) << logText();
  EXPECT_EQ(counts, 1) << logText();
  std::vector<std::string> want;
  for (int k = 0; k < kLinks; ++k) want.push_back("line " + std::to_string(k));
  want.push_back("last line");
  want.push_back("after the interval");
  EXPECT_EQ(info, want);  // every line, once, in order
}

}  // namespace
