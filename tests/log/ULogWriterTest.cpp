// The log writer: line layout, level names, masks, destinations, rotation
// failure and a second logging thread.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <thread>
#include <vector>

#include "ULogTestUtil.h"

using namespace ulogtest;

namespace {

// The rotation takes back whatever stands at the name it moves the log to;
// a folder made there between its look at the name and its move (another
// user racing it in a shared log folder) still makes the move fail. While
// folderRaces is set, the move onto "<log>.0" fails as that move does.
bool folderRaces = false;
int moveRacedByAFolder(const char* from, const char* to) {
  const std::string target = to;
  if (folderRaces && target.size() > 6 && target.compare(target.size() - 6, 6, ".log.0") == 0) {
    errno = EISDIR;
    return -1;
  }
  return ::rename(from, to);
}

class LogWriter : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    folderRaces = false;
    uLogSetMoveSeam(moveRacedByAFolder);
  }
  void TearDown() override {
    uLogSetMoveSeam(nullptr);
    folderRaces = false;
    LogFixture::TearDown();
  }
};

TEST_F(LogWriter, LineLayoutForEveryFormatCombination) {
  struct Case {
    uint32_t bits;
    const char* line;
  } cases[] = {
      {0, "13:45:07.0421 INF uLogClose\n"},
      {ulog::SEQNO, "[15] 13:45:07.0421 INF uLogClose\n"},
      {ulog::YEAR, "202413:45:07.0421 INF uLogClose\n"},
      {ulog::DATE, "0305 13:45:07.0421 INF uLogClose\n"},
      {ulog::YEAR | ulog::DATE, "20240305 13:45:07.0421 INF uLogClose\n"},
      {ulog::SEQNO | ulog::DATE, "[15] 0305 13:45:07.0421 INF uLogClose\n"},
      {ulog::SEQNO | ulog::YEAR, "[15] 202413:45:07.0421 INF uLogClose\n"},
      {ulog::SEQNO | ulog::YEAR | ulog::DATE, "[15] 20240305 13:45:07.0421 INF uLogClose\n"},
      {ulog::SEQNO | ulog::YEAR | ulog::DATE | ulog::ONCEOPEN, "[15] 20240305 13:45:07.0421 INF uLogClose\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ::unlink(logPath().c_str());
    if (logOnceFd >= 0) ::close(logOnceFd);
    logOnceFd = -1;
    logSeqNo = 14;
    logLev = ulog::FILE | LOG_INFO | c.bits;
    EXPECT_EQ(uLogGen(LOG_INFO, __FILE__, __LINE__, "uLogClose"), 1);
    EXPECT_EQ(logText(), c.line);
  }
}

TEST_F(LogWriter, FirstNumberedLineShowsOneAndCounterOnlyGrowsUnderSeqno) {
  logLev = ulog::FILE | LOG_INFO;
  uLogGen(LOG_INFO, __FILE__, __LINE__, "a");
  logLev = ulog::FILE | LOG_INFO | ulog::SEQNO;
  uLogGen(LOG_INFO, __FILE__, __LINE__, "b");
  uLogGen(LOG_INFO, __FILE__, __LINE__, "c");
  EXPECT_EQ(logText(), "13:45:07.0421 INF a\n[1] 13:45:07.0421 INF b\n[2] 13:45:07.0421 INF c\n");
}

TEST_F(LogWriter, LevelNames) {
  struct Case {
    uint32_t level;
    const char* name;
  } cases[] = {
      {LOG_INFO, "INF"}, {LOG_WARN, "WAR"}, {LOG_MIN, "MIN"}, {LOG_MAJ, "MAJ"},   {LOG_CRIT, "CRI"},
      {LOG_DEB0, "DB0"}, {LOG_DEB1, "DB1"}, {LOG_DEB2, "DB2"}, {LOG_DEB3, "DB3"}, {0x300, "???"},
      {0, "???"},        {0x2000, "???"},
  };
  logLev = ulog::FILE;
  std::string want;
  for (const auto& c : cases) {
    uLogGen(c.level, __FILE__, __LINE__, "x%d", 1);
    want += std::string("13:45:07.0421 ") + c.name + " x1\n";
  }
  EXPECT_EQ(logText(), want);
}

TEST_F(LogWriter, MessageHeaderAndBodyLevelsWriteFixedTexts) {
  logLev = ulog::FILE;
  uLogGen(LOG_MSGHD, __FILE__, __LINE__, "ignored %s %d", "text", 5);
  uLogGen(LOG_MSGBD, __FILE__, __LINE__, "ignored %s", "too");
  EXPECT_EQ(logText(),
            "13:45:07.0421 MHD Msg header will be displayed !!\n"
            "13:45:07.0421 MBD Msg body will be displayed !!\n");
}

TEST_F(LogWriter, FractionIsTruncatedToTenthsOfMilliseconds) {
  struct Case {
    long sec;
    long usec;
    const char* stamp;
  } cases[] = {
      {12 * 3600, 0, "12:00:00.0000"},      {12 * 3600, 7, "12:00:00.0000"},
      {12 * 3600, 50, "12:00:00.0000"},     {12 * 3600, 99, "12:00:00.0000"},
      {12 * 3600, 100, "12:00:00.0001"},    {12 * 3600, 42199, "12:00:00.0421"},
      {12 * 3600, 999999, "12:00:00.9999"}, {23 * 3600 + 59 * 60 + 59, 500000, "23:59:59.5000"},
  };
  logLev = ulog::FILE | LOG_INFO;
  std::string want;
  for (const auto& c : cases) {
    gwManualClockSet(c.sec, c.usec);
    uLogGen(LOG_INFO, __FILE__, __LINE__, "t");
    want += std::string(c.stamp) + " INF t\n";
  }
  EXPECT_EQ(logText(), want);
}

TEST_F(LogWriter, LongTextIsCutAtTheBoundAndEndsInNewline) {
  logLev = ulog::FILE | LOG_INFO | ulog::SEQNO | ulog::YEAR | ulog::DATE;
  std::string big(200000, 'a');
  EXPECT_EQ(uLogGen(LOG_INFO, __FILE__, __LINE__, "%s", big.c_str()), 1);
  std::string text = logText();
  const size_t kLargestLine = kULogBufLen - 3 - kULogNameField;  // 99,917
  ASSERT_EQ(text.size(), kLargestLine);
  EXPECT_EQ(text.back(), '\n');
  const std::string head = "[1] 20240305 13:45:07.0421 INF ";
  EXPECT_EQ(text.compare(0, head.size(), head), 0);
  EXPECT_EQ(text.find_first_not_of('a', head.size()), text.size() - 1);
}

TEST_F(LogWriter, GuardEvaluatesNoArgumentWhenMasked) {
  int evaluated = 0;
  auto arg = [&evaluated] { return ++evaluated; };
  struct Case {
    uint32_t lev;
    uint32_t mask;
    bool writes;
  } cases[] = {
      {0, 0xffffffffu, false},                           // before the log is opened
      {ulog::FILE | LOG_WARN, 0xffffffffu, false},       // level masked
      {ulog::FILE | LOG_INFO, LIBCE | LIBSK, false},     // module masked
      {ulog::FILE | LOG_INFO, APP, true},
  };
  for (const auto& c : cases) {
    evaluated = 0;
    ::unlink(logPath().c_str());
    logLev = c.lev;
    procMask = c.mask;
    ULOG(LOG_INFO, APP, "[test] %d", arg());
    EXPECT_EQ(evaluated, c.writes ? 1 : 0);
    EXPECT_EQ(exists(logPath()), c.writes);
    EXPECT_EQ(uLogOn(LOG_INFO, APP), c.writes);
  }
  EXPECT_EQ(logText(), "13:45:07.0421 INF [test] 1\n");
}

TEST_F(LogWriter, DestinationsFollowTheirBits) {
  // TTY alone: standard output only, no file is created.
  logLev = ulog::TTY | LOG_INFO;
  std::string out = captureStdout([] { uLogGen(LOG_INFO, __FILE__, __LINE__, "to tty"); });
  EXPECT_EQ(out, "13:45:07.0421 INF to tty\n");
  EXPECT_FALSE(exists(logPath()));
  // Both.
  logLev = ulog::TTY | ulog::FILE | LOG_INFO;
  out = captureStdout([] { uLogGen(LOG_INFO, __FILE__, __LINE__, "both"); });
  EXPECT_EQ(out, "13:45:07.0421 INF both\n");
  EXPECT_EQ(logText(), "13:45:07.0421 INF both\n");
}

TEST_F(LogWriter, FileRemovedByHandIsRecreatedWithoutOnceOpen) {
  logLev = ulog::FILE | LOG_INFO;
  uLogGen(LOG_INFO, __FILE__, __LINE__, "one");
  ::unlink(logPath().c_str());
  uLogGen(LOG_INFO, __FILE__, __LINE__, "two");
  EXPECT_EQ(logText(), "13:45:07.0421 INF two\n");
  EXPECT_EQ(logOnceFd, -1);
}

TEST_F(LogWriter, OnceOpenKeepsTheDescriptor) {
  logLev = ulog::FILE | ulog::ONCEOPEN | LOG_INFO;
  uLogGen(LOG_INFO, __FILE__, __LINE__, "one");
  int fd = logOnceFd;
  EXPECT_GE(fd, 0);
  uLogGen(LOG_INFO, __FILE__, __LINE__, "two");
  EXPECT_EQ(logOnceFd, fd);
  EXPECT_EQ(logText(), "13:45:07.0421 INF one\n13:45:07.0421 INF two\n");
}

TEST_F(LogWriter, MissingDirectoryStillReachesTheTerminal) {
  std::snprintf(destFile, sizeof destFile, "/GW/nodir/x.log");
  gwForceStdoutTerminal(1);
  for (uint32_t once : {0u, ulog::ONCEOPEN}) {
    logLev = ulog::FILE | ulog::TTY | LOG_INFO | LOG_MAJ | once;
    int rc = 0;
    std::string out = captureStdout([&rc] { rc = uLogGen(LOG_INFO, __FILE__, __LINE__, "still here"); });
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("[uLogGen] ("), std::string::npos) << out;
    EXPECT_NE(out.find(") open() fail::errno=2(No such file or directory)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("13:45:07.0421 INF still here\n"), std::string::npos) << out;
  }
  EXPECT_FALSE(exists(root + "/GW/nodir"));
}

// A rotation whose move fails (here a folder made at the name the log moves
// to as the rotation moves it, as another user may in a shared log folder)
// never stops the log: the
// line goes into the file past its size and to the other destinations, the
// failure is told once in the log itself, and the line's result is 0. Once
// the obstacle is gone the next due rotation works, with a file kept open
// or opened for each line alike.
TEST_F(LogWriter, FailedRotationWritesOnPastItsSizeAndSaysSoOnce) {
  for (uint32_t once : {0u, ulog::ONCEOPEN}) {
    SCOPED_TRACE(once ? "kept open" : "opened for each line");
    if (logOnceFd >= 0) ::close(logOnceFd);
    logOnceFd = -1;
    logSize = 10;
    logLev = ulog::FILE | ulog::TTY | LOG_INFO | LOG_MAJ | once;
    writeFile(logPath(), std::string(50, 'x'));
    // The rotation's move target becomes a folder as it moves: the move fails.
    folderRaces = true;
    gwForceStdoutTerminal(1);
    int rc = -1;
    std::string out = captureStdout([&rc] { rc = uLogGen(LOG_INFO, __FILE__, __LINE__, "kept"); });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("rename(" + logPath() + ", " + logPath() + ".0):: err="), std::string::npos) << out;
    EXPECT_NE(out.find("13:45:07.0421 INF kept\n"), std::string::npos) << out;
    const std::string told = "13:45:07.0421 MAJ [uLogGen] rotation of " + logPath() + " failed (" +
                             std::strerror(EISDIR) + "): the log goes on past its size\n";
    EXPECT_EQ(logText(), std::string(50, 'x') + "13:45:07.0421 INF kept\n" + told);
    // The next lines are written too, the failure not told again.
    gwForceStdoutTerminal(0);
    logLev = ulog::FILE | LOG_INFO | LOG_MAJ | once;
    for (int i = 0; i < 3; ++i) uLogGen(LOG_INFO, __FILE__, __LINE__, "more");
    EXPECT_EQ(logText(), std::string(50, 'x') + "13:45:07.0421 INF kept\n" + told +
                             "13:45:07.0421 INF more\n13:45:07.0421 INF more\n13:45:07.0421 INF more\n");
    // Once the obstacle is gone the next due rotation moves the file away.
    folderRaces = false;
    uLogGen(LOG_INFO, __FILE__, __LINE__, "next");
    EXPECT_EQ(logText(), "13:45:07.0421 INF next\n");
    // The moved file's gzip ends before the next row makes its obstacle.
    EXPECT_TRUE(gwWaitBackground(gwtest::scaledMs(20000)));
    ::unlink((logPath() + ".0").c_str());
    ::unlink((logPath() + ".0.gz").c_str());
  }
}

// A failed rotation is tried again only once the same file has grown by
// another logSize past its size at the failure, never on each line: a try
// that fails again would shift the archive generations each time and wear
// them away. A logSize far above a line shows it: the lines after the
// failure go on into the file with the archives as they were, and once the
// obstacle is gone the rotation comes at the first line that finds the file
// past that size. A rotation that fails moves no archive generation; with
// the file opened for each line and kept open alike.
TEST_F(LogWriter, FailedRotationIsTriedAgainOnlyPastAnotherLogSize) {
  const std::string stem = root + "/GW/log/AKESTO0.log";
  for (uint32_t once : {0u, ulog::ONCEOPEN}) {
    SCOPED_TRACE(once ? "kept open" : "opened for each line");
    resetLogger();
    logSize = 1000;
    gzBudget = -1;  // every rotation archives
    oldCount = 2;
    logLev = ulog::FILE | LOG_INFO | LOG_MAJ | once;
    writeFile(stem + ".old.tar", "generation one");
    writeFile(stem + ".old.2.tar", "generation two");
    const std::string full(1100, 'x');
    writeFile(logPath(), full);
    folderRaces = true;
    EXPECT_EQ(uLogGen(LOG_INFO, __FILE__, __LINE__, "kept"), 0);
    EXPECT_EQ(readFile(stem + ".old.tar"), "generation one");
    EXPECT_EQ(readFile(stem + ".old.2.tar"), "generation two");
    // Lines well under another logSize: no try, whatever the obstacle.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(uLogGen(LOG_INFO, __FILE__, __LINE__, "more %d", i), 1);
    EXPECT_EQ(readFile(stem + ".old.tar"), "generation one");
    EXPECT_EQ(readFile(stem + ".old.2.tar"), "generation two");
    EXPECT_EQ(logText().compare(0, full.size(), full), 0);
    // The obstacle gone: the rotation comes with the first line that finds
    // the file past its size at the failure and another logSize.
    folderRaces = false;
    const std::string line(100, 'l');
    bool rotated = false;
    for (int i = 0; i < 40 && !rotated; ++i) {
      struct stat st;
      ASSERT_EQ(::stat(logPath().c_str(), &st), 0);
      uLogGen(LOG_INFO, __FILE__, __LINE__, "%s", line.c_str());
      rotated = logText().compare(0, full.size(), full) != 0;
      EXPECT_EQ(rotated, st.st_size > 1100 + 1000) << st.st_size;
    }
    EXPECT_TRUE(rotated);
    EXPECT_EQ(logText(), "13:45:07.0421 INF " + line + "\n");
    EXPECT_TRUE(gwWaitBackground(gwtest::scaledMs(20000)));
    EXPECT_EQ(readFile(stem + ".old.2.tar"), "generation one");
    EXPECT_TRUE(exists(stem + ".old.tar"));
    for (const char* f : {".old.tar", ".old.2.tar"}) ::unlink((stem + f).c_str());
    if (logOnceFd >= 0) ::close(logOnceFd);
    logOnceFd = -1;
  }
}

// A hold on a failed rotation ends with its file: once another file stands
// at the log's name (the held one moved away), that file rotates at its own
// size, as any log does, and not only past the held file's.
TEST_F(LogWriter, AFileAtTheLogsNameAfterAFailedRotationRotatesAtItsSize) {
  logSize = 1000;
  logLev = ulog::FILE | LOG_INFO | LOG_MAJ;
  const std::string full(1100, 'x');
  writeFile(logPath(), full);
  folderRaces = true;
  EXPECT_EQ(uLogGen(LOG_INFO, __FILE__, __LINE__, "kept"), 0);
  ASSERT_EQ(::rename(logPath().c_str(), (logPath() + ".away").c_str()), 0);
  folderRaces = false;
  const std::string line(100, 'n');
  bool rotated = false;
  std::string before;
  for (int i = 0; i < 40 && !rotated; ++i) {
    struct stat st;
    st.st_size = 0;
    ::stat(logPath().c_str(), &st);
    before = logText();
    uLogGen(LOG_INFO, __FILE__, __LINE__, "%s", line.c_str());
    rotated = logText().size() < before.size();
    EXPECT_EQ(rotated, st.st_size > 1000) << st.st_size;
  }
  EXPECT_TRUE(rotated);
  EXPECT_EQ(logText(), "13:45:07.0421 INF " + line + "\n");
  EXPECT_TRUE(gwWaitBackground(gwtest::scaledMs(20000)));
  EXPECT_EQ(gwtest::readFile(logPath() + ".away").compare(0, full.size(), full), 0);
}

TEST_F(LogWriter, TwoThreadsWriteWholeLines) {
  logLev = ulog::FILE | ulog::SEQNO | LOG_INFO;
  const int kLines = 300;
  auto worker = [](char tag) {
    for (int i = 0; i < kLines; ++i) ULOG(LOG_INFO, APP, "[worker] %c %d", tag, i);
  };
  std::thread a(worker, 'a');
  std::thread b(worker, 'b');
  a.join();
  b.join();
  std::istringstream in(logText());
  std::string line;
  int count = 0;
  std::vector<bool> seen(2 * kLines + 1, false);
  while (std::getline(in, line)) {
    int seq = 0, i = 0;
    char tag = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "[%d] 13:45:07.0421 INF [worker] %c %d", &seq, &tag, &i), 3) << line;
    ASSERT_TRUE(seq >= 1 && seq <= 2 * kLines);
    EXPECT_FALSE(seen[seq]) << "sequence number twice: " << seq;
    seen[seq] = true;
    ++count;
  }
  EXPECT_EQ(count, 2 * kLines);
  EXPECT_EQ(logSeqNo, 2 * kLines);
}

TEST_F(LogWriter, OldVariantWritesBareTextAndRotatesByRenames) {
  logLev = ulog::FILE | ulog::SEQNO | LOG_INFO;
  oldCount = 2;
  logSize = 5;
  EXPECT_EQ(uLogGenOld(LOG_INFO, __FILE__, __LINE__, "first %d", 1), 1);
  EXPECT_EQ(logText(), "first 1\n");
  EXPECT_EQ(logSeqNo, 1);
  EXPECT_EQ(uLogGenOld(LOG_MSGHD, __FILE__, __LINE__, "x"), 1);  // file over the limit: moved to .old
  EXPECT_EQ(readFile(logPath() + ".old"), "first 1\n");
  EXPECT_EQ(logText(), "Msg header will be displayed !!\n");
  EXPECT_EQ(uLogGenOld(LOG_INFO, __FILE__, __LINE__, "third"), 1);
  EXPECT_EQ(readFile(logPath() + ".old.2"), "first 1\n");
  EXPECT_EQ(readFile(logPath() + ".old"), "Msg header will be displayed !!\n");
  EXPECT_EQ(logText(), "third\n");
}

}  // namespace
