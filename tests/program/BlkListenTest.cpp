// The listeners' one way of opening, on the real loop: a listener that does
// not open is filed in the fail file and tried again until it opens; the
// fail file then holds the text of another listener that still waits, or
// is removed when none does.
#include "program/BlkListen.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/GwLogCapture.h"
#include "common/GwLoopRun.h"
#include "common/GwTestUtil.h"
#include "messaging/CmUtilOam.h"
#include "platform/GwPath.h"
#include "world/SkWorld.h"

namespace {

// A listener whose tries fail (with EACCES) until the test frees it.
struct Fake {
  BlkListen l{"prog", "[test] ", "test listener", "nobody can connect", "TEST_PORT"};
  bool free = false;
  int opened = 0;
};

// Returns 1 for open and 0 for failed. The err set here supplies the "(Permission denied)" in the
// texts the test expects.
int tryFake(BlkListen* l) {
  Fake* f = static_cast<Fake*>(l->user);
  if (f->free) return 1;
  l->err = EACCES;
  return 0;
}

void openedFake(BlkListen* l) { static_cast<Fake*>(l->user)->opened++; }

class BlkListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = gwtest::makeTempDir("blk_listen_");
    ASSERT_FALSE(root_.empty());
    gwSetRoot(root_);
    std::filesystem::create_directories(root_ + "/GW/fail");
    log_.redirect(root_ + "/log.txt", 0xffffff00u | ulog::FILE);
    ASSERT_EQ(cmUtilSetFailBlkName("ATEST"), 1);
    // The world outlives the fixture, so a later test in the same process must not build or init
    // it again.
    static bool world = false;
    if (!world) {
      world = true;
      signal(SIGPIPE, SIG_IGN);
      static SkWorld w(0, nullptr);  // one per process
      (void)w;
      SkWorld::init(0, 64, 16, 64, 16, 100, 0, 0, 0);
    }
  }
  void TearDown() override {
    // The log goes back first because its file lies in the tree removed next.
    log_.restore();
    gwtest::removeTree(root_);
    gwSetRoot("");
  }
  std::string failFile() const { return gwtest::readFile(root_ + "/GW/fail/ATEST_FAIL.log"); }
  bool failFileThere() const { return std::filesystem::exists(root_ + "/GW/fail/ATEST_FAIL.log"); }
  std::string logText() const { return gwtest::readFile(root_ + "/log.txt"); }

  std::string root_;
  gwtest::SavedLog log_;
};

TEST_F(BlkListenTest, TheFailFileFollowsTheListenersThatStillWait) {
  // Which of two waiting listeners is freed first.
  for (int first : {0, 1}) {
    SCOPED_TRACE(first);
    // Both rounds write to one log file; looking only past this offset keeps the first round's
    // lines out of the second round's counts.
    const size_t logStart = logText().size();
    auto log = [&] { return logText().substr(logStart); };
    Fake f[2];
    for (int i = 0; i < 2; i++) {
      // tryFake and openedFake get only the listener and find their Fake through user, so it must
      // be set before the start.
      f[i].l.user = &f[i];
      f[i].l.tryOpen = tryFake;
      f[i].l.opened = openedFake;
      std::snprintf(f[i].l.at, sizeof f[i].l.at, "127.0.0.%d:100%d", 2 + i, i);
    }
    const std::string text[2] = {
        "test listener (127.0.0.2:1000) not opened: nobody can connect (Permission denied); tried again every 2 s",
        "test listener (127.0.0.3:1001) not opened: nobody can connect (Permission denied); tried again every 2 s"};
    // 2 means the first try failed and the listener waits for another; 1, as in the test below,
    // means it opened at once.
    ASSERT_EQ(blkListenStart(&f[0].l), 2);
    EXPECT_EQ(failFile(), "[ATEST.exe] " + text[0] + "\n");
    ASSERT_EQ(blkListenStart(&f[1].l), 2);
    // The file holds one text at a time: the later failure has replaced the first listener's.
    EXPECT_EQ(failFile(), "[ATEST.exe] " + text[1] + "\n");
    EXPECT_NE(log().find("[test] " + text[0]), std::string::npos) << log();
    EXPECT_EQ(f[0].opened + f[1].opened, 0) << "nothing goes on before it listens";

    const int second = 1 - first;
    f[first].free = true;
    ASSERT_TRUE(gwtest::runLoopUntil([&] { return f[first].opened == 1; }, 10000));
    // The file held text[1] before this. With first = 0 it must stay, as listener 1 still waits;
    // with first = 1 it must change to text[0].
    EXPECT_EQ(failFile(), "[ATEST.exe] " + text[second] + "\n") << "the other still waits";
    EXPECT_EQ(f[second].opened, 0);
    f[second].free = true;
    ASSERT_TRUE(gwtest::runLoopUntil([&] { return f[second].opened == 1; }, 10000));
    EXPECT_FALSE(failFileThere()) << failFile();
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(gwtest::countOf(log(), std::string("[test] test listener (") + f[i].l.at + ") open after "), 1) << log();
    }
    EXPECT_EQ(f[0].opened + f[1].opened, 2);
  }
}

TEST_F(BlkListenTest, AListenerThatOpensAtOnceLeavesNoTrace) {
  Fake f;
  f.free = true;
  f.l.user = &f;
  f.l.tryOpen = tryFake;
  f.l.opened = openedFake;
  // No loop runs in this test, so the opened count of 1 shows that the callback ran inside
  // blkListenStart itself.
  EXPECT_EQ(blkListenStart(&f.l), 1);
  EXPECT_EQ(f.opened, 1);
  EXPECT_FALSE(failFileThere());
  EXPECT_EQ(logText().find("test listener"), std::string::npos) << logText();
}

}  // namespace
